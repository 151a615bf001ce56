// NARV Vistrel, render dispatch over backends.
#include "vq_gpu.h"

#include "nr_pool.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Renders a job through two operation tables, one for the look kernels and one for the screen
// kernels, which vq_render drives the same way on Metal or on the CPU. Kernel names from both
// engines are merged once into one list, and a shim per engine shifts its kernel ids into that
// list. The Metal entry points open a session, swap the job's image buffers for ones the engines
// can use on a private copy of the job, call vq_render, then close or abort the session. With a
// host queue, a failed GPU attempt falls through to the CPU engines; without one, failure is
// returned to the caller.
thread_local double vq_last_retro_cpu_ms = -1;

namespace {

// ---- the merged kernel list and the plug-in's kernel sets ------------------

enum { kNameCap = 96 };
const char *gNames[kNameCap];
int gNRt, gNAll;
// Text and count are filled in by names_fill, so names_once must run before a session is opened
// with this set.
NRKernelSet kProg = {"NARV Vistrel", nullptr, gNames, 0};
// Has no shader text and no kernels: sessions opened with it here only allocate, copy and sync
// buffers.
const NRKernelSet kBlit = {"NARV Vistrel (CPU fallback)", nullptr, nullptr, 0};
pthread_once_t gNamesOnce = PTHREAD_ONCE_INIT;

// Look names go first and screen names right after, so the look count doubles as the screen
// offset. If the lists don't fit, it returns with both counts still 0, which the Metal entry
// points read as "no kernels" and open no kProg session. With 50 look names, 46 screen names fit
// and 47 do not.
void names_fill()
{
    int nr = 0, ns = 0;
    const char *const *rn = rt_kernel_names(&nr);
    const char *const *sn = sq_kernel_names(&ns);
    if (nr < 0 || ns < 0 || nr + ns > kNameCap)
        return;
    for (int i = 0; i < nr; i++)
        gNames[i] = rn[i];
    for (int i = 0; i < ns; i++)
        gNames[nr + i] = sn[i];
    gNRt = nr;
    gNAll = nr + ns;
    kProg.text = kVQKernelsMSL;
    kProg.count = gNAll;
}

void names_once()
{
    pthread_once(&gNamesOnce, names_fill);
}

// ---- kernel-id offset shim --------------------------------------------------

struct VQShim {
    const NRBackend *inner;
    int offset;
};

NRBuffer o_alloc(void *c, size_t bytes)
{
    const VQShim *s = static_cast<const VQShim *>(c);
    return s->inner->alloc(s->inner->ctx, bytes);
}
NRBuffer o_alloc_shared(void *c, size_t bytes, void **cpu)
{
    const VQShim *s = static_cast<const VQShim *>(c);
    return s->inner->alloc_shared(s->inner->ctx, bytes, cpu);
}
void o_release(void *c, NRBuffer b)
{
    const VQShim *s = static_cast<const VQShim *>(c);
    s->inner->release(s->inner->ctx, b);
}
int o_run(void *c, int kernel, int w, int h, const NRBuffer *bufs, int nbuf, const void *params,
          size_t plen, NRA *args)
{
    const VQShim *s = static_cast<const VQShim *>(c);
    // Each engine numbers its kernels from 0, while the session indexes the merged list. With 12
    // look kernels, screen kernel 3 runs as 15.
    return s->inner->run(s->inner->ctx, kernel + s->offset, w, h, bufs, nbuf, params, plen, args);
}
int o_copy(void *c, NRBuffer src, size_t so, NRBuffer dst, size_t dof, size_t n)
{
    const VQShim *s = static_cast<const VQShim *>(c);
    return s->inner->copy(s->inner->ctx, src, so, dst, dof, n);
}
int o_sync(void *c)
{
    const VQShim *s = static_cast<const VQShim *>(c);
    return s->inner->sync(s->inner->ctx);
}

// The table keeps a pointer to the shim as its context, so the shim, and the backend it points to,
// must outlive every call through the table.
void shim_table(VQShim *s, NRBackend *ops)
{
    memset(ops, 0, sizeof *ops);
    ops->ctx = s;
    ops->kind = s->inner->kind;
    ops->alloc = o_alloc;
    ops->alloc_shared = o_alloc_shared;
    ops->release = o_release;
    ops->run = o_run;
    ops->copy = o_copy;
    ops->sync = o_sync;
}

// The look and the screen tables over one Metal session's operations: the
// screen kernels sit after the look kernels in the merged list.
struct Shims {
    VQShim ls, ss;
    NRBackend look, screen;
};
// Fills s in place because each table points at its sibling shim; a copied Shims would still point
// into the first one.
void shims_over(const NRBackend *m, Shims *s, int screen_offset)
{
    s->ls = {m, 0};
    s->ss = {m, screen_offset};
    shim_table(&s->ls, &s->look);
    shim_table(&s->ss, &s->screen);
}

// Mode 2 runs the look alone and needs only the current image; the other modes also pass the
// frame's other and held images.
int look_one(const NRBackend *look, const VQJob *job, int i, const RTImage *out)
{
    if (job->mode == 2)
        return rt_gpu_look_only(look, &job->rt[i], &job->cur[i], job->W, job->H, out);
    return rt_gpu_render(look, &job->rt[i], &job->cur[i], &job->other[i], &job->held[i], job->W,
                         job->H, out);
}

// A copy of a job whose image buffers a road replaces: the descriptors it
// converts (cur, other and held of every gathered frame; frame 0 only
// without a device) and each distinct buffer among them, converted once.
enum { kDesc = 3 * VQ_MAX_FRAMES };
struct Conv {
    VQJob *job;
    RTImage *list[kDesc];
    int nl;
    NRBuffer from[kDesc];         // distinct host buffers
    const RTImage *first[kDesc];  // the first descriptor of each
    NRBuffer keep[kDesc];         // what the road allocated for each (released at close)
    void *to[kDesc];              // the buffer the engines get instead
    long low[kDesc];              // floats cut from the front of each
    int nb;
};

// Frames share buffers often enough to matter for the lists: if cur, other and held point to A, B
// and A, list gets three entries but from only two. On a failed allocation the struct is left
// zeroed, so conv_close still works on it.
int conv_open(Conv *c, const VQJob *job)
{
    memset(c, 0, sizeof *c);
    c->job = static_cast<VQJob *>(malloc(sizeof(VQJob)));
    if (!c->job)
        return -1;
    *c->job = *job;
    int n = job->screens ? job->count : 1;
    n = n < 1 ? 1 : (n > VQ_MAX_FRAMES ? VQ_MAX_FRAMES : n);
    for (int i = 0; i < n; i++) {
        // These pointers go into the copied job, not the caller's, so conv_apply leaves the
        // caller's descriptors unchanged. They stay valid until conv_close frees the copy.
        RTImage *ds[3] = {&c->job->cur[i], &c->job->other[i], &c->job->held[i]};
        for (RTImage *d : ds) {
            // An image without a buffer is left out and stays null in the copy.
            if (!d->buffer)
                continue;
            c->list[c->nl++] = d;
            int j = 0;
            while (j < c->nb && c->from[j] != d->buffer)
                j++;
            if (j == c->nb) {
                c->from[c->nb] = d->buffer;
                c->first[c->nb++] = d;
            }
        }
    }
    return 0;
}

// Run once, after every entry of to and low is set. Subtracting low keeps top on the same pixel
// when the front of the buffer was cut: top 100 with low 100 becomes 0.
void conv_apply(Conv *c)
{
    for (int k = 0; k < c->nl; k++) {
        RTImage *d = c->list[k];
        for (int j = 0; j < c->nb; j++)
            if (c->from[j] == d->buffer) {
                d->buffer = c->to[j];
                d->top = (int)(d->top - c->low[j]);
                // The buffer has just been replaced, so further comparison would test the new
                // pointer against the host's.
                break;
            }
    }
}

// Needs the session behind m still open, so callers run it before closing or aborting.
void conv_close(Conv *c, const NRBackend *m)
{
    for (int j = 0; j < c->nb; j++)
        if (c->keep[j])
            m->release(m->ctx, c->keep[j]);
    free(c->job);
}

// The format takes one %s; a null argument prints as empty text, and a long note is cut to size.
void put_note(char *note, size_t size, const char *fmt, const char *arg)
{
    if (note && size > 0)
        snprintf(note, size, fmt, arg ? arg : "");
}

}  // namespace

