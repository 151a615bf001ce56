// The NARV Atmos bundle through the test host: its record and Load, the
// description with the Depth clip and the 46 parameters, presets written on a
// user edit, the identity rule, the Depth clip against the estimate, render
// windows, and the render roads (CPU, host-queue Metal on the stand-in, CPU on
// the host's queue).
#include "ofxhost.h"
#include "ofxhost_testutil.h"

#ifdef BQ_METAL_SIM
#include "metal_sim.h"
#include "ofxhost_metal.h"
#endif

#include <dirent.h>
#include <gtest/gtest.h>
#include <math.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

typedef OhHostPtr HostPtr;

// The fixture and last_log_line both come through here, so the log is looked for in the same
// sandbox that was set up before the fixture's bundle was loaded. Changing the name in one place
// keeps the two in step.
std::string diag_dir()
{
    return oh_diag_sandbox("bq_host_test");
}

std::string last_log_line()
{
    return oh_last_log_line(diag_dir(), "Atmos");
}

struct Fixture : OhFixture {
    // The comma operator runs diag_dir() for its side effect and then yields BQ_BUNDLE as the
    // base's first argument. Base arguments are evaluated before the base constructor body, so the
    // sandbox exists before the bundle can write a log line. Moving the call into this
    // constructor's own body would make it too late.
    explicit Fixture(const OhConfig &cfg = OhConfig(), const char *input = "procedural:160x90",
                     const char *comps = "")
        : OhFixture((diag_dir(), BQ_BUNDLE), "general", cfg, input, comps)
    {
    }
};

double max_diff(const NhImage &a, const NhImage &b)
{
    return oh_max_diff(a, b);
}

// The first half checks the plugin record on a host that offers everything. The second half takes
// one suite away at a time and expects Load itself to fail with the missing-feature status, not a
// later action.
TEST(BqHost, RecordAndLoad)
{
    HostPtr h(oh_host_create(OhConfig()));
    std::string err;
    ASSERT_EQ(oh_host_load(h.get(), BQ_BUNDLE, &err), kOfxStatOK) << err;
    OhPluginInfo info = oh_plugin_info(h.get());
    EXPECT_EQ(info.count, 1);
    EXPECT_EQ(info.id, "com.narv.Atmos");
    EXPECT_EQ(info.major, 1u);
    EXPECT_EQ(info.minor, 1u);
    // Each pass builds its own host and withholds a single suite, so a refusal can be pinned on
    // that suite, whose name is printed on failure.
    for (const char *suite : {"OfxImageEffectSuite", "OfxPropertySuite", "OfxParameterSuite"}) {
        OhConfig cfg;
        cfg.faults.withhold_suites.push_back({suite, -1});
        HostPtr m(oh_host_create(cfg));
        EXPECT_EQ(oh_host_load(m.get(), BQ_BUNDLE, &err), kOfxStatErrMissingHostFeature) << suite;
    }
}

// Threads of this process.
int task_count()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        // Linux lists one numerically named entry per live thread here, beside the entries . and
        // .. that the test on the first character leaves out. A process with three threads
        // therefore counts 3. If the directory cannot be opened the count stays 0.
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// The CPU count expected when the host withholds its multi-thread suite: the size of the process's
// affinity mask, held to at most 64, or 4 when the mask cannot be read. The pool test below
// subtracts one from it for the calling thread.
int affinity_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 4;
    return CPU_COUNT(&set) < 64 ? CPU_COUNT(&set) : 64;
}

