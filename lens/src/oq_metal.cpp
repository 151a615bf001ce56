// NARV Lens 5.1: the lens's own Metal layer and its two render roads.
//
// Metal is loaded by the runtime's loader (rt_load); everything else here is
// the lens's own: the lock gLock (loading, device creation, the device cache
// and the own command queues), eight device slots each holding the 30
// compiled pipelines of the lens kernel text, a pool of private buffers kept
// per command queue under its own lock (never held together with gLock), and the
// three operations (allocate, release, run one kernel) the frame encode uses.
// The pool keeps at most 64 buffers and 768 MiB, by exact byte length per
// queue, oldest insertion evicted first; NARV_LENS_NO_POOL switches it off.
// Every Metal call is a message send through objc_msgSend cast to the
// method's real type.
#include "oq_metal.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "kOQKernelsMSL.h"
#include "nr_mtl_pool.h"
#include "nr_objc.h"
#include "oq_kid.h"
#include "oq_metal_hooks.h"

namespace {

using nr_objc::id;
using nr_objc::MtlSize;
using nr_objc::NSUInteger;
using nr_objc::ObjcBool;

// Metal's own enum values, written out because no Metal header is included: shared and private
// storage for buffer options, and the command buffer status that means finished without error.
const NSUInteger kOptShared = 0;
const NSUInteger kOptPrivate = 32;
const NSUInteger kStatusCompleted = 4;
const int kSlots = 8;
// Images may take indices 0 to 9 only, since mtl_run binds OQG at index 10 and OQKA at index 11.
const int kMaxBuffers = 10;
const int kMaxDeferred = 64;
const int kPoolMax = 64;
const size_t kPoolMaxBytes = 805306368;  // 768 MiB

// Position is the kernel id: dev_cache stores the pipeline of name k at index k and mtl_run looks
// it up by OQ_K_ value. Two names swapped here would still compile and would run the wrong kernel
// without an error, so a new kernel needs the same place in oq_kid.h and in this table.
const char *const kKernelNames[OQ_K_COUNT] = {
    "k_decode",  "k_fringe",   "k_copy",   "k_box",       "k_down",    "k_lens",
    "k_extract", "k_glowmix",  "k_rowsum", "k_veil",      "k_highpass", "k_poly",
    "k_ghost",   "k_streak",   "k_scale",  "k_fill0",     "k_comp",    "k_coc",
    "k_tilemax", "k_dilate",   "k_dof",    "k_streaksrc", "k_density", "k_distort",
    "k_dilmax",  "k_compact",  "k_mul",    "k_cmpapply",  "k_spike",   "k_srcview"};

// ---- loader and message sends ----

pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
// Written only in enter() under gLock and never set back to null. That is why the render functions
// can go on sending messages through it after they have given the lock up.
const NRObjcApi *gApi = nullptr;

// Takes gLock and loads Metal once (the runtime remembers the first result);
// false, with the lock given back, when it cannot be loaded.
bool enter()
{
    pthread_mutex_lock(&gLock);
    if (!gApi && rt_load())
        gApi = nr_objc_api();
    // Success returns with gLock still held, and the caller must unlock it on each of its paths.
    // The renderers do so before encoding or waiting, so a long frame does not block other
    // threads.
    if (gApi)
        return true;
    pthread_mutex_unlock(&gLock);
    return false;
}

// The argument types are deduced from the call and become part of the function type the message is
// sent through. Integers therefore need their exact cast at the call site: a plain 0 would travel
// as an int where the method expects an NSUInteger.
template <typename R, typename... A>
R send(id obj, const char *selector, A... args)
{
    return nr_objc::send<R>(*gApi, obj, selector, args...);
}

void release(id obj)
{
    nr_objc::release(*gApi, obj);
}

id retain(id obj)
{
    return nr_objc::retain(*gApi, obj);
}

// An autoreleased string (a pool is pushed on this thread).
id ns_string(const char *text)
{
    id cls = gApi->get_class("NSString");
    return cls ? send<id>(cls, "stringWithUTF8String:", text) : nullptr;
}

// A null buffer counts as 0 bytes, which covers() then refuses, because the smallest image it
// accepts needs at least 4.
NSUInteger buffer_length(id buffer)
{
    return buffer ? send<NSUInteger>(buffer, "length") : 0;
}

// ---- device cache ----

struct LensDeviceSlot {
    // Retained by the slot, so the address cannot be reused by another device while it serves as
    // the lookup key.
    id device;
    // Filled on first use by oq_metal_render_cpu_images and kept from then on. Renders into host
    // buffers use the host's queue and leave this null.
    id queue;
    id pipelines[OQ_K_COUNT];
    int32_t state;  // 0 not compiled, 1 ready, -1 failed
};

// Slots are never emptied or moved, and a slot's state and pipelines stay fixed once dev_cache has
// returned it. A slot pointer obtained under gLock therefore remains usable after the unlock.
LensDeviceSlot gDev[kSlots];

// gLock held, a pool pushed.
LensDeviceSlot *dev_cache(id device)
{
    if (!device)
        return nullptr;
    // A match is returned whatever its state, so a device whose compile failed keeps -1 and is not
    // compiled again on each frame.
    for (int i = 0; i < kSlots; ++i)
        if (gDev[i].device == device)
            return &gDev[i];
    LensDeviceSlot *s = nullptr;
    for (int i = 0; i < kSlots && !s; ++i)
        if (!gDev[i].device)
            s = &gDev[i];
    // With eight devices cached, a ninth gets no slot. The host render then goes to the CPU, and
    // the image render returns -1.
    if (!s)
        return nullptr;
    memset(s, 0, sizeof *s);
    s->device = retain(device);
    id opts = nullptr;
    if (id cls = gApi->get_class("MTLCompileOptions")) {
        opts = send<id>(cls, "alloc");
        if (opts)
            opts = send<id>(opts, "init");
    }
    // Fast math would let the Metal compiler reorder arithmetic and assume that no NaN or infinity
    // occurs. Switching it off keeps the kernels closer to the same formulas run as C on the CPU.
    if (opts)
        send<void>(opts, "setFastMathEnabled:", (ObjcBool)0);
    id err = nullptr;
    id lib = send<id>(device, "newLibraryWithSource:options:error:", ns_string(kOQKernelsMSL), opts,
                      &err);
    // Objects from alloc, new... and create_device calls are owned here and need a release, while
    // the strings from ns_string are autoreleased and go with the thread's pool.
    release(opts);
    if (!lib) {
        s->state = -1;
        return s;
    }
    for (int k = 0; k < OQ_K_COUNT; ++k) {
        id fn = send<id>(lib, "newFunctionWithName:", ns_string(kKernelNames[k]));
        // One missing function or pipeline fails the whole slot. Pipelines built before it stay
        // stored, but the callers test for state 1 and do not use them.
        if (!fn) {
            s->state = -1;
            break;
        }
        err = nullptr;
        s->pipelines[k] = send<id>(device, "newComputePipelineStateWithFunction:error:", fn, &err);
        release(fn);
        if (!s->pipelines[k]) {
            s->state = -1;
            break;
        }
    }
    release(lib);
    // State is still 0 only if the loop reached its end without a failure; a -1 set on the way is
    // kept.
    if (s->state == 0)
        s->state = 1;
    return s;
}

// ---- buffer pool ----

NRMtlPoolEntry gPoolEntries[kPoolMax];
NRMtlPool gPool = NR_MTL_POOL_INIT(gPoolEntries, kPoolMax, kPoolMaxBytes, kPoolMaxBytes,
                                   "NARV_LENS_NO_POOL");

void release_obj(void *obj)
{
    release(static_cast<id>(obj));
}

void *retain_obj(void *obj)
{
    return retain(static_cast<id>(obj));
}

// ---- the frame's operations ----

struct LensEncodeContext {
    // Borrowed for the length of one encode, like the encoder, queue and slot below it; the
    // context owns only the buffers in its deferred list.
    id device;
    id encoder;
    id queue;
    LensDeviceSlot *slot;
    id deferred[kMaxDeferred];
    int32_t deferred_count;
};

// Allocates count floats, not bytes, and hands the caller a reference that comes back through
// mtl_release. A 1000-pixel RGB image asks for 3000 floats, so 12000 bytes, and only a pooled
// buffer of that length on the same queue can serve it. Null means the allocation failed.
void *mtl_alloc(void *c, size_t count)
{
    LensEncodeContext *ctx = static_cast<LensEncodeContext *>(c);
    // Keeps the multiplication by 4 below from wrapping: the largest count let through gives about
    // half the range of size_t.
    if (count > (size_t)-1 / 8)
        return nullptr;
    // An empty request still gets one float, because Metal does not create buffers of length zero.
    const size_t bytes = (count > 0 ? count : 1) * 4;
    if (id hit = nr_mtl_pool_take(&gPool, ctx->queue, bytes, 0, release_obj))
        return hit;
    return send<id>(ctx->device, "newBufferWithLength:options:", (NSUInteger)bytes, kOptPrivate);
}

void mtl_release(void *c, void *buffer)
{
    LensEncodeContext *ctx = static_cast<LensEncodeContext *>(c);
    if (!buffer)
        return;
    // The frame's earlier passes are encoded but not yet run, so a released buffer is only noted
    // here and goes to the pool after the commit. When the list is full our reference is dropped
    // at once; the command buffer keeps its own reference to what was bound, so the memory
    // outlives the encoded passes.
    if (ctx->deferred_count < kMaxDeferred)
        ctx->deferred[ctx->deferred_count++] = buffer;
    else
        release(buffer);
}

// Encodes one kernel over a w x h grid and returns 0 when encoded, -1 when refused. Nothing runs
// until encode_on commits. The arguments are checked before the first message to the encoder, so a
// refused call leaves the encoder as it was.
int mtl_run(void *c, int kernel, int w, int h, void *const *bufs, int n, const OQG *g,
            const OQKA *a)
{
    LensEncodeContext *ctx = static_cast<LensEncodeContext *>(c);
    // An empty grid is a success with nothing to do, tested before the other arguments.
    if (w < 1 || h < 1)
        return 0;
    // A kernel id outside the table, a buffer count the kernels do not bind,
    // or a missing buffer encodes nothing.
    if (kernel < 0 || kernel >= OQ_K_COUNT || n < 0 || n > kMaxBuffers || (n > 0 && !bufs) ||
        !g || !a)
        return -1;
    for (int i = 0; i < n; ++i)
        if (!bufs[i])
            return -1;
    id pipe = ctx->slot->pipelines[kernel];
    if (!pipe)
        return -1;
    id enc = ctx->encoder;
    send<void>(enc, "setComputePipelineState:", pipe);
    for (int i = 0; i < n; ++i)
        send<void>(enc, "setBuffer:offset:atIndex:", static_cast<id>(bufs[i]), (NSUInteger)0,
                   (NSUInteger)i);
    // setBytes copies the block while encoding, so the caller may change or reuse g and a for its
    // next pass.
    send<void>(enc, "setBytes:length:atIndex:", static_cast<const void *>(g),
               (NSUInteger)sizeof(OQG), (NSUInteger)10);
    send<void>(enc, "setBytes:length:atIndex:", static_cast<const void *>(a),
               (NSUInteger)sizeof(OQKA), (NSUInteger)11);
    MtlSize tg = {1, 1, 1};
    nr_mtl_threadgroup(send<NSUInteger>(pipe, "maxTotalThreadsPerThreadgroup"),
                       send<NSUInteger>(pipe, "threadExecutionWidth"), h, &tg.width, &tg.height);
    // Whole threadgroups are dispatched, rounded up. With w = 100 and a group width of 32, (100 +
    // 31) / 32 gives 4 groups, or 128 threads across; the 28 extra ones are stopped by the
    // kernel's own test against gw and gh. The caller must therefore set those fields in OQKA to
    // match w and h.
    MtlSize grid = {((NSUInteger)w + tg.width - 1) / tg.width,
                    ((NSUInteger)h + tg.height - 1) / tg.height, 1};
    send<void>(enc, "dispatchThreadgroups:threadsPerThreadgroup:", grid, tg);
    return 0;
}

// Gives one deferred buffer back after the frame's commit: into the pool of
// the frame's queue, or released.
void pool_return(const LensEncodeContext *ctx, id buffer)
{
    if (!buffer)
        return;
    if (!ctx->queue || !nr_mtl_pool_on(&gPool)) {
        release(buffer);
        return;
    }
    // Filed under the length the buffer itself reports, which is the byte count mtl_alloc looks
    // up, so the next frame's equal request can find it.
    nr_mtl_pool_put(&gPool, ctx->queue, buffer, buffer_length(buffer), 0, release_obj, retain_obj);
}

// Encodes and commits one frame on the queue with the slot's pipelines (a
// pool pushed).  The result of the encode, or -1 without a command buffer or
// encoder; the committed command buffer through cbOut.
int encode_on(id queue, LensDeviceSlot *slot, id src, id dst, int W, int H, int ss, int sc,
              int ds, int dc, const LensSettings *s, const LensDepthBuffer *depth, id *cbOut)
{
    if (cbOut)
        *cbOut = nullptr;
    id cb = send<id>(queue, "commandBuffer");
    if (!cb)
        return -1;
    id enc = send<id>(cb, "computeCommandEncoder");
    if (!enc)
        return -1;
    LensEncodeContext ctx;
    // Starts the deferred list empty; mtl_release relies on the zero count.
    memset(&ctx, 0, sizeof ctx);
    ctx.device = slot->device;
    ctx.encoder = enc;
    ctx.queue = queue;
    ctx.slot = slot;
    LensGpuOps ops = {&ctx, mtl_alloc, mtl_release, mtl_run};
    const int rc = oq_gpu_encode(&ops, src, ss, sc, dst, ds, dc, W, H, s, 0, depth);
    // An encoder must be ended before its command buffer is committed, also when the encode failed
    // halfway. Such a partial frame is still committed, and the caller learns from rc not to use
    // it.
    send<void>(enc, "endEncoding");
    if (id label = ns_string("NARV Lens"))
        send<void>(cb, "setLabel:", label);
    send<void>(cb, "commit");
    // The buffers go back while the GPU may still be using them. Reuse stays in order because the
    // pool matches by queue, and command buffers of one queue take effect in the order they were
    // committed.
    for (int i = 0; i < ctx.deferred_count; ++i)
        pool_return(&ctx, ctx.deferred[i]);
    // The command buffer is autoreleased, so the caller may use it only until it pops its pool.
    if (cbOut)
        *cbOut = cb;
    return rc;
}

// Whether a buffer of len bytes holds h rows of w pixels of comps floats at
// the given stride (floats).
bool covers(NSUInteger len, int w, int h, int stride, int comps)
{
    if (w < 1 || h < 1 || comps < 1 || stride < (int64_t)w * comps)
        return false;
    // The last row needs only its pixels, not the full stride. For 100 x 10 pixels of 4 floats at
    // stride 512 this is (9 * 512 + 400) * 4 = 20032 bytes, not 20480. The 64-bit arithmetic keeps
    // large images from wrapping.
    const uint64_t need = ((uint64_t)(h - 1) * (uint64_t)stride + (uint64_t)w * comps) * 4u;
    return len >= need;
}

// Blocks until the GPU is done; the status is final only after the wait.
bool commit_and_wait_ok(id cb)
{
    send<void>(cb, "commit");
    send<void>(cb, "waitUntilCompleted");
    return send<NSUInteger>(cb, "status") == kStatusCompleted;
}

// The frame on the CPU inside shared copies of the host's buffers, moved
// through the host's queue (a pool pushed).  0, or non-zero on failure.
int cpu_fallback_on_queue(id queue, id src, id dst, int W, int H, int ss, int sc, int ds, int dc,
                          const LensSettings *s, const LensDepthBuffer *depth)
{
    id device = send<id>(queue, "device");
    if (!device)
        return -1;
    const NSUInteger slen = buffer_length(src), dlen = buffer_length(dst);
    // Depth may live in the source buffer itself. It is then read from the source copy below, and
    // no second copy is made.
    const bool ownDepth = depth && depth->buffer && depth->buffer != src;
    const NSUInteger zlen = ownDepth ? buffer_length(static_cast<id>(depth->buffer)) : 0;
    id sc_ = send<id>(device, "newBufferWithLength:options:", slen, kOptShared);
    id dc_ = send<id>(device, "newBufferWithLength:options:", dlen, kOptShared);
    id zc = ownDepth ? send<id>(device, "newBufferWithLength:options:", zlen, kOptShared) : nullptr;
    int rc = -1;
    if (!sc_ || !dc_ || (ownDepth && !zc)) {
        release(sc_);
        release(dc_);
        release(zc);
        return -1;
    }
    {
        // The braces keep these locals out of the scope of the out label; C++ does not allow a
        // goto to jump past their initialisation.
        id cb = send<id>(queue, "commandBuffer");
        id blit = cb ? send<id>(cb, "blitCommandEncoder") : nullptr;
        if (!blit)
            goto out;
        send<void>(blit, "copyFromBuffer:sourceOffset:toBuffer:destinationOffset:size:", src,
                   (NSUInteger)0, sc_, (NSUInteger)0, slen);
        if (zc)
            send<void>(blit, "copyFromBuffer:sourceOffset:toBuffer:destinationOffset:size:",
                       static_cast<id>(depth->buffer), (NSUInteger)0, zc, (NSUInteger)0, zlen);
        send<void>(blit, "endEncoding");
        // An upload that did not complete leaves nothing to render from.
        if (!commit_and_wait_ok(cb))
            goto out;
    }
    {
        float *sp = static_cast<float *>(send<void *>(sc_, "contents"));
        float *dp = static_cast<float *>(send<void *>(dc_, "contents"));
        LensDepthView dv;
        const LensDepthView *dview = nullptr;
        if (depth && depth->buffer) {
            const float *zp = zc ? static_cast<const float *>(send<void *>(zc, "contents")) : sp;
            if (zp) {
                dv = {zp, depth->stride, depth->comps, depth->channel, depth->width, depth->height};
                dview = &dv;
            }
        }
        if (!sp || !dp)
            goto out;
        // Runs on the calling thread, on memory the GPU has finished filling. A non-zero result
        // skips the copy back, so the host's output buffer is left alone.
        rc = oq_process_ex(sp, W, H, ss, sc, dp, ds, dc, s, 0, 0, dview);
        if (rc != 0)
            goto out;
        id cb = send<id>(queue, "commandBuffer");
        id blit = cb ? send<id>(cb, "blitCommandEncoder") : nullptr;
        if (!blit) {
            rc = -1;
            goto out;
        }
        send<void>(blit, "copyFromBuffer:sourceOffset:toBuffer:destinationOffset:size:", dc_,
                   (NSUInteger)0, dst, (NSUInteger)0, dlen);
        send<void>(blit, "endEncoding");
        // Committed without waiting: work the host commits later on this queue sees the result.
        // The command buffer holds its own references, so the copies can be released below while
        // the blit is still pending.
        send<void>(cb, "commit");
    }
out:
    release(sc_);
    release(dc_);
    release(zc);
    return rc;
}

}  // namespace

