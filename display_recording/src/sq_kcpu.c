/* Native CPU entries of a few screen kernels, used by the screen CPU backend
 * in place of the thunks of the kernel text's C build.  Each computes, for
 * every output value, the same float operations in the same order as its
 * kernel (so the results are the same bits); only the work is arranged for
 * the processor: a box filter walks whole rows with the running sums side by
 * side instead of one run at a time down a column, the beam spot takes its
 * weights from a table filled once per row with the kernel's own formula,
 * and the output kernel, built from the kernel text itself, reads the
 * powers of the frame's mask means from a table filled once per row and the
 * corner hashes of value noise from the cells its thread saw last.  The
 * kernel text's C build stays the reference: the emulation backend runs it,
 * and the tests hold the two to the same bits. */
/* The kernel text brings every kernel body; only a few are called here. */
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"

#include <string.h>

#include "kVQKernelsMSL.h"
#include "sq_block.h"
#include "sq_kcpu.h"

/* The output kernel built here reads the powers of the frame's mask means
 * from a table behind its parameter block (main_row). */
static inline float sq_cpu_mean_pow(const SQG *g, float m, float e);
#define SQ_MEAN_POW(g, m, e) sq_cpu_mean_pow(g, m, e)

/* ... and the corner hashes of value-noise cells from the cells the thread
 * saw last. */
static inline void sq_cpu_cell_corners(unsigned ux, unsigned uy, unsigned us, float *c);
#define SQ_CELL_CORNERS(ux, uy, us, c) sq_cpu_cell_corners(ux, uy, us, c)

#include "sq_kernels.h"

/* The last cells of each slot, per thread; a slot that was never filled is
 * not valid. */
#define SQ_CELL_SLOTS 32

typedef struct SQCellSlot {
    NR_U32 valid, ux, uy, us;
    float c[4];
} SQCellSlot;

static _Thread_local SQCellSlot sq_cells[SQ_CELL_SLOTS];

static inline void sq_cpu_cell_corners(unsigned ux, unsigned uy, unsigned us, float *c)
{
    SQCellSlot *t = &sq_cells[(us * 0x9E3779B1u + ux * 0x85EBCA77u + uy * 0xC2B2AE3Du) >> 27];
    if (!(t->valid && t->ux == ux && t->uy == uy && t->us == us)) {
        sq_cell_corners(ux, uy, us, t->c);
        t->valid = 1;
        t->ux = ux;
        t->uy = uy;
        t->us = us;
    }
    c[0] = t->c[0];
    c[1] = t->c[1];
    c[2] = t->c[2];
    c[3] = t->c[3];
}

/* A frame's parameter block followed by the powers m^e of its six mask means
 * (physical, then cell) for the two exponents 1 - mask_norm and -mask_norm. */
typedef struct SQGMeans {
    SQG g;
    NR_U32 mbits[6], ebits[2];
    float pw[2][6];
} SQGMeans;

static NR_U32 sq_bits(float v)
{
    NR_U32 u;
    memcpy(&u, &v, sizeof u);
    return u;
}

static inline float sq_cpu_mean_pow(const SQG *g, float m, float e)
{
    const SQGMeans *t = (const SQGMeans *)g;
    const NR_U32 mb = sq_bits(m), eb = sq_bits(e);
    for (int j = 0; j < 2; j++)
        if (t->ebits[j] == eb)
            for (int i = 0; i < 6; i++)
                if (t->mbits[i] == mb)
                    return t->pw[j][i];
    return nr_pow(m, e);
}

/* Runs of the horizontal box filter (k_boxhs) over segments [s0, s1) of one
 * row.  All three channels of a 3-channel run go side by side (the kernel
 * runs one channel after the other); other channel sets take the kernel. */
static void boxhs_row(int s0, int s1, int y, float *const slots[8], const void *params, const NRA *a)
{
    const int w = a->i[0], r = a->i[1], st = a->i[2], mul = a->i[5], seg = a->i[6];
    if (a->i[3] != 0 || a->i[4] != 3 || st != 3) {
        kSqEmuTab[6](s0, s1, y, slots, params, a);
        return;
    }
    if (w < 1 || r < 0 || seg < 1)
        return;
    const float *s = slots[0] + (size_t)y * w * 3;
    float *d = slots[1] + (size_t)y * w * 3;
    for (int sg = s0; sg < s1; sg++) {
        const int x0 = sg * seg;
        if (x0 >= w)
            break;
        const int x1 = x0 + seg < w ? x0 + seg : w;
        float c0 = 0.0f, c1 = 0.0f, c2 = 0.0f;
        for (int i = x0 - r; i <= x0 + r; i++) {
            const float *p = s + nr_clampi(i, 0, w - 1) * 3;
            c0 += p[0];
            c1 += p[1];
            c2 += p[2];
        }
        for (int xx = x0; xx < x1; xx++) {
            const float *pa = s + (xx + r + 1 < w - 1 ? xx + r + 1 : w - 1) * 3;
            const float *pb = s + (xx - r > 0 ? xx - r : 0) * 3;
            float *o = d + xx * 3;
            o[0] = sq_box_norm(c0, r, mul);
            o[1] = sq_box_norm(c1, r, mul);
            o[2] = sq_box_norm(c2, r, mul);
            c0 += pa[0] - pb[0];
            c1 += pa[1] - pb[1];
            c2 += pa[2] - pb[2];
        }
    }
}

