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

void decode_rows(const LensFrame *f, int y0, int y1)
{
    for (int y = y0; y < y1; y++) {
        const float *sp = f->src + (int64_t)y * f->sstride;
        float *d = f->L1.data + (size_t)y * f->w * 3;
        for (int x = 0; x < f->w; x++, sp += f->scomps, d += 3)
            oqk::oqk_decode(f->gp, sp, d);
    }
}

// ---- distortion, fringe, lens gather ----

void distort_rows(const LensFrame *f, int first, int end)
{
    for (int y = first; y < end; y++) {
        float *o = f->L.data + (size_t)y * f->w * 3;
        for (int x = 0; x < f->w; x++, o += 3)
            oqk::oqk_distort(f->gp, f->L1.data, x, y, o);
    }
}

void fringe_rows(const LensFrame *f, int first, int end)
{
    for (int y = first; y < end; y++) {
        float *o = f->L.data + (size_t)y * f->w * 3;
        for (int x = 0; x < f->w; x++, o += 3)
            oqk::oqk_fringe(f->gp, f->L1.data, x, y, o);
    }
}

void lens_rows(const LensFrame *f, int first, int end)
{
    for (int y = first; y < end; y++) {
        float *o = f->lens.data + (size_t)y * f->w * 3;
        for (int x = 0; x < f->w; x++, o += 3)
            oqk::oqk_lens(f->gp, f->L.data, f->L1.data, f->L2.data, f->L2.w, f->L2.h, x, y, o);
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
        LensFrame *f = j->f;
        for (int y = first; y < end; y++) {
            float *o = f->lens.data + (size_t)y * W * 3;
            for (int x = 0; x < W; x++, o += 3)
                oqk::oqk_dof(g, f->L.data, f->L1.data, f->L2.data, f->L2.w, f->L2.h, j->coc,
                             j->tin, x, y, o);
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

void comp_rows(const LensFrame *f, int first, int end)
{
    const float vs[4] = {f->veil[0], f->veil[1], f->veil[2], f->sgain};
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