// ---- public ----

int oq_metal_available()
{
    // Tests only that Metal loads and a default device can be created. The kernels are not
    // compiled here, so a later render can still fail.
    if (!enter())
        return 0;
    void *pool = gApi->pool_push();
    id dev = static_cast<id>(gApi->create_device());
    const int ok = dev ? 1 : 0;
    release(dev);
    gApi->pool_pop(pool);
    pthread_mutex_unlock(&gLock);
    return ok;
}

// Returns 0 when the frame was committed on the GPU, 1 when the CPU rendered it, and -1 when
// neither worked. In the first two cases the last command buffer may still be running on the
// host's queue when this returns.
int oq_metal_render_host(void *queue, void *src, void *dst, int W, int H, int ss, int sc, int ds,
                         int dc, const LensSettings *s, int cpuOnly, const LensDepthBuffer *depth)
{
    if (!queue || !src || !dst || ss <= 0 || ds <= 0 || !s)
        return -1;
    if (!enter())
        return -1;
    void *pool = gApi->pool_push();
    id q = static_cast<id>(queue);
    int result = -1;
    // The host's buffers must hold the rows their layout promises before
    // anything reads or writes them.
    const bool fits = (sc == 3 || sc == 4) && (dc == 3 || dc == 4) &&
                      covers(buffer_length(static_cast<id>(src)), W, H, ss, sc) &&
                      covers(buffer_length(static_cast<id>(dst)), W, H, ds, dc) &&
                      (!depth || !depth->buffer ||
                       covers(buffer_length(static_cast<id>(depth->buffer)), depth->width,
                              depth->height, depth->stride, depth->comps));
    // Each of the three branches gives up gLock itself, before any rendering.
    if (!fits) {
        pthread_mutex_unlock(&gLock);
    } else if (cpuOnly) {
        pthread_mutex_unlock(&gLock);
        result = cpu_fallback_on_queue(q, static_cast<id>(src), static_cast<id>(dst), W, H, ss, sc,
                                       ds, dc, s, depth) == 0
                     ? 1
                     : -1;
    } else {
        id device = send<id>(q, "device");
        // The first frame on a device compiles all kernels here with gLock held, so a second
        // thread waits for the finished slot instead of compiling again.
        LensDeviceSlot *slot = dev_cache(device);
        pthread_mutex_unlock(&gLock);
        // A missing slot, a failed compile and a failed encode all lead to the CPU. Its copy into
        // dst is committed later on the same queue, so it lands after whatever a partial GPU frame
        // wrote.
        if (slot && slot->state == 1 &&
            encode_on(q, slot, static_cast<id>(src), static_cast<id>(dst), W, H, ss, sc, ds, dc, s,
                      depth, nullptr) == 0)
            result = 0;
        else
            result = cpu_fallback_on_queue(q, static_cast<id>(src), static_cast<id>(dst), W, H, ss,
                                           sc, ds, dc, s, depth) == 0
                         ? 1
                         : -1;
    }
    gApi->pool_pop(pool);
    return result;
}

