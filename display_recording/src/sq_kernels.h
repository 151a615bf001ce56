/* Screen kernels: the screen family of the plug-in's kernel text, after the
 * look family.  Common subset of C and the Metal Shading Language.
 *
 * Buffers are float arrays owned by the screen render, packed row-major, top
 * row first: pixel (x, y) of a w-wide, c-channel buffer at (y * w + x) * c.
 *   S     W x H x 4   decoded source frame, linear RGB and 1
 *   E     rx x ry x 3 encoded signal (gamma 1/2.2); after k_resp the graded
 *                     and quantised signal (enc)
 *   Y     rx x ry x 3 YIQ of E (neon mode: the row-blurred picture C)
 *   T     rx x ry x 3 box-filter scratch; channel 0 is the box-filtered luma
 *   L, L2 rx x ry     luminance planes of the line modes
 *   EA    rx x ry     edge alpha of the line modes (edge)
 *   R     rx x ry x 3 raw linear display signal
 *   prev  rx x ry x 3 persistence state within one render
 *   Lin   rx x ry x 3 displayed signal after persistence (lin)
 *   linh  rx x ry x 3 Lin after the horizontal beam spot
 *   racc  row sums; avg: SQ_AVG_N header floats, then the plate planes
 * Every kernel writes only its own outputs (one pixel, cell, row, row segment
 * or column segment), so results do not depend on how a grid is split. */
#include "sq_kfuncs.h"
#include "sq_display.h"
#include "sq_scene.h"

#define SQ_AVG_N 32
#define SQ_AVG_EXP 24

/* Quad fit: zoom and source centre of each quadrant (top-left, top-right,
 * bottom-left, bottom-right). */
TABLE float kQz[4] = {1.0f, 1.7f, 1.35f, 2.2f};
TABLE float kQx[4] = {0.5f, 0.32f, 0.68f, 0.55f};
TABLE float kQy[4] = {0.5f, 0.42f, 0.55f, 0.38f};

/* 4 x 4 ordered dither, row-major. */
TABLE int kBayer4[16] = {0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5};

/* ---------------------------------------------------------------- source signal */

/* 0: host frame to S.  i0 top-row offset, i1 row stride (negative bottom-up),
 * i2 components, i3 1 = already linear. */
NR_KERNEL(k_decode)
{
    int s = a->i[0] + y * a->i[1] + x * a->i[2];
    int o = (y * a->gw + x) * 4;
    for (int k = 0; k < 3; k++) {
        float c = b0[s + k];
        if (!(nr_fabs(c) <= 3.0e38f))
            c = 0.0f;
        float v;
        if (a->i[3] != 0)
            v = nr_fmax(c, 0.0f);
        else
            v = c > 0.0f ? sq_srgb2lin(c) : 0.0f;
        b1[o + k] = v;
    }
    b1[o + 3] = 1.0f;
}

/* 1: b0 = f0 (one float per item). */
NR_KERNEL(k_fill)
{
    b0[y * a->gw + x] = a->f[0];
}

/* Quadrant of a raster point under the quad fit: 0 top-left, 1 top-right,
 * 2 bottom-left, 3 bottom-right. */
FN int quad_of(float u, float v)
{
    return (u >= 0.5f ? 1 : 0) + 2 * (v >= 0.5f ? 1 : 0);
}

/* Raster (u, v) to source (su, sv) through the view of quadrant q.  The
 * point's coordinates are taken relative to that quadrant even when it lies
 * beyond it, so the corners of a cell map through the view of the cell's
 * centre (a corner on a divider or on the raster's edge included). */
FN void map_quad(GCST const SQG *g, int q, float u, float v, THR float *su, THR float *sv)
{
    float as = g->asp;
    float ar = (float)g->sw / (float)g->sh;
    float lu = 2.0f * u - (float)(q & 1);
    float lv = 2.0f * v - (float)(q >> 1);
    float fu = lu, fv = lv;
    if (ar > as)
        fu = 0.5f + (lu - 0.5f) * as / ar;
    else
        fv = 0.5f + (lv - 0.5f) * ar / as;
    *su = kQx[q] + (fu - 0.5f) / kQz[q];
    *sv = kQy[q] + (fv - 0.5f) / kQz[q];
}

/* Raster (u, v) to source (su, sv) under the picture fit; 0 where the point
 * shows no picture (letterbox bars, quad dividers). */
FN int map_src(GCST const SQG *g, float u, float v, THR float *su, THR float *sv)
{
    float as = g->asp;
    float ar = (float)g->sw / (float)g->sh;
    int fit = sq_f2i(g->fit);
    if (fit == 4) {
        *su = 0.0f;
        *sv = 0.0f;
        if (nr_fabs(u - 0.5f) < 0.004f || nr_fabs(v - 0.5f) < 0.006f)
            return 0;
        map_quad(g, quad_of(u, v), u, v, su, sv);
        return 1;
    }
    if (fit == 3) {
        *sv = v;
        *su = sq_frac(u * as / ar + g->scroll);
        return 1;
    }
    if (fit == 2) {
        *su = u;
        *sv = v;
        return 1;
    }
    if (fit == 1) {
        if (ar > as) {
            *su = u;
            *sv = 0.5f + (v - 0.5f) * ar / as;
        } else {
            *sv = v;
            *su = 0.5f + (u - 0.5f) * as / ar;
        }
        return (*su >= 0.0f && *su <= 1.0f && *sv >= 0.0f && *sv <= 1.0f) ? 1 : 0;
    }
    if (ar > as) {
        *su = 0.5f + (u - 0.5f) * as / ar;
        *sv = v;
    } else {
        *su = u;
        *sv = 0.5f + (v - 0.5f) * ar / as;
    }
    return 1;
}

/* Area average of S over a box in source pixels (0..sw, 0..sh); boxes under
 * 1.5 pixels take one bilinear sample at their centre. */
