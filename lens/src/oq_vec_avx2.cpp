// NARV Lens 5.1: the AVX2 + FMA build of the vector road (oq_vec.h), on
// Highway's maths templates with static dispatch.  This file includes no
// engine header with inline functions of its own: everything here is built
// for AVX2, and an inline function shared with the plain build could
// otherwise stand in for the plain copy on a processor without AVX2.
// Every sum and product is written out (no contraction into FMA), so the
// only differences from the plain road are those of the sines, cosines,
// logarithms and exponentials.  Those are evaluated on double lanes and
// rounded to float: the result is then the C library's float result but
// for about one value in a hundred (sines and cosines) or in a thousand
// (powers), which is one unit in the last place away.  (The flare layers'
// gates and the highlight expansion make a picture sensitive to single
// units in the last place; float lanes would move every other value.)
#include <math.h>
#include <string.h>

#include <immintrin.h>

#include <hwy/highway.h>
#include <hwy/contrib/math/math-inl.h>

#include "oq_vec.h"

namespace {

namespace hn = hwy::HWY_NAMESPACE;
using D = hn::Full256<float>;
using V = hn::Vec<D>;
using DD = hn::Full256<double>;
using VD = hn::Vec<DD>;
using DH = hn::Full128<float>;
enum { N = 8 };

// The eight floats of x as two vectors of four doubles, and back.
void widen(V x, VD *lo, VD *hi)
{
    const DD dd;
    const DH dh;
    *lo = hn::PromoteTo(dd, hn::LowerHalf(dh, x));
    *hi = hn::PromoteTo(dd, hn::UpperHalf(dh, x));
}

V narrow(VD lo, VD hi)
{
    const D d;
    const DH dh;
    return hn::Combine(d, hn::DemoteTo(dh, hi), hn::DemoteTo(dh, lo));
}

V cos8(V x)
{
    const DD dd;
    VD lo, hi;
    widen(x, &lo, &hi);
    return narrow(hn::Cos(dd, lo), hn::Cos(dd, hi));
}

V sin8(V x)
{
    const DD dd;
    VD lo, hi;
    widen(x, &lo, &hi);
    return narrow(hn::Sin(dd, lo), hn::Sin(dd, hi));
}

// The sine and cosine of four doubles from one reduction: k = the nearest
// integer to |x| / (pi / 2), r = |x| - k pi / 2 in extended precision (the
// parts of pi / 2 Highway's cosine reduces with; the first product and
// difference are exact), then the Taylor series of both on |r| <= pi / 4,
// to x^17 and x^16, whose first omitted terms stay below 1e-19, and the
// quadrant of k.  Both come out within about one unit in the last place of
// a double, as the library's sine and cosine do, so rounded to float they
// are the same floats but where a value lies within about 1e-15 of the
// midpoint between two floats.
HWY_INLINE void sincos4(VD x, VD *cs, VD *sn)
{
    const DD dd;
    const hn::RebindToSigned<DD> di;
    const VD ax = hn::Abs(x);  // the sine takes x's sign back at the end
    const VD k = hn::Round(hn::Mul(ax, hn::Set(dd, 0.63661977236758134308)));
    VD r = hn::MulAdd(k, hn::Set(dd, -0.5 * 3.1415926218032836914), ax);
    r = hn::MulAdd(k, hn::Set(dd, -0.5 * 3.1786509424591713469e-8), r);
    r = hn::MulAdd(k, hn::Set(dd, -0.5 * 1.2246467864107188502e-16), r);
    r = hn::MulAdd(k, hn::Set(dd, -0.5 * 1.2736634327021899816e-24), r);
    const VD z = hn::Mul(r, r);
    // sin r = r + r z (-1/3! + z (1/5! - ...)), cos r = 1 + z (-1/2! + z (1/4! - ...))
    VD ps = hn::Set(dd, 1.0 / 355687428096000.0);
    ps = hn::MulAdd(ps, z, hn::Set(dd, -1.0 / 1307674368000.0));
    ps = hn::MulAdd(ps, z, hn::Set(dd, 1.0 / 6227020800.0));
    ps = hn::MulAdd(ps, z, hn::Set(dd, -1.0 / 39916800.0));
    ps = hn::MulAdd(ps, z, hn::Set(dd, 1.0 / 362880.0));
    ps = hn::MulAdd(ps, z, hn::Set(dd, -1.0 / 5040.0));
    ps = hn::MulAdd(ps, z, hn::Set(dd, 1.0 / 120.0));
    ps = hn::MulAdd(ps, z, hn::Set(dd, -1.0 / 6.0));
    const VD s = hn::MulAdd(hn::Mul(ps, z), r, r);
    VD pc = hn::Set(dd, 1.0 / 20922789888000.0);
    pc = hn::MulAdd(pc, z, hn::Set(dd, -1.0 / 87178291200.0));
    pc = hn::MulAdd(pc, z, hn::Set(dd, 1.0 / 479001600.0));
    pc = hn::MulAdd(pc, z, hn::Set(dd, -1.0 / 3628800.0));
    pc = hn::MulAdd(pc, z, hn::Set(dd, 1.0 / 40320.0));
    pc = hn::MulAdd(pc, z, hn::Set(dd, -1.0 / 720.0));
    pc = hn::MulAdd(pc, z, hn::Set(dd, 1.0 / 24.0));
    pc = hn::MulAdd(pc, z, hn::Set(dd, -0.5));
    const VD c = hn::MulAdd(pc, z, hn::Set(dd, 1.0));
    // The low bits of k + 1.5 * 2^52 are k's.
    const auto ki = hn::BitCast(di, hn::Add(k, hn::Set(dd, 6755399441055744.0)));
    const auto sign = hn::Set(di, (int64_t)0x8000000000000000ull);
    const auto odd = hn::RebindMask(dd, hn::TestBit(ki, hn::Set(di, 1)));
    const VD sgs = hn::BitCast(dd, hn::And(hn::ShiftLeft<62>(ki), sign));
    const VD sgc = hn::BitCast(dd, hn::And(hn::ShiftLeft<62>(hn::Add(ki, hn::Set(di, 1))), sign));
    *sn = hn::Xor(hn::IfThenElse(odd, c, s), hn::Xor(sgs, hn::Xor(x, ax)));
    *cs = hn::Xor(hn::IfThenElse(odd, s, c), sgc);
}

// The same for |x| <= 1/16 (the swirl's angles): no reduction, and the
// series only as far as their first omitted terms stay below 1e-19 of the
// value there (to x^9 and x^8; with `tiny`, for |x| <= 1/64, to x^7 and
// x^6), the terms summed in the same order as above.
template <bool tiny>
HWY_INLINE void sincos4_small(VD x, VD *cs, VD *sn)
{
    const DD dd;
    const VD ax = hn::Abs(x);  // the sine takes x's sign back at the end
    const VD z = hn::Mul(ax, ax);
    VD ps = hn::Set(dd, tiny ? -1.0 / 5040.0 : 1.0 / 362880.0);
    if (!tiny)
        ps = hn::MulAdd(ps, z, hn::Set(dd, -1.0 / 5040.0));
    ps = hn::MulAdd(ps, z, hn::Set(dd, 1.0 / 120.0));
    ps = hn::MulAdd(ps, z, hn::Set(dd, -1.0 / 6.0));
    *sn = hn::Xor(hn::MulAdd(hn::Mul(ps, z), ax, ax), hn::Xor(x, ax));
    VD pc = hn::Set(dd, tiny ? -1.0 / 720.0 : 1.0 / 40320.0);
    if (!tiny)
        pc = hn::MulAdd(pc, z, hn::Set(dd, -1.0 / 720.0));
    pc = hn::MulAdd(pc, z, hn::Set(dd, 1.0 / 24.0));
    pc = hn::MulAdd(pc, z, hn::Set(dd, -0.5));
    *cs = hn::MulAdd(pc, z, hn::Set(dd, 1.0));
}

// The sines and cosines of eight values; beyond |x| = 8192 (never reached by
// the stages' angles) or for a value that is not finite, the C library's.
HWY_INLINE void sincos8(const float *x, float *cs, float *sn)
{
    const D d;
    const V v = hn::LoadU(d, x);
    const V a = hn::Abs(v);
    VD lo, hi, clo, slo, chi, shi;
    if (hn::AllTrue(d, hn::Le(a, hn::Set(d, 0.015625f)))) {
        widen(v, &lo, &hi);
        sincos4_small<true>(lo, &clo, &slo);
        sincos4_small<true>(hi, &chi, &shi);
    } else if (hn::AllTrue(d, hn::Le(a, hn::Set(d, 0.0625f)))) {
        widen(v, &lo, &hi);
        sincos4_small<false>(lo, &clo, &slo);
        sincos4_small<false>(hi, &chi, &shi);
    } else if (hn::AllTrue(d, hn::Le(a, hn::Set(d, 8192.0f)))) {
        widen(v, &lo, &hi);
        sincos4(lo, &clo, &slo);
        sincos4(hi, &chi, &shi);
    } else {
        for (int i = 0; i < N; i++) {
            cs[i] = cosf(x[i]);
            sn[i] = sinf(x[i]);
        }
        return;
    }
    hn::StoreU(narrow(clo, chi), d, cs);
    hn::StoreU(narrow(slo, shi), d, sn);
}

void v_sincos(int n, const float *th, float *cs, float *sn)
{
    int i = 0;
    for (; i + N <= n; i += N)
        sincos8(th + i, cs + i, sn + i);
    if (i < n) {
        float t[N] = {0}, c[N], s[N];
        memcpy(t, th + i, (size_t)(n - i) * sizeof(float));
        sincos8(t, c, s);
        memcpy(cs + i, c, (size_t)(n - i) * sizeof(float));
        memcpy(sn + i, s, (size_t)(n - i) * sizeof(float));
    }
}

// x^y for x > 0 (any x for the lanes the caller then replaces): exp(y log x)
// in double, with x = +inf giving +inf and x = 1 giving 1 exactly.
V pow_pos_exact(D d, V x, float y)
{
    const DD dd;
    VD lo, hi;
    widen(x, &lo, &hi);
    const VD yd = hn::Set(dd, (double)y);
    V r = narrow(hn::Exp(dd, hn::Mul(yd, hn::Log(dd, lo))), hn::Exp(dd, hn::Mul(yd, hn::Log(dd, hi))));
    r = hn::IfThenElse(hn::Eq(x, hn::Set(d, 1.0f)), hn::Set(d, 1.0f), r);
    return hn::IfThenElse(hn::Eq(x, hn::Set(d, INFINITY)), hn::Set(d, INFINITY), r);
}

// The tables of the quick power: log2 and reciprocal of the 128 centres
// 1 + (i + 0.5) / 128 of the mantissa's intervals, and 2^(j / 64).  Made on
// the first use, on this road only.
struct PowTables {
    double invc[128], logc[128], exp2j[64];
    PowTables()
    {
        for (int i = 0; i < 128; i++) {
            const double c = 1.0 + (i + 0.5) / 128.0;
            invc[i] = 1.0 / c;
            logc[i] = log2(c);
        }
        for (int j = 0; j < 64; j++)
            exp2j[j] = exp2(j / 64.0);
    }
};

const PowTables &pow_tables()
{
    static const PowTables t;
    return t;
}

// x^y of four positive finite doubles (the floats widened; any other lane
// gives some finite value), within about 1e-13 of the true value: log2 x
// from the mantissa's interval (its centre c from a table, the rest
// log2(1 + r) with r = m / c - 1, |r| < 1/255, as a series to r^6), and 2^t
// from t's nearest 64th (a table) and a series to f^5 of the rest
// (|f| <= 1/128).
VD pow4_quick(VD a, VD yd, const PowTables &T)
{
    const DD dd;
    const hn::RebindToSigned<DD> di;
    const auto bits = hn::BitCast(di, a);
    const auto idx = hn::And(hn::ShiftRight<45>(bits), hn::Set(di, 127));
    const VD m = hn::BitCast(dd, hn::Or(hn::And(bits, hn::Set(di, 0x000FFFFFFFFFFFFFll)),
                                        hn::Set(di, 0x3FF0000000000000ll)));
    // The exponent, 0 .. 2047 (a positive lane's), as a double.
    const VD e = hn::Sub(hn::BitCast(dd, hn::Or(hn::ShiftRight<52>(bits),
                                                hn::Set(di, 0x4330000000000000ll))),
                         hn::Set(dd, 4503599627370496.0 + 1023.0));
    const VD r = hn::MulAdd(m, hn::GatherIndex(dd, T.invc, idx), hn::Set(dd, -1.0));
    const double il2 = 1.4426950408889634074;  // 1 / ln 2
    VD p = hn::Set(dd, -il2 / 6.0);
    p = hn::MulAdd(p, r, hn::Set(dd, il2 / 5.0));
    p = hn::MulAdd(p, r, hn::Set(dd, -il2 / 4.0));
    p = hn::MulAdd(p, r, hn::Set(dd, il2 / 3.0));
    p = hn::MulAdd(p, r, hn::Set(dd, -il2 / 2.0));
    p = hn::MulAdd(p, r, hn::Set(dd, il2));
    const VD l2 = hn::MulAdd(p, r, hn::Add(e, hn::GatherIndex(dd, T.logc, idx)));
    const VD t = hn::Mul(yd, l2);
    const VD k = hn::Round(hn::Mul(t, hn::Set(dd, 64.0)));
    const VD f = hn::MulAdd(k, hn::Set(dd, -1.0 / 64.0), t);
    const double ln2 = 0.69314718055994530942;
    VD q = hn::Set(dd, ln2 * ln2 * ln2 * ln2 * ln2 / 120.0);
    q = hn::MulAdd(q, f, hn::Set(dd, ln2 * ln2 * ln2 * ln2 / 24.0));
    q = hn::MulAdd(q, f, hn::Set(dd, ln2 * ln2 * ln2 / 6.0));
    q = hn::MulAdd(q, f, hn::Set(dd, ln2 * ln2 / 2.0));
    q = hn::MulAdd(q, f, hn::Set(dd, ln2));
    q = hn::MulAdd(q, f, hn::Set(dd, 1.0));
    // The low bits of k + 1.5 * 2^52 are k's: its 64th in the table, the
    // rest k >> 6 added to the exponent field.
    const auto ki = hn::BitCast(di, hn::Add(k, hn::Set(dd, 6755399441055744.0)));
    const VD tj = hn::GatherIndex(dd, T.exp2j, hn::And(ki, hn::Set(di, 63)));
    const auto sc = hn::ShiftLeft<46>(hn::And(ki, hn::Set(di, ~63ll)));
    return hn::Mul(hn::BitCast(dd, hn::Add(hn::BitCast(di, tj), sc)), q);
}

// pow_pos_exact's floats, quicker.  The exact road's double is within about
// 1e-13 of the true power, the quick one too; where every double within
// 2^-40 (relative) of the quick one rounds to the same float, that float is
// the exact road's (every positive float checked, both curves' powers).
// Where a lane is not sure (a power almost halfway between two floats, about
// one value in 40000), the eight take the exact road.
V pow_pos(D d, V x, float y, const PowTables &T)
{
    const DD dd;
    VD lo, hi;
    widen(x, &lo, &hi);
    const VD yd = hn::Set(dd, (double)y);
    const VD a = pow4_quick(lo, yd, T), b = pow4_quick(hi, yd, T);
    const VD dn = hn::Set(dd, 1.0 - 0x1p-40), up = hn::Set(dd, 1.0 + 0x1p-40);
    const V r0 = narrow(hn::Mul(a, dn), hn::Mul(b, dn));
    const V r1 = narrow(hn::Mul(a, up), hn::Mul(b, up));
    // Lanes the caller replaces, or that the exact road sets itself (0 and
    // below, 1, infinity and NaN), need no check.
    const auto open = hn::And(hn::Gt(x, hn::Zero(d)), hn::Lt(x, hn::Set(d, INFINITY)));
    if (!hn::AllFalse(d, hn::And(open, hn::Ne(r0, r1))))
        return pow_pos_exact(d, x, y);
    V r = hn::IfThenElse(hn::Eq(x, hn::Set(d, 1.0f)), hn::Set(d, 1.0f), r0);
    return hn::IfThenElse(hn::Eq(x, hn::Set(d, INFINITY)), hn::Set(d, INFINITY), r);
}

// A row of values through f, eight at a time, the tail padded with zeros.
template <class F>
void rows8(int n, float *v, F f)
{
    const D d;
    int i = 0;
    for (; i + N <= n; i += N)
        hn::StoreU(f(d, hn::LoadU(d, v + i)), d, v + i);
    if (i < n) {
        float t[N] = {0};
        memcpy(t, v + i, (size_t)(n - i) * sizeof(float));
        hn::StoreU(f(d, hn::LoadU(d, t)), d, t);
        memcpy(v + i, t, (size_t)(n - i) * sizeof(float));
    }
}

// Curve 1 over a row: a power of y above 0, held below the float maximum;
// 0 and below, and NaN, as they are.
void pow_row(int n, float *v, float y)
{
    const PowTables &T = pow_tables();
    rows8(n, v, [y, &T](D d, V x) {
        const V p = hn::Min(pow_pos(d, x, y, T), hn::Set(d, 3.40282347e38f));
        return hn::IfThenElse(hn::Gt(x, hn::Zero(d)), p, x);
    });
}

// The decode curve (1: a power of 2.4) and the output curve (1: of 1 / 2.4).
int v_dec(int curve, int n, float *v)
{
    if (curve == 1)
        pow_row(n, v, 2.4f);
    return curve == 0 || curve == 1;
}

int v_enc(int curve, int n, float *v)
{
    if (curve == 1)
        pow_row(n, v, 1.0f / 2.4f);
    return curve == 0 || curve == 1;
}

// The aperture polygon's scale at the angles phi (a round pupil: 1).  The
// remainder of phi + rot + 100 seg by seg is exact as the C library's where
// the quotient's integer part is right; beside a polygon corner, where it
// may be one off, the result is moved back into [0, seg).
V polyscale(D d, int blades, float seg, float rot, float pc, float round, V phi)
{
    if (blades < 3)
        return hn::Set(d, 1.0f);
    const V vs = hn::Set(d, seg);
    const V v = hn::Add(hn::Add(phi, hn::Set(d, rot)), hn::Set(d, 100.0f * seg));
    const V q = hn::Trunc(hn::Div(v, vs));
    V m = hn::NegMulAdd(q, vs, v);
    m = hn::IfThenElse(hn::Lt(m, hn::Zero(d)), hn::Add(m, vs), m);
    m = hn::IfThenElse(hn::Ge(m, vs), hn::Sub(m, vs), m);
    const V a = hn::Sub(m, hn::Mul(hn::Set(d, 0.5f), vs));
    const V p = hn::Div(hn::Set(d, pc), cos8(a));
    return hn::Add(p, hn::Mul(hn::Sub(hn::Set(d, 1.0f), p), hn::Set(d, round)));
}

void pupil8(const OqDofPupil *P, int i0, float *u, float *sx, float *sy)
{
    const D d;
    const V i = hn::ConvertTo(d, hn::Iota(hn::Full256<int32_t>(), i0));
    const V rho = hn::Sqrt(hn::Div(hn::Add(i, hn::Set(d, P->ign2)), hn::Set(d, (float)P->nT)));
    const V phi = hn::Add(hn::Mul(hn::Set(d, 2.39996323f), i), hn::Set(d, P->rot));
    V scale = polyscale(d, P->blades, P->seg, P->prot, P->pc, P->round, phi);
    if (P->mix) {
        const V sc2 = polyscale(d, P->blades2, P->seg2, P->prot2, P->pc2, P->round2, phi);
        scale = hn::Add(scale, hn::Mul(hn::Sub(sc2, scale), hn::Set(d, P->shapeMix)));
    }
    const V uu = hn::Mul(rho, scale);
    hn::StoreU(uu, d, u);
    hn::StoreU(hn::Mul(uu, cos8(phi)), d, sx);
    hn::StoreU(hn::Mul(uu, sin8(phi)), d, sy);
}

void v_dof_pupil(const OqDofPupil *p, int i0, int n, float *u, float *sx, float *sy)
{
    int i = 0;
    for (; i + N <= n; i += N)
        pupil8(p, i0 + i, u + i, sx + i, sy + i);
    if (i < n) {
        float a[N], b[N], c[N];
        pupil8(p, i0 + i, a, b, c);
        memcpy(u + i, a, (size_t)(n - i) * sizeof(float));
        memcpy(sx + i, b, (size_t)(n - i) * sizeof(float));
        memcpy(sy + i, c, (size_t)(n - i) * sizeof(float));
    }
}

// ---- box passes ----
//
// Each lane keeps one value's running sum in double, with the plain pass's
// operations in its order (start from 0, add the window in order, then per
// step store the sum times the reciprocal as a float and add the entering
// value less the leaving one), so every value is the plain pass's.

// A pixel's three floats (and the float after them, a lane never stored) as
// four doubles.  The last pixel of a row is read from a copy (last), so no
// float past the image is read.
VD px4(const float *p)
{
    return hn::PromoteTo(DD(), hn::LoadU(DH(), p));
}

// R neighbouring rows of a box pass along rows at once: their sums are
// independent, so the additions of one row wait less on each other.
template <int R>
void box_rows_n(const float *const *in, float *const *out, int w, int r, VD inv)
{
    const DD dd;
    const DH dh;
    VD sum[R], last[R];
    for (int j = 0; j < R; j++) {
        sum[j] = hn::Zero(dd);
        float t[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        memcpy(t, in[j] + (w - 1) * 3, 3 * sizeof(float));
        last[j] = px4(t);
    }
    for (int k = -r; k <= r; k++) {
        const int c = k < 0 ? 0 : (k >= w ? w - 1 : k);
        for (int j = 0; j < R; j++)
            sum[j] = hn::Add(sum[j], c == w - 1 ? last[j] : px4(in[j] + c * 3));
    }
    for (int i = 0; i < w; i++) {
        const int add = i + r + 1 >= w ? w - 1 : i + r + 1;
        const int sub = i - r < 0 ? 0 : i - r;
        for (int j = 0; j < R; j++) {
            const hn::Vec<DH> o = hn::DemoteTo(dh, hn::Mul(sum[j], inv));
            if (i + 1 < w) {
                // The fourth float is the next pixel's, stored over next.
                hn::StoreU(o, dh, out[j] + i * 3);
            } else {
                float t[4];
                hn::StoreU(o, dh, t);
                memcpy(out[j] + i * 3, t, 3 * sizeof(float));
            }
            const VD a = add == w - 1 ? last[j] : px4(in[j] + add * 3);
            const VD b = sub == w - 1 ? last[j] : px4(in[j] + sub * 3);
            sum[j] = hn::Add(sum[j], hn::Sub(a, b));
        }
    }
}

void v_box_rows(const float *in, float *out, int w, int y0, int y1, int r)
{
    const VD inv = hn::Set(DD(), 1.0 / (double)(2 * r + 1));
    const long rs = (long)w * 3;
    int y = y0;
    for (; y + 1 < y1; y += 2) {
        const float *ip[2] = {in + y * rs, in + (y + 1) * rs};
        float *op[2] = {out + y * rs, out + (y + 1) * rs};
        box_rows_n<2>(ip, op, w, r, inv);
    }
    if (y < y1) {
        const float *ip[1] = {in + y * rs};
        float *op[1] = {out + y * rs};
        box_rows_n<1>(ip, op, w, r, inv);
    }
}

// A strip of m neighbouring float columns (at most G), row by row: the sums
// of eight columns at a time in lanes, the last few one at a time, all with
// the same operations.
enum { G = 64 * 3 };

void box_strip(const float *in, float *out, long stride, int len, int m, int r, double inv)
{
    const DD dd;
    const D d;
    const VD vinv = hn::Set(dd, inv);
    alignas(32) double sum[G];
    const int m8 = m & ~(N - 1);
    for (int c = 0; c < m; c++)
        sum[c] = 0.0;
    for (int k = -r; k <= r; k++) {
        const float *row = in + (long)(k < 0 ? 0 : (k >= len ? len - 1 : k)) * stride;
        for (int c = 0; c < m8; c += N) {
            VD a, b;
            widen(hn::LoadU(d, row + c), &a, &b);
            hn::Store(hn::Add(hn::Load(dd, sum + c), a), dd, sum + c);
            hn::Store(hn::Add(hn::Load(dd, sum + c + 4), b), dd, sum + c + 4);
        }
        for (int c = m8; c < m; c++)
            sum[c] += (double)row[c];
    }
    for (int i = 0; i < len; i++) {
        const int add = i + r + 1 >= len ? len - 1 : i + r + 1;
        const int sub = i - r < 0 ? 0 : i - r;
        const float *ra = in + (long)add * stride, *rs = in + (long)sub * stride;
        float *ro = out + (long)i * stride;
        for (int c = 0; c < m8; c += N) {
            const VD lo = hn::Load(dd, sum + c), hi = hn::Load(dd, sum + c + 4);
            hn::StoreU(narrow(hn::Mul(lo, vinv), hn::Mul(hi, vinv)), d, ro + c);
            VD a0, a1, s0, s1;
            widen(hn::LoadU(d, ra + c), &a0, &a1);
            widen(hn::LoadU(d, rs + c), &s0, &s1);
            hn::Store(hn::Add(lo, hn::Sub(a0, s0)), dd, sum + c);
            hn::Store(hn::Add(hi, hn::Sub(a1, s1)), dd, sum + c + 4);
        }
        for (int c = m8; c < m; c++) {
            ro[c] = (float)(sum[c] * inv);
            sum[c] += (double)ra[c] - (double)rs[c];
        }
    }
}

void v_box_cols(const float *in, float *out, long stride, int len, int c0, int c1, int r)
{
    const double inv = 1.0 / (double)(2 * r + 1);
    for (int c = c0; c < c1; c += G)
        box_strip(in + c, out + c, stride, len, c1 - c < G ? c1 - c : G, r, inv);
}

// ---- compactness ----

using DI = hn::Full256<int32_t>;
using VI = hn::Vec<DI>;

// The larger of a and b, a when b is not a number (the plain stage's max).
V max_of(V a, V b)
{
    return hn::IfThenElse(hn::Or(hn::Gt(a, b), hn::Ne(b, b)), a, b);
}

float max_of1(float a, float b)
{
    return (a > b || b != b) ? a : b;
}

// One coordinate clamped as the bilinear sampler clamps it: not finite is 0,
// then held to [0, hi]; its pixel and the next one inside.  Returns the
// clamped coordinate.
V clamp_quad(D d, V s, V hi, int size, VI *i0, VI *i1)
{
    const DI di;
    const V big = hn::Set(d, 3.4028234e38f);
    s = hn::IfThenElseZero(hn::And(hn::Ge(s, hn::Neg(big)), hn::Le(s, big)), s);
    s = hn::IfThenElse(hn::Lt(s, hn::Zero(d)), hn::Zero(d), s);
    s = hn::IfThenElse(hn::Gt(s, hi), hi, s);
    *i0 = hn::ConvertTo(di, s);
    const VI n = hn::Add(*i0, hn::Set(di, 1));
    *i1 = hn::IfThenElse(hn::Lt(n, hn::Set(di, size)), n, *i0);
    return s;
}

void ring_max8(const float *qmax, int W, int H, float x, float y, const float *ox, const float *oy,
               V *m)
{
    const D d;
    const DI di;
    VI x0, x1, y0, y1;
    clamp_quad(d, hn::Add(hn::Set(d, x), hn::LoadU(d, ox)), hn::Set(d, (float)(W - 1)), W, &x0, &x1);
    clamp_quad(d, hn::Add(hn::Set(d, y), hn::LoadU(d, oy)), hn::Set(d, (float)(H - 1)), H, &y0, &y1);
    *m = max_of(*m, hn::GatherIndex(d, qmax, hn::Add(hn::Mul(y0, hn::Set(di, W)), x0)));
}

// Each lane keeps the largest of its samples; luminances that are not a
// number drop out wherever they stand, so the lanes' largest is the plain
// stage's largest in its order.
float v_ring_max(const float *qmax, int W, int H, float x, float y, const float *ox,
                 const float *oy, int n)
{
    const D d;
    V m = hn::Set(d, 1e-5f);
    int k = 0;
    for (; k + N <= n; k += N)
        ring_max8(qmax, W, H, x, y, ox + k, oy + k, &m);
    if (k < n) {
        float tx[N] = {0}, ty[N] = {0};
        memcpy(tx, ox + k, (size_t)(n - k) * sizeof(float));
        memcpy(ty, oy + k, (size_t)(n - k) * sizeof(float));
        // Padding lanes repeat the first sample, which changes no maximum.
        for (int i = n - k; i < N; i++) {
            tx[i] = ox[0];
            ty[i] = oy[0];
        }
        ring_max8(qmax, W, H, x, y, tx, ty, &m);
    }
    float l[N];
    hn::StoreU(m, d, l);
    float r = l[0];
    for (int i = 1; i < N; i++)
        r = max_of1(r, l[i]);
    return r;
}

// ---- distortion and fringe ----
//
// Eight neighbouring pixels of a row at a time, each lane with the plain
// stage's operations in its order; the clamped bilinear sampler's four
// pixels are gathered per channel.

struct Quad {
    VI q[4];  // float offsets of the four pixels
    V fx, fy;
};

Quad quad8(D d, int W, int H, V x, V y)
{
    const DI di;
    Quad r;
    VI x0, x1, y0, y1;
    // The fractions: the clamped coordinate less its pixel.
    x = clamp_quad(d, x, hn::Set(d, (float)(W - 1)), W, &x0, &x1);
    y = clamp_quad(d, y, hn::Set(d, (float)(H - 1)), H, &y0, &y1);
    r.fx = hn::Sub(x, hn::ConvertTo(d, x0));
    r.fy = hn::Sub(y, hn::ConvertTo(d, y0));
    const VI vw = hn::Set(di, W), three = hn::Set(di, 3);
    const VI r0 = hn::Mul(y0, vw), r1 = hn::Mul(y1, vw);
    r.q[0] = hn::Mul(hn::Add(r0, x0), three);
    r.q[1] = hn::Mul(hn::Add(r0, x1), three);
    r.q[2] = hn::Mul(hn::Add(r1, x0), three);
    r.q[3] = hn::Mul(hn::Add(r1, x1), three);
    return r;
}

// Channel k of the bilinear blend of the quad.
V blend8(D d, const float *img, const Quad &s, int k)
{
    const V a = hn::GatherIndex(d, img + k, s.q[0]), b = hn::GatherIndex(d, img + k, s.q[1]);
    const V c = hn::GatherIndex(d, img + k, s.q[2]), e = hn::GatherIndex(d, img + k, s.q[3]);
    const V t = hn::Add(a, hn::Mul(hn::Sub(b, a), s.fx));
    const V u = hn::Add(c, hn::Mul(hn::Sub(e, c), s.fx));
    return hn::Add(t, hn::Mul(hn::Sub(u, t), s.fy));
}

// The clamped bilinear samples of the three channels at (sx, sy) when their
// left pixels are eight neighbours on one row, all inside the image with
// the next pixel too: the quads are then two runs of pixels on two rows,
// loaded as runs.  The samples come out interleaved as the image is (three
// vectors: the eight pixels' channels one pixel after the other), each
// lane's fractions spread over its pixel's three floats, so no lane is
// shuffled.  False (and nothing done) otherwise.
bool run8i(D d, const float *img, int W, int H, V sx, V sy, V *out)
{
    const DI di;
    if (!hn::AllTrue(d, hn::And(hn::Ge(sx, hn::Zero(d)), hn::Le(sx, hn::Set(d, (float)(W - 1))))))
        return false;
    const VI x0 = hn::ConvertTo(di, sx);
    const int a = hn::GetLane(x0);
    if (a + N > W - 1 || !hn::AllTrue(di, hn::Eq(x0, hn::Iota(di, a))))
        return false;
    VI y0, y1;
    sy = clamp_quad(d, sy, hn::Set(d, (float)(H - 1)), H, &y0, &y1);
    const int r = hn::GetLane(y0);
    if (!hn::AllTrue(di, hn::Eq(y0, hn::Set(di, r))))
        return false;
    const int rn = r + 1 < H ? r + 1 : r;
    const __m256 fx = hn::Sub(sx, hn::ConvertTo(d, x0)).raw, fy = hn::Sub(sy, hn::ConvertTo(d, y0)).raw;
    const float *r0 = img + ((long)r * W + a) * 3, *r1 = img + ((long)rn * W + a) * 3;
    const __m256i spread[3] = {_mm256_setr_epi32(0, 0, 0, 1, 1, 1, 2, 2),
                               _mm256_setr_epi32(2, 3, 3, 3, 4, 4, 4, 5),
                               _mm256_setr_epi32(5, 5, 6, 6, 6, 7, 7, 7)};
    for (int m = 0; m < 3; m++) {
        const V FX{_mm256_permutevar8x32_ps(fx, spread[m])};
        const V FY{_mm256_permutevar8x32_ps(fy, spread[m])};
        const V A = hn::LoadU(d, r0 + 8 * m), B = hn::LoadU(d, r0 + 3 + 8 * m);
        const V C = hn::LoadU(d, r1 + 8 * m), E = hn::LoadU(d, r1 + 3 + 8 * m);
        const V t = hn::Add(A, hn::Mul(hn::Sub(B, A), FX));
        const V u = hn::Add(C, hn::Mul(hn::Sub(E, C), FX));
        out[m] = hn::Add(t, hn::Mul(hn::Sub(u, t), FY));
    }
    return true;
}

// Three interleaved vectors to out, n pixels of them.
void store_i3(D d, const V *v, float *out, int n)
{
    if (n == N) {
        for (int m = 0; m < 3; m++)
            hn::StoreU(v[m], d, out + 8 * m);
        return;
    }
    float t[3 * N];
    for (int m = 0; m < 3; m++)
        hn::StoreU(v[m], d, t + 8 * m);
    memcpy(out, t, (size_t)n * 3 * sizeof(float));
}

// Eight pixels' three channels from p, n of them (the rest 0).
void load3(D d, const float *p, int n, V *c)
{
    if (n == N) {
        hn::LoadInterleaved3(d, p, c[0], c[1], c[2]);
        return;
    }
    float t[3 * N] = {0};
    memcpy(t, p, (size_t)n * 3 * sizeof(float));
    hn::LoadInterleaved3(d, t, c[0], c[1], c[2]);
}

// Eight pixels' three channels to out, n of them (the rest of a row).
void store3(D d, V r, V g, V b, float *out, int n)
{
    if (n == N) {
        hn::StoreInterleaved3(r, g, b, d, out);
        return;
    }
    float t[3 * N];
    hn::StoreInterleaved3(r, g, b, d, t);
    memcpy(out, t, (size_t)n * 3 * sizeof(float));
}

V lanes_x(D d, int x)
{
    return hn::ConvertTo(d, hn::Iota(DI(), x));
}

void v_distort_row(const OqWarp *p, const float *src, int y, float *out)
{
    const D d;
    const V cx = hn::Set(d, p->cx), cy = hn::Set(d, p->cy);
    const float dy = (float)y - p->cy;
    const V vdy = hn::Set(d, dy);
    const V hd2 = hn::Set(d, p->halfDiag * p->halfDiag);
    for (int x = 0; x < p->w; x += N) {
        const V dx = hn::Sub(lanes_x(d, x), cx);
        const V rn2 = hn::Div(hn::Add(hn::Mul(dx, dx), hn::Mul(vdy, vdy)), hd2);
        V f = hn::Div(hn::Add(hn::Set(d, 1.0f), hn::Mul(hn::Set(d, p->distK), rn2)),
                      hn::Set(d, p->distN));
        if (p->breathOn)
            f = hn::Mul(f, hn::Set(d, p->breathF));
        const V px = hn::Add(cx, hn::Mul(dx, f)), py = hn::Add(cy, hn::Mul(vdy, f));
        const int n = p->w - x < N ? p->w - x : N;
        V o[3];
        if (run8i(d, src, p->w, p->h, px, py, o)) {
            store_i3(d, o, out + x * 3, n);
            continue;
        }
        const Quad s = quad8(d, p->w, p->h, px, py);
        for (int k = 0; k < 3; k++)
            o[k] = blend8(d, src, s, k);
        store3(d, o[0], o[1], o[2], out + x * 3, n);
    }
}

// oqk_smoothstep in lanes.
V smooth8(D d, float a, float b, V x)
{
    if (b <= a)
        return hn::IfThenElseZero(hn::Ge(x, hn::Set(d, a)), hn::Set(d, 1.0f));
    V t = hn::Div(hn::Sub(x, hn::Set(d, a)), hn::Set(d, b - a));
    t = hn::IfThenElse(hn::Lt(t, hn::Zero(d)), hn::Zero(d),
                       hn::IfThenElse(hn::Gt(t, hn::Set(d, 1.0f)), hn::Set(d, 1.0f), t));
    return hn::Mul(hn::Mul(t, t), hn::Sub(hn::Set(d, 3.0f), hn::Mul(hn::Set(d, 2.0f), t)));
}

void v_fringe_row(const OqWarp *p, const float *src, int y, float *out)
{
    const D d;
    const V cx = hn::Set(d, p->cx), cy = hn::Set(d, p->cy), one = hn::Set(d, 1.0f);
    const float dy = (float)y - p->cy;
    const V vdy = hn::Set(d, dy);
    const float *row = src + (long)y * p->w * 3;
    for (int x = 0; x < p->w; x += N) {
        const int n = p->w - x < N ? p->w - x : N;
        V c[3];
        load3(d, row + x * 3, n, c);
        V r = c[0], b = c[2];
        const V g = c[1];
        const V dx = hn::Sub(lanes_x(d, x), cx);
        const V rn = hn::Div(hn::Sqrt(hn::Add(hn::Mul(dx, dx), hn::Mul(vdy, vdy))),
                             hn::Set(d, p->halfDiag));
        const V gm = smooth8(d, p->zone0, p->zone1, rn);
        const V k = hn::Mul(hn::Mul(hn::Set(d, p->caK), gm), rn);
        const auto on = hn::Not(hn::Le(k, hn::Set(d, 1e-6f)));
        if (!hn::AllFalse(d, on)) {
            const V kp = hn::Add(one, k), km = hn::Sub(one, k);
            const Quad sr = quad8(d, p->w, p->h, hn::Add(cx, hn::Mul(dx, kp)), hn::Add(cy, hn::Mul(vdy, kp)));
            const Quad sb = quad8(d, p->w, p->h, hn::Add(cx, hn::Mul(dx, km)), hn::Add(cy, hn::Mul(vdy, km)));
            r = hn::IfThenElse(on, blend8(d, src, sr, 0), r);
            b = hn::IfThenElse(on, blend8(d, src, sb, 2), b);
        }
        store3(d, r, g, b, out + x * 3, n);
    }
}

// ---- composite ----

// The clamped bilinear samples of a W x H image at eight points of one row
// (the same y) whose quads lie within eight neighbouring pixels: those
// eight pixels of both rows are loaded as runs and each lane picks its pair
// from them, so every sample is blend8's.  ok is false (and nothing else
// set) where the quads spread wider.
struct RowQuad {
    bool ok;
    long o0, o1;  // float offsets of the runs' first pixel on both rows
    int m;        // pixels of the runs inside the row (N but at its end)
    VI i0, i1;    // each lane's pair in the runs
    V fx, fy;
};

void row_quad(D d, int W, int H, V x, V y, RowQuad *q)
{
    const DI di;
    VI x0, x1, y0, y1;
    x = clamp_quad(d, x, hn::Set(d, (float)(W - 1)), W, &x0, &x1);
    y = clamp_quad(d, y, hn::Set(d, (float)(H - 1)), H, &y0, &y1);
    const int a = hn::GetLane(x0), ya = hn::GetLane(y0), yb = hn::GetLane(y1);
    const VI va = hn::Set(di, a);
    q->ok = hn::AllTrue(di, hn::And(hn::Eq(y0, hn::Set(di, ya)), hn::Eq(y1, hn::Set(di, yb)))) &&
            hn::AllTrue(di, hn::AndNot(hn::Lt(x0, va), hn::Lt(hn::Sub(x1, va), hn::Set(di, N))));
    if (!q->ok)
        return;
    q->fx = hn::Sub(x, hn::ConvertTo(d, x0));
    q->fy = hn::Sub(y, hn::ConvertTo(d, y0));
    q->i0 = hn::Sub(x0, va);
    q->i1 = hn::Sub(x1, va);
    q->o0 = ((long)ya * W + a) * 3;
    q->o1 = ((long)yb * W + a) * 3;
    q->m = W - a < N ? W - a : N;
}

// The three channels of the samples of img (an image of q's size) at q's
// points.
void row_blend(D d, const float *img, const RowQuad &q, V *out)
{
    V p0[3], p1[3];
    if (q.m == N) {
        hn::LoadInterleaved3(d, img + q.o0, p0[0], p0[1], p0[2]);
        hn::LoadInterleaved3(d, img + q.o1, p1[0], p1[1], p1[2]);
    } else {
        // At the row's end: the pixels there, the rest zero (never picked).
        float t[2][3 * N] = {{0}};
        memcpy(t[0], img + q.o0, (size_t)q.m * 3 * sizeof(float));
        memcpy(t[1], img + q.o1, (size_t)q.m * 3 * sizeof(float));
        hn::LoadInterleaved3(d, t[0], p0[0], p0[1], p0[2]);
        hn::LoadInterleaved3(d, t[1], p1[0], p1[1], p1[2]);
    }
    const auto j0 = hn::IndicesFromVec(d, q.i0), j1 = hn::IndicesFromVec(d, q.i1);
    for (int k = 0; k < 3; k++) {
        const V a = hn::TableLookupLanes(p0[k], j0), b = hn::TableLookupLanes(p0[k], j1);
        const V c = hn::TableLookupLanes(p1[k], j0), e = hn::TableLookupLanes(p1[k], j1);
        const V t = hn::Add(a, hn::Mul(hn::Sub(b, a), q.fx));
        const V u = hn::Add(c, hn::Mul(hn::Sub(e, c), q.fx));
        out[k] = hn::Add(t, hn::Mul(hn::Sub(u, t), q.fy));
    }
}

// The three channels of img's samples at the quads of s (blend8 of each).
void blend8_3(D d, const float *img, const Quad &s, V *out)
{
    for (int k = 0; k < 3; k++)
        out[k] = blend8(d, img, s, k);
}

V luma8(D d, V r, V g, V b)
{
    return hn::Add(hn::Add(hn::Mul(hn::Set(d, 0.2126f), r), hn::Mul(hn::Set(d, 0.7152f), g)),
                   hn::Mul(hn::Set(d, 0.0722f), b));
}

// c = the 3 x 3 matrix m (rows first) times c, each row's products summed
// left to right.
void m3_8(D d, const float *m, V *c)
{
    V o[3];
    for (int k = 0; k < 3; k++)
        o[k] = hn::Add(hn::Add(hn::Mul(hn::Set(d, m[3 * k]), c[0]),
                               hn::Mul(hn::Set(d, m[3 * k + 1]), c[1])),
                       hn::Mul(hn::Set(d, m[3 * k + 2]), c[2]));
    c[0] = o[0];
    c[1] = o[1];
    c[2] = o[2];
}

// Values that are not finite become 0.
void fin0_3(D d, V *c)
{
    const V big = hn::Set(d, 3.4028234e38f);
    for (int k = 0; k < 3; k++)
        c[k] = hn::IfThenElseZero(hn::And(hn::Ge(c[k], hn::Neg(big)), hn::Le(c[k], big)), c[k]);
}

// Eight pixels, n of them real, of the composite of row y from column x.
void comp8(const OqComp *c, int x, int y, int n, float *out)
{
    const D d;
    const V one = hn::Set(d, 1.0f), zero = hn::Zero(d);
    V col[3];
    const float *lp = c->lens + ((long)y * c->w + x) * 3;
    load3(d, lp, n, col);
    const V xf = lanes_x(d, x);
    const V dx = hn::Sub(xf, hn::Set(d, c->cx));
    const float dy = (float)y - c->cy;
    const V rn = hn::Div(hn::Sqrt(hn::Add(hn::Mul(dx, dx), hn::Set(d, dy * dy))),
                         hn::Set(d, c->halfDiag));
    // mist, glow and ghost share the layer size: one set of taps.
    const float ds = (float)c->dsF;
    const V half = hn::Set(d, 0.5f);
    // (Runs of the layer's pixels where the eight quads lie within eight
    // pixels, else gathered: the same samples.)
    const V lx = hn::Sub(hn::Div(hn::Add(xf, half), hn::Set(d, ds)), half);
    const V ly = hn::Set(d, ((float)y + 0.5f) / ds - 0.5f);
    V mi[3], gw[3], gs[3];
    RowQuad rq;
    row_quad(d, c->lw, c->lh, lx, ly, &rq);
    if (rq.ok) {
        row_blend(d, c->mist, rq, mi);
        row_blend(d, c->glow, rq, gw);
        row_blend(d, c->ghost, rq, gs);
    } else {
        const Quad q = quad8(d, c->lw, c->lh, lx, ly);
        blend8_3(d, c->mist, q, mi);
        blend8_3(d, c->glow, q, gw);
        blend8_3(d, c->ghost, q, gs);
    }
    V st[3] = {zero, zero, zero};
    if (c->streakOn) {
        const V sx = hn::Sub(hn::Div(hn::Add(xf, half), hn::Set(d, (float)c->sfx)), half);
        const V sy = hn::Set(d, ((float)y + 0.5f) / (float)c->sfy - 0.5f);
        row_quad(d, c->sw, c->sh, sx, sy, &rq);
        if (rq.ok) {
            row_blend(d, c->hiS, rq, st);
        } else {
            const Quad qs = quad8(d, c->sw, c->sh, sx, sy);
            blend8_3(d, c->hiS, qs, st);
        }
        for (int k = 0; k < 3; k++)
            st[k] = hn::Mul(st[k], hn::Set(d, c->sgain));
    }
    V sl = luma8(d, st[0], st[1], st[2]);
    sl = hn::Div(sl, hn::Add(one, hn::Mul(half, sl)));
    V hk = zero;
    if (c->glowKeep > 0.0f) {
        const V lc = luma8(d, col[0], col[1], col[2]);
        const V ex = hn::Sub(lc, hn::Set(d, c->thrLin));
        const auto on = hn::And(hn::Gt(ex, zero), hn::Gt(lc, hn::Set(d, 1e-6f)));
        const V k = hn::Div(hn::Mul(hn::Set(d, c->glowKeep * c->mistGlow),
                                    hn::Div(hn::Mul(ex, ex), hn::Add(ex, hn::Set(d, 0.05f)))),
                            lc);
        hk = hn::IfThenElseZero(on, k);
        // fminf(hk, 0.9): 0.9 when hk is not a number.
        const V cap = hn::Set(d, 0.9f);
        hk = hn::IfThenElse(hn::Lt(hk, cap), hk, cap);
    }
    const V keep = hn::Sub(hn::Sub(one, hn::Set(d, c->mistVeil)), hk);
    const V vr = hn::Mul(rn, hn::Set(d, c->vigK));
    V v = hn::Div(one, hn::Add(one, hn::Mul(vr, vr)));
    v = hn::Mul(v, v);
    for (int k = 0; k < 3; k++) {
        const V m = mi[k], gl = gw[k], gh = gs[k];
        V o = hn::Add(hn::Add(hn::Mul(col[k], keep), hn::Mul(m, hn::Set(d, c->mistVeil))),
                      hn::Mul(hn::Mul(gl, hn::Set(d, c->mistGlow)), hn::Set(d, c->mistTint[k])));
        const V sv = hn::Mul(hn::Set(d, c->streakK),
                             hn::Add(hn::Mul(hn::Mul(hn::Set(d, c->streakTintN[k]), sl),
                                             hn::Set(d, 0.95f)),
                                     hn::Mul(st[k], hn::Set(d, 0.05f))));
        const V flare = hn::Add(hn::Add(gh, hn::Set(d, c->veil[k])), sv);
        o = hn::Add(o, flare);
        col[k] = hn::Mul(o, hn::Mul(v, hn::Set(d, c->warm[k])));
    }
    if (c->contrast != 0.0f) {
        // The tone slope's power is the C library's, lane by lane.
        float l[N], sc[N];
        hn::StoreU(luma8(d, col[0], col[1], col[2]), d, l);
        for (int i = 0; i < N; i++)
            sc[i] = l[i] > 1e-6f ? 0.18f * powf(l[i] / 0.18f, 1.0f + c->contrast) / l[i] : 1.0f;
        const V s = hn::LoadU(d, sc);
        const auto on = hn::Gt(hn::LoadU(d, l), hn::Set(d, 1e-6f));
        for (int k = 0; k < 3; k++)
            col[k] = hn::IfThenElse(on, hn::Mul(col[k], s), col[k]);
    }
    if (c->gamOutOn)
        m3_8(d, c->mOut, col);
    fin0_3(d, col);
    store3(d, col[0], col[1], col[2], out, n);
}

void v_comp_row(const OqComp *c, int y, float *out)
{
    for (int x = 0; x < c->w; x += N)
        comp8(c, x, y, c->w - x < N ? c->w - x : N, out + x * 3);
}

// ---- aperture polygon of the ghost source ----

void v_poly_row(const float *S, int W, int H, int y, const float *ox, const float *oy,
                const float *rw, int n, float ws, float *out)
{
    const D d;
    const V lo = hn::Set(d, -0.5f), xhi = hn::Set(d, (float)W - 0.5f);
    const float yhi = (float)H - 0.5f;
    // The sums are kept interleaved as the image is (see run8i); a sample
    // from gathered quads is interleaved before it is added.
    for (int x = 0; x < W; x += N) {
        const V xf = lanes_x(d, x);
        V acc[3] = {hn::Zero(d), hn::Zero(d), hn::Zero(d)};
        for (int i = 0; i < n; i++) {
            const V sx = hn::Add(xf, hn::Set(d, ox[i]));
            const float sy = (float)y + oy[i];
            if (sy < -0.5f || sy > yhi)
                continue;  // the whole row of samples is outside: zero
            const auto in = hn::Not(hn::Or(hn::Lt(sx, lo), hn::Gt(sx, xhi)));
            if (hn::AllFalse(d, in))
                continue;
            const V w = hn::Set(d, rw[i]);
            V b[3];
            if (run8i(d, S, W, H, sx, hn::Set(d, sy), b)) {
                for (int m = 0; m < 3; m++)
                    acc[m] = hn::Add(acc[m], hn::Mul(b[m], w));
                continue;
            }
            const Quad q = quad8(d, W, H, sx, hn::Set(d, sy));
            for (int k = 0; k < 3; k++)
                b[k] = hn::Mul(hn::IfThenElseZero(in, blend8(d, S, q, k)), w);
            float t[3 * N];
            hn::StoreInterleaved3(b[0], b[1], b[2], d, t);
            for (int m = 0; m < 3; m++)
                acc[m] = hn::Add(acc[m], hn::LoadU(d, t + 8 * m));
        }
        V o[3];
        for (int m = 0; m < 3; m++)
            o[m] = ws != 0.0f ? hn::Div(acc[m], hn::Set(d, ws)) : hn::Zero(d);
        store_i3(d, o, out + x * 3, W - x < N ? W - x : N);
    }
}

// ---- ghosts ----

// Channel k of oqk_bilin0 of a W x H image at eight points: zero half a
// pixel or more outside it.
V bilin0_8(D d, const float *img, int W, int H, V x, float y, int k)
{
    if (y < -0.5f || y > (float)H - 0.5f)
        return hn::Zero(d);
    const auto out = hn::Or(hn::Lt(x, hn::Set(d, -0.5f)), hn::Gt(x, hn::Set(d, (float)W - 0.5f)));
    if (hn::AllTrue(d, out))
        return hn::Zero(d);
    return hn::IfThenZeroElse(out, blend8(d, img, quad8(d, W, H, x, hn::Set(d, y)), k));
}

void ghost8(const OqGhost *g, int x, int y, int n, float *out)
{
    const D d;
    const V xf = lanes_x(d, x);
    const V dx = hn::Sub(xf, hn::Set(d, g->ccx));
    const float dy = (float)y - g->ccy;
    V acc[3] = {hn::Zero(d), hn::Zero(d), hn::Zero(d)};
    for (int k = 0; k < g->nG; k++)
        for (int ch = 0; ch < 3; ch++) {
            const V gx = hn::Add(hn::Set(d, g->ccx),
                                 hn::Mul(hn::Mul(dx, hn::Set(d, g->inv[k])), hn::Set(d, g->dsp[k][ch])));
            const float gy = g->ccy + dy * g->inv[k] * g->dsp[k][ch] / g->anaX;
            V v = bilin0_8(d, g->P, g->W, g->H, gx, gy, ch);
            if (g->sharp)
                v = hn::Add(hn::Mul(v, hn::Set(d, 1.0f - g->sk[k])),
                            hn::Mul(hn::Mul(bilin0_8(d, g->S, g->W, g->H, gx, gy, ch),
                                            hn::Set(d, g->sk[k])),
                                    hn::Set(d, 0.45f)));
            acc[ch] = hn::Add(acc[ch], hn::Mul(hn::Set(d, g->tw[k][ch]), v));
        }
    if (g->haloK > 0.0f) {
        const V r = hn::Sqrt(hn::Add(hn::Mul(dx, dx), hn::Set(d, dy * dy)));
        const auto on = hn::Gt(r, hn::Set(d, 1.0f));
        if (!hn::AllFalse(d, on)) {
            const V hr = hn::Set(d, g->hr);
            const V hx = hn::Sub(xf, hn::Mul(hn::Div(dx, r), hr));
            const V hy = hn::Sub(hn::Set(d, (float)y), hn::Mul(hn::Div(hn::Set(d, dy), r), hr));
            const auto in = hn::Not(hn::Or(hn::Or(hn::Lt(hx, hn::Set(d, -0.5f)),
                                                  hn::Gt(hx, hn::Set(d, (float)g->W - 0.5f))),
                                           hn::Or(hn::Lt(hy, hn::Set(d, -0.5f)),
                                                  hn::Gt(hy, hn::Set(d, (float)g->H - 0.5f)))));
            const Quad q = quad8(d, g->W, g->H, hx, hy);
            const auto use = hn::And(on, in);
            for (int ch = 0; ch < 3; ch++) {
                const V t = hn::IfThenElseZero(use, blend8(d, g->P, q, ch));
                const V a = hn::Add(acc[ch], hn::Mul(hn::Mul(hn::Set(d, g->haloK), t),
                                                     hn::Set(d, g->tint[ch])));
                acc[ch] = hn::IfThenElse(on, a, acc[ch]);
            }
        }
    }
    const V gk = hn::Set(d, g->ghostK);
    store3(d, hn::Mul(acc[0], gk), hn::Mul(acc[1], gk), hn::Mul(acc[2], gk), out, n);
}

void v_ghost_row(const OqGhost *g, int y, float *out)
{
    for (int x = 0; x < g->W; x += N)
        ghost8(g, x, y, g->W - x < N ? g->W - x : N, out + x * 3);
}

// ---- decode ----

// Working light saturates at this luminance (as the plain stage's).
const float kLsat = 1e18f;

// v held to +-kLsat (infinities included); NaN becomes 0.
V sat8(D d, V v)
{
    const V s = hn::Set(d, kLsat);
    const V up = hn::IfThenElse(hn::Le(v, s), v, s);
    const V neg = hn::IfThenElseZero(hn::Lt(v, hn::Zero(d)), hn::Neg(s));
    return hn::IfThenElse(hn::Ge(v, hn::Neg(s)), up, neg);
}

void decode8(const float *v, int n, int gamInOn, const float *mIn, float thrLin, float expK,
             float *out)
{
    const D d;
    V c[3];
    load3(d, v, n, c);
    for (int k = 0; k < 3; k++)
        c[k] = sat8(d, c[k]);
    if (gamInOn) {
        m3_8(d, mIn, c);
        for (int k = 0; k < 3; k++)
            c[k] = sat8(d, c[k]);
    }
    const V l = luma8(d, c[0], c[1], c[2]);
    const V t = hn::Set(d, thrLin);
    const auto hot = hn::Gt(l, t);
    if (!hn::AllFalse(d, hot)) {
        // oqk_expand (l itself unless above t with K > 0), held to kLsat.
        const V u = hn::Sub(l, t);
        V e = l;
        if (expK > 0.0f) {
            const V one = hn::Set(d, 1.0f);
            const V x = hn::Add(l, hn::Mul(hn::Mul(hn::Set(d, expK), u), hn::Div(u, hn::Add(one, u))));
            e = hn::IfThenElse(hn::Le(u, hn::Zero(d)), l, x);
        }
        const V s = hn::Set(d, kLsat);
        e = hn::IfThenElse(hn::Lt(e, s), e, s);
        const V m = hn::Div(e, l);
        for (int k = 0; k < 3; k++)
            c[k] = hn::IfThenElse(hot, hn::Mul(c[k], m), c[k]);
    }
    fin0_3(d, c);
    store3(d, c[0], c[1], c[2], out, n);
}

void v_decode_row(const float *v, int n, int gamInOn, const float *mIn, float thrLin, float expK,
                  float *out)
{
    for (int x = 0; x < n; x += N)
        decode8(v + x * 3, n - x < N ? n - x : N, gamInOn, mIn, thrLin, expK, out + x * 3);
}

// ---- highlight compression ----

// oqk_compress of luminances e above t (K > 0): the root of the expansion by
// eight Newton steps from sqrt((e - t) / K), no more than e - t.
V compress8(D d, V e, float t, float K)
{
    const V vk = hn::Set(d, K), one = hn::Set(d, 1.0f), zero = hn::Zero(d);
    const V r = hn::Sub(e, hn::Set(d, t));
    V x = hn::Sqrt(hn::Div(r, vk));
    x = hn::IfThenElse(hn::Gt(x, r), r, x);
    for (int i = 0; i < 8; i++) {
        const V dd = hn::Add(one, x);
        const V f = hn::Sub(hn::Add(x, hn::Div(hn::Mul(hn::Mul(vk, x), x), dd)), r);
        const V fp = hn::Add(one, hn::Div(hn::Mul(vk, hn::Add(hn::Mul(x, x), hn::Mul(hn::Set(d, 2.0f), x))),
                                          hn::Mul(dd, dd)));
        x = hn::Sub(x, hn::Div(f, fp));
        // fmaxf(x, 0): 0 for NaN (the sign of a zero changes nothing after).
        x = hn::IfThenElse(hn::Gt(x, zero), x, zero);
    }
    return hn::Add(hn::Set(d, t), x);
}

void v_compress_row(const float *v, int n, float t, float K, float *out)
{
    const D d;
    for (int x = 0; x < n; x += N) {
        const int m = n - x < N ? n - x : N;
        V c[3];
        load3(d, v + x * 3, m, c);
        const V l = luma8(d, c[0], c[1], c[2]);
        const auto hot = hn::Gt(l, hn::Set(d, t));
        if (!hn::AllFalse(d, hot)) {
            const V s = hn::Div(compress8(d, l, t, K), l);
            for (int k = 0; k < 3; k++)
                c[k] = hn::IfThenElse(hot, hn::Mul(c[k], s), c[k]);
        }
        store3(d, c[0], c[1], c[2], out + x * 3, m);
    }
}

// Two taps' values, each on its own half of the lanes: four floats from p
// and four from q.
HWY_INLINE __m256 ld2(const float *p, const float *q)
{
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p)), _mm_loadu_ps(q), 1);
}

