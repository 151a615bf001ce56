// Text animation called directly: the life envelope, the entrance
// animations, the emitter's per-glyph reveal, word highlights and its item
// limits; the timing line with values that do not fit its 256 bytes; the
// composite kernel's C build against the CPU renderer.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "kTQKernelsMSL.h"
#include "tq_core.h"
#include "tq_gpu.h"

namespace {

class TqAnim : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_GT(tq_fonts_init(TQ_FONT_DIR), 0); }
    void SetUp() override { memset(&L, 0, sizeof L); }
    void TearDown() override { layout_free(&lay); run_free(&run); layer_free(&L); }

    // Lays a text out at 40 px, left-aligned, no wrapping.
    void make(const char *text, int markup = 0)
    {
        text_parse(&run, text, markup, 0);
        memset(&p, 0, sizeof p);
        p.font = tq_font_slot(4);
        p.size = 40;
        p.line_spacing = 1;
        p.stretch = 1;
        layout_text(&lay, &run, &p);
    }
    static AnimState still()
    {
        AnimState st;
        memset(&st, 0, sizeof st);
        st.alpha = st.scale = st.progress = 1;
        return st;
    }
    EmitStyle style() const
    {
        EmitStyle es;
        memset(&es, 0, sizeof es);
        for (int c = 0; c < 3; ++c) {
            es.text[c] = 1;
            es.accent[c] = c == 0 ? 1.0f : 0.0f;
            es.hl_text[c] = 0.05f;
        }
        es.hl_word = -1;
        return es;
    }
    // The palette entry of a glyph item.
    const float *colour(int i) const { return L.pal[L.glyphs[i].plane]; }

    GlyphRun run{};
    TextLayout lay{};
    LayoutParams p{};
    DrawLayer L;
};

TEST_F(TqAnim, EnvelopeLife)
{
    AnimState st;
    // a zero life shows the text from its start on, forever
    EXPECT_FALSE(envelope(1, 1, &st, 0.99, 1, 0, 0, 0, 0, 40));
    EXPECT_TRUE(envelope(1, 1, &st, 1e6, 1, 0, 0, 0, 0, 40));
    EXPECT_FLOAT_EQ(st.alpha, 1);
    // Cut (none) as the exit: full alpha to the end of the life, then nothing
    EXPECT_TRUE(envelope(1, 4, &st, 5.999, 0, 1, 3, 2, 0, 40));
    EXPECT_FLOAT_EQ(st.alpha, 1);
    EXPECT_FALSE(envelope(1, 4, &st, 6.0, 0, 1, 3, 2, 0, 40));
    // the exits: fade to nothing, blur out, rise out
    struct Exit {
        int exit;
        float alpha, blur, dy;
    } exits[] = {
        {1, 0.5f, 0, 0},
        {2, 0.5f, 0.25f * 0.3f * 40, 0},
        {3, 0.5f, 0, -0.5f * 0.4f * 40},
    };
    for (const Exit &e : exits) {
        ASSERT_TRUE(envelope(9, e.exit, &st, 5.0, 0, 1, 3, 2, 0, 40)) << e.exit;
        EXPECT_NEAR(st.alpha, e.alpha, 1e-5) << e.exit;
        EXPECT_NEAR(st.blur, e.blur, 1e-4) << e.exit;
        EXPECT_NEAR(st.dy, e.dy, 1e-4) << e.exit;
    }
    // the slow push grows the text over its life
    envelope(1, 1, &st, 3.0, 0, 1, 3, 2, 2, 40);
    EXPECT_NEAR(st.scale, 1 + 2 * 0.05 * 0.5, 1e-6);
    // Typewriter played backwards as "Reverse of In" fades instead
    ASSERT_TRUE(envelope(5, 0, &st, 5.0, 0, 1, 3, 2, 0, 40));
    EXPECT_EQ(st.per_glyph, 0);
    EXPECT_NEAR(st.alpha, 0.5f, 1e-5);
    ASSERT_TRUE(envelope(5, 0, &st, 0.5, 0, 1, 3, 2, 0, 40));
    EXPECT_EQ(st.per_glyph, 5);
    EXPECT_NEAR(st.progress, 0.5f, 1e-6);
}

