// NARV Depth engine: reading host images in every depth and layout, the
// content hash, model size and input tensor, percentiles and range, the shift
// search, the temporal blend, the upscale with edge refine, and the output
// views in every depth and component count.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "dq_core.h"
#include "dq_test_util.h"
#include "nr_pool.h"

namespace {

// A host image in memory: rows bottom first, rowBytes given (negative: rows
// top-down in memory, data pointing at the bottom row).
struct HostImage {
    // Backing bytes for the view below. v.data points into this buffer, so a copied HostImage
    // would still look at the first one's pixels, and the view is valid only while this object
    // lives.
    std::vector<unsigned char> mem;
    ImageView v;
    HostImage(int w, int h, int comps, int depth, int pad = 0, bool neg = false, int x1 = 0,
              int y1 = 0)
    {
        // The padding is added in bytes, after the channels: 5 pixels of 4 floats with pad 6 give
        // 5 * 4 * 4 + 6 = 86. Such a row is no multiple of 4, so later rows hold unaligned floats.
        int64_t row = (int64_t)w * comps * dq_channel_bytes(depth) + pad;
        // set() writes channel bytes only, so any row padding keeps 0xEE. Code that reads past the
        // end of a row therefore meets bytes that are not part of the picture.
        mem.assign((size_t)(row * h), 0xEE);
        v.x1 = x1;
        v.y1 = y1;
        v.x2 = x1 + w;
        v.y2 = y1 + h;
        v.comps = comps;
        v.depth = depth;
        v.rowBytes = neg ? -row : row;
        // With a negative stride, row 0 is the last one in memory. For h = 70 the data pointer
        // sits 69 rows in, and y = 69 steps back to the start of mem.
        v.data = neg ? mem.data() + (size_t)(row * (h - 1)) : mem.data();
    }
    unsigned char *px(int x, int y)  // x, y relative to the bounds' corner
    {
        // The stride is signed, so one formula serves both memory orders. y counts up from the
        // bottom row, and no bounds are checked.
        return (unsigned char *)v.data + y * v.rowBytes +
               (int64_t)x * v.comps * dq_channel_bytes(v.depth);
    }
    // Stores f in the view's depth. The integer depths round to nearest without clamping, so f
    // must lie in 0..1 there: 0.25 in a byte is 63.75, stored as 64. The wider types go through
    // memcpy because padded rows may leave p unaligned.
    void set(int x, int y, int k, float f)
    {
        unsigned char *p = px(x, y) + k * dq_channel_bytes(v.depth);
        switch (v.depth) {
        case DQ_DEPTH_BYTE:
            *p = (unsigned char)lrintf(f * 255);
            break;
        case DQ_DEPTH_SHORT: {
            uint16_t s = (uint16_t)lrintf(f * 65535);
            memcpy(p, &s, 2);
            break;
        }
        case DQ_DEPTH_HALF: {
            // Uses the engine's own half conversion, as get() does for the way back. An error that
            // cancels out between the two would not show here; the DqHalf test compares the
            // conversion with fixed bit patterns instead.
            uint16_t s = dq_float_to_half(f);
            memcpy(p, &s, 2);
            break;
        }
        default:
            memcpy(p, &f, 4);
        }
    }
    // Inverse of set() up to rounding: the byte 64 comes back as 0.25098, not 0.25. Tests that
    // compare with get() rather than with the value they stored leave this first rounding out of
    // the comparison.
    float get(int x, int y, int k)
    {
        unsigned char *p = px(x, y) + k * dq_channel_bytes(v.depth);
        switch (v.depth) {
        case DQ_DEPTH_BYTE:
            return *p / 255.0f;
        case DQ_DEPTH_SHORT: {
            uint16_t s;
            memcpy(&s, p, 2);
            return s / 65535.0f;
        }
        case DQ_DEPTH_HALF: {
            uint16_t s;
            memcpy(&s, p, 2);
            return dq_half_to_float(s);
        }
        default: {
            float f;
            memcpy(&f, p, 4);
            return f;
        }
        }
    }
};

// Both tables are indexed by the depth value, so their order has to match the DQ_DEPTH_ constants,
// 0 to 3.
const char *kDepthNames[4] = {"byte", "short", "half", "float"};
// Byte and short allow half a quantisation step. The half entry is wider than the spacing of
// halves just below 1, about 0.0005. Float is 0, so the callers add a small slack of their own.
const float kTol[4] = {0.5f / 255, 0.5f / 65535, 0.001f, 0};

// Neutral settings: gamma 1, no invert and no refine, so the depth passes through unchanged. Tests
// start here and change just the fields they are about.
DepthPostSettings post(int view = DQ_VIEW_DEPTH)
{
    DepthPostSettings p;
    p.gamma = 1;
    p.invert = 0;
    p.edgeRefine = 0;
    p.edgeRadius = 8;
    p.view = view;
    p.splitPos = 0.5f;
    return p;
}

}  // namespace

