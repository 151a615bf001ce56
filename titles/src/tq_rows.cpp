// Layer effect rows: rect rasteriser, outline (distance transform), blurs
// and the compositor that writes a layer into the output image.
#include <math.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "nr_blocks.h"
#include "nr_pool.h"
#include "tq_core.h"

namespace {

// A NaN fails both comparisons and comes back unchanged, so a caller that may hold one has to deal
// with it afterwards.
inline float clampf(float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; }
// Cubic ease with flat ends: 0, 0.5 and 1 map to themselves. It holds only for inputs in 0..1 (2
// would give -4), which is why callers clamp first or pass a fractional part.
inline float smooth(float x) { return (3.0f - 2.0f * x) * x * x; }

}  // namespace

// Maps an integer to a repeatable value in [0, 1). The mixed bits stay below 2^24, so the integer
// converts to float exactly and the division cannot round up to 1.
float tq_hash_unit(uint32_t v)
{
    uint32_t h = (v ^ (v >> 13)) * 0x4BF19F61u;
    return (float)((h & 0xFFFFFFu) ^ (h >> 16)) / 16777216.0f;
}

void par_for(int rows, int grain, TqRowFn fn, void *data)
{
    // Contiguous bands on the plug-in's worker pool (the calling thread runs
    // band 0): at most eight, and at least `grain` rows each. Bands never
    // overlap and each row function writes only its own rows, so the split
    // does not change the result.
    if (rows <= 0)
        return;
    int t = nr_pool_workers();
    if (t > 8)
        t = 8;
    // With 100 rows and a grain of 32 this allows three bands. Fewer than two full grains leaves
    // one band, which is run directly below without the pool.
    int by_rows = grain > 0 ? rows / grain : rows;
    if (t > by_rows)
        t = by_rows;
    if (t < 2) {
        fn(data, 0, rows);
        return;
    }
    nr_pool_rows(rows, t, fn, data);
}

// ---------------------------------------------------------------- work planes

namespace {

// Each plane carries its capacity in a header ahead of its floats.  Idle
// planes wait in the library's block store; a kept plane at least as long as
// the ask serves it (the shortest such).
const size_t kPlaneHead = 64;
const NRBlockRule kPlaneRule = {16, (size_t)256 << 20, 0, 0, 1, 0};

// Valid only for a pointer returned by tq_plane_raw, because it reads the header placed just ahead
// of the floats.
inline size_t plane_cap(const float *p) { return *(const size_t *)((const char *)p - kPlaneHead); }

}  // namespace

// Returns room for at least n floats, or null on overflow or a failed allocation. Nothing here
// clears the floats, so a caller must write each one before reading it. The plane goes back
// through tq_plane_put, not free, since the pointer lies past the start of its block.
float *tq_plane_raw(size_t n)
{
    if (n == 0)
        n = 1;
    // Checked before the multiplication below, which would otherwise wrap and ask for a block much
    // too small.
    if (n > ((size_t)-1 - kPlaneHead) / sizeof(float))
        return nullptr;
    size_t len = 0;
    void *base = nr_block_take_by(&kPlaneRule, kPlaneHead + n * sizeof(float), &len);
    if (!base)
        return nullptr;
    *(size_t *)base = (len - kPlaneHead) / sizeof(float);
    return (float *)((char *)base + kPlaneHead);
}

void tq_plane_put(float *p)
{
    if (!p)
        return;
    // Rebuilds the block's start and length from the header. The capacity comes from the length
    // granted rather than the length asked, so a larger reused block keeps its full size for the
    // next taker.
    nr_block_give_by(&kPlaneRule, (char *)p - kPlaneHead, kPlaneHead + plane_cap(p) * sizeof(float));
}

void tq_planes_release(void)
{
    nr_block_drop_by(&kPlaneRule);
}

// ---------------------------------------------------------------- rows

