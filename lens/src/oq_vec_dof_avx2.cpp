// NARV Lens 5.1: the AVX2 build of the depth bokeh's taps (oq_vec_dof.h), on
// Highway with static dispatch.  As oq_vec_avx2.cpp, it includes no engine
// header with inline functions of its own, and every sum and product is
// written out in the plain tap's order (no contraction into FMA): each lane
// computes what the plain road computes for its tap.  The only function
// called per lane is the C library's cosine of the onion rings.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <immintrin.h>

#include <hwy/highway.h>

#include "oq_vec_dof.h"

namespace {

namespace hn = hwy::HWY_NAMESPACE;
using D = hn::Full256<float>;
using DI = hn::Full256<int32_t>;
using V = hn::Vec<D>;
using VI = hn::Vec<DI>;
using M = hn::Mask<D>;
using D4 = hn::Full128<float>;
using V4 = hn::Vec<D4>;
using M4 = hn::Mask<D4>;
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

// The {c, d} pairs of the pixels qi of the CoC plane, each pair read as
// one eight-byte value: *c and *d in lane order.
void coc_pairs(const float *coc, VI qi, V *c, V *d)
{
    const double *p = reinterpret_cast<const double *>(coc);
    const __m256 lo = _mm256_castpd_ps(_mm256_i32gather_pd(p, _mm256_castsi256_si128(qi.raw), 8));
    const __m256 hi =
        _mm256_castpd_ps(_mm256_i32gather_pd(p, _mm256_extracti128_si256(qi.raw, 1), 8));
    // lo = c0 d0 c1 d1 | c2 d2 c3 d3, hi = c4 d4 c5 d5 | c6 d6 c7 d7
    const __m256 ce = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 de = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
    // ce = c0 c1 c4 c5 | c2 c3 c6 c7
    c->raw = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(ce), _MM_SHUFFLE(3, 1, 2, 0)));
    d->raw = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(de), _MM_SHUFFLE(3, 1, 2, 0)));
}

// Bilinear blend of the four pixels at float offsets a, b, c and e of img
// by fx, fy: red, green and blue in the first three lanes, 0 in the fourth
// (which reads no memory).
V4 blend4p(D4 d4, M4 rgb, const float *img, int a, int b, int c, int e, float fx, float fy)
{
    const V4 va = hn::MaskedLoad(rgb, d4, img + a), vb = hn::MaskedLoad(rgb, d4, img + b);
    const V4 vc = hn::MaskedLoad(rgb, d4, img + c), ve = hn::MaskedLoad(rgb, d4, img + e);
    const V4 tx = hn::Set(d4, fx);
    const V4 t = hn::Add(va, hn::Mul(hn::Sub(vb, va), tx));
    const V4 u = hn::Add(vc, hn::Mul(hn::Sub(ve, vc), tx));
    return hn::Add(t, hn::Mul(hn::Sub(u, t), hn::Set(d4, fy)));
}

// The weight of taps at distance dist for the radii cc (onion: the onion
// rings' factor, or nullptr without them), as the plain tap weighs one.
V dof_w(D d, const OqDofTaps *t, V cc, V dist, const V *onion)
{
    const V zero = hn::Zero(d), one = hn::Set(d, 1.0f), half = hn::Set(d, 0.5f);
    const V cv = clampv(hn::Add(hn::Div(hn::Sub(cc, dist), hn::Set(d, t->soft)), half), zero, one);
    const V cm = hn::Max(cc, half);
    V e = hn::Min(hn::Div(dist, cm), one);
    e = hn::Mul(hn::Mul(e, e), e);
    V wt = hn::Mul(hn::Div(hn::Mul(cv, hn::Set(d, t->tapA)),
                           hn::Mul(hn::Mul(hn::Set(d, 3.14159265358979f), cm), cm)),
                   hn::Add(one, hn::Mul(hn::Set(d, t->rimD2), e)));
    wt = hn::Mul(wt, hn::Sub(one, hn::Mul(hn::Set(d, t->rimHollow), hn::Sub(one, e))));
    if (onion)
        wt = hn::Mul(wt, *onion);
    return hn::IfThenZeroElse(hn::Le(cv, zero), wt);
}

