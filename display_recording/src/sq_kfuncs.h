/* Screen kernels, shared part: the screen family's parameter block, then the
 * functions every screen kernel and display function may call (clamps and
 * blends, sRGB decode, the integer hash, value and fractal noise, the rounded
 * rectangle distance), the sub-pixel masks and the bilinear signal reader.
 *
 * Common subset of C and the Metal Shading Language: it follows the look
 * family in the plug-in's kernel text, and the host also compiles it as C for
 * the frame set-up's mask means (sq_kexport.c).  Float literals carry the f
 * suffix so that the C build computes in single precision like Metal. */
#ifndef SQ_KFUNCS_H
#define SQ_KFUNCS_H

#ifdef NR_P
#undef NR_P
#endif
#include "sq_block.h"
#define NR_P SQG
#include "nr_prelude.h"

/* Qualifier of the SQG pointer in the shared functions. */
#define GCST CST

#define SQ_PI 3.14159265358979f

/* Float to int, saturating: a non-number gives 0, values past +-2^30 stop
 * there (grazing rays and far-away samples give huge coordinates, and a
 * plain conversion of those is undefined in C). */
FN int sq_f2i(float v)
{
    if (!(v == v))
        return 0;
    if (v >= 1073741824.0f)
        return 1073741824;
    if (v <= -1073741824.0f)
        return -1073741824;
    return (int)v;
}

/* floor(v) as an int, saturating like sq_f2i. */
FN int sq_floori(float v)
{
    return sq_f2i(nr_floor(v));
}

FN float sq_sat(float x)
{
    return nr_clampf(x, 0.0f, 1.0f);
}

FN float sq_mix(float a, float b, float t)
{
    return a + (b - a) * t;
}

/* Smooth step from e0 to e1; e1 < e0 gives a falling step. */
FN float sq_smooth(float e0, float e1, float x)
{
    float t = sq_sat((x - e0) / (e1 - e0));
    return t * t * (3.0f - 2.0f * t);
}

FN float sq_frac(float x)
{
    return x - nr_floor(x);
}

FN float sq_srgb2lin(float v)
{
    return v <= 0.04045f ? v / 12.92f : nr_pow((v + 0.055f) / 1.055f, 2.4f);
}

FN float sq_hypot(float a, float b)
{
    return nr_sqrt(a * a + b * b);
}

/* Hash of three integers to [0, 1), in unsigned 32-bit arithmetic with
 * wrap-around; callers offset seeds and frames in unsigned arithmetic too
 * (h2u), so no signed sum can overflow. */
FN float h2u(NR_U32 x, NR_U32 y, NR_U32 s)
{
    NR_U32 inner = nr_hmix(y * 0x85EBCA77u + s * 0x27D4EB2Fu);
    NR_U32 v = nr_hmix((x * 0x9E3779B1u) ^ inner);
    return (float)(v & 0xFFFFFFu) / 16777216.0f;
}

FN float h2(int x, int y, int s)
{
    return h2u((NR_U32)x, (NR_U32)y, (NR_U32)s);
}

/* The hashes of the four corners (0, 0), (1, 0), (0, 1), (1, 1) of value
 * noise lattice cell (ux, uy) of seed us into c[0..3].  Neighbouring samples
 * mostly fall into the cells just seen, so a CPU build may define
 * SQ_CELL_CORNERS to answer from those (the same values). */
FN void sq_cell_corners(NR_U32 ux, NR_U32 uy, NR_U32 us, THR float *c)
{
    c[0] = h2u(ux, uy, us);
    c[1] = h2u(ux + 1u, uy, us);
    c[2] = h2u(ux, uy + 1u, us);
    c[3] = h2u(ux + 1u, uy + 1u, us);
}

#ifndef SQ_CELL_CORNERS
#define SQ_CELL_CORNERS(ux, uy, us, c) sq_cell_corners(ux, uy, us, c)
#endif

/* Which of the 3 x 3 lattice cells around (ci, cj) have an h2 of seed s of
 * at most lim: bit k for cell (ci - 1 + k % 3, cj - 1 + k / 3).  A CPU build
 * may hash the nine cells side by side and define SQ_CELLS9 (the same
 * bits). */
FN int sq_cells9(int ci, int cj, int s, float lim)
{
    int m = 0, k = 0;
    for (int jj = cj - 1; jj <= cj + 1; jj++)
        for (int ii = ci - 1; ii <= ci + 1; ii++, k++)
            if (!(h2(ii, jj, s) > lim))
                m |= 1 << k;
    return m;
}

#ifndef SQ_CELLS9
#define SQ_CELLS9(ci, cj, s, lim) sq_cells9(ci, cj, s, lim)
#endif

