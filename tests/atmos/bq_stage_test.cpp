// NARV Atmos engine, stage by stage against a small model of each formula
// written out here: the frame record's per-frame values, the low-resolution
// stage (scene key, distance estimate, fog texture, light pickup, bloom
// levels, ray mask, light sources and their masks), the particle list and
// its boxes, and whole frames (rays, dust splat and composite) on the CPU
// road and on the kernel sequence, both against the same model.
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bq_core.h"
#include "bq_gpu.h"
#include "kBQKernelsMSL.h"
#include "nr.h"
#include "oq_curves.h"

namespace {

// ---- the model's helpers ----------------------------------------------------------

float clampf(float v, float a, float b)
{
    // Both ends are included. A NaN fails both comparisons and comes back as NaN, so callers that
    // may meet one must deal with it before.
    return v < a ? a : (v > b ? b : v);
}

// The smooth step from 0 to 1, flat at both ends: 0.25 gives 2.5 * 0.0625 = 0.156 and 0.5 gives
// 0.5. Callers pass (x - low) / (high - low), which may lie outside 0..1.
float sm(float t)
{
    t = clampf(t, 0.0f, 1.0f);
    return (3.0f - 2.0f * t) * t * t;
}

// Luminance with the Rec. 709 weights. They add up to 1, so a grey of value g has luminance g.
// Reads three floats, whatever the pixel's stride is.
float lum(const float *p)
{
    return 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
}

// A bit mixer: every step can be undone, so different inputs give different outputs, and 0 stays
// 0. It relies on unsigned wrap-around, and a changed shift or constant would move all the values
// built on it.
uint32_t hmix(uint32_t a)
{
    a ^= a >> 16;
    a *= 0x7feb352du;
    a ^= a >> 15;
    a *= 0x846ca68bu;
    a ^= a >> 16;
    return a;
}

// Keeps the top 24 bits, which a float holds exactly, and divides by 2^24, so the result lies in
// 0..1 with 1 itself left out.
float h01(uint32_t a)
{
    return (float)(hmix(a) >> 8) / 16777216.0f;
}

// A plane of the model: w x h x ch floats, row 0 at the bottom.
struct Pl {
    int w = 0, h = 0, ch = 0;
    std::vector<float> d;
    Pl() {}
    Pl(int w_, int h_, int ch_) : w(w_), h(h_), ch(ch_), d((size_t)w_ * h_ * ch_, 0.0f) {}
    // Channels are interleaved and rows follow each other without gaps. In a plane 4 wide with 3
    // channels, (1, 2) channel 1 is at (2 * 4 + 1) * 3 + 1 = 28. There is no range check.
    float &at(int x, int y, int k = 0) { return d[((size_t)y * w + x) * ch + k]; }
    float at(int x, int y, int k = 0) const { return d[((size_t)y * w + x) * ch + k]; }
};

// Takes a copy, so later changes to the engine's plane do not reach the model. The plane must have
// data, which is why callers test the optional planes for null first.
Pl from_engine(const HazePlane &p)
{
    Pl o(p.width, p.height, p.channels);
    memcpy(o.d.data(), p.data, o.d.size() * sizeof(float));
    return o;
}

// Bilinear read at normalised (u, v), the edge clamped.
float bs(const Pl &p, int k, float u, float v)
{
    // Pixel centres sit at (i + 0.5) / w. For a plane 4 wide, u = 0.5 gives 1.5, halfway between
    // columns 1 and 2. The clamp holds everything outside the outer centres at the edge value.
    float fx = clampf(u * p.w - 0.5f, 0.0f, (float)(p.w - 1));
    float fy = clampf(v * p.h - 0.5f, 0.0f, (float)(p.h - 1));
    // After the clamp the coordinates are not negative, so the cast rounds down as needed. The
    // neighbour below is kept inside the plane, which matters when the coordinate is exactly the
    // last column or row.
    int x0 = (int)fx, y0 = (int)fy;
    int x1 = x0 + 1 < p.w ? x0 + 1 : x0;
    int y1 = y0 + 1 < p.h ? y0 + 1 : y0;
    float tx = fx - x0, ty = fy - y0;
    float a = p.at(x0, y0, k) + (p.at(x1, y0, k) - p.at(x0, y0, k)) * tx;
    float b = p.at(x0, y1, k) + (p.at(x1, y1, k) - p.at(x0, y1, k)) * tx;
    return a + (b - a) * ty;
}

// The blur: three rounds of a horizontal and a vertical box of 2r + 1
// samples, the window clamped at the edges.
void blur(Pl &p, float sigma)
{
    if (sigma < 0.4f)
        return;
    // A box of n samples has variance (n * n - 1) / 12, so three of them match sigma when n is
    // sqrt(4 * sigma * sigma + 1), and half of that is the radius before rounding. Sigma 1 gives
    // 1.6, cut to 1; sigma 2.6 gives 3.1, cut to 3.
    int r = (int)(sqrt(4.0 * sigma * sigma + 1) * 0.5 + 0.5);
    r = std::max(r, 1);
    // The radius stays below the smaller side. A plane with one row or one column ends with radius
    // 0 and is returned unchanged.
    r = std::min(r, std::min(p.w, p.h) - 1);
    if (r < 1)
        return;
    // Each output is the mean of the 2r + 1 samples around it: a difference
    // of prefix sums over the line extended by r copies of its end samples.
    Pl t = p;
    std::vector<double> pre;
    for (int it = 0; it < 3; it++) {
        // Pass 0 runs along the rows from p to t, pass 1 along the columns from t back to p, so
        // each of the three rounds leaves its result in p.
        for (int pass = 0; pass < 2; pass++) {
            Pl &src = pass == 0 ? p : t;
            Pl &dst = pass == 0 ? t : p;
            const int n = pass == 0 ? p.w : p.h, lines = pass == 0 ? p.h : p.w;
            // One leading zero plus a sum for each of the n samples and the 2r samples added at
            // the ends. The sums are doubles, because small differences of large totals are taken
            // from them.
            pre.assign(n + 2 * r + 1, 0.0);
            for (int l = 0; l < lines; l++)
                for (int k = 0; k < p.ch; k++) {
                    // Reads the line as if its end samples went on for ever, and hides whether the
                    // pass runs along x or y.
                    auto at = [&](int i) -> float & {
                        i = std::min(std::max(i, 0), n - 1);
                        return pass == 0 ? src.at(i, l, k) : src.at(l, i, k);
                    };
                    // After this loop pre[i + r + 1] holds the sum of the samples from -r up to i.
                    for (int i = -r; i < n + r; i++)
                        pre[i + r + 1] = pre[i + r] + at(i);
                    for (int i = 0; i < n; i++) {
                        float &o = pass == 0 ? dst.at(i, l, k) : dst.at(l, i, k);
                        // The difference covers samples i - r to i + r. With r = 1 and i = 0 it is
                        // pre[3] - pre[0], samples -1, 0 and 1, where sample -1 is sample 0 again.
                        o = (float)((pre[i + 2 * r + 1] - pre[i]) / (2 * r + 1));
                    }
                }
        }
    }
}

// Largest difference between a model plane and an engine plane.
double plane_diff(const Pl &m, const HazePlane &e)
{
    EXPECT_TRUE(e.data != nullptr);
    EXPECT_EQ(e.width, m.w);
    EXPECT_EQ(e.height, m.h);
    EXPECT_EQ(e.channels, m.ch);
    // The expectations above only report. This return keeps the loop from reading past a plane of
    // another size, and its huge value fails whatever bound the caller sets.
    if (!e.data || e.width != m.w || e.height != m.h || e.channels != m.ch)
        return 1e9;
    double d = 0;
    // Dividing by 1 + |model| makes the bound absolute for small values and relative for large
    // ones: an error of 0.01 counts as 0.001 where the model holds 9.
    for (size_t i = 0; i < m.d.size(); i++)
        d = std::max(d, fabs((double)m.d[i] - e.data[i]) / (1.0 + fabs((double)m.d[i])));
    return d;
}

// ---- pictures -------------------------------------------------------------------------

// An RGBA picture: a dim gradient with some texture and three lights of
// different strength (so that the brightest is unambiguous).
struct Frame {
    int w, h;
    std::vector<float> px;
    Frame(int w_, int h_) : w(w_), h(h_), px((size_t)w_ * h_ * 4)
    {
        // Positions are fractions of the frame and strengths are linear light. The first light is
        // clearly the strongest, so the search for sources has a definite first result.
        const float lx[3] = {0.22f, 0.62f, 0.85f}, ly[3] = {0.72f, 0.35f, 0.8f};
        const float li[3] = {9.0f, 5.0f, 2.5f};
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                float *p = &px[((size_t)y * w + x) * 4];
                float u = (x + 0.5f) / w, v = (y + 0.5f) / h;
                // Brightest at the lower right, with a ripple that gives the distance estimate
                // some local contrast to work on.
                float g = 0.06f + 0.3f * u * (1 - v) + 0.04f * sinf(x * 0.7f) * cosf(y * 0.45f);
                p[0] = g;
                p[1] = g * 0.9f;
                p[2] = g * 0.75f + 0.02f;
                // Alpha changes across the frame, so a road that wrote a constant instead of
                // copying the Source's alpha would be caught.
                p[3] = 0.5f + 0.5f * u;
                for (int k = 0; k < 3; k++) {
                    // The offset is measured in pixels, so a light has the same size (sigma 3
                    // pixels, since 2 * 9 = 18) in a frame of any size.
                    float dx = (u - lx[k]) * w, dy = (v - ly[k]) * h;
                    float e = li[k] * expf(-(dx * dx + dy * dy) / 18.0f);
                    p[0] += e;
                    p[1] += e * 0.95f;
                    p[2] += e * 0.85f;
                }
            }
    }
};

HazeSettings base_settings()
{
    HazeSettings s;
    bq_default_params(&s);
    s.curve = 0;    // linear: the source is the scene-linear light
    s.quality = 0;  // Draft: a grid of the frame's size up to 400 wide
    return s;
}