/* The vertical 3-channel box filter (k_boxvs) of segment y over columns
 * [c0, c1): the running sums of a block of columns advance one image row at
 * a time. */
#define SQ_COLS 1024

static void boxvs_row(int c0, int c1, int y, float *const slots[8], const void *params, const NRA *a)
{
    (void)params;
    const int w = a->i[0], h = a->i[1], r = a->i[2], seg = a->i[6];
    const int y0 = y * seg;
    if (seg < 1 || y0 >= h || w < 1 || h < 1 || r < 0)
        return;
    const int y1 = y0 + seg < h ? y0 + seg : h;
    const float *src = slots[0];
    float *dst = slots[1];
    float acc[SQ_COLS * 3];
    for (int b0 = c0; b0 < c1; b0 += SQ_COLS) {
        const int n = ((b0 + SQ_COLS < c1 ? b0 + SQ_COLS : c1) - b0) * 3;
        for (int q = 0; q < n; q++)
            acc[q] = 0.0f;
        for (int i = y0 - r; i <= y0 + r; i++) {
            const float *row = src + ((size_t)nr_clampi(i, 0, h - 1) * w + b0) * 3;
            for (int q = 0; q < n; q++)
                acc[q] += row[q];
        }
        for (int yy = y0; yy < y1; yy++) {
            float *o = dst + ((size_t)yy * w + b0) * 3;
            const float *ad = src + ((size_t)(yy + r + 1 < h - 1 ? yy + r + 1 : h - 1) * w + b0) * 3;
            const float *sb = src + ((size_t)(yy - r > 0 ? yy - r : 0) * w + b0) * 3;
            for (int q = 0; q < n; q++) {
                o[q] = sq_box_norm(acc[q], r, 1);
                acc[q] += ad[q] - sb[q];
            }
        }
    }
}

/* The horizontal beam spot (k_beam) of cells [x0, x1) of row y, with the
 * weights of the offsets computed once for the row. */
static void beam_row(int x0, int x1, int y, float *const slots[8], const void *params, const NRA *a)
{
    const SQG *g = (const SQG *)params;
    const int r = a->i[0] < SQ_BEAM_MAX ? a->i[0] : SQ_BEAM_MAX;
    if (r <= 0) {
        kSqEmuTab[19](x0, x1, y, slots, params, a);
        return;
    }
    float wt[2 * SQ_BEAM_MAX + 1];
    for (int d = -r; d <= r; d++)
        wt[d + r] = sq_beam_weight(d, a->f[0]);
    for (int x = x0; x < x1; x++)
        sq_beam_cell(slots[0], slots[1], g->rx, x, y, r, wt);
}

/* The output kernel (k_main) over pixels [x0, x1) of row y, its block
 * carrying the powers of the mask means worked out once for the row. */
static void main_row(int x0, int x1, int y, float *const slots[8], const void *params, const NRA *a)
{
    SQGMeans t;
    memcpy(&t.g, params, sizeof t.g);
    const float mn = t.g.mask_norm;
    const float ex[2] = {1.0f - mn, -mn};
    for (int i = 0; i < 6; i++)
        t.mbits[i] = sq_bits(i < 3 ? t.g.mean_phys[i] : t.g.mean_cell[i - 3]);
    for (int j = 0; j < 2; j++) {
        t.ebits[j] = sq_bits(ex[j]);
        for (int i = 0; i < 6; i++)
            t.pw[j][i] = nr_pow(i < 3 ? t.g.mean_phys[i] : t.g.mean_cell[i - 3], ex[j]);
    }
    for (int x = x0; x < x1; x++)
        k_main_body(x, y, slots[0], slots[1], slots[2], slots[3], slots[4], slots[5], slots[6], slots[7], &t.g, a);
}

/* This file is built twice: as it is, and for processors with AVX2 (no FMA,
 * so the roundings stay) under the name SQ_KCPU_ENTRY; the plain build
 * chooses between the two when asked first. */
#ifdef SQ_KCPU_ENTRY
NRThunk SQ_KCPU_ENTRY(int kernel);
NRThunk SQ_KCPU_ENTRY(int kernel)
#else
static NRThunk sq_cpu_thunk_here(int kernel)
#endif
{
    if (kernel < 0 || kernel >= kSqCount)
        return 0;
    switch (kernel) {
    case 6: /* k_boxhs */
        return boxhs_row;
    case 7: /* k_boxvs */
        return boxvs_row;
    case 19: /* k_beam */
        return beam_row;
    case 20: /* k_main */
        return main_row;
    default:
        return kSqEmuTab[kernel];
    }
}

#ifndef SQ_KCPU_ENTRY
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
NRThunk sq_cpu_thunk_avx2(int kernel);
#define SQ_HAVE_AVX2_BUILD 1
#endif

NRThunk sq_cpu_thunk(int kernel)
{
#ifdef SQ_HAVE_AVX2_BUILD
    if (__builtin_cpu_supports("avx2"))
        return sq_cpu_thunk_avx2(kernel);
#endif
    return sq_cpu_thunk_here(kernel);
}
#endif
