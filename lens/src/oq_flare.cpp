// NARV Lens 5.1: the flare layers on the CPU, at ghost-layer and streak-layer
// size: highlight extraction, compactness, ghost source, aperture polygon,
// ghosts and halo, diffraction spikes and streaks.  Every per-pixel formula is
// the kernel subset's (oq_k.h).
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "nr_prelude.h"
#include "oq_core.h"
#include "oq_curves.h"
#include "oq_stages.h"
#include "oq_vec.h"

namespace oqk {
#include "oq_curves_k.h"
#include "oq_k.h"
}  // namespace oqk

namespace {

// One per-item pass over a layer: modes 0 (highlight extraction with lift and
// cap), 3 and 4 (streak source) count pixels; 1 (high-pass) and 2 (multiply by
// a map) count floats.
struct IdxJob {
    int mode;
    float *img;
    const float *img2, *img3, *img4;
    OQKA a;
};

void idx_rows(void *p, int first, int end)
{
    const IdxJob *j = static_cast<const IdxJob *>(p);
    float *s = j->img;
    for (int i = first; i < end; i++) {
        switch (j->mode) {
        case 0:
            oqk::oqk_extract(s + (size_t)i * 3, j->a.t, j->a.f1, j->a.f2, j->a.f3);
            break;
        case 1:
            s[i] = oqk::oqk_highpass(s[i], j->img2[i], j->a.f0);
            break;
        case 2:
            s[i] = oqk::oqk_mul(s[i], j->img2[i]);
            break;
        case 3:
            oqk::oqk_streaksrc(j->img2, j->img3, i % j->a.sw, i / j->a.sw, &j->a, s + (size_t)i * 3);
            break;
        default:
            oqk::oqk_streaksrc4(j->img2, j->img4, j->img3, i % j->a.sw, i / j->a.sw, &j->a,
                                s + (size_t)i * 3);
            break;
        }
    }
}

void run_items(IdxJob *j, int items, int T)
{
    par_rows(items, oq_item_threads(items, T), idx_rows, j);
}

struct CmpJob {
    const LensImage *raw;
    LensImage *map;
    float *lum;   // the luminance of every raw pixel
    float *qmax;  // per pixel, the largest luminance of the quad it starts
    float t, Hl, K0, K1;
};

void lum_rows(void *p, int first, int end)
{
    const CmpJob *j = static_cast<const CmpJob *>(p);
    const int W = j->raw->w;
    for (int y = first; y < end; y++)
        for (int x = 0; x < W; x++) {
            const float *q = j->raw->data + ((size_t)y * W + x) * 3;
            j->lum[(size_t)y * W + x] = oqk::oqk_luma(q[0], q[1], q[2]);
        }
}

// fmaxf where neither the sign of a zero nor a lone NaN can change what
// follows: the larger of a and b, a when b is not a number, b when a is not.
inline float max_of(float a, float b)
{
    return (a > b || b != b) ? a : b;
}

// oqk_lbil's value of every quad, kept at its first pixel: the quad's four
// luminances in oqk_compact's order (its second column and row clamped to
// the plane as the sampler clamps them), so a ring sample reads one value.
void qmax_rows(void *p, int first, int end)
{
    const CmpJob *j = static_cast<const CmpJob *>(p);
    const int W = j->raw->w, H = j->raw->h;
    const float *lum = j->lum;
    for (int y = first; y < end; y++) {
        const float *r0 = lum + (size_t)y * W, *r1 = lum + (size_t)(y + 1 < H ? y + 1 : y) * W;
        float *o = j->qmax + (size_t)y * W;
        for (int x = 0; x < W; x++) {
            const int x1 = x + 1 < W ? x + 1 : x;
            float q = r0[x];
            q = max_of(q, r0[x1]);
            q = max_of(q, r1[x]);
            o[x] = max_of(q, r1[x1]);
        }
    }
}

// The largest of 1e-5 and of oqk_lbil at the n samples (x + ox[k], y +
// oy[k]), in two phases (the samples' pixel quads, then the largest
// luminance), with oqk_compact's comparisons in its order.
float ring_max(const float *qmax, int W, int H, int x, int y, const float *ox, const float *oy,
               int n)
{
    int i00[48];
    for (int k = 0; k < n; k++) {
        // oqk_lbil's quad.
        float sx = (float)x + ox[k], sy = (float)y + oy[k];
        int x0, y0, x1, y1;
        oq_quad_at(W, H, sx, sy, x0, y0, x1, y1);
        i00[k] = y0 * W + x0;
    }
    float m = 1e-5f;
    for (int k = 0; k < n; k++)
        m = max_of(m, qmax[i00[k]]);
    return m;
}

// oqk_compact of every pixel of the rows, from the luminance plane and the
// quads' largest luminances: a sample's is read instead of being computed
// from four pixels, and each ring's offsets are taken once.  A ring's samples go in two phases (their pixel quads, then the
// largest luminance), with oqk_compact's comparisons in its order.
void cmp_rows(void *p, int first, int end)
{
    const CmpJob *j = static_cast<const CmpJob *>(p);
    const int W = j->raw->w, H = j->raw->h;
    const float *lum = j->lum, *qmax = j->qmax;
    float ox[5][48], oy[5][48];
    int nk[5];
    for (int ri = 0; ri < 5; ri++) {
        const float r = fmaxf(oqk::kLGRingR[ri] * j->Hl, 2.0f);
        const int step = r < 8.0f ? 3 : (r < 16.0f ? 2 : 1);
        nk[ri] = 0;
        for (int k = 0; k < 48; k += step) {
            ox[ri][nk[ri]] = r * oqk::kLGRingC[k];
            oy[ri][nk[ri]] = r * oqk::kLGRingS[k];
            nk[ri]++;
        }
    }
    const OqVecOps *vec = oq_vec();
    for (int y = first; y < end; y++)
        for (int x = 0; x < W; x++) {
            float wt = 0.0f;
            const float l = lum[(size_t)y * W + x];
            if (l > j->t) {
                for (int ri = 0; ri < 5; ri++) {
                    const int n = nk[ri];
                    const float m = vec ? vec->ring_max(qmax, W, H, (float)x, (float)y, ox[ri],
                                                        oy[ri], n)
                                        : ring_max(qmax, W, H, x, y, ox[ri], oy[ri], n);
                    wt = max_of(wt, oqk::oqk_smoothstep(j->K0, j->K1, l / m));
                    if (wt >= 1.0f)
                        break;
                }
            }
            float *o = j->map->data + ((size_t)y * W + x) * 3;
            o[0] = o[1] = o[2] = wt;
        }
}

struct PolyJob {
    const LensFrame *f;
    float radius;
};

typedef float OqV4 __attribute__((vector_size(16)));

inline OqV4 ld4(const float *p)
{
    OqV4 v;
    memcpy(&v, p, sizeof v);
    return v;
}

// oqk_poly of every pixel of the rows.  The tap offsets and rim weights
// (and their sum, in tap order) depend on the tap alone and are taken once;
// a sample's three channels go as one four-float value (the fourth rides
// along unused), each channel with oqk_bilin0's operations in its order.
void poly_rows(void *p, int first, int end)
{
    const PolyJob *j = static_cast<const PolyJob *>(p);
    const LensFrame *f = j->f;
    const OQG *g = f->gp;
    const int W = f->S.w, H = f->S.h;
    const float *S = f->S.data;
    const int n = nr_clampi(g->ntaps, 1, OQG_TAPS);
    float ox[OQG_TAPS], oy[OQG_TAPS], rw[OQG_TAPS];
    float ws = 0.0f;
    for (int i = 0; i < n; i++) {
        ox[i] = g->tapX[i] * j->radius;
        oy[i] = g->tapY[i] * j->radius;
        rw[i] = 1.0f + g->ghostRim * g->tapRim[i];
        ws += rw[i];
    }
    if (const OqVecOps *vec = oq_vec()) {
        for (int y = first; y < end; y++)
            vec->poly_row(S, W, H, y, ox, oy, rw, n, ws, f->P.data + (size_t)y * f->P.w * 3);
        return;
    }
    const float xm = (float)(W - 1), ym = (float)(H - 1);
    const float xhi = (float)W - 0.5f, yhi = (float)H - 0.5f;
    const OqV4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int y = first; y < end; y++)
        for (int x = 0; x < W; x++) {
            OqV4 acc = zero;
            for (int i = 0; i < n; i++) {
                float sx = (float)x + ox[i], sy = (float)y + oy[i];
                OqV4 s = zero;
                if (!(sx < -0.5f || sy < -0.5f || sx > xhi || sy > yhi)) {
                    sx = nr_clampf(oqk::oqk_fin0(sx), 0.0f, xm);
                    sy = nr_clampf(oqk::oqk_fin0(sy), 0.0f, ym);
                    const int x0 = (int)sx, y0 = (int)sy;
                    const int x1 = x0 + 1 < W ? x0 + 1 : x0;
                    const int y1 = y0 + 1 < H ? y0 + 1 : y0;
                    const float fx = sx - (float)x0, fy = sy - (float)y0;
                    const OqV4 a = ld4(S + (y0 * W + x0) * 3), b = ld4(S + (y0 * W + x1) * 3);
                    const OqV4 c = ld4(S + (y1 * W + x0) * 3), d = ld4(S + (y1 * W + x1) * 3);
                    const OqV4 t = a + (b - a) * fx;
                    const OqV4 u = c + (d - c) * fx;
                    s = t + (u - t) * fy;
                }
                acc += s * rw[i];
            }
            float *o = f->P.data + ((size_t)y * f->P.w + x) * 3;
            for (int k = 0; k < 3; k++)
                o[k] = ws != 0.0f ? acc[k] / ws : 0.0f;
        }
}

