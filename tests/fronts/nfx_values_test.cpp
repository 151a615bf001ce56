// The front toolkit's float-to-integer conversions: no value a host may pass
// overflows them.
#include "narv_ofx.h"
#include "narv_ofx_rows.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <math.h>

TEST(NfxValues, ConversionsSaturate)
{
    struct Case {
        double v;
        int trunc, round;
    };
    const Case cases[] = {
        {0, 0, 0},
        {2.5, 2, 3},
        {-2.5, -2, -3},
        {2.49, 2, 2},
        {-0.4, 0, 0},
        {2147483646.6, 2147483646, INT_MAX},
        {2147483647.0, INT_MAX, INT_MAX},
        {-2147483648.0, INT_MIN, INT_MIN},
        {-2147483648.7, INT_MIN, INT_MIN},
        {1e300, INT_MAX, INT_MAX},
        {-1e300, INT_MIN, INT_MIN},
        {INFINITY, INT_MAX, INT_MAX},
        {-INFINITY, INT_MIN, INT_MIN},
        {NAN, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(nfx_sat_int(c.v), c.trunc) << c.v;
        EXPECT_EQ(nfx_round_int(c.v), c.round) << c.v;
    }
}

// A row that leaves out the colour / position default gets black, zero
// alpha and the origin: tables rely on it for every RGB, RGBA and 2D row
// written without one.
TEST(NfxValues, RowsWithoutAColourOrPositionDefaultStartAtZero)
{
    const NfxParam r = {"p", "P", "", nullptr, 0, 0, 0, 1, 0, 1, nullptr, 0};
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(r.def3[k], 0.0) << k;
    EXPECT_EQ(r.text, nullptr);
    EXPECT_EQ(r.flags, 0);
}
