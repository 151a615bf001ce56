// NARV Lens engine: the parameter block, the kernel-subset samplers and the
// whole CPU frame road on small synthetic pictures (properties, not bytes).
// With OQ_DUMP_DIR set, every picture is also written there as a PNG.
#include "oq_core.h"
#include "oq_curves.h"
#include "oq_stages.h"
#include "oq_vec.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "imageio.h"
#include "nr_prelude.h"

namespace oqt {
#include "oq_curves_k.h"
#include "oq_k.h"
}  // namespace oqt

namespace {

struct Pic {
    int w, h, comps;
    std::vector<float> px;
    float *at(int x, int y) { return px.data() + ((size_t)y * w + x) * comps; }
    const float *at(int x, int y) const { return px.data() + ((size_t)y * w + x) * comps; }
};

Pic make(int w, int h, int comps, float v)
{
    Pic p{w, h, comps, std::vector<float>((size_t)w * h * comps, v)};
    if (comps == 4)
        for (size_t i = 3; i < p.px.size(); i += 4)
            p.px[i] = 1.0f;
    return p;
}

void lamp(Pic &p, int cx, int cy, int r, float v)
{
    for (int y = cy - r; y <= cy + r; y++)
        for (int x = cx - r; x <= cx + r; x++)
            if (x >= 0 && y >= 0 && x < p.w && y < p.h)
                for (int k = 0; k < 3; k++)
                    p.at(x, y)[k] = v;
}

void dump(const Pic &p, const char *name)
{
    const char *dir = getenv("OQ_DUMP_DIR");
    if (!dir || !*dir)
        return;
    NhImage im;
    im.w = p.w;
    im.h = p.h;
    im.comps = 3;
    im.px.resize((size_t)p.w * p.h * 3);
    for (int y = 0; y < p.h; y++)
        for (int x = 0; x < p.w; x++)
            for (int k = 0; k < 3; k++) {
                float v = p.at(x, y)[k];
                im.px[((size_t)y * p.w + x) * 3 + k] = v < 0 ? 0 : (v > 1 ? 1 : v);
            }
    nh_write_png((std::string(dir) + "/" + name + ".png").c_str(), im, 8, nullptr, 0);
}

Pic render(const Pic &src, const LensSettings &s, int threads = 0,
           const LensDepthView *depth = nullptr, const char *name = nullptr)
{
    Pic out = make(src.w, src.h, 4, -1.0f);
    EXPECT_EQ(oq_process_ex(src.px.data(), src.w, src.h, (int64_t)src.w * src.comps, src.comps,
                            out.px.data(), (int64_t)src.w * 4, 4, &s, 0, threads, depth),
              0);
    if (name)
        dump(out, name);
    return out;
}

float luma(const float *p)
{
    return 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
}

// Mean luminance over a box.
float mean_l(const Pic &p, int x0, int y0, int x1, int y1)
{
    double s = 0;
    int n = 0;
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++, n++)
            s += luma(p.at(x, y));
    return (float)(s / n);
}

float max_luma(const Pic &p)
{
    float m = 0;
    for (int y = 0; y < p.h; y++)
        for (int x = 0; x < p.w; x++)
            m = fmaxf(m, luma(p.at(x, y)));
    return m;
}

// A detailed picture: a fine checker of two greys with thin bright lines.
Pic texture(int w, int h)
{
    Pic p = make(w, h, 4, 0.0f);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            float v = (((x / 4) ^ (y / 4)) & 1) ? 0.55f : 0.3f;
            if (x % 40 == 0 || y % 40 == 0)
                v = 0.75f;
            for (int k = 0; k < 3; k++)
                p.at(x, y)[k] = v;
        }
    return p;
}

