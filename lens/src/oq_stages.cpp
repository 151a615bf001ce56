// NARV Lens 5.1: the full-resolution CPU stages (decode, distortion, fringe,
// lens gather, depth-map bokeh, composite and the Flare Sources view) and the
// parameter block.  Every per-pixel formula is the kernel subset's (oq_k.h).
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "nr_prelude.h"
#include "oq_core.h"
#include "oq_curves.h"
#include "oq_stages.h"
#include "oq_vec.h"
#include "oq_vec_dof.h"

namespace oqk {
#include "oq_curves_k.h"
#include "oq_k.h"
}  // namespace oqk

// ---- parameter block ----

void oq_gpu_from_frame(const LensFrame *f, OQG *g)
{
    memset(g, 0, sizeof *g);
    g->w = f->w;
    g->h = f->h;
    g->curve = f->curve;
    g->view = f->view;
    g->ntaps = f->ntaps;
    g->ghostCount = f->ghostCount;
    g->dsF = f->dsF;
    int sfx = f->dsF < 16 ? f->dsF : 16;
    int sfy = f->dsF / 4 < 4 ? f->dsF / 4 : 4;
    g->sfx = sfx < 2 ? 1 : sfx;
    g->sfy = sfy < 2 ? 1 : sfy;
    g->streakOn = f->streakK > 0.0f;
    g->ghostOn = f->ghostK > 0.0f;
    g->depthOn = f->depthOn;
    g->depthInvert = f->depthInvert;
    g->tile = f->tile;
    g->tilesW = f->tile > 0 ? (f->w + f->tile - 1) / f->tile : 0;
    g->tilesH = f->tile > 0 ? (f->h + f->tile - 1) / f->tile : 0;
    g->cx = f->cx;
    g->cy = f->cy;
    g->halfDiag = f->halfDiag;
    g->zone0 = f->zone0;
    g->zone1 = f->zone1;
    g->blurK = f->blurK;
    g->swirlK = f->swirlK;
    g->comaK = f->comaK;
    g->catEye = f->catEye;
    g->bokehW = f->bokehW;
    g->rim = f->rim;
    g->anaX = f->anaX;
    g->caK = f->caK;
    g->vigK = f->vigK;
    g->mistVeil = f->mistVeil;
    g->mistGlow = f->mistGlow;
    g->ghostK = f->ghostK;
    g->veilK = f->veilK;
    g->haloK = f->haloK;
    g->disp = f->disp;
    g->streakK = f->streakK;
    for (int k = 0; k < 3; k++) {
        g->mistTint[k] = f->mistTint[k];
        g->ghostTint[k] = f->ghostTint[k];
        g->streakTint[k] = f->streakTint[k];
        g->streakTintN[k] = f->streakTintN[k];
        g->warm[k] = f->warm[k];
    }
    g->thrLin = f->thrLin;
    g->expK = f->expK;
    g->thrHot = f->thrHot;
    g->polyRadK = f->polyRadK;
    g->streakLen = f->streakLen;
    g->thrHot40 = f->thrHot40;
    g->focus = f->focus;
    g->focusRange = f->focusRange;
    g->depthGamma = f->depthGamma;
    g->cocMax = f->cocMax;
    g->depthStretch = f->depthStretch;
    g->bladeRound = f->bladeRound;
    g->blades = f->blades;
    g->thrStreak = f->thrStreak;
    g->streakIso = f->streakIso;
    g->streakWide = f->streakWide;
    g->contrast = f->contrast;
    g->lvMax = f->lvMax;
    g->rimHollow = f->rimHollow;
    g->streakMix = f->streakMix;
    g->streakPeak = f->streakPeak;
    g->ringW = f->ringW;
    g->glowKeep = f->glowKeep;
    g->ghostRim = f->ghostRim;
    g->ghostSharp = f->ghostSharp;
    g->shoulder = f->shoulder;
    g->ringRho = f->ringRho;
    g->ringN = f->ringN;
    g->dofTaps = f->dofTaps;
    g->streakThickR = f->streakThickR;
    g->streakCoreLen = f->streakCoreLen;
    g->streakDens = f->streakDens;
    g->ghostSrcGain = f->ghostSrcGain;
    g->ghostSrcCap = f->ghostSrcCap;
    g->fcK = f->fcK;
    g->fcDepth = f->fcDepth;
    g->fbK = f->fbK;
    g->axK = f->axK;
    g->blades2 = f->blades2;
    g->ghostManual = f->ghostManual;
    g->bladeRound2 = f->bladeRound2;
    g->shapeMix = f->shapeMix;
    g->ghostSX = f->ghostSX;
    g->ghostSY = f->ghostSY;
    g->ghostE = f->ghostE;
    g->splitX = f->splitX;
    g->distK = f->distK;
    g->distN = f->distN;
    g->stab = f->stab;
    g->peakMixV = f->peakMixV;
    g->streakBoostX = f->streakBoostX;
    g->manualRadX = f->manualRadX;
    g->cmpK0 = f->cmpK0;
    g->cmpK1 = f->cmpK1;
    g->onionK = f->onionK;
    g->onionN = f->onionN;
    g->breathF = f->breathF;
    g->spikeK = f->spikeK;
    g->breathOn = f->breathOn;
    g->spikeRays = f->spikeRays;
    g->spikeLen = f->spikeLen;
    g->spikeRot = f->spikeRot;
    for (int k = 0; k < 8; k++)
        g->ghostW[k] = f->ghostW[k];
    g->curveOut = f->curveOut;
    g->gamInOn = f->gamInOn;
    g->gamOutOn = f->gamOutOn;
    g->csOn = f->csOn;
    for (int k = 0; k < 12; k++) {
        g->mIn[k] = f->mIn[k];
        g->mOut[k] = f->mOut[k];
    }
    const int n = f->ntaps < 0 ? 0 : (f->ntaps > OQG_TAPS ? OQG_TAPS : f->ntaps);
    for (int i = 0; i < n; i++) {
        g->tapX[i] = f->tapX[i];
        g->tapY[i] = f->tapY[i];
        g->tapRim[i] = f->tapRim[i];
    }
}