TEST(DqModelSize, Table)
{
    // Worked row: 1920 x 1080 at 518 has the factor 518 / 1080 = 0.4796. The long side becomes
    // 920.9, which is 65.8 steps of 14, rounded to 66 x 14 = 924; the short side is 37 x 14 = 518.
    const struct {
        int W, H, S, mw, mh;
    } cases[] = {
        {1920, 1080, 518, 924, 518},   // Draft
        {1080, 1920, 518, 518, 924},   // portrait
        {1920, 1080, 770, 1372, 770},  // High
        {1920, 1080, 1036, 1848, 1036},
        {3840, 2160, 518, 924, 518},
        {518, 518, 518, 518, 518},
        {1, 1, 518, 518, 518},
        {100, 100, 5, 14, 14},       // never below 14
        {5760, 1080, 1036, 5530, 1036},  // wide frames keep their size: 5525.3 -> 395 x 14
        {5760, 1080, 770, 4102, 770},    // 4106.7 / 14 = 293.3
        {17280, 1080, 1036, 16576, 1036},  // 16:1 at Ultra
        {1080, 17280, 518, 518, 8288},     // 1:16 at Draft
        {2000, 20, 518, 51800, 518},       // 100:1 still fits
        {2147483647, 2147483647, 1036, 1036, 1036},  // any square frame
        {0, 1080, 518, 14, 14},
    };
    for (const auto &c : cases) {
        int mw = 0, mh = 0;
        dq_model_size(c.W, c.H, c.S, &mw, &mh);
        EXPECT_EQ(mw, c.mw) << c.W << "x" << c.H << " at " << c.S;
        EXPECT_EQ(mh, c.mh) << c.W << "x" << c.H << " at " << c.S;
    }
    // Every frame up to 16:1 gets the size of the rule: f = S / short side,
    // each side 14 x round(side x f / 14), rounding half away from zero.
    auto rule = [](int side, double f) {
        // For positive sides, floor(x + 0.5) is the same as rounding half away from zero.
        int v = 14 * (int)floor(side * f / 14 + 0.5);
        // v is a multiple of 14, so this test only raises 0 to 14: the side must keep at least one
        // step.
        return v < 15 ? 14 : v;
    };
    for (int S : {518, 770, 1036})
        for (int H : {1080, 2160, 4320})
            for (int a = 4; a <= 64; a++) {  // aspect a / 4 from 1:1 to 16:1
                // Exact for these heights, as each is a multiple of 4. The widest, 4320 * 64 / 4 =
                // 69120, is far inside an int. W is never below H, which is why the next line may
                // divide by H as the short side.
                const int W = H * a / 4;
                const double f = (double)S / H;
                int mw = 0, mh = 0;
                dq_model_size(W, H, S, &mw, &mh);
                ASSERT_EQ(mw, rule(W, f)) << W << "x" << H << " at " << S;
                ASSERT_EQ(mh, rule(H, f)) << W << "x" << H << " at " << S;
                // The same frame turned on its side: the long side now comes back in mh and must
                // follow the same rule.
                dq_model_size(H, W, S, &mw, &mh);
                ASSERT_EQ(mh, rule(W, f)) << H << "x" << W << " at " << S;
            }
    // Only frames far beyond any real one are bound, by the values of the
    // plane, and stay multiples of 14 with their aspect.
    const struct {
        int W, H, S;
    } huge[] = {{10, 100000, 1036}, {2147483647, 1, 1036}, {1, 2147483647, 518},
                {1000000, 2000, 1036}, {4000, 20, 1036}};
    for (const auto &c : huge) {
        int mw = 0, mh = 0;
        dq_model_size(c.W, c.H, c.S, &mw, &mh);
        SCOPED_TRACE(std::to_string(c.W) + "x" + std::to_string(c.H));
        EXPECT_GE(mw, 14);
        EXPECT_GE(mh, 14);
        EXPECT_EQ(mw % 14, 0);
        EXPECT_EQ(mh % 14, 0);
        // The 5 percent leaves room for rounding each side to a step of 14, which can lift the
        // product a little above the limit.
        EXPECT_LE((double)mw * mh, DQ_MODEL_MAX_VALUES * 1.05);
        // The lower bound catches a size that was cut far more than the limit asks for.
        EXPECT_GT((double)mw * mh, DQ_MODEL_MAX_VALUES * 0.2);
        // A side that has reached the floor of 14 cannot shrink further with the other one, so the
        // aspect is compared only when both sides are above it. The 10 percent covers the coarse
        // steps of 14 on a short side.
        if (mw > 14 && mh > 14) {
            EXPECT_NEAR((double)mw / mh, (double)c.W / c.H, 0.1 * (double)c.W / c.H);
        }
    }
}

// Every depth and component count, with the row flip, padded rows and rows
// stored top-down; values that are not finite enter as 0.
TEST(DqImage, ConversionOverDepthsAndLayouts)
{
    const int W = 5, H = 70;  // above 64 rows: the bands run on the pool
    for (int depth = 0; depth < 4; depth++)
        for (int comps : {1, 3, 4})
            for (int layout = 0; layout < 3; layout++) {
                // Layout 0 is tightly packed, layout 1 has 6 bytes of padding per row, and layout
                // 2 is stored top-down with a negative stride.
                HostImage img(W, H, comps, depth, layout == 1 ? 6 : 0, layout == 2);
                // The pattern has 17 levels from 0 to 1. The steps 7, 3 and 11 are not multiples
                // of 17, so direct neighbours in x, y or channel always differ, and a picture that
                // is off by one in any direction fails.
                for (int y = 0; y < H; y++)
                    for (int x = 0; x < W; x++)
                        for (int k = 0; k < comps; k++)
                            img.set(x, y, k, (float)((x * 7 + y * 3 + k * 11) % 17) / 16.0f);
                // -9 lies outside the pattern's range, so a value the conversion did not write
                // shows up as an error.
                std::vector<float> rgba((size_t)W * H * 4, -9);
                ASSERT_EQ(dq_image_to_rgba(&img.v, rgba.data()), 0);
                for (int i = 0; i < H; i++)
                    for (int x = 0; x < W; x++) {
                        // The RGBA buffer has its top row first while the host view counts from
                        // the bottom: row i = 0 is host row 69.
                        int y = H - 1 - i;  // host row of RGBA row i
                        const float *p = &rgba[((size_t)i * W + x) * 4];
                        // One component is spread over red, green and blue. Alpha is 1 unless the
                        // image has four components.
                        for (int k = 0; k < 4; k++) {
                            float want;
                            if (comps == 1)
                                want = k < 3 ? img.get(x, y, 0) : 1;
                            else
                                want = k < comps ? img.get(x, y, k) : 1;
                            ASSERT_NEAR(p[k], want, kTol[depth] + 1e-7)
                                << kDepthNames[depth] << " comps " << comps << " layout "
                                << layout << " at " << x << "," << i << " ch " << k;
                        }
                    }
            }
    // The integer depths cannot hold NaN or infinity, so only half and float are tried.
    for (int depth : {DQ_DEPTH_HALF, DQ_DEPTH_FLOAT}) {
        HostImage img(3, 1, 4, depth);
        const float bad[3] = {NAN, INFINITY, -INFINITY};
        for (int x = 0; x < 3; x++)
            for (int k = 0; k < 4; k++)
                img.set(x, 0, k, bad[x]);
        std::vector<float> rgba(12, -9);
        ASSERT_EQ(dq_image_to_rgba(&img.v, rgba.data()), 0);
        for (float f : rgba)
            EXPECT_EQ(f, 0.0f) << kDepthNames[depth];
    }
    HostImage empty(4, 4, 4, DQ_DEPTH_FLOAT);
    empty.v.x2 = empty.v.x1;
    std::vector<float> rgba(64);
    EXPECT_EQ(dq_image_to_rgba(&empty.v, rgba.data()), -1);
    // Gives the image its width back, so that the null data pointer is the only reason left for
    // the -1.
    empty.v.x2 = 4;
    empty.v.data = nullptr;
    EXPECT_EQ(dq_image_to_rgba(&empty.v, rgba.data()), -1);
}

