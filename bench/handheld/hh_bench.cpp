// NARV Handheld costs on this machine: the CPU resampler on a 1920 x 1080
// RGBA frame for a few characters at 1 worker and at N workers (and their
// ratio), the setup alone (motion model, auto zoom and blur samples, the
// part of a render that runs before the row bands), and the GPU plan that
// every Metal render computes.  Prints milliseconds per frame (medians).
//
//   hh_bench [frames] [workers]
#include "hh_core.h"
#include "nr.h"
#include "nr_pool.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

namespace {

struct Case {
    const char *what;
    int preset, filter, edge;
    double rolling;
    int blur;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
    const int W = 1920, H = 1080;
    const int frames = argc > 1 ? atoi(argv[1]) : 6;
    const int workers = argc > 2 ? atoi(argv[2]) : 8;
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
    printf("hh_bench: %dx%d RGBA, median of %d frames per case, 1 and %d workers\n", W, H, frames,
           workers);
    printf("  %-36s %9s %9s %8s %9s %9s %7s\n", "case", "1w ms", "Nw ms", "speed-up", "setup ms",
           "plan ms", "samples");
    for (const Case &c : cases) {
        HhSettings s;
        hh_defaults(&s);
        hh_apply_preset(&s, c.preset);
        s.filter = c.filter;
        s.edgeMode = c.edge;
        s.rolling = c.rolling;
        s.motionBlur = c.blur;
        double ms[2];
        for (int pass = 0; pass < 2; pass++) {
            nr_pool_set_workers(pass == 0 ? 1 : workers);
            std::vector<double> v;
            for (int f = 0; f < frames; f++) {
                double t0 = nr_now_ms();
                if (hh_render(src.data(), 4 * W, 4, dst.data(), 4 * W, 4, 1.0, 10 + f, W, H, 0, 0, W,
                              H, &s, nullptr, 0) != 0) {
                    printf("  %s: render failed\n", c.what);
                    return 1;
                }
                v.push_back(nr_now_ms() - t0);
            }
            ms[pass] = median(v);
        }
        std::vector<double> setup, plan;
        int samples = 0;
        for (int f = 0; f < frames; f++) {
            HhJob job;
            HhXform *xf = nullptr;
            double t0 = nr_now_ms();
            if (hh_setup(&job, &xf, src.data(), 4 * W, 4, dst.data(), 1.0, 10 + f, 4 * W, 4, W, H, 0,
                         W, &s, nullptr) != 0) {
                printf("  %s: setup failed\n", c.what);
                return 1;
            }
            double t1 = nr_now_ms();
            free(xf);
            HhRowPlan p;
            if (hh_plan(W, H, &s, nullptr, &p, 1.0, 10 + f) != 0) {
                printf("  %s: plan failed\n", c.what);
                return 1;
            }
            double t2 = nr_now_ms();
            samples += p.count;
            hh_plan_free(&p);
            setup.push_back(t1 - t0);
            plan.push_back(t2 - t1);
        }
        printf("  %-36s %9.2f %9.2f %8.2f %9.2f %9.2f %7.1f\n", c.what, ms[0], ms[1], ms[0] / ms[1],
               median(setup), median(plan), (double)samples / frames);
    }
    return 0;
}
