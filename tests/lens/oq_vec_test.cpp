// NARV Lens engine: the CPU stages' vector road against the plain road.  The
// vector road's sines, cosines and powers differ from the C library's by
// float rounding only (one unit in the last place, in about one value in a
// hundred), so the output values stay within 4e-6 of the plain road's
// (relative), or 1e-7 near zero.  The flare gates and the highlight
// extraction near their thresholds magnify a single unit in the last place
// of an input: at most one value in 100000 may then be further off, and
// none by more than 2e-5.  A pixel's result never depends on the worker
// count.
#include "oq_core.h"
#include "oq_vec.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

struct Pic {
    int w, h;
    std::vector<float> px;  // RGBA
    float *at(int x, int y) { return px.data() + ((size_t)y * w + x) * 4; }
};

// A graded picture with lamps, glints and a bright bar over the code-value
// range, values below 0 and above 1 included; alpha holds a depth ramp with
// a near disc, so the depth bokeh has both sides of the focus.
Pic scene(int w, int h)
{
    Pic p{w, h, std::vector<float>((size_t)w * h * 4)};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            float *q = p.at(x, y);
            q[0] = -0.02f + 0.9f * x / w;
            q[1] = 0.05f + 0.6f * y / h + 0.1f * sinf(0.21f * x);
            q[2] = 0.4f - 0.3f * x / w + 0.05f * cosf(0.13f * y);
            const float dx = x - 0.6f * w, dy = y - 0.4f * h;
            q[3] = dx * dx + dy * dy < 0.03f * w * w ? 0.95f : (float)y / (float)(h - 1);
        }
    const int lamps[][3] = {{w / 5, h / 4, 2}, {w * 2 / 3, h / 2, 1}, {w / 2, h * 4 / 5, 3},
                            {w - 8, 6, 1}, {10, h - 12, 1}};
    for (const auto &l : lamps)
        for (int y = l[1] - l[2]; y <= l[1] + l[2]; y++)
            for (int x = l[0] - l[2]; x <= l[0] + l[2]; x++)
                for (int k = 0; k < 3; k++)
                    p.at(x, y)[k] = 9.0f;
    for (int x = w / 8; x < w / 3; x++)
        for (int k = 0; k < 3; k++)
            p.at(x, h - 25)[k] = 1.8f;
    return p;
}

std::vector<float> render(const Pic &src, const LensSettings &s, int depth, int threads)
{
    std::vector<float> out(src.px.size(), -7.0f);
    LensDepthView d = {src.px.data(), src.w * 4, 4, 3, src.w, src.h};
    EXPECT_EQ(oq_process_ex(src.px.data(), src.w, src.h, src.w * 4, 4, out.data(), src.w * 4, 4,
                            &s, 0, threads, depth ? &d : nullptr),
              0);
    return out;
}

struct Road {
    ~Road() { oq_vec_use(1); }
};

struct Case {
    const char *name;
    int character, view, depth, quality;
    double aperture, spikes, blendMix;
    int blendChar;
    double frontBack, axialCA;
};

void settings_of(const Case &c, LensSettings *s)
{
    oq_default_params(s);
    s->character = c.character;
    s->view = c.view;
    s->depthBokeh = c.depth;
    s->quality = c.quality;
    s->aperture = c.aperture;
    s->spikes = c.spikes;
    s->blendMix = c.blendMix;
    s->blendChar = c.blendChar;
    s->frontBack = c.frontBack;
    s->axialCA = c.axialCA;
    s->threshold = 0.6;
}

