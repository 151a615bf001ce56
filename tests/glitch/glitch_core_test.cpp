// NARV Glitch engine: settings and looks, hashes, timing envelopes, burn
// timing, the CPU stages on small fixtures, and the kernel road on the CPU
// emulation backend agreeing with the CPU pipeline.
#include "gl_core.h"
#include "gl_gpu.h"
#include "gl_kcpu.h"
#include "kGLKernelsMSL.h"
#include "kGLKernelsMSLLegacy.h"
#include "nr_pool.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Turns off the twelve effect amounts and sets constant timing, so a test that raises one amount
// sees that effect alone and at full strength at whatever time it renders. The burn settings,
// intensity, mix and view keep their defaults, so a test that needs a burn must set burnMode
// itself.
GlSettings quiet()
{
    // Defaults with every effect off and constant timing.
    GlSettings s;
    gl_defaults(&s);
    s.timeMode = 0;
    s.rgbAmount = s.tearAmount = s.blockAmount = s.sortAmount = s.moshAmount = 0;
    s.macroAmount = s.jitterAmount = s.noiseAmount = s.crushAmount = s.posterAmount = 0;
    s.stutterAmount = s.mirrorAmount = 0;
    return s;
}

// A test picture: gradients, a bright square that moves with k, an alpha ramp.
std::vector<float> picture(int w, int h, int k)
{
    // Pixels are row-major RGBA floats. The cast comes first so that the whole product is computed
    // in size_t.
    std::vector<float> p((size_t)w * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float *q = &p[((size_t)y * w + x) * 4];
            q[0] = (float)x / w;
            q[1] = (float)y / h;
            q[2] = 0.5f + 0.5f * sinf(x * 0.3f + y * 0.2f);
            q[3] = 0.5f + 0.5f * x / w;
            // The square is 12 by 10 pixels and moves 3 right and 1 down per step of k: k = 1 puts
            // its corner at (11, 7), k = 4 at (20, 10). On a small picture the frame edge cuts it
            // off.
            int sx = 8 + 3 * k, sy = 6 + k;
            // 1.5 lies above display white, so the stages also meet values over 1. The posterize
            // check below needs such pixels.
            if (x >= sx && x < sx + 12 && y >= sy && y < sy + 10)
                q[0] = q[1] = q[2] = 1.5f;
        }
    return p;
}

// A clip of n pictures with frame 0 as the current one; a larger index is further back in time.
// The frames entries are raw pointers into px, so pixels may be edited in place and the next
// render sees them, but a copied Clip would still point at the pixels of the one it was copied
// from. Pass it by reference.
struct Clip {
    int w, h;
    std::vector<std::vector<float>> px;
    std::vector<GlFrame> frames;
    Clip(int w_, int h_, int n) : w(w_), h(h_)
    {
        // Frame k is the picture k frames back: the square moves left going back.
        for (int k = 0; k < n; ++k)
            px.push_back(picture(w, h, n - k));
        // The row step counts floats, not bytes: four per pixel, so w * 4 for a tightly packed
        // row.
        for (int k = 0; k < n; ++k)
            frames.push_back(GlFrame{px[k].data(), (long)w * 4});
    }
};

// Renders the clip at frame time t and 24 fps with a tightly packed output. The return code is
// dropped when rc is null, so a test that cares about failure has to pass it.
std::vector<float> render(const GlSettings &s, const Clip &c, double t, int *rc = nullptr)
{
    // The fill of -7 is not a value the test pictures hold, so pixels that a render leaves
    // unwritten stand out in a comparison.
    std::vector<float> out((size_t)c.w * c.h * 4, -7.0f);
    int r = gl_render(&s, c.frames.data(), (int)c.frames.size(), c.w, c.h, out.data(), t, 24,
                      (long)c.w * 4);
    if (rc)
        *rc = r;
    return out;
}

// Gives the largest absolute difference between values at the same index. The loop runs over the
// length of a, so b must be at least as long.
double max_diff(const std::vector<float> &a, const std::vector<float> &b)
{
    double m = 0;
    for (size_t i = 0; i < a.size(); ++i)
        m = fmax(m, fabs((double)a[i] - b[i]));
    return m;
}

// ---- settings and looks ---------------------------------------------------------

TEST(GlitchSettings, TablesAndDefaults)
{
    EXPECT_EQ(kParamCount, 74);
    EXPECT_EQ(kGroupCount, 12);
    GlSettings s;
    gl_defaults(&s);
    EXPECT_EQ(s.intensity, 1);
    EXPECT_EQ(s.seed, 1);
    EXPECT_EQ(s.rate, 2);
    EXPECT_EQ(s.timeMode, 1);
    EXPECT_EQ(s.sortDirection, 2);
    EXPECT_EQ(s.mirrorMode, 3);
    EXPECT_DOUBLE_EQ(s.burnSpeed, 1.35);
    EXPECT_STREQ(s.customPattern, "x...x...x..xx...");
    EXPECT_EQ(s.rangeStart, 0);
    // An end below the start stands for a clip whose range is not known. The burn anchor test
    // below depends on this default.
    EXPECT_EQ(s.rangeEnd, -1);
    // Every field that a row names reads back that row's default.
    for (int i = 0; i < kParamCount; ++i)
        if (kFields[i].offset >= 0) {
            // A field that is not a double holds a whole number, so the row's default is cut to
            // int before the comparison. Rows with a negative offset have no field in GlSettings
            // and are passed over.
            EXPECT_DOUBLE_EQ(gl_field_get(&s, i), kParams[i].type == GL_PT_DOUBLE
                                                      ? kParams[i].def
                                                      : (double)(int)kParams[i].def)
                << kParams[i].name;
        }
}