TEST_F(TqAnim, EntranceAnimations)
{
    struct Case {
        int type;
        float p, alpha, scale, dy, blur;
    } cases[] = {
        {10, 0.0f, 0.0f, 0.8f, 0, 0},   // Pop: nothing yet, at 0.8
        {10, 0.4f, 1.0f, -1, 0, 0},     // Pop: fully there at 0.4
        {1, 0.5f, 0.5f, 1, 0, 0},       // Fade
        {9, 0.0f, 0.0f, 1, 0.55f * 40, 0},  // Rise starts below
        {4, 0.0f, 0.0f, 1, 0, 0.32f * 40},  // Blur In starts blurred
        {11, 0.0f, 1.0f, 1, 0, 0},      // Cut: nothing
    };
    for (const Case &c : cases) {
        AnimState st = still();
        anim_apply(&st, c.type, 0, c.p, 40);
        EXPECT_NEAR(st.alpha, c.alpha, 1e-5) << c.type << " at " << c.p;
        if (c.scale > 0) {
            EXPECT_NEAR(st.scale, c.scale, 1e-5) << c.type << " at " << c.p;
        }
        EXPECT_NEAR(st.dy, c.dy, 1e-4) << c.type;
        EXPECT_NEAR(st.blur, c.blur, 1e-4) << c.type;
    }
}

// Typewriter with 40 glyphs at progress 0.5 shows 20 glyphs fully and none
// partly; the card's counter carries on over the blocks.
TEST_F(TqAnim, TypewriterRevealsWholeGlyphs)
{
    make("ABCDEFGHIJKLMNOPQRSTABCDEFGHIJKLMNOPQRST");
    AnimState st = still();
    st.per_glyph = 5;
    st.progress = 0.5f;
    EmitStyle es = style();
    int counter = 0;
    es.counter = &counter;
    es.total = 40;
    emit(&L, &run, &lay, &p, &st, &es, 0, 50, nullptr);
    EXPECT_EQ(counter, 40);
    ASSERT_EQ(L.nglyphs, 20);
    for (int i = 0; i < L.nglyphs; ++i)
        EXPECT_FLOAT_EQ(L.glyphs[i].alpha, 1.0f);
}

// Karaoke fill: sung words in the text colour, the current word in the
// accent, later words at 38 percent. Word build: later words absent, the
// current one grows from 0.62 and fades in over 0.06 s.
TEST_F(TqAnim, WordHighlights)
{
    make("one two three");
    AnimState st = still();
    EmitStyle es = style();
    es.hl_word = 1;
    es.hl_kind = 4;
    emit(&L, &run, &lay, &p, &st, &es, 0, 50, nullptr);
    ASSERT_EQ(L.nglyphs, 11);
    for (int i = 0; i < 11; ++i) {
        const int word = i < 3 ? 0 : i < 6 ? 1 : 2;
        EXPECT_FLOAT_EQ(colour(i)[1], word == 1 ? 0.0f : 1.0f) << i;
        EXPECT_FLOAT_EQ(L.glyphs[i].alpha, word == 2 ? 0.38f : 1.0f) << i;
    }
    layer_free(&L);
    memset(&L, 0, sizeof L);
    es.hl_kind = 3;
    es.hl_time = 0.03f;
    emit(&L, &run, &lay, &p, &st, &es, 0, 50, nullptr);
    ASSERT_EQ(L.nglyphs, 6);
    const float u = 0.03f / 0.16f, q = u - 1;
    const float grown = 0.62f + 0.38f * (1 + 2.70158f * q * q * q + 1.70158f * q * q);
    for (int i = 3; i < 6; ++i) {
        EXPECT_NEAR(L.glyphs[i].alpha, 0.5f, 1e-5);
        EXPECT_NEAR(L.glyphs[i].size, 40 * grown, 1e-3);
    }
    EXPECT_FLOAT_EQ(L.glyphs[0].size, 40);
    // the highlight box puts one accent rectangle behind the word
    layer_free(&L);
    memset(&L, 0, sizeof L);
    es.hl_kind = 2;
    es.hl_time = 1;
    emit(&L, &run, &lay, &p, &st, &es, 0, 50, nullptr);
    ASSERT_EQ(L.nrects, 1);
    EXPECT_FLOAT_EQ(L.pal[L.rects[0].plane][1], 0.0f);
    EXPECT_LT(L.rects[0].x0, L.glyphs[3].x);
    EXPECT_FLOAT_EQ(colour(3)[0], 0.05f);  // the word's text colour in the box
}

