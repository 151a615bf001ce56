// Screen kernels on a backend.
#include "sq_gpu.h"

#include <limits.h>
#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kVQKernelsMSL.h" // kSqEmuTab, kSqNames, kSqCount (generated)
#include "nr_blocks.h"
#include "nr_pool.h"
#include "sq_kcpu.h"
#include "sq_plates.h"

static_assert(SQ_NKERNELS == 32, "thirty-two screen kernels");

const char *const *sq_kernel_names(int *count)
{
    if (count)
        *count = kSqCount;
    return kSqNames;
}

namespace {

NRThunk gCpuTab[SQ_NKERNELS];
pthread_once_t gCpuTabOnce = PTHREAD_ONCE_INIT;

void cpu_tab_build()
{
    for (int k = 0; k < SQ_NKERNELS; k++)
        gCpuTab[k] = sq_cpu_thunk(k);
}

} // namespace

void sq_emu_backend(NREmuContext *ctx, NRBackend *ops, int threads)
{
    pthread_once(&gCpuTabOnce, cpu_tab_build);
    ctx->table = gCpuTab;
    ctx->count = kSqCount;
    ctx->threads = threads;
    nr_emu_backend(ctx, ops);
}

void sq_text_backend(NREmuContext *ctx, NRBackend *ops, int threads)
{
    ctx->table = kSqEmuTab;
    ctx->count = kSqCount;
    ctx->threads = threads;
    nr_emu_backend(ctx, ops);
}

// ================================================================ CPU backend

