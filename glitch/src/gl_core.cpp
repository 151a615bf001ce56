// NARV Glitch engine: hashes, timing envelopes and seeds, and the CPU stage
// pipeline with its stages (datamosh, macroblocks, pixel sort, tears, blocks,
// mirror, jitter, RGB split, digital noise, bit crush, posterize).
#include "gl_core.h"

#include <float.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
// The CPU stages take four floats a step where the compiler offers SSE2
// (GL_NO_LANES builds the one-value-a-step form).
#if defined(__SSE2__) && !defined(GL_NO_LANES)
#define GL_LANES 1
#include <emmintrin.h>
#else
#define GL_LANES 0
#endif
#include "nr_blocks.h"
#include "nr_pool.h"

#include "nr_sat.h"

// ---- hashes --------------------------------------------------------------------

uint32_t gl_hmix(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

uint32_t gls_h3(uint32_t a, uint32_t b, uint32_t c)
{
    return gl_hmix(a * 0x9E3779B1u ^ gl_hmix(b + 0x85EBCA77u * c + 0x632BE5ABu));
}

float gls_rnd(uint32_t a, uint32_t b, uint32_t c)
{
    return (float)(gls_h3(a, b, c) >> 8) * (1.0f / 16777216.0f);
}

static inline float rnd(uint32_t a, int64_t b, uint32_t c)
{
    return gls_rnd(a, (uint32_t)(uint64_t)b, c);
}

// ---- timing -----------------------------------------------------------------------

static const char *const kPat[8] = {
    "x...x...x...x...", "x.......x.......", "....x.......x...", "..x...x...x...x.",
    "x.x.x.x.x.x.x.x.", "x...............", "x.....x...x..x..", "xxxxxxxxxxxxxxxx",
};

static inline int is_hit(char c)
{
    return c == 'x' || c == 'X';
}

// Clamps; NaN gives the lower end.
static double clampd(double v, double a, double b)
{
    return nr_clamp_fin(v, a, b);
}

static int clampi(int v, int a, int b)
{
    return v < a ? a : (v > b ? b : v);
}

static float clampf(float v, float a, float b)
{
    return v >= a ? (v <= b ? v : b) : a;
}

// Frame rate in use: 24 for anything not positive and finite.
static double use_fps(double fps)
{
    return fps > 0 && fps < 1e9 ? fps : 24;
}

static int64_t floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// Rise and fall of one hit g seconds after it.
static double hit_shape(double g, double A, double D)
{
    double rise = 1, fs = 0;
    if (A > 1e-4) {
        rise = g / A < 1 ? g / A : 1;
        fs = A;
    }
    double v = (g - fs > 0 ? g - fs : 0) / (D > 0.001 ? D : 0.001);
    return v < 1 ? rise * (1 - v) * (1 - v) : 0;
}

double beat_env(const GlSettings *s, int64_t *hit, double t, double fps)
{
    fps = use_fps(fps);
    const char *steps = s->pattern >= 0 && s->pattern <= 7 ? kPat[s->pattern] : s->customPattern;
    int n = 0, any = 0;
    while (n < 32 && steps[n]) {
        any |= is_hit(steps[n]);
        ++n;
    }
    if (n == 0 || !any) {
        steps = kPat[0];
        n = 16;
    }
    double bpm = clampd(s->bpm, 20, 400);
    double step = 60.0 / bpm * 0.25;
    double sec = t / fps - s->beatOffset;
    if (hit)
        *hit = 0;
    if (!isfinite(sec))
        return 0;  // no hit at a time off the grid
    int64_t cur = nr_sat_i64(floor(sec / step + 1e-9));
    for (int64_t o = cur; o > cur - 128; --o) {
        int64_t k = ((o % n) + n) % n;
        if (is_hit(steps[k])) {
            if (hit)
                *hit = o;
            double g = sec - (double)o * step;
            if (g < 0)
                return 0;
            return hit_shape(g, s->attack, s->decay);
        }
    }
    return 0;
}

double burst_env(const GlSettings *s, int64_t *hit, double t, double fps)
{
    fps = use_fps(fps);
    int Ls = clampi(s->burstLength, 1, 240);
    if (!isfinite(t)) {
        if (hit)
            *hit = 1000003;
        return 0;  // no slot fires at a time off the grid
    }
    int64_t slot = nr_sat_i64(floor(t / Ls + 1e-9));
    double best = 0;
    int64_t bestSlot = 0;
    uint32_t seed = (uint32_t)s->seed;
    for (int64_t o = slot; o > slot - 4; --o) {
        if (!(s->burstDensity > rnd(seed, o, 7)))
            continue;
        double strength = 0.55 + 0.45 * rnd(seed, o, 8);
        double r = (t - (double)o * Ls) / fps;
        double value = r < 0 ? 0 : hit_shape(r, s->attack, s->decay + Ls / fps);
        if (strength * value > best) {
            best = strength * value;
            bestSlot = o;
        }
    }
    if (hit)
        *hit = bestSlot + 1000003;
    return best;
}

double gl_burn_pos(const GlSettings *s, double t, double fps)
{
    fps = use_fps(fps);
    if (s->burnMode == 1)
        return clampd(s->burnProgress, 0, 1);
    if (s->burnMode != 2)
        return 0;
    double bpm = clampd(s->bpm, 20, 400);
    double D = s->burnDuration > 0.04 ? s->burnDuration : 0.04;
    double cut = s->burnCutTime;
    if (s->burnSnap) {
        double beat = 60.0 / bpm;
        cut = floor((cut - s->beatOffset) / beat + 0.5) * beat + s->beatOffset;
    }
    double C;
    if (s->burnAnchor == 2)
        C = s->rangeStart;
    else if (s->burnAnchor == 1 && s->rangeEnd >= 0)
        C = s->rangeEnd;
    else
        C = s->rangeStart + cut * fps;
    double W = D * fps;
    int dir = s->burnDirection >= 0 && s->burnDirection <= 2 ? s->burnDirection : 0;
    double p;
    if (dir == 1)
        p = (t - (C - W)) / W;
    else if (dir == 2)
        p = (t - C) / W;
    else
        p = (t - (C - W / 2)) / W;
    return clampd(p, 0, 1);
}

int gl_burn_stage(const GlSettings *s, double p, double *o, int *hot)
{
    int dir = s->burnDirection >= 0 && s->burnDirection <= 2 ? s->burnDirection : 0;
    *o = 0;
    *hot = 0;
    if (dir == 1) {
        if (p <= 0)
            return 0;
        *o = p;
        *hot = p >= 1;
        return 1;
    }
    if (dir == 2) {
        if (p >= 1)
            return 0;
        *o = p;
        return 2;
    }
    if (p <= 0 || p >= 1)
        return 0;
    double H = clampd(s->burnHold, 0, 0.6), E = (1 - H) / 2;
    if (p < E) {
        *o = p / E;
        return 1;
    }
    if (p > 1 - E) {
        *o = (p - (1 - E)) / E;
        return 2;
    }
    *o = 1;
    *hot = 1;
    return 1;
}

double gl_envelope(const GlSettings *s, int64_t *hit, double t, double fps)
{
    fps = use_fps(fps);
    int64_t id = 0;
    double v;
    switch (s->timeMode) {
    case 1:
        v = beat_env(s, &id, t, fps);
        break;
    case 2:
        v = burst_env(s, &id, t, fps);
        break;
    case 3: {
        v = beat_env(s, &id, t, fps);
        int64_t bid = 0;
        double b = burst_env(s, &bid, t, fps);
        if (b > v) {
            v = b;
            id = bid;
        }
        break;
    }
    default:
        v = 1;
        break;
    }
    float f = clampf((float)s->floorLevel, 0, 1);
    double env = (1 - f) * v + f;
    if ((s->burnMode == 1 || s->burnMode == 2) && s->burnLink > 0) {
        double o;
        int hot;
        if (gl_burn_stage(s, gl_burn_pos(s, t, fps), &o, &hot)) {
            float fo = (float)o;
            float ig = 4.0f * fo * (1.0f - fo) + (hot ? 0.35f : 0.0f);
            if (ig > 1.0f)
                ig = 1.0f;
            double l = s->burnLink * ig;
            if (l > env)
                env = l;
        }
    }
    if (hit)
        *hit = id;
    return env;
}

int gl_frames_needed(const GlSettings *s)
{
    int a = s->moshAmount > 0 ? clampi(s->moshFrames, 1, 12) : 0;
    int b = s->stutterAmount > 0 ? clampi(s->stutterStep, 2, 8) - 1 : 0;
    int n = a + b;
    if (s->macroAmount > 0) {
        if (n < 2)
            n = 2;
        if (n < b + 2)
            n = b + 2;
    }
    return n < 16 ? n : 16;
}

int64_t gl_frame_index(double t)
{
    return nr_sat_i64(floor(t + 1e-6));
}

void gl_seeds(const GlSettings *s, int64_t hit, double t, int w, int h, GlSeeds *out)
{
    int64_t E = gl_frame_index(t);
    int64_t L = floor_div(E, clampi(s->rate, 1, 120));
    out->E = E;
    out->layout = gls_h3((uint32_t)s->seed, (uint32_t)(uint64_t)L, (uint32_t)(uint64_t)hit);
    out->frame = gls_h3((uint32_t)s->seed ^ 0xA5A5u, (uint32_t)(uint64_t)E, 5);
    out->scale = sqrtf((float)w * (float)h / 2073600.0f);
}

// ---- fan-out ----------------------------------------------------------------------

// Rows or blocks in up to 16 contiguous ranges; fewer than 32 items stay on
// the calling thread.
void pfor(int n, GlRangeFn fn, void *ctx)
{
    if (n <= 0)
        return;
    int p = nr_pool_workers();
    if (n < 32 || p < 2) {
        fn(ctx, 0, n);
        return;
    }
    nr_pool_rows(n, p < 16 ? p : 16, fn, ctx);
}

// ---- usable frames -------------------------------------------------------------------

int fr(const GlFrame *frames, int count, int k, int w, int h)
{
    if (k < 0 || k >= count || !frames || !frames[k].top)
        return 0;
    if (k == 0)
        return 1;
    for (int i = 0; i <= 96; ++i) {
        int x = (int)((int64_t)(w - 1) * ((37 * i) % 97) / 96);
        int y = (int)((int64_t)(h - 1) * i / 96);
        const float *p = frames[k].top + (long)y * frames[k].step + (long)x * 4;
        for (int c = 0; c < 4; ++c)
            if (!(p[c] == 0.0f))
                return 1;
    }
    return 0;
}

// ---- stage context ----------------------------------------------------------------------

namespace {
struct GlStageContext {
    const GlSettings *s;
    int w, h;
    float scale;
    uint32_t layout, fseed;
    int64_t E;
    const float *src;
    float *dst;
    GlFrame A, B;
    GlFrame cur;
    long sstep;  // row step of src in floats (4 w for a work picture)
    float *out;
    long outStep;
    float amt, amt2;
    const float *tear;
    const float *rows;
    const int *mdesc;
    const float *mavg;
    int M, mbw, mbh;
    float *luma[2];
    int lw, lh, q, bl, bw, bh, radius;
    const signed char *mv;
    signed char *mvOut;
    // the displaced blocks (applied in the same pass as the tears)
    const GlBlock *blocks;
    int nblocks;
    // tears and blocks made inside the jitter pass; set when that failed
    int tbInline, tbFailed;
    // the final pass: its first resampling stage and the tonal stages
    int head;
    float kn, kc, kp;
};

inline const float *px(const GlFrame &f, int x, int y)
{
    return f.top + (long)y * f.step + (long)x * 4;
}

// Row y of the stage's source picture.
inline const float *srow(const GlStageContext *c, int y)
{
    return c->src + (long)y * c->sstep;
}

inline int wrapi(int v, int n)
{
    int r = v % n;
    return r < 0 ? r + n : r;
}

// Bilinear sample of a packed picture.
// Where a bilinear read at (fx, fy) looks: the four pixels' float offsets
// and the two weights (the position clamped into the picture, NaN read as 0).
struct Tap {
    long q00, q10, q01, q11;
    float ax, ay;
};

inline Tap tap(int w, int h, long step, float fx, float fy)
{
    fx = clampf(fx, 0, (float)(w - 1));
    fy = clampf(fy, 0, (float)(h - 1));
    if (!(fx == fx))
        fx = 0;
    if (!(fy == fy))
        fy = 0;
    int x0 = (int)fx, y0 = (int)fy;
    int x1 = x0 + 1 == w ? x0 : x0 + 1;
    int y1 = y0 + 1 == h ? y0 : y0 + 1;
    return Tap{(long)y0 * step + x0 * 4, (long)y0 * step + x1 * 4, (long)y1 * step + x0 * 4,
               (long)y1 * step + x1 * 4, fx - x0, fy - y0};
}

// Blends of picture values are taken on halves and doubled back, saturated
// at the largest float: finite for any finite values (the largest of both
// signs side by side), bit for bit the plain form for every other value.
inline float unhalve(float h)
{
    const float v = h * 2.0f;
    return v > FLT_MAX ? FLT_MAX : (v < -FLT_MAX ? -FLT_MAX : v);
}

// a + (b - a) t.
inline float mixf(float a, float b, float t)
{
    return unhalve(0.5f * a + (0.5f * b - 0.5f * a) * t);
}

// The bilinear blend of four values.
inline float bilerp(float p00, float p10, float p01, float p11, float ax, float ay)
{
    p00 *= 0.5f;
    p10 *= 0.5f;
    p01 *= 0.5f;
    p11 *= 0.5f;
    return unhalve((p00 + (p10 - p00) * ax) * (1 - ay) + (p01 + (p11 - p01) * ax) * ay);
}

#if GL_LANES
// The same blends on the four channels of a pixel at once: every lane does
// the scalar form's operations in its order, so each value is bit for bit
// that of the scalar form (and min/max keep a NaN as the compares do).
inline __m128 unhalve4(__m128 h)
{
    const __m128 v = _mm_mul_ps(h, _mm_set1_ps(2.0f));
    return _mm_max_ps(_mm_set1_ps(-FLT_MAX), _mm_min_ps(_mm_set1_ps(FLT_MAX), v));
}

inline __m128 mix4(__m128 a, __m128 b, __m128 t)
{
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 ha = _mm_mul_ps(half, a);
    return unhalve4(_mm_add_ps(ha, _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(half, b), ha), t)));
}

