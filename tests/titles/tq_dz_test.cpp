// The thirty title designs, through the bundle in the test host and
// called directly through the design pass. Through the host: at the
// entrance, the hold and the exit every design renders finite pixels over
// the source, the same frame twice the same, and before the start and after
// the life the source bit for bit. Directly: at the
// entrance, the hold and the exit every design draws finite pixels only
// inside the extent of what it placed, draws its glyphs from its own font
// files (never a fallback face), and draws the same frame twice the same.
// Also the shared idioms and Poster Block's credits paragraph.
#include <gtest/gtest.h>
#include <math.h>

#include <set>
#include <string>
#include <vector>

#include "ofxhost.h"
#include "ofxhost_testutil.h"
#include "tq_dz.h"
#include "tq_test_util.h"

namespace {

// Each design's font files (defaults of its font menus).
struct Row {
    std::vector<const char *> files;
};

const char *const kAlumniB = "AlumniSans-Black.ttf", *const kAlumniL = "AlumniSans-Light.ttf",
                  *const kInterL = "Inter-Light.ttf", *const kMono = "JetBrainsMono-Medium.ttf",
                  *const kUnbB = "Unbounded-ExtraBold.ttf", *const kUnbL = "Unbounded-Light.ttf",
                  *const kDela = "DelaGothicOne-Regular.ttf", *const kManM = "Manrope-Medium.ttf",
                  *const kManB = "Manrope-ExtraBold.ttf", *const kCorI = "Cormorant-Italic.ttf",
                  *const kForum = "Forum-Regular.ttf", *const kMontB = "Montserrat-Black.ttf",
                  *const kRusso = "RussoOne-Regular.ttf", *const kTenor = "TenorSans-Regular.ttf",
                  *const kVibes = "GreatVibes-Regular.ttf",
                  *const kCorL = "CormorantGaramond-Light.ttf", *const kOnestS = "Onest-SemiBold.ttf",
                  *const kOnestL = "Onest-Light.ttf", *const kPrata = "Prata-Regular.ttf",
                  *const kBad = "BadScript-Regular.ttf", *const kCaveat = "Caveat-Medium.ttf",
                  *const kPixel = "PressStart2P-Regular.ttf";

const Row kRows[30] = {
    {{kAlumniB, kInterL, kMono}},             // Monolith
    {{kUnbB, kUnbL, kMono, kInterL}},         // Wide Signal
    {{kDela, kMono, kManM}},                  // Hollow Echo
    {{kCorI, kInterL, kForum}},               // Couture
    {{kMontB, kMono, kInterL}},               // Flash Cut
    {{kRusso, kUnbL, kTenor}},                // Neon Tube
    {{kUnbB, kManB, kUnbL, kManM}},           // Ticker Frame
    {{kAlumniB, kInterL, kCorI, kAlumniL, kMono}},     // Poster Block
    {{kDela, kMono, kManM}},                  // Split Stack
    {{kUnbB, kManB, kMono}},                  // Odometer
    {{kDela, kManB, kMono}},                  // Color Slab
    {{kMono}},                                // Field Notes
    {{kVibes, kForum}},                       // Golden Script
    {{kManB, kMono, kManM}},                  // Focus Frame
    {{kCorL, kInterL}},                       // Opening Credit
    {{kCorI, kInterL, kMono}},                // Chapter
    {{kAlumniB, kOnestS, kInterL, kMono}},    // Index
    {{kOnestS, kInterL, kMono}},              // Location
    {{kOnestS, kOnestL, kMono}},              // Dispatch
    {{kPrata, kForum}},                       // Silk
    {{kForum, kBad, kInterL}},                // Maison
    {{kOnestS, kCaveat, kInterL, kMono}},     // Ink Note
    {{kAlumniB, kMono, kOnestS}},             // Street Label
    {{kOnestS, kMono}},                       // Tape Stack
    {{kMono, kPixel}},                        // Data Burst
    {{kMontB, kInterL, kMono}},               // Slice Shift
    {{kInterL, kMono}},                       // Quiet
    {{kOnestS, kInterL, kMono}},              // Swiss Grid
    {{kCorL, kInterL}},                       // Halation
    {{kUnbB, kInterL, kMono}},                // Collab
};

struct TqDzFonts : ::testing::Test {
    static void SetUpTestSuite() { ASSERT_EQ(tq_fonts_init(TQ_FONT_DIR), TQ_FONT_COUNT); }
};

// Every text of a design present, in letters every bundled face holds.
TitleSettings card(int design)
{
    TitleSettings s;
    tq_default_params(&s);
    s.mode = 0;
    s.design = design;
    s.start = 0.25;
    s.title = "NIGHT CITY";
    s.topLine = "NARV FILMS";
    s.bottomLine = "a film by Miron Teslev";
    s.metaA = "MOSCOW";
    s.metaB = "2026";
    s.metaC = "55.7558 N 37.6173 E";
    s.credits = "Director - Miron Teslev\nCamera - Ada Brook\nSam Vellacourt\n";
    s.creditsFile = "";
    s.fontFile = "";
    return s;
}

using Canvas = TqCanvas;

// What the final pass of the design saw on its layers: the extent its
// items and their looks can reach (y from the top), and the faces of its
// glyphs.
struct Seen {
    int glyphs, rects, wipe;
    float fill;
    float gx0, gx1;  // glyph extents in x
    std::vector<GlyphItem> items;
    std::vector<RectItem> rect;
};

struct Reach {
    float x0, y0, x1, y1;
    std::set<std::string> files;
    int glyphs;
    Seen layer[TQ_LAYERS];
    float cx, cy;  // safe centre
};

Reach gReach;
DesignFn gDraw;

float layer_margin(const DrawLayer &L, float softness)
{
    return L.stroke + L.outline + 4 * (L.blur + L.glow_radius + L.shadow_soft + softness) +
           fabsf(L.shadow_dx) + fabsf(L.shadow_dy) + fabsf(L.fringe) + 4;
}

void grow(Reach &r, float x0, float y0, float x1, float y1, float m)
{
    r.x0 = fminf(r.x0, x0 - m);
    r.y0 = fminf(r.y0, y0 - m);
    r.x1 = fmaxf(r.x1, x1 + m);
    r.y1 = fmaxf(r.y1, y1 + m);
}

void record(DesignContext *c)
{
    gDraw(c);
    if (c->gather)
        return;
    gReach.cx = c->scx;
    gReach.cy = c->scy;
    for (int l = 0; l < TQ_LAYERS; ++l) {
        const DrawLayer &L = c->layers[l];
        Seen &ls = gReach.layer[l];
        ls.glyphs = L.nglyphs;
        ls.rects = L.nrects;
        ls.wipe = L.wipe_on;
        ls.fill = L.fill;
        ls.gx0 = 1e9f;
        ls.gx1 = -1e9f;
        ls.items.assign(L.glyphs, L.glyphs + L.nglyphs);
        ls.rect.assign(L.rects, L.rects + L.nrects);
        const float m = layer_margin(L, c->T->softness);
        for (int i = 0; i < L.nglyphs; ++i) {
            const GlyphItem &g = L.glyphs[i];
            int bx0, by0, bx1, by1;
            stbtt_GetGlyphBox(&g.font->info, g.glyph, &bx0, &by0, &bx1, &by1);
            const float k = g.size * g.font->scale;
            const float sh = fabsf(g.shear) * (float)(by1 > -by0 ? by1 : -by0) * k;
            grow(gReach, g.x + (float)bx0 * k * g.stretch - sh, g.y - (float)by1 * k,
                 g.x + (float)bx1 * k * g.stretch + sh, g.y - (float)by0 * k, m);
            ls.gx0 = fminf(ls.gx0, g.x + (float)bx0 * k * g.stretch);
            ls.gx1 = fmaxf(ls.gx1, g.x + (float)bx1 * k * g.stretch);
            const char *slash = strrchr(g.font->path, '/');
            gReach.files.insert(slash ? slash + 1 : g.font->path);
            ++gReach.glyphs;
        }
        for (int i = 0; i < L.nrects; ++i) {
            const RectItem &r = L.rects[i];
            grow(gReach, r.x0, r.y0, r.x1, r.y1, m + r.feather);
        }
    }
}

// Renders a design at time t onto a transparent canvas and records its reach.
std::vector<float> draw(const TitleSettings &s, double t, int w = 960, int h = 540)
{
    Canvas cv(w, h);
    FrameGeometry g;
    tq_geometry(&s, w, h, &g);
    g.t = t;
    StyleFinish f;
    tq_render_finish(&s, &f);
    gReach = Reach();
    gReach.x0 = gReach.y0 = 1e9f;
    gReach.x1 = gReach.y1 = -1e9f;
    gDraw = kDesign[s.design].draw;
    d_run_row(&cv.T, &s, &g, 0, &f, record);
    return cv.px;
}

// Entrance, hold and exit times of a card (start 0.25, in 1.2, hold 3, out 1).
const double kTimes[3] = {0.25 + 0.45, 0.25 + 1.2 + 1.5, 0.25 + 1.2 + 3 + 0.4};
const char *const kPhase[3] = {"entrance", "hold", "exit"};

}  // namespace