TEST(DqImage, HashFollowsContentLayoutAndPosition)
{
    // Coordinates are relative to the image's corner, so each variant gets the same picture
    // whatever its padding, row order or position.
    auto fill = [](HostImage &img) {
        for (int y = 0; y < 9; y++)
            for (int x = 0; x < 7; x++)
                for (int k = 0; k < img.v.comps; k++)
                    img.set(x, y, k, (float)((x + 2 * y + k) % 5) / 4.0f);
    };
    for (int depth = 0; depth < 4; depth++) {
        // One picture in five forms: plain, with 12 bytes of row padding, stored top-down, moved
        // up by 3 rows, and moved right by 5 columns. Only the move in y may change the hash.
        HostImage a(7, 9, 4, depth), padded(7, 9, 4, depth, 12), neg(7, 9, 4, depth, 0, true),
            moved(7, 9, 4, depth, 0, false, 0, 3), shifted_x(7, 9, 4, depth, 0, false, 5, 0);
        fill(a), fill(padded), fill(neg), fill(moved), fill(shifted_x);
        uint64_t h = dq_image_hash(&a.v);
        EXPECT_EQ(dq_image_hash(&padded.v), h) << "padding is not hashed";
        EXPECT_EQ(dq_image_hash(&neg.v), h) << "the memory order of rows is not hashed";
        EXPECT_EQ(dq_image_hash(&shifted_x.v), h);
        EXPECT_NE(dq_image_hash(&moved.v), h) << "the vertical position is hashed";
        // Several images hashed at once give each image's own hash.
        const ImageView *views[3] = {&moved.v, &a.v, &padded.v};
        uint64_t hs[3] = {0, 0, 0};
        nr_pool_set_workers(8);
        // conv receives the RGBA conversion of the first image in the list, here moved, made in
        // the same call as the hashes. It must equal a separate conversion bit for bit.
        std::vector<float> conv((size_t)7 * 9 * 4), direct(conv.size());
        EXPECT_EQ(dq_image_hashes(views, 3, hs, conv.data()), 0);
        ASSERT_EQ(dq_image_to_rgba(&moved.v, direct.data()), 0);
        EXPECT_EQ(conv, direct);
        nr_pool_set_workers(0);
        EXPECT_EQ(hs[0], dq_image_hash(&moved.v));
        EXPECT_EQ(hs[1], h);
        EXPECT_EQ(hs[2], h);
        // Flips one bit in the pixel at the far corner, x = 6 of 7 and y = 8 of 9. It has to come
        // after the checks above, since a is also one of the views hashed together and h belongs
        // to its unchanged bytes.
        a.px(6, 8)[0] ^= 1;
        EXPECT_NE(dq_image_hash(&a.v), h) << "the last byte of the picture counts";
    }
    // All three buffers are set to zero, so no pixel value can tell the images apart. The hashes
    // must differ through the component count or the depth alone.
    HostImage f4(7, 9, 4, DQ_DEPTH_FLOAT), f3(7, 9, 3, DQ_DEPTH_FLOAT), b4(7, 9, 4, DQ_DEPTH_BYTE);
    memset(f4.mem.data(), 0, f4.mem.size());
    memset(f3.mem.data(), 0, f3.mem.size());
    memset(b4.mem.data(), 0, b4.mem.size());
    EXPECT_NE(dq_image_hash(&f4.v), dq_image_hash(&f3.v));
    EXPECT_NE(dq_image_hash(&f4.v), dq_image_hash(&b4.v));
}

TEST(DqModelInput, LooksAndNormalisation)
{
    static const float mean[3] = {0.485f, 0.456f, 0.406f}, sd[3] = {0.229f, 0.224f, 0.225f};
    const int W = 200, H = 120, mw = 70, mh = 42;
    // The tensor is planar: value i of channel ch is at ch * plane + i, unlike the interleaved
    // RGBA input.
    const size_t plane = (size_t)mw * mh;
    std::vector<float> t(plane * 3);
    // Each row is a constant picture, so resampling cannot change it and only the look and the
    // clamp to 0..1 show. The linear row expects the power 1 / 2.4, and the values -0.3 and 1.7
    // end at 0 and 1.
    const struct {
        int look;
        float in, want;
    } flat[] = {
        {DQ_LOOK_DISPLAY, 0.5f, 0.5f},
        {DQ_LOOK_LINEAR, 0.18f, powf(0.18f, 1 / 2.4f)},  // about 0.49
        {DQ_LOOK_LINEAR, -0.3f, 0.0f},
        {DQ_LOOK_DISPLAY, 1.7f, 1.0f},
        {DQ_LOOK_LOG, 0.4f, 0.4f},  // flat log input: the stretch leaves it
    };
    for (const auto &c : flat) {
        std::vector<float> rgba((size_t)W * H * 4, c.in);
        ASSERT_EQ(dq_model_input(rgba.data(), W, H, c.look, mw, mh, t.data()), 0);
        for (int ch = 0; ch < 3; ch++)
            for (size_t i = 0; i < plane; i += 97)
                ASSERT_NEAR(t[ch * plane + i], (c.want - mean[ch]) / sd[ch], 2e-5)
                    << "look " << c.look << " in " << c.in;
    }
    // Flat log footage between 0.3 and 0.6 is stretched to the full range.
    std::vector<float> rgba((size_t)W * H * 4);
    // A horizontal ramp: column 0 holds 0.3 and column 199 holds 0.6, the same in all rows and
    // channels.
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            for (int k = 0; k < 4; k++)
                rgba[((size_t)y * W + x) * 4 + k] = 0.3f + 0.3f * x / (W - 1);
    ASSERT_EQ(dq_model_input(rgba.data(), W, H, DQ_LOOK_LOG, mw, mh, t.data()), 0);
    float lo = 1e9f, hi = -1e9f;
    // Looks at the first channel only and undoes its normalisation, v = t * sd + mean, to get back
    // to the 0..1 scale.
    for (size_t i = 0; i < plane; i++) {
        float v = t[i] * sd[0] + mean[0];
        lo = fminf(lo, v);
        hi = fmaxf(hi, v);
    }
    EXPECT_NEAR(lo, 0.0f, 1e-5);
    EXPECT_NEAR(hi, 1.0f, 1e-5);
    // Upscaling works too, and the row order is kept (top stays top).
    std::vector<float> small = dq_disc_rgba(20, 10, 10, 0, 4);
    std::vector<float> big((size_t)3 * 28 * 14);
    ASSERT_EQ(dq_model_input(small.data(), 20, 10, DQ_LOOK_DISPLAY, 28, 14, big.data()), 0);
    // Index 14 is the middle of the top row and 13 * 28 + 14 the same column in the bottom row.
    // The gap of 1 is in normalised units, which is 0.229 in brightness for the first channel.
    EXPECT_GT(big[14], big[13 * 28 + 14] + 1.0f);
}

