// NARV Glitch engine against a model of its formulas written out here: the
// hashes, the beat, burst and combined envelopes with the floor and the
// burn link, the burn position and ignite, the seeds, the row tables and
// block list, and each stage of the pipeline on its own (tears, blocks,
// mirror, jitter, RGB split, noise and crush, posterize, pixel sort,
// macroblocks, stutter, the final mix and the mask view).
#include "gl_core.h"
#include "gl_gpu.h"
#include "gl_kcpu.h"
#include "kGLKernelsMSL.h"
#include "nr.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// ---- the model's hashes ------------------------------------------------------------

uint32_t hmix(uint32_t x)
{
    // Each step here, a shift folded in by xor or a multiply by an odd number, can be undone in 32
    // bits, so two different inputs cannot give the same result. Zero maps to zero, which is why
    // h3 adds a constant before it mixes.
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

// The arithmetic wraps modulo 2^32, so negative slots and frame numbers cast to uint32_t are valid
// inputs. The arguments are not interchangeable: callers pass a seed first, then an index, then a
// small number that separates one draw from another, such as 51 to 54 for the four draws of a
// tear. Changing one of those numbers gives a different picture.
uint32_t h3(uint32_t a, uint32_t b, uint32_t c)
{
    return hmix(a * 0x9E3779B1u ^ hmix(b + 0x85EBCA77u * c + 0x632BE5ABu));
}

float rnd(uint32_t a, uint32_t b, uint32_t c)
{
    // The top 24 bits of the hash fit a float exactly, so the result runs from 0 up to
    // 16777215/16777216 and never reaches 1. Tests such as rnd < p therefore pass in all cases at
    // p = 1 and in none at p = 0.
    return (float)(h3(a, b, c) >> 8) * (1.0f / 16777216.0f);
}

float clampf(float v, float a, float b)
{
    return v < a ? a : (v > b ? b : v);
}

// ---- the model's timing -----------------------------------------------------------

double shape(double g, double A, double D)
{
    // With no attack the rise stays at 1 and the decay counts from the hit itself. With one, the
    // decay starts where the attack ends, so the two phases never overlap.
    double rise = 1, fall = 0;
    // An attack of 0.0001 s or less counts as none, which also keeps g / A away from a zero
    // divisor.
    if (A > 1e-4) {
        rise = std::min(g / A, 1.0);
        fall = A;
    }
    // During the attack g - fall is negative and held at 0, so only the rise acts. The lower limit
    // on D keeps a zero decay from dividing by zero.
    double v = std::max(0.0, g - fall) / std::max(D, 0.001);
    // A linear rise is followed by a squared fall. With A = 0.1 and D = 0.4, g = 0.05 gives 0.5, g
    // = 0.3 gives v = 0.5 and so 0.25, and from g = 0.5 on the result is 0.
    return v < 1 ? rise * (1 - v) * (1 - v) : 0;
}

// Strength of the latest pattern hit at frame t, with its step number written to *hit. Time
// becomes seconds after beatOffset, then sixteenth steps, and the search walks back from the
// current step to the nearest x. Tails of earlier hits do not add to it: a new hit replaces the
// old one.
double m_beat(const GlSettings &s, int64_t *hit, double t, double fps)
{
    static const char *const pat[8] = {"x...x...x...x...", "x.......x.......", "....x.......x...",
                                       "..x...x...x...x.", "x.x.x.x.x.x.x.x.", "x...............",
                                       "x.....x...x..x..", "xxxxxxxxxxxxxxxx"};
    // Pattern numbers 0 to 7 pick a row of the table and any other number takes the custom text,
    // of which the first 32 characters count.
    std::string steps = s.pattern >= 0 && s.pattern <= 7 ? pat[s.pattern] : s.customPattern;
    steps = steps.substr(0, 32);
    // The fallback guarantees at least one hit and a nonempty string. Without it an empty custom
    // pattern would make n zero and the modulo below would divide by zero.
    if (steps.find_first_of("xX") == std::string::npos)
        steps = "x...x...x...x...";
    const int64_t n = (int64_t)steps.size();
    // A step is a quarter of a beat: at 120 bpm it lasts 0.125 s. The limits on bpm keep the step
    // between 0.0375 s and 0.75 s.
    const double bpm = std::min(std::max(s.bpm, 20.0), 400.0), step = 60 / bpm * 0.25;
    const double sec = t / fps - s.beatOffset;
    // The small addition stops a time that lies exactly on a step from being floored to the step
    // before by rounding error. It can leave g below slightly negative, which is why the return
    // tests for that.
    const int64_t cur = (int64_t)floor(sec / step + 1e-9);
    // Looking back 128 steps covers the longest pattern of 32 four times over, and the pattern
    // holds a hit, so the loop returns before it runs out.
    for (int64_t o = cur; o > cur - 128; o--) {
        // The double modulo keeps the index in range for steps before the offset: with n = 16,
        // step -1 reads character 15, where a plain % would give -1.
        char c = steps[(size_t)(((o % n) + n) % n)];
        if (c == 'x' || c == 'X') {
            *hit = o;
            double g = sec - o * step;
            return g < 0 ? 0 : shape(g, s.attack, s.decay);
        }
    }
    *hit = 0;
    return 0;
}

// Strength of the strongest random burst at frame t. Time is cut into slots of burstLength frames,
// and the seed and slot number decide whether a slot fires and how hard. The reported hit is the
// slot plus 1000003, which sets burst numbers apart from ordinary beat steps when they feed the
// layout seed; with no burst the slot counts as 0.
double m_burst(const GlSettings &s, int64_t *hit, double t, double fps)
{
    const double Ls = std::min(std::max(s.burstLength, 1), 240);
    const int64_t slot = (int64_t)floor(t / Ls + 1e-9);
    double best = 0;
    int64_t bs = 0;
    // The current slot and the three before it are searched, because a burst outlives its own
    // slot. Older ones are ignored even if their decay would still be running.
    for (int64_t o = slot; o > slot - 4; o--) {
        // The comparison is strict, so a density of 0 fires nothing even on a draw of 0, and a
        // density of 1 fires in each slot because rnd stays below 1.
        if (!(s.burstDensity > rnd((uint32_t)s.seed, (uint32_t)o, 7)))
            continue;
        double strength = 0.55 + 0.45 * rnd((uint32_t)s.seed, (uint32_t)o, 8);
        double r = (t - o * Ls) / fps;
        // The decay is lengthened by the duration of a slot. With 12 frames at 24 fps and a decay
        // of 0.3 s, the burst fades over 0.8 s.
        double v = r < 0 ? 0 : shape(r, s.attack, s.decay + Ls / fps);
        // Overlapping bursts do not add up; the largest one wins. The loop runs from newest to
        // oldest and needs a strictly greater value, so on a tie the newer slot stays the hit.
        if (strength * v > best) {
            best = strength * v;
            bs = o;
        }
    }
    *hit = bs + 1000003;
    return best;
}

// Position of the burn from 0 to 1 at frame t. Mode 1 takes the progress setting, mode 2 places a
// window of burnDuration seconds around a cut point, and any other mode gives 0. Cut times are in
// seconds from rangeStart, while the result is worked out in frames.
double m_burn_pos(const GlSettings &s, double t, double fps)
{
    if (s.burnMode == 1)
        return std::min(std::max(s.burnProgress, 0.0), 1.0);
    if (s.burnMode != 2)
        return 0;
    // The lower limit of 0.04 s keeps the window W above zero, since it is the divisor for the
    // position.
    double bpm = std::min(std::max(s.bpm, 20.0), 400.0), D = std::max(s.burnDuration, 0.04);
    double cut = s.burnCutTime;
    // The cut moves to the nearest beat of the grid that starts at beatOffset. At 128 bpm a beat
    // is 0.46875 s, so with an offset of 0.1 a cut at 1.26 lies 2.47 beats in, rounds to 2 and
    // becomes 1.0375.
    if (s.burnSnap) {
        double beat = 60 / bpm;
        cut = floor((cut - s.beatOffset) / beat + 0.5) * beat + s.beatOffset;
    }
    // Anchor 2 replaces the cut by the range start, and anchor 1 by the range end. A negative
    // rangeEnd means that there is no end, and anchor 1 then keeps the cut time.
    double C = s.rangeStart + cut * fps;
    if (s.burnAnchor == 2)
        C = s.rangeStart;
    else if (s.burnAnchor == 1 && s.rangeEnd >= 0)
        C = s.rangeEnd;
    // Direction 1 ends its window at C, direction 2 starts it there, and the rest centre it. With
    // a start of 10, a cut of 2 s, a duration of 1.5 s and 24 fps, C is 58 and W is 36, so a
    // centred burn runs from frame 40 to 76 and stands at 0.5 on frame 58.
    double W = D * fps, p;
    int dir = s.burnDirection >= 3 ? 0 : s.burnDirection;
    if (dir == 1)
        p = (t - (C - W)) / W;
    else if (dir == 2)
        p = (t - C) / W;
    else
        p = (t - (C - W / 2)) / W;
    return std::min(std::max(p, 0.0), 1.0);
}

// Ignite of the burn at position p, or -1 when the burn is inactive.
float m_ignite(const GlSettings &s, double p)
{
    int dir = s.burnDirection >= 3 || s.burnDirection < 0 ? 0 : s.burnDirection;
    double o = 0;
    bool hot = false;
    // The two one-way directions differ in which end is inactive: direction 1 does nothing at 0
    // and stays hot at 1, while direction 2 is already active at 0 and does nothing from 1 on.
    if (dir == 1) {
        if (p <= 0)
            return -1;
        o = p;
        hot = p >= 1;
    } else if (dir == 2) {
        if (p >= 1)
            return -1;
        o = p;
    } else {
        if (p <= 0 || p >= 1)
            return -1;
        // The hold takes the middle of the run and the rest is split into two equal ramps. With a
        // hold of 0.2 each ramp E is 0.4: p = 0.3 gives o = 0.75, p = 0.5 lies in the hold, and p
        // = 0.7 gives o = 0.25 of the second ramp.
        double H = std::min(std::max(s.burnHold, 0.0), 0.6), E = (1 - H) / 2;
        if (p < E)
            o = p / E;
        else if (p <= 1 - E) {
            o = 1;
            hot = true;
        } else
            o = (p - (1 - E)) / E;
    }
    float of = (float)o;
    // The parabola is 0 at both ends of a ramp and 1 in its middle. While the burn is hot, o is 1
    // and the parabola adds nothing, so the ignite rests at 0.35. At o = 0.75 it is 0.75.
    return std::min(1.0f, 4 * of * (1 - of) + (hot ? 0.35f : 0.0f));
}

// Combines the timing sources, then the floor, then the burn link, in that order, so the floor
// cannot lower what the link has raised. Mode 0 leaves the value at 1 and the hit at 0, which the
// picture tests rely on.
double m_envelope(const GlSettings &s, int64_t *hit, double t, double fps)
{
    // Written as a negated test so that a NaN rate falls back to 24 along with zero and negative
    // ones.
    if (!(fps > 0))
        fps = 24;
    double v = 1;
    *hit = 0;
    if (s.timeMode == 1)
        v = m_beat(s, hit, t, fps);
    else if (s.timeMode == 2)
        v = m_burst(s, hit, t, fps);
    else if (s.timeMode == 3) {
        v = m_beat(s, hit, t, fps);
        int64_t bh;
        // Mode 3 takes the stronger of the two sources, and its hit number with it. On equal
        // strength the beat keeps both, because the burst must be strictly greater.
        double b = m_burst(s, &bh, t, fps);
        if (b > v) {
            v = b;
            *hit = bh;
        }
    }
    // The floor squeezes the value into the range from f to 1 instead of cutting it off: with f =
    // 0.25 a value of 0.5 becomes 0.625.
    double f = clampf((float)s.floorLevel, 0, 1);
    double env = (1 - f) * v + f;
    // The link can raise the envelope and never lower it. An inactive burn returns -1 and is
    // skipped.
    if ((s.burnMode == 1 || s.burnMode == 2) && s.burnLink > 0) {
        float ig = m_ignite(s, m_burn_pos(s, t, fps));
        if (ig >= 0)
            env = std::max(s.burnLink * ig, env);
    }
    return env;
}

// Settings with all stage amounts at 0, full mix and a constant envelope of 1, so that a test can
// switch on one stage and know its level is the amount times the intensity. A new stage whose
// default amount is not 0 has to be zeroed here too, or it would alter the pictures of the other
// tests.
GlSettings quiet()
{
    GlSettings s;
    gl_defaults(&s);
    s.timeMode = 0;
    s.floorLevel = 0;
    s.burnMode = 0;
    s.rgbAmount = s.tearAmount = s.blockAmount = s.sortAmount = s.moshAmount = 0;
    s.macroAmount = s.jitterAmount = s.noiseAmount = s.crushAmount = s.posterAmount = 0;
    s.stutterAmount = s.mirrorAmount = 0;
    s.intensity = 1;
    s.mix = 1;
    s.view = 0;
    return s;
}

// ---- timing -----------------------------------------------------------------------------

TEST(GlFormula, HashesAndSeeds)
{
    // The comparison is exact, because these numbers decide positions and counts and one wrong bit
    // gives an unrelated draw. The inputs include 0 and the largest uint32_t to cover the wrapping
    // multiplies.
    for (uint32_t a : {0u, 1u, 77u, 0xffffffffu})
        for (uint32_t b : {0u, 5u, 123456u})
            for (uint32_t c : {0u, 7u, 91u}) {
                ASSERT_EQ(gls_h3(a, b, c), h3(a, b, c));
                ASSERT_EQ(gls_rnd(a, b, c), rnd(a, b, c));
            }
    struct Case {
        int seed, rate;
        int64_t hit;
        double t;
        int w, h;
    };
    // The cases cover the edges of the frame number and the rate. Time 10.5 at rate 4 gives E = 10
    // and L = 2. Time -3.2 gives E = -4, and its rate of 200 is cut to 120, so L = -1. Time
    // 7.9999999 counts as frame 8, and a rate of 0 counts as 1.
    for (Case c : {Case{1, 1, 0, 0, 1920, 1080}, Case{9, 4, 17, 10.5, 960, 540},
                   Case{3, 200, 1000005, -3.2, 100, 50}, Case{42, 0, 5, 7.9999999, 64, 64}}) {
        GlSettings s = quiet();
        s.seed = c.seed;
        s.rate = c.rate;
        GlSeeds out;
        gl_seeds(&s, c.hit, c.t, c.w, c.h, &out);
        const int64_t E = (int64_t)floor(c.t + 1e-6);
        const int64_t rate = std::min(std::max(c.rate, 1), 120);
        // The division is done in double and floored, because integer division rounds towards
        // zero: -4 / 120 would give 0 and join the frames just before zero to the group after it.
        const int64_t L = (int64_t)floor((double)E / rate);
        EXPECT_EQ(out.E, E) << c.t;
        EXPECT_EQ(out.layout, h3((uint32_t)c.seed, (uint32_t)L, (uint32_t)c.hit)) << c.t;
        // The frame seed changes with each whole frame, while the layout seed holds for rate
        // frames and also changes with the hit.
        EXPECT_EQ(out.frame, h3((uint32_t)c.seed ^ 0xA5A5u, (uint32_t)E, 5)) << c.t;
        // Sizes in pixels are scaled by the square root of the area relative to 1920 x 1080, so
        // that size gives 1 and 960 x 540 gives 0.5.
        EXPECT_FLOAT_EQ(out.scale, sqrtf((float)c.w * c.h / 2073600.0f));
    }
}

// Runs the engine and the model side by side over the settings below and compares both the value
// and the hit number. The hit matters as much as the value, because it is part of the layout seed:
// a wrong one would leave the strength right and move the tears and blocks.
TEST(GlFormula, Envelopes)
{
    struct Case {
        int mode, pattern;
        const char *custom;
        double bpm, offset, attack, decay, floorv, density;
        int burstLength, seed;
    };
    const Case cases[] = {
        {1, 0, "", 120, 0, 0, 0.3, 0, 0, 8, 1},         {1, 6, "", 97, 0.13, 0.02, 0.5, 0, 0, 8, 1},
        {1, 9, "..X.x...", 140, -0.4, 0.05, 0.2, 0.25, 0, 8, 2},
        {1, 8, "....", 80, 0, 0, 0.0001, 0, 0, 8, 1},      // no hit: the default steps
        {1, 3, "", 600, 0, 0.001, 0.1, 0, 0, 8, 1},      // bpm clamped to 400
        {2, 0, "", 120, 0, 0, 0.3, 0, 0.6, 12, 5},       {2, 0, "", 120, 0, 0.2, 0.1, 0.1, 1, 1, 9},
        {3, 2, "", 128, 0, 0.01, 0.25, 0, 0.5, 30, 3},   {3, 7, "", 60, 0.3, 0, 0.05, 0.5, 0.9, 6, 11},
        {0, 0, "", 120, 0, 0, 0.3, 0.3, 0, 8, 1},
    };
    for (const Case &c : cases) {
        GlSettings s = quiet();
        s.timeMode = c.mode;
        s.pattern = c.pattern;
        snprintf(s.customPattern, sizeof s.customPattern, "%s", c.custom);
        s.bpm = c.bpm;
        s.beatOffset = c.offset;
        s.attack = c.attack;
        s.decay = c.decay;
        s.floorLevel = c.floorv;
        s.burstDensity = c.density;
        s.burstLength = c.burstLength;
        s.seed = c.seed;
        // Times run from -14.8 to 110.63 frames in steps that are mostly not whole, so the steps
        // and slots before zero are covered, and the rate switches between 30 and 24 fps. Both
        // hits start at -9; the model sets its own on all paths, so an engine path that leaves the
        // hit alone shows up.
        for (int i = -40; i < 300; i++) {
            const double t = i * 0.37, fps = i % 3 == 0 ? 30 : 24;
            int64_t hit = -9, want_hit = -9;
            double got = gl_envelope(&s, &hit, t, fps), want = m_envelope(s, &want_hit, t, fps);
            ASSERT_NEAR(got, want, 1e-6) << "mode " << c.mode << " pattern " << c.pattern << " t " << t;
            ASSERT_EQ(hit, want_hit) << "mode " << c.mode << " pattern " << c.pattern << " t " << t;
            // The beat and burst functions are also called directly, where the floor is not
            // applied, so the comparison is with m_beat and m_burst and not with the full
            // envelope.
            if (c.mode == 1) {
                ASSERT_NEAR(beat_env(&s, &hit, t, fps), m_beat(s, &want_hit, t, fps), 1e-6);
                ASSERT_EQ(hit, want_hit);
            }
            if (c.mode == 2) {
                ASSERT_NEAR(burst_env(&s, &hit, t, fps), m_burst(s, &want_hit, t, fps), 1e-6);
                ASSERT_EQ(hit, want_hit);
            }
        }
    }
    // A beat exactly on a hit: 1 without attack, 0 with one.
    GlSettings s = quiet();
    s.timeMode = 1;
    s.pattern = 0;
    s.bpm = 120;
    s.attack = 0;
    int64_t hit;
    EXPECT_DOUBLE_EQ(beat_env(&s, &hit, 24, 24), 1.0);  // 1 s = step 8, a hit
    EXPECT_EQ(hit, 8);
    s.attack = 0.01;
    EXPECT_DOUBLE_EQ(beat_env(&s, &hit, 24, 24), 0.0);
}

// Checks the burn position alone and then its effect on the envelope through the link, with the
// same times for both.
TEST(GlFormula, BurnPositionAndLink)
{
    struct Case {
        int mode, dir, anchor, snap;
        double progress, cut, duration, hold, start, end, link;
    };
    // Besides the three directions, the cases reach the limits: anchor 1 with an end of 100 and
    // with none, a hold of 0.9 that is cut to 0.6, direction 5 that acts as 0, and a duration of
    // 0.02 that is raised to 0.04.
    const Case cases[] = {
        {1, 0, 0, 0, 0.3, 0, 1, 0.2, 0, -1, 0.8},   {1, 1, 0, 0, 1.0, 0, 1, 0.2, 0, -1, 1},
        {1, 2, 0, 0, 0.5, 0, 1, 0.2, 0, -1, 1},     {2, 0, 0, 0, 0, 2, 1.5, 0.3, 10, -1, 0.9},
        {2, 1, 1, 0, 0, 2, 1, 0.2, 10, 100, 0.7},   {2, 2, 1, 0, 0, 1.3, 0.5, 0.2, 0, -1, 1},
        {2, 0, 2, 1, 0, 3.1, 2, 0.9, 40, -1, 0.5},  {2, 5, 0, 1, 0, 1.26, 0.02, 0.1, 0, -1, 1},
    };
    for (const Case &c : cases) {
        GlSettings s = quiet();
        s.burnMode = c.mode;
        s.burnDirection = c.dir;
        s.burnAnchor = c.anchor;
        s.burnSnap = c.snap;
        s.burnProgress = c.progress;
        s.burnCutTime = c.cut;
        s.burnDuration = c.duration;
        s.burnHold = c.hold;
        s.rangeStart = c.start;
        s.rangeEnd = c.end;
        s.burnLink = c.link;
        s.bpm = 128;
        s.beatOffset = 0.1;
        // A beat envelope runs underneath, with one hit in sixteen steps, or 1.875 s at 128 bpm.
        // The maximum in the link is thus taken against a value that changes over time.
        s.timeMode = 1;
        s.pattern = 5;
        for (int i = 0; i < 200; i++) {
            const double t = i * 0.61;
            // Position is plain double arithmetic on both sides and can be held to 1e-12. The
            // envelope passes through floats in the ignite and the floor, so it gets 1e-6.
            ASSERT_NEAR(gl_burn_pos(&s, t, 24), m_burn_pos(s, t, 24), 1e-12) << c.mode << " t " << t;
            int64_t hit, want_hit;
            ASSERT_NEAR(gl_envelope(&s, &hit, t, 24), m_envelope(s, &want_hit, t, 24), 1e-6)
                << "mode " << c.mode << " dir " << c.dir << " t " << t;
        }
    }
}

// The expected number is how far back the engine may read, not counting the current frame.
TEST(GlFormula, FramesNeeded)
{
    struct Case {
        double mosh;
        int moshFrames;
        double stutter;
        int step;
        double macro;
        int want;
    };
    // The reaches add up: stutter contributes its step less 1, with the step held to 2 to 8, and
    // on top comes the larger of the mosh frames and 2 for macroblocks, with a limit of 16. So 12
    // frames with step 8 is 19 and becomes 16, step 5 with macroblocks is 4 + 2 = 6, and step 20
    // alone gives 7.
    const Case cases[] = {
        {1, 12, 1, 8, 0, 16}, {0, 5, 0, 4, 1, 2},  {0, 3, 1, 5, 1, 6}, {1, 0, 0, 3, 0, 1},
        {1, 4, 1, 1, 0, 5},   {0, 3, 1, 20, 0, 7}, {0, 3, 0, 3, 0, 0}, {1, 3, 1, 3, 1, 5},
    };
    for (const Case &c : cases) {
        GlSettings s = quiet();
        s.moshAmount = c.mosh;
        s.moshFrames = c.moshFrames;
        s.stutterAmount = c.stutter;
        s.stutterStep = c.step;
        s.macroAmount = c.macro;
        EXPECT_EQ(gl_frames_needed(&s), c.want) << c.moshFrames << " " << c.step << " " << c.macro;
    }
}

// ---- row tables ----------------------------------------------------------------------

std::vector<float> m_tear(const GlSettings &s, uint32_t ls, int w, int h, float amt)
{
    std::vector<float> t(h, 0.0f);
    int N = std::min(std::max(s.tearCount, 1), 128);
    // Each possible tear appears with chance p, which reaches 1 from an amount of about 0.83 on.
    // The gain g goes on growing the height and the shift up to an amount of 1.5.
    float p = clampf(1.2f * amt, 0, 1), g = std::min(amt, 1.5f);
    for (int i = 0; i < N; i++) {
        if (!(rnd(ls, i, 51) < p))
            continue;
        int y0 = (int)(rnd(ls, i, 52) * h);
        float r3 = rnd(ls, i, 53);
        // Squaring the draw makes thin tears more common than thick ones. For h = 1080 and an
        // amount of 1, a draw of 0.5 gives 0.029 of the height, 31 rows, and the +1 below makes it
        // 32. The end is cut at the last row.
        int height = (int)((r3 * r3 * 0.1f + 0.004f) * h * (0.5f * g + 0.5f));
        int end = std::min(y0 + height + 1, h);
        // The shift goes either way, up to tearShift of the width times g. Where tears overlap,
        // their shifts add in the row table.
        float shift = (rnd(ls, i, 54) * 2 - 1) * (float)s.tearShift * w * g;
        for (int y = y0; y < end; y++)
            t[y] += shift;
    }
    return t;
}

std::vector<GlBlock> m_blocks(const GlSettings &s, uint32_t ls, int w, int h, float amt)
{
    std::vector<GlBlock> out;
    // The count is rounded to the nearest number: 0.03 gives 0.92 and so no block, 0.04 gives 1.06
    // and so one, and 1 gives 14. The amount stops counting at 2, so the result stays at 28 or
    // below and within the 32 entries the tests provide.
    int n = std::min((int)(std::min(amt, 2.0f) * 14 + 0.5f), 32);
    for (int j = 0; j < n; j++) {
        // All the fields set below matter, because the test compares whole blocks with memcmp; one
        // left unset would hold whatever was in memory.
        GlBlock b;
        b.x0 = (int)(rnd(ls, j, 43) * w);
        b.y0 = (int)(rnd(ls, j, 44) * h);
        // The +2 keeps a block at least two pixels wide and high, even on small frames or with a
        // tiny blockSize. The block may reach past the right or bottom edge, so whoever draws it
        // has to clip.
        b.bw = (int)((rnd(ls, j, 41) * 0.3f + 0.04f) * w * (float)s.blockSize) + 2;
        b.bh = (int)((rnd(ls, j, 42) * 0.07f + 0.01f) * h * (float)s.blockSize) + 2;
        b.ox = (int)((rnd(ls, j, 45) * 2 - 1) * 0.2f * w);
        b.oy = (int)((rnd(ls, j, 46) * 2 - 1) * 0.05f * h);
        // One draw picks the look, so a block is never both rotated and inverted: below 0.12 the
        // channels rotate by two, below 0.25 by one, below 0.33 the colours invert, and the rest
        // are just moved.
        float r = rnd(ls, j, 47);
        b.rot = r < 0.12f ? 2 : (r < 0.25f ? 1 : 0);
        b.inv = r >= 0.25f && r < 0.33f ? 1 : 0;
        out.push_back(b);
    }
    return out;
}

std::vector<float> m_jitter(const GlSettings &s, uint32_t ls, int w, int h, float amt)
{
    std::vector<float> t(h);
    // The amplitude is 1.2 percent of the width at an amount of 1. For a width of 96 and an amount
    // of 1.2 that is about 1.38 pixels.
    float A = w * amt * 0.012f, phase = rnd(ls, 3, 73) * 6.2831855f;
    for (int y = 0; y < h; y++) {
        // The frame is cut into 16 bands, and a draw makes 45 percent of them rough, while the
        // others keep 0.15 of the noise. Rows share their noise in pairs through y / 2. The sine
        // runs three full waves over the height and is not damped by the band.
        float m = rnd(ls, (y * 16) / h, 72) < 0.45f ? 1.0f : 0.15f;
        float noise = rnd(ls, y / 2, 71) * 2 - 1;
        t[y] = (noise * m + sinf(y * 18.849556f / h + phase) * (float)s.jitterWave) * A;
    }
    return t;
}

std::vector<float> m_rgb(const GlSettings &s, uint32_t ls, int w, int h, float amt)
{
    // Two floats per row, dx and dy next to each other, so the buffer is twice as long as those of
    // the other row tables.
    std::vector<float> t(2 * h);
    float th = (float)(s.rgbAngle * 3.14159265 / 180), f = w * amt * 0.012f;
    for (int y = 0; y < h; y++) {
        // The 24 bands vary the split by up to 1.5 times the variation around 1. With a variation
        // of 0.8 the factor runs from -0.2 to 2.2, so in some bands the colours swap sides.
        float d = ((rnd(ls, (y * 24) / h, 81) * 2 - 1) * (float)s.rgbVariation * 1.5f + 1) * f;
        t[2 * y] = d * cosf(th);
        t[2 * y + 1] = d * sinf(th);
    }
    return t;
}

// Compares the tables and the block list directly, before pixels are involved, so that a failure
// names the row or block that differs.
TEST(GlFormula, RowTablesAndBlocks)
{
    const int w = 200, h = 120;
    for (uint32_t ls : {1u, 0xdeadbeefu, 4242u})
        for (float amt : {0.03f, 0.04f, 0.3f, 1.0f, 1.7f, 2.5f}) {
            SCOPED_TRACE(std::to_string(ls) + " amt " + std::to_string(amt));
            GlSettings s = quiet();
            // The counts reach both limits: 0 is raised to 1 and 300 is cut to 128, with 17 as an
            // ordinary value in between.
            s.tearCount = ls == 1 ? 0 : (ls == 4242u ? 300 : 17);
            s.tearShift = 0.23;
            s.blockSize = 1.4;
            s.jitterWave = 0.6;
            s.rgbAngle = 33;
            s.rgbVariation = 0.8;
            s.mirrorSlices = 9;
            // One buffer serves all the calls, sized for the RGB table as the longest. The jitter,
            // RGB and mirror functions start from what the call before left, so they must write
            // their entries and not add to them.
            std::vector<float> t(2 * h, 0.0f);
            gl_rows_tear(&s, ls, w, h, t.data(), amt);
            std::vector<float> mt = m_tear(s, ls, w, h, amt);
            for (int y = 0; y < h; y++)
                ASSERT_NEAR(t[y], mt[y], 1e-4f * (1 + fabsf(mt[y]))) << "tear row " << y;
            GlBlock list[32];
            int n = gl_block_list(&s, ls, w, h, list, amt);
            std::vector<GlBlock> mb = m_blocks(s, ls, w, h, amt);
            ASSERT_EQ(n, (int)mb.size());
            for (int j = 0; j < n; j++)
                ASSERT_EQ(memcmp(&list[j], &mb[j], sizeof(GlBlock)), 0) << "block " << j;
            gl_rows_jitter(&s, ls, w, h, t.data(), amt);
            std::vector<float> mj = m_jitter(s, ls, w, h, amt);
            for (int y = 0; y < h; y++)
                ASSERT_NEAR(t[y], mj[y], 1e-4f * (1 + fabsf(mj[y]))) << "jitter row " << y;
            gl_rows_rgb(&s, ls, w, h, t.data(), amt);
            std::vector<float> mr = m_rgb(s, ls, w, h, amt);
            for (int i = 0; i < 2 * h; i++)
                ASSERT_NEAR(t[i], mr[i], 1e-4f * (1 + fabsf(mr[i]))) << "rgb entry " << i;
            // Modes 0 to 2 mirror the whole frame and need no row flags, so their table must be
            // all zeros, even though the buffer still holds other values. In mode 3 each slice is
            // flagged with chance 0.65 times the amount.
            for (int mode : {0, 1, 2, 3}) {
                s.mirrorMode = mode;
                float a = std::min(amt, 1.0f);
                gl_rows_mirror(&s, ls, h, t.data(), a);
                for (int y = 0; y < h; y++) {
                    int S = std::min(std::max(s.mirrorSlices, 1), 64);
                    float want = mode == 3 && rnd(ls, (y * S) / h, 62) < 0.65f * a ? 1.0f : 0.0f;
                    ASSERT_EQ(t[y], want) << "mirror mode " << mode << " row " << y;
                }
            }
        }
    // The block counts of the worked cases.
    GlSettings s = quiet();
    GlBlock list[32];
    EXPECT_EQ(gl_block_list(&s, 1, 100, 100, list, 0.03f), 0);
    EXPECT_EQ(gl_block_list(&s, 1, 100, 100, list, 0.04f), 1);
    EXPECT_EQ(gl_block_list(&s, 1, 100, 100, list, 1.0f), 14);
    EXPECT_EQ(gl_block_list(&s, 1, 100, 100, list, 5.0f), 28);
}

// ---- stages ------------------------------------------------------------------------------

typedef std::vector<float> Pic;  // packed RGBA, top row first

// A test picture chosen so that mistakes show. Red rises across the width, green is a wave that
// changes with k, blue has sharp steps, alpha varies, and some patches lie at 1.3 so that a clamp
// to 1 would be noticed. Frames with different k differ in green, blue and the place of the
// patches.
Pic picture(int w, int h, int k)
{
    Pic p((size_t)w * h * 4);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            float *q = &p[((size_t)y * w + x) * 4];
            q[0] = 0.05f + 0.9f * x / w;
            q[1] = 0.5f + 0.45f * sinf(0.21f * y + 0.07f * x * (k + 1));
            q[2] = (float)((x * 7 + y * 13 + 5 * k) % 19) / 18.0f;
            q[3] = 0.4f + 0.6f * (float)((x + y) % 5) / 4;
            if ((x / 8 + y / 6 + k) % 5 == 0)
                q[0] = q[1] = q[2] = 1.3f;  // bright patches, above 1
        }
    return p;
}