// An engine set up for a frame of the picture, its low-resolution picture
// the block means of the source, as the CPU road makes it.
struct Eng {
    HazeEngine e;
    Eng(const HazeSettings &s, const Frame &f, double time = 3, double fps = 24)
    {
        // This must come first: it sets the grid size, the block scale and the planes that the
        // loops below fill.
        EXPECT_EQ(bq_eng_init(&e, &s, f.w, f.h, time, fps), 0);
        for (int y = 0; y < e.lh; y++)
            for (int x = 0; x < e.lw; x++) {
                double sum[3] = {0, 0, 0};
                int n = 0;
                // Blocks are cut at the right and upper edge, so the mean divides by n, the pixels
                // actually read, and not by sc * sc. Each pixel is decoded before it is added,
                // which makes this a mean of linear light.
                for (int j = y * e.sc; j < y * e.sc + e.sc && j < f.h; j++)
                    for (int i = x * e.sc; i < x * e.sc + e.sc && i < f.w; i++, n++)
                        for (int k = 0; k < 3; k++)
                            sum[k] += oqk_dec(f.px[((size_t)j * f.w + i) * 4 + k], e.s.curve);
                for (int k = 0; k < 3; k++)
                    e.lo.data[((size_t)y * e.lw + x) * 3 + k] = (float)(sum[k] / n);
            }
    }
    // Releases the engine also when an ASSERT returns early from a test.
    ~Eng() { bq_eng_free(&e); }
    Pl lo() const { return from_engine(e.lo); }
};

// ---- frame record ---------------------------------------------------------------------

TEST(BqStage, PerFrameValues)
{
    struct Case {
        double horizon, fogR, fogG, fogB, time, fps;
        float hz, t;
    };
    // The horizon maps from -1..1 to 0..1 and is clamped: 0.1 gives 0.55 and -3 gives 0. Time is
    // divided by the frame rate, but rates of 0 and 1 are replaced by 24: time 12 at rate 0 gives
    // 0.5 and time 24 at rate 1 gives 1.
    const Case cases[] = {
        {0.1, 0.8, 0.84, 0.9, 48, 24, 0.55f, 2.0f},   {-1, 0.5, 0.5, 0.5, 30, 30, 0.0f, 1.0f},
        {1, 1, 0, 0, 12, 0, 1.0f, 0.5f},              {-3, 0, 0, 0, 24, 1, 0.0f, 1.0f},
        {0.5, 2, 1, -1, 50, 25, 0.75f, 2.0f},
    };
    for (const Case &c : cases) {
        HazeSettings s = base_settings();
        s.horizon = c.horizon;
        s.fogColor[0] = c.fogR;
        s.fogColor[1] = c.fogG;
        s.fogColor[2] = c.fogB;
        // The ray colour is the fog colour with its channels rotated, so an engine that mixed up
        // the two colours or their channels would not pass.
        s.rayColor[0] = c.fogB;
        s.rayColor[1] = c.fogR;
        s.rayColor[2] = c.fogG;
        HazeEngine e;
        ASSERT_EQ(bq_eng_init(&e, &s, 64, 32, c.time, c.fps), 0);
        EXPECT_FLOAT_EQ(e.hz, c.hz) << c.horizon;
        EXPECT_FLOAT_EQ(e.t, c.t) << c.time;
        EXPECT_FLOAT_EQ(e.aspect, 2.0f);
        float lin[3], ray[3];
        const double fc[3] = {c.fogR, c.fogG, c.fogB}, rc[3] = {c.fogB, c.fogR, c.fogG};
        for (int k = 0; k < 3; k++) {
            // Negative components are cut to 0 first, because pow of a negative base with a
            // fractional exponent is NaN.
            lin[k] = (float)pow(std::max(fc[k], 0.0), 2.2);
            ray[k] = (float)pow(std::max(rc[k], 0.0), 2.2);
            EXPECT_NEAR(e.fogLin[k], lin[k], 1e-6f);
            EXPECT_NEAR(e.rayLin[k], ray[k], 1e-6f);
        }
        // The tint is the fog colour divided by its luminance, so it carries the hue without the
        // brightness. A colour that is almost black has no usable hue and gives a neutral 1.
        float E = lum(lin);
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(e.tint[k], E > 0.0001f ? std::min(lin[k] / E, 4.0f) : 1.0f, 1e-5f);
        bq_eng_free(&e);
    }
    // Pure red fog: its tint is capped at 4, green and blue take none.
    HazeSettings s = base_settings();
    s.fogColor[0] = 1;
    s.fogColor[1] = s.fogColor[2] = 0;
    HazeEngine e;
    ASSERT_EQ(bq_eng_init(&e, &s, 8, 8, 0, 24), 0);
    // Red has luminance 0.2126, and 1 / 0.2126 = 4.7 goes over the cap.
    EXPECT_EQ(e.tint[0], 4.0f);
    EXPECT_EQ(e.tint[1], 0.0f);
    bq_eng_free(&e);

    // The stage flags and the ray samples by Quality.
    struct Flags {
        double amount, density, dust, dustDensity, bloom, rays;
        int haze, hasDust, bloomOn, raysOn;
    };
    // Amount 0 switches everything off, and dust needs both its amount and its density. In the
    // fifth row bloom and rays are both 0, yet their flags are on: dust takes its light from those
    // two planes, so they must still be computed.
    const Flags flags[] = {
        {1, 0.6, 0.5, 1, 0.5, 0.6, 1, 1, 1, 1}, {0, 0.6, 0.5, 1, 0.5, 0.6, 0, 0, 0, 0},
        {1, 0, 0, 1, 0, 0, 0, 0, 0, 0},         {1, 1, 0.5, 0, 0, 0, 1, 0, 0, 0},
        {1, 1, 0.5, 1, 0, 0, 1, 1, 1, 1},       {1, 1, 0, 1, 0.2, 0, 1, 0, 1, 0},
        {1, 1, 0, 1, 0, 0.3, 1, 0, 0, 1},
    };
    for (const Flags &f : flags) {
        s = base_settings();
        s.amount = f.amount;
        s.fogDensity = f.density;
        s.dust = f.dust;
        s.dustDensity = f.dustDensity;
        s.bloom = f.bloom;
        s.rays = f.rays;
        ASSERT_EQ(bq_eng_init(&e, &s, 8, 8, 0, 24), 0);
        EXPECT_EQ(e.hasHaze, f.haze);
        EXPECT_EQ(e.hasDust, f.hasDust);
        EXPECT_EQ(e.needBloom, f.bloomOn);
        EXPECT_EQ(e.needRays, f.raysOn);
        bq_eng_free(&e);
    }
    // Runs one step past each end of the Quality range, where the engine must use the nearest
    // valid setting.
    for (int q = -1; q <= 3; q++) {
        s = base_settings();
        s.quality = q;
        ASSERT_EQ(bq_eng_init(&e, &s, 2000, 100, 0, 24), 0);
        const int k = q < 0 ? 0 : (q > 2 ? 2 : q);
        const int samples[3] = {24, 48, 96}, scale[3] = {5, 4, 3};  // ceil(2000 / 400, 640, 960)
        EXPECT_EQ(e.samples, samples[k]) << q;
        EXPECT_EQ(e.sc, scale[k]) << q;
        bq_eng_free(&e);
    }
}

// The blur alone: a spike spreads to three rounds of two boxes; the radius
// follows sigma and is cut to the plane's smaller side minus one.
TEST(BqStage, GaussianOfASpike)
{
    std::vector<float> scratch(64 * 64 * 3);
    // Sigma 0.3 lies below the limit of 0.4 and must leave the plane alone. Sigma 40 asks for
    // radius 40, which the 23 rows cut to 22.
    for (float sigma : {0.3f, 0.5f, 1.0f, 2.6f, 5.0f, 40.0f}) {
        Pl m(31, 23, 1);
        // One spike sits in the middle and a weaker one near the upper left corner, where the
        // repeated edge samples come into play.
        m.at(15, 11) = 1;
        m.at(2, 20) = 0.5f;
        HazePlane p = {nullptr, 31, 23, 1};
        // Copied before the model blurs its own plane in place, so both start from the same
        // spikes.
        std::vector<float> data = m.d;
        p.data = data.data();
        gauss(&p, scratch.data(), sigma);
        blur(m, sigma);
        EXPECT_LT(plane_diff(m, p), 2e-6) << sigma;
    }
    // A plane of one row is left as it is.
    std::vector<float> row = {0, 1, 0, 0, 2, 0};
    HazePlane p = {row.data(), 6, 1, 1};
    gauss(&p, scratch.data(), 3.0f);
    EXPECT_EQ(row, (std::vector<float>{0, 1, 0, 0, 2, 0}));
    // Radius 1 (sigma 0.5): the centre keeps (7 / 27)^2 of a spike.
    std::vector<float> d(9 * 9, 0.0f);
    d[4 * 9 + 4] = 1;
    HazePlane q = {d.data(), 9, 9, 1};
    gauss(&q, scratch.data(), 0.5f);
    // Three boxes of width 3 combine to the weights 1, 3, 6, 7, 6, 3, 1 over 27. The centre
    // therefore keeps 7/27 along each axis, and the neighbour in x takes 6/27 times 7/27.
    EXPECT_NEAR(d[4 * 9 + 4], (7.0 / 27) * (7.0 / 27), 1e-6);
    EXPECT_NEAR(d[4 * 9 + 5], (7.0 / 27) * (6.0 / 27), 1e-6);
}

// ---- low-resolution stage -------------------------------------------------------------

