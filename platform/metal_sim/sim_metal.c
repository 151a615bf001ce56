/* Metal part of the stand-in: compile options, devices, buffers, compute
 * pipelines, command queues, command buffers, compute and blit encoders,
 * and the CPU execution of committed command buffers.
 *
 * MTLCompileOptions (+alloc, +new, -init): -setFastMathEnabled:, -fastMathEnabled
 * device:   -name, -newLibraryWithSource:options:error:,
 *           -newComputePipelineStateWithFunction:error:,
 *           -newBufferWithLength:options:, -newCommandQueue
 * library:  -newFunctionWithName:           function: -name
 * pipeline: -maxTotalThreadsPerThreadgroup, -threadExecutionWidth
 * buffer:   -length, -contents (NULL for private storage), -storageMode, -device
 * queue:    -commandBuffer (autoreleased), -device
 * command buffer: -label, -setLabel:, -commit, -waitUntilCompleted, -status,
 *           -error, -GPUStartTime, -GPUEndTime, -computeCommandEncoder,
 *           -blitCommandEncoder (encoders autoreleased)
 * compute encoder: -setComputePipelineState:, -setBuffer:offset:atIndex:,
 *           -setBytes:length:atIndex:, -dispatchThreadgroups:threadsPerThreadgroup:,
 *           -endEncoding
 * blit encoder: -copyFromBuffer:sourceOffset:toBuffer:destinationOffset:size:,
 *           -endEncoding
 * Every object also answers retain, release, autorelease and retainCount. */
#define _GNU_SOURCE
#include "sim_internal.h"

#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Runs Metal-style compute and copy work on the CPU. A device makes pipelines, buffers and queues,
   a queue makes command buffers, and their encoders check arguments and append commands. Commit
   runs those commands at once or, in deferred mode, puts the command buffer on its queue's pending
   list until a wait, a finish or a later immediate commit runs it. Misuse is reported as a fault,
   and a rejected dispatch or copy also makes the whole command buffer end in error. Command
   buffers hold their queue and queues hold their device, so work in flight keeps both alive. */
#define SIM_BIND_SLOTS 31
#define SIM_MAX_BYTES 4096
#define SIM_MAX_BUFFER_LENGTH ((size_t)1 << 30)
#define SIM_DEFAULT_MAX_THREADS 1024ul
#define SIM_DEFAULT_EXEC_WIDTH 32ul

/* command buffer error codes */
enum { SIM_CB_ERROR_INTERNAL = 1, SIM_CB_ERROR_INVALID = 9 };

/* ------------------------------------------------------------------ */
/* Compile options                                                      */
/* ------------------------------------------------------------------ */

typedef struct SimCompileOptions {
    SimObj base;
    int fast_math;
} SimCompileOptions;

/* Any nonzero value is stored as 1, so the getter's narrowing to signed char cannot lose it. */
static void options_set_fast_math(SimCompileOptions *self, void *cmd, signed char on)
{
    (void)cmd;
    self->fast_math = on != 0;
}

static signed char options_fast_math(SimCompileOptions *self, void *cmd)
{
    (void)cmd;
    return (signed char)self->fast_math;
}

static const SimMethod kOptionsMethods[] = {
    { SEL_setFastMathEnabled, SIM_IMP(options_set_fast_math) },
    { SEL_fastMathEnabled, SIM_IMP(options_fast_math) },
};

static const SimClass kOptionsClass = { "MTLCompileOptions", MSIM_KIND_COMPILE_OPTIONS,
                                        &kSimRootClass, SIM_METHODS(kOptionsMethods), NULL };

/* Serves both +alloc and +new. The default is filled in here, so an object is complete whether or
   not init is sent to it afterwards. */
static void *options_alloc(void *cls, void *cmd)
{
    (void)cls;
    (void)cmd;
    SimCompileOptions *o = sim_obj_new(&kOptionsClass, sizeof *o);
    if (o)
        o->fast_math = 1; /* the default, as on a Mac */
    return o;
}

static const SimMethod kOptionsMetaMethods[] = {
    { SEL_alloc, SIM_IMP(options_alloc) },
    { SEL_new_, SIM_IMP(options_alloc) },
};

const SimClass kSimCompileOptionsMeta = { "MTLCompileOptions class", -1, &kSimRootMeta,
                                          SIM_METHODS(kOptionsMetaMethods), NULL };

/* ------------------------------------------------------------------ */
/* Buffers                                                              */
/* ------------------------------------------------------------------ */

typedef struct SimBuffer {
    SimObj base;
    SimDevice *device;   /* retained */
    /* Set for private storage too. Only buffer_contents hides it, so kernels, blits and the
       metal_sim_buffer_* host calls still reach the memory. */
    unsigned char *mem;
    size_t length;
    int storage;         /* MSIM_STORAGE_* */
    int wrapped;         /* mem belongs to the host */
} SimBuffer;

static void buffer_destroy(SimObj *o)
{
    SimBuffer *b = (SimBuffer *)o;
    if (!b->wrapped)
        free(b->mem);
    sim_obj_release(b->device);
}

static unsigned long buffer_length(SimBuffer *self, void *cmd)
{
    (void)cmd;
    return self->length;
}

static void *buffer_contents(SimBuffer *self, void *cmd)
{
    (void)cmd;
    return self->storage == MSIM_STORAGE_PRIVATE ? NULL : self->mem;
}

static unsigned long buffer_storage_mode(SimBuffer *self, void *cmd)
{
    (void)cmd;
    return (unsigned long)self->storage;
}

static void *buffer_device(SimBuffer *self, void *cmd)
{
    (void)cmd;
    return self->device;
}

static const SimMethod kBufferMethods[] = {
    { SEL_length, SIM_IMP(buffer_length) },
    { SEL_contents, SIM_IMP(buffer_contents) },
    { SEL_storageMode, SIM_IMP(buffer_storage_mode) },
    { SEL_device, SIM_IMP(buffer_device) },
};

static const SimClass kBufferClass = { "MTLBuffer", MSIM_KIND_BUFFER, &kSimRootClass,
                                       SIM_METHODS(kBufferMethods), buffer_destroy };

/* With wrap set the buffer borrows the host's memory, which must stay valid as long as the buffer
   is in use. Otherwise the memory is allocated zeroed. Callers have already refused a zero length. */
static SimBuffer *buffer_create(SimDevice *dev, size_t length, int storage, void *wrap)
{
    SimBuffer *b = sim_obj_new(&kBufferClass, sizeof *b);
    if (!b)
        return NULL;
    if (wrap) {
        b->mem = wrap;
        b->wrapped = 1;
    } else {
        b->mem = calloc(1, length);
        if (!b->mem) {
            /* At this point wrapped is 0, mem is NULL and device is not yet set, so buffer_destroy
               has no memory to free and no device reference to give back. */
            sim_obj_release(b);
            return NULL;
        }
    }
    b->length = length;
    b->storage = storage;
    sim_obj_retain(dev);
    b->device = dev;
    return b;
}

/* ------------------------------------------------------------------ */
/* Pipelines                                                            */
/* ------------------------------------------------------------------ */

static void pipeline_destroy(SimObj *o)
{
    SimPipeline *p = (SimPipeline *)o;
    sim_obj_release(p->function);
    sim_obj_release(p->device);
}

static unsigned long pipeline_max_threads(SimPipeline *self, void *cmd)
{
    (void)cmd;
    return self->max_threads;
}

static unsigned long pipeline_exec_width(SimPipeline *self, void *cmd)
{
    (void)cmd;
    return self->exec_width;
}

static void *pipeline_device(SimPipeline *self, void *cmd)
{
    (void)cmd;
    return self->device;
}

