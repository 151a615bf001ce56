// Recording look on a backend: look kernel names, the emulation backend, the
// frame driver and the raster cache.
#include "rt_gpu.h"

#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "nr_pool.h"
#include "rt_cpu.h"
#include "rt_frame.h"
#include "rt_hooks.h"

#include "kVQKernelsMSL.h" // kEmuTab, kRtNames, kRtCount (generated)

// The names and the table in rt_emu_backend are both counted by RT_NKERNELS. count may be NULL
// when the caller wants just the names.
const char *const *rt_kernel_names(int *count)
{
    if (count)
        *count = RT_NKERNELS;
    return kRtNames;
}

// The table, count and thread number go into ctx before nr_emu_backend is handed the context
// together with ops.
void rt_emu_backend(NREmuContext *ctx, NRBackend *ops, int threads)
{
    ctx->table = kEmuTab;
    ctx->count = RT_NKERNELS;
    ctx->threads = threads;
    nr_emu_backend(ctx, ops);
}

// ================================================================ frame driver

thread_local double rt_last_grid_ms = 0.0;

namespace {

// One call's use of the backend: failure is sticky, so once a dispatch has
// failed every later one is skipped and the call ends with -1.
struct Pass {
    const NRBackend *ops;
    // Sizes in the order W, H, gw, gh, passed by address with each dispatch, so all kernels of one
    // call see the same values.
    RTGP gp;
    int failed;
};

// All five buffer slots are always passed; a kernel that takes fewer gets NULL in the rest. A
// non-zero result from the backend sets ps->failed, which callers test at their own checkpoints
// instead of after every dispatch.
void run(Pass *ps, int kernel, int w, int h, NRBuffer b0, NRBuffer b1, NRBuffer b2, NRBuffer b3, NRBuffer b4,
         NRA *args)
{
    if (ps->failed)
        return;
    NRBuffer bufs[5] = {b0, b1, b2, b3, b4};
    if (ps->ops->run(ps->ops->ctx, kernel, w, h, bufs, 5, &ps->gp, sizeof ps->gp, args) != 0)
        ps->failed = 1;
}

// Starts from zeroed arguments, so a slot the caller leaves unset reaches the kernel as 0 and not
// as stack contents.
NRA args0()
{
    NRA a;
    memset(&a, 0, sizeof a);
    return a;
}

// Fills three consecutive integer slots from at. Passes with both a source and an output put the
// source at 0 (slots 0 to 2) and the output at 3 (slots 3 to 5).
void geometry(NRA &a, int at, const RTImage &im)
{
    a.i[at] = im.top;
    a.i[at + 1] = im.stride;
    a.i[at + 2] = im.comps;
}

// Buffers of one call, released together on every path.
struct Owned {
    const NRBackend *ops;
    // The longest path in rt_gpu_render keeps 13 buffers: 2 for framing, 3 framed frames, 3 for
    // the downscale, 1 plane set, 2 upscale tables and 2 for the overlay. keep records no more
    // than 16, so added passes must stay within that or enlarge the array.
    NRBuffer b[16];
    int n;
    NRBuffer keep(NRBuffer x)
    {
        if (x && n < 16)
            b[n++] = x;
        return x;
    }
    ~Owned()
    {
        for (int i = n - 1; i >= 0; i--)
            ops->release(ops->ctx, b[i]);
    }
};

// Sizes arrive as 64-bit values and are checked before the cast to size_t, so a narrower size_t
// cannot silently shorten a request.
NRBuffer alloc_private(Owned &own, uint64_t bytes)
{
    if (bytes > SIZE_MAX)
        return NULL;
    return own.keep(own.ops->alloc(own.ops->ctx, (size_t)bytes));
}

// Succeeds only when there is both a buffer and a host pointer to it; otherwise *host stays NULL.
// A buffer that came without a host pointer is still held by own and released with the others.
NRBuffer alloc_shared(Owned &own, uint64_t bytes, float **host)
{
    *host = NULL;
    if (bytes > SIZE_MAX)
        return NULL;
    void *cpu = NULL;
    NRBuffer b = own.keep(own.ops->alloc_shared(own.ops->ctx, (size_t)bytes, &cpu));
    if (!b || !cpu)
        return NULL;
    *host = (float *)cpu;
    return b;
}

bool usable(const RTImage *im)
{
    return im && im->buffer && im->comps >= 3;
}

// The kernels address buffers with 32-bit indices.
bool fits_index(uint64_t floats)
{
    return floats <= (uint64_t)INT_MAX;
}

} // namespace

