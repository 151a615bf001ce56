// NARV Handheld engine: the motion model's hashes and determinism, punch-in
// hits, the automatic zoom, the resampler's filters and edge modes, blur
// samples, rolling shutter, and the kernel's C build against the resampler.
#include "hh_core.h"
#include "hh_gpu.h"
#include "kHHKernelsMSL.h"
#include "nr.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

extern "C" {
#define NR_P int
#include "nr_prelude.h"
#undef NR_P
}

namespace {

// Settings with every motion term off: a locked-off camera.
HhSettings still()
{
    HhSettings s;
    hh_defaults(&s);
    s.breathAmt = s.driftAmt = s.walkAmt = s.jitterAmt = s.rollAmt = s.zoomAmt = 0;
    s.kickMode = 0;
    s.burstMode = 0;
    return s;
}

bool same_pose(const HhPose &a, const HhPose &b)
{
    return a.x == b.x && a.y == b.y && a.roll == b.roll && a.zoom == b.zoom;
}

TEST(HhModel, HashIsThePreludeMix)
{
    for (uint32_t v : {0u, 1u, 7919u, 0x9e3779b9u, 0xffffffffu, 123456789u})
        EXPECT_EQ(hh_hash(v), nr_hmix(v)) << v;
}

TEST(HhModel, SameSeedSamePoseOtherSeedOtherPose)
{
    HhSettings s;
    hh_defaults(&s);
    hh_apply_preset(&s, 5);  // Run & Gun: every organic term plus shake bursts
    s.kickMode = 1;
    for (double t : {0.0, 1.37, 42.5, -3.0}) {
        HhPose a, b, c;
        hh_pose(&a, &s, nullptr, t);
        hh_pose(&b, &s, nullptr, t);
        EXPECT_TRUE(same_pose(a, b)) << t;
        HhSettings o = s;
        o.seed = 2;
        hh_pose(&c, &o, nullptr, t);
        EXPECT_FALSE(same_pose(a, c)) << t;
        EXPECT_TRUE(std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(a.roll) &&
                    std::isfinite(a.zoom));
    }
    // The seed is rounded to the nearest integer.
    HhSettings r = s;
    r.seed = 1.4;
    HhPose a, b;
    hh_pose(&a, &s, nullptr, 3.3);
    hh_pose(&b, &r, nullptr, 3.3);
    EXPECT_TRUE(same_pose(a, b));
}

TEST(HhModel, AmountZeroAndTimeOffset)
{
    HhSettings s;
    hh_defaults(&s);
    hh_apply_preset(&s, 10);
    s.kickMode = 1;
    s.amount = 0;
    HhPose p;
    hh_pose(&p, &s, nullptr, 7.1);
    EXPECT_EQ(p.x, 0);
    EXPECT_EQ(p.y, 0);
    EXPECT_EQ(p.roll, 0);
    EXPECT_EQ(p.zoom, 0);

    // Time Offset slides the organic motion and the bursts as a whole.
    hh_defaults(&s);
    hh_apply_preset(&s, 10);
    HhSettings o = s;
    o.timeOffset = 2.5;
    HhPose a, b;
    hh_pose(&a, &o, nullptr, 1.0);
    hh_pose(&b, &s, nullptr, 3.5);
    EXPECT_NEAR(a.x, b.x, 1e-9);
    EXPECT_NEAR(a.roll, b.roll, 1e-9);
}

TEST(HhModel, GridHitsFollowTheBeatNotTheSpeed)
{
    HhSettings s = still();
    s.kickMode = 1;
    s.bpm = 120;
    s.every = 0.5;  // a hit every 0.25 s
    s.attackMs = 15;
    s.decayMs = 40;
    HhPose p0;
    hh_pose(&p0, &s, nullptr, 0.03);
    EXPECT_GT(p0.zoom, 1.0);  // close to the peak of a 5% punch-in
    for (int k = 1; k < 6; k++) {
        HhPose p;
        hh_pose(&p, &s, nullptr, 0.03 + 0.25 * k);
        EXPECT_NEAR(p.zoom, p0.zoom, 1e-9) << k;
        HhSettings f = s;
        f.speed = 3;
        f.timeOffset = 11;
        HhPose q;
        hh_pose(&q, &f, nullptr, 0.03 + 0.25 * k);
        EXPECT_NEAR(q.zoom, p0.zoom, 1e-9) << k;
    }
    // A Beat Offset of 6 frames at 24 fps moves the grid by 0.25 s.
    HhSettings b = s;
    b.every = 2;
    b.beatOffset = 6;
    HhPose q, r;
    hh_pose(&q, &b, nullptr, 0.28);
    b.beatOffset = 0;
    hh_pose(&r, &b, nullptr, 0.03);
    EXPECT_NEAR(q.zoom, r.zoom, 1e-9);
}

TEST(HhModel, KickSpikeRisesOverAttackAndFallsOverDecay)
{
    HhSettings s = still();
    s.kickMode = 2;
    s.attackMs = 30;
    s.decayMs = 200;
    s.kickShake = 0;
    s.kickRoll = 0;
    // Samples every quarter frame from t = 0; a one-frame spike at frame 24.
    const double fps = 24;
    std::vector<float> v(400, 0.0f);
    v[96] = 1.0f;
    KickCurve c = {0.0, 0.25 / fps, (int)v.size(), v.data()};
    double hit = 1.0;  // seconds
    HhPose before, peak, late;
    hh_pose(&before, &s, &c, hit - 0.1);
    EXPECT_EQ(before.zoom, 0);
    double p = 0.03 * log(0.2 / 0.03 + 1);  // age of the envelope's peak
    EXPECT_NEAR(p, 6 * c.step, 0.002);
    hh_pose(&peak, &s, &c, hit + 6 * c.step);  // the quarter-frame step nearest the peak
    EXPECT_NEAR(peak.zoom, 5.0, 0.02);
    hh_pose(&late, &s, &c, hit + 0.6);
    EXPECT_GT(late.zoom, 0);
    EXPECT_LT(late.zoom, 0.5);

    // Held at 1 the punch-in holds at full strength.
    std::vector<float> held(400, 0.0f);
    for (size_t i = 96; i < held.size(); i++)
        held[i] = 1.0f;
    KickCurve h = {0.0, 0.25 / fps, (int)held.size(), held.data()};
    for (double t : {1.5, 2.0, 3.0}) {
        HhPose q;
        hh_pose(&q, &s, &h, t);
        EXPECT_NEAR(q.zoom, 5.0, 0.01) << t;
    }
    // Grid mode ignores the curve.
    s.kickMode = 1;
    s.bpm = 0;
    HhPose g;
    hh_pose(&g, &s, &h, 2.0);
    EXPECT_EQ(g.zoom, 0);
}

TEST(HhModel, MixedBurstsChooseThePerSlotKindRepeatably)
{
    HhSettings s = still();
    s.burstMode = 3;
    s.burstRate = 30;
    s.burstLen = 1.5;
    s.burstStrength = 5;
    HhSettings shake = s, whip = s;
    shake.burstMode = 1;
    whip.burstMode = 2;
    int shakes = 0, whips = 0;
    for (int i = 0; i < 400; i++) {
        double t = 0.1 * i;
        HhPose m, a, b;
        hh_pose(&m, &s, nullptr, t);
        hh_pose(&a, &shake, nullptr, t);
        hh_pose(&b, &whip, nullptr, t);
        if (m.x == 0 && m.y == 0)
            continue;
        if (same_pose(m, a))
            shakes++;
        else if (same_pose(m, b))
            whips++;
        else
            ADD_FAILURE() << "mixed burst is neither kind at t=" << t;
    }
    EXPECT_GT(shakes, 0);
    EXPECT_GT(whips, 0);
}

TEST(HhAutoZoom, FactorCases)
{
    HhSettings s = still();
    s.amount = 0;
    EXPECT_DOUBLE_EQ(hh_auto_zoom(&s, nullptr, 16.0 / 9, 1.0), 1.012);
    s.extraZoom = 20;  // the requirement falls below 1
    EXPECT_DOUBLE_EQ(hh_auto_zoom(&s, nullptr, 16.0 / 9, 1.0), 1.012);
    s.extraZoom = -50;  // half size must be made up
    EXPECT_NEAR(hh_auto_zoom(&s, nullptr, 16.0 / 9, 1.0), 2 * 1.012, 1e-12);
    for (int e : {1, 2, 3}) {
        HhSettings o;
        hh_defaults(&o);
        hh_apply_preset(&o, 10);
        o.edgeMode = e;
        EXPECT_EQ(hh_auto_zoom(&o, nullptr, 1.5, 1.0), 1.0) << e;
    }
}

// With Auto Zoom no output corner leaves the source, through the blur
// samples of every frame of a strong take.
TEST(HhAutoZoom, HidesTheEdges)
{
    for (int preset : {5, 9, 10, 11, 12}) {
        HhSettings s;
        hh_defaults(&s);
        hh_apply_preset(&s, preset);
        s.amount = 1.5;
        const int W = 320, H = 180;
        for (int f = 0; f < 240; f += 7) {
            HhJob job;
            HhXform *xf = nullptr;
            ASSERT_EQ(hh_setup(&job, &xf, nullptr, 0, 4, nullptr, 1.0, f, 0, 4, W, H, 0, W, &s,
                               nullptr),
                      0);
            for (int k = 0; k < job.count; k++) {
                for (int c = 0; c < 4; c++) {
                    double x = (c & 1) ? W - 0.5 : -0.5, y = (c & 2) ? H - 0.5 : -0.5;
                    double sx = xf[k].a * x + xf[k].b * y + xf[k].c;
                    double sy = xf[k].d * x + xf[k].e * y + xf[k].f;
                    EXPECT_GE(sx, -0.5 - 1e-6) << preset << " frame " << f;
                    EXPECT_LE(sx, W - 0.5 + 1e-6) << preset << " frame " << f;
                    EXPECT_GE(sy, -0.5 - 1e-6) << preset << " frame " << f;
                    EXPECT_LE(sy, H - 0.5 + 1e-6) << preset << " frame " << f;
                }
            }
            free(xf);
        }
    }
}

// A small RGBA test picture, smooth enough that float and double sample
// positions give nearly the same colour.
std::vector<float> picture(int W, int H, int comps)
{
    std::vector<float> p((size_t)W * H * comps);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            float *q = &p[((size_t)y * W + x) * comps];
            q[0] = 0.5f + 0.5f * sinf(x * 0.21f + y * 0.05f);
            q[1] = 0.5f + 0.5f * cosf(y * 0.17f - x * 0.03f);
            q[2] = (float)((x * 7 + y * 3) % 23) / 22.0f;
            if (comps == 4)
                q[3] = 0.25f + 0.75f * (float)((x + y) % 5) / 4.0f;
        }
    return p;
}