namespace {

const int kMaxJobs = 96;
const long kOneJobPoints = 4095; // grids up to this size run as one job

// Bound to every slot a dispatch leaves empty.
float gDummy[64];

struct SQCpuJob {
    NRThunk thunk;
    int w, h;
    int n;    // items to split: w when h = 1, else h
    int jobs;
    float *const *slots;
    const void *params;
    const NRA *args;
};

void cjob(void *arg, int i)
{
    const SQCpuJob *j = static_cast<const SQCpuJob *>(arg);
    int s = (int)((int64_t)j->n * i / j->jobs), e = (int)((int64_t)j->n * (i + 1) / j->jobs);
    if (j->h == 1) {
        if (s < e)
            j->thunk(s, e, 0, j->slots, j->params, j->args);
        return;
    }
    for (int y = s; y < e; y++)
        j->thunk(0, j->w, y, j->slots, j->params, j->args);
}

// ---- host memory: blocks kept for reuse ------------------------------------
//
// A render allocates a few hundred megabytes of planes and frees them at its
// end; fresh pages would fault in one by one (and be unmapped again) every
// frame.  Released blocks wait in the library's block store instead, matched
// by length, the oldest dropped first beyond the bounds below (or always,
// while NARV_NO_POOL is set).  Each block starts with a header holding its
// float count; the buffer handle is the float storage behind it.

const size_t kHeader = 64;                     // bytes before the storage (keeps it 64-byte aligned)
const uint64_t kMagic = 0x5351484F53544D45ull; // header tag of this backend's blocks
// Within the Metal buffer pool's bounds: 48 blocks, 384 MiB, none longer than 128 MiB.
const NRBlockRule kHostRule = {48, (size_t)384 << 20, (size_t)128 << 20, kHeader, 0, 1};
const size_t kParallelBytes = (size_t)4 << 20; // fills and copies from this size run on the pool

struct HostBlock {
    uint64_t magic;
    size_t floats;
};

HostBlock *host_block(float *f)
{
    return reinterpret_cast<HostBlock *>(reinterpret_cast<char *>(f) - kHeader);
}

// Large fills and copies in slices on the worker pool.  Fills are cut at
// whole floats.
struct Slices {
    char *dst;
    const char *src;  // none: fill
    size_t units;     // floats of a fill, bytes of a copy
    uint32_t pattern; // fill word
    int n;
};

void slice_job(void *arg, int i)
{
    const Slices *s = static_cast<const Slices *>(arg);
    const size_t a = s->units * (size_t)i / (size_t)s->n, e = s->units * (size_t)(i + 1) / (size_t)s->n;
    if (s->src) {
        memcpy(s->dst + a, s->src + a, e - a);
        return;
    }
    float *f = reinterpret_cast<float *>(s->dst) + a;
    if (s->pattern == 0) {
        memset(f, 0, (e - a) * sizeof(float));
        return;
    }
    float v;
    memcpy(&v, &s->pattern, sizeof v);
    for (size_t k = 0; k < e - a; k++)
        f[k] = v;
}

int slice_count(size_t bytes)
{
    if (bytes < kParallelBytes)
        return 1;
    const size_t n = bytes / (kParallelBytes / 4);
    const int w = nr_pool_workers() * 4;
    return (int)(n < (size_t)w ? n : (size_t)w);
}

// The switch is looked up at every allocation, on the allocating thread.
NRBuffer cpu_alloc(void *, size_t bytes)
{
    const char *v = getenv("NR_EMU_GARBAGE");
    const size_t n = bytes == 0 ? 1 : bytes / 4 + (bytes % 4 != 0 ? 1 : 0);
    if (n > (SIZE_MAX - 2 * kHeader) / sizeof(float))
        return nullptr;
    void *m = nr_block_take_by(&kHostRule, kHeader + n * sizeof(float), nullptr);
    if (!m)
        return nullptr;
    HostBlock *h = static_cast<HostBlock *>(m);
    h->magic = kMagic;
    h->floats = n;
    float *f = reinterpret_cast<float *>(static_cast<char *>(m) + kHeader);
    // zeros, or quiet NaNs while the switch is set
    Slices s = {reinterpret_cast<char *>(f), nullptr, n, v && v[0] == '1' ? 0x7FC00000u : 0u, 1};
    s.n = slice_count(n * sizeof(float));
    nr_pool_run(s.n, slice_job, &s);
    return f;
}

void cpu_release(void *, NRBuffer b)
{
    float *f = static_cast<float *>(b);
    if (f && host_block(f)->magic == kMagic)
        nr_block_give_by(&kHostRule, host_block(f), kHeader + host_block(f)->floats * sizeof(float));
}

// n bytes from s to d (regions that do not overlap), in slices when large.
void host_copy(void *d, const void *s, size_t n)
{
    Slices sl = {static_cast<char *>(d), static_cast<const char *>(s), n, 0, slice_count(n)};
    nr_pool_run(sl.n, slice_job, &sl);
}

int cpu_copy(void *, NRBuffer src, size_t so, NRBuffer dst, size_t dof, size_t n)
{
    if (n == 0)
        return 0;
    if (!src || !dst) // nothing to copy from or to: nothing is written
        return -1;
    char *d = static_cast<char *>(dst) + dof;
    const char *s = static_cast<const char *>(src) + so;
    if (d + n <= s || s + n <= d)
        host_copy(d, s, n);
    else
        memmove(d, s, n);
    return 0;
}

NRBuffer cpu_alloc_shared(void *ctx, size_t bytes, void **cpu)
{
    NRBuffer b = cpu_alloc(ctx, bytes);
    if (cpu)
        *cpu = b;
    return b;
}

int cpu_run(void *vctx, int kernel, int w, int h, const NRBuffer *bufs, int nbuf, const void *params, size_t,
            NRA *args)
{
    if (w <= 0 || h <= 0)
        return 0;
    if (kernel < 0 || kernel >= kSqCount)
        return -1;
    const SQCpuContext *ctx = static_cast<const SQCpuContext *>(vctx);
    float *slots[NR_SLOTS];
    for (int k = 0; k < NR_SLOTS; k++) {
        float *b = (bufs && k < nbuf) ? static_cast<float *>(bufs[k]) : nullptr;
        slots[k] = b ? b : gDummy;
    }
    NRA local;
    if (!args) {
        memset(&local, 0, sizeof local);
        args = &local;
    }
    args->gw = w;
    args->gh = h;
    SQCpuJob job;
    job.thunk = sq_cpu_thunk(kernel);
    job.w = w;
    job.h = h;
    job.n = h == 1 ? w : h;
    job.jobs = job.n < kMaxJobs ? job.n : kMaxJobs;
    if ((long)w * (long)h <= kOneJobPoints)
        job.jobs = 1;
    job.slots = slots;
    job.params = params;
    job.args = args;
    if (ctx && ctx->threader) {
        ctx->threader(ctx->user, cjob, &job, job.jobs);
    } else {
        for (int i = 0; i < job.jobs; i++)
            cjob(&job, i);
    }
    return 0;
}

} // namespace

void sq_pool_threader(void *, void (*job)(void *arg, int i), void *arg, int n)
{
    nr_pool_run(n, job, arg);
}

