/* Atmosphere helpers and per-pixel stage formulas, in the common subset of C
 * and Metal.  The kernels call them per thread; the engine's CPU rows call the
 * same functions per pixel, so both roads compute one formula.  Needs the
 * prelude, BQGP and the curve block before it.  Planes are dense arrays with
 * row 0 at the bottom; images are addressed through pixel pointers. */
#ifndef BQ_PX_H
#define BQ_PX_H

FN float bqk_clamp(float v, float a, float b)
{
    return v < a ? a : (v > b ? b : v);
}

/* The larger and the smaller of two values, a number winning over a NaN (as
 * fmax and fmin), written out so that the C build needs no library call. */
FN float bqk_fmax(float a, float b)
{
    return (a > b || b != b) ? a : b;
}

FN float bqk_fmin(float a, float b)
{
    return (a < b || b != b) ? a : b;
}

FN float bqk_lum(float r, float g, float b)
{
    return 0.2126f * r + 0.7152f * g + 0.0722f * b;
}

FN float bqk_smooth(float t)
{
    t = bqk_clamp(t, 0.0f, 1.0f);
    return (3.0f - 2.0f * t) * t * t;
}

FN NR_U32 bqk_hash(NR_U32 a)
{
    return nr_hmix(a);
}

FN float bqk_h01(NR_U32 a)
{
    return (float)(bqk_hash(a) >> 8) / 16777216.0f;
}

/* Where a bilinear read of a w x h plane at pixel position (px, py) (pixel
 * centres at whole numbers), or at normalised (u, v), looks: the four pixel
 * indices and the two weights.  Every plane of one size read at one place
 * shares it. */
typedef struct BqkTap {
    int i00, i01, i10, i11;
    float tx, ty;
} BqkTap;

FN BqkTap bqk_tap_px(int w, int h, float px, float py)
{
    float fx = bqk_clamp(px, 0.0f, (float)(w - 1));
    float fy = bqk_clamp(py, 0.0f, (float)(h - 1));
    int x0 = (int)fx;
    int y0 = (int)fy;
    int x1 = x0 + 1 < w ? x0 + 1 : x0;
    int y1 = y0 + 1 < h ? y0 + 1 : y0;
    BqkTap t;
    t.i00 = y0 * w + x0;
    t.i01 = y0 * w + x1;
    t.i10 = y1 * w + x0;
    t.i11 = y1 * w + x1;
    t.tx = fx - (float)x0;
    t.ty = fy - (float)y0;
    return t;
}

FN BqkTap bqk_tap(int w, int h, float u, float v)
{
    return bqk_tap_px(w, h, u * (float)w - 0.5f, v * (float)h - 0.5f);
}

/* Channel k of a plane of ch channels at a tap. */
FN float bqk_at(DEV const float *p, int ch, int k, BqkTap t)
{
    float a = p[t.i00 * ch + k];
    float b = p[t.i01 * ch + k];
    float c = p[t.i10 * ch + k];
    float d = p[t.i11 * ch + k];
    float top = a + (b - a) * t.tx;
    float bot = c + (d - c) * t.tx;
    return top + (bot - top) * t.ty;
}

/* Bilinear read of channel k of a plane at normalised (u, v). */
FN float bqk_bs(DEV const float *p, int w, int h, int ch, int k, float u, float v)
{
    return bqk_at(p, ch, k, bqk_tap(w, h, u, v));
}

/* One tap of the Depth image at pixel pointer q. */
FN float bqk_dval(DEV const float *q, int comps, int chan)
{
    float v;
    if (comps == 1)
        v = q[0];
    else if (chan >= 1 && chan <= 3)
        v = q[chan - 1];
    else if (chan == 4 && comps == 4)
        v = q[3];
    else
        v = bqk_lum(q[0], q[1], q[2]);
    return v == v ? v : 0.0f;
}

/* Brightest linear light the stages work with: far above any real light, and
 * low enough that the sums, blurs and squares of the later stages stay finite
 * (an infinity or a huge value in the source is taken as this). */
