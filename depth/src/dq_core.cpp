#include "dq_core.h"

#include <float.h>
#include <math.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "nr_pool.h"

// ---- threads ----

void dq_parallel(int rows, void (*fn)(void *ctx, int first, int end), void *ctx)
{
    if (rows <= 0)
        return;
    int workers = nr_pool_workers();
    if (rows < 64 || workers < 2) {
        fn(ctx, 0, rows);
        return;
    }
    int n = std::min(std::min(rows / 16, workers), 16);
    nr_pool_rows(rows, n, fn, ctx);
}

// ---- half floats ----

float dq_half_to_float(uint16_t h)
{
    uint32_t sign = (uint32_t)(h & 0x8000) << 16;
    uint32_t exp = (h >> 10) & 0x1f, mant = h & 0x3ff;
    uint32_t bits;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else {  // subnormal: normalise it
            int e = -1;
            do {
                e++;
                mant <<= 1;
            } while (!(mant & 0x400));
            bits = sign | ((uint32_t)(127 - 15 - e) << 23) | ((mant & 0x3ff) << 13);
        }
    } else if (exp == 31) {
        bits = sign | 0x7f800000u | (mant << 13);
    } else {
        bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
    }
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

uint16_t dq_float_to_half(float f)
{
    uint32_t x;
    memcpy(&x, &f, 4);
    uint16_t sign = (uint16_t)((x >> 16) & 0x8000);
    int exp = (int)((x >> 23) & 0xff);
    uint32_t mant = x & 0x7fffff;
    if (exp == 255)  // infinity stays infinity, not-a-number stays not-a-number
        return (uint16_t)(sign | 0x7c00 | (mant ? 0x200 | (mant >> 13) : 0));
    int e = exp - 127 + 15;
    if (e >= 31)
        return (uint16_t)(sign | 0x7c00);
    if (e <= 0) {
        if (e < -10)
            return sign;
        mant |= 0x800000;
        int shift = 14 - e;
        uint32_t h = mant >> shift;
        h += (mant >> (shift - 1)) & 1;  // the first dropped bit rounds up
        return (uint16_t)(sign | h);
    }
    uint32_t h = ((uint32_t)e << 10) | (mant >> 13);
    h += (mant >> 12) & 1;  // may carry into the exponent, up to infinity
    return (uint16_t)(sign | h);
}

int dq_channel_bytes(int depth)
{
    switch (depth) {
    case DQ_DEPTH_BYTE:
        return 1;
    case DQ_DEPTH_SHORT:
    case DQ_DEPTH_HALF:
        return 2;
    case DQ_DEPTH_FLOAT:
        return 4;
    }
    return 0;
}

// ---- reading the host image ----

namespace {

bool view_ok(const ImageView *v)
{
    return v && v->data && v->x2 > v->x1 && v->y2 > v->y1 &&
           (v->comps == 1 || v->comps == 3 || v->comps == 4) && dq_channel_bytes(v->depth) > 0;
}

inline float finite_or_zero(float f)
{
    return isfinite(f) ? f : 0.0f;
}

struct ToRgba {
    const ImageView *v;
    float *rgba;
    int W, H;
};

// One channel value of a pixel depth as a float.
template <int DEPTH> inline float channel(const unsigned char *row, size_t idx)
{
    if (DEPTH == DQ_DEPTH_BYTE)
        return row[idx] * 0.003921569f;
    uint16_t s;
    float f;
    if (DEPTH == DQ_DEPTH_SHORT) {
        memcpy(&s, row + idx * 2, 2);
        return s * 0.000015259022f;
    }
    if (DEPTH == DQ_DEPTH_HALF) {
        memcpy(&s, row + idx * 2, 2);
        return dq_half_to_float(s);
    }
    memcpy(&f, row + idx * 4, 4);
    return f;
}

template <int DEPTH, int COMPS> void to_rgba_row(const unsigned char *row, int W, float *o)
{
    for (int x = 0; x < W; x++, o += 4) {
        float ch[4] = {0, 0, 0, 1};
        for (int k = 0; k < COMPS; k++)
            ch[k] = finite_or_zero(channel<DEPTH>(row, (size_t)x * COMPS + k));
        if (COMPS == 1) {
            o[0] = o[1] = o[2] = ch[0];
            o[3] = 1;
        } else {
            o[0] = ch[0];
            o[1] = ch[1];
            o[2] = ch[2];
            o[3] = COMPS == 4 ? ch[3] : 1;
        }
    }
}

template <int DEPTH> void to_rgba_row_d(int comps, const unsigned char *row, int W, float *o)
{
    if (comps == 4)
        to_rgba_row<DEPTH, 4>(row, W, o);
    else if (comps == 3)
        to_rgba_row<DEPTH, 3>(row, W, o);
    else
        to_rgba_row<DEPTH, 1>(row, W, o);
}

void to_rgba_rows(void *ctx, int first, int end)
{
    const ToRgba *c = (const ToRgba *)ctx;
    const ImageView *v = c->v;
    const int W = c->W, comps = v->comps;
    for (int i = first; i < end; i++) {
        const unsigned char *row =
            (const unsigned char *)v->data + (int64_t)(c->H - 1 - i) * v->rowBytes;
        float *o = c->rgba + (size_t)i * W * 4;
        switch (v->depth) {
        case DQ_DEPTH_BYTE:
            to_rgba_row_d<DQ_DEPTH_BYTE>(comps, row, W, o);
            break;
        case DQ_DEPTH_SHORT:
            to_rgba_row_d<DQ_DEPTH_SHORT>(comps, row, W, o);
            break;
        case DQ_DEPTH_HALF:
            to_rgba_row_d<DQ_DEPTH_HALF>(comps, row, W, o);
            break;
        default:
            to_rgba_row_d<DQ_DEPTH_FLOAT>(comps, row, W, o);
            break;
        }
    }
}

}  // namespace

int dq_image_to_rgba(const ImageView *v, float *rgba)
{
    if (!view_ok(v) || !rgba)
        return -1;
    ToRgba c = {v, rgba, v->x2 - v->x1, v->y2 - v->y1};
    dq_parallel(c.H, to_rgba_rows, &c);
    return 0;
}

uint64_t dq_image_hash(const ImageView *v)
{
    if (!v || !v->data)
        return 0;
    const uint64_t W = (uint64_t)(int64_t)(v->x2 - v->x1), H = (uint64_t)(int64_t)(v->y2 - v->y1);
    const uint64_t b = (uint64_t)dq_channel_bytes(v->depth);
    uint64_t h = (((uint64_t)v->comps * 16) + (uint64_t)v->depth) ^ (W << 32) ^ (H << 8) ^
                 0x9e3779b97f4a7c15ull;
    if (v->x2 <= v->x1 || v->y2 <= v->y1)
        return h;
    const size_t L = (size_t)W * (size_t)v->comps * b;
    for (int y = v->y1; y < v->y2; y++) {
        const unsigned char *row = (const unsigned char *)v->data + (int64_t)(y - v->y1) * v->rowBytes;
        uint64_t s = (uint64_t)(int64_t)y ^ 0xc2b2ae3d27d4eb4full;
        size_t k = 0;
        for (; k + 16 <= L; k += 16) {
            uint64_t a = 0, bb = 0;
            for (int i = 0; i < 8; i++) {
                a |= (uint64_t)row[k + i] << (8 * i);
                bb |= (uint64_t)row[k + 8 + i] << (8 * i);
            }
            h = (h ^ a) * 0x9fb21c651e98df25ull;
            h ^= h >> 29;
            s = (s ^ bb) * 0xd6e8feb86659fd93ull;
            s ^= s >> 31;
        }
        for (; k < L; k++)
            h = (h ^ row[k]) * 0x100000001b3ull;
        h = (s * 0xff51afd7ed558ccdull) ^ h;
        h ^= h >> 33;
        h *= 0xc4ceb9fe1a85ec53ull;
        h ^= h >> 29;
    }
    return h;
}

