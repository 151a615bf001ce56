// The NARV Flares bundle through the test host: record and Load, the
// description and its 76 parameters, presets written on a user edit, the
// position-keys button, the identity and frames-needed rules, and the render:
// the manual light with occlusion and colour, the views and blends, render
// windows, row layouts, diagnostics lines and the host-queue Metal road.
#include "ofxhost.h"
#include "ofxhost_testutil.h"

#ifdef FQ_METAL_SIM
#include "metal_sim.h"
#include "ofxhost_metal.h"
#endif

#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fq_core.h"

namespace {

// Drives the plug-in bundle through a simulated OFX host and checks what comes back: status codes,
// parameter values, edit and change records, draw calls, log lines and pixels. A typical test
// builds a Fixture, sets parameters as strings, renders, presses a button or moves the pen, and
// then reads the records the host kept. Pictures are checked against a second render, a formula
// worked out in the test, or the flare engine called directly. Records and counters add up over an
// instance's life, so tests clear them or take a reading just before the action they measure. The
// log helper gives the last line, so it has to be read straight after the render it should
// describe.
typedef OhHostPtr HostPtr;

// One sandbox name serves the whole file, so the log that last_log_line reads and the folders the
// EXR tests create all lie under the same directory.
std::string diag_dir()
{
    return oh_diag_sandbox("fq_host_test");
}

// Call this right after the render under test. Another render that logs in between would put its
// own line last, and the check would silently look at the wrong one.
std::string last_log_line()
{
    return oh_last_log_line(diag_dir(), "Flares");
}

// A host with the bundle loaded and one instance in the filter context. A constructor returns no
// status, so tests assert f.inst before they use the instance; the defaults give a small
// procedural clip and leave the component string empty.
struct Fixture : OhFixture {
    // The comma expression in the base initialiser runs diag_dir() before OhFixture receives the
    // bundle path, and drops its result. Base classes are constructed first, so a call in the
    // constructor body would come too late to precede the work of the base.
    explicit Fixture(const OhConfig &cfg = OhConfig(), const char *input = "procedural:160x90",
                     const char *comps = "")
        : OhFixture((diag_dir(), FQ_BUNDLE), "filter", cfg, input, comps)
    {
    }
};

// Pixel (x, y) of a result, y from the bottom row as the plug-in sees it.
const float *px(const OhRenderResult &r, int x, int y)
{
    // The image holds its top row first, so h - 1 - y flips the row: in a 90-row image y = 0 reads
    // stored row 89. Nothing is range checked, so the caller keeps x and y inside the image. The
    // size_t cast makes the index arithmetic wide before the multiplications.
    const NhImage &im = r.image;
    return &im.px[((size_t)(im.h - 1 - y) * im.w + x) * im.comps];
}

double max_diff(const NhImage &a, const NhImage &b)
{
    return oh_max_diff(a, b);
}

bool all_finite(const NhImage &a)
{
    return oh_all_finite(a);
}

// Loads the bundle into several separate hosts: a complete one for the plug-in record, then one
// host for each withheld suite. With one suite missing at a time, a failure points at that suite
// alone.
TEST(FqHost, RecordAndLoad)
{
    HostPtr h(oh_host_create(OhConfig()));
    std::string err;
    ASSERT_EQ(oh_host_load(h.get(), FQ_BUNDLE, &err), kOfxStatOK) << err;
    OhPluginInfo info = oh_plugin_info(h.get());
    EXPECT_EQ(info.count, 1);
    EXPECT_EQ(info.id, "com.narv.Flares");
    EXPECT_EQ(info.api, "OfxImageEffectPluginAPI");
    EXPECT_EQ(info.major, 1u);
    EXPECT_EQ(info.minor, 1u);
    // These three suites are required: without any one of them the load has to answer
    // kOfxStatErrMissingHostFeature instead of going on to a later failure.
    for (const char *suite : {"OfxImageEffectSuite", "OfxPropertySuite", "OfxParameterSuite"}) {
        OhConfig cfg;
        cfg.faults.withhold_suites.push_back({suite, -1});
        HostPtr m(oh_host_create(cfg));
        EXPECT_EQ(oh_host_load(m.get(), FQ_BUNDLE, &err), kOfxStatErrMissingHostFeature) << suite;
    }
    // The message suite is optional.
    OhConfig cfg;
    cfg.faults.withhold_suites.push_back({"OfxMessageSuite", -1});
    HostPtr m(oh_host_create(cfg));
    EXPECT_EQ(oh_host_load(m.get(), FQ_BUNDLE, &err), kOfxStatOK) << err;
}

// The parameter names in the order they are described, with groups left out. The description test
// compares them index by index, so a parameter that is added or moved needs the same change here.
// The size is fixed at 76: a shorter list would still compile, with null pointers at its end.
const char *const kNames[76] = {
    "preset",       "brightness",     "scale",        "tint",          "sourceColour",
    "mode",         "lightPos",       "trackFwd",     "trackBwd",      "trackClear",
    "trackRange",   "patchSize",      "searchRadius", "minMatch",      "liveTrack",
    "refFrame",     "showOverlay",    "trackInfo",    "autoMethod",    "sensitivity",
    "minLights",    "showLights",     "threshold",    "maxLights",     "minSize",
    "maxSize",      "mergeDist",      "skipBottom",   "skipTop",       "autoGain",
    "sizeByBrightness", "autoSmooth", "occlusion",    "occRadius",     "occLow",
    "occHigh",      "occSmooth",      "glowAmount",   "glowSize",      "flareColour",
    "haloAmount",   "haloRadius",     "haloWidth",    "haloDispersion", "raysAmount",
    "rayCount",     "rayLength",      "rayRandom",    "rayThickness",  "rayRotation",
    "raySeed",      "streakAmount",   "streakLength", "streakThickness", "streakColour",
    "ghostAmount",  "ghostCount",     "ghostSize",    "ghostSpread",   "ghostColour",
    "ghostVariation", "ghostSeed",    "irisBlades",   "irisRotation",  "chromaticEdge",
    "ghostSoftness", "ringAmount",    "ringRadius",   "rainbowAmount", "rainbowRadius",
    "dustAmount",   "dustScale",      "dustSeed",     "blend",         "view",
    "processing"};

// Describes the effect in the general context and checks it in layers: effect properties, clips,
// group order, parameter order, a table of selected parameters, choice options, and last the
// defaults against the engine's own preset table.
TEST(FqHost, DescribeEffectGroupsAndParameters)
{
    HostPtr h(oh_host_create(OhConfig()));
    std::string err;
    ASSERT_EQ(oh_host_load(h.get(), FQ_BUNDLE, &err), kOfxStatOK) << err;
    OhEffectInfo e;
    ASSERT_EQ(oh_effect_info(h.get(), "general", &e), kOfxStatOK);
    EXPECT_EQ(e.label, "NARV Flares");
    EXPECT_EQ(e.grouping, "NARV Orvanta");
    // rfind with start position 0 can match only at the very beginning, so this is a prefix test;
    // the rest of the description may change freely.
    EXPECT_EQ(e.description.rfind("NARV Flares 1.1.4: procedural lens flares", 0), 0u);
    EXPECT_EQ(e.contexts, (std::vector<std::string>{"OfxImageEffectContextFilter",
                                                    "OfxImageEffectContextGeneral"}));
    EXPECT_EQ(e.depths, (std::vector<std::string>{"OfxBitDepthFloat"}));
    EXPECT_EQ(e.tiles, 0);
    EXPECT_EQ(e.multi_res, 1);
    EXPECT_EQ(e.temporal, 1);
    EXPECT_EQ(e.host_frame_threading, 0);
    EXPECT_EQ(e.single_instance, 0);
    EXPECT_EQ(e.thread_safety, "OfxImageEffectRenderFullySafe");
#ifdef FQ_METAL_SIM
    EXPECT_EQ(e.metal, "true");
#endif
    ASSERT_EQ(e.clips.size(), 2u);
    for (const OhClipInfo &c : e.clips) {
        EXPECT_EQ(c.components, (std::vector<std::string>{"OfxImageComponentRGBA",
                                                          "OfxImageComponentRGB"}))
            << c.name;
        EXPECT_EQ(c.tiles, 0);
        if (c.name == "Source") {
            EXPECT_EQ(c.temporal, 1);
        }
    }

    // Groups and ordinary parameters go into separate lists, so that each order is checked on its
    // own. Both lists hold pointers into e.params, which therefore must not be changed while they
    // are in use.
    std::vector<const OhParamInfo *> groups, params;
    for (const OhParamInfo &p : e.params)
        (p.type == "OfxParamTypeGroup" ? groups : params).push_back(&p);
    ASSERT_EQ(groups.size(), 11u);
    const char *glabels[] = {"FLARE",       "POSITION & TRACKING", "AUTO LIGHTS",
                             "OCCLUSION",   "GLOW & HALO",         "RAYS",
                             "ANAMORPHIC STREAK", "GHOSTS & IRIS", "RINGS & RAINBOW",
                             "GLASS DUST",  "OUTPUT"};
    // One flag for each label above, in the same order: FLARE, POSITION & TRACKING and OUTPUT
    // start open, the other eight start closed.
    const int gopen[] = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (int i = 0; i < 11; i++) {
        EXPECT_EQ(groups[i]->label, glabels[i]);
        EXPECT_EQ(groups[i]->group_open, gopen[i]) << glabels[i];
    }
    EXPECT_EQ(groups[0]->name, "grpFlare");
    EXPECT_EQ(groups[10]->name, "grpOutput");
    ASSERT_EQ(params.size(), 76u);
    for (int i = 0; i < 76; i++)
        EXPECT_EQ(params[i]->name, kNames[i]) << i;

    // Linear search by name that gives null for an unknown one. The two loops that look up table
    // names assert on the pointer first, so a misspelt name stops the test instead of crashing it.
    auto find = [&](const char *n) -> const OhParamInfo * {
        for (const OhParamInfo *p : params)
            if (p->name == n)
                return p;
        return nullptr;
    };
    // One expected parameter. The number of values in def is compared too, so a colour lists three
    // and a 2D position two.
    struct Row {
        const char *name, *type, *label, *group;
        std::vector<double> def;
        double min, max, dmin, dmax;  // NAN: not checked
        int animates;
    };
    const double X = NAN;
    const Row rows[] = {
        {"preset", "OfxParamTypeChoice", "Preset", "grpFlare", {0}, X, X, X, X, 0},
        {"brightness", "OfxParamTypeDouble", "Brightness", "grpFlare", {1}, 0, 20, 0, 4, 1},
        {"scale", "OfxParamTypeDouble", "Scale", "grpFlare", {1}, 0.05, 10, 0.1, 4, 1},
        {"tint", "OfxParamTypeRGB", "Colour", "grpFlare", {1, 1, 1}, X, X, X, X, 1},
        {"mode", "OfxParamTypeChoice", "Mode", "grpPosition", {0}, X, X, X, X, 0},
        {"lightPos", "OfxParamTypeDouble2D", "Light Position", "grpPosition", {0.32, 0.68}, -1,
         2, 0, 1, 1},
        {"trackRange", "OfxParamTypeInteger", "Track Range (frames)", "grpPosition", {300}, 1,
         5000, 1, 1000, 0},
        {"refFrame", "OfxParamTypeDouble", "Reference Frame", "grpPosition", {0}, -1000000,
         1000000, 0, 1000, 1},
        {"liveTrack", "OfxParamTypeBoolean", "Live Track (no keys)", "grpPosition", {0}, X, X, X,
         X, 0},
        {"showOverlay", "OfxParamTypeBoolean", "Show Crosshair", "grpPosition", {1}, X, X, X, X,
         0},
        {"showLights", "OfxParamTypeChoice", "Show Detected Lights", "grpAuto", {1}, X, X, X, X,
         0},
        {"threshold", "OfxParamTypeDouble", "Threshold (Fixed)", "grpAuto", {0.85}, 0, 20, 0.3,
         1.5, 1},
        {"maxLights", "OfxParamTypeInteger", "Max Lights", "grpAuto", {6}, 1, 32, 1, 16, 0},
        {"occRadius", "OfxParamTypeDouble", "Sample Radius (px)", "grpOcclusion", {6}, 0.5, 200,
         1, 40, 1},
        {"occHigh", "OfxParamTypeDouble", "Full Above", "grpOcclusion", {0.75}, 0, 20, 0, 1.5,
         1},
        // preset-driven rows take preset 0's values
        {"glowSize", "OfxParamTypeDouble", "Glow Size", "grpGlow", {1}, 0.05, 20, 0.1, 5, 1},
        {"flareColour", "OfxParamTypeRGB", "Glow Colour", "grpGlow", {1, 0.92, 0.8}, X, X, X, X,
         1},
        {"rayCount", "OfxParamTypeInteger", "Ray Count", "grpRays", {6}, 1, 48, 2, 32, 0},
        {"rayRotation", "OfxParamTypeDouble", "Ray Rotation", "grpRays", {0}, -360, 360, -180,
         180, 1},
        {"streakColour", "OfxParamTypeRGB", "Streak Colour", "grpStreak", {0.45, 0.65, 1}, X, X,
         X, X, 1},
        {"ghostCount", "OfxParamTypeInteger", "Ghost Count", "grpGhosts", {7}, 0, 64, 0, 24, 0},
        {"irisBlades", "OfxParamTypeChoice", "Iris", "grpGhosts", {2}, X, X, X, X, 0},
        {"irisRotation", "OfxParamTypeDouble", "Iris Rotation", "grpGhosts", {10}, -360, 360,
         -180, 180, 1},
        {"rainbowAmount", "OfxParamTypeDouble", "Rainbow", "grpRings", {0}, 0, 10, 0, 2, 1},
        {"dustAmount", "OfxParamTypeDouble", "Dust & Scratches", "grpDust", {0.25}, 0, 10, 0, 2,
         1},
        {"dustSeed", "OfxParamTypeInteger", "Dust Seed", "grpDust", {5}, 0, 9999, 0, 100, 0},
        {"processing", "OfxParamTypeChoice", "Processing", "grpOutput", {0}, X, X, X, X, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const OhParamInfo *p = find(r.name);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->type, r.type);
        EXPECT_EQ(p->label, r.label);
        EXPECT_EQ(p->parent, r.group);
        EXPECT_EQ(p->script_name, r.name);
        ASSERT_EQ(p->def.size(), r.def.size());
        for (size_t k = 0; k < r.def.size(); k++)
            EXPECT_NEAR(p->def[k], r.def[k], 1e-6);
        // Only r.min is tested for NAN, so a row gives either all four limits or none of them. For
        // the two-dimensional lightPos just the first coordinate's limits are compared: -1 to 2
        // hard, 0 to 1 on the slider.
        if (!isnan(r.min)) {
            ASSERT_FALSE(p->min.empty());
            EXPECT_NEAR(p->min[0], r.min, 1e-9);
            EXPECT_NEAR(p->max[0], r.max, 1e-9);
            EXPECT_NEAR(p->dmin[0], r.dmin, 1e-9);
            EXPECT_NEAR(p->dmax[0], r.dmax, 1e-9);
        }
        EXPECT_EQ(p->animates, r.animates);
    }
    // choices and their options
    EXPECT_EQ(find("preset")->options.size(), 12u);
    EXPECT_EQ(find("preset")->options[11], "Desert Sun");
    EXPECT_EQ(find("irisBlades")->options,
              (std::vector<std::string>{"Round", "5 blades", "6 blades", "7 blades", "8 blades",
                                        "9 blades", "10 blades"}));
    EXPECT_EQ(find("view")->options,
              (std::vector<std::string>{"Result", "Flare Only (for Add composite)",
                                        "Source Detect (debug)"}));
    EXPECT_EQ(find("mode")->options[2], "Manual + Auto");
    // A 2D parameter carries one limit for each coordinate, hence two entries.
    EXPECT_EQ(find("lightPos")->min.size(), 2u);
    EXPECT_NEAR(find("lightPos")->increment, 0.001, 1e-12);
    EXPECT_EQ(find("lightPos")->digits, 4);
    EXPECT_NEAR(find("brightness")->increment, 0.01, 1e-12);
    EXPECT_EQ(find("brightness")->digits, 2);
    // the label text: not saved, no render on change
    const OhParamInfo *info = find("trackInfo");
    EXPECT_EQ(info->type, "OfxParamTypeString");
    EXPECT_EQ(info->string_mode, "OfxParamStringIsLabel");
    EXPECT_EQ(info->def_s, "-");
    EXPECT_EQ(info->persistent, 0);
    EXPECT_EQ(info->evaluate_on_change, 0);
    EXPECT_EQ(find("showOverlay")->evaluate_on_change, 0);
    EXPECT_EQ(find("trackRange")->evaluate_on_change, 0);
    EXPECT_EQ(find("trackFwd")->type, "OfxParamTypePushButton");
    // hints
    EXPECT_EQ(find("glowSize")->hint, "");
    EXPECT_EQ(find("raysAmount")->hint, "Starburst.");
    EXPECT_EQ(find("blend")->hint, "Screen keeps highlights from clipping; Add is physically additive.");

    // Every preset-driven default is preset 0's value: a new instance reads
    // exactly the first look.
    for (int i = 0; i < FQ_MAP_COUNT; i++) {
        const FlareMapRow &m = kMap[i];
        const OhParamInfo *p = find(m.name);
        ASSERT_TRUE(p) << m.name;
        const FlareSettings &s = kPresets[0].s;
        // kMap says how each setting is stored, and the comparison follows its kind. The last
        // branch is the iris: the engine keeps a blade count while the parameter is a choice, so
        // the count is first turned into an option index. For preset 0 that index is 2, the option
        // "6 blades".
        if (m.kind == FQ_KIND_FLOAT)
            EXPECT_NEAR(p->def[0], *fq_map_cfloat(&s, &m), 1e-6) << m.name;
        else if (m.kind == FQ_KIND_INT)
            EXPECT_EQ(p->def[0], *fq_map_cint(&s, &m)) << m.name;
        else if (m.kind == FQ_KIND_COLOUR)
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(p->def[k], fq_map_cfloat(&s, &m)[k], 1e-6) << m.name;
        else
            EXPECT_EQ(p->def[0], fq_option_from_blades(*fq_map_cint(&s, &m))) << m.name;
    }
}

// The preset-driven parameters of an instance against a preset image.
void expect_preset(Fixture &f, int preset)
{
    // Reads the parameters back from the instance and compares them row by row with the preset
    // table, so a row added to kMap is covered without a change here.
    const FlareSettings &s = kPresets[preset].s;
    for (int i = 0; i < FQ_MAP_COUNT; i++) {
        const FlareMapRow &m = kMap[i];
        std::vector<double> v = f.values(m.name);
        // An ASSERT in a helper returns from the helper only. The calling test is marked as failed
        // but carries on with its next statement.
        ASSERT_FALSE(v.empty()) << m.name;
        if (m.kind == FQ_KIND_FLOAT)
            EXPECT_NEAR(v[0], *fq_map_cfloat(&s, &m), 1e-6) << m.name;
        else if (m.kind == FQ_KIND_INT)
            EXPECT_EQ(v[0], *fq_map_cint(&s, &m)) << m.name;
        else if (m.kind == FQ_KIND_COLOUR)
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(v[k], fq_map_cfloat(&s, &m)[k], 1e-6) << m.name;
        else
            EXPECT_EQ(v[0], fq_option_from_blades(*fq_map_cint(&s, &m))) << m.name;
    }
}

// Gives parameters outside the preset table unusual values, walks through all presets, and then
// checks that the table's parameters followed each preset while the others kept their values.
TEST(FqHost, PresetsAreWrittenOnAUserEditInOneUndoBlock)
{
    Fixture f;
    ASSERT_TRUE(f.inst);
    expect_preset(f, 0);
    EXPECT_EQ(f.get("irisBlades"), 2);  // "6 blades"
    // These six parameters do not belong to a preset. They get values away from their defaults, as
    // otherwise a preset that wrongly reset them would go unnoticed.
    f.set("brightness", "2.5");
    f.set("scale", "0.7");
    f.set("mode", "2");
    f.set("lightPos", "0.1,0.9");
    f.set("threshold", "0.5");
    f.set("occlusion", "0.4");
    // The loop runs downwards because a new instance already stands at preset 0. Starting with the
    // last preset makes every step, including the final one to 0, a real change of the choice.
    for (int p = FQ_PRESET_COUNT - 1; p >= 0; p--) {
        SCOPED_TRACE(kPresets[p].name);
        // Clearing before each choice makes the record count below belong to this preset alone.
        oh_clear_records(f.inst);
        f.set("preset", kPresets[p].name);
        expect_preset(f, p);
        std::vector<OhEditRecord> ed = oh_edits(f.inst);
        // Exactly two records mean one begin and one end around all the writes, so a single undo
        // takes back the whole preset. A block for each parameter would give many more.
        ASSERT_EQ(ed.size(), 2u);
        EXPECT_TRUE(ed[0].begin);
        EXPECT_EQ(ed[0].label, "NARV Flares preset");
        EXPECT_FALSE(ed[1].begin);
    }
    f.set("preset", "Clean Minimal");
    EXPECT_EQ(f.get("irisBlades"), 0);
    EXPECT_EQ(f.get("rainbowAmount"), 0);
    // Brightness, Scale, Mode, position, detection and occlusion stay.
    EXPECT_EQ(f.get("brightness"), 2.5);
    EXPECT_EQ(f.get("scale"), 0.7);
    EXPECT_EQ(f.get("mode"), 2);
    EXPECT_EQ(f.values("lightPos"), (std::vector<double>{0.1, 0.9}));
    EXPECT_EQ(f.get("threshold"), 0.5);
    EXPECT_EQ(f.get("occlusion"), 0.4);
    // The writes the plug-in made come back as plug-in edits and change nothing more.
    for (const OhChangeRecord &c : oh_changes(f.inst)) {
        if (c.reason == "OfxChangePluginEdited") {
            EXPECT_NE(c.name, "preset");
        }
    }
}

// Removing the keys has to freeze the light where it was at the current time, not at the first or
// last key, so the value is sampled between two keys before the button is pressed.
TEST(FqHost, ClearPositionKeysAndTrackButtons)
{
    Fixture f;
    ASSERT_TRUE(f.inst);
    f.set("lightPos", "0.2,0.3", 0);
    f.set("lightPos", "0.6,0.7", 10);
    ASSERT_EQ(oh_num_keys(f.inst, "lightPos"), 2);
    oh_set_time(f.inst, 5);
    // The expected value is read from the host and not computed, so the test does not depend on
    // how the host interpolates between the keys at 0 and 10.
    std::vector<double> mid = f.values("lightPos", 5);
    oh_clear_records(f.inst);
    ASSERT_EQ(oh_press(f.inst, "trackClear", 5), kOfxStatOK);
    EXPECT_EQ(oh_num_keys(f.inst, "lightPos"), 0);
    // Read at frame 20, beyond both former keys: a curve that was still alive would hardly give
    // the value of frame 5 here, while a constant gives it at any time.
    std::vector<double> now = f.values("lightPos", 20);
    ASSERT_EQ(now.size(), 2u);
    EXPECT_NEAR(now[0], mid[0], 1e-9);
    EXPECT_NEAR(now[1], mid[1], 1e-9);
    std::vector<OhEditRecord> ed = oh_edits(f.inst);
    ASSERT_GE(ed.size(), 2u);
    EXPECT_EQ(ed[0].label, "NARV Flares: clear keys");
    std::string info;
    ASSERT_EQ(oh_get_string(f.inst, "trackInfo", NAN, &info), 0);
    EXPECT_EQ(info, "position keys cleared");

}

// The test picture's moving light, in plug-in pixels of a 480 x 270 frame at
// time t: 1 px a frame to the right in the dark area, near its top.
double moving_x(double t)
{
    // Valid only for a 480 x 270 picture. At t = 10 this is 316 + 6.48 + 10 = 332.48, and callers
    // divide by 480 to get the normalised Light Position, here about 0.692667.
    return 316 + 2 * 3.24 + t;
}
// This comes to 270 - 244.08 = 25.92 pixels from the bottom, or 0.096 of the height. It is
// constant because the light moves only sideways.
const double kMovingY = 270 - (108 + 0.84 * 162);

// Where the flare of a Flare Only render is brightest.
void peak(const OhRenderResult &r, int *bx, int *by)
{
    // The strict comparison keeps the first of equal pixels, scanning from the bottom left.
    // Starting at -1 lets an all-black picture answer (0, 0), while an empty image leaves the
    // outputs untouched, which is why callers preset them to -1. The result is a pixel index, so
    // callers add 0.5 to compare it with a position.
    float best = -1;
    for (int y = 0; y < r.image.h; y++)
        for (int x = 0; x < r.image.w; x++) {
            const float *q = px(r, x, y);
            if (q[0] + q[1] + q[2] > best) {
                best = q[0] + q[1] + q[2];
                *bx = x;
                *by = y;
            }
        }
}

// Puts the light exactly on a known moving feature, presses a track button and compares each key
// it wrote with the feature's formula.
TEST(FqHost, TrackButtonsFollowTheMovingLight)
{
    // frames is how many steps should succeed, which may be fewer than range when the clip ends
    // first; text is the exact report expected in trackInfo.
    struct Case {
        const char *button;
        double t;
        const char *range;
        int frames;
        const char *text;
    } cases[] = {
        {"trackFwd", 10, "5", 5, "5 frames forward from 10: Track Range reached"},
        {"trackBwd", 10, "3", 3, "3 frames backward from 10: Track Range reached"},
        {"trackFwd", 38, "5", 2, "2 frames forward from 38: clip end"},
        {"trackFwd", 10, "1", 1, "1 frames forward from 10: Track Range reached"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        OhConfig cfg;
        // Frame 40 is the last of the clip. The case that starts at 38 can reach only 39 and 40,
        // so it stops after two frames with "clip end" although Track Range allows five.
        cfg.frame_last = 40;
        Fixture f(cfg, "procedural:480x270", "RGBA");
        ASSERT_TRUE(f.inst);
        f.set("trackRange", c.range);
        char pos[64];
        snprintf(pos, sizeof pos, "%.6f,%.6f", moving_x(c.t) / 480, kMovingY / 270);
        f.set("lightPos", pos);
        oh_set_time(f.inst, c.t);
        oh_clear_records(f.inst);
        ASSERT_EQ(oh_press(f.inst, c.button, c.t), kOfxStatOK);
        std::string info;
        ASSERT_EQ(oh_get_string(f.inst, "trackInfo", NAN, &info), 0);
        EXPECT_EQ(info, c.text);
        // The start frame gets a key as well: five frames forward from 10 leave six keys, at 10 to
        // 15.
        EXPECT_EQ(oh_num_keys(f.inst, "lightPos"), c.frames + 1);
        const double dir = strcmp(c.button, "trackFwd") == 0 ? 1 : -1;
        for (int k = 1; k <= c.frames; k++) {
            const double t = c.t + dir * k;
            std::vector<double> v = f.values("lightPos", t);
            ASSERT_EQ(v.size(), 2u);
            // The feature moves one pixel a frame, so half a pixel of tolerance still catches a
            // key that is one frame late or early.
            EXPECT_NEAR(v[0] * 480, moving_x(t), 0.5) << t;
            EXPECT_NEAR(v[1] * 270, kMovingY, 0.5) << t;
        }
        std::vector<OhEditRecord> ed = oh_edits(f.inst);
        // One begin and one end: the whole track, whatever its length, is undone in a single step.
        ASSERT_EQ(ed.size(), 2u);
        EXPECT_EQ(ed[0].label, dir > 0 ? "NARV Flares: Track Forward" : "NARV Flares: Track Backward");
        EXPECT_FALSE(ed[1].begin);
        EXPECT_EQ(oh_live_images(f.inst), 0);
    }
}

// A 41-frame clip whose Source frame at time t the host does not give.
OhConfig source_withheld_at(double t)
{
    OhConfig cfg;
    cfg.frame_last = 40;
    OhImageRefusal ref;
    ref.clip = "Source";
    // Limits the refusal to the one time set below. Source frames at other times and the Output
    // are still given, so tests can tell a gap in the clip from a clip that is missing altogether.
    ref.any_time = false;
    ref.time = t;
    cfg.faults.refuse_images.push_back(ref);
    return cfg;
}

// Flare Only with Live Track from Reference Frame 10, the light on the
// moving light of the test picture there.
void live_track_from_frame_10(Fixture &f)
{
    // Sets the view by its option text; the Flare Only view leaves out the Source, so peak finds
    // the flare and not a bright part of the picture.
    f.set("view", "Flare Only (for Add composite)");
    char pos[64];
    snprintf(pos, sizeof pos, "%.6f,%.6f", moving_x(10) / 480, kMovingY / 270);
    // The position is right for frame 10 only, so it belongs together with refFrame below:
    // tracking starts from this point at that frame. It is set without a time and so stays a
    // constant value.
    f.set("lightPos", pos);
    f.set("refFrame", "10");
    f.set("liveTrack", "1");
}

// The withheld frame is the very one the button starts from, so tracking cannot take a first step.
TEST(FqHost, TrackButtonWithoutAFrameWritesNoKey)
{
    Fixture f(source_withheld_at(10), "procedural:480x270", "RGBA");
    ASSERT_TRUE(f.inst);
    oh_clear_records(f.inst);
    ASSERT_EQ(oh_press(f.inst, "trackFwd", 10), kOfxStatOK);
    std::string info;
    ASSERT_EQ(oh_get_string(f.inst, "trackInfo", NAN, &info), 0);
    EXPECT_EQ(info, "host gave no frame to the Track button: turn on Live Track (no keys) instead");
    EXPECT_EQ(oh_num_keys(f.inst, "lightPos"), 0);
    // Not even an empty undo block may appear, since the user would then have an undo step that
    // does nothing.
    EXPECT_TRUE(oh_edits(f.inst).empty());
    bool posted = false;
    // The messages are searched for one that matches in id, type and text, so other messages may
    // come before or after it. The text repeats trackInfo behind the plug-in's name.
    for (const OhMessageRecord &m : oh_messages(f.host.get()))
        posted = posted || (m.id == "narv.flares.track" && m.type == kOfxMessageError &&
                            m.text == "NARV Flares: " + info);
    EXPECT_TRUE(posted);
}

TEST(FqHost, LiveTrackFollowsTheMovingLight)
{
    OhConfig cfg;
    cfg.frame_last = 40;
    Fixture f(cfg, "procedural:480x270", "RGBA");
    ASSERT_TRUE(f.inst);
    live_track_from_frame_10(f);
    // The order matters: the reference frame itself, then forward to 16, then 13, which lies
    // inside the stretch already covered, and last 6, which needs tracking backwards from the
    // reference.
    for (double t : {10.0, 16.0, 13.0, 6.0}) {
        SCOPED_TRACE(t);
        OhRenderResult r = f.render(t);
        ASSERT_EQ(r.status, kOfxStatOK);
        int bx = -1, by = -1;
        peak(r, &bx, &by);
        EXPECT_NEAR(bx + 0.5, moving_x(t), 1.5);
        EXPECT_NEAR(by + 0.5, kMovingY, 1.5);
        EXPECT_EQ(oh_live_images(f.inst), 0);
    }
    // Without Live Track the light stays at Light Position.
    f.set("liveTrack", "0");
    // In frame 16 the picture's light stands at 338.48, six pixels from the parameter's 332.48.
    // With a tolerance of 1.5 a track that was still active would fail here.
    OhRenderResult r = f.render(16);
    int bx = -1, by = -1;
    peak(r, &bx, &by);
    EXPECT_NEAR(bx + 0.5, moving_x(10), 1.5);
}

// A frame the host withholds in the middle of a live track ends that
// direction: the render answers the last tracked position, and later renders
// of the same key do not go back to the host for it.
TEST(FqHost, LiveTrackStopsForGoodAtAFrameTheHostWithholds)
{
    // Frame 13 is refused. From reference frame 10 the track can therefore reach 11 and 12 but not
    // the requested 16.
    Fixture f(source_withheld_at(13), "procedural:480x270", "RGBA");
    ASSERT_TRUE(f.inst);
    live_track_from_frame_10(f);
    auto fetched = [&f]() { return oh_counters(f.inst).images_fetched; };
    int before = fetched();
    OhRenderResult r = f.render(10);  // at the reference frame: no tracking
    ASSERT_EQ(r.status, kOfxStatOK);
    // The number of images one render fetches when it has nothing to track. The loop below uses it
    // as the baseline that tells tracking fetches from ordinary ones.
    const int plain = fetched() - before;
    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass);
        before = fetched();
        r = f.render(16);
        ASSERT_EQ(r.status, kOfxStatOK) << r.error;
        // The first pass has to fetch extra frames in order to track. The second has to manage
        // with the baseline, which shows that both the tracked frames and the stop at frame 13 are
        // remembered between renders.
        if (pass == 1)
            EXPECT_EQ(fetched() - before, plain);  // the direction is done
        else
            EXPECT_GT(fetched() - before, plain);
        int bx = -1, by = -1;
        peak(r, &bx, &by);
        // The expected place is 334.48, the position at frame 12, although the light of the
        // picture has moved on to 338.48 by frame 16.
        EXPECT_NEAR(bx + 0.5, moving_x(12), 1.5);  // frame 12, the last one tracked
        EXPECT_NEAR(by + 0.5, kMovingY, 1.5);
        EXPECT_EQ(oh_live_images(f.inst), 0);
    }
}

