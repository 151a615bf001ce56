// NARV Handheld engine against a model of its formulas written out here: the
// gradient noise, punch-in hits, the pose of every motion term (sway,
// breathing, footsteps, jitter, roll, zoom, bursts, grid and Kick hits), the
// automatic zoom, the filter taps, the pose-to-pixel mapping, the blur
// samples and the beat flash of the setup, and rendered pixels.
#include "hh_core.h"
#include "hh_gpu.h"
#include "kHHKernelsMSL.h"
#include "nr.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const double kPi = 3.14159265358979323846;

// ---- the model --------------------------------------------------------------------

uint32_t H(uint32_t v)
{
    // An xor-shift and multiply mixer on 32 bits. Unsigned arithmetic wraps, and both multipliers
    // are odd, so no two inputs share a result; zero maps to zero. The constants and shifts must
    // equal the engine's, since one different bit changes every noise value and hit direction that
    // is compared.
    v ^= v >> 16;
    v *= 0x7feb352du;
    v ^= v >> 15;
    v *= 0x846ca68bu;
    v ^= v >> 16;
    return v;
}

// Divides by 2^32 - 1 rather than 2^32, so the range is closed: 0 gives 0 and 0xffffffff gives
// exactly 1.
double U(uint32_t h)
{
    return h / 4294967295.0;
}

// The cast through uint64_t keeps the two's complement bits of a negative cell number. For k = -1
// both lo32 and hi32 return 0xffffffff, so cells before time zero are hashed like the others.
uint32_t lo32(int64_t k)
{
    return (uint32_t)(uint64_t)k;
}

uint32_t hi32(int64_t k)
{
    return (uint32_t)((uint64_t)k >> 32);
}

// Sums up to six octaves of one-dimensional gradient noise at frequency ratio 2.03, with amplitude
// gain^i. The position x already contains the base frequency; f serves just to decide which
// octaves are kept. Dividing by the root of the summed squared amplitudes keeps the level
// comparable when octaves are dropped.
double m_fbm(uint32_t h, double x, double f, double m, double gain)
{
    // Octaves faster than 0.45 of the sampling rate m are left out. With m = 24 the limit is 10.8,
    // which is also the fallback for m of 1 or less. For f = 0.8 the octaves run at 0.8, 1.62,
    // 3.30 and 6.69; the next, 13.6, is over the limit, so four remain. Octave 0 is kept even when
    // f itself exceeds the limit.
    const double limit = m > 1 ? 0.45 * m : 10.8;
    const double xp = x + 64 * U(H(h ^ 0xa5a5a5u));
    double total = 0, sumsq = 0;
    for (int i = 0; i < 6; i++) {
        if (i >= 1 && !(pow(2.03, i) * f <= limit))
            break;
        const uint32_t hi = h + 1013u * i;
        // Gradient of lattice cell k, in -1..1. The high word is mixed in first and the low word
        // after another hash, so cell numbers beyond 32 bits still differ.
        auto grad = [&](int64_t k) {
            return H(H(hi + hi32(k) * 0x9e3779b9u) ^ lo32(k)) * 2.0 / 4294967295.0 - 1;
        };
        // The shift that grows with i keeps the lattice points of the octaves from lining up.
        // Without it all octaves would be zero together at xp = 0.
        double p = xp * pow(2.03, i) + 17.17 * i + 0.37 * i * i;
        int64_t n = (int64_t)floor(p);
        double r = p - n;
        // Each neighbour contributes its gradient times the signed distance to it, and the quintic
        // fade blends the two. At r = 0 the result is 0, so the noise passes through zero at the
        // lattice points.
        double a = grad(n) * r, b = grad(n + 1) * (r - 1);
        double v = a + (b - a) * r * r * r * (r * (6 * r - 15) + 10);
        double amp = pow(gain, i);
        total += v * amp;
        sumsq += amp * amp;
    }
    return total * 0.4 / (0.1402 * sqrt(sumsq));
}

// Hit envelope: an exponential decay times an exponential rise, divided by its own value at the
// peak time p = a ln(d / a + 1), so the maximum is 1 whatever the times are. For a = 0.02 and d =
// 0.2 the peak lies at 0.048 s. Below 0.5 ms of attack it is a plain decay that starts at 1, which
// also avoids dividing by a zero attack. The decay d must be positive; the callers clamp it.
double m_env(double tau, double a, double d)
{
    if (a < 0.0005)
        return exp(-tau / d);
    double p = a * log(d / a + 1);
    return exp(-tau / d) * (1 - exp(-tau / a)) / (exp(-p / d) * (1 - exp(-p / a)));
}

// Adds one hit of age tau and strength s to the pose, so several hits can overlap. A hit that lies
// in the future adds nothing.
void m_hit(HhPose *P, const HhSettings &S, uint32_t h, double tau, double s)
{
    if (tau < 0)
        return;
    double a = S.attackMs * 0.001, d = S.decayMs * 0.001;
    // Zoom follows the full attack and decay, while shake and roll use half the attack and 0.55 of
    // the decay and so die away sooner. The lower bound of 0.0001 s lets a decay of 0 ms through
    // m_env without a division by zero.
    double Ez = m_env(tau, a, std::max(d, 0.0001));
    double Es = m_env(tau, 0.5 * a, std::max(0.55 * d, 0.0001));
    // The shake axis lies within 0.6 rad of vertical, chosen by the hash. The shake swings at 6.5
    // Hz and the roll at 5 Hz; the lowest bit of the same hash picks the side of the roll.
    double th = (U(h) - 0.5) * 1.2 + kPi / 2;
    double k = Es * s * S.kickShake * sin(13 * kPi * tau);
    P->x += k * cos(th);
    P->y += k * sin(th);
    P->roll += ((h & 1) ? 1 : -1) * Es * s * S.kickRoll * sin(10 * kPi * tau + 1.1);
    P->zoom += Ez * s * S.punchZoom;
}

// Reads the curve with linear interpolation and holds the end samples outside its range. With
// start 0.1 and step 1/24, T = 0.1625 gives r = 1.5, halfway between samples 1 and 2. The end test
// is done in double before the cast to int, so a very late time neither overflows the index nor
// reads samples[count].
double m_curve(const KickCurve &c, double T)
{
    double r = (T - c.start) / c.step;
    if (r <= 0)
        return c.samples[0];
    double fl = floor(r);
    if (fl >= c.count - 1)
        return c.samples[c.count - 1];
    int i = (int)fl;
    return c.samples[i] + (c.samples[i + 1] - c.samples[i]) * (r - fl);
}

// Quintic ease from 0 to 1 with the input clamped to that range; S5(0.5) is 0.5. Its slope is zero
// at both ends, so pieces joined there have no kink.
double S5(double z)
{
    z = std::min(std::max(z, 0.0), 1.0);
    return z * z * z * (z * (6 * z - 15) + 10);
}

