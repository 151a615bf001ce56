// NARV Handheld engine: presets, motion model, automatic zoom, CPU resampler
// and the GPU row plan.
#include "hh_core.h"

#include <float.h>
#include <math.h>
#include <pthread.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include "nr_pool.h"

// ---- tables ---------------------------------------------------------------

const char *const hh_preset_names[kHhPresetCount] = {
    "Custom",        "Calm Operator", "Steady Close-Up",  "Shoulder Rig", "Doc Walk",
    "Run & Gun",     "Drone Drift",   "Car Mount",        "Music Video Kick",
    "Bass Drop",     "Earthquake",    "Nervous Wreck",    "Boat Deck",
};

const double kEveryVals[5] = {0.5, 1, 2, 4, 8};
const int kSampVals[5] = {4, 8, 16, 32, 64};

// roughness, breathAmt, breathRate, driftAmt, driftFreq, walkAmt, stepRate,
// walkSway, stepImpact, jitterAmt, jitterFreq, rollAmt, rollFreq, zoomAmt,
// zoomFreq, kickMode, bpm, every (beats), punchZoom, kickShake, kickRoll,
// attackMs, decayMs, burstMode, burstRate, burstLen, burstStrength
const double kPresets[kHhPresetCount][kHhPresetValues] = {
    {0},
    {0.3, 0.35, 14, 0.5, 0.12, 0, 1.8, 0.6, 0.3, 0.04, 9, 0.25, 0.1, 0.3, 0.08,
     0, 120, 2, 5, 0.6, 0.5, 15, 220, 0, 4, 0.5, 2},
    {0.25, 0.22, 12, 0.25, 0.1, 0, 1.8, 0.6, 0.3, 0.02, 8, 0.12, 0.08, 0.15, 0.06,
     0, 120, 2, 5, 0.6, 0.5, 15, 220, 0, 4, 0.5, 2},
    {0.45, 0.3, 15, 0.75, 0.18, 0, 1.8, 0.6, 0.3, 0.08, 10, 0.5, 0.15, 0.2, 0.1,
     0, 120, 2, 5, 0.6, 0.5, 15, 220, 0, 4, 0.5, 2},
    {0.45, 0.2, 16, 0.8, 0.2, 0.9, 1.8, 0.6, 0.35, 0.08, 10, 0.6, 0.2, 0.3, 0.12,
     0, 120, 2, 5, 0.6, 0.5, 15, 220, 0, 4, 0.5, 2},
    {0.65, 0.4, 22, 1.6, 0.35, 1.8, 2.6, 0.5, 0.7, 0.25, 12, 1.4, 0.4, 0.6, 0.2,
     0, 120, 2, 5, 0.6, 0.5, 15, 220, 1, 6, 0.6, 1.5},
    {0.1, 0, 12, 0.9, 0.05, 0, 1.8, 0.6, 0.3, 0.01, 15, 0.35, 0.04, 0.4, 0.03,
     0, 120, 2, 5, 0.6, 0.5, 15, 220, 0, 4, 0.5, 2},
    {0.8, 0, 12, 0.4, 0.3, 0, 1.8, 0.6, 0.3, 0.18, 14, 0.3, 0.25, 0.2, 0.15,
     0, 120, 2, 5, 0.6, 0.5, 15, 220, 1, 9, 0.3, 0.8},
    {0.3, 0.3, 14, 0.5, 0.12, 0, 1.8, 0.6, 0.3, 0.05, 9, 0.3, 0.1, 0.2, 0.08,
     1, 120, 2, 6, 0.8, 0.6, 15, 220, 0, 4, 0.5, 2},
    {0.45, 0.3, 16, 0.9, 0.2, 0, 1.8, 0.6, 0.3, 0.15, 11, 0.6, 0.2, 0.3, 0.1,
     1, 140, 1, 9, 1.6, 1.2, 10, 300, 2, 4, 0.45, 8},
    {0.9, 0, 12, 2, 0.6, 0, 1.8, 0.6, 0.3, 1.2, 11, 1.5, 0.8, 1, 0.5,
     0, 120, 2, 5, 0.6, 0.5, 15, 220, 1, 10, 1.5, 3},
    {0.7, 0.6, 28, 1, 0.4, 0, 1.8, 0.6, 0.3, 0.35, 9, 0.9, 0.3, 0.4, 0.2,
     0, 120, 2, 5, 0.6, 0.5, 15, 220, 2, 5, 0.35, 6},
    {0.1, 1.2, 7, 0.6, 0.15, 0, 1.8, 0.6, 0.3, 0.02, 9, 2.5, 0.09, 0.3, 0.06,
     0, 120, 2, 5, 0.6, 0.5, 15, 220, 0, 4, 0.5, 2},
};

// Clears the whole struct first, so that fields not named here are zero, then lets preset 1 fill
// the motion, kick and burst fields. Anything set here that is also a preset value would be
// overwritten by that last call.
void hh_defaults(HhSettings *s)
{
    memset(s, 0, sizeof *s);
    s->amount = 1;
    s->speed = 1;
    s->seed = 1;
    s->timeOffset = 0;
    s->axisX = s->axisY = s->axisRoll = s->axisZoom = 1;
    s->beatOffset = 0;
    s->beatIndicator = 0;
    s->motionBlur = 1;
    s->shutter = 180;
    s->maxSamples = 16;
    s->rolling = 0;
    s->edgeMode = 0;
    s->extraZoom = 0;
    s->filter = 1;
    s->fps = 24;
    hh_apply_preset(s, 1);
}

// Copies one table row by position, so the column order of kPresets and the assignments below must
// change together. Index 0, the custom entry, and indices outside the table leave the settings as
// they are.
void hh_apply_preset(HhSettings *s, int index)
{
    if (index < 1 || index >= kHhPresetCount)
        return;
    const double *v = kPresets[index];
    s->roughness = v[0];
    s->breathAmt = v[1];
    s->breathRate = v[2];
    s->driftAmt = v[3];
    s->driftFreq = v[4];
    s->walkAmt = v[5];
    s->stepRate = v[6];
    s->walkSway = v[7];
    s->stepImpact = v[8];
    s->jitterAmt = v[9];
    s->jitterFreq = v[10];
    s->rollAmt = v[11];
    s->rollFreq = v[12];
    s->zoomAmt = v[13];
    s->zoomFreq = v[14];
    // The table holds doubles, so the two mode numbers are cast back to int.
    s->kickMode = (int)v[15];
    s->bpm = v[16];
    s->every = v[17];
    s->punchZoom = v[18];
    s->kickShake = v[19];
    s->kickRoll = v[20];
    s->attackMs = v[21];
    s->decayMs = v[22];
    s->burstMode = (int)v[23];
    s->burstRate = v[24];
    s->burstLen = v[25];
    s->burstStrength = v[26];
}