// The bundle's worker pool takes the CPU count of the host's multi-thread
// suite (the calling thread being one of them), else the CPU affinity.
TEST(BqHost, WorkerPoolFollowsTheHostCpuCount)
{
    // A sanitizer runtime may start a helper thread with the process's first
    // thread: start one before counting, so that it is not taken for a worker.
    std::thread([] {}).join();
    // The main thread is already in this count, so the later difference holds just the threads
    // that appeared since.
    const int base = task_count();
    struct Case {
        int cpus;
        bool suite;
        int threads;
    };
    // The expected number is one less than the CPUs because the calling thread works too: 3 CPUs
    // give 2 workers and 6 give 5. The last row still sets 6 CPUs but withholds the suite, so that
    // 6 must not be used and the affinity decides.
    const Case cases[] = {{3, true, 2}, {6, true, 5}, {6, false, affinity_cpus() - 1}};
    for (const Case &c : cases) {
        OhConfig cfg;
        cfg.cpus = c.cpus;
        if (!c.suite)
            cfg.faults.withhold_suites.push_back({"OfxMultiThreadSuite", -1});
        // The fixture lives for one pass of the loop. Since every case is compared with the same
        // base, the workers of one case must be gone before the next is counted: after the 3 CPU
        // case, the second expects 5 threads, not 7.
        Fixture f(cfg);
        ASSERT_EQ(f.render(0).status, kOfxStatOK);
        // Threads are started once: a second frame adds none.
        ASSERT_EQ(f.render(1).status, kOfxStatOK);
        EXPECT_EQ(task_count() - base, c.threads) << c.cpus << " CPUs" << (c.suite ? "" : ", no suite");
    }
}

