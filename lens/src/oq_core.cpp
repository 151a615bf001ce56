// NARV Lens 5.1, engine: the characters table, defaults and the CPU frame
// driver.
#include "oq_core.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>

#include "nr_pool.h"
#include "oq_curves.h"
#include "oq_stages.h"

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
    // idx is unsigned, so one comparison also catches a negative number converted by the caller.
    // The text has static lifetime in both cases and must not be freed.
    return idx < (unsigned)OQ_CHAR_COUNT ? kChars[idx].label : "?";
}

void oq_default_params(LensSettings *s)
{
    // Fields not named below start at 0. A new setting whose neutral value is something else needs
    // its own line here.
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

// The five *_band functions fit the row stages to the callback form par_rows takes, a void pointer
// and a span of rows. The const covers the frame struct, not the pixels its image pointers lead
// to, so the stages can still write their output.
void decode_band(void *p, int first, int end)
{
    decode_rows(static_cast<const LensFrame *>(p), first, end);
}

void distort_band(void *p, int first, int end)
{
    distort_rows(static_cast<const LensFrame *>(p), first, end);
}

void fringe_band(void *p, int first, int end)
{
    fringe_rows(static_cast<const LensFrame *>(p), first, end);
}

void lens_band(void *p, int first, int end)
{
    lens_rows(static_cast<const LensFrame *>(p), first, end);
}

void comp_band(void *p, int first, int end)
{
    comp_rows(static_cast<const LensFrame *>(p), first, end);
}

// Trades the image headers, that is the pixel pointer and the size, and copies no pixels. Each
// buffer still has exactly one owner afterwards, so free_frame releases it once.
void swap_images(LensImage *a, LensImage *b)
{
    const LensImage t = *a;
    *a = *b;
    *b = t;
}

// Can be called at any point of the work: the frame comes from calloc, so images not yet made are
// empty. A new image member of LensFrame must be added to this list or it will leak. The settings
// block behind f->gp is not released here.
void free_frame(LensFrame *f)
{
    LensImage *imgs[] = {&f->L,    &f->L1,   &f->L2,    &f->lens, &f->hiD, &f->mist,
                         &f->glow, &f->ghost, &f->P,    &f->S,    &f->hiS, &f->cw};
    for (LensImage *im : imgs)
        oq_img_free(im);
    free(f);
}

// The frame road up to the composite; 0, or -1 on a failed allocation or a
// failed depth bokeh.
int render_frame(LensFrame *f, const LensSettings *s, int T, const LensDepthView *depth)
{
    // On failure, images already attached to f are left for free_frame in oq_process_ex. This
    // function releases just its own scratch images.
    const int w = f->w, h = f->h;
    // All three are written whole (the decode, the distortion or fringe or a
    // copy, and the lens stage) before they are read.
    if (oq_img_alloc_whole(&f->L, w, h) != 0 || oq_img_alloc_whole(&f->L1, w, h) != 0 ||
        oq_img_alloc_whole(&f->lens, w, h) != 0)
        return -1;
    // Decode into linear light, then distortion and colour fringe.
    // (Where a stage's result is the next stage's source, the two images
    // trade places instead of being copied.)
    par_rows(h, T, decode_band, f);
    // Up to the fringe stage the working picture is kept in L1. The distortion puts its result in
    // L, and the swap brings it back to L1 so that the next step finds it in the same place
    // whether or not this one ran.
    if (f->distK != 0.0f || f->breathOn) {
        par_rows(h, T, distort_band, f);
        swap_images(&f->L1, &f->L);
    }
    // Both branches must end with the finished sharp picture in L, because the blur below and the
    // flare layers further down read it from there.
    if (f->caK > 0.0f)
        par_rows(h, T, fringe_band, f);
    else
        swap_images(&f->L, &f->L1);
    // Prefiltered levels of the gathers: L1 is L blurred.
    oq_blur3_into(&f->L1, &f->L, &f->lens, T, 2.5f);
    // Made from the blurred L1 and not from L, so the smaller level is filtered before pixels are
    // dropped. 1920 x 1080 becomes 960 x 540.
    if (downsample(&f->L1, &f->L2, 2, 2, T) != 0)
        return -1;
    {
        // L2 is blurred in place and needs scratch of its own size. The block ends the life of
        // this scr, as a second one with the flare layer's size is declared later.
        LensImage scr = {nullptr, 0, 0};
        if (oq_img_alloc(&scr, f->L2.w, f->L2.h) != 0)
            return -1;
        blur3(&f->L2, &scr, T, 2.5f);
        oq_img_free(&scr);
    }
    // Lens: the depth-map bokeh when a depth image is at hand, else the gather.
    if (depth && f->depthOn && depth->data && depth->width >= 1 && depth->height >= 1) {
        // A failed depth bokeh ends the frame with -1; there is no falling back to the plain
        // gather.
        if (depth_bokeh_cpu(f, s, depth, T) != 0)
            return -1;
    } else {
        par_rows(h, T, lens_band, f);
    }
    // Ghost-layer light: true light at the layer size.
    LensImage lo = {nullptr, 0, 0};
    if (downsample_x(&f->L, &lo, f->dsF, f->dsF, T, f->thrLin, f->expK) != 0)
        return -1;
    // Copies the header, so lo and hiD now share the same pixels. The frame owns them, and lo must
    // not be freed here.
    f->hiD = lo;
    // Blur sizes are given as a share of the layer height, so the look holds at any resolution. At
    // H = 540 the mist blur is 18.9 pixels and the two glow blurs are 6.48 and 27.
    const float H = (float)lo.h;
    LensImage scr = {nullptr, 0, 0}, g2 = {nullptr, 0, 0};
    // Stays -1 until the last step has passed, so each jump to out reports a failure without
    // setting anything.
    int rc = -1;
    if (oq_img_alloc(&scr, lo.w, lo.h) != 0 || oq_blur3_copy(&f->mist, &lo, &scr, T, 0.035f * H) != 0)
        goto out;
    // Works in place on the pixels lo also points to. The mist above needs the full light, so it
    // has to be blurred before this call leaves just the highlights.
    extract_hi(&f->hiD, f->thrLin);
    if (oq_blur3_copy(&f->glow, &f->hiD, &scr, T, 0.012f * H) != 0 ||
        oq_blur3_copy(&g2, &f->hiD, &scr, T, 0.05f * H) != 0)
        goto out;
    {
        // The braces matter: C++ does not allow a goto to jump into the scope of an initialised
        // variable, and the jumps above would otherwise pass over n and sum on their way to out.
        const size_t n = (size_t)lo.w * lo.h;
        // A tight and a wide blur are mixed. The weights add up to 1, so the overall brightness of
        // the glow is kept.
        for (size_t i = 0; i < n * 3; i++)
            f->glow.data[i] = 0.6f * f->glow.data[i] + 0.4f * g2.data[i];
        // Veiling glare: the mean highlight, tinted.
        double sum[3] = {0, 0, 0};
        for (size_t i = 0; i < n; i++)
            for (int k = 0; k < 3; k++)
                sum[k] += f->hiD.data[i * 3 + k];
        // With a mean highlight of 0.02, veilK 0.1 and a tint of 1, the veil is 0.02 * 0.1 * 3 =
        // 0.006.
        for (int k = 0; k < 3; k++)
            f->veil[k] = (float)(sum[k] / (double)n) * f->veilK * 3.0f * f->ghostTint[k];
    }
    // Skipped when nothing would use the result. View 6 is part of the test because oq_process_ex
    // draws that view from cw even with the flares off.
    if (f->ghostK > 0.0f || f->streakK > 0.0f || f->spikeRays > 0 || f->view == 6)
        if (compact_cpu(f, T) != 0)
            goto out;
    // Plain allocation and not the "whole" kind: with ghosts and spikes both off, nothing below
    // fills the ghost layer.
    if (oq_img_alloc(&f->P, lo.w, lo.h) != 0 || oq_img_alloc(&f->ghost, lo.w, lo.h) != 0)
        goto out;
    if (f->ghostK > 0.0f) {
        if (ghost_cpu(f, T) != 0)
            goto out;
    } else if (f->spikeRays > 0) {
        if (spike_cpu(f, T) != 0)
            goto out;
        blur3(&f->ghost, &scr, T, 0.8f);
    }
    if (f->streakK > 0.0f && streak_cpu(f, T) != 0)
        goto out;
    rc = 0;
out:
    oq_img_free(&scr);
    oq_img_free(&g2);
    return rc;
}

}  // namespace

