/* metal_sim.h: a stand-in for the Objective-C runtime, Foundation and Metal
 * on Linux x86-64, so that the GPU code of the plug-ins runs and can be
 * tested on a machine without Metal.
 *
 * One shared library (target narv_metal_sim) exports, with the names and
 * calling conventions a Mac has, the entry points the plug-ins resolve by
 * name after loading the system libraries:
 *   objc_getClass, sel_registerName, objc_msgSend, objc_autoreleasePoolPush,
 *   objc_autoreleasePoolPop, objc_retain, objc_release, objc_autorelease and
 *   MTLCreateSystemDefaultDevice.
 * Every object is reached by message sends through objc_msgSend (the classes
 * and selectors are listed at the top of sim_metal.c and sim_foundation.c).
 * Work encoded into a command buffer runs on the CPU when the command buffer
 * is committed (or, in deferred mode, when it is waited for or its queue is
 * finished).
 *
 * Kernel texts: "newLibraryWithSource:options:error:" compiles the text as C
 * (C11, the compiler the project was built with) into a temporary shared
 * object (quoted includes are also searched in common/nr). Through the
 * prelude's NR_KERNEL_C_HOOK every NR_KERNEL(name) of the text gets an entry
 * name_thunk(x0, x1, y, slots, params, args) in the shape of NRThunk; a text
 * with a prelude of its own may define such name_thunk functions itself. A
 * function named "k" is the symbol k_thunk of the compiled object. At dispatch the thunk is called
 * for every threadgroup over its x range, row by row, with:
 *   slots  - 31 float pointers: the buffers bound at indices 0 to 30 (plus
 *            their offsets); indices without a binding are NULL,
 *   params - the bytes (or buffer) bound at index 10,
 *   args   - the bytes (or buffer) bound at index 11.
 * The grid guard of a Metal kernel wrapper is applied by the stand-in: the
 * first two 32-bit integers of the block at index 11 are the grid width and
 * height, and no thunk is called outside them.
 * "fastMathEnabled" (on unless switched off, as on a Mac) compiles with
 * -ffast-math; switched off, with -fno-fast-math.
 *
 * Misuse never aborts the process: it counts a fault (metal_sim_faults) and
 * the call does nothing, returns nil/0, or makes the command buffer end in
 * error. Autorelease pools check their push and pop order the same way.
 *
 * This header is for the test host and tests; the plug-ins themselves never
 * include it (they load the library by path and send messages). */
#ifndef NARV_METAL_SIM_H
#define NARV_METAL_SIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MSIM_API __attribute__((visibility("default")))

/* ---- The Objective-C runtime entry points (own declarations) ----
 * objc_msgSend must be cast to the method's real type at every call, as on
 * a Mac: ((unsigned long (*)(void *, void *))objc_msgSend)(obj, sel). */
MSIM_API void *objc_getClass(const char *name);
MSIM_API void *sel_registerName(const char *name);
MSIM_API void objc_msgSend(void);
MSIM_API void *objc_autoreleasePoolPush(void);
MSIM_API void objc_autoreleasePoolPop(void *token);
MSIM_API void *objc_retain(void *obj);
MSIM_API void objc_release(void *obj);
MSIM_API void *objc_autorelease(void *obj);
MSIM_API void *MTLCreateSystemDefaultDevice(void);

/* Values of the Metal enumerations the stand-in uses. */
enum {
    MSIM_STORAGE_SHARED = 0,          /* "storageMode" results */
    MSIM_STORAGE_MANAGED = 1,
    MSIM_STORAGE_PRIVATE = 2,
    MSIM_OPTIONS_SHARED = 0,          /* resource options: storage mode << 4 */
    MSIM_OPTIONS_MANAGED = 16,
    MSIM_OPTIONS_PRIVATE = 32,
    MSIM_STATUS_NOT_ENQUEUED = 0,     /* "status" of a command buffer */
    MSIM_STATUS_ENQUEUED = 1,
    MSIM_STATUS_COMMITTED = 2,
    MSIM_STATUS_SCHEDULED = 3,
    MSIM_STATUS_COMPLETED = 4,
    MSIM_STATUS_ERROR = 5
};

/* Metal's MTLSize and MTLOrigin: three NSUInteger values, passed by value. */
typedef struct MetalSimSize {
    unsigned long width, height, depth;
} MetalSimSize;

/* ---- Objects for the host side (each result holds one reference) ---- */

/* The system default device, the same object as MTLCreateSystemDefaultDevice
 * gives (one device for the whole process while anyone holds it). NULL while
 * the no-device fault is injected. */
MSIM_API void *metal_sim_default_device(void);
/* A further, distinct device (for tests of per-device caches). */
MSIM_API void *metal_sim_device_new(void);
/* Limits of the pipelines made on a device from now on: the results of
 * "maxTotalThreadsPerThreadgroup" (default 1024) and "threadExecutionWidth"
 * (default 32). Values of 0 keep the current one. */
MSIM_API void metal_sim_device_set_limits(void *device, unsigned long max_threads,
                                          unsigned long exec_width);
/* A command queue on a device ("newCommandQueue"). */
MSIM_API void *metal_sim_queue_new(void *device);
/* A shared-storage buffer over caller memory (no copy). The memory stays the
 * caller's and must outlive the buffer. NULL for no memory or 0 bytes. */
MSIM_API void *metal_sim_buffer_wrap(void *device, void *memory, size_t bytes);
/* A new shared-storage buffer holding a copy of bytes of src (zeros when src
 * is NULL). */
MSIM_API void *metal_sim_buffer_copy(void *device, const void *src, size_t bytes);
/* Copy bytes between a buffer (of any storage mode) and host memory; 0, or
 * -1 for a range outside the buffer or a non-buffer. */
