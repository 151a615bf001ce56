// Recording look: settings record, presets, frame hold, raster plan and
// resampling tables.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "rt_core.h"

namespace {

// Reads a setting through the offset that kFields holds for its name, so tests can loop over
// names. An unknown name marks the test failed and yields NAN, which compares unequal to
// everything, so a following EXPECT_EQ fails too.
double field(const RTParams &p, const char *name)
{
    for (const RTField &f : kFields)
        if (strcmp(f.name, name) == 0) {
            double v;
            // Copying the bytes avoids reading the record through a cast double pointer and needs
            // no alignment.
            memcpy(&v, (const char *)&p + f.offset, sizeof v);
            return v;
        }
    ADD_FAILURE() << "no field " << name;
    return NAN;
}

// Finds the column of a preset key, so the tests below don't depend on the order of the keys. An
// unknown key marks the test failed and returns 0, a valid column, so the caller can go on.
int key_index(const char *key)
{
    for (int k = 0; k < RT_NPRESET_KEYS; k++)
        if (strcmp(rt_preset_keys[k], key) == 0)
            return k;
    ADD_FAILURE() << "no preset key " << key;
    return 0;
}

// ---------------------------------------------------------------- settings

TEST(RtSettings, DefaultsAreFormatOneAndFixedValuesWithoutStrayBytes)
{
    RTParams p;
    // The record is filled with a nonzero pattern first, so a byte that rt_defaults leaves alone
    // can't pass for a zero.
    memset(&p, 0xAB, sizeof p);
    rt_defaults(&p);

    // Widening 0.42f gives a double that differs from the literal 0.42. EXPECT_EQ compares
    // exactly, so the expected value has to be the widened one.
    EXPECT_EQ(p.lumaDetail, 0.41999998688697815); // single-precision 0.42
    EXPECT_EQ(p.lumaDetail, (double)0.42f);
    EXPECT_EQ(p.aspect, 1.0);
    EXPECT_EQ(p.fieldMode, 1.0);
    EXPECT_EQ(p.lines, 480.0);
    EXPECT_EQ(p.mix, 1.0);
    EXPECT_EQ(p.stampSize, 0.045); // fixed defaults are doubles
    EXPECT_EQ(p.aspWeave, 0.35);
    EXPECT_EQ(p.fbAmount, 0.7);
    EXPECT_EQ(p.fbLen, 1.6);
    EXPECT_EQ(p.fbFreq, 6.0);
    EXPECT_EQ(p.osdBlink, 1.0);
    EXPECT_EQ(p.stampX, 0.0);
    EXPECT_EQ(p.frame, 0.0);
    EXPECT_EQ(p.time_s, 0.0);
    EXPECT_EQ(p.clipSec, 0.0);
    EXPECT_EQ(p.clipDur, 0.0);
    EXPECT_STREQ(p.date, "JUN. 14 1998");
    EXPECT_STREQ(p.time, "3:27:05 PM");
    // The loop starts at the terminator and runs to the end of the array. Leftover bytes after the
    // text would not show in a string compare, but they would make equal records differ in memcmp.
    for (size_t i = strlen(p.date); i < sizeof p.date; i++)
        ASSERT_EQ(p.date[i], 0) << "date byte " << i;
    for (size_t i = strlen(p.time); i < sizeof p.time; i++)
        ASSERT_EQ(p.time[i], 0) << "time byte " << i;

    // Every preset key holds format 1.
    for (int k = 0; k < RT_NPRESET_KEYS; k++)
        EXPECT_EQ(field(p, rt_preset_keys[k]), rt_preset_value(0, k)) << rt_preset_keys[k];

    // Two default records are byte-identical whatever the memory held before.
    RTParams q;
    // A second, different fill makes bytes that were never written differ between p and q, padding
    // included, so the memcmp below finds them.
    memset(&q, 0x5C, sizeof q);
    rt_defaults(&q);
    EXPECT_EQ(memcmp(&p, &q, sizeof p), 0);
}

TEST(RtSettings, CopyTextTruncatesAndZeroPads)
{
    RTParams p;
    rt_defaults(&p);
    char longer[100];
    // The source has 99 characters. The field keeps 63 of them and a terminator in its last byte.
    memset(longer, 'X', sizeof longer - 1);
    longer[99] = 0;
    rt_copy_text(p.time, longer);
    EXPECT_EQ(strlen(p.time), 63u);
    EXPECT_EQ(p.time[63], 0);

    rt_copy_text(p.time, "AB"); // a shorter text after a longer one
    EXPECT_STREQ(p.time, "AB");
    // Writing just a terminator after "AB" would leave the earlier X bytes behind it. The whole
    // tail has to be cleared, from index 2 on.
    for (int i = 2; i < RT_TEXT; i++)
        ASSERT_EQ(p.time[i], 0);
    // A null text counts as an empty one and clears all bytes of the field.
    rt_copy_text(p.date, nullptr);
    for (int i = 0; i < RT_TEXT; i++)
        ASSERT_EQ(p.date[i], 0);
}

TEST(RtSettings, ParamSetByExactName)
{
    RTParams p;
    rt_defaults(&p);
    RTParams before = p;

    EXPECT_EQ(rt_param_set(&p, "clipDur", 12.5), 0);
    EXPECT_EQ(p.clipDur, 12.5);
    EXPECT_EQ(rt_param_set(&p, "fbStartEnd", 1), 0);
    EXPECT_EQ(p.fbStartEnd, 1.0);
    EXPECT_EQ(rt_param_set(&p, "mix", 0.25), 0);
    EXPECT_EQ(p.mix, 0.25);

    // The snapshot is taken after the three accepted writes, so the memcmp below proves that a
    // refused name changes no byte. The first four names are real members of the record that can't
    // be set this way. The others show that case and trailing spaces count.
    RTParams snap = p;
    for (const char *bad : {"frame", "date", "time", "time_s", "Mix", "MIX", "lines ", "", "nope"})
        EXPECT_EQ(rt_param_set(&p, bad, 99.0), -1) << bad;
    EXPECT_EQ(rt_param_set(&p, nullptr, 1.0), -1);
    EXPECT_EQ(memcmp(&p, &snap, sizeof p), 0);
    (void)before;

    // Every row reaches its own field and nothing else.
    for (int i = 0; i < RT_NFIELDS; i++) {
        RTParams z;
        memset(&z, 0, sizeof z);
        ASSERT_EQ(rt_param_set(&z, kFields[i].name, 7.0), 0);
        // The zeroed record is scanned as 8-byte words, text included. Exactly one may be nonzero
        // after the write, so a value that lands across two words or is stored twice is noticed.
        const double *w = (const double *)&z;
        int hits = 0;
        for (size_t k = 0; k < sizeof z / 8; k++)
            hits += w[k] != 0.0;
        EXPECT_EQ(hits, 1) << kFields[i].name;
        EXPECT_EQ(field(z, kFields[i].name), 7.0);
    }
    // The table holds the settings first, in rows 0 to RT_NSETTINGS - 1, and the two clip values
    // directly after them. Code that walks just the settings can stop at RT_NSETTINGS.
    EXPECT_EQ(kFields[RT_NSETTINGS].offset, offsetof(RTParams, clipSec));
    EXPECT_EQ(kFields[RT_NSETTINGS + 1].offset, offsetof(RTParams, clipDur));
}

TEST(RtPresets, ValueBounds)
{
    // Rows run from 0 to 9 and keys from 0 to 33. An index past either end gives 0.0 instead of a
    // read outside the table, and ~0u covers a negative number that was converted to unsigned.
    EXPECT_EQ(rt_preset_value(10, 0), 0.0);
    EXPECT_EQ(rt_preset_value(0, 34), 0.0);
    EXPECT_EQ(rt_preset_value(~0u, 0), 0.0);
    EXPECT_EQ(rt_preset_value(9, 0), 144.0);
    EXPECT_EQ(rt_npreset_keys, 34);
    // Every value is a widened single-precision number.
    for (unsigned r = 0; r < RT_NPRESETS; r++)
        for (unsigned k = 0; k < RT_NPRESET_KEYS; k++) {
            double v = rt_preset_value(r, k);
            // The round trip through float is exact just for values that already have single
            // precision. A cell written as the double 0.35 would come back changed and fail.
            EXPECT_EQ(v, (double)(float)v);
        }
}

// Key values of each format (row = format choice - 1).
struct PresetCase {
    const char *name;
    double lines, subsampling, compression, targetFps, fieldMode, generations, lumaDetail, wrinkle;
};

TEST(RtPresets, KeyValuesOfEachFormat)
{
    const PresetCase cases[RT_NPRESETS] = {
        {"Living Room Tape", 480, 0, 0, 0, 1, 0, 0.42, 0},
        {"Long Play Tape", 480, 0, 0, 0, 1, 0, 0.32, 0.25},
        {"Third Copy Tape", 480, 0, 0, 0, 1, 3, 0.45, 0.05},
        {"Super Band Tape", 480, 0, 0, 0, 1, 0, 0.62, 0},
        {"Newsroom Dub", 486, 0, 0, 0, 1, 1, 0.75, 0},
        {"Holiday Hi-Band", 480, 0, 0, 0, 1, 0, 0.55, 0},
        {"DV Skate Tape", 480, 2, 0.35, 0, 1, 0, 0.9, 0},
        {"Pocket Digicam 2003", 240, 3, 0.5, 20, 0, 0, 0.85, 0},
        {"Chat Cam 2005", 240, 3, 0.65, 15, 0, 0, 0.7, 0},
        {"Clamshell Phone 2006", 144, 3, 0.75, 15, 0, 0, 0.8, 0},
    };
    for (unsigned r = 0; r < RT_NPRESETS; r++) {
        const PresetCase &c = cases[r];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rt_preset_value(r, key_index("lines")), c.lines);
        EXPECT_EQ(rt_preset_value(r, key_index("subsampling")), c.subsampling);
        // The expected number is a double literal, so it is narrowed and widened like the table's
        // value. The whole numbers in the other columns are exact in both types and need no cast.
        EXPECT_EQ(rt_preset_value(r, key_index("compression")), (double)(float)c.compression);
        EXPECT_EQ(rt_preset_value(r, key_index("targetFps")), c.targetFps);
        EXPECT_EQ(rt_preset_value(r, key_index("fieldMode")), c.fieldMode);
        EXPECT_EQ(rt_preset_value(r, key_index("generations")), c.generations);
        EXPECT_EQ(rt_preset_value(r, key_index("lumaDetail")), (double)(float)c.lumaDetail);
        EXPECT_EQ(rt_preset_value(r, key_index("wrinkle")), (double)(float)c.wrinkle);
        EXPECT_EQ(rt_preset_value(r, key_index("aspect")), 1.0);
    }
    // A few single cells that are easy to mistype.
    EXPECT_EQ(rt_preset_value(7, key_index("warmth")), (double)-0.03f);
    EXPECT_EQ(rt_preset_value(8, key_index("warmth")), (double)-0.06f);
    EXPECT_EQ(rt_preset_value(7, key_index("fringe")), (double)0.7f);
    EXPECT_EQ(rt_preset_value(1, key_index("whiteClip")), (double)0.95f);
    EXPECT_EQ(rt_preset_value(4, key_index("chromaShiftY")), 0.0);
    EXPECT_EQ(rt_preset_value(9, key_index("blockSmear")), 0.5);
}

