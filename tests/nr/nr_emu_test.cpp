// CPU emulation backend: the fixture kernel text's two families, chunking
// over threads, failed thread starts, zero-size and bad-id rules, buffers.
#include "kNrFixtureText.h"
#include "nr_fixture_blocks.h"
#include "nr.h"
#include "nr_hooks.h"
#include "nr_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace {


uint32_t ref_hmix(uint32_t x)
{
    uint64_t v = x;
    v ^= v >> 16;
    v = (v * 0x7feb352dull) & 0xffffffffull;
    v ^= v >> 15;
    v = (v * 0x846ca68bull) & 0xffffffffull;
    v ^= v >> 16;
    return static_cast<uint32_t>(v);
}

// ---- recording thunk ------------------------------------------------------

struct Call {
    int x0, x1, y;
    pthread_t thread;
    float *slots[8];
    const void *params;
    const NRA *args;
};

std::mutex gCallLock;
std::vector<Call> gCalls;

void record_thunk(int x0, int x1, int y, float *const slots[8], const void *params, const NRA *args)
{
    Call c;
    c.x0 = x0;
    c.x1 = x1;
    c.y = y;
    c.thread = pthread_self();
    for (int k = 0; k < 8; ++k)
        c.slots[k] = slots[k];
    c.params = params;
    c.args = args;
    std::lock_guard<std::mutex> lock(gCallLock);
    gCalls.push_back(c);
}

const NRThunk kRecordTab[] = {record_thunk, record_thunk};

// ---- thread-start seam -----------------------------------------------------

int gStarts = 0;           // attempted starts of pool threads
unsigned gFailMask = 0;    // bit i set: the i-th attempted start fails

int counting_start(pthread_t *t, void *(*fn)(void *), void *arg)
{
    int i = gStarts++;
    if (i < 32 && (gFailMask >> i) & 1u)
        return 11;  // EAGAIN
    return nr_pool_thread_start_default(t, fn, arg);
}

const int kWorkers = 8;  // the pool's worker count in these tests

class EmuTest : public testing::Test {
protected:
    void SetUp() override
    {
        gCalls.clear();
        restart_pool(0);
        nr_pool_set_workers(kWorkers);
    }
    void TearDown() override
    {
        nr_pool_shutdown();
        nr_pool_thread_start = nr_pool_thread_start_default;
        nr_pool_set_workers(0);
    }

    // A pool without threads that starts them again through the counting
    // seam, the starts in fail_mask failing.
    static void restart_pool(unsigned fail_mask)
    {
        nr_pool_shutdown();
        gStarts = 0;
        gFailMask = fail_mask;
        nr_pool_thread_start = counting_start;
    }

    // Runs the recording kernel and returns the number of chunks.
    int record(int w, int h, int threads)
    {
        gCalls.clear();
        NREmuContext ctx = {kRecordTab, 2, threads};
        NRBackend ops;
        nr_emu_backend(&ctx, &ops);
        NRA a = {};
        EXPECT_EQ(0, ops.run(ops.ctx, 1, w, h, nullptr, 0, nullptr, 0, &a));
        return nr_emu_chunk_count(&ctx, w, h);
    }
};

// Chunk i of n over span items, as the backend splits them.
void chunk_bounds(int span, int n, int i, int *s, int *e)
{
    *s = static_cast<int>(static_cast<uint64_t>(i) * span / n);
    *e = static_cast<int>(static_cast<uint64_t>(i + 1) * span / n);
}

// Each chunk of a multi-row grid runs on one thread, row after row, chunk 0
// on the caller.
void expect_chunks_whole(int h, int n)
{
    for (int c = 0; c < n; ++c) {
        int s, e;
        chunk_bounds(h, n, c, &s, &e);
        pthread_t t = {};
        int last = -1;
        for (const Call &k : gCalls) {
            if (k.y < s || k.y >= e)
                continue;
            if (last < 0)
                t = k.thread;
            ASSERT_TRUE(pthread_equal(t, k.thread)) << "row " << k.y << " of chunk " << c;
            ASSERT_EQ(last < 0 ? s : last + 1, k.y) << "rows of a chunk in order";
            last = k.y;
        }
        ASSERT_EQ(e - 1, last);
        if (c == 0) {
            ASSERT_TRUE(pthread_equal(t, pthread_self())) << "chunk 0 on the caller";
        }
    }
}