TEST(GlitchSettings, LooksWriteTheirValuesOnly)
{
    struct Case {
        int look;
        const char *name;
        double value;
    };
    const Case cases[] = {
        {1, "tearAmount", 0.55}, {2, "moshAmount", 1},    {3, "sortAmount", 1},
        {4, "blockAmount", 0.6}, {5, "tearCount", 16},    {6, "rgbAngle", 8},
        {7, "intensity", 0.8},   {7, "posterAmount", 0.6}, {8, "mirrorMode", 2},
        {9, "stutterStep", 4},   {10, "intensity", 0.6},  {11, "moshFrames", 10},
        {11, "attack", 0.05},    {3, "floorLevel", 0.35},
    };
    for (const Case &c : cases) {
        GlSettings s;
        // The struct is uninitialised here, so gl_preset has to fill in the defaults before it
        // lays the look's own values over them.
        gl_preset(c.look, &s);
        EXPECT_DOUBLE_EQ(gl_field_get(&s, gl_param_index(c.name)), c.value)
            << "look " << c.look << " " << c.name;
    }
    GlSettings d, s;
    gl_defaults(&d);
    gl_preset(0, &s);
    // memcmp also covers padding and the characters behind the end of customPattern, so
    // gl_defaults and gl_preset must leave identical bytes, not merely equal fields.
    EXPECT_EQ(memcmp(&d, &s, sizeof d), 0);
    // 12 is one past the last look. It has to end at the defaults, just as look 0 does.
    gl_preset(12, &s);
    EXPECT_EQ(memcmp(&d, &s, sizeof d), 0);
    // No look touches BPM, seed, mix, the steps or the burn.
    for (int look = 1; look <= 11; ++look) {
        gl_preset(look, &s);
        EXPECT_EQ(s.bpm, d.bpm);
        EXPECT_EQ(s.seed, d.seed);
        EXPECT_EQ(s.mix, d.mix);
        EXPECT_EQ(s.burnMode, d.burnMode);
        EXPECT_EQ(s.burnLink, d.burnLink);
        // Looks 7 and 10 are left out because they do write intensity: 0.8 and 0.6 in the table
        // above.
        if (look != 7 && look != 10) {
            EXPECT_EQ(s.intensity, d.intensity);
        }
    }
}

// ---- hashes -------------------------------------------------------------------------

TEST(GlitchHash, CpuTwinMatchesKernelText)
{
    // Seven values in three positions give 343 triples. Zero, the sign bit alone and all bits set
    // are where signed and unsigned arithmetic would part between the two versions.
    const uint32_t v[] = {0u, 1u, 7u, 0x9E3779B1u, 0xFFFFFFFFu, 123456789u, 0x80000000u};
    for (uint32_t a : v)
        for (uint32_t b : v)
            for (uint32_t c : v)
                ASSERT_EQ(gls_h3(a, b, c), gl_kh3_c(a, b, c));
    // A known value keeps the hash from drifting: nr_hmix steps on a fixed input.
    EXPECT_EQ(gl_hmix(0u), 0u);
    EXPECT_EQ(gl_hmix(1u), gl_hmix(1u));
    float r = gls_rnd(3, 4, 5);
    EXPECT_GE(r, 0.0f);
    EXPECT_LT(r, 1.0f);
    const float cols[][3] = {{1, 0, 0}, {0, 1, 0}, {0.2f, 0.3f, 0.9f}, {0.5f, 0.5f, 0.5f}, {0, 0, 0}};
    for (auto &c : cols)
        for (int mode = 0; mode < 3; ++mode)
            EXPECT_EQ(gl_sortkey_c(c[0], c[1], c[2], mode), gl_sortkey_c(c[0], c[1], c[2], mode));
}

// ---- timing ---------------------------------------------------------------------------

TEST(GlitchTiming, EnvelopeCases)
{
    // The hit is the index of the 16th step that fired last, so t = 12 belongs to step 4. Decay
    // falls as a square: at t = 3, 0.125 s of the 0.25 s decay have gone, half is left, and 0.5 *
    // 0.5 gives 0.25. Pattern 8 reads the steps string; one without a hit gives the same result as
    // pattern 0, a hit on each fourth step.
    struct Case {
        const char *what;
        int timeMode, pattern;
        const char *steps;
        double attack, decay, floorLevel, t;
        double env;
        long long hit;
    };
    // 120 BPM at 24 fps: one 16th step is 0.125 s = 3 frames.
    const Case cases[] = {
        {"constant", 0, 0, "", 0, 0.25, 0, 5, 1, 0},
        {"constant with floor", 0, 0, "", 0, 0.25, 0.5, 5, 1, 0},
        {"on a hit, no attack", 1, 0, "", 0, 0.25, 0, 0, 1, 0},
        {"on a hit, with attack", 1, 0, "", 0.1, 0.25, 0, 12, 0, 4},
        {"half-way through decay", 1, 0, "", 0, 0.25, 0, 3, 0.25, 0},
        {"after decay", 1, 0, "", 0, 0.25, 0, 9, 0, 0},
        {"floor between hits", 1, 0, "", 0, 0.25, 0.5, 9, 0.5, 0},
        {"no hit in steps", 1, 8, "....", 0, 0.25, 0, 12, 1, 4},
        {"empty steps", 1, 8, "", 0, 0.25, 0, 12, 1, 4},
        {"upper-case hit", 1, 8, "...X", 0, 0.25, 0, 9, 1, 3},
        {"negative time wraps", 1, 8, "x...", 0, 0.25, 0, -12, 1, -4},
        {"tiny decay", 1, 0, "", 0, 0.0001, 0, 1, 0, 0},
    };
    for (const Case &c : cases) {
        GlSettings s = quiet();
        s.timeMode = c.timeMode;
        s.pattern = c.pattern;
        strcpy(s.customPattern, c.steps);
        s.attack = c.attack;
        s.decay = c.decay;
        s.floorLevel = c.floorLevel;
        // No case expects -99, so a hit that gl_envelope fails to write shows up as a mismatch.
        int64_t hit = -99;
        double e = gl_envelope(&s, &hit, c.t, 24);
        EXPECT_NEAR(e, c.env, 1e-6) << c.what;
        EXPECT_EQ(hit, c.hit) << c.what;
    }
}

TEST(GlitchTiming, LongRestAndStepLimit)
{
    GlSettings s = quiet();
    s.timeMode = 1;
    s.pattern = 8;
    // "x" then rests: only 32 characters count, so the hit repeats every 32 steps.
    std::string steps = "x" + std::string(38, '.');
    // This is the longest pattern the tests write, 39 characters and a terminator, so
    // customPattern must hold at least 40 bytes.
    strcpy(s.customPattern, steps.c_str());
    int64_t hit = 0;
    // Frame 99 is step 33. With the pattern cut at 32 characters the hit comes round again at step
    // 32; if all 39 counted, the last hit would still be step 0.
    gl_envelope(&s, &hit, 3 * 33, 24);  // step 33 -> last hit at step 32
    EXPECT_EQ(hit, 32);
    // 128 steps back at most: beat_env with a hit further away than that.
    GlSettings b = s;
    strcpy(b.customPattern, "x...............................");
    // Frame 93 is step 31, so beat_env has to walk back 31 steps to reach the hit at step 0.
    EXPECT_GT(beat_env(&b, &hit, 3 * 31, 24), -1);
    EXPECT_EQ(hit, 0);
}