TEST_F(TqDzFonts, DesignsDrawInsideTheirReachWithTheirOwnFaces)
{
    for (int d = 0; d < 30; ++d) {
        const TitleSettings s = card(d);
        for (int p = 0; p < 3; ++p) {
            SCOPED_TRACE(std::string(tq_design_names[d]) + " at the " + kPhase[p]);
            const std::vector<float> px = draw(s, kTimes[p]);
            const Reach r = gReach;
            const int w = 960, h = 540;
            int changed = 0, outside = 0, bad = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const float *q = &px[((size_t)(h - 1 - y) * w + x) * 4];
                    for (int k = 0; k < 4; ++k)
                        bad += !std::isfinite(q[k]);
                    if (q[0] == 0 && q[1] == 0 && q[2] == 0 && q[3] == 0)
                        continue;
                    ++changed;
                    outside += x < r.x0 || x > r.x1 || y < r.y0 || y > r.y1;
                }
            EXPECT_EQ(bad, 0);
            EXPECT_EQ(outside, 0) << "reach " << r.x0 << "," << r.y0 << " - " << r.x1 << "," << r.y1;
            EXPECT_GT(changed, 0);
            if (p == 1) {
                EXPECT_GT(r.glyphs, 0);
                std::set<std::string> own(kRows[d].files.begin(), kRows[d].files.end());
                for (const std::string &f : r.files)
                    EXPECT_TRUE(own.count(f)) << "glyphs from " << f;
                for (const std::string &f : own)
                    EXPECT_TRUE(r.files.count(f)) << "no glyph from " << f;
            }
            // The same frame again: the same bits.
            EXPECT_TRUE(draw(s, kTimes[p]) == px);
        }
    }
}