// ---- motion model ---------------------------------------------------------

namespace {

const double kPi = 3.14159265358979323846;

// Maps a hash to 0..1 with both ends included: 0 gives 0 and 4294967295 gives exactly 1.
inline double U(uint32_t h)
{
    return (double)h / 4294967295.0;
}

// floor(v) as a 64-bit integer; values a double cannot hold as one (and
// non-numbers) give 0 instead of undefined behaviour.
inline int64_t floor64(double v)
{
    double f = floor(v);
    // The bounds lie just inside the 64-bit range of about 9.22e18. The negated test also catches
    // a non-number, for which every comparison is false.
    if (!(f > -9.0e18 && f < 9.0e18))
        return 0;
    return (int64_t)f;
}

// Rounds halves away from zero, 2.5 to 3 and -2.5 to -3, with the same range guard as floor64.
inline int64_t round64(double v)
{
    if (!(v > -9.0e18 && v < 9.0e18))
        return 0;
    return (int64_t)llround(v);
}

// Goes through an unsigned type so that negative numbers split predictably: -1 gives 0xffffffff
// here and in hi32.
inline uint32_t lo32(int64_t k)
{
    return (uint32_t)((uint64_t)k & 0xffffffffu);
}

inline uint32_t hi32(int64_t k)
{
    return (uint32_t)((uint64_t)k >> 32);
}

// Quintic ease from 0 to 1 whose slope and curvature are zero at both ends, so that joined pieces
// show no kink. The input is clamped first; 0.5 gives 0.125 * (0.5 * (3 - 15) + 10) = 0.5.
inline double smooth5(double z)
{
    z = z < 0 ? 0 : (z > 1 ? 1 : z);
    return z * z * z * (z * (6 * z - 15) + 10);
}

// A non-number fails both comparisons and comes back unchanged.
inline double clampd(double v, double a, double b)
{
    return v < a ? a : (v > b ? b : v);
}

// Hit envelope that peaks at exactly 1 (plain decay for a near-zero attack).
double envelope(double tau, double attack, double decay)
{
    // Below half a millisecond of attack the rise is skipped, which also keeps a zero attack out
    // of the divisions below.
    if (attack < 0.0005)
        return exp(-tau / decay);
    // The time of the peak, where the derivative of exp(-tau/decay) * (1 - exp(-tau/attack)) is
    // zero; den is the height there, and dividing by it makes the peak 1. An attack of 0.015 s
    // with a decay of 0.22 s peaks at 0.015 * log(15.67), about 0.041 s after the hit.
    double p = attack * log(decay / attack + 1);
    double den = exp(-p / decay) * (1 - exp(-p / attack));
    if (!(den > 0))
        return exp(-tau / decay);
    return exp(-tau / decay) * (1 - exp(-tau / attack)) / den;
}

// Kick curve value at time T (seconds).
double curve_at(const KickCurve *c, double T)
{
    // Linear interpolation between samples, held at the first and last sample outside the curve.
    // With start 0 and step 0.04, T = 0.1 gives r = 2.5, halfway between samples 2 and 3. A
    // non-number takes the first sample.
    double r = (T - c->start) / c->step;
    if (!(r > 0))
        return c->samples[0];
    double fl = floor(r);
    // Ends here for the last sample and beyond, so that i + 1 below stays inside the array and fl
    // fits an int.
    if (fl >= (double)(c->count - 1))
        return c->samples[c->count - 1];
    int i = (int)fl;
    double fr = r - fl;
    return c->samples[i] + ((double)c->samples[i + 1] - c->samples[i]) * fr;
}

}  // namespace

// Xor-shifts and odd multipliers, each reversible, so two different inputs never share a result; 0
// stays 0. The motion draws its randomness from this function and keeps no generator state, which
// lets threads compute poses in any order and agree.
uint32_t hh_hash(uint32_t v)
{
    v ^= v >> 16;
    v *= 0x7feb352du;
    v ^= v >> 15;
    v *= 0x846ca68bu;
    v ^= v >> 16;
    return v;
}

// One-dimensional gradient noise summed over up to six octaves. x is the position in noise cells,
// f the base frequency used for the band limit, m the number of frames per unit of time, and gain
// the amplitude ratio between octaves. The result depends on its arguments alone. It is not
// bounded by 1: a single octave can reach 0.5 * 0.4 / 0.1402, about 1.43.
double fbm(uint32_t h, double x, double f, double m, double gain)
{
    // Octaves above 0.45 of the frame rate are dropped, as frames could not show them without
    // aliasing. With m = 24 the limit is 10.8: for f = 2 the octaves at 2, 4.06 and 8.24 stay and
    // the one at 16.7 ends the loop. The first octave is kept whatever its frequency.
    double limit = m > 1 ? 0.45 * m : 10.8;
    // Gradient noise is zero at whole positions. An offset taken from the hash keeps the channels
    // from all passing through zero together at x = 0.
    double xp = x + 64.0 * U(hh_hash(h ^ 0xa5a5a5u));
    double total = 0, sumsq = 0, mult = 1, amp = 1;
    for (int i = 0; i < 6; i++) {
        if (i >= 1 && !(mult * f <= limit))
            break;
        uint32_t hi = h + 1013u * (uint32_t)i;
        double p = xp * mult + 17.17 * i + 0.37 * i * i;
        int64_t n = floor64(p);
        double r = p - (double)n;
        int64_t n1 = (int64_t)((uint64_t)n + 1u);
        // Random slopes in -1..1 at the two neighbouring cell borders. The upper half of the cell
        // number enters the hash too, so the pattern does not repeat after 2^32 cells.
        double g0 = hh_hash(hh_hash(hi + hi32(n) * 0x9e3779b9u) ^ lo32(n)) * 2.0 / 4294967295.0 - 1;
        double g1 = hh_hash(hh_hash(hi + hi32(n1) * 0x9e3779b9u) ^ lo32(n1)) * 2.0 / 4294967295.0 - 1;
        // Each slope gives a ramp that is zero at its own border; the quintic blend below joins
        // them smoothly.
        double a = g0 * r;
        double b = g1 * (r - 1);
        double v = a + (b - a) * (r * r * r * (r * (6 * r - 15) + 10));
        total += v * amp;
        sumsq += amp * amp;
        // Slightly more than doubling keeps the cell borders of the octaves, where each is zero,
        // from falling on top of each other.
        mult *= 2.03;
        amp *= gain;
    }
    // Independent octaves add by their squares, so dividing by the root of the squared amplitudes
    // keeps the strength about level when the gain or the number of octaves changes.
    return total * 0.4 / (0.1402 * sqrt(sumsq));
}