// Frames one source into a new private W x H RGBA frame; none (and the pass
// failed) when it cannot be allocated.
static NRBuffer frame_pass(Pass *ps, Owned &own, const RTImage &src, int W, int H, NRBuffer block,
                           const float *block_host, NRBuffer small, RTImage *framed)
{
    // Four floats of 4 bytes make 16 bytes per pixel.
    NRBuffer f = alloc_private(own, (uint64_t)W * (uint64_t)H * 16u);
    if (!f) {
        ps->failed = 1;
        return NULL;
    }
    // With the bars value 2, RTK_FSM runs on this source first, because the frame pass takes small
    // as an input. All sources share the one small buffer, so the two passes of a source must stay
    // next to each other.
    if ((int)block_host[RTF_BARS] == 2) {
        NRA a = args0();
        geometry(a, 0, src);
        a.i[3] = W;
        a.i[4] = H;
        run(ps, RTK_FSM, (int)block_host[RTF_SMALLW], (int)block_host[RTF_SMALLH], src.buffer, small, block, NULL,
            NULL, &a);
    }
    NRA a = args0();
    geometry(a, 0, src);
    // Output geometry of the new frame: top 0, 4 * W floats per row and 4 components. It must
    // match what is stored in framed below; for W = 1920 a row is 7680 floats.
    a.i[3] = 0;
    a.i[4] = 4 * W;
    a.i[5] = 4;
    run(ps, RTK_FRAME, W, H, src.buffer, small, block, f, NULL, &a);
    // framed can be the same object as src, since rt_gpu_render passes srcs[s] for both. It is
    // therefore overwritten only after both passes have taken the source geometry and buffer.
    framed->buffer = f;
    framed->top = 0;
    framed->stride = 4 * W;
    framed->comps = 4;
    return f;
}

enum { kSmallCopyBytes = 0x1E000, kBlockBytes = RT_FRAME_BLOCK * 4 };