const char *const *vq_kernel_names(int *count, int *screen_offset)
{
    names_once();
    if (count)
        *count = gNAll;
    if (screen_offset)
        *screen_offset = gNRt;
    return gNames;
}

void host_threader(void *, void (*job)(void *arg, int i), void *arg, int n)
{
    if (!job || n < 1)
        return;
    nr_pool_run(n, job, arg);
}

// Without screens, frame 0 goes straight to out. With screens, each frame first gets its look in
// an intermediate image, and the screen engine then combines them all into out. An early argument
// failure leaves vq_last_retro_cpu_ms as it was.
int vq_render(const NRBackend *look, const NRBackend *screen, const VQJob *job, const RTImage *out)
{
    if (!look || !screen || !job || !out || !out->buffer || !job->cur[0].buffer || job->W <= 1 ||
        job->H <= 1)
        return -1;
    if (!job->screens) {
        const int r = look_one(look, job, 0, out);
        vq_last_retro_cpu_ms = job->mode == 1 ? rt_last_grid_ms : 0;
        return r;
    }
    const int n = job->count < 1 ? 1 : (job->count > VQ_MAX_FRAMES ? VQ_MAX_FRAMES : job->count);
    RTImage frames[VQ_MAX_FRAMES];
    NRBuffer owned[VQ_MAX_FRAMES] = {};
    double total = 0;
    int r = 0;
    for (int i = 0; i < n; i++) {
        if (job->mode == 0) {
            // Mode 0 has no look pass here, so the screen engine reads the source image directly
            // and nothing is allocated.
            frames[i] = job->cur[i];
            continue;
        }
        // Four floats per pixel, 16 bytes; the stride below counts floats, hence W * 4. The look
        // engine writes into this buffer though the screen table allocated it, so both tables must
        // accept each other's buffers.
        owned[i] = screen->alloc(screen->ctx, (size_t)job->W * job->H * 16);
        if (!owned[i]) {
            r = -1;
            break;
        }
        frames[i] = {owned[i], 0, job->W * 4, 4};
        if (look_one(look, job, i, &frames[i]) != 0) {
            r = -1;
            break;
        }
        // Read straight after each frame's look, so that the total covers all gathered frames.
        if (job->mode == 1)
            total += rt_last_grid_ms;
    }
    vq_last_retro_cpu_ms = job->mode == 1 ? total : 0;
    if (r == 0) {
        const int flags[5] = {job->scene_linear, job->opt_x, job->opt_y, job->out_w, job->out_h};
        r = sq_gpu_render(screen, &job->sq, frames, n, job->W, job->H, job->render_time, job->fps,
                          out, flags);
    }
    // Entries start null, so this also cleans up after a loop that stopped partway or allocated
    // nothing.
    for (int i = 0; i < n; i++)
        if (owned[i])
            screen->release(screen->ctx, owned[i]);
    return r;
}