void sq_cpu_backend(SQCpuContext *ctx, NRBackend *ops)
{
    if (!ops)
        return;
    // sync as the emulation backend has it; host memory (kept for reuse),
    // moves and dispatch of this backend's own
    nr_emu_backend(nullptr, ops);
    ops->ctx = ctx;
    ops->alloc = cpu_alloc;
    ops->alloc_shared = cpu_alloc_shared;
    ops->release = cpu_release;
    ops->copy = cpu_copy;
    ops->run = cpu_run;
}

// ================================================================ render

namespace {

const int kAvgN = 32; // avg header floats (SQ_AVG_N of the kernel text)

// One render's use of the backend: every buffer it allocated (released once
// each, in allocation order), and a sticky failure that skips all later work.
struct Render {
    const NRBackend *ops;
    NRBuffer own[32];
    int n;
    int failed;

    NRBuffer keep(NRBuffer b)
    {
        if (!b) {
            failed = 1;
            return nullptr;
        }
        if (n < 32)
            own[n++] = b;
        return b;
    }
    NRBuffer alloc(uint64_t floats)
    {
        // the kernels index buffers with 32-bit ints
        if (floats > (uint64_t)INT_MAX) {
            failed = 1;
            return nullptr;
        }
        return keep(ops->alloc(ops->ctx, (size_t)floats * sizeof(float)));
    }
    void run(int id, int gw, int gh, NRBuffer b0, NRBuffer b1, NRBuffer b2, const SQG &g, const NRA &a)
    {
        NRBuffer b[8] = {b0, b1, b2, nullptr, nullptr, nullptr, nullptr, nullptr};
        run8(id, gw, gh, b, g, a);
    }
    void run8(int id, int gw, int gh, const NRBuffer *b, const SQG &g, const NRA &a)
    {
        if (failed)
            return;
        NRA args = a;
        if (ops->run(ops->ctx, id, gw, gh, b, 8, &g, sizeof g, &args) != 0)
            failed = 1;
    }
    void copy(NRBuffer src, NRBuffer dst, uint64_t floats)
    {
        if (failed)
            return;
        if (ops->copy(ops->ctx, src, 0, dst, 0, (size_t)floats * sizeof(float)) != 0)
            failed = 1;
    }
    ~Render()
    {
        for (int i = 0; i < n; i++)
            ops->release(ops->ctx, own[i]);
    }
};

NRA clear_args()
{
    NRA a;
    memset(&a, 0, sizeof a);
    return a;
}

NRA box_h(int w, int r, int stride, int c0, int c1, int mul)
{
    NRA a = clear_args();
    a.i[0] = w;
    a.i[1] = r;
    a.i[2] = stride;
    a.i[3] = c0;
    a.i[4] = c1;
    a.i[5] = mul;
    a.i[6] = SQ_BOX_SEGMENT;
    return a;
}

int segments(int n)
{
    return (n + SQ_BOX_SEGMENT - 1) / SQ_BOX_SEGMENT;
}

// Frame number of a host time in frames: the nearest whole frame, the
// integer minimum out of the int range (or for a non-number).
int frame_number(double t)
{
    double f = floor(t + 0.5);
    if (!(f >= (double)INT_MIN && f <= (double)INT_MAX))
        return INT_MIN;
    return (int)f;
}

// Three box passes approximating a Gaussian of sigma pixels over the
// W x H x 3 buffer X, with Tf as scratch.
void gblur(Render &rd, const SQG &g, NRBuffer X, NRBuffer Tf, int W, int H, double sigma)
{
    if (!(sigma >= 0.3))
        return;
    float rf = floorf(0.5f * sqrtf(12.0f * (float)(sigma * sigma) / 3.0f + 1.0f));
    int r = rf < 1.0f ? 1 : (rf > 100000.0f ? 100000 : (int)rf);
    NRA bh = box_h(W, r, 3, 0, 3, 1);
    NRA bv = clear_args();
    bv.i[0] = W;
    bv.i[1] = H;
    bv.i[2] = r;
    bv.i[6] = SQ_BOX_SEGMENT;
    for (int k = 0; k < 3; k++) {
        rd.run(SQK_BOXHS, segments(W), H, X, Tf, nullptr, g, bh);
        rd.run(SQK_BOXVS, W, segments(H), Tf, X, nullptr, g, bv);
    }
}

void geometry(NRA &a, const RTImage &im)
{
    a.i[0] = im.top;
    a.i[1] = im.stride;
    a.i[2] = im.comps;
}

// The plate geometry of the current frame's block, for the earlier frames.
void copy_plate(SQG &g, const SQG &g0)
{
    g.plate = g0.plate;
    g.pw = g0.pw;
    g.ph = g0.ph;
    g.plw = g0.plw;
    g.plh = g0.plh;
    g.plsc = g0.plsc;
    g.pacx = g0.pacx;
    g.pacy = g0.pacy;
    g.pah = g0.pah;
    g.poffA = g0.poffA;
    g.poffB = g0.poffB;
    g.poffL = g0.poffL;
    g.pkind = g0.pkind;
    g.pext = g0.pext;
}

} // namespace

