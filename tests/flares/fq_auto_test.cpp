// NARV Flares automatic lights, engine side: the light grid reduction (the
// kernel's C build on the emulation backend), blob detection on the test
// picture and on small fixtures, and the window tracker.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "fq_auto.h"
#include "fq_gpu.h"
#include "imageio.h"

namespace {

// An RGBA picture, bottom row first, as the plug-in addresses host images.
struct Pic {
    // The rows are packed with no padding, so the row stride handed to the code under test is w *
    // 4 floats.
    int w, h;
    std::vector<float> px;
    Pic(int w_, int h_, float v = 0) : w(w_), h(h_), px((size_t)w_ * h_ * 4, v)
    {
        // The fill value went into all four channels. This puts alpha, the fourth float of each
        // pixel, back to 1.
        for (size_t i = 3; i < px.size(); i += 4)
            px[i] = 1;
    }
    // There is no bounds check: x must be in 0..w-1 and y in 0..h-1. Row 0 is the bottom row.
    float *at(int x, int y) { return &px[((size_t)y * w + x) * 4]; }
    // Sets the colour of each pixel whose centre lies within r of (cx, cy) and leaves alpha alone.
    // The edge is hard and a later disc overwrites an earlier one. With cx 50 and r 3 the columns
    // touched are 47 to 52, as 47.5 is 2.5 away and 46.5 is 3.5 away.
    void disc(float cx, float cy, float r, float v)
    {
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const float dx = x + 0.5f - cx, dy = y + 0.5f - cy;
                if (dx * dx + dy * dy <= r * r) {
                    float *p = at(x, y);
                    p[0] = p[1] = p[2] = v;
                }
            }
    }
};

Pic procedural(int w, int h, double t)
{
    NhImage im;
    // The generated picture is copied with its rows reversed, to match the bottom-first order of
    // Pic: at a height of 360, row 0 here comes from row 359 there.
    nh_procedural(w, h, t, 4, &im);
    Pic p(w, h);
    for (int y = 0; y < h; y++)
        memcpy(p.at(0, y), &im.px[(size_t)(h - 1 - y) * w * 4], sizeof(float) * 4 * w);
    return p;
}

// Shared starting point for the detection tests. Each test changes just the fields it is about, so
// a new value here moves the expected counts of several tests at once.
LightDetectParams defaults()
{
    LightDetectParams p;
    p.adaptive = 1;
    p.threshold = 0.85f;
    p.sensitivity = 0.5f;
    p.minLights = 1;
    p.minSize = 2;
    p.maxSize = 0.12f;
    p.mergeDist = 0.025f;
    p.skipBottom = 0;
    p.skipTop = 0;
    return p;
}

// Reduces and detects one picture; returns the detections.
std::vector<LightBlob> detect(const Pic &p, const LightDetectParams &dp, int cap = 16,
                              LightDetectStats *st = nullptr, std::vector<float> *inten = nullptr)
{
    LightGrid g;
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which does not compile in a
    // function that returns a vector.
    EXPECT_EQ(fq_grid_alloc(&g, p.w, p.h), 0);
    EXPECT_EQ(fq_emu_reduce(p.px.data(), p.w * 4, 4, p.w, p.h, &g.cells[0].v[0], 0), 0);
    // Both buffers hold cap entries for the detector to fill and are then cut to the n it reports.
    // Entry i of the intensities belongs to blob i.
    std::vector<LightBlob> b(cap);
    std::vector<float> in(cap);
    const int n = fq_grid_detect(&g, &dp, b.data(), in.data(), cap, st);
    fq_grid_free(&g);
    b.resize(n);
    in.resize(n);
    if (inten)
        *inten = in;
    return b;
}

// Centres of the connected regions of pixels with luma above 2 (the test
// picture's lights), found without the plug-in.
std::vector<std::pair<float, float>> true_lights(Pic &p)
{
    // One mark per pixel, set when the pixel is pushed and not when it is popped, so no pixel
    // enters the stack twice or is counted twice in a centre.
    std::vector<int> lab((size_t)p.w * p.h, 0);
    std::vector<std::pair<float, float>> out;
    for (int y0 = 0; y0 < p.h; y0++)
        for (int x0 = 0; x0 < p.w; x0++) {
            auto luma = [&](int x, int y) {
                const float *q = p.at(x, y);
                return 0.2126f * q[0] + 0.7152f * q[1] + 0.0722f * q[2];
            };
            // Skips pixels that already belong to a region and those not above 2. Whatever passes
            // is the first pixel of a new region, which the stack loop below then fills
            // completely.
            if (lab[(size_t)y0 * p.w + x0] || luma(x0, y0) <= 2)
                continue;
            std::vector<std::pair<int, int>> st{{x0, y0}};
            lab[(size_t)y0 * p.w + x0] = 1;
            double sx = 0, sy = 0;
            int n = 0;
            while (!st.empty()) {
                auto [x, y] = st.back();
                st.pop_back();
                // Pixel centres are summed, not indices, so the mean is in the same coordinates as
                // a detection: pixels 4 and 5 average to 5.0.
                sx += x + 0.5;
                sy += y + 0.5;
                n++;
                for (int dy = -1; dy <= 1; dy++)
                    for (int dx = -1; dx <= 1; dx++) {
                        // All eight neighbours count, so regions that touch only at a corner are
                        // one light. The range tests must stay first in the condition, because the
                        // mark and luma reads after them have no bounds check.
                        const int nx = x + dx, ny = y + dy;
                        if (nx < 0 || ny < 0 || nx >= p.w || ny >= p.h ||
                            lab[(size_t)ny * p.w + nx] || luma(nx, ny) <= 2)
                            continue;
                        lab[(size_t)ny * p.w + nx] = 1;
                        st.push_back({nx, ny});
                    }
            }
            out.push_back({(float)(sx / n), (float)(sy / n)});
        }
    return out;
}

