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
#include "oq_vec_dof.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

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
