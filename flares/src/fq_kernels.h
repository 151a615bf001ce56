/* NARV Flares kernels, in the common subset of C and the Metal Shading
 * Language (compiled at run time as Metal; the C build runs the same text on
 * the CPU emulation backend).
 *
 *   id  kernel    grid             buffers
 *   0   k_flare   w x h            b0 primitives (164 floats each), b1 tile
 *                                  bins, b2 dust sources (6 floats each),
 *                                  b3 source image, b4 output image,
 *                                  b5 markers (8 floats each)
 *   1   k_reduce  columns x rows   b0 source image, b1 cells (8 floats each)
 *
 * Images are addressed from their first row, which is the bottom row: pixel
 * (x, y) starts at float y * row stride + x * components. */
#ifndef FQ_KERNELS_H
#define FQ_KERNELS_H

/* Parameter block (buffer index 10), 72 bytes. */
typedef struct FQGP {
    int w;
    int h;
    int np;
    int nds;
    int tx;
    int binned;
    int dseed;
    int view;
    int blend;
    int scomps;
    int dcomps;
    int srs;
    int drs;
    float dustAmt;
    float dustCs;
    float eR;
    int nmk;
    int cell;
} FQGP;

#define NR_P FQGP
#include "nr_prelude.h"

/* Shared by make_bins, which sorts primitives into tiles, and k_flare, which looks the tile of a
   pixel up. Both sides have to be built with the same value, or pixels would read the list of
   another tile. */
#define FQ_TILE 32
#define FQ_NRAYS 48
#define FQ_TAU 6.28318530717958647692f
#define FQ_PI 3.14159265358979323846f

/* Slots of one primitive in its 164-float GPU form. */
#define KQ_TYPE 0
#define KQ_X0 1
#define KQ_Y0 2
#define KQ_X1 3
#define KQ_Y1 4
#define KQ_CX 5
#define KQ_CY 6
#define KQ_COL 7
#define KQ_A 10
#define KQ_P 11
#define KQ_N 19
#define KQ_ANG 20
/* Three arrays of FQ_NRAYS entries follow each other from slot 20: angles at 20, lengths at 20 +
   48 = 68, strengths at 68 + 48 = 116, and the primitive ends at 116 + 48 = 164. A change of the
   ray limit moves all of these. */
#define KQ_LEN 68
#define KQ_AMP 116
#define KQ_SIZE 164

FN float fqk_clamp(float v, float a, float b)
{
    return v < a ? a : (v > b ? b : v);
}

/* The edges may be given in falling order, as the iris fill in fqk_prim does: numerator and
   denominator then both change sign, and the result runs from 1 at the smaller edge down to 0 at
   the larger one. Equal edges would divide by zero. */