static const SimMethod kPipelineMethods[] = {
    { SEL_maxTotalThreads, SIM_IMP(pipeline_max_threads) },
    { SEL_threadExecutionWidth, SIM_IMP(pipeline_exec_width) },
    { SEL_device, SIM_IMP(pipeline_device) },
};

static const SimClass kPipelineClass = { "MTLComputePipelineState", MSIM_KIND_PIPELINE,
                                         &kSimRootClass, SIM_METHODS(kPipelineMethods),
                                         pipeline_destroy };

/* ------------------------------------------------------------------ */
/* Command queues, command buffers and encoders                         */
/* ------------------------------------------------------------------ */

typedef struct SimCommandBuffer SimCommandBuffer;

typedef struct SimQueue {
    SimObj base;
    SimDevice *device;           /* retained */
    pthread_mutex_t exec;        /* one command buffer of the queue runs at a time */
    pthread_mutex_t plock;       /* guards the pending list */
    /* Index 0 is the oldest commit. Each entry also keeps the queue alive, because a command
       buffer retains its queue. */
    SimCommandBuffer **pending;  /* committed, not yet run (deferred mode); retained */
    size_t npending, cappending;
    /* Guarded by gQueuesLock, like the list head gQueues. */
    struct SimQueue *next;       /* registry of live queues */
} SimQueue;

enum { CMD_DISPATCH = 1, CMD_COPY = 2 };

/* At most one of buffer and bytes is set. Setting either one clears the slot first, so the other
   is released or freed. */
typedef struct SimBinding {
    SimBuffer *buffer;           /* retained, or NULL */
    size_t offset;
    unsigned char *bytes;        /* owned copy, or NULL */
    size_t nbytes;
} SimBinding;

typedef struct SimCommand {
    int type;
    /* dispatch */
    SimPipeline *pipeline;       /* retained */
    /* A snapshot of the encoder's slots at dispatch time. Rebinding on the encoder afterwards does
       not change commands already recorded. */
    SimBinding bind[SIM_BIND_SLOTS];
    MetalSimSize groups, threads;
    /* copy */
    SimBuffer *src, *dst;        /* retained */
    size_t src_off, dst_off, size;
} SimCommand;

/* Encoders append to cmds until commit; cb_execute then runs the list once and frees it. While
   status is MSIM_STATUS_NOT_ENQUEUED new encoders may be opened, and after commit cb_can_encode
   refuses them. */
struct SimCommandBuffer {
    SimObj base;
    SimQueue *queue;             /* retained */
    void *label;                 /* NSString, retained */
    int status;
    void *error;                 /* NSError, retained */
    /* Seconds from sim_now_seconds, both 0 until the command buffer has been run. They are set for
       failed runs as well. */
    double t0, t1;
    SimCommand *cmds;
    size_t ncmds, capcmds;
    SimObj *open_encoder;        /* not retained: the encoder retains this buffer */
    char *invalid;               /* first validation failure: ends in error */
};

typedef struct SimComputeEncoder {
    SimObj base;
    SimCommandBuffer *cb;        /* retained */
    int ended;
    SimPipeline *pipeline;       /* retained */
    SimBinding bind[SIM_BIND_SLOTS];
} SimComputeEncoder;

typedef struct SimBlitEncoder {
    SimObj base;
    SimCommandBuffer *cb;        /* retained */
    int ended;
} SimBlitEncoder;

/* Taken before a queue's plock when both are needed, as in metal_sim_finish. It must not be held
   while a queue is released, because queue_destroy takes it. */
static pthread_mutex_t gQueuesLock = PTHREAD_MUTEX_INITIALIZER;
static SimQueue *gQueues;
/* Read at each commit, so a change affects later commits only. */
static atomic_int gDeferred;
/* 1 means no extra threads, 0 or less lets worker_count choose, and larger values are a request
   that it caps at 32. */
static atomic_int gThreads;

/* Zeroing the slot afterwards makes it an empty binding that can be cleared again or refilled
   without releasing anything twice. */
static void binding_clear(SimBinding *b)
{
    sim_obj_release(b->buffer);
    free(b->bytes);
    memset(b, 0, sizeof *b);
}

/* Works for both command types, since cb_add_command zeroes the fields that a dispatch or a copy
   leaves unused. */
static void command_clear(SimCommand *c)
{
    sim_obj_release(c->pipeline);
    for (int i = 0; i < SIM_BIND_SLOTS; ++i)
        binding_clear(&c->bind[i]);
    sim_obj_release(c->src);
    sim_obj_release(c->dst);
    memset(c, 0, sizeof *c);
}

/* Gives up the references to pipelines and buffers. cb_execute calls it after the run and
   cb_destroy calls it again, so it leaves an empty list on which a second call does nothing. */
static void cb_free_commands(SimCommandBuffer *cb)
{
    for (size_t i = 0; i < cb->ncmds; ++i)
        command_clear(&cb->cmds[i]);
    free(cb->cmds);
    cb->cmds = NULL;
    cb->ncmds = cb->capcmds = 0;
}

/* Encoding calls return nothing to their caller, so the failure is kept here and appears after
   commit as the error status and its text. Later reasons are dropped, which leaves the root cause
   in the message. */
static void cb_invalidate(SimCommandBuffer *cb, const char *why)
{
    if (!cb->invalid)
        cb->invalid = strdup(why);
}

/* Capacity grows 16, 32, 64 and so on. The returned pointer is good only until the next call,
   because realloc may move the array. */
static SimCommand *cb_add_command(SimCommandBuffer *cb)
{
    if (cb->ncmds == cb->capcmds) {
        size_t ncap = cb->capcmds ? cb->capcmds * 2 : 16;
        SimCommand *nc = realloc(cb->cmds, ncap * sizeof *nc);
        /* cmds and capcmds are left as they were, so the commands already recorded can still be
           freed. */
        if (!nc)
            return NULL;
        cb->cmds = nc;
        cb->capcmds = ncap;
    }
    SimCommand *c = &cb->cmds[cb->ncmds++];
    /* realloc does not clear new memory. command_clear would otherwise release and free garbage
       pointers in a partly filled command. */
    memset(c, 0, sizeof *c);
    return c;
}

/* ---- running a command buffer on the CPU ---- */

typedef struct DispatchJob {
    SimThunk thunk;
    float *slots[SIM_BIND_SLOTS];
    const void *params;
    const void *args;
    MetalSimSize groups, threads;
    int gw, gh;
    /* Ranges of the jobs of one dispatch touch but do not overlap, so each threadgroup is run by
       exactly one job. */
    unsigned long long first, last; /* flattened threadgroup range [first, last) */
} DispatchJob;

/* Turns each flat index into a group column and row and calls the thunk once per row of threads,
   with x1 one past the last column. With 3 x 2 groups of 32 x 4 threads on an 80 x 6 grid, g = 4
   gives gx = 1 and gy = 1, so x runs from 32 to 64 and y takes 4 and 5 before the loop stops at 6. */
static void run_groups(const DispatchJob *j)
{
    for (unsigned long long g = j->first; g < j->last; ++g) {
        unsigned long long gx = g % j->groups.width;
        unsigned long long gy = (g / j->groups.width) % j->groups.height;
        unsigned long long x0 = gx * j->threads.width;
        /* The group lies wholly to the right of the grid, which happens when the group count is
           larger than needed to cover it. */
        if (x0 >= (unsigned long long)j->gw)
            continue;
        /* A group across the right edge is cut. On the 80-wide grid with 32-wide groups, the third
           starts at 64 and would end at 96, so x1 becomes 80. */
        unsigned long long x1 = x0 + j->threads.width;
        if (x1 > (unsigned long long)j->gw)
            x1 = (unsigned long long)j->gw;
        /* a 2-D kernel ignores z: every layer of threads runs the same (x, y) */
        for (unsigned long tz = 0; tz < j->threads.depth; ++tz) {
            for (unsigned long ty = 0; ty < j->threads.height; ++ty) {
                unsigned long long y = gy * j->threads.height + ty;
                if (y >= (unsigned long long)j->gh)
                    break;
                j->thunk((int)x0, (int)x1, (int)y, j->slots, j->params, j->args);
            }
        }
    }
}

