// The worker pool: persistent threads that run the bands of row passes.
//
// A pass is queued only for its bands 1 .. n-1; the caller runs band 0, then
// claims what is still unclaimed of its own pass, then waits for the bands
// workers are running.  Nothing a caller waits for is ever queued behind
// another pass, which is what keeps concurrent and nested passes free of
// deadlock.
//
// What a pass costs.  Engines run passes back to back (a frame is a chain of
// row passes with a little serial work between them), so the time between
// "pass queued" and "every worker busy" is what limits their scaling.  Three
// things keep it short:
//   - bands are claimed and finished with atomic counters, so a worker that
//     is already awake takes a band without waiting for the lock holder;
//   - a worker that runs out of bands keeps looking for the next pass for a
//     short while (kSpinNs) before it goes to sleep, so the next pass of the
//     same frame finds it awake instead of paying a futex wake-up (tens of
//     microseconds, far more on a loaded or virtual machine) per worker;
//   - the caller wakes only workers that are asleep, and waits for the last
//     bands by looking at the counter for a moment before it sleeps too.
//
// One mutex guards the queue of passes that still have bands no one has
// claimed, the sleeping counts and the thread list; the counters of a pass
// are atomics.  A Pass lives on its caller's stack: it stays in the queue
// only until its last band is claimed (the claimer unlinks it before running
// that band), and a worker's last touch of a pass is the decrement of its
// pending count, so the caller may return as soon as that count is 0.
#include "nr_pool.h"
#include "nr_pool_hooks.h"

#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

struct Pass {
    NRPoolBandFn fn;
    void *ctx;
    int nbands;
    std::atomic<int> next;     // next band nobody has claimed (may run past nbands)
    std::atomic<int> pending;  // bands not finished yet
    Pass *link;                // queue of passes with unclaimed bands (under gMu)
};

constexpr int kMaxThreads = NR_POOL_MAX_WORKERS - 1;

// How long an idle worker keeps looking for the next pass, and how long a
// caller looks at its pending count, before sleeping.
constexpr int64_t kSpinNs = 100000;
constexpr int64_t kWaitSpinNs = 100000;

pthread_mutex_t gMu = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gWork = PTHREAD_COND_INITIALIZER;  // workers allowed to take bands sleep here
pthread_cond_t gIdle = PTHREAD_COND_INITIALIZER;  // workers beyond the worker count sleep here
pthread_cond_t gDone = PTHREAD_COND_INITIALIZER;  // callers waiting for their last bands sleep here
Pass *gHead = nullptr;
Pass *gTail = nullptr;
std::atomic<Pass *> gFirst{nullptr};  // gHead, readable without the lock
pthread_t gTid[kMaxThreads];
int gThreads = 0;     // threads running
int gTried = 0;       // most threads ever asked for since the last shutdown
int gSleeping = 0;    // workers asleep on gWork
std::atomic<int> gDoneWaiters{0};  // callers asleep (or about to be) on gDone
std::atomic<bool> gStopping{false};
std::atomic<int> gWant{0};  // the host's count, 0 for the affinity mask

pthread_once_t gCpuOnce = PTHREAD_ONCE_INIT;
int gCpus = 1;

void read_cpus()
{
    long n = 0;
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        n = CPU_COUNT(&set);
#else
    n = sysconf(_SC_NPROCESSORS_ONLN);
#endif
    if (n < 1)
        n = 4;
    gCpus = n > NR_POOL_MAX_WORKERS ? NR_POOL_MAX_WORKERS : static_cast<int>(n);
}

int workers_now()
{
    int w = gWant.load(std::memory_order_relaxed);
    if (w > 0)
        return w;
    pthread_once(&gCpuOnce, read_cpus);
    return gCpus;
}

int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

void unlink_locked(Pass *p)
{
    Pass **at = &gHead;
    Pass *prev = nullptr;
    while (*at && *at != p) {
        prev = *at;
        at = &(*at)->link;
    }
    if (!*at)
        return;
    *at = p->link;
    if (gTail == p)
        gTail = prev;
    p->link = nullptr;
    gFirst.store(gHead, std::memory_order_release);
}