inline __m128 bilerp4(__m128 p00, __m128 p10, __m128 p01, __m128 p11, float ax, float ay)
{
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 vx = _mm_set1_ps(ax);
    p00 = _mm_mul_ps(p00, half);
    p10 = _mm_mul_ps(p10, half);
    p01 = _mm_mul_ps(p01, half);
    p11 = _mm_mul_ps(p11, half);
    const __m128 top = _mm_add_ps(p00, _mm_mul_ps(_mm_sub_ps(p10, p00), vx));
    const __m128 bot = _mm_add_ps(p01, _mm_mul_ps(_mm_sub_ps(p11, p01), vx));
    return unhalve4(
        _mm_add_ps(_mm_mul_ps(top, _mm_set1_ps(1 - ay)), _mm_mul_ps(bot, _mm_set1_ps(ay))));
}

// The two rows a bilinear read at row position fy looks at and its weight
// between them, placed as tap places them.
struct RowPair {
    const float *r0, *r1;
    float ay;
};

inline RowPair row_pair(const float *img, int h, long step, float fy)
{
    fy = clampf(fy, 0, (float)(h - 1));
    if (!(fy == fy))
        fy = 0;
    int y0 = (int)fy;
    int y1 = y0 + 1 == h ? y0 : y0 + 1;
    return RowPair{img + (long)y0 * step, img + (long)y1 * step, fy - y0};
}

// All four channels of a bilinear read at column position fx of a row pair.
inline __m128 pair_tap4(const RowPair &p, int w, float fx)
{
    fx = clampf(fx, 0, (float)(w - 1));
    if (!(fx == fx))
        fx = 0;
    int xa = (int)fx;
    int xb = xa + 1 == w ? xa : xa + 1;
    return bilerp4(_mm_loadu_ps(p.r0 + xa * 4), _mm_loadu_ps(p.r0 + xb * 4),
                   _mm_loadu_ps(p.r1 + xa * 4), _mm_loadu_ps(p.r1 + xb * 4), fx - xa, p.ay);
}

// Lane masks: channel k alone, and R, G, B.
inline __m128 lane_mask(int a, int b, int c, int d)
{
    return _mm_castsi128_ps(_mm_set_epi32(d ? -1 : 0, c ? -1 : 0, b ? -1 : 0, a ? -1 : 0));
}

// Lanes of a where the mask is set, of b elsewhere.
inline __m128 pick4(__m128 mask, __m128 a, __m128 b)
{
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}
#endif

inline float tap_at(const float *img, const Tap &t, int c)
{
    return bilerp(img[t.q00 + c], img[t.q10 + c], img[t.q01 + c], img[t.q11 + c], t.ax, t.ay);
}

inline float bil(const float *img, int w, int h, long step, float fx, float fy, int c)
{
    return tap_at(img, tap(w, h, step, fx, fy), c);
}

