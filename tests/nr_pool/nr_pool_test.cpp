// The worker pool: partitions, results for any worker count, 0 and 1 bands,
// threads started once, failed starts, nested and concurrent passes; the
// kept work blocks.
#include "nr_blocks.h"
#include "nr_pool.h"
#include "nr_pool_hooks.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::atomic<int> gStarts{0};
std::atomic<int> gFailAfter{-1};  // starts allowed before every further one fails; -1: none fail

int counting_start(pthread_t *t, void *(*fn)(void *), void *arg)
{
    int i = gStarts++;
    int allow = gFailAfter.load();
    if (allow >= 0 && i >= allow)
        return 11;  // EAGAIN
    return nr_pool_thread_start_default(t, fn, arg);
}

// Every test starts from a pool without threads, the affinity count and the
// counting start; and leaves it the same way.
class Pool : public testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override
    {
        reset();
        nr_pool_thread_start = nr_pool_thread_start_default;
    }
    static void reset(int fail_after = -1)
    {
        nr_pool_shutdown();
        nr_pool_set_workers(0);
        gStarts = 0;
        gFailAfter = fail_after;
        nr_pool_thread_start = counting_start;
    }
};

uint32_t mix(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

// A row pass whose result depends on the band partition (a running value
// restarted at each band's first row) but not on which thread runs a band.
struct Smear {
    int w, h;
    std::vector<float> out;
    std::vector<std::atomic<int>> *hits;
};

void smear_rows(void *p, int first, int end)
{
    Smear *s = static_cast<Smear *>(p);
    float acc = 0.0f;
    for (int y = first; y < end; ++y) {
        if (s->hits)
            ++(*s->hits)[y];
        for (int x = 0; x < s->w; ++x) {
            float v = static_cast<float>(mix(static_cast<uint32_t>(y * s->w + x)) >> 8) * (1.0f / 16777216.0f);
            acc = acc * 0.731f + v * 0.269f;
            s->out[static_cast<size_t>(y) * s->w + x] = acc;
        }
    }
}

std::vector<float> smear(int w, int h, int nbands)
{
    Smear s{w, h, std::vector<float>(static_cast<size_t>(w) * h, -1.0f), nullptr};
    nr_pool_rows(h, nbands, smear_rows, &s);
    return s.out;
}

// The same partition run band after band on this thread.
std::vector<float> smear_serial(int w, int h, int nbands)
{
    Smear s{w, h, std::vector<float>(static_cast<size_t>(w) * h, -1.0f), nullptr};
    if (nbands > h)
        nbands = h;
    if (nbands < 1)
        nbands = 1;
    for (int b = 0; b < nbands; ++b) {
        int f, e;
        nr_pool_band(h, nbands, b, &f, &e);
        if (f < e)
            smear_rows(&s, f, e);
    }
    return s.out;
}

struct BandLog {
    std::vector<pthread_t> by;  // thread that ran each band
    std::vector<int> runs;      // times each band ran
    std::mutex mu;
};

void log_band(void *p, int band)
{
    BandLog *l = static_cast<BandLog *>(p);
    std::lock_guard<std::mutex> g(l->mu);
    l->by[band] = pthread_self();
    ++l->runs[band];
}

int affinity_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 4;
    int n = CPU_COUNT(&set);
    return n > NR_POOL_MAX_WORKERS ? NR_POOL_MAX_WORKERS : n;
}

}  // namespace

TEST(PoolBands, ContiguousBandsCoverTheItemsOnce)
{
    struct Case {
        int n, nbands;
        std::vector<int> bounds;  // band i is [bounds[i], bounds[i + 1])
    };
    const Case cases[] = {
        {100, 3, {0, 33, 66, 100}},
        {64, 8, {0, 8, 16, 24, 32, 40, 48, 56, 64}},
        {10, 3, {0, 3, 6, 10}},
        {5, 1, {0, 5}},
        {2000000000, 3, {0, 666666666, 1333333333, 2000000000}},  // 64-bit products
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " items in " << c.nbands);
        for (int i = 0; i < c.nbands; ++i) {
            int f = -1, e = -1;
            nr_pool_band(c.n, c.nbands, i, &f, &e);
            EXPECT_EQ(c.bounds[i], f);
            EXPECT_EQ(c.bounds[i + 1], e);
        }
    }
}

TEST_F(Pool, WorkerCountFollowsAffinityThenTheHost)
{
    EXPECT_EQ(affinity_cpus(), nr_pool_workers());
    nr_pool_set_workers(3);
    EXPECT_EQ(3, nr_pool_workers());
    nr_pool_set_workers(1000);
    EXPECT_EQ(NR_POOL_MAX_WORKERS, nr_pool_workers());
    nr_pool_set_workers(0);
    EXPECT_EQ(affinity_cpus(), nr_pool_workers());
    nr_pool_set_workers(-5);
    EXPECT_EQ(affinity_cpus(), nr_pool_workers());
}

