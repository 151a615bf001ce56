// The NARV Glitch bundle through the test host: describe, looks written on
// instance changed, the per-frame actions, earlier-frame gathering, the burn
// into the Next clip, and the render roads (CPU, own device and the host's
// queue on the Metal stand-in) giving the same picture.
#include "imageio.h"
#include "ofxhost.h"
#include "ofxhost_testutil.h"
#ifdef GLITCH_METAL_SIM
#include "metal_sim.h"
#include "ofxhost_metal.h"
#endif

#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Owns the host for the length of a test: no test destroys a host by hand, while each one destroys
// the instances it makes from h.get().
typedef OhHostPtr HostPtr;

// A failed load is reported through EXPECT and the handle still comes back, so the test goes on
// and stops at its own first ASSERT.
HostPtr load(const OhConfig &cfg)
{
    HostPtr h(oh_host_create(cfg));
    std::string err;
    OfxStatus st = oh_host_load(h.get(), GLITCH_BUNDLE, &err);
    EXPECT_EQ(st, kOfxStatOK) << err;
    return h;
}

// Returns null after reporting when creation fails, so callers must check before using the result.
// The Source clip is set up here for either context; "Next" is left to the test that needs it. The
// caller destroys the instance.
OhInstance *instance(OhHost *h, const char *ctx, const char *source)
{
    OfxStatus st;
    std::string err;
    OhInstance *inst = oh_instance_create(h, ctx, &st, &err);
    EXPECT_NE(inst, nullptr) << err;
    if (!inst)
        return nullptr;
    OhClipSetup cs;
    cs.spec = source;
    EXPECT_EQ(oh_clip_setup(inst, "Source", cs, &err), 0) << err;
    return inst;
}

// ASSERT works here because the helper returns void, but it leaves only this helper: a refused
// value marks the test as failed and the test still runs on.
void set(OhInstance *inst, const char *name, const char *value)
{
    std::string err;
    ASSERT_EQ(oh_set_text(inst, name, value, NAN, &err), 0) << name << ": " << err;
}

// Reads the first component only. With no values it gives NAN, which equals nothing, so the
// caller's comparison fails as well instead of matching a default by chance.
double value(OhInstance *inst, const char *name)
{
    std::vector<double> v;
    EXPECT_EQ(oh_get_values(inst, name, NAN, &v), 0) << name;
    return v.empty() ? NAN : v[0];
}

// The pointer leads into e.params, so it holds only while that OhEffectInfo lives and its list
// stays unchanged.
const OhParamInfo *param(const OhEffectInfo &e, const char *name)
{
    for (const OhParamInfo &p : e.params)
        if (p.name == name)
            return &p;
    return nullptr;
}

// Tests that read last_path() call this before loading the bundle, even where they drop the
// returned directory.
std::string diag_dir()
{
    return oh_diag_sandbox("glitch-diag");
}

// Cuts the value after "path=" out of the last Glitch log line. The value may hold single spaces,
// so it ends at a double space or at the end of the line: from "path=cpu (CPU only)  ..." with p =
// 0 the gap is at 19, and 19 - 0 - 5 = 14 characters remain. Without a "path=" field the result is
// empty.
std::string last_path()
{
    std::string last = oh_last_log_line(diag_dir(), "Glitch");
    size_t p = last.find("path=");
    if (p == std::string::npos)
        return "";
    size_t e = last.find("  ", p);
    return last.substr(p + 5, e == std::string::npos ? std::string::npos : e - p - 5);
}

// Largest difference of any one channel. Pictures of unequal size give 1e9, which is over every
// tolerance used here; two empty pictures give 0, so callers check that their reference has
// pixels.
double max_diff(const NhImage &a, const NhImage &b)
{
    if (a.px.size() != b.px.size())
        return 1e9;
    double m = 0;
    for (size_t i = 0; i < a.px.size(); ++i)
        m = fmax(m, fabs((double)a.px[i] - b.px[i]));
    return m;
}