// All four channels of one bilinear tap.
inline void bil4(const float *img, int w, int h, long step, float fx, float fy, float *o)
{
    Tap t = tap(w, h, step, fx, fy);
    for (int c = 0; c < 4; ++c)
        o[c] = tap_at(img, t, c);
}

inline float luma3(float r, float g, float b)
{
    return 0.2126f * r + 0.7152f * g + 0.0722f * b;
}

void st_copyin(void *p, int from, int to)
{
    GlStageContext *c = static_cast<GlStageContext *>(p);
    for (int y = from; y < to; ++y)
        memcpy(c->dst + (long)y * c->w * 4, px(c->A, 0, y), sizeof(float) * 4 * c->w);
}

// -- datamosh
void st_lumdown(void *p, int from, int to)
{
    GlStageContext *c = static_cast<GlStageContext *>(p);
    int q = c->q;
    for (int y = from; y < to; ++y)
        for (int x = 0; x < c->lw; ++x) {
            float sum = 0;
            int n = 0;
            for (int j = 0; j < q; ++j) {
                int yy = y * q + j;
                if (yy >= c->h)
                    break;
                for (int i = 0; i < q; ++i) {
                    int xx = x * q + i;
                    if (xx >= c->w)
                        break;
                    const float *s = px(c->A, xx, yy);
                    sum += luma3(s[0], s[1], s[2]);
                    ++n;
                }
            }
            float v = n ? sum / n : 0;
            c->luma[0][(long)y * c->lw + x] = v / (1 + fabsf(v));
        }
}

void st_motion(void *p, int from, int to)
{
    GlStageContext *c = static_cast<GlStageContext *>(p);
    const float *cur = c->luma[0], *prev = c->luma[1];
    int lw = c->lw, lh = c->lh, bl = c->bl, R = c->radius;
    for (int b = from; b < to; ++b) {
        int bx = b % c->bw, by = b / c->bw;
        int x0 = bx * bl, y0 = by * bl;
        int x1 = x0 + bl < lw ? x0 + bl : lw, y1 = y0 + bl < lh ? y0 + bl : lh;
        float sad0 = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                sad0 += fabsf(cur[(long)y * lw + x] - prev[(long)y * lw + x]);
        float best = 1e30f;
        int vx = 0, vy = 0;
        for (int dy = -R; dy <= R; ++dy)
            for (int dx = -R; dx <= R; ++dx) {
                float cost = 0.002f * bl * bl * (float)(abs(dx) + abs(dy));
                int gave = 0;
                for (int y = y0; y < y1; ++y) {
                    if (!(cost < best)) {
                        gave = 1;
                        break;
                    }
                    int sy = clampi(y + dy, 0, lh - 1);
                    for (int x = x0; x < x1; ++x) {
                        int sx = clampi(x + dx, 0, lw - 1);
                        cost += fabsf(cur[(long)y * lw + x] - prev[(long)sy * lw + sx]);
                    }
                }
                if (!gave && cost < best) {
                    best = cost;
                    vx = dx;
                    vy = dy;
                }
            }
        if (best > 0.8f * sad0 || sad0 < 0.004f * bl * bl)
            vx = vy = 0;
        c->mvOut[b * 2] = (signed char)vx;
        c->mvOut[b * 2 + 1] = (signed char)vy;
    }
}

void st_median(void *p, int from, int to)
{
    GlStageContext *c = static_cast<GlStageContext *>(p);
    for (int b = from; b < to; ++b) {
        int bx = b % c->bw, by = b / c->bw;
        for (int comp = 0; comp < 2; ++comp) {
            int v[9], n = 0;
            for (int j = -1; j <= 1; ++j)
                for (int i = -1; i <= 1; ++i) {
                    int xx = clampi(bx + i, 0, c->bw - 1), yy = clampi(by + j, 0, c->bh - 1);
                    v[n++] = c->mv[(yy * c->bw + xx) * 2 + comp];
                }
            for (int i = 1; i < 9; ++i)
                for (int k = i; k > 0 && v[k - 1] > v[k]; --k) {
                    int t = v[k];
                    v[k] = v[k - 1];
                    v[k - 1] = t;
                }
            c->mvOut[b * 2 + comp] = (signed char)v[4];
        }
    }
}

void st_moshwarp(void *p, int from, int to)
{
    GlStageContext *c = static_cast<GlStageContext *>(p);
    int w = c->w, h = c->h, q = c->q, qb = c->q * c->bl;
    float qboost = (float)q * (float)c->s->moshBoost;
    float bleed = (float)c->s->moshBleed;
    for (int y = from; y < to; ++y)
        for (int x = 0; x < w; ++x) {
            int bx = clampi(x / qb, 0, c->bw - 1), by = clampi(y / qb, 0, c->bh - 1);
            int mx = c->mv[(by * c->bw + bx) * 2], my = c->mv[(by * c->bw + bx) * 2 + 1];
            int sx = clampi(x + (int)roundf((float)mx * qboost), 0, w - 1);
            int sy = clampi(y + (int)roundf((float)my * qboost), 0, h - 1);
            int ppx = clampi(x + mx * q, 0, w - 1), ppy = clampi(y + my * q, 0, h - 1);
            const float *acc = srow(c, sy) + (long)sx * 4;
            const float *nw = px(c->A, x, y);
            const float *od = px(c->B, ppx, ppy);
            float *o = c->dst + ((long)y * w + x) * 4;
            for (int k = 0; k < 3; ++k)
                o[k] = clampf(unhalve(0.5f * acc[k] + bleed * (0.5f * nw[k] - 0.5f * od[k])), 0, 64);
            o[3] = nw[3];
        }
}

void st_lerp(void *p, int from, int to)
{
    GlStageContext *c = static_cast<GlStageContext *>(p);
    for (int y = from; y < to; ++y)
        for (int x = 0; x < c->w; ++x) {
            const float *f = px(c->A, x, y);
            const float *a = srow(c, y) + (long)x * 4;
            float *o = c->dst + ((long)y * c->w + x) * 4;
            for (int k = 0; k < 4; ++k)
                o[k] = mixf(f[k], a[k], c->amt);
        }
}

// -- macroblocks
void macro_desc(GlStageContext *c, float prob, int *desc)
{
    for (int by = 0; by < c->mbh; ++by) {
        int counter = 0, type = -1, run = 0;
        for (int bx = 0; bx < c->mbw; ++bx) {
            int id = by * 4099 + bx;
            int *d = desc + (by * c->mbw + bx) * 2;
            if (counter <= 0) {
                if (rnd(c->layout, id, 21) >= prob) {
                    d[0] = -1;
                    d[1] = 0;
                    continue;
                }
                counter = 1 + (int)(powf(rnd(c->layout, id, 27), 1.5f) * c->mbw * 0.6f);
                type = (int)(rnd(c->layout, id, 22) * 4);
                run = id;
            }
            --counter;
            d[0] = type;
            d[1] = run;
        }
    }
}

void st_mavg(void *p, int from, int to)
{
    GlStageContext *c = static_cast<GlStageContext *>(p);
    float *avg = const_cast<float *>(c->mavg);
    int M = c->M;
    for (int b = from; b < to; ++b) {
        if (c->mdesc[b * 2] != 0)
            continue;
        int bx = b % c->mbw, by = b / c->mbw;
        // A sum that overflows (the largest floats) is taken again on values
        // scaled by 2^-20 and scaled back, saturated.
        float sum[3] = {0, 0, 0}, scale = 1;
        int n = 0;
        for (int pass = 0; pass < 2; pass++) {
            sum[0] = sum[1] = sum[2] = 0;
            n = 0;
            for (int y = by * M; y < by * M + M && y < c->h; y += 2)
                for (int x = bx * M; x < bx * M + M && x < c->w; x += 2) {
                    const float *s = srow(c, y) + (long)x * 4;
                    sum[0] += s[0] * scale;
                    sum[1] += s[1] * scale;
                    sum[2] += s[2] * scale;
                    ++n;
                }
            if (isfinite(sum[0]) && isfinite(sum[1]) && isfinite(sum[2]))
                break;
            scale = 1.0f / 1048576.0f;
        }
        if (n == 0)
            n = 1;
        float push = (rnd(c->layout, c->mdesc[b * 2 + 1], 23) - 0.5f) * 0.12f;
        const float back = 1 / scale;
        avg[b * 3 + 0] = clampf(sum[0] / n * (1 + push) * back, -FLT_MAX, FLT_MAX);
        avg[b * 3 + 1] = clampf(sum[1] / n * (1 - push) * back, -FLT_MAX, FLT_MAX);
        avg[b * 3 + 2] = clampf(sum[2] / n * (1 + push) * back, -FLT_MAX, FLT_MAX);
    }
}

