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
#include "oq_stages.h"
#include "oq_vec.h"
#include "oq_vec_dof.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <string>
#include <vector>

#include "nr_prelude.h"

namespace oqv {
#include "oq_curves_k.h"
#include "oq_k.h"
}  // namespace oqv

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

// The depth taps in lanes against the plain road's tap, fed with the same
// pupil points: the sums agree bit for bit, across taps that land outside
// the frame, behind and in front of the pixel, in highlights, on both level
// pairs, with and without the blend, the rim hollow and the onion rings, in
// the plain and the extended form (front/back bokeh, axial colour, a bent
// focus).
TEST(OqVec, DepthTapsInLanesAddWhatThePlainTapAdds)
{
    Road restore;
    if (!oq_vec_use(1))
        GTEST_SKIP() << "no vector road on this processor";
    const int W = 41, H = 29, w2 = (W + 1) / 2, h2 = (H + 1) / 2;
    uint32_t seed = 12345u;
    auto rnd = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        return (float)(seed >> 8) / 16777216.0f;
    };
    std::vector<float> L(W * H * 3), L1(W * H * 3), L2(w2 * h2 * 3), coc(W * H * 2);
    for (float &v : L)
        v = rnd() < 0.15f ? 20.0f * rnd() : rnd();
    for (float &v : L1)
        v = rnd() < 0.15f ? 10.0f * rnd() : rnd();
    for (float &v : L2)
        v = 4.0f * rnd();
    for (int i = 0; i < W * H; i++) {
        coc[i * 2] = rnd() < 0.2f ? 0.0f : 9.0f * rnd();
        coc[i * 2 + 1] = rnd();
    }
    struct TapCase {
        float x, y, R, cp, np, ce, stretch, anaX, fb;
        int useL1;
        float rimD, rimHollow, onionK, bokehW;
        int n;
        float fbK, axK, fcDepth;  // any of the first two: the extended form
    };
    const TapCase cases[] = {
        {20, 14, 6.0f, 3.0f, 0.5f, 0.0f, 1.0f, 1.0f, 0.0f, 0, 0.0f, 0.0f, 0.0f, 0.0f, 64, 0, 0, 0},
        {3, 2, 12.0f, 0.0f, 0.9f, 0.4f, 1.3f, 1.0f, 0.6f, 0, 0.5f, 0.0f, 0.0f, 1.0f, 64, 0, 0, 0},
        {38, 27, 25.0f, 8.0f, 0.1f, 0.85f, 2.5f, 1.33f, 0.4f, 1, 1.2f, 0.5f, 0.0f, 0.5f, 64, 0, 0, 0},
        {10, 20, 4.0f, 1.0f, 0.6f, 0.2f, 1.0f, 1.0f, 0.0005f, 0, 0.3f, 0.9f, 0.35f, 1.5f, 37, 0, 0, 0},
        {30, 5, 40.0f, 9.0f, 0.3f, 0.1f, 1.1f, 1.6f, 0.0f, 1, -0.2f, 0.0f, 0.2f, 2.0f, 9, 0, 0, 0},
        {20, 14, 8.0f, 4.0f, 0.5f, 0.1f, 1.2f, 1.0f, 0.3f, 0, 0.4f, 0.0f, 0.0f, 1.0f, 64, 1.0f, 0, 0},
        {5, 25, 14.0f, 2.0f, 0.7f, 0.3f, 1.0f, 1.0f, 0.7f, 1, 0.2f, 0.3f, 0.0f, 0.5f, 64, 0, 3.0f,
         0.25f},
        {36, 8, 10.0f, 6.0f, 0.2f, 0.0f, 2.0f, 1.33f, 0.0f, 0, 1.0f, 0.0f, 0.3f, 2.0f, 45, -0.8f,
         1.5f, -0.25f},
    };
    OQG g;
    memset(&g, 0, sizeof g);
    g.w = W;
    g.h = H;
    g.thrLin = 0.7f;
    g.onionN = 3.0f;
    g.cx = 20.0f;
    g.cy = 14.0f;
    g.halfDiag = 25.0f;
    g.focus = 0.45f;
    for (const TapCase &c : cases) {
        g.anaX = c.anaX;
        g.fbK = c.fbK;
        g.axK = c.axK;
        g.fcDepth = c.fcDepth;
        g.rimHollow = c.rimHollow;
        g.onionK = c.onionK;
        oqv::OQKDof p;
        memset(&p, 0, sizeof p);
        p.fxp = c.x;
        p.fyp = c.y;
        const float dx = c.x - 20.0f, dy = c.y - 14.0f, r = sqrtf(dx * dx + dy * dy);
        p.ux = r > 1e-3f ? dx / r : 1.0f;
        p.uy = r > 1e-3f ? dy / r : 0.0f;
        p.ce = c.ce;
        p.stretch = c.stretch;
        p.R = c.R;
        p.cp = c.cp;
        p.np = c.np;
        p.soft = fmaxf(1.6f * c.R / 8.0f, 1.0f);
        p.tapA = c.R * c.R / 64.0f;
        p.rimD = c.rimD;
        p.hiW = 2.0f * c.bokehW;
        p.fb = c.fb;
        p.useL1 = c.useL1;
        p.ext = c.fbK != 0.0f || c.axK > 0.0f;
        p.sr = 0.1f;
        p.sg = 0.2f;
        p.sb = 0.3f;
        p.wr = 0.2f;
        p.wg = 0.25f;
        p.wb = 0.3f;
        std::vector<float> u(c.n), sx(c.n), sy(c.n);
        for (int i = 0; i < c.n; i++) {
            u[i] = rnd();
            const float a = 6.2831853f * rnd();
            sx[i] = u[i] * cosf(a);
            sy[i] = u[i] * sinf(a);
        }
        OqDofTaps t;
        t.L = L.data();
        t.L1 = L1.data();
        t.L2 = L2.data();
        t.coc = coc.data();
        t.W = W;
        t.H = H;
        t.l2w = w2;
        t.l2h = h2;
        t.anaX = g.anaX;
        t.thrLin = g.thrLin;
        t.thrDiv = fmaxf(g.thrLin, 1e-3f);
        t.rimHollow = g.rimHollow;
        t.onionK = g.onionK;
        t.onionW = 2.0f * 3.14159265358979f * g.onionN;
        t.fxp = p.fxp;
        t.fyp = p.fyp;
        t.ux = p.ux;
        t.uy = p.uy;
        t.omce = 1.0f - p.ce;
        t.kce = 0.35f * p.ce;
        t.stretch = p.stretch;
        t.R = p.R;
        t.cp = p.cp;
        t.np = p.np;
        t.soft = p.soft;
        t.tapA = p.tapA;
        t.rimD2 = 2.0f * p.rimD;
        t.hiW = p.hiW;
        t.fb = p.fb;
        t.useL1 = p.useL1;
        t.ext = p.ext;
        t.focus = g.focus;
        t.fcDepth = g.fcDepth;
        t.cx = g.cx;
        t.cy = g.cy;
        t.hd2 = g.halfDiag * g.halfDiag;
        t.fbK = g.fbK;
        t.axK = g.axK;
        t.axK01 = 0.10f * g.axK;
        t.sr = p.sr;
        t.sg = p.sg;
        t.sb = p.sb;
        t.wr = p.wr;
        t.wg = p.wg;
        t.wb = p.wb;
        for (int i = 0; i < c.n; i++)
            oqv::oqk_dof_tap(&g, L.data(), L1.data(), L2.data(), w2, h2, coc.data(), &p, u[i],
                             sx[i], sy[i]);
        kOqDofAvx2.taps(&t, c.n, u.data(), sx.data(), sy.data());
        const float want[6] = {p.sr, p.sg, p.sb, p.wr, p.wg, p.wb},
                    got[6] = {t.sr, t.sg, t.sb, t.wr, t.wg, t.wb};
        EXPECT_EQ(memcmp(want, got, sizeof want), 0)
            << "pixel " << c.x << "," << c.y << ": " << want[0] << " " << want[1] << " " << want[2]
            << " " << want[3] << " " << want[4] << " " << want[5] << " against " << got[0] << " "
            << got[1] << " " << got[2] << " " << got[3] << " " << got[4] << " " << got[5];
        EXPECT_GT(p.wg, 0.25f) << "some taps count";
    }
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

