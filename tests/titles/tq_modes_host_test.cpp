// The title modes through the test host: nothing before the start or after
// the life, where a held credits card sits and how the position offsets move
// it, subtitles at the bottom and at the top, the crawl's speed, the same
// frame twice, and the GPU composite on the host's queue against the CPU.
#include "ofxhost.h"
#include "ofxhost_testutil.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>

#ifdef TQ_METAL_SIM
#include "metal_sim.h"
#include "ofxhost_metal.h"
#endif

namespace {

std::string diag_dir() { return oh_diag_sandbox("tq_modes_host_test"); }

OhConfig config(bool metal = false)
{
    diag_dir();
    OhConfig cfg;
    cfg.frame_last = 100000;
#ifdef TQ_METAL_SIM
    if (metal)
        cfg.metal = ohm_hooks();
#else
    (void)metal;
#endif
    return cfg;
}

struct Fixture : OhFixture {
    explicit Fixture(const char *input = "procedural:320x180", const char *comps = "",
                     bool metal = false)
        : OhFixture(TQ_BUNDLE, "filter", config(metal), input, comps)
    {
    }
};

const char kOneCard[] = "Director \xE2\x80\x94 Ada Lindqvist";
const char kTwoCues[] =
    "1\n00:00:01,000 --> 00:00:03,000\nBottom line of text\n\n"
    "2\n00:00:01,500 --> 00:00:02,500\n{\\an8}Top line\n";

// Extent of the pixels whose alpha is above a threshold (text-only output),
// x0, y0, x1, y1 with y from the top; x0 > x1 when there are none.
struct Box {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    bool empty() const { return x0 > x1; }
    double cx() const { return (x0 + x1) / 2.0; }
    double cy() const { return (y0 + y1) / 2.0; }
};

Box alpha_box(const NhImage &img, float thr = 0.02f)
{
    Box b;
    for (int y = 0; y < img.h; ++y)
        for (int x = 0; x < img.w; ++x)
            if (img.px[((size_t)y * img.w + x) * img.comps + 3] > thr) {
                b.x0 = std::min(b.x0, x);
                b.x1 = std::max(b.x1, x);
                b.y0 = std::min(b.y0, y);
                b.y1 = std::max(b.y1, y);
            }
    return b;
}

// Alpha-weighted mean row of a text-only picture.
double alpha_row(const NhImage &img)
{
    double s = 0, w = 0;
    for (int y = 0; y < img.h; ++y)
        for (int x = 0; x < img.w; ++x) {
            double a = img.px[((size_t)y * img.w + x) * img.comps + 3];
            s += a * y;
            w += a;
        }
    return w > 0 ? s / w : NAN;
}

bool all_zero(const NhImage &img)
{
    for (float v : img.px)
        if (v != 0.0f)
            return false;
    return !img.px.empty();
}

// Before the start and after the life nothing is drawn: the host gets the
// identity and its picture is the source bit for bit; the text-only output
// (never the identity) is transparent black there.
TEST(TqModes, NothingBeforeTheStartOrAfterTheLife)
{
    struct Case {
        const char *mode;
        double frame;
    } cases[] = {
        {"1", 0},          // credits before the start (0.3 s)
        {"1", 24 * 5.9},   // after the only card and its gap: 0.3 + 1.2 + 3 + 1 + 0.3
        {"2", 0},          // crawl before the start
        {"4", 12},         // subtitles before the first cue
        {"4", 24 * 3.1},   // after the last cue's end
    };
    Fixture f;
    f.set("credits", kOneCard);
    f.set("srtText", kTwoCues);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("mode ") + c.mode + " frame " + std::to_string(c.frame));
        f.set("mode", c.mode);
        f.set("output", "0");
        OhRenderResult r = f.render(c.frame);
        ASSERT_EQ(r.status, kOfxStatOK);
        EXPECT_TRUE(r.identity);
        f.set("output", "1");
        r = f.render(c.frame);
        ASSERT_EQ(r.status, kOfxStatOK);
        EXPECT_FALSE(r.identity);
        EXPECT_TRUE(all_zero(r.image));
    }
    // and in the life something is drawn
    f.set("mode", "1");
    EXPECT_FALSE(all_zero(f.render(24 * 3).image));
}

