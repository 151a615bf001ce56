// NARV Atmos engine: the camera curves, defaults and preset texts, the frame
// record, the depth input and the estimate, fog growing with distance, seeded
// rays and dust, and the GPU kernel sequence (through the C build of the
// kernel text on the CPU emulation backend) against the CPU road.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "bq_core.h"
#include "bq_gpu.h"
#include "kBQKernelsMSL.h"
#include "nr.h"
#include "nr_pool.h"
#include "oq_curves.h"

namespace {

// ---- curves --------------------------------------------------------------------

TEST(BqCurves, DecodeInvertsEncodeOnEveryCurve)
{
    for (int c = 0; c < 16; c++) {
        SCOPED_TRACE(kOqCurveNames[c]);
        // Scene-linear values from just above black to far above white, plus
        // the neighbourhood of the small break points.
        std::vector<float> xs = {0.0f, 0.0005f, 0.001f, 0.0026f, 0.0027f, 0.005f, 0.0078f, 0.0079f,
                                 0.01f, 0.0106f, 0.011f, 0.0113f, 0.0125f, 0.2f, 0.328f, 0.33f};
        for (float x = 0.02f; x < 40.0f; x *= 1.37f)
            xs.push_back(x);
        for (float x : xs) {
            float back = oqk_dec(oqk_enc(x, c), c);
            EXPECT_NEAR(back, x, 2e-4f + 2e-4f * x) << "x=" << x;
        }
        // And code values through decode then encode.
        for (float v = 0.1f; v <= 1.0f; v += 0.025f)
            EXPECT_NEAR(oqk_enc(oqk_dec(v, c), c), v, 2e-5f) << "v=" << v;
    }
}

TEST(BqCurves, MidGreyAndEdges)
{
    // Mid grey 0.18 at the code values that follow from the curves' formulas.
    struct Grey {
        int curve;
        float code;
    };
    const Grey greys[] = {{0, 0.18f},        {1, 0.489440f},  {2, 0.336043f},
                          {3, 420.0f / 1023}, {5, 0.391007f},  {6, 0.278396f},
                          {7, 1.0f / 3.0f},   {10, 0.423311f}};
    for (const Grey &g : greys) {
        EXPECT_NEAR(oqk_enc(0.18f, g.curve), g.code, 5e-4f) << kOqCurveNames[g.curve];
        EXPECT_NEAR(oqk_dec(g.code, g.curve), 0.18f, 2e-3f) << kOqCurveNames[g.curve];
    }
    // Gamma 2.4 passes zero and negatives through both ways.
    for (float v : {0.0f, -0.3f}) {
        EXPECT_EQ(oqk_dec(v, 1), v);
        EXPECT_EQ(oqk_enc(v, 1), v);
    }
    // Apple Log below its range.
    EXPECT_FLOAT_EQ(oqk_dec(-0.2f, 12), -0.05641088f);
    EXPECT_EQ(oqk_enc(-0.1f, 12), 0.0f);
    // Curve numbers outside 0..15 pass through.
    EXPECT_EQ(oqk_dec(0.37f, 16), 0.37f);
    EXPECT_EQ(oqk_enc(0.37f, -1), 0.37f);
    EXPECT_FLOAT_EQ(oqk_luma(1, 1, 1), 1.0f);
}

// ---- defaults and presets ------------------------------------------------------------

struct Tok {
    std::string key;
    std::vector<double> v;
};

void collect(void *user, const char *key, const double *values, int count)
{
    std::vector<Tok> *t = static_cast<std::vector<Tok> *>(user);
    t->push_back({key, std::vector<double>(values, values + count)});
}

std::vector<Tok> parse(const char *text)
{
    std::vector<Tok> t;
    bq_parse_text(text, collect, &t);
    return t;
}

TEST(BqSettings, Defaults)
{
    HazeSettings s;
    memset(&s, 0x5a, sizeof s);
    bq_default_params(&s);
    EXPECT_EQ(s.amount, 1);
    EXPECT_EQ(s.distCurve, 1);
    EXPECT_EQ(s.horizon, 0.1);
    EXPECT_EQ(s.fogDensity, 0.6);
    EXPECT_EQ(s.fogColor[0], 0.8);
    EXPECT_EQ(s.fogColor[1], 0.84);
    EXPECT_EQ(s.fogColor[2], 0.9);
    EXPECT_EQ(s.rayCount, 3);
    EXPECT_EQ(s.rayCenter[0], 0.5);
    EXPECT_EQ(s.rayCenter[1], 0.8);
    EXPECT_EQ(s.rayColor[1], 1);
    EXPECT_EQ(s.rayThreshold, 0.85);
    EXPECT_EQ(s.dustSeed, 1);
    EXPECT_EQ(s.bloomThreshold, 0.8);
    EXPECT_EQ(s.curve, 1);
    EXPECT_EQ(s.quality, 1);
    EXPECT_EQ(s.view, 0);
    EXPECT_EQ(s.depthSource, 0);
    EXPECT_EQ(s.raySource, 0);
    EXPECT_EQ(s.splitPos, 0.5);
}

TEST(BqSettings, NinePresetsListTheSameKeys)
{
    EXPECT_EQ(bq_preset_count(), 10);
    EXPECT_STREQ(bq_preset_text(0), "");
    EXPECT_STREQ(bq_preset_text(10), "");
    EXPECT_STREQ(bq_preset_text(-1), "");
    std::vector<Tok> first = parse(bq_preset_text(1));
    ASSERT_EQ(first.size(), 29u);
    for (int p = 1; p < 10; p++) {
        std::vector<Tok> t = parse(bq_preset_text(p));
        ASSERT_EQ(t.size(), 29u) << p;
        for (size_t i = 0; i < t.size(); i++) {
            EXPECT_EQ(t[i].key, first[i].key) << p;
            size_t n = (t[i].key == "fogColor" || t[i].key == "rayColor") ? 3 : 1;
            EXPECT_EQ(t[i].v.size(), n) << p << " " << t[i].key;
        }
    }
    // Spot values of Sea Fog.
    std::vector<Tok> sea = parse(bq_preset_text(7));
    EXPECT_EQ(sea[0].key, "fogDensity");
    EXPECT_EQ(sea[0].v[0], 1.4);
    EXPECT_EQ(sea[2].v, (std::vector<double>{0.78, 0.84, 0.90}));
}

TEST(BqSettings, ParserEdges)
{
    std::string longKey(70, 'k');
    std::vector<Tok> t = parse(("dust dust= a=1,2,3,4,5 b=7,x  c=2 " + longKey + "=1").c_str());
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0].key, "a");
    EXPECT_EQ(t[0].v, (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(t[1].key, "b");
    EXPECT_EQ(t[1].v, (std::vector<double>{7}));
    EXPECT_EQ(t[2].key, "c");
    EXPECT_EQ(t[3].key, std::string(63, 'k'));
    EXPECT_TRUE(parse(nullptr).empty());
    EXPECT_TRUE(parse("").empty());
}

// ---- frame record -------------------------------------------------------------------------

TEST(BqEngine, LowResolutionGridAndTint)
{
    HazeSettings s;
    bq_default_params(&s);
    s.quality = 0;
    struct Case {
        int w, sc, lw;
    };
    for (Case c : {Case{400, 1, 400}, Case{401, 2, 201}, Case{1920, 5, 384}}) {
        HazeEngine e;
        ASSERT_EQ(bq_eng_init(&e, &s, c.w, 100, 0, 24), 0);
        EXPECT_EQ(e.sc, c.sc) << c.w;
        EXPECT_EQ(e.lw, c.lw) << c.w;
        EXPECT_EQ(e.samples, 24);
        bq_eng_free(&e);
    }
    s.fogColor[0] = s.fogColor[1] = s.fogColor[2] = 0;
    s.curve = 99;  // out of range: taken as curve 1
    HazeEngine e;
    ASSERT_EQ(bq_eng_init(&e, &s, 64, 32, 48, 0.5), 0);
    EXPECT_EQ(e.tint[0], 1.0f);
    EXPECT_EQ(e.tint[2], 1.0f);
    EXPECT_EQ(e.s.curve, 1);
    EXPECT_FLOAT_EQ(e.t, 2.0f);  // frame rate 0.5 is replaced by 24
    bq_eng_free(&e);
}

// ---- frames -----------------------------------------------------------------------------------

// An RGBA test frame: dark scene with a few bright lights and a grey ramp.
struct Frame {
    int w, h;
    std::vector<float> px;
    Frame(int w_, int h_) : w(w_), h(h_), px((size_t)w_ * h_ * 4)
    {
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                float *p = &px[((size_t)y * w + x) * 4];
                float g = 0.15f + 0.25f * (float)x / (float)w;
                p[0] = g;
                p[1] = g * 0.9f;
                p[2] = g * 0.8f;
                p[3] = 1;
                for (int k = 0; k < 3; k++) {
                    float cx = w * (0.25f + 0.25f * k), cy = h * (0.7f - 0.2f * k);
                    float d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                    if (d2 < 9.0f) {
                        p[0] = 1.0f;
                        p[1] = 0.95f;
                        p[2] = 0.9f;
                    }
                }
            }
    }
};