// p[0] in the first four lanes, p[1] in the other four.
HWY_INLINE __m256 spread2(const float *p)
{
    return _mm256_blend_ps(_mm256_broadcast_ss(p), _mm256_broadcast_ss(p + 1), 0xF0);
}

// The bilinear samples of taps i and i + 1 (oqk_bilin on a full quad).
HWY_INLINE __m256 bilin2(const float *img, const int *q, const float *fx, const float *fy, int row,
                         int i)
{
    const float *p = img + q[i], *r = img + q[i + 1];
    const __m256 a = ld2(p, r), b = ld2(p + 3, r + 3);
    const __m256 c = ld2(p + row, r + row), d = ld2(p + row + 3, r + row + 3);
    const __m256 f = spread2(fx + i);
    const __m256 t = _mm256_add_ps(a, _mm256_mul_ps(_mm256_sub_ps(b, a), f));
    const __m256 u = _mm256_add_ps(c, _mm256_mul_ps(_mm256_sub_ps(d, c), f));
    return _mm256_add_ps(t, _mm256_mul_ps(_mm256_sub_ps(u, t), spread2(fy + i)));
}

// Eight taps' floats v spread for taps i and i + 1 of bilin2 (k = i / 2 of
// the eight): v[i] in the first four lanes, v[i + 1] in the other four.
HWY_INLINE __m256 spread8(__m256 v, int k)
{
    return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(2 * k, 2 * k, 2 * k, 2 * k, 2 * k + 1,
                                                         2 * k + 1, 2 * k + 1, 2 * k + 1));
}