// Channel ch of oqk_bilin0 of a W x H image at (x, y): the same operations
// as the three-channel sample's for that channel.
inline float bilin0_ch(const float *img, int W, int H, float x, float y, int ch)
{
    if (x < -0.5f || y < -0.5f || x > (float)W - 0.5f || y > (float)H - 0.5f)
        return 0.0f;
    int x0, y0, x1, y1;
    oq_quad_at(W, H, x, y, x0, y0, x1, y1);
    const float fx = x - (float)x0, fy = y - (float)y0;
    const float a = img[(y0 * W + x0) * 3 + ch], b = img[(y0 * W + x1) * 3 + ch];
    const float c = img[(y1 * W + x0) * 3 + ch], d = img[(y1 * W + x1) * 3 + ch];
    const float t = a + (b - a) * fx;
    const float u = c + (d - c) * fx;
    return t + (u - t) * fy;
}

// oqk_ghost with the automatic source for every pixel of the rows: each
// ghost's per-channel constants are taken once, and each ghost sample reads
// the one channel it adds (the same operations, so the same bits).
void ghost_rows_auto(const LensFrame *f, int first, int end)
{
    const OQG *g = f->gp;
    const float *P = f->P.data, *S = f->S.data;
    const int W = f->P.w, H = f->P.h;
    const float ds = (float)g->dsF;
    const float ccx = (g->cx + 0.5f) / ds - 0.5f;
    const float ccy = (g->cy + 0.5f) / ds - 0.5f;
    const float hd = g->halfDiag / ds;
    const int nG = nr_clampi(g->ghostCount, 0, 7);
    float inv[7], tw[7][3], dsp[7][3], sk[7];
    for (int k = 0; k < nG; k++) {
        const float sc = oqk::kGhostScale[k];
        inv[k] = 1.0f / sc;
        const float wgt = g->ghostW[k] / (0.6f + nr_fabs(sc));
        sk[k] = g->ghostSharp * oqk::kLGGhostSharp[k];
        for (int ch = 0; ch < 3; ch++) {
            const float tint = g->ghostTint[ch] * (0.72f + 0.28f * oqk::kGhostCoat[k * 3 + ch]);
            tw[k][ch] = tint * wgt;
            dsp[k][ch] = 1.0f + g->disp * (float)(ch - 1) * ((k & 1) ? 1.0f : -1.0f);
        }
    }
    if (const OqVecOps *vec = oq_vec()) {
        OqGhost G;
        G.P = P;
        G.S = S;
        G.W = W;
        G.H = H;
        G.nG = nG;
        G.sharp = g->ghostSharp > 0.0f;
        G.ccx = ccx;
        G.ccy = ccy;
        G.anaX = g->anaX;
        G.hr = 0.42f * hd;
        G.haloK = g->haloK;
        G.ghostK = g->ghostK;
        for (int k = 0; k < nG; k++) {
            G.inv[k] = inv[k];
            G.sk[k] = sk[k];
            for (int ch = 0; ch < 3; ch++) {
                G.tw[k][ch] = tw[k][ch];
                G.dsp[k][ch] = dsp[k][ch];
            }
        }
        for (int ch = 0; ch < 3; ch++)
            G.tint[ch] = g->ghostTint[ch];
        for (int y = first; y < end; y++)
            vec->ghost_row(&G, y, f->ghost.data + (size_t)y * f->ghost.w * 3);
        return;
    }
    for (int y = first; y < end; y++)
        for (int x = 0; x < W; x++) {
            const float dx = (float)x - ccx;
            const float dy = (float)y - ccy;
            float acc[3] = {0.0f, 0.0f, 0.0f};
            for (int k = 0; k < nG; k++)
                for (int ch = 0; ch < 3; ch++) {
                    const float gx = ccx + dx * inv[k] * dsp[k][ch];
                    const float gy = ccy + dy * inv[k] * dsp[k][ch] / g->anaX;
                    float v = bilin0_ch(P, W, H, gx, gy, ch);
                    if (g->ghostSharp > 0.0f)
                        v = v * (1.0f - sk[k]) + bilin0_ch(S, W, H, gx, gy, ch) * sk[k] * 0.45f;
                    acc[ch] += tw[k][ch] * v;
                }
            const float r = nr_sqrt(dx * dx + dy * dy);
            if (g->haloK > 0.0f && r > 1.0f) {
                const float hr = 0.42f * hd;
                const float hx = (float)x - dx / r * hr;
                const float hy = (float)y - dy / r * hr;
                float t[3];
                oqk::oqk_bilin0(P, W, H, hx, hy, t);
                for (int ch = 0; ch < 3; ch++)
                    acc[ch] += g->haloK * t[ch] * g->ghostTint[ch];
            }
            float *o = f->ghost.data + ((size_t)y * f->ghost.w + x) * 3;
            for (int ch = 0; ch < 3; ch++)
                o[ch] = acc[ch] * g->ghostK;
        }
}

