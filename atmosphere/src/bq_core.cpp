// NARV Atmos engine: defaults, presets, the frame record and the CPU road.
#include "bq_core.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "nr_blocks.h"
#include "nr_pool.h"
#include "nr_prelude.h"
#include "oq_curves.h"

namespace bqk {
#include "oq_curves_k.h"
#include "bq_px.h"
}  // namespace bqk

// Renders one frame of fog, light rays, dust and bloom on the processor, from float pixels to
// float pixels. bq_process drives it: bq_eng_init derives sizes and flags from the settings, the
// source is decoded and averaged down to a small working grid, and bq_eng_low builds depth, noise,
// bloom and ray masks there. The ray march and the dust follow, and compose_rows mixes it all at
// full size. The stages share one HazeEngine record and rely on that order, because each reads
// planes the earlier ones filled. Row passes are split over a worker pool, each band writing only
// its own rows or columns.
const char *const kPresetText[10] = {
    "",
    "fogDensity=0.85 fogStart=0.12 fogColor=0.86,0.89,0.93 fogBright=1.0 lightPickup=0.45 heightFalloff=1.6 scatter=0.25 farDesat=0.55 fogTexture=0.4 fogScale=1.0 wind=0.25 rays=0.45 rayCount=2 rayThreshold=0.91 rayLength=0.55 rayDecay=0.55 raySpread=0.5 rayOcclusion=0.7 rayColor=1,0.96,0.88 dust=0.25 dustDensity=0.8 dustSize=0.9 dustSpeed=0.6 bloom=0.45 bloomThreshold=0.88 bloomRadius=1.0 bloomFog=0.7 dustSoft=0.6 dustReach=0.8",
    "fogDensity=0.75 fogStart=0.05 fogColor=0.74,0.68,0.56 fogBright=0.85 lightPickup=0.55 heightFalloff=0.6 scatter=0.4 farDesat=0.65 fogTexture=0.2 fogScale=0.7 wind=0.15 rays=0.2 rayCount=2 rayThreshold=0.97 rayLength=0.5 rayDecay=0.6 raySpread=0.5 rayOcclusion=0.6 rayColor=1,0.85,0.65 dust=0.1 dustDensity=0.6 dustSize=0.7 dustSpeed=0.4 bloom=0.35 bloomThreshold=0.91 bloomRadius=1.2 bloomFog=0.6 dustSoft=0.4 dustReach=0.6",
    "fogDensity=0.55 fogStart=0.05 fogColor=0.55,0.62,0.78 fogBright=0.8 lightPickup=0.85 heightFalloff=0.8 scatter=0.2 farDesat=0.3 fogTexture=0.3 fogScale=1.0 wind=0.2 rays=0.45 rayCount=4 rayThreshold=0.97 rayLength=0.45 rayDecay=0.65 raySpread=0.35 rayOcclusion=0.6 rayColor=1,0.92,0.85 dust=0.35 dustDensity=1.0 dustSize=1.0 dustSpeed=0.7 bloom=1.1 bloomThreshold=0.85 bloomRadius=1.3 bloomFog=0.9 dustSoft=0.7 dustReach=1.4",
    "fogDensity=1.1 fogStart=0.0 fogColor=0.80,0.80,0.83 fogBright=0.9 lightPickup=0.7 heightFalloff=0.3 scatter=0.45 farDesat=0.45 fogTexture=0.75 fogScale=1.4 wind=0.6 rays=0.8 rayCount=4 rayThreshold=0.85 rayLength=0.7 rayDecay=0.45 raySpread=0.45 rayOcclusion=0.8 rayColor=1,1,1 dust=0.7 dustDensity=1.2 dustSize=1.0 dustSpeed=1.2 bloom=0.8 bloomThreshold=0.82 bloomRadius=1.2 bloomFog=1.0 dustSoft=0.6 dustReach=1.2",
    "fogDensity=0.45 fogStart=0.15 fogColor=0.86,0.88,0.80 fogBright=1.0 lightPickup=0.5 heightFalloff=0.9 scatter=0.25 farDesat=0.4 fogTexture=0.35 fogScale=1.0 wind=0.2 rays=1.1 rayCount=3 rayThreshold=0.82 rayLength=0.85 rayDecay=0.35 raySpread=0.6 rayOcclusion=0.85 rayColor=1,0.95,0.78 dust=1.0 dustDensity=1.3 dustSize=1.0 dustSpeed=0.8 bloom=0.4 bloomThreshold=0.85 bloomRadius=1.0 bloomFog=0.6 dustSoft=0.5 dustReach=0.9",
    "fogDensity=0.3 fogStart=0.2 fogColor=1.0,0.84,0.62 fogBright=1.1 lightPickup=0.6 heightFalloff=1.0 scatter=0.3 farDesat=0.25 fogTexture=0.3 fogScale=1.0 wind=0.3 rays=0.9 rayCount=2 rayThreshold=0.85 rayLength=0.7 rayDecay=0.45 raySpread=0.55 rayOcclusion=0.7 rayColor=1,0.82,0.55 dust=1.4 dustDensity=1.6 dustSize=1.2 dustSpeed=0.9 bloom=0.6 bloomThreshold=0.82 bloomRadius=1.1 bloomFog=0.7 dustSoft=0.9 dustReach=1.6",
    "fogDensity=1.4 fogStart=0.25 fogColor=0.78,0.84,0.90 fogBright=1.0 lightPickup=0.35 heightFalloff=2.5 scatter=0.35 farDesat=0.8 fogTexture=0.55 fogScale=0.8 wind=0.5 rays=0.0 rayCount=2 rayThreshold=0.91 rayLength=0.5 rayDecay=0.5 raySpread=0.5 rayOcclusion=0.7 rayColor=1,1,1 dust=0.0 dustDensity=1.0 dustSize=1.0 dustSpeed=1.0 bloom=0.3 bloomThreshold=0.91 bloomRadius=1.2 bloomFog=0.8 dustSoft=0.5 dustReach=1.0",
    "fogDensity=0.8 fogStart=0.0 fogColor=0.62,0.62,0.70 fogBright=0.8 lightPickup=0.9 heightFalloff=0.4 scatter=0.3 farDesat=0.2 fogTexture=0.6 fogScale=1.2 wind=0.5 rays=1.1 rayCount=6 rayThreshold=0.82 rayLength=0.75 rayDecay=0.4 raySpread=0.3 rayOcclusion=0.7 rayColor=1,1,1 dust=0.6 dustDensity=1.2 dustSize=0.9 dustSpeed=1.1 bloom=1.0 bloomThreshold=0.82 bloomRadius=1.2 bloomFog=1.0 dustSoft=0.6 dustReach=1.3",
    "fogDensity=0.15 fogStart=0.3 fogColor=0.80,0.86,0.95 fogBright=1.0 lightPickup=0.4 heightFalloff=1.5 scatter=0.1 farDesat=0.35 fogTexture=0.15 fogScale=1.0 wind=0.2 rays=0.25 rayCount=2 rayThreshold=0.94 rayLength=0.5 rayDecay=0.6 raySpread=0.5 rayOcclusion=0.7 rayColor=1,1,1 dust=0.15 dustDensity=0.7 dustSize=0.8 dustSpeed=0.6 bloom=0.25 bloomThreshold=0.91 bloomRadius=1.0 bloomFog=0.5 dustSoft=0.4 dustReach=0.8",
};

// The memset comes first, so a field or padding byte that has no line below still holds zero.
void bq_default_params(HazeSettings *s)
{
    memset(s, 0, sizeof *s);
    s->amount = 1;
    s->depthSource = 0;
    s->depthChannel = 0;
    s->depthInvert = 0;
    s->distCurve = 1;
    s->horizon = 0.1;
    s->estDetail = 0.35;
    s->fogDensity = 0.6;
    s->fogStart = 0.1;
    s->fogColor[0] = 0.8;
    s->fogColor[1] = 0.84;
    s->fogColor[2] = 0.9;
    s->fogBright = 1;
    s->lightPickup = 0.5;
    s->heightFalloff = 1;
    s->scatter = 0.3;
    s->farDesat = 0.5;
    s->fogTexture = 0.35;
    s->fogScale = 1;
    s->wind = 0.3;
    s->rays = 0.6;
    s->raySource = 0;
    s->rayCount = 3;
    s->rayCenter[0] = 0.5;
    s->rayCenter[1] = 0.8;
    s->rayEmitter = 0;
    s->rayThreshold = 0.85;
    s->rayLength = 0.6;
    s->rayDecay = 0.5;
    s->raySpread = 0.5;
    s->rayOcclusion = 0.7;
    s->rayColor[0] = s->rayColor[1] = s->rayColor[2] = 1;
    s->dust = 0.5;
    s->dustDensity = 1;
    s->dustSize = 1;
    s->dustSpeed = 1;
    s->dustSoft = 0.5;
    s->dustReach = 1;
    s->dustSeed = 1;
    s->bloom = 0.5;
    s->bloomThreshold = 0.8;
    s->bloomRadius = 1;
    s->bloomFog = 0.6;
    s->curve = 1;
    s->view = 0;
    s->quality = 1;
    s->splitPos = 0.5;
}

int bq_preset_count()
{
    return 10;
}

// An index outside 0 to 9 gets a literal instead of null, so the result can be used without a null
// test.
const char *bq_preset_text(int index)
{
    return index >= 0 && index < 10 ? kPresetText[index] : "";
}

// Walks the text once and calls fn for each "key=number[,number...]" word. For
// "fogColor=0.86,0.89,0.93" fn receives the key fogColor, three values and count 3. The key and
// the values live on this stack frame, so fn has to copy what it wants to keep.
void bq_parse_text(const char *text, BqParseFn fn, void *user)
{
    if (!text || !*text || !fn)
        return;
    const char *p = text;
    for (;;) {
        while (*p == ' ')
            p++;
        if (!*p)
            return;
        char key[64];
        int n = 0;
        // A longer key is cut to 63 characters, but its remaining characters are still consumed,
        // so the reading position stays in step with the text.
        while (*p && *p != '=' && *p != ' ') {
            if (n < 63)
                key[n++] = *p;
            p++;
        }
        key[n] = 0;
        // A word that ends without '=' is dropped and fn is not called for it.
        if (*p != '=') {
            while (*p && *p != ' ')
                p++;
            continue;
        }
        p++;
        double vals[4];
        int count = 0;
        // Takes up to four numbers; a missing comma ends the list early.
        while (count < 4) {
            char *end = nullptr;
            double v = strtod(p, &end);
            // strtod leaves end at p when no number starts here. For "rays=abc" count stays 0 and
            // fn is not called, so the setting keeps its value.
            if (end == p)
                break;
            vals[count++] = v;
            p = end;
            if (*p != ',')
                break;
            p++;  // after the fourth number one more comma is skipped too
        }
        // Skips whatever is left of the word, such as a fifth number, so that the next key starts
        // at a word boundary.
        while (*p && *p != ' ')
            p++;
        if (count >= 1)
            fn(user, key, vals, count);
    }
}

// ---- threads -----------------------------------------------------------------

