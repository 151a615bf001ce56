// The NARV Handheld bundle through the test host: its record and Load, the
// description and the 47 parameters, presets written on a user edit, the
// identity rule, and the render roads (CPU, host-queue Metal on the stand-in,
// CPU on the host's queue), unequal bounds and render windows.
#include "ofxhost.h"
#include "ofxhost_testutil.h"

#ifdef HH_METAL_SIM
#include "metal_sim.h"
#include "ofxhost_metal.h"
#endif

#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// These tests load the plug-in bundle into a test host and check what it reports, what it does to
// its parameters and what it renders. Most of them build a Fixture, set parameters by name, render
// one or two frames and compare pictures with max_diff, so the expected result is usually another
// render and not a stored image. The last line of the plug-in's log tells which render road was
// taken, which the pixels alone cannot show. That line belongs to the latest render, so it has to
// be read before the next one. The Metal tests exist only when HH_METAL_SIM is defined, and they
// use a plain CPU render as their reference.
typedef OhHostPtr HostPtr;

// Fixture and last_log_line both go through this function, so the log is read from the same
// directory that was set up before the bundle was loaded.
std::string diag_dir()
{
    return oh_diag_sandbox("hh_host_test");
}

// Reads only the newest entry, so a test that renders several times sees the last render and must
// call this right after the one it means.
std::string last_log_line()
{
    return oh_last_log_line(diag_dir(), "Handheld");
}

// The comma operator runs diag_dir() first and then yields HH_BUNDLE, so the sandbox is set up
// before the OhFixture constructor starts. The default input is 96 by 54 pixels, and the bounds,
// windows and log texts in the tests below depend on that size.
struct Fixture : OhFixture {
    explicit Fixture(const OhConfig &cfg = OhConfig(), const char *input = "procedural:96x54",
                     const char *comps = "")
        : OhFixture((diag_dir(), HH_BUNDLE), "filter", cfg, input, comps)
    {
    }
};

double max_diff(const NhImage &a, const NhImage &b)
{
    return oh_max_diff(a, b);
}

// Loads the bundle once on a complete host and once for each required suite with only that suite
// withheld. A new host per suite keeps the faults apart, so each failure is caused by the one
// suite named in the message.
TEST(HhHost, RecordAndLoad)
{
    HostPtr h(oh_host_create(OhConfig()));
    std::string err;
    ASSERT_EQ(oh_host_load(h.get(), HH_BUNDLE, &err), kOfxStatOK) << err;
    OhPluginInfo info = oh_plugin_info(h.get());
    EXPECT_EQ(info.count, 1);
    EXPECT_EQ(info.id, "com.narv.Handheld");
    EXPECT_EQ(info.major, 1u);
    EXPECT_EQ(info.minor, 1u);
    for (const char *suite : {"OfxImageEffectSuite", "OfxPropertySuite", "OfxParameterSuite"}) {
        OhConfig cfg;
        cfg.faults.withhold_suites.push_back({suite, -1});
        HostPtr m(oh_host_create(cfg));
        EXPECT_EQ(oh_host_load(m.get(), HH_BUNDLE, &err), kOfxStatErrMissingHostFeature) << suite;
    }
}