// Runs the stages in a fixed order: framing, downscale, sync, raster model on the host, upscale
// with mix, then the crisp overlay. Returns 0, or -1 on bad arguments or any failure; after a late
// failure out may already hold the picture without its overlay.
int rt_gpu_render(const NRBackend *ops, const RTParams *params, const RTImage *src, const RTImage *other,
                  const RTImage *held, int W, int H, const RTImage *out)
{
    if (!ops || !params || !usable(src) || !usable(out) || W < 1 || H < 1)
        return -1;
    if (!fits_index((uint64_t)W * (uint64_t)H * 4u))
        return -1;

    RTParams p = *params;
    RTPlan plan;
    rt_plan(W, H, &p, &plan);
    const int gw = plan.gw, gh = plan.gh;
    const uint64_t N = (uint64_t)gw * (uint64_t)gh;
    // The largest buffers after the frames are nine planes of N floats and the half-reduced
    // picture of gw x H cells with three floats each. Both must stay within the index range too.
    if (!fits_index(9 * N) || !fits_index((uint64_t)gw * (uint64_t)H * 3u))
        return -1;
    // A second or held frame is used only if the parameters need it and the image is usable. If it
    // is needed but absent, the render goes on without it and does not fail.
    const bool use_field = rt_needs_field(&p) && other && other->buffer && other->comps >= 3;
    const bool use_held = rt_needs_held(&p) && held && held->buffer && held->comps >= 3;

    Pass ps = {ops, {W, H, gw, gh}, 0};
    Owned own = {ops, {}, 0};
    const bool host = ops->kind == NR_KIND_CPU;
    int tx = 0, ty = 0;
    // The horizontal table covers just the plan.rw recorded columns, the vertical one the full
    // height. Each output cell takes tx + 2 (or ty + 2) floats, which is the size the uploads
    // below rely on.
    float *xt = axis_table(plan.rw, gw, &tx);
    float *yt = axis_table(H, gh, &ty);
    float *xf = NULL, *fy = NULL, *host_planes = NULL;
    int *xi = NULL, *j0 = NULL, *j1 = NULL;
    RTOverlay ov;
    memset(&ov, 0, sizeof ov);
    int rc = -1;

    // Local copies, so framing can swap in its own frames without changing the caller's images.
    RTImage srcs[3] = {*src, use_field ? *other : RTImage{}, use_held ? *held : RTImage{}};
    const bool used[3] = {true, use_field, use_held};

    // Every break leaves with rc still -1 and lands on the common cleanup. Pointers freed there
    // are declared before the block and start as NULL.
    do {
        if (!xt || !yt)
            break;

        // Framing: the framed frames replace the sources, also for the mix.
        if (rt_frame_active(&p)) {
            float block[RT_FRAME_BLOCK];
            rt_frame_setup(&p, W, H, block);
            NRBuffer bb = own.keep(nr_upload(ops, block, kBlockBytes));
            NRBuffer small = alloc_private(own, kSmallCopyBytes);
            if (!bb || !small)
                break;
            // One block serves every source, so all of them get the same shape and the same weave
            // offset.
            for (int s = 0; s < 3; s++)
                if (used[s])
                    frame_pass(&ps, own, srcs[s], W, H, bb, block, small, &srcs[s]);
            if (ps.failed)
                break;
        }

        // Downscale every input into its plane set. A CPU backend's buffers
        // are host memory: there both passes run natively in one.
        NRBuffer xb = NULL, yb = NULL, tmp = NULL;
        if (!host) {
            xb = own.keep(nr_upload(ops, xt, sizeof(float) * ((size_t)tx + 2) * (size_t)gw));
            yb = own.keep(nr_upload(ops, yt, sizeof(float) * ((size_t)ty + 2) * (size_t)gh));
            // Three floats (12 bytes) per cell: width already reduced to gw, height still H.
            tmp = alloc_private(own, (uint64_t)gw * (uint64_t)H * 12u);
            if (!xb || !yb || !tmp)
                break;
        }
        // On a CPU backend the planes never reach a kernel: plain host memory,
        // of which only the sets in use are ever written or read.
        float *planes = NULL;
        NRBuffer pb = NULL;
        if (host) {
            // Three sets of three planes, N floats each: the source at 0, the second frame at 3N,
            // the held frame at 6N.
            host_planes = (float *)malloc((size_t)(9 * N) * sizeof(float));
            planes = host_planes;
            if (!planes)
                break;
        } else {
            // Shared memory lets the raster model work on the planes in place on the host, and the
            // upscale kernel then reads the same buffer.
            pb = alloc_shared(own, 9 * N * 4u, &planes);
            if (!pb)
                break;
        }
        for (int s = 0; s < 3; s++) {
            if (!used[s])
                continue;
            if (host) {
                const RTHostFrame f = {(const float *)srcs[s].buffer, srcs[s].top, srcs[s].stride, srcs[s].comps};
                if (!ps.failed && rt_cpu_downscale(f, plan.x0, H, xt, tx, yt, ty, gw, gh, planes + 3 * N * s) != 0)
                    ps.failed = 1;
                continue;
            }
            NRA a = args0();
            geometry(a, 0, srcs[s]);
            a.i[3] = plan.x0;
            a.i[4] = tx;
            // Columns are reduced first, giving gw x H, then rows, giving gw x gh. tmp is reused
            // by each set, so a set's vertical pass has to be queued before the next set's
            // horizontal one.
            run(&ps, RTK_DSH, gw, H, srcs[s].buffer, xb, tmp, NULL, NULL, &a);
            NRA b = args0();
            // Start of the set inside the plane buffer, in floats. For a 320 x 240 raster N is
            // 76800, so the held frame (s = 2) starts at 460800.
            b.i[0] = (int)(3 * N * (uint64_t)s);
            b.i[1] = ty;
            run(&ps, RTK_DSV, gw, gh, tmp, yb, pb, NULL, NULL, &b);
        }
        if (ps.failed)
            break;
        // The host reads the planes next, so the queued downscale passes must have finished by
        // here.
        if (ops->sync(ops->ctx) != 0)
            break;

        // Raster model, or its cached result.
        const double t0 = nr_now_ms();
        // The key must be taken before rt_grid, which replaces the first plane set with its
        // result; taken later it would describe the output and never match the next render's
        // input.
        const uint64_t key = grid_key(&p, planes, N, use_field, use_held, gw, gh);
        // Only the first set, 3N floats, is stored and restored. The field and held sets are
        // inputs to the model.
        const int hit = grid_cache_get(key, planes, 3 * N);
        int grc = 0;
        if (!hit) {
            float *const fset[3] = {planes + 3 * N, planes + 4 * N, planes + 5 * N};
            float *const hset[3] = {planes + 6 * N, planes + 7 * N, planes + 8 * N};
            grc = rt_grid(&p, &plan, planes, planes + N, planes + 2 * N, use_field ? fset : NULL,
                          use_held ? hset : NULL);
            // A raster with a stage left out for lack of memory is neither
            // cached nor shown: the frame fails and a later render recomputes.
            if (grc == 0)
                grid_cache_put(key, planes, 3 * N);
        }
        rt_last_grid_ms = nr_now_ms() - t0;
        if (getenv("NARV_PROFILE"))
            fprintf(stderr, "rt_grid %dx%d: %.1f ms%s\n", gw, gh, rt_last_grid_ms, hit ? " (cache)" : "");
        if (grc != 0)
            break;

        // Upscale tables.
        float *xh = NULL, *yh = NULL;
        NRBuffer xu = NULL, yu = NULL;
        if (!host) {
            // Two floats per column (index, fraction) and three per row (first row, second row,
            // fraction).
            xu = alloc_shared(own, (uint64_t)plan.rw * 8u, &xh);
            yu = alloc_shared(own, (uint64_t)H * 12u, &yh);
            if (!xu || !yu)
                break;
        }
        xi = (int *)malloc(sizeof(int) * (size_t)plan.rw);
        xf = (float *)malloc(sizeof(float) * (size_t)plan.rw);
        j0 = (int *)malloc(sizeof(int) * (size_t)H);
        j1 = (int *)malloc(sizeof(int) * (size_t)H);
        fy = (float *)malloc(sizeof(float) * (size_t)H);
        if (!xi || !xf || !j0 || !j1 || !fy)
            break;
        rt_up_tables(&p, &plan, xi, xf, j0, j1, fy);
        if (!host) {
            // The tables lie one after another in each buffer: with plan.rw = 1440 the indices
            // take 0 to 1439 and the fractions 1440 to 2879. Indices travel as floats, which hold
            // integers exactly up to 16777216.
            for (int i = 0; i < plan.rw; i++) {
                xh[i] = (float)xi[i];
                xh[plan.rw + i] = xf[i];
            }
            for (int y = 0; y < H; y++) {
                yh[y] = (float)j0[y];
                yh[H + y] = (float)j1[y];
                yh[2 * H + y] = fy[y];
            }
        }

        // Upscale and mix over the (framed) source.
        float mix = rt_to_float(p.mix);
        // Clamps to 0..1. A NaN fails the first comparison and becomes 0.
        mix = mix > 0.0f ? (mix < 1.0f ? mix : 1.0f) : 0.0f;
        if (host) {
            const RTHostFrame f = {(const float *)srcs[0].buffer, srcs[0].top, srcs[0].stride, srcs[0].comps};
            if (rt_cpu_upscale(f, (float *)out->buffer, out->top, out->stride, out->comps, W, H, plan.x0, plan.rw,
                               planes, gw, gh, xi, xf, j0, j1, fy, mix) != 0)
                ps.failed = 1;
        } else {
            NRA a = args0();
            geometry(a, 0, srcs[0]);
            geometry(a, 3, *out);
            a.i[6] = plan.x0;
            a.i[7] = plan.rw;
            a.f[0] = mix;
            run(&ps, RTK_UP, W, H, srcs[0].buffer, pb, xu, yu, out->buffer, &a);
        }

        // Crisp stamp and display.
        int orc = rt_overlay_clean(&p, &plan, &ov);
        if (orc < 0)
            break;
        // An empty union box would give a dispatch of zero or negative size, so it is skipped and
        // the frame still succeeds.
        if (orc > 0 && ov.x1 > ov.x0 && ov.y1 > ov.y0) {
            float *bh = NULL, *sh = NULL;
            // 44 bytes are the 11 floats of a batch record and 20 bytes the 5 floats of a capsule;
            // the packing loops below must keep these strides.
            NRBuffer bbuf = alloc_shared(own, (uint64_t)ov.nbatch * 44u, &bh);
            NRBuffer sbuf = alloc_shared(own, (uint64_t)ov.nseg * 20u, &sh);
            if (!bbuf || !sbuf)
                break;
            for (int i = 0; i < ov.nbatch; i++) {
                const RTBatch &b = ov.batches[i];
                float *r = bh + (size_t)i * 11;
                r[0] = (float)b.first;
                r[1] = (float)b.count;
                r[2] = (float)b.x0;
                r[3] = (float)b.y0;
                r[4] = (float)b.x1;
                r[5] = (float)b.y1;
                r[6] = b.red;
                r[7] = b.green;
                r[8] = b.blue;
                r[9] = b.opacity;
                // The eleventh float carries no data but is set, so the record has no undefined
                // part.
                r[10] = 0.0f;
            }
            for (int i = 0; i < ov.nseg; i++) {
                const RTSeg &s = ov.segs[i];
                float *r = sh + (size_t)i * 5;
                r[0] = s.x0;
                r[1] = s.y0;
                r[2] = s.x1;
                r[3] = s.y1;
                r[4] = s.r;
            }
            NRA o = args0();
            geometry(o, 0, *out);
            // The dispatch covers just the union box, so the kernel needs its origin: a box from
            // (100, 50) to (400, 90) runs as 300 x 40 cells starting at (100, 50).
            o.i[3] = ov.x0;
            o.i[4] = ov.y0;
            o.i[5] = ov.nbatch;
            run(&ps, RTK_OV, ov.x1 - ov.x0, ov.y1 - ov.y0, out->buffer, bbuf, sbuf, NULL, NULL, &o);
        }
        // The one place where rc can become 0. The last dispatches have no check of their own, so
        // their failure is picked up here.
        rc = ps.failed ? -1 : 0;
    } while (0);

    // Tables not reached are still NULL, which free accepts. The backend buffers are released
    // afterwards, when own goes out of scope.
    free(xt);
    free(yt);
    free(xi);
    free(xf);
    free(j0);
    free(j1);
    free(fy);
    free(host_planes);
    rt_overlay_free(&ov);
    return rc;
}

