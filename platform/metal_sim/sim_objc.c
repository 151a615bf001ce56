/* The Objective-C runtime part of the stand-in: selectors, classes, the
 * message lookup behind the objc_msgSend trampoline, reference counts, the
 * registry of live objects, autorelease pools, faults, fault injection and
 * statistics. */
#define _GNU_SOURCE
#include "sim_internal.h"

#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* ------------------------------------------------------------------ */
/* Faults                                                               */
/* ------------------------------------------------------------------ */

static atomic_long gFaults[MSIM_FAULT_COUNT];
/* Guards gLastFault alone; the per-kind counters are atomics and are updated without it. */
static pthread_mutex_t gFaultLock = PTHREAD_MUTEX_INITIALIZER;
static char gLastFault[512];

/* Counts one fault and keeps its text as the latest. An unknown kind is counted as
   MSIM_FAULT_ARGUMENT, so the array index stays in range and the event still shows up in the
   total. */
void sim_fault(int kind, const char *fmt, ...)
{
    if (kind < 0 || kind >= MSIM_FAULT_COUNT)
        kind = MSIM_FAULT_ARGUMENT;
    atomic_fetch_add(&gFaults[kind], 1);
    /* Formatting goes to a local buffer of the same size, so the lock is held just for a
       fixed-size copy. Longer text is cut by vsnprintf to 511 characters plus the terminator. */
    char text[sizeof gLastFault];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    pthread_mutex_lock(&gFaultLock);
    memcpy(gLastFault, text, sizeof text);
    pthread_mutex_unlock(&gFaultLock);
}

/* A negative kind asks for the sum over all kinds, while a kind past the end gives 0. The sum
   loads one counter after another, so faults raised meanwhile may or may not be in it. */
MSIM_API long metal_sim_faults(int kind)
{
    if (kind >= MSIM_FAULT_COUNT)
        return 0;
    if (kind >= 0)
        return atomic_load(&gFaults[kind]);
    long n = 0;
    for (int k = 0; k < MSIM_FAULT_COUNT; ++k)
        n += atomic_load(&gFaults[k]);
    return n;
}

/* Copies the latest text, cut to fit and terminated for any nonzero size. The result is an empty
   string before the first fault and after a reset. */
MSIM_API void metal_sim_last_fault(char *out, size_t size)
{
    if (!out || size == 0)
        return;
    pthread_mutex_lock(&gFaultLock);
    snprintf(out, size, "%s", gLastFault);
    pthread_mutex_unlock(&gFaultLock);
}

MSIM_API void metal_sim_reset_faults(void)
{
    for (int k = 0; k < MSIM_FAULT_COUNT; ++k)
        atomic_store(&gFaults[k], 0);
    pthread_mutex_lock(&gFaultLock);
    gLastFault[0] = 0;
    pthread_mutex_unlock(&gFaultLock);
}

/* ------------------------------------------------------------------ */
/* Fault injection                                                      */
/* ------------------------------------------------------------------ */

typedef struct InjectState {
    /* Calls still to be let through before the first hit. */
    long skip;
    long count; /* < 0: unlimited */
} InjectState;

static InjectState gInject[MSIM_INJECT_COUNT];
static pthread_mutex_t gInjectLock = PTHREAD_MUTEX_INITIALIZER;

/* Replaces whatever was armed for this point rather than adding to it. A negative skip becomes 0,
   a count of 0 disarms the point, and a negative count keeps it firing until it is replaced or
   cleared. */
MSIM_API void metal_sim_inject(int what, int skip, int count)
{
    if (what < 0 || what >= MSIM_INJECT_COUNT)
        return;
    pthread_mutex_lock(&gInjectLock);
    gInject[what].skip = skip > 0 ? skip : 0;
    gInject[what].count = count;
    pthread_mutex_unlock(&gInjectLock);
}

MSIM_API void metal_sim_inject_clear(void)
{
    pthread_mutex_lock(&gInjectLock);
    memset(gInject, 0, sizeof gInject);
    pthread_mutex_unlock(&gInjectLock);
}