// The power curve's decode (x^2.4) and output encoding (x^(1/2.4)) on the
// vector road are the true powers rounded to float (the C library's double
// power standing in for the true value): at most one value in 100000 may be
// the neighbouring float.  Values from the smallest subnormal to the
// largest float, spread over every exponent, and around 1; zero, values
// below it and NaN pass unchanged, 1 stays 1 exactly, infinity and powers
// past the float range are held at the largest float; every run length
// (the tail is padded) gives the long run's values.
TEST(OqVec, PowerCurvesAreTheTruePowersRounded)
{
    Road restore;
    if (!oq_vec_use(1))
        GTEST_SKIP() << "no vector road on this processor";
    const OqVecOps *v = oq_vec();
    std::vector<float> xs;
    for (uint32_t b = 1; b < 0x7f800000u; b += 2654435u) {  // every exponent, odd mantissas
        float x;
        memcpy(&x, &b, sizeof x);
        xs.push_back(x);
    }
    for (int i = 0; i < 200000; i++)
        xs.push_back(0.5f + (float)i / 100000.0f);
    const struct {
        int curve;
        float y;
        int (*fn)(int, int, float *);
    } roads[] = {{1, 2.4f, v->dec}, {1, 1.0f / 2.4f, v->enc}};
    for (const auto &r : roads) {
        std::vector<float> out = xs;
        ASSERT_EQ(r.fn(r.curve, (int)out.size(), out.data()), 1);
        size_t off = 0;
        for (size_t i = 0; i < xs.size(); i++) {
            const double p = pow((double)xs[i], (double)r.y);
            const float want = p > 3.4028234663852886e38 ? 3.40282347e38f : (float)p;
            const float ulp = nextafterf(want, INFINITY) - want;
            off += out[i] != want;
            EXPECT_LE(fabsf(out[i] - want), ulp) << xs[i] << " ^ " << r.y;
        }
        EXPECT_LE(off, xs.size() / 100000) << r.y;
        const float odd[] = {0.0f, -0.0f, -1.0f, -1e30f, -INFINITY, NAN, 1.0f, INFINITY, 1e38f};
        float o[9];
        memcpy(o, odd, sizeof o);
        r.fn(r.curve, 9, o);
        EXPECT_EQ(memcmp(o, odd, 5 * sizeof(float)), 0) << "zero and below unchanged";
        EXPECT_TRUE(std::isnan(o[5]));
        EXPECT_EQ(o[6], 1.0f);
        EXPECT_EQ(o[7], 3.40282347e38f);
        EXPECT_EQ(o[8], r.y > 1.0f ? 3.40282347e38f : (float)pow((double)1e38f, (double)r.y));
        for (int n = 1; n <= 17; n++) {
            std::vector<float> part(xs.begin() + 3, xs.begin() + 3 + n);
            r.fn(r.curve, n, part.data());
            for (int i = 0; i < n; i++)
                EXPECT_EQ(part[i], out[3 + i]) << n;
        }
    }
}