// Applies the framing alone, straight into out: no raster, no stamp. The raster size is therefore
// passed as 1 x 1.
int rt_gpu_look_only(const NRBackend *ops, const RTParams *params, const RTImage *src, int W, int H,
                     const RTImage *out)
{
    if (!ops || !params || !usable(src) || !usable(out) || W < 1 || H < 1)
        return -1;
    if (!fits_index((uint64_t)W * (uint64_t)H * 4u))
        return -1;
    Pass ps = {ops, {W, H, 1, 1}, 0};
    RTParams p = *params;
    const int active = rt_frame_active(&p);
    // Without active framing the block is built for the frame's own ratio and the bars value is
    // then forced to 0. RTK_FRAME still runs, because it is the pass that writes out.
    if (!active)
        p.aspect = 0.0;
    float block[RT_FRAME_BLOCK];
    rt_frame_setup(&p, W, H, block);
    if (!active)
        block[RTF_BARS] = 0.0f;

    Owned own = {ops, {}, 0};
    NRBuffer bb = own.keep(nr_upload(ops, block, kBlockBytes));
    NRBuffer small = alloc_private(own, kSmallCopyBytes);
    if (!bb || !small)
        return -1;
    if ((int)block[RTF_BARS] == 2) {
        NRA a = args0();
        geometry(a, 0, *src);
        a.i[3] = W;
        a.i[4] = H;
        run(&ps, RTK_FSM, (int)block[RTF_SMALLW], (int)block[RTF_SMALLH], src->buffer, small, bb, NULL, NULL, &a);
    }
    NRA a = args0();
    geometry(a, 0, *src);
    geometry(a, 3, *out);
    run(&ps, RTK_FRAME, W, H, src->buffer, small, bb, out->buffer, NULL, &a);
    return ps.failed ? -1 : 0;
}