namespace {

struct Hashes {
    const ImageView *const *views;
    uint64_t *out;
    int n;          // bands 0 .. n - 1 hash one image each
    int convBands;  // the bands after them convert views[0]
    ToRgba conv;
};

void hash_band(void *ctx, int i)
{
    const Hashes *c = (const Hashes *)ctx;
    if (i < c->n) {
        c->out[i] = dq_image_hash(c->views[i]);
        return;
    }
    int first, end;
    nr_pool_band(c->conv.H, c->convBands, i - c->n, &first, &end);
    if (end > first)
        to_rgba_rows((void *)&c->conv, first, end);
}

}  // namespace

int dq_image_hashes(const ImageView *const *views, int n, uint64_t *out, float *rgba)
{
    // Each hash is one serial chain over its image; the images are
    // independent, and the conversion of the current one needs no hash.
    Hashes c;
    c.views = views;
    c.out = out;
    c.n = n;
    c.convBands = 0;
    int rc = 0;
    if (rgba && n > 0) {
        const ImageView *v = views[0];
        if (!view_ok(v)) {
            rc = -1;
        } else {
            c.conv = {v, rgba, v->x2 - v->x1, v->y2 - v->y1};
            // Bands of at least 16 rows, as many as the workers the hashes
            // leave (at least one).
            int spare = nr_pool_workers() - n;
            c.convBands = std::max(1, std::min(std::min(spare, 16), c.conv.H / 16));
        }
    }
    nr_pool_run(n + c.convBands, hash_band, &c);
    return rc;
}

// ---- model input ----

static double round_half_away(double x)
{
    return x < 0 ? -floor(-x + 0.5) : floor(x + 0.5);
}

void dq_model_size(int W, int H, int shortSide, int *mw, int *mh)
{
    if (W < 1 || H < 1 || shortSide < 1) {
        *mw = *mh = 14;
        return;
    }
    double f = (double)shortSide / std::min(W, H);
    // Only a plane that would exhaust memory (or overflow the sizes) is
    // scaled down: by its value count, then by its long side, so that a short
    // side held at 14 still keeps the count.
    if ((double)W * f * ((double)H * f) > DQ_MODEL_MAX_VALUES)
        f = sqrt(DQ_MODEL_MAX_VALUES / ((double)W * (double)H));
    if ((double)std::max(W, H) * f > DQ_MODEL_MAX_VALUES / 14)
        f = DQ_MODEL_MAX_VALUES / 14 / std::max(W, H);
    int w = 14 * (int)round_half_away(W * f / 14);
    int h = 14 * (int)round_half_away(H * f / 14);
    *mw = w < 15 ? 14 : w;
    *mh = h < 15 ? 14 : h;
}

namespace {

// Resampling taps of one axis: for output o, taps first[o] .. first[o] +
// count[o] - 1 with weights w[o * T ..].
struct Coef {
    int *first, *count;
    float *w;
    int T;
};

void free_coef(Coef *c)
{
    free(c->first);
    free(c->count);
    free(c->w);
    memset(c, 0, sizeof *c);
}

float keys(float x)
{
    if (x < 1)
        return (1.5f * x - 2.5f) * x * x + 1;
    if (x < 2)
        return -0.5f * (((x - 5) * x + 8) * x - 4);
    return 0;
}

int make_coef(int src, int dst, Coef *c)
{
    memset(c, 0, sizeof *c);
    double scale = (double)src / dst;
    double f = std::max(scale, 1.0);
    double support = 2 * f;
    c->T = 2 * (int)ceil(support) + 1;
    c->first = (int *)malloc(sizeof(int) * (size_t)dst);
    c->count = (int *)malloc(sizeof(int) * (size_t)dst);
    c->w = (float *)calloc((size_t)dst * (size_t)c->T, sizeof(float));
    if (!c->first || !c->count || !c->w) {
        free_coef(c);
        return -1;
    }
    for (int o = 0; o < dst; o++) {
        double centre = (o + 0.5) * scale;
        int first = std::max(0, (int)(centre - support + 0.5));
        int n = std::min(std::min((int)(support + centre + 0.5), src) - first, c->T);
        int taps = std::min(n, 256);
        c->first[o] = first;
        c->count[o] = std::max(taps, 0);
        float *w = c->w + (size_t)o * c->T;
        if (n >= 1) {
            float sum = 0;
            for (int k = 0; k < std::max(taps, 1); k++) {
                float x = (float)fabs((first + k - centre + 0.5) / f);
                w[k] = keys(x);
                sum += w[k];
            }
            if (sum != 0)
                for (int k = 0; k < std::max(taps, 1); k++)
                    w[k] /= sum;
        }
    }
    return 0;
}

inline float look_in(float v, int look)
{
    if (look == DQ_LOOK_LINEAR)
        v = v > 0 ? powf(v, 0.41666666f) : 0;
    return v < 0 ? 0 : v > 1 ? 1 : v;
}

struct HPass {
    const float *rgba;
    int W, look, mw;
    const Coef *cx;
    float *mid;  // mw x H x 3
};

void h_rows(void *ctx, int first, int end)
{
    const HPass *c = (const HPass *)ctx;
    // One source row with the look applied once per value, then the taps.
    float *row = (float *)malloc(sizeof(float) * (size_t)c->W * 3);
    for (int y = first; y < end; y++) {
        const float *src = c->rgba + (size_t)y * c->W * 4;
        float *o = c->mid + (size_t)y * c->mw * 3;
        if (row)
            for (int x = 0; x < c->W; x++)
                for (int k = 0; k < 3; k++)
                    row[x * 3 + k] = look_in(src[x * 4 + k], c->look);
        for (int x = 0; x < c->mw; x++) {
            const float *w = c->cx->w + (size_t)x * c->cx->T;
            int f0 = c->cx->first[x], n = c->cx->count[x];
            float r = 0, g = 0, b = 0;
            for (int k = 0; k < n; k++) {
                if (row) {
                    const float *p = row + (size_t)(f0 + k) * 3;
                    r += w[k] * p[0];
                    g += w[k] * p[1];
                    b += w[k] * p[2];
                } else {
                    const float *p = src + (size_t)(f0 + k) * 4;
                    r += w[k] * look_in(p[0], c->look);
                    g += w[k] * look_in(p[1], c->look);
                    b += w[k] * look_in(p[2], c->look);
                }
            }
            o[x * 3] = r;
            o[x * 3 + 1] = g;
            o[x * 3 + 2] = b;
        }
    }
    free(row);
}

struct VPass {
    const float *mid;
    int mw;
    const Coef *cy;
    float *out;  // mw x mh x 3
};

void v_rows(void *ctx, int first, int end)
{
    const VPass *c = (const VPass *)ctx;
    const size_t stride = (size_t)c->mw * 3;
    for (int y = first; y < end; y++) {
        const float *w = c->cy->w + (size_t)y * c->cy->T;
        int f0 = c->cy->first[y], n = c->cy->count[y];
        float *o = c->out + (size_t)y * stride;
        for (size_t i = 0; i < stride; i++)
            o[i] = 0;
        for (int k = 0; k < n; k++) {
            const float *src = c->mid + (size_t)(f0 + k) * stride;
            for (size_t i = 0; i < stride; i++)
                o[i] += w[k] * src[i];
        }
    }
}

}  // namespace

