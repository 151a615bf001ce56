// The NARV Titles bundle through the test host: its record and Load (with
// and without its fonts folder), the description and the 77 parameters, the
// style finish copied on a user edit, the identity rule, paths as pasted,
// the render over the source and the text-only outputs, the log line.
#include "ofxhost.h"
#include "ofxhost_testutil.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

std::string diag_dir() { return oh_diag_sandbox("tq_host_test"); }

std::string tmp_file(const std::string &name, const std::string &body)
{
    std::string p = diag_dir() + "/" + name;
    std::ofstream(p, std::ios::binary) << body;
    return p;
}

OhConfig config()
{
    diag_dir();
    OhConfig cfg;
    cfg.frame_last = 1000;
    return cfg;
}

struct Fixture : OhFixture {
    explicit Fixture(const char *bundle = TQ_BUNDLE, const char *input = "procedural:96x54",
                     const char *comps = "")
        : OhFixture(bundle, "filter", config(), input, comps)
    {
    }
    // A render that is not the identity but draws nothing: the crawl runs
    // from its start on, and a layer this faint is not drawn.
    void blank()
    {
        set("hud", "false");
        set("mode", "2");
        set("opacity", "0.001");
    }
    // The source alone, as the render core copies it in.
    NhImage source(double t)
    {
        blank();
        set("output", "0");
        OhRenderResult r = render(t);
        EXPECT_FALSE(r.identity);
        return r.image;
    }
};

TEST(TqHost, RecordAndDescription)
{
    Fixture f;
    OhPluginInfo pi = oh_plugin_info(f.host.get());
    EXPECT_EQ(pi.count, 1);
    EXPECT_EQ(pi.id, "com.narv.Titles");
    EXPECT_EQ(pi.major, 1u);
    EXPECT_EQ(pi.minor, 2u);
    OhEffectInfo info;
    ASSERT_EQ(oh_effect_info(f.host.get(), "filter", &info), kOfxStatOK);
    EXPECT_EQ(info.label, "NARV Titles");
    EXPECT_EQ(info.grouping, "NARV Orvanta");
    EXPECT_EQ(info.thread_safety, kOfxImageEffectRenderFullySafe);
    EXPECT_EQ(info.multi_res, 1);
    EXPECT_EQ(info.host_frame_threading, 0);
    EXPECT_EQ(info.contexts.size(), 2u);
    ASSERT_EQ(info.clips.size(), 2u);
    EXPECT_EQ(info.clips[0].name, "Source");
    EXPECT_EQ(info.clips[0].components.size(), 2u);
    int groups = 0, params = 0;
    for (const OhParamInfo &p : info.params) {
        if (p.type == kOfxParamTypeGroup)
            ++groups;
        else
            ++params;
    }
    EXPECT_EQ(groups, 7);
    EXPECT_EQ(params, 77);
    auto find = [&](const char *n) -> const OhParamInfo * {
        for (const OhParamInfo &p : info.params)
            if (p.name == n)
                return &p;
        return nullptr;
    };
    const OhParamInfo *title = find("title"), *font = find("font"), *file = find("fontFile"),
                      *credits = find("credits"), *safe = find("safe"), *col = find("textColour");
    ASSERT_TRUE(title && font && file && credits && safe && col);
    EXPECT_EQ(title->def_s, "\xD0\x9D\xD0\x9E\xD0\xA7\xD0\x9D\xD0\x9E\xD0\x99 "
                            "\xD0\x93\xD0\x9E\xD0\xA0\xD0\x9E\xD0\x94");
    EXPECT_EQ(title->string_mode, kOfxParamStringIsSingleLine);
    EXPECT_EQ(title->parent, "grpText");
    EXPECT_EQ(font->options.size(), 33u);
    EXPECT_EQ(font->options[19], "Custom Font File");
    EXPECT_EQ(file->string_mode, kOfxParamStringIsFilePath);
    EXPECT_EQ(credits->string_mode, kOfxParamStringIsMultiLine);
    EXPECT_EQ(std::count(credits->def_s.begin(), credits->def_s.end(), '\n'), 8);
    EXPECT_EQ(safe->def[0], 5);
    EXPECT_EQ(safe->max[0], 40);
    EXPECT_EQ(safe->dmax[0], 20);
    EXPECT_EQ(safe->digits, 2);
    EXPECT_DOUBLE_EQ(safe->increment, 0.01);
    ASSERT_EQ(col->def.size(), 3u);
    EXPECT_DOUBLE_EQ(col->def[2], 0.9);
}