// The pixels x of [x0, x1) of a row get R, G, B of pixel x - x0 of src
// (held on cells of step pixels from x0) with rotated channels, and the
// alpha of the picture row a.
inline void mapply_copy(const float *src, int step, int rot, const float *a, int x0, int x1,
                        float *o)
{
    for (int x = x0; x < x1; ++x) {
        const float *q = src + (long)(step == 1 ? x - x0 : (x - x0) / step * step) * 4;
        float *d = o + (long)x * 4;
        const float alpha = a[(long)x * 4 + 3];
        const float v0 = q[rot], v1 = q[(1 + rot) % 3], v2 = q[(2 + rot) % 3];
        d[0] = v0;
        d[1] = v1;
        d[2] = v2;
        d[3] = alpha;
    }
}

// Each row is applied block by block: a block's type, run and source row
// are the same for all of its pixels in the row.
void st_mapply(void *p, int from, int to)
{
    GlStageContext *c = static_cast<GlStageContext *>(p);
    int M = c->M, w = c->w, h = c->h;
    int Hm = M / 4 > 1 ? M / 4 : 1;
    for (int y = from; y < to; ++y) {
        const int by = y / M, y0 = by * M;
        const float *s = srow(c, y);
        float *o = c->dst + (long)y * w * 4;
        for (int bx = 0; bx * M < w; ++bx) {
            const int x0 = bx * M, x1 = x0 + M < w ? x0 + M : w;
            const int b = by * c->mbw + bx;
            const int type = c->mdesc[b * 2], run = c->mdesc[b * 2 + 1];
            if (type == 0) {
                float v[3];
                for (int k = 0; k < 3; ++k)
                    v[k] = fmaxf(c->mavg[b * 3 + k], 0.0f);
                for (int x = x0; x < x1; ++x) {
                    float *d = o + (long)x * 4;
                    const float alpha = s[(long)x * 4 + 3];
                    d[0] = v[0];
                    d[1] = v[1];
                    d[2] = v[2];
                    d[3] = alpha;
                }
            } else if (type == 1) {
                if (c->A.top) {
                    mapply_copy(px(c->A, x0, y), 1, 0, s, x0, x1, o);
                } else {
                    // the picture shifted by a block, wrapping at the frame edges
                    int off = rnd(c->layout, run, 24) < 0.5f ? -M : M;
                    for (int x = x0; x < x1; ++x)
                        mapply_copy(s + (long)wrapi(x + off, w) * 4, 1, 0, s, x, x + 1, o);
                }
            } else if (type == 2) {
                mapply_copy(srow(c, y0) + (long)x0 * 4, 1, 0, s, x0, x1, o);
            } else if (type == 3) {
                int sy = y0 + ((y - y0) / Hm) * Hm;
                int rot = rnd(c->layout, run, 26) < 0.5f ? 1 : 0;
                mapply_copy(srow(c, sy) + (long)x0 * 4, Hm, rot, s, x0, x1, o);
            } else {
                const float *q = s;
                int lo = by - 7 > 0 ? by - 7 : 0;
                for (int b2 = by - 1; b2 >= lo; --b2) {
                    const int *d2 = c->mdesc + (b2 * c->mbw + bx) * 2;
                    if (d2[0] != 2)
                        continue;
                    int len = (int)(M * (1 + rnd(c->layout, d2[1], 25) * 5));
                    int end = b2 * M + len < h ? b2 * M + len : h;
                    if (y < end) {
                        q = srow(c, b2 * M);
                        break;
                    }
                }
                mapply_copy(q + (long)x0 * 4, 1, 0, s, x0, x1, o);
            }
        }
    }
}

// -- pixel sort
struct KI {
    float k;
    int i;
};

int cmp_ki(const void *pa, const void *pb)
{
    const KI *a = static_cast<const KI *>(pa), *b = static_cast<const KI *>(pb);
    if (a->k < b->k)
        return -1;
    if (a->k > b->k)
        return 1;
    return a->i < b->i ? -1 : (a->i > b->i ? 1 : 0);
}

float sortkey(float r, float g, float b, int mode)
{
    if (mode == 0)
        return luma3(r, g, b);
    float mx = fmaxf(r, fmaxf(g, b)), mn = fminf(r, fminf(g, b));
    if (mode == 2)
        return mx <= 1e-6f ? 0.0f : (mx - mn) / mx;
    float d = mx - mn;
    if (d < 1e-6f)
        return 0;
    float hh;
    if (r == mx)
        hh = fmodf((g - b) / d + 6.0f, 6.0f);
    else if (g == mx)
        hh = (b - r) / d + 2.0f;
    else
        hh = (r - g) / d + 4.0f;
    return hh / 6.0f;
}

void st_sort(void *p, int from, int to)
{
    GlStageContext *c = static_cast<GlStageContext *>(p);
    const GlSettings *s = c->s;
    int vertical = s->sortDirection == 2 || s->sortDirection == 3;
    int reversed = s->sortDirection == 1 || s->sortDirection == 3;
    int n = vertical ? c->h : c->w;
    float lo = (float)s->sortLow;
    float hi = s->sortHigh >= 0.999 ? 1e30f : (float)s->sortHigh;
    int R = (int)fmaxf((float)n * clampf(c->amt * (float)s->sortLength, 0, 1), 2.0f);
    float *lum = static_cast<float *>(malloc(sizeof(float) * n));
    float *line = static_cast<float *>(malloc(sizeof(float) * 4 * n));
    KI *ki = static_cast<KI *>(malloc(sizeof(KI) * n));
    if (!lum || !line || !ki) {
        free(lum);
        free(line);
        free(ki);
        return;
    }
    long stepL = vertical ? 4 : (long)c->w * 4;   // between lines of the destination
    long stepP = vertical ? (long)c->w * 4 : 4;   // along a line of the destination
    long srcL = vertical ? 4 : c->sstep;          // the same in the source
    long srcP = vertical ? c->sstep : 4;
    for (int L = from; L < to; ++L) {
        const float *src = c->src + L * srcL;
        float *dst = c->dst + L * stepL;
        for (int i = 0; i < n; ++i) {
            memcpy(line + i * 4, src + i * srcP, sizeof(float) * 4);
            lum[i] = luma3(line[i * 4], line[i * 4 + 1], line[i * 4 + 2]);
        }
        int j = 0;
        while (j < n) {
            if (!(lum[j] >= lo && lum[j] <= hi)) {
                ++j;
                continue;
            }
            int a0 = j;
            int cap = (int)((rnd(c->layout, L, 7u * (uint32_t)a0 + 31u) * 0.65f + 0.35f) * R);
            if (cap < 2)
                cap = 2;
            int len = 0;
            while (j < n && lum[j] >= lo && lum[j] <= hi && len < cap) {
                ++j;
                ++len;
            }
            if (len < 2)
                continue;
            for (int i = 0; i < len; ++i) {
                const float *q = line + (a0 + i) * 4;
                ki[i].k = sortkey(q[0], q[1], q[2], s->sortKey);
                ki[i].i = a0 + i;
            }
            qsort(ki, len, sizeof(KI), cmp_ki);
            for (int i = 0; i < len; ++i) {
                const float *q = line + ki[reversed ? len - 1 - i : i].i * 4;
                float *o = dst + (long)(a0 + i) * stepP;
                o[0] = q[0];
                o[1] = q[1];
                o[2] = q[2];
            }
        }
    }
    free(lum);
    free(line);
    free(ki);
}

// -- geometric stages
// The source pixel that the slice tears put at (x, y).
inline const float *torn(const GlStageContext *c, int x, int y)
{
    const float *s = srow(c, y);
    if (!c->tear)
        return s + (long)x * 4;
    int sh = (int)roundf(c->tear[y]);
    return s + (long)(sh == 0 ? x : wrapi(x - sh, c->w)) * 4;
}

// Slice tears and displaced blocks in one pass: each row is torn (or copied),
// then every block that covers it, in list order, overwrites its span with
// pixels of the torn picture, so a later block wins where blocks overlap.
inline void tearblock_row(const GlStageContext *c, int y, float *o)
{
    int w = c->w, h = c->h;
    {
        const float *s = srow(c, y);
        int sh = c->tear ? (int)roundf(c->tear[y]) : 0;
        if (sh == 0) {
            memcpy(o, s, sizeof(float) * 4 * w);
        } else {
            for (int x = 0; x < w; ++x)
                memcpy(o + x * 4, s + wrapi(x - sh, w) * 4, sizeof(float) * 4);
        }
        for (int j = 0; j < c->nblocks; ++j) {
            const GlBlock &b = c->blocks[j];
            if (y < b.y0 || y >= b.y0 + b.bh)
                continue;
            int xe = b.x0 + b.bw < w ? b.x0 + b.bw : w;
            int sy = clampi(y + b.oy, 0, h - 1);
            for (int x = b.x0; x < xe; ++x) {
                const float *q = torn(c, wrapi(x + b.ox, w), sy);
                float *d = o + (long)x * 4;
                for (int k = 0; k < 3; ++k) {
                    float v = q[(k + b.rot) % 3];
                    d[k] = b.inv ? fmaxf(0.0f, 1 - v) : v;
                }
            }
        }
    }
}

