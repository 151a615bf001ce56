// Metal side of the GPU compute runtime: loading, status text, the device
// cache of compiled kernel sets, sessions and their backend operations,
// deferred releases, the private-buffer pool and GPU timing.
//
// Metal is reached only through the Objective-C runtime, loaded by path at the
// first use (nr_objc.h); every call is a message send through objc_msgSend
// cast to the method's real type.  Locks: gLock (loading, availability,
// device creation in nr_mtl_open, the device cache), gStatusLock (the status
// text), the pool's own lock and gTimeLock (timing).  No two of them are ever
// held together, except gStatusLock, which is taken briefly under gLock.
#include "nr.h"
#include "nr_mtl_hooks.h"
#include "nr_mtl_pool.h"
#include "nr_objc.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

// ---- Fixed library paths ----------------------------------------------------

#if defined(__APPLE__)
#ifndef NR_MTL_OBJC_LIB
#define NR_MTL_OBJC_LIB "/usr/lib/libobjc.A.dylib"
#endif
#ifndef NR_MTL_FOUNDATION_LIB
#define NR_MTL_FOUNDATION_LIB "/System/Library/Frameworks/Foundation.framework/Foundation"
#endif
#ifndef NR_MTL_METAL_LIB
#define NR_MTL_METAL_LIB "/System/Library/Frameworks/Metal.framework/Metal"
#endif
#else
// Elsewhere one stand-in library provides all three; its path comes from the
// build.  Without it, a path that does not exist: Metal is unavailable.
#ifndef NR_MTL_STANDIN_LIB
#define NR_MTL_STANDIN_LIB "/nonexistent/narv-metal-stand-in-not-built.so"
#endif
#define NR_MTL_OBJC_LIB NR_MTL_STANDIN_LIB
#define NR_MTL_FOUNDATION_LIB NR_MTL_STANDIN_LIB
#define NR_MTL_METAL_LIB NR_MTL_STANDIN_LIB
#endif

// Weak, so another definition can replace it at link time; noinline keeps callers going through
// the symbol instead of this body. Any value other than the two named cases gets the Metal path.
extern "C" __attribute__((weak, noinline)) const char *nr_mtl_library_path(int which)
{
    switch (which) {
    case NR_LIB_OBJC:
        return NR_MTL_OBJC_LIB;
    case NR_LIB_FOUNDATION:
        return NR_MTL_FOUNDATION_LIB;
    default:
        return NR_MTL_METAL_LIB;
    }
}

