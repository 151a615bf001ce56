// CPU emulation backend: runs the C build of a kernel family behind the
// backend operations table, on short-lived threads per dispatch.
#include "nr.h"
#include "nr_hooks.h"

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

const int kMaxThreads = 32;
const uint64_t kMinSplit = 64;  // below this many rows (or columns) one thread
const uint32_t kQuietNaN = 0x7FC00000u;

// Bound to every slot a dispatch leaves empty.
float gDummy[16];

pthread_once_t gGarbageOnce = PTHREAD_ONCE_INIT;
int gGarbage = 0;

void read_garbage_switch()
{
    const char *v = getenv("NR_EMU_GARBAGE");
    gGarbage = (v && v[0] == '1') ? 1 : 0;
}

struct EmuChunk {
    NRThunk thunk;
    int w;
    int h;
    uint64_t start;
    uint64_t end;
    float *const *slots;
    const void *params;
    const NRA *args;
};

void run_chunk(const EmuChunk *c)
{
    if (c->h == 1) {
        c->thunk(static_cast<int>(c->start), static_cast<int>(c->end), 0, c->slots, c->params,
                 c->args);
        return;
    }
    for (uint64_t y = c->start; y < c->end; ++y)
        c->thunk(0, c->w, static_cast<int>(y), c->slots, c->params, c->args);
}

void *ethread(void *arg)
{
    run_chunk(static_cast<const EmuChunk *>(arg));
    return nullptr;
}

NRBuffer emu_alloc(void *, size_t bytes)
{
    size_t n = bytes == 0 ? 1 : bytes / 4 + (bytes % 4 != 0 ? 1 : 0);
    if (n > SIZE_MAX / 4)
        return nullptr;
    pthread_once(&gGarbageOnce, read_garbage_switch);
    if (!gGarbage)
        return calloc(n, 4);
    float *p = static_cast<float *>(malloc(n * 4));
    if (!p)
        return nullptr;
    float nan;
    memcpy(&nan, &kQuietNaN, sizeof nan);
    for (size_t i = 0; i < n; ++i)
        p[i] = nan;
    return p;
}

NRBuffer emu_alloc_shared(void *ctx, size_t bytes, void **cpu)
{
    NRBuffer b = emu_alloc(ctx, bytes);
    if (cpu)
        *cpu = b;
    return b;
}

void emu_release(void *, NRBuffer buf)
{
    free(buf);
}

int emu_thread_count(const NREmuContext *ctx)
{
    long t = ctx->threads;
    if (t < 1) {
        t = sysconf(_SC_NPROCESSORS_ONLN);
        if (t < 1)
            t = 4;
    }
    return t > kMaxThreads ? kMaxThreads : static_cast<int>(t);
}

int emu_run(void *vctx, int kernel, int w, int h, const NRBuffer *bufs, int nbuf,
            const void *params, size_t, NRA *args)
{
    if (w < 1 || h < 1)
        return 0;
    const NREmuContext *ctx = static_cast<const NREmuContext *>(vctx);
    if (!ctx || !ctx->table || kernel < 0 || kernel >= ctx->count || !ctx->table[kernel])
        return -1;

    float *slots[NR_SLOTS];
    for (int k = 0; k < NR_SLOTS; ++k) {
        float *b = (bufs && k < nbuf) ? static_cast<float *>(bufs[k]) : nullptr;
        slots[k] = b ? b : gDummy;
    }

    NRA local;
    if (!args) {  // the kernels always get a block to read
        memset(&local, 0, sizeof local);
        args = &local;
    }
    args->gw = w;
    args->gh = h;

    uint64_t span = static_cast<uint64_t>(h == 1 ? w : h);
    int n = emu_thread_count(ctx);
    if (span < kMinSplit)
        n = 1;

    EmuChunk chunk[kMaxThreads];
    for (int i = 0; i < n; ++i) {
        chunk[i].thunk = ctx->table[kernel];
        chunk[i].w = w;
        chunk[i].h = h;
        chunk[i].start = static_cast<uint64_t>(i) * span / static_cast<uint64_t>(n);
        chunk[i].end = static_cast<uint64_t>(i + 1) * span / static_cast<uint64_t>(n);
        chunk[i].slots = slots;
        chunk[i].params = params;
        chunk[i].args = args;
    }

    pthread_t tid[kMaxThreads];
    bool started[kMaxThreads] = {};
    NRThreadStart start = nr_emu_thread_start ? nr_emu_thread_start : nr_emu_thread_start_default;
    for (int i = 1; i < n; ++i)
        started[i] = start(&tid[i], ethread, &chunk[i]) == 0;

    run_chunk(&chunk[0]);

    for (int i = 1; i < n; ++i) {
        if (started[i])
            pthread_join(tid[i], nullptr);
        else
            run_chunk(&chunk[i]);
    }
    return 0;
}

int emu_copy(void *, NRBuffer src, size_t src_offset, NRBuffer dst, size_t dst_offset, size_t n)
{
    if (n == 0)
        return 0;
    if (!src || !dst)
        return -1;
    memmove(static_cast<char *>(dst) + dst_offset, static_cast<const char *>(src) + src_offset, n);
    return 0;
}

int emu_sync(void *)
{
    return 0;
}

}  // namespace

extern "C" int nr_emu_thread_start_default(pthread_t *thread, void *(*fn)(void *), void *arg)
{
    return pthread_create(thread, nullptr, fn, arg);
}

extern "C" {
NRThreadStart nr_emu_thread_start = nr_emu_thread_start_default;
}

extern "C" void nr_emu_backend(NREmuContext *ctx, NRBackend *ops)
{
    if (!ops)
        return;
    memset(ops, 0, sizeof *ops);
    ops->ctx = ctx;
    ops->kind = NR_KIND_CPU;
    ops->alloc = emu_alloc;
    ops->alloc_shared = emu_alloc_shared;
    ops->release = emu_release;
    ops->run = emu_run;
    ops->copy = emu_copy;
    ops->sync = emu_sync;
}