/* Returns 1 when the caller should fail at this point, using up one step of the armed plan. With
   skip 2 and count 1, the first two calls return 0 and lower skip to 0, the third returns 1 and
   lowers count to 0, and later calls return 0. */
int sim_inject_hit(int what)
{
    if (what < 0 || what >= MSIM_INJECT_COUNT)
        return 0;
    int hit = 0;
    pthread_mutex_lock(&gInjectLock);
    InjectState *s = &gInject[what];
    /* Testing count first means that a disarmed point leaves skip untouched. */
    if (s->count != 0) {
        if (s->skip > 0) {
            s->skip--;
        } else {
            hit = 1;
            /* A negative count is left alone; lowering it would do nothing useful and could in the
               end overflow. */
            if (s->count > 0)
                s->count--;
        }
    }
    pthread_mutex_unlock(&gInjectLock);
    return hit;
}

/* ------------------------------------------------------------------ */
/* Statistics                                                           */
/* ------------------------------------------------------------------ */

atomic_long gSimStatCompiles;
atomic_long gSimStatCompileFailures;
atomic_long gSimStatFastMath;
atomic_long gSimStatDispatches;
atomic_long gSimStatBlits;
atomic_long gSimStatCommits;

static pthread_mutex_t gDispatchLock = PTHREAD_MUTEX_INITIALIZER;
static MetalSimDispatch gLastDispatch;
/* Tells "nothing recorded yet" apart from a record that happens to be all zero. It shares
   gDispatchLock with the record, so the two change together. */
static int gHaveDispatch;

void sim_record_dispatch(const MetalSimDispatch *d)
{
    atomic_fetch_add(&gSimStatDispatches, 1);
    pthread_mutex_lock(&gDispatchLock);
    gLastDispatch = *d;
    gHaveDispatch = 1;
    pthread_mutex_unlock(&gDispatchLock);
}

/* Returns 0 when a dispatch has been recorded and -1 otherwise, in which case out is left as it
   was. Passing NULL is allowed and just asks whether there is a record. */
MSIM_API int metal_sim_last_dispatch(MetalSimDispatch *out)
{
    int have;
    pthread_mutex_lock(&gDispatchLock);
    have = gHaveDispatch;
    if (have && out)
        *out = gLastDispatch;
    pthread_mutex_unlock(&gDispatchLock);
    return have ? 0 : -1;
}

/* Each field is loaded on its own, so while other threads work the numbers need not all belong to
   the same moment. */
MSIM_API void metal_sim_stats(MetalSimStats *out)
{
    if (!out)
        return;
    out->compiles = atomic_load(&gSimStatCompiles);
    out->compile_failures = atomic_load(&gSimStatCompileFailures);
    out->fast_math_compiles = atomic_load(&gSimStatFastMath);
    out->dispatches = atomic_load(&gSimStatDispatches);
    out->blits = atomic_load(&gSimStatBlits);
    out->commits = atomic_load(&gSimStatCommits);
}

/* Monotonic time is good for measuring intervals, since setting the wall clock does not move it;
   the value itself is not a calendar time. */
double sim_now_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* ------------------------------------------------------------------ */
/* Registry of live objects                                             */
/* ------------------------------------------------------------------ */

/* Open addressing with linear probing and backward-shift deletion, in
 * shards so that concurrent renders rarely meet on one lock. */
#define REG_SHARDS 16

/* The lock covers slots, cap and count. A slot holds an object address, with 0 meaning empty, and
   a shard has no table until its first insertion. */
typedef struct RegShard {
    pthread_mutex_t lock;
    uintptr_t *slots;
    size_t cap; /* power of two, or 0 */
    size_t count;
} RegShard;

static RegShard gReg[REG_SHARDS] = {
#define REG_INIT { PTHREAD_MUTEX_INITIALIZER, NULL, 0, 0 }
    REG_INIT, REG_INIT, REG_INIT, REG_INIT, REG_INIT, REG_INIT, REG_INIT, REG_INIT,
    REG_INIT, REG_INIT, REG_INIT, REG_INIT, REG_INIT, REG_INIT, REG_INIT, REG_INIT,
#undef REG_INIT
};

/* Live instances per kind. Classes whose kind is outside the range, such as the root class with
   -1, are not counted here although their instances are still registered. */