namespace {

typedef void (*RowFn)(void *ctx, int first, int end);

// Bands of at least eight rows, at most one per worker and 32 in all.
void par_rows(int n, RowFn fn, void *ctx)
{
    if (n <= 0)
        return;
    int t = nr_pool_workers();
    if (t > 32)
        t = 32;
    // With 100 rows and 16 workers, 100 / 8 = 12 bands are asked for. Below eight rows the
    // quotient is 0, and that 0 is passed on.
    int k = t < n / 8 ? t : n / 8;
    nr_pool_rows(n, k, fn, ctx);
}

// For passes whose every item is computed on its own (the result does not
// depend on the split): bands of at least four rows, up to four per worker,
// so that a worker that finishes early takes over rows of a slower one.
void par_rows_fine(int n, RowFn fn, void *ctx)
{
    if (n <= 0)
        return;
    int t = nr_pool_workers();
    // With 1080 rows and 8 workers this gives min(32, 270) = 32 bands. Unlike par_rows there is no
    // fixed upper limit of 32.
    int k = 4 * t < n / 4 ? 4 * t : n / 4;
    nr_pool_rows(n, k, fn, ctx);
}

// par_rows over a callable f(first, end).
template <class F>
void par_rows_of(int n, F &f)
{
    // The capture-free lambda converts to a plain RowFn and finds the callable again through the
    // context pointer. That pointer refers to an object in the caller's frame, so the code depends
    // on nr_pool_rows returning only after the last band has run.
    par_rows(n, [](void *c, int first, int end) { (*static_cast<F *>(c))(first, end); }, &f);
}

float smooth(float t)
{
    return bqk::bqk_smooth(t);
}

// fmaxf and fminf without a library call (the same results).
float maxf(float a, float b)
{
    return bqk::bqk_fmax(a, b);
}

float minf(float a, float b)
{
    return bqk::bqk_fmin(a, b);
}

// Luminance of linear RGB with the Rec. 709 weights. They add up to 1, so a grey pixel (v, v, v)
// gives v.
float lum3(const float *p)
{
    return 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
}

// Work planes come from the kept blocks: the next frame of the same size
// gets the same memory, without page faults.
float *take_block(size_t n)
{
    // The test keeps n * sizeof(float) from wrapping around to a small size; a count that is too
    // large is reported as a null block, like a failed allocation.
    return n <= SIZE_MAX / sizeof(float) ? static_cast<float *>(nr_block_take(n * sizeof(float)))
                                         : nullptr;
}

// n has to be the float count the block was taken with, which is why callers recompute it from the
// same dimensions.
void give_block(float *d, size_t n)
{
    nr_block_give(d, n * sizeof(float));
}

// A plane of w x h x ch floats, zeroed unless the caller writes every value.
int alloc_plane(HazePlane *p, int w, int h, int ch, bool zero = true)
{
    // The dimensions are stored before the allocation because free_plane computes the block size
    // from them.
    p->width = w;
    p->height = h;
    p->channels = ch;
    const size_t n = (size_t)w * (size_t)h * (size_t)ch;
    p->data = take_block(n);
    if (p->data && zero)
        memset(p->data, 0, n * sizeof(float));
    return p->data ? 0 : -1;
}

// For planes that own their block alone. A plane made by alloc_planes has to go through
// free_planes, since its data points into a shared block.
void free_plane(HazePlane *p)
{
    give_block(p->data, (size_t)p->width * (size_t)p->height * (size_t)p->channels);
    // A null data pointer is how the other stages see that a plane is absent.
    p->data = nullptr;
}

// n planes of one size in one block (the first plane's data is the block),
// zeroed: fewer blocks per frame, so that all of a frame's blocks stay kept.
int alloc_planes(HazePlane *const *p, int n, int w, int h, int ch)
{
    HazePlane all;
    // The block is requested as one plane n times as wide, which has the right float count. Three
    // planes of 480 x 270 x 3 need 388800 floats each, so the block holds 1166400 and plane k
    // starts at 388800 k.
    if (alloc_plane(&all, w * n, h, ch))
        return -1;
    const size_t one = (size_t)w * (size_t)h * (size_t)ch;
    for (int i = 0; i < n; i++) {
        p[i]->data = all.data + one * i;
        p[i]->width = w;
        p[i]->height = h;
        p[i]->channels = ch;
    }
    return 0;
}

// Frees planes allocated together by alloc_planes.
void free_planes(HazePlane *const *p, int n)
{
    // The first plane stands for the whole group: when it has no data, nothing was allocated.
    if (!p[0]->data)
        return;
    // n enters the size, so it has to be the same count that alloc_planes was given.
    give_block(p[0]->data, (size_t)p[0]->width * n * (size_t)p[0]->height * (size_t)p[0]->channels);
    for (int i = 0; i < n; i++)
        p[i]->data = nullptr;
}

// ---- gaussian ------------------------------------------------------------------

struct BlurJob {
    // src and dst have to be different buffers: the running sum still subtracts old source pixels
    // after the output at their place has been written.
    float *src, *dst;
    // r is the box radius, so a window covers 2r + 1 pixels; ch is the number of interleaved
    // channels.
    int w, h, ch, r;
};

// Running sums of every channel along the row, all channels together (each
// channel's sum takes the same steps as on its own).
template <int CH>
void blur_h_ch(const BlurJob *b, int first, int end)
{
    // Clamped pixels at the borders count as often as they are read, so the divisor is the full
    // window everywhere and a constant row stays constant.
    const float norm = 1.0f / (float)(2 * b->r + 1);
    const int w = b->w, r = b->r;
    for (int y = first; y < end; y++) {
        const float *row = b->src + (size_t)y * w * CH;
        float *o = b->dst + (size_t)y * w * CH;
        float sum[CH];
        for (int k = 0; k < CH; k++)
            sum[k] = 0;
        // Fills the window of x = 0, reading the first or last pixel for positions outside the
        // row.
        for (int i = -r; i <= r; i++) {
            const float *q = row + (i < 0 ? 0 : (i >= w ? w - 1 : i)) * CH;
            for (int k = 0; k < CH; k++)
                sum[k] += q[k];
        }
        // At x the sum covers x - r to x + r; after the write the window moves on by one pixel.
        // For r = 1 and the row 3, 6, 9 the sums are 12, 18 and 24, so the output is 4, 6 and 8.
        for (int x = 0; x < w; x++) {
            int ia = x + r + 1, ir = x - r;
            ia = ia >= w ? w - 1 : ia;
            ir = ir < 0 ? 0 : ir;
            const float *qa = row + ia * CH, *qr = row + ir * CH;
            for (int k = 0; k < CH; k++) {
                o[x * CH + k] = sum[k] * norm;
                sum[k] += qa[k] - qr[k];
            }
        }
    }
}

// Planes of this engine have one or three channels.
void blur_h(void *ctx, int first, int end)
{
    const BlurJob *b = static_cast<const BlurJob *>(ctx);
    if (b->ch == 3)
        blur_h_ch<3>(b, first, end);
    else
        blur_h_ch<1>(b, first, end);
}

// Running sums down the columns [first, end), swept row by row over a strip
// of columns at a time (each column's sum takes the same steps as on its own).
void blur_v(void *ctx, int first, int end)
{
    BlurJob *b = static_cast<BlurJob *>(ctx);
    const float norm = 1.0f / (float)(2 * b->r + 1);
    const size_t st = (size_t)b->w * b->ch;
    const int h = b->h, r = b->r;
    // A strip is counted in floats, not pixels, so with three channels it may end in the middle of
    // a pixel. That changes nothing, because each float column has a sum of its own.
    enum { kStrip = 256 };
    float sum[kStrip];
    // first and end are pixel columns; multiplying by ch turns them into float columns.
    for (size_t j0 = (size_t)first * b->ch; j0 < (size_t)end * b->ch; j0 += kStrip) {
        const size_t j1 = j0 + kStrip < (size_t)end * b->ch ? j0 + kStrip : (size_t)end * b->ch;
        const size_t n = j1 - j0;
        const float *src = b->src + j0;
        float *dst = b->dst + j0;
        for (size_t j = 0; j < n; j++)
            sum[j] = 0;
        // The same edge rule as in the horizontal pass: rows outside the plane repeat the first or
        // last one.
        for (int i = -r; i <= r; i++) {
            const float *q = src + (size_t)(i < 0 ? 0 : (i >= h ? h - 1 : i)) * st;
            for (size_t j = 0; j < n; j++)
                sum[j] += q[j];
        }
        for (int y = 0; y < h; y++) {
            int ia = y + r + 1, ir = y - r;
            ia = ia >= h ? h - 1 : ia;
            ir = ir < 0 ? 0 : ir;
            const float *qa = src + (size_t)ia * st, *qr = src + (size_t)ir * st;
            float *o = dst + (size_t)y * st;
            for (size_t j = 0; j < n; j++) {
                o[j] = sum[j] * norm;
                sum[j] += qa[j] - qr[j];
            }
        }
    }
}

}  // namespace

namespace {

// The box radius of a gauss of sigma on plane p; 0 when it does nothing.
int gauss_radius(const HazePlane *p, float sigma)
{
    // Written as a negated comparison so that a NaN sigma is refused as well.
    if (!p->data || !(sigma >= 0.4f))
        return 0;
    // Three box passes of width 2r + 1 have together the variance ((2r + 1)^2 - 1) / 4, which
    // equals sigma^2 when the width is sqrt(4 sigma^2 + 1). The radius is then taken upwards:
    // sigma 2 asks for width 4.12 and radius 1.56, and the line yields (int)2.56 = 2.
    int r = (int)(sqrtf(4 * sigma * sigma + 1) * 0.5f + 0.5f);
    if (r < 1)
        r = 1;
    // The radius stays below the shorter side, so a plane one pixel wide or high ends up with 0
    // and is not blurred.
    int m = (p->width < p->height ? p->width : p->height) - 1;
    if (r > m)
        r = m;
    return r < 1 ? 0 : r;
}

// One box pass over several planes at once: the items are the rows (or the
// columns) of all planes, plane after plane.
struct BlurSet {
    int n;
    // Six entries are the limit that gauss_many enforces; start needs one more for the end of the
    // last plane.
    BlurJob job[6];
    int start[7];  // first item of each plane; start[n] = all items
    RowFn fn;
};

// Cuts the band [first, end) at the plane borders and hands each plane its part in local rows.
// With starts 0, 270, 540 the band 250 to 300 becomes rows 250 to 270 of the first plane and 0 to
// 30 of the second.
void blur_set_rows(void *ctx, int first, int end)
{
    BlurSet *b = static_cast<BlurSet *>(ctx);
    for (int j = 0; j < b->n; j++) {
        const int a = first > b->start[j] ? first : b->start[j];
        const int z = end < b->start[j + 1] ? end : b->start[j + 1];
        if (a < z)
            b->fn(&b->job[j], a - b->start[j], z - b->start[j]);
    }
}

// floats is the size of all planes of the set together. A single 160 x 90 grid has 14400 floats
// and runs on the calling thread.
void blur_set_run(BlurSet *b, size_t floats)
{
    // A small set costs less on one thread than waking the workers.
    if (floats < 65536)
        blur_set_rows(b, 0, b->start[b->n]);
    else
        par_rows(b->start[b->n], blur_set_rows, b);
}

}  // namespace

// Blurs n planes (at most six), each with its own scratch buffer and sigma,
// exactly as gauss() blurs each alone, in one set of passes.
void gauss_many(HazePlane *const *p, float *const *scratch, const float *sigma, int n)
{
    // hs goes from the plane to its scratch buffer and vs goes back, so after each pair the result
    // is in the plane again.
    BlurSet hs, vs;
    hs.n = vs.n = 0;
    hs.fn = blur_h;
    vs.fn = blur_v;
    hs.start[0] = vs.start[0] = 0;
    size_t floats = 0;
    // Planes are packed into the set without gaps. One with no data, no scratch or a sigma below
    // 0.4 is left as it is, which lets callers list planes that were not allocated.
    for (int j = 0; j < n && j < 6; j++) {
        const int r = scratch[j] ? gauss_radius(p[j], sigma[j]) : 0;
        if (r < 1)
            continue;
        const HazePlane &q = *p[j];
        // Each scratch buffer needs at least as many floats as its plane. Two planes cannot share
        // one, because all planes of the set are between the two passes at the same time.
        hs.job[hs.n] = {q.data, scratch[j], q.width, q.height, q.channels, r};
        vs.job[vs.n] = {scratch[j], q.data, q.width, q.height, q.channels, r};
        hs.start[hs.n + 1] = hs.start[hs.n] + q.height;
        vs.start[vs.n + 1] = vs.start[vs.n] + q.width;
        hs.n++;
        vs.n++;
        floats += (size_t)q.width * q.height * q.channels;
    }
    if (hs.n == 0)
        return;
    // Three rounds of a box come close to a Gaussian. The vertical pass reads what the horizontal
    // one wrote for all rows, so each pass has to be complete before the next one starts.
    for (int it = 0; it < 3; it++) {
        blur_set_run(&hs, floats);
        blur_set_run(&vs, floats);
    }
}

void gauss(HazePlane *p, float *scratch, float sigma)
{
    gauss_many(&p, &scratch, &sigma, 1);
}

// ---- frame record ----------------------------------------------------------------

static const int kRes[3] = {400, 640, 960};
// Samples per pixel and ray source for quality 0, 1 and 2; kRes holds the widest working grid for
// the same three levels.
static const int kSamp[3] = {24, 48, 96};

