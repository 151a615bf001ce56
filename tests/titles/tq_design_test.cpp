// Design engine called directly: the pass structure of d_run (life,
// envelope, probes and samples), item primitives and their limits, layer
// looks, per-glyph kinetics, the scrambled reveal and animated text.
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "tq_core.h"
#include "tq_test_util.h"

namespace {

struct Fonts : ::testing::Test {
    static void SetUpTestSuite() { ASSERT_EQ(tq_fonts_init(TQ_FONT_DIR), TQ_FONT_COUNT); }
};

TitleSettings base_settings()
{
    TitleSettings s;
    tq_default_params(&s);
    s.title = "TITLE";
    return s;
}

FrameGeometry geometry(const TitleSettings &s, int w, int h, double t)
{
    FrameGeometry g;
    tq_geometry(&s, w, h, &g);
    g.t = t;
    return g;
}

using Canvas = TqCanvas;

// What the recording designs saw.
struct Seen {
    int calls, gathers, finals;
    int samples0;
    int npass_max;
};
Seen gSeen;

const float kWhite[3] = {1, 1, 1};

// A 20 x 20 plate at the safe centre.
void rec_static(DesignContext *c)
{
    ++gSeen.calls;
    c->gather ? ++gSeen.gathers : ++gSeen.finals;
    if (!c->gather)
        gSeen.samples0 = c->samples[0];
    if (c->npass > gSeen.npass_max)
        gSeen.npass_max = c->npass;
    d_rect(c, 0, c->scx - 10, c->scy - 10, c->scx + 10, c->scy + 10, 0, kWhite, 1);
}

// A second plate appears half-way through the entrance.
void rec_appearing(DesignContext *c)
{
    rec_static(c);
    if (c->t >= c->tin * 0.5)
        d_rect(c, 0, 0, 0, 8, 8, 0, kWhite, 1);
}

struct RunCase {
    const char *what;
    double in, hold, out, t, blur;
    int animIn, animOut;
    DesignFn draw;
    int calls;    // draw calls of the frame
    int samples;  // layer 0's samples in the final pass (when drawn)
};

TEST(TqDesignPass, LifeProbesAndSamples)
{
    const RunCase cases[] = {
        {"no life", 0, 0, 0, 0, 1, 0, 0, rec_static, 0, 0},
        {"first frame", 1, 1, 1, 0, 0, 0, 0, rec_static, 2, 1},
        {"frame at the end", 1, 1, 1, 3, 0, 0, 0, rec_static, 0, 0},
        {"last frame", 1, 1, 1, 2.99, 0, 0, 0, rec_static, 2, 1},
        {"cut exit", 1, 1, 1, 2.01, 0, 0, 4, rec_static, 0, 0},
        {"cut exit before it", 1, 1, 1, 1.99, 0, 0, 4, rec_static, 2, 1},
        {"cut exit at in + hold", 1, 1, 1, 2.0, 0, 0, 4, rec_static, 0, 0},
        {"static with blur", 1, 1, 1, 1.5, 1, 0, 0, rec_static, 4, 1},
        // the second plate is present in one probe only: four samples
        {"appearing item", 1, 1, 1, 0.5, 1, 0, 0, rec_appearing, 2 + 4 + 1, 4},
    };
    for (const RunCase &k : cases) {
        SCOPED_TRACE(k.what);
        TitleSettings s = base_settings();
        s.inTime = k.in;
        s.hold = k.hold;
        s.outTime = k.out;
        s.motionBlur = k.blur;
        s.animIn = k.animIn;
        s.animOut = k.animOut;
        FrameGeometry g = geometry(s, 160, 90, k.t);
        Canvas cv(160, 90);
        gSeen = Seen{};
        d_run_row(&cv.T, &s, &g, 0, nullptr, k.draw);
        EXPECT_EQ(gSeen.calls, k.calls);
        if (k.calls) {
            EXPECT_EQ(gSeen.finals, 1);
            EXPECT_EQ(gSeen.samples0, k.samples);
            EXPECT_GT(cv.a(80, 45), 0.9f);
        } else {
            EXPECT_EQ(cv.a(80, 45), 0.0f);
        }
    }
}

TEST(TqDesignPass, EnvelopeAndOffsets)
{
    // Fade in with no in time: full alpha from the start; the plate follows
    // the position offsets.
    TitleSettings s = base_settings();
    s.animIn = 1;
    s.inTime = 0;
    s.motionBlur = 0;
    s.posX = 25;   // a quarter of the width to the right
    s.posY = -20;  // a fifth of the height down
    FrameGeometry g = geometry(s, 160, 100, 0.0);
    Canvas cv(160, 100);
    d_run_row(&cv.T, &s, &g, 0, nullptr, rec_static);
    EXPECT_GT(cv.a(80 + 40, 50 + 20), 0.99f);
    EXPECT_EQ(cv.a(80, 50), 0.0f);

    // Fade in half-way: smoothstep(0.5) = 0.5.
    s.inTime = 1;
    s.posX = s.posY = 0;
    g = geometry(s, 160, 100, 0.5);
    Canvas cv2(160, 100);
    d_run_row(&cv2.T, &s, &g, 0, nullptr, rec_static);
    EXPECT_NEAR(cv2.a(80, 50), 0.5f, 0.01f);
}

TEST(TqDesignPass, ContextClampsAndRows)
{
    TitleSettings s = base_settings();
    s.design = 31;
    s.lowerStyle = -3;
    EXPECT_EQ(d_row(&s, 0), &kDesign[29]);
    EXPECT_EQ(d_row(&s, 3), &kLowerD[0]);
    s.energy = NAN;
    s.stagger = 9;
    s.backdrop = 7;
    s.material = -1;
    s.finish = 1;
    s.custom.text[0] = 0.25f;
    FrameGeometry g = geometry(s, 200, 100, 1.0);
    DesignContext c;
    ASSERT_EQ(d_context(&c, nullptr, &s, &g, 0, nullptr), 1);
    EXPECT_EQ(c.energy, 0.0f);
    EXPECT_EQ(c.stagger, 3.0f);
    EXPECT_EQ(c.backdrop, 3.0f);
    EXPECT_EQ(c.material, 0.0f);
    EXPECT_EQ(c.ink[0], 0.25f);
    EXPECT_NEAR(c.muted[0], 0.25f + 0.3f * 0.35f, 1e-6f);
    EXPECT_EQ(c.unit, 100.0f);
    EXPECT_EQ(c.scx, 100.0f);
    // design entrance on except for Fade and Cut; exit only for Reverse of In
    const int ins[][2] = {{0, 1}, {1, 0}, {5, 1}, {11, 0}};
    for (auto &k : ins) {
        s.animIn = k[0];
        d_context(&c, nullptr, &s, &g, 0, nullptr);
        EXPECT_EQ(c.design_in, k[1]) << k[0];
    }
    s.animOut = 3;  // rise out: lift upwards in the exit
    g.t = 0.4 + 1.2 + 3;
    d_context(&c, nullptr, &s, &g, 0, nullptr);
    EXPECT_EQ(c.design_out, 0);
    EXPECT_LT(c.exit_lift, 0.0f);
}

// A context with its own layers for primitive tests (gathering, one pass).
struct Ctx {
    DesignContext c;
    std::vector<DrawLayer> L;
    TitleSettings s;
    Ctx(int w = 200, int h = 100) : L(TQ_LAYERS)
    {
        s = base_settings();
        FrameGeometry g = geometry(s, w, h, 2.0);
        d_context(&c, nullptr, &s, &g, 0, nullptr);
        memset(L.data(), 0, sizeof(DrawLayer) * TQ_LAYERS);
        c.layers = L.data();
        c.gather = 1;
        c.npass = 1;
        c.pass = 0;
    }
    ~Ctx()
    {
        for (DrawLayer &l : L)
            layer_free(&l);
    }
};

TEST(TqPrimitives, RectsOrderLimitsPaletteAndGate)
{
    Ctx k;
    const float cols[5][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {0, 1, 1}};
    d_rect(&k.c, 0, 50, 40, 10, 20, 2, cols[0], 0.5f);
    d_rect(&k.c, 0, 10, 20, 50, 40, 2, cols[0], 0.5f);
    ASSERT_EQ(k.L[0].nrects, 2);
    const RectItem &a = k.L[0].rects[0], &b = k.L[0].rects[1];
    EXPECT_EQ(a.x0, b.x0);
    EXPECT_EQ(a.y1, b.y1);
    EXPECT_LT(a.x0, a.x1);
    for (int i = 1; i < 5; ++i)
        d_rect(&k.c, 0, 0, 0, 5, 5, 0, cols[i], 1);
    EXPECT_EQ(k.L[0].npal, 4);
    EXPECT_EQ(k.L[0].rects[k.L[0].nrects - 1].plane, 3);  // fifth colour -> fourth entry
    for (int i = 0; i < 200; ++i)
        d_rect(&k.c, 1, 0, 0, 5, 5, 0, kWhite, 1);
    EXPECT_EQ(k.L[1].nrects, TQ_MAX_RECTS);
    // empty, invisible, final pass, layer 48: nothing
    d_rect(&k.c, 2, 5, 5, 5, 9, 0, kWhite, 1);
    d_rect(&k.c, 2, 0, 0, 5, 5, 0, kWhite, 0.0004f);
    d_rect(&k.c, 48, 0, 0, 5, 5, 0, kWhite, 1);
    k.c.gather = 0;
    d_rect(&k.c, 2, 0, 0, 5, 5, 0, kWhite, 1);
    EXPECT_EQ(k.L[2].nrects, 0);

    // Sample gating: a layer with 2 samples of 8 passes takes passes 2 and 6
    // with half alpha each.
    k.c.gather = 1;
    k.c.npass = 8;
    k.c.samples[3] = 2;
    for (int p = 0; p < 8; ++p) {
        k.c.pass = p;
        d_rect(&k.c, 3, 0, 0, 5, 5, 0, kWhite, 1);
    }
    ASSERT_EQ(k.L[3].nrects, 2);
    EXPECT_FLOAT_EQ(k.L[3].rects[0].alpha, 0.5f);
}

TEST(TqPrimitives, ViewTransform)
{
    Ctx k;
    k.c.zoom = 2;
    k.c.ox = 10;
    k.c.exit_lift = -4;
    d_rect_x(&k.c, 0, 1, k.c.scx, k.c.scy, k.c.scx + 5, k.c.scy + 5, 1, kWhite, 1, -3, 0.5f);
    ASSERT_EQ(k.L[0].nrects, 1);
    const RectItem &r = k.L[0].rects[0];
    EXPECT_FLOAT_EQ(r.x0, k.c.scx + 10);
    EXPECT_FLOAT_EQ(r.x1, k.c.scx + 20);
    EXPECT_FLOAT_EQ(r.y0, k.c.scy - 4);
    EXPECT_FLOAT_EQ(r.radius, 2);
    EXPECT_EQ(r.feather, 0.0f);
    EXPECT_EQ(r.ramp_mode, 1);
}

TEST_F(Fonts, GlyphItemRejections)
{
    const FontSlot *f = tq_font_slot(0);
    ASSERT_NE(f, nullptr);
    const float ok_clip[4] = {0, 0, 10, 10}, bad_clip[4] = {5, 0, 5, 10};
    struct Case {
        const FontSlot *font;
        int glyph;
        const float *clip;
        float size, stretch, alpha;
        int added;
    } cases[] = {
        {f, 5, nullptr, 10, 1, 1, 1}, {f, 5, ok_clip, 10, 1, 1, 1},
        {f, 5, bad_clip, 10, 1, 1, 0}, {nullptr, 5, nullptr, 10, 1, 1, 0},
        {f, 0, nullptr, 10, 1, 1, 0}, {f, 5, nullptr, 0.4f, 1, 1, 0},
        {f, 5, nullptr, 10, 0.01f, 1, 0}, {f, 5, nullptr, 10, 1, 0.0005f, 0},
    };
    for (const Case &k : cases) {
        DrawLayer L;
        memset(&L, 0, sizeof L);
        block_add_ex(&L, k.font, k.glyph, k.clip, 0, 0, k.size, k.stretch, k.alpha, 0, kWhite);
        EXPECT_EQ(L.nglyphs, k.added);
        if (k.added) {
            EXPECT_EQ(L.glyph_cap, 128);
            EXPECT_EQ(L.glyphs[0].cx0, k.clip ? 0.0f : -1e9f);
        }
        layer_free(&L);
    }
    // A clip box that is empty only after the view transform: nothing.
    Ctx k;
    k.c.zoom = 1e-9f;
    const float thin[4] = {0, 0, 100, 10};
    d_glyph(&k.c, 0, f, 5, thin, 10, 10, 20, 1, 1, 0, kWhite);
    EXPECT_EQ(k.L[0].nglyphs, 0);
    k.c.zoom = 1;
    d_glyph(&k.c, 0, f, 5, thin, 10, 10, 20, 1, 1, 0, kWhite);
    EXPECT_EQ(k.L[0].nglyphs, 1);
    // Growth past the first 128 doubles.
    for (int i = 0; i < 200; ++i)
        d_glyph(&k.c, 1, f, 5, nullptr, 10, 10, 20, 1, 1, 0, kWhite);
    EXPECT_EQ(k.L[1].nglyphs, 200);
    EXPECT_EQ(k.L[1].glyph_cap, 256);
}

TEST_F(Fonts, TextBlocksAndFit)
{
    Ctx k;
    const FontSlot *f = tq_font_slot(4);
    EXPECT_EQ(dt_fit(&k.c, "", f, 0, 0, 500, 77, nullptr), 77.0f);
    EXPECT_EQ(dt_fit(&k.c, nullptr, f, 0, 0, 500, 77, nullptr), 77.0f);
    float w = 0;
    float s = dt_fit(&k.c, "Wide Title", f, 0, 0, 300, 1000, &w);
    TextBlock b;
    dt_make(&k.c, &b, "Wide Title", f, 0, s, 0, 1);
    EXPECT_NEAR(b.lay.width, 300, 3);
    EXPECT_EQ(b.visible, 9);
    EXPECT_TRUE(b.has);
    dt_free(&b);
    dt_make(&k.c, &b, "a\\nb c", f, 1, 20, 0, 1);
    EXPECT_EQ(b.lay.nlines, 2);
    EXPECT_EQ(b.visible, 3);
    EXPECT_EQ(b.run.ch[0].cp, 'A');
    dt_free(&b);
    dt_make_tags(&k.c, &b, "<font color=\"#ff0000\">R</font>x", f, 0, 20, 0, 1);
    ASSERT_EQ(b.run.count, 2);
    EXPECT_TRUE(b.run.ch[0].has_colour);
    dt_free(&b);
    dt_make(&k.c, &b, "   ", f, 0, 20, 0, 1);
    EXPECT_FALSE(b.has);
    dt_free(&b);
}

// ---------------------------------------------------------------- kinetics

GlyphPose pose0() { return GlyphPose{100, 200, 40, 1, 1, 0, 0, 0}; }

bool same(const GlyphPose &a, const GlyphPose &b)
{
    return a.x == b.x && a.y == b.y && a.size == b.size && a.stretch == b.stretch &&
           a.alpha == b.alpha && a.band == b.band;
}

TEST(TqKinetics, SettledPosesUntouchedAndStarts)
{
    Ctx k;
    k.c.energy = 1;
    for (int kind = 0; kind <= 14; ++kind) {
        GlyphPose p = pose0();
        dk_apply(&k.c, &p, kind, 0, 3, 1.0f, 0.4f, 40, 0.7f, 200, 110);
        EXPECT_TRUE(same(p, pose0())) << "entrance settled, kind " << kind;
        p = pose0();
        dk_apply(&k.c, &p, kind, 1, 3, 0.0f, 0.4f, 40, 0.7f, 200, 110);
        EXPECT_TRUE(same(p, pose0())) << "exit not begun, kind " << kind;
        p = pose0();
        dk_apply(&k.c, &p, kind, 0, 3, 0.5f, 0.4f, 40, 0.7f, 200, 110);
        // (switch is on at once; flicker may be on at any moment)
        if (kind >= 1 && kind <= 13 && kind != DK_SWITCH && kind != DK_FLICKER) {
            EXPECT_FALSE(same(p, pose0())) << "half-way, kind " << kind;
        }
    }
    // Back pop from nothing; squash at zero height; switch is hard.
    GlyphPose p = pose0();
    dk_apply(&k.c, &p, DK_POP, 0, 0, 0.0f, 0.4f, 40, 0.7f, 200, 110);
    EXPECT_EQ(p.alpha, 0.0f);
    p = pose0();
    dk_apply(&k.c, &p, DK_SQUASH, 0, 0, -0.2f, 0.4f, 40, 0.7f, 200, 110);
    EXPECT_FLOAT_EQ(p.size, 40 * 0.02f);
    EXPECT_EQ(p.alpha, 0.0f);
    p = pose0();
    dk_apply(&k.c, &p, DK_SWITCH, 0, 0, 0.01f, 0.4f, 40, 0.7f, 200, 110);
    EXPECT_EQ(p.alpha, 1.0f);
    p = pose0();
    dk_apply(&k.c, &p, DK_SWITCH, 1, 0, 0.999f, 0.4f, 40, 0.7f, 200, 110);
    EXPECT_EQ(p.alpha, 1.0f);
    dk_apply(&k.c, &p, DK_SWITCH, 1, 0, 1.0f, 0.4f, 40, 0.7f, 200, 110);
    EXPECT_EQ(p.alpha, 0.0f);
    // The masked rise starts below its band: clipped out entirely.
    p = pose0();
    dk_apply(&k.c, &p, DK_MASK_RISE, 0, 0, 0.0f, 0.4f, 40, 0.7f, 200, 110);
    EXPECT_EQ(p.band, 1);
    EXPECT_GT(p.y - 0.7f * 40, p.by1);
    // Flicker depends on the glyph and the time step only.
    GlyphPose f1 = pose0(), f2 = pose0();
    dk_apply(&k.c, &f1, DK_FLICKER, 0, 7, 0.5f, 0.4f, 40, 0.7f, 200, 110);
    dk_apply(&k.c, &f2, DK_FLICKER, 0, 7, 0.5f, 0.4f, 40, 0.7f, 200, 110);
    EXPECT_EQ(f1.alpha, f2.alpha);
}

TEST(TqKinetics, Scramble)
{
    Ctx k;
    k.c.t = 1.0;
    struct Case {
        const char *text;
        float progress;
        const char *prefix;  // kept unchanged
        size_t len;          // characters out (bytes: one per replaced)
    } cases[] = {
        {"WORD", 0.5f, "WO", 4},
        {"WORD", 1.0f, "WORD", 4},
        {"   ", 0.0f, "   ", 3},
        {"", 0.3f, "", 0},
        {"\xC3\xA9t\xC3\xA9", 0.34f, "\xC3\xA9", 4},  // é kept (2 bytes) + 2 signs
    };
    for (const Case &c : cases) {
        char *r = d_scramble(&k.c, c.text, 7, c.progress);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(strncmp(r, c.prefix, strlen(c.prefix)), 0) << c.text;
        EXPECT_EQ(strlen(r), c.len) << c.text;
        free(r);
    }
    char *n = d_scramble(&k.c, nullptr, 1, 0.5f);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n[0], 0);
    free(n);
    // Progress 0: roughly half spaces, the rest signs; same time, same text.
    std::string many(400, 'a');
    char *a = d_scramble(&k.c, many.c_str(), 3, 0.0f);
    char *b = d_scramble(&k.c, many.c_str(), 3, 0.0f);
    int spaces = 0;
    for (const char *p = a; *p; ++p) {
        spaces += *p == ' ';
        EXPECT_TRUE(*p == ' ' || strchr("ABCDEFGHJKLMNPRSTUVWXYZ0123456789#/%+<>", *p));
    }
    EXPECT_STREQ(a, b);
    EXPECT_GT(spaces, 140);
    EXPECT_LT(spaces, 260);
    free(a);
    free(b);
    // Stray continuation bytes count as characters and are replaced.
    char *s = d_scramble(&k.c, "\x80\x80", 5, 0.5f);
    EXPECT_EQ(s[0], '\x80');
    EXPECT_EQ(strlen(s), 2u);
    free(s);
}