static void *dispatch_thread(void *p)
{
    run_groups(p);
    return NULL;
}

/* Picks the number of jobs, the calling thread included. Below 65536 threads of work everything
   stays on the caller: 10 x 10 groups of 32 x 8 threads make 25600, so no thread is started for
   them. */
static int worker_count(unsigned long long work)
{
    int t = atomic_load(&gThreads);
    if (t == 1 || work < 65536)
        return 1;
    /* Automatic choice: the online processors, or 4 if the system cannot tell, and at most 8. The
       cap of 8 does not apply to an explicit setting. */
    if (t <= 0) {
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        t = n > 0 ? (int)n : 4;
        if (t > 8)
            t = 8;
    }
    /* The bound of 32 matches the fixed arrays in run_dispatch and must change together with them. */
    return t > 32 ? 32 : t;
}

/* Resolves the recorded bindings to raw pointers, splits the threadgroups over worker threads and
   returns only when all of them are done. Buffer contents are therefore read and written at
   execution time, not at encode time, while setBytes data comes from the copy held by the command. */
static void run_dispatch(const SimCommand *c)
{
    DispatchJob job;
    memset(&job, 0, sizeof job);
    job.thunk = c->pipeline->function->thunk;
    /* Slots with no binding stay NULL from the memset above. A buffer slot points at its offset,
       so a kernel sees the bound position as element 0. */
    for (int i = 0; i < SIM_BIND_SLOTS; ++i) {
        const SimBinding *b = &c->bind[i];
        if (b->bytes)
            job.slots[i] = (float *)(void *)b->bytes;
        else if (b->buffer)
            job.slots[i] = (float *)(void *)(b->buffer->mem + b->offset);
    }
    /* Slots 10 and 11 are also passed on their own as params and args. Slot 11 must begin with two
       ints, the grid's width and height; compute_dispatch refuses a smaller block, but slot 10 may
       be NULL. */
    job.params = job.slots[10];
    job.args = job.slots[11];
    int dims[2];
    memcpy(dims, job.args, sizeof dims); /* checked at encode: at least 8 bytes */
    job.gw = dims[0];
    job.gh = dims[1];
    job.groups = c->groups;
    job.threads = c->threads;

    /* The record is filled in even when the grid or the group count is empty, so a dispatch that
       calls no kernel is still recorded. */
    MetalSimDispatch rec;
    memset(&rec, 0, sizeof rec);
    const char *name = sim_string_text(c->pipeline->function->name);
    snprintf(rec.kernel, sizeof rec.kernel, "%s", name ? name : "");
    rec.groups = c->groups;
    rec.threads = c->threads;
    rec.gw = job.gw;
    rec.gh = job.gh;

    unsigned long long ngroups = (unsigned long long)c->groups.width * c->groups.height *
                                 c->groups.depth;
    /* A width or height of zero or less must not go further, since run_groups converts both to
       unsigned and a negative value would become a huge bound. */
    if (job.gw > 0 && job.gh > 0 && ngroups > 0) {
        unsigned long long work = ngroups * c->threads.width * c->threads.height;
        int n = worker_count(work);
        /* Fewer groups than workers would leave some jobs with an empty range, so no more jobs are
           made than there are groups. */
        if ((unsigned long long)n > ngroups)
            n = (int)ngroups;
        DispatchJob jobs[32];
        pthread_t tid[32];
        int started[32];
        for (int i = 0; i < n; ++i) {
            jobs[i] = job;
            /* Even split by integer division. 10 groups over 4 jobs give [0, 2), [2, 5), [5, 7)
               and [7, 10): each job's last is the next job's first, so the rounding leaves no gap. */
            jobs[i].first = ngroups * (unsigned long long)i / (unsigned long long)n;
            jobs[i].last = ngroups * (unsigned long long)(i + 1) / (unsigned long long)n;
        }
        for (int i = 1; i < n; ++i)
            started[i] = pthread_create(&tid[i], NULL, dispatch_thread, &jobs[i]) == 0;
        /* The caller takes job 0 itself, which is why the thread loops start at 1. */
        run_groups(&jobs[0]);
        /* A job whose thread could not be created is run here instead, so a lack of threads slows
           the dispatch but does not lose work. The joins must finish before the return because the
           jobs live on this stack frame. */
        for (int i = 1; i < n; ++i) {
            if (started[i])
                pthread_join(tid[i], NULL);
            else
                run_groups(&jobs[i]);
        }
    }
    sim_record_dispatch(&rec);
}

static void cb_set_error(SimCommandBuffer *cb, long code, const char *text)
{
    cb->status = MSIM_STATUS_ERROR;
    sim_obj_release(cb->error);
    cb->error = sim_error_new(code, text);
}

/* Runs the commands of a committed command buffer; the queue's exec lock
 * is held. */
static void cb_execute(SimCommandBuffer *cb)
{
    double t0 = sim_now_seconds();
    /* The recorded validation failure is tested first, so such a command buffer does not count as
       an occurrence for fault injection. In both failing cases none of the commands run, not even
       those recorded before the bad one. */
    if (cb->invalid) {
        cb_set_error(cb, SIM_CB_ERROR_INVALID, cb->invalid);
    } else if (sim_inject_hit(MSIM_INJECT_CMDBUF_ERROR)) {
        cb_set_error(cb, SIM_CB_ERROR_INTERNAL,
                     "Command buffer execution failed (injected fault)");
    } else {
        for (size_t i = 0; i < cb->ncmds; ++i) {
            SimCommand *c = &cb->cmds[i];
            if (c->type == CMD_DISPATCH) {
                run_dispatch(c);
            } else if (c->type == CMD_COPY) {
                /* memmove, because source and destination may be overlapping ranges of the same
                   buffer. The ranges were checked in blit_copy. */
                memmove(c->dst->mem + c->dst_off, c->src->mem + c->src_off, c->size);
                atomic_fetch_add(&gSimStatBlits, 1);
            }
        }
        cb->status = MSIM_STATUS_COMPLETED;
    }
    double t1 = sim_now_seconds();
    /* A coarse clock can return the same time twice. Moving t1 to the next larger double keeps the
       end time above the start time, so callers that divide by the duration do not divide by zero. */
    if (!(t1 > t0))
        t1 = nextafter(t0, INFINITY);
    cb->t0 = t0;
    cb->t1 = t1;
    /* Releases pipelines and buffers now, although the client may keep the command buffer for its
       status and times. */
    cb_free_commands(cb);
}

/* Runs the pending command buffers of a queue in commit order, up to and
 * including until (all of them for NULL). The exec lock is held. */
static void queue_run_pending_locked(SimQueue *q, SimCommandBuffer *until)
{
    for (;;) {
        SimCommandBuffer *cb = NULL;
        /* plock covers only the removal. The command buffer runs without it, so other threads can
           go on adding to the list meanwhile, and this loop will pick those up when until is NULL. */
        pthread_mutex_lock(&q->plock);
        if (q->npending > 0) {
            cb = q->pending[0];
            /* Shifting the array down keeps the remaining entries in commit order. */
            memmove(q->pending, q->pending + 1, (q->npending - 1) * sizeof *q->pending);
            q->npending--;
        }
        pthread_mutex_unlock(&q->plock);
        if (!cb)
            return;
        cb_execute(cb);
        /* Compared before the release, which may destroy the command buffer. That in turn may drop
           a reference to the queue, so the caller needs its own hold on q to unlock exec
           afterwards. */
        int done = cb == until;
        sim_obj_release(cb); /* the pending list's reference */
        if (done)
            return;
    }
}