void st_tearblock(void *p, int from, int to)
{
    GlStageContext *c = static_cast<GlStageContext *>(p);
    for (int y = from; y < to; ++y)
        tearblock_row(c, y, c->dst + (long)y * c->w * 4);
}

void st_mirror(void *p, int from, int to)
{
    GlStageContext *c = static_cast<GlStageContext *>(p);
    int w = c->w, h = c->h, mode = c->s->mirrorMode;
    for (int y = from; y < to; ++y) {
        int sy = ((mode == 1 || mode == 2) && y >= h / 2) ? h - 1 - y : y;
        int flag = c->rows[y] != 0.0f;
        for (int x = 0; x < w; ++x) {
            int sx = (flag || ((mode == 0 || mode == 2) && x >= w / 2)) ? w - 1 - x : x;
            memcpy(c->dst + ((long)y * w + x) * 4, srow(c, sy) + (long)sx * 4, sizeof(float) * 4);
        }
    }
}

// Scanline jitter of row y, columns [x0, x1), into o (RGBA).  The
// bilinear read of the picture at (x - offset, y) looks at row y and the
// row below it (the last row repeats), given as r0 and r1.
inline void jitter_rows(const GlStageContext *c, const float *r0, const float *r1, int y, int x0,
                        int x1, float *o)
{
    int w = c->w, h = c->h;
    float off = c->rows[y];
    float fy = clampf((float)y, 0, (float)(h - 1));
    float ay = fy - (float)(int)fy;
#if GL_LANES
    const RowPair pair = {r0, r1, ay};
    for (int x = x0; x < x1; ++x)
        _mm_storeu_ps(o + (long)(x - x0) * 4, pair_tap4(pair, w, (float)x - off));
#else
    for (int x = x0; x < x1; ++x) {
        float fx = clampf((float)x - off, 0, (float)(w - 1));
        if (!(fx == fx))
            fx = 0;
        int xa = (int)fx;
        int xb = xa + 1 == w ? xa : xa + 1;
        float ax = fx - xa;
        float *d = o + (long)(x - x0) * 4;
        for (int k = 0; k < 4; ++k) {
            d[k] = bilerp(r0[xa * 4 + k], r0[xb * 4 + k], r1[xa * 4 + k], r1[xb * 4 + k], ax, ay);
        }
    }
#endif
}

// The row below y that a jitter read of row y uses.
inline int jitter_next(int y, int h)
{
    return y + 1 == h ? y : y + 1;
}

inline void jitter_span(const GlStageContext *c, int y, int x0, int x1, float *o)
{
    jitter_rows(c, srow(c, y), srow(c, jitter_next(y, c->h)), y, x0, x1, o);
}

// RGB split of row y, columns [x0, x1), into o (RGBA).
inline void rgb_span(const GlStageContext *c, int y, int x0, int x1, float *o)
{
    float dx = c->rows[y * 2], dy = c->rows[y * 2 + 1];
    const float *row = srow(c, y);
#if GL_LANES
    // the rows of both reads are the same for the whole row
    const __m128 red = lane_mask(1, 0, 0, 0), blue = lane_mask(0, 0, 1, 0);
    const RowPair pr = row_pair(c->src, c->h, c->sstep, y + dy);
    const RowPair pb = row_pair(c->src, c->h, c->sstep, y - dy);
#endif
    for (int x = x0; x < x1; ++x) {
        const float *s = row + (long)x * 4;
        float *d = o + (long)(x - x0) * 4;
#if GL_LANES
        const __m128 r = pair_tap4(pr, c->w, x + dx), b = pair_tap4(pb, c->w, x - dx);
        _mm_storeu_ps(d, pick4(red, r, pick4(blue, b, _mm_loadu_ps(s))));
#else
        d[0] = bil(c->src, c->w, c->h, c->sstep, x + dx, y + dy, 0);
        d[1] = s[1];
        d[2] = bil(c->src, c->w, c->h, c->sstep, x - dx, y - dy, 2);
        d[3] = s[3];
#endif
    }
}

// Scanline jitter.  With c->tbInline the slice tears and displaced blocks
// are made here too: the rows of their picture that jitter reads (a row and
// the one below it) are made into a two-row window as the band walks down,
// instead of being stored as a picture of their own.
void st_jitter(void *p, int from, int to)
{
    GlStageContext *c = static_cast<GlStageContext *>(p);
    const int w = c->w, h = c->h;
    if (!c->tbInline) {
        for (int y = from; y < to; ++y)
            jitter_span(c, y, 0, w, c->dst + (long)y * w * 4);
        return;
    }
    float *win = static_cast<float *>(malloc(sizeof(float) * 8 * (size_t)w));
    if (!win) {
        __atomic_store_n(&c->tbFailed, 1, __ATOMIC_RELAXED);
        return;
    }
    int held[2] = {-1, -1};  // row held by each slot; row r lives in slot r & 1
    auto row = [&](int r) {
        float *b = win + (long)(r & 1) * w * 4;
        if (held[r & 1] != r) {
            tearblock_row(c, r, b);
            held[r & 1] = r;
        }
        return (const float *)b;
    };
    for (int y = from; y < to; ++y) {
        const float *r0 = row(y);
        const float *r1 = row(jitter_next(y, h));
        jitter_rows(c, r0, r1, y, 0, w, c->dst + (long)y * w * 4);
    }
    free(win);
}

void st_rgb(void *p, int from, int to)
{
    GlStageContext *c = static_cast<GlStageContext *>(p);
    for (int y = from; y < to; ++y)
        rgb_span(c, y, 0, c->w, c->dst + (long)y * c->w * 4);
}

// -- tonal stages and the final mix, in one pass
//
// Digital noise and bit crush read the picture along its row, posterize
// changes their result in place and the final mix blends that with the
// current Source frame pixel by pixel; so the row is carried through them in
// short spans on the stack and only the destination is written.  The last
// resampling stage (RGB split, else scanline jitter) is evaluated in the
// same spans instead of being stored as a picture of its own.

// Which stage the final pass evaluates first (c->head).
enum { kHeadNone = 0, kHeadJitter = 1, kHeadRgb = 2 };

// The noise draws of one row of noise cells (cell row cy, cells [0, n)):
// per cell the three channel draws and the brightness draw side by side
// (dead-pixel draws for a dead cell), and whether the cell is dead.  The
// rows of a cell share them, so they are drawn once for all of its rows.
struct NoiseCells {
    int cy;  // the cell row held (-1: none)
    int n;
    float *draw;           // 4 per cell
    unsigned char *dead;   // 1 per cell
};