TEST(FqGrid, CellSizes)
{
    // The expected sizes equal the width over 480, rounded up: 481 gives 2, 1000 gives 3 (2.08
    // rounded up) and 1920 gives exactly 4.
    const int cases[][2] = {{1, 1}, {479, 1}, {480, 1}, {481, 2}, {1000, 3}, {1920, 4}, {3840, 8}};
    for (const auto &c : cases)
        EXPECT_EQ(fq_grid_cell(c[0]), c[1]) << c[0];
    LightGrid g;
    // The grid is not initialised before this call, so a failed allocation must itself set cells
    // to null for the next check to hold.
    EXPECT_EQ(fq_grid_alloc(&g, 0, 10), -1);
    EXPECT_EQ(g.cells, nullptr);
    ASSERT_EQ(fq_grid_alloc(&g, 1001, 7), 0);
    EXPECT_EQ(g.cell, 3);
    // Partly filled cells at the edges count: 1001 / 3 is 333.67 and gives 334 columns, 7 / 3 is
    // 2.33 and gives 3 rows.
    EXPECT_EQ(g.cols, 334);
    EXPECT_EQ(g.rows, 3);
    // Freeing twice is part of the contract: the first call has to leave cells null so that the
    // second finds nothing to release.
    fq_grid_free(&g);
    fq_grid_free(&g);
    EXPECT_EQ(g.cells, nullptr);
}

TEST(FqGrid, ReductionCellStatistics)
{
    // 963 wide: cells of 3 pixels, the last column of cells 0 pixels short.
    Pic p(963, 5, 0);
    // cell (1, 0): pixels x 3..5, y 0..2
    p.at(4, 1)[0] = 2;  // luma 0.4252 (red only)
    // Half of the maximum is 0.42912 / 2 = 0.21456. This pixel therefore adds to the mean but not
    // to the count in slot 7.
    p.at(5, 2)[1] = 0.29f;  // luma 0.207408: under half of the maximum
    p.at(3, 0)[1] = 0.6f;  // luma 0.42912: the maximum
    p.at(4, 0)[2] = NAN;   // counts as 0
    p.at(3, 2)[1] = -5;    // negative: 0 for maximum and mean
    // cell (2, 1): a value above 1e30 counts as 0
    p.at(6, 3)[0] = 1e31f;
    // 321 columns by 2 rows of cells with 8 floats each. The fill of -9 matches no expected value,
    // so a slot that was not written shows up.
    std::vector<float> cells((size_t)321 * 2 * 8, -9);
    ASSERT_EQ(fq_emu_reduce(p.px.data(), p.w * 4, 4, p.w, p.h, cells.data(), 0), 0);
    const float *c = &cells[1 * 8];
    EXPECT_NEAR(c[0], 0.42912f, 1e-6);
    // The sum is divided by all 9 pixels of the cell, including those that count as 0: 1.061728 /
    // 9 is about 0.118.
    EXPECT_NEAR(c[1], (0.42912f + 0.4252f + 0.207408f) / 9, 1e-6);
    EXPECT_FLOAT_EQ(c[2], 0);
    // Slots 2 and 3 are red and green of the brightest pixel, (3, 0), and slots 5 and 6 are its
    // centre. The red pixel at (4, 1) has the larger channel value, 2, but the lower luma, so it
    // must not win.
    EXPECT_FLOAT_EQ(c[3], 0.6f);
    EXPECT_FLOAT_EQ(c[5], 3.5f);
    EXPECT_FLOAT_EQ(c[6], 0.5f);
    EXPECT_FLOAT_EQ(c[7], 2);  // the two pixels of at least half the maximum
    // Cell (2, 1) starts after one full row of 321 cells. It covers x 6..8 and just y 3..4, as the
    // picture is 5 rows high.
    const float *d = &cells[(321 + 2) * 8];
    EXPECT_FLOAT_EQ(d[0], 0);
    EXPECT_FLOAT_EQ(d[2], 0);
    EXPECT_FLOAT_EQ(d[5], 6.5f);  // no pixel above -1 is brighter than the first
    // With a maximum of 0 all six pixels would reach half of it, yet the count has to be 0.
    EXPECT_FLOAT_EQ(d[7], 0);
    // Bad descriptors encode nothing.
    EXPECT_EQ(fq_emu_reduce(p.px.data(), 0, 4, p.w, p.h, cells.data(), 0), -1);
    EXPECT_EQ(fq_emu_reduce(p.px.data(), p.w * 4, 2, p.w, p.h, cells.data(), 0), -1);
}

