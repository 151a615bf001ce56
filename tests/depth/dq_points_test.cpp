// NARV Depth engine formulas at hand-computed points and against small
// models written from their rules: the frame hash, the resampling taps, the
// contrast stretch, the small luma, the percentiles (also over the whole
// float range), the luma match of the temporal blend, the 2 % rule of the
// shift search, the refine radius, and the frame's lumas computed once.
#include <float.h>
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dq_core.h"
#include "dq_test_util.h"

namespace {

// ---- the frame hash, as its rule reads ----
uint64_t model_hash(const ImageView &v)
{
    const uint64_t W = (uint64_t)(v.x2 - v.x1), H = (uint64_t)(v.y2 - v.y1);
    const int b = v.depth == DQ_DEPTH_BYTE ? 1 : v.depth == DQ_DEPTH_FLOAT ? 4 : 2;
    uint64_t h = ((uint64_t)v.comps * 16 + (uint64_t)v.depth) ^ (W << 32) ^ (H << 8) ^
                 0x9e3779b97f4a7c15ull;
    const size_t L = (size_t)W * v.comps * b;
    for (int y = v.y1; y < v.y2; y++) {
        const unsigned char *row = (const unsigned char *)v.data + (int64_t)(y - v.y1) * v.rowBytes;
        uint64_t s = (uint64_t)(int64_t)y ^ 0xc2b2ae3d27d4eb4full;
        size_t k = 0;
        for (; k + 16 <= L; k += 16) {
            uint64_t a = 0, c = 0;
            for (int i = 0; i < 8; i++) {
                a += (uint64_t)row[k + i] << (8 * i);
                c += (uint64_t)row[k + 8 + i] << (8 * i);
            }
            h = (h ^ a) * 0x9fb21c651e98df25ull;
            h = h ^ (h >> 29);
            s = (s ^ c) * 0xd6e8feb86659fd93ull;
            s = s ^ (s >> 31);
        }
        for (; k < L; k++)
            h = (h ^ row[k]) * 0x100000001b3ull;
        h = (s * 0xff51afd7ed558ccdull) ^ h;
        h = h ^ (h >> 33);
        h = h * 0xc4ceb9fe1a85ec53ull;
        h = h ^ (h >> 29);
    }
    return h;
}

}  // namespace

TEST(DqPoints, FrameHashIsTheRule)
{
    const struct {
        int w, h, comps, depth, y1, pad;
    } cases[] = {
        {3, 2, 3, DQ_DEPTH_FLOAT, 0, 0},   // 36 bytes a row: two blocks and 4 bytes
        {7, 3, 4, DQ_DEPTH_BYTE, -5, 3},   // 28 bytes: one block and 12 bytes, padded rows
        {5, 4, 1, DQ_DEPTH_HALF, 11, 0},   // 10 bytes: no whole block
        {9, 2, 4, DQ_DEPTH_SHORT, 2, 8},   // 72 bytes: four blocks and 8 bytes
        {4, 1, 4, DQ_DEPTH_FLOAT, 0, 0},   // 64 bytes: whole blocks only
    };
    for (const auto &c : cases) {
        const int b = c.depth == DQ_DEPTH_BYTE ? 1 : c.depth == DQ_DEPTH_FLOAT ? 4 : 2;
        const int64_t row = (int64_t)c.w * c.comps * b + c.pad;
        std::vector<unsigned char> mem((size_t)(row * c.h));
        for (size_t i = 0; i < mem.size(); i++)
            mem[i] = (unsigned char)(dq_rnd((uint32_t)i + 77u) * 256);
        ImageView v = {mem.data(), row, 10, c.y1, 10 + c.w, c.y1 + c.h, c.comps, c.depth};
        EXPECT_EQ(dq_image_hash(&v), model_hash(v)) << c.w << "x" << c.h << " depth " << c.depth;
    }
}