TEST(BqStage, SceneKeyOfUniformPictures)
{
    struct Case {
        float r, g, b;
    };
    for (Case c : {Case{0, 0, 0}, Case{0.5f, 0.5f, 0.5f}, Case{3, 3, 3}, Case{-1, -1, -1},
                   Case{1, 0, 0}}) {
        HazeSettings s = base_settings();
        Frame f(40, 20);
        for (size_t i = 0; i < f.px.size(); i += 4) {
            f.px[i] = c.r;
            f.px[i + 1] = c.g;
            f.px[i + 2] = c.b;
        }
        Eng g(s, f);
        ASSERT_EQ(bq_eng_low(&g.e, 0), 0);
        // The key is 0.8 times the mean luminance, clipped to 0..2 for each pixel, plus 0.009.
        // Grey 0.5 gives 0.409, value 3 counts as 2 and gives 1.609, and negative light counts as
        // black.
        float Y = 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b;
        EXPECT_NEAR(g.e.key, 0.8f * clampf(Y, 0, 2) + 0.009f, 1e-6f) << c.r;
    }
}

TEST(BqStage, DistanceEstimate)
{
    struct Case {
        double horizon, detail;
    };
    // The horizons reach both ends, where one part of the ramp vanishes, and a detail of 2 has to
    // act like 1.
    for (Case c : {Case{0.1, 0.35}, Case{1, 0}, Case{-1, 0}, Case{-0.4, 1}, Case{0.6, 2}}) {
        SCOPED_TRACE(std::to_string(c.horizon) + " " + std::to_string(c.detail));
        HazeSettings s = base_settings();
        s.horizon = c.horizon;
        s.estDetail = c.detail;
        Frame f(160, 90);
        Eng g(s, f);
        ASSERT_EQ(bq_eng_low(&g.e, 0), 0);
        const int lw = g.e.lw, lh = g.e.lh;
        Pl lo = g.lo(), A(lw, lh, 1);
        // Contrast is measured on log luminance, so that it means the same in bright and dark
        // areas. The 0.01 keeps the logarithm of black finite.
        for (int y = 0; y < lh; y++)
            for (int x = 0; x < lw; x++)
                A.at(x, y) = log2f(std::max(lum(&lo.at(x, y, 0)), 0.0f) + 0.01f);
        Pl B = A;
        blur(B, 0.004f * lw + 0.6f);
        double sum = 0;
        // How far each pixel departs from its surroundings. The wider blur that follows turns this
        // into a map of local contrast.
        for (size_t i = 0; i < B.d.size(); i++)
            B.d[i] = fabsf(A.d[i] - B.d[i]);
        blur(B, 0.03f * lw);
        for (float v : B.d)
            sum += v;
        // Twice the mean contrast is the scale for the map, so the result does not depend on the
        // picture's overall contrast. The small addend prevents a division by zero for a flat
        // picture.
        const float cc = 2 * ((float)(sum / B.d.size()) + 0.0001f);
        const float ed = clampf((float)c.detail, 0, 1);
        const float hz = clampf((float)(c.horizon * 0.5 + 0.5), 0, 1);
        const float top = std::min(hz + 0.25f, 1.0f);
        Pl z(lw, lh, 1);
        for (int y = 0; y < lh; y++) {
            // The base ramp rises from 0 at the bottom of the frame to 0.85 at the horizon, then
            // smoothly to 1 within the next quarter of the height. With the horizon at 0.55 the
            // ramp ends at 0.8. With the horizon at 1, top equals hz, and the test for that avoids
            // 0 / 0.
            float v = (y + 0.5f) / lh, base;
            if (v >= hz)
                base = 0.85f + 0.15f * (hz < top ? sm((v - hz) / (top - hz)) : 1.0f);
            else
                base = 0.85f * powf(v / std::max(hz, 0.001f), 0.8f);
            for (int x = 0; x < lw; x++) {
                // Areas with little contrast count as far away: average contrast gives q = 0.5 and
                // r = 0.5, and twice the average or more gives r = 0.
                float q = B.at(x, y) / cc;
                float r = q < 0 ? 1 : 1 - std::min(q, 1.0f);
                // Even at full detail half of the value stays the ramp, so contrast can shift the
                // distance but not replace it.
                z.at(x, y) = (1 - ed) * base + ed * (0.5f * r + 0.5f * base);
            }
        }
        blur(z, 0.015f * lw);
        EXPECT_LT(plane_diff(z, g.e.zlo), 2e-4);
    }
}

// The fog texture: five octaves of hashed value noise, scaled by the
// distance and drifting with the wind and the time.
TEST(BqStage, FogTexture)
{
    // The lattice hash has one more multiply and shift than hmix above, so the two are not
    // interchangeable.
    auto H = [](uint32_t v) {
        v ^= v >> 16;
        v *= 0x7feb352du;
        v ^= v >> 15;
        v *= 0x9c2d0d6fu;
        v ^= v >> 15;
        v *= 0x846ca68bu;
        v ^= v >> 16;
        return (float)(v >> 8) / 16777216.0f;
    };
    // Value noise: the eight corners of the cell around the point are hashed and blended with
    // smoothed fractions. floorf is needed because wind can make a coordinate negative: -0.3 must
    // fall in cell -1 with fraction 0.7, where a plain cast would give cell 0.
    auto N = [&](float x, float y, float z, uint32_t salt) {
        int X = (int)floorf(x), Y = (int)floorf(y), Z = (int)floorf(z);
        float fx = sm(x - X), fy = sm(y - Y), fz = sm(z - Z);
        auto L = [&](int i, int j, int k) {
            // Negative cell numbers wrap to large unsigned values, which is well defined. The salt
            // gives each octave its own set of random values.
            return H(salt ^ ((uint32_t)(X + i) * 0x8da6b343u) ^ ((uint32_t)(Y + j) * 0xd8163841u) ^
                     ((uint32_t)(Z + k) * 0xcb1ab31fu));
        };
        float c[2];
        for (int k = 0; k < 2; k++) {
            float a = L(0, 0, k) + (L(1, 0, k) - L(0, 0, k)) * fx;
            float b = L(0, 1, k) + (L(1, 1, k) - L(0, 1, k)) * fx;
            c[k] = a + (b - a) * fy;
        }
        return c[0] + (c[1] - c[0]) * fz;
    };
    struct Case {
        double scale, wind, time;
    };
    for (Case c : {Case{1, 0.3, 3}, Case{2.5, -1.5, 40}, Case{0.4, 0, 7}}) {
        HazeSettings s = base_settings();
        s.fogTexture = 0.5;
        s.fogScale = c.scale;
        s.wind = c.wind;
        Frame f(120, 60);
        Eng g(s, f, c.time);
        // Distance in column j is j / lw, the same expression the model uses for its scale further
        // down.
        for (int i = 0; i < g.e.lw * g.e.lh; i++)  // a distance ramp
            g.e.zlo.data[i] = (float)(i % g.e.lw) / g.e.lw;
        // The 1 tells the stage that the distance plane is already filled. With 0 it would put its
        // own estimate over the ramp.
        ASSERT_EQ(bq_eng_low(&g.e, 1), 0);
        ASSERT_TRUE(g.e.noise.data);
        const int lw = g.e.lw, lh = g.e.lh;
        // Time becomes seconds at the 24 frames per second that Eng uses by default, and the
        // aspect is that of the 120x60 frame.
        const float t = (float)(c.time / 24), wind = (float)c.wind, aspect = 2.0f;
        Pl n(lw, lh, 1);
        for (int i = 0; i < lh; i++)
            for (int j = 0; j < lw; j++) {
                // The pattern's scale depends on distance: with Fog Scale 1 it is 3 / 0.45 = 6.7
                // at distance 0 and falls to 3 / 0.725 = 4.1 at distance 0.5.
                float m = (float)c.scale * 3 / (0.55f * ((float)j / lw) + 0.45f);
                float x = (j + 0.5f) / lw * aspect * m + t * wind * 0.35f;
                float y = (i + 0.5f) / lh * m * 1.6f;
                // This coordinate moves with time even when there is no wind, so the fog keeps
                // changing in place.
                float z = (fabsf(wind) * 0.12f + 0.06f) * t;
                float total = 0, weight = 0, a = 0.5f;
                // Each octave has half the amplitude and about twice the frequency of the one
                // before, and the offsets keep the lattices from lining up. The amplitudes add up
                // to 0.96875, and dividing by that sum brings the result back to 0..1.
                for (int o = 0; o < 5; o++) {
                    total += a * N(x, y, z, 20903 + 1013 * o);
                    weight += a;
                    a *= 0.5f;
                    x = 2.03f * x + 17.1f;
                    y = 2.03f * y - 9.7f;
                    z = 1.7f * z + 3.3f;
                }
                n.at(j, i) = total / weight;
            }
        EXPECT_LT(plane_diff(n, g.e.noise), 2e-5) << c.scale << " " << c.wind;
    }
}