// Both contexts live on this stack frame, so the two backends are synced before it returns.
int vq_render_cpu(const VQJob *job, const RTImage *out, SQThreader threader, void *user)
{
    NREmuContext ec;
    NRBackend look, screen;
    rt_emu_backend(&ec, &look, 0);
    SQCpuContext cc = {threader, user};
    sq_cpu_backend(&cc, &screen);
    const int r = vq_render(&look, &screen, job, out);
    look.sync(look.ctx);
    screen.sync(screen.ctx);
    return r;
}

// Returns 0 when the GPU rendered, 1 when the CPU fallback did, and -1 when neither succeeded.
int vq_metal_render_host(void *queue, const VQJob *job, const RTImage *out, int cpu_only,
                         SQThreader threader, void *user, char *note, size_t note_size)
{
    if (!queue || !job || !out || !out->buffer || !job->cur[0].buffer)
        return -1;
    if (!cpu_only) {
        names_once();
        NRSession *s = gNAll > 0 ? nr_mtl_open(&kProg, queue) : nullptr;
        if (s) {
            NRBackend m;
            nr_mtl_backend(s, &m);
            Shims sh;
            shims_over(&m, &sh, gNRt);
            const int r = vq_render(&sh.look, &sh.screen, job, out);
            if (r != 0)
                nr_mtl_abort(s);
            else if (nr_mtl_close(s, 0) == 0)
                return 0;
        }
        put_note(note, note_size, "GPU failed (%s), CPU fallback", nr_mtl_status());
    }
    // The CPU on shared copies of the host's buffers, on the host's queue.
    NRSession *s = nr_mtl_open(&kBlit, queue);
    if (!s)
        return -1;
    NRBackend m;
    nr_mtl_backend(s, &m);
    Conv cv;
    bool ok = conv_open(&cv, job) == 0;
    for (int j = 0; ok && j < cv.nb; j++) {
        const size_t len = nr_mtl_length(cv.from[j]);
        void *p = nullptr;
        cv.keep[j] = len ? m.alloc_shared(m.ctx, len, &p) : nullptr;
        // The engines get the CPU address, while keep holds the buffer handle needed for copying
        // and release. Whole buffers are copied, so low stays 0 and each top is unchanged.
        cv.to[j] = p;
        ok = cv.keep[j] && p && m.copy(m.ctx, cv.from[j], 0, cv.keep[j], 0, len) == 0;
    }
    NRBuffer sharedOut = nullptr;
    void *cpuOut = nullptr;
    const size_t outLen = nr_mtl_length(out->buffer);
    if (ok) {
        // The Output too, so that pixels the engines leave alone keep the host's values.
        sharedOut = outLen ? m.alloc_shared(m.ctx, outLen, &cpuOut) : nullptr;
        // The sync makes the queued copies finish before the CPU engines read them.
        ok = sharedOut && cpuOut && m.copy(m.ctx, out->buffer, 0, sharedOut, 0, outLen) == 0 &&
             m.sync(m.ctx) == 0;
    }
    if (ok) {
        conv_apply(&cv);
        RTImage o = {cpuOut, out->top, out->stride, out->comps};
        ok = vq_render_cpu(cv.job, &o, threader, user) == 0 &&
             m.copy(m.ctx, sharedOut, 0, out->buffer, 0, outLen) == 0;
    }
    if (sharedOut)
        m.release(m.ctx, sharedOut);
    conv_close(&cv, &m);
    if (!ok) {
        nr_mtl_abort(s);
        return -1;
    }
    return nr_mtl_close(s, 0) == 0 ? 1 : -1;
}