FN void src_box(GCST const SQG *g, DEV const float *S, float x0, float y0, float x1, float y1, THR float *out)
{
    int sw = g->sw, sh = g->sh;
    if (x1 < x0) {
        float t = x0;
        x0 = x1;
        x1 = t;
    }
    if (y1 < y0) {
        float t = y0;
        y0 = y1;
        y1 = t;
    }
    if (!(x1 - x0 >= 1.5f) || !(y1 - y0 >= 1.5f)) {
        float fx = nr_clampf((x0 + x1) * 0.5f - 0.5f, 0.0f, (float)sw - 1.001f);
        float fy = nr_clampf((y0 + y1) * 0.5f - 0.5f, 0.0f, (float)sh - 1.001f);
        if (!(fx == fx))
            fx = 0.0f;
        if (!(fy == fy))
            fy = 0.0f;
        int ix = (int)fx, iy = (int)fy;
        float ax = fx - (float)ix, ay = fy - (float)iy;
        int r0 = iy * sw, r1 = (iy + 1) * sw;
        for (int k = 0; k < 3; k++) {
            float p00 = S[(r0 + ix) * 4 + k], p10 = S[(r0 + ix + 1) * 4 + k];
            float p01 = S[(r1 + ix) * 4 + k], p11 = S[(r1 + ix + 1) * 4 + k];
            out[k] = sq_mix(sq_mix(p00, p10, ax), sq_mix(p01, p11, ax), ay);
        }
        return;
    }
    int ix0 = nr_clampi(sq_floori(x0 + 0.5f), 0, sw), ix1 = nr_clampi(sq_floori(x1 + 0.5f), 0, sw);
    int iy0 = nr_clampi(sq_floori(y0 + 0.5f), 0, sh), iy1 = nr_clampi(sq_floori(y1 + 0.5f), 0, sh);
    if (ix1 <= ix0) {
        ix1 = ix0 + 1 < sw ? ix0 + 1 : sw;
        ix0 = ix1 - 1;
    }
    if (iy1 <= iy0) {
        iy1 = iy0 + 1 < sh ? iy0 + 1 : sh;
        iy0 = iy1 - 1;
    }
    float acc[3] = {0.0f, 0.0f, 0.0f};
    for (int yy = iy0; yy < iy1; yy++) {
        float row[3] = {0.0f, 0.0f, 0.0f};
        int o = (yy * sw + ix0) * 4;
        for (int xx = ix0; xx < ix1; xx++, o += 4) {
            row[0] += S[o];
            row[1] += S[o + 1];
            row[2] += S[o + 2];
        }
        acc[0] += row[0];
        acc[1] += row[1];
        acc[2] += row[2];
    }
    float n = (float)(ix1 - ix0) * (float)(iy1 - iy0);
    for (int k = 0; k < 3; k++)
        out[k] = acc[k] / n;
}

/* Horizontal displacement of signal row j in cells: line jitter and the
 * tape tracking band with the head-switching tail at the bottom. */
FN float row_shift(GCST const SQG *g, int j)
{
    float sh = 0.0f;
    NR_U32 fr = (NR_U32)g->frame, sd = (NR_U32)g->iseed, uj = (NR_U32)j;
    if (g->jitter > 0.0f)
        sh = g->jitter * ((vnoise(0.07f * (float)j, 9.0f * g->t, (int)(sd + 3u)) - 0.5f) * 1.2f +
                          (h2u(uj, fr, sd + 5u) - 0.5f) * 0.25f);
    if (g->tracking > 0.0f) {
        float band = 0.5f + 0.5f * nr_sin(0.7f * g->t + 1.3f);
        float yy = (float)j / (float)g->ry;
        float bpos = 0.80f + 0.12f * band;
        float d = nr_fabs(yy - bpos);
        if (d < 0.035f)
            sh += g->tracking * (h2u(uj, fr, sd + 9u) - 0.3f) * 6.0f * (1.0f - d / 0.035f);
        if (yy > 0.965f)
            sh += g->tracking * 5.0f * (yy - 0.965f) / 0.035f * (1.0f + h2u(uj, fr, 1u));
    }
    return sh;
}

/* The shift of a signal row and the powers of the signal's values; the CPU
 * backend's row entries hand the row's shift worked out once and powers of
 * values a cell repeats. */
#ifndef SQ_ROW_SHIFT
#define SQ_ROW_SHIFT(g, j) row_shift(g, j)
#endif
#ifndef SQ_SIG_POW
#define SQ_SIG_POW(g, v, e, k) nr_pow(v, e)
#endif

/* 2: S area-sampled into the encoded signal E, one cell per item. */
NR_KERNEL(k_sig)
{
    int rx = g->rx, ry = g->ry;
    float sh = SQ_ROW_SHIFT(g, y);
    float ul = ((float)x + sh) / (float)rx, ur = ((float)x + 1.0f + sh) / (float)rx;
    float vt = (float)y / (float)ry, vb = ((float)y + 1.0f) / (float)ry;
    float rgb[3] = {0.0f, 0.0f, 0.0f};
    float sc, tc;
    float uc = (ul + ur) * 0.5f, vc = (vt + vb) * 0.5f;
    if (map_src(g, uc, vc, &sc, &tc)) {
        float su0, sv0, su1, sv1;
        if (sq_f2i(g->fit) == 4) { /* both corners through the centre's view */
            int q = quad_of(uc, vc);
            map_quad(g, q, ul, vt, &su0, &sv0);
            map_quad(g, q, ur, vb, &su1, &sv1);
        } else {
            map_src(g, ul, vt, &su0, &sv0);
            map_src(g, ur, vb, &su1, &sv1);
        }
        if (nr_fabs(su1 - su0) > 0.5f) { /* a tile wrap inside the cell */
            su0 = sc - 0.5f / (float)rx;
            su1 = sc + 0.5f / (float)rx;
        }
        su0 = sq_sat(su0);
        sv0 = sq_sat(sv0);
        su1 = sq_sat(su1);
        sv1 = sq_sat(sv1);
        src_box(g, b0, su0 * (float)g->sw, sv0 * (float)g->sh, su1 * (float)g->sw, sv1 * (float)g->sh, rgb);
    }
    int q = (y * rx + x) * 3;
    for (int k = 0; k < 3; k++)
        b1[q + k] = SQ_SIG_POW(g, nr_fmax(rgb[k], 0.0f), 1.0f / 2.2f, k);
}

/* 3: E to YIQ. */
NR_KERNEL(k_yiq)
{
    int q = (y * a->gw + x) * 3;
    float r = b0[q], gg = b0[q + 1], b = b0[q + 2];
    b1[q] = 0.299f * r + 0.587f * gg + 0.114f * b;
    b1[q + 1] = 0.596f * r - 0.274f * gg - 0.322f * b;
    b1[q + 2] = 0.211f * r - 0.523f * gg + 0.312f * b;
}

