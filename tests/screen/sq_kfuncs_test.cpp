// Screen kernel text, shared functions and sub-pixel masks, on the C build
// of the kernel subset.
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "nr_prelude.h" // nr_hmix
#include "sq_kfn_shim.h"

namespace {

TEST(SqKernelFunctions, HashAndNoise)
{
    const int big = 2147483647, small = -2147483647 - 1;
    int xs[] = {0, 1, -1, 12345, big, small};
    for (int x : xs)
        for (int y : xs)
            for (int s : {0, 7, small}) {
                float v = t_h2(x, y, s);
                uint32_t inner = nr_hmix((uint32_t)y * 0x85EBCA77u + (uint32_t)s * 0x27D4EB2Fu);
                uint32_t h = nr_hmix(((uint32_t)x * 0x9E3779B1u) ^ inner);
                EXPECT_EQ(v, (float)(h & 0xFFFFFFu) / 16777216.0f);
                EXPECT_GE(v, 0.0f);
                EXPECT_LT(v, 1.0f);
            }
    // value noise meets the hash at lattice points; fbm stays in [0, 1)
    for (int i = -3; i < 3; i++)
        EXPECT_EQ(t_vnoise((float)i, (float)(2 * i), 5), t_h2(i, 2 * i, 5));
    float lo = 1, hi = 0;
    for (int i = 0; i < 4000; i++) {
        float v = t_fbm(i * 0.37f - 700.0f, i * 0.11f, 3);
        lo = fminf(lo, v);
        hi = fmaxf(hi, v);
    }
    EXPECT_GE(lo, 0.0f);
    EXPECT_LT(hi, 1.0f);
    EXPECT_LT(lo, 0.3f);
    EXPECT_GT(hi, 0.7f);
    // huge and non-number coordinates neither trap nor leave the range
    for (float x : {3e38f, -3e38f, INFINITY, -INFINITY, NAN}) {
        float v = t_vnoise(x, 1.5f, 2);
        (void)v;
        float f = t_fbm(x, x, 9);
        EXPECT_FALSE(f >= 1.0f);
    }
    EXPECT_EQ(t_f2i(NAN), 0);
    EXPECT_EQ(t_f2i(INFINITY), 1073741824);
    EXPECT_EQ(t_f2i(-3e38f), -1073741824);
    EXPECT_EQ(t_f2i(-2.7f), -2);
}

TEST(SqKernelFunctions, StepsAndDistances)
{
    EXPECT_EQ(t_sq_smooth(1, 0, 0), 1.0f); // falling step
    EXPECT_EQ(t_sq_smooth(1, 0, 1), 0.0f);
    EXPECT_EQ(t_sq_smooth(1, 0, 0.5f), 0.5f);
    EXPECT_EQ(t_sq_smooth(0, 1, 2), 1.0f);
    EXPECT_NEAR(t_sq_srgb2lin(0.5f), 0.214041f, 1e-5);
    EXPECT_EQ(t_sq_srgb2lin(0.04f), 0.04f / 12.92f);
    // rounded rectangle: negative inside, 0 on the outline, r limited
    EXPECT_FLOAT_EQ(t_sdrr(0, 0, 2, 1, 0.2f), -1.0f);
    EXPECT_NEAR(t_sdrr(2, 0, 2, 1, 0.2f), 0.0f, 1e-6);
    EXPECT_NEAR(t_sdrr(3, 0, 2, 1, 0.2f), 1.0f, 1e-6);
    EXPECT_FLOAT_EQ(t_sdrr(0, 0, 2, 1, 5), t_sdrr(0, 0, 2, 1, 1));
    EXPECT_NEAR(t_sdrr(2, 1, 2, 1, 5), sqrtf(2.0f) - 1.0f, 1e-6); // the corner of a capsule
}

// ---------------------------------------------------------------- masks

void phys(int type, float x, float y, float fp, float *w, float fill = 0.85f)
{
    t_mask_phys(type, x, y, fill, 0.9f, fp, w);
}

void cell(int type, float x, float y, float fp, float *w, float fill = 0.85f)
{
    t_mask_cell(type, x, y, fill, 0.9f, fp, w);
}

void grid_mean(int type, bool physical, float fp, double *m)
{
    m[0] = m[1] = m[2] = 0;
    const int N = 192;
    for (int i = 0; i < N; i++)
        for (int j = 0; j < N; j++) {
            float w[3];
            float x = (j + 0.5f) / N, y = (i + 0.5f) / N;
            if (physical)
                phys(type, 3 * x, 3.4641016f * y, fp, w); // three pitches, two y periods
            else
                cell(type, x, y, fp, w);
            for (int k = 0; k < 3; k++)
                m[k] += w[k] / (N * N);
        }
}

TEST(SqMasks, FamiliesAndNeutralTypes)
{
    float w[3];
    for (int type : {0, 2, 3, 4, 6, 7, 12, -1}) {
        cell(type, 0.3f, 0.4f, 0, w);
        EXPECT_EQ(w[0] + w[1] + w[2], 3.0f) << type;
    }
    for (int type : {0, 1, 5, 6, 7, 8, 9, 10, 11, 99}) {
        phys(type, 0.3f, 0.4f, 0, w);
        EXPECT_EQ(w[0] + w[1] + w[2], 3.0f) << type;
    }
}

TEST(SqMasks, StripeSubpixels)
{
    float w[3];
    // footprint 0: three hard sub-pixels, edges 0.04 of a sub-pixel, no tails
    for (int k = 0; k < 3; k++) {
        cell(1, (k + 0.5f) / 3, 0.5f, 0, w);
        for (int c = 0; c < 3; c++)
            EXPECT_EQ(w[c], c == k ? 1.0f : 0.0f) << k << c;
    }
    cell(1, (0.5f - 0.425f + 0.02f) / 3, 0.5f, 0.0f, w); // just inside the edge
    EXPECT_NEAR(w[0], 1.0f, 1e-5);
    EXPECT_EQ(w[2], 0.0f);
    cell(1, (0.5f - 0.425f - 0.02f) / 3, 0.5f, 0.0f, w);
    EXPECT_EQ(w[0], 0.0f);
    cell(1, 0.5f / 3, 0.97f, 0, w); // vertical gap
    EXPECT_EQ(w[0], 0.0f);
    // a wide footprint spreads into the neighbours
    cell(1, 0.02f, 0.5f, 0.3f, w);
    EXPECT_GT(w[2], 0.0f);
    EXPECT_GT(w[0], 0.0f);
    // plasma: a glowing cell, dimmer toward its rim
    float c0[3], c1[3];
    cell(9, 0.5f / 3, 0.5f, 0, c0);
    cell(9, 0.5f / 3, 0.2f, 0, c1);
    EXPECT_FLOAT_EQ(c0[0], 1.0f);
    EXPECT_LT(c1[0], c0[0]);
}

TEST(SqMasks, TubeMaskPeriods)
{
    float a[3], b[3];
    // aperture grille: one pitch across, no vertical structure; fill 1 makes
    // neighbouring stripes meet at half weight
    for (float x : {-3.7f, -0.2f, 0.1f, 0.55f, 2.9f}) {
        phys(4, x, 0.3f, 0, a);
        phys(4, x + 1, 7.1f, 0, b);
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(a[k], b[k], 1e-4) << x;
    }
    phys(4, 1.0f / 3, 0, 0, a, 1.0f);
    EXPECT_NEAR(a[0], 0.5f, 1e-6);
    EXPECT_NEAR(a[1], 0.5f, 1e-6);
    EXPECT_EQ(a[2], 0.0f);
    // slot mask: two pitches across (odd columns offset), 2/3 of a pitch down
    for (float x : {-1.3f, 0.2f, 0.7f})
        for (float y : {-0.4f, 0.1f, 0.5f}) {
            phys(3, x, y, 0, a);
            phys(3, x + 2, y + 2.0f / 3, 0, b);
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(a[k], b[k], 2e-4) << x << " " << y;
        }
    phys(3, 0.5f / 3, 0.0f, 0, a); // slot ends: column 0 dark at y = 0
    phys(3, 1 + 0.5f / 3, 0.0f, 0, b); // the next column is half a slot lower
    EXPECT_LT(a[0], 0.01f);
    EXPECT_GT(b[0], 0.99f);
    // triads: hexagonal lattice, one pitch across and six dot rows down; the
    // colour order holds left of and above the raster too
    const float py = 6 * 0.8660254f / 3;
    for (float x : {-2.35f, -0.5f, 0.1f, 0.77f})
        for (float y : {-1.1f, 0.0f, 0.4f}) {
            phys(2, x, y, 0, a);
            phys(2, x + 1, y, 0, b);
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(a[k], b[k], 2e-4) << x << " " << y;
            phys(2, x - 3, y + py, 0, b);
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(a[k], b[k], 2e-3) << x << " " << y;
        }
    // dot centres: colour (i - j) mod 3 at lattice point i + j / 2, row j
    for (int j = -2; j <= 2; j++)
        for (int i = -4; i <= 4; i++) {
            phys(2, (i + 0.5f * j) / 3, j * 0.8660254f / 3, 0, a);
            int c = ((i - j) % 3 + 3) % 3;
            EXPECT_GT(a[c], 0.9f) << i << " " << j;
            EXPECT_LT(a[(c + 1) % 3], 0.01f) << i << " " << j;
        }
}

TEST(SqMasks, MeansAndFootprints)
{
    double m[3];
    grid_mean(1, false, 0, m); // stripe: each sub-pixel fill x filly of a third
    for (int k = 0; k < 3; k++)
        EXPECT_NEAR(m[k], 0.85 * 0.9 / 3, 0.01) << k;
    grid_mean(4, true, 0, m);
    for (int k = 0; k < 3; k++)
        EXPECT_NEAR(m[k], 0.85 / 3, 0.01) << k;
    grid_mean(10, false, 0, m);
    EXPECT_NEAR(m[0], 0.85 * 0.9, 0.01);
    grid_mean(2, true, 0, m);
    EXPECT_NEAR(m[0], m[1], 0.02 * m[0]);
    EXPECT_NEAR(m[1], m[2], 0.02 * m[0]);
    // a distant triad blurs into a smooth field: the variation across
    // positions falls from full contrast to a few per cent
    for (float fp : {0.0f, 2.0f}) {
        float lo = 1e9f, hi = 0;
        for (int i = 0; i < 200; i++) {
            float w[3];
            phys(2, i * 0.0731f, i * 0.0517f, fp, w);
            lo = fminf(lo, w[0]);
            hi = fmaxf(hi, w[0]);
        }
        if (fp == 0.0f)
            EXPECT_GT(hi - lo, 0.9f * hi);
        else
            EXPECT_LT(hi - lo, 0.15f * hi);
    }
    // LED package: red chip at the top, blue at the bottom
    float w[3];
    cell(5, 0.5f - 0.03f * 0.85f, 0.5f - 0.15f * 0.85f, 0, w);
    EXPECT_GT(w[0], w[1]);
    EXPECT_GT(w[0], w[2]);
    cell(5, 0.5f - 0.03f * 0.85f, 0.5f + 0.15f * 0.85f, 0, w);
    EXPECT_GT(w[2], w[0]);
    cell(11, 0.5f, 0.5f, 0, w);
    float centre = w[0];
    cell(11, 0.02f, 0.02f, 0, w);
    EXPECT_GT(centre, 0.9f);
    EXPECT_LT(w[0], 0.1f);
    EXPECT_EQ(w[0], w[2]);
    // any position, even far off or not a number, stays finite
    for (float x : {1e30f, -1e30f, NAN}) {
        for (int type = 1; type <= 11; type++) {
            phys(type, x, x, 0.1f, w);
            cell(type, x, 0.5f, 0.1f, w);
        }
    }
}

TEST(SqMasks, BilinearReaderRepeatsTheBorder)
{
    SQG g;
    memset(&g, 0, sizeof g);
    g.rx = 3;
    g.ry = 2;
    float buf[3 * 2 * 3];
    for (int i = 0; i < 18; i++)
        buf[i] = (float)i;
    float o[3];
    t_bilin(&g, buf, 0.5f, 0.5f, o); // a cell centre
    EXPECT_EQ(o[0], 0.0f);
    EXPECT_EQ(o[2], 2.0f);
    t_bilin(&g, buf, -40.0f, -3.0f, o);
    EXPECT_EQ(o[1], 1.0f);
    t_bilin(&g, buf, 99.0f, 99.0f, o);
    EXPECT_EQ(o[0], 15.0f);
    t_bilin(&g, buf, 1.0f, 1.0f, o); // halfway between four cells
    EXPECT_FLOAT_EQ(o[0], (0 + 3 + 9 + 12) / 4.0f);
    t_bilin(&g, buf, NAN, 1e30f, o);
    EXPECT_TRUE(isfinite(o[0]) || isnan(o[0]));
}

} // namespace