void ghost_rows(void *p, int first, int end)
{
    const LensFrame *f = static_cast<const LensFrame *>(p);
    if (!f->gp->ghostManual) {
        ghost_rows_auto(f, first, end);
        return;
    }
    for (int y = first; y < end; y++)
        for (int x = 0; x < f->P.w; x++)
            oqk::oqk_ghost(f->gp, f->P.data, f->S.data, f->P.w, f->P.h, x, y,
                           f->ghost.data + ((size_t)y * f->ghost.w + x) * 3);
}

struct SpikeJob {
    const LensFrame *f;
    const LensImage *s;
    int steps;
};

void spike_rows(void *p, int first, int end)
{
    const SpikeJob *j = static_cast<const SpikeJob *>(p);
    const LensImage *s = j->s;
    for (int y = first; y < end; y++)
        for (int x = 0; x < s->w; x++) {
            float add[3];
            oqk::oqk_spike(j->f->gp, s->data, s->w, s->h, x, y, j->steps, add);
            float *o = j->f->ghost.data + ((size_t)y * s->w + x) * 3;
            o[0] += add[0];
            o[1] += add[1];
            o[2] += add[2];
        }
}

struct DilJob {
    const LensImage *src;
    LensImage *dst;
    int r, dir;
};

void dil_rows(void *p, int first, int end)
{
    const DilJob *j = static_cast<const DilJob *>(p);
    const int W = j->src->w, H = j->src->h;
    for (int y = first; y < end; y++)
        for (int x = 0; x < W; x++)
            oqk::oqk_dilmax(j->src->data, W, H, x, y, j->r, j->dir,
                            j->dst->data + ((size_t)y * W + x) * 3);
}

