/* The lens kernel text: thirty compute kernels, one per stage pass of the GPU
 * frame encode (oq_gpu.cpp), in the common subset of C and the Metal Shading
 * Language.  It is embedded whole as the string kOQKernelsMSL and compiled
 * per device at run time; the build also compiles it as C.
 *
 * Layout: the parameter block OQG and the argument record OQKA (oq_gp.h), the
 * prelude (the shared address-space and math names of nr_prelude.h plus the
 * lens's own OQ_ names and entry macros below), the per-pixel formulas of the
 * stages (oq_curves_k.h, oq_k.h, the same the CPU rows call), the kernel ids
 * (oq_kid.h) and the entry points in id order.
 *
 * Entry convention: images are float buffers at indices 0 .. n-1, OQG is
 * bound at index 10 and OQKA at index 11, both constant; a thread outside the
 * grid gw x gh of OQKA does nothing.  Per-item kernels use x as the item
 * index.  Work images are dense RGB (3 floats per pixel, rows from row 0);
 * host images are addressed by their stride and component count. */
#ifndef OQ_KERNELS_H
#define OQ_KERNELS_H

#include "oq_gp.h"
#include "nr_prelude.h"

/* ---- prelude ---- */
#ifdef __METAL_VERSION__
#define OQ_FMOD fmod
#define OQ_FMIN fmin
#define OQ_FABS fabs
#define OQ_SQRT sqrt
#define OQ_POW pow
#define OQ_EXP2 exp2
#define OQ_LOG2 log2
#define OQ_COS cos
#define OQ_SIN sin
#define OQ_EXP exp
#define OQ_ATAN2 atan2
#define OQ_U32 uint
#else
#define OQ_FMOD fmodf
#define OQ_FMIN fminf
#define OQ_FABS fabsf
#define OQ_SQRT sqrtf
#define OQ_POW powf
#define OQ_EXP2 exp2f
#define OQ_LOG2 log2f
#define OQ_COS cosf
#define OQ_SIN sinf
#define OQ_EXP expf
#define OQ_ATAN2 atan2f
#define OQ_U32 unsigned int
#endif

/* Buffer parameter lists of n images: body parameters (OQ_Pn), Metal
 * bindings (OQ_Mn), call arguments (OQ_An) and the stand-in's slot array
 * (OQ_Sn). */
#define OQ_P1 DEV float *b0
#define OQ_P2 OQ_P1, DEV float *b1
#define OQ_P3 OQ_P2, DEV float *b2
#define OQ_P4 OQ_P3, DEV float *b3
#define OQ_P5 OQ_P4, DEV float *b4
#define OQ_P6 OQ_P5, DEV float *b5
#define OQ_P7 OQ_P6, DEV float *b6
#define OQ_P8 OQ_P7, DEV float *b7
#define OQ_P9 OQ_P8, DEV float *b8
#define OQ_P10 OQ_P9, DEV float *b9
#define OQ_M1 DEV float *b0 [[buffer(0)]]
#define OQ_M2 OQ_M1, DEV float *b1 [[buffer(1)]]
#define OQ_M3 OQ_M2, DEV float *b2 [[buffer(2)]]
#define OQ_M4 OQ_M3, DEV float *b3 [[buffer(3)]]
#define OQ_M5 OQ_M4, DEV float *b4 [[buffer(4)]]
#define OQ_M6 OQ_M5, DEV float *b5 [[buffer(5)]]
#define OQ_M7 OQ_M6, DEV float *b6 [[buffer(6)]]
#define OQ_M8 OQ_M7, DEV float *b7 [[buffer(7)]]
#define OQ_M9 OQ_M8, DEV float *b8 [[buffer(8)]]
#define OQ_M10 OQ_M9, DEV float *b9 [[buffer(9)]]
#define OQ_A1 b0
#define OQ_A2 OQ_A1, b1
#define OQ_A3 OQ_A2, b2
#define OQ_A4 OQ_A3, b3
#define OQ_A5 OQ_A4, b4
#define OQ_A6 OQ_A5, b5
#define OQ_A7 OQ_A6, b6
#define OQ_A8 OQ_A7, b7
#define OQ_A9 OQ_A8, b8
#define OQ_A10 OQ_A9, b9
#define OQ_S1 s[0]
#define OQ_S2 OQ_S1, s[1]
#define OQ_S3 OQ_S2, s[2]
#define OQ_S4 OQ_S3, s[3]
#define OQ_S5 OQ_S4, s[4]
#define OQ_S6 OQ_S5, s[5]
#define OQ_S7 OQ_S6, s[6]
#define OQ_S8 OQ_S7, s[7]
#define OQ_S9 OQ_S8, s[8]
#define OQ_S10 OQ_S9, s[9]