// With the library outside a bundle that has fonts, Load still succeeds and
// renders pass the source through.
TEST(TqHost, LoadsWithoutFontsFolder)
{
    std::string root = diag_dir() + "/Bare.ofx.bundle";
    std::string bin = root + "/Contents/Linux-x86-64";
    ASSERT_EQ(system(("mkdir -p '" + bin + "' && cp '" TQ_BUNDLE "/Contents/Linux-x86-64/"
                      "NARVTitles.ofx' '" + bin + "/Bare.ofx'").c_str()),
              0);
    Fixture f(root.c_str());
    f.set("hud", "true");
    OhRenderResult r = f.render(48);
    EXPECT_EQ(r.status, kOfxStatOK);
}

TEST(TqHost, RendersOverTheSourceAndTextOnly)
{
    Fixture f;
    NhImage src = f.source(48);
    ASSERT_EQ(src.comps, 4);
    OhRenderResult r = f.render(48);
    ASSERT_EQ(r.status, kOfxStatOK);
    EXPECT_EQ(r.image.px, src.px);  // nothing drawn over it: bit for bit
    f.set("output", "1");           // text only: transparent black
    r = f.render(48);
    ASSERT_EQ(r.status, kOfxStatOK);
    for (float v : r.image.px)
        ASSERT_EQ(v, 0.0f);
    f.set("output", "3");  // matte: black, opaque
    r = f.render(48);
    for (size_t i = 0; i < r.image.px.size(); ++i)
        ASSERT_EQ(r.image.px[i], i % 4 == 3 ? 1.0f : 0.0f);
    std::string line = oh_last_log_line(diag_dir(), "Titles");
    EXPECT_NE(line.find("cpu"), std::string::npos) << line;
    EXPECT_NE(line.find("96"), std::string::npos) << line;

    // an Output larger than the Source: no source copied in
    f.set("output", "0");
    OhRenderOpts o;
    o.has_output_bounds = true;
    o.output_bounds = {-8, -8, 104, 62};
    o.output_fill = 0.5f;
    r = f.render(48, o);
    ASSERT_EQ(r.status, kOfxStatOK);
    for (float v : r.image.px)
        ASSERT_EQ(v, 0.0f);
}

// Rows stored top-down (negative row bytes) or padded: the same picture,
// the padding untouched.
TEST(TqHost, RowLayouts)
{
    Fixture f;
    NhImage src = f.source(30);
    for (int layout : {OH_ROWS_NEG, OH_ROWS_PAD}) {
        OhRenderOpts o;
        o.rows = layout;
        OhRenderResult r = f.render(30, o);
        ASSERT_EQ(r.status, kOfxStatOK) << layout;
        EXPECT_EQ(r.image.px, src.px) << layout;
        EXPECT_EQ(r.pad_writes, 0) << layout;
        f.set("output", "3");
        r = f.render(30, o);
        EXPECT_EQ(r.pad_writes, 0) << layout;
        f.set("output", "0");
    }
}

TEST(TqHost, RgbImages)
{
    Fixture f(TQ_BUNDLE, "procedural:64x36", "RGB");
    NhImage src = f.source(10);
    ASSERT_EQ(src.comps, 3);
    OhRenderResult r = f.render(10);
    ASSERT_EQ(r.status, kOfxStatOK);
    EXPECT_EQ(r.image.px, src.px);
    f.set("output", "2");
    r = f.render(10);
    ASSERT_EQ(r.status, kOfxStatOK);
    for (float v : r.image.px)
        ASSERT_EQ(v, 0.0f);
}

TEST(TqHost, IdentityRule)
{
    Fixture f;
    struct Step {
        const char *name, *value;
        double frame;
        bool identity;
    } steps[] = {
        {"mode", "0", 0, true},        // before the start (0.3 s at 24 fps)
        {"mode", "0", 24, false},      // inside the life
        {"mode", "0", 5.5 * 24, true},  // after start + in + hold + out
        {"animOut", "4", 4.6 * 24, true},  // Cut: gone after in + hold
        {"animOut", "0", 4.6 * 24, false},
        {"opacity", "0", 24, true},
        {"opacity", "1", 24, false},
        {"mode", "2", 0, true},  // crawl: only before the start
        {"mode", "2", 10000, false},
        {"mode", "4", 24, true},  // subtitles without cues
        {"srtText", "1\n00:00:00,500 --> 00:00:02,000\nHi\n", 24, false},
        {"srtOffset", "5", 24, true},
        {"srtOffset", "0", 60, true},  // after the cue's end
        {"output", "1", 60, false},    // text only is never the source
        {"output", "0", 60, true},
        {"hud", "true", 60, false},
    };
    for (const Step &s : steps) {
        f.set(s.name, s.value);
        OhRenderResult r = f.render(s.frame);
        EXPECT_EQ(r.status, kOfxStatOK);
        EXPECT_EQ(r.identity, s.identity) << s.name << "=" << s.value << " at " << s.frame;
    }
}

