// The NARV Depth bundle through the test host: its record, Load and
// description, the depth pictures of the four views, frames needed and the
// neighbours taken into the temporal blend, the caches and Clear Cache, the
// runtime failures posted to the user, and images in every depth and layout.
#include <dirent.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "dq_test_util.h"
#include "imageio.h"
#include "ofxhost.h"
#include "ofxhost_testutil.h"

namespace {

// The helpers and tests below build their paths from this directory, so the pictures, cache
// folders and dumps of this suite stay together under one name.
std::string sandbox()
{
    return dq_sandbox("dq_host_test");
}

// A picture file of the sandbox: a bright disc (radius h / 4) on a dark ground.
std::string disc_file(int w = 160, int h = 90, const char *name = "disc.png")
{
    // The file is looked up by name alone: once it exists, w and h are ignored and the picture on
    // disk is reused. A caller that wants another size must therefore pass another name, as
    // mix.0002.png does for its 100 x 90 picture.
    std::string p = sandbox() + "/" + name;
    struct stat st;
    if (stat(p.c_str(), &st) == 0)
        return p;
    NhImage img;
    img.w = w;
    img.h = h;
    img.comps = 4;
    // At 160 x 90 the centre is (80, 45) and the radius 22.5, so row 45 is disc from about column
    // 58 to 102. The tests read (80, 45) as disc and points near the corners as ground.
    img.px = dq_disc_rgba(w, h, w * 0.5f, h * 0.5f, h * 0.25f);
    char err[256];
    EXPECT_EQ(nh_write_png(p.c_str(), img, 16, err, sizeof err), 0) << err;
    return p;
}

// A filter instance with its Source clip set to the input file. The comma expression in the base
// initializer runs sandbox() before the base constructor starts, so whatever it prepares is in
// place before the host is given the bundle.
struct Fixture : OhFixture {
    explicit Fixture(const std::string &input = disc_file(), const OhConfig &cfg = OhConfig(),
                     const char *depth = "")
        : OhFixture((sandbox(), DQ_BUNDLE), "filter", cfg, input.c_str())
    {
        // An empty depth leaves the clip as the base class set it up. Otherwise Source is set up
        // again from the same file at the wanted depth, which needs an instance to act on.
        if (inst && *depth) {
            OhClipSetup cs;
            cs.spec = input;
            cs.depth = depth;
            std::string err;
            EXPECT_EQ(oh_clip_setup(inst, "Source", cs, &err), 0) << err;
        }
    }
};

// No index is checked: k must stay below img.comps, or the read lands in the next pixel. In a
// three-channel image, k = 3 would be the red of the pixel to the right.
float px(const NhImage &img, int x, int y, int k)  // y from the top
{
    return img.px[((size_t)y * img.w + x) * img.comps + k];
}

bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Counts the names that end in ext and have something before it. A folder that cannot be opened
// counts as 0, so a result of 0 does not prove that the folder exists.
int count_files(const std::string &dir, const char *ext)
{
    int n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string s = e->d_name;
            // The length test must come first: for a name shorter than ext the subtraction would
            // wrap around, and compare would throw for a position past the end.
            n += s.size() > strlen(ext) && s.compare(s.size() - strlen(ext), strlen(ext), ext) == 0;
        }
        closedir(d);
    }
    return n;
}

}  // namespace