int oq_fill_gpu(const LensSettings *s, int w, int h, int rowOrder, OQG *g)
{
    (void)rowOrder;
    memset(g, 0, sizeof *g);
    LensFrame *f = static_cast<LensFrame *>(calloc(1, sizeof(LensFrame)));
    if (!f)
        return -1;
    frame_setup(f, s, w, h);
    oq_gpu_from_frame(f, g);
    free(f);
    return 0;
}

int oq_gpu_valid(const OQG *g, int w, int h)
{
    return g->w == w && g->h == h && w >= 1 && h >= 1 && g->tile >= 1 && g->ntaps >= 1 &&
           g->ntaps <= OQG_TAPS && g->dofTaps >= 1 && g->dsF >= 1 && g->sfx >= 1 &&
           g->sfy >= 1 && g->tilesW == (w + g->tile - 1) / g->tile &&
           g->tilesH == (h + g->tile - 1) / g->tile && g->halfDiag > 0.0f;
}

// ---- colour space ----

void cs_out(const LensFrame *f, const float *lin, float *out)
{
    oqk::oqk_outpix_cs(f->mOut, f->gamOutOn, f->curveOut, lin, out);
}

void cs_src(const LensFrame *f, const float *px, float *out)
{
    float c[3];
    for (int k = 0; k < 3; k++)
        c[k] = oqk::oqk_dec(px[k], f->curve);
    if (f->gamInOn)
        oqk::oqk_m3(f->mIn, c);
    cs_out(f, c, out);
}

// On the vector road a row's channels go through the curve eight values at
// a time, and then through the rest of the decode with the curve as the
// identity (the same steps in the same order).
namespace {

// A band's scratch on the vector road: one row of three floats a pixel and a
// copy of the frame's parameter block.
struct VecBand {
    float *row = nullptr;
    OQG *g = nullptr;
    bool take(const LensFrame *f)
    {
        row = static_cast<float *>(malloc((size_t)f->w * 3 * sizeof(float)));
        g = static_cast<OQG *>(malloc(sizeof(OQG)));
        if (g)
            memcpy(g, f->gp, sizeof(OQG));
        return row && g;
    }
    ~VecBand()
    {
        free(row);
        free(g);
    }
};

bool decode_rows_vec(const LensFrame *f, const OqVecOps *vec, int y0, int y1)
{
    VecBand b;
    if (!vec->dec(f->gp->curve, 0, nullptr) || !b.take(f))
        return false;  // a curve the vector road does not have, or no memory
    float *row = b.row;
    OQG *g = b.g;
    g->curve = 0;
    for (int y = y0; y < y1; y++) {
        const float *sp = f->src + (int64_t)y * f->sstride;
        for (int x = 0; x < f->w; x++, sp += f->scomps)
            memcpy(row + (size_t)x * 3, sp, 3 * sizeof(float));
        vec->dec(f->gp->curve, f->w * 3, row);
        vec->decode_row(row, f->w, g->gamInOn, g->mIn, g->thrLin, g->expK,
                        f->L1.data + (size_t)y * f->w * 3);
    }
    return true;
}

}  // namespace

void decode_rows(const LensFrame *f, int y0, int y1)
{
    const OqVecOps *vec = oq_vec();
    if (vec && y0 < y1 && decode_rows_vec(f, vec, y0, y1))
        return;
    for (int y = y0; y < y1; y++) {
        const float *sp = f->src + (int64_t)y * f->sstride;
        float *d = f->L1.data + (size_t)y * f->w * 3;
        for (int x = 0; x < f->w; x++, sp += f->scomps, d += 3)
            oqk::oqk_decode(f->gp, sp, d);
    }
}

// ---- distortion, fringe, lens gather ----

namespace {

OqWarp warp_of(const LensFrame *f)
{
    const OQG *g = f->gp;
    OqWarp p;
    p.w = g->w;
    p.h = g->h;
    p.breathOn = g->breathOn;
    p.cx = g->cx;
    p.cy = g->cy;
    p.halfDiag = g->halfDiag;
    p.zone0 = g->zone0;
    p.zone1 = g->zone1;
    p.distK = g->distK;
    p.distN = g->distN;
    p.breathF = g->breathF;
    p.caK = g->caK;
    return p;
}

}  // namespace

void distort_rows(const LensFrame *f, int first, int end)
{
    if (const OqVecOps *vec = oq_vec()) {
        const OqWarp p = warp_of(f);
        for (int y = first; y < end; y++)
            vec->distort_row(&p, f->L1.data, y, f->L.data + (size_t)y * f->w * 3);
        return;
    }
    for (int y = first; y < end; y++) {
        float *o = f->L.data + (size_t)y * f->w * 3;
        for (int x = 0; x < f->w; x++, o += 3)
            oqk::oqk_distort(f->gp, f->L1.data, x, y, o);
    }
}