std::vector<float> process(const Frame &f, const HazeSettings &s, const HazeDepthView *d,
                           double time = 3)
{
    std::vector<float> out((size_t)f.w * f.h * 4, -7.0f);
    EXPECT_EQ(bq_process(f.px.data(), f.w, f.h, 4 * (int64_t)f.w, 4, out.data(), time, 24,
                         4 * (int64_t)f.w, 4, &s, d),
              0);
    return out;
}

// A depth image of one component per pixel: white (near) at the left edge,
// black (far) at the right.
struct DepthRamp {
    int w, h;
    std::vector<float> px;
    HazeDepthView view;
    DepthRamp(int w_, int h_, int comps = 1) : w(w_), h(h_), px((size_t)w_ * h_ * comps)
    {
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                for (int k = 0; k < comps; k++)
                    px[((size_t)y * w + x) * comps + k] = 1.0f - ((float)x + 0.5f) / (float)w;
        view.data = px.data();
        view.stride = (int64_t)w * comps;
        view.comps = comps;
        view.channel = 0;
        view.width = w;
        view.height = h;
    }
};

float at(const std::vector<float> &img, int w, int x, int y, int k = 0)
{
    return img[((size_t)y * w + x) * 4 + k];
}

TEST(BqEngine, DepthFromTheMapAndFromTheEstimate)
{
    Frame f(160, 90);
    HazeSettings s;
    bq_default_params(&s);
    s.view = 3;  // Depth (used): white = near
    DepthRamp d(80, 45);  // half the frame size, sampled bilinearly
    std::vector<float> o = process(f, s, &d.view);
    for (int x : {0, 40, 80, 159}) {
        float want = fminf(fmaxf(1.0f - ((x + 0.5f) / 160 * 80 - 0.5f + 0.5f) / 80, 0), 1);
        EXPECT_NEAR(at(o, 160, x, 45), want, 0.01f) << x;
    }
    EXPECT_EQ(at(o, 160, 10, 45, 3), 1.0f);
    s.depthInvert = 1;
    std::vector<float> inv = process(f, s, &d.view);
    EXPECT_NEAR(at(inv, 160, 20, 30) + at(o, 160, 20, 30), 1.0f, 1e-5f);
    // Depth Source "Estimate (no map)" ignores the map.
    s.depthInvert = 0;
    s.depthSource = 2;
    std::vector<float> est = process(f, s, &d.view);
    std::vector<float> none = process(f, s, nullptr);
    EXPECT_EQ(est, none);
    // The estimate: the ground at the bottom is near, the sky at the top far.
    EXPECT_GT(at(none, 160, 80, 2), 0.6f);
    EXPECT_LT(at(none, 160, 80, 87), 0.1f);
    // An RGBA depth image read by channel: Alpha reads the fourth component.
    DepthRamp d4(80, 45, 4);
    for (size_t i = 0; i < d4.px.size(); i += 4)
        d4.px[i + 3] = 0.25f;
    d4.view.channel = 4;
    s.depthSource = 0;
    std::vector<float> a = process(f, s, &d4.view);
    EXPECT_NEAR(at(a, 160, 100, 50), 0.25f, 1e-5f);
}