// Credits One by One: the default text has four cards; a file with one card,
// named by a pasted path (quotes, file://, trailing line feed) or from the
// home folder, replaces it.
TEST(TqHost, CreditsFileAndPastedPaths)
{
    Fixture f;
    f.set("mode", "1");
    const double frame = 7 * 24;  // card 1 ends at 0.3 + 5.5 s
    EXPECT_FALSE(f.render(frame).identity);
    std::string one = tmp_file("one.txt", "\xEF\xBB\xBFRole \xE2\x80\x94 Name\r\n");
    f.set("creditsFile", ("  \"file://" + one + "\" \n").c_str());
    EXPECT_TRUE(f.render(frame).identity);
    EXPECT_FALSE(f.render(24).identity);
    setenv("HOME", diag_dir().c_str(), 1);
    f.set("creditsFile", "~/one.txt");
    EXPECT_TRUE(f.render(frame).identity);
    f.set("creditsFile", "'~/missing.txt'");
    EXPECT_FALSE(f.render(frame).identity);
    // a folder or a pipe is not read: the typed text again
    f.set("creditsFile", diag_dir().c_str());
    EXPECT_FALSE(f.render(frame).identity);
    std::string fifo = diag_dir() + "/credits.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    f.set("creditsFile", fifo.c_str());
    EXPECT_FALSE(f.render(frame).identity);
}

TEST(TqHost, FinishCopiedOnUserEdit)
{
    Fixture f;
    f.set("mode", "4");
    f.set("subStyle", "12");  // Soft Plate
    oh_clear_records(f.inst);
    f.set("finish", "1");
    EXPECT_DOUBLE_EQ(f.get("box"), 2);
    EXPECT_NEAR(f.get("boxOpacity"), 0.52, 1e-6);
    EXPECT_NEAR(f.get("boxPad"), 55, 1e-4);
    EXPECT_NEAR(f.get("boxRound"), 0.55, 1e-6);
    std::vector<double> bc;
    ASSERT_EQ(oh_get_values(f.inst, "boxColour", NAN, &bc), 0);
    EXPECT_NEAR(bc[2], 0.035, 1e-6);
    std::vector<OhEditRecord> e = oh_edits(f.inst);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_TRUE(e[0].begin);
    EXPECT_EQ(e[0].label, "NARV Titles: copy style finish");
    // back to Style, or another style while Custom: nothing written
    f.set("boxPad", "10");
    f.set("finish", "0");
    f.set("subStyle", "3");
    EXPECT_NEAR(f.get("boxPad"), 10, 1e-9);
    // a title design: the fixed finish with the design's colours
    f.set("mode", "0");
    f.set("design", "5");  // Neon Tube
    f.set("finish", "1");
    std::vector<double> tc;
    ASSERT_EQ(oh_get_values(f.inst, "textColour", NAN, &tc), 0);
    EXPECT_NEAR(tc[1], 0.36, 1e-6);
    EXPECT_NEAR(f.get("shadow"), 0.32, 1e-6);
    EXPECT_NEAR(f.get("shadowSoft"), 9, 1e-4);
}

}  // namespace

namespace {

// The title time as the front reads it: (host time - clip start + time
// offset) / frame rate, the clip start left out with the host frame number
// and the rate overridden when asked. Seen through the identity answer
// around the start (0.3 s by default).
TEST(TqHost, TitleTimeFromClipStartOffsetAndRate)
{
    diag_dir();
    OhConfig cfg;
    cfg.frame_first = 100;
    cfg.frame_last = 1000;
    cfg.frame_rate = 25;
    OhFixture f(TQ_BUNDLE, "filter", cfg, "procedural:96x54");
    f.set("hud", "false");
    f.set("mode", "0");
    struct Step {
        const char *name, *value;
        double frame;
        bool identity;
    } steps[] = {
        {"timeRef", "0", 107, true},        // 7 / 25 = 0.28 s: not yet
        {"timeRef", "0", 108, false},       // 8 / 25 = 0.32 s
        {"frameOffset", "2", 106, false},   // (6 + 2) / 25
        {"frameOffset", "2", 105, true},    // (5 + 2) / 25
        {"frameOffset", "0", 105, true},
        {"fpsOverride", "10", 103, false},  // 3 / 10 = 0.3 s: the start
        {"fpsOverride", "10", 102, true},   // 0.2 s
        {"fpsOverride", "10", 104, false},  // 0.4 s
        {"fpsOverride", "0", 104, true},    // back to 25 fps: 0.16 s
        {"timeRef", "1", 100, false},       // the host's frame 100: 4 s
        {"timeRef", "1", 5, true},          // 0.2 s
        {"frameOffset", "3", 5, false},     // 8 / 25
    };
    for (const Step &s : steps) {
        f.set(s.name, s.value);
        OhRenderResult r = f.render(s.frame);
        EXPECT_EQ(r.status, kOfxStatOK);
        EXPECT_EQ(r.identity, s.identity) << s.name << "=" << s.value << " at " << s.frame;
    }
}

}  // namespace