// Three parts: the plug-in's identity, its refusal to load when a suite it needs is withheld, and
// the description of its clips and parameters, which hosts and saved projects depend on.
TEST(DqHost, RecordLoadAndDescription)
{
    Fixture f;
    OhPluginInfo info = oh_plugin_info(f.host.get());
    EXPECT_EQ(info.id, "com.narv.Depth");
    EXPECT_EQ(info.major, 1u);
    EXPECT_EQ(info.minor, 0u);
    for (const char *suite : {"OfxImageEffectSuite", "OfxPropertySuite", "OfxParameterSuite"}) {
        // A new configuration for each pass, so that one suite at a time is missing. With a shared
        // one the faults would add up, and a refusal could no longer be put down to the suite
        // named in the failure text.
        OhConfig cfg;
        cfg.faults.withhold_suites.push_back({suite, -1});
        OhHostPtr m(oh_host_create(cfg));
        std::string err;
        EXPECT_EQ(oh_host_load(m.get(), DQ_BUNDLE, &err), kOfxStatErrMissingHostFeature) << suite;
    }
    // The description is read from another host with nothing withheld, in the general context,
    // while the fixture's instance lives in the filter context.
    OhHostPtr h(oh_host_create(OhConfig()));
    std::string err;
    ASSERT_EQ(oh_host_load(h.get(), DQ_BUNDLE, &err), kOfxStatOK) << err;
    OhEffectInfo e;
    ASSERT_EQ(oh_effect_info(h.get(), "general", &e), kOfxStatOK);
    EXPECT_EQ(e.label, "NARV Depth");
    EXPECT_EQ(e.grouping, "NARV Orvanta");
    // rfind with position 0 can match only at the start, so this is a prefix test: the text after
    // it may change without failing here.
    EXPECT_EQ(e.description.rfind("NARV Depth 1.0: AI depth map from the picture", 0), 0u);
    EXPECT_EQ(e.depths, (std::vector<std::string>{"OfxBitDepthFloat", "OfxBitDepthHalf",
                                                  "OfxBitDepthShort", "OfxBitDepthByte"}));
    EXPECT_EQ(e.temporal, 1);
    EXPECT_EQ(e.multi_res, 1);
    EXPECT_EQ(e.tiles, 0);
    // Compared with "not true" instead of "false", so a property that was never set passes as
    // well.
    EXPECT_NE(e.metal, "true");
    EXPECT_EQ(e.thread_safety, "OfxImageEffectRenderFullySafe");
    ASSERT_EQ(e.clips.size(), 2u);
    EXPECT_EQ(e.clips[0].name, "Source");
    EXPECT_EQ(e.clips[0].temporal, 1);
    EXPECT_EQ(e.clips[0].components, (std::vector<std::string>{"OfxImageComponentRGBA",
                                                               "OfxImageComponentRGB"}));
    // This has to be an ASSERT: the loop below indexes 26 entries and would run past the end of a
    // shorter list.
    ASSERT_EQ(e.params.size(), 26u);
    // Definition order: each group, then its rows.
    const char *const order[26] = {
        "grpModel", "quality",    "compute",   "inputLook", "grpRange",       "rangeMode",
        "nearPct",  "farPct",     "nearRaw",   "farRaw",    "gamma",          "invert",
        "grpRefine", "edgeRefine", "edgeRadius", "temporal", "temporalFrames", "followMotion",
        "grpOutput", "output",    "splitPos",  "grpCache",  "memCacheMB",     "diskCache",
        "cacheDir",  "clearCache"};
    for (int i = 0; i < 26; i++)
        EXPECT_EQ(e.params[i].name, order[i]) << i;
    // A sample of the parameters, not the full list. def is the default as a number (a Boolean's
    // true is 1, a choice's is its index), options is the number of choices and stays 0 for other
    // types, and animates is 1 where keyframes are allowed.
    const struct {
        const char *name, *type, *label, *parent;
        double def;
        size_t options;
        int animates;
    } rows[] = {
        {"quality", "OfxParamTypeChoice", "Quality", "grpModel", 0, 3, 0},
        {"compute", "OfxParamTypeChoice", "Compute", "grpModel", 0, 4, 0},
        {"nearPct", "OfxParamTypeDouble", "Near Percentile", "grpRange", 99, 0, 1},
        {"farRaw", "OfxParamTypeDouble", "Manual Far", "grpRange", 0.5, 0, 1},
        {"invert", "OfxParamTypeBoolean", "Invert", "grpRange", 0, 0, 0},
        {"edgeRadius", "OfxParamTypeDouble", "Edge Radius", "grpRefine", 8, 0, 1},
        {"temporalFrames", "OfxParamTypeChoice", "Temporal Frames", "grpRefine", 0, 2, 0},
        {"followMotion", "OfxParamTypeBoolean", "Follow Camera Motion", "grpRefine", 1, 0, 0},
        {"output", "OfxParamTypeChoice", "Output", "grpOutput", 0, 4, 0},
        {"memCacheMB", "OfxParamTypeInteger", "Memory Cache MB", "grpCache", 512, 0, 0},
    };
    for (const auto &r : rows) {
        // Puts the parameter's name into any failure raised inside this pass, including one from
        // within oh_expect_param.
        SCOPED_TRACE(r.name);
        const OhParamInfo *p =
            oh_expect_param(e.params, r.name, r.type, r.label, r.parent, r.def, r.options);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->animates, r.animates);
    }
    for (const OhParamInfo &q : e.params) {
        if (q.name == "cacheDir") {
            EXPECT_EQ(q.string_mode, "OfxParamStringIsDirectoryPath");
            EXPECT_EQ(q.def_s, "");
        }
        if (q.type == "OfxParamTypeGroup") {
            EXPECT_EQ(q.group_open, 1) << q.name;
        }
    }
}