/* OQ_KERNEL(name, n) { body }: the body sees x, y, b0 .. b(n-1), g (the OQG)
 * and a (the OQKA).  Under Metal a kernel function `name` with the bindings
 * above and the grid guard; in C a function name_thunk(x0, x1, y, slots,
 * params, args) over the x range of one row, exported when the text is
 * compiled for the Metal stand-in (NR_KERNEL_C_HOOK set), file-local in the
 * build's own C compile. */
#ifdef __METAL_VERSION__
#define OQ_ARGS(n)                                                             \
    OQ_M##n, CST OQG &oq_g [[buffer(10)]], CST OQKA &oq_a [[buffer(11)]],      \
        uint2 oq_gid [[thread_position_in_grid]]
#define OQ_GUARD                                                               \
    int x = (int)oq_gid.x;                                                     \
    int y = (int)oq_gid.y;                                                     \
    if (x >= oq_a.gw || y >= oq_a.gh)                                          \
        return;
#define OQ_KERNEL(name, n)                                                     \
    FN void name##_body(int x, int y, OQ_P##n, CST const OQG *g,               \
                        CST const OQKA *a);                                    \
    kernel void name(OQ_ARGS(n))                                               \
    {                                                                          \
        OQ_GUARD                                                               \
        name##_body(x, y, OQ_A##n, &oq_g, &oq_a);                              \
    }                                                                          \
    FN void name##_body(int x, int y, OQ_P##n, CST const OQG *g,               \
                        CST const OQKA *a)
#else
#ifdef NR_KERNEL_C_HOOK
#define OQ_THUNK_LINK
#else
#define OQ_THUNK_LINK static __attribute__((unused))
#endif
#define OQ_KERNEL(name, n)                                                     \
    FN void name##_body(int x, int y, OQ_P##n, const OQG *g, const OQKA *a);   \
    OQ_THUNK_LINK void name##_thunk(int x0, int x1, int y, float *const *s,    \
                                    const void *p, const void *ap);            \
    OQ_THUNK_LINK void name##_thunk(int x0, int x1, int y, float *const *s,    \
                                    const void *p, const void *ap)             \
    {                                                                          \
        const OQKA *a = (const OQKA *)ap;                                      \
        if (y >= a->gh)                                                        \
            return;                                                            \
        for (int x = x0; x < x1 && x < a->gw; ++x)                             \
            name##_body(x, y, OQ_S##n, (const OQG *)p, a);                     \
    }                                                                          \
    FN void name##_body(int x, int y, OQ_P##n, const OQG *g, const OQKA *a)
#endif

#include "oq_curves_k.h"
#include "oq_k.h"
#include "oq_kid.h"

/* Writes a three-float result into pixel i of a dense RGB image. */
FN void oq_put3(DEV float *img, int i, THR const float *o)
{
    img[i * 3] = o[0];
    img[i * 3 + 1] = o[1];
    img[i * 3 + 2] = o[2];
}

/* Writes an output pixel of a host image: colour, and alpha (the source's,
 * or 1) when the destination has four components. */
FN void oq_put_host(DEV float *dp, int dcomps, DEV const float *sp, int scomps,
                    THR const float *o)
{
    dp[0] = o[0];
    dp[1] = o[1];
    dp[2] = o[2];
    if (dcomps >= 4)
        dp[3] = scomps >= 4 ? sp[3] : 1.0f;
}

/* ---- entry points, in kernel-id order ---- */

/* 0: source -> linear Rec.709, highlights expanded (b0 host source, b1 L1). */
OQ_KERNEL(k_decode, 2)
{
    oqk_decode(g, b0 + y * a->sstride + x * a->scomps, b1 + (y * g->w + x) * 3);
}

/* 1: lateral colour fringe, b0 -> b1. */
OQ_KERNEL(k_fringe, 2)
{
    float o[3];
    oqk_fringe(g, b0, x, y, o);
    oq_put3(b1, y * g->w + x, o);
}

/* 2: element copy b0 -> b1. */
OQ_KERNEL(k_copy, 2)
{
    b1[x] = b0[x];
}

/* 3: one box pass of radius r along rows (dir 0) or columns, edges clamped. */
OQ_KERNEL(k_box, 2)
{
    int W = a->sw;
    int len = a->dir == 0 ? a->sw : a->sh;
    int i = a->dir == 0 ? x : y;
    float inv = 1.0f / (float)(2 * a->r + 1);
    for (int c = 0; c < 3; c++) {
        float sum = 0.0f;
        for (int k = -a->r; k <= a->r; k++) {
            int q = nr_clampi(i + k, 0, len - 1);
            int p = a->dir == 0 ? y * W + q : q * W + x;
            sum += b0[p * 3 + c];
        }
        b1[(y * W + x) * 3 + c] = sum * inv;
    }
}

