// Housing plates: the embedded images, the decoder and the plate cache, the
// cache driven with small plates of the test's own.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "sq_hooks.h"
#include "sq_plates.h"

#include "sq_image_writer.h"

extern "C" const unsigned char kSqPlateData[];

namespace {

// A small RGB image whose pixel (x, y) channel c is a pattern of the seed.
std::vector<unsigned char> pattern(int w, int h, int seed)
{
    std::vector<unsigned char> px((size_t)w * h * 3);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < 3; c++)
                px[((size_t)y * w + x) * 3 + c] = (unsigned char)((x * 37 + y * 91 + c * 53 + seed * 17) & 255);
    return px;
}

// Plates of the test: rows, and their images back to back in one block.
struct Fixture {
    std::vector<unsigned char> data;
    std::vector<SQPlateInfo> rows;
    std::vector<std::vector<unsigned char>> src; // the lossless sources, 3 per plate

    void add(int W, int H, int w4, int h4, int seed, int claim_w = 0)
    {
        SQPlateInfo r;
        memset(&r, 0, sizeof r);
        r.id = "test";
        r.W = claim_w ? claim_w : W;
        r.H = H;
        r.w4 = w4;
        r.h4 = h4;
        int sizes[3][2] = {{W, H}, {W, H}, {w4, h4}};
        for (int k = 0; k < 3; k++) {
            std::vector<unsigned char> img = pattern(sizes[k][0], sizes[k][1], seed * 3 + k);
            std::vector<unsigned char> enc = k == 0 ? sq_test_jpeg(img.data(), sizes[k][0], sizes[k][1], 95)
                                                    : sq_test_png(img.data(), sizes[k][0], sizes[k][1]);
            r.img[k].offset = (uint32_t)data.size();
            r.img[k].size = (uint32_t)enc.size();
            data.insert(data.end(), enc.begin(), enc.end());
            src.push_back(img);
        }
        rows.push_back(r);
    }
    void install() { sq_plate_set_source(rows.data(), (int)rows.size(), data.data(), data.size()); }
};

class SqPlateCache : public ::testing::Test {
protected:
    Fixture fx;
    void SetUp() override
    {
        fx.add(10, 7, 2, 1, 0);
        fx.add(9, 9, 3, 3, 1);
        fx.add(4, 5, 1, 1, 2);
        fx.add(6, 6, 2, 2, 3);
        fx.add(8, 8, 2, 2, 4, 7); // claims 7 columns: refused
        fx.install();
    }
    void TearDown() override { sq_plate_set_source(nullptr, 0, nullptr, 0); }
};

TEST_F(SqPlateCache, ReferencesOnOneSlot)
{
    SQPlateHandout h;
    SQPlateSlot *a = sq_plate_acquire(3, 0, &h);
    SQPlateSlot *b = sq_plate_acquire(3, 1, &h);
    SQPlateSlot *c = sq_plate_acquire(3, 0, &h);
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(sq_plate_slot_refs(a), 3);
    EXPECT_EQ(sq_plate_slot_plate(a), 3);
    EXPECT_EQ(sq_plate_decode_count(), 1);
    sq_plate_release(a);
    sq_plate_release(a);
    sq_plate_release(a);
    EXPECT_EQ(sq_plate_slot_refs(a), 0);
    sq_plate_release(a);
    EXPECT_EQ(sq_plate_slot_refs(a), 0);
    sq_plate_release(nullptr);
}

TEST_F(SqPlateCache, EvictsTheLeastRecentlyAcquired)
{
    SQPlateHandout h;
    SQPlateSlot *s[3];
    for (int i = 0; i < 3; i++) {
        s[i] = sq_plate_acquire(i, 0, &h);
        ASSERT_TRUE(s[i]);
    }
    sq_plate_release(s[0]);
    // plate 0 used again: plate 1 is now the oldest
    SQPlateSlot *again = sq_plate_acquire(0, 0, &h);
    EXPECT_EQ(again, s[0]);
    for (SQPlateSlot *x : {s[0], s[1], s[2]})
        sq_plate_release(x);
    SQPlateSlot *n = sq_plate_acquire(3, 0, &h);
    EXPECT_EQ(n, s[1]);
    EXPECT_EQ(sq_plate_slot_plate(n), 3);
    EXPECT_EQ(sq_plate_decode_count(), 4);
    SQPlateSlot *hit = sq_plate_acquire(2, 0, &h); // still cached
    EXPECT_EQ(hit, s[2]);
    EXPECT_EQ(sq_plate_decode_count(), 4);
    sq_plate_release(n);
    sq_plate_release(hit);
}