namespace {

// A design's layers at one time, with motion blur off so that every item
// stands once.
const Reach &look_at(TitleSettings s, double t, int w = 960, int h = 540)
{
    s.motionBlur = 0;
    draw(s, t, w, h);
    return gReach;
}

int all_glyphs(const Reach &r)
{
    int n = 0;
    for (const Seen &l : r.layer)
        n += l.glyphs + l.rects;
    return n;
}

const int kPoster = 7, kSplit = 8, kOdometer = 9, kField = 11, kGolden = 12, kOpening = 14;

}  // namespace

TEST(TqDz, Curves)
{
    EXPECT_EQ(dz_inout3(0), 0.0f);
    EXPECT_FLOAT_EQ(dz_inout3(0.25f), 0.0625f);
    EXPECT_FLOAT_EQ(dz_inout3(0.5f), 0.5f);
    EXPECT_FLOAT_EQ(dz_inout3(0.75f), 0.9375f);
    EXPECT_EQ(dz_inout3(1), 1.0f);
    EXPECT_EQ(dz_back(0, 0.6f), 0.0f);
    EXPECT_EQ(dz_back(1, 0.6f), 1.0f);
    EXPECT_GT(dz_back(0.8f, 1.7f), 1.0f);  // overshoots before it settles
    char hex[8];
    const float c[3] = {1.5f, -1, 0.5f};
    dz_hex(hex, c);
    EXPECT_STREQ(hex, "#ff0080");
}

TEST_F(TqDzFonts, PosterBlockWithEveryTextBlankDrawsTheBrandTagCentred)
{
    TitleSettings s = card(kPoster);
    s.title = s.topLine = s.bottomLine = s.metaA = s.metaB = s.metaC = "";
    s.credits = "";
    const Reach &r = look_at(s, kTimes[1]);
    EXPECT_EQ(r.layer[6].glyphs, 4);  // N A R V
    EXPECT_EQ(r.layer[6].rects, 4);   // its frame
    EXPECT_NEAR((r.layer[6].gx0 + r.layer[6].gx1) / 2, r.cx, 3.0f);
    for (int l = 0; l < TQ_LAYERS; ++l) {
        if (l != 6) {
            EXPECT_EQ(r.layer[l].glyphs + r.layer[l].rects, 0) << l;
        }
    }
}