FN float vnoise(float x, float y, int s)
{
    float flx = nr_floor(x);
    float fly = nr_floor(y);
    int ix = sq_f2i(flx);
    int iy = sq_f2i(fly);
    float fx = x - flx;
    float fy = y - fly;
    fx = fx * fx * (3.0f - 2.0f * fx);
    fy = fy * fy * (3.0f - 2.0f * fy);
    float c[4];
    SQ_CELL_CORNERS((NR_U32)ix, (NR_U32)iy, (NR_U32)s, c);
    return sq_mix(sq_mix(c[0], c[1], fx), sq_mix(c[2], c[3], fx), fy);
}

/* Four octaves of value noise, normalised to [0, 1).  A CPU build may bring
 * its own fbm (the same values) and define SQ_FBM. */
#ifndef SQ_FBM
FN float fbm(float x, float y, int s)
{
    float v = 0.0f;
    float amp = 0.5f;
    for (int o = 0; o < 4; o++) {
        v += amp * vnoise(x, y, (int)((NR_U32)s + 17u * (NR_U32)o));
        x *= 2.03f;
        y *= 2.03f;
        amp *= 0.5f;
    }
    return v / 0.9375f;
}
#endif

/* Signed distance to a rectangle centred at the origin with half sizes bx, by
 * and corner radius r (limited to the smaller half size); negative inside. */
FN float sdrr(float px, float py, float bx, float by, float r)
{
    r = nr_fmin(r, nr_fmin(bx, by));
    float qx = nr_fabs(px) - (bx - r);
    float qy = nr_fabs(py) - (by - r);
    float mx = nr_fmax(qx, 0.0f);
    float my = nr_fmax(qy, 0.0f);
    return nr_sqrt(mx * mx + my * my) + nr_fmin(nr_fmax(qx, qy), 0.0f) - r;
}

FN int sq_ci(int v, int n)
{
    return nr_clampi(v, 0, n - 1);
}

/* ---------------------------------------------------------------- masks */

/* Window of width fill centred at t = 0.5 with linear ramps of width soft. */
FN float sboxw(float t, float fill, float soft)
{
    float d = fill * 0.5f - nr_fabs(t - 0.5f);
    return sq_sat(d / soft + 0.5f);
}

/* Stripe index 0..2 of a position sx in [0, 3). */
FN int sq_stripe(float sx)
{
    return nr_clampi(sq_f2i(sx), 0, 2);
}

/* Three vertical stripes R, G, B across sx in [0, 3), each a window of width
 * fill with ramps soft, times wy; with tails the neighbouring stripes add
 * their soft edges.  Returns the stripe index of sx. */
FN int sq_stripes(float sx, float fill, float soft, float wy, int tails, THR float *w)
{
    int k = sq_stripe(sx);
    float fk = (float)k;
    w[k] = sboxw(sx - fk, fill, soft) * wy;
    if (tails) {
        w[(k + 1) % 3] += sboxw(sx - fk - 1.0f, fill, soft) * wy;
        w[(k + 2) % 3] += sboxw(sx - fk + 1.0f, fill, soft) * wy;
    }
    return k;
}

/* Physical tube masks in mask-pitch units (x = u * mask_count,
 * y = v * mask_count / asp); fp is the footprint in pitches. */
FN void mask_phys(int type, float x, float y, float fill, float filly, float fp, THR float *w)
{
    w[0] = 0.0f;
    w[1] = 0.0f;
    w[2] = 0.0f;
    if (type == SQ_MASK_CRT_TRIAD) {
        /* hexagonal lattice of round dots, three dot spacings per pitch */
        float d = 1.0f / 3.0f;
        float rh = 0.8660254f;
        float gx = x / d;
        float gy = y / d;
        float s0 = 0.21f * fill;
        float fpd = fp / d;
        float sg = nr_sqrt(s0 * s0 + 0.12f * fpd * fpd);
        float nrm = (s0 * s0) / (sg * sg);
        int jn = sq_floori(gy / rh + 0.5f);
        for (int j = jn - 1; j <= jn + 1; j++) {
            float fj = (float)j;
            int in = sq_floori(gx - 0.5f * fj + 0.5f);
            for (int i = in - 1; i <= in + 1; i++) {
                float dx = gx - ((float)i + 0.5f * fj);
                float dy = gy - fj * rh;
                float e = (dx * dx + dy * dy) / (2.0f * sg * sg);
                float v = e < 9.0f ? nr_exp(-0.35f * e * e - 0.65f * e) * nrm : 0.0f;
                int c = nr_wrapi((int)((NR_U32)i - (NR_U32)j), 3);
                w[c] += v;
            }
        }
        return;
    }
    if (type == SQ_MASK_APERTURE || type == SQ_MASK_SLOT) {
        float sx;
        float wy = 1.0f;
        float so = nr_fmax(0.12f, 3.0f * fp);
        if (type == SQ_MASK_APERTURE) {
            sx = sq_frac(x) * 3.0f;
        } else {
            float tx = nr_floor(x);
            sx = (x - tx) * 3.0f;
            float odd = (float)(sq_f2i(tx) & 1);
            float yy = sq_frac(1.5f * y + 0.5f * odd);
            float soy = nr_fmax(0.08f, 1.5f * fp);
            wy = sboxw(yy, filly, soy);
        }
        sq_stripes(sx, fill, so, wy, 1, w);
        return;
    }
    w[0] = 1.0f;
    w[1] = 1.0f;
    w[2] = 1.0f;
}