TEST(FqDetect, FindsTheTestPicturesLights)
{
    // The two widths give different cell sizes, 2 px at 640 and 3 px at 1280, so the position
    // tolerance below is 5 px and 7 px.
    for (int size : {640, 1280}) {
        Pic p = procedural(size, size * 9 / 16, 3);
        std::vector<std::pair<float, float>> truth = true_lights(p);
        ASSERT_EQ(truth.size(), 6u) << size;
        LightDetectParams dp = defaults();
        // Keeps neighbouring lights apart: the diagonal at 640 x 360 is about 734 px, so the merge
        // distance drops from about 18 px to 7 px.
        dp.mergeDist = 0.01f;
        LightDetectStats st;
        std::vector<LightBlob> b = detect(p, dp, 16, &st);
        EXPECT_GE(st.valid, 4);
        EXPECT_GT(st.threshold, 0);
        const float tol = 2.0f * fq_grid_cell(size) + 1;
        for (const auto &t : truth) {
            bool found = false;
            // Each true light needs a detection near it, but extra detections are allowed and do
            // not fail the test.
            for (const LightBlob &d : b)
                found = found || (fabsf(d.x - t.first) < tol && fabsf(d.y - t.second) < tol);
            EXPECT_TRUE(found) << size << ": light at " << t.first << "," << t.second;
        }
        // Blobs come out strongest first; the slack of 1e-3 lets nearly equal scores swap places.
        for (size_t i = 1; i < b.size(); i++)
            EXPECT_GE(b[i - 1].score, b[i].score - 1e-3f);
    }
}

TEST(FqDetect, FramesWithoutLights)
{
    struct Case {
        const char *what;
        float grey;
        int adaptive;
        float thr;
        float skipB, skipT;
        int want;
    } cases[] = {
        {"black", 0, 1, 0.85f, 0, 0, 0},
        {"even grey, adaptive", 0.5f, 1, 0.85f, 0, 0, 0},
        {"even grey, fixed below it: one blob wider than Max Size", 0.5f, 0, 0.3f, 0, 0, 0},
        {"lights skipped by the bands", -1, 1, 0.85f, 0.5f, 0.5f, 0},
        {"lights", -1, 1, 0.85f, 0, 0, 2},
    };
    for (const Case &c : cases) {
        // A negative grey is a marker, not a brightness: the frame then gets a ground of 0.02 and
        // two discs of value 8. The row with both bands at 0.5 covers the whole height between
        // them, so neither disc may be reported.
        Pic p(200, 100, c.grey < 0 ? 0.02f : c.grey);
        if (c.grey < 0) {
            p.disc(50, 50, 3, 8);
            p.disc(150, 30, 3, 8);
        }
        LightDetectParams dp = defaults();
        dp.adaptive = c.adaptive;
        dp.threshold = c.thr;
        dp.skipBottom = c.skipB;
        dp.skipTop = c.skipT;
        EXPECT_EQ((int)detect(p, dp).size(), c.want) << c.what;
    }
    // With Max Size raised the fixed-threshold grey frame is one blob.
    Pic g(200, 100, 0.5f);
    LightDetectParams dp = defaults();
    dp.adaptive = 0;
    dp.threshold = 0.3f;
    // At the default of 0.12 the table above expects this same frame to give no blob; 1.5 lets one
    // through that fills the frame.
    dp.maxSize = 1.5f;
    EXPECT_EQ(detect(g, dp).size(), 1u);
}

// Lamps of huge but finite values (the reduction keeps values up to 1e30):
// their colour sums overflow a float, and each light still gets its colour
// ratios, not infinity over infinity.
TEST(FqDetect, HugeLightsKeepTheirColour)
{
    Pic p(320, 180, 0.05f);
    // The fourth number is the left edge of a 16 x 16 block that starts at row 80. The third lamp
    // has the colour ratios of the first at an ordinary brightness, so both must give the same
    // result.
    const float lamps[][4] = {{8e29f, 4e29f, 1e29f, 60}, {9e29f, 9e29f, 9e29f, 160}, {40, 20, 5, 260}};
    for (const auto &l : lamps)
        for (int y = 80; y < 96; y++)
            for (int x = (int)l[3]; x < (int)l[3] + 16; x++)
                for (int k = 0; k < 3; k++)
                    p.at(x, y)[k] = l[k];
    const std::vector<LightBlob> b = detect(p, defaults());
    ASSERT_EQ(b.size(), 3u);
    for (const LightBlob &l : b) {
        SCOPED_TRACE(l.x);
        // Colours come out divided by their largest channel: 8e29, 4e29, 1e29 becomes 1, 0.5,
        // 0.125, and so does 40, 20, 5.
        const float want[3][3] = {{1, 0.5f, 0.125f}, {1, 1, 1}, {1, 0.5f, 0.125f}};
        // Picks the lamp by position, so the test does not depend on the order of the blobs. The
        // block centres are at x 68, 168 and 268.
        const int k = l.x < 110 ? 0 : (l.x < 210 ? 1 : 2);
        EXPECT_NEAR(l.r, want[k][0], 1e-5f);
        EXPECT_NEAR(l.g, want[k][1], 1e-5f);
        EXPECT_NEAR(l.b, want[k][2], 1e-5f);
        EXPECT_TRUE(isfinite(l.x) && isfinite(l.y) && isfinite(l.score));
    }
}

