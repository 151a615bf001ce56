// NARV Flares, host-queue Metal session and buffer moves.
//
// This build carries no flare kernels yet: a render with Metal enabled opens
// the kernel-less set on the host's queue and draws the flare on the CPU into
// shared copies of the host's buffers (path "cpu-on-host-queue").
#ifndef FQ_GPU_H
#define FQ_GPU_H

#include <stddef.h>

#include "nr.h"

// Opens the render's session on the host's queue.  *gotKernels is set to
// whether the session holds the flare kernels (always 0 in this build; the
// kernel-less set is opened).  Null when no session can be had.
NRSession *fq_mtl_open(void *queue, int wantKernels, int *gotKernels);

// Why a session holds no flare kernels, for the render's note.
const char *fq_kernels_status(void);

// Copies bytes of a Metal buffer into a new shared buffer and waits.  Returns
// the shared buffer with its CPU memory in *cpu, or null (and *cpu null).
NRBuffer fq_download(const NRBackend *ops, NRBuffer buffer, size_t bytes, void **cpu);

#endif
