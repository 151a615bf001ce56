/* GPU compute runtime: backend operations table, kernel sets, CPU emulation
 * backend, upload, clock and diagnostics log.  Usable from C and C++.
 *
 * An engine drives its kernels only through an NRBackend table; the table is
 * filled by the CPU emulation backend (nr_emu_backend), by a Metal session
 * (nr_mtl_backend) or by an engine's own CPU backend.  Every operation reports
 * failure through its result: NULL for a buffer, -1 for an int.
 */
#ifndef NR_H
#define NR_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Buffer handle.  CPU backends: the float storage itself (host memory, so host
 * float pointers may be passed as buffers).  Metal: a Metal buffer object. */
typedef void *NRBuffer;

/* One render's use of Metal (opaque; see the Metal functions below). */
typedef struct NRSession NRSession;

/* Per-dispatch argument block, exactly 128 bytes, shared byte for byte with
 * the kernel texts (nr_prelude.h defines the same record under the same
 * guard).  `gw` and `gh` are written by `run`; `i` and `f` are free. */
#ifndef NR_NRA_DEFINED
#define NR_NRA_DEFINED
typedef struct NRA {
    int gw;
    int gh;
    int i[14];
    float f[16];
} NRA;
#endif

/* CPU entry of one kernel: runs the body for every x in [x0, x1) on row y.
 * No grid guard of its own: callers keep x in [0, w) and y in [0, h). */
typedef void (*NRThunk)(int x0, int x1, int y, float *const slots[8],
                        const void *params, const NRA *args);

#define NR_SLOTS 8          /* buffer slots every dispatch sees */
#define NR_MAX_KERNELS 64   /* most names a kernel set may list */
#define NR_KIND_CPU 0
#define NR_KIND_METAL 1

/* One kernel text with its kernel names; the index of a name is the kernel
 * id.  A set with no text or a count of 0 is kernel-less: a session on it
 * allocates, copies and syncs but runs nothing.  Sets are keyed by address in
 * the device cache, so every set must be a lasting record (static, or built
 * once for the life of the process). */
typedef struct NRKernelSet {
    const char *label;          /* names the set in status texts */
    const char *text;           /* kernel source, or NULL */
    const char *const *names;   /* kernel function names, kernel-id order */
    int count;                  /* number of names, at most NR_MAX_KERNELS */
} NRKernelSet;

/* The backend operations table.  A constructor clears the whole table, then
 * fills it.  The caller owns the table; the context belongs to the backend. */
typedef struct NRBackend {
    void *ctx;
    int kind;   /* NR_KIND_CPU: buffer handles are host memory; NR_KIND_METAL */
    /* scratch buffer for kernels; NULL on failure */
    NRBuffer (*alloc)(void *ctx, size_t bytes);
    /* buffer with a CPU-visible pointer, stored through cpu when given
     * (NULL stored there on failure) */
    NRBuffer (*alloc_shared)(void *ctx, size_t bytes, void **cpu);
    /* gives a buffer back; NULL is ignored */
    void (*release)(void *ctx, NRBuffer buf);
    /* one dispatch of `kernel` over the grid w x h; 0 or -1.
     * w < 1 or h < 1: 0 and nothing happens (args untouched), whatever the id.
     * id outside the backend's kernels: -1.  Slot k gets bufs[k] when
     * k < nbuf and bufs[k] is not NULL, else the backend's dummy buffer. */
    int (*run)(void *ctx, int kernel, int w, int h, const NRBuffer *bufs,
               int nbuf, const void *params, size_t plen, NRA *args);
    /* copies n bytes from src + src_offset to dst + dst_offset; 0 or -1 */
    int (*copy)(void *ctx, NRBuffer src, size_t src_offset, NRBuffer dst,
                size_t dst_offset, size_t n);
    /* returns when all earlier operations are complete; 0 or -1 */
    int (*sync)(void *ctx);
} NRBackend;

/* ---- CPU emulation backend ------------------------------------------------ */