// Checks the description in three steps: the effect's own properties and clips, then the groups
// and the order of the parameters, then a table of chosen parameters with their defaults, ranges
// and flags.
TEST(BqHost, DescribeClipsAndParameters)
{
    HostPtr h(oh_host_create(OhConfig()));
    std::string err;
    ASSERT_EQ(oh_host_load(h.get(), BQ_BUNDLE, &err), kOfxStatOK) << err;
    OhEffectInfo e;
    ASSERT_EQ(oh_effect_info(h.get(), "general", &e), kOfxStatOK);
    EXPECT_EQ(e.label, "NARV Atmos");
    EXPECT_EQ(e.grouping, "NARV Orvanta");
    // rfind with position 0 can match at the start only, so this is a prefix test: the text after
    // these words may change without breaking it, while the version number in it may not.
    EXPECT_EQ(e.description.rfind("NARV Atmos 1.1 (Metal GPU): atmosphere driven by depth", 0),
              0u);
    EXPECT_EQ(e.contexts, (std::vector<std::string>{"OfxImageEffectContextFilter",
                                                    "OfxImageEffectContextGeneral"}));
    EXPECT_EQ(e.depths, (std::vector<std::string>{"OfxBitDepthFloat"}));
    EXPECT_EQ(e.multi_res, 1);
    EXPECT_EQ(e.host_frame_threading, 0);
    EXPECT_EQ(e.thread_safety, "OfxImageEffectRenderFullySafe");
#ifdef BQ_METAL_SIM
    EXPECT_EQ(e.metal, "true");
#endif
    ASSERT_EQ(e.clips.size(), 3u);
    const OhClipInfo *depth = nullptr;
    // The clip is found by name, so the order in which clips are defined does not matter. The
    // pointer reaches into e.clips and is valid as long as e is left unchanged.
    for (const OhClipInfo &c : e.clips)
        if (c.name == "Depth")
            depth = &c;
    ASSERT_NE(depth, nullptr);
    EXPECT_EQ(depth->label, "Depth");
    EXPECT_EQ(depth->optional, 1);
    EXPECT_EQ(depth->components,
              (std::vector<std::string>{"OfxImageComponentRGBA", "OfxImageComponentRGB",
                                        "OfxImageComponentAlpha"}));

    std::vector<const OhParamInfo *> groups, params;
    // Splits the list into groups and real parameters while keeping its order, which is what lets
    // the checks below compare groups by index and name the first and last parameter. Both vectors
    // hold pointers into e.params.
    for (const OhParamInfo &p : e.params)
        (p.type == "OfxParamTypeGroup" ? groups : params).push_back(&p);
    ASSERT_EQ(groups.size(), 7u);
    const char *glabels[] = {"ATMOSPHERE", "DEPTH", "HAZE / FOG", "LIGHT RAYS",
                             "DUST",       "BLOOM", "SETUP"};
    // One flag for each label above, in the same order: ATMOSPHERE, HAZE / FOG and LIGHT RAYS
    // start open and the other four closed.
    const int gopen[] = {1, 0, 1, 1, 0, 0, 0};
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(groups[i]->label, glabels[i]);
        EXPECT_EQ(groups[i]->group_open, gopen[i]) << glabels[i];
    }
    ASSERT_EQ(params.size(), 46u);
    EXPECT_EQ(params.front()->name, "preset");
    EXPECT_EQ(params.back()->name, "processing");

    // For a parameter with several components, def is the first component only; the rest are
    // checked after the table. The four range fields matter for Double and Integer rows and are
    // plain zeros elsewhere.
    struct Row {
        const char *name, *type, *label, *parent;
        double def, min, max, dmin, dmax;
        size_t options;
        int animates, undo;
    };
    // These 16 rows are a sample of the 46 parameters, covering each group and type in use.
    // Changing a default, range or option count in the plugin for one of them needs the same
    // change here.
    const Row rows[] = {
        {"preset", "OfxParamTypeChoice", "Preset", "grpMain", 0, 0, 0, 0, 0, 10, 0, 1},
        {"amount", "OfxParamTypeDouble", "Amount", "grpMain", 1, 0, 2, 0, 2, 0, 1, 0},
        {"depthSource", "OfxParamTypeChoice", "Depth Source", "grpDepth", 0, 0, 0, 0, 0, 3, 0, 1},
        {"depthInvert", "OfxParamTypeBoolean", "Invert Depth", "grpDepth", 0, 0, 0, 0, 0, 0, 0, 1},
        {"fogDensity", "OfxParamTypeDouble", "Density", "grpHaze", 0.6, 0, 6, 0, 2.5, 0, 1, 0},
        {"fogColor", "OfxParamTypeRGB", "Fog Color", "grpHaze", 0.8, 0, 0, 0, 0, 0, 1, 0},
        {"rayCount", "OfxParamTypeInteger", "Ray Count", "grpRays", 3, 1, 8, 1, 8, 0, 0, 0},
        {"rayCenter", "OfxParamTypeDouble2D", "Ray Center", "grpRays", 0.5, 0, 0, 0, 0, 0, 1, 0},
        {"raySpread", "OfxParamTypeDouble", "Source Reach", "grpRays", 0.5, 0.05, 2, 0.05, 1.5, 0, 1, 0},
        {"dustDensity", "OfxParamTypeDouble", "Density", "grpDust", 1, 0, 8, 0, 3, 0, 1, 0},
        {"dustSeed", "OfxParamTypeInteger", "Seed", "grpDust", 1, 1, 9999, 1, 100, 0, 0, 0},
        {"bloomFog", "OfxParamTypeDouble", "Fog Spread", "grpBloom", 0.6, 0, 3, 0, 2, 0, 1, 0},
        {"curve", "OfxParamTypeChoice", "Input Curve", "grpSetup", 1, 0, 0, 0, 0, 16, 0, 1},
        {"view", "OfxParamTypeChoice", "View", "grpSetup", 0, 0, 0, 0, 0, 6, 0, 1},
        {"quality", "OfxParamTypeChoice", "Quality", "grpSetup", 1, 0, 0, 0, 0, 3, 0, 1},
        {"processing", "OfxParamTypeChoice", "Processing", "grpSetup", 0, 0, 0, 0, 0, 2, 0, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const OhParamInfo *p =
            oh_expect_param(e.params, r.name, r.type, r.label, r.parent, r.def, r.options);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->animates, r.animates);
        // A 1 in the table demands that the parameter can be undone. A 0 means the property is not
        // checked, not that undo must be off.
        if (r.undo) {
            EXPECT_EQ(p->can_undo, 1);
        }
        if (p->type == "OfxParamTypeDouble" || p->type == "OfxParamTypeInteger")
            oh_expect_range(*p, r.min, r.max, r.dmin, r.dmax);
    }
    // Covers what a row cannot hold: the ends of the curve list and the second and third
    // components of the position and the colour.
    for (const OhParamInfo *q : params)
        if (q->name == "curve") {
            EXPECT_EQ(q->options.front(), "Linear");
            EXPECT_EQ(q->options.back(), "DJI D-Log");
        } else if (q->name == "rayCenter") {
            EXPECT_EQ(q->def, (std::vector<double>{0.5, 0.8}));
            EXPECT_EQ(q->coord_system, "OfxParamCoordinatesNormalised");
        } else if (q->name == "fogColor") {
            EXPECT_EQ(q->def, (std::vector<double>{0.8, 0.84, 0.9}));
        }
}

