// NARV Vistrel through the test host: the parameter set, presets written
// into the parameters, the frames-needed and identity answers, the render
// roads with their images and row layouts, and the viewer overlay.
#include "ofxhost.h"
#include "ofxhost_testutil.h"

#include "rt_core.h"
#include "sq_core.h"
#include "sq_presets.h"

#ifdef VISTREL_METAL_SIM
#include "metal_sim.h"
#include "ofxhost_metal.h"
#endif

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// The folder is made on the first call and then shared by all tests of the process, so the log
// lines of every fixture end up in one place.
const std::string &diag_dir()
{
    static const std::string d = oh_diag_sandbox("vistrel_host");
    return d;
}

// Path and note of the plug-in's last log line.
std::string last_field(const char *key)
{
    // Reads the newest line only, so a caller has to ask right after the render it means, before
    // another one logs.
    const std::string last = oh_last_log_line(diag_dir(), "Vistrel");
    const size_t p = last.find(key);
    if (p == std::string::npos)
        return "";
    // A value runs from behind its key to the next double space, or to the end of the line for the
    // last field. Single spaces belong to it, so "cpu (CPU only)" comes back whole. A missing key
    // gives an empty string.
    const size_t b = p + strlen(key);
    const size_t e = last.find("  ", b);
    return last.substr(b, e == std::string::npos ? std::string::npos : e - b);
}
std::string last_path() { return last_field("path="); }
std::string last_note() { return last_field("note="); }

OhConfig config()
{
    // Called for its effect alone: the log folder has to be set up before a fixture loads the
    // plug-in and renders.
    diag_dir();
    OhConfig cfg;
    // The clip covers frames 0 to 100. Tests that need frames before 0 move the start, and one
    // renders at -5 because nothing is there.
    cfg.frame_first = 0;
    cfg.frame_last = 100;
#ifdef VISTREL_METAL_SIM
    cfg.metal = ohm_hooks();
#endif
    return cfg;
}

// A small screen on the CPU: its signal raster follows the picture.
void small_screen(OhFixture &f, int w, int h)
{
    // Choice 1 is the CPU. A test that wants another road has to set processing after this call,
    // or it is overwritten here.
    f.set("processing", "1");
    f.set("res_x", std::to_string(w).c_str());
    f.set("res_y", std::to_string(h).c_str());
}

// The pointer leads into e.params and lives only as long as that does. Null means that there is no
// such parameter, which some checks want.
const OhParamInfo *param(const OhEffectInfo &e, const std::string &name)
{
    for (const OhParamInfo &p : e.params)
        if (p.name == name)
            return &p;
    return nullptr;
}

