// Title layer raster: blur parameters, outline, rect distance, glyph cache
// growth and rings, layer bounds, palette, compositing into bottom-up
// images, and the row bands.
#include <gtest/gtest.h>
#include <math.h>

#include <atomic>
#include <vector>

#include "nr_pool.h"
#include "tq_core.h"
#include "tq_test_util.h"

namespace {

TEST(TqRows, GaussParameters)
{
    int w[3];
    ASSERT_TRUE(gauss_boxes(1.0f, w));
    EXPECT_EQ(w[0], 1);
    EXPECT_EQ(w[1], 1);
    EXPECT_EQ(w[2], 3);
    ASSERT_TRUE(gauss_boxes(5.0f, w));
    EXPECT_EQ(w[0] % 2, 1);
    EXPECT_EQ(w[2] - w[0] == 0 || w[2] - w[0] == 2, true);
    EXPECT_FALSE(gauss_boxes(0.9f, w));

    // impulse responses: sigma < 0.3 nothing; 0.3 and 0.5 the 3-tap kernel
    struct {
        float sigma, centre;
    } cases[] = {{0.29f, 1.0f}, {0.3f, 0.91f * 0.91f}, {0.5f, 0.75f * 0.75f}};
    for (auto &c : cases) {
        std::vector<float> p(9 * 9, 0.0f);
        p[4 * 9 + 4] = 1;
        gauss(p.data(), 9, 9, c.sigma);
        EXPECT_NEAR(p[4 * 9 + 4], c.centre, 1e-5) << c.sigma;
    }
    // sigma 1: boxes 1, 1, 3 along each axis: a third per tap
    std::vector<float> p(9 * 9, 0.0f);
    p[4 * 9 + 4] = 1;
    gauss(p.data(), 9, 9, 1.0f);
    EXPECT_NEAR(p[4 * 9 + 4], 1.0f / 9, 1e-6);
    EXPECT_NEAR(p[4 * 9 + 5], 1.0f / 9, 1e-6);
    EXPECT_NEAR(p[4 * 9 + 6], 0.0f, 1e-6);
    // one row or one column is never blurred
    std::vector<float> row(16, 0.0f);
    row[8] = 1;
    gauss(row.data(), 16, 1, 4.0f);
    EXPECT_EQ(row[8], 1.0f);
    gauss(row.data(), 1, 16, 4.0f);
    EXPECT_EQ(row[8], 1.0f);
    // a wide blur keeps the mass away from the edges
    std::vector<float> q(64 * 64, 0.0f);
    q[32 * 64 + 32] = 1;
    gauss(q.data(), 64, 64, 4.0f);
    double sum = 0;
    for (float v : q)
        sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-4);
}

