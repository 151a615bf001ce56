// Every bundle's OpenFX front under a hostile host: a property or image-effect
// suite without a function the fronts call, images whose row bytes are
// shorter than a row of pixels, and parameter values far outside their
// ranges, NaN and infinities.
#include "ofxhost.h"
#include "ofxhost_testutil.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct Bundle {
    std::string name;     // NAME of NAME.ofx.bundle
    const char *context;  // the context the tests instantiate
    bool renders;         // has a render action
    // Parameters set before the value sweep (name=value, comma separated):
    // NARV Vistrel's screen signal raster follows the picture's size, not its
    // own default resolution, so that each of its many renders stays small.
    const char *setup = "";
    // The value sweep of a bundle with many parameters runs in parts, each a
    // test of its own (NAME_partK), so that each stays short under the
    // sanitizers; part K takes every parameter whose index is K - 1 modulo
    // the count.  The other tests run in part 1.
    int parts = 1;
    int part = 1;
};

// The bundles whose fronts render, and every other bundle of the build (those
// render where their default render succeeds: new fronts join by themselves).
const Bundle kKnown[] = {
    {"NARVLens51", "general", true},   {"NARVAtmos", "general", true},
    {"NARVHandheld", "filter", true},  {"NARVGlitch", "filter", true},
    {"NARVFlares", "filter", true},    {"NARVVistrel", "filter", true, "res_x=48,res_y=27,quality=0,processing=1", 4},
};

// NARV Depth's own log and caches, and NARV Lens's look slot files, go to a
// folder of this process, not to the account's Library folders.
const bool kDepthSandbox = [] {
    char tmpl[] = "/tmp/fronts_depth_XXXXXX";
    const char *d = mkdtemp(tmpl);
    const std::string dir = d ? d : "/tmp";
    setenv("NARV_DEPTH_LOG", (dir + "/depth.log").c_str(), 1);
    setenv("NARV_DEPTH_CACHE", (dir + "/cache").c_str(), 1);
    setenv("NARV_LENS_MYLOOK_DIR", (dir + "/looks").c_str(), 1);
    return true;
}();

std::string path_of(const Bundle &b)
{
    return std::string(NARV_BUNDLES) + "/" + b.name + ".ofx.bundle";
}

// Whether the bundle's binary is there (a bundle folder may hold only its
// resources while its plug-in is not built).
bool built(const Bundle &b)
{
    for (const char *arch : {"Linux-x86-64", "MacOS"})
        if (access((path_of(b) + "/Contents/" + arch + "/" + b.name + ".ofx").c_str(), F_OK) == 0)
            return true;
    return false;
}

// The render time: one second in, where every bundle's defaults draw (a title
// starts after a fraction of a second; before it the host copies the Source).
const double kTime = 24;

bool can_render(const Bundle &b)
{
    OhFixture f(path_of(b).c_str(), b.context, OhConfig(), "procedural:40x24");
    return f.inst && f.render(kTime).status == kOfxStatOK;
}

// The bundles of the build by name (no render: this runs when tests are listed).
std::vector<std::string> bundle_names()
{
    std::vector<std::string> names;
    DIR *d = opendir(NARV_BUNDLES);
    const std::string tail = ".ofx.bundle";
    for (struct dirent *e = d ? readdir(d) : nullptr; e; e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0)
            names.push_back(n.substr(0, n.size() - tail.size()));
    }
    if (d)
        closedir(d);
    std::sort(names.begin(), names.end());
    std::vector<std::string> all;
    for (const std::string &n : names) {
        int parts = 1;
        for (const Bundle &k : kKnown)
            if (k.name == n)
                parts = k.parts;
        if (parts <= 1)
            all.push_back(n);
        for (int k = 1; parts > 1 && k <= parts; k++)
            all.push_back(n + "_part" + std::to_string(k));
    }
    names = all;
    if (names.empty())
        names.push_back("none");
    return names;
}

