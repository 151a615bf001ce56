// NARV Lens 5.1: the GPU frame encode.  One frame as a fixed sequence of
// kernel dispatches through a LensGpuOps record, stage for stage the CPU
// frame driver's: decode, distortion, fringe, blur pyramid, lens gather or
// depth-map bokeh, the flare layer at 1/dsF (mist, glow, veil, compactness,
// ghosts, spikes), the streak layer, the composite and the Flare Sources view.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "oq_kid.h"
#include "oq_metal.h"
#include "oq_stages.h"

namespace {

// The working images of one frame, released together at the end.
enum {
    // Slots of Runner.buf, sized by B_COUNT. Slots of stages that are off stay null, so a stage
    // may touch only the buffers its own condition allocated.
    B_L, B_L1, B_LENS, B_L2, B_HALF, B_HI, B_MIST, B_GLOW, B_GSRC, B_GTMP, B_GHOST, B_GROWS,
    B_VEIL, B_COC, B_TILES, B_TILES2, B_SSRC, B_SWIDE, B_SRAW, B_SROWS, B_DENSITY, B_CW,
    B_COUNT
};

// State shared by the helpers of one encode. failed is sticky: the first failing dispatch sets it,
// later ones are skipped, and oq_gpu_encode reads it once at the end.
struct Runner {
    const LensGpuOps *ops;
    const OQG *g;
    int failed;
    void *buf[B_COUNT];
};

// One dispatch over w x h; skipped once a dispatch has failed.
void run(Runner *r, int kernel, int w, int h, void *const *bufs, int n, OQKA *a)
{
    if (r->failed)
        return;
    // The grid size also goes into the argument block on each run, so one block can serve two
    // dispatches of different size, as ROWSUM and VEIL do.
    a->gw = w;
    a->gh = h;
    if (r->ops->run(r->ops->ctx, kernel, w, h, bufs, n, r->g, a) != 0)
        r->failed = 1;
}

// Starts from all zeros because zero means off in several fields: K = 0 disables highlight
// compression in oqk_down, and f1 = 0 disables the lift in oqk_extract.
OQKA args()
{
    OQKA a;
    memset(&a, 0, sizeof a);
    return a;
}

// Arguments of a pass over the host images with ghost-layer images sw x sh.
OQKA host_args(int sw, int sh, int ss, int sc, int ds, int dc)
{
    OQKA a = args();
    a.sw = sw;
    a.sh = sh;
    a.sstride = ss;
    a.scomps = sc;
    a.dstride = ds;
    a.dcomps = dc;
    return a;
}

// n counts floats, not pixels, and becomes a one-row grid. The frame size check in oq_gpu_encode
// is what lets callers cast their size_t counts to int.
void copy(Runner *r, void *from, void *to, int n)
{
    void *b[2] = {from, to};
    OQKA a = args();
    run(r, OQ_K_COPY, n, 1, b, 2, &a);
}

void k_1buf(Runner *r, int kernel, void *buf, int n, float t, float f0)
{
    OQKA a = args();
    a.t = t;
    a.f0 = f0;
    run(r, kernel, n, 1, &buf, 1, &a);
}

void k_2buf(Runner *r, int kernel, void *b0, void *b1, int n)
{
    void *b[2] = {b0, b1};
    OQKA a = args();
    run(r, kernel, n, 1, b, 2, &a);
}

void box(Runner *r, void *from, void *to, int w, int h, int rad, int dir)
{
    void *b[2] = {from, to};
    OQKA a = args();
    a.sw = w;
    a.sh = h;
    a.r = rad;
    a.dir = dir;
    run(r, OQ_K_BOX, w, h, b, 2, &a);
}

// Each pass goes out to scratch and back, so the result ends in buf and scratch is overwritten. A
// sigma whose box radius is below 1 leaves both untouched. Three box passes approximate a
// Gaussian.
void k_blur3(Runner *r, float sigma, void *buf, void *scratch, int w, int h)
{
    const int rad = blur3_radius(sigma);
    if (rad < 1)
        return;
    for (int pass = 0; pass < 3; pass++) {
        box(r, buf, scratch, w, h, rad, 0);
        box(r, scratch, buf, w, h, rad, 1);
    }
}

// Block average into dst; K = 0 gives the plain average, K > 0 compresses highlights above t
// first. Mind the order: fy comes last, after t and K.
void k_down(Runner *r, void *src, int sw, int sh, void *dst, int fx, float t, float K, int fy)
{
    void *b[2] = {src, dst};
    OQKA a = args();
    a.sw = sw;
    a.sh = sh;
    // Rounded up so that a partial edge block still gets a pixel: 1921 wide at fx = 2 gives 961,
    // the last one averaging a single source column.
    a.dw = (sw + fx - 1) / fx;
    a.dh = (sh + fy - 1) / fy;
    a.fx = fx;
    a.fy = fy;
    a.t = t;
    a.K = K;
    run(r, OQ_K_DOWN, a.dw, a.dh, b, 2, &a);
}

// Works in place, and n counts pixels here, since the gate needs the luminance of all three
// channels. Callers pass sw * sh, not the float count given to copy.
void extract(Runner *r, void *buf, int n, float t, float f1, float f2, float f3)
{
    OQKA a = args();
    a.t = t;
    a.f1 = f1;
    a.f2 = f2;
    a.f3 = f3;
    run(r, OQ_K_EXTRACT, n, 1, &buf, 1, &a);
}

// Diffraction spikes of the frame's light added to the ghosts (layer sw x sh).
int k_spikes(Runner *r, void *L, int W, int H, void *weight, void *ghost, int sw, int sh, int n)
{
    // Adds to the ghost image, so that image must already hold the ghosts or zeros. weight is the
    // compactness map, which the caller builds whenever spikeRays > 0. Returns -1 only for a
    // missing buffer; dispatch failures stay in r->failed.
    const OQG *g = r->g;
    void *spk = r->ops->alloc(r->ops->ctx, (size_t)n);
    if (!spk || !weight) {
        r->ops->release(r->ops->ctx, spk);
        return -1;
    }
    k_down(r, L, W, H, spk, g->dsF, 0.0f, 0.0f, g->dsF);
    extract(r, spk, sw * sh, g->thrHot, 0.0f, 0.0f, 0.0f);
    k_2buf(r, OQ_K_MUL, spk, weight, n);
    void *b[2] = {spk, ghost};
    OQKA a = args();
    a.sw = sw;
    a.sh = sh;
    // The self-comparison is false for NaN, which then takes the height cap and never reaches the
    // integer cast. Rays run three decay lengths, where exp(-3) leaves about 5 percent: spikeLen
    // 40 on a 270-high layer gives 120 steps, and the cap is 162.
    const float len = g->spikeLen == g->spikeLen ? fminf(3.0f * g->spikeLen, 0.6f * (float)sh)
                                                 : 0.6f * (float)sh;
    const int steps = (int)len;
    a.r = steps < 1 ? 1 : steps;
    run(r, OQ_K_SPIKE, sw, sh, b, 2, &a);
    r->ops->release(r->ops->ctx, spk);
    return 0;
}

// Also runs after a partial allocation, so the release callback is handed null slots too. Clearing
// each slot keeps a second call from releasing a buffer twice.
void release_all(Runner *r)
{
    for (int i = 0; i < B_COUNT; i++) {
        r->ops->release(r->ops->ctx, r->buf[i]);
        r->buf[i] = nullptr;
    }
}

// Working buffer i of n floats; false when it cannot be had.
bool want(Runner *r, int i, size_t n)
{
    r->buf[i] = r->ops->alloc(r->ops->ctx, n);
    return r->buf[i] != nullptr;
}

}  // namespace