void fringe_rows(const LensFrame *f, int first, int end)
{
    if (const OqVecOps *vec = oq_vec()) {
        const OqWarp p = warp_of(f);
        for (int y = first; y < end; y++)
            vec->fringe_row(&p, f->L1.data, y, f->L.data + (size_t)y * f->w * 3);
        return;
    }
    for (int y = first; y < end; y++) {
        float *o = f->L.data + (size_t)y * f->w * 3;
        for (int x = 0; x < f->w; x++, o += 3)
            oqk::oqk_fringe(f->gp, f->L1.data, x, y, o);
    }
}

// The lens gather of oqk_lens, pixel by pixel with the same operations in the
// same order (so the same bits), laid out for the CPU: the tap weights and
// their sum, which depend on the tap alone, come from a table; each pixel's
// taps go through in phases over small arrays (tap offsets, then the sines
// and cosines of the swirl, then the sample positions and their pixel
// quads, then the fetches and the sums), so the arithmetic phases are
// straight loops the compiler can vectorise.
namespace {

// The phases below are built into each build of the pixel (so the AVX2 one
// has AVX2 phases).
#define OQ_INLINE inline __attribute__((always_inline))

struct GatherTaps {
    int n;
    float wt[OQG_TAPS];
    float wsum;  // the taps' weights summed in tap order
    float rw[OQG_TAPS];  // the ring taps' weights
    float wall;  // wsum and then every ring tap's weight added in ring order
};

void gather_taps(const OQG *g, GatherTaps *t)
{
    t->n = nr_clampi(g->ntaps, 1, OQG_TAPS);
    float wsum = 0.0f;
    for (int i = 0; i < t->n; i++) {
        float wt = 1.0f + g->rim * g->tapRim[i];
        if (g->onionK > 0.0f)
            wt *= oqk::oqk_onion(g, sqrtf(g->tapX[i] * g->tapX[i] + g->tapY[i] * g->tapY[i]));
        t->wt[i] = wt;
        wsum += wt;
    }
    t->wsum = wsum;
    for (int j = 0; j < OQG_TAPS; j++)
        t->rw[j] = g->ringW;
    for (int j = 0; j < g->ringN; j++)
        wsum += g->ringW;
    t->wall = wsum;
}

// fmodf(v, 1.0f) of a v >= 0 below 2^31, without the call (the
// subtraction is exact).
OQ_INLINE float frac1(float v)
{
    return v - (float)(int)v;
}

// Pixel quads of n sample positions in a W x H image (oqk_quad's clamps):
// the first pixel and the fractions of each, and with q1 the other three
// pixels too.  Returns 1 when every quad is a full 2 x 2 block (its second
// pixel the first's right neighbour, its lower row the next one), so that
// the first pixel alone places it.
OQ_INLINE int quads(int n, int W, int H, const float *px, const float *py, int *q0, float *fx,
                 float *fy, int *q1 = nullptr, int *q2 = nullptr, int *q3 = nullptr)
{
    int full = 1;
    for (int i = 0; i < n; i++) {
        float x = px[i], y = py[i];
        int x0, y0, x1, y1;
        oq_quad_at(W, H, x, y, x0, y0, x1, y1);
        fx[i] = x - (float)x0;
        fy[i] = y - (float)y0;
        q0[i] = (y0 * W + x0) * 3;
        if (q1) {
            q1[i] = (y0 * W + x1) * 3;
            q2[i] = (y1 * W + x0) * 3;
            q3[i] = (y1 * W + x1) * 3;
        }
        full &= (x1 - x0) & (y1 - y0);
    }
    return full;
}

// Four floats as one value: a pixel's three channels and one more float
// that rides along unused (the images carry a float of padding after their
// last pixel for it).  Each lane is computed with the scalar formula's
// operations in its order, so the channels keep their bits.
typedef float OqV4 __attribute__((vector_size(16)));

OQ_INLINE OqV4 ld4(const float *p)
{
    OqV4 v;
    memcpy(&v, p, sizeof v);
    return v;
}

// oqk_bilin of a pixel quad.
OQ_INLINE OqV4 blend(const float *img, int q0, int q1, int q2, int q3, float fx, float fy)
{
    const OqV4 a = ld4(img + q0), b = ld4(img + q1), c = ld4(img + q2), d = ld4(img + q3);
    const OqV4 t = a + (b - a) * fx;
    const OqV4 u = c + (d - c) * fx;
    return t + (u - t) * fy;
}

// One pixel's tap geometry (the arguments of oqk_lens_tap but the pupil
// point) and the images its samples come from.
struct TapPixel {
    const OQG *g;
    const OqVecOps *vec;  // the vector road, or none
    float ux, uy, ce, blurR, comaL, swirlArc, rinv, dx, dy;
    const float *L1, *L2;
    int l2w, l2h;
};

// Scratch of one phase run: at most OQG_TAPS taps.
struct TapScratch {
    float px[OQG_TAPS], py[OQG_TAPS], th[OQG_TAPS], cs[OQG_TAPS], sn[OQG_TAPS];
    int q0[OQG_TAPS], q1[OQG_TAPS], q2[OQG_TAPS], q3[OQG_TAPS];
    float fx[OQG_TAPS], fy[OQG_TAPS];
    int h0[OQG_TAPS], h1[OQG_TAPS], h2[OQG_TAPS], h3[OQG_TAPS];
    float hfx[OQG_TAPS], hfy[OQG_TAPS];
    int full;  // the quads are for the vector road's tap sum (only q0, fx, fy)
};

// Where the pupil points (sx, sy) land (oqk_lens_tap split around its cosine
// and sine) and their pixel quads in the frame, and with `half` in L2 too.
OQ_INLINE void tap_quads(const TapPixel &P, int n, const float *sx, const float *sy, int half,
                      TapScratch &S)
{
    S.full = 0;
    if (n < 1)
        return;
    const OQG *g = P.g;
    const float ux = P.ux, uy = P.uy, ce = P.ce, blurR = P.blurR, comaL = P.comaL;
    const float anaX = g->anaX, cx = g->cx, cy = g->cy;
    float *qx = S.px, *qy = S.py;  // the offsets, replaced by the positions below
    for (int i = 0; i < n; i++) {
        const float pa = sx[i] * ux + sy[i] * uy;
        const float pb = -sx[i] * uy + sy[i] * ux;
        const float ac = pa * (1.0f - ce) - 0.35f * ce;
        const float da = comaL * ((3.0f * pa * pa + pb * pb) / 3.0f - 0.30f);
        const float db = comaL * (2.0f * pa * pb / 3.0f);
        const float oa = blurR * ac + da;
        const float ob = blurR * pb + db;
        const float ox = (oa * ux - ob * uy) * anaX;
        const float oy = oa * uy + ob * ux;
        qx[i] = P.dx + ox;
        qy[i] = P.dy + oy;
        S.th[i] = P.swirlArc * pb * P.rinv;
    }
    if (P.vec) {
        P.vec->sincos(n, S.th, S.cs, S.sn);
    } else {
        for (int i = 0; i < n; i++) {
            S.cs[i] = cosf(S.th[i]);
            S.sn[i] = sinf(S.th[i]);
        }
    }
    for (int i = 0; i < n; i++) {
        const float ax = qx[i], ay = qy[i];
        S.px[i] = cx + ax * S.cs[i] - ay * S.sn[i];
        S.py[i] = cy + ax * S.sn[i] + ay * S.cs[i];
    }
    // full: the vector road sums these taps (an even count of full quads,
    // and in L2 too where it is used).
    S.full = P.vec && n % 2 == 0 && quads(n, g->w, g->h, S.px, S.py, S.q0, S.fx, S.fy);
    if (half) {
        float *hx = S.th, *hy = S.cs;  // free again
        for (int i = 0; i < n; i++) {
            hx[i] = 0.5f * S.px[i] - 0.25f;
            hy[i] = 0.5f * S.py[i] - 0.25f;
        }
        if (!S.full || !quads(n, P.l2w, P.l2h, hx, hy, S.h0, S.hfx, S.hfy)) {
            S.full = 0;
            quads(n, P.l2w, P.l2h, hx, hy, S.h0, S.hfx, S.hfy, S.h1, S.h2, S.h3);
        }
    }
    if (!S.full)
        quads(n, g->w, g->h, S.px, S.py, S.q0, S.fx, S.fy, S.q1, S.q2, S.q3);
}

// sum += the weighted samples of the n taps from img, blended by b toward
// the same quad of L1 (toL1) or toward L2 (the half quads), or unblended
// (neither).  Where every quad is a full block the vector road takes the
// taps two at a time, each on its own half of the lanes, and adds them to
// the sum one after the other, as here.
OQ_INLINE void tap_sum(const TapPixel &P, const TapScratch &S, int n, const float *img, int toL1,
                    int toL2, float b, const float *wt, float *sum)
{
    if (S.full) {
        OqTapSum t;
        t.img = img;
        t.q = S.q0;
        t.fx = S.fx;
        t.fy = S.fy;
        t.row = P.g->w * 3;
        t.img2 = toL2 ? P.L2 : (toL1 ? P.L1 : nullptr);
        t.q2 = toL2 ? S.h0 : S.q0;
        t.fx2 = toL2 ? S.hfx : S.fx;
        t.fy2 = toL2 ? S.hfy : S.fy;
        t.row2 = toL2 ? P.l2w * 3 : t.row;
        t.b = b;
        t.wt = wt;
        P.vec->tap_sum(&t, n, sum);
        return;
    }
    OqV4 acc = {sum[0], sum[1], sum[2], 0.0f};
    for (int i = 0; i < n; i++) {
        OqV4 s1 = blend(img, S.q0[i], S.q1[i], S.q2[i], S.q3[i], S.fx[i], S.fy[i]);
        if (toL1 || toL2) {
            const OqV4 s2 = toL2 ? blend(P.L2, S.h0[i], S.h1[i], S.h2[i], S.h3[i], S.hfx[i], S.hfy[i])
                                 : blend(P.L1, S.q0[i], S.q1[i], S.q2[i], S.q3[i], S.fx[i], S.fy[i]);
            s1 = s1 + (s2 - s1) * b;
        }
        acc += s1 * wt[i];
    }
    sum[0] = acc[0];
    sum[1] = acc[1];
    sum[2] = acc[2];
}

// Further builds of the pixel for processors with AVX2 and with AVX-512
// (twice the lanes and registers for the taps' loops), chosen when the
// library loads.  The file is built without contraction into FMA, so every
// build rounds as the plain one.  Not under ThreadSanitizer, whose runtime
// is not up yet when the choice is made.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define OQ_PIXEL_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define OQ_PIXEL_CLONES
#endif

// With amt, o is left in expanded light (the copy of L, or the taps' mean)
// and *amt is the shoulder's amount (0 for a copy): the caller brings a run
// of pixels back to true light at once and then applies the shoulder.
OQ_PIXEL_CLONES void lens_pixel(
    const OQG *g, const OqVecOps *vec, const GatherTaps *T, const float *L, const float *L1,
    const float *L2, int l2w, int l2h, int x, int y, float *o, float *amt)
{
    const float Hf = (float)g->h;
    const float fxp = (float)x;
    const float fyp = (float)y;
    float rn;
    const float gm = oqk::oqk_zone(g, fxp, fyp, &rn);
    const float edge = gm * (0.5f + rn);
    float blurR = g->blurK * Hf * edge;
    if (g->fcK > 0.0f)
        blurR += g->fcK * Hf * rn * rn;
    const float swirlArc = g->swirlK * Hf * gm * rn;
    const float comaL = g->comaK * Hf * gm * rn;
    if (blurR + swirlArc + comaL < 0.35f) {
        if (amt) {
            const float *p = L + (y * g->w + x) * 3;
            o[0] = p[0];
            o[1] = p[1];
            o[2] = p[2];
            *amt = 0.0f;
            return;
        }
        oqk::oqk_copy_true(g, L + (y * g->w + x) * 3, o);
        return;
    }
    TapPixel P;
    P.g = g;
    P.vec = vec;
    const float r = oqk::oqk_radial(g, fxp, fyp, &P.dx, &P.dy, &P.ux, &P.uy);
    P.rinv = r > 1.0f ? 1.0f / r : 1.0f;
    P.ce = fminf(g->catEye * gm * rn, 0.85f);
    P.blurR = blurR;
    P.comaL = comaL;
    P.swirlArc = swirlArc;
    P.L1 = L1;
    P.L2 = L2;
    P.l2w = l2w;
    P.l2h = l2h;
    const int n = T->n;
    const float spread = (blurR + 0.9f * swirlArc + 0.6f * comaL) * 2.2f / sqrtf((float)n);
    const float lv = fminf(oqk::oqk_level(spread), g->lvMax);
    const int useL1 = lv >= 1.0f;
    const float fb = lv < 1.0f ? lv : lv - 1.0f;
    const float ign1 = frac1(52.9829189f * frac1(0.06711056f * fxp + 0.00583715f * fyp));
    const float ign2 = frac1(52.9829189f * frac1(0.00583715f * fxp + 0.06711056f * fyp + 0.37f));
    const float js = 1.6f / sqrtf((float)n);
    const float jx = (ign1 - 0.5f) * js;
    const float jy = (ign2 - 0.5f) * js;

    TapScratch S;
    float sx[OQG_TAPS], sy[OQG_TAPS];
    for (int i = 0; i < n; i++) {
        sx[i] = g->tapX[i] + jx;
        sy[i] = g->tapY[i] + jy;
    }
    const int blended = fb > 0.001f;
    tap_quads(P, n, sx, sy, blended && useL1, S);
    float sum[3] = {0.0f, 0.0f, 0.0f};
    tap_sum(P, S, n, useL1 ? L1 : L, blended && !useL1, blended && useL1, fb, T->wt, sum);
    if (g->ringN > 0) {
        // The ring taps, OQG_TAPS at a time.
        const float rsp = 2.0f * OQK_PI * g->ringRho * blurR / (float)g->ringN;
        const float fr = nr_clampf((rsp - 3.0f) / 3.0f, 0.0f, 1.0f);
        const float rho = g->ringRho;
        for (int j0 = 0; j0 < g->ringN; j0 += OQG_TAPS) {
            const int m = g->ringN - j0 < OQG_TAPS ? g->ringN - j0 : OQG_TAPS;
            float phi[OQG_TAPS], cs[OQG_TAPS], sn[OQG_TAPS];
            for (int j = 0; j < m; j++)
                phi[j] = ((float)(j0 + j) + ign1) * 2.0f * OQK_PI / (float)g->ringN;
            if (vec) {
                vec->sincos(m, phi, cs, sn);
            } else {
                for (int j = 0; j < m; j++) {
                    cs[j] = cosf(phi[j]);
                    sn[j] = sinf(phi[j]);
                }
            }
            for (int j = 0; j < m; j++) {
                sx[j] = rho * cs[j];
                sy[j] = rho * sn[j];
            }
            tap_quads(P, m, sx, sy, fr > 0.001f, S);
            tap_sum(P, S, m, L1, 0, fr > 0.001f, fr, T->rw, sum);
        }
    }
    const float wsum = g->ringN > 0 ? T->wall : T->wsum;
    for (int k = 0; k < 3; k++)
        o[k] = sum[k] / wsum;
    if (amt) {
        *amt = g->shoulder * gm;
        return;
    }
    oqk::oqk_truelight(g, o);
    oqk::oqk_shoulder(o, g->thrLin, g->shoulder * gm);
}

}  // namespace