// The bundle of a name: a known one, or another of the build (which renders
// where its default render succeeds).
Bundle bundle_of(const std::string &param)
{
    std::string name = param;
    int part = 1;
    const size_t at = param.rfind("_part");
    if (at != std::string::npos) {
        name = param.substr(0, at);
        part = atoi(param.c_str() + at + 5);
    }
    for (const Bundle &k : kKnown)
        if (k.name == name) {
            Bundle b = k;
            b.part = part;
            return b;
        }
    Bundle b = {name, "filter", false};
    b.renders = built(b) && can_render(b);
    return b;
}

// One bundle per test, so that the bundles run side by side.
class HostileHost : public ::testing::TestWithParam<std::string> {};

// A small picture in 0..1 (so that no camera curve sees scene-linear lights).
std::string flat_input()
{
    static std::string path;
    if (path.empty()) {
        NhImage img;
        nh_procedural(48, 27, 0, 4, &img);
        for (size_t i = 0; i < img.px.size(); i++)
            img.px[i] = img.px[i] < 0 ? 0 : (img.px[i] > 1 ? 1 : img.px[i]);
        char tmpl[] = "/tmp/fronts_test_XXXXXX";
        const char *d = mkdtemp(tmpl);
        path = std::string(d ? d : "/tmp") + "/flat.png";
        char err[256];
        EXPECT_EQ(nh_write_png(path.c_str(), img, 16, err, sizeof err), 0) << err;
    }
    return path;
}

bool all_finite(const NhImage &a)
{
    return oh_all_finite(a);
}

TEST_P(HostileHost, LoadRefusesASuiteWithoutAFunctionTheFrontsCall)
{
    const Bundle b = bundle_of(GetParam());
    if (b.part > 1)
        GTEST_SKIP() << "part 1 of " << b.name << " runs it";
    if (!built(b))
        GTEST_SKIP() << b.name << " is not built";
    const std::pair<const char *, const char *> kMembers[] = {
        {kOfxImageEffectSuite, "getPropertySet"},
        {kOfxImageEffectSuite, "getParamSet"},
        {kOfxImageEffectSuite, "clipDefine"},
        {kOfxImageEffectSuite, "clipGetHandle"},
        {kOfxImageEffectSuite, "clipGetPropertySet"},
        {kOfxImageEffectSuite, "clipGetImage"},
        {kOfxImageEffectSuite, "clipReleaseImage"},
        {kOfxImageEffectSuite, "clipGetRegionOfDefinition"},
        {kOfxPropertySuite, "propSetPointer"},
        {kOfxPropertySuite, "propSetString"},
        {kOfxPropertySuite, "propSetDouble"},
        {kOfxPropertySuite, "propSetInt"},
        {kOfxPropertySuite, "propSetDoubleN"},
        {kOfxPropertySuite, "propGetPointer"},
        {kOfxPropertySuite, "propGetString"},
        {kOfxPropertySuite, "propGetDouble"},
        {kOfxPropertySuite, "propGetInt"},
        {kOfxPropertySuite, "propGetDoubleN"},
        {kOfxPropertySuite, "propGetIntN"},
    };
    for (const auto &m : kMembers) {
        SCOPED_TRACE(b.name + " without " + m.first + "." + m.second);
        OhConfig cfg;
        cfg.faults.withhold_functions.push_back({m.first, m.second});
        OhHostPtr h(oh_host_create(cfg));
        std::string err;
        EXPECT_EQ(oh_host_load(h.get(), path_of(b).c_str(), &err), kOfxStatErrMissingHostFeature);
        // Nothing else runs on a refused load.
        OhEffectInfo info;
        EXPECT_NE(oh_effect_info(h.get(), b.context, &info), kOfxStatOK);
    }
    OhHostPtr h(oh_host_create(OhConfig()));
    std::string err;
    EXPECT_EQ(oh_host_load(h.get(), path_of(b).c_str(), &err), kOfxStatOK) << err;
}