// Live Track with the Reference Frame far from the render: one render
// extends the cache only for its time budget (far fewer than the 900 steps,
// which take minutes at this size), the next render goes on from there, and a
// host abort stops tracking and fails the render cleanly.
TEST(FqHost, FarLiveTrackIsBoundedPerRenderAndHonoursAbort)
{
    // A render at 0 with the reference at -1000 lies a thousand frames from its start, far more
    // than one render should work through.
    OhConfig cfg;
    cfg.frame_first = -1000;
    cfg.frame_last = 10;
    auto fetched = [](Fixture &f) { return oh_counters(f.inst).images_fetched; };
    {
        Fixture f(cfg, "procedural:960x540");
        ASSERT_TRUE(f.inst);
        f.set("liveTrack", "1");
        f.set("refFrame", "-1000");
        OhRenderResult r = f.render(0);
        ASSERT_EQ(r.status, kOfxStatOK) << r.error;
        EXPECT_TRUE(all_finite(r.image));
        const int first = fetched(f);
        // The limits are wide on purpose: how many frames fit into a time budget depends on the
        // speed of the machine. The lower limit shows that tracking began, the upper one that it
        // stopped early.
        EXPECT_GT(first, 3);
        EXPECT_LT(first, 400);
        r = f.render(0);
        ASSERT_EQ(r.status, kOfxStatOK) << r.error;
        EXPECT_GT(fetched(f) - first, 3);  // the cache grows on
        EXPECT_EQ(oh_live_images(f.inst), 0);
    }
    {
        // The same settings on a new instance, now with the host asking for an abort from the
        // outset. The first instance is gone by then, so its cached track cannot help.
        cfg.abort_flag = 1;
        Fixture f(cfg, "procedural:960x540");
        ASSERT_TRUE(f.inst);
        f.set("liveTrack", "1");
        f.set("refFrame", "-1000");
        OhRenderResult r = f.render(0);
        EXPECT_EQ(r.status, kOfxStatFailed);
        EXPECT_LE(fetched(f), 3);  // Output, Source and the reference frame
        EXPECT_EQ(oh_live_images(f.inst), 0);
        const std::string l = last_log_line();
        EXPECT_NE(l.find("note=aborted by the host"), std::string::npos) << l;
    }
}