struct StreakJob {
    LensImage *img;
    float ac, at, m;
};

void streak_rows(void *p, int first, int end)
{
    const StreakJob *j = static_cast<const StreakJob *>(p);
    const int W = j->img->w;
    // A band whose row buffer cannot be had leaves its rows unstreaked.
    float *tmp = static_cast<float *>(malloc((size_t)W * 3 * sizeof(float)));
    if (!tmp)
        return;
    for (int y = first; y < end; y++)
        oqk::oqk_streak(j->img->data + (size_t)y * W * 3, tmp, W, j->ac, j->at, j->m);
    free(tmp);
}

}  // namespace

void extract_hi(LensImage *img, float t)
{
    const size_t n = (size_t)img->w * img->h;
    for (size_t i = 0; i < n; i++)
        oqk::oqk_extract(img->data + i * 3, t, 0.0f, 0.0f, 0.0f);
}

int compact_cpu(LensFrame *f, int T)
{
    LensImage raw = {nullptr, 0, 0};
    if (downsample(&f->L, &raw, f->dsF, f->dsF, T) != 0)
        return -1;
    if (oq_img_alloc(&f->cw, raw.w, raw.h) != 0) {
        oq_img_free(&raw);
        return -1;
    }
    // The gate starts at the lower of the ghost and streak starts.
    float t = f->thrHot == f->thrHot ? fminf(f->thrHot, f->thrStreak) : f->thrStreak;
    const size_t np = (size_t)raw.w * (size_t)raw.h;
    float *lum = static_cast<float *>(malloc(sizeof(float) * np * 2));
    if (!lum) {
        oq_img_free(&raw);
        return -1;
    }
    CmpJob j = {&raw, &f->cw, lum, lum + np, t, (float)raw.h, f->cmpK0, f->cmpK1};
    par_rows(raw.h, T, lum_rows, &j);
    par_rows(raw.h, T, qmax_rows, &j);
    par_rows(raw.h, T, cmp_rows, &j);
    free(lum);
    // The ghost source starts from the same average.
    oq_img_free(&f->S);
    f->S = raw;
    return 0;
}