// ---------------------------------------------------------------- d_text

TEST_F(Fonts, TextBoundsOrderAndLayers)
{
    Ctx k;
    const FontSlot *f = tq_font_slot(4);
    TextBlock b;
    dt_make(&k.c, &b, "ABC DE", f, 0, 40, 0, 1);
    TextAnim a = ta_make(0, kWhite);
    a.limit = 0;
    float bd[4] = {0, 0, 0, 0};
    d_text(&k.c, &b, 1, &a, bd, 100, 80);
    EXPECT_EQ(k.L[0].nglyphs, 0);
    EXPECT_FLOAT_EQ(bd[0], 100 - b.lay.width / 2);
    EXPECT_FLOAT_EQ(bd[1], 80 - f->cap_ratio * 40);
    EXPECT_FLOAT_EQ(bd[3], 80);
    // Bounds in the final pass too, nothing added there.
    k.c.gather = 0;
    a.limit = -1;
    bd[0] = 0;
    d_text(&k.c, &b, 2, &a, bd, 100, 80);
    EXPECT_FLOAT_EQ(bd[2], 100);
    EXPECT_EQ(k.L[0].nglyphs, 0);
    k.c.gather = 1;
    // Typewriter: the first three glyphs.
    a.limit = 3;
    d_text(&k.c, &b, 0, &a, nullptr, 100, 80);
    EXPECT_EQ(k.L[0].nglyphs, 3);

    // Mid-entrance with a stagger: the first glyphs are further along, so
    // with a layer spread of 3 the later ones sit on higher layers.
    k.c.t = 0.3 * k.c.tin;
    TextAnim m = ta_make(10, kWhite);
    ta_in(&m, DK_MASK_RISE, 0, 1, 0.45f, 0.5f, 0);
    m.spread = 3;
    d_text(&k.c, &b, 0, &m, nullptr, 100, 80);
    EXPECT_EQ(k.L[10].nglyphs + k.L[11].nglyphs + k.L[12].nglyphs, 5);
    EXPECT_GT(k.L[10].nglyphs, 0);
    EXPECT_GT(k.L[12].nglyphs, 0);
    k.c.t = 0.5 * k.c.tin;
    // Reverse order puts the last glyph first (lowest y offset on the rise).
    TextAnim r = ta_make(20, kWhite);
    ta_in(&r, DK_RISE, 0, 1, 0.45f, 0.5f, 1);
    d_text(&k.c, &b, 0, &r, nullptr, 100, 80);
    ASSERT_EQ(k.L[20].nglyphs, 5);
    EXPECT_LT(k.L[20].glyphs[4].y, k.L[20].glyphs[0].y);
    // Per line: one line gives every glyph fraction 0, so all move alike.
    TextAnim w = ta_make(21, kWhite);
    ta_in(&w, DK_RISE, 0, 1, 0.45f, 0.5f, 0);
    w.unit = 2;
    d_text(&k.c, &b, 0, &w, nullptr, 100, 80);
    ASSERT_EQ(k.L[21].nglyphs, 5);
    for (int i = 1; i < 5; ++i)
        EXPECT_FLOAT_EQ(k.L[21].glyphs[i].y, k.L[21].glyphs[0].y);
    // Band clip of the animation intersects the glyph's own band.
    TextAnim bc = ta_make(22, kWhite);
    ta_in(&bc, DK_MASK_RISE, 0, 1, 0, 0.4f, 0);
    bc.band = 1;
    bc.band_y0 = 70;
    bc.band_y1 = 75;
    d_text(&k.c, &b, 0, &bc, nullptr, 100, 80);
    ASSERT_GT(k.L[22].nglyphs, 0);
    EXPECT_FLOAT_EQ(k.L[22].glyphs[0].cy0, 70);
    EXPECT_FLOAT_EQ(k.L[22].glyphs[0].cy1, 75);
    dt_free(&b);
}

TEST_F(Fonts, TickerAndStaggerClamp)
{
    Ctx k;
    const FontSlot *f = tq_font_slot(4);
    k.c.t = 3;
    d_ticker(&k.c, 0, "AB", f, 20, 0.5f, 50, 0, kWhite, 1);
    ASSERT_GT(k.L[0].nglyphs, 0);
    TextBlock b;
    dt_make(&k.c, &b, "AB", f, 1, 20, 0.5f, 1);
    float p = 0.5f * 20 + b.lay.width;
    dt_free(&b);
    // speed 0: copies start at -p and repeat every p
    EXPECT_NEAR(k.L[0].glyphs[0].x, -p, 1e-3);
    EXPECT_NEAR(k.L[0].glyphs[2].x - k.L[0].glyphs[0].x, p, 1e-3);
    int copies = k.L[0].nglyphs / 2;
    EXPECT_EQ(copies, (int)ceilf((k.c.fw + p - (-p)) / p));
    // A stagger far above the clamp still gives finite positions.
    k.c.stagger = 3;
    k.c.t = 0.3;
    dt_make(&k.c, &b, "ABCDEFG", f, 0, 20, 0, 1);
    TextAnim a = ta_make(1, kWhite);
    ta_in(&a, DK_RISE, 0, 1, 3, 0.5f, 3);
    d_text(&k.c, &b, 0, &a, nullptr, 10, 50);
    for (int i = 0; i < k.L[1].nglyphs; ++i)
        EXPECT_TRUE(std::isfinite(k.L[1].glyphs[i].y));
    dt_free(&b);
}

// ---------------------------------------------------------------- looks

TEST(TqLooks, ConfigFinishAndMaterials)
{
    Ctx k;
    k.c.gather = 0;
    k.c.material = 2;
    LayerLook l = look_plain(10, 0.3f);
    look_steel(&l, 0.5f);
    look_region(&l, 10, 20, 60, 40);
    d_cfg(&k.c, 0, &l, 10);
    const DrawLayer &L = k.L[0];
    EXPECT_EQ(L.fill, 1.0f);
    EXPECT_FLOAT_EQ(L.shadow_dy, 0.18f);
    EXPECT_EQ(L.grad_on, 1);
    EXPECT_FLOAT_EQ(L.grad_bot[0], (0.8f - 1) * 1.6f + 1);  // material capped at 1.6
    EXPECT_EQ(L.sheen_on, 1);
    EXPECT_FLOAT_EQ(L.sheen_strength, 0.84f);
    EXPECT_FLOAT_EQ(L.sheen_x0, 10 - 0.45f * 20);
    EXPECT_FLOAT_EQ(L.grain, 0.7f);
    // Sheen off at -9; gradient off without material.
    l.sheen_pos = -9;
    k.c.material = 0;
    d_cfg(&k.c, 1, &l, 10);
    EXPECT_EQ(k.L[1].sheen_on, 0);
    EXPECT_EQ(k.L[1].grad_on, 0);
    EXPECT_EQ(k.L[1].grain, 0.0f);
    // Custom finish: shadow below at 270 degrees; hollow looks keep theirs.
    k.c.custom = 1;
    k.c.fin.shadow = 0.9f;
    k.c.fin.shadow_dist = 0.5f;
    k.c.fin.shadow_angle = 270;
    k.c.fin.edge = 0.1f;
    k.c.fin.edge_col[1] = 1;
    d_cfg(&k.c, 2, &l, 10);
    EXPECT_EQ(k.L[2].shadow, 0.9f);
    EXPECT_NEAR(k.L[2].shadow_dx, 0, 1e-5);
    EXPECT_NEAR(k.L[2].shadow_dy, 5, 1e-5);
    EXPECT_FLOAT_EQ(k.L[2].outline, 1);
    LayerLook h = look_hollow(2, kWhite);
    d_cfg(&k.c, 3, &h, 10);
    EXPECT_EQ(k.L[3].shadow, 0.0f);
    EXPECT_EQ(k.L[3].outline_col[0], 1.0f);
    // Gathering passes and layer 48 are ignored.
    k.c.gather = 1;
    d_cfg(&k.c, 4, &h, 10);
    EXPECT_EQ(k.L[4].stroke, 0.0f);
    k.c.gather = 0;
    d_cfg(&k.c, 48, &h, 10);
}

}  // namespace

