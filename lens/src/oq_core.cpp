// NARV Lens 5.1, engine: the characters table, defaults and the CPU frame
// driver.
#include "oq_core.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>

#include "nr_pool.h"
#include "oq_curves.h"

// clang-format off
const LensCharacter kChars[OQ_CHAR_COUNT] = {
    {"Helios 44-2",
     1.6f, 0.85f, 1.0f, 0.75f, 3.0f, 1.0f, 0, 0.0f, 1.0f, 0.9f, 0.7f, 0.05f, 0.22f, 1.0f, 0.95f, 0.92f, 0.8f, 0.02f, 0.2f, 5, 1.0f, 1.0f, 0.62f, 0.4f, 0.035f, 0.0f, 0.3f, 1.0f, 1.0f, 1.0f, 0.1f, 1.0f, 0.0f, 4.0f, 0.0f, 0.7f, 2.0f, 0.02f, 0.3f, 1.0f, 0.0f, 0.0f, 0, 0.0f, 0.0f, 0.6f, 0.0f, 0.7f, 0.0f, 0.0f},
    {"Petzval 85",
     2.6f, 1.2f, 1.3f, 0.9f, 3.0f, 0.9f, 0, 0.0f, 1.0f, 1.1f, 1.6f, 0.07f, 0.3f, 1.0f, 0.9f, 0.8f, 0.5f, 0.025f, 0.15f, 4, 1.1f, 1.0f, 0.8f, 0.55f, 0.03f, 0.0f, 0.3f, 1.0f, 1.0f, 1.0f, 0.2f, 1.0f, 0.0f, 4.0f, 0.0f, 0.7f, 2.0f, 0.02f, 0.3f, 1.0f, 0.0f, 0.0f, 0, 0.0f, 0.0f, 0.6f, 0.0f, 0.7f, 0.0f, 0.0f},
    {"Trioplan 100",
     0.3f, 1.7f, 0.6f, 0.4f, 4.5f, 1.0f, 0, 0.0f, 1.0f, 0.7f, 0.5f, 0.03f, 0.22f, 1.0f, 0.97f, 0.95f, 0.6f, 0.02f, 0.2f, 4, 1.0f, 0.8f, 0.85f, 1.0f, 0.03f, 0.0f, 0.3f, 1.0f, 1.0f, 1.0f, 0.05f, 1.0f, 0.0f, 6.0f, 0.8f, 0.7f, 2.0f, 0.02f, 0.3f, 1.0f, 0.0f, 0.0f, 64, 2.4f, 0.0f, 0.6f, 0.0f, 0.7f, 0.0f, 0.0f},
    {"Biotar 58",
     1.0f, 0.6f, 0.7f, 0.6f, 2.5f, 0.6f, 0, 0.0f, 1.0f, 0.6f, 0.6f, 0.03f, 0.15f, 1.0f, 0.98f, 0.96f, 0.5f, 0.015f, 0.1f, 4, 1.0f, 0.65f, 0.95f, 0.85f, 0.025f, 0.0f, 0.3f, 1.0f, 1.0f, 1.0f, -0.05f, 1.0f, 0.0f, 4.0f, 0.0f, 0.7f, 2.0f, 0.02f, 0.3f, 1.0f, 0.0f, 0.0f, 0, 0.0f, 0.0f, 0.6f, 0.0f, 0.7f, 0.0f, 0.0f},
    {"Cooke Speed Panchro",
     0.4f, 0.9f, 0.5f, 0.5f, 2.2f, 0.2f, 0, 0.0f, 1.0f, 0.5f, 0.7f, 0.1f, 0.4f, 1.0f, 0.82f, 0.6f, 0.5f, 0.03f, 0.1f, 4, 1.1f, 1.0f, 0.72f, 0.4f, 0.025f, 0.0f, 0.3f, 1.0f, 1.0f, 1.0f, 0.6f, 1.0f, 0.0f, 4.0f, 0.0f, 0.7f, 2.0f, 0.02f, 0.3f, 1.0f, 0.0f, 0.0f, 0, 0.0f, 0.0f, 0.6f, 0.0f, 0.7f, 0.0f, 0.0f},
    {"Super Baltar",
     0.35f, 0.7f, 0.55f, 0.5f, 2.5f, 0.3f, 0, 0.0f, 1.0f, 0.5f, 0.55f, 0.05f, 0.6f, 0.96f, 0.98f, 1.0f, 0.9f, 0.012f, 0.3f, 6, 1.2f, 0.9f, 0.72f, 1.0f, 0.035f, 0.0f, 0.3f, 1.0f, 1.0f, 1.0f, -0.05f, 1.0f, -0.03f, 4.0f, 0.0f, 0.7f, 2.0f, 0.02f, 0.3f, 1.0f, 0.0f, 0.0f, 0, 0.0f, 0.85f, 1.2f, 0.35f, 0.7f, 0.0f, 0.0f},
    {"Canon K35",
     0.3f, 0.7f, 0.5f, 0.45f, 2.5f, 0.3f, 0, 0.0f, 1.0f, 0.55f, 0.6f, 0.04f, 0.4f, 1.0f, 0.85f, 0.65f, 1.5f, 0.03f, 0.25f, 7, 1.3f, 1.0f, 0.58f, 0.28f, 0.045f, 0.0f, 0.3f, 1.0f, 1.0f, 1.0f, 0.4f, 1.0f, 0.0f, 4.0f, 0.0f, 0.7f, 2.0f, 0.02f, 0.3f, 1.0f, 0.0f, 0.0f, 0, 0.0f, 0.8f, 1.6f, 0.45f, 0.75f, 0.0f, 0.0f},
    {"Cooke S4",
     0.2f, 0.6f, 0.25f, 0.35f, 2.0f, 0.15f, 8, 0.9f, 1.0f, 0.2f, 0.5f, 0.05f, 0.3f, 1.0f, 0.86f, 0.7f, 0.35f, 0.012f, 0.05f, 4, 1.0f, 1.0f, 0.8f, 0.55f, 0.02f, 0.0f, 0.3f, 1.0f, 1.0f, 1.0f, 1.05f, 1.0f, -0.04f, 4.0f, 0.0f, 0.7f, 2.0f, 0.02f, 0.3f, 1.0f, 0.0f, 0.0f, 0, 0.0f, 0.0f, 0.6f, 0.0f, 0.7f, 0.0f, 0.0f},
    {"Zeiss Super Speed",
     0.25f, 0.45f, 0.8f, 0.45f, 2.6f, 0.35f, 7, 0.0f, 1.0f, 0.7f, 0.55f, 0.0f, 0.08f, 0.95f, 0.98f, 1.0f, 1.0f, 0.01f, 0.05f, 5, 1.2f, 0.5f, 0.9f, 1.0f, 0.03f, 0.0f, 0.3f, 1.0f, 1.0f, 1.0f, -0.4f, 1.0f, 0.0f, 4.0f, 0.0f, 0.7f, 2.0f, 0.02f, 0.3f, 1.0f, 0.0f, 0.0f, 0, 0.0f, 0.0f, 0.6f, 0.0f, 0.7f, 0.0f, 0.0f},
    {"Master Prime",
     0.05f, 0.14f, 0.06f, 0.15f, 1.5f, 0.05f, 9, 0.95f, 1.0f, 0.05f, 0.18f, 0.0f, 0.02f, 1.0f, 1.0f, 1.0f, 0.15f, 0.003f, 0.0f, 3, 0.8f, 0.6f, 0.9f, 1.0f, 0.01f, 0.0f, 0.3f, 1.0f, 1.0f, 1.0f, -0.05f, 1.45f, 0.04f, 4.0f, 0.0f, 0.7f, 2.0f, 0.02f, 0.3f, 1.0f, 0.0f, 0.0f, 0, 0.0f, 0.0f, 0.6f, 0.0f, 0.7f, 0.0f, 0.0f},
    {"Leica Summilux-C",
     0.15f, 1.15f, 0.2f, 0.3f, 2.2f, 0.1f, 0, 0.0f, 1.0f, 0.12f, 0.35f, 0.08f, 0.5f, 1.0f, 0.96f, 0.9f, 0.25f, 0.01f, 0.05f, 3, 0.9f, 1.0f, 0.85f, 0.7f, 0.015f, 0.0f, 0.3f, 1.0f, 1.0f, 1.0f, 0.1f, 0.7f, -0.12f, 4.0f, 0.0f, 0.7f, 2.0f, 0.02f, 0.3f, 1.0f, 0.0f, 0.0f, 0, 0.0f, 0.0f, 0.6f, 0.0f, 0.7f, 0.0f, 0.0f},
    {"Panavision Primo",
     0.15f, 0.35f, 0.35f, 0.35f, 2.0f, 0.2f, 8, 0.5f, 1.0f, 0.35f, 0.35f, 0.01f, 0.06f, 1.0f, 1.0f, 1.0f, 0.45f, 0.012f, 0.05f, 4, 1.0f, 0.85f, 0.95f, 0.9f, 0.02f, 0.0f, 0.3f, 1.0f, 1.0f, 1.0f, 0.0f, 1.1f, 0.0f, 4.0f, 0.0f, 0.7f, 2.0f, 0.02f, 0.3f, 1.0f, 0.0f, 0.0f, 0, 0.0f, 0.0f, 0.6f, 0.0f, 0.7f, 0.0f, 0.0f},
    {"Panavision C-Series",
     0.25f, 0.65f, 0.45f, 0.35f, 3.0f, 0.3f, 0, 0.0f, 2.0f, 0.55f, 0.55f, 0.03f, 0.15f, 0.95f, 0.98f, 1.0f, 0.7f, 0.02f, 0.0f, 4, 1.0f, 0.4f, 0.62f, 1.0f, 0.03f, 2.0f, 0.3f, 0.1f, 0.34f, 1.0f, -0.05f, 1.0f, 0.0f, 4.0f, 0.0f, 0.65f, 1.8f, 0.035f, 0.05f, 0.45f, 0.0022f, 1.6f, 0, 0.0f, 0.0f, 0.6f, 0.0f, 0.7f, 0.002f, 0.0f},
    {"Lomo Anamorphic",
     0.6f, 0.9f, 0.7f, 0.5f, 3.0f, 0.6f, 0, 0.0f, 2.0f, 0.9f, 0.8f, 0.07f, 0.3f, 1.0f, 0.95f, 0.9f, 1.1f, 0.03f, 0.15f, 6, 1.2f, 0.35f, 0.8f, 1.0f, 0.045f, 4.5f, 0.5f, 0.3f, 0.62f, 1.0f, 0.15f, 1.0f, 0.0f, 4.0f, 0.0f, 0.55f, 1.6f, 0.035f, 0.1f, 0.3f, 0.003f, 1.8f, 0, 0.0f, 0.0f, 0.6f, 0.0f, 0.7f, 0.002f, 0.0f},
    {"Hawk V-Lite",
     0.15f, 0.45f, 0.3f, 0.3f, 2.6f, 0.2f, 0, 0.0f, 2.0f, 0.35f, 0.4f, 0.02f, 0.1f, 0.97f, 0.99f, 1.0f, 0.45f, 0.012f, 0.0f, 3, 0.9f, 0.5f, 0.7f, 1.0f, 0.02f, 6.0f, 0.08f, 0.42f, 0.58f, 1.0f, -0.3f, 1.0f, 0.0f, 4.0f, 0.0f, 0.55f, 1.7f, 0.03f, 0.035f, 0.22f, 0.0018f, 1.6f, 0, 0.0f, 0.0f, 0.6f, 0.0f, 0.7f, 0.002f, 0.0f},
};
// clang-format on