TEST(DqPercentiles, RangeAndNonFiniteValues)
{
    // 10001 values evenly spread from 0 to 10, so the percentiles 1 and 99 are known beforehand:
    // 0.1 and 9.9.
    std::vector<float> ramp(10001);
    for (size_t i = 0; i < ramp.size(); i++)
        ramp[i] = (float)i / 10000.0f * 10.0f;
    float lo, hi;
    dq_percentiles(ramp.data(), ramp.size(), &lo, &hi, 1, 99);
    EXPECT_NEAR(lo, 0.1f, 0.005f);
    EXPECT_NEAR(hi, 9.9f, 0.005f);
    // NaN and infinities are left out: the same answer, and no bin outside the
    // histogram (they used to index it).
    std::vector<float> bad = ramp;
    // Adds 150 values, about 1.5 percent of the total. Counting them would move the percentiles,
    // while the checks below ask for exactly the same results as without them.
    for (size_t i = 0; i < 50; i++) {
        bad.push_back(NAN);
        bad.push_back(INFINITY);
        bad.push_back(-INFINITY);
    }
    float lo2, hi2;
    dq_percentiles(bad.data(), bad.size(), &lo2, &hi2, 1, 99);
    EXPECT_EQ(lo2, lo);
    EXPECT_EQ(hi2, hi);
    // With equal values the upper bound is lifted by 0.001, so the range never has zero width and
    // a division by hi - lo stays finite.
    std::vector<float> flat(100, 3.0f);
    dq_percentiles(flat.data(), flat.size(), &lo, &hi, 1, 99);
    EXPECT_EQ(lo, 3.0f);
    EXPECT_FLOAT_EQ(hi, 3.001f);
    // With no finite value at all, or no values, there is nothing to measure, yet the result must
    // still be a usable range with hi above lo.
    std::vector<float> nans(10, NAN);
    dq_percentiles(nans.data(), nans.size(), &lo, &hi, 1, 99);
    EXPECT_TRUE(isfinite(lo) && isfinite(hi) && hi > lo);
    dq_percentiles(nullptr, 0, &lo, &hi, 1, 99);
    EXPECT_TRUE(hi > lo);
}

TEST(DqNormalise, AutoAndManualRanges)
{
    DepthSettings s = {};
    s.rangeMode = DQ_RANGE_AUTO;
    // The near end is the high percentile: a larger raw value means closer and maps towards 1.
    s.nearPct = 99;
    s.farPct = 1;
    std::vector<float> flat(50, 2.0f), out(50, -1);
    normalise(flat.data(), flat.size(), &s, out.data());
    for (float v : out)
        EXPECT_EQ(v, 0.0f) << "constant depth maps to 0";
    s.rangeMode = DQ_RANGE_MANUAL;
    // With near equal to far the usual division would be by zero. The expected result is a step:
    // 4.9 and 5.0 give 0, 7.0 gives 1.
    s.nearRaw = s.farRaw = 5;  // a step at that value
    const float raw[5] = {4.9f, 5.0f, 5.0000019f, 7.0f, NAN};
    float o[5];
    normalise(raw, 5, &s, o);
    EXPECT_EQ(o[0], 0.0f);
    EXPECT_EQ(o[1], 0.0f);
    EXPECT_EQ(o[3], 1.0f);
    EXPECT_EQ(o[4], 0.0f) << "a raw value that is not a number counts as far";
    // The ends may be given in either order. 4.9 then maps to (4.9 - 7) / (0.5 - 7) = -2.1 / -6.5,
    // about 0.323, and 7 itself to 0.
    s.nearRaw = 0.5;  // reversed: larger raw is farther
    s.farRaw = 7;
    normalise(raw, 4, &s, o);
    EXPECT_EQ(o[3], 0.0f);
    EXPECT_NEAR(o[0], (4.9f - 7) / (0.5f - 7), 1e-6);
}

namespace {

// A textured luma plane; shifted by (sx, sy): B(x + sx, y + sy) = A(x, y).
std::vector<float> texture(int w, int h, int sx = 0, int sy = 0)
{
    // The pattern is computed from a formula at shifted coordinates rather than copied, so a
    // shifted picture has real content right up to its borders and nothing wraps round.
    std::vector<float> p((size_t)w * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            float u = (float)(x - sx), v = (float)(y - sy);
            // Waves of about 90 pixels across and 126 down, plus a slower diagonal one. The sum
            // stays between 0.05 and 0.95.
            p[(size_t)y * w + x] = 0.5f + 0.25f * sinf(u * 0.07f) * cosf(v * 0.05f) +
                                   0.2f * sinf((u + 2 * v) * 0.013f);
        }
    return p;
}

}  // namespace

