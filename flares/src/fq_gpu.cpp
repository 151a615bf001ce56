// NARV Flares, host-queue Metal session and buffer moves.
#include "fq_gpu.h"

namespace {

// Kernel-less set: a session that can only allocate, copy and synchronise.
// The runtime's device cache keys on the address, so it lives for the process.
const NRKernelSet kBlit = {"NARV Flares (CPU fallback)", nullptr, nullptr, 0};

}  // namespace

NRSession *fq_mtl_open(void *queue, int wantKernels, int *gotKernels)
{
    (void)wantKernels;  // no flare kernel set is built yet
    if (gotKernels)
        *gotKernels = 0;
    return nr_mtl_open(&kBlit, queue);
}

const char *fq_kernels_status(void)
{
    return "flare kernels not in this build";
}

NRBuffer fq_download(const NRBackend *ops, NRBuffer buffer, size_t bytes, void **cpu)
{
    if (cpu)
        *cpu = nullptr;
    if (!ops || !buffer || bytes == 0)
        return nullptr;
    void *p = nullptr;
    NRBuffer sb = ops->alloc_shared(ops->ctx, bytes, &p);
    if (!sb || !p) {
        if (sb)
            ops->release(ops->ctx, sb);
        return nullptr;
    }
    if (ops->copy(ops->ctx, buffer, 0, sb, 0, bytes) != 0 || ops->sync(ops->ctx) != 0) {
        ops->release(ops->ctx, sb);
        return nullptr;
    }
    if (cpu)
        *cpu = p;
    return sb;
}