TEST(BqEngine, FogGrowsWithDistance)
{
    Frame f(160, 90);
    HazeSettings s;
    bq_default_params(&s);
    s.view = 1;  // Fog Mask
    s.heightFalloff = 0;
    s.fogTexture = 0;
    DepthRamp d(160, 90);
    std::vector<float> o = process(f, s, &d.view);
    float last = -1;
    for (int x = 0; x < 160; x += 8) {
        float F = at(o, 160, x, 45);
        EXPECT_GE(F, last) << x;
        last = F;
    }
    EXPECT_EQ(at(o, 160, 2, 45), 0.0f);  // nearer than Fog Start: no fog
    EXPECT_GT(last, 0.5f);
    // Denser fog, more fog; Density 0, none.
    s.fogDensity = 2;
    EXPECT_GT(at(process(f, s, &d.view), 160, 120, 45), at(o, 160, 120, 45));
    s.fogDensity = 0;
    std::vector<float> zero = process(f, s, &d.view);
    EXPECT_EQ(at(zero, 160, 150, 45), 0.0f);
}

TEST(BqEngine, AmountZeroGivesTheSourceThroughTheCurve)
{
    Frame f(96, 54);
    HazeSettings s;
    bq_default_params(&s);
    s.amount = 0;
    std::vector<float> o = process(f, s, nullptr);
    for (size_t i = 0; i < o.size(); i += 4)
        for (int k = 0; k < 3; k++)
            ASSERT_NEAR(o[i + k], f.px[i + k], 2e-6f) << i;
}