// Holds the frames and a list of pointers to their pixels, newest frame first. The list points
// into the vectors of this object, so a copy of it would still refer to the first one's frames. A
// test may change the pixels in place, as the datamosh test does, but must not resize a frame.
struct Render {
    int w, h;
    std::vector<Pic> frames;
    std::vector<GlFrame> list;
    Render(int w_, int h_, int n) : w(w_), h(h_)
    {
        for (int k = 0; k < n; k++)
            frames.push_back(picture(w, h, k));
        for (int k = 0; k < n; k++)
            list.push_back(GlFrame{frames[k].data(), (long)w * 4});
    }
    Pic run(const GlSettings &s, double t) const
    {
        // The output starts at -7, a value the stages do not produce, so a pixel the engine leaves
        // unwritten stands out.
        Pic out((size_t)w * h * 4, -7.0f);
        // A nonfatal check is needed here, since the fatal ASSERT forms of gtest cannot be used in
        // a function that returns a value.
        EXPECT_EQ(gl_render(&s, list.data(), (int)list.size(), w, h, out.data(), t, 24, (long)w * 4), 0);
        return out;
    }
    // The same frame through the kernel sequence on the CPU emulation backend.
    Pic kernels(const GlSettings &s, double t) const
    {
        // The context is filled before the backend is made from it, and both stay alive until the
        // render has returned.
        NREmuContext ctx;
        ctx.table = kEmuTab;
        ctx.count = kGlCount;
        ctx.threads = 2;
        NRBackend ops;
        nr_emu_backend(&ctx, &ops);
        std::vector<GlImage> imgs;
        for (const Pic &p : frames)
            imgs.push_back(GlImage{const_cast<float *>(p.data()), 0, (long)w * 4, 4});
        Pic out((size_t)w * h * 4, -7.0f);
        GlImage oi = {out.data(), 0, (long)w * 4, 4};
        EXPECT_EQ(gl_gpu_render(&ops, &s, imgs.data(), (int)imgs.size(), w, h, t, 24, &oi, nullptr), 0);
        return out;
    }
    // Works out the layout seed as the engine should, with a hit of 0. That holds for settings
    // with timeMode 0, as from quiet(); a test that turns on beats or bursts would have to pass
    // their hit instead.
    uint32_t layout(const GlSettings &s, double t) const
    {
        const int64_t E = (int64_t)floor(t + 1e-6);
        const int64_t L = (int64_t)floor((double)E / std::min(std::max(s.rate, 1), 120));
        return h3((uint32_t)s.seed, (uint32_t)L, 0);
    }
};