static atomic_long gLive[MSIM_KIND_COUNT];

static uint64_t reg_hash(uintptr_t p)
{
    /* The low four bits are dropped because they carry little or no information in aligned heap
       addresses. The shifts and the multiplication then spread the rest over the whole word, as
       both ends of the hash are used: the top for the shard, the bottom for the slot. */
    uint64_t h = (uint64_t)p >> 4;
    h ^= h >> 29;
    h *= 0x9E3779B97F4A7C15ull;
    h ^= h >> 32;
    return h;
}

static RegShard *reg_shard(uintptr_t p, uint64_t *h)
{
    *h = reg_hash(p);
    /* The shard comes from the top four bits and the slot from the low ones. Taking both from the
       same bits would give all entries of a shard the same low slot bits and cause long probe
       runs. */
    return &gReg[(*h >> 60) & (REG_SHARDS - 1)];
}

/* Adds p with the shard lock held; h must be reg_hash(p). There is no check for duplicates, so the
   address must not be registered already. Returns -1 when the table cannot grow, leaving the old
   one intact. */
static int reg_insert_locked(RegShard *s, uintptr_t p, uint64_t h)
{
    /* Keeps the table at most half full, which also guarantees the empty slot that ends each probe
       loop. With cap 64 the 32nd entry still fits (64 > 64 is false), and the 33rd doubles the
       table to 128. A cap of 0 also lands here and gets 64 slots. */
    if ((s->count + 1) * 2 > s->cap) {
        size_t ncap = s->cap ? s->cap * 2 : 64;
        uintptr_t *ns = calloc(ncap, sizeof *ns);
        if (!ns)
            return -1;
        for (size_t i = 0; i < s->cap; ++i) {
            uintptr_t q = s->slots[i];
            if (!q)
                continue;
            /* Each entry is placed anew, because a wider mask can change its home slot. */
            size_t j = (size_t)reg_hash(q) & (ncap - 1);
            while (ns[j])
                j = (j + 1) & (ncap - 1);
            ns[j] = q;
        }
        free(s->slots);
        s->slots = ns;
        s->cap = ncap;
    }
    /* Computed after the growth step, since cap may have just changed. */
    size_t j = (size_t)h & (s->cap - 1);
    while (s->slots[j])
        j = (j + 1) & (s->cap - 1);
    s->slots[j] = p;
    s->count++;
    return 0;
}

static int reg_add(const void *obj)
{
    uint64_t h;
    RegShard *s = reg_shard((uintptr_t)obj, &h);
    pthread_mutex_lock(&s->lock);
    int r = reg_insert_locked(s, (uintptr_t)obj, h);
    pthread_mutex_unlock(&s->lock);
    return r;
}

/* Removes an address if it is there; an unknown one changes nothing. Tables do not shrink. */
static void reg_remove(const void *obj)
{
    uint64_t h;
    uintptr_t p = (uintptr_t)obj;
    RegShard *s = reg_shard(p, &h);
    pthread_mutex_lock(&s->lock);
    if (s->cap) {
        size_t mask = s->cap - 1;
        size_t j = (size_t)h & mask;
        while (s->slots[j] && s->slots[j] != p)
            j = (j + 1) & mask;
        if (s->slots[j] == p) {
            /* Backward-shift deletion keeps every probe chain whole. */
            size_t hole = j;
            /* Simply emptying the slot would cut the run in two, and lookups would stop at the gap
               before reaching entries behind it. The scan ends at the first empty slot, where the
               run ends. */
            size_t k = (j + 1) & mask;
            while (s->slots[k]) {
                /* With the hole at 5 and k at 6, an entry whose home is 5 moves back, while one
                   whose home is 6 stays, as it would become unreachable in front of its home. The
                   second form handles a wrapped run: with the hole at 63 and k at 0, home 63 moves
                   and home 0 stays. */
                size_t home = (size_t)reg_hash(s->slots[k]) & mask;
                /* Move the entry when its home is not inside (hole, k]. */
                int move = hole <= k ? (home <= hole || home > k) : (home <= hole && home > k);
                if (move) {
                    s->slots[hole] = s->slots[k];
                    hole = k;
                }
                k = (k + 1) & mask;
            }
            s->slots[hole] = 0;
            s->count--;
        }
    }
    pthread_mutex_unlock(&s->lock);
}