// Reference pose at t seconds: x and y in percent of the frame height, roll in degrees, zoom in
// percent. The terms are added independently, and each noise call has its own salt, so switching
// one term off leaves the others unchanged. The salts, rates and weights have to match the engine
// exactly.
HhPose m_pose(const HhSettings &S, const KickCurve *curve, double t)
{
    HhPose P = {0, 0, 0, 0};
    const double fps = S.fps > 1 ? S.fps : 24;
    const uint32_t base = (uint32_t)llround(S.seed) * 7919u;
    // Motion time u carries the time offset and the speed. The hits further down use t itself, so
    // beats stay on the grid when the speed changes.
    const double u = (t + S.timeOffset) * S.speed;
    // Frames per unit of motion time, the sampling rate that m_fbm needs. At 24 fps and speed 2 it
    // is 12, so the octave limit falls to 5.4. The lower bound covers a speed of 0.
    const double m = fps / std::max(fabs(S.speed), 0.000001);
    // Roughness 0..1 becomes an octave gain of 0.5..0.75; values outside are clamped first.
    const double g = std::min(std::max(S.roughness, 0.0), 1.0) * 0.25 + 0.5;
    auto N = [&](uint32_t salt, double x, double f, double gain) {
        return m_fbm(H(base + salt), x, f, m, gain);
    };
    if (S.driftAmt != 0) {
        double f = S.driftFreq;
        P.x += S.driftAmt * N(5473856, u * f, f, g);
        P.y += 0.8 * S.driftAmt * N(5578585, u * f, f, g);
        // Roll samples the noise at 0.8 of the rate but still passes the unscaled f, so it keeps
        // the same octaves as x and y. The jitter roll does likewise with 0.9.
        P.roll += 0.15 * S.driftAmt * N(5683314, 0.8 * u * f, f, g);
    }
    if (S.breathAmt != 0 && S.breathRate > 0) {
        // The phase counts breaths per minute and wanders by slow noise, and the depth d is
        // modulated by a second noise. All four outputs share this phase with fixed offsets, so
        // they move as one breath.
        double a = 2 * kPi * (0.12 * N(5788043, 0.07 * u, 0.07, 0.5) + S.breathRate * u / 60);
        double d = S.breathAmt * (1 + 0.25 * N(5892772, 0.05 * u, 0.05, 0.5));
        P.x += 0.25 * d * sin(a + 1.3);
        P.y += d * sin(a);
        P.roll += 0.08 * d * sin(a + 0.4);
        P.zoom += 0.3 * d * sin(a - 0.6);
    }
    if (S.walkAmt != 0 && S.stepRate > 0) {
        // w counts steps, with a little noise in the rhythm. The sway s needs two steps for a full
        // cycle, one to each side, while c completes a cycle per step.
        double w = 0.08 * N(5997501, 0.25 * u, 0.25, 0.5) + S.stepRate * u;
        double A = S.walkAmt * (1 + 0.2 * N(6102230, 0.3 * u, 0.3, 0.5));
        double k = std::min(std::max(S.stepImpact, 0.0), 1.0), V = S.walkSway;
        double s = sin(kPi * w + 0.3), c = cos(2 * kPi * w);
        // Time since the last footfall, taken from the fraction of w. It drives a ringing that
        // restarts at every whole step and decays with a time constant of 50 ms.
        double tau = (w - floor(w)) / S.stepRate;
        double ring = 0.25 * A * k * exp(-tau / 0.05);
        P.x += 0.6 * V * A * s + 0.4 * ring * sin(2 * kPi * 11 * tau + 0.7);
        // Step impact k blends a smooth cosine bob into a |sin| bounce with a sharp turn at each
        // footfall. Subtracting 2 / pi, the mean of |sin|, keeps the bounce from shifting the
        // picture vertically. The ringing is added on top, already scaled by k.
        P.y += A * ((1 - k) * (-0.5 * c) + k * (fabs(sin(kPi * w)) - 2 / kPi)) +
               ring * sin(2 * kPi * 13 * tau);
        P.roll += 0.5 * V * A * s;
        P.zoom += -0.075 * A * c;
    }
    if (S.jitterAmt != 0) {
        // Jitter uses an octave gain of at least 0.62, so low roughness settings stop affecting
        // it.
        double f = S.jitterFreq, gj = std::max(g, 0.62);
        P.x += S.jitterAmt * N(6206959, u * f, f, gj);
        P.y += S.jitterAmt * N(6311688, u * f, f, gj);
        P.roll += 0.3 * S.jitterAmt * N(6416417, 0.9 * u * f, f, gj);
    }
    if (S.rollAmt != 0)
        P.roll += S.rollAmt * N(6521146, u * S.rollFreq, S.rollFreq, g);
    if (S.zoomAmt != 0)
        P.zoom += S.zoomAmt * N(6625875, u * S.zoomFreq, S.zoomFreq, g);
    if (S.burstMode != 0 && S.burstRate > 0 && S.burstStrength != 0) {
        double Pd = 60 / S.burstRate;
        // Time is cut into slots of Pd seconds holding one burst each, and the length is held
        // between 0.05 s and 0.9 of the slot. With a rate of 30 the slot is 2 s, so a length of 5
        // becomes 1.8.
        double D = std::min(0.9 * Pd, std::max(0.05, S.burstLen));
        int64_t k = (int64_t)floor(u / Pd);
        uint32_t hb = H(H(base + 7463707) ^ lo32(k));
        // The burst starts at a hashed place in the part of the slot it does not fill. It
        // therefore ends inside its slot, and looking at the current slot k alone is enough.
        double start = k * Pd + (Pd - D) * U(hb);
        double q = (u - start) / D;
        if (q >= 0 && q < 1) {
            // Mode 1 gives shakes and mode 2 whip pans; in mode 3 a hash bit of the slot decides,
            // so the choice stays fixed for the whole burst.
            bool shake = S.burstMode == 1 || (S.burstMode == 3 && (H(hb + 7) & 1));
            if (shake) {
                // A sin squared window brings the shake in from zero and back to zero, so the
                // burst has no jump at either end.
                double e = S.burstStrength * sin(kPi * q) * sin(kPi * q);
                P.x += e * N(7568436, 7 * u, 7, 0.7);
                P.y += e * N(7673165, 7 * u, 7, 0.7);
                P.roll += 0.4 * e * N(7777894, 6 * u, 6, 0.7);
            } else {
                // The whip reaches its full offset at 35 % of the burst and returns over the other
                // 65 %. Both branches give 1 at q = 0.35, so they meet without a step.
                double E = q < 0.35 ? S5(q / 0.35) : 1 - S5((q - 0.35) / 0.65);
                // The direction lies within 0.3 rad of horizontal, and a second hash bit turns it
                // to the opposite side.
                double th = 0.6 * (U(H(hb + 3)) - 0.5) + ((H(hb + 5) & 1) == 0 ? kPi : 0);
                P.x += S.burstStrength * E * cos(th);
                P.y += S.burstStrength * E * sin(th);
                P.roll += ((H(hb + 9) & 1) == 0 ? -1 : 1) * 0.15 * S.burstStrength * E;
            }
        }
    }
    // Lifetime of a hit in seconds. With the default 15 ms attack and 220 ms decay it is 1.335 s.
    const double W = (6 * S.decayMs + S.attackMs) * 0.001;
    if ((S.kickMode == 1 || S.kickMode == 3) && S.bpm > 0) {
        // Grid time: the beat offset is given in frames and converted to seconds here. n below is
        // the newest hit at or before this time, so ages are never negative apart from rounding.
        double c = t - S.beatOffset / fps;
        double Pd = (S.every > 0 ? S.every : 1) * 60 / S.bpm;
        int64_t n = (int64_t)floor(c / Pd);
        // Walks back from the newest hit over at most eight. Ages grow with i, so the first one
        // past the window ends the loop. The comparison is strict: an age equal to W still counts.
        for (int i = 0; i < 8; i++) {
            double age = c - (n - i) * Pd;
            if (age > W)
                break;
            m_hit(&P, S, H(H(base + 8510997) ^ lo32(n - i)), age, 1);
        }
    }
    // Peak hold for the Kick curve: searches back through the window for the time whose level
    // times envelope is largest, and plays one hit from there. The curve step must be positive for
    // the loop to end. At least two samples are required.
    if ((S.kickMode == 2 || S.kickMode == 3) && curve && curve->count >= 2 && W >= 0) {
        double a = S.attackMs * 0.001, d = std::max(S.decayMs * 0.001, 0.0001);
        double best = m_curve(*curve, t) * m_env(0, a, d), bestTau = 0;
        for (int j = 1; j * curve->step <= W; j++) {
            double tau = j * curve->step;
            double v = m_curve(*curve, t - tau) * m_env(tau, a, d);
            // The strict comparison keeps the more recent time when two candidates tie, starting
            // from age 0. With an attack of 0.5 ms or more the envelope at age 0 is 0, so a rising
            // level counts a little later.
            if (v > best) {
                best = v;
                bestTau = tau;
            }
        }
        if (best > 0.0001) {
            // The hit receives the plain curve level, since m_hit applies the envelope itself;
            // passing best would apply it twice. Hashing the frame in which the hit began, not the
            // current one, keeps direction and roll side steady while it decays.
            double strength = m_curve(*curve, t - bestTau);
            int64_t frame = llround(fps * (t - bestTau));
            m_hit(&P, S, H(H(base + 8615726) ^ lo32(frame)), bestTau, strength);
        }
    }
    // Amount and the axis factors come last and scale hits and bursts along with the noise terms.
    // Amount 0 gives the rest pose.
    P.x *= S.amount * S.axisX;
    P.y *= S.amount * S.axisY;
    P.roll *= S.amount * S.axisRoll;
    P.zoom *= S.amount * S.axisZoom;
    return P;
}