TEST(HhHost, DescribeAndParameters)
{
    HostPtr h(oh_host_create(OhConfig()));
    std::string err;
    ASSERT_EQ(oh_host_load(h.get(), HH_BUNDLE, &err), kOfxStatOK) << err;
    OhEffectInfo e;
    ASSERT_EQ(oh_effect_info(h.get(), "general", &e), kOfxStatOK);
    EXPECT_EQ(e.label, "NARV Handheld");
    EXPECT_EQ(e.grouping, "NARV Orvanta");
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test. The rest of the description may change freely, but the version in its first words may
    // not.
    EXPECT_EQ(e.description.rfind("NARV Handheld 1.1: natural handheld camera motion", 0), 0u);
    EXPECT_EQ(e.contexts, (std::vector<std::string>{"OfxImageEffectContextFilter",
                                                    "OfxImageEffectContextGeneral"}));
    EXPECT_EQ(e.depths, (std::vector<std::string>{"OfxBitDepthFloat"}));
    EXPECT_EQ(e.tiles, 0);
    EXPECT_EQ(e.multi_res, 1);
    EXPECT_EQ(e.temporal, 0);
    EXPECT_EQ(e.host_frame_threading, 0);
    EXPECT_EQ(e.thread_safety, "OfxImageEffectRenderFullySafe");
#ifdef HH_METAL_SIM
    EXPECT_EQ(e.metal, "true");
#endif
    ASSERT_EQ(e.clips.size(), 2u);
    for (const OhClipInfo &c : e.clips)
        EXPECT_EQ(c.components, (std::vector<std::string>{"OfxImageComponentRGBA",
                                                          "OfxImageComponentRGB"}))
            << c.name;

    std::vector<const OhParamInfo *> groups, params;
    // Splits the flat list into groups and real parameters while keeping its order, which the
    // first, last and indexed checks below rely on. The vectors hold pointers into e.params, so e
    // must stay alive and unchanged for the rest of the test.
    for (const OhParamInfo &p : e.params)
        (p.type == "OfxParamTypeGroup" ? groups : params).push_back(&p);
    ASSERT_EQ(groups.size(), 6u);
    const char *gnames[] = {"grpMain", "grpOrganic", "grpAxes", "grpKick", "grpBurst", "grpImage"};
    const char *glabels[] = {"HANDHELD", "ORGANIC MOTION", "AXES", "PUNCH-INS", "BURSTS", "IMAGE"};
    const int gopen[] = {1, 0, 0, 0, 0, 1};
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(groups[i]->name, gnames[i]);
        EXPECT_EQ(groups[i]->label, glabels[i]);
        EXPECT_EQ(groups[i]->group_open, gopen[i]) << gnames[i];
    }
    ASSERT_EQ(params.size(), 47u);
    EXPECT_EQ(params.front()->name, "preset");
    EXPECT_EQ(params.back()->name, "processing");

    // One expected parameter. For a choice, def is the index of the default option and options is
    // how many it has. The four range values are read only for doubles, so the zeros in the other
    // rows are fillers and not expectations.
    struct Row {
        const char *name, *type, *label, *parent;
        double def, min, max, dmin, dmax;
        size_t options;
    };
    // A sample of the parameters with rows from every group, not the full list. A parameter
    // missing here is still covered by the total of 47 above.
    const Row rows[] = {
        {"preset", "OfxParamTypeChoice", "Preset", "grpMain", 1, 0, 0, 0, 0, 13},
        {"amount", "OfxParamTypeDouble", "Amount", "grpMain", 1, 0, 5, 0, 2, 0},
        {"seed", "OfxParamTypeDouble", "Seed", "grpMain", 1, 0, 99999, 0, 999, 0},
        {"timeOffset", "OfxParamTypeDouble", "Time Offset (s)", "grpMain", 0, -100000, 100000, -60, 60, 0},
        {"driftFreq", "OfxParamTypeDouble", "Sway Frequency (Hz)", "grpOrganic", 0.12, 0.005, 5, 0.01, 1, 0},
        {"axisZoom", "OfxParamTypeDouble", "Zoom", "grpAxes", 1, 0, 5, 0, 2, 0},
        {"kickMode", "OfxParamTypeChoice", "Punch-Ins", "grpKick", 0, 0, 0, 0, 0, 4},
        {"every", "OfxParamTypeChoice", "Hit On", "grpKick", 2, 0, 0, 0, 0, 5},
        {"punchZoom", "OfxParamTypeDouble", "Punch Zoom (%)", "grpKick", 5, -30, 60, 0, 15, 0},
        {"decayMs", "OfxParamTypeDouble", "Decay (ms)", "grpKick", 220, 10, 5000, 40, 1000, 0},
        {"beatIndicator", "OfxParamTypeBoolean", "Beat Indicator", "grpKick", 0, 0, 0, 0, 0, 0},
        {"burstStrength", "OfxParamTypeDouble", "Burst Strength", "grpBurst", 2, 0, 60, 0, 15, 0},
        {"motionBlur", "OfxParamTypeBoolean", "Motion Blur", "grpImage", 1, 0, 0, 0, 0, 0},
        {"maxSamples", "OfxParamTypeChoice", "Max Blur Samples", "grpImage", 2, 0, 0, 0, 0, 5},
        {"extraZoom", "OfxParamTypeDouble", "Extra Zoom (%)", "grpImage", 0, -50, 100, 0, 20, 0},
        {"filter", "OfxParamTypeChoice", "Quality", "grpImage", 1, 0, 0, 0, 0, 3},
        {"processing", "OfxParamTypeChoice", "Processing", "grpImage", 0, 0, 0, 0, 0, 2},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const OhParamInfo *p =
            oh_expect_param(e.params, r.name, r.type, r.label, r.parent, r.def, r.options);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->script_name, r.name);
        // Every double in the table must be animatable, while the choices and booleans must not be
        // and must support undo.
        if (p->type == "OfxParamTypeDouble") {
            oh_expect_range(*p, r.min, r.max, r.dmin, r.dmax);
            EXPECT_EQ(p->animates, 1);
            // Seed is the one row that moves in whole steps and shows no decimals. The others step
            // by 0.01 and show two digits.
            bool whole = strcmp(r.name, "seed") == 0;
            EXPECT_DOUBLE_EQ(p->increment, whole ? 1 : 0.01);
            EXPECT_EQ(p->digits, whole ? 0 : 2);
            EXPECT_EQ(p->double_type, "OfxParamDoubleTypePlain");
        } else {
            EXPECT_EQ(p->animates, 0);
            EXPECT_EQ(p->can_undo, 1);
        }
    }
    // edgeMode has no row in the table, so it is looked up by name here. Its option texts matter
    // beyond the display, because other tests select an edge mode by passing these same strings.
    const OhParamInfo *edges = nullptr;
    for (const OhParamInfo *q : params)
        if (q->name == "edgeMode")
            edges = q;
    ASSERT_NE(edges, nullptr);
    EXPECT_EQ(edges->options, (std::vector<std::string>{"Auto Zoom (hide edges)", "Mirror",
                                                        "Extend", "Black"}));
}