TEST(BqHost, EveryPresetIsWrittenInOneUndoBlock)
{
    // One telling parameter per preset, with the value the preset must leave in it. It is a spot
    // check, while the count of 29 changes below guards the rest of the preset's list.
    struct Spot {
        const char *preset, *key;
        double value;
    };
    const Spot spots[] = {
        {"Morning Mist", "heightFalloff", 1.6}, {"City Smog", "fogBright", 0.85},
        {"Night Haze", "rayCount", 4},          {"Smoke Machine", "fogDensity", 1.1},
        {"Forest Rays", "rays", 1.1},           {"Golden Dust", "dustReach", 1.6},
        {"Sea Fog", "dust", 0.0},               {"Concert Haze", "rayCount", 6},
        {"Clear Air", "fogDensity", 0.15},
    };
    for (const Spot &sp : spots) {
        SCOPED_TRACE(sp.preset);
        Fixture f;
        ASSERT_TRUE(f.inst);
        // Both values differ from their defaults of 1, so a preset that reset either parameter
        // would be noticed.
        f.set("amount", "1.5");
        f.set("dustSeed", "7");
        // Drops the records left by the two set calls above, so that what follows counts the
        // preset's own work alone.
        oh_clear_records(f.inst);
        f.set("preset", sp.preset);
        std::vector<OhEditRecord> ed = oh_edits(f.inst);
        // Two records are one begin and one end. More would mean that the preset is split over
        // several undo steps.
        ASSERT_EQ(ed.size(), 2u);
        EXPECT_TRUE(ed[0].begin);
        EXPECT_EQ(ed[0].label, "NARV Atmos preset");
        EXPECT_DOUBLE_EQ(f.get(sp.key), sp.value);
        EXPECT_DOUBLE_EQ(f.get("amount"), 1.5);  // never part of a preset
        EXPECT_DOUBLE_EQ(f.get("dustSeed"), 7);
        // Counts by reason, so the changes the plugin made in answer to the preset are told apart
        // from those with another reason. Adding a parameter to the presets or taking one out
        // changes the expected 29.
        int plugin = 0;
        for (const OhChangeRecord &c : oh_changes(f.inst))
            if (c.reason == "OfxChangePluginEdited")
                plugin++;
        EXPECT_EQ(plugin, 29);
    }
    Fixture f;
    ASSERT_TRUE(f.inst);
    f.set("preset", "Golden Dust");
    EXPECT_DOUBLE_EQ(f.get("fogColor", 1), 0.84);
    EXPECT_DOUBLE_EQ(f.get("rayColor", 2), 0.55);
    // An edit made after the preset. Choosing Custom must open no edit block and must leave this 2
    // alone, since Custom stands for the values as they are.
    f.set("fogDensity", "2");
    oh_clear_records(f.inst);
    f.set("preset", "Custom");
    EXPECT_TRUE(oh_edits(f.inst).empty());
    EXPECT_DOUBLE_EQ(f.get("fogDensity"), 2);
}

TEST(BqHost, IdentityRule)
{
    struct Case {
        const char *amount, *view;
        bool identity;
    };
    // Amount 0 passes the Source through only in the Result view: a mask view still has something
    // of its own to draw. Amount 0.01 shows that there is no dead zone just above zero.
    for (const Case &c : {Case{"0", "Result", true}, Case{"0", "Fog Mask", false},
                          Case{"0.01", "Result", false}}) {
        Fixture f;
        ASSERT_TRUE(f.inst);
        f.set("amount", c.amount);
        f.set("view", c.view);
        OhRenderResult r = f.render(2);
        EXPECT_EQ(r.status, kOfxStatOK) << r.error;
        EXPECT_EQ(r.identity, c.identity) << c.amount << " " << c.view;
    }
}