// Resets the whole record, so it must not be used on one that still owns planes, and the source
// and output pointers have to be set afterwards. After a return of -1 the record is still fit for
// bq_eng_free.
int bq_eng_init(HazeEngine *e, const HazeSettings *s, int w, int h, double time, double fps)
{
    memset(e, 0, sizeof *e);
    e->s = *s;
    // Curve numbers outside 0 to 15 fall back to 1, the value bq_default_params sets.
    if (e->s.curve < 0 || e->s.curve > 15)
        e->s.curve = 1;
    if (w < 1 || h < 1)
        return -1;
    e->w = w;
    e->h = h;
    // time is counted in frames and t in seconds: frame 48 at 24 fps gives t = 2. A rate of 1 or
    // less, or NaN, is replaced by 24, which also rules out a division by zero.
    e->t = (float)(time / (fps > 1 ? fps : 24));
    e->aspect = (float)w / (float)h;
    // Maps horizon from -1..1 to a height from 0 to 1 and clamps it; the default 0.1 becomes 0.55.
    e->hz = (float)fmin(fmax(e->s.horizon * 0.5 + 0.5, 0), 1);
    int q = e->s.quality < 0 ? 0 : (e->s.quality > 2 ? 2 : e->s.quality);
    // Rounded up, so that the working width does not exceed the limit. A width of 1920 at quality
    // 1 gives (1920 + 639) / 640 = 3 and then lw = 640; 1921 gives 4 and lw = 481.
    int sc = (w + kRes[q] - 1) / kRes[q];
    e->sc = sc < 1 ? 1 : sc;
    // Rounded up too, so a partial block at the right or upper border gets a low-resolution pixel
    // of its own.
    e->lw = (w + e->sc - 1) / e->sc;
    e->lh = (h + e->sc - 1) / e->sc;
    e->samples = kSamp[q];
    for (int k = 0; k < 3; k++) {
        // Negative components are raised to 0 first, because pow with a negative base and the
        // exponent 2.2 is NaN.
        e->fogLin[k] = (float)pow(fmax(e->s.fogColor[k], 0), 2.2);
        e->rayLin[k] = (float)pow(fmax(e->s.rayColor[k], 0), 2.2);
    }
    // The tint is the fog colour divided by its own luminance, so it carries hue without
    // brightness. The limit of 4 matters for saturated colours: pure blue has luminance 0.0722 and
    // would reach 13.9. Nearly black fog gets a neutral 1.
    float E = lum3(e->fogLin);
    for (int k = 0; k < 3; k++)
        e->tint[k] = E > 0.0001f ? fminf(e->fogLin[k] / E, 4.0f) : 1.0f;
    const bool on = e->s.amount > 0;
    e->hasHaze = e->s.fogDensity > 0 && on;
    e->hasDust = e->s.dust > 0 && e->s.dustDensity > 0 && on;
    // Dust switches on bloom and rays even when their own strengths are 0, because
    // bq_eng_particles lights each grain from bloom3 and the rays plane.
    e->needBloom = (e->hasDust || e->s.bloom > 0) && on;
    e->needRays = (e->s.rays > 0 || e->hasDust) && on;
    // On failure the planes already made stay in the record, and the caller releases them with
    // bq_eng_free.
    if (alloc_plane(&e->lo, e->lw, e->lh, 3) || alloc_plane(&e->zlo, e->lw, e->lh, 1))
        return -1;
    // Sized for a three-channel low-resolution plane, the largest that is blurred through it.
    e->scratch = take_block((size_t)e->lw * e->lh * 3);  // written before it is read
    return e->scratch ? 0 : -1;
}

void bq_eng_free(HazeEngine *e)
{
    HazePlane *planes[] = {&e->lin,     &e->lo,   &e->zlo,  &e->noise,
                           &e->ambient, &e->mask, &e->rays, &e->dust};
    for (HazePlane *p : planes)
        free_plane(p);
    // These three share one block made by alloc_planes, so they are returned as a group.
    HazePlane *bloom[3] = {&e->bloom1, &e->bloom2, &e->bloom3};
    free_planes(bloom, 3);
    HazePlane *masks[8];
    int nm = 0;
    // bq_eng_low fills srcMask from index 0 without gaps, so counting entries with data recovers
    // the group size that free_planes needs.
    while (nm < 8 && e->srcMask[nm].data) {
        masks[nm] = &e->srcMask[nm];
        nm++;
    }
    if (nm > 0)
        free_planes(masks, nm);
    give_block(e->zfull, (size_t)e->w * (size_t)e->h);
    e->zfull = nullptr;
    give_block(e->scratch, (size_t)e->lw * e->lh * 3);
    e->scratch = nullptr;
}

// Copies the record and the clamped settings into the flat parameter set that the pixel formulas
// read. It is a snapshot: nsrc, key and the source positions are only known after bq_eng_low, so
// bq_process fills a new one for each later stage.
void bq_fill_gp(const HazeEngine *e, BQGP *g)
{
    // The depth description, the component counts and the has... flags stay 0 here; a stage that
    // needs them sets them after this call.
    memset(g, 0, sizeof *g);
    const HazeSettings &s = e->s;
    g->w = e->w;
    g->h = e->h;
    g->lw = e->lw;
    g->lh = e->lh;
    g->s = e->sc;
    g->curve = s.curve;
    g->view = s.view;
    g->nsrc = e->nsrc;
    g->samples = e->samples;
    g->A = (float)s.amount;
    g->dens = (float)s.fogDensity;
    g->start = (float)fmin(fmax(s.fogStart, 0), 0.98);
    g->pick = (float)fmin(fmax(s.lightPickup, 0), 1);
    g->fb = (float)s.fogBright;
    g->tex = (float)fmin(fmax(s.fogTexture, 0), 1);
    g->hf = (float)s.heightFalloff;
    // Keeps the exponent above zero even if the setting is 0 or negative.
    g->curveE = (float)fmax(s.distCurve, 0.05);
    g->desat = (float)fmin(fmax(s.farDesat, 0), 1);
    // Rises with the fog density but levels off at 0.3 scatter. The defaults 0.6 and 0.3 give (1 -
    // exp(-0.9)) x 0.09 = 0.053.
    g->veilK = (float)((1 - exp(-1.5 * s.fogDensity)) * s.scatter * 0.3);
    g->bloomA = (float)(s.bloom * s.amount);
    g->bfog = (float)s.bloomFog;
    g->raysA = (float)(s.rays * s.amount);
    g->occ = (float)fmin(fmax(s.rayOcclusion, 0), 1);
    g->split = (float)s.splitPos;
    g->hz = e->hz;
    g->key = e->key;
    for (int k = 0; k < 3; k++) {
        g->fogLin[k] = e->fogLin[k];
        g->tint[k] = e->tint[k];
        g->rayLin[k] = e->rayLin[k];
    }
    g->rlen = (float)fmin(fmax(s.rayLength, 0), 1);
    // The total decay along a march. The default rayDecay 0.5 gives 1.5, so the weight falls to
    // about exp(-1.5) = 0.22 over all samples.
    g->rdec = (float)(3 * s.rayDecay);
    // All eight slots are copied; only the first nsrc hold sources.
    for (int k = 0; k < 8; k++) {
        g->sx[k] = e->sx[k];
        g->sy[k] = e->sy[k];
    }
}

// ---- full-resolution input stages ----------------------------------------------