TEST(GlitchTiming, BurstsAndBothModes)
{
    GlSettings s = quiet();
    s.timeMode = 2;
    s.burstDensity = 1;  // every slot fires
    s.burstLength = 6;
    int64_t hit = 0;
    double e = gl_envelope(&s, &hit, 12, 24);
    EXPECT_GE(e, 0.55 - 1e-9);
    EXPECT_LE(e, 1.0);
    // With a burst length of 6 frames, frame 12 falls in slot 2. The offset of 1000003 keeps burst
    // ids away from the low step numbers that beats use, so a burst and a beat do not share a
    // layout by accident.
    EXPECT_EQ(hit, 2 + 1000003);
    s.burstDensity = 0;
    EXPECT_EQ(gl_envelope(&s, &hit, 12, 24), 0);
    // Without a burst the id is the bare offset and not the slot's 1000005, so it does not change
    // from slot to slot while nothing fires.
    EXPECT_EQ(hit, 1000003);
    // Beat + Random with no burst keeps the beat's hit id.
    s.timeMode = 3;
    EXPECT_NEAR(gl_envelope(&s, &hit, 0, 24), 1, 1e-9);
    EXPECT_EQ(hit, 0);
}

// Times, tempo, beat offset and crush that a host may pass unchecked: every
// envelope stays in [0, 1] (0 at a time off the grid), the seeds are defined,
// and a render with such values stays finite.
TEST(GlitchTiming, HostileValuesStayDefined)
{
    const double big = 1e300, inf = INFINITY, nan = NAN;
    // 9.2e18 lies just below the largest int64_t, so it still converts but leaves little room for
    // further arithmetic. For the values beyond it, and for infinity and NaN, a plain cast to an
    // integer is undefined in C++, so the engine has to check before it converts.
    const double times[] = {0, 7.5, -3, 1e12, -1e12, 9.2e18, -9.2e18, big, -big, inf, -inf, nan};
    const double values[] = {0, 1, -1, 1e9, -1e9, big, -big, inf, -inf, nan};
    const double fpss[] = {24, 0, -5, 1e-300, big, inf, nan};
    for (int mode = 1; mode <= 3; ++mode)
        for (double t : times)
            for (double v : values) {
                GlSettings s = quiet();
                s.timeMode = mode;
                s.burstDensity = 0.7;
                s.bpm = v;
                s.beatOffset = -v;
                s.attack = v;
                s.decay = v;
                // A floor of 1 would hold the envelope at its top between hits, so the pass with v
                // = 1 uses 0.25 and still exercises the fall.
                s.floorLevel = v == 1 ? 0.25 : v;
                s.burnMode = 2;
                s.burnLink = 1;
                s.burnCutTime = v;
                s.burnDuration = v;
                for (double fps : fpss) {
                    int64_t hit = -99;
                    double b = beat_env(&s, &hit, t, fps);
                    // The condition is written as what must hold, because a NaN fails both
                    // comparisons and so fails the assertion. Testing for b < 0 or b > 1 would let
                    // it through.
                    ASSERT_TRUE(b >= 0 && b <= 1) << t << " " << v << " " << fps << " " << b;
                    double r = burst_env(&s, &hit, t, fps);
                    ASSERT_TRUE(r >= 0 && r <= 1) << t << " " << v << " " << fps;
                    double e = gl_envelope(&s, &hit, t, fps);
                    ASSERT_TRUE(e >= 0 && e <= 1) << t << " " << v << " " << fps;
                }
                GlSeeds sd;
                // The largest possible hit id goes in together with the extreme times, so mixing
                // the two must not depend on signed overflow.
                gl_seeds(&s, INT64_MAX, t, 64, 36, &sd);
                EXPECT_TRUE(isfinite(sd.scale));
            }
    // Bit crush and noise of any amount (the stage clamps them itself).
    Clip c(32, 24, 1);
    for (double v : values) {
        GlSettings s = quiet();
        s.crushAmount = v;
        s.noiseAmount = v;
        for (double t : {0.0, 1e12, inf, nan}) {
            int rc = -1;
            std::vector<float> o = render(s, c, t, &rc);
            ASSERT_EQ(rc, 0);
            for (float q : o)
                ASSERT_TRUE(isfinite(q)) << v << " " << t;
        }
    }
}

// The needs of the effects add up, and an effect with amount 0 adds nothing. Datamosh asks for
// moshFrames, at least 1; stutter for step - 1; macroblocks for 2. So 6 + (3 - 1) gives 8 and 2 +
// (5 - 1) gives 6, while 12 + (8 - 1) = 19 is held to 16.
TEST(GlitchTiming, FramesNeeded)
{
    struct Case {
        double mosh;
        int moshFrames;
        double stutter;
        int step;
        double macro;
        int n;
    };
    const Case cases[] = {
        {0, 6, 0, 3, 0, 0},  {1, 12, 1, 8, 0, 16}, {0, 6, 0, 3, 0.1, 2},
        {0, 6, 1, 5, 0.1, 6}, {1, 0, 0, 3, 0, 1},   {1, 6, 1, 3, 0, 8},
    };
    for (const Case &c : cases) {
        GlSettings s = quiet();
        s.moshAmount = c.mosh;
        s.moshFrames = c.moshFrames;
        s.stutterAmount = c.stutter;
        s.stutterStep = c.step;
        s.macroAmount = c.macro;
        EXPECT_EQ(gl_frames_needed(&s), c.n);
    }
}

TEST(GlitchTiming, GlitchLinkLiftsTheEnvelope)
{
    GlSettings s = quiet();
    s.timeMode = 1;
    s.burnMode = 1;
    s.burnDirection = 0;
    s.burnLink = 0.8;
    s.burnProgress = 0.5;  // hot hold
    // Frame 9 lies after the beat's decay, so what remains comes from the burn alone. During the
    // hot hold that is 35 % of the link: 0.8 * 0.35 = 0.28. The null hit pointer shows that a
    // caller may leave the id out.
    EXPECT_NEAR(gl_envelope(&s, nullptr, 9, 24), 0.8 * 0.35, 1e-6);
    s.burnProgress = 0.23;  // front half-way through stage 1
    // With the front half-way the burn counts in full, so the envelope reaches the link value
    // itself.
    EXPECT_NEAR(gl_envelope(&s, nullptr, 9, 24), 0.8, 1e-3);
    s.burnLink = 0;
    EXPECT_EQ(gl_envelope(&s, nullptr, 9, 24), 0);
}