// ================================================================ raster cache

static inline uint64_t fin(uint64_t x)
{
    // A multiplication carries changes only towards higher bits; the shift folds the upper half
    // back into the lower one.
    uint64_t y = x * 0xFF51AFD7ED558CCDull;
    return y ^ (y >> 33);
}

// h and v enter differently, so the order of the combined values matters.
static inline uint64_t combine(uint64_t h, uint64_t v)
{
    return fin(h ^ (v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2)));
}

// Builds the word byte by byte, so the data needs no alignment and the result does not depend on
// the machine's byte order.
static inline uint64_t word_at(const unsigned char *b)
{
    return (uint64_t)b[0] | (uint64_t)b[1] << 8 | (uint64_t)b[2] << 16 | (uint64_t)b[3] << 24 |
           (uint64_t)b[4] << 32 | (uint64_t)b[5] << 40 | (uint64_t)b[6] << 48 | (uint64_t)b[7] << 56;
}

static inline uint64_t step(uint64_t x, uint64_t w)
{
    x ^= w;
    x *= 0x100000001B3ull;
    return x ^ (x >> 29);
}

// Hash of len bytes: four interleaved lanes of eight-byte words (so the
// multiplications of a long plane do not wait on each other), then the rest.
// The keys live in this process only.
static uint64_t walk(uint64_t h, const void *data, uint64_t len)
{
    const unsigned char *b = (const unsigned char *)data;
    // Different start values keep the lanes apart even when they read identical words.
    uint64_t x0 = h, x1 = h ^ 0x9E3779B97F4A7C15ull, x2 = h ^ 0xC2B2AE3D27D4EB4Full, x3 = h ^ 0x165667B19E3779F9ull;
    uint64_t i = 0;
    // For 77 bytes, two rounds take 64, one eight-byte step reaches 72 and the last 5 go in
    // singly.
    for (; i + 32 <= len; i += 32) {
        x0 = step(x0, word_at(b + i));
        x1 = step(x1, word_at(b + i + 8));
        x2 = step(x2, word_at(b + i + 16));
        x3 = step(x3, word_at(b + i + 24));
    }
    uint64_t x = combine(combine(combine(x0, x1), x2), x3);
    for (; i + 8 <= len; i += 8)
        x = step(x, word_at(b + i));
    for (; i < len; i++) {
        x ^= b[i];
        x *= 0x100000001B3ull;
    }
    return x;
}