TEST(OqBlock, FrameSetupAndBlockAtDefaults)
{
    LensSettings s;
    oq_default_params(&s);
    // rows, dsF, sfx, sfy
    const int cases[][4] = {{359, 1, 1, 1}, {720, 3, 3, 1}, {1080, 4, 4, 1}, {2160, 8, 8, 2}};
    LensFrame *f = static_cast<LensFrame *>(calloc(1, sizeof(LensFrame)));
    for (const auto &c : cases) {
        SCOPED_TRACE(c[0]);
        const int w = c[0] * 16 / 9;
        frame_setup(f, &s, w, c[0]);
        OQG g;
        memset(&g, 0x5a, sizeof g);
        ASSERT_EQ(oq_fill_gpu(&s, w, c[0], 0, &g), 0);
        EXPECT_TRUE(oq_gpu_valid(&g, w, c[0]));
        EXPECT_NEAR(g.swirlK, 0.0352f, 1e-6f);
        EXPECT_NEAR(g.distK, -0.00405f, 1e-7f);
        EXPECT_EQ(g.ntaps, 48);
        EXPECT_EQ(g.dsF, c[1]);
        EXPECT_EQ(f->dsF, c[1]);
        EXPECT_EQ(g.sfx, c[2]);
        EXPECT_EQ(g.sfy, c[3]);
        EXPECT_EQ(g.tile, 16);
        EXPECT_EQ(g.tilesW, (w + 15) / 16);
        EXPECT_EQ(g.ghostOn, 1);
        EXPECT_EQ(g.streakOn, 0);
        EXPECT_EQ(memcmp(g.tapX, f->tapX, 48 * 4), 0);
        EXPECT_EQ(g.thrHot, f->thrHot);
        EXPECT_EQ(g.cmpK1, f->cmpK1);
        EXPECT_EQ(memcmp(g.mOut, f->mOut, sizeof g.mOut), 0);
        for (int i = 48; i < OQG_TAPS; i++)
            ASSERT_TRUE(g.tapX[i] == 0 && g.tapY[i] == 0 && g.tapRim[i] == 0) << i;
        EXPECT_EQ(g.reserved0 | g.reserved1 | g.reserved2[0] | g.reserved2[1] | g.reserved4[0] |
                      g.reserved4[1],
                  0);
        EXPECT_TRUE(g.reserved3[0] == 0 && g.reserved3[1] == 0 && g.reserved5[0] == 0 &&
                    g.reserved5[1] == 0);
    }
    OQG g;
    ASSERT_EQ(oq_fill_gpu(&s, 1920, 1080, 0, &g), 0);
    EXPECT_EQ(g.tilesW, 120);
    EXPECT_EQ(g.tilesH, 68);
    s.quality = 0;
    ASSERT_EQ(oq_fill_gpu(&s, 1920, 1080, 0, &g), 0);
    EXPECT_EQ(g.ntaps, 24);
    EXPECT_EQ(g.tapX[24], 0.0f);
    // A damaged block is refused: zero, tile 0, taps 0, another size.
    OQG bad;
    memset(&bad, 0, sizeof bad);
    EXPECT_FALSE(oq_gpu_valid(&bad, 1920, 1080));
    bad = g;
    bad.tile = 0;
    EXPECT_FALSE(oq_gpu_valid(&bad, 1920, 1080));
    bad = g;
    bad.ntaps = 0;
    EXPECT_FALSE(oq_gpu_valid(&bad, 1920, 1080));
    EXPECT_FALSE(oq_gpu_valid(&g, 1920, 1079));
    free(f);
}

TEST(OqRows, BlurRadiiAndLayerSizes)
{
    EXPECT_EQ(blur3_radius(0.4f), 0);
    EXPECT_EQ(blur3_radius(NAN), 0);
    EXPECT_EQ(blur3_radius(0.5f), 1);
    EXPECT_EQ(blur3_radius(2.5f), 2);
    EXPECT_EQ(blur3_radius(4.0f), 4);
    // Ghost and streak layers round up: 1919 x 1081 by 4 and by 4 x 1.
    std::vector<float> px((size_t)1919 * 1081 * 3, 0.5f);
    LensImage src = {px.data(), 1919, 1081}, d = {nullptr, 0, 0};
    ASSERT_EQ(downsample(&src, &d, 4, 4, 4), 0);
    EXPECT_EQ(d.w, 480);
    EXPECT_EQ(d.h, 271);
    EXPECT_FLOAT_EQ(d.data[(270 * 480 + 479) * 3], 0.5f);
    free(d.data);
    ASSERT_EQ(downsample(&src, &d, 4, 1, 4), 0);
    EXPECT_EQ(d.w, 480);
    EXPECT_EQ(d.h, 1081);
    free(d.data);
}

