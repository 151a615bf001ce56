// Where the text modes and the design pass put things, from their formulas:
// the title time, a credits card's height, anchor and role gap, the crawl's
// heading offset, column gap and pitches, subtitle alignment and stacking,
// and the design pass's motion-blur sample counts. Positions are read back
// from the text-only picture (rows of alpha above one half).
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <vector>

#include "tq_core.h"
#include "tq_test_util.h"

namespace {

struct Fonts : ::testing::Test {
    static void SetUpTestSuite() { ASSERT_EQ(tq_fonts_init(TQ_FONT_DIR), TQ_FONT_COUNT); }
};

const int W = 640, H = 360;  // short side 360; safe area 32..608 x 18..342

TitleSettings text_settings(int mode)
{
    TitleSettings s;
    tq_default_params(&s);
    s.mode = mode;
    s.title = s.topLine = s.bottomLine = s.metaA = s.metaB = s.metaC = "";
    s.lowerName = s.lowerRole = s.credits = s.srtText = "";
    s.creditsFile = s.srtFile = s.fontFile = "";
    s.output = 1;  // text only: the alpha is the text
    s.finish = 1;  // a plain finish: no shadow, no glow, no edge
    s.custom.shadow = 0;
    s.custom.glow = 0;
    s.custom.edge = 0;
    s.push = 0;
    s.animIn = 11;  // Cut: settled at once
    s.animOut = 4;
    s.fps = 24;
    return s;
}

// Rows and columns of the text-only picture with alpha above one half,
// y from the top; optionally only within rows [ya, yb).
struct Ink {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    bool empty() const { return x1 < 0; }
};

struct Pic {
    std::vector<float> px;
    float a(int x, int y) const { return px[((size_t)(H - 1 - y) * W + x) * 4 + 3]; }
    Ink ink(int ya = 0, int yb = H, int xa = 0, int xb = W) const
    {
        Ink k;
        for (int y = ya; y < yb; ++y)
            for (int x = xa; x < xb; ++x)
                if (a(x, y) > 0.5f) {
                    k.x0 = std::min(k.x0, x);
                    k.x1 = std::max(k.x1, x);
                    k.y0 = std::min(k.y0, y);
                    k.y1 = std::max(k.y1, y);
                }
        return k;
    }
};

Pic render(const TitleSettings &s)
{
    Pic p;
    p.px.assign((size_t)W * H * 4, 0.0f);
    TitleImage out{p.px.data(), W, H, 4L * W, 4};
    EXPECT_EQ(tq_render(&s, nullptr, &out), 0);
    return p;
}

// An ink edge at a text baseline or cap line lies within a pixel and a half
// of the formula's place (the last covered row ends at the baseline).
const double kEdge = 1.5;

double cap_of(int slot) { return tq_font_slot(slot)->cap_ratio; }

}  // namespace

TEST(TqTitleTime, ClipStartOffsetAndRate)
{
    struct Case {
        int timeRef;
        double time, clipStart, offset, fps, want;
    };
    const Case cases[] = {
        {0, 100, 40, 0, 25, 60.0 / 25},     // from the clip's first frame
        {0, 100, 40, 8, 25, 68.0 / 25},     // plus the frame offset
        {1, 100, 40, 8, 25, 108.0 / 25},    // the host's own frame number
        {1, 100, 40, -20, 0, 80.0 / 24},    // no rate: 24
        {0, 10, -14, 0, 48, 24.0 / 48},
    };
    for (const Case &k : cases) {
        TitleSettings s;
        tq_default_params(&s);
        s.timeRef = k.timeRef;
        s.time = k.time;
        s.clipStart = k.clipStart;
        s.frameOffset = k.offset;
        s.fps = k.fps;
        EXPECT_NEAR(tq_title_time(&s), k.want, 1e-12) << k.time << " " << k.clipStart;
    }
}