TEST_F(Pool, NoBandsReturnAtOnceAndOneBandRunsInline)
{
    int calls = 0;
    auto count = [](void *p, int) { ++*static_cast<int *>(p); };
    nr_pool_run(0, count, &calls);
    nr_pool_run(-3, count, &calls);
    EXPECT_EQ(0, calls);
    nr_pool_rows(0, 8, [](void *p, int, int) { ++*static_cast<int *>(p); }, &calls);
    EXPECT_EQ(0, calls);

    BandLog l;
    l.by.assign(1, pthread_t());
    l.runs.assign(1, 0);
    nr_pool_run(1, log_band, &l);
    EXPECT_EQ(1, l.runs[0]);
    EXPECT_TRUE(pthread_equal(pthread_self(), l.by[0]));
    // Neither starts a thread.
    EXPECT_EQ(0, gStarts.load());
    EXPECT_EQ(0, nr_pool_thread_count());

    // One item, or one band, is a single call on the caller.
    struct R { int f = -1, e = -1, calls = 0; } r;
    auto rec = [](void *p, int f, int e) {
        R *q = static_cast<R *>(p);
        q->f = f;
        q->e = e;
        ++q->calls;
    };
    nr_pool_rows(1, 8, rec, &r);
    EXPECT_EQ(1, r.calls);
    EXPECT_EQ(0, r.f);
    EXPECT_EQ(1, r.e);
    r = R();
    nr_pool_rows(500, 1, rec, &r);
    EXPECT_EQ(1, r.calls);
    EXPECT_EQ(500, r.e);
    EXPECT_EQ(0, gStarts.load());
}

TEST_F(Pool, SameBitsForAnyWorkerCount)
{
    const int W = 97, H = 301;
    for (int nb : {2, 3, 8, 16, 64, 400}) {
        std::vector<float> want = smear_serial(W, H, nb);
        for (int w = 1; w <= 16; ++w) {
            nr_pool_set_workers(w);
            ASSERT_TRUE(smear(W, H, nb) == want) << nb << " bands on " << w << " workers";
        }
    }
}

TEST_F(Pool, EveryBandRunsOnceBandZeroOnTheCaller)
{
    nr_pool_set_workers(6);
    const int N = 40;
    for (int rep = 0; rep < 50; ++rep) {
        BandLog l;
        l.by.assign(N, pthread_t());
        l.runs.assign(N, 0);
        nr_pool_run(N, log_band, &l);
        for (int b = 0; b < N; ++b)
            ASSERT_EQ(1, l.runs[b]) << "band " << b;
        ASSERT_TRUE(pthread_equal(pthread_self(), l.by[0]));
        // At most the worker count of distinct threads took part.
        std::vector<pthread_t> seen;
        for (pthread_t t : l.by) {
            bool known = false;
            for (pthread_t s : seen)
                known = known || pthread_equal(s, t);
            if (!known)
                seen.push_back(t);
        }
        ASSERT_LE(seen.size(), 6u);
    }
}

TEST_F(Pool, ThreadsStartOnceForManyPasses)
{
    nr_pool_set_workers(5);
    const int W = 16, H = 200;
    std::vector<float> want = smear_serial(W, H, 5);
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(smear(W, H, 5) == want);
    EXPECT_EQ(4, gStarts.load());
    EXPECT_EQ(4, nr_pool_thread_count());

    // A larger count starts only the threads it lacks; a smaller one starts none.
    nr_pool_set_workers(8);
    smear(W, H, 8);
    EXPECT_EQ(7, gStarts.load());
    nr_pool_set_workers(2);
    ASSERT_TRUE(smear(W, H, 5) == want);
    EXPECT_EQ(7, gStarts.load());
    EXPECT_EQ(7, nr_pool_thread_count());
}

TEST_F(Pool, FailedThreadStartsRunTheBandsOnTheCaller)
{
    const int W = 31, H = 257;
    std::vector<float> want = smear_serial(W, H, 8);

    // No thread starts: every band on the caller, in band order.
    reset(0);
    nr_pool_set_workers(8);
    BandLog l;
    l.by.assign(8, pthread_t());
    l.runs.assign(8, 0);
    std::vector<int> order;
    struct Ordered {
        BandLog *l;
        std::vector<int> *order;
    } o{&l, &order};
    nr_pool_run(8, [](void *p, int b) {
        Ordered *q = static_cast<Ordered *>(p);
        log_band(q->l, b);
        q->order->push_back(b);
    }, &o);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}), order);
    for (pthread_t t : l.by)
        EXPECT_TRUE(pthread_equal(pthread_self(), t));
    EXPECT_EQ(0, nr_pool_thread_count());
    EXPECT_TRUE(smear(W, H, 8) == want);
    EXPECT_EQ(1, gStarts.load()) << "a failed start is not retried by every pass";

    // Two of seven start: the same bits.
    reset(2);
    nr_pool_set_workers(8);
    EXPECT_TRUE(smear(W, H, 8) == want);
    EXPECT_EQ(2, nr_pool_thread_count());
}