// Every grid point is covered exactly once by the recorded calls.
void expect_exact_cover(int w, int h)
{
    std::vector<int> hits(static_cast<size_t>(w) * h, 0);
    for (const Call &c : gCalls) {
        ASSERT_TRUE(c.y >= 0 && c.y < h && c.x0 >= 0 && c.x0 <= c.x1 && c.x1 <= w);
        for (int x = c.x0; x < c.x1; ++x)
            ++hits[static_cast<size_t>(c.y) * w + x];
    }
    for (size_t i = 0; i < hits.size(); ++i)
        ASSERT_EQ(1, hits[i]) << "grid point " << i;
}

// ---- the fixture text through the backend ----------------------------------

TEST(KernelText, ListsExpandInOneOrderAndTextEmbedsThePrelude)
{
    ASSERT_EQ(2, kFxaCount);
    ASSERT_EQ(1, kFxbCount);
    EXPECT_STREQ("k_fx_hash", kFxaNames[0]);
    EXPECT_STREQ("k_fx_scale", kFxaNames[1]);
    EXPECT_STREQ("k_fx_wrap", kFxbNames[0]);
    for (int i = 0; i < kFxaCount; ++i)
        EXPECT_NE(nullptr, kFxaTab[i]);
    EXPECT_NE(nullptr, kFxbTab[0]);

    // The string is the text as Metal gets it: the prelude inlined in place
    // of its include, once, after the first parameter block.
    std::string text = kNrFixtureText;
    EXPECT_EQ(std::string::npos, text.find("#include \"nr_prelude.h\""));
    size_t block = text.find("typedef struct FXA");
    size_t prelude = text.find("#define NR_KERN_PRELUDE_H");
    size_t kern = text.find("NR_KERNEL(k_fx_hash)");
    ASSERT_NE(std::string::npos, block);
    ASSERT_NE(std::string::npos, prelude);
    ASSERT_NE(std::string::npos, kern);
    EXPECT_LT(block, prelude);
    EXPECT_LT(prelude, kern);
    EXPECT_EQ(text.rfind("#define NR_KERN_PRELUDE_H"), prelude);
    EXPECT_NE(std::string::npos, text.find("#include <metal_stdlib>"));
    EXPECT_NE(std::string::npos, text.find("#define FXB_KERNEL_LIST(X) X(k_fx_wrap)\n"));
}

