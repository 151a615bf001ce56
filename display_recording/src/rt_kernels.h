/* Recording-look kernels: the look family of the plug-in's kernel text.
 *
 * Written in the common subset of C and the Metal Shading Language: compiled
 * at run time as Metal, and by the host compiler as C for the CPU emulation
 * backend (thunks).  The screen family follows this family in the same text.
 *
 * Frame geometry (three ints): top = float offset of the top row's first
 * pixel, step = floats from one row to the next going down (negative for
 * bottom-up images), comps = 3 or 4.  Pixel (x, y), y from the top, component
 * c, is at top + y * step + x * comps + c.
 *
 *   id kernel   grid      buffers
 *   0  k_dsh    gw x H    b0 frame, b1 x table, b2 temporary (gw x H x 3)
 *   1  k_dsv    gw x gh   b0 temporary, b1 y table, b2 planes
 *   2  k_up     W x H     b0 source, b1 planes, b2 x up table, b3 y up table, b4 out
 *   3  k_ov     union box b0 out frame, b1 batches (11 floats), b2 segments (5 floats)
 *   4  k_fsm    sw x sh   b0 source, b1 small copy, b2 framing block
 *   5  k_frame  W x H     b0 source, b1 small copy, b2 framing block, b3 out
 */

/* Parameter block of the look kernels (buffer index 10). */
typedef struct RTGP {
    int W;
    int H;
    int gw;
    int gh;
} RTGP;

#define NR_P RTGP
#include "nr_prelude.h"

FN float rk_lerp(float a, float b, float t)
{
    return a + (b - a) * t;
}

FN float rk_clamp(float v, float a, float b)
{
    return v < a ? a : (v > b ? b : v);
}

/* Sample position clamp that also sends a non-number to the low end. */
FN float rk_clamp_pos(float v, float hi)
{
    return v >= 0.0f ? (v > hi ? hi : v) : 0.0f;
}

/* Bilinear RGB sample at pixel coordinates (pixel centres at +0.5). */
FN void rk_srcbil(DEV const float *b, int top, int rstep, int comps, int w, int h, float fx, float fy,
                  THR float *out)
{
    float sx = rk_clamp_pos(fx - 0.5f, (float)(w - 1));
    float sy = rk_clamp_pos(fy - 0.5f, (float)(h - 1));
    int x0 = (int)nr_floor(sx);
    int y0 = (int)nr_floor(sy);
    int x1 = x0 + 1 < w ? x0 + 1 : w - 1;
    int y1 = y0 + 1 < h ? y0 + 1 : h - 1;
    float tx = sx - (float)x0;
    float ty = sy - (float)y0;
    int r0 = top + y0 * rstep;
    int r1 = top + y1 * rstep;
    for (int c = 0; c < 3; c++) {
        float p00 = b[r0 + x0 * comps + c];
        float p10 = b[r0 + x1 * comps + c];
        float p01 = b[r1 + x0 * comps + c];
        float p11 = b[r1 + x1 * comps + c];
        out[c] = rk_lerp(rk_lerp(p00, p10, tx), rk_lerp(p01, p11, tx), ty);
    }
}

/* Coverage of one capsule (segment with radius) at a pixel centre; the CPU
 * stamp painter uses the same expression. */
FN float rk_capsule(float px, float py, float x0, float y0, float x1, float y1, float r)
{
    float dx = x1 - x0;
    float dy = y1 - y0;
    float l2 = dx * dx + dy * dy;
    float t = 0.0f;
    if (l2 > 1e-6f) {
        t = ((px - x0) * dx + (py - y0) * dy) / l2;
        t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
    }
    float qx = x0 + t * dx - px;
    float qy = y0 + t * dy - py;
    float c = r - nr_sqrt(qx * qx + qy * qy) + 0.5f;
    return c < 0.0f ? 0.0f : (c > 1.0f ? 1.0f : c);
}

/* 0: horizontal area pass.  i0 top, i1 step, i2 comps, i3 region x0, i4 taps.
 * b1 = [start | count | weights] for gw raster columns. */
NR_KERNEL(k_dsh)
{
    int gw = g->gw;
    int taps = a->i[4];
    int st = (int)b1[x];
    int n = (int)b1[gw + x];
    int wo = 2 * gw + x * taps;
    int row = a->i[0] + y * a->i[1];
    float r = 0.0f, gr = 0.0f, bl = 0.0f;
    for (int k = 0; k < n; k++) {
        float w = b1[wo + k];
        int o = row + (a->i[3] + st + k) * a->i[2];
        r += w * b0[o];
        gr += w * b0[o + 1];
        bl += w * b0[o + 2];
    }
    int q = (y * gw + x) * 3;
    b2[q] = r;
    b2[q + 1] = gr;
    b2[q + 2] = bl;
}

/* 1: vertical area pass into R, G, B planes.  i0 plane-set offset, i1 taps.
 * b1 = [start | count | weights] for gh raster lines. */