namespace {

// A band that itself runs a pass (nesting), over its own slice of rows.
struct Nest {
    int w, h;
    std::vector<float> out;
};

void nest_band(void *p, int band)
{
    Nest *n = static_cast<Nest *>(p);
    const int slice = n->h / 4;
    Smear s{n->w, slice, std::vector<float>(static_cast<size_t>(n->w) * slice), nullptr};
    nr_pool_rows(slice, 6, smear_rows, &s);
    std::memcpy(&n->out[static_cast<size_t>(band) * slice * n->w], s.out.data(), s.out.size() * sizeof(float));
}

}  // namespace

TEST_F(Pool, ConcurrentAndNestedPassesFinish)
{
    nr_pool_set_workers(4);  // fewer workers than passes in flight
    const int W = 40, H = 240;
    std::vector<float> want = smear_serial(W, H, 7);
    std::vector<float> slice = smear_serial(W, H / 4, 6);
    std::vector<float> nest_want;
    for (int b = 0; b < 4; ++b)
        nest_want.insert(nest_want.end(), slice.begin(), slice.end());

    std::atomic<int> bad{0};
    std::vector<std::thread> th;
    for (int t = 0; t < 8; ++t) {
        th.emplace_back([&, t] {
            for (int i = 0; i < 60; ++i) {
                if ((i + t) % 2) {
                    if (smear(W, H, 7) != want)
                        ++bad;
                } else {
                    Nest n{W, H, std::vector<float>(static_cast<size_t>(W) * H)};
                    nr_pool_run(4, nest_band, &n);
                    if (n.out != nest_want)
                        ++bad;
                }
            }
        });
    }
    for (std::thread &t : th)
        t.join();
    EXPECT_EQ(0, bad.load());
    EXPECT_EQ(3, nr_pool_thread_count());
}

TEST_F(Pool, ShutdownWhilePassesRunLosesNoBand)
{
    nr_pool_set_workers(4);
    const int W = 20, H = 300;
    std::vector<float> want = smear_serial(W, H, 4);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, passes{0};
    std::thread runner([&] {
        while (!stop) {
            if (smear(W, H, 4) != want)
                ++bad;
            ++passes;
        }
    });
    while (passes < 200)
        nr_pool_shutdown();
    stop = true;
    runner.join();
    EXPECT_EQ(0, bad.load());
}

// ---- kept work blocks --------------------------------------------------------

TEST(Blocks, SameSizeComesBackOthersAreFresh)
{
    nr_block_drop_all();
    const size_t big = (size_t)3 << 20;
    void *a = nr_block_take(big);
    ASSERT_NE(nullptr, a);
    static_cast<char *>(a)[big - 1] = 7;
    nr_block_give(a, big);
    void *b = nr_block_take(big + 4);  // another size: not the kept block
    EXPECT_NE(a, b);
    void *c = nr_block_take(big);
    EXPECT_EQ(a, c) << "the kept block of that size";
    nr_block_give(b, big + 4);
    nr_block_give(c, big);
    nr_block_give(nullptr, 10);

    // At most 32 blocks are kept: the oldest given go first.
    std::vector<void *> v;
    for (int i = 0; i < 40; ++i)
        v.push_back(nr_block_take(4096));
    for (void *p : v)
        nr_block_give(p, 4096);
    int back = 0;
    std::vector<void *> again;
    for (int i = 0; i < 40; ++i) {
        void *p = nr_block_take(4096);
        for (int k = 8; k < 40; ++k)
            back += p == v[k];
        again.push_back(p);
    }
    EXPECT_EQ(32, back);
    for (void *p : again)
        nr_block_give(p, 4096);

    // A block above the byte cap is freed at once (nothing kept for it).
    void *huge = nr_block_take((size_t)600 << 20);
    if (huge)
        nr_block_give(huge, (size_t)600 << 20);
    nr_block_drop_all();
}