// Bilinear sample of one channel, with positions outside the frame held to the edge. In the last
// column or row the second neighbour is the same pixel as the first, so nothing past the end is
// read.
float bil(const Pic &p, int w, int h, float fx, float fy, int c)
{
    fx = clampf(fx, 0, w - 1.0f);
    fy = clampf(fy, 0, h - 1.0f);
    int x0 = (int)fx, y0 = (int)fy, x1 = x0 + 1 == w ? x0 : x0 + 1, y1 = y0 + 1 == h ? y0 : y0 + 1;
    float ax = fx - x0, ay = fy - y0;
    auto at = [&](int x, int y) { return p[((size_t)y * w + x) * 4 + c]; };
    return (at(x0, y0) + (at(x1, y0) - at(x0, y0)) * ax) * (1 - ay) +
           (at(x0, y1) + (at(x1, y1) - at(x0, y1)) * ax) * ay;
}

// The second modulo brings negative positions back into the frame: wrap(-3, 96) is 93.
int wrap(int x, int w)
{
    return ((x % w) + w) % w;
}

// The final mix of a stage result g over the current frame s.
Pic m_final(const GlSettings &set, const Pic &g, const Pic &s)
{
    Pic o = g;
    // The mix is limited to 0 to 1, so it blends between the current frame and the stage result
    // and never goes beyond either.
    float m = clampf((float)set.mix, 0, 1);
    for (size_t i = 0; i < o.size(); i += 4) {
        float r[3];
        for (int k = 0; k < 3; k++)
            r[k] = s[i + k] + (g[i + k] - s[i + k]) * m;
        // The mask shows three times the largest colour change as grey. It is measured after the
        // mix, so a change of 0.2 at a mix of 0.5 shows as 0.3.
        if (set.view == 1) {
            float v = 0;
            for (int k = 0; k < 3; k++)
                v = std::max(v, fabsf(r[k] - s[i + k]));
            r[0] = r[1] = r[2] = clampf(3 * v, 0, 1);
        }
        for (int k = 0; k < 3; k++)
            o[i + k] = r[k];
        // Alpha comes from the current frame whatever the stages did, so the alpha that some
        // models move along with the colours has no effect on the comparison.
        o[i + 3] = s[i + 3];
    }
    return o;
}

