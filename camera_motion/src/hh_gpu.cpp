// NARV Handheld GPU road.
#include "hh_gpu.h"

#include <stdio.h>
#include <string.h>

#include "kHHKernelsMSL.h"

namespace {

// The kernel's parameter block, byte for byte as HHGP in the kernel text.
struct HHGP {
    int w, h, nS, filter, edge, sc, dc, srs, drs;
    float flash, rr, cxp, cyp;
};
static_assert(sizeof(HHGP) == 52, "HHGP is 52 bytes");

const char *const kNames[] = {"k_hh"};

void set_note(char *note, size_t size, const char *status)
{
    if (note && size > 0)
        snprintf(note, size, "GPU failed (%s), CPU fallback", status ? status : "");
}

// A host buffer shorter than the rows it must hold is refused; a length the
// runtime cannot tell (0) is taken on trust.
bool long_enough(NRBuffer buf, size_t need)
{
    size_t len = nr_mtl_length(buf);
    return len == 0 || len >= need;
}

// The kernel set and the kernel-less set of the CPU fallback; the runtime's
// device cache keys on their addresses, so both live for the process.
const NRKernelSet kProg = {"NARV Handheld", kHHKernelsMSL, kNames, 1};
const NRKernelSet kBlit = {"NARV Handheld (CPU fallback)", nullptr, nullptr, 0};

}  // namespace

int hh_gpu_render(const NRBackend *ops, const HhSettings *s, const KickCurve *curve, int W, int H,
                  const HhImage *src, double aspect, double time, const HhImage *dst)
{
    if (!ops || !s || !src || !dst || !src->buf || !dst->buf || W <= 0 || H <= 0)
        return -1;
    if (src->comps < 3 || dst->comps < 3 || src->stride <= 0 || dst->stride <= 0)
        return -1;
    HhRowPlan plan;
    if (hh_plan(W, H, s, curve, &plan, aspect, time) != 0)
        return -1;
    HHGP gp;
    gp.w = W;
    gp.h = H;
    gp.nS = plan.count;
    gp.filter = plan.filter;
    gp.edge = plan.edge;
    gp.sc = src->comps;
    gp.dc = dst->comps;
    gp.srs = src->stride;
    gp.drs = dst->stride;
    gp.flash = (float)plan.flash;
    gp.rr = (float)(0.022 * H);
    gp.cxp = (float)(0.06 * H);
    gp.cyp = (float)(0.94 * H);

    NRBuffer rows = nr_upload(ops, plan.rows, (size_t)H * (size_t)plan.count * 16);
    NRBuffer table = nr_upload(ops, plan.lanczos, sizeof plan.lanczos);
    hh_plan_free(&plan);
    int rc = -1;
    if (rows && table) {
        NRBuffer bufs[4] = {src->buf, dst->buf, rows, table};
        NRA a;
        memset(&a, 0, sizeof a);
        rc = ops->run(ops->ctx, 0, W, H, bufs, 4, &gp, sizeof gp, &a) == 0 ? 0 : -1;
    }
    if (rows)
        ops->release(ops->ctx, rows);
    if (table)
        ops->release(ops->ctx, table);
    return rc;
}

int hh_metal_render_host(void *queue, const HhSettings *s, const KickCurve *curve, int W, int H,
                         const HhImage *src, double aspect, double time, const HhImage *dst,
                         int cpuOnly, char *note, size_t noteSize)
{
    if (!queue || !s || !src || !dst || !src->buf || !dst->buf || W <= 0 || H <= 0)
        return -1;
    if (src->stride <= 0 || dst->stride <= 0)
        return -1;
    const size_t sb = (size_t)src->stride * (size_t)H * 4;
    const size_t db = (size_t)dst->stride * (size_t)H * 4;
    if (!long_enough(src->buf, sb) || !long_enough(dst->buf, db))
        return -1;

    if (!cpuOnly) {
        NRSession *ss = nr_mtl_open(&kProg, queue);
        if (ss) {
            NRBackend ops;
            nr_mtl_backend(ss, &ops);
            if (hh_gpu_render(&ops, s, curve, W, H, src, aspect, time, dst) == 0) {
                if (nr_mtl_close(ss, 0) == 0)
                    return 0;
            } else {
                nr_mtl_abort(ss);
            }
        }
        set_note(note, noteSize, nr_mtl_status());
    }

    // CPU resampler on shared copies, inside a kernel-less session on the
    // host's queue so that it stays ordered with the host's own work.
    NRSession *ss = nr_mtl_open(&kBlit, queue);
    if (!ss)
        return -1;
    NRBackend ops;
    nr_mtl_backend(ss, &ops);
    void *sp = nullptr, *dp = nullptr;
    NRBuffer bs = ops.alloc_shared(ops.ctx, sb, &sp);
    NRBuffer bd = ops.alloc_shared(ops.ctx, db, &dp);
    bool ok = bs && bd && sp && dp;
    ok = ok && ops.copy(ops.ctx, src->buf, 0, bs, 0, sb) == 0;
    // The destination's own bytes come along, so that row padding the render
    // does not write goes back unchanged.
    ok = ok && ops.copy(ops.ctx, dst->buf, 0, bd, 0, db) == 0;
    ok = ok && ops.sync(ops.ctx) == 0;
    ok = ok && hh_render(static_cast<const float *>(sp), src->stride, src->comps,
                         static_cast<float *>(dp), dst->stride, dst->comps, aspect, time, W, H, 0,
                         0, W, H, s, curve, 0) == 0;
    ok = ok && ops.copy(ops.ctx, bd, 0, dst->buf, 0, db) == 0;
    if (bs)
        ops.release(ops.ctx, bs);
    if (bd)
        ops.release(ops.ctx, bd);
    if (!ok) {
        nr_mtl_abort(ss);
        return -1;
    }
    return nr_mtl_close(ss, 0) == 0 ? 1 : -1;
}