#if GL_LANES
// Lanes of 32-bit products (the low halves), as the scalar multiply wraps.
inline __m128i mul32(__m128i a, __m128i b)
{
    const __m128i even = _mm_mul_epu32(a, b);
    const __m128i odd = _mm_mul_epu32(_mm_srli_si128(a, 4), _mm_srli_si128(b, 4));
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                              _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

inline __m128i hmix4(__m128i x)
{
    x = _mm_xor_si128(x, _mm_srli_epi32(x, 16));
    x = mul32(x, _mm_set1_epi32((int)0x7feb352du));
    x = _mm_xor_si128(x, _mm_srli_epi32(x, 15));
    x = mul32(x, _mm_set1_epi32((int)0x846ca68bu));
    return _mm_xor_si128(x, _mm_srli_epi32(x, 16));
}

// rnd(a, b + lane, ch) of four neighbouring b at once.
inline __m128 rnd4(uint32_t a, uint32_t b, uint32_t ch)
{
    const __m128i ids = _mm_add_epi32(_mm_set1_epi32((int)b), _mm_set_epi32(3, 2, 1, 0));
    const __m128i in = _mm_add_epi32(ids, _mm_set1_epi32((int)(0x85EBCA77u * ch + 0x632BE5ABu)));
    const __m128i h = hmix4(_mm_xor_si128(_mm_set1_epi32((int)(a * 0x9E3779B1u)), hmix4(in)));
    return _mm_mul_ps(_mm_cvtepi32_ps(_mm_srli_epi32(h, 8)), _mm_set1_ps(1.0f / 16777216.0f));
}
#endif

// The draws of cells [from, to) of cell row cy; cell cx goes to entry
// cx - from of the arrays.
void noise_fill(const GlStageContext *c, int cy, int from, int to, float *draw,
                unsigned char *dead)
{
    const float kn = c->kn, chance = 0.03f * kn;
    const uint32_t fs = c->fseed, base = (uint32_t)cy * 65537u;
    int cx = from;
#if GL_LANES
    for (; cx + 4 <= to; cx += 4) {
        const uint32_t id = base + (uint32_t)cx;
        const __m128 half = _mm_set1_ps(0.5f), k = _mm_set1_ps(kn);
        const int hits = _mm_movemask_ps(_mm_cmplt_ps(rnd4(fs, id, 91), _mm_set1_ps(chance)));
        const __m128 nb =
            _mm_mul_ps(_mm_mul_ps(_mm_sub_ps(rnd4(fs, id, 97), half), _mm_set1_ps(0.2f)), k);
        __m128 d[3];
        for (int ch = 0; ch < 3; ++ch)
            d[ch] = _mm_mul_ps(
                _mm_mul_ps(_mm_sub_ps(rnd4(fs, id, 98 + ch), half), _mm_set1_ps(0.12f)), k);
        // cell by cell: (R, G, B, brightness)
        __m128 r = d[0], g = d[1], b = d[2], q = nb;
        _MM_TRANSPOSE4_PS(r, g, b, q);
        float *e = draw + (long)(cx - from) * 4;
        _mm_storeu_ps(e, r);
        _mm_storeu_ps(e + 4, g);
        _mm_storeu_ps(e + 8, b);
        _mm_storeu_ps(e + 12, q);
        for (int i = 0; i < 4; ++i) {
            dead[cx - from + i] = (unsigned char)((hits >> i) & 1);
            if ((hits >> i) & 1)
                for (int ch = 0; ch < 3; ++ch)
                    e[i * 4 + ch] = rnd(fs, id + (uint32_t)i, 92 + ch);
        }
    }
#endif
    for (; cx < to; ++cx) {
        const uint32_t id = base + (uint32_t)cx;
        float *d = draw + (long)(cx - from) * 4;
        dead[cx - from] = rnd(fs, id, 91) < chance;
        if (dead[cx - from]) {
            for (int k = 0; k < 3; ++k)
                d[k] = rnd(fs, id, 92 + k);
            d[3] = 0;
        } else {
            d[3] = (rnd(fs, id, 97) - 0.5f) * 0.2f * kn;
            for (int k = 0; k < 3; ++k)
                d[k] = (rnd(fs, id, 98 + k) - 0.5f) * 0.12f * kn;
        }
    }
}

// Digital noise and bit crush of row y, columns [x0, x1), into o (RGBA).
// The picture's pixels of that row are read from in, whose first pixel is
// column inX0; the noise draws of the row's cells are in cells (whose first
// cell is the cell of column x0 when cells->n is 0).
void digital_span(const GlStageContext *c, int y, int x0, int x1, const float *in, int inX0,
                  const NoiseCells *cells, float *o)
{
    float kn = c->kn, kc = c->kc;
    int cell = (int)fmaxf(roundf(2 * c->scale), 1);
    int hold = (int)roundf(3 * kc * c->scale) + 1;
    float levels = exp2f(8 - 6.5f * kc);
    uint32_t fs = c->fseed;
    int drop = 0;
    float vdrop = 0;
    if (kn > 0) {
        int band = y / (2 * cell);
        if (rnd(fs, band, 95) < 0.015f * kn) {
            drop = 1;
            vdrop = rnd(fs, band, 96) < 0.5f ? 0.0f : 1.0f;
        }
    }
    const int cell0 = cells->n ? 0 : x0 / cell;
#if GL_LANES
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), half = _mm_set1_ps(0.5f);
    const __m128 vd = _mm_set1_ps(vdrop), pull = _mm_set1_ps(0.7f);
    const __m128 rgb = lane_mask(1, 1, 1, 0);
#endif
    for (int x = x0; x < x1; ++x) {
        int sx = kc > 0 ? x - (x % hold) : x;
        const float *s = in + (long)(sx - inX0) * 4;
        float *d = o + (long)(x - x0) * 4;
#if GL_LANES
        const __m128 sv = _mm_loadu_ps(s);
        __m128 v = sv;
        if (kn > 0) {
            const int cx = x / cell - cell0;
            const __m128 dr = _mm_loadu_ps(cells->draw + (long)cx * 4);
            // max(v, 1) and max(sum, 0) give 1 and 0 for a NaN, as fmaxf does
            if (cells->dead[cx])
                v = _mm_andnot_ps(_mm_cmplt_ps(dr, half), _mm_max_ps(v, one));
            else
                v = _mm_max_ps(
                    _mm_add_ps(_mm_add_ps(v, _mm_shuffle_ps(dr, dr, _MM_SHUFFLE(3, 3, 3, 3))), dr),
                    zero);
            if (drop)
                v = _mm_add_ps(v, _mm_mul_ps(_mm_sub_ps(vd, v), pull));
        }
        _mm_storeu_ps(d, pick4(rgb, v, sv));
#else
        float v[3] = {s[0], s[1], s[2]};
        if (kn > 0) {
            const float *dr = cells->draw + (long)(x / cell - cell0) * 4;
            if (cells->dead[x / cell - cell0]) {
                for (int k = 0; k < 3; ++k)
                    v[k] = dr[k] < 0.5f ? 0.0f : fmaxf(1.0f, v[k]);
            } else {
                for (int k = 0; k < 3; ++k)
                    v[k] = fmaxf(0.0f, v[k] + dr[3] + dr[k]);
            }
            if (drop)
                for (int k = 0; k < 3; ++k)
                    v[k] = v[k] + (vdrop - v[k]) * 0.7f;
        }
        d[0] = v[0];
        d[1] = v[1];
        d[2] = v[2];
        d[3] = s[3];
#endif
        // A value too large for the levels is kept as it is.
        if (kc > 0)
            for (int k = 0; k < 3; ++k) {
                const float q = floorf(d[k] * levels + 0.5f) / levels;
                if (isfinite(q))
                    d[k] = q;
            }
    }
}

// Posterize of n RGBA pixels in place (alpha untouched).
void poster_span(const GlStageContext *c, float *o, int n)
{
    float L = (float)(clampi(c->s->posterLevels, 2, 64) - 1);
    float kp = c->kp;
    for (int x = 0; x < n; ++x) {
        float *d = o + (long)x * 4;
        for (int k = 0; k < 3; ++k) {
            float v = d[k];
            float q = floorf(clampf(v, 0, 1) * L + 0.5f) / L + (v > 1 ? v - 1 : 0);
            d[k] = v + (q - v) * kp;
        }
    }
}

// The glitch picture g (RGBA, columns [x0, x1) of row y) mixed with the
// current Source frame into the destination row.
void final_span(const GlStageContext *c, int y, int x0, int x1, const float *g)
{
    float m = clampf((float)c->s->mix, 0, 1);
    int mask = c->s->view == 1;
    float *o = c->out + (long)y * c->outStep;
#if GL_LANES
    const __m128 rgb = lane_mask(1, 1, 1, 0);
#endif
    for (int x = x0; x < x1; ++x) {
        const float *s = px(c->cur, x, y);
        const float *q = g + (long)(x - x0) * 4;
        float r[4];
#if GL_LANES
        const __m128 sv = _mm_loadu_ps(s), rv = mix4(sv, _mm_loadu_ps(q), _mm_set1_ps(m));
        if (!mask) {
            _mm_storeu_ps(o + x * 4, pick4(rgb, rv, sv));
            continue;
        }
        _mm_storeu_ps(r, rv);
#else
        for (int k = 0; k < 3; ++k)
            r[k] = mixf(s[k], q[k], m);
#endif
        if (mask) {
            float d = fmaxf(fmaxf(fabsf(r[0] - s[0]), fabsf(r[1] - s[1])), fabsf(r[2] - s[2]));
            float v = clampf(3 * d, 0, 1);
            r[0] = r[1] = r[2] = v;
        }
        o[x * 4 + 0] = r[0];
        o[x * 4 + 1] = r[1];
        o[x * 4 + 2] = r[2];
        o[x * 4 + 3] = s[3];
    }
}

constexpr int kSpan = 256;

// Columns a span of the final pass covers: a whole number of bit-crush hold
// cells, so that every held sample lies in the span itself.
int tail_span(const GlStageContext *c)
{
    int hold = c->kc > 0 ? (int)roundf(3 * c->kc * c->scale) + 1 : 1;
    return hold <= kSpan ? kSpan / hold * hold : 0;
}