/* Looks the address up without reading the memory behind it, so stale or arbitrary pointers can be
   passed. A new object at a reused address counts as live. */
static int reg_contains(const void *obj)
{
    if (!obj)
        return 0;
    uint64_t h;
    uintptr_t p = (uintptr_t)obj;
    RegShard *s = reg_shard(p, &h);
    int found = 0;
    pthread_mutex_lock(&s->lock);
    if (s->cap) {
        size_t mask = s->cap - 1;
        size_t j = (size_t)h & mask;
        while (s->slots[j]) {
            if (s->slots[j] == p) {
                found = 1;
                break;
            }
            j = (j + 1) & mask;
        }
    }
    pthread_mutex_unlock(&s->lock);
    return found;
}

MSIM_API long metal_sim_live_objects(int kind)
{
    if (kind >= MSIM_KIND_COUNT)
        return 0;
    if (kind >= 0)
        return atomic_load(&gLive[kind]);
    long n = 0;
    for (int k = 0; k < MSIM_KIND_COUNT; ++k)
        n += atomic_load(&gLive[k]);
    return n;
}

/* ------------------------------------------------------------------ */
/* Class objects                                                        */
/* ------------------------------------------------------------------ */

extern const SimClass kSimStringMeta;
extern const SimClass kSimErrorMeta;
extern const SimClass kSimCompileOptionsMeta;

/* Class objects are static and are not in the live registry, so code that accepts them has to ask
   class_obj_of as well. */
static const struct {
    const char *name;
    SimClassObj obj;
} gClassObjs[] = {
    { "NSObject", { &kSimRootMeta } },
    { "NSString", { &kSimStringMeta } },
    { "NSError", { &kSimErrorMeta } },
    { "MTLCompileOptions", { &kSimCompileOptionsMeta } },
};
#define CLASS_OBJ_COUNT ((int)(sizeof gClassObjs / sizeof gClassObjs[0]))

/* Compares addresses only and never reads through p, which lets it take any pointer value. */
static const SimClassObj *class_obj_of(const void *p)
{
    for (int i = 0; i < CLASS_OBJ_COUNT; ++i)
        if (p == (const void *)&gClassObjs[i].obj)
            return &gClassObjs[i].obj;
    return NULL;
}

MSIM_API void *objc_getClass(const char *name)
{
    if (!name)
        return NULL;
    for (int i = 0; i < CLASS_OBJ_COUNT; ++i)
        if (strcmp(gClassObjs[i].name, name) == 0)
            return (void *)&gClassObjs[i].obj;
    return NULL;
}

/* ------------------------------------------------------------------ */
/* Objects and reference counts                                         */
/* ------------------------------------------------------------------ */

void *sim_obj_new(const SimClass *cls, size_t size)
{
    /* Zeroed memory means that the fields of the concrete type start as 0 or NULL. The size must
       cover the whole concrete type, with SimObj at its start. */
    SimObj *o = calloc(1, size);
    if (!o)
        return NULL;
    o->isa = cls;
    /* The caller owns this first reference. */
    atomic_init(&o->rc, 1);
    /* An object that is not registered would be refused by the message lookup and the public
       reference calls, so a failed registration fails the whole creation. */
    if (reg_add(o) != 0) {
        free(o);
        return NULL;
    }
    if (cls->kind >= 0 && cls->kind < MSIM_KIND_COUNT)
        atomic_fetch_add(&gLive[cls->kind], 1);
    return o;
}

/* Runs once the last reference is gone. The object leaves the registry first, so that while
   destroy runs, lookups already treat the address as not live. */
static void obj_dealloc(SimObj *o)
{
    reg_remove(o);
    const SimClass *cls = o->isa;
    /* The destroy hook cleans up what the object holds but must not free the object itself, as
       that happens below. */
    if (cls->destroy)
        cls->destroy(o);
    if (cls->kind >= 0 && cls->kind < MSIM_KIND_COUNT)
        atomic_fetch_sub(&gLive[cls->kind], 1);
    free(o);
}

