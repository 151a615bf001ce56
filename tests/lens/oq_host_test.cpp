// The NARV Lens 5.1 bundle through the test host: its record and Load, the
// description with the optional Depth clip and the 69 parameters, the identity
// rule, render windows and bounds, RGB images, the Depth clip, and the status
// codes of unusable images and of the host Metal road, and saved looks (Save
// Look in one undo step, the node's look over the slot file).
#include "ofxhost.h"
#include "ofxhost_testutil.h"
#include "oq_look_dir.h"

#ifdef OQ_METAL_SIM
#include "metal_sim.h"
#include "ofxhost_metal.h"
#endif

#include <gtest/gtest.h>
#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

typedef OhHostPtr HostPtr;

// The look slot files of every test go to a folder of the test process.
const OqLookDir gLooks;

// Binds the host fixture to this bundle and the general context, so a test names just what differs
// from a 96x54 procedural Source. Opening can fail without an exception, which is why each test
// asserts inst before using the fixture.
struct Fixture : OhFixture {
    explicit Fixture(const char *input = "procedural:96x54", const char *comps = "",
                     const OhConfig &cfg = OhConfig(), bool force = false)
        : OhFixture(OQ_BUNDLE, "general", cfg, input, comps, force)
    {
    }
};

// The result is compared with 0.0 where two renders must agree exactly, and with a small tolerance
// where two roads compute the same picture by different arithmetic.
double max_diff(const NhImage &a, const NhImage &b)
{
    return oh_max_diff(a, b);
}

// Folds the bit pattern of the floats, in order, into 32 bits by xor then multiply. Equal hashes
// stand for bit-equal pictures, so even a last-bit difference or -0.0 against 0.0 counts. The
// image's size and component count are not mixed in, and an image without pixels gives the start
// value, so callers must make sure there is something to compare.
uint32_t image_hash(const NhImage &im)
{
    uint32_t h = 2166136261u;
    for (float f : im.px) {
        uint32_t u;
        // Copying the bytes reads the float's representation without breaking the aliasing rules;
        // a cast to uint32_t by value would round 0.3 and 0.7 both to 0.
        memcpy(&u, &f, 4);
        h = (h ^ u) * 16777619u;
    }
    return h;
}

TEST(OqHost, RecordAndLoad)
{
    HostPtr h(oh_host_create(OhConfig()));
    std::string err;
    ASSERT_EQ(oh_host_load(h.get(), OQ_BUNDLE, &err), kOfxStatOK) << err;
    OhPluginInfo info = oh_plugin_info(h.get());
    EXPECT_EQ(info.count, 1);
    EXPECT_EQ(info.id, "com.narv.Orbisk51");
    EXPECT_EQ(info.major, 5u);
    EXPECT_EQ(info.minor, 1u);
    // A fresh host is made for each suite, so that one suite at a time is withheld and a failure
    // points at that suite. Load must answer with the missing-feature status instead of going on
    // without the suite.
    for (const char *suite : {"OfxImageEffectSuite", "OfxPropertySuite", "OfxParameterSuite"}) {
        OhConfig cfg;
        cfg.faults.withhold_suites.push_back({suite, -1});
        HostPtr m(oh_host_create(cfg));
        EXPECT_EQ(oh_host_load(m.get(), OQ_BUNDLE, &err), kOfxStatErrMissingHostFeature) << suite;
    }
}

TEST(OqHost, DescribeClipsGroupsAndParameters)
{
    HostPtr h(oh_host_create(OhConfig()));
    std::string err;
    ASSERT_EQ(oh_host_load(h.get(), OQ_BUNDLE, &err), kOfxStatOK) << err;
    // Both contexts go through the same expectations, so a clip or parameter described for one of
    // them alone fails here.
    for (const char *ctx : {"filter", "general"}) {
        SCOPED_TRACE(ctx);
        OhEffectInfo e;
        ASSERT_EQ(oh_effect_info(h.get(), ctx, &e), kOfxStatOK);
        EXPECT_EQ(e.label, "NARV Lens 5.1");
        EXPECT_EQ(e.grouping, "NARV Orvanta");
        EXPECT_EQ(e.description.rfind("NARV Lens 5.1: viewer overlay panel", 0), 0u);
        EXPECT_EQ(e.depths, (std::vector<std::string>{"OfxBitDepthFloat"}));
        EXPECT_EQ(e.multi_res, 1);
        EXPECT_EQ(e.tiles, 0);
        EXPECT_EQ(e.host_frame_threading, 0);
        EXPECT_EQ(e.thread_safety, "OfxImageEffectRenderFullySafe");
#ifdef OQ_METAL_SIM
        EXPECT_EQ(e.metal, "true");  // a device of the stand-in can be created
#endif
        // The exact count comes first, then Depth is looked up by name, so the order in which the
        // clips are defined is free.
        ASSERT_EQ(e.clips.size(), 3u);
        const OhClipInfo *depth = nullptr;
        for (const OhClipInfo &c : e.clips)
            if (c.name == "Depth")
                depth = &c;
        ASSERT_NE(depth, nullptr);
        EXPECT_EQ(depth->optional, 1);
        EXPECT_EQ(depth->components,
                  (std::vector<std::string>{"OfxImageComponentRGBA", "OfxImageComponentRGB",
                                            "OfxImageComponentAlpha"}));

        // The list is split in two by type, with the order kept in each half. Whatever is not a
        // group lands in params, so the push button and the hidden strings are part of the 69.
        std::vector<const OhParamInfo *> groups, params;
        for (const OhParamInfo &p : e.params)
            (p.type == "OfxParamTypeGroup" ? groups : params).push_back(&p);
        // Asserted, not just expected, because the loop below indexes groups[0] to groups[6].
        ASSERT_EQ(groups.size(), 7u);
        const char *glabels[] = {"CHARACTER", "OPTICS", "CLEAN ZONE", "DEPTH BOKEH",
                                 "LIGHT",     "SETUP",  "VIEWER PANEL"};
        // Paired by index with the labels above: DEPTH BOKEH, SETUP and VIEWER PANEL start closed,
        // the other four open.
        const int gopen[] = {1, 1, 1, 0, 1, 0, 0};
        for (int i = 0; i < 7; i++) {
            EXPECT_EQ(groups[i]->label, glabels[i]);
            EXPECT_EQ(groups[i]->group_open, gopen[i]) << glabels[i];
        }
        // Must hold before the fixed indices below are used. Those indices pin the order of
        // definition: a parameter inserted before saveMyLook or axialCA shifts them, and both the
        // count and the indices then need changing.
        ASSERT_EQ(params.size(), 69u);
        EXPECT_EQ(params.front()->name, "character");
        EXPECT_EQ(params[8]->name, "saveMyLook");
        EXPECT_EQ(params[44]->name, "axialCA");
        EXPECT_EQ(params.back()->name, "panelCorner");

        // One expected parameter. For a choice, def is the index of the default option and options
        // is the number of entries. The four limits are compared for doubles only, so the zeros
        // given for choices and booleans are fillers.
        struct Row {
            const char *name, *type, *label, *parent;
            double def, min, max, dmin, dmax;
            size_t options;
            int animates, evaluate;
        };
        const Row rows[] = {
            {"character", "OfxParamTypeChoice", "Character", "grpLook", 0, 0, 0, 0, 0, 20, 0, 1},
            {"aperture", "OfxParamTypeDouble", "Aperture (f/)", "grpLook", 2.8, 0.95, 22, 1, 11, 0, 1, 1},
            {"blendChar", "OfxParamTypeChoice", "Blend Character", "grpLook", 0, 0, 0, 0, 0, 15, 0, 1},
            {"saveSlot", "OfxParamTypeChoice", "Save To", "grpLook", 0, 0, 0, 0, 0, 5, 0, 0},
            {"bladeRound", "OfxParamTypeDouble", "Blade Roundness", "grpOptics", 0, -1, 1, -1, 1, 0, 1, 1},
            {"distortionEnable", "OfxParamTypeBoolean", "Distortion Enable", "grpOptics", 1, 0, 0, 0, 0, 0, 0, 1},
            {"distortionProfile", "OfxParamTypeChoice", "Distortion Profile", "grpOptics", 0, 0, 0, 0, 0, 16, 0, 1},
            {"zoneFalloff", "OfxParamTypeDouble", "Zone Falloff", "grpZone", 0.45, 0.01, 2, 0.01, 1, 0, 1, 1},
            {"focusRange", "OfxParamTypeDouble", "Focus Range", "grpDepth", 0.05, 0, 0.5, 0, 0.3, 0, 1, 1},
            {"depthGamma", "OfxParamTypeDouble", "Depth Gamma", "grpDepth", 1, 0.2, 5, 0.3, 3, 0, 1, 1},
            {"streakLength", "OfxParamTypeDouble", "Streak Length", "grpLight", 1, 0.05, 5, 0.1, 3, 0, 1, 1},
            {"ghostColor", "OfxParamTypeChoice", "Ghost Color", "grpLight", 0, 0, 0, 0, 0, 6, 0, 1},
            {"ghostY", "OfxParamTypeDouble", "Ghost Source Y", "grpLight", 0.5, -2, 2, -1.5, 1.5, 0, 1, 1},
            {"threshold", "OfxParamTypeDouble", "Highlight Threshold", "grpLight", 0.8, 0, 4, 0.3, 1.2, 0, 1, 1},
            {"gamutIn", "OfxParamTypeChoice", "Input Gamut", "grpSetup", 0, 0, 0, 0, 0, 12, 0, 1},
            {"curve", "OfxParamTypeChoice", "Input Curve", "grpSetup", 1, 0, 0, 0, 0, 16, 0, 1},
            {"curveOut", "OfxParamTypeChoice", "Output Curve", "grpSetup", 0, 0, 0, 0, 0, 17, 0, 1},
            {"view", "OfxParamTypeChoice", "View", "grpSetup", 0, 0, 0, 0, 0, 7, 0, 1},
            {"overlayPanel", "OfxParamTypeBoolean", "Overlay Panel", "grpPanel", 0, 0, 0, 0, 0, 0, 0, 0},
            {"panelSize", "OfxParamTypeDouble", "Panel Size", "grpPanel", 1, 0.6, 1.6, 0.6, 1.6, 0, 0, 0},
        };
        for (const Row &r : rows) {
            SCOPED_TRACE(r.name);
            const OhParamInfo *p =
                oh_expect_param(e.params, r.name, r.type, r.label, r.parent, r.def, r.options);
            // The pointer is dereferenced next, so a parameter that is not found has to end the
            // test here.
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->script_name, r.name);
            EXPECT_EQ(p->animates, r.animates);
            EXPECT_EQ(p->evaluate_on_change, r.evaluate);
            // Limits and digits make sense for doubles alone; the choices and booleans of the
            // table are checked for undo support in the other branch.
            if (p->type == "OfxParamTypeDouble") {
                oh_expect_range(*p, r.min, r.max, r.dmin, r.dmax);
                EXPECT_EQ(p->digits, 2);
            } else {
                EXPECT_EQ(p->can_undo, 1);
            }
        }
        // These loops cover what the table leaves out: the strings have to be hidden, not animated
        // and yet persistent, since they carry saved look text with the node.
        int strings = 0, buttons = 0;
        for (const OhParamInfo *q : params) {
            if (q->type == "OfxParamTypeString") {
                strings++;
                EXPECT_EQ(q->secret, 1) << q->name;
                EXPECT_EQ(q->animates, 0) << q->name;
                EXPECT_EQ(q->persistent, 1) << q->name;
                EXPECT_EQ(q->string_mode, "OfxParamStringIsMultiLine") << q->name;
            } else if (q->type == "OfxParamTypePushButton") {
                buttons++;
            }
            if (q->name == "character") {
                // Index 14 is the last lens and index 19 the last look slot. The panel tests rely
                // on this split: cycling and dragging stay within 0 to 14, and saving to Look 2
                // selects 17.
                EXPECT_EQ(q->options[14], "Hawk V-Lite");
                EXPECT_EQ(q->options[19], "Look 4");
            }
        }
        EXPECT_EQ(strings, 5);
        EXPECT_EQ(buttons, 1);
    }
}

