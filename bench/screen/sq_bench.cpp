// Prints the cost of one 1920x1080 screen frame for a table of devices on
// the screen CPU backend over the worker pool, with 1 and 8 workers, the
// adaptive sampling's saving on the housing devices, and one read and one
// write of the frame as the floor beside them.  Medians of a few runs; not
// a test.
//   sq_bench [runs]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "imageio.h"
#include "nr.h"
#include "nr_pool.h"
#include "sq_gpu.h"
#include "sq_presets.h"

static double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

static const int kW = 1920, kH = 1080;

static double frame_ms(const SQParams &p, const std::vector<RTImage> &fr, const RTImage &o, int runs)
{
    int flags[5] = {0, 0, 0, kW, kH};
    SQCpuContext cc = {sq_pool_threader, nullptr};
    NRBackend ops;
    sq_cpu_backend(&cc, &ops);
    int n = 1 + sq_gpu_frames_needed(&p);
    std::vector<double> t;
    for (int r = 0; r < runs; r++) {
        double t0 = nr_now_ms();
        if (sq_gpu_render(&ops, &p, fr.data(), n > 5 ? 5 : n, kW, kH, 12, 25, &o, flags) != 0) {
            fprintf(stderr, "render failed\n");
            return -1;
        }
        t.push_back(nr_now_ms() - t0);
    }
    return median(t);
}

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    std::vector<NhImage> src(5);
    std::vector<RTImage> fr(5);
    for (int k = 0; k < 5; k++) {
        nh_procedural(kW, kH, 12 - k, 4, &src[k]);
        fr[k] = {src[k].px.data(), 0, kW * 4, 4};
    }
    std::vector<float> out((size_t)kW * kH * 4);
    RTImage o = {out.data(), 0, kW * 4, 4};

    // the floor: one read of the source frame and one write of the output
    std::vector<double> fl;
    for (int r = 0; r < 5; r++) {
        double t0 = nr_now_ms();
        memcpy(out.data(), src[0].px.data(), out.size() * sizeof(float));
        fl.push_back(nr_now_ms() - t0);
    }
    double floor_ms = median(fl);

    struct {
        int preset;
        const char *what;
    } devices[] = {{10, "tube TV (procedural housing)"}, {11, "aperture-grille monitor"}, {16, "LCD"},
                   {18, "OLED phone"},                    {22, "LED wall"},                {25, "plasma"},
                   {30, "e-ink"},                         {31, "vector display"},          {0, "housing plate"}};
    printf("1920x1080 screen frame, screen CPU backend on the worker pool, median of %d runs (ms)\n", runs);
    printf("floor (one read and one write of the frame): %.2f ms\n", floor_ms);
    printf("%-30s %10s %10s %8s %10s %10s\n", "device", "1 worker", "8 workers", "speed-up", "x floor(8)",
           "no adaptive");
    for (auto &d : devices) {
        SQParams p;
        sq_apply_preset(d.preset, &p);
        nr_pool_set_workers(1);
        double one = frame_ms(p, fr, o, runs);
        nr_pool_set_workers(8);
        double eight = frame_ms(p, fr, o, runs);
        // the same device without the adaptive sampling (housing devices only)
        double full = -1;
        if (p.housing_plate > 0.5 || p.housing_mat > 0.5) {
            setenv("NARV_NO_ADAPTIVE", "1", 1);
            full = frame_ms(p, fr, o, runs);
            unsetenv("NARV_NO_ADAPTIVE");
        }
        printf("%-30s %10.1f %10.1f %8.2f %10.1f", d.what, one, eight, one / eight, eight / floor_ms);
        if (full > 0)
            printf(" %10.1f (adaptive saves %.0f %%)\n", full, 100.0 * (1.0 - eight / full));
        else
            printf(" %10s\n", "-");
    }
    return 0;
}
