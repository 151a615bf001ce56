// The recording look through the Metal backend on the Metal stand-in gives the
// emulation backend's picture: one frame of every format preset, framed and
// flipped frames, and framing only, on the runtime's own device and on a
// host's queue, every output value compared. With NR_EMU_GARBAGE=1 (ctest)
// every fresh buffer on both roads starts NaN-filled, so a value read before
// it is written shows up as a NaN or a mismatch.
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kVQKernelsMSL.h" // kRtNames, kRtCount (generated)
#include "metal_sim.h"
#include "nr.h"
#include "nr_mtl_hooks.h"
#include "rt_hooks.h"
#include "rt_look_util.h"

namespace {

// The plug-in's kernel set. The runtime keys its device cache by the record's
// address, so the record lasts as long as the process.
const NRKernelSet kVqSet = {"NARV Vistrel", kVQKernelsMSL, kRtNames, RT_NKERNELS};

const int kW = 640, kH = 360;
const double kFrame = 12.0;

// Values agree when |metal - emulation| <= kTol * max(1, |emulation|).
const float kTol = 1e-5f;

bool garbage()
{
    const char *v = getenv("NR_EMU_GARBAGE");
    return v && v[0] == '1';
}

float quiet_nan()
{
    const uint32_t q = 0x7FC00000u;
    float f;
    memcpy(&f, &q, sizeof f);
    return f;
}

void nan_fill(void *p, size_t bytes)
{
    float *f = static_cast<float *>(p);
    const float nan = quiet_nan();
    for (size_t i = 0; i < bytes / 4; i++)
        f[i] = nan;
}

// ---------------------------------------------------------------- frames

// Memory layout of a frame: components and row order.
struct Geo {
    int comps;
    bool bottom_up;
};

RTImage layout(NRBuffer b, int W, int H, Geo g)
{
    const int row = W * g.comps;
    return RTImage{b, g.bottom_up ? (H - 1) * row : 0, g.bottom_up ? -row : row, g.comps};
}

// Frame t of the procedural picture in the memory order of g.
std::vector<float> picture(int W, int H, double t, Geo g)
{
    RtHostFrame f = rt_procedural(W, H, t, g.comps);
    if (g.bottom_up) {
        const size_t row = (size_t)W * g.comps;
        std::vector<float> flipped(f.px.size());
        for (int y = 0; y < H; y++)
            memcpy(&flipped[(size_t)(H - 1 - y) * row], &f.px[(size_t)y * row], row * 4);
        return flipped;
    }
    return f.px;
}

// One frame to render: the full look (the previous frame serves as second
// field and held frame, as in rt_render_procedural) or framing only.
struct Job {
    bool look_only;
    RTParams p;
    int W, H;
    Geo src, out;
    std::vector<float> cur, prev;
    size_t out_floats() const { return (size_t)W * H * out.comps; }
};

Job make_job(bool look_only, const RTParams &p, Geo src, Geo out)
{
    Job j;
    j.look_only = look_only;
    j.p = p;
    j.p.frame = kFrame;
    j.p.time_s = kFrame / 24.0;
    j.W = kW;
    j.H = kH;
    j.src = src;
    j.out = out;
    j.cur = picture(kW, kH, kFrame, src);
    j.prev = picture(kW, kH, kFrame - 1, src);
    return j;
}

int drive(const NRBackend *ops, const Job &j, NRBuffer cur, NRBuffer prev, NRBuffer out)
{
    RTImage s = layout(cur, j.W, j.H, j.src), o = layout(prev, j.W, j.H, j.src);
    RTImage d = layout(out, j.W, j.H, j.out);
    if (j.look_only)
        return rt_gpu_look_only(ops, &j.p, &s, j.W, j.H, &d);
    return rt_gpu_render(ops, &j.p, &s, &o, &o, j.W, j.H, &d);
}

// ---------------------------------------------------------------- roads

enum Road { kOwnDevice = 0, kHostQueue = 1, kRoads = 2 };
const char *const kRoadName[kRoads] = {"own device", "host queue"};

bool run_emu(const Job &j, std::vector<float> *out)
{
    NREmuContext ctx;
    NRBackend ops;
    rt_emu_backend(&ctx, &ops, 0);
    std::vector<float> cur = j.cur, prev = j.prev;
    out->assign(j.out_floats(), garbage() ? quiet_nan() : 0.0f);
    return drive(&ops, j, cur.data(), prev.data(), out->data()) == 0;
}

// The Metal operations with every fresh or pooled buffer NaN-filled under
// NR_EMU_GARBAGE=1, as the emulation backend fills its own (the stand-in
// zero-fills new buffers, the pool hands back old contents).
struct Poisoned {
    NRBackend inner;
    NRBackend ops;
    explicit Poisoned(const NRBackend &in) : inner(in), ops(in)
    {
        if (!garbage())
            return;
        ops.ctx = this;
        ops.alloc = [](void *c, size_t n) {
            Poisoned *p = (Poisoned *)c;
            NRBuffer b = p->inner.alloc(p->inner.ctx, n);
            if (b)
                nan_fill(metal_sim_buffer_memory(b), metal_sim_buffer_length(b));
            return b;
        };
        ops.alloc_shared = [](void *c, size_t n, void **cpu) {
            Poisoned *p = (Poisoned *)c;
            NRBuffer b = p->inner.alloc_shared(p->inner.ctx, n, cpu);
            if (b)
                nan_fill(metal_sim_buffer_memory(b), metal_sim_buffer_length(b));
            return b;
        };
        ops.release = [](void *c, NRBuffer b) {
            Poisoned *p = (Poisoned *)c;
            p->inner.release(p->inner.ctx, b);
        };
        ops.run = [](void *c, int k, int w, int h, const NRBuffer *b, int nb, const void *pa, size_t pl, NRA *a) {
            Poisoned *p = (Poisoned *)c;
            return p->inner.run(p->inner.ctx, k, w, h, b, nb, pa, pl, a);
        };
        ops.copy = [](void *c, NRBuffer s, size_t so, NRBuffer d, size_t dof, size_t n) {
            Poisoned *p = (Poisoned *)c;
            return p->inner.copy(p->inner.ctx, s, so, d, dof, n);
        };
        ops.sync = [](void *c) {
            Poisoned *p = (Poisoned *)c;
            return p->inner.sync(p->inner.ctx);
        };
    }
};

// Renders j through a Metal session: on the runtime's own device (queue
// none: host-memory frames go up in shared buffers, the output comes back
// from one) or on the host's queue (frames are buffers on the queue's
// device). false with the reason in why; dispatches gets the number of
// kernels the stand-in ran.
bool run_metal(void *queue, void *device, const Job &j, std::vector<float> *out, std::string *why,
               long *dispatches)
{
    MetalSimStats s0;
    metal_sim_stats(&s0);
    NRSession *s = nr_mtl_open(&kVqSet, queue);
    if (!s) {
        *why = std::string("Metal session failed to open: ") + nr_mtl_status();
        return false;
    }
    NRBackend mops;
    nr_mtl_backend(s, &mops);
    if (mops.kind != NR_KIND_METAL) {
        nr_mtl_abort(s);
        *why = "the session's backend is not a Metal one";
        return false;
    }
    Poisoned pz(mops);
    const NRBackend *ops = &pz.ops;
    const size_t in_bytes = j.cur.size() * 4, out_bytes = j.out_floats() * 4;
    bool ok = false;
    const char *step = "render";
    if (!queue) {
        NRBuffer cur = nr_upload(ops, j.cur.data(), in_bytes);
        NRBuffer prev = nr_upload(ops, j.prev.data(), in_bytes);
        void *host = nullptr;
        NRBuffer dst = ops->alloc_shared(ops->ctx, out_bytes, &host);
        if (!cur || !prev || !dst || !host)
            step = "upload";
        else if (drive(ops, j, cur, prev, dst) != 0)
            step = "render";
        else if (ops->sync(ops->ctx) != 0)
            step = "sync";
        else {
            const float *f = static_cast<const float *>(host);
            out->assign(f, f + j.out_floats());
            ok = true;
        }
        for (NRBuffer b : {cur, prev, dst})
            ops->release(ops->ctx, b);
        if (nr_mtl_close(s, 1) != 0 && ok) {
            ok = false;
            step = "close";
        }
    } else {
        void *cur = metal_sim_buffer_copy(device, j.cur.data(), in_bytes);
        void *prev = metal_sim_buffer_copy(device, j.prev.data(), in_bytes);
        void *dst = metal_sim_buffer_copy(device, nullptr, out_bytes);
        if (dst && garbage())
            nan_fill(metal_sim_buffer_memory(dst), out_bytes);
        if (!cur || !prev || !dst) {
            step = "host buffers";
            nr_mtl_abort(s);
        } else {
            ok = drive(ops, j, cur, prev, dst) == 0;
            if (!ok) {
                step = "render";
                nr_mtl_abort(s);
            } else if (nr_mtl_close(s, 1) != 0) {
                ok = false;
                step = "close";
            } else {
                out->assign(j.out_floats(), 0.0f);
                ok = metal_sim_buffer_read(dst, 0, out->data(), out_bytes) == 0;
                step = "read back";
            }
        }
        for (void *b : {cur, prev, dst})
            if (b)
                metal_sim_release(b);
    }
    MetalSimStats s1;
    metal_sim_stats(&s1);
    *dispatches = s1.dispatches - s0.dispatches;
    if (!ok)
        *why = std::string("Metal ") + step + " failed: " + nr_mtl_status();
    return ok;
}

// ---------------------------------------------------------------- comparison

struct Agreement {
    double max_abs = 0.0;
    size_t off = 0;       // values outside the tolerance
    size_t nonfinite = 0; // NaN or infinite values on the Metal road
    size_t first_off = (size_t)-1;
};

Agreement compare(const std::vector<float> &ref, const std::vector<float> &got)
{
    Agreement a;
    if (ref.size() != got.size()) {
        a.off = std::max(ref.size(), got.size());
        a.first_off = 0;
        return a;
    }
    for (size_t i = 0; i < ref.size(); i++) {
        if (!isfinite(got[i])) {
            a.nonfinite++;
            if (a.first_off == (size_t)-1)
                a.first_off = i;
            continue;
        }
        const double d = fabs((double)got[i] - (double)ref[i]);
        if (!(d <= kTol * std::max(1.0, fabs((double)ref[i])))) {
            a.off++;
            if (a.first_off == (size_t)-1)
                a.first_off = i;
        }
        if (d > a.max_abs)
            a.max_abs = d;
    }
    return a;
}

size_t count_nonfinite(const std::vector<float> &v)
{
    size_t n = 0;
    for (float f : v)
        n += !isfinite(f);
    return n;
}

// Pixel and component of a float index of a frame, for messages.
std::string where(const Job &j, size_t i)
{
    if (i == (size_t)-1)
        return "none";
    const size_t pix = i / (size_t)j.out.comps;
    int x = (int)(pix % (size_t)j.W), y = (int)(pix / (size_t)j.W);
    if (j.out.bottom_up)
        y = j.H - 1 - y;
    char buf[96];
    snprintf(buf, sizeof buf, "pixel (%d, %d) component %d", x, y, (int)(i % (size_t)j.out.comps));
    return buf;
}

// ---------------------------------------------------------------- fixture

// Each test starts from a fresh Metal state with the raster cache off (every
// road runs the raster model on its own planes) and ends with every object of
// the stand-in released and no misuse of Metal counted.
class RtMetal : public ::testing::Test {
protected:
    void SetUp() override
    {
        metal_sim_reset_faults();
        metal_sim_inject_clear();
        metal_sim_set_deferred(0);
        nr_mtl_reset_for_tests();
        rt_grid_cache_reset();
        setenv("NARV_NO_GRID_CACHE", "1", 1);
        device_ = metal_sim_default_device();
        queue_ = device_ ? metal_sim_queue_new(device_) : nullptr;
    }
    void TearDown() override
    {
        metal_sim_finish(nullptr);
        if (queue_)
            metal_sim_release(queue_);
        if (device_)
            metal_sim_release(device_);
        nr_mtl_reset_for_tests();
        unsetenv("NARV_NO_GRID_CACHE");
        rt_grid_cache_reset();
        char fault[512];
        metal_sim_last_fault(fault, sizeof fault);
        EXPECT_EQ(metal_sim_live_objects(-1), 0) << "objects left alive";
        EXPECT_EQ(metal_sim_faults(-1), 0) << "misuse of Metal: " << fault;
    }