TEST_F(SqPlateCache, AllSlotsBusy)
{
    SQPlateHandout h;
    SQPlateSlot *s[3];
    for (int i = 0; i < 3; i++)
        s[i] = sq_plate_acquire(i, 0, &h);
    SQPlateHandout before = h;
    EXPECT_EQ(sq_plate_acquire(3, 0, &h), nullptr);
    EXPECT_EQ(memcmp(&h, &before, sizeof h), 0);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(sq_plate_slot_plate(s[i]), i);
        EXPECT_EQ(sq_plate_slot_refs(s[i]), 1);
    }
    sq_plate_release(s[1]);
    SQPlateSlot *n = sq_plate_acquire(3, 0, &h);
    EXPECT_EQ(n, s[1]);
    sq_plate_release(n);
    sq_plate_release(s[0]);
    sq_plate_release(s[2]);
}

TEST_F(SqPlateCache, BadRequestsAndWrongSizes)
{
    SQPlateHandout h;
    EXPECT_EQ(sq_plate_acquire(-1, 0, &h), nullptr);
    EXPECT_EQ(sq_plate_acquire(5, 0, &h), nullptr);
    EXPECT_EQ(sq_plate_acquire(0, 0, nullptr), nullptr);
    // the claimed width differs from the image: refused, slot left empty, and
    // the next call decodes again
    EXPECT_EQ(sq_plate_acquire(4, 0, &h), nullptr);
    EXPECT_EQ(sq_plate_acquire(4, 0, &h), nullptr);
    EXPECT_EQ(sq_plate_decode_count(), 2);
    SQPlateSlot *s[3];
    for (int i = 0; i < 3; i++) {
        s[i] = sq_plate_acquire(i, 0, &h);
        ASSERT_TRUE(s[i]) << i; // all three slots were still free
    }
    for (SQPlateSlot *x : s)
        sq_plate_release(x);

    // data that is cut short or is not an image
    Fixture bad;
    bad.add(6, 6, 2, 2, 9);
    bad.rows[0].img[1].size += 1000; // past the end of the data
    bad.install();
    EXPECT_EQ(sq_plate_acquire(0, 0, &h), nullptr);
    EXPECT_EQ(sq_plate_decode(&bad.rows[0], 1, 3, 6, 6), nullptr);
    bad.data[bad.rows[0].img[2].offset] = 0; // no PNG signature any more
    bad.rows[0].img[1].size -= 1000;
    bad.install();
    EXPECT_EQ(sq_plate_acquire(0, 0, &h), nullptr);
    unsigned char *ok = sq_plate_decode(&bad.rows[0], 1, 3, 6, 6);
    EXPECT_NE(ok, nullptr);
    free(ok);
    EXPECT_EQ(sq_plate_decode(&bad.rows[0], 2, 3, 2, 2), nullptr);
}

TEST_F(SqPlateCache, LevelsPackBlockMeans)
{
    SQPlateHandout h;
    SQPlateSlot *s = sq_plate_acquire(0, 5, &h); // 10 x 7, quarter 2 x 1
    ASSERT_TRUE(s);
    EXPECT_EQ(h.level, 2);
    EXPECT_EQ(h.pw, 3);
    EXPECT_EQ(h.ph, 2);
    EXPECT_EQ(h.plw, 2);
    EXPECT_EQ(h.plh, 2);
    EXPECT_EQ(h.count, 2u * 3 * 2 + 2 * 2);
    const float *hi = h.planes;
    sq_plate_acquire(0, -1, &h);
    EXPECT_EQ(h.level, 0);
    EXPECT_EQ(h.pw, 10);
    EXPECT_EQ(h.ph, 7);
    EXPECT_NE(h.planes, hi);
    sq_plate_release(s);
    sq_plate_release(s);

    s = sq_plate_acquire(1, 1, &h); // 9 x 9, quarter 3 x 3, blocks of 2
    ASSERT_TRUE(s);
    EXPECT_EQ(h.pw, 5);
    EXPECT_EQ(h.ph, 5);
    EXPECT_EQ(h.plw, 2);
    EXPECT_EQ(h.plh, 2);
    unsigned char *col = sq_plate_decode(&fx.rows[1], 0, 3, 9, 9); // the JPEG as decoded
    ASSERT_TRUE(col);
    const std::vector<unsigned char> &ab = fx.src[1 * 3 + 1], &lo = fx.src[1 * 3 + 2];
    auto mean = [](const unsigned char *img, int w, int h, int bx, int by, int n, int c) {
        unsigned sum = 0, cnt = 0;
        for (int y = by; y < by + n && y < h; y++)
            for (int x = bx; x < bx + n && x < w; x++, cnt++)
                sum += img[((size_t)y * w + x) * 3 + c];
        return (sum + cnt / 2) / cnt;
    };
    for (int y = 0; y < 5; y++)
        for (int x = 0; x < 5; x++) {
            float wantA = (float)(mean(col, 9, 9, 2 * x, 2 * y, 2, 0) + 256 * mean(col, 9, 9, 2 * x, 2 * y, 2, 1) +
                                  65536 * mean(col, 9, 9, 2 * x, 2 * y, 2, 2));
            float wantB = (float)(mean(ab.data(), 9, 9, 2 * x, 2 * y, 2, 0) +
                                  256 * mean(ab.data(), 9, 9, 2 * x, 2 * y, 2, 1) +
                                  65536 * mean(ab.data(), 9, 9, 2 * x, 2 * y, 2, 2));
            EXPECT_EQ(h.planes[y * 5 + x], wantA) << x << " " << y;
            EXPECT_EQ(h.planes[25 + y * 5 + x], wantB) << x << " " << y;
        }
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 2; x++)
            EXPECT_EQ(h.planes[50 + y * 2 + x], (float)(mean(lo.data(), 3, 3, 2 * x, 2 * y, 2, 0) +
                                                       256 * mean(lo.data(), 3, 3, 2 * x, 2 * y, 2, 1)));
    free(col);
    sq_plate_release(s);

    s = sq_plate_acquire(2, 2, &h); // quarter 1 x 1: the last block repeats
    ASSERT_TRUE(s);
    EXPECT_EQ(h.plw, 2);
    EXPECT_EQ(h.plh, 2);
    const float *L = h.planes + 2 * h.pw * h.ph;
    float one = (float)(fx.src[2 * 3 + 2][0] + 256 * fx.src[2 * 3 + 2][1]);
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(L[k], one);
    sq_plate_release(s);
}