int stretch_log(float *values, size_t pixels, int channels)
{
    if (pixels == 0)
        return 0;
    size_t count = (pixels + 6) / 7;
    float *s = (float *)malloc(sizeof(float) * count);
    if (!s)
        return -1;
    for (size_t i = 0; i < count; i++) {
        const float *p = values + i * 7 * (size_t)channels;
        s[i] = channels == 3 ? 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2] : p[0];
    }
    std::sort(s, s + count);
    float lo = s[(size_t)floor(0.005 * (double)count)];
    float hi = s[std::min((size_t)floor(0.995 * (double)count), count - 1)];
    free(s);
    if (hi - lo < 0.001f)
        return 0;
    float inv = 1.0f / (hi - lo);
    size_t n = pixels * (size_t)channels;
    for (size_t i = 0; i < n; i++) {
        float v = (values[i] - lo) * inv;
        values[i] = v < 0 ? 0 : v > 1 ? 1 : v;
    }
    return 0;
}

namespace {

// The normalised planar tensor from the resampled RGB rows.
struct Planar {
    const float *res;
    float *tensor;
    int mw;
    size_t plane;
};

void planar_rows(void *ctx, int first, int end)
{
    static const float kMean[3] = {0.485f, 0.456f, 0.406f}, kStd[3] = {0.229f, 0.224f, 0.225f};
    const Planar *pc = (const Planar *)ctx;
    for (int c = 0; c < 3; c++) {
        float *t = pc->tensor + (size_t)c * pc->plane;
        for (size_t i = (size_t)first * pc->mw; i < (size_t)end * pc->mw; i++) {
            float v = pc->res[i * 3 + c];
            v = v < 0 ? 0 : v > 1 ? 1 : v;
            t[i] = (v - kMean[c]) / kStd[c];
        }
    }
}

}  // namespace

int dq_model_input(const float *rgba, int W, int H, int look, int mw, int mh, float *tensor)
{
    Coef cx, cy;
    if (make_coef(W, mw, &cx) != 0)
        return -1;
    if (make_coef(H, mh, &cy) != 0) {
        free_coef(&cx);
        return -1;
    }
    float *mid = (float *)malloc(sizeof(float) * (size_t)mw * (size_t)H * 3);
    float *res = (float *)malloc(sizeof(float) * (size_t)mw * (size_t)mh * 3);
    int rc = -1;
    if (mid && res) {
        HPass hp = {rgba, W, look, mw, &cx, mid};
        dq_parallel(H, h_rows, &hp);
        VPass vp = {mid, mw, &cy, res};
        dq_parallel(mh, v_rows, &vp);
        const size_t plane = (size_t)mw * mh;
        if (look != DQ_LOOK_LOG || stretch_log(res, plane, 3) == 0) {
            Planar pc = {res, tensor, mw, plane};
            dq_parallel(mh, planar_rows, &pc);
            rc = 0;
        }
    }
    free(mid);
    free(res);
    free_coef(&cx);
    free_coef(&cy);
    return rc;
}

// ---- post-processing ----

namespace {

inline float luma_of(const float *p, int look)
{
    return 0.2126f * look_in(p[0], look) + 0.7152f * look_in(p[1], look) +
           0.0722f * look_in(p[2], look);
}

// luma_of over n pixels, the look's branch taken once.
template <bool LINEAR> void luma_run(const float *p, int n, float *out)
{
    const int look = LINEAR ? DQ_LOOK_LINEAR : DQ_LOOK_DISPLAY;
    for (int x = 0; x < n; x++, p += 4)
        out[x] = luma_of(p, look);
}

void luma_row(const float *p, int n, int look, float *out)
{
    if (look == DQ_LOOK_LINEAR)
        luma_run<true>(p, n, out);
    else
        luma_run<false>(p, n, out);
}

// Mean luma of each source box of one row of cells: rows [y0, y1) of the
// picture, the columns of cell j from box_span over ow cells. The sums run
// row by row, left to right, in double precision. rows holds (y1 - y0) x W
// lumas of scratch.
void box_luma_cells(const float *rgba, int W, int y0, int y1, int look, int ow, float *rows,
                    float *out);
// The same from the rows' lumas (lumas: (y1 - y0) x W, row y0 first).
void box_cells(const float *lumas, int W, int y0, int y1, int ow, float *out);

// Source box of cell i of n over size: [first, end).
inline void box_span(int i, int n, int size, int *first, int *end)
{
    int a = (int)((int64_t)i * size / n);
    int b = (int)((int64_t)(i + 1) * size / n);
    b = std::min(b, size);
    *first = a;
    *end = std::max(b, a + 1);
}

struct BoxLuma {
    const float *rgba;
    const float *luma;  // the frame's lumas (W x H), or none
    int W, H, look, ow, oh;
    float *out;
};

struct FrameLuma {
    const float *rgba;
    int W, look;
    float *luma;
};

void frame_luma_rows(void *ctx, int first, int end)
{
    const FrameLuma *c = (const FrameLuma *)ctx;
    for (int y = first; y < end; y++)
        luma_row(c->rgba + (size_t)y * c->W * 4, c->W, c->look, c->luma + (size_t)y * c->W);
}

void box_cells(const float *lumas, int W, int y0, int y1, int ow, float *out)
{
    for (int j = 0; j < ow; j++) {
        int x0, x1;
        box_span(j, ow, W, &x0, &x1);
        double sum = 0;
        for (int y = y0; y < y1; y++) {
            const float *l = lumas + (size_t)(y - y0) * W;
            for (int x = x0; x < x1; x++)
                sum += l[x];
        }
        out[j] = (float)(sum / ((double)(y1 - y0) * (x1 - x0)));
    }
}

void box_luma_cells(const float *rgba, int W, int y0, int y1, int look, int ow, float *rows,
                    float *out)
{
    for (int y = y0; y < y1; y++)
        luma_row(rgba + (size_t)y * W * 4, W, look, rows + (size_t)(y - y0) * W);
    box_cells(rows, W, y0, y1, ow, out);
}

// Mean luma of the source box [x0, x1) x [y0, y1), pixel by pixel (what
// box_luma_cells gives one cell, without scratch).
float box_luma_direct(const float *rgba, int W, int x0, int x1, int y0, int y1, int look)
{
    double sum = 0;
    for (int y = y0; y < y1; y++) {
        const float *p = rgba + ((size_t)y * W + x0) * 4;
        for (int x = x0; x < x1; x++, p += 4)
            sum += luma_of(p, look);
    }
    return (float)(sum / ((double)(y1 - y0) * (x1 - x0)));
}

// The most source rows a box of cells of n over size covers.
int box_rows_max(int n, int size)
{
    return size / n + 2;
}

void box_luma_rows(void *ctx, int first, int end)
{
    const BoxLuma *c = (const BoxLuma *)ctx;
    if (c->luma) {  // the frame's lumas are at hand
        for (int i = first; i < end; i++) {
            int y0, y1;
            box_span(i, c->oh, c->H, &y0, &y1);
            box_cells(c->luma + (size_t)y0 * c->W, c->W, y0, y1, c->ow, c->out + (size_t)i * c->ow);
        }
        return;
    }
    float *rows = (float *)malloc(sizeof(float) * (size_t)c->W * box_rows_max(c->oh, c->H));
    for (int i = first; i < end && rows; i++) {
        int y0, y1;
        box_span(i, c->oh, c->H, &y0, &y1);
        box_luma_cells(c->rgba, c->W, y0, y1, c->look, c->ow, rows, c->out + (size_t)i * c->ow);
    }
    for (int i = first; i < end && !rows; i++) {  // no scratch: pixel by pixel
        int y0, y1;
        box_span(i, c->oh, c->H, &y0, &y1);
        for (int j = 0; j < c->ow; j++) {
            int x0, x1;
            box_span(j, c->ow, c->W, &x0, &x1);
            c->out[(size_t)i * c->ow + j] = box_luma_direct(c->rgba, c->W, x0, x1, y0, y1, c->look);
        }
    }
    free(rows);
}

}  // namespace