namespace {

// ---- the resampling taps, as their rule reads ----
struct ModelCoef {
    std::vector<int> first, count;
    std::vector<std::vector<float>> w;
};

float model_keys(float x)
{
    if (x < 1)
        return (1.5f * x - 2.5f) * x * x + 1;
    if (x < 2)
        return -0.5f * (((x - 5) * x + 8) * x - 4);
    return 0;
}

ModelCoef model_coef(int src, int dst)
{
    ModelCoef c;
    const double scale = (double)src / dst, f = std::max(scale, 1.0), support = 2 * f;
    const int T = 2 * (int)ceil(support) + 1;
    for (int o = 0; o < dst; o++) {
        const double centre = (o + 0.5) * scale;
        const int first = std::max(0, (int)(centre - support + 0.5));
        const int n = std::min(std::min((int)(support + centre + 0.5), src) - first, T);
        const int taps = std::min(n, 256);
        std::vector<float> w(std::max(taps, 0));
        float sum = 0;
        for (int k = 0; k < taps; k++) {
            w[k] = model_keys((float)fabs((first + k - centre + 0.5) / f));
            sum += w[k];
        }
        for (float &x : w)
            x = sum != 0 ? x / sum : x;
        c.first.push_back(first);
        c.count.push_back(std::max(taps, 0));
        c.w.push_back(w);
    }
    return c;
}

}  // namespace

// Down in one axis and up in the other: the tensor is the separable Keys
// resampling of the picture, normalised per channel.
TEST(DqPoints, ResamplingTapsAreTheKeysRule)
{
    static const float mean[3] = {0.485f, 0.456f, 0.406f}, sd[3] = {0.229f, 0.224f, 0.225f};
    const struct {
        int W, H, mw, mh;
    } cases[] = {{40, 30, 14, 28}, {23, 70, 42, 14}, {14, 14, 14, 14}};
    for (const auto &c : cases) {
        std::vector<float> rgba((size_t)c.W * c.H * 4);
        for (size_t i = 0; i < rgba.size(); i++)
            rgba[i] = dq_rnd((uint32_t)i * 3u + 5u);
        std::vector<float> t((size_t)3 * c.mw * c.mh);
        ASSERT_EQ(dq_model_input(rgba.data(), c.W, c.H, DQ_LOOK_DISPLAY, c.mw, c.mh, t.data()), 0);
        const ModelCoef cx = model_coef(c.W, c.mw), cy = model_coef(c.H, c.mh);
        std::vector<float> mid((size_t)c.mw * c.H * 3);
        for (int y = 0; y < c.H; y++)
            for (int o = 0; o < c.mw; o++)
                for (int ch = 0; ch < 3; ch++) {
                    float s = 0;
                    for (int k = 0; k < cx.count[o]; k++)
                        s += cx.w[o][k] * rgba[((size_t)y * c.W + cx.first[o] + k) * 4 + ch];
                    mid[((size_t)y * c.mw + o) * 3 + ch] = s;
                }
        const size_t plane = (size_t)c.mw * c.mh;
        for (int o = 0; o < c.mh; o++)
            for (int x = 0; x < c.mw; x++)
                for (int ch = 0; ch < 3; ch++) {
                    float s = 0;
                    for (int k = 0; k < cy.count[o]; k++)
                        s += cy.w[o][k] * mid[((size_t)(cy.first[o] + k) * c.mw + x) * 3 + ch];
                    s = s < 0 ? 0 : s > 1 ? 1 : s;
                    ASSERT_NEAR(t[ch * plane + (size_t)o * c.mw + x], (s - mean[ch]) / sd[ch], 2e-5)
                        << c.W << "x" << c.H << " -> " << c.mw << "x" << c.mh << " at " << x << ","
                        << o << " ch " << ch;
                }
    }
}

