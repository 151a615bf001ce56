// NARV Flares, host-queue Metal session and buffer moves.
#include "fq_gpu.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fq_core.h"

#include "fq_auto.h"
#include "kFQKernelsMSL.h"

namespace {

// The kernels' parameter block, byte for byte as FQGP in the kernel text.
struct FQGP {
    int w, h, np, nds, tx, binned, dseed, view, blend, scomps, dcomps, srs, drs;
    float dustAmt, dustCs, eR;
    int nmk, cell;
};
// Thirteen ints, three floats and two ints of four bytes each give 18 x 4 = 72 with no padding.
// The block goes to the kernels as raw bytes, so a field added, removed or moved here has to
// change in the kernel text in the same way.
static_assert(sizeof(FQGP) == 72, "FQGP is 72 bytes");

// The kernel sets live for the process: the runtime's device cache keys on
// their addresses.  The kernel-less set can only allocate, copy and sync.
const NRKernelSet kProg = {"NARV Flares", kFQKernelsMSL, kFqNames, kFqCount};
const NRKernelSet kBlit = {"NARV Flares (CPU fallback)", nullptr, nullptr, 0};

thread_local char tKernStatus[512];

}  // namespace

NRSession *fq_mtl_open(void *queue, int wantKernels, int *gotKernels)
{
    if (gotKernels)
        *gotKernels = 0;
    snprintf(tKernStatus, sizeof tKernStatus, "%s", "flare kernels not wanted");
    if (wantKernels) {
        NRSession *s = nr_mtl_open(&kProg, queue);
        if (s) {
            if (gotKernels)
                *gotKernels = 1;
            return s;
        }
        // Copied before the fallback open below, so that the text still speaks of the failed
        // kernel attempt whatever the second open does to the runtime's status.
        snprintf(tKernStatus, sizeof tKernStatus, "%s", nr_mtl_status());
    }
    return nr_mtl_open(&kBlit, queue);
}

const char *fq_kernels_status(void)
{
    return tKernStatus;
}

// Counts the primitives per tile, turns the counts into offsets, then writes the indexes. The
// result holds nt + 1 offsets, the index lists and one spare zero, and the offsets are places in
// this same array. With two tiles holding 1 and 2 primitives it starts 3, 4, 6, followed by three
// indexes and the 0, which makes 7 entries.
float *make_bins(const FlareGpuData *d, int w, int h, int *tilesAcross, int *entries)
{
    if (!d || w <= 0 || h <= 0)
        return nullptr;
    const int tx = (w + FQ_TILE - 1) / FQ_TILE, ty = (h + FQ_TILE - 1) / FQ_TILE;
    const long nt = (long)tx * ty;
    // Offsets and indexes are stored as floats, which hold whole numbers exactly only up to
    // 16,777,216. Staying under 16,000,000 keeps each of them exact when the kernel casts it back
    // to int.
    if (nt >= 16000000L)
        return nullptr;
    int *cnt = static_cast<int *>(calloc((size_t)nt, sizeof(int)));
    if (!cnt)
        return nullptr;
    long total = 0;
    for (int k = 0; k < d->np; k++) {
        const float *q = d->prims + (size_t)k * 164;
        const int x0 = (int)q[1], y0 = (int)q[2], x1 = (int)q[3], y1 = (int)q[4];
        if (!(x0 < x1 && y0 < y1))
            continue;
        // The upper box edges are exclusive, hence the - 1: a box from 30 to 64 ends in tile 63 /
        // 32 = 1, not 2. The tile numbers index cnt directly, so a box that is not empty has to
        // lie inside the w x h image already.
        for (int j = y0 / FQ_TILE; j <= (y1 - 1) / FQ_TILE; j++)
            for (int i = x0 / FQ_TILE; i <= (x1 - 1) / FQ_TILE; i++) {
                cnt[(size_t)j * tx + i]++;
                total++;
            }
        if (nt + total >= 16000000L) {
            free(cnt);
            return nullptr;
        }
    }
    float *b = static_cast<float *>(malloc(sizeof(float) * (size_t)(nt + 1 + total + 1)));
    if (!b) {
        free(cnt);
        return nullptr;
    }
    long pos = nt + 1;
    for (long t = 0; t < nt; t++) {
        b[t] = (float)pos;
        pos += cnt[t];
        cnt[t] = (int)b[t];  // next free place of tile t
    }
    b[nt] = (float)pos;
    // The same walk as in the counting pass, so each list gets exactly the places reserved for it.
    // Rising k also leaves each list sorted, and k_flare then adds the light in the same order as
    // its plain loop over all primitives.
    for (int k = 0; k < d->np; k++) {
        const float *q = d->prims + (size_t)k * 164;
        const int x0 = (int)q[1], y0 = (int)q[2], x1 = (int)q[3], y1 = (int)q[4];
        if (!(x0 < x1 && y0 < y1))
            continue;
        for (int j = y0 / FQ_TILE; j <= (y1 - 1) / FQ_TILE; j++)
            for (int i = x0 / FQ_TILE; i <= (x1 - 1) / FQ_TILE; i++)
                b[cnt[(size_t)j * tx + i]++] = (float)k;
    }
    b[nt + 1 + total] = 0;
    free(cnt);
    if (tilesAcross)
        *tilesAcross = tx;
    if (entries)
        *entries = (int)(nt + total + 2);
    return b;
}

