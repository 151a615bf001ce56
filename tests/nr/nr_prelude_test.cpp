// Kernel prelude helpers on the host side: the integer hash and wrap rules.
// (The C build of the fixture text checks the same hash from C.)
#include "nr_prelude.h"

#include <gtest/gtest.h>
#include <limits.h>

namespace {

TEST(Prelude, HashWrapsIn32Bits)
{
    struct Case {
        NR_U32 in, out;
    };
    // Values of the five mixing steps taken modulo 2^32.
    const Case cases[] = {
        {0u, 0u},
        {1u, 0x688990c0u},
        {2u, 0xd1132181u},
        {0x12345678u, 0xf5e71c96u},
        {0x80000000u, 0xcc4b4124u},
        {0xffffffffu, 0x6768824au},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.out, nr_hmix(c.in)) << std::hex << c.in;
}

TEST(Prelude, IntegerHelpers)
{
    struct Wrap {
        int v, n, want;
    };
    const Wrap wraps[] = {
        {-1, 5, 4}, {-5, 5, 0}, {7, 5, 2}, {0, 5, 0}, {4, 5, 4}, {-6, 5, 4},
        {INT_MIN, 5, 2}, {INT_MAX, 5, 2}, {3, 1, 0},
        {3, 0, 0}, {-3, 0, 0},           // n = 0 is defined, never a trap
        {INT_MIN, -1, 0}, {5, -1, 0},    // nor the one overflowing division
        {7, -5, 2}, {-7, -5, -7},        // a negative n: remainder, plus n when negative
    };
    for (const Wrap &w : wraps)
        EXPECT_EQ(w.want, nr_wrapi(w.v, w.n)) << w.v << " wrap " << w.n;

    EXPECT_EQ(5, nr_absi(-5));
    EXPECT_EQ(5, nr_absi(5));
    EXPECT_EQ(INT_MAX, nr_absi(-INT_MAX));
    EXPECT_EQ(INT_MIN, nr_absi(INT_MIN));  // wraps as the GPU's int would

    EXPECT_EQ(2, nr_clampi(1, 2, 4));
    EXPECT_EQ(4, nr_clampi(9, 2, 4));
    EXPECT_EQ(3, nr_clampi(3, 2, 4));
    EXPECT_EQ(0.0f, nr_clampf(-1.0f, 0.0f, 1.0f));
    EXPECT_EQ(1.0f, nr_clampf(2.0f, 0.0f, 1.0f));
    EXPECT_EQ(0.25f, nr_clampf(0.25f, 0.0f, 1.0f));
    EXPECT_EQ(2.0f, nr_floor(2.5f));
    EXPECT_EQ(3.0f, nr_round(2.5f));
    EXPECT_EQ(128u, sizeof(NRA));
}

}  // namespace