namespace {

using nr_objc::id;
using nr_objc::MtlSize;
using nr_objc::NSUInteger;
using nr_objc::ObjcBool;

// The kOpt values are resource options passed when a buffer is created, while storageMode reports
// the bare mode. Private is therefore 32 in one and 2 in the other (2 << 4), and the two must not
// be mixed.
const NSUInteger kOptShared = 0;    // MTLResourceStorageModeShared
const NSUInteger kOptPrivate = 32;  // MTLResourceStorageModePrivate
const NSUInteger kStorageModePrivate = 2;
const NSUInteger kStatusCompleted = 4;
const NSUInteger kStatusError = 5;

const int kSlots = 8;               // device cache entries
const int kMaxDeferred = 96;        // releases kept per session until commit
const size_t kMaxParamBytes = 4096;
const size_t kDummyBytes = 256;

const int kPoolMax = 48;
const size_t kPoolMaxBytes = 0x18000000;   // 384 MiB
const size_t kPoolMaxBuffer = 0xC000000;   // 192 MiB
// Tags kept beside a deferred buffer: kModePrivate may go to the pool, kModeRelease is only
// released. They are compared with each other, not with the value storageMode returns.
const int kModePrivate = 32;
const int kModeRelease = 1;

// ---- Loader -----------------------------------------------------------------

pthread_mutex_t gLoadLock = PTHREAD_MUTEX_INITIALIZER;
// Guarded by gLoadLock. A failed load is remembered like a good one, so the libraries are tried
// once per process; gLoaded is the lock-free flag that says gApi is complete.
int gLoadTried = 0;
int gLoadResult = 0;
std::atomic<int> gLoaded{0};
NRObjcApi gApi;

// ---- Status text ------------------------------------------------------------

pthread_mutex_t gStatusLock = PTHREAD_MUTEX_INITIALIZER;
const char kInitialStatus[] = "Metal not initialised";
char gStatus[512] = "Metal not initialised";

__attribute__((format(printf, 1, 2))) void set_status(const char *fmt, ...)
{
    // Formatted into a local buffer first, so gStatusLock is held only for a fixed-size copy and
    // never while arguments are being read.
    char text[sizeof gStatus];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    pthread_mutex_lock(&gStatusLock);
    memcpy(gStatus, text, sizeof gStatus);
    pthread_mutex_unlock(&gStatusLock);
}

// ---- Message sends ----------------------------------------------------------

template <typename R, typename... A>
R send(id obj, const char *selector, A... args)
{
    return nr_objc::send<R>(gApi, obj, selector, args...);
}

void release(id obj)
{
    nr_objc::release(gApi, obj);
}

id retain(id obj)
{
    return nr_objc::retain(gApi, obj);
}

// An autoreleased string (a pool must be pushed on this thread).
id ns_string(const char *text)
{
    id cls = gApi.get_class("NSString");
    return cls ? send<id>(cls, "stringWithUTF8String:", text ? text : "") : nullptr;
}

const char *label_of(const NRKernelSet *set)
{
    return set && set->label ? set->label : "";
}

// The localized description of an error, copied into out.
const char *err_text_into(id error, char *out, size_t size)
{
    const char *t = nullptr;
    if (error) {
        id d = send<id>(error, "localizedDescription");
        if (d)
            t = send<const char *>(d, "UTF8String");
    }
    snprintf(out, size, "%s", t ? t : "unknown error");
    return out;
}

NSUInteger cb_status(id cb)
{
    return send<NSUInteger>(cb, "status");
}

// GPU milliseconds of a finished command buffer, -1 when its times are not
// usable.
double cb_gpu_ms(id cb)
{
    double start = send<double>(cb, "GPUStartTime");
    double end = send<double>(cb, "GPUEndTime");
    // Both times are in seconds and a start of 0 means none was recorded. A start of 2.000 and an
    // end of 2.005 give 5 ms.
    if (start > 0 && start < end)
        return (end - start) * 1000.0;
    return -1.0;
}

// "<label>: Metal error: <description>" of a command buffer that ended in
// error, for the status text.
void cb_error_text(id cb, const char *label, char *out, size_t size)
{
    char desc[400];
    id err = send<id>(cb, "error");
    if (err) {
        err_text_into(err, desc, sizeof desc);
        snprintf(out, size, "%s: Metal error: %s", label, desc);
    } else {
        snprintf(out, size, "%s: Metal command buffer status %lu", label, cb_status(cb));
    }
}

// The label of a command buffer (the kernel set's label), copied.
void cb_label_into(id cb, char *out, size_t size)
{
    const char *t = nullptr;
    id l = send<id>(cb, "label");
    if (l)
        t = send<const char *>(l, "UTF8String");
    snprintf(out, size, "%s", t ? t : "");
}

// ---- Device cache -----------------------------------------------------------

struct NRDeviceSlot {
    // Retained by dev_cache. Holding the reference also keeps the address from being reused by
    // another device while it serves as half of the slot's key.
    id device;
    // Compared by address, so the set must stay alive and unchanged as long as the slot does; two
    // sets with equal text still take two slots.
    const NRKernelSet *set;
    // Made by nr_mtl_open for the first session that brings no queue of its own, then shared by
    // later ones; stays null when only host queues are used.
    id queue;
    // Bound by m_run to every buffer index a dispatch leaves empty.
    id dummy;
    id pipelines[NR_MAX_KERNELS];
    int state;  // 0 being built, 1 ready, -1 failed
};

// Taken before gLoadLock when both are needed: nr_mtl_open, nr_mtl_available and ensure_loaded
// call rt_load while holding it. Code under gLoadLock must therefore not take gLock.
pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
NRDeviceSlot gDev[kSlots];

void slot_clear_objects(NRDeviceSlot *s)
{
    // The pointers are nulled as they are released, because a failed slot stays in the table and
    // nr_mtl_reset_for_tests passes over it again.
    for (int i = 0; i < NR_MAX_KERNELS; ++i) {
        release(s->pipelines[i]);
        s->pipelines[i] = nullptr;
    }
    release(s->dummy);
    s->dummy = nullptr;
}

// Called with gLock held and an autorelease pool pushed.
NRDeviceSlot *dev_cache(id device, const NRKernelSet *set)
{
    // A failed slot matches as well, so a set that did not compile is not compiled again for each
    // session. The caller has to check state; a repeated hit writes no new status text.
    for (int i = 0; i < kSlots; ++i)
        if (gDev[i].device && gDev[i].device == device && gDev[i].set == set)
            return &gDev[i];
    NRDeviceSlot *s = nullptr;
    for (int i = 0; i < kSlots && !s; ++i)
        if (!gDev[i].device)
            s = &gDev[i];
    // Slots are not evicted in normal use, so a ninth device and set pair is refused. The count
    // check keeps the loop below inside pipelines[].
    if (!s || set->count > NR_MAX_KERNELS) {
        set_status("Metal device cache full");
        return nullptr;
    }
    memset(s, 0, sizeof *s);
    s->device = retain(device);
    s->set = set;
    const char *label = label_of(set);

    // Such a slot is ready once it has its dummy buffer, so a session can allocate and copy with
    // it. m_run still refuses every kernel id, since the id is not below count or its pipeline is
    // null.
    if (!set->text || set->count <= 0) {
        // Kernel-less set: no compile, no status text.
        s->dummy = send<id>(device, "newBufferWithLength:options:", (NSUInteger)kDummyBytes,
                            kOptShared);
        if (!s->dummy)
            set_status("%s: Metal buffer of %zu bytes could not be allocated", label,
                       kDummyBytes);
        s->state = s->dummy ? 1 : -1;
        return s;
    }
    if (!set->names) {
        set_status("%s: kernel list missing", label);
        s->state = -1;
        return s;
    }

    id options = nullptr;
    id ocls = gApi.get_class("MTLCompileOptions");
    if (ocls) {
        id raw = send<id>(ocls, "alloc");
        if (raw)
            options = send<id>(raw, "init");
    }
    // Fast math lets the compiler reorder float operations and assume that no NaN or infinity
    // occurs; with it off, results follow the source more closely. If no options object could be
    // made, the compile goes on with Metal's defaults.
    if (options)
        send<void>(options, "setFastMathEnabled:", (ObjcBool)0);
    id error = nullptr;
    id source = ns_string(set->text);
    id library = source ? send<id>(device, "newLibraryWithSource:options:error:", source, options,
                                   &error)
                        : nullptr;
    // Released before the result is looked at, so the failure return below does not have to do it.
    release(options);
    char why[400];
    if (!library) {
        set_status("%s: Metal compile failed: %s", label,
                   err_text_into(source ? error : nullptr, why, sizeof why));
        s->state = -1;
        return s;
    }

    int ok = 1;
    // Pipeline i belongs to names[i], which makes the index the kernel id that m_run takes. The
    // loop stops at the first failure, so the status text names that kernel.
    for (int i = 0; i < set->count && ok; ++i) {
        const char *name = set->names[i];
        id fn = name ? send<id>(library, "newFunctionWithName:", ns_string(name)) : nullptr;
        if (!fn) {
            set_status("%s: kernel %s missing", label, name ? name : "(none)");
            ok = 0;
            break;
        }
        id perr = nullptr;
        s->pipelines[i] = send<id>(device, "newComputePipelineStateWithFunction:error:", fn, &perr);
        // The new... methods return an owned reference. The function is needed only to build the
        // pipeline, so it is let go whether or not that worked.
        release(fn);
        if (!s->pipelines[i]) {
            set_status("%s: pipeline %s: %s", label, name, err_text_into(perr, why, sizeof why));
            ok = 0;
        }
    }
    release(library);
    if (ok) {
        s->dummy = send<id>(device, "newBufferWithLength:options:", (NSUInteger)kDummyBytes,
                            kOptShared);
        if (!s->dummy) {
            set_status("%s: Metal buffer of %zu bytes could not be allocated", label,
                       kDummyBytes);
            ok = 0;
        }
    }
    if (!ok) {
        // A failed slot is never used again: keep only its key.
        slot_clear_objects(s);
        // The device and set stay filled in, which is how the next open finds this failure instead
        // of taking another slot.
        s->state = -1;
        return s;
    }
    s->state = 1;
    set_status("%s: Metal OK", label);
    return s;
}

// ---- Buffer pool --------------------------------------------------------------

NRMtlPoolEntry gPoolEntries[kPoolMax];
NRMtlPool gPool = NR_MTL_POOL_INIT(gPoolEntries, kPoolMax, kPoolMaxBytes, kPoolMaxBuffer,
                                   "NARV_NO_POOL");

id pool_take(id queue, size_t size)
{
    return nr_mtl_pool_take(&gPool, queue, size, kModePrivate, release);
}

void pool_offer(id queue, id buffer)
{
    // The buffer's reference is given up on either path: released here when pooling is off or
    // there is no queue, otherwise passed to the pool under this queue.
    if (!queue || !nr_mtl_pool_on(&gPool)) {
        release(buffer);
        return;
    }
    nr_mtl_pool_put(&gPool, queue, buffer, send<NSUInteger>(buffer, "length"), kModePrivate,
                    release, retain);
}

// ---- GPU timing -------------------------------------------------------------

pthread_mutex_t gTimeLock = PTHREAD_MUTEX_INITIALIZER;
// An owned reference to the newest command buffer committed without waiting, kept so that its GPU
// time can be read later. This and gGpuMs are guarded by gTimeLock.
id gLastCb = nullptr;
double gGpuMs = -1.0;

// Measures and releases the kept command buffer when it has finished; gTimeLock
// held.  A command buffer that ended in error gives no time: its text goes to
// err (empty otherwise) for the caller to write once the lock is released.
// Returns 1 when the command buffer was let go.
int collect_last_locked(bool drop_unfinished, char *err, size_t errsize)
{
    // Cleared before any return, so callers can test err[0] to learn whether there is a text to
    // write.
    err[0] = 0;
    if (!gLastCb)
        return 0;
    NSUInteger st = cb_status(gLastCb);
    if (st == kStatusCompleted) {
        double ms = cb_gpu_ms(gLastCb);
        // When the times are not usable, the previous measurement stays in place.
        if (ms >= 0)
            gGpuMs = ms;
    } else if (st == kStatusError) {
        char label[256];
        cb_label_into(gLastCb, label, sizeof label);
        cb_error_text(gLastCb, label, err, errsize);
    } else if (!drop_unfinished) {
        // Still queued or running: kept, so that a later nr_mtl_gpu_ms call can measure it.
        return 0;
    }
    release(gLastCb);
    gLastCb = nullptr;
    return 1;
}

// Keeps a command buffer committed without waiting; its reference passes over.
void timing_hand_over(id cb)
{
    char err[512];
    pthread_mutex_lock(&gTimeLock);
    // Only one command buffer is kept, so an older one is dropped even if it is unfinished, and
    // its time is lost. Dropping the reference does not stop it, as Metal keeps committed work
    // alive itself.
    collect_last_locked(true, err, sizeof err);
    gLastCb = cb;
    pthread_mutex_unlock(&gTimeLock);
    if (err[0])
        set_status("%s", err);
}

}  // namespace