/* ---------------------------------------------------------------- box filters
 * Radius r averages the 2r + 1 samples around each position, indices outside
 * the line clamped to its ends.  Source and target are different buffers. */

FN float sq_box_norm(float acc, int r, int mul)
{
    float n = (float)(2 * r + 1);
    return mul != 0 ? acc * (1.0f / n) : acc / n;
}

/* A run of the horizontal filter over [x0, x1) of one row. */
FN void sq_boxh_run(DEV const float *src, DEV float *dst, CST const NRA *a, int row, int x0, int x1)
{
    int w = a->i[0], r = a->i[1], st = a->i[2];
    if (w < 1 || r < 0 || st < 1)
        return;
    int base = row * w * st;
    for (int k = a->i[3]; k < a->i[4]; k++) {
        DEV const float *s = src + base + k;
        DEV float *d = dst + base + k;
        float acc = 0.0f;
        for (int i = x0 - r; i <= x0 + r; i++)
            acc += s[nr_clampi(i, 0, w - 1) * st];
        for (int xx = x0; xx < x1; xx++) {
            d[xx * st] = sq_box_norm(acc, r, a->i[5]);
            acc += s[(xx + r + 1 < w - 1 ? xx + r + 1 : w - 1) * st] - s[(xx - r > 0 ? xx - r : 0) * st];
        }
    }
}

/* A run of the vertical 3-channel filter over rows [y0, y1) of one column. */
FN void sq_boxv_run(DEV const float *src, DEV float *dst, CST const NRA *a, int col, int y0, int y1)
{
    int w = a->i[0], h = a->i[1], r = a->i[2];
    if (w < 1 || h < 1 || r < 0)
        return;
    float acc[3] = {0.0f, 0.0f, 0.0f};
    for (int i = y0 - r; i <= y0 + r; i++) {
        int o = (nr_clampi(i, 0, h - 1) * w + col) * 3;
        acc[0] += src[o];
        acc[1] += src[o + 1];
        acc[2] += src[o + 2];
    }
    for (int yy = y0; yy < y1; yy++) {
        int o = (yy * w + col) * 3;
        int oa = ((yy + r + 1 < h - 1 ? yy + r + 1 : h - 1) * w + col) * 3;
        int os = ((yy - r > 0 ? yy - r : 0) * w + col) * 3;
        for (int k = 0; k < 3; k++) {
            dst[o + k] = sq_box_norm(acc[k], r, 1);
            acc[k] += src[oa + k] - src[os + k];
        }
    }
}

/* 4: whole rows (row = x).  i0 width, i1 radius, i2 floats per pixel,
 * i3..i4 channels, i5 1 = multiply by 1 / (2r + 1). */
NR_KERNEL(k_boxh)
{
    sq_boxh_run(b0, b1, a, x, 0, a->i[0]);
}

/* 5: whole columns of a 3-channel image (col = x).  i0 width, i1 height, i2 radius. */
NR_KERNEL(k_boxv)
{
    sq_boxv_run(b0, b1, a, x, 0, a->i[1]);
}

/* 6: one segment of one row (segment x, row y); as k_boxh plus i6 segment length. */
NR_KERNEL(k_boxhs)
{
    int x0 = x * a->i[6];
    if (a->i[6] < 1 || x0 >= a->i[0])
        return;
    int x1 = x0 + a->i[6] < a->i[0] ? x0 + a->i[6] : a->i[0];
    sq_boxh_run(b0, b1, a, y, x0, x1);
}

/* 7: one segment of one column (column x, segment y); as k_boxv plus i6. */
NR_KERNEL(k_boxvs)
{
    int y0 = y * a->i[6];
    if (a->i[6] < 1 || y0 >= a->i[1])
        return;
    int y1 = y0 + a->i[6] < a->i[1] ? y0 + a->i[6] : a->i[1];
    sq_boxv_run(b0, b1, a, x, y0, y1);
}

/* 8: channels [i0, i1) of a 3-channel buffer. */
NR_KERNEL(k_copych)
{
    int q = (y * a->gw + x) * 3;
    int k0 = a->i[0] > 0 ? a->i[0] : 0, k1 = a->i[1] < 3 ? a->i[1] : 3;
    for (int k = k0; k < k1; k++)
        b1[q + k] = b0[q + k];
}

/* ---------------------------------------------------------------- tape and lines */

/* 9: tape look and YIQ back to RGB.  b0 Y, b1 T (box-filtered luma in
 * channel 0), b2 E. */
NR_KERNEL(k_vhs)
{
    int rx = g->rx;
    NR_U32 fr = (NR_U32)g->frame, sd = (NR_U32)g->iseed, ui = (NR_U32)x, uj = (NR_U32)y;
    int shift = sq_f2i(g->chroma_blur * (float)rx / 480.0f);
    float rown = h2u(uj, fr, sd + 11u) - 0.5f;
    int q = y * rx + x;
    int is = nr_clampi(x - nr_clampi(shift, -rx, rx), 0, rx - 1);
    int qs = y * rx + is;
    float yv = b0[q * 3], yb = b1[q * 3];
    float vhs = g->vhs;
    if (vhs > 0.0f)
        yv = yv + 0.9f * vhs * (yv - yb);
    float ci = b0[qs * 3 + 1] * (1.0f - 0.25f * vhs);
    float cq = b0[qs * 3 + 2] * (1.0f - 0.25f * vhs);
    if (g->noise > 0.0f) {
        float nz = (h2u(ui, uj + fr * 977u, sd) - 0.5f) + (h2u(ui / 3u, uj + fr * 131u, sd + 2u) - 0.5f);
        yv += g->noise * (0.09f * nz + 0.03f * rown);
        if (h2u(ui / 12u, uj + fr * 53u, sd + 7u) > 1.0f - 0.0004f * g->noise)
            yv += 0.5f;
        ci += g->noise * 0.03f * (h2u(ui / 4u, uj + fr * 17u, sd + 8u) - 0.5f);
    }
    if (vhs > 0.0f)
        yv = 0.035f * vhs + yv * (1.0f - 0.06f * vhs);
    b2[q * 3] = yv + 0.956f * ci + 0.621f * cq;
    b2[q * 3 + 1] = yv - 0.272f * ci - 0.647f * cq;
    b2[q * 3 + 2] = yv - 1.106f * ci + 1.703f * cq;
}