// ---------------------------------------------------------------- embedded plates

TEST(SqPlates, TableAndEmbeddedImages)
{
    EXPECT_EQ(sq_plate_count(), 10);
    EXPECT_EQ(sq_plate_info(10), nullptr);
    EXPECT_EQ(sq_plate_info(-1), nullptr);
    EXPECT_STREQ(sq_plate_info(0)->id, "wood_console");
    EXPECT_STREQ(sq_plate_info(5)->label, "Arcade Cabinet");
    EXPECT_EQ(sq_plate_info(5)->extend_bottom, 1);
    EXPECT_EQ(sq_plate_info(9)->kind, 2);
    uint32_t at = 0;
    for (int i = 0; i < 10; i++) {
        const SQPlateInfo *r = sq_plate_info(i);
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(r->img[k].offset, at) << i << " " << k; // back to back
            at += r->img[k].size;
        }
        int sz[3][2] = {{r->W, r->H}, {r->W, r->H}, {r->w4, r->h4}};
        unsigned char *img[3];
        for (int k = 0; k < 3; k++) {
            img[k] = sq_plate_decode(r, k, 3, sz[k][0], sz[k][1]);
            ASSERT_TRUE(img[k]) << i << " " << k;
        }
        EXPECT_EQ(sq_plate_decode(r, 0, 3, r->W + 1, r->H), nullptr);
        // the opening shows the screen, the body around it is opaque
        int cx = (int)((r->ax0 + r->ax1) / 2), cy = (int)((r->ay0 + r->ay1) / 2);
        const unsigned char *m = img[1] + ((size_t)cy * r->W + cx) * 3;
        EXPECT_EQ(m[0], 0) << i;
        EXPECT_EQ(m[1], 255) << i;
        EXPECT_GT(m[2], 0) << i; // some glass highlight
        int bx = (int)((r->ox0 + r->ax0) / 2);
        m = img[1] + ((size_t)cy * r->W + bx) * 3;
        EXPECT_EQ(m[0], 255) << i;
        EXPECT_EQ(m[1], 0) << i;
        EXPECT_EQ(m[2], 0) << i;
        // outside the device nothing
        m = img[1];
        EXPECT_EQ(m[0] + m[1] + m[2], 0) << i;
        // the bottom row is body where the device reaches the floor
        m = img[1] + ((size_t)(r->H - 1) * r->W + r->W / 2) * 3;
        EXPECT_EQ(m[0], r->extend_bottom ? 255 : 0) << i;
        // shadow below the device, glow next to the opening, B unused
        const unsigned char *l = img[2];
        int shadow = 0, glow = 0, blue = 0;
        for (size_t p = 0; p < (size_t)r->w4 * r->h4; p++) {
            shadow = l[3 * p] > shadow ? l[3 * p] : shadow;
            glow = l[3 * p + 1] > glow ? l[3 * p + 1] : glow;
            blue |= l[3 * p + 2];
        }
        EXPECT_GT(shadow, 100) << i;
        EXPECT_GT(glow, 150) << i;
        EXPECT_EQ(blue, 0) << i;
        for (unsigned char *p : img)
            free(p);
    }
}