// A bright disc on a dark ground: a white disc on black; the other views.
TEST(DqHost, DepthViewsOfADisc)
{
    // The first render, d, is the reference for the later views: they are compared with its
    // pixels, so between views the settings have to return to what they were for d.
    Fixture f;
    f.set("temporal", "0");
    OhRenderResult d = f.render();
    ASSERT_EQ(d.status, kOfxStatOK) << d.error;
    const int W = d.image.w, H = d.image.h;
    ASSERT_EQ(W, 160);
    EXPECT_GT(px(d.image, 80, 45, 0), 0.9f);
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(px(d.image, 80, 45, k), px(d.image, 80, 45, 0));
    EXPECT_EQ(px(d.image, 80, 45, 3), 1.0f);
    // These columns are at least 60 pixels from the centre column, far outside the radius of 22.5,
    // so all eight points are ground. The limit of 0.25 leaves room for a ground that is dark but
    // not exactly 0.
    for (int x : {3, 20, 140, 156})
        for (int y : {3, 80})
            EXPECT_LT(px(d.image, x, y, 0), 0.25f) << x << "," << y;

    f.set("invert", "true");
    OhRenderResult inv = f.render();
    ASSERT_EQ(inv.status, kOfxStatOK);
    EXPECT_NEAR(px(inv.image, 80, 45, 0), 1 - px(d.image, 80, 45, 0), 1e-5);
    EXPECT_NEAR(px(inv.image, 3, 3, 0), 1 - px(d.image, 3, 3, 0), 1e-5);
    // Switched back before the Split view, whose right half is compared exactly with the depth of
    // d, rendered without Invert.
    f.set("invert", "false");

    // splitPos keeps its default, which puts the line in the middle of the 160 columns. Column 70
    // is still inside the disc but left of the line, so it must show the source's 0.95 and not the
    // depth.
    f.set("output", "1");  // Split: Source | Depth
    OhRenderResult sp = f.render();
    ASSERT_EQ(sp.status, kOfxStatOK);
    EXPECT_NEAR(px(sp.image, 40, 45, 0), 0.05f, 0.002f);  // the source's ground, left
    EXPECT_NEAR(px(sp.image, 70, 45, 0), 0.95f, 0.002f);  // the source's disc, left of the line
    EXPECT_EQ(px(sp.image, 79, 45, 0), 1.0f);              // the line: columns 79 and 80
    // Row 10 is 35 pixels above the centre and so outside the disc: a value of 1 here can come
    // only from the line, not from a bright picture beneath it.
    EXPECT_EQ(px(sp.image, 80, 10, 0), 1.0f);
    EXPECT_EQ(px(sp.image, 81, 45, 0), px(d.image, 81, 45, 0));  // depth on the right
    EXPECT_EQ(px(sp.image, 150, 10, 0), px(d.image, 150, 10, 0));

    f.set("output", "2");  // Colored Preview: near warm, far cool
    OhRenderResult c = f.render();
    ASSERT_EQ(c.status, kOfxStatOK);
    EXPECT_GT(px(c.image, 80, 45, 0), 0.9f);
    // Warm means more red than blue, and cool the reverse; the comparison of the two channels
    // leaves the exact colours of the palette free.
    EXPECT_GT(px(c.image, 80, 45, 0), px(c.image, 80, 45, 2));
    EXPECT_LT(px(c.image, 5, 5, 0), px(c.image, 5, 5, 2));
    f.set("invert", "true");
    OhRenderResult ci = f.render();
    // Besides checking the size, this keeps the loop inside both buffers should the second render
    // come back without an image.
    ASSERT_EQ(ci.image.px.size(), c.image.px.size());
    for (size_t i = 0; i < c.image.px.size(); i++)
        ASSERT_NEAR(ci.image.px[i], c.image.px[i], 1e-5) << "the preview looks the same inverted";
    f.set("invert", "false");

    f.set("output", "3");  // Source + Depth in Alpha
    OhRenderResult a = f.render();
    ASSERT_EQ(a.status, kOfxStatOK);
    for (int x : {5, 80})
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(px(a.image, x, 45, k), x == 80 ? 0.95f : 0.05f, 0.002f);
    // Exact equality: the alpha channel must carry the same value that the Depth view writes into
    // its colour channels, with no further rounding or scaling.
    EXPECT_EQ(px(a.image, 80, 45, 3), px(d.image, 80, 45, 0));
    EXPECT_EQ(px(a.image, 5, 5, 3), px(d.image, 5, 5, 0));
    (void)W, (void)H;
}

