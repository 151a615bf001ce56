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

extern "C" void sq_lanes_exp(const float *x, float *y, int n)
{
    const D f;
    for (int i = 0; i + SQ_LANES <= n; i += SQ_LANES)
        hn::StoreU(hn::Exp(f, hn::LoadU(f, x + i)), f, y + i);
}
