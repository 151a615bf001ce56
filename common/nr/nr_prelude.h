/* Kernel prelude: makes one kernel text valid both as Metal Shading Language
 * (compiled at run time) and as plain C (the CPU build).
 *
 * A kernel text defines its parameter block type and `#define NR_P <type>`,
 * then includes this file, then its helpers (FN), tables (TABLE), kernels
 * (NR_KERNEL) and its kernel list.  When the text is embedded as a string,
 * the build inlines this file in place of the include line, so the Metal
 * compiler sees the same definitions.
 *
 * Kernel code rules: float, int and unsigned only (no double), no recursion,
 * no function pointers, no variable-length arrays, no static locals.
 */
#ifndef NR_KERN_PRELUDE_H
#define NR_KERN_PRELUDE_H

#ifdef __METAL_VERSION__
#include <metal_stdlib>
using namespace metal;

#define DEV device
#define CST constant
#define THR thread
#define FN inline
#define TABLE constant
#define NR_U32 uint

#define nr_floor floor
#define nr_ceil ceil
#define nr_round round
#define nr_trunc trunc
#define nr_fabs fabs
#define nr_fmin fmin
#define nr_fmax fmax
#define nr_fmod fmod
#define nr_sqrt sqrt
#define nr_pow pow
#define nr_exp exp
#define nr_exp2 exp2
#define nr_log log
#define nr_log2 log2
#define nr_sin sin
#define nr_cos cos
#define nr_tanh tanh
#define nr_atan2 atan2

#else /* host build */
#include <math.h>

#define DEV
#define CST
#define THR
#define FN static inline
#define TABLE static const
#define NR_U32 unsigned int

#define nr_floor floorf
#define nr_ceil ceilf
#define nr_round roundf
#define nr_trunc truncf
#define nr_fabs fabsf
#define nr_fmin fminf
#define nr_fmax fmaxf
#define nr_fmod fmodf
#define nr_sqrt sqrtf
#define nr_pow powf
#define nr_exp expf
#define nr_exp2 exp2f
#define nr_log logf
#define nr_log2 log2f
#define nr_sin sinf
#define nr_cos cosf
#define nr_tanh tanhf
#define nr_atan2 atan2f
#endif

/* Argument block, bound at index 11: grid size plus free integer and float
 * arguments; 4-byte scalars only, so both layouts agree (128 bytes). */
#ifndef NR_NRA_DEFINED
#define NR_NRA_DEFINED
typedef struct NRA {
    int gw;
    int gh;
    int i[14];
    float f[16];
} NRA;
#endif

#ifndef __METAL_VERSION__
/* The hash relies on a 32-bit unsigned int; the block layout on 128 bytes. */
typedef char nr_u32_is_32_bits[(sizeof(NR_U32) == 4) ? 1 : -1];
typedef char nr_nra_is_128_bytes[(sizeof(NRA) == 128) ? 1 : -1];
#endif

FN int nr_clampi(int v, int a, int b)
{
    return v < a ? a : (v > b ? b : v);
}

FN float nr_clampf(float v, float a, float b)
{
    return v < a ? a : (v > b ? b : v);
}

/* Remainder of v / n (truncating), with n added to a negative result:
 * -1 wraps to n - 1, -n to 0.  n = 0 gives 0 and n = -1 gives 0 (no trap). */
FN int nr_wrapi(int v, int n)
{
    if (n == 0 || n == -1)
        return 0;
    int r = v % n;
    if (r < 0)
        r = (int)((NR_U32)r + (NR_U32)n);
    return r;
}

/* |v|; the most negative int stays as it is (two's complement wrap). */
FN int nr_absi(int v)
{
    return v < 0 ? (int)(0u - (NR_U32)v) : v;
}

/* Integer hash on 32-bit unsigned values; products wrap modulo 2^32, the
 * same in C, C++ and Metal. */
FN NR_U32 nr_hmix(NR_U32 x)
{
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

#define NR_BUF_PARAMS                                                          \
    DEV float *b0, DEV float *b1, DEV float *b2, DEV float *b3,                \
        DEV float *b4, DEV float *b5, DEV float *b6, DEV float *b7

/* NR_KERNEL(name) { body }: the body sees x, y, b0..b7, g (the family's
 * parameter block, type NR_P at the point of use) and a (the NRA).  Bodies
 * leave early only by returning. */
#ifdef __METAL_VERSION__
#define NR_KERNEL(name)                                                        \
    FN void name##_body(int x, int y, NR_BUF_PARAMS, CST const NR_P *g,        \
                        CST const NRA *a);                                     \
    kernel void name(DEV float *b0 [[buffer(0)]], DEV float *b1 [[buffer(1)]], \
                     DEV float *b2 [[buffer(2)]], DEV float *b3 [[buffer(3)]], \
                     DEV float *b4 [[buffer(4)]], DEV float *b5 [[buffer(5)]], \
                     DEV float *b6 [[buffer(6)]], DEV float *b7 [[buffer(7)]], \
                     CST NR_P &g [[buffer(10)]], CST NRA &a [[buffer(11)]],    \
                     uint2 nr_gid [[thread_position_in_grid]])                 \
    {                                                                          \
        int x = (int)nr_gid.x;                                                 \
        int y = (int)nr_gid.y;                                                 \
        if (x >= a.gw || y >= a.gh)                                            \
            return;                                                            \
        name##_body(x, y, b0, b1, b2, b3, b4, b5, b6, b7, &g, &a);             \
    }                                                                          \
    FN void name##_body(int x, int y, NR_BUF_PARAMS, CST const NR_P *g,        \
                        CST const NRA *a)
#else
/* Host build: a file-local body function, no guard.  A build that loads the
 * C build at run time may define NR_KERNEL_C_HOOK(name) before compiling the
 * text; it is expanded after the body's declaration (the usual C build
 * leaves it undefined and expands the kernel list instead). */
#ifdef NR_KERNEL_C_HOOK
#define NR_KERNEL(name)                                                        \
    static void name##_body(int x, int y, NR_BUF_PARAMS, const NR_P *g,        \
                            const NRA *a);                                     \
    NR_KERNEL_C_HOOK(name)                                                     \
    static void name##_body(int x, int y, NR_BUF_PARAMS, const NR_P *g,        \
                            const NRA *a)
#else
#define NR_KERNEL(name)                                                        \
    static void name##_body(int x, int y, NR_BUF_PARAMS, const NR_P *g,        \
                            const NRA *a)
#endif
#endif

#endif /* NR_KERN_PRELUDE_H */