/* Does not consult the registry: the caller must already know that obj is a live instance. Public
   entry points check through public_obj first. */
void sim_obj_retain(void *obj)
{
    if (obj)
        atomic_fetch_add(&((SimObj *)obj)->rc, 1);
}

void sim_obj_release(void *obj)
{
    if (!obj)
        return;
    SimObj *o = obj;
    /* The subtraction returns the old value, so exactly one caller sees 1 and deallocates, even
       when several threads release at once. */
    if (atomic_fetch_sub(&o->rc, 1) == 1)
        obj_dealloc(o);
}

/* Checked cast: returns obj when it is a live instance of exactly this kind, else NULL, without
   counting a fault. The isa field is read only after the registry has confirmed the address. */
void *sim_obj_as(const void *obj, int kind)
{
    if (!obj || class_obj_of(obj) || !reg_contains(obj))
        return NULL;
    const SimObj *o = obj;
    return o->isa->kind == kind ? (void *)obj : NULL;
}

/* Argument check that reports. A nil counts as a fault only when required is set, but a pointer
   that is not nil and fails the check is a fault even for an optional argument. No reference is
   taken. */
void *sim_arg(const void *obj, int kind, int required, const char *what)
{
    if (!obj) {
        if (required)
            sim_fault(MSIM_FAULT_ARGUMENT, "%s: nil", what);
        return NULL;
    }
    void *o = sim_obj_as(obj, kind);
    if (!o)
        sim_fault(MSIM_FAULT_ARGUMENT, "%s: not an object of the expected kind", what);
    return o;
}

/* Validates a pointer handed to a public reference call: 1 for a live
 * instance, 0 for a class object (nothing to count), -1 otherwise. */
static int public_obj(const void *obj, const char *what)
{
    if (class_obj_of(obj))
        return 0;
    if (!reg_contains(obj)) {
        sim_fault(MSIM_FAULT_OBJECT, "%s: %p is not a live object", what, obj);
        return -1;
    }
    return 1;
}

/* Returns obj even when it was refused and a fault was counted, so the result does not tell
   whether a reference was taken. */
MSIM_API void *objc_retain(void *obj)
{
    if (obj && public_obj(obj, "objc_retain") > 0)
        sim_obj_retain(obj);
    return obj;
}

MSIM_API void objc_release(void *obj)
{
    if (obj && public_obj(obj, "objc_release") > 0)
        sim_obj_release(obj);
}

MSIM_API void *objc_autorelease(void *obj)
{
    if (obj && public_obj(obj, "objc_autorelease") > 0)
        sim_obj_autorelease(obj);
    return obj;
}

MSIM_API void *metal_sim_retain(void *obj) { return objc_retain(obj); }
MSIM_API void metal_sim_release(void *obj) { objc_release(obj); }

/* Returns -1 for NULL, class objects and addresses that are not live, without counting a fault. */
MSIM_API long metal_sim_retain_count(void *obj)
{
    if (!obj || class_obj_of(obj) || !reg_contains(obj))
        return -1;
    return atomic_load(&((SimObj *)obj)->rc);
}

MSIM_API int metal_sim_is_object(const void *p)
{
    return p && !class_obj_of(p) && reg_contains(p);
}

/* ------------------------------------------------------------------ */
/* Autorelease pools                                                    */
/* ------------------------------------------------------------------ */

typedef struct PoolMark {
    /* Identifies the pool to whoever pushed it. */
    uintptr_t token;
    /* Value of n when the pool was pushed; the pool's objects are those from this index up to the
       start of the next newer mark. */
    size_t start;
} PoolMark;

/* One flat object array serves all nested pools of a thread. If the outer pool starts at 0 and
   takes 3 objects, the inner one starts at 3; after 2 more objects n is 5, and popping the inner
   pool releases entries 4 and 3. */
typedef struct PoolStack {
    SimObj **objs;
    size_t n, cap;
    PoolMark *marks;
    size_t nm, capm;
} PoolStack;

/* Gives quick access to the thread's own stack. The pthread key holds the same pointer because its
   destructor does the cleanup when the thread ends, which a __thread variable in C cannot do. */
