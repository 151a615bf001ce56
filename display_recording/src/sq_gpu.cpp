// Screen kernels on a backend.
#include "sq_gpu.h"

#include "kVQKernelsMSL.h" // kSqEmuTab, kSqNames, kSqCount (generated)

static_assert(SQ_NKERNELS == 32, "thirty-two screen kernels");

const char *const *sq_kernel_names(int *count)
{
    if (count)
        *count = kSqCount;
    return kSqNames;
}

void sq_emu_backend(NREmuContext *ctx, NRBackend *ops, int threads)
{
    ctx->table = kSqEmuTab;
    ctx->count = kSqCount;
    ctx->threads = threads;
    nr_emu_backend(ctx, ops);
}