// The band goes through in strips of kGatherStrip columns, each strip over
// all the band's rows: a pixel's taps reach many rows up and down, and a
// strip's rows of the images stay in the cache while a whole frame width of
// them would not.  Every pixel is computed alone, so the order changes no
// result.
enum { kGatherStrip = 128 };

void lens_rows(const LensFrame *f, int first, int end)
{
    GatherTaps taps;
    gather_taps(f->gp, &taps);
    const OqVecOps *vec = oq_vec();
    const OQG *g = f->gp;
    // The vector road brings each strip row back to true light in one run
    // (the compression is per pixel, so the values are the same).
    const int runs = vec && g->expK > 0.0f;
    float amt[kGatherStrip];
    for (int x0 = 0; x0 < f->w; x0 += kGatherStrip) {
        const int x1 = f->w - x0 < kGatherStrip ? f->w : x0 + kGatherStrip;
        for (int y = first; y < end; y++) {
            float *const o0 = f->lens.data + ((size_t)y * f->w + x0) * 3;
            float *o = o0;
            for (int x = x0; x < x1; x++, o += 3)
                lens_pixel(g, vec, &taps, f->L.data, f->L1.data, f->L2.data, f->L2.w, f->L2.h, x, y,
                           o, runs ? amt + (x - x0) : nullptr);
            if (!runs)
                continue;
            vec->compress_row(o0, x1 - x0, g->thrLin, g->expK, o0);
            for (int x = x0; x < x1; x++)
                oqk::oqk_shoulder(o0 + (x - x0) * 3, g->thrLin, amt[x - x0]);
        }
    }
}