// Light pickup, bloom levels and the ray mask with a manual light and its
// emitter, and the sources' masks.
TEST(BqStage, PickupBloomMaskAndManualSource)
{
    struct Case {
        double bloomThr, bloomRadius, rayThr, occ, emitter, cx, cy, reach;
        int curve;
    };
    // The rows include a radius under its lower limit, a light outside the frame, an emitter of 0
    // and a curve other than linear, so each limit in the model below is reached.
    const Case cases[] = {
        {0.8, 1, 0.85, 0.7, 0, 0.5, 0.8, 0.5, 0},
        {0.3, 2.5, 0.4, 1, 1.5, 0.3, 0.6, 1.2, 0},
        {0.5, 0.02, 1.2, 0.2, 0.7, 1.4, -0.3, 0.05, 0},
        {0.6, 1.5, 0.6, 0.5, 2, 0.7, 0.4, 0.3, 1},  // thresholds through the gamma curve
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bloomThr);
        HazeSettings s = base_settings();
        s.curve = c.curve;
        s.bloom = 0.5;
        s.bloomThreshold = c.bloomThr;
        s.bloomRadius = c.bloomRadius;
        s.rayThreshold = c.rayThr;
        s.rayOcclusion = c.occ;
        s.raySource = 1;
        s.rayEmitter = c.emitter;
        s.rayCenter[0] = c.cx;
        s.rayCenter[1] = c.cy;
        s.raySpread = c.reach;
        s.lightPickup = 0.5;
        Frame f(330, 90);
        Eng g(s, f);
        // Steps of 7 modulo 101 visit all the distances from 0 to 1 and make neighbouring pixels
        // differ, so a mask that read the wrong pixel's distance would show.
        for (int i = 0; i < g.e.lw * g.e.lh; i++)
            g.e.zlo.data[i] = (float)((i * 7) % 101) / 100.0f;  // distances 0 .. 1
        Pl zlo = from_engine(g.e.zlo);
        ASSERT_EQ(bq_eng_low(&g.e, 1), 0);
        const int lw = g.e.lw, lh = g.e.lh;
        Pl lo = g.lo();

        // Light pickup is the picture clipped to 0..16 and widely blurred. The clip comes first,
        // so one extreme pixel cannot flood its surroundings.
        Pl amb = lo;
        for (float &v : amb.d)
            v = clampf(v, 0, 16);
        blur(amb, 0.06f * lw);
        EXPECT_LT(plane_diff(amb, g.e.ambient), 1e-5);

        // The threshold is given in the picture's own encoding, so it goes through the same curve
        // as the pixels. The floor of 0.005 keeps the divisions by multiples of it valid.
        const float bt = std::max(oqk_dec((float)c.bloomThr, c.curve), 0.005f);
        Pl b1(lw, lh, 3);
        for (int y = 0; y < lh; y++)
            for (int x = 0; x < lw; x++) {
                // The share of a pixel that feeds the bloom: the part above 0.8 of the threshold,
                // times a smooth ramp from 0.8 to 1.2 of it. For threshold 0.5 and luminance 0.5
                // this is 0.2 * 0.5 = 0.1. Black pixels skip the division.
                float Y = lum(&lo.at(x, y, 0)), f = 0;
                if (Y > 0.00001f)
                    f = std::min(std::max(Y - 0.8f * bt, 0.0f) / Y, 1.0f) *
                        sm((Y - 0.8f * bt) / (1.2f * bt - 0.8f * bt));
                for (int k = 0; k < 3; k++)
                    b1.at(x, y, k) = std::min(std::max(lo.at(x, y, k), 0.0f), 32 * bt) * f;
            }
        // All three levels start from the same extract and are not blurred from one another.
        Pl b2 = b1, b3 = b1;
        const float br = (float)std::max(c.bloomRadius, 0.05);
        // Only the first level has a fixed part in its sigma. For the row with radius 0.02, raised
        // to 0.05, the sigmas on a grid 330 wide are 0.57, 0.26 and 0.91, so the middle level
        // falls below 0.4 and stays unblurred.
        blur(b1, 0.004f * lw * br + 0.5f);
        blur(b2, 0.016f * lw * br);
        blur(b3, 0.055f * lw * br);
        EXPECT_LT(plane_diff(b1, g.e.bloom1), 1e-5);
        EXPECT_LT(plane_diff(b2, g.e.bloom2), 1e-5);
        EXPECT_LT(plane_diff(b3, g.e.bloom3), 1e-5);

        const float rt = std::max(oqk_dec((float)c.rayThr, c.curve), 0.005f);
        const float occ = clampf((float)c.occ, 0, 1);
        Pl mask(lw, lh, 3);
        // How much light passes at a pixel. Near objects let through 1 - occ, and from distance
        // 0.15 to 0.7 this rises to 1. With occlusion 0.7 a near light keeps 0.3 of its strength.
        auto zf = [&](int x, int y) {
            return sm((zlo.at(x, y) - 0.15f) / (0.7f - 0.15f)) * occ + (1 - occ);
        };
        for (int y = 0; y < lh; y++)
            for (int x = 0; x < lw; x++) {
                float Y = lum(&lo.at(x, y, 0));
                float sgm = sm((Y - 0.6f * rt) / (1.4f * rt - 0.6f * rt));
                // Very bright pixels are scaled down to a luminance of 8 thresholds, all channels
                // together, so the hue survives: with threshold 0.85 a luminance of 10 is scaled
                // by 0.68.
                float k = Y > 8 * rt ? 8 * rt / Y : 1.0f;
                for (int ch = 0; ch < 3; ch++)
                    mask.at(x, y, ch) = std::max(lo.at(x, y, ch), 0.0f) * sgm * k * zf(x, y);
            }
        blur(mask, 0.0025f * lw + 0.5f);
        ASSERT_EQ(g.e.nsrc, 1);
        // From a fraction of the grid to a pixel index whose centre is a whole number: 0.5 on 330
        // columns gives 164.5. The position is not clamped, so 1.4 gives 461.5, beyond the grid.
        const float sx = (float)(c.cx * lw - 0.5), sy = (float)(c.cy * lh - 0.5);
        EXPECT_NEAR(g.e.sx[0], sx, 1e-3f);
        EXPECT_NEAR(g.e.sy[0], sy, 1e-3f);
        EXPECT_EQ(g.e.weight[0], 1.0f);
        // The emitter is added after the blur of the mask. Adding it before would soften it as
        // well and give other values.
        if (c.emitter > 0) {
            const float r = 0.035f * lw;
            for (int y = 0; y < lh; y++)
                for (int x = 0; x < lw; x++) {
                    float gg = expf(-((x - sx) * (x - sx) + (y - sy) * (y - sy)) / (2 * r * r)) *
                               (float)c.emitter * 3;
                    // Faint tails are dropped entirely, and the model has to cut at the same level
                    // as the engine to agree with it.
                    if (gg >= 0.0001f)
                        for (int ch = 0; ch < 3; ch++)
                            mask.at(x, y, ch) += gg * zf(x, y);
                }
        }
        EXPECT_LT(plane_diff(mask, g.e.mask), 1e-5);

        // One source: its mask is the ray mask under its gaussian (never
        // shared, the sum of one gaussian is at most 1).
        const float sr = (float)std::max(c.reach, 0.02) * 0.5f * lw;
        Pl sm0(lw, lh, 3);
        for (int y = 0; y < lh; y++)
            for (int x = 0; x < lw; x++) {
                float gg = expf(-((x - sx) * (x - sx) + (y - sy) * (y - sy)) / (2 * sr * sr));
                for (int ch = 0; ch < 3; ch++)
                    sm0.at(x, y, ch) = mask.at(x, y, ch) * gg;
            }
        EXPECT_LT(plane_diff(sm0, g.e.srcMask[0]), 1e-5);
        // The rays plane starts empty.
        for (int i = 0; i < lw * lh * 3; i++)
            ASSERT_EQ(g.e.rays.data[i], 0.0f);
    }
}

// The automatic light search on the ray mask the stage made: the peaks of a
// blurred grid of mask luminance, each suppressing its neighbourhood, their
// weights, and the masks shared where the sources' gaussians overlap.
TEST(BqStage, AutomaticLightSources)
{
    struct Case {
        int w, h, count;
        double reach;
    };
    for (Case c : {Case{160, 90, 3, 0.5}, Case{330, 120, 8, 1.5}, Case{400, 200, 1, 0.3},
                   Case{120, 60, 2, 0.8}}) {
        SCOPED_TRACE(std::to_string(c.w) + " count " + std::to_string(c.count));
        HazeSettings s = base_settings();
        s.rayCount = c.count;
        s.raySpread = c.reach;
        Frame f(c.w, c.h);
        Eng g(s, f);
        ASSERT_EQ(bq_eng_low(&g.e, 0), 0);
        const int lw = g.e.lw, lh = g.e.lh;
        Pl mask = from_engine(g.e.mask);
        // The search runs on blocks so that its cost stays bounded on large grids: 330 columns
        // give blocks of 2 and a grid of 165. Columns and rows left over by the integer division
        // are not searched.
        int b = lw >= 320 ? lw / 160 : 1, gw = lw / b, gh = lh / b;
        // If that leaves fewer than 4 cells along either side, the search goes back to full
        // resolution.
        if (gw < 4 || gh < 4) {
            b = 1;
            gw = lw;
            gh = lh;
        }
        Pl grid(gw, gh, 1);
        for (int j = 0; j < gh; j++)
            for (int i = 0; i < gw; i++) {
                float sum = 0;
                for (int y = j * b; y < j * b + b; y++)
                    for (int x = i * b; x < i * b + b; x++)
                        sum += lum(&mask.at(x, y, 0));
                grid.at(i, j) = sum / (b * b);
            }
        blur(grid, 0.012f * gw + 0.6f);
        const int maxS = std::min(std::max(c.count, 1), 8);
        // The square of the radius within which a found peak silences its neighbours, 12 percent
        // of the grid's width: 19.8 cells for a grid of 165.
        const float r2 = (0.12f * gw) * (0.12f * gw);
        int n = 0;
        float first = 0, floorv = -1, peak[9], sx[8], sy[8];
        // Each round takes the highest cell left, records it as a source and clears its
        // surroundings. The strict comparison makes the first cell in scan order win a tie, lowest
        // row first and then from the left.
        for (;;) {
            float best = 0;
            int bi = -1, bj = -1;
            for (int j = 0; j < gh; j++)
                for (int i = 0; i < gw; i++)
                    if (grid.at(i, j) > best) {
                        best = grid.at(i, j);
                        bi = i;
                        bj = j;
                    }
            // The search ends when the grid is empty or nearly dark, or when a later peak is below
            // 8 percent of the first one.
            if (bi < 0 || best < 0.0001f || (n > 0 && best < 0.08f * first))
                break;
            if (n == 0)
                first = best;
            // The array has nine places for eight sources, because the peak after the last
            // accepted one is stored too.
            peak[std::min(n, 8)] = best;
            // The wanted number is reached: this next peak is not a source, but its height becomes
            // the floor that the weights are measured against.
            if (n == maxS) {
                floorv = best;
                break;
            }
            // The centre of gravity of the 5x5 cells around the peak places the source between
            // cells. It has to be taken before the surroundings are cleared below.
            double cw = 0, cx = 0, cy = 0;
            for (int j = bj - 2; j <= bj + 2; j++)
                for (int i = bi - 2; i <= bi + 2; i++)
                    if (i >= 0 && j >= 0 && i < gw && j < gh) {
                        cw += grid.at(i, j);
                        cx += grid.at(i, j) * i;
                        cy += grid.at(i, j) * j;
                    }
            // From cell to pixel index: with blocks of 2, cell 10 covers pixels 20 and 21 and its
            // centre is 10.5 * 2 - 0.5 = 20.5.
            sx[n] = (float)((cx / cw + 0.5) * b - 0.5);
            sy[n] = (float)((cy / cw + 0.5) * b - 0.5);
            n++;
            for (int j = 0; j < gh; j++)
                for (int i = 0; i < gw; i++)
                    if ((float)((i - bi) * (i - bi) + (j - bj) * (j - bj)) < r2)
                        grid.at(i, j) = 0;
        }
        // No further peak was found, so the level at which the search stops serves as the floor.
        if (floorv < 0)
            floorv = 0.08f * first;
        ASSERT_GT(n, 0);
        ASSERT_EQ(g.e.nsrc, n);
        float wt[8];
        for (int k = 0; k < n; k++) {
            float p = peak[k];
            // The first factor runs from 0.5 for a peak at the floor to 1 for one at least twice
            // as high. The second fades sources in between 8 and 35 percent of the strongest. A
            // peak of 0.2 beside a first of 1, with floor 0.08, gets 1 * 0.417.
            wt[k] = (clampf((p - floorv) / (0.5f * p), 0, 1) * 0.5f + 0.5f) *
                    sm((p / first - 0.08f) / (0.35f - 0.08f));
            EXPECT_NEAR(g.e.sx[k], sx[k], 2e-3f) << k;
            EXPECT_NEAR(g.e.sy[k], sy[k], 2e-3f) << k;
            EXPECT_NEAR(g.e.weight[k], wt[k], 1e-4f) << k;
        }
        const float sr = (float)std::max(c.reach, 0.02) * 0.5f * lw;
        for (int k = 0; k < n; k++) {
            Pl m(lw, lh, 3);
            for (int y = 0; y < lh; y++)
                for (int x = 0; x < lw; x++) {
                    float gk[8], S = 0;
                    for (int q = 0; q < n; q++) {
                        float dx = x - sx[q], dy = y - sy[q];
                        gk[q] = expf(-(dx * dx + dy * dy) / (2 * sr * sr));
                        S += gk[q];
                    }
                    // Where the gaussians add up to more than 1 they are scaled to share the
                    // light, so overlapping sources do not count it twice. Two sources at the same
                    // spot each get half. Below 1 nothing is scaled up.
                    float nn = S > 1 ? 1 / S : 1.0f;
                    for (int ch = 0; ch < 3; ch++)
                        m.at(x, y, ch) = mask.at(x, y, ch) * gk[k] * nn * wt[k];
                }
            EXPECT_LT(plane_diff(m, g.e.srcMask[k]), 2e-4) << k;
        }
    }
}