// The blurs and the outline run in bands on the worker pool: the same bits
// for one worker and for eight.
TEST(TqRows, GaussSameBitsForAnyWorkerCount)
{
    const int W = 300, H = 200;
    std::vector<float> a(W * H);
    for (int i = 0; i < W * H; ++i)
        a[i] = tq_hash_unit((uint32_t)i * 2654435761u);
    std::vector<float> src = a, b = a, sa = a, sb = a, oa(W * H), ob(W * H);
    nr_pool_set_workers(1);
    gauss(a.data(), W, H, 3.7f);
    gauss(sa.data(), W, H, 0.6f);
    ASSERT_EQ(outline_plane(src.data(), oa.data(), W, H, 2.5f), 0);
    nr_pool_set_workers(8);
    gauss(b.data(), W, H, 3.7f);
    gauss(sb.data(), W, H, 0.6f);
    ASSERT_EQ(outline_plane(src.data(), ob.data(), W, H, 2.5f), 0);
    nr_pool_set_workers(0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(sa, sb);
    EXPECT_EQ(oa, ob);
}

TEST(TqRows, OutlineGrowsByRadiusPlusHalf)
{
    const int W = 15;
    std::vector<float> S(W * W, 0.0f), D(W * W);
    for (int y = 6; y <= 8; ++y)
        for (int x = 6; x <= 8; ++x)
            S[y * W + x] = 1;
    ASSERT_EQ(outline_plane(S.data(), D.data(), W, W, 0.0f), 0);
    EXPECT_EQ(D[7 * W + 7], 1.0f);
    EXPECT_GT(D[7 * W + 9], 0.0f);  // softened half a pixel out
    EXPECT_LT(D[7 * W + 9], 0.5f);
    EXPECT_EQ(D[7 * W + 10], 0.0f);
    ASSERT_EQ(outline_plane(S.data(), D.data(), W, W, 2.0f), 0);
    EXPECT_GT(D[7 * W + 9], 0.9f);  // one pixel out: inside the ring
    EXPECT_GT(D[7 * W + 10], 0.3f);  // two pixels out: the ring's soft edge
    EXPECT_LT(D[7 * W + 10], 0.7f);
    EXPECT_EQ(D[7 * W + 12], 0.0f);
    // the one-dimensional transform: squared distance to the nearest seed
    float f[6] = {1e12f, 0, 1e12f, 1e12f, 1e12f, 0}, d[6], z[7];
    int v[6];
    edt1d(f, d, v, z, 6);
    float want[6] = {1, 0, 1, 4, 1, 0};
    for (int i = 0; i < 6; ++i)
        EXPECT_FLOAT_EQ(d[i], want[i]) << i;
}

float rect_at(RectItem r, int X, int Y)
{
    std::vector<float> p(16 * 16, 0.0f);
    RuleJob j{&r, p.data(), 16, 0, 0, 0, 16, 0};
    rule_rows(&j, 0, 16);
    return p[Y * 16 + X];
}

TEST(TqRows, RectDistanceTable)
{
    RectItem base{};
    base.x0 = 2;
    base.y0 = 2;
    base.x1 = 6;
    base.y1 = 6;
    base.alpha = 1;
    base.ramp = 1;
    RectItem half = base, round = base, faint = base, ramp = base, feather = base;
    half.x1 = 5.5f;
    round.radius = 2;
    faint.alpha = 0.25f;
    ramp.x1 = 12;
    ramp.ramp_mode = 1;
    ramp.ramp = 0;
    feather.feather = 4;
    struct {
        const char *what;
        RectItem r;
        int x, y;
        float want, tol;
    } cases[] = {
        {"inside", base, 3, 3, 1, 0},
        {"outside", base, 6, 3, 0, 0},
        {"edge through the pixel centre", half, 5, 3, 0.5f, 1e-6f},
        {"rounded corner", round, 2, 2, 2.0f - sqrtf(4.5f) + 0.5f, 1e-5f},
        {"alpha", faint, 3, 3, 0.25f, 0},
        {"horizontal ramp, left end", ramp, 2, 3, 1.0f - 0.5f / 10, 1e-5f},
        {"horizontal ramp, right end", ramp, 11, 3, 0.5f / 10, 1e-5f},
        {"feathered centre", feather, 4, 4, 0.5f * 0.5f * (3 - 1.0f) + 0.25f, 0.3f},
    };
    for (auto &c : cases)
        EXPECT_NEAR(rect_at(c.r, c.x, c.y), c.want, c.tol) << c.what;
}

class TqRaster : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(tq_fonts_init(TQ_FONT_DIR), TQ_FONT_COUNT); }
};

TEST_F(TqRaster, GlyphCacheGrowsAndRings)
{
    const FontSlot *f = tq_font_slot(4);
    ASSERT_GE(f->info.numGlyphs, 2048);
    GlyphCache c{};
    GlyphCacheEntry *first = nullptr;
    for (int g = 1; g <= 2048; ++g) {
        GlyphCacheEntry *e = cache_get_r(&c, f, g, 0, 0, 0, 6.0f, 1.0f);
        ASSERT_NE(e, nullptr);
        if (g == 1)
            first = e;
        if (g == 1024) {
            EXPECT_EQ(c.cap, 2048);
        }
    }
    EXPECT_EQ(c.count, 2048);
    EXPECT_EQ(c.cap, 4096);
    (void)first;
    GlyphCacheEntry *again = cache_get_r(&c, f, 7, 0, 0, 0, 6.0f, 1.0f);
    EXPECT_EQ(again->glyph, 7);
    EXPECT_EQ(c.count, 2048);
    // sizes within a sixteenth of a pixel share an entry
    int o = stbtt_FindGlyphIndex(&f->info, 'O');
    GlyphCacheEntry *a = cache_get_r(&c, f, o, 1, 2, 0, 40.0f, 1.0f);
    int pw = a->w, ph = a->h, pox = a->ox, n = c.count;
    GlyphCacheEntry *b = cache_get_r(&c, f, o, 1, 2, 0, 40.01f, 1.0f);
    EXPECT_EQ(c.count, n);
    EXPECT_EQ(b->size_key, 640);
    ASSERT_GT(pw, 20);
    // a ring of 2 px: the plain bitmap padded by ceil(2) + 2 on each side,
    // zero inside the letter's solid stroke
    GlyphCacheEntry *r = cache_get_r(&c, f, o, 1, 2, 16, 40.0f, 1.0f);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->bmp, nullptr);
    EXPECT_EQ(r->w, pw + 8);
    EXPECT_EQ(r->h, ph + 8);
    EXPECT_EQ(r->ox, pox - 4);
    int ring_px = 0;
    for (int i = 0; i < r->w * r->h; ++i)
        ring_px += r->bmp[i] > 128;
    EXPECT_GT(ring_px, 50);
    cache_free(&c);
}