// ---- depth-map bokeh ----

namespace {

struct DofJob {
    int mode;  // 0 CoC, 1 tile maximum, 2 tile dilation, 3 gather
    LensFrame *f;
    const OQG *g;
    const LensDepthView *d;
    float *coc;
    const float *tin;
    float *tout;
    int r, dir;
};

// The depth gather of oqk_dof on the vector road: the same steps in the same
// order, but each pixel's pupil points (square root, polygon scale, the
// sine and cosine of the spiral angle) come kDofChunk taps at a time from
// the vector road instead of one tap at a time.
enum { kDofChunk = 64 };

// The lanes of the depth taps that go with the vector road vec.
const OqDofLanes *dof_lanes(const OqVecOps *vec)
{
    return vec == &kOqVecAvx2 ? &kOqDofAvx2 : nullptr;
}

// The taps' view of pixel state p, with sums as p has them.
void dof_taps_of(const OQG *g, const oqk::OQKDof *p, const float *L, const float *L1,
                 const float *L2, int l2w, int l2h, const float *coc, OqDofTaps *t)
{
    t->L = L;
    t->L1 = L1;
    t->L2 = L2;
    t->coc = coc;
    t->W = g->w;
    t->H = g->h;
    t->l2w = l2w;
    t->l2h = l2h;
    t->anaX = g->anaX;
    t->thrLin = g->thrLin;
    t->thrDiv = fmaxf(g->thrLin, 1e-3f);
    t->rimHollow = g->rimHollow;
    t->onionK = g->onionK;
    t->onionW = 2.0f * OQK_PI * g->onionN;
    t->fxp = p->fxp;
    t->fyp = p->fyp;
    t->ux = p->ux;
    t->uy = p->uy;
    t->omce = 1.0f - p->ce;
    t->kce = 0.35f * p->ce;
    t->stretch = p->stretch;
    t->R = p->R;
    t->cp = p->cp;
    t->np = p->np;
    t->soft = p->soft;
    t->tapA = p->tapA;
    t->rimD2 = 2.0f * p->rimD;
    t->hiW = p->hiW;
    t->fb = p->fb;
    t->useL1 = p->useL1;
    t->ext = p->ext;
    t->focus = g->focus;
    t->fcDepth = g->fcDepth;
    t->cx = g->cx;
    t->cy = g->cy;
    t->hd2 = g->halfDiag * g->halfDiag;
    t->fbK = g->fbK;
    t->axK = g->axK;
    t->axK01 = 0.10f * g->axK;
    t->sr = p->sr;
    t->sg = p->sg;
    t->sb = p->sb;
    t->wr = p->wr;
    t->wg = p->wg;
    t->wb = p->wb;
}

// The pupil's aperture shapes, the same for every pixel of the frame.
void dof_pupil_shapes(const OQG *g, OqDofPupil *pp)
{
    pp->blades = g->blades;
    pp->blades2 = g->blades2;
    pp->seg = g->blades >= 3 ? 2.0f * OQK_PI / (float)g->blades : 1.0f;
    pp->prot = 0.5f * pp->seg + 0.2f;
    pp->pc = g->blades >= 3 ? cosf(0.5f * pp->seg) : 1.0f;
    pp->round = g->bladeRound;
    pp->seg2 = g->blades2 >= 3 ? 2.0f * OQK_PI / (float)g->blades2 : 1.0f;
    pp->prot2 = 0.5f * pp->seg2 + 0.2f;
    pp->pc2 = g->blades2 >= 3 ? cosf(0.5f * pp->seg2) : 1.0f;
    pp->round2 = g->bladeRound2;
    pp->shapeMix = g->shapeMix;
}

// shapes: dof_pupil_shapes of g.
void dof_pixel_vec(const OQG *g, const OqVecOps *vec, const OqDofPupil &shapes, const float *L,
                   const float *L1, const float *L2, int l2w, int l2h, const float *coc,
                   const float *tiles, int x, int y, float *o)
{
    oqk::OQKDof p;
    int nT = 1;
    if (!oqk::oqk_dof_begin(g, L, coc, tiles, x, y, o, &p, &nT))
        return;
    OqDofPupil pp = shapes;
    pp.nT = nT;
    pp.mix = p.ext && g->shapeMix > 0.0f;
    pp.rot = 2.0f * OQK_PI * oqk::oqk_hash01(x, y, 1);
    pp.ign2 = oqk::oqk_hash01(x, y, 2);
    float uu[kDofChunk], su[kDofChunk], sv[kDofChunk];
    const OqDofLanes *lanes = dof_lanes(vec);
    OqDofTaps t;
    if (lanes)
        dof_taps_of(g, &p, L, L1, L2, l2w, l2h, coc, &t);
    for (int i0 = 0; i0 < nT; i0 += kDofChunk) {
        const int m = nT - i0 < kDofChunk ? nT - i0 : kDofChunk;
        vec->dof_pupil(&pp, i0, m, uu, su, sv);
        if (lanes)
            lanes->taps(&t, m, uu, su, sv);
        else
            for (int k = 0; k < m; k++)
                oqk::oqk_dof_tap(g, L, L1, L2, l2w, l2h, coc, &p, uu[k], su[k], sv[k]);
    }
    if (lanes) {
        p.sr = t.sr;
        p.sg = t.sg;
        p.sb = t.sb;
        p.wr = t.wr;
        p.wg = t.wg;
        p.wb = t.wb;
    }
    oqk::oqk_dof_end(g, &p, o);
}

void dof_rows(void *p, int first, int end)
{
    const DofJob *j = static_cast<const DofJob *>(p);
    const OQG *g = j->g;
    const int W = g->w, H = g->h, tw = g->tilesW, th = g->tilesH, ts = g->tile;
    switch (j->mode) {
    case 0:
        for (int y = first; y < end; y++) {
            const int sy = oqk::oqk_depth_index(y, H, j->d->height);
            const float *row = j->d->data + (int64_t)sy * j->d->stride;
            for (int x = 0; x < W; x++) {
                const int sx = oqk::oqk_depth_index(x, W, j->d->width);
                const float v = oqk::oqk_depth_value(row + (int64_t)sx * j->d->comps,
                                                     j->d->comps, j->d->channel);
                oqk::oqk_coc(g, v, x, y, j->coc + ((size_t)y * W + x) * 2);
            }
        }
        break;
    case 1:
        for (int ty = first; ty < end; ty++)
            for (int tx = 0; tx < tw; tx++) {
                float m = 0.0f;
                for (int y = ty * ts; y < ty * ts + ts && y < H; y++)
                    for (int x = tx * ts; x < tx * ts + ts && x < W; x++)
                        m = fmaxf(m, j->coc[((size_t)y * W + x) * 2]);
                j->tout[ty * tw + tx] = m;
            }
        break;
    case 2:
        for (int ty = first; ty < end; ty++)
            for (int tx = 0; tx < tw; tx++) {
                float m = 0.0f;
                for (int k = -j->r; k <= j->r; k++) {
                    const int qx = j->dir == 0 ? tx + k : tx, qy = j->dir == 0 ? ty : ty + k;
                    if (qx >= 0 && qx < tw && qy >= 0 && qy < th)
                        m = fmaxf(m, j->tin[qy * tw + qx]);
                }
                j->tout[ty * tw + tx] = m;
            }
        break;
    default: {
        // In strips of columns, as the lens gather.
        LensFrame *f = j->f;
        const OqVecOps *vec = oq_vec();
        OqDofPupil shapes;
        dof_pupil_shapes(g, &shapes);
        for (int x0 = 0; x0 < W; x0 += kGatherStrip) {
            const int x1 = W - x0 < kGatherStrip ? W : x0 + kGatherStrip;
            for (int y = first; y < end; y++) {
                float *o = f->lens.data + ((size_t)y * W + x0) * 3;
                for (int x = x0; x < x1; x++, o += 3) {
                    if (vec)
                        dof_pixel_vec(g, vec, shapes, f->L.data, f->L1.data, f->L2.data, f->L2.w,
                                      f->L2.h, j->coc, j->tin, x, y, o);
                    else
                        oqk::oqk_dof(g, f->L.data, f->L1.data, f->L2.data, f->L2.w, f->L2.h,
                                     j->coc, j->tin, x, y, o);
                }
            }
        }
        break;
    }
    }
}

}  // namespace