TEST_P(HostileHost, RowBytesShorterThanARowAreRefused)
{
    const Bundle b = bundle_of(GetParam());
    if (b.part > 1)
        GTEST_SKIP() << "part 1 of " << b.name << " runs it";
    if (!built(b) || !b.renders)
        GTEST_SKIP() << b.name << " does not render";
    struct Case {
        const char *clip;
        OhRowLayout rows;
        int shortBy;
        OfxStatus status;
    };
    const Case cases[] = {
        {"Source", OH_ROWS_POS, 4, kOfxStatErrUnsupported},
        {"Source", OH_ROWS_NEG, 4, kOfxStatErrUnsupported},
        {"Output", OH_ROWS_POS, 4, kOfxStatErrUnsupported},
        {"*", OH_ROWS_POS, 1 << 20, kOfxStatErrUnsupported},  // row bytes 0
        {"Source", OH_ROWS_PAD, 0, kOfxStatOK},               // padded rows are fine
        {"Source", OH_ROWS_NEG, 0, kOfxStatOK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(b.name + " " + c.clip + " rows " +
                     std::to_string(c.rows) + " short by " + std::to_string(c.shortBy));
        OhConfig cfg;
        cfg.rows = c.rows;
        if (c.shortBy)
            cfg.faults.short_row_bytes.push_back({c.clip, c.shortBy});
        OhFixture f(path_of(b).c_str(), b.context, cfg, "procedural:40x24");
        ASSERT_NE(f.inst, nullptr);
        OhRenderResult r = f.render(kTime);
        if (c.status == kOfxStatErrUnsupported && b.name == "NARVDepth") {
            // The depth front answers every image it does not take with
            // the OpenFX image-format error.
            EXPECT_EQ(r.status, kOfxStatErrImageFormat);
        } else if (c.status == kOfxStatErrUnsupported && b.name == "NARVTitles" &&
                   strcmp(c.clip, "Source") == 0) {
            // The title generator draws without a Source it does not take.
            EXPECT_EQ(r.status, kOfxStatOK);
        } else {
            EXPECT_EQ(r.status, c.status);
        }
    }
}

// Values a sloppy host may pass for any parameter.
const double kDoubles[] = {NAN, INFINITY, -INFINITY, 1e300, -1e300, 1e9, -1e9};
const int kInts[] = {INT_MAX, INT_MIN, -1, 1 << 30};

TEST_P(HostileHost, ParameterValuesGiveStatus0AndAFinitePicture)
{
    const Bundle b = bundle_of(GetParam());
    if (!built(b) || !b.renders)
        GTEST_SKIP() << b.name << " does not render";
    OhHostPtr probe(oh_host_create(OhConfig()));
    std::string err;
    ASSERT_EQ(oh_host_load(probe.get(), path_of(b).c_str(), &err), kOfxStatOK) << err;
    OhEffectInfo info;
    ASSERT_EQ(oh_effect_info(probe.get(), b.context, &info), kOfxStatOK);
    OhFixture f(path_of(b).c_str(), b.context, OhConfig(), flat_input().c_str());
    ASSERT_NE(f.inst, nullptr);
    for (std::string rest = b.setup; !rest.empty();) {
        const size_t comma = rest.find(',');
        const std::string item = rest.substr(0, comma);
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
        const size_t eq = item.find('=');
        f.set(item.substr(0, eq).c_str(), item.substr(eq + 1).c_str());
    }
    OhRenderResult base = f.render(kTime);
    ASSERT_EQ(base.status, kOfxStatOK) << b.name;
    const bool baseFinite = all_finite(base.image);
    int renders = 0, index = -1;
    for (const OhParamInfo &p : info.params) {
        const bool dbl = p.type == kOfxParamTypeDouble || p.type == kOfxParamTypeDouble2D ||
                         p.type == kOfxParamTypeRGB;
        const bool itg = p.type == kOfxParamTypeInteger || p.type == kOfxParamTypeChoice;
        // Tracking and live tracking run by their own tests.
        if ((!dbl && !itg) || p.name == "liveTrack" || p.name == "refFrame")
            continue;
        if (++index % b.parts != b.part - 1)
            continue;
        std::vector<double> keep = f.values(p.name.c_str());
        const int n = (int)keep.size();
        const int count = dbl ? (int)(sizeof kDoubles / sizeof kDoubles[0])
                              : (int)(sizeof kInts / sizeof kInts[0]);
        for (int k = 0; k < count; k++) {
            SCOPED_TRACE(b.name + " " + p.name + " case " + std::to_string(k));
            if (dbl) {
                const double v = kDoubles[k];
                if (n == 1)
                    oh_set_double(f.inst, p.name.c_str(), {v});
                else if (n == 2)
                    oh_set_double(f.inst, p.name.c_str(), {v, v});
                else
                    oh_set_double(f.inst, p.name.c_str(), {v, v, v});
            } else {
                oh_set_int(f.inst, p.name.c_str(), {kInts[k]});
            }
            OhRenderResult r = f.render(kTime);
            renders++;
            EXPECT_EQ(r.status, kOfxStatOK);
            if (r.status == kOfxStatOK && baseFinite) {
                EXPECT_TRUE(all_finite(r.image));
            }
        }
        if (dbl) {
            if (n == 1)
                oh_set_double(f.inst, p.name.c_str(), {keep[0]});
            else if (n == 2)
                oh_set_double(f.inst, p.name.c_str(), {keep[0], keep[1]});
            else if (n >= 3)
                oh_set_double(f.inst, p.name.c_str(), {keep[0], keep[1], keep[2]});
        } else if (n >= 1) {
            oh_set_int(f.inst, p.name.c_str(), {(int)keep[0]});
        }
    }
    EXPECT_GT(renders, 20) << b.name;
}

INSTANTIATE_TEST_SUITE_P(Fronts, HostileHost, ::testing::ValuesIn(bundle_names()),
                         [](const ::testing::TestParamInfo<std::string> &i) { return i.param; });

}  // namespace