// Largest difference between two pictures of the same size, and where it is. The position is
// written when a difference is found, so the caller has to start it at 0.
double worst(const Pic &a, const Pic &b, size_t *at = nullptr)
{
    double d = 0;
    for (size_t i = 0; i < a.size(); i++) {
        double e = fabs((double)a[i] - b[i]);
        if (e > d) {
            d = e;
            if (at)
                *at = i;
        }
    }
    return d;
}

// The pictures are evaluated once for the comparison and again for the message if it fails, so a
// render passed as got then runs a second time. That gives the same values only because a render
// depends on nothing but its settings, frames and time.
#define EXPECT_PIC(got, want, tol)                                                              \
    do {                                                                                       \
        size_t at_ = 0;                                                                        \
        double d_ = worst(got, want, &at_);                                                    \
        EXPECT_LT(d_, tol) << "float " << at_ << " got " << (got)[at_] << " want " << (want)[at_]; \
    } while (0)

// The CPU pipeline and the kernel sequence against the model's picture.
#define EXPECT_ROADS(R, s, t, want, tol)                                                        \
    do {                                                                                       \
        SCOPED_TRACE("cpu");                                                                   \
        EXPECT_PIC((R).run(s, t), want, tol);                                                  \
    } while (0);                                                                               \
    do {                                                                                       \
        SCOPED_TRACE("kernels");                                                               \
        EXPECT_PIC((R).kernels(s, t), want, tol);                                              \
    } while (0)

TEST(GlFormula, GeometricStages)
{
    const int w = 96, h = 64;
    Render R(w, h, 1);
    const Pic &src = R.frames[0];
    for (float intensity : {0.35f, 1.0f, 1.8f}) {
        SCOPED_TRACE(intensity);
        const double t = 13;
        // Slice tears.
        {
            GlSettings s = quiet();
            s.intensity = intensity;
            s.tearAmount = 0.9;
            s.tearShift = 0.27;
            s.tearCount = 23;
            const uint32_t ls = R.layout(s, t);
            std::vector<float> tab = m_tear(s, ls, w, h, (float)s.tearAmount * intensity);
            Pic g = src;
            for (int y = 0; y < h; y++) {
                // Tears move whole pixels, so the table value is rounded first. A positive shift
                // moves the row to the right, and what leaves one side comes back on the other.
                int sh = (int)roundf(tab[y]);
                for (int x = 0; x < w; x++)
                    for (int c = 0; c < 4; c++)
                        g[((size_t)y * w + x) * 4 + c] = src[((size_t)y * w + wrap(x - sh, w)) * 4 + c];
            }
            EXPECT_ROADS(R, s, t, m_final(s, g, src), 1e-6);
        }
        // Displaced blocks.
        {
            GlSettings s = quiet();
            s.intensity = intensity;
            s.blockAmount = 0.8;
            s.blockSize = 1.3;
            const uint32_t ls = R.layout(s, t);
            Pic g = src;
            // Blocks are drawn in list order, so a later one covers an earlier one. They read from
            // src and not from g, so a block never picks up what another block has drawn.
            for (const GlBlock &b : m_blocks(s, ls, w, h, (float)s.blockAmount * intensity))
                for (int y = b.y0; y < std::min(b.y0 + b.bh, h); y++)
                    for (int x = b.x0; x < std::min(b.x0 + b.bw, w); x++) {
                        // A source row outside the frame is held to the edge, while a source
                        // column wraps round to the other side.
                        const float *c = &src[((size_t)std::min(std::max(y + b.oy, 0), h - 1) * w +
                                               wrap(x + b.ox, w)) * 4];
                        for (int k = 0; k < 3; k++) {
                            float v = c[(k + b.rot) % 3];
                            g[((size_t)y * w + x) * 4 + k] = b.inv ? std::max(0.0f, 1 - v) : v;
                        }
                    }
            EXPECT_ROADS(R, s, t, m_final(s, g, src), 1e-6);
        }
        // Mirror, every mode.
        for (int mode = 0; mode < 4; mode++) {
            GlSettings s = quiet();
            s.intensity = intensity;
            s.mirrorAmount = 0.9;
            s.mirrorMode = mode;
            s.mirrorSlices = 7;
            const uint32_t ls = R.layout(s, t);
            const float amt = clampf((float)s.mirrorAmount * intensity, 0, 1);
            Pic g = src;
            // Modes 0 to 2 are all or nothing: one draw decides whether the frame is mirrored.
            // Mode 3 has no such gate, since each slice has its own draw.
            if (mode == 3 || amt > rnd(ls, 0, 61))
                for (int y = 0; y < h; y++) {
                    bool flag = mode == 3 && rnd(ls, (y * 7) / h, 62) < 0.65f * amt;
                    // Modes 1 and 2 repeat the upper half in the lower one: with 64 rows, row 40
                    // reads row 23.
                    int sy = (mode == 1 || mode == 2) && y >= h / 2 ? h - 1 - y : y;
                    for (int x = 0; x < w; x++) {
                        // Modes 0 and 2 repeat the left half on the right, so with 96 columns x =
                        // 60 reads 35. A flagged slice of mode 3 is different: its whole row is
                        // reversed, left half included.
                        int sx = flag || ((mode == 0 || mode == 2) && x >= w / 2) ? w - 1 - x : x;
                        for (int c = 0; c < 4; c++)
                            g[((size_t)y * w + x) * 4 + c] = src[((size_t)sy * w + sx) * 4 + c];
                    }
                }
            EXPECT_ROADS(R, s, t, m_final(s, g, src), 1e-6);
        }
        // Scanline jitter.
        {
            GlSettings s = quiet();
            s.intensity = intensity;
            s.jitterAmount = 1.2;
            s.jitterWave = 0.7;
            const uint32_t ls = R.layout(s, t);
            // Jitter keeps the fractions of the shift and samples between pixels, so the tolerance
            // below is wider than for the stages that copy pixels.
            std::vector<float> tab = m_jitter(s, ls, w, h, (float)s.jitterAmount * intensity);
            Pic g = src;
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++)
                    for (int c = 0; c < 4; c++)
                        g[((size_t)y * w + x) * 4 + c] = bil(src, w, h, x - tab[y], (float)y, c);
            EXPECT_ROADS(R, s, t, m_final(s, g, src), 2e-5);
        }
        // RGB split.
        {
            GlSettings s = quiet();
            s.intensity = intensity;
            s.rgbAmount = 1.1;
            s.rgbAngle = 25;
            s.rgbVariation = 0.9;
            const uint32_t ls = R.layout(s, t);
            std::vector<float> tab = m_rgb(s, ls, w, h, (float)s.rgbAmount * intensity);
            Pic g = src;
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    // Red is read from one side and blue from the opposite side at the same
                    // distance. Green stays where it is, which keeps the picture in place while
                    // its edges take on colour.
                    float dx = tab[2 * y], dy = tab[2 * y + 1];
                    g[((size_t)y * w + x) * 4 + 0] = bil(src, w, h, x + dx, y + dy, 0);
                    g[((size_t)y * w + x) * 4 + 2] = bil(src, w, h, x - dx, y - dy, 2);
                }
            EXPECT_ROADS(R, s, t, m_final(s, g, src), 2e-5);
        }
    }
}

