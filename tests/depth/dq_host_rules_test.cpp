// The NARV Depth bundle through the test host, with raw model depth planted
// in its disk cache: the temporal weights of the neighbours, the shift search
// radius, the far-percentile rule, the memory cache's megabytes, the log's
// first 20 inferences and the edge radius at a render scale; then the files
// it must never block on (FIFOs), models that break the contract or are
// replaced, Metal enabled by a host, and an empty HOME.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <math.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dq_test_util.h"
#include "imageio.h"
#include "ofxhost.h"
#include "ofxhost_testutil.h"

namespace {

std::string sandbox()
{
    return dq_sandbox("dq_host_rules_test");
}

// Writes a 16-bit RGBA picture file from value(x, y, channel).
std::string picture(const std::string &name, int w, int h,
                    const std::function<float(int, int, int)> &value)
{
    std::string p = sandbox() + "/" + name;
    NhImage img;
    img.w = w;
    img.h = h;
    img.comps = 4;
    img.px.resize((size_t)w * h * 4);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int k = 0; k < 4; k++)
                img.px[((size_t)y * w + x) * 4 + k] = value(x, y, k);
    char err[256];
    EXPECT_EQ(nh_write_png(p.c_str(), img, 16, err, sizeof err), 0) << err;
    return p;
}

std::string disc(const char *name = "disc.png", int w = 160, int h = 90)
{
    std::vector<float> px = dq_disc_rgba(w, h, w * 0.5f, h * 0.5f, h * 0.25f);
    return picture(name, w, h, [&](int x, int y, int k) { return px[((size_t)y * w + x) * 4 + k]; });
}

struct Fixture : OhFixture {
    explicit Fixture(const std::string &input, const OhConfig &cfg = OhConfig())
        : OhFixture((sandbox(), DQ_BUNDLE), "filter", cfg, input.c_str())
    {
    }
};

float px(const NhImage &img, int x, int y, int k = 0)  // y from the top
{
    return img.px[((size_t)y * img.w + x) * img.comps + k];
}

std::set<std::string> cache_files(const std::string &dir)
{
    std::set<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string s = e->d_name;
            if (s.size() > 10 && s.compare(s.size() - 10, 10, ".narvdepth") == 0)
                out.insert(dir + "/" + s);
        }
        closedir(d);
    }
    return out;
}

// Renders at t and answers the cache file that render added.
std::string render_and_take_file(Fixture &f, double t, const std::string &dir)
{
    std::set<std::string> before = cache_files(dir);
    OhRenderResult r = f.render(t);
    EXPECT_EQ(r.status, kOfxStatOK) << r.error;
    std::set<std::string> after = cache_files(dir);
    for (const std::string &s : after)
        if (!before.count(s))
            return s;
    ADD_FAILURE() << "no new cache file at t=" << t;
    return "";
}

// Rewrites the raw depth of a cache file: value(x, y) over its w x h floats.
void plant(const std::string &file, const std::function<float(int, int)> &value)
{
    FILE *f = fopen(file.c_str(), "r+b");
    ASSERT_NE(f, nullptr) << file;
    unsigned char head[24];
    ASSERT_EQ(fread(head, 1, 24, f), 24u);
    int32_t w, h;
    memcpy(&w, head + 8, 4);
    memcpy(&h, head + 12, 4);
    std::vector<float> v((size_t)w * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            v[(size_t)y * w + x] = value(x, y);
    ASSERT_EQ(fseek(f, 24, SEEK_SET), 0);
    ASSERT_EQ(fwrite(v.data(), 4, v.size(), f), v.size());
    fclose(f);
}

void disk_settings(Fixture &f, const std::string &dir)
{
    f.set("diskCache", "true");
    f.set("cacheDir", dir.c_str());
    f.set("memCacheMB", "0");
    f.set("edgeRefine", "0");
}

}  // namespace

