/* Saturating conversions from floating point to integers, for values that may
 * come from a host unchecked (NaN, infinities, anything huge).  NaN gives 0;
 * a value beyond the target range gives the nearest end of it.  Plain C and
 * C++ (engines of every plug-in include it). */
#ifndef NR_SAT_H
#define NR_SAT_H

#include <stdint.h>

/* Truncates toward zero, as a cast does, into [INT32_MIN, INT32_MAX]. */
static inline int nr_sat_int(double v)
{
    if (!(v == v))
        return 0;
    if (v >= 2147483647.0)
        return 2147483647;
    if (v <= -2147483648.0)
        return -2147483647 - 1;
    return (int)v;
}

/* Truncates toward zero into [-2^62, 2^62]: a quarter of the 64-bit range,
 * so that a caller may add or subtract offsets of any int size without
 * overflow. */
static inline int64_t nr_sat_i64(double v)
{
    const double lim = 4611686018427387904.0; /* 2^62 */
    if (!(v == v))
        return 0;
    if (v >= lim)
        return (int64_t)1 << 62;
    if (v <= -lim)
        return -((int64_t)1 << 62);
    return (int64_t)v;
}

/* v clamped to [lo, hi]; NaN gives lo. */
static inline double nr_clamp_fin(double v, double lo, double hi)
{
    return v >= lo ? (v <= hi ? v : hi) : lo;
}

#endif
