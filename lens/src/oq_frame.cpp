// NARV Lens 5.1: frame setup (settings and character rows -> LensFrame).
#include <math.h>
#include <stddef.h>
#include <string.h>

#include "oq_core.h"
#include "oq_curves.h"

namespace {

// Turns user settings and one or two character rows into the derived numbers of a LensFrame. The
// helpers treat a row as a run of four-byte columns, so two rows can be blended in a loop into one
// active row, which most later steps scale by aperture and intensity. Steps run in a fixed order
// because later ones read fields set earlier: thresholds need the curve, aperture taps need the
// blade shape and tap count, and spikes need the blade count and the downsample factor.
const float kSq[4] = {0.0f, 1.33f, 1.8f, 2.0f};
const float kSt[4][3] = {{0, 0, 0}, {0.22f, 0.48f, 1.0f}, {1.0f, 0.62f, 0.3f}, {1, 1, 1}};
// Maps the blade setting to a blade count. The caller admits only 1 to 6, so setting 1 gives 0 (a
// round opening), 2 gives 5 and 6 gives 9.
const int kBl[8] = {0, 0, 5, 6, 7, 8, 9, 0};
const float kGc[6][3] = {{0, 0, 0},          {0.55f, 0.74f, 1.0f}, {1.0f, 0.76f, 0.5f},
                         {1, 1, 1},          {0.62f, 1.0f, 0.66f}, {0.84f, 0.62f, 1.0f}};
const float kDistPreset[15] = {0.027f,  0.07f,   -0.025f, 0.026f,  -0.16f,
                               -0.136f, -0.09f,  -0.154f, -0.126f, -0.071f,
                               -0.141f, -0.035f, -0.183f, -0.466f, -0.09f};

// colf and set_colf step through a row by column index, so the columns must stay contiguous.
// Reordering columns would pass this check yet break the column numbers written into frame_setup.
static_assert(offsetof(LensCharacter, chReserved) - offsetof(LensCharacter, chSwirl) == 49 * 4,
              "fifty four-byte columns");

// Copies raw bytes, so an integer column would come back as a reinterpreted bit pattern, not a
// converted number. The index is unchecked and must be 0 to 49.
float colf(const LensCharacter &c, int i)
{
    float v;
    memcpy(&v, reinterpret_cast<const char *>(&c.chSwirl) + 4 * i, 4);
    return v;
}

void set_colf(LensCharacter &c, int i, float v)
{
    memcpy(reinterpret_cast<char *>(&c.chSwirl) + 4 * i, &v, 4);
}

// A NaN fails both comparisons and is returned unchanged, so clamping doesn't remove it.
float clampf(float v, float a, float b)
{
    return v < a ? a : (v > b ? b : v);
}

int clampi(int v, int a, int b)
{
    return v < a ? a : (v > b ? b : v);
}

// A row's own streak colour: its streak tint when anamorphic, else its ghost tint.
void own_streak(const LensCharacter &c, float t[3])
{
    const bool ana = c.chSqueeze > 1.0f;
    t[0] = ana ? c.chStreakTintR : c.chGhostTintR;
    t[1] = ana ? c.chStreakTintG : c.chGhostTintG;
    t[2] = ana ? c.chStreakTintB : c.chGhostTintB;
}

// Moves a value below 1 the fraction k of the way to 1 and leaves the rest alone: v = 0.5 with k =
// 0.2 gives 0.6.
float lift(float v, float k)
{
    return v < 1.0f ? v + (1.0f - v) * k : v;
}

}  // namespace