    // Renders the job on the emulation backend and on both Metal roads and
    // expects every output value to agree and to be finite; the largest
    // difference seen goes into max_abs.
    void expect_agreement(const std::string &what, const Job &j)
    {
        SCOPED_TRACE(what);
        std::vector<float> ref;
        ASSERT_TRUE(run_emu(j, &ref)) << "emulation render failed";
        ASSERT_EQ(count_nonfinite(ref), 0u) << "emulation output not finite";
        for (int r = 0; r < kRoads; r++) {
            SCOPED_TRACE(kRoadName[r]);
            if (r == kHostQueue) {
                ASSERT_TRUE(queue_) << "the stand-in made no host queue";
            }
            std::vector<float> got;
            std::string why;
            long dispatches = 0;
            const bool ok = run_metal(r == kHostQueue ? queue_ : nullptr, device_, j, &got, &why, &dispatches);
            ASSERT_TRUE(ok) << why;
            EXPECT_GT(dispatches, 0) << "the picture did not come through the Metal kernels";
            const Agreement a = compare(ref, got);
            EXPECT_EQ(a.nonfinite, 0u) << "first at " << where(j, a.first_off);
            EXPECT_EQ(a.off, 0u) << "max |Metal - emulation| " << a.max_abs << ", first at "
                                 << where(j, a.first_off);
            max_abs_[r] = std::max(max_abs_[r], a.max_abs);
        }
    }

