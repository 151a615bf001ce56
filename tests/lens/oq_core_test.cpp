// NARV Lens engine: the fifteen characters, the settings defaults and the CPU
// frame driver's decode/encode road.
#include "oq_core.h"
#include "oq_curves.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// Each row is checked through the table and through the accessor, so the order of the rows matters
// as well as the text. The position is the number a caller stores as the character setting: 9 has
// to stay Master Prime for the spike test further down.
TEST(OqChars, LabelsAndLookup)
{
    const char *labels[15] = {"Helios 44-2",      "Petzval 85",          "Trioplan 100",
                              "Biotar 58",        "Cooke Speed Panchro", "Super Baltar",
                              "Canon K35",        "Cooke S4",            "Zeiss Super Speed",
                              "Master Prime",     "Leica Summilux-C",    "Panavision Primo",
                              "Panavision C-Series", "Lomo Anamorphic",  "Hawk V-Lite"};
    for (unsigned i = 0; i < 15; i++) {
        EXPECT_STREQ(kChars[i].label, labels[i]);
        EXPECT_STREQ(oq_character_label(i), labels[i]);
    }
    // An index past the last row has to give a printable string and not read beyond the table. The
    // cast of -1 yields the largest unsigned value, so a negative index converted by a caller
    // takes the same way out.
    EXPECT_STREQ(oq_character_label(15), "?");
    EXPECT_STREQ(oq_character_label(19), "?");
    EXPECT_STREQ(oq_character_label((unsigned)-1), "?");
}

TEST(OqChars, TableLayoutAndSpotValues)
{
    // label pointer then fifty four-byte columns
    EXPECT_EQ(offsetof(LensCharacter, chReserved) - offsetof(LensCharacter, chSwirl), 49u * 4);
    // Offsets are counted from chSwirl, so the size of the label pointer does not matter. Column 6
    // sits 24 bytes in, and a column inserted before it would push this and the later offsets off.
    EXPECT_EQ(offsetof(LensCharacter, chBlades) - offsetof(LensCharacter, chSwirl), 6u * 4);
    EXPECT_EQ(offsetof(LensCharacter, chGhostCount) - offsetof(LensCharacter, chSwirl), 19u * 4);
    EXPECT_EQ(offsetof(LensCharacter, chRingCount) - offsetof(LensCharacter, chSwirl), 42u * 4);
    // The spot values catch a row whose initialisers have slipped by a column, which would still
    // compile and keep the layout checks above happy.
    EXPECT_EQ(kChars[9].chBlades, 9);
    EXPECT_EQ(kChars[6].chGhostCount, 7);
    EXPECT_EQ(kChars[2].chRingCount, 64);
    EXPECT_FLOAT_EQ(kChars[2].chRingWeight, 2.4f);
    EXPECT_FLOAT_EQ(kChars[2].chRimHollow, 0.8f);
    EXPECT_FLOAT_EQ(kChars[2].chRimPower, 6.0f);
    EXPECT_FLOAT_EQ(kChars[0].chSwirl, 1.6f);
    EXPECT_FLOAT_EQ(kChars[1].chVignette, 1.6f);
    EXPECT_FLOAT_EQ(kChars[7].chWarmth, 1.05f);
    EXPECT_FLOAT_EQ(kChars[10].chContrast, -0.12f);
    EXPECT_FLOAT_EQ(kChars[13].chStreakTintG, 0.62f);
    EXPECT_FLOAT_EQ(kChars[14].chStreak, 6.0f);
    EXPECT_FLOAT_EQ(kChars[12].chStreakThick, 0.0022f);
    EXPECT_FLOAT_EQ(kChars[6].chGhostStart, 0.75f);
    EXPECT_FLOAT_EQ(kChars[11].chBladeRound, 0.5f);
    // Row invariants: only the anamorphic rows squeeze and streak; reserved 0.
    for (int i = 0; i < 15; i++) {
        SCOPED_TRACE(i);
        const LensCharacter &c = kChars[i];
        // Rows 12, 13 and 14 are the anamorphic ones, so a new spherical lens added after them
        // would break this test's rule.
        const bool ana = i >= 12;
        EXPECT_EQ(c.chSqueeze, ana ? 2.0f : 1.0f);
        // Both sides are booleans, so the check works in two directions: an anamorphic row must
        // have a positive streak, and a spherical row must not have one.
        EXPECT_EQ(c.chStreak > 0, ana);
        EXPECT_EQ(c.chStreakThick > 0, ana);
        EXPECT_EQ(c.chStreakPeak > 0, ana);
        EXPECT_EQ(c.chStreakDensity > 0, ana);
        EXPECT_EQ(c.chRingCount > 0, i == 2);
        EXPECT_EQ(c.chGlowKeep > 0, i == 5 || i == 6);
        EXPECT_EQ(c.chGhostSharp > 0, i == 5 || i == 6);
        EXPECT_GE(c.chGhostCount, 1);
        EXPECT_LE(c.chGhostCount, 7);
        EXPECT_EQ(c.chReserved, 0.0f);
    }
}