void frame_setup(LensFrame *f, const LensSettings *s, int w, int h)
{
    const float kPi = 3.14159265358979f;
    const LensCharacter &A = kChars[clampi(s->character, 0, 14)];
    const LensCharacter &B = kChars[clampi(s->blendChar, 0, 14)];
    const float mix = clampf((float)s->blendMix, 0.0f, 1.0f);
    // The addresses match when both settings clamp to the same row, and then, as at mix 0, the
    // first row is used untouched.
    const bool blending = &A != &B && mix > 0.0f;

    // 1. The active row.
    LensCharacter C = A;
    if (blending) {
        for (int i = 0; i < 50; i++) {
            // These columns are not interpolated: C keeps the first row's value unless it is set
            // after the loop. Column 49 is chReserved.
            if (i == 6 || i == 7 || i == 19 || i == 41 || i == 42 || i == 49)
                continue;
            float a = colf(A, i), b = colf(B, i);
            // Columns 27 to 29 are the streak tint. Each row's effective colour is resolved before
            // mixing, since a row that isn't anamorphic streaks in its ghost tint; the result in C
            // must not go through own_streak again.
            if (i >= 27 && i <= 29) {
                float ta[3], tb[3];
                own_streak(A, ta);
                own_streak(B, tb);
                a = ta[i - 27];
                b = tb[i - 27];
            }
            set_colf(C, i, a + (b - a) * mix);
        }
        // The larger count keeps the ghosts of both rows present; ghostW, set at the end, fades
        // those that only one row has.
        C.chGhostCount = A.chGhostCount > B.chGhostCount ? A.chGhostCount : B.chGhostCount;
        C.chRingCount = A.chRingCount > B.chRingCount ? A.chRingCount : B.chRingCount;
        C.chStreakPeak = A.chStreakPeak > 0.0f ? A.chStreakPeak : B.chStreakPeak;
    }

    // 2. Aperture and amounts.
    const float N = clampf((float)s->aperture, 0.7f, 22.0f);
    // Aperture strength relative to f/2.8: f/2.8 gives 1, f/1.4 gives 2, and f/0.7 would give 4
    // but stops at 3.
    const float open = clampf(2.8f / N, 0.12f, 3.0f);
    const float I = clampf((float)s->intensity, 0.0f, 3.0f);
    // Capped copies of the intensity, for effects that must stop growing at 1.5 or 2 while others
    // follow it up to 3.
    const float I15 = fminf(I, 1.5f), I2 = fminf(I, 2.0f);

    // 3. Geometry.
    f->w = w;
    f->h = h;
    f->cx = w / 2.0f + (float)s->zoneX * 0.5f * w;
    f->cy = h / 2.0f + (float)s->zoneY * 0.5f * h;
    f->halfDiag = sqrtf((float)w * w + (float)h * h) / 2.0f;
    f->zone0 = clampf((float)s->zoneSize * C.chZoneScale, 0.0f, 1.5f);
    // The falloff is at least 0.01, so zone1 stays above zone0 and the ramp between them has a
    // width.
    f->zone1 = f->zone0 + clampf((float)s->zoneFalloff, 0.01f, 2.0f);
    f->curve = clampi(s->curve, 0, 15);
    f->view = clampi(s->view, 0, 6);

    // 4. Lens optics.
    f->blurK = (float)s->softness * C.chSoftness * 0.0075f * open * I;
    f->swirlK = (float)s->swirl * C.chSwirl * 0.022f * open * I;
    f->comaK = (float)s->coma * C.chComa * 0.012f * powf(open, 1.4f) * I;
    f->catEye = clampf((float)s->catEye * (0.4f * open + 0.6f) * C.chCatEye * I15, 0.0f, 1.2f);
    f->bokehW = (float)s->bokeh * C.chBokeh;
    f->rim = C.chRim;
    const float q = (s->squeeze >= 1 && s->squeeze <= 3) ? kSq[s->squeeze] : C.chSqueeze;
    // Only 80% of the squeeze is applied: 2.0 gives 1 / 1.8, about 0.556, and 1.0 gives exactly 1.
    f->anaX = 1.0f / ((q - 1.0f) * 0.8f + 1.0f);
    f->caK = (float)s->fringe * C.chFringe * 0.004f * I;
    f->vigK = (float)s->vignette * C.chVignette * 0.75f * sqrtf(open) * I2;

    // 5. Mist.
    f->mistVeil = clampf(C.chMistVeil * 2.2f * (float)s->mist * I, 0.0f, 0.6f);
    f->mistGlow = C.chMistGlow * 0.9f * (float)s->mist * I;
    f->mistTint[0] = C.chMistTintR;
    f->mistTint[1] = C.chMistTintG;
    f->mistTint[2] = C.chMistTintB;

    // 6. Ghosts and streaks.
    const float F = clampf((float)s->flareIntensity, 0.0f, 5.0f);
    f->ghostK = C.chGhosts * 0.9f * (float)s->ghosts * I * F;
    f->veilK = C.chVeil * (float)s->ghosts * I * F;
    f->haloK = C.chHalo * 0.8f;
    f->disp = C.chDispersion;
    f->ghostCount = C.chGhostCount;
    f->ghostTint[0] = C.chGhostTintR;
    f->ghostTint[1] = C.chGhostTintG;
    f->ghostTint[2] = C.chGhostTintB;
    float sk = 0.0f;
    // A row with its own streak scales directly with the setting. A row without one gets a streak
    // only from the part above 1: a setting of 1.5 gives 0.6 * 0.5 = 0.3.
    if (C.chStreak > 0.0f)
        sk = 1.1f * C.chStreak * (float)s->streak;
    else if (s->streak > 1.0)
        sk = 0.6f * ((float)s->streak - 1.0f);
    f->streakK = I * F * sk;
    if (blending) {
        f->streakTint[0] = C.chStreakTintR;
        f->streakTint[1] = C.chStreakTintG;
        f->streakTint[2] = C.chStreakTintB;
    } else {
        own_streak(C, f->streakTint);
    }
    if (s->streakColor >= 1 && s->streakColor <= 3)
        for (int k = 0; k < 3; k++)
            f->streakTint[k] = kSt[s->streakColor][k];
    // Normalises the tint to a luma of 0.6. The floor of 0.2 avoids a division by zero and limits
    // the gain to 3 for dark tints.
    const float sl = fmaxf(oqk_luma(f->streakTint[0], f->streakTint[1], f->streakTint[2]), 0.2f);
    for (int k = 0; k < 3; k++)
        f->streakTintN[k] = f->streakTint[k] * 0.6f / sl;

    // 7. Flare Count gate.
    float fc = (float)s->flareCount;
    // Only NaN differs from itself. It must be replaced here because clampf would let it through.
    if (fc != fc)
        fc = 1.0f;
    fc = clampf(fc, 0.0f, 3.0f);
    if (fc <= 0.0f) {
        f->cmpK0 = f->cmpK1 = 2e30f;
    } else if (fc < 1.0f) {
        // Both limits grow as the count falls: 0.25 gives p = 2, so 2.5 and 4.4. At 1 the formula
        // meets the fixed pair 1.25 and 2.2, so there is no jump.
        const float p = powf(fc, -0.5f);
        f->cmpK0 = 1.25f * p;
        f->cmpK1 = 2.2f * p;
    } else if (fc > 1.0f) {
        // u runs from 0 to 1 as the count goes from 1 to 3, lowering the limits to 1.0 and 1.35
        // while cmpK0 stays below cmpK1.
        const float u = (fc - 1.0f) * 0.5f;
        f->cmpK0 = 1.25f - 0.25f * u;
        f->cmpK1 = 2.2f - 0.85f * u;
    } else {
        f->cmpK0 = 1.25f;
        f->cmpK1 = 2.2f;
    }

    // 8. Warmth.
    const float wv = clampf((float)s->warmth + C.chWarmth, -1.5f, 1.5f) * I15;
    f->warm[0] = 1.0f + 0.07f * wv;
    f->warm[1] = 1.0f + 0.01f * wv;
    f->warm[2] = 1.0f - 0.1f * wv;

    // 9. Thresholds.
    const float th = clampf((float)s->threshold, 0.0f, 4.0f);
    f->thrLin = oqk_dec(th, f->curve);
    f->expK = f->bokehW * 12.0f * I15;
    // With no bokeh expansion, the hot thresholds still need a positive strength, so 36 stands in;
    // expK itself is left as it was.
    const float E = f->expK > 0.0f ? f->expK : 36.0f;
    float h0;
    // The pieces join without a step: 0.6 * 0.8 = 0.48 at the first joint, and 0.48 + 0.52 = 1 at
    // the second. A threshold of 0.9 gives 0.74.
    if (th <= 0.8f)
        h0 = 0.6f * th;
    else if (th < 1.0f)
        h0 = 0.48f + (th - 0.8f) * 0.52f / 0.2f;
    else
        h0 = th;
    f->thrHot = oqk_expand(oqk_dec(lift(h0, 0.1f * C.chGhostStart), f->curve), f->thrLin, E);
    f->thrHot40 = oqk_expand(oqk_dec(lift(th, C.chGhostStart), f->curve), f->thrLin, E);
    f->thrStreak = oqk_expand(oqk_dec(lift(h0, 0.1f * C.chStreakStart), f->curve), f->thrLin, E);

    // 10. Streak shape and tone.
    f->streakIso = 0.9f * C.chStreakIso;
    f->streakWide = C.chStreakWide;
    f->contrast = clampf(C.chContrast * I15, -0.5f, 0.5f);
    f->streakDens = C.chStreakDensity;
    f->sgain = 1.0f;
    f->streakMix = clampf(C.chStreakMix, 0.0f, 1.0f);
    f->streakCoreLen = (float)s->streakLength * C.chStreakCore;
    f->streakPeak = 0.7f * C.chStreakPeak;

    // 11. Rings and gates.
    f->ringN = C.chRingCount;
    f->ringW = C.chRingWeight;
    f->ringRho = 0.97f;
    f->shoulder = f->ringN >= 1 ? 1.0f : 0.0f;
    f->peakMixV = 0.0f;
    if (blending) {
        const float ra = A.chRingCount >= 1 ? 1.0f : 0.0f, rb = B.chRingCount >= 1 ? 1.0f : 0.0f;
        // Fades the shoulder between rows with and without rings, because the ring count itself is
        // a maximum and would switch it on at once.
        f->shoulder = ra + (rb - ra) * mix;
        const bool pa = A.chStreakPeak > 0.0f, pb = B.chStreakPeak > 0.0f;
        // When just one row has a streak peak, C carries that peak unblended, and peakMixV holds
        // the weight of the row that lacks it.
        if (pa && !pb)
            f->peakMixV = mix;
        else if (pb && !pa)
            f->peakMixV = 1.0f - mix;
    }
    f->glowKeep = clampf(C.chGlowKeep, 0.0f, 1.0f);
    f->ghostRim = C.chGhostRim;
    f->ghostSharp = clampf(C.chGhostSharp, 0.0f, 1.0f);

    // 12. Tap counts and aperture shape.
    const int ql = s->quality;
    f->dofTaps = ql >= 2 ? 192 : (ql == 1 ? 128 : 64);
    if (s->depthBokeh)
        f->ntaps = ql >= 1 ? 96 : 48;
    else
        f->ntaps = ql >= 2 ? 96 : (ql == 1 ? 48 : 24);
    f->lvMax = 2.0f;
    if (C.chRimHollow > 0.0f) {
        f->lvMax = 1.0f;
        if (ql >= 1)
            f->ntaps = 96;
    }
    f->blades = A.chBlades;
    f->bladeRound = A.chBladeRound;
    f->blades2 = B.chBlades;
    f->bladeRound2 = B.chBladeRound;
    f->shapeMix = blending ? mix : 0.0f;
    // A chosen blade count replaces both rows' shapes: shapeMix 0 keeps the second polygon out of
    // the taps, and roundness restarts from straight edges.
    if (s->blades >= 1 && s->blades <= 6) {
        f->blades = kBl[s->blades];
        f->shapeMix = 0.0f;
        f->bladeRound = 0.0f;
    }
    const float br = clampf((float)s->bladeRound, -1.0f, 1.0f);
    // Positive values move roundness towards 1 and negative ones towards 0: from 0.4, a setting of
    // 0.5 gives 0.7 and -0.5 gives 0.2.
    if (br > 0.0f) {
        f->bladeRound += br * (1.0f - f->bladeRound);
        f->bladeRound2 += br * (1.0f - f->bladeRound2);
    } else if (br < 0.0f) {
        f->bladeRound *= 1.0f + br;
        f->bladeRound2 *= 1.0f + br;
    }

    // 13. Aperture taps: a Vogel spiral with a polygon scale.
    {
        const float seg = f->blades >= 1 ? 2.0f * kPi / f->blades : 0.0f;
        const float rot = seg / 2.0f + 0.2f, pc = cosf(seg / 2.0f);
        const float seg2 = f->blades2 >= 1 ? 2.0f * kPi / f->blades2 : 0.0f;
        const float rot2 = seg2 / 2.0f + 0.2f, pc2 = cosf(seg2 / 2.0f);
        // Clears every slot first, since only the first ntaps are filled below.
        for (int i = 0; i < OQ_MAX_TAPS; i++)
            f->tapX[i] = f->tapY[i] = f->tapRim[i] = 0.0f;
        for (int i = 0; i < f->ntaps; i++) {
            const float phi = 2.3999631f * i;
            float scale = 1.0f;
            if (f->blades >= 3) {
                // a is the angle from the middle of the nearest polygon edge. The radius p is 1 at
                // a corner and smallest at mid-edge, about 0.866 for six blades; bladeRound then
                // pulls it towards the circle.
                const float a = fmodf(phi + rot + 100.0f * seg, seg) - seg / 2.0f;
                const float p = pc / cosf(a);
                scale = p + (1.0f - p) * f->bladeRound;
            }
            if (f->shapeMix > 0.0f) {
                float sc2 = 1.0f;
                if (f->blades2 >= 3) {
                    const float a = fmodf(phi + rot2 + 100.0f * seg2, seg2) - seg2 / 2.0f;
                    const float p = pc2 / cosf(a);
                    sc2 = p + (1.0f - p) * f->bladeRound2;
                }
                scale = scale + (sc2 - scale) * f->shapeMix;
            }
            // The square root spreads taps evenly over the disc's area, and the half step keeps
            // the first off the centre and the last inside radius 1.
            const float rho = sqrtf((i + 0.5f) / f->ntaps);
            const float u = scale * rho;
            f->tapX[i] = u * cosf(phi);
            f->tapY[i] = u * sinf(phi);
            float t = powf(rho, C.chRimPower);
            // Solves for the t at which 1 + chRim * t equals the rim profile lowered by
            // chRimHollow * (1 - t). With chRim 1 and chRimHollow 0.5, the centre gets -0.5 and
            // the edge stays 1. The division needs a positive chRim.
            if (C.chRimHollow > 0.0f && C.chRim > 0.0f)
                t = ((C.chRim * t + 1.0f) - C.chRimHollow * (1.0f - t) - 1.0f) / C.chRim;
            f->tapRim[i] = t;
        }
    }

    // 14. Layer scales and depth.
    if (h < 360) {
        f->dsF = 1;
    } else {
        // One factor step per 270 rows: a height of 1080 gives 4 and 2160 gives 8.
        f->dsF = clampi((int)nearbyint((double)h / 270.0), 1, 16);
    }
    float v;
    if (C.chStreakThick > 0.0f)
        v = C.chStreakThick;
    else
        v = s->streakThick > 1.0 ? 0.0012f : C.chStreakThick;
    v *= (float)s->streakThick;
    if (v > 0.0f) {
        // The radius is counted in pixels of a layer reduced by d4. At height 2160, dsF is 8 and
        // d4 is 2, so v = 0.0024 gives 2.59, rounded to 3. A positive thickness yields at least 1.
        const int d4 = f->dsF / 4 > 1 ? f->dsF / 4 : 1;
        f->streakThickR = clampi((int)nearbyintf(v * h / d4), 1, 64);
    } else {
        f->streakThickR = 0;
    }
    f->polyRadK = (0.3f * open + 0.7f) * C.chGhostRadius * 1.4f;
    f->streakLen = (float)s->streakLength * C.chStreakLength;
    f->depthOn = s->depthBokeh != 0;
    f->depthInvert = s->depthInvert != 0;
    f->focus = clampf((float)s->focus, 0.0f, 1.0f);
    f->focusRange = clampf((float)s->focusRange, 0.0f, 0.5f);
    f->depthGamma = clampf((float)s->depthGamma, 0.2f, 5.0f);
    f->cocMax = clampf(clampf((float)s->depthBlur, 0.0f, 4.0f) * h * 0.022f * open * I2, 0.0f,
                       0.08f * h);
    f->depthStretch = clampf(10.0f * f->swirlK, 0.0f, 1.5f);
    f->tile = 16;
    f->rimHollow = clampf(C.chRimHollow, 0.0f, 0.9f);
    f->fcK = 0.006f * fminf(fabsf((float)s->fieldCurve), 1.0f) * open * I;
    f->fcDepth = clampf(0.25f * (float)s->fieldCurve, -0.25f, 0.25f);
    f->fbK = clampf((float)s->frontBack, -1.0f, 1.0f);
    f->axK = clampf((float)s->axialCA, 0.0f, 3.0f);

    // 15. Distortion.
    double k = 0.0;
    if (s->distortionEnable) {
        int j = s->distortionProfile >= 1 ? s->distortionProfile - 1 : s->character;
        // Profile 0 follows the character and profile 1 selects preset 0. An index outside the
        // table falls back to preset 0, not to the nearest end.
        if (j < 0 || j > 14)
            j = 0;
        k = (double)kDistPreset[j] + s->distortion;
    }
    f->distK = -0.15f * clampf((float)k, -1.0f, 1.0f);
    float r;
    // The reference radius is the farthest corner for positive distK and the nearest edge
    // otherwise. distN is the distortion factor there: a centred frame with distK 0.03 has rn = 1
    // and gets 1.03.
    if (f->distK > 0.0f) {
        const float mx = fmaxf(f->cx, w - f->cx), my = fmaxf(f->cy, h - f->cy);
        r = sqrtf(mx * mx + my * my);
    } else {
        r = fminf(fminf(f->cx, w - f->cx), fminf(f->cy, h - f->cy));
    }
    const float rn = f->halfDiag > 0.0f ? r / f->halfDiag : 0.0f;
    f->distN = fmaxf(1.0f + f->distK * rn * rn, 0.2f);

    // 16. Manual ghost, split and stability.
    f->ghostManual = s->ghostSource == 1;
    f->ghostSX = w / 2.0f + (float)s->ghostX * 0.5f * w;
    f->ghostSY = h / 2.0f + (float)s->ghostY * 0.5f * h;
    f->ghostE = 2.4f;
    f->ghostSrcGain = 160.0f;
    f->ghostSrcCap = 3.0f;
    f->streakBoostX = 3.0f;
    f->manualRadX = 1.5f;
    f->splitX = clampf((float)s->splitPos, 0.0f, 1.0f) * w;
    f->stab = clampf((float)s->stability, 0.0f, 1.0f);

    // 17. Colour space.
    const int gin = clampi(s->gamutIn, 0, 11);
    f->gamInOn = s->gamutIn > 0;
    int gout = gin;
    // Output settings are shifted by one, so 0 means the same gamut as the input and 1 means gamut
    // 0. The output curve below works the same way.
    if (s->gamutOut >= 1)
        gout = s->gamutOut - 1 > 11 ? 11 : s->gamutOut - 1;
    f->gamOutOn = gout != 0;
    f->curveOut = s->curveOut >= 1 ? (s->curveOut - 1 < 15 ? s->curveOut - 1 : 15) : f->curve;
    // A matrix whose flag is off stays all zero, not identity, so it must not be applied without
    // checking the flag.
    memset(f->mIn, 0, sizeof f->mIn);
    memset(f->mOut, 0, sizeof f->mOut);
    if (f->gamInOn)
        oq_gamut_matrix(gin, 0, f->mIn);
    if (f->gamOutOn)
        oq_gamut_matrix(0, gout, f->mOut);
    f->csOn = (f->gamInOn || f->gamOutOn || f->curveOut != f->curve) ? 1 : 0;

    // 18. Ghost colour.
    if (s->ghostColor >= 1 && s->ghostColor <= 5) {
        const float *t = kGc[s->ghostColor];
        const float lt = oqk_luma(t[0], t[1], t[2]);
        // Rescales the preset colour to the luma of the tint it replaces, so the choice changes
        // hue but not ghost brightness.
        const float kk =
            lt > 1e-6f ? oqk_luma(f->ghostTint[0], f->ghostTint[1], f->ghostTint[2]) / lt : 1.0f;
        for (int c = 0; c < 3; c++)
            f->ghostTint[c] = t[c] * kk;
    }

    // 19. Bokeh rings and breathing.
    f->onionK = 0.8f * clampf((float)s->bokehRings, 0.0f, 1.0f);
    f->onionN = 3.0f;
    const float b = clampf((float)s->breathing, -1.0f, 1.0f);
    f->breathOn = (b != 0.0f && I > 0.0f) ? 1 : 0;
    const float bs = 0.04f * fminf(fabsf((float)s->breathing), 1.0f);
    // Positive breathing grows with focus, negative with 1 - focus. Full positive breathing at
    // focus 1 gives 1 / 1.04, about 0.962.
    f->breathF = f->breathOn ? 1.0f / (1.0f + bs * (b > 0.0f ? f->focus : 1.0f - f->focus)) : 1.0f;

    // 20. Diffraction spikes.
    const float sp = clampf((float)s->spikes, 0.0f, 3.0f);
    f->spikeRays = 0;
    f->spikeK = 0.0f;
    f->spikeLen = 1.0f;
    f->spikeRot = -0.2f;
    if (sp > 0.0f && I > 0.0f) {
        const int n = f->blades >= 3 ? f->blades : 6;
        // An odd blade count gives twice as many rays, while an even one gives one ray per blade
        // because opposite edges share directions: 5 gives 10, 6 gives 6.
        f->spikeRays = (n & 1) ? 2 * n : n;
        // Smooth ramp from f/1.4 to f/11, so stopping down strengthens and lengthens the spikes;
        // f/6.2 is halfway, at 0.5.
        const float t = clampf((N - 1.4f) / 9.6f, 0.0f, 1.0f), sm = t * t * (3.0f - 2.0f * t);
        f->spikeK = (0.85f * sm + 0.15f) * I2 * sp * 0.35f;
        // Frame height in downsampled rows, rounded up.
        const int hl = (h + f->dsF - 1) / f->dsF;
        f->spikeLen = fmaxf(1.0f, (0.6f * sm + 0.7f) * (float)hl * 0.07f * sqrtf(sp));
    }

    // 21. Ghost weights.
    for (int g = 0; g < 8; g++) {
        f->ghostW[g] = 1.0f;
        // With counts 3 and 5 and mix 0.25, ghosts 0 to 2 weigh 1, ghosts 3 and 4 weigh 0.25, and
        // the rest 0.
        if (blending)
            f->ghostW[g] = (g < A.chGhostCount ? 1.0f - mix : 0.0f) + (g < B.chGhostCount ? mix : 0.0f);
    }
}