/* 4: area average by fx x fy (oqk_down). */
OQ_KERNEL(k_down, 2)
{
    float o[3];
    oqk_down(b0, a->sw, a->sh, a->fx, a->fy, a->t, a->K, x, y, o);
    oq_put3(b1, y * a->dw + x, o);
}

/* 5: lens gather [L, L1, L2, out]; L2 is dw x dh. */
OQ_KERNEL(k_lens, 4)
{
    float o[3];
    oqk_lens(g, b0, b1, b2, a->dw, a->dh, x, y, o);
    oq_put3(b3, y * g->w + x, o);
}

/* 6: highlight extraction of pixel x in place (lift and cap with f1, f2). */
OQ_KERNEL(k_extract, 1)
{
    float c[3] = {b0[x * 3], b0[x * 3 + 1], b0[x * 3 + 2]};
    oqk_extract(c, a->t, a->f1, a->f2, a->f3);
    oq_put3(b0, x, c);
}

/* 7: glow = 0.6 glow + 0.4 wide glow, per float. */
OQ_KERNEL(k_glowmix, 2)
{
    b0[x] = 0.6f * b0[x] + 0.4f * b1[x];
}

/* 8: channel sums of row x of b0 (sw wide) into b1. */
OQ_KERNEL(k_rowsum, 2)
{
    oqk_rowsum(b0, a->sw, x, b1 + x * 3);
}

/* 9: veiling glare colour from the sh row sums: mean highlight x veilK x 3,
 * tinted. */
OQ_KERNEL(k_veil, 2)
{
    float s[3] = {0.0f, 0.0f, 0.0f};
    for (int r = 0; r < a->sh; r++)
        for (int k = 0; k < 3; k++)
            s[k] += b0[r * 3 + k];
    float n = (float)a->sw * (float)a->sh;
    for (int k = 0; k < 3; k++)
        b1[k] = (n > 0.0f ? s[k] / n : 0.0f) * g->veilK * 3.0f * g->ghostTint[k];
    b1[3] = 0.0f;
}

/* 10: ghost-source isolation against its wide blur, per float. */
OQ_KERNEL(k_highpass, 2)
{
    b0[x] = oqk_highpass(b0[x], b1[x], a->f0);
}

/* 11: the ghost source through the aperture polygon of radius f0. */
OQ_KERNEL(k_poly, 2)
{
    float o[3];
    oqk_poly(g, b0, a->sw, a->sh, x, y, a->f0, o);
    oq_put3(b1, y * a->sw + x, o);
}

/* 12: ghosts and halo [poly image, ghost source, out]. */
OQ_KERNEL(k_ghost, 3)
{
    float o[3];
    oqk_ghost(g, b0, b1, a->sw, a->sh, x, y, o);
    oq_put3(b2, y * a->sw + x, o);
}

/* 13: two-sided streak profile of row x in place (b1: row scratch). */
OQ_KERNEL(k_streak, 2)
{
    oqk_streak(b0 + x * a->sw * 3, b1 + x * a->sw * 3, a->sw, a->f0, a->f1, a->t);
}

/* 14: scale by f0, per float. */
OQ_KERNEL(k_scale, 1)
{
    b0[x] *= a->f0;
}

/* 15: clear, per float. */
OQ_KERNEL(k_fill0, 1)
{
    b0[x] = 0.0f;
}

/* 16: composite and views 0 to 5 [lens, mist, glow, ghost, streak, hi, veil,
 * host source, host output, streak gain]. */
OQ_KERNEL(k_comp, 10)
{
    DEV const float *sp = b7 + y * a->sstride + x * a->scomps;
    float vs[4] = {b6[0], b6[1], b6[2], b9[0]};
    float o[3];
    oqk_comp(g, sp, b0, b1, b2, b3, b5, b4, a->sw, a->sh, a->dw, a->dh, vs, x, y, o);
    oq_put_host(b8 + y * a->dstride + x * a->dcomps, a->dcomps, sp, a->scomps, o);
}

/* 17: circle of confusion and depth {c, d} per frame pixel from the depth
 * image (sw x sh, host layout sstride / scomps, channel flag). */
OQ_KERNEL(k_coc, 2)
{
    int sy = oqk_depth_index(y, g->h, a->sh);
    int sx = oqk_depth_index(x, g->w, a->sw);
    float v = oqk_depth_value(b0 + sy * a->sstride + sx * a->scomps, a->scomps, a->flag);
    oqk_coc(g, v, x, y, b1 + (y * g->w + x) * 2);
}