/* 10: luminance plane L of E. */
NR_KERNEL(k_lum)
{
    int q = y * a->gw + x;
    b1[q] = 0.299f * b0[q * 3] + 0.587f * b0[q * 3 + 1] + 0.114f * b0[q * 3 + 2];
}

/* 11: vertical 3-tap mean, L2 into L. */
NR_KERNEL(k_box3v)
{
    int rx = g->rx, ry = g->ry;
    b1[y * rx + x] = (b0[sq_ci(y - 1, ry) * rx + x] + b0[y * rx + x] + b0[sq_ci(y + 1, ry) * rx + x]) / 3.0f;
}

/* 12: Sobel edge strength of L into L2. */
NR_KERNEL(k_sobel)
{
    int rx = g->rx, ry = g->ry;
    int xm = sq_ci(x - 1, rx), xp = sq_ci(x + 1, rx), ym = sq_ci(y - 1, ry), yp = sq_ci(y + 1, ry);
    float lmm = b0[ym * rx + xm], l0m = b0[ym * rx + x], lpm = b0[ym * rx + xp];
    float lm0 = b0[y * rx + xm], lp0 = b0[y * rx + xp];
    float lmp = b0[yp * rx + xm], l0p = b0[yp * rx + x], lpp = b0[yp * rx + xp];
    float gx = lpm + 2.0f * lp0 + lpp - lmm - 2.0f * lm0 - lmp;
    float gy = lmp + 2.0f * l0p + lpp - lmm - 2.0f * l0m - lpm;
    float m = nr_sqrt(gx * gx + gy * gy) * 0.25f;
    b1[y * rx + x] = g->edge_mode < 1.5f ? sq_sat((m - 0.035f) * 7.0f) : sq_sat((m - 0.10f) * 10.0f);
}

/* Largest line width the dilation takes, in cells (the setting offers 8). */
#define SQ_MAX_DILATE 64

/* 13: round dilation of L2 into EA; vector mode also writes EA^1.3 into E. */
NR_KERNEL(k_dilate)
{
    int rx = g->rx, ry = g->ry;
    int r = nr_clampi(sq_f2i(g->edge_width + 0.5f), 0, SQ_MAX_DILATE);
    float m = 0.0f;
    for (int b = -r; b <= r; b++) {
        int yy = y + b;
        if (yy < 0 || yy >= ry)
            continue;
        for (int c = -r; c <= r; c++) {
            int xx = x + c;
            if (xx < 0 || xx >= rx || c * c + b * b > r * r + r)
                continue;
            m = nr_fmax(m, b0[yy * rx + xx]);
        }
    }
    int q = y * rx + x;
    b1[q] = m;
    if (g->edge_mode < 1.5f) {
        float v = nr_pow(m, 1.3f);
        b2[q * 3] = v;
        b2[q * 3 + 1] = v;
        b2[q * 3 + 2] = v;
    }
}

/* 14: neon tube colour from the row-blurred picture C (b0) into E (b1). */
NR_KERNEL(k_neon)
{
    int q = (y * g->rx + x) * 3;
    float c[3] = {b0[q], b0[q + 1], b0[q + 2]};
    float yv = (c[0] + c[1] + c[2]) / 3.0f;
    float rgb[3];
    for (int k = 0; k < 3; k++)
        rgb[k] = nr_fmax(yv + (c[k] - yv) * 4.0f, 0.0f);
    float mx = nr_fmax(0.0001f, nr_fmax(rgb[0], nr_fmax(rgb[1], rgb[2])));
    if (mx < 0.08f) {
        rgb[0] = 1.0f;
        rgb[1] = 0.25f;
        rgb[2] = 0.6f;
        mx = 1.0f;
    }
    for (int k = 0; k < 3; k++)
        b1[q + k] = nr_pow(rgb[k] / mx, 0.8f);
}

/* ---------------------------------------------------------------- display response */

/* 15: grading, quantisation and dithering, display gamma and tint, true
 * black, dead and stuck pixels.  b0 E (in and out), b1 R. */
NR_KERNEL(k_resp)
{
    int q = (y * g->rx + x) * 3;
    NR_U32 ui = (NR_U32)x, uj = (NR_U32)y, fr = (NR_U32)g->frame, sd = (NR_U32)g->iseed;
    float ev[3] = {b0[q], b0[q + 1], b0[q + 2]};
    float tint[3] = {g->tint_r * g->wb_r, g->tint_g * g->wb_g, g->tint_b * g->wb_b};
    int lv = sq_f2i(g->levels), cb = sq_f2i(g->color_bits), dt = sq_f2i(g->dither);
    float yv = 0.2126f * ev[0] + 0.7152f * ev[1] + 0.0722f * ev[2];
    for (int k = 0; k < 3; k++) {
        if (g->mono > 0.0f)
            ev[k] = sq_mix(ev[k], yv, g->mono);
        else
            ev[k] = yv + (ev[k] - yv) * g->saturation;
        ev[k] = (ev[k] - 0.5f) * g->contrast + 0.5f;
    }
    if (g->plasma_dither > 0.0f) {
        float d = (h2u(ui, uj, sd + fr * 7u) - 0.5f) * g->plasma_dither * 0.11f;
        for (int k = 0; k < 3; k++) {
            float s = sq_sat(1.0f - ev[k]);
            ev[k] += d * s * s * s * (1.0f + 0.3f * (float)k);
        }
    }
    float dv = 0.0f;
    if (dt == 1)
        dv = ((float)kBayer4[(y & 3) * 4 + (x & 3)] + 0.5f) / 16.0f - 0.5f;
    else if (dt == 2)
        dv = h2u(ui, uj, sd + fr) - 0.5f;
    if (lv >= 2) {
        float n = (float)(lv - 1);
        for (int k = 0; k < 3; k++)
            ev[k] = nr_floor(sq_sat(ev[k]) * n + 0.5f + dv) / n;
    }
    if (cb >= 1) {
        /* past 24 bits a float holds no finer steps */
        float n = nr_exp2((float)(cb < 24 ? cb : 24)) - 1.0f;
        for (int k = 0; k < 3; k++)
            ev[k] = nr_floor(sq_sat(ev[k]) * n + 0.5f + dv) / n;
    }
    float rr[3];
    for (int k = 0; k < 3; k++) {
        ev[k] = sq_sat(ev[k]);
        rr[k] = SQ_SIG_POW(g, ev[k], g->gamma, k) * tint[k];
    }
    float yl = (rr[0] + rr[1] + rr[2]) / 3.0f;
    if (g->oled_crush > 0.0f) {
        float m = sq_smooth(0.3f * g->oled_crush, 1.5f * g->oled_crush, yl);
        for (int k = 0; k < 3; k++)
            rr[k] *= m;
    }
    if (g->dead_pixels > 0.0f) {
        float hp = h2u(ui, uj, sd + 99u);
        if (hp < 0.0006f * g->dead_pixels) {
            int m = sq_f2i(hp * 1000000.0f) % 4;
            for (int k = 0; k < 3; k++)
                rr[k] = (m != 3 && k == m) ? 1.2f : 0.0f;
        }
    }
    for (int k = 0; k < 3; k++) {
        b0[q + k] = ev[k];
        b1[q + k] = rr[k];
    }
}