int ghost_cpu(LensFrame *f, int T)
{
    // The compactness stage leaves the plain layer average of L in S.
    if (!f->S.data && downsample(&f->L, &f->S, f->dsF, f->dsF, T) != 0)
        return -1;
    const float H = (float)f->S.h;
    const int npx = f->S.w * f->S.h;
    // Lifted and capped extraction: dim practical lights come up, broad bright
    // areas flatten to the cap.
    IdxJob j;
    memset(&j, 0, sizeof j);
    j.mode = 0;
    j.img = f->S.data;
    j.a.t = f->thrHot;
    j.a.f1 = f->ghostSrcGain;
    j.a.f2 = f->ghostSrcCap;
    j.a.f3 = f->thrHot40;
    run_items(&j, npx, T);
    // Isolation against the surroundings.
    LensImage wide = {nullptr, 0, 0}, scr = {nullptr, 0, 0};
    if (oq_img_alloc(&scr, f->S.w, f->S.h) != 0 ||
        oq_blur3_copy(&wide, &f->S, &scr, T, 0.03f * H) != 0) {
        oq_img_free(&wide);
        oq_img_free(&scr);
        return -1;
    }
    j.mode = 1;
    j.img2 = wide.data;
    j.a.f0 = 1.5f;
    run_items(&j, npx * 3, T);
    oq_img_free(&wide);
    // Only compact light.
    j.mode = 2;
    j.img2 = f->cw.data;
    run_items(&j, npx * 3, T);
    PolyJob pj = {f, H * 0.028f * f->polyRadK};
    par_rows(f->S.h, T, poly_rows, &pj);
    par_rows(f->P.h, T, ghost_rows, f);
    int rc = 0;
    if (f->spikeRays > 0)
        rc = spike_cpu(f, T);
    if (rc == 0)
        blur3(&f->ghost, &scr, T, 0.8f);
    oq_img_free(&scr);
    return rc;
}

int spike_cpu(LensFrame *f, int T)
{
    LensImage s = {nullptr, 0, 0};
    if (downsample(&f->L, &s, f->dsF, f->dsF, T) != 0)
        return -1;
    extract_hi(&s, f->thrHot);
    const size_t n = (size_t)s.w * s.h * 3;
    const bool map = f->cw.data && f->cw.w == s.w && f->cw.h == s.h;
    for (size_t i = 0; i < n; i++)
        s.data[i] = map ? s.data[i] * f->cw.data[i] : 0.0f;
    const float H = (float)s.h;
    float m = fminf(3.0f * f->spikeLen, 0.6f * H);
    int steps = (int)m;
    if (steps < 2)
        steps = 1;
    SpikeJob j = {f, &s, steps};
    par_rows(s.h, T, spike_rows, &j);
    oq_img_free(&s);
    return 0;
}

