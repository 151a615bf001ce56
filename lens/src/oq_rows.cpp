// NARV Lens 5.1: the row machinery of the CPU stages: the band split over
// threads, the three-pass box blur and the area downsampler.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "nr_blocks.h"
#include "nr_pool.h"
#include "nr_prelude.h"
#include "oq_core.h"
#include "oq_curves.h"
#include "oq_stages.h"
#include "oq_vec.h"

namespace oqk {
#include "oq_curves_k.h"
#include "oq_k.h"
}  // namespace oqk

namespace {

struct BoxJob {
    const LensImage *src;
    LensImage *dst;
    int r;
    int dir;  // 0 rows, 1 columns
};

struct DownJob {
    const LensImage *src;
    LensImage *dst;
    int fx, fy;
    float t, K;
};

}  // namespace

namespace {

// Fewer than 64 rows or one thread stay on the calling thread.  Otherwise
// about eight bands a thread of at least `least` rows each, claimed by the
// pool's threads as they come free.
void par_bands(int n, int threads, OqRowFn fn, void *arg, int least)
{
    if (n <= 0)
        return;
    if (n < 64 || threads < 2) {
        fn(arg, 0, n);
        return;
    }
    const int t = threads < 64 ? threads : 64;
    int nb = n / least;
    if (nb > 8 * t)
        nb = 8 * t;
    nr_pool_rows(n, nb > t ? nb : t, fn, arg);
}

// par_rows for a box pass along columns: bands of at least 48 columns, so
// that a band reads wide runs of each row.
void par_cols(int n, int threads, OqRowFn fn, void *arg)
{
    par_bands(n, threads, fn, arg, 48);
}

}  // namespace

// Bands of at least eight rows: the stages cost very unequally across the
// frame (the clean zone in the middle copies, the edges gather), so bands as
// many as the threads would leave most threads idle behind the edge bands.
// Every row function here writes its own rows only, from inputs no band
// writes, so the partition never changes a result.
void par_rows(int n, int threads, OqRowFn fn, void *arg)
{
    par_bands(n, threads, fn, arg, 8);
}

// The running sums are kept in double: the flare layers hold values in the
// thousands beside values near 0.01, and a float sum would carry each bright
// value's rounding error down the rest of its row or column (stripes, and
// values below zero).  In double every window's sum is exact enough that
// each output is its own window's mean within float rounding.
void box_rows(void *p, int first, int end)
{
    const BoxJob *j = static_cast<const BoxJob *>(p);
    const LensImage *s = j->src;
    LensImage *d = j->dst;
    const int r = j->r;
    const int len = j->dir == 0 ? s->w : s->h;
    const int64_t step = j->dir == 0 ? 3 : (int64_t)s->w * 3;
    const double inv = 1.0 / (double)(2 * r + 1);
    if (const OqVecOps *vec = oq_vec()) {
        if (j->dir == 1)
            vec->box_cols(s->data, d->data, (long)s->w * 3, len, first * 3, end * 3, r);
        else
            vec->box_rows(s->data, d->data, s->w, first, end, r);
        return;
    }
    if (j->dir == 1) {
        // Columns: a group of neighbouring columns at a time, row by row
        // (the same sums in the same order as one column at a time, read
        // along the rows).
        enum { G = 64 * 3 };
        for (int c0 = first * 3; c0 < end * 3; c0 += G) {
            const int m = end * 3 - c0 < G ? end * 3 - c0 : G;
            const float *in = s->data + c0;
            float *out = d->data + c0;
            double sum[G];
            for (int c = 0; c < m; c++)
                sum[c] = 0.0;
            for (int k = -r; k <= r; k++) {
                const float *row = in + (k < 0 ? 0 : (k >= len ? len - 1 : k)) * step;
                for (int c = 0; c < m; c++)
                    sum[c] += (double)row[c];
            }
            for (int i = 0; i < len; i++) {
                const int add = i + r + 1 >= len ? len - 1 : i + r + 1;
                const int sub = i - r < 0 ? 0 : i - r;
                const float *ra = in + add * step, *rs = in + sub * step;
                float *ro = out + i * step;
                for (int c = 0; c < m; c++) {
                    ro[c] = (float)(sum[c] * inv);
                    sum[c] += (double)ra[c] - (double)rs[c];
                }
            }
        }
        return;
    }
    // Rows: the three channels' running sums side by side (each the sums of
    // one channel alone, in the same order).
    for (int line = first; line < end; line++) {
        const float *in = s->data + (int64_t)line * s->w * 3;
        float *out = d->data + (int64_t)line * s->w * 3;
        double sum[3] = {0.0, 0.0, 0.0};
        for (int k = -r; k <= r; k++) {
            const float *q = in + (k < 0 ? 0 : (k >= len ? len - 1 : k)) * 3;
            for (int c = 0; c < 3; c++)
                sum[c] += (double)q[c];
        }
        for (int i = 0; i < len; i++) {
            const int add = i + r + 1 >= len ? len - 1 : i + r + 1;
            const int sub = i - r < 0 ? 0 : i - r;
            for (int c = 0; c < 3; c++) {
                out[i * 3 + c] = (float)(sum[c] * inv);
                sum[c] += (double)in[add * 3 + c] - (double)in[sub * 3 + c];
            }
        }
    }
}

