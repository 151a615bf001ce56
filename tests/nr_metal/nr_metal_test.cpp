// Metal side of the runtime on the Metal stand-in: the fixture kernel text
// gives the emulation backend's output on both queue roads; the status text of
// every failure; the device cache, dispatch geometry, deferred releases, the
// buffer pool and GPU timing.
#include "kNrFixtureText.h"
#include "../nr/nr_fixture_blocks.h"
#include "metal_sim.h"
#include "nr.h"
#include "nr_mtl_hooks.h"
#include "nr_mtl_pool.h"
#include "nr_objc.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {


// One library over both families, as a plug-in with two families builds it:
// family A's kernels first (ids 0, 1), then family B's (id 2).
const char *const kFxNames[] = {"k_fx_hash", "k_fx_scale", "k_fx_wrap"};
const NRKernelSet kFxSet = {"NARV Vistrel", kNrFixtureText, kFxNames, 3};
const NRKernelSet kCopyOnly = {"NARV Vistrel (CPU fallback)", nullptr, nullptr, 0};

const size_t MiB = 1024 * 1024;

std::string last_fault()
{
    char buf[512];
    metal_sim_last_fault(buf, sizeof buf);
    return buf;
}

MetalSimStats stats()
{
    MetalSimStats s;
    metal_sim_stats(&s);
    return s;
}

// Each test starts from a fresh runtime state and ends with every object of
// the stand-in released and no misuse counted.
class Mtl : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("NARV_NO_POOL");
        metal_sim_reset_faults();
        metal_sim_inject_clear();
        metal_sim_set_deferred(0);
        nr_mtl_reset_for_tests();
    }
    void TearDown() override
    {
        metal_sim_inject_clear();
        metal_sim_finish(nullptr);
        metal_sim_set_deferred(0);
        for (void *q : queues_)
            metal_sim_release(q);
        nr_mtl_reset_for_tests();
        unsetenv("NARV_NO_POOL");
        EXPECT_EQ(metal_sim_live_objects(-1), 0) << "objects left alive";
        EXPECT_EQ(metal_sim_faults(-1), 0) << "misuse of Metal: " << last_fault();
    }

    // A host queue on the default device, or on a device of its own.
    void *host_queue(bool own_device = false, unsigned long max_threads = 0,
                     unsigned long width = 0)
    {
        void *dev = own_device ? metal_sim_device_new() : metal_sim_default_device();
        if (max_threads || width)
            metal_sim_device_set_limits(dev, max_threads, width);
        void *q = metal_sim_queue_new(dev);
        metal_sim_release(dev);
        queues_.push_back(q);
        return q;
    }

    NRSession *open(const NRKernelSet *set, void *queue, NRBackend *ops)
    {
        NRSession *s = nr_mtl_open(set, queue);
        if (s)
            nr_mtl_backend(s, ops);
        return s;
    }

    std::vector<void *> queues_;
};

// ---- The fixture text on every backend -----------------------------------

struct FxOut {
    std::vector<float> hash, scaled, side, wrap;
};

// The engine: both families, slot rules, copies and a sync, through any
// backend table.  Releases everything it allocated.
int fx_engine(const NRBackend *o, int W, int H, int N, FxOut *out)
{
    const size_t plane = (size_t)W * H * sizeof(float);
    const size_t row = (size_t)N * sizeof(float);
    NRBuffer b0 = o->alloc(o->ctx, 2 * plane);
    NRBuffer b1 = o->alloc(o->ctx, plane);
    NRBuffer b2 = o->alloc(o->ctx, plane);
    NRBuffer bw = o->alloc(o->ctx, row);
    void *p0 = nullptr, *p1 = nullptr, *p2 = nullptr, *p3 = nullptr;
    NRBuffer s0 = o->alloc_shared(o->ctx, 2 * plane, &p0);
    NRBuffer s1 = o->alloc_shared(o->ctx, plane, &p1);
    NRBuffer s2 = o->alloc_shared(o->ctx, plane, &p2);
    NRBuffer s3 = o->alloc_shared(o->ctx, row, &p3);
    int rc = -1;
    if (b0 && b1 && b2 && bw && s0 && s1 && s2 && s3) {
        FXA pa = {W, H, 1.5f, 0x1234u};
        FXB pb = {0.25f, 7};
        NRA a;
        memset(&a, 0, sizeof a);
        NRBuffer hb[2] = {b0, b1};
        NRBuffer sb[4] = {b0, b1, b2, nullptr};  // slot 3 left empty: the dummy
        NRBuffer wb[1] = {bw};
        rc = o->run(o->ctx, 0, W, H, hb, 2, &pa, sizeof pa, &a);
        a.f[0] = 0.5f;
        if (rc == 0)
            rc = o->run(o->ctx, 1, W, H, sb, 4, &pa, sizeof pa, &a);
        a.i[0] = 3;
        if (rc == 0)
            rc = o->run(o->ctx, 2, N, 1, wb, 1, &pb, sizeof pb, &a);
        if (rc == 0)
            rc = o->copy(o->ctx, b0, 0, s0, 0, 2 * plane);
        if (rc == 0)
            rc = o->copy(o->ctx, b1, 0, s1, 0, plane);
        if (rc == 0)
            rc = o->copy(o->ctx, b2, 0, s2, 0, plane);
        if (rc == 0)
            rc = o->copy(o->ctx, bw, 0, s3, 0, row);
        if (rc == 0)
            rc = o->sync(o->ctx);
        if (rc == 0) {
            const float *f0 = static_cast<const float *>(p0);
            const float *f1 = static_cast<const float *>(p1);
            const float *f2 = static_cast<const float *>(p2);
            const float *f3 = static_cast<const float *>(p3);
            out->hash.assign(f0, f0 + 2 * (size_t)W * H);
            out->scaled.assign(f1, f1 + (size_t)W * H);
            out->side.assign(f2, f2 + (size_t)W * H);
            out->wrap.assign(f3, f3 + N);
        }
    }
    for (NRBuffer b : {b0, b1, b2, bw, s0, s1, s2, s3})
        o->release(o->ctx, b);
    return rc;
}