void dq_frame_luma(const float *rgba, int W, int H, int look, float *luma)
{
    FrameLuma c = {rgba, W, look, luma};
    dq_parallel(H, frame_luma_rows, &c);
}

static void small_luma(const float *rgba, const float *luma, int W, int H, int look, int mw,
                       int mh, float *out)
{
    BoxLuma c = {rgba, luma, W, H, look, mw, mh, out};
    dq_parallel(mh, box_luma_rows, &c);
    if (look == DQ_LOOK_LOG)
        stretch_log(out, (size_t)mw * mh, 1);  // without memory the luma stays unstretched
}

void dq_small_luma(const float *rgba, int W, int H, int look, int mw, int mh, float *out)
{
    small_luma(rgba, nullptr, W, H, look, mw, mh, out);
}

void dq_small_luma_of(const float *luma, int W, int H, int look, int mw, int mh, float *out)
{
    small_luma(nullptr, luma, W, H, look, mw, mh, out);
}

namespace {

const int kBins = 4096;
const int kRangeBands = 16;

// Per band of the values: the finite count, their minimum and maximum (the
// first value met among equal ones), then their histogram.
struct Range {
    const float *v;
    size_t n;
    int bands;
    size_t finite[kRangeBands];
    float mn[kRangeBands], mx[kRangeBands];
    double lo, scale;    // the histogram's origin and bins per unit
    uint32_t *hist;      // bands x kBins
};

void band_of(const Range *r, int b, size_t *a, size_t *e)
{
    *a = r->n * (size_t)b / (size_t)r->bands;
    *e = r->n * (size_t)(b + 1) / (size_t)r->bands;
}

void range_band(void *ctx, int b)
{
    Range *r = (Range *)ctx;
    size_t a, e, finite = 0;
    band_of(r, b, &a, &e);
    float mn = 0, mx = 0;
    for (size_t i = a; i < e; i++) {
        float v = r->v[i];
        if (!isfinite(v))
            continue;
        if (finite == 0) {
            mn = mx = v;
        } else {
            mn = v < mn ? v : mn;
            mx = v > mx ? v : mx;
        }
        finite++;
    }
    r->finite[b] = finite;
    r->mn[b] = mn;
    r->mx[b] = mx;
}

void hist_band(void *ctx, int b)
{
    Range *r = (Range *)ctx;
    size_t a, e;
    band_of(r, b, &a, &e);
    uint32_t *hist = r->hist + (size_t)b * kBins;
    for (size_t i = a; i < e; i++) {
        float v = r->v[i];
        if (!isfinite(v))
            continue;
        const double t = ((double)v - r->lo) * r->scale;
        const int bin = t < 0 ? 0 : t > kBins - 1 ? kBins - 1 : (int)t;
        hist[bin]++;
    }
}

}  // namespace

void dq_percentiles(const float *values, size_t n, float *low, float *high, double lowPct,
                    double highPct)
{
    // Values that are not finite (a failed inference) are left out: they
    // have no place in the histogram. The values are read in bands on the
    // worker pool; counts, minimum and maximum do not depend on the bands.
    Range r;
    r.v = values;
    r.n = n;
    r.bands = (int)std::min<size_t>((size_t)std::min(nr_pool_workers(), kRangeBands),
                                    std::max<size_t>(n / 32768, 1));
    nr_pool_run(r.bands, range_band, &r);
    size_t finite = 0;
    float mn = 0, mx = 0;
    for (int b = 0; b < r.bands; b++) {
        if (!r.finite[b])
            continue;
        if (finite == 0) {
            mn = r.mn[b];
            mx = r.mx[b];
        } else {
            mn = r.mn[b] < mn ? r.mn[b] : mn;
            mx = r.mx[b] > mx ? r.mx[b] : mx;
        }
        finite += r.finite[b];
    }
    if (finite < 1 || !(mx > mn)) {
        *low = mn;
        *high = mn + 0.001f;
        return;
    }
    // The range in double: finite values up to +-FLT_MAX span more than a
    // float holds.
    const double scale = 4095.0 / ((double)mx - (double)mn);
    r.hist = (uint32_t *)calloc((size_t)kBins * r.bands, sizeof(uint32_t));
    if (!r.hist) {
        *low = mn;
        *high = mx;
        return;
    }
    r.lo = mn;
    r.scale = scale;
    nr_pool_run(r.bands, hist_band, &r);
    const double lowCount = lowPct / 100.0 * (double)finite;
    const double highCount = highPct / 100.0 * (double)finite;
    int lb = -1, hb = -1;
    uint64_t c = 0;
    for (int k = 0; k < kBins; k++) {
        for (int b = 0; b < r.bands; b++)
            c += r.hist[(size_t)b * kBins + k];
        if (lb < 0 && (double)c >= lowCount)
            lb = k;
        if ((double)c >= highCount) {
            hb = k;
            break;
        }
    }
    free(r.hist);
    if (hb < 0)
        hb = kBins - 1;
    if (lb < 0)
        lb = hb;
    const double lo = lb / scale + mn, hi = (hb + 1) / scale + mn;
    *low = (float)lo;
    // The high edge of the top bin lies above the maximum: kept finite.
    *high = hi < FLT_MAX ? (float)hi : FLT_MAX;
    if (*high - *low < 0.0001f)
        *high = *low + 0.0001f;
}