int blur3_radius(float sigma)
{
    if (!(sigma >= 0.5f))
        return 0;
    int r = (int)floorf((sqrtf(4.0f * sigma * sigma / 3.0f + 0.25f) - 0.5f) + 0.5f);
    return r < 2 ? 1 : r;
}

namespace {

// The three box passes of blur3, the first reading from src (img itself, or
// an image of its size whose blur img receives).
void blur3_passes(const LensImage *src, LensImage *img, LensImage *scratch, int threads, int r)
{
    for (int pass = 0; pass < 3; pass++) {
        BoxJob h = {pass == 0 ? src : img, scratch, r, 0};
        par_rows(img->h, threads, box_rows, &h);
        BoxJob v = {scratch, img, r, 1};
        par_cols(img->w, threads, box_rows, &v);
    }
}

}  // namespace

void blur3(LensImage *img, LensImage *scratch, int threads, float sigma)
{
    const int r = blur3_radius(sigma);
    if (r < 1 || !img->data || img->w < 1 || img->h < 1)
        return;
    blur3_passes(img, img, scratch, threads, r);
}

int oq_blur3_copy(LensImage *dst, const LensImage *src, LensImage *scratch, int threads,
                  float sigma)
{
    const int r = blur3_radius(sigma);
    if (r < 1 || !src->data || src->w < 1 || src->h < 1)
        return oq_img_copy(dst, src);
    if (oq_img_alloc_whole(dst, src->w, src->h) != 0)
        return -1;
    dst->data[(size_t)src->w * (size_t)src->h * 3] = 0.0f;
    blur3_passes(src, dst, scratch, threads, r);
    return 0;
}

void oq_blur3_into(LensImage *dst, const LensImage *src, LensImage *scratch, int threads,
                   float sigma)
{
    const int r = blur3_radius(sigma);
    if (r < 1 || !src->data || src->w < 1 || src->h < 1) {
        memcpy(dst->data, src->data, (size_t)src->w * (size_t)src->h * 3 * sizeof(float));
        return;
    }
    blur3_passes(src, dst, scratch, threads, r);
}

namespace {

// down_rows with K > 0 on the vector road: each source row is brought back
// to true light in lanes first (the same operations per pixel), then each
// destination pixel sums its block in oqk_down's order.  False when the
// band's scratch cannot be had.
bool down_rows_vec(const DownJob *j, const OqVecOps *vec, int first, int end)
{
    const LensImage *s = j->src;
    LensImage *d = j->dst;
    const int fx = j->fx, fy = j->fy, sw = s->w, sh = s->h, dw = d->w;
    float *row = static_cast<float *>(malloc((size_t)sw * 3 * sizeof(float)));
    float *acc = static_cast<float *>(malloc((size_t)dw * 3 * sizeof(float)));
    int *cnt = static_cast<int *>(malloc((size_t)dw * sizeof(int)));
    const bool ok = row && acc && cnt;
    for (int y = first; ok && y < end; y++) {
        memset(acc, 0, (size_t)dw * 3 * sizeof(float));
        memset(cnt, 0, (size_t)dw * sizeof(int));
        for (int jy = 0; jy < fy; jy++) {
            const int sy = y * fy + jy;
            if (sy >= sh)
                break;
            vec->compress_row(s->data + (size_t)sy * sw * 3, sw, j->t, j->K, row);
            for (int x = 0; x < dw; x++) {
                float *a = acc + (size_t)x * 3;
                for (int ix = 0; ix < fx; ix++) {
                    const int sx = x * fx + ix;
                    if (sx >= sw)
                        break;
                    const float *c = row + (size_t)sx * 3;
                    a[0] += c[0];
                    a[1] += c[1];
                    a[2] += c[2];
                    cnt[x]++;
                }
            }
        }
        float *o = d->data + (size_t)y * dw * 3;
        for (int x = 0; x < dw; x++) {
            const float inv = cnt[x] > 0 ? 1.0f / (float)cnt[x] : 0.0f;
            o[x * 3] = acc[x * 3] * inv;
            o[x * 3 + 1] = acc[x * 3 + 1] * inv;
            o[x * 3 + 2] = acc[x * 3 + 2] * inv;
        }
    }
    free(row);
    free(acc);
    free(cnt);
    return ok;
}

}  // namespace