void st_tail(void *p, int from, int to)
{
    GlStageContext *c = static_cast<GlStageContext *>(p);
    const bool digital = c->kn > 0 || c->kc > 0, poster = c->kp > 0;
    const int len = tail_span(c);
    float head[kSpan * 4], span[kSpan * 4];
    // The noise draws of a whole row of cells, kept for the cell's rows;
    // without memory for them each span draws its own cells.
    const int cell = (int)fmaxf(roundf(2 * c->scale), 1);
    float spanDraw[(kSpan + 1) * 4];
    unsigned char spanDead[kSpan + 1];
    NoiseCells cells = {-1, 0, nullptr, nullptr};
    if (c->kn > 0) {
        const int n = (c->w - 1) / cell + 1;
        cells.draw = static_cast<float *>(malloc(sizeof(float) * 4 * (size_t)n + (size_t)n));
        if (cells.draw) {
            cells.n = n;
            cells.dead = reinterpret_cast<unsigned char *>(cells.draw + (long)n * 4);
        }
    }
    for (int y = from; y < to; ++y) {
        const float *row = srow(c, y);
        if (cells.n && y / cell != cells.cy) {
            cells.cy = y / cell;
            noise_fill(c, cells.cy, 0, cells.n, cells.draw, cells.dead);
        }
        for (int x0 = 0; x0 < c->w; x0 += len) {
            int x1 = x0 + len < c->w ? x0 + len : c->w;
            const float *g = row + (long)x0 * 4;
            if (c->head == kHeadRgb) {
                rgb_span(c, y, x0, x1, head);
                g = head;
            } else if (c->head == kHeadJitter) {
                jitter_span(c, y, x0, x1, head);
                g = head;
            }
            if (digital) {
                NoiseCells own = {y / cell, 0, spanDraw, spanDead};
                if (c->kn > 0 && !cells.n)
                    noise_fill(c, y / cell, x0 / cell, (x1 - 1) / cell + 1, spanDraw, spanDead);
                digital_span(c, y, x0, x1, g, x0, cells.n ? &cells : &own, span);
                g = span;
            } else if (poster) {
                memcpy(span, g, sizeof(float) * 4 * (size_t)(x1 - x0));
                g = span;
            }
            if (poster)
                poster_span(c, span, x1 - x0);
            final_span(c, y, x0, x1, g);
        }
    }
    free(cells.draw);
}

// Rows of the source picture into the destination work picture.
void st_copyrows(void *p, int from, int to)
{
    GlStageContext *c = static_cast<GlStageContext *>(p);
    for (int y = from; y < to; ++y)
        memcpy(c->dst + (long)y * c->w * 4, srow(c, y), sizeof(float) * 4 * c->w);
}

}  // namespace

// ---- table builders -----------------------------------------------------------------------

void gl_rows_tear(const GlSettings *s, uint32_t ls, int w, int h, float *table, float amt)
{
    int N = clampi(s->tearCount, 1, 128);
    float pch = clampf(1.2f * amt, 0, 1);
    float g = fminf(amt, 1.5f);
    for (int i = 0; i < N; ++i) {
        if (!(rnd(ls, i, 51) < pch))
            continue;
        int y0 = (int)(rnd(ls, i, 52) * h);
        float r53 = rnd(ls, i, 53);
        int height = (int)((r53 * r53 * 0.1f + 0.004f) * h * (0.5f * g + 0.5f));
        int end = y0 + height + 1 < h ? y0 + height + 1 : h;
        if (end <= y0)
            continue;
        float shift = (rnd(ls, i, 54) * 2 - 1) * (float)s->tearShift * w * g;
        for (int y = y0; y < end; ++y)
            table[y] += shift;
    }
}

int gl_block_list(const GlSettings *s, uint32_t ls, int w, int h, GlBlock *list, float amt)
{
    int n = (int)(fminf(amt, 2) * 14 + 0.5f);
    if (n > 32)
        n = 32;
    if (n <= 0)
        return 0;
    float bs = (float)s->blockSize;
    for (int j = 0; j < n; ++j) {
        GlBlock &b = list[j];
        b.x0 = (int)(rnd(ls, j, 43) * w);
        b.y0 = (int)(rnd(ls, j, 44) * h);
        b.bw = (int)((rnd(ls, j, 41) * 0.3f + 0.04f) * w * bs) + 2;
        b.bh = (int)((rnd(ls, j, 42) * 0.07f + 0.01f) * h * bs) + 2;
        b.ox = (int)((rnd(ls, j, 45) * 2 - 1) * 0.2f * w);
        b.oy = (int)((rnd(ls, j, 46) * 2 - 1) * 0.05f * h);
        float r = rnd(ls, j, 47);
        b.rot = r < 0.12f ? 2 : (r < 0.25f ? 1 : 0);
        b.inv = (r >= 0.25f && r < 0.33f) ? 1 : 0;
    }
    return n;
}

void gl_rows_mirror(const GlSettings *s, uint32_t ls, int h, float *table, float amt)
{
    int S = clampi(s->mirrorSlices, 1, 64);
    for (int y = 0; y < h; ++y) {
        float f = 0;
        if (s->mirrorMode == 3) {
            int band = (int)((int64_t)y * S / h);
            f = rnd(ls, band, 62) < 0.65f * amt ? 1.0f : 0.0f;
        }
        table[y] = f;
    }
}

void gl_rows_jitter(const GlSettings *s, uint32_t ls, int w, int h, float *table, float amt)
{
    float A = w * amt * 0.012f;
    float phase = rnd(ls, 3, 73) * 6.2831855f;
    float wave = (float)s->jitterWave;
    for (int y = 0; y < h; ++y) {
        float m = rnd(ls, (int64_t)y * 16 / h, 72) < 0.45f ? 1.0f : 0.15f;
        float noise = rnd(ls, y / 2, 71) * 2 - 1;
        table[y] = (noise * m + sinf(y * 18.849556f / h + phase) * wave) * A;
    }
}

void gl_rows_rgb(const GlSettings *s, uint32_t ls, int w, int h, float *table, float amt)
{
    float th = (float)(s->rgbAngle * 3.14159265 / 180.0);
    float f = w * amt * 0.012f;
    float var = (float)s->rgbVariation;
    float ct = cosf(th), sn = sinf(th);
    for (int y = 0; y < h; ++y) {
        float d = ((rnd(ls, (int64_t)y * 24 / h, 81) * 2 - 1) * var * 1.5f + 1) * f;
        table[y * 2] = d * ct;
        table[y * 2 + 1] = d * sn;
    }
}

// ---- the pipeline ----------------------------------------------------------------------------