// Adds one kick to the pose, so overlapping kicks sum. The zoom punch follows the full attack and
// decay, while shake and roll use half the attack and 0.55 of the decay and so die away sooner.
// The hash h fixes direction and roll sign, and must be the same in every frame of one hit.
void add_hit(HhPose *p, const HhSettings *s, uint32_t h, double tau, double strength)
{
    if (!(tau >= 0))
        return;  // both envelopes are 0 before the hit
    double a = s->attackMs * 0.001;
    double d = s->decayMs * 0.001;
    // The lower bound on the decay keeps a zero setting from dividing by zero.
    double ez = envelope(tau, a, fmax(d, 0.0001));
    double es = envelope(tau, 0.5 * a, fmax(0.55 * d, 0.0001));
    // Within 0.6 radians of the vertical axis, so a kick shakes mostly up and down.
    double theta = (U(h) - 0.5) * 1.2 + kPi / 2;
    // 6.5 swings per second. The sine is zero at tau = 0, so the shake starts without a jump even
    // when the envelope starts at 1.
    double k = es * strength * s->kickShake * sin(40.840704496667314 * tau);
    p->x += k * cos(theta);
    p->y += k * sin(theta);
    p->roll += ((h & 1u) ? 1.0 : -1.0) * es * strength * s->kickRoll *
               sin(31.41592653589793 * tau + 1.1);
    p->zoom += ez * strength * s->punchZoom;
}

// Camera pose at t seconds: x and y in percent of the frame height, roll in degrees, zoom in
// percent. Layers for drift, breath, walk, jitter, roll, zoom, bursts and kicks add up, and amount
// and axis factors scale the sum last. Nothing is remembered between calls, so frames, blur
// samples and rows may ask for poses in any order. curve may be null; curve kicks are then left
// out.
void hh_pose(HhPose *p, const HhSettings *s, const KickCurve *curve, double t)
{
    p->x = p->y = p->roll = p->zoom = 0;
    const double fps = s->fps > 1 ? s->fps : 24;
    // The seed is rounded, so 1 and 1.4 give the same motion, and wraps to 32 bits.
    const uint32_t base = (uint32_t)(uint64_t)round64(s->seed) * 7919u;
    // Motion time, scaled by speed. The kicks further down use t itself, so speed does not pull
    // them off the beat.
    const double u = (t + s->timeOffset) * s->speed;
    // Frames per unit of motion time, for the band limit in fbm: at 24 fps and speed 2 it is 12,
    // which lowers the limit to 5.4. The small bound avoids a division by zero at speed 0.
    const double m = fps / fmax(fabs(s->speed), 0.000001);
    const double g = clampd(s->roughness, 0, 1) * 0.25 + 0.5;
// Every channel passes its own salt so that the noises are unrelated. Changing a salt, or the way
// base is built, changes the motion of existing settings.
#define N(salt, xx, ff, gg) fbm(hh_hash(base + (uint32_t)(salt)), (xx), (ff), m, (gg))

    if (s->driftAmt != 0) {
        double f = s->driftFreq;
        p->x += s->driftAmt * N(5473856, u * f, f, g);
        p->y += 0.8 * s->driftAmt * N(5578585, u * f, f, g);
        p->roll += 0.15 * s->driftAmt * N(5683314, 0.8 * u * f, f, g);
    }
    if (s->breathAmt != 0 && s->breathRate > 0) {
        // Breath phase in radians: 14 breaths a minute make a cycle of about 4.3 s, and slow noise
        // shifts the phase so that the cycles are not all alike. Sway, roll and zoom read the same
        // phase at different offsets.
        double a = 2 * kPi * (0.12 * N(5788043, 0.07 * u, 0.07, 0.5) + s->breathRate * u / 60);
        double d = s->breathAmt * (1 + 0.25 * N(5892772, 0.05 * u, 0.05, 0.5));
        p->x += 0.25 * d * sin(a + 1.3);
        p->y += d * sin(a);
        p->roll += 0.08 * d * sin(a + 0.4);
        p->zoom += 0.3 * d * sin(a - 0.6);
    }
    if (s->walkAmt != 0 && s->stepRate > 0) {
        // Position counted in steps. sin(pi w) needs two steps for a cycle, a sway to the left and
        // to the right, while cos(2 pi w) bobs once per step.
        double w = 0.08 * N(5997501, 0.25 * u, 0.25, 0.5) + s->stepRate * u;
        double A = s->walkAmt * (1 + 0.2 * N(6102230, 0.3 * u, 0.3, 0.5));
        double k = clampd(s->stepImpact, 0, 1);
        double V = s->walkSway;
        double sn = sin(kPi * w + 0.3);
        double c = cos(2 * kPi * w);
        // Seconds since the last footfall: w = 3.5 at 1.8 steps a second gives 0.5 / 1.8, about
        // 0.28 s. The ring started by the footfall fades with a time constant of 0.05 s.
        double tau = (w - floor(w)) / s->stepRate;
        double ring = 0.25 * A * k * exp(-tau / 0.05);
        p->x += 0.6 * V * A * sn + 0.4 * ring * sin(69.11503837897544 * tau + 0.7);
        // stepImpact blends from a smooth cosine bob to |sin|, which turns sharply at each
        // footfall. 0.6366 is 2 / pi, the mean of |sin|; taking it off keeps the camera from
        // drifting to one side.
        p->y += A * ((1 - k) * (-0.5 * c) + k * (fabs(sin(kPi * w)) - 0.6366197723675814)) +
                ring * sin(81.68140899333463 * tau);
        p->roll += 0.5 * V * A * sn;
        p->zoom += -0.075 * A * c;
    }
    if (s->jitterAmt != 0) {
        double f = s->jitterFreq;
        // Jitter keeps at least this much of its high octaves, even at zero roughness.
        double gj = fmax(g, 0.62);
        p->x += s->jitterAmt * N(6206959, u * f, f, gj);
        p->y += s->jitterAmt * N(6311688, u * f, f, gj);
        p->roll += 0.3 * s->jitterAmt * N(6416417, 0.9 * u * f, f, gj);
    }
    if (s->rollAmt != 0)
        p->roll += s->rollAmt * N(6521146, u * s->rollFreq, s->rollFreq, g);
    if (s->zoomAmt != 0)
        p->zoom += s->zoomAmt * N(6625875, u * s->zoomFreq, s->zoomFreq, g);

    if (s->burstMode != 0 && s->burstRate > 0 && s->burstStrength != 0) {
        // Motion time is cut into slots of P seconds with one burst of D seconds in each. The
        // burst starts at random within the first P - D seconds, so it ends inside its slot and
        // one slot is all that has to be examined. At 4 bursts a minute and a length of 0.5 s, P
        // is 15 and the start lies 0 to 14.5 s into the slot.
        double P = 60 / s->burstRate;
        double D = fmin(0.9 * P, fmax(0.05, s->burstLen));
        int64_t k = floor64(u / P);
        // The hash depends on seed and slot, not on t, so each frame of a burst finds the same
        // start, kind and direction.
        uint32_t hb = hh_hash(hh_hash(base + 7463707u) ^ lo32(k));
        double start = (double)k * P + (P - D) * U(hb);
        double q = (u - start) / D;
        if (q >= 0 && q < 1) {
            // Mode 1 shakes, mode 3 picks by a hash bit per slot, and the remaining case is a
            // single shove.
            bool shake = s->burstMode == 1 || (s->burstMode == 3 && (hh_hash(hb + 7) & 1u));
            if (shake) {
                double sq = sin(kPi * q);
                // Squared sine: the shake begins and ends at zero strength with zero slope.
                double e = s->burstStrength * sq * sq;
                p->x += e * N(7568436, 7 * u, 7, 0.7);
                p->y += e * N(7673165, 7 * u, 7, 0.7);
                p->roll += 0.4 * e * N(7777894, 6 * u, 6, 0.7);
            } else {
                // The shove rises over the first 35 % of the burst and eases back over the other
                // 65 %, reaching 1 at q = 0.35.
                double E = q < 0.35 ? smooth5(q / 0.35) : 1 - smooth5((q - 0.35) / 0.65);
                // Within 0.3 radians of horizontal, turned round for half of the hashes, so shoves
                // go mostly left or right.
                double theta = 0.6 * (U(hh_hash(hb + 3)) - 0.5);
                if ((hh_hash(hb + 5) & 1u) == 0)
                    theta += kPi;
                p->x += s->burstStrength * E * cos(theta);
                p->y += s->burstStrength * E * sin(theta);
                double r = 0.15 * s->burstStrength * E;
                p->roll += (hh_hash(hb + 9) & 1u) == 0 ? -r : r;
            }
        }
    }

    // How long a kick is followed. After six decay times exp(-6), about 0.25 %, is left. An attack
    // of 15 ms and a decay of 220 ms give 1.335 s.
    const double window = (6 * s->decayMs + s->attackMs) * 0.001;
    if ((s->kickMode == 1 || s->kickMode == 3) && s->bpm > 0) {
        double c = t - s->beatOffset / fps;
        // Seconds between kicks: 120 bpm every 2 beats is 1 s. A non-positive interval counts as
        // one beat. The beat offset is in frames, hence the division by fps above.
        double P = (s->every > 0 ? s->every : 1) * 60 / s->bpm;
        int64_t n = floor64(c / P);
        // Walks back from the latest kick. Ages grow with i, so the first one outside the window
        // ends the loop, and at most eight kicks overlap. With P = 1 s and a window of 1.335 s,
        // one or two take part.
        for (int i = 0; i < 8; i++) {
            int64_t k = (int64_t)((uint64_t)n - (uint64_t)i);
            double age = c - (double)k * P;
            if (!(age <= window))
                break;
            add_hit(p, s, hh_hash(hh_hash(base + 8510997u) ^ lo32(k)), age, 1);
        }
    }
    if ((s->kickMode == 2 || s->kickMode == 3) && curve && curve->samples && curve->count >= 2 &&
        curve->step > 0 && window >= 0) {
        double a = s->attackMs * 0.001;
        double d = fmax(s->decayMs * 0.001, 0.0001);
        double best = 0, bestTau = 0;
        bool found = false;
        // Looks back through the window in curve steps for the moment whose level, weighted by the
        // envelope at its age, is largest, and treats it as one hit. The cap bounds the loop when
        // the step is tiny compared with the window.
        for (int j = 0; j < (1 << 20); j++) {
            double tau = j * curve->step;
            if (!(tau <= window))
                break;
            double v = curve_at(curve, t - tau) * envelope(tau, a, d);
            // Strictly greater, so among equal candidates the most recent one wins.
            if (!found || v > best) {
                best = v;
                bestTau = tau;
                found = true;
            }
        }
        if (found && best > 0.0001) {
            double strength = curve_at(curve, t - bestTau);
            // The hit is keyed by the frame number of its peak, so later frames that trace back to
            // the same peak frame get the same direction.
            int64_t frame = round64(fps * (t - bestTau));
            add_hit(p, s, hh_hash(hh_hash(base + 8615726u) ^ lo32(frame)), bestTau, strength);
        }
    }
#undef N
    p->x *= s->amount * s->axisX;
    p->y *= s->amount * s->axisY;
    p->roll *= s->amount * s->axisRoll;
    p->zoom *= s->amount * s->axisZoom;
}