// A held credits card (Noir Serif is centred on the safe area) sits around
// the frame's centre; the position offsets move it by their share of the
// frame, up for a positive Y.
TEST(TqModes, HeldCardSitsAroundTheSafeCentreMovedByTheOffsets)
{
    const int W = 480, H = 270;
    Fixture f("procedural:480x270");
    f.set("mode", "1");
    f.set("credits", kOneCard);
    f.set("output", "1");
    f.set("push", "0");
    const double frame = 24 * 3.0;  // in the hold
    Box b = alpha_box(f.render(frame).image);
    ASSERT_FALSE(b.empty());
    EXPECT_NEAR(b.cx(), W / 2.0, 0.03 * W);
    EXPECT_NEAR(b.cy(), H / 2.0, 0.06 * H);
    const double m = 0.05;  // the default safe margin
    EXPECT_GE(b.x0, W * m - 2);
    EXPECT_LE(b.x1, W * (1 - m) + 2);
    f.set("posX", "20");
    f.set("posY", "10");
    Box moved = alpha_box(f.render(frame).image);
    EXPECT_NEAR(moved.x0 - b.x0, 0.2 * W, 1.0);
    EXPECT_NEAR(moved.x1 - b.x1, 0.2 * W, 1.0);
    EXPECT_NEAR(moved.y0 - b.y0, -0.1 * H, 1.0);
    EXPECT_NEAR(moved.y1 - b.y1, -0.1 * H, 1.0);
    // a larger safe margin narrows the wrap, not the centre
    f.set("posX", "0");
    f.set("posY", "0");
    f.set("safe", "40");
    Box safe = alpha_box(f.render(frame).image);
    EXPECT_NEAR(safe.cx(), W / 2.0, 0.03 * W);
}

// Subtitles sit near the bottom; a cue with {\an8} at the top; while both
// cues are on, both draw; after a cue's end it is gone.
TEST(TqModes, SubtitlesBottomTopAndCueEnd)
{
    const int H = 180;
    Fixture f;
    f.set("mode", "4");
    f.set("srtText", kTwoCues);
    f.set("output", "1");
    Box bottom = alpha_box(f.render(24 * 1.2).image);  // only cue 1
    ASSERT_FALSE(bottom.empty());
    EXPECT_GT(bottom.y1, 0.85 * H);
    EXPECT_GT(bottom.y0, 0.6 * H);
    NhImage both = f.render(24 * 2.0).image;  // cue 1 and the top cue
    Box all = alpha_box(both);
    EXPECT_LT(all.y0, 0.2 * H);
    EXPECT_NEAR(all.y1, bottom.y1, 1.0);
    Box after = alpha_box(f.render(24 * 2.7).image);  // the top cue has ended
    EXPECT_NEAR(after.y0, bottom.y0, 1.0);
    EXPECT_NEAR(after.y1, bottom.y1, 1.0);
    // the subtitle offset moves the cues later
    f.set("srtOffset", "2");
    EXPECT_TRUE(all_zero(f.render(24 * 2.7).image));
    EXPECT_FALSE(all_zero(f.render(24 * 3.2).image));
}

// Two cues on at once both draw, the later one lowest.
TEST(TqModes, OverlappingCuesStackWithTheLaterLowest)
{
    Fixture f;
    f.set("mode", "4");
    f.set("output", "1");
    f.set("srtText",
          "1\n00:00:01,000 --> 00:00:04,000\nEarlier cue\n\n"
          "2\n00:00:02,000 --> 00:00:03,000\n<font color=\"#ff0000\">Later cue</font>\n");
    Box alone = alpha_box(f.render(24 * 1.5).image);
    NhImage both = f.render(24 * 2.5).image;
    Box all = alpha_box(both);
    EXPECT_NEAR(all.y1, alone.y1, 1.0);
    EXPECT_LT(all.y0, alone.y0 - 5);
    // the red (later) text fills the bottom rows, the white one the rows above
    int redLow = 0, redHigh = 0;
    for (int y = all.y0; y <= all.y1; ++y)
        for (int x = 0; x < both.w; ++x) {
            const float *p = &both.px[((size_t)y * both.w + x) * 4];
            if (p[3] > 0.5f && p[0] > 0.5f && p[1] < 0.1f)
                ++(y > alone.y0 ? redLow : redHigh);
        }
    EXPECT_GT(redLow, 20);
    EXPECT_EQ(redHigh, 0);
}