TEST(OqHost, IdentityRule)
{
    // Intensity 0 with View Result is the Source only when neither a lens
    // distortion nor a colour conversion is asked for.
    struct Case {
        // Values are handed over as text; a choice can be given by index ("0") or by its label
        // ("Hawk V-Lite", "Linear").
        const char *intensity, *view, *distortion, *profile, *manual, *curveOut;
        bool identity;
    };
    // The first row is the one identity case. Rows two to four and the last one change a single
    // setting from it, so each shows that this setting alone is enough to demand a render.
    const Case cases[] = {
        {"0", "Result", "false", "0", "0", "0", true},
        {"0", "Clean Zone Mask", "false", "0", "0", "0", false},
        {"0.01", "Result", "false", "0", "0", "0", false},
        {"0", "Result", "true", "0", "0", "0", false},  // the Helios preset distorts
        {"0", "Result", "true", "Hawk V-Lite", "0.5", "0", false},
        {"0", "Result", "false", "0", "0", "Linear", false},  // conversion
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.intensity) + " " + c.view + " " + c.distortion + " " +
                     c.profile + " " + c.manual + " " + c.curveOut);
        // A new node per row keeps the settings of one case from reaching the next.
        Fixture f;
        ASSERT_TRUE(f.inst);
        f.set("intensity", c.intensity);
        f.set("view", c.view);
        f.set("distortionEnable", c.distortion);
        f.set("distortionProfile", c.profile);
        f.set("distortion", c.manual);
        f.set("curveOut", c.curveOut);
        OhRenderResult r = f.render(1);
        // The status has to be OK for identity cases too; whether the Source was passed through is
        // told by the separate identity flag.
        EXPECT_EQ(r.status, kOfxStatOK) << r.error;
        EXPECT_EQ(r.identity, c.identity);
    }
}

TEST(OqHost, RendersDefaultsCharactersAndRgbDeterministically)
{
    // One host at a time: the bundle's suites belong to the host that loaded it last.
    {
        Fixture f;
        ASSERT_TRUE(f.inst);
        // Kept as the reference picture of the defaults, used for the repeat below and again for
        // the curve check at the end of the block.
        OhRenderResult a = f.render(0);
        ASSERT_EQ(a.status, kOfxStatOK) << a.error;
        ASSERT_EQ(a.image.px.size(), 96u * 54u * 4u);
        for (float v : a.image.px)
            ASSERT_TRUE(std::isfinite(v));
        // Same node, same settings, rendered twice: the pictures must agree to the last bit, which
        // also rules out state left behind by the first render.
        EXPECT_EQ(image_hash(a.image), image_hash(f.render(0).image));
        // Two lenses and a look slot. Only the status and finite pixels are asked for, so retuning
        // a character does not break this test.
        for (const char *ch : {"Trioplan 100", "Lomo Anamorphic", "Look 3"}) {
            f.set("character", ch);
            OhRenderResult r = f.render(0);
            ASSERT_EQ(r.status, kOfxStatOK) << ch << r.error;
            for (float v : r.image.px)
                ASSERT_TRUE(std::isfinite(v)) << ch;
        }
        // Input Curve Linear, Output Curve Rec.709: the frame is encoded on purpose.
        f.set("character", "Helios 44-2");
        // The character has just been set back to the default one, so the two curves are the whole
        // difference from picture a.
        f.set("curve", "Linear");
        f.set("curveOut", "Rec.709 / Gamma 2.4");
        EXPECT_GT(max_diff(a.image, f.render(0).image), 0.01);
    }

    // Built after the block above has closed, because two fixtures alive together would mean two
    // hosts sharing the bundle. The picture must come back with three floats per pixel, not four.
    Fixture g("procedural:96x54", "RGB");
    ASSERT_TRUE(g.inst);
    OhRenderResult r = g.render(0);
    ASSERT_EQ(r.status, kOfxStatOK) << r.error;
    EXPECT_EQ(r.components, "OfxImageComponentRGB");
    EXPECT_EQ(r.image.px.size(), 96u * 54u * 3u);
    EXPECT_EQ(r.pad_writes, 0);
}

TEST(OqHost, WindowAndUnequalBounds)
{
    Fixture f;
    ASSERT_TRUE(f.inst);
    OhRenderResult full = f.render(0);
    ASSERT_EQ(full.status, kOfxStatOK) << full.error;
    // Output larger than the Source: pixels outside the Source become zeros.
    OhRenderOpts o;
    // The Source covers 0..96 by 0..54. These bounds add 8 columns left and right and 4 rows below
    // and above, which gives 112 x 62 pixels.
    o.has_output_bounds = true;
    o.output_bounds = OfxRectI{-8, -4, 104, 58};
    o.has_window = true;
    o.window = OfxRectI{-20, -10, 120, 70};  // larger than the Output: only the intersection
    OhRenderResult big = f.render(0, o);
    ASSERT_EQ(big.status, kOfxStatOK) << big.error;
    const int bw = 112, bh = 62;
    // The picture has the size of the Output bounds, not of the wider window of 140 x 80. The
    // assertion also guards the direct indexing below.
    ASSERT_EQ(big.image.px.size(), (size_t)bw * bh * 4);
    EXPECT_EQ(big.pad_writes, 0);
    double edge = 0, inside = 0;
    for (int k = 0; k < 4; k++) {
        edge += fabs(big.image.px[k]);  // a corner pixel lies outside the Source
        // Column 20, row 10 of the Output is 12 columns and 6 rows into the Source, since 8 and 4
        // of them are margin. The sum shows that the picture was placed and not just cleared.
        inside += fabs(big.image.px[((size_t)10 * bw + 20) * 4 + k]);
    }
    // Sums over four components, so alpha outside the Source must be zero as well; exact zero is
    // right because nothing is computed there.
    EXPECT_EQ(edge, 0.0);
    EXPECT_GT(inside, 0.0);
}