TEST(BqEngine, RaysAndDustAreSeededAndDeterministic)
{
    Frame f(200, 112);
    HazeSettings s;
    bq_default_params(&s);
    s.view = 2;  // Ray Mask: rays and dust
    s.dust = 2;
    s.dustDensity = 2;
    std::vector<float> a = process(f, s, nullptr, 5), b = process(f, s, nullptr, 5);
    EXPECT_EQ(a, b);
    double sum = 0;
    for (size_t i = 0; i < a.size(); i += 4)
        sum += a[i];
    EXPECT_GT(sum, 1.0);  // the lights cast rays
    s.dustSeed = 2;
    std::vector<float> c = process(f, s, nullptr, 5);
    EXPECT_NE(a, c);
    // The particle list itself: same seed, same particles; a new seed, new ones.
    HazeEngine e;
    ASSERT_EQ(bq_eng_init(&e, &s, 200, 112, 5, 24), 0);
    DustParticle *l1 = nullptr, *l2 = nullptr;
    int n1 = 0, n2 = 0;
    ASSERT_EQ(bq_eng_particles(&e, &l1, &n1), 0);
    ASSERT_EQ(bq_eng_particles(&e, &l2, &n2), 0);
    EXPECT_EQ(n1, 5000);
    ASSERT_EQ(n1, n2);
    EXPECT_EQ(memcmp(l1, l2, sizeof(DustParticle) * n1), 0);
    e.s.dustSeed = 3;
    free(l2);
    ASSERT_EQ(bq_eng_particles(&e, &l2, &n2), 0);
    EXPECT_NE(memcmp(l1, l2, sizeof(DustParticle) * n1), 0);
    free(l1);
    free(l2);
    // Counts: at least one, at most 25,000.
    for (double dens : {0.0001, 8.0, 100.0}) {
        e.s.dustDensity = dens;
        DustParticle *l = nullptr;
        int n = 0;
        ASSERT_EQ(bq_eng_particles(&e, &l, &n), 0);
        EXPECT_EQ(n, dens < 1 ? 1 : (dens < 10 ? 20000 : 25000));
        free(l);
    }
    bq_eng_free(&e);
}