// Renders images in CPU memory and waits for the result. Strides are in floats. It has no CPU
// fallback: any failure returns -1 with dst untouched, and 0 means dst holds the finished frame.
int oq_metal_render_cpu_images(const float *src, int64_t ss, int sc, float *dst, int64_t ds,
                               int dc, int W, int H, const LensSettings *s,
                               const LensDepthView *depth)
{
    if (!src || !dst || !s || W < 1 || H < 1 || sc < 3 || sc > 4 || dc < 3 || dc > 4)
        return -1;
    if (!enter())
        return -1;
    void *pool = gApi->pool_push();
    id device = static_cast<id>(gApi->create_device());
    LensDeviceSlot *slot = device ? dev_cache(device) : nullptr;
    // Made once per device while gLock is held, so two threads cannot both create it. Keeping the
    // same queue also lets the pool find its buffers again on the next call.
    if (slot && slot->state == 1 && !slot->queue)
        slot->queue = send<id>(device, "newCommandQueue");
    id queue = slot && slot->state == 1 ? slot->queue : nullptr;
    // The slot holds its own reference, so the code below uses slot->device. A non-null queue also
    // proves that slot is not null.
    release(device);
    pthread_mutex_unlock(&gLock);
    if (!queue) {
        gApi->pool_pop(pool);
        return -1;
    }
    // Rows are repacked without padding on the way in and out: 1920 pixels of 3 floats make 5760
    // floats per row, whatever the caller's stride.
    const size_t srow = (size_t)W * sc, drow = (size_t)W * dc;
    id sb = send<id>(slot->device, "newBufferWithLength:options:",
                     (NSUInteger)(srow * H * sizeof(float)), kOptShared);
    id db = send<id>(slot->device, "newBufferWithLength:options:",
                     (NSUInteger)(drow * H * sizeof(float)), kOptShared);
    float *sp = sb ? static_cast<float *>(send<void *>(sb, "contents")) : nullptr;
    float *dp = db ? static_cast<float *>(send<void *>(db, "contents")) : nullptr;
    int result = -1;
    if (sp && dp) {
        for (int y = 0; y < H; ++y)
            memcpy(sp + (size_t)y * srow, src + (int64_t)y * ss, srow * sizeof(float));
        id zb = nullptr;
        LensDepthBuffer zbuf;
        const LensDepthBuffer *zptr = nullptr;
        if (depth && depth->data && depth->width >= 1 && depth->height >= 1 && depth->comps >= 1) {
            const size_t zrow = (size_t)depth->width * depth->comps;
            zb = send<id>(slot->device, "newBufferWithLength:options:",
                          (NSUInteger)(zrow * depth->height * sizeof(float)), kOptShared);
            float *zp = zb ? static_cast<float *>(send<void *>(zb, "contents")) : nullptr;
            if (zp) {
                for (int y = 0; y < depth->height; ++y)
                    memcpy(zp + (size_t)y * zrow, depth->data + (int64_t)y * depth->stride,
                           zrow * sizeof(float));
                zbuf = {zb, (int32_t)zrow, depth->comps, depth->channel, depth->width,
                        depth->height};
                // Set only once the depth rows have been copied; otherwise the frame is encoded
                // without depth.
                zptr = &zbuf;
            }
        }
        id cb = nullptr;
        const int rc = encode_on(queue, slot, sb, db, W, H, (int)srow, sc, (int)drow, dc, s, zptr,
                                 &cb);
        // Our reference can go before the GPU has run, since the command buffer retains the
        // buffers bound to it.
        release(zb);
        bool completed = false;
        if (cb) {
            // The CPU reads db next, so the GPU must have finished writing it.
            send<void>(cb, "waitUntilCompleted");
            completed = send<NSUInteger>(cb, "status") == kStatusCompleted;
        }
        // Only a frame that was wholly encoded and whose command buffer
        // completed is copied back.
        if (rc == 0 && completed) {
            for (int y = 0; y < H; ++y)
                memcpy(dst + (int64_t)y * ds, dp + (size_t)y * drow, drow * sizeof(float));
            result = 0;
        }
    }
    release(sb);
    release(db);
    gApi->pool_pop(pool);
    return result;
}