// Models noise, crush and posterize in pipeline order, each working on the result of the one
// before, then the mix and the mask.
TEST(GlFormula, TonalStagesMixAndMask)
{
    const int w = 96, h = 64;
    Render R(w, h, 1);
    const Pic &src = R.frames[0];
    struct Case {
        double noise, crush, poster;
        int levels;
        double mix, intensity;
        int view;
        double t;
    };
    const Case cases[] = {
        {0.8, 0, 0, 4, 1, 1, 0, 5},     {0, 0.7, 0, 4, 1, 1, 0, 5},   {1.5, 0.4, 0, 4, 1, 1.2, 0, 9},
        {0, 0, 1, 2, 1, 1, 0, 3},       {0, 0, 0.5, 6, 1, 1, 0, 3},   {0, 0, 1, 90, 1, 0.7, 0, 3},
        {0.6, 0.3, 0.4, 5, 0.6, 1, 0, 11}, {0.9, 0, 0, 4, 0.5, 1, 1, 7}, {0, 1, 0, 4, 1, 1, 1, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.noise) + " " + std::to_string(c.crush) + " " + std::to_string(c.poster));
        GlSettings s = quiet();
        s.intensity = c.intensity;
        s.noiseAmount = c.noise;
        s.crushAmount = c.crush;
        s.posterAmount = c.poster;
        s.posterLevels = c.levels;
        s.mix = c.mix;
        s.view = c.view;
        const float level = (float)c.intensity;
        const int64_t E = (int64_t)floor(c.t + 1e-6);
        const uint32_t fs = h3((uint32_t)s.seed ^ 0xA5A5u, (uint32_t)E, 5);
        const float scale = sqrtf((float)w * h / 2073600.0f);
        Pic g = src;
        // The limits differ: noise may go up to 2, while crush stops at 1. The two share one pass
        // over the pixels, and it is skipped when both are 0.
        const float kn = clampf((float)c.noise * level, 0, 2), kc = clampf((float)c.crush * level, 0, 1);
        if (kn > 0 || kc > 0) {
            // Grain cells, held pixels and quantizing steps. At 1920 x 1080 a cell is 2 pixels and
            // full crush holds 4. At this test's 96 x 64 the scale is about 0.054, so both come
            // out as 1. The step count falls from 256 towards 2.83 at full crush and need not be
            // whole.
            const int cell = (int)std::max(roundf(2 * scale), 1.0f);
            const int hold = (int)roundf(3 * kc * scale) + 1;
            const float levels = exp2f(8 - 6.5f * kc);
            for (int y = 0; y < h; y++) {
                int band = y / (2 * cell);
                // A band two cells high drops out with a chance of 1.5 percent times the noise,
                // and a second draw makes it tend to black or to white.
                bool drop = kn > 0 && rnd(fs, band, 95) < 0.015f * kn;
                float vd = rnd(fs, band, 96) < 0.5f ? 0.0f : 1.0f;
                for (int x = 0; x < w; x++) {
                    // Crush repeats the first pixel of each group of hold, and the noise is then
                    // laid over the repeated value.
                    int sx = kc > 0 ? x - x % hold : x;
                    const float *p = &src[((size_t)y * w + sx) * 4];
                    float v[3] = {p[0], p[1], p[2]};
                    if (kn > 0) {
                        // Pixels of one cell share an id and so the same grain. The row factor of
                        // 65537 keeps ids apart as long as a row has no more than that many cells.
                        uint32_t id = (uint32_t)((y / cell) * 65537 + x / cell);
                        // In a speck each channel is drawn on its own, so specks can be coloured.
                        // The maximum with the old value keeps a highlight above 1 from being
                        // darkened by a white speck.
                        if (rnd(fs, id, 91) < 0.03f * kn) {
                            for (int k = 0; k < 3; k++)
                                v[k] = rnd(fs, id, 92 + k) < 0.5f ? 0.0f : std::max(1.0f, v[k]);
                        } else {
                            // Ordinary grain has a part shared by the three channels, up to 0.1
                            // times the noise either way, and a smaller part per channel, up to
                            // 0.06. Results below 0 are held there.
                            float nb = (rnd(fs, id, 97) - 0.5f) * 0.2f * kn;
                            for (int k = 0; k < 3; k++)
                                v[k] = std::max(0.0f, v[k] + nb + (rnd(fs, id, 98 + k) - 0.5f) * 0.12f * kn);
                        }
                        if (drop)
                            for (int k = 0; k < 3; k++)
                                v[k] = v[k] + (vd - v[k]) * 0.7f;
                    }
                    // Quantizing comes last, so the grain and the dropouts are stepped as well.
                    // Done before the noise, it would leave smooth grain on top of a stepped
                    // picture.
                    if (kc > 0)
                        for (int k = 0; k < 3; k++)
                            v[k] = floorf(v[k] * levels + 0.5f) / levels;
                    float *o = &g[((size_t)y * w + x) * 4];
                    for (int k = 0; k < 3; k++)
                        o[k] = v[k];
                    o[3] = p[3];
                }
            }
        }
        const float kp = clampf((float)c.poster * level, 0, 1);
        if (kp > 0) {
            // The number of levels, held to 2 to 64, includes both ends, so two levels give one
            // step and a channel becomes 0 or 1.
            const float L = (float)(std::min(std::max(c.levels, 2), 64) - 1);
            for (size_t i = 0; i < g.size(); i += 4)
                for (int k = 0; k < 3; k++) {
                    float v = g[i + k];
                    // The part above 1 is set aside and added back, so highlights survive: with L
                    // = 3, 1.3 stays 1.3. A value of 0.4 goes to 0.333, and at an amount of 0.5 it
                    // ends at 0.367.
                    float q = floorf(clampf(v, 0, 1) * L + 0.5f) / L + (v > 1 ? v - 1 : 0);
                    g[i + k] = v + (q - v) * kp;
                }
        }
        EXPECT_ROADS(R, s, c.t, m_final(s, g, src), 1e-5);
    }
}

// Sort value of a pixel: key 0 is luma, key 2 is saturation and any other key is hue from 0 to 1.
// Black has no saturation and grey has no hue, so both return 0 before a division by nearly zero.
float sort_key(const float *p, int key)
{
    float r = p[0], g = p[1], b = p[2], mx = std::max(r, std::max(g, b)), mn = std::min(r, std::min(g, b));
    if (key == 0)
        return 0.2126f * r + 0.7152f * g + 0.0722f * b;
    if (key == 2)
        return mx <= 1e-6f ? 0.0f : (mx - mn) / mx;
    if (mx - mn < 1e-6f)
        return 0;
    float d = mx - mn, hh;
    // With red as the largest channel g - b can be negative, and the added 6 brings it back into
    // range: (1, 0, 0.5) gives 5.5 and a hue of 0.917. This branch is tested first, so it also
    // takes ties with red.
    if (r == mx)
        hh = fmodf((g - b) / d + 6, 6);
    else if (g == mx)
        hh = (b - r) / d + 2;
    else
        hh = (r - g) / d + 4;
    return hh / 6;
}

// Rebuilds the sort line by line: find a run of pixels whose luma lies in the range, cut it at a
// random length, and reorder its colours by key. Runs are found in the source picture, so sorted
// pixels never influence where the next run starts.
TEST(GlFormula, PixelSort)
{
    const int w = 80, h = 48;
    Render R(w, h, 1);
    const Pic &src = R.frames[0];
    struct Case {
        int dir, key;
        double low, high, length, amount;
    };
    const Case cases[] = {
        {0, 0, 0.2, 0.8, 0.6, 1},  {1, 1, 0.1, 1.0, 0.9, 0.8}, {2, 2, 0.0, 0.95, 0.4, 1.3},
        {3, 0, 0.3, 2.0, 1.0, 1},  {0, 1, 0.0, 1.0, 0.001, 1},
    };
    const double t = 6;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.dir) + " key " + std::to_string(c.key));
        GlSettings s = quiet();
        s.sortAmount = c.amount;
        s.sortDirection = c.dir;
        s.sortKey = c.key;
        s.sortLow = c.low;
        s.sortHigh = c.high;
        s.sortLength = c.length;
        const uint32_t ls = R.layout(s, t);
        // Directions 0 and 1 work along rows, 2 and 3 along columns, and the odd ones sort from
        // high to low.
        const bool vert = c.dir >= 2, rev = c.dir == 1 || c.dir == 3;
        const int n = vert ? h : w, lines = vert ? w : h;
        const float amt = (float)c.amount * 1.0f;
        // An upper limit of 0.999 or more means none at all, so the patches at 1.3 join the runs.
        const float lo = (float)c.low, hi = c.high >= 0.999 ? 1e30f : (float)c.high;
        // The longest run in pixels: for 80 pixels, an amount of 1 and a length of 0.6 it is 48. A
        // length of 0.001 still gives 2, the shortest run that can be sorted.
        const int Rcap = (int)std::max(n * clampf(amt * (float)c.length, 0, 1), 2.0f);
        Pic g = src;
        for (int L = 0; L < lines; L++) {
            auto idx = [&](int i) { return vert ? ((size_t)i * w + L) * 4 : ((size_t)L * w + i) * 4; };
            std::vector<float> luma(n);
            for (int i = 0; i < n; i++) {
                const float *p = &src[idx(i)];
                luma[i] = 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
            }
            int j = 0;
            while (j < n) {
                if (!(luma[j] >= lo && luma[j] <= hi)) {
                    j++;
                    continue;
                }
                int a0 = j;
                // Each run may reach between 35 and 100 percent of the longest length, drawn from
                // the line and the starting pixel, which makes the ends ragged. With 48 that is 16
                // to 47 pixels.
                int cap = std::max((int)((rnd(ls, L, 7 * a0 + 31) * 0.65f + 0.35f) * Rcap), 2);
                int e = j;
                while (e < n && e - a0 < cap && luma[e] >= lo && luma[e] <= hi)
                    e++;
                // If the cap ended the run, the next one starts right at the following pixel, so a
                // long bright stretch is sorted in several pieces.
                j = e;
                if (e - a0 < 2)
                    continue;
                // The source index is the second part of the pair, so equal keys are ordered by
                // position and the result is fully determined. Reversed directions read the sorted
                // list from its end, which reverses such ties as well.
                std::vector<std::pair<float, int>> kp;
                for (int i = a0; i < e; i++)
                    kp.push_back({sort_key(&src[idx(i)], c.key), i});
                std::sort(kp.begin(), kp.end());
                for (int i = a0; i < e; i++) {
                    int from = kp[rev ? e - 1 - i : i - a0].second;
                    for (int k = 0; k < 3; k++)
                        g[idx(i) + k] = src[idx(from) + k];
                }
            }
        }
        EXPECT_ROADS(R, s, t, m_final(s, g, src), 1e-6);
    }
}