TEST(VistrelParams, OrderCountsAndShapes)
{
    OhFixture f(VISTREL_BUNDLE, "filter", config(), "procedural:32x18");
    OhEffectInfo e;
    ASSERT_EQ(oh_effect_info(f.host.get(), "filter", &e), kOfxStatOK);
    ASSERT_EQ(e.clips.size(), 2u);
    EXPECT_EQ(e.clips[0].name, "Source");
    EXPECT_EQ(e.clips[0].temporal, 1);
    EXPECT_EQ(e.clips[0].components,
              (std::vector<std::string>{"OfxImageComponentRGBA", "OfxImageComponentRGB"}));
    EXPECT_EQ(e.clips[1].name, "Output");

    // The screen fields are counted from the core's own table, so a field added there raises the
    // expected number by itself. Only n is used; the returned table is not.
    int n = 0;
    sq_param_table(&n);
    // processing, 10 groups, 70 look rows, the screen group and its three
    // choices, 7 screen groups, the camera moves, every screen field but
    // time and ss, the handle switch.
    ASSERT_EQ((int)e.params.size(), 1 + 10 + 70 + 1 + 3 + 7 + 1 + (n - 2) + 1);
    std::vector<std::string> names;
    for (const OhParamInfo &p : e.params)
        names.push_back(p.name);
    const std::vector<std::string> head = {"processing", "grpFormat", "grpPicture", "grpTape",
                                           "grpPlayback", "grpDigital", "grpCamera", "grpTime",
                                           "grpBurn", "grpStamp", "grpOsd", "rt_preset"};
    // The order is checked as well as the count: processing is 0, the ten groups are 1 to 10, and
    // the 70 look rows run from 11 to 80.
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 12), head);
    EXPECT_EQ(names[80], "rt_osdBattery");
    const std::vector<std::string> screen = {"grpScreen", "character", "quality", "input_space",
                                             "grpHousing", "grpMacro", "grpPixels", "grpResponse",
                                             "grpTemporal", "grpFilmed", "grpScene", "camera_preset"};
    // From 81 on come the screen group, its three choices, seven groups and the camera moves,
    // which ends at 92. The first screen field is therefore number 93.
    EXPECT_EQ(std::vector<std::string>(names.begin() + 81, names.begin() + 93), screen);
    EXPECT_EQ(names[93], "screen_aspect");
    EXPECT_EQ(names.back(), "mc_handles");
    // These are the two fields of the table that the expected count leaves out: they must not show
    // up as parameters.
    EXPECT_EQ(param(e, "time"), nullptr);
    EXPECT_EQ(param(e, "ss"), nullptr);

    // The removed burn feature: hidden, and said to do nothing.
    int hidden = 0;
    for (const OhParamInfo &p : e.params)
        if (p.secret) {
            hidden++;
            if (p.name != "grpBurn") {
                EXPECT_EQ(p.parent, "grpBurn") << p.name;
                EXPECT_EQ(p.hint, "Removed in 1.3.2 (kept only so that old projects open). Has no effect.");
            }
        }
    // The group itself and the eleven parameters inside it.
    EXPECT_EQ(hidden, 12);

    // Devices: none, custom, then every preset; the classic ones named so.
    const OhParamInfo *dev = param(e, "character");
    ASSERT_NE(dev, nullptr);
    // Two fixed entries and 44 presets. Option k stands for preset k - 2, so option 12 is preset
    // 10, and the default option 2 is preset 0.
    ASSERT_EQ(dev->options.size(), 46u);
    EXPECT_EQ(dev->options[0], "None (Retro only)");
    EXPECT_EQ(dev->options[2], sq_preset_name(0));
    EXPECT_EQ(dev->options[12], std::string("Classic - ") + sq_preset_name(10));
    EXPECT_EQ(dev->def[0], 2);
    // Camera moves: Custom, then the twelve moves by name.
    const std::vector<std::string> moves = {"Custom",         "Straight Macro", "Reading Glide",  "Low Rake",
                                            "Side Sweep",     "Pixel Hunt",     "Slow Orbit",     "Focus Breathing",
                                            "Handheld Close", "Corner Peek",    "Dutch Lean",     "Desk Distance",
                                            "Tilt Strip"};
    EXPECT_EQ(param(e, "camera_preset")->options, moves);

    // Format defaults are format 1's; the date stamp texts.
    for (int i = 0; i < RT_NPRESET_KEYS; i++) {
        // Asserted for each key, since the default is read through the pointer on the next line.
        // The keys carry the prefix rt_ as parameters and stand without it in the core's list.
        const OhParamInfo *p = param(e, std::string("rt_") + rt_preset_keys[i]);
        ASSERT_NE(p, nullptr) << rt_preset_keys[i];
        // Rows of the format table start at 0 while option 0 of the parameter is "Off", so format
        // 1 is row 0.
        EXPECT_NEAR(p->def[0], rt_preset_value(0, i), 1e-9) << p->name;
    }
    EXPECT_EQ(param(e, "rt_line1")->def_s, "JUN. 14 1998");
    EXPECT_EQ(param(e, "rt_line2")->def_s, "3:27:05 PM");
    EXPECT_EQ(param(e, "rt_lines")->increment, 1);
    EXPECT_EQ(param(e, "rt_mix")->increment, 0.01);

    // Screen fields: labels, ranges and steps.
    struct Shape {
        // In a row min and max are the hard limits, and dmin and dmax the range the slider shows.
        // A null label is not checked, and an increment of 0 leaves out the step and the digits.
        const char *name, *label, *type;
        double min, max, dmin, dmax, increment;
        int digits;
    };
    const Shape shapes[] = {
        {"mc_distance", nullptr, kOfxParamTypeDouble, 0.03, 30, 0.05, 4, 0.001, 3},
        {"bloom_radius", nullptr, kOfxParamTypeDouble, 0, 300, 0, 150, 1, 1},
        {"halation_radius", nullptr, kOfxParamTypeDouble, 0, 100, 0, 40, 0.1, 3},
        {"mask_strength", nullptr, kOfxParamTypeDouble, 0, 1, 0, 1, 0.001, 3},
        {"res_x", "Resolution X", kOfxParamTypeInteger, 0, 8192, 0, 3840, 0, 0},
        {"mask_count", "Mask Pitch (triads across)", kOfxParamTypeDouble, 10, 4000, 40, 1500, 1, 1},
        {"bulge_cyl", "Cylindrical Tube", kOfxParamTypeBoolean, 0, 0, 0, 0, 0, 0},
        {"fit", "Picture Fit", kOfxParamTypeChoice, 0, 0, 0, 0, 0, 0},
    };
    for (const Shape &s : shapes) {
        SCOPED_TRACE(s.name);
        const OhParamInfo *p = param(e, s.name);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->type, s.type);
        if (s.label) {
            EXPECT_EQ(p->label, s.label);
        }
        // Choices and switches have no ranges to compare, so their rows only check the type and
        // the label.
        if (s.type == std::string(kOfxParamTypeChoice) || s.type == std::string(kOfxParamTypeBoolean))
            continue;
        EXPECT_EQ(p->min[0], s.min);
        EXPECT_EQ(p->max[0], s.max);
        EXPECT_EQ(p->dmin[0], s.dmin);
        EXPECT_EQ(p->dmax[0], s.dmax);
        if (s.increment > 0) {
            EXPECT_DOUBLE_EQ(p->increment, s.increment);
            EXPECT_EQ(p->digits, s.digits);
        }
    }
    EXPECT_NE(param(e, "bulge")->hint.find("Barrel distortion of a bulging tube"), std::string::npos);
    EXPECT_EQ(param(e, "mc_screen_cm")->hint.find("Real screen height"), param(e, "mc_screen_cm")->hint.find("Real"));
    // The switch only shows or hides handles in the viewer, so changing it must not make the host
    // render again.
    EXPECT_EQ(param(e, "mc_handles")->evaluate_on_change, 0);
    // A default outside a display range widens the range.
    for (const OhParamInfo &p : e.params)
        if (p.type == kOfxParamTypeDouble && p.parent.rfind("grp", 0) == 0 && !p.def.empty()) {
            // Only number fields inside a group that have a default are compared.
            EXPECT_LE(p.dmin[0], p.def[0]) << p.name;
            EXPECT_GE(p.dmax[0], p.def[0]) << p.name;
        }
}

// The edit blocks recorded since the last clear: labels of the begins, and
// whether every begin has its end.
std::vector<std::string> edit_labels(OhInstance *inst, bool *balanced)
{
    // Reads what the host has recorded, so a caller clears the records just before the action it
    // looks at. The labels come in the order in which the blocks were begun.
    std::vector<std::string> labels;
    int depth = 0;
    for (const OhEditRecord &r : oh_edits(inst)) {
        if (r.begin)
            labels.push_back(r.label), depth++;
        else
            depth--;
    }
    *balanced = depth == 0;
    return labels;
}

