/* NARV Titles kernel: the GPU composite of the title layer over the source.
 *
 * Written in the common subset of C and the Metal Shading Language.
 *
 *   id  kernel   grid    buffers
 *   0   k_comp   W x H   b0 source frame (or none), b1 layer (W x H x 4,
 *                        premultiplied RGBA), b2 transmittance (W x H x 2:
 *                        colour, alpha), b3 output frame
 *
 * The layer and the transmittance are stored bottom row first. Host frames
 * are addressed from their top row: pixel (x, y), y from the top, starts at
 * float top + y * step + x * comps (a negative step for bottom-up images).
 * Arguments: i0 source top, i1 source step, i2 source comps, i3 output top,
 * i4 output step, i5 output comps. */
#ifndef TQ_KERNELS_H
#define TQ_KERNELS_H

/* Parameter block, 16 bytes. */
typedef struct TQGP {
    int W;
    int H;
    int output; /* 0 over source, 1 premultiplied, 2 straight, 3 matte */
    int hasSrc; /* 1 when a source is bound and output is 0 */
} TQGP;

#define NR_P TQGP
#include "nr_prelude.h"

#define TQ_KERNEL_LIST(X) X(k_comp)

NR_KERNEL(k_comp)
{
    int li = (g->H - 1 - y) * g->W + x;
    float cr = b1[li * 4];
    float cg = b1[li * 4 + 1];
    float cb = b1[li * 4 + 2];
    float ca = b1[li * 4 + 3];
    float tc = b2[li * 2];
    float ta = b2[li * 2 + 1];
    int o = a->i[3] + y * a->i[4] + x * a->i[5];
    int oc = a->i[5];
    float r;
    float gg;
    float bb;
    float al;
    if (g->output == 0) {
        float sr = 0.0f;
        float sg = 0.0f;
        float sb = 0.0f;
        float sa = 0.0f;
        if (g->hasSrc != 0) {
            int s = a->i[0] + y * a->i[1] + x * a->i[2];
            sr = b0[s];
            sg = b0[s + 1];
            sb = b0[s + 2];
            sa = a->i[2] == 4 ? b0[s + 3] : 1.0f;
        }
        r = cr + sr * tc;
        gg = cg + sg * tc;
        bb = cb + sb * tc;
        al = ca + sa * ta;
    } else {
        float k = oc == 4 ? ca : nr_fmax(cr, nr_fmax(cg, cb));
        k = k < 0.0f ? 0.0f : (k > 1.0f ? 1.0f : k);
        r = cr;
        gg = cg;
        bb = cb;
        al = ca;
        if (g->output == 3) {
            r = k;
            gg = k;
            bb = k;
            al = 1.0f;
        } else if (g->output == 2 && k > 1e-5f) {
            r = cr / k;
            gg = cg / k;
            bb = cb / k;
        }
    }
    b3[o] = r;
    b3[o + 1] = gg;
    b3[o + 2] = bb;
    if (oc == 4)
        b3[o + 3] = al;
}

#endif