/* 16: per-row sums of R (row = x) into racc, 3 floats per row; i0 1 weights
 * by 1.6 x the edge alpha (b1). */
NR_KERNEL(k_rowsum)
{
    int rx = g->rx;
    float s[3] = {0.0f, 0.0f, 0.0f};
    for (int i = 0; i < rx; i++) {
        int q = x * rx + i;
        float w = a->i[0] != 0 ? 1.6f * b1[q] : 1.0f;
        s[0] += b0[q * 3] * w;
        s[1] += b0[q * 3 + 1] * w;
        s[2] += b0[q * 3 + 2] * w;
    }
    b2[3 * x] = s[0];
    b2[3 * x + 1] = s[1];
    b2[3 * x + 2] = s[2];
}

/* 17: screen average of i0 rows into avg slot i1, times f0. */
NR_KERNEL(k_avg)
{
    int o = 4 * a->i[1];
    if (a->i[1] < 0 || o + 3 >= SQ_AVG_N)
        return;
    float s[3] = {0.0f, 0.0f, 0.0f};
    for (int j = 0; j < a->i[0]; j++) {
        s[0] += b0[3 * j];
        s[1] += b0[3 * j + 1];
        s[2] += b0[3 * j + 2];
    }
    b1[o] = s[0] * a->f[0];
    b1[o + 1] = s[1] * a->f[0];
    b1[o + 2] = s[2] * a->f[0];
    b1[o + 3] = 1.0f;
}

/* 18: phosphor persistence: the brighter of R and the faded previous value.
 * b0 R, b1 prev (in and out), b2 Lin; i0 1 = a previous frame exists,
 * f0 decay. */
NR_KERNEL(k_persist)
{
    int q = (y * a->gw + x) * 3;
    for (int k = 0; k < 3; k++) {
        float v = b0[q + k];
        if (a->i[0] != 0 && a->f[0] > 0.0f)
            v = nr_fmax(v, b1[q + k] * a->f[0]);
        b2[q + k] = v;
        b1[q + k] = v;
    }
}

/* Weight of offset d in a beam spot of sigma bs cells. */
FN float sq_beam_weight(int d, float bs)
{
    return nr_exp(-0.5f * (float)(d * d) / (bs * bs));
}

/* One cell (x, y) of the beam spot from Lin (b0) into linh (b1), with the
 * weights wt[0 .. 2r] of the offsets -r .. r. */
FN void sq_beam_cell(DEV const float *b0, DEV float *b1, int rx, int x, int y, int r, THR const float *wt)
{
    int q = (y * rx + x) * 3;
    float s[3] = {0.0f, 0.0f, 0.0f}, ws = 0.0f;
    for (int d = -r; d <= r; d++) {
        float w = wt[d + r];
        int o = (y * rx + sq_ci(x + d, rx)) * 3;
        s[0] += w * b0[o];
        s[1] += w * b0[o + 1];
        s[2] += w * b0[o + 2];
        ws += w;
    }
    b1[q] = s[0] / ws;
    b1[q + 1] = s[1] / ws;
    b1[q + 2] = s[2] / ws;
}

/* Most cells the beam spot reaches on either side. */
#define SQ_BEAM_MAX 31

/* 19: horizontal beam spot, a Gaussian of sigma f0 cells over i0 cells on
 * either side (0 copies).  b0 Lin, b1 linh. */
NR_KERNEL(k_beam)
{
    int rx = g->rx;
    int q = (y * rx + x) * 3;
    int r = a->i[0] < SQ_BEAM_MAX ? a->i[0] : SQ_BEAM_MAX;
    if (r <= 0) {
        b1[q] = b0[q];
        b1[q + 1] = b0[q + 1];
        b1[q + 2] = b0[q + 2];
        return;
    }
    float wt[2 * SQ_BEAM_MAX + 1];
    for (int d = -r; d <= r; d++)
        wt[d + r] = sq_beam_weight(d, a->f[0]);
    sq_beam_cell(b0, b1, rx, x, y, r, wt);
}

/* ---------------------------------------------------------------- output pixel */

/* Most anti-aliasing samples per axis the output kernel takes (the setting
 * offers 6). */
#define SQ_MAX_SS 8

/* Mask fades and footprints of a pixel from the raster points seen at its
 * centre (uc, vc), one pixel to the right (ur, vr) and one pixel down
 * (ud, vd). */
FN void sq_mask_fade(GCST const SQG *g, float uc, float vc, float ur, float vr, float ud, float vd, THR float *fcell,
                     THR float *fphys, THR float *fpc, THR float *fpp)
{
    float dux = ur - uc, dvx = vr - vc, duy = ud - uc, dvy = vd - vc;
    float frx = (float)g->rx, fry = (float)g->ry, mc = g->mask_count, as = g->asp;
    float cpx = 1.0f / nr_fmax(nr_fmax(sq_hypot(dux * frx, dvx * fry), sq_hypot(duy * frx, dvy * fry)), 1e-6f);
    float ppx = 1.0f / nr_fmax(nr_fmax(sq_hypot(dux * mc, dvx * mc / as), sq_hypot(duy * mc, dvy * mc / as)), 1e-6f);
    *fcell = sq_mix(sq_smooth(g->lod0, g->lod1, cpx), 1.0f, g->mo);
    *fphys = sq_mix(sq_smooth(2.2f, 5.0f, ppx), 1.0f, g->mo);
    *fpc = (1.0f - 0.85f * g->mo) / cpx * 0.7f;
    *fpp = (1.0f - 0.85f * g->mo) / ppx * 0.8f;
}