// bilin2 with the fractions already spread, of the quads at oa and ob.
HWY_INLINE __m256 bilin2s(const float *img, int oa, int ob, __m256 f, __m256 g, int row)
{
    const float *p = img + oa, *r = img + ob;
    const __m256 a = ld2(p, r), b = ld2(p + 3, r + 3);
    const __m256 c = ld2(p + row, r + row), d = ld2(p + row + 3, r + row + 3);
    const __m256 t = _mm256_add_ps(a, _mm256_mul_ps(_mm256_sub_ps(b, a), f));
    const __m256 u = _mm256_add_ps(c, _mm256_mul_ps(_mm256_sub_ps(d, c), f));
    return _mm256_add_ps(t, _mm256_mul_ps(_mm256_sub_ps(u, t), g));
}

// Taps i .. i + 7: the fractions and weights come eight at a time and are
// spread to each pair of taps in registers.  mode 0: no second image; 1: a
// second image with quads of its own; 2: a second image of the same size
// at the same quads (its samples then use the first ones' offsets and
// fractions).
template <int mode>
HWY_INLINE __m128 tap_sum8(const OqTapSum *t, int i, __m256 b, __m128 acc)
{
    const __m256 fx = _mm256_loadu_ps(t->fx + i), fy = _mm256_loadu_ps(t->fy + i);
    const __m256 wt = _mm256_loadu_ps(t->wt + i);
    __m256 fx2 = fx, fy2 = fy;
    if (mode == 1) {
        fx2 = _mm256_loadu_ps(t->fx2 + i);
        fy2 = _mm256_loadu_ps(t->fy2 + i);
    }
    for (int k = 0; k < 4; k++) {
        const int j = i + 2 * k;
        const __m256 f = spread8(fx, k), g = spread8(fy, k);
        __m256 s1 = bilin2s(t->img, t->q[j], t->q[j + 1], f, g, t->row);
        if (mode) {
            const __m256 s2 = mode == 2 ? bilin2s(t->img2, t->q[j], t->q[j + 1], f, g, t->row)
                                        : bilin2s(t->img2, t->q2[j], t->q2[j + 1], spread8(fx2, k),
                                                  spread8(fy2, k), t->row2);
            s1 = _mm256_add_ps(s1, _mm256_mul_ps(_mm256_sub_ps(s2, s1), b));
        }
        const __m256 p = _mm256_mul_ps(s1, spread8(wt, k));
        acc = _mm_add_ps(acc, _mm256_castps256_ps128(p));
        acc = _mm_add_ps(acc, _mm256_extractf128_ps(p, 1));
    }
    return acc;
}