// Settings with every motion term off.
HhSettings still()
{
    HhSettings s;
    hh_defaults(&s);
    // Amounts of zero disable the terms, while rates, axis factors and the seed of 1 keep their
    // defaults. A test can then turn on one term by setting its own fields.
    s.breathAmt = s.driftAmt = s.walkAmt = s.jitterAmt = s.rollAmt = s.zoomAmt = 0;
    s.kickMode = 0;
    s.burstMode = 0;
    return s;
}

void expect_pose(const HhPose &got, const HhPose &want, const std::string &what)
{
    // The tolerance is absolute for small values and relative for large ones through 1 + |want|.
    // It leaves room for rounding but not for a differing constant.
    const double tol = 1e-9;
    EXPECT_NEAR(got.x, want.x, tol * (1 + fabs(want.x))) << what;
    EXPECT_NEAR(got.y, want.y, tol * (1 + fabs(want.y))) << what;
    EXPECT_NEAR(got.roll, want.roll, tol * (1 + fabs(want.roll))) << what;
    EXPECT_NEAR(got.zoom, want.zoom, tol * (1 + fabs(want.zoom))) << what;
}

// ---- settings ------------------------------------------------------------------------

TEST(HhFormula, DefaultsAndPresetRows)
{
    HhSettings s;
    // Filling the struct with a pattern first makes a compared field that hh_defaults fails to
    // write show up as a wrong value.
    memset(&s, 0x5a, sizeof s);
    hh_defaults(&s);
    const double want[] = {1, 1, 1, 0, 0.3, 0.35, 14, 0.5, 0.12, 0, 1.8, 0.6, 0.3, 0.04, 9, 0.25,
                           0.1, 0.3, 0.08, 1, 1, 1, 1};
    const double got[] = {s.amount,     s.speed,     s.seed,      s.timeOffset, s.roughness,
                          s.breathAmt,  s.breathRate, s.driftAmt, s.driftFreq,  s.walkAmt,
                          s.stepRate,   s.walkSway,  s.stepImpact, s.jitterAmt, s.jitterFreq,
                          s.rollAmt,    s.rollFreq,  s.zoomAmt,   s.zoomFreq,   s.axisX,
                          s.axisY,      s.axisRoll,  s.axisZoom};
    for (size_t i = 0; i < sizeof want / sizeof want[0]; i++)
        EXPECT_EQ(got[i], want[i]) << "field " << i;
    EXPECT_EQ(s.kickMode, 0);
    EXPECT_EQ(s.bpm, 120);
    EXPECT_EQ(s.every, 2);
    EXPECT_EQ(s.beatOffset, 0);
    EXPECT_EQ(s.punchZoom, 5);
    EXPECT_EQ(s.kickShake, 0.6);
    EXPECT_EQ(s.kickRoll, 0.5);
    EXPECT_EQ(s.attackMs, 15);
    EXPECT_EQ(s.decayMs, 220);
    EXPECT_EQ(s.beatIndicator, 0);
    EXPECT_EQ(s.burstMode, 0);
    EXPECT_EQ(s.burstRate, 4);
    EXPECT_EQ(s.burstLen, 0.5);
    EXPECT_EQ(s.burstStrength, 2);
    EXPECT_EQ(s.motionBlur, 1);
    EXPECT_EQ(s.shutter, 180);
    EXPECT_EQ(s.maxSamples, 16);
    EXPECT_EQ(s.rolling, 0);
    EXPECT_EQ(s.edgeMode, 0);
    EXPECT_EQ(s.extraZoom, 0);
    EXPECT_EQ(s.filter, 1);
    EXPECT_EQ(s.fps, 24);

    // Three preset rows, every value.
    struct Row {
        // The 27 values follow the order of the array g below; both have to change together.
        int preset;
        double v[27];
    };
    const Row rows[] = {
        {5, {0.65, 0.4, 22, 1.6, 0.35, 1.8, 2.6, 0.5, 0.7, 0.25, 12, 1.4, 0.4, 0.6, 0.2, 0, 120,
             2, 5, 0.6, 0.5, 15, 220, 1, 6, 0.6, 1.5}},
        {9, {0.45, 0.3, 16, 0.9, 0.2, 0, 1.8, 0.6, 0.3, 0.15, 11, 0.6, 0.2, 0.3, 0.1, 1, 140, 1, 9,
             1.6, 1.2, 10, 300, 2, 4, 0.45, 8}},
        {11, {0.7, 0.6, 28, 1, 0.4, 0, 1.8, 0.6, 0.3, 0.35, 9, 0.9, 0.3, 0.4, 0.2, 0, 120, 2, 5,
              0.6, 0.5, 15, 220, 2, 5, 0.35, 6}},
        {12, {0.1, 1.2, 7, 0.6, 0.15, 0, 1.8, 0.6, 0.3, 0.02, 9, 2.5, 0.09, 0.3, 0.06, 0, 120, 2,
              5, 0.6, 0.5, 15, 220, 0, 4, 0.5, 2}},
    };
    for (const Row &r : rows) {
        HhSettings p;
        hh_defaults(&p);
        hh_apply_preset(&p, r.preset);
        const double g[27] = {p.roughness, p.breathAmt, p.breathRate, p.driftAmt, p.driftFreq,
                              p.walkAmt,   p.stepRate,  p.walkSway,   p.stepImpact, p.jitterAmt,
                              p.jitterFreq, p.rollAmt,  p.rollFreq,   p.zoomAmt,  p.zoomFreq,
                              (double)p.kickMode, p.bpm, p.every,     p.punchZoom, p.kickShake,
                              p.kickRoll,  p.attackMs,  p.decayMs,    (double)p.burstMode,
                              p.burstRate, p.burstLen,  p.burstStrength};
        for (int i = 0; i < 27; i++)
            EXPECT_EQ(g[i], r.v[i]) << "preset " << r.preset << " value " << i;
        EXPECT_EQ(p.amount, 1);  // a preset leaves the other fields
        EXPECT_EQ(p.shutter, 180);
    }
    // Custom and numbers outside 1..12 write nothing.
    HhSettings a, b;
    hh_defaults(&a);
    b = a;
    // 0, 13 and -1 lie on both sides of the valid range. The comparison covers the whole struct,
    // so a write to any field would be seen.
    hh_apply_preset(&b, 0);
    hh_apply_preset(&b, 13);
    hh_apply_preset(&b, -1);
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
}

