// The NARV Flares bundle through the test host: record and Load, the
// description and its 76 parameters, presets written on a user edit, the
// position-keys button, the identity and frames-needed rules, and the render:
// the manual light with occlusion and colour, the views and blends, render
// windows, row layouts, diagnostics lines and the host-queue Metal road.
#include "ofxhost.h"

#ifdef FQ_METAL_SIM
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

struct HostDeleter {
    void operator()(OhHost *h) const { oh_host_destroy(h); }
};
typedef std::unique_ptr<OhHost, HostDeleter> HostPtr;

// Each test runs in a process of its own (gtest_discover_tests), so the
// diagnostics log of one test starts empty and logs its first 30 renders.
std::string diag_dir()
{
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/fq_host_test_XXXXXX";
        const char *d = mkdtemp(tmpl);
        dir = d ? d : "/tmp";
        setenv("NARV_DIAG_DIR", dir.c_str(), 1);
        unsetenv("NARV_DIAG");
    }
    return dir;
}

std::string last_log_line()
{
    std::ifstream f(diag_dir() + "/NARV Flares.log");
    std::string line, last;
    while (std::getline(f, line))
        if (!line.empty())
            last = line;
    return last;
}

struct Fixture {
    HostPtr host;
    OhInstance *inst = nullptr;
    explicit Fixture(const OhConfig &cfg = OhConfig(), const char *input = "procedural:160x90",
                     const char *comps = "")
    {
        diag_dir();
        host.reset(oh_host_create(cfg));
        std::string err;
        OfxStatus st = oh_host_load(host.get(), FQ_BUNDLE, &err);
        EXPECT_EQ(st, kOfxStatOK) << err;
        inst = oh_instance_create(host.get(), "filter", &st, &err);
        EXPECT_NE(inst, nullptr) << err;
        if (inst) {
            OhClipSetup cs;
            cs.spec = input;
            cs.components = comps;
            EXPECT_EQ(oh_clip_setup(inst, "Source", cs, &err), 0) << err;
        }
    }
    ~Fixture()
    {
        if (inst)
            oh_instance_destroy(inst);
    }
    std::vector<double> values(const char *name, double t = NAN)
    {
        std::vector<double> v;
        EXPECT_EQ(oh_get_values(inst, name, t, &v), 0) << name;
        return v;
    }
    double get(const char *name)
    {
        std::vector<double> v = values(name);
        return v.empty() ? NAN : v[0];
    }
    void set(const char *name, const char *text, double t = NAN)
    {
        std::string err;
        ASSERT_EQ(oh_set_text(inst, name, text, t, &err), 0) << name << ": " << err;
    }
    OhRenderResult render(double t = 0, const OhRenderOpts &o = OhRenderOpts())
    {
        OhRenderResult r;
        oh_render(inst, t, o, &r);
        return r;
    }
};

// Pixel (x, y) of a result, y from the bottom row as the plug-in sees it.
const float *px(const OhRenderResult &r, int x, int y)
{
    const NhImage &im = r.image;
    return &im.px[((size_t)(im.h - 1 - y) * im.w + x) * im.comps];
}

double max_diff(const NhImage &a, const NhImage &b)
{
    if (a.px.size() != b.px.size() || a.px.empty())
        return INFINITY;
    double m = 0;
    for (size_t i = 0; i < a.px.size(); i++)
        m = fmax(m, fabs((double)a.px[i] - b.px[i]));
    return m;
}

bool all_finite(const NhImage &a)
{
    for (float v : a.px)
        if (!isfinite(v))
            return false;
    return true;
}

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