TEST(VistrelParams, FormatsAreWrittenInOneEditAndHandEditsMakeThemCustom)
{
    OhFixture f(VISTREL_BUNDLE, "filter", config(), "procedural:32x18");
    // Creating the fixture may have left records behind; they must not count as edits of the
    // format.
    oh_clear_records(f.inst);
    f.set("rt_preset", "DV Skate Tape");
    bool balanced = false;
    // All the values of a format go into one edit block, so that the user undoes the choice in one
    // step.
    EXPECT_EQ(edit_labels(f.inst, &balanced), std::vector<std::string>{"NARV Vistrel format"});
    EXPECT_TRUE(balanced);
    for (int i = 0; i < RT_NPRESET_KEYS; i++)
        EXPECT_NEAR(f.get((std::string("rt_") + rt_preset_keys[i]).c_str()), rt_preset_value(6, i), 1e-6)
            << rt_preset_keys[i];
    // Its own writes started nothing further: the format stays.
    EXPECT_EQ(f.get("rt_preset"), 7);
    for (const OhChangeRecord &c : oh_changes(f.inst))
        if (c.depth > 0) {
            EXPECT_EQ(c.reason, "OfxChangePluginEdited") << c.name;
        }

    // Neither choice owns any values. The line count is put at 300 first, so that a write by
    // either of them would show.
    for (const char *still : {"Off (no recording look)", "Custom"}) {
        f.set("rt_lines", "300");
        f.set("rt_preset", still);
        // The choice is made once before the records are cleared and once after, so that only the
        // second one is judged.
        oh_clear_records(f.inst);
        f.set("rt_preset", still);
        EXPECT_TRUE(edit_labels(f.inst, &balanced).empty()) << still;
        EXPECT_EQ(f.get("rt_lines"), 300) << still;
    }

    f.set("rt_preset", "Newsroom Dub");
    f.set("rt_mix", "0.5");  // not a format key
    // The mix is no part of a format, so moving it leaves "Newsroom Dub", option 5, selected.
    EXPECT_EQ(f.get("rt_preset"), 5);
    f.set("rt_lines", "200");
    // Option 11 is Custom. The value typed by hand stays, and only the name of the format gives
    // way.
    EXPECT_EQ(f.get("rt_preset"), 11);
    EXPECT_EQ(f.get("rt_lines"), 200);
    oh_clear_records(f.inst);
    f.set("rt_lines", "250");  // with Custom nothing else moves
    EXPECT_EQ(f.get("rt_preset"), 11);
    // Counts the changes made inside another change. With Custom already selected the plug-in has
    // nothing to correct, so there must be none.
    int nested = 0;
    for (const OhChangeRecord &c : oh_changes(f.inst))
        nested += c.depth > 0;
    EXPECT_EQ(nested, 0);
}

TEST(VistrelParams, DeviceAndCameraPresetsKeepWhatTheyDoNotOwn)
{
    OhFixture f(VISTREL_BUNDLE, "filter", config(), "procedural:32x18");
    // These four get values of their own first, so that a device preset writing to them would be
    // noticed.
    f.set("seed", "7");
    f.set("quality", "Max");
    f.set("input_space", "Scene Linear");
    f.set("mc_distance", "2.5");
    oh_clear_records(f.inst);
    f.set("character", "5");  // device preset 3
    bool balanced = false;
    EXPECT_EQ(edit_labels(f.inst, &balanced), std::vector<std::string>{"NARV Vistrel device"});
    // Option 5 minus the two fixed entries is preset 3, which the core is asked for directly
    // below. The parameters are compared with its answer and not with numbers written out here.
    EXPECT_TRUE(balanced);
    SQParams want;
    sq_apply_preset(3, &want);
    EXPECT_NEAR(f.get("screen_aspect"), want.screen_aspect, 1e-9);
    // The core keeps the mask type as a floating value while the parameter holds whole numbers, so
    // the expected one is rounded to the nearest.
    EXPECT_EQ(f.get("mask_type"), floor(want.mask_type + 0.5));
    EXPECT_NEAR(f.get("mc_screen_cm"), want.mc_screen_cm, 1e-9);
    EXPECT_EQ(f.get("seed"), 7);
    EXPECT_EQ(f.get("quality"), 3);
    EXPECT_EQ(f.get("input_space"), 1);
    EXPECT_EQ(f.get("mc_distance"), 2.5);  // a device writes no camera control
    EXPECT_EQ(f.get("character"), 5);

    // The screen height belongs to the device. It is remembered to show that a camera move leaves
    // it as the device set it.
    const double screenCm = f.get("mc_screen_cm");
    oh_clear_records(f.inst);
    f.set("camera_preset", "4");
    EXPECT_EQ(edit_labels(f.inst, &balanced), std::vector<std::string>{"NARV Vistrel camera preset"});
    SQParams cam;
    // The move is applied over the defaults, so cam holds a full set of values. Option 4 is move
    // 3, because Custom takes option 0.
    sq_defaults(&cam);
    sq_campreset_apply(3, &cam);
    // Choosing a move also switches the camera on.
    EXPECT_EQ(f.get("mc_on"), 1);
    EXPECT_NEAR(f.get("mc_distance"), cam.mc_distance, 1e-9);
    EXPECT_NEAR(f.get("mc_focal"), cam.mc_focal, 1e-9);
    EXPECT_EQ(f.get("mc_screen_cm"), screenCm);
    EXPECT_NEAR(f.get("screen_aspect"), want.screen_aspect, 1e-9);

    // "None" and "Custom" write nothing.
    for (const char *still : {"None (Retro only)", "Custom"}) {
        // Cleared on every turn, so that the edits of one choice are not counted for the other.
        oh_clear_records(f.inst);
        f.set("character", still);
        EXPECT_TRUE(edit_labels(f.inst, &balanced).empty()) << still;
    }
}

struct Range {
    double lo, hi;
};

// Picks the range of frames asked of Source. When there is none both ends are NaN, which equals
// nothing, so the comparison in the caller fails instead of passing by chance.
Range frames_of(const OhRenderResult &r)
{
    for (const auto &f : r.frames)
        if (f.first == "Source")
            return {f.second.min, f.second.max};
    return {NAN, NAN};
}