// Ray Count 1 and three equal lights: the first in scan order (lowest row)
// is the source and the second peak sets the floor, so its first weight
// factor is 0.5.  A black picture gives no source and key 0.009.
TEST(BqStage, EqualLightsAndABlackPicture)
{
    HazeSettings s = base_settings();
    s.rayCount = 1;
    Frame f(120, 80);
    for (size_t i = 0; i < f.px.size(); i += 4)
        f.px[i] = f.px[i + 1] = f.px[i + 2] = 0.0f;
    // The light in the lowest row is listed second, so the result depends on the scan and not on
    // the order of drawing. The nearest pair is 36 pixels apart, outside the suppression radius of
    // 14.4, so a second peak remains.
    const int lx[3] = {90, 30, 60}, ly[3] = {60, 20, 40};
    for (int k = 0; k < 3; k++)
        for (int dy = -1; dy <= 1; dy++)
            for (int dx = -1; dx <= 1; dx++) {
                float *p = &f.px[((size_t)(ly[k] + dy) * 120 + lx[k] + dx) * 4];
                p[0] = p[1] = p[2] = 4.0f;
            }
    {
        Eng g(s, f);
        // With one distance everywhere, occlusion treats the three lights alike. The estimate
        // grows with height and would make them unequal.
        for (int i = 0; i < g.e.lw * g.e.lh; i++)
            g.e.zlo.data[i] = 1.0f;
        ASSERT_EQ(bq_eng_low(&g.e, 1), 0);
        ASSERT_EQ(g.e.nsrc, 1);
        EXPECT_NEAR(g.e.sx[0], 30.0f, 0.01f);
        EXPECT_NEAR(g.e.sy[0], 20.0f, 0.01f);
        EXPECT_NEAR(g.e.weight[0], 0.5f, 1e-4f);
    }
    for (size_t i = 0; i < f.px.size(); i += 4)
        f.px[i] = f.px[i + 1] = f.px[i + 2] = 0.0f;
    // Bloom is turned on so that its planes are there to be checked for stray values.
    s.bloom = 1;
    Eng g(s, f);
    ASSERT_EQ(bq_eng_low(&g.e, 0), 0);
    EXPECT_FLOAT_EQ(g.e.key, 0.009f);
    EXPECT_EQ(g.e.nsrc, 0);
    for (int i = 0; i < g.e.lw * g.e.lh * 3; i++) {
        ASSERT_EQ(g.e.bloom3.data[i], 0.0f);
        ASSERT_EQ(g.e.mask.data[i], 0.0f);
    }
}

// ---- dust -----------------------------------------------------------------------------

struct ModelParticle {
    // Position is a fraction of the frame, radius is in frame pixels, and r, g and b are the light
    // falling on the particle, still to be multiplied by its intensity.
    float x, y, depth, radius, intensity, r, g, b;
};

// The particle list from the settings, the time and the engine's planes.
std::vector<ModelParticle> model_particles(const HazeEngine &e)
{
    const HazeSettings &s = e.s;
    // 2500 particles per unit of density, held between 1 and 25000: density 0.4 gives 1000.
    double nd0 = floor(s.dustDensity * 2500);
    int N = nd0 < 1 ? 1 : (nd0 > 25000 ? 25000 : (int)nd0);
    uint32_t sd = (uint32_t)s.dustSeed * 0x9e3779b9u + 77u;
    sd ^= sd >> 16;
    sd *= 0x7feb352du;
    sd ^= sd >> 15;
    sd *= 0x846ca68bu;
    // Size follows the width of the full frame, not of the low-resolution grid: for size 1 and 160
    // pixels the base radius is 0.256.
    const float sizePx = (float)std::max(s.dustSize, 0.0) * 0.0016f * e.w;
    const float soft = s.dustSoft < 0 ? 0.0f : 5.0f * (float)std::min(s.dustSoft, 2.0);
    const float light = (float)(s.amount * s.dust), t = e.t, aspect = (float)e.w / e.h;
    const float M = (float)s.dustSpeed, pi2 = 6.2831853f;
    Pl zlo = from_engine(e.zlo), rays, b3;
    if (e.rays.data)
        rays = from_engine(e.rays);
    if (e.bloom3.data)
        b3 = from_engine(e.bloom3);
    std::vector<ModelParticle> out(N);
    for (int i = 0; i < N; i++) {
        // Each particle's random numbers come from its index and the seed alone. Its place is then
        // a function of time, so frames can be rendered in any order and nothing is carried from
        // one to the next.
        uint32_t a = (uint32_t)i * 0x85ebca6bu;
        a ^= a >> 16;
        a *= 0x7feb352du;
        a ^= a >> 15;
        a *= 0x846ca68bu;
        a ^= sd;
        a ^= a >> 16;
        float r[8];
        for (int k = 1; k <= 7; k++)
            r[k] = h01(a + k);
        // Squaring the random number puts more particles close to the camera. Depth lies between
        // 0.05 and 0.955, and nd is the nearness.
        float d = 0.05f + 0.855f * r[3] * r[3] + 0.05f * r[7], nd = 1 - d;
        // Near particles move up to four times as fast as those at the far end of the scale, 1.6
        // against 0.4.
        float sp = 1.2f * nd + 0.4f;
        float ang = pi2 * r[4], m = (r[5] + 0.3f) * 0.012f * M * sp;
        float vx = cosf(ang) * m + 0.004f * M, vy = sinf(ang) * m;
        float phase = (0.9f * r[6] + 0.25f) * t, A = 0.006f * M * sp;
        float X = r[1] + vx * t + A * sinf(pi2 * phase + 40 * r[2]);
        // Vertical steps are multiplied by the aspect, so that the same step covers as many pixels
        // as it does in x.
        float Y = r[2] + (0.6f * vy + A) * t * aspect + A * aspect * cosf(4.7f * phase + 30 * r[1]);
        ModelParticle &p = out[i];
        p = ModelParticle{};
        // The fraction wraps a particle round to the other side. Stretching it to -0.03..1.03 puts
        // the jump outside the frame, where the test below leaves the particle undrawn.
        p.x = (X - floorf(X)) * 1.06f - 0.03f;
        p.y = (Y - floorf(Y)) * 1.06f - 0.03f;
        float rc = (0.6f + 0.8f * nd) * (0.5f + 1.6f * r[7] * r[7]) * sizePx;
        p.depth = d;
        // Near particles are enlarged as if out of focus, and none is smaller than 0.6 pixels, so
        // that tiny ones do not slip between pixel centres.
        p.radius = std::max(rc * (1 + soft * nd * nd), 0.6f);
        // A skipped particle keeps its place in the list with its position, depth and radius set
        // and an intensity of 0, so the list's length depends on the density alone.
        if (p.x < -0.02f || p.x > 1.02f || p.y < -0.02f || p.y > 1.02f || !(s.dustSize > 0))
            continue;
        float u = clampf(p.x, 0, 1), v = clampf(p.y, 0, 1);
        // A particle fades out behind the scene: it is hidden when the surface is nearer than d -
        // 0.08 and fully visible from d + 0.02 on. A surface at exactly d gives sm(0.8) = 0.896.
        float lo = d - 0.08f, hi = d + 0.02f;
        float vis = sm((bs(zlo, 0, u, v) - lo) / (hi - lo));
        // Light comes from the rays plane and the widest bloom level. A plane that was not made
        // counts as dark.
        float lc[3];
        for (int k = 0; k < 3; k++)
            lc[k] = 1.3f * (e.rays.data ? bs(rays, k, u, v) : 0.0f) +
                    2.5f * (float)s.dustReach * (e.bloom3.data ? bs(b3, k, u, v) : 0.0f);
        // A twinkle between 0.1 and 1, with its own speed and phase for each particle.
        float tw = 0.55f + 0.45f * sinf((4 * r[5] + 1.5f) * t + 50 * r[6]);
        // The squared ratio of radii spreads the same light over the larger disc: a radius doubled
        // by softness leaves a quarter of the intensity.
        p.intensity = vis * light * tw * (rc / p.radius) * (rc / p.radius) * 1.6f;
        p.r = lc[0];
        p.g = lc[1];
        p.b = lc[2];
    }
    return out;
}