void rule_rows(void *job, int first, int end)
{
    const RuleJob *j = (const RuleJob *)job;
    const RectItem &r = *j->r;
    float hx = (r.x1 - r.x0) * 0.5f, hy = (r.y1 - r.y0) * 0.5f;
    float cx = r.x0 + hx, cy = r.y0 + hy;
    // A radius above half the shorter side would turn the corner arithmetic inside out, so it is
    // capped there; a 20 by 10 rectangle gets at most 5.
    float rad = r.radius < 0 ? 0 : fminf(r.radius, fminf(hx, hy));
    for (int row = first; row < end; ++row) {
        float *p = j->plane + (long)row * j->stride;
        float Y = (float)(j->y_abs + row) + 0.5f;
        for (int c = j->c0; c < j->c1; ++c) {
            float X = (float)(j->ox + c) + 0.5f;
            float qx = fabsf(X - cx) - hx + rad, qy = fabsf(Y - cy) - hy + rad;
            float mx = fmaxf(qx, 0), my = fmaxf(qy, 0);
            // Signed distance to the rounded edge, negative inside. The square root handles the
            // corner region and the min term the interior. Coverage is then 0.5 - d, so a pixel
            // centred on the edge gets 0.5 and one half a pixel inside gets 1.
            float d = sqrtf(mx * mx + my * my) + fminf(fmaxf(qx, qy), 0) - rad;
            float v = r.feather > 1 ? smooth(clampf(0.5f - d / r.feather, 0, 1))
                                    : clampf(0.5f - d, 0, 1);
            // Modes 1 and 2 scale linearly from 1 at the left or top edge to `ramp` at the far
            // edge. Mode 3 fades in and out at both horizontal ends, with `ramp` as the share of
            // the width each fade takes: 0.25 leaves the middle half at full strength.
            if (r.ramp_mode == 1 || r.ramp_mode == 2 || r.ramp_mode == 3) {
                float m = r.ramp_mode == 2 ? clampf((Y - r.y0) / fmaxf(r.y1 - r.y0, 0.001f), 0, 1)
                                           : clampf((X - r.x0) / fmaxf(r.x1 - r.x0, 0.001f), 0, 1);
                if (r.ramp_mode == 3)
                    v *= smooth(clampf(fminf(m, 1 - m) / fmaxf(r.ramp, 0.001f), 0, 1));
                else
                    v *= m * (r.ramp - 1) + 1;
            }
            v *= r.alpha;
            if (v > 0)
                p[c] = j->accumulate ? p[c] + v : p[c] * (1 - v) + v;
        }
    }
}

// One-dimensional squared distance transform: d[q] becomes the minimum over p of (q - p)^2 + f[p],
// in linear time. It keeps the lower envelope of the parabolas rooted at each p, with v holding
// their positions and z the boundaries between them. z needs n + 1 entries, and d must not overlap
// f because f is still read while d is written.
void edt1d(const float *f, float *d, int *v, float *z, int n)
{
    if (n <= 0)
        return;
    int k = 0;
    v[0] = 0;
    z[0] = -1e20f;
    z[1] = 1e20f;
    for (int q = 1; q < n; ++q) {
        float fq = f[q] + (float)q * q;
        float s = (fq - (f[v[k]] + (float)v[k] * v[k])) / (float)(2 * q - 2 * v[k]);
        // A new parabola that crosses the last one at or before that one's own start hides it
        // completely, so it is dropped and the crossing is taken again with its predecessor.
        while (k > 0 && s <= z[k]) {
            --k;
            s = (fq - (f[v[k]] + (float)v[k] * v[k])) / (float)(2 * q - 2 * v[k]);
        }
        ++k;
        v[k] = q;
        z[k] = s;
        z[k + 1] = 1e20f;
    }
    // Second sweep: reads the envelope from left to right. The 1e20 sentinel after the last
    // boundary stops the inner loop from running past the end. With f = {0, 1e12, 1e12} the first
    // parabola wins throughout and d is {0, 1, 4}.
    k = 0;
    for (int q = 0; q < n; ++q) {
        while (z[k + 1] < (float)q)
            ++k;
        float dq = (float)(q - v[k]);
        d[q] = dq * dq + f[v[k]];
    }
}