TEST_F(EmuTest, TwoFamiliesRunWithTheirOwnParameterBlocks)
{
    const int W = 37, H = 70;  // 70 rows: split over threads
    NREmuContext ctx = {kFxaTab, kFxaCount, 4};
    NRBackend ops;
    nr_emu_backend(&ctx, &ops);

    NRBuffer hash = ops.alloc(ops.ctx, sizeof(float) * W * H * 2);
    NRBuffer coord = ops.alloc(ops.ctx, sizeof(float) * W * H);
    NRBuffer scaled = ops.alloc(ops.ctx, sizeof(float) * W * H);
    NRBuffer grid = ops.alloc(ops.ctx, sizeof(float) * W * H);
    ASSERT_TRUE(hash && coord && scaled && grid);

    FXA pa = {W, H, 0.5f, 0x9e3779b9u};
    NRA a = {};
    NRBuffer b_hash[] = {hash, coord};
    ASSERT_EQ(0, ops.run(ops.ctx, 0, W, H, b_hash, 2, &pa, sizeof pa, &a));
    EXPECT_EQ(W, a.gw);
    EXPECT_EQ(H, a.gh);
    EXPECT_GT(gStarts, 0);

    a.f[0] = 3.0f;
    NRBuffer b_scale[] = {hash, scaled, grid};  // slot 3 left to the dummy
    ASSERT_EQ(0, ops.run(ops.ctx, 1, W, H, b_scale, 3, &pa, sizeof pa, &a));

    const float *ph = static_cast<const float *>(hash);
    const float *pc = static_cast<const float *>(coord);
    const float *ps = static_cast<const float *>(scaled);
    const float *pg = static_cast<const float *>(grid);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            int i = y * W + x;
            uint32_t want = ref_hmix(static_cast<uint32_t>(i) ^ pa.seed);
            uint32_t got = static_cast<uint32_t>(ph[i]) | (static_cast<uint32_t>(ph[W * H + i]) << 16);
            ASSERT_EQ(want, got) << x << "," << y;
            ASSERT_EQ(static_cast<float>(x + 1000 * y), pc[i]);
            ASSERT_EQ(ph[i] * 0.5f + 3.0f, ps[i]);
            ASSERT_EQ(static_cast<float>(W * 10000 + H), pg[i]);
        }

    // Family B on its own table: a one-row grid split over its columns.
    NREmuContext ctxb = {kFxbTab, kFxbCount, 4};
    NRBackend opsb;
    nr_emu_backend(&ctxb, &opsb);
    const int N = 300;
    NRBuffer row = opsb.alloc(opsb.ctx, sizeof(float) * N);
    FXB pb = {0.25f, 7};
    NRA ab = {};
    ab.i[0] = 150;
    ASSERT_EQ(0, opsb.run(opsb.ctx, 0, N, 1, &row, 1, &pb, sizeof pb, &ab));
    const float *pr = static_cast<const float *>(row);
    for (int x = 0; x < N; ++x) {
        int r = (x - 150) % 7;
        if (r < 0)
            r += 7;
        ASSERT_EQ(static_cast<float>(r) + 0.25f, pr[x]) << x;
    }
    EXPECT_EQ(-1, opsb.run(opsb.ctx, 1, N, 1, &row, 1, &pb, sizeof pb, &ab));

    for (NRBuffer b : {hash, coord, scaled, grid})
        ops.release(ops.ctx, b);
    opsb.release(opsb.ctx, row);
}

// ---- chunking -------------------------------------------------------------

TEST_F(EmuTest, ChunksFollowTheSplitRule)
{
    struct Case {
        int w, h, threads;
        int chunks;
    };
    const Case cases[] = {
        {3000, 63, 8, 1},   // fewer than 64 rows: the caller alone
        {4096, 1, 8, 8},    // one row split over columns
        {63, 1, 8, 1},      // one short row
        {5, 100, 3, 3},     // [0,33) [33,66) [66,100)
        {2, 64, 1, 1},
        {2, 1000, 100, 32}, // at most 32 chunks
        {2, 1000, 20, 20},  // more chunks than pool workers
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " threads=" << c.threads);
        EXPECT_EQ(c.chunks, record(c.w, c.h, c.threads));
        expect_exact_cover(c.w, c.h);
        std::vector<pthread_t> seen;
        for (const Call &k : gCalls)
            if (std::none_of(seen.begin(), seen.end(),
                             [&](pthread_t t) { return pthread_equal(t, k.thread); }))
                seen.push_back(k.thread);
        EXPECT_LE(seen.size(), static_cast<size_t>(std::min(c.chunks, kWorkers)));
        if (c.h > 1)
            expect_chunks_whole(c.h, c.chunks);
        for (const Call &k : gCalls) {
            if ((c.h == 1 ? k.x0 : k.y) == 0) {
                EXPECT_TRUE(pthread_equal(k.thread, pthread_self())) << "chunk 0 on the caller";
            }
        }
    }
    // The pool's threads were started once, not per dispatch.
    EXPECT_EQ(kWorkers - 1, gStarts);
}