// Noir Serif (anchor 0.5, centred, names 4.6 % and roles 2 % of the short
// side, Cormorant Garamond): a role block, the gap of 0.45 R, a name block.
TEST_F(Fonts, CreditsCardHeightAnchorAndRoleGap)
{
    TitleSettings s = text_settings(1);
    s.credits = "HEIR \xE2\x80\x94 HALE";
    s.start = 0;
    s.time = 2 * 24;  // held
    Pic p = render(s);
    const double N = 0.046 * 360, R = 0.02 * 360;
    const double height = 0.94 * R + 0.45 * R + 0.94 * N;
    const double top = 18 + 324 * 0.5 - 0.5 * height;
    const double roleBase = top + 0.72 * R, nameBase = top + 0.94 * R + 0.45 * R + 0.72 * N;
    const double c = cap_of(0);
    Ink all = p.ink();
    ASSERT_FALSE(all.empty());
    EXPECT_NEAR(all.y0, roleBase - c * R, kEdge);   // the role's cap line
    EXPECT_NEAR(all.y1 + 1, nameBase, kEdge);       // the name's baseline
    // the name alone: its cap line
    Ink name = p.ink((int)ceil(roleBase) + 1, H);
    EXPECT_NEAR(name.y0, nameBase - c * N, kEdge);
    EXPECT_NEAR((name.x0 + name.x1 + 1) / 2.0, 320, 1.5);  // centred on the safe centre

    // Arthouse Minimal: anchor 0.92, left-aligned, Manrope (slots 14 / 13),
    // names 3.4 % and roles 1.8 %; a name-only card.
    s.titleStyle = 2;
    s.credits = "HALE";
    p = render(s);
    const double N2 = 0.034 * 360, h2 = 0.94 * N2;
    const double top2 = 18 + 324 * 0.92 - 0.92 * h2;
    Ink k = p.ink();
    ASSERT_FALSE(k.empty());
    EXPECT_NEAR(k.y1 + 1, top2 + 0.72 * N2, kEdge);
    EXPECT_NEAR(k.y0, top2 + 0.72 * N2 - cap_of(14) * N2, kEdge);
    EXPECT_NEAR(k.x0, 32, 0.12 * N2 + 1);  // the safe left edge (H's side bearing)
}

// End crawl: a heading is placed half a pitch down and 0.3 S lower, at
// 1.25 S; Two Columns put roles right of centre - 0.55 S and names from
// centre + 0.55 S one pitch apart; Centered Stack takes 1.75 pitches per
// entry with the name 0.75 pitch under its role.
TEST_F(Fonts, CrawlHeadingColumnsAndPitches)
{
    TitleSettings s = text_settings(2);
    s.crawlFade = 0;
    s.crawlSpeed = 20;  // 72 px a second at 360 rows
    s.start = 0;
    s.inTime = 0;
    s.outTime = 0;
    s.animIn = 1;
    s.animOut = 1;
    s.time = 2.5 * 24;  // content top at 360 - 2.5 x 72 = 180
    const double top = 180, S = 0.03 * 360, L = 1.45 * S, c = cap_of(0);

    s.credits = "# HEH";
    Pic p = render(s);
    Ink k = p.ink();
    ASSERT_FALSE(k.empty());
    const double hb = top + 0.5 * L + 0.72 * S + 0.3 * S;
    EXPECT_NEAR(k.y1 + 1, hb, kEdge);
    EXPECT_NEAR(k.y0, hb - c * 1.25 * S, kEdge);

    s.credits = "HEIR \xE2\x80\x94 HALE\nHEIR \xE2\x80\x94 HALE";
    p = render(s);
    k = p.ink();
    ASSERT_FALSE(k.empty());
    EXPECT_NEAR(k.y1 + 1, top + L + 0.72 * S, kEdge);  // second entry's baseline
    EXPECT_NEAR(k.y0, top + 0.72 * S - c * S, kEdge);  // the first name's cap line
    Ink roles = p.ink(0, H, 0, 320), names = p.ink(0, H, 320, W);
    EXPECT_NEAR(roles.x1 + 1, 320 - 0.55 * S, 0.1 * S + 1);
    EXPECT_NEAR(names.x0, 320 + 0.55 * S, 0.12 * S + 1);

    s.crawlLayout = 1;
    p = render(s);
    k = p.ink();
    ASSERT_FALSE(k.empty());
    EXPECT_NEAR(k.y1 + 1, top + 1.75 * L + 0.72 * S + 0.75 * L, kEdge);
    const double rs = 0.78 * S;
    EXPECT_NEAR(k.y0, top + 0.72 * S - c * rs, kEdge);  // the first role's cap line
}