// Neighbours of the same picture (only their alpha differs, so each has its
// own key) with planted raw depth: the blend is the weighted mean, 1 x the
// Temporal Stability for the frames beside and 0.6 x for the frames two away.
TEST(DqHostRules, TemporalWeightsOfTheNeighbours)
{
    const std::string dir = sandbox() + "/tw";
    std::vector<float> base = dq_disc_rgba(160, 90, 80, 45, 20);
    for (int k = 0; k < 5; k++) {
        char name[64];
        snprintf(name, sizeof name, "tw.%04d.png", k);
        picture(name, 160, 90, [&](int x, int y, int c) {
            return c == 3 ? 1.0f - 0.1f * k : base[((size_t)y * 160 + x) * 4 + c];
        });
    }
    Fixture f(sandbox() + "/tw.####.png");
    disk_settings(f, dir);
    f.set("temporal", "0");
    f.set("rangeMode", "1");  // Manual: raw 0 .. 10 maps to 0 .. 1
    f.set("nearRaw", "10");
    f.set("farRaw", "0");
    const float c[5] = {2, 4, 6, 8, 3};
    for (int k = 0; k < 5; k++) {
        std::string file = render_and_take_file(f, k, dir);
        ASSERT_FALSE(file.empty());
        plant(file, [&](int, int) { return c[k]; });
    }
    const struct {
        const char *temporal, *frames;
        double t;
        float want;
    } cases[] = {
        {"0.5", "1", 2, (6 + 0.5f * (4 + 8) + 0.3f * (2 + 3)) / (1 + 2 * 0.5f + 2 * 0.3f) / 10},
        {"0.5", "0", 2, (6 + 0.5f * (4 + 8)) / (1 + 2 * 0.5f) / 10},
        {"1", "1", 0, (2 + 1.0f * 4 + 0.6f * 6) / (1 + 1.0f + 0.6f) / 10},  // the clip's start
        {"0.25", "1", 4, (3 + 0.25f * 8 + 0.15f * 6) / (1 + 0.25f + 0.15f) / 10},
        {"0", "1", 2, 6 / 10.0f},
    };
    for (const auto &k : cases) {
        f.set("temporal", k.temporal);
        f.set("temporalFrames", k.frames);
        OhRenderResult r = f.render(k.t);
        ASSERT_EQ(r.status, kOfxStatOK) << r.error;
        for (int x : {3, 80, 150})
            EXPECT_NEAR(px(r.image, x, 40), k.want, 2e-6)
                << "temporal " << k.temporal << " frames " << k.frames << " t " << k.t;
    }
    EXPECT_EQ(dq_log_count("-> model"), 5) << "the blend renders ran no inference";
}

// A pan of 60 pixels at a model width of 924 lies within the search radius
// of 924 / 12 = 77: the neighbour is aligned and blended everywhere it
// overlaps; without Follow Camera Motion it is not.
TEST(DqHostRules, ShiftSearchRadius)
{
    const int W = 924, H = 518, pan = 60;  // the model size itself at Draft
    auto tex = [](int x, int y) { return 0.1f + 0.8f * dq_rnd((uint32_t)(y * 4096 + x + 4096)); };
    picture("pan.0000.png", W, H, [&](int x, int y, int c) { return c == 3 ? 1.0f : tex(x, y); });
    picture("pan.0001.png", W, H,
            [&](int x, int y, int c) { return c == 3 ? 1.0f : tex(x - pan, y); });
    const std::string dir = sandbox() + "/pan";
    Fixture f(sandbox() + "/pan.####.png");
    disk_settings(f, dir);
    f.set("temporal", "0");
    f.set("rangeMode", "1");
    f.set("nearRaw", "10");
    f.set("farRaw", "0");
    plant(render_and_take_file(f, 0, dir), [](int, int) { return 2.0f; });
    plant(render_and_take_file(f, 1, dir), [](int, int) { return 8.0f; });
    f.set("temporal", "1");
    f.set("temporalFrames", "0");
    OhRenderResult r = f.render(0);
    ASSERT_EQ(r.status, kOfxStatOK) << r.error;
    ASSERT_EQ(r.image.w, W);
    int aligned = 0;
    for (int i = 0; i < 40; i++) {
        const int x = 20 + (int)(dq_rnd(i * 2u) * (W - pan - 40)), y = 2 + (int)(dq_rnd(i * 2u + 1) * (H - 4));
        aligned += fabsf(px(r.image, x, y) - 0.5f) < 1e-5f;  // (0.2 + 0.8) / 2 where it matches
    }
    EXPECT_EQ(aligned, 40);
    f.set("followMotion", "false");
    OhRenderResult still = f.render(0);
    ASSERT_EQ(still.status, kOfxStatOK);
    int blended = 0;
    for (int i = 0; i < 40; i++) {
        const int x = 20 + (int)(dq_rnd(i * 2u) * (W - pan - 40)), y = 2 + (int)(dq_rnd(i * 2u + 1) * (H - 4));
        blended += fabsf(px(still.image, x, y) - 0.5f) < 1e-3f;
    }
    EXPECT_LT(blended, 10);
}