// A long block (a plane set) is hashed in a fixed number of segments on the
// worker pool, each from its own start value, and the segment hashes are
// combined in order: the key does not depend on the number of workers.
enum { kKeySegments = 16 };
const uint64_t kKeySplit = 1u << 20; // shorter blocks: one walk

struct KeyJob {
    const unsigned char *b;
    uint64_t len, seg, h;
    uint64_t out[kKeySegments];
};

static void key_segment(void *arg, int i)
{
    KeyJob *k = (KeyJob *)arg;
    // Both ends are clamped to len because seg is rounded up to a multiple of 32. For 1500000
    // bytes seg is 93760, and segment 15 runs from 1406400 to 1500000, which is 93600 bytes.
    const uint64_t a = (uint64_t)i * k->seg < k->len ? (uint64_t)i * k->seg : k->len;
    const uint64_t e = a + k->seg < k->len ? a + k->seg : k->len;
    // Adding the index to the start value makes equal segments at different places hash
    // differently. Each segment writes only its own out entry, so no lock is needed.
    k->out[i] = walk(k->h + (uint64_t)i, k->b + a, e - a);
}

static uint64_t walk_long(uint64_t h, const void *data, uint64_t len)
{
    if (len < kKeySplit)
        return walk(h, data, len);
    KeyJob k;
    k.b = (const unsigned char *)data;
    k.len = len;
    k.seg = (len / kKeySegments + 31) & ~(uint64_t)31;
    k.h = h;
    // k lives on this stack and its results are read right below, so the pool call must not return
    // before all segments are done.
    nr_pool_run(kKeySegments, key_segment, &k);
    uint64_t x = h;
    for (int i = 0; i < kKeySegments; i++)
        x = combine(x, k.out[i]);
    return x;
}

