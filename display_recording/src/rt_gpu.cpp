// Recording look on a backend: look kernel names and the emulation backend.
#include "rt_gpu.h"

#include "kVQKernelsMSL.h" // kEmuTab, kRtNames, kRtCount (generated)

const char *const *rt_kernel_names(int *count)
{
    if (count)
        *count = RT_NKERNELS;
    return kRtNames;
}

void rt_emu_backend(NREmuContext *ctx, NRBackend *ops, int threads)
{
    ctx->table = kEmuTab;
    ctx->count = RT_NKERNELS;
    ctx->threads = threads;
    nr_emu_backend(ctx, ops);
}