TEST_F(EmuTest, OneRowGridGivesOneCallPerChunk)
{
    EXPECT_EQ(8, record(4096, 1, 8));
    ASSERT_EQ(8u, gCalls.size());
    std::sort(gCalls.begin(), gCalls.end(), [](const Call &a, const Call &b) { return a.x0 < b.x0; });
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(512 * i, gCalls[i].x0);
        EXPECT_EQ(512 * (i + 1), gCalls[i].x1);
        EXPECT_EQ(0, gCalls[i].y);
    }
}

TEST_F(EmuTest, RowChunksAreContiguousPerThread)
{
    EXPECT_EQ(3, record(5, 100, 3));
    for (const Call &k : gCalls) {
        EXPECT_EQ(0, k.x0);
        EXPECT_EQ(5, k.x1);
    }
    expect_chunks_whole(100, 3);
}

TEST_F(EmuTest, PoolWorkerCountWhenThreadsIsZero)
{
    nr_pool_set_workers(5);
    EXPECT_EQ(5, record(3, 500, 0));
    expect_chunks_whole(500, 5);
    EXPECT_EQ(5, record(3, 500, -2));
    expect_exact_cover(3, 500);
    nr_pool_set_workers(40);
    EXPECT_EQ(32, record(3, 500, 0));
    expect_chunks_whole(500, 32);
}

TEST_F(EmuTest, FailedThreadStartRunsItsChunkInline)
{
    // No pool thread starts: all rows run on the caller, chunk 0 first, then
    // the other chunks in order, which is plain row order.
    restart_pool(~0u);
    EXPECT_EQ(4, record(4, 200, 4));
    expect_exact_cover(4, 200);
    ASSERT_EQ(200u, gCalls.size());
    for (int y = 0; y < 200; ++y) {
        EXPECT_EQ(y, gCalls[y].y);
        EXPECT_TRUE(pthread_equal(gCalls[y].thread, pthread_self()));
    }

    // Some starts fail: the fixture kernel's output does not change.
    const int W = 33, H = 131;
    FXA pa = {W, H, 1.0f, 77u};
    NREmuContext ctx = {kFxaTab, kFxaCount, 6};
    NRBackend ops;
    nr_emu_backend(&ctx, &ops);
    std::vector<float> out[2];
    for (int pass = 0; pass < 2; ++pass) {
        restart_pool(pass == 0 ? 0u : 0x4u);  // the third start fails: two threads
        NRBuffer b[2] = {ops.alloc(ops.ctx, sizeof(float) * W * H * 2),
                         ops.alloc(ops.ctx, sizeof(float) * W * H)};
        NRA a = {};
        ASSERT_EQ(0, ops.run(ops.ctx, 0, W, H, b, 2, &pa, sizeof pa, &a));
        const float *p = static_cast<const float *>(b[0]);
        out[pass].assign(p, p + W * H * 2);
        ops.release(ops.ctx, b[0]);
        ops.release(ops.ctx, b[1]);
    }
    EXPECT_EQ(2, nr_pool_thread_count());
    EXPECT_EQ(out[0], out[1]);
}

// ---- zero-size, bad ids, slots ---------------------------------------------

TEST_F(EmuTest, EmptyGridAndBadKernelIds)
{
    NREmuContext ctx = {kRecordTab, 2, 2};
    NRBackend ops;
    nr_emu_backend(&ctx, &ops);
    struct Case {
        int kernel, w, h, want;
    };
    const Case cases[] = {
        {99, 0, 10, 0}, {99, 10, 0, 0}, {-5, -1, 5, 0}, {0, 5, -3, 0},  // empty grid first
        {2, 4, 4, -1},  {-1, 4, 4, -1}, {1000000, 4, 4, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "kernel " << c.kernel << " " << c.w << "x" << c.h);
        gCalls.clear();
        NRA a = {};
        a.gw = -7;
        a.gh = -8;
        EXPECT_EQ(c.want, ops.run(ops.ctx, c.kernel, c.w, c.h, nullptr, 0, nullptr, 0, &a));
        EXPECT_EQ(-7, a.gw);  // block untouched
        EXPECT_EQ(-8, a.gh);
        EXPECT_TRUE(gCalls.empty());
    }
}

