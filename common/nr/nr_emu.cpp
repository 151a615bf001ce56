// CPU emulation backend: runs the C build of a kernel family behind the
// backend operations table, its rows (or columns) in chunks on the worker pool.
#include "nr.h"
#include "nr_hooks.h"
#include "nr_pool.h"

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

const int kMaxThreads = 32;
const uint64_t kMinSplit = 64;  // below this many rows (or columns) one thread
const uint32_t kQuietNaN = 0x7FC00000u;

// Bound to every slot a dispatch leaves empty.
float gDummy[16];

// The environment is read once per process, at the first allocation; changing NR_EMU_GARBAGE after
// that has no effect.
pthread_once_t gGarbageOnce = PTHREAD_ONCE_INIT;
int gGarbage = 0;

void read_garbage_switch()
{
    const char *v = getenv("NR_EMU_GARBAGE");
    gGarbage = (v && v[0] == '1') ? 1 : 0;
}

// One contiguous range [start, end) of a dispatch: rows, or columns when h is 1. The pointers are
// borrowed from emu_run and its caller, so a chunk must not outlive the dispatch.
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
    // A one-row grid is split along x, so start and end are column bounds here; otherwise each
    // thunk call covers one full row.
    if (c->h == 1) {
        c->thunk(static_cast<int>(c->start), static_cast<int>(c->end), 0, c->slots, c->params,
                 c->args);
        return;
    }
    for (uint64_t y = c->start; y < c->end; ++y)
        c->thunk(0, c->w, static_cast<int>(y), c->slots, c->params, c->args);
}

void chunk_band(void *arg, int band)
{
    run_chunk(static_cast<const EmuChunk *>(arg) + band);
}

NRBuffer emu_alloc(void *, size_t bytes)
{
    pthread_once(&gGarbageOnce, read_garbage_switch);
    return nr_host_alloc(bytes, gGarbage);
}

NRBuffer emu_alloc_shared(void *ctx, size_t bytes, void **cpu)
{
    // Host memory has a single address, so the buffer handle and the CPU pointer are the same and
    // emu_release frees both.
    NRBuffer b = emu_alloc(ctx, bytes);
    if (cpu)
        *cpu = b;
    return b;
}

void emu_release(void *, NRBuffer buf)
{
    free(buf);
}

}  // namespace

extern "C" NRBuffer nr_host_alloc(size_t bytes, int nan_fill)
{
    // Rounds up to whole 4-byte elements: 5 bytes give n = 2. Zero bytes still get one element,
    // and dividing first avoids the wrap that bytes + 3 could cause.
    size_t n = bytes == 0 ? 1 : bytes / 4 + (bytes % 4 != 0 ? 1 : 0);
    // Near SIZE_MAX the rounding gives n = SIZE_MAX / 4 + 1, and n * 4 would wrap to 0.
    if (n > SIZE_MAX / 4)
        return nullptr;
    if (!nan_fill)
        return calloc(n, 4);
    float *p = static_cast<float *>(malloc(n * 4));
    if (!p)
        return nullptr;
    float nan;
    // Copies the bit pattern, so every element starts as this NaN and a result computed from an
    // unwritten element tends to show it.
    memcpy(&nan, &kQuietNaN, sizeof nan);
    for (size_t i = 0; i < n; ++i)
        p[i] = nan;
    return p;
}

extern "C" int nr_emu_chunk_count(const NREmuContext *ctx, int w, int h)
{
    if (w < 1 || h < 1)
        return 0;
    uint64_t span = static_cast<uint64_t>(h == 1 ? w : h);
    if (span < kMinSplit)
        return 1;
    int t = ctx ? ctx->threads : 0;
    if (t < 1)
        t = nr_pool_workers();
    return t > kMaxThreads ? kMaxThreads : t;
}

namespace {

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
    // Written before the chunks start because they all share this one block; a caller's own block
    // is changed too.
    args->gw = w;
    args->gh = h;

    uint64_t span = static_cast<uint64_t>(h == 1 ? w : h);
    int n = nr_emu_chunk_count(ctx, w, h);

    // The chunks, the slots and the local block live in this stack frame, so nr_pool_run must not
    // return while a chunk is still running.
    EmuChunk chunk[kMaxThreads];
    for (int i = 0; i < n; ++i) {
        chunk[i].thunk = ctx->table[kernel];
        chunk[i].w = w;
        chunk[i].h = h;
        // Each chunk ends where the next one starts, so nothing is skipped or done twice: 100 rows
        // in 3 chunks give 0-33, 33-66 and 66-100.
        chunk[i].start = static_cast<uint64_t>(i) * span / static_cast<uint64_t>(n);
        chunk[i].end = static_cast<uint64_t>(i + 1) * span / static_cast<uint64_t>(n);
        chunk[i].slots = slots;
        chunk[i].params = params;
        chunk[i].args = args;
    }

    // Chunk 0 on the caller; a chunk no pool thread takes runs there too.
    nr_pool_run(n, chunk_band, chunk);
    return 0;
}

int emu_copy(void *, NRBuffer src, size_t src_offset, NRBuffer dst, size_t dst_offset, size_t n)
{
    if (n == 0)
        return 0;
    if (!src || !dst)
        return -1;
    // The ranges may overlap when src and dst are the same buffer, which memcpy would not allow.
    memmove(static_cast<char *>(dst) + dst_offset, static_cast<const char *>(src) + src_offset, n);
    return 0;
}

int emu_sync(void *)
{
    return 0;
}

}  // namespace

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