// The stretch takes every 7th pixel, sorts them and maps the samples at
// 0.5 % and 99.5 % of their count to 0 and 1.
TEST(DqPoints, ContrastStretchIndices)
{
    const size_t count = 1000, n = count * 7;  // 1,000 samples: indices 5 and 995
    std::vector<float> one(n, 0.5f), three(n * 3, 0.5f);
    for (size_t i = 0; i < count; i++) {
        const float v = (float)((i * 389) % 1000) / 1000.0f;  // a shuffled 0 .. 0.999
        one[i * 7] = v;
        for (int k = 0; k < 3; k++)
            three[i * 7 * 3 + k] = v;
    }
    std::vector<float> a = one, b = three;
    ASSERT_EQ(stretch_log(a.data(), n, 1), 0);
    ASSERT_EQ(stretch_log(b.data(), n, 3), 0);
    const float lo = 0.005f, hi = 0.995f;
    for (size_t i : {(size_t)0, (size_t)1, (size_t)3, (size_t)7 * 13, (size_t)7 * 500, n - 1}) {
        float want = (one[i] - lo) / (hi - lo);
        want = want < 0 ? 0 : want > 1 ? 1 : want;
        EXPECT_NEAR(a[i], want, 2e-6) << i;
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(b[i * 3 + k], want, 2e-5) << i;
    }
    EXPECT_NEAR(a[1], (0.5f - lo) / (hi - lo), 2e-6);
}

// The small luma is the mean luma of each cell's source box; with log input
// it is then stretched like the tensor.
TEST(DqPoints, SmallLumaBoxesAndLogStretch)
{
    const int W = 50, H = 37, mw = 14, mh = 14;
    std::vector<float> rgba((size_t)W * H * 4);
    for (size_t i = 0; i < rgba.size(); i++)
        rgba[i] = 0.3f + 0.3f * dq_rnd((uint32_t)i + 901u);
    for (int look : {DQ_LOOK_DISPLAY, DQ_LOOK_LINEAR, DQ_LOOK_LOG}) {
        std::vector<float> want((size_t)mw * mh), out((size_t)mw * mh);
        for (int i = 0; i < mh; i++)
            for (int j = 0; j < mw; j++) {
                const int y0 = i * H / mh, y1 = std::max(std::min((i + 1) * H / mh, H), y0 + 1);
                const int x0 = j * W / mw, x1 = std::max(std::min((j + 1) * W / mw, W), x0 + 1);
                double sum = 0;
                for (int y = y0; y < y1; y++)
                    for (int x = x0; x < x1; x++) {
                        const float *p = &rgba[((size_t)y * W + x) * 4];
                        float c[3];
                        for (int k = 0; k < 3; k++) {
                            float v = p[k];
                            if (look == DQ_LOOK_LINEAR)
                                v = v > 0 ? powf(v, 0.41666666f) : 0;
                            c[k] = v < 0 ? 0 : v > 1 ? 1 : v;
                        }
                        sum += 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
                    }
                want[(size_t)i * mw + j] = (float)(sum / ((y1 - y0) * (x1 - x0)));
            }
        if (look == DQ_LOOK_LOG) {
            std::vector<float> s;
            for (size_t i = 0; i < want.size(); i += 7)
                s.push_back(want[i]);
            std::sort(s.begin(), s.end());
            const float lo = s[(size_t)floor(0.005 * s.size())];
            const float hi = s[std::min((size_t)floor(0.995 * s.size()), s.size() - 1)];
            ASSERT_GT(hi - lo, 0.001f);
            for (float &v : want)
                v = std::min(std::max((v - lo) / (hi - lo), 0.0f), 1.0f);
        }
        dq_small_luma(rgba.data(), W, H, look, mw, mh, out.data());
        for (size_t i = 0; i < out.size(); i++)
            ASSERT_NEAR(out[i], want[i], 2e-6) << "look " << look << " at " << i;
    }
}

namespace {

float dq_percentiles_high(const std::vector<float> &v, double ph)
{
    float lo, hi;
    dq_percentiles(v.data(), v.size(), &lo, &hi, 0, ph);
    return hi;
}

}  // namespace