int depth_bokeh_cpu(LensFrame *f, const LensSettings *s, const LensDepthView *d, int threads)
{
    OQG *g = static_cast<OQG *>(malloc(sizeof(OQG)));
    if (!g)
        return -1;
    // A block that is not this frame's (a failed fill, a zero tile or no taps)
    // fails the frame: it would divide by zero below.
    if (oq_fill_gpu(s, f->w, f->h, 0, g) != 0 || !oq_gpu_valid(g, f->w, f->h) || !d ||
        !d->data || d->width < 1 || d->height < 1) {
        free(g);
        return -1;
    }
    const int tw = g->tilesW, th = g->tilesH;
    float *coc = static_cast<float *>(malloc((size_t)f->w * f->h * 2 * sizeof(float)));
    float *t0 = static_cast<float *>(calloc((size_t)tw * th, sizeof(float)));
    float *t1 = static_cast<float *>(calloc((size_t)tw * th, sizeof(float)));
    if (!coc || !t0 || !t1) {
        free(coc);
        free(t0);
        free(t1);
        free(g);
        return -1;
    }
    DofJob j = {0, f, g, d, coc, nullptr, nullptr, 0, 0};
    par_rows(f->h, threads, dof_rows, &j);
    j.mode = 1;
    j.tout = t0;
    par_rows(th, threads, dof_rows, &j);
    j.mode = 2;
    j.r = (int)ceilf(g->cocMax * 1.5f / (float)g->tile) + 1;
    j.dir = 0;
    j.tin = t0;
    j.tout = t1;
    par_rows(th, threads, dof_rows, &j);
    j.dir = 1;
    j.tin = t1;
    j.tout = t0;
    par_rows(th, threads, dof_rows, &j);
    j.mode = 3;
    j.tin = t0;
    j.tout = nullptr;
    par_rows(f->h, threads, dof_rows, &j);
    free(coc);
    free(t0);
    free(t1);
    free(g);
    return 0;
}

