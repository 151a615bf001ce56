// Vector maths of the screen kernels' AVX2 build (sq_lanes.h), on Highway's
// maths templates. This file is built for AVX2 + FMA, so Highway's static
// target here is AVX2 and nothing of it is needed at run time; everything
// it brings stays in its AVX2 namespace, and our own helpers stay in this
// file.
#include "sq_lanes.h"

#include <hwy/highway.h>
#include <hwy/contrib/math/math-inl.h>

namespace {

namespace hn = hwy::HWY_NAMESPACE;
using D = hn::FixedTag<float, SQ_LANES>;

} // namespace

extern "C" void sq_lanes_spots(const float *d, const float *sig, const float *I, float *t, int n)
{
    const D f;
    const auto two = hn::Set(f, 2.0f), rt2pi = hn::Set(f, 2.5066283f);
    for (int i = 0; i + SQ_LANES <= n; i += SQ_LANES) {
        const auto vd = hn::LoadU(f, d + i), vs = hn::LoadU(f, sig + i);
        const auto arg = hn::Div(hn::Mul(hn::Neg(vd), vd), hn::Mul(hn::Mul(two, vs), vs));
        const auto spot = hn::Div(hn::Mul(hn::LoadU(f, I + i), hn::Exp(f, arg)), hn::Mul(vs, rt2pi));
        hn::StoreU(spot, f, t + i);
    }
}

extern "C" void sq_lanes_dots(const float *dx, const float *dy, float sg, float nrm, float *w, int n)
{
    const D f;
    const auto den = hn::Set(f, 2.0f * sg * sg), vn = hn::Set(f, nrm), nine = hn::Set(f, 9.0f);
    const auto a = hn::Set(f, -0.35f), b = hn::Set(f, 0.65f);
    for (int i = 0; i + SQ_LANES <= n; i += SQ_LANES) {
        const auto x = hn::LoadU(f, dx + i), y = hn::LoadU(f, dy + i);
        const auto e = hn::Div(hn::Add(hn::Mul(x, x), hn::Mul(y, y)), den);
        const auto arg = hn::Sub(hn::Mul(hn::Mul(a, e), e), hn::Mul(b, e));
        const auto v = hn::Mul(hn::Exp(f, arg), vn);
        hn::StoreU(hn::IfThenElseZero(hn::Lt(e, nine), v), f, w + i);
    }
}
