/* NARV Glitch kernels.  Each stage kernel ports one CPU stage of gl_core
 * with the same formulas and the same integer hashes, so the GPU road draws
 * the same picture as the CPU pipeline apart from float rounding; the burn
 * block at the end holds the film burn-through transition.
 *
 * Written in the common subset of C and the Metal Shading Language.
 * Frames are addressed by (top, stride, comps): pixel (x, y), y from the top,
 * starts at float index top + y * stride + x * comps.  Packed pictures are
 * RGBA with top 0 and stride w * 4.
 */
typedef struct GLGP {
    /* w and h are the size in pixels of the working picture; kernels index packed rows with w and
       use both to stop at the right and bottom edges. */
    int w;
    int h;
    int pad0;
    int pad1;
} GLGP;

#define NR_P GLGP
#include "nr_prelude.h"

/* ---- helpers ---------------------------------------------------------------- */

FN NR_U32 gk_h3(NR_U32 a, NR_U32 b, NR_U32 c)
{
    /* Unsigned arithmetic wraps, so any three words are valid input. The inner hash takes b and c,
       the outer one adds a, so the order of the arguments matters. Callers pass a seed, an item
       number and a draw number, which gives each decision its own repeatable value. */
    return nr_hmix(a * 0x9E3779B1u ^ nr_hmix(b + 0x85EBCA77u * c + 0x632BE5ABu));
}

FN float gk_rnd(NR_U32 a, NR_U32 b, NR_U32 c)
{
    /* Dropping the low 8 bits leaves a 24-bit number, which a float holds exactly, so the result
       lies in 0 <= r < 1. The largest is 16777215 / 16777216; k_mdesc relies on this when it turns
       r * 4 into a type from 0 to 3. */
    return (float)(gk_h3(a, b, c) >> 8) * (1.0f / 16777216.0f);
}

/* Float arguments of a hash: truncated to int, then taken as unsigned. */
FN NR_U32 gk_u(float v)
{
    /* The step through int gives negative values a defined result: -1.0 becomes 0xFFFFFFFF, while
       a direct cast of a negative float to unsigned is undefined. */
    return (NR_U32)(int)v;
}

FN float gk_luma3(float r, float g, float b)
{
    return 0.2126f * r + 0.7152f * g + 0.0722f * b;
}

FN int gk_fi(int top, int stride, int comps, int x, int y)
{
    /* The stride may be negative. A bottom-up picture of 3 rows with 40 floats each is given as
       top 80, stride -40, so y = 0 starts at 80 and y = 2 at 0. */
    return top + y * stride + x * comps;
}

FN float gk_fa(DEV const float *f, int i, int comps)
{
    /* A three-component pixel has no fourth float; f[i + 3] would be the red of the next pixel, so
       such pictures count as opaque. */
    return comps == 4 ? f[i + 3] : 1.0f;
}

FN int gk_wrap(int v, int n)
{
    int r = v % n;
    /* The % operator keeps the sign of v, so negatives are lifted back into 0..n-1: with n = 10, v
       = -1 gives -1 and then 9. */
    return r < 0 ? r + n : r;
}

/* Blends of picture values are taken on halves and doubled back, saturated
 * at the largest float: finite for any finite values (the largest of both
 * signs side by side), bit for bit the plain form for every other value. */
#define GK_FLT_MAX 3.40282347e38f

FN float gk_unhalve(float h)
{
    return nr_clampf(h * 2.0f, -GK_FLT_MAX, GK_FLT_MAX);
}

/* a + (b - a) t */
FN float gk_mix(float a, float b, float t)
{
    /* Halving first keeps b - a finite even for the largest floats of opposite sign, where the
       plain difference would overflow to infinity. */
    return gk_unhalve(0.5f * a + (0.5f * b - 0.5f * a) * t);
}

FN float gk_bil(DEV const float *img, int w, int h, float fx, float fy, int c)
{
    fx = nr_clampf(fx, 0.0f, (float)(w - 1));
    fy = nr_clampf(fy, 0.0f, (float)(h - 1));
    /* A NaN is the one value that differs from itself. It is turned into 0 here because casting it
       to int is undefined and could index outside the picture. */
    if (!(fx == fx))
        fx = 0.0f;
    if (!(fy == fy))
        fy = 0.0f;
    int x0 = (int)fx;
    int y0 = (int)fy;
    /* At the last column or row the neighbour is the pixel itself, so no read passes the edge. */
    int x1 = x0 + 1 == w ? x0 : x0 + 1;
    int y1 = y0 + 1 == h ? y0 : y0 + 1;
    float ax = fx - (float)x0;
    float ay = fy - (float)y0;
    float p00 = 0.5f * img[(y0 * w + x0) * 4 + c];
    float p10 = 0.5f * img[(y0 * w + x1) * 4 + c];
    float p01 = 0.5f * img[(y1 * w + x0) * 4 + c];
    float p11 = 0.5f * img[(y1 * w + x1) * 4 + c];
    return gk_unhalve((p00 + (p10 - p00) * ax) * (1.0f - ay) + (p01 + (p11 - p01) * ax) * ay);
}