// The CPU lens gather is laid out for speed (tap tables, phased loops, its
// own copies of the samplers), but it must give the per-pixel formula's bits
// on every path: plain, blended toward L1, from L1 blended toward the
// half-size L2, ring taps with and without L2, onion rings, field curvature,
// anamorphic and cat-eye taps.  (This is the plain road's promise; the
// vector road's sines and cosines keep it within rounding, oq_vec_test.)
TEST(OqRows, GatherGivesThePerPixelFormulasBits)
{
    oq_vec_use(0);
    struct Case {
        int character, quality;
        double aperture, rings, field;
    };
    const Case cases[] = {
        {0, 1, 2.0, 0.0, 0.0},   // defaults of the first row
        {0, 2, 0.7, 0.0, 0.0},   // wide open: the gather from L1 toward L2
        {2, 2, 0.7, 0.0, 0.0},   // bubble rings: ring taps with L2
        {2, 0, 8.0, 0.0, 0.0},   // ring taps without L2
        {13, 2, 1.4, 1.0, 1.0},  // anamorphic, onion rings, field curvature
        {4, 1, 1.0, 0.5, -1.0},
    };
    const int W = 360, H = 200;
    for (const Case &c : cases) {
        LensSettings s;
        oq_default_params(&s);
        s.character = c.character;
        s.quality = c.quality;
        s.aperture = c.aperture;
        s.bokehRings = c.rings;
        s.fieldCurve = c.field;
        s.softness = 5.0;
        LensFrame *f = static_cast<LensFrame *>(calloc(1, sizeof(LensFrame)));
        ASSERT_NE(f, nullptr);
        frame_setup(f, &s, W, H);
        OQG g;
        oq_gpu_from_frame(f, &g);
        f->gp = &g;
        ASSERT_EQ(oq_img_alloc(&f->L, W, H), 0);
        ASSERT_EQ(oq_img_alloc(&f->L1, W, H), 0);
        ASSERT_EQ(oq_img_alloc(&f->L2, W / 2, H / 2), 0);
        ASSERT_EQ(oq_img_alloc(&f->lens, W, H), 0);
        for (size_t i = 0; i < (size_t)W * H * 3; i++) {
            f->L.data[i] = (float)((i * 2654435761u) >> 24) / 64.0f;  // up to 4: true light
            f->L1.data[i] = (float)((i * 40503u >> 8) & 255) / 200.0f;
        }
        for (size_t i = 0; i < (size_t)(W / 2) * (H / 2) * 3; i++)
            f->L2.data[i] = (float)((i * 7919u >> 4) & 255) / 100.0f;
        lens_rows(f, 0, H);
        size_t differ = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                float o[3];
                oqt::oqk_lens(&g, f->L.data, f->L1.data, f->L2.data, f->L2.w, f->L2.h, x, y, o);
                differ += memcmp(o, f->lens.data + ((size_t)y * W + x) * 3, sizeof o) != 0;
            }
        EXPECT_EQ(differ, 0u) << "character " << c.character << " quality " << c.quality;
        oq_img_free(&f->L);
        oq_img_free(&f->L1);
        oq_img_free(&f->L2);
        oq_img_free(&f->lens);
        free(f);
    }
    oq_vec_use(1);
}

// The CPU ghost stage gives the per-pixel formula's bits: every ghost with
// its dispersion and sharp mirror share, the halo, a blended character's
// ghost weights and an anamorphic squeeze (the ghost layer then blurred as
// the stage blurs it).
TEST(OqRows, GhostsGiveThePerPixelFormulasBits)
{
    struct Case {
        int character, blendChar;
        double blendMix;
    };
    const Case cases[] = {{0, 0, 0.0}, {5, 12, 0.4}, {13, 13, 0.0}};
    const int W = 150, H = 90;
    for (const Case &c : cases) {
        LensSettings s;
        oq_default_params(&s);
        s.character = c.character;
        s.blendChar = c.blendChar;
        s.blendMix = c.blendMix;
        LensFrame *f = static_cast<LensFrame *>(calloc(1, sizeof(LensFrame)));
        ASSERT_NE(f, nullptr);
        frame_setup(f, &s, W, H);
        f->dsF = 1;
        f->spikeRays = 0;
        OQG g;
        oq_gpu_from_frame(f, &g);
        f->gp = &g;
        ASSERT_GT(g.ghostK, 0.0f);
        ASSERT_EQ(oq_img_alloc(&f->L, W, H), 0);
        for (size_t i = 0; i < (size_t)W * H * 3; i++)
            f->L.data[i] = (((unsigned)(i / 3) * 2654435761u) >> 26) == 5 ? 60.0f : 0.05f;
        ASSERT_EQ(compact_cpu(f, 2), 0);
        ASSERT_EQ(oq_img_alloc(&f->P, W, H), 0);
        ASSERT_EQ(oq_img_alloc(&f->ghost, W, H), 0);
        ASSERT_EQ(ghost_cpu(f, 2), 0);
        LensImage want, scr;
        ASSERT_EQ(oq_img_alloc(&want, W, H), 0);
        ASSERT_EQ(oq_img_alloc(&scr, W, H), 0);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                oqt::oqk_ghost(&g, f->P.data, f->S.data, W, H, x, y,
                               want.data + ((size_t)y * W + x) * 3);
        blur3(&want, &scr, 1, 0.8f);
        EXPECT_EQ(memcmp(want.data, f->ghost.data, (size_t)W * H * 3 * sizeof(float)), 0)
            << "character " << c.character;
        float most = 0.0f;
        for (size_t i = 0; i < (size_t)W * H * 3; i++)
            most = fmaxf(most, want.data[i]);
        EXPECT_GT(most, 0.0f) << "character " << c.character;
        LensImage *imgs[] = {&want, &scr, &f->L, &f->P, &f->S, &f->cw, &f->ghost};
        for (LensImage *im : imgs)
            oq_img_free(im);
        free(f);
    }
}