// A layer holds at most 256 boxes and 160 rectangles: the emitter drops the
// rest.
TEST_F(TqAnim, BoxAndRectLimits)
{
    make("one\\ntwo");
    AnimState st = still();
    EmitStyle es = style();
    es.box_mode = 1;
    es.box_pad = 0.2f;
    L.nboxes = TQ_MAX_BOXES - 1;
    emit(&L, &run, &lay, &p, &st, &es, 0, 50, nullptr);
    EXPECT_EQ(L.nboxes, TQ_MAX_BOXES);
    es.box_mode = 2;
    emit(&L, &run, &lay, &p, &st, &es, 0, 50, nullptr);
    EXPECT_EQ(L.nboxes, TQ_MAX_BOXES);
    es.box_mode = 0;
    es.hl_word = 0;
    es.hl_kind = 2;
    L.nrects = TQ_MAX_RECTS;
    emit(&L, &run, &lay, &p, &st, &es, 0, 50, nullptr);
    EXPECT_EQ(L.nrects, TQ_MAX_RECTS);
    // one box around both lines: padding 1.25 p across and p up and down
    memset(L.boxes, 0, sizeof L.boxes);
    L.nboxes = 0;
    es.box_mode = 2;
    es.hl_word = -1;
    float b[4] = {1e30f, 1e30f, -1e30f, -1e30f};
    emit(&L, &run, &lay, &p, &st, &es, 10, 50, b);
    ASSERT_EQ(L.nboxes, 1);
    EXPECT_NEAR(L.boxes[0].x0, b[0] - 1.25f * 8, 1e-3);
    EXPECT_NEAR(L.boxes[0].y1, b[3] + 8, 1e-3);
    EXPECT_NEAR(b[1], 50 - 0.72f * 40, 1e-3);
    EXPECT_NEAR(b[3], 50 + lay.line_h + 0.22f * 40, 1e-3);
}

TitleSettings base_settings()
{
    TitleSettings s;
    tq_default_params(&s);
    s.fps = 24;
    return s;
}

struct Frame {
    std::vector<float> px;
    TitleImage img;
    Frame(int w, int h, int comps) : px((size_t)w * h * comps)
    {
        img = {px.data(), w, h, (long)w * comps, comps};
        for (size_t i = 0; i < px.size(); ++i)
            px[i] = (float)((i * 7919) % 1000) / 1000.0f;
    }
};

// The timing line is formatted into at most 256 bytes whatever the numbers;
// the frame renders.
TEST_F(TqAnim, TimingLineWithHugeNumbers)
{
    TitleSettings s = base_settings();
    s.hud = 1;
    for (int mode : {0, 4}) {
        s.mode = mode;
        s.time = 1e300;
        s.clipStart = -1e300;
        s.fps = 1e-300;
        s.frameOffset = 1e308;
        s.srtOffset = -1e300;
        Frame src(64, 36, 4), out(64, 36, 4);
        ASSERT_EQ(tq_render(&s, &src.img, &out.img), 0);
        for (float v : out.px)
            ASSERT_TRUE(isfinite(v));
        EXPECT_NE(out.px, src.px);  // the line's box is drawn
    }
}