// Source pictures of every depth and row layout give the same depth.
TEST(DqHost, SourceDepthsAndRowLayouts)
{
    // Copied out of the inner block, because the fixture and its result are gone when the other
    // depths and layouts are compared with it.
    NhImage ref;
    {
        Fixture f;
        f.set("temporal", "0");
        OhRenderResult r = f.render();
        ASSERT_EQ(r.status, kOfxStatOK);
        ref = r.image;
    }
    for (const char *depth : {"byte", "short", "half"}) {
        Fixture f(disc_file(), OhConfig(), depth);
        f.set("temporal", "0");
        OhRenderResult r = f.render();
        ASSERT_EQ(r.status, kOfxStatOK) << depth;
        // Builds the expected name from the short one: for "byte" it joins "OfxBitDepth", the
        // capital B and the rest, "yte", which gives "OfxBitDepthByte".
        EXPECT_EQ(r.depth, std::string("OfxBitDepth") + (char)toupper(depth[0]) + (depth + 1));
        // Coarser samples shift the result a little, so these depths get a tolerance. One step of
        // a byte is 1/255, about 0.004, which makes 0.02 roughly five steps.
        EXPECT_NEAR(px(r.image, 80, 45, 0), px(ref, 80, 45, 0), 0.02f) << depth;
        EXPECT_NEAR(px(r.image, 5, 5, 0), px(ref, 5, 5, 0), 0.02f) << depth;
    }
    // Only the placement of the rows in memory changes here, not the sample values, so the whole
    // picture must equal the reference bit for bit, and nothing may be written into the padding
    // between rows.
    for (OhRowLayout rows : {OH_ROWS_NEG, OH_ROWS_PAD}) {
        OhConfig cfg;
        cfg.rows = rows;
        Fixture f(disc_file(), cfg);
        f.set("temporal", "0");
        OhRenderResult r = f.render();
        ASSERT_EQ(r.status, kOfxStatOK);
        EXPECT_EQ(r.image.px, ref.px) << "layout " << rows;
        EXPECT_EQ(r.pad_writes, 0);
    }
    // Without an alpha channel in the Source the output has three components too, and the depth at
    // the disc's centre stays exactly the same.
    Fixture rgb;
    rgb.clip("Source", disc_file().c_str(), "RGB");
    rgb.set("temporal", "0");
    OhRenderResult r = rgb.render();
    ASSERT_EQ(r.status, kOfxStatOK);
    EXPECT_EQ(r.image.comps, 3);
    EXPECT_EQ(px(r.image, 80, 45, 0), px(ref, 80, 45, 0));
}