// Subtitles (Cinema: 4.4 % of the short side, bottom at 0.955 of the safe
// height): the later of two cues lowest, the earlier one a block height and
// 0.35 S above it; Left and Right alignment against the safe edges.
TEST_F(Fonts, SubtitleStackingAndAlignment)
{
    TitleSettings s = text_settings(4);
    s.animIn = 1;
    s.animOut = 1;
    s.cueFade = 0;
    s.srtText =
        "1\n00:00:01,000 --> 00:00:04,000\nHEH\n\n"
        "2\n00:00:02,000 --> 00:00:03,000\nHEH\n";
    s.time = 2.5 * 24;
    const double S = 0.044 * 360, bottom = 18 + 324 * 0.955, c = cap_of(4);
    Pic p = render(s);
    const double later = bottom - 0.22 * S;
    const double earlier = later - (0.94 * S + 0.35 * S);
    Ink low = p.ink((int)(earlier + 2), H), high = p.ink(0, (int)(earlier + 2));
    ASSERT_FALSE(low.empty());
    ASSERT_FALSE(high.empty());
    EXPECT_NEAR(low.y1 + 1, later, kEdge);
    EXPECT_NEAR(high.y1 + 1, earlier, kEdge);
    EXPECT_NEAR(high.y0, earlier - c * S, kEdge);
    EXPECT_NEAR((low.x0 + low.x1 + 1) / 2.0, 320, 1.5);

    s.time = 1.5 * 24;  // the first cue alone
    s.align = 1;
    Ink left = render(s).ink();
    EXPECT_NEAR(left.x0, 32, 0.12 * S + 1);
    EXPECT_NEAR(left.y1 + 1, later, kEdge);
    s.align = 3;
    Ink right = render(s).ink();
    EXPECT_NEAR(right.x1 + 1, 608, 0.12 * S + 1);
    EXPECT_NEAR(right.x1 - right.x0, left.x1 - left.x0, 1.0);
}

namespace {

// A plate moving right at gVel pixels a second, and a glyph growing at
// gGrow pixels of size a second.
float gVel, gGrow;
int gSamples0, gSamples1;
const float kWhite[3] = {1, 1, 1};

void rec_moving(DesignContext *c)
{
    const float x = gVel * (float)c->t;
    d_rect(c, 0, 20 + x, 20, 40 + x, 40, 0, kWhite, 1);
    const FontSlot *f = tq_font_slot(4);
    d_glyph(c, 1, f, stbtt_FindGlyphIndex(&f->info, 'H'), nullptr, 80, 60,
            20 + gGrow * (float)c->t, 1, 1, 0, kWhite);
    if (!c->gather) {
        gSamples0 = c->samples[0];
        gSamples1 = c->samples[1];
    }
}

}  // namespace