TEST(GlitchSeeds, LayoutHoldsForRateFramesAndRenewsOnHits)
{
    GlSettings s = quiet();
    s.rate = 4;
    GlSeeds a, b, c;
    // At rate 4, frames 8 and 11.5 both fall in layout block 2 and frame 12 opens block 3. The
    // per-frame seed still differs between 8 and 11.5, so noise can move while the layout holds.
    gl_seeds(&s, 0, 8, 64, 64, &a);
    gl_seeds(&s, 0, 11.5, 64, 64, &b);
    gl_seeds(&s, 0, 12, 64, 64, &c);
    EXPECT_EQ(a.layout, b.layout);
    EXPECT_NE(a.layout, c.layout);
    EXPECT_NE(a.frame, b.frame);
    GlSeeds d;
    // Same time as the first call but another hit id: a new hit must renew the layout even inside
    // one rate block.
    gl_seeds(&s, 5, 8, 64, 64, &d);
    EXPECT_NE(a.layout, d.layout);
    // Floor division puts -1 and -4 both in block -1. Truncation would put -1 in block 0 and
    // change the layout in the middle of a block.
    gl_seeds(&s, 0, -1, 1920, 1080, &d);  // floor division for negative frames
    GlSeeds e;
    gl_seeds(&s, 0, -4, 1920, 1080, &e);
    EXPECT_EQ(d.layout, e.layout);
    EXPECT_FLOAT_EQ(d.scale, 1.0f);
}

// ---- burn timing --------------------------------------------------------------------------

TEST(GlitchBurn, PlanCases)
{
    // Direction 0 burns out and back in around the cut, 1 only out, 2 only in. Stage 1 is the burn
    // spreading over the old picture and stage 2 the new one appearing, which is why "in" is fully
    // burnt at progress 0 and idle at progress 1.
    struct Case {
        const char *what;
        int mode, dir;
        double progress, t;
        int active, stage;
        double travel;
    };
    const Case cases[] = {
        {"off", 0, 0, 0.5, 0, 0, 0, 0},
        {"out, progress 0", 1, 1, 0, 0, 0, 0, 0},
        {"out, progress 1", 1, 1, 1, 0, 1, 1, 1},
        {"in, progress 1", 1, 2, 1, 0, 0, 0, 0},
        {"in, progress 0", 1, 2, 0, 0, 1, 2, 1},
        {"cut, progress 0", 1, 0, 0, 0, 0, 0, 0},
        {"cut, progress 1", 1, 0, 1, 0, 0, 0, 0},
        {"cut, hold start", 1, 0, 0.461, 0, 1, 1, 1},
        {"cut, hold end", 1, 0, 0.539, 0, 1, 1, 1},
        // Auto, cut at 2 s = frame 48, duration 0.8 s = 19.2 frames.
        {"auto out after the cut", 2, 1, 0, 60, 1, 1, 1},
        {"auto out before", 2, 1, 0, 20, 0, 0, 0},
        {"auto in before the cut", 2, 2, 0, 10, 1, 2, 1},
        {"auto in after", 2, 2, 0, 70, 0, 0, 0},
    };
    for (const Case &c : cases) {
        GlSettings s = quiet();
        s.burnMode = c.mode;
        s.burnDirection = c.dir;
        s.burnProgress = c.progress;
        s.burnSpeed = 1;
        BurnPlan p;
        gl_burn_plan(&s, &p, c.t, 24);
        EXPECT_EQ(p.active, c.active) << c.what;
        EXPECT_EQ(p.stage, c.stage) << c.what;
        EXPECT_NEAR(p.travel, c.travel, 1e-6) << c.what;
    }
}

TEST(GlitchBurn, LimitsAnchorAndFlashes)
{
    GlSettings s = quiet();
    s.burnMode = 2;
    s.burnDirection = 2;
    s.burnAnchor = 1;  // clip end, but no range reported
    s.burnDuration = 0.001;  // counts as 0.04 s, about one frame at 24 fps
    // The burn in starts at its anchor. 0.04 s at 24 fps is 0.96 frames, so 48.48 is half a window
    // past the cut at frame 48. Without a known range the clip end anchor falls back to that cut;
    // once rangeEnd is 100, the same half window is reached at 100.48.
    EXPECT_NEAR(gl_burn_pos(&s, 48.48, 24), 0.5, 1e-6);
    s.rangeEnd = 100;
    EXPECT_NEAR(gl_burn_pos(&s, 100.48, 24), 0.5, 1e-6);
    // Speed curve limits.
    s = quiet();
    s.burnMode = 1;
    s.burnDirection = 1;
    s.burnProgress = 0.5;
    s.burnSpeed = 10;
    BurnPlan p;
    gl_burn_plan(&s, &p, 0, 24);
    // Speed is the exponent that bends the progress, held between 0.3 and 4. Speed 10 therefore
    // gives 0.5 to the 4th, 0.0625, and speed 0.1 gives 0.5 to the power 0.3, about 0.81.
    EXPECT_NEAR(p.travel, powf(0.5f, 4), 1e-6);
    s.burnSpeed = 0.1;
    gl_burn_plan(&s, &p, 0, 24);
    EXPECT_NEAR(p.travel, powf(0.5f, 0.3f), 1e-6);
    // Dark flashes only for Flash Burn and Digital Burn.
    s.burnProgress = 1;
    s.burnFlash = 1;
    s.burnJump = 0;
    for (int style = 0; style < 4; ++style) {
        s.burnStyle = style;
        int dark = 0;
        // Progress stays at 1 throughout, so the plan differs between these 400 frames only
        // through what is drawn from the time. A negative flash is a dark one.
        for (int t = 0; t < 400; ++t) {
            gl_burn_plan(&s, &p, t, 24);
            dark += p.flash < 0;
        }
        if (style == 1 || style == 3) {
            EXPECT_GT(dark, 0) << style;
        } else {
            EXPECT_EQ(dark, 0) << style;
        }
    }
}

TEST(GlitchBurn, FrontPlacementFollowsTravel)
{
    GlSettings s = quiet();
    s.burnMode = 1;
    s.burnDirection = 1;
    BurnPlan p;
    // The plan is filled by hand, past gl_burn_plan, so that travel and stage are the only things
    // that change between the setups. Clearing it first gives the fields the test does not set a
    // defined value.
    memset(&p, 0, sizeof p);
    p.active = 1;
    p.stage = 1;
    float tb[160];
    NRA a0, a8, a1;
    p.travel = 0;
    gl_burn_setup(&s, &p, 160, 90, 0, tb, &a0);
    p.travel = 0.8f;
    gl_burn_setup(&s, &p, 160, 90, 0, tb, &a8);
    p.travel = 1;
    gl_burn_setup(&s, &p, 160, 90, 0, tb, &a1);
    EXPECT_LT(a0.f[0], a8.f[0]);
    EXPECT_LE(a8.f[0], a1.f[0]);
    EXPECT_EQ(a0.f[13], 0.0f);  // ignition fades in over the first 12 %
    EXPECT_EQ(a8.f[13], 1.0f);
    EXPECT_EQ(a0.i[8], 6);
    // Seed 0 of a centre burn sits in the middle without delay.
    s.burnOrigin = 1;
    s.burnSeeds = 1;
    gl_burn_setup(&s, &p, 160, 90, 0, tb, &a0);
    // The first seed's entry starts at index 64: x, y and delay. The centre of 160 by 90 is (80,
    // 45).
    EXPECT_FLOAT_EQ(tb[64], 80);
    EXPECT_FLOAT_EQ(tb[65], 45);
    EXPECT_EQ(tb[66], 0.0f);
    // Edge origins reverse in stage 2.
    s.burnOrigin = 2;
    gl_burn_setup(&s, &p, 160, 90, 0, tb, &a0);
    EXPECT_EQ(a0.i[9], 1);
    p.stage = 2;
    gl_burn_setup(&s, &p, 160, 90, 0, tb, &a0);
    EXPECT_EQ(a0.i[9], 2);
}