namespace {

// The passes of blur_small and outline_plane, on bands of rows or columns
// as par_for splits them, each band with scratch lines of its own.
enum { kInitRows, kEdtCols, kEdtRows, kBlurRows, kBlurCols };

// Shared by all bands of a pass. The pass fields are rewritten between passes, so a pass has to be
// finished before the next is set up; while one runs, bands write only their own rows or columns
// of D and their own slice of scratch.
struct PlaneJob {
    const float *S;  // outline source, or none
    float *D;
    int w, h;
    float radius;  // outline
    float x, c;    // blur kernel (x, c, x)
    bool outline;  // the rows and columns finish the outline steps
    int pass, items, bands;
    float *scratch;
    size_t per;  // floats of scratch per band
};

// The limit of eight must match the eight slices allocated in plane_scratch, or a higher band
// would run past the end of the scratch.
int band_count(int items, int grain)
{
    int t = nr_pool_workers();
    if (t > 8)
        t = 8;
    int by = items / grain;
    if (t > by)
        t = by;
    return t < 1 ? 1 : t;
}

// Applies the three-tap kernel in place. The copy in `line` is needed because each output reads
// its left neighbour's original value. Samples beyond the ends count as zero, so the row darkens
// towards its borders.
void blur_row(const PlaneJob *j, float *r, float *line)
{
    const int w = j->w;
    memcpy(line, r, (size_t)w * sizeof(float));
    for (int i = 0; i < w; ++i) {
        float l = i > 0 ? line[i - 1] : 0, rr = i + 1 < w ? line[i + 1] : 0;
        r[i] = j->x * l + j->c * line[i] + j->x * rr;
    }
}

void plane_band(void *ctx, int b)
{
    const PlaneJob *j = (const PlaneJob *)ctx;
    int first, end;
    nr_pool_band(j->items, j->bands, b, &first, &end);
    const int w = j->w, h = j->h, n = w > h ? w : h;
    // Cuts this band's slice into f and d of n floats, z of n + 1, and v of n ints in the
    // remaining space.
    float *f = j->scratch + (size_t)b * j->per, *d = f + n, *z = d + n;
    int *v = (int *)(z + n + 1);
    float *D = j->D;
    const float *S = j->S;
    switch (j->pass) {
    case kInitRows:
        // The large seed stands for "no source pixel here" yet stays finite, so the differences in
        // edt1d never become infinity minus infinity. A plane with no seed ends up with distances
        // far beyond the radius and thus no outline.
        for (long i = (long)first * w; i < (long)end * w; ++i)
            D[i] = S[i] >= 0.5f ? 0.0f : 1e12f;
        break;
    case kEdtCols:
        for (int x = first; x < end; ++x) {
            for (int y = 0; y < h; ++y)
                f[y] = D[(long)y * w + x];
            // After this pass each pixel holds the squared distance to the nearest seed in its own
            // column. The row pass takes these as its f values, which makes the result the full
            // two-dimensional squared distance.
            edt1d(f, d, v, z, h);
            for (int y = 0; y < h; ++y)
                D[(long)y * w + x] = d[y];
        }
        break;
    case kEdtRows:  // the row's distances, then the antialiased edge and its row blur
        for (int y = first; y < end; ++y) {
            float *row = D + (long)y * w;
            const float *srow = S + (long)y * w;
            memcpy(f, row, (size_t)w * sizeof(float));
            edt1d(f, d, v, z, w);
            // With a radius of 3, a distance of 3 gives 0.5 and a distance of 2.5 or less gives 1.
            // Taking the maximum with the source keeps its antialiased edge pixels from being
            // lowered.
            for (int i = 0; i < w; ++i)
                row[i] = fmaxf(clampf(j->radius + 0.5f - sqrtf(d[i]), 0, 1), srow[i]);
            blur_row(j, row, f);
        }
        break;
    case kBlurRows:
        for (int y = first; y < end; ++y)
            blur_row(j, D + (long)y * w, f);
        break;
    case kBlurCols:  // with the outline, each pixel then at least its source
        for (int col = first; col < end; ++col) {
            for (int y = 0; y < h; ++y)
                f[y] = D[(long)y * w + col];
            for (int y = 0; y < h; ++y) {
                float u = y > 0 ? f[y - 1] : 0, dn = y + 1 < h ? f[y + 1] : 0;
                float val = j->x * u + j->c * f[y] + j->x * dn;
                D[(long)y * w + col] = j->outline ? fmaxf(val, S[(long)y * w + col]) : val;
            }
        }
        break;
    }
}

// Each pass reads what the previous one wrote across band borders, so the sequence depends on
// nr_pool_run returning only when all bands are done.
void plane_pass(PlaneJob *j, int pass, int items, int grain)
{
    j->pass = pass;
    j->items = items;
    j->bands = band_count(items, grain);
    nr_pool_run(j->bands, plane_band, j);
}

// Scratch for eight bands of lines of max(w, h): f, d, z (one more) and v.
float *plane_scratch(int w, int h, size_t *per)
{
    size_t n = (size_t)(w > h ? w : h);
    *per = 4 * n + 1;
    return (float *)malloc(8 * *per * sizeof(float));
}

void blur_kernel(PlaneJob *j, float sigma)
{
    j->x = clampf(sigma * sigma * 0.5f, 0, 0.33f);
    j->c = 1 - 2 * j->x;
}

}  // namespace