static __thread PoolStack *tPools;
static pthread_key_t gPoolKey;
static pthread_once_t gPoolOnce = PTHREAD_ONCE_INIT;
static atomic_ulong gPoolSerial;

static void pool_drain_to(PoolStack *ps, size_t start)
{
    while (ps->n > start) {
        /* The entry is taken off before the release, because a destroy hook may autorelease more
           objects. Those land on top and are drained by the same loop, and objs is read afresh
           each time as it may have been reallocated. */
        SimObj *o = ps->objs[--ps->n];
        sim_obj_release(o);
    }
}

/* Key destructor: reports pools left open, then releases everything still held, including objects
   autoreleased with no pool in place. */
static void pool_thread_exit(void *p)
{
    PoolStack *ps = p;
    if (!ps)
        return;
    if (ps->nm > 0)
        sim_fault(MSIM_FAULT_POOL, "thread ended with %zu autorelease pool(s) open", ps->nm);
    tPools = ps; /* releases below may autorelease nothing, but keep it consistent */
    pool_drain_to(ps, 0);
    /* Cleared before the frees so that an autorelease from another key's destructor would build a
       new stack instead of using this one. */
    tPools = NULL;
    free(ps->objs);
    free(ps->marks);
    free(ps);
}

static void pool_key_init(void) { pthread_key_create(&gPoolKey, pool_thread_exit); }

/* Returns the calling thread's stack, creating it on first use, or NULL when memory runs out. */
static PoolStack *pool_stack(void)
{
    if (tPools)
        return tPools;
    pthread_once(&gPoolOnce, pool_key_init);
    PoolStack *ps = calloc(1, sizeof *ps);
    if (!ps)
        return NULL;
    tPools = ps;
    pthread_setspecific(gPoolKey, ps);
    return ps;
}

MSIM_API void *objc_autoreleasePoolPush(void)
{
    PoolStack *ps = pool_stack();
    if (!ps)
        return NULL;
    if (ps->nm == ps->capm) {
        size_t ncap = ps->capm ? ps->capm * 2 : 16;
        /* The result goes to a separate variable, since a failed realloc leaves the old array
           valid and still in use. */
        PoolMark *nm = realloc(ps->marks, ncap * sizeof *nm);
        if (!nm)
            return NULL;
        ps->marks = nm;
        ps->capm = ncap;
    }
    /* The serial is shared by all threads, so a token popped on the wrong thread is not mistaken
       for one of that thread's own pools. Adding 1 makes the first token 1, keeping it distinct
       from the NULL of a failed push. */
    uintptr_t token = (uintptr_t)atomic_fetch_add(&gPoolSerial, 1) + 1;
    ps->marks[ps->nm].token = token;
    ps->marks[ps->nm].start = ps->n;
    ps->nm++;
    return (void *)token;
}

/* Closes the pool with this token and any newer ones above it. A token not found on this thread
   counts a fault and releases nothing; this includes NULL. */
MSIM_API void objc_autoreleasePoolPop(void *token)
{
    PoolStack *ps = tPools;
    size_t i = ps ? ps->nm : 0;
    while (i > 0 && ps->marks[i - 1].token != (uintptr_t)token)
        --i;
    if (i == 0) {
        sim_fault(MSIM_FAULT_POOL,
                  "autorelease pool %p popped but not open on this thread", token);
        return;
    }
    /* Here i is the mark's position counted from 1. With three pools open, popping the oldest
       gives i = 1 and reports 3 - 1 = 2 newer ones, which are then closed along with it. */
    if (i != ps->nm)
        sim_fault(MSIM_FAULT_POOL,
                  "autorelease pool %p popped with %zu newer pool(s) still open", token,
                  ps->nm - i);
    size_t start = ps->marks[i - 1].start;
    /* The marks are dropped before the drain, so that code run by a release sees these pools as
       already closed. */
    ps->nm = i - 1;
    pool_drain_to(ps, start);
}

/* Hands the caller's reference over to the innermost pool; no retain is done, and the matching
   release comes from the drain. The same object may be added several times, with one release for
   each. */