TEST(DqPoints, PercentilesAreTheBinEdges)
{
    // Skewed values: the low edge of the low bin and the high edge of the
    // high bin, at several percentiles.
    std::vector<float> v(20000);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = 2.0f + 6.0f * powf(dq_rnd((uint32_t)i + 4u), 3);
    for (const auto &p : std::vector<std::pair<double, double>>{{1, 99}, {10, 60}, {49.5, 50}, {0, 100}}) {
        float lo, hi;
        dq_percentiles(v.data(), v.size(), &lo, &hi, p.first, p.second);
        double wl, wh;
        dq_model_percentiles(v, p.first, p.second, &wl, &wh);
        EXPECT_NEAR(lo, wl, 1e-5) << p.first;
        EXPECT_NEAR(hi, wh, 1e-5) << p.second;
    }
    // The top bins: values half a bin below the maximum fall in bin 4094,
    // the maximum alone in bin 4095.
    std::vector<float> top(1000, 0.0f);
    for (int i = 900; i < 999; i++)
        top[i] = 4094.5f / 4095 * 8;
    top[999] = 8;
    for (double ph : {99.8, 100.0}) {
        float lo, hi;
        dq_percentiles(top.data(), top.size(), &lo, &hi, 50, ph);
        double wl, wh;
        dq_model_percentiles(top, 50, ph, &wl, &wh);
        EXPECT_NEAR(lo, wl, 1e-5) << ph;
        EXPECT_NEAR(hi, wh, 1e-5) << ph;
    }
    EXPECT_NEAR(dq_percentiles_high(top, 99.8), 8.0, 1e-5) << "the high edge of bin 4094";
    // The maximum belongs to the last bin even where its bin index rounds
    // above 4095 (1.85 x (4095 / 1.85) does): the high edge lies a bin above.
    std::vector<float> edge(10, 0.0f);
    edge.push_back(1.85f);
    EXPECT_NEAR(dq_percentiles_high(edge, 100), 4096.0 / 4095 * 1.85f, 1e-6);
}

// Finite raw depth over the whole float range still gives a map: the range
// is taken in double, and the ramp keeps its order.
TEST(DqPoints, ExtremeFiniteRawDepthStaysAMap)
{
    const int n = 4001;
    std::vector<float> raw(n);
    for (int i = 0; i < n; i++)
        raw[i] = (float)((i - 2000) / 2000.0 * FLT_MAX);  // -FLT_MAX .. FLT_MAX
    float lo, hi;
    dq_percentiles(raw.data(), raw.size(), &lo, &hi, 1, 99);
    ASSERT_TRUE(isfinite(lo) && isfinite(hi));
    double wl, wh;
    dq_model_percentiles(raw, 1, 99, &wl, &wh);
    EXPECT_NEAR(lo / FLT_MAX, wl / FLT_MAX, 1e-5);
    EXPECT_NEAR(hi / FLT_MAX, wh / FLT_MAX, 1e-5);
    DepthSettings s = {};
    s.rangeMode = DQ_RANGE_AUTO;
    s.nearPct = 99;
    s.farPct = 1;
    std::vector<float> out(n, -1);
    normalise(raw.data(), raw.size(), &s, out.data());
    // The map of a ramp is a ramp: 0 below the far value, 1 above the near one.
    for (int i = 0; i < n; i += 250) {
        double want = ((double)raw[i] - wl) / (wh - wl);
        want = want < 0 ? 0 : want > 1 ? 1 : want;
        EXPECT_NEAR(out[i], want, 1e-4) << i;
    }
    EXPECT_NEAR(out[n / 2], 0.5f, 0.01f);
    // A range beyond the float range with the manual mode too.
    s.rangeMode = DQ_RANGE_MANUAL;
    s.nearRaw = FLT_MAX;
    s.farRaw = -FLT_MAX;
    normalise(raw.data(), raw.size(), &s, out.data());
    EXPECT_NEAR(out[n / 2], 0.5f, 1e-6);
    EXPECT_NEAR(out[n / 4], 0.25f, 1e-4);
}

// The luma match of the blend is a Gaussian with sigma 0.035: a neighbour
// whose luma differs by one sigma counts exp(-0.5) of its weight.
TEST(DqPoints, BlendLumaSigma)
{
    const int w = 20, h = 16;
    std::vector<float> d0((size_t)w * h, 0.2f), d1((size_t)w * h, 0.8f);
    std::vector<float> l0((size_t)w * h, 0.4f), out((size_t)w * h);
    for (const auto &c : std::vector<std::pair<float, float>>{{0.035f, 1.0f}, {0.07f, 1.0f},
                                                              {0.0175f, 0.6f}, {-0.035f, 0.3f}}) {
        std::vector<float> l1((size_t)w * h, 0.4f + c.first);
        NeighbourDepth list[2] = {{d0.data(), l0.data(), 0, 0, 1.0f},
                                  {d1.data(), l1.data(), 0, 0, c.second}};
        dq_temporal_blend(list, 2, w, h, out.data());
        const float dl = (0.4f + c.first) - 0.4f;
        const double m = exp(-(double)dl * dl / (2 * 0.035 * 0.035));
        const double want = (0.2 + c.second * m * 0.8) / (1 + c.second * m);
        for (int i : {0, 5 * w + 7, w * h - 1})
            EXPECT_NEAR(out[i], want, 2e-5) << c.first << " weight " << c.second;
    }
}