FN float fqk_smooth01(float e0, float e1, float x)
{
    float t = fqk_clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

FN NR_U32 fqk_hash(NR_U32 x)
{
    return nr_hmix(x);
}

FN float fqk_hrand(NR_U32 seed, NR_U32 a, NR_U32 b)
{
    NR_U32 h = fqk_hash(seed * 0x9E3779B1u ^ fqk_hash(a * 0x85EBCA77u ^ fqk_hash(b + 0x27d4eb2fu)));
    /* Keeps the top 24 bits, which a float holds exactly, so the result lies in 0 up to but not
       including 1 and cannot round up to 1. */
    return (float)(h >> 8) * (1.0f / 16777216.0f);
}

/* Index of the ray sector nearest to angle phi, kept well inside the int
 * range (a rotation that is huge, infinite or NaN gives a defined index). */
FN int fqk_sector(float phi, float rot, float sector)
{
    float k = nr_floor((phi - rot) / sector + 0.5f);
    if (!(k == k))
        return 0;
    return (int)fqk_clamp(k, -1048576.0f, 1048576.0f);
}

/* Adds the light of one primitive at pixel (x, y) into o. */
FN void fqk_prim(DEV const float *q, int x, int y, THR float *o)
{
    float dx = (float)x + 0.5f - q[KQ_CX];
    float dy = (float)y + 0.5f - q[KQ_CY];
    float r = nr_sqrt(dx * dx + dy * dy);
    float a = q[KQ_A];
    DEV const float *col = q + KQ_COL;
    DEV const float *p = q + KQ_P;
    int type = (int)q[KQ_TYPE];
    if (type == 0) {
        float qq = r * p[0];
        float s1 = 1.0f + qq * qq;
        float core = 1.0f / (s1 * nr_sqrt(s1));
        float wide = 0.30f * nr_exp(-0.25f * qq) + 0.10f * nr_exp(-r * p[1]);
        /* Whitens the middle of the glow. At the centre core is 1 and hot 0.6, so each channel
           gets 0.4 of its colour plus 0.6 of white; further out hot falls with the square of core
           and the pure colour returns. */
        float hot = 0.6f * core * core;
        for (int c = 0; c < 3; c++)
            o[c] += a * (core * (col[c] * (1.0f - hot) + hot) + wide * col[c]);
    } else if (type == 1) {
        for (int c = 0; c < 3; c++) {
            /* The factor 1 - c is 1, 0 and -1 for red, green and blue, so with p[2] = 0.1 the red
               ring sits 10 percent outside the green one and the blue ring 10 percent inside. */
            float qq = (r - p[0] * (1.0f + p[2] * (float)(1 - c))) * p[1];
            o[c] += a * col[c] * nr_exp(-qq * qq);
        }
    } else if (type == 4) {
        float q0 = (r - p[0]) * p[1];
        float q1 = (r - 1.7f * p[0]) * p[1] * 0.66f;
        float v = a * (nr_exp(-q0 * q0) + 0.4f * nr_exp(-q1 * q1));
        for (int c = 0; c < 3; c++)
            o[c] += v * col[c];
    } else if (type == 3) {
        float t1 = dy * p[1];
        float e1 = nr_exp(-t1 * t1);
        float qq = 0.2f * dy * p[1];
        float e2 = nr_exp(-qq * qq);
        float ax = nr_fabs(dx);
        float v = a * (e1 * (0.7f * nr_exp(-ax * p[0]) + 0.3f * nr_exp(-ax * p[2])) +
                       0.22f * e2 * nr_exp(-1.6f * ax * p[0]));
        for (int c = 0; c < 3; c++)
            o[c] += v * col[c];
    } else if (type == 2) {
        int n = (int)q[KQ_N];
        if (r < 0.5f || n < 1)
            return;
        float phi = nr_atan2(dy, dx);
        int k = fqk_sector(phi, p[0], p[1]);
        float v = 0.0f;
        /* Ray angles may differ from the even spacing, so the nearest sector and both neighbours
           are tried. The double modulo on the next line keeps the index in range for negative j:
           with n = 6, -1 becomes 5. */
        for (int j = k - 1; j <= k + 1; j++) {
            int i = ((j % n) + n) % n;
            float d = phi - q[KQ_ANG + i];
            /* Brings the difference to the nearest turn, -pi to pi. A cosine of zero or less then
               means the pixel lies behind the light for this ray, and it is skipped so that the
               ray shows on one side only. */
            d -= FQ_TAU * nr_floor(d / FQ_TAU + 0.5f);
            float cd = nr_cos(d);
            if (cd <= 0.0f)
                continue;
            float along = r * cd;
            float perp = r * nr_fabs(nr_sin(d));
            float xl = along / q[KQ_LEN + i];
            if (xl >= 1.0f)
                continue;
            float tw = p[2] * (1.0f + 1.5f * xl);
            float e = perp / tw;
            float fall = (1.0f - xl) * (1.0f - xl) * (0.3f + 0.7f / (1.0f + along * p[3]));
            v += q[KQ_AMP + i] * nr_exp(-e * e) * fall;
        }
        if (v > 0.0f)
            for (int c = 0; c < 3; c++)
                o[c] += a * v * col[c];
    } else if (type == 6) {
        float t = (r - p[0]) * p[1];
        if (t < -2.2f || t > 2.2f || r < 0.001f)
            return;
        float cs = (dx * p[2] + dy * p[3]) / r;
        float arc = p[4] + (1.0f - p[4]) * fqk_smooth01(-0.3f, 0.9f, cs);
        float env = nr_exp(-1.2f * t * t) * arc;
        float st = fqk_clamp(0.8f * t, -1.0f, 1.0f);
        /* Turns the place across the arc into a hue. At the inner edge st is -1 and the hue 0.68,
           close to the blue peak at 2/3; at the outer edge st is 1 and the hue 0, where red peaks. */
        float hh = fqk_clamp(0.34f * (1.0f - st), 0.0f, 0.72f);
        for (int c = 0; c < 3; c++) {
            float sp = fqk_clamp(0.5f + 0.5f * nr_cos(FQ_TAU * (hh - (float)c / 3.0f)), 0.0f, 1.0f);
            o[c] += a * env * sp * col[c];
        }
    } else if (type == 5) {
        float R = p[0];
        if ((int)q[KQ_N] >= 3) {
            float aa = nr_atan2(dy, dx) - p[1];
            /* Folds the angle into one side of the polygon, measured from the middle of that side.
               There cos(m) is 1 and the edge lies at p[0] * p[5]; toward the corners the cosine
               shrinks and R grows, which makes the side straight. */
            float m = aa - p[4] * nr_floor(aa / p[4]) - 0.5f * p[4];
            R = p[0] * p[5] / nr_cos(m);
        }
        for (int c = 0; c < 3; c++) {
            float k3 = c == 0 ? 1.0f + p[3] : (c == 1 ? 1.0f : 1.0f - p[3]);
            float qq = r / (R * k3);
            if (qq > 1.0f + p[2])
                continue;
            float q2 = qq * qq;
            float fill = 0.3f + 0.7f * q2 * q2;
            float edge = fqk_smooth01(1.0f + p[2], 1.0f - p[2], qq);
            o[c] += a * col[c] * fill * edge;
        }
    }
}

/* Glass dust texture at (x, y), cells of cs pixels; at most 1.5. */
FN float fqk_dust_tex(float x, float y, float cs, NR_U32 seed)
{
    int cx = (int)nr_floor(x / cs);
    int cy = (int)nr_floor(y / cs);
    float v = 0.0f;
    /* Scratches have a half length of at most 2.6 cells, so cells up to three away can reach this
       pixel. Specks die out within a cell, so the test below takes them from the nine nearest
       cells only. The added constants 1 to 10 give each property its own random draw. */
    for (int j = cy - 3; j <= cy + 3; j++) {
        for (int i = cx - 3; i <= cx + 3; i++) {
            NR_U32 ki = (NR_U32)i * 7919u;
            NR_U32 uj = (NR_U32)j;
            if (i - cx >= -1 && i - cx <= 1 && j - cy >= -1 && j - cy <= 1 &&
                fqk_hrand(seed, ki + 1u, uj) < 0.32f) {
                float sx = ((float)i + fqk_hrand(seed, ki + 2u, uj)) * cs;
                float sy = ((float)j + fqk_hrand(seed, ki + 3u, uj)) * cs;
                float u = fqk_hrand(seed, ki + 4u, uj);
                float rad = cs * (0.03f + 0.16f * u * u) + 0.6f;
                float ddx = x - sx;
                float ddy = y - sy;
                float d2 = (ddx * ddx + ddy * ddy) / (rad * rad);
                if (d2 < 9.0f) {
                    float ring = 0.6f + 0.4f * fqk_smooth01(0.3f, 1.0f, d2);
                    v += (0.25f + 0.75f * fqk_hrand(seed, ki + 5u, uj)) * nr_exp(-d2) * ring;
                }
            }
            if (fqk_hrand(seed, ki + 6u, uj) < 0.07f) {
                float sx = ((float)i + fqk_hrand(seed, ki + 7u, uj)) * cs;
                float sy = ((float)j + fqk_hrand(seed, ki + 8u, uj)) * cs;
                float ang = fqk_hrand(seed, ki + 9u, uj) * FQ_PI;
                float ux = nr_cos(ang);
                float uy = nr_sin(ang);
                float hl = cs * (0.6f + 2.0f * fqk_hrand(seed, ki + 10u, uj));
                float dx = x - sx;
                float dy = y - sy;
                float t = fqk_clamp(dx * ux + dy * uy, -hl, hl);
                float ex = dx - t * ux;
                float ey = dy - t * uy;
                float th = 0.015f * cs + 0.45f;
                float d2 = (ex * ex + ey * ey) / (th * th);
                if (d2 < 9.0f) {
                    float tt = t / hl;
                    v += 0.55f * nr_exp(-d2) * (1.0f - 0.7f * tt * tt);
                }
            }
        }
    }
    return nr_fmin(v, 1.5f);
}

/* Burned light markers over a finished pixel: a ring of radius R with four
 * arms from 1.35 R to 2.4 R, and a dark outline. */
FN void fqk_marks(DEV const float *mk, int count, int x, int y, THR float *px)
{
    for (int i = 0; i < count; i++) {
        DEV const float *m = mk + i * 8;
        float dx = (float)x + 0.5f - m[0];
        float dy = (float)y + 0.5f - m[1];
        float R = m[2];
        float lw = m[3];
        float th = 0.5f * lw;
        float ax = nr_fabs(dx);
        float ay = nr_fabs(dy);
        /* Cheap way out for pixels the marker cannot touch. The arms end at 2.4 R, and the outline
           reaches 0.5 + 1.2 = 1.7 line widths from a stroke, while this box allows 2.6 R plus two
           line widths. */
        if (ax > 2.6f * R + 4.0f * th || ay > 2.6f * R + 4.0f * th)
            continue;
        float e0 = nr_fabs(nr_sqrt(dx * dx + dy * dy) - R);
        float ex = nr_fmax(nr_fmax(1.35f * R - ax, ax - 2.4f * R), 0.0f);
        float e1 = nr_sqrt(ex * ex + dy * dy);
        float ey = nr_fmax(nr_fmax(1.35f * R - ay, ay - 2.4f * R), 0.0f);
        float e2 = nr_sqrt(ey * ey + dx * dx);
        float e = nr_fmin(e0, nr_fmin(e1, e2));
        if (e <= th) {
            px[0] = m[4];
            px[1] = m[5];
            px[2] = m[6];
        } else if (e <= th + 1.2f * lw) {
            px[0] *= 0.25f;
            px[1] *= 0.25f;
            px[2] *= 0.25f;
        }
    }
}

/* The flare, the glass dust and the composite over the source, one output
 * pixel per thread. */
NR_KERNEL(k_flare)
{
    if (x >= g->w || y >= g->h)
        return;
    float o[3];
    o[0] = 0.0f;
    o[1] = 0.0f;
    o[2] = 0.0f;
    if (g->binned) {
        int t = (y / FQ_TILE) * g->tx + x / FQ_TILE;
        int s0 = (int)b1[t];
        int s1 = (int)b1[t + 1];
        for (int e = s0; e < s1; e++) {
            DEV const float *q = b0 + (int)b1[e] * KQ_SIZE;
            /* A tile lists primitives that touch it anywhere, so the pixel itself is tested
               against the box again. This gives the binned and the plain loop the same set of
               primitives for each pixel. */
            if (y >= (int)q[KQ_Y0] && y < (int)q[KQ_Y1] && x >= (int)q[KQ_X0] && x < (int)q[KQ_X1])
                fqk_prim(q, x, y, o);
        }
    } else {
        for (int k = 0; k < g->np; k++) {
            DEV const float *q = b0 + k * KQ_SIZE;
            if (y >= (int)q[KQ_Y0] && y < (int)q[KQ_Y1] && x >= (int)q[KQ_X0] && x < (int)q[KQ_X1])
                fqk_prim(q, x, y, o);
        }
    }
    if (g->nds > 0 && g->dustAmt > 0.0f) {
        float px = (float)x + 0.5f;
        float py = (float)y + 0.5f;
        float Es = 0.0f;
        float E0 = 0.0f;
        float E1 = 0.0f;
        float E2 = 0.0f;
        for (int k = 0; k < g->nds; k++) {
            DEV const float *d = b2 + k * 6;
            float ddx = px - d[0];
            float ddy = py - d[1];
            float e = d[2] / (1.0f + (ddx * ddx + ddy * ddy) * g->eR);
            Es += e;
            E0 += e * d[3];
            E1 += e * d[4];
            E2 += e * d[5];
        }
        /* The texture visits 49 cells per pixel, so it is skipped where the summed light is too
           weak to make the dust visible. */
        if (Es * g->dustAmt >= 0.0015f) {
            float t = fqk_dust_tex(px, py, g->dustCs, (NR_U32)g->dseed);
            if (t > 0.0f) {
                o[0] += g->dustAmt * 0.5f * t * E0;
                o[1] += g->dustAmt * 0.5f * t * E1;
                o[2] += g->dustAmt * 0.5f * t * E2;
            }
        }
    }
    DEV const float *S = b3 + y * g->srs + x * g->scomps;
    DEV float *D = b4 + y * g->drs + x * g->dcomps;
    float r[3];
    if (g->view == 1) {
        r[0] = o[0];
        r[1] = o[1];
        r[2] = o[2];
    } else {
        for (int c = 0; c < 3; c++)
            r[c] = g->blend == 1 ? S[c] + o[c] : S[c] + o[c] * (1.0f - fqk_clamp(S[c], 0.0f, 1.0f));
    }
    if (g->nmk > 0)
        fqk_marks(b5, g->nmk, x, y, r);
    D[0] = r[0];
    D[1] = r[1];
    D[2] = r[2];
    if (g->dcomps == 4)
        D[3] = (g->view != 1 && g->scomps == 4) ? S[3] : 1.0f;
}

/* Luminance of a pixel for the light grid: non-numbers and values above 1e30
 * count as 0. */
FN float fqk_cell_luma(DEV const float *p)
{
    float l = 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
    /* Written as a negated comparison because each comparison with a NaN is false, so NaN lands
       here together with positive infinity. Negative results pass, and k_reduce raises them to 0
       itself. */
    if (!(l <= 1e30f))
        l = 0.0f;
    return l;
}

FN float fqk_cell_fix(float v)
{
    return (v <= 1e30f) ? v : 0.0f;
}

/* One light-grid cell: maximum and mean luminance, colour and centre of the
 * brightest pixel, and the count of pixels at least half as bright. */
NR_KERNEL(k_reduce)
{
    int W = g->w;
    int H = g->h;
    int cs = g->cell;
    int comps = g->scomps;
    int srs = g->srs;
    int cols = (W + cs - 1) / cs;
    int x0 = x * cs;
    int y0 = y * cs;
    int x1 = x0 + cs < W ? x0 + cs : W;
    int y1 = y0 + cs < H ? y0 + cs : H;
    /* Starting below zero makes the first pixel win even in a black cell, so colour and position
       come from a real pixel. Among equal pixels the first one in row order stays, as the test
       below is strictly greater. */
    float mx = -1.0f;
    float sum = 0.0f;
    int cnt = 0;
    float cr = 0.0f;
    float cg = 0.0f;
    float cb = 0.0f;
    float px = (float)x0 + 0.5f;
    float py = (float)y0 + 0.5f;
    for (int yy = y0; yy < y1; yy++) {
        for (int xx = x0; xx < x1; xx++) {
            DEV const float *p = b0 + yy * srs + xx * comps;
            float l = fqk_cell_luma(p);
            if (l < 0.0f)
                l = 0.0f;
            sum += l;
            cnt += 1;
            if (l > mx) {
                mx = l;
                cr = p[0];
                cg = p[1];
                cb = p[2];
                px = (float)xx + 0.5f;
                py = (float)yy + 0.5f;
            }
        }
    }
    float half = 0.5f * mx;
    float bright = 0.0f;
    for (int yy = y0; yy < y1; yy++) {
        for (int xx = x0; xx < x1; xx++) {
            float l = fqk_cell_luma(b0 + yy * srs + xx * comps);
            /* The second condition matters for black cells: there half is 0, and without it each
               pixel would count as bright. */
            if (l >= half && l > 0.0f)
                bright += 1.0f;
        }
    }
    DEV float *o = b1 + (y * cols + x) * 8;
    o[0] = mx < 0.0f ? 0.0f : mx;
    o[1] = cnt > 0 ? sum / (float)cnt : 0.0f;
    o[2] = fqk_cell_fix(cr);
    o[3] = fqk_cell_fix(cg);
    o[4] = fqk_cell_fix(cb);
    o[5] = px;
    o[6] = py;
    o[7] = bright;
}

#define FQ_KERNEL_LIST(X) X(k_flare) X(k_reduce)

#endif /* FQ_KERNELS_H */