// Checks the frame range the plug-in asks the host for against the images it really fetches, then
// that blending equal frames leaves the picture as it was.
TEST(DqHost, FramesNeededAndNeighbours)
{
    std::string seq = sandbox() + "/seq.####.png";
    for (int i = 0; i <= 6; i++) {
        char name[64];
        snprintf(name, sizeof name, "seq.%04d.png", i);
        disc_file(160, 90, name);
    }
    // The range is t minus and plus the reach, cut to the clip's frames 0 to 6. The reach is 0
    // with temporal at 0, else 1 for temporalFrames "0" and 2 for "1". At t = 6 with reach 2 that
    // is 4 to 8, cut to 4 to 6.
    const struct {
        const char *temporal, *frames;
        double t, lo, hi;
    } cases[] = {
        {"0", "0", 3, 3, 3},    // no neighbour asked for
        {"0.5", "0", 3, 2, 4},
        {"0.5", "1", 3, 1, 5},
        {"0.5", "1", 0, 0, 2},  // the first frame: the clip start bounds the range
        {"0.5", "1", 6, 4, 6},
    };
    for (const auto &c : cases) {
        // A fresh instance for each case: the fetch count below is an exact total, so renders of
        // an earlier case must not be part of it.
        Fixture f(seq);
        f.set("temporal", c.temporal);
        f.set("temporalFrames", c.frames);
        OhRenderResult r = f.render(c.t);
        ASSERT_EQ(r.status, kOfxStatOK) << r.error;
        ASSERT_EQ(r.frames.size(), 1u);
        EXPECT_EQ(r.frames[0].first, "Source");
        EXPECT_EQ(r.frames[0].second.min, c.lo) << c.temporal << " " << c.frames << " at " << c.t;
        EXPECT_EQ(r.frames[0].second.max, c.hi);
        OhCounters k = oh_counters(f.inst);
        // Output + current + the neighbours inside the clip.
        EXPECT_EQ(k.images_fetched, 2 + (int)(c.hi - c.lo)) << c.t;
        EXPECT_EQ(k.images_live, 0);
        EXPECT_EQ(k.images_leaked, 0);
    }
    // Identical neighbours: the blend changes nothing.
    Fixture one(seq);
    one.set("temporal", "0");
    NhImage alone = one.render(3).image;
    Fixture two(seq);
    two.set("temporalFrames", "1");
    two.set("temporal", "1");
    OhRenderResult r = two.render(3);
    ASSERT_EQ(r.status, kOfxStatOK);
    // A sample is enough here. Since 101 leaves a remainder of 1 when divided by 4, the steps move
    // through the four channels in turn instead of staying on one.
    for (size_t i = 0; i < alone.px.size(); i += 101)
        ASSERT_NEAR(r.image.px[i], alone.px[i], 1e-5);
}