// ---- automatic zoom -------------------------------------------------------

namespace {

// How much more zoom a pose needs to keep the source's edge out of view. The output corners, in
// units of the frame height, are mapped back into the source; the largest distance relative to the
// half size is returned, and 1 means a corner exactly on the border. At 16:9 with v = 1, a shift
// of 5 and no roll, the far corner lies at 0.9389 against h = 0.8889, which gives 1.056.
double requirement(const HhPose *P, double v, double h)
{
    // The same lower bound as in hh_xform, so that both work with one scale.
    double s = fmax((1 + P->zoom / 100) * v, 0.05);
    double r = P->roll * kPi / 180;
    double cr = cos(r), sr = sin(r);
    double need = 0;
    for (int k = 0; k < 4; k++) {
        double cx = (k & 1) ? h : -h;
        double cy = (k & 2) ? 0.5 : -0.5;
        double X = cx - P->x / 100, Y = cy - P->y / 100;
        double xp = (cr * X + sr * Y) / s;
        double yp = (-sr * X + cr * Y) / s;
        double f = fmax(fabs(xp) / h, 2 * fabs(yp));
        if (f > need)
            need = f;
    }
    return need;
}

// The long scan: poses at 0.125 i + 0.0371 s for i = 0 .. 1919.
constexpr int kLongScanPoses = 1920;
// Size of best[] below; the number of bands is capped to it before the run.
constexpr int kLongScanBands = 16;

// Shared by the bands of one scan. They read the first four fields and each writes its own slot of
// best, so no lock is needed.
struct LongScan {
    const HhSettings *s;
    double v, h;
    int nbands;
    double best[kLongScanBands];
};

// Pool callback. It starts from 1, so a band of calm poses cannot pull the zoom below 1, and
// passes no curve, which is why hh_auto_zoom removes the curve kicks from the settings first.
void long_scan_band(void *arg, int band)
{
    LongScan *scan = static_cast<LongScan *>(arg);
    int first, end;
    nr_pool_band(kLongScanPoses, scan->nbands, band, &first, &end);
    double best = 1;
    HhPose P;
    for (int i = first; i < end; i++) {
        hh_pose(&P, scan->s, nullptr, 0.125 * i + 0.0371);
        double f = requirement(&P, scan->v, scan->h);
        if (f > best)
            best = f;
    }
    scan->best[band] = best;
}

}  // namespace