// ---- Sessions -----------------------------------------------------------------

struct NRSession {
    // Borrowed from the device cache, whose slots stay in place while sessions are open.
    // nr_mtl_reset_for_tests clears them, so no session may be open then.
    NRDeviceSlot *slot;
    // Borrowed without a retain: the slot's queue, or the host's, which the host must keep alive
    // until the session is closed.
    id queue;
    // Retained; null until something is encoded and again after each commit.
    id cmdbuf;
    // The open compute encoder, if any. It is not retained and relies on the autorelease pool in
    // pool_token to stay alive.
    id encoder;
    // Once set it stays set: later runs, copies and syncs return -1 and nr_mtl_close discards the
    // uncommitted work.
    int failed;
    // The autorelease pool pushed by nr_mtl_open and popped by nr_mtl_close. Such pools belong to
    // a thread and nest, so a session must be opened and closed on one thread, in last-in,
    // first-out order.
    void *pool_token;
    // Buffers the caller has released while encoded commands may still use them; modes[i] tells
    // how deferred[i] is given back.
    id deferred[kMaxDeferred];
    int modes[kMaxDeferred];
    int ndeferred;
    // Sum over the command buffers that were waited for; -1 while none has given a time.
    double gpu_ms_total;
};

namespace {

const char *session_label(const NRSession *s)
{
    return label_of(s->slot->set);
}

void end_encoder(NRSession *s)
{
    // A command buffer can have one open encoder at a time, so this has to come before a blit
    // encoder is made and before the commit.
    if (s->encoder) {
        send<void>(s->encoder, "endEncoding");
        s->encoder = nullptr;
    }
}

int fail(NRSession *s)
{
    s->failed = 1;
    return -1;
}

// Creates, retains and labels the session's command buffer when it has none.
int ensure_cmdbuf(NRSession *s)
{
    if (s->cmdbuf)
        return 0;
    id cb = send<id>(s->queue, "commandBuffer");
    if (!cb) {
        set_status("%s: Metal command buffer could not be created", session_label(s));
        return fail(s);
    }
    // commandBuffer returns an autoreleased object. The extra reference lets it outlive the
    // session's pool when timing_hand_over keeps it.
    s->cmdbuf = retain(cb);
    // Read back by cb_label_into, which may need the name in an error text after the session is
    // gone.
    id label = ns_string(session_label(s));
    if (label)
        send<void>(s->cmdbuf, "setLabel:", label);
    return 0;
}

void give_back_deferred(NRSession *s, bool to_pool)
{
    for (int i = 0; i < s->ndeferred; ++i) {
        if (to_pool && s->modes[i] == kModePrivate)
            pool_offer(s->queue, s->deferred[i]);
        else
            release(s->deferred[i]);
        s->deferred[i] = nullptr;
    }
    s->ndeferred = 0;
}

int commit(NRSession *s, int wait)
{
    // Metal does not accept a commit while an encoder is still open.
    end_encoder(s);
    if (!s->cmdbuf) {
        // Nothing was encoded, so nothing can still use the released buffers.
        give_back_deferred(s, true);
        return s->failed ? -1 : 0;
    }
    send<void>(s->cmdbuf, "commit");
    int result = 0;
    if (wait) {
        send<void>(s->cmdbuf, "waitUntilCompleted");
        NSUInteger st = cb_status(s->cmdbuf);
        if (st != kStatusCompleted) {
            const char *label = session_label(s);
            // Written first as a fallback; when the command buffer carries an error, the fuller
            // text below replaces it.
            set_status("%s: Metal command buffer status %lu", label, st);
            if (send<id>(s->cmdbuf, "error")) {
                char text[512];
                cb_error_text(s->cmdbuf, label, text, sizeof text);
                set_status("%s", text);
            }
            result = -1;
        } else {
            // Only a command buffer that completed has a GPU time worth
            // reporting.
            double ms = cb_gpu_ms(s->cmdbuf);
            // The total starts at -1, so the first time counts from 0: syncs of 3 ms and 4 ms give
            // 7.
            if (ms >= 0)
                s->gpu_ms_total = (s->gpu_ms_total < 0 ? 0 : s->gpu_ms_total) + ms;
        }
        release(s->cmdbuf);
    } else {
        // The reference passes to gLastCb, so it is not released here as in the waiting branch.
        timing_hand_over(s->cmdbuf);
    }
    s->cmdbuf = nullptr;
    // Only after the commit, so that a buffer is not handed out again while this command buffer is
    // still being encoded. Without a wait the GPU may still be using it, and the pool is therefore
    // given the session's queue along with it.
    give_back_deferred(s, true);
    return result;
}

size_t round256(size_t bytes, int *ok)
{
    *ok = 1;
    // Sizes go up to the next multiple of 256, with 0 counted as 1: 0 and 256 give 256, 257 gives
    // 512. Above SIZE_MAX - 255 the addition would wrap, so ok becomes 0.
    if (bytes == 0)
        return 256;
    if (bytes > SIZE_MAX - 255) {
        *ok = 0;
        return 0;
    }
    return (bytes + 255) & ~(size_t)255;
}

// ---- Backend operations ---------------------------------------------------------

NRBuffer m_alloc(void *ctx, size_t bytes)
{
    NRSession *s = static_cast<NRSession *>(ctx);
    int ok;
    size_t size = round256(bytes, &ok);
    if (ok) {
        // Looked up by the rounded size, so requests of 257 and 500 bytes both ask for 512. A
        // reused buffer may hold old contents, so callers cannot count on zeros.
        id pooled = pool_take(s->queue, size);
        if (pooled)
            return pooled;
    }
    id b = ok ? send<id>(s->slot->device, "newBufferWithLength:options:", (NSUInteger)size,
                         kOptPrivate)
              : nullptr;
    if (!b) {
        set_status("%s: Metal buffer of %zu bytes could not be allocated", session_label(s),
                   bytes);
        // One failed allocation fails the whole session, so a caller that goes on gets -1 from its
        // next run, copy or sync.
        fail(s);
    }
    return b;
}

NRBuffer m_alloc_shared(void *ctx, size_t bytes, void **cpu)
{
    NRSession *s = static_cast<NRSession *>(ctx);
    int ok;
    size_t size = round256(bytes, &ok);
    // Shared buffers bypass the pool both ways: none is taken from it here, and m_release tags
    // them for a plain release.
    id b = ok ? send<id>(s->slot->device, "newBufferWithLength:options:", (NSUInteger)size,
                         kOptShared)
              : nullptr;
    void *p = b ? send<void *>(b, "contents") : nullptr;
    if (!b || !p) {
        set_status("%s: Metal buffer of %zu bytes could not be allocated", session_label(s),
                   bytes);
        // Also covers a buffer that was made but has no CPU address.
        release(b);
        fail(s);
        if (cpu)
            *cpu = nullptr;
        return nullptr;
    }
    if (cpu)
        *cpu = p;
    return b;
}

void m_release(void *ctx, NRBuffer buf)
{
    NRSession *s = static_cast<NRSession *>(ctx);
    if (!buf)
        return;
    // With the list full the reference is dropped at once. The command buffer holds its own
    // references to the buffers bound in it, so the encoded work keeps them; this one just misses
    // the pool.
    if (s->ndeferred >= kMaxDeferred) {
        release(buf);
        return;
    }
    NSUInteger mode = send<NSUInteger>(buf, "storageMode");
    // The caller's reference moves into the list and is given up at the next commit or at close.
    s->deferred[s->ndeferred] = buf;
    s->modes[s->ndeferred] = mode == kStorageModePrivate ? kModePrivate : kModeRelease;
    ++s->ndeferred;
}

int m_run(void *ctx, int kernel, int w, int h, const NRBuffer *bufs, int nbuf, const void *params,
          size_t plen, NRA *args)
{
    NRSession *s = static_cast<NRSession *>(ctx);
    // Tested before failed, so an empty grid returns 0 even in a failed session.
    if (w < 1 || h < 1)
        return 0;
    if (s->failed)
        return -1;
    const char *label = session_label(s);
    if (kernel < 0 || kernel >= s->slot->set->count || !s->slot->pipelines[kernel]) {
        set_status("%s: kernel id %d out of range", label, kernel);
        return fail(s);
    }
    if (plen > kMaxParamBytes) {
        set_status("%s: parameter block of %zu bytes (at most %zu)", label, plen, kMaxParamBytes);
        return fail(s);
    }
    // Consecutive dispatches share one encoder; a copy or a commit ends it, and the next dispatch
    // opens another.
    if (!s->encoder) {
        if (ensure_cmdbuf(s) != 0)
            return -1;
        s->encoder = send<id>(s->cmdbuf, "computeCommandEncoder");
        if (!s->encoder) {
            set_status("%s: Metal compute encoder could not be created", label);
            return fail(s);
        }
    }
    NRA local;
    if (!args) {
        memset(&local, 0, sizeof local);
        args = &local;
    }
    args->gw = w;
    args->gh = h;
    id pipeline = s->slot->pipelines[kernel];
    send<void>(s->encoder, "setComputePipelineState:", pipeline);
    for (int i = 0; i < NR_SLOTS; ++i) {
        // Every index is set on each dispatch because the encoder is reused and would otherwise
        // keep the previous dispatch's buffers.
        id b = (bufs && i < nbuf && bufs[i]) ? static_cast<id>(bufs[i]) : s->slot->dummy;
        send<void>(s->encoder, "setBuffer:offset:atIndex:", b, (NSUInteger)0, (NSUInteger)i);
    }
    static const unsigned char kZero[4] = {0, 0, 0, 0};
    if (params && plen > 0)
        send<void>(s->encoder, "setBytes:length:atIndex:", params, (NSUInteger)plen,
                   (NSUInteger)10);
    else
        send<void>(s->encoder, "setBytes:length:atIndex:", static_cast<const void *>(kZero),
                   (NSUInteger)sizeof kZero, (NSUInteger)10);
    // setBytes copies the data during the call, so params and the local block need not live until
    // the GPU runs.
    send<void>(s->encoder, "setBytes:length:atIndex:", static_cast<const void *>(args),
               (NSUInteger)sizeof(NRA), (NSUInteger)11);

    MtlSize tg;
    nr_mtl_threadgroup(send<NSUInteger>(pipeline, "maxTotalThreadsPerThreadgroup"),
                       send<NSUInteger>(pipeline, "threadExecutionWidth"), h, &tg.width,
                       &tg.height);
    tg.depth = 1;
    MtlSize grid;
    // Rounds up to whole groups: a width of 1000 with groups of 32 gives 32 groups, or 1024
    // threads. Threads past the edge run too, and gw and gh in the argument block carry the real
    // size for the kernel to compare with.
    grid.width = ((NSUInteger)w + tg.width - 1) / tg.width;
    grid.height = ((NSUInteger)h + tg.height - 1) / tg.height;
    grid.depth = 1;
    send<void>(s->encoder, "dispatchThreadgroups:threadsPerThreadgroup:", grid, tg);
    return 0;
}

int m_copy(void *ctx, NRBuffer src, size_t src_offset, NRBuffer dst, size_t dst_offset, size_t n)
{
    NRSession *s = static_cast<NRSession *>(ctx);
    if (n == 0)
        return 0;
    if (s->failed)
        return -1;
    const char *label = session_label(s);
    if (!src || !dst) {
        set_status("%s: Metal copy with a missing buffer", label);
        return fail(s);
    }
    // A copy splits the compute work: the open encoder ends here and the next m_run starts a new
    // one in the same command buffer, which keeps the order of the calls.
    end_encoder(s);
    if (ensure_cmdbuf(s) != 0)
        return -1;
    id blit = send<id>(s->cmdbuf, "blitCommandEncoder");
    if (!blit) {
        set_status("%s: Metal blit encoder could not be created", label);
        return fail(s);
    }
    send<void>(blit, "copyFromBuffer:sourceOffset:toBuffer:destinationOffset:size:",
               static_cast<id>(src), (NSUInteger)src_offset, static_cast<id>(dst),
               (NSUInteger)dst_offset, (NSUInteger)n);
    send<void>(blit, "endEncoding");
    return 0;
}

int m_sync(void *ctx)
{
    NRSession *s = static_cast<NRSession *>(ctx);
    if (s->failed)
        return -1;
    // Waits for everything encoded so far and hands back the deferred buffers. The session stays
    // usable, and the next run or copy creates a new command buffer.
    if (commit(s, 1) != 0)
        return fail(s);
    return 0;
}

// Makes sure the entry points are there (for calls that may come before any
// session, such as nr_mtl_length on a host's buffer).
bool ensure_loaded()
{
    // Pairs with the release store in rt_load: a thread that sees 1 here also sees the filled
    // gApi.
    if (gLoaded.load(std::memory_order_acquire))
        return true;
    pthread_mutex_lock(&gLock);
    int ok = rt_load();
    pthread_mutex_unlock(&gLock);
    return ok == 1;
}

}  // namespace