// Blurs in place, rows before columns. If the scratch cannot be allocated the plane is left as it
// was.
void blur_small(float *P, int w, int h, float sigma)
{
    PlaneJob j;
    memset(&j, 0, sizeof j);
    j.scratch = plane_scratch(w, h, &j.per);
    if (!j.scratch)
        return;
    j.D = P;
    j.w = w;
    j.h = h;
    blur_kernel(&j, sigma);
    plane_pass(&j, kBlurRows, h, 32);
    plane_pass(&j, kBlurCols, w, 64);
    free(j.scratch);
}

// Returns 0, or -1 with D untouched when scratch runs out. S and D must be separate planes, since
// D is overwritten in the first pass while S is read again in the last two.
int outline_plane(const float *S, float *D, int w, int h, float radius)
{
    PlaneJob j;
    memset(&j, 0, sizeof j);
    j.scratch = plane_scratch(w, h, &j.per);
    if (!j.scratch)
        return -1;
    j.S = S;
    j.D = D;
    j.w = w;
    j.h = h;
    j.radius = radius;
    j.outline = true;
    blur_kernel(&j, 0.6f);
    // D: squared distance seeds, then the distance to the nearest pixel with
    // S >= 0.5 down the columns and along the rows; the edge at radius + 0.5,
    // softened by the small blur, never below the source.
    plane_pass(&j, kInitRows, h, 32);
    plane_pass(&j, kEdtCols, w, 64);
    plane_pass(&j, kEdtRows, h, 32);
    plane_pass(&j, kBlurCols, w, 64);
    free(j.scratch);
    return 0;
}

// Picks three odd box widths whose combined variance approximates sigma^2, each box of width w
// contributing (w^2 - 1) / 12. Returns 0 and leaves widths unset for a sigma below 1 or NaN.
int gauss_boxes(float sigma, int widths[3])
{
    if (!(sigma >= 1.0f))
        return 0;
    double s2 = (double)sigma * sigma;
    int a = (int)floor(sqrt(12.0 * s2 / 3.0 + 1.0));
    int wl = (a & 1) ? a : a - 1;
    if (wl < 1)
        wl = 1;
    int wu = wl + 2;
    double mf = (12.0 * s2 - 3.0 * wl * wl - 12.0 * wl - 9.0) / (-4.0 * wl - 4.0);
    // The number of boxes that take the smaller width. For sigma 2, wl is 3, wu is 5 and mf is
    // 1.5, which rounds to 2 under the default rounding mode, giving widths 3, 3, 5. For sigma 2.5
    // all three are 5.
    int m = (int)nearbyint(mf);
    for (int i = 0; i < 3; ++i)
        widths[i] = i < m ? wl : wu;
    return 1;
}