// ---- composite and views ----

// On the vector road, for the views that write every pixel through the
// output curve, a row is composited with the curve as the identity and then
// goes through the curve eight values at a time.  (The identity's guard
// against non-finite values comes first then; the output curves the road
// has give 0 for 0, as the guard after the curve would.)
namespace {

OqComp comp_of(const LensFrame *f, const float *vs)
{
    const OQG *g = f->gp;
    OqComp c;
    c.w = g->w;
    c.dsF = g->dsF;
    c.sfx = g->sfx;
    c.sfy = g->sfy;
    c.lw = f->mist.w;
    c.lh = f->mist.h;
    c.sw = f->hiS.w;
    c.sh = f->hiS.h;
    c.streakOn = g->streakK > 0.0f;
    c.gamOutOn = g->gamOutOn;
    c.cx = g->cx;
    c.cy = g->cy;
    c.halfDiag = g->halfDiag;
    c.streakK = g->streakK;
    c.glowKeep = g->glowKeep;
    c.mistGlow = g->mistGlow;
    c.mistVeil = g->mistVeil;
    c.thrLin = g->thrLin;
    c.vigK = g->vigK;
    c.contrast = g->contrast;
    c.sgain = vs[3];
    for (int k = 0; k < 3; k++) {
        c.streakTintN[k] = g->streakTintN[k];
        c.mistTint[k] = g->mistTint[k];
        c.warm[k] = g->warm[k];
        c.veil[k] = vs[k];
    }
    memcpy(c.mOut, g->mOut, sizeof c.mOut);
    c.lens = f->lens.data;
    c.mist = f->mist.data;
    c.glow = f->glow.data;
    c.ghost = f->ghost.data;
    c.hiS = f->hiS.data;
    return c;
}

bool comp_rows_vec(const LensFrame *f, const OqVecOps *vec, const float *vs, int first, int end)
{
    const OQG *gp = f->gp;
    // The result views with the linear or the power output curve go in
    // lanes whole; the other views but the mask and the split pixel by
    // pixel, then through the power curve in lanes.
    const bool lanes = (gp->view == 0 || gp->view == 6) && (gp->curveOut == 0 || gp->curveOut == 1);
    VecBand b;
    if ((!lanes && (gp->view == 1 || gp->view == 5 || gp->curveOut != 1)) ||
        !vec->enc(gp->curveOut, 0, nullptr) || !b.take(f))
        return false;
    float *row = b.row;
    OQG *g = b.g;
    g->curveOut = 0;
    const OqComp c = comp_of(f, vs);
    for (int y = first; y < end; y++) {
        const float *sp = f->src + (int64_t)y * f->sstride;
        if (lanes)
            vec->comp_row(&c, y, row);
        else
            for (int x = 0; x < f->w; x++, sp += f->scomps)
                oqk::oqk_comp(g, sp, f->lens.data, f->mist.data, f->glow.data, f->ghost.data,
                              f->hiD.data, f->hiS.data, f->mist.w, f->mist.h, f->hiS.w, f->hiS.h,
                              vs, x, y, row + (size_t)x * 3);
        vec->enc(gp->curveOut, f->w * 3, row);
        sp = f->src + (int64_t)y * f->sstride;
        float *dp = f->dst + (int64_t)y * f->dstride;
        for (int x = 0; x < f->w; x++, sp += f->scomps, dp += f->dcomps) {
            dp[0] = row[x * 3];
            dp[1] = row[x * 3 + 1];
            dp[2] = row[x * 3 + 2];
            if (f->dcomps >= 4)
                dp[3] = f->scomps >= 4 ? sp[3] : 1.0f;
        }
    }
    return true;
}

}  // namespace