// "Big Reels" shows a long cue a few words at a time: in the middle of a
// nine-word cue the three words being spoken, drawn as those words alone.
TEST(TqModes, WordsAtATimeShowTheSpokenChunk)
{
    Fixture f;
    f.set("mode", "4");
    f.set("output", "1");
    f.set("subStyle", "4");       // Big Reels: 3 words at a time
    f.set("wordHighlight", "1");  // no highlight: only the chunking
    f.set("srtText", "1\n00:00:00,000 --> 00:00:09,000\naaaa bbbb cccc dddd eeee ffff gggg hhhh iiii\n");
    NhImage chunk = f.render(24 * 4.5).image;  // word 4 of 9 is spoken
    f.set("srtText", "1\n00:00:03,000 --> 00:00:06,000\ndddd eeee ffff\n");
    NhImage alone = f.render(24 * 4.5).image;
    Box a = alpha_box(chunk), b = alpha_box(alone);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.x0, b.x0);
    EXPECT_EQ(a.x1, b.x1);
    EXPECT_EQ(a.y0, b.y0);
    EXPECT_EQ(a.y1, b.y1);
    EXPECT_LT(oh_max_diff(chunk, alone), 1e-5);
}

// The crawl rises crawlSpeed % of the frame height per second: v / fps
// pixels a frame.
TEST(TqModes, CrawlRisesVOverFpsPixelsAFrame)
{
    const int H = 360;
    Fixture f("procedural:640x360");
    f.set("mode", "2");
    f.set("credits", kOneCard);
    f.set("crawlFade", "0");
    f.set("output", "1");
    for (const char *speed : {"7", "12.5"}) {
        SCOPED_TRACE(speed);
        f.set("crawlSpeed", speed);
        const double v = atof(speed) / 100.0 * H;  // px per second
        const double t0 = 2.0 + 0.3;                // held, well inside the frame
        const double a = alpha_row(f.render(24 * t0).image);
        const double b = alpha_row(f.render(24 * t0 + 12).image);
        EXPECT_NEAR(a - b, 12 * v / 24, 0.3);
    }
    // the text enters at the bottom edge at the start time
    f.set("crawlSpeed", "7");
    Box first = alpha_box(f.render(24 * 0.3 + 24).image);
    ASSERT_FALSE(first.empty());
    EXPECT_GT(first.y0, H - 0.07 * H * 1.0 - 2);
}

// Every mode gives the same picture when the same frame is rendered twice.
TEST(TqModes, SameFrameTwiceIsIdentical)
{
    Fixture f;
    f.set("srtText", kTwoCues);
    f.set("grain", "1");
    f.set("softness", "2");
    for (const char *mode : {"1", "2", "4"}) {
        f.set("mode", mode);
        f.set("hud", mode[0] == '4' ? "true" : "false");
        OhRenderResult a = f.render(48), b = f.render(48);
        ASSERT_EQ(a.status, kOfxStatOK);
        EXPECT_FALSE(a.identity) << mode;
        EXPECT_EQ(a.image.px, b.image.px) << mode;
    }
}

#ifdef TQ_METAL_SIM
std::string last_path()
{
    std::string line = oh_last_log_line(diag_dir(), "Titles");
    size_t at = line.find("path=");
    if (at == std::string::npos)
        return "";
    size_t end = line.find("  ", at);
    return line.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
}

struct Road {
    NhImage img;
    std::string path;
    int pad_writes = 0;
};

Road render_road(Fixture &f, double frame, bool metal, bool cpuOnly, int rows = -1)
{
    f.set("processing", cpuOnly ? "1" : "0");
    OhRenderOpts o;
    o.metal = metal;
    o.rows = rows;
    OhRenderResult r = f.render(frame, o);
    EXPECT_EQ(r.status, kOfxStatOK);
    Road out;
    out.img = r.image;
    out.path = last_path();
    out.pad_writes = r.pad_writes;
    return out;
}