// ---- Public interface -----------------------------------------------------------

extern "C" int rt_load(void)
{
    pthread_mutex_lock(&gLoadLock);
    if (gLoadTried) {
        int r = gLoadResult;
        pthread_mutex_unlock(&gLoadLock);
        return r;
    }
    gLoadTried = 1;
    // Set before the work starts, so each early return below leaves a remembered failure.
    gLoadResult = 0;
    const char *objc_path = nr_mtl_library_path(NR_LIB_OBJC);
    const char *metal_path = nr_mtl_library_path(NR_LIB_METAL);
    void *objc = dlopen(objc_path, RTLD_LAZY | RTLD_LOCAL);
    const char *why = objc ? nullptr : dlerror();
    char whybuf[400] = "";
    // Copied at once because the next dlopen or dlerror call may overwrite the text. It also makes
    // the first library that failed the one reported.
    if (why)
        snprintf(whybuf, sizeof whybuf, "%s", why);
    // Foundation only provides the string class; its result does not matter.
    (void)dlopen(nr_mtl_library_path(NR_LIB_FOUNDATION), RTLD_LAZY | RTLD_LOCAL);
    void *metal = dlopen(metal_path, RTLD_LAZY | RTLD_LOCAL);
    if (!metal && !whybuf[0]) {
        why = dlerror();
        snprintf(whybuf, sizeof whybuf, "%s", why ? why : metal_path);
    }
    if (!objc || !metal) {
        set_status("dlopen failed: %s", whybuf[0] ? whybuf : objc_path);
        pthread_mutex_unlock(&gLoadLock);
        return 0;
    }
    // Filled and checked locally, so gApi never holds a partial set of entry points.
    NRObjcApi api;
    memset(&api, 0, sizeof api);
    api.get_class = reinterpret_cast<void *(*)(const char *)>(dlsym(objc, "objc_getClass"));
    api.sel_register = reinterpret_cast<void *(*)(const char *)>(dlsym(objc, "sel_registerName"));
    api.msg_send = reinterpret_cast<void (*)(void)>(dlsym(objc, "objc_msgSend"));
    api.pool_push = reinterpret_cast<void *(*)(void)>(dlsym(objc, "objc_autoreleasePoolPush"));
    api.pool_pop = reinterpret_cast<void (*)(void *)>(dlsym(objc, "objc_autoreleasePoolPop"));
    api.create_device =
        reinterpret_cast<void *(*)(void)>(dlsym(metal, "MTLCreateSystemDefaultDevice"));
    if (!api.get_class || !api.sel_register || !api.msg_send || !api.pool_push || !api.pool_pop ||
        !api.create_device) {
        set_status("objc/Metal symbols missing");
        pthread_mutex_unlock(&gLoadLock);
        return 0;
    }
    gApi = api;
    gLoadResult = 1;
    // Must come after gApi is written, since readers that see the flag use gApi without a lock.
    gLoaded.store(1, std::memory_order_release);
    pthread_mutex_unlock(&gLoadLock);
    return 1;
}

