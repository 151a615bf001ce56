// Values outside a parameter's declared range, as a host may pass them: where
// a front has a rule of its own for such a value (an index that counts as
// another, a gamma that counts as 1, a preset number that writes nothing, a
// colour above 1), the rule holds; the getters' clamp does not replace it.
#include "ofxhost.h"
#include "fronts_bundles.h"
#include "ofxhost_testutil.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// The looks of NARV Lens and NARV Depth's log and caches go to a folder of
// this process.
const std::string kSandbox = [] {
    char tmpl[] = "/tmp/fronts_ranges_XXXXXX";
    const char *d = mkdtemp(tmpl);
    const std::string dir = d ? d : "/tmp";
    setenv("NARV_DEPTH_LOG", (dir + "/depth.log").c_str(), 1);
    setenv("NARV_DEPTH_CACHE", (dir + "/cache").c_str(), 1);
    setenv("NARV_LENS_MYLOOK_DIR", (dir + "/looks").c_str(), 1);
    return dir;
}();

bool same(const NhImage &a, const NhImage &b)
{
    return a.w == b.w && a.h == b.h && a.comps == b.comps && !a.px.empty() && a.px == b.px;
}

// One render-equality case: the parameter set to `given` renders exactly
// like it set to `counts`.
struct Same {
    const char *param;
    std::vector<double> given, counts;
};

void set_values(OhInstance *inst, const OhEffectInfo &info, const char *name,
                const std::vector<double> &v)
{
    std::string type;
    for (const OhParamInfo &p : info.params)
        if (p.name == name)
            type = p.type;
    ASSERT_FALSE(type.empty()) << name;
    if (type == kOfxParamTypeInteger || type == kOfxParamTypeChoice ||
        type == kOfxParamTypeBoolean) {
        ASSERT_EQ(oh_set_int(inst, name, {(int)v[0]}), kOfxStatOK) << name;
    } else if (v.size() == 1) {
        ASSERT_EQ(oh_set_double(inst, name, {v[0]}), kOfxStatOK) << name;
    } else if (v.size() == 2) {
        ASSERT_EQ(oh_set_double(inst, name, {v[0], v[1]}), kOfxStatOK) << name;
    } else {
        ASSERT_EQ(oh_set_double(inst, name, {v[0], v[1], v[2]}), kOfxStatOK) << name;
    }
}

// Renders the cases of a bundle (after the setup edits, by text) and expects
// each out-of-range value to render like the value its rule names.  `differ`
// names, per case, a value that renders otherwise (the clamp's value), so
// the comparison means something.
void expect_same(const char *name, const char *context, const char *input,
                 const std::vector<std::pair<const char *, const char *>> &setup,
                 const std::vector<Same> &cases, const std::vector<std::vector<double>> &differ)
{
    if (!fronts_built(name))
        GTEST_SKIP() << name << " is not built";
    OhFixture f(fronts_bundle(name).c_str(), context, OhConfig(), input);
    ASSERT_NE(f.inst, nullptr);
    OhEffectInfo info;
    ASSERT_EQ(oh_effect_info(f.host.get(), context, &info), kOfxStatOK);
    for (const auto &s : setup)
        f.set(s.first, s.second);
    for (size_t i = 0; i < cases.size(); i++) {
        const Same &c = cases[i];
        SCOPED_TRACE(std::string(name) + " " + c.param + " " + std::to_string(c.given[0]));
        set_values(f.inst, info, c.param, c.counts);
        OhRenderResult want = f.render(24);
        ASSERT_EQ(want.status, kOfxStatOK) << want.error;
        if (i < differ.size() && !differ[i].empty()) {
            set_values(f.inst, info, c.param, differ[i]);
            OhRenderResult other = f.render(24);
            ASSERT_EQ(other.status, kOfxStatOK) << other.error;
            ASSERT_FALSE(same(other.image, want.image)) << "the case shows nothing";
        }
        set_values(f.inst, info, c.param, c.given);
        OhRenderResult got = f.render(24);
        ASSERT_EQ(got.status, kOfxStatOK) << got.error;
        EXPECT_TRUE(same(got.image, want.image)) << oh_max_diff(got.image, want.image);
    }
}

TEST(OutOfRange, DepthQualityGammaAndRangeModeFollowTheirRules)
{
    // Quality outside 0..2 is Draft; a gamma not above 0.01 is 1; a range
    // mode other than Manual (1) is Auto.
    expect_same("NARVDepth", "filter", "procedural:64x36", {{"temporal", "0"}, {"edgeRefine", "0"}},
                {{"quality", {3}, {0}},
                 {"quality", {7}, {0}},
                 {"quality", {-1}, {0}},
                 {"gamma", {0.005}, {1}},
                 {"gamma", {-2}, {1}},
                 {"rangeMode", {2}, {0}},
                 {"rangeMode", {9}, {0}}},
                {{2}, {}, {}, {0.2}, {}, {1}, {}});
}

TEST(OutOfRange, DepthGammaAboveTheSliderIsUsedAsGiven)
{
    // Gamma 8 (above the slider's 5) raises the map to the 8th power.
    if (!fronts_built("NARVDepth"))
        GTEST_SKIP();
    OhFixture f(fronts_bundle("NARVDepth").c_str(), "filter", OhConfig(), "procedural:64x36");
    ASSERT_NE(f.inst, nullptr);
    f.set("temporal", "0");
    f.set("edgeRefine", "0");
    OhRenderResult one = f.render(24);
    ASSERT_EQ(one.status, kOfxStatOK) << one.error;
    ASSERT_EQ(oh_set_double(f.inst, "gamma", {8}), kOfxStatOK);
    OhRenderResult eight = f.render(24);
    ASSERT_EQ(eight.status, kOfxStatOK);
    ASSERT_EQ(eight.image.px.size(), one.image.px.size());
    for (size_t i = 0; i < one.image.px.size(); i += 4)
        ASSERT_NEAR(eight.image.px[i], powf(one.image.px[i], 8), 2e-5) << i;
}