const int kW = 37, kH = 70, kN = 300;

FxOut emu_reference()
{
    static const NRThunk tab[3] = {kFxaTab[0], kFxaTab[1], kFxbTab[0]};
    NREmuContext ctx = {tab, 3, 0};
    NRBackend ops;
    nr_emu_backend(&ctx, &ops);
    FxOut out;
    EXPECT_EQ(fx_engine(&ops, kW, kH, kN, &out), 0);
    return out;
}

void expect_same(const FxOut &a, const FxOut &b)
{
    ASSERT_EQ(a.hash.size(), b.hash.size());
    EXPECT_EQ(0, memcmp(a.hash.data(), b.hash.data(), a.hash.size() * 4));
    EXPECT_EQ(a.scaled, b.scaled);
    EXPECT_EQ(a.side, b.side);
    EXPECT_EQ(a.wrap, b.wrap);
}

TEST_F(Mtl, FixtureTextMatchesEmulationOnHostQueueAndOwnDevice)
{
    FxOut ref = emu_reference();
    // The dummy in slot 3 reads as zero; the kernel saw the grid size.
    ASSERT_EQ(ref.side.size(), (size_t)kW * kH);
    EXPECT_EQ(ref.side[5], (float)(kW * 10000 + kH));
    EXPECT_EQ(ref.wrap[0], (float)(((0 - 3) % 7 + 7) % 7) + 0.25f);

    MetalSimStats s0 = stats();
    for (int road = 0; road < 2; ++road) {
        SCOPED_TRACE(road == 0 ? "host queue" : "own device");
        NRBackend ops;
        NRSession *s = open(&kFxSet, road == 0 ? host_queue() : nullptr, &ops);
        ASSERT_NE(s, nullptr) << nr_mtl_status();
        EXPECT_EQ(ops.kind, NR_KIND_METAL);
        FxOut got;
        ASSERT_EQ(fx_engine(&ops, kW, kH, kN, &got), 0) << nr_mtl_status();
        EXPECT_EQ(nr_mtl_close(s, 1), 0) << nr_mtl_status();
        expect_same(ref, got);
    }
    // Both roads ran on the default device: one compile, fast math off.
    MetalSimStats s1 = stats();
    EXPECT_EQ(s1.compiles - s0.compiles, 1);
    EXPECT_EQ(s1.fast_math_compiles - s0.fast_math_compiles, 0);
    EXPECT_EQ(std::string(nr_mtl_status()), "NARV Vistrel: Metal OK");
}

TEST_F(Mtl, SessionsOnOneHostQueueFromSeveralThreads)
{
    FxOut ref = emu_reference();
    void *q = host_queue();
    const int kThreads = 4;
    std::vector<FxOut> got(kThreads);
    std::vector<int> rc(kThreads, -2);
    std::vector<std::thread> th;
    for (int t = 0; t < kThreads; ++t) {
        th.emplace_back([&, t] {
            NRBackend ops;
            NRSession *s = open(&kFxSet, q, &ops);
            if (!s)
                return;
            rc[t] = fx_engine(&ops, kW, kH, kN, &got[t]);
            if (nr_mtl_close(s, 1) != 0)
                rc[t] = -3;
        });
    }
    for (std::thread &t : th)
        t.join();
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(rc[t], 0) << "thread " << t << ": " << nr_mtl_status();
        expect_same(ref, got[t]);
    }
}

// ---- Status texts -------------------------------------------------------------

TEST_F(Mtl, StatusStartsUninitialisedAndAvailabilityWritesNothingOnSuccess)
{
    EXPECT_EQ(std::string(nr_mtl_status()), "Metal not initialised");
    EXPECT_EQ(nr_mtl_available(), 1);
    EXPECT_EQ(std::string(nr_mtl_status()), "Metal not initialised");
    EXPECT_NE(nr_objc_api(), nullptr);

    metal_sim_inject(MSIM_INJECT_NO_DEVICE, 0, -1);
    EXPECT_EQ(nr_mtl_available(), 0);
    EXPECT_EQ(std::string(nr_mtl_status()), "no Metal device");
    EXPECT_EQ(nr_mtl_open(&kFxSet, nullptr), nullptr);
    EXPECT_EQ(std::string(nr_mtl_status()), "no Metal device");
    metal_sim_inject_clear();
    EXPECT_EQ(nr_mtl_available(), 1);
}