extern "C" const NRObjcApi *nr_objc_api(void)
{
    return gLoaded.load(std::memory_order_acquire) ? &gApi : nullptr;
}

extern "C" const char *nr_mtl_status(void)
{
    // A copy per thread, so that a failure on another thread cannot change
    // the text while the caller reads it.
    static thread_local char copy[sizeof gStatus];
    pthread_mutex_lock(&gStatusLock);
    memcpy(copy, gStatus, sizeof gStatus);
    pthread_mutex_unlock(&gStatusLock);
    return copy;
}

extern "C" int nr_mtl_available(void)
{
    pthread_mutex_lock(&gLock);
    if (!rt_load()) {
        pthread_mutex_unlock(&gLock);
        return 0;
    }
    void *pool = gApi.pool_push();
    id device = gApi.create_device();
    int result = 0;
    if (device) {
        // MTLCreateSystemDefaultDevice returns an owned reference, and this call only needs to
        // know that a device exists.
        release(device);
        result = 1;
    } else {
        set_status("no Metal device");
    }
    gApi.pool_pop(pool);
    pthread_mutex_unlock(&gLock);
    return result;
}

extern "C" NRSession *nr_mtl_open(const NRKernelSet *set, void *queue)
{
    if (!set) {
        set_status("Metal session without a kernel set");
        return nullptr;
    }
    // Held through dev_cache, compile included, so two threads opening the same set build it once
    // and the second finds the finished slot. Other opens wait meanwhile.
    pthread_mutex_lock(&gLock);
    if (!rt_load()) {
        pthread_mutex_unlock(&gLock);
        return nullptr;
    }
    void *pool = gApi.pool_push();
    NRDeviceSlot *slot = nullptr;
    id q = nullptr;
    if (queue) {
        // Kernels are built for the device of the host's queue, since pipelines and buffers work
        // only with the device that made them.
        id device = send<id>(static_cast<id>(queue), "device");
        if (!device) {
            set_status("%s: the host's Metal queue has no device", label_of(set));
            pthread_mutex_unlock(&gLock);
            gApi.pool_pop(pool);
            return nullptr;
        }
        slot = dev_cache(device, set);
        q = static_cast<id>(queue);
        pthread_mutex_unlock(&gLock);
    } else {
        id device = gApi.create_device();
        if (!device) {
            set_status("no Metal device");
            pthread_mutex_unlock(&gLock);
            gApi.pool_pop(pool);
            return nullptr;
        }
        slot = dev_cache(device, set);
        // Only a ready slot without a queue gets one. If creation fails, the field stays null and
        // the next open tries again.
        if (slot && slot->state == 1 && !slot->queue) {
            slot->queue = send<id>(slot->device, "newCommandQueue");
            if (!slot->queue)
                set_status("%s: Metal command queue could not be created", label_of(set));
        }
        // dev_cache holds its own reference when it made or found a slot, so the one from
        // create_device is not needed any more.
        release(device);
        q = slot ? slot->queue : nullptr;
        pthread_mutex_unlock(&gLock);
    }
    NRSession *s = nullptr;
    // A failed slot or a missing queue ends in the null return below, with the autorelease pool
    // popped there.
    if (slot && slot->state == 1 && q) {
        s = static_cast<NRSession *>(calloc(1, sizeof(NRSession)));
        if (!s)
            set_status("%s: out of memory for a Metal session", label_of(set));
    }
    if (!s) {
        gApi.pool_pop(pool);
        return nullptr;
    }
    s->slot = slot;
    s->queue = q;
    // On success the pool stays pushed after the return, and nr_mtl_close pops it.
    s->pool_token = pool;
    s->gpu_ms_total = -1.0;
    return s;
}