TEST(GlitchHost, DescribesEffectClipsAndParameters)
{
    HostPtr h = load(OhConfig());
    OhPluginInfo pi = oh_plugin_info(h.get());
    EXPECT_EQ(pi.id, "com.narv.Glitch");
    EXPECT_EQ(pi.major, 1u);
    EXPECT_EQ(pi.minor, 2u);
    OhEffectInfo f, g;
    ASSERT_EQ(oh_effect_info(h.get(), "filter", &f), kOfxStatOK);
    ASSERT_EQ(oh_effect_info(h.get(), "general", &g), kOfxStatOK);
    EXPECT_EQ(f.label, "NARV Glitch");
    EXPECT_EQ(f.grouping, "NARV Orvanta");
    EXPECT_EQ(f.thread_safety, "OfxImageEffectRenderFullySafe");
    EXPECT_EQ(f.temporal, 1);
    EXPECT_EQ(f.host_frame_threading, 0);
    // The third clip exists in the general context only, which is why the tests that need "Next"
    // create a "general" instance.
    ASSERT_EQ(f.clips.size(), 2u);
    ASSERT_EQ(g.clips.size(), 3u);
    EXPECT_EQ(g.clips[2].name, "Next");
    EXPECT_EQ(g.clips[2].optional, 1);
    EXPECT_EQ(g.clips[0].temporal, 1);
    int groups = 0, params = 0;
    // The conditional picks which counter to increment, so every parameter that is not a group
    // lands in params, whatever its type.
    for (const OhParamInfo &p : f.params)
        (p.type == "OfxParamTypeGroup" ? groups : params)++;
    EXPECT_EQ(groups, 12);
    EXPECT_EQ(params, 74);
    struct Case {
        const char *name, *type, *parent;
        double def, min, max;
        int animates;
    };
    const Case cases[] = {
        {"intensity", "OfxParamTypeDouble", "grpGlitch", 1, 0, 2, 1},
        {"seed", "OfxParamTypeInteger", "grpGlitch", 1, 0, 99999, 0},
        {"bpm", "OfxParamTypeDouble", "grpTiming", 120, 20, 400, 1},
        {"burstLength", "OfxParamTypeInteger", "grpTiming", 6, 1, 240, 0},
        {"macroSize", "OfxParamTypeDouble", "grpMacro", 32, 4, 256, 1},
        {"burnCutTime", "OfxParamTypeDouble", "grpBurn", 2, 0, 36000, 1},
        {"burnSpeed", "OfxParamTypeDouble", "grpBurn", 1.35, 0.4, 4, 1},
    };
    for (const Case &c : cases) {
        const OhParamInfo *p = param(f, c.name);
        ASSERT_NE(p, nullptr) << c.name;
        EXPECT_EQ(p->type, c.type) << c.name;
        EXPECT_EQ(p->parent, c.parent) << c.name;
        // Stops the test before def[0] is read from an empty list.
        ASSERT_FALSE(p->def.empty());
        EXPECT_DOUBLE_EQ(p->def[0], c.def) << c.name;
        EXPECT_DOUBLE_EQ(p->min[0], c.min) << c.name;
        EXPECT_DOUBLE_EQ(p->max[0], c.max) << c.name;
        EXPECT_EQ(p->animates, c.animates) << c.name;
    }
    const OhParamInfo *preset = param(f, "preset");
    ASSERT_NE(preset, nullptr);
    ASSERT_EQ(preset->options.size(), 12u);
    // The position counts as well as the label: choosing "Bit Rot" by name must read back as 7 in
    // the look test below.
    EXPECT_EQ(preset->options[7], "Bit Rot");
    const OhParamInfo *steps = param(f, "customPattern");
    ASSERT_NE(steps, nullptr);
    EXPECT_EQ(steps->def_s, "x...x...x..xx...");
    EXPECT_EQ(steps->string_mode, "OfxParamStringIsSingleLine");
    const OhParamInfo *proc = param(f, "processing");
    ASSERT_NE(proc, nullptr);
    EXPECT_EQ(proc->options[1], "CPU only");
    const OhParamInfo *grp = param(f, "grpTiming");
    ASSERT_NE(grp, nullptr);
    EXPECT_EQ(grp->group_open, 1);
}