// Zoom that hides the moving frame edge; 1 when another edge mode fills the border. The long scan
// covers 240 s and does not depend on t, so it gives all frames of a shot the same base value. A
// short scan round t then adds what the curve kicks and later times need. aspect here is width
// over height of the whole frame, not of a pixel. The extra zoom counts as already present and is
// not part of the result.
double hh_auto_zoom(const HhSettings *s, const KickCurve *curve, double aspect, double t)
{
    if (s->edgeMode != 0)
        return 1;
    double v = 1 + s->extraZoom / 100;
    double h = aspect / 2;
    if (!(h > 0))
        h = 0.5;
    // A copy without the curve: mode 2 loses its kicks, mode 3 keeps those on the beat. scan
    // points at this local, so the pool run must finish before the function returns.
    HhSettings ls = *s;
    if (ls.kickMode == 2)
        ls.kickMode = 0;
    else if (ls.kickMode == 3)
        ls.kickMode = 1;
    // The long scan is most of a render's serial setup: its poses are spread
    // over the pool, each band keeping its own largest requirement.  The
    // largest of those is the same value in any order.
    LongScan scan;
    scan.s = &ls;
    scan.v = v;
    scan.h = h;
    int nb = nr_pool_workers();
    if (nb > kLongScanBands)
        nb = kLongScanBands;
    for (int b = 0; b < nb; b++)
        scan.best[b] = 1;
    scan.nbands = nb;
    nr_pool_run(nb, long_scan_band, &scan);
    double factor = 1;
    for (int b = 0; b < nb; b++)
        if (scan.best[b] > factor)
            factor = scan.best[b];
    HhPose P;
    // Nine poses a quarter of a frame apart, from one frame before t to one after: at 24 fps q is
    // 96 and j = -4 is 1/24 s earlier.
    double q = s->fps > 1 ? 4 * s->fps : 96;
    for (int j = -4; j <= 4; j++) {
        hh_pose(&P, s, curve, t + j / q);
        double f = requirement(&P, v, h);
        if (f > factor)
            factor = f;
    }
    // A margin of 1.2 % over the sampled poses, as the moments between them are not tested: 1.05
    // becomes about 1.063.
    return factor * 1.012;
}

// ---- resampler ------------------------------------------------------------

double gLanczos[1538];

namespace {

pthread_once_t gLzOnce = PTHREAD_ONCE_INIT;

// Half of the symmetric three-lobe Lanczos kernel with 512 steps per pixel. Zero needs its own
// case because the formula is 0 / 0 there. The entries from 1536 on are zero, so reading entry i +
// 1 when interpolating stays inside the table.
void lz_fill()
{
    for (int i = 0; i < 1538; i++) {
        double x = i / 512.0;
        if (x < 1e-9)
            gLanczos[i] = 1;
        else if (x >= 3)
            gLanczos[i] = 0;
        else
            gLanczos[i] = 3 * sin(kPi * x) * sin(kPi * x / 3) / (kPi * kPi * x * x);
    }
}

}  // namespace

// Has to run before taps with filter 2. The once control lets several renders call it at the same
// time.
void lz_init()
{
    pthread_once(&gLzOnce, lz_fill);
}

namespace {

// The taps of one axis for filter FILTER (see weights()).
template <int FILTER>
inline void taps(double f, double *w, int *n, int *off)
{
    // Catmull-Rom cubic over four taps from one pixel to the left. At f = 0 the weights are 0, 1,
    // 0, 0, so an unmoved picture is reproduced; at f = 0.5 they are -0.0625, 0.5625, 0.5625,
    // -0.0625.
    if (FILTER == 1) {
        double f2 = f * f, f3 = f2 * f;
        w[0] = -0.5 * f3 + f2 - 0.5 * f;
        w[1] = 1.5 * f3 - 2.5 * f2 + 1;
        w[2] = -1.5 * f3 + 2 * f2 + 0.5 * f;
        w[3] = 0.5 * f3 - 0.5 * f2;
        *n = 4;
        *off = -1;
    } else if (FILTER == 2) {
        double sum = 0;
        for (int k = 0; k < 6; k++) {
            // Distance from tap k to the sample position in table steps: f = 0.25 with k = 2 gives
            // 128. Taps three pixels away or more weigh nothing.
            double q = fabs(f - (k - 2)) * 512;
            int i = (int)q;
            double v = 0;
            if (i < 1536)
                v = gLanczos[i] + (gLanczos[i + 1] - gLanczos[i]) * (q - i);
            w[k] = v;
            sum += v;
        }
        // Sampled Lanczos weights do not add up to exactly 1; without this division flat areas
        // would vary in brightness with f.
        if (sum != 0)
            for (int k = 0; k < 6; k++)
                w[k] /= sum;
        *n = 6;
        *off = -2;
    } else {
        w[0] = 1 - f;
        w[1] = f;
        *n = 2;
        *off = 0;
    }
}

}  // namespace

// Run-time choice of the templates above; a filter number other than 1 or 2 means linear.
void weights(int filter, double f, double *w, int *n, int *off)
{
    if (filter == 1)
        taps<1>(f, w, n, off);
    else if (filter == 2)
        taps<2>(f, w, n, off);
    else
        taps<0>(f, w, n, off);
}

// Maps an output pixel back to the source: sx = a x + b y + c and sy = d x + e y + f, both as
// pixel indices. aspect is the pixel's width to height; x is brought to square units before the
// rotation and back afterwards, so a roll does not shear the picture. The halves move from indices
// to pixel centres and back: a still pose with Z = 1 gives c = f = 0, the identity.
HhXform hh_xform(const HhPose *p, double Z, int W, int H, double aspect)
{
    double s = fmax((1 + p->zoom / 100) * Z, 0.05);
    double r = p->roll * kPi / 180;
    double cr = cos(r), sr = sin(r);
    double Tx = p->x * H / 100, Ty = p->y * H / 100;
    double X0 = (0.5 - W / 2.0) * aspect - Tx;
    double Y0 = (0.5 - H / 2.0) - Ty;
    HhXform x;
    x.a = cr / s;
    x.b = sr / (s * aspect);
    x.c = (cr * X0 + sr * Y0) / (s * aspect) + W / 2.0 - 0.5;
    x.d = -sr * aspect / s;
    x.e = cr / s;
    x.f = (-sr * X0 + cr * Y0) / s + H / 2.0 - 0.5;
    return x;
}