extern "C" void nr_mtl_backend(NRSession *session, NRBackend *ops)
{
    if (!ops)
        return;
    memset(ops, 0, sizeof *ops);
    // The table points at the session and becomes unusable once nr_mtl_close or nr_mtl_abort has
    // freed it.
    ops->ctx = session;
    ops->kind = NR_KIND_METAL;
    ops->alloc = m_alloc;
    ops->alloc_shared = m_alloc_shared;
    ops->release = m_release;
    ops->run = m_run;
    ops->copy = m_copy;
    ops->sync = m_sync;
}

extern "C" int nr_mtl_close(NRSession *s, int wait)
{
    if (!s)
        return -1;
    int result;
    if (s->failed) {
        // Discard everything: nothing encoded runs, nothing goes to the pool.
        end_encoder(s);
        // Dropped without a commit, so its commands do not run. The encoder was ended first
        // because Metal does not allow one to be destroyed while it is still open.
        release(s->cmdbuf);
        s->cmdbuf = nullptr;
        give_back_deferred(s, false);
        result = -1;
    } else {
        result = commit(s, wait);
    }
    // Published only for a close that waited and succeeded. Without a wait the time comes later,
    // from the command buffer passed to timing_hand_over.
    if (wait && result == 0 && s->gpu_ms_total >= 0) {
        pthread_mutex_lock(&gTimeLock);
        gGpuMs = s->gpu_ms_total;
        pthread_mutex_unlock(&gTimeLock);
    }
    // Saved before the session is freed; the pool is popped last because autoreleased objects of
    // the session are used until then.
    void *pool = s->pool_token;
    free(s);
    gApi.pool_pop(pool);
    return result;
}

