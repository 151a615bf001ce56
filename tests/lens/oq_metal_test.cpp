// NARV Lens on the Metal stand-in: the GPU frame encode on both Metal roads
// against the CPU frame driver over a table of characters, views and depth,
// and the lens's own Metal layer (device cache, failed compiles, the buffer
// pool and its switch, failures injected during a frame, bad host buffers).
#include "oq_core.h"
#include "oq_kid.h"
#include "oq_metal.h"
#include "oq_metal_hooks.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <string>
#include <vector>

#include "metal_sim.h"
#include "oq_look_dir.h"

namespace {

// No test here saves a look; the slot files would go to a folder of the
// test process all the same.
const OqLookDir gLooks;

struct Pic {
    int w, h, comps;
    std::vector<float> px;
    float *at(int x, int y) { return px.data() + ((size_t)y * w + x) * comps; }
};

// A graded picture with lamps, glints and a bright bar: every flare layer has
// something to work on.  Alpha carries a left-to-right depth ramp.
Pic scene(int w, int h)
{
    Pic p{w, h, 4, std::vector<float>((size_t)w * h * 4)};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            float *q = p.at(x, y);
            q[0] = 0.15f + 0.5f * x / w;
            q[1] = 0.2f + 0.3f * y / h;
            q[2] = 0.35f - 0.2f * x / w;
            q[3] = (float)x / (float)(w - 1);
        }
    const int lamps[][3] = {{w / 4, h / 3, 3}, {w * 2 / 3, h / 2, 2}, {w / 2, h * 3 / 4, 1},
                            {w - 12, 10, 1}};
    for (const auto &l : lamps)
        for (int y = l[1] - l[2]; y <= l[1] + l[2]; y++)
            for (int x = l[0] - l[2]; x <= l[0] + l[2]; x++)
                for (int k = 0; k < 3; k++)
                    p.at(x, y)[k] = 6.0f;
    for (int x = w / 8; x < w / 3; x++)
        for (int k = 0; k < 3; k++)
            p.at(x, h - 20)[k] = 2.5f;
    return p;
}

struct Case {
    const char *name;
    int character, view, depth;
    double spikes, stability;
};

void settings_of(const Case &c, LensSettings *s)
{
    oq_default_params(s);
    s->character = c.character;
    s->view = c.view;
    s->depthBokeh = c.depth;
    s->spikes = c.spikes;
    s->stability = c.stability;
    s->aperture = 1.4;
    s->threshold = 0.6;
}

struct Host {
    void *device = nullptr, *queue = nullptr;
    Host()
    {
        device = metal_sim_default_device();
        queue = device ? metal_sim_queue_new(device) : nullptr;
    }
    ~Host()
    {
        if (queue)
            metal_sim_finish(queue);
        metal_sim_release(queue);
        metal_sim_release(device);
    }
};

// The frame on the host road: buffers on the host's queue, the output read
// back once the queue's work has run.  The road's result through rc.
std::vector<float> host_render(const Host &h, const Pic &src, const LensSettings &s, int cpuOnly,
                               int useDepth, int *rc, float fill = 0.0f)
{
    const size_t bytes = src.px.size() * sizeof(float);
    void *sb = metal_sim_buffer_copy(h.device, src.px.data(), bytes);
    std::vector<float> out(src.px.size(), fill);
    void *db = metal_sim_buffer_copy(h.device, out.data(), bytes);
    LensDepthBuffer d = {sb, src.w * 4, 4, 3, src.w, src.h};
    *rc = oq_metal_render_host(h.queue, sb, db, src.w, src.h, src.w * 4, 4, src.w * 4, 4, &s,
                               cpuOnly, useDepth ? &d : nullptr);
    metal_sim_finish(h.queue);
    metal_sim_buffer_read(db, 0, out.data(), bytes);
    metal_sim_release(sb);
    metal_sim_release(db);
    return out;
}