// A box pass along the columns is the pass along the rows of the transposed
// image, bit for bit, edges clamped the same way, for radii below and above
// the image size.
TEST(OqRows, ColumnBoxPassIsTheTransposedRowPass)
{
    const int W = 150, H = 70;
    LensImage a, at, b, bt;
    ASSERT_EQ(oq_img_alloc(&a, W, H), 0);
    ASSERT_EQ(oq_img_alloc(&at, H, W), 0);
    ASSERT_EQ(oq_img_alloc(&b, W, H), 0);
    ASSERT_EQ(oq_img_alloc(&bt, H, W), 0);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            for (int k = 0; k < 3; k++) {
                const float v = (float)(((x * 131 + y * 71 + k * 29) * 2654435761u) >> 22) / 97.0f;
                a.data[((size_t)y * W + x) * 3 + k] = v;
                at.data[((size_t)x * H + y) * 3 + k] = v;
            }
    for (int r : {1, 5, 69, 200}) {
        for (int threads : {1, 3}) {
            oq_box_pass(&a, &b, r, 1, threads);
            oq_box_pass(&at, &bt, r, 0, 1);
            size_t differ = 0;
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++)
                    differ += memcmp(b.data + ((size_t)y * W + x) * 3,
                                     bt.data + ((size_t)x * H + y) * 3, 3 * sizeof(float)) != 0;
            EXPECT_EQ(differ, 0u) << "radius " << r << " threads " << threads;
        }
    }
    oq_img_free(&a);
    oq_img_free(&at);
    oq_img_free(&b);
    oq_img_free(&bt);
}

TEST(OqKernelSubset, SamplersAndHashes)
{
    // A 2 x 2 image: a non-finite coordinate samples at 0, not at an integer
    // part of NaN or infinity.
    const float img[12] = {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4};
    float o[3];
    oqt::oqk_bilin(img, 2, 2, NAN, 0.0f, o);
    EXPECT_EQ(o[0], 1.0f);
    oqt::oqk_bilin(img, 2, 2, INFINITY, -INFINITY, o);
    EXPECT_EQ(o[0], 1.0f);
    oqt::oqk_bilin(img, 2, 2, 0.5f, 0.5f, o);
    EXPECT_FLOAT_EQ(o[0], 2.5f);
    oqt::oqk_bilin(img, 2, 2, 7.0f, -3.0f, o);  // clamped to the edge
    EXPECT_EQ(o[0], 2.0f);
    oqt::oqk_bilin0(img, 2, 2, -0.6f, 0.0f, o);  // zero outside
    EXPECT_EQ(o[0], 0.0f);
    oqt::oqk_bilin0(img, 2, 2, 1.4f, 1.4f, o);
    EXPECT_EQ(o[0], 4.0f);
    EXPECT_EQ(oqt::oqk_lbil(img, 2, 2, 0.2f, 0.2f), 4.0f * (0.2126f + 0.7152f + 0.0722f));
    // The depth hash is [0, 1) and differs per salt.
    for (int i = 0; i < 1000; i++) {
        const float a = oqt::oqk_hash01(i, 3 * i, 1);
        ASSERT_TRUE(a >= 0.0f && a < 1.0f);
    }
    EXPECT_NE(oqt::oqk_hash01(5, 7, 1), oqt::oqk_hash01(5, 7, 2));
    EXPECT_EQ(oqt::oqk_smoothstep(1, 1, 1), 1.0f);
    EXPECT_EQ(oqt::oqk_smoothstep(1, 1, 0.5f), 0.0f);
    EXPECT_FLOAT_EQ(oqt::oqk_smoothstep(0, 2, 1), 0.5f);
}

TEST(OqKernelSubset, StreakProfileDensityAndSpikeEdge)
{
    // Mix 1 with one decay: a single two-sided exponential, (1 - a) a^|d|.
    const int W = 21;
    std::vector<float> row((size_t)W * 3, 0.0f), tmp(row.size());
    row[10 * 3 + 2] = 1.0f;
    const float a = 0.5f;
    oqt::oqk_streak(row.data(), tmp.data(), W, a, a, 1.0f);
    for (int x = 0; x < W; x++) {
        EXPECT_NEAR(row[x * 3 + 2], (1 - a) * powf(a, (float)abs(x - 10)), 1e-6f) << x;
        EXPECT_EQ(row[x * 3], 0.0f);
    }
    // Mix 0: the core alone.
    std::fill(row.begin(), row.end(), 0.0f);
    row[10 * 3] = 1.0f;
    oqt::oqk_streak(row.data(), tmp.data(), W, 0.25f, 0.9f, 0.0f);
    EXPECT_NEAR(row[11 * 3], 0.75f * 0.25f, 1e-6f);
    // Density 0 keeps the gain at 1; a bright layer lowers it.
    const float rows[6] = {100, 100, 100, 0, 0, 0};
    EXPECT_EQ(oqt::oqk_density(rows, 10, 2, 0.0f), 1.0f);
    EXPECT_NEAR(oqt::oqk_density(rows, 10, 2, 0.002f), 1.0f / (1.0f + 5.0f / 0.002f), 1e-9f);
    // A spike ray stops where it leaves the layer: a light at the left edge
    // reaches only pixels to its right (rays point back toward the light).
    OQG g;
    memset(&g, 0, sizeof g);
    g.spikeRays = 2;
    g.spikeRot = 0.0f;  // rays along +x and -x
    g.spikeLen = 4.0f;
    g.spikeK = 1.0f;
    std::vector<float> src((size_t)16 * 3 * 3, 0.0f);
    for (int k = 0; k < 3; k++)
        src[(1 * 16 + 0) * 3 + k] = 1.0f;  // light at (0, 1)
    float right[3], left[3];
    oqt::oqk_spike(&g, src.data(), 16, 3, 3, 1, 12, right);
    EXPECT_GT(right[1], 0.0f);
    oqt::oqk_spike(&g, src.data(), 16, 3, 0, 1, 12, left);
    EXPECT_EQ(left[1], 0.0f);  // nothing lies left of the light
    EXPECT_GT(right[0], right[2]);  // red reaches further than blue
}