void down_rows(void *p, int first, int end)
{
    const DownJob *j = static_cast<const DownJob *>(p);
    const LensImage *s = j->src;
    LensImage *d = j->dst;
    const OqVecOps *vec = oq_vec();
    if (vec && j->K > 0.0f && first < end && down_rows_vec(j, vec, first, end))
        return;
    for (int y = first; y < end; y++)
        for (int x = 0; x < d->w; x++)
            oqk::oqk_down(s->data, s->w, s->h, j->fx, j->fy, j->t, j->K, x, y,
                          d->data + ((int64_t)y * d->w + x) * 3);
}

int downsample_x(const LensImage *src, LensImage *dst, int fx, int fy, int threads, float t,
                 float K)
{
    if (fx < 1)
        fx = 1;
    if (fy < 1)
        fy = 1;
    // Every pixel of the destination is written.
    if (oq_img_alloc_whole(dst, (src->w + fx - 1) / fx, (src->h + fy - 1) / fy) != 0)
        return -1;
    DownJob j = {src, dst, fx, fy, t, K};
    par_rows(dst->h, threads, down_rows, &j);
    return 0;
}

int downsample(const LensImage *src, LensImage *dst, int fx, int fy, int threads)
{
    return downsample_x(src, dst, fx, fy, threads, 0.0f, 0.0f);
}

// ---- work images ----
//
// A frame's work images (at 1920 x 1080 about 90 MB) are kept blocks of the
// runtime (nr_blocks.h), so that a frame does not start with tens of
// thousands of page faults of fresh memory.  Only memory is kept, never
// content: a taken buffer is cleared unless its image is written whole before
// it is read.

namespace {

size_t img_floats(int w, int h)
{
    // One float more than the pixels: the gathers read a pixel as four floats.
    return (size_t)(w > 0 ? w : 1) * (size_t)(h > 0 ? h : 1) * 3 + 1;
}

struct ClearJob {
    float *p;
    size_t n;
};

void clear_rows(void *arg, int first, int end)
{
    const ClearJob *j = static_cast<const ClearJob *>(arg);
    const size_t a = (size_t)first * 65536, b = (size_t)end * 65536 < j->n ? (size_t)end * 65536 : j->n;
    memset(j->p + a, 0, (b - a) * sizeof(float));
}

int img_take(LensImage *im, int w, int h, bool clear)
{
    im->w = w;
    im->h = h;
    const size_t n = img_floats(w, h);
    float *p = static_cast<float *>(nr_block_take(n * sizeof(float)));
    if (!p) {
        im->data = nullptr;
        return -1;
    }
    if (clear) {
        ClearJob j = {p, n};
        const int chunks = (int)((n + 65535) / 65536);
        const int t = nr_pool_workers();
        nr_pool_rows(chunks, chunks < t ? chunks : t, clear_rows, &j);
    }
    im->data = p;
    return 0;
}

}  // namespace

int oq_img_alloc(LensImage *im, int w, int h)
{
    return img_take(im, w, h, true);
}

int oq_img_alloc_whole(LensImage *im, int w, int h)
{
    return img_take(im, w, h, false);
}

int oq_img_copy(LensImage *dst, const LensImage *src)
{
    if (img_take(dst, src->w, src->h, false) != 0)
        return -1;
    memcpy(dst->data, src->data, (size_t)src->w * (size_t)src->h * 3 * sizeof(float));
    dst->data[(size_t)src->w * (size_t)src->h * 3] = 0.0f;
    return 0;
}

void oq_img_free(LensImage *im)
{
    if (im->data)
        nr_block_give(im->data, img_floats(im->w, im->h) * sizeof(float));
    im->data = nullptr;
    im->w = im->h = 0;
}

int oq_item_threads(int64_t items, int T)
{
    return items >= 65536 ? T : 1;
}

void oq_box_pass(const LensImage *src, LensImage *dst, int r, int dir, int threads)
{
    BoxJob j = {src, dst, r, dir};
    if (dir == 0)
        par_rows(src->h, threads, box_rows, &j);
    else
        par_cols(src->w, threads, box_rows, &j);
}