// The composite kernel's C build on the emulation backend gives the CPU
// renderer's picture: over the source, with no source, and the text-only
// outputs, for four- and three-component host frames stored bottom-up.
TEST_F(TqAnim, CompositeKernelMatchesTheCpuRenderer)
{
    TitleSettings s = base_settings();
    s.mode = 4;
    s.subStyle = 3;  // Boxed
    const char srt[] = "1\n00:00:00,000 --> 00:00:09,000\nBoxed text\n";
    s.srtText = srt;
    s.time = 24;
    s.hud = 1;
    NREmuContext ctx = {kEmuTab, kTqCount, 2};
    NRBackend ops;
    nr_emu_backend(&ctx, &ops);
    const int W = 120, H = 68;
    for (int comps : {4, 3})
        for (int output = 0; output < 4; ++output)
            for (bool withSrc : {true, false}) {
                SCOPED_TRACE(testing::Message() << comps << " comps, output " << output
                                                << (withSrc ? "" : ", no source"));
                s.output = output;
                Frame src(W, H, comps), cpu(W, H, comps), gpu(W, H, comps);
                ASSERT_EQ(tq_render(&s, withSrc ? &src.img : nullptr, &cpu.img), 0);
                // the host's view: top row at the last stored row, a negative step
                TqGpuImage si = {src.px.data(), (long)(H - 1) * W * comps, -(long)W * comps, comps};
                TqGpuImage oi = {gpu.px.data(), (long)(H - 1) * W * comps, -(long)W * comps, comps};
                ASSERT_EQ(tq_gpu_render(&ops, &s, withSrc ? &si : nullptr, W, H, &oi), 0);
                float m = 0;
                for (size_t i = 0; i < cpu.px.size(); ++i)
                    m = fmaxf(m, fabsf(cpu.px[i] - gpu.px[i]));
                EXPECT_LT(m, 1e-5f);
            }
    // bad arguments fail
    Frame out(8, 8, 4);
    TqGpuImage oi = {out.px.data(), 7 * 32, -32, 4};
    EXPECT_EQ(tq_gpu_render(&ops, &s, nullptr, 0, 8, &oi), -1);
    EXPECT_EQ(tq_gpu_render(nullptr, &s, nullptr, 8, 8, &oi), -1);
    oi.comps = 1;
    EXPECT_EQ(tq_gpu_render(&ops, &s, nullptr, 8, 8, &oi), -1);
}

}  // namespace

namespace {

// The entrance and exit animations of the text modes, written out from
// their definitions: s = smoothstep(pc), w = (1 - min(p, 1))^3, sign +1
// entering and -1 leaving.
struct AnimModel {
    float alpha = 1, dy = 0, blur = 0, glow = 0, scale = 1;
};

AnimModel model(int type, int leaving, float p, float size)
{
    AnimModel m;
    const float pc = p < 0 ? 0 : p > 1 ? 1 : p;
    const float s = pc * pc * (3 - 2 * pc);
    const float i = p < 0 ? 1 : 1 - (p < 1 ? p : 1);
    const float w = i * i * i, g = leaving ? -1.0f : 1.0f;
    switch (type) {
    case 1: m.alpha = s; break;
    case 2: m.alpha = s; m.dy = g * 0.18f * w * size; break;
    case 3: m.alpha = s; break;
    case 4: m.alpha = powf(pc, 0.6f); m.blur = powf(1 - pc, 1.6f) * 0.32f * size; break;
    case 6: m.alpha = sqrtf(pc); m.blur = 0.06f * w * size; m.glow = 2.2f * w; break;
    case 9: m.alpha = s; m.dy = g * 0.55f * w * size; break;
    case 10: {
        const float q = (p < 0 ? 0 : p < 1 ? p : 1) - 1;
        m.alpha = 2.5f * p < 0 ? 0 : 2.5f * p > 1 ? 1 : 2.5f * p;
        m.scale = 0.8f + 0.2f * (1 + 2.70158f * q * q * q + 1.70158f * q * q);
        break;
    }
    default: break;
    }
    return m;
}

}  // namespace