TEST(DqShift, FindsAPanAndIgnoresNoMotion)
{
    // R = 924 / 12 = 77 is the search radius passed in, well above the longest pan in the list,
    // 30.
    const int W = 924, H = 518, R = W / 12;
    std::vector<float> A = texture(W, H);
    const int pans[][2] = {{20, 0}, {-13, 7}, {0, -30}, {3, 1}};
    for (const auto &p : pans) {
        std::vector<float> B = texture(W, H, p[0], p[1]);
        // 99 is outside the search radius, so a result that was never written cannot pass for a
        // found shift.
        int dx = 99, dy = 99;
        dq_global_shift(A.data(), B.data(), W, H, R, &dx, &dy);
        EXPECT_EQ(dx, p[0]);
        EXPECT_EQ(dy, p[1]);
    }
    int dx = 9, dy = 9;
    dq_global_shift(A.data(), A.data(), W, H, R, &dx, &dy);
    EXPECT_EQ(dx, 0);
    EXPECT_EQ(dy, 0);
    // Too small for the search: no shift.
    std::vector<float> s = texture(40, 30), s2 = texture(40, 30, 2, 0);
    // The second picture really is moved by 2 pixels, yet 0, 0 is expected: below the minimum size
    // the search gives up instead of guessing.
    dq_global_shift(s.data(), s2.data(), 40, 30, 40 / 12, &dx, &dy);
    EXPECT_EQ(dx, 0);
    EXPECT_EQ(dy, 0);
}

// A small model (r = R / 4 of 1): the coarse square of shifts is 5 x 5, the
// fine one still 7 x 7; the search stays inside its own buffers and the fine
// stage finds the pixel shift.
TEST(DqShift, SmallModelKeepsToItsBuffers)
{
    const int sizes[][2] = {{64, 64}, {72, 64}, {84, 70}};
    for (const auto &sz : sizes) {
        // The three widths give R = 5, 6 and 7, and R / 4 is 1 for each of them.
        const int W = sz[0], H = sz[1], R = W / 12;
        std::vector<float> A = texture(W, H), B = texture(W, H, 2, 1);
        int dx = 99, dy = 99;
        dq_global_shift(A.data(), B.data(), W, H, R, &dx, &dy);
        EXPECT_EQ(dx, 2) << W << " x " << H;
        EXPECT_EQ(dy, 1) << W << " x " << H;
        dq_global_shift(A.data(), A.data(), W, H, R, &dx, &dy);
        EXPECT_EQ(dx, 0);
        EXPECT_EQ(dy, 0);
    }
}

TEST(DqTemporal, BlendsOnlyWhereThePictureHolds)
{
    const int w = 80, h = 70;
    std::vector<float> d0((size_t)w * h, 0.2f), d1((size_t)w * h, 0.8f), d2((size_t)w * h, 1.0f);
    std::vector<float> luma((size_t)w * h, 0.4f), changed((size_t)w * h, 0.4f);
    for (int y = 0; y < h; y++)
        for (int x = w / 2; x < w; x++)
            changed[(size_t)y * w + x] = 0.9f;  // the right half changed
    std::vector<float> out((size_t)w * h);
    // The entries hold depth, luma, shift x, shift y and weight. The first two share one picture;
    // the third differs from them in its right half and weighs 0.6.
    NeighbourDepth list[3] = {{d0.data(), luma.data(), 0, 0, 1.0f},
                              {d1.data(), luma.data(), 0, 0, 1.0f},
                              {d2.data(), changed.data(), 0, 0, 0.6f}};
    dq_temporal_blend(list, 2, w, h, out.data());
    EXPECT_NEAR(out[5 * w + 5], 0.5f, 1e-6);  // identical picture: the mean
    dq_temporal_blend(list, 3, w, h, out.data());
    // The left half is the same in all three pictures, so the full weights count: (0.2 + 0.8 +
    // 0.6) / 2.6 = 0.615.
    EXPECT_NEAR(out[5 * w + 5], (0.2f + 0.8f + 0.6f * 1.0f) / 2.6f, 1e-5);
    EXPECT_NEAR(out[5 * w + 70], 0.5f, 1e-4) << "the changed neighbour fades out";
    // A shifted neighbour takes part only where its position is inside.
    list[1].dx = 10;
    // Pixel x = 5 reads the neighbour at 15 and still averages 0.2 with 0.8. Pixel x = 75 would
    // read at 85, outside the width of 80, so only the first depth remains.
    dq_temporal_blend(list, 2, w, h, out.data());
    EXPECT_NEAR(out[5 * w + 5], 0.5f, 1e-6);
    EXPECT_NEAR(out[5 * w + 75], 0.2f, 1e-6);
    list[1].weight = 0;
    dq_temporal_blend(list, 2, w, h, out.data());
    EXPECT_NEAR(out[5 * w + 5], 0.2f, 1e-6);
}