// Follows one preset change from the user edit to the values the plug-in writes back, then checks
// that choosing Custom writes nothing.
TEST(HhHost, PresetIsWrittenOnAUserEditInOneUndoBlock)
{
    Fixture f;
    ASSERT_TRUE(f.inst);
    // Amount is moved off its default of 1 before the preset is chosen, so a preset that wrote it
    // would be noticed below. Shutter is set for the same purpose.
    f.set("amount", "2");
    f.set("shutter", "90");
    // Drops the records of the two edits above, so that what is counted below comes from the
    // preset change alone.
    oh_clear_records(f.inst);
    f.set("preset", "Bass Drop");
    std::vector<OhEditRecord> ed = oh_edits(f.inst);
    // One undo block gives exactly two records, the begin with its label and the end. A block
    // opened for each field would give many more.
    ASSERT_EQ(ed.size(), 2u);
    EXPECT_TRUE(ed[0].begin);
    EXPECT_EQ(ed[0].label, "NARV Handheld preset");
    EXPECT_FALSE(ed[1].begin);
    EXPECT_DOUBLE_EQ(f.get("roughness"), 0.45);
    EXPECT_DOUBLE_EQ(f.get("jitterAmt"), 0.15);
    EXPECT_DOUBLE_EQ(f.get("kickMode"), 1);
    EXPECT_DOUBLE_EQ(f.get("bpm"), 140);
    EXPECT_DOUBLE_EQ(f.get("every"), 1);  // 1 beat -> "Every Beat"
    EXPECT_DOUBLE_EQ(f.get("punchZoom"), 9);
    EXPECT_DOUBLE_EQ(f.get("decayMs"), 300);
    EXPECT_DOUBLE_EQ(f.get("burstMode"), 2);
    EXPECT_DOUBLE_EQ(f.get("burstStrength"), 8);
    EXPECT_DOUBLE_EQ(f.get("amount"), 2);  // never part of a preset
    EXPECT_DOUBLE_EQ(f.get("shutter"), 90);
    // 27 fields written by the plug-in, each reported as plug-in edited and
    // not answered.
    int plugin = 0;
    // The user's own change of preset is recorded too but with another reason, so filtering on the
    // reason counts only the plug-in's writes. The default reply shows that the plug-in does not
    // act again on its own edits, which would otherwise start further rounds of writes.
    for (const OhChangeRecord &c : oh_changes(f.inst))
        if (c.reason == "OfxChangePluginEdited") {
            plugin++;
            EXPECT_EQ(c.status, kOfxStatReplyDefault) << c.name;
        }
    EXPECT_EQ(plugin, 27);

    // "Custom" leaves the sliders alone.
    f.set("jitterAmt", "0.5");
    // Cleared after the manual jitterAmt edit, so an empty list below means that Custom opened no
    // edit block at all.
    oh_clear_records(f.inst);
    f.set("preset", "Custom");
    EXPECT_TRUE(oh_edits(f.inst).empty());
    EXPECT_DOUBLE_EQ(f.get("jitterAmt"), 0.5);
    // The bpm of 140 is still the value written by Bass Drop, so Custom does not reset the fields
    // to defaults either.
    EXPECT_DOUBLE_EQ(f.get("bpm"), 140);
}