struct Canvas {
    std::vector<float> px;
    DrawTarget T;
    Canvas(int w, int h, int comps = 4) : px((size_t)w * h * comps, 0.0f)
    {
        memset(&T, 0, sizeof T);
        T.img.px = px.data();
        T.img.w = w;
        T.img.h = h;
        T.img.stride = (long)w * comps;
        T.img.comps = comps;
        T.w = w;
        T.h = h;
        T.short_side = (float)(w < h ? w : h);
        T.grain_cell = 1;
    }
    ~Canvas() { cache_free(&T.cache); }
    // pixel at (x, y), y downwards from the top of the frame
    const float *at(int x, int y) const
    {
        return &px[((size_t)(T.h - 1 - y) * T.w + x) * T.img.comps];
    }
    float max_alpha() const
    {
        float m = 0;
        for (size_t i = 3; i < px.size(); i += 4)
            m = fmaxf(m, px[i]);
        return m;
    }
};

DrawLayer *new_layer()
{
    DrawLayer *L = (DrawLayer *)calloc(1, sizeof(DrawLayer));
    return L;
}

void add_rect(DrawLayer *L, float x0, float y0, float x1, float y1, const float rgb[3])
{
    RectItem &r = L->rects[L->nrects++];
    memset(&r, 0, sizeof r);
    r.x0 = x0;
    r.y0 = y0;
    r.x1 = x1;
    r.y1 = y1;
    r.alpha = 1;
    r.ramp = 1;
    r.plane = layer_palette(L, rgb);
}

TEST_F(TqRaster, LayerRulesAndPalette)
{
    const float white[3] = {1, 1, 1}, red[3] = {1, 0, 0};
    // zero layer: nothing, whatever it holds
    {
        Canvas cv(64, 32);
        DrawLayer *L = new_layer();
        add_rect(L, 4, 4, 20, 20, white);
        block_render(&cv.T, L);
        EXPECT_EQ(cv.max_alpha(), 0.0f);
        // items wholly outside the frame: nothing
        L->opacity = 1;
        L->fill = 1;
        L->nrects = 0;
        add_rect(L, 100, 4, 120, 20, white);
        block_render(&cv.T, L);
        EXPECT_EQ(cv.max_alpha(), 0.0f);
        free(L);
    }
    // a red rect near the top left lands in the top rows of the bottom-up image
    {
        Canvas cv(64, 32);
        DrawLayer *L = new_layer();
        L->opacity = 1;
        L->fill = 1;
        add_rect(L, 4, 2, 20, 10, red);
        block_render(&cv.T, L);
        EXPECT_FLOAT_EQ(cv.at(10, 5)[0], 1.0f);
        EXPECT_FLOAT_EQ(cv.at(10, 5)[1], 0.0f);
        EXPECT_FLOAT_EQ(cv.at(10, 5)[3], 1.0f);
        EXPECT_EQ(cv.at(10, 25)[3], 0.0f);
        free(L);
    }
    // five colours: the fifth shares the fourth plane
    DrawLayer *L = new_layer();
    const float c[5][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {0, 1, 1}};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(layer_palette(L, c[i]), i < 4 ? i : 3);
    const float near_red[3] = {1, 0.00001f, 0};
    EXPECT_EQ(layer_palette(L, near_red), 0);
    free(L);
}