MSIM_API int metal_sim_buffer_read(void *buffer, size_t offset, void *dst, size_t bytes);
MSIM_API int metal_sim_buffer_write(void *buffer, size_t offset, const void *src, size_t bytes);
/* The memory behind a buffer, also for private storage (whose "contents" is
 * NULL, as on a Mac); its length. NULL / 0 for a non-buffer. */
MSIM_API void *metal_sim_buffer_memory(void *buffer);
MSIM_API size_t metal_sim_buffer_length(void *buffer);

MSIM_API void *metal_sim_retain(void *obj);
MSIM_API void metal_sim_release(void *obj);
/* The reference count of a live object, -1 for anything else. */
MSIM_API long metal_sim_retain_count(void *obj);
/* 1 when p is a live object of the stand-in, else 0. */
MSIM_API int metal_sim_is_object(const void *p);

/* ---- Execution ---- */

/* Deferred mode off (default): a command buffer runs at "commit". On: commit
 * only queues it; it runs at "waitUntilCompleted", at metal_sim_finish, or
 * when a later command buffer of its queue runs. Queued command buffers hold
 * their queue: finish them before counting live objects. */
MSIM_API void metal_sim_set_deferred(int on);
/* Runs every queued command buffer of a queue (NULL: of every queue). */
MSIM_API void metal_sim_finish(void *queue);
/* Worker threads for large dispatches: 0 automatic (default), 1 none. */
MSIM_API void metal_sim_set_threads(int threads);

/* ---- Observation ---- */

enum MetalSimKind {
    MSIM_KIND_STRING = 0,
    MSIM_KIND_ERROR,
    MSIM_KIND_COMPILE_OPTIONS,
    MSIM_KIND_DEVICE,
    MSIM_KIND_LIBRARY,
    MSIM_KIND_FUNCTION,
    MSIM_KIND_PIPELINE,
    MSIM_KIND_BUFFER,
    MSIM_KIND_QUEUE,
    MSIM_KIND_COMMAND_BUFFER,
    MSIM_KIND_COMPUTE_ENCODER,
    MSIM_KIND_BLIT_ENCODER,
    MSIM_KIND_COUNT
};
/* Live objects of one kind, or of all kinds for a kind < 0. */
MSIM_API long metal_sim_live_objects(int kind);

enum MetalSimFault {
    MSIM_FAULT_OBJECT = 0,   /* a message or reference call to something that is not a live object */
    MSIM_FAULT_SELECTOR,     /* a selector the receiver does not implement */
    MSIM_FAULT_POOL,         /* pool popped out of order, unknown token, left open at thread exit */
    MSIM_FAULT_NO_POOL,      /* autorelease with no pool pushed on the thread */
    MSIM_FAULT_ENCODER,      /* encoder/command-buffer order: open encoder at commit, use after end, ... */
    MSIM_FAULT_DISPATCH,     /* dispatch without pipeline or argument block, oversized threadgroup */
    MSIM_FAULT_BLIT,         /* a copy outside a buffer */
    MSIM_FAULT_ARGUMENT,     /* a nil or wrong-kind object argument, bad index, bad length */
    MSIM_FAULT_COUNT
};
/* Faults of one kind since the last reset, or of all kinds for a kind < 0. */
MSIM_API long metal_sim_faults(int kind);
/* The text of the last fault ("" when none), cut to size - 1 bytes. */
MSIM_API void metal_sim_last_fault(char *out, size_t size);
MSIM_API void metal_sim_reset_faults(void);

typedef struct MetalSimStats {
    long compiles;          /* "newLibraryWithSource:options:error:" calls */
    long compile_failures;  /* of those, the ones that gave no library */
    long fast_math_compiles;/* successful compiles with fast math on */
    long dispatches;        /* dispatches run */
    long blits;             /* copies run */
    long commits;           /* command buffers committed */
} MetalSimStats;
MSIM_API void metal_sim_stats(MetalSimStats *out);

/* The last dispatch that ran. */
typedef struct MetalSimDispatch {
    char kernel[64];        /* function name */
    MetalSimSize groups;    /* threadgroups per grid */
    MetalSimSize threads;   /* threads per threadgroup */
    int gw, gh;             /* grid size from the block at index 11 */
} MetalSimDispatch;
/* 0 and *out filled, or -1 when nothing has been dispatched yet. */
MSIM_API int metal_sim_last_dispatch(MetalSimDispatch *out);

/* ---- Fault injection ---- */

enum MetalSimInject {
    MSIM_INJECT_NO_DEVICE = 0, /* MTLCreateSystemDefaultDevice gives NULL */
    MSIM_INJECT_COMPILE,       /* a library compile fails with a message */
    MSIM_INJECT_MISSING_KERNEL,/* "newFunctionWithName:" gives nil */
    MSIM_INJECT_PIPELINE,      /* "newComputePipelineStateWithFunction:error:" fails */
    MSIM_INJECT_ALLOC,         /* "newBufferWithLength:options:" gives nil */
    MSIM_INJECT_COMMAND_BUFFER,/* "commandBuffer" gives nil */
    MSIM_INJECT_ENCODER,       /* "computeCommandEncoder" / "blitCommandEncoder" give nil */
    MSIM_INJECT_CMDBUF_ERROR,  /* a committed command buffer ends with status 5 and an error */
    MSIM_INJECT_COUNT
};
/* From now on the first `skip` occurrences of the event pass and the next
 * `count` fail (count < 0: every one until cleared; count 0 clears). */
MSIM_API void metal_sim_inject(int what, int skip, int count);
MSIM_API void metal_sim_inject_clear(void);

#ifdef __cplusplus
}
#endif

#endif /* NARV_METAL_SIM_H */