void comp_rows(const LensFrame *f, int first, int end)
{
    const float vs[4] = {f->veil[0], f->veil[1], f->veil[2], f->sgain};
    const OqVecOps *vec = oq_vec();
    if (vec && first < end && comp_rows_vec(f, vec, vs, first, end))
        return;
    for (int y = first; y < end; y++) {
        const float *sp = f->src + (int64_t)y * f->sstride;
        float *dp = f->dst + (int64_t)y * f->dstride;
        for (int x = 0; x < f->w; x++, sp += f->scomps, dp += f->dcomps) {
            float o[3];
            oqk::oqk_comp(f->gp, sp, f->lens.data, f->mist.data, f->glow.data, f->ghost.data,
                          f->hiD.data, f->hiS.data, f->mist.w, f->mist.h, f->hiS.w, f->hiS.h, vs, x,
                          y, o);
            dp[0] = o[0];
            dp[1] = o[1];
            dp[2] = o[2];
            if (f->dcomps >= 4)
                dp[3] = f->scomps >= 4 ? sp[3] : 1.0f;
        }
    }
}

namespace {

struct SrcViewJob {
    const LensFrame *f;
    const LensImage *hi;
};

void srcview_rows(void *p, int first, int end)
{
    const SrcViewJob *j = static_cast<const SrcViewJob *>(p);
    const LensFrame *f = j->f;
    for (int y = first; y < end; y++) {
        const float *sp = f->src + (int64_t)y * f->sstride;
        float *dp = f->dst + (int64_t)y * f->dstride;
        for (int x = 0; x < f->w; x++, sp += f->scomps, dp += f->dcomps) {
            float o[3];
            oqk::oqk_srcview(f->gp, sp, j->hi->data, f->cw.data, j->hi->w, j->hi->h, x, y, o);
            dp[0] = o[0];
            dp[1] = o[1];
            dp[2] = o[2];
            if (f->dcomps >= 4)
                dp[3] = f->scomps >= 4 ? sp[3] : 1.0f;
        }
    }
}

}  // namespace

int srcview_cpu(LensFrame *f, int threads)
{
    LensImage hi = {nullptr, 0, 0};
    if (downsample(&f->L, &hi, f->dsF, f->dsF, threads) != 0)
        return -1;
    extract_hi(&hi, f->thrHot);
    if (hi.w != f->cw.w || hi.h != f->cw.h) {
        oq_img_free(&hi);
        return -1;
    }
    SrcViewJob j = {f, &hi};
    par_rows(f->h, threads, srcview_rows, &j);
    oq_img_free(&hi);
    return 0;
}