extern "C" void nr_mtl_abort(NRSession *s)
{
    if (!s)
        return;
    // Setting failed sends nr_mtl_close down its discard path. Work that an earlier m_sync
    // committed has already run and is not undone.
    s->failed = 1;
    nr_mtl_close(s, 0);
}

extern "C" int nr_mtl_end(NRSession *s, int ok)
{
    // Returns after the commit without waiting, so a GPU error that comes later is not in this
    // result; it reaches the status text when the kept command buffer is next examined.
    if (ok)
        return nr_mtl_close(s, 0);
    nr_mtl_abort(s);
    return -1;
}

extern "C" size_t nr_mtl_length(NRBuffer buffer)
{
    if (!buffer || !ensure_loaded())
        return 0;
    return send<NSUInteger>(static_cast<id>(buffer), "length");
}

extern "C" double nr_mtl_gpu_ms(void)
{
    char err[512];
    err[0] = 0;
    pthread_mutex_lock(&gTimeLock);
    if (gLastCb) {
        // The error text of a failed command buffer may be autoreleased.
        void *pool = gApi.pool_push();
        // Does not wait: while the kept command buffer is unfinished, the time returned is the
        // previous one, or -1 if there has been none.
        collect_last_locked(false, err, sizeof err);
        gApi.pool_pop(pool);
    }
    double ms = gGpuMs;
    pthread_mutex_unlock(&gTimeLock);
    if (err[0])
        set_status("%s", err);
    return ms;
}