TEST(OqVec, VectorRoadKeepsThePlainRoadsPictureWithinRounding)
{
    Road restore;
    if (!oq_vec_use(1))
        GTEST_SKIP() << "no vector road on this processor";
    const Pic src = scene(256, 400);  // 400 rows: ghost layer at a third
    std::vector<Case> cases;
    for (int ch = 0; ch < OQ_CHAR_COUNT; ch++)
        cases.push_back({"character", ch, 0, 0, ch % 3, ch % 2 ? 1.4 : 5.6, ch % 4 == 0 ? 1.0 : 0.0,
                         0, 0, 0, 0});
    const Case more[] = {
        {"depth", 0, 0, 1, 1, 1.4, 0, 0, 0, 0, 0},
        {"depth best", 7, 0, 1, 2, 2.0, 1, 0, 0, 0, 0},
        {"depth blended shapes", 2, 0, 1, 1, 1.4, 0, 0.5, 9, 0, 0},
        {"depth front/back axial", 5, 0, 1, 1, 1.4, 0, 0, 0, 0.8, 1.5},
        {"depth map view", 3, 4, 1, 1, 1.4, 0, 0, 0, 0, 0},
        {"clean zone view", 0, 1, 0, 1, 1.4, 0, 0, 0, 0, 0},
        {"highlights view", 5, 2, 0, 1, 1.4, 0, 0, 0, 0, 0},
        {"flare only", 13, 3, 0, 1, 1.4, 1, 0, 0, 0, 0},
        {"split view", 6, 5, 0, 1, 1.4, 0, 0, 0, 0, 0},
        {"flare sources", 12, 6, 0, 1, 1.4, 1, 0, 0, 0, 0},
    };
    cases.insert(cases.end(), std::begin(more), std::end(more));
    double worst = 0;
    for (const Case &c : cases) {
        LensSettings s;
        settings_of(c, &s);
        const std::string name = std::string(c.name) + " " + std::to_string(c.character);
        ASSERT_EQ(oq_vec_use(0), 0);
        const std::vector<float> plain = render(src, s, c.depth, 4);
        ASSERT_EQ(oq_vec_use(1), 1);
        const std::vector<float> vec = render(src, s, c.depth, 4);
        size_t off = 0, bad = 0, first = 0;
        for (size_t i = 0; i < plain.size(); i++) {
            const double d = fabs((double)vec[i] - plain[i]), a = fabs((double)plain[i]);
            off += !(d <= 4e-6 * a || d <= 1e-7);
            if (!(d <= 2e-5 * a || d <= 1e-7) && bad++ == 0)
                first = i;
            if (a > 1e-7)
                worst = fmax(worst, d / a);
        }
        EXPECT_LE(off, plain.size() / 100000) << name;
        EXPECT_EQ(bad, 0u) << name << ": first at value " << first << ", " << plain[first]
                           << " against " << vec[first];
        // The lanes go across one pixel's taps or one row's values: the
        // worker count changes no bit.
        EXPECT_EQ(render(src, s, c.depth, 1), vec) << name;
        EXPECT_EQ(render(src, s, c.depth, 7), vec) << name;
    }
    printf("largest relative difference from the plain road: %.3g\n", worst);
}

// The gather's tap sum on the vector road against the formula written out
// one tap and one channel at a time: each sample is the bilinear blend of
// its quad (rows first, then columns), moved by b toward a second sample,
// weighted and added to the running sum in tap order.  The values span
// seven decades, so any other order of the sums changes bits.
TEST(OqVec, TapSumAddsEveryTapInOrderWithTheFormulasRoundings)
{
    Road restore;
    if (!oq_vec_use(1))
        GTEST_SKIP() << "no vector road on this processor";
    const OqVecOps *v = oq_vec();
    const int W = 23, H = 17, W2 = 12, H2 = 9;
    std::vector<float> img((size_t)W * H * 3 + 1), img2((size_t)W2 * H2 * 3 + 1);
    unsigned h = 12345;
    auto rnd = [&h]() {
        h = h * 1664525u + 1013904223u;
        return (float)(h >> 8) / 16777216.0f;
    };
    for (float &x : img)
        x = rnd() < 0.2f ? 1e6f * rnd() : rnd() - 0.25f;
    for (float &x : img2)
        x = rnd() < 0.1f ? 3e5f * rnd() : 0.1f * rnd();
    img[0] = -0.0f;
    enum { N = 96 };
    int q[N], q2[N];
    float fx[N], fy[N], fx2[N], fy2[N], wt[N];
    for (int i = 0; i < N; i++) {
        q[i] = ((int)(rnd() * (H - 1)) * W + (int)(rnd() * (W - 1))) * 3;
        q2[i] = ((int)(rnd() * (H2 - 1)) * W2 + (int)(rnd() * (W2 - 1))) * 3;
        fx[i] = i % 7 == 0 ? 0.0f : rnd();
        fy[i] = i % 5 == 0 ? 0.0f : rnd();
        fx2[i] = rnd();
        fy2[i] = rnd();
        wt[i] = 0.5f + 3.0f * rnd();
    }
    auto bilin = [](const float *im, int row, int qq, float ax, float ay, int k) {
        const float a = im[qq + k], b = im[qq + 3 + k], c = im[qq + row + k],
                    d = im[qq + row + 3 + k];
        const float t = a + (b - a) * ax;
        const float u = c + (d - c) * ax;
        return t + (u - t) * ay;
    };
    struct Mode {
        const char *name;
        int second;  // 0 none, 1 the same quads of a second full-size image, 2 a half image
        float b;
    };
    const Mode modes[] = {{"unblended", 0, 0.0f}, {"toward L1", 1, 0.37f}, {"toward L2", 2, 0.81f}};
    for (const Mode &m : modes)
        for (int n : {2, 24, 64, 96}) {
            std::vector<float> l1(img.size());
            for (size_t i = 0; i < l1.size(); i++)
                l1[i] = img[(i * 7) % img.size()] * 0.5f;
            OqTapSum t = {img.data(), q, fx, fy, W * 3, nullptr, q, fx, fy, W * 3, m.b, wt};
            if (m.second == 1)
                t.img2 = l1.data();
            if (m.second == 2) {
                t.img2 = img2.data();
                t.q2 = q2;
                t.fx2 = fx2;
                t.fy2 = fy2;
                t.row2 = W2 * 3;
            }
            float want[3] = {0.25f, -3.0f, 1e5f}, got[3] = {want[0], want[1], want[2]};
            for (int i = 0; i < n; i++)
                for (int k = 0; k < 3; k++) {
                    float s1 = bilin(t.img, t.row, t.q[i], t.fx[i], t.fy[i], k);
                    if (t.img2) {
                        const float s2 = bilin(t.img2, t.row2, t.q2[i], t.fx2[i], t.fy2[i], k);
                        s1 = s1 + (s2 - s1) * m.b;
                    }
                    want[k] = want[k] + s1 * wt[i];
                }
            v->tap_sum(&t, n, got);
            for (int k = 0; k < 3; k++)
                EXPECT_EQ(memcmp(&got[k], &want[k], sizeof(float)), 0)
                    << m.name << ", " << n << " taps, channel " << k << ": " << got[k]
                    << " against " << want[k];
        }
}