std::vector<float> cpu_render(const Pic &src, const LensSettings &s, int useDepth)
{
    std::vector<float> out(src.px.size());
    LensDepthView d = {src.px.data(), src.w * 4, 4, 3, src.w, src.h};
    EXPECT_EQ(oq_process_ex(src.px.data(), src.w, src.h, src.w * 4, 4, out.data(), src.w * 4, 4,
                            &s, 0, 0, useDepth ? &d : nullptr),
              0);
    return out;
}

// Largest difference relative to max(1, |cpu|).
double rel_diff(const std::vector<float> &a, const std::vector<float> &b)
{
    if (a.size() != b.size())
        return INFINITY;
    double m = 0;
    for (size_t i = 0; i < a.size(); i++) {
        const double d = fabs((double)a[i] - b[i]) / fmax(1.0, fabs((double)a[i]));
        m = std::isfinite(d) ? fmax(m, d) : INFINITY;
    }
    return m;
}

// CPU and GPU compute every formula alike; they differ in summation order
// (box blurs as running sums on the CPU, tap sums on the GPU) and the veil,
// a double mean on the CPU and a float one on the GPU.
const double kTolerance = 1e-3;

TEST(OqMetal, BothRoadsMatchTheCpuOverCharactersViewsAndDepth)
{
    metal_sim_reset_faults();
    ASSERT_EQ(oq_metal_available(), 1);
    const Pic src = scene(200, 420);  // 420 rows: ghost layer at half size
    const Case cases[] = {
        {"helios", 0, 0, 0, 0, 0},          {"baltar ghosts", 5, 0, 0, 0, 0},
        {"c-series streak", 12, 0, 0, 0, 0}, {"lomo stable", 13, 0, 0, 0, 0.7},
        {"cooke s4 spikes", 7, 0, 0, 2, 0},  {"trioplan depth", 2, 0, 1, 0, 0},
        {"hawk depth", 14, 0, 1, 1, 0.4},   {"highlights view", 5, 2, 0, 0, 0},
        {"flare only", 13, 3, 0, 0, 0},     {"depth map view", 3, 4, 1, 0, 0},
        {"split view", 6, 5, 0, 0, 0},      {"flare sources", 12, 6, 0, 1, 0},
    };
    Host h;
    ASSERT_TRUE(h.queue);
    for (const Case &c : cases) {
        LensSettings s;
        settings_of(c, &s);
        const std::vector<float> cpu = cpu_render(src, s, c.depth);
        int rc = -1;
        const std::vector<float> host = host_render(h, src, s, 0, c.depth, &rc);
        EXPECT_EQ(rc, 0) << c.name;  // the GPU encoded the frame
        std::vector<float> own(src.px.size(), -1.0f);
        LensDepthView d = {src.px.data(), src.w * 4, 4, 3, src.w, src.h};
        EXPECT_EQ(oq_metal_render_cpu_images(src.px.data(), src.w * 4, 4, own.data(), src.w * 4, 4,
                                             src.w, src.h, &s, c.depth ? &d : nullptr),
                  0)
            << c.name;
        EXPECT_LT(rel_diff(cpu, host), kTolerance) << c.name;
        EXPECT_LT(rel_diff(cpu, own), kTolerance) << c.name;
        double change = 0;
        for (size_t i = 0; i < cpu.size(); i++)
            change = fmax(change, fabs((double)cpu[i] - src.px[i]));
        EXPECT_GT(change, 0.01) << c.name << ": the lens did something";
    }
    EXPECT_EQ(metal_sim_faults(-1), 0);
}