// ---------------------------------------------------------------- designs

namespace {

// What a design placed in its final pass: the boxes its layers may paint
// (items grown by the layer's blur, shadow, glow and edges) and the font
// files of its glyphs.
struct Spy {
    int mode, index;
    std::vector<std::array<float, 4>> boxes;
    std::set<std::string> fonts;
};
Spy gSpy;

std::string base_name(const char *path)
{
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

void spy_design(DesignContext *c)
{
    const DesignRow &row = gSpy.mode == 3 ? kLowerD[gSpy.index] : kDesign[gSpy.index];
    row.draw(c);
    if (c->gather)
        return;
    for (int l = 0; l < TQ_LAYERS; ++l) {
        const DrawLayer &L = c->layers[l];
        if (!(L.opacity > 0.002f))
            continue;
        float M = 3 * sqrtf(L.blur * L.blur + c->T->softness * c->T->softness) + L.outline +
                  L.stroke + 4 + (L.fringe > 0.3f ? L.fringe + 1 : 0);
        if (L.shadow > 0)
            M += fmaxf(fabsf(L.shadow_dx), fabsf(L.shadow_dy)) + 3 * L.shadow_soft;
        if (L.glow > 0)
            M += 3 * L.glow_radius;
        for (int i = 0; i < L.nglyphs; ++i) {
            const GlyphItem &g = L.glyphs[i];
            int x0, y0, x1, y1;
            if (!stbtt_GetGlyphBox(&g.font->info, g.glyph, &x0, &y0, &x1, &y1))
                continue;
            const float sy = g.size * g.font->scale, sx = sy * g.stretch;
            const float sp = (float)(y1 - y0) * sy * fabsf(g.shear) + 2;
            gSpy.boxes.push_back({g.x + x0 * sx - M - sp, g.y - y1 * sy - M,
                                  g.x + x1 * sx + M + sp, g.y - y0 * sy + M});
            gSpy.fonts.insert(base_name(g.font->path));
        }
        for (int i = 0; i < L.nrects; ++i) {
            const RectItem &r = L.rects[i];
            const float m = M + r.feather;
            gSpy.boxes.push_back({r.x0 - m, r.y0 - m, r.x1 + m, r.y1 + m});
        }
    }
}

TitleSettings full_settings()
{
    TitleSettings s = base_settings();
    s.title = "Northern Lights";
    s.topLine = "A film by Mara Voss";
    s.bottomLine = "In cinemas this winter";
    s.metaA = "Reel 01";
    s.metaB = "07";
    s.metaC = "Shot on location";
    s.lowerName = "Ada Lovelace";
    s.lowerRole = "Mathematician";
    s.credits = "Director\nMara Voss\n\nCamera\nJon Berg\n";
    s.backdrop = 0;  // its soft plate would cover every other item's bounds
    return s;
}

// The bundle file of a font menu entry.
std::string menu_file(int menu) { return tq_font_files[menu <= 18 ? menu - 1 : menu - 2]; }

struct Frame {
    std::vector<float> px;
    int w, h;
};

// Renders one frame of a design over a flat colour through the spy.
Frame render_design(const TitleSettings &s, int mode, int index, double t, int w, int h)
{
    Canvas cv(w, h);
    for (size_t i = 0; i < cv.px.size(); i += 4) {
        cv.px[i] = 0.2f;
        cv.px[i + 1] = 0.3f;
        cv.px[i + 2] = 0.4f;
        cv.px[i + 3] = 1;
    }
    cv.T.softness = (float)(s.softness * 0.0025 * cv.T.short_side);
    gSpy = Spy{mode, index, {}, {}};
    FrameGeometry g = geometry(s, w, h, t);
    StyleFinish fin;
    tq_render_finish(&s, &fin);
    d_run_row(&cv.T, &s, &g, mode, &fin, spy_design);
    return Frame{cv.px, w, h};
}

struct DesignCheck {
    int changed, outside, nans;
};

DesignCheck check_frame(const Frame &f)
{
    std::vector<unsigned char> mask((size_t)f.w * f.h, 0);
    for (const auto &b : gSpy.boxes) {
        int x0 = std::max(0, (int)floorf(b[0])), x1 = std::min(f.w, (int)ceilf(b[2]) + 1);
        int y0 = std::max(0, (int)floorf(b[1])), y1 = std::min(f.h, (int)ceilf(b[3]) + 1);
        for (int y = y0; y < y1; ++y)
            memset(&mask[(size_t)y * f.w + x0], 1, x1 > x0 ? (size_t)(x1 - x0) : 0);
    }
    DesignCheck r{0, 0, 0};
    const float bg[4] = {0.2f, 0.3f, 0.4f, 1};
    for (int y = 0; y < f.h; ++y)
        for (int x = 0; x < f.w; ++x) {
            const float *p = &f.px[((size_t)(f.h - 1 - y) * f.w + x) * 4];
            bool changed = false;
            for (int k = 0; k < 4; ++k) {
                if (!std::isfinite(p[k]))
                    ++r.nans;
                changed |= fabsf(p[k] - bg[k]) > 1e-6f;
            }
            if (changed) {
                ++r.changed;
                r.outside += !mask[(size_t)y * f.w + x];
            }
        }
    return r;
}

struct Defaults {
    int index;
    std::vector<int> menus;
};

// Each lower third's default fonts (font-menu entries).
const std::vector<Defaults> kLowerFonts = {
    {0, {9, 16}},  {1, {15, 14}},     {2, {13, 14}}, {3, {16}},     {4, {7, 8}},
    {5, {29, 30}}, {6, {29, 30, 16}}, {7, {22, 23}}, {8, {29, 30, 16}}, {9, {29, 16}},
};

void check_designs(int mode, const std::vector<Defaults> &table)
{
    TitleSettings s = full_settings();
    s.mode = mode;
    const double in = s.inTime, hold = s.hold, out = s.outTime;
    const double times[3] = {0.5 * in, in + 0.5 * hold, in + hold + 0.5 * out};
    const int w = 480, h = 270;
    for (const Defaults &d : table) {
        s.design = s.lowerStyle = d.index;
        std::set<std::string> want;
        for (int m : d.menus)
            want.insert(menu_file(m));
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(::testing::Message() << "mode " << mode << " design " << d.index
                                              << " at " << times[k]);
            Frame f = render_design(s, mode, d.index, times[k], w, h);
            DesignCheck r = check_frame(f);
            EXPECT_EQ(r.nans, 0);
            EXPECT_EQ(r.outside, 0) << "of " << r.changed << " changed pixels";
            if (k == 1) {
                EXPECT_GT(r.changed, 200);
                // Every glyph comes from the design's own font files, and
                // every one of them is used with all texts given.
                EXPECT_EQ(gSpy.fonts, want);
                // The same frame again is the same picture.
                Frame g = render_design(s, mode, d.index, times[k], w, h);
                EXPECT_TRUE(g.px == f.px);
            }
        }
    }
}

}  // namespace

TEST_F(Fonts, EveryLowerThirdStaysInItsBoundsWithItsOwnFonts) { check_designs(3, kLowerFonts); }

// ---------------------------------------------------------------- design cases

namespace {

// The items of every layer as the final pass saw them.
struct Look {
    float fill, shadow, shadow_soft, shadow_dy, blur, glow, glow_radius, grain, opacity;
    int glow_col_on, grad_on, sheen_on;
    float sheen_pos;
    float shadow_col[3];
};

struct Items {
    std::vector<GlyphItem> g[TQ_LAYERS];
    std::vector<RectItem> r[TQ_LAYERS];
    Look look[TQ_LAYERS];
    int total() const
    {
        int n = 0;
        for (int i = 0; i < TQ_LAYERS; ++i)
            n += (int)g[i].size() + (int)r[i].size();
        return n;
    }
};
Items gItems;

void keep_items(DesignContext *c)
{
    const DesignRow &row = gSpy.mode == 3 ? kLowerD[gSpy.index] : kDesign[gSpy.index];
    row.draw(c);
    if (c->gather)
        return;
    for (int l = 0; l < TQ_LAYERS; ++l) {
        gItems.g[l].assign(c->layers[l].glyphs, c->layers[l].glyphs + c->layers[l].nglyphs);
        gItems.r[l].assign(c->layers[l].rects, c->layers[l].rects + c->layers[l].nrects);
        const DrawLayer &L = c->layers[l];
        gItems.look[l] = Look{L.fill,        L.shadow,    L.shadow_soft, L.shadow_dy,
                              L.blur,        L.glow,      L.glow_radius, L.grain,
                              L.opacity,     L.glow_col_on, L.grad_on,   L.sheen_on,
                              L.sheen_pos,   {L.shadow_col[0], L.shadow_col[1], L.shadow_col[2]}};
    }
}

// The items of one frame (no motion blur, so each layer is one sample).
DesignContext items_of(TitleSettings s, int mode, int index, double t, int w = 480, int h = 270)
{
    s.motionBlur = 0;
    s.mode = mode;
    s.design = s.lowerStyle = index;
    gSpy = Spy{mode, index, {}, {}};
    gItems = Items{};
    Canvas cv(w, h);
    FrameGeometry g = geometry(s, w, h, t);
    d_run_row(&cv.T, &s, &g, mode, nullptr, keep_items);
    DesignContext c;
    d_context(&c, nullptr, &s, &g, mode, nullptr);
    return c;
}

}  // namespace

TEST_F(Fonts, SlabTagWipesOpenOverHalfTheEntrance)
{
    TitleSettings s = full_settings();
    items_of(s, 3, 0, 0.0);
    EXPECT_TRUE(gItems.r[0].empty()) << "no slab width at the first frame";
    items_of(s, 3, 0, 0.25 * s.inTime);
    ASSERT_EQ(gItems.r[0].size(), 1u);
    const RectItem quarter = gItems.r[0][0];
    items_of(s, 3, 0, 0.5 * s.inTime);
    ASSERT_EQ(gItems.r[0].size(), 1u);
    const RectItem half = gItems.r[0][0];
    items_of(s, 3, 0, s.inTime + 1);
    const RectItem held = gItems.r[0][0];
    EXPECT_EQ(quarter.x0, held.x0);
    EXPECT_LT(quarter.x1, held.x1);
    EXPECT_FLOAT_EQ(half.x1, held.x1);
    // Empty name: the slab is 0.6 m wide (m the name size).
    s.lowerName = "";
    DesignContext c = items_of(s, 3, 0, s.inTime + 1);
    ASSERT_EQ(gItems.r[0].size(), 1u);
    EXPECT_NEAR(gItems.r[0][0].x1 - gItems.r[0][0].x0, 0.6f * 0.05f * c.unit * c.fm, 0.01f);
    EXPECT_TRUE(gItems.g[1].empty());
}

TEST_F(Fonts, DesignTextRules)
{
    const double hold = 1.2 + 1.5;
    // Tape Stack: the fourth strip holds the rest of the title.
    TitleSettings s = full_settings();
    s.title = "one two three four five six";
    items_of(s, 0, 23, hold);
    EXPECT_EQ(gItems.g[7].size(), 11u);
    // Index Tag and Street Label read "01" for a blank number.
    s = full_settings();
    s.metaB = "";
    items_of(s, 3, 8, hold);
    EXPECT_EQ(gItems.g[1].size(), 2u);
    items_of(s, 0, 22, hold);
    EXPECT_EQ(gItems.g[2].size(), 2u);
    // Collab: " x " separates; a bare sign does not (the bottom line is B).
    s.title = "Alpha x Beta";
    items_of(s, 0, 29, hold);
    EXPECT_EQ(gItems.g[0].size() + gItems.g[1].size(), 5u);
    EXPECT_EQ(gItems.g[3].size() + gItems.g[4].size(), 4u);
    s.title = "Alpha\xC3\x97" "Beta";
    s.bottomLine = "Gamma";
    items_of(s, 0, 29, hold);
    EXPECT_EQ(gItems.g[0].size() + gItems.g[1].size(), 10u);
    EXPECT_EQ(gItems.g[3].size() + gItems.g[4].size(), 5u);
}

// ---------------------------------------------------------------- identity, layouts

namespace {

// Ink extent of a layer's items in the last frame kept by items_of:
// glyph outlines and rects.
struct Ext {
    float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
    bool empty() const { return x0 > x1; }
    void add(float a, float b, float c, float d)
    {
        x0 = std::min(x0, a);
        y0 = std::min(y0, b);
        x1 = std::max(x1, c);
        y1 = std::max(y1, d);
    }
};

Ext glyph_ext(int layer)
{
    Ext e;
    for (const GlyphItem &g : gItems.g[layer]) {
        int x0, y0, x1, y1;
        if (!stbtt_GetGlyphBox(&g.font->info, g.glyph, &x0, &y0, &x1, &y1))
            continue;
        const float sy = g.size * g.font->scale, sx = sy * g.stretch;
        e.add(g.x + x0 * sx, g.y - y1 * sy, g.x + x1 * sx, g.y - y0 * sy);
    }
    return e;
}

Ext rect_ext(int layer)
{
    Ext e;
    for (const RectItem &r : gItems.r[layer])
        e.add(r.x0, r.y0, r.x1, r.y1);
    return e;
}

// Everything but the backdrop layer.
Ext all_ext()
{
    Ext e;
    for (int l = 0; l < TQ_LAYERS - 1; ++l) {
        Ext a = glyph_ext(l), b = rect_ext(l);
        if (!a.empty())
            e.add(a.x0, a.y0, a.x1, a.y1);
        if (!b.empty())
            e.add(b.x0, b.y0, b.x1, b.y1);
    }
    return e;
}

// Source copied through, title drawn over it: did the frame change?
bool render_changes(const TitleSettings &s, int w, int h)
{
    std::vector<float> src((size_t)w * h * 4), out((size_t)w * h * 4, 0.0f);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = (i % 4 == 3) ? 1.0f : 0.25f;
    TitleImage si{src.data(), w, h, 4L * w, 4}, oi{out.data(), w, h, 4L * w, 4};
    EXPECT_EQ(tq_render(&s, &si, &oi), 0);
    return src != out;
}

}  // namespace