// The first row is the neutral state and each later row changes one value from it. The render may
// be skipped only when Amount and Extra Zoom are 0 and the beat indicator is off, and an Amount as
// small as 0.01 already counts as motion.
TEST(HhHost, IdentityRule)
{
    struct Case {
        const char *amount, *extra, *beat;
        bool identity;
    };
    const Case cases[] = {
        {"0", "0", "false", true},
        {"0.01", "0", "false", false},
        {"0", "5", "false", false},
        {"0", "0", "true", false},
    };
    for (const Case &c : cases) {
        // A new instance per case, so no parameter value carries over from the row before.
        Fixture f;
        ASSERT_TRUE(f.inst);
        f.set("amount", c.amount);
        f.set("extraZoom", c.extra);
        f.set("beatIndicator", c.beat);
        OhRenderResult r = f.render(3);
        EXPECT_EQ(r.status, kOfxStatOK) << r.error;
        EXPECT_EQ(r.identity, c.identity) << c.amount << " " << c.extra << " " << c.beat;
        // The clip to pass through is checked only when identity was reported, since it means
        // nothing otherwise.
        if (c.identity) {
            EXPECT_EQ(r.identity_clip, "Source");
        }
    }
}

TEST(HhHost, CpuRenderMovesThePictureAndLogs)
{
    Fixture f;
    ASSERT_TRUE(f.inst);
    f.set("preset", "Run & Gun");
    // The initialisers run from left to right, so frame 17 is rendered last and the log line
    // checked below belongs to it.
    OhRenderResult a = f.render(5), b = f.render(5), c = f.render(17);
    ASSERT_EQ(a.status, kOfxStatOK) << a.error;
    ASSERT_EQ(c.status, kOfxStatOK) << c.error;
    EXPECT_EQ(max_diff(a.image, b.image), 0.0);  // deterministic
    EXPECT_GT(max_diff(a.image, c.image), 0.05);  // and moving
    EXPECT_EQ(a.rois.size(), 1u);
    // The two spaces after cpu matter: they tell the plain road from "path=cpu (CPU only)" and
    // "path=cpu-on-host-queue", which share the same beginning.
    EXPECT_NE(last_log_line().find("path=cpu  96x54"), std::string::npos) << last_log_line();

    // Bottom-up and padded row layouts give the same picture, padding untouched.
    for (OhRowLayout rows : {OH_ROWS_NEG, OH_ROWS_PAD}) {
        // The row layout is part of the host's configuration, so each layout needs its own host
        // and instance. The picture must match the earlier render of frame 5 exactly, with the
        // same preset.
        OhConfig cfg;
        cfg.rows = rows;
        Fixture g(cfg);
        ASSERT_TRUE(g.inst);
        g.set("preset", "Run & Gun");
        OhRenderResult r = g.render(5);
        ASSERT_EQ(r.status, kOfxStatOK) << r.error;
        EXPECT_EQ(max_diff(a.image, r.image), 0.0) << rows;
        EXPECT_EQ(r.pad_writes, 0);
    }

    // RGB in and out.
    Fixture g(OhConfig(), "procedural:96x54", "RGB");
    // Only the status and the component count are checked for RGB here. The preset is left at its
    // default, so the picture has no reference to compare with.
    ASSERT_TRUE(g.inst);
    OhRenderResult r = g.render(5);
    ASSERT_EQ(r.status, kOfxStatOK) << r.error;
    EXPECT_EQ(r.image.comps, 3);
}