/* 20: output pixel evaluation: a jittered grid of camera rays per pixel onto
 * the screen plane, the scene at every hit, the mean into F (b6); with the
 * Macro Camera the circle of confusion into Z (b7).  b0..b5 the display
 * signal buffers (lin, linh, enc, edge, rawp, avg). */
NR_KERNEL(k_main)
{
    DEV const float *lin = b0, *linh = b1, *enc = b2, *edge = b3, *rawp = b4, *avg = b5;
    float fcell = 1.0f, fphys = 1.0f, fpc = 0.0f, fpp = 0.0f;
    float fx = (float)x, fy = (float)y;
    float px0, py0, px1, py1, px2, py2, uc, vc, ur, vr, ud, vd;
    if (cam_ray(g, fx + 0.5f, fy + 0.5f, &px0, &py0) && cam_ray(g, fx + 1.5f, fy + 0.5f, &px1, &py1) &&
        cam_ray(g, fx + 0.5f, fy + 1.5f, &px2, &py2) && uv_of(g, px0, py0, &uc, &vc) && uv_of(g, px1, py1, &ur, &vr) &&
        uv_of(g, px2, py2, &ud, &vd)) {
        sq_mask_fade(g, uc, vc, ur, vr, ud, vd, &fcell, &fphys, &fpc, &fpp);
    }
    if (g->phys != 0)
        fcell = 1.0f;
    int ss = nr_clampi(g->iss, 1, SQ_MAX_SS);
    float sum[3] = {0.0f, 0.0f, 0.0f}, c[3];
    int n = ss * ss;
    if (g->adaptive != 0 && ss >= 3) {
        float lmin = 1e30f, lmax = -1e30f;
        for (int k = 0; k < 4; k++) {
            int i = (k & 1) ? ss - 1 : 0, j = (k & 2) ? ss - 1 : 0;
            ss_sample(g, SQB, x, y, i, j, ss, g->fs, fcell, fphys, fpc, fpp, c);
            float l = 0.3f * c[0] + 0.55f * c[1] + 0.15f * c[2];
            lmin = nr_fmin(lmin, l);
            lmax = nr_fmax(lmax, l);
            sum[0] += c[0];
            sum[1] += c[1];
            sum[2] += c[2];
        }
        n = 4;
        if (lmax - lmin > 0.012f + 0.03f * nr_fmax(lmin, 0.0f)) {
            for (int j = 0; j < ss; j++)
                for (int i = 0; i < ss; i++) {
                    if ((i == 0 || i == ss - 1) && (j == 0 || j == ss - 1))
                        continue;
                    ss_sample(g, SQB, x, y, i, j, ss, g->fs, fcell, fphys, fpc, fpp, c);
                    sum[0] += c[0];
                    sum[1] += c[1];
                    sum[2] += c[2];
                }
            n = ss * ss;
        }
    } else {
        for (int j = 0; j < ss; j++)
            for (int i = 0; i < ss; i++) {
                ss_sample(g, SQB, x, y, i, j, ss, g->fs, fcell, fphys, fpc, fpp, c);
                sum[0] += c[0];
                sum[1] += c[1];
                sum[2] += c[2];
            }
    }
    int q = (y * g->W + x) * 3;
    b6[q] = sum[0] / (float)n;
    b6[q + 1] = sum[1] / (float)n;
    b6[q + 2] = sum[2] / (float)n;
    if (g->cam != 0)
        b7[y * g->W + x] = cam_coc(g, fx + 0.5f, fy + 0.5f);
}

/* ---------------------------------------------------------------- optical post */

/* Clamped bilinear read of a 3-float level at pixel coordinates. */
FN void samp_lv(DEV const float *buf, int w, int h, float fx, float fy, THR float *out)
{
    float sx = nr_clampf(fx - 0.5f, 0.0f, (float)w - 1.001f);
    float sy = nr_clampf(fy - 0.5f, 0.0f, (float)h - 1.001f);
    if (!(sx == sx))
        sx = 0.0f;
    if (!(sy == sy))
        sy = 0.0f;
    int ix = (int)sx, iy = (int)sy;
    float ax = sx - (float)ix, ay = sy - (float)iy;
    int ix1 = ix + 1 < w ? ix + 1 : ix, iy1 = iy + 1 < h ? iy + 1 : iy;
    for (int k = 0; k < 3; k++) {
        float p00 = buf[(iy * w + ix) * 3 + k], p10 = buf[(iy * w + ix1) * 3 + k];
        float p01 = buf[(iy1 * w + ix) * 3 + k], p11 = buf[(iy1 * w + ix1) * 3 + k];
        out[k] = sq_mix(sq_mix(p00, p10, ax), sq_mix(p01, p11, ax), ay);
    }
}

/* Mip level lv (0 the frame, 1..3 halved with rounding up) at full-size
 * pixel coordinates. */
FN void samp_mip(GCST const SQG *g, DEV const float *l0, DEV const float *l1, DEV const float *l2,
                 DEV const float *l3, int lv, float sx, float sy, THR float *out)
{
    int w = g->W, h = g->H;
    if (lv <= 0) {
        samp_lv(l0, w, h, sx, sy, out);
        return;
    }
    w = (w + 1) / 2;
    h = (h + 1) / 2;
    if (lv == 1) {
        samp_lv(l1, w, h, sx * 0.5f, sy * 0.5f, out);
        return;
    }
    w = (w + 1) / 2;
    h = (h + 1) / 2;
    if (lv == 2) {
        samp_lv(l2, w, h, sx * 0.25f, sy * 0.25f, out);
        return;
    }
    w = (w + 1) / 2;
    h = (h + 1) / 2;
    samp_lv(l3, w, h, sx * 0.125f, sy * 0.125f, out);
}