TEST(GlitchHost, LooksAreWrittenOnUserEdits)
{
    HostPtr h = load(OhConfig());
    OhInstance *inst = instance(h.get(), "filter", "procedural:64x36");
    ASSERT_NE(inst, nullptr);
    set(inst, "bpm", "90");
    set(inst, "preset", "Bit Rot");
    EXPECT_DOUBLE_EQ(value(inst, "intensity"), 0.8);
    EXPECT_DOUBLE_EQ(value(inst, "crushAmount"), 0.7);
    EXPECT_DOUBLE_EQ(value(inst, "macroSize"), 16);
    EXPECT_DOUBLE_EQ(value(inst, "rate"), 3);
    EXPECT_DOUBLE_EQ(value(inst, "timeMode"), 0);
    EXPECT_DOUBLE_EQ(value(inst, "bpm"), 90);  // not part of a look
    EXPECT_DOUBLE_EQ(value(inst, "preset"), 7);
    // One begin and one end record for the whole test so far: the look's many writes are bracketed
    // as a single edit, and the earlier change of bpm opened none.
    std::vector<OhEditRecord> ed = oh_edits(inst);
    ASSERT_EQ(ed.size(), 2u);
    EXPECT_TRUE(ed[0].begin);
    EXPECT_EQ(ed[0].label, "NARV Glitch preset");
    EXPECT_FALSE(ed[1].begin);
    // A look without its own Intensity keeps the user's; Custom writes nothing.
    set(inst, "intensity", "1.3");
    set(inst, "preset", "Mirror Room");
    // Bit Rot had set Intensity to 0.8 and the user then typed 1.3. Mirror Room must leave that
    // alone while still writing its own mirrorMode.
    EXPECT_DOUBLE_EQ(value(inst, "intensity"), 1.3);
    EXPECT_DOUBLE_EQ(value(inst, "mirrorMode"), 2);
    set(inst, "rgbAmount", "0.05");
    set(inst, "preset", "Custom");
    // Mirror Room is followed by a hand edit and then Custom, so a Custom that wrote anything to
    // this parameter would show here.
    EXPECT_DOUBLE_EQ(value(inst, "rgbAmount"), 0.05);
    oh_instance_destroy(inst);
}

TEST(GlitchHost, IdentityFramesNeededAndRegions)
{
    HostPtr h = load(OhConfig());
    OhInstance *inst = instance(h.get(), "general", "procedural:64x36");
    ASSERT_NE(inst, nullptr);
    set(inst, "intensity", "0");
    OhRenderResult r;
    // Zero Intensity makes the frame a pass-through, and the host is told which clip to take
    // instead. The next two renders keep Intensity at 0 and show what cancels that: the Mask view,
    // and a burn in progress.
    oh_render(inst, 3, OhRenderOpts(), &r);
    EXPECT_TRUE(r.identity);
    EXPECT_EQ(r.identity_clip, "Source");
    set(inst, "view", "Mask");  // the mask of a clean frame is still rendered
    oh_render(inst, 3, OhRenderOpts(), &r);
    EXPECT_FALSE(r.identity);
    EXPECT_EQ(r.status, kOfxStatOK);
    set(inst, "view", "Result");
    set(inst, "burnMode", "1");
    set(inst, "burnProgress", "0.5");  // inside the burn
    oh_render(inst, 3, OhRenderOpts(), &r);
    EXPECT_FALSE(r.identity);
    set(inst, "intensity", "1");
    set(inst, "timeMode", "0");
    set(inst, "moshAmount", "1");
    set(inst, "moshFrames", "4");
    // The burn settings from above are still in force, so this one render covers both questions:
    // which Source frames are wanted, and whether a region of Next is asked for. With moshFrames 4
    // at time 10 the Source range is 10 - 4 = 6 up to 10.
    oh_render(inst, 10, OhRenderOpts(), &r);
    bool source = false, next = false;
    for (auto &fr : r.frames)
        if (fr.first == "Source") {
            source = true;
            EXPECT_EQ(fr.second.min, 6);
            EXPECT_EQ(fr.second.max, 10);
        }
    for (auto &roi : r.rois)
        next |= roi.first == "Next";
    // The range checks sit inside the loop and would pass unseen if Source had no entry, so the
    // flag proves that they ran.
    EXPECT_TRUE(source);
    EXPECT_TRUE(next);
    oh_instance_destroy(inst);
}

