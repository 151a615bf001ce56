// Screen kernels on a backend: the kernel ids of the screen family, its
// names and the CPU emulation backend over its C build.
#ifndef NARV_SQ_GPU_H
#define NARV_SQ_GPU_H

#include "nr.h"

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

// Fills ctx with the screen thunks and ops with the runtime's emulation
// backend over them; ctx must outlive every use of ops.  threads <= 0: one
// per processor.
void sq_emu_backend(NREmuContext *ctx, NRBackend *ops, int threads);

#endif