#define BQK_LIN_CEIL 1e30f

/* Decode of one source pixel's first three channels into linear light. */
FN void bqk_decode_px(DEV const float *sp, int curve, DEV float *lp)
{
    for (int k = 0; k < 3; k++) {
        float v = sp[k];
        if (!(v == v))
            v = 0.0f;
        float l = oqk_dec(v, curve);
        lp[k] = l > BQK_LIN_CEIL ? BQK_LIN_CEIL : (l < -BQK_LIN_CEIL ? -BQK_LIN_CEIL : l);
    }
}

/* Distance (0 near .. 1 far) at frame pixel (x, y) from the Depth image whose
 * first pixel is dp and row stride is stride floats. */
FN float bqk_zfull_px(CST const BQGP *g, DEV const float *dp, int stride, int x, int y)
{
    int dw = g->depW;
    int dh = g->depH;
    float u = ((float)x + 0.5f) / (float)g->w;
    float v = ((float)y + 0.5f) / (float)g->h;
    float fx = bqk_clamp(u * (float)dw - 0.5f, 0.0f, (float)(dw - 1));
    float fy = bqk_clamp(v * (float)dh - 0.5f, 0.0f, (float)(dh - 1));
    int x0 = (int)fx;
    int y0 = (int)fy;
    int x1 = x0 + 1 < dw ? x0 + 1 : x0;
    int y1 = y0 + 1 < dh ? y0 + 1 : y0;
    float tx = fx - (float)x0;
    float ty = fy - (float)y0;
    int c = g->depComps;
    float a = bqk_dval(dp + y0 * stride + x0 * c, c, g->depChan);
    float b = bqk_dval(dp + y0 * stride + x1 * c, c, g->depChan);
    float e = bqk_dval(dp + y1 * stride + x0 * c, c, g->depChan);
    float f = bqk_dval(dp + y1 * stride + x1 * c, c, g->depChan);
    float top = a + (b - a) * tx;
    float bot = e + (f - e) * tx;
    float dv = bqk_clamp(top + (bot - top) * ty, 0.0f, 1.0f);
    return g->depInvert ? dv : 1.0f - dv;
}

/* Rays at low-resolution pixel (x, y) from the source-mask pack (nsrc slices
 * of lw x lh x 3), written to o[0..2]. */
FN void bqk_rays_px(CST const BQGP *g, DEV const float *pack, int x, int y, DEV float *o)
{
    int lw = g->lw;
    int lh = g->lh;
    float len = g->rlen;
    float dec = g->rdec;
    int n = g->samples;
    float D = 0.5f * (float)lw * (0.25f + len);
    float invn = 1.0f / (float)n;
    float step = nr_exp(-dec * invn);
    float acc0 = 0.0f;
    float acc1 = 0.0f;
    float acc2 = 0.0f;
    for (int k = 0; k < g->nsrc; k++) {
        DEV const float *m = pack + k * lw * lh * 3;
        float dx = g->sx[k] - (float)x;
        float dy = g->sy[k] - (float)y;
        NR_U32 hs = (NR_U32)y * 7919u + (NR_U32)x * 31u + (NR_U32)k * 104729u;
        float jit = bqk_h01(hs);
        float s0 = 0.0f;
        float s1 = 0.0f;
        float s2 = 0.0f;
        float wsum = 0.0f;
        /* sample i at f = (i + jit) / n along the way to the source, weighted
         * exp(-dec f): each weight is the one before times step */
        float ax = dx * len * invn;
        float ay = dy * len * invn;
        float w = nr_exp(-dec * jit * invn);
        for (int i = 0; i < n; i++) {
            float fi = (float)i + jit;
            float px = (float)x + ax * fi;
            float py = (float)y + ay * fi;
            if (px >= -0.5f && px <= (float)lw - 0.5f && py >= -0.5f && py <= (float)lh - 0.5f) {
                BqkTap t = bqk_tap_px(lw, lh, px, py);
                s0 += bqk_at(m, 3, 0, t) * w;
                s1 += bqk_at(m, 3, 1, t) * w;
                s2 += bqk_at(m, 3, 2, t) * w;
            }
            wsum += w;
            w *= step;
        }
        if (wsum == 0.0f)
            wsum = 1.0f;
        float att = nr_exp(-nr_sqrt(dx * dx + dy * dy) / D);
        acc0 += s0 / wsum * 1.5f * att;
        acc1 += s1 / wsum * 1.5f * att;
        acc2 += s2 / wsum * 1.5f * att;
    }
    o[0] = acc0 * g->rayLin[0];
    o[1] = acc1 * g->rayLin[1];
    o[2] = acc2 * g->rayLin[2];
}