TEST(FqHost, DescribeEffectGroupsAndParameters)
{
    HostPtr h(oh_host_create(OhConfig()));
    std::string err;
    ASSERT_EQ(oh_host_load(h.get(), FQ_BUNDLE, &err), kOfxStatOK) << err;
    OhEffectInfo e;
    ASSERT_EQ(oh_effect_info(h.get(), "general", &e), kOfxStatOK);
    EXPECT_EQ(e.label, "NARV Flares");
    EXPECT_EQ(e.grouping, "NARV Orvanta");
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

    std::vector<const OhParamInfo *> groups, params;
    for (const OhParamInfo &p : e.params)
        (p.type == "OfxParamTypeGroup" ? groups : params).push_back(&p);
    ASSERT_EQ(groups.size(), 11u);
    const char *glabels[] = {"FLARE",       "POSITION & TRACKING", "AUTO LIGHTS",
                             "OCCLUSION",   "GLOW & HALO",         "RAYS",
                             "ANAMORPHIC STREAK", "GHOSTS & IRIS", "RINGS & RAINBOW",
                             "GLASS DUST",  "OUTPUT"};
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

    auto find = [&](const char *n) -> const OhParamInfo * {
        for (const OhParamInfo *p : params)
            if (p->name == n)
                return p;
        return nullptr;
    };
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
    const FlareSettings &s = kPresets[preset].s;
    for (int i = 0; i < FQ_MAP_COUNT; i++) {
        const FlareMapRow &m = kMap[i];
        std::vector<double> v = f.values(m.name);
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

TEST(FqHost, PresetsAreWrittenOnAUserEditInOneUndoBlock)
{
    Fixture f;
    ASSERT_TRUE(f.inst);
    expect_preset(f, 0);
    EXPECT_EQ(f.get("irisBlades"), 2);  // "6 blades"
    f.set("brightness", "2.5");
    f.set("scale", "0.7");
    f.set("mode", "2");
    f.set("lightPos", "0.1,0.9");
    f.set("threshold", "0.5");
    f.set("occlusion", "0.4");
    for (int p = FQ_PRESET_COUNT - 1; p >= 0; p--) {
        SCOPED_TRACE(kPresets[p].name);
        oh_clear_records(f.inst);
        f.set("preset", kPresets[p].name);
        expect_preset(f, p);
        std::vector<OhEditRecord> ed = oh_edits(f.inst);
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

TEST(FqHost, ClearPositionKeysAndTrackButtons)
{
    Fixture f;
    ASSERT_TRUE(f.inst);
    f.set("lightPos", "0.2,0.3", 0);
    f.set("lightPos", "0.6,0.7", 10);
    ASSERT_EQ(oh_num_keys(f.inst, "lightPos"), 2);
    oh_set_time(f.inst, 5);
    std::vector<double> mid = f.values("lightPos", 5);
    oh_clear_records(f.inst);
    ASSERT_EQ(oh_press(f.inst, "trackClear", 5), kOfxStatOK);
    EXPECT_EQ(oh_num_keys(f.inst, "lightPos"), 0);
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

    // The tracker is not in this build: the buttons say so and write no key.
    ASSERT_EQ(oh_press(f.inst, "trackFwd", 5), kOfxStatOK);
    ASSERT_EQ(oh_get_string(f.inst, "trackInfo", NAN, &info), 0);
    EXPECT_EQ(info, "tracking is not available in this build");
    EXPECT_EQ(oh_num_keys(f.inst, "lightPos"), 0);
}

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
    struct Case {
        const char *mode, *smooth, *occ, *live, *ref;
        double a, b;  // relative to t = 10
    };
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
    Fixture f(OhConfig(), "procedural:160x90", "RGBA");
    ASSERT_TRUE(f.inst);
    f.set("sourceColour", "0");
    f.set("view", "Flare Only (for Add composite)");
    f.set("lightPos", "0.25,0.6");
    OhRenderResult r = f.render();
    ASSERT_EQ(r.status, kOfxStatOK);
    ASSERT_EQ(r.image.w, 160);
    ASSERT_EQ(r.image.comps, 4);
    FlareSettings s = kPresets[0].s;
    s.brightness = 1;
    s.scale = 1;
    s.tint[0] = s.tint[1] = s.tint[2] = 1;
    FlareLight l = {(float)(0.25 * 160), (float)(0.6 * 90), 1, 1, 1, 1, 1};
    std::vector<float> buf(160 * 90 * 3, 0.0f);
    fq_render_flares(buf.data(), 160, 90, &l, 1, &s, 0);
    double m = 0;
    for (int y = 0; y < 90; y++)
        for (int x = 0; x < 160; x++) {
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
    f.set("occSmooth", "0");
    // The procedural picture's lower-left patch area: find a dark and a
    // bright point by sampling the Source.
    f.set("brightness", "0");
    f.set("view", "0");
    OhRenderResult src = f.render();
    f.set("brightness", "1");
    f.set("view", "1");
    int dx = -1, dy = -1, bx = -1, by = -1;
    for (int y = 10; y < 80 && (dx < 0 || bx < 0); y += 2)
        for (int x = 10; x < 150; x += 2) {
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
    const double dnx = (dx + 0.5) / 160, dny = (dy + 0.5) / 90;
    const double bnx = (bx + 0.5) / 160, bny = (by + 0.5) / 90;
    EXPECT_GT(energy(dnx, dny, "0"), 10.0);
    EXPECT_NEAR(energy(dnx, dny, "1"), 0.0, 1e-6);
    EXPECT_GT(energy(bnx, bny, "1"), 10.0);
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
    const float L = 0.2126f * s[0] + 0.7152f * s[1] + 0.0722f * s[2];
    const float g = (L < 0 ? 0 : (L > 1 ? 1 : L)) * 0.35f;
    EXPECT_NEAR(p[0], g, 1e-6);
    EXPECT_NEAR(p[1], g, 1e-6);
    EXPECT_EQ(p[3], 1.0f);
    // Auto modes mark the pixels above the threshold (green).
    f.set("mode", "1");
    f.set("threshold", "0");
    OhRenderResult a = f.render();
    const float *q = px(a, 5, 5);
    EXPECT_NEAR(q[0], 0.15f, 1e-6);
    EXPECT_NEAR(q[1], 0.95f, 1e-6);
}

TEST(FqHost, WindowOutsideTheSourceIsZeroAndRowLayoutsAgree)
{
    Fixture f(OhConfig(), "procedural:64x40", "RGBA");
    ASSERT_TRUE(f.inst);
    OhRenderResult base = f.render();
    ASSERT_EQ(base.status, kOfxStatOK);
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
    o.output_bounds = {-8, -4, 72, 44};
    OhRenderResult r = f.render(0, o);
    ASSERT_EQ(r.status, kOfxStatOK);
    ASSERT_EQ(r.image.w, 80);
    ASSERT_EQ(r.image.h, 48);
    // (x, y) in output pixels from the bottom-left of the bounds
    for (int c = 0; c < 4; c++) {
        EXPECT_EQ(px(r, 0, 0)[c], 0.0f);
        EXPECT_EQ(px(r, 79, 47)[c], 0.0f);
    }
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
    EXPECT_NE(l.find("path=cpu  96x54"), std::string::npos) << l;
    EXPECT_EQ(l.find("note="), std::string::npos) << l;
    f.set("processing", "CPU only");
    f.render();
    EXPECT_NE(last_log_line().find("path=cpu (CPU only)  96x54"), std::string::npos);
    f.set("processing", "0");
    // The automatic lights and live tracking are not in this build yet: the
    // render draws the manual light and says so.
    f.set("mode", "Auto (Brightest Lights)");
    ASSERT_EQ(f.render().status, kOfxStatOK);
    EXPECT_NE(last_log_line().find("note=auto lights not built: manual light at Light Position"),
              std::string::npos)
        << last_log_line();
    f.set("mode", "0");
    f.set("liveTrack", "1");
    ASSERT_EQ(f.render().status, kOfxStatOK);
    EXPECT_NE(last_log_line().find("note=live tracking not built"), std::string::npos);
}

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
OhConfig metal_cfg()
{
    OhConfig cfg;
    cfg.metal = ohm_hooks();
    return cfg;
}

// With Metal on, the flare is drawn on the CPU inside a kernel-less session on
// the host's queue, and comes out as the plain CPU road draws it.
TEST(FqHostMetal, CpuOnTheHostQueueMatchesTheCpuRoad)
{
    for (const char *comps : {"RGBA", "RGB"}) {
        SCOPED_TRACE(comps);
        Fixture f(metal_cfg(), "procedural:96x54", comps);
        ASSERT_TRUE(f.inst);
        f.set("occlusion", "0.5");
        OhRenderResult cpu = f.render();
        OhRenderOpts o;
        o.metal = true;
        OhRenderResult m = f.render(0, o);
        ASSERT_EQ(m.status, kOfxStatOK);
        EXPECT_EQ(max_diff(cpu.image, m.image), 0);
        std::string l = last_log_line();
        EXPECT_NE(l.find("path=cpu-on-host-queue  96x54"), std::string::npos) << l;
        EXPECT_NE(l.find("note=GPU program unavailable ("), std::string::npos) << l;
        f.set("processing", "CPU only");
        m = f.render(0, o);
        ASSERT_EQ(m.status, kOfxStatOK);
        EXPECT_EQ(max_diff(cpu.image, m.image), 0);
        l = last_log_line();
        EXPECT_NE(l.find("path=cpu-on-host-queue (CPU only)  96x54"), std::string::npos) << l;
        EXPECT_EQ(l.find("GPU program unavailable"), std::string::npos) << l;
        f.set("processing", "0");
        f.set("view", "Source Detect (debug)");
        OhRenderResult d0 = f.render();
        OhRenderResult d1 = f.render(0, o);
        ASSERT_EQ(d1.status, kOfxStatOK);
        EXPECT_EQ(max_diff(d0.image, d1.image), 0);
        EXPECT_EQ(oh_live_images(f.inst), 0);
    }
}

TEST(FqHostMetal, UnequalBoundsAreUnsupported)
{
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