// ---------------------------------------------------------------- frame hold

TEST(RtFrameHold, HeldFrameRule)
{
    // The held frame is the start of the target-rate frame that contains t, rounded down to a
    // timeline frame. For t 5 at 30 with target 15, 5 * 15 / 30 = 2.5 gives target frame 2, which
    // starts at 2 * 30 / 15 = 4. For t 3 at 24 with target 20, 2.5 again gives 2, which starts at
    // 2.4 and so shows frame 2.
    struct C {
        double t, fps, target, want;
    } cases[] = {
        {5, 30, 15, 4},
        {5, 24, 0, 5},         // target 0 = timeline rate
        {5, 24, 23.995, 5},    // within 0.01 of the timeline rate
        {3, 24, 20, 2},
        {4.9999995, 24, 0, 5}, // the 1e-6 guard
        {5, 0, 15, 5},         // no timeline rate: no hold
        {5, 24, 0.5, 5},       // targets up to 0.5 are no hold
        {0, 30, 15, 0},
        {1, 30, 15, 0},
        {2, 30, 15, 2},
        {7.6, 30, 10, 6},
        {-1, 30, 15, -2},      // before the clip: still a whole frame at or before t
    };
    for (const C &c : cases)
        EXPECT_EQ(rt_held_frame(c.t, c.fps, c.target), c.want) << c.t << " " << c.fps << " " << c.target;

    // A held frame never lies after the shown frame, and repeats in runs.
    for (int t = 0; t < 200; t++) {
        // One target frame lasts 29.97 / 12 = 2.4975 timeline frames. Rounding down adds less than
        // one more, and since both frame numbers are whole here, the distance is 3 at most.
        double h = rt_held_frame(t, 29.97, 12);
        EXPECT_LE(h, t);
        EXPECT_GE(h, t - 3);
    }
    // Non-finite rates fall back to the shown frame.
    EXPECT_EQ(rt_held_frame(9, 30, NAN), 9.0);
    EXPECT_EQ(rt_held_frame(9, NAN, 12), 9.0);
}