// Far Percentile 50 with Near Percentile 50 reads as far 49.5: the map of a
// planted ramp of raw depth is the ramp between those two percentiles.
TEST(DqHostRules, FarPercentileRule)
{
    const std::string dir = sandbox() + "/pct";
    Fixture f(disc("pct.png"));
    disk_settings(f, dir);
    f.set("temporal", "0");
    plant(render_and_take_file(f, 0, dir), [](int x, int) { return (float)x; });
    std::vector<float> ramp((size_t)924 * 518);
    for (size_t i = 0; i < ramp.size(); i++)
        ramp[i] = (float)(i % 924);
    const struct {
        const char *nearPct, *farPct;
        double pl, ph;
    } cases[] = {{"50", "50", 49.5, 50}, {"55", "50", 50, 55}, {"90", "10", 10, 90}};
    for (const auto &c : cases) {
        f.set("nearPct", c.nearPct);
        f.set("farPct", c.farPct);
        OhRenderResult r = f.render(0);
        ASSERT_EQ(r.status, kOfxStatOK) << r.error;
        double lo, hi;
        dq_model_percentiles(ramp, c.pl, c.ph, &lo, &hi);
        for (int x = 0; x < 160; x++) {
            // The bilinear tap pair of the output column, each tap mapped.
            const double fx = (x + 0.5) * 924 / 160 - 0.5;
            const int x0 = (int)fx;
            auto map = [&](int v) { return std::min(std::max((v - lo) / (hi - lo), 0.0), 1.0); };
            const double want = map(x0) + (map(x0 + 1) - map(x0)) * (fx - x0);
            ASSERT_NEAR(px(r.image, x, 30), want, 2e-4) << c.nearPct << "/" << c.farPct << " at " << x;
        }
    }
}

// Memory Cache MB counts 2^20 bytes: a 924 x 518 frame (1,914,528 bytes + 40)
// stays under 2 MB and not under 1 MB; only the first 20 inferences of the
// process are logged.
TEST(DqHostRules, MemoryCacheMegabytesAndTheLogsFirstInferences)
{
    Fixture f(disc("mb.png"));
    f.set("temporal", "0");
    f.set("memCacheMB", "1");
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(f.render().status, kOfxStatOK);
    EXPECT_EQ(dq_log_count("-> model 924x518"), 2) << "not kept under 1 MB";
    f.set("memCacheMB", "2");
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(f.render().status, kOfxStatOK);
    EXPECT_EQ(dq_log_count("-> model 924x518"), 3) << "kept under 2 MB";
    EXPECT_EQ(oh_press(f.inst, "clearCache", NAN), kOfxStatOK);  // forgets the kept frame
    f.set("memCacheMB", "0");
    for (int n = 4; n <= 21; n++) {
        ASSERT_EQ(f.render().status, kOfxStatOK);
        ASSERT_EQ(dq_log_count("-> model 924x518"), std::min(n, 20)) << n << " inferences";
    }
}

