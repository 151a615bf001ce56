// NARV Atmos GPU road: the full-resolution stages as kernels through any
// backend table, the low-resolution stage and the particle list on the CPU
// between them, and the host-queue render with its CPU fallback.
#ifndef BQ_GPU_H
#define BQ_GPU_H

#include <stddef.h>

#include "bq_core.h"
#include "nr.h"

// One host image: its buffer, the offset of the first pixel and the row
// stride in floats, the component count and the size.  Row 0 is the bottom.
struct HazeImage {
    NRBuffer buffer;
    int offset;
    int stride;
    int comps;
    int width, height;
};

// The kernel sets (the kernel text and the kernel-less set of the fallback).
extern const NRKernelSet kBqProg;
extern const NRKernelSet kBqBlit;

// 0 or -1: the frame through any backend table (the caller commits).
int bq_gpu_render(const NRBackend *ops, const HazeSettings *s, const HazeImage *src,
                  const HazeImage *depth, int depthChannel, const HazeImage *out, double time,
                  double fps);

// 0 rendered on the GPU, 1 on the CPU on the host's queue, -1 failed.  A GPU
// failure that ends in the CPU fallback writes "GPU failed (<status>), CPU
// fallback" into the note.
int bq_metal_render_host(void *queue, const HazeSettings *s, const HazeImage *src,
                         const HazeImage *depth, int depthChannel, const HazeImage *out,
                         double time, double fps, int cpuOnly, char *note, size_t noteSize);

#endif
