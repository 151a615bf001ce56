// Prints the cost of one 1920x1080 recording-look frame for every format
// preset on the CPU emulation backend: the raster model and the whole frame,
// on a cache miss and on a cache hit, with 1 and 8 workers (row workers and
// emulation chunks alike, on a worker pool of that size). Figures are medians of a few runs; not a test.
//   rt_bench [runs]
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "imageio.h"
#include "nr.h"
#include "nr_pool.h"
#include "rt_core.h"
#include "rt_gpu.h"
#include "rt_hooks.h"

static const char *const kFormatNames[RT_NPRESETS] = {
    "Living Room Tape", "Long Play Tape", "Third Copy Tape", "Super Band Tape", "Newsroom Dub",
    "Holiday Hi-Band", "DV Skate Tape", "Pocket Digicam 2003", "Chat Cam 2005", "Clamshell Phone 2006",
};

static int g_threads = 1;
static int threads() { return g_threads; }

static double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    const int W = 1920, H = 1080;
    NhImage cur, prev;
    nh_procedural(W, H, 12, 4, &cur);
    nh_procedural(W, H, 11, 4, &prev);
    std::vector<float> out((size_t)W * H * 4);
    RTImage s = {cur.px.data(), 0, W * 4, 4}, o = {prev.px.data(), 0, W * 4, 4}, d = {out.data(), 0, W * 4, 4};
    rt_cpu_count = threads;

    printf("1920x1080 frame, emulation backend, median of %d runs (ms)\n", runs);
    printf("%-22s %7s | %9s %9s %9s %9s\n", "format", "threads", "grid miss", "frame miss", "grid hit", "frame hit");
    for (int f = 0; f < RT_NPRESETS; f++) {
        RTParams p;
        rt_defaults(&p);
        for (int k = 0; k < RT_NPRESET_KEYS; k++)
            rt_param_set(&p, rt_preset_keys[k], rt_preset_value((unsigned)f, (unsigned)k));
        p.frame = 12;
        p.time_s = 0.5;
        for (int t : {1, 8}) {
            g_threads = t;
            nr_pool_set_workers(t);
            NREmuContext ctx;
            NRBackend ops;
            rt_emu_backend(&ctx, &ops, t);
            std::vector<double> gm, fm, gh, fh;
            for (int r = 0; r < runs; r++) {
                rt_grid_cache_reset();
                double t0 = nr_now_ms();
                if (rt_gpu_render(&ops, &p, &s, &o, &o, W, H, &d) != 0) {
                    fprintf(stderr, "%s: render failed\n", kFormatNames[f]);
                    return 1;
                }
                fm.push_back(nr_now_ms() - t0);
                gm.push_back(rt_last_grid_ms);
                t0 = nr_now_ms();
                rt_gpu_render(&ops, &p, &s, &o, &o, W, H, &d);
                fh.push_back(nr_now_ms() - t0);
                gh.push_back(rt_last_grid_ms);
            }
            printf("%-22s %7d | %9.1f %9.1f %9.1f %9.1f\n", kFormatNames[f], t, median(gm), median(fm), median(gh),
                   median(fh));
        }
    }
    rt_grid_cache_reset();
    return 0;
}