void sim_obj_autorelease(void *obj)
{
    if (!obj)
        return;
    PoolStack *ps = pool_stack();
    if (!ps) {
        sim_fault(MSIM_FAULT_NO_POOL, "autorelease: out of memory, object leaked");
        return;
    }
    /* Only a report: the object is still stored below, under no mark, and waits for the thread's
       cleanup. */
    if (ps->nm == 0)
        sim_fault(MSIM_FAULT_NO_POOL,
                  "autorelease of a %s with no pool in place (kept until the thread ends)",
                  ((SimObj *)obj)->isa->name);
    if (ps->n == ps->cap) {
        size_t ncap = ps->cap ? ps->cap * 2 : 64;
        SimObj **no = realloc(ps->objs, ncap * sizeof *no);
        if (!no) {
            sim_fault(MSIM_FAULT_NO_POOL, "autorelease: out of memory, object leaked");
            return;
        }
        ps->objs = no;
        ps->cap = ncap;
    }
    ps->objs[ps->n++] = obj;
}

/* ------------------------------------------------------------------ */
/* Selectors                                                            */
/* ------------------------------------------------------------------ */

typedef struct SimSel {
    const char *name;
    /* A SEL_ value for a built-in selector, or -1 for a name registered at run time. */
    int id;
    struct SimSel *next;
} SimSel;

static SimSel gSels[SEL_COUNT] = {
#define SIM_SEL_REC(id, text) { text, SEL_##id, NULL },
    SIM_SELECTORS(SIM_SEL_REC)
#undef SIM_SEL_REC
};

/* Guards the gDynSels list. The built-in table needs no lock, as it is not written after
   initialization. */
static pthread_mutex_t gSelLock = PTHREAD_MUTEX_INITIALIZER;
static SimSel *gDynSels; /* names nothing implements; kept for the process */

/* Returns the same pointer for equal names, so selectors can be identified by address. Returns
   NULL for a NULL name or when memory runs out. */
MSIM_API void *sel_registerName(const char *name)
{
    if (!name)
        return NULL;
    for (int i = 0; i < SEL_COUNT; ++i)
        if (strcmp(gSels[i].name, name) == 0)
            return &gSels[i];
    /* The search and the insertion share one locked section; otherwise two threads registering the
       same new name could each add a record. */
    pthread_mutex_lock(&gSelLock);
    SimSel *s = gDynSels;
    while (s && strcmp(s->name, name) != 0)
        s = s->next;
    if (!s) {
        s = calloc(1, sizeof *s);
        /* The name is copied because the caller's string may not outlive the call. One test of
           copy covers both failed allocations, and free(NULL) is harmless. */
        char *copy = s ? strdup(name) : NULL;
        if (!copy) {
            free(s);
            s = NULL;
        } else {
            s->name = copy;
            s->id = -1;
            s->next = gDynSels;
            gDynSels = s;
        }
    }
    pthread_mutex_unlock(&gSelLock);
    return s;
}

/* The name of a selector, or NULL when sel is not one. */
static const char *sel_name_checked(const void *sel, int *id)
{
    /* The comparison is done on integers, since ordering pointers to unrelated objects is
       undefined in C. The remainder test rejects addresses inside the table that do not fall on
       the start of a record. */
    uintptr_t p = (uintptr_t)sel;
    uintptr_t lo = (uintptr_t)&gSels[0];
    uintptr_t hi = (uintptr_t)&gSels[SEL_COUNT];
    if (p >= lo && p < hi && (p - lo) % sizeof(SimSel) == 0) {
        const SimSel *s = sel;
        *id = s->id;
        return s->name;
    }
    const char *name = NULL;
    pthread_mutex_lock(&gSelLock);
    /* Compares sel with each known record and does not read through it, so a value that is no
       selector just fails to match. */
    for (SimSel *s = gDynSels; s; s = s->next)
        if ((const void *)s == sel) {
            name = s->name;
            break;
        }
    pthread_mutex_unlock(&gSelLock);
    *id = -1;
    return name;
}

/* ------------------------------------------------------------------ */
/* Message lookup                                                       */
/* ------------------------------------------------------------------ */