// A grid hit exactly at the end of its window still counts (age equal to
// (6 decay + attack) / 1000); a Kick curve read past its last sample holds
// the last sample.
TEST(HhFormula, HitWindowEdgeAndCurveEnd)
{
    HhSettings s = still();
    s.kickMode = 1;
    s.bpm = 60;
    s.every = 1;
    s.decayMs = 100;
    s.attackMs = 400;  // window 1 s, hit period 1 s
    s.punchZoom = 5;
    s.kickShake = 1;
    s.kickRoll = 1;
    HhPose got, want;
    // With a window of 1 s the hits at 3 s and 2 s count, and the one at 1 s has age 2 and is
    // dropped.
    hh_pose(&got, &s, nullptr, 3.0);  // hits at ages 0 and exactly 1
    want = m_pose(s, nullptr, 3.0);
    expect_pose(got, want, "window edge");
    HhPose one = {0, 0, 0, 0};
    m_hit(&one, s, H(H(7919 + 8510997) ^ 3), 0, 1);  // the hit of age 0 alone
    // At age 0 with a 400 ms attack the zoom envelope is still 0, so the zoom in got comes from
    // the hit of age 1, about 0.0025. Were that hit dropped, the two values would be equal.
    EXPECT_GT(fabs(got.zoom - one.zoom), 1e-6);

    // 120 samples and a sentinel after them that must never be read.
    std::vector<float> v(121, 0.0f);
    for (int i = 100; i < 120; i++)
        v[i] = 0.8f;
    v[120] = 50;
    KickCurve c = {0.1, 1 / 24.0, 120, v.data()};
    s = still();
    s.kickMode = 2;
    s.punchZoom = 3;
    s.attackMs = 5;
    s.decayMs = 80;
    // The last sample lies at 0.1 + 119 / 24 = 5.06 s, so nearly all these times are past the end.
    // The held level 0.8 with a punch of 3 keeps the zoom below 2.4 or so, whereas the sentinel 50
    // would break the limit of 3.01.
    for (double t = 5.0; t < 7.0; t += 0.0371) {
        hh_pose(&got, &s, &c, t);
        expect_pose(got, m_pose(s, &c, t), "past the curve, t " + std::to_string(t));
        EXPECT_LT(got.zoom, 3.01);
    }
}

TEST(HhFormula, PlanRefusesAnEmptyFrame)
{
    HhSettings s;
    hh_defaults(&s);
    HhRowPlan plan;
    // Zero width, zero height and null settings must each be refused with -1. The plan is freed
    // only after the call that succeeds.
    EXPECT_EQ(hh_plan(0, 10, &s, nullptr, &plan, 1, 0), -1);
    EXPECT_EQ(hh_plan(10, 0, &s, nullptr, &plan, 1, 0), -1);
    EXPECT_EQ(hh_plan(10, 10, nullptr, nullptr, &plan, 1, 0), -1);
    ASSERT_EQ(hh_plan(16, 9, &s, nullptr, &plan, 1, 0), 0);
    EXPECT_GE(plan.count, 1);
    hh_plan_free(&plan);
}

// ---- noise and hits -----------------------------------------------------------------

TEST(HhFormula, NoiseOctaves)
{
    struct Case {
        double x, f, m, gain;
    };
    // The cases cover different octave counts and both signs of x: 0.12 at m = 24 keeps all six
    // octaves, 3 at m = 120 keeps five and 9 at m = 24 keeps one. The rows with m = 0.5 and m = 1
    // take the fixed limit, and f = 11 exceeds it, leaving octave 0 alone.
    const Case cases[] = {
        {0.3, 0.12, 24, 0.5},   {17.9, 0.8, 24, 0.75},  {-5.2, 9, 24, 0.62},
        {123.45, 3, 120, 0.6},  {2.5, 0.05, 0.5, 0.5},  {1e4, 11, 1, 0.7},
        {0.0, 0.2, 2400, 0.55}, {-77.7, 2.7, 24, 0.7},
    };
    for (uint32_t h : {1u, 7919u, 0xdeadbeefu})
        for (const Case &c : cases) {
            double want = m_fbm(h, c.x, c.f, c.m, c.gain);
            EXPECT_NEAR(fbm(h, c.x, c.f, c.m, c.gain), want, 1e-12 * (1 + fabs(want)))
                << h << " x " << c.x << " f " << c.f;
        }
}

TEST(HhFormula, PunchInHits)
{
    struct Case {
        double attack, decay, shake, roll, zoom, tau, strength;
        uint32_t h;
    };
    // Among the rows are an attack short enough for the plain decay, a decay of 0 that must be
    // clamped, a strength above 1 and a negative age that must leave the pose alone.
    const Case cases[] = {
        {15, 220, 0.6, 0.5, 5, 0.0, 1, 12345},    {15, 220, 0.6, 0.5, 5, 0.02, 1, 12346},
        {15, 220, 0.6, 0.5, 5, 0.3, 0.7, 99},     {0.2, 300, 1.6, 1.2, 9, 0.01, 1, 7},
        {40, 100, 1, 1, 3, 0.05, 2, 0xffffffffu}, {10, 0, 1, 1, 3, 0.001, 1, 4},
        {15, 220, 0.6, 0.5, 5, -0.01, 1, 5},
    };
    for (const Case &c : cases) {
        HhSettings s = still();
        s.attackMs = c.attack;
        s.decayMs = c.decay;
        s.kickShake = c.shake;
        s.kickRoll = c.roll;
        s.punchZoom = c.zoom;
        // Starting from a pose that is not zero shows that a hit adds to it instead of overwriting
        // it.
        HhPose got = {0.1, -0.2, 0.3, 0.4}, want = got;
        add_hit(&got, &s, c.h, c.tau, c.strength);
        m_hit(&want, s, c.h, c.tau, c.strength);
        expect_pose(got, want, "tau " + std::to_string(c.tau));
    }
    // The zoom envelope peaks at exactly 1 at p = a ln(d / a + 1).
    HhSettings s = still();
    s.attackMs = 20;
    s.decayMs = 200;
    s.punchZoom = 1;
    HhPose P = {0, 0, 0, 0};
    add_hit(&P, &s, 2, 0.02 * log(11.0), 1);
    EXPECT_NEAR(P.zoom, 1.0, 1e-12);
    // Attack below 0.5 ms: full strength at once.
    s.attackMs = 0.4;
    P = {0, 0, 0, 0};
    add_hit(&P, &s, 2, 0, 1);
    EXPECT_NEAR(P.zoom, 1.0, 1e-12);
}

// ---- poses ----------------------------------------------------------------------------

