// NARV Handheld costs on this machine: the CPU resampler on a 1920 x 1080
// RGBA frame for a few characters, and the GPU plan (motion model and auto
// zoom) that every Metal render computes.  Prints milliseconds per frame.
#include "hh_core.h"
#include "nr.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

namespace {

struct Case {
    const char *what;
    int preset, filter, edge;
    double rolling;
    int blur;
};

}  // namespace

int main(int argc, char **argv)
{
    const int W = 1920, H = 1080;
    const int frames = argc > 1 ? atoi(argv[1]) : 6;
    std::vector<float> src((size_t)W * H * 4), dst(src.size());
    for (size_t i = 0; i < src.size(); i++)
        src[i] = (float)((i * 2654435761u) >> 24) / 255.0f;
    const Case cases[] = {
        {"Calm Operator, bicubic, auto zoom", 1, 1, 0, 0, 1},
        {"Calm Operator, no blur", 1, 1, 0, 0, 0},
        {"Run & Gun, lanczos, rolling 0.6", 5, 2, 0, 0.6, 1},
        {"Earthquake, bilinear, mirror", 10, 0, 1, 0, 1},
        {"Bass Drop, bicubic, black", 9, 1, 3, 0, 1},
    };
    printf("hh_bench: %dx%d RGBA, %d frames per case\n", W, H, frames);
    for (const Case &c : cases) {
        HhSettings s;
        hh_defaults(&s);
        hh_apply_preset(&s, c.preset);
        s.filter = c.filter;
        s.edgeMode = c.edge;
        s.rolling = c.rolling;
        s.motionBlur = c.blur;
        double render = 0, plan = 0;
        int samples = 0;
        for (int f = 0; f < frames; f++) {
            double t0 = nr_now_ms();
            if (hh_render(src.data(), 4 * W, 4, dst.data(), 4 * W, 4, 1.0, 10 + f, W, H, 0, 0, W, H,
                          &s, nullptr, 0) != 0) {
                printf("  %s: render failed\n", c.what);
                return 1;
            }
            double t1 = nr_now_ms();
            HhRowPlan p;
            if (hh_plan(W, H, &s, nullptr, &p, 1.0, 10 + f) != 0) {
                printf("  %s: plan failed\n", c.what);
                return 1;
            }
            double t2 = nr_now_ms();
            samples += p.count;
            hh_plan_free(&p);
            render += t1 - t0;
            plan += t2 - t1;
        }
        printf("  %-40s cpu render %8.2f ms  gpu plan %7.2f ms  blur samples %.1f\n", c.what,
               render / frames, plan / frames, (double)samples / frames);
    }
    return 0;
}