int streak_cpu(LensFrame *f, int T)
{
    const int sfx = f->sfx, sfy = f->sfy;
    LensImage det = {nullptr, 0, 0}, wide = {nullptr, 0, 0}, raw = {nullptr, 0, 0},
              scr = {nullptr, 0, 0};
    int rc = -1;
    if (downsample(&f->L, &f->hiS, sfx, sfy, T) != 0)
        return -1;
    const int Sw = f->hiS.w, Sh = f->hiS.h;
    if (f->stab > 0.0f) {
        // A glint that moves by a pixel stays in its low-resolution cell.
        LensImage full = {nullptr, 0, 0};
        if (oq_img_alloc(&full, f->w, f->h) != 0)
            goto done;
        DilJob dr = {&f->L, &f->L1, sfx < 3 ? 1 : sfx - 1, 0};
        par_rows(f->h, T, dil_rows, &dr);
        DilJob dc = {&f->L1, &full, sfy < 2 ? 1 : sfy, 1};
        par_rows(f->h, T, dil_rows, &dc);
        const int d = downsample(&full, &det, sfx, sfy, T);
        oq_img_free(&full);
        if (d != 0)
            goto done;
    }
    if (downsample_x(&f->L, &wide, sfx, sfy, T, f->thrLin, f->expK) != 0 ||
        oq_img_alloc(&scr, Sw, Sh) != 0)
        goto done;
    blur3(&wide, &scr, T, (float)Sw * f->streakWide);
    if (oq_img_copy(&raw, &f->hiS) != 0)
        goto done;
    {
        // Source gates: isolated, compact, point-like light only.
        IdxJob j;
        memset(&j, 0, sizeof j);
        j.img = f->hiS.data;
        j.img2 = raw.data;
        j.img3 = wide.data;
        j.img4 = det.data ? det.data : raw.data;
        j.a.sw = Sw;
        j.a.sh = Sh;
        j.a.t = f->thrStreak;
        j.a.f0 = f->streakIso;
        j.a.f1 = f->thrLin;
        j.a.K = f->expK;
        j.a.r = Sh < 480 ? 2 : Sh / 160;
        j.a.flag = j.a.r;
        j.a.fx = 2;
        if (f->streakPeak > 0.0f) {
            j.a.f2 = f->streakPeak;
            j.a.r = Sh < 162 ? 2 : Sh / 54;
            j.a.fx = Sw < 288 ? 2 : Sw / 96;
        }
        j.a.f3 = f->peakMixV;
        j.a.f4 = f->stab;
        j.mode = (f->peakMixV > 0.0f || f->stab > 0.0f) ? 4 : 3;
        run_items(&j, Sw * Sh, T);
    }
    // Compactness from the ghost-layer map.
    if (f->cw.data) {
        const float f0 = (float)sfx / (float)f->dsF, f1 = (float)sfy / (float)f->dsF;
        for (int y = 0; y < Sh; y++)
            for (int x = 0; x < Sw; x++) {
                const float w = oqk::oqk_cmpapply(f->cw.data, f->cw.w, f->cw.h, x, y, f0, f1);
                float *p = f->hiS.data + ((size_t)y * Sw + x) * 3;
                p[0] *= w;
                p[1] *= w;
                p[2] *= w;
            }
    }
    {
        // Density budget: a frame full of glints does not become a screen of lines.
        float *rows = static_cast<float *>(malloc((size_t)Sh * 3 * sizeof(float)));
        if (!rows)
            goto done;
        for (int y = 0; y < Sh; y++)
            oqk::oqk_rowsum(f->hiS.data, Sw, y, rows + (size_t)y * 3);
        f->sgain = oqk::oqk_density(rows, Sw, Sh, f->streakDens);
        free(rows);
        // Profile: the core and tail exponentials along each row.
        const float Lp = f->streakLen * (float)Sw;
        const float at = expf(-1.0f / fmaxf(Lp, 1.0f));
        const float m = f->streakMix;
        const float ac = m < 1.0f ? expf(-1.0f / fmaxf(f->streakCoreLen * (float)Sw, 1.0f)) : at;
        StreakJob sj = {&f->hiS, ac, at, m};
        par_rows(Sh, T, streak_rows, &sj);
        const float gain = (f->streakBoostX > 0.0f ? f->streakBoostX : 1.0f) * fminf(0.04f * Lp, 6.0f);
        const size_t n = (size_t)Sw * Sh * 3;
        for (size_t i = 0; i < n; i++)
            f->hiS.data[i] *= gain;
        // Thickness: box passes along the columns.
        if (f->streakThickR > 0) {
            oq_box_pass(&f->hiS, &scr, f->streakThickR, 1, T);
            oq_box_pass(&scr, &f->hiS, f->streakThickR, 1, T);
            oq_box_pass(&f->hiS, &scr, f->streakThickR, 1, T);
        } else {
            oq_box_pass(&f->hiS, &scr, 1, 1, T);
        }
        const LensImage t = f->hiS;
        f->hiS = scr;
        scr = t;
    }
    rc = 0;
done:
    oq_img_free(&det);
    oq_img_free(&wide);
    oq_img_free(&raw);
    oq_img_free(&scr);
    return rc;
}