namespace {

inline double job_fps(const HhSettings *s)
{
    return s->fps > 1 ? s->fps : 24;
}

// Centres of count equal slices of the open shutter, in frames: four samples at h = 0.5 lie at
// -0.1875, -0.0625, 0.0625 and 0.1875. A single sample sits on the frame time.
inline double sample_offset(int i, int count, double h)
{
    return count <= 1 ? 0 : ((i + 0.5) / count - 0.5) * h;
}

// Rolling shutter in frames: row H - 1 is exposed half of the span before the frame time and row 0
// half after it. A one-row frame has no span, and the test avoids dividing by zero.
inline double row_time(double time, int y, int H, double rolling)
{
    if (H < 2)
        return time;
    return time + ((double)(H - 1 - y) / (H - 1) - 0.5) * rolling;
}

// Writes job->count transforms, so out needs that much room, and reads job->zoom, which must be
// set before. time is in frames and becomes seconds here.
void fill_xforms(const HhJob *job, double time, HhXform *out)
{
    const double fps = job_fps(job->s);
    HhPose P;
    for (int i = 0; i < job->count; i++) {
        hh_pose(&P, job->s, job->curve, (time + sample_offset(i, job->count, job->shutter)) / fps);
        out[i] = hh_xform(&P, job->zoom, job->W, job->H, job->aspect);
    }
}

// floor() of a source position as an int, kept far outside any frame for
// positions an int cannot hold (and for non-numbers).
inline int ifloor(double v)
{
    if (!(v > -1.0e8))
        return -100000000;
    if (v > 1.0e8)
        return 100000000;
    return (int)floor(v);
}

// Tap index under the edge mode; -1 drops the tap.
inline int edge_map(int i, int n, int mode)
{
    if (i >= 0 && i < n)
        return i;
    if (mode == 3)
        return -1;
    if (mode == 2)
        return i < 0 ? 0 : n - 1;
    // Any other mode mirrors with the border pixel repeated. For n = 4, index -1 becomes 7 and
    // then 0, index 4 becomes 3 and index 5 becomes 2. C's remainder is negative for a negative
    // index, hence the correction.
    int m = 2 * n;
    int r = i % m;
    if (r < 0)
        r += m;
    return r < n ? r : m - 1 - r;
}

// The taps' weights carry 2^-7 and the average gives it back, so that the
// float sums of the largest floats stay finite (the kernel does the same);
// for any other picture a power-of-two scale changes no bit.
const float kTapScale = 0.0078125f;
// Must stay the exact inverse of kTapScale, or the brightness changes.
const double kTapUnscale = 128.0;

// A source pixel's four components side by side (with 1 for the coverage of
// a three-component source), so that a tap weighs them in one set of lanes:
// each lane takes the same product and sum as its component alone would.
typedef float HhV4 __attribute__((vector_size(16)));

template <int SC>
inline HhV4 px4(const float *px)
{
    HhV4 v;
    if (SC == 4) {
        // memcpy, since a pixel need not start on a 16-byte boundary. The other branch reads three
        // floats, because a fourth could lie past the end of a three-component source.
        memcpy(&v, px, sizeof v);
    } else {
        v[0] = px[0];
        v[1] = px[1];
        v[2] = px[2];
        v[3] = 1.0f;
    }
    return v;
}

// One band of rows for filter FILTER and SC source components (3 or 4): the
// tap counts and the component count known, the tap loops unroll.
template <int FILTER, int SC>
void worker_t(HhJob *job)
{
    const int count = job->count;
    const int W = job->W, H = job->H, sc = SC, dc = job->dc;
    const int mode = job->s->edgeMode;
    HhXform *rowx = nullptr;
    // With a rolling shutter each row needs its own transforms, so the band owns a scratch array;
    // otherwise the bands share the read-only one in job->xf. If the allocation fails the band
    // writes no rows and reports through failed.
    if (job->rolling) {
        rowx = static_cast<HhXform *>(malloc(sizeof(HhXform) * (size_t)count));
        if (!rowx) {
            job->failed = 1;
            return;
        }
    }
    const double fr = job->flash;
    const double rr = 0.022 * H, cxp = 0.06 * H, cyp = 0.94 * H;
    for (int y = job->y0; y < job->y1; y++) {
        const HhXform *xf = job->xf;
        if (job->rolling) {
            fill_xforms(job, row_time(job->time, y, H, job->s->rolling), rowx);
            xf = rowx;
        }
        // Widened before the multiplication, so that row times stride cannot overflow an int.
        float *drow = job->dst + (ptrdiff_t)y * job->drs;
        for (int x = job->x0; x < job->x1; x++) {
            double acc[4] = {0, 0, 0, 0};
            for (int k = 0; k < count; k++) {
                const HhXform &T = xf[k];
                double sx = T.a * x + T.b * y + T.c;
                double sy = T.d * x + T.e * y + T.f;
                int ix = ifloor(sx), iy = ifloor(sy);
                double wx[6], wy[6];
                int nx, ny, ox, oy;
                taps<FILTER>(sx - ix, wx, &nx, &ox);
                taps<FILTER>(sy - iy, wy, &ny, &oy);
                int tx = ix + ox, ty = iy + oy;
                HhV4 s = {0.0f, 0.0f, 0.0f, 0.0f};  // r, g, b, coverage
                // With all taps inside the frame no index needs mapping. This path gives the same
                // sums as the one below and spares the edge tests.
                if (tx >= 0 && tx + nx <= W && ty >= 0 && ty + ny <= H) {
                    for (int j = 0; j < ny; j++) {
                        const float *srow = job->src + (ptrdiff_t)(ty + j) * job->srs;
                        for (int i = 0; i < nx; i++) {
                            const float w = (float)(wx[i] * wy[j]) * kTapScale;
                            s += w * px4<SC>(srow + (ptrdiff_t)(tx + i) * sc);
                        }
                    }
                } else {
                    for (int j = 0; j < ny; j++) {
                        int yy = edge_map(ty + j, H, mode);
                        // A dropped tap adds neither colour nor coverage, so beyond the frame in
                        // mode 3 the coverage falls towards 0 and the edge is blended by the
                        // filter.
                        if (yy < 0)
                            continue;
                        const float *srow = job->src + (ptrdiff_t)yy * job->srs;
                        for (int i = 0; i < nx; i++) {
                            int xx = edge_map(tx + i, W, mode);
                            if (xx < 0)
                                continue;
                            const float w = (float)(wx[i] * wy[j]) * kTapScale;
                            s += w * px4<SC>(srow + (ptrdiff_t)xx * sc);
                        }
                    }
                }
                for (int c = 0; c < 4; c++)
                    acc[c] += s[c];
            }
            // Averages over the motion samples and takes the tap scale out. The negative filter
            // lobes can overshoot, so coverage is clamped to 0..1, while colours keep their range
            // and are only held to finite floats.
            double out[4];
            for (int c = 0; c < 3; c++)
                out[c] = clampd(acc[c] / count * kTapUnscale, -FLT_MAX, FLT_MAX);
            out[3] = clampd(acc[3] / count * kTapUnscale, 0, 1);
            // Draws the beat dot, a disc of radius 0.022 H blended towards 1 by the flash
            // strength. The half pixel added to the distance from the rim softens the edge: a
            // pixel centre right on the rim is half covered. Coverage in out[3] stays as it was.
            if (fr > 0.003) {
                double dx = x + 0.5 - cxp, dy = y + 0.5 - cyp;
                double cov = clampd(rr - sqrt(dx * dx + dy * dy) + 0.5, 0, 1) * fr;
                for (int c = 0; c < 3; c++)
                    out[c] = out[c] * (1 - cov) + cov;
            }
            float *dp = drow + (ptrdiff_t)x * dc;
            for (int c = 0; c < dc; c++)
                dp[c] = (float)out[c];
        }
    }
    free(rowx);
}

// With more than five motion samples the filter drops to linear. hh_plan applies the same rule,
// and the two must agree for both paths to give the same picture.
void worker(HhJob *job)
{
    const int filter = job->count <= 5 ? job->s->filter : 0;
    const bool four = job->sc == 4;
    if (filter == 1)
        four ? worker_t<1, 4>(job) : worker_t<1, 3>(job);
    else if (filter == 2)
        four ? worker_t<2, 4>(job) : worker_t<2, 3>(job);
    else
        four ? worker_t<0, 4>(job) : worker_t<0, 3>(job);
}

// Pool callback: arg is the array of jobs, one per band.
void band_main(void *arg, int band)
{
    worker(static_cast<HhJob *>(arg) + band);
}

}  // namespace

