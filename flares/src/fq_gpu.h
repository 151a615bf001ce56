// NARV Flares GPU road: the host-queue Metal session (flare kernels, or the
// kernel-less set for CPU renders on the host's queue), the flare dispatch
// with its tile bins, the light-grid reduction on a session or on the CPU
// emulation backend, the burned markers and the buffer download.
#ifndef FQ_GPU_H
#define FQ_GPU_H

#include <stddef.h>

#include "nr.h"

// Opens the render's session on the host's queue: the flare kernels when
// wanted and they open, else the kernel-less set.  *gotKernels says whether
// the session holds the kernels.  Null when no session can be had.
NRSession *fq_mtl_open(void *queue, int wantKernels, int *gotKernels);

// Why the last fq_mtl_open on this thread got no flare kernels (the
// runtime's status text of that attempt), for the render's note.
const char *fq_kernels_status(void);

// Copies bytes of a Metal buffer into a new shared buffer and waits.  Returns
// the shared buffer with its CPU memory in *cpu, or null (and *cpu null).
NRBuffer fq_download(const NRBackend *ops, NRBuffer buffer, size_t bytes, void **cpu);

// A host image as the GPU road receives it: the buffer (on the emulation
// backend the CPU float storage itself), row stride in floats, components.
struct FlareImage {
    NRBuffer buf;
    int stride;
    int comps;
};

struct FlareMarker;
// Draws the markers (ring with four arms, dark outline) into one finished RGB
// pixel (x, y) on the CPU.
void fq_mark_px(const FlareMarker *mk, int count, int x, int y, float *px);

// Kernel ids.
#define FQ_K_FLARE 0
#define FQ_K_REDUCE 1

struct FlareGpuData;
// Tile bins of the primitives (32 x 32 pixel tiles): a new float array the
// caller frees, with the tiles across and the entry count; null when the
// bins cannot be made (memory, or 16,000,000 floats reached).
float *make_bins(const FlareGpuData *d, int w, int h, int *tilesAcross, int *entries);

// Encodes the flare, dust, composite and markers of a w x h image into the
// session behind ops (nothing waits).  view 1: flare only; blend 1: add.
// 0, or -1 when nothing was encoded or the dispatch failed.
int fq_gpu_flare2(const NRBackend *ops, const FlareGpuData *d, int w, int h,
                  const FlareImage *src, const FlareImage *dst, int view, int blend,
                  int noBinning, const FlareMarker *markers, int nmarkers);

// Encodes one light-grid reduction of the w x h source into a new shared
// buffer (columns x rows x 8 floats); 0 with the buffer and its CPU memory, or
// -1.  The caller syncs before reading and releases the buffer.
int fq_gpu_reduce(const NRBackend *ops, const FlareImage *src, int w, int h, NRBuffer *buf,
                  void **cpu);
// The same reduction over CPU float storage on the emulation backend, copied
// into cells (columns x rows x 8 floats of fq_grid_cell(w)).  threads 0: the
// processor count.  0 or -1.
int fq_emu_reduce(const float *data, int stride, int comps, int w, int h, float *cells,
                  int threads);

#endif