int fq_gpu_flare2(const NRBackend *ops, const FlareGpuData *d, int w, int h,
                  const FlareImage *src, const FlareImage *dst, int view, int blend,
                  int noBinning, const FlareMarker *markers, int nmarkers)
{
    if (!ops || !d || !src || !dst || !src->buf || !dst->buf || w <= 0 || h <= 0 ||
        src->comps < 3 || dst->comps < 3 || src->stride <= 0 || dst->stride <= 0)
        return -1;
    FQGP gp;
    memset(&gp, 0, sizeof gp);
    gp.w = w;
    gp.h = h;
    gp.np = d->np;
    gp.nds = d->nds;
    gp.dseed = d->dseed;
    gp.view = view == 1 ? 1 : 0;
    gp.blend = blend == 1 ? 1 : 0;
    gp.scomps = src->comps;
    gp.dcomps = dst->comps;
    gp.srs = src->stride;
    gp.drs = dst->stride;
    gp.dustAmt = d->dustAmt;
    gp.dustCs = d->dustCs;
    gp.eR = d->eR;
    gp.nmk = markers ? (nmarkers < 64 ? (nmarkers > 0 ? nmarkers : 0) : 64) : 0;
    int entries = 0;
    float *bins = nullptr;
    // Bins only save time. When they cannot be made, binned stays 0 and the kernel goes through
    // all primitives for each pixel, so this is not treated as an error.
    if (!noBinning && gp.np >= 1) {
        int tx = 0;
        bins = make_bins(d, w, h, &tx, &entries);
        if (bins) {
            gp.binned = 1;
            gp.tx = tx;
        }
    }
    // The kernel takes six buffers in fixed places. An empty list is therefore uploaded as one
    // zero float to fill its place, while the counts in gp keep the kernel from reading it as
    // data.
    static const float kZero = 0;
    NRBuffer bp = nr_upload(ops, gp.np ? (const void *)d->prims : &kZero,
                            gp.np ? (size_t)gp.np * 656 : 4);
    NRBuffer bb = nr_upload(ops, bins ? (const void *)bins : &kZero,
                            bins ? (size_t)entries * 4 : 4);
    free(bins);
    NRBuffer bd = nr_upload(ops, gp.nds ? (const void *)d->dust : &kZero,
                            gp.nds ? (size_t)gp.nds * 24 : 4);
    NRBuffer bm = nr_upload(ops, gp.nmk ? (const void *)markers : &kZero,
                            gp.nmk ? (size_t)gp.nmk * 32 : 4);
    int rc = -1;
    if (bp && bb && bd && bm) {
        NRA a;
        memset(&a, 0, sizeof a);
        const NRBuffer bufs[6] = {bp, bb, bd, src->buf, dst->buf, bm};
        rc = ops->run(ops->ctx, FQ_K_FLARE, w, h, bufs, 6, &gp, sizeof gp, &a) == 0 ? 0 : -1;
    }
    if (bm)
        ops->release(ops->ctx, bm);
    if (bp)
        ops->release(ops->ctx, bp);
    if (bb)
        ops->release(ops->ctx, bb);
    if (bd)
        ops->release(ops->ctx, bd);
    return rc;
}

NRBuffer fq_download(const NRBackend *ops, NRBuffer buffer, size_t bytes, void **cpu)
{
    if (cpu)
        *cpu = nullptr;
    if (!ops || !buffer || bytes == 0)
        return nullptr;
    void *p = nullptr;
    NRBuffer sb = ops->alloc_shared(ops->ctx, bytes, &p);
    if (!sb || !p) {
        if (sb)
            ops->release(ops->ctx, sb);
        return nullptr;
    }
    // The copy is only encoded by the first call; the bytes can be read once sync has returned 0.
    // If either fails, the shared buffer is given back and *cpu stays null.
    if (ops->copy(ops->ctx, buffer, 0, sb, 0, bytes) != 0 || ops->sync(ops->ctx) != 0) {
        ops->release(ops->ctx, sb);
        return nullptr;
    }
    if (cpu)
        *cpu = p;
    return sb;
}