// A brighter source never gives a darker picture: past what the highlight
// expansion can hold in a float the light saturates, on the CPU and on both
// Metal roads (code values up to the largest float, Rec.709 curve, defaults).
TEST(OqMetal, BrighterSourceNeverGivesADarkerPicture)
{
    metal_sim_reset_faults();
    ASSERT_EQ(oq_metal_available(), 1);
    const int W = 96, H = 54;
    const float codes[] = {2.0f, 1e3f, 1e6f, 1e7f, 1e8f, 1e9f, 1e12f, 1e20f, 1e30f, 3.4e38f};
    Host h;
    ASSERT_TRUE(h.queue);
    LensSettings s;
    oq_default_params(&s);
    const char *road[3] = {"cpu", "own device", "host queue"};
    float prev[3] = {0, 0, 0};
    for (float v : codes) {
        Pic src{W, H, 4, std::vector<float>((size_t)W * H * 4, 0.2f)};
        for (int y = H / 2 - 1; y <= H / 2 + 1; y++)
            for (int x = W / 2 - 1; x <= W / 2 + 1; x++)
                for (int k = 0; k < 3; k++)
                    src.at(x, y)[k] = v;
        std::vector<float> out[3];
        out[0] = cpu_render(src, s, 0);
        out[1].assign(src.px.size(), -1.0f);
        EXPECT_EQ(oq_metal_render_cpu_images(src.px.data(), W * 4, 4, out[1].data(), W * 4, 4, W,
                                             H, &s, nullptr),
                  0);
        int rc = -1;
        out[2] = host_render(h, src, s, 0, 0, &rc);
        EXPECT_EQ(rc, 0);
        for (int r = 0; r < 3; r++) {
            SCOPED_TRACE(std::string(road[r]) + " code value " + std::to_string(v));
            size_t bad = 0;
            for (float o : out[r])
                bad += !std::isfinite(o);
            EXPECT_EQ(bad, 0u);
            const float *c = out[r].data() + ((size_t)(H / 2) * W + W / 2) * 4;
            const float l = 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
            EXPECT_GE(l, prev[r] * (1.0f - 1e-5f));
            EXPECT_GT(l, 1.0f);
            prev[r] = l;
        }
    }
    EXPECT_EQ(metal_sim_faults(-1), 0);
}

// Diffraction spikes stopped down (f/5.6 and f/8) from lamps far brighter
// than their surroundings: the flare layers then hold values thousands of
// times those beside them, and every blur of a layer must still give each
// pixel its own window's mean (a rounding error carried along a running sum
// would show as stripes down the columns and values below zero).
TEST(OqMetal, BrightSpikesMatchTheCpuStoppedDown)
{
    metal_sim_reset_faults();
    ASSERT_EQ(oq_metal_available(), 1);
    Pic src = scene(320, 720);  // 720 rows: ghost layer at a third
    for (int y = 0; y < src.h; y++)
        for (int x = 0; x < src.w; x++)
            for (int k = 0; k < 3; k++)
                src.at(x, y)[k] *= 0.05f;  // a dark room ...
    const int lamps[][2] = {{40, 60}, {200, 150}, {90, 400}, {260, 610}};
    for (const auto &l : lamps)
        for (int y = l[1] - 1; y <= l[1] + 1; y++)
            for (int x = l[0] - 1; x <= l[0] + 1; x++)
                for (int k = 0; k < 3; k++)
                    src.at(x, y)[k] = 60.0f;  // ... with bright lamps
    Host h;
    ASSERT_TRUE(h.queue);
    for (double aperture : {5.6, 8.0}) {
        LensSettings s;
        settings_of({"", 9, 0, 0, 1, 0}, &s);
        s.aperture = aperture;
        const std::vector<float> cpu = cpu_render(src, s, 0);
        int rc = -1;
        const std::vector<float> host = host_render(h, src, s, 0, 0, &rc);
        EXPECT_EQ(rc, 0) << aperture;
        EXPECT_LT(rel_diff(cpu, host), kTolerance) << aperture;
        float lo = 0.0f;
        for (size_t i = 0; i < cpu.size(); i++)
            lo = fminf(lo, cpu[i]);
        EXPECT_GE(lo, 0.0f) << aperture << ": light sums to no negative value";
    }
    EXPECT_EQ(metal_sim_faults(-1), 0);
}

// ---- the frame encode through a recording operations record ----

struct Rec {
    int allocs = 0, releases = 0, runs = 0, live = 0;
    int failAllocAt = -1, failRunAt = -1;
    std::vector<int> kernels;
    std::vector<std::vector<void *>> bufs;
};

void *rec_alloc(void *c, size_t count)
{
    Rec *r = static_cast<Rec *>(c);
    if (r->allocs++ == r->failAllocAt)
        return nullptr;
    r->live++;
    return calloc(count > 0 ? count : 1, sizeof(float));
}

