// NARV Lens 5.1: the lens's own Metal layer (loader state, device cache of
// compiled kernel sets, private-buffer pool, the three GPU operations), the
// GPU frame encode and the two Metal render roads.
#ifndef OQ_METAL_H
#define OQ_METAL_H

#include <stddef.h>
#include <stdint.h>

#include "oq_core.h"

// Depth image on the host's Metal road: the host's Metal buffer of the depth
// image and its layout (stride in floats; channel 0..3 a component, 4 the
// luminance).
struct LensDepthBuffer {
    void *buffer;
    int32_t stride, comps, channel, width, height;
};

// The operations through which the frame encode does all its work.  alloc:
// a private buffer of `count` floats (0 counts as 1), none on failure;
// release: gives a buffer back (alive until the frame is committed); run:
// one dispatch of w x h threads, 0 or -1.
struct LensGpuOps {
    void *ctx;
    void *(*alloc)(void *ctx, size_t count);
    void (*release)(void *ctx, void *buffer);
    int (*run)(void *ctx, int kernel, int w, int h, void *const *buffers, int count,
               const OQG *params, const OQKA *args);
};

// 1 when Metal loads and a default device can be created, else 0.
int oq_metal_available();

// Encodes one frame: source and output are buffers addressed by stride
// (floats) and components (3 or 4), rows in buffer order; depth may be none.
// 0 when every dispatch was encoded, -1 when a working buffer is missing or a
// dispatch failed (all working buffers are released in every case).
int oq_gpu_encode(const LensGpuOps *ops, void *src, int srcStride, int srcComps, void *dst,
                  int dstStride, int dstComps, int W, int H, const LensSettings *s, int rowOrder,
                  const LensDepthBuffer *depth);

// Host road: the host's command queue and Metal buffers.  0 when the GPU
// encoded the frame, 1 when the CPU rendered it on the host's queue (CPU only,
// or the GPU could not be used), -1 on failure.
int oq_metal_render_host(void *queue, void *src, void *dst, int W, int H, int srcStride,
                         int srcComps, int dstStride, int dstComps, const LensSettings *s,
                         int cpuOnly, const LensDepthBuffer *depth);

// Own-device road for CPU images: 0 when dst holds the rendered frame,
// non-zero otherwise (the caller then renders on the CPU).
int oq_metal_render_cpu_images(const float *src, int64_t srcStride, int srcComps, float *dst,
                               int64_t dstStride, int dstComps, int W, int H,
                               const LensSettings *s, const LensDepthView *depth);

#endif