// With no brightness the result equals the Source, so the plug-in names that clip and lets the
// host pass it through. In the Flare Only view the right answer is a picture without a flare, not
// the Source, so the shortcut must not apply there.
TEST(FqHost, IdentityRule)
{
    Fixture f;
    ASSERT_TRUE(f.inst);
    EXPECT_FALSE(f.render().identity);
    f.set("brightness", "0");
    OhRenderResult r = f.render();
    EXPECT_TRUE(r.identity);
    EXPECT_EQ(r.identity_clip, "Source");
    f.set("view", "Flare Only (for Add composite)");
    EXPECT_FALSE(f.render().identity);
}

TEST(FqHost, FramesNeeded)
{
    // mode, smooth, occ, live and ref are the parameter strings; a and b are the ends of the
    // Source frame range, counted from the rendered frame.
    struct Case {
        const char *mode, *smooth, *occ, *live, *ref;
        double a, b;  // relative to t = 10
    };
    // Live tracking needs all frames between the render and the reference: from 10 to 30 gives 0
    // to 20, and from 3 to 10 gives -7 to 0. Smoothing of automatic lights reaches further back as
    // it grows: none at 0, two frames at 0.01, four at 0.6 and six at 1.
    const Case cases[] = {
        {"0", "0.6", "0", "0", "0", 0, 0},
        {"1", "0", "0", "0", "0", 0, 0},
        {"1", "0.01", "0", "0", "0", -2, 0},
        {"1", "0.6", "1", "0", "0", -4, 0},  // auto only: occlusion does not widen
        {"1", "1", "0", "1", "30", -6, 0},   // ... nor does live tracking
        {"2", "0.6", "0", "0", "0", -4, 0},
        {"0", "0.6", "1", "0", "0", -2, 0},
        {"0", "0.6", "0", "1", "30", 0, 20},
        {"0", "0.6", "0", "1", "3", -7, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.smooth + " " + c.occ + " " + c.live);
        Fixture f;
        ASSERT_TRUE(f.inst);
        f.set("mode", c.mode);
        f.set("autoSmooth", c.smooth);
        f.set("occlusion", c.occ);
        f.set("liveTrack", c.live);
        f.set("refFrame", c.ref);
        OhRenderResult r = f.render(10);
        // The answer is searched by clip name. Without this flag a reply that left out the Source
        // would skip both checks and pass.
        bool found = false;
        for (const auto &fr : r.frames)
            if (fr.first == "Source") {
                found = true;
                EXPECT_EQ(fr.second.min, 10 + c.a);
                EXPECT_EQ(fr.second.max, 10 + c.b);
            }
        EXPECT_TRUE(found);
    }
}