TEST(BqHost, DepthClipDrivesTheDistance)
{
    Fixture f;
    ASSERT_TRUE(f.inst);
    // This view shows the distance itself, so differences between images are differences between
    // distances, with no fog or light to hide them.
    f.set("view", "Depth (used)");
    OhRenderResult est = f.render(0);
    ASSERT_EQ(est.status, kOfxStatOK) << est.error;
    // "Depth input" with nothing connected estimates as Auto does.
    f.set("depthSource", "Depth input");
    // The bound is exactly 0: both settings must take the same road, not merely look alike.
    EXPECT_EQ(max_diff(est.image, f.render(0).image), 0.0);
    // A connected single-channel Depth image replaces the estimate.
    f.clip("Depth", "procedural:80x45", "Alpha");
    f.set("depthSource", "Auto (Depth input, else Estimate)");
    OhRenderResult map = f.render(0);
    ASSERT_EQ(map.status, kOfxStatOK) << map.error;
    EXPECT_GT(max_diff(est.image, map.image), 0.1);
    EXPECT_EQ(map.rois.size(), 2u);
    // "Estimate (no map)" ignores it.
    f.set("depthSource", "Estimate (no map)");
    EXPECT_EQ(max_diff(est.image, f.render(0).image), 0.0);
    // An RGB Depth image with the Alpha channel chosen reads luminance.
    f.set("depthSource", "Depth input");
    f.clip("Depth", "procedural:80x45", "RGB");
    f.set("depthChannel", "Luminance");
    OhRenderResult lum = f.render(0);
    f.set("depthChannel", "Alpha");
    EXPECT_EQ(max_diff(lum.image, f.render(0).image), 0.0);
    // Without this check the two equal images above would also pass if the channel choice were
    // ignored altogether.
    f.set("depthChannel", "Red");
    EXPECT_GT(max_diff(lum.image, f.render(0).image), 0.01);
}

TEST(BqHost, CpuRenderLogsAndHandlesWindowsAndFormats)
{
    Fixture f;
    ASSERT_TRUE(f.inst);
    // The same frame twice must agree to the last bit, so no result may depend on an earlier
    // render or on how the work is shared among threads.
    OhRenderResult a = f.render(4), b = f.render(4);
    ASSERT_EQ(a.status, kOfxStatOK) << a.error;
    EXPECT_EQ(max_diff(a.image, b.image), 0.0);
    // The two blanks between the path and the size are part of the match: when CPU is chosen by
    // the user, the text (CPU only) follows the path, as the check further down expects.
    EXPECT_NE(last_log_line().find("path=cpu  160x90"), std::string::npos) << last_log_line();
    // Equal images alone do not prove usable ones, so each float is also checked for infinities
    // and NaN.
    for (float v : a.image.px)
        ASSERT_TRUE(std::isfinite(v));
    f.set("processing", "CPU only");
    f.render(4);
    EXPECT_NE(last_log_line().find("path=cpu (CPU only)"), std::string::npos) << last_log_line();

    // Bottom-up and padded rows give the same picture, padding untouched.
    for (OhRowLayout rows : {OH_ROWS_NEG, OH_ROWS_PAD}) {
        // The row layout belongs to the host's configuration, so each layout needs a host of its
        // own, and its picture is compared with the one from the plain layout.
        OhConfig cfg;
        cfg.rows = rows;
        Fixture g(cfg);
        ASSERT_TRUE(g.inst);
        OhRenderResult r = g.render(4);
        ASSERT_EQ(r.status, kOfxStatOK) << r.error;
        EXPECT_EQ(max_diff(a.image, r.image), 0.0) << rows;
        EXPECT_EQ(r.pad_writes, 0);
    }

    // An Output larger than the Source: zeros beyond the Source.  (A fresh
    // host: the bundle's suites are those of the host that loaded it last.)
    Fixture f2;
    ASSERT_TRUE(f2.inst);
    OhRenderOpts o;
    o.has_output_bounds = true;
    // Width is 170 + 4 = 174. Around the 160x90 Source this leaves a border of 4 pixels on the
    // left, 4 at the bottom and top and 10 on the right, so the first and last floats of the image
    // both lie outside the Source.
    o.output_bounds = {-4, -4, 170, 94};
    OhRenderResult big = f2.render(4, o);
    ASSERT_EQ(big.status, kOfxStatOK) << big.error;
    ASSERT_EQ(big.image.w, 174);
    EXPECT_EQ(big.image.px[0], 0.0f);  // top-left corner, outside the Source
    EXPECT_EQ(big.image.px.back(), 0.0f);

    // An Alpha-only Source is refused.
    Fixture al(OhConfig(), "procedural:64x36");
    ASSERT_TRUE(al.inst);
    al.clip("Source", "procedural:64x36", "Alpha", true);
    OhRenderResult r = al.render(0);
    EXPECT_EQ(r.status, kOfxStatErrUnsupported);
    EXPECT_NE(last_log_line().find("path=cpu  0x0"), std::string::npos) << last_log_line();
    EXPECT_NE(last_log_line().find("note=render failed"), std::string::npos);
}