TEST(RtFrameHold, NeedsFieldAndHeld)
{
    RTParams p;
    rt_defaults(&p);
    // The mode counts by its whole part: 1.7 is still mode 1, while 0.99 is mode 0. NAN must end
    // as "no field" too, so it can't be left to a plain conversion to int.
    struct F {
        double mode;
        int want;
    } fm[] = {{1.7, 1}, {1, 1}, {2, 0}, {0.99, 0}, {0, 0}, {-1, 0}, {NAN, 0}};
    for (const F &f : fm) {
        p.fieldMode = f.mode;
        EXPECT_EQ(rt_needs_field(&p), f.want) << f.mode;
    }
    // Compression is the gate: without it the two block settings have no effect, even at full
    // strength. With compression on, either of them alone is enough to need the held frame.
    p.compression = 0;
    p.motionBlocking = 1;
    p.blockSmear = 1;
    EXPECT_EQ(rt_needs_held(&p), 0);
    p.compression = 0.1;
    EXPECT_EQ(rt_needs_held(&p), 1);
    p.motionBlocking = 0;
    EXPECT_EQ(rt_needs_held(&p), 1);
    p.blockSmear = 0;
    EXPECT_EQ(rt_needs_held(&p), 0);
}

// ---------------------------------------------------------------- plan

