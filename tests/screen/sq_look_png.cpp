// Writes one frame of every device preset (and a few camera moves) over the
// test host's procedural picture as PNG files, for a visual check:
//   sq_look_png <output folder> [width height [first last]]
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "imageio.h"
#include "sq_gpu.h"
#include "sq_presets.h"

static int render(const SQParams &p, int W, int H, double frame, NhImage *out)
{
    std::vector<NhImage> src(5);
    std::vector<RTImage> fr(5);
    for (int k = 0; k < 5; k++) {
        nh_procedural(W, H, frame - k, 4, &src[k]);
        fr[k] = {src[k].px.data(), 0, W * 4, 4};
    }
    out->w = W;
    out->h = H;
    out->comps = 4;
    out->px.assign((size_t)W * H * 4, 0.0f);
    RTImage o = {out->px.data(), 0, W * 4, 4};
    int flags[5] = {0, 0, 0, W, H};
    SQCpuContext cc = {sq_pool_threader, nullptr};
    NRBackend ops;
    sq_cpu_backend(&cc, &ops);
    return sq_gpu_render(&ops, &p, fr.data(), 1 + sq_gpu_frames_needed(&p), W, H, frame, 25, &o, flags);
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: sq_look_png <output folder> [width height [first last]]\n");
        return 2;
    }
    int W = argc > 3 ? atoi(argv[2]) : 960, H = argc > 3 ? atoi(argv[3]) : 540;
    int first = argc > 5 ? atoi(argv[4]) : 0, last = argc > 5 ? atoi(argv[5]) : sq_preset_count() + 3;
    int bad = 0;
    for (int i = first; i <= last; i++) {
        SQParams p;
        char name[96];
        if (i < sq_preset_count()) {
            sq_apply_preset(i, &p);
            snprintf(name, sizeof name, "%02d %s", i, g_presets[i].id);
        } else {
            // camera moves over the living-room tube
            int c = (i - sq_preset_count()) * 3;
            sq_apply_preset(10, &p);
            sq_campreset_apply(c, &p);
            snprintf(name, sizeof name, "cam %02d", c);
        }
        NhImage im;
        if (render(p, W, H, 12, &im) != 0) {
            fprintf(stderr, "%s: render failed\n", name);
            bad = 1;
            continue;
        }
        bad |= nh_save_png(argv[1], name, im) != 0;
    }
    return bad;
}
