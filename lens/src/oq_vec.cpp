// NARV Lens 5.1: the choice of the CPU stages' vector road (oq_vec.h), made
// once when the library loads.
#include "oq_vec.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace {

const OqVecOps *vector_road()
{
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return &kOqVecAvx2;
#endif
    return nullptr;
}

const OqVecOps *road_at_load()
{
    const char *e = getenv("NARV_LENS_SCALAR");
    if (e && e[0] && strcmp(e, "0") != 0)
        return nullptr;
    return vector_road();
}

std::atomic<const OqVecOps *> gRoad{road_at_load()};

}  // namespace

const OqVecOps *oq_vec(void)
{
    return gRoad.load(std::memory_order_relaxed);
}

int oq_vec_use(int on)
{
    const OqVecOps *r = on ? vector_road() : nullptr;
    gRoad.store(r, std::memory_order_relaxed);
    return r != nullptr;
}