// A frame of the settings for a w x h image, its parameter block g made from
// it (and its fields then changed by the caller where a case needs it).
LensFrame *frame_for(const LensSettings &s, int w, int h, OQG *g)
{
    LensFrame *f = static_cast<LensFrame *>(calloc(1, sizeof(LensFrame)));
    if (!f)
        return nullptr;
    frame_setup(f, &s, w, h);
    oq_gpu_from_frame(f, g);
    f->gp = g;
    return f;
}

// The box passes keep their sums in double on both roads, with the same
// operations per value: the vector road gives the plain road's bits, along
// rows and along columns, for images narrower than a vector and radii past
// the image, whatever the band split.  Each value is its window's mean
// (indices clamped to the edges) within float rounding.
TEST(OqVec, BoxPassesGiveThePlainRoadsBits)
{
    Road restore;
    if (!oq_vec_use(1))
        GTEST_SKIP() << "no vector road on this processor";
    const int sizes[][2] = {{1, 5}, {2, 3}, {7, 9}, {13, 66}, {150, 70}, {3, 1}};
    for (const auto &sz : sizes) {
        const int W = sz[0], H = sz[1];
        // The source holds its pixels and not a float more: a pass reads
        // nothing past it.
        std::vector<float> apx((size_t)W * H * 3);
        LensImage a = {apx.data(), W, H}, p, v;
        ASSERT_EQ(oq_img_alloc(&p, W, H), 0);
        ASSERT_EQ(oq_img_alloc(&v, W, H), 0);
        // Bright values in the thousands beside values near 0.01.
        for (size_t i = 0; i < (size_t)W * H * 3; i++) {
            const unsigned u = (unsigned)(i * 2654435761u) >> 20;
            a.data[i] = (u & 15) == 0 ? 2500.0f + (float)u : (float)(u % 97) / 4096.0f;
        }
        for (int dir = 0; dir < 2; dir++)
            for (int r : {1, 2, 6, 40}) {
                for (int threads : {1, 5}) {
                    oq_vec_use(0);
                    oq_box_pass(&a, &p, r, dir, 1);
                    oq_vec_use(1);
                    oq_box_pass(&a, &v, r, dir, threads);
                    EXPECT_EQ(memcmp(p.data, v.data, (size_t)W * H * 3 * sizeof(float)), 0)
                        << W << " x " << H << " direction " << dir << " radius " << r
                        << " threads " << threads;
                }
                const int len = dir == 0 ? W : H;
                size_t off = 0;
                for (int y = 0; y < H; y++)
                    for (int x = 0; x < W; x++)
                        for (int k = 0; k < 3; k++) {
                            double sum = 0.0;
                            for (int o = -r; o <= r; o++) {
                                int i = (dir == 0 ? x : y) + o;
                                i = i < 0 ? 0 : (i >= len ? len - 1 : i);
                                const int xx = dir == 0 ? i : x, yy = dir == 0 ? y : i;
                                sum += a.data[((size_t)yy * W + xx) * 3 + k];
                            }
                            const double want = sum / (2 * r + 1);
                            const double got = v.data[((size_t)y * W + x) * 3 + k];
                            off += !(fabs(got - want) <= 2e-6 * fabs(want) + 1e-9);
                        }
                EXPECT_EQ(off, 0u) << W << " x " << H << " direction " << dir << " radius " << r;
            }
        oq_img_free(&p);
        oq_img_free(&v);
    }
}