FN float gk_sortkey(float r, float g, float b, int mode)
{
    /* Mode 0 sorts by luma, mode 2 by saturation and any other mode by hue scaled to 0..1.
       Near-black gives saturation 0 and grey gives hue 0, which avoids dividing by zero. */
    if (mode == 0)
        return gk_luma3(r, g, b);
    float mx = nr_fmax(r, nr_fmax(g, b));
    float mn = nr_fmin(r, nr_fmin(g, b));
    if (mode == 2)
        return mx <= 1e-6f ? 0.0f : (mx - mn) / mx;
    float d = mx - mn;
    if (d < 1e-6f)
        return 0.0f;
    float hh;
    /* Adding 6 before the modulo keeps hues on the blue side of red positive: r = 1, g = 0, b =
       0.5 gives -0.5 + 6 = 5.5, and 5.5 / 6 is about 0.917. */
    if (r == mx)
        hh = nr_fmod((g - b) / d + 6.0f, 6.0f);
    else if (g == mx)
        hh = (b - r) / d + 2.0f;
    else
        hh = (r - g) / d + 4.0f;
    return hh / 6.0f;
}

FN int gk_less(DEV const float *line, int step, int ia, int ib, int mode)
{
    DEV const float *pa = line + ia * step;
    DEV const float *pb = line + ib * step;
    float ka = gk_sortkey(pa[0], pa[1], pa[2], mode);
    float kb = gk_sortkey(pb[0], pb[1], pb[2], mode);
    if (ka < kb)
        return 1;
    if (ka > kb)
        return 0;
    /* Equal keys are ordered by position. Heap sort does not keep the order of equals by itself,
       so this tie rule is what makes the result stable and repeatable. */
    return ia < ib;
}

/* ---- stage kernels, in kernel-id order ------------------------------------------ */

NR_KERNEL(k_probe)
{
    int w = a->i[3];
    int h = a->i[4];
    int i = x;
    /* For i from 0 to 96, 37 * i % 97 hits every value from 0 to 96 once, so the samples scatter
       over the columns while the rows step evenly from top to bottom. */
    int px = (w - 1) * ((37 * i) % 97) / 96;
    int py = (h - 1) * i / 96;
    int k = gk_fi(a->i[0], a->i[1], a->i[2], px, py);
    float al = gk_fa(b0, k, a->i[2]);
    /* A sample counts as filled when one channel differs from zero; a NaN counts too, since it
       does not equal 0. */
    int nz = !(b0[k] == 0.0f) || !(b0[k + 1] == 0.0f) || !(b0[k + 2] == 0.0f) || !(al == 0.0f);
    b1[a->i[5] + i] = nz ? 1.0f : 0.0f;
}

NR_KERNEL(k_copyin)
{
    /* Brings either host layout into packed RGBA, top row first, so that kernels reading the copy
       need only w to find a pixel. */
    int k = gk_fi(a->i[0], a->i[1], a->i[2], x, y);
    int o = (y * g->w + x) * 4;
    b1[o] = b0[k];
    b1[o + 1] = b0[k + 1];
    b1[o + 2] = b0[k + 2];
    b1[o + 3] = gk_fa(b0, k, a->i[2]);
}

NR_KERNEL(k_lumdown)
{
    int q = a->i[3];
    float sum = 0.0f;
    int n = 0;
    for (int j = 0; j < q; j++) {
        int yy = y * q + j;
        /* Cells at the right and bottom edges may reach past the picture. Only the pixels inside
           are summed, and n counts them so the mean stays right. */
        if (yy >= g->h)
            break;
        for (int i = 0; i < q; i++) {
            int xx = x * q + i;
            if (xx >= g->w)
                break;
            int k = gk_fi(a->i[0], a->i[1], a->i[2], xx, yy);
            sum += gk_luma3(b0[k], b0[k + 1], b0[k + 2]);
            n++;
        }
    }
    float v = n > 0 ? sum / (float)n : 0.0f;
    /* Squeezes any brightness into -1..1, for example 1 to 0.5 and 3 to 0.75, so very bright
       pixels cannot dominate later differences. */
    b1[y * a->i[4] + x] = v / (1.0f + nr_fabs(v));
}

