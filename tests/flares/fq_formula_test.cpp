// NARV Flares engine against a model of its formulas written out here: the
// random helper, the primitive list of a light (every element's amplitude,
// shape, colour and box, the rays and the ghosts), the light of each
// primitive at a pixel, the glass dust texture and sources, a rendered light
// buffer and the disc sampler.
#include "fq_auto.h"
#include "fq_core.h"
#include "fq_gpu.h"
#include "kFQKernelsMSL.h"
#include "nr.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const float kPi = 3.14159265358979323846f;

// ---- the model --------------------------------------------------------------------

float clampf(float v, float a, float b)
{
    return v < a ? a : (v > b ? b : v);
}

float sm01(float e0, float e1, float x)
{
    float t = clampf((x - e0) / (e1 - e0), 0, 1);
    return t * t * (3 - 2 * t);
}

// Works on wrapping 32-bit arithmetic, so the engine must use the same unsigned width to match bit
// for bit. Zero maps to zero, which is why hrand adds a constant to b before the first round.
uint32_t hash(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

float hrand(uint32_t seed, uint32_t a, uint32_t b)
{
    // The shift keeps 24 bits, which a float holds exactly, and the factor is 2 to the power -24.
    // The result therefore lies in [0, 1) without rounding, and the test can compare it for
    // equality.
    return (float)(hash(seed * 0x9E3779B1u ^ hash(a * 0x85EBCA77u ^ hash(b + 0x27d4eb2fu))) >> 8) *
           (1.0f / 16777216.0f);
}

// One element of one light. The type decides what p holds: 0 glow, 1 halo, 2 rays, 3 streak, 4
// ring, 5 ghost, 6 rainbow. The box is half open, x0 <= x < x1, and n is the ray count or the
// ghost's blade count. The three arrays are filled for rays alone.
struct MPrim {
    int type, x0, y0, x1, y1;
    float cx, cy, col[3], a, p[8];
    int n;
    float ang[48], len[48], amp[48];
};

// Appends an element with half-sizes (rx, ry); false when it lies outside.
bool boxed(MPrim &m, int w, int h, float rx, float ry)
{
    // With cx = 80, rx = 10 and a wide frame the box runs from 70 up to but not including 91. An
    // element left of the frame gets x1 <= 0 and one to the right gets x0 >= w, so both come out
    // empty and are rejected.
    m.x0 = std::max((int)floorf(m.cx - rx), 0);
    m.y0 = std::max((int)floorf(m.cy - ry), 0);
    int cx1 = (int)ceilf(m.cx + rx), cy1 = (int)ceilf(m.cy + ry);
    // Testing against the width before adding one also avoids an integer overflow at the top of
    // the int range.
    m.x1 = cx1 >= w ? w : cx1 + 1;
    m.y1 = cy1 >= h ? h : cy1 + 1;
    return m.x0 < m.x1 && m.y0 < m.y1;
}

// Builds the expected list light by light, in a fixed order: glow, halo, rays, streak, ring,
// rainbow, then ghosts. The tests compare entry i with entry i, so that order and every skip must
// agree with build_prims.
std::vector<MPrim> model_prims(int w, int h, const std::vector<FlareLight> &lights,
                               const FlareSettings &S)
{
    std::vector<MPrim> out;
    // The frame diagonal D is the unit for nearly all sizes, so a flare keeps its proportions at
    // any resolution. A 320 x 180 frame gives about 367.
    const float D = sqrtf((float)w * w + (float)h * h), Cx = w / 2.0f, Cy = h / 2.0f;
    for (const FlareLight &L : lights) {
        // Lights with almost no gain add nothing to the list. At brightness 1.3 an intensity of
        // 0.00002 gives 0.000026 and stays in, while an intensity of 0 drops out.
        const float g = S.brightness * L.intensity;
        if (g <= 0.00001f)
            continue;
        const float c[3] = {S.tint[0] * L.r, S.tint[1] * L.g, S.tint[2] * L.b};
        // A size of zero or less counts as 1, which the second light of the two-light case relies
        // on.
        const float o = (L.size > 0 ? L.size : 1) * S.scale;
        const float v = sqrtf((Cx - L.x) * (Cx - L.x) + (Cy - L.y) * (Cy - L.y));
        auto fresh = [&](int type) {
            MPrim m;
            // expect_prim compares all of p and all 48 ray entries, so whatever an element does
            // not use must be zero here.
            memset(&m, 0, sizeof m);
            m.type = type;
            m.cx = L.x;
            m.cy = L.y;
            for (int k = 0; k < 3; k++)
                m.col[k] = S.flareColour[k] * c[k];
            return m;
        };
        if (S.glowAmount > 0) {
            MPrim m = fresh(0);
            // The added half pixel keeps the width above zero, so the reciprocals below stay
            // finite even for a glow size of 0.
            float A = S.glowAmount * g, wg = S.glowSize * 0.008f * D * o + 0.5f;
            m.a = A;
            m.p[0] = 1 / wg;
            m.p[1] = 1 / (12 * wg);
            // Takes the largest of three radii at which the core, the long tail and the short tail
            // each sink to about 0.0002. For A = 1.04 these are about 17.3, 75 and 29.4 times wg,
            // so the long tail decides. The inner maximum with 1 keeps the logarithms from going
            // negative for faint lights.
            float R = std::max(cbrtf(A / 0.0002f) * wg,
                               std::max(12 * wg * logf(std::max(0.1f * A / 0.0002f, 1.0f)),
                                        4 * wg * logf(std::max(0.3f * A / 0.0002f, 1.0f))));
            R = std::min(R, 1.5f * D);
            if (boxed(m, w, h, R, R))
                out.push_back(m);
        }
        if (S.haloAmount > 0) {
            MPrim m = fresh(1);
            m.a = S.haloAmount * g * 0.25f;
            float Rh = S.haloRadius * 0.12f * D * o, Hw = S.haloWidth * 0.02f * D * o + 1;
            m.p[0] = Rh;
            m.p[1] = 1 / Hw;
            m.p[2] = S.haloDispersion * 0.06f;
            // The widest channel sits at (1 + 0.06 * dispersion) * Rh, so the factor 0.07 covers
            // it. At 3.5 widths beyond that the Gaussian is down to about 5e-6.
            float R = (1 + 0.07f * S.haloDispersion) * Rh + 3.5f * Hw;
            if (boxed(m, w, h, R, R))
                out.push_back(m);
        }
        if (S.raysAmount > 0 && S.rayCount > 0) {
            MPrim m = fresh(2);
            m.a = S.raysAmount * g * 0.6f;
            // The per-ray arrays hold 48 entries, so a request for 60 rays is cut to 48, and the
            // spacing below is worked out from the cut count.
            int n = std::min(S.rayCount, 48);
            m.n = n;
            m.p[0] = S.rayRotation * kPi / 180;
            m.p[1] = 2 * kPi / n;
            m.p[2] = S.rayThickness * 0.0011f * D * S.scale + 0.45f;
            m.p[3] = 1 / (0.05f * D);
            float Lr = S.rayLength * 0.35f * D * o, longest = 0, rho = S.rayRandom;
            uint32_t s = (uint32_t)S.raySeed;
            for (int j = 0; j < n; j++) {
                // Streams 11, 12 and 13 give each ray separate draws for angle, length and
                // strength. The angle moves by at most 0.45 of a spacing, so rays keep their order
                // around the light. With 9 rays and a randomness of 0.6 that is up to 10.8 degrees
                // out of 40.
                m.ang[j] = m.p[0] + j * m.p[1] + (hrand(s, 11, j) - 0.5f) * rho * m.p[1] * 0.9f;
                // The lower limit of one pixel matters because model_px divides by the length.
                m.len[j] = std::max((1 - 0.75f * rho * hrand(s, 12, j)) * Lr, 1.0f);
                m.amp[j] = 1 - 0.6f * rho * hrand(s, 13, j);
                longest = std::max(longest, m.len[j]);
            }
            float R = 2 * m.p[2] + longest;
            if (boxed(m, w, h, R, R))
                out.push_back(m);
        }
        if (S.streakAmount > 0) {
            MPrim m = fresh(3);
            float As = S.streakAmount * g;
            m.a = As;
            // The streak has its own colour, which replaces the flare colour that fresh filled in.
            for (int k = 0; k < 3; k++)
                m.col[k] = S.streakColour[k] * c[k];
            float Ls = S.streakLength * 0.3f * D * o + 1;
            float Ts = S.streakThickness * 0.0015f * D * S.scale + 0.5f;
            m.p[0] = 1 / Ls;
            m.p[1] = 1 / Ts;
            m.p[2] = 1 / (0.08f * Ls);
            // Solves 0.7 * As * exp(-x / Ls) = 0.0002 for x, with a cap of two diagonals. The
            // height of 16 Ts reaches to where the broad cross profile has fallen to exp(-10.24),
            // about 4e-5.
            float Rx = std::min(Ls * logf(std::max(0.7f * As / 0.0002f, 1.0f)), 2 * D);
            if (boxed(m, w, h, Rx, 16 * Ts))
                out.push_back(m);
        }
        if (S.ringAmount > 0) {
            MPrim m = fresh(4);
            m.a = S.ringAmount * g * 0.35f;
            float Rr = S.ringRadius * 0.05f * D * o, Jw = S.scale * 0.0012f * D + 0.6f;
            m.p[0] = Rr;
            m.p[1] = 1 / Jw;
            // The outer of the two rings lies at 1.7 times the radius, so the box is measured from
            // that one.
            float R = 1.7f * Rr + 6 * Jw;
            if (boxed(m, w, h, R, R))
                out.push_back(m);
        }
        if (S.rainbowAmount > 0) {
            MPrim m = fresh(6);
            m.a = S.rainbowAmount * g * 0.12f;
            // The rainbow makes its own hues in model_px, so it takes the tinted light colour
            // without the flare colour.
            for (int k = 0; k < 3; k++)
                m.col[k] = c[k];
            float Rb = S.rainbowRadius * 0.22f * D * o, Wb = 0.18f * Rb + 1;
            m.p[0] = Rb;
            m.p[1] = 1 / Wb;
            // p[2] and p[3] are the unit vector from the light to the frame centre. A light on the
            // centre has no such direction, so a fixed one stands in. It has no effect there,
            // because p[4] is 1 and the bow is a full circle.
            if (v > 0.001f) {
                m.p[2] = (Cx - L.x) / v;
                m.p[3] = (Cy - L.y) / v;
            } else {
                m.p[2] = 1;
                m.p[3] = 0;
            }
            // Goes from 1 for a light on the centre to 0 at a tenth of the diagonal away, turning
            // the full circle into an arc.
            m.p[4] = 1 - sm01(0, 1, v / (0.1f * D));
            // The margin of 2.2 widths is the same cut-off that model_px applies to the bow.
            float R = 2.2f * Wb + Rb;
            if (boxed(m, w, h, R, R))
                out.push_back(m);
        }
        if (S.ghostAmount > 0 && S.ghostCount > 0) {
            // Ghosts dim to 30% when the light nears the centre and reach full strength at 0.08 of
            // the diagonal away.
            const float wc = 0.3f + 0.7f * sm01(0, 1, v / (0.08f * D));
            const uint32_t s = (uint32_t)S.ghostSeed;
            // At most 64 ghosts are made, whatever the count asks for. The draws depend on j
            // alone, so raising the count leaves the earlier ghosts as they were.
            for (int j = 0; j < S.ghostCount && j <= 63; j++) {
                float u[6];
                for (int k = 1; k <= 5; k++)
                    u[k] = hrand(s, k, j);
                MPrim m = fresh(5);
                // Squaring the draw makes small ghosts more common than large ones.
                float rk = (0.034f * u[2] * u[2] + 0.006f) * S.ghostSize * D * o + 1;
                // About three ghosts in ten are round even when the iris has blades.
                int n = u[4] < 0.3f ? 0 : S.irisBlades;
                // The first factor spreads the light of a ghost over its size: it is one half when
                // rk equals 0.014 D, about 5 pixels on a 320 x 180 frame, and falls as the ghost
                // grows.
                float a = (0.014f * D / (0.014f * D + rk)) * S.ghostAmount * g * (0.15f + 0.6f * u[3]) * wc;
                if (a <= 0.00001f)
                    continue;
                m.a = a;
                float t = (2.1f * u[1] - 0.8f) * S.ghostSpread;
                // Ghosts lie on the line through the light and the frame centre: t = 0 is the
                // centre, t = -1 the light itself, and positive values the far side. With the
                // light at (80, 130) in a 320 x 180 frame, t = 1 lands on (240, 50).
                m.cx = Cx + t * (Cx - L.x);
                m.cy = Cy + t * (Cy - L.y);
                // The constant 0.02 keeps the two edges of the rim apart when the softness setting
                // is 0, so sm01 does not divide by zero.
                float soft = (u[5] + 0.5f) * 0.3f * S.ghostSoftness + 0.02f;
                float ch = (1.2f * u[5] + 0.4f) * 0.08f * S.chromaticEdge;
                m.p[0] = rk;
                m.p[1] = S.irisRotation * kPi / 180;
                m.p[2] = soft;
                m.p[3] = ch;
                // p[4] is the angle of one side and p[5] the distance of a side from the centre
                // relative to a corner. Six blades give 60 degrees and 0.866. Fewer than three
                // blades make no polygon, and the values 0 and 1 are placeholders for the round
                // shape.
                if (n >= 3) {
                    m.p[4] = 2 * kPi / n;
                    m.p[5] = cosf(kPi / n);
                } else {
                    m.p[4] = 0;
                    m.p[5] = 1;
                }
                m.n = n;
                // Rotates the colour about the grey axis by up to half the variation times 3.1
                // radians either way. A, B and Cm add up to 1, so a grey ghost colour stays the
                // same grey.
                float th = (u[5] - 0.5f) * S.ghostVariation * 3.1f, cs = cosf(th), sn = sinf(th);
                float A = cs + (1 - cs) / 3, B = (1 - cs) / 3 + sn / sqrtf(3.0f),
                      Cm = (1 - cs) / 3 - sn / sqrtf(3.0f);
                const float *gc = S.ghostColour;
                float rot[3] = {A * gc[0] + Cm * gc[1] + B * gc[2], B * gc[0] + A * gc[1] + Cm * gc[2],
                                Cm * gc[0] + B * gc[1] + A * gc[2]};
                // The rotation can push a channel below zero, which would take light away, so such
                // channels are cut to zero.
                for (int k = 0; k < 3; k++)
                    m.col[k] = std::max(rot[k], 0.0f) * c[k];
                // The red channel reaches furthest: its outline is scaled by 1 + ch and its soft
                // rim ends at 1 + soft times that. Two pixels are added as a margin.
                float R = (soft + 1) * (ch + 1) * rk + 2;
                if (boxed(m, w, h, R, R))
                    out.push_back(m);
            }
        }
    }
    return out;
}

// The light of one primitive at pixel (x, y).
void model_px(const MPrim &m, int x, int y, double o[3])
{
    // Distances are taken from the pixel's centre, hence the half. Results are added to o, so the
    // caller has to clear it first and can sum several primitives.
    const float dx = x + 0.5f - m.cx, dy = y + 0.5f - m.cy, r = sqrtf(dx * dx + dy * dy);
    const float *p = m.p;
    switch (m.type) {
    case 0: {
        float q = r * p[0], core = 1 / ((1 + q * q) * sqrtf(1 + q * q));
        // The hot part pulls the middle of the glow towards white. At r = 0 the core is 1 and hot
        // is 0.6, so a channel of 0.5 gives 0.5 * 0.4 + 0.6 = 0.8 before the wide tails are added.
        float wide = 0.30f * expf(-0.25f * q) + 0.10f * expf(-r * p[1]), hot = 0.6f * core * core;
        for (int c = 0; c < 3; c++)
            o[c] += m.a * (core * (m.col[c] * (1 - hot) + hot) + wide * m.col[c]);
        break;
    }
    case 1:
        for (int c = 0; c < 3; c++) {
            // The factor 1 - c is 1, 0 and -1 for red, green and blue, so dispersion pushes the
            // red ring outwards and pulls the blue one inwards.
            float q = (r - p[0] * (1 + p[2] * (1 - c))) * p[1];
            o[c] += m.a * m.col[c] * expf(-q * q);
        }
        break;
    case 4: {
        float q0 = (r - p[0]) * p[1], q1 = (r - 1.7f * p[0]) * p[1] * 0.66f;
        float v = m.a * (expf(-q0 * q0) + 0.4f * expf(-q1 * q1));
        for (int c = 0; c < 3; c++)
            o[c] += v * m.col[c];
        break;
    }
    case 3: {
        // e1 is the thin line and e2 the same profile five times as broad, which forms a faint
        // veil around it.
        float e1 = expf(-(dy * p[1]) * (dy * p[1])), q = 0.2f * dy * p[1], e2 = expf(-q * q);
        float ax = fabsf(dx);
        float v = m.a * (e1 * (0.7f * expf(-ax * p[0]) + 0.3f * expf(-ax * p[2])) +
                         0.22f * e2 * expf(-1.6f * ax * p[0]));
        for (int c = 0; c < 3; c++)
            o[c] += v * m.col[c];
        break;
    }
    case 2: {
        // The angle means little this close to the light, so the rays leave a small gap there.
        if (r < 0.5f)
            break;
        float phi = atan2f(dy, dx);
        // Rounds to the nearest evenly spaced slot. With 9 rays and a rotation of 17 degrees, a
        // pixel at 100 degrees gives 83 / 40 + 0.5 = 2.575, so slot 2, whose unshifted ray is at
        // 97 degrees.
        int k = (int)floorf((phi - p[0]) / p[1] + 0.5f);
        float v = 0;
        // Jitter can make a neighbouring ray the closer one, and wide rays overlap, so both
        // neighbours are added too. The cases here draw 9 or 48 rays, which keeps the three
        // indexes distinct.
        for (int j = k - 1; j <= k + 1; j++) {
            // The remainder of a negative number is negative in C++, so n is added and the
            // remainder taken again: slot -1 of 9 becomes 8.
            int i = ((j % m.n) + m.n) % m.n;
            float d = phi - m.ang[i];
            // Ray angles are not reduced to one turn, so the difference is brought into the range
            // from -pi to pi.
            d -= 2 * kPi * floorf(d / (2 * kPi) + 0.5f);
            // Skips rays pointing away from the pixel. Without this the absolute sine below would
            // also draw each ray mirrored behind the light.
            if (cosf(d) <= 0)
                continue;
            float along = r * cosf(d), perp = r * fabsf(sinf(d)), xl = along / m.len[i];
            if (xl >= 1)
                continue;
            // A ray widens from p[2] at the light to 2.5 times that at its tip, while its
            // brightness falls to zero there.
            float tw = p[2] * (1 + 1.5f * xl), e = perp / tw;
            float fall = (1 - xl) * (1 - xl) * (0.3f + 0.7f / (1 + along * p[3]));
            v += m.amp[i] * expf(-e * e) * fall;
        }
        if (v > 0)
            for (int c = 0; c < 3; c++)
                o[c] += m.a * v * m.col[c];
        break;
    }
    case 6: {
        float t = (r - p[0]) * p[1];
        // Besides cutting the bow off where its envelope is about 0.003, this keeps r away from
        // zero for the division that follows.
        if (t < -2.2f || t > 2.2f || r < 0.001f)
            break;
        float cs = (dx * p[2] + dy * p[3]) / r;
        // cs is the cosine between the pixel's direction and the direction to the frame centre.
        // The bow is full strength near that direction and fades to p[4] on the opposite side.
        float arc = p[4] + (1 - p[4]) * sm01(-0.3f, 0.9f, cs);
        float env = expf(-1.2f * t * t) * arc;
        // Turns the place across the band into a hue: 0.68, near blue, on the inside, 0.34, near
        // green, in the middle and 0, red, on the outside.
        float st = clampf(0.8f * t, -1, 1), hh = clampf(0.34f * (1 - st), 0, 0.72f);
        for (int c = 0; c < 3; c++) {
            float sp = clampf(0.5f + 0.5f * cosf(2 * kPi * (hh - c / 3.0f)), 0, 1);
            o[c] += m.a * env * sp * m.col[c];
        }
        break;
    }
    case 5: {
        float R = p[0];
        if (m.n >= 3) {
            float aa = atan2f(dy, dx) - p[1];
            // Folds the angle into one side of the polygon, measured from the middle of that side.
            // For a hexagon the outline is then 0.866 p[0] at the middle of a side and exactly
            // p[0] at a corner, so no corner passes the circle the box was made for.
            float mm = aa - p[4] * floorf(aa / p[4]) - 0.5f * p[4];
            R = p[0] * p[5] / cosf(mm);
        }
        for (int c = 0; c < 3; c++) {
            float k3 = c == 0 ? 1 + p[3] : (c == 1 ? 1 : 1 - p[3]);
            float q = r / (R * k3);
            if (q > 1 + p[2])
                continue;
            float fill = 0.3f + 0.7f * q * q * q * q;
            // The edges are given in falling order, so this is 1 inside 1 - p[2], one half on the
            // outline and 0 from 1 + p[2] outwards.
            float edge = sm01(1 + p[2], 1 - p[2], q);
            o[c] += m.a * m.col[c] * fill * edge;
        }
        break;
    }
    }
}

float model_dust_tex(float x, float y, float cs, uint32_t seed)
{
    int cx = (int)floorf(x / cs), cy = (int)floorf(y / cs);
    float v = 0;
    // Dust is made of cells of size cs whose contents come from the hash alone, so any pixel can
    // be worked out by itself. Specks are looked for one cell around the pixel. Fibres need three,
    // because their half length runs up to 2.6 cells.
    for (int j = cy - 3; j <= cy + 3; j++)
        for (int i = cx - 3; i <= cx + 3; i++) {
            // The factor 7919 spaces the streams of neighbouring columns, so the draw numbers 1 to
            // 10 of one cell do not run into those of the next. Negative cells wrap to large
            // unsigned values, which the hash accepts.
            auto draw = [&](int m) { return hrand(seed, (uint32_t)i * 7919u + m, (uint32_t)j); };
            if (abs(i - cx) <= 1 && abs(j - cy) <= 1 && draw(1) < 0.32f) {
                float sx = (i + draw(2)) * cs, sy = (j + draw(3)) * cs, u = draw(4);
                float rad = cs * (0.03f + 0.16f * u * u) + 0.6f;
                float d2 = ((x - sx) * (x - sx) + (y - sy) * (y - sy)) / (rad * rad);
                if (d2 < 9) {
                    // Darkens the middle of a speck to 0.6, so that its light leans towards a rim.
                    float ring = 0.6f + 0.4f * sm01(0.3f, 1, d2);
                    v += (0.25f + 0.75f * draw(5)) * expf(-d2) * ring;
                }
            }
            if (draw(6) < 0.07f) {
                float sx = (i + draw(7)) * cs, sy = (j + draw(8)) * cs, ang = draw(9) * kPi;
                float ux = cosf(ang), uy = sinf(ang), hl = cs * (0.6f + 2 * draw(10));
                // t is the nearest point along the fibre, limited to its two ends, so what follows
                // measures the distance to a line segment and not to an endless line.
                float dx = x - sx, dy = y - sy, t = clampf(dx * ux + dy * uy, -hl, hl);
                float ex = dx - t * ux, ey = dy - t * uy, th = 0.015f * cs + 0.45f;
                float d2 = (ex * ex + ey * ey) / (th * th);
                if (d2 < 9)
                    v += 0.55f * expf(-d2) * (1 - 0.7f * (t / hl) * (t / hl));
            }
        }
    return std::min(v, 1.5f);
}

// ---- settings ---------------------------------------------------------------------

FlareSettings everything()
{
    // Switches every element on, with most factors away from 1, so that a factor missing from
    // either side shows up as a difference. Cases change a fresh copy of these settings.
    FlareSettings s;
    memset(&s, 0, sizeof s);
    s.brightness = 1.3f;
    s.scale = 1.1f;
    s.tint[0] = 1;
    s.tint[1] = 0.9f;
    s.tint[2] = 0.8f;
    s.glowAmount = 0.8f;
    s.glowSize = 1.2f;
    s.flareColour[0] = 1;
    s.flareColour[1] = 0.85f;
    s.flareColour[2] = 0.7f;
    s.haloAmount = 0.6f;
    s.haloRadius = 1.1f;
    s.haloWidth = 0.8f;
    s.haloDispersion = 1.5f;
    s.raysAmount = 0.7f;
    s.rayCount = 9;
    s.rayLength = 0.9f;
    s.rayRandom = 0.6f;
    s.rayThickness = 1.3f;
    s.rayRotation = 17;
    s.raySeed = 5;
    s.streakAmount = 0.5f;
    s.streakLength = 0.8f;
    s.streakThickness = 1.4f;
    s.streakColour[0] = 0.5f;
    s.streakColour[1] = 0.7f;
    s.streakColour[2] = 1;
    s.ringAmount = 0.4f;
    s.ringRadius = 1.3f;
    s.ghostAmount = 0.9f;
    s.ghostCount = 12;
    s.ghostSize = 1.2f;
    s.ghostSpread = 1.1f;
    s.ghostColour[0] = 0.9f;
    s.ghostColour[1] = 0.6f;
    s.ghostColour[2] = 1;
    s.ghostVariation = 0.8f;
    s.ghostSeed = 3;
    s.irisBlades = 6;
    s.irisRotation = 12;
    s.chromaticEdge = 1.2f;
    s.ghostSoftness = 0.7f;
    s.rainbowAmount = 0.5f;
    s.rainbowRadius = 1.1f;
    s.dustAmount = 0.8f;
    s.dustScale = 1.3f;
    s.dustSeed = 7;
    return s;
}

// Owns the engine's list and frees it when the scope ends, which also covers the early return of a
// failed ASSERT.
struct Prims {
    FlarePrimList list = {nullptr, 0, 0};
    ~Prims() { fq_prims_free(&list); }
};

// A differing type ends this comparison at once, since p means something else for each type. Boxes
// and counts must match exactly, while floats get a tolerance.
void expect_prim(const FlarePrim &p, const MPrim &m, int i)
{
    SCOPED_TRACE("primitive " + std::to_string(i) + " type " + std::to_string(m.type));
    ASSERT_EQ(p.type, m.type);
    EXPECT_EQ(p.x0, m.x0);
    EXPECT_EQ(p.y0, m.y0);
    EXPECT_EQ(p.x1, m.x1);
    EXPECT_EQ(p.y1, m.y1);
    EXPECT_EQ(p.n, m.n);
    // The tolerance is absolute near zero and relative for large values: about 0.00004 at 1 and
    // 0.002 at 100.
    auto near = [](float a, float b) { return fabsf(a - b) <= 2e-5f * (1 + fabsf(b)); };
    EXPECT_TRUE(near(p.cx, m.cx) && near(p.cy, m.cy)) << p.cx << "," << p.cy << " want " << m.cx << "," << m.cy;
    EXPECT_TRUE(near(p.a, m.a)) << p.a << " want " << m.a;
    for (int k = 0; k < 3; k++)
        EXPECT_TRUE(near(p.col[k], m.col[k])) << "col " << k << ": " << p.col[k] << " want " << m.col[k];
    for (int k = 0; k < 8; k++)
        EXPECT_TRUE(near(p.p[k], m.p[k])) << "p" << k << ": " << p.p[k] << " want " << m.p[k];
    for (int k = 0; k < 48; k++) {
        EXPECT_TRUE(near(p.ang[k], m.ang[k])) << "ang " << k;
        EXPECT_TRUE(near(p.len[k], m.len[k])) << "len " << k;
        EXPECT_TRUE(near(p.amp[k], m.amp[k])) << "amp " << k;
    }
}

// A null tweak means the settings are used unchanged. The lambdas in the table capture nothing,
// which is what lets them convert to this function pointer.
struct LightCase {
    const char *name;
    int w, h;
    std::vector<FlareLight> lights;
    void (*tweak)(FlareSettings *);
};

// Each light lists x, y, intensity, r, g, b and size. Beyond ordinary lights the cases reach the
// limits of the model: a zero size, a light exactly on the centre, 60 rays against the cap of 48,
// 70 ghosts against the cap of 64, a softness of 0, and gains on either side of the cut-off.
std::vector<LightCase> light_cases()
{
    return {
        {"one light", 320, 180, {{80, 130, 1, 1, 1, 1, 1}}, nullptr},
        {"two coloured lights, sized", 400, 240,
         {{300, 60, 0.7f, 1, 0.5f, 0.2f, 1.6f}, {20, 200, 2, 0.3f, 0.6f, 1, 0}}, nullptr},
        {"light on the centre, round iris", 200, 100, {{100, 50, 1, 1, 1, 1, 1}},
         [](FlareSettings *s) { s->irisBlades = 0; }},
        {"outside the frame", 320, 180, {{-60, 250, 1.5f, 1, 1, 1, 1}},
         [](FlareSettings *s) { s->rayCount = 60; }},
        {"pentagons, no randomness", 256, 256, {{40, 60, 1, 1, 1, 1, 1}},
         [](FlareSettings *s) {
             s->irisBlades = 5;
             s->rayRandom = 0;
             s->ghostCount = 70;
             s->ghostSoftness = 0;
         }},
        {"faint light", 320, 180, {{160, 30, 0.00002f, 1, 1, 1, 1}, {10, 10, 0, 1, 1, 1, 1}}, nullptr},
    };
}

// ---- tests -----------------------------------------------------------------------------

TEST(FqFormula, RandomHelper)
{
    // 79190 is 10 * 7919, the first stream of dust column 10, and 0xffffffff is what row -1
    // becomes as an unsigned number.
    for (uint32_t s : {0u, 1u, 5u, 123456u})
        for (uint32_t a : {0u, 11u, 12u, 13u, 79190u})
            for (uint32_t b : {0u, 1u, 63u, 0xffffffffu})
                ASSERT_EQ(fqk_hrand(s, a, b), hrand(s, a, b)) << s << " " << a << " " << b;
    EXPECT_EQ(fqk_smooth01(0, 1, 0.25f), 0.15625f);
    EXPECT_EQ(fqk_smooth01(1, 0, 0.25f), 0.84375f);  // a falling edge
    EXPECT_EQ(fqk_clamp(2, 0, 1), 1.0f);
    EXPECT_EQ(fqk_clamp(-2, 0, 1), 0.0f);
}

TEST(FqFormula, PrimitiveListOfTheLights)
{
    for (const LightCase &c : light_cases()) {
        SCOPED_TRACE(c.name);
        FlareSettings s = everything();
        if (c.tweak)
            c.tweak(&s);
        std::vector<MPrim> want = model_prims(c.w, c.h, c.lights, s);
        Prims got;
        build_prims(&got.list, c.w, c.h, c.lights.data(), (int)c.lights.size(), &s);
        // The counts have to agree before the loop, because it indexes both lists with the same i.
        ASSERT_EQ(got.list.count, (int)want.size());
        for (int i = 0; i < got.list.count; i++)
            expect_prim(got.list.v[i], want[i], i);
    }
}

TEST(FqFormula, LightOfEachPrimitive)
{
    for (const LightCase &c : light_cases()) {
        SCOPED_TRACE(c.name);
        FlareSettings s = everything();
        if (c.tweak)
            c.tweak(&s);
        std::vector<MPrim> want = model_prims(c.w, c.h, c.lights, s);
        Prims got;
        build_prims(&got.list, c.w, c.h, c.lights.data(), (int)c.lights.size(), &s);
        ASSERT_EQ(got.list.count, (int)want.size());
        for (int i = 0; i < got.list.count; i++) {
            const MPrim &m = want[i];
            double worst = 0;
            // Every third pixel of the box in both directions is enough to trace the shapes and
            // keeps the test quick.
            for (int y = m.y0; y < m.y1; y += 3)
                for (int x = m.x0; x < m.x1; x += 3) {
                    double o[3] = {0, 0, 0};
                    float g[3] = {0, 0, 0};
                    model_px(m, x, y, o);
                    fqk_prim(&got.list.v[i], x, y, g);
                    // The error is relative with a floor of 1e-4 in the divisor, so pixels with
                    // next to no light do not fail on rounding alone.
                    for (int k = 0; k < 3; k++)
                        worst = std::max(worst, fabs(g[k] - o[k]) / (1e-4 + fabs(o[k])));
                }
            EXPECT_LT(worst, 2e-3) << "primitive " << i << " type " << m.type;
        }
    }
}

// Declared ahead because two tests share it and the first comes before its definition. It clears o
// itself, but only ever adds to lit.
void model_light(const LightCase &c, const FlareSettings &s, const std::vector<MPrim> &prims, int x,
                 int y, double o[3], int *lit);

// The light buffer: every primitive's light plus the glass dust lit by the
// sources' energy.
TEST(FqFormula, RenderedLightBuffer)
{
    for (const LightCase &c : light_cases()) {
        SCOPED_TRACE(c.name);
        FlareSettings s = everything();
        if (c.tweak)
            c.tweak(&s);
        std::vector<MPrim> prims = model_prims(c.w, c.h, c.lights, s);
        std::vector<float> buf((size_t)c.w * c.h * 3, 0.0f);
        fq_render_flares(buf.data(), c.w, c.h, c.lights.data(), (int)c.lights.size(), &s, 3);
        double worst = 0;
        int lit = 0;
        for (int y = 0; y < c.h; y += 5)
            for (int x = 0; x < c.w; x += 5) {
                double o[3];
                model_light(c, s, prims, x, y, o, &lit);
                for (int k = 0; k < 3; k++)
                    worst = std::max(worst, fabs(buf[((size_t)y * c.w + x) * 3 + k] - o[k]) /
                                                (1e-4 + fabs(o[k])));
            }
        EXPECT_LT(worst, 2e-3);
        // lit counts the pixels that received dust. The faint case stays below the energy limit
        // for dust, so some is demanded only when the first light is bright enough.
        const float g0 = c.lights.empty() ? 0 : s.brightness * c.lights[0].intensity;
        if (g0 > 0.1f) {
            EXPECT_GT(lit, 0);
        }
    }
}

// The flare light of pixel (x, y): every primitive's light and the glass
// dust lit by the sources' energy.
void model_light(const LightCase &c, const FlareSettings &s, const std::vector<MPrim> &prims, int x,
                 int y, double o[3], int *lit)
{
    const float D = sqrtf((float)c.w * c.w + (float)c.h * c.h);
    // Dust cells never get smaller than 3 pixels, however small the frame or the scale.
    const float cs = std::max(s.dustScale * 0.01f * D, 3.0f);
    // The inverse square of the distance at which a light's energy for the dust has halved, about
    // 41 pixels for a 320 x 180 frame at scale 1.1.
    const float eR = 1 / ((0.1f * D * s.scale + 1) * (0.1f * D * s.scale + 1));
    for (int k = 0; k < 3; k++)
        o[k] = 0;
    // The box belongs to the result: light beyond it is cut off, so the model has to cut in the
    // same place.
    for (const MPrim &m : prims)
        if (x >= m.x0 && x < m.x1 && y >= m.y0 && y < m.y1)
            model_px(m, x, y, o);
    if (!(s.dustAmount > 0))
        return;
    float px = x + 0.5f, py = y + 0.5f, Es = 0, E[3] = {0, 0, 0};
    int n = 0;
    for (const FlareLight &L : c.lights) {
        float g = s.brightness * L.intensity;
        // Only lights that pass the gain test count towards the limit of 64, so dark ones do not
        // use up places.
        if (!(g > 0.00001f) || n >= 64)
            continue;
        n++;
        const float col[3] = {s.flareColour[0] * s.tint[0] * L.r, s.flareColour[1] * s.tint[1] * L.g,
                              s.flareColour[2] * s.tint[2] * L.b};
        float e = g / (1 + ((px - L.x) * (px - L.x) + (py - L.y) * (py - L.y)) * eR);
        Es += e;
        for (int k = 0; k < 3; k++)
            E[k] += e * col[k];
    }
    // Below this energy the dust is left out altogether, which also spares the costly texture.
    if (n == 0 || Es * s.dustAmount < 0.0015f)
        return;
    float t = model_dust_tex(px, py, cs, (uint32_t)s.dustSeed);
    if (t > 0) {
        (*lit)++;
        for (int k = 0; k < 3; k++)
            o[k] += s.dustAmount * 0.5f * t * E[k];
    }
}

// The GPU road's kernel (its C build on the emulation backend), showing the
// flare alone with one light marker, against the model's light.
TEST(FqFormula, KernelRoadDrawsTheModelsLight)
{
    NREmuContext ctx = {kFqEmuTab, kFqCount, 2};
    NRBackend ops;
    nr_emu_backend(&ctx, &ops);
    for (const LightCase &c : light_cases()) {
        SCOPED_TRACE(c.name);
        FlareSettings s = everything();
        if (c.tweak)
            c.tweak(&s);
        std::vector<MPrim> prims = model_prims(c.w, c.h, c.lights, s);
        FlareGpuData d;
        ASSERT_EQ(fq_flare_data(c.w, c.h, c.lights.data(), (int)c.lights.size(), &s, &d), 0);
        // The source is a flat 0.25 while the expected picture is the flare alone, so any source
        // showing through fails. The output starts at -7, so a sampled pixel the first pass fails
        // to write stands out.
        std::vector<float> src((size_t)c.w * c.h * 4, 0.25f), out(src.size(), -7.0f);
        const FlareImage si = {src.data(), c.w * 4, 4}, oi = {out.data(), c.w * 4, 4};
        FlareMarker mk = {c.w * 0.3f, c.h * 0.6f, 6, 1.5f, 0.2f, 1, 0.4f, 0};
        // Both values of the flag must give the same picture, so they are checked against the same
        // model.
        for (int binned : {0, 1}) {
            ASSERT_EQ(fq_gpu_flare2(&ops, &d, c.w, c.h, &si, &oi, 1, 0, !binned, &mk, 1), 0);
            double worst = 0;
            int lit = 0;
            for (int y = 0; y < c.h; y += 3)
                for (int x = 0; x < c.w; x += 3) {
                    double o[3];
                    model_light(c, s, prims, x, y, o, &lit);
                    float e[4] = {(float)o[0], (float)o[1], (float)o[2], 1};
                    // The marker is laid over the model's light by the engine's own function. This
                    // checks that the kernel puts it on top of the flare in the same way, not the
                    // marker's formula.
                    fq_mark_px(&mk, 1, x, y, e);
                    for (int k = 0; k < 4; k++)
                        worst = std::max(worst, fabs(out[((size_t)y * c.w + x) * 4 + k] - e[k]) /
                                                    (1e-3 + fabs(e[k])));
                }
            EXPECT_LT(worst, 2e-3) << "binned " << binned;
        }
        // The marker is drawn: its ring differs from the flare alone.
        std::vector<float> plain(src.size(), -7.0f);
        const FlareImage pi = {plain.data(), c.w * 4, 4};
        // The flags are those of the last pass above, so the marker is the one thing that differs
        // between the two pictures.
        ASSERT_EQ(fq_gpu_flare2(&ops, &d, c.w, c.h, &si, &pi, 1, 0, 0, nullptr, 0), 0);
        EXPECT_NE(plain, out);
        fq_flare_data_free(&d);
    }
}

// One blob of bright cells on a dark grid, fixed threshold: its position is
// the weighted mean of its cells' brightest pixels, and its score and
// intensity follow from its area, extent, fill, aspect and peak over the
// median and the compressed top.
TEST(FqFormula, BlobScoreAndIntensity)
{
    struct Cellv {
        int cx, cy;
        float max, px, py, count;
    };
    struct Case {
        std::vector<Cellv> cells;
    };
    // The first shape fills 4 of its 3 x 2 cells. In the second, cell (42, 22) touches the rest
    // only at a corner, yet the model counts it in. The third is a single column, giving an aspect
    // of 1/3.
    const Case cases[] = {
        {{{10, 5, 2.0f, 10.5f, 5.5f, 1}, {11, 5, 1.6f, 11.2f, 5.1f, 1}, {12, 5, 0.9f, 12.7f, 5.9f, 1},
          {10, 6, 1.2f, 10.1f, 6.4f, 1}}},
        {{{40, 20, 3.5f, 40.5f, 20.5f, 1}, {41, 20, 3.0f, 41.5f, 20.5f, 1}, {40, 21, 2.5f, 40.5f, 21.5f, 1},
          {41, 21, 0.7f, 41.3f, 21.8f, 1}, {42, 22, 0.8f, 42.2f, 22.6f, 1}}},
        {{{3, 30, 0.95f, 3.5f, 30.5f, 1}, {3, 31, 0.9f, 3.4f, 31.2f, 1}, {3, 32, 0.85f, 3.6f, 32.7f, 1}}},
    };
    for (const Case &c : cases) {
        LightGrid g;
        ASSERT_EQ(fq_grid_alloc(&g, 80, 40), 0);
        // With one pixel per cell, the cell numbers and the pixel positions in the table share one
        // scale.
        ASSERT_EQ(g.cell, 1);
        for (const Cellv &v : c.cells) {
            LightCell &L = g.cells[v.cy * g.cols + v.cx];
            L.v[0] = v.max;
            L.v[1] = 0.5f * v.max;
            L.v[2] = v.max;
            L.v[3] = 0.8f * v.max;
            L.v[4] = 0.3f * v.max;
            L.v[5] = v.px;
            L.v[6] = v.py;
            L.v[7] = v.count;
        }
        LightDetectParams p;
        memset(&p, 0, sizeof p);
        p.adaptive = 0;
        p.threshold = 0.6f;
        p.minLights = 1;
        p.minSize = 0.5f;
        p.maxSize = 1;
        p.mergeDist = 0.01f;
        LightBlob out[4];
        float inten[4];
        ASSERT_EQ(fq_grid_detect(&g, &p, out, inten, 4, nullptr), 1);
        // The model.
        const int n = g.cols * g.rows;
        std::vector<float> vals;
        for (int i = 0; i < n; i++)
            vals.push_back(g.cells[i].v[0]);
        // The histogram ends at the brightest cell or at 4, whichever is lower, and brighter cells
        // land in its last bin.
        float u = *std::max_element(vals.begin(), vals.end()), hp = std::min(u, 4.0f);
        std::vector<int> hist(2048, 0);
        for (float v : vals)
            hist[(int)(std::min(v, hp) / hp * 2047)]++;
        int run = 0, b = 0;
        // Finds the median as the middle of the first bin where more than half the cells are
        // counted. Nearly all 3200 cells are dark, so this is bin 0 and the median is close to
        // zero.
        for (b = 0; b < 2048; b++)
            if ((run += hist[b]) > n / 2)
                break;
        const float med = (b + 0.5f) * hp / 2048;
        run = 0;
        // Counting down until more than two cells are seen gives the bin of the third brightest
        // cell, so one or two extreme cells cannot set the top. In the first shape that is the
        // cell of 1.2, for a top of about 1.1997.
        for (b = 2047; b >= 0; b--)
            if ((run += hist[b]) > 2)
                break;
        const float top = (b + 0.5f) * hp / 2048;
        // The part of the top above 1 is halved, so 1.1997 becomes about 1.0999. The floor of
        // 0.001 protects the division on a flat grid.
        const float ct = top > 1 ? (top - 1) * 0.5f + 1 : top, span = std::max(ct - med, 0.001f);
        double sx = 0, sy = 0, sw = 0, sr = 0, sg = 0, sb = 0;
        float peak = 0, N = 0, px0 = 1e30f, px1 = -1e30f, py0 = 1e30f, py1 = -1e30f;
        int cx0 = 1 << 30, cx1 = -1, cy0 = 1 << 30, cy1 = -1;
        for (const Cellv &v : c.cells) {
            if (!(v.max >= 0.6f))
                continue;
            // Weighs a cell by how far it exceeds 0.9 of the threshold, which keeps the weight
            // positive for a cell right at the threshold. A cell of 2.0 gets about 1.46.
            double wgt = v.max - 0.9 * 0.6f + 0.0001;
            sx += wgt * v.px;
            sy += wgt * v.py;
            sw += wgt;
            sr += wgt * v.max;
            sg += wgt * 0.8f * v.max;
            sb += wgt * 0.3f * v.max;
            peak = std::max(peak, v.max);
            N += v.count;
            px0 = std::min(px0, v.px);
            px1 = std::max(px1, v.px);
            py0 = std::min(py0, v.py);
            py1 = std::max(py1, v.py);
            cx0 = std::min(cx0, v.cx);
            cx1 = std::max(cx1, v.cx);
            cy0 = std::min(cy0, v.cy);
            cy1 = std::max(cy1, v.cy);
        }
        const int cols = cx1 - cx0 + 1, rows = cy1 - cy0 + 1;
        const float dEq = 2 * sqrtf(N / kPi);
        // The extent is the larger of the blob's square-root area and its span in pixels. The
        // first shape spans 2.6 across, so it counts as 3.6 against 2 from its area.
        const float O = std::max(sqrtf(N), std::max(px1 - px0, py1 - py0) + 1);
        const float U = clampf((peak - med) / span, 0, 3);
        // Using the whole table as the lit area holds only because each listed cell is above the
        // threshold of 0.6.
        const float fill = (float)c.cells.size() / (cols * rows);
        const float aspect = (float)std::min(cols, rows) / std::max(cols, rows);
        const float D = sqrtf(80.0f * 80 + 40.0f * 40), q = O / (0.03f * D);
        // The 1.69 is 1.3 * 1.3, the largest value the aspect and fill factors can reach together,
        // so a full square blob scores 1 for its shape.
        const float score = (0.35f + 0.65f / (1 + q * q)) * (0.5f + 0.5f * std::min(1.0f, sqrtf(N / 40))) * U *
                                (aspect + 0.3f) * (std::min(fill, 1.0f) + 0.3f) / 1.69f +
                            0.0001f;
        // The terms add up to between 0.12 and 0.65.
        const float in = 0.12f + 0.38f * powf(clampf(U, 0, 1), 1.5f) + 0.15f * std::min(1.0f, sqrtf(N / 60));
        EXPECT_NEAR(out[0].x, sx / sw, 1e-4);
        EXPECT_NEAR(out[0].y, sy / sw, 1e-4);
        EXPECT_NEAR(out[0].score, score, 1e-5 * (1 + score));
        EXPECT_FLOAT_EQ(out[0].peak, peak);
        EXPECT_NEAR(out[0].size, std::max(1.0f, dEq), 1e-5);
        EXPECT_NEAR(out[0].r, 1.0f, 1e-6);
        EXPECT_NEAR(out[0].g, 0.8f, 1e-5);
        EXPECT_NEAR(out[0].b, 0.3f, 1e-5);
        EXPECT_NEAR(inten[0], in, 1e-5);
        fq_grid_free(&g);
    }
}

TEST(FqFormula, DustTextureAndSources)
{
    for (float cs : {3.0f, 7.5f, 19.0f})
        for (uint32_t seed : {1u, 7u, 4242u}) {
            double worst = 0;
            for (int i = 0; i < 4000; i++) {
                // The steps of 1.37 and 2.11 are not whole, so the 80 x 50 samples fall at many
                // different places within the cells.
                float x = (i % 80) * 1.37f + 0.5f, y = (i / 80) * 2.11f + 0.5f;
                worst = std::max(worst, (double)fabsf(fqk_dust_tex(x, y, cs, seed) -
                                                      model_dust_tex(x, y, cs, seed)));
            }
            EXPECT_LT(worst, 1e-4) << cs << " " << seed;
        }
    FlareSettings s = everything();
    std::vector<FlareLight> lights;
    // Of the 70 lights number 3 is dark, which leaves 69 for the 64 places. The check on out[3]
    // below then finds light 4, with an intensity of 0.54.
    for (int i = 0; i < 70; i++)
        lights.push_back({(float)i, (float)(2 * i), i == 3 ? 0.0f : 0.5f + i * 0.01f, 1, 0.5f, 0.25f, 1});
    DustSource out[FQ_MAX_DUST];
    DustParams dp;
    int n = fq_dust_sources(300, 200, lights.data(), 70, &s, out, &dp);
    EXPECT_EQ(n, 64);
    const float D = sqrtf(300.0f * 300 + 200.0f * 200);
    EXPECT_FLOAT_EQ(dp.amount, 0.8f);
    EXPECT_FLOAT_EQ(dp.cs, std::max(1.3f * 0.01f * D, 3.0f));
    EXPECT_FLOAT_EQ(dp.eR, 1 / ((0.1f * D * 1.1f + 1) * (0.1f * D * 1.1f + 1)));
    EXPECT_EQ(dp.seed, 7);
    EXPECT_FLOAT_EQ(out[3].x, 4.0f);  // the dark light 3 is skipped
    EXPECT_FLOAT_EQ(out[3].energy, 1.3f * (0.5f + 0.04f));
    EXPECT_FLOAT_EQ(out[3].r, 1 * 1 * 1.0f);
    EXPECT_FLOAT_EQ(out[3].g, 0.85f * 0.9f * 0.5f);
    EXPECT_FLOAT_EQ(out[3].b, 0.7f * 0.8f * 0.25f);
    // Here the scaled cell would be only about 0.04 pixels, so the lower limit of 3 takes over.
    s.dustScale = 0.01f;
    fq_dust_sources(300, 200, lights.data(), 70, &s, out, &dp);
    EXPECT_FLOAT_EQ(dp.cs, 3.0f);
    s.dustAmount = 0;
    EXPECT_EQ(fq_dust_sources(300, 200, lights.data(), 70, &s, out, &dp), 0);
}

TEST(FqFormula, DiscSampler)
{
    const int w = 60, h = 40;
    std::vector<float> px((size_t)w * h * 4);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            float *q = &px[((size_t)y * w + x) * 4];
            q[0] = x / 60.0f;
            q[1] = y / 40.0f;
            // The pattern repeats every seven steps and differs between neighbours, so a disc that
            // is off by a pixel gives another mean.
            q[2] = ((x * 3 + y) % 7) / 7.0f;
            q[3] = 1;
        }
    ImageView v;
    memset(&v, 0, sizeof v);
    v.data = px.data();
    v.stride = 4 * w;
    v.comps = 4;
    v.w = w;
    v.h = h;
    v.x2 = w;
    v.y2 = h;
    struct Case {
        float cx, cy, r;
    };
    // The discs lie inside the image, over its lower left corner, below the smallest radius, and
    // above 16, where pixels are skipped. The third one rounds up to 0.5 and covers exactly one
    // pixel centre.
    for (Case c : {Case{30, 20, 5}, Case{2.2f, 37.5f, 8}, Case{30.5f, 20.5f, 0.2f}, Case{31, 19, 17},
                   Case{20.5f, 10.5f, 40}}) {
        float rr = std::max(c.r, 0.5f);
        // Large discs are sampled on a coarser grid: a radius of 17 takes every second pixel and
        // 40 every fifth. The grid starts at the disc's top left corner, so the starting point
        // decides which pixels are used.
        int step = rr > 16 ? (int)(0.125f * rr) : 1;
        double sum[4] = {0, 0, 0, 0};
        int n = 0;
        for (int y = (int)floorf(c.cy - rr); y <= (int)ceilf(c.cy + rr); y += step)
            for (int x = (int)floorf(c.cx - rr); x <= (int)ceilf(c.cx + rr); x += step) {
                if (x < 0 || y < 0 || x >= w || y >= h)
                    continue;
                if ((x + 0.5f - c.cx) * (x + 0.5f - c.cx) + (y + 0.5f - c.cy) * (y + 0.5f - c.cy) > rr * rr)
                    continue;
                const float *q = &px[((size_t)y * w + x) * 4];
                for (int k = 0; k < 3; k++)
                    sum[k] += q[k];
                // The return value is the mean luminance with the Rec. 709 weights, taken from
                // each pixel alongside the mean colour.
                sum[3] += 0.2126 * q[0] + 0.7152 * q[1] + 0.0722 * q[2];
                n++;
            }
        ASSERT_GT(n, 0);
        float col[3];
        EXPECT_NEAR(fq_sample_disc(&v, col, c.cx, c.cy, c.r), sum[3] / n, 1e-6) << c.r;
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(col[k], sum[k] / n, 1e-6) << c.r;
    }
    // No pixel centre within a disc of 0.5 around a pixel corner, and none
    // in a disc outside the image.
    for (Case c : {Case{30, 20, 0.2f}, Case{-50, -50, 3}}) {
        // Starting from zero shows that the call writes white into the colour even when it finds
        // no pixel. The return of -1 tells this apart from a black disc, which gives 0.
        float col[3] = {0, 0, 0};
        EXPECT_EQ(fq_sample_disc(&v, col, c.cx, c.cy, c.r), -1.0f);
        EXPECT_EQ(col[0], 1.0f);
        EXPECT_EQ(col[2], 1.0f);
    }
}