void rec_release(void *c, void *b)
{
    Rec *r = static_cast<Rec *>(c);
    if (!b)
        return;
    r->releases++;
    r->live--;
    free(b);
}

int rec_run(void *c, int kernel, int w, int h, void *const *bufs, int n, const OQG *, const OQKA *a)
{
    Rec *r = static_cast<Rec *>(c);
    EXPECT_EQ(a->gw, w);
    EXPECT_EQ(a->gh, h);
    if (r->runs++ == r->failRunAt)
        return -1;
    r->kernels.push_back(kernel);
    r->bufs.emplace_back(bufs, bufs + n);
    return 0;
}

int encode(Rec *r, const LensSettings &s, int W, int H, const LensDepthBuffer *d = nullptr)
{
    LensGpuOps ops = {r, rec_alloc, rec_release, rec_run};
    static float src[16], dst[16];
    return oq_gpu_encode(&ops, src, W * 4, 4, dst, W * 4, 4, W, H, &s, 0, d);
}

int count_of(const Rec &r, int kernel)
{
    int n = 0;
    for (int k : r.kernels)
        n += k == kernel;
    return n;
}

TEST(OqGpuEncode, GivesBackEveryBufferWhereverItFails)
{
    LensSettings s;
    settings_of({"", 13, 6, 0, 1, 0.5}, &s);  // streaks, ghosts, spikes, stability, Flare Sources
    Rec all;
    ASSERT_EQ(encode(&all, s, 40, 30), 0);
    EXPECT_EQ(all.live, 0);
    ASSERT_EQ(count_of(all, OQ_K_COMP), 1);
    EXPECT_EQ(all.kernels.back(), OQ_K_SRCVIEW);  // the view over the composite
    for (size_t i = 0; i < all.kernels.size(); i++) {
        if (all.kernels[i] == OQ_K_COMP) {
            EXPECT_GT(all.kernels.size() - i, 1u);
        }
    }
    for (int at = 0; at < all.allocs; at++) {
        Rec r;
        r.failAllocAt = at;
        EXPECT_EQ(encode(&r, s, 40, 30), -1) << "allocation " << at;
        EXPECT_EQ(r.live, 0) << "allocation " << at;
    }
    for (int at : {0, 7, (int)all.kernels.size() - 1}) {
        Rec r;
        r.failRunAt = at;
        EXPECT_EQ(encode(&r, s, 40, 30), -1) << "dispatch " << at;
        EXPECT_EQ(r.runs, at + 1) << "no dispatch after a failed one";
        EXPECT_EQ(r.live, 0);
    }
}

TEST(OqGpuEncode, SizesAndSwitchedOffLayers)
{
    LensSettings s;
    settings_of({"", 13, 0, 0, 1, 0.5}, &s);
    Rec one;
    EXPECT_EQ(encode(&one, s, 1, 1), 0);  // every layer 1 x 1
    EXPECT_EQ(count_of(one, OQ_K_COMP), 1);
    EXPECT_EQ(one.live, 0);
    Rec none;
    EXPECT_EQ(encode(&none, s, 0, 5), 0);
    EXPECT_EQ(none.allocs, 0);
    // Beyond the kernels' 32-bit indexing: refused before anything is asked for.
    Rec huge;
    EXPECT_EQ(encode(&huge, s, 30000, 30000), -1);
    EXPECT_EQ(huge.allocs, 0);
    // No ghosts, streaks or spikes: no compactness, zero ghosts, and the
    // composite gets the mist and the veil in the streak and gain slots.
    settings_of({"", 0, 0, 0, 0, 0}, &s);
    s.flareIntensity = 0;
    Rec off;
    ASSERT_EQ(encode(&off, s, 40, 30), 0);
    EXPECT_EQ(count_of(off, OQ_K_COMPACT), 0);
    EXPECT_EQ(count_of(off, OQ_K_FILL0), 1);
    const std::vector<void *> &comp = off.bufs.back();
    ASSERT_EQ(comp.size(), 10u);
    EXPECT_EQ(comp[4], comp[1]);
    EXPECT_EQ(comp[9], comp[6]);
    // A depth record with depth bokeh off, or with a zero-sized image, runs
    // the lens gather.
    float z[16] = {0};
    for (int depthOn : {0, 1}) {
        LensDepthBuffer d = {z, depthOn ? 0 : 4, 1, 0, depthOn ? 0 : 4, 4};
        s.depthBokeh = depthOn;
        Rec r;
        ASSERT_EQ(encode(&r, s, 40, 30, &d), 0);
        EXPECT_EQ(count_of(r, OQ_K_LENS), 1);
        EXPECT_EQ(count_of(r, OQ_K_DOF), 0);
    }
}