// A neighbour of another size is skipped (and handed back); a neighbour whose
// inference fails is logged and the frame still renders.
TEST(DqHost, NeighboursThatCannotTakePart)
{
    // Frame 1 is rendered, between an equal picture (frame 0) and a narrower one (frame 2).
    // Temporal is left at its default, which brings in one neighbour on each side.
    std::string seq = sandbox() + "/mix.####.png";
    disc_file(160, 90, "mix.0000.png");
    disc_file(160, 90, "mix.0001.png");
    disc_file(100, 90, "mix.0002.png");
    {
        Fixture f(seq);
        OhRenderResult r = f.render(1);
        ASSERT_EQ(r.status, kOfxStatOK) << r.error;
        OhCounters k = oh_counters(f.inst);
        // Output, the current frame and both neighbours: the size of frame 2 is known only once
        // its image has been fetched, so it counts here and must still be released.
        EXPECT_EQ(k.images_fetched, 4);
        EXPECT_EQ(k.images_live, 0);
        EXPECT_EQ(k.images_leaked, 0);
        EXPECT_EQ(dq_log_count("neighbour"), 0) << "skipped silently";
    }
    // The variables are set before the second fixture is made, so that they are already there when
    // its render looks for the runtime.
    setenv("NARV_DEPTH_ORT", DQ_FAKE_ORT, 1);
    setenv("NARV_FAKE_ORT_REAL", DQ_ORT_LIBRARY, 1);
    setenv("NARV_FAKE_ORT_MODE", "fail_run=2", 1);
    Fixture f(seq);
    f.set("compute", "3");
    // Frames 0 and 1 hold the same picture, so with a memory cache the neighbour's depth could be
    // answered from a kept frame. Then the second run, the one told to fail, might never take
    // place.
    f.set("memCacheMB", "0");
    OhRenderResult r = f.render(1);
    ASSERT_EQ(r.status, kOfxStatOK) << r.error;
    // The current frame takes the first run and succeeds; the second run belongs to the neighbour
    // at offset -1. Its failure costs that neighbour its part in the blend, but not the render its
    // status.
    EXPECT_EQ(dq_log_count("neighbour -1 skipped: Run: fake: run failed"), 1) << dq_log_text();
    EXPECT_EQ(oh_counters(f.inst).images_leaked, 0);
}

// A missing runtime must not fail just once and then fall silent: both renders fail, and each
// posts its own message and writes its own log line.
TEST(DqHost, RuntimeUnavailableIsPostedAndEveryRenderFails)
{
    setenv("NARV_DEPTH_ORT", "/nonexistent/libonnxruntime.so.1", 1);
    Fixture f;
    for (int t = 0; t < 2; t++) {
        OhRenderResult r = f.render(t);
        EXPECT_EQ(r.status, kOfxStatFailed);
    }
    std::vector<OhMessageRecord> m = oh_messages(f.host.get());
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].kind, "persistent");
    EXPECT_EQ(m[0].type, "OfxMessageError");
    EXPECT_EQ(m[0].id, "narv.depth.err");
    // Only the start is compared, up to the colon and space. What follows is the reason for the
    // failed open, whose wording the test leaves free.
    EXPECT_EQ(m[0].text.rfind("cannot open ONNX Runtime /nonexistent/libonnxruntime.so.1: ", 0),
              0u)
        << m[0].text;
    // Counted before the version 1 fixture below renders, as that render fails for the same reason
    // and could add another line.
    EXPECT_EQ(dq_log_count("runtime unavailable: cannot open ONNX Runtime"), 2) << dq_log_text();
    EXPECT_EQ(dq_log_count("render t=1 failed (1) cannot open"), 1);

    // Without the message suite version 2, a plain message through version 1.
    OhConfig cfg;
    // Withholds just version 2 of the suite, so the plug-in still finds version 1, which has no
    // persistent messages. The error must then arrive as a plain message.
    cfg.faults.withhold_suites.push_back({"OfxMessageSuite", 2});
    Fixture v1(disc_file(), cfg);
    EXPECT_EQ(v1.render().status, kOfxStatFailed);
    std::vector<OhMessageRecord> m1 = oh_messages(v1.host.get());
    ASSERT_EQ(m1.size(), 1u);
    EXPECT_EQ(m1[0].kind, "message");
    EXPECT_EQ(m1[0].version, 1);
}