TEST(OutOfRange, LensProfileBeyondTheListIsTheFirst)
{
    expect_same("NARVLens51", "general", "procedural:64x36",
                {{"character", "Petzval 85"}},
                {{"distortionProfile", {16}, {0}},
                 {"distortionProfile", {99}, {0}},
                 {"distortionProfile", {-1}, {0}}},
                {{15}});
}

TEST(OutOfRange, LensSaveSlotBeyondTheFiveIsMyLook)
{
    if (!fronts_built("NARVLens51"))
        GTEST_SKIP();
    const std::string looks = kSandbox + "/looks";
    for (int slot : {5, 9, -1}) {
        SCOPED_TRACE(slot);
        for (const char *file : {"MyLook.txt", "Look4.txt"})
            unlink((looks + "/" + file).c_str());
        OhFixture f(fronts_bundle("NARVLens51").c_str(), "general", OhConfig(), "procedural:32x18");
        ASSERT_NE(f.inst, nullptr);
        ASSERT_EQ(oh_set_int(f.inst, "saveSlot", {slot}), kOfxStatOK);
        ASSERT_EQ(oh_press(f.inst, "saveMyLook", NAN), kOfxStatOK);
        struct stat st;
        EXPECT_EQ(stat((looks + "/MyLook.txt").c_str(), &st), 0);
        EXPECT_NE(stat((looks + "/Look4.txt").c_str(), &st), 0);
    }
}

TEST(OutOfRange, TitleColoursAboveOneAreKept)
{
    // A custom text colour of (3, 0.5, 0.25) straight over the picture: the
    // inside of a glyph carries at least its red of 3 (the design's lights
    // only add), and the picture is not the one of (1, 0.5, 0.25).
    if (!fronts_built("NARVTitles"))
        GTEST_SKIP();
    OhFixture f(fronts_bundle("NARVTitles").c_str(), "filter", OhConfig(), "procedural:160x90");
    ASSERT_NE(f.inst, nullptr);
    f.set("finish", "1");
    f.set("output", "2");
    ASSERT_EQ(oh_set_double(f.inst, "textColour", {1, 0.5, 0.25}), kOfxStatOK);
    OhRenderResult one = f.render(48);
    ASSERT_EQ(one.status, kOfxStatOK) << one.error;
    ASSERT_EQ(oh_set_double(f.inst, "textColour", {3, 0.5, 0.25}), kOfxStatOK);
    OhRenderResult r = f.render(48);
    ASSERT_EQ(r.status, kOfxStatOK) << r.error;
    float maxR = 0;
    for (size_t i = 0; i + 3 < r.image.px.size(); i += 4)
        maxR = fmaxf(maxR, r.image.px[i]);
    EXPECT_GE(maxR, 3.0f - 1e-3f);
    EXPECT_FALSE(same(one.image, r.image));
}

// Every numeric parameter's values (the preset choice itself left out).
std::vector<std::pair<std::string, std::vector<double>>> snapshot(OhFixture &f,
                                                                  const OhEffectInfo &info,
                                                                  const char *skip)
{
    std::vector<std::pair<std::string, std::vector<double>>> all;
    for (const OhParamInfo &p : info.params) {
        std::vector<double> v;
        if (p.name != skip && oh_get_values(f.inst, p.name.c_str(), NAN, &v) == 0)
            all.push_back({p.name, v});
    }
    return all;
}

TEST(OutOfRange, PresetNumbersBeyondTheLooksWriteNothing)
{
    struct Case {
        const char *bundle, *context, *param;
        int first;                 // a number that writes a look (the check that writing shows)
        std::vector<int> nothing;  // numbers that write nothing
    };
    const Case cases[] = {
        {"NARVGlitch", "filter", "preset", 11, {12, 15, -3}},
        {"NARVFlares", "filter", "preset", 11, {12, 40, -1}},
        {"NARVAtmos", "general", "preset", 9, {10, 15, -1}},
        {"NARVHandheld", "filter", "preset", 12, {13, 40, -1}},
        {"NARVVistrel", "filter", "camera_preset", 12, {13, 50, -1}},
        {"NARVVistrel", "filter", "character", 45, {46, 47, 200, -1}},
        {"NARVVistrel", "filter", "rt_preset", 10, {12, 30, -1}},
    };
    for (const Case &c : cases) {
        if (!fronts_built(c.bundle))
            continue;
        OhFixture f(fronts_bundle(c.bundle).c_str(), c.context, OhConfig(), "procedural:32x18");
        ASSERT_NE(f.inst, nullptr);
        OhEffectInfo info;
        ASSERT_EQ(oh_effect_info(f.host.get(), c.context, &info), kOfxStatOK);
        const auto before = snapshot(f, info, c.param);
        for (int n : c.nothing) {
            SCOPED_TRACE(std::string(c.bundle) + " " + c.param + " " + std::to_string(n));
            ASSERT_EQ(oh_set_int(f.inst, c.param, {n}), kOfxStatOK);
            EXPECT_TRUE(snapshot(f, info, c.param) == before);
        }
        SCOPED_TRACE(std::string(c.bundle) + " " + c.param + " " + std::to_string(c.first));
        ASSERT_EQ(oh_set_int(f.inst, c.param, {c.first}), kOfxStatOK);
        EXPECT_FALSE(snapshot(f, info, c.param) == before);
    }
}

}  // namespace