TEST(DqUpsample, PlainScaleGammaInvertAndRefine)
{
    const int mw = 14, mh = 14, W = 140, H = 70;
    std::vector<float> depth((size_t)mw * mh);
    for (int y = 0; y < mh; y++)
        for (int x = 0; x < mw; x++)
            depth[(size_t)y * mw + x] = x / 13.0f;
    std::vector<float> rgba = dq_disc_rgba(W, H, 0, 0, 1), out((size_t)W * H);
    DepthPostSettings ps = post();
    ASSERT_EQ(dq_upsample_refine(depth.data(), mw, mh, rgba.data(), W, H, 0, &ps, out.data()), 0);
    for (int x : {0, 5, 70, 139}) {
        // Pixel centres are mapped, then held inside the model's columns. x = 70 gives 70.5 * 14 /
        // 140 - 0.5 = 6.55; x = 0 gives -0.45, held at 0; x = 139 gives 13.45, held at 13.
        float fx = fminf(fmaxf((x + 0.5f) * mw / W - 0.5f, 0), 13);
        EXPECT_NEAR(out[(size_t)10 * W + x], fx / 13.0f, 1e-5) << x;
    }
    // The third row fixes the order: gamma first, then invert, 1 - 0.5 * 0.5 = 0.75. The other way
    // round would give 0.25. In the second row a gamma close to 0 leaves the value as it was.
    const struct {
        float gamma;
        int invert;
        float in, want;
    } shape[] = {{2, 0, 0.5f, 0.25f}, {0.005f, 0, 0.5f, 0.5f}, {2, 1, 0.5f, 0.75f},
                 {1, 1, 0.25f, 0.75f}};
    std::vector<float> flat((size_t)mw * mh);
    for (const auto &c : shape) {
        std::fill(flat.begin(), flat.end(), c.in);
        ps.gamma = c.gamma;
        ps.invert = c.invert;
        ASSERT_EQ(dq_upsample_refine(flat.data(), mw, mh, rgba.data(), W, H, 0, &ps, out.data()), 0);
        EXPECT_NEAR(out[W * 30 + 30], c.want, 1e-6) << c.gamma << " " << c.invert;
    }
    // A soft depth step under a hard picture edge: refine pulls the depth
    // edge onto the picture's.
    const int GW = 256, GH = 64;
    std::vector<float> pic((size_t)GW * GH * 4);
    for (int y = 0; y < GH; y++)
        for (int x = 0; x < GW; x++)
            for (int k = 0; k < 4; k++)
                pic[((size_t)y * GW + x) * 4 + k] = x < 128 ? 0.1f : 0.9f;
    // The depth climbs from 0 at model column 10 to 1 at column 18. At 256 / 28 = 9.14 pixels per
    // column that is a ramp of about 73 pixels lying across the picture edge at 128.
    std::vector<float> soft((size_t)28 * 14);
    for (int y = 0; y < 14; y++)
        for (int x = 0; x < 28; x++)
            soft[(size_t)y * 28 + x] = fminf(fmaxf((x - 10.0f) / 8.0f, 0), 1);
    std::vector<float> plain((size_t)GW * GH), refined((size_t)GW * GH);
    ps = post();
    ASSERT_EQ(dq_upsample_refine(soft.data(), 28, 14, pic.data(), GW, GH, 0, &ps, plain.data()), 0);
    ps.edgeRefine = 1;
    ps.edgeRadius = 8;
    ASSERT_EQ(dq_upsample_refine(soft.data(), 28, 14, pic.data(), GW, GH, 0, &ps, refined.data()),
              0);
    // Columns 125 and 130 lie on either side of the edge. The plain ramp rises by only about 5 /
    // 73 = 0.068 between them, so refining must bring it above 0.137.
    const float jump_plain = plain[32 * GW + 130] - plain[32 * GW + 125];
    const float jump_refined = refined[32 * GW + 130] - refined[32 * GW + 125];
    EXPECT_GT(jump_refined, 2 * jump_plain) << jump_plain << " " << jump_refined;
    for (float v : refined)
        ASSERT_TRUE(v >= 0 && v <= 1);
}

TEST(DqHalf, Conversions)
{
    // 65504 is the largest finite half, and 65520, halfway to the next step, already becomes
    // infinity. Signs are kept on zero and on values too small to store. 2^-14 is the smallest
    // normal half.
    const struct {
        float f;
        uint16_t h;
    } cases[] = {
        {1.0f, 0x3c00},     {0.5f, 0x3800},       {-2.0f, 0xc000},   {0.0f, 0x0000},
        {-0.0f, 0x8000},    {65504.0f, 0x7bff},   {65520.0f, 0x7c00}, {1e6f, 0x7c00},
        {-1e6f, 0xfc00},    {INFINITY, 0x7c00},   {ldexpf(1, -24), 0x0001},
        {ldexpf(1, -25), 0x0001},  // half the smallest subnormal rounds up
        {ldexpf(1, -26), 0x0000},  {-ldexpf(1, -26), 0x8000},
        {1.0f + ldexpf(1, -11), 0x3c01},  // halfway: rounded up
        {ldexpf(1, -14), 0x0400},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dq_float_to_half(c.f), c.h) << c.f;
    uint16_t n = dq_float_to_half(NAN);
    // A NaN needs all exponent bits set and a mantissa that is not zero; with a zero mantissa the
    // same bits would mean infinity.
    EXPECT_EQ(n & 0x7c00, 0x7c00);
    EXPECT_NE(n & 0x3ff, 0);
    EXPECT_TRUE(isnan(dq_half_to_float(n)));
    // Goes through the positive halves in steps of 7, subnormals included, and stops before
    // 0x7c00, which is infinity.
    for (uint32_t h = 0; h < 0x7c00; h += 7)  // every finite half comes back
        ASSERT_EQ(dq_float_to_half(dq_half_to_float((uint16_t)h)), h);
}

namespace {

// Depth and RGBA as the engine holds them: top row first, W * H depths and four floats per pixel.
struct WriteCase {
    std::vector<float> depth, rgba;
    int W, H;
};

// Needs W and H of at least 2, since it divides by W - 1 and H - 1. Depth rises from 0 to 1 across
// the width.
WriteCase gradient(int W, int H)
{
    WriteCase c;
    c.W = W;
    c.H = H;
    c.depth.resize((size_t)W * H);
    c.rgba.resize((size_t)W * H * 4);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            c.depth[(size_t)y * W + x] = (float)x / (W - 1);
            // Blue changes with the row, so a wrong vertical flip is noticed. The alpha of 0.75
            // tells a copied source alpha from the opaque 1 of the other views.
            float *p = &c.rgba[((size_t)y * W + x) * 4];
            p[0] = 0.25f, p[1] = 0.5f, p[2] = (float)y / (H - 1), p[3] = 0.75f;
        }
    return c;
}

}  // namespace

