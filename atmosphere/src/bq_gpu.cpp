// NARV Atmos GPU road.
#include "bq_gpu.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kBQKernelsMSL.h"

// Queues the frame's kernels in batches around syncs: decode and downsampling run first, a sync
// makes their shared results readable, the CPU low-resolution stage works on copies in the engine
// record, and its planes go back up for rays, dust and composite. HazeGpuRun carries the parameter
// block and a failure flag that stops later kernels, while Bufs owns the temporary buffers until
// the frame ends. The host entry checks buffer lengths, tries this road in a GPU session and, if
// any step fails, copies the images to shared memory and runs the CPU render on the same queue.
static_assert(sizeof(BQGP) == 72 * 4, "BQGP is 72 four-byte fields");

// The 7 is the kernel count and matches ids 0 (K_DECODE) to 6 (K_COMPOSE) below.
const NRKernelSet kBqProg = {"NARV Atmos", kBQKernelsMSL, kBqNames, 7};
// Has no kernels, as the fallback needs a session just for shared buffers, copies and syncs.
const NRKernelSet kBqBlit = {"NARV Atmos (CPU fallback)", nullptr, nullptr, 0};

namespace {

// The values are the kernel ids handed to the backend, so their order must follow BQ_KERNEL_LIST;
// an entry added in the middle would shift each id after it.
enum { K_DECODE, K_DOWN, K_ZFULL, K_ZLO, K_RAYS, K_DUST, K_COMPOSE };

struct HazeGpuRun {
    const NRBackend *ops;
    BQGP gp;
    // Set by the first kernel that fails and not cleared again within the frame.
    int failed;
};

// After a failure each further call does nothing, so gpu_frame can queue several kernels and check
// the flag once. The parameter block goes along with each call, so a field changed between two
// calls reaches the later kernel.
void run(HazeGpuRun *c, int kernel, int gw, int gh, NRBuffer b0, NRBuffer b1, NRBuffer b2,
         NRBuffer b3, NRBuffer b4, NRBuffer b5, NRBuffer b6, NRA *args)
{
    if (c->failed)
        return;
    NRBuffer bufs[7] = {b0, b1, b2, b3, b4, b5, b6};
    if (c->ops->run(c->ops->ctx, kernel, gw, gh, bufs, 7, &c->gp, sizeof c->gp, args) != 0)
        c->failed = 1;
}

// Tracks the frame's buffers so that one call releases them on any exit. A frame takes at most 11
// (lin, lo, zfull, zlo, pack, rays, splats, starts, lists, dust, low-resolution pack). A buffer
// past the sixteenth would be returned but not tracked, so raise the size along with the number of
// buffers.
struct Bufs {
    const NRBackend *ops;
    NRBuffer list[16];
    int n;
    NRBuffer alloc(size_t bytes)
    {
        NRBuffer b = ops->alloc(ops->ctx, bytes);
        if (b && n < 16)
            list[n++] = b;
        return b;
    }
    // A buffer that comes without a CPU pointer is released and reported as null, so callers need
    // to test just the returned buffer.
    NRBuffer shared(size_t bytes, void **cpu)
    {
        *cpu = nullptr;
        NRBuffer b = ops->alloc_shared(ops->ctx, bytes, cpu);
        if (b && !*cpu) {
            ops->release(ops->ctx, b);
            return nullptr;
        }
        if (b && n < 16)
            list[n++] = b;
        return b;
    }
    // Takes over a buffer made elsewhere, such as by nr_upload; null is ignored.
    void keep(NRBuffer b)
    {
        if (b && n < 16)
            list[n++] = b;
    }
    void release_all()
    {
        for (int i = 0; i < n; i++)
            ops->release(ops->ctx, list[i]);
        // With the count back at zero, a second call releases nothing.
        n = 0;
    }
};

// Returns -1 from any step without cleaning up: the buffers are in bufs and the particle list in
// plist, and bq_gpu_render frees both.
int gpu_frame(HazeEngine *e, const NRBackend *ops, const HazeImage *src, const HazeImage *depth,
              int depthChannel, const HazeImage *out, Bufs *bufs, DustParticle **plist)
{
    HazeGpuRun c;
    c.ops = ops;
    c.failed = 0;
    BQGP &g = c.gp;
    // This first fill serves the kernels before the low-resolution stage. The component counts
    // come from the images, since bq_eng_init is given just the frame size.
    bq_fill_gp(e, &g);
    g.scomps = src->comps;
    g.dcomps = out->comps;
    const int w = e->w, h = e->h, lw = e->lw, lh = e->lh;
    const size_t n = (size_t)lw * lh;
    // Choice 2 of Depth Source means the estimate, so a connected map is ignored then. A missing
    // or empty image gives the same result under the other choices.
    const bool hasMap = depth && depth->buffer && e->s.depthSource != 2 && depth->width > 0 &&
                        depth->height > 0 && depth->comps >= 1;

    NRBuffer lin = bufs->alloc((size_t)w * h * 3 * sizeof(float));
    void *loCpu = nullptr;
    // Shared, because the CPU reads the downsampled picture after the sync; lin is read by kernels
    // alone.
    NRBuffer lo = bufs->shared(n * 3 * sizeof(float), &loCpu);
    if (!lin || !lo)
        return -1;
    NRA a;
    memset(&a, 0, sizeof a);
    a.i[0] = src->offset;
    a.i[1] = src->stride;
    run(&c, K_DECODE, w, h, src->buffer, lin, nullptr, nullptr, nullptr, nullptr, nullptr, &a);
    memset(&a, 0, sizeof a);
    run(&c, K_DOWN, lw, lh, lin, lo, nullptr, nullptr, nullptr, nullptr, nullptr, &a);
    NRBuffer zfull = nullptr;
    void *zloCpu = nullptr;
    if (hasMap) {
        g.depComps = depth->comps;
        g.depChan = depthChannel;
        g.depW = depth->width;
        g.depH = depth->height;
        g.depInvert = e->s.depthInvert ? 1 : 0;
        // The full-size depth stays on the GPU for the composite, and just its downsampled version
        // is read back.
        zfull = bufs->alloc((size_t)w * h * sizeof(float));
        NRBuffer zlo = bufs->shared(n * sizeof(float), &zloCpu);
        if (!zfull || !zlo)
            return -1;
        memset(&a, 0, sizeof a);
        a.i[0] = depth->offset;
        a.i[1] = depth->stride;
        run(&c, K_ZFULL, w, h, depth->buffer, zfull, nullptr, nullptr, nullptr, nullptr, nullptr,
            &a);
        memset(&a, 0, sizeof a);
        run(&c, K_ZLO, lw, lh, zfull, zlo, nullptr, nullptr, nullptr, nullptr, nullptr, &a);
    }
    // The pointers loCpu and zloCpu hold valid results only once the queued kernels have finished,
    // so the copies below must stay after this sync.
    if (c.failed || ops->sync(ops->ctx) != 0)
        return -1;
    memcpy(e->lo.data, loCpu, n * 3 * sizeof(float));
    if (hasMap)
        memcpy(e->zlo.data, zloCpu, n * sizeof(float));

    // Works on e->lo and e->zlo, which is why they are filled first; the flag says whether zlo
    // holds a real map.
    if (bq_eng_low(e, hasMap ? 1 : 0) != 0)
        return -1;
    // The fields taken from the images are set once more below, so that they hold whatever this
    // second fill writes.
    bq_fill_gp(e, &g);  // key, sources
    g.scomps = src->comps;
    g.dcomps = out->comps;
    if (hasMap) {
        g.depComps = depth->comps;
        g.depChan = depthChannel;
        g.depW = depth->width;
        g.depH = depth->height;
        g.depInvert = e->s.depthInvert ? 1 : 0;
    }

    NRBuffer rays = nullptr;
    if (e->needRays) {
        // With no source there is nothing to march, so k_rays is skipped and the engine's own ray
        // plane is uploaded as it stands.
        if (e->nsrc == 0) {
            rays = nr_upload(ops, e->rays.data, n * 3 * sizeof(float));
            bufs->keep(rays);
            if (!rays)
                return -1;
        } else {
            void *packCpu = nullptr, *raysCpu = nullptr;
            // The masks lie back to back, mask k starting at float n * 3 * k. For a 480 x 270
            // low-resolution frame n is 129600, so mask 1 starts at 388800.
            NRBuffer pack = bufs->shared(n * 3 * sizeof(float) * e->nsrc, &packCpu);
            rays = bufs->shared(n * 3 * sizeof(float), &raysCpu);
            if (!pack || !rays)
                return -1;
            for (int k = 0; k < e->nsrc; k++)
                memcpy(static_cast<float *>(packCpu) + n * 3 * k, e->srcMask[k].data,
                       n * 3 * sizeof(float));
            memset(&a, 0, sizeof a);
            run(&c, K_RAYS, lw, lh, pack, rays, nullptr, nullptr, nullptr, nullptr, nullptr, &a);
            // bq_eng_particles sees just the engine record, so with dust on the rays must be back
            // in e->rays before it runs. Without dust this extra sync is saved.
            if (e->hasDust) {
                if (c.failed || ops->sync(ops->ctx) != 0)
                    return -1;
                memcpy(e->rays.data, raysCpu, n * 3 * sizeof(float));
            }
        }
    }

    NRBuffer dust = nullptr;
    if (e->hasDust) {
        int N = 0;
        if (bq_eng_particles(e, plist, &N) != 0)
            return -1;
        // Rounds up so that partial tiles at the edges count: 1920 x 1080 gives 60 tiles per row
        // and 34 rows, 2040 in all.
        const int tpr = (w + 31) / 32;
        const int T = tpr * ((h + 31) / 32);
        uint64_t *counts = static_cast<uint64_t *>(calloc((size_t)T + 1, sizeof(uint64_t)));
        if (!counts)
            return -1;
        void *splCpu = nullptr, *stCpu = nullptr;
        // At least one element is requested, so an empty particle list does not ask for a
        // zero-byte buffer. The 12 floats follow the layout k_dust reads as q[0] to q[10].
        NRBuffer spl = bufs->shared((size_t)(N > 0 ? N : 1) * 12 * sizeof(float), &splCpu);
        NRBuffer starts = bufs->shared(((size_t)T + 1) * sizeof(float), &stCpu);
        if (!spl || !starts) {
            free(counts);
            return -1;
        }
        float *S = static_cast<float *>(splCpu);
        uint64_t total = 0;
        for (int k = 0; k < N; k++) {
            float *r = S + (size_t)k * 12;
            int x0, x1, y0, y1;
            float px, py, inv;
            const DustParticle &p = (*plist)[k];
            // Box edges are inclusive and index the tile counts without a check, so they must lie
            // inside the frame.
            if (bq_particle_box(&p, w, h, &x0, &x1, &y0, &y1, &px, &py, &inv)) {
                float v[12] = {(float)x0, (float)x1, (float)y0, (float)y1, px, py, inv,
                               p.intensity, p.r, p.g, p.b, 0};
                memcpy(r, v, sizeof v);
                for (int ty = y0 / 32; ty <= y1 / 32; ty++)
                    for (int tx = x0 / 32; tx <= x1 / 32; tx++) {
                        counts[ty * tpr + tx]++;
                        total++;
                    }
            } else {
                // An empty box (x0 = 1 above x1 = 0) marks a particle to skip. Its other floats
                // stay unset, as no tile list refers to it.
                r[0] = 1;
                r[1] = 0;
                r[2] = 1;
                r[3] = 0;
            }
        }
        // Starts and particle numbers are stored as floats, which hold each integer exactly up to
        // 16777216; the limit keeps the starts below that.
        if (total > 16000000u) {
            free(counts);
            return -1;
        }
        float *st = static_cast<float *>(stCpu);
        // Turns counts into start positions: counts 2, 0, 3 give starts 0, 2, 2 and total 5. The
        // counts array then holds each tile's next write position.
        uint64_t run_ofs = 0;
        for (int t = 0; t < T; t++) {
            uint64_t cnt = counts[t];
            st[t] = (float)run_ofs;
            counts[t] = run_ofs;
            run_ofs += cnt;
        }
        // k_dust reads its end from the next tile's start, so the last tile needs this closing
        // entry.
        st[T] = (float)total;
        void *lsCpu = nullptr;
        NRBuffer lists = bufs->shared((size_t)(total > 0 ? total : 1) * sizeof(float), &lsCpu);
        if (!lists) {
            free(counts);
            return -1;
        }
        float *Ls = static_cast<float *>(lsCpu);
        // Walks the same tiles as the counting pass, so each tile fills exactly its own range. Any
        // change to one loop must be made in both.
        for (int k = 0; k < N; k++) {
            const float *r = S + (size_t)k * 12;
            if (!(r[0] <= r[1]))
                continue;
            int x0 = (int)r[0], x1 = (int)r[1], y0 = (int)r[2], y1 = (int)r[3];
            for (int ty = y0 / 32; ty <= y1 / 32; ty++)
                for (int tx = x0 / 32; tx <= x1 / 32; tx++)
                    Ls[counts[ty * tpr + tx]++] = (float)k;
        }
        free(counts);
        dust = bufs->alloc((size_t)w * h * 3 * sizeof(float));
        if (!dust)
            return -1;
        memset(&a, 0, sizeof a);
        // Must equal the 32 used for the counts and lists above, or pixels would look up the wrong
        // tile.
        a.i[0] = 32;
        a.i[1] = tpr;
        run(&c, K_DUST, w, h, spl, starts, lists, dust, nullptr, nullptr, nullptr, &a);
    }

    // Low-resolution pack: zlo, then the planes that exist.
    size_t packLen = n;
    const bool nz = e->noise.data != nullptr, amb = e->ambient.data != nullptr,
               bl = e->bloom1.data && e->bloom2.data && e->bloom3.data;
    // Offsets are in floats. With n = 100 and all planes present, noise starts at 100, ambient at
    // 200, the blooms at 500, 800 and 1100, and the length is 1400.
    g.offZ = 0;
    if (nz) {
        g.hasNz = 1;
        g.offNz = (int)packLen;
        packLen += n;
    }
    if (amb) {
        g.hasAmb = 1;
        g.offAmb = (int)packLen;
        packLen += n * 3;
    }
    if (bl) {
        g.hasBloom = 1;
        g.offB1 = (int)packLen;
        g.offB2 = (int)(packLen + n * 3);
        g.offB3 = (int)(packLen + n * 6);
        packLen += n * 9;
    }
    void *pkCpu = nullptr;
    NRBuffer pk = bufs->shared(packLen * sizeof(float), &pkCpu);
    if (!pk)
        return -1;
    float *P = static_cast<float *>(pkCpu);
    memcpy(P, e->zlo.data, n * sizeof(float));
    if (nz)
        memcpy(P + g.offNz, e->noise.data, n * sizeof(float));
    if (amb)
        memcpy(P + g.offAmb, e->ambient.data, n * 3 * sizeof(float));
    if (bl) {
        memcpy(P + g.offB1, e->bloom1.data, n * 3 * sizeof(float));
        memcpy(P + g.offB2, e->bloom2.data, n * 3 * sizeof(float));
        memcpy(P + g.offB3, e->bloom3.data, n * 3 * sizeof(float));
    }
    // These flags tell k_compose which inputs are real; zfull, rays and dust are null here when
    // their stage did not run.
    g.hasZfull = hasMap ? 1 : 0;
    g.hasRays = rays && e->needRays ? 1 : 0;
    g.hasDust = dust && e->hasDust ? 1 : 0;
    memset(&a, 0, sizeof a);
    a.i[0] = src->offset;
    a.i[1] = src->stride;
    a.i[2] = out->offset;
    a.i[3] = out->stride;
    run(&c, K_COMPOSE, w, h, src->buffer, lin, zfull, pk, rays, dust, out->buffer, &a);
    // Reports whether the kernels could be queued; waiting for the composite is left to the
    // caller.
    return c.failed ? -1 : 0;
}

void set_note(char *note, size_t size, const char *status)
{
    if (note && size > 0)
        snprintf(note, size, "GPU failed (%s), CPU fallback", status ? status : "");
}

}  // namespace