// Copies from the start of both buffers, and refuses a size larger than either.
int vq_metal_copy_host(void *queue, NRBuffer src, NRBuffer dst, size_t bytes)
{
    if (!queue || !src || !dst || bytes > nr_mtl_length(src) || bytes > nr_mtl_length(dst))
        return -1;
    NRSession *s = nr_mtl_open(&kBlit, queue);
    if (!s)
        return -1;
    NRBackend m;
    nr_mtl_backend(s, &m);
    if (m.copy(m.ctx, src, 0, dst, 0, bytes) != 0) {
        nr_mtl_abort(s);
        return -1;
    }
    return nr_mtl_close(s, 0);
}

// Here the job's image buffers are plain float memory, so they are uploaded to a session opened
// without a host queue, and the result is copied back by hand.
int vq_metal_render_cpu(const VQJob *job, const RTImage *out, char *note, size_t note_size)
{
    if (!job || !out || !out->buffer || !job->cur[0].buffer)
        return -1;
    names_once();
    NRSession *s = gNAll > 0 ? nr_mtl_open(&kProg, nullptr) : nullptr;
    if (!s) {
        put_note(note, note_size, "no Metal (%s)", nr_mtl_status());
        return -1;
    }
    NRBackend m;
    nr_mtl_backend(s, &m);
    Conv cv;
    bool ok = conv_open(&cv, job) == 0;
    const int W = job->W, H = job->H;
    // Each distinct host buffer is uploaded once: only the span its rows cover.
    for (int j = 0; ok && j < cv.nb; j++) {
        const RTImage *d = cv.first[j];
        // A negative stride puts the last row lowest, so both ends are compared. With W 4, H 3,
        // comps 4, stride -16 and top 32, the rows start at 32 and 0: low is 0 and the length is
        // (32 + 16) * 4 = 192 bytes.
        const long a = d->top, b = d->top + (long)d->stride * (H - 1);
        cv.low[j] = a < b ? a : b;
        const long hi = a < b ? b : a;
        const size_t len = (size_t)(hi - cv.low[j] + (long)d->comps * W) * sizeof(float);
        cv.keep[j] = nr_upload(&m, static_cast<const float *>(d->buffer) + cv.low[j], len);
        cv.to[j] = cv.keep[j];
        ok = cv.keep[j] != nullptr;
    }
    if (ok)
        conv_apply(&cv);
    // Screens produce an image of their own size; otherwise the output matches the source.
    const int ow = job->screens ? job->out_w : W, oh = job->screens ? job->out_h : H;
    const long a = out->top, b = out->top + (long)out->stride * (oh - 1);
    const long lo = a < b ? a : b, hi = a < b ? b : a;
    void *cpuOut = nullptr;
    NRBuffer sharedOut = nullptr;
    if (ok) {
        sharedOut = m.alloc_shared(m.ctx, (size_t)(hi - lo + (long)out->comps * ow) * sizeof(float),
                                   &cpuOut);
        ok = sharedOut && cpuOut;
    }
    if (ok) {
        Shims sh;
        shims_over(&m, &sh, gNRt);
        // Rebased to the shared buffer, which starts at the lowest output row.
        RTImage o = {sharedOut, (int)(out->top - lo), out->stride, out->comps};
        const int r = vq_render(&sh.look, &sh.screen, cv.job, &o);
        // The sync comes before the rows are read through cpuOut, and runs even if the render
        // failed.
        ok = m.sync(m.ctx) == 0 && r == 0;
        if (ok)
            for (int y = 0; y < oh; y++)
                memcpy(static_cast<float *>(out->buffer) + out->top + (long)out->stride * y,
                       static_cast<float *>(cpuOut) + o.top + (long)o.stride * y,
                       sizeof(float) * out->comps * ow);
    }
    if (sharedOut)
        m.release(m.ctx, sharedOut);
    conv_close(&cv, &m);
    if (ok)
        return nr_mtl_close(s, 1);
    nr_mtl_abort(s);
    put_note(note, note_size, "own-device Metal failed (%s)", nr_mtl_status());
    return -1;
}
