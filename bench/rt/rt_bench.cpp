// Prints the cost of one 1920x1080 recording-look frame for every format
// preset on the CPU emulation backend: the raster model and the whole frame,
// on a cache miss and on a cache hit, with 1 and 8 workers (row workers and
// emulation chunks alike, on a worker pool of that size). Figures are medians
// of a few runs; not a test.
//   rt_bench [runs]        the table
//   rt_bench --stages [runs]
//                          where a frame's time goes: each look kernel, the
//                          raster model, and the rest of the driver (tables,
//                          buffers, raster key, cache), for "Living Room Tape"
//   rt_bench --digest      one 64-bit digest of the output frame per format
//                          and worker count, on a miss and on a hit (compare
//                          two builds: every line must agree)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "imageio.h"
#include "nr.h"
#include "nr_pool.h"
#include "rt_core.h"
#include "rt_cpu.h"
#include "rt_gpu.h"
#include "rt_hooks.h"

// main builds two procedural source frames once and feeds the same buffers to rt_gpu_render in
// each mode, so that runs differ in preset, worker count and cache state but not in picture.
// Before a measurement use_workers sets the pool size together with the count that the
// rt_cpu_count hook reports, and the emulation backend is created with the same number.
// rt_grid_cache_reset makes the next render a miss; repeating a render without it gives the hit
// figure. Times gather in vectors and are reduced by median, and the stages mode sends its timed
// render through Timed to split the frame.
static const char *const kFormatNames[RT_NPRESETS] = {
    "Living Room Tape", "Long Play Tape", "Third Copy Tape", "Super Band Tape", "Newsroom Dub",
    "Holiday Hi-Band", "DV Skate Tape", "Pocket Digicam 2003", "Chat Cam 2005", "Clamshell Phone 2006",
};
static const char *const kKernelNames[RT_NKERNELS] = {"k_dsh", "k_dsv", "k_up", "k_ov", "k_fsm", "k_frame"};

// Worker count behind the rt_cpu_count hook. use_workers changes it together with the pool;
// changing one alone would leave row workers and pool size disagreeing.
static int g_threads = 1;
static int threads() { return g_threads; }

// Takes the vector by value, so sorting leaves the caller's samples in run order. An even count
// gives the upper middle value: {4, 1, 3, 2} sorts to 1, 2, 3, 4 and index 2 returns 3. The vector
// must not be empty.
static double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Starts from the defaults and lays each preset key over them, so a key that a preset does not
// change still has a defined value.
static RTParams preset(int f)
{
    RTParams p;
    rt_defaults(&p);
    for (int k = 0; k < RT_NPRESET_KEYS; k++)
        rt_param_set(&p, rt_preset_keys[k], rt_preset_value((unsigned)f, (unsigned)k));
    // Frame number and time are fixed after the keys are applied, so that every format is
    // measured, and digested, at the same moment.
    p.frame = 12;
    p.time_s = 0.5;
    return p;
}

static void use_workers(int t)
{
    g_threads = t;
    nr_pool_set_workers(t);
}

// The emulation backend behind a shim that adds up the time of each kernel's
// dispatches.
struct Timed {
    NREmuContext ectx;
    NRBackend inner, ops;
    double ms[RT_NKERNELS];
    // Static, because the backend table holds a plain function pointer; the object comes back
    // through the context argument.
    static int run(void *c, int k, int w, int h, const NRBuffer *b, int nb, const void *pa, size_t pl, NRA *a)
    {
        Timed *t = (Timed *)c;
        double t0 = nr_now_ms();
        int rc = t->inner.run(t->inner.ctx, k, w, h, b, nb, pa, pl, a);
        // An index outside the table is still dispatched, but its time is not recorded, since it
        // would write past ms.
        if (k >= 0 && k < RT_NKERNELS)
            t->ms[k] += nr_now_ms() - t0;
        return rc;
    }
    explicit Timed(int threads)
    {
        rt_emu_backend(&ectx, &inner, threads);
        // The copy keeps every entry that is not replaced below. From the next line on the context
        // is this object, so an entry that takes a context needs a forwarder that hands the inner
        // context on. For the same reason a Timed must stay at its address once built: a copy's
        // ops would still point at the first object.
        ops = inner;
        ops.ctx = this;
        ops.run = run;
        ops.alloc = [](void *c, size_t n) { Timed *t = (Timed *)c; return t->inner.alloc(t->inner.ctx, n); };
        ops.alloc_shared = [](void *c, size_t n, void **cpu) {
            Timed *t = (Timed *)c;
            return t->inner.alloc_shared(t->inner.ctx, n, cpu);
        };
        ops.release = [](void *c, NRBuffer b) { Timed *t = (Timed *)c; t->inner.release(t->inner.ctx, b); };
        ops.copy = [](void *c, NRBuffer s, size_t so, NRBuffer d, size_t dof, size_t n) {
            Timed *t = (Timed *)c;
            return t->inner.copy(t->inner.ctx, s, so, d, dof, n);
        };
        ops.sync = [](void *c) { Timed *t = (Timed *)c; return t->inner.sync(t->inner.ctx); };
        memset(ms, 0, sizeof ms);
    }
};

