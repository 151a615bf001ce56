// Screen kernels on a backend: the kernel ids of the screen family, its
// names and the CPU emulation backend over its C build.
#ifndef NARV_SQ_GPU_H
#define NARV_SQ_GPU_H

#include "nr.h"
#include "rt_gpu.h" // RTImage
#include "sq_core.h"

// Screen kernel ids: positions in SQ_KERNEL_LIST, kSqNames and kSqEmuTab.
enum {
    SQK_DECODE, SQK_FILL, SQK_SIG, SQK_YIQ, SQK_BOXH, SQK_BOXV, SQK_BOXHS, SQK_BOXVS,
    SQK_COPYCH, SQK_VHS, SQK_LUM, SQK_BOX3V, SQK_SOBEL, SQK_DILATE, SQK_NEON, SQK_RESP,
    SQK_ROWSUM, SQK_AVG, SQK_PERSIST, SQK_BEAM, SQK_MAIN, SQK_MOIRE, SQK_EYECUP, SQK_ADDSCALED,
    SQK_BLOOMSRC, SQK_BLOOMADD, SQK_DOWN2, SQK_DOF, SQK_ROWLUM, SQK_AUTOEXP, SQK_CAM, SQK_ENCODE,
    SQ_NKERNELS
};

// Box-filter segment length of every segmented dispatch.
#define SQ_BOX_SEGMENT 32

// Screen kernel names in id order; stores their number (32) into count.
const char *const *sq_kernel_names(int *count);

// Fills ctx with the screen kernels' CPU entries (sq_cpu_thunk, as the
// screen CPU backend runs them) and ops with the runtime's emulation backend
// over them; ctx must outlive every use of ops.  threads <= 0: one per
// processor.
void sq_emu_backend(NREmuContext *ctx, NRBackend *ops, int threads);

// The same over the kernel text's own C build (kSqEmuTab): the scalar
// reference the CPU entries are measured against.
void sq_text_backend(NREmuContext *ctx, NRBackend *ops, int threads);

// ---------------------------------------------------------------- render

// Earlier frames the screen needs: the settings' own count, at least 3 with
// the Macro Camera's auto exposure.
int sq_gpu_frames_needed(const SQParams *p);

// One output frame of the emulated display over any backend.  frames[0] is
// the current host frame, frames[k] the frame k frames earlier (at most five
// used); W x H the size of every frame; time the host time in frames, fps
// the frame rate (24 when not above 0); out the host's output image.  flags:
// [0] 1 = scene-linear host, [1], [2] position of the output image's first
// pixel in the rendered frame, [3], [4] the output image's size.  Every
// buffer is allocated and released in the call; the backend is not synced.
// 0, or -1 (refused arguments, a failed allocation, dispatch or copy).
int sq_gpu_render(const NRBackend *ops, const SQParams *p, const RTImage *frames, int count, int W, int H,
                  double time, double fps, const RTImage *out, const int *flags);

// ---------------------------------------------------------------- CPU backend

// Runs job(arg, i) for every i in [0, n) and returns when all are done.
typedef void (*SQThreader)(void *user, void (*job)(void *arg, int i), void *arg, int n);

// The screen CPU backend's context, owned by the caller for the life of the
// table.
struct SQCpuContext {
    SQThreader threader; // none: every job on the calling thread, in order
    void *user;          // first argument of the threader
};

// The threader over the plug-in's worker pool (user unused).
void sq_pool_threader(void *user, void (*job)(void *arg, int i), void *arg, int n);

// Fills ops with the screen CPU backend (kind 0) over ctx: buffers in host
// memory (bytes rounded up to whole floats, at least one; zeros, or quiet
// NaNs while NR_EMU_GARBAGE starts with '1', looked up at every allocation),
// and dispatches of the screen thunks cut into at most 96 jobs of contiguous
// rows (columns of a one-row grid), grids of at most 4095 points as one job.
void sq_cpu_backend(SQCpuContext *ctx, NRBackend *ops);

#endif