// The front/back factor max(1 + 2.5 kfb e^3, 0.1) of the radii cc.
V fb_factor(D d, V kfb, V cc, V dist)
{
    const V e = hn::Min(hn::Div(dist, hn::Max(cc, hn::Set(d, 0.5f))), hn::Set(d, 1.0f));
    const V f = hn::Add(hn::Set(d, 1.0f), hn::Mul(hn::Mul(hn::Mul(hn::Mul(hn::Set(d, 2.5f), kfb), e), e), e));
    return hn::Max(f, hn::Set(d, 0.1f));
}

void v_dof_taps(OqDofTaps *t, int n, const float *u, const float *sx, const float *sy)
{
    const D d;
    const DI di;
    if (n > kMax)
        n = kMax;
    // Where the taps whose weight is above zero land, and their weights, in
    // tap order.
    alignas(32) float cx[kMax + N], cy[kMax + N], cw[kMax + N], cg2[kMax + N], cb2[kMax + N];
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
        V cs, ns;
        coc_pairs(t->coc, hn::Add(hn::Mul(qy, hn::Set(di, t->W)), qx), &cs, &ns);
        cs = hn::IfThenElse(hn::And(hn::Lt(ns, np), hn::Gt(cs, cp)), cp, cs);
        // The weight (per channel in the extended form).
        const V dist = hn::Mul(R, vu);
        V onion;
        if (t->onionK > 0.0f) {
            alignas(32) float uv[N], f[N];
            hn::Store(vu, d, uv);
            for (int k = 0; k < N; k++)
                f[k] = fmaxf(1.0f + t->onionK * cosf(t->onionW * uv[k]), 0.05f);
            onion = hn::Load(d, f);
        }
        const V *on = t->onionK > 0.0f ? &onion : nullptr;
        const M first = hn::FirstN(d, (size_t)m);
        if (!t->ext) {
            const V wt = dof_w(d, t, cs, dist, on);
            const M keep = hn::AndNot(hn::Le(wt, zero), first);
            cnt += compress3(d, keep, px, py, wt, cx + cnt, cy + cnt, cw + cnt);
            continue;
        }
        const V ex = hn::Sub(px, hn::Set(d, t->cx)), ey = hn::Sub(py, hn::Set(d, t->cy));
        const V fo = hn::Add(hn::Set(d, t->focus),
                             hn::Div(hn::Mul(hn::Set(d, t->fcDepth),
                                             hn::Add(hn::Mul(ex, ex), hn::Mul(ey, ey))),
                                     hn::Set(d, t->hd2)));
        const V side = hn::IfThenElse(hn::Gt(ns, fo), hn::Set(d, -1.0f), one);
        V cr = cs, cg = cs, cb = cs;
        if (t->axK > 0.0f) {
            const V a1 = hn::Mul(hn::Set(d, t->axK01), side);
            cr = hn::Mul(cs, hn::Sub(one, a1));
            cb = cr;
            cg = hn::Mul(cs, hn::Add(one, hn::Mul(half, a1)));
        }
        V tr = dof_w(d, t, cr, dist, on), tg = dof_w(d, t, cg, dist, on),
          tb = dof_w(d, t, cb, dist, on);
        if (t->fbK != 0.0f) {
            const V kfb = hn::Mul(hn::Set(d, t->fbK), side);
            tr = hn::Mul(tr, fb_factor(d, kfb, cr, dist));
            tg = hn::Mul(tg, fb_factor(d, kfb, cg, dist));
            tb = hn::Mul(tb, fb_factor(d, kfb, cb, dist));
        }
        const M keep = hn::AndNot(hn::Le(hn::Add(hn::Add(tr, tg), tb), zero), first);
        compress3(d, keep, tg, tb, tb, cg2 + cnt, cb2 + cnt, cb2 + cnt);
        cnt += compress3(d, keep, px, py, tr, cx + cnt, cy + cnt, cw + cnt);
    }
    if (cnt == 0)
        return;
    // The samples of those taps, tap by tap on four lanes (red, green,
    // blue and a lane that reads nothing), from the pixel offsets and
    // fractions found eight taps at a time; each tap's share goes into the
    // sums (red, green, blue, weight) in tap order.
    for (int k = cnt; k < cnt + N; k++) {
        cx[k] = cx[0];
        cy[k] = cy[0];
    }
    const D4 d4;
    const M4 rgb = hn::FirstN(d4, 3);
    const float *img = t->useL1 ? t->L1 : t->L;
    const bool blend = t->fb > 0.001f, half2 = blend && t->useL1;
    const V4 fb = hn::Set(d4, t->fb);
    V4 acc = hn::Zero(d4);
    acc = hn::InsertLane(acc, 0, t->sr);
    acc = hn::InsertLane(acc, 1, t->sg);
    acc = hn::InsertLane(acc, 2, t->sb);
    acc = hn::InsertLane(acc, 3, t->ext ? 0.0f : t->wg);
    V4 accw = hn::Zero(d4);
    accw = hn::InsertLane(accw, 0, t->wr);
    accw = hn::InsertLane(accw, 1, t->wg);
    accw = hn::InsertLane(accw, 2, t->wb);
    const float thr = t->thrLin;
    for (int i = 0; i < cnt; i += N) {
        alignas(32) int32_t q[4][N], q2[4][N];
        alignas(32) float fx[N], fy[N], fx2[N], fy2[N];
        {
            const V px = hn::Load(d, cx + i), py = hn::Load(d, cy + i);
            VI vq[4];
            V vfx, vfy;
            quad(d, t->W, t->H, px, py, vq, &vfx, &vfy);
            for (int c = 0; c < 4; c++)
                hn::Store(vq[c], di, q[c]);
            hn::Store(vfx, d, fx);
            hn::Store(vfy, d, fy);
            if (half2) {
                const V quarter = hn::Set(d, 0.25f);
                quad(d, t->l2w, t->l2h, hn::Sub(hn::Mul(half, px), quarter),
                     hn::Sub(hn::Mul(half, py), quarter), vq, &vfx, &vfy);
                for (int c = 0; c < 4; c++)
                    hn::Store(vq[c], di, q2[c]);
                hn::Store(vfx, d, fx2);
                hn::Store(vfy, d, fy2);
            }
        }
        const int m = cnt - i < N ? cnt - i : N;
        for (int k = 0; k < m; k++) {
            V4 s = blend4p(d4, rgb, img, q[0][k], q[1][k], q[2][k], q[3][k], fx[k], fy[k]);
            if (blend) {
                const V4 s2 = half2 ? blend4p(d4, rgb, t->L2, q2[0][k], q2[1][k], q2[2][k],
                                              q2[3][k], fx2[k], fy2[k])
                                    : blend4p(d4, rgb, t->L1, q[0][k], q[1][k], q[2][k],
                                              q[3][k], fx[k], fy[k]);
                s = hn::Add(s, hn::Mul(hn::Sub(s2, s), fb));
            }
            alignas(16) float c[4];
            hn::Store(s, d4, c);
            const float sl = 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
            float hx = 0.0f;
            const bool hi = sl > thr;
            if (hi)
                hx = (sl - thr) / t->thrDiv;
            if (!t->ext) {
                float wt = cw[i + k];
                if (hi)
                    wt = wt * (1.0f + t->hiW * fminf(hx, 4.0f));
                acc = hn::Add(acc, hn::InsertLane(hn::Mul(s, hn::Set(d4, wt)), 3, wt));
                continue;
            }
            const float hw = hi ? 1.0f + t->hiW * fminf(hx, 4.0f) : 1.0f;
            alignas(16) const float w3[4] = {cw[i + k], cg2[i + k], cb2[i + k], 0.0f};
            const V4 vw = hn::Load(d4, w3), vh = hn::Set(d4, hw);
            acc = hn::Add(acc, hn::Mul(hn::Mul(s, vw), vh));
            accw = hn::Add(accw, hn::Mul(vw, vh));
        }
    }
    t->sr = hn::ExtractLane(acc, 0);
    t->sg = hn::ExtractLane(acc, 1);
    t->sb = hn::ExtractLane(acc, 2);
    if (!t->ext) {
        t->wg = hn::ExtractLane(acc, 3);
        return;
    }
    t->wr = hn::ExtractLane(accw, 0);
    t->wg = hn::ExtractLane(accw, 1);
    t->wb = hn::ExtractLane(accw, 2);
}

}  // namespace

const OqDofLanes kOqDofAvx2 = {v_dof_taps};
