/* Native CPU entries of a few screen kernels, used by the screen CPU backend
 * in place of the thunks of the kernel text's C build.  Each computes, for
 * every output value, the same float operations in the same order as its
 * kernel (so the results are the same bits); only the loops are arranged for
 * the processor: a box filter walks whole rows with every run side by side
 * instead of one run at a time down a column, and the beam spot takes its
 * weights from a table filled once per row with the kernel's own formula.
 * The kernel text's C build stays the reference: the emulation backend runs
 * it, and the tests hold the two to the same bits. */
/* The kernel text brings every kernel body; only a few are called here. */
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"

#include "kVQKernelsMSL.h"
#include "sq_kcpu.h"
#include "sq_kernels.h"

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

NRThunk sq_cpu_thunk(int kernel)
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
    default:
        return kSqEmuTab[kernel];
    }
}