namespace {

struct Ramp {
    const float *raw;
    float *out;
    float farV, d;
    float d0;  // the near value
};

void ramp_rows(void *ctx, int first, int end)
{
    const Ramp *c = (const Ramp *)ctx;
    for (int i = first; i < end; i++) {
        float v = (c->raw[i] - c->farV) / c->d;
        // Not-a-number (a raw value that was not finite) counts as far.
        c->out[i] = v > 0 ? (v < 1 ? v : 1) : 0;
    }
}

// The same ramp in double, for a range wider than a float holds.
void ramp_rows_wide(void *ctx, int first, int end)
{
    const Ramp *c = (const Ramp *)ctx;
    const double d = (double)c->d0 - (double)c->farV;
    for (int i = first; i < end; i++) {
        double v = ((double)c->raw[i] - c->farV) / d;
        c->out[i] = v > 0 ? (v < 1 ? (float)v : 1) : 0;
    }
}

}  // namespace

void normalise(const float *raw, size_t n, const DepthSettings *s, float *out)
{
    float nearV, farV;
    if (s->rangeMode == DQ_RANGE_MANUAL) {
        nearV = (float)s->nearRaw;
        farV = (float)s->farRaw;
    } else {
        dq_percentiles(raw, n, &farV, &nearV, s->farPct, s->nearPct);
    }
    float d = nearV - farV;
    if (fabsf(d) < 0.000001f)
        d = d < 0 ? -0.000001f : 0.000001f;
    Ramp c = {raw, out, farV, d, nearV};
    const int bands = (int)std::min<size_t>((size_t)std::min(nr_pool_workers(), 16),
                                            std::max<size_t>(n / 32768, 1));
    // Near and far more than FLT_MAX apart: the ramp in double.
    nr_pool_rows((int)n, bands, isfinite(d) ? ramp_rows : ramp_rows_wide, &c);
}

namespace {

// Sum over the rows y0, y0 + step, ... < y1 and columns x0, x0 + step, ... <
// x1 of |A(x, y) - B(x + sx, y + sy)| for L shifts sx0 .. sx0 + L - 1 on one
// row of shifts sy. Each sum runs in the order of a plain walk (rows outer,
// columns inner, double precision), so the L lanes only add independent
// chains; then the mean, or 1e9 when the region is empty.
template <int L>
void score_lanes(const float *A, const float *B, int w, int x0, int x1, int y0, int y1, int step,
                 int sy, int sx0, double *out)
{
    double sum[L];
    for (int k = 0; k < L; k++)
        sum[k] = 0;
    long cnt = 0;
    for (int y = y0; y < y1; y += step) {
        const float *a = A + (size_t)y * w;
        const float *b = B + (ptrdiff_t)(y + sy) * w + sx0;
        for (int x = x0; x < x1; x += step) {
            const float av = a[x];
            for (int k = 0; k < L; k++)
                sum[k] += fabsf(av - b[x + k]);
            cnt++;
        }
    }
    for (int k = 0; k < L; k++)
        out[k] = cnt ? sum[k] / cnt : 1e9;
}

// Scores of the shifts sx0 .. sx0 + n - 1 (any n) on the row of shifts sy.
void score_run(const float *A, const float *B, int w, int x0, int x1, int y0, int y1, int step,
               int sy, int sx0, int n, double *out)
{
    for (; n >= 8; n -= 8, sx0 += 8, out += 8)
        score_lanes<8>(A, B, w, x0, x1, y0, y1, step, sy, sx0, out);
    switch (n) {
    case 7: score_lanes<7>(A, B, w, x0, x1, y0, y1, step, sy, sx0, out); break;
    case 6: score_lanes<6>(A, B, w, x0, x1, y0, y1, step, sy, sx0, out); break;
    case 5: score_lanes<5>(A, B, w, x0, x1, y0, y1, step, sy, sx0, out); break;
    case 4: score_lanes<4>(A, B, w, x0, x1, y0, y1, step, sy, sx0, out); break;
    case 3: score_lanes<3>(A, B, w, x0, x1, y0, y1, step, sy, sx0, out); break;
    case 2: score_lanes<2>(A, B, w, x0, x1, y0, y1, step, sy, sx0, out); break;
    case 1: score_lanes<1>(A, B, w, x0, x1, y0, y1, step, sy, sx0, out); break;
    default: break;
    }
}

// The scores of a square of shifts, one row of shifts per band: row j holds
// sy = sy0 + j, columns sx0 .. sx0 + nx - 1 (shifts outside the allowed
// range lo .. hi on either axis are left out and score 1e9).
struct ShiftGrid {
    const float *A, *B;
    int w, x0, x1, y0, y1, step;
    int sy0, sx0, nx, lo, hi;
    double *score;  // rows x nx
};

void grid_rows(void *ctx, int first, int end)
{
    const ShiftGrid *g = (const ShiftGrid *)ctx;
    for (int j = first; j < end; j++) {
        double *row = g->score + (size_t)j * g->nx;
        for (int i = 0; i < g->nx; i++)
            row[i] = 1e9;
        if (g->sy0 + j < g->lo || g->sy0 + j > g->hi)
            continue;
        const int a = std::max(g->sx0, g->lo), b = std::min(g->sx0 + g->nx - 1, g->hi);
        if (b >= a)
            score_run(g->A, g->B, g->w, g->x0, g->x1, g->y0, g->y1, g->step, g->sy0 + j, a,
                      b - a + 1, row + (a - g->sx0));
    }
}

void score_grid(ShiftGrid *g, int rows)
{
    const int workers = nr_pool_workers();
    nr_pool_rows(rows, std::min(rows, workers), grid_rows, g);
}

void quarter(const float *src, int W, int qw, int qh, float *out)
{
    for (int y = 0; y < qh; y++)
        for (int x = 0; x < qw; x++) {
            float s = 0;
            for (int j = 0; j < 4; j++)
                for (int i = 0; i < 4; i++)
                    s += src[(size_t)(y * 4 + j) * W + x * 4 + i];
            out[(size_t)y * qw + x] = s / 16;
        }
}

}  // namespace