// The luma match compares 3 x 3 means (cut to the plane at its edges): one
// brighter pixel of the neighbour lowers its weight at the nine pixels whose
// block holds it, by its ninth (or its share of a cut block).
TEST(DqPoints, BlendMatchesThreeByThreeMeans)
{
    const int w = 12, h = 9;
    std::vector<float> d0((size_t)w * h, 0.2f), d1((size_t)w * h, 0.8f), out((size_t)w * h);
    std::vector<float> l0((size_t)w * h), l1((size_t)w * h);
    for (size_t i = 0; i < l0.size(); i++)
        l0[i] = l1[i] = 0.3f + 0.4f * dq_rnd((uint32_t)i + 50u);
    const int spots[2][2] = {{5, 4}, {0, 8}};  // inside, and in a corner
    for (const auto &sp : spots)
        l1[(size_t)sp[1] * w + sp[0]] += 0.09f;
    NeighbourDepth list[2] = {{d0.data(), l0.data(), 0, 0, 1.0f}, {d1.data(), l1.data(), 0, 0, 1.0f}};
    dq_temporal_blend(list, 2, w, h, out.data());
    auto mean3 = [&](const std::vector<float> &p, int x, int y) {
        double s = 0;
        int n = 0;
        for (int j = std::max(0, y - 1); j <= std::min(h - 1, y + 1); j++)
            for (int i = std::max(0, x - 1); i <= std::min(w - 1, x + 1); i++, n++)
                s += p[(size_t)j * w + i];
        return s / n;
    };
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const double dl = mean3(l1, x, y) - mean3(l0, x, y);
            const double m = exp(-dl * dl * 408.16327);
            EXPECT_NEAR(out[(size_t)y * w + x], (0.2 + m * 0.8) / (1 + m), 2e-5) << x << "," << y;
        }
}

namespace {

// The shift search's two stages, as their rule reads.
double score(const std::vector<float> &A, const std::vector<float> &B, int w, int x0, int x1, int y0,
             int y1, int step, int sx, int sy)
{
    double sum = 0;
    long n = 0;
    for (int y = y0; y < y1; y += step)
        for (int x = x0; x < x1; x += step, n++)
            sum += fabsf(A[(size_t)y * w + x] - B[(size_t)(y + sy) * w + x + sx]);
    return n ? sum / n : 1e9;
}

void model_shift(const std::vector<float> &A, const std::vector<float> &B, int W, int H, int R,
                 int *dx, int *dy, double *ratio)
{
    *dx = *dy = 0;
    *ratio = 0;
    const int qw = W / 4, qh = H / 4, r = R / 4;
    std::vector<float> Aq((size_t)qw * qh), Bq((size_t)qw * qh);
    for (int y = 0; y < qh; y++)
        for (int x = 0; x < qw; x++) {
            float a = 0, b = 0;
            for (int j = 0; j < 4; j++)
                for (int i = 0; i < 4; i++) {
                    a += A[(size_t)(y * 4 + j) * W + x * 4 + i];
                    b += B[(size_t)(y * 4 + j) * W + x * 4 + i];
                }
            Aq[(size_t)y * qw + x] = a / 16;
            Bq[(size_t)y * qw + x] = b / 16;
        }
    double best = score(Aq, Bq, qw, r + 1, qw - r - 1, r + 1, qh - r - 1, 1, 0, 0);
    int bx = 0, by = 0;
    for (int sy = -(r + 1); sy <= r + 1; sy++)
        for (int sx = -(r + 1); sx <= r + 1; sx++) {
            double s = score(Aq, Bq, qw, r + 1, qw - r - 1, r + 1, qh - r - 1, 1, sx, sy);
            if (s < best - 0.0000001)
                best = s, bx = sx, by = sy;
        }
    const int m = R + 4;
    best = 1e9;
    int fx = 0, fy = 0;
    for (int sy = 4 * by - 3; sy <= 4 * by + 3; sy++)
        for (int sx = 4 * bx - 3; sx <= 4 * bx + 3; sx++) {
            if (abs(sx) > R || abs(sy) > R)
                continue;
            double s = score(A, B, W, m, W - m, m, H - m, 2, sx, sy);
            if (s < best)
                best = s, fx = sx, fy = sy;
        }
    const double zero = score(A, B, W, m, W - m, m, H - m, 2, 0, 0);
    *ratio = zero / best;
    if (best * 1.02 >= zero)
        return;
    *dx = fx;
    *dy = fy;
}

}  // namespace