NR_KERNEL(k_motion)
{
    int lw = a->i[0];
    int lh = a->i[1];
    int bl = a->i[2];
    int bw = a->i[3];
    int R = a->i[4];
    int b = x;
    int bx = b % bw;
    int by = b / bw;
    int x0 = bx * bl;
    int y0 = by * bl;
    int x1 = x0 + bl < lw ? x0 + bl : lw;
    int y1 = y0 + bl < lh ? y0 + bl : lh;
    /* sad0 is the cost of not moving at all; the best vector is measured against it at the end. */
    float sad0 = 0.0f;
    for (int yy = y0; yy < y1; yy++)
        for (int xx = x0; xx < x1; xx++)
            sad0 += nr_fabs(b0[yy * lw + xx] - b1[yy * lw + xx]);
    float best = 1e30f;
    int vx = 0;
    int vy = 0;
    for (int dy = -R; dy <= R; dy++)
        for (int dx = -R; dx <= R; dx++) {
            /* Each candidate starts with a penalty that grows with its distance, so short vectors
               win near ties. With bl = 8, dx = 1 and dy = 2 it is 0.002 * 64 * 3 = 0.384. */
            float cost = 0.002f * (float)bl * (float)bl * (float)(nr_absi(dx) + nr_absi(dy));
            int gave = 0;
            for (int yy = y0; yy < y1; yy++) {
                /* The cost only grows as absolute differences are added, so a candidate that has
                   reached the best cost cannot win and is dropped at the next row. */
                if (!(cost < best)) {
                    gave = 1;
                    break;
                }
                int sy = nr_clampi(yy + dy, 0, lh - 1);
                for (int xx = x0; xx < x1; xx++) {
                    int sx = nr_clampi(xx + dx, 0, lw - 1);
                    cost += nr_fabs(b0[yy * lw + xx] - b1[sy * lw + sx]);
                }
            }
            if (!gave && cost < best) {
                best = cost;
                vx = dx;
                vy = dy;
            }
        }
    /* The vector is kept only if it costs at most 80% of standing still, penalty included, and the
       block changed enough to matter. For bl = 8 that second limit is 0.004 * 64 = 0.256; below it
       the block counts as still. */
    if (best > 0.8f * sad0 || sad0 < 0.004f * (float)bl * (float)bl) {
        vx = 0;
        vy = 0;
    }
    b2[b * 2] = (float)vx;
    b2[b * 2 + 1] = (float)vy;
}

NR_KERNEL(k_median)
{
    int bw = a->i[0];
    int bh = a->i[1];
    int b = x;
    int bx = b % bw;
    int by = b / bw;
    for (int comp = 0; comp < 2; comp++) {
        float v[9];
        int n = 0;
        for (int j = -1; j <= 1; j++)
            for (int i = -1; i <= 1; i++) {
                /* Neighbours outside the grid repeat the edge blocks, so there are nine values
                   even in a corner and v[4] is the median after the insertion sort. */
                int xx = nr_clampi(bx + i, 0, bw - 1);
                int yy = nr_clampi(by + j, 0, bh - 1);
                v[n] = b0[(yy * bw + xx) * 2 + comp];
                n++;
            }
        for (int i = 1; i < 9; i++)
            for (int k = i; k > 0 && v[k - 1] > v[k]; k--) {
                float t = v[k];
                v[k] = v[k - 1];
                v[k - 1] = t;
            }
        /* The two components are filtered apart, so the resulting pair need not be one of the nine
           input vectors. Single stray vectors are removed this way. */
        b1[b * 2 + comp] = v[4];
    }
}