void dq_global_shift(const float *A, const float *B, int W, int H, int R, int *dx, int *dy)
{
    *dx = *dy = 0;
    const int qw = W / 4, qh = H / 4, r = R / 4;
    if (qw < 4 * r + 12 || qh < 4 * r + 12)
        return;
    // Coarse stage: every shift of the square, scored in parallel, then taken
    // in the order of the search (rows of sy outer, sx inner).
    // The score buffer serves both stages: the n x n coarse square and then
    // the 7 x 7 fine one (the larger of the two for a small model).
    const int n = 2 * r + 3;
    float *Aq = (float *)malloc(sizeof(float) * (size_t)qw * qh * 2);
    double *score = (double *)malloc(sizeof(double) * (size_t)std::max(n * n, 7 * 7));
    if (!Aq || !score) {
        free(Aq);
        free(score);
        return;
    }
    float *Bq = Aq + (size_t)qw * qh;
    quarter(A, W, qw, qh, Aq);
    quarter(B, W, qw, qh, Bq);
    ShiftGrid cg = {Aq, Bq, qw, r + 1, qw - r - 1, r + 1, qh - r - 1, 1,
                    -(r + 1), -(r + 1), n, -(r + 1), r + 1, score};
    score_grid(&cg, n);
    double best = score[(size_t)(r + 1) * n + (r + 1)];  // the shift (0, 0)
    int bx = 0, by = 0;
    for (int j = 0; j < n; j++)
        for (int i = 0; i < n; i++) {
            double s = score[(size_t)j * n + i];
            if (s < best - 0.0000001) {
                best = s;
                bx = i - (r + 1);
                by = j - (r + 1);
            }
        }
    free(Aq);
    const int cx = 4 * bx, cy = 4 * by;
    const int m = R + 4;
    if (2 * R + 16 > W || 2 * R + 16 > H) {
        free(score);
        return;
    }
    // Fine stage: the 7 x 7 shifts around the coarse one, |sx|, |sy| <= R,
    // on every other pixel.
    ShiftGrid fg = {A, B, W, m, W - m, m, H - m, 2, cy - 3, cx - 3, 7, -R, R, score};
    score_grid(&fg, 7);
    best = 1e9;
    int fx = 0, fy = 0;
    for (int j = 0; j < 7; j++) {
        const int sy = cy - 3 + j;
        if (abs(sy) > R)
            continue;
        for (int i = 0; i < 7; i++) {
            const int sx = cx - 3 + i;
            if (abs(sx) > R)
                continue;
            double s = score[(size_t)j * 7 + i];
            if (s < best) {
                best = s;
                fx = sx;
                fy = sy;
            }
        }
    }
    double zero;
    score_run(A, B, W, m, W - m, m, H - m, 2, 0, 0, 1, &zero);
    free(score);
    if (best * 1.02 >= zero)
        return;
    *dx = fx;
    *dy = fy;
}

namespace {

float mean3(const float *p, int w, int h, int x, int y)
{
    if (x > 0 && y > 0 && x < w - 1 && y < h - 1) {  // the whole block, in the same order
        const float *r0 = p + (size_t)(y - 1) * w + x, *r1 = r0 + w, *r2 = r1 + w;
        float s = 0;
        s += r0[-1];
        s += r0[0];
        s += r0[1];
        s += r1[-1];
        s += r1[0];
        s += r1[1];
        s += r2[-1];
        s += r2[0];
        s += r2[1];
        return s / 9;
    }
    float s = 0;
    int n = 0;
    for (int j = std::max(0, y - 1); j <= std::min(h - 1, y + 1); j++)
        for (int i = std::max(0, x - 1); i <= std::min(w - 1, x + 1); i++) {
            s += p[(size_t)j * w + i];
            n++;
        }
    return n ? s / n : 0;
}

struct Blend {
    const NeighbourDepth *list;
    int count, mw, mh;
    float *out;
};

void tb_rows(void *ctx, int first, int end)
{
    const Blend *c = (const Blend *)ctx;
    const int mw = c->mw, mh = c->mh;
    const NeighbourDepth &cur = c->list[0];
    for (int y = first; y < end; y++)
        for (int x = 0; x < mw; x++) {
            float g = mean3(cur.luma, mw, mh, x, y);
            float sum = cur.depth[(size_t)y * mw + x], weight = 1;
            for (int k = 1; k < c->count; k++) {
                const NeighbourDepth &nb = c->list[k];
                int sx = x + nb.dx, sy = y + nb.dy;
                if (!(nb.weight > 0) || sx < 0 || sy < 0 || sx >= mw || sy >= mh)
                    continue;
                float dl = mean3(nb.luma, mw, mh, sx, sy) - g;
                float m = expf(-dl * dl * 408.16327f);
                weight += nb.weight * m;
                sum += nb.weight * m * nb.depth[(size_t)sy * mw + sx];
            }
            c->out[(size_t)y * mw + x] = sum / weight;
        }
}

}  // namespace

void dq_temporal_blend(const NeighbourDepth *list, int count, int mw, int mh, float *out)
{
    if (count < 1)
        return;
    Blend c = {list, count, mw, mh, out};
    dq_parallel(mh, tb_rows, &c);
}

namespace {

// Bilinear sample of a w x h plane at (fx, fy), clamped to the plane.
inline float bilinear(const float *p, int w, int h, float fx, float fy)
{
    fx = fx < 0 ? 0 : fx > w - 1 ? (float)(w - 1) : fx;
    fy = fy < 0 ? 0 : fy > h - 1 ? (float)(h - 1) : fy;
    int x0 = (int)fx, y0 = (int)fy;
    int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
    float tx = fx - x0, ty = fy - y0;
    const float *r0 = p + (size_t)y0 * w, *r1 = p + (size_t)y1 * w;
    float a = r0[x0] + (r0[x1] - r0[x0]) * tx;
    float b = r1[x0] + (r1[x1] - r1[x0]) * tx;
    return a + (b - a) * ty;
}

struct Box {
    const float *src;
    float *dst, *scratch;
    int w, h, r;
};

void box_h_rows(void *ctx, int first, int end)
{
    const Box *c = (const Box *)ctx;
    const int w = c->w, r = c->r;
    for (int y = first; y < end; y++) {
        const float *s = c->src + (size_t)y * w;
        float *o = c->scratch + (size_t)y * w;
        double sum = 0;
        int lo = 0, hi = -1;  // cells [lo, hi] are in the sum
        for (int x = 0; x < w; x++) {
            int a = std::max(0, x - r), b = std::min(w - 1, x + r);
            while (hi < b)
                sum += s[++hi];
            while (lo < a)
                sum -= s[lo++];
            o[x] = (float)(sum / (b - a + 1));
        }
    }
}

// Vertical pass over a band of columns, row by row with one running sum per column.
void box_v_cols(void *ctx, int first, int end)
{
    const Box *c = (const Box *)ctx;
    const int w = c->w, h = c->h, r = c->r, n = end - first;
    double *sum = (double *)calloc((size_t)n, sizeof(double));
    if (!sum) {  // no memory for the sums: the slow column walk
        for (int x = first; x < end; x++)
            for (int y = 0; y < h; y++) {
                int a = std::max(0, y - r), b = std::min(h - 1, y + r);
                double s = 0;
                for (int k = a; k <= b; k++)
                    s += c->scratch[(size_t)k * w + x];
                c->dst[(size_t)y * w + x] = (float)(s / (b - a + 1));
            }
        return;
    }
    int lo = 0, hi = -1;
    for (int y = 0; y < h; y++) {
        int a = std::max(0, y - r), b = std::min(h - 1, y + r);
        while (hi < b) {
            const float *row = c->scratch + (size_t)(++hi) * w + first;
            for (int i = 0; i < n; i++)
                sum[i] += row[i];
        }
        while (lo < a) {
            const float *row = c->scratch + (size_t)(lo++) * w + first;
            for (int i = 0; i < n; i++)
                sum[i] -= row[i];
        }
        float *o = c->dst + (size_t)y * w + first;
        const double inv = 1.0 / (b - a + 1);
        for (int i = 0; i < n; i++)
            o[i] = (float)(sum[i] * inv);
    }
    free(sum);
}

}  // namespace