// The datamosh: the oldest usable frame dragged along the block motion of
// the newer frames, with the residual leaking in, then blended over the
// current frame.  Frame k is a hashed texture moved 6 pixels to the right
// per frame back, so every step finds a vector of (+6, 0) away from flat
// areas and the frame edges.
TEST(GlFormula, Datamosh)
{
    const int w = 96, h = 64;
    struct Case {
        int frames, moshFrames, blackFrame;
        double amount, bleed, boost, block;
        int shift;  // pixels per frame back
    };
    // The cases also cover the choice of the starting frame: asking for 12 frames back with 4
    // present uses frame 3, and the third case has a black frame 4, so it starts from frame 3
    // instead.
    const Case cases[] = {
        {4, 3, -1, 0.8, 0.2, 2, 16, 6},  {4, 12, -1, 1, 0.6, 1, 40, 6},
        {5, 4, 4, 0.5, 0.35, 3, 24, 6},  {2, 6, -1, 1, 0, 0.5, 16, 6},
        {3, 2, -1, 1, 0.5, 2, 16, 0},  // a still picture: no motion, the residual from the same place
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames, back " + std::to_string(c.moshFrames));
        Render R(w, h, c.frames);
        for (int k = 0; k < c.frames; k++)
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    float *q = &R.frames[k][((size_t)y * w + x) * 4];
                    int X = x - c.shift * k;
                    uint32_t a = hmix((uint32_t)(X * 7919 + y * 104729 + 17));
                    float v = (float)(a >> 8) / 16777216.0f;
                    q[0] = v;
                    q[1] = 0.5f * v + 0.25f * (float)((y / 8) % 2);
                    q[2] = 1 - v;
                    q[3] = 0.5f + 0.5f * (float)(k % 2);
                    if (k == c.blackFrame)
                        q[0] = q[1] = q[2] = q[3] = 0;
                }
        GlSettings s = quiet();
        s.moshAmount = c.amount;
        s.moshFrames = c.moshFrames;
        s.moshBleed = c.bleed;
        s.moshBoost = c.boost;
        s.moshBlock = c.block;
        const double t = 30;
        const float amt = clampf((float)c.amount, 0, 1);
        const float scale = sqrtf((float)w * h / 2073600.0f);
        // The search runs from the oldest allowed frame towards the current one and stops at the
        // first that exists and is not black. A result of 0 would mean that there is nothing to
        // drag along.
        int d = 0;
        for (int k = std::min(std::max(c.moshFrames, 1), 12); k >= 1 && d == 0; k--)
            if (k < c.frames && k != c.blackFrame)
                d = k;
        ASSERT_GT(d, 0);
        // Motion is searched on a reduced picture, q pixels to a cell, in blocks of bl cells. At
        // 1920 x 1080 a block setting of 16 gives q = 4 and bl = 4. At this size q is 1 and bl is
        // held to 2, so there are 48 x 32 blocks.
        const int q = (int)std::max(roundf(4 * scale), 1.0f);
        const int lw = std::max(w / q, 1), lh = std::max(h / q, 1);
        const int bl = (int)std::max(roundf((float)c.block * scale / q), 2.0f);
        const int bw = (lw + bl - 1) / bl, bh = (lh + bl - 1) / bl;
        // Averages the luma over q x q pixels and squeezes it below 1, so that bright areas do not
        // dominate the block differences: 1.3 becomes about 0.565.
        auto lumdown = [&](const Pic &f) {
            std::vector<float> pl((size_t)lw * lh);
            for (int y = 0; y < lh; y++)
                for (int x = 0; x < lw; x++) {
                    float sum = 0;
                    int n = 0;
                    for (int j = 0; j < q; j++)
                        for (int i = 0; i < q; i++)
                            if (x * q + i < w && y * q + j < h) {
                                const float *p = &f[((size_t)(y * q + j) * w + x * q + i) * 4];
                                sum += 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
                                n++;
                            }
                    float v = n ? sum / n : 0.0f;
                    pl[(size_t)y * lw + x] = v / (1 + fabsf(v));
                }
            return pl;
        };
        Pic acc = R.frames[d];
        std::vector<float> cur = lumdown(R.frames[d]), prev;
        int far = 0;  // vectors at the search's edge
        // Steps from the oldest frame to the current one. Each step finds the motion from frame k
        // to frame k - 1 and drags the picture built so far along it, so errors and residuals pile
        // up from step to step.
        for (int k = d; k >= 1; k--) {
            prev = cur;
            cur = lumdown(R.frames[k - 1]);
            std::vector<int> mv(2 * bw * bh, 0);
            for (int b = 0; b < bw * bh; b++) {
                int x0 = (b % bw) * bl, y0 = (b / bw) * bl;
                // Sum of differences between a block of the newer frame and the older frame at an
                // offset. The offset points to where the content came from, so texture that sits 6
                // pixels further right in the older frame gives +6.
                auto sad = [&](int dx, int dy) {
                    float sum = 0;
                    for (int y = y0; y < std::min(y0 + bl, lh); y++)
                        for (int x = x0; x < std::min(x0 + bl, lw); x++) {
                            int px = std::min(std::max(x + dx, 0), lw - 1), py = std::min(std::max(y + dy, 0), lh - 1);
                            sum += fabsf(cur[(size_t)y * lw + x] - prev[(size_t)py * lw + px]);
                        }
                    return sum;
                };
                float sad0 = sad(0, 0), best = 1e30f;
                int vx = 0, vy = 0;
                for (int dy = -6; dy <= 6; dy++)
                    for (int dx = -6; dx <= 6; dx++) {
                        // Distance costs 0.002 per cell of the block, so among equally good
                        // matches the shorter vector wins. With bl = 2 a vector of (6, 0) costs
                        // 0.048 extra. On an exact tie the first one in scan order stays, so the
                        // loop order is part of the result.
                        float cost = 0.002f * bl * bl * (abs(dx) + abs(dy)) + sad(dx, dy);
                        if (cost < best) {
                            best = cost;
                            vx = dx;
                            vy = dy;
                        }
                    }
                // A vector is kept if it beats standing still by at least a fifth and the block
                // has changed enough to measure. For bl = 2, a difference below 0.016 counts as
                // still.
                if (best > 0.8f * sad0 || sad0 < 0.004f * bl * bl)
                    vx = vy = 0;
                mv[2 * b] = vx;
                mv[2 * b + 1] = vy;
                far += vx == 6;
            }
            std::vector<int> med(mv.size());
            for (int by = 0; by < bh; by++)
                for (int bx = 0; bx < bw; bx++)
                    for (int comp = 0; comp < 2; comp++) {
                        // Each component is replaced by the middle one of nine values around it,
                        // with the border blocks repeated outwards. This removes single stray
                        // vectors, and x and y are treated separately.
                        std::vector<int> v;
                        for (int j = -1; j <= 1; j++)
                            for (int i = -1; i <= 1; i++) {
                                int xx = std::min(std::max(bx + i, 0), bw - 1), yy = std::min(std::max(by + j, 0), bh - 1);
                                v.push_back(mv[2 * (yy * bw + xx) + comp]);
                            }
                        std::sort(v.begin(), v.end());
                        med[2 * (by * bw + bx) + comp] = v[4];
                    }
            // The drag reads from the vector multiplied by the boost, while the residual is taken
            // at the true vector. With exact motion the residual is therefore close to zero, and
            // the boost exaggerates the smear without adding to it.
            const Pic &newer = R.frames[k - 1], &older = R.frames[k];
            // Written to a copy, because each pixel reads acc at another place; working in place
            // would mix old and new values.
            Pic next = acc;
            const float qb = q * (float)c.boost;
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    int bx = std::min(std::max(x / (q * bl), 0), bw - 1), by = std::min(std::max(y / (q * bl), 0), bh - 1);
                    int mx = med[2 * (by * bw + bx)], my = med[2 * (by * bw + bx) + 1];
                    int sx = std::min(std::max(x + (int)roundf(mx * qb), 0), w - 1);
                    int sy = std::min(std::max(y + (int)roundf(my * qb), 0), h - 1);
                    int px = std::min(std::max(x + mx * q, 0), w - 1), py = std::min(std::max(y + my * q, 0), h - 1);
                    float *o = &next[((size_t)y * w + x) * 4];
                    // The lower limit stops negative residuals from building up over the steps,
                    // and the upper limit of 64 keeps them from running away.
                    for (int ch = 0; ch < 3; ch++)
                        o[ch] = clampf(acc[((size_t)sy * w + sx) * 4 + ch] +
                                           (float)c.bleed * (newer[((size_t)y * w + x) * 4 + ch] -
                                                             older[((size_t)py * w + px) * 4 + ch]),
                                       0, 64);
                    o[3] = newer[((size_t)y * w + x) * 4 + 3];
                }
            acc = next;
        }
        const Pic &f0 = R.frames[0];
        Pic g = f0;
        for (size_t i = 0; i < g.size(); i++)
            g[i] = f0[i] + (acc[i] - f0[i]) * amt;
        // Guards the test itself: if the texture stopped giving vectors at the edge of the search,
        // the picture comparison could pass without exercising the motion. The count runs over all
        // steps.
        if (c.shift == 6) {
            EXPECT_GT(far, bw * bh / 2);
        }
        EXPECT_ROADS(R, s, t, m_final(s, g, f0), 1e-5);
    }
}

// ---- burn ------------------------------------------------------------------------------