// Edge Radius is in pixels of the full frame: at render scale 0.5 a radius of
// 7 or 8 both give a window radius of 4 (3.5 rounds away from zero), 9 gives
// 5; at full scale 7 and 8 differ.
TEST(DqHostRules, EdgeRadiusTimesRenderScale)
{
    Fixture f(picture("er.png", 320, 180, [](int x, int y, int c) {
        return c == 3 ? 1.0f : (x / 23 + y / 17) % 2 ? 0.8f : 0.1f + 0.1f * dq_rnd(y * 320u + x);
    }));
    f.set("temporal", "0");
    f.set("edgeRefine", "1");
    auto render = [&](const char *radius, double scale) {
        f.set("edgeRadius", radius);
        OhRenderOpts o;
        o.scale = scale;
        OhRenderResult r = f.render(0, o);
        EXPECT_EQ(r.status, kOfxStatOK);
        return r.image.px;
    };
    EXPECT_EQ(render("7", 0.5), render("8", 0.5));
    EXPECT_NE(render("8", 0.5), render("9", 0.5));
    EXPECT_NE(render("7", 1), render("8", 1));
}

namespace {

// Runs fn and answers whether it returned within the limit. Past the limit
// the FIFO's other end is opened (and drained, for a FIFO the plug-in writes)
// so that fn can end and the test with it.
bool returns_within(double seconds, const std::string &fifo, bool plugin_writes,
                    const std::function<void()> &fn)
{
    std::atomic<bool> done{false};
    std::thread t([&] {
        fn();
        done = true;
    });
    auto t0 = std::chrono::steady_clock::now();
    while (!done && std::chrono::steady_clock::now() - t0 < std::chrono::duration<double>(seconds))
        usleep(2000);
    const bool in_time = done;
    if (!in_time) {
        int fd = open(fifo.c_str(), (plugin_writes ? O_RDONLY : O_WRONLY) | O_NONBLOCK);
        char buf[65536];
        while (!done) {
            if (fd >= 0 && plugin_writes)
                while (read(fd, buf, sizeof buf) > 0) {
                }
            if (fd >= 0 && !plugin_writes) {
                close(fd);  // the reader sees the end of the file
                fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            }
            usleep(2000);
        }
        if (fd >= 0)
            close(fd);
    }
    t.join();
    return in_time;
}

}  // namespace