namespace {

struct GaussJob {
    float *P, *Q;  // plane, scratch plane
    int w, h;
    int r[3];
};

// Running box average over 2R + 1 samples, `step` apart, at a cost independent of R. src and dst
// must differ, because a sample is subtracted again after its position has been written. Samples
// outside the line count as zero while the divisor stays fixed, so values fall off at the ends.
void box_line(const float *src, float *dst, int n, long step, int R)
{
    float sum = 0;
    // Primes the sum with the first R samples only; the loop adds sample x + R itself. For R = 1
    // the sum at x = 0 is src[0] + src[1], divided by 3.
    int lim = R < n ? R : n;
    for (int i = 0; i < lim; ++i)
        sum += src[i * step];
    float inv = 1.0f / (float)(2 * R + 1);
    for (int x = 0; x < n; ++x) {
        if (x + R < n)
            sum += src[(long)(x + R) * step];
        if (x - R - 1 >= 0)
            sum -= src[(long)(x - R - 1) * step];
        dst[(long)x * step] = sum * inv;
    }
}

void gauss_rows(void *job, int first, int end)
{
    GaussJob *j = (GaussJob *)job;
    for (int y = first; y < end; ++y) {
        float *row = j->P + (long)y * j->w, *tmp = j->Q + (long)y * j->w;
        for (int p = 0; p < 3; ++p) {
            memcpy(tmp, row, (size_t)j->w * sizeof(float));
            box_line(tmp, row, j->w, 1, j->r[p]);
        }
    }
}

// The running box sum of box_line down columns first..end-1 at once, row by
// row (the same sums in the same order per column, in memory order).
void box_cols(const float *src, float *dst, int w, int h, int first, int end, int R, float *sum)
{
    int n = end - first;
    for (int i = 0; i < n; ++i)
        sum[i] = 0;
    int lim = R < h ? R : h;
    for (int y = 0; y < lim; ++y) {
        const float *r = src + (long)y * w + first;
        for (int i = 0; i < n; ++i)
            sum[i] += r[i];
    }
    float inv = 1.0f / (float)(2 * R + 1);
    for (int y = 0; y < h; ++y) {
        if (y + R < h) {
            const float *r = src + (long)(y + R) * w + first;
            for (int i = 0; i < n; ++i)
                sum[i] += r[i];
        }
        if (y - R - 1 >= 0) {
            const float *r = src + (long)(y - R - 1) * w + first;
            for (int i = 0; i < n; ++i)
                sum[i] -= r[i];
        }
        float *d = dst + (long)y * w + first;
        for (int i = 0; i < n; ++i)
            d[i] = sum[i] * inv;
    }
}

// Bands share both planes but keep to their own columns. Three box passes end in the scratch
// plane, hence the copy back. Without memory for the sums it falls back to box_line with a stride
// of one row, which needs no buffer.
void gauss_cols(void *job, int first, int end)
{
    GaussJob *j = (GaussJob *)job;
    // plane -> scratch -> plane -> scratch, then the scratch columns back
    float *sum = (float *)malloc((size_t)(end - first) * sizeof(float));
    if (sum) {
        box_cols(j->P, j->Q, j->w, j->h, first, end, j->r[0], sum);
        box_cols(j->Q, j->P, j->w, j->h, first, end, j->r[1], sum);
        box_cols(j->P, j->Q, j->w, j->h, first, end, j->r[2], sum);
        free(sum);
    } else {
        for (int c = first; c < end; ++c) {
            box_line(j->P + c, j->Q + c, j->h, j->w, j->r[0]);
            box_line(j->Q + c, j->P + c, j->h, j->w, j->r[1]);
            box_line(j->P + c, j->Q + c, j->h, j->w, j->r[2]);
        }
    }
    for (int y = 0; y < j->h; ++y)
        memcpy(j->P + (long)y * j->w + first, j->Q + (long)y * j->w + first,
               (size_t)(end - first) * sizeof(float));
}

}  // namespace

// In-place blur that picks its method by sigma: nothing below 0.3 or for NaN, the three-tap kernel
// below 1, three box passes from there on. Planes under two pixels in either direction are
// skipped, and so is the box blur when no scratch plane can be had.
void gauss(float *P, int w, int h, float sigma)
{
    if (h < 2 || w < 2 || !(sigma >= 0.3f))
        return;
    if (sigma < 1.0f) {
        blur_small(P, w, h, sigma);
        return;
    }
    int widths[3];
    gauss_boxes(sigma, widths);
    GaussJob j;
    j.P = P;
    j.w = w;
    j.h = h;
    for (int i = 0; i < 3; ++i)
        j.r[i] = (widths[i] - 1) / 2;
    j.Q = tq_plane_raw((size_t)w * (size_t)h);
    if (!j.Q)
        return;
    // Rows must be complete before columns start, since each column band reads every row. The box
    // widths are odd, so the radii computed above are exact.
    par_for(h, 32, gauss_rows, &j);
    par_for(w, 64, gauss_cols, &j);
    tq_plane_put(j.Q);
}