TEST(GlitchHost, GathersEarlierFramesUpToTheClipStart)
{
    OhConfig cfg;
    cfg.frame_first = 0;
    cfg.frame_last = 40;
    HostPtr h = load(cfg);
    OhInstance *inst = instance(h.get(), "filter", "procedural:64x36");
    ASSERT_NE(inst, nullptr);
    set(inst, "timeMode", "0");
    set(inst, "moshAmount", "1");
    set(inst, "moshFrames", "3");
    OhRenderResult r;
    oh_clear_records(inst);
    // The counter runs on across renders, so each check takes the difference from a value read
    // just before.
    int before = oh_counters(inst).images_fetched;
    ASSERT_EQ(oh_render(inst, 10, OhRenderOpts(), &r), kOfxStatOK);
    EXPECT_EQ(oh_counters(inst).images_fetched - before, 2 + 3);  // Output, Source, 3 back
    before = oh_counters(inst).images_fetched;
    ASSERT_EQ(oh_render(inst, 1, OhRenderOpts(), &r), kOfxStatOK);
    // Three frames back are wanted but the clip starts at 0, so at time 1 only one earlier frame
    // exists.
    EXPECT_EQ(oh_counters(inst).images_fetched - before, 2 + 1);  // frame 0 only
    // Every image fetched during the renders must have been released again.
    EXPECT_EQ(oh_live_images(inst), 0);
    // An earlier frame the host cannot give ends the gathering.
    OhConfig c2 = cfg;
    OhImageRefusal ref;
    ref.clip = "Source";
    ref.any_time = false;
    // Rendering time 10 looks back over 9, 8 and 7. Frame 9 arrives, 8 is refused and 7 is no
    // longer fetched, which leaves one earlier frame in the count; the render itself must still
    // succeed.
    ref.time = 8;
    c2.faults.refuse_images.push_back(ref);
    HostPtr h2 = load(c2);
    OhInstance *i2 = instance(h2.get(), "filter", "procedural:64x36");
    ASSERT_NE(i2, nullptr);
    set(i2, "timeMode", "0");
    set(i2, "moshAmount", "1");
    set(i2, "moshFrames", "3");
    before = oh_counters(i2).images_fetched;
    ASSERT_EQ(oh_render(i2, 10, OhRenderOpts(), &r), kOfxStatOK);
    EXPECT_EQ(oh_counters(i2).images_fetched - before, 2 + 1);
    oh_instance_destroy(i2);
    oh_instance_destroy(inst);
}