// The identity answer and the picture come from one rule: a frame is an
// identity exactly when rendering it leaves the source as it is, also on
// the frame where a cut exit ends the title.
TEST_F(Fonts, IdentityAgreesWithTheRenderAroundTheEnd)
{
    struct Case {
        double start, in, hold, out, fps;
        int animOut;
        double frame;
    };
    const Case cases[] = {
        // defaults at 24 fps: start + in + hold = 4.5 s = frame 108
        {0.3, 1.2, 3, 1, 24, 4, 107}, {0.3, 1.2, 3, 1, 24, 4, 108}, {0.3, 1.2, 3, 1, 24, 4, 109},
        // sums that do not round the same way from both ends
        {0.1, 0.2, 0.3, 1, 10, 4, 5}, {0.1, 0.2, 0.3, 1, 10, 4, 6}, {0.1, 0.2, 0.3, 1, 10, 4, 7},
        {0.7, 0.1, 0.2, 0.5, 10, 4, 10},
        // a fade exit: the life ends at start + in + hold + out
        {0.3, 1.2, 3, 1, 24, 1, 131}, {0.3, 1.2, 3, 1, 24, 1, 132},
        {0.1, 0.2, 0.3, 0.4, 10, 1, 10},
    };
    for (int mode : {0, 3})
        for (const Case &k : cases) {
            TitleSettings s = full_settings();
            s.mode = mode;
            s.start = k.start;
            s.inTime = k.in;
            s.hold = k.hold;
            s.outTime = k.out;
            s.fps = k.fps;
            s.animOut = k.animOut;
            s.time = k.frame;
            SCOPED_TRACE(::testing::Message() << "mode " << mode << " start " << k.start
                                              << " in " << k.in << " hold " << k.hold
                                              << " exit " << k.animOut << " frame " << k.frame);
            EXPECT_EQ(tq_is_empty(&s) != 0, !render_changes(s, 160, 90));
        }
    // The cut takes the title away on the frame at start + in + hold.
    TitleSettings s = full_settings();
    s.start = 0.3;
    s.animOut = 4;
    s.time = 108;
    EXPECT_EQ(tq_is_empty(&s), 1);
    s.time = 107;
    EXPECT_EQ(tq_is_empty(&s), 0);
}

// Every lower third sits where its alignment puts it: against the safe
// left edge, centred on the safe centre, against the safe right edge.
TEST_F(Fonts, LowerThirdsFollowTheAlignment)
{
    TitleSettings s = full_settings();
    s.metaC = "REC";
    const double t = s.inTime + 0.5 * s.hold;
    for (int i = 0; i < 10; ++i)
        for (int align : {1, 2, 3}) {
            SCOPED_TRACE(::testing::Message() << "lower third " << i << " align " << align);
            s.align = align;
            DesignContext c = items_of(s, 3, i, t);
            const Ext e = all_ext();
            ASSERT_FALSE(e.empty());
            const float tol = 0.025f * c.unit;
            if (align == 1) {
                EXPECT_NEAR(e.x0, c.sx0, tol);
            } else if (align == 3) {
                EXPECT_NEAR(e.x1, c.sx1, tol);
            } else {
                EXPECT_NEAR((e.x0 + e.x1) / 2, c.scx, tol) << e.x0 << " .. " << e.x1;
            }
            EXPECT_GE(e.x0, 0.0f);
            EXPECT_LE(e.x1, c.fw);
        }
}

TEST_F(Fonts, LineSnapBarStaysBesideTheName)
{
    TitleSettings s = full_settings();
    for (int align : {1, 2, 3}) {
        SCOPED_TRACE(align);
        s.align = align;
        items_of(s, 3, 1, s.inTime + 0.5 * s.hold);
        const Ext bar = rect_ext(0), name = glyph_ext(1);
        ASSERT_FALSE(bar.empty());
        ASSERT_FALSE(name.empty());
        EXPECT_TRUE(bar.x1 <= name.x0 || bar.x0 >= name.x1)
            << "bar " << bar.x0 << ".." << bar.x1 << " name " << name.x0 << ".." << name.x1;
        const Ext role = glyph_ext(2);
        ASSERT_FALSE(role.empty());
        EXPECT_TRUE(bar.x1 <= role.x0 || bar.x0 >= role.x1)
            << "bar " << bar.x0 << ".." << bar.x1 << " role " << role.x0 << ".." << role.x1;
    }
}

// Glass Plate's horizontal ramp (alpha 1 at the left end to the ramp amount
// at the right end) fades away from the text: a right-aligned plate is the
// mirror of a left-aligned one.
TEST_F(Fonts, GlassPlateFadesAwayFromTheText)
{
    auto ends = [](const RectItem &r, float *l, float *rt) {
        EXPECT_EQ(r.ramp_mode, 1);
        *l = r.alpha;
        *rt = r.alpha * r.ramp;
    };
    TitleSettings s = full_settings();
    const double t = s.inTime + 0.5 * s.hold;
    s.align = 1;
    items_of(s, 3, 6, t);
    ASSERT_EQ(gItems.r[0].size(), 1u);
    float ll, lr;
    ends(gItems.r[0][0], &ll, &lr);
    s.align = 3;
    items_of(s, 3, 6, t);
    ASSERT_EQ(gItems.r[0].size(), 1u);
    float rl, rr;
    ends(gItems.r[0][0], &rl, &rr);
    EXPECT_GT(ll, lr);
    EXPECT_NEAR(rr, ll, 1e-5f);
    EXPECT_NEAR(rl, lr, 1e-5f);
}

// Street Label: the barcode stands below the label column however small
// the title is fitted; a large title keeps it on the title's baseline.
TEST_F(Fonts, StreetLabelBarcodeClearsTheLabels)
{
    TitleSettings s = full_settings();
    const double t = s.inTime + 0.5 * s.hold;
    const int sizes[][2] = {{1280, 720}, {1920, 1080}, {480, 270}};
    for (const auto &wh : sizes) {
        SCOPED_TRACE(::testing::Message() << wh[0] << "x" << wh[1]);
        items_of(s, 0, 22, t, wh[0], wh[1]);
        Ext labels;
        for (int l = 3; l <= 6; ++l) {
            Ext e = glyph_ext(l);
            if (!e.empty())
                labels.add(e.x0, e.y0, e.x1, e.y1);
        }
        ASSERT_FALSE(labels.empty());
        float bars_top = 1e9f;
        for (const RectItem &r : gItems.r[8])
            if (r.ramp_mode == 0)
                bars_top = std::min(bars_top, r.y0);
        ASSERT_LT(bars_top, 1e9f);
        EXPECT_GT(bars_top, labels.y1);
    }
    // A short title fitted large beside one label line: the bars end on its
    // baseline as they always did.
    s.title = "NOX";
    s.metaA = s.metaC = s.bottomLine = "";
    items_of(s, 0, 22, t, 1920, 1080);
    ASSERT_FALSE(gItems.g[0].empty());
    const float base = gItems.g[0][0].y;
    ASSERT_FALSE(gItems.r[8].empty());
    EXPECT_FLOAT_EQ(gItems.r[8][0].y1, base);
    EXPECT_GT(base - gItems.r[8][0].y0, 0.0f);
}

// Maison's signature stays inside the frame in a vertical 9:16 frame.
TEST_F(Fonts, MaisonSignatureStaysInAVerticalFrame)
{
    TitleSettings s = full_settings();
    s.bottomLine = "a film by Miron Teslev";
    const double t = s.inTime + 0.5 * s.hold;
    for (const auto &wh : {std::array<int, 2>{1080, 1920}, std::array<int, 2>{1920, 1080}}) {
        SCOPED_TRACE(::testing::Message() << wh[0] << "x" << wh[1]);
        DesignContext c = items_of(s, 0, 20, t, wh[0], wh[1]);
        const Ext sig = glyph_ext(4);
        ASSERT_FALSE(sig.empty());
        EXPECT_GE(sig.x0, c.sx0 - 0.02f * c.unit);
        EXPECT_LE(sig.x1, c.sx1 + 0.02f * c.unit);
    }
}

// ---------------------------------------------------------------- settle and exit

namespace {

float items_alpha()
{
    float a = 0;
    for (int l = 0; l < TQ_LAYERS - 1; ++l) {
        for (const GlyphItem &g : gItems.g[l])
            a += g.alpha;
        for (const RectItem &r : gItems.r[l])
            a += r.alpha;
    }
    return a;
}

bool same_items(const Items &a, const Items &b, int *layer)
{
    for (int l = 0; l < TQ_LAYERS; ++l) {
        *layer = l;
        if (a.g[l].size() != b.g[l].size() || a.r[l].size() != b.r[l].size())
            return false;
        for (size_t i = 0; i < a.g[l].size(); ++i) {
            const GlyphItem &p = a.g[l][i], &q = b.g[l][i];
            if (p.glyph != q.glyph || p.x != q.x || p.y != q.y || p.size != q.size ||
                p.alpha != q.alpha || p.shear != q.shear || p.stretch != q.stretch)
                return false;
        }
        for (size_t i = 0; i < a.r[l].size(); ++i) {
            const RectItem &p = a.r[l][i], &q = b.r[l][i];
            if (p.x0 != q.x0 || p.y0 != q.y0 || p.x1 != q.x1 || p.y1 != q.y1 ||
                p.alpha != q.alpha || p.radius != q.radius)
                return false;
        }
    }
    return true;
}

}  // namespace

// Every entrance window of a design ends by 1.5 in times and nothing moves
// in the hold: two held frames a whole second apart (the same blink phase)
// place the same items. Designs driven by time in the hold are left out:
// running timecodes (Wide Signal, Focus Frame, Location, Field Caption),
// Flash Cut's blip every 1.9 s, Ticker Frame's scrolling tickers, Opening
// Credit's spacing that widens over the whole shot, and the per-frame
// glitches of Data Burst and Slice Shift.
TEST_F(Fonts, DesignsStandStillInTheHold)
{
    TitleSettings s = full_settings();
    s.inTime = 1;
    s.hold = 4;
    for (int mode : {0, 3})
        for (int i = 0; i < (mode == 0 ? 30 : 10); ++i) {
            if (mode == 0 && (i == 1 || i == 4 || i == 6 || i == 13 || i == 14 || i == 17 ||
                              i == 24 || i == 25))
                continue;
            if (mode == 3 && i == 9)
                continue;
            SCOPED_TRACE(::testing::Message() << "mode " << mode << " design " << i);
            items_of(s, mode, i, 2.0);
            const Items a = gItems;
            items_of(s, mode, i, 3.0);
            int layer = -1;
            EXPECT_TRUE(same_items(a, gItems, &layer)) << "layer " << layer;
            EXPECT_GT(a.total(), 0);
        }
}

// With the design's own exit, every element is gone before the out time
// ends (every exit window ends within it): the last moment of the life
// leaves the picture as it was. Color Slab, Field Notes, Opening Credit,
// Dispatch, Street Label, Data Burst and Swiss Grid still show elements
// then and are left out here.
TEST_F(Fonts, DesignExitsEndWithinTheOutTime)
{
    TitleSettings s = full_settings();
    const double t = s.inTime + s.hold + 0.995 * s.outTime;
    for (int mode : {0, 3})
        for (int i = 0; i < (mode == 0 ? 30 : 10); ++i) {
            if (mode == 0 && (i == 10 || i == 11 || i == 14 || i == 18 || i == 22 || i == 24 ||
                              i == 27))
                continue;
            SCOPED_TRACE(::testing::Message() << "mode " << mode << " design " << i);
            const Frame f = render_design(s, mode, i, t, 240, 135);
            const float bg[4] = {0.2f, 0.3f, 0.4f, 1};
            int seen = 0;
            for (size_t p = 0; p < f.px.size(); ++p)
                seen += fabsf(f.px[p] - bg[p % 4]) > 0.02f;
            EXPECT_LT(seen, 12);
        }
}

// A detail line's scrambled reveal (d_meta) keeps the first
// floor(n (1.15 r - 0.1)) of its n letters, r its window's progress; Street
// Label's label line i reveals over 0.4 + 0.1 i .. 1 + 0.1 i of the in time.
TEST_F(Fonts, DetailLinesRevealThroughTheirWindows)
{
    TitleSettings s = full_settings();
    s.bottomLine = "In cinemas this winter";  // label line 3: 19 letters
    items_of(s, 0, 22, s.inTime + 1.5);
    const std::vector<GlyphItem> settled = gItems.g[6];
    ASSERT_EQ(settled.size(), 19u);
    struct Case {
        double at;  // t / in
        int kept;
    };
    const Case cases[] = {{1.15, (int)floor(19 * (1.15 * 0.75 - 0.1))},
                          {1.0, (int)floor(19 * (1.15 * 0.5 - 0.1))},
                          {1.35, 19}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.at);
        items_of(s, 0, 22, k.at * s.inTime);
        const std::vector<GlyphItem> &g = gItems.g[6];
        ASSERT_EQ(g.size(), settled.size());
        int same = 0;
        while (same < (int)g.size() && g[same].glyph == settled[same].glyph &&
               g[same].font == settled[same].font)
            ++same;
        EXPECT_GE(same, k.kept);
        int differ = 0;
        for (size_t i = (size_t)k.kept; i < g.size(); ++i)
            differ += g[i].glyph != settled[i].glyph || g[i].font != settled[i].font;
        if (k.kept < 19)
            EXPECT_GT(differ, 0);
    }
}