/* The answer holds only while the caller has the exec lock, since entries are removed from the
   list under that lock. */
static int queue_is_pending(SimQueue *q, SimCommandBuffer *cb)
{
    int found = 0;
    pthread_mutex_lock(&q->plock);
    for (size_t i = 0; i < q->npending; ++i)
        if (q->pending[i] == cb)
            found = 1;
    pthread_mutex_unlock(&q->plock);
    return found;
}

/* ---- command buffer methods ---- */

static void cb_destroy(SimObj *o)
{
    SimCommandBuffer *cb = (SimCommandBuffer *)o;
    cb_free_commands(cb);
    free(cb->invalid);
    sim_obj_release(cb->label);
    sim_obj_release(cb->error);
    sim_obj_release(cb->queue);
}

static void *cb_label(SimCommandBuffer *self, void *cmd)
{
    (void)cmd;
    return self->label;
}

/* NULL removes the label. An object that yields no text leaves the old label in place. */
static void cb_set_label(SimCommandBuffer *self, void *cmd, void *str)
{
    (void)cmd;
    const char *t = NULL;
    if (str) {
        t = sim_string_text(sim_arg(str, MSIM_KIND_STRING, 0, "setLabel:"));
        if (!t)
            return;
    }
    sim_obj_release(self->label);
    self->label = t ? sim_string_new(t, strlen(t)) : NULL; /* a copy, as Metal keeps */
}

static const char *cb_name(const SimCommandBuffer *cb)
{
    const char *t = cb->label ? sim_string_text(cb->label) : NULL;
    return t ? t : "(unlabelled)";
}

static void encoder_mark_ended(SimObj *enc);

/* Returns with the work finished in immediate mode, but only queued in deferred mode. A second
   commit is a fault and changes nothing. */
static void cb_commit(SimCommandBuffer *self, void *cmd)
{
    (void)cmd;
    if (self->status != MSIM_STATUS_NOT_ENQUEUED) {
        sim_fault(MSIM_FAULT_ENCODER, "command buffer \"%s\" committed twice", cb_name(self));
        return;
    }
    /* The fault is reported, but the commit goes on with the commands recorded so far. Marking the
       encoder as ended turns later calls on it into faults and stops its destroy function from
       reporting it again. */
    if (self->open_encoder) {
        sim_fault(MSIM_FAULT_ENCODER, "command buffer \"%s\" committed with an open encoder",
                  cb_name(self));
        encoder_mark_ended(self->open_encoder);
        self->open_encoder = NULL;
    }
    atomic_fetch_add(&gSimStatCommits, 1);
    /* From here the command list is fixed: new encoders are refused and the earlier ones have
       ended. */
    self->status = MSIM_STATUS_COMMITTED;
    SimQueue *q = self->queue;
    if (atomic_load(&gDeferred)) {
        pthread_mutex_lock(&q->plock);
        if (q->npending == q->cappending) {
            size_t ncap = q->cappending ? q->cappending * 2 : 8;
            SimCommandBuffer **np = realloc(q->pending, ncap * sizeof *np);
            if (np) {
                q->pending = np;
                q->cappending = ncap;
            }
        }
        /* If the list could not grow and is full, queued is 0 and control falls through to the
           immediate path. If realloc fails, the old array stays valid and in use. */
        int queued = q->npending < q->cappending;
        if (queued) {
            /* The pending list needs its own reference, because the client may drop the command
               buffer right after commit. queue_run_pending_locked gives it up. */
            sim_obj_retain(self);
            q->pending[q->npending++] = self;
        }
        pthread_mutex_unlock(&q->plock);
        if (queued)
            return;
        /* no room to queue it: run it now */
    }
    pthread_mutex_lock(&q->exec);
    /* Entries left from deferred mode were committed earlier, so they run first. Without this,
       switching the mode off would let new work overtake old work on the same queue. */
    queue_run_pending_locked(q, NULL);
    cb_execute(self);
    pthread_mutex_unlock(&q->exec);
}

/* Also works when another thread is running the command buffer: that thread holds exec until the
   run is over, so taking the lock waits for it. */
static void cb_wait(SimCommandBuffer *self, void *cmd)
{
    (void)cmd;
    if (self->status == MSIM_STATUS_NOT_ENQUEUED) {
        sim_fault(MSIM_FAULT_ENCODER,
                  "waitUntilCompleted on command buffer \"%s\", which was never committed",
                  cb_name(self));
        return;
    }
    SimQueue *q = self->queue;
    pthread_mutex_lock(&q->exec);
    /* Runs the older entries too, up to this one, and leaves later commits pending. If the command
       buffer is no longer in the list, it has already been run and there is nothing to do. */
    if (queue_is_pending(q, self))
        queue_run_pending_locked(q, self);
    pthread_mutex_unlock(&q->exec);
}

static unsigned long cb_status(SimCommandBuffer *self, void *cmd)
{
    (void)cmd;
    return (unsigned long)self->status;
}

static void *cb_error(SimCommandBuffer *self, void *cmd)
{
    (void)cmd;
    return self->error;
}

static double cb_gpu_start(SimCommandBuffer *self, void *cmd)
{
    (void)cmd;
    return self->t0;
}

static double cb_gpu_end(SimCommandBuffer *self, void *cmd)
{
    (void)cmd;
    return self->t1;
}

static void *cb_device(SimCommandBuffer *self, void *cmd)
{
    (void)cmd;
    /* Borrowed through the queue, which the command buffer retains, so no separate device
       reference is stored. */
    return self->queue->device;
}

static void *cb_compute_encoder(SimCommandBuffer *self, void *cmd);
static void *cb_blit_encoder(SimCommandBuffer *self, void *cmd);

static const SimMethod kCommandBufferMethods[] = {
    { SEL_label, SIM_IMP(cb_label) },
    { SEL_setLabel, SIM_IMP(cb_set_label) },
    { SEL_commit, SIM_IMP(cb_commit) },
    { SEL_waitUntilCompleted, SIM_IMP(cb_wait) },
    { SEL_status, SIM_IMP(cb_status) },
    { SEL_error, SIM_IMP(cb_error) },
    { SEL_GPUStartTime, SIM_IMP(cb_gpu_start) },
    { SEL_GPUEndTime, SIM_IMP(cb_gpu_end) },
    { SEL_computeCommandEncoder, SIM_IMP(cb_compute_encoder) },
    { SEL_blitCommandEncoder, SIM_IMP(cb_blit_encoder) },
    { SEL_device, SIM_IMP(cb_device) },
};

static const SimClass kCommandBufferClass = { "MTLCommandBuffer", MSIM_KIND_COMMAND_BUFFER,
                                              &kSimRootClass,
                                              SIM_METHODS(kCommandBufferMethods), cb_destroy };

/* ---- compute encoder ---- */

static const SimClass kComputeEncoderClass;
/* These tentative definitions give encoder_mark_ended the class addresses to compare with. The
   initialised definitions follow their method tables further down. */
static const SimClass kBlitEncoderClass;

static void encoder_mark_ended(SimObj *enc)
{
    if (enc->isa == &kComputeEncoderClass)
        ((SimComputeEncoder *)enc)->ended = 1;
    else if (enc->isa == &kBlitEncoderClass)
        ((SimBlitEncoder *)enc)->ended = 1;
}

/* An encoder that was not ended is a fault, but its commands stay in the command buffer. cb is
   released last because the fault text and the open_encoder update still use it. */