TEST(FqDetect, ThresholdSinksUntilALightAppears)
{
    Pic p(300, 200, 0.02f);
    p.disc(100, 100, 4, 0.6f);
    LightDetectParams dp = defaults();
    dp.adaptive = 0;
    // Five times the brightest pixel, so the first pass finds nothing and the detector has to
    // lower the threshold and try again. The pass number above 0 shows that it did.
    dp.threshold = 3;
    LightDetectStats st;
    std::vector<LightBlob> b = detect(p, dp, 16, &st);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_GT(st.pass, 0);
    EXPECT_LE(st.threshold, 0.6f);
    EXPECT_NEAR(b[0].x, 100, 1.5f);
    // Never below min(threshold, max(median + 0.05, 0.08)): a dim light stays unseen.
    Pic q(300, 200, 0.02f);
    // The median is 0.02, so the floor is the larger of 0.07 and 0.08. At 0.07 the disc stays just
    // below it, and the search has to stop with an empty result.
    q.disc(100, 100, 4, 0.07f);
    b = detect(q, dp, 16, &st);
    EXPECT_TRUE(b.empty());
    EXPECT_GT(st.pass, 0);
    EXPECT_LE(st.pass, 14);
    EXPECT_NEAR(st.threshold, 0.08f, 1e-3);
}

TEST(FqDetect, MergeSizeAndCap)
{
    // Two lights 20 px apart in a 400 x 300 frame (diagonal 500): merged at
    // 5 % of the diagonal (25 px), separate at 2 %.
    Pic p(400, 300, 0.02f);
    p.disc(100, 150, 3, 10);
    p.disc(120, 150, 2, 4);
    LightDetectParams dp = defaults();
    dp.mergeDist = 0.05f;
    std::vector<LightBlob> one = detect(p, dp);
    ASSERT_EQ(one.size(), 1u);
    dp.mergeDist = 0.02f;
    std::vector<LightBlob> two = detect(p, dp);
    ASSERT_EQ(two.size(), 2u);
    // A merged blob keeps the place of the stronger light instead of moving to a midpoint, and its
    // score is the stronger one plus half of the weaker.
    EXPECT_NEAR(one[0].x, two[0].x, 1e-4);
    EXPECT_NEAR(one[0].score, two[0].score + 0.5f * two[1].score, 1e-4);
    // A light of 2 x 2 px: below Min Size 3 in fixed mode, kept in adaptive
    // mode (half of Min Size).
    Pic s(400, 300, 0.02f);
    // k % 2 and k / 2 step through the 2 x 2 block of columns 200 and 201, rows 100 and 101.
    for (int k = 0; k < 4; k++) {
        float *q = s.at(200 + k % 2, 100 + k / 2);
        q[0] = q[1] = q[2] = 5;
    }
    dp = defaults();
    dp.minSize = 3;
    EXPECT_EQ(detect(s, dp).size(), 1u);
    dp.adaptive = 0;
    EXPECT_EQ(detect(s, dp).size(), 0u);
    // Cap: 20 lights, cap 6 gives the six best, intensities in range.
    Pic m(480, 300, 0.02f);
    // Two rows of ten discs with radii 2 to 5 and values 3 to 7. They are 46 px apart, well over
    // the default merge distance of about 14 px here, so all 20 stay separate.
    for (int i = 0; i < 20; i++)
        m.disc(20 + (i % 10) * 46, 80 + (i / 10) * 120, 2 + (i % 4), 3 + i % 5);
    dp = defaults();
    std::vector<float> in;
    std::vector<LightBlob> all = detect(m, dp, 48, nullptr, &in);
    EXPECT_EQ(all.size(), 20u);
    for (float v : in) {
        EXPECT_GE(v, 0.12f);
        EXPECT_LE(v, 0.65f);
    }
    std::vector<LightBlob> six = detect(m, dp, 6);
    ASSERT_EQ(six.size(), 6u);
    // The capped list must be the start of the full one, so the cut has to come after ranking and
    // not after the first six blobs found.
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(six[i].x, all[i].x);
}

// ---- tracker ------------------------------------------------------------------------------

LightBlob blob(float x, float y)
{
    // Tracker tests vary only the position; the intensities travel in a separate list beside the
    // blobs.
    return LightBlob{x, y, 1, 1, 4, 1, 1, 1};
}

// A run of frames for the tracker, oldest first, with the current frame last. The three lists are
// parallel: index k is the same frame in each, which holds as long as entries are added through
// frame().
struct Window {
    std::vector<std::vector<LightBlob>> d;
    std::vector<std::vector<float>> in;
    std::vector<bool> detected;
    void frame(std::vector<LightBlob> b, std::vector<float> i, bool det = true)
    {
        d.push_back(b);
        in.push_back(i);
        detected.push_back(det);
    }
    // Hands the frames over as arrays of raw pointers into d and in, which stay unchanged during
    // the call. The default diagonal is that of 1920 x 1080. As out has 64 entries, cap must not
    // exceed 64.
    std::vector<TrackedLight> run(int fi, int fo, float diag = 2203, int cap = 64)
    {
        std::vector<const LightBlob *> dp;
        std::vector<const float *> ip;
        std::vector<int> c;
        for (size_t k = 0; k < d.size(); k++) {
            // A null pointer tells the tracker that the frame was not searched, and data() of an
            // empty vector may be null. A searched frame without lights therefore points at this
            // blob, with a count of 0. It is static so that the pointer stays valid after the loop
            // body.
            static const LightBlob none = {};
            dp.push_back(detected[k] ? (d[k].empty() ? &none : d[k].data()) : nullptr);
            ip.push_back(in[k].data());
            c.push_back((int)d[k].size());
        }
        std::vector<TrackedLight> out(64);
        const int n =
            fq_auto_track(dp.data(), ip.data(), c.data(), (int)d.size(), fi, fo, diag, out.data(), cap);
        out.resize(n);
        return out;
    }
};