TEST(BqStage, DustParticles)
{
    struct Case {
        double density, size, speed, soft, reach, time;
        int seed;
    };
    const Case cases[] = {
        {1, 1, 1, 0.5, 1, 3, 1},      {0.4, 2.5, 0, 1.8, 2, 11, 7},
        {0.2, 0.5, 3, 0, 0.5, 90, 42}, {0.2, 0, 1, 0.5, 1, 5, 3},  // Size 0: nothing drawn
        {0.1, 1, 2, 3, 1, 200, 9999},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seed);
        HazeSettings s = base_settings();
        s.dust = 1.3;
        s.dustDensity = c.density;
        s.dustSize = c.size;
        s.dustSpeed = c.speed;
        s.dustSoft = c.soft;
        s.dustReach = c.reach;
        s.dustSeed = c.seed;
        Frame f(160, 90);
        Eng g(s, f, c.time);
        ASSERT_EQ(bq_eng_low(&g.e, 0), 0);
        // The low-resolution stage leaves this plane empty, so a pattern is put in by hand. It has
        // to be there before both the model and the engine build their lists, since each samples
        // it.
        for (int i = 0; i < g.e.lw * g.e.lh * 3; i++)  // some light in the rays plane
            g.e.rays.data[i] = 0.001f * (i % 997);
        std::vector<ModelParticle> m = model_particles(g.e);
        // The engine allocates the list and the caller owns it, which is why it is released with
        // free at the end of the loop.
        DustParticle *list = nullptr;
        int n = 0;
        ASSERT_EQ(bq_eng_particles(&g.e, &list, &n), 0);
        ASSERT_EQ(n, (int)m.size());
        int drawn = 0;
        for (int i = 0; i < n; i++) {
            const DustParticle &p = list[i];
            const ModelParticle &q = m[i];
            ASSERT_NEAR(p.x, q.x, 2e-5f) << i;
            ASSERT_NEAR(p.y, q.y, 2e-5f) << i;
            ASSERT_NEAR(p.depth, q.depth, 1e-6f) << i;
            ASSERT_NEAR(p.radius, q.radius, 1e-4f * q.radius) << i;
            ASSERT_NEAR(p.intensity, q.intensity, 2e-4f * (1 + q.intensity)) << i;
            ASSERT_NEAR(p.r, q.r, 1e-4f * (1 + q.r)) << i;
            ASSERT_NEAR(p.g, q.g, 1e-4f * (1 + q.g)) << i;
            ASSERT_NEAR(p.b, q.b, 1e-4f * (1 + q.b)) << i;
            drawn += p.intensity > 0;
        }
        // Guards against a comparison of zeros with zeros: when particles have a size, more than a
        // tenth must really shine.
        if (c.size > 0)
            EXPECT_GT(drawn, n / 10);
        else
            EXPECT_EQ(drawn, 0);
        free(list);
    }
}

TEST(BqStage, ParticleBoxes)
{
    struct Case {
        float x, y, radius, intensity;
        int ok, x0, x1, y0, y1;
    };
    // 100 x 50 frame; e = 2.2 radius.
    const Case cases[] = {
        {0.5f, 0.5f, 1.0f, 1, 1, 47, 53, 22, 28},    // 50 +- 2.2, 25 +- 2.2
        {0.0f, 1.0f, 2.0f, 1, 1, 0, 5, 45, 49},      // corner: clamped
        {1.01f, 0.5f, 0.6f, 1, 1, 99, 99, 23, 27},   // just beyond the right edge
        {1.1f, 0.5f, 0.6f, 1, 0, 0, 0, 0, 0},        // wholly outside
        {0.5f, -0.2f, 0.6f, 1, 0, 0, 0, 0, 0},
        {0.5f, 0.5f, 1.0f, 0, 0, 0, 0, 0, 0},        // no light, no box
    };
    for (const Case &c : cases) {
        DustParticle p = {c.x, c.y, 0.5f, c.radius, c.intensity, 1, 1, 1};
        int x0 = -9, x1 = -9, y0 = -9, y1 = -9;
        float px, py, inv;
        // The return value says whether there is anything to draw. The bounds are inclusive
        // pixels, rounded outwards and then clamped: 50 - 2.2 = 47.8 gives 47 and 52.2 gives 53.
        ASSERT_EQ(bq_particle_box(&p, 100, 50, &x0, &x1, &y0, &y1, &px, &py, &inv), c.ok) << c.x;
        if (!c.ok)
            continue;
        EXPECT_EQ(x0, c.x0) << c.x;
        EXPECT_EQ(x1, c.x1) << c.x;
        EXPECT_EQ(y0, c.y0) << c.y;
        EXPECT_EQ(y1, c.y1) << c.y;
        EXPECT_FLOAT_EQ(px, c.x * 100);
        EXPECT_FLOAT_EQ(py, c.y * 50);
        // The factor in the splat's gaussian exp(-d * d * inv). At the box's edge, 2.2 radii out,
        // this is exp(-9.68), about 0.00006 of the centre, so cutting there is not visible.
        EXPECT_FLOAT_EQ(inv, 1.0f / (0.5f * c.radius * c.radius));
    }
}

// ---- whole frames -----------------------------------------------------------------------

// The Depth image: one component, a ramp with a bump.
struct Depth {
    int w, h, comps;
    std::vector<float> px;
    HazeDepthView view;
    Depth(int w_, int h_, int comps_) : w(w_), h(h_), comps(comps_), px((size_t)w_ * h_ * comps_)
    {
        // Values run from -0.2 to 1.2, beyond the valid range on both sides, so the clamp in the
        // distance is put to work.
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                for (int k = 0; k < comps; k++)
                    px[((size_t)y * w + x) * comps + k] =
                        clampf(0.9f - 0.8f * x / w + 0.2f * k + 0.3f * sinf(y * 0.3f), -0.2f, 1.2f);
        // The view points into px of this same object, so a copied Depth would still refer to the
        // original's pixels. The row stride is in floats. The channel starts at 0 and
        // compare_roads sets it.
        view = {px.data(), (int64_t)w * comps, comps, 0, w, h};
    }
};

// The distance of frame pixel (x, y) from the Depth image.
float model_zfull(const Depth &d, int channel, int invert, int w, int h, int x, int y)
{
    float u = (x + 0.5f) / w, v = (y + 0.5f) / h;
    float fx = clampf(u * d.w - 0.5f, 0, d.w - 1.0f), fy = clampf(v * d.h - 0.5f, 0, d.h - 1.0f);
    int x0 = (int)fx, y0 = (int)fy;
    int x1 = x0 + 1 < d.w ? x0 + 1 : x0, y1 = y0 + 1 < d.h ? y0 + 1 : y0;
    // A single component is read as it is, whatever the channel. Channels 1 to 3 pick a colour, 4
    // picks alpha if there is one, and anything else, such as alpha asked of an RGB image, gives
    // luminance.
    auto tap = [&](int i, int j) {
        const float *q = &d.px[((size_t)j * d.w + i) * d.comps];
        float val;
        if (d.comps == 1)
            val = q[0];
        else if (channel >= 1 && channel <= 3)
            val = q[channel - 1];
        else if (channel == 4 && d.comps == 4)
            val = q[3];
        else
            val = lum(q);
        // NaN is the one value not equal to itself. It is replaced by 0 here, before the blend, so
        // it cannot spread to the neighbouring pixels.
        return val == val ? val : 0.0f;
    };
    float tx = fx - x0, ty = fy - y0;
    float a = tap(x0, y0) + (tap(x1, y0) - tap(x0, y0)) * tx;
    float b = tap(x0, y1) + (tap(x1, y1) - tap(x0, y1)) * tx;
    // The clamp comes after the blend. A map is bright for near by default, so 0.3 means distance
    // 0.7, and invert takes the value as the distance itself.
    float dv = clampf(a + (b - a) * ty, 0, 1);
    return invert ? dv : 1 - dv;
}

