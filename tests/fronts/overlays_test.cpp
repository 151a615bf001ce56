// The viewer overlays of NARV Lens, NARV Flares and NARV Vistrel through the
// test host: one undo block per drag whatever the host sends between pen-down
// and pen-up, and a status (never a crash) from hosts whose parameter, draw or
// interact suite lacks a function an overlay calls.
#include "ofxhost.h"
#include "fronts_bundles.h"
#include "ofxhost_testutil.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace {

const bool kSandbox = [] {
    char tmpl[] = "/tmp/fronts_overlays_XXXXXX";
    const char *d = mkdtemp(tmpl);
    setenv("NARV_LENS_MYLOOK_DIR", (std::string(d ? d : "/tmp") + "/looks").c_str(), 1);
    return true;
}();

// One overlay: the edits that show it, the parameter that hides it, and a
// point its pen-down takes (canonical coordinates, pixel scale 1).
struct Overlay {
    const char *name, *context, *input;
    std::vector<std::pair<const char *, int>> on;
    const char *off;
    double x, y;
};

// NARV Lens on 200 x 100: unit B = 100 x 0.0092, the panel at 2.2 B from the
// lower-left corner, the Aperture dial at 32.25 B right and 7.4 B up of it.
// NARV Flares on 64 x 36: the light at its default position (0.32, 0.68).
const double kB = 100 * 0.0092;
const Overlay kDrags[] = {
    {"NARVLens51", "general", "procedural:200x100", {{"overlayPanel", 1}}, "overlayPanel",
     2.2 * kB + 32.25 * kB, 2.2 * kB + 7.4 * kB},
    {"NARVFlares", "filter", "procedural:64x36", {}, "showOverlay", 0.32 * 64, 0.68 * 36},
};

int open_blocks(OhInstance *inst)
{
    int depth = 0;
    for (const OhEditRecord &e : oh_edits(inst))
        depth += e.begin ? 1 : -1;
    return depth;
}

TEST(Overlays, EveryDragClosesItsUndoBlock)
{
    for (const Overlay &o : kDrags) {
        if (!fronts_built(o.name))
            continue;
        SCOPED_TRACE(o.name);
        OhFixture f(fronts_bundle(o.name).c_str(), o.context, OhConfig(), o.input);
        ASSERT_NE(f.inst, nullptr);
        for (const auto &p : o.on)
            ASSERT_EQ(oh_set_int(f.inst, p.first, {p.second}), kOfxStatOK);
        ASSERT_EQ(oh_overlay_draw(f.inst, 0), kOfxStatOK);

        // A second pen-down during a drag: the first drag is over.
        oh_clear_records(f.inst);
        ASSERT_EQ(oh_overlay_pen(f.inst, OH_PEN_DOWN, o.x, o.y, 0), kOfxStatOK);
        EXPECT_EQ(open_blocks(f.inst), 1);
        ASSERT_EQ(oh_overlay_pen(f.inst, OH_PEN_DOWN, o.x, o.y, 0), kOfxStatOK);
        EXPECT_EQ(open_blocks(f.inst), 1);
        EXPECT_EQ(oh_counters(f.inst).edit_max_depth, 1);
        ASSERT_EQ(oh_overlay_pen(f.inst, OH_PEN_UP, o.x, o.y, 0), kOfxStatOK);
        EXPECT_EQ(open_blocks(f.inst), 0);
        EXPECT_EQ(oh_edits(f.inst).size(), 4u);

        // A pen-up after the overlay is switched off mid-drag.
        oh_clear_records(f.inst);
        ASSERT_EQ(oh_overlay_pen(f.inst, OH_PEN_DOWN, o.x, o.y, 0), kOfxStatOK);
        ASSERT_EQ(oh_set_int(f.inst, o.off, {0}), kOfxStatOK);
        EXPECT_EQ(oh_overlay_pen(f.inst, OH_PEN_UP, o.x + 5, o.y + 5, 0), kOfxStatReplyDefault);
        EXPECT_EQ(open_blocks(f.inst), 0);
        EXPECT_EQ(oh_counters(f.inst).edit_unbalanced, 0);
        // ... and the next drag starts afresh once it is back on.
        ASSERT_EQ(oh_set_int(f.inst, o.off, {1}), kOfxStatOK);
        oh_clear_records(f.inst);
        ASSERT_EQ(oh_overlay_pen(f.inst, OH_PEN_DOWN, o.x, o.y, 0), kOfxStatOK);
        ASSERT_EQ(oh_overlay_pen(f.inst, OH_PEN_UP, o.x, o.y, 0), kOfxStatOK);
        EXPECT_EQ(oh_edits(f.inst).size(), 2u);
        EXPECT_EQ(open_blocks(f.inst), 0);

        // A pen-up without a position still ends the drag.
        oh_clear_records(f.inst);
        ASSERT_EQ(oh_overlay_pen(f.inst, OH_PEN_DOWN, o.x, o.y, 0), kOfxStatOK);
        EXPECT_EQ(oh_overlay_pen(f.inst, OH_PEN_UP, NAN, NAN, 0), kOfxStatReplyDefault);
        EXPECT_EQ(open_blocks(f.inst), 0);
        EXPECT_EQ(oh_counters(f.inst).edit_unbalanced, 0);
    }
}

