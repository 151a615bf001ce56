// The worker pool: persistent threads that run the bands of row passes.
//
// One mutex guards everything: the queue of passes that still have bands no
// one has claimed, each pass's claim and finish counters, and the thread
// list.  Bands are coarse (a pass has at most a few dozen), so a lock per
// claim costs nothing next to the band itself.
//
// A pass is queued only for its bands 1 .. n-1; the caller runs band 0, then
// claims what is still unclaimed of its own pass, then waits for the bands
// workers are running.  Nothing a caller waits for is ever queued behind
// another pass, which is what keeps concurrent and nested passes free of
// deadlock.
#include "nr_pool.h"
#include "nr_pool_hooks.h"

#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <unistd.h>

namespace {

struct Pass {
    NRPoolBandFn fn;
    void *ctx;
    int nbands;
    int next;     // next band nobody has claimed
    int pending;  // bands not finished yet
    pthread_cond_t done;
    Pass *link;   // queue of passes with unclaimed bands
};

constexpr int kMaxThreads = NR_POOL_MAX_WORKERS - 1;

pthread_mutex_t gMu = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gWork = PTHREAD_COND_INITIALIZER;  // workers allowed to take bands wait here
pthread_cond_t gIdle = PTHREAD_COND_INITIALIZER;  // workers beyond the worker count wait here
Pass *gHead = nullptr;
Pass *gTail = nullptr;
pthread_t gTid[kMaxThreads];
int gThreads = 0;     // threads running
int gTried = 0;       // most threads ever asked for since the last shutdown
bool gStopping = false;
int gWant = 0;        // the host's count, 0 for the affinity mask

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

int workers_locked()
{
    if (gWant > 0)
        return gWant;
    pthread_once(&gCpuOnce, read_cpus);
    return gCpus;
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
}

// Claims the next band of p (p has one); unqueues p when that was its last.
int claim_locked(Pass *p)
{
    int b = p->next++;
    if (p->next >= p->nbands)
        unlink_locked(p);
    return b;
}

void finish_locked(Pass *p)
{
    if (--p->pending == 0)
        pthread_cond_signal(&p->done);
}

void *worker_main(void *arg)
{
    const int index = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    pthread_mutex_lock(&gMu);
    for (;;) {
        if (gStopping)
            break;
        if (index >= workers_locked() - 1) {
            pthread_cond_wait(&gIdle, &gMu);
            continue;
        }
        Pass *p = gHead;
        if (!p) {
            pthread_cond_wait(&gWork, &gMu);
            continue;
        }
        int b = claim_locked(p);
        pthread_mutex_unlock(&gMu);
        p->fn(p->ctx, b);
        pthread_mutex_lock(&gMu);
        finish_locked(p);
    }
    pthread_mutex_unlock(&gMu);
    return nullptr;
}

// Starts threads up to the worker count minus the caller, once per count:
// a start that fails is not retried until the count grows or the pool is
// shut down.
void grow_locked()
{
    int want = workers_locked() - 1;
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
    pthread_mutex_lock(&gMu);
    int n = workers_locked();
    pthread_mutex_unlock(&gMu);
    return n;
}

extern "C" void nr_pool_set_workers(int n)
{
    if (n < 0)
        n = 0;
    if (n > NR_POOL_MAX_WORKERS)
        n = NR_POOL_MAX_WORKERS;
    pthread_mutex_lock(&gMu);
    gWant = n;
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
    if (gStopping) {  // another shutdown is joining
        pthread_mutex_unlock(&gMu);
        return;
    }
    gStopping = true;
    int n = gThreads;
    pthread_cond_broadcast(&gWork);
    pthread_cond_broadcast(&gIdle);
    pthread_mutex_unlock(&gMu);
    for (int i = 0; i < n; ++i)
        pthread_join(gTid[i], nullptr);
    pthread_mutex_lock(&gMu);
    gThreads = 0;
    gTried = 0;
    gStopping = false;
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
    p.next = 1;  // band 0 is the caller's
    p.pending = nbands;
    p.link = nullptr;
    pthread_cond_init(&p.done, nullptr);

    pthread_mutex_lock(&gMu);
    if (!gStopping)
        grow_locked();
    int helpers = workers_locked() - 1;
    if (helpers > gThreads)
        helpers = gThreads;
    if (helpers > nbands - 1)
        helpers = nbands - 1;
    if (helpers > 0 && !gStopping) {
        if (gTail)
            gTail->link = &p;
        else
            gHead = &p;
        gTail = &p;
        for (int i = 0; i < helpers; ++i)
            pthread_cond_signal(&gWork);
    }
    pthread_mutex_unlock(&gMu);

    fn(ctx, 0);

    pthread_mutex_lock(&gMu);
    finish_locked(&p);
    while (p.next < p.nbands) {
        int b = claim_locked(&p);
        pthread_mutex_unlock(&gMu);
        fn(ctx, b);
        pthread_mutex_lock(&gMu);
        finish_locked(&p);
    }
    while (p.pending > 0)
        pthread_cond_wait(&p.done, &gMu);
    pthread_mutex_unlock(&gMu);
    pthread_cond_destroy(&p.done);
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