// Covers that these combinations of depth source, channel and clip render at all, with finite
// pixels and balanced image use. Which depth was picked is left to the next test.
TEST(OqHost, DepthClipIsAcceptedAndFallsBack)
{
    Fixture f;
    ASSERT_TRUE(f.inst);
    OhRenderResult plain = f.render(0);
    ASSERT_EQ(plain.status, kOfxStatOK) << plain.error;
    struct Case {
        const char *source, *channel, *clip, *comps;
    };
    const Case cases[] = {
        {"Depth input", "Luminance", "none", ""},          // nothing connected: no depth bokeh
        {"Auto (Depth input, else Source alpha)", "Luminance", "none", ""},  // Source alpha
        {"Source alpha", "Red", "none", ""},
        {"Depth input", "Alpha", "procedural:48x27", "RGB"},  // Alpha on RGB reads luminance
        {"Auto (Depth input, else Source alpha)", "Green", "procedural:48x27", "Alpha"},
        {"Depth input", "Blue", "procedural:96x54", "RGBA"},
    };
    f.set("depthBokeh", "true");
    // One node serves all the cases. Each case therefore sets the clip, the source and the channel
    // again, "none" included, so nothing is inherited from the row before.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.source) + " / " + c.channel + " / " + c.clip);
        f.clip("Depth", c.clip, c.comps);
        f.set("depthSource", c.source);
        f.set("depthChannel", c.channel);
        OhRenderResult r = f.render(0);
        ASSERT_EQ(r.status, kOfxStatOK) << r.error;
        for (float v : r.image.px)
            ASSERT_TRUE(std::isfinite(v));
        // Images fetched during the render must have been released by its end, also when the Depth
        // clip was read.
        EXPECT_EQ(oh_live_images(f.inst), 0);
        // A connected Depth clip must appear in the regions of interest the effect asks for,
        // whatever its size or components. With no clip connected nothing is asserted about the
        // regions.
        if (strcmp(c.clip, "none") != 0) {
            bool depthRoi = false;
            for (const auto &roi : r.rois)
                depthRoi = depthRoi || roi.first == "Depth";
            EXPECT_TRUE(depthRoi);
        }
    }
}

TEST(OqHost, DepthFallbacksPickTheirDepth)
{
    // Which depth a render uses shows in its picture: the procedural Source's
    // alpha is 1 everywhere (all near, out of focus at Focus 0.6), a Depth
    // clip of another size is sampled nearest, no depth gives the lens gather.
    NhImage alpha, autoNoClip, inputNoClip, smallClip, rgbAlpha;
    {
        Fixture f;
        ASSERT_TRUE(f.inst);
        f.set("depthBokeh", "true");
        f.set("depthSource", "Source alpha");
        alpha = f.render(0).image;
        f.set("depthSource", "Auto (Depth input, else Source alpha)");
        autoNoClip = f.render(0).image;
        f.set("depthSource", "Depth input");
        inputNoClip = f.render(0).image;
        // Half the Source's size in both directions, so a render that indexed the Depth image with
        // Source coordinates would not fit it.
        f.clip("Depth", "procedural:48x27", "RGB");
        OhRenderResult r = f.render(0);
        ASSERT_EQ(r.status, kOfxStatOK) << r.error;
        smallClip = r.image;
    }
    {
        Fixture f("procedural:96x54", "RGB");
        ASSERT_TRUE(f.inst);
        f.set("depthBokeh", "true");
        f.set("depthSource", "Source alpha");
        rgbAlpha = f.render(0).image;  // no alpha to read: no depth bokeh
    }
    // The pictures above are stored mostly without looking at their status. This check keeps two
    // empty images from passing as equal hashes on the next line.
    ASSERT_FALSE(alpha.px.empty());
    // Without a Depth clip, Auto must take exactly the road of Source alpha; hence bit equality
    // and not a tolerance.
    EXPECT_EQ(image_hash(autoNoClip), image_hash(alpha));
    // Three pairwise differences show that alpha depth, no depth and the small clip's depth are
    // three distinct results. Equality checks alone would also pass if depth had no effect.
    EXPECT_GT(max_diff(inputNoClip, alpha), 1e-3);
    EXPECT_GT(max_diff(smallClip, alpha), 1e-3);
    EXPECT_GT(max_diff(smallClip, inputNoClip), 1e-3);
    // Equal pixel counts are needed before the loop walks both images with one index: three floats
    // per pixel on one side, four on the other.
    ASSERT_EQ(rgbAlpha.px.size() / 3, inputNoClip.px.size() / 4);
    // The largest difference over red, green and blue. Since the layouts differ, hashes cannot be
    // compared; the fourth component of the RGBA picture has no partner and is left out.
    double m = 0;
    for (size_t i = 0; i < rgbAlpha.px.size() / 3; i++)
        for (int k = 0; k < 3; k++)
            m = fmax(m, fabs((double)rgbAlpha.px[i * 3 + k] - inputNoClip.px[i * 4 + k]));
    EXPECT_LT(m, 1e-6);
    for (float v : smallClip.px)
        ASSERT_TRUE(std::isfinite(v));
}

TEST(OqHost, UnusableImagesAndHostMetalRoad)
{
    {
        // An Alpha-only Source, set up with the fixture's force flag. The node opens, but the
        // render has to answer Unsupported and not read the image as colour.
        Fixture f("procedural:64x36", "Alpha", OhConfig(), true);
        ASSERT_TRUE(f.inst);
        OhRenderResult r = f.render(0);
        EXPECT_EQ(r.status, kOfxStatErrUnsupported);
        EXPECT_EQ(oh_live_images(f.inst), 0);
    }
    {
        OhConfig cfg;
        // Here the format is fine but the host hands out no Source image. That is a failure of
        // this render, so the status differs from the unsupported format above.
        OhImageRefusal ref;
        ref.clip = "Source";
        cfg.faults.refuse_images.push_back(ref);
        Fixture f("procedural:64x36", "", cfg);
        ASSERT_TRUE(f.inst);
        EXPECT_EQ(f.render(0).status, kOfxStatFailed);
        // Leaving a render early must still release whatever had been fetched up to then.
        EXPECT_EQ(oh_live_images(f.inst), 0);
    }
}

#ifdef OQ_METAL_SIM
TEST(OqHost, HostMetalRoad)
{
    OhConfig cfg;
    // Gives the host its Metal side. A render takes that road only when its options also ask for
    // it, which is why the first reference render below, made without options, stays on CPU
    // images.
    cfg.metal = ohm_hooks();
    Fixture f("procedural:96x54", "", cfg);
    ASSERT_TRUE(f.inst);
    f.set("character", "Lomo Anamorphic");
    f.set("processing", "CPU only");
    // The reference for the rest of the test. Lomo Anamorphic stays selected throughout, so only
    // the road changes from here on.
    OhRenderResult cpu = f.render(0);  // CPU images, CPU only: the CPU frame driver
    ASSERT_EQ(cpu.status, kOfxStatOK) << cpu.error;
    OhRenderOpts o;
    o.metal = true;
    // A working buffer refused in the middle of the first GPU frame (the
    // compactness map, after the first passes were encoded): the CPU fallback
    // on the host's queue gives the CPU picture.
    f.set("processing", "Auto (Metal GPU)");
    // Has to be set before this node's first Metal frame and cleared straight after it, so that
    // the GPU render below runs undisturbed. The position counts allocations, so adding or
    // reordering working buffers in the effect moves the refusal to another buffer.
    metal_sim_inject(MSIM_INJECT_ALLOC, 18, 1);
    OhRenderResult failed = f.render(0, o);
    metal_sim_inject_clear();
    ASSERT_EQ(failed.status, kOfxStatOK) << failed.error;
    // Bit equality shows that the fallback drew the whole frame anew: anything left over from the
    // GPU passes already encoded would show up as a difference.
    EXPECT_EQ(image_hash(failed.image), image_hash(cpu.image));
    // The GPU encode itself, within the roads' tolerance of the CPU.
    OhRenderResult gpu = f.render(0, o);
    ASSERT_EQ(gpu.status, kOfxStatOK) << gpu.error;
    // A difference above zero is wanted: the fallback gives the CPU picture exactly, so a zero
    // here would mean that the GPU road had quietly not been taken.
    EXPECT_GT(max_diff(gpu.image, cpu.image), 0.0);
    // The upper limit is the agreement asked of the two roads, 0.002 in the worst component of the
    // worst pixel.
    EXPECT_LT(max_diff(gpu.image, cpu.image), 2e-3);
    // CPU only on the host's queue: the CPU picture exactly.
    f.set("processing", "CPU only");
    OhRenderResult cpuq = f.render(0, o);
    ASSERT_EQ(cpuq.status, kOfxStatOK) << cpuq.error;
    EXPECT_EQ(image_hash(cpuq.image), image_hash(cpu.image));
    // An Output of another size is refused before anything is rendered.
    o.has_output_bounds = true;
    // 60 x 36 against a Source of 96 x 54. On the CPU road unequal bounds are rendered with zeros
    // outside, as the window test shows; on the host Metal road they are refused.
    o.output_bounds = {0, 0, 60, 36};
    EXPECT_EQ(f.render(0, o).status, kOfxStatErrUnsupported);
    EXPECT_EQ(oh_live_images(f.inst), 0);
    EXPECT_EQ(metal_sim_faults(-1), 0);
}