// A FIFO planted where the plug-in reads its disk cache file, writes its log
// or dumps the raw depth never blocks a render: it is a miss, or the log goes
// elsewhere, and the render goes on.
TEST(DqHostRules, FifosNeverBlockARender)
{
    const std::string home = sandbox() + "/home";
    mkdir(home.c_str(), 0755);
    mkdir((home + "/Library").c_str(), 0755);
    mkdir((home + "/Library/Logs").c_str(), 0755);
    setenv("HOME", home.c_str(), 1);
    const std::string dir = sandbox() + "/fifo";
    Fixture f(disc("fifo.png"));
    disk_settings(f, dir);
    f.set("temporal", "0");
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(f.render().status, kOfxStatOK);  // the runtime and the session, once
    ASSERT_EQ(f.render().status, kOfxStatOK);
    const double warm = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double limit = 1.0 + 3 * warm;
    std::set<std::string> files = cache_files(dir);
    ASSERT_EQ(files.size(), 1u);
    const std::string cache = *files.begin();

    // The cache file: a miss, so the frame is computed again.
    ASSERT_EQ(unlink(cache.c_str()), 0);
    ASSERT_EQ(mkfifo(cache.c_str(), 0644), 0);
    OhRenderResult r;
    EXPECT_TRUE(returns_within(limit, cache, false, [&] { r = f.render(); })) << "cache file";
    EXPECT_EQ(r.status, kOfxStatOK);
    EXPECT_EQ(dq_log_count("-> model"), 2);

    // The log: the lines go to the file under HOME instead.
    f.set("diskCache", "false");
    const std::string log = sandbox() + "/log.fifo";
    ASSERT_EQ(mkfifo(log.c_str(), 0644), 0);
    setenv("NARV_DEPTH_LOG", log.c_str(), 1);
    EXPECT_TRUE(returns_within(limit, log, true, [&] { r = f.render(); })) << "log";
    EXPECT_EQ(r.status, kOfxStatOK);
    std::ifstream hl(home + "/Library/Logs/NARV Depth.log");
    std::string line;
    ASSERT_TRUE(std::getline(hl, line)) << "the log falls back to the file under HOME";
    EXPECT_NE(line.find("-> model"), std::string::npos) << line;
    setenv("NARV_DEPTH_LOG", (sandbox() + "/depth.log").c_str(), 1);

    // The raw dump: left alone.
    const std::string dump = sandbox() + "/raw.fifo";
    ASSERT_EQ(mkfifo(dump.c_str(), 0644), 0);
    setenv("NARV_DEPTH_DUMP_RAW", dump.c_str(), 1);
    EXPECT_TRUE(returns_within(limit, dump, true, [&] { r = f.render(); })) << "raw dump";
    EXPECT_EQ(r.status, kOfxStatOK);
    struct stat st;
    ASSERT_EQ(stat(dump.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // A regular dump file is replaced whole.
    const std::string file = sandbox() + "/raw.f32";
    FILE *old = fopen(file.c_str(), "wb");
    ASSERT_NE(old, nullptr);
    std::vector<char> junk((size_t)3 << 21, 'x');
    fwrite(junk.data(), 1, junk.size(), old);
    fclose(old);
    setenv("NARV_DEPTH_DUMP_RAW", file.c_str(), 1);
    ASSERT_EQ(f.render().status, kOfxStatOK);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 924 * 518 * 4);
    unsetenv("NARV_DEPTH_DUMP_RAW");
}

// A model path that names a FIFO is refused before the runtime opens it.
TEST(DqHostRules, ModelThatIsNoRegularFile)
{
    const std::string model = sandbox() + "/model.fifo";
    ASSERT_EQ(mkfifo(model.c_str(), 0644), 0);
    setenv("NARV_DEPTH_MODEL", model.c_str(), 1);
    Fixture f(disc("mf.png"));
    f.set("temporal", "0");
    OhRenderResult r;
    EXPECT_TRUE(returns_within(5, model, false, [&] { r = f.render(); }));
    EXPECT_EQ(r.status, kOfxStatFailed);
    std::vector<OhMessageRecord> m = oh_messages(f.host.get());
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].text, "model " + model + " is not a regular file");
    EXPECT_EQ(dq_log_count("render t=0 failed (1) model " + model + " is not a regular file"), 1)
        << dq_log_text();
}

// Models whose output is no float32 plane fail the render with the reason.
TEST(DqHostRules, ModelOutputOfAnotherElementType)
{
    setenv("NARV_DEPTH_MODEL", (std::string(DQ_MODEL_DIR) + "/half.onnx").c_str(), 1);
    Fixture f(disc("ht.png"));
    f.set("temporal", "0");
    f.set("output", "2");
    EXPECT_EQ(f.render().status, kOfxStatFailed);
    std::vector<OhMessageRecord> m = oh_messages(f.host.get());
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].text, "unexpected output element type 10 (float32 needed)");
    EXPECT_EQ(dq_log_count("render t=0 failed (1) unexpected output element type 10"), 1)
        << dq_log_text();
}

namespace {

// Renders one frame with the disk cache in dir and the model file model, in a
// process of its own (the runtime is decided once per process); answers the
// child's exit status (0: rendered).
int render_in_child(const std::string &model, const std::string &dir)
{
    pid_t pid = fork();
    if (pid == 0) {
        setenv("NARV_DEPTH_MODEL", model.c_str(), 1);
        int rc = 1;
        {
            Fixture f(disc("mid.png"));
            f.set("temporal", "0");
            f.set("diskCache", "true");
            f.set("cacheDir", dir.c_str());
            rc = f.render().status == kOfxStatOK ? 0 : 1;
        }
        _exit(rc);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void copy_file(const std::string &from, const std::string &to)
{
    FILE *a = fopen(from.c_str(), "rb");
    ASSERT_NE(a, nullptr) << from;
    std::vector<char> bytes;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, a)) > 0)
        bytes.insert(bytes.end(), buf, buf + n);
    fclose(a);
    const std::string tmp = to + ".tmp";
    FILE *b = fopen(tmp.c_str(), "wb");
    ASSERT_NE(b, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), b);
    fclose(b);
    ASSERT_EQ(rename(tmp.c_str(), to.c_str()), 0);
}

}  // namespace

