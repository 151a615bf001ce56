/* The native CPU entries of the screen kernels (sq_kcpu.c) built once more
 * for processors with AVX-512: the same code as the AVX2 build, with twice
 * the registers and, where the compiler finds loops of its own, wider
 * lanes.  This file is built without contraction into FMA, so its roundings
 * stay those of the plain build, as the AVX2 build's do. */
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#include <math.h>
#include <string.h>

#pragma GCC target("avx2,avx512f,avx512vl,avx512bw,avx512dq")
#define SQ_KCPU_ENTRY sq_cpu_thunk_avx512
#include "sq_kcpu.c"
#endif