// Failures while a set is compiled: the text names the set and the cause,
// and the failure is remembered for the device and set.
TEST_F(Mtl, CompileFailuresAreDescribedAndRemembered)
{
    struct Case {
        int inject, skip;
        const char *status;
    };
    const Case cases[] = {
        {MSIM_INJECT_COMPILE, 0,
         "NARV Vistrel: Metal compile failed: kernel_source:1:1: error: compile failure "
         "(injected fault)"},
        {MSIM_INJECT_MISSING_KERNEL, 0, "NARV Vistrel: kernel k_fx_hash missing"},
        {MSIM_INJECT_MISSING_KERNEL, 2, "NARV Vistrel: kernel k_fx_wrap missing"},
        {MSIM_INJECT_PIPELINE, 1,
         "NARV Vistrel: pipeline k_fx_scale: Compiler encountered an internal error "
         "(injected fault)"},
        {MSIM_INJECT_ALLOC, 0, "NARV Vistrel: Metal buffer of 256 bytes could not be allocated"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        nr_mtl_reset_for_tests();
        void *q = host_queue();
        metal_sim_inject(c.inject, c.skip, 1);
        NRBackend ops;
        EXPECT_EQ(open(&kFxSet, q, &ops), nullptr);
        EXPECT_EQ(std::string(nr_mtl_status()), c.status);
        metal_sim_inject_clear();

        // Asked again on the same device: refused at once, nothing compiled,
        // the text untouched; also on the own-device road.
        long compiles = stats().compiles;
        EXPECT_EQ(open(&kFxSet, q, &ops), nullptr);
        EXPECT_EQ(open(&kFxSet, nullptr, &ops), nullptr);
        EXPECT_EQ(stats().compiles, compiles);
        EXPECT_EQ(std::string(nr_mtl_status()), c.status);

        // Another device compiles afresh.
        NRSession *s = open(&kFxSet, host_queue(true), &ops);
        ASSERT_NE(s, nullptr) << nr_mtl_status();
        EXPECT_EQ(nr_mtl_close(s, 1), 0);
    }
}

TEST_F(Mtl, CompilerMessageAndMissingKernelOfRealTexts)
{
    static const char kBroken[] =
        "typedef struct BKP { int W; } BKP;\n#define NR_P BKP\n#include \"nr_prelude.h\"\n"
        "NR_KERNEL(k_broken)\n{\n    b0[x] = nr_kernel_text_undeclared_marker;\n}\n";
    static const char *const kBrokenNames[] = {"k_broken"};
    static const NRKernelSet kBrokenSet = {"NARV Broken", kBroken, kBrokenNames, 1};
    NRBackend ops;
    EXPECT_EQ(open(&kBrokenSet, nullptr, &ops), nullptr);
    std::string st = nr_mtl_status();
    EXPECT_EQ(st.rfind("NARV Broken: Metal compile failed: ", 0), 0u) << st;
    EXPECT_NE(st.find("nr_kernel_text_undeclared_marker"), std::string::npos) << st;

    static const char *const kMissing[] = {"k_fx_hash", "k_fx_nope", "k_fx_wrap"};
    static const NRKernelSet kMissingSet = {"NARV Vistrel", kNrFixtureText, kMissing, 3};
    EXPECT_EQ(open(&kMissingSet, nullptr, &ops), nullptr);
    EXPECT_EQ(std::string(nr_mtl_status()), "NARV Vistrel: kernel k_fx_nope missing");

    // Only the first `count` names are looked up.
    static const NRKernelSet kFirstOnly = {"NARV Vistrel", kNrFixtureText, kMissing, 1};
    NRSession *s = open(&kFirstOnly, nullptr, &ops);
    ASSERT_NE(s, nullptr) << nr_mtl_status();
    EXPECT_EQ(nr_mtl_close(s, 1), 0);
}

// A set with a text but no names list cannot be compiled into pipelines:
// no session opens, now or when asked again, and the text says why.
TEST_F(Mtl, KernelSetWithoutNamesOpensNoSession)
{
    static const NRKernelSet kNoNames = {"NARV Vistrel", kNrFixtureText, nullptr, 3};
    NRBackend ops;
    void *q = host_queue();
    EXPECT_EQ(open(&kNoNames, q, &ops), nullptr);
    EXPECT_EQ(std::string(nr_mtl_status()), "NARV Vistrel: kernel list missing");
    EXPECT_EQ(open(&kNoNames, q, &ops), nullptr);
    EXPECT_EQ(open(&kNoNames, nullptr, &ops), nullptr);
}

TEST_F(Mtl, KernelLessSetOpensWithoutCompilingAndCopies)
{
    NRBackend ops;
    MetalSimStats s0 = stats();
    NRSession *s = open(&kCopyOnly, host_queue(), &ops);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(stats().compiles, s0.compiles);
    EXPECT_EQ(std::string(nr_mtl_status()), "Metal not initialised");

    const float in[4] = {1, 2, 3, 4};
    NRBuffer src = nr_upload(&ops, in, sizeof in);
    void *p = nullptr;
    NRBuffer dst = ops.alloc_shared(ops.ctx, sizeof in, &p);
    ASSERT_TRUE(src && dst && p);
    EXPECT_EQ(ops.copy(ops.ctx, src, 4, dst, 0, 12), 0);
    EXPECT_EQ(ops.sync(ops.ctx), 0);
    EXPECT_EQ(static_cast<float *>(p)[0], 2.0f);
    EXPECT_EQ(static_cast<float *>(p)[2], 4.0f);
    // It runs nothing: every id is out of range.
    NRA a;
    memset(&a, 0, sizeof a);
    EXPECT_EQ(ops.run(ops.ctx, 0, 4, 4, nullptr, 0, nullptr, 0, &a), -1);
    ops.release(ops.ctx, src);
    ops.release(ops.ctx, dst);
    EXPECT_EQ(nr_mtl_close(s, 1), -1);
}

// Failures inside a session: each one fails the session, says why, and the
// close commits nothing.
TEST_F(Mtl, SessionFailuresAreDescribedAndDiscardEverything)
{
    struct Case {
        const char *name;
        int inject;  // -1: none
        int what;    // 0 alloc, 1 run, 2 copy, 3 run with kernel id 3, 4 run with 4097 bytes,
                     // 5 copy from none
        const char *status;
    };
    const Case cases[] = {
        {"alloc", MSIM_INJECT_ALLOC, 0,
         "NARV Vistrel: Metal buffer of 1000 bytes could not be allocated"},
        {"command buffer", MSIM_INJECT_COMMAND_BUFFER, 1,
         "NARV Vistrel: Metal command buffer could not be created"},
        {"compute encoder", MSIM_INJECT_ENCODER, 1,
         "NARV Vistrel: Metal compute encoder could not be created"},
        {"blit encoder", MSIM_INJECT_ENCODER, 2,
         "NARV Vistrel: Metal blit encoder could not be created"},
        {"kernel id", -1, 3, "NARV Vistrel: kernel id 3 out of range"},
        {"parameter block", -1, 4, "NARV Vistrel: parameter block of 4097 bytes (at most 4096)"},
        {"missing buffer", -1, 5, "NARV Vistrel: Metal copy with a missing buffer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NRBackend ops;
        NRSession *s = open(&kFxSet, host_queue(), &ops);
        ASSERT_NE(s, nullptr) << nr_mtl_status();
        NRBuffer a = ops.alloc(ops.ctx, 4096);
        NRBuffer b = ops.alloc(ops.ctx, 4096);
        ASSERT_TRUE(a && b);
        if (c.inject >= 0)
            metal_sim_inject(c.inject, 0, 1);
        NRA args;
        memset(&args, 0, sizeof args);
        NRBuffer bufs[1] = {a};
        FXB pb = {0, 4};
        static unsigned char big[4097];
        switch (c.what) {
        case 0:
            EXPECT_EQ(ops.alloc(ops.ctx, 1000), nullptr);
            break;
        case 1:
            EXPECT_EQ(ops.run(ops.ctx, 2, 16, 1, bufs, 1, &pb, sizeof pb, &args), -1);
            break;
        case 2:
            EXPECT_EQ(ops.copy(ops.ctx, a, 0, b, 0, 64), -1);
            break;
        case 3:
            EXPECT_EQ(ops.run(ops.ctx, 3, 16, 1, bufs, 1, &pb, sizeof pb, &args), -1);
            EXPECT_EQ(args.gw, 0);  // not dispatched, not written
            break;
        case 4:
            EXPECT_EQ(ops.run(ops.ctx, 2, 16, 1, bufs, 1, big, sizeof big, &args), -1);
            break;
        case 5:
            EXPECT_EQ(ops.copy(ops.ctx, nullptr, 0, b, 0, 64), -1);
            break;
        }
        metal_sim_inject_clear();
        EXPECT_EQ(std::string(nr_mtl_status()), c.status);
        // Failed for good: run, copy and sync fail at once; a copy of 0 bytes
        // still answers 0.
        EXPECT_EQ(ops.run(ops.ctx, 2, 16, 1, bufs, 1, &pb, sizeof pb, &args), -1);
        EXPECT_EQ(ops.copy(ops.ctx, a, 0, b, 0, 64), -1);
        EXPECT_EQ(ops.copy(ops.ctx, a, 0, b, 0, 0), 0);
        EXPECT_EQ(ops.sync(ops.ctx), -1);
        ops.release(ops.ctx, a);
        ops.release(ops.ctx, b);
        long commits = stats().commits;
        EXPECT_EQ(nr_mtl_close(s, 1), -1);
        EXPECT_EQ(stats().commits, commits);
        // Nothing of a failed session goes to the pool.
        int n = -1;
        nr_mtl_pool_stats(&n, nullptr);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(std::string(nr_mtl_status()), c.status);
    }
}

// A command buffer that ends in error fails the waited close (or sync) with
// its error, and its time is not reported as a render's GPU time.
TEST_F(Mtl, CommandBufferErrorFailsTheWaitAndGivesNoTime)
{
    for (int use_sync = 0; use_sync < 2; ++use_sync) {
        SCOPED_TRACE(use_sync ? "sync" : "close");
        nr_mtl_reset_for_tests();
        NRBackend ops;
        NRSession *s = open(&kFxSet, host_queue(), &ops);
        ASSERT_NE(s, nullptr);
        NRBuffer b = ops.alloc(ops.ctx, 64);
        NRA a;
        memset(&a, 0, sizeof a);
        FXB pb = {0, 4};
        ASSERT_EQ(ops.run(ops.ctx, 2, 16, 1, &b, 1, &pb, sizeof pb, &a), 0);
        metal_sim_inject(MSIM_INJECT_CMDBUF_ERROR, 0, 1);
        if (use_sync) {
            EXPECT_EQ(ops.sync(ops.ctx), -1);
            EXPECT_EQ(ops.run(ops.ctx, 2, 16, 1, &b, 1, &pb, sizeof pb, &a), -1);
            ops.release(ops.ctx, b);
            EXPECT_EQ(nr_mtl_close(s, 1), -1);
        } else {
            ops.release(ops.ctx, b);
            EXPECT_EQ(nr_mtl_close(s, 1), -1);
        }
        EXPECT_EQ(std::string(nr_mtl_status()),
                  "NARV Vistrel: Metal error: Command buffer execution failed (injected fault)");
        EXPECT_EQ(nr_mtl_gpu_ms(), -1.0);
    }
}

// ---- Device cache --------------------------------------------------------------

TEST_F(Mtl, DeviceCacheHoldsEightPairsAndRefusesOversizedSets)
{
    static const NRKernelSet kSets[9] = {
        {"S0", nullptr, nullptr, 0}, {"S1", nullptr, nullptr, 0}, {"S2", nullptr, nullptr, 0},
        {"S3", nullptr, nullptr, 0}, {"S4", nullptr, nullptr, 0}, {"S5", nullptr, nullptr, 0},
        {"S6", nullptr, nullptr, 0}, {"S7", nullptr, nullptr, 0}, {"S8", nullptr, nullptr, 0},
    };
    static const char *kMany[65];
    for (int i = 0; i < 65; ++i)
        kMany[i] = "k_fx_hash";
    static const NRKernelSet kTooMany = {"Many", kNrFixtureText, kMany, 65};

    void *q = host_queue();
    NRBackend ops;
    // A set of 65 names takes no slot: eight pairs still fit after it.
    EXPECT_EQ(open(&kTooMany, q, &ops), nullptr);
    EXPECT_EQ(std::string(nr_mtl_status()), "Metal device cache full");
    for (int i = 0; i < 8; ++i) {
        NRSession *s = open(&kSets[i], q, &ops);
        ASSERT_NE(s, nullptr) << i;
        EXPECT_EQ(nr_mtl_close(s, 1), 0);
    }
    metal_sim_inject(MSIM_INJECT_NO_DEVICE, 0, 1);
    EXPECT_EQ(nr_mtl_available(), 0);  // another text in between
    EXPECT_EQ(open(&kSets[8], q, &ops), nullptr);  // the ninth pair
    EXPECT_EQ(std::string(nr_mtl_status()), "Metal device cache full");
    EXPECT_EQ(open(&kSets[0], host_queue(true), &ops), nullptr);  // known set, new device
    // The cached pairs keep working.
    NRSession *s = open(&kSets[3], q, &ops);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(nr_mtl_close(s, 1), 0);
}

TEST_F(Mtl, EachDeviceCompilesTheSetOnce)
{
    NRBackend ops;
    void *qa = host_queue(true), *qb = host_queue(true);
    MetalSimStats s0 = stats();
    for (void *q : {qa, qb, qa, qb}) {
        NRSession *s = open(&kFxSet, q, &ops);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(nr_mtl_close(s, 0), 0);
    }
    EXPECT_EQ(stats().compiles - s0.compiles, 2);
}

// ---- Dispatch --------------------------------------------------------------------

TEST_F(Mtl, ThreadgroupsFollowThePipelineLimits)
{
    struct Case {
        unsigned long T, E;
        int w, h;
        MetalSimSize threads, groups;
    };
    const Case cases[] = {
        {1024, 32, 1000, 1, {256, 1, 1}, {4, 1, 1}},
        {1024, 32, 1920, 1080, {32, 8, 1}, {60, 135, 1}},
        {64, 32, 100, 10, {32, 2, 1}, {4, 5, 1}},
        {128, 256, 10, 10, {128, 1, 1}, {1, 10, 1}},  // width above the maximum
        {16, 32, 40, 1, {16, 1, 1}, {3, 1, 1}},
        {1024, 16, 17, 3, {16, 8, 1}, {2, 1, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "T " << c.T << " E " << c.E << " " << c.w << "x" << c.h);
        NRBackend ops;
        NRSession *s = open(&kFxSet, host_queue(true, c.T, c.E), &ops);
        ASSERT_NE(s, nullptr);
        NRBuffer b = ops.alloc(ops.ctx, (size_t)c.w * 4);
        NRA a;
        memset(&a, 0, sizeof a);
        FXB pb = {0, 5};
        ASSERT_EQ(ops.run(ops.ctx, 2, c.w, c.h, &b, 1, &pb, sizeof pb, &a), 0);
        EXPECT_EQ(a.gw, c.w);
        EXPECT_EQ(a.gh, c.h);
        ops.release(ops.ctx, b);
        ASSERT_EQ(nr_mtl_close(s, 1), 0);
        MetalSimDispatch d;
        ASSERT_EQ(metal_sim_last_dispatch(&d), 0);
        EXPECT_STREQ(d.kernel, "k_fx_wrap");
        EXPECT_EQ(d.threads.width, c.threads.width);
        EXPECT_EQ(d.threads.height, c.threads.height);
        EXPECT_EQ(d.threads.depth, 1ul);
        EXPECT_EQ(d.groups.width, c.groups.width);
        EXPECT_EQ(d.groups.height, c.groups.height);
        EXPECT_EQ(d.groups.depth, 1ul);
        EXPECT_EQ(d.gw, c.w);
        EXPECT_EQ(d.gh, c.h);
    }
}

TEST_F(Mtl, RunRulesEmptyGridsDummySlotsAndSizes)
{
    NRBackend ops;
    NRSession *s = open(&kFxSet, host_queue(), &ops);
    ASSERT_NE(s, nullptr);
    NRA a;
    memset(&a, 0, sizeof a);
    a.gw = -7;
    // Empty grids do nothing, whatever the id, and leave the block alone.
    EXPECT_EQ(ops.run(ops.ctx, 99, 0, 5, nullptr, 0, nullptr, 0, &a), 0);
    EXPECT_EQ(ops.run(ops.ctx, -1, 5, 0, nullptr, 0, nullptr, 0, &a), 0);
    EXPECT_EQ(a.gw, -7);

    // nbuf 0 binds the dummy everywhere: the wrap kernel writes into it, and
    // a later kernel reads it back through its empty slot 3.
    FXB pb = {0.5f, 5};
    a.i[0] = 0;
    EXPECT_EQ(ops.run(ops.ctx, 2, 4, 1, nullptr, 0, &pb, sizeof pb, &a), 0);
    const int W = 4, H = 2;
    FXA pa = {W, H, 1, 0};
    void *p1 = nullptr, *p2 = nullptr;
    NRBuffer b0 = ops.alloc(ops.ctx, 2 * W * H * 4);
    NRBuffer b1 = ops.alloc_shared(ops.ctx, W * H * 4, &p1);
    NRBuffer b2 = ops.alloc_shared(ops.ctx, W * H * 4, &p2);
    NRBuffer sb[8] = {b0, b1, b2, nullptr, nullptr, nullptr, nullptr, nullptr};
    a.f[0] = 0;
    EXPECT_EQ(ops.run(ops.ctx, 1, W, H, sb, 8, &pa, sizeof pa, &a), 0);
    EXPECT_EQ(ops.sync(ops.ctx), 0);
    EXPECT_EQ(static_cast<float *>(p2)[3], 0.5f + (float)(W * 10000 + H));

    // Sizes: multiples of 256 bytes, 256 for 0; shared buffers give their
    // contents.
    NRBuffer z = ops.alloc(ops.ctx, 0);
    NRBuffer o = ops.alloc(ops.ctx, 257);
    void *pc = nullptr;
    NRBuffer sh = ops.alloc_shared(ops.ctx, 5, &pc);
    EXPECT_EQ(nr_mtl_length(z), 256u);
    EXPECT_EQ(nr_mtl_length(o), 512u);
    EXPECT_EQ(nr_mtl_length(sh), 256u);
    EXPECT_EQ(pc, metal_sim_buffer_memory(sh));
    EXPECT_EQ(nr_mtl_length(nullptr), 0u);
    // Upload of nothing: a 4-byte request, so one 256-byte buffer.
    NRBuffer up = nr_upload(&ops, nullptr, 0);
    EXPECT_EQ(nr_mtl_length(up), 256u);
    for (NRBuffer b : {b0, b1, b2, z, o, sh, up})
        ops.release(ops.ctx, b);
    EXPECT_EQ(nr_mtl_close(s, 1), 0);
}

TEST_F(Mtl, SyncThenMoreWorkAndAbortRunsNothing)
{
    NRBackend ops;
    NRSession *s = open(&kFxSet, host_queue(), &ops);
    ASSERT_NE(s, nullptr);
    void *p = nullptr;
    NRBuffer b = ops.alloc_shared(ops.ctx, 8 * 4, &p);
    float *f = static_cast<float *>(p);
    NRA a;
    memset(&a, 0, sizeof a);
    FXB pb = {1.0f, 100};
    EXPECT_EQ(ops.run(ops.ctx, 2, 8, 1, &b, 1, &pb, sizeof pb, &a), 0);
    EXPECT_EQ(f[5], 0.0f);  // encoded, not run
    EXPECT_EQ(ops.sync(ops.ctx), 0);
    EXPECT_EQ(f[5], 6.0f);
    pb.bias = 10.0f;
    EXPECT_EQ(ops.run(ops.ctx, 2, 8, 1, &b, 1, &pb, sizeof pb, &a), 0);
    EXPECT_EQ(ops.sync(ops.ctx), 0);
    EXPECT_EQ(f[5], 15.0f);

    pb.bias = 20.0f;
    long d0 = stats().dispatches;
    EXPECT_EQ(ops.run(ops.ctx, 2, 8, 1, &b, 1, &pb, sizeof pb, &a), 0);
    EXPECT_EQ(nr_mtl_close(s, 0), 0);
    EXPECT_EQ(f[5], 25.0f);  // the stand-in runs at commit
    EXPECT_EQ(stats().dispatches - d0, 1);

    s = open(&kFxSet, host_queue(), &ops);
    ASSERT_NE(s, nullptr);
    NRBuffer c = ops.alloc(ops.ctx, 64);
    EXPECT_EQ(ops.run(ops.ctx, 2, 8, 1, &c, 1, &pb, sizeof pb, &a), 0);
    ops.release(ops.ctx, c);
    long commits = stats().commits;
    nr_mtl_abort(s);
    nr_mtl_abort(nullptr);
    EXPECT_EQ(stats().commits, commits);
    EXPECT_EQ(nr_mtl_close(nullptr, 1), -1);
    metal_sim_release(b);  // the first session released nothing
}

// ---- Deferred releases -------------------------------------------------------------

TEST_F(Mtl, ReleasesWaitForTheCommitUpTo96)
{
    NRBackend ops;
    NRSession *s = open(&kCopyOnly, host_queue(), &ops);
    ASSERT_NE(s, nullptr);
    std::vector<NRBuffer> bufs;
    for (int i = 0; i < 97; ++i) {
        NRBuffer b = ops.alloc_shared(ops.ctx, 16, nullptr);
        ASSERT_NE(b, nullptr);
        bufs.push_back(b);
    }
    for (NRBuffer b : bufs)
        ops.release(ops.ctx, b);
    EXPECT_EQ(metal_sim_is_object(bufs[96]), 0) << "the 97th is released at once";
    for (int i = 0; i < 96; ++i)
        ASSERT_EQ(metal_sim_is_object(bufs[i]), 1) << i;
    EXPECT_EQ(nr_mtl_close(s, 0), 0);
    for (int i = 0; i < 96; ++i)
        ASSERT_EQ(metal_sim_is_object(bufs[i]), 0) << i;
}

// A buffer a dispatch uses stays alive until its command buffer is committed.
TEST_F(Mtl, ReleasedBufferOutlivesTheWorkThatUsesIt)
{
    NRBackend ops;
    NRSession *s = open(&kFxSet, host_queue(), &ops);
    ASSERT_NE(s, nullptr);
    NRBuffer tmp = ops.alloc(ops.ctx, 16 * 4);
    void *p = nullptr;
    NRBuffer out = ops.alloc_shared(ops.ctx, 16 * 4, &p);
    NRA a;
    memset(&a, 0, sizeof a);
    FXB pb = {2.0f, 100};
    EXPECT_EQ(ops.run(ops.ctx, 2, 16, 1, &tmp, 1, &pb, sizeof pb, &a), 0);
    EXPECT_EQ(ops.copy(ops.ctx, tmp, 0, out, 0, 16 * 4), 0);
    ops.release(ops.ctx, tmp);
    EXPECT_EQ(metal_sim_is_object(tmp), 1);
    EXPECT_EQ(ops.sync(ops.ctx), 0);
    EXPECT_EQ(static_cast<float *>(p)[9], 11.0f);
    ops.release(ops.ctx, out);
    EXPECT_EQ(nr_mtl_close(s, 1), 0);
}

// ---- Buffer pool ---------------------------------------------------------------------

// One session on q: allocates private buffers of the given sizes, releases
// them in order and closes; returns the buffers.
std::vector<NRBuffer> give_back(void *q, const std::vector<size_t> &sizes)
{
    std::vector<NRBuffer> out;
    NRBackend ops;
    NRSession *s = nr_mtl_open(&kCopyOnly, q);
    if (!s)
        return out;
    nr_mtl_backend(s, &ops);
    for (size_t n : sizes)
        out.push_back(ops.alloc(ops.ctx, n));
    for (NRBuffer b : out)
        ops.release(ops.ctx, b);
    EXPECT_EQ(nr_mtl_close(s, 0), 0);
    return out;
}

int pool_entries(size_t *bytes = nullptr)
{
    int n = -1;
    nr_mtl_pool_stats(&n, bytes);
    return n;
}

TEST_F(Mtl, PoolReusesExactSizesOnTheSameQueueOnly)
{
    void *q1 = host_queue(), *q2 = host_queue();
    std::vector<NRBuffer> first = give_back(q1, {1000});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(pool_entries(), 1);
    EXPECT_EQ(metal_sim_is_object(first[0]), 1);

    NRBackend ops;
    // Another queue (of the same device) never receives it.
    NRSession *s = open(&kCopyOnly, q2, &ops);
    ASSERT_NE(s, nullptr);
    NRBuffer other = ops.alloc(ops.ctx, 1000);
    EXPECT_NE(other, first[0]);
    ops.release(ops.ctx, other);
    EXPECT_EQ(nr_mtl_close(s, 0), 0);
    EXPECT_EQ(pool_entries(), 2);

    s = open(&kCopyOnly, q1, &ops);
    ASSERT_NE(s, nullptr);
    NRBuffer big = ops.alloc(ops.ctx, 2000);  // another size: a new buffer
    EXPECT_NE(big, first[0]);
    NRBuffer again = ops.alloc(ops.ctx, 1024);  // 1000 and 1024 round alike
    EXPECT_EQ(again, first[0]);
    EXPECT_EQ(pool_entries(), 1);
    NRBuffer fresh = ops.alloc(ops.ctx, 1000);
    EXPECT_NE(fresh, first[0]);
    // Shared buffers never come from or go to the pool.
    NRBuffer sh = ops.alloc_shared(ops.ctx, 1000, nullptr);
    EXPECT_NE(sh, other);
    for (NRBuffer b : {big, again, fresh, sh})
        ops.release(ops.ctx, b);
    EXPECT_EQ(nr_mtl_close(s, 0), 0);
    EXPECT_EQ(metal_sim_is_object(sh), 0);
    size_t bytes = 0;
    EXPECT_EQ(pool_entries(&bytes), 4);
    EXPECT_EQ(bytes, 1024u + 2048u + 1024u + 1024u);
}

TEST_F(Mtl, NoPoolSwitch)
{
    struct Case {
        const char *value;  // nullptr: unset
        bool pooled;
    };
    const Case cases[] = {
        {nullptr, true}, {"", true}, {"0", true}, {"0ff", true}, {"1", false}, {"yes", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        nr_mtl_reset_for_tests();
        if (c.value)
            setenv("NARV_NO_POOL", c.value, 1);
        else
            unsetenv("NARV_NO_POOL");
        void *q = host_queue();
        std::vector<NRBuffer> b = give_back(q, {4096});
        ASSERT_EQ(b.size(), 1u);
        EXPECT_EQ(pool_entries(), c.pooled ? 1 : 0);
        EXPECT_EQ(metal_sim_is_object(b[0]), c.pooled ? 1 : 0);
        // Read once: changing it later has no effect.
        setenv("NARV_NO_POOL", c.pooled ? "1" : "0", 1);
        std::vector<NRBuffer> b2 = give_back(q, {8192});
        EXPECT_EQ(pool_entries(), c.pooled ? 2 : 0);
    }
}

TEST_F(Mtl, PoolEvictsTheOldestBeyond48Entries)
{
    void *q = host_queue();
    std::vector<size_t> sizes(49, 256);
    std::vector<NRBuffer> b = give_back(q, sizes);
    ASSERT_EQ(b.size(), 49u);
    size_t bytes = 0;
    EXPECT_EQ(pool_entries(&bytes), 48);
    EXPECT_EQ(bytes, 48u * 256u);
    EXPECT_EQ(metal_sim_is_object(b[0]), 0) << "the oldest goes first";
    for (int i = 1; i < 49; ++i)
        ASSERT_EQ(metal_sim_is_object(b[i]), 1) << i;
    // A buffer taken out and given back again counts as the newest: the next
    // eviction takes the oldest of the others.
    std::vector<NRBuffer> c = give_back(q, {256, 512});
    ASSERT_EQ(c.size(), 2u);
    EXPECT_NE(std::find(b.begin() + 1, b.end(), c[0]), b.end()) << "reused from the pool";
    EXPECT_NE(c[0], b[1]);
    EXPECT_EQ(pool_entries(), 48);
    EXPECT_EQ(metal_sim_is_object(b[1]), 0);
    EXPECT_EQ(metal_sim_is_object(b[2]), 1);
    EXPECT_EQ(metal_sim_is_object(c[0]), 1);
}

TEST_F(Mtl, PoolBytesLimitAndLargeBuffers)
{
    void *q = host_queue();
    std::vector<NRBuffer> b = give_back(q, {100 * MiB, 100 * MiB, 100 * MiB});
    size_t bytes = 0;
    EXPECT_EQ(pool_entries(&bytes), 3);
    EXPECT_EQ(bytes, 300 * MiB);
    // 150 MiB more: the oldest go until at most 234 MiB remain.
    std::vector<NRBuffer> c = give_back(q, {150 * MiB});
    EXPECT_EQ(pool_entries(&bytes), 3);
    EXPECT_EQ(bytes, 350 * MiB);
    EXPECT_EQ(metal_sim_is_object(b[0]), 0);
    EXPECT_EQ(metal_sim_is_object(b[1]), 1);
    EXPECT_EQ(metal_sim_is_object(c[0]), 1);
    // Above 192 MiB a buffer is never pooled, and nothing is evicted for it.
    std::vector<NRBuffer> d = give_back(q, {200 * MiB});
    EXPECT_EQ(pool_entries(&bytes), 3);
    EXPECT_EQ(bytes, 350 * MiB);
    EXPECT_EQ(metal_sim_is_object(d[0]), 0);
    // 192 MiB exactly still is.
    std::vector<NRBuffer> e = give_back(q, {192 * MiB});
    EXPECT_EQ(metal_sim_is_object(e[0]), 1);
    EXPECT_EQ(pool_entries(&bytes), 2);
    EXPECT_EQ(bytes, 342 * MiB);
}

// ---- GPU timing -------------------------------------------------------------------------

// One dispatch of the wrap kernel on q, closed with or without waiting.
int one_render(void *q, int wait, NRBuffer keep)
{
    NRBackend ops;
    NRSession *s = nr_mtl_open(&kFxSet, q);
    if (!s)
        return -2;
    nr_mtl_backend(s, &ops);
    NRA a;
    memset(&a, 0, sizeof a);
    FXB pb = {0, 9};
    NRBuffer b = keep;
    int rc = ops.run(ops.ctx, 2, 4096, 64, &b, 1, &pb, sizeof pb, &a);
    int rc2 = nr_mtl_close(s, wait);
    return rc != 0 ? rc : rc2;
}

// The dispatch geometry's rules at the edges: a pipeline that reports no
// execution width or no thread limit still dispatches at least one thread
// across and one row up.
TEST(MtlThreadgroup, EdgesOfTheLimits)
{
    struct Case {
        unsigned long T, E;
        int h;
        unsigned long tx, ty;
    };
    const Case cases[] = {
        {1024, 0, 2, 1, 8},   // no width: one across, T / 1 clamped to 8 rows
        {4, 0, 5, 1, 4},      // no width, four threads: four rows
        {0, 0, 2, 1, 1},      // no limit and no width
        {0, 32, 2, 1, 1},     // no limit: T counts as 1
        {0, 32, 1, 1, 1},     // one row, no limit
        {300, 32, 1, 256, 1}, // one row: at most 256 across
        {7, 32, 3, 7, 1},     // width above the limit: the limit across
        {1024, 64, 9, 64, 8}, // 1024 / 64 = 16 rows clamped to 8
        {96, 32, 9, 32, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "T " << c.T << " E " << c.E << " h " << c.h);
        unsigned long tx = 0, ty = 0;
        nr_mtl_threadgroup(c.T, c.E, c.h, &tx, &ty);
        EXPECT_EQ(tx, c.tx);
        EXPECT_EQ(ty, c.ty);
    }
}

// Every waited render that completes publishes its GPU time, however short:
// a one-thread grid takes far less than a millisecond on the stand-in, and
// its time still counts.
TEST_F(Mtl, ShortWaitedRendersStillPublishTheirTime)
{
    void *q = host_queue();
    for (int k = 0; k < 4; k++) {
        SCOPED_TRACE(k);
        nr_mtl_reset_for_tests();
        NRBackend ops;
        NRSession *s = open(&kFxSet, q, &ops);
        ASSERT_NE(s, nullptr) << nr_mtl_status();
        NRBuffer b = ops.alloc(ops.ctx, 256);
        NRA a;
        memset(&a, 0, sizeof a);
        FXB pb = {0, 5};
        ASSERT_EQ(ops.run(ops.ctx, 2, 1, 1, &b, 1, &pb, sizeof pb, &a), 0);
        ops.release(ops.ctx, b);
        ASSERT_EQ(nr_mtl_close(s, 1), 0);
        const double ms = nr_mtl_gpu_ms();
        EXPECT_GT(ms, 0.0);
        EXPECT_LT(ms, 60000.0);
    }
}

TEST_F(Mtl, GpuTimeOfWaitedAndUnwaitedRenders)
{
    EXPECT_EQ(nr_mtl_gpu_ms(), -1.0);
    void *q = host_queue();
    void *dev = metal_sim_default_device();
    void *buf = metal_sim_buffer_copy(dev, nullptr, 4096 * 4);
    metal_sim_release(dev);

    // Committed without waiting: measured at the first call after it has
    // finished.
    metal_sim_set_deferred(1);
    ASSERT_EQ(one_render(q, 0, buf), 0);
    EXPECT_EQ(nr_mtl_gpu_ms(), -1.0) << "not finished yet";
    metal_sim_finish(q);
    double first = nr_mtl_gpu_ms();
    EXPECT_GT(first, 0.0);
    EXPECT_EQ(nr_mtl_gpu_ms(), first);

    // One that ends in error gives no time; its error becomes the status text.
    metal_sim_inject(MSIM_INJECT_CMDBUF_ERROR, 0, 1);
    ASSERT_EQ(one_render(q, 0, buf), 0);
    metal_sim_finish(q);
    EXPECT_EQ(nr_mtl_gpu_ms(), first);
    EXPECT_EQ(std::string(nr_mtl_status()),
              "NARV Vistrel: Metal error: Command buffer execution failed (injected fault)");

    // A newer unwaited render replaces one that has not finished; the newer
    // one is measured.
    ASSERT_EQ(one_render(q, 0, buf), 0);
    ASSERT_EQ(one_render(q, 0, buf), 0);
    metal_sim_finish(q);
    EXPECT_GT(nr_mtl_gpu_ms(), 0.0);
    metal_sim_set_deferred(0);

    // A waited render publishes its time at close.
    nr_mtl_reset_for_tests();
    EXPECT_EQ(nr_mtl_gpu_ms(), -1.0);
    ASSERT_EQ(one_render(q, 1, buf), 0);
    EXPECT_GT(nr_mtl_gpu_ms(), 0.0);
    metal_sim_release(buf);
}

}  // namespace