namespace {

std::string poster_paragraph(const TitleSettings &s)
{
    DesignContext c;
    DrawTarget T;
    memset(&T, 0, sizeof T);
    FrameGeometry g;
    tq_geometry(&s, 960, 540, &g);
    g.t = 2;
    StyleFinish f;
    tq_render_finish(&s, &f);
    d_context(&c, &T, &s, &g, 0, &f);
    char *p = dz_poster_credits(&c);
    std::string out = p ? p : "<none>";
    free(p);
    return out;
}

}  // namespace

TEST_F(TqDzFonts, PosterCreditsParagraph)
{
    TitleSettings s = card(kPoster);
    s.credits = "# CAST\nDirector - Miron Teslev\n\nCamera - Ada Brook\nSam Vellacourt\n";
    std::string p = poster_paragraph(s);
    // Roles in a colour tag, names after them, headings and blanks left out.
    const size_t a = p.find("\">Director</font> Miron Teslev    <font color=\"#");
    const size_t b = p.find("\">Camera</font> Ada Brook    Sam Vellacourt    ");
    EXPECT_EQ(p.rfind("<font color=\"#", 0), 0u) << p;
    EXPECT_NE(a, std::string::npos) << p;
    EXPECT_NE(b, std::string::npos) << p;
    EXPECT_EQ(p.find("CAST"), std::string::npos) << p;
    EXPECT_EQ(p.size(), b + strlen("\">Camera</font> Ada Brook    Sam Vellacourt    "));

    // A credits file longer than the buffer (2 x 1 + 4096 bytes): entries
    // in order up to the last one that began while 600 bytes were free.
    std::string file;
    for (int i = 0; i < 400; ++i) {
        char line[64];
        snprintf(line, sizeof line, "Name %03d\n", i);
        file += line;
    }
    s.credits = "x";
    const std::string long_path = tq_write("long_credits.txt", file.data(), file.size());
    s.creditsFile = long_path.c_str();
    p = poster_paragraph(s);
    const size_t cap = 2 * 1 + 4096;
    EXPECT_LT(p.size(), cap);
    EXPECT_GT(p.size() + 600, cap);  // no entry more once 600 bytes were no longer free
    EXPECT_LE(p.size() - 12 + 600, cap);  // the last entry began while they still were
    size_t n = p.size() / 12;             // "Name NNN    " is 12 bytes
    EXPECT_EQ(p.size() % 12, 0u);
    char last[32];
    snprintf(last, sizeof last, "Name %03zu    ", n - 1);
    EXPECT_EQ(p.substr(p.size() - 12), last);

    // One entry longer than the whole buffer is left out, the paragraph
    // ends before it and nothing is written past the buffer.
    std::string huge = "Name 000\n" + std::string(9000, 'w') + "\nName 002\n";
    const std::string huge_path = tq_write("huge_credits.txt", huge.data(), huge.size());
    s.creditsFile = huge_path.c_str();
    EXPECT_EQ(poster_paragraph(s), "Name 000    ");
    EXPECT_GT(all_glyphs(look_at(s, kTimes[1])), 0);
}

TEST_F(TqDzFonts, FieldNotes)
{
    TitleSettings s = card(kField);
    s.title = s.topLine = s.bottomLine = s.metaA = s.metaB = s.metaC = "";
    EXPECT_EQ(all_glyphs(look_at(s, kTimes[1])), 0);

    // Typed at once without an in time; the cursor blinks after the last
    // line (metaC, layer 5) with a period of 0.9 s.
    s = card(kField);
    s.inTime = 0;
    const Reach &on = look_at(s, 0.25 + 1.0);
    ASSERT_EQ(on.layer[6].rects, 1);
    EXPECT_GT(on.layer[6].rect[0].x0, on.layer[5].gx1);
    EXPECT_EQ(on.layer[1].glyphs, 9);  // NIGHT CITY, all typed
    EXPECT_EQ(look_at(s, 0.25 + 1.6).layer[6].rects, 0);
}