// ---- the Metal layer ----

struct Small {
    Pic src = scene(48, 40);
    LensSettings s;
    Small() { settings_of({"", 12, 0, 0, 0, 0}, &s); }
};

TEST(OqMetal, NinthDeviceGetsNoSlotAndFallsBackToTheCpu)
{
    Small k;
    const std::vector<float> cpu = cpu_render(k.src, k.s, 0);
    std::vector<Host> hosts(9);
    for (int i = 0; i < 9; i++) {
        metal_sim_release(hosts[i].queue);
        metal_sim_release(hosts[i].device);
        hosts[i].device = metal_sim_device_new();
        hosts[i].queue = metal_sim_queue_new(hosts[i].device);
        int rc = -1;
        const std::vector<float> out = host_render(hosts[i], k.src, k.s, 0, 0, &rc);
        EXPECT_EQ(rc, i < 8 ? 0 : 1) << "device " << i;
        EXPECT_EQ(oq_metal_device_state(hosts[i].device), i < 8 ? 1 : 0);
        EXPECT_LT(rel_diff(cpu, out), kTolerance) << "device " << i;
    }
}

TEST(OqMetal, FailedCompileIsRememberedForTheDevice)
{
    Small k;
    Host h;
    const std::vector<float> cpu = cpu_render(k.src, k.s, 0);
    MetalSimStats st0, st1;
    metal_sim_stats(&st0);
    metal_sim_inject(MSIM_INJECT_COMPILE, 0, 1);
    for (int i = 0; i < 2; i++) {
        int rc = -1;
        const std::vector<float> out = host_render(h, k.src, k.s, 0, 0, &rc);
        EXPECT_EQ(rc, 1);  // the CPU on the host's queue
        EXPECT_EQ(rel_diff(cpu, out), 0.0);
    }
    metal_sim_inject_clear();
    metal_sim_stats(&st1);
    EXPECT_EQ(st1.compiles - st0.compiles, 1);
    EXPECT_EQ(oq_metal_device_state(h.device), -1);
}

TEST(OqMetal, PoolReusesBuffersOnTheirQueueOnly)
{
    Small k;
    Host a, b;
    b.queue = metal_sim_queue_new(a.device);  // a second queue on the same device
    int rc = -1, n1 = 0, n2 = 0, n3 = 0;
    host_render(a, k.src, k.s, 0, 0, &rc);
    ASSERT_EQ(rc, 0);
    oq_metal_pool_stats(&n1, nullptr);
    EXPECT_GT(n1, 10);
    const long live = metal_sim_live_objects(MSIM_KIND_BUFFER);
    host_render(a, k.src, k.s, 0, 0, &rc);
    oq_metal_pool_stats(&n2, nullptr);
    EXPECT_EQ(n2, n1);
    EXPECT_EQ(metal_sim_live_objects(MSIM_KIND_BUFFER), live);  // taken and given back
    host_render(b, k.src, k.s, 0, 0, &rc);
    oq_metal_pool_stats(&n3, nullptr);
    EXPECT_EQ(n3, 2 * n1);  // nothing of queue a was handed to queue b
    for (int i = 0; i < 3; i++) {
        Host c;
        c.queue = metal_sim_queue_new(a.device);
        host_render(c, k.src, k.s, 0, 0, &rc);
        metal_sim_release(c.queue);
        c.queue = nullptr;
    }
    int n4 = 0;
    oq_metal_pool_stats(&n4, nullptr);
    EXPECT_EQ(n4, 64);  // the oldest entries went first
}