TEST(RtPlan, Cases)
{
    // In the first row the 4:3 region is 1080 * 4 / 3 = 1440 wide and centred, so x0 = (1920 -
    // 1440) / 2 = 240. The raster keeps the region's shape: 480 * 1440 / 1080 = 640 columns. With
    // the full width it is 480 * 1920 / 1080 = 853.3, so 853. For the 1442 row, 3 * 1442 = 4326
    // exceeds 4 * 1080 + 2 = 4322 and the pillar rule applies.
    struct C {
        int W, H;
        double aspect, lines;
        int x0, rw, gw, gh;
    } cases[] = {
        {1920, 1080, 1, 480, 240, 1440, 640, 480},  // pillar rule
        {1440, 1080, 1, 480, 0, 1440, 640, 480},    // exactly 4:3: 3W is not > 4H + 2
        {1442, 1080, 1, 480, 1, 1440, 640, 480},    // just wider than 4:3: a 1440 region
        {1920, 1080, 0, 144, 0, 1920, 256, 144},
        {1920, 1080, 5, 480, 0, 1920, 853, 480},    // other aspects record the whole width
        {1920, 1080, 1.4, 480, 240, 1440, 640, 480},// 1.4 rounds to 1
        {1920, 1080, 1.5, 480, 0, 1920, 853, 480},  // 1.5 rounds to 2
        {1920, 320, 0, 480, 0, 1920, 1920, 320},    // lines clamp to the frame height
        {1920, 1080, 0, 10, 0, 1920, 85, 48},       // below 48 lines
        {3840, 2160, 0, 5000, 0, 3840, 3840, 2160}, // above 2160 lines
        {16, 6, 0, 480, 0, 16, 16, 8},              // tiny frame: gh 8 > H
        {4, 100, 0, 480, 0, 4, 8, 100},             // tiny width: gw 8 > rw
        {1920, 1080, 0, NAN, 0, 1920, 85, 48},      // not a number: the minimum
    };
    for (const C &c : cases) {
        RTParams p;
        rt_defaults(&p);
        p.aspect = c.aspect;
        p.lines = c.lines;
        RTPlan pl;
        rt_plan(c.W, c.H, &p, &pl);
        SCOPED_TRACE(::testing::Message() << c.W << "x" << c.H << " aspect " << c.aspect << " lines " << c.lines);
        EXPECT_EQ(pl.W, c.W);
        EXPECT_EQ(pl.H, c.H);
        EXPECT_EQ(pl.x0, c.x0);
        EXPECT_EQ(pl.rw, c.rw);
        EXPECT_EQ(pl.gw, c.gw);
        EXPECT_EQ(pl.gh, c.gh);
    }
}