TEST(GlitchHost, BurnRevealsTheNextClip)
{
    // The Next clip: a flat grey picture of the Source's size.
    NhImage grey;
    grey.w = 96;
    grey.h = 54;
    grey.comps = 4;
    grey.px.assign(96 * 54 * 4, 0.25f);
    // The fill gave alpha 0.25 too; every fourth float from index 3 is put back to opaque.
    for (size_t i = 3; i < grey.px.size(); i += 4)
        grey.px[i] = 1;
    std::string path = diag_dir() + "/next.exr";
    char err[256];
    ASSERT_EQ(nh_write_exr(path.c_str(), grey, err, sizeof err), 0) << err;
    HostPtr h = load(OhConfig());
    OhInstance *inst = instance(h.get(), "general", "procedural:96x54");
    ASSERT_NE(inst, nullptr);
    OhClipSetup cs;
    // A clip's spec can be a picture file as well as a "procedural:" size.
    cs.spec = path;
    std::string e;
    ASSERT_EQ(oh_clip_setup(inst, "Next", cs, &e), 0) << e;
    set(inst, "intensity", "0");
    set(inst, "burnMode", "1");
    set(inst, "burnDirection", "2");
    set(inst, "burnJump", "0");
    set(inst, "burnFlash", "0");
    set(inst, "burnProgress", "0.995");
    OhRenderResult r;
    ASSERT_EQ(oh_render(inst, 0, OhRenderOpts(), &r), kOfxStatOK);
    // Counts pixels whose green lies within 0.05 of the grey. At progress 0.995 a remnant of the
    // burn may still show, so 80 percent is enough: 5184 pixels * 8 / 10 = 4147.
    int near = 0;
    for (size_t i = 0; i < r.image.px.size(); i += 4)
        near += fabs(r.image.px[i + 1] - 0.25f) < 0.05f;
    EXPECT_GT(near, 96 * 54 * 8 / 10);
    // In the filter context there is no Next clip: the picture comes back.
    OhInstance *f = instance(h.get(), "filter", "procedural:96x54");
    ASSERT_NE(f, nullptr);
    set(f, "intensity", "0");
    set(f, "burnMode", "1");
    set(f, "burnDirection", "2");
    set(f, "burnJump", "0");
    set(f, "burnFlash", "0");
    set(f, "burnProgress", "0.995");
    OhRenderResult rf;
    ASSERT_EQ(oh_render(f, 0, OhRenderOpts(), &rf), kOfxStatOK);
    // The settings equal those of the general instance, so a clear difference somewhere shows that
    // the grey did not come from the effect itself.
    EXPECT_GT(max_diff(rf.image, r.image), 0.2);
    oh_instance_destroy(f);
    oh_instance_destroy(inst);
}

TEST(GlitchHost, RgbOutputAndRenderWindow)
{
    HostPtr h = load(OhConfig());
    OhInstance *inst = instance(h.get(), "filter", "procedural:64x36");
    ASSERT_NE(inst, nullptr);
    OhClipSetup cs;
    cs.components = "RGB";
    std::string e;
    // Source and Output both switch to RGB, so the plug-in reads and writes three floats per
    // pixel.
    ASSERT_EQ(oh_clip_setup(inst, "Source", cs, &e), 0) << e;
    ASSERT_EQ(oh_clip_setup(inst, "Output", cs, &e), 0) << e;
    set(inst, "preset", "Signal Loss");
    set(inst, "timeMode", "0");
    OhRenderResult full, win;
    ASSERT_EQ(oh_render(inst, 4, OhRenderOpts(), &full), kOfxStatOK);
    EXPECT_EQ(full.image.comps, 3);
    OhRenderOpts o;
    o.has_window = true;
    // The rectangle is half open, x1, y1, x2, y2: columns 8 to 39 and rows 4 to 19, the bounds of
    // the loops below.
    o.window = OfxRectI{8, 4, 40, 20};
    ASSERT_EQ(oh_render(inst, 4, o, &win), kOfxStatOK);
    ASSERT_EQ(win.image.px.size(), full.image.px.size());
    // Inside the window the same pixels; outside untouched by the plug-in.
    for (int y = 4; y < 20; ++y)
        for (int x = 8; x < 40; ++x)
            for (int c = 0; c < 3; ++c) {
                // OFX counts rows from the bottom and the result picture stores the top row first,
                // hence 35 - y for a height of 36. The pixel x = 8, y = 4 is in stored row 31, so
                // its red is at (31 * 64 + 8) * 3 = 5976.
                size_t i = ((size_t)(35 - y) * 64 + x) * 3 + c;
                // Exact equality on purpose: a pixel may not depend on the window it was rendered
                // through.
                ASSERT_EQ(win.image.px[i], full.image.px[i]);
            }
    oh_instance_destroy(inst);
}