void v_tap_sum(const OqTapSum *t, int n, float *sum)
{
    __m128 acc = _mm_setr_ps(sum[0], sum[1], sum[2], 0.0f);
    const __m256 b = _mm256_set1_ps(t->b);
    int i = 0;
    if (!t->img2)
        for (; i + 8 <= n; i += 8)
            acc = tap_sum8<0>(t, i, b, acc);
    else if (t->q2 == t->q && t->fx2 == t->fx && t->fy2 == t->fy && t->row2 == t->row)
        for (; i + 8 <= n; i += 8)
            acc = tap_sum8<2>(t, i, b, acc);
    else
        for (; i + 8 <= n; i += 8)
            acc = tap_sum8<1>(t, i, b, acc);
    for (; i + 2 <= n; i += 2) {
        __m256 s1 = bilin2(t->img, t->q, t->fx, t->fy, t->row, i);
        if (t->img2) {
            const __m256 s2 = bilin2(t->img2, t->q2, t->fx2, t->fy2, t->row2, i);
            s1 = _mm256_add_ps(s1, _mm256_mul_ps(_mm256_sub_ps(s2, s1), b));
        }
        const __m256 p = _mm256_mul_ps(s1, spread2(t->wt + i));
        acc = _mm_add_ps(acc, _mm256_castps256_ps128(p));
        acc = _mm_add_ps(acc, _mm256_extractf128_ps(p, 1));
    }
    float a[4];
    _mm_storeu_ps(a, acc);
    sum[0] = a[0];
    sum[1] = a[1];
    sum[2] = a[2];
}

}  // namespace

const OqVecOps kOqVecAvx2 = {v_sincos,     v_dec,        v_enc,          v_dof_pupil,
                             v_tap_sum,    v_box_rows,   v_box_cols,     v_ring_max,
                             v_distort_row, v_fringe_row, v_comp_row,    v_poly_row,
                             v_decode_row, v_compress_row, v_ghost_row};