/* One particle's gaussian at pixel (x, y). */
FN float bqk_dust_g(float px, float py, float inv, float intensity, int x, int y)
{
    float ex = (float)x + 0.5f - px;
    float ey = (float)y + 0.5f - py;
    return nr_exp(-(ex * ex + ey * ey) * inv) * intensity;
}

/* The low-resolution values the composite reads at one pixel: the distance
 * (from zfull or zlo), the fog texture (0.5 without it) and the three-channel
 * planes (0 where a plane is absent). */
typedef struct BqkLow {
    float z, n;
    float amb[3], b1[3], b2[3], b3[3], rays[3];
} BqkLow;

/* The fog's height term of row y (the fog thins above the horizon). */
FN float bqk_hterm(CST const BQGP *g, int y)
{
    float v = ((float)y + 0.5f) / (float)g->h;
    return v > g->hz ? nr_exp(-4.0f * g->hf * (v - g->hz)) : 1.0f;
}

/* The composite of one pixel of column x from its low-resolution values L
 * and its row's height term: sp the source pixel, lp its linear colour, dp
 * the dust pixel (read when hasDust), op the output pixel. */
FN void bqk_compose_mix(CST const BQGP *g, int x, float hterm, DEV const float *sp,
                        DEV const float *lp, BqkLow L, DEV const float *dp, DEV float *op)
{
    float u = ((float)x + 0.5f) / (float)g->w;
    float z = L.z;
    float zb = bqk_fmax(0.0f, (z - g->start) / (1.0f - g->start));
    float zz = g->curveE == 1.0f ? zb : nr_pow(zb, g->curveE); /* x^1 is x */
    float mod = bqk_fmax(0.0f, 1.0f + g->tex * 2.2f * (L.n - 0.5f));
    float tau = g->dens * 2.5f * zz * hterm * mod * g->A;
    float T = nr_exp(-tau);
    float F = 1.0f - T;
    float ly = bqk_lum(lp[0], lp[1], lp[2]);
    float C[3];
    float res[3];
    float add[3];
    float rr[3];
    float du[3];
    for (int k = 0; k < 3; k++) {
        C[k] = g->fb * (g->fogLin[k] * 2.0f * g->key * (1.0f - g->pick) +
                        L.amb[k] * g->tint[k] * 1.3f * g->pick);
        float lpk = lp[k] + (ly - lp[k]) * g->desat * F;
        res[k] = lpk * T + C[k] * F + g->veilK * C[k] * (0.25f + 0.75f * F) * g->A;
        add[k] = 0.0f;
        rr[k] = 0.0f;
        du[k] = 0.0f;
    }
    if (g->bloomA > 0.0f && g->hasBloom) {
        float wide = 1.0f + 3.0f * g->bfog * F;
        float k2 = g->bloomA * (0.6f + 1.5f * g->bfog * F);
        for (int k = 0; k < 3; k++)
            add[k] += k2 * (0.45f * L.b1[k] + 0.35f * L.b2[k] + 0.2f * wide * L.b3[k]);
    }
    if (g->raysA > 0.0f && g->hasRays) {
        float air = (1.0f - g->occ) + g->occ * bqk_fmin(1.0f, 2.0f * z);
        for (int k = 0; k < 3; k++) {
            rr[k] = L.rays[k] * g->raysA * air * (0.55f + F);
            add[k] += rr[k];
        }
    }
    if (g->hasDust) {
        for (int k = 0; k < 3; k++) {
            du[k] = dp[k];
            add[k] += du[k];
        }
    }
    for (int k = 0; k < 3; k++) {
        if (add[k] > 0.0f)
            add[k] = add[k] / (1.0f + 0.25f * add[k]);
        res[k] += add[k];
    }
    float o[3];
    int enc = 1;
    int view = g->view;
    if (view == 1) {
        o[0] = F;
        o[1] = F;
        o[2] = F;
        enc = 0;
    } else if (view == 2) {
        float r = bqk_lum(rr[0], rr[1], rr[2]) + 0.5f * bqk_lum(du[0], du[1], du[2]);
        float m = 1.0f - nr_exp(-3.0f * r);
        o[0] = m;
        o[1] = m;
        o[2] = m;
        enc = 0;
    } else if (view == 3) {
        o[0] = 1.0f - z;
        o[1] = 1.0f - z;
        o[2] = 1.0f - z;
        enc = 0;
    } else if (view == 4) {
        for (int k = 0; k < 3; k++)
            o[k] = C[k] * F + add[k];
    } else if (view == 5) {
        if (nr_fabs(u - g->split) * (float)g->w < 1.0f) {
            o[0] = 1.0f;
            o[1] = 1.0f;
            o[2] = 1.0f;
            enc = 0;
        } else if (u < g->split) {
            o[0] = sp[0];
            o[1] = sp[1];
            o[2] = sp[2];
            enc = 0;
        } else {
            o[0] = res[0];
            o[1] = res[1];
            o[2] = res[2];
        }
    } else {
        o[0] = res[0];
        o[1] = res[1];
        o[2] = res[2];
    }
    for (int k = 0; k < 3; k++)
        op[k] = enc ? oqk_enc(o[k], g->curve) : o[k];
    if (g->dcomps == 4)
        op[3] = g->scomps == 4 ? sp[3] : 1.0f;
}