TEST(OqSettings, DefaultsOverwriteEverything)
{
    LensSettings s;
    // The nonzero fill makes a field that oq_default_params forgets show up in the comparison,
    // where zeroed memory would hide it.
    memset(&s, 0x5a, sizeof s);
    oq_default_params(&s);
    LensSettings e;
    // Fields not assigned below are expected to be zero, among them character, blendMix, curveOut
    // and gamutIn. A new setting with a nonzero default needs a line here too.
    memset(&e, 0, sizeof e);
    e.aperture = 2.8;
    e.intensity = e.flareIntensity = e.flareCount = 1;
    e.swirl = e.softness = e.coma = e.bokeh = e.mist = e.ghosts = e.streak = 1;
    e.fringe = e.vignette = e.catEye = 1;
    e.zoneSize = 0.35;
    e.zoneFalloff = 0.45;
    e.threshold = 0.8;
    e.curve = 1;
    e.quality = 1;
    e.focus = 0.6;
    e.focusRange = 0.05;
    e.depthBlur = e.depthGamma = 1;
    e.streakLength = e.streakThick = 1;
    e.ghostY = 0.5;
    e.splitPos = 0.5;
    e.distortionEnable = 1;
    // The comparison covers every byte of the struct, padding included, so the defaults have to
    // clear the whole block and not just assign the fields.
    EXPECT_EQ(memcmp(&s, &e, sizeof s), 0);
}