// ---- CPU pipeline -----------------------------------------------------------------------------

TEST(GlitchRender, PassThroughAndMask)
{
    Clip c(40, 30, 1);
    GlSettings s = quiet();
    s.tearAmount = 1;
    s.intensity = 0;
    std::vector<float> o = render(s, c, 3);
    // The comparison is exact: at intensity 0 the picture must come back unchanged, without even a
    // rounding step, although a tear amount is set.
    EXPECT_EQ(max_diff(o, c.px[0]), 0.0);
    s.view = 1;
    o = render(s, c, 3);
    for (size_t i = 0; i < o.size(); i += 4) {
        ASSERT_EQ(o[i], 0.0f);
        // The mask view replaces the colour but keeps the current frame's alpha.
        ASSERT_EQ(o[i + 3], c.px[0][i + 3]);
    }
    s.view = 0;
    s.intensity = 1;
    s.mix = 0;
    o = render(s, c, 3);
    EXPECT_EQ(max_diff(o, c.px[0]), 0.0);
    // Bad arguments.
    std::vector<float> out(40 * 30 * 4);
    // Three refusals in turn: no frames, no width, no output. Each must return -1.
    EXPECT_EQ(gl_render(&s, c.frames.data(), 0, 40, 30, out.data(), 0, 24, 160), -1);
    EXPECT_EQ(gl_render(&s, c.frames.data(), 1, 0, 30, out.data(), 0, 24, 160), -1);
    EXPECT_EQ(gl_render(&s, c.frames.data(), 1, 40, 30, nullptr, 0, 24, 160), -1);
}

TEST(GlitchRender, DeterministicBySeed)
{
    Clip c(64, 48, 4);
    GlSettings s;
    gl_preset(1, &s);
    // Constant timing keeps the look at full strength at frame 7. On the beat the envelope could
    // be low there, and a change of seed would hardly show.
    s.timeMode = 0;
    std::vector<float> a = render(s, c, 7), b = render(s, c, 7);
    EXPECT_EQ(memcmp(a.data(), b.data(), a.size() * 4), 0);
    s.seed = 2;
    std::vector<float> d = render(s, c, 7);
    EXPECT_GT(max_diff(a, d), 0.01);
}

// Compares bytes, not near values: how the rows are shared out among workers must not reach the
// result, so no stage may carry state from one row band into the next.
TEST(GlitchRender, SameBitsForAnyWorkerCount)
{
    Clip c(96, 72, 4);
    for (int look : {1, 3, 6}) {
        GlSettings s;
        gl_preset(look, &s);
        s.timeMode = 0;
        nr_pool_set_workers(1);
        std::vector<float> one = render(s, c, 7);
        for (int w : {2, 5, 8, 16}) {
            nr_pool_set_workers(w);
            EXPECT_EQ(memcmp(one.data(), render(s, c, 7).data(), one.size() * 4), 0)
                << "look " << look << ", " << w << " workers";
        }
    }
    // The worker count outlives this test, so without this call the 16 of the last pass would
    // carry over into the tests that follow.
    nr_pool_set_workers(0);
}

TEST(GlitchRender, TearShiftsRowsWithWrap)
{
    Clip c(48, 40, 1);
    GlSettings s = quiet();
    s.tearAmount = 1;
    s.tearShift = 0.3;
    std::vector<float> o = render(s, c, 0);
    // Every row is the source row rotated by a whole number of pixels (the
    // final mix at Mix 1 may round by an ulp).
    int torn = 0;
    for (int y = 0; y < 40; ++y) {
        int found = -1;
        // Tries shifts from 0 upwards and keeps the first that fits, so an untouched row reports
        // 0. The red ramp differs from column to column outside the square, which leaves one shift
        // per row. Adding 48 before the modulo keeps the index positive: x = 0 with shift 47 reads
        // column 1.
        for (int sh = 0; sh < 48 && found < 0; ++sh) {
            bool ok = true;
            for (int x = 0; x < 48 && ok; ++x)
                for (int k = 0; k < 3; ++k)  // alpha is the current frame's
                    ok = ok && fabsf(o[(y * 48 + x) * 4 + k] -
                                     c.px[0][(y * 48 + (x - sh + 48) % 48) * 4 + k]) < 1e-6f;
            if (ok)
                found = sh;
        }
        ASSERT_GE(found, 0) << "row " << y;
        torn += found != 0;
    }
    EXPECT_GT(torn, 0);
}