TEST(FqTrack, FadesAndOrder)
{
    {   // one frame: detections sorted by intensity, all at full fade
        Window w;
        w.frame({blob(10, 10), blob(500, 10), blob(900, 10)}, {0.2f, 0.5f, 0.3f});
        auto o = w.run(1, 1);
        ASSERT_EQ(o.size(), 3u);
        EXPECT_EQ(o[0].x, 500);
        EXPECT_EQ(o[1].x, 900);
        EXPECT_EQ(o[2].x, 10);
        EXPECT_EQ(o[0].fade, 1);
        EXPECT_EQ(w.run(1, 1, 2203, 2).size(), 2u);
    }
    {   // present in all 5 frames: full fade; new in the current frame: half
        Window w;
        for (int k = 0; k < 4; k++)
            w.frame({blob(100, 100)}, {0.5f});
        // The second light is seen for the first time in the current frame. With a fade-in of 2
        // frames it stands at 1/2, and its intensity is scaled by that: 0.5 * 0.5 = 0.25.
        w.frame({blob(100, 100), blob(800, 400)}, {0.5f, 0.5f});
        auto o = w.run(2, 3);
        ASSERT_EQ(o.size(), 2u);
        EXPECT_FLOAT_EQ(o[0].fade, 1);
        EXPECT_NEAR(o[0].intensity, 0.5f, 1e-5);
        EXPECT_FLOAT_EQ(o[1].fade, 0.5f);
        EXPECT_NEAR(o[1].intensity, 0.25f, 1e-5);
    }
    {   // lost with fade-out 3 (grace 1): 1, 2/3, 1/3, then removed
        // The first miss is forgiven, then each further one takes off a third: after m misses the
        // fade is 1 - (m - 1) / 3, which reaches 0 at m = 4.
        const float want[] = {1, 2.0f / 3, 1.0f / 3, 0};
        for (int misses = 1; misses <= 4; misses++) {
            Window w;
            w.frame({blob(100, 100)}, {0.5f});
            for (int k = 0; k < misses; k++)
                w.frame({}, {});
            // These empty frames were searched, so each counts as a miss, unlike the frames passed
            // with false in the next block.
            auto o = w.run(2, 3);
            if (want[misses - 1] == 0) {
                EXPECT_TRUE(o.empty());
                continue;
            }
            ASSERT_EQ(o.size(), 1u) << misses;
            EXPECT_NEAR(o[0].fade, want[misses - 1], 1e-5) << misses;
        }
    }
    {   // an undetected frame is skipped: no coasting, no fading
        Window w;
        w.frame({blob(100, 100)}, {0.5f});
        w.frame({}, {}, false);
        w.frame({}, {}, false);
        auto o = w.run(1, 1);
        ASSERT_EQ(o.size(), 1u);
        EXPECT_EQ(o[0].fade, 1);
        // When no frame of the window was searched there is nothing to start a track from, and the
        // result is empty.
        Window none;
        none.frame({}, {}, false);
        EXPECT_TRUE(none.run(1, 1).empty());
    }
}

TEST(FqTrack, GatesAndTies)
{
    // still light: matched inside 0.03 D (66 px at D 2203), new track beyond
    for (float dx : {60.0f, 70.0f}) {
        Window w;
        w.frame({blob(100, 100)}, {0.5f});
        w.frame({blob(100 + dx, 100)}, {0.5f});
        auto o = w.run(2, 1);
        EXPECT_EQ(o.size(), 1u) << dx;  // unmatched: the old one is removed
        ASSERT_FALSE(o.empty());
        // A matched light moves 70 % of the way to its detection, so a step of 60 gives 142. At 70
        // px no match is made and the new track starts at the detection with half fade.
        if (dx < 66)
            EXPECT_NEAR(o[0].x, 100 + 0.7f * dx, 1e-3);
        else
            EXPECT_FLOAT_EQ(o[0].fade, 0.5f);  // a new light fading in
    }
    {   // two detections equally far: the lower index is taken
        Window w;
        w.frame({blob(100, 100)}, {0.5f});
        w.frame({blob(110, 100), blob(90, 100)}, {0.5f, 0.4f});
        auto o = w.run(1, 1);
        ASSERT_EQ(o.size(), 2u);
        // Taking the detection at 110 gives 100 + 0.7 * 10 = 107; the one at 90 would have given
        // 93.
        EXPECT_NEAR(o[0].x, 107, 1e-4);
    }
    // Pairs are ordered by the first field, then the second, then the third. Pair a comes before c
    // although its third field is larger, because the second decides first.
    TrackPair a = {1, 0, 2}, b = {1, 0, 3}, c = {1, 1, 0}, d = {0.5f, 5, 5}, n = {NAN, 0, 0};
    EXPECT_LT(pair_cmp(&a, &b), 0);
    EXPECT_LT(pair_cmp(&a, &c), 0);
    EXPECT_GT(pair_cmp(&a, &d), 0);
    // With NaN in the first field the result is 1 in either argument order, so the function gives
    // a usable order only for pairs of real numbers.
    EXPECT_EQ(pair_cmp(&n, &a), 1);
    EXPECT_EQ(pair_cmp(&a, &n), 1);
}