TEST(HhResampler, LockedOffIsExactForEveryFilter)
{
    const int W = 37, H = 21;
    std::vector<float> src = picture(W, H, 4);
    for (int filter : {0, 1, 2}) {
        HhSettings s = still();
        s.edgeMode = 1;  // no automatic zoom
        s.filter = filter;
        std::vector<float> dst(src.size(), -1.0f);
        ASSERT_EQ(hh_render(src.data(), 4 * W, 4, dst.data(), 4 * W, 4, 1.0, 5, W, H, 0, 0, W, H,
                            &s, nullptr, 3),
                  0);
        for (size_t i = 0; i < src.size(); i++)
            ASSERT_NEAR(dst[i], src[i], 1e-6) << "filter " << filter << " at " << i;
    }
}

// Zoomed out to half size, column 3 of a 16-wide frame samples between
// source columns -2 and -1, column 4 between 0 and 1.
TEST(HhResampler, EdgeModes)
{
    const int W = 16, H = 16;
    struct Case {
        int edge, comps;
        float red3, alpha3;  // output column 3 on row 8
    };
    const Case cases[] = {
        {1, 4, 0.5f, 1.0f},  // Mirror: -1 reads 0, -2 reads 1
        {2, 4, 0.0f, 1.0f},  // Extend: both clamp to column 0
        {3, 4, 0.0f, 0.0f},  // Black: taps dropped, alpha falls
        {3, 3, 0.0f, 0.0f},  // Black with an RGB source
    };
    for (const Case &c : cases) {
        std::vector<float> src((size_t)W * H * c.comps, 1.0f);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                src[((size_t)y * W + x) * c.comps] = (float)x;
        HhSettings s = still();
        s.edgeMode = c.edge;
        s.extraZoom = -50;
        s.filter = 0;
        std::vector<float> dst((size_t)W * H * 4, -1.0f);
        ASSERT_EQ(hh_render(src.data(), c.comps * W, c.comps, dst.data(), 4 * W, 4, 1.0, 0, W, H,
                            0, 0, W, H, &s, nullptr, 0),
                  0);
        const float *p3 = &dst[((size_t)8 * W + 3) * 4];
        const float *p4 = &dst[((size_t)8 * W + 4) * 4];
        SCOPED_TRACE(testing::Message() << "edge " << c.edge << " comps " << c.comps);
        EXPECT_FLOAT_EQ(p3[0], c.red3);
        EXPECT_FLOAT_EQ(p3[3], c.alpha3);
        EXPECT_FLOAT_EQ(p4[0], 0.5f);
        EXPECT_FLOAT_EQ(p4[3], 1.0f);
    }
}

