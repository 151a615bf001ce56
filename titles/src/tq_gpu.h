// NARV Titles GPU composite: the title is drawn on the CPU into a separate
// premultiplied layer and a transmittance plane, and one dispatch of k_comp
// puts it over the source straight into the host's output buffer; on the
// host's Metal queue with a CPU render on the same queue as the fallback.
#ifndef TQ_GPU_H
#define TQ_GPU_H

#include "nr.h"

struct TitleSettings;

// A host frame on the GPU road: pixel (x, y), y from the top, starts at float
// top + y * step + x * comps of the buffer (a negative step for bottom-up
// images).
struct TqGpuImage {
    NRBuffer buf;
    long top;
    long step;
    int comps;
};

// Draws the layer and composites it with k_comp through a backend whose
// kernel 0 is k_comp. 0, or -1 (bad arguments, no memory, failed dispatch).
int tq_gpu_render(const NRBackend *ops, const TitleSettings *s, const TqGpuImage *src, int W,
                  int H, const TqGpuImage *out);

// The render on the host's queue: 0 when the GPU composite succeeded, 1 when
// the CPU renderer produced the frame on the queue (CPU only, or the GPU road
// failed: the note then says why), -1 on failure.
int tq_metal_render_host(void *queue, const TitleSettings *s, const TqGpuImage *src, int W, int H,
                         const TqGpuImage *out, int cpuOnly, char *note, int noteSize);

#endif