// ---- Test seams -------------------------------------------------------------------

extern "C" void nr_mtl_reset_for_tests(void)
{
    pthread_mutex_lock(&gLock);
    // Without a loaded runtime no slot can hold an object, and there would be no entry points to
    // release one with.
    if (gLoaded.load()) {
        for (int i = 0; i < kSlots; ++i) {
            NRDeviceSlot *s = &gDev[i];
            slot_clear_objects(s);
            release(s->queue);
            release(s->device);
            memset(s, 0, sizeof *s);
        }
    }
    pthread_mutex_unlock(&gLock);

    // Called with none of this file's locks held, as the pool has a lock of its own.
    nr_mtl_pool_clear(&gPool, release);

    pthread_mutex_lock(&gTimeLock);
    release(gLastCb);
    gLastCb = nullptr;
    gGpuMs = -1.0;
    pthread_mutex_unlock(&gTimeLock);

    pthread_mutex_lock(&gStatusLock);
    snprintf(gStatus, sizeof gStatus, "%s", kInitialStatus);
    pthread_mutex_unlock(&gStatusLock);
}

extern "C" void nr_mtl_pool_stats(int *entries, size_t *bytes)
{
    // Calls the overload that takes a pool, not itself; the argument lists tell the two apart.
    nr_mtl_pool_stats(&gPool, entries, bytes);
}