#ifdef GLITCH_METAL_SIM
// Renders one frame on a fresh instance, so no setting carries over from one road to the next, and
// stores the logged road in *path. If the instance cannot be made the picture is empty and *path
// keeps its old value.
NhImage render_road(OhHost *h, const char *source, bool metal, const char *processing,
                    double t, std::string *path, const char *comps = "RGBA")
{
    OhInstance *inst = instance(h, "filter", source);
    NhImage img;
    if (!inst)
        return img;
    OhClipSetup cs;
    cs.components = comps;
    std::string e;
    EXPECT_EQ(oh_clip_setup(inst, "Source", cs, &e), 0) << e;
    EXPECT_EQ(oh_clip_setup(inst, "Output", cs, &e), 0) << e;
    set(inst, "preset", "Broken Feed");
    set(inst, "timeMode", "0");
    set(inst, "sortAmount", "0.5");
    set(inst, "moshAmount", "0.8");
    set(inst, "processing", processing);
    OhRenderOpts o;
    o.metal = metal;
    OhRenderResult r;
    // EXPECT and not ASSERT: the function returns a value, and the instance must still be
    // destroyed after a failed render.
    EXPECT_EQ(oh_render(inst, t, o, &r), kOfxStatOK);
    *path = last_path();
    oh_instance_destroy(inst);
    return r.image;
}

TEST(GlitchHost, RoadsGiveTheSamePicture)
{
    diag_dir();
    OhConfig cfg;
    cfg.metal = ohm_hooks();
    cfg.frame_last = 30;
    HostPtr h = load(cfg);
    struct Case {
        bool metal;
        const char *processing, *path;
    };
    // The road follows from two inputs, whether the host renders with Metal and what Processing
    // says. The suffix "(CPU only)" marks the CPU as the user's choice; the fallback further down
    // logs the same road without it.
    const Case cases[] = {
        {false, "CPU only", "cpu (CPU only)"},
        {false, "Auto (Metal GPU)", "metal-own-device"},
        {true, "Auto (Metal GPU)", "metal-host"},
        {true, "CPU only", "cpu-on-host-queue (CPU only)"},
    };
    std::string path;
    // The first case repeats this very render, so it also checks that the CPU road is repeatable.
    NhImage ref = render_road(h.get(), "procedural:96x54", false, "CPU only", 12, &path);
    ASSERT_FALSE(ref.px.empty());
    for (const Case &c : cases) {
        NhImage img = render_road(h.get(), "procedural:96x54", c.metal, c.processing, 12, &path);
        EXPECT_EQ(path, c.path);
        // 2e-3 leaves room for float differences between the roads and is about half of one 8-bit
        // step (1/255 = 0.0039).
        EXPECT_LT(max_diff(img, ref), 2e-3) << c.path;
    }
    // Three-component host images: alpha reads 1, only R, G and B are written.
    NhImage rgbCpu = render_road(h.get(), "procedural:96x54", false, "CPU only", 12, &path, "RGB");
    NhImage rgbGpu = render_road(h.get(), "procedural:96x54", true, "Auto (Metal GPU)", 12, &path, "RGB");
    EXPECT_EQ(path, "metal-host");
    EXPECT_EQ(rgbGpu.comps, 3);
    EXPECT_LT(max_diff(rgbCpu, rgbGpu), 2e-3);
    NhImage rgbFallback = render_road(h.get(), "procedural:96x54", true, "CPU only", 12, &path, "RGB");
    EXPECT_EQ(path, "cpu-on-host-queue (CPU only)");
    EXPECT_LT(max_diff(rgbCpu, rgbFallback), 2e-3);
    // A GPU road that fails part-way (no compute encoder): the session is
    // aborted and the CPU renders on the host's queue.
    metal_sim_inject(MSIM_INJECT_ENCODER, 0, 1);
    NhImage img = render_road(h.get(), "procedural:97x53", true, "Auto (Metal GPU)", 12, &path);
    // The injected failure is not tied to this host or instance, so it is cleared before anything
    // else renders.
    metal_sim_inject_clear();
    EXPECT_EQ(path, "cpu-on-host-queue");
    // This call overwrites path, so the fallback's road has to be checked before it. The new
    // picture size also rules out reusing ref.
    NhImage ref2 = render_road(h.get(), "procedural:97x53", false, "CPU only", 12, &path);
    EXPECT_LT(max_diff(img, ref2), 2e-3);
}

