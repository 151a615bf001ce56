// Writes one frame of every format preset over the test host's procedural
// picture as PNG files, for a visual check:
//   rt_look_png <output folder> [width height [frame]]
#include <stdio.h>
#include <stdlib.h>

#include "rt_look_util.h"

// Indexed by the zero-based preset number that main also hands to rt_apply_preset, so the order
// has to follow the presets. The entries end up in the output names too. A list shorter than
// RT_NPRESETS would leave null pointers for the formatting calls below.
static const char *const kFormatNames[RT_NPRESETS] = {
    "Living Room Tape", "Long Play Tape", "Third Copy Tape", "Super Band Tape", "Newsroom Dub",
    "Holiday Hi-Band", "DV Skate Tape", "Pocket Digicam 2003", "Chat Cam 2005", "Clamshell Phone 2006",
};

static int save(const char *dir, const char *name, const RtHostFrame &f)
{
    NhImage im;
    im.w = f.W;
    im.h = f.H;
    im.comps = 3;
    im.px.resize((size_t)f.W * f.H * 3);
    // Reads with a stride of f.comps but writes with a stride of 3, so a fourth component is
    // dropped; the frame needs at least three.
    for (size_t i = 0; i < (size_t)f.W * f.H; i++)
        for (int c = 0; c < 3; c++)
            im.px[i * 3 + c] = f.px[i * f.comps + c];
    return nh_save_png(dir, name, im);
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: rt_look_png <output folder> [width height [frame]]\n");
        return 2;
    }
    // A width without a height is ignored: both must be given, or 1920 x 1080 is used.
    int W = argc > 3 ? atoi(argv[2]) : 1920, H = argc > 3 ? atoi(argv[3]) : 1080;
    double frame = argc > 4 ? atof(argv[4]) : 12;
    NREmuContext ctx;
    NRBackend ops;
    rt_emu_backend(&ctx, &ops, 0);
    int bad = 0;
    save(argv[1], "source", rt_procedural(W, H, frame));
    for (int f = 0; f < RT_NPRESETS; f++) {
        RTParams p;
        rt_defaults(&p);
        rt_apply_preset(&p, f);
        p.stampOn = 1;
        RtHostFrame out;
        if (rt_render_procedural(ops, p, W, H, frame, &out) != 0) {
            fprintf(stderr, "%s: render failed\n", kFormatNames[f]);
            bad = 1;
            // A failed preset only marks the exit code, and the remaining ones are still rendered.
            continue;
        }
        char name[64];
        snprintf(name, sizeof name, "%02d %s", f + 1, kFormatNames[f]);
        bad |= save(argv[1], name, out) != 0;
    }
    return bad;
}
