// Recording look on a CPU backend: native downscale and upscale (see rt_cpu.h).
//
// Both passes split their output rows into contiguous bands on the worker
// pool. Every output value is computed on its own, from the same inputs and
// in the same order whatever band it falls in, so the split never changes a
// bit. Pixels of four components are handled four lanes at a time: each lane
// does exactly the scalar operations of its component.
#include "rt_cpu.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "nr_pool.h"
#include "rt_hooks.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace {

typedef float v4 __attribute__((vector_size(16)));

inline v4 load4(const float *p)
{
    v4 v;
    memcpy(&v, p, sizeof v);
    return v;
}

inline void store4(float *p, v4 v)
{
    memcpy(p, &v, sizeof v);
}

// Output pixels go straight to memory when the row allows it: the frame is
// far larger than the caches and is not read again here, so the stores need
// not fetch the lines they overwrite.
inline bool can_stream(const float *p)
{
#if defined(__SSE__)
    return ((uintptr_t)p & 15u) == 0;
#else
    (void)p;
    return false;
#endif
}

inline void stream4(float *p, v4 v)
{
#if defined(__SSE__)
    _mm_stream_ps(p, (__m128)v);
#else
    store4(p, v);
#endif
}

inline void stream_fence()
{
#if defined(__SSE__)
    _mm_sfence();
#endif
}

inline v4 splat(float f)
{
    v4 v = {f, f, f, f};
    return v;
}

const int kMaxBands = 32;
const int kMinSplit = 64; // fewer output rows than this: one band

int band_count(int rows)
{
    if (rows < kMinSplit)
        return 1;
    int c = rt_cpu_count ? rt_cpu_count() : 1;
    c = c < 1 ? 1 : c;
    return c < kMaxBands ? c : kMaxBands;
}

void band_range(int n, int nb, int b, int *first, int *end)
{
    *first = (int)((uint64_t)b * (uint64_t)n / (uint64_t)nb);
    *end = (int)((uint64_t)(b + 1) * (uint64_t)n / (uint64_t)nb);
}

float *alloc_floats(size_t n)
{
    return (float *)malloc((n ? n : 1) * sizeof(float));
}

// ---------------------------------------------------------------- downscale

struct DownJob {
    RTHostFrame src;
    int x0, H, tx, ty, gw, gh;
    const float *xt, *yt;
    float *planes;
    int nb;
    int rc[kMaxBands];
};

// Raster lines handled together: the frame rows they need are filtered
// horizontally once into the scratch, then summed vertically.
const int kLinesPerBlock = 16;

// One frame row filtered horizontally into gw interleaved RGB samples (k_dsh).
void down_row(const DownJob *j, int r, float *t)
{
    const int gw = j->gw, tx = j->tx, comps = j->src.comps;
    const float *row = j->src.px + (ptrdiff_t)j->src.top + (ptrdiff_t)r * j->src.stride;
    const float *st = j->xt, *ct = j->xt + gw, *wt = j->xt + 2 * (size_t)gw;
    for (int i = 0; i < gw; i++) {
        const int n = (int)ct[i];
        const float *w = wt + (size_t)i * (size_t)tx;
        const float *p = row + (ptrdiff_t)(j->x0 + (int)st[i]) * comps;
        if (comps == 4) {
            v4 acc = splat(0.0f);
            for (int k = 0; k < n; k++)
                acc += splat(w[k]) * load4(p + 4 * k);
            t[3 * i] = acc[0];
            t[3 * i + 1] = acc[1];
            t[3 * i + 2] = acc[2];
        } else {
            float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f;
            for (int k = 0; k < n; k++) {
                const float *q = p + (ptrdiff_t)k * comps;
                a0 += w[k] * q[0];
                a1 += w[k] * q[1];
                a2 += w[k] * q[2];
            }
            t[3 * i] = a0;
            t[3 * i + 1] = a1;
            t[3 * i + 2] = a2;
        }
    }
}