// ---------------------------------------------------------------- kinetics model

namespace {

float kq(float p) { return p < 0 ? 0 : p > 1 ? 1 : p; }
float ks(float x) { return x * x * (3 - 2 * x); }
float ko(float q) { return q >= 1 ? 1 : 1 - exp2f(-10 * q); }
float kback(float p, float c1)
{
    const float b = p < 0 ? -1 : (p < 1 ? p : 1) - 1;
    return 1 + (c1 + 1) * b * b * b + c1 * b * b;
}

// The kinetics table written out: pose at (x, y) = (100, 200), size 40,
// centre x 110, cap 0.7, amount a, energy E.
GlyphPose kmodel(int kind, int phase, float p, float a, float E)
{
    const float s = 40, c = 0.7f, yL = 200, xg = 110, yc = yL - 0.5f * c * s;
    GlyphPose g{100, 200, s, 1, 1, 0, 0, 0};
    const float q = kq(p);
    auto scale_about = [&](float k) {
        g.x = (g.x - xg) * k + xg;
        g.y = (g.y - yc) * k + yc;
        g.size *= k;
    };
    switch (kind) {
    case 1: g.alpha *= phase ? 1 - ks(q) : ks(q); break;
    case 2:
    case 3: {
        const float D = (0.42f + c) * s * (0.4f * E + 0.6f), dir = kind == 2 ? 1.0f : -1.0f;
        g.y += phase ? -dir * D * q * q * q : dir * D * (1 - ko(q));
        g.band = 1;
        g.by0 = yL - c * s - 0.3f * s;
        g.by1 = yL + 0.3f * s;
        break;
    }
    case 4: {
        const float D = a * s * E;
        if (phase) {
            g.y -= D * q * q * q;
            g.alpha *= 1 - ks(q);
        } else {
            g.y += D * (1 - ko(q));
            g.alpha *= ks(kq(1.7f * p));
        }
        break;
    }
    case 5:
    case 6: {
        const float D = a * s * (0.5f * E + 0.5f), dir = kind == 5 ? -1.0f : 1.0f;
        if (phase) {
            g.x += dir * D * q * q * q;
            g.alpha *= 1 - ks(kq(1.2f * p));
        } else {
            g.x += dir * D * (1 - ko(q));
            g.alpha *= ks(kq(2.6f * p));
        }
        break;
    }
    case 7:
        if (phase) {
            scale_about(1 - q * q * q);
            g.alpha *= 1 - ks(kq(1.4f * p));
        } else {
            scale_about(kback(p, 1.6f * E + 1));
            g.alpha *= kq(6 * p);
        }
        break;
    case 8: {
        float P, X;
        if (phase) {
            P = 1 - q * q * q;
            X = 1 + 1.4f * q * q * q;
            g.alpha *= 1 - ks(kq(1.5f * p));
        } else {
            P = p <= 0 ? 0 : p >= 1 ? 1 : 1 + exp2f(-9 * p) * sinf((10 * p - 0.75f) * 2.0944f);
            X = 1 + 0.9f * E * (1 - fminf(P, 1));
            g.alpha *= kq(8 * p);
        }
        g.x = (g.x - xg) * X + xg;
        g.size *= fmaxf(P, 0.02f);
        g.stretch *= X / fmaxf(P, 0.02f);
        break;
    }
    case 11: {
        const float D = a * s * E;
        if (phase) {
            g.y += D * q * q * q;
            g.alpha *= 1 - ks(q);
        } else {
            g.y -= D * (1 - kback(p, 1.2f * E));
            g.alpha *= ks(kq(2 * p));
        }
        break;
    }
    case 12:
        if (phase) {
            scale_about(1 + 0.1f * E * q * q * q);
            g.alpha *= 1 - ks(q);
        } else {
            scale_about(1 + 0.14f * E * (1 - ko(q)));
            g.alpha *= ks(kq(1.6f * p));
        }
        break;
    case 13: {
        const float D = a * s * (0.6f * E + 0.4f);
        if (phase) {
            g.y -= 0.6f * D * q * q * q;
            g.alpha *= 1 - ks(q);
        } else {
            g.y += D * (1 - q) * (1 - q) * (1 - q) * (1 - q);
            g.alpha *= ks(kq(1.3f * p));
        }
        break;
    }
    default: break;
    }
    return g;
}

}  // namespace

TEST(TqKinetics, KindsFollowTheirTable)
{
    Ctx k;
    for (float E : {1.0f, 1.6f}) {
        k.c.energy = E;
        for (int kind : {1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13})
            for (int phase : {0, 1})
                for (float p : {0.2f, 0.45f, 0.8f}) {
                    SCOPED_TRACE(::testing::Message() << "kind " << kind << " phase " << phase
                                                      << " p " << p << " E " << E);
                    GlyphPose g{100, 200, 40, 1, 1, 0, 0, 0};
                    dk_apply(&k.c, &g, kind, phase, 0, p, 0.5f, 40, 0.7f, 200, 110);
                    const GlyphPose m = kmodel(kind, phase, p, 0.5f, E);
                    EXPECT_NEAR(g.x, m.x, 2e-3f);
                    EXPECT_NEAR(g.y, m.y, 2e-3f);
                    EXPECT_NEAR(g.size, m.size, 2e-3f);
                    EXPECT_NEAR(g.stretch, m.stretch, 1e-4f);
                    EXPECT_NEAR(g.alpha, m.alpha, 1e-4f);
                    EXPECT_EQ(g.band, m.band);
                    if (m.band) {
                        EXPECT_NEAR(g.by0, m.by0, 1e-3f);
                        EXPECT_NEAR(g.by1, m.by1, 1e-3f);
                    }
                }
    }
}

// Monolith and Wide Signal: the rules under the title grow by
// expoOut(E(a, d)) to their length (Monolith: the title's width; Wide
// Signal: 0.84 Ws), at bN + 0.12 s and bN + 0.4 s, max(0.0012 u, 1) thick,
// fading at both ends; Monolith's crosshair at the safe corner.
TEST_F(Fonts, MonolithAndWideSignalRules)
{
    TitleSettings s = full_settings();
    s.title = "NORTH";
    struct Case {
        int design;
        float y_of_s, alpha, ramp, a, d;
    };
    const Case cases[] = {{0, 0.12f, 0.65f, 0.3f, 0.35f, 0.7f}, {1, 0.4f, 0.6f, 0.2f, 0.1f, 0.7f}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.design);
        DesignContext c = items_of(s, 0, k.design, s.inTime + 1);
        ASSERT_EQ(gItems.r[4].size(), 1u);
        ASSERT_FALSE(gItems.g[0].empty());
        const RectItem held = gItems.r[4][0];
        const float bN = gItems.g[0][0].y, size = gItems.g[0][0].size;
        const float q = fmaxf(0.0012f * c.unit, 1);
        EXPECT_NEAR(held.y0, bN + k.y_of_s * size, 1e-3f);
        EXPECT_NEAR(held.y1 - held.y0, q, 1e-4f);
        EXPECT_NEAR((held.x0 + held.x1) / 2, c.scx, 1e-3f);
        EXPECT_FLOAT_EQ(held.alpha, k.alpha);
        EXPECT_FLOAT_EQ(held.ramp, k.ramp);
        EXPECT_EQ(held.ramp_mode, 3);
        if (k.design == 1)
            EXPECT_NEAR(held.x1 - held.x0, 0.84f * c.sw, 1e-2f);
        for (double at : {0.5, 0.7, 0.9}) {
            items_of(s, 0, k.design, at * s.inTime);
            ASSERT_EQ(gItems.r[4].size(), 1u) << at;
            const float E = fminf(fmaxf(((float)at - k.a) / k.d, 0), 1);
            EXPECT_NEAR((gItems.r[4][0].x1 - gItems.r[4][0].x0) / (held.x1 - held.x0),
                        E >= 1 ? 1.0f : 1 - exp2f(-10 * E), 1e-4f)
                << at;
        }
    }
    // Monolith's crosshair: m = 0.013 u Fs at the safe top-left corner,
    // alpha 0.8 smoothstep(E(0.4, 0.6)).
    DesignContext c = items_of(s, 0, 0, 0.7 * s.inTime);
    ASSERT_EQ(gItems.r[9].size(), 2u);
    const float m = 0.013f * c.unit * c.fs, q = fmaxf(0.0012f * c.unit, 1);
    const RectItem &hz = gItems.r[9][0], &vt = gItems.r[9][1];
    EXPECT_NEAR(hz.x0, c.sx0, 1e-3f);
    EXPECT_NEAR(hz.x1, c.sx0 + m, 1e-3f);
    EXPECT_NEAR(hz.y0, c.sy0 + m / 2 - q / 2, 1e-3f);
    EXPECT_NEAR(vt.x0, c.sx0 + m / 2 - q / 2, 1e-3f);
    EXPECT_NEAR(vt.y1, c.sy0 + m, 1e-3f);
    const float E = (0.7f - 0.4f) / 0.6f;
    EXPECT_NEAR(hz.alpha, 0.8f * E * E * (3 - 2 * E), 1e-4f);
}

// Slab Tag in full: the block left X = anchor + 0.3 m, first baseline
// Y = B - 1.45 r - 0.43 m; the slab from X - 0.3 m to X + W + 0.3 m and from
// Y - c m - 0.24 m to Y + 0.24 m; the role "[ %s ]" from the slab's left,
// 1.5 r under it.
TEST_F(Fonts, SlabTagPlacesItsSlabAndRole)
{
    TitleSettings s = full_settings();
    for (int align : {1, 3}) {
        SCOPED_TRACE(align);
        s.align = align;
        DesignContext c = items_of(s, 3, 0, s.inTime + 1);
        const float m = 0.05f * c.unit * c.fm, r = 0.02f * c.unit * c.fs;
        const float B = c.sy1 - 0.02f * c.sh;
        ASSERT_EQ(gItems.r[0].size(), 1u);
        ASSERT_FALSE(gItems.g[1].empty());
        const RectItem slab = gItems.r[0][0];
        const FontSlot *f = gItems.g[1][0].font;
        const float Y = B - 1.45f * r - 0.18f * m - 0.25f * m;
        EXPECT_NEAR(gItems.g[1][0].y, Y, 1e-3f);
        EXPECT_NEAR(slab.y0, Y - f->cap_ratio * m - 0.24f * m, 1e-3f);
        EXPECT_NEAR(slab.y1, Y + 0.24f * m, 1e-3f);
        if (align == 1)
            EXPECT_NEAR(slab.x0, c.sx0, 1e-3f);  // X - 0.3 m with X = anchor + 0.3 m
        else
            EXPECT_NEAR(slab.x1, c.sx1, 1e-3f);  // X + W + 0.3 m with X = anchor - 0.3 m - W
        ASSERT_FALSE(gItems.g[2].empty());
        EXPECT_NEAR(gItems.g[2][0].y, slab.y1 + 1.5f * r, 1e-3f);
        EXPECT_NEAR(gItems.g[2][0].size, r, 1e-4f);
        if (align == 1)
            EXPECT_NEAR(gItems.g[2][0].x, slab.x0, 1e-3f);
    }
}

namespace {

std::vector<GlyphItem> gGathered;

// Line Snap's own slide: the glyphs of layer 1 as the gathering pass
// placed them.
void keep_gathered(DesignContext *c)
{
    kLowerD[1].draw(c);
    if (c->gather)
        gGathered.assign(c->layers[1].glyphs, c->layers[1].glyphs + c->layers[1].nglyphs);
}

std::vector<GlyphItem> line_snap_gathered(TitleSettings s, double t)
{
    s.motionBlur = 0;
    s.mode = 3;
    s.lowerStyle = 1;
    TqCanvas cv(480, 270);
    FrameGeometry g = geometry(s, 480, 270, t);
    gGathered.clear();
    d_run_row(&cv.T, &s, &g, 3, nullptr, keep_gathered);
    return gGathered;
}

}  // namespace

// Line Snap, left and right alignment: while gathering, glyph j (order a,
// reversed for the right) slides by dir D (1 - o(p)), D = 0.64 m + the name
// width, p = clamp((P - 0.12 a) / 0.88), P the progress over 0.15..0.85 of
// the in time; dir -1 from behind a bar on the left, +1 on the right.
TEST_F(Fonts, LineSnapSlidesOutFromBehindTheBar)
{
    TitleSettings s = full_settings();
    const FontSlot *f = tq_font_slot(14);  // Manrope ExtraBold
    for (int align : {1, 3}) {
        SCOPED_TRACE(align);
        s.align = align;
        const std::vector<GlyphItem> held = line_snap_gathered(s, s.inTime + 1);
        const float m = held.empty() ? 0 : held[0].size;
        GlyphRun run;
        text_parse(&run, s.lowerName, 0, 1);
        LayoutParams p;
        memset(&p, 0, sizeof p);
        p.font = f;
        p.size = m;
        p.line_spacing = 1;
        p.stretch = 1;
        TextLayout lay;
        layout_text(&lay, &run, &p);
        const float D = 0.64f * m + lay.width;
        layout_free(&lay);
        run_free(&run);
        const double at = 0.3;
        const std::vector<GlyphItem> mid = line_snap_gathered(s, at * s.inTime);
        ASSERT_EQ(mid.size(), held.size());
        const int N = (int)held.size();
        ASSERT_GT(N, 2);
        const float P = (float)((at - 0.15) / 0.7), dir = align == 1 ? -1.0f : 1.0f;
        for (int j = 0; j < N; ++j) {
            const float a = align == 1 ? (float)j / (N - 1) : (float)(N - 1 - j) / (N - 1);
            const float pj = fminf(fmaxf((P - 0.12f * a) / 0.88f, 0), 1);
            const float o = pj >= 1 ? 1 : 1 - exp2f(-10 * pj);
            EXPECT_NEAR(mid[j].x - held[j].x, dir * D * (1 - o), 0.01f) << j;
            EXPECT_FLOAT_EQ(mid[j].y, held[j].y) << j;
        }
    }
}