// The four views in the four depths and three component counts.
TEST(DqWrite, ViewsDepthsAndComponents)
{
    const int W = 40, H = 6;
    WriteCase wc = gradient(W, H);
    for (int view = 0; view < 4; view++)
        for (int depth = 0; depth < 4; depth++)
            for (int comps : {1, 3, 4}) {
                HostImage out(W, H, comps, depth);
                DepthPostSettings ps = post(view);
                const int win[4] = {0, 0, W, H};
                dq_write_output(wc.depth.data(), wc.rgba.data(), W, H, 0, 0, &ps, &out.v, win);
                for (int y = 0; y < H; y++)
                    for (int x = 0; x < W; x++) {
                        int i = H - 1 - y;
                        float d = wc.depth[(size_t)i * W + x];
                        const float *s = &wc.rgba[((size_t)i * W + x) * 4];
                        // The expected pixel for the plain depth view; the branches below replace
                        // it for the other views. At W = 40 and split 0.5 the line takes columns
                        // 19 and 20, with the source on its left and depth on its right.
                        float want[4] = {d, d, d, 1};
                        if (view == DQ_VIEW_SPLIT && x < 19)
                            want[0] = s[0], want[1] = s[1], want[2] = s[2], want[3] = s[3];
                        else if (view == DQ_VIEW_SPLIT && x < 21)
                            want[0] = want[1] = want[2] = want[3] = 1;
                        else if (view == DQ_VIEW_ALPHA)
                            want[0] = s[0], want[1] = s[1], want[2] = s[2], want[3] = d;
                        if (view == DQ_VIEW_COLORED)
                            continue;  // checked below
                        for (int k = 0; k < comps; k++) {
                            // A single component carries the depth in the alpha view, which is
                            // entry 3 of the expected pixel. In the other views it is the first
                            // channel, so left of the split line it holds the source's red.
                            int src = comps == 1 ? (view == DQ_VIEW_ALPHA ? 3 : 0) : k;
                            ASSERT_NEAR(out.get(x, y, k), want[src], kTol[depth] * 1.01f + 1e-3f * (depth == 2))
                                << "view " << view << " " << kDepthNames[depth] << " comps "
                                << comps << " at " << x << "," << y << " ch " << k;
                        }
                    }
            }
}

TEST(DqWrite, SplitGeometry)
{
    const int W = 1920, H = 2;
    WriteCase wc = gradient(W, H);
    for (float &v : wc.rgba)
        v = 0.25f;
    // The Source begins at column 100 of the host plane. The split has to be measured from there
    // and not from column 0.
    const int x1 = 100;
    HostImage out(W, H, 4, DQ_DEPTH_FLOAT, 0, false, x1, 0);
    DepthPostSettings ps = post(DQ_VIEW_SPLIT);
    const int win[4] = {x1, 0, x1 + W, H};
    dq_write_output(wc.depth.data(), wc.rgba.data(), W, H, x1, 0, &ps, &out.v, win);
    std::string line;
    // W needs both red and alpha at 1, because the depth side is opaque too. The line is 4 columns
    // wide here, against 2 in the 40-pixel frame of the test above.
    for (int x = 955; x < 965; x++)
        line += out.get(x, 0, 3) == 1 && out.get(x, 0, 0) == 1 ? 'W'
                : out.get(x, 0, 0) == 0.25f                   ? 's'
                                                              : 'd';
    EXPECT_EQ(line, "sssWWWWddd");  // columns x1 + 958 .. x1 + 961

    // Split Position 0: the line at the left edge, its columns left of the
    // Source written as zeros when the window reaches them.
    HostImage wide(W + 4, H, 4, DQ_DEPTH_FLOAT, 0, false, x1 - 4, 0);
    // Centred on column 0, the 4-column line covers Source columns -2 to 1. Only 0 and 1 lie
    // inside the Source, so the image starting 4 columns further left shows four zeros, then two
    // white columns.
    ps.splitPos = 0;
    const int win2[4] = {x1 - 4, 0, x1 + W, H};
    dq_write_output(wc.depth.data(), wc.rgba.data(), W, H, x1, 0, &ps, &wide.v, win2);
    line.clear();
    for (int x = 0; x < 8; x++)
        line += wide.get(x, 0, 3) == 0 ? '0' : wide.get(x, 0, 0) == 1 ? 'W' : 'd';
    EXPECT_EQ(line, "0000WWdd");
}

TEST(DqWrite, ColoredPreviewAlphaViewAndBounds)
{
    const int W = 5, H = 1;
    WriteCase wc;
    wc.W = W;
    wc.H = H;
    wc.depth = {0, 0.25f, 0.5f, 0.875f, 1};
    wc.rgba.assign(20, 0.3f);
    const float want[5][3] = {{0.02f, 0.03f, 0.12f},
                              {0.20f, 0.10f, 0.48f},
                              {0.72f, 0.16f, 0.46f},
                              {0.99f, 0.735f, 0.44f},
                              {1.00f, 0.95f, 0.72f}};
    for (int invert : {0, 1}) {
        HostImage out(W, H, 4, DQ_DEPTH_FLOAT);
        DepthPostSettings ps = post(DQ_VIEW_COLORED);
        ps.invert = invert;
        // A copy, so the inverted values do not reach wc.depth, which the second round and the
        // checks further down still use.
        std::vector<float> d = wc.depth;
        if (invert)  // the depth arrives inverted; the preview undoes it
            for (float &v : d)
                v = 1 - v;
        const int win[4] = {0, 0, W, H};
        dq_write_output(d.data(), wc.rgba.data(), W, H, 0, 0, &ps, &out.v, win);
        for (int x = 0; x < W; x++) {
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(out.get(x, 0, k), want[x][k], 1e-5) << x << " invert " << invert;
            EXPECT_EQ(out.get(x, 0, 3), 1.0f);
        }
    }
    // 8-bit Source + Depth in Alpha: the source quantised back, alpha the depth.
    HostImage b(W, H, 4, DQ_DEPTH_BYTE);
    DepthPostSettings ps = post(DQ_VIEW_ALPHA);
    // The values are whole bytes divided by 255, the largest being 4 * 40 + 27 = 187. They must
    // therefore come back exactly, with no tolerance.
    std::vector<float> src(20);
    for (int x = 0; x < W; x++)
        for (int k = 0; k < 4; k++)
            src[x * 4 + k] = (float)(x * 40 + k * 9) / 255.0f;
    const int win[4] = {0, 0, W, H};
    dq_write_output(wc.depth.data(), src.data(), W, H, 0, 0, &ps, &b.v, win);
    for (int x = 0; x < W; x++) {
        for (int k = 0; k < 3; k++)
            EXPECT_EQ(b.px(x, 0)[k], x * 40 + k * 9);
        // The depth replaces the source's own alpha and is rounded to nearest: 0.25 * 255 + 0.5 =
        // 64.25 gives 64, and 0.5 gives 128.
        EXPECT_EQ(b.px(x, 0)[3], (int)(wc.depth[x] * 255 + 0.5f));
    }
    // Half: 1 is 0x3C00, 0.5 is 0x3800.
    HostImage h(W, H, 1, DQ_DEPTH_HALF);
    ps = post();
    dq_write_output(wc.depth.data(), src.data(), W, H, 0, 0, &ps, &h.v, win);
    uint16_t hv;
    memcpy(&hv, h.px(4, 0), 2);
    EXPECT_EQ(hv, 0x3c00);
    memcpy(&hv, h.px(2, 0), 2);
    EXPECT_EQ(hv, 0x3800);
    // An Output larger than the Source: zeros outside it; outside the window
    // nothing is touched.
    HostImage big(W + 4, 3, 4, DQ_DEPTH_FLOAT, 0, false, -2, -1);
    // Four bytes of 0x7f form a finite float, so the last check can compare with ==. A pattern
    // that reads as NaN would never equal itself.
    memset(big.mem.data(), 0x7f, big.mem.size());
    const int win2[4] = {-2, -1, W + 1, 2};  // the last column is outside
    dq_write_output(wc.depth.data(), src.data(), W, H, 0, 0, &ps, &big.v, win2);
    EXPECT_EQ(big.get(0, 0, 0), 0.0f);      // below and left of the Source
    EXPECT_EQ(big.get(1, 1, 3), 0.0f);      // left of it
    EXPECT_EQ(big.get(2 + 4, 1, 0), 1.0f);  // inside: depth 1
    EXPECT_EQ(big.get(2 + 4, 1, 3), 1.0f);
    EXPECT_EQ(big.get(2 + 3, 2, 1), 0.0f);  // above it
    float untouched;
    memset(&untouched, 0x7f, 4);
    EXPECT_EQ(big.get(W + 3, 1, 0), untouched);
}

