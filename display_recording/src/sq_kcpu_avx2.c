/* The native CPU entries of the screen kernels (sq_kcpu.c) built for
 * processors with AVX2, without FMA: the same operations, so the same bits. */
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#include <math.h>
#include <string.h>

#pragma GCC target("avx2")
#define SQ_KCPU_ENTRY sq_cpu_thunk_avx2
#include "sq_kcpu.c"
#endif