void down_band(void *arg, int band)
{
    DownJob *j = (DownJob *)arg;
    int ja, jb;
    band_range(j->gh, j->nb, band, &ja, &jb);
    if (ja >= jb) {
        j->rc[band] = 0;
        return;
    }
    const int gw = j->gw, gh = j->gh, ty = j->ty;
    const size_t N = (size_t)gw * (size_t)gh, rs = 3 * (size_t)gw;
    const float *sy = j->yt, *cy = j->yt + gh, *wy = j->yt + 2 * (size_t)gh;
    // Consecutive raster lines start at most ty rows apart and span at most ty.
    const size_t cap_rows = (size_t)(kLinesPerBlock + 1) * (size_t)(ty > 0 ? ty : 1);
    float *T = alloc_floats(cap_rows * rs + rs);
    if (!T) {
        j->rc[band] = -1;
        return;
    }
    float *acc = T + cap_rows * rs;
    for (int b0 = ja; b0 < jb; b0 += kLinesPerBlock) {
        const int b1 = b0 + kLinesPerBlock < jb ? b0 + kLinesPerBlock : jb;
        int lo = (int)sy[b0], hi = lo;
        for (int l = b0; l < b1; l++) {
            int s = (int)sy[l], e = s + (int)cy[l];
            lo = s < lo ? s : lo;
            hi = e > hi ? e : hi;
        }
        if ((size_t)(hi - lo) > cap_rows) { // cannot happen with the axis tables' layout
            free(T);
            j->rc[band] = -1;
            return;
        }
        for (int r = lo; r < hi; r++)
            down_row(j, r, T + (size_t)(r - lo) * rs);
        for (int l = b0; l < b1; l++) {
            const int s = (int)sy[l], n = (int)cy[l];
            const float *w = wy + (size_t)l * (size_t)ty;
            for (size_t q = 0; q < rs; q++)
                acc[q] = 0.0f;
            for (int k = 0; k < n; k++) {
                const float wk = w[k];
                const float *t = T + (size_t)(s + k - lo) * rs;
                for (size_t q = 0; q < rs; q++)
                    acc[q] += wk * t[q];
            }
            float *R = j->planes + (size_t)l * (size_t)gw, *G = R + N, *B = G + N;
            for (int i = 0; i < gw; i++) {
                R[i] = acc[3 * i];
                G[i] = acc[3 * i + 1];
                B[i] = acc[3 * i + 2];
            }
        }
    }
    free(T);
    j->rc[band] = 0;
}

// ---------------------------------------------------------------- upscale

struct UpJob {
    RTHostFrame src;
    float *out;
    int otop, ostride, ocomps, W, H, x0, rw, gw, gh;
    const float *planes;
    const int *xi, *j0, *j1;
    const float *xf, *fy;
    float mix;
    int nb;
    int rc[kMaxBands];
};

// Raster line jl interpolated horizontally over the region's columns, four
// floats a column (R, G, B, 0): the top and bottom terms of k_up.
void up_line(const UpJob *j, int jl, float *h)
{
    const size_t N = (size_t)j->gw * (size_t)j->gh;
    const float *R = j->planes + (size_t)jl * (size_t)j->gw, *G = R + N, *B = G + N;
    const int gw = j->gw;
    for (int xx = 0; xx < j->rw; xx++) {
        const int i0 = j->xi[xx];
        const int i1 = i0 + 1 < gw ? i0 + 1 : gw - 1;
        const float fx = j->xf[xx];
        h[4 * xx] = R[i0] + (R[i1] - R[i0]) * fx;
        h[4 * xx + 1] = G[i0] + (G[i1] - G[i0]) * fx;
        h[4 * xx + 2] = B[i0] + (B[i1] - B[i0]) * fx;
        h[4 * xx + 3] = 0.0f;
    }
}

// One row of four-component pixels: columns [x0, x1) take the raster from
// the two interpolated lines t and b, the others black; mixed over the
// source, alpha kept.
template <bool kStream>
void up_row4(const float *s, float *o, const float *t, const float *b, int x0, int x1, int W, v4 fv, v4 amtv)
{
    const v4 zero = splat(0.0f);
    for (int x = 0; x < W; x++) {
        v4 rv = zero;
        if (x >= x0 && x < x1) {
            const int xx = x - x0;
            const v4 tv = load4(t + 4 * xx), bv = load4(b + 4 * xx);
            rv = tv + (bv - tv) * fv;
        }
        const v4 sv = load4(s + 4 * x);
        v4 ov = sv + (rv - sv) * amtv;
        ov[3] = sv[3];
        if (kStream)
            stream4(o + 4 * x, ov);
        else
            store4(o + 4 * x, ov);
    }
}