// Mean over the (2r + 1)^2 window cut to the plane (the divisor counts only
// the cells inside), by running sums in double precision.
static void box_filter(const float *src, float *dst, float *scratch, int w, int h, int r)
{
    if (h < 1 || w < 1)
        return;
    Box c = {src, dst, scratch, w, h, r};
    dq_parallel(h, box_h_rows, &c);
    dq_parallel(w, box_v_cols, &c);
}

namespace {

struct Guide {
    const float *depth, *rgba;
    const float *luma;  // the frame's lumas (W x H), or none
    int mw, mh, W, H, look, gw, gh;
    float *I, *p;
};

void guide_rows(void *ctx, int first, int end)
{
    const Guide *c = (const Guide *)ctx;
    float *rows = c->luma ? nullptr
                          : (float *)malloc(sizeof(float) * (size_t)c->W *
                                            box_rows_max(c->gh, c->H));
    for (int gy = first; gy < end; gy++) {
        int y0, y1;
        box_span(gy, c->gh, c->H, &y0, &y1);
        float fy = (gy + 0.5f) * c->mh / c->gh - 0.5f;
        if (c->luma)
            box_cells(c->luma + (size_t)y0 * c->W, c->W, y0, y1, c->gw, c->I + (size_t)gy * c->gw);
        else if (rows)
            box_luma_cells(c->rgba, c->W, y0, y1, c->look, c->gw, rows, c->I + (size_t)gy * c->gw);
        for (int gx = 0; gx < c->gw; gx++) {
            size_t i = (size_t)gy * c->gw + gx;
            if (!rows && !c->luma) {  // no scratch: pixel by pixel
                int x0, x1;
                box_span(gx, c->gw, c->W, &x0, &x1);
                c->I[i] = box_luma_direct(c->rgba, c->W, x0, x1, y0, y1, c->look);
            }
            float fx = (gx + 0.5f) * c->mw / c->gw - 0.5f;
            c->p[i] = bilinear(c->depth, c->mw, c->mh, fx, fy);
        }
    }
    free(rows);
}

// The per-pixel steps of the guided filter between its box means.
struct GuideMix {
    const float *I, *p, *mI, *mP;
    float *Ip, *II;  // I x p and I x I, then a and b
    const float *mIp, *mII;
    int gw;
};

void products_rows(void *ctx, int first, int end)
{
    const GuideMix *c = (const GuideMix *)ctx;
    for (size_t i = (size_t)first * c->gw; i < (size_t)end * c->gw; i++) {
        c->Ip[i] = c->I[i] * c->p[i];
        c->II[i] = c->I[i] * c->I[i];
    }
}

void coef_rows(void *ctx, int first, int end)
{
    const GuideMix *c = (const GuideMix *)ctx;
    float *a = c->Ip, *b = c->II;
    for (size_t i = (size_t)first * c->gw; i < (size_t)end * c->gw; i++) {
        float var = c->mII[i] - c->mI[i] * c->mI[i];
        a[i] = (c->mIp[i] - c->mI[i] * c->mP[i]) / (std::max(0.0f, var) + 0.006f);
        b[i] = c->mP[i] - a[i] * c->mI[i];
    }
}

// One bilinear tap pair along an axis: i0, i1 and the weight of i1.
struct Tap {
    int i0, i1;
    float t;
};

// The taps of n output cells over size input cells: the centre of cell i at
// (i + 0.5) x size / n - 0.5, clamped to the input, as bilinear() takes it.
void make_taps(Tap *taps, int n, int size)
{
    for (int i = 0; i < n; i++) {
        float f = (i + 0.5f) * size / n - 0.5f;
        f = f < 0 ? 0 : f > size - 1 ? (float)(size - 1) : f;
        taps[i].i0 = (int)f;
        taps[i].i1 = std::min(taps[i].i0 + 1, size - 1);
        taps[i].t = f - taps[i].i0;
    }
}

inline float bilinear_taps(const float *p, int w, const Tap &tx, const Tap &ty)
{
    const float *r0 = p + (size_t)ty.i0 * w, *r1 = p + (size_t)ty.i1 * w;
    float a = r0[tx.i0] + (r0[tx.i1] - r0[tx.i0]) * tx.t;
    float b = r1[tx.i0] + (r1[tx.i1] - r1[tx.i0]) * tx.t;
    return a + (b - a) * ty.t;
}

struct Up {
    const float *depth, *rgba, *ma, *mb;
    const float *luma;  // the frame's lumas (W x H), or none
    int mw, mh, W, H, gw, gh, look;
    const DepthPostSettings *ps;
    const Tap *dx, *dy, *gx, *gy;  // taps of the output columns and rows
    float *out;
};

void up_rows(void *ctx, int first, int end)
{
    const Up *c = (const Up *)ctx;
    const float amount = c->ps->edgeRefine;
    const bool refine = c->ma != nullptr;
    const float g = c->ps->gamma > 0.01f ? c->ps->gamma : 1.0f;
    float *scratch =
        refine && !c->luma ? (float *)malloc(sizeof(float) * (size_t)c->W) : nullptr;
    for (int y = first; y < end; y++) {
        const Tap &ty = c->dy[y];
        const float *px = c->rgba + (size_t)y * c->W * 4;
        float *o = c->out + (size_t)y * c->W;
        const float *luma = c->luma ? c->luma + (size_t)y * c->W : scratch;
        if (scratch)
            luma_row(px, c->W, c->look, scratch);
        for (int x = 0; x < c->W; x++) {
            float d = bilinear_taps(c->depth, c->mw, c->dx[x], ty);
            if (refine) {
                float A = bilinear_taps(c->ma, c->gw, c->gx[x], c->gy[y]);
                float B = bilinear_taps(c->mb, c->gw, c->gx[x], c->gy[y]);
                float L = luma ? luma[x] : luma_of(px + (size_t)x * 4, c->look);
                d = d + (A * L + B - d) * amount;
            }
            float v = d > 0 ? (d < 1 ? d : 1) : 0;
            if (g != 1.0f)
                v = powf(v, g);
            o[x] = c->ps->invert ? 1 - v : v;
        }
    }
    free(scratch);
}

}  // namespace

int dq_upsample_refine(const float *depth, int mw, int mh, const float *rgba, int W, int H,
                       int look, const DepthPostSettings *ps, float *out)
{
    return dq_upsample_refine_luma(depth, mw, mh, rgba, nullptr, W, H, look, ps, out);
}

