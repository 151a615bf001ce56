// NARV Titles GPU composite road and its CPU fallback on the host's queue.
#include "tq_gpu.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "kTQKernelsMSL.h"
#include "tq_core.h"

namespace {

// The kernel's parameter block, byte for byte as TQGP in the kernel text.
struct TQGP {
    int W, H, output, hasSrc;
};
static_assert(sizeof(TQGP) == 16, "TQGP is 16 bytes");

// Lasting records: the runtime's device cache keys on their addresses. The
// kernel-less set only allocates, copies and syncs.
const NRKernelSet kProg = {"NARV Titles", kTQKernelsMSL, kNames, kTqCount};
const NRKernelSet kBlit = {"NARV Titles (CPU fallback)", nullptr, nullptr, 0};

void put_note(char *note, int size, const char *fmt, ...)
{
    if (!note || size <= 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(note, (size_t)size, fmt, ap);
    va_end(ap);
}

bool fits_int(long v) { return v >= -2147483647L && v <= 2147483647L; }

// A host frame whose rows all lie inside its buffer, with offsets the
// kernel's int arguments can carry.
bool frame_fits(const TqGpuImage &img, int W, int H)
{
    if (!img.buf || (img.comps != 3 && img.comps != 4))
        return false;
    const long last = img.top + (long)(H - 1) * img.step;
    const long lo = img.top < last ? img.top : last, hi = img.top < last ? last : img.top;
    const long end = hi + (long)W * img.comps;
    return lo >= 0 && fits_int(end) && fits_int(img.step) &&
           (size_t)end * sizeof(float) <= nr_mtl_length(img.buf);
}

// A CPU view of a host frame copied into shared memory.
TitleImage cpu_view(void *base, const TqGpuImage &img, int W, int H)
{
    TitleImage t;
    t.px = static_cast<float *>(base) + img.top + (long)(H - 1) * img.step;
    t.w = W;
    t.h = H;
    t.stride = -img.step;
    t.comps = img.comps;
    return t;
}

}  // namespace

int tq_gpu_render(const NRBackend *ops, const TitleSettings *s, const TqGpuImage *src, int W,
                  int H, const TqGpuImage *out)
{
    if (!ops || !s || !out || W <= 0 || H <= 0 || !out->buf || out->comps < 3)
        return -1;
    const size_t n = (size_t)W * (size_t)H;
    void *lp = nullptr, *tp = nullptr;
    NRBuffer layer = ops->alloc_shared(ops->ctx, n * 16, &lp);
    NRBuffer trans = layer && lp ? ops->alloc_shared(ops->ctx, n * 8, &tp) : nullptr;
    if (!layer || !lp || !trans || !tp) {
        ops->release(ops->ctx, layer);
        ops->release(ops->ctx, trans);
        return -1;
    }
    if (tq_render_layer(s, W, H, static_cast<float *>(lp), static_cast<float *>(tp)) != 0) {
        ops->release(ops->ctx, layer);
        ops->release(ops->ctx, trans);
        return -1;
    }
    const bool hasSrc = src && src->buf && s->output == 0;
    TQGP g = {W, H, s->output, hasSrc ? 1 : 0};
    NRA a;
    memset(&a, 0, sizeof a);
    if (hasSrc) {
        a.i[0] = (int)src->top;
        a.i[1] = (int)src->step;
        a.i[2] = src->comps;
    }
    a.i[3] = (int)out->top;
    a.i[4] = (int)out->step;
    a.i[5] = out->comps;
    NRBuffer bufs[4] = {hasSrc ? src->buf : nullptr, layer, trans, out->buf};
    int r = ops->run(ops->ctx, 0, W, H, bufs, 4, &g, sizeof g, &a);
    ops->release(ops->ctx, layer);
    ops->release(ops->ctx, trans);
    return r == 0 ? 0 : -1;
}

int tq_metal_render_host(void *queue, const TitleSettings *s, const TqGpuImage *src, int W, int H,
                         const TqGpuImage *out, int cpuOnly, char *note, int noteSize)
{
    if (!queue || !out || !out->buf || !s || W <= 0 || H <= 0)
        return -1;
    // Host buffers shorter than the rows they address are refused on both
    // roads before anything reads or writes them.
    const bool haveSrc = src && src->buf;
    if (!frame_fits(*out, W, H) || (haveSrc && !frame_fits(*src, W, H)))
        return -1;
    if (!cpuOnly) {
        NRSession *ses = nr_mtl_open(&kProg, queue);
        if (ses) {
            NRBackend ops;
            nr_mtl_backend(ses, &ops);
            if (nr_mtl_end(ses, tq_gpu_render(&ops, s, haveSrc ? src : nullptr, W, H, out) == 0) == 0)
                return 0;
        }
        put_note(note, noteSize, "GPU failed (%s), CPU fallback", nr_mtl_status());
    }
    // The CPU renderer on the host's queue, over shared copies.
    NRSession *ses = nr_mtl_open(&kBlit, queue);
    if (!ses)
        return -1;
    NRBackend ops;
    nr_mtl_backend(ses, &ops);
    NRBuffer sb = nullptr, ob = nullptr;
    void *sp = nullptr, *op = nullptr;
    bool ok = true;
    if (haveSrc) {
        size_t len = nr_mtl_length(src->buf);
        sb = ops.alloc_shared(ops.ctx, len, &sp);
        ok = sb && sp && ops.copy(ops.ctx, src->buf, 0, sb, 0, len) == 0;
    }
    const size_t olen = nr_mtl_length(out->buf);
    if (ok) {
        // The copy starts as the host's output, so that its row padding goes
        // back unchanged.
        ob = ops.alloc_shared(ops.ctx, olen, &op);
        ok = ob && op && ops.copy(ops.ctx, out->buf, 0, ob, 0, olen) == 0 &&
             ops.sync(ops.ctx) == 0;
    }
    if (ok) {
        TitleImage oi = cpu_view(op, *out, W, H);
        TitleImage si;
        if (haveSrc)
            si = cpu_view(sp, *src, W, H);
        ok = tq_render(s, haveSrc ? &si : nullptr, &oi) == 0 &&
             ops.copy(ops.ctx, ob, 0, out->buf, 0, olen) == 0;
    }
    ops.release(ops.ctx, sb);
    ops.release(ops.ctx, ob);
    return nr_mtl_end(ses, ok) == 0 ? 1 : -1;
}