static void compute_destroy(SimObj *o)
{
    SimComputeEncoder *e = (SimComputeEncoder *)o;
    if (!e->ended) {
        sim_fault(MSIM_FAULT_ENCODER,
                  "compute encoder of \"%s\" released without endEncoding", cb_name(e->cb));
        /* open_encoder holds no reference, so it must be cleared before this object goes away, or
           the next commit or encoder request would follow a dangling pointer. */
        if (e->cb->open_encoder == o)
            e->cb->open_encoder = NULL;
    }
    sim_obj_release(e->pipeline);
    for (int i = 0; i < SIM_BIND_SLOTS; ++i)
        binding_clear(&e->bind[i]);
    sim_obj_release(e->cb);
}

/* Guards every compute encoder method: the call is reported as a fault and then ignored. The
   command buffer is not marked invalid for it. */
static int compute_usable(SimComputeEncoder *e, const char *what)
{
    if (e->ended) {
        sim_fault(MSIM_FAULT_ENCODER, "%s on an ended compute encoder of \"%s\"", what,
                  cb_name(e->cb));
        return 0;
    }
    return 1;
}

static void compute_set_pipeline(SimComputeEncoder *self, void *cmd, void *pso)
{
    (void)cmd;
    if (!compute_usable(self, "setComputePipelineState:"))
        return;
    SimPipeline *p = sim_arg(pso, MSIM_KIND_PIPELINE, 1, "setComputePipelineState:");
    if (!p)
        return;
    /* Retain before release: if the same pipeline is set again and the encoder holds its last
       reference, the reverse order would destroy it. */
    sim_obj_retain(p);
    sim_obj_release(self->pipeline);
    self->pipeline = p;
}

/* A NULL buffer empties the slot. A wrong object, index or offset is reported and leaves the
   previous binding as it was. */
static void compute_set_buffer(SimComputeEncoder *self, void *cmd, void *buffer,
                               unsigned long offset, unsigned long index)
{
    (void)cmd;
    if (!compute_usable(self, "setBuffer:offset:atIndex:"))
        return;
    if (index >= SIM_BIND_SLOTS) {
        sim_fault(MSIM_FAULT_ARGUMENT, "setBuffer:offset:atIndex: index %lu out of range",
                  index);
        return;
    }
    SimBuffer *b = NULL;
    if (buffer) {
        b = sim_arg(buffer, MSIM_KIND_BUFFER, 0, "setBuffer:offset:atIndex:");
        if (!b)
            return;
        /* An offset equal to the length is accepted and leaves 0 usable bytes. In slot 11 such a
           binding is turned down later, by the size check in compute_dispatch. */
        if (offset > b->length) {
            sim_fault(MSIM_FAULT_ARGUMENT,
                      "setBuffer:offset:atIndex: offset %lu beyond the length %zu", offset,
                      b->length);
            return;
        }
        sim_obj_retain(b);
    }
    /* Comes after the retain above, since the slot may already hold this same buffer. */
    binding_clear(&self->bind[index]);
    self->bind[index].buffer = b;
    self->bind[index].offset = b ? offset : 0;
}

/* The block is copied, so the caller may reuse its memory on return. Bad arguments count a fault
   and keep the old binding, whereas a failed allocation invalidates the command buffer. */
static void compute_set_bytes(SimComputeEncoder *self, void *cmd, const void *bytes,
                              unsigned long length, unsigned long index)
{
    (void)cmd;
    if (!compute_usable(self, "setBytes:length:atIndex:"))
        return;
    if (index >= SIM_BIND_SLOTS) {
        sim_fault(MSIM_FAULT_ARGUMENT, "setBytes:length:atIndex: index %lu out of range",
                  index);
        return;
    }
    if (!bytes || length == 0 || length > SIM_MAX_BYTES) {
        sim_fault(MSIM_FAULT_ARGUMENT,
                  "setBytes:length:atIndex: %s of %lu bytes at index %lu (1 to %d allowed)",
                  bytes ? "block" : "NULL block", length, index, SIM_MAX_BYTES);
        return;
    }
    unsigned char *copy = malloc(length);
    if (!copy) {
        cb_invalidate(self->cb, "out of memory for setBytes");
        return;
    }
    memcpy(copy, bytes, length);
    binding_clear(&self->bind[index]);
    self->bind[index].bytes = copy;
    self->bind[index].nbytes = length;
}

/* Bytes usable from the bound position. A 256-byte buffer bound at offset 252 gives 4, too few for
   the argument block. The subtraction cannot wrap because compute_set_buffer keeps offset within
   the length. */
static size_t binding_size(const SimBinding *b)
{
    if (b->bytes)
        return b->nbytes;
    if (b->buffer)
        return b->buffer->length - b->offset;
    return 0;
}

/* Validates the dispatch, then records it with its own references and copies. A failed check both
   counts a fault and makes the command buffer end in error. Group counts of zero are accepted and
   simply run nothing. */
static void compute_dispatch(SimComputeEncoder *self, void *cmd, MetalSimSize groups,
                             MetalSimSize threads)
{
    (void)cmd;
    if (!compute_usable(self, "dispatchThreadgroups:threadsPerThreadgroup:"))
        return;
    char why[160];
    why[0] = 0;
    /* Each dimension is compared with the limit before the product is formed, so a huge dimension
       cannot wrap the product to a small value. With a limit of 1024, 32 x 32 x 1 is accepted and
       64 x 32 x 1 = 2048 is refused. */
    if (!self->pipeline) {
        snprintf(why, sizeof why, "dispatch without a compute pipeline state");
    } else if (threads.width == 0 || threads.height == 0 || threads.depth == 0 ||
               threads.width > self->pipeline->max_threads ||
               threads.height > self->pipeline->max_threads ||
               threads.depth > self->pipeline->max_threads ||
               threads.width * threads.height * threads.depth > self->pipeline->max_threads) {
        snprintf(why, sizeof why,
                 "threadgroup of %lu x %lu x %lu threads (the pipeline allows 1 to %lu)",
                 threads.width, threads.height, threads.depth, self->pipeline->max_threads);
    } else if (binding_size(&self->bind[11]) < 8) {
        /* run_dispatch reads the grid size from the start of this block without another check. */
        snprintf(why, sizeof why,
                 "dispatch without an argument block of at least 8 bytes at index 11");
    } else if (groups.width > INT_MAX || groups.height > INT_MAX || groups.depth > INT_MAX) {
        snprintf(why, sizeof why, "threadgroup count %lu x %lu x %lu too large", groups.width,
                 groups.height, groups.depth);
    }
    if (why[0]) {
        sim_fault(MSIM_FAULT_DISPATCH, "%s: %s", cb_name(self->cb), why);
        cb_invalidate(self->cb, why);
        return;
    }
    SimCommand *c = cb_add_command(self->cb);
    if (!c) {
        cb_invalidate(self->cb, "out of memory for a dispatch");
        return;
    }
    c->type = CMD_DISPATCH;
    sim_obj_retain(self->pipeline);
    c->pipeline = self->pipeline;
    /* Buffers are shared by reference, so data written to them before execution is seen by the
       kernel. Byte blocks are duplicated, because the encoder frees its copy when the slot is set
       again or the encoder is destroyed. */
    for (int i = 0; i < SIM_BIND_SLOTS; ++i) {
        const SimBinding *b = &self->bind[i];
        if (b->buffer) {
            sim_obj_retain(b->buffer);
            c->bind[i].buffer = b->buffer;
            c->bind[i].offset = b->offset;
        } else if (b->bytes) {
            c->bind[i].bytes = malloc(b->nbytes);
            if (!c->bind[i].bytes) {
                cb_invalidate(self->cb, "out of memory for a dispatch");
                continue;
            }
            memcpy(c->bind[i].bytes, b->bytes, b->nbytes);
            c->bind[i].nbytes = b->nbytes;
        }
    }
    c->groups = groups;
    c->threads = threads;
}

