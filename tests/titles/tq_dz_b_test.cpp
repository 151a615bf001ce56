// Title designs Chapter to Collab called directly: what the items of one
// gathering pass and the final pass show where a whole-frame render cannot
// tell (word strips, name splits, stand-in texts, the fixed barcode, guides
// that only flash in motion, written-on layers).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tq_dz.h"

namespace {

struct Fonts : ::testing::Test {
    static void SetUpTestSuite() { ASSERT_EQ(tq_fonts_init(TQ_FONT_DIR), TQ_FONT_COUNT); }
};

// The texts a design reads, kept alive for the settings' pointers.
struct Texts {
    std::string title = "NIGHT CITY", top = "NARV FILMS", bottom = "A FILM BY",
                a = "PLACE", b = "2026", cc = "55 N";
};

TitleSettings settings(const Texts &x)
{
    TitleSettings s;
    tq_default_params(&s);
    s.title = x.title.c_str();
    s.topLine = x.top.c_str();
    s.bottomLine = x.bottom.c_str();
    s.metaA = x.a.c_str();
    s.metaB = x.b.c_str();
    s.metaC = x.cc.c_str();
    return s;
}

// One gathering pass and the final pass of a design at local time t on a
// 1920 x 1080 frame.
struct Pass {
    DesignContext c;
    std::vector<DrawLayer> L;
    Pass(const TitleSettings &s, double t, DesignFn fn) : L(TQ_LAYERS)
    {
        FrameGeometry g;
        tq_geometry(&s, 1920, 1080, &g);
        g.t = s.start + t;
        shown = d_context(&c, nullptr, &s, &g, 0, nullptr);
        memset(L.data(), 0, sizeof(DrawLayer) * TQ_LAYERS);
        for (DrawLayer &l : L) {
            l.accumulate = 1;
            l.fill = 1;
            l.opacity = 1;
        }
        c.layers = L.data();
        c.gather = 1;
        c.pass = 0;
        c.npass = 1;
        fn(&c);
        c.gather = 0;
        fn(&c);
    }
    ~Pass()
    {
        for (DrawLayer &l : L)
            layer_free(&l);
    }
    int glyphs(int first, int n = 1) const
    {
        int k = 0;
        for (int i = first; i < first + n; ++i)
            k += L[i].nglyphs;
        return k;
    }
    int items() const
    {
        int k = 0;
        for (const DrawLayer &l : L)
            k += l.nglyphs + l.nrects;
        return k;
    }
    int shown;
};

const double kHold = 2.7;  // in 1.2, hold 3: the middle of the hold

using TqDesignsB = Fonts;

// Tape Stack: up to four strips, the fourth holding the rest of the title;
// line breaks typed as "\n" count as spaces; a title of spaces draws nothing.
TEST_F(TqDesignsB, TapeStackStrips)
{
    struct Case {
        const char *title;
        int strips;
        int last_glyphs;  // glyphs of the last strip's word layer
    } cases[] = {
        {"ONE", 1, 3},
        {"ONE\\nTWO", 2, 3},
        {"ONE\nTWO THREE", 3, 5},
        {"ONE TWO THREE FOUR", 4, 4},
        {"ONE TWO THREE FOUR FIVE SIX", 4, 11},
    };
    for (const Case &k : cases) {
        Texts x;
        x.title = k.title;
        TitleSettings s = settings(x);
        Pass r(s, kHold, dz_tape);
        ASSERT_TRUE(r.shown);
        for (int j = 0; j < 4; ++j) {
            EXPECT_EQ(r.L[2 * j].nrects, j < k.strips ? 1 : 0) << k.title << " strip " << j;
            EXPECT_EQ(r.L[2 * j + 1].nglyphs > 0, j < k.strips) << k.title << " word " << j;
        }
        EXPECT_EQ(r.glyphs(2 * k.strips - 1), k.last_glyphs) << k.title;
    }
    Texts x;
    x.title = "    ";
    TitleSettings s = settings(x);
    Pass r(s, kHold, dz_tape);
    EXPECT_EQ(r.items(), 0);
}

// Collab: the first separator found splits the title; without one the
// bottom line is the second name.
TEST_F(TqDesignsB, CollabNames)
{
    struct Case {
        const char *title, *bottom;
        int a, b;  // glyphs of name A (layers 0, 1) and name B (layers 3, 4)
    } cases[] = {
        {"ALPHA x BETA", "MIRON", 5, 4},
        {"ALPHA & BETA / GAMMA", "", 5, 10},
        {"ALPHA \xC3\x97 BETA & GAMMA", "", 5, 10},
        {"ALPHA feat. BETA", "", 5, 4},
        {"ALPHA\xC3\x97" "BETA", "GAMMA", 10, 5},
        {"ALPHA", "", 5, 0},
    };
    for (const Case &k : cases) {
        Texts x;
        x.title = k.title;
        x.bottom = k.bottom;
        TitleSettings s = settings(x);
        Pass r(s, kHold, dz_collab);
        EXPECT_EQ(r.glyphs(0, 2), k.a) << k.title;
        EXPECT_EQ(r.glyphs(3, 2), k.b) << k.title;
        EXPECT_EQ(r.glyphs(2), 1) << k.title;  // the joining sign
    }
}

// Blank details leave stand-ins ("I", "01", the brand line "NARV ®") where
// a design needs them; Dispatch keeps its labels and drops the values.
TEST_F(TqDesignsB, BlankDetails)
{
    struct Case {
        const char *name;
        DesignFn fn;
        int layer;
        int glyphs;
    } cases[] = {
        {"chapter numeral", dz_chapter, 0, 1},  {"index number", dz_index, 0, 2},
        {"street badge", dz_street, 2, 2},      {"swiss number", dz_swiss, 4, 2},
        {"dispatch label 0", dz_dispatch, 5, 8}, {"dispatch label 2", dz_dispatch, 7, 11},
        {"dispatch value 0", dz_dispatch, 8, 0}, {"dispatch value 1", dz_dispatch, 9, 0},
        {"street brand line", dz_street, 3, 5},  {"street place line", dz_street, 4, 0},
    };
    Texts x;
    x.top = x.a = x.b = x.cc = "";
    TitleSettings s = settings(x);
    for (const Case &k : cases) {
        Pass r(s, kHold, k.fn);
        EXPECT_EQ(r.glyphs(k.layer), k.glyphs) << k.name;
    }
}

// Street Label's barcode is the same at every time once grown, at most 70
// bars and the underline.
TEST_F(TqDesignsB, StreetBarcodeFixed)
{
    Texts x;
    x.title = "AB";  // a short title leaves the full barcode room
    TitleSettings s = settings(x);
    Pass r1(s, 2.0, dz_street), r2(s, 3.9, dz_street);
    const DrawLayer &a = r1.L[8], &b = r2.L[8];
    ASSERT_GT(a.nrects, 10);
    EXPECT_LE(a.nrects, 71);
    ASSERT_EQ(a.nrects, b.nrects);
    for (int i = 0; i < a.nrects; ++i) {
        EXPECT_EQ(a.rects[i].x0, b.rects[i].x0) << i;
        EXPECT_EQ(a.rects[i].x1, b.rects[i].x1) << i;
    }
}

// Slice Shift: the guide lines show only while slices move; with the
// design's own motion off the slices stand and the guides stay dark.
TEST_F(TqDesignsB, SliceGuidesOnlyInMotion)
{
    Texts x;
    TitleSettings s = settings(x);
    {
        Pass r(s, 0.3 * 1.2, dz_slice);
        EXPECT_EQ(r.L[1].nrects, 4);
    }
    {
        Pass r(s, kHold, dz_slice);
        EXPECT_EQ(r.L[1].nrects, 0);
    }
    s.animIn = 1;   // Fade
    s.animOut = 1;  // Fade
    for (double t : {0.1, kHold, 4.7}) {
        Pass r(s, t, dz_slice);
        EXPECT_EQ(r.L[1].nrects, 0) << t;
        EXPECT_GT(r.glyphs(0), 0) << t;
    }
}

// Maison and Ink Note write their note on through the layer wipe; with the
// design's entrance off it shows whole; a blank note has no wipe and no
// strokes.
TEST_F(TqDesignsB, WriteOn)
{
    struct Case {
        const char *name;
        DesignFn fn;
        int anim_in;
        double t;
        float progress;
    } cases[] = {
        {"maison start", dz_maison, 0, 0.0, 0.0f},
        {"maison hold", dz_maison, 0, kHold, 1.0f},
        {"maison fade", dz_maison, 1, 0.0, 1.0f},
        {"ink note start", dz_ink_note, 0, 0.0, 0.0f},
        {"ink note cut", dz_ink_note, 11, 0.0, 1.0f},
    };
    Texts x;
    for (const Case &k : cases) {
        TitleSettings s = settings(x);
        s.animIn = k.anim_in;
        Pass r(s, k.t, k.fn);
        EXPECT_EQ(r.L[4].wipe_on, 1) << k.name;
        EXPECT_NEAR(r.L[4].wipe, k.progress, 1e-6f) << k.name;
        EXPECT_LT(r.L[4].wipe_x0, r.L[4].wipe_x1) << k.name;
    }
    x.bottom = "  ";
    TitleSettings s = settings(x);
    Pass r(s, kHold, dz_ink_note);
    EXPECT_EQ(r.L[4].wipe_on, 0);
    EXPECT_EQ(r.glyphs(4), 0);
    EXPECT_EQ(r.L[5].nrects, 0);
}

}  // namespace