TEST(FqTrack, FollowsTheMovingLightOfTheTestPicture)
{
    // The test picture's moving light goes right by 4 px a frame at 1920
    // wide; a window of 7 frames follows it to its place in the last frame.
    const int W = 960, H = 540;
    const float D = sqrtf((float)W * W + (float)H * H);
    LightDetectParams dp = defaults();
    std::vector<std::vector<LightBlob>> dets;
    std::vector<std::vector<float>> ints;
    const int T = 40;
    for (int t = T - 6; t <= T; t++) {
        Pic p = procedural(W, H, t);
        std::vector<float> in;
        dets.push_back(detect(p, dp, 16, nullptr, &in));
        ints.push_back(in);
    }
    std::vector<const LightBlob *> dptr;
    std::vector<const float *> iptr;
    std::vector<int> cnt;
    for (size_t k = 0; k < dets.size(); k++) {
        dptr.push_back(dets[k].data());
        iptr.push_back(ints[k].data());
        cnt.push_back((int)dets[k].size());
    }
    TrackedLight out[64];
    const int n = fq_auto_track(dptr.data(), iptr.data(), cnt.data(), 7, 2, 4, D, out, 64);
    // Where the moving light is now, and where it started the window.
    Pic now = procedural(W, H, T), then = procedural(W, H, T - 6);
    auto tn = true_lights(now), tt = true_lights(then);
    ASSERT_EQ(tn.size(), 6u);
    // mx stays at -1 if no moving light is found, which the assertion after the loop catches.
    float mx = -1, my = 0, ox = 0;
    for (auto &a : tn) {
        bool still = false;
        // A light counts as still if one of the earlier frame's lights lies within half a pixel on
        // both axes. The one left over is the moving light.
        for (auto &b : tt)
            still = still || (fabsf(a.first - b.first) < 0.5f && fabsf(a.second - b.second) < 0.5f);
        if (!still) {
            mx = a.first;
            my = a.second;
        }
    }
    ASSERT_GT(mx, 0);
    // Its starting place is the earlier light in the same row, within 1 px, that is more than 5 px
    // away in x.
    for (auto &b : tt)
        if (fabsf(b.second - my) < 1 && fabsf(b.first - mx) > 5)
            ox = b.first;
    ASSERT_GT(mx - ox, 10.0f);  // it moved
    bool found = false;
    for (int i = 0; i < n; i++)
        if (fabsf(out[i].x - mx) < 3 && fabsf(out[i].y - my) < 3) {
            found = true;
            // Full fade shows that one track followed the light: a track begun in the last frame
            // would be at 1/2 with the fade-in of 2.
            EXPECT_FLOAT_EQ(out[i].fade, 1);
        }
    EXPECT_TRUE(found) << "moving light at " << mx << "," << my;
    EXPECT_EQ(n, (int)dets.back().size());  // every light kept as one track
}

}  // namespace

// ---- GPU road on the emulation backend ----------------------------------------------------

#include "fq_core.h"
#include "kFQKernelsMSL.h"