/* Returns zero in every result register (assembly). */
extern void sim_nil_imp(void);

/* Called by the objc_msgSend trampoline with a receiver that is not nil.
 * Never returns NULL: anything that cannot be dispatched counts a fault and
 * gets the nil method. */
__attribute__((used)) SimIMP sim_msg_lookup(void *receiver, void *sel)
{
    const SimClass *cls;
    const SimClassObj *co = class_obj_of(receiver);
    /* A class object is dispatched through its metaclass, while an instance must be in the
       registry before its isa is read. */
    if (co) {
        cls = co->isa;
    } else if (reg_contains(receiver)) {
        cls = ((SimObj *)receiver)->isa;
    } else {
        sim_fault(MSIM_FAULT_OBJECT, "message to %p, which is not a live object", receiver);
        return sim_nil_imp;
    }
    int id = -1;
    const char *name = sel_name_checked(sel, &id);
    if (!name) {
        sim_fault(MSIM_FAULT_SELECTOR, "[%s ?]: %p is not a selector", cls->name, sel);
        return sim_nil_imp;
    }
    /* Selectors registered at run time have id -1 and go straight to the unrecognized case below. */
    if (id >= 0) {
        /* Goes from the receiver's class up through super, so a method in a subclass hides one
           with the same selector higher up. */
        for (const SimClass *c = cls; c; c = c->super)
            for (int i = 0; i < c->nmethods; ++i)
                if (c->methods[i].sel == id)
                    return c->methods[i].imp;
    }
    sim_fault(MSIM_FAULT_SELECTOR, "[%s %s]: unrecognized selector", cls->name, name);
    return sim_nil_imp;
}

/* ------------------------------------------------------------------ */
/* Root classes                                                         */
/* ------------------------------------------------------------------ */

static void *root_retain(SimObj *self, void *cmd)
{
    (void)cmd;
    /* The message lookup has already checked the receiver, so these methods use the unchecked
       internal calls. */
    sim_obj_retain(self);
    return self;
}

static void root_release(SimObj *self, void *cmd)
{
    (void)cmd;
    /* May free self, so nothing may touch it afterwards. */
    sim_obj_release(self);
}

static void *root_autorelease(SimObj *self, void *cmd)
{
    (void)cmd;
    sim_obj_autorelease(self);
    return self;
}

static unsigned long root_retain_count(SimObj *self, void *cmd)
{
    (void)cmd;
    long n = atomic_load(&self->rc);
    /* Keeps a count that is not positive from turning into a huge unsigned number. */
    return n > 0 ? (unsigned long)n : 0;
}

static void *root_init(void *self, void *cmd)
{
    (void)cmd;
    return self;
}

static const SimMethod kRootMethods[] = {
    { SEL_retain, SIM_IMP(root_retain) },
    { SEL_release, SIM_IMP(root_release) },
    { SEL_autorelease, SIM_IMP(root_autorelease) },
    { SEL_retainCount, SIM_IMP(root_retain_count) },
    { SEL_init, SIM_IMP(root_init) },
};

/* Ends the lookup chain, as its super is NULL. Kind -1 keeps it out of the live counts. */
const SimClass kSimRootClass = { "NSObject", -1, NULL, SIM_METHODS(kRootMethods), NULL };

/* Class objects live for the process: reference calls do nothing. */
static void *meta_self(void *self, void *cmd)
{
    (void)cmd;
    return self;
}

static void meta_nothing(void *self, void *cmd)
{
    (void)self;
    (void)cmd;
}

static unsigned long meta_retain_count(void *self, void *cmd)
{
    (void)self;
    (void)cmd;
    /* A fixed, very large value, because a class object has no count that changes. */
    return (unsigned long)LONG_MAX;
}

static const SimMethod kRootMetaMethods[] = {
    { SEL_retain, SIM_IMP(meta_self) },
    { SEL_release, SIM_IMP(meta_nothing) },
    { SEL_autorelease, SIM_IMP(meta_self) },
    { SEL_retainCount, SIM_IMP(meta_retain_count) },
};

const SimClass kSimRootMeta = { "NSObject class", -1, NULL, SIM_METHODS(kRootMetaMethods), NULL };