int fq_grid_cell(int w)
{
    // Rounds up so that the grid has at most 480 columns: a width of 1920 gives cells of 4 pixels
    // and 480 columns, 1921 gives cells of 5 and 385 columns. Narrow images stay at one pixel per
    // cell.
    const int c = (w + 479) / 480;
    return c > 1 ? c : 1;
}

int fq_gpu_reduce(const NRBackend *ops, const FlareImage *src, int w, int h, NRBuffer *buf,
                  void **cpu)
{
    if (buf)
        *buf = nullptr;
    if (cpu)
        *cpu = nullptr;
    // Only a stride of zero is refused. The kernel finds rows as yy * srs, so a negative stride
    // works over CPU storage; auto_lights itself keeps such images away from the Metal session.
    if (!ops || !src || w <= 0 || h <= 0 || !src->buf || src->comps < 3 || src->stride == 0 ||
        !buf || !cpu)
        return -1;
    const int cell = fq_grid_cell(w);
    const int cols = (w + cell - 1) / cell, rows = (h + cell - 1) / cell;
    void *p = nullptr;
    NRBuffer cb = ops->alloc_shared(ops->ctx, (size_t)cols * (size_t)rows * 32, &p);
    if (!cb || !p) {
        if (cb)
            ops->release(ops->ctx, cb);
        return -1;
    }
    FQGP gp;
    memset(&gp, 0, sizeof gp);
    gp.w = w;
    gp.h = h;
    gp.scomps = src->comps;
    gp.srs = src->stride;
    gp.cell = cell;
    NRA a;
    memset(&a, 0, sizeof a);
    const NRBuffer bufs[2] = {src->buf, cb};
    if (ops->run(ops->ctx, FQ_K_REDUCE, cols, rows, bufs, 2, &gp, sizeof gp, &a) != 0) {
        ops->release(ops->ctx, cb);
        return -1;
    }
    *buf = cb;
    *cpu = p;
    return 0;
}

// Runs fq_gpu_reduce with a backend whose buffers are plain CPU memory, so both roads share one
// kernel. The const is cast away only to fit NRBuffer, as k_reduce just reads its source. No sync
// is called, which relies on the emulated run being finished when it returns.
int fq_emu_reduce(const float *data, int stride, int comps, int w, int h, float *cells,
                  int threads)
{
    if (!data || !cells)
        return -1;
    NREmuContext ctx = {kFqEmuTab, kFqCount, threads};
    NRBackend ops;
    nr_emu_backend(&ctx, &ops);
    FlareImage im = {const_cast<float *>(data), stride, comps};
    NRBuffer cb = nullptr;
    void *p = nullptr;
    if (fq_gpu_reduce(&ops, &im, w, h, &cb, &p) != 0)
        return -1;
    const int cell = fq_grid_cell(w);
    const int cols = (w + cell - 1) / cell, rows = (h + cell - 1) / cell;
    memcpy(cells, p, (size_t)cols * (size_t)rows * 32);
    ops.release(ops.ctx, cb);
    return 0;
}

// The CPU twin of fqk_marks in fq_kernels.h. Both must keep the same distances and factors, or
// burned markers would differ between the CPU and the Metal road. Later markers paint over earlier
// ones.
void fq_mark_px(const FlareMarker *mk, int count, int x, int y, float *px)
{
    if (!mk || !px)
        return;
    for (int i = 0; i < count; i++) {
        const FlareMarker &m = mk[i];
        const float dx = (float)x + 0.5f - m.x, dy = (float)y + 0.5f - m.y;
        const float R = m.radius, lw = m.width, th = 0.5f * lw;
        const float ax = fabsf(dx), ay = fabsf(dy);
        if (ax > 2.6f * R + 4 * th || ay > 2.6f * R + 4 * th)
            continue;
        const float e0 = fabsf(sqrtf(dx * dx + dy * dy) - R);
        const float ex = fmaxf(fmaxf(1.35f * R - ax, ax - 2.4f * R), 0.0f);
        const float e1 = sqrtf(ex * ex + dy * dy);
        const float ey = fmaxf(fmaxf(1.35f * R - ay, ay - 2.4f * R), 0.0f);
        const float e2 = sqrtf(ey * ey + dx * dx);
        const float e = fminf(e0, fminf(e1, e2));
        if (e <= th) {
            px[0] = m.r;
            px[1] = m.g;
            px[2] = m.b;
        } else if (e <= th + 1.2f * lw) {
            px[0] *= 0.25f;
            px[1] *= 0.25f;
            px[2] *= 0.25f;
        }
    }
}