// The Flare Only view of a light with no source colour is the engine's
// flare buffer itself.
TEST(FqHost, FlareOnlyIsTheEngineFlare)
{
    // Calls the engine directly with the same settings and compares pixel by pixel, so an error in
    // the plug-in's coordinates, scaling or row order shows as a difference.
    Fixture f(OhConfig(), "procedural:160x90", "RGBA");
    ASSERT_TRUE(f.inst);
    f.set("sourceColour", "0");
    f.set("view", "Flare Only (for Add composite)");
    f.set("lightPos", "0.25,0.6");
    OhRenderResult r = f.render();
    ASSERT_EQ(r.status, kOfxStatOK);
    ASSERT_EQ(r.image.w, 160);
    ASSERT_EQ(r.image.comps, 4);
    // The preset supplies only the table's settings. Brightness, scale and tint are separate
    // parameters in the plug-in and are filled in here with their defaults.
    FlareSettings s = kPresets[0].s;
    s.brightness = 1;
    s.scale = 1;
    s.tint[0] = s.tint[1] = s.tint[2] = 1;
    // The engine takes pixels and not fractions of the frame: 0.25 x 160 = 40 and 0.6 x 90 = 54,
    // counted from the bottom left.
    FlareLight l = {(float)(0.25 * 160), (float)(0.6 * 90), 1, 1, 1, 1, 1};
    std::vector<float> buf(160 * 90 * 3, 0.0f);
    fq_render_flares(buf.data(), 160, 90, &l, 1, &s, 0);
    double m = 0;
    for (int y = 0; y < 90; y++)
        for (int x = 0; x < 160; x++) {
            // The engine's buffer has three floats a pixel and starts at the bottom row. px makes
            // the host image follow the same row order, so both sides use the same x and y.
            const float *p = px(r, x, y);
            for (int c = 0; c < 3; c++)
                m = fmax(m, fabs(p[c] - buf[((size_t)y * 160 + x) * 3 + c]));
            ASSERT_EQ(p[3], 1.0f);
        }
    EXPECT_LT(m, 1e-6);
}

TEST(FqHost, ResultScreenAndAddOverTheSource)
{
    Fixture f(OhConfig(), "procedural:160x90", "RGBA");
    ASSERT_TRUE(f.inst);
    // Zero brightness in the Result view is an identity, so this render delivers the plain Source
    // as the host sees it, for use as the reference below.
    f.set("brightness", "0");
    OhRenderResult src = f.render();  // identity: the Source itself
    ASSERT_TRUE(src.identity);
    f.set("brightness", "1");
    f.set("view", "1");
    OhRenderResult fl = f.render();
    f.set("view", "0");
    OhRenderResult screen = f.render();
    f.set("blend", "Add");
    OhRenderResult add = f.render();
    ASSERT_EQ(screen.status, kOfxStatOK);
    ASSERT_EQ(add.status, kOfxStatOK);
    ASSERT_TRUE(all_finite(screen.image));
    ASSERT_EQ(src.image.px.size(), screen.image.px.size());
    for (size_t i = 0; i < src.image.px.size(); i += 4) {
        for (int c = 0; c < 3; c++) {
            const float S = src.image.px[i + c], F = fl.image.px[i + c];
            // Screen uses the Source limited to 0..1. With S = 0.5 and F = 0.4 it gives 0.5 + 0.4
            // x 0.5 = 0.7, where Add gives 0.9. For S = 2 the factor is zero and the highlight
            // keeps its value, and for a negative S the whole flare is added.
            const float cl = S < 0 ? 0 : (S > 1 ? 1 : S);
            ASSERT_NEAR(add.image.px[i + c], S + F, 1e-5);
            ASSERT_NEAR(screen.image.px[i + c], S + F * (1 - cl), 1e-5);
        }
        ASSERT_EQ(screen.image.px[i + 3], src.image.px[i + 3]);  // Source alpha kept
    }
    // The light adds energy around its position (0.32, 0.68).
    const float *at = px(add, (int)(0.32 * 160), (int)(0.68 * 90));
    const float *s0 = px(src, (int)(0.32 * 160), (int)(0.68 * 90));
    EXPECT_GT(at[0] + at[1] + at[2], s0[0] + s0[1] + s0[2] + 1.0f);
}

// Two renders with equal settings must agree bit for bit, so the random parts may depend on
// nothing but the seeds. Changing one seed must then change the picture visibly.
TEST(FqHost, DeterministicAndSeeded)
{
    Fixture f;
    ASSERT_TRUE(f.inst);
    OhRenderResult a = f.render(), b = f.render();
    ASSERT_EQ(a.status, kOfxStatOK);
    EXPECT_EQ(max_diff(a.image, b.image), 0);
    f.set("raySeed", "77");
    OhRenderResult c = f.render();
    EXPECT_GT(max_diff(a.image, c.image), 1e-4);
}