static uint64_t digest(const std::vector<float> &v)
{
    uint64_t h = 1469598103934665603ull;
    const unsigned char *b = (const unsigned char *)v.data();
    for (size_t i = 0; i < v.size() * sizeof(float); i++) {
        h ^= b[i];
        h *= 1099511628211ull;
    }
    return h;
}

int main(int argc, char **argv)
{
    int mode = 0; // 0 table, 1 stages, 2 digest
    // Index of the optional run count: 1 for the plain table, 2 behind a mode switch.
    int ai = 1;
    if (argc > 1 && strcmp(argv[1], "--stages") == 0) {
        mode = 1;
        ai = 2;
    } else if (argc > 1 && strcmp(argv[1], "--digest") == 0) {
        mode = 2;
        ai = 2;
    }
    // atoi gives 0 for text that is no number; raising it to 1 keeps the sample vectors non-empty,
    // which median needs.
    const int runs = argc > ai ? std::max(1, atoi(argv[ai])) : 5;
    const int W = 1920, H = 1080;
    NhImage cur, prev;
    nh_procedural(W, H, 12, 4, &cur);
    nh_procedural(W, H, 11, 4, &prev);
    std::vector<float> out((size_t)W * H * 4);
    // The views point into the vectors, which must not be resized from here on. A row is W * 4 =
    // 7680 floats.
    RTImage s = {cur.px.data(), 0, W * 4, 4}, o = {prev.px.data(), 0, W * 4, 4}, d = {out.data(), 0, W * 4, 4};
    rt_cpu_count = threads;

    if (mode == 2) {
        for (int f = 0; f < RT_NPRESETS; f++) {
            RTParams p = preset(f);
            for (int t : {1, 8}) {
                use_workers(t);
                NREmuContext ctx;
                NRBackend ops;
                rt_emu_backend(&ctx, &ops, t);
                rt_grid_cache_reset();
                // Cleared before each render, so that a render that writes nothing cannot pass
                // with the digest of the picture before it.
                std::fill(out.begin(), out.end(), 0.0f);
                int rc = rt_gpu_render(&ops, &p, &s, &o, &o, W, H, &d);
                uint64_t miss = digest(out);
                std::fill(out.begin(), out.end(), 0.0f);
                // Same inputs and no reset in between, so this is the hit. The result is or-ed in,
                // so a failure of either render shows in rc.
                rc |= rt_gpu_render(&ops, &p, &s, &o, &o, W, H, &d);
                printf("%-22s %d | rc %d miss %016llx hit %016llx\n", kFormatNames[f], t, rc,
                       (unsigned long long)miss, (unsigned long long)digest(out));
            }
        }
        rt_grid_cache_reset();
        return 0;
    }

    if (mode == 1) {
        RTParams p = preset(0);
        printf("Living Room Tape, 1920x1080, emulation backend, median of %d runs (ms)\n", runs);
        printf("%-5s %-7s %7s", "case", "threads", "frame");
        for (int k = 0; k < RT_NKERNELS; k++)
            printf(" %7s", kKernelNames[k]);
        printf(" %7s %7s\n", "raster", "rest");
        for (int hit = 0; hit < 2; hit++)
            for (int t : {1, 8}) {
                use_workers(t);
                std::vector<double> fm, gm, km[RT_NKERNELS];
                for (int r = 0; r < runs; r++) {
                    // A fresh shim per run starts its kernel sums at zero.
                    Timed tm(t);
                    // The warm-up for the hit case goes through the inner backend, so its
                    // dispatches do not add to the kernel times of the render measured below.
                    if (!hit)
                        rt_grid_cache_reset();
                    else
                        rt_gpu_render(&tm.inner, &p, &s, &o, &o, W, H, &d);
                    double t0 = nr_now_ms();
                    if (rt_gpu_render(&tm.ops, &p, &s, &o, &o, W, H, &d) != 0) {
                        fprintf(stderr, "render failed\n");
                        return 1;
                    }
                    fm.push_back(nr_now_ms() - t0);
                    // Read before another render replaces it.
                    gm.push_back(rt_last_grid_ms);
                    for (int k = 0; k < RT_NKERNELS; k++)
                        km[k].push_back(tm.ms[k]);
                }
                // What is left after the raster model and the kernels. It is a difference of
                // medians, not the median of differences: a frame of 100 ms with 40 ms of raster
                // and 50 ms of kernels leaves 10, and noise can push a small rest below zero.
                double rest = median(fm) - median(gm);
                printf("%-5s %-7d %7.2f", hit ? "hit" : "miss", t, median(fm));
                for (int k = 0; k < RT_NKERNELS; k++) {
                    printf(" %7.2f", median(km[k]));
                    rest -= median(km[k]);
                }
                printf(" %7.2f %7.2f\n", median(gm), rest);
            }
        // The CPU road's native passes alone (they replace k_dsh + k_dsv and
        // k_up there), against one read and one write of the frame.
        RTPlan pl;
        rt_plan(W, H, &p, &pl);
        int tx = 0, ty = 0;
        float *xt = axis_table(pl.rw, pl.gw, &tx), *yt = axis_table(H, pl.gh, &ty);
        std::vector<int> xi(pl.rw), j0(H), j1(H);
        std::vector<float> xf(pl.rw), fy(H), planes(3 * (size_t)pl.gw * pl.gh), copy(out.size());
        // The tables are filled once outside the timed loop, so the figures hold the passes alone.
        rt_up_tables(&p, &pl, xi.data(), xf.data(), j0.data(), j1.data(), fy.data());
        const RTHostFrame hf = {cur.px.data(), 0, W * 4, 4};
        printf("\nnative passes (ms)     %7s %9s %9s %9s\n", "threads", "down", "up", "floor");
        for (int t : {1, 8}) {
            use_workers(t);
            std::vector<double> dm, um, fm;
            for (int r = 0; r < 3 * runs; r++) {
                double t0 = nr_now_ms();
                // The downscale fills planes and the upscale reads them, so the two must stay in
                // this order.
                rt_cpu_downscale(hf, pl.x0, H, xt, tx, yt, ty, pl.gw, pl.gh, planes.data());
                double t1 = nr_now_ms();
                rt_cpu_upscale(hf, out.data(), 0, W * 4, 4, W, H, pl.x0, pl.rw, planes.data(), pl.gw, pl.gh, xi.data(),
                               xf.data(), j0.data(), j1.data(), fy.data(), 1.0f);
                double t2 = nr_now_ms();
                // A plain memcpy on the calling thread: the floor does not shrink with more
                // workers. It writes to a buffer of its own.
                memcpy(copy.data(), cur.px.data(), copy.size() * sizeof(float));
                double t3 = nr_now_ms();
                dm.push_back(t1 - t0);
                um.push_back(t2 - t1);
                fm.push_back(t3 - t2);
            }
            printf("%-22s %7d %9.2f %9.2f %9.2f\n", "", t, median(dm), median(um), median(fm));
        }
        // axis_table hands over its memory, so both tables are freed here.
        free(xt);
        free(yt);
        rt_grid_cache_reset();
        return 0;
    }

    printf("1920x1080 frame, emulation backend, median of %d runs (ms)\n", runs);
    printf("%-22s %7s | %9s %9s %9s %9s\n", "format", "threads", "grid miss", "frame miss", "grid hit", "frame hit");
    for (int f = 0; f < RT_NPRESETS; f++) {
        RTParams p = preset(f);
        for (int t : {1, 8}) {
            use_workers(t);
            NREmuContext ctx;
            NRBackend ops;
            rt_emu_backend(&ctx, &ops, t);
            std::vector<double> gm, fm, gh, fh;
            for (int r = 0; r < runs; r++) {
                // The reset stays outside the timed span and makes the first render of the run a
                // miss; the second, with nothing changed, is the hit.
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