TEST_F(EmuTest, KernelLessContextsRunNothing)
{
    const NRThunk holes[] = {record_thunk, nullptr};
    const NREmuContext contexts[] = {
        {nullptr, 0, 0},   // no table
        {kRecordTab, 0, 0},  // a count of 0
        {nullptr, 3, 0},   // a count without a table
        {holes, 2, 0},     // id 1 has no thunk
    };
    for (const NREmuContext &c : contexts) {
        NREmuContext ctx = c;
        NRBackend ops;
        nr_emu_backend(&ctx, &ops);
        NRA a = {};
        EXPECT_EQ(-1, ops.run(ops.ctx, 1, 8, 8, nullptr, 0, nullptr, 0, &a));
        EXPECT_EQ(0, a.gw);
        EXPECT_EQ(0, ops.sync(ops.ctx));
    }
    EXPECT_TRUE(gCalls.empty());
}

TEST_F(EmuTest, MissingSlotsGetTheZeroDummy)
{
    NREmuContext ctx = {kRecordTab, 2, 1};
    NRBackend ops;
    nr_emu_backend(&ctx, &ops);
    float mine[4] = {1, 2, 3, 4};
    NRBuffer bufs[10] = {mine, nullptr, mine, nullptr, nullptr, nullptr, nullptr, nullptr, mine, mine};
    FXA p = {};
    NRA a = {};

    // nbuf 0, a negative nbuf and no array at all: the dummy everywhere.
    for (int nbuf : {0, -1}) {
        gCalls.clear();
        ASSERT_EQ(0, ops.run(ops.ctx, 0, 2, 2, bufs, nbuf, &p, sizeof p, &a));
        ASSERT_FALSE(gCalls.empty());
        for (int k = 0; k < 8; ++k) {
            ASSERT_NE(nullptr, gCalls[0].slots[k]);
            EXPECT_EQ(gCalls[0].slots[0], gCalls[0].slots[k]);
        }
    }
    gCalls.clear();
    ASSERT_EQ(0, ops.run(ops.ctx, 0, 2, 2, nullptr, 5, &p, sizeof p, &a));
    float *dummy = gCalls[0].slots[0];
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(0.0f, dummy[i]);

    // NULL entries inside nbuf get the dummy; entries past the eighth are ignored.
    gCalls.clear();
    ASSERT_EQ(0, ops.run(ops.ctx, 0, 2, 2, bufs, 10, &p, sizeof p, &a));
    const Call &c = gCalls[0];
    EXPECT_EQ(mine, c.slots[0]);
    EXPECT_EQ(dummy, c.slots[1]);
    EXPECT_EQ(mine, c.slots[2]);
    for (int k = 3; k < 8; ++k)
        EXPECT_EQ(dummy, c.slots[k]);
    EXPECT_EQ(&p, c.params);  // passed through
    EXPECT_EQ(&a, c.args);

    // No argument block at all still runs, on a block of its own.
    gCalls.clear();
    EXPECT_EQ(0, ops.run(ops.ctx, 0, 3, 2, nullptr, 0, nullptr, 0, nullptr));
    ASSERT_FALSE(gCalls.empty());
    EXPECT_EQ(3, gCalls[0].args->gw);
}

// ---- buffers ----------------------------------------------------------------