    void report(const char *what)
    {
        printf("[ agreement ] %s%s: max |Metal - emulation| = %g (own device), %g (host queue)\n", what,
               garbage() ? " (NaN-filled buffers)" : "", max_abs_[kOwnDevice], max_abs_[kHostQueue]);
        RecordProperty("max_abs_own_device", std::to_string(max_abs_[kOwnDevice]));
        RecordProperty("max_abs_host_queue", std::to_string(max_abs_[kHostQueue]));
    }

    void *device_ = nullptr;
    void *queue_ = nullptr;
    double max_abs_[kRoads] = {0.0, 0.0};
};

RTParams tape(int format)
{
    RTParams p;
    rt_defaults(&p);
    rt_apply_preset(&p, format);
    return p;
}

const Geo kRGBA = {4, false};

// The emulation road really starts from NaN-filled buffers in the garbage
// run, the set is the plug-in's, and the kernel text compiles once for both
// roads, without fast math (its NaN guards must hold).
TEST_F(RtMetal, KernelSetCompilesOnceWithoutFastMath)
{
    EXPECT_EQ(kRtCount, RT_NKERNELS);
    if (garbage()) {
        NREmuContext ctx;
        NRBackend ops;
        rt_emu_backend(&ctx, &ops, 1);
        float *b = (float *)ops.alloc(ops.ctx, 16);
        ASSERT_TRUE(b);
        EXPECT_TRUE(isnan(b[0]));
        ops.release(ops.ctx, b);
    }
    MetalSimStats s0;
    metal_sim_stats(&s0);
    RTParams p = tape(0);
    p.aspect = 17; // framed as well: every look kernel runs
    p.aspBars = 2;
    p.stampOn = 1;
    p.burnIn = 0;
    expect_agreement("format 1, Super 8 gate", make_job(false, p, kRGBA, kRGBA));
    MetalSimStats s1;
    metal_sim_stats(&s1);
    EXPECT_EQ(s1.compiles - s0.compiles, 1);
    EXPECT_EQ(s1.compile_failures - s0.compile_failures, 0);
    EXPECT_EQ(s1.fast_math_compiles - s0.fast_math_compiles, 0);
    EXPECT_EQ(std::string(nr_mtl_status()), "NARV Vistrel: Metal OK");
    MetalSimDispatch last;
    ASSERT_EQ(metal_sim_last_dispatch(&last), 0);
    EXPECT_STREQ(last.kernel, "k_ov"); // the crisp stamp comes last
    report("format 1 framed");
}

// One frame of every format preset, with the date stamp: burnt into the
// raster on even formats, crisp (with the display) on odd ones.
TEST_F(RtMetal, EveryFormatPresetAgreesOnBothRoads)
{
    for (int f = 0; f < RT_NPRESETS; f++) {
        RTParams p = tape(f);
        p.stampOn = 1;
        if (f % 2) {
            p.burnIn = 0;
            p.osdRec = p.osdCounter = p.osdBattery = 1;
        }
        expect_agreement("format " + std::to_string(f + 1), make_job(false, p, kRGBA, kRGBA));
    }
    report("every format preset");
}

// The full look with framing, RGB frames, bottom-up rows and a partial mix.
TEST_F(RtMetal, FramedAndFlippedFramesAgreeOnBothRoads)
{
    struct Case {
        const char *what;
        int format;
        double aspect, bars, mix;
        Geo src, out;
    } cases[] = {
        {"format 2, Super 8 gate, blurred fill, RGB bottom-up in", 1, 17, 2, 1.0, {3, true}, kRGBA},
        {"format 7, TV overscan, mix 0.6, RGB out", 6, 20, 0, 0.6, kRGBA, {3, false}},
        {"format 5, 2.35:1 grey bars, bottom-up in and out", 4, 9, 1, 1.0, {4, true}, {4, true}},
    };
    for (const Case &c : cases) {
        RTParams p = tape(c.format);
        p.aspect = c.aspect;
        p.aspBars = c.bars;
        p.mix = c.mix;
        p.stampOn = 1;
        p.burnIn = 0;
        expect_agreement(c.what, make_job(false, p, c.src, c.out));
    }
    report("framed and flipped frames");
}

// Framing only, over the shapes, bar kinds and frame layouts.
TEST_F(RtMetal, FramingOnlyAgreesOnBothRoads)
{
    struct Case {
        const char *what;
        double aspect, bars, fit, soft, offY;
        Geo src, out;
    } cases[] = {
        {"native: a copy", 0, 0, 0, 0, 0, kRGBA, kRGBA},
        {"2.35:1 black bars", 9, 0, 0, 0, 0, {3, true}, kRGBA},
        {"9:16 grey bars, soft", 14, 1, 0, 0.5, 0, kRGBA, {3, false}},
        {"Super 8 gate, blurred fill, weave", 17, 2, 0, 0, 0, {4, true}, {4, true}},
        {"16mm gate, blurred fill, fit, moved down", 18, 2, 1, 0.3, 0.4, {3, false}, kRGBA},
        {"TV overscan edge", 20, 0, 0, 0, 0, kRGBA, kRGBA},
        {"4:3 crop", 2, 0, 1, 0, 0, kRGBA, {4, true}},
    };
    for (const Case &c : cases) {
        RTParams p = tape(0);
        p.aspect = c.aspect;
        p.aspBars = c.bars;
        p.aspFit = c.fit;
        p.aspSoft = c.soft;
        p.aspOffY = c.offY;
        expect_agreement(c.what, make_job(true, p, c.src, c.out));
    }
    report("framing only");
}

} // namespace