TEST(HhResampler, WindowOutsideTheFrameWritesNothing)
{
    const int W = 8, H = 8;
    std::vector<float> src = picture(W, H, 4);
    std::vector<float> dst(src.size(), -7.0f);
    HhSettings s;
    hh_defaults(&s);
    EXPECT_EQ(hh_render(src.data(), 4 * W, 4, dst.data(), 4 * W, 4, 1.0, 0, W, H, 8, 0, 20, 8, &s,
                        nullptr, 0),
              0);
    EXPECT_EQ(hh_render(src.data(), 4 * W, 4, dst.data(), 4 * W, 4, 1.0, 0, W, H, -5, -5, 0, 3, &s,
                        nullptr, 0),
              0);
    for (float v : dst)
        ASSERT_EQ(v, -7.0f);
    EXPECT_EQ(hh_render(nullptr, 4 * W, 4, dst.data(), 4 * W, 4, 1.0, 0, W, H, 0, 0, W, H, &s,
                        nullptr, 0),
              -1);
    EXPECT_EQ(hh_render(src.data(), 4 * W, 4, dst.data(), 4 * W, 4, 1.0, 0, 0, H, 0, 0, W, H, &s,
                        nullptr, 0),
              -1);
}

// The beat dot follows the grid alone: white at its centre on a hit, absent
// with Punch-Ins "Manual (Kick keyframes)".
TEST(HhResampler, BeatDotFollowsTheGrid)
{
    const int W = 200, H = 100;
    std::vector<float> src((size_t)W * H * 4, 0.0f);
    struct Case {
        int kickMode;
        double time;
        bool dot;
    };
    const Case cases[] = {{1, 0, true}, {3, 0, true}, {2, 0, false}, {1, 12, false}};
    for (const Case &c : cases) {
        HhSettings s = still();
        s.edgeMode = 1;
        s.beatIndicator = 1;
        s.kickMode = c.kickMode;
        s.punchZoom = 0;
        s.kickShake = 0;
        s.kickRoll = 0;
        std::vector<float> dst(src.size(), -1.0f);
        ASSERT_EQ(hh_render(src.data(), 4 * W, 4, dst.data(), 4 * W, 4, 1.0, c.time, W, H, 0, 0,
                            W, H, &s, nullptr, 0),
                  0);
        const float *centre = &dst[((size_t)94 * W + 6) * 4];  // (0.06 H, 0.94 H)
        const float *away = &dst[((size_t)50 * W + 100) * 4];
        EXPECT_FLOAT_EQ(centre[0], c.dot ? 1.0f : 0.0f) << c.kickMode << " t=" << c.time;
        EXPECT_FLOAT_EQ(centre[3], 0.0f);  // alpha untouched
        EXPECT_FLOAT_EQ(away[0], 0.0f);
    }
}