// ---- test seams ----

void oq_metal_pool_stats(int *entries, size_t *bytes)
{
    nr_mtl_pool_stats(&gPool, entries, bytes);
}

// Returns 0 both for a device that has no slot and for a null one. It takes gLock directly instead
// of through enter(), so asking does not load Metal.
int oq_metal_device_state(void *device)
{
    pthread_mutex_lock(&gLock);
    int st = 0;
    for (int i = 0; i < kSlots; ++i)
        if (device && gDev[i].device == device)
            st = gDev[i].state;
    pthread_mutex_unlock(&gLock);
    return st;
}

// Returns -2 when no encoder could be reached, otherwise the result of mtl_run, which separates a
// refused call (-1) from an environment without a usable device.
int oq_metal_probe_run(void *queue, int kernel, int w, int h, int n)
{
    if (!queue || !enter())
        return -2;
    void *pool = gApi->pool_push();
    id q = static_cast<id>(queue);
    LensDeviceSlot *slot = dev_cache(send<id>(q, "device"));
    pthread_mutex_unlock(&gLock);
    int rc = -2;
    id cb = slot && slot->state == 1 ? send<id>(q, "commandBuffer") : nullptr;
    id enc = cb ? send<id>(cb, "computeCommandEncoder") : nullptr;
    if (enc) {
        LensEncodeContext ctx;
        memset(&ctx, 0, sizeof ctx);
        ctx.device = slot->device;
        ctx.encoder = enc;
        ctx.slot = slot;
        // Two more than kMaxBuffers, so that a count of 11 or 12 comes with real buffers and is
        // refused for the count alone.
        void *bufs[12] = {nullptr};
        for (int i = 0; i < n && i < 12; i++)
            bufs[i] = mtl_alloc(&ctx, 64);
        OQG g;
        memset(&g, 0, sizeof g);
        OQKA a;
        memset(&a, 0, sizeof a);
        // The grid in the arguments has to equal the dispatched one, or the kernel's guard would
        // drop threads that belong to it.
        a.gw = w;
        a.gh = h;
        rc = mtl_run(&ctx, kernel, w, h, bufs, n, &g, &a);
        send<void>(enc, "endEncoding");
        // Waits so that the kernel has finished before its buffers are released; rc already holds
        // the answer, and the status is not used.
        commit_and_wait_ok(cb);
        for (int i = 0; i < 12; i++)
            release(static_cast<id>(bufs[i]));
    }
    gApi->pool_pop(pool);
    return rc;
}