TEST(FqHost, OcclusionFollowsTheSourceUnderThePoint)
{
    // A flat grey picture in four levels: the point on black is gone with
    // Occlusion 1, on white it is full, and far outside the frame (nothing
    // sampled) it stays full.
    Fixture f(OhConfig(), "procedural:160x90", "RGBA");
    ASSERT_TRUE(f.inst);
    f.set("view", "1");
    // Without smoothing only the rendered frame decides the occlusion, so the points found in this
    // frame's Source are the ones that count.
    f.set("occSmooth", "0");
    // The procedural picture's lower-left patch area: find a dark and a
    // bright point by sampling the Source.
    f.set("brightness", "0");
    // The Source can be had as an identity render only in the Result view, so view and brightness
    // are both switched here and put back afterwards.
    f.set("view", "0");
    OhRenderResult src = f.render();
    f.set("brightness", "1");
    f.set("view", "1");
    int dx = -1, dy = -1, bx = -1, by = -1;
    // Scans until one dark and one bright spot are found. The margin of 10 pixels keeps the 5 x 5
    // neighbourhood read below inside the 160 x 90 picture.
    for (int y = 10; y < 80 && (dx < 0 || bx < 0); y += 2)
        for (int x = 10; x < 150; x += 2) {
            // The whole neighbourhood has to be dark or bright, not just its centre, because
            // occlusion samples around the point with the radius of 2 set below. The bright limit
            // of 0.8 lies above the default Full Above of 0.75.
            float lmin = 10, lmax = -10;
            for (int j = -2; j <= 2; j++)
                for (int i = -2; i <= 2; i++) {
                    const float *p = px(src, x + i, y + j);
                    const float L = 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
                    lmin = fminf(lmin, L);
                    lmax = fmaxf(lmax, L);
                }
            if (dx < 0 && lmax < 0.2f) {
                dx = x;
                dy = y;
            }
            if (bx < 0 && lmin > 0.8f) {
                bx = x;
                by = y;
            }
        }
    ASSERT_GE(dx, 0);
    ASSERT_GE(bx, 0);
    // Renders the flare alone and returns the sum of its colour values. Each of the 160 x 90
    // pixels has an alpha of 1, so 14400 is taken off; a fully hidden flare gives 0.
    auto energy = [&](double nx, double ny, const char *occ) {
        char pos[64];
        snprintf(pos, sizeof pos, "%.6f,%.6f", nx, ny);
        f.set("lightPos", pos);
        f.set("occlusion", occ);
        f.set("occRadius", "2");
        OhRenderResult r = f.render();
        EXPECT_EQ(r.status, kOfxStatOK);
        double e = 0;
        for (float v : r.image.px)
            e += v;
        return e - 160.0 * 90;  // alpha is 1
    };
    // The half pixel aims at the centre of the pixel that was found: pixel 40 becomes 40.5 / 160.
    const double dnx = (dx + 0.5) / 160, dny = (dy + 0.5) / 90;
    const double bnx = (bx + 0.5) / 160, bny = (by + 0.5) / 90;
    EXPECT_GT(energy(dnx, dny, "0"), 10.0);
    EXPECT_NEAR(energy(dnx, dny, "1"), 0.0, 1e-6);
    EXPECT_GT(energy(bnx, bny, "1"), 10.0);
    // Position 1.9 is about pixel (304, 171), well outside the picture but within the parameter's
    // limit of 2. The flare still reaches into the frame, so the two sums can be compared,
    // relative to their size.
    const double off0 = energy(1.9, 1.9, "0"), off1 = energy(1.9, 1.9, "1");
    EXPECT_GT(off0, 0.0);
    EXPECT_NEAR(off1, off0, 1e-3 * off0);
}

TEST(FqHost, OcclusionSmoothingSkipsFramesTheHostWithholds)
{
    OhConfig cfg;
    OhImageRefusal ref;
    ref.clip = "Source";
    ref.any_time = false;
    // Frame 4 comes directly before the rendered frame 5, so smoothing over time asks for it and
    // is refused. The render has to go on with the frames it can get.
    ref.time = 4;
    cfg.faults.refuse_images.push_back(ref);
    Fixture f(cfg);
    ASSERT_TRUE(f.inst);
    f.set("occlusion", "1");
    f.set("occSmooth", "0.5");
    f.set("occLow", "0");
    f.set("occHigh", "0");  // taken as 0.001: any light is full
    OhRenderResult r = f.render(5);
    EXPECT_EQ(r.status, kOfxStatOK);
    EXPECT_EQ(oh_counters(f.inst).images_leaked, 0);
    EXPECT_EQ(oh_live_images(f.inst), 0);
}

TEST(FqHost, SourceDetectView)
{
    Fixture f(OhConfig(), "procedural:160x90", "RGBA");
    ASSERT_TRUE(f.inst);
    f.set("brightness", "0");
    OhRenderResult src = f.render();
    f.set("view", "Source Detect (debug)");
    // The centre of the frame is pixel (80, 45), where the cross is sampled below.
    f.set("lightPos", "0.5,0.5");
    OhRenderResult r = f.render();
    ASSERT_EQ(r.status, kOfxStatOK);
    // The manual point's cross, full intensity: (0.1, 0.95, 1).
    const float *c = px(r, 80, 45);
    EXPECT_NEAR(c[0], 0.1f, 1e-6);
    EXPECT_NEAR(c[1], 0.95f, 1e-6);
    EXPECT_NEAR(c[2], 1.0f, 1e-6);
    // Away from the marks: the Source's luma, dimmed.
    const float *p = px(r, 5, 5), *s = px(src, 5, 5);
    // The luma is limited to 0..1 first and dimmed afterwards: 0.6 becomes 0.21, and anything
    // above 1 ends at 0.35.
    const float L = 0.2126f * s[0] + 0.7152f * s[1] + 0.0722f * s[2];
    const float g = (L < 0 ? 0 : (L > 1 ? 1 : L)) * 0.35f;
    EXPECT_NEAR(p[0], g, 1e-6);
    EXPECT_NEAR(p[1], g, 1e-6);
    EXPECT_EQ(p[3], 1.0f);
    // Auto modes mark the pixels above the threshold (green); with a fixed
    // threshold of 0 every pixel is above it.
    f.set("mode", "1");
    f.set("autoMethod", "Fixed Threshold");
    f.set("threshold", "0");
    OhRenderResult a = f.render();
    const float *q = px(a, 5, 5);
    // The same pixel that showed dimmed grey before now shows the threshold mark, so the mark
    // replaces the grey and is not added to it.
    EXPECT_NEAR(q[0], 0.15f, 1e-6);
    EXPECT_NEAR(q[1], 0.95f, 1e-6);
}

TEST(FqHost, WindowOutsideTheSourceIsZeroAndRowLayoutsAgree)
{
    Fixture f(OhConfig(), "procedural:64x40", "RGBA");
    ASSERT_TRUE(f.inst);
    OhRenderResult base = f.render();
    ASSERT_EQ(base.status, kOfxStatOK);
    // Negative and padded rows change only how the host lays out memory. The picture must stay
    // identical, and the padding between rows must not be written.
    for (int rows : {OH_ROWS_NEG, OH_ROWS_PAD}) {
        OhRenderOpts o;
        o.rows = rows;
        OhRenderResult r = f.render(0, o);
        ASSERT_EQ(r.status, kOfxStatOK) << rows;
        EXPECT_EQ(max_diff(base.image, r.image), 0) << rows;
        EXPECT_EQ(r.pad_writes, 0);
    }
    OhRenderOpts o;
    o.has_output_bounds = true;
    // The Output spans -8 to 72 by -4 to 44, so it is 80 x 48 pixels, with the 64 x 40 Source
    // placed 8 in from the left and 4 up from the bottom.
    o.output_bounds = {-8, -4, 72, 44};
    OhRenderResult r = f.render(0, o);
    ASSERT_EQ(r.status, kOfxStatOK);
    ASSERT_EQ(r.image.w, 80);
    ASSERT_EQ(r.image.h, 48);
    // (x, y) in output pixels from the bottom-left of the bounds
    for (int c = 0; c < 4; c++) {
        // Both corners lie outside the Source, where all four channels have to be zero, alpha
        // included.
        EXPECT_EQ(px(r, 0, 0)[c], 0.0f);
        EXPECT_EQ(px(r, 79, 47)[c], 0.0f);
    }
    // Source pixel (10, 10) appears at (18, 14) and must be exactly equal. A flare laid out by the
    // size of the larger Output would be shifted or scaled here.
    for (int c = 0; c < 4; c++)
        EXPECT_EQ(px(r, 8 + 10, 4 + 10)[c], px(base, 10, 10)[c]);
}

TEST(FqHost, RgbImages)
{
    Fixture f(OhConfig(), "procedural:96x54", "RGB");
    ASSERT_TRUE(f.inst);
    OhRenderResult r = f.render();
    ASSERT_EQ(r.status, kOfxStatOK);
    EXPECT_EQ(r.image.comps, 3);
    EXPECT_TRUE(all_finite(r.image));
}

TEST(FqHost, DiagnosticsLines)
{
    Fixture f(OhConfig(), "procedural:96x54");
    ASSERT_TRUE(f.inst);
    ASSERT_EQ(f.render().status, kOfxStatOK);
    std::string l = last_log_line();
    EXPECT_NE(l.find("  Flares 1.1.4  #"), std::string::npos) << l;
    // The two spaces after "cpu" are part of the check: a reason in brackets between path and size
    // would break the match.
    EXPECT_NE(l.find("path=cpu  96x54"), std::string::npos) << l;
    EXPECT_EQ(l.find("note="), std::string::npos) << l;
    f.set("processing", "CPU only");
    f.render();
    EXPECT_NE(last_log_line().find("path=cpu (CPU only)  96x54"), std::string::npos);
    f.set("processing", "0");
    // Automatic detection leaves its status note for the line.
    f.set("mode", "Auto (Brightest Lights)");
    ASSERT_EQ(f.render().status, kOfxStatOK);
    EXPECT_NE(last_log_line().find("note=auto "), std::string::npos) << last_log_line();
    EXPECT_NE(last_log_line().find(" lights (adaptive thr "), std::string::npos)
        << last_log_line();
}

// Light 0 of the automatic-lights note, "L0=(x,y)".
bool note_l0(const std::string &l, float *x, float *y)
{
    // The search result is tested before it is added to the pointer. sscanf must deliver both
    // numbers; if the function returns false, x and y are not to be used.
    const size_t k = l.find("L0=(");
    return k != std::string::npos && sscanf(l.c_str() + k, "L0=(%f,%f)", x, y) == 2;
}