// Output bounds wider than the Source on the CPU: zeros outside the Source,
// the full-frame render inside.
TEST(HhHost, UnequalBoundsOnTheCpu)
{
    Fixture f;
    ASSERT_TRUE(f.inst);
    f.set("preset", "Doc Walk");
    OhRenderResult full = f.render(9);
    ASSERT_EQ(full.status, kOfxStatOK) << full.error;
    OhRenderOpts o;
    o.has_output_bounds = true;
    // The corners are x1, y1, x2, y2 with the far ones excluded, so the size is 100 + 4 = 104 by
    // 54 + 2 = 56. The extra area lies 4 pixels to the left, 4 to the right and 2 below the 96 by
    // 54 Source, with none above it.
    o.output_bounds = OfxRectI{-4, -2, 100, 54};
    OhRenderResult wide = f.render(9, o);
    ASSERT_EQ(wide.status, kOfxStatOK) << wide.error;
    ASSERT_EQ(wide.image.w, 104);
    ASSERT_EQ(wide.image.h, 56);
    const int c = 4;
    for (int row = 0; row < 56; row++) {
        // The frame has y growing upwards, while the result is stored top row first. Row 0 is y =
        // 53, row 53 is y = 0, and rows 54 and 55 are y = -1 and -2, below the Source.
        int y = 53 - row;  // pixel row of this top-first image row
        for (int xi = 0; xi < 104; xi++) {
            int x = xi - 4;
            const float *p = &wide.image.px[((size_t)row * 104 + xi) * c];
            if (x < 0 || x >= 96 || y < 0 || y >= 54) {
                for (int k = 0; k < c; k++)
                    ASSERT_EQ(p[k], 0.0f) << x << "," << y;
            } else {
                // The same pixel in the narrower picture. For example row 0 and xi 4 give x = 0
                // and y = 53, which is the first pixel of the full render. The comparison is
                // exact, so wider bounds must not shift or resample anything.
                const float *q = &full.image.px[((size_t)(53 - y) * 96 + x) * c];
                for (int k = 0; k < c; k++)
                    ASSERT_EQ(p[k], q[k]) << x << "," << y;
            }
        }
    }
}

// Covers two ways for a window to miss the picture: inside wider output bounds but beyond the
// Source, and beyond the frame altogether. Both must succeed and leave only zeros.
TEST(HhHost, RenderWindowOutsideTheFrame)
{
    Fixture f;
    ASSERT_TRUE(f.inst);
    OhRenderOpts o;
    o.has_output_bounds = true;
    o.output_bounds = OfxRectI{0, 0, 200, 54};
    o.has_window = true;
    // Starts at x = 120, which is 24 pixels past the right edge of the 96 pixel wide Source, so no
    // pixel of the window has a source pixel under it.
    o.window = OfxRectI{120, 0, 200, 54};
    OhRenderResult r = f.render(2, o);
    ASSERT_EQ(r.status, kOfxStatOK) << r.error;
    for (float v : r.image.px)
        ASSERT_EQ(v, 0.0f);
    // Equal bounds, window beyond the frame: nothing written, success.
    OhRenderOpts e;
    e.has_window = true;
    // Begins at the excluded corner of the 96 by 54 frame, so the overlap is empty in both
    // directions.
    e.window = OfxRectI{96, 54, 140, 80};
    OhRenderResult q = f.render(2, e);
    ASSERT_EQ(q.status, kOfxStatOK) << q.error;
    for (float v : q.image.px)
        ASSERT_EQ(v, 0.0f);
}