// The rays plane from the sources' masks.
Pl model_rays(const HazeEngine &e)
{
    const int lw = e.lw, lh = e.lh, N = e.samples;
    const float len = clampf((float)e.s.rayLength, 0, 1), dec = 3 * (float)e.s.rayDecay;
    // The distance over which a ray loses strength grows with the grid's width and with the ray
    // length.
    const float D = 0.5f * lw * (0.25f + len);
    std::vector<Pl> masks;
    for (int k = 0; k < e.nsrc; k++)
        masks.push_back(from_engine(e.srcMask[k]));
    Pl out(lw, lh, 3);
    for (int y = 0; y < lh; y++)
        for (int x = 0; x < lw; x++) {
            double acc[3] = {0, 0, 0};
            for (int k = 0; k < e.nsrc; k++) {
                float dx = e.sx[k] - x, dy = e.sy[k] - y;
                // A fixed offset for each pixel and source breaks up the bands that regular steps
                // would show. It contains no time, so the pattern stands still between frames.
                float jit = h01((uint32_t)y * 7919u + (uint32_t)x * 31u + (uint32_t)k * 104729u);
                double s[3] = {0, 0, 0}, wsum = 0;
                for (int i = 0; i < N; i++) {
                    // The steps lead from the pixel towards the source and cover the share len of
                    // the way. With length 0 all of them read the pixel itself.
                    float f = (i + jit) / N;
                    double w = exp(-dec * f);
                    float px = x + dx * len * f, py = y + dy * len * f;
                    if (px >= -0.5f && px <= lw - 0.5f && py >= -0.5f && py <= lh - 0.5f)
                        for (int c = 0; c < 3; c++)
                            s[c] += bs(masks[k], c, (px + 0.5f) / lw, (py + 0.5f) / lh) * w;
                    // The weight counts even when the step lies outside the plane. Rays from
                    // beyond the edge are therefore dimmed, instead of being rescaled by the steps
                    // that did hit.
                    wsum += w;
                }
                if (wsum == 0)
                    wsum = 1;
                // The loss uses the whole distance to the source, not just the part that was
                // sampled.
                double att = exp(-sqrt((double)dx * dx + (double)dy * dy) / D);
                for (int c = 0; c < 3; c++)
                    acc[c] += s[c] / wsum * 1.5 * att;
            }
            for (int c = 0; c < 3; c++)
                out.at(x, y, c) = (float)(acc[c] * e.rayLin[c]);
        }
    return out;
}

// A whole frame: the low-resolution stage from the engine (pinned above),
// then rays, particles, their splat and the composite from the model.
std::vector<float> model_frame(const Frame &f, const HazeSettings &set, const Depth *d,
                               double time)
{
    Eng g(set, f, time);
    HazeEngine &e = g.e;
    const HazeSettings &s = e.s;
    const int w = f.w, h = f.h;
    // Depth source 2 asks for the estimate, so an image that is connected is ignored.
    const bool map = d && s.depthSource != 2;
    std::vector<float> zfull;
    if (map) {
        zfull.resize((size_t)w * h);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                zfull[(size_t)y * w + x] =
                    model_zfull(*d, d->view.channel, s.depthInvert, w, h, x, y);
        for (int y = 0; y < e.lh; y++)
            for (int x = 0; x < e.lw; x++) {
                // The distances of the grid are block means of the full-size ones. They have to be
                // in place before bq_eng_low runs, because the ray mask is made with them.
                double sum = 0;
                int n = 0;
                for (int j = y * e.sc; j < y * e.sc + e.sc && j < h; j++)
                    for (int i = x * e.sc; i < x * e.sc + e.sc && i < w; i++, n++)
                        sum += zfull[(size_t)j * w + i];
                e.zlo.data[(size_t)y * e.lw + x] = (float)(sum / n);
            }
    }
    EXPECT_EQ(bq_eng_low(&e, map ? 1 : 0), 0);
    Pl rays;
    if (e.needRays) {
        // The model's rays are copied into the engine's plane since model_particles reads its
        // light there. Without the copy the dust would be lit by an empty plane.
        rays = e.nsrc > 0 ? model_rays(e) : Pl(e.lw, e.lh, 3);
        memcpy(e.rays.data, rays.d.data(), rays.d.size() * sizeof(float));
    }
    Pl dust;
    if (e.hasDust) {
        dust = Pl(w, h, 3);
        for (const ModelParticle &p : model_particles(e)) {
            if (!(p.intensity > 0))
                continue;
            float px = p.x * w, py = p.y * h, ex = 2.2f * p.radius;
            float inv = 1.0f / (0.5f * p.radius * p.radius);
            for (int j = std::max((int)floorf(py - ex), 0); j <= std::min((int)ceilf(py + ex), h - 1); j++)
                for (int i = std::max((int)floorf(px - ex), 0); i <= std::min((int)ceilf(px + ex), w - 1); i++) {
                    // Distances are taken from pixel centres, hence the added 0.5.
                    float gg = expf(-((i + 0.5f - px) * (i + 0.5f - px) + (j + 0.5f - py) * (j + 0.5f - py)) * inv) *
                               p.intensity;
                    if (gg >= 0.00001f) {
                        dust.at(i, j, 0) += gg * p.r;
                        dust.at(i, j, 1) += gg * p.g;
                        dust.at(i, j, 2) += gg * p.b;
                    }
                }
        }
    }
    // The composite.
    const float A = (float)s.amount, dens = (float)s.fogDensity;
    // Cutting the start at 0.98 leaves at least 0.02 for the division by 1 - start.
    const float start = clampf((float)s.fogStart, 0, 0.98f), pick = clampf((float)s.lightPickup, 0, 1);
    const float fb = (float)s.fogBright, tex = clampf((float)s.fogTexture, 0, 1);
    const float hf = (float)s.heightFalloff, curveE = std::max((float)s.distCurve, 0.05f);
    const float desat = clampf((float)s.farDesat, 0, 1);
    // A thin veil that grows with density and levels off: density 0.6 with scatter 1 gives (1 -
    // 0.407) * 0.3 = 0.178.
    const float veilK = (float)((1 - exp(-1.5 * s.fogDensity)) * s.scatter * 0.3);
    const float bloomA = (float)(s.bloom * s.amount), bfog = (float)s.bloomFog;
    const float raysA = (float)(s.rays * s.amount), occ = clampf((float)s.rayOcclusion, 0, 1);
    const float hz = clampf((float)(s.horizon * 0.5 + 0.5), 0, 1);
    float fogLin[3], tint[3];
    for (int k = 0; k < 3; k++)
        fogLin[k] = powf(std::max((float)s.fogColor[k], 0.0f), 2.2f);
    const float E = lum(fogLin);
    for (int k = 0; k < 3; k++)
        tint[k] = E > 0.0001f ? std::min(fogLin[k] / E, 4.0f) : 1.0f;
    double ksum = 0;
    // The scene key is worked out again from the low-resolution picture instead of being read from
    // the engine, so the composite's use of it is checked independently.
    for (int i = 0; i < e.lw * e.lh; i++)
        ksum += clampf(lum(e.lo.data + i * 3), 0, 2);
    const float key = (float)(0.8 * ksum / (e.lw * e.lh) + 0.009);
    Pl zlo = from_engine(e.zlo), noise, amb, b1, b2, b3;
    if (e.noise.data)
        noise = from_engine(e.noise);
    if (e.ambient.data)
        amb = from_engine(e.ambient);
    if (e.bloom1.data) {
        b1 = from_engine(e.bloom1);
        b2 = from_engine(e.bloom2);
        b3 = from_engine(e.bloom3);
    }
    std::vector<float> out((size_t)w * h * 4);
    for (int y = 0; y < h; y++) {
        const float v = (y + 0.5f) / h;
        // Fog thins out above the horizon only. With the horizon at 0.5, height 0.75 and falloff 1
        // the factor is exp(-1) = 0.37.
        const float hterm = v > hz ? expf(-4 * hf * (v - hz)) : 1.0f;
        for (int x = 0; x < w; x++) {
            const float u = (x + 0.5f) / w;
            const float *sp = &f.px[((size_t)y * w + x) * 4];
            const float z = map ? zfull[(size_t)y * w + x] : bs(zlo, 0, u, v);
            const float zz = powf(std::max(0.0f, (z - start) / (1 - start)), curveE);
            // Without a noise plane the value 0.5 makes the modulation exactly 1, so the texture
            // has no effect.
            const float n = e.noise.data ? bs(noise, 0, u, v) : 0.5f;
            const float mod = std::max(0.0f, 1 + tex * 2.2f * (n - 0.5f));
            const float tau = dens * 2.5f * zz * hterm * mod * A;
            // T is the share of the picture that still comes through and F the share the fog takes
            // over. They add up to 1, and F also drives the desaturation, bloom and rays below.
            const float T = expf(-tau), F = 1 - T;
            float l[3], C[3], res[3], add[3] = {0, 0, 0}, rr[3] = {0, 0, 0}, du[3] = {0, 0, 0};
            for (int k = 0; k < 3; k++)
                l[k] = oqk_dec(sp[k], s.curve);
            const float ly = lum(l);
            for (int k = 0; k < 3; k++) {
                float a = e.ambient.data ? bs(amb, k, u, v) : 0.0f;
                // The fog's colour goes from the chosen colour, scaled by the scene key, to the
                // light picked up around the pixel and tinted with the fog's hue.
                C[k] = fb * (fogLin[k] * 2 * key * (1 - pick) + a * tint[k] * 1.3f * pick);
                float Lp = l[k] + (ly - l[k]) * desat * F;
                // The veil keeps a quarter of its strength even where F is 0, so it also lies over
                // the nearest objects.
                res[k] = Lp * T + C[k] * F + veilK * C[k] * (0.25f + 0.75f * F) * A;
            }
            if (bloomA > 0 && e.bloom1.data) {
                // Fog strengthens the glow and widens it, by giving more weight to the broadest
                // level.
                float wide = 1 + 3 * bfog * F, k2 = bloomA * (0.6f + 1.5f * bfog * F);
                for (int k = 0; k < 3; k++)
                    add[k] += k2 * (0.45f * bs(b1, k, u, v) + 0.35f * bs(b2, k, u, v) +
                                    0.2f * wide * bs(b3, k, u, v));
            }
            if (raysA > 0 && e.needRays) {
                // With full occlusion rays fade in front of near objects: distance 0.25 gives 0.5,
                // and from 0.5 on they have their full strength.
                float air = (1 - occ) + occ * std::min(1.0f, 2 * z);
                for (int k = 0; k < 3; k++) {
                    rr[k] = bs(rays, k, u, v) * raysA * air * (0.55f + F);
                    add[k] += rr[k];
                }
            }
            if (e.hasDust)
                for (int k = 0; k < 3; k++) {
                    du[k] = dust.at(x, y, k);
                    add[k] += du[k];
                }
            for (int k = 0; k < 3; k++) {
                // Compresses the sum of bloom, rays and dust so that it can never reach 4: an
                // added light of 4 becomes 2. The sum is compressed as a whole, while rr and du
                // keep the raw parts for the mask view.
                if (add[k] > 0)
                    add[k] = add[k] / (1 + 0.25f * add[k]);
                res[k] += add[k];
            }
            float o[3];
            bool enc = true;
            // The first three views are plain measures and skip the output curve. The atmosphere
            // view and the result are pictures and go through it.
            switch (s.view) {
            case 1:
                o[0] = o[1] = o[2] = F;
                enc = false;
                break;
            case 2: {
                float r = lum(rr) + 0.5f * lum(du);
                o[0] = o[1] = o[2] = 1 - expf(-3 * r);
                enc = false;
                break;
            }
            case 3:
                o[0] = o[1] = o[2] = 1 - z;
                enc = false;
                break;
            case 4:
                for (int k = 0; k < 3; k++)
                    o[k] = C[k] * F + add[k];
                break;
            default:
                for (int k = 0; k < 3; k++)
                    o[k] = res[k];
            }
            float *op = &out[((size_t)y * w + x) * 4];
            for (int k = 0; k < 3; k++)
                op[k] = enc ? oqk_enc(o[k], s.curve) : o[k];
            op[3] = sp[3];
        }
    }
    return out;
}