// The compactness map, the ghost source seen through the aperture polygon
// and the ghosts of both roads, bit for bit: a lone lamp passes at the
// smallest ring, a bright wall and a bright line do not, on layers small
// enough that every ring radius is its floor of 2 and large enough for all
// 48 directions.
TEST(OqVec, CompactnessAndGhostsOfBothRoadsAreTheSame)
{
    Road restore;
    if (!oq_vec_use(1))
        GTEST_SKIP() << "no vector road on this processor";
    // The defaults at two sizes, and every character (halo, mirror share,
    // dispersion and oval pupil as each has them) on a small layer.
    std::vector<std::pair<int, int>> runs = {{40, 0}, {400, 0}};
    for (int c = 1; c < OQ_CHAR_COUNT; c++)
        runs.push_back({40, c});
    for (const auto &run : runs) {
        const int h = run.first, w = h * 3 / 2;
        LensSettings s;
        oq_default_params(&s);
        s.character = run.second;
        OQG g;
        LensFrame *f = frame_for(s, w, h, &g);
        ASSERT_NE(f, nullptr);
        f->dsF = 1;
        g.dsF = 1;
        ASSERT_EQ(oq_img_alloc(&f->L, w, h), 0);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                float *p = f->L.data + ((size_t)y * w + x) * 3;
                const float v = x < w / 4 ? 40.0f : (y == h / 2 ? 30.0f : 0.02f * (x % 7));
                p[0] = p[1] = p[2] = v;
            }
        const int lx = w * 3 / 4, ly = h / 5;
        for (int k = 0; k < 3; k++)
            f->L.data[((size_t)ly * w + lx) * 3 + k] = 50.0f;
        std::vector<float> maps[2], polys[2], ghosts[2];
        for (int road = 0; road < 2; road++) {
            oq_vec_use(road);
            ASSERT_EQ(compact_cpu(f, 3), 0);
            maps[road].assign(f->cw.data, f->cw.data + (size_t)w * h * 3);
            // The ghost source through the aperture polygon, and the ghosts.
            ASSERT_EQ(oq_img_alloc(&f->P, w, h), 0);
            ASSERT_EQ(oq_img_alloc(&f->ghost, w, h), 0);
            ASSERT_EQ(ghost_cpu(f, 3), 0);
            polys[road].assign(f->P.data, f->P.data + (size_t)w * h * 3);
            ghosts[road].assign(f->ghost.data, f->ghost.data + (size_t)w * h * 3);
            oq_img_free(&f->cw);
            oq_img_free(&f->S);
            oq_img_free(&f->P);
            oq_img_free(&f->ghost);
        }
        EXPECT_EQ(maps[0], maps[1]) << h << " " << run.second;
        EXPECT_EQ(polys[0], polys[1]) << h << " " << run.second;
        EXPECT_EQ(ghosts[0], ghosts[1]) << h << " " << run.second;
        float lit = 0.0f;
        for (float v : ghosts[1])
            lit = fmaxf(lit, v);
        EXPECT_GT(lit, 0.0f) << "some ghost light: " << h << " " << run.second;
        if (run.second != 0) {
            oq_img_free(&f->L);
            free(f);
            continue;
        }
        float most = 0.0f;
        for (float v : polys[1])
            most = fmaxf(most, v);
        EXPECT_GT(most, 0.0f) << h;
        EXPECT_EQ(maps[1][((size_t)ly * w + lx) * 3], 1.0f) << h;
        EXPECT_EQ(maps[1][((size_t)(h / 3) * w + w / 8) * 3], 0.0f) << h;
        EXPECT_EQ(maps[1][((size_t)(h / 2) * w + w / 2) * 3], 0.0f) << h;
        oq_img_free(&f->L);
        free(f);
    }
}