TEST_F(TqDzFonts, SplitStackLines)
{
    TitleSettings s = card(kSplit);
    s.title = "   ";
    EXPECT_EQ(all_glyphs(look_at(s, kTimes[1])), 0);  // not even the kicker

    s.title = "ONE TWO THREE FOUR FIVE  SIX";
    const Reach &r = look_at(s, kTimes[1]);
    EXPECT_EQ(r.layer[0].glyphs, 3);
    EXPECT_EQ(r.layer[2].glyphs, 5);
    EXPECT_EQ(r.layer[3].glyphs, 11);  // FOUR FIVE  SIX
    EXPECT_EQ(r.layer[8].glyphs, 2);   // "04"

    s.title = "SOLO";
    const Reach &one = look_at(s, kTimes[1]);
    EXPECT_EQ(one.layer[0].glyphs, 4);
    EXPECT_EQ(one.layer[1].glyphs, 0);
    EXPECT_EQ(one.layer[5].glyphs, 2);  // "01"
    EXPECT_EQ(one.layer[6].glyphs, 0);
}

TEST_F(TqDzFonts, OdometerDigitsStandStillWithoutTheDesignEntrance)
{
    TitleSettings s = card(kOdometer);
    s.metaB = "  ";  // blank: the year rolls
    s.animIn = 1;    // Fade: the roll is complete from the start
    const Reach &r = look_at(s, 0.3);
    const FontSlot *f = font_for(0, 7, "");
    std::vector<int> in_band;
    for (const GlyphItem &g : r.layer[0].items)
        if (g.y <= g.cy1)  // in the band, not the next digit below it
            in_band.push_back(g.glyph);
    const FontSlot *used = nullptr;
    const int want[4] = {find_glyph(f, '2', &used), find_glyph(f, '0', &used),
                         find_glyph(f, '2', &used), find_glyph(f, '6', &used)};
    ASSERT_EQ(in_band.size(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(in_band[i], want[i]) << i;
}

TEST_F(TqDzFonts, OpeningCreditBarsFrameA239Picture)
{
    TitleSettings s = card(kOpening);
    const Reach &r = look_at(s, kTimes[1], 960, 540);
    ASSERT_EQ(r.layer[0].rects, 2);
    EXPECT_NEAR(r.layer[0].rect[0].y1, (540 - 960 / 2.39f) / 2, 0.5f);
    EXPECT_EQ(look_at(s, kTimes[1], 1200, 400).layer[0].rects, 0);  // wider than 2.39:1
    EXPECT_EQ(look_at(s, kTimes[1], 540, 960).layer[0].rects, 2);   // portrait: 9 % bars
    EXPECT_NEAR(gReach.layer[0].rect[0].y1, 0.09f * 960, 0.5f);
}

TEST_F(TqDzFonts, GoldenScriptWritesOnOnlyWithItsOwnEntrance)
{
    TitleSettings s = card(kGolden);
    EXPECT_EQ(look_at(s, kTimes[0]).layer[0].wipe, 1);
    s.animIn = 1;  // Fade
    EXPECT_EQ(look_at(s, kTimes[0]).layer[0].wipe, 0);
}

TEST_F(TqDzFonts, FlashCutWithoutEnergyNeverSlices)
{
    TitleSettings s = card(4);
    const double t = 0.25 + 0.1;  // early entrance: the glitch is strong
    EXPECT_GT(look_at(s, t).layer[0].glyphs, 9);  // six band copies of NIGHT CITY
    EXPECT_GT(gReach.layer[9].rects, 0);         // the flash
    s.energy = 0;
    const Reach &r = look_at(s, t);
    EXPECT_LE(r.layer[0].glyphs, 9);
    EXPECT_EQ(r.layer[9].rects, 0);
}

TEST_F(TqDzFonts, CoutureOneWordIsTheLargePartAlone)
{
    TitleSettings s = card(3);
    s.title = "NOCTURNE";
    const Reach &r = look_at(s, kTimes[1]);
    EXPECT_EQ(r.layer[0].glyphs, 8);
    EXPECT_EQ(r.layer[3].glyphs, 0);
    s.title = "NIGHT\\nIN THE CITY";
    EXPECT_EQ(look_at(s, kTimes[1]).layer[3].glyphs, 9);  // INTHECITY
}

TEST_F(TqDzFonts, WithoutTheDesignEntranceEverythingStandsSettled)
{
    // Hollow Echo: echoes at full spread, the title filled; Ticker Frame's
    // bands in place with no in time.
    TitleSettings s = card(2);
    s.animIn = 11;  // Cut (none)
    const Reach &r = look_at(s, 0.26);
    EXPECT_EQ(r.layer[4].fill, 1.0f);
    EXPECT_GT(r.layer[3].glyphs, 0);
    s = card(6);
    s.inTime = 0;
    const Reach &t = look_at(s, 0.26);
    ASSERT_EQ(t.layer[0].rects, 1);
    FrameGeometry g;
    tq_geometry(&s, 960, 540, &g);
    EXPECT_NEAR(t.layer[0].rect[0].y0, g.y0, 0.01f);
}

namespace {

struct Host : OhFixture {
    Host() : OhFixture(TQ_BUNDLE, "filter", cfg(), "procedural:320x180") {}
    static OhConfig cfg()
    {
        OhConfig c;
        c.frame_last = 1000;
        return c;
    }
    NhImage at(double frame)
    {
        OhRenderResult r = render(frame);
        EXPECT_EQ(r.status, kOfxStatOK);
        return r.image;
    }
};

}  // namespace

TEST(TqDzHost, EveryDesignOverTheSource)
{
    Host f;
    f.set("mode", "0");
    f.set("start", "500");  // no title at the frames below: the source as it comes
    const double frames[3] = {17, 72, 118};  // entrance, hold and exit at 24 fps
    std::vector<NhImage> src;
    for (double fr : frames)
        src.push_back(f.at(fr));
    const NhImage before = f.at(2), after = f.at(140);
    f.set("start", "0.3");
    for (int d = 0; d < 30; ++d) {
        f.set("design", std::to_string(d).c_str());
        for (int p = 0; p < 3; ++p) {
            SCOPED_TRACE(std::string(tq_design_names[d]) + " at the " + kPhase[p]);
            const NhImage img = f.at(frames[p]);
            ASSERT_EQ(img.px.size(), src[p].px.size());
            size_t changed = 0, bad = 0;
            for (size_t i = 0; i < img.px.size(); ++i) {
                bad += !std::isfinite(img.px[i]);
                changed += img.px[i] != src[p].px[i];
            }
            EXPECT_EQ(bad, 0u);
            EXPECT_GT(changed, 0u);
            EXPECT_TRUE(f.at(frames[p]).px == img.px);
        }
        EXPECT_TRUE(f.at(2).px == before.px);    // before the start
        EXPECT_TRUE(f.at(140).px == after.px);   // after the life (5.5 s from 0.3 s)
    }
}

TEST_F(TqDzFonts, ChoicesThatSwitchDesignPartsOff)
{
    for (int d = 0; d < 30; ++d) {
        SCOPED_TRACE(tq_design_names[d]);
        TitleSettings s = card(d);
        s.backdrop = 0;  // no plate behind any design
        EXPECT_EQ(look_at(s, kTimes[1]).layer[TQ_LAYERS - 1].rects, 0);
        s.backdrop = 1;
        // Another exit than the design's own: the design stands settled in
        // its exit time (d_run fades it out), its texts as in the hold
        // (rects may blink on their own clocks).
        s.animOut = 1;
        const Reach &hold = look_at(s, kTimes[1]);
        std::vector<int> n;
        for (const Seen &l : hold.layer)
            n.push_back(l.glyphs);
        const Reach &out = look_at(s, kTimes[2]);
        for (int l = 0; l < TQ_LAYERS; ++l)
            EXPECT_EQ(out.layer[l].glyphs, n[l]) << "layer " << l;
    }
}

TEST(TqDz, WordStripsNeverCutALetter)
{
    char lines[4][256];
    // A 300-letter word of two-byte letters: its strip ends at 254 bytes,
    // on a letter's boundary, instead of half-way through the 128th letter.
    std::string word;
    for (int i = 0; i < 300; ++i)
        word += "\xD0\x96";
    ASSERT_EQ(dz_words(word.c_str(), lines), 1);
    EXPECT_EQ(strlen(lines[0]), 254u);
    // Line breaks count as spaces; the fourth strip keeps the rest.
    ASSERT_EQ(dz_words("A\\nB\nC  D E\\NF", lines), 4);
    EXPECT_STREQ(lines[2], "C");
    EXPECT_STREQ(lines[3], "D E F");
}