TEST(VistrelTemporal, FramesNeededTable)
{
    // fps is the rate of the clip and t the frame rendered; lo and hi are the first and last
    // Source frame that the plug-in may ask for.
    struct Case {
        const char *what;
        std::vector<std::pair<const char *, const char *>> params;
        double fps, t, lo, hi;
    };
    // The tape look reaches one frame back, or two when 15 frames per second are made from 30.
    // Framing alone needs just its own frame. A persistent screen reaches four back: at 10 that is
    // 6 to 10. At 2 it would be -2, but the range stops at 0, although the clip here begins at
    // -10. The tape look has no such stop: at -3 it asks for -4.
    const Case cases[] = {
        {"no device, tape", {{"character", "0"}}, 24, 10, 9, 10},
        {"no device, 15 fps on 30", {{"character", "0"}, {"rt_targetFps", "15"}}, 30, 10, 8, 10},
        {"no device, framing only", {{"character", "0"}, {"rt_preset", "0"}, {"rt_aspect", "5"}}, 24, 10, 10, 10},
        {"persistent screen, no look", {{"rt_preset", "0"}, {"rt_aspect", "0"}, {"persistence", "0.7"}}, 24, 10, 6, 10},
        {"persistent screen at 2", {{"rt_preset", "0"}, {"persistence", "0.7"}}, 24, 2, 0, 2},
        {"negative time", {{"character", "0"}}, 24, -3, -4, -3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OhConfig cfg = config();
        cfg.frame_rate = c.fps;
        // Set before the fixture is made, so that the row at time -3 still has frames before it.
        cfg.frame_first = -10;
        OhFixture f(VISTREL_BUNDLE, "filter", cfg, "procedural:24x16");
        small_screen(f, 24, 16);
        // The rows come after small_screen, so what they set is what counts.
        for (const auto &p : c.params)
            f.set(p.first, p.second);
        OhRenderResult r = f.render(c.t);
        EXPECT_EQ(r.status, kOfxStatOK) << r.error;
        const Range g = frames_of(r);
        EXPECT_EQ(g.lo, c.lo);
        EXPECT_EQ(g.hi, c.hi);
    }
}

TEST(VistrelTemporal, IdentityTable)
{
    struct Case {
        const char *what;
        std::vector<std::pair<const char *, const char *>> params;
        bool identity;
    };
    // Identity means that the host may show Source untouched. A mix of 0 alone is not enough: a
    // changed frame shape, a stamp or the battery sign still draws on the picture. The pillarbox
    // is identity with the format off, but not with a tape format at mix 0.
    const Case cases[] = {
        {"a device", {}, false},
        {"format off, native", {{"character", "0"}, {"rt_preset", "0"}, {"rt_aspect", "0"}}, true},
        {"format off, pillarbox", {{"character", "0"}, {"rt_preset", "0"}, {"rt_aspect", "1"}}, true},
        {"format off, letterbox", {{"character", "0"}, {"rt_preset", "0"}, {"rt_aspect", "5"}}, false},
        {"tape, mix 0, native", {{"character", "0"}, {"rt_mix", "0"}, {"rt_aspect", "0"}}, true},
        {"tape, mix 0, pillarbox", {{"character", "0"}, {"rt_mix", "0"}, {"rt_aspect", "1"}}, false},
        {"tape, mix 0, stamp", {{"character", "0"}, {"rt_mix", "0"}, {"rt_aspect", "0"}, {"rt_stampOn", "1"}}, false},
        {"tape, mix 0, battery", {{"character", "0"}, {"rt_mix", "0"}, {"rt_aspect", "0"}, {"rt_osdBattery", "1"}}, false},
        {"tape", {{"character", "0"}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OhFixture f(VISTREL_BUNDLE, "filter", config(), "procedural:24x16");
        small_screen(f, 24, 16);
        for (const auto &p : c.params)
            f.set(p.first, p.second);
        OhRenderResult r = f.render(3);
        EXPECT_EQ(r.status, kOfxStatOK) << r.error;
        EXPECT_EQ(r.identity, c.identity);
        if (c.identity) {
            // An identity answer also has to name the clip that stands in for the output.
            EXPECT_EQ(r.identity_clip, "Source");
        }
    }
}

// Renders of many kinds, failing ones too: every image the plug-in fetched
// is released, and each render logs its road.
TEST(VistrelRender, EveryImageIsReleasedOnEveryPath)
{
    // rows is the layout of the host's images, refuseEarlier makes the host deny the frames before
    // t, and path is the road expected in the log. A null path leaves the road unchecked.
    struct Case {
        const char *what, *input;
        std::vector<std::pair<const char *, const char *>> params;
        double t;
        bool metal;
        OhRowLayout rows;
        bool refuseEarlier;
        OfxStatus status;
        const char *path;
    };
    // Switches on fields, block smear and a lower frame rate together, for a render with much to
    // fetch and release.
    const std::vector<std::pair<const char *, const char *>> heavyTape = {
        {"character", "0"}, {"rt_preset", "DV Skate Tape"}, {"rt_fieldMode", "1"},
        {"rt_motionBlocking", "0.5"}, {"rt_blockSmear", "0.5"}, {"rt_targetFps", "12"}};
    // The failing rows matter as much as the others: a picture one pixel wide, a time before the
    // clip and top-down rows on Metal each give up at some point, and whatever was fetched by then
    // has to go back. The top-down row keeps the CPU setting of small_screen and is refused all
    // the same.
    const Case cases[] = {
        {"screen and tape", "procedural:24x16", {{"persistence", "0.7"}, {"processing", "1"}}, 6, false, OH_ROWS_POS, false, kOfxStatOK, "cpu (CPU only)"},
        {"screen, first frames", "procedural:24x16", {{"persistence", "0.7"}, {"processing", "1"}}, 1, false, OH_ROWS_POS, false, kOfxStatOK, "cpu (CPU only)"},
        {"tape with fields and blocks", "procedural:24x16", heavyTape, 9, false, OH_ROWS_POS, false, kOfxStatOK, nullptr},
        {"earlier frames refused", "procedural:24x16", {{"persistence", "0.7"}}, 6, false, OH_ROWS_POS, true, kOfxStatOK, nullptr},
        {"one pixel wide", "procedural:1x16", {}, 3, false, OH_ROWS_POS, false, kOfxStatErrUnsupported, "cpu"},
        {"before the clip", "procedural:24x16", {{"character", "0"}}, -5, false, OH_ROWS_POS, false, kOfxStatFailed, "cpu"},
#ifdef VISTREL_METAL_SIM
        {"host Metal, rows top-down", "procedural:24x16", {}, 3, true, OH_ROWS_NEG, false, kOfxStatErrUnsupported, "metal-unsupported"},
        {"host Metal", "procedural:24x16", {{"persistence", "0.7"}, {"processing", "0"}}, 6, true, OH_ROWS_POS, false, kOfxStatOK, "metal-host"},
        {"host Metal, pass-through", "procedural:24x16", {{"character", "0"}, {"rt_preset", "0"}, {"rt_aspect", "0"}}, 3, true, OH_ROWS_POS, false, kOfxStatOK, "pass-through"},
#endif
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OhConfig cfg = config();
        cfg.rows = c.rows;
        if (c.refuseEarlier)
            for (double k = 1; k <= 4; k++) {
                // Only single times are refused: for t = 6 these are 5, 4, 3 and 2, the four
                // frames a persistent screen looks back on. The frame itself can still be had, and
                // the render has to succeed without the others.
                OhImageRefusal ref;
                ref.clip = "Source";
                ref.any_time = false;
                ref.time = c.t - k;
                cfg.faults.refuse_images.push_back(ref);
            }
        // The refusals are part of the configuration, so they have to be in it before the fixture
        // is made.
        OhFixture f(VISTREL_BUNDLE, "filter", cfg, c.input);
        small_screen(f, 24, 16);
        for (const auto &p : c.params)
            f.set(p.first, p.second);
        OhRenderOpts o;
        o.metal = c.metal;
        // Sends the render even where the plug-in would answer identity. Without it the
        // pass-through row would never reach the render code.
        o.skip_identity = true;
        OhRenderResult r = f.render(c.t, o);
        EXPECT_EQ(r.status, c.status) << r.error;
        // Nothing may be open when the render has returned, whatever its status. The counters
        // below add images lost and images released wrongly.
        EXPECT_EQ(oh_live_images(f.inst), 0);
        const OhCounters k = oh_counters(f.inst);
        EXPECT_EQ(k.images_leaked, 0);
        EXPECT_EQ(k.bad_releases, 0);
        // Proves that there was something to release; otherwise the checks above would hold for a
        // render that fetched nothing.
        EXPECT_GT(k.images_fetched, 1);
        if (c.path) {
            EXPECT_EQ(last_path(), c.path);
        }
        if (c.status != kOfxStatOK) {
            // A failed render still writes its log line, with this note in place of a render's
            // own.
            EXPECT_EQ(last_note(), "render failed");
        }
        if (c.status == kOfxStatOK) {
            // Only a successful render has an image worth looking at.
            EXPECT_TRUE(oh_all_finite(r.image));
        }
        if (c.path && std::string(c.path) == "pass-through") {
            // the copy on the host's queue is the source itself, as on the CPU
            OhRenderOpts cpu = o;
            // The same options without the host's queue. Both roads only copy the source, so the
            // difference has to be exactly 0.
            cpu.metal = false;
            OhRenderResult rc = f.render(c.t, cpu);
            ASSERT_EQ(rc.status, kOfxStatOK) << rc.error;
            EXPECT_EQ(last_path(), "pass-through");
            EXPECT_EQ(oh_max_diff(rc.image, r.image), 0);
        }
    }
}

// The same picture whatever the row layout of the host's images.
TEST(VistrelRender, RowLayoutsGiveTheSamePixels)
{
    // One setup for the tape look, one for framing alone and one for a screen with history, so
    // that each kind of render reads and writes all three layouts.
    const std::vector<std::vector<std::pair<const char *, const char *>>> setups = {
        {{"character", "0"}},
        {{"character", "0"}, {"rt_preset", "0"}, {"rt_aspect", "Super 8 Gate"}},
        {{"persistence", "0.5"}},
    };
    for (const auto &ps : setups) {
        SCOPED_TRACE(ps.back().first);
        // Filled by the first layout of the inner loop and compared with the later ones, so
        // OH_ROWS_POS has to stay first in the list.
        NhImage ref;
        for (OhRowLayout rows : {OH_ROWS_POS, OH_ROWS_NEG, OH_ROWS_PAD}) {
            OhConfig cfg = config();
            cfg.rows = rows;
            OhFixture f(VISTREL_BUNDLE, "filter", cfg, "procedural:40x24");
            small_screen(f, 40, 24);
            f.set("processing", "1");
            for (const auto &p : ps)
                f.set(p.first, p.second);
            OhRenderResult r = f.render(4);
            ASSERT_EQ(r.status, kOfxStatOK) << r.error;
            // Counts writes into the padding behind a row. A plug-in that took the row length for
            // the width would be caught here even if the picture looked right.
            EXPECT_EQ(r.pad_writes, 0);
            if (rows == OH_ROWS_POS) {
                ref = r.image;
            } else {
                // Every layout goes through the same CPU code, so no tolerance is allowed.
                EXPECT_EQ(oh_max_diff(ref, r.image), 0) << rows;
            }
        }
    }
}

// An Output larger than the Source goes through the temporary: pixels of the
// window outside the Source are zeros, alpha included; inside, alpha is 1
// with a device and the look's own without one.
TEST(VistrelRender, OutputBeyondTheSource)
{
    for (bool device : {true, false}) {
        SCOPED_TRACE(device ? "device" : "framing only");
        OhFixture f(VISTREL_BUNDLE, "filter", config(), "procedural:32x20");
        small_screen(f, 32, 20);
        f.set("processing", "1");
        if (!device) {
            // The letterbox keeps this setup from being an identity, so the plug-in really
            // renders.
            f.set("character", "0");
            f.set("rt_preset", "0");
            f.set("rt_aspect", "16:9 Letterbox");
        }
        OhRenderOpts o;
        o.has_output_bounds = true;
        // The window is 40 wide and 24 high around a source of 32 x 20. In image coordinates the
        // source begins at x = 0 - (-4) = 4 and y = 0 - (-2) = 2, so it covers 4 to 35 and 2 to
        // 21.
        o.output_bounds = {-4, -2, 36, 22};
        // The output is filled beforehand with a value that is neither 0 nor 1, so a pixel the
        // plug-in forgot to write fails on either side of the border.
        o.output_fill = 0.5f;
        OhRenderResult r = f.render(2, o);
        ASSERT_EQ(r.status, kOfxStatOK) << r.error;
        // These two are asserted, as the loop indexes the pixels with this width and four
        // components.
        ASSERT_EQ(r.image.w, 40);
        ASSERT_EQ(r.image.comps, 4);
        // The loop only collects the result, so a wrong picture gives one failure and not one for
        // each pixel.
        bool outsideZero = true, alphaOne = true;
        for (int y = 0; y < r.image.h; y++)
            for (int x = 0; x < r.image.w; x++) {
                const float *p = &r.image.px[(size_t)(y * r.image.w + x) * 4];
                const bool inside = x >= 4 && x < 36 && y >= 2 && y < 22;
                if (!inside && (p[0] != 0 || p[3] != 0))
                    outsideZero = false;
                if (inside && p[3] != 1)
                    alphaOne = false;
            }
        EXPECT_TRUE(outsideZero);
        // Without a device the alpha is the look's own, so nothing is asked of it.
        if (device) {
            EXPECT_TRUE(alphaOne);
        }
    }
}

#ifdef VISTREL_METAL_SIM
// Renders frame 5 once along one road and hands back the image, with the road the log names in
// path. The arguments choose the processing setting, whether the host offers its Metal queue, and
// the components of the images.
NhImage road(const char *processing, bool metal, std::string *path,
             const std::vector<std::pair<const char *, const char *>> &params, const char *comps = "")
{
    OhFixture f(VISTREL_BUNDLE, "filter", config(), "procedural:48x27", comps);
    small_screen(f, 48, 27);
    // The last word on processing, unless params sets it again.
    f.set("processing", processing);  // after small_screen's
    for (const auto &p : params)
        f.set(p.first, p.second);
    OhRenderOpts o;
    o.metal = metal;
    OhRenderResult r = f.render(5, o);
    EXPECT_EQ(r.status, kOfxStatOK) << r.error;
    *path = last_path();
    return r.image;
}

TEST(VistrelRoads, HostMetalOwnDeviceAndCpuGiveTheSamePicture)
{
    const std::vector<std::vector<std::pair<const char *, const char *>>> setups = {
        {},                                              // the default device over tape
        {{"character", "0"}},                            // tape only
        {{"rt_preset", "0"}, {"persistence", "0.5"}},    // a screen with history
        {{"character", "0"}, {"rt_preset", "0"}, {"rt_aspect", "Super 16 Gate"}},
    };
    struct Road {
        const char *processing;
        bool metal;
        const char *path;
    };
    // The log tells apart a device the plug-in opened itself, the host's queue, and the CPU
    // working on images that came by the host's queue. The last one happens when the user asks for
    // the CPU while the host renders on Metal.
    const Road roads[] = {
        {"Auto (Metal GPU)", false, "metal-own-device"},
        {"Auto (Metal GPU)", true, "metal-host"},
        {"CPU only", true, "cpu-on-host-queue (CPU only)"},
    };
    for (size_t i = 0; i < setups.size(); i++) {
        SCOPED_TRACE(i);
        std::string path;
        // The plain CPU picture is the reference for all three roads of a setup. Its own road is
        // checked too, so that two equal pictures can't both come from the GPU.
        NhImage ref = road("CPU only", false, &path, setups[i]);
        EXPECT_EQ(path, "cpu (CPU only)");
        for (const Road &rd : roads) {
            NhImage img = road(rd.processing, rd.metal, &path, setups[i]);
            EXPECT_EQ(path, rd.path);
            // The CPU and the GPU don't round alike, so a small difference is allowed here, unlike
            // between row layouts.
            EXPECT_LT(oh_max_diff(ref, img), 2e-3) << rd.path;
        }
    }
    // Three-component images on the host's queue.
    std::string path;
    NhImage cpu = road("CPU only", false, &path, {}, "RGB");
    NhImage gpu = road("Auto (Metal GPU)", true, &path, {}, "RGB");
    EXPECT_EQ(path, "metal-host");
    // The output has to keep the three components and not turn into RGBA on the way through the
    // GPU.
    EXPECT_EQ(gpu.comps, 3);
    EXPECT_LT(oh_max_diff(cpu, gpu), 2e-3);
}

TEST(VistrelRoads, FallbacksAndTheirNotes)
{
    std::string path;
    // Taken before a fault is injected, so that the fallbacks are held against an undisturbed
    // picture.
    NhImage ref = road("CPU only", false, &path, {});
    // A GPU failure on the host's queue: the CPU renders on shared copies.
    metal_sim_inject(MSIM_INJECT_COMMAND_BUFFER, 0, 1);
    NhImage img = road("Auto (Metal GPU)", true, &path, {});
    // Cleared straight after the render, since a fault left in place would reach the renders that
    // follow.
    metal_sim_inject_clear();
    // The road carries no "(CPU only)" here: that suffix stands for the user's own choice, and
    // this is a fallback.
    EXPECT_EQ(path, "cpu-on-host-queue");
    // Searching backwards from position 0 can only match at the very start, so this tests a
    // prefix. The reason inside the brackets is left open.
    EXPECT_EQ(last_note().rfind("GPU failed (", 0), 0u) << last_note();
    EXPECT_NE(last_note().find("), CPU fallback; retro_cpu="), std::string::npos) << last_note();
    EXPECT_LT(oh_max_diff(ref, img), 2e-3);
    // No device of its own: the CPU.
    metal_sim_inject(MSIM_INJECT_NO_DEVICE, 0, -1);
    // No queue from the host this time, so the plug-in has to look for a device, finds none and
    // goes on with the CPU.
    img = road("Auto (Metal GPU)", false, &path, {});
    metal_sim_inject_clear();
    EXPECT_EQ(path, "cpu");
    EXPECT_EQ(last_note().rfind("no Metal (", 0), 0u) << last_note();
    EXPECT_LT(oh_max_diff(ref, img), 2e-3);
}
#endif

// ---- overlay --------------------------------------------------------------------

struct Prim {
    int primitive;
    size_t points;
};

// Keeps the shapes alone and leaves out the width and colour calls, so the indices in the tests
// count primitives.
std::vector<Prim> prims(const std::vector<OhDrawCall> &calls)
{
    std::vector<Prim> p;
    for (const OhDrawCall &c : calls)
        if (c.op == OH_DRAW_PRIM)
            p.push_back({c.primitive, c.points.size()});
    return p;
}

// The crosshair's centre: the middle of the square (second primitive).
OfxPointD crosshair(const std::vector<OhDrawCall> &calls)
{
    // The counter goes up only for primitives, because the first condition is tested before it.
    // Points 0 and 2 are opposite corners, so their mean is the centre: 10 and 24 give 17. Without
    // a second primitive of four points the result is NaN.
    int n = 0;
    for (const OhDrawCall &c : calls)
        if (c.op == OH_DRAW_PRIM && ++n == 2 && c.points.size() == 4)
            return {(c.points[0].x + c.points[2].x) / 2, (c.points[0].y + c.points[2].y) / 2};
    return {NAN, NAN};
}

TEST(VistrelOverlay, DrawsOnlyWithTheMacroCamera)
{
    OhFixture f(VISTREL_BUNDLE, "filter", config(), "procedural:320x180");
    ASSERT_TRUE(oh_has_overlay(f.host.get()));
    EXPECT_EQ(oh_overlay_draw(f.inst, 0), kOfxStatReplyDefault);  // Macro Camera off
    EXPECT_TRUE(oh_draw_calls(f.inst).empty());
    // Without handles to see there is nothing to grab: the pen goes back to the host unused, even
    // in the middle of the picture.
    EXPECT_EQ(oh_overlay_pen(f.inst, OH_PEN_DOWN, 160, 90, 0), kOfxStatReplyDefault);
    // The move switches the camera on, which leaves the handle switch as the only thing that keeps
    // the overlay away.
    f.set("camera_preset", "1");
    f.set("mc_handles", "0");
    EXPECT_EQ(oh_overlay_draw(f.inst, 0), kOfxStatReplyDefault);
    f.set("mc_handles", "1");
    f.set("character", "None (Retro only)");  // no screen, no camera
    EXPECT_EQ(oh_overlay_draw(f.inst, 0), kOfxStatReplyDefault);
    f.set("character", "2");
    // Chosen again after the device came back, so that the camera is on for the drawing below.
    f.set("camera_preset", "1");

    // Look-at only: shadow pass then colour pass, arms then square.
    f.set("mc_focus_mode", "0");
    ASSERT_EQ(oh_overlay_draw(f.inst, 0), kOfxStatOK);
    std::vector<OhDrawCall> calls = oh_draw_calls(f.inst);
    std::vector<Prim> p = prims(calls);
    // Two passes of two shapes. The arms are separate lines, two points each, so 8 points make
    // four arms.
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0].primitive, kOfxDrawPrimitiveLines);
    EXPECT_EQ(p[0].points, 8u);
    EXPECT_EQ(p[1].primitive, kOfxDrawPrimitiveLineLoop);
    EXPECT_EQ(p[1].points, 4u);
    std::vector<float> widths;
    std::vector<OfxRGBAColourF> colours;
    for (const OhDrawCall &c : calls) {
        if (c.op == OH_DRAW_WIDTH)
            widths.push_back(c.width);
        if (c.op == OH_DRAW_COLOUR)
            colours.push_back(c.colour);
    }
    // The wide stroke comes first and the thin coloured one over it, which leaves a dark edge that
    // keeps the handle visible on a bright picture.
    EXPECT_EQ(widths, (std::vector<float>{3.0f, 1.4f}));
    ASSERT_EQ(colours.size(), 2u);
    EXPECT_FLOAT_EQ(colours[0].a, 0.6f);
    EXPECT_FLOAT_EQ(colours[1].g, 0.62f);

    // Focus point: the ring of 28 points and its ticks too.
    f.set("mc_focus_mode", "1");
    f.set("mc_focus_x", "0.3");
    ASSERT_EQ(oh_overlay_draw(f.inst, 0), kOfxStatOK);
    p = prims(oh_draw_calls(f.inst));
    // Each pass now has four shapes: arms, square, ring and ticks. One pass is finished before the
    // other starts, so the ring is number 2 and not 4.
    ASSERT_EQ(p.size(), 8u);
    EXPECT_EQ(p[2].primitive, kOfxDrawPrimitiveLineLoop);
    EXPECT_EQ(p[2].points, 28u);
    EXPECT_EQ(p[3].points, 8u);

    // Sizes are screen pixels at any zoom.
    OhOverlayView v;
    // One screen pixel now covers two units of the picture. The square's side has to grow from 14
    // to 28 units to look the same.
    v.pixel_scale[0] = v.pixel_scale[1] = 2;
    ASSERT_EQ(oh_overlay_draw(f.inst, 0, &v), kOfxStatOK);
    calls = oh_draw_calls(f.inst);
    int n = 0;
    for (const OhDrawCall &c : calls)
        if (c.op == OH_DRAW_PRIM && ++n == 2) {
            EXPECT_NEAR(c.points[1].x - c.points[0].x, 28, 1e-9);  // 14 pixels of 2 units
        }
}

TEST(VistrelOverlay, DragsInOneUndoStepAndGrabsWithinTwentyPixels)
{
    OhFixture f(VISTREL_BUNDLE, "filter", config(), "procedural:320x180");
    f.set("camera_preset", "1");
    // Leaves the look-at handle alone on the screen, so that a miss can't grab the ring instead.
    f.set("mc_focus_mode", "0");
    ASSERT_EQ(oh_overlay_draw(f.inst, 0), kOfxStatOK);
    // The handle's place is taken from what was drawn, so the test does not repeat the projection
    // of the camera.
    const OfxPointD L = crosshair(oh_draw_calls(f.inst));
    ASSERT_TRUE(isfinite(L.x) && isfinite(L.y));
    // 21 beside the centre is a miss and goes back to the host, while 19 below is a hit: the reach
    // ends between the two.
    EXPECT_EQ(oh_overlay_pen(f.inst, OH_PEN_DOWN, L.x + 21, L.y, 0), kOfxStatReplyDefault);
    // After the miss and before the drag, so that the records hold the drag alone.
    oh_clear_records(f.inst);
    const double x0 = f.get("mc_target_x");
    ASSERT_EQ(oh_overlay_pen(f.inst, OH_PEN_DOWN, L.x + 19, L.y, 0), kOfxStatOK);
    EXPECT_EQ(oh_overlay_pen(f.inst, OH_PEN_MOTION, L.x + 40, L.y, 0), kOfxStatOK);
    EXPECT_EQ(oh_overlay_pen(f.inst, OH_PEN_MOTION, L.x + 60, L.y, 0), kOfxStatOK);
    EXPECT_EQ(oh_overlay_pen(f.inst, OH_PEN_UP, L.x + 60, L.y, 0), kOfxStatOK);
    bool balanced = false;
    // Two motions and still one label: the block opens at pen down and closes at pen up, which
    // makes the whole drag one undo step.
    EXPECT_EQ(edit_labels(f.inst, &balanced), std::vector<std::string>{"NARV Screens look-at"});
    EXPECT_TRUE(balanced);
    EXPECT_GT(f.get("mc_target_x"), x0);
    // The drag is over, so a motion is no longer taken, even right over the old place of the
    // handle.
    EXPECT_EQ(oh_overlay_pen(f.inst, OH_PEN_MOTION, L.x, L.y, 0), kOfxStatReplyDefault);

    // Far beyond the screen: clamped; an animated value gets a key.
    f.set("mc_target_y", "0.5", 0);
    // The handle has moved, so it is drawn again to find where to grab it.
    ASSERT_EQ(oh_overlay_draw(f.inst, 0), kOfxStatOK);
    const OfxPointD L2 = crosshair(oh_draw_calls(f.inst));
    ASSERT_EQ(oh_overlay_pen(f.inst, OH_PEN_DOWN, L2.x, L2.y, 0), kOfxStatOK);
    oh_overlay_pen(f.inst, OH_PEN_MOTION, L2.x + 5000, L2.y + 5000, 0);
    oh_overlay_pen(f.inst, OH_PEN_UP, L2.x + 5000, L2.y + 5000, 0);
    // The target may leave the picture by half its size on each side, and no pull of the pen takes
    // it further.
    EXPECT_GE(f.get("mc_target_x"), -0.5);
    EXPECT_LE(f.get("mc_target_x"), 1.5);
    EXPECT_GE(f.get("mc_target_y"), -0.5);
    EXPECT_LE(f.get("mc_target_y"), 1.5);
    // The drag wrote y into the key at time 0 instead of adding another, and x, which was not
    // animated, has not become so.
    EXPECT_EQ(oh_num_keys(f.inst, "mc_target_y"), 1);
    EXPECT_EQ(oh_num_keys(f.inst, "mc_target_x"), 0);

    // Equal distances to both handles grab the ring.
    f.set("mc_target_x", "0.5");
    f.set("mc_target_y", "0.5", 0);
    f.set("mc_focus_mode", "1");
    f.set("mc_focus_x", "0.5");
    f.set("mc_focus_y", "0.5", 0);
    ASSERT_EQ(oh_overlay_draw(f.inst, 0), kOfxStatOK);
    const OfxPointD C = crosshair(oh_draw_calls(f.inst));
    oh_clear_records(f.inst);
    ASSERT_EQ(oh_overlay_pen(f.inst, OH_PEN_DOWN, C.x + 3, C.y, 0), kOfxStatOK);
    EXPECT_EQ(oh_overlay_pen(f.inst, OH_PEN_UP, C.x + 3, C.y, 0), kOfxStatOK);
    // The label of the edit block tells which handle was taken.
    EXPECT_EQ(edit_labels(f.inst, &balanced), std::vector<std::string>{"NARV Screens focus point"});
}

// Without a draw suite the overlay would draw through OpenGL, but only into
// a current context: there is none here, so it draws nothing and says so.
TEST(VistrelOverlay, WithoutADrawSuiteNothingIsDrawn)
{
    OhConfig cfg = config();
    // Has to be in the configuration before the fixture is made, as the plug-in finds its suites
    // while it is loaded.
    cfg.faults.withhold_suites.push_back({kOfxDrawSuite, -1});
    OhFixture f(VISTREL_BUNDLE, "filter", cfg, "procedural:320x180");
    f.set("camera_preset", "1");
    EXPECT_EQ(oh_overlay_draw(f.inst, 0), kOfxStatReplyDefault);
    EXPECT_TRUE(oh_draw_calls(f.inst).empty());
}

// An edit block begun at pen down is always ended: when the pen-up cannot
// be handled (the camera was switched off mid-drag), and when the instance
// goes away mid-drag.
TEST(VistrelOverlay, EditBlocksOfADragAlwaysEnd)
{
    OhFixture f(VISTREL_BUNDLE, "filter", config(), "procedural:320x180");
    f.set("camera_preset", "1");
    f.set("mc_focus_mode", "0");
    ASSERT_EQ(oh_overlay_draw(f.inst, 0), kOfxStatOK);
    const OfxPointD L = crosshair(oh_draw_calls(f.inst));
    ASSERT_EQ(oh_overlay_pen(f.inst, OH_PEN_DOWN, L.x, L.y, 0), kOfxStatOK);
    // The camera goes off while the pen is down. The pen up is then not taken as a handle's event,
    // but the open block has to be closed all the same.
    f.set("mc_on", "0");
    EXPECT_EQ(oh_overlay_pen(f.inst, OH_PEN_UP, L.x, L.y, 0), kOfxStatReplyDefault);
    EXPECT_EQ(oh_counters(f.inst).edit_depth, 0);
    f.set("mc_on", "1");
    ASSERT_EQ(oh_overlay_pen(f.inst, OH_PEN_DOWN, L.x, L.y, 0), kOfxStatOK);
    ASSERT_EQ(oh_overlay_pen(f.inst, OH_PEN_DOWN, L.x, L.y, 0), kOfxStatOK);  // a pen up never sent
    // One and not two: the second pen down has to end the block the first one left open before it
    // begins its own.
    EXPECT_EQ(oh_counters(f.inst).edit_depth, 1);
    // DestroyInstance while dragging (sent straight to the plug-in, so that
    // the host's records stay readable).
    void *dl = dlopen(VISTREL_BINARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(dl, nullptr);
    OfxGetPluginFn get = reinterpret_cast<OfxGetPluginFn>(dlsym(dl, "OfxGetPlugin"));
    ASSERT_NE(get, nullptr);
    EXPECT_EQ(get(0)->mainEntry(kOfxActionDestroyInstance, oh_effect_handle(f.inst), nullptr, nullptr),
              kOfxStatOK);
    // The action ended the block by itself, as no pen up was sent.
    EXPECT_EQ(oh_counters(f.inst).edit_depth, 0);
    // An end without a begin would be as wrong as a block left open.
    EXPECT_EQ(oh_counters(f.inst).edit_unbalanced, 0);
    // Gives back the reference taken above; the host's own keeps the plug-in loaded.
    dlclose(dl);
}

}  // namespace