TEST(RtPlan, InvariantsOverManySizes)
{
    RTParams p;
    rt_defaults(&p);
    const double lines[] = {1, 48, 100, 480, 576, 2160, 9999};
    // Small frames are where the minimum of 8, the clamp to the frame and the 4:3 rule meet, so
    // sizes from 1 to 70 are crossed with line counts below, inside and above the allowed range.
    for (int W = 1; W <= 70; W += 3)
        for (int H = 1; H <= 70; H += 3)
            for (double asp : {0.0, 1.0, 9.0})
                for (double L : lines) {
                    p.aspect = asp;
                    p.lines = L;
                    RTPlan pl;
                    rt_plan(W, H, &p, &pl);
                    // The region has to lie inside the frame and hold at least one column, because
                    // the resampling reads source columns from x0 to x0 + rw - 1.
                    ASSERT_GE(pl.x0, 0);
                    ASSERT_LE(pl.x0 + pl.rw, W);
                    ASSERT_GE(pl.rw, 1);
                    ASSERT_GE(pl.gw, 8);
                    ASSERT_GE(pl.gh, 8);
                    // The raster is not larger than its region, except where the minimum of 8
                    // forces it. Then the downscale really enlarges, so the weight tables have to
                    // handle both directions.
                    ASSERT_LE(pl.gw, pl.rw > 8 ? pl.rw : 8);
                    ASSERT_LE(pl.gh, H > 8 ? H : 8);
                }
    // Degenerate sizes give a defined plan instead of a division by zero.
    RTPlan pl;
    // An empty frame gives an empty region but still a raster of 8 by 8. A caller can't detect the
    // case from gw or gh.
    rt_plan(0, 0, &p, &pl);
    EXPECT_EQ(pl.rw, 0);
    EXPECT_EQ(pl.gw, 8);
    EXPECT_EQ(pl.gh, 8);
}