NR_KERNEL(k_moshwarp)
{
    int w = g->w;
    int h = g->h;
    int qb = a->i[6];
    int bw = a->i[7];
    int bh = a->i[8];
    int q = a->i[9];
    int bx = nr_clampi(x / qb, 0, bw - 1);
    int by = nr_clampi(y / qb, 0, bh - 1);
    int mx = (int)b3[(by * bw + bx) * 2];
    int my = (int)b3[(by * bw + bx) * 2 + 1];
    /* The vector is used twice: scaled by f[1] it picks where the carried picture b0 is read, and
       multiplied by q it picks the matching pixel in b2. Both spots are clamped to the picture. */
    int sx = nr_clampi(x + (int)nr_round((float)mx * a->f[1]), 0, w - 1);
    int sy = nr_clampi(y + (int)nr_round((float)my * a->f[1]), 0, h - 1);
    int px = nr_clampi(x + mx * q, 0, w - 1);
    int py = nr_clampi(y + my * q, 0, h - 1);
    int ka = (sy * w + sx) * 4;
    int kn = gk_fi(a->i[0], a->i[1], a->i[2], x, y);
    int ko = gk_fi(a->i[3], a->i[4], a->i[5], px, py);
    int o = (y * w + x) * 4;
    /* The output is the carried pixel plus f[0] times the difference between b1 here and b2 at the
       matched spot. The terms are halved against overflow, and the clamp to 0..64 keeps the colour
       bounded. */
    for (int c = 0; c < 3; c++)
        b4[o + c] = nr_clampf(gk_unhalve(0.5f * b0[ka + c] +
                                         a->f[0] * (0.5f * b1[kn + c] - 0.5f * b2[ko + c])),
                              0.0f, 64.0f);
    b4[o + 3] = gk_fa(b1, kn, a->i[2]);
}

NR_KERNEL(k_lerp)
{
    int k = gk_fi(a->i[0], a->i[1], a->i[2], x, y);
    int o = (y * g->w + x) * 4;
    float f[4];
    f[0] = b0[k];
    f[1] = b0[k + 1];
    f[2] = b0[k + 2];
    f[3] = gk_fa(b0, k, a->i[2]);
    for (int c = 0; c < 4; c++)
        b2[o + c] = gk_mix(f[c], b1[o + c], a->f[0]);
}

NR_KERNEL(k_mdesc)
{
    int bw = a->i[0];
    NR_U32 ls = (NR_U32)a->i[1];
    float prob = a->f[0];
    int by = x;
    /* One call handles a whole block row, because a run started at one block carries on to the
       blocks on its right. counter holds how many blocks of the run are left. */
    int counter = 0;
    int type = -1;
    int run = 0;
    for (int bx = 0; bx < bw; bx++) {
        int id = by * 4099 + bx;
        int d = (by * bw + bx) * 2;
        if (counter <= 0) {
            /* The draw is below 1 and at least 0, so prob 0 starts no run and prob 1 leaves no
               block untouched. Type -1 marks an untouched block. */
            if (gk_rnd(ls, (NR_U32)id, 21u) >= prob) {
                b0[d] = -1.0f;
                b0[d + 1] = 0.0f;
                continue;
            }
            /* The power favours short runs. With bw = 40 and a draw of 0.25, 0.125 * 40 * 0.6 is
               3, so the run has 4 blocks; the row end cuts it if needed. */
            counter = 1 + (int)(nr_pow(gk_rnd(ls, (NR_U32)id, 27u), 1.5f) * (float)bw * 0.6f);
            type = (int)(gk_rnd(ls, (NR_U32)id, 22u) * 4.0f);
            run = id;
        }
        counter--;
        b0[d] = (float)type;
        /* Every block of a run stores the id of its first block, so k_mavg and k_mapply draw the
           same random choices for the whole run. */
        b0[d + 1] = (float)run;
    }
}

