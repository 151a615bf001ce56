/* NARV Handheld resampling kernel, in the common subset of C and the Metal
 * Shading Language (compiled at run time as Metal; the C build keeps the text
 * honest).  It follows the CPU resampler formula for formula, with the motion
 * model evaluated on the CPU into a per-row plan.
 *
 *   id kernel  grid   buffers
 *   0  k_hh    W x H  b0 source, b1 destination, b2 row plan (H x nS float4:
 *                     a, d, b y + c, e y + f), b3 Lanczos table (1,538 floats)
 *
 * Rows are counted from the start of the buffers (row 0 at the bottom). */

/* Parameter block (buffer index 10), 52 bytes. */
typedef struct HHGP {
    int w;
    int h;
    int nS;
    int filter;
    int edge;
    int sc;
    int dc;
    int srs;
    int drs;
    float flash;
    float rr;
    float cxp;
    float cyp;
} HHGP;

#define NR_P HHGP
#include "nr_prelude.h"

#define HH_LZRES 512

/* Tap index under the edge mode; -1 drops the tap. */
FN int hk_edge(int i, int n, int mode)
{
    if (i >= 0 && i < n)
        return i;
    if (mode == 3)
        return -1;
    if (mode == 2)
        return i < 0 ? 0 : n - 1;
    int m = 2 * n;
    int r = i % m;
    if (r < 0)
        r += m;
    return r < n ? r : m - 1 - r;
}

/* Weights of one axis: bilinear (0), Catmull-Rom (1) or Lanczos-3 (2). */
FN void hk_weights(int filter, float f, THR float *w, THR int *n, THR int *off,
                   DEV const float *lz)
{
    if (filter == 1) {
        float f2 = f * f;
        float f3 = f2 * f;
        w[0] = -0.5f * f3 + f2 - 0.5f * f;
        w[1] = 1.5f * f3 - 2.5f * f2 + 1.0f;
        w[2] = -1.5f * f3 + 2.0f * f2 + 0.5f * f;
        w[3] = 0.5f * f3 - 0.5f * f2;
        *n = 4;
        *off = -1;
    } else if (filter == 2) {
        float sum = 0.0f;
        for (int k = 0; k < 6; k++) {
            float q = nr_fabs(f - (float)(k - 2)) * (float)HH_LZRES;
            int i = (int)q;
            float v = 0.0f;
            if (i < 3 * HH_LZRES)
                v = lz[i] + (lz[i + 1] - lz[i]) * (q - (float)i);
            w[k] = v;
            sum += v;
        }
        if (sum != 0.0f) {
            for (int k = 0; k < 6; k++)
                w[k] = w[k] / sum;
        }
        *n = 6;
        *off = -2;
    } else {
        w[0] = 1.0f - f;
        w[1] = f;
        *n = 2;
        *off = 0;
    }
}

/* floor() as an int, held far outside any frame for out-of-range values. */
FN int hk_ifloor(float v)
{
    if (!(v > -1.0e8f))
        return -100000000;
    if (v > 1.0e8f)
        return 100000000;
    return (int)nr_floor(v);
}

/* The taps' weights carry 2^-7 and the average gives it back: the sums of up
 * to 65 samples of the largest floats stay finite, and the result saturates
 * at the largest float.  For any other picture a power-of-two scale changes
 * no bit. */
#define HH_TAP_SCALE 0.0078125f
#define HH_TAP_UNSCALE 128.0f
#define HH_FLT_MAX 3.40282347e38f

NR_KERNEL(k_hh)
{
    int W = g->w;
    int H = g->h;
    if (x >= W || y >= H)
        return;
    int sc = g->sc;
    int ns = g->nS;
    float acc0 = 0.0f;
    float acc1 = 0.0f;
    float acc2 = 0.0f;
    float acc3 = 0.0f;
    for (int k = 0; k < ns; k++) {
        int o = (y * ns + k) * 4;
        float sx = b2[o + 2] + b2[o + 0] * (float)x;
        float sy = b2[o + 3] + b2[o + 1] * (float)x;
        int ix = hk_ifloor(sx);
        int iy = hk_ifloor(sy);
        float wx[6];
        float wy[6];
        int nx = 0;
        int ny = 0;
        int ox = 0;
        int oy = 0;
        hk_weights(g->filter, sx - (float)ix, wx, &nx, &ox, b3);
        hk_weights(g->filter, sy - (float)iy, wy, &ny, &oy, b3);
        int tx = ix + ox;
        int ty = iy + oy;
        float r = 0.0f;
        float gg = 0.0f;
        float bb = 0.0f;
        float al = 0.0f;
        int inside = tx >= 0 && tx + nx <= W && ty >= 0 && ty + ny <= H;
        for (int j = 0; j < ny; j++) {
            int yy = inside ? ty + j : hk_edge(ty + j, H, g->edge);
            if (yy < 0)
                continue;
            for (int i = 0; i < nx; i++) {
                int xx = inside ? tx + i : hk_edge(tx + i, W, g->edge);
                if (xx < 0)
                    continue;
                float w = wx[i] * wy[j] * HH_TAP_SCALE;
                int p = yy * g->srs + xx * sc;
                r += w * b0[p];
                gg += w * b0[p + 1];
                bb += w * b0[p + 2];
                al += w * (sc == 4 ? b0[p + 3] : 1.0f);
            }
        }
        acc0 += r;
        acc1 += gg;
        acc2 += bb;
        acc3 += al;
    }
    float inv = 1.0f / (float)(ns > 0 ? ns : 1);
    float c0 = nr_clampf(acc0 * inv * HH_TAP_UNSCALE, -HH_FLT_MAX, HH_FLT_MAX);
    float c1 = nr_clampf(acc1 * inv * HH_TAP_UNSCALE, -HH_FLT_MAX, HH_FLT_MAX);
    float c2 = nr_clampf(acc2 * inv * HH_TAP_UNSCALE, -HH_FLT_MAX, HH_FLT_MAX);
    float c3 = nr_clampf(acc3 * inv * HH_TAP_UNSCALE, 0.0f, 1.0f);
    if (g->flash > 0.003f) {
        float dx = (float)x + 0.5f - g->cxp;
        float dy = (float)y + 0.5f - g->cyp;
        float cov = nr_clampf(g->rr - nr_sqrt(dx * dx + dy * dy) + 0.5f, 0.0f, 1.0f) * g->flash;
        c0 = c0 * (1.0f - cov) + cov;
        c1 = c1 * (1.0f - cov) + cov;
        c2 = c2 * (1.0f - cov) + cov;
    }
    int d = y * g->drs + x * g->dc;
    b1[d] = c0;
    b1[d + 1] = c1;
    b1[d + 2] = c2;
    if (g->dc == 4)
        b1[d + 3] = c3;
}

#define HH_KERNEL_LIST(X) X(k_hh)