// At the clip's first frame only the current frame is there: the own device
// still renders it (one frame is a whole frame list), with the CPU's picture.
TEST(GlitchHost, OwnDeviceRendersTheFirstFrameAlone)
{
    diag_dir();
    OhConfig cfg;
    cfg.metal = ohm_hooks();
    cfg.frame_last = 30;
    HostPtr h = load(cfg);
    std::string path;
    NhImage cpu = render_road(h.get(), "procedural:96x54", false, "CPU only", 0, &path);
    ASSERT_FALSE(cpu.px.empty());
    NhImage own = render_road(h.get(), "procedural:96x54", false, "Auto (Metal GPU)", 0, &path);
    EXPECT_EQ(path, "metal-own-device");
    EXPECT_LT(max_diff(own, cpu), 2e-3);
}

// A host Source buffer shorter than the rows it addresses fails the render on
// the CPU road of the host's queue before any pixel past its end is read.
TEST(GlitchHost, ShortHostBufferIsRefused)
{
    diag_dir();
    // Auto is held to the same result as the CPU choice: it may not turn the short buffer into a
    // successful render by changing roads.
    for (const char *processing : {"CPU only", "Auto (Metal GPU)"}) {
        SCOPED_TRACE(processing);
        OhConfig cfg;
        cfg.metal = ohm_hooks();
        cfg.faults.short_buffers.push_back({"Source", 4});
        HostPtr h = load(cfg);
        OhInstance *inst = instance(h.get(), "filter", "procedural:64x36");
        ASSERT_NE(inst, nullptr);
        set(inst, "processing", processing);
        OhRenderOpts o;
        o.metal = true;
        OhRenderResult r;
        // Any status other than OK will do; the log must then name the road as "failed".
        EXPECT_NE(oh_render(inst, 3, o, &r), kOfxStatOK);
        EXPECT_EQ(last_path(), "failed");
        oh_instance_destroy(inst);
    }
}

// Padded rows on the CPU road of the host's queue: the padding comes back as
// the host had it.
TEST(GlitchHost, HostQueueKeepsRowPadding)
{
    diag_dir();
    OhConfig cfg;
    cfg.metal = ohm_hooks();
    cfg.rows = OH_ROWS_PAD;
    HostPtr h = load(cfg);
    OhInstance *inst = instance(h.get(), "filter", "procedural:64x36");
    ASSERT_NE(inst, nullptr);
    set(inst, "processing", "CPU only");
    OhRenderOpts o;
    o.metal = true;
    OhRenderResult r;
    EXPECT_EQ(oh_render(inst, 3, o, &r), kOfxStatOK);
    EXPECT_EQ(last_path(), "cpu-on-host-queue (CPU only)");
    // The host counts changes to the padding between rows; copying whole rows back with other
    // bytes in the gaps would show up here.
    EXPECT_EQ(r.pad_writes, 0);
    oh_instance_destroy(inst);
}

// Renders the same burn twice in the filter context, so with no Next clip: first on the CPU with
// plain host memory, then on the GPU through the host's queue. Processing and o.metal change
// together with k.
TEST(GlitchHost, BurnOnTheHostQueueMatchesTheCpu)
{
    OhConfig cfg;
    cfg.metal = ohm_hooks();
    HostPtr h = load(cfg);
    NhImage out[2];
    for (int k = 0; k < 2; ++k) {
        OhInstance *inst = instance(h.get(), "filter", "procedural:80x45");
        ASSERT_NE(inst, nullptr);
        set(inst, "timeMode", "0");
        set(inst, "burnMode", "1");
        set(inst, "burnStyle", "Celluloid Hole");
        set(inst, "burnProgress", "0.3");
        set(inst, "processing", k ? "Auto (Metal GPU)" : "CPU only");
        OhRenderOpts o;
        o.metal = k == 1;
        OhRenderResult r;
        ASSERT_EQ(oh_render(inst, 5, o, &r), kOfxStatOK);
        out[k] = r.image;
        oh_instance_destroy(inst);
    }
    EXPECT_LT(max_diff(out[0], out[1]), 2e-3);
}
#endif

}  // namespace