NR_KERNEL(k_mavg)
{
    int M = a->i[0];
    int bw = a->i[1];
    NR_U32 ls = (NR_U32)a->i[2];
    int b = x;
    /* Only type 0 uses an average colour. Other blocks leave their entry in b2 unwritten, so a
       reader must check the type first. */
    if ((int)b1[b * 2] != 0)
        return;
    int bx = b % bw;
    int by = b / bw;
    /* A sum that overflows (the largest floats) is taken again on values
     * scaled by 2^-20 and scaled back, saturated. */
    float s0 = 0.0f;
    float s1 = 0.0f;
    float s2 = 0.0f;
    float scale = 1.0f;
    int n = 0;
    for (int pass = 0; pass < 2; pass++) {
        s0 = 0.0f;
        s1 = 0.0f;
        s2 = 0.0f;
        n = 0;
        /* Every second pixel in both directions is enough for the mean: a full block with M = 16
           takes 64 samples. */
        for (int yy = by * M; yy < by * M + M && yy < g->h; yy += 2)
            for (int xx = bx * M; xx < bx * M + M && xx < g->w; xx += 2) {
                int k = (yy * g->w + xx) * 4;
                s0 += b0[k] * scale;
                s1 += b0[k + 1] * scale;
                s2 += b0[k + 2] * scale;
                n++;
            }
        /* The comparison fails for infinity and for NaN, which sends the loop into the scaled
           second pass. */
        if (nr_fabs(s0) <= GK_FLT_MAX && nr_fabs(s1) <= GK_FLT_MAX && nr_fabs(s2) <= GK_FLT_MAX)
            break;
        scale = 1.0f / 1048576.0f;
    }
    if (n == 0)
        n = 1;
    /* push lies between -0.06 and 0.06. Red and blue get it with one sign and green with the
       other, so the flat block leans to magenta or to green. */
    float push = (gk_rnd(ls, (NR_U32)(int)b1[b * 2 + 1], 23u) - 0.5f) * 0.12f;
    float back = 1.0f / scale;
    b2[b * 3] = nr_clampf(s0 / (float)n * (1.0f + push) * back, -GK_FLT_MAX, GK_FLT_MAX);
    b2[b * 3 + 1] = nr_clampf(s1 / (float)n * (1.0f - push) * back, -GK_FLT_MAX, GK_FLT_MAX);
    b2[b * 3 + 2] = nr_clampf(s2 / (float)n * (1.0f + push) * back, -GK_FLT_MAX, GK_FLT_MAX);
}

NR_KERNEL(k_mapply)
{
    int w = g->w;
    int h = g->h;
    int M = a->i[0];
    int bw = a->i[1];
    NR_U32 ls = (NR_U32)a->i[6];
    /* Side of the mosaic cells of type 3, a quarter of the block but at least 1 because it is used
       as a divisor. */
    int Hm = M / 4 > 1 ? M / 4 : 1;
    int bx = x / M;
    int by = y / M;
    int x0 = bx * M;
    int y0 = by * M;
    int b = by * bw + bx;
    int type = (int)b2[b * 2];
    int run = (int)b2[b * 2 + 1];
    int o = (y * w + x) * 4;
    float v0;
    float v1;
    float v2;
    if (type == 0) {
        v0 = nr_fmax(b3[b * 3], 0.0f);
        v1 = nr_fmax(b3[b * 3 + 1], 0.0f);
        v2 = nr_fmax(b3[b * 3 + 2], 0.0f);
    } else if (type == 1) {
        /* Type 1 shows b1 at the same place when that picture is given; otherwise it shows the
           block one step to the left or right, wrapped round the picture width. */
        if (a->i[2] != 0) {
            int k = gk_fi(a->i[3], a->i[4], a->i[5], x, y);
            v0 = b1[k];
            v1 = b1[k + 1];
            v2 = b1[k + 2];
        } else {
            int off = gk_rnd(ls, (NR_U32)run, 24u) < 0.5f ? -M : M;
            int k = (y * w + gk_wrap(x + off, w)) * 4;
            v0 = b0[k];
            v1 = b0[k + 1];
            v2 = b0[k + 2];
        }
    } else if (type == 2) {
        /* Type 2 repeats the top row of the block downwards, which draws vertical streaks. */
        int k = (y0 * w + x) * 4;
        v0 = b0[k];
        v1 = b0[k + 1];
        v2 = b0[k + 2];
    } else if (type == 3) {
        /* Type 3 takes one pixel per Hm cell and may rotate the channels: rot = 1 puts green into
           red, blue into green and red into blue. */
        int sx = x0 + ((x - x0) / Hm) * Hm;
        int sy = y0 + ((y - y0) / Hm) * Hm;
        int k = (sy * w + sx) * 4;
        int rot = gk_rnd(ls, (NR_U32)run, 26u) < 0.5f ? 1 : 0;
        v0 = b0[k + rot];
        v1 = b0[k + (1 + rot) % 3];
        v2 = b0[k + (2 + rot) % 3];
    } else {
        int k = o;
        /* An untouched block may be covered by a streak from a type 2 block above. A streak is
           shorter than 6 * M, so looking seven rows up finds every one that can reach here; the
           search goes upwards, so the nearest wins. */
        int lo = by - 7 > 0 ? by - 7 : 0;
        for (int b2r = by - 1; b2r >= lo; b2r--) {
            int d = (b2r * bw + bx) * 2;
            if ((int)b2[d] != 2)
                continue;
            /* With M = 16 and a draw of 0.5 the streak is 16 * 3.5 = 56 pixels long, counted from
               the top of its block. */
            int len = (int)((float)M * (1.0f + gk_rnd(ls, (NR_U32)(int)b2[d + 1], 25u) * 5.0f));
            int end = b2r * M + len < h ? b2r * M + len : h;
            if (y < end) {
                k = (b2r * M * w + x) * 4;
                break;
            }
        }
        v0 = b0[k];
        v1 = b0[k + 1];
        v2 = b0[k + 2];
    }
    b4[o] = v0;
    b4[o + 1] = v1;
    b4[o + 2] = v2;
    b4[o + 3] = b0[o + 3];
}