static void compute_end(SimComputeEncoder *self, void *cmd)
{
    (void)cmd;
    if (!compute_usable(self, "endEncoding"))
        return;
    self->ended = 1;
    /* The test keeps an encoder from clearing a pointer that belongs to another one. */
    if (self->cb->open_encoder == &self->base)
        self->cb->open_encoder = NULL;
}

static const SimMethod kComputeEncoderMethods[] = {
    { SEL_setComputePipelineState, SIM_IMP(compute_set_pipeline) },
    { SEL_setBuffer, SIM_IMP(compute_set_buffer) },
    { SEL_setBytes, SIM_IMP(compute_set_bytes) },
    { SEL_dispatchThreadgroups, SIM_IMP(compute_dispatch) },
    { SEL_endEncoding, SIM_IMP(compute_end) },
};

static const SimClass kComputeEncoderClass = { "MTLComputeCommandEncoder",
                                               MSIM_KIND_COMPUTE_ENCODER, &kSimRootClass,
                                               SIM_METHODS(kComputeEncoderMethods),
                                               compute_destroy };

/* ---- blit encoder ---- */

static void blit_destroy(SimObj *o)
{
    SimBlitEncoder *e = (SimBlitEncoder *)o;
    if (!e->ended) {
        sim_fault(MSIM_FAULT_ENCODER, "blit encoder of \"%s\" released without endEncoding",
                  cb_name(e->cb));
        if (e->cb->open_encoder == o)
            e->cb->open_encoder = NULL;
    }
    sim_obj_release(e->cb);
}

/* Records a copy between two ranges and does not touch memory until the command buffer runs.
   Private buffers are accepted on both sides, which is how a client can move data in and out of
   them. */
static void blit_copy(SimBlitEncoder *self, void *cmd, void *src, unsigned long src_off,
                      void *dst, unsigned long dst_off, unsigned long size)
{
    (void)cmd;
    if (self->ended) {
        sim_fault(MSIM_FAULT_ENCODER, "copy on an ended blit encoder of \"%s\"",
                  cb_name(self->cb));
        return;
    }
    SimBuffer *s = sim_arg(src, MSIM_KIND_BUFFER, 1, "copyFromBuffer: source");
    SimBuffer *d = sim_arg(dst, MSIM_KIND_BUFFER, 1, "copyFromBuffer: destination");
    char why[200];
    if (!s || !d) {
        /* sim_arg has already reported the missing or wrong object, so this branch only sets the
           reason. The out-of-range branch has to report its own fault. */
        snprintf(why, sizeof why, "copy with a missing buffer");
    } else if (src_off > s->length || size > s->length - src_off || dst_off > d->length ||
               size > d->length - dst_off) {
        snprintf(why, sizeof why,
                 "copy of %lu bytes from offset %lu of %zu to offset %lu of %zu is outside "
                 "a buffer",
                 size, src_off, s->length, dst_off, d->length);
        sim_fault(MSIM_FAULT_BLIT, "%s: %s", cb_name(self->cb), why);
    } else {
        /* A zero-length copy within bounds records no command and does not count as a blit. With
           an offset beyond its buffer it has already been refused above. */
        if (size == 0)
            return;
        SimCommand *c = cb_add_command(self->cb);
        if (!c) {
            cb_invalidate(self->cb, "out of memory for a copy");
            return;
        }
        c->type = CMD_COPY;
        /* Both buffers are held until the command is cleared, so the client may release them right
           after encoding. */
        sim_obj_retain(s);
        sim_obj_retain(d);
        c->src = s;
        c->dst = d;
        c->src_off = src_off;
        c->dst_off = dst_off;
        c->size = size;
        return;
    }
    cb_invalidate(self->cb, why);
}

static void blit_end(SimBlitEncoder *self, void *cmd)
{
    (void)cmd;
    if (self->ended) {
        sim_fault(MSIM_FAULT_ENCODER, "endEncoding twice on a blit encoder of \"%s\"",
                  cb_name(self->cb));
        return;
    }
    self->ended = 1;
    if (self->cb->open_encoder == &self->base)
        self->cb->open_encoder = NULL;
}

static const SimMethod kBlitEncoderMethods[] = {
    { SEL_copyFromBuffer, SIM_IMP(blit_copy) },
    { SEL_endEncoding, SIM_IMP(blit_end) },
};

static const SimClass kBlitEncoderClass = { "MTLBlitCommandEncoder", MSIM_KIND_BLIT_ENCODER,
                                            &kSimRootClass, SIM_METHODS(kBlitEncoderMethods),
                                            blit_destroy };

/* Checks that a new encoder may be opened; an encoder still open is ended
 * (after a fault) so that encoding can go on. */
static int cb_can_encode(SimCommandBuffer *cb, const char *what)
{
    /* Unlike a second open encoder, which is closed so that encoding can continue, a committed
       command buffer makes the request fail and the client gets NULL. */
    if (cb->status != MSIM_STATUS_NOT_ENQUEUED) {
        sim_fault(MSIM_FAULT_ENCODER, "%s on command buffer \"%s\" after commit", what,
                  cb_name(cb));
        return 0;
    }
    if (cb->open_encoder) {
        sim_fault(MSIM_FAULT_ENCODER,
                  "%s on command buffer \"%s\" while another encoder is open", what,
                  cb_name(cb));
        encoder_mark_ended(cb->open_encoder);
        cb->open_encoder = NULL;
    }
    return 1;
}

static void *cb_compute_encoder(SimCommandBuffer *self, void *cmd)
{
    (void)cmd;
    if (!cb_can_encode(self, "computeCommandEncoder"))
        return NULL;
    /* Asked only after cb_can_encode, so a refused request does not count as an occurrence. An
       encoder that was still open has been closed by then, even if this request fails. */
    if (sim_inject_hit(MSIM_INJECT_ENCODER))
        return NULL;
    SimComputeEncoder *e = sim_obj_new(&kComputeEncoderClass, sizeof *e);
    if (!e)
        return NULL;
    /* The encoder holds the command buffer and the command buffer only points back. A reference in
       both directions would keep the pair alive for good. */
    sim_obj_retain(self);
    e->cb = self;
    self->open_encoder = &e->base;
    sim_obj_autorelease(e);
    return e;
}

static void *cb_blit_encoder(SimCommandBuffer *self, void *cmd)
{
    (void)cmd;
    if (!cb_can_encode(self, "blitCommandEncoder"))
        return NULL;
    if (sim_inject_hit(MSIM_INJECT_ENCODER))
        return NULL;
    SimBlitEncoder *e = sim_obj_new(&kBlitEncoderClass, sizeof *e);
    if (!e)
        return NULL;
    sim_obj_retain(self);
    e->cb = self;
    self->open_encoder = &e->base;
    sim_obj_autorelease(e);
    return e;
}

/* ---- queue ---- */

static void queue_destroy(SimObj *o)
{
    SimQueue *q = (SimQueue *)o;
    pthread_mutex_lock(&gQueuesLock);
    /* Walks the links rather than the nodes, so removing the first queue needs no special case. */
    for (SimQueue **pp = &gQueues; *pp; pp = &(*pp)->next)
        if (*pp == q) {
            *pp = q->next;
            break;
        }
    pthread_mutex_unlock(&gQueuesLock);
    free(q->pending); /* empty: a pending command buffer holds its queue */
    pthread_mutex_destroy(&q->exec);
    pthread_mutex_destroy(&q->plock);
    sim_obj_release(q->device);
}

/* The caller receives an autoreleased object and must retain it to keep it longer. Its reference
   to the queue lets the client drop the queue while the command buffer is still in use. */