TEST(SqPlates, EmbeddedFormats)
{
    // image 0 is a baseline JPEG (SOF0), images 1 and 2 are 8-bit RGB PNGs
    for (int i = 0; i < 10; i++) {
        const SQPlateInfo *r = sq_plate_info(i);
        const unsigned char *j = kSqPlateData + r->img[0].offset;
        ASSERT_EQ(j[0], 0xFF);
        ASSERT_EQ(j[1], 0xD8);
        bool sof0 = false, progressive = false;
        for (uint32_t k = 2; k + 1 < r->img[0].size; k++)
            if (j[k] == 0xFF) {
                sof0 |= j[k + 1] == 0xC0;
                progressive |= j[k + 1] == 0xC2;
            }
        EXPECT_TRUE(sof0) << i;
        EXPECT_FALSE(progressive) << i;
        for (int k = 1; k < 3; k++) {
            const unsigned char *p = kSqPlateData + r->img[k].offset;
            EXPECT_EQ(memcmp(p, "\x89PNG\r\n\x1a\n", 8), 0) << i;
            EXPECT_EQ(p[24], 8) << i;  // bit depth
            EXPECT_EQ(p[25], 2) << i;  // colour type RGB
        }
    }
}

// The cache's reset (what the bundle runs at unload) frees only the slots no
// render holds: a referenced slot keeps its planes until its last release,
// and is no longer handed out.
TEST_F(SqPlateCache, ResetKeepsReferencedSlots)
{
    SQPlateHandout h, hb;
    SQPlateSlot *a = sq_plate_acquire(1, 0, &h);
    SQPlateSlot *b = sq_plate_acquire(2, 0, &hb);
    ASSERT_TRUE(a && b);
    sq_plate_release(b);
    std::vector<float> keep(h.planes, h.planes + h.count);
    sq_plate_cache_reset();
    EXPECT_EQ(sq_plate_slot_refs(a), 1);
    EXPECT_EQ(sq_plate_slot_plate(a), 1);
    EXPECT_EQ(memcmp(h.planes, keep.data(), keep.size() * sizeof(float)), 0);
    EXPECT_EQ(sq_plate_slot_plate(b), -1); // unreferenced: freed
    // the kept slot is not found again: plate 1 decodes into another slot
    SQPlateHandout h2;
    SQPlateSlot *c = sq_plate_acquire(1, 0, &h2);
    ASSERT_TRUE(c);
    EXPECT_NE(c, a);
    EXPECT_EQ(sq_plate_decode_count(), 1);
    EXPECT_EQ(memcmp(h2.planes, keep.data(), keep.size() * sizeof(float)), 0);
    sq_plate_release(a); // the last reference: now it goes
    EXPECT_EQ(sq_plate_slot_refs(a), 0);
    EXPECT_EQ(sq_plate_slot_plate(a), -1);
    SQPlateSlot *d = sq_plate_acquire(3, 0, &h2); // and its slot is free again
    EXPECT_TRUE(d);
    sq_plate_release(c);
    sq_plate_release(d);
}

TEST(SqPlates, ResetKeepsAnEmbeddedPlateInUse)
{
    sq_plate_cache_reset();
    SQPlateHandout h;
    SQPlateSlot *s = sq_plate_acquire(0, 2, &h);
    ASSERT_TRUE(s);
    std::vector<float> keep(h.planes, h.planes + h.count);
    sq_plate_cache_reset();
    EXPECT_EQ(sq_plate_slot_refs(s), 1);
    EXPECT_EQ(memcmp(h.planes, keep.data(), keep.size() * sizeof(float)), 0);
    sq_plate_release(s);
    sq_plate_cache_reset();
}

TEST(SqPlates, EmbeddedLevelSizes)
{
    sq_plate_cache_reset();
    SQPlateHandout h;
    SQPlateSlot *s = sq_plate_acquire(0, 2, &h);
    ASSERT_TRUE(s);
    EXPECT_EQ(h.pw, 535);
    EXPECT_EQ(h.ph, 460);
    EXPECT_EQ(h.plw, 134);
    EXPECT_EQ(h.plh, 115);
    EXPECT_EQ(h.count, 2u * 535 * 460 + 134 * 115);
    for (uint64_t k = 0; k < h.count; k++)
        ASSERT_LT(h.planes[k], 16777216.0f);
    sq_plate_release(s);
    s = sq_plate_acquire(5, 0, &h);
    ASSERT_TRUE(s);
    EXPECT_EQ(h.pw, 1993);
    EXPECT_EQ(h.ph, 3568);
    EXPECT_EQ(h.plw, 498);
    EXPECT_EQ(h.plh, 892);
    sq_plate_release(s);
    sq_plate_cache_reset();
}

} // namespace