TEST(OqRoad, IdentityOnlyWithoutOpticsConversionAndDistortion)
{
    Pic src = texture(96, 64);
    LensSettings s;
    oq_default_params(&s);
    s.intensity = 0;
    s.distortionEnable = 0;
    Pic out = render(src, s);
    for (size_t i = 0; i < out.px.size(); i++)
        ASSERT_NEAR(out.px[i], src.px[i], 2e-5f) << i;
    // Intensity 0 still distorts (the preset) and still converts.
    s.distortionEnable = 1;
    out = render(src, s);
    float md = 0;
    for (size_t i = 0; i < out.px.size(); i++)
        md = fmaxf(md, fabsf(out.px[i] - src.px[i]));
    EXPECT_GT(md, 0.05f);
    s.distortionEnable = 0;
    s.curveOut = 1;  // Linear out
    out = render(src, s);
    EXPECT_NEAR(out.at(3, 3)[0], oqk_dec(src.at(3, 3)[0], 1), 1e-5f);
}

TEST(OqRoad, SharpCentreSwirledSoftEdgesVignette)
{
    const int w = 320, h = 200;
    Pic src = texture(w, h);
    LensSettings s;
    oq_default_params(&s);
    s.distortionEnable = 0;
    s.aperture = 1.4;
    Pic out = render(src, s, 0, nullptr, "soft_edges");
    // The centre is untouched.
    for (int y = h / 2 - 15; y < h / 2 + 15; y++)
        for (int x = w / 2 - 25; x < w / 2 + 25; x++)
            for (int k = 0; k < 3; k++)
                ASSERT_NEAR(out.at(x, y)[k], src.at(x, y)[k], 0.03f) << x << "," << y;
    // The corner loses the checker's contrast and darkens.
    auto spread = [](const Pic &p, int x0, int y0) {
        float lo = 9, hi = -9;
        for (int y = y0; y < y0 + 16; y++)
            for (int x = x0; x < x0 + 16; x++) {
                lo = fminf(lo, luma(p.at(x, y)));
                hi = fmaxf(hi, luma(p.at(x, y)));
            }
        return hi - lo;
    };
    EXPECT_LT(spread(out, 2, 2), 0.5f * spread(src, 2, 2));
    EXPECT_LT(mean_l(out, 0, 0, 24, 24), 0.85f * mean_l(src, 0, 0, 24, 24));
    // Clean Zone Mask: the zone untouched, the affected area darkened with red.
    s.view = 1;
    Pic mask = render(src, s, 0, nullptr, "zone_mask");
    EXPECT_EQ(mask.at(w / 2, h / 2)[1], src.at(w / 2, h / 2)[1]);
    const float *c = mask.at(1, 1), *o = src.at(1, 1);
    EXPECT_NEAR(c[1], o[1] * 0.4f, 0.02f);
    EXPECT_NEAR(c[0], o[0] * 0.4f + 0.6f, 0.02f);
}

TEST(OqRoad, LampGivesTintedGhostsAndAnamorphicStreak)
{
    const int w = 320, h = 180;
    Pic src = make(w, h, 4, 0.0f);
    const int lx = 240, ly = 45;
    lamp(src, lx, ly, 1, 3.0f);
    LensSettings s;
    oq_default_params(&s);
    s.view = 3;  // Flare Only
    Pic fl = render(src, s, 0, nullptr, "lamp_flare");
    // A ghost mirrored through the centre (scale -0.55), tinted like the
    // character (Helios: warm): more red than blue.
    const float cx = w / 2.0f, cy = h / 2.0f;
    const int gx = (int)lrintf(cx - 0.55f * (lx - cx)), gy = (int)lrintf(cy - 0.55f * (ly - cy));
    const float *gp = fl.at(gx, gy);
    EXPECT_GT(luma(gp), 20.0f * luma(fl.at(30, 170)) + 1e-4f);
    EXPECT_GT(gp[0], gp[2]);
    s.view = 0;
    dump(render(src, s), "lamp_result");
    // An anamorphic character draws a bluish horizontal streak through the lamp.
    s.character = 12;
    s.view = 3;
    Pic an = render(src, s, 0, nullptr, "lamp_streak");
    const float *side = an.at(lx - 60, ly), *above = an.at(lx, ly - 30);
    EXPECT_GT(luma(side), 4.0f * luma(above));
    EXPECT_GT(side[2], side[0]);
    s.view = 0;
    dump(render(src, s), "lamp_streak_result");
    // Flare Count 0 accepts no automatic light: no ghosts, no streak.
    s.flareCount = 0;
    s.view = 3;
    Pic none = render(src, s);
    EXPECT_LT(luma(none.at(lx - 60, ly)), 0.05f * luma(side));
    // A manual light outside the frame makes ghosts in a black picture.
    Pic black = make(w, h, 4, 0.0f);
    oq_default_params(&s);
    s.view = 3;
    EXPECT_EQ(max_luma(render(black, s)), 0.0f);
    s.ghostSource = 1;
    s.ghostX = 1.4;
    s.ghostY = 0.6;
    EXPECT_GT(max_luma(render(black, s, 0, nullptr, "manual_ghosts")), 0.05f);
}