NR_KERNEL(k_dsv)
{
    int gw = g->gw;
    int gh = g->gh;
    int taps = a->i[1];
    int st = (int)b1[y];
    int n = (int)b1[gh + y];
    int wo = 2 * gh + y * taps;
    float r = 0.0f, gr = 0.0f, bl = 0.0f;
    for (int k = 0; k < n; k++) {
        float w = b1[wo + k];
        int o = ((st + k) * gw + x) * 3;
        r += w * b0[o];
        gr += w * b0[o + 1];
        bl += w * b0[o + 2];
    }
    int np = gw * gh;
    int o = a->i[0] + y * gw + x;
    b2[o] = r;
    b2[o + np] = gr;
    b2[o + 2 * np] = bl;
}

/* 2: raster back into the frame, mixed over the source.  i0..i2 source
 * geometry, i3..i5 out geometry, i6 region x0, i7 region width, f0 mix.
 * b2 = [xi | xf] (rw each), b3 = [j0 | j1 | fy] (H each). */
NR_KERNEL(k_up)
{
    int gw = g->gw;
    int H = g->H;
    int np = gw * g->gh;
    int rx0 = a->i[6];
    int rw = a->i[7];
    float amt = a->f[0];
    float rs[3] = {0.0f, 0.0f, 0.0f};
    if (x >= rx0 && x < rx0 + rw) {
        int xx = x - rx0;
        int i0 = (int)b2[xx];
        int i1 = i0 + 1 < gw ? i0 + 1 : gw - 1;
        float fx = b2[rw + xx];
        int j0 = (int)b3[y];
        int j1 = (int)b3[H + y];
        float fy = b3[2 * H + y];
        for (int c = 0; c < 3; c++) {
            int pl = c * np;
            float top = rk_lerp(b1[pl + j0 * gw + i0], b1[pl + j0 * gw + i1], fx);
            float bot = rk_lerp(b1[pl + j1 * gw + i0], b1[pl + j1 * gw + i1], fx);
            rs[c] = rk_lerp(top, bot, fy);
        }
    }
    int s = a->i[0] + y * a->i[1] + x * a->i[2];
    int o = a->i[3] + y * a->i[4] + x * a->i[5];
    for (int c = 0; c < 3; c++)
        b4[o + c] = rk_lerp(b0[s + c], rs[c], amt);
    if (a->i[5] == 4)
        b4[o + 3] = a->i[2] == 4 ? b0[s + 3] : 1.0f;
}

/* 3: crisp stamp and display, composited in place over the union box.
 * i0..i2 out geometry, i3 box x0, i4 box y0, i5 batch count.
 * Batch: first, count, x0, y0, x1, y1 (end exclusive), r, g, b, opacity, pad.
 * Segment: x0, y0, x1, y1, radius (frame pixels, y down). */
NR_KERNEL(k_ov)
{
    int X = a->i[3] + x;
    int Y = a->i[4] + y;
    float px = (float)X + 0.5f;
    float py = (float)Y + 0.5f;
    int o = a->i[0] + Y * a->i[1] + X * a->i[2];
    float c0 = b0[o], c1 = b0[o + 1], c2 = b0[o + 2];
    int changed = 0;
    for (int bi = 0; bi < a->i[5]; bi++) {
        int bb = bi * 11;
        if (X < (int)b1[bb + 2] || Y < (int)b1[bb + 3] || X >= (int)b1[bb + 4] || Y >= (int)b1[bb + 5])
            continue;
        int first = (int)b1[bb];
        int count = (int)b1[bb + 1];
        float cov = 0.0f;
        for (int k = 0; k < count; k++) {
            int sg = (first + k) * 5;
            float v = rk_capsule(px, py, b2[sg], b2[sg + 1], b2[sg + 2], b2[sg + 3], b2[sg + 4]);
            if (v > cov)
                cov = v;
        }
        if (cov > 0.0f) {
            cov = cov * b1[bb + 9];
            c0 = c0 * (1.0f - cov) + b1[bb + 6] * cov;
            c1 = c1 * (1.0f - cov) + b1[bb + 7] * cov;
            c2 = c2 * (1.0f - cov) + b1[bb + 8] * cov;
            changed = 1;
        }
    }
    if (changed) {
        b0[o] = c0;
        b0[o + 1] = c1;
        b0[o + 2] = c2;
    }
}

/* 4: small block-averaged copy for blurred-fill bars.  i0..i2 source
 * geometry, i3 W, i4 H; copy size from the framing block [16], [17]. */