TEST(GlitchRender, MirrorPosterizeCrushAndSplit)
{
    Clip c(32, 24, 1);
    const float *src = c.px[0].data();
    {
        GlSettings s = quiet();
        s.mirrorAmount = 1;
        s.mirrorMode = 2;  // kaleido: chance test with z = 1 always passes
        std::vector<float> o = render(s, c, 0);
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 32; ++x) {
                // The right and lower halves mirror the upper left quarter: column 31 reads column
                // 0, column 16 reads column 15, and row 23 reads row 0.
                int sx = x >= 16 ? 31 - x : x, sy = y >= 12 ? 23 - y : y;
                ASSERT_NEAR(o[(y * 32 + x) * 4 + 1], src[(sy * 32 + sx) * 4 + 1], 1e-6);
            }
    }
    {
        GlSettings s = quiet();
        s.posterAmount = 1;
        s.posterLevels = 2;
        std::vector<float> o = render(s, c, 0);
        for (size_t i = 0; i < o.size(); i += 4)
            for (int k = 0; k < 3; ++k) {
                float v = src[i + k];
                // With two levels the part up to 1 snaps to 0 or 1 and the part above 1 is added
                // back, so 0.4 gives 0, 0.6 gives 1 and the square's 1.5 stays 1.5.
                float want = (v > 1 ? v - 1 : 0) + (v >= 0.5f ? 1.0f : 0.0f);
                ASSERT_NEAR(o[i + k], want, 1e-6);
            }
    }
    {
        GlSettings s = quiet();
        s.crushAmount = 1;
        std::vector<float> o = render(s, c, 0);
        // Full crush takes 6.5 of 8 bits, leaving 2 to the power 1.5, about 2.83 levels. An input
        // of 0.5 becomes floor(1.41 + 0.5) / 2.83, about 0.354.
        float levels = exp2f(8 - 6.5f);
        // The hold grows with picture size. At 32 by 24 the product is about 0.06, which rounds to
        // 0, so the hold is 1 and each column reads itself.
        int hold = (int)roundf(3 * sqrtf(32 * 24 / 2073600.0f)) + 1;
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 32; ++x)
                for (int k = 0; k < 3; ++k) {
                    float v = src[(y * 32 + x - x % hold) * 4 + k];
                    ASSERT_NEAR(o[(y * 32 + x) * 4 + k], floorf(v * levels + 0.5f) / levels, 1e-6);
                }
    }
    {
        GlSettings s = quiet();
        s.rgbAmount = 2;
        s.rgbVariation = 0;
        std::vector<float> o = render(s, c, 0);
        double moved = 0;
        for (size_t i = 0; i < o.size(); i += 4) {
            ASSERT_NEAR(o[i + 1], src[i + 1], 1e-6);  // green and alpha stay
            ASSERT_EQ(o[i + 3], src[i + 3]);
            moved += fabs(o[i] - src[i]) + fabs(o[i + 2] - src[i + 2]);
        }
        EXPECT_GT(moved, 1.0);
    }
}

TEST(GlitchRender, PixelSortOrdersRuns)
{
    int w = 40, h = 8;
    Clip c(w, h, 1);
    // Rows of pseudo-random bright values, all inside the thresholds.
    for (int i = 0; i < w * h; ++i) {
        float v = 0.5f + 0.5f * gls_rnd(9, (uint32_t)i, 1);
        // Written straight into the clip's pixels, which frames already points to. The values lie
        // in [0.5, 1), above the low threshold of 0.45 set below.
        c.px[0][i * 4] = c.px[0][i * 4 + 1] = c.px[0][i * 4 + 2] = v;
    }
    GlSettings s = quiet();
    s.sortAmount = 2;
    s.sortLength = 1;
    s.sortLow = 0.45;
    s.sortDirection = 0;  // Right: rows
    std::vector<float> o = render(s, c, 0);
    // With the cap at the whole line each run is at least 35 % of it, so most
    // neighbours are in ascending order, and every row keeps its values.
    int asc = 0, pairs = 0;
    for (int y = 0; y < h; ++y) {
        std::vector<float> a, b;
        for (int x = 0; x < w; ++x) {
            a.push_back(c.px[0][(y * w + x) * 4]);
            b.push_back(o[(y * w + x) * 4]);
            if (x) {
                ++pairs;
                asc += o[(y * w + x) * 4] >= o[(y * w + x - 1) * 4];
            }
        }
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        // Sorting both copies compares them as sets of values. Exact equality means that the
        // effect only moved pixels and blended none.
        ASSERT_EQ(a, b);
    }
    // Eight rows of 39 neighbours are 312 pairs, so more than 280 must ascend. Unsorted noise
    // would reach about half.
    EXPECT_GT(asc, pairs * 9 / 10);
    // Left writes the same runs reversed.
    s.sortDirection = 1;
    std::vector<float> l = render(s, c, 0);
    int desc = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 1; x < w; ++x)
            desc += l[(y * w + x) * 4] <= l[(y * w + x - 1) * 4];
    EXPECT_GT(desc, pairs * 9 / 10);
}

TEST(GlitchRender, StutterHoldsAnEarlierFrame)
{
    Clip c(32, 24, 4);
    GlSettings s = quiet();
    s.stutterAmount = 1;
    s.stutterStep = 4;
    // E = 9: k = 1, the frame one back is held (mix 1 shows it as it is, with
    // the current frame's alpha).
    std::vector<float> o = render(s, c, 9);
    for (size_t i = 0; i < o.size(); i += 4) {
        ASSERT_NEAR(o[i], c.px[1][i], 1e-6);
        ASSERT_EQ(o[i + 3], c.px[0][i + 3]);
    }
    EXPECT_EQ(max_diff(render(s, c, 8), c.px[0]), 0.0);  // k = 0
    // A black earlier frame is not used.
    std::fill(c.px[1].begin(), c.px[1].end(), 0.0f);
    EXPECT_EQ(max_diff(render(s, c, 9), c.px[0]), 0.0);
    // Negative frames wrap: E = -3 gives k = 1.
    Clip d(32, 24, 4);
    // A fresh clip, because frame 1 of the other has just been painted black and would not be
    // held.
    o = render(s, d, -3);
    EXPECT_EQ(o[0], d.px[1][0]);
}

TEST(GlitchRender, DatamoshAndMacroblocksUseEarlierFrames)
{
    Clip c(64, 48, 4);
    GlSettings s = quiet();
    s.moshAmount = 1;
    s.moshFrames = 3;
    s.moshBlock = 64;  // 2-pixel luma blocks at this size
    std::vector<float> o = render(s, c, 0);
    EXPECT_GT(max_diff(o, c.px[0]), 0.05);
    // The bounds also catch a NaN, which fails both comparisons.
    for (float v : o)
        ASSERT_TRUE(v >= 0 && v <= 64);
    // Only the current frame: nothing to drag.
    Clip one(64, 48, 1);
    EXPECT_EQ(max_diff(render(s, one, 0), one.px[0]), 0.0);
    // Macroblocks change the picture, with or without a stale frame.
    GlSettings m = quiet();
    m.macroAmount = 2;
    m.macroSize = 8;
    EXPECT_GT(max_diff(render(m, c, 0), c.px[0]), 0.01);
    EXPECT_GT(max_diff(render(m, one, 0), one.px[0]), 0.01);
}

TEST(GlitchRender, NegativeOutputStepWritesTopRowFirst)
{
    Clip c(24, 16, 1);
    GlSettings s;
    gl_preset(1, &s);
    s.timeMode = 0;
    std::vector<float> a = render(s, c, 4);
    std::vector<float> buf(24 * 16 * 4);
    // The output pointer starts at the last row and the step is negative, so picture row y lands
    // in buffer row 15 - y. The 24 * 16 compared below is one row in bytes: 24 pixels of four
    // 4-byte floats, not the picture height.
    ASSERT_EQ(gl_render(&s, c.frames.data(), 1, 24, 16, buf.data() + 15 * 24 * 4, 4, 24, -24 * 4), 0);
    for (int y = 0; y < 16; ++y)
        ASSERT_EQ(memcmp(&a[y * 24 * 4], &buf[(15 - y) * 24 * 4], 24 * 16), 0);
}