const char *oq_character_label(unsigned idx)
{
    return idx < (unsigned)OQ_CHAR_COUNT ? kChars[idx].label : "?";
}

void oq_default_params(LensSettings *s)
{
    memset(s, 0, sizeof *s);
    s->aperture = 2.8;
    s->intensity = 1;
    s->flareIntensity = 1;
    s->flareCount = 1;
    s->swirl = 1;
    s->softness = 1;
    s->coma = 1;
    s->bokeh = 1;
    s->mist = 1;
    s->ghosts = 1;
    s->streak = 1;
    s->fringe = 1;
    s->vignette = 1;
    s->catEye = 1;
    s->zoneSize = 0.35;
    s->zoneFalloff = 0.45;
    s->threshold = 0.8;
    s->curve = 1;
    s->quality = 1;
    s->focus = 0.6;
    s->focusRange = 0.05;
    s->depthBlur = 1;
    s->depthGamma = 1;
    s->streakLength = 1;
    s->streakThick = 1;
    s->ghostY = 0.5;
    s->splitPos = 0.5;
    s->distortionEnable = 1;
}

namespace {

struct DecodeJob {
    const LensFrame *f;
};

void decode_band(void *p, int first, int end)
{
    decode_rows(static_cast<DecodeJob *>(p)->f, first, end);
}

// Stand-in composite: highlights back to their true level, output encoding,
// alpha from the source (1 without one).
void comp_band(void *p, int first, int end)
{
    const LensFrame *f = static_cast<DecodeJob *>(p)->f;
    for (int y = first; y < end; y++) {
        const float *sp = f->src + (int64_t)y * f->sstride;
        const float *lp = f->L.data + (size_t)y * f->w * 3;
        float *dp = f->dst + (int64_t)y * f->dstride;
        for (int x = 0; x < f->w; x++, sp += f->scomps, lp += 3, dp += f->dcomps) {
            float c[3] = {lp[0], lp[1], lp[2]};
            const float l = oqk_luma(c[0], c[1], c[2]);
            if (l > f->thrLin) {
                const float m = compress_l(l, f->thrLin, f->expK) / l;
                for (int k = 0; k < 3; k++)
                    c[k] *= m;
            }
            float o[3];
            cs_out(f, c, o);
            for (int k = 0; k < 3; k++)
                dp[k] = std::isfinite(o[k]) ? o[k] : 0.0f;
            if (f->dcomps >= 4)
                dp[3] = f->scomps >= 4 ? sp[3] : 1.0f;
        }
    }
}

}  // namespace