namespace {

TEST(FqGpu, BinsListEveryTileAPrimitiveTouches)
{
    FlareGpuData d;
    memset(&d, 0, sizeof d);
    // Each primitive takes 164 floats, and its box is in slots 1 to 4 as left, bottom, right and
    // top. The rest stays 0, as this test is about the boxes alone.
    std::vector<float> prims(2 * 164, 0);
    const float boxes[2][4] = {{0, 0, 33, 32}, {5, 5, 5, 9}};  // the second is empty
    for (int k = 0; k < 2; k++)
        for (int i = 0; i < 4; i++)
            prims[k * 164 + 1 + i] = boxes[k][i];
    d.prims = prims.data();
    d.np = 2;
    int tx = 0, n = 0;
    float *b = make_bins(&d, 33, 33, &tx, &n);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(tx, 2);
    EXPECT_EQ(n, 4 + 2 + 2);
    // The first five numbers are start offsets into this same array, one for each of the 2 x 2
    // tiles and a closing one; tile k lists the entries from b[k] up to b[k + 1]. Box ends are
    // exclusive: 33 in x reaches the second column, 32 in y stays in the first row. So tiles 0 and
    // 1 each list primitive 0, and tiles 2 and 3 are empty.
    const float want[] = {5, 6, 7, 7, 7, 0, 0, 0};
    for (int i = 0; i < n; i++)
        EXPECT_EQ(b[i], want[i]) << i;
    // The caller owns the bin array and releases it with free().
    free(b);
}

TEST(FqGpu, EmulatedFlareKernelMatchesTheRowRenderer)
{
    const int W = 150, H = 90;
    FlareSettings s;
    memset(&s, 0, sizeof s);
    s = kPresets[0].s;
    s.brightness = 1;
    s.scale = 1;
    for (int c = 0; c < 3; c++)
        s.tint[c] = 1;
    s.dustAmount = 1;
    s.dustScale = 3;
    s.dustSeed = 7;
    const FlareLight L[2] = {{40, 30, 1, 1, 0.8f, 0.6f, 1}, {120, 70, 0.5f, 0.6f, 0.8f, 1, 1.2f}};
    std::vector<float> flare((size_t)W * H * 3, 0);
    // The reference: the flares alone, three floats per pixel, drawn from the same lights and
    // settings as the data for the kernel below.
    fq_render_flares(flare.data(), W, H, L, 2, &s, 1);
    FlareGpuData d;
    ASSERT_EQ(fq_flare_data(W, H, L, 2, &s, &d), 0);
    ASSERT_GT(d.np, 0);
    Pic src(W, H, 0.3f);
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x++) {
            // The ramp runs from -0.2 to about 1.19, so both ends of the clamp in the blend
            // formula are reached. The alpha of 0.5 must come through unchanged.
            src.at(x, y)[0] = (float)x / W * 1.4f - 0.2f;  // below 0 to above 1
            src.at(x, y)[3] = 0.5f;
        }
    }
    FlareMarker mk[80];
    // The markers overlap along one line from x 10 to about 144, and the 64th is at about 117, so
    // drawing more than 64 would change the picture.
    for (int i = 0; i < 80; i++)
        mk[i] = {10.0f + 1.7f * i, 60, 4, 1.5f, 0.35f, 1, 0.25f, 0};
    NREmuContext ctx = {kFqEmuTab, kFqCount, 3};
    NRBackend ops;
    nr_emu_backend(&ctx, &ops);
    struct Case {
        int view, blend, noBins, nmk;
    } cases[] = {{0, 0, 0, 0}, {0, 1, 1, 0}, {1, 0, 0, 0}, {0, 0, 1, 80}, {0, 0, 0, 80}};
    // Filled by the case with markers and no bins, and compared in the one with markers and bins.
    // The unbinned case must therefore come first in the table.
    std::vector<float> unbinnedMarked;
    for (const Case &c : cases) {
        // The trace number has one digit per switch: 1011 would be view 1, blend 0, no bins, with
        // markers.
        SCOPED_TRACE(c.view * 1000 + c.blend * 100 + c.noBins * 10 + (c.nmk > 0));
        // A fill of -7 makes a pixel the kernel did not write stand out in the comparison.
        Pic out(W, H, -7);
        const FlareImage si = {src.px.data(), W * 4, 4}, oi = {out.px.data(), W * 4, 4};
        ASSERT_EQ(fq_gpu_flare2(&ops, &d, W, H, &si, &oi, c.view, c.blend, c.noBins, mk, c.nmk),
                  0);
        double m = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                const float *S = src.at(x, y), *F = &flare[((size_t)y * W + x) * 3];
                float e[4];
                for (int k = 0; k < 3; k++) {
                    // Only the factor on the flare uses the clamped source; the source itself is
                    // added as it is. At 1.19 the flare adds nothing and 1.19 remains, at -0.2 it
                    // is added in full. Blend 1 is a plain sum, and view 1 shows the flare alone
                    // with alpha 1.
                    const float sc = S[k] < 0 ? 0 : (S[k] > 1 ? 1 : S[k]);
                    e[k] = c.view == 1 ? F[k] : (c.blend == 1 ? S[k] + F[k] : S[k] + F[k] * (1 - sc));
                }
                e[3] = c.view == 1 ? 1 : S[3];
                if (c.nmk)
                    fq_mark_px(mk, 64, x, y, e);
                // The error is absolute for values up to 1 and relative above: a difference of
                // 2e-5 fails at 0.5 but passes at 4, where it counts as 5e-6.
                for (int k = 0; k < 4; k++)
                    m = fmax(m, fabs(e[k] - out.at(x, y)[k]) / fmax(1.0, fabs(e[k])));
            }
        EXPECT_LT(m, 1e-5);
        if (c.nmk && !c.noBins) {
            EXPECT_EQ(out.px, unbinnedMarked);  // binned and unbinned give one picture
        }
        if (c.nmk && c.noBins)
            unbinnedMarked = out.px;
    }
    // (With 80 markers passed the picture above is the one of the first 64.)
    // Bad descriptors encode nothing.
    Pic out(W, H, 0);
    const FlareImage si = {src.px.data(), W * 4, 4}, oi = {out.px.data(), W * 4, 4};
    const FlareImage bad2 = {src.px.data(), W * 4, 2}, bad0 = {src.px.data(), 0, 4};
    EXPECT_EQ(fq_gpu_flare2(&ops, &d, W, H, &bad2, &oi, 0, 0, 0, nullptr, 0), -1);
    EXPECT_EQ(fq_gpu_flare2(&ops, &d, W, H, &si, &bad0, 0, 0, 0, nullptr, 0), -1);
    fq_flare_data_free(&d);
    fq_flare_data_free(&d);
    EXPECT_EQ(d.prims, nullptr);
    FlareGpuData e;
    // No lights is valid input, not an error: the call succeeds and leaves empty counts.
    EXPECT_EQ(fq_flare_data(W, H, L, 0, &s, &e), 0);
    EXPECT_EQ(e.np, 0);
    EXPECT_EQ(e.nds, 0);
}

}  // namespace

// ---- point tracker ------------------------------------------------------------------------