void up_band(void *arg, int band)
{
    UpJob *j = (UpJob *)arg;
    int ya, yb;
    band_range(j->H, j->nb, band, &ya, &yb);
    if (ya >= yb) {
        j->rc[band] = 0;
        return;
    }
    const size_t hl = 4 * (size_t)(j->rw > 0 ? j->rw : 1);
    float *buf = alloc_floats(2 * hl);
    if (!buf) {
        j->rc[band] = -1;
        return;
    }
    float *slot[2] = {buf, buf + hl};
    int tag[2] = {-1, -1};
    const float amt = j->mix;
    const v4 amtv = splat(amt);
    const int sc = j->src.comps, oc = j->ocomps, x0 = j->x0, x1 = j->x0 + j->rw, W = j->W;
    bool streamed = false;
    for (int y = ya; y < yb; y++) {
        // The two raster lines of this row, kept while the next rows use them.
        const float *h[2];
        const int want[2] = {j->j0[y], j->j1[y]};
        for (int k = 0; k < 2; k++) {
            int s = tag[0] == want[k] ? 0 : (tag[1] == want[k] ? 1 : -1);
            if (s < 0) {
                s = tag[0] == want[1 - k] ? 1 : 0; // keep the row's other line
                up_line(j, want[k], slot[s]);
                tag[s] = want[k];
            }
            h[k] = slot[s];
        }
        const float f = j->fy[y];
        const v4 fv = splat(f);
        const float *s = j->src.px + (ptrdiff_t)j->src.top + (ptrdiff_t)y * j->src.stride;
        float *o = j->out + (ptrdiff_t)j->otop + (ptrdiff_t)y * j->ostride;
        if (sc == 4 && oc == 4 && can_stream(o)) {
            up_row4<true>(s, o, h[0], h[1], x0, x1, W, fv, amtv);
            streamed = true;
        } else if (sc == 4 && oc == 4) {
            up_row4<false>(s, o, h[0], h[1], x0, x1, W, fv, amtv);
        } else {
            for (int x = 0; x < W; x++) {
                float rs[3] = {0.0f, 0.0f, 0.0f};
                if (x >= x0 && x < x1) {
                    const int xx = x - x0;
                    for (int c = 0; c < 3; c++) {
                        const float t = h[0][4 * xx + c], b = h[1][4 * xx + c];
                        rs[c] = t + (b - t) * f;
                    }
                }
                const float *sp = s + (ptrdiff_t)x * sc;
                float *op = o + (ptrdiff_t)x * oc;
                for (int c = 0; c < 3; c++)
                    op[c] = sp[c] + (rs[c] - sp[c]) * amt;
                if (oc == 4)
                    op[3] = sc == 4 ? sp[3] : 1.0f;
            }
        }
    }
    if (streamed)
        stream_fence(); // visible before the pass reports this band done
    free(buf);
    j->rc[band] = 0;
}

int band_result(const int *rc, int nb)
{
    for (int b = 0; b < nb; b++)
        if (rc[b])
            return -1;
    return 0;
}

} // namespace

int rt_cpu_downscale(const RTHostFrame &src, int x0, int H, const float *xt, int tx, const float *yt, int ty,
                     int gw, int gh, float *planes)
{
    if (!src.px || !xt || !yt || !planes || gw < 1 || gh < 1 || H < 1)
        return -1;
    DownJob j;
    j.src = src;
    j.x0 = x0;
    j.H = H;
    j.tx = tx;
    j.ty = ty;
    j.gw = gw;
    j.gh = gh;
    j.xt = xt;
    j.yt = yt;
    j.planes = planes;
    j.nb = band_count(gh);
    nr_pool_run(j.nb, down_band, &j);
    return band_result(j.rc, j.nb);
}

int rt_cpu_upscale(const RTHostFrame &src, float *out, int out_top, int out_stride, int out_comps, int W, int H,
                   int x0, int rw, const float *planes, int gw, int gh, const int *xi, const float *xf, const int *j0,
                   const int *j1, const float *fy, float mix)
{
    if (!src.px || !out || !planes || W < 1 || H < 1 || gw < 1 || gh < 1)
        return -1;
    UpJob j;
    j.src = src;
    j.out = out;
    j.otop = out_top;
    j.ostride = out_stride;
    j.ocomps = out_comps;
    j.W = W;
    j.H = H;
    j.x0 = x0;
    j.rw = rw;
    j.gw = gw;
    j.gh = gh;
    j.planes = planes;
    j.xi = xi;
    j.xf = xf;
    j.j0 = j0;
    j.j1 = j1;
    j.fy = fy;
    j.mix = mix;
    j.nb = band_count(H);
    nr_pool_run(j.nb, up_band, &j);
    return band_result(j.rc, j.nb);
}