// Motion-blur samples of a layer from how far its items move across the
// shutter (half a frame at 24 fps): up to 0.8 px one, 2 two, 4 four,
// 8 eight, beyond sixteen; a glyph's size change counts 0.6 + 0.4 of it.
TEST_F(Fonts, MotionBlurSamplesFollowTheDistance)
{
    const double shutter = 0.5 / 24;
    struct Case {
        double d;  // pixels moved across the shutter
        int samples;
    };
    const Case cases[] = {{0, 1},   {0.7, 1},  {0.9, 2},  {1.9, 2},  {2.1, 4},
                          {3.9, 4}, {4.1, 8},  {7.9, 8},  {8.1, 16}, {40, 16}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.d);
        TitleSettings s;
        tq_default_params(&s);
        s.fps = 24;
        s.motionBlur = 1;
        s.start = 0;
        gVel = (float)(k.d / shutter);
        gGrow = (float)(k.d / shutter);  // size change d: 0.6 d + 0.4 d
        FrameGeometry g;
        tq_geometry(&s, 160, 90, &g);
        g.t = 2.0;
        TqCanvas cv(160, 90);
        gSamples0 = gSamples1 = -1;
        d_run_row(&cv.T, &s, &g, 0, nullptr, rec_moving);
        EXPECT_EQ(gSamples0, k.samples);
        EXPECT_EQ(gSamples1, k.samples);
    }
    // A double-length shutter doubles the distance: 1.9 px -> 3.8 px.
    TitleSettings s;
    tq_default_params(&s);
    s.fps = 24;
    s.motionBlur = 2;
    gVel = gGrow = (float)(1.9 / shutter);
    FrameGeometry g;
    tq_geometry(&s, 160, 90, &g);
    g.t = 2.0;
    TqCanvas cv(160, 90);
    d_run_row(&cv.T, &s, &g, 0, nullptr, rec_moving);
    EXPECT_EQ(gSamples0, 4);
}

// Pop on subtitles: in = min(0.4 d, 0.14) for a cue of d seconds; half-way
// through it the text is at full alpha and scaled by
// 0.8 + 0.2 (1 + 2.70158 q^3 + 1.70158 q^2), q = -0.5.
TEST_F(Fonts, SubtitlePopTiming)
{
    TitleSettings s = text_settings(4);
    s.animIn = 10;
    s.animOut = 1;
    s.size = 2.5;
    s.srtText =
        "1\n00:00:01,000 --> 00:00:03,000\nHEH HEH HEH\n\n"
        "2\n00:00:05,000 --> 00:00:05,250\nHEH HEH HEH\n";
    const double q = -0.5, k = 0.8 + 0.2 * (1 + 2.70158 * q * q * q + 1.70158 * q * q);
    struct Case {
        double start, d;
    };
    for (const Case &c : {Case{1, 2}, Case{5, 0.25}}) {
        SCOPED_TRACE(c.d);
        const double in = std::min(0.4 * c.d, 0.14);
        s.time = (c.start + 0.5 * c.d) * 24;  // held
        const Ink held = render(s).ink();
        s.time = (c.start + 0.5 * in) * 24;
        const Ink mid = render(s).ink();
        ASSERT_FALSE(held.empty());
        ASSERT_FALSE(mid.empty());
        EXPECT_NEAR((double)(mid.x1 - mid.x0 + 1) / (held.x1 - held.x0 + 1), k, 0.006);
    }
}

// Credits with "One Box": one box around the emitted text, padded by
// p = padding x N (1.25 p left and right): its rows from the card's top - p
// to top + 0.94 N + p for a one-line name card.
TEST_F(Fonts, CreditsOneBox)
{
    TitleSettings s = text_settings(1);
    s.credits = "HALE";
    s.start = 0;
    s.time = 2 * 24;
    s.custom.box = 2;
    s.custom.box_opacity = 0.7f;
    s.custom.box_pad = 0.28f;
    s.custom.box_round = 0;
    const Pic p = render(s);
    const double N = 0.046 * 360, pad = 0.28 * N;
    const double top = 18 + 324 * 0.5 - 0.5 * 0.94 * N;
    const Ink k = p.ink();
    ASSERT_FALSE(k.empty());
    EXPECT_NEAR(k.y0, top - pad, kEdge);
    EXPECT_NEAR(k.y1 + 1, top + 0.94 * N + pad, kEdge);
    EXPECT_NEAR((k.x0 + k.x1 + 1) / 2.0, 320, 1.0);
    s.custom.box = 0;
    const Ink t = render(s).ink();
    EXPECT_GT(t.x0 - k.x0, 1.25 * pad - 1);  // the text's own ink lies inside
}