// A Kick window longer than the sample cap (60 fps, Decay 5000 ms) still
// reaches the render time: a key at the render frame punches in there.
TEST(HhHost, LongKickWindowKeepsTheRenderTime)
{
    OhConfig cfg;
    cfg.frame_rate = 60;
    // The clip must reach past frame 1000, the frame rendered below.
    cfg.frame_last = 2000;
    Fixture f(cfg);
    ASSERT_TRUE(f.inst);
    f.set("edgeMode", "Black");
    // At 60 frames a second 5000 ms are 300 frames, so the window that has to be searched for hits
    // is long.
    f.set("decayMs", "5000");
    f.set("punchZoom", "20");
    f.set("kickMode", "Manual (Kick keyframes)");
    // Zero keys on both sides confine the hit to frame 1000. If the sampling stopped short of the
    // render time the hit would be missed and the two renders below would agree.
    ASSERT_EQ(oh_set_double(f.inst, "kick", {0}, 999), kOfxStatOK);
    ASSERT_EQ(oh_set_double(f.inst, "kick", {1}, 1000), kOfxStatOK);
    ASSERT_EQ(oh_set_double(f.inst, "kick", {0}, 1001), kOfxStatOK);
    OhRenderResult hit = f.render(1000);
    ASSERT_EQ(hit.status, kOfxStatOK) << hit.error;
    f.set("kickMode", "Off");  // the same motion without the punch-in
    OhRenderResult off = f.render(1000);
    ASSERT_EQ(off.status, kOfxStatOK) << off.error;
    EXPECT_GT(max_diff(hit.image, off.image), 0.05);
}

// A host frame rate of 1 is not taken (neither the clip's nor the effect's):
// the render uses 24, the same picture as at 24 frames a second, also where
// the Kick keyframes are sampled in frames.
TEST(HhHost, FrameRateOfOneFallsBackTo24)
{
    // Renders frame 7 with a Kick key on that frame, in a new host for each rate, so the rate is
    // the only thing that differs between the results.
    auto render_at = [](double rate) {
        OhConfig cfg;
        cfg.frame_rate = rate;
        Fixture f(cfg);
        // The fatal ASSERT macros need a function returning void, so the lambda records the
        // failure and returns an empty result instead.
        EXPECT_TRUE(f.inst);
        OhRenderResult r;
        if (!f.inst)
            return r;
        f.set("preset", "Run & Gun");
        // Set after the preset on purpose, because a preset can write kickMode and punchZoom too,
        // as Bass Drop does above, and would replace these values.
        f.set("kickMode", "Manual (Kick keyframes)");
        f.set("punchZoom", "25");
        EXPECT_EQ(oh_set_double(f.inst, "kick", {0}, 6), kOfxStatOK);
        EXPECT_EQ(oh_set_double(f.inst, "kick", {1}, 7), kOfxStatOK);
        EXPECT_EQ(oh_set_double(f.inst, "kick", {0}, 8), kOfxStatOK);
        r = f.render(7);
        EXPECT_EQ(r.status, kOfxStatOK) << r.error;
        return r;
    };
    OhRenderResult one = render_at(1), usual = render_at(24), thirty = render_at(30);
    EXPECT_EQ(max_diff(one.image, usual.image), 0.0);
    // Guards the check before it: frame 7 is about 0.29 s at 24 frames a second and 0.23 s at 30,
    // so a different picture proves that the rate matters at all.
    EXPECT_GT(max_diff(thirty.image, usual.image), 0.01);  // a rate above 1 is taken
}

