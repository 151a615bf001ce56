// Upload of host bytes into a new shared buffer of any backend.
#include "nr.h"

#include <string.h>

extern "C" NRBuffer nr_upload(const NRBackend *ops, const void *src, size_t len)
{
    if (!ops || !ops->alloc_shared)
        return nullptr;
    void *cpu = nullptr;
    NRBuffer b = ops->alloc_shared(ops->ctx, len ? len : 4, &cpu);
    if (!b || !cpu) {
        // A buffer without a CPU pointer is of no use to the caller.
        if (b && ops->release)
            ops->release(ops->ctx, b);
        return nullptr;
    }
    if (len > 0 && src)
        memcpy(cpu, src, len);
    return b;
}
