/* The native CPU entries of the screen kernels (sq_kcpu.c) built for
 * processors with AVX2 and FMA.  The C code here is built without FMA, so
 * its roundings stay those of the plain build; the exponentials it hands to
 * the vector lanes (sq_lanes.cpp) are the only values that differ. */
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#include <math.h>
#include <string.h>

#pragma GCC target("avx2")
#define SQ_KCPU_ENTRY sq_cpu_thunk_avx2
#include "sq_kcpu.c"
#endif