TEST_F(TqRaster, ShadowMovedOutOfFrameAndGlyphs)
{
    const float white[3] = {1, 1, 1};
    Canvas cv(64, 48);
    DrawLayer *L = new_layer();
    L->opacity = 1;
    L->fill = 1;
    L->shadow = 1;
    L->shadow_dx = 1000;
    add_rect(L, 20, 20, 30, 30, white);
    block_render(&cv.T, L);
    EXPECT_EQ(cv.at(35, 25)[3], 0.0f);  // no shadow beside the rect
    EXPECT_EQ(cv.at(25, 25)[3], 1.0f);
    free(L);

    // a glyph with an outline: drawn ink inside the box around its pen
    // position, the same pixels twice, the outline darker than the fill
    const FontSlot *f = tq_font_slot(4);
    std::vector<float> first;
    for (int pass = 0; pass < 2; ++pass) {
        Canvas g(96, 64);
        DrawLayer *G = new_layer();
        G->opacity = 1;
        G->fill = 1;
        G->outline = 2;
        const float ink[3] = {1, 1, 1};
        GlyphItem it{};
        it.font = f;
        it.glyph = stbtt_FindGlyphIndex(&f->info, 'H');
        it.x = 20.3f;
        it.y = 50.6f;
        it.size = 48;
        it.alpha = 1;
        it.stretch = 1;
        it.cx0 = it.cy0 = -1e9f;
        it.cx1 = it.cy1 = 1e9f;
        it.plane = layer_palette(G, ink);
        ASSERT_EQ(layer_add_glyph(G, &it), 0);
        block_render(&g.T, G);
        EXPECT_GT(g.max_alpha(), 0.99f);
        EXPECT_EQ(g.at(10, 10)[3], 0.0f);   // above the cap height
        EXPECT_EQ(g.at(60, 60)[3], 0.0f);   // right of the letter, below the baseline
        float mx = 0;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 96; ++x)
                if (g.at(x, y)[3] > 0.9f && g.at(x, y)[0] < 0.1f)
                    mx = 1;  // an opaque black outline pixel
        EXPECT_EQ(mx, 1.0f);
        if (!pass) {
            first = g.px;
        } else {
            EXPECT_EQ(first, g.px);
        }
        layer_free(G);
        free(G);
    }
}

// Bitmaps left pending and made at once are the bitmaps made one by one.
TEST_F(TqRaster, PendingBitmapsMatchTheDirectOnes)
{
    const FontSlot *f = tq_font_slot(4);
    const char *text = "Hollow gQ";
    GlyphCache direct{}, later{};
    for (int ring : {0, 12}) {
        for (const char *p = text; *p; ++p) {
            int g = stbtt_FindGlyphIndex(&f->info, *p);
            ASSERT_EQ(cache_reserve(&later, f, g, 3, 1, ring, 37.3f, 0.9f), 0);
        }
    }
    nr_pool_set_workers(8);
    cache_make_pending(&later);
    nr_pool_set_workers(0);
    EXPECT_EQ(later.count, 2 * 7);  // seven distinct characters, plain and ringed
    for (int ring : {0, 12}) {
        for (const char *p = text; *p; ++p) {
            int g = stbtt_FindGlyphIndex(&f->info, *p);
            const GlyphCacheEntry *a = cache_get_r(&direct, f, g, 3, 1, ring, 37.3f, 0.9f);
            const GlyphCacheEntry *b = cache_find(&later, f, g, 3, 1, ring, 37.3f, 0.9f);
            ASSERT_NE(a, nullptr);
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(b->pending, 0);
            ASSERT_EQ(a->w, b->w) << *p << " ring " << ring;
            ASSERT_EQ(a->h, b->h);
            EXPECT_EQ(a->ox, b->ox);
            EXPECT_EQ(a->oy, b->oy);
            ASSERT_EQ(a->bmp == nullptr, b->bmp == nullptr);
            if (a->bmp) {
                EXPECT_EQ(memcmp(a->bmp, b->bmp, (size_t)a->w * a->h), 0) << *p;
            }
        }
    }
    cache_free(&direct);
    cache_free(&later);
}