namespace {

// A picture with huge finite values (up to the largest float) among ordinary
// ones, written once as a float EXR.
std::string huge_input()
{
    static std::string path;
    if (path.empty()) {
        NhImage img;
        nh_procedural(48, 27, 0, 4, &img);
        const float big[] = {1e30f, 3.4e38f, 20.0f};
        for (size_t i = 0, k = 0; i < img.px.size(); i += 4 * 5, k++)
            img.px[i] = img.px[i + 1] = img.px[i + 2] = big[k % 3];
        char tmpl[] = "/tmp/fronts_huge_XXXXXX";
        const char *d = mkdtemp(tmpl);
        path = std::string(d ? d : "/tmp") + "/huge.exr";
        char err[256];
        EXPECT_EQ(nh_write_exr(path.c_str(), img, err, sizeof err), 0) << err;
    }
    return path;
}

// Scene-linear lights of 4 to 20 (the procedural picture) and huge finite
// values through every input camera curve of the lens and the atmosphere,
// and far times through every rendering bundle: status 0, a finite picture.
TEST(Fronts, BrightSourcesCurvesAndFarTimesGiveAFinitePicture)
{
    for (const Bundle &b : kKnown) {
        if (!built(b) || !b.renders)
            continue;
        const bool curves = b.name == "NARVLens51" || b.name == "NARVAtmos";
        for (const std::string &input : {std::string("procedural:48x27"), huge_input()}) {
            if (!curves && input != "procedural:48x27")
                continue;
            OhConfig cfg;
            cfg.frame_first = -1e9;
            cfg.frame_last = 1e9;
            OhFixture f(path_of(b).c_str(), b.context, cfg, input.c_str());
            ASSERT_NE(f.inst, nullptr);
            for (int curve = 0; curve < (curves ? 16 : 1); curve++) {
                if (curves) {
                    ASSERT_EQ(oh_set_int(f.inst, "curve", {curve}), kOfxStatOK);
                }
                for (double t : {0.0, 2.5, -1e6, 1e9}) {
                    SCOPED_TRACE(b.name + " " + input + " curve " +
                                 std::to_string(curve) + " time " + std::to_string(t));
                    OhRenderResult r = f.render(t);
                    EXPECT_EQ(r.status, kOfxStatOK) << r.error;
                    if (r.status == kOfxStatOK) {
                        EXPECT_TRUE(all_finite(r.image));
                    }
                    if (curves && t != 0)
                        break;  // the curves do not depend on the time
                }
            }
        }
    }
}

}  // namespace