// The plug-in declares float as its only depth, so a byte Source breaks what it asked for. It must
// answer with an error status and still log the failed render.
TEST(HhHost, NonFloatImagesAreRefused)
{
    Fixture f;
    ASSERT_TRUE(f.inst);
    OhClipSetup cs;
    cs.depth = "byte";
    cs.force = true;
    std::string err;
    ASSERT_EQ(oh_clip_setup(f.inst, "Source", cs, &err), 0) << err;
    OhRenderResult r = f.render(1);
    EXPECT_EQ(r.status, kOfxStatErrUnsupported);
    std::string line = last_log_line();
    EXPECT_NE(line.find("path=failed  0x0"), std::string::npos) << line;
    EXPECT_NE(line.find("note=render failed"), std::string::npos) << line;
}

#ifdef HH_METAL_SIM
// Offers Metal to the plug-in, but a render takes that road only when its options also set metal.
// The same instance can therefore produce both the CPU reference and the Metal result.
OhConfig metal_cfg()
{
    OhConfig cfg;
    cfg.metal = ohm_hooks();
    return cfg;
}

// The GPU kernel on the stand-in through the host's Metal road against the
// CPU resampler through the plain road.
TEST(HhHostMetal, GpuAgreesWithTheCpu)
{
    struct Case {
        const char *preset, *filter, *edges, *rolling, *comps;
    };
    // Together the rows use each of the three quality filters, three of the four edge modes,
    // rolling shutter on and off, and both component layouts.
    const Case cases[] = {
        {"Calm Operator", "Bicubic (sharp)", "Auto Zoom (hide edges)", "0", "RGBA"},
        {"Run & Gun", "Lanczos 3 (best)", "Mirror", "0.8", "RGBA"},
        {"Earthquake", "Bilinear (fast)", "Black", "0", "RGB"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.preset);
        Fixture f(metal_cfg(), "procedural:160x90", c.comps);
        ASSERT_TRUE(f.inst);
        f.set("preset", c.preset);
        // These follow the preset so that the values of the row are the ones rendered, whatever
        // the preset may have written.
        f.set("filter", c.filter);
        f.set("edgeMode", c.edges);
        f.set("rolling", c.rolling);
        f.set("amount", "1.5");
        OhRenderResult cpu = f.render(11);
        ASSERT_EQ(cpu.status, kOfxStatOK) << cpu.error;
        OhRenderOpts o;
        o.metal = true;
        OhRenderResult gpu = f.render(11, o);
        ASSERT_EQ(gpu.status, kOfxStatOK) << gpu.error;
        // Without this check a silent fallback to the CPU would pass the comparison below with
        // ease.
        EXPECT_NE(last_log_line().find("path=metal-host  160x90"), std::string::npos)
            << last_log_line();
        // The two resamplers need not agree to the last bit. The limit is about half of one 8-bit
        // step, which is 1/255 or roughly 0.0039.
        EXPECT_LT(max_diff(cpu.image, gpu.image), 2e-3);
    }
    EXPECT_EQ(metal_sim_faults(-1), 0);
}

// The host asks for a Metal render while the user has chosen the CPU. The pixels are then computed
// on the CPU and copied through the host's queue, so the result must equal the plain CPU render
// exactly.
TEST(HhHostMetal, CpuOnlyGoesThroughTheHostQueue)
{
    Fixture f(metal_cfg());
    ASSERT_TRUE(f.inst);
    f.set("preset", "Shoulder Rig");
    f.set("processing", "CPU only");
    OhRenderResult cpu = f.render(4);
    ASSERT_EQ(cpu.status, kOfxStatOK) << cpu.error;
    EXPECT_NE(last_log_line().find("path=cpu (CPU only)"), std::string::npos) << last_log_line();
    MetalSimStats before, after;
    // The counters are compared as a difference around the single Metal render, so work done
    // earlier does not matter.
    metal_sim_stats(&before);
    OhRenderOpts o;
    o.metal = true;
    OhRenderResult q = f.render(4, o);
    ASSERT_EQ(q.status, kOfxStatOK) << q.error;
    metal_sim_stats(&after);
    EXPECT_EQ(after.compiles, before.compiles);  // no kernel compiled
    EXPECT_EQ(after.dispatches, before.dispatches);
    // Blits must have gone up, which shows that the pictures really travelled through the queue.
    EXPECT_GT(after.blits, before.blits);
    EXPECT_NE(last_log_line().find("path=cpu-on-host-queue (CPU only)"), std::string::npos)
        << last_log_line();
    EXPECT_EQ(max_diff(cpu.image, q.image), 0.0);
    EXPECT_EQ(metal_sim_faults(-1), 0);
}