// Ties three things together: the frames fetched for smoothing, the light position reported in the
// log, and the pixels at that position in the Source and in the flare.
TEST(FqHost, AutoLightsSitOnTheBrightLightsOfThePicture)
{
    OhConfig cfg;
    cfg.frame_last = 100;
    Fixture f(cfg, "procedural:640x360", "RGBA");
    ASSERT_TRUE(f.inst);
    f.set("brightness", "0");
    OhRenderResult src = f.render(20);
    ASSERT_TRUE(src.identity);
    f.set("brightness", "1");
    f.set("mode", "Auto (Brightest Lights)");
    f.set("view", "Flare Only (for Add composite)");
    // The frame count is the current frame plus those that smoothing looks back to: 1 + 4 at 0.6
    // and 1 + 6 at 1. The clip starts at frame 0, so the window shrinks near it: only one frame at
    // time 0, and frames 0 to 3 at time 3.
    struct Case {
        const char *smooth;
        double t;
        int fetched;  // Source frames of one render
    } cases[] = {{"0", 20, 1}, {"0.6", 20, 5}, {"1", 20, 7}, {"1", 0, 1}, {"1", 3, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.smooth) + " at " + std::to_string(c.t));
        f.set("autoSmooth", c.smooth);
        oh_clear_records(f.inst);
        const OhCounters before = oh_counters(f.inst);
        OhRenderResult r = f.render(c.t);
        ASSERT_EQ(r.status, kOfxStatOK);
        const OhCounters after = oh_counters(f.inst);
        EXPECT_EQ(after.images_fetched - before.images_fetched, c.fetched + 1);  // + Output
        EXPECT_EQ(oh_live_images(f.inst), 0);
        EXPECT_TRUE(all_finite(r.image));
        const std::string l = last_log_line();
        int n = 0;
        ASSERT_EQ(sscanf(l.c_str() + l.find("note=auto "), "note=auto %d lights", &n), 1) << l;
        EXPECT_GE(n, 4) << l;
        float x = 0, y = 0;
        ASSERT_TRUE(note_l0(l, &x, &y)) << l;
        // The reference picture was taken at frame 20, and the lights move, so it is no use for
        // the cases at other times.
        if (c.t == 20) {
            // Light 0 lies on a light of the Source (luma above 2 close by).
            float best = 0;
            for (int dy = -2; dy <= 2; dy++)
                for (int dx = -2; dx <= 2; dx++) {
                    const float *q = px(src, (int)x + dx, (int)y + dy);
                    best = fmaxf(best, 0.2126f * q[0] + 0.7152f * q[1] + 0.0722f * q[2]);
                }
            EXPECT_GT(best, 2) << l;
            // and the flare is brightest there.
            const float *fl = px(r, (int)x, (int)y);
            // Three times the green of a pixel away from the light stands in for the sum of its
            // three channels.
            EXPECT_GT(fl[0] + fl[1] + fl[2], 3 * px(r, 20, 20)[1]) << l;
        }
    }
}

// A dim grey 320 x 180 RGBA frame (0.05, alpha 1) to put lamps on.
NhImage dim_frame()
{
    // Filled with 0.05 in all channels first; the loop then sets each fourth value, the alpha, to
    // 1. Tests paint lamps over it row by row in storage order.
    NhImage pic;
    pic.w = 320;
    pic.h = 180;
    pic.comps = 4;
    pic.px.assign((size_t)pic.w * pic.h * 4, 0.05f);
    for (size_t i = 3; i < pic.px.size(); i += 4)
        pic.px[i] = 1;
    return pic;
}

// Automatic lights on two large white lamps, far over the scene: each
// detection has the full intensity 0.12 + 0.38 + 0.15 = 0.65, so with Size
// By Brightness 1 a light's size is 1 + (0.75 x 0.65 - 0.55) = 0.9375. With
// the glow alone (its width grows with glow size x light size), that render
// matches the one at Size By Brightness 0 (size 1) with the glow size
// scaled by 0.9375, and not the one at the same glow size.
TEST(FqHost, AutoLightSizeFollowsItsBrightness)
{
    const std::string dir = diag_dir() + "/lamps";
    // The folder has to exist before the EXR is written into it. The -p option lets the command
    // succeed again when an earlier run left it behind, and the quotes allow spaces in the path.
    ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
    NhImage pic = dim_frame();
    // Two lamps of 24 x 24 pixels with the value 40, against a background of 0.05. They start at x
    // = 60 and x = 230, far enough apart to be detected as the two lights the log check expects.
    for (int x0 : {60, 230})
        for (int y = 70; y < 94; y++)
            for (int x = x0; x < x0 + 24; x++)
                for (int k = 0; k < 3; k++)
                    pic.px[((size_t)y * pic.w + x) * 4 + k] = 40;
    char err[256];
    ASSERT_EQ(nh_write_exr((dir + "/lamps.0000.exr").c_str(), pic, err, sizeof err), 0) << err;
    Fixture f(OhConfig(), (dir + "/lamps.####.exr").c_str(), "RGBA");
    ASSERT_TRUE(f.inst);
    f.set("mode", "Auto (Brightest Lights)");
    f.set("view", "Flare Only (for Add composite)");
    // The sequence consists of a single file, frame 0, so there are no earlier frames to smooth
    // over.
    f.set("autoSmooth", "0");
    f.set("autoGain", "1");
    // The other parts of the flare have sizes of their own that the glow size does not touch. Left
    // on, they would keep the two renders from matching.
    for (const char *p : {"haloAmount", "raysAmount", "streakAmount", "ghostAmount", "ringAmount",
                          "rainbowAmount", "dustAmount"})
        f.set(p, "0");
    f.set("glowAmount", "1");
    // Renders one pair of settings and checks that both lamps were found; without lights the
    // pictures would all be black and would match for the wrong reason.
    auto render = [&f](const char *sbb, const char *glowSize) {
        f.set("sizeByBrightness", sbb);
        f.set("glowSize", glowSize);
        OhRenderResult r = f.render(0);
        EXPECT_EQ(r.status, kOfxStatOK) << r.error;
        const std::string l = last_log_line();
        EXPECT_NE(l.find("note=auto 2 lights"), std::string::npos) << l;
        return r;
    };
    const OhRenderResult bySize = render("1", "2");
    const OhRenderResult scaled = render("0", "1.875");  // 2 x 0.9375
    const OhRenderResult plain = render("0", "2");
    const double off = max_diff(plain.image, scaled.image);
    // First makes sure that a size of 0.9375 instead of 1 changes the picture measurably. The
    // match below is then judged as two percent of that change, so it cannot pass merely because
    // the effect is small.
    EXPECT_GT(off, 0.01);
    EXPECT_LT(max_diff(bySize.image, scaled.image), 0.02 * off);
}

// A lamp whose values turn huge but finite (as a float EXR can hold) from one
// frame to the next: its colour sums overflow a float, and the tracked
// lights, smoothed over the frames, must still get a colour, not infinity
// over infinity.  Every view stays finite.
TEST(FqHost, HugeFiniteSourceValuesGiveAFiniteFrame)
{
    const std::string dir = diag_dir() + "/huge";
    ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
    for (int t = 0; t < 6; t++) {
        NhImage pic = dim_frame();
        // The first lamp has 40, 20 and 5 in frames 0 and 1, and 8e29, 4e29 and 1e29 from frame 2
        // on. A float can hold these values, up to about 3.4e38, but not a product of two of them.
        const float big = t < 2 ? 1.0f : 2e28f;
        // Each row gives the colour and, as its fourth number, the left edge. The second lamp is
        // huge in all frames and the third ordinary in all of them, so constant and changing
        // lights appear together.
        const float lamps[][4] = {{40 * big, 20 * big, 5 * big, 60},
                                  {9e29f, 9e29f, 9e29f, 200},
                                  {40, 20, 5, 260}};
        for (const auto &l : lamps)
            for (int y = 80; y < 96; y++)
                for (int x = (int)l[3]; x < (int)l[3] + 16; x++)
                    for (int k = 0; k < 3; k++)
                        pic.px[((size_t)y * pic.w + x) * 4 + k] = l[k];
        char name[64];
        // Four digits with leading zeros, to match the #### in the clip pattern below.
        snprintf(name, sizeof name, "/huge.%04d.exr", t);
        char err[256];
        ASSERT_EQ(nh_write_exr((dir + name).c_str(), pic, err, sizeof err), 0) << err;
    }
    OhConfig cfg;
    cfg.frame_last = 5;
    Fixture f(cfg, (dir + "/huge.####.exr").c_str(), "RGBA");
    ASSERT_TRUE(f.inst);
    f.set("mode", "Auto (Brightest Lights)");
    f.set("sourceColour", "1");
    // At smoothing 1 the window reaches up to six frames back, so renders at 3 and 5 both mix the
    // ordinary frames 0 and 1 with the huge ones. At smoothing 0 only huge frames are used.
    for (const char *smooth : {"0", "1"})
        for (const char *view : {"Flare Only (for Add composite)", "Result"})
            for (double t : {3.0, 5.0}) {
                SCOPED_TRACE(std::string(view) + " smoothing " + smooth + " at " +
                             std::to_string(t));
                f.set("autoSmooth", smooth);
                f.set("view", view);
                OhRenderResult r = f.render(t);
                ASSERT_EQ(r.status, kOfxStatOK);
                EXPECT_TRUE(all_finite(r.image));
            }
}

TEST(FqHost, AutoLightMarkersAndDetectView)
{
    Fixture f(OhConfig(), "procedural:320x180", "RGBA");
    ASSERT_TRUE(f.inst);
    f.set("mode", "Auto (Brightest Lights)");
    f.set("view", "Flare Only (for Add composite)");
    // Counts the pixels that have exactly this colour. Equality of floats works because markers
    // are expected to be written unblended; any mixing with the picture would drop the pixel from
    // the count. The step of 4 needs RGBA images.
    auto count = [](const OhRenderResult &r, float cr, float cg, float cb) {
        int n = 0;
        for (size_t i = 0; i + 3 < r.image.px.size(); i += 4)
            n += r.image.px[i] == cr && r.image.px[i + 1] == cg && r.image.px[i + 2] == cb;
        return n;
    };
    OhRenderResult viewer = f.render();
    ASSERT_EQ(viewer.status, kOfxStatOK);
    // Show Detected Lights starts at option 1, which must leave the rendered picture free of
    // markers.
    EXPECT_EQ(count(viewer, 0.35f, 1.0f, 0.25f), 0);
    f.set("showLights", "Burn markers into image");
    OhRenderResult burnt = f.render();
    ASSERT_EQ(burnt.status, kOfxStatOK);
    EXPECT_GT(count(burnt, 0.35f, 1.0f, 0.25f), 20);
    // Manual only: no automatic lights, no markers.
    f.set("mode", "Manual (Track Point)");
    EXPECT_EQ(count(f.render(), 0.35f, 1.0f, 0.25f), 0);
    // The detect view rings the detections (grey) and the lights (orange).
    f.set("mode", "Auto (Brightest Lights)");
    f.set("view", "Source Detect (debug)");
    OhRenderResult d = f.render();
    ASSERT_EQ(d.status, kOfxStatOK);
    EXPECT_GT(count(d, 0.6f, 0.6f, 0.6f), 10);
    EXPECT_GT(count(d, 1.0f, 0.55f, 0.1f), 10);
    EXPECT_GT(count(d, 0.15f, 0.95f, 0.25f), 4);  // above the detection threshold
    // A black frame: no lights, the zero-light note.
    f.set("skipBottom", "100");
    ASSERT_EQ(f.render().status, kOfxStatOK);
    EXPECT_NE(last_log_line().find("note=auto 0 lights (adaptive thr 0.000"), std::string::npos)
        << last_log_line();
}

// The Source is refused with no time given. The render has to fail with a status, release what it
// had already fetched, and still write its log line; its size is 0x0 because there was no Source
// to take it from.
TEST(FqHost, MissingSourceFailsWithoutLeaks)
{
    OhConfig cfg;
    OhImageRefusal ref;
    ref.clip = "Source";
    cfg.faults.refuse_images.push_back(ref);
    Fixture f(cfg, "procedural:96x54");
    ASSERT_TRUE(f.inst);
    OhRenderResult r = f.render();
    EXPECT_EQ(r.status, kOfxStatFailed);
    EXPECT_EQ(oh_live_images(f.inst), 0);
    std::string l = last_log_line();
    EXPECT_NE(l.find("path=failed  0x0"), std::string::npos) << l;
    EXPECT_NE(l.find("note=render failed"), std::string::npos) << l;
}