// The tracker on a whole-pixel shift of a textured frame: the position is
// the reference point moved by the shift and the level-0 correlation there
// is 1 (the windows hold the same samples).
TEST(FqFormula, TrackerFindsAWholePixelShiftWithCorrelationOne)
{
    const int w = 200, h = 150;
    // Pixel x takes the pattern at x - sx, so a positive shift moves the picture right and down.
    auto frame = [&](int sx, int sy) {
        std::vector<float> px((size_t)w * h * 4);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                // Value noise of two lattice spacings: smooth and not periodic.
                float v = 0;
                for (int sp : {5, 11}) {
                    // Adding 1000 keeps the coordinates positive for all shifts used here, so the
                    // conversion to int rounds down as the lattice needs.
                    const float X = (float)(x - sx + 1000) / sp, Y = (float)(y - sy + 1000) / sp;
                    const int i = (int)X, j = (int)Y;
                    const float fx = sm01(0, 1, X - i), fy = sm01(0, 1, Y - j);
                    // The spacing serves as the seed, so the two layers of noise are unrelated.
                    auto L = [&](int a, int b) { return hrand(sp, (uint32_t)a, (uint32_t)b); };
                    float top = L(i, j) + (L(i + 1, j) - L(i, j)) * fx;
                    float bot = L(i, j + 1) + (L(i + 1, j + 1) - L(i, j + 1)) * fx;
                    v += 0.5f * (top + (bot - top) * fy);
                }
                float *q = &px[((size_t)y * w + x) * 4];
                q[0] = q[1] = q[2] = v;
                q[3] = 1;
            }
        return px;
    };
    // The view only points at the vector's pixels, so the vector has to outlive it.
    auto view = [&](std::vector<float> &px) {
        ImageView v;
        memset(&v, 0, sizeof v);
        v.data = px.data();
        v.stride = 4 * w;
        v.comps = 4;
        v.w = w;
        v.h = h;
        v.x2 = w;
        v.y2 = h;
        return v;
    };
    std::vector<float> a = frame(0, 0);
    ImageView va = view(a);
    TrackPyramid ra;
    ASSERT_EQ(fq_pyr_build(&va, &ra), 0);
    // Levels: luma, then 2 x 2 means.
    EXPECT_EQ(ra.widths[1], 100);
    // Odd sizes round down on the way: 150, 75, 37.
    EXPECT_EQ(ra.heights[2], 37);
    EXPECT_NEAR(ra.data[1][5 * 100 + 7],
                0.25f * (ra.data[0][10 * w + 14] + ra.data[0][10 * w + 15] + ra.data[0][11 * w + 14] +
                         ra.data[0][11 * w + 15]),
                1e-6f);
    struct Case {
        int sx, sy, patch, radius;
    };
    for (Case c : {Case{3, -2, 24, 32}, Case{-9, 5, 16, 48}, Case{0, 0, 40, 8}, Case{14, 11, 30, 64}}) {
        SCOPED_TRACE(std::to_string(c.sx) + "," + std::to_string(c.sy));
        std::vector<float> b = frame(c.sx, c.sy);
        ImageView vb = view(b);
        TrackPyramid rb;
        ASSERT_EQ(fq_pyr_build(&vb, &rb), 0);
        double x = 0, y = 0, sc = 0;
        // Both positions passed in are the unshifted point, so the tracker gets no hint of the
        // shift. Each shift lies within the search radius of its case.
        ASSERT_EQ(fq_track(&ra, &rb, c.patch, c.radius, 100.5, 75.5, 100.5, 75.5, &x, &y, &sc), 0);
        EXPECT_NEAR(x, 100.5 + c.sx, 0.05);
        EXPECT_NEAR(y, 75.5 + c.sy, 0.05);
        EXPECT_NEAR(sc, 1.0, 1e-4);
        fq_pyr_free(&rb);
    }
    fq_pyr_free(&ra);
}

}  // namespace