// Callers with rules of their own share the one store: each rule's bounds,
// best fit, alignment and the off switch; the library's own bounds over all.
TEST(Blocks, RulesShareOneStoreWithTheirOwnBounds)
{
    nr_block_drop_all();
    const NRBlockRule fit = {3, (size_t)1 << 20, 0, 0, 1, 0};
    const NRBlockRule aligned = {4, (size_t)8 << 20, (size_t)1 << 20, 64, 0, 1};

    // Best fit: the shortest kept block at least as long serves, and says its length.
    size_t l1 = 0, l2 = 0, l3 = 0;
    void *a = nr_block_take_by(&fit, 1000, &l1);
    void *b = nr_block_take_by(&fit, 4000, &l2);
    void *c = nr_block_take_by(&fit, 2000, &l3);
    EXPECT_EQ(1000u, l1);
    EXPECT_EQ(4000u, l2);
    nr_block_give_by(&fit, a, l1);
    nr_block_give_by(&fit, b, l2);
    nr_block_give_by(&fit, c, l3);
    size_t got = 0;
    void *d = nr_block_take_by(&fit, 1500, &got);
    EXPECT_EQ(c, d) << "2000 fits 1500 best";
    EXPECT_EQ(2000u, got);
    void *e = nr_block_take_by(&fit, 5000, &got);  // nothing that long: fresh
    EXPECT_TRUE(e != a && e != b);
    EXPECT_EQ(5000u, got);
    int n = 0;
    EXPECT_EQ(5000u, nr_block_kept(&fit, &n));
    EXPECT_EQ(2, n);
    // The default rule neither sees nor serves another rule's blocks.
    EXPECT_EQ(0u, nr_block_kept(nullptr, &n));
    void *x = nr_block_take(1000);
    EXPECT_NE(a, x);
    nr_block_give(x, 1000);
    EXPECT_EQ(1000u, nr_block_kept(nullptr, &n));

    // A rule's block count: the oldest of that rule go, the others' stay.
    nr_block_give_by(&fit, d, 2000);
    nr_block_give_by(&fit, e, 5000);  // a fourth: the oldest (1000) goes
    EXPECT_EQ(11000u, nr_block_kept(&fit, &n));
    EXPECT_EQ(3, n);
    EXPECT_EQ(1000u, nr_block_kept(nullptr, &n)) << "the default rule's block stays";
    // Its byte bound: a block over it is freed, never kept.
    nr_block_give_by(&fit, malloc((size_t)2 << 20), (size_t)2 << 20);
    EXPECT_EQ(11000u, nr_block_kept(&fit, &n));

    // Alignment: lengths in whole units, starts aligned, exact matches by unit.
    size_t la = 0;
    void *p = nr_block_take_by(&aligned, 100, &la);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(128u, la);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 64);
    nr_block_give_by(&aligned, p, la);
    EXPECT_EQ(p, nr_block_take_by(&aligned, 120, &la)) << "120 rounds to the same 128";
    nr_block_give_by(&aligned, p, 120);
    EXPECT_EQ(128u, nr_block_kept(&aligned, &n));
    // Longer than its largest: never kept.
    void *big = nr_block_take_by(&aligned, (size_t)2 << 20, &la);
    nr_block_give_by(&aligned, big, la);
    EXPECT_EQ(128u, nr_block_kept(&aligned, &n));
    // The off switch keeps nothing of such a rule.
    setenv("NARV_NO_POOL", "1", 1);
    void *q = nr_block_take_by(&aligned, 64, &la);
    nr_block_give_by(&aligned, q, la);
    EXPECT_EQ(128u, nr_block_kept(&aligned, &n));
    nr_block_give_by(&fit, malloc(64), 64);  // a rule without the switch still keeps
    EXPECT_EQ(7064u, nr_block_kept(&fit, &n)) << "its oldest (4000) made room";
    unsetenv("NARV_NO_POOL");

    // Dropping one rule's blocks leaves the others'.
    nr_block_drop_by(&fit);
    EXPECT_EQ(0u, nr_block_kept(&fit, &n));
    EXPECT_EQ(128u, nr_block_kept(&aligned, &n));
    EXPECT_EQ(1000u, nr_block_kept(nullptr, &n));

    // The library keeps at most 64 blocks over all rules: the oldest go.
    const NRBlockRule many = {64, (size_t)64 << 20, 0, 0, 0, 0};
    std::vector<void *> v;
    for (int i = 0; i < 70; ++i)
        v.push_back(nr_block_take_by(&many, 256, nullptr));
    for (void *m : v)
        nr_block_give_by(&many, m, 256);
    EXPECT_EQ(64u * 256, nr_block_kept(&many, &n));
    EXPECT_EQ(0u, nr_block_kept(nullptr, &n)) << "the oldest blocks went first";
    EXPECT_EQ(0u, nr_block_kept(&aligned, &n));
    nr_block_drop_all();
    EXPECT_EQ(0u, nr_block_kept(&many, &n));
}
