// Recording look: framing block, gate weave, date stamp, clock, on-screen
// display and the paint and collect modes of the stroke drawing.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "rt_test_util.h"

namespace {

RTParams defaults()
{
    RTParams p;
    rt_defaults(&p);
    return p;
}

// ---------------------------------------------------------------- framing

TEST(RtFraming, ActiveChoices)
{
    struct C {
        double aspect;
        int want;
    } cases[] = {{0, 0}, {1, 0}, {22, 0}, {2, 1}, {21, 1}, {1.6, 1}, {1.4, 0}, {21.4, 1},
                 {21.5, 0}, {-1, 0}, {NAN, 0}, {INFINITY, 0}, {1e300, 0}};
    RTParams p = defaults();
    for (const C &c : cases) {
        p.aspect = c.aspect;
        EXPECT_EQ(rt_frame_active(&p), c.want) << c.aspect;
    }
    EXPECT_EQ(rt_frame_active(nullptr), 0);
}

struct Shape {
    float sw, sh, cx, cy, k;
};

Shape shape(double aspect, int W, int H, double fit = 0)
{
    RTParams p = defaults();
    p.aspect = aspect;
    p.aspFit = fit;
    float b[RT_FRAME_BLOCK];
    rt_frame_setup(&p, W, H, b);
    return {b[RTF_SW], b[RTF_SH], b[RTF_CX], b[RTF_CY], b[RTF_K]};
}

TEST(RtFraming, ShapesForLandscapePortraitAndScope)
{
    // 16:9 frame, 16:9 letterbox: the full frame, no scaling.
    Shape s = shape(5, 1920, 1080);
    EXPECT_NEAR(s.sw, 1920, 1e-3);
    EXPECT_NEAR(s.sh, 1080, 1e-3);
    EXPECT_FLOAT_EQ(s.k, 1.0f);

    // Scope: a 1920 x 817.02 band; crop keeps scale 1, fit shrinks.
    Shape c = shape(9, 1920, 1080, 0);
    EXPECT_NEAR(c.sw, 1920, 1e-3);
    EXPECT_NEAR(c.sh, 817.02, 0.01);
    EXPECT_FLOAT_EQ(c.cx, 960);
    EXPECT_FLOAT_EQ(c.cy, 540);
    EXPECT_FLOAT_EQ(c.k, 1.0f);
    Shape f = shape(9, 1920, 1080, 1);
    EXPECT_NEAR(1.0 / f.k, 817.02 / 1080, 1e-4);
    // "4:3 Crop (fill)" always crops, even with fit chosen.
    Shape cf = shape(2, 1920, 1080, 1);
    EXPECT_NEAR(cf.sw, 1440, 1e-3);
    EXPECT_FLOAT_EQ(cf.k, 1.0f); // fit would give 1 / 0.75

    // Portrait frame with a 16:9 shape: 1080 wide, 607.5 high.
    Shape pt = shape(5, 1080, 1920);
    EXPECT_NEAR(pt.sw, 1080, 1e-3);
    EXPECT_NEAR(pt.sh, 607.5, 1e-3);
    // Portrait shapes on a landscape frame: 4:5 and 9:16 are H high.
    Shape p45 = shape(13, 1920, 1080);
    EXPECT_NEAR(p45.sw, 864, 1e-3);
    EXPECT_NEAR(p45.sh, 1080, 1e-3);
    Shape v916 = shape(14, 1920, 1080);
    EXPECT_NEAR(v916.sw, 607.5, 1e-3);
    // 4:5 on a 9:16 frame: the frame is narrower, so W wide.
    Shape p45p = shape(13, 1080, 1920);
    EXPECT_NEAR(p45p.sw, 1080, 1e-3);
    EXPECT_NEAR(p45p.sh, 1350, 1e-3);
}

TEST(RtFraming, BlockFieldsGateOverscanAndBars)
{
    RTParams p = defaults();
    float b[RT_FRAME_BLOCK];

    // Regular 8mm gate, no weave.
    p.aspect = 16;
    p.aspWeave = 0;
    rt_frame_setup(&p, 1920, 1080, b);
    double sh0 = 1080 * 0.965, sw0 = 1.33 * 1080 * 0.965;
    EXPECT_NEAR(b[RTF_SW], sw0, 1e-3);
    EXPECT_NEAR(b[RTF_SH], sh0, 1e-3);
    EXPECT_NEAR(b[RTF_RAD], 0.09 * sh0, 1e-3);
    EXPECT_FLOAT_EQ(b[RTF_GLOW], 0.035f);
    EXPECT_NEAR(b[RTF_SOFT], 0.006 * 1080, 1e-4);
    EXPECT_FLOAT_EQ(b[RTF_CX], 960);
    EXPECT_FLOAT_EQ(b[RTF_CY], 540);
    EXPECT_NEAR(b[RTF_LEFT], 960 - sw0 / 2, 1e-3);
    EXPECT_NEAR(b[RTF_TOP], 540 - sh0 / 2, 1e-3);

    // TV overscan edge.
    p.aspect = 20;
    rt_frame_setup(&p, 1920, 1080, b);
    EXPECT_FLOAT_EQ(b[RTF_SW], 1920);
    EXPECT_FLOAT_EQ(b[RTF_SH], 1080);
    EXPECT_FLOAT_EQ(b[RTF_K], (float)(1.0 / 1.07));
    EXPECT_FLOAT_EQ(b[RTF_OVERSCAN], (float)(0.035 * 1080));
    EXPECT_FLOAT_EQ(b[RTF_SOFT], (float)(0.01 * 1080));
    EXPECT_EQ(b[RTF_RAD], 0.0f);

    // Fixed entries, softness from the setting, offset, bar types.
    p.aspect = 9;
    p.aspSoft = 0.5;
    p.aspOffY = 0.5;
    rt_frame_setup(&p, 1920, 1080, b);
    EXPECT_FLOAT_EQ(b[RTF_W], 1920);
    EXPECT_FLOAT_EQ(b[RTF_H], 1080);
    EXPECT_FLOAT_EQ(b[RTF_SCX], 960);
    EXPECT_FLOAT_EQ(b[RTF_SCY], 540);
    EXPECT_FLOAT_EQ(b[RTF_GREY], 0.016f);
    EXPECT_FLOAT_EQ(b[RTF_SMALLW], 48);
    EXPECT_FLOAT_EQ(b[RTF_SRCW], 1920);
    EXPECT_FLOAT_EQ(b[RTF_SRCH], 1080);
    EXPECT_EQ(b[21], 0.0f);
    EXPECT_EQ(b[22], 0.0f);
    EXPECT_EQ(b[23], 0.0f);
    EXPECT_NEAR(b[RTF_SOFT], 0.5 * 0.02 * 1080, 1e-4);
    EXPECT_NEAR(b[RTF_CY], 540 + (1080 - 1920 / 2.35) * 0.5 / 2, 1e-2);
    struct B {
        double bars;
        float want;
    } bars[] = {{0, 0}, {0.49, 0}, {0.5, 1}, {1, 1}, {1.49, 1}, {1.5, 2}, {2, 2}, {7, 2}, {NAN, 0}};
    for (const B &x : bars) {
        p.aspBars = x.bars;
        rt_frame_setup(&p, 1920, 1080, b);
        EXPECT_EQ(b[RTF_BARS], x.want) << x.bars;
    }

    // Small-copy height: 27 for 16:9, 36 for 4:3, 85 for 9:16, within 8..160.
    struct S {
        int W, H;
        float sh;
    } smalls[] = {{1920, 1080, 27}, {1440, 1080, 36}, {1080, 1920, 85}, {1, 1000, 160}, {1000, 1, 8}};
    for (const S &s : smalls) {
        rt_frame_setup(&p, s.W, s.H, b);
        EXPECT_EQ(b[RTF_SMALLH], s.sh) << s.W << "x" << s.H;
    }

    // Out-of-range aspect uses the native row; non-finite offsets are ignored.
    p.aspect = 99;
    p.aspOffY = NAN;
    p.aspSoft = INFINITY;
    rt_frame_setup(&p, 640, 480, b);
    EXPECT_FLOAT_EQ(b[RTF_SW], 640);
    EXPECT_FLOAT_EQ(b[RTF_SH], 480);
    EXPECT_FLOAT_EQ(b[RTF_CY], 240);
    EXPECT_EQ(b[RTF_SOFT], 0.0f);
}

TEST(RtFraming, GateWeave)
{
    RTParams p = defaults();
    p.aspect = 17; // Super 8 gate
    p.aspWeave = 1;
    float a[RT_FRAME_BLOCK], b[RT_FRAME_BLOCK], c[RT_FRAME_BLOCK];
    p.frame = 10.4;
    rt_frame_setup(&p, 1920, 1080, a);
    p.frame = 9.6;
    rt_frame_setup(&p, 1920, 1080, b);
    EXPECT_EQ(memcmp(a, b, sizeof a), 0); // both round to frame 10
    p.frame = 11;
    rt_frame_setup(&p, 1920, 1080, c);
    EXPECT_NE(a[RTF_CX], c[RTF_CX]);
    // The weave is small: within 0.24% of H sideways and 0.53% vertically.
    for (int n = -50; n < 50; n++) {
        p.frame = n;
        rt_frame_setup(&p, 1920, 1080, a);
        EXPECT_LE(fabsf(a[RTF_CX] - 960), 1080 * 0.0024f + 1e-3f);
        EXPECT_LE(fabsf(a[RTF_CY] - 540), 1080 * 0.0053f + 1e-3f);
        // Shape and picture move together: edges follow the centre.
        EXPECT_NEAR(a[RTF_LEFT], a[RTF_CX] - a[RTF_SW] / 2, 1e-3);
    }
    // No weave on a non-gate shape or with strength 0.
    p.frame = 10;
    p.aspect = 9;
    rt_frame_setup(&p, 1920, 1080, a);
    EXPECT_FLOAT_EQ(a[RTF_CX], 960);
    p.aspect = 17;
    p.aspWeave = 0;
    rt_frame_setup(&p, 1920, 1080, a);
    EXPECT_FLOAT_EQ(a[RTF_CX], 960);
    EXPECT_FLOAT_EQ(a[RTF_CY], 540);

    // Non-finite and huge frame numbers give a defined, finite weave.
    p.aspWeave = 1;
    p.frame = 0;
    rt_frame_setup(&p, 1920, 1080, a);
    for (double f : {(double)NAN, (double)INFINITY, -(double)INFINITY}) {
        p.frame = f;
        rt_frame_setup(&p, 1920, 1080, b);
        EXPECT_EQ(memcmp(a, b, sizeof a), 0) << f;
    }
    for (double f : {1e300, -1e300, 9.3e18, -4294967296.0 * 3 - 1}) {
        p.frame = f;
        rt_frame_setup(&p, 1920, 1080, b);
        EXPECT_TRUE(std::isfinite(b[RTF_CX]) && std::isfinite(b[RTF_CY])) << f;
    }
    // The hash sees the low 32 bits of the frame number.
    p.frame = 5;
    rt_frame_setup(&p, 1920, 1080, a);
    p.frame = 5 + 4294967296.0;
    rt_frame_setup(&p, 1920, 1080, b);
    EXPECT_NEAR(a[RTF_CX] - 960, b[RTF_CX] - 960, 2.0); // same hash, other sine phase
}

// ---------------------------------------------------------------- clock

std::string line2(const char *time, double time_s, double clock = 1)
{
    RTParams p = defaults();
    rt_copy_text(p.time, time);
    p.time_s = time_s;
    p.clock = clock;
    char out[RT_TEXT];
    stamp_line2(&p, out);
    return out;
}

TEST(RtClock, Arithmetic)
{
    struct C {
        const char *time;
        double t;
        const char *want;
    } cases[] = {
        {"3:27:05 PM", 40000.2, "2:33:45 AM"}, // 95625 s wraps to 9225 s
        {"3:27:05 PM", 0, "3:27:05 PM"},
        {"3:27:05 PM", 0.99, "3:27:05 PM"},
        {"12:00 AM", 0, "12:00 AM"},
        {"12:30 PM", 0, "12:30 PM"},
        {"11:59:59 PM", 1, "12:00:00 AM"},   // midnight
        {"11:59:30 am", 30, "12:00:00 PM"},  // noon, lower-case rewritten
        {"3:27:05 pm", 0, "3:27:05 PM"},
        {"REC 9:05", 59, "REC 9:05"},        // two parts: changes once a minute
        {"REC 9:05", 60, "REC 9:06"},
        {"23:59", 60, "0:00"},               // 24-hour text wraps to 0
        {"NO DIGITS HERE", 100, "NO DIGITS HERE"},
        {"3:27:xx", 60, "3:28:xx"},          // third part unreadable: two-part form
        {"3:-5", 0, "2:55"},                 // a sign after the colon reads as a number
        {"7", 100, "7"},                     // a single number is no clock
        {"T 1:02:03 PM GMT", 3600, "T 2:02:03 PM GMT"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ 1:00", 0, "ABCDEFGHIJKLMNOPQRSTUVW1:00"}, // prefix <= 23
        {"1:00 abcdefghijklmnopqrstuvwxyz", 0, "1:00 abcdefghijklmnopqrstuv"}, // suffix <= 23
        {"3:27:05 PM", -1, "3:27:04 PM"},    // negative times run backwards
        {"3:27:05 PM", -86400.0 * 3 - 1, "3:27:04 PM"},
        {"3:27:05 PM", NAN, "3:27:05 PM"},   // non-finite: the text's own time
        {"3:27:05 PM", INFINITY, "3:27:05 PM"},
        {"3:27:05 PM", -INFINITY, "3:27:05 PM"},
    };
    for (const C &c : cases)
        EXPECT_EQ(line2(c.time, c.t), c.want) << c.time << " @ " << c.t;

    // Clock off: the text unchanged.
    EXPECT_EQ(line2("3:27:05 PM", 40000, 0), "3:27:05 PM");
}

TEST(RtClock, BoundedOnHostileText)
{
    // Huge numbers saturate instead of overflowing.
    std::string r = line2("99999999999999999999:99999999999999999:9999999999999", 1e300);
    int h = -1, m = -1, s = -1;
    ASSERT_EQ(sscanf(r.c_str(), "%d:%d:%d", &h, &m, &s), 3) << r;
    EXPECT_TRUE(h >= 0 && h < 24 && m >= 0 && m < 60 && s >= 0 && s < 60) << r;

    // A time field with no terminator within its 64 bytes reads 63 of them.
    RTParams p = defaults();
    memset(p.time, '5', sizeof p.time);
    p.clock = 0;
    char out[RT_TEXT];
    stamp_line2(&p, out);
    EXPECT_EQ(strlen(out), 63u);
    p.clock = 1;
    stamp_line2(&p, out);
    EXPECT_LT(strlen(out), (size_t)RT_TEXT);

    // Bytes above 127 and control characters are carried through.
    std::string odd = line2("\xff\x01 4:00 \xe9", 60);
    EXPECT_EQ(odd, "\xff\x01 4:01 \xe9");

    // Nothing is written past the longer of the text and the line: a clock
    // that grows by a digit between the longest prefix and suffix included.
    struct {
        const char *t;
        double s;
    } grow[] = {{"1:00", 61}, {"REC 9:59:59 PM", 1}, {"ABCDEFGHIJKLMNOPQRSTUV 9:59:59 abcdefghijklmnopqrstuv", 1},
                {"ABCDEFGHIJKLMNOPQRSTUVWXYZ 10:00:00 abcdefghijklmnopqrstuvwxyz", 1}};
    for (const auto &g : grow) {
        rt_copy_text(p.time, g.t);
        p.time_s = g.s;
        char o[RT_TEXT];
        memset(o, '#', sizeof o);
        stamp_line2(&p, o);
        size_t n = std::max(strlen(o), strlen(g.t));
        ASSERT_LT(n, (size_t)RT_TEXT);
        for (size_t i = n + 1; i < sizeof o; i++)
            EXPECT_EQ(o[i], '#') << g.t << " byte " << i;
    }
    EXPECT_EQ(line2("ABCDEFGHIJKLMNOPQRSTUV 9:59:59 abcdefghijklmnopqrstuv", 1),
              "ABCDEFGHIJKLMNOPQRSTUV 10:00:00 abcdefghijklmnopqrstuv");
}

TEST(RtClock, TapeCounter)
{
    struct C {
        double t;
        const char *want;
    } cases[] = {{3725.9, "SP 1:02:05"}, {0, "SP 0:00:00"}, {59.99, "SP 0:00:59"}, {360000, "SP 100:00:00"},
                 {-5, "SP 0:00:00"},     {NAN, "SP 0:00:00"}, {-INFINITY, "SP 0:00:00"}};
    for (const C &c : cases) {
        char out[32];
        stamp_counter_text(c.t, out);
        EXPECT_STREQ(out, c.want) << c.t;
    }
    char out[32];
    stamp_counter_text(INFINITY, out);
    EXPECT_EQ(strncmp(out, "SP ", 3), 0);
    stamp_counter_text(1e300, out);
    EXPECT_EQ(strncmp(out, "SP ", 3), 0);
}

// ---------------------------------------------------------------- layout

struct Collected {
    RTOverlay ov;
    int rc;
    Collected(const RTParams &p, int W, int H)
    {
        RTPlan pl;
        rt_plan(W, H, &p, &pl);
        rc = rt_overlay_clean(&p, &pl, &ov);
    }
    ~Collected() { rt_overlay_free(&ov); }
    bool colour_is(int i, const float *c) const
    {
        const RTBatch &b = ov.batches[i];
        return b.red == c[0] && b.green == c[1] && b.blue == c[2];
    }
};

RTParams osd_only()
{
    RTParams p = defaults();
    p.burnIn = 0;
    p.shadow = 0;
    p.aspect = 0;
    return p;
}

TEST(RtOverlay, RecDotBlinks)
{
    RTParams p = osd_only();
    p.osdRec = 1;
    struct C {
        double t;
        int dot;
    } cases[] = {{0, 1}, {0.6199, 1}, {0.62, 0}, {0.99, 0}, {5.3, 1}, {5.7, 0}, {-0.5, 1}, {NAN, 1}};
    for (const C &c : cases) {
        p.time_s = c.t;
        Collected k(p, 1920, 1080);
        ASSERT_EQ(k.rc, 1);
        EXPECT_EQ(k.ov.nbatch, 3 + c.dot) << c.t; // "REC" is always drawn
        EXPECT_EQ(k.colour_is(0, kStampCols[c.dot ? 7 : 6]), true) << c.t;
    }
    // Blink off: always on.
    p.osdBlink = 0;
    p.time_s = 0.8;
    Collected k(p, 1920, 1080);
    EXPECT_EQ(k.ov.nbatch, 4);
    // The dot is one point capsule of radius 2.3 u at (m + 2.4 u, m + 3 u).
    float s = 0.045f * 1080 / 6, u = 0.85f * s, m = 0.055f * 1080;
    const RTSeg &d = k.ov.segs[k.ov.batches[0].first];
    EXPECT_EQ(k.ov.batches[0].count, 1);
    EXPECT_FLOAT_EQ(d.x0, m + 2.4f * u);
    EXPECT_FLOAT_EQ(d.y0, m + 3.0f * u);
    EXPECT_EQ(d.x0, d.x1);
    EXPECT_FLOAT_EQ(d.r, 2.3f * u);

    // With shadow every shape gets a grey batch first.
    p.shadow = 1;
    Collected sh(p, 1920, 1080);
    ASSERT_EQ(sh.ov.nbatch, 8);
    EXPECT_TRUE(sh.colour_is(0, kShadowGrey));
    EXPECT_FLOAT_EQ(sh.ov.batches[0].opacity, 0.6f);
    EXPECT_TRUE(sh.colour_is(1, kStampCols[7]));
}

TEST(RtOverlay, CounterAndBatteryPlacement)
{
    RTParams p = osd_only();
    p.osdCounter = 1;
    p.time_s = 3725.9; // "SP 1:02:05": 10 characters, space and colons included
    float s = 0.045f * 1080 / 6, u = 0.85f * s, m = 0.055f * 1080;
    {
        Collected k(p, 1920, 1080);
        ASSERT_EQ(k.rc, 1);
        EXPECT_EQ(k.ov.nbatch, 9); // the space draws nothing
        // 'S' is character 0: its first stroke "0040" starts at (m + 0.6 u, m).
        const RTSeg &g = k.ov.segs[0];
        EXPECT_FLOAT_EQ(g.x0, m + u * 0.6f);
        EXPECT_FLOAT_EQ(g.y0, m);
    }
    p.osdRec = 1; // counter moves below the REC line
    p.osdBlink = 0;
    {
        Collected k(p, 1920, 1080);
        const RTBatch &first = k.ov.batches[4]; // after dot + "REC"
        EXPECT_FLOAT_EQ(k.ov.segs[first.first].y0, m + 9.0f * u);
    }
    p.osdRec = 0;
    p.osdCounter = 0;
    p.osdBattery = 1;
    {
        Collected k(p, 1920, 1080);
        ASSERT_EQ(k.ov.nbatch, 1); // one batch of eight capsules
        EXPECT_EQ(k.ov.batches[0].count, 8);
        float X = 1920 - m - 14.2f * u;
        EXPECT_FLOAT_EQ(k.ov.segs[0].x0, X);
        EXPECT_FLOAT_EQ(k.ov.segs[4].x0, X + 14 * u);
        EXPECT_FLOAT_EQ(k.ov.segs[4].r, 0.7f * u);
        EXPECT_TRUE(k.colour_is(0, kStampCols[6]));
        EXPECT_LE(k.ov.x1, 1920);
        // every capsule of the icon: outline, terminal, three charge bars
        const float want[8][5] = {{X, m, X + 13 * u, m, 0.42f * u},
                                  {X + 13 * u, m, X + 13 * u, m + 6 * u, 0.42f * u},
                                  {X + 13 * u, m + 6 * u, X, m + 6 * u, 0.42f * u},
                                  {X, m + 6 * u, X, m, 0.42f * u},
                                  {X + 14 * u, m + 2 * u, X + 14 * u, m + 4 * u, 0.7f * u},
                                  {X + 3 * u, m + 1.6f * u, X + 3 * u, m + 4.4f * u, 1.12f * u},
                                  {X + 6.5f * u, m + 1.6f * u, X + 6.5f * u, m + 4.4f * u, 1.12f * u},
                                  {X + 10 * u, m + 1.6f * u, X + 10 * u, m + 4.4f * u, 1.12f * u}};
        for (int i = 0; i < 8; i++) {
            const RTSeg &g = k.ov.segs[i];
            const float got[5] = {g.x0, g.y0, g.x1, g.y1, g.r};
            for (int c = 0; c < 5; c++)
                EXPECT_NEAR(got[c], want[i][c], 1e-3f) << "capsule " << i << " field " << c;
        }
    }
}

TEST(RtOverlay, StampLayout)
{
    RTParams p = osd_only();
    p.stampOn = 1;
    rt_copy_text(p.date, "A");
    rt_copy_text(p.time, "");
    float s = 0.045f * 1080 / 6, m = 0.055f * 1080;
    EXPECT_FLOAT_EQ(s, 8.1f);
    EXPECT_NEAR(m, 59.4f, 1e-4);
    struct C {
        double pos;
        float x, y;
    } cases[] = {
        {0, 1920 - m - 4 * s, 1080 - m - 6 * s}, // bottom right, one line of one character
        {1, m, 1080 - m - 6 * s},
        {2, 1920 - m - 4 * s, m},
        {3, m, m},
        {4, (1920 - 4 * s) / 2, 1080 - m - 6 * s},
        {9, 1920 - m - 4 * s, 1080 - m - 6 * s}, // unknown position: bottom right
    };
    for (const C &c : cases) {
        p.stampPos = c.pos;
        Collected k(p, 1920, 1080);
        ASSERT_EQ(k.rc, 1) << c.pos;
        // 'A' first stroke "0040": (x + s * 0.1 * 6, y) to (x + 4 s + 0.6 s, y).
        const RTSeg &g = k.ov.segs[0];
        EXPECT_NEAR(g.x0, c.x + 0.6f * s, 1e-3) << c.pos;
        EXPECT_NEAR(g.y0, c.y, 1e-3) << c.pos;
        EXPECT_NEAR(g.x1, c.x + 4.6f * s, 1e-3);
        EXPECT_FLOAT_EQ(g.r, 0.45f * s);
        EXPECT_TRUE(k.colour_is(0, kStampCols[0]));
    }

    // Two lines: line 2 is 9 s below line 1; block height 15 s.
    p.stampPos = 0;
    rt_copy_text(p.time, "B");
    {
        Collected k(p, 1920, 1080);
        ASSERT_EQ(k.ov.nbatch, 2);
        float y0 = 1080 - m - 15 * s;
        EXPECT_NEAR(k.ov.segs[k.ov.batches[0].first].y0, y0, 1e-3);
        EXPECT_NEAR(k.ov.segs[k.ov.batches[1].first].y0, y0 + 9 * s, 1e-3);
    }
    // Offsets: X by the region width plus the region start, Y up by H.
    p.stampX = -0.25;
    p.stampY = 0.1;
    p.aspect = 1; // pillarbox region [240, 1680)
    {
        Collected k(p, 1920, 1080);
        const RTSeg &g = k.ov.segs[0];
        float x = 1440 - m - 4 * s - 0.25f * 1440 + 240;
        EXPECT_NEAR(g.x0, x + 0.6f * s, 1e-3);
        EXPECT_NEAR(g.y0, 1080 - m - 15 * s - 108, 1e-3);
    }
    // Colour rows: 0..5 chosen, anything else row 0.
    p.stampX = p.stampY = 0;
    for (double col : {0.0, 3.0, 5.9, 6.0, -1.0, (double)NAN}) {
        p.stampColour = col;
        Collected k(p, 1920, 1080);
        int want = (col >= 0 && col < 6) ? (int)col : 0;
        EXPECT_TRUE(k.colour_is(0, kStampCols[want])) << col;
    }
    // Placed entirely outside the picture: no batch at all.
    p.stampX = 3;
    {
        Collected k(p, 1920, 1080);
        EXPECT_EQ(k.rc, 0);
        EXPECT_EQ(k.ov.nbatch, 0);
    }
    // A huge or non-finite size does not break the layout.
    p.stampX = 0;
    for (double sz : {1e30, 1e300, (double)NAN, -5.0}) {
        p.stampSize = sz;
        Collected k(p, 1920, 1080);
        EXPECT_GE(k.rc, 0) << sz;
        for (int i = 0; i < k.ov.nbatch; i++) {
            EXPECT_GE(k.ov.batches[i].x0, 0);
            EXPECT_LE(k.ov.batches[i].x1, 1920);
        }
    }
}

TEST(RtOverlay, TextGlyphsAndAnyBytes)
{
    RTOverlay a, b;
    memset(&a, 0, sizeof a);
    memset(&b, 0, sizeof b);
    RTDrawCtx ca = {nullptr, &a, 1000, 200}, cb = {nullptr, &b, 1000, 200};
    const float col[3] = {1, 1, 1};
    draw_text(&ca, "rec 9:05 pm", col, 10, 10, 5, 1);
    draw_text(&cb, "REC 9:05 PM", col, 10, 10, 5, 1);
    ASSERT_EQ(a.nseg, b.nseg);
    EXPECT_EQ(memcmp(a.segs, b.segs, sizeof(RTSeg) * a.nseg), 0); // lower case drawn as capitals
    EXPECT_EQ(a.nbatch, 9);
    rt_overlay_free(&a);
    rt_overlay_free(&b);

    // Empty cells: space, unsupported characters in and out of the range, high bytes.
    const char *text = "A \"?[~\x7f\x80\xff" "B";
    draw_text(&ca, text, col, 10, 10, 5, 1);
    ASSERT_EQ(a.nbatch, 2);
    // 'B' is character 9: its glyph origin is at 10 + 6 * 9 * 5.
    const RTSeg &g = a.segs[a.batches[1].first];
    EXPECT_FLOAT_EQ(g.x0, 10 + 270 + 5 * 0.6f);
    rt_overlay_free(&a);

    // Every glyph with strokes lies inside its 6 s cell (lean included).
    for (int c = 33; c <= 90; c++) {
        char t[2] = {(char)c, 0};
        draw_text(&ca, t, col, 100, 50, 4, 1);
        for (int i = 0; i < a.nseg; i++) {
            EXPECT_GE(a.segs[i].x0, 100);
            EXPECT_LE(a.segs[i].x0, 100 + 5.0f * 4);
            EXPECT_LE(a.segs[i].y1, 50 + 7.0f * 4);
        }
        int empty = strchr("\"$%&()*;<=>?@", c) != nullptr;
        EXPECT_EQ(a.nbatch, empty ? 0 : 1) << (char)c;
        rt_overlay_free(&a);
    }
}

TEST(RtOverlay, CleanModeRules)
{
    RTParams p = defaults();
    RTPlan pl;
    rt_plan(640, 480, &p, &pl);
    RTOverlay ov;
    memset(&ov, 0x77, sizeof ov); // zeroed by the call
    p.stampOn = 1;
    p.burnIn = 1; // burnt into the raster instead
    EXPECT_EQ(rt_overlay_clean(&p, &pl, &ov), 0);
    EXPECT_EQ(ov.nbatch, 0);
    EXPECT_EQ(ov.batches, nullptr);
    p.burnIn = 0;
    p.stampOn = 0; // nothing switched on
    EXPECT_EQ(rt_overlay_clean(&p, &pl, &ov), 0);
    p.osdBattery = 1;
    EXPECT_EQ(rt_overlay_clean(&p, &pl, &ov), 1);
    rt_overlay_free(&ov);
    EXPECT_EQ(ov.segs, nullptr);

    // Many batches: the arrays grow past their first sizes and the union box
    // covers every batch.
    p.stampOn = 1;
    p.osdRec = p.osdCounter = 1;
    char longtext[64];
    memset(longtext, 'W', 63);
    longtext[63] = 0;
    rt_copy_text(p.date, longtext);
    rt_copy_text(p.time, longtext);
    p.stampSize = 0.01;
    p.stampPos = 3;
    RTPlan big;
    rt_plan(4000, 2000, &p, &big);
    ASSERT_EQ(rt_overlay_clean(&p, &big, &ov), 1);
    EXPECT_GT(ov.nbatch, 64);
    EXPECT_GT(ov.nseg, 512);
    for (int i = 0; i < ov.nbatch; i++) {
        const RTBatch &b = ov.batches[i];
        ASSERT_LE(ov.x0, b.x0);
        ASSERT_LE(ov.y0, b.y0);
        ASSERT_GE(ov.x1, b.x1);
        ASSERT_GE(ov.y1, b.y1);
        ASSERT_LT(b.x0, b.x1);
        ASSERT_LT(b.y0, b.y1);
    }
    rt_overlay_free(&ov);
}

// ---------------------------------------------------------------- paint vs collect

RTParams full_osd()
{
    RTParams p = defaults();
    p.burnIn = 0;
    p.stampOn = 1;
    p.osdRec = 1;
    p.osdCounter = 1;
    p.osdBattery = 1;
    p.shadow = 1;
    p.time_s = 4000.3;
    p.stampSize = 0.06;
    p.aspect = 1;
    return p;
}

void paint_into(const RTParams &p, RtFrame &f)
{
    RTPlan pl;
    rt_plan(f.W, f.H, &p, &pl);
    RTPicture pic = {f.data.data(), f.W * f.comps, f.comps, f.W, f.H, f.bottom_up};
    RTDrawCtx ctx = {&pic, nullptr, f.W, f.H};
    draw_overlays(&ctx, &p, pl.x0, pl.rw, pl.H);
}

TEST(RtOverlay, PaintAndCollectGiveTheSameCoverage)
{
    RtEmu emu;
    const RTParams p = full_osd();
    for (int comps : {3, 4})
        for (int bottom_up : {0, 1}) {
            SCOPED_TRACE(::testing::Message() << comps << " components, bottom-up " << bottom_up);
            RtFrame painted(640, 360, comps, bottom_up);
            painted.fill_pattern(7);
            RtFrame composited = painted;
            paint_into(p, painted);

            RTPlan pl;
            rt_plan(640, 360, &p, &pl);
            RTOverlay ov;
            ASSERT_EQ(rt_overlay_clean(&p, &pl, &ov), 1);
            ASSERT_EQ(rt_run_overlay(emu, ov, composited), 0);
            rt_overlay_free(&ov);

            int changed = 0;
            for (size_t i = 0; i < painted.data.size(); i++) {
                ASSERT_EQ(painted.data[i], composited.data[i]) << "float " << i;
            }
            RtFrame clean(640, 360, comps, bottom_up);
            clean.fill_pattern(7);
            for (size_t i = 0; i < clean.data.size(); i++)
                changed += clean.data[i] != painted.data[i];
            EXPECT_GT(changed, 1000); // the stamp is really there
            if (comps == 4) {
                for (int y = 0; y < 360; y++)
                    for (int x = 0; x < 640; x++)
                        ASSERT_EQ(clean.px(x, y)[3], composited.px(x, y)[3]); // alpha untouched
            }
        }
}

TEST(RtOverlay, BurnIntoPlanesMatchesPaint)
{
    RTParams p = full_osd();
    p.burnIn = 1;
    const int gw = 160, gh = 120;
    RtFrame ref(gw, gh, 3);
    ref.fill_pattern(3);
    std::vector<float> R(gw * gh), G(gw * gh), B(gw * gh);
    for (int y = 0; y < gh; y++)
        for (int x = 0; x < gw; x++) {
            R[y * gw + x] = ref.px(x, y)[0];
            G[y * gw + x] = ref.px(x, y)[1];
            B[y * gw + x] = ref.px(x, y)[2];
        }
    burn_overlays(&p, R.data(), G.data(), B.data(), gw, gh);
    // Same as painting the interleaved picture with region (0, gw).
    RTPicture pic = {ref.data.data(), gw * 3, 3, gw, gh, 0};
    RTDrawCtx ctx = {&pic, nullptr, gw, gh};
    draw_overlays(&ctx, &p, 0, gw, gh);
    int changed = 0;
    for (int y = 0; y < gh; y++)
        for (int x = 0; x < gw; x++) {
            ASSERT_EQ(R[y * gw + x], ref.px(x, y)[0]);
            ASSERT_EQ(G[y * gw + x], ref.px(x, y)[1]);
            ASSERT_EQ(B[y * gw + x], ref.px(x, y)[2]);
        }
    RtFrame clean(gw, gh, 3);
    clean.fill_pattern(3);
    for (size_t i = 0; i < clean.data.size(); i++)
        changed += clean.data[i] != ref.data[i];
    EXPECT_GT(changed, 100);
}

} // namespace