// The distortion and fringe rows of both roads, bit for bit, for rows that
// are not a whole number of vectors, samples clamped at every edge (strong
// barrel and pincushion, breathing, a strong fringe) and the clean zone,
// where the fringe copies its source.
TEST(OqVec, DistortionAndFringeRowsOfBothRoadsAreTheSame)
{
    Road restore;
    if (!oq_vec_use(1))
        GTEST_SKIP() << "no vector road on this processor";
    struct Warp {
        double distortion, breathing, fringe;
    };
    const Warp cases[] = {{-0.9, 0.0, 3.0}, {0.9, 1.0, 1.0}, {0.0, -1.0, 0.0}};
    for (const int w : {13, 203})
        for (const Warp &c : cases) {
            const int h = 37;
            LensSettings s;
            oq_default_params(&s);
            s.distortion = c.distortion;
            s.breathing = c.breathing;
            s.fringe = c.fringe;
            s.zoneSize = 0.1;
            OQG g;
            LensFrame *f = frame_for(s, w, h, &g);
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(oq_img_alloc(&f->L1, w, h), 0);
            ASSERT_EQ(oq_img_alloc(&f->L, w, h), 0);
            for (size_t i = 0; i < (size_t)w * h * 3; i++)
                f->L1.data[i] = (float)(((unsigned)i * 2654435761u) >> 22) / 37.0f;
            std::vector<float> out[2][2];
            for (int road = 0; road < 2; road++) {
                oq_vec_use(road);
                distort_rows(f, 0, h);
                out[road][0].assign(f->L.data, f->L.data + (size_t)w * h * 3);
                fringe_rows(f, 0, h);
                out[road][1].assign(f->L.data, f->L.data + (size_t)w * h * 3);
            }
            EXPECT_EQ(out[0][0], out[1][0]) << w << " distortion " << c.distortion;
            EXPECT_EQ(out[0][1], out[1][1]) << w << " fringe " << c.fringe;
            // The optical centre's pixel is inside the clean zone.
            const size_t mid = ((size_t)(h / 2) * w + w / 2) * 3;
            EXPECT_EQ(out[1][1][mid], f->L1.data[mid]);
            EXPECT_EQ(out[1][1][mid + 2], f->L1.data[mid + 2]);
            oq_img_free(&f->L);
            oq_img_free(&f->L1);
            free(f);
        }
}