int dq_upsample_refine_luma(const float *depth, int mw, int mh, const float *rgba,
                            const float *luma, int W, int H, int look,
                            const DepthPostSettings *ps, float *out)
{
    float *planes = nullptr;
    int gw = 0, gh = 0;
    float *ma = nullptr, *mb = nullptr;
    if (ps->edgeRefine > 0) {
        int s = std::max(1, (int)round_half_away(std::max(W, H) / 1280.0));
        gw = (W + s - 1) / s;
        gh = (H + s - 1) / s;
        const size_t n = (size_t)gw * gh;
        planes = (float *)malloc(sizeof(float) * n * 9);
        if (!planes)
            return -1;
        float *I = planes, *p = planes + n, *mI = planes + 2 * n, *mP = planes + 3 * n;
        float *Ip = planes + 4 * n, *II = planes + 5 * n, *scratch = planes + 6 * n;
        float *mIp = planes + 7 * n, *mII = planes + 8 * n;
        Guide gd = {depth, rgba, luma, mw, mh, W, H, look, gw, gh, I, p};
        dq_parallel(gh, guide_rows, &gd);
        // A radius beyond the guide covers all of it, as the largest does
        // (the conversion saturates: a huge render scale gives one).
        const double rr = round_half_away((double)(ps->edgeRadius / s));
        const int rmax = std::max(gw, gh);
        int r = rr >= 1 ? (rr < rmax ? (int)rr : rmax) : 1;
        box_filter(I, mI, scratch, gw, gh, r);
        box_filter(p, mP, scratch, gw, gh, r);
        GuideMix mix = {I, p, mI, mP, Ip, II, mIp, mII, gw};
        dq_parallel(gh, products_rows, &mix);
        box_filter(Ip, mIp, scratch, gw, gh, r);
        box_filter(II, mII, scratch, gw, gh, r);
        float *a = Ip, *b = II;
        dq_parallel(gh, coef_rows, &mix);
        box_filter(a, mIp, scratch, gw, gh, r);
        box_filter(b, mII, scratch, gw, gh, r);
        ma = mIp;
        mb = mII;
    }
    // Column and row taps of the model-size depth and of the guide planes.
    Tap *taps = (Tap *)malloc(sizeof(Tap) * 2 * ((size_t)W + H));
    if (!taps) {
        free(planes);
        return -1;
    }
    Tap *dx = taps, *dy = dx + W, *tgx = dy + H, *tgy = tgx + W;
    make_taps(dx, W, mw);
    make_taps(dy, H, mh);
    if (ma) {
        make_taps(tgx, W, gw);
        make_taps(tgy, H, gh);
    }
    Up up = {depth, rgba, ma, mb, luma, mw, mh, W, H, gw, gh, look, ps, dx, dy, tgx, tgy, out};
    dq_parallel(H, up_rows, &up);
    free(taps);
    free(planes);
    return 0;
}

// ---- output ----

namespace {

const float kHeat[5][3] = {{0.02f, 0.03f, 0.12f},
                           {0.20f, 0.10f, 0.48f},
                           {0.72f, 0.16f, 0.46f},
                           {0.98f, 0.52f, 0.16f},
                           {1.00f, 0.95f, 0.72f}};

struct Writer {
    const float *depth, *rgba;
    int W, H, x1, y1;
    const DepthPostSettings *ps;
    const ImageView *out;
    int wx1, wx2, wy1;  // the window cut to the Output bounds
    int lineA, lineB;   // split line columns [lineA, lineB)
    int splitX;
};

inline void put(unsigned char *dst, int depth, float x)
{
    switch (depth) {
    case DQ_DEPTH_BYTE: {
        float v = x * 255 + 0.5f;
        v = v > 0 ? (v < 255 ? v : 255) : 0;
        *dst = (unsigned char)v;
        break;
    }
    case DQ_DEPTH_SHORT: {
        float v = x * 65535 + 0.5f;
        v = v > 0 ? (v < 65535 ? v : 65535) : 0;
        uint16_t s = (uint16_t)v;
        memcpy(dst, &s, 2);
        break;
    }
    case DQ_DEPTH_HALF: {
        uint16_t s = dq_float_to_half(x);
        memcpy(dst, &s, 2);
        break;
    }
    default:
        memcpy(dst, &x, 4);
        break;
    }
}

void write_rows(void *ctx, int first, int end)
{
    const Writer *c = (const Writer *)ctx;
    const ImageView *o = c->out;
    const int cb = dq_channel_bytes(o->depth);
    const int pb = cb * o->comps;
    for (int r = first; r < end; r++) {
        int y = c->wy1 + r;
        unsigned char *row = (unsigned char *)o->data + (int64_t)(y - o->y1) * o->rowBytes;
        int i = c->y1 + c->H - 1 - y;
        for (int x = c->wx1; x < c->wx2; x++) {
            unsigned char *px = row + (int64_t)(x - o->x1) * pb;
            int j = x - c->x1;
            float v[4] = {0, 0, 0, 0};
            if (i >= 0 && i < c->H && j >= 0 && j < c->W) {
                size_t at = (size_t)i * c->W + j;
                float d = c->depth[at];
                const float *src = c->rgba + at * 4;
                switch (c->ps->view) {
                case DQ_VIEW_SPLIT:
                    if (x < c->lineA) {
                        v[0] = src[0], v[1] = src[1], v[2] = src[2], v[3] = src[3];
                    } else if (x < c->lineB) {
                        v[0] = v[1] = v[2] = v[3] = 1;
                    } else {
                        v[0] = v[1] = v[2] = d, v[3] = 1;
                    }
                    break;
                case DQ_VIEW_COLORED: {
                    float t = c->ps->invert ? 1 - d : d;
                    t = 4 * (t > 0 ? (t < 1 ? t : 1) : 0);
                    int u = std::min((int)t, 3);
                    float f = t - u;
                    for (int k = 0; k < 3; k++)
                        v[k] = kHeat[u][k] + (kHeat[u + 1][k] - kHeat[u][k]) * f;
                    v[3] = 1;
                    break;
                }
                case DQ_VIEW_ALPHA:
                    v[0] = src[0], v[1] = src[1], v[2] = src[2], v[3] = d;
                    break;
                default:
                    v[0] = v[1] = v[2] = d, v[3] = 1;
                    break;
                }
            }
            if (o->comps == 4) {
                for (int k = 0; k < 4; k++)
                    put(px + k * cb, o->depth, v[k]);
            } else if (o->comps == 3) {
                for (int k = 0; k < 3; k++)
                    put(px + k * cb, o->depth, v[k]);
            } else {
                put(px, o->depth, c->ps->view == DQ_VIEW_ALPHA ? v[3] : v[0]);
            }
        }
    }
}

}  // namespace

void dq_write_output(const float *depth, const float *rgba, int W, int H, int x1, int y1,
                     const DepthPostSettings *ps, const ImageView *out, const int window[4])
{
    if (!view_ok(out))
        return;
    Writer c;
    c.depth = depth;
    c.rgba = rgba;
    c.W = W;
    c.H = H;
    c.x1 = x1;
    c.y1 = y1;
    c.ps = ps;
    c.out = out;
    c.wx1 = std::max(window[0], out->x1);
    c.wx2 = std::min(window[2], out->x2);
    c.wy1 = std::max(window[1], out->y1);
    const int wy2 = std::min(window[3], out->y2);
    if (c.wx2 <= c.wx1 || wy2 <= c.wy1)
        return;
    float prod = (float)W * ps->splitPos;
    c.splitX = x1 + (int)round_half_away(prod);
    int k = W / 960;
    c.lineA = c.splitX - (k + 1) / 2 - 1;
    c.lineB = c.splitX + (k + 2) / 2;
    dq_parallel(wy2 - c.wy1, write_rows, &c);
}