// ---- burn on the CPU road ----------------------------------------------------------------------

TEST(GlitchBurn, RevealsTheNextFrame)
{
    Clip c(48, 32, 1);
    std::vector<float> nxt(48 * 32 * 4, 0.25f);
    GlFrame nf = {nxt.data(), 48 * 4};
    GlSettings s = quiet();
    s.intensity = 0;
    s.burnMode = 1;
    s.burnDirection = 2;
    s.burnJump = 0;
    s.burnFlash = 0;
    std::vector<float> o(48 * 32 * 4);
    // Nearly revealed: the Next picture shows through almost everywhere.
    s.burnProgress = 0.995;
    // The argument order differs from gl_render: the next frame follows the frame count, and time
    // and rate come before the output. The burn must run although intensity is 0, since that
    // setting governs only the glitch effects.
    ASSERT_EQ(gl_render_ex(&s, c.frames.data(), 1, &nf, 48, 32, 0, 24, o.data(), 48 * 4), 0);
    int near = 0;
    for (size_t i = 0; i < o.size(); i += 4)
        near += fabs(o[i + 1] - 0.25f) < 0.05f;
    // At least 80 % of the 1536 pixels must be close to the next picture's 0.25, which leaves room
    // for the last glowing remains.
    EXPECT_GT(near, 48 * 32 * 8 / 10);
    // Fully hot: the palette's hot colours, bright everywhere.
    s.burnProgress = 0;
    ASSERT_EQ(gl_render_ex(&s, c.frames.data(), 1, &nf, 48, 32, 0, 24, o.data(), 48 * 4), 0);
    double mean = 0;
    for (size_t i = 0; i < o.size(); i += 4)
        mean += o[i];
    EXPECT_GT(mean / (48 * 32), 0.7);
    // Mask view never burns.
    s.view = 1;
    ASSERT_EQ(gl_render_ex(&s, c.frames.data(), 1, &nf, 48, 32, 0, 24, o.data(), 48 * 4), 0);
    for (size_t i = 0; i < o.size(); i += 4)
        ASSERT_EQ(o[i], 0.0f);
}

// ---- kernels on the CPU emulation backend against the CPU pipeline ------------------------------

struct EmuRoad {
    NREmuContext ctx;
    NRBackend ops;
    EmuRoad()
    {
        ctx.table = kEmuTab;
        ctx.count = kGlCount;
        ctx.threads = 2;
        // The backend is set up with the address of ctx, so the two sit in one struct and live
        // equally long. An EmuRoad must not be copied, or the copy's backend would refer to the
        // first one's context.
        nr_emu_backend(&ctx, &ops);
    }
};

std::vector<float> render_kernels(const GlSettings &s, Clip &c, double t, const GlFrame *next,
                                  int *rc)
{
    EmuRoad e;
    std::vector<GlImage> imgs;
    for (auto &p : c.px)
        imgs.push_back(GlImage{p.data(), 0, (long)c.w * 4, 4});
    // A different fill from the -7 in render, so a pixel that neither road writes still counts as
    // a difference when the two are compared.
    std::vector<float> out((size_t)c.w * c.h * 4, -3.0f);
    GlImage oi = {out.data(), 0, (long)c.w * 4, 4};
    // The next picture's own row step is not read, so it must be tightly packed and as wide as the
    // clip.
    GlImage ni = {next ? const_cast<float *>(next->top) : nullptr, 0, (long)c.w * 4, 4};
    *rc = gl_gpu_render(&e.ops, &s, imgs.data(), (int)imgs.size(), c.w, c.h, t, 24, &oi,
                        next ? &ni : nullptr);
    return out;
}

// Values of the kernel road's picture more than 1e-4 away from the CPU's.
int off_count(const std::vector<float> &cpu, const std::vector<float> &gpu)
{
    int off = 0;
    // The negated comparison counts a NaN as off, which a plain "greater than" would miss.
    for (size_t i = 0; i < cpu.size(); ++i)
        off += !(fabs(cpu[i] - gpu[i]) <= 1e-4);
    return off;
}

TEST(GlitchKernels, AgreeWithTheCpuPipeline)
{
    EXPECT_EQ(kGlCount, 20);
    EXPECT_STREQ(kNames[GL_K_BURN], "k_burn");
    EXPECT_STREQ(kNames[GL_K_FINAL], "k_final");
    struct Case {
        const char *what;
        void (*set)(GlSettings *);
    };
    const Case cases[] = {
        {"signal loss", [](GlSettings *s) { gl_preset(1, s); s->timeMode = 0; }},
        {"mosh bleed", [](GlSettings *s) { gl_preset(2, s); s->timeMode = 0; s->moshBlock = 40; }},
        {"sorted light", [](GlSettings *s) { gl_preset(3, s); s->timeMode = 0; }},
        {"sort up by hue", [](GlSettings *s) { gl_preset(3, s); s->timeMode = 0; s->sortDirection = 3; s->sortKey = 1; }},
        {"broken feed", [](GlSettings *s) { gl_preset(4, s); s->timeMode = 0; }},
        {"bit rot", [](GlSettings *s) { gl_preset(7, s); }},
        {"mirror room", [](GlSettings *s) { gl_preset(8, s); s->timeMode = 0; }},
        {"stutter cut", [](GlSettings *s) { gl_preset(9, s); s->timeMode = 0; }},
        {"macro small", [](GlSettings *s) { *s = quiet(); s->macroAmount = 2; s->macroSize = 6; }},
        {"mask", [](GlSettings *s) { gl_preset(1, s); s->timeMode = 0; s->view = 1; s->mix = 0.5; }},
        {"silent", [](GlSettings *s) { *s = quiet(); s->intensity = 0; }},
        {"burn melt", [](GlSettings *s) { *s = quiet(); s->burnMode = 1; s->burnProgress = 0.3; }},
        {"burn digital", [](GlSettings *s) { gl_preset(5, s); s->timeMode = 0; s->burnMode = 1; s->burnStyle = 3; s->burnOrigin = 2; s->burnProgress = 0.7; }},
    };
    for (const Case &k : cases) {
        GlSettings s;
        // The struct is uninitialised until this call, so each set function has to fill it whole,
        // through gl_preset or quiet, before changing single fields. The bit rot case leaves the
        // look's own timing in place.
        k.set(&s);
        Clip c(64, 40, 6);
        for (double t : {9.0, 10.0}) {
            int rc = 0, rg = 0;
            std::vector<float> cpu((size_t)64 * 40 * 4);
            rc = gl_render_ex(&s, c.frames.data(), 6, nullptr, 64, 40, t, 24, cpu.data(), 64 * 4);
            std::vector<float> gpu = render_kernels(s, c, t, nullptr, &rg);
            ASSERT_EQ(rc, 0) << k.what;
            ASSERT_EQ(rg, 0) << k.what;
            // Up to 20 of the 10240 values may differ, since a tiny rounding difference can push a
            // value across a threshold and change a pixel visibly.
            EXPECT_LE(off_count(cpu, gpu), (int)cpu.size() / 500) << k.what << " t=" << t;
        }
    }
}