TEST(OqRoad, NineBladesGiveEighteenRays)
{
    const int w = 200, h = 200;
    Pic src = make(w, h, 4, 0.0f);
    lamp(src, 100, 100, 1, 4.0f);
    LensSettings s;
    oq_default_params(&s);
    s.character = 9;  // Master Prime, 9 blades
    s.spikes = 2;
    s.aperture = 11;
    s.ghosts = 0;  // spikes alone in the flare layer
    s.view = 3;
    Pic fl = render(src, s, 0, nullptr, "spikes");
    // Count the bright runs on a circle around the lamp.
    const int n = 720;
    const float R = 45.0f;
    std::vector<float> ring(n);
    float mx = 0;
    for (int i = 0; i < n; i++) {
        const float a = 2.0f * 3.14159265f * i / n;
        ring[i] = luma(fl.at((int)lrintf(100 + R * cosf(a)), (int)lrintf(100 + R * sinf(a))));
        mx = fmaxf(mx, ring[i]);
    }
    ASSERT_GT(mx, 0.0f);
    int runs = 0;
    for (int i = 0; i < n; i++)
        if (ring[i] > 0.4f * mx && ring[(i + n - 1) % n] <= 0.4f * mx)
            runs++;
    EXPECT_EQ(runs, 18);
}

TEST(OqRoad, UniformlyBrightFrameGetsNoFlares)
{
    Pic src = make(320, 180, 4, 2.0f);
    LensSettings s;
    oq_default_params(&s);
    s.view = 3;
    s.spikes = 1;
    s.character = 13;  // ghosts, streak and spikes all asked for
    Pic fl = render(src, s);
    float lo = 1e30f, hi = -1e30f;
    for (int y = 0; y < fl.h; y++)
        for (int x = 0; x < fl.w; x++) {
            lo = fminf(lo, luma(fl.at(x, y)));
            hi = fmaxf(hi, luma(fl.at(x, y)));
        }
    // Only the flat veil: the flare layer is the same everywhere.
    EXPECT_LT(hi - lo, 1e-3f * fmaxf(hi, 1.0f));
}

// Extent of the bright disc around (cx, cy): half widths along x and y.
void disc_extent(const Pic &p, int cx, int cy, float thr, int *rx, int *ry)
{
    *rx = *ry = 0;
    while (cx + *rx + 1 < p.w && luma(p.at(cx + *rx + 1, cy)) > thr)
        (*rx)++;
    while (cy + *ry + 1 < p.h && luma(p.at(cx, cy + *ry + 1)) > thr)
        (*ry)++;
}

// Largest over smallest radius of the bright disc around (cx, cy).
float radial_ratio(const Pic &p, int cx, int cy, float thr)
{
    // Radius per 5 degrees, smoothed over three directions against edge noise.
    float rad[72];
    for (int i = 0; i < 72; i++) {
        const float a = 2.0f * 3.14159265f * i / 72;
        float r = 0;
        while (r < 100 && luma(p.at((int)lrintf(cx + r * cosf(a)), (int)lrintf(cy + r * sinf(a)))) > thr)
            r += 0.25f;
        rad[i] = r;
    }
    float lo = 1e9f, hi = 0;
    for (int i = 0; i < 72; i++) {
        const float r = (rad[(i + 71) % 72] + rad[i] + rad[(i + 1) % 72]) / 3.0f;
        lo = fminf(lo, r);
        hi = fmaxf(hi, r);
    }
    return hi / fmaxf(lo, 1e-3f);
}