// Every function of the suites the overlays work with.
const std::pair<const char *, const char *> kMembers[] = {
    {kOfxParameterSuite, "paramDefine"},
    {kOfxParameterSuite, "paramGetHandle"},
    {kOfxParameterSuite, "paramSetGetPropertySet"},
    {kOfxParameterSuite, "paramGetPropertySet"},
    {kOfxParameterSuite, "paramGetValue"},
    {kOfxParameterSuite, "paramGetValueAtTime"},
    {kOfxParameterSuite, "paramGetDerivative"},
    {kOfxParameterSuite, "paramGetIntegral"},
    {kOfxParameterSuite, "paramSetValue"},
    {kOfxParameterSuite, "paramSetValueAtTime"},
    {kOfxParameterSuite, "paramGetNumKeys"},
    {kOfxParameterSuite, "paramGetKeyTime"},
    {kOfxParameterSuite, "paramGetKeyIndex"},
    {kOfxParameterSuite, "paramDeleteKey"},
    {kOfxParameterSuite, "paramDeleteAllKeys"},
    {kOfxParameterSuite, "paramCopy"},
    {kOfxParameterSuite, "paramEditBegin"},
    {kOfxParameterSuite, "paramEditEnd"},
    {kOfxDrawSuite, "getColour"},
    {kOfxDrawSuite, "setColour"},
    {kOfxDrawSuite, "setLineWidth"},
    {kOfxDrawSuite, "setLineStipple"},
    {kOfxDrawSuite, "draw"},
    {kOfxDrawSuite, "drawText"},
    {kOfxInteractSuite, "interactSwapBuffers"},
    {kOfxInteractSuite, "interactRedraw"},
    {kOfxInteractSuite, "interactGetPropertySet"},
};

// The bundles with an overlay, each with what shows its handles.
const Overlay kAll[] = {
    kDrags[0],
    kDrags[1],
    {"NARVVistrel", "filter", "procedural:48x27", {{"mc_on", 1}, {"quality", 0}}, "mc_on", 0, 0},
};

bool a_status(OfxStatus st)
{
    return st == kOfxStatOK || st == kOfxStatFailed || st == kOfxStatReplyDefault;
}

TEST(Overlays, SuitesWithoutAFunctionAnOverlayCallsGiveAStatus)
{
    for (const Overlay &o : kAll) {
        if (!fronts_built(o.name))
            continue;
        // Where the pen goes: the given point and the middle of every
        // primitive the overlay draws with the whole suites.
        std::vector<std::pair<double, double>> at = {{o.x, o.y}};
        {
            OhFixture f(fronts_bundle(o.name).c_str(), o.context, OhConfig(), o.input);
            ASSERT_NE(f.inst, nullptr);
            for (const auto &p : o.on)
                ASSERT_EQ(oh_set_int(f.inst, p.first, {p.second}), kOfxStatOK);
            ASSERT_EQ(oh_overlay_draw(f.inst, 0), kOfxStatOK) << o.name;
            for (const OhDrawCall &d : oh_draw_calls(f.inst)) {
                if (d.op != OH_DRAW_PRIM || d.points.empty() || at.size() >= 24)
                    continue;
                double x = 0, y = 0;
                for (const OfxPointD &p : d.points) {
                    x += p.x;
                    y += p.y;
                }
                at.push_back({x / d.points.size(), y / d.points.size()});
            }
        }
        for (const auto &m : kMembers) {
            SCOPED_TRACE(std::string(o.name) + " without " + m.first + "." + m.second);
            OhConfig cfg;
            cfg.faults.withhold_functions.push_back({m.first, m.second});
            OhHostPtr h(oh_host_create(cfg));
            std::string err;
            const OfxStatus load = oh_host_load(h.get(), fronts_bundle(o.name).c_str(), &err);
            if (load != kOfxStatOK) {
                EXPECT_EQ(load, kOfxStatErrMissingHostFeature) << err;
                continue;
            }
            OfxStatus st = kOfxStatOK;
            OhInstance *inst = oh_instance_create(h.get(), o.context, &st, &err);
            if (!inst)
                continue;
            OhClipSetup cs;
            cs.spec = o.input;
            EXPECT_EQ(oh_clip_setup(inst, "Source", cs, &err), 0) << err;
            for (const auto &p : o.on)
                oh_set_int(inst, p.first, {p.second});
            EXPECT_TRUE(a_status(oh_overlay_draw(inst, 0)));
            for (const auto &p : at) {
                EXPECT_TRUE(a_status(oh_overlay_pen(inst, OH_PEN_DOWN, p.first, p.second, 0)));
                EXPECT_TRUE(a_status(oh_overlay_pen(inst, OH_PEN_MOTION, p.first + 3, p.second + 2, 0)));
                EXPECT_TRUE(a_status(oh_overlay_pen(inst, OH_PEN_UP, p.first + 6, p.second + 4, 0)));
            }
            EXPECT_TRUE(a_status(oh_overlay_draw(inst, 0)));
            oh_instance_destroy(inst);
        }
    }
}

// NARV Flares' tracker buttons write position keys: a host without the key
// setter gets a Track Info text, never a call through a missing function.
TEST(Overlays, TrackingWithoutTheKeySetterAnswersWithAText)
{
    if (!fronts_built("NARVFlares"))
        GTEST_SKIP();
    OhConfig cfg;
    cfg.frame_first = 0;
    cfg.frame_last = 4;
    cfg.faults.withhold_functions.push_back({kOfxParameterSuite, "paramSetValueAtTime"});
    OhFixture f(fronts_bundle("NARVFlares").c_str(), "filter", cfg, "procedural:64x36");
    ASSERT_NE(f.inst, nullptr);
    for (const char *button : {"trackFwd", "trackBwd"}) {
        SCOPED_TRACE(button);
        EXPECT_EQ(oh_press(f.inst, button, 2), kOfxStatOK);
        std::string info;
        ASSERT_EQ(oh_get_string(f.inst, "trackInfo", NAN, &info), 0);
        EXPECT_EQ(info, "the host cannot set position keys");
    }
}

}  // namespace