// The pool switch is read once per process; ctest runs every test in a
// process of its own.
class OqPoolSwitch : public ::testing::TestWithParam<const char *> {};

TEST_P(OqPoolSwitch, NoPoolReleasesEveryBufferAfterTheCommit)
{
    const char *v = GetParam();
    if (v)
        setenv("NARV_LENS_NO_POOL", v, 1);
    else
        unsetenv("NARV_LENS_NO_POOL");
    Small k;
    Host h;
    int rc = -1, n = 0;
    const long live = metal_sim_live_objects(MSIM_KIND_BUFFER);
    host_render(h, k.src, k.s, 0, 0, &rc);
    ASSERT_EQ(rc, 0);
    oq_metal_pool_stats(&n, nullptr);
    const bool off = v && v[0] && v[0] != '0';
    if (off) {
        EXPECT_EQ(n, 0);
        EXPECT_EQ(metal_sim_live_objects(MSIM_KIND_BUFFER), live);
    } else {
        EXPECT_GT(n, 10);
    }
    unsetenv("NARV_LENS_NO_POOL");
}

INSTANTIATE_TEST_SUITE_P(Values, OqPoolSwitch,
                         ::testing::Values((const char *)nullptr, "", "0", "1", "yes"));

TEST(OqMetal, FailuresDuringAFrameLeaveTheCpuPicture)
{
    Small k;
    Host h;
    const std::vector<float> cpu = cpu_render(k.src, k.s, 0);
    // A working buffer refused after many dispatches were encoded: the partial
    // command buffer runs, then the CPU fallback's copy-back overwrites it.
    // (The 19th buffer of a streak frame without depth is the compactness map,
    // asked for after the mist, glow and veil passes.)
    MetalSimStats st0, st1;
    metal_sim_stats(&st0);
    metal_sim_inject(MSIM_INJECT_ALLOC, 18, 1);
    int rc = -1;
    std::vector<float> out = host_render(h, k.src, k.s, 0, 0, &rc);
    metal_sim_inject_clear();
    metal_sim_stats(&st1);
    EXPECT_EQ(rc, 1);
    EXPECT_GT(st1.dispatches - st0.dispatches, 20);
    EXPECT_EQ(rel_diff(cpu, out), 0.0);
    // CPU only: no GPU encode, the frame rendered in shared copies.
    metal_sim_stats(&st0);
    out = host_render(h, k.src, k.s, 1, 0, &rc);
    metal_sim_stats(&st1);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(st1.dispatches, st0.dispatches);
    EXPECT_EQ(rel_diff(cpu, out), 0.0);
    // An upload that ends in error renders nothing and says so.
    metal_sim_inject(MSIM_INJECT_CMDBUF_ERROR, 0, 1);
    out = host_render(h, k.src, k.s, 1, 0, &rc, 0.25f);
    metal_sim_inject_clear();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out[0], 0.25f);
    // The own-device road copies back only a completed command buffer.
    std::vector<float> own(k.src.px.size(), 0.25f);
    metal_sim_inject(MSIM_INJECT_CMDBUF_ERROR, 0, 1);
    EXPECT_NE(oq_metal_render_cpu_images(k.src.px.data(), k.src.w * 4, 4, own.data(), k.src.w * 4,
                                         4, k.src.w, k.src.h, &k.s, nullptr),
              0);
    metal_sim_inject_clear();
    for (float v : own)
        ASSERT_EQ(v, 0.25f);
    EXPECT_EQ(metal_sim_faults(-1), 0);
}