// The burn's per-frame table and arguments: widths, header, palette, seed
// points, the front range from the sampled burn-time field, and the
// arguments, for every style and origin in both stages.
TEST(GlFormula, BurnTableAndArguments)
{
    static const float style[4][11] = {{84, 10, 80, 120, 90, 40, 44, 34, 26, 0.1f, 0.9f},
                                       {16, 5, 26, 190, 26, 0, 36, 6, 0, 0, 1.5f},
                                       {140, 13, 70, 90, 30, 36, 30, 20, 8, 0.14f, 0.8f},
                                       {0, 0, 0, 90, 0, 0, 36, 0, 0, 0, 0.6f}};
    static const float mono[21] = {0.02f, 0.02f, 0.02f, 0.12f, 0.12f, 0.12f, 0.3f, 0.3f, 0.3f, 0.5f, 0.5f,
                                   0.5f,  0.72f, 0.72f, 0.72f, 0.9f,  0.9f,  0.9f,  1,    1,    1};
    static const float warm1[3] = {0.4f, 0.02f, 0};
    const int w = 320, h = 180;
    struct Case {
        int style, origin, seeds, stage, color;
        double edgeW, rim, chroma, bubbles, melt, ox, oy;
        float travel, beat;
    };
    // The cases include a travel on each side of 0.8, where the front changes pace, both ends of
    // the travel, and 12 seeds, which fill the table exactly: 64 + 12 * 8 = 160.
    const Case cases[] = {
        {0, 0, 5, 1, 3, 1, 0.5, 0.7, 1, 1, 0, 0, 0.3f, 0},
        {1, 2, 4, 1, 0, 2, 1, 3, 0.5, 0.2, 0, 0, 0.9f, 0.5f},
        {2, 1, 3, 2, 3, 0.1, 2, 1, 1.5, 2, 0, 0, 0.5f, 0},
        {3, 4, 6, 1, 3, 1.5, 0.3, 0.2, 0, 0, 0, 0, 0.81f, 1},
        {3, 5, 2, 2, 0, 1, 1, 1, 1, 1, 0, 0, 0.2f, 0},
        {0, 6, 4, 1, 3, 1, 1, 1, 1, 1, 0.25, 0.8, 1.0f, 0},
        {1, 3, 12, 2, 3, 1, 1, 1, 1, 1, 0, 0, 0.0f, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("style " + std::to_string(c.style) + " origin " + std::to_string(c.origin) +
                     " stage " + std::to_string(c.stage));
        GlSettings s = quiet();
        s.burnMode = 1;
        s.burnStyle = c.style;
        s.burnOrigin = c.origin;
        s.burnSeeds = c.seeds;
        s.burnSeed = 17;
        s.burnColor = c.color;
        s.burnEdge = c.edgeW;
        s.burnRim = c.rim;
        s.burnChroma = c.chroma;
        s.burnBubbles = c.bubbles;
        s.burnMelt = c.melt;
        s.burnOriginX = c.ox;
        s.burnOriginY = c.oy;
        BurnPlan plan;
        memset(&plan, 0, sizeof plan);
        plan.active = 1;
        plan.stage = c.stage;
        plan.travel = c.travel;
        plan.beat = c.beat;
        plan.flash = 0.3f;
        plan.jumpX = 0.01f;
        plan.jumpY = -0.02f;
        // The table starts without values, and all 160 floats are compared later, so the setup
        // must also write zeros to the entries that are not used.
        float tb[160];
        NRA args;
        const double t = 12.5;
        gl_burn_setup(&s, &plan, w, h, t, tb, &args);

        const float S = sqrtf((float)w * h / 2073600.0f);
        const float *r = style[c.style];
        // The stage is part of the seed, so the same burnSeed gives the two stages different
        // layouts.
        const uint32_t sd = (17u * 0x9E3779B1u) ^ (c.stage == 2 ? 0x51EDu : 0x1234u);
        int edge = 0;
        // Origins 2 to 5 are the frame's edges. Stage 2 takes the opposite edge of stage 1: left
        // and right swap, and so do top and bottom.
        if (c.origin >= 2 && c.origin <= 5) {
            const int one[4] = {1, 2, 3, 4}, two[4] = {2, 1, 4, 3};
            edge = c.stage == 2 ? two[c.origin - 2] : one[c.origin - 2];
        }
        const float O = clampf((float)c.edgeW, 0.3f, 3), rim = clampf((float)c.rim, 0, 1.5f);
        const float bs = (0.4f * O + 0.6f) * 30 * S;
        float Wc, Wo, Wi;
        // Style 3 takes its widths from the block size bs, which is why its first three entries in
        // the style table are 0. The other styles scale those entries by the frame size and the
        // edge setting.
        if (c.style == 3) {
            Wc = (0.45f * rim + 0.55f) * 1.6f * bs;
            Wo = 0.9f * bs;
            Wi = 1.8f * bs;
        } else {
            Wc = (0.45f * rim + 0.55f) * r[0] * S * O;
            Wo = O * S * r[1];
            Wi = O * S * r[2];
        }
        const float Wg = r[3] * S * O, amp = r[5] * S * (float)c.bubbles;
        float want[160] = {0};
        want[0] = S;
        want[1] = r[4] * S;
        want[2] = r[6] * S;
        want[3] = c.style == 0 ? std::max(1.0f, 60 * S) : 1.0f;
        want[4] = bs;
        want[5] = r[9];
        // The sweep starts 3 percent outside the frame, so its line is out of sight at first.
        // Without an edge the last branch applies and the entry still holds 1.03 h, which the
        // comparison expects.
        const float start = edge == 1 ? -0.03f * w : edge == 2 ? 1.03f * w : edge == 3 ? -0.03f * h : 1.03f * h;
        want[6] = start;
        // For colours other than 3 the expected palette is copied from the engine's own table, so
        // the comparison below says nothing about it. For colour 0 its second entry is checked
        // separately.
        for (int k = 0; k < 21; k++)
            want[32 + k] = c.color == 3 ? mono[k] : tb[32 + k];
        if (c.color == 0) {
            for (int k = 0; k < 3; k++)
                EXPECT_FLOAT_EQ(tb[35 + k], warm1[k]);
        }
        const float diag = sqrtf((float)w * w + (float)h * h);
        const float spread = (edge ? 0.10f : 0.26f) * diag *
                             (c.style == 1 || c.style == 3 ? 0.35f : (c.style == 2 ? 1.25f : 1.0f));
        for (int i = 0; i < c.seeds; i++) {
            float u[8];
            for (int k = 1; k <= 7; k++)
                u[k] = rnd(sd, i, k);
            float *sp = want + 64 + i * 8;
            if (edge) {
                // Along an edge each seed stays within its own share, between 0.15 and 0.85 of it,
                // so seeds never crowd or swap places. Edges 3 and 4 spread them in x, the other
                // two in y.
                float v = (i + 0.15f + 0.7f * u[1]) / c.seeds;
                sp[0] = edge >= 3 ? v * w : start;
                sp[1] = edge >= 3 ? start : v * h;
            } else if (c.origin == 0) {
                sp[0] = (0.06f + 0.88f * u[1]) * w;
                sp[1] = (0.06f + 0.88f * u[2]) * h;
            } else {
                // The height setting counts from the bottom while rows count from the top, hence
                // the 1 - y: 0.8 lands at row 36 of 180.
                float cx = c.origin == 6 ? clampf((float)c.ox, 0, 1) : 0.5f;
                float cy = c.origin == 6 ? 1 - clampf((float)c.oy, 0, 1) : 0.5f;
                sp[0] = cx * w;
                sp[1] = cy * h;
                // The first seed sits exactly at the origin, and the others lie around it at 0.12
                // to 0.37 of the height. Both axes use h, so the ring is round on a wide frame
                // too.
                if (i >= 1) {
                    sp[0] += cosf(6.2831853f * u[1]) * (0.12f + 0.25f * u[2]) * h;
                    sp[1] += sinf(6.2831853f * u[1]) * (0.12f + 0.25f * u[2]) * h;
                }
            }
            // Without an edge the first seed has no delay. The next entry stores the inverse of
            // the rate, so the burn time can multiply by it instead of dividing.
            sp[2] = i == 0 && edge == 0 ? 0 : u[3] * spread;
            sp[3] = 1 / (c.style == 1 || c.style == 3 ? 0.92f + 0.16f * u[4] : 0.8f + 0.5f * u[4]);
            sp[4] = 6.2831853f * u[5];
            sp[5] = 6.2831853f * u[6];
            sp[6] = 6.2831853f * u[7];
        }
        for (int k = 0; k < 160; k++)
            ASSERT_NEAR(tb[k], want[k], 1e-4f * (1 + fabsf(want[k]))) << "table float " << k;
        // The burn time is sampled at 41 x 25 points, 1025 in all, and index 921 of the sorted
        // values is about the 90 percent mark. The engine's own field function is used here;
        // BurnTime checks it separately.
        std::vector<float> T;
        for (int j = 0; j <= 24; j++)
            for (int i = 0; i <= 40; i++)
                T.push_back(gl_burnT_c((i / 40.0f) * w + 0.5f, (j / 24.0f) * h + 0.5f, want, c.style,
                                       c.seeds, edge, sd));
        std::vector<float> sorted = T;
        std::sort(sorted.begin(), sorted.end());
        const float lo = sorted.front() - amp - (c.style == 0 ? 0.04f * diag : 0.0f);
        const float hi = sorted.back() + 0.02f * diag;
        // Three stations of the front: Fs lies far enough ahead of the earliest time that even the
        // glow is out of the picture, Fm has passed about 90 percent of the samples, and Fe all of
        // them. The maximums keep them in order, so the front never moves backwards as the travel
        // grows.
        const float Fs = lo - (Wc + Wo + 0.3f * Wg);
        const float Fm = std::max(sorted[921] + 1.15f * Wi + 0.5f * Wo + 0.5f * S, Fs);
        const float Fe = std::max(hi + 1.15f * Wi + 0.5f * Wo + 0.5f * S, Fm);
        // The first 0.8 of the travel covers Fs to Fm and the last 0.2 covers the slow remainder
        // to Fe, so a travel of 0.9 is halfway between Fm and Fe. A full beat pushes the front on
        // by 5 percent of the range of times.
        float F = c.travel < 0.8f ? Fs + (c.travel / 0.8f) * (Fm - Fs) : Fm + ((c.travel - 0.8f) / 0.2f) * (Fe - Fm);
        F += c.beat * 0.05f * (hi - lo);
        EXPECT_EQ(args.i[7], c.style);
        EXPECT_EQ(args.i[8], c.seeds);
        EXPECT_EQ(args.i[9], edge);
        EXPECT_EQ(args.i[10], c.stage);
        EXPECT_EQ((uint32_t)args.i[11], sd);
        EXPECT_EQ((uint32_t)args.i[12], h3(17u ^ 0xB0B0u, 12, 9));
        // A smooth ramp from 0 to 1 over the first 0.12 of the travel: at 0.06 it is 0.5, and from
        // 0.12 on it stays at 1.
        const float u = clampf(c.travel / 0.12f, 0, 1);
        const float f[16] = {F, Wc, Wo, Wi, Wg, rim, clampf((float)c.chroma, 0, 2), amp,
                             (float)c.melt * S * r[7], (float)c.melt * S * r[8], 0.3f, 0.01f, -0.02f,
                             u * u * (3 - 2 * u), r[10], c.travel};
        for (int k = 0; k < 16; k++)
            EXPECT_NEAR(args.f[k], f[k], 1e-3f * (1 + fabsf(f[k]))) << "f" << k;
    }
}

// The burn time of a pixel: the hard minimum over the seeds of the
// (wobbled) distance times the inverse rate plus the delay, the soft
// minimum of Melt, and the straight sweep of Digital Burn from an edge.
TEST(GlFormula, BurnTime)
{
    // A table filled in by hand with the same positions as the setup writes: the shared values
    // first, then the seeds from entry 64, eight floats apart.
    float tb[160] = {0};
    tb[0] = 1;      // S
    tb[3] = 40;     // K
    tb[4] = 12;     // bs
    tb[6] = -9;     // sweep start
    // Per seed: x, y, delay, inverse rate and the three wobble phases.
    const float seeds[3][7] = {{60, 40, 0, 1.25f, 0.3f, 1.1f, 2.0f},
                               {150, 90, 30, 0.8f, 2.2f, 0.4f, 5.0f},
                               {20, 130, 10, 1.0f, 4.0f, 3.0f, 1.0f}};
    for (int i = 0; i < 3; i++)
        for (int k = 0; k < 7; k++)
            tb[64 + i * 8 + k] = seeds[i][k];
    const uint32_t sd = 99;
    auto dist = [&](int i, float x, float y, float wob) {
        float dx = x - seeds[i][0], dy = y - seeds[i][1], d = sqrtf(dx * dx + dy * dy);
        if (wob > 0) {
            // The wobble uses whole multiples of the angle, so the outline closes without a jump
            // where atan2 wraps. The weights add up to 1, so the distance changes by at most the
            // fraction wob.
            float th = atan2f(dy, dx);
            d *= 1 + wob * (0.5f * sinf(3 * th + seeds[i][4]) + 0.3f * sinf(5 * th + seeds[i][5]) +
                            0.2f * sinf(9 * th + seeds[i][6]));
        }
        return d;
    };
    for (float wob : {0.0f, 0.14f}) {
        tb[5] = wob;
        for (float x : {3.5f, 61.5f, 100.5f, 149.5f, 200.5f})
            for (float y : {0.5f, 40.5f, 77.5f, 131.5f}) {
                float want = 1e30f;
                for (int i = 0; i < 3; i++)
                    want = std::min(want, dist(i, x, y, wob) * seeds[i][3] + seeds[i][2]);
                EXPECT_NEAR(gl_burnT_c(x, y, tb, 2, 3, 0, sd), want, 1e-3f * (1 + want)) << x << "," << y;
            }
    }
    // Melt: T = m - K ln(s) less a drip term of the position alone, so the
    // difference between two seed layouts at one pixel is the difference of
    // their soft minima.
    tb[5] = 0;
    for (float x : {30.5f, 100.5f})
        for (float y : {20.5f, 90.5f}) {
            // Running form of -K ln(sum of exp(-Ti / K)) with K = 40. When a new smallest time
            // turns up, the sum so far is rescaled to it, so the exponents are never positive and
            // cannot overflow. Two equal times of 50 would give 50 - 40 ln 2, about 22.3.
            float Ti[3], m = 0, sm = 1;
            for (int i = 0; i < 3; i++) {
                Ti[i] = dist(i, x, y, 0) * seeds[i][3] + seeds[i][2];
                if (i == 0) {
                    m = Ti[0];
                    sm = 1;
                } else if (Ti[i] < m) {
                    sm = sm * expf(-(m - Ti[i]) / 40) + 1;
                    m = Ti[i];
                } else {
                    sm += expf(-(Ti[i] - m) / 40);
                }
            }
            // With a single seed the sum is 1 and its logarithm 0, so the soft minimum is just
            // that seed's time.
            const float soft3 = m - 40 * logf(sm), soft1 = Ti[0];
            EXPECT_NEAR(gl_burnT_c(x, y, tb, 0, 3, 0, sd) - gl_burnT_c(x, y, tb, 0, 1, 0, sd),
                        soft3 - soft1, 2e-3f * (1 + fabsf(soft1))) << x << "," << y;
        }
    // Digital Burn sweeping down from the top (code 3): blocks of bs, the
    // distance from the start line plus the nearest seed's lateral cost and
    // a block jitter.
    for (float x : {5.5f, 47.5f, 130.5f})
        for (float y : {3.5f, 60.5f, 119.5f}) {
            float X = x, Y = y;
            const float band = floorf(Y / (0.3f * 12));
            // One band in five, each 3.6 pixels high, is moved sideways by up to 18 pixels, a
            // block and a half. This comes before the snap to block centres, so the result still
            // lies on the grid: x = 47.5 without a shift becomes 42.
            if (rnd((uint32_t)(int)band, sd, 71) < 0.2f)
                X += (rnd((uint32_t)(int)band, sd, 72) - 0.5f) * 3 * 12;
            X = (floorf(X / 12) + 0.5f) * 12;
            Y = (floorf(Y / 12) + 0.5f) * 12;
            float best = 1e30f;
            for (int i = 0; i < 3; i++)
                best = std::min(best, fabsf(X - seeds[i][0]) * 0.62f * seeds[i][3] + seeds[i][2]);
            // The jitter moves a block's time by up to 13.2 either way. A shifted X may be
            // negative, so the block number is cast to int first and then to uint32_t, which wraps
            // in a defined way.
            float want = (Y - (-9)) + best +
                         2.2f * 12 * (rnd((uint32_t)(int)floorf(X / 12), (uint32_t)(int)floorf(Y / 12), sd + 74) - 0.5f);
            EXPECT_NEAR(gl_burnT_c(x, y, tb, 3, 3, 3, sd), want, 1e-3f * (1 + fabsf(want))) << x << "," << y;
        }
}

// Rebuilds the macroblock picture in three passes: block types and runs, mean colours, then
// pixels. A single frame is tested too, because the stale type needs a replacement when there is
// no older picture.
TEST(GlFormula, MacroblocksAndStutter)
{
    const int w = 90, h = 60;
    Render R(w, h, 4);
    for (int frames : {4, 1}) {
        Render Q(w, h, frames);
        for (double amount : {0.6, 3.0, 12.0}) {
            SCOPED_TRACE(std::to_string(frames) + " frames, amount " + std::to_string(amount));
            GlSettings s = quiet();
            s.macroAmount = amount;
            s.macroSize = 9;
            const double t = 21;
            const uint32_t ls = Q.layout(s, t);
            const float m = (float)amount;
            const float scale = sqrtf((float)w * h / 2073600.0f);
            // At 90 x 60 the scaled size would round to 0, so the lower limit makes the blocks 4
            // pixels, in a grid of 23 x 15. The last column is cut off by the frame edge, so pixel
            // loops have to stop at w and h.
            const int M = (int)std::max(roundf((float)s.macroSize * scale), 4.0f);
            const int bw = (w + M - 1) / M, bh = (h + M - 1) / M;
            // Chance that a run starts at an intact block: 0.036, 0.18 and, cut off by the limit,
            // 0.5 for the three amounts.
            const float prob = std::min(0.5f, 0.06f * m);
            std::vector<int> type(bw * bh), run(bw * bh);
            for (int by = 0; by < bh; by++) {
                // Runs do not carry over from one row of blocks to the next. Inside a run no new
                // start is drawn; type and id are those of its first block, so the whole run makes
                // the same random choices.
                int counter = 0, rt = -1, rid = 0;
                for (int bx = 0; bx < bw; bx++) {
                    int id = by * 4099 + bx;
                    if (counter <= 0) {
                        if (rnd(ls, id, 21) >= prob) {
                            type[by * bw + bx] = -1;
                            run[by * bw + bx] = 0;
                            continue;
                        }
                        // The power favours short runs. With 23 blocks in a row the length lies
                        // between 1 and 14, and a run that reaches the end of the row is simply
                        // cut off.
                        counter = 1 + (int)(powf(rnd(ls, id, 27), 1.5f) * bw * 0.6f);
                        rt = (int)(rnd(ls, id, 22) * 4);
                        rid = id;
                    }
                    counter--;
                    type[by * bw + bx] = rt;
                    run[by * bw + bx] = rid;
                }
            }
            const Pic &pic = Q.frames[0];
            // The stale picture is two frames old if there are enough frames, else one frame old,
            // else there is none and type 1 copies a neighbouring block instead.
            const Pic *stale = frames > 2 ? &Q.frames[2] : (frames > 1 ? &Q.frames[1] : nullptr);
            std::vector<float> avg(bw * bh * 3, 0.0f);
            for (int b = 0; b < bw * bh; b++) {
                if (type[b] != 0)
                    continue;
                int x0 = (b % bw) * M, y0 = (b / bw) * M, n = 0;
                double sum[3] = {0, 0, 0};
                // The mean takes every second pixel in both directions. Red and blue are then
                // pushed one way and green the other, by up to 6 percent, which gives the flat
                // block a green or magenta cast.
                for (int y = y0; y < std::min(y0 + M, h); y += 2)
                    for (int x = x0; x < std::min(x0 + M, w); x += 2, n++)
                        for (int k = 0; k < 3; k++)
                            sum[k] += pic[((size_t)y * w + x) * 4 + k];
                float push = (rnd(ls, run[b], 23) - 0.5f) * 0.12f;
                float mean[3];
                for (int k = 0; k < 3; k++)
                    mean[k] = (float)(sum[k] / std::max(n, 1));
                avg[b * 3] = mean[0] * (1 + push);
                avg[b * 3 + 1] = mean[1] * (1 - push);
                avg[b * 3 + 2] = mean[2] * (1 + push);
            }
            Pic g = pic;
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    int bx = x / M, by = y / M, b = by * bw + bx, x0 = bx * M, y0 = by * M;
                    float *o = &g[((size_t)y * w + x) * 4];
                    auto px = [&](int xx, int yy) { return &pic[((size_t)yy * w + xx) * 4]; };
                    const float *c = px(x, y);
                    float v[3] = {c[0], c[1], c[2]};
                    if (type[b] == 0) {
                        for (int k = 0; k < 3; k++)
                            v[k] = std::max(avg[b * 3 + k], 0.0f);
                    } else if (type[b] == 1) {
                        const float *q = stale ? &(*stale)[((size_t)y * w + x) * 4]
                                               : px(wrap(x + (rnd(ls, run[b], 24) < 0.5f ? -M : M), w), y);
                        for (int k = 0; k < 3; k++)
                            v[k] = q[k];
                    } else if (type[b] == 2) {
                        // Type 2 repeats the block's top row downwards. Type 3 below turns the
                        // block into coarser cells a quarter of its size, and in half of the runs
                        // rotates the channels.
                        for (int k = 0; k < 3; k++)
                            v[k] = px(x, y0)[k];
                    } else if (type[b] == 3) {
                        int Hm = std::max(M / 4, 1);
                        const float *q = px(x0 + ((x - x0) / Hm) * Hm, y0 + ((y - y0) / Hm) * Hm);
                        int rot = rnd(ls, run[b], 26) < 0.5f ? 1 : 0;
                        for (int k = 0; k < 3; k++)
                            v[k] = q[(k + rot) % 3];
                    } else {
                        // An intact block may lie under the smear of a type 2 block above it. The
                        // search goes upwards and takes the nearest smear long enough to reach
                        // this row; a shorter one is passed over. A smear is shorter than 6
                        // blocks, so looking 7 rows up misses none. Damaged blocks are not covered
                        // by it.
                        for (int b2 = by - 1; b2 >= std::max(by - 7, 0); b2--) {
                            int d = b2 * bw + bx;
                            if (type[d] != 2)
                                continue;
                            int len = (int)(M * (1 + rnd(ls, run[d], 25) * 5));
                            if (y < std::min(b2 * M + len, h)) {
                                for (int k = 0; k < 3; k++)
                                    v[k] = px(x, b2 * M)[k];
                                break;
                            }
                        }
                    }
                    for (int k = 0; k < 3; k++)
                        o[k] = v[k];
                }
            EXPECT_ROADS(Q, s, t, m_final(s, g, pic), 1e-5);
        }
    }
    // Stutter: step 4 holds frame k = E mod 4 when it exists.
    for (double t : {8.0, 9.0, 10.0, 11.0, -3.0}) {
        GlSettings s = quiet();
        s.stutterAmount = 5;  // always on
        s.stutterStep = 4;
        s.mix = 0.75;
        int64_t E = (int64_t)floor(t + 1e-6);
        // k is how far back to reach, so the frame shown is the last multiple of 4: at time 9, k =
        // 1 and frame 8 is held. The double modulo keeps this true before zero, where time -3
        // gives k = 1 and frame -4.
        int k = (int)(((E % 4) + 4) % 4);
        SCOPED_TRACE(t);
        // The held frame is blended over the current one at 0.75, so this also checks that the mix
        // uses the present frame as its base and not the held one.
        EXPECT_ROADS(R, s, t, m_final(s, R.frames[std::min(k, 3)], R.frames[0]), 1e-6);
    }
}

}  // namespace