/* 21: sensor colour-filter sampling (RGGB mosaic).  b0 T (copy of F), b1 F. */
NR_KERNEL(k_moire)
{
    int W = g->W, H = g->H;
    int q = (y * W + x) * 3;
    for (int k = 0; k < 3; k++) {
        float s = 0.0f;
        int n = 0;
        for (int dy = -1; dy <= 1; dy++)
            for (int dx = -1; dx <= 1; dx++) {
                int xx = x + dx, yy = y + dy;
                if (xx < 0 || yy < 0 || xx >= W || yy >= H)
                    continue;
                int fc = ((xx & 1) == 0 && (yy & 1) == 0) ? 0 : (((xx & 1) == 1 && (yy & 1) == 1) ? 2 : 1);
                if (fc != k)
                    continue;
                s += b0[(yy * W + xx) * 3 + k];
                n++;
            }
        float m = n > 0 ? s / (float)n : b0[q + k];
        b1[q + k] = sq_mix(b1[q + k], m, g->mo);
    }
}

/* 22: eyepiece mask over F (b0). */
NR_KERNEL(k_eyecup)
{
    int W = g->W, H = g->H;
    int q = (y * W + x) * 3;
    float R = 0.48f - 0.12f * g->eye_cup;
    float dx = ((float)x + 0.5f - (float)W * 0.5f) / (float)H, dy = ((float)y + 0.5f - (float)H * 0.5f) / (float)H;
    float m = 1.0f - sq_smooth(R - 0.035f, R + 0.01f, nr_sqrt(dx * dx + dy * dy));
    float grain = 0.0012f * (0.8f + 0.4f * h2(x / 3, y / 3, 1));
    for (int k = 0; k < 3; k++)
        b0[q + k] = b0[q + k] * m + (1.0f - m) * grain;
}

/* 23: b0 += f0 x b1. */
NR_KERNEL(k_addscaled)
{
    int q = (y * a->gw + x) * 3;
    for (int k = 0; k < 3; k++)
        b0[q + k] += a->f[0] * b1[q + k];
}

/* 24: bloom source above threshold f0, F (b0) into B (b1). */
NR_KERNEL(k_bloomsrc)
{
    int q = (y * a->gw + x) * 3;
    float yv = (b0[q] + b0[q + 1] + b0[q + 2]) / 3.0f;
    float gain = yv > a->f[0] ? (yv - a->f[0]) / (yv + 0.00001f) : 0.0f;
    for (int k = 0; k < 3; k++)
        b1[q + k] = b0[q + k] * gain;
}

/* 25: F (b0) += f0 x (0.35 near (b1) + 0.65 far (b2)). */
NR_KERNEL(k_bloomadd)
{
    int q = (y * a->gw + x) * 3;
    for (int k = 0; k < 3; k++)
        b0[q + k] += a->f[0] * (0.35f * b1[q + k] + 0.65f * b2[q + k]);
}

/* 26: 2 x 2 box downsample of b0 (i0 x i1) into b1. */
NR_KERNEL(k_down2)
{
    int w = a->i[0], h = a->i[1];
    int q = (y * a->gw + x) * 3;
    for (int k = 0; k < 3; k++) {
        float s = 0.0f;
        for (int j = 0; j < 2; j++)
            for (int i = 0; i < 2; i++)
                s += b0[(sq_ci(2 * y + j, h) * w + sq_ci(2 * x + i, w)) * 3 + k];
        b1[q + k] = s * 0.25f;
    }
}

/* 27: depth-of-field gather.  b0 F, b1..b3 mip levels, b4 Z (circle of
 * confusion, pixels), b5 result. */
NR_KERNEL(k_dof)
{
    int W = g->W, H = g->H;
    int q = y * W + x;
    float r = b4[q];
    if (!(r >= 0.5f)) {
        b5[q * 3] = b0[q * 3];
        b5[q * 3 + 1] = b0[q * 3 + 1];
        b5[q * 3 + 2] = b0[q * 3 + 2];
        return;
    }
    int N = g->dofN > 0 ? g->dofN : 1;
    float spacing = r * nr_sqrt(SQ_PI / (float)N);
    float lev = nr_fmin(nr_log2(nr_fmax(0.6f * spacing, 1.0f)), 3.0f);
    int l0 = (int)lev;
    float lf = lev - (float)l0;
    float pcx = ((float)x + 0.5f - (float)W * 0.5f) / (float)H, pcy = ((float)y + 0.5f - (float)H * 0.5f) / (float)H;
    float cex = 1.5f * g->cateye * pcx, cey = 1.5f * g->cateye * pcy;
    float cel = nr_sqrt(cex * cex + cey * cey);
    if (cel > 0.85f) {
        cex *= 0.85f / cel;
        cey *= 0.85f / cel;
        cel = 0.85f;
    }
    float jit = h2(x, y, 4242);
    float acc[3] = {0.0f, 0.0f, 0.0f}, ws = 0.0f;
    for (int i = 0; i < N; i++) {
        float rad = nr_sqrt(((float)i + jit) / (float)N), an = (float)i * 2.39996323f;
        float ux = rad * nr_cos(an), uy = rad * nr_sin(an);
        if (g->bokeh == 2) {
            float sa = nr_fmod(an, 1.04719755f);
            float s = 0.8660254f / nr_cos(sa - 0.52359878f);
            ux *= s;
            uy *= s;
        } else if (g->bokeh == 1) {
            ux *= 0.62f;
        }
        if (cel > 0.0001f) {
            float tx = ux + cex, ty = uy + cey;
            if (tx * tx + ty * ty > 1.0f)
                continue;
        }
        float px = (float)x + 0.5f + ux * r, py = (float)y + 0.5f + uy * r;
        float c[3];
        samp_mip(g, b0, b1, b2, b3, l0, px, py, c);
        if (lf > 0.01f && l0 < 3) {
            float c2[3];
            samp_mip(g, b0, b1, b2, b3, l0 + 1, px, py, c2);
            for (int k = 0; k < 3; k++)
                c[k] = sq_mix(c[k], c2[k], lf);
        }
        float w = 1.0f + g->pop * sq_smooth(0.45f, 2.0f, 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]) * 3.0f;
        for (int k = 0; k < 3; k++)
            acc[k] += c[k] * w;
        ws += w;
    }
    for (int k = 0; k < 3; k++)
        b5[q * 3 + k] = ws > 0.0f ? acc[k] / ws : b0[q * 3 + k];
}