namespace {

// srcStride counts floats, not bytes, and the row offset is computed in 64 bits. The result is
// tightly packed with three floats per pixel, whatever srcComps is.
void decode_rows(void *ctx, int first, int end)
{
    HazeEngine *e = static_cast<HazeEngine *>(ctx);
    for (int y = first; y < end; y++)
        for (int x = 0; x < e->w; x++)
            bqk::bqk_decode_px(e->src + y * e->srcStride + (int64_t)x * e->srcComps, e->s.curve,
                               e->lin.data + ((size_t)y * e->w + x) * 3);
}

// Averages blocks of sc x sc decoded pixels. Border blocks divide by the pixels they really
// contain, so they do not turn darker: at width 1921 and sc 4 the last column covers a single
// pixel column and a full row block counts 4 pixels, not 16.
void down_rows(void *ctx, int first, int end)
{
    HazeEngine *e = static_cast<HazeEngine *>(ctx);
    const int s = e->sc;
    for (int y = first; y < end; y++)
        for (int x = 0; x < e->lw; x++) {
            float r = 0, g = 0, b = 0;
            int cnt = 0;
            for (int j = y * s; j < y * s + s && j < e->h; j++)
                for (int i = x * s; i < x * s + s && i < e->w; i++) {
                    const float *p = e->lin.data + ((size_t)j * e->w + i) * 3;
                    r += p[0];
                    g += p[1];
                    b += p[2];
                    cnt++;
                }
            float inv = cnt > 0 ? 1.0f / (float)cnt : 0.0f;
            float *o = e->lo.data + ((size_t)y * e->lw + x) * 3;
            o[0] = r * inv;
            o[1] = g * inv;
            o[2] = b * inv;
        }
}

struct DepthCtx {
    HazeEngine *e;
    // The copy of the parameters for the depth stage, with the dep... fields filled in by
    // bq_process.
    BQGP g;
};

// Writes every pixel of zfull, which bq_process takes without clearing it.
void zfull_rows(void *ctx, int first, int end)
{
    DepthCtx *c = static_cast<DepthCtx *>(ctx);
    HazeEngine *e = c->e;
    for (int y = first; y < end; y++)
        for (int x = 0; x < e->w; x++)
            e->zfull[(size_t)y * e->w + x] =
                bqk::bqk_zfull_px(&c->g, e->depth->data, (int)e->depth->stride, x, y);
}

// Uses the same blocks as down_rows, so a low-resolution depth value describes exactly the pixels
// behind the colour at the same index.
void zlo_from_full(void *ctx, int first, int end)
{
    HazeEngine *e = static_cast<HazeEngine *>(ctx);
    const int s = e->sc;
    for (int y = first; y < end; y++)
        for (int x = 0; x < e->lw; x++) {
            float sum = 0;
            int cnt = 0;
            for (int j = y * s; j < y * s + s && j < e->h; j++)
                for (int i = x * s; i < x * s + s && i < e->w; i++) {
                    sum += e->zfull[(size_t)j * e->w + i];
                    cnt++;
                }
            e->zlo.data[(size_t)y * e->lw + x] = cnt > 0 ? sum / (float)cnt : 1.0f;
        }
}

// ---- fog texture ----------------------------------------------------------------------

NR_U32 nmix(NR_U32 v)
{
    // Shifts spread high bits downwards and the odd multipliers spread low bits upwards, with
    // unsigned wrap-around intended. Each step can be undone, so different inputs give different
    // hashes.
    v ^= v >> 16;
    v *= 0x7feb352du;
    v ^= v >> 15;
    v *= 0x9c2d0d6fu;
    v ^= v >> 15;
    v *= 0x846ca68bu;
    v ^= v >> 16;
    return v;
}

// A fixed pseudo-random value for a lattice point, from 0 up to but not including 1. The top 24
// bits of the hash are used because a float holds them exactly, so the division by 2^24 cannot
// round up to 1.
float lattice(int X, int Y, int Z, NR_U32 salt)
{
    NR_U32 v = salt ^ ((NR_U32)X * 0x8da6b343u) ^ ((NR_U32)Y * 0xd8163841u) ^
               ((NR_U32)Z * 0xcb1ab31fu);
    return (float)(nmix(v) >> 8) / 16777216.0f;
}

// Floor to int with limits, since converting a float outside the int range is undefined. NaN fails
// the first comparison and takes the lower limit. The limits of two billion also leave room for
// the X + 1 in vnoise.
int ifloor(float v)
{
    float f = floorf(v);
    if (!(f > -2.0e9f))
        return -2000000000;
    if (f > 2.0e9f)
        return 2000000000;
    return (int)f;
}

// The eight lattice values of the last cell one octave looked at:
// neighbouring pixels mostly fall into the same cell, whose hashes then need
// not be computed again.
struct NoiseCell {
    int X, Y, Z;
    // Has to be false before the first use; the coordinates are only compared when it is true.
    bool valid;
    // Ordered by z, then y, then x: index 4k + 2 for y + 1, plus 1 for x + 1.
    float c[8];
};

// Value noise: blends the eight lattice values around the point. The salt is not part of the
// cell's key, so one NoiseCell may serve only one salt; noise_rows therefore keeps one per octave.
float vnoise(float x, float y, float z, NR_U32 salt, NoiseCell &cell)
{
    int X = ifloor(x), Y = ifloor(y), Z = ifloor(z);
    // The fractions go through the smoothing curve before they serve as blend weights, which hides
    // the edges of the lattice cells.
    float fx = smooth(x - floorf(x)), fy = smooth(y - floorf(y)), fz = smooth(z - floorf(z));
    if (!cell.valid || cell.X != X || cell.Y != Y || cell.Z != Z) {
        for (int k = 0; k < 2; k++) {
            cell.c[k * 4] = lattice(X, Y, Z + k, salt);
            cell.c[k * 4 + 1] = lattice(X + 1, Y, Z + k, salt);
            cell.c[k * 4 + 2] = lattice(X, Y + 1, Z + k, salt);
            cell.c[k * 4 + 3] = lattice(X + 1, Y + 1, Z + k, salt);
        }
        cell.X = X;
        cell.Y = Y;
        cell.Z = Z;
        cell.valid = true;
    }
    // Blends along x, then y, within each of the two z layers; the return line blends the layers.
    float c[2];
    for (int k = 0; k < 2; k++) {
        float a = cell.c[k * 4], b = cell.c[k * 4 + 1];
        float cc = cell.c[k * 4 + 2], d = cell.c[k * 4 + 3];
        float ab = a + (b - a) * fx, cd = cc + (d - cc) * fx;
        c[k] = ab + (cd - ab) * fy;
    }
    return c[0] + (c[1] - c[0]) * fz;
}

// The cell caches are local to the band and only save work, so the values do not depend on how the
// rows are split.
void noise_rows(void *ctx, int first, int end)
{
    HazeEngine *e = static_cast<HazeEngine *>(ctx);
    const float wind = (float)e->s.wind;
    NoiseCell cells[5];
    for (NoiseCell &c : cells)
        c.valid = false;
    for (int i = first; i < end; i++)
        for (int j = 0; j < e->lw; j++) {
            float zl = e->zlo.data[(size_t)i * e->lw + j];
            // The pattern's frequency depends on depth: at fogScale 1 it is 3 / 0.45 = 6.7 where
            // zlo is 0 and 3 where zlo is 1. zlo therefore has to be final before this pass.
            float m = (float)e->s.fogScale * 3.0f / (0.55f * zl + 0.45f);
            // The aspect ratio keeps the pattern from stretching with the frame shape, and wind
            // shifts it sideways as a function of t alone.
            float x = ((float)j + 0.5f) / (float)e->lw * e->aspect * m + e->t * wind * 0.35f;
            float y = ((float)i + 0.5f) / (float)e->lh * m * 1.6f;
            // The third noise axis is time. The constant 0.06 lets the fog change shape even at
            // wind 0.
            float z = (fabsf(wind) * 0.12f + 0.06f) * e->t;
            float total = 0, weight = 0, a = 0.5f;
            for (int o = 0; o < 5; o++) {
                total += a * vnoise(x, y, z, (NR_U32)(20903 + 1013 * o), cells[o]);
                weight += a;
                a *= 0.5f;
                // Factors such as 2.03 instead of exactly 2, together with the offsets, keep the
                // lattice lines of the octaves from falling on top of each other.
                x = 2.03f * x + 17.1f;
                y = 2.03f * y - 9.7f;
                z = 1.7f * z + 3.3f;
            }
            // The five weights 0.5 to 0.03125 add up to 0.96875; dividing by their sum makes the
            // result a true average of the octaves.
            e->noise.data[(size_t)i * e->lw + j] = total / weight;
        }
}

// ---- rays, dust, composite ---------------------------------------------------------

// Four floats computed lane by lane with the same IEEE operations as the
// scalar code (no fused multiply-add), so a channel in a lane gets the same
// bits as the channel computed alone.
typedef float V4 __attribute__((vector_size(16)));

// memcpy makes the load valid at any float address, with no need for 16-byte alignment.
inline V4 ld4(const float *p)
{
    V4 v;
    memcpy(&v, p, sizeof v);
    return v;
}

// The source masks as the ray march reads them: per source one plane of
// (lw + 1) x (lh + 1) pixels of four floats (three channels and a zero), the
// last column and row repeated once more.  A bilinear read then takes its
// four pixels from two rows of two adjacent pixels without any edge test: at
// the right or top edge the repeated pixel gives the value that the clamped
// index would have read.
struct RaysCtx {
    HazeEngine *e;
    BQGP g;
    // Holds nsrc slices one after the other; taken and returned by bq_process.
    float *pack;
    size_t pw, slice;  // padded row width (pixels), floats per source
};

// For a 640 x 360 grid this is 641 x 361 x 4 = 925604 floats per source.
size_t rays_pack_floats(const HazeEngine *e)
{
    return (size_t)(e->lw + 1) * (size_t)(e->lh + 1) * 4;
}

// Runs over lh + 1 rows; row lh and column lw are read from the last real row and column. The pass
// has to be complete before the march starts.
void rays_pack_rows(void *ctx, int first, int end)
{
    RaysCtx *c = static_cast<RaysCtx *>(ctx);
    const HazeEngine *e = c->e;
    const int lw = e->lw, lh = e->lh;
    for (int k = 0; k < e->nsrc; k++)
        for (int y = first; y < end; y++) {
            const float *m = e->srcMask[k].data + (size_t)(y < lh ? y : lh - 1) * lw * 3;
            float *o = c->pack + k * c->slice + (size_t)y * c->pw * 4;
            for (int x = 0; x <= lw; x++) {
                const float *q = m + (size_t)(x < lw ? x : lw - 1) * 3;
                o[x * 4] = q[0];
                o[x * 4 + 1] = q[1];
                o[x * 4 + 2] = q[2];
                o[x * 4 + 3] = 0.0f;
            }
        }
}

// Integer lanes matching V4, for the whole-number pixel positions.
typedef int I4 __attribute__((vector_size(16)));

// The per-frame values of the ray march.
struct RayConsts {
    int lw, lh, n;
    float len, dec, D, invn, step, xmax, ymax;
};

// D is the distance in pixels at which a ray has faded to 1/e: for lw 640 and rlen 0.6 it is 320 x
// 0.85 = 272. step is the weight ratio of two neighbouring samples.
RayConsts ray_consts(const BQGP &g)
{
    RayConsts r;
    r.lw = g.lw;
    r.lh = g.lh;
    r.n = g.samples;
    r.len = g.rlen;
    r.dec = g.rdec;
    r.D = 0.5f * (float)g.lw * (0.25f + g.rlen);
    r.invn = 1.0f / (float)g.samples;
    r.step = expf(-g.rdec * r.invn);
    // Samples count as inside up to half a pixel beyond the centre of the last column, which is
    // the picture's edge.
    r.xmax = (float)g.lw - 0.5f;
    r.ymax = (float)g.lh - 0.5f;
    return r;
}

// The start of the march of pixel (x, y) toward source k: its offset, its
// step per sample, the first weight; returns i1, the first sample outside
// the grid.  Along the way px and py move monotonically (each step rounds a
// monotonic value) away from the pixel, so the samples inside the grid are
// the first ones: once a sample leaves the grid, every later one is outside.
inline int ray_start(const BQGP &g, const RayConsts &r, int k, int x, int y, float *jit, float *ax,
                     float *ay, float *w0)
{
    const float dx = g.sx[k] - (float)x;
    const float dy = g.sy[k] - (float)y;
    // A hash of the pixel and the source shifts the whole march by a fraction of a step, so that
    // the sample spacing does not show as bands. It depends on neither time nor thread.
    const NR_U32 hs = (NR_U32)y * 7919u + (NR_U32)x * 31u + (NR_U32)k * 104729u;
    const float j = bqk::bqk_h01(hs);
    // The march covers only the part rlen of the way to the source, divided into n equal steps.
    const float sx = dx * r.len * r.invn;
    const float sy = dy * r.len * r.invn;
    *jit = j;
    *ax = sx;
    *ay = sy;
    *w0 = expf(-r.dec * j * r.invn);
    // Computes the position with the same operations as the march itself, so the limit found here
    // agrees with the samples taken there, rounding included.
    auto inside = [&](int i) {
        const float fi = (float)i + j;
        const float px = (float)x + sx * fi;
        const float py = (float)y + sy * fi;
        return px >= -0.5f && px <= r.xmax && py >= -0.5f && py <= r.ymax;
    };
    // The common case: if the last sample is inside, so are the ones before it.
    if (inside(r.n - 1))
        return r.n;
    // Bisection for the first sample outside. With 48 samples it needs at most 6 tests; a result
    // of 0 means that even the first sample is outside.
    int lo = -1, hi = r.n - 1;  // inside(lo) (or lo = -1), !inside(hi)
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if (inside(mid))
            lo = mid;
        else
            hi = mid;
    }
    return hi;
}

// The end of the march of pixel (x, y) toward source k: its sum s of the
// weighted samples and of the weights, added to the sum over the sources
// before k that the rays plane holds, in source order; the last source
// applies the ray colour.
inline void ray_finish(const RaysCtx *c, const RayConsts &r, int k, int x, int y, V4 s, float wsum)
{
    const BQGP &g = c->g;
    // Avoids 0 / 0 when all weights have vanished; the sum is zero then as well.
    if (wsum == 0.0f)
        wsum = 1.0f;
    const float dx = g.sx[k] - (float)x;
    const float dy = g.sy[k] - (float)y;
    // Light fades with the distance between pixel and source: at a distance of D the factor is
    // 0.37.
    const float att = expf(-sqrtf(dx * dx + dy * dy) / r.D);
    float *o = c->e->rays.data + ((size_t)y * r.lw + x) * 3;
    const V4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
    // Source 0 starts from zero instead of the plane's content, so for each pixel the sources have
    // to arrive in rising order and source 0 cannot be left out.
    V4 acc = k == 0 ? zero : V4{o[0], o[1], o[2], 0.0f};
    acc += s / wsum * 1.5f * att;
    // Applied once, after the last source; done earlier, the colour would be multiplied into the
    // first sources again and again.
    if (k == g.nsrc - 1)
        acc *= V4{g.rayLin[0], g.rayLin[1], g.rayLin[2], 0.0f};
    o[0] = acc[0];
    o[1] = acc[1];
    o[2] = acc[2];
}

// A multiple of 8, so the eight-pixel groups of the wide build fill a strip exactly, except where
// the picture ends.
enum { kRayStrip = 32 };

// Where samples at (px, py) read, lane by lane: the clamped position's
// whole and fractional parts.  Samples inside the grid are never -0 (a
// whole number plus a product rounds -0 to +0), so the clamps below give
// what bqk_tap_px gives.  V is a float vector, I the int vector of its size.
template <class V, class I>
__attribute__((always_inline)) inline void ray_where(const V &px, const V &py, const V &cx,
                                                     const V &cy, I *x0, I *y0, V *tx, V *ty)
{
    // The comparisons below select lane by lane. cx is lw - 1, so x0 + 1 is at most lw, the padded
    // column, and the read of the right neighbour stays inside the pack; the same holds for the
    // rows.
    const V zero = {};
    V fx = px > zero ? px : zero;
    fx = fx < cx ? fx : cx;
    V fy = py > zero ? py : zero;
    fy = fy < cy ? fy : cy;
    *x0 = __builtin_convertvector(fx, I);
    *y0 = __builtin_convertvector(fy, I);
    *tx = fx - __builtin_convertvector(*x0, V);
    *ty = fy - __builtin_convertvector(*y0, V);
}