// Pans of a textured picture, small and large, in every direction: the
// search finds what its two stages find by their rule.
TEST(DqPoints, ShiftSearchIsTheRule)
{
    const int W = 160, H = 120, R = W / 12;
    std::vector<float> A((size_t)W * H);
    for (size_t i = 0; i < A.size(); i++)
        A[i] = dq_rnd((uint32_t)i + 777u);
    const int pans[][2] = {{-1, 0}, {0, -1}, {1, 1}, {-2, 3}, {6, -5}, {-9, -2}, {13, 0}, {0, 12}};
    for (const auto &p : pans) {
        std::vector<float> B((size_t)W * H);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                const int sx = std::min(std::max(x - p[0], 0), W - 1);
                const int sy = std::min(std::max(y - p[1], 0), H - 1);
                B[(size_t)y * W + x] = A[(size_t)sy * W + sx];
            }
        int wx, wy, dx = 99, dy = 99;
        double ratio;
        model_shift(A, B, W, H, R, &wx, &wy, &ratio);
        dq_global_shift(A.data(), B.data(), W, H, R, &dx, &dy);
        EXPECT_EQ(wx, p[0]) << "the rule finds the pan";
        EXPECT_EQ(wy, p[1]);
        EXPECT_EQ(dx, wx) << p[0] << "," << p[1];
        EXPECT_EQ(dy, wy) << p[0] << "," << p[1];
    }
}

// A neighbour that is partly the picture moved by 2 pixels: the shift is
// taken only when it improves the match by more than 2 %.
TEST(DqPoints, ShiftNeedsTwoPercent)
{
    const int W = 160, H = 120, R = W / 12;
    std::vector<float> A((size_t)W * H);
    for (size_t i = 0; i < A.size(); i++)
        A[i] = dq_rnd((uint32_t)i + 12345u);
    auto mixed = [&](float alpha) {
        std::vector<float> B((size_t)W * H);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                const float moved = A[(size_t)y * W + std::max(x - 2, 0)];
                B[(size_t)y * W + x] = alpha * moved + (1 - alpha) * A[(size_t)y * W + x];
            }
        return B;
    };
    // The ratio of the no-shift score to the best rises with alpha; find the
    // alphas where the model gives about 1.01 and 1.03.
    float below = -1, above = -1;
    for (float alpha = 0.45f; alpha < 0.6f && (below < 0 || above < 0); alpha += 0.0005f) {
        int dx, dy;
        double ratio;
        model_shift(A, mixed(alpha), W, H, R, &dx, &dy, &ratio);
        if (below < 0 && ratio > 1.005 && ratio < 1.015)
            below = alpha;
        if (above < 0 && ratio > 1.025 && ratio < 1.035)
            above = alpha;
    }
    ASSERT_GT(below, 0);
    ASSERT_GT(above, 0);
    for (float alpha : {below, above}) {
        std::vector<float> B = mixed(alpha);
        int wx, wy, dx = 99, dy = 99;
        double ratio;
        model_shift(A, B, W, H, R, &wx, &wy, &ratio);
        dq_global_shift(A.data(), B.data(), W, H, R, &dx, &dy);
        EXPECT_EQ(dx, wx) << "alpha " << alpha << " ratio " << ratio;
        EXPECT_EQ(dy, wy);
        EXPECT_EQ(dx, alpha == above ? 2 : 0) << ratio;
    }
}