// The composite of the result views in lanes gives the plain road's bits
// with the linear output curve (streaks, halation, tone slope, output gamut
// and vignette on), rows that are not a whole number of vectors included.
TEST(OqVec, CompositeRowsOfBothRoadsAreTheSame)
{
    Road restore;
    if (!oq_vec_use(1))
        GTEST_SKIP() << "no vector road on this processor";
    const int w = 203, h = 60;
    for (const int view : {0, 6}) {
        LensSettings s;
        oq_default_params(&s);
        s.character = 13;  // streaks
        s.view = view;
        s.curveOut = 1;  // linear
        s.gamutOut = 3;
        s.intensity = 1.5;
        OQG g;
        LensFrame *f = frame_for(s, w, h, &g);
        ASSERT_NE(f, nullptr);
        f->glowKeep = 0.8f;
        f->mistGlow = 0.7f;
        f->contrast = 0.3f;
        f->sfx = 4;
        f->sfy = 1;
        oq_gpu_from_frame(f, &g);
        g.sfx = 4;
        g.sfy = 1;
        ASSERT_GT(g.streakK, 0.0f);
        ASSERT_EQ(g.curveOut, 0);
        const int lw = (w + f->dsF - 1) / f->dsF, lh = (h + f->dsF - 1) / f->dsF;
        LensImage *layers[] = {&f->mist, &f->glow, &f->ghost, &f->hiD};
        ASSERT_EQ(oq_img_alloc(&f->lens, w, h), 0);
        ASSERT_EQ(oq_img_alloc(&f->hiS, (w + 3) / 4, h), 0);
        for (LensImage *im : layers)
            ASSERT_EQ(oq_img_alloc(im, lw, lh), 0);
        auto fill = [](LensImage *im, unsigned salt, float scale) {
            for (size_t i = 0; i < (size_t)im->w * im->h * 3; i++)
                im->data[i] = (float)((((unsigned)i + salt) * 2654435761u) >> 22) * scale;
        };
        fill(&f->lens, 1, 1.0f / 200.0f);
        fill(&f->hiS, 2, 1.0f / 300.0f);
        for (int i = 0; i < 4; i++)
            fill(layers[i], 3 + i, 1.0f / 900.0f);
        std::vector<float> src((size_t)w * h * 4, 0.25f), out[2];
        f->src = src.data();
        f->sstride = w * 4;
        f->scomps = 4;
        f->dstride = w * 4;
        f->dcomps = 4;
        f->veil[0] = 0.01f;
        f->veil[1] = 0.02f;
        f->veil[2] = 0.03f;
        f->sgain = 0.8f;
        for (int road = 0; road < 2; road++) {
            out[road].assign(src.size(), -1.0f);
            f->dst = out[road].data();
            oq_vec_use(road);
            comp_rows(f, 0, h);
        }
        EXPECT_EQ(out[0], out[1]) << "view " << view;
        oq_img_free(&f->lens);
        oq_img_free(&f->hiS);
        for (LensImage *im : layers)
            oq_img_free(im);
        free(f);
    }
}