// The soft backdrop: alpha min(backdrop x 0.36 x strength, 0.85), faded in
// over 0.8 of the in time and out over 0.2..1 of the out time, the plate
// grown by 0.16 u and 0.128 u with radius 0.16 u and feather 0.32 u; the
// lower thirds put theirs under the frame with strength 1.15.
TEST(TqBackdrop, StrengthEnvelopeAndPlate)
{
    struct Case {
        float backdrop, strength;
        double t;  // in 1, hold 3, out 1
        float alpha;  // 0: none
    };
    auto sm = [](float x) { return x * x * (3 - 2 * x); };
    const Case cases[] = {
        {1, 1, 2.0, 0.36f},
        {2, 1, 2.0, 0.72f},
        {3, 1, 2.0, 0.85f},  // capped
        {1, 1.15f, 2.0, 0.36f * 1.15f},
        {1, 1, 0.4, 0.36f * sm(0.5f)},
        {1, 1, 4.6, 0.36f * (1 - sm(0.5f))},
        {1, 1, 4.1, 0.36f},  // the exit fade starts at 0.2 of the out time
        {0.0005f, 1, 2.0, 0},
        {1, 0.004f, 2.0, 0},  // 0.00144: too faint
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(::testing::Message() << k.backdrop << " x " << k.strength << " at " << k.t);
        Ctx x;
        x.c.tin = 1;
        x.c.thold = 3;
        x.c.tout = 1;
        x.c.t = k.t;
        x.c.design_in = x.c.design_out = 1;
        x.c.backdrop = k.backdrop;
        d_backdrop(&x.c, 50, 40, 150, 60, k.strength);
        const DrawLayer &L = x.L[TQ_LAYERS - 1];
        if (k.alpha == 0) {
            EXPECT_EQ(L.nrects, 0);
            continue;
        }
        ASSERT_EQ(L.nrects, 1);
        const RectItem &r = L.rects[0];
        const float u = x.c.unit;
        EXPECT_NEAR(r.alpha, k.alpha, 1e-5f);
        EXPECT_NEAR(r.x0, 50 - 0.16f * u, 1e-4f);
        EXPECT_NEAR(r.y0, 40 - 0.128f * u, 1e-4f);
        EXPECT_NEAR(r.x1, 150 + 0.16f * u, 1e-4f);
        EXPECT_NEAR(r.y1, 60 + 0.128f * u, 1e-4f);
        EXPECT_NEAR(r.radius, 0.16f * u, 1e-4f);
        EXPECT_NEAR(r.feather, 0.32f * u, 1e-4f);
        EXPECT_EQ(r.ramp_mode, 0);
    }
}

TEST_F(Fonts, LowerThirdBackdropUnderTheFrame)
{
    TitleSettings s = full_settings();
    s.backdrop = 1;
    DesignContext c = items_of(s, 3, 4, s.inTime + 1);
    ASSERT_EQ(gItems.r[TQ_LAYERS - 1].size(), 1u);
    const RectItem &r = gItems.r[TQ_LAYERS - 1][0];
    const float U = c.unit, w = 0.3f * c.sw, B = c.sy1 - 0.02f * c.sh;
    EXPECT_NEAR(r.alpha, 0.36f * 1.15f, 1e-5f);
    EXPECT_NEAR(r.x0, c.sx0 - 0.16f * U, 1e-3f);
    EXPECT_NEAR(r.x1, c.sx0 + w + 0.16f * U, 1e-3f);
    EXPECT_NEAR(r.y0, B - 0.085f * U - 0.128f * U, 1e-3f);
    EXPECT_NEAR(r.y1, B + 0.128f * U, 1e-3f);
}

// Side texts of the designs' tables: each line's size and baseline from
// the title's cap line, last baseline and size, or the safe edges.
TEST_F(Fonts, DesignSideTextsFollowTheirTables)
{
    enum Base { CAP, LAST, Y0, Y1 };
    struct Line {
        int layer;
        float size;  // x u x Fs
        Base base;
        float of_s, of_size, of_q;  // y = base + of_s s + of_size size + of_q q
    };
    struct Case {
        int design, title_layer;
        std::vector<Line> lines;
    };
    const Case cases[] = {
        {0, 0,  // Monolith
         {{3, 0.0165f, CAP, -0.17f, 0, 0},
          {5, 0.0165f * 1.05f, LAST, 0.12f, 2.1f / 1.05f, 1},
          {6, 0.013f, Y1, 0, 0, 0},
          {7, 0.013f, Y1, 0, 0, 0},
          {8, 0.013f, Y0, 0, 1, 0}}},
        {16, 1,  // Index
         {{5, 0.0135f, CAP, 0, -3.4f, 0},
          {6, 0.0135f, CAP, 0, -3.4f, 0},
          {7, 0.0135f * 1.25f, LAST, 0, 3.2f / 1.25f, 0}}},
        {20, 0,  // Maison
         {{5, 0.0135f, CAP, -0.9f, 0, 0}, {6, 0.0135f, Y1, 0, 0, 0}, {7, 0.0135f, Y1, 0, 0, 0}}},
        {1, 0, {{3, 0.019f, CAP, -0.48f, 0, 0}}},  // Wide Signal
        {2, -1,  // Hollow Echo
         {{5, 0.018f, Y0, 0, 1, 0},
          {6, 0.018f * 1.25f, Y1, 0, 0, 0},
          {7, 0.018f, Y1, 0, 0, 0},
          {8, 0.018f, Y1, 0, 0, 0}}},
        {10, -1, {{4, 0.018f, Y0, 0, 1, 0}, {5, 0.018f, Y1, 0, 0, 0}}},  // Color Slab
        {12, -1, {{4, 0.019f * 0.85f, Y1, 0, 0, 0}}},                   // Golden Script
        {14, -1, {{5, 0.0145f, CAP, -0.75f, 0, 0}, {6, 0.0145f * 1.05f, LAST, 0.85f, 0, 0}}},
        {25, -1, {{2, 0.0165f, CAP, -0.45f, 0, 0}, {4, 0.0165f * 0.85f, Y1, 0, 0, 0}}},
        {26, -1, {{4, 0.012f, CAP, -0.95f, 0, 0}, {5, 0.012f * 1.3f, LAST, 0.95f, 0, 0}}},
        {22, 0,  // Street Label: label lines 1.75 m apart from capTop + 5.5 m
         {{3, 0.0135f, CAP, 0, 5.5f, 0},
          {4, 0.0135f, CAP, 0, 7.25f, 0},
          {5, 0.0135f, CAP, 0, 9.0f, 0},
          {6, 0.0135f, CAP, 0, 10.75f, 0}}},
    };
    TitleSettings s = full_settings();
    s.title = "NORTH";
    for (const Case &k : cases) {
        DesignContext c = items_of(s, 0, k.design, s.inTime + 1.5);
        int tl = k.title_layer;  // -1: the layer of the largest glyphs
        for (int l = 0; tl < 0 && l < TQ_LAYERS; ++l) {
            bool largest = !gItems.g[l].empty();
            for (int o = 0; largest && o < TQ_LAYERS; ++o)
                largest = gItems.g[o].empty() || gItems.g[o][0].size <= gItems.g[l][0].size;
            if (largest)
                tl = l;
        }
        ASSERT_GE(tl, 0) << k.design;
        ASSERT_FALSE(gItems.g[tl].empty()) << k.design;
        const GlyphItem &t0 = gItems.g[tl][0];
        const float ts = t0.size, bN = t0.y, capTop = t0.y - t0.font->cap_ratio * ts;
        const float q = fmaxf(0.0012f * c.unit, 1);
        for (const Line &l : k.lines) {
            SCOPED_TRACE(::testing::Message() << "design " << k.design << " layer " << l.layer);
            ASSERT_FALSE(gItems.g[l.layer].empty());
            const GlyphItem &g = gItems.g[l.layer][0];
            const float size = l.size * c.unit * c.fs;
            const float base = l.base == CAP ? capTop : l.base == LAST ? bN : l.base == Y0 ? c.sy0
                                                                                        : c.sy1;
            EXPECT_NEAR(g.size, size, 1e-3f);
            EXPECT_NEAR(g.y, base + l.of_s * ts + l.of_size * size + l.of_q * q, 2e-3f);
        }
    }
}

// The ten lower thirds' name baselines and sizes, and their small lines,
// from the layouts' formulas (B = safe bottom - 0.02 safe height, U the
// short side, m the name size and r the small size).
TEST_F(Fonts, LowerThirdBaselinesAndSizes)
{
    struct Line {
        int layer;
        float size;   // x U x Fs (small) or x U x Fm (name) per `small`
        int small;
        float of_B, of_r, of_m, of_U, of_cap;  // y = B + ... (cap: x c m of the name)
    };
    struct Case {
        int style;
        float m, r;  // name and small sizes, x U
        std::vector<Line> lines;
    };
    const Case cases[] = {
        {1, 0.048f, 0.023f, {{1, 1, 0, 1, -1.45f, -0.18f, 0, 0}, {2, 1, 1, 1, 0, 0, 0, 0}}},
        {2, 0.064f, 0.017f, {{0, 1, 0, 1, -2.35f, -0.18f, 0, 0}}},
        {3, 0.04f, 0.02f,
         {{1, 1, 0, 1, -2.95f, -0.18f, 0, 0}, {2, 1, 1, 1, -1.5f, 0, 0, 0}, {3, 0.8f, 1, 1, 0.1f, 0, 0, 0}}},
        {4, 0.044f, 0.019f, {{0, 1, 0, 1, -2.05f, -0.18f, 0, 0}}},
        {5, 0.042f, 0.019f, {{1, 1, 0, 1, -0.4f, 0, 0, 0}}},
        // Glass Plate: first baseline = plate top + 0.02 U + c m, the plate
        // top B + 0.022 U - (0.035 U + 2.6 r + m)
        {6, 0.04f, 0.0175f,
         {{2, 1, 0, 1, -2.6f, -1, 0.022f - 0.035f + 0.02f, 1},
          {4, 1, 1, 1, -2.6f + 2.2f, -1, 0.007f, 1},
          {5, 0.72f, 1, 1, -2.6f + 3.9f, -1, 0.007f, 1}}},
        {7, 0.068f, 0.0165f, {{0, 1, 0, 1, -2.65f, -0.18f, 0, 0}}},
        // Index Tag: badge bottom B + 0.005 U, side 1.9 r + m; the name's cap
        // line on the badge top, the role on the badge bottom
        {8, 0.038f, 0.017f, {{2, 1, 0, 1, -1.9f, -1, 0.005f, 1}, {3, 1, 1, 1, 0, 0, 0.005f, 0}}},
        {9, 0.034f, 0.0145f,
         {{2, 1, 0, 1, -1.25f, 0, 0, 0},
          {1, 1, 1, 1, -1.2f, -1.25f, 0, 0},
          {4, 0.85f, 1, 1, 0.4f, 0, 0, 0}}},
    };
    TitleSettings s = full_settings();
    s.metaC = "REC";
    for (const Case &k : cases) {
        DesignContext c = items_of(s, 3, k.style, s.inTime + 1.5);
        const float U = c.unit, m = k.m * U * c.fm, r = k.r * U * c.fs;
        const float B = c.sy1 - 0.02f * c.sh;
        for (const Line &l : k.lines) {
            SCOPED_TRACE(::testing::Message() << "style " << k.style << " layer " << l.layer);
            ASSERT_FALSE(gItems.g[l.layer].empty());
            const GlyphItem &g = gItems.g[l.layer][0];
            const float cap = l.of_cap ? gItems.g[k.lines[0].layer][0].font->cap_ratio : 0;
            EXPECT_NEAR(g.size, l.size * (l.small ? r : m), 1e-3f);
            EXPECT_NEAR(g.y, B + l.of_r * r + l.of_m * m + l.of_U * U + l.of_cap * cap * m, 2e-3f);
        }
    }
}

namespace {

// d_cfg written out from its steps: the layer a look gives at size z.
struct CfgWant {
    float stroke, fill, outline, glow, glow_radius, blur, shadow, shadow_soft, dx, dy, opacity;
    float edge[3];
    int grad_on;
    float gy0, gy1, top[3], bot[3];
    int sheen_on;
    float spos, swidth, sstrength, sx0, sx1;
    float fringe, grain;
    int glow_col_on;
};

CfgWant cfg_model(const DesignContext &c, const LayerLook &k, float z, float opacity)
{
    CfgWant w{};
    w.stroke = k.stroke;
    w.fill = k.fill;
    for (int i = 0; i < 3; ++i)
        w.edge[i] = k.stroke > 0 ? k.stroke_col[i] : k.outline_col[i];
    w.outline = k.outline;
    w.glow = k.glow;
    w.glow_radius = k.glow_radius;
    w.blur = k.blur + c.exit_blur * z;
    w.shadow = k.shadow;
    w.shadow_soft = k.shadow_soft;
    w.dx = 0;
    w.dy = k.shadow_drop;
    w.opacity = opacity * k.opacity;
    auto mx = [&](float x) { return (x - c.scx) * c.zoom + c.scx + c.ox; };
    auto my = [&](float y) { return (y - c.scy) * c.zoom + c.scy + c.oy + c.exit_lift; };
    const bool region = k.rx0 < k.rx1 || k.ry0 < k.ry1;
    const float x0 = region ? mx(k.rx0) : k.rx0, x1 = region ? mx(k.rx1) : k.rx1;
    const float y0 = region ? my(k.ry0) : k.ry0, y1 = region ? my(k.ry1) : k.ry1;
    if (k.grad && c.material > 0 && y0 < y1) {
        w.grad_on = 1;
        w.gy0 = y0;
        w.gy1 = y1;
        const float m = fminf(c.material, 1.6f);
        for (int i = 0; i < 3; ++i) {
            w.top[i] = (k.grad_top[i] - 1) * m + 1;
            w.bot[i] = (k.grad_bot[i] - 1) * m + 1;
        }
    }
    if (k.sheen_pos > -1.5f && k.sheen_pos < 2.5f && k.sheen_strength > 0 && c.material > 0 &&
        x0 < x1) {
        w.sheen_on = 1;
        w.spos = k.sheen_pos;
        w.swidth = k.sheen_width > 0 ? k.sheen_width : 0.12f;
        w.sstrength = k.sheen_strength * c.material;
        w.sx0 = x0 - fabsf(k.sheen_slant) * (y1 - y0);
        w.sx1 = x1 + fabsf(k.sheen_slant) * (y1 - y0);
    }
    w.fringe = k.fringe > 0 && c.material > 0 ? k.fringe * c.material : 0;
    if (k.glow_col_on) {
        w.glow_col_on = 1;
        w.glow *= c.material > 0 ? fminf(1.6f, 0.65f * c.material + 0.35f) : 0.35f;
    }
    w.grain = k.grain > 0 ? c.material * k.grain : 0;
    if (c.custom && !k.keep) {
        if (k.stroke <= 0) {
            w.outline = c.fin.edge * z;
            for (int i = 0; i < 3; ++i)
                w.edge[i] = c.fin.edge_col[i];
        }
        w.shadow = c.fin.shadow;
        w.shadow_soft = c.fin.shadow_soft * z;
        const double a = c.fin.shadow_angle * M_PI / 180, d = c.fin.shadow_dist * z;
        w.dx = (float)(d * cos(a));
        w.dy = (float)(-d * sin(a));
        if (c.fin.glow > 0) {
            w.glow = fmaxf(c.fin.glow, w.glow);
            w.glow_radius = fmaxf(c.fin.glow_radius * z, w.glow_radius);
        }
    }
    return w;
}

}  // namespace