// The disk cache key names the model: after the model file is replaced, the
// next session computes the frame again instead of reading the old model's
// depth; the same model in a later session finds its files.
TEST(DqHostRules, ReplacedModelMissesTheDiskCache)
{
    disc("mid.png");
    const std::string model = sandbox() + "/model.onnx", dir = sandbox() + "/mid";
    copy_file(std::string(DQ_MODEL_DIR) + "/standin.onnx", model);
    ASSERT_EQ(render_in_child(model, dir), 0);
    EXPECT_EQ(cache_files(dir).size(), 1u);
    EXPECT_EQ(dq_log_count("-> model"), 1);
    ASSERT_EQ(render_in_child(model, dir), 0);  // the same model: a disk hit
    EXPECT_EQ(dq_log_count("-> model"), 1);
    copy_file(std::string(DQ_MODEL_DIR) + "/rank4.onnx", model);
    ASSERT_EQ(render_in_child(model, dir), 0);
    EXPECT_EQ(cache_files(dir).size(), 2u);
    EXPECT_EQ(dq_log_count("-> model"), 2) << dq_log_text();
}

namespace {

// Metal hooks whose buffers are small records, not pixels.
struct FakeBuffer {
    uint64_t magic;
};
void *fake_queue(void *)
{
    static int q;
    return &q;
}
void *fake_wrap(void *, void *, size_t)
{
    return new FakeBuffer{0x4d544c42554646ull};
}
void fake_unwrap(void *, void *, void *, size_t) {}
void fake_release(void *, void *buffer)
{
    delete (FakeBuffer *)buffer;
}

}  // namespace

// NARV Depth declares no Metal; a host that enables it anyway gets 5 before
// any image data is read.
TEST(DqHostRules, MetalEnabledByTheHostIsRefused)
{
    OhMetalHooks hooks = {nullptr, fake_queue, nullptr, fake_wrap, fake_unwrap, fake_release,
                          nullptr};
    OhConfig cfg;
    cfg.metal = &hooks;
    Fixture f(disc("metal.png"), cfg);
    f.set("temporal", "0");
    OhRenderOpts o;
    o.metal = true;
    o.metal_breaking_contract = true;  // the test host itself refuses it otherwise
    OhRenderResult r = f.render(0, o);
    EXPECT_EQ(r.status, kOfxStatErrUnsupported) << r.error;
    EXPECT_EQ(dq_log_count("render t=0 failed (5) metal-unsupported"), 1) << dq_log_text();
    EXPECT_EQ(dq_log_count("-> model"), 0);
    OhRenderResult cpu = f.render(0);
    EXPECT_EQ(cpu.status, kOfxStatOK);
}

// An empty HOME counts as unset: the default cache folder is under /tmp.
TEST(DqHostRules, EmptyHomeCountsAsUnset)
{
    sandbox();
    setenv("HOME", "", 1);
    unsetenv("NARV_DEPTH_CACHE");
    const std::string dir = "/tmp/Library/Caches/NARV Depth";
    Fixture f(disc("home.png"));
    f.set("temporal", "0");
    f.set("diskCache", "true");
    const size_t before = cache_files(dir).size();
    ASSERT_EQ(f.render().status, kOfxStatOK);
    EXPECT_EQ(cache_files(dir).size(), before + 1);
    EXPECT_EQ(oh_press(f.inst, "clearCache", NAN), kOfxStatOK);
    EXPECT_EQ(cache_files(dir).size(), 0u);
}