/* 18: largest circle of confusion per tile. */
OQ_KERNEL(k_tilemax, 2)
{
    int ts = g->tile;
    float m = 0.0f;
    for (int py = y * ts; py < y * ts + ts && py < g->h; py++)
        for (int px = x * ts; px < x * ts + ts && px < g->w; px++)
            m = nr_fmax(m, b0[(py * g->w + px) * 2]);
    b1[y * g->tilesW + x] = m;
}

/* 19: tile maximum over -r..r along rows (dir 0) or columns. */
OQ_KERNEL(k_dilate, 2)
{
    int tw = g->tilesW;
    float m = 0.0f;
    for (int k = -a->r; k <= a->r; k++) {
        int qx = a->dir == 0 ? x + k : x;
        int qy = a->dir == 0 ? y : y + k;
        if (qx >= 0 && qx < tw && qy >= 0 && qy < g->tilesH)
            m = nr_fmax(m, b0[qy * tw + qx]);
    }
    b1[y * tw + x] = m;
}

/* 20: depth-map bokeh gather [L, L1, L2, coc, tiles, out]; L2 is dw x dh. */
OQ_KERNEL(k_dof, 6)
{
    float o[3];
    oqk_dof(g, b0, b1, b2, a->dw, a->dh, b3, b4, x, y, o);
    oq_put3(b5, y * g->w + x, o);
}

/* 21: streak source of item x [out, raw, local mean, detection image]; the
 * stable, blended form when f3 or f4 is set. */
OQ_KERNEL(k_streaksrc, 4)
{
    int px = x % a->sw;
    int py = x / a->sw;
    float o[3];
    if (a->f3 > 0.0f || a->f4 > 0.0f)
        oqk_streaksrc4(b1, b3, b2, px, py, a, o);
    else
        oqk_streaksrc(b1, b2, px, py, a, o);
    oq_put3(b0, x, o);
}

/* 22: streak density gain from the sh row sums of a sw-wide layer. */
OQ_KERNEL(k_density, 2)
{
    b1[0] = oqk_density(b0, a->sw, a->sh, g->streakDens);
}

/* 23: distortion and focus breathing, b0 -> b1. */
OQ_KERNEL(k_distort, 2)
{
    float o[3];
    oqk_distort(g, b0, x, y, o);
    oq_put3(b1, y * g->w + x, o);
}

/* 24: per-channel maximum over -r..r along rows (dir 0) or columns. */
OQ_KERNEL(k_dilmax, 2)
{
    float o[3];
    oqk_dilmax(b0, a->sw, a->sh, x, y, a->r, a->dir, o);
    oq_put3(b1, y * a->sw + x, o);
}

/* 25: compactness weight into b0 from the raw light b1 (layer height f0,
 * gate f1 .. f2). */
OQ_KERNEL(k_compact, 2)
{
    float wt = oqk_compact(b1, a->sw, a->sh, x, y, a->t, a->f0, a->f1, a->f2);
    float o[3] = {wt, wt, wt};
    oq_put3(b0, y * a->sw + x, o);
}

/* 26: multiply by a map, per float. */
OQ_KERNEL(k_mul, 2)
{
    b0[x] = oqk_mul(b0[x], b1[x]);
}

/* 27: streak pixel times the compactness map (dw x dh, scale f0, f1). */
OQ_KERNEL(k_cmpapply, 2)
{
    float w = oqk_cmpapply(b1, a->dw, a->dh, x, y, a->f0, a->f1);
    int i = (y * a->sw + x) * 3;
    b0[i] *= w;
    b0[i + 1] *= w;
    b0[i + 2] *= w;
}

/* 28: diffraction spikes of the spike source b0 added to the ghosts b1, r
 * steps per ray. */
OQ_KERNEL(k_spike, 2)
{
    float o[3];
    oqk_spike(g, b0, a->sw, a->sh, x, y, a->r, o);
    int i = (y * a->sw + x) * 3;
    b1[i] += o[0];
    b1[i + 1] += o[1];
    b1[i + 2] += o[2];
}

/* 29: Flare Sources view [highlights, compactness, host source, host
 * output]; the layers are sw x sh. */
OQ_KERNEL(k_srcview, 4)
{
    DEV const float *sp = b2 + y * a->sstride + x * a->scomps;
    float o[3];
    oqk_srcview(g, sp, b0, b1, a->sw, a->sh, x, y, o);
    oq_put_host(b3 + y * a->dstride + x * a->dcomps, a->dcomps, sp, a->scomps, o);
}

#endif /* OQ_KERNELS_H */