TEST(TqLooks, ConfigFollowsItsSteps)
{
    for (float material : {0.0f, 0.5f, 1.0f, 2.0f})
        for (int custom : {0, 1})
            for (int variant = 0; variant < 4; ++variant) {
                SCOPED_TRACE(::testing::Message() << "material " << material << " custom "
                                                  << custom << " look " << variant);
                Ctx k;
                k.c.gather = 0;
                k.c.material = material;
                k.c.zoom = 1.1f;
                k.c.ox = 5;
                k.c.oy = -3;
                k.c.exit_lift = -2;
                k.c.exit_blur = 0.25f;
                k.c.custom = custom;
                k.c.fin.edge = 0.05f;
                k.c.fin.edge_col[0] = 0.3f;
                k.c.fin.shadow = 0.7f;
                k.c.fin.shadow_soft = 0.2f;
                k.c.fin.shadow_dist = 0.1f;
                k.c.fin.shadow_angle = 300;
                k.c.fin.glow = variant == 3 ? 0.9f : 0;
                k.c.fin.glow_radius = 0.4f;
                k.s.opacity = 0.8;
                LayerLook l = look_plain(12, 0.3f);
                l.blur = 1.5f;
                l.opacity = 0.9f;
                l.outline = 0.7f;
                l.outline_col[2] = 0.6f;
                if (variant == 0) {
                    look_steel(&l, 0.4f);
                    look_region(&l, 40, 30, 120, 60);
                    l.fringe = 2;
                } else if (variant == 1) {
                    look_warm(&l);
                    l.glow = 0.5f;
                    l.glow_radius = 3;
                    look_region(&l, 20, 10, 90, 50);
                } else if (variant == 2) {
                    l = look_hollow(2, kWhite);
                    l.sheen_pos = 0.3f;
                    l.sheen_strength = 0.5f;
                    l.sheen_width = 0;
                    l.sheen_slant = -0.4f;
                    look_region(&l, 30, 20, 80, 40);
                } else {
                    look_gold(&l, 1.2f);
                    look_region(&l, 10, 10, 150, 70);
                    l.keep = custom;  // a kept design layer is not overridden
                }
                k.c.s = &k.s;
                d_cfg(&k.c, 5, &l, 12);
                const DrawLayer &L = k.L[5];
                const CfgWant w = cfg_model(k.c, l, 12, 0.8f);
                EXPECT_FLOAT_EQ(L.stroke, w.stroke);
                EXPECT_FLOAT_EQ(L.fill, w.fill);
                EXPECT_NEAR(L.outline, w.outline, 1e-5f);
                for (int i = 0; i < 3; ++i)
                    EXPECT_FLOAT_EQ(L.outline_col[i], w.edge[i]);
                EXPECT_NEAR(L.glow, w.glow, 1e-5f);
                EXPECT_NEAR(L.glow_radius, w.glow_radius, 1e-5f);
                EXPECT_NEAR(L.blur, w.blur, 1e-5f);
                EXPECT_NEAR(L.shadow, w.shadow, 1e-6f);
                EXPECT_NEAR(L.shadow_soft, w.shadow_soft, 1e-5f);
                EXPECT_NEAR(L.shadow_dx, w.dx, 1e-4f);
                EXPECT_NEAR(L.shadow_dy, w.dy, 1e-4f);
                EXPECT_NEAR(L.opacity, w.opacity, 1e-6f);
                EXPECT_EQ(L.grad_on, w.grad_on);
                if (w.grad_on) {
                    EXPECT_NEAR(L.grad_y0, w.gy0, 1e-3f);
                    EXPECT_NEAR(L.grad_y1, w.gy1, 1e-3f);
                    for (int i = 0; i < 3; ++i) {
                        EXPECT_NEAR(L.grad_top[i], w.top[i], 1e-5f);
                        EXPECT_NEAR(L.grad_bot[i], w.bot[i], 1e-5f);
                    }
                }
                EXPECT_EQ(L.sheen_on, w.sheen_on);
                if (w.sheen_on) {
                    EXPECT_FLOAT_EQ(L.sheen_pos, w.spos);
                    EXPECT_FLOAT_EQ(L.sheen_width, w.swidth);
                    EXPECT_NEAR(L.sheen_strength, w.sstrength, 1e-5f);
                    EXPECT_NEAR(L.sheen_x0, w.sx0, 1e-3f);
                    EXPECT_NEAR(L.sheen_x1, w.sx1, 1e-3f);
                }
                EXPECT_NEAR(L.fringe, w.fringe, 1e-5f);
                EXPECT_NEAR(L.grain, w.grain, 1e-5f);
                EXPECT_EQ(L.glow_col_on != 0, w.glow_col_on != 0);
            }
}

// d_text written out for a fade: the order fraction of each glyph (by glyph,
// word or line; forward, reverse, centre-out or hashed), its staggered
// progress, the entry scale about the block centre and the layer spread.
TEST_F(Fonts, AnimatedTextStaggerOrdersScaleAndSpread)
{
    const FontSlot *f = tq_font_slot(4);
    auto sm = [](float x) { return x * x * (3 - 2 * x); };
    for (int unit : {0, 1, 2})
        for (int order : {0, 1, 2, 3})
            for (int phase : {0, 1}) {
                SCOPED_TRACE(::testing::Message() << "unit " << unit << " order " << order
                                                  << " phase " << phase);
                Ctx k(400, 200);
                k.c.tin = 1;
                k.c.thold = 3;
                k.c.tout = 1;
                k.c.design_in = k.c.design_out = 1;
                k.c.stagger = 1.2f;
                TextBlock b;
                dt_make(&k.c, &b, "AB CD EF", f, 0, 20, 0, 1);
                TextAnim a = ta_make(3, kWhite);
                ta_in(&a, DK_FADE, 0.2f, 0.8f, 0.5f, 0.4f, order);
                ta_out(&a, DK_FADE, 0, 0.6f, 0.3f, 0.4f, order);
                a.unit = unit == 2 ? 0 : unit;
                a.whole = unit == 2;
                a.scale_in = 0.5f;
                a.spread = 3;
                // held: the laid-out places
                k.c.t = 2;
                d_text(&k.c, &b, 0, &a, nullptr, 50, 100);
                std::vector<GlyphItem> held(k.L[3].glyphs, k.L[3].glyphs + k.L[3].nglyphs);
                ASSERT_EQ(held.size(), 6u);
                for (DrawLayer &l : k.L)
                    layer_free(&l);
                memset(k.L.data(), 0, sizeof(DrawLayer) * TQ_LAYERS);
                k.c.t = phase ? 1 + 3 + 0.5 : 0.5;
                d_text(&k.c, &b, 0, &a, nullptr, 50, 100);
                const float P = phase ? 0.5f / 0.6f : (0.5f - 0.2f) / 0.6f;
                const float sp = fminf(1.2f * (phase ? 0.3f : 0.5f), 0.95f);
                const float S = phase ? 1.0f : (1 - 0.5f) * (1 - exp2f(-10 * P)) + 0.5f;
                const float w = b.lay.width, c = f->cap_ratio;
                const float Xc = 50 + w / 2, Yc = (100 - c * 20 + 100) / 2;
                std::vector<int> seen(TQ_LAYERS, 0);
                for (int g = 0; g < 6; ++g) {
                    const int word = g / 2, J = 3, N = 6;
                    float frac;
                    if (unit == 2)
                        frac = 0;  // one line
                    else {
                        const int j = unit == 1 ? word : g, n = unit == 1 ? J : N;
                        frac = order == 0   ? (float)j / (n - 1)
                               : order == 1 ? (float)(n - 1 - j) / (n - 1)
                               : order == 2 ? fabsf(j - (n - 1) / 2.0f) / ((n - 1) / 2.0f)
                                            : tq_hash_unit((uint32_t)j * 0x165667B1u +
                                                           (phase ? 0xE67C445Au : 0x4728979Eu));
                    }
                    const float p = fmaxf(fminf((P - frac * sp) / (1 - sp), 1), 0);
                    const float alpha = phase ? 1 - sm(p) : sm(p);
                    const float e = phase ? sm(p) : (p >= 1 ? 0 : exp2f(-10 * p));
                    const int layer = 3 + std::min(2, std::max(0, (int)lrintf(2 * e)));
                    if (alpha <= 0.001f)
                        continue;
                    ASSERT_LT(seen[layer], k.L[layer].nglyphs) << g;
                    const GlyphItem &it = k.L[layer].glyphs[seen[layer]++];
                    EXPECT_EQ(it.glyph, held[g].glyph) << g;
                    EXPECT_NEAR(it.alpha, alpha, 1e-4f) << g;
                    EXPECT_NEAR(it.x, (held[g].x - Xc) * S + Xc, 1e-3f) << g;
                    EXPECT_NEAR(it.y, (held[g].y - Yc) * S + Yc, 1e-3f) << g;
                    EXPECT_NEAR(it.size, 20 * S, 1e-4f) << g;
                }
                for (int l = 0; l < TQ_LAYERS; ++l)
                    EXPECT_EQ(seen[l], k.L[l].nglyphs) << "layer " << l;
                dt_free(&b);
            }
}

namespace {

std::vector<GlyphItem> gGatheredDz;
int gGatherDesign, gGatherLayer;

void keep_gathered_dz(DesignContext *c)
{
    kDesign[gGatherDesign].draw(c);
    if (c->gather) {
        const DrawLayer &L = c->layers[gGatherLayer];
        gGatheredDz.assign(L.glyphs, L.glyphs + L.nglyphs);
    }
}

std::vector<GlyphItem> gathered(TitleSettings s, int design, int layer, double t)
{
    s.motionBlur = 0;
    s.mode = 0;
    s.design = design;
    gGatherDesign = design;
    gGatherLayer = layer;
    TqCanvas cv(480, 270);
    FrameGeometry g = geometry(s, 480, 270, t);
    gGatheredDz.clear();
    d_run_row(&cv.T, &s, &g, 0, nullptr, keep_gathered_dz);
    return gGatheredDz;
}

}  // namespace

// Odometer: digit k of E (m = (E - 1 - k) / (E - 1)) rolls W =
// (round(2 m) x 10 + d + 10) x expoOut(v) steps, v = clamp((P - 0.45 m) /
// 0.55), P = E(0, 1.1); digit floor(W) mod 10 at Y + (Z - W) 1.05 s and the
// next one 1.05 s below it, Y = cy - 0.02 Hs.
TEST_F(Fonts, OdometerDigitsRoll)
{
    TitleSettings s = full_settings();
    s.metaB = "07";
    const std::vector<GlyphItem> held = gathered(s, 9, 0, s.inTime + 1.5);
    ASSERT_EQ(held.size(), 4u);  // each digit and the one below it
    DesignContext c;
    FrameGeometry g = geometry(s, 480, 270, 0);
    d_context(&c, nullptr, &s, &g, 0, nullptr);
    const float Y = c.scy - 0.02f * c.sh, sz = held[0].size;
    EXPECT_NEAR(held[0].y, Y, 1e-3f);
    EXPECT_NEAR(held[1].y, Y + 1.05f * sz, 1e-3f);
    const double at = 0.55;
    const std::vector<GlyphItem> mid = gathered(s, 9, 0, at * s.inTime);
    ASSERT_EQ(mid.size(), 4u);
    const float P = (float)(at / 1.1);
    const int digits[2] = {0, 7};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        const float m = (float)(1 - k);
        const float v = fminf(fmaxf((P - 0.45f * m) / 0.55f, 0), 1);
        const float W = (lrintf(2 * m) * 10 + digits[k] + 10) * (1 - exp2f(-10 * v));
        const float Z = floorf(W);
        const FontSlot *f = held[2 * k].font;
        for (int j = 0; j < 2; ++j) {
            const GlyphItem &it = mid[2 * k + j];
            const int d = ((int)Z + j) % 10;
            const FontSlot *got = nullptr;
            EXPECT_EQ(it.glyph, find_glyph(f, '0' + d, &got)) << j;
            EXPECT_NEAR(it.y, Y + (Z + j - W) * 1.05f * sz, 2e-3f) << j;
            EXPECT_NEAR(it.alpha, fminf(5 * P, 1), 1e-5f);
            const float typed = (float)tq_glyph_advance(f, held[2 * k].glyph);
            const float drawn = (float)tq_glyph_advance(got, it.glyph);
            EXPECT_NEAR(it.x, held[2 * k].x + (typed * f->scale - drawn * got->scale) * sz / 2,
                        2e-3f)
                << j;
        }
    }
}