TEST(HhFormula, PoseOfEveryPresetAndTerm)
{
    const double times[] = {0, 0.37, 1.5, 4.04, 12.3, 61.7, 239.9};
    // Starts at 1 because preset 0 writes nothing. Speed, time offset, axis factors and amount
    // vary with the preset number, so these shared factors are tested together with the combined
    // terms.
    for (int p = 1; p < kHhPresetCount; p++) {
        HhSettings s;
        hh_defaults(&s);
        hh_apply_preset(&s, p);
        s.seed = 1 + p * 3;
        s.speed = p % 3 == 0 ? 1.7 : 1;
        s.timeOffset = p % 4 == 0 ? 2.5 : 0;
        s.axisX = p % 2 ? 1 : 0.5;
        s.axisRoll = p % 5 == 0 ? 2 : 1;
        s.amount = p == 6 ? 1.4 : 1;
        for (double t : times) {
            HhPose got;
            hh_pose(&got, &s, nullptr, t);
            expect_pose(got, m_pose(s, nullptr, t),
                        std::string(hh_preset_names[p]) + " t " + std::to_string(t));
        }
    }
    // One term at a time, at many times (so that its details show).
    struct Term {
        const char *name;
        void (*set)(HhSettings *);
    };
    const Term terms[] = {
        {"sway", [](HhSettings *s) { s->driftAmt = 1.3, s->driftFreq = 0.4, s->roughness = 0.9; }},
        {"breathing", [](HhSettings *s) { s->breathAmt = 0.8, s->breathRate = 20; }},
        {"footsteps", [](HhSettings *s) {
             s->walkAmt = 1.2, s->stepRate = 2.2, s->walkSway = 0.7, s->stepImpact = 0.6;
         }},
        {"hard steps", [](HhSettings *s) {
             // The impact of 1.4 has to be clamped to 1, which leaves only the |sin| bounce.
             s->walkAmt = 1, s->stepRate = 1.5, s->walkSway = 0.2, s->stepImpact = 1.4;
         }},
        {"jitter", [](HhSettings *s) { s->jitterAmt = 0.5, s->jitterFreq = 9, s->roughness = 0.2; }},
        {"roll", [](HhSettings *s) { s->rollAmt = 2, s->rollFreq = 0.3; }},
        {"zoom", [](HhSettings *s) { s->zoomAmt = 1.5, s->zoomFreq = 0.2; }},
        {"shake bursts", [](HhSettings *s) {
             s->burstMode = 1, s->burstRate = 20, s->burstLen = 1.2, s->burstStrength = 3;
         }},
        {"whip pans", [](HhSettings *s) {
             s->burstMode = 2, s->burstRate = 25, s->burstLen = 0.9, s->burstStrength = 6;
         }},
        {"mixed bursts", [](HhSettings *s) {
             s->burstMode = 3, s->burstRate = 30, s->burstLen = 5, s->burstStrength = 2;
         }},
        {"grid hits", [](HhSettings *s) {
             s->kickMode = 1, s->bpm = 128, s->every = 0.5, s->beatOffset = 3, s->attackMs = 12;
             s->decayMs = 250, s->punchZoom = 6, s->kickShake = 1.1, s->kickRoll = 0.8;
         }},
        {"grid hits, plain decay", [](HhSettings *s) {
             // Mode 3 without a curve leaves the grid hits alone. An interval of 0 is treated as
             // one beat, and the 0.2 ms attack selects the plain decay.
             s->kickMode = 3, s->bpm = 90, s->every = 0, s->attackMs = 0.2, s->decayMs = 400;
             s->punchZoom = 4, s->kickShake = 0.5, s->kickRoll = 0.5, s->fps = 30;
         }},
    };
    for (const Term &term : terms) {
        HhSettings s = still();
        s.seed = 42;
        term.set(&s);
        for (int i = 0; i < 400; i++) {
            // The step of 0.0517 s is no multiple of a frame, so the 400 times up to 20.6 s fall
            // at many different phases of steps, bursts and beats.
            double t = 0.0173 + i * 0.0517;
            HhPose got;
            hh_pose(&got, &s, nullptr, t);
            expect_pose(got, m_pose(s, nullptr, t), std::string(term.name) + " t " + std::to_string(t));
            // Stops at the first bad time, so one wrong formula does not report hundreds of
            // failures.
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

TEST(HhFormula, KickCurvePeakHold)
{
    // A curve sampled per frame at 24 fps: a spike, a held value and a ramp.
    std::vector<float> v(120, 0.0f);
    // The spike must go on ringing after its sample has passed, the plateau keeps offering new
    // candidates of equal level, and the ramp up to 0.95 makes the best time move.
    v[10] = 1;
    for (int i = 40; i < 60; i++)
        v[i] = 1;
    for (int i = 80; i < 100; i++)
        v[i] = (i - 80) / 20.0f;
    KickCurve c = {0.1, 1 / 24.0, (int)v.size(), v.data()};
    for (int mode : {2, 3}) {
        for (double attack : {15.0, 0.3, 60.0}) {
            HhSettings s = still();
            s.kickMode = mode;
            s.bpm = 100;
            s.attackMs = attack;
            s.decayMs = 180;
            s.punchZoom = 7;
            s.kickShake = 0.9;
            s.kickRoll = 0.6;
            s.seed = 3;
            for (int i = 0; i < 240; i++) {
                // Two times per frame, so half of the reads fall between those of whole frames.
                // Times below 0.1 lie before the curve and read its first sample.
                double t = i / 48.0;
                HhPose got;
                hh_pose(&got, &s, &c, t);
                expect_pose(got, m_pose(s, &c, t),
                            "mode " + std::to_string(mode) + " attack " + std::to_string(attack) +
                                " t " + std::to_string(t));
                if (::testing::Test::HasFailure())
                    return;
            }
        }
    }
}

// ---- automatic zoom ------------------------------------------------------------------

double m_requirement(const HhPose &P, double v, double h)
{
    double s = std::max((1 + P.zoom / 100) * v, 0.05), r = P.roll * kPi / 180;
    double need = 0;
    for (double cx : {-h, h})
        for (double cy : {-0.5, 0.5}) {
            double X = cx - P.x / 100, Y = cy - P.y / 100;
            double xp = (cos(r) * X + sin(r) * Y) / s, yp = (-sin(r) * X + cos(r) * Y) / s;
            need = std::max(need, std::max(fabs(xp) / h, 2 * fabs(yp)));
        }
    return need;
}

double m_auto_zoom(const HhSettings &s, const KickCurve *curve, double aspect, double t)
{
    // Other edge modes fill the area outside the source themselves, so no zoom is added for them.
    if (s.edgeMode != 0)
        return 1;
    double v = 1 + s.extraZoom / 100, h = aspect / 2;
    HhSettings ls = s;
    // The long scan covers just the motion that does not depend on the Kick curve: mode 2 loses
    // its hits and mode 3 keeps the grid.
    if (ls.kickMode == 2)
        ls.kickMode = 0;
    if (ls.kickMode == 3)
        ls.kickMode = 1;
    double factor = 1;
    // Scans 240 s in steps of 0.125 s, whatever t is. This part of the factor is the same for each
    // frame, which keeps the zoom from pumping with the motion.
    for (int i = 0; i < 1920; i++)
        factor = std::max(factor, m_requirement(m_pose(ls, nullptr, 0.125 * i + 0.0371), v, h));
    // The second scan takes nine times from one frame before t to one frame after, a quarter frame
    // apart, with the curve included. It raises the factor where a Kick hit or a late time needs
    // more than the long scan found.
    double q = s.fps > 1 ? 4 * s.fps : 96;
    for (int j = -4; j <= 4; j++)
        factor = std::max(factor, m_requirement(m_pose(s, curve, t + j / q), v, h));
    // Adds a margin of 1.2 %. As factor starts at 1, the result is never below 1.012.
    return factor * 1.012;
}

TEST(HhFormula, AutomaticZoom)
{
    std::vector<float> kick(60, 0.0f);
    // The strong sample 30 lies at 30 / 24 = 1.25 s, the time of the case that uses the curve, so
    // the scan around t has to pick it up.
    kick[30] = 3;
    KickCurve c = {0, 1 / 24.0, 60, kick.data()};
    struct Case {
        int preset, edge;
        double extra, aspect, t;
        int kick;
    };
    const Case cases[] = {
        {5, 0, 0, 16.0 / 9, 3, 0},  {10, 0, -30, 2.39, 100, 0}, {1, 0, 20, 1, 0, 0},
        {9, 0, 0, 16.0 / 9, 1.25, 1}, {8, 0, 5, 0.75, 7, 0},   {5, 2, 0, 16.0 / 9, 3, 0},
    };
    for (const Case &k : cases) {
        HhSettings s;
        hh_defaults(&s);
        hh_apply_preset(&s, k.preset);
        s.edgeMode = k.edge;
        s.extraZoom = k.extra;
        if (k.kick) {
            s.kickMode = 3;
            s.kickShake = 8;
            s.kickRoll = 6;
        }
        const KickCurve *cv = k.kick ? &c : nullptr;
        double want = m_auto_zoom(s, cv, k.aspect, k.t);
        EXPECT_NEAR(hh_auto_zoom(&s, cv, k.aspect, k.t), want, 1e-12 * want) << k.preset;
    }
    // Amount 0: the requirement is exactly 1; with Extra Zoom 20 % below 1.
    HhSettings s;
    hh_defaults(&s);
    s.amount = 0;
    EXPECT_DOUBLE_EQ(hh_auto_zoom(&s, nullptr, 16.0 / 9, 2), 1.012);
    s.extraZoom = 20;
    EXPECT_DOUBLE_EQ(hh_auto_zoom(&s, nullptr, 16.0 / 9, 2), 1.012);
    // Extra Zoom -50 halves the view scale, so the corners need a factor of 2 before the margin.
    s.extraZoom = -50;
    EXPECT_NEAR(hh_auto_zoom(&s, nullptr, 16.0 / 9, 2), 2 * 1.012, 1e-12);
}

// ---- resampler -------------------------------------------------------------------------

double m_lanczos(double x)
{
    x = fabs(x);
    // Near 0 the formula is 0 / 0 and its limit is 1.
    if (x < 1e-9)
        return 1;
    if (x >= 3)
        return 0;
    return 3 * sin(kPi * x) * sin(kPi * x / 3) / (kPi * kPi * x * x);
}

// Taps of one axis.
int m_weights(int filter, double f, double *w, int *off)
{
    if (filter == 1) {
        // Catmull-Rom weights for the pixels at -1, 0, 1 and 2 from the floor position. They add
        // up to 1 for every f, so a flat colour is kept.
        w[0] = -0.5 * f * f * f + f * f - 0.5 * f;
        w[1] = 1.5 * f * f * f - 2.5 * f * f + 1;
        w[2] = -1.5 * f * f * f + 2 * f * f + 0.5 * f;
        w[3] = 0.5 * f * f * f - 0.5 * f * f;
        *off = -1;
        return 4;
    }
    if (filter == 2) {
        double sum = 0;
        for (int k = 0; k < 6; k++) {
            // Follows a table with 512 entries per pixel and linear interpolation between them
            // instead of the exact kernel; otherwise the weights would not agree to 1e-12. For f =
            // 0.3 the tap k = 2 has q = 153.6, so it lies 0.6 of the way from entry 153 to 154.
            // From 1536, three pixels away, the weight is 0.
            double q = fabs(f - (k - 2)) * 512;
            int i = (int)q;
            w[k] = i < 1536 ? m_lanczos(i / 512.0) + (m_lanczos((i + 1) / 512.0) - m_lanczos(i / 512.0)) * (q - i)
                            : 0;
            sum += w[k];
        }
        // Sampled Lanczos weights do not add up to exactly 1; without this division flat areas
        // would change brightness with f.
        for (int k = 0; k < 6; k++)
            w[k] /= sum;
        *off = -2;
        return 6;
    }
    w[0] = 1 - f;
    w[1] = f;
    *off = 0;
    return 2;
}

TEST(HhFormula, FilterTaps)
{
    // The table has to be filled before the loop below reads it.
    lz_init();
    for (int i : {0, 1, 100, 511, 512, 700, 1023, 1535, 1536, 1537})
        EXPECT_NEAR(gLanczos[i], m_lanczos(i / 512.0), 1e-15) << i;
    // Filter 7 is no known value and must fall back to the two bilinear taps.
    for (int filter : {0, 1, 2, 7})
        for (double f : {0.0, 0.125, 0.3, 0.5, 0.77, 0.999}) {
            double w[6], mw[6];
            int n = 0, off = 9, moff = 0;
            weights(filter, f, w, &n, &off);
            int mn = m_weights(filter == 7 ? 0 : filter, f, mw, &moff);
            ASSERT_EQ(n, mn) << filter;
            EXPECT_EQ(off, moff) << filter;
            for (int k = 0; k < n; k++)
                EXPECT_NEAR(w[k], mw[k], 1e-12) << "filter " << filter << " f " << f << " tap " << k;
        }
    // Catmull-Rom at one half: -1/16, 9/16, 9/16, -1/16.
    double w[6];
    int n, off;
    weights(1, 0.5, w, &n, &off);
    EXPECT_DOUBLE_EQ(w[0], -0.0625);
    EXPECT_DOUBLE_EQ(w[1], 0.5625);
}

// Source position of output pixel (x, y) under a pose and base zoom.
void m_map(const HhPose &P, double Z, int W, int Hh, double aspect, double x, double y, double *sx,
           double *sy)
{
    // Runs the pose backwards: remove the shift, rotate by -roll, divide by the scale, which is
    // held at 0.05 or more. The multiplication by aspect makes x units square before the rotation,
    // and the division undoes it afterwards. The halves place positions at pixel centres, so the
    // identity pose returns x and y unchanged.
    double s = std::max((1 + P.zoom / 100) * Z, 0.05), r = P.roll * kPi / 180;
    double Tx = P.x * Hh / 100, Ty = P.y * Hh / 100;
    double X = (x + 0.5 - W / 2.0) * aspect - Tx, Y = (y + 0.5 - Hh / 2.0) - Ty;
    *sx = (cos(r) * X + sin(r) * Y) / (s * aspect) + W / 2.0 - 0.5;
    *sy = (-sin(r) * X + cos(r) * Y) / s + Hh / 2.0 - 0.5;
}

TEST(HhFormula, PoseToPixelMapping)
{
    struct Case {
        HhPose p;
        double Z, aspect;
        int W, H;
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, 1, 1, 64, 36},         {{3, -2, 0, 0}, 1, 1, 64, 36},
        {{0, 0, 12, 0}, 1, 1, 64, 36},        {{0, 0, 0, 25}, 1.1, 1, 64, 36},
        {{1.5, 0.7, -8, -10}, 1.3, 2, 100, 50}, {{-4, 5, 90, 300}, 0.9, 0.9, 33, 77},
    };
    for (const Case &c : cases) {
        // hh_xform folds the same mapping into two affine rows, a b c for x and d e f for y.
        // Twelve pixels per case, corners included, are more than enough to fix all six
        // coefficients.
        HhXform T = hh_xform(&c.p, c.Z, c.W, c.H, c.aspect);
        for (double x : {0.0, 5.0, 31.0, (double)c.W - 1})
            for (double y : {0.0, 17.0, (double)c.H - 1}) {
                double sx, sy;
                m_map(c.p, c.Z, c.W, c.H, c.aspect, x, y, &sx, &sy);
                EXPECT_NEAR(T.a * x + T.b * y + T.c, sx, 1e-9) << c.p.roll << " " << x << "," << y;
                EXPECT_NEAR(T.d * x + T.e * y + T.f, sy, 1e-9) << c.p.roll << " " << x << "," << y;
            }
    }
    // 10 % zoom moves the right edge's centre pixel inward by a tenth of the
    // distance to the centre.
    HhPose z = {0, 0, 0, 10};
    HhXform T = hh_xform(&z, 1, 101, 51, 1);
    EXPECT_NEAR(T.a * 100 + T.b * 25 + T.c, 50 + 50 / 1.1, 1e-9);
}

// The setup's blur samples, shutter, rolling flag, beat flash and transforms.
TEST(HhFormula, SetupSamplesAndFlash)
{
    struct Case {
        int preset;
        double shutter;
        int blur, maxSamples;
        double rolling, time;
        int beat;
    };
    // The rows include a shutter of 540 that is cut to 360, a negative one that becomes 0, a
    // sample limit of 200 that is cut to 128, and a rolling value too small to switch the flag on.
    // Preset 13 is a marker for preset 9 with kick mode 3.
    const Case cases[] = {
        {5, 180, 1, 16, 0, 30, 0},  {10, 360, 1, 128, 0, 12, 0}, {10, 540, 1, 200, 0.5, 40, 0},
        {1, 180, 1, 16, 0, 2, 0},   {5, 90, 0, 16, 0, 30, 0},    {5, -10, 1, 16, 0, 30, 0},
        {9, 270, 1, 4, 0.00005, 33, 1}, {8, 180, 1, 1, 0.2, 17, 1}, {13, 180, 1, 16, 0, 50, 1},
    };
    const int W = 160, Hh = 90;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.preset);
        HhSettings s;
        hh_defaults(&s);
        hh_apply_preset(&s, c.preset == 13 ? 9 : c.preset);
        if (c.preset == 13)
            s.kickMode = 3;  // BPM + Manual: the dot follows the grid
        s.shutter = c.shutter;
        s.motionBlur = c.blur;
        s.maxSamples = c.maxSamples;
        s.rolling = c.rolling;
        s.beatIndicator = c.beat;
        s.beatOffset = 1.5;
        s.edgeMode = c.preset == 8 ? 1 : 0;
        s.extraZoom = 4;
        HhJob job;
        HhXform *xf = nullptr;
        ASSERT_EQ(hh_setup(&job, &xf, nullptr, 0, 4, nullptr, 1.0, c.time, 0, 4, W, Hh, 0, W, &s,
                           nullptr),
                  0);
        const double fps = 24;
        // Times in the cases are frames, hence the division by fps. The setup zoom is the
        // automatic factor times the 4 % Extra Zoom.
        const double Z = hh_auto_zoom(&s, nullptr, (double)W / Hh, c.time / fps) * 1.04;
        EXPECT_NEAR(job.zoom, Z, 1e-12);
        const double h = c.shutter < 0 ? 0 : std::min(c.shutter, 360.0) / 360;
        EXPECT_DOUBLE_EQ(job.shutter, h);
        EXPECT_EQ(job.rolling, c.rolling > 0.0001 ? 1 : 0);
        int count = 1;
        if (c.blur && h > 0) {
            // Poses at the opening, middle and closing of the shutter. The longest path of a frame
            // corner through these three, in pixels, decides how many blur samples are used.
            HhPose P[3];
            for (int i = 0; i < 3; i++)
                P[i] = m_pose(s, nullptr, (c.time + (i - 1) * h / 2) / fps);
            double travel = 0;
            for (double cx : {0.0, (double)W})
                for (double cy : {0.0, (double)Hh}) {
                    double x[3], y[3];
                    for (int i = 0; i < 3; i++)
                        m_map(P[i], Z, W, Hh, 1, cx, cy, &x[i], &y[i]);
                    travel = std::max(travel, hypot(x[1] - x[0], y[1] - y[0]) + hypot(x[2] - x[1], y[2] - y[1]));
                }
            // At up to 0.35 pixels of travel one sample is enough. Beyond that there is one per
            // 0.75 pixels plus one, up to the limit: 3 pixels give n = 4 and five samples. The
            // final maximum keeps at least two, even with a sample limit of 1.
            if (travel > 0.35) {
                int limit = std::max(std::min(c.maxSamples, 128), 1);
                int n = (int)ceil(travel / 0.75);
                count = std::max(n < limit ? n + 1 : limit, 2);
            }
        }
        EXPECT_EQ(job.count, count);
        for (int i = 0; i < job.count && i < count; i++) {
            // Samples sit in the middle of equal slices of the shutter, centred on the frame time.
            // Four samples with h = 0.5 lie at -0.1875, -0.0625, 0.0625 and 0.1875 frames.
            double o = count == 1 ? 0 : ((i + 0.5) / count - 0.5) * h;
            HhPose P = m_pose(s, nullptr, (c.time + o) / fps);
            double sx, sy;
            m_map(P, Z, W, Hh, 1, 20, 70, &sx, &sy);
            EXPECT_NEAR(xf[i].a * 20 + xf[i].b * 70 + xf[i].c, sx, 1e-7) << i;
            EXPECT_NEAR(xf[i].d * 20 + xf[i].e * 70 + xf[i].f, sy, 1e-7) << i;
        }
        double flash = 0;
        if (c.beat && (s.kickMode == 1 || s.kickMode == 3) && s.bpm > 0) {
            // The flash runs on the same grid as the hits: 1 on the beat, then a decay with a time
            // constant of 80 ms.
            double cc = (c.time - 1.5) / fps, P = 60 / s.bpm * (s.every > 0 ? s.every : 1);
            flash = exp(-(cc - floor(cc / P) * P) / 0.08);
        }
        EXPECT_NEAR(job.flash, flash, 1e-12);
        free(xf);
    }
}