/* Sift-down of a max-heap of line positions (stored as floats). */
FN void gk_sift(DEV float *idx, int start, int end, DEV const float *line, int step, int mode)
{
    /* start and end are both included, and the children of node i are 2i + 1 and 2i + 2. Only the
       positions in idx move; the pixels in line stay, so the keys can be computed from them again. */
    int root = start;
    while (2 * root + 1 <= end) {
        int child = 2 * root + 1;
        int sw = root;
        if (gk_less(line, step, (int)idx[sw], (int)idx[child], mode))
            sw = child;
        if (child + 1 <= end && gk_less(line, step, (int)idx[sw], (int)idx[child + 1], mode))
            sw = child + 1;
        if (sw == root)
            return;
        float t = idx[root];
        idx[root] = idx[sw];
        idx[sw] = t;
        root = sw;
    }
}

NR_KERNEL(k_sort)
{
    int w = g->w;
    int h = g->h;
    int vertical = a->i[0];
    int reversed = a->i[1];
    int R = a->i[2];
    int mode = a->i[3];
    NR_U32 ls = (NR_U32)a->i[4];
    float lo = a->f[0];
    float hi = a->f[1];
    int L = x;
    /* One call sorts one line, a column if vertical is set, else a row. base and stepP hide the
       difference, and each line has its own n entries of idx, so lines can run at the same time. */
    int n = vertical ? h : w;
    int stepP = vertical ? w * 4 : 4;
    int base = vertical ? L * 4 : L * w * 4;
    DEV const float *line = b0 + base;
    DEV float *dst = b1 + base;
    DEV float *idx = b2 + L * n;
    /* The whole line is copied first, so pixels outside the sorted runs, and every alpha, pass
       through unchanged. */
    for (int i = 0; i < n; i++)
        for (int c = 0; c < 4; c++)
            dst[i * stepP + c] = line[i * stepP + c];
    int j = 0;
    while (j < n) {
        float l = gk_luma3(line[j * stepP], line[j * stepP + 1], line[j * stepP + 2]);
        if (!(l >= lo && l <= hi)) {
            j++;
            continue;
        }
        int a0 = j;
        /* Run lengths are capped at 35% to 100% of R so the streaks look uneven: R = 100 and a
           draw of 0.5 give 0.675 * 100, cut to 67. */
        int cap = (int)((gk_rnd(ls, (NR_U32)L, 7u * (NR_U32)a0 + 31u) * 0.65f + 0.35f) * (float)R);
        if (cap < 2)
            cap = 2;
        int len = 0;
        while (j < n && len < cap) {
            float lj = gk_luma3(line[j * stepP], line[j * stepP + 1], line[j * stepP + 2]);
            if (!(lj >= lo && lj <= hi))
                break;
            j++;
            len++;
        }
        /* j has already moved past the single pixel, so going on here cannot loop forever. */
        if (len < 2)
            continue;
        DEV float *ix = idx + a0;
        for (int i = 0; i < len; i++)
            ix[i] = (float)(a0 + i);
        /* Builds the max-heap from the last parent back to the root. The loop after it moves the
           largest position to the end and repairs the rest, which leaves ix in rising key order. */
        for (int s = (len - 2) / 2; s >= 0; s--)
            gk_sift(ix, s, len - 1, line, stepP, mode);
        for (int e = len - 1; e > 0; e--) {
            float t = ix[0];
            ix[0] = ix[e];
            ix[e] = t;
            gk_sift(ix, 0, e - 1, line, stepP, mode);
        }
        for (int i = 0; i < len; i++) {
            /* Colours are read from the untouched input line, so writing dst in place order cannot
               overwrite a pixel still needed. */
            int src = (int)ix[reversed ? len - 1 - i : i];
            for (int c = 0; c < 3; c++)
                dst[(a0 + i) * stepP + c] = line[src * stepP + c];
        }
    }
}