int gl_render(const GlSettings *s, const GlFrame *frames, int count, int w, int h, float *out,
              double t, double fps, long outStep)
{
    if (!s || !frames || count <= 0 || w <= 0 || h <= 0 || !out || !frames[0].top)
        return -1;
    if (fps <= 0)
        fps = 24;
    int cnt = 1;
    while (cnt < count && frames[cnt].top)
        ++cnt;
    int64_t hit = 0;
    double env = gl_envelope(s, &hit, t, fps);
    float level = (float)(env * s->intensity);
    if (level <= 1e-4f || s->mix <= 0) {
        for (int y = 0; y < h; ++y) {
            const float *src = frames[0].top + (long)y * frames[0].step;
            float *o = out + (long)y * outStep;
            if (s->view == 1) {
                for (int x = 0; x < w; ++x) {
                    o[x * 4] = o[x * 4 + 1] = o[x * 4 + 2] = 0;
                    o[x * 4 + 3] = src[x * 4 + 3];
                }
            } else {
                memmove(o, src, sizeof(float) * 4 * w);
            }
        }
        return 0;
    }
    size_t bytes = sizeof(float) * 4 * (size_t)w * (size_t)h;
    // The two work pictures are kept between frames (no page faults).
    float *P0 = static_cast<float *>(nr_block_take(bytes));
    float *P1 = static_cast<float *>(nr_block_take(bytes));
    if (!P0 || !P1) {
        nr_block_give(P0, bytes);
        nr_block_give(P1, bytes);
        return -1;
    }
    GlSeeds sd;
    gl_seeds(s, hit, t, w, h, &sd);
    GlStageContext c;
    memset(&c, 0, sizeof c);
    c.s = s;
    c.w = w;
    c.h = h;
    c.scale = sd.scale;
    c.layout = sd.layout;
    c.fseed = sd.frame;
    c.E = sd.E;
    c.cur = frames[0];
    const long packed = 4L * w;
    // The current picture: the held frame itself until the first stage has
    // written a work picture (no copy-in pass), then one of P0 and P1.
    const float *cur = nullptr;
    long curStep = packed;
    // The work picture that does not hold the current picture.
    auto spare = [&]() { return cur == P0 ? P1 : P0; };
    // One stage from the current picture into the spare one, which becomes
    // the current picture.
    auto run = [&](GlRangeFn fn, int n) {
        float *d = spare();
        c.src = cur;
        c.sstep = curStep;
        c.dst = d;
        pfor(n, fn, &c);
        cur = d;
        curStep = packed;
    };
    const uint32_t ls = sd.layout;

    // Stutter: hold an earlier frame on the frame grid.
    int held = 0;
    if (s->stutterAmount > 0 && fminf(1.0f, (float)s->stutterAmount * level) > rnd(ls, 1, 11)) {
        int N = clampi(s->stutterStep, 2, 8);
        int k = (int)(((sd.E % N) + N) % N);
        for (int cc = k; cc >= 1; --cc)
            if (cc < cnt && fr(frames, cnt, cc, w, h)) {
                held = cc;
                break;
            }
    }
    cur = frames[held].top;
    curStep = frames[held].step;

    // Datamosh.
    if (s->moshAmount > 0) {
        float amt = clampf((float)s->moshAmount * level, 0, 1);
        int D = clampi(s->moshFrames, 1, 12), d = 0;
        for (int k = D; k >= 1; --k)
            if (held + k < cnt && fr(frames, cnt, held + k, w, h)) {
                d = k;
                break;
            }
        if (d > 0 && amt > 0) {
            int q = (int)fmaxf(roundf(4 * sd.scale), 1);
            int lw = w / q > 1 ? w / q : 1, lh = h / q > 1 ? h / q : 1;
            int bl = (int)fmaxf(roundf((float)s->moshBlock * sd.scale / q), 2);
            int bw = (lw + bl - 1) / bl, bh = (lh + bl - 1) / bl;
            float *la = static_cast<float *>(malloc(sizeof(float) * lw * lh));
            float *lb = static_cast<float *>(malloc(sizeof(float) * lw * lh));
            signed char *mv = static_cast<signed char *>(malloc((size_t)bw * bh * 2));
            signed char *mv2 = static_cast<signed char *>(malloc((size_t)bw * bh * 2));
            if (la && lb && mv) {
                c.q = q;
                c.lw = lw;
                c.lh = lh;
                c.bl = bl;
                c.bw = bw;
                c.bh = bh;
                c.radius = 6;
                // The accumulator starts as the oldest frame; the held frame
                // is read from its host image, so both work pictures are free.
                float *acc = P0, *other = P1;
                c.A = frames[held + d];
                c.dst = acc;
                pfor(h, st_copyin, &c);
                c.luma[0] = la;
                c.luma[1] = lb;
                pfor(lh, st_lumdown, &c);
                for (int k = d; k >= 1; --k) {
                    float *tl = c.luma[0];
                    c.luma[0] = c.luma[1];
                    c.luma[1] = tl;
                    c.A = frames[held + k - 1];
                    pfor(lh, st_lumdown, &c);
                    c.mvOut = mv;
                    pfor(bw * bh, st_motion, &c);
                    if (mv2) {
                        c.mv = mv;
                        c.mvOut = mv2;
                        pfor(bw * bh, st_median, &c);
                        memcpy(mv, mv2, (size_t)bw * bh * 2);
                    }
                    c.mv = mv;
                    c.A = frames[held + k - 1];
                    c.B = frames[held + k];
                    c.src = acc;
                    c.sstep = packed;
                    c.dst = other;
                    pfor(h, st_moshwarp, &c);
                    float *tp = acc;
                    acc = other;
                    other = tp;
                }
                c.A = frames[held];
                c.amt = amt;
                c.src = acc;
                c.sstep = packed;
                c.dst = other;
                pfor(h, st_lerp, &c);
                cur = other;
                curStep = packed;
                memset(&c.B, 0, sizeof c.B);
                c.mv = nullptr;
                c.mvOut = nullptr;
            }
            free(la);
            free(lb);
            free(mv);
            free(mv2);
        }
    }

    // Macroblocks.
    float m = (float)s->macroAmount * level;
    if (m > 0) {
        GlFrame stale = {nullptr, 0};
        if (held + 2 < cnt && fr(frames, cnt, held + 2, w, h))
            stale = frames[held + 2];
        else if (held + 1 < cnt && fr(frames, cnt, held + 1, w, h))
            stale = frames[held + 1];
        int M = (int)fmaxf(roundf((float)s->macroSize * sd.scale), 4);
        int bw = (w + M - 1) / M, bh = (h + M - 1) / M;
        int *desc = static_cast<int *>(malloc(sizeof(int) * 2 * bw * bh));
        float *avg = static_cast<float *>(calloc((size_t)bw * bh * 3, sizeof(float)));
        if (desc && avg) {
            c.M = M;
            c.mbw = bw;
            c.mbh = bh;
            macro_desc(&c, fminf(0.5f, 0.06f * m), desc);
            c.mdesc = desc;
            c.mavg = avg;
            c.src = cur;
            c.sstep = curStep;
            pfor(bw * bh, st_mavg, &c);
            c.A = stale;
            run(st_mapply, h);
            c.mdesc = nullptr;
            c.mavg = nullptr;
        }
        free(desc);
        free(avg);
    }

    // Pixel sort: the runs it sorts are written over a copy of the picture.
    float sa = (float)s->sortAmount * level;
    if (sa > 0) {
        int vertical = s->sortDirection == 2 || s->sortDirection == 3;
        c.src = cur;
        c.sstep = curStep;
        c.dst = spare();
        pfor(h, st_copyrows, &c);
        c.amt = sa;
        run(st_sort, vertical ? w : h);
    }

    // Slice tears and displaced blocks, in one pass.
    float ta = (float)s->tearAmount * level;
    float *tear = nullptr;
    if (ta > 0) {
        tear = static_cast<float *>(calloc((size_t)h, sizeof(float)));
        if (tear)
            gl_rows_tear(s, ls, w, h, tear, ta);
    }
    GlBlock blocks[32];
    int nblocks = 0;
    float ba = (float)s->blockAmount * level;
    if (ba > 0)
        nblocks = gl_block_list(s, ls, w, h, blocks, ba);
    c.tear = tear;
    c.blocks = blocks;
    c.nblocks = nblocks;
    // Digital noise and bit crush, posterize and the final mix go into the
    // destination in one pass, which also evaluates the last of the
    // scanline jitter and the RGB split that runs.
    c.kn = clampf((float)s->noiseAmount * level, 0, 2);
    c.kc = clampf((float)s->crushAmount * level, 0, 1);
    c.kp = clampf((float)s->posterAmount * level, 0, 1);
    const bool fuse = tail_span(&c) > 0;
    float z = clampf((float)s->mirrorAmount * level, 0, 1);
    const bool mirror = z > 0 && (s->mirrorMode == 3 || z > rnd(ls, 0, 61));
    float ja = (float)s->jitterAmount * level;
    float ra = (float)s->rgbAmount * level;
    const bool jitterPass = ja > 0 && (ra > 0 || !fuse);
    // No tear and an empty block list leave the picture as it is.  When the
    // jitter is the next stage that runs and it runs as a pass of its own,
    // it makes the torn rows itself.
    const bool tb = tear || nblocks > 0;
    if (tb && (mirror || !jitterPass))
        run(st_tearblock, h);

    float *rows = static_cast<float *>(calloc((size_t)h * 2, sizeof(float)));
    if (!rows) {
        free(tear);
        nr_block_give(P0, bytes);
        nr_block_give(P1, bytes);
        return -1;
    }
    c.rows = rows;

    // Mirror.
    if (mirror) {
        gl_rows_mirror(s, ls, h, rows, z);
        run(st_mirror, h);
    }
    // Scanline jitter.
    if (ja > 0) {
        gl_rows_jitter(s, ls, w, h, rows, ja);
        if (jitterPass && tb && !mirror) {
            float *d = spare();
            c.src = cur;
            c.sstep = curStep;
            c.dst = d;
            c.tbInline = 1;
            c.tbFailed = 0;
            pfor(h, st_jitter, &c);
            c.tbInline = 0;
            if (c.tbFailed) {  // a band had no window: the two stages one after the other
                run(st_tearblock, h);
                run(st_jitter, h);
            } else {
                cur = d;
                curStep = packed;
            }
        } else if (jitterPass) {
            run(st_jitter, h);
        } else {
            c.head = kHeadJitter;
        }
    }
    // RGB split.
    if (ra > 0) {
        gl_rows_rgb(s, ls, w, h, rows, ra);
        if (fuse)
            c.head = kHeadRgb;
        else
            run(st_rgb, h);
    }
    c.src = cur;
    c.sstep = curStep;
    c.out = out;
    c.outStep = outStep;
    c.cur = frames[0];
    pfor(h, st_tail, &c);
    free(rows);
    free(tear);
    nr_block_give(P0, bytes);
    nr_block_give(P1, bytes);
    return 0;
}