// ---------------------------------------------------------------- weights

struct Axis {
    // The pointers start as null and rc as -1, so the destructor can free them even when the call
    // gave nothing back.
    int *start = nullptr, *count = nullptr;
    float *weight = nullptr;
    int taps = 0;
    int rc = -1;
    // The arrays that rt_axis_weights hands out belong to the caller, and this object releases
    // them at the end of its scope. Pass it by reference, since a copy would hold the same
    // pointers.
    Axis(int n_src, int n_dst) { rc = rt_axis_weights(n_src, n_dst, &start, &count, &weight, &taps); }
    ~Axis()
    {
        free(start);
        free(count);
        free(weight);
    }
    // Rows are taps entries apart, whatever count[i] says. Stepping by the count would read the
    // weights of another output.
    float w(int i, int k) const { return weight[i * taps + k]; }
};

TEST(RtWeights, TenToFour)
{
    // One output covers b = 10 / 4 = 2.5 samples. Output 0 takes samples 0 and 1 whole and half of
    // 2, so its weights are 1 / 2.5 = 0.4, 0.4 and 0.5 / 2.5 = 0.2. Output 1 starts with the other
    // half of sample 2, which is why both rows contain that sample.
    Axis a(10, 4);
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.taps, 5);
    EXPECT_EQ(a.start[0], 0);
    EXPECT_EQ(a.count[0], 3);
    EXPECT_FLOAT_EQ(a.w(0, 0), 0.4f);
    EXPECT_FLOAT_EQ(a.w(0, 1), 0.4f);
    EXPECT_FLOAT_EQ(a.w(0, 2), 0.2f);
    // Slots of a row beyond its count hold zero, so reading the full row width would add nothing.
    EXPECT_EQ(a.w(0, 3), 0.0f);
    EXPECT_EQ(a.start[1], 2);
    EXPECT_EQ(a.count[1], 3);
    EXPECT_FLOAT_EQ(a.w(1, 0), 0.2f);
    EXPECT_FLOAT_EQ(a.w(1, 1), 0.4f);
    EXPECT_FLOAT_EQ(a.w(1, 2), 0.4f);
    EXPECT_EQ(a.start[3] + a.count[3], 10);
}

TEST(RtWeights, EqualSizesCopy)
{
    Axis a(7, 7);
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.taps, 3);
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(a.start[i], i);
        // Equal sizes use the two-tap form with weights 1 and 0. The last sample has no right
        // neighbour, so its count drops to 1 and no read goes past the end.
        EXPECT_EQ(a.count[i], i < 6 ? 2 : 1);
        EXPECT_EQ(a.w(i, 0), 1.0f);
        EXPECT_EQ(a.w(i, 1), 0.0f);
    }
}

TEST(RtWeights, UpsampleTwoTaps)
{
    // Positions follow sample centres, g = (i + 0.5) * b - 0.5. Output 0 gives -0.25 and is
    // clamped, output 1 gives 0.25 and so the weights 0.75 and 0.25, and output 5 gives 2.25,
    // beyond the last sample 2.
    Axis a(3, 6); // b = 0.5
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.taps, 3);
    EXPECT_EQ(a.start[0], 0); // g < 0: clamped to the first sample
    EXPECT_EQ(a.w(0, 0), 1.0f);
    EXPECT_EQ(a.w(0, 1), 0.0f);
    EXPECT_EQ(a.start[1], 0);
    EXPECT_FLOAT_EQ(a.w(1, 0), 0.75f);
    EXPECT_FLOAT_EQ(a.w(1, 1), 0.25f);
    EXPECT_EQ(a.start[5], 2); // past the last sample: one tap
    EXPECT_EQ(a.count[5], 1);
    EXPECT_EQ(a.w(5, 0), 1.0f);
}