// The vector road's sines and cosines are the true values rounded to float
// (the C library's double functions stand in for the true values): at most
// one value in 100000 may be the neighbouring float, where the true value
// lies almost halfway between two.  Angles of the swirl (small, on both
// sides of 1/64 and 1/16), of the ring (one turn) and far out to 8192, runs of every length (the tail is
// padded), and beyond 8192 or not finite the C library's float functions.
TEST(OqVec, SinesAndCosinesAreTheTrueValuesRounded)
{
    Road restore;
    if (!oq_vec_use(1))
        GTEST_SKIP() << "no vector road on this processor";
    const OqVecOps *v = oq_vec();
    // Each range in a run of its own, so runs of eight lanes lie within one.
    std::vector<float> th;
    const float ranges[][2] = {{-0.0156f, 0.0156f}, {-0.07f, 0.07f}, {-1.3f, 1.3f},
                               {0.0f, 6.5f}, {-8192.0f, 8192.0f}};
    for (const auto &r : ranges)
        for (int i = 0; i < 100000; i++)
            th.push_back(r[0] + (r[1] - r[0]) * ((float)i / 100000.0f));
    const float exact[] = {0.015625f, -0.015625f, 0.0625f, 0.015625001f, 0.0625001f,
                           0.0f,      -0.0f,      1.5707964f, -1.5707964f, 3.1415927f,
                           4.712389f, 0.7853982f, 0.78539819f, 8192.0f, -8192.0f,
                           1e-30f,    -1e-30f};
    th.insert(th.end(), std::begin(exact), std::end(exact));
    std::vector<float> cs(th.size()), sn(th.size());
    v->sincos((int)th.size(), th.data(), cs.data(), sn.data());
    size_t off = 0;
    for (size_t i = 0; i < th.size(); i++) {
        const float c = (float)cos((double)th[i]), s = (float)sin((double)th[i]);
        off += (cs[i] != c) + (sn[i] != s);
        EXPECT_LE(fabsf(cs[i] - c), nextafterf(fabsf(c), 2.0f) - fabsf(c)) << th[i];
        EXPECT_LE(fabsf(sn[i] - s), nextafterf(fabsf(s), 2.0f) - fabsf(s)) << th[i];
    }
    EXPECT_LE(off, th.size() * 2 / 100000);
    // The sign of a zero sine follows the angle's.
    EXPECT_TRUE(signbit(sn[th.size() - 11]));
    EXPECT_FALSE(signbit(sn[th.size() - 12]));
    // Short runs: every length up to 17 gives the same values as the long run.
    for (int n = 1; n <= 17; n++) {
        std::vector<float> c2(n), s2(n);
        v->sincos(n, th.data() + 5, c2.data(), s2.data());
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(c2[i], cs[5 + i]) << n;
            EXPECT_EQ(s2[i], sn[5 + i]) << n;
        }
    }
    const float far[] = {1e5f, -3e6f, INFINITY, -INFINITY, NAN, 0.5f, 2.0f, 100.0f, 8193.0f};
    float c8[9], s8[9];
    v->sincos(9, far, c8, s8);
    for (int i = 0; i < 9; i++) {
        if (isnan(cosf(far[i]))) {
            EXPECT_TRUE(isnan(c8[i]) && isnan(s8[i])) << far[i];
            continue;
        }
        EXPECT_EQ(c8[i], cosf(far[i])) << far[i];
        EXPECT_EQ(s8[i], sinf(far[i])) << far[i];
    }
}

TEST(OqVec, PlainRoadOnRequest)
{
    Road restore;
    EXPECT_EQ(oq_vec_use(0), 0);
    EXPECT_EQ(oq_vec(), nullptr);
    if (oq_vec_use(1)) {
        EXPECT_NE(oq_vec(), nullptr);
    }
}

}  // namespace