// One band of p finished.  The decrement is the last touch of p: whoever
// sees the count reach 0 wakes sleeping callers through the global gDone.
void finish(Pass *p)
{
    if (p->pending.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
        gDoneWaiters.load(std::memory_order_seq_cst) > 0) {
        pthread_mutex_lock(&gMu);
        pthread_cond_broadcast(&gDone);
        pthread_mutex_unlock(&gMu);
    }
}

// Looks for a queued pass for up to kSpinNs without the lock; true when one
// showed up (or the pool is stopping, or the count changed).
bool spin_for_work(int index)
{
    const int64_t until = now_ns() + kSpinNs;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (gFirst.load(std::memory_order_acquire) || gStopping.load(std::memory_order_relaxed))
                return true;
            cpu_relax();
        }
        if (index >= workers_now() - 1 || now_ns() >= until)
            return false;
    }
}

void *worker_main(void *arg)
{
    const int index = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    pthread_mutex_lock(&gMu);
    for (;;) {
        if (gStopping.load(std::memory_order_relaxed))
            break;
        if (index >= workers_now() - 1) {
            pthread_cond_wait(&gIdle, &gMu);
            continue;
        }
        Pass *p = gHead;
        if (!p) {
            pthread_mutex_unlock(&gMu);
            bool found = spin_for_work(index);
            pthread_mutex_lock(&gMu);
            if (found || gHead || gStopping.load(std::memory_order_relaxed))
                continue;
            ++gSleeping;
            pthread_cond_wait(&gWork, &gMu);
            --gSleeping;
            continue;
        }
        int b = p->next.fetch_add(1, std::memory_order_acq_rel);
        if (b >= p->nbands) {  // its caller took the rest and is about to unlink it
            unlink_locked(p);
            continue;
        }
        if (b == p->nbands - 1)
            unlink_locked(p);
        pthread_mutex_unlock(&gMu);
        p->fn(p->ctx, b);
        finish(p);
        pthread_mutex_lock(&gMu);
    }
    pthread_mutex_unlock(&gMu);
    return nullptr;
}

// Starts threads up to the worker count minus the caller, once per count:
// a start that fails is not retried until the count grows or the pool is
// shut down.
void grow_locked()
{
    int want = workers_now() - 1;
    if (want > kMaxThreads)
        want = kMaxThreads;
    if (want <= gTried)
        return;
    gTried = want;
    NRPoolThreadStart start = nr_pool_thread_start ? nr_pool_thread_start
                                                   : nr_pool_thread_start_default;
    while (gThreads < want) {
        void *arg = reinterpret_cast<void *>(static_cast<intptr_t>(gThreads));
        if (start(&gTid[gThreads], worker_main, arg) != 0)
            break;
        ++gThreads;
    }
}

__attribute__((destructor)) void pool_unload()
{
    nr_pool_shutdown();
}

}  // namespace

extern "C" int nr_pool_thread_start_default(pthread_t *thread, void *(*fn)(void *), void *arg)
{
    return pthread_create(thread, nullptr, fn, arg);
}

extern "C" {
NRPoolThreadStart nr_pool_thread_start = nr_pool_thread_start_default;
}

extern "C" int nr_pool_workers(void)
{
    return workers_now();
}

extern "C" void nr_pool_set_workers(int n)
{
    if (n < 0)
        n = 0;
    if (n > NR_POOL_MAX_WORKERS)
        n = NR_POOL_MAX_WORKERS;
    pthread_mutex_lock(&gMu);
    gWant.store(n, std::memory_order_relaxed);
    pthread_cond_broadcast(&gIdle);  // threads now inside the count go back to work
    pthread_mutex_unlock(&gMu);
}

extern "C" int nr_pool_thread_count(void)
{
    pthread_mutex_lock(&gMu);
    int n = gThreads;
    pthread_mutex_unlock(&gMu);
    return n;
}

extern "C" void nr_pool_shutdown(void)
{
    pthread_mutex_lock(&gMu);
    if (gStopping.load(std::memory_order_relaxed)) {  // another shutdown is joining
        pthread_mutex_unlock(&gMu);
        return;
    }
    gStopping.store(true, std::memory_order_relaxed);
    int n = gThreads;
    pthread_cond_broadcast(&gWork);
    pthread_cond_broadcast(&gIdle);
    pthread_mutex_unlock(&gMu);
    for (int i = 0; i < n; ++i)
        pthread_join(gTid[i], nullptr);
    pthread_mutex_lock(&gMu);
    gThreads = 0;
    gTried = 0;
    gStopping.store(false, std::memory_order_relaxed);
    pthread_mutex_unlock(&gMu);
}