// Fills everything in the job except the row range, which the caller sets. src and dst are stored
// and not read, so hh_plan may pass null. On success the transforms belong to the caller, who
// frees *xf; job->xf is a second pointer to the same memory. The zoom has to be known before the
// shutter test and the transforms, as both use it. Returns -1 if the allocation fails.
int hh_setup(HhJob *job, HhXform **xf, const float *src, int srs, int sc, float *dst,
             double aspect, double time, int drs, int dc, int W, int H, int x0, int x1,
             const HhSettings *s, const KickCurve *curve)
{
    *xf = nullptr;
    memset(job, 0, sizeof *job);
    if (!(aspect > 0))
        aspect = 1;
    const double fps = job_fps(s);
    job->src = src;
    job->srs = srs;
    job->sc = sc;
    job->dst = dst;
    job->drs = drs;
    job->dc = dc;
    job->W = W;
    job->H = H;
    job->aspect = aspect;
    job->cx = W / 2.0;
    job->cy = H / 2.0;
    job->x0 = x0;
    job->x1 = x1;
    job->s = s;
    job->curve = curve;
    job->time = time;
    // hh_auto_zoom wants the shape of the whole frame and a time in seconds. It leaves the extra
    // zoom out, so that is multiplied in here: 1.05 with 10 % extra gives 1.155.
    job->zoom = hh_auto_zoom(s, curve, W * aspect / H, time / fps) * (1 + s->extraZoom / 100);

    if (s->beatIndicator && (s->kickMode == 1 || s->kickMode == 3) && s->bpm > 0) {
        // Time since the last kick, by the same beat grid as in hh_pose. The flash is 1 on the
        // kick and about 0.37 after 0.08 s.
        double c = (time - s->beatOffset) / fps;
        double P = 60 / s->bpm * (s->every > 0 ? s->every : 1);
        double fl = c - floor(c / P) * P;
        job->flash = exp(-fl / 0.08);
        if (!(job->flash >= 0 && job->flash <= 1))
            job->flash = 0;
    }

    // Shutter angle as a fraction of a frame: 180 degrees is 0.5, and 360 is the most.
    double h = s->shutter < 0 ? 0 : fmin(s->shutter, 360) / 360;
    if (!(h >= 0))
        h = 0;
    job->shutter = h;

    int count = 1;
    // Chooses the number of motion samples from the distance the picture moves. The four frame
    // corners are followed through the opening, middle and closing of the shutter, and the longest
    // path in pixels counts. Going through the middle catches a movement that returns to where it
    // began.
    if (s->motionBlur && h > 0) {
        HhPose P[3];
        HhXform T[3];
        double ts[3] = {time - h / 2, time, time + h / 2};
        for (int i = 0; i < 3; i++) {
            hh_pose(&P[i], s, curve, ts[i] / fps);
            T[i] = hh_xform(&P[i], job->zoom, W, H, aspect);
        }
        double travel = 0;
        const double cxs[4] = {0, (double)W, 0, (double)W};
        const double cys[4] = {0, 0, (double)H, (double)H};
        for (int k = 0; k < 4; k++) {
            double px[3], py[3];
            for (int i = 0; i < 3; i++) {
                px[i] = T[i].a * cxs[k] + T[i].b * cys[k] + T[i].c;
                py[i] = T[i].d * cxs[k] + T[i].e * cys[k] + T[i].f;
            }
            double d = hypot(px[1] - px[0], py[1] - py[0]) + hypot(px[2] - px[1], py[2] - py[1]);
            if (d > travel)
                travel = d;
        }
        // Up to 0.35 pixels one sample is enough. Beyond that there is about one per 0.75 pixels:
        // a travel of 6 gives n = 8 and 9 samples, while 30 gives n = 40 and stops at a maxSamples
        // of 16. The comparison is done in double, so a huge travel is never cast to int. A moving
        // frame gets at least two samples.
        if (travel > 0.35) {
            int limit = s->maxSamples < 128 ? s->maxSamples : 128;
            if (limit < 1)
                limit = 1;
            double n = ceil(travel / 0.75);
            count = n < limit ? (int)n + 1 : limit;
            if (count < 2)
                count = 2;
        }
    }
    job->count = count;
    job->rolling = s->rolling > 0.0001;

    HhXform *t = static_cast<HhXform *>(malloc(sizeof(HhXform) * (size_t)count));
    if (!t)
        return -1;
    job->xf = t;
    fill_xforms(job, time, t);
    *xf = t;
    return 0;
}