// Repeatable bit mixer: unsigned arithmetic wraps modulo 2^32, so the results are the same on each
// run and platform. Zero passes through every step unchanged, hence hmix(0) is 0.
uint32_t hmix(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

// Test samples from 0 to 1.2, taken from the low 16 bits of the hash, so some lie above 1. A value
// depends on its index alone, which makes the first sample 0 whatever the size or channel count.
std::vector<float> fixture(int w, int h, int comps)
{
    std::vector<float> v((size_t)w * h * comps);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = (float)(hmix((uint32_t)i) & 0xffff) / 65535.0f * 1.2f;
    return v;
}

TEST(OqProcess, DecodeEncodeRoundTripAndCurveChange)
{
    const int w = 17, h = 9;
    std::vector<float> src = fixture(w, h, 4);
    // Index 5 is pixel 1, channel 1 (1 * 4 + 1). The output there has to be finite, but its value
    // is left open, so the comparisons below step over it.
    src[5] = NAN;
    // No optics (Intensity 0, distortion off): the decode/encode road alone.
    LensSettings s;
    oq_default_params(&s);
    s.intensity = 0;
    s.distortionEnable = 0;
    // The fill of -7 lies well outside the source range, so a sample that was never written fails
    // the closeness check.
    std::vector<float> dst((size_t)w * h * 4, -7.0f);
    // Strides are counted in floats, not bytes: an RGBA row of 17 pixels is 68.
    ASSERT_EQ(oq_process_ex(src.data(), w, h, w * 4, 4, dst.data(), w * 4, 4, &s, 0, 0, nullptr),
              0);
    for (size_t i = 0; i < dst.size(); i++) {
        ASSERT_TRUE(std::isfinite(dst[i])) << i;
        if (i == 5)
            continue;
        EXPECT_NEAR(dst[i], src[i], 2e-5f) << i;  // same curve in and out; alpha kept
    }
    // Output Curve "Linear" (1): the destination is the decoded light.
    s.curveOut = 1;
    std::vector<float> lin((size_t)w * h * 3);
    ASSERT_EQ(oq_process_ex(src.data(), w, h, w * 4, 4, lin.data(), w * 3, 3, &s, 0, 0, nullptr),
              0);
    for (int i = 0; i < w * h; i++)
        for (int k = 0; k < 3; k++) {
            // The two indices differ because the source has four channels and the destination
            // three. Pixel 1, channel 1 is read from 5 and written to 4.
            if (i * 4 + k != 5) {
                EXPECT_FLOAT_EQ(lin[i * 3 + k], oqk_dec(src[i * 4 + k], 1));
            }
        }
    // RGB source into RGBA: alpha 1; negative strides walk the rows upward.
    std::vector<float> rgb = fixture(w, h, 3);
    std::vector<float> out((size_t)w * h * 4);
    s.curveOut = 0;
    // The source pointer starts at the last row, float 8 * 17 * 3 = 408, and the stride of -51
    // steps back to row 0. Output row 0 therefore holds source row 8.
    ASSERT_EQ(oq_process_ex(rgb.data() + (size_t)(h - 1) * w * 3, w, h, -(int64_t)w * 3, 3,
                            out.data(), w * 4, 4, &s, 0, 0, nullptr),
              0);
    EXPECT_NEAR(out[0], rgb[(size_t)(h - 1) * w * 3], 2e-5f);
    EXPECT_EQ(out[3], 1.0f);
    // Bad arguments fail.
    EXPECT_EQ(oq_process_ex(nullptr, w, h, w * 4, 4, dst.data(), w * 4, 4, &s, 0, 0, nullptr), -1);
    // An empty image succeeds and touches nothing.
    std::vector<float> keep = dst;
    EXPECT_EQ(oq_process_ex(src.data(), 0, h, w * 4, 4, dst.data(), w * 4, 4, &s, 0, 0, nullptr),
              0);
    EXPECT_EQ(oq_process_ex(src.data(), w, 0, w * 4, 4, dst.data(), w * 4, 4, &s, 0, 0, nullptr),
              0);
    EXPECT_EQ(keep, dst);
    // A one-channel source is refused, while three and four channels are accepted above.
    EXPECT_EQ(oq_process_ex(src.data(), w, h, w, 1, dst.data(), w * 4, 4, &s, 0, 0, nullptr), -1);
}

TEST(OqCurves, RoundTripsAndBranchEdges)
{
    // Code values on both sides of every break point, and across the range.
    const float codes[] = {-0.05f, 0.0f,  0.02f,  0.0274f, 0.03f, 0.09f, 0.0975f, 0.1f,
                           0.125f, 0.134f, 0.14f, 0.15f,   0.16f, 0.181f, 0.21f,  0.3f,
                           0.4416f, 0.45f, 0.5f,  0.6f,    0.8f,  0.95f};
    for (int curve = 1; curve <= 15; curve++)
        for (float v : codes) {
            if (curve == 12 && v < 0)
                continue;  // Apple Log clips below 0
            // Decoding comes first because the list holds code values; the error is then measured
            // in code units for every curve.
            const float back = oqk_enc(oqk_dec(v, curve), curve);
            EXPECT_NEAR(back, v, 2e-4f) << "curve " << curve << " v " << v;
        }
    EXPECT_EQ(oqk_dec(-0.3f, 1), -0.3f);
    EXPECT_EQ(oqk_enc(-0.3f, 1), -0.3f);
    EXPECT_EQ(oqk_dec(0.0f, 1), 0.0f);
    // Curve 12 has a floor: a negative code decodes to about -0.0564, and light below that encodes
    // to 0. A code of -0.05 could not come back, which is why the loop skips it.
    EXPECT_FLOAT_EQ(oqk_dec(-0.1f, 12), -0.05641088f);
    EXPECT_EQ(oqk_enc(-0.06f, 12), 0.0f);
}

TEST(OqCurves, GamutMatrices)
{
    float m[12];
    // The arguments are source, then destination. Each row of the reference matrix sums to 1
    // within rounding, which is what carries white (1, 1, 1) to white.
    oq_gamut_matrix(1, 0, m);
    const float r2020to709[9] = {1.660491f, -0.587641f, -0.07285f, -0.12455f, 1.1329f,
                                 -0.008349f, -0.018151f, -0.100579f, 1.11873f};
    for (int k = 0; k < 9; k++)
        EXPECT_NEAR(m[k], r2020to709[k], 2e-5f) << k;
    EXPECT_EQ(m[9], 0.0f);
    EXPECT_EQ(m[11], 0.0f);
    oq_gamut_matrix(0, 1, m);
    const float r709to2020[9] = {0.627404f, 0.329283f, 0.043313f, 0.069097f, 0.91954f,
                                 0.011362f, 0.016391f, 0.088013f, 0.895595f};
    for (int k = 0; k < 9; k++)
        EXPECT_NEAR(m[k], r709to2020[k], 2e-5f) << k;
    for (int g = 0; g < OQ_GAMUT_COUNT; g++) {
        oq_gamut_matrix(g, g, m);
        for (int k = 0; k < 9; k++)
            EXPECT_NEAR(m[k], k % 4 == 0 ? 1.0f : 0.0f, 1e-5f) << g << " " << k;
        // white stays white through a camera gamut and back (within the
        // Blackmagic white point's rounding: no chromatic adaptation)
        float a[12], b[12], c[3] = {1, 1, 1};
        oq_gamut_matrix(g, 0, a);
        oq_gamut_matrix(0, g, b);
        // oqk_m3 works in place, so the second matrix continues from this result. The return trip
        // gets the tighter tolerance because b undoes a, and the white point rounding cancels.
        oqk_m3(a, c);
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(c[k], 1.0f, 1e-3f) << g;
        oqk_m3(b, c);
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(c[k], 1.0f, 1e-4f) << g;
    }
}

// The matrix record is twelve floats: the 3x3 matrix row by row, then three
// zeros of padding, and nothing is written past it.
TEST(OqCurves, GamutMatrixRecordPaddingIsZeroAndNothingBeyond)
{
    for (int from = 0; from < OQ_GAMUT_COUNT; from++)
        for (int to = 0; to < OQ_GAMUT_COUNT; to += 3) {
            SCOPED_TRACE(testing::Message() << from << " -> " << to);
            // Twice the record size leaves twelve floats to watch for overruns. The marker is
            // nonzero, so padding that was not written is noticed, and -7.5 is exact in binary, so
            // equality can be tested.
            float rec[24];
            for (float &v : rec)
                v = -7.5f;
            oq_gamut_matrix(from, to, rec);
            for (int k = 9; k < 12; k++)
                EXPECT_EQ(rec[k], 0.0f) << k;
            for (int k = 12; k < 24; k++)
                EXPECT_EQ(rec[k], -7.5f) << k;
        }
}

TEST(OqCurves, ExpandCompressInverse)
{
    const float ts[] = {0.05f, 0.4f, 1.0f};
    const float ks[] = {12.0f, 36.0f, 54.0f};
    for (float t : ts)
        for (float K : ks)
            for (float l = 0.0f; l < 40.0f * t; l += 0.37f * t) {
                const float e = oqk_expand(l, t, K);
                EXPECT_GE(e, l);
                // The tolerance is absolute up to 1 and grows with l above it, since float
                // rounding error grows with the value.
                EXPECT_NEAR(oqk_compress(e, t, K), l, 1e-4f * fmaxf(1.0f, l))
                    << t << " " << K << " " << l;
                // Exact equality is intended: compress_l and oqk_compress must give the same
                // result for the same input.
                EXPECT_EQ(compress_l(e, t, K), oqk_compress(e, t, K));
            }
    // Light below the threshold passes unchanged, here 0.3 under 0.5. A K of zero or less turns
    // the mapping off in either direction.
    EXPECT_EQ(oqk_expand(0.3f, 0.5f, 10.0f), 0.3f);
    EXPECT_EQ(oqk_expand(3.0f, 0.5f, 0.0f), 3.0f);
    EXPECT_EQ(oqk_compress(3.0f, 0.5f, -1.0f), 3.0f);
}

TEST(OqFrame, DefaultsAndCharacterValues)
{
    LensSettings s;
    oq_default_params(&s);
    LensFrame *f = new LensFrame();
    frame_setup(f, &s, 1920, 1080);
    EXPECT_NEAR(f->swirlK, 0.0352f, 1e-6f);
    EXPECT_NEAR(f->blurK, 0.006375f, 1e-7f);
    EXPECT_NEAR(f->comaK, 0.012f, 1e-7f);
    EXPECT_EQ(f->ntaps, 48);
    EXPECT_EQ(f->dofTaps, 128);
    EXPECT_FLOAT_EQ(f->cmpK0, 1.25f);
    EXPECT_FLOAT_EQ(f->cmpK1, 2.2f);
    EXPECT_NEAR(f->distK, -0.00405f, 1e-7f);
    EXPECT_EQ(f->spikeRays, 0);
    EXPECT_EQ(f->dsF, 4);
    EXPECT_EQ(f->csOn, 0);
    EXPECT_FLOAT_EQ(f->cx, 960.0f);
    EXPECT_FLOAT_EQ(f->thrLin, oqk_dec(0.8f, 1));
    for (int k = 0; k < 8; k++)
        EXPECT_EQ(f->ghostW[k], 1.0f);
    for (int i = 0; i < f->ntaps; i++)
        EXPECT_LE(f->tapX[i] * f->tapX[i] + f->tapY[i] * f->tapY[i], 1.0001f);
    // dsF by height
    const int hs[][2] = {{359, 1}, {360, 1}, {1080, 4}, {2160, 8}, {20000, 16}};
    // 1080 and 2160 rows both come down to 270, by 4 and by 8. At 20000 the same ratio would need
    // about 74, yet the factor stays at 16.
    for (const auto &c : hs) {
        frame_setup(f, &s, 640, c[0]);
        EXPECT_EQ(f->dsF, c[1]) << c[0];
    }
    // aperture clamps
    s.aperture = 0.5;
    // Three times the default swirl is expected, although the plain ratio 2.8 / 0.5 would be 5.6.
    frame_setup(f, &s, 640, 360);
    EXPECT_NEAR(f->swirlK, 0.0352f * 3.0f, 1e-5f);
    // Intensity 0 zeroes the amounts but keeps the character's own values.
    oq_default_params(&s);
    s.intensity = 0;
    // Spikes and breathing are switched on here so that the zeros below can only come from
    // Intensity.
    s.spikes = 1;
    s.breathing = 1;
    frame_setup(f, &s, 640, 360);
    EXPECT_EQ(f->swirlK, 0.0f);
    EXPECT_EQ(f->ghostK, 0.0f);
    EXPECT_EQ(f->spikeRays, 0);
    EXPECT_EQ(f->breathOn, 0);
    EXPECT_FLOAT_EQ(f->haloK, 0.2f * 0.8f);
    // Blades, spikes, blending, gates, gamuts.
    oq_default_params(&s);
    s.character = 9;  // Master Prime, 9 blades
    s.spikes = 1;
    frame_setup(f, &s, 640, 360);
    // Nine blades give eighteen rays, two for each blade, as an odd blade count does in a real
    // iris.
    EXPECT_EQ(f->spikeRays, 18);
    s.character = 0;
    frame_setup(f, &s, 640, 360);
    EXPECT_EQ(f->spikeRays, 6);
    oq_default_params(&s);
    s.character = 2;
    s.blendChar = 0;
    s.blendMix = 0.5;
    frame_setup(f, &s, 640, 360);
    // The ring count is taken from row 2 and not averaged: row 0 has no rings, so a half mix would
    // otherwise give 32.
    EXPECT_EQ(f->ringN, 64);
    EXPECT_FLOAT_EQ(f->shoulder, 0.5f);
    EXPECT_FLOAT_EQ(f->shapeMix, 0.5f);
    EXPECT_EQ(f->ntaps, 96);  // Trioplan's hollow centre forces the dense aperture
    LensFrame *g = new LensFrame();
    s.blendChar = 2;  // with itself: exactly the unblended row
    frame_setup(f, &s, 640, 360);
    s.blendMix = 0;
    frame_setup(g, &s, 640, 360);
    // This compares whole structs. f has been through many earlier setups while g is new, so
    // frame_setup must also overwrite or clear whatever a previous call left behind.
    EXPECT_EQ(memcmp(f, g, sizeof *f), 0);
    oq_default_params(&s);
    s.flareCount = 0;
    frame_setup(f, &s, 640, 360);
    // More flares lower both limits, from 1.25 and 2.2 at a count of 1 to 1.0 and 1.35 at 3. A
    // count of 0 instead sets them beyond any real light level.
    EXPECT_EQ(f->cmpK0, 2e30f);
    EXPECT_EQ(f->cmpK1, 2e30f);
    s.flareCount = 3;
    frame_setup(f, &s, 640, 360);
    EXPECT_FLOAT_EQ(f->cmpK0, 1.0f);
    EXPECT_FLOAT_EQ(f->cmpK1, 1.35f);
    s.gamutIn = 1;
    frame_setup(f, &s, 640, 360);
    EXPECT_EQ(f->gamInOn, 1);
    EXPECT_EQ(f->gamOutOn, 1);  // "Same as Input": back out to Rec.2020
    EXPECT_EQ(f->csOn, 1);
    float px[3] = {0.5f, 0.25f, 0.125f}, lin[3], out[3];
    for (int k = 0; k < 3; k++)
        lin[k] = oqk_dec(px[k], 1);
    // The input half is done by hand, decode then matrix, so that cs_out is tested alone. cs_src
    // below gets the coded pixel itself.
    oqk_m3(f->mIn, lin);
    cs_out(f, lin, out);
    for (int k = 0; k < 3; k++)
        EXPECT_NEAR(out[k], px[k], 1e-4f);
    cs_src(f, px, out);
    for (int k = 0; k < 3; k++)
        EXPECT_NEAR(out[k], px[k], 1e-4f);
    delete f;
    delete g;
}

// The lock is needed because par_rows may call log_band from several threads at once, and
// push_back on a shared vector is not thread-safe.
struct BandLog {
    std::vector<std::pair<int, int>> bands;
    std::mutex m;
};

void log_band(void *p, int first, int end)
{
    BandLog *l = static_cast<BandLog *>(p);
    std::lock_guard<std::mutex> g(l->m);
    l->bands.push_back({first, end});
}

TEST(OqRows, BandsBlurAndDownsample)
{
    BandLog a;
    par_rows(63, 8, log_band, &a);
    // With eight threads requested, 63 rows still run as one band, while 64 rows split into eight.
    ASSERT_EQ(a.bands.size(), 1u);
    EXPECT_EQ(a.bands[0], std::make_pair(0, 63));
    BandLog b;
    par_rows(64, 8, log_band, &b);
    ASSERT_EQ(b.bands.size(), 8u);
    // Bands are logged in whatever order the threads reach the lock, so they are sorted first.
    // Their ends are exclusive: 0 to 8, then 8 to 16.
    std::sort(b.bands.begin(), b.bands.end());
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(b.bands[i], std::make_pair(8 * i, 8 * i + 8));

    // Blur: a flat image stays flat, an impulse spreads and keeps its sum;
    // sigma 0.4 does nothing.  Threads give the same bits.
    const int w = 70, h = 66;
    std::vector<float> px((size_t)w * h * 3, 0.0f), sc(px.size());
    px[((size_t)33 * w + 35) * 3 + 1] = 90.0f;
    LensImage img = {px.data(), w, h}, scr = {sc.data(), w, h};
    blur3(&img, &scr, 4, 0.4f);
    EXPECT_EQ(px[((size_t)33 * w + 35) * 3 + 1], 90.0f);
    std::vector<float> one = px;
    LensImage img1 = {one.data(), w, h};
    blur3(&img, &scr, 4, 2.5f);
    // The scratch image still holds data from the previous call, so equal results also show that
    // its old contents do not matter.
    blur3(&img1, &scr, 1, 2.5f);
    EXPECT_EQ(px, one);
    double sum = 0;
    // Starting at 1 with a step of 3 visits the green channel only, where the impulse was placed.
    for (size_t i = 1; i < px.size(); i += 3)
        sum += px[i];
    EXPECT_NEAR(sum, 90.0, 1e-3);
    EXPECT_LT(px[((size_t)33 * w + 35) * 3 + 1], 20.0f);
    EXPECT_GT(px[((size_t)33 * w + 37) * 3 + 1], 0.0f);
    EXPECT_EQ(px[((size_t)33 * w + 35) * 3 + 0], 0.0f);
    // The smallest blur (sigma 1: radius 1) still blurs: three 3-wide boxes a
    // direction give the impulse's centre (7/27)^2 of it, its neighbour 6/27 x 7/27.
    std::fill(px.begin(), px.end(), 0.0f);
    px[((size_t)33 * w + 35) * 3 + 1] = 90.0f;
    blur3(&img, &scr, 4, 1.0f);
    EXPECT_NEAR(px[((size_t)33 * w + 35) * 3 + 1], 90.0 * 49.0 / 729.0, 1e-4);
    EXPECT_NEAR(px[((size_t)33 * w + 36) * 3 + 1], 90.0 * 42.0 / 729.0, 1e-4);
    // Three passes of a 3-wide box weigh 1, 3, 6, 7, 6, 3, 1 over 27. Three rows away the share is
    // 1/27 x 7/27, about 0.86 of the 90; four rows away is out of reach, so exactly 0.
    EXPECT_NEAR(px[((size_t)36 * w + 35) * 3 + 1], 90.0 * 7.0 / 729.0, 1e-4);
    EXPECT_EQ(px[((size_t)37 * w + 35) * 3 + 1], 0.0f);

    // 5 x 5 by 2 gives 3 x 3; the last column and row average what exists.
    std::vector<float> s5(75);
    for (int i = 0; i < 25; i++)
        for (int k = 0; k < 3; k++)
            s5[i * 3 + k] = (float)i;
    LensImage src5 = {s5.data(), 5, 5}, d3 = {nullptr, 0, 0};
    // The destination starts empty: downsample sets its size and allocates its pixels, which the
    // caller releases with free.
    ASSERT_EQ(downsample(&src5, &d3, 2, 2, 1), 0);
    EXPECT_EQ(d3.w, 3);
    EXPECT_EQ(d3.h, 3);
    EXPECT_FLOAT_EQ(d3.data[0], (0 + 1 + 5 + 6) / 4.0f);
    EXPECT_FLOAT_EQ(d3.data[2 * 3], (4 + 9) / 2.0f);
    EXPECT_FLOAT_EQ(d3.data[(2 * 3 + 2) * 3], 24.0f);
    free(d3.data);
    // downsample_x undoes the highlight expansion of each pixel first.
    std::vector<float> hot = {5, 5, 5, 0.1f, 0.1f, 0.1f};
    LensImage hs = {hot.data(), 2, 1}, hd = {nullptr, 0, 0};
    ASSERT_EQ(downsample_x(&hs, &hd, 2, 1, 1, 0.5f, 36.0f), 0);
    // Compressing before averaging is what counts: 5 is brought down first, and 0.1 lies under the
    // threshold and stays. Averaging first would compress 2.55 and give another result.
    EXPECT_NEAR(hd.data[0], (compress_l(5.0f, 0.5f, 36.0f) + 0.1f) / 2.0f, 1e-5f);
    free(hd.data);
}

}  // namespace