// The frame road so far: frame setup, the decode stage into linear light
// (gamut in, highlights expanded), then the highlights brought back to their
// true level and the output encoding.  The optical stages between them
// (distortion and fringe, lens gather, depth bokeh, highlights, ghosts,
// spikes, streaks) and the composite with its views are not in this build
// yet; the frame passes through them unchanged.
int oq_process_ex(const float *src, int w, int h, int64_t srcStride, int srcComps, float *dst,
                  int64_t dstStride, int dstComps, const LensSettings *s, int rowOrder,
                  int threads, const LensDepthView *depth)
{
    (void)rowOrder;
    (void)depth;
    if (w < 1 || h < 1)
        return 0;
    if (!src || !dst || !s || srcComps < 3 || dstComps < 3)
        return -1;
    int T = threads;
    if (T < 1) {
        T = nr_pool_workers();
    }
    LensFrame *f = static_cast<LensFrame *>(calloc(1, sizeof(LensFrame)));
    if (!f)
        return -1;
    f->src = src;
    f->sstride = srcStride;
    f->scomps = srcComps;
    f->dst = dst;
    f->dstride = dstStride;
    f->dcomps = dstComps;
    frame_setup(f, s, w, h);
    f->L.w = w;
    f->L.h = h;
    f->L.data = static_cast<float *>(calloc((size_t)w * (size_t)h * 3, sizeof(float)));
    if (!f->L.data) {
        free(f);
        return -1;
    }
    DecodeJob job = {f};
    par_rows(h, T, decode_band, &job);
    par_rows(h, T, comp_band, &job);
    free(f->L.data);
    free(f);
    return 0;
}
