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
V pow_pos(D d, V x, float y)
{
    const DD dd;
    VD lo, hi;
    widen(x, &lo, &hi);
    const VD yd = hn::Set(dd, (double)y);
    V r = narrow(hn::Exp(dd, hn::Mul(yd, hn::Log(dd, lo))), hn::Exp(dd, hn::Mul(yd, hn::Log(dd, hi))));
    r = hn::IfThenElse(hn::Eq(x, hn::Set(d, 1.0f)), hn::Set(d, 1.0f), r);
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
    rows8(n, v, [y](D d, V x) {
        const V p = hn::Min(pow_pos(d, x, y), hn::Set(d, 3.40282347e38f));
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

void v_tap_sum(const OqTapSum *t, int n, float *sum)
{
    __m128 acc = _mm_setr_ps(sum[0], sum[1], sum[2], 0.0f);
    const __m256 b = _mm256_set1_ps(t->b);
    for (int i = 0; i + 2 <= n; i += 2) {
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

const OqVecOps kOqVecAvx2 = {v_sincos, v_dec, v_enc, v_dof_pupil, v_tap_sum};
