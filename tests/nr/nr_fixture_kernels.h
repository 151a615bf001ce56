/* Test fixture: a kernel text with two families, as a plug-in writes one.
 * Family A works on a W x H float plane, family B on one row. */

/* ---- family A ---- */
typedef struct FXA {
    int W;
    int H;
    float gain;
    unsigned int seed;
} FXA;
#define NR_P FXA
#include "nr_prelude.h"

FN float fx_lo(NR_U32 h) { return (float)(h & 0xffffu); }
FN float fx_hi(NR_U32 h) { return (float)(h >> 16); }

/* b0: two planes of W x H, the low and high 16 bits of the hash of
 * (x + y * W) ^ seed; b1 (when bound) keeps x + 1000 * y. */
NR_KERNEL(k_fx_hash)
{
    NR_U32 h = nr_hmix((NR_U32)(x + y * g->W) ^ g->seed);
    int i = y * g->W + x;
    b0[i] = fx_lo(h);
    b0[g->W * g->H + i] = fx_hi(h);
    b1[i] = (float)(x + 1000 * y);
}

/* b1 = b0 * gain + f[0]; b2[i] = the first float of slot 3 (the dummy when
 * slot 3 is not bound) plus the grid size seen by the kernel. */
NR_KERNEL(k_fx_scale)
{
    int i = y * g->W + x;
    b1[i] = b0[i] * g->gain + a->f[0];
    b2[i] = b3[0] + (float)(a->gw * 10000 + a->gh);
}

#define FXA_KERNEL_LIST(X) X(k_fx_hash) X(k_fx_scale)

/* ---- family B ---- */
#undef NR_P
typedef struct FXB {
    float bias;
    int n;
} FXB;
#define NR_P FXB

/* One-row kernel: b0[x] = wrap(x - i[0], n) + bias.  Dispatched over a grid
 * of more rows (to look at threadgroup shapes), only row 0 writes, so that no
 * two threads write the same float. */
NR_KERNEL(k_fx_wrap)
{
    if (y != 0)
        return;
    b0[x] = (float)nr_wrapi(x - a->i[0], g->n) + g->bias;
}

#define FXB_KERNEL_LIST(X) X(k_fx_wrap)