// The ray march of every low-resolution pixel of the rows, as bqk_rays_px
// computes it (same operations in the same order, three channels at once).
// The pixels are taken in strips of 32 columns, source after source, so that
// the samples of neighbouring pixels, which lie close together, are read
// while they are still in the cache.
void rays_rows_base(void *ctx, int first, int end)
{
    const RaysCtx *c = static_cast<const RaysCtx *>(ctx);
    const BQGP &g = c->g;
    const RayConsts r = ray_consts(g);
    const V4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
    const V4 cx = zero + (float)(r.lw - 1), cy = zero + (float)(r.lh - 1);
    // Distance in floats from a pixel to the one in the next padded row.
    const size_t rowf = c->pw * 4;
    for (int xs = 0; xs < r.lw; xs += kRayStrip) {
        const int xe = xs + kRayStrip < r.lw ? xs + kRayStrip : r.lw;
        // The source loop lies outside the pixel loops but inside the strip, which gives
        // ray_finish the rising source order it needs.
        for (int k = 0; k < g.nsrc; k++) {
            const float *m = c->pack + k * c->slice;
            for (int y = first; y < end; y++)
                for (int x = xs; x < xe; x++) {
                    float jit, ax, ay, w;
                    const int i1 = ray_start(g, r, k, x, y, &jit, &ax, &ay, &w);
                    V4 s = zero;
                    float wsum = 0.0f;
                    // Four samples' positions at once, then their reads in order.
                    const V4 xf = zero + (float)x, yf = zero + (float)y;
                    for (int i = 0; i < i1; i += 4) {
                        const V4 iv = {(float)i, (float)(i + 1), (float)(i + 2), (float)(i + 3)};
                        const V4 fi = iv + jit;
                        const V4 px = xf + ax * fi;
                        const V4 py = yf + ay * fi;
                        I4 x0, y0;
                        V4 tx, ty;  // lanes past i1 are clamped too and not read
                        ray_where(px, py, cx, cy, &x0, &y0, &tx, &ty);
                        // The last group may be partly past i1; only the lanes before it are read
                        // and added.
                        const int cnt = i1 - i < 4 ? i1 - i : 4;
                        for (int j = 0; j < cnt; j++) {
                            const float *p = m + ((size_t)y0[j] * c->pw + (size_t)x0[j]) * 4;
                            const V4 a = ld4(p), b = ld4(p + 4);
                            const V4 d0 = ld4(p + rowf), d1 = ld4(p + rowf + 4);
                            const V4 top = a + (b - a) * tx[j];
                            const V4 bot = d0 + (d1 - d0) * tx[j];
                            s += (top + (bot - top) * ty[j]) * w;
                            wsum += w;
                            w *= r.step;
                        }
                    }
                    // Samples outside the picture add their weight but no light, so a march that
                    // leaves the frame early gets darker instead of being scaled up. One addition
                    // per sample keeps the rounding equal in both builds.
                    for (int i = i1; i < r.n; i++) {
                        wsum += w;
                        w *= r.step;
                    }
                    ray_finish(c, r, k, x, y, s, wsum);
                }
        }
    }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(BQ_NO_AVX2)
// Eight lanes, used either as eight pixels or as two pixels of four channels.
typedef float V8 __attribute__((vector_size(32)));
typedef int I8 __attribute__((vector_size(32)));

// Puts a into the lower four lanes and b into the upper four.
#define BQ_JOIN(a, b) __builtin_shufflevector((a), (b), 0, 1, 2, 3, 4, 5, 6, 7)

// The same march for processors with 256-bit vectors: eight pixels of a row
// march side by side, one sample of each at a time.  A lane is one pixel,
// computing exactly its own steps; the reads of two pixels share each
// eight-float operation.  A pixel past its last sample inside the grid
// keeps its sums (its weights still advance, as they do on their own).
__attribute__((target("avx2"))) void rays_rows_avx2(void *ctx, int first, int end)
{
    const RaysCtx *c = static_cast<const RaysCtx *>(ctx);
    const BQGP &g = c->g;
    const RayConsts r = ray_consts(g);
    const V8 zero = {0, 0, 0, 0, 0, 0, 0, 0};
    const V8 cx = zero + (float)(r.lw - 1), cy = zero + (float)(r.lh - 1);
    const int rowf = (int)c->pw * 4;
    // Entry j spreads the values of pixels 2j and 2j + 1 over four lanes each, one per channel, to
    // match the joined reads.
    static const I8 kPair[4] = {{0, 0, 0, 0, 1, 1, 1, 1},
                                {2, 2, 2, 2, 3, 3, 3, 3},
                                {4, 4, 4, 4, 5, 5, 5, 5},
                                {6, 6, 6, 6, 7, 7, 7, 7}};
    for (int xs = 0; xs < r.lw; xs += kRayStrip) {
        const int xe = xs + kRayStrip < r.lw ? xs + kRayStrip : r.lw;
        for (int k = 0; k < g.nsrc; k++) {
            const float *m = c->pack + k * c->slice;
            for (int y = first; y < end; y++)
                for (int p0 = xs; p0 < xe; p0 += 8) {
                    const int np = xe - p0 < 8 ? xe - p0 : 8;
                    // lanes past the strip's end stand still at its last pixel
                    float jitA[8], axA[8], ayA[8], wA[8], xA[8];
                    int i1A[8];
                    int imax = 0;
                    for (int l = 0; l < 8; l++) {
                        // Unused lanes have step 0 and weight 0 and stand on a real pixel, so
                        // their reads stay inside the pack. Their i1 of 0 keeps them from adding
                        // anything.
                        xA[l] = (float)(l < np ? p0 + l : xe - 1);
                        jitA[l] = axA[l] = ayA[l] = wA[l] = 0.0f;
                        i1A[l] = 0;
                        if (l < np)
                            i1A[l] = ray_start(g, r, k, p0 + l, y, &jitA[l], &axA[l], &ayA[l], &wA[l]);
                        // The sample loop runs as long as the longest march of the group.
                        imax = i1A[l] > imax ? i1A[l] : imax;
                    }
                    V8 jit, ax, ay, w, xf;
                    I8 i1;
                    memcpy(&jit, jitA, sizeof jit);
                    memcpy(&ax, axA, sizeof ax);
                    memcpy(&ay, ayA, sizeof ay);
                    memcpy(&w, wA, sizeof w);
                    memcpy(&xf, xA, sizeof xf);
                    memcpy(&i1, i1A, sizeof i1);
                    const V8 yf = zero + (float)y;
                    V8 wsum = zero;
                    V8 s2[4] = {zero, zero, zero, zero};  // two pixels' sums each
                    for (int i = 0; i < imax; i++) {
                        const V8 fi = (float)i + jit;
                        const V8 px = xf + ax * fi;
                        const V8 py = yf + ay * fi;
                        I8 x0, y0;
                        V8 tx, ty;  // a lane past its i1 reads the grid and adds nothing
                        ray_where(px, py, cx, cy, &x0, &y0, &tx, &ty);
                        const I8 idx = (y0 * (int)c->pw + x0) * 4;
                        // A lane-wise comparison gives all ones or all zeros; the selection below
                        // then keeps the old sum for finished pixels.
                        const I8 live = i < i1;
                        for (int j = 0; j < 4; j++) {
                            const float *p = m + idx[2 * j], *q = m + idx[2 * j + 1];
                            const V8 a = BQ_JOIN(ld4(p), ld4(q)), b = BQ_JOIN(ld4(p + 4), ld4(q + 4));
                            const V8 d0 = BQ_JOIN(ld4(p + rowf), ld4(q + rowf));
                            const V8 d1 = BQ_JOIN(ld4(p + rowf + 4), ld4(q + rowf + 4));
                            const V8 t2 = __builtin_shuffle(tx, kPair[j]);
                            const V8 u2 = __builtin_shuffle(ty, kPair[j]);
                            const V8 w2 = __builtin_shuffle(w, kPair[j]);
                            const I8 on = __builtin_shuffle(live, kPair[j]);
                            const V8 top = a + (b - a) * t2;
                            const V8 bot = d0 + (d1 - d0) * t2;
                            const V8 add = (top + (bot - top) * u2) * w2;
                            s2[j] = on ? s2[j] + add : s2[j];
                        }
                        // Weights advance in all lanes, finished or not, which corresponds to the
                        // second weight loop of the 128-bit build.
                        wsum += w;
                        w *= r.step;
                    }
                    for (int i = imax; i < r.n; i++) {
                        wsum += w;
                        w *= r.step;
                    }
                    // Only the np real pixels are written. Pixel l sits in pair l / 2, in the
                    // lower half when l is even and in the upper half when it is odd.
                    for (int l = 0; l < np; l++) {
                        const V8 &q = s2[l / 2];
                        const int o = (l & 1) * 4;
                        ray_finish(c, r, k, p0 + l, y, V4{q[o], q[o + 1], q[o + 2], q[o + 3]},
                                   wsum[l]);
                    }
                }
        }
    }
}
#endif

// The build of the ray march for this processor (no FMA in either build:
// the same roundings).  BQ_NO_AVX2 leaves only the 128-bit build.
RowFn rays_rows_fn()
{
#if defined(__x86_64__) && defined(__GNUC__) && !defined(BQ_NO_AVX2)
    // Fills in the processor data that __builtin_cpu_supports reads, so it comes first.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return rays_rows_avx2;
#endif
    return rays_rows_base;
}

// The particle list is only borrowed; bq_process frees it after the pass.
struct SplatJob {
    HazeEngine *e;
    const DustParticle *list;
    int count;
};

// a is the first row and n the row after the last, not a count. Each band goes through the whole
// particle list and clips it to its own rows, so no two bands write the same pixel and every pixel
// adds its particles in list order.
void dust_rows(void *ctx, int a, int n)
{
    SplatJob *j = static_cast<SplatJob *>(ctx);
    HazeEngine *e = j->e;
    // The plane is allocated without clearing, so this is what makes the sums below start from
    // zero.
    memset(e->dust.data + (size_t)a * e->w * 3, 0, (size_t)(n - a) * e->w * 3 * sizeof(float));
    for (int k = 0; k < j->count; k++) {
        int x0, x1, y0, y1;
        float px, py, inv;
        // A return of 0 means that the grain is dark or outside the picture, and the box values
        // are then not usable.
        if (!bq_particle_box(&j->list[k], e->w, e->h, &x0, &x1, &y0, &y1, &px, &py, &inv))
            continue;
        if (y0 < a)
            y0 = a;
        if (y1 > n - 1)
            y1 = n - 1;
        const DustParticle &p = j->list[k];
        // A pixel adds nothing where exp(-q) x intensity < 0.00001, q being
        // the exponent ((x + 0.5 - px)^2 + (y + 0.5 - py)^2) inv as
        // bqk_dust_g rounds it.  That is surely so where q > qcut (half an
        // e-fold of margin for the rounding of exp and log), so such pixels
        // are not visited: none of them would have added anything.
        const float qcut = logf(p.intensity * 100000.0f) + 0.5f;
        // For intensity 0.01 the cut is ln(1000) + 0.5 = 7.4, which is tighter than the box: along
        // an axis its edge lies at about q = 2.2^2 / 0.5 = 9.7.
        if (!(qcut >= 0.0f))
            continue;  // intensity below 0.00001: every pixel is skipped
        for (int y = y0; y <= y1; y++) {
            const float ey = (float)y + 0.5f - py;
            // q grows with |x + 0.5 - px| (each rounding step is monotonic)
            // and is at least (ey ey) inv
            if (ey * ey * inv > qcut)
                continue;
            // Solves q = qcut for the horizontal distance in this row and adds two pixels of
            // margin. The difference is held at 0 or above, so sqrt gets no negative argument.
            const double rx = sqrt(fmax((double)qcut / inv - (double)ey * ey, 0.0)) + 2.0;
            const double lx = floor((double)px - 0.5 - rx), hx = ceil((double)px - 0.5 + rx);
            // The limits are compared as doubles and converted only when they lie within the box,
            // so the casts cannot overflow.
            const int xa = lx > x0 ? (int)lx : x0, xb = hx < x1 ? (int)hx : x1;
            for (int x = xa; x <= xb; x++) {
                float g = bqk::bqk_dust_g(px, py, inv, p.intensity, x, y);
                if (g >= 0.00001f) {
                    float *d = e->dust.data + ((size_t)y * e->w + x) * 3;
                    d[0] += g * p.r;
                    d[1] += g * p.g;
                    d[2] += g * p.b;
                }
            }
        }
    }
}

// The composite reads every low-resolution plane at the same place, so they
// are packed side by side: per padded pixel (as the ray pack, last column and
// row repeated) groups of four floats, [zlo, noise, 0, 0] first, then each
// three-channel plane the composite reads (ambient, bloom1..3, rays) as
// [r, g, b, 0].  One bilinear read then covers a whole group.
struct ComposeCtx {
    HazeEngine *e;
    BQGP g;
    float *pack;
    // Between 1 and 6: the depth and noise group, one for ambient, three for bloom and one for
    // rays. grp in compose_rows is sized for that maximum.
    int ng;                      // groups per pixel
    int gAmb, gB1, gRays;        // group of each plane, -1 when not read
    size_t pw;                   // padded row width (pixels)
    int *cx0;                    // per column: left pixel of its read
    // Together with cx0 this is the same for all rows, so compose_setup computes it once per
    // column.
    float *ctx;                  // per column: weight of the right pixel
};

size_t compose_pack_floats(const HazeEngine *e, int ng)
{
    // Must give the same count for taking and returning the pack, so ng may not change in between.
    return (size_t)(e->lw + 1) * (size_t)(e->lh + 1) * 4 * (size_t)ng;
}

void compose_pack_rows(void *ctx, int first, int end)
{
    ComposeCtx *c = static_cast<ComposeCtx *>(ctx);
    const HazeEngine *e = c->e;
    const int lw = e->lw, lh = e->lh, ng = c->ng;
    // Entry j - 1 is the plane of group j, since group 0 holds depth and noise.
    const HazePlane *tri[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    if (c->gAmb >= 0)
        tri[c->gAmb - 1] = &e->ambient;
    if (c->gB1 >= 0) {
        tri[c->gB1 - 1] = &e->bloom1;
        tri[c->gB1] = &e->bloom2;
        tri[c->gB1 + 1] = &e->bloom3;
    }
    if (c->gRays >= 0)
        tri[c->gRays - 1] = &e->rays;
    for (int y = first; y < end; y++) {
        const size_t row = (size_t)(y < lh ? y : lh - 1) * lw;
        float *o = c->pack + (size_t)y * c->pw * 4 * ng;
        for (int x = 0; x <= lw; x++, o += 4 * ng) {
            const size_t i = row + (size_t)(x < lw ? x : lw - 1);
            o[0] = e->zlo.data[i];
            // The 0 only fills the slot; without a noise plane compose_rows uses 0.5 instead.
            o[1] = e->noise.data ? e->noise.data[i] : 0.0f;
            o[2] = 0.0f;
            o[3] = 0.0f;
            for (int j = 1; j < ng; j++) {
                const float *q = tri[j - 1]->data + i * 3;
                o[j * 4] = q[0];
                o[j * 4 + 1] = q[1];
                o[j * 4 + 2] = q[2];
                o[j * 4 + 3] = 0.0f;
            }
        }
    }
}

// The composite of the rows: the low-resolution values read from the pack
// with the same interpolation as bqk_compose_px, then its formula.
void compose_rows(void *ctx, int first, int end)
{
    ComposeCtx *c = static_cast<ComposeCtx *>(ctx);
    const HazeEngine *e = c->e;
    const BQGP &g = c->g;
    const int ng = c->ng, gs = 4 * ng;
    // A valid address to pass when there is no dust plane; hasDust is 0 in that case.
    const float *dummy = e->zlo.data;
    for (int y = first; y < end; y++) {
        const float v = ((float)y + 0.5f) / (float)g.h;
        // Only the vertical part is wanted, so x is 0. i00 is an index into an unpadded plane, and
        // dividing it by lw gives the row, which is then scaled to the padded width.
        const bqk::BqkTap ty = bqk::bqk_tap_px(g.lw, g.lh, 0.0f, v * (float)g.lh - 0.5f);
        const float hterm = bqk::bqk_hterm(&g, y);
        const float *r0 = c->pack + (size_t)(ty.i00 / g.lw) * c->pw * gs;
        const size_t down = c->pw * gs;
        for (int x = 0; x < e->w; x++) {
            const size_t p = (size_t)y * e->w + x;
            const float *q = r0 + (size_t)c->cx0[x] * gs;
            const float tx = c->ctx[x];
            V4 grp[6];
            for (int j = 0; j < ng; j++) {
                // The neighbours to the right and in the next row are read without an edge test,
                // because the pack repeats the last column and row.
                const V4 a = ld4(q + 4 * j), b = ld4(q + gs + 4 * j);
                const V4 d0 = ld4(q + down + 4 * j), d1 = ld4(q + down + gs + 4 * j);
                const V4 top = a + (b - a) * tx;
                const V4 bot = d0 + (d1 - d0) * tx;
                grp[j] = top + (bot - top) * ty.ty;
            }
            bqk::BqkLow L;
            // With a depth map the fog follows full-resolution edges; otherwise the interpolated
            // estimate is used.
            L.z = g.hasZfull ? e->zfull[p] : grp[0][0];
            // Without a noise plane a constant middle value stands in, so the fog has no texture.
            L.n = g.hasNz ? grp[0][1] : 0.5f;
            for (int k = 0; k < 3; k++) {
                // Planes without a group contribute 0, so the mixing formula does not need to know
                // which effects are on.
                L.amb[k] = c->gAmb >= 0 ? grp[c->gAmb][k] : 0.0f;
                L.b1[k] = c->gB1 >= 0 ? grp[c->gB1][k] : 0.0f;
                L.b2[k] = c->gB1 >= 0 ? grp[c->gB1 + 1][k] : 0.0f;
                L.b3[k] = c->gB1 >= 0 ? grp[c->gB1 + 2][k] : 0.0f;
                L.rays[k] = c->gRays >= 0 ? grp[c->gRays][k] : 0.0f;
            }
            bqk::bqk_compose_mix(&g, x, hterm, e->src + y * e->srcStride + (int64_t)x * e->srcComps,
                                 e->lin.data + p * 3, L, e->dust.data ? e->dust.data + p * 3 : dummy,
                                 e->out + y * e->outStride + (int64_t)x * e->outComps);
        }
    }
}

// Sets up the pack and the column reads; 0 or -1.
int compose_setup(ComposeCtx *c)
{
    const HazeEngine *e = c->e;
    const BQGP &g = c->g;
    // Groups are numbered in the order ambient, bloom, rays. With all of them on, gAmb is 1, gB1
    // is 2, gRays is 5 and ng is 6. An effect of strength 0 gets no group, even if dust needed its
    // plane.
    c->ng = 1;
    c->gAmb = c->gB1 = c->gRays = -1;
    if (g.hasAmb)
        c->gAmb = c->ng++;
    if (g.bloomA > 0.0f && g.hasBloom) {
        c->gB1 = c->ng;
        c->ng += 3;
    }
    if (g.raysA > 0.0f && g.hasRays)
        c->gRays = c->ng++;
    c->pw = (size_t)e->lw + 1;
    c->pack = take_block(compose_pack_floats(e, c->ng));
    c->cx0 = static_cast<int *>(malloc(sizeof(int) * (size_t)e->w));
    c->ctx = static_cast<float *>(malloc(sizeof(float) * (size_t)e->w));
    // What was obtained is not released here; the caller runs compose_free after a failure too.
    if (!c->pack || !c->cx0 || !c->ctx)
        return -1;
    for (int x = 0; x < e->w; x++) {
        const float u = ((float)x + 0.5f) / (float)g.w;
        // With y at 0 the index i00 is simply the left column of the read.
        const bqk::BqkTap t = bqk::bqk_tap_px(g.lw, g.lh, u * (float)g.lw - 0.5f, 0.0f);
        c->cx0[x] = t.i00;
        c->ctx[x] = t.tx;
    }
    par_rows_fine(e->lh + 1, compose_pack_rows, c);
    return 0;
}

// Needs the e and ng that compose_setup worked with to find the pack's size. free accepts the null
// pointers of a setup that failed halfway.
void compose_free(ComposeCtx *c)
{
    give_block(c->pack, compose_pack_floats(c->e, c->ng));
    free(c->cx0);
    free(c->ctx);
}

float bs(const HazePlane &p, int k, float u, float v)
{
    return bqk::bqk_bs(p.data, p.width, p.height, p.channels, k, u, v);
}

}  // namespace

// ---- low-resolution stage ------------------------------------------------------------

int bq_eng_low(HazeEngine *e, int hasDepthMap)
{
    // The order matters: luminance first, then depth, because the noise and the ray mask read zlo,
    // then the joint blur, and last the sources, which are searched in the blurred mask. A return
    // of -1 leaves finished planes in the record for bq_eng_free.
    const int lw = e->lw, lh = e->lh;
    const size_t n = (size_t)lw * lh;
    const HazeSettings &s = e->s;
    const int curve = s.curve;
    float *Y = static_cast<float *>(malloc(n * sizeof(float)));
    if (!Y)
        return -1;
    auto lums = [&](int y0, int y1) {
        for (size_t i = (size_t)y0 * lw; i < (size_t)y1 * lw; i++)
            Y[i] = lum3(e->lo.data + i * 3);
    };
    par_rows_of(lh, lums);
    // Summed on one thread in index order, so the rounding does not depend on the number of
    // workers. Each value is limited to 0..2, so a few very bright pixels cannot take over the
    // average.
    double ksum = 0;
    for (size_t i = 0; i < n; i++)
        ksum += minf(maxf(Y[i], 0.0f), 2.0f);
    // A mean luminance of 0.18 gives 0.8 x 0.18 + 0.009 = 0.153; a black frame still gets 0.009.
    e->key = (float)(0.8 * (ksum / (double)n) + 0.009);

    // Without a depth map, depth is guessed from the height in the picture and from local detail,
    // with larger values for farther away.
    if (!hasDepthMap) {
        HazePlane A = {nullptr, lw, lh, 1}, B = {nullptr, lw, lh, 1};
        HazePlane *AB[2] = {&A, &B};
        if (alloc_planes(AB, 2, lw, lh, 1)) {
            free(Y);
            return -1;
        }
        auto logs = [&](int y0, int y1) {
            for (size_t i = (size_t)y0 * lw; i < (size_t)y1 * lw; i++) {
                // Logarithms make contrast a ratio, so dark and bright areas can be compared. The
                // 0.01 keeps black at log2(0.01) = -6.6 instead of minus infinity.
                A.data[i] = log2f(maxf(Y[i], 0.0f) + 0.01f);
                B.data[i] = A.data[i];
            }
        };
        par_rows_of(lh, logs);
        // After this B is the local average of A, and the pass below turns it into the absolute
        // difference from it. The second, wider blur spreads that into a map of how much detail an
        // area has.
        gauss(&B, e->scratch, 0.004f * lw + 0.6f);
        double bsum = 0;
        auto contrast = [&](int y0, int y1) {
            for (size_t i = (size_t)y0 * lw; i < (size_t)y1 * lw; i++)
                B.data[i] = fabsf(A.data[i] - B.data[i]);
        };
        par_rows_of(lh, contrast);
        gauss(&B, e->scratch, 0.03f * lw);
        for (size_t i = 0; i < n; i++)
            bsum += B.data[i];
        // The small addend keeps c above zero for a flat picture, where all contrast is 0.
        float m = (float)(bsum / (double)n) + 0.0001f;
        float c = 2 * m;
        float ed = (float)fmin(fmax(s.estDetail, 0), 1);
        float hz = e->hz;
        // The change from horizon to full distance takes a quarter of the height, or less if the
        // horizon is near the upper edge.
        float top = fminf(hz + 0.25f, 1.0f);
        auto estimate = [&](int y0, int y1) {
            for (int y = y0; y < y1; y++) {
                // Row 0 is the lower edge of the picture, so v grows upwards.
                float v = ((float)y + 0.5f) / (float)lh;
                float base;
                if (v >= hz) {
                    // With the horizon at 1 there is no band left, and the test avoids dividing by
                    // zero.
                    float gg = hz < top ? smooth((v - hz) / (top - hz)) : 1.0f;
                    base = 0.85f + 0.15f * gg;
                } else {
                    // From 0 at the lower edge up to 0.85 at the horizon. With hz 0.55, v = 0.275
                    // gives 0.85 x 0.5^0.8 = 0.49.
                    base = 0.85f * powf(v / fmaxf(hz, 0.001f), 0.8f);
                }
                for (int x = 0; x < lw; x++) {
                    size_t i = (size_t)y * lw + x;
                    // Relative to twice the mean detail: an average area gets r = 0.5, one with
                    // twice the mean or more gets 0, and a flat one gets 1, which counts as far.
                    float q = B.data[i] / c;
                    float r = q < 0 ? 1.0f : 1.0f - fminf(q, 1.0f);
                    // With ed 0.35, base 0.5 and a flat area, r = 1, the result is 0.65 x 0.5 +
                    // 0.35 x 0.75 = 0.59. At ed 0 only the height counts.
                    e->zlo.data[i] = (1 - ed) * base + ed * (0.5f * r + 0.5f * base);
                }
            }
        };
        par_rows_of(lh, estimate);
        free_planes(AB, 2);
        gauss(&e->zlo, e->scratch, 0.015f * lw);
    }

    if (e->hasHaze && s.fogTexture > 0) {
        if (alloc_plane(&e->noise, lw, lh, 1)) {
            free(Y);
            return -1;
        }
        par_rows_fine(lh, noise_rows, e);
    }

    // A clamped copy of the small picture, blurred below; the limits keep negative and extreme
    // values from spreading over the wide blur.
    if (e->hasHaze && s.lightPickup > 0) {
        if (alloc_plane(&e->ambient, lw, lh, 3)) {
            free(Y);
            return -1;
        }
        for (size_t i = 0; i < n * 3; i++)
            e->ambient.data[i] = minf(maxf(e->lo.data[i], 0.0f), 16.0f);
    }

    if (e->needBloom) {
        HazePlane *bloom[3] = {&e->bloom1, &e->bloom2, &e->bloom3};
        if (alloc_planes(bloom, 3, lw, lh, 3)) {
            free(Y);
            return -1;
        }
        // The threshold goes through the picture's curve, so that it can be compared with decoded
        // luminance. The minimum of 0.005 keeps hi - lo, which is used as a divisor, above zero.
        float thr = fmaxf(oqk_dec((float)s.bloomThreshold, curve), 0.005f);
        float lo = 0.8f * thr, hi = 1.2f * thr, cap = 32 * thr;
        // f is the share of the luminance above 0.8 thr, faded in between lo and hi. One factor
        // for all three channels keeps the hue, apart from channels that hit cap.
        auto bright = [&](int y0, int y1) {
            for (size_t i = (size_t)y0 * lw; i < (size_t)y1 * lw; i++) {
                float y = Y[i];
                float f = 0;
                // Guards the division by y; darker pixels give no bloom.
                if (y > 0.00001f)
                    f = minf(maxf(y - 0.8f * thr, 0.0f) / y, 1.0f) * smooth((y - lo) / (hi - lo));
                for (int k = 0; k < 3; k++) {
                    const float b = minf(maxf(e->lo.data[i * 3 + k], 0.0f), cap) * f;
                    e->bloom1.data[i * 3 + k] = b;
                    e->bloom2.data[i * 3 + k] = b;  // the three levels start equal
                    e->bloom3.data[i * 3 + k] = b;
                }
            }
        };
        par_rows_of(lh, bright);
    }

    const float occ = (float)fmin(fmax(s.rayOcclusion, 0), 1);
    if (e->needRays) {
        if (alloc_plane(&e->mask, lw, lh, 3) || alloc_plane(&e->rays, lw, lh, 3)) {
            free(Y);
            return -1;
        }
        float thr = fmaxf(oqk_dec((float)s.rayThreshold, curve), 0.005f);
        // A wider transition than for bloom, and a lower cap of 8 times the threshold.
        float lo = 0.6f * thr, hi = 1.4f * thr, cap = 8 * thr;
        auto masks = [&](int y0, int y1) {
            for (size_t i = (size_t)y0 * lw; i < (size_t)y1 * lw; i++) {
                float y = Y[i];
                float sm = smooth((y - lo) / (hi - lo));
                // Scales brighter pixels down to the cap as a whole: at y = 2 cap the factor is
                // 0.5, so a small intense spot does not outshine all other sources.
                float k = y > cap ? cap / y : 1.0f;
                // The part occ of the light depends on depth and the rest passes regardless; with
                // occ = 0 the factor is 1 everywhere.
                float zf = smooth((e->zlo.data[i] - 0.15f) / (0.7f - 0.15f)) * occ + (1 - occ);
                for (int c = 0; c < 3; c++)
                    e->mask.data[i * 3 + c] = maxf(e->lo.data[i * 3 + c], 0.0f) * sm * k * zf;
            }
        };
        par_rows_of(lh, masks);
    }
    // Released before the remaining stages, so their error returns have nothing of it to free.
    free(Y);
    Y = nullptr;

    // The light pickup, the three bloom levels and the ray mask blur in one
    // set of passes (each plane as on its own, with a scratch buffer of its own).
    {
        const float br = (float)fmax(s.bloomRadius, 0.05);
        // Planes that were not allocated have null data, and gauss_many passes over them.
        HazePlane *bp[5] = {&e->ambient, &e->bloom1, &e->bloom2, &e->bloom3, &e->mask};
        // All sizes scale with the working width. At lw 640 and bloomRadius 1 the sigmas are 38.4
        // for ambient, 3.1, 10.2 and 35.2 for bloom, and 2.1 for the mask.
        const float sig[5] = {0.06f * lw, 0.004f * lw * br + 0.5f, 0.016f * lw * br,
                              0.055f * lw * br, 0.0025f * lw + 0.5f};
        const size_t sn = n * 3;
        // Four more buffers of three-channel size; with e->scratch that makes one for each of the
        // five planes.
        float *extra = take_block(sn * 4);
        if (!extra)
            return -1;
        float *sc[5] = {e->scratch, extra, extra + sn, extra + 2 * sn, extra + 3 * sn};
        gauss_many(bp, sc, sig, 5);
        give_block(extra, sn * 4);
    }
    if (!e->needRays)
        return 0;

    // A fixed source set by rayCenter; otherwise the brightest spots of the mask are searched.
    if (s.raySource == 1) {
        e->nsrc = 1;
        e->weight[0] = 1;
        // Positions are in low-resolution pixels with whole numbers at pixel centres, hence the
        // half: 0.5 at lw 640 becomes 319.5.
        e->sx[0] = (float)(s.rayCenter[0] * lw - 0.5);
        e->sy[0] = (float)(s.rayCenter[1] * lh - 0.5);
        // Adds a round glow around the centre, so rays can appear where the picture itself has no
        // bright spot. It goes into the mask after the blur and is dimmed by depth with the same
        // formula.
        if (s.rayEmitter > 0 && lh > 0) {
            float r = 0.035f * lw;
            for (int y = 0; y < lh; y++)
                for (int x = 0; x < lw; x++) {
                    float dx = x - e->sx[0], dy = y - e->sy[0];
                    float g = expf(-(dx * dx + dy * dy) / (2 * r * r)) * (float)s.rayEmitter * 3;
                    if (g >= 0.0001f) {
                        size_t i = (size_t)y * lw + x;
                        float zf =
                            smooth((e->zlo.data[i] - 0.15f) / (0.7f - 0.15f)) * occ + (1 - occ);
                        g *= zf;
                        for (int c = 0; c < 3; c++)
                            e->mask.data[i * 3 + c] += g;
                    }
                }
        }
    } else {
        // The search runs on a grid of block averages: lw 640 gives blocks of 4 and a grid 160
        // wide. If a side would get fewer than 4 cells, the full low resolution is used.
        int b = lw >= 320 ? lw / 160 : 1;
        int gw = lw / b, gh = lh / b;
        if (gw < 4 || gh < 4) {
            b = 1;
            gw = lw;
            gh = lh;
        }
        HazePlane grid = {nullptr, gw, gh, 1};
        grid.data = static_cast<float *>(malloc(sizeof(float) * (size_t)gw * gh));  // written below
        if (!grid.data)
            return -1;
        for (int j = 0; j < gh; j++)
            for (int i = 0; i < gw; i++) {
                float sum = 0;
                for (int y = j * b; y < j * b + b; y++)
                    for (int x = i * b; x < i * b + b; x++)
                        sum += lum3(e->mask.data + ((size_t)y * lw + x) * 3);
                grid.data[(size_t)j * gw + i] = sum / (float)(b * b);
            }
        gauss(&grid, e->scratch, 0.012f * gw + 0.6f);
        // The limit of 8 matches the size of the source arrays, masks and g.
        int maxSources = s.rayCount < 1 ? 1 : (s.rayCount > 8 ? 8 : s.rayCount);
        // Squared radius of the area cleared around a source found: 12 percent of the grid width,
        // or 19.2 cells at 160.
        float r2 = (0.12f * gw) * (0.12f * gw);
        int count = 0;
        // One entry more than there can be sources, for the peak that comes after the last
        // accepted one.
        float first = 0, floorv = 0, peak[9] = {0};
        bool capped = false;
        // Takes the brightest cell left, turns it into a source, clears its surroundings and
        // repeats. On equal values the first cell in row order wins, so the result is repeatable.
        for (;;) {
            float best = 0;
            int bi = -1;
            for (int j = 0; j < gh; j++)
                for (int i = 0; i < gw; i++) {
                    float v = grid.data[(size_t)j * gw + i];
                    if (v > best) {
                        best = v;
                        bi = j * gw + i;
                    }
                }
            // Ends when nothing bright is left or when the peak falls below 8 percent of the first
            // one.
            if (bi < 0 || best < 0.0001f || (count > 0 && best < 0.08f * first))
                break;
            if (count == 0)
                first = best;
            if (count >= 0 && count < 9)
                peak[count] = best;
            // The quota is full, so this peak becomes no source; its height serves as the floor
            // for the weights below.
            if (count == maxSources) {
                floorv = best;
                capped = true;
                break;
            }
            int gx = bi % gw, gy = bi / gw;
            // The brightness-weighted centre of the 5 x 5 cells around the peak gives a position
            // finer than a cell, so a source moves smoothly when the light does.
            double cw = 0, cx = 0, cy = 0;
            for (int j = gy - 2; j <= gy + 2; j++)
                for (int i = gx - 2; i <= gx + 2; i++) {
                    if (i < 0 || j < 0 || i >= gw || j >= gh)
                        continue;
                    float v = grid.data[(size_t)j * gw + i];
                    cw += v;
                    cx += (double)v * i;
                    cy += (double)v * j;
                }
            float fcx = cw > 0 ? (float)(cx / cw) : (float)gx;
            float fcy = cw > 0 ? (float)(cy / cw) : (float)gy;
            // From grid cells to low-resolution pixels, centre to centre: cell 10 with b = 4
            // becomes 10.5 x 4 - 0.5 = 41.5.
            e->sx[count] = (fcx + 0.5f) * b - 0.5f;
            e->sy[count] = (fcy + 0.5f) * b - 0.5f;
            count++;
            e->nsrc = count;
            // The peak's own cell is always cleared, its distance being 0, so each round makes
            // progress.
            for (int j = 0; j < gh; j++)
                for (int i = 0; i < gw; i++) {
                    float dx = (float)(i - gx), dy = (float)(j - gy);
                    if (dx * dx + dy * dy < r2)
                        grid.data[(size_t)j * gw + i] = 0;
                }
        }
        // If the search ended by itself, the floor is the same 8 percent that ended it.
        if (!capped)
            floorv = 0.08f * first;
        for (int k = 0; k < e->nsrc; k++) {
            float p = peak[k];
            // Sources barely above the floor get a = 0 and with it the factor 0.5; from twice the
            // floor upwards a is 1. This softens the change when two lights swap places around the
            // quota.
            float a = fminf(fmaxf((p - floorv) / (0.5f * p), 0.0f), 1.0f);
            e->weight[k] = (a * 0.5f + 0.5f) * smooth((p / first - 0.08f) / (0.35f - 0.08f));
        }
        free(grid.data);
        // No source is a normal outcome: the rays plane was zeroed at allocation and stays black,
        // and bq_process skips the march.
        if (e->nsrc == 0)
            return 0;
    }

    HazePlane *masks[8];
    for (int k = 0; k < e->nsrc; k++)
        masks[k] = &e->srcMask[k];
    // One block for exactly nsrc masks, in slots 0 to nsrc - 1, as bq_eng_free expects.
    if (alloc_planes(masks, e->nsrc, lw, lh, 3))
        return -1;
    // Reach of a source's share of the mask: with raySpread 0.5 and lw 640 it is 160 pixels. The
    // minimum keeps the divisor above zero.
    const float sr = (float)fmax(s.raySpread, 0.02) * 0.5f * lw;
    auto split = [&](int y0, int y1) {
        for (int y = y0; y < y1; y++)
            for (int x = 0; x < lw; x++) {
                float g[8], S = 0;
                for (int k = 0; k < e->nsrc; k++) {
                    float dx = x - e->sx[k], dy = y - e->sy[k];
                    g[k] = expf(-(dx * dx + dy * dy) / (2 * sr * sr));
                    S += g[k];
                }
                // Shares are scaled only when their sum exceeds 1, so overlapping sources do not
                // use the same light twice: 0.9 and 0.6 become 0.6 and 0.4. Pixels far from all
                // sources keep their falloff.
                float nn = S > 1 ? 1 / S : 1.0f;
                size_t i = ((size_t)y * lw + x) * 3;
                for (int k = 0; k < e->nsrc; k++)
                    for (int c = 0; c < 3; c++)
                        e->srcMask[k].data[i + c] = e->mask.data[i + c] * g[k] * nn * e->weight[k];
            }
    };
    par_rows_of(lh, split);
    return 0;
}

// ---- dust particles ----------------------------------------------------------------------

static float rnd01(NR_U32 v)
{
    return (float)(nr_hmix(v) >> 8) / 16777216.0f;
}

// Builds the list for time t from nothing but the index, the seed and the settings, with no state
// from earlier frames, so frames can be rendered in any order. It has to run after bq_eng_low and
// the ray march, whose planes light the grains. On success the caller owns the list and releases
// it with free.
int bq_eng_particles(HazeEngine *e, DustParticle **list, int *count)
{
    *list = nullptr;
    *count = 0;
    const HazeSettings &s = e->s;
    double nd0 = floor(s.dustDensity * 2500);
    // dustDensity 0.8 gives 2000 grains. The result lies between 1 and 25000; the negated test
    // sends NaN to 1 before the cast.
    int N = !(nd0 >= 1) ? 1 : (nd0 > 25000 ? 25000 : (int)nd0);
    // calloc leaves intensity at 0, which grains skipped further down rely on.
    DustParticle *L = static_cast<DustParticle *>(calloc((size_t)N, sizeof(DustParticle)));
    if (!L)
        return -1;
    // Spreads the seed over all bits, so that neighbouring seeds give unrelated patterns.
    NR_U32 sd = (NR_U32)s.dustSeed * 0x9e3779b9u + 77u;
    sd ^= sd >> 16;
    sd *= 0x7feb352du;
    sd ^= sd >> 15;
    sd *= 0x846ca68bu;
    const float sizePx = (float)fmax(s.dustSize, 0) * 0.0016f * e->w;
    const float soft = s.dustSoft < 0 ? 0.0f : 5.0f * (float)fmin(s.dustSoft, 2);
    // amount and dust both scale every grain's brightness.
    const float light = (float)(s.amount * s.dust);
    const float t = e->t, aspect = e->aspect;
    const float M = (float)s.dustSpeed;
    const float twoPi = 6.28318530718f;
    // Each particle is a function of its index alone: made in bands.
    auto make = [&](int i0, int i1) {
        for (int i = i0; i < i1; i++) {
            NR_U32 a = (NR_U32)i * 0x85ebca6bu;
            a ^= a >> 16;
            a *= 0x7feb352du;
            a ^= a >> 15;
            a *= 0x846ca68bu;
            a ^= sd;
            a ^= a >> 16;
            float r[8];
            // r[0] is not set and not used. Each number comes from its own hash input, so changing
            // how one of them is used leaves the others as they are.
            for (int k = 1; k <= 7; k++)
                r[k] = rnd01(a + (NR_U32)k);
            // Depth between 0.05 and 0.955; squaring r[3] puts more of the grains near the viewer.
            float d = 0.05f + 0.855f * r[3] * r[3] + 0.05f * r[7];
            float nd = 1 - d;
            // Near grains move faster, from about 0.45 at the far end to 1.54 at the near end,
            // which gives a sense of depth.
            float sp = 1.2f * nd + 0.4f;
            float angle = twoPi * r[4];
            float m = (r[5] + 0.3f) * 0.012f * M * sp;
            // The random direction gets a small constant drift to the right on top.
            float vx = cosf(angle) * m + 0.004f * M;
            float vy = sinf(angle) * m;
            float phase = (0.9f * r[6] + 0.25f) * t;
            float A = 0.006f * M * sp;
            float X = r[1] + vx * t + A * sinf(twoPi * phase + 40 * r[2]);
            // Vertical motion is multiplied by the aspect ratio because y is measured in picture
            // heights and x in widths.
            float Y = r[2] + (0.6f * vy + A) * t * aspect + A * aspect * cosf(4.7f * phase + 30 * r[1]);
            // The fractional part wraps the path around, and stretching it to -0.03..1.03 places
            // the jump outside the picture, where it is not seen.
            float x = (X - floorf(X)) * 1.06f - 0.03f;
            float y = (Y - floorf(Y)) * 1.06f - 0.03f;
            float rc = (0.6f + 0.8f * nd) * (0.5f + 1.6f * r[7] * r[7]) * sizePx;
            // Near grains grow with soft to look out of focus. The minimum of 0.6 pixels keeps
            // small ones from slipping between pixel centres.
            float radius = fmaxf(rc * (1 + soft * nd * nd), 0.6f);
            DustParticle &p = L[i];
            p.x = x;
            p.y = y;
            p.depth = d;
            p.radius = radius;
            // Such grains keep intensity 0, and bq_particle_box rejects them.
            if (x < -0.02f || x > 1.02f || y < -0.02f || y > 1.02f || !(s.dustSize > 0))
                continue;
            float u = fminf(fmaxf(x, 0.0f), 1.0f), v = fminf(fmaxf(y, 0.0f), 1.0f);
            float zs = bs(e->zlo, 0, u, v);
            // A grain fades in as the scene behind it goes from 0.08 nearer than the grain to 0.02
            // farther, so objects in front hide it without a hard edge.
            float lo = d - 0.08f, hi = d + 0.02f;
            float vis = smooth((zs - lo) / (hi - lo));
            // Slow twinkling between 0.1 and 1, with a rate and phase of its own for each grain.
            float tw = 0.55f + 0.45f * sinf((4 * r[5] + 1.5f) * t + 50 * r[6]);
            // The squared ratio spreads the same light over the larger disc: a grain enlarged from
            // radius 2 to 4 has a quarter of the intensity.
            p.intensity = vis * light * tw * (rc / radius) * (rc / radius) * 1.6f;
            float lc[3];
            for (int k = 0; k < 3; k++) {
                // Grains shine only with light from the ray plane and the widest bloom level; in
                // dark surroundings they stay invisible.
                float ray = e->rays.data ? bs(e->rays, k, u, v) : 0.0f;
                float glow = e->bloom3.data ? bs(e->bloom3, k, u, v) : 0.0f;
                lc[k] = 1.3f * ray + 2.5f * (float)s.dustReach * glow;
            }
            p.r = lc[0];
            p.g = lc[1];
            p.b = lc[2];
        }
    };
    par_rows_of(N, make);
    *list = L;
    *count = N;
    return 0;
}

// Converts a grain to pixel coordinates and clips its square to the picture; the limits are
// inclusive. Returns 0 if the grain is dark or entirely outside, and then the box and inv are not
// set. inv is 2 / radius^2, the factor in the grain's falloff.
int bq_particle_box(const DustParticle *p, int w, int h, int *x0, int *x1, int *y0, int *y1,
                    float *px, float *py, float *inv)
{
    if (!(p->intensity > 0))
        return 0;
    *px = p->x * w;
    *py = p->y * h;
    // At 2.2 radii the falloff is down to exp(-9.7), about 0.00006, so the square loses nothing
    // noticeable. With px 100.3 and radius 2 the columns run from 95 to 105.
    float e = 2.2f * p->radius;
    int a = (int)floorf(*py - e), b = (int)ceilf(*py + e);
    if (a < 0)
        a = 0;
    if (b >= h)
        b = h - 1;
    if (b < a)
        return 0;
    int c = (int)floorf(*px - e), d = (int)ceilf(*px + e);
    if (c < 0)
        c = 0;
    if (d >= w)
        d = w - 1;
    if (d < c)
        return 0;
    *x0 = c;
    *x1 = d;
    *y0 = a;
    *y1 = b;
    *inv = 1.0f / (0.5f * p->radius * p->radius);
    return 1;
}

// ---- CPU frame -----------------------------------------------------------------------------

int bq_process(const float *src, int w, int h, int64_t srcStride, int srcComps, float *out,
               double time, double fps, int64_t outStride, int outComps, const HazeSettings *s,
               const HazeDepthView *depth)
{
    if (w < 1 || h < 1 || !src || !out || !s || srcComps < 3 || outComps < 3)
        return -1;
    HazeEngine *e = static_cast<HazeEngine *>(calloc(1, sizeof(HazeEngine)));
    if (!e)
        return -1;
    int rc = -1;
    DustParticle *list = nullptr;
    int count = 0;
    // A single pass that failing steps leave with break, so success and failure share the clean-up
    // at the end.
    do {
        if (bq_eng_init(e, s, w, h, time, fps) != 0)
            break;
        // Set after bq_eng_init, which clears the whole record.
        e->src = src;
        e->srcStride = srcStride;
        e->srcComps = srcComps;
        e->out = out;
        e->outStride = outStride;
        e->outComps = outComps;
        if (alloc_plane(&e->lin, w, h, 3, false))  // decode writes every value
            break;
        par_rows_fine(h, decode_rows, e);
        par_rows_fine(e->lh, down_rows, e);
        int hasMap = 0;
        // depthSource 2 ignores a supplied map. An empty or incomplete map is treated like none,
        // and bq_eng_low then estimates the depth.
        if (depth && depth->data && e->s.depthSource != 2 && depth->width > 0 &&
            depth->height > 0 && depth->comps >= 1) {
            e->depth = depth;
            e->zfull = take_block((size_t)w * h);  // every value written below
            if (!e->zfull)
                break;
            DepthCtx dc;
            dc.e = e;
            // Filled before the sources and the key are known, since depth conversion comes ahead
            // of bq_eng_low.
            bq_fill_gp(e, &dc.g);
            dc.g.depComps = depth->comps;
            dc.g.depChan = depth->channel;
            dc.g.depW = depth->width;
            dc.g.depH = depth->height;
            dc.g.depInvert = e->s.depthInvert ? 1 : 0;
            par_rows_fine(h, zfull_rows, &dc);
            // Needs all of zfull, because a low-resolution pixel averages several full rows that
            // may belong to other bands.
            par_rows_fine(e->lh, zlo_from_full, e);
            hasMap = 1;
        }
        if (bq_eng_low(e, hasMap) != 0)
            break;
        // needRays alone is not enough: the search may have found no source, and then there are no
        // masks to pack.
        if (e->needRays && e->nsrc > 0) {
            RaysCtx rcx;
            rcx.e = e;
            bq_fill_gp(e, &rcx.g);
            rcx.pw = (size_t)e->lw + 1;
            rcx.slice = rays_pack_floats(e);
            rcx.pack = take_block(rcx.slice * e->nsrc);
            if (!rcx.pack)
                break;
            // One row more than the grid has, for the repeated last row.
            par_rows(e->lh + 1, rays_pack_rows, &rcx);
            par_rows_fine(e->lh, rays_rows_fn(), &rcx);
            give_block(rcx.pack, rcx.slice * e->nsrc);
        }
        if (e->hasDust) {
            if (alloc_plane(&e->dust, w, h, 3, false))  // each band clears its rows
                break;
            // Comes after the march, so the grains pick up the finished ray light; their splatting
            // in turn has to precede the composite.
            if (bq_eng_particles(e, &list, &count) != 0)
                break;
            SplatJob sj = {e, list, count};
            par_rows_fine(h, dust_rows, &sj);
            free(list);
            // Cleared so that the shared free below does not release the list a second time.
            list = nullptr;
        }
        ComposeCtx cc;
        cc.e = e;
        // A fresh copy, because nsrc, key and the source positions were set after the depth stage
        // took its own.
        bq_fill_gp(e, &cc.g);
        cc.g.scomps = srcComps;
        cc.g.dcomps = outComps;
        // The flags follow the planes that exist rather than the settings, so the mixing formula
        // does not read one that was not made.
        cc.g.hasZfull = e->zfull ? 1 : 0;
        cc.g.hasNz = e->noise.data ? 1 : 0;
        cc.g.hasAmb = e->ambient.data ? 1 : 0;
        cc.g.hasBloom = e->bloom1.data ? 1 : 0;
        cc.g.hasRays = e->rays.data ? 1 : 0;
        cc.g.hasDust = e->dust.data ? 1 : 0;
        const int ok = compose_setup(&cc);
        if (ok == 0)
            par_rows_fine(h, compose_rows, &cc);
        // Runs whether or not the setup succeeded, since it may have obtained only some of its
        // buffers.
        compose_free(&cc);
        if (ok != 0)
            break;
        rc = 0;
    } while (0);
    free(list);
    bq_eng_free(e);
    free(e);
    return rc;
}