// Padded rows on the Metal roads: the padding comes back as it was.
TEST(HhHostMetal, PaddedRowsKeepTheirPadding)
{
    OhConfig cfg = metal_cfg();
    cfg.rows = OH_ROWS_PAD;
    Fixture f(cfg);
    ASSERT_TRUE(f.inst);
    f.set("preset", "Doc Walk");
    OhRenderResult cpu = f.render(3);
    ASSERT_EQ(cpu.status, kOfxStatOK) << cpu.error;
    OhRenderOpts o;
    o.metal = true;
    // Runs the GPU road and then the CPU road on the host's queue, both writing to padded rows.
    // The small tolerance is there for the GPU; the reference is one CPU render made before the
    // loop.
    for (const char *proc : {"Auto (Metal GPU)", "CPU only"}) {
        SCOPED_TRACE(proc);
        f.set("processing", proc);
        OhRenderResult r = f.render(3, o);
        ASSERT_EQ(r.status, kOfxStatOK) << r.error;
        EXPECT_EQ(r.pad_writes, 0);
        EXPECT_LT(max_diff(cpu.image, r.image), 2e-3);
    }
}

TEST(HhHostMetal, CompileFailureFallsBackToTheCpuWithANote)
{
    Fixture f(metal_cfg());
    ASSERT_TRUE(f.inst);
    f.set("preset", "Car Mount");
    OhRenderResult cpu = f.render(6);
    ASSERT_EQ(cpu.status, kOfxStatOK) << cpu.error;
    // Makes kernel compilation fail for the next render. The CPU reference was taken before this,
    // so it is unaffected.
    metal_sim_inject(MSIM_INJECT_COMPILE, 0, -1);
    OhRenderOpts o;
    o.metal = true;
    OhRenderResult q = f.render(6, o);
    // Cleared before the first assertion after the render, because a failing ASSERT leaves the
    // test at once and the injected failure would stay active for the tests that follow.
    metal_sim_inject_clear();
    ASSERT_EQ(q.status, kOfxStatOK) << q.error;
    std::string line = last_log_line();
    EXPECT_NE(line.find("path=cpu-on-host-queue  "), std::string::npos) << line;
    // The reason between the brackets is not fixed, so the note is matched by its beginning here
    // and by its end in the next check.
    EXPECT_NE(line.find("note=GPU failed ("), std::string::npos) << line;
    EXPECT_NE(line.find("), CPU fallback"), std::string::npos) << line;
    EXPECT_EQ(max_diff(cpu.image, q.image), 0.0);
}

// Both conditions are accepted on the CPU road: the same bounds and the negative row layout render
// correctly in the tests above. On the Metal road they must give the unsupported status and not a
// wrong picture.
TEST(HhHostMetal, UnequalBoundsOrNegativeRowsAreRefused)
{
    {
        Fixture f(metal_cfg());
        ASSERT_TRUE(f.inst);
        OhRenderOpts o;
        o.metal = true;
        o.has_output_bounds = true;
        o.output_bounds = OfxRectI{-4, -2, 100, 54};
        OhRenderResult r = f.render(1, o);
        EXPECT_EQ(r.status, kOfxStatErrUnsupported);
        EXPECT_NE(last_log_line().find("path=metal-unsupported"), std::string::npos)
            << last_log_line();
    }
    {
        OhConfig cfg = metal_cfg();
        cfg.rows = OH_ROWS_NEG;
        Fixture f(cfg);
        ASSERT_TRUE(f.inst);
        OhRenderOpts o;
        o.metal = true;
        OhRenderResult r = f.render(1, o);
        EXPECT_EQ(r.status, kOfxStatErrUnsupported);
    }
}
#endif

}  // namespace