// Field Notes' block cursor: 0.53 x size wide and (c + 0.08) x size tall,
// steady while the lines are typed, blinking (on while fmod(t, 0.9) < 0.5)
// once everything is typed.
TEST_F(Fonts, FieldNotesCursor)
{
    TitleSettings s = full_settings();
    s.inTime = 1;
    s.hold = 4;
    const float c = tq_font_slot(15)->cap_ratio;
    for (double t : {0.4, 0.8, 1.2}) {  // typing
        SCOPED_TRACE(t);
        items_of(s, 0, 11, t);
        ASSERT_EQ(gItems.r[6].size(), 1u);
        const RectItem &r = gItems.r[6][0];
        EXPECT_NEAR((r.x1 - r.x0) / (r.y1 - r.y0), 0.53f / (c + 0.08f), 1e-3f);
        EXPECT_FLOAT_EQ(r.alpha, 1.0f);
    }
    items_of(s, 0, 11, 3.35);  // everything typed, fmod 0.65: off
    EXPECT_TRUE(gItems.r[6].empty());
    items_of(s, 0, 11, 3.0);  // fmod 0.3: on
    ASSERT_EQ(gItems.r[6].size(), 1u);
    EXPECT_FLOAT_EQ(gItems.r[6][0].alpha, 1.0f);
}

// The title layers' looks of several designs: the plain look (size s,
// shadow a: softness 0.16 s unless given, drop 0.018 s) on every layer of
// the title's spread with the blur ladder j / (N - 1) x B, and the
// materials named (steel: gradient and sheen; grain).
TEST_F(Fonts, TitleLayerLooks)
{
    struct Case {
        int design, first, n;
        float shadow, soft, B, grain;
        int steel;
    };
    const Case cases[] = {
        {0, 0, 3, 0.26f, 0.16f, 0.05f, 0.35f, 1},   // Monolith
        {1, 0, 3, 0.26f, 0.16f, 0.07f, 0.35f, 1},   // Wide Signal
        {7, 1, 3, 0.26f, 0.16f, 0.05f, 0.35f, 1},   // Poster Block
        {16, 1, 3, 0.35f, 0.3f, 0.06f, 0.35f, 1},   // Index
        {20, 0, 3, 0.32f, 0.35f, 0.08f, 0.4f, 0},   // Maison (warm set)
        {22, 0, 1, 0.26f, 0.16f, 0, 0.3f, 0},       // Street Label
    };
    TitleSettings s = full_settings();
    s.title = "NORTH";
    for (const Case &k : cases) {
        SCOPED_TRACE(k.design);
        items_of(s, 0, k.design, s.inTime + 2.5);  // after every sheen sweep
        ASSERT_FALSE(gItems.g[k.first].empty());
        const float z = gItems.g[k.first][0].size;
        for (int j = 0; j < k.n; ++j) {
            SCOPED_TRACE(j);
            const Look &L = gItems.look[k.first + j];
            EXPECT_FLOAT_EQ(L.fill, 1.0f);
            EXPECT_NEAR(L.shadow, k.shadow, 1e-6f);
            EXPECT_NEAR(L.shadow_soft, k.soft * z, 1e-3f);
            EXPECT_NEAR(L.shadow_dy, 0.018f * z, 1e-4f);
            EXPECT_NEAR(L.blur, k.n > 1 ? (float)j / (k.n - 1) * k.B * z : 0.0f, 1e-3f);
            EXPECT_NEAR(L.grain, k.grain, 1e-6f);  // material 1
            EXPECT_EQ(L.grad_on, k.design == 22 ? 0 : 1);
            EXPECT_NEAR(L.opacity, 1.0f, 1e-6f);
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(L.shadow_col[i], 0.0f);  // design shadows are black
        }
    }
    // Poster Block's steel sheen sweeps at 1.1 in over 1.3 s: half-way it
    // stands at 1.7 x 0.5 - 0.35.
    items_of(s, 0, 7, 1.1 * s.inTime + 0.65);
    EXPECT_EQ(gItems.look[1].sheen_on, 1);
    EXPECT_NEAR(gItems.look[1].sheen_pos, 0.5f, 1e-4f);
    items_of(s, 0, 7, 1.1 * s.inTime + 1.4);
    EXPECT_EQ(gItems.look[1].sheen_on, 0);
}

// Poster Block in full: the stack (kicker slot 2.6 at, title, bottom slot
// 1.7 av, credits slot 2 cs + the credits block, tags 4.4 tg) centred on
// cy; the kicker, the bottom line, the credits and their rule, the tag
// frames at their places.
TEST_F(Fonts, PosterBlockStack)
{
    TitleSettings s = full_settings();
    s.title = "NORTH";
    DesignContext c = items_of(s, 0, 7, s.inTime + 2.5);
    const float u = c.unit, Fs = c.fs;
    const float at = 0.0165f * u * Fs, av = 0.038f * u * Fs, cs = 0.0205f * u * Fs,
                tg = 0.0115f * u * Fs;
    ASSERT_FALSE(gItems.g[1].empty());
    ASSERT_FALSE(gItems.g[5].empty());
    const GlyphItem &t0 = gItems.g[1][0];
    const float sz = t0.size, ct = t0.font->cap_ratio;
    // the credits block: its lines from its glyphs' baselines
    std::set<float> rows;
    for (const GlyphItem &g : gItems.g[5])
        rows.insert(g.y);
    const int nc = (int)rows.size();
    const float cc = gItems.g[5][0].font->cap_ratio, hc = 1.22f * cs * 1.05f;
    const float e = 2.6f * at, title = ct * sz, wb = 1.7f * av;
    const float a = 2 * cs + (cc * cs + (nc - 1) * hc);
    const float T = c.scy - (e + title + wb + a + 4.4f * tg) / 2;
    const float b0 = T + e + ct * sz;
    EXPECT_NEAR(t0.y, b0, 2e-3f);
    // kicker
    ASSERT_FALSE(gItems.g[0].empty());
    EXPECT_NEAR(gItems.g[0][0].y, T + at, 2e-3f);
    EXPECT_NEAR(gItems.g[0][0].size, at, 1e-4f);
    // bottom line
    ASSERT_FALSE(gItems.g[4].empty());
    EXPECT_NEAR(gItems.g[4][0].y, b0 + 1.25f * av, 2e-3f);
    EXPECT_NEAR(gItems.g[4][0].size, av, 1e-4f);
    // credits, and their rule 0.36 Ws long above them
    const float Y = b0 + wb;
    EXPECT_NEAR(*rows.begin(), Y + 1.3f * cs + cc * cs, 2e-3f);
    EXPECT_NEAR(gItems.g[5][0].size, cs, 1e-4f);
    ASSERT_EQ(gItems.r[5].size(), 1u);
    const RectItem &rule = gItems.r[5][0];
    EXPECT_NEAR(rule.x0, c.scx - 0.18f * c.sw, 1e-2f);
    EXPECT_NEAR(rule.x1, c.scx + 0.18f * c.sw, 1e-2f);
    EXPECT_NEAR(rule.y0, Y + 0.2f * cs, 2e-3f);
    EXPECT_NEAR(rule.y1 - rule.y0, fmaxf(0.001f * u, 1), 1e-4f);
    EXPECT_FLOAT_EQ(rule.alpha, 0.5f);
    EXPECT_FLOAT_EQ(rule.ramp, 0.4f);
    // tags: three frames of four thin rects, 2.1 tg tall, from Y + a + 0.6 tg
    ASSERT_EQ(gItems.r[6].size(), 12u);
    const float Zt = Y + a + 0.6f * tg, Zb = Zt + 2.1f * tg, q = fmaxf(0.0011f * u, 1);
    float left = 1e9f, right = -1e9f;
    for (int i = 0; i < 3; ++i) {
        const RectItem &top = gItems.r[6][4 * i], &bot = gItems.r[6][4 * i + 1];
        EXPECT_NEAR(top.y0, Zt, 2e-3f);
        EXPECT_NEAR(top.y1, Zt + q, 2e-3f);
        EXPECT_NEAR(bot.y1, Zb, 2e-3f);
        EXPECT_NEAR(top.alpha, 0.75f, 1e-5f);
        left = std::min(left, top.x0);
        right = std::max(right, top.x1);
    }
    EXPECT_NEAR((left + right) / 2, c.scx, 1e-2f);  // the row centred
    ASSERT_FALSE(gItems.g[6].empty());
    EXPECT_NEAR(gItems.g[6][0].y, (Zt + Zb) / 2 + gItems.g[6][0].font->cap_ratio * tg / 2, 2e-3f);
}

// Swiss Grid: the column line at X0 + 0.66 Ws (wider than high), its rule
// from Yt = capTop - 0.05 Hs to Yb = bN + 0.05 Hs; the number 0.05 u Fs at
// (A + 0.025 Ws, Yt + c' z); the column lines 2 m apart from 3 m under it.
TEST_F(Fonts, SwissGridColumn)
{
    TitleSettings s = full_settings();
    s.title = "NORTH";
    DesignContext c = items_of(s, 0, 27, s.inTime + 2);
    ASSERT_FALSE(gItems.g[0].empty());
    const GlyphItem &t0 = gItems.g[0][0];
    const float capTop = t0.y - t0.font->cap_ratio * t0.size, bN = t0.y;
    const float A = c.sx0 + 0.66f * c.sw, Yt = capTop - 0.05f * c.sh, Yb = bN + 0.05f * c.sh;
    ASSERT_FALSE(gItems.r[3].empty());
    const RectItem &rule = gItems.r[3][0];
    EXPECT_NEAR(rule.x0, A, 1e-3f);
    EXPECT_NEAR(rule.y0, Yt, 1e-3f);
    EXPECT_NEAR(rule.y1, Yb, 1e-3f);
    EXPECT_FLOAT_EQ(rule.alpha, 0.6f);
    const float z = 0.05f * c.unit * c.fs, m = 0.0125f * c.unit * c.fs;
    ASSERT_FALSE(gItems.g[4].empty());
    const GlyphItem &n0 = gItems.g[4][0];
    EXPECT_NEAR(n0.size, z, 1e-4f);
    const float nb = Yt + n0.font->cap_ratio * z;
    EXPECT_NEAR(n0.y, nb, 2e-3f);
    EXPECT_NEAR(n0.x, A + 0.025f * c.sw, 0.3f * z);  // the first glyph's place
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        ASSERT_FALSE(gItems.g[5 + i].empty());
        EXPECT_NEAR(gItems.g[5 + i][0].y, nb + 3 * m + 2 * m * i, 2e-3f);
        EXPECT_NEAR(gItems.g[5 + i][0].size, m, 1e-4f);
    }
}

// Further rows: Index's title sheen sweeps at 1.1 in over 1 s; Silk's title
// glows with radius 0.18 s (glow 0.16 x the gold set's factor 1 at material
// 1) over a softness of 0.2 s; Odometer's title sits at bN + 0.22 s +
// 1.2 c r under the number; Collab stacks A, the sign and B with gaps of
// 0.42 e about cy, its kicker on layer 5.
TEST_F(Fonts, MoreRowsFromTheirText)
{
    TitleSettings s = full_settings();
    s.title = "NORTH";
    items_of(s, 0, 16, 1.1 * s.inTime + 0.5);
    EXPECT_EQ(gItems.look[1].sheen_on, 1);
    EXPECT_NEAR(gItems.look[1].sheen_pos, 1.7f * 0.5f - 0.35f, 1e-4f);

    items_of(s, 0, 19, s.inTime + 2.5);
    ASSERT_FALSE(gItems.g[0].empty());
    const float ss = gItems.g[0][0].size;
    EXPECT_NEAR(gItems.look[0].glow_radius, 0.18f * ss, 1e-3f);
    EXPECT_NEAR(gItems.look[0].glow, 0.16f, 1e-5f);
    EXPECT_NEAR(gItems.look[0].shadow_soft, 0.2f * ss, 1e-3f);

    s.metaB = "07";
    const std::vector<GlyphItem> digits = gathered(s, 9, 0, s.inTime + 1.5);
    items_of(s, 0, 9, s.inTime + 1.5);
    ASSERT_FALSE(digits.empty());
    ASSERT_FALSE(gItems.g[1].empty());
    const GlyphItem &t = gItems.g[1][0];
    EXPECT_NEAR(t.y, digits[0].y + 0.22f * digits[0].size + 1.2f * t.font->cap_ratio * t.size,
                2e-3f);

    s = full_settings();
    s.title = "Alpha x Beta";
    DesignContext c = items_of(s, 0, 29, s.inTime + 2.5);
    ASSERT_FALSE(gItems.g[0].empty());
    ASSERT_FALSE(gItems.g[2].empty());
    ASSERT_FALSE(gItems.g[3].empty());
    const GlyphItem &a = gItems.g[0][0], &x = gItems.g[2][0], &b = gItems.g[3][0];
    const float e = a.size, ce = a.font->cap_ratio, cm = x.font->cap_ratio, xs = 1.25f * e;
    const float g = 0.42f * e, Ht = 2 * ce * e + cm * xs + 2 * g, T = c.scy - Ht / 2;
    EXPECT_NEAR(x.size, xs, 1e-3f);
    EXPECT_NEAR(a.y, T + ce * e, 2e-3f);
    EXPECT_NEAR(x.y, T + ce * e + g + cm * xs, 2e-3f);
    EXPECT_NEAR(b.y, T + 2 * ce * e + 2 * g + cm * xs, 2e-3f);
    EXPECT_FALSE(gItems.g[5].empty());  // the kicker
    const float k = 0.015f * c.unit * c.fs;
    EXPECT_NEAR(gItems.g[5][0].y, T - 2.2f * k, 2e-3f);
}