static void *queue_command_buffer(SimQueue *self, void *cmd)
{
    (void)cmd;
    if (sim_inject_hit(MSIM_INJECT_COMMAND_BUFFER))
        return NULL;
    SimCommandBuffer *cb = sim_obj_new(&kCommandBufferClass, sizeof *cb);
    if (!cb)
        return NULL;
    sim_obj_retain(self);
    cb->queue = self;
    cb->status = MSIM_STATUS_NOT_ENQUEUED;
    sim_obj_autorelease(cb);
    return cb;
}

static void *queue_device(SimQueue *self, void *cmd)
{
    (void)cmd;
    return self->device;
}

static const SimMethod kQueueMethods[] = {
    { SEL_commandBuffer, SIM_IMP(queue_command_buffer) },
    { SEL_device, SIM_IMP(queue_device) },
};

static const SimClass kQueueClass = { "MTLCommandQueue", MSIM_KIND_QUEUE, &kSimRootClass,
                                      SIM_METHODS(kQueueMethods), queue_destroy };

static SimQueue *queue_create(SimDevice *dev)
{
    SimQueue *q = sim_obj_new(&kQueueClass, sizeof *q);
    if (!q)
        return NULL;
    pthread_mutex_init(&q->exec, NULL);
    pthread_mutex_init(&q->plock, NULL);
    sim_obj_retain(dev);
    q->device = dev;
    /* Published last, when both mutexes and the device are set, because metal_sim_finish may lock
       the queue's plock as soon as it is in the list. The list itself holds no reference. */
    pthread_mutex_lock(&gQueuesLock);
    q->next = gQueues;
    gQueues = q;
    pthread_mutex_unlock(&gQueuesLock);
    return q;
}

/* ------------------------------------------------------------------ */
/* Devices                                                              */
/* ------------------------------------------------------------------ */

static pthread_mutex_t gDefaultLock = PTHREAD_MUTEX_INITIALIZER;
static SimDevice *gDefault; /* not retained: cleared when it goes away */

static void device_destroy(SimObj *o)
{
    SimDevice *d = (SimDevice *)o;
    if (d->is_default) {
        pthread_mutex_lock(&gDefaultLock);
        /* Compared first, because MTLCreateSystemDefaultDevice may already have put a new device
           in place of this dying one, and that entry must stay. */
        if (gDefault == d)
            gDefault = NULL;
        pthread_mutex_unlock(&gDefaultLock);
    }
    sim_obj_release(d->name);
}

static void *device_name(SimDevice *self, void *cmd)
{
    (void)cmd;
    return self->name;
}

/* Returns a library that the caller owns, or NULL with an autoreleased error when the caller
   passed a place for it. Each call counts as a compile, including those refused for a bad source. */
static void *device_new_library(SimDevice *self, void *cmd, void *source, void *options,
                                void **error)
{
    (void)cmd;
    if (error)
        *error = NULL;
    atomic_fetch_add(&gSimStatCompiles, 1);
    const char *text = sim_string_text(sim_arg(source, MSIM_KIND_STRING, 1,
                                               "newLibraryWithSource:options:error: source"));
    /* Fast math is on unless valid options turn it off. An options object of the wrong kind is
       reported by sim_arg and then treated as if none had been given. */
    int fast_math = 1;
    if (options) {
        SimCompileOptions *o = sim_arg(options, MSIM_KIND_COMPILE_OPTIONS, 0,
                                       "newLibraryWithSource:options:error: options");
        if (o)
            fast_math = o->fast_math;
    }
    SimLibrary *lib = NULL;
    char *message = NULL;
    if (!text) {
        message = strdup("no kernel source");
    } else if (sim_inject_hit(MSIM_INJECT_COMPILE)) {
        message = strdup("kernel_source:1:1: error: compile failure (injected fault)");
    } else {
        lib = sim_compile_library(self, text, fast_math, &message);
    }
    if (!lib) {
        atomic_fetch_add(&gSimStatCompileFailures, 1);
        if (error) {
            /* The error holds its own copy of the text, so message can be freed below. The
               fallback text covers a failure that left no message. */
            void *e = sim_error_new(3, message ? message : "compile failed");
            sim_obj_autorelease(e);
            *error = e;
        }
    } else if (fast_math) {
        atomic_fetch_add(&gSimStatFastMath, 1);
    }
    free(message);
    return lib;
}

/* The pipeline retains the function, which retains its library, so compiled code stays loaded
   while a recorded dispatch still refers to the pipeline. */
static void *device_new_pipeline(SimDevice *self, void *cmd, void *function, void **error)
{
    (void)cmd;
    if (error)
        *error = NULL;
    SimFunction *f = sim_arg(function, MSIM_KIND_FUNCTION, 1,
                             "newComputePipelineStateWithFunction:error:");
    /* Points only at string literals, so no path has to free it. Non-NULL means failure. */
    const char *why = NULL;
    if (!f)
        why = "no function";
    else if (sim_inject_hit(MSIM_INJECT_PIPELINE))
        why = "Compiler encountered an internal error (injected fault)";
    SimPipeline *p = NULL;
    if (!why) {
        p = sim_obj_new(&kPipelineClass, sizeof *p);
        if (!p)
            why = "out of memory";
    }
    if (why) {
        if (error) {
            void *e = sim_error_new(1, why);
            sim_obj_autorelease(e);
            *error = e;
        }
        return NULL;
    }
    sim_obj_retain(self);
    p->device = self;
    sim_obj_retain(f);
    p->function = f;
    /* The limits are copied here. A later metal_sim_device_set_limits affects pipelines made after
       it, not this one. */
    p->max_threads = atomic_load(&self->max_threads);
    p->exec_width = atomic_load(&self->exec_width);
    return p;
}

static void *device_new_buffer(SimDevice *self, void *cmd, unsigned long length,
                               unsigned long options)
{
    (void)cmd;
    /* Metal's resource options keep the storage mode in bits 4 to 7, so options of 0x20 give mode
       2. The lower bits, which hold the CPU cache mode, are ignored. */
    unsigned long mode = (options >> 4) & 0xF;
    if (mode > MSIM_STORAGE_PRIVATE) {
        sim_fault(MSIM_FAULT_ARGUMENT,
                  "newBufferWithLength:options: storage mode %lu cannot hold a buffer", mode);
        return NULL;
    }
    if (length == 0) {
        sim_fault(MSIM_FAULT_ARGUMENT, "newBufferWithLength:options: length 0");
        return NULL;
    }
    /* Too large a request returns NULL without a fault, as does an injected allocation failure: a
       correct client has to expect both, while a bad mode or a length of 0 is a misuse. */
    if (length > SIM_MAX_BUFFER_LENGTH)
        return NULL; /* beyond the device's maximum buffer length */
    if (sim_inject_hit(MSIM_INJECT_ALLOC))
        return NULL;
    return buffer_create(self, length, (int)mode, NULL);
}

static void *device_new_queue(SimDevice *self, void *cmd)
{
    (void)cmd;
    return queue_create(self);
}

static const SimMethod kDeviceMethods[] = {
    { SEL_name, SIM_IMP(device_name) },
    { SEL_newLibraryWithSource, SIM_IMP(device_new_library) },
    { SEL_newComputePipelineState, SIM_IMP(device_new_pipeline) },
    { SEL_newBufferWithLength, SIM_IMP(device_new_buffer) },
    { SEL_newCommandQueue, SIM_IMP(device_new_queue) },
};

static const SimClass kDeviceClass = { "MTLDevice", MSIM_KIND_DEVICE, &kSimRootClass,
                                       SIM_METHODS(kDeviceMethods), device_destroy };