struct FrameCase {
    const char *name;
    int w, h, quality, view, raySource, depth, depthComps, depthChannel;
    // Applied last, so it can override any setting, those from the columns included. The lambdas
    // capture nothing, which is what lets them convert to this pointer, and null means no change.
    void (*tweak)(HazeSettings *);
};

// Renders one case with the model, the CPU road and the kernel sequence and holds both roads to
// the model, so an error shared by the two is found as well.
void compare_roads(const FrameCase &c)
{
    SCOPED_TRACE(c.name);
    Frame f(c.w, c.h);
    // Deliberately not the size of the frame: 160x90 gets an 83x46 map, so the distance has to be
    // resampled.
    Depth d(c.w / 2 + 3, c.h / 2 + 1, c.depthComps);
    d.view.channel = c.depthChannel;
    HazeSettings s = base_settings();
    s.quality = c.quality;
    s.view = c.view;
    s.raySource = c.raySource;
    if (c.tweak)
        c.tweak(&s);
    const double time = 5;
    std::vector<float> want = model_frame(f, s, c.depth ? &d : nullptr, time);

    // Filled with a value outside the picture's range, so a pixel that a road fails to write
    // stands out.
    std::vector<float> cpu((size_t)c.w * c.h * 4, -7.0f);
    ASSERT_EQ(bq_process(f.px.data(), c.w, c.h, 4 * (int64_t)c.w, 4, cpu.data(), time, 24,
                         4 * (int64_t)c.w, 4, &s, c.depth ? &d.view : nullptr),
              0);
    // The kernels run through the emulated backend here, which takes its functions from this table
    // and needs no Metal device.
    NREmuContext ctx = {kBqEmuTab, kBqCount, 0};
    NRBackend ops;
    nr_emu_backend(&ctx, &ops);
    std::vector<float> gpu((size_t)c.w * c.h * 4, -7.0f);
    HazeImage si = {f.px.data(), 0, 4 * c.w, 4, c.w, c.h};
    HazeImage oi = {gpu.data(), 0, 4 * c.w, 4, c.w, c.h};
    HazeImage di = {d.px.data(), 0, d.w * d.comps, d.comps, d.w, d.h};
    ASSERT_EQ(bq_gpu_render(&ops, &s, &si, c.depth ? &di : nullptr, c.depthChannel, &oi, time, 24), 0);

    double worst = 0, sum = 0;
    size_t at = 0;
    for (size_t i = 0; i < want.size(); i++) {
        // One part in a thousand, relative for large values and absolute near 0. The error is
        // divided by it, so worst counts in tolerances and has to stay below 1.
        const double tol = 1e-3 * (1 + fabs(want[i]));
        const double e = std::max(fabs(cpu[i] - want[i]), fabs(gpu[i] - want[i])) / tol;
        if (e > worst) {
            worst = e;
            at = i;
        }
        sum += fabs(want[i]);
    }
    EXPECT_LT(worst, 1.0) << "float " << at << " (pixel " << (at / 4) % c.w << ", " << at / 4 / c.w
                          << "): model " << want[at] << " cpu " << cpu[at] << " kernels "
                          << gpu[at];
    // A model frame that came out black would agree with a black result, so it must contain
    // something.
    EXPECT_GT(sum, 0.0);
}

TEST(BqFrame, CompositeOfFogAgainstTheModel)
{
    // The numbers after the size are quality, view, ray source, use of the map, its components and
    // its channel. The third row therefore shows the fog mask with distance from channel 2, green,
    // of an RGB map.
    const FrameCase cases[] = {
        {"defaults, estimate", 160, 90, 0, 0, 0, 0, 1, 0, nullptr},
        {"fog only, depth map", 160, 90, 0, 0, 0, 1, 1, 0,
         [](HazeSettings *s) {
             s->rays = 0;
             s->bloom = 0;
             s->dust = 0;
             s->fogDensity = 1.7;
             s->fogStart = 0.2;
             s->distCurve = 1.8;
             s->heightFalloff = 3;
             s->horizon = -0.2;
             s->farDesat = 0.8;
             s->scatter = 1.2;
             s->lightPickup = 0.7;
             s->fogBright = 1.6;
             s->fogTexture = 0.8;
             s->fogScale = 2;
             s->wind = -1;
         }},
        {"fog mask, inverted RGB depth", 160, 90, 0, 1, 0, 1, 3, 2,
         [](HazeSettings *s) {
             s->depthInvert = 1;
             s->fogTexture = 0.6;
             s->fogStart = 0.99;  // cut to 0.98
         }},
        {"depth view, RGBA alpha", 150, 80, 0, 3, 0, 1, 4, 4, nullptr},
        {"atmosphere only, bloom", 160, 90, 0, 4, 0, 0, 1, 0,
         [](HazeSettings *s) {
             s->bloom = 1.5;
             s->bloomFog = 1.4;
             s->bloomThreshold = 0.5;
             s->bloomRadius = 1.7;
             s->rays = 0;
             s->dust = 0;
         }},
        {"gamma curve, Normal quality", 170, 96, 1, 0, 0, 1, 1, 0,
         [](HazeSettings *s) {
             s->curve = 1;
             s->fogColor[0] = 1.0;
             s->fogColor[1] = 0.3;
             s->fogColor[2] = 0.1;
         }},
        {"scale 2: block means", 401, 60, 0, 0, 0, 1, 1, 0,
         [](HazeSettings *s) { s->dust = 0; }},
    };
    for (const FrameCase &c : cases)
        compare_roads(c);
}

TEST(BqFrame, RaysAndDustAgainstTheModel)
{
    // Rays are mostly looked at through view 2, which shows rays and dust without the picture, so
    // an error in them is not hidden behind brighter content.
    const FrameCase cases[] = {
        {"ray mask, auto sources", 160, 90, 0, 2, 0, 0, 1, 0,
         [](HazeSettings *s) {
             s->dust = 0;
             s->rays = 1.3;
             s->rayLength = 0.8;
             s->rayDecay = 1.2;
             s->rayColor[0] = 1;
             s->rayColor[1] = 0.7;
             s->rayColor[2] = 0.4;
         }},
        {"ray mask, manual centre outside, depth", 160, 90, 0, 2, 1, 1, 1, 0,
         [](HazeSettings *s) {
             s->dust = 0;
             // Both coordinates lie beyond the frame, so steps towards the light leave the plane
             // and the rule for outside samples is used.
             s->rayCenter[0] = 1.3;
             s->rayCenter[1] = 1.2;
             s->rayEmitter = 1.5;
             s->rayOcclusion = 1;
             s->rayLength = 1;
             s->rayDecay = 0;
         }},
        {"ray mask, length 0, Normal", 120, 70, 1, 2, 0, 1, 1, 0,
         [](HazeSettings *s) {
             // Dust is off and the length is 0 in this case, leaving the mask under its
             // attenuation, with up to five sources added together.
             s->dust = 0;
             s->rayLength = 0;
             s->rayCount = 5;
         }},
        {"result with rays through fog", 160, 90, 0, 0, 0, 1, 1, 0,
         [](HazeSettings *s) {
             s->dust = 0;
             s->rays = 2;
             s->rayOcclusion = 0.4;
             s->fogDensity = 1.2;
         }},
        {"dust only lit by glow", 160, 90, 0, 4, 0, 1, 1, 0,
         [](HazeSettings *s) {
             // Rays, bloom and fog are all 0 here, and the view leaves out the picture, so the
             // output is the dust alone. Its light still comes from the bloom and rays planes,
             // which must be made although neither is drawn.
             s->rays = 0;
             s->bloom = 0;
             s->fogDensity = 0;
             s->dust = 2.5;
             s->dustDensity = 0.6;
             s->dustSize = 2.5;
             s->dustSoft = 1.2;
             s->dustReach = 2;
         }},
        {"ray mask with dust", 160, 90, 0, 2, 1, 0, 1, 0,
         [](HazeSettings *s) {
             // Covers the dust's half share in this view, lit by a manual light with an emitter.
             s->dust = 2;
             s->dustDensity = 0.8;
             s->dustSize = 2;
             s->rayEmitter = 1;
             s->rayCenter[0] = 0.3;
             s->rayCenter[1] = 0.6;
         }},
    };
    for (const FrameCase &c : cases)
        compare_roads(c);
}

}  // namespace