// A failed inference is posted; the next good render clears the message.
TEST(DqHost, FailedInferenceThenRecovery)
{
    setenv("NARV_DEPTH_ORT", DQ_FAKE_ORT, 1);
    setenv("NARV_FAKE_ORT_REAL", DQ_ORT_LIBRARY, 1);
    // The first run fails and later ones succeed. With temporal at 0 a render needs one run, so
    // the first render fails and the second recovers; it also shows that the failure was not kept
    // as a result for this frame.
    setenv("NARV_FAKE_ORT_MODE", "fail_run=1", 1);
    Fixture f;
    f.set("temporal", "0");
    f.set("compute", "3");
    EXPECT_EQ(f.render().status, kOfxStatFailed);
    EXPECT_EQ(f.render().status, kOfxStatOK);
    std::vector<OhMessageRecord> m = oh_messages(f.host.get());
    // The number of messages in between is left open: what matters is that the first is the error
    // and the last is the clear.
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m[0].kind, "persistent");
    EXPECT_EQ(m[0].text, "Run: fake: run failed");
    EXPECT_EQ(m.back().kind, "clear");
    EXPECT_EQ(dq_log_count("render t=0 failed (1) Run: fake: run failed"), 1) << dq_log_text();
}

// The same frame is rendered with one layer of cache taken away at a time. The count of model
// lines in the log tells whether the depth was computed or read back, which the picture alone
// could not show.
TEST(DqHost, CachesAndClearCache)
{
    const std::string dir = sandbox() + "/disk";
    Fixture f;
    f.set("temporal", "0");
    f.set("diskCache", "true");
    f.set("cacheDir", dir.c_str());
    ASSERT_EQ(f.render().status, kOfxStatOK);
    EXPECT_EQ(count_files(dir, ".narvdepth"), 1);
    const int inferences = dq_log_count("-> model 924x518 on CPU");
    EXPECT_EQ(inferences, 1);
    // Memory hit, then with no memory cache a disk hit: no new inference.
    NhImage first = f.render().image;
    // With no memory cache left, a result without a new inference can come only from the file
    // written by the first render.
    f.set("memCacheMB", "0");
    OhRenderResult again = f.render();
    ASSERT_EQ(again.status, kOfxStatOK);
    EXPECT_EQ(again.image.px, first.px);
    EXPECT_EQ(dq_log_count("-> model 924x518 on CPU"), inferences);
    // A new quality is a new key.
    f.set("quality", "1");
    ASSERT_EQ(f.render().status, kOfxStatOK);
    EXPECT_EQ(count_files(dir, ".narvdepth"), 2);
    // Clear Cache with Disk Cache off still removes this folder's cache files.
    f.set("diskCache", "false");
    // A bystander in the cache folder: clearing must go by the cache files and not empty or remove
    // the folder.
    FILE *other = fopen((dir + "/keep.txt").c_str(), "w");
    ASSERT_NE(other, nullptr);
    fclose(other);
    EXPECT_EQ(oh_press(f.inst, "clearCache", NAN), kOfxStatOK);
    EXPECT_EQ(count_files(dir, ".narvdepth"), 0);
    EXPECT_TRUE(exists(dir + "/keep.txt"));
    // Two files: one for each quality rendered above.
    EXPECT_EQ(dq_log_count("cache cleared (2 disk files)"), 1) << dq_log_text();
    // Sessions were released too: the next render makes a new one.
    const int sessions = dq_log_count("session 1372x770 on CPU created");
    // The quality is still 1, so the session that must come back is the 1372 x 770 one. Disk Cache
    // is off and the cache was just cleared, so this render has to run the model again.
    f.set("memCacheMB", "512");
    ASSERT_EQ(f.render().status, kOfxStatOK);
    EXPECT_EQ(dq_log_count("session 1372x770 on CPU created"), sessions + 1);
}