// Renders the region x0..x1, y0..y1 on the pool. src and dst address the full frame even for a
// partial region, since rows and columns are indexed from 0. Returns 0 for an empty region too,
// and -1 for unusable arguments or a failed allocation; in the latter case some rows may already
// have been written.
int hh_render(const float *src, int srs, int sc, float *dst, int drs, int dc, double aspect,
              double time, int W, int H, int x0, int y0, int x1, int y1, const HhSettings *s,
              const KickCurve *curve, int threads)
{
    if (!src || !dst || !s || W < 1 || H < 1)
        return -1;
    if ((sc != 3 && sc != 4) || (dc != 3 && dc != 4))
        return -1;
    // Before any band starts, as the Lanczos taps read the table without a check.
    lz_init();
    if (x0 < 0)
        x0 = 0;
    if (y0 < 0)
        y0 = 0;
    if (x1 > W)
        x1 = W;
    if (y1 > H)
        y1 = H;
    if (x0 >= x1 || y0 >= y1)
        return 0;
    if (!(aspect > 0))
        aspect = 1;
    HhJob job;
    HhXform *xf = nullptr;
    if (hh_setup(&job, &xf, src, srs, sc, dst, aspect, time, drs, dc, W, H, x0, x1, s, curve) != 0)
        return -1;
    job.y0 = y0;
    job.y1 = y1;

    const int rows = y1 - y0;
    int n = threads;
    // Zero or a negative count means the size of the pool. The limits below keep at least one row
    // per band and no more bands than the array holds.
    if (n <= 0) {
        int np = nr_pool_workers();
        n = np > 16 ? 16 : np;
    }
    if (n > rows)
        n = rows;
    if (n < 1)
        n = 1;
    if (n > 16)
        n = 16;
    HhJob bands[16];
    // Each band gets a copy of the job with its own rows and failure flag; the copies share xf,
    // which is freed once after the run. Ten rows over three bands split into 0..3, 3..6 and
    // 6..10, without gap or overlap, and the wide product cannot overflow.
    for (int k = 0; k < n; k++) {
        bands[k] = job;
        bands[k].y0 = y0 + (int)((long long)k * rows / n);
        bands[k].y1 = y0 + (int)((long long)(k + 1) * rows / n);
        bands[k].failed = 0;
    }
    nr_pool_run(n, band_main, bands);  // band 0 on this thread
    int failed = 0;
    for (int k = 0; k < n; k++)
        failed |= bands[k].failed;
    free(xf);
    return failed ? -1 : 0;
}

// ---- GPU plan -------------------------------------------------------------

namespace {

// Shared by the bands of one plan. Each writes a separate range of rows, and failed is the one
// field that several may write.
struct PlanRows {
    const HhJob *job;
    const HhXform *xf;  // the frame-time transforms
    float *rows;
    double time;
    int failed;  // set by a band whose scratch could not be allocated
    int nbands;
};

// Rows of one band of the plan: {a, d, b y + c, e y + f} per sample.
void plan_band(void *arg, int band)
{
    PlanRows *pr = static_cast<PlanRows *>(arg);
    const HhJob &job = *pr->job;
    const int H = job.H, count = job.count;
    int first, end;
    nr_pool_band(H, pr->nbands, band, &first, &end);
    HhXform *rowx = nullptr;
    if (job.rolling) {
        rowx = static_cast<HhXform *>(malloc(sizeof(HhXform) * (size_t)count));
        if (!rowx) {
            // Atomic because bands may fail at the same time. They all store the same value, and
            // it is read after the run, so relaxed order is enough.
            __atomic_store_n(&pr->failed, 1, __ATOMIC_RELAXED);
            return;
        }
    }
    for (int y = first; y < end; y++) {
        const HhXform *t = pr->xf;
        if (job.rolling) {
            fill_xforms(&job, row_time(pr->time, y, H, job.s->rolling), rowx);
            t = rowx;
        }
        float *o = pr->rows + (size_t)y * count * 4;
        for (int k = 0; k < count; k++) {
            // The row's share is added in double before rounding to float, so a pixel needs just
            // o[0] x + o[2] and o[1] x + o[3] to get the position that worker_t computes.
            o[k * 4 + 0] = (float)t[k].a;
            o[k * 4 + 1] = (float)t[k].d;
            o[k * 4 + 2] = (float)(t[k].b * y + t[k].c);
            o[k * 4 + 3] = (float)(t[k].e * y + t[k].f);
        }
    }
    free(rowx);
}

}  // namespace

// Builds the table of H rows with count samples of four floats each, together with the settings
// for the resampler. The plan is cleared first, so after a failure rows is null and hh_plan_free
// may still be called. On success the caller owns the rows.
int hh_plan(int W, int H, const HhSettings *s, const KickCurve *curve, HhRowPlan *plan,
            double aspect, double time)
{
    memset(plan, 0, sizeof *plan);
    if (W <= 0 || H <= 0 || !s)
        return -1;
    if (!(aspect > 0))
        aspect = 1;
    lz_init();
    HhJob job;
    HhXform *xf = nullptr;
    if (hh_setup(&job, &xf, nullptr, 0, 4, nullptr, aspect, time, 0, 4, W, H, 0, W, s, curve) != 0)
        return -1;
    const int count = job.count;
    size_t n = (size_t)H * (size_t)count * 4;
    float *rows = static_cast<float *>(malloc(n * sizeof(float)));
    if (!rows) {
        free(xf);
        return -1;
    }
    // With the rolling shutter every row has poses of its own: the rows are
    // spread over the pool like the resampler's bands.
    PlanRows pr = {&job, xf, rows, time, 0, 1};
    // Without a rolling shutter the rows share one set of transforms and the work stays in a
    // single band.
    if (job.rolling) {
        int nb = nr_pool_workers();
        pr.nbands = nb < 16 ? nb : 16;
        if (pr.nbands > H)
            pr.nbands = H;
    }
    nr_pool_run(pr.nbands, plan_band, &pr);
    if (pr.failed) {
        free(rows);
        free(xf);
        return -1;
    }
    // Not before the run has ended, since the bands read these transforms.
    free(xf);
    plan->count = count;
    plan->filter = count <= 5 ? s->filter : 0;
    plan->edge = s->edgeMode;
    plan->flash = job.flash;
    plan->rows = rows;
    for (int i = 0; i < 1538; i++)
        plan->lanczos[i] = (float)gLanczos[i];
    return 0;
}

// Accepts null, and a second call does nothing, because rows is reset. The other fields keep their
// values.
void hh_plan_free(HhRowPlan *plan)
{
    if (!plan)
        return;
    free(plan->rows);
    plan->rows = nullptr;
}