SimObj *sim_device_create(int is_default)
{
    SimDevice *d = sim_obj_new(&kDeviceClass, sizeof *d);
    if (!d)
        return NULL;
    static const char kName[] = "NARV Metal stand-in (CPU)";
    /* sizeof counts the terminating NUL, which is not part of the string's length. */
    d->name = sim_string_new(kName, sizeof kName - 1);
    atomic_init(&d->max_threads, SIM_DEFAULT_MAX_THREADS);
    atomic_init(&d->exec_width, SIM_DEFAULT_EXEC_WIDTH);
    d->is_default = is_default;
    return &d->base;
}

/* Returns a reference the caller must release, to the shared default device if it still exists or
   else to a new one. The lock is held across creation, so two threads cannot each make a default
   device. */
MSIM_API void *MTLCreateSystemDefaultDevice(void)
{
    if (sim_inject_hit(MSIM_INJECT_NO_DEVICE))
        return NULL;
    pthread_mutex_lock(&gDefaultLock);
    SimDevice *d = gDefault;
    if (d) {
        /* Take a reference unless the last one is being dropped right now. */
        long rc = atomic_load(&d->base.rc);
        /* Raises the count only while it is above 0. A failed exchange reloads rc, so the test is
           repeated on the current value. A plain increment could revive a device whose destruction
           has begun; device_destroy waits for this same lock, so the header can still be read
           here. */
        while (rc > 0 && !atomic_compare_exchange_weak(&d->base.rc, &rc, rc + 1)) {
        }
        if (rc <= 0)
            d = NULL;
    }
    if (!d) {
        d = (SimDevice *)sim_device_create(1);
        gDefault = d;
    }
    pthread_mutex_unlock(&gDefaultLock);
    return d;
}

/* ------------------------------------------------------------------ */
/* Host API                                                             */
/* ------------------------------------------------------------------ */

MSIM_API void *metal_sim_default_device(void) { return MTLCreateSystemDefaultDevice(); }

/* Makes a separate device on each call. It is not entered in gDefault, so
   MTLCreateSystemDefaultDevice does not return it. */
MSIM_API void *metal_sim_device_new(void) { return sim_device_create(0); }

/* A zero leaves that limit as it is, so one can be changed without knowing the other. */
MSIM_API void metal_sim_device_set_limits(void *device, unsigned long max_threads,
                                          unsigned long exec_width)
{
    SimDevice *d = sim_arg(device, MSIM_KIND_DEVICE, 1, "metal_sim_device_set_limits");
    if (!d)
        return;
    if (max_threads)
        atomic_store(&d->max_threads, max_threads);
    if (exec_width)
        atomic_store(&d->exec_width, exec_width);
}

MSIM_API void *metal_sim_queue_new(void *device)
{
    SimDevice *d = sim_arg(device, MSIM_KIND_DEVICE, 1, "metal_sim_queue_new");
    return d ? queue_create(d) : NULL;
}

/* The buffer uses the host's memory directly, so kernel writes show up there without a read back.
   The size cap for allocated buffers is not applied, as nothing is allocated for the contents. */
MSIM_API void *metal_sim_buffer_wrap(void *device, void *memory, size_t bytes)
{
    SimDevice *d = sim_arg(device, MSIM_KIND_DEVICE, 1, "metal_sim_buffer_wrap");
    if (!d || !memory || bytes == 0)
        return NULL;
    return buffer_create(d, bytes, MSIM_STORAGE_SHARED, memory);
}

/* With a NULL src the result is a zeroed buffer of the given size. */
MSIM_API void *metal_sim_buffer_copy(void *device, const void *src, size_t bytes)
{
    SimDevice *d = sim_arg(device, MSIM_KIND_DEVICE, 1, "metal_sim_buffer_copy");
    if (!d || bytes == 0 || bytes > SIM_MAX_BUFFER_LENGTH)
        return NULL;
    SimBuffer *b = buffer_create(d, bytes, MSIM_STORAGE_SHARED, NULL);
    if (b && src)
        memcpy(b->mem, src, bytes);
    return b;
}

/* Compares by subtraction so that a large offset plus bytes cannot wrap. For a 64-byte buffer,
   offset 60 with 8 bytes fails since 8 > 4, and offset 64 with 0 bytes passes. */
static SimBuffer *host_buffer_range(void *buffer, size_t offset, size_t bytes, const char *what)
{
    SimBuffer *b = sim_arg(buffer, MSIM_KIND_BUFFER, 1, what);
    if (!b || offset > b->length || bytes > b->length - offset)
        return NULL;
    return b;
}

/* Copies at once and takes no queue lock, so the caller must wait for or finish the work that
   writes the buffer before reading it. Zero bytes succeed even with a NULL dst. */
MSIM_API int metal_sim_buffer_read(void *buffer, size_t offset, void *dst, size_t bytes)
{
    SimBuffer *b = host_buffer_range(buffer, offset, bytes, "metal_sim_buffer_read");
    if (!b || (bytes && !dst))
        return -1;
    if (bytes)
        memcpy(dst, b->mem + offset, bytes);
    return 0;
}

/* Takes effect at once, so committed work that has not run yet will see the new contents. */
MSIM_API int metal_sim_buffer_write(void *buffer, size_t offset, const void *src, size_t bytes)
{
    SimBuffer *b = host_buffer_range(buffer, offset, bytes, "metal_sim_buffer_write");
    if (!b || (bytes && !src))
        return -1;
    if (bytes)
        memcpy(b->mem + offset, src, bytes);
    return 0;
}

/* Also returns the memory of private buffers, for which -contents gives NULL. The pointer is
   borrowed from the buffer, and an object that is not a buffer gives NULL without a fault. */
MSIM_API void *metal_sim_buffer_memory(void *buffer)
{
    SimBuffer *b = sim_obj_as(buffer, MSIM_KIND_BUFFER);
    return b ? b->mem : NULL;
}

MSIM_API size_t metal_sim_buffer_length(void *buffer)
{
    SimBuffer *b = sim_obj_as(buffer, MSIM_KIND_BUFFER);
    return b ? b->length : 0;
}

/* Switching deferral off does not run what is already pending. That waits for metal_sim_finish, a
   waitUntilCompleted that reaches it, or the next commit on the same queue. */
MSIM_API void metal_sim_set_deferred(int on) { atomic_store(&gDeferred, on ? 1 : 0); }

MSIM_API void metal_sim_set_threads(int threads) { atomic_store(&gThreads, threads); }

static void queue_finish(SimQueue *q)
{
    pthread_mutex_lock(&q->exec);
    queue_run_pending_locked(q, NULL);
    pthread_mutex_unlock(&q->exec);
}

/* Runs the pending work of one queue or, for NULL, of every live queue. The search restarts from
   the head after each queue, since the list may have changed while the lock was free, and ends
   when no queue has pending work. */
MSIM_API void metal_sim_finish(void *queue)
{
    if (queue) {
        SimQueue *q = sim_arg(queue, MSIM_KIND_QUEUE, 1, "metal_sim_finish");
        if (q)
            queue_finish(q);
        return;
    }
    /* Every queue with pending work: each one found is held while it runs. */
    for (;;) {
        SimQueue *found = NULL;
        pthread_mutex_lock(&gQueuesLock);
        for (SimQueue *q = gQueues; q && !found; q = q->next) {
            pthread_mutex_lock(&q->plock);
            if (q->npending > 0) {
                /* A pending command buffer holds its queue and cannot be removed without plock, so
                   the queue's count is above 0 here and the retain cannot come too late. */
                found = q;
                sim_obj_retain(q);
            }
            pthread_mutex_unlock(&q->plock);
        }
        pthread_mutex_unlock(&gQueuesLock);
        if (!found)
            return;
        /* Both locks are released by now. Running the work may destroy command buffers and the
           release below may destroy the queue, whose destroy function needs gQueuesLock. */
        queue_finish(found);
        sim_obj_release(found);
    }
}