TEST(BqEngine, SameBitsForAnyWorkerCount)
{
    Frame f(200, 112);
    DepthRamp d(100, 56);
    HazeSettings s;
    bq_default_params(&s);
    s.dust = 2;
    s.dustDensity = 2;
    s.bloom = 0.6;
    for (const HazeDepthView *dv : {(const HazeDepthView *)nullptr, (const HazeDepthView *)&d.view}) {
        nr_pool_set_workers(1);
        std::vector<float> one = process(f, s, dv, 5);
        for (int w : {2, 3, 8, 15}) {
            nr_pool_set_workers(w);
            EXPECT_EQ(memcmp(one.data(), process(f, s, dv, 5).data(), one.size() * 4), 0)
                << w << " workers" << (dv ? ", depth map" : "");
        }
    }
    nr_pool_set_workers(0);
}

TEST(BqEngine, NoNaNForAnyPresetOrView)
{
    Frame f(120, 68);
    // Not-a-number and very bright pixels in the source.
    for (size_t i = 0; i < f.px.size(); i += 97)
        if (i % 4 != 3)
            f.px[i] = NAN;
    for (size_t i = 1; i < f.px.size(); i += 211)
        f.px[i] = 1.5f;  // far above white in every curve
    DepthRamp d(60, 34);
    d.px[5] = NAN;
    for (int p = 0; p < 10; p++)
        for (int view = 0; view < 6; view++) {
            HazeSettings s;
            bq_default_params(&s);
            struct Ctx {
                HazeSettings *s;
            } ctx = {&s};
            bq_parse_text(
                bq_preset_text(p),
                [](void *u, const char *key, const double *v, int) {
                    HazeSettings *s = static_cast<Ctx *>(u)->s;
                    if (!strcmp(key, "fogDensity")) s->fogDensity = v[0];
                    if (!strcmp(key, "rays")) s->rays = v[0];
                    if (!strcmp(key, "dust")) s->dust = v[0];
                    if (!strcmp(key, "bloom")) s->bloom = v[0];
                    if (!strcmp(key, "rayCount")) s->rayCount = (int)v[0];
                },
                &ctx);
            s.view = view;
            s.raySource = p % 2;
            s.rayEmitter = p % 3 == 0 ? 1.0 : 0.0;
            s.curve = p + 3;
            std::vector<float> o = process(f, s, p % 2 ? &d.view : nullptr);
            bool column = view == 5;  // the Split view copies the source half as it is
            for (size_t i = 0; i < o.size(); i++) {
                if (column)
                    continue;
                ASSERT_FALSE(std::isnan(o[i])) << "preset " << p << " view " << view << " at " << i;
            }
        }
}