TEST(OqRoad, DepthBokehDiscsRoundAndOval)
{
    const int w = 240, h = 240;
    Pic src = make(w, h, 4, 0.02f);
    lamp(src, 120, 120, 0, 6.0f);
    std::vector<float> depth((size_t)w * h, 0.0f);  // everything far, out of focus
    LensDepthView dv = {depth.data(), w, 1, 0, w, h};
    LensSettings s;
    oq_default_params(&s);
    s.depthBokeh = 1;
    s.depthBlur = 4;
    s.ghosts = 0;
    s.mist = 0;
    s.distortionEnable = 0;
    Pic round = render(src, s, 0, &dv, "bokeh_round");
    int rx, ry;
    disc_extent(round, 120, 120, 0.5f, &rx, &ry);
    EXPECT_GT(rx, 12);
    EXPECT_NEAR((float)rx / ry, 1.0f, 0.12f);
    EXPECT_LT(radial_ratio(round, 120, 120, 0.5f), 1.06f) << radial_ratio(round, 120, 120, 0.5f);
    s.character = 12;  // 2x anamorphic: narrower than tall
    s.streak = 0;
    Pic oval = render(src, s, 0, &dv, "bokeh_oval");
    disc_extent(oval, 120, 120, 0.5f, &rx, &ry);
    EXPECT_LT((float)rx / ry, 0.75f);
    // Six blades: a hexagon, farther to its corners than to its flats.
    s.character = 0;
    s.blades = 3;
    Pic hex = render(src, s, 0, &dv, "bokeh_hex");
    EXPECT_GT(radial_ratio(hex, 120, 120, 0.5f), 1.07f) << radial_ratio(hex, 120, 120, 0.5f);
    // Trioplan 100: a soap bubble, its rim brighter than its hollow centre.
    s.blades = 0;
    s.character = 2;
    s.curveOut = 1;  // linear out: values as they are
    Pic bub = render(src, s, 0, &dv, "bokeh_bubble");
    disc_extent(bub, 120, 120, 0.5f * luma(bub.at(120, 120)), &rx, &ry);
    ASSERT_GT(rx, 6);
    float rimL = 0;
    for (int d = rx / 2; d <= rx; d++)
        rimL = fmaxf(rimL, luma(bub.at(120 + d, 120)));
    EXPECT_GT(rimL, 1.1f * luma(bub.at(120, 120)));
}

TEST(OqRoad, DepthRampKeepsFocusPlaneSharp)
{
    const int w = 256, h = 96;
    Pic src = texture(w, h);
    std::vector<float> depth((size_t)w * h * 3);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int k = 0; k < 3; k++)
                depth[((size_t)y * w + x) * 3 + k] = (x + 0.5f) / w;
    LensDepthView dv = {depth.data(), w * 3, 3, 4, w, h};
    LensSettings s;
    oq_default_params(&s);
    s.depthBokeh = 1;
    s.depthBlur = 3;
    s.focus = 0.5;
    s.distortionEnable = 0;
    s.mist = 0;
    s.vignette = 0;
    s.warmth = 0;
    s.character = 9;
    Pic out = render(src, s, 0, &dv, "depth_ramp");
    float dmid = 0, dfar = 0;
    for (int y = 10; y < h - 10; y++) {
        for (int x = 124; x < 132; x++)
            dmid = fmaxf(dmid, fabsf(luma(out.at(x, y)) - luma(src.at(x, y))));
        for (int x = 4; x < 12; x++)
            dfar = fmaxf(dfar, fabsf(luma(out.at(x, y)) - luma(src.at(x, y))));
    }
    EXPECT_LT(dmid, 0.04f);
    EXPECT_GT(dfar, 0.08f);
    // The focus map shows the sharp plane in red.
    s.view = 4;
    Pic map = render(src, s, 0, &dv, "depth_map");
    EXPECT_GT(map.at(128, 40)[0], map.at(128, 40)[2] + 0.3f);
    EXPECT_LT(fabsf(map.at(4, 40)[0] - map.at(4, 40)[2]), 0.05f);
    // A depth image of another size is sampled nearest; a zero-sized one
    // falls back to the lens gather.
    std::vector<float> small(8 * 3, 0.5f);
    LensDepthView sv = {small.data(), 8, 1, 0, 8, 3};
    s.view = 0;
    render(src, s, 0, &sv);
    LensDepthView none = {small.data(), 8, 1, 0, 0, 3};
    Pic gather = render(src, s, 0, &none);
    s.depthBokeh = 0;
    s.quality = 2;  // Depth Bokeh with no depth image uses the depth tap count
    Pic plain = render(src, s);
    EXPECT_EQ(gather.px, plain.px);
}

TEST(OqRoad, GridBendsWithoutBlackBorders)
{
    const int w = 320, h = 180;
    Pic src = make(w, h, 4, 0.4f);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            if (x % 20 == 0 || y % 20 == 0)
                for (int k = 0; k < 3; k++)
                    src.at(x, y)[k] = 0.9f;
    LensSettings s;
    oq_default_params(&s);
    s.intensity = 0;  // distortion alone
    s.character = 13;  // Lomo: strong barrel
    Pic out = render(src, s, 0, nullptr, "grid_barrel");
    for (int x = 0; x < w; x++) {
        ASSERT_GT(luma(out.at(x, 0)), 0.3f) << x;
        ASSERT_GT(luma(out.at(x, h - 1)), 0.3f) << x;
    }
    for (int y = 0; y < h; y++) {
        ASSERT_GT(luma(out.at(0, y)), 0.3f) << y;
        ASSERT_GT(luma(out.at(w - 1, y)), 0.3f) << y;
    }
    // The vertical line at x = 40 is straight in the source and bends: it sits
    // at another column at the middle row than at the top.
    auto peak_col = [&](int y) {
        int best = 20;
        for (int x = 20; x < 70; x++)
            if (luma(out.at(x, y)) > luma(out.at(best, y)))
                best = x;
        return best;
    };
    EXPECT_NE(peak_col(h / 2), peak_col(2));
    s.distortion = 0.466;  // cancels the preset: straight
    s.intensity = 0;
    Pic straight = render(src, s);
    for (size_t i = 0; i < src.px.size(); i++)
        ASSERT_NEAR(straight.px[i], src.px[i], 2e-5f);
}