TEST(DqHost, WindowsBoundsAndScale)
{
    Fixture f;
    f.set("temporal", "0");
    OhRenderResult full = f.render();
    ASSERT_EQ(full.status, kOfxStatOK);
    // A render window inside the frame: only it is written.
    OhRenderOpts o;
    o.has_window = true;
    // The edges are x1, y1, x2, y2, so this is an area of 80 x 50 around the disc's centre. The
    // image keeps the coordinates of the full frame, which is why the same (80, 45) is read in
    // both.
    o.window = {40, 20, 120, 70};
    OhRenderResult win = f.render(0, o);
    ASSERT_EQ(win.status, kOfxStatOK);
    EXPECT_EQ(px(win.image, 80, 45, 0), px(full.image, 80, 45, 0));
    // An Output larger than the Source: zeros around it.
    OhRenderOpts big;
    big.has_output_bounds = true;
    // 180 x 110 pixels around a Source of 160 x 90, a margin of 10 on every side. The disc's
    // centre therefore moves from (80, 45) to (90, 55), and (2, 2) lies in the margin, where even
    // alpha is 0.
    big.output_bounds = {-10, -10, 170, 100};
    big.has_window = true;
    big.window = big.output_bounds;
    OhRenderResult b = f.render(0, big);
    ASSERT_EQ(b.status, kOfxStatOK);
    ASSERT_EQ(b.image.w, 180);
    EXPECT_EQ(px(b.image, 2, 2, 3), 0.0f);
    EXPECT_EQ(px(b.image, 90, 55, 0), px(full.image, 80, 45, 0));
    // Half render scale: a half-size map of the same picture.
    OhRenderOpts half;
    // Positions halve with the size: (80, 45) becomes (40, 22). The half-size map is computed from
    // a smaller picture, so it is held to the limits of the Depth view and not to equal pixels.
    half.scale = 0.5;
    OhRenderResult h = f.render(0, half);
    ASSERT_EQ(h.status, kOfxStatOK);
    ASSERT_EQ(h.image.w, 80);
    EXPECT_GT(px(h.image, 40, 22, 0), 0.9f);
    EXPECT_LT(px(h.image, 3, 3, 0), 0.25f);
}

// NARV_DEPTH_DUMP_RAW receives the raw model output of each inference.
TEST(DqHost, DumpRaw)
{
    const std::string dump = sandbox() + "/raw.f32";
    setenv("NARV_DEPTH_DUMP_RAW", dump.c_str(), 1);
    Fixture f;
    f.set("temporal", "0");
    ASSERT_EQ(f.render().status, kOfxStatOK);
    struct stat st;
    ASSERT_EQ(stat(dump.c_str(), &st), 0);
    // The file is bare float32 samples with no header: 924 x 518 x 4 = 1,914,528 bytes.
    EXPECT_EQ(st.st_size, 924 * 518 * 4);
    std::vector<float> raw(924 * 518);
    FILE *fp = fopen(dump.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(fread(raw.data(), 4, raw.size(), fp), raw.size());
    fclose(fp);
    // Raw model values: the disc (near) well above the ground.
    EXPECT_GT(raw[259 * 924 + 462], raw[20 * 924 + 20] + 5);
}

// NARV_DEPTH_MODEL takes another model of the contract; one that breaks the
// contract fails every render with the reason posted.
TEST(DqHost, ModelFromTheEnvironment)
{
    // This model's output is one column wider than the 924 x 518 expected, so the check of the
    // output size must refuse it even though the run itself gives a result.
    setenv("NARV_DEPTH_MODEL", (std::string(DQ_MODEL_DIR) + "/wide.onnx").c_str(), 1);
    Fixture f;
    f.set("temporal", "0");
    EXPECT_EQ(f.render().status, kOfxStatFailed);
    std::vector<OhMessageRecord> m = oh_messages(f.host.get());
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].text, "unexpected output 925x518");
    // The path is joined from adjacent string literals, so DQ_MODEL_DIR has to be a literal. The
    // log names the model in use although its render failed.
    EXPECT_EQ(dq_log_count("model " DQ_MODEL_DIR "/wide.onnx, CoreML requested"), 1)
        << dq_log_text();
}