// Bright scene-linear lights (4 to 20, as the test host's procedural picture
// holds), huge finite values and infinities through every camera curve, a few
// presets and every view, on the CPU road and on the kernel sequence: the
// decode stays finite and so does every later stage.
TEST(BqEngine, FiniteForBrightAndHugeSources)
{
    Frame f(64, 36);
    const float lights[] = {4.0f, 20.0f, 1e30f, 3.4e38f, INFINITY, -3.4e38f};
    for (size_t i = 0, k = 0; i < f.px.size(); i += 4 * 7, k++)
        f.px[i] = f.px[i + 1] = f.px[i + 2] = lights[k % 6];
    DepthRamp d(32, 18);
    NREmuContext ctx = {kBqEmuTab, kBqCount, 0};
    NRBackend ops;
    nr_emu_backend(&ctx, &ops);
    for (int curve = 0; curve < 16; curve++)
        for (int p : {0, 5})
            for (int view : {0, 1, 2, 5}) {
                HazeSettings s;
                bq_default_params(&s);
                bq_parse_text(
                    bq_preset_text(p),
                    [](void *u, const char *key, const double *v, int) {
                        HazeSettings *s = static_cast<HazeSettings *>(u);
                        if (!strcmp(key, "fogDensity")) s->fogDensity = v[0];
                        if (!strcmp(key, "rays")) s->rays = v[0];
                        if (!strcmp(key, "dust")) s->dust = v[0];
                        if (!strcmp(key, "bloom")) s->bloom = v[0];
                    },
                    &s);
                s.view = view;
                s.curve = curve;
                s.raySource = p % 2;
                const HazeDepthView *dv = p % 2 ? &d.view : nullptr;
                std::vector<float> o = process(f, s, dv);
                std::vector<float> g((size_t)f.w * f.h * 4, -7.0f);
                HazeImage si = {const_cast<float *>(f.px.data()), 0, 4 * f.w, 4, f.w, f.h};
                HazeImage oi = {g.data(), 0, 4 * f.w, 4, f.w, f.h};
                HazeImage di = {d.px.data(), 0, d.w, 1, d.w, d.h};
                ASSERT_EQ(bq_gpu_render(&ops, &s, &si, dv ? &di : nullptr, 0, &oi, 3, 24), 0);
                // The Split view shows the source itself on its left half.
                for (size_t i = 0; i < o.size(); i++) {
                    if (view == 5 && !std::isfinite(f.px[i]))
                        continue;
                    ASSERT_TRUE(std::isfinite(o[i]) && std::isfinite(g[i]))
                        << "curve " << curve << " preset " << p << " view " << view << " at "
                        << i << ": cpu " << o[i] << " gpu " << g[i];
                }
            }
}

TEST(BqEngine, SplitViewLine)
{
    Frame f(100, 20);
    HazeSettings s;
    bq_default_params(&s);
    s.view = 5;
    s.splitPos = 0;
    std::vector<float> o = process(f, s, nullptr);
    EXPECT_EQ(at(o, 100, 0, 10), 1.0f);  // the one-pixel line at the left edge
    EXPECT_NE(at(o, 100, 1, 10), 1.0f);
    s.splitPos = 1;
    o = process(f, s, nullptr);
    EXPECT_EQ(at(o, 100, 99, 10), 1.0f);
    EXPECT_EQ(at(o, 100, 50, 10), f.px[(10 * 100 + 50) * 4]);  // the source as it is
}

// ---- GPU kernel sequence through the C build -------------------------------------------------

// The frame through the kernel sequence (RGBA in and out, time 3), with the
// Depth image when one is given.
bool kernels(NRBackend *ops, const Frame &f, const HazeSettings &s, const DepthRamp *d,
             std::vector<float> *out)
{
    out->assign((size_t)f.w * f.h * 4, -7.0f);
    HazeImage si = {const_cast<float *>(f.px.data()), 0, 4 * f.w, 4, f.w, f.h};
    HazeImage oi = {out->data(), 0, 4 * f.w, 4, f.w, f.h};
    const int dc = d ? d->view.comps : 1;
    HazeImage di = {d ? const_cast<float *>(d->px.data()) : nullptr, 0, d ? dc * d->w : 0, dc,
                    d ? d->w : 0, d ? d->h : 0};
    return bq_gpu_render(ops, &s, &si, d ? &di : nullptr, 0, &oi, 3, 24) == 0;
}