// A layer with every plane (two colours, hollow sheared and clipped
// letters, rects, shadow, glow, boxes, blur, accumulation) gives the same
// bits for one worker and for eight.
TEST_F(TqRaster, LayerSameBitsForAnyWorkerCount)
{
    const FontSlot *f = tq_font_slot(0);
    const float gold[3] = {1, 0.8f, 0.3f}, blue[3] = {0.2f, 0.4f, 1};
    std::vector<float> out[2];
    for (int accumulate = 0; accumulate < 2; ++accumulate) {
        for (int run = 0; run < 2; ++run) {
            nr_pool_set_workers(run == 0 ? 1 : 8);
            Canvas cv(420, 260);
            for (size_t i = 0; i < cv.px.size(); ++i)
                cv.px[i] = (float)(i % 17) / 16.0f;
            DrawLayer *L = new_layer();
            L->opacity = 0.9f;
            L->fill = 0.6f;
            L->stroke = 1.5f;
            L->accumulate = accumulate;
            L->blur = 1.3f;
            L->shadow = 0.7f;
            L->shadow_soft = 4;
            L->shadow_dx = 6;
            L->shadow_dy = -5;
            L->glow = 0.5f;
            L->glow_radius = 7;
            L->box_opacity = 0.5f;
            const char *text = "Glyph Bands";
            float x = 30;
            for (int i = 0; text[i]; ++i) {
                GlyphItem it{};
                it.font = f;
                it.glyph = stbtt_FindGlyphIndex(&f->info, text[i]);
                it.x = x;
                it.y = 150.4f + 3 * (i % 3);
                it.size = 80;
                it.alpha = 0.95f;
                it.shear = i % 2 ? 0.2f : 0;
                it.stretch = 1.1f;
                it.cx0 = -1e9f;
                it.cx1 = 1e9f;
                it.cy0 = i % 4 == 0 ? 110.5f : -1e9f;
                it.cy1 = 1e9f;
                it.plane = layer_palette(L, i % 2 ? gold : blue);
                ASSERT_EQ(layer_add_glyph(L, &it), 0);
                x += 33.7f;
            }
            add_rect(L, 40, 170, 380, 190, gold);
            add_rect(L, 60, 40, 200, 120, blue);
            L->rects[1].feather = 6;
            L->rects[1].radius = 10;
            L->boxes[L->nboxes++] = {25, 80, 400, 175, 12};
            block_render(&cv.T, L);
            layer_free(L);
            free(L);
            out[run] = cv.px;
        }
        nr_pool_set_workers(0);
        EXPECT_EQ(out[0], out[1]) << "accumulate " << accumulate;
    }
}