// The composite on the host's queue (premultiplied layer + source x
// transmittance, the text-only conversions in the kernel) gives the CPU
// renderer's picture, for every output, RGBA and RGB, over the modes; so
// does the CPU renderer on the host's queue.
TEST(TqModes, GpuCompositeAgreesWithTheCpu)
{
    struct Mode {
        const char *mode, *extra, *value;
        double frame;
    } modes[] = {
        {"1", "titleStyle", "4", 24 * 2.0},  // credits, Neon Haze: glow
        {"2", "crawlFade", "30", 24 * 6.0},  // crawl with the edge fade
        {"4", "subStyle", "6", 24 * 2.0},    // Reels Highlight Box
        {"4", "subStyle", "12", 24 * 1.2},   // Soft Plate: one box
        {"0", "design", "0", 24 * 2.5},      // a title card through the design pass
        {"3", "lowerStyle", "6", 24 * 2.5},  // a lower third through the design pass
    };
    for (const char *comps : {"RGBA", "RGB"}) {
        Fixture f("procedural:160x90", comps, true);
        f.set("srtText", kTwoCues);
        f.set("hud", "true");
        for (const Mode &m : modes) {
            f.set("mode", m.mode);
            f.set(m.extra, m.value);
            for (const char *output : {"0", "1", "2", "3"}) {
                SCOPED_TRACE(std::string(comps) + " mode " + m.mode + " " + m.extra + "=" +
                             m.value + " output " + output);
                f.set("output", output);
                Road cpu = render_road(f, m.frame, false, true);
                EXPECT_EQ(cpu.path, "cpu (CPU only)");
                Road gpu = render_road(f, m.frame, true, false);
                EXPECT_EQ(gpu.path, "metal-host");
                EXPECT_LT(oh_max_diff(gpu.img, cpu.img), 1e-5);
                Road fb = render_road(f, m.frame, true, true);
                EXPECT_EQ(fb.path, "cpu-on-host-queue (CPU only)");
                EXPECT_EQ(fb.img.px, cpu.img.px);
            }
        }
    }
}

// A GPU road that fails part-way leaves a note and renders on the CPU on
// the host's queue; padded host rows come back as the host had them; a host
// buffer shorter than its rows is refused before it is read.
TEST(TqModes, HostQueueFallbackPaddingAndShortBuffers)
{
    {
        Fixture f("procedural:96x54", "", true);
        f.set("mode", "4");
        f.set("srtText", kTwoCues);
        Road cpu = render_road(f, 48, false, true);
        metal_sim_inject(MSIM_INJECT_ENCODER, 0, 1);
        Road gpu = render_road(f, 48, true, false);
        metal_sim_inject_clear();
        EXPECT_EQ(gpu.path, "cpu-on-host-queue");
        EXPECT_NE(oh_last_log_line(diag_dir(), "Titles").find("GPU failed ("), std::string::npos);
        EXPECT_EQ(gpu.img.px, cpu.img.px);
        for (bool cpuOnly : {false, true}) {
            Road pad = render_road(f, 48, true, cpuOnly, OH_ROWS_PAD);
            EXPECT_EQ(pad.pad_writes, 0) << cpuOnly;
            EXPECT_EQ(pad.img.px, cpu.img.px) << cpuOnly;
        }
    }
    for (const char *clip : {"Source", "Output"}) {
        for (const char *processing : {"0", "1"}) {
            SCOPED_TRACE(std::string(clip) + " processing " + processing);
            OhConfig cfg = config(true);
            cfg.faults.short_buffers.push_back({clip, 4});
            OhFixture f(TQ_BUNDLE, "filter", cfg, "procedural:64x36");
            f.set("mode", "2");
            f.set("processing", processing);
            OhRenderOpts o;
            o.metal = true;
            OhRenderResult r = f.render(48, o);
            EXPECT_NE(r.status, kOfxStatOK);
            EXPECT_EQ(last_path(), "failed");
        }
    }
}
#endif

}  // namespace