TEST(OqMetal, HostBuffersShorterThanTheirRowsAreRefused)
{
    Small k;
    Host h;
    const int W = k.src.w, H = k.src.h;
    const size_t bytes = k.src.px.size() * sizeof(float);
    void *sb = metal_sim_buffer_copy(h.device, k.src.px.data(), bytes);
    void *shortb = metal_sim_buffer_copy(h.device, k.src.px.data(), bytes - 4);
    std::vector<float> fill(k.src.px.size(), 0.5f);
    void *db = metal_sim_buffer_copy(h.device, fill.data(), bytes);
    LensDepthBuffer d = {shortb, W * 4, 4, 3, W, H};
    LensSettings ds = k.s;
    ds.depthBokeh = 1;
    struct Bad {
        void *src, *dst;
        int ss, sc;
        const LensDepthBuffer *depth;
    } bad[] = {{shortb, db, W * 4, 4, nullptr},
               {sb, shortb, W * 4, 4, nullptr},
               {sb, db, W * 4 + 1, 4, nullptr},  // the stride runs past the end
               {sb, db, W * 2, 4, nullptr},      // rows overlap
               {sb, db, W * 4, 2, nullptr},
               {sb, db, W * 4, 4, &d}};
    for (const Bad &b : bad)
        for (int cpuOnly : {0, 1})
            EXPECT_EQ(oq_metal_render_host(h.queue, b.src, b.dst, W, H, b.ss, b.sc, W * 4, 4, &ds,
                                           cpuOnly, b.depth),
                      -1);
    metal_sim_finish(h.queue);
    std::vector<float> out(k.src.px.size());
    metal_sim_buffer_read(db, 0, out.data(), bytes);
    for (float v : out)
        ASSERT_EQ(v, 0.5f);
    // The own-device road with a depth image of zero width renders without
    // depth bokeh.
    std::vector<float> own(k.src.px.size());
    LensDepthView zero = {k.src.px.data(), W * 4, 4, 3, 0, H};
    ASSERT_EQ(oq_metal_render_cpu_images(k.src.px.data(), W * 4, 4, own.data(), W * 4, 4, W, H,
                                         &ds, &zero),
              0);
    EXPECT_LT(rel_diff(cpu_render(k.src, ds, 0), own), kTolerance);
    metal_sim_release(sb);
    metal_sim_release(shortb);
    metal_sim_release(db);
}

TEST(OqMetal, RunChecksTheKernelIdAndTheBufferCount)
{
    Host h;
    struct Row {
        int kernel, w, h, n, want, dispatched;
    } rows[] = {
        {OQ_K_FILL0, 64, 1, 1, 0, 1},  {OQ_K_COPY, 16, 1, 2, 0, 1},
        {OQ_K_FILL0, 0, 1, 1, 0, 0},   // an empty grid encodes nothing and succeeds
        {OQ_K_FILL0, 8, 0, 1, 0, 0},   {-1, 8, 1, 1, -1, 0},
        {OQ_K_COUNT, 8, 1, 1, -1, 0},  {OQ_K_COPY, 8, 1, 11, -1, 0},
        {OQ_K_COPY, 8, 1, -1, -1, 0},
    };
    for (const Row &r : rows) {
        MetalSimStats st0, st1;
        metal_sim_stats(&st0);
        EXPECT_EQ(oq_metal_probe_run(h.queue, r.kernel, r.w, r.h, r.n), r.want) << r.kernel;
        metal_sim_stats(&st1);
        EXPECT_EQ(st1.dispatches - st0.dispatches, r.dispatched) << r.kernel << " " << r.n;
    }
    EXPECT_EQ(metal_sim_faults(-1), 0);
}

TEST(OqMetal, SourceAlphaIsTheDepthOfTheCpuOnTheQueue)
{
    Small k;
    k.s.depthBokeh = 1;
    Host h;
    MetalSimStats st0, st1;
    metal_sim_stats(&st0);
    int rc = -1;
    // The depth record names the source buffer itself: its copy is the depth.
    const std::vector<float> out = host_render(h, k.src, k.s, 1, 1, &rc);
    metal_sim_stats(&st1);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(st1.blits - st0.blits, 2);  // the source up, the result back
    EXPECT_EQ(rel_diff(cpu_render(k.src, k.s, 1), out), 0.0);
    EXPECT_GT(rel_diff(cpu_render(k.src, k.s, 0), out), 1e-3);  // depth did something
}

}  // namespace