TEST(OqHost, HostMetalBuffersShorterThanTheirRowsFail)
{
    // The shortened buffer is tried on the input side and on the output side, with a new host for
    // each. The render must notice it and answer Failed, releasing its images.
    for (const char *clip : {"Source", "Output"}) {
        OhConfig cfg;
        cfg.metal = ohm_hooks();
        cfg.faults.short_buffers.push_back({clip, 4});
        Fixture f("procedural:64x36", "", cfg);
        ASSERT_TRUE(f.inst);
        OhRenderOpts o;
        o.metal = true;
        EXPECT_EQ(f.render(0, o).status, kOfxStatFailed) << clip;
        EXPECT_EQ(oh_live_images(f.inst), 0);
    }
}
#endif

}  // namespace

namespace {

TEST(OqHost, SaveLookIsOneUndoStepAndKeepsThePicture)
{
    Fixture f;
    ASSERT_TRUE(f.inst);
    // Settings away from neutral, each of which must end up in the look: a save that dropped one
    // of them would change the picture compared at the end.
    f.set("character", "Cooke S4");
    f.set("swirl", "2.5");
    f.set("warmth", "-0.4");
    f.set("blades", "2");
    f.set("streakThick", "3");
    OhRenderResult before = f.render(0);
    ASSERT_EQ(before.status, kOfxStatOK) << before.error;
    f.set("saveSlot", "Look 2");
    // Empties the record, so that the edits read back are those of the button press alone.
    oh_clear_records(f.inst);
    ASSERT_EQ(oh_press(f.inst, "saveMyLook", NAN), kOfxStatOK);
    std::vector<OhEditRecord> ed = oh_edits(f.inst);
    // One begin and one end, in that order. A second pair would leave the user with two undo
    // steps, the first of which restores half a save.
    ASSERT_EQ(ed.size(), 2u);
    EXPECT_TRUE(ed[0].begin);
    EXPECT_EQ(ed[0].label, "Save Look");
    EXPECT_FALSE(ed[1].begin);
    // After the save the node points at the slot, Look 2 being index 17, and its own controls
    // return to neutral: 1 for amounts that multiply and 0 for those that add. Were they left as
    // they stood, they would act a second time on top of the look.
    EXPECT_EQ(f.get("character"), 17);
    EXPECT_EQ(f.get("swirl"), 1);
    EXPECT_EQ(f.get("streakThick"), 1);
    EXPECT_EQ(f.get("warmth"), 0);
    EXPECT_EQ(f.get("blades"), 0);
    std::string text;
    ASSERT_EQ(oh_get_string(f.inst, "lookData2", NAN, &text), 0);
    // rfind with position 0 tests for a prefix, so only the header and the first two keys are
    // pinned here. The lens is stored both by name and by index, 7 for Cooke S4.
    EXPECT_EQ(text.rfind("NARV Lens 4 My Look v1\ncharacterName=Cooke S4\ncharacter=7\n", 0), 0u)
        << text;
    FILE *file = fopen((gLooks.dir + "/Look2.txt").c_str(), "rb");
    ASSERT_TRUE(file);
    char buf[4096];
    // The file must equal the node's string byte for byte. A look longer than the buffer would be
    // cut and fail the comparison, so the buffer has to grow along with the format.
    size_t n = fread(buf, 1, sizeof buf, file);
    fclose(file);
    EXPECT_EQ(std::string(buf, n), text);
    OhRenderResult after = f.render(0);
    ASSERT_EQ(after.status, kOfxStatOK) << after.error;
    // The slot with neutral controls must draw bit for bit what the lens with raised controls
    // drew, so amounts may not lose precision on their way through the text.
    EXPECT_EQ(image_hash(after.image), image_hash(before.image));
    // Saving again from the slot stores the lens character, never the slot.
    ASSERT_EQ(oh_press(f.inst, "saveMyLook", NAN), kOfxStatOK);
    ASSERT_EQ(oh_get_string(f.inst, "lookData2", NAN, &text), 0);
    // The node's character is 17 at this moment; storing that number would make the slot refer to
    // itself. The newlines on both sides keep character=17 or a longer key from matching.
    EXPECT_NE(text.find("\ncharacter=7\n"), std::string::npos);
    EXPECT_EQ(image_hash(f.render(0).image), image_hash(before.image));
}

// A look's amounts are look x node products: saved again from a slot whose
// controls were raised, they go beyond the controls' ranges and must come back
// as written, so the picture stays.
TEST(OqHost, SaveLookFromRaisedControlsKeepsThePicture)
{
    Fixture f;
    ASSERT_TRUE(f.inst);
    f.set("character", "Petzval 85");
    f.set("swirl", "4");
    f.set("softness", "4.5");
    f.set("warmth", "1.2");
    f.set("spikes", "2.5");
    f.set("saveSlot", "Look 3");
    ASSERT_EQ(oh_press(f.inst, "saveMyLook", NAN), kOfxStatOK);
    // The second half builds on the slot being selected with neutral controls, so there is no
    // point in going on if the first save did not switch to it.
    ASSERT_EQ(f.get("character"), 18);
    // The controls raised on top of the saved look: swirl 4 x 3, softness
    // 4.5 x 4, warmth 1.2 + 1, spikes 2.5 + 2.
    f.set("swirl", "3");
    f.set("softness", "4");
    f.set("warmth", "1");
    f.set("spikes", "2");
    // Drawn from slot and raised controls together. This picture is what the second save has to
    // reproduce from the slot alone.
    OhRenderResult before = f.render(0);
    ASSERT_EQ(before.status, kOfxStatOK) << before.error;
    ASSERT_EQ(oh_press(f.inst, "saveMyLook", NAN), kOfxStatOK);
    std::string text;
    ASSERT_EQ(oh_get_string(f.inst, "lookData3", NAN, &text), 0);
    // Multiplied amounts give 4 x 3 = 12 and 4.5 x 4 = 18; added ones give 1.2 + 1 = 2.2 and 2.5 +
    // 2 = 4.5. The closing newline also checks that the numbers are written short, with no
    // trailing digits.
    EXPECT_NE(text.find("\nswirl=12\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nsoftness=18\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nwarmth=2.2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nspikes=4.5\n"), std::string::npos) << text;
    EXPECT_EQ(f.get("swirl"), 1);
    OhRenderResult after = f.render(0);
    ASSERT_EQ(after.status, kOfxStatOK) << after.error;
    // An exact zero: clamping any of the stored amounts to its control's range when the look is
    // read back would show here.
    EXPECT_EQ(max_diff(after.image, before.image), 0.0);
}

TEST(OqHost, NodeLookGoesBeforeTheSlotFile)
{
    Fixture f;
    ASSERT_TRUE(f.inst);
    f.set("character", "Lomo Anamorphic");
    // Reference pictures drawn with the lenses themselves. Later each look is recognised by
    // comparing hashes with them, which is why the two must differ.
    const uint32_t lomo = image_hash(f.render(0).image);
    f.set("character", "Petzval 85");
    const uint32_t petzval = image_hash(f.render(0).image);
    ASSERT_NE(lomo, petzval);
    // The file holds Petzval 85; the node carries Lomo Anamorphic.
    ASSERT_TRUE(gLooks.write("MyLook.txt", "NARV Lens 4 My Look v1\ncharacter=1\n"));
    ASSERT_EQ(oh_set_string(f.inst, "myLookData", "NARV Lens 4 My Look v1\ncharacter=13\n"),
              kOfxStatOK);
    // A user pick copies the slot file into the node.
    f.set("character", "My Look");
    std::string text;
    ASSERT_EQ(oh_get_string(f.inst, "myLookData", NAN, &text), 0);
    // The string set just before said 13, so finding 1 shows that choosing the slot overwrote the
    // node's look with the file's.
    EXPECT_NE(text.find("\ncharacter=1\n"), std::string::npos) << text;
    EXPECT_EQ(image_hash(f.render(0).image), petzval);
    // The node's own look renders even though the file differs.
    ASSERT_EQ(oh_set_string(f.inst, "myLookData", "NARV Lens 4 My Look v1\ncharacter=13\n"),
              kOfxStatOK);
    // Setting the string again after the choice restores the conflict between node and file, and
    // now the node's 13 must win. The order matters, because choosing My Look replaces the string.
    EXPECT_EQ(image_hash(f.render(0).image), lomo);
    // A node string that is not a look leaves the file; no file either: character 0.
    ASSERT_EQ(oh_set_string(f.inst, "myLookData", "NARV Lens 4 My Look v1\nswirl=nan\n"),
              kOfxStatOK);
    // The header is right but the amount is not a finite number, so the string as a whole is
    // turned down and the file, still holding character 1, decides.
    EXPECT_EQ(image_hash(f.render(0).image), petzval);
    // Takes away the last fallback. It also keeps the file from reaching later tests that select
    // My Look, since the folder is shared by the whole process.
    unlink((gLooks.dir + "/MyLook.txt").c_str());
    // Moves off the slot to draw the reference and then back, so that the choice of My Look
    // happens again, this time without a file.
    f.set("character", "Helios 44-2");
    const uint32_t helios = image_hash(f.render(0).image);
    f.set("character", "My Look");
    EXPECT_EQ(image_hash(f.render(0).image), helios);
}

// ---- the viewer panel ----

struct Panel : Fixture {
    // B is the unit in which the panel's layout is expressed, and x, y is its lower left corner
    // for the Bottom Left position. For another corner only B stays valid; the drawing test works
    // out its own left edge.
    double B, x, y;
    explicit Panel(const char *input = "procedural:96x54", double fw = 96, double fh = 54,
                   double size = 1)
        : Fixture(input)
    {
        // The unit follows the frame height: 54 x 0.0092 = 0.4968, which makes the panel about
        // 39.7 wide in a 96 wide frame. The size given here must match the node's panelSize, which
        // this constructor does not set.
        B = fh * 0.0092 * size;
        // The panel is 80 B wide and may take at most 0.96 of the frame, so narrow frames shrink
        // the unit, and with it the height and the text.
        if (80 * B > 0.96 * fw)
            B = 0.96 * fw / 80;
        // The margin is counted in B, so it has to be worked out after the limit above has been
        // applied.
        x = y = 2.2 * B;
    }
    // The centres lie 9.75 B apart. The index runs from 0 to 5, in the order character, aperture,
    // intensity, swirl, softness, mist, and is not checked.
    double dial_x(int i) const
    {
        static const double k[6] = {22.5, 32.25, 42, 51.75, 61.5, 71.25};
        return x + k[i] * B;
    }
    double dial_y() const { return y + 7.4 * B; }
    OfxStatus pen(OhPen p, double px, double py) { return oh_overlay_pen(inst, p, px, py, 0); }
    // A press on dial i, a drag by (dx, dy) units of B, a release.
    void drag(int i, double dx, double dy)
    {
        // The offsets are in units of B, so a drag means the same at any panel size. A failed
        // assertion leaves only this helper, not the calling test, which then goes on with the pen
        // possibly still down.
        ASSERT_EQ(pen(OH_PEN_DOWN, dial_x(i), dial_y()), kOfxStatOK);
        ASSERT_EQ(pen(OH_PEN_MOTION, dial_x(i) + dx * B, dial_y() + dy * B), kOfxStatOK);
        // Released at the point of the last motion, so the release brings no movement of its own
        // and the value read afterwards is that of the motion.
        ASSERT_EQ(pen(OH_PEN_UP, dial_x(i) + dx * B, dial_y() + dy * B), kOfxStatOK);
    }
};

// Primitives are told apart by the draw suite's number. In these tests 0 is a two-point line, 1 a
// line strip, 2 a closed outline, 4 the filled background and 5 the ellipse, given by two corners.
int count_prims(const std::vector<OhDrawCall> &calls, int primitive)
{
    int n = 0;
    for (const OhDrawCall &c : calls)
        n += c.op == OH_DRAW_PRIM && c.primitive == primitive;
    return n;
}

// The panel is off by default, so nothing is set first. The default reply leaves drawing and pen
// events to the host, and the press on the first dial must not reach the character.
TEST(OqPanel, OffAnswersTheDefaultAndDrawsNothing)
{
    Panel f;
    ASSERT_TRUE(f.inst);
    EXPECT_EQ(oh_overlay_draw(f.inst, 0), kOfxStatReplyDefault);
    EXPECT_TRUE(oh_draw_calls(f.inst).empty());
    for (OhPen p : {OH_PEN_DOWN, OH_PEN_MOTION, OH_PEN_UP})
        EXPECT_EQ(f.pen(p, f.dial_x(0), f.dial_y()), kOfxStatReplyDefault);
    EXPECT_EQ(f.get("character"), 0);
    EXPECT_TRUE(oh_edits(f.inst).empty());
}

TEST(OqPanel, DrawCallsOverThePanelRectangle)
{
    struct Row {
        const char *input;
        double fw, fh, size;
        const char *corner;
    } rows[] = {{"procedural:96x54", 96, 54, 1, "Bottom Left"},
                {"procedural:96x54", 96, 54, 0.6, "Bottom Left"},
                {"procedural:96x54", 96, 54, 1.6, "Bottom Right"},
                // 80 B would pass 0.96 of the width: B = 0.96 x 1000 / 80 = 12
                {"procedural:1000x2000", 1000, 2000, 1.6, "Bottom Left"}};
    for (const Row &r : rows) {
        // The model gets the size here and the node gets it through panelSize below; the rectangle
        // checks compare the two.
        Panel f(r.input, r.fw, r.fh, r.size);
        ASSERT_TRUE(f.inst);
        f.set("overlayPanel", "true");
        char size[16];
        snprintf(size, sizeof size, "%g", r.size);
        f.set("panelSize", size);
        f.set("panelCorner", r.corner);
        ASSERT_EQ(oh_overlay_draw(f.inst, 0), kOfxStatOK) << r.input;
        const std::vector<OhDrawCall> calls = oh_draw_calls(f.inst);
        ASSERT_GT(calls.size(), 100u);
        // The background first: translucent black over the whole panel.
        const OhDrawCall *bg = nullptr;
        for (const OhDrawCall &c : calls)
            if (c.op == OH_DRAW_PRIM) {
                bg = &c;
                break;
            }
        ASSERT_TRUE(bg);
        EXPECT_EQ(bg->primitive, 4);
        ASSERT_EQ(bg->points.size(), 4u);
        // From the right, the margin and the full width are taken off the frame. At size 1.6 in a
        // 96 x 54 frame B is 0.79488, so the left edge is 96 - 82.2 B, about 30.66.
        const double x0 = strcmp(r.corner, "Bottom Right") == 0 ? r.fw - 2.2 * f.B - 80 * f.B
                                                                : 2.2 * f.B;
        EXPECT_NEAR(bg->points[0].x, x0, 1e-9) << r.input;
        EXPECT_NEAR(bg->points[0].y, 2.2 * f.B, 1e-9);
        // Points 0 and 2 are opposite corners, so their differences give the panel's width and
        // height.
        EXPECT_NEAR(bg->points[2].x - bg->points[0].x, 80 * f.B, 1e-9) << r.input;
        EXPECT_NEAR(bg->points[2].y - bg->points[0].y, 18 * f.B, 1e-9);
        if (r.fw == 1000) {
            EXPECT_NEAR(f.B, 12.0, 1e-12);
        }
        // Two passes of everything else: the shadow in black, the light in
        // white; every point on the panel; the dot of the emblem in orange.
        int black = 0, white = 0, orange = 0;
        // Counts changes of colour, not primitives: a run of strokes drawn in one colour counts
        // once. The alpha limit keeps nearly transparent black out of the shadow count.
        for (const OhDrawCall &c : calls) {
            if (c.op == OH_DRAW_COLOUR) {
                black += c.colour.r == 0 && c.colour.a > 0.1f;
                white += c.colour.r == 1 && c.colour.g == 1;
                orange += c.colour.r == 1 && fabsf(c.colour.g - 0.33f) < 1e-6f;
            }
            if (c.op == OH_DRAW_PRIM)
                for (const OfxPointD &p : c.points) {
                    // Strokes may pass the background by 1.5 B at the sides. Vertically the
                    // background spans 2.2 B to 20.2 B, so the limits leave 1.7 B below and 0.3 B
                    // above.
                    EXPECT_GE(p.x, x0 - 1.5 * f.B);
                    EXPECT_LE(p.x, x0 + 81.5 * f.B);
                    EXPECT_GE(p.y, 0.5 * f.B);
                    EXPECT_LE(p.y, 20.5 * f.B);
                }
        }
        EXPECT_GT(black, 10);
        EXPECT_GT(white, 10);
        EXPECT_EQ(orange, 1);
        EXPECT_EQ(count_prims(calls, 5), 2);  // the dot, once per pass
        EXPECT_GT(count_prims(calls, 1), 200);  // text strokes, arcs
    }
}

TEST(OqPanel, CharacterClickCyclesAndEachPressIsOneUndoStep)
{
    Panel f;
    ASSERT_TRUE(f.inst);
    f.set("overlayPanel", "true");
    // Fifteen clicks from character 0 visit 1 to 14, and the last one wraps round to 0, because 15
    // % 15 is 0. The look slots after index 14 are never reached by clicking.
    for (int k = 1; k <= 15; k++) {
        oh_clear_records(f.inst);
        // The movement is about 0.28 B in length, so this also shows that a slightly shaky press
        // still counts as a click.
        f.drag(0, 0.2, 0.2);  // within the move threshold: a click
        EXPECT_EQ(f.get("character"), k % 15);
        const std::vector<OhEditRecord> ed = oh_edits(f.inst);
        ASSERT_EQ(ed.size(), 2u);
        EXPECT_TRUE(ed[0].begin);
        EXPECT_EQ(ed[0].label, "NARV Lens panel");
        EXPECT_FALSE(ed[1].begin);
    }
    f.set("character", "Look 2");
    f.drag(0, 0, 0);
    EXPECT_EQ(f.get("character"), 0);  // from a look slot to the first character
    f.set("character", "My Look");
    f.drag(0, 0, 0);
    EXPECT_EQ(f.get("character"), 0);
    f.set("character", "My Look");
    // 4 B at 2 B per step is two steps. They are counted from character 0 and not from the slot's
    // own index, so the result is 2.
    f.drag(0, 0, 4);
    EXPECT_EQ(f.get("character"), 2);  // a drag from a slot counts from the first character
    f.set("character", "Helios 44-2");
    // Dragging steps one character per 2 B, never beyond 0 .. 14 nor onto a slot.
    f.drag(0, 0, 4);
    EXPECT_EQ(f.get("character"), 2);
    // 100 B would be 50 steps; the result stops at the last lens instead of wrapping as a click
    // does.
    f.drag(0, 0, 100);
    EXPECT_EQ(f.get("character"), 14);
    f.drag(0, 0, -100);
    EXPECT_EQ(f.get("character"), 0);
}

// ---- the panel's drawing against a model of its elements ----

// One primitive with the colour, width and stipple in force when it was drawn.
struct Stroke {
    int prim;
    std::vector<OfxPointD> pts;
    OfxRGBAColourF c;
    float width;
    int stipple;
};

// Replays the calls in order. Colour, width and stipple stay in force until they are set again, so
// each primitive receives a copy of the current three. A primitive drawn before any setting would
// carry zeros, which the model then fails to match.
std::vector<Stroke> strokes_of(const std::vector<OhDrawCall> &calls)
{
    std::vector<Stroke> out;
    OfxRGBAColourF c{};
    float w = 0;
    int st = 0;
    for (const OhDrawCall &d : calls) {
        if (d.op == OH_DRAW_COLOUR)
            c = d.colour;
        else if (d.op == OH_DRAW_WIDTH)
            w = d.width;
        else if (d.op == OH_DRAW_STIPPLE)
            st = d.stipple;
        else if (d.op == OH_DRAW_PRIM)
            out.push_back({d.primitive, d.points, c, w, st});
    }
    return out;
}

// The stroke font: "+" to "Z", polylines of "x,y" points on a 4 x 6 grid.
const char *const kFont[48] = {
    "2,1.5 2,4.5|0.5,3 3.5,3", "", "1,3 3,3", "1.6,0 2.4,0 2.4,0.8 1.6,0.8 1.6,0", "0,0 4,6",
    "1,0 0,1 0,5 1,6 3,6 4,5 4,1 3,0 1,0|1,1 3,5", "1,5 2,6 2,0|1,0 3,0",
    "0,5 1,6 3,6 4,5 4,4 0,0 4,0", "0,5 1,6 3,6 4,5 4,4 3,3 1,3|3,3 4,2 4,1 3,0 1,0 0,1",
    "3,0 3,6 0,2 4,2", "4,6 0,6 0,3 3,3 4,2 4,1 3,0 0,0", "4,5 3,6 1,6 0,5 0,1 1,0 3,0 4,1 4,2 3,3 0,3",
    "0,6 4,6 1,0", "1,3 0,4 0,5 1,6 3,6 4,5 4,4 3,3 1,3 0,2 0,1 1,0 3,0 4,1 4,2 3,3",
    "4,3 1,3 0,4 0,5 1,6 3,6 4,5 4,1 3,0 1,0", "", "", "", "", "", "", "",
    "0,0 0,4 2,6 4,4 4,0|0,3 4,3", "0,0 0,6 3,6 4,5 4,4 3,3 0,3|3,3 4,2 4,1 3,0 0,0",
    "4,5 3,6 1,6 0,5 0,1 1,0 3,0 4,1", "0,0 0,6 3,6 4,5 4,1 3,0 0,0", "4,6 0,6 0,0 4,0|0,3 3,3",
    "4,6 0,6 0,0|0,3 3,3", "4,5 3,6 1,6 0,5 0,1 1,0 3,0 4,1 4,3 2,3", "0,0 0,6|4,0 4,6|0,3 4,3",
    "1,6 3,6|2,6 2,0|1,0 3,0", "4,6 4,1 3,0 1,0 0,1", "0,0 0,6|4,6 0,2|1,3 4,0", "0,6 0,0 4,0",
    "0,0 0,6 2,3 4,6 4,0", "0,0 0,6 4,0 4,6", "1,0 0,1 0,5 1,6 3,6 4,5 4,1 3,0 1,0",
    "0,0 0,6 3,6 4,5 4,4 3,3 0,3", "1,0 0,1 0,5 1,6 3,6 4,5 4,1 3,0 1,0|2,2 4,0",
    "0,0 0,6 3,6 4,5 4,4 3,3 0,3|2,3 4,0", "4,5 3,6 1,6 0,5 0,4 1,3 3,3 4,2 4,1 3,0 1,0 0,1",
    "0,6 4,6|2,6 2,0", "0,6 0,1 1,0 3,0 4,1 4,6", "0,6 2,0 4,6", "0,6 1,0 2,3 3,0 4,6",
    "0,0 4,6|0,6 4,0", "0,6 2,3 4,6|2,3 2,0", "0,6 4,6 0,0 4,0"};

// The line strips of a string: glyphs size / 6 per grid unit, 5.4 units apart.
std::vector<std::vector<OfxPointD>> text_model(const std::string &s, int align, double x, double y,
                                               double size)
{
    // Glyphs are 6 grid units high, so this factor turns grid units into the panel's coordinates.
    const double k = size / 6;
    // The advance of 5.4 holds a 4 unit glyph and a 1.4 unit gap, and the gap after the last glyph
    // is not counted. "4.0" is thus 3 x 5.4 - 1.4 = 14.8 units wide.
    const double width = s.empty() ? 0 : (s.size() * 5.4 - 1.4) * k;
    // 2 puts the right end of the text at x, 1 its middle, any other value its left end.
    x -= align == 2 ? width : (align == 1 ? width / 2 : 0);
    std::vector<std::vector<OfxPointD>> out;
    // The advance sits in the loop header so that the continue below still moves on: a space draws
    // nothing but takes up its place.
    for (size_t i = 0; i < s.size(); i++, x += 5.4 * k) {
        // The font has capitals only. The cast matters because toupper is undefined for a negative
        // char.
        const int c = toupper((unsigned char)s[i]);
        // Keeps the table index within 0 to 47. Characters inside the range with an empty entry
        // also draw nothing, as the inner loop then has nothing to read.
        if (c < '+' || c > 'Z')
            continue;
        std::string g = kFont[c - '+'];
        size_t at = 0;
        while (at < g.size()) {
            size_t bar = g.find('|', at);
            if (bar == std::string::npos)
                bar = g.size();
            std::vector<OfxPointD> line;
            double gx, gy;
            int used;
            const char *q = g.c_str() + at;
            // Reads one "x,y" pair at a time; %n reports how many characters it took, which moves
            // q to the next pair. The bound at the bar keeps the points of the next polyline out
            // of this one.
            while (q < g.c_str() + bar && sscanf(q, "%lf,%lf%n", &gx, &gy, &used) == 2) {
                line.push_back({x + gx * k, y + gy * k});
                q += used;
            }
            if (line.size() >= 2)
                out.push_back(line);
            at = bar + 1;
        }
    }
    return out;
}

struct PanelModel {
    // Held by reference, so the list of strokes has to outlive the model. The tolerance is
    // absolute and applies to x and y separately.
    const std::vector<Stroke> &got;
    double tol;
    // How many strokes of this primitive, points, grey level and alpha (and
    // width, unless negative) were drawn.
    int count(int prim, const std::vector<OfxPointD> &pts, float grey, float alpha, float width,
              int stipple = -1) const
    {
        // Points are compared one by one in drawing order, so the same shape drawn backwards or
        // from another start does not match. The number of hits is returned, not a yes or no, so
        // that callers can also catch a stroke drawn twice.
        int n = 0;
        for (const Stroke &s : got) {
            if (s.prim != prim || s.pts.size() != pts.size() || fabsf(s.c.r - grey) > 1e-6f ||
                fabsf(s.c.g - grey) > 1e-6f || fabsf(s.c.a - alpha) > 1e-5f)
                continue;
            if (width >= 0 && fabsf(s.width - width) > 1e-5f)
                continue;
            if (stipple >= 0 && s.stipple != stipple)
                continue;
            bool same = true;
            for (size_t i = 0; i < pts.size() && same; i++)
                same = fabs(s.pts[i].x - pts[i].x) < tol && fabs(s.pts[i].y - pts[i].y) < tol;
            n += same;
        }
        return n;
    }
    // Drawn once in the shadow pass (black) and once in the light pass (white).
    void both(const char *what, int prim, const std::vector<OfxPointD> &pts, float aS, float aL,
              float wS, float wL, int stipple = -1) const
    {
        // Exactly one match per pass: 0 means the element is missing, misplaced or drawn in
        // another style, and 2 means that it was drawn twice.
        EXPECT_EQ(count(prim, pts, 0, aS, wS, stipple), 1) << what << " (shadow)";
        EXPECT_EQ(count(prim, pts, 1, aL, wL, stipple), 1) << what << " (light)";
    }
    void text(const char *what, const std::string &s, int align, double x, double y, double size,
              float aS, float aL, float wS, float wL) const
    {
        const auto lines = text_model(s, align, x, y, size);
        // With no lines the loop below would check nothing and the test would pass; this happens
        // for a string made up only of characters the font leaves blank.
        ASSERT_FALSE(lines.empty()) << what;
        for (const auto &l : lines)
            both((std::string(what) + " \"" + s + "\"").c_str(), 1, l, aS, aL, wS, wL);
    }
};

// Gives n points with both ends included, angles in degrees. n must be at least 2, as n - 1 is the
// divisor. Going from 225 to -45 runs clockwise over the top, since y grows upwards.
std::vector<OfxPointD> arc_pts(double cx, double cy, double r, double a0, double a1, int n)
{
    std::vector<OfxPointD> p;
    for (int i = 0; i < n; i++) {
        const double a = (a0 + (a1 - a0) * i / (n - 1)) * M_PI / 180;
        p.push_back({cx + r * cos(a), cy + r * sin(a)});
    }
    return p;
}

TEST(OqPanel, DrawsEveryElementWhereAndHowItBelongs)
{
    Panel f;
    ASSERT_TRUE(f.inst);
    f.set("overlayPanel", "true");
    f.set("aperture", "4");
    f.set("intensity", "1.5");
    f.set("swirl", "2.25");
    f.set("mist", "0");
    f.set("zoneSize", "0.3");
    f.set("zoneFalloff", "0.5");
    f.set("zoneX", "0.2");
    f.set("zoneY", "-0.1");
    f.set("character", "Cooke S4");
    // Swirl's dial held: it draws as the active one.
    ASSERT_EQ(f.pen(OH_PEN_DOWN, f.dial_x(3), f.dial_y()), kOfxStatOK);
    ASSERT_EQ(oh_overlay_draw(f.inst, 0), kOfxStatOK);
    const std::vector<Stroke> got = strokes_of(oh_draw_calls(f.inst));
    const double B = f.B, x = f.x, y = f.y, w = 80 * B, h = 18 * B;
    const PanelModel m{got, 1e-9};
    EXPECT_EQ(m.count(4, {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}, 0, 0.42f, -1), 1);
    // Light alphas are scaled by 0.55 for the shadow (0.38 x 0.55 = 0.209) and the shadow is 2
    // wider (1 + 2 = 3). The other outlines, texts and dial parts below follow the same two rules.
    m.both("frame", 2, {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}, 0.209f, 0.38f, 3, 1);
    m.both("separator", 0, {{x + 1.6 * B, y + 13.5 * B}, {x + w - 1.6 * B, y + 13.5 * B}}, 0.209f,
           0.38f, 3, 1);
    // The preview box has a fixed 16:9 shape whatever the frame's: 14 B wide and 14 x 9 / 16 =
    // 7.875 B high.
    const double bx = x + 1.6 * B, by = y + 3.3 * B, bw = 14 * B, bh = 14 * B * 9 / 16;
    m.both("zone box", 2, {{bx, by}, {bx + bw, by}, {bx + bw, by + bh}, {bx, by + bh}}, 0.275f, 0.5f,
           3, 1);
    // The emblem's dot: orange in the light pass, black at 0.44 in the shadow.
    const double ex = x + 2.8 * B, ey = y + 15.75 * B;
    const std::vector<OfxPointD> dot = {{ex - 0.25 * B, ey - 0.25 * B}, {ex + 0.25 * B, ey + 0.25 * B}};
    EXPECT_EQ(m.count(5, dot, 0, 0.44f, -1), 1);
    int orange = 0, rings[5] = {0, 0, 0, 0, 0};
    for (const Stroke &s : got) {
        orange += s.prim == 5 && s.c.r == 1 && fabsf(s.c.g - 0.33f) < 1e-6f &&
                  fabsf(s.c.b - 0.16f) < 1e-6f && s.c.a == 1;
        // The emblem is found by shape and not by an expected point list, so the number of points
        // on its circles is free. Glyph polylines can also have eight or more points; the constant
        // radius test below drops them.
        if (s.prim != 1 || s.pts.size() < 8)
            continue;
        // Circles and the open ring of the emblem, by their radius.
        const double r0 = hypot(s.pts[0].x - ex, s.pts[0].y - ey);
        bool round = true;
        for (const OfxPointD &p : s.pts)
            round = round && fabs(hypot(p.x - ex, p.y - ey) - r0) < 1e-9;
        // The pass is read off the red channel, and alpha and width must then fit that pass, so a
        // dial arc or a stroke of the wrong style is not counted.
        const float a = s.c.r == 1 ? 0.92f : 0.506f, wd = s.c.r == 1 ? 1.4f : 3.4f;
        if (!round || fabsf(s.c.a - a) > 1e-6f || fabsf(s.width - wd) > 1e-6f)
            continue;
        // Four small circles with radii of 0.0625, 0.125, 0.1875 and 0.25 B fill the first four
        // counters; the fifth holds the large open ring of 1.25 B.
        for (int k = 1; k <= 4; k++)
            rings[k - 1] += fabs(r0 - 0.0625 * k * B) < 1e-9;
        rings[4] += fabs(r0 - 1.25 * B) < 1e-9;
    }
    EXPECT_EQ(orange, 1);
    for (int k = 0; k < 5; k++)
        EXPECT_EQ(rings[k], 2) << "emblem circle " << k;
    m.text("title", "NARV LENS 5.1", 0, x + 5.6 * B, y + 15.05 * B, 1.4 * B, 0.506f, 0.92f, 3.2f,
           1.2f);
    m.text("name", "Cooke S4", 2, x + w - 1.6 * B, y + 15.05 * B, 1.4 * B, 0.506f, 0.92f, 3.2f,
           1.2f);
    m.text("zone value", "ZONE 0.30", 0, bx, y + 1.4 * B, B, 0.4125f, 0.75f, 3, 1);
    // Zone preview: centre, radii and the strokes through the falloff.
    const double zc = bx + bw / 2 + 0.2 * 0.5 * bw, zcy = by + bh / 2 - 0.1 * 0.5 * bh;
    // Radii are fractions of half the box's diagonal, about 8.03 B. The inner one is zoneSize,
    // 0.3; the outer one adds zoneFalloff, 0.3 + 0.5 = 0.8. That makes about 2.41 B and 6.43 B, so
    // the outer circle leaves the box above and below.
    const double D = 0.5 * sqrt(bw * bw + bh * bh), ri = 0.3 * D, ro = 0.8 * D, d = ro - ri;
    // A stroke counts only if both of its ends lie in the box. The model expects strokes to be
    // dropped whole, not cut at the border.
    auto inside = [&](double px, double py) {
        return px >= bx && px <= bx + bw && py >= by && py <= by + bh;
    };
    m.both("cross", 0, {{zc - 0.5 * B, zcy}, {zc + 0.5 * B, zcy}}, 0.506f, 0.92f, 3.4f, 1.4f);
    m.both("cross", 0, {{zc, zcy - 0.5 * B}, {zc, zcy + 0.5 * B}}, 0.506f, 0.92f, 3.4f, 1.4f);
    int radial = 0;
    for (int j = 0; j < 3; j++)
        for (int k = 0; k < 24; k++) {
            // Three rings of 24 strokes start at 0.15, 0.45 and 0.75 of the falloff and are 0.08,
            // 0.15 and 0.22 of it long. The last ring therefore ends at 0.97, just short of the
            // outer circle.
            const double an = k * 2 * M_PI / 24 + 0.13, r0 = ri + (0.15 + 0.3 * j) * d,
                         r1 = r0 + (0.08 + 0.07 * j) * d;
            const OfxPointD a = {zc + r0 * cos(an), zcy + r0 * sin(an)},
                            b = {zc + r1 * cos(an), zcy + r1 * sin(an)};
            if (!inside(a.x, a.y) || !inside(b.x, b.y))
                continue;
            const float al = 0.25f + 0.2f * j;
            m.both("radial stroke", 0, {a, b}, al * 0.55f, al, 3, 1);
            radial++;
        }
    // Shows that the loop really compared something: with the centre or radii wrong, the box test
    // could skip most of the 72 strokes unnoticed.
    EXPECT_GT(radial, 20);
    // The circles are expected as 96 separate two-point lines, not as a strip, because each piece
    // is kept or dropped by itself at the box's edge. The stipple number tells the outer circle
    // from the inner one.
    for (int i = 0; i < 96; i++) {
        const double a0 = 2 * M_PI * i / 96, a1 = 2 * M_PI * (i + 1) / 96;
        for (int outer = 0; outer < 2; outer++) {
            const double r = outer ? ro : ri;
            const OfxPointD a = {zc + r * cos(a0), zcy + r * sin(a0)},
                            b = {zc + r * cos(a1), zcy + r * sin(a1)};
            if (!inside(a.x, a.y) || !inside(b.x, b.y))
                continue;
            if (outer)
                m.both("outer circle", 0, {a, b}, 0.2475f, 0.45f, 3, 1, 1);
            else
                m.both("inner circle", 0, {a, b}, 0.506f, 0.92f, 3.4f, 1.4f, 0);
        }
    }
    // Dials: ring, ticks, value arc and pointer, value and label.
    const double t[6] = {7 / 14.0, log(4 / 0.95) / log(22 / 0.95), 0.75, 0.75, 1 / 3.0, 0};
    // The character dial shows its index plus one with two digits, so index 7 reads "08". Softness
    // is not set above and shows its default of 1, a third of the way round its dial.
    const char *values[6] = {"08", "4.0", "1.50", "2.25", "1.00", "0.00"};
    const char *labels[6] = {"CHARACTER", "APERTURE", "INTENSITY", "SWIRL", "SOFTNESS", "MIST"};
    const double R = 3.2 * B, cy = y + 7.4 * B;
    for (int i = 0; i < 6; i++) {
        SCOPED_TRACE(labels[i]);
        const double cx = f.dial_x(i);
        const bool active = i == 3;
        const float ra = active ? 0.85f : 0.42f;
        // The dial covers 270 degrees, from 225 at the lower left to -45 at the lower right.
        m.both("ring", 1, arc_pts(cx, cy, R, 225, -45, 74), ra * 0.55f, ra, 3, 1);
        // The character dial has one tick per lens, 270 / 14 or about 19.3 degrees apart; the
        // others have five, 67.5 degrees apart, with the first and last drawn longer.
        const int nt = i == 0 ? 15 : 5;
        for (int k = 0; k < nt; k++) {
            const double a = (225 - 270.0 * k / (nt - 1)) * M_PI / 180;
            const double r1 = i == 0 ? 1.24 : (k == 0 || k == 4 ? 1.32 : 1.2);
            m.both("tick", 0,
                   {{cx + 1.08 * R * cos(a), cy + 1.08 * R * sin(a)},
                    {cx + r1 * R * cos(a), cy + r1 * R * sin(a)}},
                   0.33f, 0.6f, 3, 1);
        }
        const float wv = active ? 2.6f : 2.0f;
        const double end = 225 - 270 * t[i];
        // One segment per started 3.75 degrees. At 0.75 the arc spans 202.5 degrees, which is 54
        // segments and 55 points. Mist at 0 spans nothing and still gets one segment, whose two
        // points coincide.
        const int seg = std::min(std::max((int)ceil((225 - end) / 3.75), 1), 95);
        m.both("value arc", 1, arc_pts(cx, cy, R, 225, end, seg + 1), 0.55f, 1, wv + 2, wv);
        const double a = end * M_PI / 180;
        m.both("pointer", 0,
               {{cx + 0.62 * R * cos(a), cy + 0.62 * R * sin(a)}, {cx + R * cos(a), cy + R * sin(a)}},
               0.55f, 1, wv + 2, wv);
        m.text("value", values[i], 1, cx, cy - 0.55 * B, 1.1 * B, 0.5225f, 0.95f, 3.2f, 1.2f);
        const float la = active ? 1.0f : 0.72f;
        m.text("label", labels[i], 1, cx, y + 1.4 * B, 0.95 * B, la * 0.55f, la, 3, 1);
    }
    // Ends the press that was begun before drawing; nothing moved in between, and the panel must
    // still answer that the event was its own.
    ASSERT_EQ(f.pen(OH_PEN_UP, f.dial_x(3), f.dial_y()), kOfxStatOK);
}

TEST(OqPanel, DialsDragWithinTheirRanges)
{
    Panel f;
    ASSERT_TRUE(f.inst);
    f.set("overlayPanel", "true");
    // dy is in units of B, with 22 B for the whole dial. Intensity: 1 + 11 / 22 x 2 = 2. For
    // aperture half the dial is half the logarithmic way, 0.95 x (22 / 0.95)^0.5, the square root
    // of 0.95 x 22, about 4.57.
    struct Row {
        int dial;
        const char *param;
        double start, dy, want;
    } rows[] = {
        {2, "intensity", 1, 11, 2},      // half the dial's 22 B: half its 0 .. 2 range
        {2, "intensity", 1, 100, 3},     // past the dial, up to the clamp
        {3, "swirl", 1, -100, 0},
        {1, "aperture", 0.95, 22, 22},   // across the dial: 0.95 to 22, logarithmically
        {1, "aperture", 0.95, 11, sqrt(0.95 * 22)},
    };
    // The rows share one node, so the start value is written each time and no row depends on where
    // the previous drag ended.
    for (const Row &r : rows) {
        char v[32];
        snprintf(v, sizeof v, "%g", r.start);
        f.set(r.param, v);
        oh_clear_records(f.inst);
        f.drag(r.dial, 0, r.dy);
        EXPECT_NEAR(f.get(r.param), r.want, 1e-9) << r.param << " " << r.dy;
        EXPECT_EQ(oh_edits(f.inst).size(), 2u);  // one undo step per drag
    }
    // A press inside the panel but on no dial is swallowed and starts nothing;
    // outside the panel it is the host's.
    oh_clear_records(f.inst);
    // The point lies above the separator, left of the title's end and away from the dials. Since
    // no drag was started, the motion that follows goes back to the host even though it is still
    // over the panel.
    EXPECT_EQ(f.pen(OH_PEN_DOWN, f.x + 2 * f.B, f.y + 16 * f.B), kOfxStatOK);
    EXPECT_EQ(f.pen(OH_PEN_MOTION, f.x + 2 * f.B, f.y + 10 * f.B), kOfxStatReplyDefault);
    // 90 B is beyond the panel's 80 B width, so the press must be left to the host.
    EXPECT_EQ(f.pen(OH_PEN_DOWN, f.x + 90 * f.B, f.y + 2 * f.B), kOfxStatReplyDefault);
    EXPECT_TRUE(oh_edits(f.inst).empty());
    // Motion below the threshold changes nothing.
    const double before = f.get("mist");
    // The dial takes the pen, hence the OK replies to press, motion and release, yet 0.5 B of
    // movement is not a drag. Unlike on the character dial, a plain click here leaves the value as
    // it was.
    ASSERT_EQ(f.pen(OH_PEN_DOWN, f.dial_x(5), f.dial_y()), kOfxStatOK);
    EXPECT_EQ(f.pen(OH_PEN_MOTION, f.dial_x(5), f.dial_y() + 0.5 * f.B), kOfxStatOK);
    EXPECT_EQ(f.get("mist"), before);
    EXPECT_EQ(f.pen(OH_PEN_UP, f.dial_x(5), f.dial_y() + 0.5 * f.B), kOfxStatOK);
    EXPECT_EQ(f.get("mist"), before);
}

}  // namespace