// A render window that starts inside the Output: only its pixels are
// written, those left of it keep what the host had there, and the window's
// pixels are those of the full-frame render.
TEST(BqHost, RenderWindowInsideTheOutputWritesOnlyItself)
{
    Fixture f;
    ASSERT_TRUE(f.inst);
    OhRenderResult full = f.render(4);
    ASSERT_EQ(full.status, kOfxStatOK) << full.error;
    OhRenderOpts o;
    o.has_window = true;
    o.window = {16, 0, 160, 90};
    // Pixels the render leaves alone can be recognised by this value afterwards.
    o.output_fill = -5;
    OhRenderResult part = f.render(4, o);
    ASSERT_EQ(part.status, kOfxStatOK) << part.error;
    // Equal widths let one index address the same pixel in both images below.
    ASSERT_EQ(part.image.w, full.image.w);
    const int c = part.image.comps;
    for (int y = 0; y < part.image.h; y++)
        for (int x = 0; x < part.image.w; x++)
            for (int k = 0; k < c; k++) {
                const size_t i = ((size_t)y * part.image.w + x) * c + k;
                // The window starts at column 16, so columns 0 to 15 must still hold the fill. The
                // rest must equal the full render exactly, which fails if noise, dust or rays are
                // placed relative to the window instead of the frame.
                if (x < 16)
                    ASSERT_EQ(part.image.px[i], -5.0f) << x << "," << y;
                else
                    ASSERT_EQ(part.image.px[i], full.image.px[i]) << x << "," << y;
            }
}

// Ray Center given in pixels (outside -1..2) is taken as pixel coordinates
// of the Source's region; inside that range it stays normalised.
TEST(BqHost, RayCenterInPixelsIsNormalised)
{
    Fixture f(OhConfig(), "procedural:1920x1080");
    ASSERT_TRUE(f.inst);
    f.set("quality", "Draft (fast)");
    f.set("raySource", "Manual (Ray Center)");
    // An emitter gives the manual light a glow of its own, so the rays follow the chosen point
    // even where the picture has no light.
    f.set("rayEmitter", "1");
    // The view leaves rays and dust, and the next line removes the dust, so the differences
    // measured below come from the light's position.
    f.set("view", "Ray Mask");
    f.set("dust", "0");
    f.set("rayCenter", "0.5,0.5");
    OhRenderResult norm = f.render(0);
    ASSERT_EQ(norm.status, kOfxStatOK) << norm.error;
    // Half of 1920 and half of 1080, so this is the same point as 0.5,0.5 above and the images
    // must agree.
    f.set("rayCenter", "960,540");
    OhRenderResult pix = f.render(0);
    ASSERT_EQ(pix.status, kOfxStatOK) << pix.error;
    EXPECT_LT(max_diff(norm.image, pix.image), 1e-6);
    f.set("rayCenter", "1.5,-0.5");  // a light outside the frame, still normalised
    EXPECT_GT(max_diff(norm.image, f.render(0).image), 0.05);
}

#ifdef BQ_METAL_SIM
OhConfig metal_cfg()
{
    OhConfig cfg;
    cfg.metal = ohm_hooks();
    return cfg;
}