NR_KERNEL(k_tear)
{
    int w = g->w;
    int sh = (int)nr_round(b1[y]);
    /* A positive shift moves the row to the right, and what leaves one side comes back on the
       other. */
    int k = (y * w + gk_wrap(x - sh, w)) * 4;
    int o = (y * w + x) * 4;
    for (int c = 0; c < 4; c++)
        b2[o + c] = b0[k + c];
}

NR_KERNEL(k_blocks)
{
    int w = g->w;
    int h = g->h;
    int o = (y * w + x) * 4;
    int hitb = -1;
    for (int j = 0; j < a->i[0]; j++) {
        DEV const float *bl = b1 + j * 8;
        int x0 = (int)bl[0];
        int y0 = (int)bl[1];
        int xe = x0 + (int)bl[2] < w ? x0 + (int)bl[2] : w;
        int ye = y0 + (int)bl[3] < h ? y0 + (int)bl[3] : h;
        /* The loop does not stop at the first hit, so where blocks overlap the last one in the
           list is on top. */
        if (x >= x0 && x < xe && y >= y0 && y < ye)
            hitb = j;
    }
    if (hitb < 0) {
        for (int c = 0; c < 4; c++)
            b2[o + c] = b0[o + c];
        return;
    }
    DEV const float *bl = b1 + hitb * 8;
    /* The source wraps sideways but is clamped vertically. The rotation bl[6] must not be
       negative, or the channel index below would be too. */
    int sx = gk_wrap(x + (int)bl[4], w);
    int sy = nr_clampi(y + (int)bl[5], 0, h - 1);
    int k = (sy * w + sx) * 4;
    int rot = (int)bl[6];
    int inv = (int)bl[7];
    for (int c = 0; c < 3; c++) {
        float v = b0[k + (c + rot) % 3];
        b2[o + c] = inv ? nr_fmax(0.0f, 1.0f - v) : v;
    }
    b2[o + 3] = b0[o + 3];
}

NR_KERNEL(k_mirror)
{
    int w = g->w;
    int h = g->h;
    int mode = a->i[0];
    /* Mode 1 mirrors the lower half, mode 0 the right half and mode 2 both. With an odd h = 5, row
       2 maps to itself. A row flagged in b1 is reversed over its full width whatever the mode. */
    int sy = ((mode == 1 || mode == 2) && y >= h / 2) ? h - 1 - y : y;
    int flag = !(b1[y] == 0.0f);
    int sx = (flag || ((mode == 0 || mode == 2) && x >= w / 2)) ? w - 1 - x : x;
    int k = (sy * w + sx) * 4;
    int o = (y * w + x) * 4;
    for (int c = 0; c < 4; c++)
        b2[o + c] = b0[k + c];
}

NR_KERNEL(k_jitter)
{
    int o = (y * g->w + x) * 4;
    float off = b1[y];
    /* The offset may be a fraction of a pixel, hence the bilinear read; past the side the edge
       pixel is repeated, not wrapped as in k_tear. */
    for (int c = 0; c < 4; c++)
        b2[o + c] = gk_bil(b0, g->w, g->h, (float)x - off, (float)y, c);
}

NR_KERNEL(k_rgb)
{
    int o = (y * g->w + x) * 4;
    float dx = b1[y * 2];
    float dy = b1[y * 2 + 1];
    /* Red and blue are read at opposite offsets from the pixel, while green and alpha stay in
       place, so the colours part evenly to both sides. */
    b2[o] = gk_bil(b0, g->w, g->h, (float)x + dx, (float)y + dy, 0);
    b2[o + 1] = b0[o + 1];
    b2[o + 2] = gk_bil(b0, g->w, g->h, (float)x - dx, (float)y - dy, 2);
    b2[o + 3] = b0[o + 3];
}