// An edge radius beyond any guide (a render scale of 1e308 gives infinity)
// saturates to the whole guide: the same picture as any radius beyond it.
TEST(DqPoints, RefineRadiusSaturates)
{
    const int mw = 28, mh = 14, W = 120, H = 60;
    std::vector<float> depth((size_t)mw * mh), rgba((size_t)W * H * 4);
    for (size_t i = 0; i < depth.size(); i++)
        depth[i] = dq_rnd((uint32_t)i + 3u);
    for (size_t i = 0; i < rgba.size(); i++)
        rgba[i] = dq_rnd((uint32_t)i + 99u);
    DepthPostSettings ps = {1, 0, 1, 500, DQ_VIEW_DEPTH, 0.5f};
    std::vector<float> ref((size_t)W * H), out((size_t)W * H), one((size_t)W * H);
    ASSERT_EQ(dq_upsample_refine(depth.data(), mw, mh, rgba.data(), W, H, 0, &ps, ref.data()), 0);
    for (float r : {INFINITY, FLT_MAX, 3e9f, 121.0f}) {
        ps.edgeRadius = r;
        ASSERT_EQ(dq_upsample_refine(depth.data(), mw, mh, rgba.data(), W, H, 0, &ps, out.data()), 0);
        EXPECT_EQ(out, ref) << r;
    }
    ps.edgeRadius = 1;
    ASSERT_EQ(dq_upsample_refine(depth.data(), mw, mh, rgba.data(), W, H, 0, &ps, one.data()), 0);
    EXPECT_NE(one, ref);
    ps.edgeRadius = NAN;  // counts as the smallest radius
    ASSERT_EQ(dq_upsample_refine(depth.data(), mw, mh, rgba.data(), W, H, 0, &ps, out.data()), 0);
    EXPECT_EQ(out, one);
}

// The frame's lumas computed once give the small luma, the guide and the
// refine the very bits they compute from the picture themselves.
TEST(DqPoints, FrameLumaOnceSameBits)
{
    const int W = 333, H = 190, mw = 98, mh = 56;  // above 64 rows: the pool runs bands
    std::vector<float> rgba((size_t)W * H * 4), depth((size_t)mw * mh);
    for (size_t i = 0; i < rgba.size(); i++)
        rgba[i] = 1.3f * dq_rnd((uint32_t)i + 7u) - 0.1f;
    for (size_t i = 0; i < depth.size(); i++)
        depth[i] = dq_rnd((uint32_t)i + 8u);
    for (int look : {DQ_LOOK_DISPLAY, DQ_LOOK_LOG, DQ_LOOK_LINEAR}) {
        std::vector<float> luma((size_t)W * H);
        dq_frame_luma(rgba.data(), W, H, look, luma.data());
        std::vector<float> a((size_t)mw * mh), b((size_t)mw * mh);
        dq_small_luma(rgba.data(), W, H, look, mw, mh, a.data());
        dq_small_luma_of(luma.data(), W, H, look, mw, mh, b.data());
        EXPECT_EQ(0, memcmp(a.data(), b.data(), a.size() * 4)) << "look " << look;
        for (float refine : {0.0f, 0.7f}) {
            DepthPostSettings ps = {1.3f, 0, refine, 6, DQ_VIEW_DEPTH, 0.5f};
            std::vector<float> p((size_t)W * H), q((size_t)W * H);
            ASSERT_EQ(dq_upsample_refine(depth.data(), mw, mh, rgba.data(), W, H, look, &ps,
                                         p.data()),
                      0);
            ASSERT_EQ(dq_upsample_refine_luma(depth.data(), mw, mh, rgba.data(), luma.data(), W, H,
                                              look, &ps, q.data()),
                      0);
            EXPECT_EQ(0, memcmp(p.data(), q.data(), p.size() * 4)) << "look " << look;
        }
    }
}
