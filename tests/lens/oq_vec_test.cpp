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

#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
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
    for (const int h : {40, 400}) {
        const int w = h * 3 / 2;
        LensSettings s;
        oq_default_params(&s);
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
        EXPECT_EQ(maps[0], maps[1]) << h;
        EXPECT_EQ(polys[0], polys[1]) << h;
        EXPECT_EQ(ghosts[0], ghosts[1]) << h;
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
            if (fx == 2 && fy == 1)
                EXPECT_EQ(b.data[0], 0.25f);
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