#ifdef FQ_METAL_SIM
// Gives the host its simulated Metal hooks. They alone do not select the GPU: a render uses Metal
// only when its options set metal, so one instance can render both ways for a comparison.
OhConfig metal_cfg()
{
    OhConfig cfg;
    cfg.metal = ohm_hooks();
    return cfg;
}

// Largest difference relative to max(1, |value|).
double rel_diff(const NhImage &a, const NhImage &b)
{
    // Images of different size or without pixels give infinity, so a "less than" check fails
    // instead of passing on nothing.
    if (a.px.size() != b.px.size() || a.px.empty())
        return INFINITY;
    double m = 0;
    // Below 1 the difference is absolute, above 1 relative: 0.001 on a value of 10 counts as
    // 0.0001. Bright flare cores thus get the same relative tolerance.
    for (size_t i = 0; i < a.px.size(); i++)
        m = fmax(m, fabs((double)a.px[i] - b.px[i]) / fmax(1.0, fabs((double)a.px[i])));
    return m;
}

// With Metal on, the flare kernels draw the flare, the dust, the composite
// and the markers over the host's buffers: the same picture as the CPU road
// within float tolerance.
TEST(FqHostMetal, GpuRoadMatchesTheCpuRoad)
{
    // what labels the failure message, set holds the parameters to change, and note is the text
    // the log must contain for that kind of light.
    struct Case {
        const char *what;
        std::vector<std::pair<const char *, const char *>> set;
        const char *note;
    } cases[] = {
        {"manual with occlusion", {{"occlusion", "0.5"}, {"lightPos", "0.3,0.6"}}, "note=1 lights"},
        {"flare only, add", {{"view", "1"}, {"blend", "Add"}, {"lightPos", "0.8,0.2"}}, "note=1 lights"},
        {"glass dust", {{"dustAmount", "1"}, {"lightPos", "0.5,0.5"}}, "note=1 lights"},
        {"manual + auto, burned markers",
         {{"mode", "Manual + Auto"}, {"showLights", "Burn markers into image"}}, "note=auto "},
        {"auto only, flare only", {{"mode", "1"}, {"view", "1"}}, "note=auto "},
    };
    for (const char *comps : {"RGBA", "RGB"})
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(comps) + ": " + c.what);
            Fixture f(metal_cfg(), "procedural:192x108", comps);
            ASSERT_TRUE(f.inst);
            for (const auto &kv : c.set)
                f.set(kv.first, kv.second);
            OhRenderResult cpu = f.render();
            ASSERT_EQ(cpu.status, kOfxStatOK);
            OhRenderOpts o;
            o.metal = true;
            OhRenderResult m = f.render(0, o);
            ASSERT_EQ(m.status, kOfxStatOK);
            EXPECT_LT(rel_diff(cpu.image, m.image), 2e-4);
            const std::string l = last_log_line();
            // The path has to be checked as well as the picture: if the plug-in quietly fell back
            // to the CPU, the images would match and the GPU road would go untested.
            EXPECT_NE(l.find("path=metal-host  192x108"), std::string::npos) << l;
            EXPECT_NE(l.find(c.note), std::string::npos) << l;
            EXPECT_EQ(oh_live_images(f.inst), 0);
        }
}

// CPU only, the detect view and flare kernels that do not compile draw on the
// CPU inside a kernel-less session on the host's queue: the CPU road's picture.
TEST(FqHostMetal, CpuOnTheHostQueueMatchesTheCpuRoad)
{
    for (const char *comps : {"RGBA", "RGB"}) {
        SCOPED_TRACE(comps);
        Fixture f(metal_cfg(), "procedural:96x54", comps);
        ASSERT_TRUE(f.inst);
        f.set("occlusion", "0.5");
        // The reference is rendered without Metal and before Processing is changed, so it comes
        // from the ordinary CPU road.
        OhRenderResult cpu = f.render();
        OhRenderOpts o;
        o.metal = true;
        f.set("processing", "CPU only");
        OhRenderResult m = f.render(0, o);
        ASSERT_EQ(m.status, kOfxStatOK);
        // No tolerance here: both pictures come from the same CPU code, and moving them through
        // the host's buffers must not change a bit.
        EXPECT_EQ(max_diff(cpu.image, m.image), 0);
        std::string l = last_log_line();
        EXPECT_NE(l.find("path=cpu-on-host-queue (CPU only)  96x54"), std::string::npos) << l;
        EXPECT_EQ(l.find("GPU program unavailable"), std::string::npos) << l;
        f.set("processing", "0");
        f.set("view", "Source Detect (debug)");
        OhRenderResult d0 = f.render();
        OhRenderResult d1 = f.render(0, o);
        ASSERT_EQ(d1.status, kOfxStatOK);
        EXPECT_EQ(max_diff(d0.image, d1.image), 0);
        // Processing is back on automatic, so the path carries no "(CPU only)"; the detect view
        // alone leads to the CPU here.
        EXPECT_NE(last_log_line().find("path=cpu-on-host-queue  96x54"), std::string::npos);
        EXPECT_EQ(oh_live_images(f.inst), 0);
        // Automatic lights on the host queue: frames downloaded, the same picture.
        f.set("view", "0");
        f.set("mode", "Manual + Auto");
        f.set("showLights", "Burn markers into image");
        f.set("processing", "CPU only");
        OhRenderResult a0 = f.render();
        OhRenderResult a1 = f.render(0, o);
        ASSERT_EQ(a1.status, kOfxStatOK);
        EXPECT_EQ(max_diff(a0.image, a1.image), 0);
        EXPECT_EQ(oh_live_images(f.inst), 0);
    }
}

TEST(FqHostMetal, KernelsThatDoNotCompileFallBackToTheCpu)
{
    Fixture f(metal_cfg(), "procedural:96x54");
    ASSERT_TRUE(f.inst);
    OhRenderResult cpu = f.render();
    // The reference render comes before this, and the fault is removed before the first ASSERT
    // below. An ASSERT returns from the test at once, and a fault still in place would disturb the
    // tests that follow.
    metal_sim_inject(MSIM_INJECT_COMPILE, 0, -1);
    OhRenderOpts o;
    o.metal = true;
    OhRenderResult m = f.render(0, o);
    metal_sim_inject_clear();
    ASSERT_EQ(m.status, kOfxStatOK);
    EXPECT_EQ(max_diff(cpu.image, m.image), 0);
    const std::string l = last_log_line();
    EXPECT_NE(l.find("path=cpu-on-host-queue  96x54"), std::string::npos) << l;
    EXPECT_NE(l.find("note=GPU program unavailable (NARV Flares: Metal compile failed"),
              std::string::npos)
        << l;
    EXPECT_NE(l.find("), CPU fallback"), std::string::npos) << l;
}

// The CPU road on the host's queue over padded rows and a partial render
// window: pixels outside the window and the row padding keep what the host's
// Output held; inside the window, the CPU road's picture.
TEST(FqHostMetal, HostQueueCpuWritesOnlyTheRenderWindow)
{
    OhConfig cfg = metal_cfg();
    cfg.rows = OH_ROWS_PAD;
    for (const char *view : {"Result", "Source Detect (debug)"}) {
        SCOPED_TRACE(view);
        Fixture f(cfg, "procedural:64x48");
        ASSERT_TRUE(f.inst);
        f.set("processing", "CPU only");
        f.set("view", view);
        OhRenderOpts o;
        o.has_window = true;
        // Only part of the 64 x 48 frame is rendered. Pixel (2, 2), read below, lies outside the
        // window and so must keep the fill value of 0.25.
        o.window = {8, 8, 40, 40};
        o.output_fill = 0.25f;
        OhRenderResult cpu = f.render(0, o);
        ASSERT_EQ(cpu.status, kOfxStatOK);
        o.metal = true;
        OhRenderResult m = f.render(0, o);
        ASSERT_EQ(m.status, kOfxStatOK) << m.error;
        EXPECT_EQ(m.pad_writes, 0);
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(px(m, 2, 2)[k], 0.25f);
        // This compares whole images, so the area outside the window has to agree as well.
        EXPECT_EQ(max_diff(cpu.image, m.image), 0);
        EXPECT_EQ(oh_live_images(f.inst), 0);
    }
}

// Host buffers shorter than the rows they address are refused before a byte
// past their end is read or written.
TEST(FqHostMetal, ShortHostBuffersAreRefused)
{
    // The expected status depends on which clip is short, not on the processing: a short Source
    // fails the render, a short Output is reported as unsupported.
    struct Case {
        const char *clip, *processing;
        OfxStatus status;
    } cases[] = {
        {"Source", "CPU only", kOfxStatFailed},
        {"Source", "Auto (Metal GPU)", kOfxStatFailed},
        {"Output", "CPU only", kOfxStatErrUnsupported},
        {"Output", "Auto (Metal GPU)", kOfxStatErrUnsupported},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.clip) + ", " + c.processing);
        OhConfig cfg = metal_cfg();
        cfg.faults.short_buffers.push_back({c.clip, 4});
        Fixture f(cfg, "procedural:64x48");
        ASSERT_TRUE(f.inst);
        f.set("processing", c.processing);
        OhRenderOpts o;
        o.metal = true;
        OhRenderResult m = f.render(0, o);
        EXPECT_EQ(m.status, c.status);
        EXPECT_EQ(oh_live_images(f.inst), 0);
    }
}

TEST(FqHostMetal, UnequalBoundsAreUnsupported)
{
    // The Output is 32 pixels wide and the Source 64. The CPU road accepts different bounds, but
    // with Metal the render is refused, and the log gives the Source's size.
    Fixture f(metal_cfg(), "procedural:64x40");
    ASSERT_TRUE(f.inst);
    OhRenderOpts o;
    o.metal = true;
    o.has_output_bounds = true;
    o.output_bounds = {0, 0, 32, 40};
    OhRenderResult r = f.render(0, o);
    EXPECT_EQ(r.status, kOfxStatErrUnsupported);
    std::string l = last_log_line();
    EXPECT_NE(l.find("path=metal-unsupported  64x40"), std::string::npos) << l;
    EXPECT_EQ(oh_live_images(f.inst), 0);
}
#endif

}  // namespace

