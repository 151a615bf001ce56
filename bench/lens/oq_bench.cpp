// NARV Lens costs on this machine: the CPU frame road on a 1920 x 1080 RGBA
// frame at the defaults and at the heaviest characters, on 1 and 8 threads,
// beside the floor: one read and one write of the same frame.  Prints
// milliseconds per frame (the median of the runs) and the ratio to the floor.
#include "oq_core.h"

#include "nr_pool.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

namespace {

double now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Case {
    const char *what;
    int character, quality, depth;
    double spikes, stability;
};

}  // namespace

int main(int argc, char **argv)
{
    const int W = 1920, H = 1080;
    // oq_bench [runs [case]]: case 0..3 runs that case alone.
    const int runs = argc > 1 && atoi(argv[1]) > 0 ? atoi(argv[1]) : 3;
    const int only = argc > 2 ? atoi(argv[2]) : -1;
    std::vector<float> src((size_t)W * H * 4), dst(src.size());
    for (size_t i = 0; i < src.size(); i++)
        src[i] = (float)((i * 2654435761u) >> 24) / 255.0f * 0.9f;
    // A few lamps so the flare layers have sources.
    for (int k = 0; k < 12; k++) {
        const int cx = 100 + k * 150, cy = 150 + (k * 337) % 800;
        for (int y = cy - 2; y <= cy + 2; y++)
            for (int x = cx - 2; x <= cx + 2; x++)
                for (int c = 0; c < 3; c++)
                    src[((size_t)y * W + x) * 4 + c] = 3.0f;
    }
    std::vector<float> depth((size_t)W * H);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            depth[(size_t)y * W + x] = (float)x / W;
    const LensDepthView dv = {depth.data(), W, 1, 0, W, H};

    std::vector<double> fl;
    for (int r = 0; r < runs; r++) {
        const double t0 = now_ms();
        memcpy(dst.data(), src.data(), src.size() * sizeof(float));
        fl.push_back(now_ms() - t0);
    }
    const double floor_ms = median(fl);
    printf("oq_bench: %dx%d RGBA, median of %d runs; floor (one read + one write) %.2f ms\n", W,
           H, runs, floor_ms);
    const Case cases[] = {
        {"defaults (Helios 44-2, Normal)", 0, 1, 0, 0, 0},
        {"Trioplan 100, High (96 taps + 64 ring taps)", 2, 2, 0, 0, 0},
        {"Lomo Anamorphic, High, spikes 1, stability 1", 13, 2, 0, 1, 1},
        {"depth bokeh, Helios 44-2, High (192 taps)", 0, 2, 1, 0, 0},
    };
    for (int ci = 0; ci < (int)(sizeof cases / sizeof cases[0]); ci++) {
        const Case &c = cases[ci];
        if (only >= 0 && ci != only)
            continue;
        LensSettings s;
        oq_default_params(&s);
        s.character = c.character;
        s.quality = c.quality;
        s.depthBokeh = c.depth;
        s.spikes = c.spikes;
        s.stability = c.stability;
        printf("  %s\n", c.what);
        for (int threads : {1, 8}) {
            if (only >= 0 && threads != 1)
                continue;
            nr_pool_set_workers(threads);  // the pool the bands run on, of the same size
            std::vector<double> t;
            for (int r = 0; r < runs; r++) {
                const double t0 = now_ms();
                if (oq_process_ex(src.data(), W, H, (int64_t)W * 4, 4, dst.data(), (int64_t)W * 4,
                                  4, &s, 0, threads, c.depth ? &dv : nullptr) != 0) {
                    printf("    render failed\n");
                    return 1;
                }
                t.push_back(now_ms() - t0);
            }
            const double ms = median(t);
            printf("    %d thread%s: %8.1f ms/frame  (%.0f x floor)\n", threads,
                   threads == 1 ? " " : "s", ms, ms / floor_ms);
        }
    }
    return 0;
}