uint64_t grid_key(const RTParams *p, const float *planes, uint64_t N, int has_field, int has_held, int gw, int gh)
{
    // Packs the raster size into one number, distinct for heights below 65536: 640 x 480 gives
    // 41943520.
    uint64_t h = combine(0x4E415256ull, (uint64_t)((int64_t)gw * 65536 + (int64_t)gh));
    // Records which optional sets are present, as 0 to 3, so a render without a field never shares
    // a key with one that has it merely because the planes agree.
    h = combine(h, (uint64_t)(2 * (has_field ? 1 : 0) + (has_held ? 1 : 0)));
    // Hashes the raw bytes of the parameters, so any changed field gives a new key, even one with
    // no effect on the raster.
    h = combine(h, walk(h, p, sizeof *p));
    h = combine(h, walk_long(h, planes, 12 * N));
    // Absent sets must not be read: on a CPU backend that memory is never written. 12 * N is the
    // byte size of three float planes.
    if (has_field)
        h = combine(h, walk_long(h, planes + 3 * N, 12 * N));
    if (has_held)
        h = combine(h, walk_long(h, planes + 6 * N, 12 * N));
    return h;
}

// Copies n floats in fixed segments on the worker pool.
struct CopyJob {
    float *dst;
    const float *src;
    uint64_t n, seg;
};

static void copy_segment(void *arg, int i)
{
    CopyJob *c = (CopyJob *)arg;
    const uint64_t a = (uint64_t)i * c->seg < c->n ? (uint64_t)i * c->seg : c->n;
    const uint64_t e = a + c->seg < c->n ? a + c->seg : c->n;
    if (e > a)
        memcpy(c->dst + a, c->src + a, (size_t)(e - a) * sizeof(float));
}

static void copy_floats(float *dst, const float *src, uint64_t n)
{
    // The threshold is in bytes: fewer than 262144 floats are copied on the calling thread.
    if (n * sizeof(float) < kKeySplit) {
        memcpy(dst, src, (size_t)n * sizeof(float));
        return;
    }
    CopyJob c = {dst, src, n, (n / kKeySegments + 15) & ~(uint64_t)15};
    nr_pool_run(kKeySegments, copy_segment, &c);
}