namespace {

// Value noise at (u, v) with lattice spacing s: smooth and not periodic.
float vnoise(float u, float v, float s, uint32_t seed)
{
    // Turns a lattice point into a repeatable value in [0, 1). The unsigned products wrap by
    // design, also for negative i and j. Keeping the top 24 bits makes the integer exact in a
    // float, so the result stays below 1.
    auto hv = [&](int i, int j) {
        uint32_t h = (uint32_t)i * 0x9E3779B1u ^ ((uint32_t)j * 0x85EBCA77u) ^ seed;
        h ^= h >> 16;
        h *= 0x7feb352du;
        h ^= h >> 15;
        h *= 0x846ca68bu;
        h ^= h >> 16;
        return (float)(h >> 8) / 16777216.0f;
    };
    const float x = u / s, y = v / s;
    // floorf before the cast matters for negative coordinates, which a shifted texture has near
    // its edges: -0.3 must fall in lattice cell -1, and a bare cast would give 0.
    const int i = (int)floorf(x), j = (int)floorf(y);
    float fx = x - i, fy = y - j;
    // Eases the blend so that its slope is 0 at lattice points and no creases show between cells:
    // 0.25 becomes 0.0625 * 2.5 = 0.156.
    fx = fx * fx * (3 - 2 * fx);
    fy = fy * fy * (3 - 2 * fy);
    return (1 - fy) * ((1 - fx) * hv(i, j) + fx * hv(i + 1, j)) +
           fy * ((1 - fx) * hv(i, j + 1) + fx * hv(i + 1, j + 1));
}

// A smooth texture moved by (sx, sy): pixel centres sample it at (x + 0.5 - sx, y + 0.5 - sy).
Pic texture(int w, int h, float sx, float sy)
{
    Pic p(w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const float u = x + 0.5f - sx, v = y + 0.5f - sy;
            // Two layers with different spacing and seeds; the weights add up to 1, so the texture
            // stays in the range of the noise.
            const float t = 0.6f * vnoise(u, v, 5, 1) + 0.4f * vnoise(u, v, 13, 2);
            float *q = p.at(x, y);
            q[0] = q[1] = q[2] = t;
        }
    return p;
}

// The view borrows the pixels of p, so p must outlive it and keep its buffer. The stride is in
// floats, and the fields not set here stay 0.
ImageView view_of(Pic &p)
{
    ImageView v;
    memset(&v, 0, sizeof v);
    v.data = p.px.data();
    v.stride = p.w * 4;
    v.comps = 4;
    v.w = p.w;
    v.h = p.h;
    v.x2 = p.w;
    v.y2 = p.h;
    return v;
}

TEST(FqTracker, FindsAShiftedPatch)
{
    Pic a = texture(160, 120, 0, 0);
    ImageView va = view_of(a);
    TrackPyramid ra;
    ASSERT_EQ(fq_pyr_build(&va, &ra), 0);
    // Each level halves the one before: 160 to 80 in width for level 1, and 120 to 60 to 30 in
    // height for level 2.
    EXPECT_EQ(ra.widths[1], 80);
    EXPECT_EQ(ra.heights[2], 30);
    // The shifts include whole and fractional pixels and both signs. The last case asks for a
    // patch of 3 and a radius of 0 and still expects a shift of (1.5, 1) to be found, so such
    // small arguments must not reduce the search to nothing.
    struct Case {
        float sx, sy;
        int patch, radius;
    } cases[] = {{0, 0, 20, 48}, {3, -2, 20, 48}, {7.25f, 4.5f, 20, 48}, {-10.5f, 6.25f, 16, 24},
                 {1.5f, 1, 3, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.sx) + "," + std::to_string(c.sy));
        Pic b = texture(160, 120, c.sx, c.sy);
        ImageView vb = view_of(b);
        TrackPyramid rb;
        ASSERT_EQ(fq_pyr_build(&vb, &rb), 0);
        double x = 0, y = 0, sc = 0;
        // The first (80, 60) is the point in the reference frame, the second the starting guess in
        // the current one. The guess is not shifted, so the tracker has to find the whole movement
        // itself.
        ASSERT_EQ(fq_track(&ra, &rb, c.patch, c.radius, 80, 60, 80, 60, &x, &y, &sc), 0);
        EXPECT_NEAR(x, 80 + c.sx, 0.3);
        EXPECT_NEAR(y, 60 + c.sy, 0.3);
        EXPECT_GT(sc, 0.95);
        fq_pyr_free(&rb);
    }
    // A flat patch has no detail: -2 and score -1, positions untouched.
    Pic f(160, 120, 5);  // also clamped to 4
    f.at(3, 3)[1] = NAN;
    ImageView vf = view_of(f);
    TrackPyramid rf;
    ASSERT_EQ(fq_pyr_build(&vf, &rf), 0);
    EXPECT_EQ(rf.data[0][3 * 160 + 3], 0.0f);  // NaN luma
    EXPECT_EQ(rf.data[0][10], 4.0f);
    // x and y start at -5, a value no successful search here would give, so the checks can tell
    // that a failed call left x alone.
    double x = -5, y = -5, sc = 0;
    EXPECT_EQ(fq_track(&rf, &ra, 20, 48, 80, 60, 80, 60, &x, &y, &sc), -2);
    EXPECT_EQ(sc, -1);
    EXPECT_EQ(x, -5);
    // A flat current frame: every candidate scores -1, the first one is kept.
    EXPECT_EQ(fq_track(&ra, &rf, 20, 48, 80, 60, 80, 60, &x, &y, &sc), 0);
    EXPECT_EQ(sc, -1);
    fq_pyr_free(&rf);
    fq_pyr_free(&ra);
    fq_pyr_free(&ra);
    // Narrow frames: levels of width 1.
    Pic n(3, 40, 1);
    ImageView vn = view_of(n);
    TrackPyramid rn;
    ASSERT_EQ(fq_pyr_build(&vn, &rn), 0);
    // 3 halves to 1, and the next level stays at 1 instead of dropping to 0.
    EXPECT_EQ(rn.widths[1], 1);
    EXPECT_EQ(rn.widths[2], 1);
    fq_pyr_free(&rn);
}

}  // namespace