// Rendered pixels against the model resampler: blur samples, filters, edge
// modes, rolling shutter and the beat dot.
TEST(HhFormula, RenderedPixels)
{
    const int W = 48, Hh = 30;
    std::vector<float> src((size_t)W * Hh * 4);
    for (int y = 0; y < Hh; y++)
        for (int x = 0; x < W; x++) {
            float *q = &src[((size_t)y * W + x) * 4];
            // The channels carry different patterns, and alpha varies from 0.3 to 1, so swapped
            // channels or a misplaced row or column change the result.
            q[0] = 0.5f + 0.5f * sinf(x * 0.37f + y * 0.11f);
            q[1] = (float)((x * 5 + y * 11) % 17) / 16.0f;
            q[2] = (float)y / Hh;
            q[3] = 0.3f + 0.7f * (float)((x + 2 * y) % 7) / 6.0f;
        }
    struct Case {
        int preset, filter, edge, blur, comps;
        double extra, rolling, time, aspect;
        int beat;
    };
    const Case cases[] = {
        {5, 1, 1, 0, 4, -20, 0, 31, 1, 0},    {10, 2, 2, 0, 4, -10, 0, 7, 1, 0},
        {10, 0, 3, 0, 3, -25, 0, 12, 1, 0},   {5, 1, 0, 1, 4, 0, 0, 31, 1, 0},
        {11, 2, 3, 1, 4, -15, 0.8, 20, 1, 0}, {1, 2, 1, 0, 4, 0, 1, 9, 1.3, 0},
        {9, 1, 1, 0, 4, 0, 0, 48, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.preset) + " filter " + std::to_string(c.filter) + " edge " +
                     std::to_string(c.edge));
        HhSettings s;
        hh_defaults(&s);
        hh_apply_preset(&s, c.preset);
        s.filter = c.filter;
        s.edgeMode = c.edge;
        s.motionBlur = c.blur;
        s.extraZoom = c.extra;
        s.rolling = c.rolling;
        s.beatIndicator = c.beat;
        s.maxSamples = 8;
        if (c.blur)
            s.amount = 6;  // enough travel over the shutter on a small frame
        std::vector<float> in = src;
        if (c.comps == 3) {
            in.clear();
            for (size_t i = 0; i < src.size(); i += 4)
                in.insert(in.end(), {src[i], src[i + 1], src[i + 2]});
        }
        // Both outputs start at -1, so a pixel that is not written shows as a large error.
        std::vector<float> dst((size_t)W * Hh * 4, -1.0f), gpu(dst.size(), -1.0f);
        ASSERT_EQ(hh_render(in.data(), c.comps * W, c.comps, dst.data(), 4 * W, 4, c.aspect, c.time,
                            W, Hh, 0, 0, W, Hh, &s, nullptr, 2),
                  0);
        // The same frame also goes through hh_gpu_render, on the backend set up by nr_emu_backend,
        // and is held against the same model.
        NREmuContext ctx = {kHhEmuTab, kHhCount, 2};
        NRBackend ops;
        nr_emu_backend(&ctx, &ops);
        HhImage si = {in.data(), W * c.comps, c.comps};
        HhImage di = {gpu.data(), W * 4, 4};
        ASSERT_EQ(hh_gpu_render(&ops, &s, nullptr, W, Hh, &si, c.aspect, c.time, &di), 0);
        HhJob job;
        HhXform *xf = nullptr;
        // Sample count, zoom, shutter and flash are taken from the engine here;
        // SetupSamplesAndFlash checks them against the model. What this test adds is the
        // resampling, the edges and the compositing.
        ASSERT_EQ(hh_setup(&job, &xf, nullptr, 0, 4, nullptr, c.aspect, c.time, 0, 4, W, Hh, 0, W,
                           &s, nullptr),
                  0);
        const int count = job.count;
        const double Z = job.zoom, h = job.shutter;
        free(xf);
        if (c.blur) {
            EXPECT_GT(count, 1);
        }
        // With more than five blur samples the chosen filter gives way to bilinear.
        const int filter = count <= 5 ? c.filter : 0;
        // Maps a tap index into 0..n-1, or to -1 for a tap that adds nothing. Mode 2 repeats the
        // border pixel, mode 3 drops the tap, and the rest mirror with the border pixel repeated:
        // for n = 48, -1 becomes 0 and 48 becomes 47. The double modulo handles indices far below
        // zero.
        auto edge = [&](int i, int n) {
            if (i >= 0 && i < n)
                return i;
            if (c.edge == 3)
                return -1;
            if (c.edge == 2)
                return i < 0 ? 0 : n - 1;
            int r = ((i % (2 * n)) + 2 * n) % (2 * n);
            return r < n ? r : 2 * n - 1 - r;
        };
        double worst = 0, worstGpu = 0;
        for (int y = 0; y < Hh; y++) {
            double rt = c.time;
            // Each row has its own time. The bottom row, y = Hh - 1, is earliest by half the
            // rolling amount and row 0 latest by the same, so the poses have to be computed again
            // for every row.
            if (c.rolling > 0.0001 && Hh >= 2)
                rt += ((double)(Hh - 1 - y) / (Hh - 1) - 0.5) * c.rolling;
            std::vector<HhPose> poses;
            for (int i = 0; i < count; i++)
                poses.push_back(m_pose(s, nullptr, (rt + (count == 1 ? 0 : ((i + 0.5) / count - 0.5) * h)) / 24));
            for (int x = 0; x < W; x++) {
                double acc[4] = {0, 0, 0, 0};
                for (int i = 0; i < count; i++) {
                    double sx, sy;
                    m_map(poses[i], Z, W, Hh, c.aspect, x, y, &sx, &sy);
                    int ix = (int)floor(sx), iy = (int)floor(sy), ox, oy;
                    double wx[6], wy[6];
                    int nx = m_weights(filter, sx - ix, wx, &ox), ny = m_weights(filter, sy - iy, wy, &oy);
                    for (int j = 0; j < ny; j++) {
                        // Dropped taps are not made up for by rescaling the other weights, so
                        // colour and alpha fade to 0 across the border in mode 3.
                        int yy = edge(iy + oy + j, Hh);
                        if (yy < 0)
                            continue;
                        for (int k = 0; k < nx; k++) {
                            int xx = edge(ix + ox + k, W);
                            if (xx < 0)
                                continue;
                            const float *q = &src[((size_t)yy * W + xx) * 4];
                            double wgt = wx[k] * wy[j];
                            for (int ch = 0; ch < 3; ch++)
                                acc[ch] += wgt * q[ch];
                            // A source with three components counts as opaque, but alpha still
                            // falls where taps are dropped.
                            acc[3] += wgt * (c.comps == 4 ? q[3] : 1.0);
                        }
                    }
                }
                double o[4];
                for (int ch = 0; ch < 3; ch++)
                    o[ch] = acc[ch] / count;
                // The negative weights of the sharper filters can push alpha outside 0..1, so it
                // is clamped; colours are left as they are.
                o[3] = std::min(std::max(acc[3] / count, 0.0), 1.0);
                if (job.flash > 0.003) {
                    // The beat dot sits near the bottom left, with a radius of 0.022 of the height
                    // and a one pixel soft edge. At Hh = 30 the centre is (1.8, 28.2), and pixel
                    // (1, 28) is covered by 0.74 before the flash factor. Colours blend towards 1
                    // and alpha is untouched.
                    double d = hypot(x + 0.5 - 0.06 * Hh, y + 0.5 - 0.94 * Hh);
                    double cov = std::min(std::max(0.022 * Hh - d + 0.5, 0.0), 1.0) * job.flash;
                    for (int ch = 0; ch < 3; ch++)
                        o[ch] = o[ch] * (1 - cov) + cov;
                }
                for (int ch = 0; ch < 4; ch++) {
                    worst = std::max(worst, fabs(o[ch] - dst[((size_t)y * W + x) * 4 + ch]));
                    worstGpu = std::max(worstGpu, fabs(o[ch] - gpu[((size_t)y * W + x) * 4 + ch]));
                }
            }
        }
        EXPECT_LT(worst, 2e-5);
        EXPECT_LT(worstGpu, 2e-3);  // the kernel maps in single precision
    }
}

}  // namespace