namespace {

enum { kSlots = 10 };
// Works out to 2516582 floats, or 10066328 bytes, per entry. Five entries of that size just fit
// under kTotalLimit, so a single new one can never exceed it alone.
const uint64_t kEntryLimit = 0x6000000; // count x 40 above this: never stored
const uint64_t kTotalLimit = 0x3000000; // bytes held after a store

struct GcSlot {
    uint64_t key;
    float *data; // none = empty slot
    uint64_t count;
    // Value of gGcAge at the last store or hit; the smallest is evicted first.
    uint64_t age;
};

// Guards gGc and gGcAge. Slot data may be read or freed only while it is held.
pthread_mutex_t gGcMx = PTHREAD_MUTEX_INITIALIZER;
GcSlot gGc[kSlots];
uint64_t gGcAge = 0;

bool cache_off()
{
    // Only the presence of the variable counts, so setting it to 0 also turns the cache off. It is
    // looked up on each get and put.
    return getenv("NARV_NO_GRID_CACHE") != NULL;
}

} // namespace

int grid_cache_get(uint64_t key, float *dst, uint64_t count)
{
    if (cache_off() || !dst)
        return 0;
    int hit = 0;
    pthread_mutex_lock(&gGcMx);
    for (int i = 0; i < kSlots; i++) {
        GcSlot &s = gGc[i];
        // Comparing count as well keeps the copy within the caller's buffer, even if two keys
        // collide.
        if (s.data && s.key == key && s.count == count) {
            // Copied under the lock, since another thread could otherwise evict and free the data
            // midway.
            copy_floats(dst, s.data, count);
            s.age = ++gGcAge;
            hit = 1;
            break;
        }
    }
    pthread_mutex_unlock(&gGcMx);
    return hit;
}

void grid_cache_put(uint64_t key, const float *src, uint64_t count)
{
    // Dividing the limit first rejects huge counts before count * 40 could overflow.
    if (!src || count == 0 || count > kEntryLimit / 40 || count * 40 > kEntryLimit)
        return;
    if (cache_off())
        return;
    // The copy is made before taking the lock, so other renders are not held up by it. If memory
    // is short the raster is simply not cached.
    float *copy = (float *)malloc((size_t)count * sizeof(float));
    if (!copy)
        return;
    copy_floats(copy, src, count);

    pthread_mutex_lock(&gGcMx);
    // Takes the first empty slot, otherwise the one with the lowest age, whose data is freed
    // before being replaced. The key is not looked up again, so two threads that missed together
    // may store it twice; a get uses the first match.
    int slot = -1;
    for (int i = 0; i < kSlots && slot < 0; i++)
        if (!gGc[i].data)
            slot = i;
    if (slot < 0) {
        slot = 0;
        for (int i = 1; i < kSlots; i++)
            if (gGc[i].age < gGc[slot].age)
                slot = i;
        free(gGc[slot].data);
    }
    gGc[slot].key = key;
    gGc[slot].data = copy;
    gGc[slot].count = count;
    gGc[slot].age = ++gGcAge;

    uint64_t total = 0;
    for (int i = 0; i < kSlots; i++)
        if (gGc[i].data)
            total += 4 * gGc[i].count;
    // Drops the oldest entries until the total fits, but never the slot just filled. With 640 x
    // 480 rasters an entry is 3686400 bytes, so all ten slots stay within the limit and nothing is
    // dropped here.
    while (total > kTotalLimit) {
        int v = -1;
        for (int i = 0; i < kSlots; i++)
            if (i != slot && gGc[i].data && (v < 0 || gGc[i].age < gGc[v].age))
                v = i;
        if (v < 0)
            break;
        total -= 4 * gGc[v].count;
        free(gGc[v].data);
        gGc[v].data = NULL;
        gGc[v].count = 0;
    }
    pthread_mutex_unlock(&gGcMx);
}

// Clearing the whole slot sets data to NULL, which marks it empty, so the cache can be used again
// after a reset.
void rt_grid_cache_reset(void)
{
    pthread_mutex_lock(&gGcMx);
    for (int i = 0; i < kSlots; i++) {
        free(gGc[i].data);
        memset(&gGc[i], 0, sizeof gGc[i]);
    }
    gGcAge = 0;
    pthread_mutex_unlock(&gGcMx);
}

namespace {

// A bundle can be unloaded while the host goes on: its rasters go with it.
__attribute__((destructor)) void grid_cache_unload()
{
    rt_grid_cache_reset();
}

} // namespace