TEST(TqComp, GlowOnlyPixelBecomesOpaqueAndTransmittance)
{
    Canvas cv(4, 1);
    float tr[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    cv.T.trans = tr;
    DrawLayer *L = new_layer();
    L->opacity = 1;
    L->glow = 1;
    L->npal = 1;
    L->pal[0][0] = L->pal[0][1] = L->pal[0][2] = 1;
    float C[4] = {0, 0, 0, 0}, col[4] = {0, 0, 0, 0}, glow[4] = {0, 1, 0.5f, 0};
    CompJob j{};
    j.T = &cv.T;
    j.L = L;
    j.C = C;
    j.col[0] = col;
    j.glow[0] = glow;
    j.nplanes = 1;
    j.ox = 0;
    j.oy = 0;
    j.bw = 4;
    j.bh = 1;
    comp_rows(&j, 0, 1);
    EXPECT_FLOAT_EQ(cv.at(1, 0)[0], 1.0f);
    EXPECT_FLOAT_EQ(cv.at(1, 0)[3], 1.0f);
    EXPECT_FLOAT_EQ(cv.at(2, 0)[3], 0.5f);
    EXPECT_EQ(cv.at(0, 0)[3], 0.0f);
    EXPECT_FLOAT_EQ(tr[2], 1.0f);  // glow covers nothing: the source shows
    EXPECT_FLOAT_EQ(tr[3], 0.0f);  // but its light is added in full
    // a wipe with softness 0 is a hard edge at the progress point
    Canvas w(10, 1);
    L->glow = 0;
    L->wipe_on = 1;
    L->wipe = 0.5f;
    L->wipe_soft = 0;
    L->wipe_x0 = 0;
    L->wipe_x1 = 10;
    float C2[10], col2[10];
    for (int i = 0; i < 10; ++i)
        C2[i] = col2[i] = 1;
    j.T = &w.T;
    j.C = C2;
    j.col[0] = col2;
    j.glow[0] = nullptr;
    j.bw = 10;
    comp_rows(&j, 0, 1);
    EXPECT_FLOAT_EQ(w.at(4, 0)[3], 1.0f);
    EXPECT_FLOAT_EQ(w.at(5, 0)[3], 0.0f);
    free(L);
}

TEST(TqRows, GrainHashAndBands)
{
    // the unit hash lies in [0, 1) and is a pure function of its input
    for (uint32_t v : {0u, 1u, 0x165667B1u, 0xFFFFFFFFu}) {
        float a = tq_hash_unit(v);
        EXPECT_GE(a, 0.0f);
        EXPECT_LT(a, 1.0f);
        EXPECT_EQ(a, tq_hash_unit(v));
    }
    // every row exactly once, whatever the split
    for (int rows : {1, 15, 31, 32, 100, 1000}) {
        std::vector<std::atomic<int>> hit(rows);
        for (auto &h : hit)
            h = 0;
        par_for(rows, 16,
                [](void *d, int a, int b) {
                    auto *h = (std::vector<std::atomic<int>> *)d;
                    for (int i = a; i < b; ++i)
                        ++(*h)[i];
                },
                &hit);
        for (int i = 0; i < rows; ++i)
            EXPECT_EQ(hit[i], 1) << rows << " " << i;
    }
}

// The finish of a covered pixel in the composite: vertical gradient
// top + (bottom - top) p, sheen s exp(-3 v^2) with v from the slanted
// position across the region, grain m = 1 + g (noise - 0.5) x 3.2 x 0.07
// of a value noise over cells of the grain size (corner values from the
// unit hash of the cell and the frame).
TEST(TqComp, GradientSheenAndGrainFollowTheirFormulas)
{
    const int w = 32, h = 6;
    const float pal[3] = {0.5f, 0.4f, 0.3f};
    auto smooth = [](float x) { return x * x * (3 - 2 * x); };
    auto noise = [&](float x, float y, float cell, uint32_t frame) {
        const float gx = x / cell, gy = y / cell, fx0 = floorf(gx), fy0 = floorf(gy);
        const float sx = smooth(gx - fx0), sy = smooth(gy - fy0);
        const uint32_t i = (uint32_t)(int32_t)fx0, j = (uint32_t)(int32_t)fy0;
        auto V = [&](uint32_t a, uint32_t b) {
            return tq_hash_unit(a * 0x165667B1u + b * 0x27D4EB2Fu + frame * 0x7FFFFFFFu);
        };
        const float v00 = V(i, j), v10 = V(i + 1, j), v01 = V(i, j + 1), v11 = V(i + 1, j + 1);
        return v00 + (v10 - v00) * sx + (v01 - v00) * sy + (v00 - v10 - v01 + v11) * sx * sy;
    };
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        Canvas cv(w, h);
        DrawLayer *L = new_layer();
        L->opacity = 1;
        L->npal = 1;
        memcpy(L->pal[0], pal, sizeof pal);
        if (which == 0) {
            L->grad_on = 1;
            L->grad_y0 = 1;
            L->grad_y1 = 5;
            const float top[3] = {1.2f, 1, 0.9f}, bot[3] = {0.7f, 0.8f, 1.1f};
            memcpy(L->grad_top, top, sizeof top);
            memcpy(L->grad_bot, bot, sizeof bot);
        } else if (which == 1) {
            L->sheen_on = 1;
            L->sheen_strength = 0.4f;
            L->sheen_width = 0.2f;
            L->sheen_pos = 0.5f;
            L->sheen_slant = 0.25f;
            L->sheen_x0 = 2;
            L->sheen_x1 = 30;
            const float sc[3] = {1, 0.9f, 0.8f};
            memcpy(L->sheen_col, sc, sizeof sc);
        } else {
            cv.T.grain = 0.8f;
            L->grain = 0.4f;
            cv.T.grain_cell = 3.5f;
            cv.T.frame = 7;
        }
        std::vector<float> C((size_t)w * h, 1.0f), col((size_t)w * h, 1.0f);
        CompJob j{};
        j.T = &cv.T;
        j.L = L;
        j.C = C.data();
        j.col[0] = col.data();
        j.nplanes = 1;
        j.bw = w;
        j.bh = h;
        comp_rows(&j, 0, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                float want[3];
                for (int c = 0; c < 3; ++c) {
                    float v = pal[c];
                    if (which == 0) {
                        float p = ((float)y + 0.5f - 1) / 4;
                        p = p < 0 ? 0 : p > 1 ? 1 : p;
                        v *= L->grad_top[c] + (L->grad_bot[c] - L->grad_top[c]) * p;
                    } else if (which == 1) {
                        const float q = ((0.25f * ((float)y + 0.5f) + (float)x + 0.5f - 2) / 28 - 0.5f) / 0.2f;
                        v += 0.4f * expf(-3 * q * q) * L->sheen_col[c];
                    } else {
                        v *= 1 + 1.2f * (noise((float)x, (float)y, 3.5f, 7) - 0.5f) * 3.2f * 0.07f;
                    }
                    want[c] = v;
                }
                const float *px = cv.at(x, y);
                for (int c = 0; c < 3; ++c)
                    EXPECT_NEAR(px[c], want[c], 1e-5f) << x << "," << y << " " << c;
                EXPECT_FLOAT_EQ(px[3], 1.0f);
            }
        free(L);
    }
}

}  // namespace
