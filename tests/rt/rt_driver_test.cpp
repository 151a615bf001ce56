// Frame driver and raster cache: argument checks, cache hits, misses and
// limits, failed rasters, determinism over threads, every format preset on
// a full-size frame of the test picture.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "rt_hooks.h"
#include "rt_look_util.h"

namespace {


// Both are atomic because the raster model may allocate on several threads. Numbering starts at 1,
// so g_fail_at = 0 lets every allocation through.
std::atomic<int> g_allocs{0}, g_fail_at{0};
void *counting_malloc(size_t n)
{
    // The increment hands each call its own number, so one chosen allocation fails even when
    // threads allocate at the same time.
    int k = ++g_allocs;
    return k == g_fail_at.load() ? nullptr : malloc(n);
}

// Counts the raster model's allocations (none on a cache hit); restores the
// seams and empties the cache around each test.
struct Fixture {
    // The cache, the environment switch and the counters outlive a single test. They are reset
    // here too, so that a setting inherited from outside can't change a result.
    Fixture()
    {
        rt_grid_cache_reset();
        unsetenv("NARV_NO_GRID_CACHE");
        g_allocs = 0;
        g_fail_at = 0;
        rt_grid_malloc = counting_malloc;
    }
    // This runs as well when an ASSERT leaves the test early. Without it a failing test would pass
    // its hooks or a filled cache on to the next one.
    ~Fixture()
    {
        rt_grid_malloc = malloc;
        rt_cpu_count = rt_cpu_count_default;
        unsetenv("NARV_NO_GRID_CACHE");
        rt_grid_cache_reset();
    }
    // The result is a number of allocations, not of model runs. Zero means the raster came from
    // the cache and more than zero means the model ran.
    int model_runs_since(int before) const { return g_allocs - before; }
};

// The emulation backend behind a shim that counts dispatches.
struct Emu {
    // The driver gets ops, whose context is this object, while inner keeps the real table and
    // context. Since ops.ctx holds the object's own address, an Emu has to stay where it was
    // built.
    NREmuContext ctx;
    NRBackend ops;
    std::atomic<int> runs{0};
    static int counted(void *c, int k, int w, int h, const NRBuffer *b, int nb, const void *pa, size_t pl, NRA *a)
    {
        Emu *e = (Emu *)c;
        e->runs++;
        return e->inner.run(e->inner.ctx, k, w, h, b, nb, pa, pl, a);
    }
    NRBackend inner;
    explicit Emu(int threads = 0)
    {
        rt_emu_backend(&ctx, &inner, threads);
        // Copying the whole table first keeps entries that aren't replaced below. Once ctx points
        // to this object, an operation that uses its context must be forwarded, as the inner
        // function expects the inner context.
        ops = inner;
        ops.ctx = this;
        ops.run = counted;
        // Every other operation is forwarded with the inner context.
        ops.alloc = [](void *c, size_t n) { Emu *e = (Emu *)c; return e->inner.alloc(e->inner.ctx, n); };
        ops.alloc_shared = [](void *c, size_t n, void **cpu) {
            Emu *e = (Emu *)c;
            return e->inner.alloc_shared(e->inner.ctx, n, cpu);
        };
        ops.release = [](void *c, NRBuffer b) { Emu *e = (Emu *)c; e->inner.release(e->inner.ctx, b); };
        ops.copy = [](void *c, NRBuffer s, size_t so, NRBuffer d, size_t dof, size_t n) {
            Emu *e = (Emu *)c;
            return e->inner.copy(e->inner.ctx, s, so, d, dof, n);
        };
        ops.sync = [](void *c) { Emu *e = (Emu *)c; return e->inner.sync(e->inner.ctx); };
    }
};

// The format is the zero-based row of the preset table, one less than the number in the failure
// messages: 6 is the DV tape and 8 the Chat Cam.
RTParams tape(int format = 0)
{
    RTParams p;
    rt_defaults(&p);
    rt_apply_preset(&p, format);
    return p;
}

bool same(const RtHostFrame &a, const RtHostFrame &b)
{
    // Compares the bytes of the 4-byte floats. The size check comes first, so memcmp doesn't read
    // past the shorter frame.
    return a.px.size() == b.px.size() && memcmp(a.px.data(), b.px.data(), a.px.size() * 4) == 0;
}

const int kW = 320, kH = 180;

TEST(RtDriver, BadInputsFailBeforeAnyDispatch)
{
    Fixture fx;
    Emu emu(2);
    RTParams p = tape();
    RtHostFrame src = rt_procedural(kW, kH, 0), out(kW, kH, 4), two(kW, kH, 2);
    // The image called none has a valid layout but no buffer, so just the null pointer can be the
    // reason for its refusal.
    RTImage s = src.image(), o = out.image(), s2 = two.image(), none = {nullptr, 0, kW * 4, 4};
    struct Case {
        const char *what;
        const RTParams *p;
        const RTImage *src, *out;
        int W, H;
    } cases[] = {
        {"two components", &p, &s2, &o, kW, kH}, {"out without buffer", &p, &s, &none, kW, kH},
        {"no source", &p, nullptr, &o, kW, kH},  {"no settings", nullptr, &s, &o, kW, kH},
        {"W 0", &p, &s, &o, 0, kH},              {"H 0", &p, &s, &o, kW, 0},
        {"out of two components", &p, &s, &s2, kW, kH},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(rt_gpu_render(&emu.ops, c.p, c.src, nullptr, nullptr, c.W, c.H, c.out), -1) << c.what;
        EXPECT_EQ(rt_gpu_look_only(&emu.ops, c.p, c.src, c.W, c.H, c.out), -1) << c.what;
    }
    EXPECT_EQ(rt_gpu_render(nullptr, &p, &s, nullptr, nullptr, kW, kH, &o), -1);
    // The count covers all the calls above. Arguments have to be checked before the first kernel
    // starts, so that a refused frame costs no work.
    EXPECT_EQ(emu.runs.load(), 0);
}

TEST(RtDriver, RepeatedRenderIsACacheHitWithIdenticalOutput)
{
    Fixture fx;
    Emu emu(4);
    RTParams p = tape();
    RtHostFrame a, b;
    ASSERT_EQ(rt_render_procedural(emu.ops, p, kW, kH, 5, &a), 0);
    // The count is taken after the first render, so whatever comes on top of it belongs to the
    // second.
    int n = g_allocs;
    EXPECT_GT(n, 0) << "the first render runs the raster model";
    // Profiling makes the driver print a line to stderr, which gives a second sign of the hit that
    // doesn't depend on the allocation count.
    setenv("NARV_PROFILE", "1", 1);
    testing::internal::CaptureStderr();
    ASSERT_EQ(rt_render_procedural(emu.ops, p, kW, kH, 5, &b), 0);
    std::string err = testing::internal::GetCapturedStderr();
    unsetenv("NARV_PROFILE");
    EXPECT_EQ(fx.model_runs_since(n), 0) << "the second is served from the cache";
    EXPECT_TRUE(same(a, b));
    // The 480 lines are clamped to the frame's 180, and the region is 180 * 4 / 3 = 240 wide. The
    // time between head and tail varies, so just the two ends are compared.
    const std::string head = "rt_grid 240x180: ", tail = " ms (cache)\n"; // the 4:3 region of a 180-line frame
    EXPECT_EQ(err.compare(0, head.size(), head), 0) << err;
    ASSERT_GT(err.size(), tail.size());
    EXPECT_EQ(err.compare(err.size() - tail.size(), tail.size(), tail), 0) << err;
    EXPECT_GE(rt_last_grid_ms, 0.0);

    // Anything in the record changes the key, even what the raster ignores.
    struct Change {
        const char *what;
        void (*edit)(RTParams *);
    } changes[] = {
        {"mix", [](RTParams *q) { q->mix = 0.5; }},
        {"stamp text", [](RTParams *q) { rt_copy_text(q->date, "JAN. 1 2000"); }},
        {"clip seconds", [](RTParams *q) { q->clipSec = 3; }},
        {"a tape setting", [](RTParams *q) { q->bleed = 0.2; }},
    };
    for (const Change &c : changes) {
        // Each change starts from a fresh copy of the cached record, so the edited field is the
        // sole difference and must cause the miss alone.
        RTParams q = p;
        c.edit(&q);
        int before = g_allocs;
        RtHostFrame r;
        ASSERT_EQ(rt_render_procedural(emu.ops, q, kW, kH, 5, &r), 0);
        EXPECT_GT(fx.model_runs_since(before), 0) << c.what << " is a miss";
    }
    // Another frame of the picture is a miss too.
    int before = g_allocs;
    RtHostFrame r;
    ASSERT_EQ(rt_render_procedural(emu.ops, p, kW, kH, 6, &r), 0);
    EXPECT_GT(fx.model_runs_since(before), 0);
}

TEST(RtDriver, NoGridCacheSwitchesTheCacheOff)
{
    Fixture fx;
    Emu emu(2);
    RTParams p = tape(6); // DV: blocks and a held frame
    setenv("NARV_NO_GRID_CACHE", "", 1);
    RtHostFrame a, b;
    ASSERT_EQ(rt_render_procedural(emu.ops, p, kW, kH, 5, &a), 0);
    // With the cache off, the second render has to allocate again. The pictures must still match,
    // which shows that the cached road and the computed road are interchangeable.
    int n = g_allocs;
    ASSERT_EQ(rt_render_procedural(emu.ops, p, kW, kH, 5, &b), 0);
    EXPECT_GT(fx.model_runs_since(n), 0) << "no lookup";
    EXPECT_TRUE(same(a, b));
    unsetenv("NARV_NO_GRID_CACHE");
    n = g_allocs;
    ASSERT_EQ(rt_render_procedural(emu.ops, p, kW, kH, 5, &b), 0);
    EXPECT_GT(fx.model_runs_since(n), 0) << "nothing was stored while off";
}

TEST(RtDriver, CacheSizeLimitsAndEviction)
{
    Fixture fx;
    // One tenth of 96 MiB per entry at most.
    std::vector<float> big(2516583, 0.25f), dst(2516583);
    grid_cache_put(1, big.data(), 2516583);
    EXPECT_EQ(grid_cache_get(1, dst.data(), 2516583), 0) << "just over 9.6 MiB is refused";
    grid_cache_put(2, big.data(), 2516582);
    EXPECT_EQ(grid_cache_get(2, dst.data(), 2516582), 1);
    EXPECT_EQ(grid_cache_get(2, dst.data(), 2516581), 0) << "the count is part of a hit";

    // 48 MiB together: six entries of 9 MiB leave the five newest.
    rt_grid_cache_reset();
    // 9 << 18 is 2359296 floats, at 4 bytes each exactly 9 MiB. Five entries make 45 MiB and fit
    // into 48, a sixth would make 54 and pushes out the oldest.
    const uint64_t n9 = 9u << 18; // 9 MiB of floats
    std::vector<float> e(n9), out(n9);
    for (uint64_t k = 1; k <= 6; k++) {
        // The first float carries the key, so a hit that returns another entry's data is noticed.
        e[0] = (float)k;
        grid_cache_put(k, e.data(), n9);
    }
    EXPECT_EQ(grid_cache_get(1, out.data(), n9), 0);
    for (uint64_t k = 2; k <= 6; k++) {
        ASSERT_EQ(grid_cache_get(k, out.data(), n9), 1) << k;
        EXPECT_EQ(out[0], (float)k);
    }

    // Ten slots: the least recently used goes first.
    rt_grid_cache_reset();
    float v[4] = {1, 2, 3, 4}, w[4];
    for (uint64_t k = 1; k <= 10; k++)
        grid_cache_put(k, v, 4);
    // A read counts as use. Without this one, key 1 would be the oldest and key 11 would evict it
    // in place of key 2.
    EXPECT_EQ(grid_cache_get(1, w, 4), 1); // refresh 1: now 2 is the oldest
    grid_cache_put(11, v, 4);
    EXPECT_EQ(grid_cache_get(2, w, 4), 0);
    for (uint64_t k : {1, 3, 10, 11})
        EXPECT_EQ(grid_cache_get(k, w, 4), 1) << k;

    // Off: nothing is stored.
    rt_grid_cache_reset();
    setenv("NARV_NO_GRID_CACHE", "1", 1);
    grid_cache_put(5, v, 4);
    unsetenv("NARV_NO_GRID_CACHE");
    EXPECT_EQ(grid_cache_get(5, w, 4), 0);
}

TEST(RtDriver, ADamagedRasterFailsTheFrameAndIsNotCached)
{
    Fixture fx;
    Emu emu(2);
    RTParams p = tape(8); // Chat Cam: subsampling, blocks with a held frame
    RtHostFrame ref;
    rt_cpu_count = [] { return 1; }; // fixed allocation order
    setenv("NARV_NO_GRID_CACHE", "1", 1);
    ASSERT_EQ(rt_render_procedural(emu.ops, p, kW, kH, 5, &ref), 0);
    unsetenv("NARV_NO_GRID_CACHE");
    // The fixture set the counter to zero, so after one uncached render it holds the allocations
    // of one complete run. Failing the first, the second and the last of them covers both ends of
    // the model.
    int per_model = g_allocs;
    ASSERT_GT(per_model, 2);
    for (int k : {1, 2, per_model}) {
        // The counter restarts for each round, because g_fail_at is compared with the number since
        // this reset.
        g_allocs = 0;
        g_fail_at = k;
        RtHostFrame bad;
        EXPECT_EQ(rt_render_procedural(emu.ops, p, kW, kH, 5, &bad), -1) << "allocation " << k;
    }
    // Failures are switched off before the next render. It must run the model again, as a stored
    // damaged raster would be served here as a hit.
    g_fail_at = 0;
    int n = g_allocs;
    RtHostFrame again;
    ASSERT_EQ(rt_render_procedural(emu.ops, p, kW, kH, 5, &again), 0);
    EXPECT_GT(fx.model_runs_since(n), 0) << "the failed raster was not cached";
    EXPECT_TRUE(same(again, ref));
}

TEST(RtDriver, SameBytesForOneAndManyThreads)
{
    Fixture fx;
    // With the cache on, the second render would be answered with the first one's raster and the
    // comparison would prove nothing about threads.
    setenv("NARV_NO_GRID_CACHE", "1", 1);
    RTParams p = tape(1);
    p.stampOn = 1;
    p.burnIn = 0; // crisp overlay through k_ov
    p.osdRec = p.osdCounter = p.osdBattery = 1;
    p.aspect = 17; // framed: Super 8 gate with weave
    p.aspBars = 2;
    RtHostFrame one, many;
    {
        Emu emu(1);
        // The backend's thread count and the raster model's worker count are separate settings, so
        // both are set to 1 here and to 8 below.
        rt_cpu_count = [] { return 1; };
        ASSERT_EQ(rt_render_procedural(emu.ops, p, kW, kH, 9, &one), 0);
    }
    {
        Emu emu(8);
        rt_cpu_count = [] { return 8; };
        ASSERT_EQ(rt_render_procedural(emu.ops, p, kW, kH, 9, &many), 0);
    }
    EXPECT_TRUE(same(one, many));

    // Several host threads at once, sharing the cache.
    unsetenv("NARV_NO_GRID_CACHE");
    // The vector has its final size before the threads start, so its elements don't move, and each
    // thread writes just its own. Each thread also builds its own backend, which leaves the cache
    // and the hooks as the shared state.
    std::vector<RtHostFrame> outs(4);
    std::vector<std::thread> th;
    for (int i = 0; i < 4; i++)
        th.emplace_back([&, i] {
            Emu emu(2);
            rt_render_procedural(emu.ops, p, kW, kH, 9, &outs[i]);
        });
    for (auto &t : th)
        t.join();
    // The reference was made by one thread without the cache, so hits and misses alike have to
    // give those bytes.
    for (int i = 0; i < 4; i++)
        EXPECT_TRUE(same(outs[i], one)) << i;
}

TEST(RtDriver, LookOnlyWithoutFramingCopiesTheSource)
{
    Fixture fx;
    Emu emu(2);
    RTParams p = tape(); // aspect 1: no framing
    RtHostFrame src = rt_procedural(kW, kH, 3), out(kW, kH, 4);
    RTImage s = src.image(), o = out.image();
    ASSERT_EQ(rt_gpu_look_only(&emu.ops, &p, &s, kW, kH, &o), 0);
    EXPECT_TRUE(same(src, out));
    // A framing aspect changes it: 2.35:1 has bars.
    p.aspect = 9;
    ASSERT_EQ(rt_gpu_look_only(&emu.ops, &p, &s, kW, kH, &o), 0);
    // On a 320 by 180 frame a 2.35:1 picture is about 320 / 2.35 = 136 rows high, which leaves
    // bars of about 22 rows above and below. The first pixel therefore lies in a bar.
    EXPECT_EQ(out.px[0], 0.0f);
    EXPECT_EQ(out.px[3], src.px[3]); // alpha kept
}

// Every format preset on a full-size frame of the test picture: finite
// values, black pillarbox bars, the source alpha, and a picture that is
// neither the source nor blank. Also run with NR_EMU_GARBAGE=1 (ctest).
TEST(RtPresets, EveryPresetRendersAFullFrame)
{
    Fixture fx;
    Emu emu(0);
    const char *garbage = getenv("NR_EMU_GARBAGE");
    if (garbage && garbage[0] == '1') { // fresh buffers really are NaN-filled
        float *b = (float *)emu.ops.alloc(emu.ops.ctx, 16);
        ASSERT_TRUE(b);
        EXPECT_TRUE(isnan(b[0]));
        emu.ops.release(emu.ops.ctx, b);
    }
    const int W = 1920, H = 1080;
    RtHostFrame src = rt_procedural(W, H, 12);
    // The loop runs over zero-based rows. One backend and one cache serve all formats, and the
    // settings differ from format to format, so no raster is reused between them.
    for (int f = 0; f < RT_NPRESETS; f++) {
        RTParams p = tape(f);
        p.stampOn = 1;
        RtHostFrame out;
        ASSERT_EQ(rt_render_procedural(emu.ops, p, W, H, 12, &out), 0) << "preset " << f + 1;
        double sum = 0.0, diff = 0.0;
        size_t bad = 0, bar = 0, alpha = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                size_t i = ((size_t)y * W + x) * 4;
                for (int c = 0; c < 4; c++)
                    bad += !isfinite(out.px[i + c]);
                // The region of a 1920 by 1080 frame covers columns 240 to 1679. Outside it the
                // colours must be exactly zero, so no tolerance is used.
                if (x < 240 || x >= 1680)
                    bar += out.px[i] != 0.0f || out.px[i + 1] != 0.0f || out.px[i + 2] != 0.0f;
                else {
                    // The second component stands for the brightness of the pixel. The difference
                    // is summed as an absolute value, so lighter and darker places can't cancel
                    // out.
                    sum += out.px[i + 1];
                    diff += fabs(out.px[i + 1] - src.px[i + 1]);
                }
                alpha += out.px[i + 3] != src.px[i + 3];
            }
        // The mean is taken over the 1440 columns of the region. Including the black bars would
        // pull both averages down.
        const double n = 1440.0 * H;
        EXPECT_EQ(bad, 0u) << "preset " << f + 1;
        EXPECT_EQ(bar, 0u) << "preset " << f + 1 << ": 4:3 pillarbox bars";
        EXPECT_EQ(alpha, 0u) << "preset " << f + 1;
        // The wide limits catch a black or burnt-out picture for any format, and the difference
        // limit below catches a frame that is just the source passed through.
        EXPECT_GT(sum / n, 0.15) << "preset " << f + 1;
        EXPECT_LT(sum / n, 0.75) << "preset " << f + 1;
        EXPECT_GT(diff / n, 0.01) << "preset " << f + 1 << " changes the picture";
    }
}

} // namespace