TEST(BqGpu, KernelSequenceAgreesWithTheCpuRoad)
{
    NREmuContext ctx = {kBqEmuTab, kBqCount, 0};
    NRBackend ops;
    nr_emu_backend(&ctx, &ops);
    ASSERT_EQ(kBqCount, 7);
    EXPECT_STREQ(kBqNames[6], "k_compose");
    Frame f(230, 130);
    DepthRamp d(115, 65, 3);
    struct Case {
        const char *name;
        int preset, view, raySource, depth;
    };
    const Case cases[] = {
        {"defaults, estimate", 0, 0, 0, 0},   {"Forest Rays, depth map", 5, 0, 0, 1},
        {"Golden Dust, manual", 6, 0, 1, 0},  {"Smoke, ray mask", 4, 2, 0, 1},
        {"Sea Fog, fog mask", 7, 1, 0, 0},    {"Concert, atmosphere", 8, 4, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HazeSettings s;
        bq_default_params(&s);
        s.view = c.view;
        s.raySource = c.raySource;
        s.rayEmitter = c.raySource ? 1 : 0;
        if (c.preset == 7) {
            s.rays = 0;
            s.dust = 0;
        }
        if (c.preset == 6) {
            s.dust = 1.4;
            s.dustDensity = 1.6;
            s.dustSoft = 0.9;
        }
        std::vector<float> cpu = process(f, s, c.depth ? &d.view : nullptr);
        std::vector<float> gpu;
        ASSERT_TRUE(kernels(&ops, f, s, c.depth ? &d : nullptr, &gpu));
        double m = 0;
        for (size_t i = 0; i < cpu.size(); i++)
            m = fmax(m, fabs((double)cpu[i] - gpu[i]));
        EXPECT_LT(m, 1e-5);
    }
    HazeSettings s;
    bq_default_params(&s);
    HazeImage si = {const_cast<float *>(f.px.data()), 0, 4 * f.w, 2, f.w, f.h};
    HazeImage oi = si;
    EXPECT_EQ(bq_gpu_render(&ops, &s, &si, nullptr, 0, &oi, 0, 24), -1);  // two components
}

// The CPU road reads the low-resolution planes through packs of its own and
// marches the rays with its own loop; the kernels read the planes directly.
// Both compute the same operations in the same order, so on one machine they
// give the same bits: frame sizes whose grids are one pixel wide or high,
// odd scales, light sources inside, at the edge and outside the grid, and the
// ray settings that shape the march.
TEST(BqGpu, CpuRoadGivesTheKernelsBits)
{
    NREmuContext ctx = {kBqEmuTab, kBqCount, 0};
    NRBackend ops;
    nr_emu_backend(&ctx, &ops);
    struct Case {
        int w, h, quality, raySource;
        double cx, cy, length, decay;
        int count, view;
        bool depth;
    };
    const Case cases[] = {
        {230, 130, 1, 0, 0.5, 0.8, 0.6, 0.5, 3, 0, false},    // defaults
        {401, 90, 0, 0, 0.5, 0.8, 1.0, 0.0, 8, 2, true},      // s = 2, all sources
        {97, 61, 2, 1, 1.5, -0.5, 1.0, 2.0, 1, 0, false},     // centre outside
        {97, 61, 0, 1, 0.0, 1.0, 0.0, 0.5, 1, 2, true},       // corner, Length 0
        {64, 1, 0, 1, 0.9, 0.5, 0.8, 0.3, 1, 4, false},       // one row
        {1, 40, 0, 1, 0.5, 0.2, 0.8, 0.3, 1, 0, false},       // one column
        {1203, 37, 1, 1, -0.8, 1.9, 0.7, 1.1, 1, 2, false},   // grid 602 x 19
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        Frame f(c.w, c.h);
        DepthRamp d((c.w + 1) / 2, (c.h + 1) / 2, 3);
        HazeSettings s;
        bq_default_params(&s);
        s.quality = c.quality;
        s.raySource = c.raySource;
        s.rayEmitter = c.raySource ? 1.5 : 0;
        s.rayCenter[0] = c.cx;
        s.rayCenter[1] = c.cy;
        s.rayLength = c.length;
        s.rayDecay = c.decay;
        s.rayCount = c.count;
        s.view = c.view;
        s.bloom = 0.8;
        std::vector<float> cpu = process(f, s, c.depth ? &d.view : nullptr);
        std::vector<float> gpu;
        ASSERT_TRUE(kernels(&ops, f, s, c.depth ? &d : nullptr, &gpu));
        size_t first = 0;
        while (first < cpu.size() && memcmp(&cpu[first], &gpu[first], sizeof(float)) == 0)
            first++;
        EXPECT_EQ(first, cpu.size()) << "first difference at float " << first << ": cpu "
                                     << cpu[first] << " kernels " << gpu[first];
    }
}

}  // namespace