TEST(HhPlan, BlurSamplesAndFilter)
{
    HhSettings fast;
    hh_defaults(&fast);
    hh_apply_preset(&fast, 11);
    fast.burstMode = 1;
    fast.burstRate = 60;
    fast.burstLen = 0.9;
    fast.burstStrength = 60;
    fast.filter = 2;
    struct Case {
        int motionBlur;
        double shutter;
        int maxSamples;
        int lo, hi;  // expected sample count range
    };
    const Case cases[] = {
        {0, 180, 64, 1, 1},
        {1, 0, 64, 1, 1},
        {1, 360, 4, 4, 4},
        {1, 360, 64, 6, 64},
    };
    for (const Case &c : cases) {
        HhSettings s = fast;
        s.motionBlur = c.motionBlur;
        s.shutter = c.shutter;
        s.maxSamples = c.maxSamples;
        HhRowPlan plan;
        ASSERT_EQ(hh_plan(640, 360, &s, nullptr, &plan, 1.0, 12.3), 0);
        EXPECT_GE(plan.count, c.lo);
        EXPECT_LE(plan.count, c.hi);
        EXPECT_EQ(plan.filter, plan.count <= 5 ? 2 : 0) << plan.count;
        hh_plan_free(&plan);
        hh_plan_free(&plan);  // safe twice
    }
    // A still camera needs one sample.
    HhSettings s = still();
    HhRowPlan plan;
    ASSERT_EQ(hh_plan(64, 36, &s, nullptr, &plan, 1.0, 3), 0);
    EXPECT_EQ(plan.count, 1);
    hh_plan_free(&plan);
}

