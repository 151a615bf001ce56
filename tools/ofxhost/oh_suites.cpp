/* The image-effect, multi-thread, message, interact, draw and memory suites of
 * the test host. */
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <thread>

#include "oh_internal.h"

/* ---- image-effect suite ---- */
namespace {

// Implements the function tables a plug-in calls back into, and records what it does so that tests
// can inspect it. Incoming handles are first looked up in a registry by kind, and a handle of the
// wrong kind is answered with a bad-handle status instead of being dereferenced. Image fetches
// take the output buffer that the current render published on the instance, or ask for an input
// frame, and count every image handed out and returned. Instance counters, live images and draw
// calls are guarded by the instance mutex, messages by the host's log mutex, and thread and memory
// counts are process-wide atomics. The last part nulls single functions in a host's own copy of a
// table.
OfxImageEffectStruct *effect_lookup(OfxImageEffectHandle h) {
  return oh_reg_kind(h) == OH_K_EFFECT ? static_cast<OfxImageEffectStruct *>(h) : nullptr;
}

OfxImageClipStruct *clip_lookup(OfxImageClipHandle h) {
  return oh_reg_kind(h) == OH_K_CLIP ? static_cast<OfxImageClipStruct *>(h) : nullptr;
}

OfxStatus getPropertySet(OfxImageEffectHandle h, OfxPropertySetHandle *props) {
  OH_GUARD_BEGIN
  OfxImageEffectStruct *e = effect_lookup(h);
  if (!e) return kOfxStatErrBadHandle;
  if (!props) return kOfxStatErrValue;
  *props = e->props;
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus getParamSet(OfxImageEffectHandle h, OfxParamSetHandle *params) {
  OH_GUARD_BEGIN
  OfxImageEffectStruct *e = effect_lookup(h);
  if (!e) return kOfxStatErrBadHandle;
  if (!params) return kOfxStatErrValue;
  *params = e->params;
  return kOfxStatOK;
  OH_GUARD_END
}

// An entry of "*" matches every name, so a test can apply a fault to all clips at once.
bool name_in(const std::vector<std::string> &list, const std::string &name) {
  for (const std::string &s : list)
    if (s == name || s == "*") return true;
  return false;
}

// Clips can be defined only on a descriptor, so an instance is refused as a bad handle. Refusals
// asked for by the test are checked before duplicates.
OfxStatus clipDefine(OfxImageEffectHandle h, const char *name, OfxPropertySetHandle *props) {
  OH_GUARD_BEGIN
  if (props) *props = nullptr;
  OfxImageEffectStruct *e = effect_lookup(h);
  if (!e || e->is_instance) return kOfxStatErrBadHandle;
  if (!name || !*name) return kOfxStatErrValue;
  if (name_in(e->host->cfg.faults.refuse_clips, name)) return kOfxStatFailed;
  if (oh_find_clip(e, name)) return kOfxStatErrExists;
  OfxImageClipStruct *c = new OfxImageClipStruct();
  c->effect = e;
  c->name = name;
  c->props = ps_new("clip descriptor", true, c);
  ps_def_s(c->props, kOfxPropType, {kOfxTypeClip});
  ps_def_s(c->props, kOfxPropName, {name});
  // All three labels start out as the clip name, which holds until the plug-in sets its own.
  ps_def_s(c->props, kOfxPropLabel, {name}, false);
  ps_def_s(c->props, kOfxPropShortLabel, {name}, false);
  ps_def_s(c->props, kOfxPropLongLabel, {name}, false);
  ps_def_s(c->props, kOfxImageEffectPropSupportedComponents, {}, false, true);
  ps_def_i(c->props, kOfxImageEffectPropTemporalClipAccess, {0}, false);
  ps_def_i(c->props, kOfxImageClipPropOptional, {0}, false);
  ps_def_i(c->props, kOfxImageClipPropIsMask, {0}, false);
  ps_def_s(c->props, kOfxImageClipPropFieldExtraction, {"OfxImageFieldDoubled"}, false);
  ps_def_i(c->props, kOfxImageEffectPropSupportsTiles, {1}, false);
  e->clips.push_back(c);
  // Until this call clip_lookup would reject the pointer, so the clip is registered once its
  // properties are complete.
  oh_reg_add(c, OH_K_CLIP);
  if (props) *props = c->props;
  return kOfxStatOK;
  OH_GUARD_END
}

// The counterpart of clipDefine: it accepts only instances. Both outputs are optional and are
// nulled first, so a failed call leaves no stale handle behind.
OfxStatus clipGetHandle(OfxImageEffectHandle h, const char *name, OfxImageClipHandle *clip,
                        OfxPropertySetHandle *props) {
  OH_GUARD_BEGIN
  if (clip) *clip = nullptr;
  if (props) *props = nullptr;
  OfxImageEffectStruct *e = effect_lookup(h);
  if (!e || !e->is_instance) return kOfxStatErrBadHandle;
  if (!name) return kOfxStatErrUnknown;
  if (name_in(e->host->cfg.faults.fail_clip_handles, name)) return kOfxStatFailed;
  OfxImageClipStruct *c = oh_find_clip(e, name);
  if (!c) return kOfxStatErrUnknown;
  if (clip) *clip = c;
  if (props) *props = c->props;
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus clipGetPropertySet(OfxImageClipHandle h, OfxPropertySetHandle *props) {
  OH_GUARD_BEGIN
  OfxImageClipStruct *c = clip_lookup(h);
  if (!c) return kOfxStatErrBadHandle;
  if (!props) return kOfxStatErrValue;
  *props = c->props;
  return kOfxStatOK;
  OH_GUARD_END
}

// Times are compared by whole frame, with a small tolerance: 9.9999999 counts as frame 10, and a
// refusal at 10 also covers 10.5.
bool image_refused(OhHost *host, const std::string &clip, double t) {
  for (const OhImageRefusal &r : host->cfg.faults.refuse_images) {
    if (r.clip != clip && r.clip != "*") continue;
    if (r.any_time || std::floor(r.time + 1e-6) == std::floor(t + 1e-6)) return true;
  }
  return false;
}

// Takes the instance mutex, which is not recursive, so callers must not already hold it. oh_render
// appends this text to its error when the render action fails.
void set_error(OhInstance *inst, const std::string &e) {
  std::lock_guard<std::mutex> l(inst->mu);
  inst->last_error = e;
}

OfxStatus clip_get_image(OfxImageClipStruct *c, OfxTime t, OfxPropertySetHandle *image);

// Validates the handle and times the fetch, failed ones included, while clip_get_image does the
// work. The region argument is ignored, so the plug-in gets the whole buffer.
OfxStatus clipGetImage(OfxImageClipHandle h, OfxTime t, const OfxRectD *, OfxPropertySetHandle *image) {
  OH_GUARD_BEGIN
  if (image) *image = nullptr;
  OfxImageClipStruct *c = clip_lookup(h);
  if (!c || !c->effect->is_instance) return kOfxStatErrBadHandle;
  if (!image) return kOfxStatErrValue;
  OhInstance *inst = static_cast<OhInstance *>(c->effect);
  int64_t t0 = oh_now_ns();
  OfxStatus st = clip_get_image(c, t, image);
  inst->fetch_ns += oh_now_ns() - t0;
  return st;
  OH_GUARD_END
}

// Expects a clip that belongs to an instance and a non-null image pointer, both checked by
// clipGetImage. On failure it notes the reason on the instance and leaves the image pointer null.
OfxStatus clip_get_image(OfxImageClipStruct *c, OfxTime t, OfxPropertySetHandle *image) {
  OhInstance *inst = static_cast<OhInstance *>(c->effect);
  OhHost *host = inst->host;
  if (image_refused(host, c->name, t)) {
    set_error(inst, c->name + ": image fetch refused by the test");
    return kOfxStatFailed;
  }
  std::shared_ptr<OhBuffer> buf;
  void *metal = nullptr;
  if (c->name == kOfxImageEffectOutputClipName) {
    {
      // Copying the shared pointer under the lock keeps the buffer alive even if the render ends
      // and drops its own reference.
      std::lock_guard<std::mutex> l(inst->mu);
      buf = inst->out_buf;
    }
    if (!buf) { /* outside a render: a blank image over the region of definition */
      OfxRectD r = oh_clip_rod(inst, c, t);
      // Edges are rounded outwards to cover partial pixels: at scale 1, -0.5 to 10.2 becomes -1 to
      // 11.
      double s = inst->scale > 0 ? inst->scale : 1;
      OfxRectI b{(int)std::floor(r.x1 * s), (int)std::floor(r.y1 * s), (int)std::ceil(r.x2 * s),
                 (int)std::ceil(r.y2 * s)};
      buf = oh_buffer_new(b, c->comps, c->depth, inst->rows);
    }
  } else {
    std::string err;
    if (oh_clip_frame(inst, c, t, &buf, &err) != 0) {
      set_error(inst, err);
      return kOfxStatFailed;
    }
    // Only inputs are wrapped here. The output was already wrapped by oh_render, which also
    // releases that wrapper, so its image carries a null one and clipReleaseImage leaves it alone.
    if (inst->metal_on && inst->metal_queue) {
      metal = oh_wrap_image(host, c->name, buf.get());
      if (!metal) {
        set_error(inst, c->name + ": the image could not be wrapped as a Metal buffer");
        return kOfxStatFailed;
      }
    }
  }
  OhImage *im = oh_image_new(inst, c->name, buf, metal);
  {
    std::lock_guard<std::mutex> l(inst->mu);
    // The image joins the live set and the fetch count under one lock, so the two agree for anyone
    // reading them under the same mutex.
    inst->live.insert(im);
    inst->counters.images_fetched++;
  }
  *image = im;
  return kOfxStatOK;
}

// Balances clipGetImage: the image leaves the live set, its Metal wrapper is released and its
// properties are freed.
OfxStatus clipReleaseImage(OfxPropertySetHandle h) {
  OH_GUARD_BEGIN
  if (oh_reg_kind(h) != OH_K_IMAGE) {
    OhInstance *cur = oh_current_instance();
    // A handle that is not an image has no instance of its own, so the bad release is charged to
    // the instance currently being called, if there is one.
    if (cur) {
      std::lock_guard<std::mutex> l(cur->mu);
      cur->counters.bad_releases++;
    }
    return kOfxStatErrBadHandle;
  }
  // static_cast does no checking at run time, so this is valid only because the kind was confirmed
  // above.
  OhImage *im = static_cast<OhImage *>(static_cast<OhProps *>(h));
  OhInstance *inst = im->inst;
  {
    std::lock_guard<std::mutex> l(inst->mu);
    // Removed before it is freed, so the live set never holds a dangling pointer.
    inst->live.erase(im);
    inst->counters.images_released++;
  }
  const OhMetalHooks *mh = inst->host->cfg.metal;
  // Must come before ps_free, because the wrapper pointer is stored in the image itself.
  if (im->metal && mh && mh->release_image) mh->release_image(mh->user, im->metal);
  ps_free(im);
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus clipGetRegionOfDefinition(OfxImageClipHandle h, OfxTime t, OfxRectD *bounds) {
  OH_GUARD_BEGIN
  OfxImageClipStruct *c = clip_lookup(h);
  if (!c || !c->effect->is_instance) return kOfxStatErrBadHandle;
  if (!bounds) return kOfxStatErrValue;
  *bounds = oh_clip_rod(static_cast<OhInstance *>(c->effect), c, t);
  return kOfxStatOK;
  OH_GUARD_END
}

// Returns a plain flag rather than a status, so an unknown handle or an exception can only be
// reported as 0, meaning carry on.
int effectAbort(OfxImageEffectHandle h) {
  try {
    OfxImageEffectStruct *e = effect_lookup(h);
    return e ? e->host->cfg.abort_flag : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace

// A block that stays at one address for its whole life. Locking merely counts, and the mutex
// guards that count.
struct OfxImageMemoryStruct {
  std::unique_ptr<unsigned char[]> mem;
  size_t bytes = 0;
  int locks = 0;
  std::mutex mu;
};

// Shared by the image memory functions here and the memory suite further down, so one number
// covers both kinds of block.
static std::atomic<int> g_mem_live{0};

namespace {

OfxImageMemoryStruct *imgmem_lookup(OfxImageMemoryHandle h) {
  return oh_reg_kind(h) == OH_K_IMGMEM ? static_cast<OfxImageMemoryStruct *>(h) : nullptr;
}

OfxStatus imageMemoryAlloc(OfxImageEffectHandle h, size_t n, OfxImageMemoryHandle *out) {
  OH_GUARD_BEGIN
  if (!out) return kOfxStatErrValue;
  *out = nullptr;
  // A null effect is accepted and gives a block tied to no effect, while a non-null handle must be
  // a real one.
  if (h && !effect_lookup(h)) return kOfxStatErrBadHandle;
  OfxImageMemoryStruct *m = new OfxImageMemoryStruct();
  // A request for zero bytes still allocates one, so locking yields a real address. The contents
  // are not initialised.
  m->mem.reset(new unsigned char[n ? n : 1]);
  m->bytes = n;
  oh_reg_add(m, OH_K_IMGMEM);
  g_mem_live++;
  *out = m;
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus imageMemoryFree(OfxImageMemoryHandle h) {
  OH_GUARD_BEGIN
  OfxImageMemoryStruct *m = imgmem_lookup(h);
  if (!m) return kOfxStatErrBadHandle;
  // Unregistered before the delete: once the memory is returned, another thread could be given the
  // same address and register it, and a late removal would then drop the wrong entry.
  oh_reg_del(m);
  g_mem_live--;
  delete m;
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus imageMemoryLock(OfxImageMemoryHandle h, void **ptr) {
  OH_GUARD_BEGIN
  OfxImageMemoryStruct *m = imgmem_lookup(h);
  if (!m) return kOfxStatErrBadHandle;
  if (!ptr) return kOfxStatErrValue;
  std::lock_guard<std::mutex> l(m->mu);
  // Locks nest, and each needs its own unlock; every call returns the same pointer.
  m->locks++;
  *ptr = m->mem.get();
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus imageMemoryUnlock(OfxImageMemoryHandle h) {
  OH_GUARD_BEGIN
  OfxImageMemoryStruct *m = imgmem_lookup(h);
  if (!m) return kOfxStatErrBadHandle;
  std::lock_guard<std::mutex> l(m->mu);
  // An unlock without a matching lock is refused, so the count never goes below zero.
  if (m->locks <= 0) return kOfxStatErrValue;
  m->locks--;
  return kOfxStatOK;
  OH_GUARD_END
}

}  // namespace

// The initialisers are positional, so their order must follow the members of the suite struct.
const OfxImageEffectSuiteV1 oh_effect_suite = {
    getPropertySet,   getParamSet,      clipDefine,      clipGetHandle,    clipGetPropertySet,
    clipGetImage,     clipReleaseImage, clipGetRegionOfDefinition,       effectAbort,
    imageMemoryAlloc, imageMemoryFree,  imageMemoryLock, imageMemoryUnlock};

/* ---- multi-thread suite ---- */
namespace {

std::atomic<int> g_cpus{4};
// Calls, threads started and indices run on the calling thread, added up over the whole process
// until they are reset.
std::atomic<long> g_mt_calls{0}, g_mt_threads{0}, g_mt_inline{0};
// Each thread has its own copy, which lets multiThreadIndex and multiThreadIsSpawnedThread answer
// without being told which job they belong to.
thread_local unsigned t_index = 0;
thread_local bool t_spawned = false;

// An exception leaving a std::thread function would end the process, so it is swallowed here. The
// caller of multiThread is not told and still gets OK.
void run_one(OfxThreadFunctionV1 *func, unsigned i, unsigned n, void *arg) {
  try {
    func(i, n, arg);
  } catch (...) {
  }
}

// Runs func once for each index from 0 to n - 1 and returns only when all of them are done, so arg
// need only stay valid for the duration of the call.
OfxStatus multiThread(OfxThreadFunctionV1 func, unsigned int n, void *arg) {
  OH_GUARD_BEGIN
  if (!func) return kOfxStatErrValue;
  // Zero asks for as many threads as the configured CPU count, 4 unless it has been changed.
  if (n == 0) n = (unsigned)g_cpus.load();
  g_mt_calls++;
  // A call for 8 made from inside a spawned thread therefore runs indices 0 to 7 one after another
  // on that thread and starts none.
  if (t_spawned || n == 1) { /* nested calls and single threads run here, in order */
    unsigned keep_i = t_index;
    bool keep_s = t_spawned;
    for (unsigned i = 0; i < n; i++) {
      t_index = i;
      run_one(func, i, n, arg);
      g_mt_inline++;
    }
    // Puts the outer job's index back, so a function that made a nested call still sees its own
    // index afterwards.
    t_index = keep_i;
    t_spawned = keep_s;
    return kOfxStatOK;
  }
  std::vector<std::thread> threads;
  // With the space reserved, adding to the vector never has to reallocate, so a failure in the
  // loop comes from starting a thread.
  threads.reserve(n);
  std::vector<unsigned> inline_idx;
  for (unsigned i = 0; i < n; i++) {
    try {
      // Everything is captured by value because i moves on while the new thread may not have
      // started yet.
      threads.emplace_back([func, i, n, arg]() {
        t_index = i;
        t_spawned = true;
        run_one(func, i, n, arg);
      });
      g_mt_threads++;
    } catch (...) {
      inline_idx.push_back(i); /* a thread that cannot start runs its index here */
    }
  }
  // These indices run after every start has been attempted, so the threads that did start are
  // already working alongside.
  for (unsigned i : inline_idx) {
    unsigned keep = t_index;
    t_index = i;
    run_one(func, i, n, arg);
    t_index = keep;
    g_mt_inline++;
  }
  // Every thread must be joined before the vector goes away, since destroying a joinable
  // std::thread terminates the process.
  for (auto &t : threads) t.join();
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus multiThreadNumCPUs(unsigned int *n) {
  if (!n) return kOfxStatErrValue;
  *n = (unsigned)g_cpus.load();
  return kOfxStatOK;
}

// Any thread not started by multiThread gets 0.
OfxStatus multiThreadIndex(unsigned int *i) {
  if (!i) return kOfxStatErrValue;
  *i = t_spawned ? t_index : 0;
  return kOfxStatOK;
}

int multiThreadIsSpawnedThread(void) { return t_spawned ? 1 : 0; }

}  // namespace

// Wraps a recursive mutex and tracks its holder, which the standard type cannot report. A default
// thread id means that nobody holds it; the id is atomic because other threads read it while
// checking.
struct OfxMutex {
  std::recursive_mutex m;
  std::atomic<std::thread::id> owner{};
  int count = 0; /* written only by the owner */
};

namespace {

OfxMutex *mutex_lookup(OfxMutexHandle h) {
  return oh_reg_kind(h) == OH_K_MUTEX ? static_cast<OfxMutex *>(h) : nullptr;
}

// The new mutex can start out held by the calling thread: a count of 2 needs two unlocks before
// another thread can take it. Zero or a negative count leaves it free.
OfxStatus mutexCreate(OfxMutexHandle *out, int lockCount) {
  OH_GUARD_BEGIN
  if (!out) return kOfxStatErrValue;
  OfxMutex *m = new OfxMutex();
  for (int k = 0; k < lockCount; k++) m->m.lock();
  if (lockCount > 0) {
    m->owner = std::this_thread::get_id();
    m->count = lockCount;
  }
  oh_reg_add(m, OH_K_MUTEX);
  *out = m;
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus mutexDestroy(const OfxMutexHandle h) {
  OH_GUARD_BEGIN
  OfxMutex *m = mutex_lookup(h);
  if (!m) return kOfxStatErrBadHandle;
  if (m->owner.load() != std::thread::id()) {
    if (m->owner.load() != std::this_thread::get_id()) return kOfxStatErrValue; /* held elsewhere */
    // Destroying a locked mutex is undefined, so the holder's remaining locks are released first.
    // With a count of 3 this loop unlocks three times.
    while (m->count > 0) {
      m->count--;
      m->m.unlock();
    }
  }
  oh_reg_del(m);
  delete m;
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus mutexLock(const OfxMutexHandle h) {
  OH_GUARD_BEGIN
  OfxMutex *m = mutex_lookup(h);
  if (!m) return kOfxStatErrBadHandle;
  m->m.lock();
  // Owner and count are updated only after the lock has been obtained, so a waiting thread never
  // overwrites the holder's details.
  m->owner = std::this_thread::get_id();
  m->count++;
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus mutexUnLock(const OfxMutexHandle h) {
  OH_GUARD_BEGIN
  OfxMutex *m = mutex_lookup(h);
  if (!m) return kOfxStatErrBadHandle;
  // Unlocking a recursive mutex from a thread that does not hold it is undefined, so that case and
  // a surplus unlock are turned away with an error.
  if (m->owner.load() != std::this_thread::get_id() || m->count <= 0) return kOfxStatErrValue;
  // Cleared while the lock is still held; done after the unlock, it could wipe the id that the
  // next holder has just written.
  if (--m->count == 0) m->owner = std::thread::id();
  m->m.unlock();
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus mutexTryLock(const OfxMutexHandle h) {
  OH_GUARD_BEGIN
  OfxMutex *m = mutex_lookup(h);
  if (!m) return kOfxStatErrBadHandle;
  // The thread that already holds the mutex succeeds again and adds one to the count. Failure
  // normally means another thread has it.
  if (!m->m.try_lock()) return kOfxStatFailed;
  m->owner = std::this_thread::get_id();
  m->count++;
  return kOfxStatOK;
  OH_GUARD_END
}

}  // namespace

const OfxMultiThreadSuiteV1 oh_mt_suite = {multiThread, multiThreadNumCPUs,
                                           multiThreadIndex, multiThreadIsSpawnedThread,
                                           mutexCreate, mutexDestroy, mutexLock, mutexUnLock, mutexTryLock};

// Values below 1 become 1, so a request for zero threads still runs the function at least once.
void oh_set_cpus_internal(int n) { g_cpus = n < 1 ? 1 : n; }

// An outer call for 4 threads adds 1 call and 4 threads; a nested call for 3 from one of them adds
// 1 call and 3 inline runs. The counters are read one by one, so take the figures when no threaded
// work is running.
OhThreadStats oh_thread_stats() {
  OhThreadStats s;
  s.calls = g_mt_calls;
  s.threads = g_mt_threads;
  s.inline_runs = g_mt_inline;
  return s;
}

void oh_thread_stats_reset() {
  g_mt_calls = 0;
  g_mt_threads = 0;
  g_mt_inline = 0;
}

/* ---- message suites ---- */
namespace {

// Effects and interacts with an instance lead to their own host. Any other handle, including an
// interact without an instance, falls back to the host currently making a call.
OhHost *host_for(void *handle) {
  switch (oh_reg_kind(handle)) {
    case OH_K_EFFECT: return static_cast<OfxImageEffectStruct *>(handle)->host;
    case OH_K_INTERACT: {
      OfxInteract *i = static_cast<OfxInteract *>(handle);
      if (i->inst) return i->inst->host;
      break;
    }
    default: break;
  }
  return oh_current_host();
}

// Formats in two passes, measuring first and writing second, so messages of any length fit.
std::string vformat(const char *fmt, va_list ap) {
  if (!fmt) return "";
  va_list cp;
  // The measuring pass uses up its argument list, so it works on a copy and leaves the original
  // for the second pass.
  va_copy(cp, ap);
  int n = vsnprintf(nullptr, 0, fmt, cp);
  va_end(cp);
  // If formatting fails, the raw format string is kept so that the message is not lost.
  if (n < 0) return fmt;
  // One extra byte holds the terminator and is trimmed afterwards: "abc" gives n = 3, a buffer of
  // 4 and a final size of 3.
  std::string s((size_t)n + 1, '\0');
  vsnprintf(&s[0], s.size(), fmt, ap);
  s.resize((size_t)n);
  return s;
}

// Shared by all the functions that carry text. The kind separates ordinary from persistent
// messages, and the version tells which suite was used.
OfxStatus record(void *handle, const char *kind, const char *type, const char *id, const char *fmt, va_list ap,
                 int version) {
  OhHost *h = host_for(handle);
  std::string text = vformat(fmt, ap);
  // Without a host there is no log to write to, yet the plug-in still gets OK.
  if (!h) return kOfxStatOK;
  std::lock_guard<std::mutex> l(h->log_mu);
  oh_record(h->messages, OhMessageRecord{kind, type ? type : "", id ? id : "", text, version});
  // Only an ordinary question receives the configured reply; a persistent message of type question
  // just gets OK.
  if (type && !strcmp(type, kOfxMessageQuestion) && !strcmp(kind, "message")) return h->cfg.question_reply;
  return kOfxStatOK;
}

// The two ordinary message functions differ only in the version they record, which shows which
// suite the plug-in chose.
OfxStatus message1(void *handle, const char *type, const char *id, const char *fmt, ...) {
  OH_GUARD_BEGIN
  va_list ap;
  va_start(ap, fmt);
  OfxStatus st = record(handle, "message", type, id, fmt, ap, 1);
  va_end(ap);
  return st;
  OH_GUARD_END
}

OfxStatus message2(void *handle, const char *type, const char *id, const char *fmt, ...) {
  OH_GUARD_BEGIN
  va_list ap;
  va_start(ap, fmt);
  OfxStatus st = record(handle, "message", type, id, fmt, ap, 2);
  va_end(ap);
  return st;
  OH_GUARD_END
}

OfxStatus setPersistentMessage(void *handle, const char *type, const char *id, const char *fmt, ...) {
  OH_GUARD_BEGIN
  va_list ap;
  va_start(ap, fmt);
  OfxStatus st = record(handle, "persistent", type, id, fmt, ap, 2);
  va_end(ap);
  return st;
  OH_GUARD_END
}

OfxStatus clearPersistentMessage(void *handle) {
  OH_GUARD_BEGIN
  OhHost *h = host_for(handle);
  if (h) {
    std::lock_guard<std::mutex> l(h->log_mu);
    // Clearing is logged as an entry of its own and removes nothing, so the log keeps the full
    // order of events.
    oh_record(h->messages, OhMessageRecord{"clear", "", "", "", 2});
  }
  return kOfxStatOK;
  OH_GUARD_END
}

}  // namespace

const OfxMessageSuiteV1 oh_msg1_suite = {message1};
const OfxMessageSuiteV2 oh_msg2_suite = {message2, setPersistentMessage, clearPersistentMessage};

/* ---- interact and draw suites ---- */
namespace {

OfxInteract *interact_lookup(OfxInteractHandle h) {
  return oh_reg_kind(h) == OH_K_INTERACT ? static_cast<OfxInteract *>(h) : nullptr;
}

// Nothing is displayed: swap and redraw requests are merely counted on the instance, and an
// interact without one still gets OK.
OfxStatus interactSwapBuffers(OfxInteractHandle h) {
  OH_GUARD_BEGIN
  OfxInteract *i = interact_lookup(h);
  if (!i) return kOfxStatErrBadHandle;
  if (i->inst) {
    std::lock_guard<std::mutex> l(i->inst->mu);
    i->inst->counters.swaps++;
  }
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus interactRedraw(OfxInteractHandle h) {
  OH_GUARD_BEGIN
  OfxInteract *i = interact_lookup(h);
  if (!i) return kOfxStatErrBadHandle;
  if (i->inst) {
    std::lock_guard<std::mutex> l(i->inst->mu);
    i->inst->counters.redraws++;
  }
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus interactGetPropertySet(OfxInteractHandle h, OfxPropertySetHandle *props) {
  OH_GUARD_BEGIN
  OfxInteract *i = interact_lookup(h);
  if (!i) return kOfxStatErrBadHandle;
  if (!props) return kOfxStatErrValue;
  *props = i->props;
  return kOfxStatOK;
  OH_GUARD_END
}

OfxDrawContext *draw_lookup(OfxDrawContextHandle h) {
  return oh_reg_kind(h) == OH_K_DRAW ? static_cast<OfxDrawContext *>(h) : nullptr;
}

// Appends to the instance's list in call order, so a test can replay the drawing. The context must
// have an instance.
void push_draw(OfxDrawContext *c, OhDrawCall call) {
  std::lock_guard<std::mutex> l(c->inst->mu);
  c->inst->draws.push_back(std::move(call));
}

OfxStatus getColour(OfxDrawContextHandle h, OfxStandardColour which, OfxRGBAColourF *colour) {
  // Indexed directly by the requested colour, so the upper limit of 6 in the check below must
  // match the seven entries.
  OH_GUARD_BEGIN
  static const OfxRGBAColourF kColours[] = {{0, 0, 0, 1},       {1, 1, 1, 1},       {1, 1, 0, 1},
                                            {0.6f, 0.6f, 0.6f, 1}, {1, 1, 1, 1},    {0, 0, 0, 1},
                                            {1, 1, 1, 1}};
  OfxDrawContext *c = draw_lookup(h);
  if (!c) return kOfxStatErrBadHandle;
  if (!colour || (int)which < 0 || (int)which > 6) return kOfxStatErrValue;
  *colour = kColours[(int)which];
  // The query is logged together with the colour it returned, although it draws nothing.
  OhDrawCall call;
  call.op = OH_DRAW_GET_COLOUR;
  call.colour = *colour;
  push_draw(c, call);
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus setColour(OfxDrawContextHandle h, const OfxRGBAColourF *colour) {
  OH_GUARD_BEGIN
  OfxDrawContext *c = draw_lookup(h);
  if (!c) return kOfxStatErrBadHandle;
  if (!colour) return kOfxStatErrValue;
  OhDrawCall call;
  call.op = OH_DRAW_COLOUR;
  call.colour = *colour;
  push_draw(c, call);
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus setLineWidth(OfxDrawContextHandle h, float width) {
  OH_GUARD_BEGIN
  OfxDrawContext *c = draw_lookup(h);
  if (!c) return kOfxStatErrBadHandle;
  OhDrawCall call;
  call.op = OH_DRAW_WIDTH;
  call.width = width;
  push_draw(c, call);
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus setLineStipple(OfxDrawContextHandle h, OfxDrawLineStipplePattern pattern) {
  OH_GUARD_BEGIN
  OfxDrawContext *c = draw_lookup(h);
  if (!c) return kOfxStatErrBadHandle;
  // Values outside 0 to 4 are refused and leave no trace in the list.
  if ((int)pattern < 0 || (int)pattern > 4) return kOfxStatErrValue;
  OhDrawCall call;
  call.op = OH_DRAW_STIPPLE;
  call.stipple = (int)pattern;
  push_draw(c, call);
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus drawPrim(OfxDrawContextHandle h, OfxDrawPrimitive primitive, const OfxPointD *points, int count) {
  OH_GUARD_BEGIN
  OfxDrawContext *c = draw_lookup(h);
  if (!c) return kOfxStatErrBadHandle;
  // An empty primitive may come with a null pointer, but a positive count needs real points.
  if ((int)primitive < 0 || (int)primitive > 5 || count < 0 || (count > 0 && !points)) return kOfxStatErrValue;
  OhDrawCall call;
  call.op = OH_DRAW_PRIM;
  call.primitive = (int)primitive;
  // The points are copied, so the plug-in may reuse its array as soon as the call returns.
  call.points.assign(points, points + count);
  push_draw(c, call);
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus drawText(OfxDrawContextHandle h, const char *text, const OfxPointD *pos, int alignment) {
  OH_GUARD_BEGIN
  OfxDrawContext *c = draw_lookup(h);
  if (!c) return kOfxStatErrBadHandle;
  if (!text || !pos) return kOfxStatErrValue;
  OhDrawCall call;
  call.op = OH_DRAW_TEXT;
  call.text = text;
  // The position is stored as the single point of the call. The alignment is recorded as given,
  // without a range check.
  call.points.push_back(*pos);
  call.align = alignment;
  push_draw(c, call);
  return kOfxStatOK;
  OH_GUARD_END
}

}  // namespace

const OfxInteractSuiteV1 oh_interact_suite = {interactSwapBuffers, interactRedraw, interactGetPropertySet};
const OfxDrawSuiteV1 oh_draw_suite = {getColour, setColour, setLineWidth, setLineStipple, drawPrim, drawText};

/* ---- memory suite ---- */
namespace {

// The first argument is ignored, so blocks belong to no effect. Memory comes back zeroed, and a
// request for zero bytes still gets a distinct block.
OfxStatus memoryAlloc(void *, size_t n, void **out) {
  OH_GUARD_BEGIN
  if (!out) return kOfxStatErrValue;
  *out = nullptr;
  void *p = calloc(1, n ? n : 1);
  if (!p) return kOfxStatErrMemory;
  try {
    oh_reg_add(p, OH_K_MEMORY);
  } catch (...) {
    // A block that could not be registered would later be refused by memoryFree, so it is given
    // back here instead of being handed out.
    free(p);
    return kOfxStatErrMemory;
  }
  g_mem_live++;
  *out = p;
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus memoryFree(void *p) {
  OH_GUARD_BEGIN
  if (oh_reg_kind(p) != OH_K_MEMORY) return kOfxStatErrBadHandle;
  // Unregistered before it is freed, for the same reason as in imageMemoryFree: the address may be
  // reused at once by another thread.
  oh_reg_del(p);
  g_mem_live--;
  free(p);
  return kOfxStatOK;
  OH_GUARD_END
}

}  // namespace

const OfxMemorySuiteV1 oh_memory_suite = {memoryAlloc, memoryFree};

// Blocks from both allocators that have not yet been freed; after a balanced run it returns to its
// earlier value.
int oh_memory_live() { return g_mem_live.load(); }

/* ---- withholding single members ---- */
namespace {

// Describes where one suite function pointer lives: the name a test uses for it, its byte offset
// in the suite struct, and which of the host's tables holds it.
struct Member {
  const char *suite;
  const char *name;
  size_t offset;
  int which; /* host copy */
};

// These values pick the table in copy_of, so a new one needs a case there or it lands on the
// memory suite.
enum { S_PROP, S_EFFECT, S_PARAM, S_MT, S_MSG1, S_MSG2, S_INTERACT, S_DRAW, S_MEM };

// The field name serves both as the text to match and as the offset, so the two cannot drift
// apart. Tests must use the struct's spelling, such as "draw" for the function called drawPrim
// here.
#define M(suite, type, field, which) {suite, #field, offsetof(type, field), which}
// A member can be withheld only if it has a row here. The message suite appears once per version
// under the same suite name, so "message" has two rows.
const Member kMembers[] = {
    M(kOfxPropertySuite, OfxPropertySuiteV1, propSetPointer, S_PROP),
    M(kOfxPropertySuite, OfxPropertySuiteV1, propSetString, S_PROP),
    M(kOfxPropertySuite, OfxPropertySuiteV1, propSetDouble, S_PROP),
    M(kOfxPropertySuite, OfxPropertySuiteV1, propSetInt, S_PROP),
    M(kOfxPropertySuite, OfxPropertySuiteV1, propSetPointerN, S_PROP),
    M(kOfxPropertySuite, OfxPropertySuiteV1, propSetStringN, S_PROP),
    M(kOfxPropertySuite, OfxPropertySuiteV1, propSetDoubleN, S_PROP),
    M(kOfxPropertySuite, OfxPropertySuiteV1, propSetIntN, S_PROP),
    M(kOfxPropertySuite, OfxPropertySuiteV1, propGetPointer, S_PROP),
    M(kOfxPropertySuite, OfxPropertySuiteV1, propGetString, S_PROP),
    M(kOfxPropertySuite, OfxPropertySuiteV1, propGetDouble, S_PROP),
    M(kOfxPropertySuite, OfxPropertySuiteV1, propGetInt, S_PROP),
    M(kOfxPropertySuite, OfxPropertySuiteV1, propGetPointerN, S_PROP),
    M(kOfxPropertySuite, OfxPropertySuiteV1, propGetStringN, S_PROP),
    M(kOfxPropertySuite, OfxPropertySuiteV1, propGetDoubleN, S_PROP),
    M(kOfxPropertySuite, OfxPropertySuiteV1, propGetIntN, S_PROP),
    M(kOfxPropertySuite, OfxPropertySuiteV1, propReset, S_PROP),
    M(kOfxPropertySuite, OfxPropertySuiteV1, propGetDimension, S_PROP),
    M(kOfxImageEffectSuite, OfxImageEffectSuiteV1, getPropertySet, S_EFFECT),
    M(kOfxImageEffectSuite, OfxImageEffectSuiteV1, getParamSet, S_EFFECT),
    M(kOfxImageEffectSuite, OfxImageEffectSuiteV1, clipDefine, S_EFFECT),
    M(kOfxImageEffectSuite, OfxImageEffectSuiteV1, clipGetHandle, S_EFFECT),
    M(kOfxImageEffectSuite, OfxImageEffectSuiteV1, clipGetPropertySet, S_EFFECT),
    M(kOfxImageEffectSuite, OfxImageEffectSuiteV1, clipGetImage, S_EFFECT),
    M(kOfxImageEffectSuite, OfxImageEffectSuiteV1, clipReleaseImage, S_EFFECT),
    M(kOfxImageEffectSuite, OfxImageEffectSuiteV1, clipGetRegionOfDefinition, S_EFFECT),
    M(kOfxImageEffectSuite, OfxImageEffectSuiteV1, abort, S_EFFECT),
    M(kOfxImageEffectSuite, OfxImageEffectSuiteV1, imageMemoryAlloc, S_EFFECT),
    M(kOfxImageEffectSuite, OfxImageEffectSuiteV1, imageMemoryFree, S_EFFECT),
    M(kOfxImageEffectSuite, OfxImageEffectSuiteV1, imageMemoryLock, S_EFFECT),
    M(kOfxImageEffectSuite, OfxImageEffectSuiteV1, imageMemoryUnlock, S_EFFECT),
    M(kOfxParameterSuite, OfxParameterSuiteV1, paramDefine, S_PARAM),
    M(kOfxParameterSuite, OfxParameterSuiteV1, paramGetHandle, S_PARAM),
    M(kOfxParameterSuite, OfxParameterSuiteV1, paramSetGetPropertySet, S_PARAM),
    M(kOfxParameterSuite, OfxParameterSuiteV1, paramGetPropertySet, S_PARAM),
    M(kOfxParameterSuite, OfxParameterSuiteV1, paramGetValue, S_PARAM),
    M(kOfxParameterSuite, OfxParameterSuiteV1, paramGetValueAtTime, S_PARAM),
    M(kOfxParameterSuite, OfxParameterSuiteV1, paramGetDerivative, S_PARAM),
    M(kOfxParameterSuite, OfxParameterSuiteV1, paramGetIntegral, S_PARAM),
    M(kOfxParameterSuite, OfxParameterSuiteV1, paramSetValue, S_PARAM),
    M(kOfxParameterSuite, OfxParameterSuiteV1, paramSetValueAtTime, S_PARAM),
    M(kOfxParameterSuite, OfxParameterSuiteV1, paramGetNumKeys, S_PARAM),
    M(kOfxParameterSuite, OfxParameterSuiteV1, paramGetKeyTime, S_PARAM),
    M(kOfxParameterSuite, OfxParameterSuiteV1, paramGetKeyIndex, S_PARAM),
    M(kOfxParameterSuite, OfxParameterSuiteV1, paramDeleteKey, S_PARAM),
    M(kOfxParameterSuite, OfxParameterSuiteV1, paramDeleteAllKeys, S_PARAM),
    M(kOfxParameterSuite, OfxParameterSuiteV1, paramCopy, S_PARAM),
    M(kOfxParameterSuite, OfxParameterSuiteV1, paramEditBegin, S_PARAM),
    M(kOfxParameterSuite, OfxParameterSuiteV1, paramEditEnd, S_PARAM),
    M(kOfxMultiThreadSuite, OfxMultiThreadSuiteV1, multiThread, S_MT),
    M(kOfxMultiThreadSuite, OfxMultiThreadSuiteV1, multiThreadNumCPUs, S_MT),
    M(kOfxMultiThreadSuite, OfxMultiThreadSuiteV1, multiThreadIndex, S_MT),
    M(kOfxMultiThreadSuite, OfxMultiThreadSuiteV1, multiThreadIsSpawnedThread, S_MT),
    M(kOfxMultiThreadSuite, OfxMultiThreadSuiteV1, mutexCreate, S_MT),
    M(kOfxMultiThreadSuite, OfxMultiThreadSuiteV1, mutexDestroy, S_MT),
    M(kOfxMultiThreadSuite, OfxMultiThreadSuiteV1, mutexLock, S_MT),
    M(kOfxMultiThreadSuite, OfxMultiThreadSuiteV1, mutexUnLock, S_MT),
    M(kOfxMultiThreadSuite, OfxMultiThreadSuiteV1, mutexTryLock, S_MT),
    M(kOfxMessageSuite, OfxMessageSuiteV1, message, S_MSG1),
    M(kOfxMessageSuite, OfxMessageSuiteV2, message, S_MSG2),
    M(kOfxMessageSuite, OfxMessageSuiteV2, setPersistentMessage, S_MSG2),
    M(kOfxMessageSuite, OfxMessageSuiteV2, clearPersistentMessage, S_MSG2),
    M(kOfxInteractSuite, OfxInteractSuiteV1, interactSwapBuffers, S_INTERACT),
    M(kOfxInteractSuite, OfxInteractSuiteV1, interactRedraw, S_INTERACT),
    M(kOfxInteractSuite, OfxInteractSuiteV1, interactGetPropertySet, S_INTERACT),
    M(kOfxDrawSuite, OfxDrawSuiteV1, getColour, S_DRAW),
    M(kOfxDrawSuite, OfxDrawSuiteV1, setColour, S_DRAW),
    M(kOfxDrawSuite, OfxDrawSuiteV1, setLineWidth, S_DRAW),
    M(kOfxDrawSuite, OfxDrawSuiteV1, setLineStipple, S_DRAW),
    M(kOfxDrawSuite, OfxDrawSuiteV1, draw, S_DRAW),
    M(kOfxDrawSuite, OfxDrawSuiteV1, drawText, S_DRAW),
    M(kOfxMemorySuite, OfxMemorySuiteV1, memoryAlloc, S_MEM),
    M(kOfxMemorySuite, OfxMemorySuiteV1, memoryFree, S_MEM),
};
#undef M

// Returns the start of the host's own table as bytes, so that offsets can be added. Changing that
// copy leaves the shared constant tables, and with them other hosts, untouched.
unsigned char *copy_of(OhHost *h, int which) {
  switch (which) {
    case S_PROP: return reinterpret_cast<unsigned char *>(&h->s_prop);
    case S_EFFECT: return reinterpret_cast<unsigned char *>(&h->s_effect);
    case S_PARAM: return reinterpret_cast<unsigned char *>(&h->s_param);
    case S_MT: return reinterpret_cast<unsigned char *>(&h->s_mt);
    case S_MSG1: return reinterpret_cast<unsigned char *>(&h->s_msg1);
    case S_MSG2: return reinterpret_cast<unsigned char *>(&h->s_msg2);
    case S_INTERACT: return reinterpret_cast<unsigned char *>(&h->s_interact);
    case S_DRAW: return reinterpret_cast<unsigned char *>(&h->s_draw);
    default: return reinterpret_cast<unsigned char *>(&h->s_mem);
  }
}

}  // namespace

// Returns 0 if something was cleared and -1 if no row matches. The loop does not stop at the first
// match, so clearing "message" nulls it in both versions of the message suite.
int oh_suite_clear_member(OhHost *h, const char *suite, const char *member) {
  int found = -1;
  for (const Member &m : kMembers)
    if (!strcmp(m.suite, suite) && !strcmp(m.name, member)) {
      /* a null function pointer is all zero bytes on the platforms we build for */
      memset(copy_of(h, m.which) + m.offset, 0, sizeof(void (*)(void)));
      found = 0;
    }
  return found;
}
