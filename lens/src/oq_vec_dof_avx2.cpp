// NARV Lens 5.1: the AVX2 build of the depth bokeh's taps (oq_vec_dof.h), on
// Highway with static dispatch.  As oq_vec_avx2.cpp, it includes no engine
// header with inline functions of its own, and every sum and product is
// written out in the plain tap's order (no contraction into FMA): each lane
// computes what the plain road computes for its tap.  The only function
// called per lane is the C library's cosine of the onion rings.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <hwy/highway.h>

#include "oq_vec_dof.h"

namespace {

namespace hn = hwy::HWY_NAMESPACE;
using D = hn::Full256<float>;
using DI = hn::Full256<int32_t>;
using V = hn::Vec<D>;
using VI = hn::Vec<DI>;
using M = hn::Mask<D>;
enum { N = 8, kMax = 64 };

// For each of the 256 lane masks, the kept lanes' numbers in order, four
// bits each (a table of the program's own: the library's compress copies
// its table onto the stack on every call).
struct Compress {
    uint32_t lanes[256];
};

constexpr Compress compress_table()
{
    Compress t{};
    for (int m = 0; m < 256; m++) {
        uint32_t p = 0;
        int k = 0;
        for (int i = 0; i < N; i++)
            if ((m >> i) & 1)
                p |= (uint32_t)i << (4 * k++);
        t.lanes[m] = p;
    }
    return t;
}

constexpr Compress kCompress = compress_table();

// Stores the lanes of a, b and c that m keeps, in lane order, at the
// starts of pa, pb and pc (which have room for eight); returns how many.
int compress3(D d, hn::Mask<D> m, V a, V b, V c, float *pa, float *pb, float *pc)
{
    const DI di;
    uint8_t bits[8] = {0};
    hn::StoreMaskBits(d, m, bits);
    const VI sh = hn::Mul(hn::Iota(di, 0), hn::Set(di, 4));
    const VI idx = hn::And(hn::Set(di, (int32_t)kCompress.lanes[bits[0]]) >> sh,
                           hn::Set(di, 7));
    const auto ix = hn::IndicesFromVec(d, idx);
    hn::StoreU(hn::TableLookupLanes(a, ix), d, pa);
    hn::StoreU(hn::TableLookupLanes(b, ix), d, pb);
    hn::StoreU(hn::TableLookupLanes(c, ix), d, pc);
    return __builtin_popcount(bits[0]);
}

// v < a ? a : (v > b ? b : v)
V clampv(V v, V a, V b)
{
    return hn::IfThenElse(hn::Lt(v, a), a, hn::IfThenElse(hn::Gt(v, b), b, v));
}

// A value that is not finite becomes 0.
V fin0(D d, V v)
{
    const V big = hn::Set(d, 3.4028234e38f);
    return hn::IfThenElseZero(hn::And(hn::Ge(v, hn::Neg(big)), hn::Le(v, big)), v);
}

// The four pixels around (x, y) in a W x H image, clamped into it: the
// float offsets of the top-left, top-right, bottom-left and bottom-right
// pixels and the fractions.
void quad(D d, int W, int H, V x, V y, VI *q, V *fx, V *fy)
{
    const DI di;
    x = clampv(fin0(d, x), hn::Zero(d), hn::Set(d, (float)(W - 1)));
    y = clampv(fin0(d, y), hn::Zero(d), hn::Set(d, (float)(H - 1)));
    const VI x0 = hn::ConvertTo(di, x), y0 = hn::ConvertTo(di, y);
    const VI one = hn::Set(di, 1);
    const VI x1 = hn::IfThenElse(hn::Lt(hn::Add(x0, one), hn::Set(di, W)), hn::Add(x0, one), x0);
    const VI y1 = hn::IfThenElse(hn::Lt(hn::Add(y0, one), hn::Set(di, H)), hn::Add(y0, one), y0);
    *fx = hn::Sub(x, hn::ConvertTo(d, x0));
    *fy = hn::Sub(y, hn::ConvertTo(d, y0));
    const VI vw = hn::Set(di, W), three = hn::Set(di, 3);
    const VI r0 = hn::Mul(y0, vw), r1 = hn::Mul(y1, vw);
    q[0] = hn::Mul(hn::Add(r0, x0), three);
    q[1] = hn::Mul(hn::Add(r0, x1), three);
    q[2] = hn::Mul(hn::Add(r1, x0), three);
    q[3] = hn::Mul(hn::Add(r1, x1), three);
}

// Bilinear blend of the four pixels q of img by fx, fy, per channel.
void blend4(D d, const float *img, const VI *q, V fx, V fy, V *o)
{
    for (int k = 0; k < 3; k++) {
        const V a = hn::GatherIndex(d, img + k, q[0]);
        const V b = hn::GatherIndex(d, img + k, q[1]);
        const V c = hn::GatherIndex(d, img + k, q[2]);
        const V e = hn::GatherIndex(d, img + k, q[3]);
        const V t = hn::Add(a, hn::Mul(hn::Sub(b, a), fx));
        const V u = hn::Add(c, hn::Mul(hn::Sub(e, c), fx));
        o[k] = hn::Add(t, hn::Mul(hn::Sub(u, t), fy));
    }
}

void v_dof_taps(OqDofTaps *t, int n, const float *u, const float *sx, const float *sy)
{
    const D d;
    const DI di;
    if (n > kMax)
        n = kMax;
    // Where the taps whose weight is above zero land, and their weights, in
    // tap order.
    alignas(32) float cx[kMax + N], cy[kMax + N], cw[kMax + N];
    int cnt = 0;
    const V ux = hn::Set(d, t->ux), uy = hn::Set(d, t->uy), R = hn::Set(d, t->R);
    const V cp = hn::Set(d, t->cp), np = hn::Set(d, t->np), zero = hn::Zero(d),
            one = hn::Set(d, 1.0f), half = hn::Set(d, 0.5f);
    for (int i = 0; i < n; i += N) {
        const int m = n - i < N ? n - i : N;
        V vu, vsx, vsy;
        if (m == N) {
            vu = hn::LoadU(d, u + i);
            vsx = hn::LoadU(d, sx + i);
            vsy = hn::LoadU(d, sy + i);
        } else {
            float a[N] = {0}, b[N] = {0}, c[N] = {0};
            memcpy(a, u + i, (size_t)m * sizeof(float));
            memcpy(b, sx + i, (size_t)m * sizeof(float));
            memcpy(c, sy + i, (size_t)m * sizeof(float));
            vu = hn::LoadU(d, a);
            vsx = hn::LoadU(d, b);
            vsy = hn::LoadU(d, c);
        }
        const V pa = hn::Add(hn::Mul(vsx, ux), hn::Mul(vsy, uy));
        const V pb = hn::Add(hn::Mul(hn::Neg(vsx), uy), hn::Mul(vsy, ux));
        const V ac = hn::Sub(hn::Mul(pa, hn::Set(d, t->omce)), hn::Mul(hn::Set(d, t->kce), vu));
        const V ob = hn::Mul(pb, hn::Set(d, t->stretch));
        const V px = hn::Add(hn::Set(d, t->fxp),
                             hn::Mul(hn::Mul(R, hn::Sub(hn::Mul(ac, ux), hn::Mul(ob, uy))),
                                     hn::Set(d, t->anaX)));
        const V py = hn::Add(hn::Set(d, t->fyp),
                             hn::Mul(R, hn::Add(hn::Mul(ac, uy), hn::Mul(ob, ux))));
        // The neighbour's {c, d}; what lies behind cannot spill over what
        // is in front.
        const VI qx = hn::ConvertTo(
            di, clampv(fin0(d, hn::Add(px, half)), zero, hn::Set(d, (float)(t->W - 1))));
        const VI qy = hn::ConvertTo(
            di, clampv(fin0(d, hn::Add(py, half)), zero, hn::Set(d, (float)(t->H - 1))));
        const VI qi = hn::ShiftLeft<1>(hn::Add(hn::Mul(qy, hn::Set(di, t->W)), qx));
        V cs = hn::GatherIndex(d, t->coc, qi);
        const V ns = hn::GatherIndex(d, t->coc + 1, qi);
        cs = hn::IfThenElse(hn::And(hn::Lt(ns, np), hn::Gt(cs, cp)), cp, cs);
        // The weight.
        const V dist = hn::Mul(R, vu);
        const V cv = clampv(hn::Add(hn::Div(hn::Sub(cs, dist), hn::Set(d, t->soft)), half), zero,
                            one);
        const V cm = hn::Max(cs, half);
        V e = hn::Min(hn::Div(dist, cm), one);
        e = hn::Mul(hn::Mul(e, e), e);
        V wt = hn::Mul(hn::Div(hn::Mul(cv, hn::Set(d, t->tapA)),
                               hn::Mul(hn::Mul(hn::Set(d, 3.14159265358979f), cm), cm)),
                       hn::Add(one, hn::Mul(hn::Set(d, t->rimD2), e)));
        wt = hn::Mul(wt, hn::Sub(one, hn::Mul(hn::Set(d, t->rimHollow), hn::Sub(one, e))));
        if (t->onionK > 0.0f) {
            alignas(32) float uv[N], f[N];
            hn::Store(vu, d, uv);
            for (int k = 0; k < N; k++)
                f[k] = fmaxf(1.0f + t->onionK * cosf(t->onionW * uv[k]), 0.05f);
            wt = hn::Mul(wt, hn::Load(d, f));
        }
        wt = hn::IfThenZeroElse(hn::Le(cv, zero), wt);
        const M keep = hn::AndNot(hn::Le(wt, zero), hn::FirstN(d, (size_t)m));
        cnt += compress3(d, keep, px, py, wt, cx + cnt, cy + cnt, cw + cnt);
    }
    if (cnt == 0)
        return;
    // The samples of those taps and their shares of the sums.
    alignas(32) float pr[kMax + N], pg[kMax + N], pb[kMax + N];
    for (int k = cnt; k < cnt + N; k++) {
        cx[k] = cx[0];
        cy[k] = cy[0];
        cw[k] = cw[0];
    }
    const V fb = hn::Set(d, t->fb), thr = hn::Set(d, t->thrLin);
    const float *img = t->useL1 ? t->L1 : t->L;
    const bool blend = t->fb > 0.001f;
    for (int i = 0; i < cnt; i += N) {
        const V px = hn::Load(d, cx + i), py = hn::Load(d, cy + i);
        VI q[4];
        V fx, fy, s[3];
        quad(d, t->W, t->H, px, py, q, &fx, &fy);
        blend4(d, img, q, fx, fy, s);
        if (blend) {
            V s2[3];
            if (t->useL1) {
                VI q2[4];
                V fx2, fy2;
                const V quarter = hn::Set(d, 0.25f);
                quad(d, t->l2w, t->l2h, hn::Sub(hn::Mul(half, px), quarter),
                     hn::Sub(hn::Mul(half, py), quarter), q2, &fx2, &fy2);
                blend4(d, t->L2, q2, fx2, fy2, s2);
            } else {
                blend4(d, t->L1, q, fx, fy, s2);
            }
            for (int k = 0; k < 3; k++)
                s[k] = hn::Add(s[k], hn::Mul(hn::Sub(s2[k], s[k]), fb));
        }
        const V sl = hn::Add(hn::Add(hn::Mul(hn::Set(d, 0.2126f), s[0]),
                                     hn::Mul(hn::Set(d, 0.7152f), s[1])),
                             hn::Mul(hn::Set(d, 0.0722f), s[2]));
        const V hx = hn::Div(hn::Sub(sl, thr), hn::Set(d, t->thrDiv));
        V wt = hn::Load(d, cw + i);
        wt = hn::IfThenElse(hn::Gt(sl, thr),
                            hn::Mul(wt, hn::Add(one, hn::Mul(hn::Set(d, t->hiW),
                                                             hn::Min(hx, hn::Set(d, 4.0f))))),
                            wt);
        hn::Store(hn::Mul(s[0], wt), d, pr + i);
        hn::Store(hn::Mul(s[1], wt), d, pg + i);
        hn::Store(hn::Mul(s[2], wt), d, pb + i);
        hn::Store(wt, d, cw + i);
    }
    float sr = t->sr, sg = t->sg, sb = t->sb, wg = t->wg;
    for (int k = 0; k < cnt; k++) {
        sr += pr[k];
        sg += pg[k];
        sb += pb[k];
        wg += cw[k];
    }
    t->sr = sr;
    t->sg = sg;
    t->sb = sb;
    t->wg = wg;
}

}  // namespace

const OqDofLanes kOqDofAvx2 = {v_dof_taps};
