/* Per-pixel formulas of the lens stages, in the common subset of C and the
 * Metal Shading Language.  The CPU row stages call these functions per pixel
 * and the lens kernels call them per thread, so both roads share one formula.
 *
 * Needs before it: a prelude giving FN, DEV, CST, THR, TABLE, NR_U32, the
 * nr_ math names and the hash nr_hmix (nr_prelude.h does), the curve block oq_curves_k.h and the
 * parameter block oq_gp.h.
 *
 * Work images are dense three-float interleaved images, rows from row 0;
 * positions are pixel coordinates with the pixel centre at integer values.
 * Index arithmetic is 32-bit: images stay below 2^31 floats. */
#ifndef OQ_K_H
#define OQ_K_H

#define OQK_PI 3.14159265358979f

/* Compactness ring radii per layer height and the 48 ring directions
 * (k x 7.5 degrees). */
TABLE float kLGRingR[5] = {0.02f, 0.04f, 0.07f, 0.10f, 0.14f};
TABLE float kLGRingC[48] = {
    1.0f,       0.991445f,  0.965926f,  0.92388f,   0.866025f,  0.793353f,  0.707107f,
    0.608761f,  0.5f,       0.382683f,  0.258819f,  0.130526f,  0.0f,       -0.130526f,
    -0.258819f, -0.382683f, -0.5f,      -0.608761f, -0.707107f, -0.793353f, -0.866025f,
    -0.92388f,  -0.965926f, -0.991445f, -1.0f,      -0.991445f, -0.965926f, -0.92388f,
    -0.866025f, -0.793353f, -0.707107f, -0.608761f, -0.5f,      -0.382683f, -0.258819f,
    -0.130526f, 0.0f,       0.130526f,  0.258819f,  0.382683f,  0.5f,       0.608761f,
    0.707107f,  0.793353f,  0.866025f,  0.92388f,   0.965926f,  0.991445f};
TABLE float kLGRingS[48] = {
    0.0f,       0.130526f,  0.258819f,  0.382683f,  0.5f,       0.608761f,  0.707107f,
    0.793353f,  0.866025f,  0.92388f,   0.965926f,  0.991445f,  1.0f,       0.991445f,
    0.965926f,  0.92388f,   0.866025f,  0.793353f,  0.707107f,  0.608761f,  0.5f,
    0.382683f,  0.258819f,  0.130526f,  0.0f,       -0.130526f, -0.258819f, -0.382683f,
    -0.5f,      -0.608761f, -0.707107f, -0.793353f, -0.866025f, -0.92388f,  -0.965926f,
    -0.991445f, -1.0f,      -0.991445f, -0.965926f, -0.92388f,  -0.866025f, -0.793353f,
    -0.707107f, -0.608761f, -0.5f,      -0.382683f, -0.258819f, -0.130526f};

/* Ghost magnifications (negative = mirrored through the centre), coating
 * colours and sharp mirror-image shares, in ghost order. */
TABLE float kGhostScale[7] = {-0.55f, 0.32f, -1.30f, 0.78f, -0.22f, 1.65f, -0.88f};
TABLE float kGhostCoat[21] = {1.0f, 1.0f, 1.0f, 0.6f, 1.0f, 0.7f, 1.0f, 0.6f, 0.9f, 0.7f, 0.8f,
                              1.0f, 1.0f, 0.9f, 0.6f, 0.6f, 0.9f, 1.0f, 1.0f, 0.7f, 0.7f};
TABLE float kLGGhostSharp[7] = {0.25f, 1.0f, 0.10f, 0.70f, 0.45f, 0.20f, 0.85f};

/* ---- small helpers ---- */

/* Working light saturates at this luminance: every later square (the soft
 * knees of the highlight gates) and every tap sum stays a finite float, and a
 * brighter source never comes out darker than a dimmer one. */
#define OQK_LSAT 1e18f

/* A non-finite value becomes 0 (so a sampler never takes the integer part of
 * NaN or infinity). */
FN float oqk_fin0(float v)
{
    return (v >= -3.4028234e38f && v <= 3.4028234e38f) ? v : 0.0f;
}

/* v held to +-OQK_LSAT (infinities included); NaN becomes 0. */
FN float oqk_sat(float v)
{
    if (v >= -OQK_LSAT)
        return v <= OQK_LSAT ? v : OQK_LSAT;
    return v < 0.0f ? -OQK_LSAT : 0.0f;
}