TEST(RtWeights, DownscalePreservesArea)
{
    const int sizes[][2] = {{1080, 480}, {1920, 640}, {1440, 640}, {1000, 7}, {486, 480}, {2160, 144}, {9, 8}};
    for (const auto &s : sizes) {
        Axis a(s[0], s[1]);
        ASSERT_EQ(a.rc, 0);
        SCOPED_TRACE(::testing::Message() << s[0] << " -> " << s[1]);
        // Here b is the number of source samples per output. Weight times b is the part of a
        // source sample that an output uses, and these parts must add up to 1 for each source
        // sample. In the 10 to 4 case, sample 2 gets 0.2 * 2.5 from two outputs, which makes 1.
        const double b = (double)s[0] / s[1];
        std::vector<double> cover(s[0], 0.0);
        for (int i = 0; i < s[1]; i++) {
            // These bounds come before the inner loop because it indexes both the weight row and
            // the cover array with them.
            ASSERT_GE(a.count[i], 1);
            ASSERT_LE(a.count[i], a.taps);
            ASSERT_LE(a.start[i] + a.count[i], s[0]);
            double sum = 0;
            for (int k = 0; k < a.count[i]; k++) {
                sum += a.w(i, k);
                cover[a.start[i] + k] += a.w(i, k) * b;
            }
            EXPECT_NEAR(sum, 1.0, 1e-5);
        }
        for (int j = 0; j < s[0]; j++)
            EXPECT_NEAR(cover[j], 1.0, 1e-4) << "source sample " << j;
    }
}

TEST(RtWeights, FlatTableAndBadSizes)
{
    int taps = 0;
    float *t = axis_table(10, 4, &taps);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(taps, 5);
    Axis a(10, 4);
    // The flat table is one float array for the kernels: n_dst starts, n_dst counts, then the
    // weight rows. With 4 outputs the counts begin at 4 and the weights at 8. Starts and counts
    // are small whole numbers, which a float holds exactly.
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(t[i], (float)a.start[i]);
        EXPECT_EQ(t[4 + i], (float)a.count[i]);
        for (int k = 0; k < taps; k++)
            EXPECT_EQ(t[8 + i * taps + k], a.w(i, k));
    }
    free(t);

    taps = -1;
    EXPECT_EQ(axis_table(10, 0, &taps), nullptr);
    // The tap count is written even when no table is returned, so success must be judged by the
    // pointer.
    EXPECT_EQ(taps, 2);
    Axis bad(0, 4);
    // A failed call returns -1 and leaves no array behind, so there is nothing to free.
    EXPECT_EQ(bad.rc, -1);
    EXPECT_EQ(bad.start, nullptr);
    EXPECT_EQ(bad.count, nullptr);
    EXPECT_EQ(bad.weight, nullptr);
}

// ---------------------------------------------------------------- upscale tables

struct Up {
    std::vector<int> xi, j0, j1;
    std::vector<float> xf, fy;
    RTPlan pl;
    Up(const RTParams &p, int W, int H)
    {
        // The plan has to come first, because the column tables have one entry per region column,
        // while the row tables have one per frame row.
        rt_plan(W, H, &p, &pl);
        xi.resize(pl.rw);
        xf.resize(pl.rw);
        j0.resize(H);
        j1.resize(H);
        fy.resize(H);
        rt_up_tables(&p, &pl, xi.data(), xf.data(), j0.data(), j1.data(), fy.data());
    }
};