/* Cell masks inside one signal cell: fx, fy in [0, 1) (y down); fp is the
 * footprint in cells. */
FN void mask_cell(int type, float fx, float fy, float fill, float filly, float fp, THR float *w)
{
    w[0] = 0.0f;
    w[1] = 0.0f;
    w[2] = 0.0f;
    if (type == SQ_MASK_LCD_STRIPE || type == SQ_MASK_PLASMA) {
        float sx = 3.0f * fx;
        float m0 = type == SQ_MASK_PLASMA ? 0.10f : 0.04f;
        float soft = nr_fmax(m0, 3.0f * fp);
        float sy = nr_fmax(m0, fp);
        float wy = sboxw(fy, filly, sy);
        int k = sq_stripes(sx, fill, soft, wy, fp > 0.08f ? 1 : 0, w);
        float fk = (float)k;
        if (type == SQ_MASK_PLASMA) {
            float dy = (fy - 0.5f) / (filly * 0.5f);
            float dx = (sx - fk - 0.5f) / (fill * 0.5f);
            w[k] *= 0.55f + 0.45f * sq_sat(1.0f - 0.6f * (dx * dx + dy * dy));
        }
        return;
    }
    if (type == SQ_MASK_LED_SMD) {
        /* three small elliptical chips inside a diffusing dome */
        float dx = fx - 0.5f;
        float dy = fy - 0.5f;
        float sc = fill;
        float r2 = (dx * dx + dy * dy) / (sc * sc);
        float dome = nr_exp(-r2 / (2.0f * 0.075f)) * 0.55f;
        for (int k = 0; k < 3; k++) {
            float cy = (float)(k - 1) * 0.15f * sc;
            float cx = k == 1 ? 0.05f * sc : -0.03f * sc;
            float ex = (dx - cx) / (0.085f * sc);
            float ey = (dy - cy) / (0.055f * sc);
            float chip = 1.0f - sq_smooth(0.6f - 6.0f * fp, 1.0f + 6.0f * fp, nr_sqrt(ex * ex + ey * ey));
            w[k] = 1.6f * chip + dome;
        }
        return;
    }
    if (type == SQ_MASK_LED_ROUND) {
        float dx = fx - 0.5f;
        float dy = fy - 0.5f;
        float r = nr_sqrt(dx * dx + dy * dy) / (0.5f * fill);
        float bw = 2.0f * fp / fill;
        float v = (1.0f - sq_smooth(0.7f - bw, 1.0f + bw, r)) * (0.75f + 0.25f * nr_fmax(1.0f - r * r, 0.0f)) +
                  0.25f * nr_exp(-2.5f * r * r);
        w[0] = v;
        w[1] = v;
        w[2] = v;
        return;
    }
    if (type == SQ_MASK_SCREEN_DOOR || type == SQ_MASK_DOT_LCD) {
        float s = nr_fmax(0.05f, fp);
        float v = sboxw(fx, fill, s) * sboxw(fy, filly, s);
        w[0] = v;
        w[1] = v;
        w[2] = v;
        return;
    }
    w[0] = 1.0f;
    w[1] = 1.0f;
    w[2] = 1.0f;
}

/* Bilinear RGB read of a 3-channel rx x ry signal buffer at cell coordinates
 * (cell centres at i + 0.5); the border cells repeat. */
FN void bilin(GCST const SQG *g, DEV const float *buf, float x, float y, THR float *out)
{
    x -= 0.5f;
    y -= 0.5f;
    float fx = nr_floor(x);
    float fy = nr_floor(y);
    int ix = sq_f2i(fx);
    int iy = sq_f2i(fy);
    float ax = x - fx;
    float ay = y - fy;
    int x0 = sq_ci(ix, g->rx);
    int x1 = sq_ci(ix + 1, g->rx);
    int y0 = sq_ci(iy, g->ry);
    int y1 = sq_ci(iy + 1, g->ry);
    int r0 = y0 * g->rx;
    int r1 = y1 * g->rx;
    for (int k = 0; k < 3; k++) {
        float p00 = buf[(r0 + x0) * 3 + k];
        float p10 = buf[(r0 + x1) * 3 + k];
        float p01 = buf[(r1 + x0) * 3 + k];
        float p11 = buf[(r1 + x1) * 3 + k];
        out[k] = sq_mix(sq_mix(p00, p10, ax), sq_mix(p01, p11, ax), ay);
    }
}

#endif /* SQ_KFUNCS_H */