// Row passes give the same bits on one worker as on many.
TEST(DqCore, SameResultForAnyWorkerCount)
{
    const int W = 300, H = 200, mw = 84, mh = 56;
    std::vector<float> rgba = dq_disc_rgba(W, H, 150, 100, 60);
    std::vector<float> depth((size_t)mw * mh);
    for (size_t i = 0; i < depth.size(); i++)
        depth[i] = (float)(i % 97) / 96.0f;
    DepthPostSettings ps = post();
    ps.edgeRefine = 0.7f;
    // The results ending in 1 come from one worker, those ending in 8 from eight. Each pair starts
    // with equal sizes, so the vector comparison at the end covers all elements.
    std::vector<float> t1((size_t)3 * mw * mh), t8 = t1, o1((size_t)W * H), o8 = o1,
                                                l1((size_t)mw * mh), l8 = l1;
    // Two textures with a pan and a noisy difference, so that many shifts
    // score close to the best one.
    const int sw = 924, sh = 518;
    std::vector<float> sa = texture(sw, sh), sb = texture(sw, sh, 9, -4);
    for (int y = 0; y < sh; y++)
        for (int x = 0; x < sw; x++) {
            // Noise computed from the pixel position with wrapping unsigned arithmetic, so it is
            // the same on each run. It adds between 0 and 0.05 to the second picture only.
            uint32_t n = (uint32_t)(x * 73856093u) ^ (uint32_t)(y * 19349663u);
            n = (n ^ (n >> 13)) * 0x5bd1e995u;
            sb[(size_t)y * sw + x] += 0.05f * (float)(n >> 24) / 255.0f;
        }
    // Raw depth with values that are not finite, in bands of the pool.
    std::vector<float> raw((size_t)sw * sh);
    for (size_t i = 0; i < raw.size(); i++)
        raw[i] = i % 1009 == 0 ? NAN : i % 2003 == 0 ? INFINITY : sa[i] * 9 + (float)(i % 7);
    // Entry 0 holds the result with one worker, entry 1 the result with eight.
    float pl[2], ph[2];
    int sx[2], sy[2];
    nr_pool_set_workers(1);
    dq_percentiles(raw.data(), raw.size(), &pl[0], &ph[0], 1, 99);
    dq_global_shift(sa.data(), sb.data(), sw, sh, sw / 12, &sx[0], &sy[0]);
    ASSERT_EQ(dq_model_input(rgba.data(), W, H, DQ_LOOK_LOG, mw, mh, t1.data()), 0);
    ASSERT_EQ(dq_upsample_refine(depth.data(), mw, mh, rgba.data(), W, H, 0, &ps, o1.data()), 0);
    dq_small_luma(rgba.data(), W, H, DQ_LOOK_LINEAR, mw, mh, l1.data());
    nr_pool_set_workers(8);
    ASSERT_EQ(dq_model_input(rgba.data(), W, H, DQ_LOOK_LOG, mw, mh, t8.data()), 0);
    ASSERT_EQ(dq_upsample_refine(depth.data(), mw, mh, rgba.data(), W, H, 0, &ps, o8.data()), 0);
    dq_small_luma(rgba.data(), W, H, DQ_LOOK_LINEAR, mw, mh, l8.data());
    dq_global_shift(sa.data(), sb.data(), sw, sh, sw / 12, &sx[1], &sy[1]);
    dq_percentiles(raw.data(), raw.size(), &pl[1], &ph[1], 1, 99);
    nr_pool_set_workers(0);
    // All comparisons between the two runs are exact: splitting the rows differently may not
    // change a single result, not even by rounding.
    EXPECT_EQ(pl[0], pl[1]);
    EXPECT_EQ(ph[0], ph[1]);
    EXPECT_LT(pl[0], ph[0]);
    // Equal answers could still both be wrong, so the shift is also checked against the pan that
    // was built in, 9 and -4.
    EXPECT_EQ(sx[0], 9);
    EXPECT_EQ(sy[0], -4);
    EXPECT_EQ(sx[1], sx[0]);
    EXPECT_EQ(sy[1], sy[0]);
    EXPECT_EQ(t1, t8);
    EXPECT_EQ(o1, o8);
    EXPECT_EQ(l1, l8);
}