TEST_F(TqAnim, AnimationsAtMidProgress)
{
    for (int type : {1, 2, 3, 4, 6, 9, 10, 11})
        for (int leaving : {0, 1})
            for (float p : {0.15f, 0.3f, 0.55f, 0.8f}) {
                AnimState st = still();
                anim_apply(&st, type, leaving, p, 40);
                const AnimModel m = model(type, leaving, p, 40);
                SCOPED_TRACE(::testing::Message() << "type " << type << " leaving " << leaving
                                                  << " at " << p);
                EXPECT_NEAR(st.alpha, m.alpha, 1e-5);
                EXPECT_NEAR(st.dy, m.dy, 1e-4);
                EXPECT_NEAR(st.blur, m.blur, 1e-4);
                EXPECT_NEAR(st.glow, m.glow, 1e-5);
                EXPECT_NEAR(st.scale, m.scale, 1e-5);
            }
}

// Letter cascade: glyph g of n shows v = clamp(2.6 progress - 1.6 g / n):
// alpha smoothstep(v), lowered by (1 - v)^3 x 0.32 size.
TEST_F(TqAnim, LetterCascadeStaggersTheGlyphs)
{
    make("ABCD");
    AnimState st = still();
    st.per_glyph = 7;
    st.progress = 0.4f;
    EmitStyle es = style();
    int counter = 0;
    es.counter = &counter;
    es.total = 4;
    emit(&L, &run, &lay, &p, &st, &es, 0, 50, nullptr);
    int shown = 0;
    for (int g = 0; g < 4; ++g) {
        float v = 2.6f * 0.4f - 1.6f * g / 4;
        v = v < 0 ? 0 : v > 1 ? 1 : v;
        const float a = v * v * (3 - 2 * v);
        if (a <= 0.0005f)
            continue;
        ASSERT_LT(shown, L.nglyphs);
        const GlyphItem &it = L.glyphs[shown++];
        EXPECT_NEAR(it.alpha, a, 1e-4) << g;
        EXPECT_NEAR(it.y, 50 + (1 - v) * (1 - v) * (1 - v) * 0.32f * 40, 1e-3) << g;
    }
    EXPECT_EQ(L.nglyphs, shown);
    EXPECT_EQ(shown, 3);  // the last glyph has not started
}

// Through the credits mode: the chosen Letter Cascade plays per glyph.
TEST_F(TqAnim, CreditsPlayTheCascadePerGlyph)
{
    TitleSettings s;
    tq_default_params(&s);
    s.mode = 1;
    s.title = s.topLine = s.bottomLine = s.metaA = s.metaB = s.metaC = "";
    s.lowerName = s.lowerRole = s.srtText = s.creditsFile = s.srtFile = s.fontFile = "";
    s.credits = "HHHHHHHH";
    s.output = 1;
    s.start = 0;
    s.animIn = 7;
    s.fps = 24;
    const int w = 320, h = 180;
    std::vector<float> px((size_t)w * h * 4);
    TitleImage out{px.data(), w, h, 4L * w, 4};
    auto ink_x = [&](double t, int *x0, int *x1) {
        s.time = t * 24;
        std::fill(px.begin(), px.end(), 0.0f);
        ASSERT_EQ(tq_render(&s, nullptr, &out), 0);
        *x0 = w;
        *x1 = -1;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (px[((size_t)y * w + x) * 4 + 3] > 0.05f) {
                    *x0 = std::min(*x0, x);
                    *x1 = std::max(*x1, x);
                }
    };
    int a0, a1, b0, b1;
    ink_x(2.0, &a0, &a1);  // held: the whole name
    ink_x(0.25 * s.inTime, &b0, &b1);  // a quarter in: the first glyphs only
    ASSERT_GT(a1, a0);
    ASSERT_GT(b1, b0);
    EXPECT_NEAR(b0, a0, 2);
    EXPECT_LT(b1, (a0 + a1) / 2);
}