FN float oqk_smoothstep(float a, float b, float x)
{
    if (b <= a)
        return x >= a ? 1.0f : 0.0f;
    float t = nr_clampf((x - a) / (b - a), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

/* Clean-zone mask: 0 inside the clean zone, 1 outside; *rn = the radius as a
 * fraction of the half diagonal. */
FN float oqk_zone(CST const OQG *g, float x, float y, THR float *rn)
{
    float dx = x - g->cx;
    float dy = y - g->cy;
    *rn = nr_sqrt(dx * dx + dy * dy) / g->halfDiag;
    return oqk_smoothstep(g->zone0, g->zone1, *rn);
}

/* The four pixels around (x, y), clamped into a W x H image: their float
 * offsets (top left, top right, bottom left, bottom right) and the fractions. */
FN void oqk_quad(int W, int H, float x, float y, THR int *q, THR float *fx, THR float *fy)
{
    x = nr_clampf(oqk_fin0(x), 0.0f, (float)(W - 1));
    y = nr_clampf(oqk_fin0(y), 0.0f, (float)(H - 1));
    int x0 = (int)x;
    int y0 = (int)y;
    int x1 = x0 + 1 < W ? x0 + 1 : x0;
    int y1 = y0 + 1 < H ? y0 + 1 : y0;
    *fx = x - (float)x0;
    *fy = y - (float)y0;
    q[0] = (y0 * W + x0) * 3;
    q[1] = (y0 * W + x1) * 3;
    q[2] = (y1 * W + x0) * 3;
    q[3] = (y1 * W + x1) * 3;
}

/* Bilinear blend of the four pixels q of img by the fractions fx, fy. */
FN void oqk_blend4(DEV const float *img, THR const int *q, float fx, float fy, THR float *o)
{
    DEV const float *a = img + q[0];
    DEV const float *b = img + q[1];
    DEV const float *c = img + q[2];
    DEV const float *d = img + q[3];
    for (int k = 0; k < 3; k++) {
        float t = a[k] + (b[k] - a[k]) * fx;
        float u = c[k] + (d[k] - c[k]) * fx;
        o[k] = t + (u - t) * fy;
    }
}

/* Clamped bilinear sample of a W x H image. */
FN void oqk_bilin(DEV const float *img, int W, int H, float x, float y, THR float *o)
{
    int q[4];
    float fx;
    float fy;
    oqk_quad(W, H, x, y, q, &fx, &fy);
    oqk_blend4(img, q, fx, fy, o);
}

/* Bilinear sample that is zero half a pixel or more outside the image. */
FN void oqk_bilin0(DEV const float *img, int W, int H, float x, float y, THR float *o)
{
    if (x < -0.5f || y < -0.5f || x > (float)W - 0.5f || y > (float)H - 0.5f) {
        o[0] = o[1] = o[2] = 0.0f;
        return;
    }
    oqk_bilin(img, W, H, x, y, o);
}

/* Upsampling read of a layer at the full-resolution pixel (x, y). */
FN void oqk_up(DEV const float *img, int W, int H, int fx, int fy, int x, int y, THR float *o)
{
    oqk_bilin(img, W, H, ((float)x + 0.5f) / (float)fx - 0.5f, ((float)y + 0.5f) / (float)fy - 0.5f,
              o);
}

/* Onion rings of moulded aspherics across the pupil radius r. */
FN float oqk_onion(CST const OQG *g, float r)
{
    float f = 1.0f + g->onionK * nr_cos(2.0f * OQK_PI * g->onionN * r);
    return nr_fmax(f, 0.05f);
}

/* Bubble shoulder: a bright ring rolls toward 1.10 instead of clipping. */
FN void oqk_shoulder(THR float *c, float t, float amt)
{
    if (amt <= 0.0f)
        return;
    float l = oqk_luma(c[0], c[1], c[2]);
    if (l <= t || l <= 1e-6f)
        return;
    float hw = nr_fmax(1.10f - t, 0.05f);
    float sh = t + hw * (1.0f - nr_exp(-(l - t) / hw));
    float m = (l + (sh - l) * amt) / l;
    c[0] *= m;
    c[1] *= m;
    c[2] *= m;
}

/* Expanded highlights back to true light. */
FN void oqk_truelight(CST const OQG *g, THR float *c)
{
    float l = oqk_luma(c[0], c[1], c[2]);
    if (l > g->thrLin) {
        float m = oqk_compress(l, g->thrLin, g->expK) / l;
        c[0] *= m;
        c[1] *= m;
        c[2] *= m;
    }
}

/* o = the pixel p brought back to true light. */
FN void oqk_copy_true(CST const OQG *g, DEV const float *p, THR float *o)
{
    o[0] = p[0];
    o[1] = p[1];
    o[2] = p[2];
    oqk_truelight(g, o);
}

/* Offset of (x, y) from the optical centre, its length (returned) and its
 * direction (1, 0 at the centre). */
FN float oqk_radial(CST const OQG *g, float x, float y, THR float *dx, THR float *dy,
                    THR float *ux, THR float *uy)
{
    *dx = x - g->cx;
    *dy = y - g->cy;
    float r = nr_sqrt(*dx * *dx + *dy * *dy);
    *ux = 1.0f;
    *uy = 0.0f;
    if (r > 1e-3f) {
        *ux = *dx / r;
        *uy = *dy / r;
    }
    return r;
}

/* Per-pixel white noise of the depth gather, [0, 1). */
FN float oqk_hash01(int x, int y, int salt)
{
    NR_U32 h = (NR_U32)x * 1973u + (NR_U32)y * 9277u + (NR_U32)salt * 26699u + 0x9e3779b9u;
    return (float)(nr_hmix(h) >> 8) / 16777216.0f;
}

/* Polygon scale of the aperture at angle phi (seg = 2 pi / blades, rot, pc =
 * cos(seg / 2)); 1 for a round pupil. */
FN float oqk_polyscale(int blades, float seg, float rot, float pc, float round, float phi)
{
    if (blades < 3)
        return 1.0f;
    float a = nr_fmod(phi + rot + 100.0f * seg, seg) - 0.5f * seg;
    float p = pc / nr_cos(a);
    return p + (1.0f - p) * round;
}

/* ---- colour space ---- */

FN void oqk_outpix_cs(CST const float *mOut, int gamOutOn, int curveOut, THR const float *lin,
                      THR float *o)
{
    float c[3] = {lin[0], lin[1], lin[2]};
    if (gamOutOn)
        oqk_m3(mOut, c);
    for (int k = 0; k < 3; k++)
        o[k] = oqk_enc(c[k], curveOut);
}

/* Output encoding of a linear Rec.709 colour. */
FN void oqk_outpix(CST const OQG *g, THR const float *lin, THR float *o)
{
    oqk_outpix_cs(g->mOut, g->gamOutOn, g->curveOut, lin, o);
}

/* The untouched source pixel re-expressed in the output space. */
FN void oqk_srcout(CST const OQG *g, DEV const float *px, THR float *o)
{
    float c[3];
    for (int k = 0; k < 3; k++)
        c[k] = oqk_dec(px[k], g->curve);
    if (g->gamInOn)
        oqk_m3(g->mIn, c);
    oqk_outpix(g, c, o);
}

/* Decode stage: source pixel -> linear Rec.709 with highlights expanded.
 * Light past OQK_LSAT (a decode to infinity included) saturates there, also
 * after the expansion; NaN becomes 0: the blurs and the veil mean would
 * otherwise spread it over the whole frame. */
FN void oqk_decode(CST const OQG *g, DEV const float *px, DEV float *o)
{
    float c[3];
    for (int k = 0; k < 3; k++)
        c[k] = oqk_sat(oqk_dec(px[k], g->curve));
    if (g->gamInOn) {
        oqk_m3(g->mIn, c);
        for (int k = 0; k < 3; k++)
            c[k] = oqk_sat(c[k]);
    }
    float l = oqk_luma(c[0], c[1], c[2]);
    if (l > g->thrLin) {
        float m = nr_fmin(oqk_expand(l, g->thrLin, g->expK), OQK_LSAT) / l;
        c[0] *= m;
        c[1] *= m;
        c[2] *= m;
    }
    o[0] = oqk_fin0(c[0]);
    o[1] = oqk_fin0(c[1]);
    o[2] = oqk_fin0(c[2]);
}

/* Area average of the fx x fy block of destination pixel (x, y) of a
 * sw x sh image (cut at its edges); with K > 0 highlights above t are
 * compressed per source pixel first. */
FN void oqk_down(DEV const float *src, int sw, int sh, int fx, int fy, float t, float K, int x,
                 int y, THR float *o)
{
    float acc[3] = {0.0f, 0.0f, 0.0f};
    int cnt = 0;
    for (int jy = 0; jy < fy; jy++) {
        int sy = y * fy + jy;
        if (sy >= sh)
            break;
        for (int ix = 0; ix < fx; ix++) {
            int sx = x * fx + ix;
            if (sx >= sw)
                break;
            DEV const float *px = src + (sy * sw + sx) * 3;
            float c[3] = {px[0], px[1], px[2]};
            if (K > 0.0f) {
                float l = oqk_luma(c[0], c[1], c[2]);
                if (l > t) {
                    float m = oqk_compress(l, t, K) / l;
                    c[0] *= m;
                    c[1] *= m;
                    c[2] *= m;
                }
            }
            acc[0] += c[0];
            acc[1] += c[1];
            acc[2] += c[2];
            cnt++;
        }
    }
    float inv = cnt > 0 ? 1.0f / (float)cnt : 0.0f;
    o[0] = acc[0] * inv;
    o[1] = acc[1] * inv;
    o[2] = acc[2] * inv;
}

/* ---- distortion, fringe, lens gather ---- */

FN void oqk_distort(CST const OQG *g, DEV const float *src, int x, int y, THR float *o)
{
    float dx = (float)x - g->cx;
    float dy = (float)y - g->cy;
    float rn2 = (dx * dx + dy * dy) / (g->halfDiag * g->halfDiag);
    float f = (1.0f + g->distK * rn2) / g->distN;
    if (g->breathOn)
        f *= g->breathF;
    oqk_bilin(src, g->w, g->h, g->cx + dx * f, g->cy + dy * f, o);
}

FN void oqk_fringe(CST const OQG *g, DEV const float *src, int x, int y, THR float *o)
{
    float rn;
    float gm = oqk_zone(g, (float)x, (float)y, &rn);
    float k = g->caK * gm * rn;
    DEV const float *p = src + (y * g->w + x) * 3;
    o[0] = p[0];
    o[1] = p[1];
    o[2] = p[2];
    if (k <= 1e-6f)
        return;
    float dx = (float)x - g->cx;
    float dy = (float)y - g->cy;
    float s[3];
    oqk_bilin(src, g->w, g->h, g->cx + dx * (1.0f + k), g->cy + dy * (1.0f + k), s);
    o[0] = s[0];
    oqk_bilin(src, g->w, g->h, g->cx + dx * (1.0f - k), g->cy + dy * (1.0f - k), s);
    o[2] = s[2];
}

/* Where one pupil point (sx, sy) of the lens gather lands: radial/tangential
 * pupil coordinates, cat-eye clip, coma, anamorphic scale and swirl. */
FN void oqk_lens_tap(CST const OQG *g, float sx, float sy, float ux, float uy, float ce,
                     float blurR, float comaL, float swirlArc, float rinv, float dx, float dy,
                     THR float *px, THR float *py)
{
    float pa = sx * ux + sy * uy;
    float pb = -sx * uy + sy * ux;
    float ac = pa * (1.0f - ce) - 0.35f * ce;
    float da = comaL * ((3.0f * pa * pa + pb * pb) / 3.0f - 0.30f);
    float db = comaL * (2.0f * pa * pb / 3.0f);
    float oa = blurR * ac + da;
    float ob = blurR * pb + db;
    float ox = (oa * ux - ob * uy) * g->anaX;
    float oy = oa * uy + ob * ux;
    float qx = dx + ox;
    float qy = dy + oy;
    float th = swirlArc * pb * rinv;
    float cs = nr_cos(th);
    float sn = nr_sin(th);
    *px = g->cx + qx * cs - qy * sn;
    *py = g->cy + qx * sn + qy * cs;
}

/* Prefilter level of a gather: lv from the spread. */
FN float oqk_level(float spread)
{
    if (spread < 1.5f)
        return 0.0f;
    if (spread < 4.0f)
        return (spread - 1.5f) / 2.5f;
    return 1.0f + nr_fmin((spread - 4.0f) / 6.0f, 1.0f);
}

/* Level-blended sample at (px, py): L or L1, blended toward L1 or the
 * half-size L2 by fb. */
FN void oqk_lvsample(CST const OQG *g, DEV const float *L, DEV const float *L1,
                     DEV const float *L2, int l2w, int l2h, int useL1, float fb, float px,
                     float py, THR float *s1)
{
    int q[4];
    float fx;
    float fy;
    oqk_quad(g->w, g->h, px, py, q, &fx, &fy);
    oqk_blend4(useL1 ? L1 : L, q, fx, fy, s1);
    if (fb > 0.001f) {
        float s2[3];
        if (useL1)
            oqk_bilin(L2, l2w, l2h, 0.5f * px - 0.25f, 0.5f * py - 0.25f, s2);
        else
            oqk_blend4(L1, q, fx, fy, s2);  /* L and L1 share the frame size */
        for (int k = 0; k < 3; k++)
            s1[k] = s1[k] + (s2[k] - s1[k]) * fb;
    }
}

/* Lens gather of pixel (x, y) from L, L1 and L2 (l2w x l2h). */
FN void oqk_lens(CST const OQG *g, DEV const float *L, DEV const float *L1, DEV const float *L2,
                 int l2w, int l2h, int x, int y, THR float *o)
{
    float Hf = (float)g->h;
    float fxp = (float)x;
    float fyp = (float)y;
    float rn;
    float gm = oqk_zone(g, fxp, fyp, &rn);
    float edge = gm * (0.5f + rn);
    float blurR = g->blurK * Hf * edge;
    if (g->fcK > 0.0f)
        blurR += g->fcK * Hf * rn * rn;
    float swirlArc = g->swirlK * Hf * gm * rn;
    float comaL = g->comaK * Hf * gm * rn;
    if (blurR + swirlArc + comaL < 0.35f) {
        oqk_copy_true(g, L + (y * g->w + x) * 3, o);
        return;
    }
    float dx;
    float dy;
    float ux;
    float uy;
    float r = oqk_radial(g, fxp, fyp, &dx, &dy, &ux, &uy);
    float rinv = r > 1.0f ? 1.0f / r : 1.0f;
    float ce = nr_fmin(g->catEye * gm * rn, 0.85f);
    int n = nr_clampi(g->ntaps, 1, OQG_TAPS);
    float spread = (blurR + 0.9f * swirlArc + 0.6f * comaL) * 2.2f / nr_sqrt((float)n);
    float lv = nr_fmin(oqk_level(spread), g->lvMax);
    int useL1 = lv >= 1.0f;
    float fb = lv < 1.0f ? lv : lv - 1.0f;
    float ign1 = nr_fmod(52.9829189f * nr_fmod(0.06711056f * fxp + 0.00583715f * fyp, 1.0f), 1.0f);
    float ign2 =
        nr_fmod(52.9829189f * nr_fmod(0.00583715f * fxp + 0.06711056f * fyp + 0.37f, 1.0f), 1.0f);
    float js = 1.6f / nr_sqrt((float)n);
    float jx = (ign1 - 0.5f) * js;
    float jy = (ign2 - 0.5f) * js;
    float sum[3] = {0.0f, 0.0f, 0.0f};
    float wsum = 0.0f;
    for (int i = 0; i < n; i++) {
        float px;
        float py;
        oqk_lens_tap(g, g->tapX[i] + jx, g->tapY[i] + jy, ux, uy, ce, blurR, comaL, swirlArc,
                     rinv, dx, dy, &px, &py);
        float s1[3];
        oqk_lvsample(g, L, L1, L2, l2w, l2h, useL1, fb, px, py, s1);
        float wt = 1.0f + g->rim * g->tapRim[i];
        if (g->onionK > 0.0f)
            wt *= oqk_onion(g, nr_sqrt(g->tapX[i] * g->tapX[i] + g->tapY[i] * g->tapY[i]));
        for (int k = 0; k < 3; k++)
            sum[k] += s1[k] * wt;
        wsum += wt;
    }
    if (g->ringN > 0) {
        float rsp = 2.0f * OQK_PI * g->ringRho * blurR / (float)g->ringN;
        float fr = nr_clampf((rsp - 3.0f) / 3.0f, 0.0f, 1.0f);
        for (int j = 0; j < g->ringN; j++) {
            float phi = ((float)j + ign1) * 2.0f * OQK_PI / (float)g->ringN;
            float px;
            float py;
            oqk_lens_tap(g, g->ringRho * nr_cos(phi), g->ringRho * nr_sin(phi), ux, uy, ce, blurR,
                         comaL, swirlArc, rinv, dx, dy, &px, &py);
            float s1[3];
            oqk_bilin(L1, g->w, g->h, px, py, s1);
            if (fr > 0.001f) {
                float s2[3];
                oqk_bilin(L2, l2w, l2h, 0.5f * px - 0.25f, 0.5f * py - 0.25f, s2);
                for (int k = 0; k < 3; k++)
                    s1[k] = s1[k] + (s2[k] - s1[k]) * fr;
            }
            for (int k = 0; k < 3; k++)
                sum[k] += s1[k] * g->ringW;
            wsum += g->ringW;
        }
    }
    for (int k = 0; k < 3; k++)
        o[k] = sum[k] / wsum;
    oqk_truelight(g, o);
    oqk_shoulder(o, g->thrLin, g->shoulder * gm);
}

/* ---- depth bokeh ---- */

/* Nearest depth pixel containing the scaled pixel centre, along one axis. */
FN int oqk_depth_index(int x, int w, int sw)
{
    int i = (int)(((float)x + 0.5f) * (float)sw / (float)w);
    return i < sw - 1 ? i : sw - 1;
}

/* Raw depth value of the depth pixel q (comps components, channel 0..3, or 4
 * for luminance). */
FN float oqk_depth_value(DEV const float *q, int comps, int channel)
{
    if (channel >= 4)
        return comps >= 3 ? oqk_luma(q[0], q[1], q[2]) : q[0];
    int c = channel < comps - 1 ? channel : comps - 1;
    return q[c < 0 ? 0 : c];
}

/* Circle of confusion {c, d} of pixel (x, y) from its raw depth value. */
FN void oqk_coc(CST const OQG *g, float d, int x, int y, DEV float *cd)
{
    d = nr_clampf(oqk_fin0(d), 0.0f, 1.0f);
    if (g->depthInvert)
        d = 1.0f - d;
    if (d > 0.0f)
        d = nr_pow(d, g->depthGamma);
    float fo = g->focus;
    if (g->fcDepth != 0.0f) {
        float dx = (float)x - g->cx;
        float dy = (float)y - g->cy;
        fo = fo + g->fcDepth * (dx * dx + dy * dy) / (g->halfDiag * g->halfDiag);
    }
    float df = nr_fabs(d - fo) - g->focusRange;
    float c = df > 0.0f ? nr_fmin(2.0f * df, 1.5f) * g->cocMax : 0.0f;
    if (g->fbK != 0.0f && c > 0.0f)
        c = c * (1.0f + 0.3f * g->fbK * (d > fo ? -1.0f : 1.0f));
    cd[0] = c;
    cd[1] = d;
}

/* Weight of one depth tap for a radius cc at distance dist (u on the pupil). */
FN float oqk_dof_w(CST const OQG *g, float cc, float dist, float soft, float tapA, float rimD,
                   float u)
{
    float cv = nr_clampf((cc - dist) / soft + 0.5f, 0.0f, 1.0f);
    if (cv <= 0.0f)
        return 0.0f;
    float cm = nr_fmax(cc, 0.5f);
    float e = nr_fmin(dist / cm, 1.0f);
    e = e * e * e;
    float wt = cv * tapA / (OQK_PI * cm * cm) * (1.0f + 2.0f * rimD * e);
    wt = wt * (1.0f - g->rimHollow * (1.0f - e));
    if (g->onionK > 0.0f)
        wt *= oqk_onion(g, u);
    return wt;
}

/* One pixel's depth gather: what every tap reads, and the sums. */
typedef struct OQKDof {
    float fxp, fyp, ux, uy, ce, stretch, R, cp, np, soft, tapA, rimD, hiW, fb;
    int useL1, ext;
    float sr, sg, sb, wr, wg, wb;
} OQKDof;

/* Adds the tap whose pupil point is (sx, sy) at radius u to the sums. */
FN void oqk_dof_tap(CST const OQG *g, DEV const float *L, DEV const float *L1,
                    DEV const float *L2, int l2w, int l2h, DEV const float *coc, THR OQKDof *p,
                    float u, float sx, float sy)
{
    int W = g->w;
    int H = g->h;
    float ux = p->ux;
    float uy = p->uy;
    float R = p->R;
    float pa = sx * ux + sy * uy;
    float pb = -sx * uy + sy * ux;
    float ac = pa * (1.0f - p->ce) - 0.35f * p->ce * u;
    float ob = pb * p->stretch;
    float px = p->fxp + R * (ac * ux - ob * uy) * g->anaX;
    float py = p->fyp + R * (ac * uy + ob * ux);
    /* clamped before the integer part, which a huge value would overflow */
    int qx = (int)nr_clampf(oqk_fin0(px + 0.5f), 0.0f, (float)(W - 1));
    int qy = (int)nr_clampf(oqk_fin0(py + 0.5f), 0.0f, (float)(H - 1));
    float cs = coc[(qy * W + qx) * 2];
    float ns = coc[(qy * W + qx) * 2 + 1];
    if (ns < p->np && cs > p->cp)
        cs = p->cp;
    float dist = R * u;
    if (!p->ext) {
        float wt = oqk_dof_w(g, cs, dist, p->soft, p->tapA, p->rimD, u);
        if (wt <= 0.0f)
            return;
        float s1[3];
        oqk_lvsample(g, L, L1, L2, l2w, l2h, p->useL1, p->fb, px, py, s1);
        float sl = oqk_luma(s1[0], s1[1], s1[2]);
        if (sl > g->thrLin) {
            float hx = (sl - g->thrLin) / nr_fmax(g->thrLin, 1e-3f);
            wt = wt * (1.0f + p->hiW * nr_fmin(hx, 4.0f));
        }
        p->sr += s1[0] * wt;
        p->sg += s1[1] * wt;
        p->sb += s1[2] * wt;
        p->wg += wt;
        return;
    }
    float fo2 = g->focus + g->fcDepth * ((px - g->cx) * (px - g->cx) + (py - g->cy) * (py - g->cy)) /
                               (g->halfDiag * g->halfDiag);
    float side = ns > fo2 ? -1.0f : 1.0f;
    float kfb = g->fbK * side;
    float cr = cs;
    float cg = cs;
    float cb = cs;
    if (g->axK > 0.0f) {
        float a1 = 0.10f * g->axK * side;
        cr = cs * (1.0f - a1);
        cb = cr;
        cg = cs * (1.0f + 0.5f * a1);
    }
    float tr = oqk_dof_w(g, cr, dist, p->soft, p->tapA, p->rimD, u);
    float tg = oqk_dof_w(g, cg, dist, p->soft, p->tapA, p->rimD, u);
    float tb = oqk_dof_w(g, cb, dist, p->soft, p->tapA, p->rimD, u);
    if (kfb != 0.0f) {
        float e = nr_fmin(dist / nr_fmax(cr, 0.5f), 1.0f);
        float eg = nr_fmin(dist / nr_fmax(cg, 0.5f), 1.0f);
        float eb = nr_fmin(dist / nr_fmax(cb, 0.5f), 1.0f);
        tr *= nr_fmax(1.0f + 2.5f * kfb * e * e * e, 0.1f);
        tg *= nr_fmax(1.0f + 2.5f * kfb * eg * eg * eg, 0.1f);
        tb *= nr_fmax(1.0f + 2.5f * kfb * eb * eb * eb, 0.1f);
    }
    if (tr + tg + tb <= 0.0f)
        return;
    float s1[3];
    oqk_lvsample(g, L, L1, L2, l2w, l2h, p->useL1, p->fb, px, py, s1);
    float sl = oqk_luma(s1[0], s1[1], s1[2]);
    float hw = 1.0f;
    if (sl > g->thrLin) {
        float hx = (sl - g->thrLin) / nr_fmax(g->thrLin, 1e-3f);
        hw = 1.0f + p->hiW * nr_fmin(hx, 4.0f);
    }
    p->sr += s1[0] * tr * hw;
    p->sg += s1[1] * tg * hw;
    p->sb += s1[2] * tb * hw;
    p->wr += tr * hw;
    p->wg += tg * hw;
    p->wb += tb * hw;
}

/* The depth gather's set-up for pixel (x, y): 0 when the pixel is done
 * (the focus map, or sharp), else 1 with the pixel's state in p and the
 * tap count in *nT. */
FN int oqk_dof_begin(CST const OQG *g, DEV const float *L, DEV const float *coc,
                     DEV const float *tiles, int x, int y, THR float *o, THR OQKDof *p,
                     THR int *nTaps)
{
    int W = g->w;
    float cp = coc[(y * W + x) * 2];
    float np = coc[(y * W + x) * 2 + 1];
    if (g->view == 4) {
        float lim = nr_fmax(0.2f * g->cocMax, 1.5f);
        float f = cp < lim ? 0.85f * (1.0f - cp / lim) : 0.0f;
        float v = np * np;
        o[0] = v * (1.0f - f) + f;
        o[1] = v * (1.0f - f) + 0.046f * f;
        o[2] = v * (1.0f - f);
        return 0;
    }
    int ts = g->tile > 0 ? g->tile : 16;
    int tx = nr_clampi(x / ts, 0, g->tilesW - 1);
    int ty = nr_clampi(y / ts, 0, g->tilesH - 1);
    float R = nr_fmax(tiles[ty * g->tilesW + tx], cp);
    DEV const float *p0 = L + (y * W + x) * 3;
    if (!(R >= 0.5f)) {
        oqk_copy_true(g, p0, o);
        return 0;
    }
    p->fxp = (float)x;
    p->fyp = (float)y;
    float dx;
    float dy;
    float r = oqk_radial(g, p->fxp, p->fyp, &dx, &dy, &p->ux, &p->uy);
    float rn = r / g->halfDiag;
    p->ce = nr_fmin(g->catEye * rn * 0.8f, 0.85f);
    p->stretch = 1.0f + g->depthStretch * rn;
    int nT = g->dofTaps > 0 ? g->dofTaps : g->ntaps;
    if (nT < 1)
        nT = 1;
    *nTaps = nT;
    float spread = R * 2.2f / nr_sqrt((float)nT);
    float lv = oqk_level(spread);
    p->useL1 = lv >= 1.0f;
    p->fb = lv < 1.0f ? lv : lv - 1.0f;
    p->R = R;
    p->cp = cp;
    p->np = np;
    p->tapA = R * R / (float)nT;
    p->hiW = 2.0f * g->bokehW;
    p->soft = nr_fmax(1.6f * R / nr_sqrt((float)nT), 1.0f);
    float cpm = nr_fmax(cp, 0.5f);
    float w0 = nr_fmin(1.0f / (OQK_PI * cpm * cpm), 1.0f);
    p->rimD = g->ringN > 0 ? g->rim + 1.25f * g->ringW : g->rim;
    p->ext = g->shapeMix > 0.0f || g->fbK != 0.0f || g->axK > 0.0f;
    p->sr = p0[0] * w0;
    p->sg = p0[1] * w0;
    p->sb = p0[2] * w0;
    p->wr = w0;
    p->wg = w0;
    p->wb = w0;
    return 1;
}

/* The depth gather's result from its sums. */
FN void oqk_dof_end(CST const OQG *g, THR const OQKDof *p, THR float *o)
{
    float sr = p->sr;
    float sb = p->sb;
    if (p->ext) {
        sr = sr * (p->wg / p->wr);
        sb = sb * (p->wg / p->wb);
    }
    o[0] = sr / p->wg;
    o[1] = p->sg / p->wg;
    o[2] = sb / p->wg;
    oqk_truelight(g, o);
    oqk_shoulder(o, g->thrLin, g->shoulder * nr_fmin(p->cp / (0.25f * g->cocMax + 1e-3f), 1.0f));
}

/* Depth-of-field gather of pixel (x, y).  coc holds {c, d} per frame pixel,
 * tiles the dilated tile maxima (tilesW x tilesH). */
FN void oqk_dof(CST const OQG *g, DEV const float *L, DEV const float *L1, DEV const float *L2,
                int l2w, int l2h, DEV const float *coc, DEV const float *tiles, int x, int y,
                THR float *o)
{
    OQKDof p;
    int nT = 1;
    if (!oqk_dof_begin(g, L, coc, tiles, x, y, o, &p, &nT))
        return;
    float ign1 = oqk_hash01(x, y, 1);
    float ign2 = oqk_hash01(x, y, 2);
    float rot = 2.0f * OQK_PI * ign1;
    float seg = g->blades >= 3 ? 2.0f * OQK_PI / (float)g->blades : 1.0f;
    float prot = 0.5f * seg + 0.2f;
    float pc = g->blades >= 3 ? nr_cos(0.5f * seg) : 1.0f;
    float seg2 = g->blades2 >= 3 ? 2.0f * OQK_PI / (float)g->blades2 : 1.0f;
    float prot2 = 0.5f * seg2 + 0.2f;
    float pc2 = g->blades2 >= 3 ? nr_cos(0.5f * seg2) : 1.0f;
    for (int i = 0; i < nT; i++) {
        float rho = nr_sqrt(((float)i + ign2) / (float)nT);
        float phi = 2.39996323f * (float)i + rot;
        float scale = oqk_polyscale(g->blades, seg, prot, pc, g->bladeRound, phi);
        if (p.ext && g->shapeMix > 0.0f) {
            float sc2 = oqk_polyscale(g->blades2, seg2, prot2, pc2, g->bladeRound2, phi);
            scale = scale + (sc2 - scale) * g->shapeMix;
        }
        float u = rho * scale;
        oqk_dof_tap(g, L, L1, L2, l2w, l2h, coc, &p, u, u * nr_cos(phi), u * nr_sin(phi));
    }
    oqk_dof_end(g, &p, o);
}

/* ---- highlights and ghosts ---- */

/* Highlight extraction with start t; with f1 and f2 > 0 the lift f1 with the
 * soft cap f2, keeping at least the plain extraction above the second start
 * f3. */
FN void oqk_extract(THR float *c, float t, float f1, float f2, float f3)
{
    float l = oqk_luma(c[0], c[1], c[2]);
    float k = l - t;
    if (!(k > 0.0f) || l <= 1e-6f) {
        c[0] = c[1] = c[2] = 0.0f;
        return;
    }
    k = k * k / (k + 0.05f);
    if (f1 > 0.0f && f2 > 0.0f) {
        float u = f1 * k;
        u = u / (1.0f + u / f2);
        float kh = l - f3;
        kh = kh > 0.0f ? kh * kh / (kh + 0.05f) : 0.0f;
        k = nr_fmax(u, kh);
    }
    float m = k / l;
    c[0] *= m;
    c[1] *= m;
    c[2] *= m;
}

FN float oqk_highpass(float s, float wide, float f0)
{
    return nr_fmax(s - f0 * wide, 0.0f);
}

FN float oqk_mul(float s, float m)
{
    return s * m;
}

/* Largest luminance of the four pixels around (x, y). */
FN float oqk_lbil(DEV const float *img, int W, int H, float x, float y)
{
    int q[4];
    float fx;
    float fy;
    oqk_quad(W, H, x, y, q, &fx, &fy);
    float m = 0.0f;
    for (int k = 0; k < 4; k++) {
        DEV const float *p = img + q[k];
        float l = oqk_luma(p[0], p[1], p[2]);
        m = k == 0 ? l : nr_fmax(m, l);
    }
    return m;
}

/* Compactness of the raw light at layer pixel (x, y): near 1 for a source
 * darker all around, near 0 inside walls, along lines and edges. */
FN float oqk_compact(DEV const float *raw, int W, int H, int x, int y, float t, float Hl,
                     float K0, float K1)
{
    DEV const float *p = raw + (y * W + x) * 3;
    float l = oqk_luma(p[0], p[1], p[2]);
    if (!(l > t))
        return 0.0f;
    float wt = 0.0f;
    for (int ri = 0; ri < 5; ri++) {
        float r = nr_fmax(kLGRingR[ri] * Hl, 2.0f);
        int step = r < 8.0f ? 3 : (r < 16.0f ? 2 : 1);
        float m = 1e-5f;
        for (int k = 0; k < 48; k += step)
            m = nr_fmax(m, oqk_lbil(raw, W, H, (float)x + r * kLGRingC[k],
                                    (float)y + r * kLGRingS[k]));
        wt = nr_fmax(wt, oqk_smoothstep(K0, K1, l / m));
        if (wt >= 1.0f)
            break;
    }
    return wt;
}

/* The ghost source seen through the aperture polygon of radius rad. */
FN void oqk_poly(CST const OQG *g, DEV const float *S, int W, int H, int x, int y, float rad,
                 THR float *o)
{
    int n = nr_clampi(g->ntaps, 1, OQG_TAPS);
    float acc[3] = {0.0f, 0.0f, 0.0f};
    float ws = 0.0f;
    for (int i = 0; i < n; i++) {
        float s[3];
        oqk_bilin0(S, W, H, (float)x + g->tapX[i] * rad, (float)y + g->tapY[i] * rad, s);
        float rw = 1.0f + g->ghostRim * g->tapRim[i];
        acc[0] += s[0] * rw;
        acc[1] += s[1] * rw;
        acc[2] += s[2] * rw;
        ws += rw;
    }
    for (int k = 0; k < 3; k++)
        o[k] = ws != 0.0f ? acc[k] / ws : 0.0f;
}

/* Relative energy of a virtual light at (mx, my) imaged through the aperture
 * polygon of radius rad, seen at (gx, gy). */
FN float oqk_mshape(CST const OQG *g, float gx, float gy, float mx, float my, float rad)
{
    float vx = (gx - mx) / rad;
    float vy = (gy - my) / rad;
    float r = nr_sqrt(vx * vx + vy * vy);
    if (!(r <= 1.6f))
        return 0.0f;
    float scale = 1.0f;
    if (g->blades >= 3) {
        float seg = 2.0f * OQK_PI / (float)g->blades;
        scale = oqk_polyscale(g->blades, seg, 0.5f * seg + 0.2f, nr_cos(0.5f * seg), g->bladeRound,
                              nr_atan2(vy, vx));
    }
    float edge = nr_fmax(1.5f / rad, 0.02f);
    float cv = nr_clampf((scale - r) / edge + 0.5f, 0.0f, 1.0f);
    float q = nr_fmin(r / scale, 1.0f);
    q = q * q * q * q;
    return cv * (1.0f + g->ghostRim * q) / (1.0f + 0.333f * g->ghostRim);
}

/* The sharp mirror image of the virtual light. */
FN float oqk_mcore(float gx, float gy, float mx, float my, float rad)
{
    float vx = (gx - mx) / rad;
    float vy = (gy - my) / rad;
    float r2 = vx * vx + vy * vy;
    if (!(r2 <= 1.0f))
        return 0.0f;
    return 2.0f * nr_exp(-16.0f * r2);
}

/* Ghosts and halo of layer pixel (x, y) from P (and S), W x H layer. */
FN void oqk_ghost(CST const OQG *g, DEV const float *P, DEV const float *S, int W, int H, int x,
                  int y, THR float *o)
{
    float ds = (float)g->dsF;
    float Hl = (float)H;
    float ccx = (g->cx + 0.5f) / ds - 0.5f;
    float ccy = (g->cy + 0.5f) / ds - 0.5f;
    float hd = g->halfDiag / ds;
    float dx = (float)x - ccx;
    float dy = (float)y - ccy;
    float mx = (g->ghostSX + 0.5f) / ds - 0.5f;
    float my = (g->ghostSY + 0.5f) / ds - 0.5f;
    float mrad = nr_fmax(0.028f * Hl * g->polyRadK * (g->manualRadX > 0.0f ? g->manualRadX : 1.0f),
                         1.0f);
    float acc[3] = {0.0f, 0.0f, 0.0f};
    int nG = nr_clampi(g->ghostCount, 0, 7);
    for (int k = 0; k < nG; k++) {
        float s = kGhostScale[k];
        float inv = 1.0f / s;
        float wgt = g->ghostW[k] / (0.6f + nr_fabs(s));
        float sk = g->ghostSharp * kLGGhostSharp[k];
        for (int ch = 0; ch < 3; ch++) {
            float tint = g->ghostTint[ch] * (0.72f + 0.28f * kGhostCoat[k * 3 + ch]);
            float dsp = 1.0f + g->disp * (float)(ch - 1) * ((k & 1) ? 1.0f : -1.0f);
            float gx = ccx + dx * inv * dsp;
            float gy = ccy + dy * inv * dsp / g->anaX;
            float v;
            if (g->ghostManual) {
                v = g->ghostE * oqk_mshape(g, gx, gy, mx, my, mrad);
                if (g->ghostSharp > 0.0f)
                    v = v * (1.0f - sk) + g->ghostE * oqk_mcore(gx, gy, mx, my, mrad) * sk * 0.45f;
            } else {
                float pv[3];
                oqk_bilin0(P, W, H, gx, gy, pv);
                v = pv[ch];
                if (g->ghostSharp > 0.0f) {
                    float sv[3];
                    oqk_bilin0(S, W, H, gx, gy, sv);
                    v = v * (1.0f - sk) + sv[ch] * sk * 0.45f;
                }
            }
            acc[ch] += tint * wgt * v;
        }
    }
    float r = nr_sqrt(dx * dx + dy * dy);
    if (g->haloK > 0.0f && r > 1.0f) {
        float hr = 0.42f * hd;
        float hx = (float)x - dx / r * hr;
        float hy = (float)y - dy / r * hr;
        float t[3];
        if (g->ghostManual) {
            t[0] = g->ghostE * oqk_mshape(g, hx, hy, mx, my, mrad);
            t[1] = t[0];
            t[2] = t[0];
        } else {
            oqk_bilin0(P, W, H, hx, hy, t);
        }
        for (int ch = 0; ch < 3; ch++)
            acc[ch] += g->haloK * t[ch] * g->ghostTint[ch];
    }
    for (int ch = 0; ch < 3; ch++)
        o[ch] = acc[ch] * g->ghostK;
}

/* ---- spikes and streaks ---- */

/* Diffraction spikes at layer pixel (x, y) from the spike source s (W x H),
 * `steps` steps per ray; returns spikeK x the sums. */
FN void oqk_spike(CST const OQG *g, DEV const float *s, int W, int H, int x, int y, int steps,
                  THR float *o)
{
    float dr = nr_exp(-1.0f / (1.10f * g->spikeLen));
    float dg = nr_exp(-1.0f / g->spikeLen);
    float db = nr_exp(-1.0f / (0.90f * g->spikeLen));
    float acc[3] = {0.0f, 0.0f, 0.0f};
    int nr = g->spikeRays;
    for (int j = 0; j < nr; j++) {
        float an = g->spikeRot + (float)j * 2.0f * OQK_PI / (float)nr;
        float ux = nr_cos(an);
        float uy = nr_sin(an);
        float wr = 1.0f;
        float wg = 1.0f;
        float wb = 1.0f;
        for (int k = 1; k <= steps; k++) {
            float d = (float)k;
            float px = (float)x - ux * d;
            float py = (float)y - uy * d;
            if (px < -0.5f || py < -0.5f || px > (float)W - 0.5f || py > (float)H - 0.5f)
                break;
            wr *= dr;
            wg *= dg;
            wb *= db;
            float t[3];
            oqk_bilin(s, W, H, px, py, t);
            float q = 1.0f / (1.0f + 0.06f * d);
            acc[0] += t[0] * wr * q;
            acc[1] += t[1] * wg * q;
            acc[2] += t[2] * wb * q;
        }
    }
    for (int k = 0; k < 3; k++)
        o[k] = g->spikeK * acc[k];
}

/* Per-channel maximum over offsets -r..r along rows (dir 0) or columns. */
FN void oqk_dilmax(DEV const float *src, int W, int H, int x, int y, int r, int dir, THR float *o)
{
    o[0] = o[1] = o[2] = 0.0f;
    for (int k = -r; k <= r; k++) {
        int qx = dir == 0 ? nr_clampi(x + k, 0, W - 1) : x;
        int qy = dir == 0 ? y : nr_clampi(y + k, 0, H - 1);
        DEV const float *p = src + (qy * W + qx) * 3;
        o[0] = nr_fmax(o[0], p[0]);
        o[1] = nr_fmax(o[1], p[1]);
        o[2] = nr_fmax(o[2], p[2]);
    }
}

FN float oqk_lumaat(DEV const float *img, int W, int x, int y)
{
    DEV const float *p = img + (y * W + x) * 3;
    return oqk_luma(p[0], p[1], p[2]);
}

/* Streak source: isolated, compact, peak-like light of raw survives. */
FN void oqk_streaksrc(DEV const float *raw, DEV const float *wide, int x, int y,
                      CST const OQKA *a, THR float *o)
{
    int W = a->sw;
    int H = a->sh;
    DEV const float *p = raw + (y * W + x) * 3;
    float l = oqk_luma(p[0], p[1], p[2]);
    float k = l - a->t;
    o[0] = o[1] = o[2] = 0.0f;
    if (!(k > 0.0f) || l <= 1e-6f)
        return;
    float lt = oqk_compress(l, a->f1, a->K);
    float lw = nr_fmax(oqk_lumaat(wide, W, x, y), 1e-4f);
    float gate = oqk_smoothstep(a->f0, 1.6f * a->f0, lt / lw);
    int yu = nr_clampi(y - a->r, 0, H - 1);
    int yd = nr_clampi(y + a->r, 0, H - 1);
    if (a->f2 > 0.0f) {
        int xl = nr_clampi(x - a->fx, 0, W - 1);
        int xr = nr_clampi(x + a->fx, 0, W - 1);
        float nv = nr_fmax(nr_fmax(oqk_lumaat(raw, W, x, yu), oqk_lumaat(raw, W, x, yd)), 1e-4f);
        float nh = nr_fmax(nr_fmax(oqk_lumaat(raw, W, xl, y), oqk_lumaat(raw, W, xr, y)), 1e-4f);
        gate *= oqk_smoothstep(a->f2, 1.6f * a->f2, l / nv) *
                oqk_smoothstep(a->f2, 1.6f * a->f2, l / nh);
    } else {
        float lu = oqk_compress(oqk_lumaat(raw, W, x, yu), a->f1, a->K);
        float ld = oqk_compress(oqk_lumaat(raw, W, x, yd), a->f1, a->K);
        float ln = nr_fmax(nr_fmin(lu, ld), 1e-4f);
        gate *= oqk_smoothstep(1.3f, 2.2f, lt / ln);
    }
    k = k * k / (k + 0.05f);
    float m = k / l * gate;
    o[0] = p[0] * m;
    o[1] = p[1] * m;
    o[2] = p[2] * m;
}

/* Luminance used by the stable streak source: raw blended toward det by f4. */
FN float oqk_dl(DEV const float *raw, DEV const float *det, int W, int x, int y, float f4)
{
    float lr = oqk_lumaat(raw, W, x, y);
    if (f4 > 0.0f)
        return lr + (oqk_lumaat(det, W, x, y) - lr) * f4;
    return lr;
}

/* Streak source, the stable and blended form. */
FN void oqk_streaksrc4(DEV const float *raw, DEV const float *det, DEV const float *wide, int x,
                       int y, CST const OQKA *a, THR float *o)
{
    int W = a->sw;
    int H = a->sh;
    float f4 = a->f4;
    float soft = 1.0f + 0.5f * f4;
    float l = oqk_dl(raw, det, W, x, y, f4);
    float k = l - a->t;
    o[0] = o[1] = o[2] = 0.0f;
    if (!(k > 0.0f) || l <= 1e-6f)
        return;
    float lt = oqk_compress(l, a->f1, a->K);
    float lw = nr_fmax(oqk_lumaat(wide, W, x, y), 1e-4f);
    float gate = oqk_smoothstep(a->f0 / soft, 1.6f * a->f0 * soft, lt / lw);
    float gp = 1.0f;
    if (a->f2 > 0.0f) {
        int yu = nr_clampi(y - a->r, 0, H - 1);
        int yd = nr_clampi(y + a->r, 0, H - 1);
        int xl = nr_clampi(x - a->fx, 0, W - 1);
        int xr = nr_clampi(x + a->fx, 0, W - 1);
        float nv = nr_fmax(nr_fmax(oqk_dl(raw, det, W, x, yu, f4), oqk_dl(raw, det, W, x, yd, f4)),
                           1e-4f);
        float nh = nr_fmax(nr_fmax(oqk_dl(raw, det, W, xl, y, f4), oqk_dl(raw, det, W, xr, y, f4)),
                           1e-4f);
        gp = oqk_smoothstep(a->f2 / soft, 1.6f * a->f2 * soft, l / nv) *
             oqk_smoothstep(a->f2 / soft, 1.6f * a->f2 * soft, l / nh);
    }
    float gv = 1.0f;
    if (a->f2 <= 0.0f || a->f3 > 0.0f) {
        int rv = a->f2 > 0.0f ? a->flag : a->r;
        int yu = nr_clampi(y - rv, 0, H - 1);
        int yd = nr_clampi(y + rv, 0, H - 1);
        float lu = oqk_compress(oqk_dl(raw, det, W, x, yu, f4), a->f1, a->K);
        float ld = oqk_compress(oqk_dl(raw, det, W, x, yd, f4), a->f1, a->K);
        float ln = nr_fmax(nr_fmin(lu, ld), 1e-4f);
        gv = oqk_smoothstep(1.3f / soft, 2.2f * soft, lt / ln);
    }
    if (a->f2 <= 0.0f)
        gate *= gv;
    else if (a->f3 > 0.0f)
        gate *= gp + (gv - gp) * a->f3;
    else
        gate *= gp;
    float kn = 0.05f * (1.0f + 3.0f * f4);
    k = k * k / (k + kn);
    DEV const float *p = raw + (y * W + x) * 3;
    float m = k / l * gate;
    o[0] = p[0] * m;
    o[1] = p[1] * m;
    o[2] = p[2] * m;
}

/* Compactness weight of streak pixel (x, y) from the map (mw x mh); f0, f1
 * are the streak-to-map scale factors. */
FN float oqk_cmpapply(DEV const float *map, int mw, int mh, int x, int y, float f0, float f1)
{
    float u = ((float)x + 0.5f) * f0 - 0.5f;
    float v = ((float)y + 0.5f) * f1 - 0.5f;
    float s[3];
    oqk_bilin(map, mw, mh, u, v, s);
    return s[0];
}

/* Sum of each channel over row y of a W-wide image. */
FN void oqk_rowsum(DEV const float *img, int W, int y, DEV float *out)
{
    float r = 0.0f;
    float gg = 0.0f;
    float b = 0.0f;
    DEV const float *p = img + y * W * 3;
    for (int x = 0; x < W; x++) {
        r += p[x * 3];
        gg += p[x * 3 + 1];
        b += p[x * 3 + 2];
    }
    out[0] = r;
    out[1] = gg;
    out[2] = b;
}

/* Density gain of the streak layer from its H row sums. */
FN float oqk_density(DEV const float *rows, int W, int H, float dens)
{
    if (!(dens > 0.0f))
        return 1.0f;
    float s = 0.0f;
    for (int y = 0; y < H; y++)
        s += oqk_luma(rows[y * 3], rows[y * 3 + 1], rows[y * 3 + 2]);
    float mean = s / ((float)W * (float)H);
    return 1.0f / (1.0f + mean / dens);
}

/* Streak profile of one row of W pixels in place: both one-sided exponential
 * tails, the core (decay ac) weighted by 1 - m and the tail (decay at) by m.
 * tmp holds W x 3 floats. */
FN void oqk_streak(DEV float *row, DEV float *tmp, int W, float ac, float at, float m)
{
    float kcore = (1.0f - m) * (1.0f - ac);
    float ktail = m * (1.0f - at);
    for (int ch = 0; ch < 3; ch++) {
        float c = 0.0f;
        float t = 0.0f;
        for (int x = 0; x < W; x++) {
            float v = row[x * 3 + ch];
            c = v + ac * c;
            t = v + at * t;
            tmp[x * 3 + ch] = kcore * c + ktail * t;
        }
        float b = 0.0f;
        float e = 0.0f;
        for (int x = W - 1; x >= 0; x--) {
            float v = row[x * 3 + ch];
            b = v + ac * b;
            e = v + at * e;
            row[x * 3 + ch] = tmp[x * 3 + ch] + kcore * (b - v) + ktail * (e - v);
        }
    }
}

/* ---- composite and views ---- */

/* One output pixel.  src is the source pixel; lens the frame's lens image;
 * mist, glow, ghost, hiD the ghost layer (lw x lh); hiS the streak layer
 * (sw x sh); vs holds the veil colour and the streak density gain. */
FN void oqk_comp(CST const OQG *g, DEV const float *src, DEV const float *lens,
                 DEV const float *mist, DEV const float *glow, DEV const float *ghost,
                 DEV const float *hiD, DEV const float *hiS, int lw, int lh, int sw, int sh,
                 THR const float *vs, int x, int y, THR float *o)
{
    DEV const float *lp = lens + (y * g->w + x) * 3;
    float col[3] = {lp[0], lp[1], lp[2]};
    float rn;
    float gm = oqk_zone(g, (float)x, (float)y, &rn);
    /* mist, glow, ghost and hiD share the layer size: one set of taps */
    int q[4];
    float qx;
    float qy;
    float ds = (float)g->dsF;
    oqk_quad(lw, lh, ((float)x + 0.5f) / ds - 0.5f, ((float)y + 0.5f) / ds - 0.5f, q, &qx, &qy);
    float m[3];
    float gl[3];
    float gh[3];
    oqk_blend4(mist, q, qx, qy, m);
    oqk_blend4(glow, q, qx, qy, gl);
    oqk_blend4(ghost, q, qx, qy, gh);
    float st[3] = {0.0f, 0.0f, 0.0f};
    if (g->streakK > 0.0f) {
        oqk_up(hiS, sw, sh, g->sfx, g->sfy, x, y, st);
        for (int k = 0; k < 3; k++)
            st[k] *= vs[3];
    }
    float sl = oqk_luma(st[0], st[1], st[2]);
    sl = sl / (1.0f + 0.5f * sl);
    float hk = 0.0f;
    if (g->glowKeep > 0.0f) {
        float lc = oqk_luma(col[0], col[1], col[2]);
        float ex = lc - g->thrLin;
        if (ex > 0.0f && lc > 1e-6f)
            hk = g->glowKeep * g->mistGlow * (ex * ex / (ex + 0.05f)) / lc;
        hk = nr_fmin(hk, 0.9f);
    }
    float flare[3];
    for (int k = 0; k < 3; k++) {
        col[k] = col[k] * (1.0f - g->mistVeil - hk) + m[k] * g->mistVeil +
                 gl[k] * g->mistGlow * g->mistTint[k];
        float sv = g->streakK * (g->streakTintN[k] * sl * 0.95f + st[k] * 0.05f);
        flare[k] = gh[k] + vs[k] + sv;
        col[k] += flare[k];
    }
    float vr = rn * g->vigK;
    float v = 1.0f / (1.0f + vr * vr);
    v = v * v;
    for (int k = 0; k < 3; k++)
        col[k] *= v * g->warm[k];
    if (g->contrast != 0.0f) {
        float l = oqk_luma(col[0], col[1], col[2]);
        if (l > 1e-6f) {
            float s = 0.18f * nr_pow(l / 0.18f, 1.0f + g->contrast) / l;
            for (int k = 0; k < 3; k++)
                col[k] *= s;
        }
    }
    int view = g->view;
    if (view == 1) {
        if (g->csOn) {
            oqk_srcout(g, src, o);
        } else {
            o[0] = src[0];
            o[1] = src[1];
            o[2] = src[2];
        }
        for (int k = 0; k < 3; k++)
            o[k] *= 1.0f - 0.6f * gm;
        o[0] += 0.6f * gm;
    } else if (view == 2) {
        float h[3];
        oqk_blend4(hiD, q, qx, qy, h);
        oqk_outpix(g, h, o);
    } else if (view == 3) {
        oqk_outpix(g, flare, o);
    } else if (view == 4) {
        float c[3] = {lp[0], lp[1], lp[2]};
        oqk_outpix(g, c, o);
    } else if (view == 5) {
        float fx = (float)x + 0.5f;
        if (nr_fabs(fx - g->splitX) < 1.0f) {
            o[0] = o[1] = o[2] = 0.92f;
        } else if (fx < g->splitX) {
            if (g->csOn) {
                oqk_srcout(g, src, o);
            } else {
                o[0] = src[0];
                o[1] = src[1];
                o[2] = src[2];
            }
        } else {
            oqk_outpix(g, col, o);
        }
    } else {
        oqk_outpix(g, col, o);
    }
    for (int k = 0; k < 3; k++)
        o[k] = oqk_fin0(o[k]);
}

/* Flare Sources view: the picture in grey, rejected light orange, accepted
 * light green.  hi and cw are ghost-layer images (lw x lh). */
FN void oqk_srcview(CST const OQG *g, DEV const float *src, DEV const float *hi,
                    DEV const float *cw, int lw, int lh, int x, int y, THR float *o)
{
    float sv[3];
    if (g->csOn) {
        oqk_srcout(g, src, sv);
    } else {
        sv[0] = src[0];
        sv[1] = src[1];
        sv[2] = src[2];
    }
    float base = 0.30f * oqk_luma(sv[0], sv[1], sv[2]);
    float hh[3];
    float cc[3];
    oqk_up(hi, lw, lh, g->dsF, g->dsF, x, y, hh);
    oqk_up(cw, lw, lh, g->dsF, g->dsF, x, y, cc);
    float hl = oqk_luma(hh[0], hh[1], hh[2]);
    hl = hl / (hl + 0.02f);
    float wa = nr_clampf(cc[0], 0.0f, 1.0f);
    if (!(hl > 0.0f))
        wa = 0.0f;
    float rej = hl * (1.0f - wa);
    o[0] = oqk_fin0(base + 0.95f * rej);
    o[1] = oqk_fin0(base + 0.42f * rej + 0.95f * wa);
    o[2] = oqk_fin0(base + 0.10f * rej + 0.35f * wa);
}

#endif /* OQ_K_H */