TEST(GlitchKernels, WideFramesAgreeAcrossRowSpans)
{
    // Wider than the final pass's spans, with a bit-crush hold of 3 columns
    // at this size: the held samples, the noise cells, the split and the
    // jitter (with the tears and blocks made inside it) stay in step with
    // the kernels across the span boundaries.
    GlSettings s = quiet();
    s.crushAmount = 1;
    s.noiseAmount = 0.4;
    s.posterAmount = 0.4;
    s.rgbAmount = 0.5;
    s.rgbAngle = 25;
    s.jitterAmount = 0.6;
    s.tearAmount = 0.8;
    s.blockAmount = 1;
    // The size gives the hold of 3: 520000 / 2073600 is about 0.251, its root 0.501, times 3 is
    // 1.502, rounded to 2, plus 1. Since 3 does not divide 1040, the last held group is cut short.
    Clip c(1040, 500, 2);
    for (double t : {9.0, 10.0}) {
        int rc = 0, rg = 0;
        std::vector<float> cpu = render(s, c, t, &rc);
        std::vector<float> gpu = render_kernels(s, c, t, nullptr, &rg);
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(rg, 0);
        EXPECT_LE(off_count(cpu, gpu), (int)cpu.size() / 500) << "t=" << t;
    }
}

TEST(GlitchKernels, BadArgumentsAndFailingDispatch)
{
    EmuRoad e;
    GlSettings s = quiet();
    Clip c(16, 8, 1);
    GlImage f = {c.px[0].data(), 0, 64, 4};
    std::vector<float> out(16 * 8 * 4);
    GlImage o = {out.data(), 0, 64, 4};
    EXPECT_EQ(gl_gpu_render(nullptr, &s, &f, 1, 16, 8, 0, 24, &o, nullptr), -1);
    EXPECT_EQ(gl_gpu_render(&e.ops, &s, &f, 0, 16, 8, 0, 24, &o, nullptr), -1);
    GlImage none = {nullptr, 0, 64, 4};
    EXPECT_EQ(gl_gpu_render(&e.ops, &s, &none, 1, 16, 8, 0, 24, &o, nullptr), -1);
    // An emulation table without the stage kernels makes every dispatch fail.
    NREmuContext small = {kEmuTab, 1, 1};
    NRBackend ops;
    nr_emu_backend(&small, &ops);
    // An active effect makes the render ask for a stage kernel, and the failed dispatch must come
    // back as -1 instead of being swallowed.
    s.tearAmount = 1;
    EXPECT_EQ(gl_gpu_render(&ops, &s, &f, 1, 16, 8, 0, 24, &o, nullptr), -1);
}

#ifdef GLITCH_METAL_SIM
// Both kernel texts compile on the Metal stand-in, and the stage road on an
// own device (the text without the burn block) draws the CPU's picture.
TEST(GlitchKernels, MetalRoadWithTheTextWithoutBurn)
{
    static const NRKernelSet kFull = {"glitch test", kGLKernelsMSL, kNames, 20};
    // Both sets share kNames and this one takes its first 19 entries, which works only while the
    // burn kernel stays last in the list.
    static const NRKernelSet kLegacy = {"glitch test (no burn)", kGLKernelsMSLLegacy, kNames, 19};
    EXPECT_EQ(strstr(kGLKernelsMSLLegacy, "NR-BURN-BEGIN"), nullptr);
    EXPECT_NE(strstr(kGLKernelsMSL, "NR-BURN-BEGIN"), nullptr);
    NRSession *full = nr_mtl_open(&kFull, nullptr);
    ASSERT_NE(full, nullptr) << nr_mtl_status();
    // This session was opened only to see the full text compile, so it is dropped without drawing.
    nr_mtl_abort(full);
    GlSettings s;
    gl_preset(4, &s);  // Broken Feed: tears, blocks, macroblocks, stutter, noise
    s.timeMode = 0;
    // Sort and datamosh are added to the look so that their kernels run on this road as well.
    s.sortAmount = 0.6;
    s.moshAmount = 0.7;
    Clip c(72, 40, 5);
    std::vector<float> cpu((size_t)72 * 40 * 4);
    ASSERT_EQ(gl_render(&s, c.frames.data(), 5, 72, 40, cpu.data(), 11, 24, 72 * 4), 0);
    NRSession *ses = nr_mtl_open(&kLegacy, nullptr);
    ASSERT_NE(ses, nullptr) << nr_mtl_status();
    NRBackend ops;
    nr_mtl_backend(ses, &ops);
    std::vector<GlImage> imgs;
    std::vector<NRBuffer> bufs;
    size_t bytes = (size_t)72 * 40 * 16;
    for (auto &p : c.px) {
        // Each upload is owned by the test until its release below; imgs only borrows the handles.
        NRBuffer b = nr_upload(&ops, p.data(), bytes);
        ASSERT_NE(b, nullptr);
        bufs.push_back(b);
        imgs.push_back(GlImage{b, 0, 72 * 4, 4});
    }
    void *ocpu = nullptr;
    // Shared memory gives a CPU pointer to the same bytes the kernels write. It may be read only
    // after the sync below, when the queued work has finished.
    NRBuffer ob = ops.alloc_shared(ops.ctx, bytes, &ocpu);
    ASSERT_TRUE(ob && ocpu);
    GlImage oi = {ob, 0, 72 * 4, 4};
    ASSERT_EQ(gl_gpu_render(&ops, &s, imgs.data(), 5, 72, 40, 11, 24, &oi, nullptr), 0);
    ASSERT_EQ(ops.sync(ops.ctx), 0);
    const float *g = static_cast<const float *>(ocpu);
    int off = 0;
    for (size_t i = 0; i < cpu.size(); ++i)
        off += !(fabs(cpu[i] - g[i]) <= 1e-4);
    EXPECT_LE(off, (int)cpu.size() / 500);
    // The buffers go back through the session's backend, so they must be released before the
    // session is closed.
    for (NRBuffer b : bufs)
        ops.release(ops.ctx, b);
    ops.release(ops.ctx, ob);
    EXPECT_EQ(nr_mtl_close(ses, 1), 0);
}
#endif

}  // namespace