/* Filled by the engine that owns the kernel family; must outlive the table. */
typedef struct NREmuContext {
    const NRThunk *table;   /* the family's thunk table, kernel-id order */
    int count;              /* number of thunks */
    int threads;            /* threads per dispatch; 0 or less = processors */
} NREmuContext;

/* Fills ops with the emulation backend (kind 0) over ctx.
 * alloc / alloc_shared: zeroed storage of bytes rounded up to whole floats
 * (at least one); every float is the quiet NaN 0x7FC00000 instead when
 * NR_EMU_GARBAGE starts with '1' (read once, at the first allocation).
 * run: rows (or, for h = 1, columns) in contiguous chunks over up to 32
 * threads, chunk 0 on the calling thread; the work is done when run returns. */
void nr_emu_backend(NREmuContext *ctx, NRBackend *ops);

/* Host memory of a CPU backend's buffer: bytes rounded up to whole floats
 * (at least one), zeros, or every float the quiet NaN 0x7FC00000 when
 * nan_fill is set; free() gives it back.  NULL when it cannot be had. */
NRBuffer nr_host_alloc(size_t bytes, int nan_fill);

/* ---- Any backend ---------------------------------------------------------- */

/* alloc_shared of len bytes (4 when len is 0), then a copy of len bytes from
 * src when src is given.  Returns the buffer, or NULL when no CPU pointer came
 * back. */
NRBuffer nr_upload(const NRBackend *ops, const void *src, size_t len);

/* ---- Clock and diagnostics log -------------------------------------------- */

/* Monotonic clock in milliseconds. */
double nr_now_ms(void);

/* Writes at most one line to "<folder>/NARV <product>.log" (throttled: the
 * first 30 renders, a path change, a non-empty note, every 60th render).
 * Folder: NARV_DIAG_DIR when set and not empty, else "$HOME/Library/Logs".
 * NARV_DIAG starting with '0' switches writing off.  gpu_ms < 0 leaves the GPU
 * part out; note may be NULL.  Never fails visibly. */
void nr_diag_render(const char *product, const char *version, const char *path,
                    int w, int h, const char *note, double cpu_ms, double gpu_ms);

/* ---- Metal backend (nr_metal.cpp) ------------------------------------------
 * `queue` is the host's Metal command queue (an Objective-C object), or NULL
 * for a device and queue of the runtime's own.  Metal is loaded at the first
 * use from paths fixed at build time (nr_objc.h). */

/* 1 when the runtime loads and a default Metal device can be created. */
int nr_mtl_available(void);
/* The last status text ("Metal not initialised" until the first Metal use):
 * why Metal failed, or "<label>: Metal OK".  The result is this thread's own
 * copy, valid until the thread's next call. */
const char *nr_mtl_status(void);
/* One render's session: the set compiled once per device (remembered when it
 * fails), the host's queue or the runtime's own.  NULL with the status text
 * set when Metal cannot be used. */
NRSession *nr_mtl_open(const NRKernelSet *set, void *queue);
/* Fills ops with the session's operations (kind NR_KIND_METAL): private
 * scratch buffers (256-byte multiples, reused from a pool per queue unless
 * NARV_NO_POOL is set to something other than "0"), shared buffers, releases
 * deferred to the next commit, dispatches and copies encoded in order into one
 * command buffer, and sync (commit and wait). */
void nr_mtl_backend(NRSession *session, NRBackend *ops);
/* Commits (waiting or not) or, on a failed session, discards; frees the
 * session in every case.  0, or -1 for a failed session or a waited command
 * buffer that did not complete. */
int nr_mtl_close(NRSession *session, int wait);
/* Marks the session failed and closes it: nothing encoded runs. */
void nr_mtl_abort(NRSession *session);
/* Ends a render's session: commits it without waiting when ok is set, else
 * aborts it.  0 only when ok was set and the commit succeeded. */
int nr_mtl_end(NRSession *session, int ok);
/* Length in bytes of a Metal buffer; 0 for NULL. */
size_t nr_mtl_length(NRBuffer buffer);
/* GPU milliseconds of the last finished render, -1 while none is known. */
double nr_mtl_gpu_ms(void);

#ifdef __cplusplus
}
#endif

#endif /* NR_H */