// Draws one layer over whatever the output already holds, so layers have to be composited from
// back to front. Colours are kept premultiplied by coverage up to the final blend.
void comp_rows(void *job, int first, int end)
{
    const CompJob *j = (const CompJob *)job;
    DrawTarget *T = j->T;
    const DrawLayer *L = j->L;
    const int comps = T->img.comps;
    const float fr = L->fringe;
    // The fringe offset in whole pixels. A value such as 0.4 still rounds to 0 and leaves the
    // fringe off; 0.6 gives an offset of 1.
    const int kf = fr > 0.3f ? (int)lrintf(fr) : 0;
    const float grain = T->grain + L->grain;
    for (int row = first; row < end; ++row) {
        int y = j->oy + row;
        float l = 1;
        if (L->fade_on && L->fade_h > 0) {
            l = smooth(clampf(((float)y + 0.5f) / L->fade_h, 0, 1)) *
                smooth(clampf(((float)T->h - (float)y - 0.5f) / L->fade_h, 0, 1));
            if (l <= 0)
                continue;
        }
        // Layer rows count from the top while the image and the transmission plane are addressed
        // from the bottom: with h = 100, y = 0 lands in row 99.
        long irow = (long)(T->h - 1 - y);
        float *out = T->img.px + irow * T->img.stride;
        float *tr = T->trans ? T->trans + (irow * T->w) * 2 : nullptr;
        for (int i = 0; i < j->bw; ++i) {
            long k = (long)row * j->bw + i;
            int x = j->ox + i;
            float C = j->C[k];
            float o = j->SH ? j->SH[k] * L->shadow : 0;
            float t = j->BX ? j->BX[k] * L->box_opacity : 0;
            float u = j->OL ? j->OL[k] : 0;
            float g[3] = {0, 0, 0};
            if (L->glow_col_on) {
                // With a single glow colour, the planes are merged into one strength weighted by
                // the luminance of their palette colours, so a dark fill glows less than a bright
                // one.
                float s = 0;
                for (int p = 0; p < j->nplanes; ++p)
                    if (j->glow[p])
                        s += (0.3f * L->pal[p][0] + 0.59f * L->pal[p][1] + 0.11f * L->pal[p][2]) *
                             j->glow[p][k];
                for (int c = 0; c < 3; ++c)
                    g[c] = s * L->glow_col[c];
            } else {
                for (int p = 0; p < j->nplanes; ++p)
                    if (j->glow[p])
                        for (int c = 0; c < 3; ++c)
                            g[c] += j->glow[p][k] * L->pal[p][c];
            }
            float Lc = 0, Rc = 0;
            if (kf) {
                Lc = i - kf >= 0 ? j->C[k - kf] : 0;
                Rc = i + kf < j->bw ? j->C[k + kf] : 0;
            }
            // Skips pixels to which nothing contributes. The fill planes are not tested here, so C
            // has to be positive wherever one of them is. Fringe neighbours are tested because
            // colour can spill onto pixels with no coverage of their own.
            if (C <= 0 && o <= 0.0005f && t <= 0 && u <= 0 && g[0] + g[1] + g[2] <= 0.0005f &&
                !(kf && (Lc > 0 || Rc > 0)))
                continue;
            float tp = 1 - t;
            // Shadow, then box, then outline are stacked into one premultiplied backing colour
            // with coverage ua. A box of 0.5 over a shadow of 0.4 gives 0.5 * 0.4 + 0.5 = 0.7.
            float under[3], ua = tp * o + t;
            for (int c = 0; c < 3; ++c)
                under[c] = L->box_col[c] * t + L->shadow_col[c] * o * tp;
            if (u > 0) {
                for (int c = 0; c < 3; ++c)
                    under[c] = under[c] * (1 - u) + L->outline_col[c] * u;
                ua = ua * (1 - u) + u;
            }
            float a = 0, col[3] = {0, 0, 0};
            // Later planes cover earlier ones, so the order of the planes decides which palette
            // colour shows where they overlap.
            for (int p = 0; p < j->nplanes; ++p) {
                float N = j->col[p][k];
                if (N > 0) {
                    a = a * (1 - N) + N;
                    for (int c = 0; c < 3; ++c)
                        col[c] = col[c] * (1 - N) + L->pal[p][c] * N;
                }
            }
            if (a > 0) {
                if (L->grad_on) {
                    float pp = clampf(((float)y + 0.5f - L->grad_y0) /
                                          fmaxf(L->grad_y1 - L->grad_y0, 1.0f),
                                      0, 1);
                    for (int c = 0; c < 3; ++c)
                        col[c] *= L->grad_top[c] + (L->grad_bot[c] - L->grad_top[c]) * pp;
                }
                if (L->sheen_on && L->sheen_strength > 0) {
                    float v = ((L->sheen_slant * ((float)y + 0.5f) + (float)x + 0.5f - L->sheen_x0) /
                                   fmaxf(L->sheen_x1 - L->sheen_x0, 1.0f) -
                               L->sheen_pos) /
                              fmaxf(L->sheen_width, 0.001f);
                    // Scaled by the fill coverage a, which confines the sheen to the fill and
                    // keeps the colour premultiplied.
                    float sh = L->sheen_strength * expf(-3 * v * v) * a;
                    for (int c = 0; c < 3; ++c)
                        col[c] += sh * L->sheen_col[c];
                }
                if (grain > 0) {
                    float cell = T->grain_cell;
                    float gx = (float)x / cell, gy = (float)y / cell;
                    float fx0 = floorf(gx), fy0 = floorf(gy);
                    float fx = gx - fx0, fy = gy - fy0;
                    float sx = smooth(fx), sy = smooth(fy);
                    uint32_t ii = (uint32_t)(int32_t)fx0, jj = (uint32_t)(int32_t)fy0;
                    // The four corners of a grain cell hash sums of fixed per-axis steps, so
                    // neighbouring cells compute the same value for a shared corner and the noise
                    // is continuous. The last offset below is the sum of the two steps. Including
                    // the frame changes the pattern from frame to frame.
                    uint32_t base = ii * 0x165667B1u + jj * 0x27D4EB2Fu +
                                    (uint32_t)T->frame * 0x7FFFFFFFu;
                    float V00 = tq_hash_unit(base), V10 = tq_hash_unit(base + 0x165667B1u);
                    float V01 = tq_hash_unit(base + 0x27D4EB2Fu),
                          V11 = tq_hash_unit(base + 0x3E2B52E0u);
                    float nz = V00 + (V10 - V00) * sx + (V01 - V00) * sy +
                               (V00 - V10 - V01 + V11) * sx * sy;
                    // The noise is centred on 1: a grain of 1 scales colour between about 0.888
                    // and 1.112.
                    float m = grain * (nz - 0.5f) * 3.2f * 0.07f + 1;
                    for (int c = 0; c < 3; ++c)
                        col[c] *= m;
                }
            }
            float fringe[3] = {0, 0, 0};
            if (kf) {
                // Brightness of the fringe follows the mean fill colour with coverage divided out,
                // or 0.8 where there is no fill.
                float U = a > 0 ? (col[0] + col[1] + col[2]) / (3 * a) : 0.8f;
                U = U >= 0.6f ? U : 0.6f;  // NaN too
                // Red comes from the coverage to the left and blue from the right, each only where
                // it exceeds the pixel's own. The interior of a shape, where all three are equal,
                // gets no fringe.
                fringe[0] = 1.1f * U * fmaxf(0, Lc - C);
                fringe[1] = 0.15f * U * fmaxf(0, fmaxf(Lc, Rc) - C);
                fringe[2] = 1.2f * U * fmaxf(0, Rc - C);
            }
            float P = L->opacity * l;
            if (L->wipe_on) {
                // The extra wipe_soft lets the soft edge leave the range entirely: wipe 0 hides
                // all of x0..x1 and wipe 1 shows all of it. With softness 0.2 and wipe 0.5, pixels
                // are full up to 0.4 of the width and gone from 0.6.
                float w = ((L->wipe_soft + 1) * L->wipe -
                           ((float)x + 0.5f - L->wipe_x0) / fmaxf(L->wipe_x1 - L->wipe_x0, 1.0f)) /
                          fmaxf(L->wipe_soft, 0.001f);
                P *= smooth(clampf(w, 0, 1));
            }
            if (P <= 0)
                continue;
            // A is the coverage that hides the background and V the share that stays visible. Glow
            // and fringe are added as light on top and do not reduce V.
            float A = P * (ua * (1 - a) + a), V = 1 - A, S = L->glow * P;
            float *px = out + (long)x * comps;
            float E = 0;
            for (int c = 0; c < 3; ++c) {
                float add = S * g[c] + P * fringe[c];
                px[c] = px[c] * V + P * (under[c] * (1 - a) + col[c]) + add;
                if (add > E)
                    E = add;
            }
            if (E > 1)
                E = 1;
            if (comps == 4) {
                float a2 = px[3] * V + A;
                // Added light also raises alpha, by its strongest channel capped at 1, so a glow
                // over empty background is not lost when alpha is used.
                px[3] = a2 + (1 - a2) * E;
            }
            if (tr) {
                // The first value tracks how much of the background survives coverage alone; the
                // second also counts added light as hiding it.
                tr[(long)x * 2] *= V;
                tr[(long)x * 2 + 1] *= (1 - E) * V;
            }
        }
    }
}