NR_KERNEL(k_fsm)
{
    int sw = (int)b2[16];
    int sh = (int)b2[17];
    int W = a->i[3];
    int H = a->i[4];
    int xa = x * W / sw, xb = (x + 1) * W / sw;
    int ya = y * H / sh, yb = (y + 1) * H / sh;
    float r = 0.0f, gr = 0.0f, bl = 0.0f;
    int n = 0;
    for (int yy = ya; yy < yb; yy += 2) {
        for (int xx = xa; xx < xb; xx += 2) {
            int o = a->i[0] + yy * a->i[1] + xx * a->i[2];
            r += b0[o];
            gr += b0[o + 1];
            bl += b0[o + 2];
            n++;
        }
    }
    float cnt = n > 0 ? (float)n : 1.0f; /* an empty cell stays 0 */
    int q = (y * sw + x) * 3;
    b1[q] = r / cnt;
    b1[q + 1] = gr / cnt;
    b1[q + 2] = bl / cnt;
}

/* 5: framed picture.  i0..i2 source geometry, i3..i5 out geometry; the
 * framing block b2 gives shape, scale, bars, overscan edge and gate glow. */
NR_KERNEL(k_frame)
{
    float px = (float)x + 0.5f;
    float py = (float)y + 0.5f;
    float hw = b2[4] / 2.0f;
    float hh = b2[5] / 2.0f;
    float rad = b2[12];
    float soft = b2[11];

    /* Rounded-rectangle distance, negative inside. */
    float qx = nr_fabs(px - b2[6]) - hw + rad;
    float qy = nr_fabs(py - b2[7]) - hh + rad;
    float mx = nr_fmax(qx, 0.0f);
    float my = nr_fmax(qy, 0.0f);
    float d = nr_sqrt(mx * mx + my * my) + nr_fmin(nr_fmax(qx, qy), 0.0f) - rad;

    float inside;
    if (soft > 0.01f)
        inside = rk_clamp(0.5f - d / soft, 0.0f, 1.0f);
    else
        inside = d < 0.0f ? 1.0f : 0.0f;
    inside = inside * inside * (3.0f - 2.0f * inside);

    float pic[3] = {0.0f, 0.0f, 0.0f};
    if (inside > 0.0f) {
        float k = b2[8];
        float sx = b2[9] + (px - b2[6]) * k;
        float sy = b2[10] + (py - b2[7]) * k;
        rk_srcbil(b0, a->i[0], a->i[1], a->i[2], (int)b2[19], (int)b2[20], sx, sy, pic);
        float ex = (nr_fabs(sx - b2[19] / 2.0f) - b2[19] / 2.0f) / k;
        float ey = (nr_fabs(sy - b2[20] / 2.0f) - b2[20] / 2.0f) / k;
        inside = inside * rk_clamp(0.5f - nr_fmax(ex, ey), 0.0f, 1.0f);
        if (b2[15] > 0.0f) {
            float e = rk_clamp(-d / b2[15], 0.0f, 1.0f);
            e = 0.35f + 0.65f * e * (2.0f - e);
            pic[0] *= e;
            pic[1] *= e;
            pic[2] *= e;
        }
    }

    float bar[3] = {0.0f, 0.0f, 0.0f};
    int t = (int)b2[13];
    if (t == 2) {
        float sw = b2[16];
        float sh = b2[17];
        int isw = (int)sw;
        int ish = (int)sh;
        float fx = rk_clamp(px / b2[0] * sw - 0.5f, 0.0f, sw - 1.0f);
        float fy = rk_clamp(py / b2[1] * sh - 0.5f, 0.0f, sh - 1.0f);
        int x0 = (int)nr_floor(fx);
        int y0 = (int)nr_floor(fy);
        int x1 = x0 + 1 < isw ? x0 + 1 : isw - 1;
        int y1 = y0 + 1 < ish ? y0 + 1 : ish - 1;
        float tx = fx - (float)x0;
        float ty = fy - (float)y0;
        for (int c = 0; c < 3; c++) {
            float p00 = b1[(y0 * isw + x0) * 3 + c];
            float p10 = b1[(y0 * isw + x1) * 3 + c];
            float p01 = b1[(y1 * isw + x0) * 3 + c];
            float p11 = b1[(y1 * isw + x1) * 3 + c];
            bar[c] = rk_lerp(rk_lerp(p00, p10, tx), rk_lerp(p01, p11, tx), ty) * 0.42f;
        }
    } else if (t == 1) {
        bar[0] = b2[14];
        bar[1] = b2[14];
        bar[2] = b2[14];
    }

    float glow = b2[18] * nr_exp(-nr_fabs(d) / (soft + 2.0f));
    int o = a->i[3] + y * a->i[4] + x * a->i[5];
    b3[o] = rk_lerp(bar[0], pic[0], inside) + glow * 1.0f;
    b3[o + 1] = rk_lerp(bar[1], pic[1], inside) + glow * 0.85f;
    b3[o + 2] = rk_lerp(bar[2], pic[2], inside) + glow * 0.7f;
    if (a->i[5] == 4) {
        int s = a->i[0] + y * a->i[1] + x * a->i[2];
        b3[o + 3] = a->i[2] == 4 ? b0[s + 3] : 1.0f;
    }
}

#define RT_KERNEL_LIST(X) X(k_dsh) X(k_dsv) X(k_up) X(k_ov) X(k_fsm) X(k_frame)