TEST(RtUpTables, SoftIsPlainBilinear)
{
    RTParams p;
    rt_defaults(&p);
    p.upscaleSharp = 0;
    p.fieldMode = 0;
    Up u(p, 1920, 1080); // region 1440 -> raster 640, 1080 -> 480
    ASSERT_EQ(u.pl.rw, 1440);
    EXPECT_EQ(u.xi[0], 0);
    // Column 0 maps to 0.5 * 640 / 1440 - 0.5 = -0.28, left of the first raster centre. The table
    // then gives index 0 and fraction 0, so nothing is blended from outside. Column 1439 maps to
    // 639.28 and is held at 639 in the same way.
    EXPECT_EQ(u.xf[0], 0.0f); // left border repeats the first raster pixel
    EXPECT_EQ(u.xi[1439], 639);
    EXPECT_EQ(u.xf[1439], 0.0f); // right border repeats the last one
    for (int x = 2; x < 1438; x++) {
        // This repeats the mapping between pixel centres in single precision. The loop leaves out
        // the border columns, where the clamped result differs from the plain formula.
        float m = ((float)x + 0.5f) * 640.0f / 1440.0f - 0.5f;
        ASSERT_EQ(u.xi[x], (int)floorf(m));
        ASSERT_NEAR(u.xf[x], m - floorf(m), 1e-5f);
    }
    for (int y = 0; y < 1080; y++) {
        // The two rows to blend are neighbours or, at a border, the same row. Neither may pass
        // 479, the last of the 480 raster rows.
        ASSERT_LE(u.j0[y], u.j1[y]);
        ASSERT_LE(u.j1[y], 479);
        ASSERT_LE(u.j1[y] - u.j0[y], 1);
    }
    EXPECT_EQ(u.j0[1079], 479);
    EXPECT_EQ(u.j1[1079], 479);
}

TEST(RtUpTables, HardEdgesAndInterlacedRows)
{
    RTParams p;
    rt_defaults(&p);
    p.upscaleSharp = 1;
    p.fieldMode = 0;
    Up u(p, 1000, 700);
    for (int x = 0; x < u.pl.rw; x++) {
        float m = ((float)x + 0.5f) * (float)u.pl.gw / (float)u.pl.rw - 0.5f;
        int r = (int)floorf(m);
        if (r < 0 || r >= u.pl.gw - 1) { // borders repeat the edge pixel
            ASSERT_EQ(u.xf[x], 0.0f) << x;
            continue;
        }
        float raw = m - floorf(m);
        // Full sharpness turns the blend into a step around one half. Fractions from 0.4925 to
        // 0.5075 form the narrow ramp between the two pixels, and no exact value is asked of them.
        if (raw < 0.4925f) {
            ASSERT_EQ(u.xf[x], 0.0f) << x;
        } else if (raw > 0.5075f) {
            ASSERT_EQ(u.xf[x], 1.0f) << x;
        }
    }

    // Interlaced: rows get at least a gain of 2.5 even when soft.
    p.upscaleSharp = 0;
    p.fieldMode = 1;
    Up v(p, 720, 1080);
    for (int y = 1; y < 1079; y++) {
        float m = ((float)y + 0.5f) * (float)v.pl.gh / 1080.0f - 0.5f;
        // The gain stretches the fraction around its middle and then clamps it: 0.5 stays 0.5, 0.6
        // becomes 0.75, and 0.3 or less becomes 0. The first and last row are left out because
        // they repeat the edge row.
        float want = (m - floorf(m) - 0.5f) * 2.5f + 0.5f;
        want = want < 0 ? 0 : (want > 1 ? 1 : want);
        ASSERT_NEAR(v.fy[y], want, 1e-5f) << y;
    }
    // Columns stay plain bilinear.
    float m = (100.5f) * (float)v.pl.gw / (float)v.pl.rw - 0.5f;
    EXPECT_NEAR(v.xf[100], m - floorf(m), 1e-5f);

    // A setting out of range or not a number is clamped to soft / hard.
    p.fieldMode = 0;
    p.upscaleSharp = NAN;
    Up n(p, 300, 200);
    p.upscaleSharp = 0;
    Up s(p, 300, 200);
    EXPECT_EQ(n.xf, s.xf);
    p.upscaleSharp = 5;
    Up h5(p, 300, 200);
    p.upscaleSharp = 1;
    Up h1(p, 300, 200);
    EXPECT_EQ(h5.xf, h1.xf);
}

} // namespace