NR_KERNEL(k_digital)
{
    int w = g->w;
    NR_U32 fs = (NR_U32)a->i[0];
    int cell = a->i[1];
    int hold = a->i[2];
    float kn = a->f[0];
    float kc = a->f[1];
    float levels = a->f[2];
    int drop = 0;
    float vdrop = 0.0f;
    if (kn > 0.0f) {
        /* Dropouts strike whole bands two cells high, so the draw uses the band number alone; at
           kn = 1 about 1.5% of the bands are hit. */
        int band = y / (2 * cell);
        if (gk_rnd(fs, (NR_U32)band, 95u) < 0.015f * kn) {
            drop = 1;
            vdrop = gk_rnd(fs, (NR_U32)band, 96u) < 0.5f ? 0.0f : 1.0f;
        }
    }
    /* Sample and hold: with hold = 4, pixels 8 to 11 all show pixel 8. */
    int sx = kc > 0.0f ? x - (x % hold) : x;
    int k = (y * w + sx) * 4;
    float v[3];
    v[0] = b0[k];
    v[1] = b0[k + 1];
    v[2] = b0[k + 2];
    if (kn > 0.0f) {
        NR_U32 id = (NR_U32)(y / cell) * 65537u + (NR_U32)(x / cell);
        /* About 3% of the cells at kn = 1 are broken: each channel goes to 0 or to at least 1.
           Other cells get a shared brightness shift of up to 0.1 * kn and a channel shift of up to
           0.06 * kn. */
        if (gk_rnd(fs, id, 91u) < 0.03f * kn) {
            for (int c = 0; c < 3; c++)
                v[c] = gk_rnd(fs, id, 92u + (NR_U32)c) < 0.5f ? 0.0f : nr_fmax(1.0f, v[c]);
        } else {
            float nb = (gk_rnd(fs, id, 97u) - 0.5f) * 0.2f * kn;
            for (int c = 0; c < 3; c++)
                v[c] = nr_fmax(0.0f, v[c] + nb + (gk_rnd(fs, id, 98u + (NR_U32)c) - 0.5f) * 0.12f * kn);
        }
        if (drop)
            for (int c = 0; c < 3; c++)
                v[c] = v[c] + (vdrop - v[c]) * 0.7f;
    }
    /* a value too large for the levels is kept as it is */
    if (kc > 0.0f)
        for (int c = 0; c < 3; c++) {
            /* Rounds to the nearest level: v = 0.6 with 4 levels gives floor(2.9) / 4 = 0.5. */
            float q = nr_floor(v[c] * levels + 0.5f) / levels;
            if (nr_fabs(q) <= GK_FLT_MAX)
                v[c] = q;
        }
    int o = (y * w + x) * 4;
    b1[o] = v[0];
    b1[o + 1] = v[1];
    b1[o + 2] = v[2];
    b1[o + 3] = b0[k + 3];
}

NR_KERNEL(k_poster)
{
    int o = (y * g->w + x) * 4;
    float L = a->f[0];
    float kp = a->f[1];
    for (int c = 0; c < 3; c++) {
        float v = b0[o + c];
        /* Only the part from 0 to 1 is rounded to levels and the excess over 1 is added back, so
           highlights survive: with L = 4, 0.3 becomes 0.25 and 1.3 stays 1.3. The kernel works in
           place on b0. */
        float q = nr_floor(nr_clampf(v, 0.0f, 1.0f) * L + 0.5f) / L + (v > 1.0f ? v - 1.0f : 0.0f);
        b0[o + c] = v + (q - v) * kp;
    }
}

NR_KERNEL(k_final)
{
    int k = gk_fi(a->i[0], a->i[1], a->i[2], x, y);
    int d = gk_fi(a->i[3], a->i[4], a->i[5], x, y);
    float s[3];
    s[0] = b0[k];
    s[1] = b0[k + 1];
    s[2] = b0[k + 2];
    float r[3];
    /* With i[6] set the source passes through and b1 is not read, so no processed picture is
       needed. */
    if (a->i[6] != 0) {
        r[0] = s[0];
        r[1] = s[1];
        r[2] = s[2];
    } else {
        float m = a->f[0];
        int o = (y * g->w + x) * 4;
        for (int c = 0; c < 3; c++)
            r[c] = gk_mix(s[c], b1[o + c], m);
    }
    if (a->i[7] != 0) {
        /* The difference view shows the largest channel change as grey, three times enlarged: a
           change of 0.1 shows as 0.3. */
        float dd = nr_fmax(nr_fmax(nr_fabs(r[0] - s[0]), nr_fabs(r[1] - s[1])), nr_fabs(r[2] - s[2]));
        float v = nr_clampf(3.0f * dd, 0.0f, 1.0f);
        r[0] = v;
        r[1] = v;
        r[2] = v;
    }
    b2[d] = r[0];
    b2[d + 1] = r[1];
    b2[d + 2] = r[2];
    /* Alpha is written only if the output has room for it; in an RGB picture this would overwrite
       the red of the next pixel. */
    if (a->i[5] == 4)
        b2[d + 3] = gk_fa(b0, k, a->i[2]);
}