/* 28: centre-weighted luminance of frame row x into racc (2 floats per row). */
NR_KERNEL(k_rowlum)
{
    int W = g->W, H = g->H;
    float dy = ((float)x + 0.5f - (float)H * 0.5f) / (float)H;
    float s = 0.0f, sw = 0.0f;
    for (int i = 0; i < W; i++) {
        float dx = ((float)i + 0.5f - (float)W * 0.5f) / (float)H;
        float w = nr_fmax(1.0f - 1.6f * (dx * dx + dy * dy), 0.1f);
        int q = (x * W + i) * 3;
        s += w * (0.2126f * b0[q] + 0.7152f * b0[q + 1] + 0.0722f * b0[q + 2]);
        sw += w;
    }
    b1[2 * x] = s;
    b1[2 * x + 1] = sw;
}

/* 29: auto-exposure gain into avg[SQ_AVG_EXP].  b0 racc, b1 avg; i0 rows,
 * i1 frames with an avg slot. */
NR_KERNEL(k_autoexp)
{
    float s = 0.0f, sw = 0.0f;
    for (int j = 0; j < a->i[0]; j++) {
        s += b0[2 * j];
        sw += b0[2 * j + 1];
    }
    float mean = s / nr_fmax(sw, 0.000001f);
    float l0 = 0.2126f * b1[0] + 0.7152f * b1[1] + 0.0722f * b1[2];
    float hs = 0.0f, hw = 0.0f;
    int nf = a->i[1] < 6 ? a->i[1] : 6;
    for (int k = 0; k < nf; k++) {
        float wk = 1.0f / (1.0f + 0.8f * (float)k);
        hs += wk * (0.2126f * b1[4 * k] + 0.7152f * b1[4 * k + 1] + 0.0722f * b1[4 * k + 2]);
        hw += wk;
    }
    float est = (hw > 0.0f && l0 > 0.000001f) ? mean * (hs / hw) / l0 : mean;
    float gain = nr_clampf(g->ae_target / nr_fmax(est, 0.00001f), 0.125f, 8.0f);
    b1[SQ_AVG_EXP] = nr_pow(gain, g->ae_amt);
}

/* 30: camera response: exposure, chromatic aberration, vignette, sensor
 * noise and the highlight shoulder.  b0 F, b1 T (copy of F), b2 avg;
 * i0 1 = auto exposure, f0 exposure gain, f1 aberration, f2 vignette, f3 noise. */
NR_KERNEL(k_cam)
{
    int W = g->W, H = g->H;
    int q = (y * W + x) * 3;
    float v[3] = {b0[q], b0[q + 1], b0[q + 2]};
    float ex = a->f[0];
    if (a->i[0] != 0)
        ex *= b2[SQ_AVG_EXP];
    float dx = ((float)x + 0.5f - (float)W * 0.5f) / (float)H, dy = ((float)y + 0.5f - (float)H * 0.5f) / (float)H;
    float r2 = dx * dx + dy * dy;
    float ca = a->f[1];
    if (ca > 0.0f) {
        for (int k = 0; k < 3; k += 2) {
            float sc = k == 0 ? 1.0f + ca : 1.0f - ca;
            int xx = nr_clampi(sq_f2i((float)W * 0.5f + dx * sc * (float)H), 0, W - 1);
            int yy = nr_clampi(sq_f2i((float)H * 0.5f + dy * sc * (float)H), 0, H - 1);
            v[k] = b1[(yy * W + xx) * 3 + k];
        }
    }
    float gg = ex * (1.0f - a->f[2] * 0.55f * r2 * 2.0f);
    float cn = a->f[3];
    NR_U32 fr = (NR_U32)g->frame, sd = (NR_U32)g->iseed;
    for (int k = 0; k < 3; k++) {
        float s = v[k] * gg;
        if (cn > 0.0f) {
            NR_U32 uk = (NR_U32)k;
            float n = h2u((NR_U32)x, (NR_U32)y, sd * 31u + fr * 3u + uk) + h2u((NR_U32)x, (NR_U32)y, 1777u + fr + 7u * uk) - 1.0f;
            s += cn * 0.035f * nr_sqrt(nr_fmax(s, 0.0f) + 0.0015f) * n * 1.7f;
        }
        s = nr_fmax(s, 0.0f);
        if (s > 0.8f)
            s = 0.8f + 0.2f * (1.0f - nr_exp(-(s - 0.8f) / 0.2f));
        b0[q + k] = s;
    }
}

/* 31: F to the host image.  b0 F, b1 host buffer; i0 top-row offset, i1 row
 * stride (negative bottom-up), i2 components, i3 1 = linear, i4, i5 position
 * of the image's first pixel inside F. */
NR_KERNEL(k_encode)
{
    int sx = x + a->i[4], sy = y + a->i[5];
    int o = a->i[0] + y * a->i[1] + x * a->i[2];
    int comps = a->i[2];
    if (sx < 0 || sy < 0 || sx >= g->W || sy >= g->H) {
        for (int k = 0; k < comps; k++)
            b1[o + k] = 0.0f;
        return;
    }
    int q = (sy * g->W + sx) * 3;
    for (int k = 0; k < 3; k++) {
        float v = b0[q + k], d;
        if (a->i[3] != 0)
            d = v;
        else if (!(v > 0.0f))
            d = 0.0f;
        else if (v <= 0.0031308f)
            d = 12.92f * v;
        else
            d = 1.055f * nr_pow(v, 1.0f / 2.4f) - 0.055f;
        b1[o + k] = d;
    }
    if (comps == 4)
        b1[o + 3] = 1.0f;
}

/* Kernel ids: the order of this list. */
#define SQ_KERNEL_LIST(X)                                                                            \
    X(k_decode) X(k_fill) X(k_sig) X(k_yiq) X(k_boxh) X(k_boxv) X(k_boxhs) X(k_boxvs) X(k_copych)   \
    X(k_vhs) X(k_lum) X(k_box3v) X(k_sobel) X(k_dilate) X(k_neon) X(k_resp) X(k_rowsum) X(k_avg)     \
    X(k_persist) X(k_beam) X(k_main) X(k_moire) X(k_eyecup) X(k_addscaled) X(k_bloomsrc)            \
    X(k_bloomadd) X(k_down2) X(k_dof) X(k_rowlum) X(k_autoexp) X(k_cam) X(k_encode)