// The kernels on the stand-in through the host's Metal road against the CPU.
TEST(BqHostMetal, GpuAgreesWithTheCpu)
{
    struct Case {
        const char *preset, *comps;
        bool depth;
    };
    // The three rows vary the preset, the component count and the use of a Depth clip together, so
    // the road is tried with RGB and RGBA images and with both sources of distance.
    for (const Case &c : {Case{"Forest Rays", "RGBA", false}, Case{"Golden Dust", "RGB", true},
                          Case{"Concert Haze", "RGBA", true}}) {
        SCOPED_TRACE(c.preset);
        Fixture f(metal_cfg(), "procedural:200x112", c.comps);
        ASSERT_TRUE(f.inst);
        if (c.depth)
            f.clip("Depth", "procedural:100x56", "Alpha");
        f.set("preset", c.preset);
        // Both renders use one instance with the same settings and frame, so the road is the only
        // thing that differs. The CPU result is the reference.
        OhRenderResult cpu = f.render(6);
        ASSERT_EQ(cpu.status, kOfxStatOK) << cpu.error;
        OhRenderOpts o;
        o.metal = true;
        OhRenderResult gpu = f.render(6, o);
        ASSERT_EQ(gpu.status, kOfxStatOK) << gpu.error;
        EXPECT_NE(last_log_line().find("path=metal-host  200x112"), std::string::npos)
            << last_log_line();
        EXPECT_LT(max_diff(cpu.image, gpu.image), 1e-4);
    }
    // Checked once after all cases, because a kernel may give the right picture and still have
    // done something the simulator counts as a fault.
    EXPECT_EQ(metal_sim_faults(-1), 0);
}

TEST(BqHostMetal, CpuOnlyAndFallbackGoThroughTheHostQueue)
{
    Fixture f(metal_cfg());
    ASSERT_TRUE(f.inst);
    // Rendered before any setting changes, this plain CPU image is the reference for each variant
    // below.
    OhRenderResult cpu = f.render(1);
    f.set("processing", "CPU only");
    OhRenderOpts o;
    // The host still hands over Metal images here, although the plugin is told to compute on the
    // CPU. The result must match the plain CPU render bit for bit, as the same CPU code does the
    // work.
    o.metal = true;
    OhRenderResult r = f.render(1, o);
    ASSERT_EQ(r.status, kOfxStatOK) << r.error;
    EXPECT_NE(last_log_line().find("path=cpu-on-host-queue (CPU only)"), std::string::npos)
        << last_log_line();
    EXPECT_EQ(max_diff(cpu.image, r.image), 0.0);

    f.set("processing", "Auto (Metal GPU)");
    // Makes the kernels fail to compile, so that the Auto setting has to fall back to the CPU and
    // say so in the log's note.
    metal_sim_inject(MSIM_INJECT_COMPILE, 0, -1);
    OhRenderResult fb = f.render(1, o);
    // Cleared before the first ASSERT, which returns from the test on failure: otherwise the
    // injected failure would stay on for the tests that follow.
    metal_sim_inject_clear();
    ASSERT_EQ(fb.status, kOfxStatOK) << fb.error;
    std::string line = last_log_line();
    EXPECT_NE(line.find("path=cpu-on-host-queue "), std::string::npos) << line;
    EXPECT_NE(line.find("note=GPU failed ("), std::string::npos) << line;
    EXPECT_EQ(max_diff(cpu.image, fb.image), 0.0);

    // Padded rows keep their padding on both roads.
    OhConfig cfg = metal_cfg();
    cfg.rows = OH_ROWS_PAD;
    Fixture p(cfg);
    ASSERT_TRUE(p.inst);
    for (const char *proc : {"Auto (Metal GPU)", "CPU only"}) {
        p.set("processing", proc);
        OhRenderResult q = p.render(1, o);
        ASSERT_EQ(q.status, kOfxStatOK) << proc;
        EXPECT_EQ(q.pad_writes, 0) << proc;
        // The reference comes from the unpadded host above. The bound allows for rounding in the
        // kernels, since one loop body serves both roads.
        EXPECT_LT(max_diff(cpu.image, q.image), 1e-4) << proc;
    }
}

TEST(BqHostMetal, UnequalBoundsAreRefused)
{
    Fixture f(metal_cfg());
    ASSERT_TRUE(f.inst);
    OhRenderOpts o;
    o.metal = true;
    o.has_output_bounds = true;
    // The Source is 160x90, so the two images differ in size. The CPU road accepts such a pair, as
    // the larger Output test shows, whereas the Metal road must refuse it and log why.
    o.output_bounds = {0, 0, 100, 50};
    OhRenderResult r = f.render(0, o);
    EXPECT_EQ(r.status, kOfxStatErrUnsupported);
    EXPECT_NE(last_log_line().find("path=metal-unsupported"), std::string::npos)
        << last_log_line();
}
#endif

}  // namespace