// Returns 0 when the frame was encoded or is empty, and -1 when it was not. A failure can surface
// after the composite was dispatched, so dst has no defined content on -1. Each early exit has to
// release its local buffers as well as the Runner's.
int oq_gpu_encode(const LensGpuOps *ops, void *src, int ss, int sc, void *dst, int ds, int dc,
                  int W, int H, const LensSettings *s, int rowOrder, const LensDepthBuffer *depth)
{
    // Tested before the pointers, so an empty frame succeeds even with null images.
    if (W < 1 || H < 1)
        return 0;
    if (!ops || !src || !dst || !s)
        return -1;
    // The kernels index with 32-bit integers: a frame whose images they could
    // not address is left to the CPU.
    const int64_t kMax = 0x7fffffff;
    // The casts make the products 64-bit before they can overflow. At 32768 wide, 21845 rows give
    // 2147450880 floats and pass, while one more row exceeds the limit.
    if ((int64_t)W * H * 3 > kMax || (int64_t)H * ss > kMax || (int64_t)H * ds > kMax ||
        (depth && (int64_t)depth->height * depth->stride > kMax))
        return -1;
    OQG gb;
    // A block that is not this frame's (a failed fill) fails the frame: the
    // stages would divide by its zero tile and tap counts.
    if (oq_fill_gpu(s, W, H, rowOrder, &gb) != 0 || !oq_gpu_valid(&gb, W, H))
        return -1;
    // A depth buffer that fails these tests does not fail the frame; the lens gather is used
    // instead. The stride is counted in components, not bytes or pixels.
    const bool useDepth = depth && gb.depthOn && depth->buffer && depth->width > 0 &&
                          depth->height > 0 && depth->comps >= 1 &&
                          depth->stride >= depth->width * depth->comps;
    // The kernels receive this block, so its flag must agree with the path chosen here and with
    // the depth buffers allocated below.
    gb.depthOn = useDepth ? 1 : 0;
    const OQG *g = &gb;
    Runner R;
    memset(&R, 0, sizeof R);
    R.ops = ops;
    R.g = g;
    Runner *r = &R;
    void **B = R.buf;

    const int dsF = g->dsF, sfx = g->sfx, sfy = g->sfy;
    const int sw = (W + dsF - 1) / dsF, sh = (H + dsF - 1) / dsF, G = sw * sh;
    const int stW = (W + sfx - 1) / sfx, stH = (H + sfy - 1) / sfy;
    // Must equal the size k_down derives for a factor of 2, because the gathers are told hw x hh
    // as the size of B_L2.
    const int hw = (W + 1) / 2, hh = (H + 1) / 2;
    // These sizes count floats, three per pixel, whereas G counts pixels.
    const size_t full = (size_t)W * H * 3, half = (size_t)hw * hh * 3, lay = (size_t)G * 3;
    const size_t st = (size_t)stW * stH * 3, tiles = (size_t)g->tilesW * g->tilesH;

    // Everything the composite binds regardless of settings is allocated here, B_GHOST included.
    // The chain stops at the first failure and leaves the remaining slots null.
    bool ok = want(r, B_L, full) && want(r, B_L1, full) && want(r, B_LENS, full) &&
              want(r, B_L2, half) && want(r, B_HALF, half) && want(r, B_HI, lay) &&
              want(r, B_MIST, lay) && want(r, B_GLOW, lay) && want(r, B_GSRC, lay) &&
              want(r, B_GTMP, lay) && want(r, B_GHOST, lay) && want(r, B_GROWS, (size_t)sh * 3) &&
              want(r, B_VEIL, 4);
    // The circle of confusion image holds two floats per pixel, the radius and the adjusted depth.
    if (ok && useDepth)
        ok = want(r, B_COC, (size_t)W * H * 2) && want(r, B_TILES, tiles) &&
             want(r, B_TILES2, tiles);
    if (ok && g->streakOn)
        ok = want(r, B_SSRC, st) && want(r, B_SWIDE, st) && want(r, B_SRAW, st) &&
             want(r, B_SROWS, (size_t)stH * 3) && want(r, B_DENSITY, 4);
    if (!ok) {
        release_all(r);
        return -1;
    }

    // Decode, distortion, fringe.
    {
        void *b[2] = {src, B[B_L1]};
        OQKA a = args();
        a.sstride = ss;
        a.scomps = sc;
        run(r, OQ_K_DECODE, W, H, b, 2, &a);
    }
    // Distortion samples other pixels, so it cannot run in place. The copy back lets the fringe
    // step read B_L1 whether or not this ran.
    if (g->distK != 0.0f || g->breathOn) {
        void *b[2] = {B[B_L1], B[B_L]};
        OQKA a = args();
        run(r, OQ_K_DISTORT, W, H, b, 2, &a);
        copy(r, B[B_L], B[B_L1], (int)full);
    }
    if (g->caK > 0.0f) {
        void *b[2] = {B[B_L1], B[B_L]};
        OQKA a = args();
        run(r, OQ_K_FRINGE, W, H, b, 2, &a);
    } else {
        copy(r, B[B_L1], B[B_L], (int)full);
    }
    // From here B_L stays the sharp frame that every later downsample reads, while B_L1 becomes
    // its blurred copy.
    copy(r, B[B_L], B[B_L1], (int)full);
    // Prefiltered levels of the gathers.
    for (int pass = 0; pass < 3; pass++) {
        // B_LENS is free as scratch until the gather writes the lens image into it.
        box(r, B[B_L1], B[B_LENS], W, H, 2, 0);
        box(r, B[B_LENS], B[B_L1], W, H, 2, 1);
    }
    // Taken from the already blurred B_L1, so the levels grow steadily softer. Position p of the
    // frame lies at 0.5p - 0.25 here, the mapping oqk_lvsample uses.
    k_down(r, B[B_L1], W, H, B[B_L2], 2, 0.0f, 0.0f, 2);
    for (int pass = 0; pass < 3; pass++) {
        box(r, B[B_L2], B[B_HALF], hw, hh, 2, 0);
        box(r, B[B_HALF], B[B_L2], hw, hh, 2, 1);
    }
    // Lens gather, or the depth-map bokeh.
    if (!useDepth) {
        void *b[4] = {B[B_L], B[B_L1], B[B_L2], B[B_LENS]};
        OQKA a = args();
        a.dw = hw;
        a.dh = hh;
        run(r, OQ_K_LENS, W, H, b, 4, &a);
    } else {
        {
            void *b[2] = {depth->buffer, B[B_COC]};
            OQKA a = args();
            // The depth image may differ in size from the frame; its own dimensions go along so
            // that each frame pixel can look up its nearest depth pixel.
            a.sw = depth->width;
            a.sh = depth->height;
            a.sstride = depth->stride;
            a.scomps = depth->comps;
            a.flag = depth->channel;
            run(r, OQ_K_COC, W, H, b, 2, &a);
        }
        {
            void *b[2] = {B[B_COC], B[B_TILES]};
            OQKA a = args();
            run(r, OQ_K_TILEMAX, g->tilesW, g->tilesH, b, 2, &a);
        }
        // Reach in tiles of the largest blur: oqk_coc lets a radius grow to 1.5 cocMax before the
        // fbK factor. With cocMax 40 and 16-pixel tiles, 60 / 16 rounds up to 4, plus 1 gives 5.
        // Too small a reach would keep a sharp pixel from gathering a blurred neighbour that
        // spreads over it.
        const int rad = (int)ceilf(g->cocMax * 1.5f / (float)g->tile) + 1;
        for (int dir = 0; dir < 2; dir++) {
            // The second direction writes back into B_TILES, the image the depth gather binds.
            void *b[2] = {B[dir == 0 ? B_TILES : B_TILES2], B[dir == 0 ? B_TILES2 : B_TILES]};
            OQKA a = args();
            a.r = rad;
            a.dir = dir;
            run(r, OQ_K_DILATE, g->tilesW, g->tilesH, b, 2, &a);
        }
        void *b[6] = {B[B_L], B[B_L1], B[B_L2], B[B_COC], B[B_TILES], B[B_LENS]};
        OQKA a = args();
        a.dw = hw;
        a.dh = hh;
        run(r, OQ_K_DOF, W, H, b, 6, &a);
    }

    // Ghost-layer light: mist, highlights, glow and the veil.
    k_down(r, B[B_L], W, H, B[B_HI], dsF, g->thrLin, g->expK, dsF);
    // Must precede the extraction below, which reduces B_HI to highlights in place: mist is made
    // from all the light, glow only from the highlights.
    copy(r, B[B_HI], B[B_MIST], (int)lay);
    k_blur3(r, 0.035f * (float)sh, B[B_MIST], B[B_GTMP], sw, sh);
    extract(r, B[B_HI], G, g->thrLin, 0.0f, 0.0f, 0.0f);
    copy(r, B[B_HI], B[B_GLOW], (int)lay);
    k_blur3(r, 0.012f * (float)sh, B[B_GLOW], B[B_GTMP], sw, sh);
    // B_GSRC is borrowed for the wide glow; the ghost stage refills it later, so the mix into
    // B_GLOW has to be dispatched first.
    copy(r, B[B_HI], B[B_GSRC], (int)lay);
    k_blur3(r, 0.05f * (float)sh, B[B_GSRC], B[B_GTMP], sw, sh);
    k_2buf(r, OQ_K_GLOWMIX, B[B_GLOW], B[B_GSRC], (int)lay);
    {
        // One thread per row sums the layer, then a single thread reduces the rows to the veil
        // value.
        void *b[2] = {B[B_HI], B[B_GROWS]};
        OQKA a = args();
        a.sw = sw;
        a.sh = sh;
        run(r, OQ_K_ROWSUM, sh, 1, b, 2, &a);
        void *v[2] = {B[B_GROWS], B[B_VEIL]};
        run(r, OQ_K_VEIL, 1, 1, v, 2, &a);
    }

    // Compactness of the light.
    if (g->ghostOn || g->streakOn || g->spikeRays > 0 || g->view == 6) {
        void *craw = nullptr;
        if (!want(r, B_CW, lay) || !(craw = ops->alloc(ops->ctx, lay))) {
            release_all(r);
            return -1;
        }
        k_down(r, B[B_L], W, H, craw, dsF, 0.0f, 0.0f, dsF);
        void *b[2] = {B[B_CW], craw};
        OQKA a = args();
        a.sw = sw;
        a.sh = sh;
        // The lower threshold is used because the map weights both ghosts and streaks: oqk_compact
        // gives 0 at or below it, so the higher one would wipe out dim streak sources. A NaN
        // thrHot falls back to thrStreak.
        a.t = g->thrHot == g->thrHot ? fminf(g->thrHot, g->thrStreak) : g->thrStreak;
        // Ring radii are fractions of the layer height: at 270 rows the innermost, 0.02, is 5.4
        // pixels.
        a.f0 = (float)sh;
        a.f1 = g->cmpK0;
        a.f2 = g->cmpK1;
        run(r, OQ_K_COMPACT, sw, sh, b, 2, &a);
        ops->release(ops->ctx, craw);
    }

    // Ghosts and spikes.
    if (g->ghostOn) {
        void *gwide = ops->alloc(ops->ctx, lay);
        void *gpoly = gwide ? ops->alloc(ops->ctx, lay) : nullptr;
        if (!gpoly) {
            // gwide may be valid or null here, depending on which of the two allocations failed.
            ops->release(ops->ctx, gwide);
            release_all(r);
            return -1;
        }
        k_down(r, B[B_L], W, H, B[B_GSRC], dsF, 0.0f, 0.0f, dsF);
        extract(r, B[B_GSRC], G, g->thrHot, g->ghostSrcGain, g->ghostSrcCap, g->thrHot40);
        copy(r, B[B_GSRC], gwide, (int)lay);
        k_blur3(r, 0.03f * (float)sh, gwide, B[B_GTMP], sw, sh);
        {
            void *b[2] = {B[B_GSRC], gwide};
            OQKA a = args();
            // Subtracts 1.5 times the local average, so broad bright areas vanish and small
            // sources remain: a value of 1 over an average of 0.5 leaves 0.25, and over 0.7 leaves
            // 0.
            a.f0 = 1.5f;
            run(r, OQ_K_HIGHPASS, (int)lay, 1, b, 2, &a);
        }
        k_2buf(r, OQ_K_MUL, B[B_GSRC], B[B_CW], (int)lay);
        {
            void *b[2] = {B[B_GSRC], gpoly};
            OQKA a = args();
            a.sw = sw;
            a.sh = sh;
            // The same 0.028 of the layer height that oqk_ghost uses for a manually placed light,
            // so both kinds of ghost match in size; 270 rows with polyRadK 1 give 7.56 pixels.
            a.f0 = (float)sh * 0.028f * g->polyRadK;
            run(r, OQ_K_POLY, sw, sh, b, 2, &a);
            void *c[3] = {gpoly, B[B_GSRC], B[B_GHOST]};
            run(r, OQ_K_GHOST, sw, sh, c, 3, &a);
        }
        ops->release(ops->ctx, gwide);
        ops->release(ops->ctx, gpoly);
    } else {
        // The composite reads this layer unconditionally and the spikes add to it, so it must be
        // cleared when no ghosts are written.
        k_1buf(r, OQ_K_FILL0, B[B_GHOST], (int)lay, 0.0f, 0.0f);
    }
    if (g->spikeRays > 0 &&
        k_spikes(r, B[B_L], W, H, B[B_CW], B[B_GHOST], sw, sh, (int)lay) != 0) {
        release_all(r);
        return -1;
    }
    if (g->ghostOn || g->spikeRays > 0)
        k_blur3(r, 0.8f, B[B_GHOST], B[B_GTMP], sw, sh);

    // Streaks.
    if (g->streakOn) {
        k_down(r, B[B_L], W, H, B[B_SWIDE], sfx, g->thrLin, g->expK, sfy);
        // Uses B_SRAW as scratch and therefore has to come before the next line fills it with the
        // raw light.
        k_blur3(r, g->streakWide * (float)stW, B[B_SWIDE], B[B_SRAW], stW, stH);
        k_down(r, B[B_L], W, H, B[B_SRAW], sfx, 0.0f, 0.0f, sfy);
        // Without stabilisation the detection image is the raw one; sdet stays null.
        void *det = B[B_SRAW], *sdet = nullptr;
        if (g->stab > 0.0f) {
            sdet = ops->alloc(ops->ctx, st);
            void *sdil = sdet ? ops->alloc(ops->ctx, full) : nullptr;
            if (!sdil) {
                ops->release(ops->ctx, sdet);
                release_all(r);
                return -1;
            }
            // B_L1 is overwritten as the intermediate of the two dilation directions, which is
            // possible only because the gathers are done with it.
            void *b[2] = {B[B_L], B[B_L1]};
            OQKA a = args();
            a.sw = W;
            a.sh = H;
            // At least 1, otherwise the factor less one: sfx = 4 gives 3. Spreading maxima before
            // the downsample makes a small light's detected level depend less on where it falls in
            // a block.
            a.r = (sfx > 2 ? sfx : 2) - 1;
            a.dir = 0;
            run(r, OQ_K_DILMAX, W, H, b, 2, &a);
            void *c[2] = {B[B_L1], sdil};
            a.r = sfy > 1 ? sfy : 1;
            a.dir = 1;
            run(r, OQ_K_DILMAX, W, H, c, 2, &a);
            k_down(r, sdil, W, H, sdet, sfx, 0.0f, 0.0f, sfy);
            ops->release(ops->ctx, sdil);
            det = sdet;
        }
        {
            void *b[4] = {B[B_SSRC], B[B_SRAW], B[B_SWIDE], det};
            OQKA a = args();
            a.sw = stW;
            a.sh = stH;
            a.t = g->thrStreak;
            a.K = g->expK;
            a.f0 = g->streakIso;
            a.f1 = g->thrLin;
            a.f3 = g->peakMixV;
            a.f4 = g->stab;
            // Distance to the rows compared for vertical isolation, 3 at 480 rows. In peak mode r
            // is replaced by a longer reach, while flag keeps this one for the blended test: 540
            // rows give flag 3 and r 10.
            a.r = a.flag = stH >= 480 ? stH / 160 : 2;
            if (g->streakPeak > 0.0f) {
                a.f2 = g->streakPeak;
                a.r = stH >= 162 ? stH / 54 : 2;
                a.fx = stW >= 288 ? stW / 96 : 2;
            }
            run(r, OQ_K_STREAKSRC, stW * stH, 1, b, 4, &a);
        }
        ops->release(ops->ctx, sdet);
        {
            void *b[2] = {B[B_SSRC], B[B_CW]};
            OQKA a = args();
            a.sw = stW;
            a.sh = stH;
            a.dw = sw;
            a.dh = sh;
            // Streak pixels to map pixels: with sfx 8 and dsF 4 the factor is 2, and oqk_cmpapply
            // places pixel 0 at 0.5, between the first two map pixels.
            a.f0 = (float)sfx / (float)dsF;
            a.f1 = (float)sfy / (float)dsF;
            run(r, OQ_K_CMPAPPLY, stW, stH, b, 2, &a);
        }
        {
            void *b[2] = {B[B_SSRC], B[B_SROWS]};
            OQKA a = args();
            a.sw = stW;
            a.sh = stH;
            run(r, OQ_K_ROWSUM, stH, 1, b, 2, &a);
            void *c[2] = {B[B_SROWS], B[B_DENSITY]};
            run(r, OQ_K_DENSITY, 1, 1, c, 2, &a);
        }
        const float len = g->streakLen * (float)stW;
        {
            void *b[2] = {B[B_SSRC], B[B_SRAW]};
            OQKA a = args();
            a.sw = stW;
            a.sh = stH;
            a.t = g->streakMix;
            // Decay per pixel, about 0.99 for a length of 100. The floor of 1 keeps a zero length
            // from dividing by zero.
            a.f1 = expf(-1.0f / fmaxf(len, 1.0f));
            // At a mix of 1 the core has weight 0 in oqk_streak, so the tail's decay can fill its
            // place.
            a.f0 = g->streakMix < 1.0f ? expf(-1.0f / fmaxf(g->streakCoreLen * (float)stW, 1.0f))
                                       : a.f1;
            // One thread per row, in place in B_SSRC. B_SRAW serves as row scratch, so the raw
            // light it held is gone from here on.
            run(r, OQ_K_STREAK, stH, 1, b, 2, &a);
        }
        // The gain grows with streak length and levels off at 6, reached at 150 pixels.
        k_1buf(r, OQ_K_SCALE, B[B_SSRC], (int)st, 0.0f,
               (g->streakBoostX > 0.0f ? g->streakBoostX : 1.0f) * fminf(len * 0.04f, 6.0f));
        // Both branches use an odd number of passes, so the finished streaks land in B_SRAW, where
        // the composite expects them.
        if (g->streakThickR >= 1) {
            box(r, B[B_SSRC], B[B_SRAW], stW, stH, g->streakThickR, 1);
            box(r, B[B_SRAW], B[B_SSRC], stW, stH, g->streakThickR, 1);
            box(r, B[B_SSRC], B[B_SRAW], stW, stH, g->streakThickR, 1);
        } else {
            box(r, B[B_SSRC], B[B_SRAW], stW, stH, 1, 1);
        }
    }

    // Composite, then the Flare Sources view over it.
    {
        // With streaks off, valid images still fill the two bindings; oqk_comp samples the streak
        // layer only when streakK > 0.
        void *streak = g->streakOn ? B[B_SRAW] : B[B_MIST];
        void *gain = g->streakOn ? B[B_DENSITY] : B[B_VEIL];
        void *b[10] = {B[B_LENS], B[B_MIST], B[B_GLOW], B[B_GHOST], streak,
                       B[B_HI],   B[B_VEIL], src,       dst,        gain};
        OQKA a = host_args(sw, sh, ss, sc, ds, dc);
        a.dw = stW;
        a.dh = stH;
        run(r, OQ_K_COMP, W, H, b, 10, &a);
    }
    // Runs after the composite because it writes the same dst. B_CW exists, since view 6 alone is
    // enough to trigger the compactness stage.
    if (g->view == 6 && B[B_CW]) {
        void *vhi = ops->alloc(ops->ctx, lay);
        if (!vhi) {
            release_all(r);
            return -1;
        }
        k_down(r, B[B_L], W, H, vhi, dsF, 0.0f, 0.0f, dsF);
        extract(r, vhi, G, g->thrHot, 0.0f, 0.0f, 0.0f);
        void *b[4] = {vhi, B[B_CW], src, dst};
        OQKA a = host_args(sw, sh, ss, sc, ds, dc);
        run(r, OQ_K_SRCVIEW, W, H, b, 4, &a);
        ops->release(ops->ctx, vhi);
    }
    const int failed = R.failed;
    release_all(r);
    return failed ? -1 : 0;
}
