// NARV Handheld GPU road: one k_hh dispatch over a per-row plan through any
// backend, and the host-queue render (GPU, or the CPU resampler on shared
// copies of the host's buffers inside a kernel-less session on that queue).
#ifndef HH_GPU_H
#define HH_GPU_H

#include <stddef.h>

#include "hh_core.h"
#include "nr.h"

// An image handed to the host-queue road: the host's Metal buffer (or, on a
// CPU backend, host memory), its row stride in floats and its component
// count.  Rows run from the start of the buffer, row 0 at the bottom.
struct HhImage {
    NRBuffer buf;
    int stride;
    int comps;
};

// 0 or -1.
int hh_gpu_render(const NRBackend *ops, const HhSettings *s, const KickCurve *curve, int W, int H,
                  const HhImage *src, double aspect, double time, const HhImage *dst);

// 0 GPU done, 1 CPU done on the host's queue, -1 failure.  A GPU failure that
// ends in the CPU fallback writes "GPU failed (<status>), CPU fallback" into
// the note.
int hh_metal_render_host(void *queue, const HhSettings *s, const KickCurve *curve, int W, int H,
                         const HhImage *src, double aspect, double time, const HhImage *dst,
                         int cpuOnly, char *note, size_t noteSize);

#endif