int bq_gpu_render(const NRBackend *ops, const HazeSettings *s, const HazeImage *src,
                  const HazeImage *depth, int depthChannel, const HazeImage *out, double time,
                  double fps)
{
    if (!s || !ops || !src || !out || !src->buffer || !out->buffer)
        return -1;
    if (src->width < 1 || src->height < 1 || src->comps < 3 || out->comps < 3)
        return -1;
    // Zeroed, because gpu_frame takes a null plane pointer as absent and bq_eng_free runs even
    // after a failed init.
    HazeEngine *e = static_cast<HazeEngine *>(calloc(1, sizeof(HazeEngine)));
    if (!e)
        return -1;
    int rc = -1;
    Bufs bufs;
    bufs.ops = ops;
    bufs.n = 0;
    DustParticle *plist = nullptr;
    if (bq_eng_init(e, s, src->width, src->height, time, fps) == 0)
        rc = gpu_frame(e, ops, src, depth, depthChannel, out, &bufs, &plist);
    // The composite may still be queued here, so a backend's release has to keep a buffer usable
    // until that work is done.
    bufs.release_all();
    free(plist);
    bq_eng_free(e);
    free(e);
    return rc;
}

int bq_metal_render_host(void *queue, const HazeSettings *s, const HazeImage *src,
                         const HazeImage *depth, int depthChannel, const HazeImage *out,
                         double time, double fps, int cpuOnly, char *note, size_t noteSize)
{
    if (!queue || !s || !src || !out || !src->buffer || !out->buffer)
        return -1;
    const bool useDepth = depth && depth->buffer;
    const size_t sl = nr_mtl_length(src->buffer), ol = nr_mtl_length(out->buffer);
    const size_t dl = useDepth ? nr_mtl_length(depth->buffer) : 0;
    // The rows the render reads and writes must lie inside the buffers.
    auto fits = [](const HazeImage *im, size_t len) {
        if (im->stride <= 0 || im->offset < 0 || im->height < 1 || im->width < 1)
            return false;
        // The last row counts just its pixels, not its padding. A tightly packed 1920 x 1080 image
        // of 4 components needs (7680 * 1079 + 7680) * 4 = 33177600 bytes. The size_t casts keep
        // the product from overflowing int.
        size_t need = ((size_t)im->offset + (size_t)im->stride * (size_t)(im->height - 1) +
                       (size_t)im->width * (size_t)im->comps) *
                      sizeof(float);
        return len >= need;
    };
    // A host buffer shorter than the rows addressed in it is refused.
    if (!fits(src, sl) || !fits(out, ol) || (useDepth && !fits(depth, dl)))
        return -1;
    if (!cpuOnly) {
        NRSession *ss = nr_mtl_open(&kBqProg, queue);
        if (ss) {
            NRBackend ops;
            nr_mtl_backend(ss, &ops);
            if (bq_gpu_render(&ops, s, src, depth, depthChannel, out, time, fps) == 0) {
                // A frame counts as rendered only if the session also closes without error;
                // otherwise control goes on to the CPU render.
                if (nr_mtl_close(ss, 0) == 0)
                    return 0;
            } else {
                nr_mtl_abort(ss);
            }
        }
        // Reached when opening, rendering or closing failed, and run before the fallback opens its
        // own session.
        set_note(note, noteSize, nr_mtl_status());
    }

    NRSession *ss = nr_mtl_open(&kBqBlit, queue);
    if (!ss)
        return -1;
    NRBackend ops;
    nr_mtl_backend(ss, &ops);
    bool ok = true;
    void *sp = nullptr, *op = nullptr, *dp = nullptr;
    NRBuffer bs = nullptr, bo = nullptr, bd = nullptr;
    if (ok) {
        // The copies have the full length of the host buffers, so the images' offsets and strides
        // apply to them unchanged.
        bs = ops.alloc_shared(ops.ctx, sl, &sp);
        bo = ops.alloc_shared(ops.ctx, ol, &op);
        if (useDepth)
            bd = ops.alloc_shared(ops.ctx, dl, &dp);
        ok = bs && bo && sp && op && (!useDepth || (bd && dp));
    }
    ok = ok && ops.copy(ops.ctx, src->buffer, 0, bs, 0, sl) == 0;
    ok = ok && (!useDepth || ops.copy(ops.ctx, depth->buffer, 0, bd, 0, dl) == 0);
    // The output's own bytes come along, so that row padding the render does
    // not write goes back unchanged (every pixel of the frame is written).
    ok = ok && ops.copy(ops.ctx, out->buffer, 0, bo, 0, ol) == 0;
    // The CPU may read the copied images only after the queued copies have finished.
    ok = ok && ops.sync(ops.ctx) == 0;
    if (ok) {
        HazeDepthView dv;
        if (useDepth) {
            dv.data = static_cast<const float *>(dp) + depth->offset;
            dv.stride = depth->stride;
            dv.comps = depth->comps;
            dv.channel = depthChannel;
            dv.width = depth->width;
            dv.height = depth->height;
        }
        ok = bq_process(static_cast<const float *>(sp) + src->offset, src->width, src->height,
                        src->stride, src->comps, static_cast<float *>(op) + out->offset, time,
                        fps, out->stride, out->comps, s, useDepth ? &dv : nullptr) == 0;
    }
    // Queued just after a successful render, so a failed one leaves the host's output as it was.
    ok = ok && ops.copy(ops.ctx, bo, 0, out->buffer, 0, ol) == 0;
    if (bs)
        ops.release(ops.ctx, bs);
    if (bo)
        ops.release(ops.ctx, bo);
    if (bd)
        ops.release(ops.ctx, bd);
    if (!ok) {
        nr_mtl_abort(ss);
        return -1;
    }
    return nr_mtl_close(ss, 0) == 0 ? 1 : -1;
}
