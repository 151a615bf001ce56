// Finite pictures in, finite pictures out: Sources made of the largest floats
// (both signs, and mixed with ordinary values) through every bundle's front,
// on each road it has (CPU only, its default road, and the host's Metal queue
// of the stand-in where the effect declares Metal).
#include "fronts_bundles.h"
#include "ofxhost.h"
#include "ofxhost_testutil.h"
#ifdef FRONTS_METAL_SIM
#include "ofxhost_metal.h"
#endif

#include <float.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// The three pictures, written once as float EXRs: every value FLT_MAX, every
// value -FLT_MAX, and both mixed with 0 and ordinary values per channel.
std::vector<std::string> extreme_inputs()
{
    static std::vector<std::string> paths;
    if (paths.empty()) {
        char tmpl[] = "/tmp/fronts_finite_XXXXXX";
        const char *d = mkdtemp(tmpl);
        const std::string dir = d ? d : "/tmp";
        const float mixed[] = {FLT_MAX, -FLT_MAX, 0.0f, 0.5f, FLT_MAX, 1.0f, -FLT_MAX};
        for (int k = 0; k < 3; k++) {
            NhImage img;
            img.w = 48;
            img.h = 27;
            img.comps = 4;
            img.px.resize((size_t)img.w * img.h * 4);
            for (size_t i = 0; i < img.px.size(); i++)
                img.px[i] = k == 0 ? FLT_MAX : k == 1 ? -FLT_MAX : mixed[(i * 3 + i / 5) % 7];
            const std::string path = dir + "/extreme" + std::to_string(k) + ".exr";
            char err[256];
            EXPECT_EQ(nh_write_exr(path.c_str(), img, err, sizeof err), 0) << err;
            paths.push_back(path);
        }
    }
    return paths;
}

struct Case {
    const char *name, *context;
    // Edits before the renders; each set of `variants` is rendered in turn.
    std::vector<std::pair<const char *, const char *>> setup;
    const char *variant;  // a parameter rendered at each of its values 0 .. count - 1
    int count;
};

const Case kCases[] = {
    {"NARVHandheld", "filter", {{"amount", "2"}, {"rolling", "0.5"}}, "filter", 3},
    {"NARVGlitch", "filter", {{"intensity", "1"}}, nullptr, 1},
    {"NARVGlitch", "filter",
     {{"intensity", "1"}, {"sortAmount", "1"}, {"moshAmount", "1"}, {"macroAmount", "1"},
      {"crushAmount", "1"}, {"posterAmount", "1"}, {"mirrorAmount", "1"}, {"noiseAmount", "1"},
      {"blockAmount", "1"}, {"jitterAmount", "1"}, {"rgbAmount", "1"}},
     "view", 2},
    {"NARVLens51", "general", {}, nullptr, 1},
    {"NARVAtmos", "general", {}, nullptr, 1},
    {"NARVFlares", "filter", {}, nullptr, 1},
    {"NARVTitles", "filter", {}, nullptr, 1},
    {"NARVVistrel", "filter", {{"res_x", "48"}, {"res_y", "27"}, {"quality", "0"}}, nullptr, 1},
    {"NARVDepth", "filter", {{"temporal", "0"}}, nullptr, 1},
};

// One case per test, so that the bundles run side by side.
class FiniteOutput : public ::testing::TestWithParam<int> {};

TEST_P(FiniteOutput, ExtremeFiniteSourcesGiveFinitePicturesOnEveryRoad)
{
    const char *kRoads[] = {"cpu only", "default", "host metal"};
    {
        const Case &c = kCases[GetParam()];
        if (!fronts_built(c.name))
            GTEST_SKIP() << c.name << " is not built";
        for (const std::string &input : extreme_inputs()) {
            OhConfig cfg;
#ifdef FRONTS_METAL_SIM
            cfg.metal = ohm_hooks();
#endif
            OhFixture f(fronts_bundle(c.name).c_str(), c.context, cfg, input.c_str());
            ASSERT_NE(f.inst, nullptr);
            OhEffectInfo info;
            ASSERT_EQ(oh_effect_info(f.host.get(), c.context, &info), kOfxStatOK);
            bool processing = false;
            for (const OhParamInfo &p : info.params)
                processing = processing || p.name == "processing";
            for (const auto &s : c.setup)
                f.set(s.first, s.second);
            for (int road = 0; road < 3; road++) {
                if (road == 0 && !processing)
                    continue;
                if (road == 2 && (!cfg.metal || info.metal != "true"))
                    continue;
                if (processing)
                    f.set("processing", road == 0 ? "1" : "0");
                for (int v = 0; v < c.count; v++) {
                    if (c.variant)
                        f.set(c.variant, std::to_string(v).c_str());
                    SCOPED_TRACE(std::string(c.name) + " " + input + " " + kRoads[road] +
                                 (c.variant ? std::string(" ") + c.variant + " " + std::to_string(v)
                                            : std::string()));
                    OhRenderOpts o;
                    o.metal = road == 2;
                    OhRenderResult r = f.render(24, o);
                    ASSERT_EQ(r.status, kOfxStatOK) << r.error;
                    size_t bad = 0;
                    for (float x : r.image.px)
                        bad += !isfinite(x);
                    EXPECT_EQ(bad, 0u) << "of " << r.image.px.size();
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fronts, FiniteOutput,
                         ::testing::Range(0, (int)(sizeof kCases / sizeof kCases[0])),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return std::string(kCases[i.param].name) + "_" +
                                    std::to_string(i.param);
                         });

}  // namespace