// With the linear input curve the decode of both roads is the same bit for
// bit: highlights expanded, light past the saturation held there (also after
// the input gamut), infinities saturated, NaN as 0: every value finite.
TEST(OqVec, LinearDecodeOfBothRoadsIsTheSame)
{
    Road restore;
    if (!oq_vec_use(1))
        GTEST_SKIP() << "no vector road on this processor";
    const int w = 29, h = 3;
    const float odd[] = {NAN, INFINITY, -INFINITY, 1e30f, -1e30f, 3e18f, 0.0f, -0.0f, 7.5f};
    std::vector<float> src((size_t)w * h * 4);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = i % 5 == 0 ? odd[(i / 5) % 9] : (float)((i * 2654435761u) >> 24) / 40.0f;
    for (const int gamut : {0, 3}) {
        LensSettings s;
        oq_default_params(&s);
        s.curve = 0;
        s.gamutIn = gamut;
        OQG g;
        LensFrame *f = frame_for(s, w, h, &g);
        ASSERT_NE(f, nullptr);
        f->src = src.data();
        f->sstride = w * 4;
        f->scomps = 4;
        ASSERT_EQ(oq_img_alloc(&f->L1, w, h), 0);
        std::vector<float> out[2];
        for (int road = 0; road < 2; road++) {
            oq_vec_use(road);
            decode_rows(f, 0, h);
            out[road].assign(f->L1.data, f->L1.data + (size_t)w * h * 3);
        }
        EXPECT_EQ(memcmp(out[0].data(), out[1].data(), out[0].size() * sizeof(float)), 0) << gamut;
        for (float v : out[1])
            ASSERT_TRUE(std::isfinite(v)) << v;
        oq_img_free(&f->L1);
        free(f);
    }
}

// The true-light area average of both roads, bit for bit: highlights far
// above the start and just above it, blocks cut at the right and bottom
// edges; a block of one light below the start is its plain mean.
TEST(OqVec, TrueLightAverageOfBothRoadsIsTheSame)
{
    Road restore;
    if (!oq_vec_use(1))
        GTEST_SKIP() << "no vector road on this processor";
    const int w = 37, h = 23;
    std::vector<float> px((size_t)w * h * 3);
    for (size_t i = 0; i < px.size(); i++) {
        const unsigned u = ((unsigned)i * 2654435761u) >> 22;
        px[i] = u % 7 == 0 ? 500.0f * (float)(u % 13) : (float)(u % 300) / 100.0f;
    }
    for (int k = 0; k < 3; k++)
        px[k] = px[3 + k] = px[w * 3 + k] = px[w * 3 + 3 + k] = 0.25f;
    LensImage src = {px.data(), w, h};
    for (const int fx : {1, 2, 4, 5})
        for (const int fy : {1, 3, 4}) {
            LensImage a = {nullptr, 0, 0}, b = {nullptr, 0, 0};
            oq_vec_use(0);
            ASSERT_EQ(downsample_x(&src, &a, fx, fy, 1, 0.6f, 12.0f), 0);
            oq_vec_use(1);
            ASSERT_EQ(downsample_x(&src, &b, fx, fy, 3, 0.6f, 12.0f), 0);
            ASSERT_EQ(a.w, (w + fx - 1) / fx);
            ASSERT_EQ(a.h, (h + fy - 1) / fy);
            EXPECT_EQ(memcmp(a.data, b.data, (size_t)a.w * a.h * 3 * sizeof(float)), 0)
                << fx << " x " << fy;
            if (fx == 2 && fy == 1) {
                EXPECT_EQ(b.data[0], 0.25f);
            }
            oq_img_free(&a);
            oq_img_free(&b);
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