extern "C" void nr_pool_run(int nbands, NRPoolBandFn fn, void *ctx)
{
    if (nbands <= 0 || !fn)
        return;
    if (nbands == 1) {
        fn(ctx, 0);
        return;
    }

    Pass p;
    p.fn = fn;
    p.ctx = ctx;
    p.nbands = nbands;
    p.next.store(1, std::memory_order_relaxed);  // band 0 is the caller's
    p.pending.store(nbands, std::memory_order_relaxed);
    p.link = nullptr;

    pthread_mutex_lock(&gMu);
    const bool stopping = gStopping.load(std::memory_order_relaxed);
    if (!stopping)
        grow_locked();
    int helpers = workers_now() - 1;
    if (helpers > gThreads)
        helpers = gThreads;
    if (helpers > nbands - 1)
        helpers = nbands - 1;
    bool queued = helpers > 0 && !stopping;
    if (queued) {
        if (gTail)
            gTail->link = &p;
        else
            gHead = &p;
        gTail = &p;
        gFirst.store(gHead, std::memory_order_release);
        // Workers that are awake find the pass by themselves; wake sleepers
        // only for the helpers the awake ones cannot cover.
        int wake = helpers < gSleeping ? helpers : gSleeping;
        for (int i = 0; i < wake; ++i)
            pthread_cond_signal(&gWork);
    }
    pthread_mutex_unlock(&gMu);

    fn(ctx, 0);
    finish(&p);

    for (;;) {
        int b = p.next.fetch_add(1, std::memory_order_acq_rel);
        if (b >= nbands)
            break;
        if (b == nbands - 1 && queued) {
            pthread_mutex_lock(&gMu);
            unlink_locked(&p);
            pthread_mutex_unlock(&gMu);
        }
        fn(ctx, b);
        finish(&p);
    }
    // Every band is claimed.  Whoever claimed the last one unlinked the pass
    // before running it, so once the pending count is 0 no worker can reach p.

    if (p.pending.load(std::memory_order_acquire) > 0) {
        const int64_t until = now_ns() + kWaitSpinNs;
        while (p.pending.load(std::memory_order_acquire) > 0) {
            for (int i = 0; i < 64 && p.pending.load(std::memory_order_acquire) > 0; ++i)
                cpu_relax();
            if (now_ns() >= until)
                break;
        }
    }
    if (p.pending.load(std::memory_order_acquire) > 0) {
        pthread_mutex_lock(&gMu);
        gDoneWaiters.fetch_add(1, std::memory_order_seq_cst);
        while (p.pending.load(std::memory_order_seq_cst) > 0)
            pthread_cond_wait(&gDone, &gMu);
        gDoneWaiters.fetch_sub(1, std::memory_order_relaxed);
        pthread_mutex_unlock(&gMu);
    }
}

extern "C" void nr_pool_band(int n, int nbands, int i, int *first, int *end)
{
    if (nbands < 1)
        nbands = 1;
    int64_t f = static_cast<int64_t>(i) * n / nbands;
    int64_t e = static_cast<int64_t>(i + 1) * n / nbands;
    if (first)
        *first = static_cast<int>(f);
    if (end)
        *end = static_cast<int>(e);
}

namespace {

struct RowPass {
    NRPoolRowFn fn;
    void *ctx;
    int n, nbands;
};

void row_band(void *arg, int band)
{
    const RowPass *r = static_cast<const RowPass *>(arg);
    int first, end;
    nr_pool_band(r->n, r->nbands, band, &first, &end);
    if (first < end)
        r->fn(r->ctx, first, end);
}

}  // namespace

extern "C" void nr_pool_rows(int n, int nbands, NRPoolRowFn fn, void *ctx)
{
    if (n <= 0 || !fn)
        return;
    if (nbands > n)
        nbands = n;  // the same non-empty bands, one item each
    if (nbands <= 1) {
        fn(ctx, 0, n);
        return;
    }
    RowPass r = {fn, ctx, n, nbands};
    nr_pool_run(nbands, row_band, &r);
}