TEST(HhPlan, RollingShutterShowsTheTopRowEarly)
{
    HhSettings s;
    hh_defaults(&s);
    hh_apply_preset(&s, 5);
    s.edgeMode = 1;  // a fixed base zoom
    s.motionBlur = 0;
    s.rolling = 0.8;
    const int W = 40, H = 30;
    HhRowPlan roll, early, late;
    ASSERT_EQ(hh_plan(W, H, &s, nullptr, &roll, 1.0, 10), 0);
    HhSettings g = s;
    g.rolling = 0;
    ASSERT_EQ(hh_plan(W, H, &g, nullptr, &early, 1.0, 10 - 0.4), 0);
    ASSERT_EQ(hh_plan(W, H, &g, nullptr, &late, 1.0, 10 + 0.4), 0);
    const float *top = roll.rows + (size_t)(H - 1) * 4;
    const float *etop = early.rows + (size_t)(H - 1) * 4;
    const float *bot = roll.rows;
    const float *lbot = late.rows;
    for (int k = 0; k < 4; k++) {
        EXPECT_FLOAT_EQ(top[k], etop[k]) << k;
        EXPECT_FLOAT_EQ(bot[k], lbot[k]) << k;
    }
    hh_plan_free(&roll);
    hh_plan_free(&early);
    hh_plan_free(&late);

    // A frame one pixel high has no rolling offset.
    HhRowPlan one, plain;
    ASSERT_EQ(hh_plan(W, 1, &s, nullptr, &one, 1.0, 10), 0);
    ASSERT_EQ(hh_plan(W, 1, &g, nullptr, &plain, 1.0, 10), 0);
    EXPECT_EQ(memcmp(one.rows, plain.rows, 16), 0);
    hh_plan_free(&one);
    hh_plan_free(&plain);
}

// The kernel's C build, run through the CPU emulation backend, against the
// CPU resampler: the same picture within float rounding.
TEST(HhKernel, CBuildAgreesWithTheResampler)
{
    const int W = 96, H = 54;
    struct Case {
        const char *what;
        int preset, filter, edge, sc, dc, blur;
        double rolling;
        int beat;
    };
    const Case cases[] = {
        {"defaults", 1, 1, 0, 4, 4, 1, 0, 0},
        {"lanczos mirror rolling", 5, 2, 1, 4, 4, 1, 0.7, 0},
        {"bilinear black rgb", 10, 0, 3, 3, 4, 1, 0, 0},
        {"extend rgb out, beat dot", 9, 1, 2, 4, 3, 0, 0, 1},
    };
    NREmuContext ctx = {kHhEmuTab, kHhCount, 2};
    NRBackend ops;
    nr_emu_backend(&ctx, &ops);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HhSettings s;
        hh_defaults(&s);
        hh_apply_preset(&s, c.preset);
        s.filter = c.filter;
        s.edgeMode = c.edge;
        s.motionBlur = c.blur;
        s.rolling = c.rolling;
        s.beatIndicator = c.beat;
        s.amount = 2;
        std::vector<float> src = picture(W, H, c.sc);
        std::vector<float> cpu((size_t)W * H * c.dc, 0.0f), gpu(cpu.size(), 0.0f);
        const double time = 24;  // a grid hit at 140 BPM lands near here
        ASSERT_EQ(hh_render(src.data(), W * c.sc, c.sc, cpu.data(), W * c.dc, c.dc, 1.0, time, W,
                            H, 0, 0, W, H, &s, nullptr, 0),
                  0);
        HhImage si = {src.data(), W * c.sc, c.sc};
        HhImage di = {gpu.data(), W * c.dc, c.dc};
        ASSERT_EQ(hh_gpu_render(&ops, &s, nullptr, W, H, &si, 1.0, time, &di), 0);
        double worst = 0;
        for (size_t i = 0; i < cpu.size(); i++)
            worst = fmax(worst, fabs((double)cpu[i] - gpu[i]));
        EXPECT_LT(worst, 2e-3);
    }
}

}  // namespace