// One lens frame on the CPU: decode, distortion and fringe, the lens gather
// (or the depth-map bokeh), the flare layers at reduced size and the
// composite with its views.
int oq_process_ex(const float *src, int w, int h, int64_t srcStride, int srcComps, float *dst,
                  int64_t dstStride, int dstComps, const LensSettings *s, int rowOrder,
                  int threads, const LensDepthView *depth)
{
    (void)rowOrder;
    // Tested before the pointers, so an empty frame counts as done even with null buffers.
    if (w < 1 || h < 1)
        return 0;
    if (!src || !dst || !s || srcComps < 3 || dstComps < 3)
        return -1;
    int T = threads;
    if (T < 1) {
        T = nr_pool_workers();
    }
    // The frame must start zeroed, since free_frame and the stages rely on unused images being
    // empty.
    LensFrame *f = static_cast<LensFrame *>(calloc(1, sizeof(LensFrame)));
    OQG *g = static_cast<OQG *>(malloc(sizeof(OQG)));
    // free accepts null, so one path covers either allocation failing.
    if (!f || !g) {
        free(f);
        free(g);
        return -1;
    }
    f->src = src;
    f->sstride = srcStride;
    f->scomps = srcComps;
    f->dst = dst;
    f->dstride = dstStride;
    f->dcomps = dstComps;
    frame_setup(f, s, w, h);
    // g is derived from the finished frame setup, so it must follow frame_setup. sfx and sfy are
    // then taken back from it, which keeps both descriptions of the frame on the same values.
    oq_gpu_from_frame(f, g);
    f->sfx = g->sfx;
    f->sfy = g->sfy;
    f->gp = g;
    // The check guards the CPU road too: a setup it rejects gives -1 before any image is
    // allocated.
    int rc = oq_gpu_valid(g, w, h) ? render_frame(f, s, T, depth) : -1;
    if (rc == 0) {
        par_rows(h, T, comp_band, f);
        // Runs after the composite and replaces rc, so a failure in this view is reported to the
        // caller as well.
        if (f->view == 6 && f->cw.data)
            rc = srcview_cpu(f, T);
    }
    free_frame(f);
    // f->gp was a borrowed pointer to g, so g is released here, once nothing uses the frame any
    // more.
    free(g);
    return rc;
}