TEST(EmuBuffers, TableAllocCopyAndUpload)
{
    NRBackend ops;
    memset(&ops, 0xff, sizeof ops);
    NREmuContext ctx = {nullptr, 0, 0};
    nr_emu_backend(&ctx, &ops);
    EXPECT_EQ(&ctx, ops.ctx);
    EXPECT_EQ(NR_KIND_CPU, ops.kind);
    ASSERT_TRUE(ops.alloc && ops.alloc_shared && ops.release && ops.run && ops.copy && ops.sync);

    // Sizes round up to whole floats, zero-filled (the sanitizer build checks
    // the bounds of these writes).
    for (size_t bytes : {size_t(0), size_t(1), size_t(5), size_t(8), size_t(4097)}) {
        size_t floats = bytes == 0 ? 1 : (bytes + 3) / 4;
        float *p = static_cast<float *>(ops.alloc(ops.ctx, bytes));
        ASSERT_NE(nullptr, p);
        for (size_t i = 0; i < floats; ++i) {
            EXPECT_EQ(0.0f, p[i]);
            p[i] = 1.0f;
        }
        ops.release(ops.ctx, p);
    }
    void *cpu = reinterpret_cast<void *>(1);
    NRBuffer s = ops.alloc_shared(ops.ctx, 12, &cpu);
    EXPECT_EQ(s, cpu);
    NRBuffer z = ops.alloc_shared(ops.ctx, 0, nullptr);
    EXPECT_NE(nullptr, z);
    ops.release(ops.ctx, z);
    EXPECT_EQ(nullptr, ops.alloc(ops.ctx, SIZE_MAX));
    cpu = reinterpret_cast<void *>(1);
    EXPECT_EQ(nullptr, ops.alloc_shared(ops.ctx, SIZE_MAX - 2, &cpu));
    EXPECT_EQ(nullptr, cpu);
    ops.release(ops.ctx, nullptr);

    // Copies move bytes, overlapping ranges included.
    char *c = static_cast<char *>(s);
    memcpy(c, "abcdefghijk", 12);
    EXPECT_EQ(0, ops.copy(ops.ctx, s, 0, s, 2, 8));
    EXPECT_EQ(0, memcmp(c, "ababcdefghk", 12));
    EXPECT_EQ(0, ops.copy(ops.ctx, nullptr, 0, nullptr, 0, 0));
    EXPECT_EQ(-1, ops.copy(ops.ctx, nullptr, 0, s, 0, 4));
    EXPECT_EQ(0, ops.sync(ops.ctx));
    ops.release(ops.ctx, s);

    // Uploads: bytes copied; length 0 gives 4 zero bytes; no source copies nothing.
    const float src[3] = {1.5f, -2.0f, 7.0f};
    float *u = static_cast<float *>(nr_upload(&ops, src, sizeof src));
    ASSERT_NE(nullptr, u);
    EXPECT_EQ(0, memcmp(u, src, sizeof src));
    ops.release(ops.ctx, u);
    u = static_cast<float *>(nr_upload(&ops, src, 0));
    ASSERT_NE(nullptr, u);
    EXPECT_EQ(0.0f, u[0]);
    ops.release(ops.ctx, u);
    u = static_cast<float *>(nr_upload(&ops, nullptr, 16));
    ASSERT_NE(nullptr, u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(0.0f, u[i]);
    ops.release(ops.ctx, u);
    EXPECT_EQ(nullptr, nr_upload(nullptr, src, 4));
}

// A backend whose shared buffers come back without a CPU pointer.
int gFakeReleased = 0;
char gFakeBuffer[16];
NRBuffer fake_alloc_shared(void *, size_t, void **cpu)
{
    if (cpu)
        *cpu = nullptr;
    return gFakeBuffer;
}
void fake_release(void *, NRBuffer b)
{
    if (b == gFakeBuffer)
        ++gFakeReleased;
}

TEST(EmuBuffers, UploadWithoutCpuPointerGivesNoneAndReleases)
{
    NRBackend ops = {};
    ops.alloc_shared = fake_alloc_shared;
    ops.release = fake_release;
    gFakeReleased = 0;
    char src[8] = {};
    EXPECT_EQ(nullptr, nr_upload(&ops, src, sizeof src));
    EXPECT_EQ(1, gFakeReleased);
}

}  // namespace