/* The composite of one pixel: the low-resolution planes read (when their
 * flags say so) at the pixel, zp the full-resolution distance (read when
 * hasZfull), then bqk_compose_mix. */
FN void bqk_compose_px(CST const BQGP *g, int x, int y, DEV const float *sp, DEV const float *lp,
                       DEV const float *zp, DEV const float *zlo, DEV const float *nz,
                       DEV const float *amb, DEV const float *b1, DEV const float *b2,
                       DEV const float *b3, DEV const float *rays, DEV const float *dp,
                       DEV float *op)
{
    float v = ((float)y + 0.5f) / (float)g->h;
    float u = ((float)x + 0.5f) / (float)g->w;
    BqkTap t = bqk_tap(g->lw, g->lh, u, v); /* every low-resolution plane is read here */
    BqkLow L;
    L.z = g->hasZfull ? zp[0] : bqk_at(zlo, 1, 0, t);
    L.n = g->hasNz ? bqk_at(nz, 1, 0, t) : 0.5f;
    int bloom = g->bloomA > 0.0f && g->hasBloom;
    int rays3 = g->raysA > 0.0f && g->hasRays;
    for (int k = 0; k < 3; k++) {
        L.amb[k] = g->hasAmb ? bqk_at(amb, 3, k, t) : 0.0f;
        L.b1[k] = bloom ? bqk_at(b1, 3, k, t) : 0.0f;
        L.b2[k] = bloom ? bqk_at(b2, 3, k, t) : 0.0f;
        L.b3[k] = bloom ? bqk_at(b3, 3, k, t) : 0.0f;
        L.rays[k] = rays3 ? bqk_at(rays, 3, k, t) : 0.0f;
    }
    bqk_compose_mix(g, x, bqk_hterm(g, y), sp, lp, L, dp, op);
}

#endif /* BQ_PX_H */