namespace {

// The number of points identifies a shape in these tests: 24 for the crosshair circle, 8 for its
// arms, 4 for a box and 28 for a light marker. Changing the detail of a shape in the overlay means
// changing these numbers too.
int count_prims(const std::vector<OhDrawCall> &calls, size_t points)
{
    int n = 0;
    for (const OhDrawCall &c : calls)
        n += c.op == OH_DRAW_PRIM && c.points.size() == points;
    return n;
}

// Draws the overlay in several modes and recognises each shape by its number of points, then
// checks the exact place of the first circle and box.
TEST(FqOverlay, DrawsTheCrosshairAndTheLightMarkers)
{
    Fixture f(OhConfig(), "procedural:160x90");
    ASSERT_TRUE(f.inst);
    ASSERT_TRUE(oh_has_overlay(f.host.get()));
    f.set("lightPos", "0.25,0.5");
    ASSERT_EQ(oh_overlay_draw(f.inst, 0), kOfxStatOK);
    std::vector<OhDrawCall> d = oh_draw_calls(f.inst);
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d[0].op, OH_DRAW_COLOUR);
    EXPECT_FLOAT_EQ(d[0].colour.a, 0.6f);
    // Shapes are drawn twice, first as a shadow and then in colour. One circle therefore counts as
    // two, and the patch and search boxes as four.
    EXPECT_EQ(count_prims(d, 24), 2);  // shadow and colour circles
    EXPECT_EQ(count_prims(d, 8), 2);   // the cross arms
    EXPECT_EQ(count_prims(d, 4), 4);   // patch and search boxes
    const OhDrawCall *circle = nullptr, *box = nullptr;
    for (const OhDrawCall &c : d) {
        if (c.op == OH_DRAW_PRIM && c.points.size() == 24 && !circle)
            circle = &c;
        if (c.op == OH_DRAW_PRIM && c.points.size() == 4 && !box)
            box = &c;
    }
    ASSERT_TRUE(circle && box);
    // The light lies at 0.25 x 160 = 40 and 0.5 x 90 = 45. The circle starts at its rightmost
    // point, 9 units out, so at x = 49.
    EXPECT_NEAR(circle->points[0].x, 40 + 9, 1e-9);
    EXPECT_NEAR(circle->points[0].y, 45, 1e-9);
    EXPECT_NEAR(box->points[0].x, 40 - 20, 1e-9);  // Patch Size 20
    EXPECT_NEAR(box->points[0].y, 45 - 20, 1e-9);
    // showOverlay off: nothing of the crosshair.
    f.set("showOverlay", "0");
    ASSERT_EQ(oh_overlay_draw(f.inst, 0), kOfxStatOK);
    EXPECT_EQ(count_prims(oh_draw_calls(f.inst), 24), 0);
    f.set("showOverlay", "1");
    // Auto: the markers of the last render's lights, no crosshair.
    f.set("mode", "Auto (Brightest Lights)");
    // The render has to come before the drawing, because the overlay shows lights that a render
    // has found.
    ASSERT_EQ(f.render().status, kOfxStatOK);
    ASSERT_EQ(oh_overlay_draw(f.inst, 0), kOfxStatOK);
    d = oh_draw_calls(f.inst);
    const int markers = count_prims(d, 28);
    // Four marker shapes are two lights with a shadow each; an odd count would mean that one of
    // the pair is missing.
    EXPECT_GE(markers, 4);
    EXPECT_EQ(markers % 2, 0);
    EXPECT_EQ(count_prims(d, 24), 0);
    // Burned markers show none in the viewer.
    f.set("showLights", "Burn markers into image");
    ASSERT_EQ(oh_overlay_draw(f.inst, 0), kOfxStatOK);
    EXPECT_EQ(count_prims(oh_draw_calls(f.inst), 28), 0);
}

// A Source whose lower-left pixel is not at the origin: the light markers sit
// on the lights, inside the Source's region in canonical coordinates.
TEST(FqOverlay, LightMarkersFollowTheSourceOrigin)
{
    Fixture f(OhConfig(), "procedural:160x90");
    ASSERT_TRUE(f.inst);
    std::string e;
    // Both clips are moved to the same origin, so their bounds stay equal and only the offset is
    // under test.
    for (const char *clip : {"Source", "Output"}) {
        OhClipSetup cs;
        cs.spec = "procedural:160x90";
        cs.origin_x = 300;
        cs.origin_y = 120;
        ASSERT_EQ(oh_clip_setup(f.inst, clip, cs, &e), 0) << e;
    }
    f.set("mode", "Auto (Brightest Lights)");
    ASSERT_EQ(f.render().status, kOfxStatOK);
    ASSERT_EQ(oh_overlay_draw(f.inst, 0), kOfxStatOK);
    int markers = 0;
    for (const OhDrawCall &c : oh_draw_calls(f.inst)) {
        if (c.op != OH_DRAW_PRIM || c.points.size() != 28)
            continue;
        // The average of a marker's 28 points is its centre. It must fall within 300 to 460 and
        // 120 to 210; markers that ignored the origin would lie between 0 and 160 instead.
        double x = 0, y = 0;
        for (const OfxPointD &q : c.points) {
            x += q.x / 28;
            y += q.y / 28;
        }
        EXPECT_GE(x, 300);
        EXPECT_LE(x, 460);
        EXPECT_GE(y, 120);
        EXPECT_LE(y, 210);
        markers++;
    }
    EXPECT_GE(markers, 2);
}

TEST(FqOverlay, DragsTheLightInOneUndoBlock)
{
    Fixture f(OhConfig(), "procedural:160x90");
    ASSERT_TRUE(f.inst);
    // 18 pixel-scale units from the crosshair still grabs it; 19 does not.
    f.set("lightPos", "0.5,0.5");
    oh_clear_records(f.inst);
    // The light is at (80, 45). A press 19 units away is declined, and the motion after it must be
    // declined too, because no drag has begun.
    EXPECT_EQ(oh_overlay_pen(f.inst, OH_PEN_DOWN, 80 + 19, 45, 0), kOfxStatReplyDefault);
    EXPECT_EQ(oh_overlay_pen(f.inst, OH_PEN_MOTION, 90, 45, 0), kOfxStatReplyDefault);
    ASSERT_EQ(oh_overlay_pen(f.inst, OH_PEN_DOWN, 80 + 18, 45, 0), kOfxStatOK);
    ASSERT_EQ(oh_overlay_pen(f.inst, OH_PEN_MOTION, 100, 60, 0), kOfxStatOK);
    ASSERT_EQ(oh_overlay_pen(f.inst, OH_PEN_UP, 110, 30, 0), kOfxStatOK);
    std::vector<double> v = f.values("lightPos");
    ASSERT_EQ(v.size(), 2u);
    // The pen took hold 18 units right of the light, so letting go at 110 puts the light at 92,
    // which is 0.575 of the width. Without the offset the light would jump to the pen.
    EXPECT_NEAR(v[0], (110 - 18) / 160.0, 1e-9);  // the grab offset is kept
    EXPECT_NEAR(v[1], 30 / 90.0, 1e-9);
    // The parameter had no keys, so the drag changes its constant value and must not start an
    // animation.
    EXPECT_EQ(oh_num_keys(f.inst, "lightPos"), 0);
    std::vector<OhEditRecord> ed = oh_edits(f.inst);
    ASSERT_EQ(ed.size(), 2u);
    EXPECT_TRUE(ed[0].begin);
    EXPECT_EQ(ed[0].label, "NARV Flares light position");
    EXPECT_FALSE(ed[1].begin);
    // The press, the motion and the release were each accepted, and each is expected to ask for a
    // redraw.
    EXPECT_GE(oh_counters(f.inst).redraws, 3);
    // With keys, a drag writes a key at the current time.
    f.set("lightPos", "0.5,0.5", 0);
    ASSERT_EQ(oh_overlay_pen(f.inst, OH_PEN_DOWN, 80, 45, 4), kOfxStatOK);
    ASSERT_EQ(oh_overlay_pen(f.inst, OH_PEN_UP, 40, 45, 4), kOfxStatOK);
    EXPECT_EQ(oh_num_keys(f.inst, "lightPos"), 2);
    EXPECT_NEAR(f.values("lightPos", 4)[0], 0.25, 1e-9);
    // Auto mode declines the pen.
    f.set("mode", "Auto (Brightest Lights)");
    // The pen is exactly on the light at this time, so a miss cannot be the reason for the
    // refusal; only the mode can.
    EXPECT_EQ(oh_overlay_pen(f.inst, OH_PEN_DOWN, 40, 45, 4), kOfxStatReplyDefault);
}

}  // namespace

namespace {

// Without the host's draw suite the overlay falls back to OpenGL, which this
// machine does not have: it answers "default" and draws nothing.
// Pen positions that are no point (NaN, infinite) neither start a drag nor
// reach Light Position, also in the middle of a drag.
TEST(FqOverlay, NonFinitePenPositionsAreDeclined)
{
    Fixture f(OhConfig(), "procedural:160x90");
    ASSERT_TRUE(f.inst);
    f.set("lightPos", "0.5,0.5");
    for (double bad : {(double)NAN, (double)INFINITY, -(double)INFINITY}) {
        // A bad press must not start a drag, so the release that follows, with a bad y, finds
        // nothing to end and is declined as well.
        EXPECT_EQ(oh_overlay_pen(f.inst, OH_PEN_DOWN, bad, 45, 0), kOfxStatReplyDefault);
        EXPECT_EQ(oh_overlay_pen(f.inst, OH_PEN_UP, 80, bad, 0), kOfxStatReplyDefault);
    }
    // Starts a valid drag with no grab offset. The bad motion is declined without ending it, so
    // the release at (96, 54) still sets the light to 0.6 of both width and height.
    ASSERT_EQ(oh_overlay_pen(f.inst, OH_PEN_DOWN, 80, 45, 0), kOfxStatOK);
    EXPECT_EQ(oh_overlay_pen(f.inst, OH_PEN_MOTION, NAN, NAN, 0), kOfxStatReplyDefault);
    ASSERT_EQ(oh_overlay_pen(f.inst, OH_PEN_UP, 96, 54, 0), kOfxStatOK);
    std::vector<double> v = f.values("lightPos");
    ASSERT_EQ(v.size(), 2u);
    EXPECT_NEAR(v[0], 0.6, 1e-9);
    EXPECT_NEAR(v[1], 0.6, 1e-9);
}

TEST(FqOverlay, WithoutADrawSuiteNothingIsDrawn)
{
    OhConfig cfg;
    cfg.faults.withhold_suites.push_back({"OfxDrawSuite", -1});
    Fixture f(cfg, "procedural:160x90");
    ASSERT_TRUE(f.inst);
    // The overlay answers kOfxStatReplyDefault, which in OFX means that the action was not
    // handled, and records no draw calls. Pen handling does not need the draw suite, which the
    // drag below shows by moving the light to 120 / 160 = 0.75.
    EXPECT_EQ(oh_overlay_draw(f.inst, 0), kOfxStatReplyDefault);
    EXPECT_TRUE(oh_draw_calls(f.inst).empty());
    // The pen still drags the light.
    f.set("lightPos", "0.5,0.5");
    ASSERT_EQ(oh_overlay_pen(f.inst, OH_PEN_DOWN, 80, 45, 0), kOfxStatOK);
    ASSERT_EQ(oh_overlay_pen(f.inst, OH_PEN_UP, 120, 45, 0), kOfxStatOK);
    EXPECT_NEAR(f.values("lightPos")[0], 0.75, 1e-9);
}

}  // namespace