int sq_gpu_frames_needed(const SQParams *p)
{
    int n = sq_frames_needed(p);
    if (p->mc_on > 0.5 && p->mc_auto_exp > 0.001 && n < 3)
        n = 3;
    return n;
}

int sq_gpu_render(const NRBackend *ops, const SQParams *p, const RTImage *frames, int count, int W, int H,
                  double time, double fps, const RTImage *out, const int *flags)
{
    if (count <= 0 || !frames || !p || !ops || !out || !flags || !frames[0].buffer || !out->buffer || W <= 1 ||
        H <= 1)
        return -1;
    int n = count < 5 ? count : 5;
    for (int k = 1; k < n; k++)
        if (!frames[k].buffer)
            n = k; // a missing earlier frame ends the run of frames
    double rate = fps > 0 ? fps : 24.0;
    SQG g0;
    setup_g(&g0, p, W, H, frame_number(time), time / rate + p->time);
    const uint64_t WH = (uint64_t)W * (uint64_t)H, N = (uint64_t)g0.rx * (uint64_t)g0.ry;
    const int rx = g0.rx, ry = g0.ry;
    bool tape = p->vhs > 0 || p->chroma_blur > 0 || p->noise > 0;
    bool lines = p->edge_mode >= 1;

    Render rd = {ops, {}, 0, 0};
    NRBuffer S = rd.alloc(WH * 4);
    NRBuffer E = rd.alloc(N * 3), R = rd.alloc(N * 3), prev = rd.alloc(N * 3), Lin = rd.alloc(N * 3);
    NRBuffer linh = rd.alloc(N * 3), rawp = rd.alloc(N * 3);
    NRBuffer Y = (tape || lines) ? rd.alloc(N * 3) : nullptr;
    NRBuffer T = tape ? rd.alloc(N * 3) : nullptr;
    NRBuffer L = lines ? rd.alloc(N) : nullptr, L2 = lines ? rd.alloc(N) : nullptr;
    NRBuffer EA = rd.alloc(N);

    // housing plate: the level whose pixels match the screen's size on the output
    SQPlateHandout plate;
    SQPlateSlot *slot = nullptr;
    if (g0.plate >= 1) {
        const SQPlateInfo *row = sq_plate_info(g0.plate - 1);
        if (row) {
            double V = row->ay1 - row->ay0;
            double z = g0.cam ? 4.0 : p->cam_zoom;
            double r = H * p->screen_scale * z * 1.15;
            int level = r > V / 2 ? 0 : (r > V / 4 ? 1 : 2);
            slot = sq_plate_acquire(g0.plate - 1, level, &plate);
            if (slot && plate.count + kAvgN > (uint64_t)INT_MAX) {
                sq_plate_release(slot);
                slot = nullptr;
            }
            if (slot) {
                g0.pw = plate.pw;
                g0.ph = plate.ph;
                g0.plw = plate.plw;
                g0.plh = plate.plh;
                g0.plsc = (float)plate.plw / (float)plate.pw;
                float s = 1.0f / (float)(1 << plate.level);
                g0.pacx = s * (row->ax0 + row->ax1) / 2;
                g0.pacy = s * (row->ay0 + row->ay1) / 2;
                g0.pah = s * (float)V;
                g0.poffA = kAvgN;
                g0.poffB = kAvgN + plate.pw * plate.ph;
                g0.poffL = kAvgN + 2 * plate.pw * plate.ph;
                g0.pkind = row->kind;
                g0.pext = row->extend_bottom;
            }
        }
        if (!slot)
            g0.plate = 0;
    }
    uint64_t rsize = 2 * (uint64_t)H > 3 * (uint64_t)ry ? 2 * (uint64_t)H : 3 * (uint64_t)ry;
    NRBuffer racc = rd.alloc(rsize);
    NRBuffer avg;
    if (slot) {
        void *cpu = nullptr;
        avg = rd.keep(ops->alloc_shared(ops->ctx, (size_t)(kAvgN + plate.count) * sizeof(float), &cpu));
        if (avg && cpu) {
            memset(cpu, 0, kAvgN * sizeof(float));
            host_copy(static_cast<float *>(cpu) + kAvgN, plate.planes, (size_t)plate.count * sizeof(float));
        } else {
            rd.failed = 1;
        }
        sq_plate_release(slot); // the planes now live in avg
    } else {
        avg = rd.alloc(kAvgN);
    }
    if (rd.failed)
        return -1;

    // signal passes, oldest frame first
    SQG g;
    for (int k = n - 1; k >= 0 && !rd.failed; k--) {
        if (k > 0) {
            setup_g(&g, p, W, H, frame_number(time - k), (time - k) / rate + p->time);
            copy_plate(g, g0);
        } else {
            g = g0;
        }
        g.have_prev = k == n - 1 ? 0 : 1;
        NRA a = clear_args();
        geometry(a, frames[k]);
        a.i[3] = flags[0];
        rd.run(SQK_DECODE, W, H, frames[k].buffer, S, nullptr, g, a);
        rd.run(SQK_SIG, rx, ry, S, E, nullptr, g, clear_args());
        if (tape) {
            rd.run(SQK_YIQ, rx, ry, E, Y, nullptr, g, clear_args());
            int rc = sq_trunc_i(p->chroma_blur * rx / 320 + 0.5);
            if (rc > 0) {
                NRA cp = clear_args();
                cp.i[0] = 1;
                cp.i[1] = 3;
                for (int pass = 0; pass < 2; pass++) {
                    rd.run(SQK_BOXHS, segments(rx), ry, Y, T, nullptr, g, box_h(rx, rc, 3, 1, 3, 0));
                    rd.run(SQK_COPYCH, rx, ry, T, Y, nullptr, g, cp);
                }
            }
            rd.copy(Y, T, N * 3);
            int rl = sq_trunc_i(p->vhs * rx / 640 + 0.5);
            if (rl > 0)
                rd.run(SQK_BOXHS, segments(rx), ry, Y, T, nullptr, g, box_h(rx, rl, 3, 0, 1, 0));
            rd.run(SQK_VHS, rx, ry, Y, T, E, g, clear_args());
        }
        if (lines) {
            rd.run(SQK_LUM, rx, ry, E, L, nullptr, g, clear_args());
            rd.run(SQK_BOXHS, segments(rx), ry, L, L2, nullptr, g, box_h(rx, 1, 1, 0, 1, 0));
            rd.run(SQK_BOX3V, rx, ry, L2, L, nullptr, g, clear_args());
            rd.run(SQK_SOBEL, rx, ry, L, L2, nullptr, g, clear_args());
            rd.run(SQK_DILATE, rx, ry, L2, EA, E, g, clear_args());
            if (p->edge_mode >= 1.5) {
                rd.run(SQK_BOXHS, segments(rx), ry, E, Y, nullptr, g, box_h(rx, rx / 40 + 1, 3, 0, 3, 0));
                rd.run(SQK_NEON, rx, ry, Y, E, nullptr, g, clear_args());
            }
        }
        rd.run(SQK_RESP, rx, ry, E, R, nullptr, g, clear_args());
        NRA rs = clear_args();
        rs.i[0] = p->edge_mode > 1.5 ? 1 : 0;
        rd.run(SQK_ROWSUM, ry, 1, R, EA, racc, g, rs);
        NRA av = clear_args();
        av.i[0] = ry;
        av.i[1] = k;
        av.f[0] = (float)p->brightness / (float)N;
        rd.run(SQK_AVG, 1, 1, racc, avg, nullptr, g, av);
        NRA ps = clear_args();
        ps.i[0] = g.have_prev;
        ps.f[0] = (float)p->persistence;
        rd.run(SQK_PERSIST, rx, ry, R, prev, Lin, g, ps);
        NRA bm = clear_args();
        if (g.irecon == 1 && p->beam_soft > 0.05) {
            double c = ceil(3 * p->beam_soft);
            bm.i[0] = c < 31 ? (int)c : 31;
        }
        bm.f[0] = (float)p->beam_soft;
        rd.run(SQK_BEAM, rx, ry, Lin, linh, nullptr, g, bm);
        if (k > 0)
            rd.copy(R, rawp, N * 3);
    }
    g0.have_prev = n > 1 ? 1 : 0;
    if (rd.failed)
        return -1;

    // output: the scene, then the camera that films it
    NRBuffer F = rd.alloc(WH * 3), Tf = rd.alloc(WH * 3);
    NRBuffer Z = g0.cam ? rd.alloc(WH) : nullptr;
    if (rd.failed)
        return -1;
    NRBuffer mb[8] = {Lin, linh, E, EA, rawp, avg, F, Z};
    rd.run8(SQK_MAIN, W, H, mb, g0, clear_args());
    if (g0.cam && g0.max_blur_px > 0.5f) {
        int w1 = (W + 1) / 2, h1 = (H + 1) / 2, w2 = (w1 + 1) / 2, h2 = (h1 + 1) / 2, w3 = (w2 + 1) / 2,
            h3 = (h2 + 1) / 2;
        NRBuffer l1 = rd.alloc((uint64_t)w1 * h1 * 3), l2 = rd.alloc((uint64_t)w2 * h2 * 3);
        NRBuffer l3 = rd.alloc((uint64_t)w3 * h3 * 3);
        NRA d = clear_args();
        d.i[0] = W;
        d.i[1] = H;
        rd.run(SQK_DOWN2, w1, h1, F, l1, nullptr, g0, d);
        d.i[0] = w1;
        d.i[1] = h1;
        rd.run(SQK_DOWN2, w2, h2, l1, l2, nullptr, g0, d);
        d.i[0] = w2;
        d.i[1] = h2;
        rd.run(SQK_DOWN2, w3, h3, l2, l3, nullptr, g0, d);
        NRBuffer db[8] = {F, l1, l2, l3, Z, Tf, nullptr, nullptr};
        rd.run8(SQK_DOF, W, H, db, g0, clear_args());
        NRBuffer t = F; // the result is the new F
        F = Tf;
        Tf = t;
    }
    if (g0.mo > 0) {
        rd.copy(F, Tf, WH * 3);
        rd.run(SQK_MOIRE, W, H, Tf, F, nullptr, g0, clear_args());
    }
    if (p->eye_cup > 0)
        rd.run(SQK_EYECUP, W, H, F, nullptr, nullptr, g0, clear_args());
    if (p->defocus > 0)
        gblur(rd, g0, F, Tf, W, H, p->defocus * H / 1080.0);
    NRBuffer B = (p->halation > 0 || p->bloom > 0) ? rd.alloc(WH * 3) : nullptr;
    if (p->halation > 0) {
        rd.copy(F, B, WH * 3);
        gblur(rd, g0, B, Tf, W, H, p->halation_radius * H / 1080.0);
        NRA hs = clear_args();
        hs.f[0] = (float)(0.22 * p->halation);
        rd.run(SQK_ADDSCALED, W, H, F, B, nullptr, g0, hs);
    }
    if (p->bloom > 0) {
        NRBuffer C = rd.alloc(WH * 3);
        NRA bs = clear_args();
        bs.f[0] = (float)p->bloom_thresh;
        rd.run(SQK_BLOOMSRC, W, H, F, B, nullptr, g0, bs);
        gblur(rd, g0, B, Tf, W, H, 0.35 * p->bloom_radius * H / 1080.0);
        rd.copy(B, C, WH * 3);
        gblur(rd, g0, C, Tf, W, H, p->bloom_radius * H / 1080.0);
        NRA ba = clear_args();
        ba.f[0] = (float)p->bloom;
        rd.run(SQK_BLOOMADD, W, H, F, B, C, g0, ba);
    }
    bool ae = g0.cam && p->mc_auto_exp > 0.001;
    if (ae) {
        rd.run(SQK_ROWLUM, H, 1, F, racc, nullptr, g0, clear_args());
        NRA ax = clear_args();
        ax.i[0] = H;
        ax.i[1] = n;
        rd.run(SQK_AUTOEXP, 1, 1, racc, avg, nullptr, g0, ax);
    }
    if (p->cam_ca > 0)
        rd.copy(F, Tf, WH * 3);
    NRA cm = clear_args();
    cm.i[0] = ae ? 1 : 0;
    cm.f[0] = (float)pow(2.0, p->exposure);
    cm.f[1] = (float)p->cam_ca;
    cm.f[2] = (float)p->cam_vignette;
    cm.f[3] = (float)p->cam_noise;
    rd.run(SQK_CAM, W, H, F, Tf, avg, g0, cm);
    NRA en = clear_args();
    geometry(en, *out);
    en.i[3] = flags[0];
    en.i[4] = flags[1];
    en.i[5] = flags[2];
    rd.run(SQK_ENCODE, flags[3], flags[4], F, out->buffer, nullptr, g0, en);
    return rd.failed ? -1 : 0;
}