// Work images are reused from frame to frame: what one frame leaves in them
// must not reach the next.  A frame rendered after frames of other pictures,
// settings and roads is the frame rendered first.
TEST(OqRoad, FramesLeaveNothingInTheWorkImagesTheNextOneSees)
{
    const int w = 128, h = 72;
    Pic calm = texture(w, h), busy = texture(w, h);
    lamp(calm, 30, 50, 1, 2.0f);
    for (int i = 0; i < 9; i++)
        lamp(busy, 10 + i * 13, 8 + (i * 29) % 60, 2, 40.0f);
    std::vector<float> depth((size_t)w * h);
    for (size_t i = 0; i < depth.size(); i++)
        depth[i] = (float)(i / w) / h;
    LensDepthView dv = {depth.data(), w, 1, 0, w, h};
    LensSettings first, other;
    oq_default_params(&first);
    oq_default_params(&other);
    first.ghosts = 0;  // spikes alone add into a cleared ghost layer
    first.spikes = 1;
    other.character = 13;
    other.spikes = 2;
    other.stability = 1;
    other.quality = 2;
    other.bokehRings = 1;
    for (int dep = 0; dep < 2; dep++) {
        SCOPED_TRACE(dep);
        first.depthBokeh = dep;
        const Pic a = render(calm, first, 3, dep ? &dv : nullptr);
        for (int view = 0; view <= 6; view++) {
            other.view = view;
            render(busy, other, 3, &dv);
            other.depthBokeh = view & 1;
        }
        const Pic b = render(calm, first, 3, dep ? &dv : nullptr);
        ASSERT_EQ(a.px, b.px);
    }
}

TEST(OqRoad, AlphaKeptViewsAndThreads)
{
    const int w = 128, h = 72;
    Pic src = texture(w, h);
    lamp(src, 96, 20, 1, 3.0f);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            src.at(x, y)[3] = (float)((x * 7 + y) % 11) / 10.0f;
    std::vector<float> depth((size_t)w * h);
    for (size_t i = 0; i < depth.size(); i++)
        depth[i] = (float)(i % w) / w;
    LensDepthView dv = {depth.data(), w, 1, 0, w, h};
    LensSettings s;
    oq_default_params(&s);
    s.character = 13;
    s.spikes = 1;
    s.stability = 0.5;
    s.bokehRings = 0.5;
    s.fieldCurve = 0.5;
    s.breathing = 0.5;
    s.gamutIn = 2;
    for (int view = 0; view <= 6; view++) {
        SCOPED_TRACE(view);
        s.view = view;
        for (int dep = 0; dep < 2; dep++) {
            s.depthBokeh = dep;
            Pic a = render(src, s, 1, dep ? &dv : nullptr);
            if (view == 0 || view == 6) {
                Pic b = render(src, s, 15, dep ? &dv : nullptr);
                ASSERT_EQ(a.px, b.px);
            }
            for (int i = 0; i < w * h; i++) {
                ASSERT_EQ(a.px[(size_t)i * 4 + 3], src.px[(size_t)i * 4 + 3]);
                for (int k = 0; k < 3; k++)
                    ASSERT_TRUE(std::isfinite(a.px[(size_t)i * 4 + k]));
            }
        }
    }
    // Split: the source on the left, the divider at the split position.
    s.gamutIn = 0;
    s.distortionEnable = 0;
    s.depthBokeh = 0;
    s.view = 5;
    Pic sp = render(src, s, 0, nullptr, "split");
    EXPECT_NEAR(sp.at(10, 50)[0], src.at(10, 50)[0], 1e-5f);
    EXPECT_FLOAT_EQ(sp.at(63, 50)[0], 0.92f);
    EXPECT_FLOAT_EQ(sp.at(64, 50)[0], 0.92f);
    EXPECT_NE(sp.at(65, 50)[0], 0.92f);
    // Flare Sources: the lamp is accepted (green), the frame grey.
    s.view = 6;
    Pic fs = render(src, s, 0, nullptr, "sources");
    EXPECT_GT(fs.at(96, 20)[1], fs.at(96, 20)[0] + 0.5f);
    s.flareCount = 0;  // nothing accepted: orange
    fs = render(src, s);
    EXPECT_GT(fs.at(96, 20)[0], fs.at(96, 20)[1] + 0.3f);
}

}  // namespace
