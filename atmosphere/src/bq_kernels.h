/* GPU kernels of the atmosphere: ports of the full-resolution stages of
 * bq_core with the same formulas (the per-pixel functions of bq_px.h, which
 * the CPU rows call too).  Engine orientation: row 0 = bottom, as OpenFX.
 *
 *   id kernel     grid     buffers
 *   0  k_decode   w x h    b0 source, b1 lin (w x h x 3); i0 offset, i1 stride
 *   1  k_down     lw x lh  b0 lin, b1 lo (lw x lh x 3)
 *   2  k_zfull    w x h    b0 Depth image, b1 zfull; i0 offset, i1 stride
 *   3  k_zlo      lw x lh  b0 zfull, b1 zlo
 *   4  k_rays     lw x lh  b0 source-mask pack, b1 rays (lw x lh x 3)
 *   5  k_dust     w x h    b0 splats (12 floats each), b1 starts, b2 lists,
 *                          b3 dust (w x h x 3); i0 tile size, i1 tiles per row
 *   6  k_compose  w x h    b0 source, b1 lin, b2 zfull, b3 low-res pack,
 *                          b4 rays, b5 dust, b6 output; i0/i1 source offset
 *                          and stride, i2/i3 output offset and stride */
#ifndef BQ_KERNELS_H
#define BQ_KERNELS_H

#include "bq_gp.h"

#define NR_P BQGP
#include "nr_prelude.h"

#include "oq_curves_k.h"
#include "bq_px.h"

NR_KERNEL(k_decode)
{
    bqk_decode_px(b0 + a->i[0] + y * a->i[1] + x * g->scomps, g->curve, b1 + (y * g->w + x) * 3);
}

NR_KERNEL(k_down)
{
    int s = g->s;
    float r = 0.0f;
    float gg = 0.0f;
    float bb = 0.0f;
    int cnt = 0;
    for (int j = y * s; j < y * s + s && j < g->h; j++) {
        for (int i = x * s; i < x * s + s && i < g->w; i++) {
            int p = (j * g->w + i) * 3;
            r += b0[p];
            gg += b0[p + 1];
            bb += b0[p + 2];
            cnt++;
        }
    }
    int o = (y * g->lw + x) * 3;
    float inv = cnt > 0 ? 1.0f / (float)cnt : 0.0f;
    b1[o] = r * inv;
    b1[o + 1] = gg * inv;
    b1[o + 2] = bb * inv;
}

NR_KERNEL(k_zfull)
{
    b1[y * g->w + x] = bqk_zfull_px(g, b0 + a->i[0], a->i[1], x, y);
}

NR_KERNEL(k_zlo)
{
    int s = g->s;
    float sum = 0.0f;
    int cnt = 0;
    for (int j = y * s; j < y * s + s && j < g->h; j++) {
        for (int i = x * s; i < x * s + s && i < g->w; i++) {
            sum += b0[j * g->w + i];
            cnt++;
        }
    }
    b1[y * g->lw + x] = cnt > 0 ? sum / (float)cnt : 1.0f;
}

NR_KERNEL(k_rays)
{
    bqk_rays_px(g, b0, x, y, b1 + (y * g->lw + x) * 3);
}

NR_KERNEL(k_dust)
{
    int ts = a->i[0];
    int tile = (y / ts) * a->i[1] + x / ts;
    int e0 = (int)b1[tile];
    int e1 = (int)b1[tile + 1];
    float r = 0.0f;
    float gg = 0.0f;
    float bb = 0.0f;
    for (int e = e0; e < e1; e++) {
        DEV const float *q = b0 + (int)b2[e] * 12;
        if ((float)x < q[0] || (float)x > q[1] || (float)y < q[2] || (float)y > q[3])
            continue;
        float w = bqk_dust_g(q[4], q[5], q[6], q[7], x, y);
        if (w < 0.00001f)
            continue;
        r += w * q[8];
        gg += w * q[9];
        bb += w * q[10];
    }
    int o = (y * g->w + x) * 3;
    b3[o] = r;
    b3[o + 1] = gg;
    b3[o + 2] = bb;
}

NR_KERNEL(k_compose)
{
    int p = y * g->w + x;
    /* Absent inputs are dummy buffers: address them only when present. */
    bqk_compose_px(g, x, y, b0 + a->i[0] + y * a->i[1] + x * g->scomps, b1 + p * 3,
                   g->hasZfull ? b2 + p : b2, b3 + g->offZ, b3 + (g->hasNz ? g->offNz : 0),
                   b3 + (g->hasAmb ? g->offAmb : 0), b3 + (g->hasBloom ? g->offB1 : 0),
                   b3 + (g->hasBloom ? g->offB2 : 0), b3 + (g->hasBloom ? g->offB3 : 0), b4,
                   g->hasDust ? b5 + p * 3 : b5, b6 + a->i[2] + y * a->i[3] + x * g->dcomps);
}

#define BQ_KERNEL_LIST(X)                                                      \
    X(k_decode) X(k_down) X(k_zfull) X(k_zlo) X(k_rays) X(k_dust) X(k_compose)

#endif /* BQ_KERNELS_H */
