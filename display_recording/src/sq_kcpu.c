/* Native CPU entries of a few screen kernels, used by the screen CPU backend
 * in place of the thunks of the kernel text's C build.  Each computes, for
 * every output value, the same float operations in the same order as its
 * kernel; only the work is arranged for the processor: a box filter walks
 * whole rows with the running sums side by side instead of one run at a
 * time down a column, the beam spot takes its weights from a table filled
 * once per row with the kernel's own formula, and the output kernel, built
 * from the kernel text itself, reads
 * the powers of the frame's mask means from a table filled once per row and
 * the corner hashes of value noise from the cells its thread saw last.  The
 * plain build gives the same bits as the kernel text's C build.  The AVX2
 * build (sq_kcpu_avx2.c, chosen on processors with AVX2 and FMA; on those
 * with AVX-512 too, the same code built for it, sq_kcpu_avx512.c) evaluates
 * the samples of a run of pixels eight at a time (a housing plate's scene
 * with its plate reads, room and raster mapping in vector lanes, every
 * value with the kernel's operations in its order, so the same bits),
 * hashes the noise corners in integer lanes and takes the exponentials of
 * the beam spots and triad dots of each sample eight at a time in lanes
 * (sq_lanes.h): those differ from the C library's by a few float roundings,
 * and every value they feed stays within a few millionths of the plain
 * build's.  The kernel text's C build stays the reference: the tests hold
 * the entries to it. */
/* The kernel text brings every kernel body; only a few are called here. */
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"

#include <string.h>

#include "kVQKernelsMSL.h"
#include "sq_block.h"
#include "sq_kcpu.h"

/* The kernel text's maths, with the C library's fmaxf and fminf written out
 * as they behave (of an equal pair the first; a non-number loses to a
 * number, of two the second), so that they stay inline. */
#define NR_P SQG
#include "nr_prelude.h"
#undef nr_fmax
#undef nr_fmin
#define nr_fmax sq_cpu_fmax
#define nr_fmin sq_cpu_fmin

static inline float sq_cpu_fmax(float x, float y)
{
    return (x >= y || (y != y && x == x)) ? x : y;
}

static inline float sq_cpu_fmin(float x, float y)
{
    return (x <= y || (y != y && x == x)) ? x : y;
}

/* The output kernel built here reads the powers of the frame's mask means
 * from a table behind its parameter block (main_row). */
static inline float sq_cpu_mean_pow(const SQG *g, float m, float e);
#define SQ_MEAN_POW(g, m, e) sq_cpu_mean_pow(g, m, e)

/* ... and the corner hashes of value-noise cells from the cells the thread
 * saw last. */
static inline void sq_cpu_cell_corners(unsigned ux, unsigned uy, unsigned us, float *c);
#define SQ_CELL_CORNERS(ux, uy, us, c) sq_cpu_cell_corners(ux, uy, us, c)

/* ... and the signal and response kernels, run by their row entries
 * (sig_row, resp_row), the row's shift and the powers of repeated values
 * from the row's block. */
static inline float sq_cpu_row_shift(const SQG *g);
static inline float sq_cpu_pow(const SQG *g, float v, float e, int k);
#define SQ_ROW_SHIFT(g, j) sq_cpu_row_shift(g)
#define SQ_SIG_POW(g, v, e, k) sq_cpu_pow(g, v, e, k)

#ifdef SQ_KCPU_ENTRY
/* ... and, in the AVX2 build, the beam spot and triad exponentials of a
 * sample from vector lanes (sq_cpu_emit_beam). */
#include "sq_lanes.h"
#include <immintrin.h>
#define SQ_FBM 1
static inline float fbm(float x, float y, int s);
static void sq_cpu_emit_beam(const SQG *g, const float *lin, const float *linh, const float *enc, const float *edge,
                             const float *rawp, const float *avg, float ui, float vi, float fphys, float fpp, float *e);
#define SQ_EMIT_BEAM sq_cpu_emit_beam
/* ... and the hashes of the nine cells around a sample side by side
 * (sq_cpu_cells9). */
static inline int sq_cpu_cells9(int ci, int cj, int s, float lim);
#define SQ_CELLS9(ci, cj, s, lim) sq_cpu_cells9(ci, cj, s, lim)
#endif

#include "sq_kernels.h"

#ifdef SQ_KCPU_ENTRY
/* The AVX2 build hashes the four corners side by side in integer lanes (the
 * same operations, so the same values). */
typedef NR_U32 SQU4 __attribute__((vector_size(16)));
typedef int SQI4 __attribute__((vector_size(16)));
typedef float SQF4 __attribute__((vector_size(16)));

static inline SQU4 sq_hmix4(SQU4 x)
{
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

static inline void sq_cpu_cell_corners(unsigned ux, unsigned uy, unsigned us, float *c)
{
    const SQU4 xs = {ux, ux + 1u, ux, ux + 1u}, ys = {uy, uy, uy + 1u, uy + 1u};
    const SQU4 inner = sq_hmix4(ys * 0x85EBCA77u + us * 0x27D4EB2Fu);
    const SQU4 v = sq_hmix4((xs * 0x9E3779B1u) ^ inner) & 0xFFFFFFu;
    /* below 2^24 both conversions are exact, and so is the power-of-two scale */
    const SQF4 f = __builtin_convertvector((SQI4)v, SQF4) * (1.0f / 16777216.0f);
    memcpy(c, &f, sizeof f);
}

/* Hashes to [0, 1) of lattice points (x, y) of seeds s, lane by lane (h2u). */
static inline SQF4 sq_h2u4(SQU4 x, SQU4 y, SQU4 s)
{
    const SQU4 v = sq_hmix4((x * 0x9E3779B1u) ^ sq_hmix4(y * 0x85EBCA77u + s * 0x27D4EB2Fu)) & 0xFFFFFFu;
    return __builtin_convertvector((SQI4)v, SQF4) * (1.0f / 16777216.0f);
}

/* sq_f2i lane by lane, of values that are whole numbers or not numbers. */
static inline SQU4 sq_f2i4(SQF4 v)
{
    const SQF4 lo = {-1073741824.0f, -1073741824.0f, -1073741824.0f, -1073741824.0f};
    const SQF4 hi = {1073741824.0f, 1073741824.0f, 1073741824.0f, 1073741824.0f};
    const SQI4 ordered = v == v;
    const SQF4 c = (SQF4)_mm_min_ps(_mm_max_ps((__m128)v, (__m128)lo), (__m128)hi);
    return (SQU4)(__builtin_convertvector(c, SQI4) & ordered);
}

/* fbm with its four octaves side by side: each lane does one octave's
 * value noise with the kernel's operations, and the octaves are summed in
 * the kernel's order. */
static inline float fbm(float x, float y, int s)
{
    SQF4 X, Y;
    for (int o = 0; o < 4; o++) {
        X[o] = x;
        Y[o] = y;
        x *= 2.03f;
        y *= 2.03f;
    }
    const SQU4 S = (NR_U32)s + (SQU4){0u, 17u, 34u, 51u};
    const SQF4 flx = (SQF4)_mm_floor_ps((__m128)X), fly = (SQF4)_mm_floor_ps((__m128)Y);
    const SQU4 ix = sq_f2i4(flx), iy = sq_f2i4(fly);
    SQF4 fx = X - flx, fy = Y - fly;
    fx = fx * fx * (3.0f - 2.0f * fx);
    fy = fy * fy * (3.0f - 2.0f * fy);
    const SQF4 c0 = sq_h2u4(ix, iy, S), c1 = sq_h2u4(ix + 1u, iy, S);
    const SQF4 c2 = sq_h2u4(ix, iy + 1u, S), c3 = sq_h2u4(ix + 1u, iy + 1u, S);
    const SQF4 a = c0 + (c1 - c0) * fx, b = c2 + (c3 - c2) * fx;
    const SQF4 n = a + (b - a) * fy;
    float v = 0.0f, amp = 0.5f;
    for (int o = 0; o < 4; o++) {
        v += amp * n[o];
        amp *= 0.5f;
    }
    return v / 0.9375f;
}
#else
/* The last cells of each slot, per thread; a slot that was never filled is
 * not valid. */
#define SQ_CELL_SLOTS 32

typedef struct SQCellSlot {
    NR_U32 valid, ux, uy, us;
    float c[4];
} SQCellSlot;

static _Thread_local SQCellSlot sq_cells[SQ_CELL_SLOTS];

static inline void sq_cpu_cell_corners(unsigned ux, unsigned uy, unsigned us, float *c)
{
    SQCellSlot *t = &sq_cells[(us * 0x9E3779B1u + ux * 0x85EBCA77u + uy * 0xC2B2AE3Du) >> 27];
    if (!(t->valid && t->ux == ux && t->uy == uy && t->us == us)) {
        sq_cell_corners(ux, uy, us, t->c);
        t->valid = 1;
        t->ux = ux;
        t->uy = uy;
        t->us = us;
    }
    c[0] = t->c[0];
    c[1] = t->c[1];
    c[2] = t->c[2];
    c[3] = t->c[3];
}
#endif

#ifdef SQ_KCPU_ENTRY
/* The corner hashes of the value-noise cell that a batch of samples saw
 * last, per octave of the room. */
typedef struct SQRoomCell {
    int valid, ix, iy;
    float c[4];
} SQRoomCell;
#endif

/* A frame's parameter block followed by the powers m^e of its six mask means
 * (physical, then cell) for the two exponents 1 - mask_norm and -mask_norm. */
typedef struct SQGMeans {
    SQG g;
    NR_U32 mbits[6], ebits[2];
    float pw[2][6];
#ifdef SQ_KCPU_ENTRY
    /* the plane points of a batch of samples behind a housing plate, and
     * the room at each of them */
    float bgx[8], bgy[8], bgl[3][8];
    /* the room's last value-noise cell of each octave */
    SQRoomCell room[4];
#endif
} SQGMeans;

static NR_U32 sq_bits(float v)
{
    NR_U32 u;
    memcpy(&u, &v, sizeof u);
    return u;
}

static inline float sq_cpu_mean_pow(const SQG *g, float m, float e)
{
    const SQGMeans *t = (const SQGMeans *)g;
    const NR_U32 mb = sq_bits(m), eb = sq_bits(e);
    for (int j = 0; j < 2; j++)
        if (t->ebits[j] == eb)
            for (int i = 0; i < 6; i++)
                if (t->mbits[i] == mb)
                    return t->pw[j][i];
    return nr_pow(m, e);
}

/* The powers of the values a thread has raised to one exponent, by a hash
 * of the value's bits: the quantised signal of k_resp takes only a few
 * values (i / n), so nearly every cell finds its power here. */
#define SQ_POW_BITS 12
#define SQ_POW_SLOTS (1 << SQ_POW_BITS)
typedef struct SQPowTab {
    NR_U32 ebits;
    int used;
    NR_U32 in[SQ_POW_SLOTS];
    float out[SQ_POW_SLOTS];
    unsigned char ok[SQ_POW_SLOTS];
} SQPowTab;

static _Thread_local SQPowTab sq_pow_tab;

/* A row's parameter block for k_sig and k_resp: the row's shift, each
 * channel's last value and its power, and (quantised response) the thread's
 * table of powers. */
typedef struct SQGRow {
    SQG g;
    float sh;
    NR_U32 in[3];
    float out[3];
    SQPowTab *tab;
} SQGRow;

static inline float sq_cpu_row_shift(const SQG *g)
{
    return ((const SQGRow *)g)->sh;
}

/* v^e, or the power of the same bits seen last in this channel or kept in
 * the table: the value nr_pow gave them. */
static inline float sq_cpu_pow(const SQG *g, float v, float e, int k)
{
    SQGRow *t = (SQGRow *)g;
    const NR_U32 b = sq_bits(v);
    if (t->in[k] == b)
        return t->out[k];
    float r;
    if (t->tab != 0) {
        SQPowTab *p = t->tab;
        const NR_U32 i = (b * 0x9E3779B1u) >> (32 - SQ_POW_BITS);
        if (p->ok[i] != 0 && p->in[i] == b) {
            r = p->out[i];
        } else {
            r = nr_pow(v, e);
            p->in[i] = b;
            p->out[i] = r;
            p->ok[i] = 1;
        }
    } else {
        r = nr_pow(v, e);
    }
    t->in[k] = b;
    t->out[k] = r;
    return r;
}

/* A row block over params whose channels start from the power of 0 to e. */
static void sq_row_block(SQGRow *t, const void *params, float e)
{
    memcpy(&t->g, params, sizeof t->g);
    t->sh = 0.0f;
    t->tab = 0;
    const float z = nr_pow(0.0f, e);
    for (int k = 0; k < 3; k++) {
        t->in[k] = sq_bits(0.0f);
        t->out[k] = z;
    }
}

/* k_sig over cells [x0, x1) of row y, the row's shift worked out once. */
static void sig_row(int x0, int x1, int y, float *const slots[8], const void *params, const NRA *a)
{
    SQGRow t;
    sq_row_block(&t, params, 1.0f / 2.2f);
    t.sh = row_shift(&t.g, y);
    for (int x = x0; x < x1; x++)
        k_sig_body(x, y, slots[0], slots[1], slots[2], slots[3], slots[4], slots[5], slots[6], slots[7], &t.g, a);
}

/* k_resp over cells [x0, x1) of row y; with grey levels or colour bits the
 * powers come from the thread's table for the frame's gamma. */
static void resp_row(int x0, int x1, int y, float *const slots[8], const void *params, const NRA *a)
{
    SQGRow t;
    sq_row_block(&t, params, ((const SQG *)params)->gamma);
    if (sq_f2i(t.g.levels) >= 2 || sq_f2i(t.g.color_bits) >= 1) {
        SQPowTab *p = &sq_pow_tab;
        const NR_U32 eb = sq_bits(t.g.gamma);
        if (p->used == 0 || p->ebits != eb) {
            memset(p->ok, 0, sizeof p->ok);
            p->ebits = eb;
            p->used = 1;
        }
        t.tab = p;
    }
    for (int x = x0; x < x1; x++)
        k_resp_body(x, y, slots[0], slots[1], slots[2], slots[3], slots[4], slots[5], slots[6], slots[7], &t.g, a);
}

#ifdef SQ_KCPU_ENTRY
/* sq_emit_beam with the spots of the four rows of the three guns side by
 * side in vector lanes, and (triad mask) the nine nearest dots; the rest is
 * the kernel's own arithmetic in its own order.  The columns a gun reads and
 * its weight between them are the same on every row, and the mask factor
 * takes the powers of the frame's mask means from the row's table
 * (main_row).  One pass of vector exponentials serves the twelve spots and
 * the nine dots, kept in vector registers from their exponents to their
 * weights. */

/* nr_clampf(v, 0, 1) lane by lane (a non-number stays). */
static inline __m256 sq_sat8(__m256 v)
{
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
    v = _mm256_blendv_ps(v, zero, _mm256_cmp_ps(v, zero, _CMP_LT_OQ));
    return _mm256_blendv_ps(v, one, _mm256_cmp_ps(v, one, _CMP_GT_OQ));
}

/* The intensity I and the spot width sg of eight spots from their cells'
 * values a, b, the weight ax between them, the line weight wl and the
 * gun's tint t (unit set: every tint is 1): sq_mix, the level and sq_mix of
 * the widths, as the kernel. */
static inline __m256 sq_beam_I8(__m256 a, __m256 b, __m256 ax, __m256 wl, __m256 t, int unit, __m256 vmin,
                                __m256 vspan, __m256 *sg)
{
    const __m256 I = _mm256_mul_ps(_mm256_add_ps(a, _mm256_mul_ps(_mm256_sub_ps(b, a), ax)), wl);
    /* a division by a tint of 1 gives I itself */
    const __m256 lvl = _mm256_sqrt_ps(sq_sat8(unit ? I : _mm256_div_ps(I, t)));
    *sg = _mm256_add_ps(vmin, _mm256_mul_ps(vspan, lvl));
    return I;
}

/* The spot exponent -d^2 / (2 sg^2) of eight spots, as the kernel rounds it. */
static inline __m256 sq_beam_arg8(__m256 d, __m256 sg)
{
    const __m256 nd = _mm256_xor_ps(d, _mm256_set1_ps(-0.0f));
    return _mm256_div_ps(_mm256_mul_ps(nd, d), _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(2.0f), sg), sg));
}

static void sq_cpu_emit_beam(const SQG *g, const float *lin, const float *linh, const float *enc, const float *edge,
                             const float *rawp, const float *avg, float ui, float vi, float fphys, float fpp, float *e)
{
    (void)lin;
    (void)enc;
    (void)edge;
    (void)avg;
    const SQGMeans *tm = (const SQGMeans *)g;
    int rx = g->rx, ry = g->ry;
    float smin = sq_mix(0.5f, g->beam_min, g->scanlines), smax = g->beam_max;
    float sy = vi * (float)ry - 0.5f;
    float conv = g->convergence;
    float xk[3] = {ui * (float)rx - 0.5f + conv * 0.5f, ui * (float)rx - 0.5f, ui * (float)rx - 0.5f - conv * 0.5f};
    float vjs[3] = {0.12f * conv, 0.0f, -0.12f * conv};
    int il = g->interlace > 0.0f;
    /* the guns' columns and the first row by one floor and conversion, the
     * field's two conversions by another */
    const SQF4 xs = {xk[0], xk[1], xk[2], sy};
    const SQF4 fx = (SQF4)_mm_floor_ps((__m128)xs);
    const SQI4 ix = (SQI4)sq_f2i4(fx);
    const SQI4 fv = (SQI4)sq_f2i4((SQF4){g->field + 0.5f, g->t * 59.94f + 0.5f, 0.0f, 0.0f});
    int j0 = ix[3];
    NR_U32 fld = ((NR_U32)fv[0] + (NR_U32)fv[1] * (NR_U32)g->anim) & 1u;
    int c0[4], c1[4];
    {
        const __m128i n1 = _mm_set1_epi32(rx - 1), z = _mm_setzero_si128(), k3 = _mm_setr_epi32(0, 1, 2, 3);
        const __m128i i0 = (__m128i)ix, i1 = _mm_add_epi32(i0, _mm_set1_epi32(1));
        const __m128i q0 = _mm_min_epi32(_mm_max_epi32(i0, z), n1), q1 = _mm_min_epi32(_mm_max_epi32(i1, z), n1);
        _mm_storeu_si128((__m128i *)c0, _mm_add_epi32(_mm_add_epi32(q0, _mm_add_epi32(q0, q0)), k3));
        _mm_storeu_si128((__m128i *)c1, _mm_add_epi32(_mm_add_epi32(q1, _mm_add_epi32(q1, q1)), k3));
    }
    const __m128 ax4 = _mm_sub_ps((__m128)xs, (__m128)fx);
    const __m128 tk4 = _mm_setr_ps(g->tint_r, g->tint_g, g->tint_b, 1.0f);
    const __m128 tt4 = _mm_blendv_ps(tk4, _mm_set1_ps(1.0f), _mm_cmple_ps(tk4, _mm_set1_ps(0.001f)));
    const int unit = (_mm_movemask_ps(_mm_cmpeq_ps(tt4, _mm_set1_ps(1.0f))) & 7) == 7;
    /* the rows inside the raster, in order, with their line weights and
     * (sy - row); a missing row repeats the first one's cells at weight 0
     * (its lanes are never summed) */
    const float *rp[4];
    __m128 rw4, dr4;
    int nr = 0;
    const float wo = 1.0f - 0.55f * g->interlace;
    if (j0 - 1 >= 0 && j0 + 2 < ry) {
        /* all four rows: their weights and differences four at a time */
        const __m128i jv = _mm_add_epi32(_mm_set1_epi32(j0 - 1), _mm_setr_epi32(0, 1, 2, 3));
        const __m128i other = il ? _mm_xor_si128(_mm_and_si128(jv, _mm_set1_epi32(1)), _mm_set1_epi32((int)fld))
                                 : _mm_setzero_si128();
        const __m128 om = _mm_castsi128_ps(_mm_cmpeq_epi32(other, _mm_set1_epi32(1)));
        rw4 = _mm_blendv_ps(_mm_set1_ps(1.0f), _mm_set1_ps(wo), om);
        dr4 = _mm_sub_ps(_mm_set1_ps(sy), _mm_cvtepi32_ps(jv));
        const int of = _mm_movemask_ps(om), prev = g->have_prev != 0;
        for (int r = 0; r < 4; r++)
            rp[r] = (prev && ((of >> r) & 1) ? rawp : linh) + (j0 - 1 + r) * rx * 3;
        nr = 4;
    } else {
        float rw[4], dr[4];
        for (int j = j0 - 1; j <= j0 + 2; j++) {
            if (j < 0 || j >= ry)
                continue;
            float wl = 1.0f;
            const float *src = linh;
            if (il && ((NR_U32)j & 1u) != fld) {
                wl = wo;
                if (g->have_prev != 0)
                    src = rawp;
            }
            rp[nr] = src + j * rx * 3;
            rw[nr] = wl;
            dr[nr] = sy - (float)j;
            nr++;
        }
        for (int r = nr; r < 4; r++) {
            rp[r] = nr > 0 ? rp[0] : linh;
            rw[r] = 0.0f;
            dr[r] = 0.0f;
        }
        rw4 = _mm_loadu_ps(rw);
        dr4 = _mm_loadu_ps(dr);
    }
    const int nb = nr * 3;
    /* spots in row-major order over rows, then guns: lanes 0-7 and 8-11 of
     * two vectors, the other lanes copies that are never summed */
    const __m256i R0 = _mm256_setr_epi32(0, 0, 0, 1, 1, 1, 2, 2), R1 = _mm256_setr_epi32(2, 3, 3, 3, 3, 3, 3, 3);
    const __m256i G0 = _mm256_setr_epi32(0, 1, 2, 0, 1, 2, 0, 1), G1 = _mm256_setr_epi32(2, 0, 1, 2, 2, 2, 2, 2);
    const __m256 ax8 = _mm256_castps128_ps256(ax4), tt8 = _mm256_castps128_ps256(tt4);
    const __m256 vj8 = _mm256_castps128_ps256(_mm_setr_ps(vjs[0], vjs[1], vjs[2], 0.0f));
    const __m256 rw8 = _mm256_castps128_ps256(rw4), dr8 = _mm256_castps128_ps256(dr4);
    const __m256 vmin = _mm256_set1_ps(smin), vspan = _mm256_set1_ps(smax - smin);
    __m256 sg0, sg1;
    const __m256 I0 = sq_beam_I8(
        _mm256_setr_ps(rp[0][c0[0]], rp[0][c0[1]], rp[0][c0[2]], rp[1][c0[0]], rp[1][c0[1]], rp[1][c0[2]], rp[2][c0[0]],
                       rp[2][c0[1]]),
        _mm256_setr_ps(rp[0][c1[0]], rp[0][c1[1]], rp[0][c1[2]], rp[1][c1[0]], rp[1][c1[1]], rp[1][c1[2]], rp[2][c1[0]],
                       rp[2][c1[1]]),
        _mm256_permutevar8x32_ps(ax8, G0), _mm256_permutevar8x32_ps(rw8, R0), _mm256_permutevar8x32_ps(tt8, G0), unit,
        vmin, vspan, &sg0);
    const __m256 I1 = sq_beam_I8(
        _mm256_setr_ps(rp[2][c0[2]], rp[3][c0[0]], rp[3][c0[1]], rp[3][c0[2]], 0.0f, 0.0f, 0.0f, 0.0f),
        _mm256_setr_ps(rp[2][c1[2]], rp[3][c1[0]], rp[3][c1[1]], rp[3][c1[2]], 0.0f, 0.0f, 0.0f, 0.0f),
        _mm256_permutevar8x32_ps(ax8, G1), _mm256_permutevar8x32_ps(rw8, R1), _mm256_permutevar8x32_ps(tt8, G1), unit,
        vmin, vspan, &sg1);
    /* the exponents, three vectors side by side: the twelve spots, then
     * the nine dots of the triad mask (lanes 12-20) */
    __m256 X[3], Y[3];
    X[0] = sq_beam_arg8(_mm256_sub_ps(_mm256_permutevar8x32_ps(dr8, R0), _mm256_permutevar8x32_ps(vj8, G0)), sg0);
    X[1] = sq_beam_arg8(_mm256_sub_ps(_mm256_permutevar8x32_ps(dr8, R1), _mm256_permutevar8x32_ps(vj8, G1)), sg1);
    X[2] = _mm256_setzero_ps();
    /* triad mask: the nine nearest dots of mask_phys's hexagonal lattice */
    const int triad = g->mask == SQ_MASK_CRT_TRIAD;
    float nrm = 0.0f, ed8 = 0.0f;
    int rot[3], jn = 0, in[3] = {0, 0, 0};
    __m256 kept = _mm256_setzero_ps();
    if (triad) {
        float x = ui * g->mask_count, y = vi * g->mask_count / g->asp;
        float d = 1.0f / 3.0f;
        float rh = 0.8660254f;
        float gx = x / d;
        float gy = y / d;
        float s0 = 0.21f * g->mask_fill;
        float fpd = fpp / d;
        float sd = nr_sqrt(s0 * s0 + 0.12f * fpd * fpd);
        nrm = (s0 * s0) / (sd * sd);
        /* the three rows of three dots; the dots of a row fall on the three
         * guns in turn, starting from the row's first dot's gun */
        jn = sq_floori(gy / rh + 0.5f);
        const float fj0 = (float)(jn - 1), fj1 = (float)jn, fj2 = (float)(jn + 1);
        const SQF4 ins = {gx - 0.5f * fj0 + 0.5f, gx - 0.5f * fj1 + 0.5f, gx - 0.5f * fj2 + 0.5f, 0.0f};
        const SQI4 inv = (SQI4)sq_f2i4((SQF4)_mm_floor_ps((__m128)ins));
        for (int r = 0; r < 3; r++) {
            int j = jn - 1 + r;
            in[r] = inv[r];
            rot[r] = nr_wrapi((int)((NR_U32)(in[r] - 1) - (NR_U32)j), 3);
            /* beyond the int range the three may not follow in turn */
            if (in[r] - 1 < -(1 << 29) || in[r] - 1 > (1 << 29) || j < -(1 << 29) || j > (1 << 29))
                rot[r] = -1;
        }
        const float den = 2.0f * sd * sd;
        const __m256 vfj = _mm256_setr_ps(fj0, fj0, fj0, fj1, fj1, fj1, fj2, fj2);
        const __m256 vfi = _mm256_cvtepi32_ps(_mm256_add_epi32(
            _mm256_permutevar8x32_epi32(_mm256_castsi128_si256((__m128i)inv), _mm256_setr_epi32(0, 0, 0, 1, 1, 1, 2, 2)),
            _mm256_setr_epi32(-1, 0, 1, -1, 0, 1, -1, 0)));
        const __m256 dx = _mm256_sub_ps(_mm256_set1_ps(gx), _mm256_add_ps(vfi, _mm256_mul_ps(_mm256_set1_ps(0.5f), vfj)));
        const __m256 dy = _mm256_sub_ps(_mm256_set1_ps(gy), _mm256_mul_ps(vfj, _mm256_set1_ps(rh)));
        const __m256 ev = _mm256_div_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy)), _mm256_set1_ps(den));
        const __m256 av = _mm256_sub_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(-0.35f), ev), ev),
                                        _mm256_mul_ps(_mm256_set1_ps(0.65f), ev));
        kept = _mm256_cmp_ps(ev, _mm256_set1_ps(9.0f), _CMP_LT_OQ);
        const float dx8 = gx - ((float)(in[2] + 1) + 0.5f * fj2), dy8 = gy - fj2 * rh;
        ed8 = (dx8 * dx8 + dy8 * dy8) / den;
        const float ad8 = -0.35f * ed8 * ed8 - 0.65f * ed8;
        X[1] = _mm256_blend_ps(X[1], _mm256_permutevar8x32_ps(av, _mm256_setr_epi32(0, 0, 0, 0, 0, 1, 2, 3)), 0xF0);
        X[2] = _mm256_blend_ps(_mm256_permutevar8x32_ps(av, _mm256_setr_epi32(4, 5, 6, 7, 0, 0, 0, 0)),
                               _mm256_setr_ps(0.0f, 0.0f, 0.0f, 0.0f, ad8, 0.0f, 0.0f, 0.0f), 0xF0);
    }
    sq_lanes_exp((const float *)X, (float *)Y, triad ? 24 : 16);
    /* each gun's spots summed row by row from 0, the three guns side by side */
    const __m256 rt2pi = _mm256_set1_ps(2.5066283f);
    const __m256 S0 = _mm256_div_ps(_mm256_mul_ps(I0, Y[0]), _mm256_mul_ps(sg0, rt2pi));
    const __m256 S1 = _mm256_div_ps(_mm256_mul_ps(I1, Y[1]), _mm256_mul_ps(sg1, rt2pi));
    __m128 ev = _mm_setzero_ps();
    if (nr == 4) {
        /* the rows' spots from the two vectors' lanes 0-2, 3-5, 6-8 and 9-11 */
        const __m256 s2 = _mm256_blend_ps(_mm256_permutevar8x32_ps(S0, _mm256_setr_epi32(6, 7, 7, 7, 7, 7, 7, 7)),
                                          _mm256_permutevar8x32_ps(S1, _mm256_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0)), 0x04);
        ev = _mm_add_ps(ev, _mm256_castps256_ps128(S0));
        ev = _mm_add_ps(ev, _mm256_castps256_ps128(_mm256_permutevar8x32_ps(S0, _mm256_setr_epi32(3, 4, 5, 5, 5, 5, 5, 5))));
        ev = _mm_add_ps(ev, _mm256_castps256_ps128(s2));
        ev = _mm_add_ps(ev, _mm256_castps256_ps128(_mm256_permutevar8x32_ps(S1, _mm256_setr_epi32(1, 2, 3, 3, 3, 3, 3, 3))));
    } else {
        float spot[16 + 4];
        _mm256_storeu_ps(spot, S0);
        _mm256_storeu_ps(spot + 8, S1);
        for (int i = 0; i < nb; i += 3)
            ev = _mm_add_ps(ev, _mm_loadu_ps(spot + i));
    }
    /* the mask factor: sq_maskf with the row's powers of the physical means */
    const float ms = g->mask_strength * fphys;
    if (triad) {
        /* the dot weights (0 where the mask drops the dot), added row by row
         * to their guns' sums in the order of the dots */
        const __m256 e8 = _mm256_blend_ps(_mm256_permutevar8x32_ps(Y[1], _mm256_setr_epi32(4, 5, 6, 7, 0, 0, 0, 0)),
                                          _mm256_permutevar8x32_ps(Y[2], _mm256_setr_epi32(0, 0, 0, 0, 0, 1, 2, 3)), 0xF0);
        const __m256 dw8 = _mm256_and_ps(kept, _mm256_mul_ps(e8, _mm256_set1_ps(nrm)));
        float y2[8];
        _mm256_storeu_ps(y2, Y[2]);
        const float dwl = ed8 < 9.0f ? y2[4] * nrm : 0.0f;
        __m128 w;
        if (rot[0] >= 0 && rot[1] >= 0 && rot[2] >= 0) {
            /* gun c takes the row's dot (c - rot) mod 3: the lanes of dots
             * 0-7, the last dot in lane 0 for the third row */
            static const int kRow[3][3][8] = {
                {{0, 1, 2, 0, 0, 0, 0, 0}, {2, 0, 1, 0, 0, 0, 0, 0}, {1, 2, 0, 0, 0, 0, 0, 0}},
                {{3, 4, 5, 3, 3, 3, 3, 3}, {5, 3, 4, 3, 3, 3, 3, 3}, {4, 5, 3, 3, 3, 3, 3, 3}},
                {{6, 7, 0, 6, 6, 6, 6, 6}, {0, 6, 7, 6, 6, 6, 6, 6}, {7, 0, 6, 6, 6, 6, 6, 6}}};
            const __m256 last = _mm256_blend_ps(dw8, _mm256_set1_ps(dwl), 0x01);
            w = _mm_setzero_ps();
            for (int r = 0; r < 3; r++) {
                const __m256i ix = _mm256_loadu_si256((const __m256i *)kRow[r][rot[r]]);
                w = _mm_add_ps(w, _mm256_castps256_ps128(_mm256_permutevar8x32_ps(r < 2 ? dw8 : last, ix)));
            }
        } else {
            float wk[4] = {0.0f, 0.0f, 0.0f, 0.0f}, dw[9];
            _mm256_storeu_ps(dw, dw8);
            dw[8] = dwl;
            for (int q = 0; q < 9; q++) {
                const int r = q / 3, i = in[r] - 1 + q % 3, j = jn - 1 + r;
                wk[nr_wrapi((int)((NR_U32)i - (NR_U32)j), 3)] += dw[q];
            }
            w = _mm_loadu_ps(wk);
        }
        const __m128 p0 = _mm_setr_ps(tm->pw[0][0], tm->pw[0][1], tm->pw[0][2], 0.0f);
        const __m128 p1 = _mm_setr_ps(tm->pw[1][0], tm->pw[1][1], tm->pw[1][2], 0.0f);
        const __m128 m = _mm_add_ps(p0, _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(w, p1), p0), _mm_set1_ps(ms)));
        ev = _mm_mul_ps(ev, m);
        float o[4];
        _mm_storeu_ps(o, ev);
        e[0] = o[0];
        e[1] = o[1];
        e[2] = o[2];
        return;
    }
    {
        float o[4];
        _mm_storeu_ps(o, ev);
        e[0] = o[0];
        e[1] = o[1];
        e[2] = o[2];
    }
    if (g->mask == SQ_MASK_APERTURE || g->mask == SQ_MASK_SLOT) {
        float w[3];
        mask_phys(g->mask, ui * g->mask_count, vi * g->mask_count / g->asp, g->mask_fill, g->mask_fill_y, fpp, w);
        for (int k = 0; k < 3; k++)
            e[k] *= sq_mix(tm->pw[0][k], w[k] * tm->pw[1][k], ms);
    }
}
#endif


/* Runs of the horizontal box filter (k_boxhs) over segments [s0, s1) of one
 * row.  All three channels of a 3-channel run go side by side (the kernel
 * runs one channel after the other); other channel sets take the kernel. */
static void boxhs_row(int s0, int s1, int y, float *const slots[8], const void *params, const NRA *a)
{
    const int w = a->i[0], r = a->i[1], st = a->i[2], mul = a->i[5], seg = a->i[6];
    if (a->i[3] != 0 || a->i[4] != 3 || st != 3) {
        kSqEmuTab[6](s0, s1, y, slots, params, a);
        return;
    }
    if (w < 1 || r < 0 || seg < 1)
        return;
    const float *s = slots[0] + (size_t)y * w * 3;
    float *d = slots[1] + (size_t)y * w * 3;
    for (int sg = s0; sg < s1; sg++) {
        const int x0 = sg * seg;
        if (x0 >= w)
            break;
        const int x1 = x0 + seg < w ? x0 + seg : w;
        float c0 = 0.0f, c1 = 0.0f, c2 = 0.0f;
        for (int i = x0 - r; i <= x0 + r; i++) {
            const float *p = s + nr_clampi(i, 0, w - 1) * 3;
            c0 += p[0];
            c1 += p[1];
            c2 += p[2];
        }
        for (int xx = x0; xx < x1; xx++) {
            const float *pa = s + (xx + r + 1 < w - 1 ? xx + r + 1 : w - 1) * 3;
            const float *pb = s + (xx - r > 0 ? xx - r : 0) * 3;
            float *o = d + xx * 3;
            o[0] = sq_box_norm(c0, r, mul);
            o[1] = sq_box_norm(c1, r, mul);
            o[2] = sq_box_norm(c2, r, mul);
            c0 += pa[0] - pb[0];
            c1 += pa[1] - pb[1];
            c2 += pa[2] - pb[2];
        }
    }
}

/* The vertical 3-channel box filter (k_boxvs) of segment y over columns
 * [c0, c1): the running sums of a block of columns advance one image row at
 * a time. */
#define SQ_COLS 1024

static void boxvs_row(int c0, int c1, int y, float *const slots[8], const void *params, const NRA *a)
{
    (void)params;
    const int w = a->i[0], h = a->i[1], r = a->i[2], seg = a->i[6];
    const int y0 = y * seg;
    if (seg < 1 || y0 >= h || w < 1 || h < 1 || r < 0)
        return;
    const int y1 = y0 + seg < h ? y0 + seg : h;
    const float *src = slots[0];
    float *dst = slots[1];
    float acc[SQ_COLS * 3];
    for (int b0 = c0; b0 < c1; b0 += SQ_COLS) {
        const int n = ((b0 + SQ_COLS < c1 ? b0 + SQ_COLS : c1) - b0) * 3;
        for (int q = 0; q < n; q++)
            acc[q] = 0.0f;
        for (int i = y0 - r; i <= y0 + r; i++) {
            const float *row = src + ((size_t)nr_clampi(i, 0, h - 1) * w + b0) * 3;
            for (int q = 0; q < n; q++)
                acc[q] += row[q];
        }
        for (int yy = y0; yy < y1; yy++) {
            float *o = dst + ((size_t)yy * w + b0) * 3;
            const float *ad = src + ((size_t)(yy + r + 1 < h - 1 ? yy + r + 1 : h - 1) * w + b0) * 3;
            const float *sb = src + ((size_t)(yy - r > 0 ? yy - r : 0) * w + b0) * 3;
            for (int q = 0; q < n; q++) {
                o[q] = sq_box_norm(acc[q], r, 1);
                acc[q] += ad[q] - sb[q];
            }
        }
    }
}

/* The beam spot of the eight cells from x on, whose taps all lie inside the
 * row: the 24 channel values of the eight cells side by side, each the
 * kernel's own sum (the same products added in the same order) divided by
 * the row's weight sum ws. */
#define SQ_BEAM_BLOCK 8
static inline void sq_beam_block(const float *lin, float *linh, int rx, int x, int y, int r, const float *wt, float ws)
{
    float s[3 * SQ_BEAM_BLOCK];
    for (int i = 0; i < 3 * SQ_BEAM_BLOCK; i++)
        s[i] = 0.0f;
    const float *src = lin + ((size_t)y * (size_t)rx + (size_t)(x - r)) * 3;
    for (int d = 0; d <= 2 * r; d++) {
        const float w = wt[d];
        const float *p = src + 3 * d;
        for (int i = 0; i < 3 * SQ_BEAM_BLOCK; i++)
            s[i] += w * p[i];
    }
    float *o = linh + ((size_t)y * (size_t)rx + (size_t)x) * 3;
    for (int i = 0; i < 3 * SQ_BEAM_BLOCK; i++)
        o[i] = s[i] / ws;
}

/* The horizontal beam spot (k_beam) of cells [x0, x1) of row y, with the
 * weights of the offsets and their sum computed once for the row; cells
 * whose taps stay inside the row go in blocks without the edge clamp. */
static void beam_row(int x0, int x1, int y, float *const slots[8], const void *params, const NRA *a)
{
    const SQG *g = (const SQG *)params;
    const int r = a->i[0] < SQ_BEAM_MAX ? a->i[0] : SQ_BEAM_MAX;
    if (r <= 0) {
        kSqEmuTab[19](x0, x1, y, slots, params, a);
        return;
    }
    const int rx = g->rx;
    float wt[2 * SQ_BEAM_MAX + 1];
    for (int d = -r; d <= r; d++)
        wt[d + r] = sq_beam_weight(d, a->f[0]);
    float ws = 0.0f;
    for (int d = -r; d <= r; d++)
        ws += wt[d + r];
    /* cells [lo, hi) read no cell beyond the row's ends */
    const int lo = r > x0 ? r : x0, hi = rx - r < x1 ? rx - r : x1;
    int x = x0;
    for (; x < x1 && x < lo; x++)
        sq_beam_cell(slots[0], slots[1], rx, x, y, r, wt);
    for (; x + SQ_BEAM_BLOCK <= hi; x += SQ_BEAM_BLOCK)
        sq_beam_block(slots[0], slots[1], rx, x, y, r, wt, ws);
    for (; x < x1; x++)
        sq_beam_cell(slots[0], slots[1], rx, x, y, r, wt);
}

#ifdef SQ_KCPU_ENTRY
/* cam_ray of eight output positions side by side: the plane points and a
 * lane mask of the rays that meet the plane (all ones), with the kernel's
 * operations in its order. */
static inline __m256 sq_cam_ray8(const SQG *g, __m256 px, __m256 py, __m256 *sx, __m256 *sy)
{
    const __m256 fh = _mm256_set1_ps((float)g->H);
    const __m256 xf0 = _mm256_div_ps(_mm256_sub_ps(px, _mm256_set1_ps((float)g->W * 0.5f)), fh);
    const __m256 yf0 = _mm256_div_ps(_mm256_sub_ps(py, _mm256_set1_ps((float)g->H * 0.5f)), fh);
    const __m256 k = _mm256_add_ps(_mm256_set1_ps(1.0f),
                                   _mm256_mul_ps(_mm256_set1_ps(g->cam_distort),
                                                 _mm256_add_ps(_mm256_mul_ps(xf0, xf0), _mm256_mul_ps(yf0, yf0))));
    if (g->cam == 0) {
        const __m256 z = _mm256_set1_ps(g->cam_zoom);
        *sx = _mm256_add_ps(_mm256_div_ps(_mm256_mul_ps(xf0, k), z), _mm256_set1_ps(g->cam_x));
        *sy = _mm256_add_ps(_mm256_div_ps(_mm256_mul_ps(yf0, k), z), _mm256_set1_ps(g->cam_y));
        return _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    }
    const __m256 xf = _mm256_mul_ps(xf0, k), yf = _mm256_mul_ps(yf0, k);
    __m256 d[3];
    for (int c = 0; c < 3; c++)
        d[c] = _mm256_add_ps(_mm256_add_ps(_mm256_set1_ps(g->F[c] * g->flen), _mm256_mul_ps(_mm256_set1_ps(g->R[c]), xf)),
                             _mm256_mul_ps(_mm256_set1_ps(g->D[c]), yf));
    const __m256 hit = _mm256_cmp_ps(d[2], _mm256_set1_ps(-1e-6f), _CMP_LE_OQ);
    const __m256 t = _mm256_div_ps(_mm256_set1_ps(-g->C[2]), d[2]);
    *sx = _mm256_add_ps(_mm256_set1_ps(g->C[0]), _mm256_mul_ps(t, d[0]));
    *sy = _mm256_add_ps(_mm256_set1_ps(g->C[1]), _mm256_mul_ps(t, d[1]));
    return hit;
}

/* uv_of of eight plane points: raster coordinates and the lanes that map. */
static inline __m256 sq_uv_of8(const SQG *g, __m256 x, __m256 y, __m256 *u, __m256 *v)
{
    const float *H = g->Hi;
    const __m256 w = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(H[6]), x), _mm256_mul_ps(_mm256_set1_ps(H[7]), y)),
                                   _mm256_set1_ps(H[8]));
    const __m256 ok = _mm256_cmp_ps(w, _mm256_set1_ps(1e-9f), _CMP_GT_OQ);
    *u = _mm256_div_ps(
        _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(H[0]), x), _mm256_mul_ps(_mm256_set1_ps(H[1]), y)),
                      _mm256_set1_ps(H[2])),
        w);
    *v = _mm256_div_ps(
        _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(H[3]), x), _mm256_mul_ps(_mm256_set1_ps(H[4]), y)),
                      _mm256_set1_ps(H[5])),
        w);
    return ok;
}

static inline __m256i sq_hmix8(__m256i x)
{
    x = _mm256_xor_si256(x, _mm256_srli_epi32(x, 16));
    x = _mm256_mullo_epi32(x, _mm256_set1_epi32(0x7feb352d));
    x = _mm256_xor_si256(x, _mm256_srli_epi32(x, 15));
    x = _mm256_mullo_epi32(x, _mm256_set1_epi32((int)0x846ca68bu));
    return _mm256_xor_si256(x, _mm256_srli_epi32(x, 16));
}

/* h2u lane by lane with a seed per lane. */
static inline __m256 sq_h2u8v(__m256i x, __m256i y, __m256i s)
{
    const __m256i inner = sq_hmix8(_mm256_add_epi32(_mm256_mullo_epi32(y, _mm256_set1_epi32((int)0x85EBCA77u)),
                                                    _mm256_mullo_epi32(s, _mm256_set1_epi32((int)0x27D4EB2Fu))));
    const __m256i v = sq_hmix8(_mm256_xor_si256(_mm256_mullo_epi32(x, _mm256_set1_epi32((int)0x9E3779B1u)), inner));
    /* below 2^24 the conversion is exact, and so is the power-of-two scale */
    return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(v, _mm256_set1_epi32(0xFFFFFF))),
                         _mm256_set1_ps(1.0f / 16777216.0f));
}

/* h2u(x, y, s) of eight lattice points of one seed. */
static inline __m256 sq_h2u8(__m256i x, __m256i y, NR_U32 s)
{
    return sq_h2u8v(x, y, _mm256_set1_epi32((int)s));
}

/* The plane points of eight anti-aliasing samples (ii[k], jj[k]) of pixels
 * (xs[k], y) (ss_sample's jitter and camera ray), and which of them hit. */
static inline void sq_sample_points8(const SQG *g, const int *xs, int y, int ss, const int *ii, const int *jj, float *sx,
                                     float *sy, int *hit)
{
    const __m256i vi = _mm256_loadu_si256((const __m256i *)ii), vj = _mm256_loadu_si256((const __m256i *)jj);
    const __m256i vx = _mm256_loadu_si256((const __m256i *)xs);
    const __m256i hxs = _mm256_add_epi32(_mm256_mullo_epi32(vx, _mm256_set1_epi32(ss)), vi);
    const __m256i hys = _mm256_add_epi32(_mm256_set1_epi32((int)((NR_U32)y * (NR_U32)ss)), vj);
    const __m256 half = _mm256_set1_ps(0.5f), k08 = _mm256_set1_ps(0.8f);
    const __m256 jx = _mm256_mul_ps(_mm256_sub_ps(sq_h2u8(hxs, hys, 7u), half), k08);
    const __m256 jy = _mm256_mul_ps(_mm256_sub_ps(sq_h2u8(hxs, hys, 8u), half), k08);
    const __m256 fss = _mm256_set1_ps((float)ss), fs = _mm256_set1_ps(g->fs);
    const __m256 ox = _mm256_mul_ps(
        _mm256_sub_ps(_mm256_div_ps(_mm256_add_ps(_mm256_add_ps(_mm256_cvtepi32_ps(vi), half), jx), fss), half), fs);
    const __m256 oy = _mm256_mul_ps(
        _mm256_sub_ps(_mm256_div_ps(_mm256_add_ps(_mm256_add_ps(_mm256_cvtepi32_ps(vj), half), jy), fss), half), fs);
    __m256 px, py;
    const __m256 m = sq_cam_ray8(g, _mm256_add_ps(_mm256_add_ps(_mm256_cvtepi32_ps(vx), half), ox),
                                 _mm256_add_ps(_mm256_set1_ps((float)y + 0.5f), oy), &px, &py);
    _mm256_storeu_ps(sx, px);
    _mm256_storeu_ps(sy, py);
    _mm256_storeu_si256((__m256i *)hit, _mm256_castps_si256(m));
}


/* The cells a thread's glass asked about last, and the answer. */
typedef struct SQCells9 {
    int valid, ci, cj, s, m;
    NR_U32 lim;
} SQCells9;

static _Thread_local SQCells9 sq_last_cells9;

/* sq_cells9 with the first eight cells hashed side by side; the samples of
 * neighbouring pixels mostly ask about the same cells again. */
static inline int sq_cpu_cells9(int ci, int cj, int s, float lim)
{
    SQCells9 *c = &sq_last_cells9;
    NR_U32 lb;
    memcpy(&lb, &lim, sizeof lb);
    if (c->valid && c->ci == ci && c->cj == cj && c->s == s && c->lim == lb)
        return c->m;
    const __m256i ii = _mm256_add_epi32(_mm256_set1_epi32(ci), _mm256_setr_epi32(-1, 0, 1, -1, 0, 1, -1, 0));
    const __m256i jj = _mm256_add_epi32(_mm256_set1_epi32(cj), _mm256_setr_epi32(-1, -1, -1, 0, 0, 0, 1, 1));
    const __m256 h = sq_h2u8v(ii, jj, _mm256_set1_epi32(s));
    int m = _mm256_movemask_ps(_mm256_cmp_ps(h, _mm256_set1_ps(lim), _CMP_NGT_UQ));
    if (!(h2(ci + 1, cj + 1, s) > lim))
        m |= 1 << 8;
    c->valid = 1;
    c->ci = ci;
    c->cj = cj;
    c->s = s;
    c->lim = lb;
    c->m = m;
    return m;
}

/* sq_f2i lane by lane. */
static inline __m256i sq_f2i8(__m256 v)
{
    const __m256 ordered = _mm256_cmp_ps(v, v, _CMP_ORD_Q);
    const __m256 c = _mm256_min_ps(_mm256_max_ps(v, _mm256_set1_ps(-1073741824.0f)), _mm256_set1_ps(1073741824.0f));
    return _mm256_and_si256(_mm256_cvttps_epi32(c), _mm256_castps_si256(ordered));
}

/* fbm's value noise at eight points for seed S (one octave): when all
 * eight lie in one cell, its four corner hashes come from the cell kept in
 * k (hashed once when the cell changes), the same values. */
static inline __m256 sq_vnoise8(__m256 vx, __m256 vy, NR_U32 S, SQRoomCell *k)
{
    const __m256 flx = _mm256_floor_ps(vx), fly = _mm256_floor_ps(vy);
    const __m256i ix = sq_f2i8(flx), iy = sq_f2i8(fly), one = _mm256_set1_epi32(1);
    __m256 fx = _mm256_sub_ps(vx, flx), fy = _mm256_sub_ps(vy, fly);
    const __m256 three = _mm256_set1_ps(3.0f), two = _mm256_set1_ps(2.0f);
    fx = _mm256_mul_ps(_mm256_mul_ps(fx, fx), _mm256_sub_ps(three, _mm256_mul_ps(two, fx)));
    fy = _mm256_mul_ps(_mm256_mul_ps(fy, fy), _mm256_sub_ps(three, _mm256_mul_ps(two, fy)));
    const __m256i vs = _mm256_set1_epi32((int)S);
    __m256 c0, c1, c2, c3;
    const int i0 = _mm256_cvtsi256_si32(ix), j0 = _mm256_cvtsi256_si32(iy);
    const __m256i same = _mm256_and_si256(_mm256_cmpeq_epi32(ix, _mm256_set1_epi32(i0)),
                                          _mm256_cmpeq_epi32(iy, _mm256_set1_epi32(j0)));
    if (_mm256_movemask_epi8(same) == -1) {
        if (!(k->valid && k->ix == i0 && k->iy == j0)) {
            const __m256 h = sq_h2u8v(_mm256_add_epi32(_mm256_set1_epi32(i0), _mm256_setr_epi32(0, 1, 0, 1, 0, 0, 0, 0)),
                                      _mm256_add_epi32(_mm256_set1_epi32(j0), _mm256_setr_epi32(0, 0, 1, 1, 0, 0, 0, 0)), vs);
            float hv[8];
            _mm256_storeu_ps(hv, h);
            memcpy(k->c, hv, sizeof k->c);
            k->valid = 1;
            k->ix = i0;
            k->iy = j0;
        }
        c0 = _mm256_set1_ps(k->c[0]);
        c1 = _mm256_set1_ps(k->c[1]);
        c2 = _mm256_set1_ps(k->c[2]);
        c3 = _mm256_set1_ps(k->c[3]);
    } else {
        const __m256i ix1 = _mm256_add_epi32(ix, one), iy1 = _mm256_add_epi32(iy, one);
        c0 = sq_h2u8v(ix, iy, vs);
        c1 = sq_h2u8v(ix1, iy, vs);
        c2 = sq_h2u8v(ix, iy1, vs);
        c3 = sq_h2u8v(ix1, iy1, vs);
    }
    const __m256 a = _mm256_add_ps(c0, _mm256_mul_ps(_mm256_sub_ps(c1, c0), fx));
    const __m256 b = _mm256_add_ps(c2, _mm256_mul_ps(_mm256_sub_ps(c3, c2), fx));
    return _mm256_add_ps(a, _mm256_mul_ps(_mm256_sub_ps(b, a), fy));
}

/* background's room (type 0) at the batch's plane points, eight at a time:
 * the four octaves of the noise of each point in lanes of their own, then
 * the octave sum, the tone and the screen's spill lane by lane in the
 * kernel's order. */
static void sq_cpu_room8(SQGMeans *t, const float *avg)
{
    const SQG *g = &t->g;
    float nz[4][8];
    __m256 vx = _mm256_mul_ps(_mm256_set1_ps(3.0f), _mm256_loadu_ps(t->bgx));
    __m256 vy = _mm256_mul_ps(_mm256_set1_ps(3.0f), _mm256_loadu_ps(t->bgy));
    for (int o = 0; o < 4; o++) {
        _mm256_storeu_ps(nz[o], sq_vnoise8(vx, vy, 5u + 17u * (NR_U32)o, &t->room[o]));
        vx = _mm256_mul_ps(vx, _mm256_set1_ps(2.03f));
        vy = _mm256_mul_ps(vy, _mm256_set1_ps(2.03f));
    }
    __m256 v = _mm256_setzero_ps();
    float amp = 0.5f;
    for (int o = 0; o < 4; o++) {
        v = _mm256_add_ps(v, _mm256_mul_ps(_mm256_set1_ps(amp), _mm256_loadu_ps(nz[o])));
        amp *= 0.5f;
    }
    const __m256 x = _mm256_loadu_ps(t->bgx), y = _mm256_loadu_ps(t->bgy);
    const __m256 m = _mm256_mul_ps(_mm256_sub_ps(_mm256_set1_ps(1.0f), _mm256_mul_ps(_mm256_set1_ps(0.25f), y)),
                                   _mm256_add_ps(_mm256_set1_ps(0.85f),
                                                 _mm256_mul_ps(_mm256_set1_ps(0.3f), _mm256_div_ps(v, _mm256_set1_ps(0.9375f)))));
    const __m256 dx = _mm256_sub_ps(x, _mm256_set1_ps(g->screen_cx)), dy = _mm256_sub_ps(y, _mm256_set1_ps(g->screen_cy));
    const float sc = g->screen_scale;
    const __m256 d2 = _mm256_div_ps(
        _mm256_add_ps(_mm256_div_ps(_mm256_mul_ps(dx, dx), _mm256_set1_ps(g->asp * g->asp * 0.25f)),
                      _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(4.0f), dy), dy)),
        _mm256_set1_ps(sc * sc));
    const __m256 sp = _mm256_div_ps(_mm256_set1_ps(g->spill * 0.5f),
                                    _mm256_add_ps(_mm256_set1_ps(1.0f), _mm256_mul_ps(_mm256_set1_ps(0.9f), d2)));
    const float b = g->bg_bright;
    const float base[3] = {g->bg_r * b * 0.4f, g->bg_g * b * 0.4f, g->bg_b * b * 0.4f};
    for (int k = 0; k < 3; k++)
        _mm256_storeu_ps(t->bgl[k], _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(base[k]), m),
                                                  _mm256_mul_ps(_mm256_mul_ps(sp, _mm256_set1_ps(avg[k])), _mm256_set1_ps(1.0f))));
}

/* sq_cpu_fmin and sq_cpu_fmax lane by lane. */
static inline __m256 sq_fmin8(__m256 x, __m256 y)
{
    const __m256 pick = _mm256_or_ps(_mm256_cmp_ps(x, y, _CMP_LE_OQ),
                                     _mm256_and_ps(_mm256_cmp_ps(y, y, _CMP_UNORD_Q), _mm256_cmp_ps(x, x, _CMP_ORD_Q)));
    return _mm256_blendv_ps(y, x, pick);
}

static inline __m256 sq_fmax8(__m256 x, __m256 y)
{
    const __m256 pick = _mm256_or_ps(_mm256_cmp_ps(x, y, _CMP_GE_OQ),
                                     _mm256_and_ps(_mm256_cmp_ps(y, y, _CMP_UNORD_Q), _mm256_cmp_ps(x, x, _CMP_ORD_Q)));
    return _mm256_blendv_ps(y, x, pick);
}

/* sq_hypot lane by lane. */
static inline __m256 sq_hypot8(__m256 a, __m256 b)
{
    return _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(a, a), _mm256_mul_ps(b, b)));
}

/* sq_smooth lane by lane, of fixed edges. */
static inline __m256 sq_smooth8(float e0, float e1, __m256 x)
{
    const __m256 t = sq_sat8(_mm256_div_ps(_mm256_sub_ps(x, _mm256_set1_ps(e0)), _mm256_set1_ps(e1 - e0)));
    return _mm256_mul_ps(_mm256_mul_ps(t, t), _mm256_sub_ps(_mm256_set1_ps(3.0f), _mm256_mul_ps(_mm256_set1_ps(2.0f), t)));
}

/* sq_ci lane by lane, of a plane side n >= 1. */
static inline __m256i sq_ci8(__m256i v, int n)
{
    return _mm256_max_epi32(_mm256_min_epi32(v, _mm256_set1_epi32(n - 1)), _mm256_setzero_si256());
}

/* One bilinear plate read of eight points: the first texels (x0, y0) and
 * the fractions (tx, ty) of each point, the four texels (x0 + i, y0 + j), j
 * outer, of a plane of w x h at float offset off, indices clamped to the
 * plane, unpacked to their 24-bit values (only lanes m are fetched, the
 * others read 0), and their bilinear weights. */
typedef struct SQTex8 {
    __m256i v[4];
    __m256 w[4];
} SQTex8;

static inline void sq_pl_read8(const float *pl, int off, int w, int h, __m256 fx, __m256 fy, __m256 m, SQTex8 *r)
{
    const __m256 flx = _mm256_floor_ps(fx), fly = _mm256_floor_ps(fy);
    const __m256i x0 = sq_f2i8(flx), y0 = sq_f2i8(fly), one = _mm256_set1_epi32(1);
    const __m256 tx = _mm256_sub_ps(fx, flx), ty = _mm256_sub_ps(fy, fly);
    const __m256 ux = _mm256_sub_ps(_mm256_set1_ps(1.0f), tx), uy = _mm256_sub_ps(_mm256_set1_ps(1.0f), ty);
    r->w[0] = _mm256_mul_ps(ux, uy);
    r->w[1] = _mm256_mul_ps(tx, uy);
    r->w[2] = _mm256_mul_ps(ux, ty);
    r->w[3] = _mm256_mul_ps(tx, ty);
    const __m256i c0 = sq_ci8(x0, w), c1 = sq_ci8(_mm256_add_epi32(x0, one), w);
    const __m256i vo = _mm256_set1_epi32(off), vw = _mm256_set1_epi32(w);
    const __m256i r0 = _mm256_add_epi32(vo, _mm256_mullo_epi32(sq_ci8(y0, h), vw));
    const __m256i r1 = _mm256_add_epi32(vo, _mm256_mullo_epi32(sq_ci8(_mm256_add_epi32(y0, one), h), vw));
    const __m256i ix[4] = {_mm256_add_epi32(r0, c0), _mm256_add_epi32(r0, c1), _mm256_add_epi32(r1, c0),
                           _mm256_add_epi32(r1, c1)};
    for (int q = 0; q < 4; q++)
        r->v[q] = sq_f2i8(_mm256_mask_i32gather_ps(_mm256_setzero_ps(), pl, ix[q], m, 4));
}

/* Byte k of each of eight unpacked texels (pl_unpack). */
static inline __m256i sq_pl_byte8(__m256i v, int k)
{
    return _mm256_and_si256(_mm256_srli_epi32(v, 8 * k), _mm256_set1_epi32(255));
}

/* The weighted sum of byte k of a read's texels, in the kernel's order
 * (from 0, texel by texel). */
static inline __m256 sq_pl_sum8(const SQTex8 *r, int k)
{
    __m256 s = _mm256_setzero_ps();
    for (int q = 0; q < 4; q++)
        s = _mm256_add_ps(s, _mm256_mul_ps(r->w[q], _mm256_cvtepi32_ps(sq_pl_byte8(r->v[q], k))));
    return s;
}

/* What plate_scene reads of the plate at eight plane points, each value
 * with the kernel's operations in its order: raster coordinates, housing
 * and plate positions, pl_main, pl_low and the lip-shadow probe pl_mask. */
typedef struct SQPlate8 {
    float u[8], v[8], hx[8], hy[8];
    float hc[3][8], ha[8], mk[8], gl[8], sh[8], gw[8], lit[8];
    int ok[8];
} SQPlate8;

static void sq_cpu_plate_reads8(const SQG *g, const float *pl, __m256 x, __m256 y, SQPlate8 *o)
{
    __m256 u, v;
    const __m256 ok = sq_uv_of8(g, x, y, &u, &v);
    const __m256 half = _mm256_set1_ps(0.5f), zero = _mm256_setzero_ps(), k255 = _mm256_set1_ps(255.0f);
    const __m256 hx = _mm256_mul_ps(_mm256_sub_ps(u, half), _mm256_set1_ps(g->asp)), hy = _mm256_sub_ps(v, half);
    const __m256 px = _mm256_add_ps(_mm256_set1_ps(g->pacx), _mm256_mul_ps(hx, _mm256_set1_ps(g->pah)));
    const __m256 py = _mm256_add_ps(_mm256_set1_ps(g->pacy), _mm256_mul_ps(hy, _mm256_set1_ps(g->pah)));
    const __m256 fpw = _mm256_set1_ps((float)g->pw), fph = _mm256_set1_ps((float)g->ph);
    _mm256_storeu_ps(o->u, u);
    _mm256_storeu_ps(o->v, v);
    _mm256_storeu_ps(o->hx, hx);
    _mm256_storeu_ps(o->hy, hy);
    _mm256_storeu_si256((__m256i *)o->ok, _mm256_castps_si256(ok));
    /* pl_main */
    __m256 in = _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(px, zero, _CMP_GE_OQ), _mm256_cmp_ps(px, fpw, _CMP_LE_OQ)),
                              _mm256_cmp_ps(py, zero, _CMP_GE_OQ));
    if (g->pext == 0)
        in = _mm256_and_ps(in, _mm256_cmp_ps(py, fph, _CMP_LE_OQ));
    in = _mm256_and_ps(in, ok);
    SQTex8 ra, rb;
    if (_mm256_movemask_ps(in) != 0) {
        __m256 fy = _mm256_sub_ps(py, half);
        if (g->pext != 0)
            fy = sq_fmin8(fy, _mm256_set1_ps((float)(g->ph - 1)));
        const __m256 fx = _mm256_sub_ps(px, half);
        sq_pl_read8(pl, g->poffB, g->pw, g->ph, fx, fy, in, &rb);
        const __m256 ha = _mm256_and_ps(_mm256_div_ps(sq_pl_sum8(&rb, 0), k255), in);
        _mm256_storeu_ps(o->ha, ha);
        _mm256_storeu_ps(o->mk, _mm256_and_ps(_mm256_div_ps(sq_pl_sum8(&rb, 1), k255), in));
        _mm256_storeu_ps(o->gl, _mm256_and_ps(_mm256_div_ps(sq_pl_sum8(&rb, 2), k255), in));
        /* the housing's colour only counts where it is not transparent */
        const __m256 hm = _mm256_and_ps(in, _mm256_cmp_ps(ha, _mm256_set1_ps(0.001f), _CMP_GT_OQ));
        if (_mm256_movemask_ps(hm) != 0) {
            sq_pl_read8(pl, g->poffA, g->pw, g->ph, fx, fy, hm, &ra);
            for (int k = 0; k < 3; k++) {
                __m256 s = zero;
                for (int q = 0; q < 4; q++)
                    s = _mm256_add_ps(s, _mm256_mul_ps(ra.w[q], _mm256_i32gather_ps(kPlSrgb, sq_pl_byte8(ra.v[q], k), 4)));
                _mm256_storeu_ps(o->hc[k], _mm256_and_ps(s, hm));
            }
        } else {
            for (int k = 0; k < 3; k++)
                _mm256_storeu_ps(o->hc[k], zero);
        }
    } else {
        for (int k = 0; k < 3; k++)
            _mm256_storeu_ps(o->hc[k], zero);
        _mm256_storeu_ps(o->ha, zero);
        _mm256_storeu_ps(o->mk, zero);
        _mm256_storeu_ps(o->gl, zero);
    }
    /* pl_low */
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 ex = sq_fmax8(sq_fmax8(_mm256_xor_ps(px, sign), _mm256_sub_ps(px, fpw)),
                               sq_fmax8(_mm256_xor_ps(py, sign),
                                        g->pext != 0 ? _mm256_set1_ps(-1.0f) : _mm256_sub_ps(py, fph)));
    const float fade = 0.05f * (float)g->pw;
    const __m256 lo = _mm256_and_ps(_mm256_cmp_ps(ex, _mm256_set1_ps(fade), _CMP_NGE_UQ), ok);
    if (_mm256_movemask_ps(lo) != 0) {
        const __m256 sc = _mm256_set1_ps(g->plsc);
        __m256 qy = _mm256_sub_ps(_mm256_mul_ps(py, sc), half);
        if (g->pext != 0)
            qy = sq_fmin8(qy, _mm256_set1_ps((float)(g->plh - 1)));
        SQTex8 rl;
        sq_pl_read8(pl, g->poffL, g->plw, g->plh, _mm256_sub_ps(_mm256_mul_ps(px, sc), half), qy, lo, &rl);
        const __m256 t = sq_sat8(_mm256_div_ps(_mm256_sub_ps(ex, zero), _mm256_set1_ps(fade - 0.0f)));
        const __m256 k = _mm256_sub_ps(_mm256_set1_ps(1.0f),
                                       _mm256_mul_ps(_mm256_mul_ps(t, t), _mm256_sub_ps(_mm256_set1_ps(3.0f), _mm256_mul_ps(_mm256_set1_ps(2.0f), t))));
        _mm256_storeu_ps(o->sh, _mm256_and_ps(_mm256_mul_ps(_mm256_div_ps(sq_pl_sum8(&rl, 0), k255), k), lo));
        _mm256_storeu_ps(o->gw, _mm256_and_ps(_mm256_mul_ps(_mm256_div_ps(sq_pl_sum8(&rl, 1), k255), k), lo));
    } else {
        _mm256_storeu_ps(o->sh, zero);
        _mm256_storeu_ps(o->gw, zero);
    }
    /* pl_mask at the lip-shadow probe, where the aperture shows through a
     * housing that is not opaque */
    const __m256 need = _mm256_and_ps(_mm256_cmp_ps(_mm256_loadu_ps(o->ha), _mm256_set1_ps(0.999f), _CMP_LT_OQ),
                                      _mm256_cmp_ps(_mm256_loadu_ps(o->mk), _mm256_set1_ps(0.001f), _CMP_GT_OQ));
    _mm256_storeu_ps(o->lit, zero);
    if (_mm256_movemask_ps(_mm256_and_ps(need, in)) != 0) {
        const float d = (0.010f + 0.016f * g->housing_depth) * g->pah;
        const __m256 mx = _mm256_add_ps(px, _mm256_set1_ps(g->Lk[0] * d));
        const __m256 my = _mm256_add_ps(py, _mm256_set1_ps(g->Lk[1] * d));
        const __m256 mm = _mm256_and_ps(
            _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(mx, zero, _CMP_GE_OQ), _mm256_cmp_ps(my, zero, _CMP_GE_OQ)),
                          _mm256_and_ps(_mm256_cmp_ps(mx, fpw, _CMP_LE_OQ), _mm256_cmp_ps(my, fph, _CMP_LE_OQ))),
            _mm256_and_ps(need, in));
        SQTex8 rm;
        sq_pl_read8(pl, g->poffB, g->pw, g->ph, _mm256_sub_ps(mx, half), _mm256_sub_ps(my, half), mm, &rm);
        _mm256_storeu_ps(o->lit, _mm256_and_ps(_mm256_div_ps(sq_pl_sum8(&rm, 1), k255), mm));
    }
}

/* screen_face at the plate samples r of mask m (sg -0.01, no shaped
 * housing): the raster mapping, the raster's edge and the edge darkening in
 * lanes, the emission and the dust sample by sample, each value with the
 * kernel's operations in its order.  0 (nothing done) when the frame has a
 * glass layer that this leaves out (window reflection, sheen,
 * fingerprints, curved glass). */
static int sq_cpu_face8(const SQG *g, float *const b[8], const SQPlate8 *o, int m, const float (*fd)[4], const int *pix,
                        float (*e)[8])
{
    if (g->imat > 0 || g->glass_reflect > 0.0f || g->glass_sheen > 0.0f || g->smudge > 0.0f ||
        (g->glass_hilite > 0.0f && g->plate == 0))
        return 0;
    const float A = g->asp, k = g->bulge, cyl = g->bulge_cyl;
    const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
    const __m256 u = _mm256_loadu_ps(o->u), v = _mm256_loadu_ps(o->v);
    const __m256 cx = _mm256_sub_ps(u, half), cy = _mm256_sub_ps(v, half);
    const __m256 nx = _mm256_mul_ps(_mm256_set1_ps(2.0f), cx), ny = _mm256_mul_ps(_mm256_set1_ps(2.0f), cy);
    __m256 ui = u, vi = v;
    if (k > 0.0f) {
        const float A2 = A * A;
        const __m256 nx2 = _mm256_mul_ps(nx, nx);
        const __m256 r2 = _mm256_div_ps(_mm256_add_ps(_mm256_mul_ps(nx2, _mm256_set1_ps(A2)), _mm256_mul_ps(ny, ny)),
                                        _mm256_set1_ps(A2 + 1.0f));
        const __m256 rxs = _mm256_add_ps(r2, _mm256_mul_ps(_mm256_sub_ps(nx2, r2), _mm256_set1_ps(cyl)));
        const float sidex = sq_mix(A2 / (A2 + 1.0f), 1.0f, cyl);
        const float ky = k * (1.0f - cyl);
        ui = _mm256_add_ps(half, _mm256_div_ps(_mm256_mul_ps(cx, _mm256_add_ps(one, _mm256_mul_ps(_mm256_set1_ps(k), rxs))),
                                               _mm256_set1_ps(1.0f + k * sidex)));
        vi = _mm256_add_ps(half, _mm256_div_ps(_mm256_mul_ps(cy, _mm256_add_ps(one, _mm256_mul_ps(_mm256_set1_ps(ky), r2))),
                                               _mm256_set1_ps(1.0f + ky / (A2 + 1.0f))));
    }
    if (g->inset > 0.0f) {
        ui = _mm256_add_ps(half, _mm256_div_ps(_mm256_sub_ps(ui, half), _mm256_set1_ps(1.0f - 2.0f * g->inset / A)));
        vi = _mm256_add_ps(half, _mm256_div_ps(_mm256_sub_ps(vi, half), _mm256_set1_ps(1.0f - 2.0f * g->inset)));
    }
    /* sdrr((ui - 0.5) A, vi - 0.5, A / 2, 1 / 2, corner_radius) */
    const float bx = A * 0.5f, by = 0.5f, rr = nr_fmin(g->corner_radius, nr_fmin(bx, by));
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 qx = _mm256_sub_ps(_mm256_andnot_ps(sign, _mm256_mul_ps(_mm256_sub_ps(ui, half), _mm256_set1_ps(A))),
                                    _mm256_set1_ps(bx - rr));
    const __m256 qy = _mm256_sub_ps(_mm256_andnot_ps(sign, _mm256_sub_ps(vi, half)), _mm256_set1_ps(by - rr));
    const __m256 mx = sq_fmax8(qx, zero), my = sq_fmax8(qy, zero);
    const __m256 sr = _mm256_sub_ps(_mm256_add_ps(sq_hypot8(mx, my), sq_fmin8(sq_fmax8(qx, qy), zero)), _mm256_set1_ps(rr));
    const __m256 rmask = g->irecon == 1 ? _mm256_sub_ps(one, sq_smooth8(-0.004f, 0.0005f, sr))
                                        : _mm256_and_ps(one, _mm256_cmp_ps(sr, zero, _CMP_LT_OQ));
    __m256 vig = one;
    if (g->screen_vignette > 0.0f) {
        const __m256 r2 = _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(nx, nx), _mm256_mul_ps(ny, ny)), half);
        vig = sq_fmax8(_mm256_sub_ps(one, _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(g->screen_vignette), r2), r2),
                                                        _mm256_set1_ps(0.8f))),
                       zero);
    }
    float fu[8], fv[8], fr[8], fm[8];
    _mm256_storeu_ps(fu, ui);
    _mm256_storeu_ps(fv, vi);
    _mm256_storeu_ps(fr, rmask);
    _mm256_storeu_ps(fm, vig);
    for (int r = 0; r < 8; r++) {
        if (((m >> r) & 1) == 0)
            continue;
        const float *f = fd[pix[r]];
        float ev[3];
        face_emit(g, b[0], b[1], b[2], b[3], b[4], b[5], fu[r], fv[r], fr[r], f[0], f[1], f[2], f[3], ev);
        if (g->screen_vignette > 0.0f) {
            ev[0] *= fm[r];
            ev[1] *= fm[r];
            ev[2] *= fm[r];
        }
        if (g->dust > 0.0f)
            glass_dust(g, o->hx[r], o->hy[r], ev);
        e[0][r] = ev[0];
        e[1][r] = ev[1];
        e[2][r] = ev[2];
    }
    return 1;
}

/* plate_scene at the batch's plane points r < q (the miss colour where a
 * ray missed the plane): the plate reads, the room and the mixes in lanes,
 * each lane with the kernel's operations in its order; the screen face
 * sample by sample. */
static void sq_cpu_plate8(const SQG *g, float *const b[8], const float *sx, const float *sy, const int *hit, int q,
                          const float (*fd)[4], const int *pix, float (*c)[3])
{
    SQGMeans *t = (SQGMeans *)(void *)g;
    const float *avg = b[5];
    SQPlate8 o;
    sq_cpu_plate_reads8(g, avg, _mm256_loadu_ps(sx), _mm256_loadu_ps(sy), &o);
    const __m256 ok = _mm256_castsi256_ps(_mm256_loadu_si256((const __m256i *)o.ok));
    const __m256 ha = _mm256_loadu_ps(o.ha), mk = _mm256_loadu_ps(o.mk);
    const __m256 see = _mm256_cmp_ps(ha, _mm256_set1_ps(0.999f), _CMP_LT_OQ);
    /* the room where a sample sees it: off the screen's plane, or through a
     * housing that is not opaque */
    int nbg = 0, nsc = 0;
    float e[3][8];
    for (int r = 0; r < 8; r++) {
        nbg += r < q && hit[r] && (!o.ok[r] || o.ha[r] < 0.999f);
        e[0][r] = e[1][r] = e[2][r] = 0.0f;
    }
    if (nbg > 0) {
        if (sq_f2i(g->bg_type) == 0) {
            memcpy(t->bgx, sx, sizeof t->bgx);
            memcpy(t->bgy, sy, sizeof t->bgy);
            sq_cpu_room8(t, avg);
        } else {
            for (int r = 0; r < 8; r++) {
                float bg[3] = {0.0f, 0.0f, 0.0f};
                if (r < q && hit[r] && (!o.ok[r] || o.ha[r] < 0.999f))
                    background(g, avg, sx[r], sy[r], bg);
                t->bgl[0][r] = bg[0];
                t->bgl[1][r] = bg[1];
                t->bgl[2][r] = bg[2];
            }
        }
    }
    const float A = g->asp;
    /* the screen face where the aperture shows */
    int sm = 0;
    for (int r = 0; r < q; r++)
        if (hit[r] && o.ok[r] && o.ha[r] < 0.999f && o.mk[r] > 0.001f) {
            sm |= 1 << r;
            nsc++;
        }
    if (sm != 0 && !sq_cpu_face8(g, b, &o, sm, fd, pix, e))
        for (int r = 0; r < q; r++)
            if ((sm >> r) & 1) {
                const float *f = fd[pix[r]];
                float ev[3];
                screen_face(g, b[0], b[1], b[2], b[3], b[4], b[5], o.u[r], o.v[r], A, o.hx[r], o.hy[r], -0.01f, f[0],
                            f[1], f[2], f[3], ev);
                e[0][r] = ev[0];
                e[1][r] = ev[1];
                e[2][r] = ev[2];
            }
    const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
    const float rm = 0.35f + 0.65f * nr_fmin(g->bg_bright, 3.0f);
    const __m256 kk = _mm256_sub_ps(
        one, _mm256_mul_ps(sq_sat8(_mm256_mul_ps(_mm256_set1_ps(0.85f * g->contact_shadow), _mm256_loadu_ps(o.sh))),
                           _mm256_sub_ps(one, mk)));
    const __m256 scr = _mm256_and_ps(see, _mm256_cmp_ps(mk, _mm256_set1_ps(0.001f), _CMP_GT_OQ));
    __m256 em = _mm256_set1_ps(1.0f - 0.55f * g->glass_tint), rv = zero;
    if (nsc > 0) {
        const __m256 hx = _mm256_loadu_ps(o.hx), hy = _mm256_loadu_ps(o.hy);
        if (g->pkind < 2) {
            const __m256 vx = _mm256_div_ps(hx, _mm256_set1_ps(A * 0.5f)), vy = _mm256_mul_ps(_mm256_set1_ps(2.0f), hy);
            const __m256 r2 = _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(vx, vx), _mm256_mul_ps(vy, vy)), _mm256_set1_ps(0.5f));
            em = _mm256_mul_ps(em, _mm256_sub_ps(one, _mm256_mul_ps(_mm256_set1_ps(g->tube_vignette * 0.55f),
                                                                    sq_smooth8(0.15f, 1.15f, r2))));
        }
        em = _mm256_mul_ps(em, _mm256_sub_ps(one, _mm256_mul_ps(_mm256_set1_ps(g->inner_shadow * 0.55f),
                                                                _mm256_sub_ps(one, _mm256_loadu_ps(o.lit)))));
        rv = _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(o.gl), _mm256_set1_ps(0.04f + 0.16f * g->glass_hilite)),
                                         _mm256_set1_ps(rm)),
                           _mm256_set1_ps(0.6f + 0.4f * g->glass_fresnel));
    }
    const __m256 house = _mm256_cmp_ps(ha, _mm256_set1_ps(0.001f), _CMP_GT_OQ);
    const __m256 gw = _mm256_loadu_ps(o.gw);
    const float rc[3] = {0.96f, 0.98f, 1.04f}, miss[3] = {g->miss_r, g->miss_g, g->miss_b};
    float cl[3][8];
    for (int k = 0; k < 3; k++) {
        const __m256 bg = nbg > 0 ? _mm256_loadu_ps(t->bgl[k]) : zero;
        __m256 col = _mm256_mul_ps(bg, kk);
        if (nsc > 0) {
            const __m256 lit = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(e[k]), em), _mm256_mul_ps(rv, _mm256_set1_ps(rc[k])));
            col = _mm256_blendv_ps(col, _mm256_add_ps(col, _mm256_mul_ps(_mm256_sub_ps(lit, col), mk)), scr);
        }
        col = _mm256_and_ps(col, see);
        const __m256 hcol = _mm256_mul_ps(
            _mm256_loadu_ps(o.hc[k]),
            _mm256_add_ps(_mm256_set1_ps(g->housing_key * rm),
                          _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(avg[k] * g->bezel_glow * 1.2f), gw), gw)));
        col = _mm256_blendv_ps(col, _mm256_add_ps(col, _mm256_mul_ps(_mm256_sub_ps(hcol, col), ha)), house);
        col = _mm256_blendv_ps(bg, col, ok);
        _mm256_storeu_ps(cl[k], col);
    }
    for (int r = 0; r < q; r++)
        for (int k = 0; k < 3; k++)
            c[r][k] = hit[r] ? cl[k][r] : miss[k];
}

/* One anti-aliasing sample at a plane point, as ss_sample finishes it. */
static inline void sq_cpu_sample(const SQG *g, float *const b[8], int hit, float sx, float sy, float fcell, float fphys,
                                 float fpc, float fpp, float *c)
{
    c[0] = g->miss_r;
    c[1] = g->miss_g;
    c[2] = g->miss_b;
    if (hit)
        scene_sample(g, b[0], b[1], b[2], b[3], b[4], b[5], sx, sy, fcell, fphys, fpc, fpp, c);
}

/* The colours of samples r < q at plane points (sx[r], sy[r]) of the
 * pixels with mask fades fd[pix[r]]; a housing plate's scene for all of
 * them at once. */
static inline void sq_cpu_colours(const SQG *g, float *const b[8], const float *sx, const float *sy, const int *hit,
                                  int q, const float (*fd)[4], const int *pix, float (*c)[3])
{
    if (g->plate > 0) {
        sq_cpu_plate8(g, b, sx, sy, hit, q, fd, pix, c);
        return;
    }
    for (int r = 0; r < q; r++) {
        const float *f = fd[pix[r]];
        sq_cpu_sample(g, b, hit[r], sx[r], sy[r], f[0], f[1], f[2], f[3], c[r]);
    }
}

/* k_main over the pixels of a row, a run of them at a time: their samples
 * go into one list, pixel after pixel in the kernel's order (with adaptive
 * sampling first the four corners of every pixel, then the others of the
 * pixels that need them), and are evaluated eight at a time whichever
 * pixels they belong to; each pixel sums its own samples in the kernel's
 * order. */
#define SQ_RUN 16
#define SQ_RUN_SAMPLES (SQ_RUN * SQ_MAX_SS * SQ_MAX_SS)

typedef struct SQSampleList {
    int n, x0;
    int px[SQ_RUN_SAMPLES + 8], xs[SQ_RUN_SAMPLES + 8], ii[SQ_RUN_SAMPLES + 8], jj[SQ_RUN_SAMPLES + 8];
    float c[SQ_RUN_SAMPLES + 8][3];
} SQSampleList;

static inline void sq_list_add(SQSampleList *l, int p, int i, int j)
{
    l->px[l->n] = p;
    l->xs[l->n] = l->x0 + p;
    l->ii[l->n] = i;
    l->jj[l->n] = j;
    l->n++;
}

/* The colours of every sample of list l in row y, the pixels' mask fades
 * fd; the entries past the last repeat the first, so every batch of eight
 * reads whole samples. */
static void sq_list_colours(const SQG *g, float *const b[8], SQSampleList *l, int y, int ss, const float (*fd)[4])
{
    if (l->n == 0)
        return;
    for (int k = l->n; k < l->n + 8; k++) {
        l->px[k] = l->px[0];
        l->xs[k] = l->xs[0];
        l->ii[k] = l->ii[0];
        l->jj[k] = l->jj[0];
    }
    for (int s0 = 0; s0 < l->n; s0 += 8) {
        const int q = l->n - s0 < 8 ? l->n - s0 : 8;
        int hit[8];
        float sx[8], sy[8];
        sq_sample_points8(g, l->xs + s0, y, ss, l->ii + s0, l->jj + s0, sx, sy, hit);
        sq_cpu_colours(g, b, sx, sy, hit, q, fd, l->px + s0, l->c + s0);
    }
}

/* The mask fades of eight pixels (xs[k], y), as k_main works them out:
 * the raster points seen at each pixel's centre, one pixel to the right
 * and one pixel down, then sq_mask_fade lane by lane where all three map
 * (the defaults elsewhere). */
static inline void sq_mask_fade8(const SQG *g, const int *xs, int y, float (*fd)[4])
{
    const __m256 fx = _mm256_cvtepi32_ps(_mm256_loadu_si256((const __m256i *)xs));
    const __m256 y0 = _mm256_set1_ps((float)y + 0.5f), y1 = _mm256_set1_ps((float)y + 1.5f);
    const __m256 x0 = _mm256_add_ps(fx, _mm256_set1_ps(0.5f)), x1 = _mm256_add_ps(fx, _mm256_set1_ps(1.5f));
    __m256 sx, sy, uc, vc, ur, vr, ud, vd;
    __m256 ok = sq_cam_ray8(g, x0, y0, &sx, &sy);
    ok = _mm256_and_ps(ok, sq_uv_of8(g, sx, sy, &uc, &vc));
    ok = _mm256_and_ps(ok, sq_cam_ray8(g, x1, y0, &sx, &sy));
    ok = _mm256_and_ps(ok, sq_uv_of8(g, sx, sy, &ur, &vr));
    ok = _mm256_and_ps(ok, sq_cam_ray8(g, x0, y1, &sx, &sy));
    ok = _mm256_and_ps(ok, sq_uv_of8(g, sx, sy, &ud, &vd));
    const __m256 dux = _mm256_sub_ps(ur, uc), dvx = _mm256_sub_ps(vr, vc);
    const __m256 duy = _mm256_sub_ps(ud, uc), dvy = _mm256_sub_ps(vd, vc);
    const __m256 frx = _mm256_set1_ps((float)g->rx), fry = _mm256_set1_ps((float)g->ry);
    const __m256 mc = _mm256_set1_ps(g->mask_count), as = _mm256_set1_ps(g->asp), tiny = _mm256_set1_ps(1e-6f);
    const __m256 one = _mm256_set1_ps(1.0f), mo = _mm256_set1_ps(g->mo);
    const __m256 cpx = _mm256_div_ps(
        one, sq_fmax8(sq_fmax8(sq_hypot8(_mm256_mul_ps(dux, frx), _mm256_mul_ps(dvx, fry)),
                               sq_hypot8(_mm256_mul_ps(duy, frx), _mm256_mul_ps(dvy, fry))),
                      tiny));
    const __m256 ppx = _mm256_div_ps(
        one, sq_fmax8(sq_fmax8(sq_hypot8(_mm256_mul_ps(dux, mc), _mm256_div_ps(_mm256_mul_ps(dvx, mc), as)),
                               sq_hypot8(_mm256_mul_ps(duy, mc), _mm256_div_ps(_mm256_mul_ps(dvy, mc), as))),
                      tiny));
    const __m256 sc = sq_smooth8(g->lod0, g->lod1, cpx), sp = sq_smooth8(2.2f, 5.0f, ppx);
    const __m256 fcell = _mm256_add_ps(sc, _mm256_mul_ps(_mm256_sub_ps(one, sc), mo));
    const __m256 fphys = _mm256_add_ps(sp, _mm256_mul_ps(_mm256_sub_ps(one, sp), mo));
    const __m256 k = _mm256_set1_ps(1.0f - 0.85f * g->mo);
    const __m256 fpc = _mm256_mul_ps(_mm256_div_ps(k, cpx), _mm256_set1_ps(0.7f));
    const __m256 fpp = _mm256_mul_ps(_mm256_div_ps(k, ppx), _mm256_set1_ps(0.8f));
    float v[4][8];
    _mm256_storeu_ps(v[0], g->phys != 0 ? one : _mm256_blendv_ps(one, fcell, ok));
    _mm256_storeu_ps(v[1], _mm256_blendv_ps(one, fphys, ok));
    _mm256_storeu_ps(v[2], _mm256_and_ps(fpc, ok));
    _mm256_storeu_ps(v[3], _mm256_and_ps(fpp, ok));
    for (int r = 0; r < 8; r++)
        for (int q = 0; q < 4; q++)
            fd[r][q] = v[q][r];
}

/* k_main at pixels [x0, x1) of row y (at most SQ_RUN of them), the rays of
 * the mask fades of eight pixels at a time in vector lanes. */
static void sq_cpu_main_run(int x0, int x1, int y, float *const b[8], const SQG *g)
{
    const int np = x1 - x0;
    const float fy = (float)y;
    float fd[SQ_RUN + 8][4];
    for (int p = 0; p < np; p += 8) {
        int xs[8];
        for (int r = 0; r < 8; r++)
            xs[r] = x0 + p + r;
        sq_mask_fade8(g, xs, y, fd + p);
    }
    const int ss = nr_clampi(g->iss, 1, SQ_MAX_SS);
    const int adaptive = g->adaptive != 0 && ss >= 3;
    float sum[SQ_RUN][3];
    int n[SQ_RUN];
    SQSampleList l;
    l.n = 0;
    l.x0 = x0;
    for (int p = 0; p < np; p++) {
        sum[p][0] = sum[p][1] = sum[p][2] = 0.0f;
        n[p] = ss * ss;
        if (adaptive)
            for (int k = 0; k < 4; k++)
                sq_list_add(&l, p, (k & 1) ? ss - 1 : 0, (k & 2) ? ss - 1 : 0);
        else
            for (int j = 0; j < ss; j++)
                for (int i = 0; i < ss; i++)
                    sq_list_add(&l, p, i, j);
    }
    sq_list_colours(g, b, &l, y, ss, (const float (*)[4])fd);
    if (adaptive) {
        /* the corners' sums and contrast, eight pixels side by side */
        int more[SQ_RUN + 8];
        for (int p0 = 0; p0 < np; p0 += 8) {
            float cc[4][3][8];
            for (int r = 0; r < 8; r++) {
                const int p = p0 + r < np ? p0 + r : p0;
                for (int k = 0; k < 4; k++)
                    for (int q = 0; q < 3; q++)
                        cc[k][q][r] = l.c[4 * p + k][q];
            }
            __m256 lmin = _mm256_set1_ps(1e30f), lmax = _mm256_set1_ps(-1e30f);
            __m256 sm[3] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
            for (int k = 0; k < 4; k++) {
                const __m256 c0 = _mm256_loadu_ps(cc[k][0]), c1 = _mm256_loadu_ps(cc[k][1]), c2 = _mm256_loadu_ps(cc[k][2]);
                const __m256 lv = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.3f), c0),
                                                              _mm256_mul_ps(_mm256_set1_ps(0.55f), c1)),
                                                _mm256_mul_ps(_mm256_set1_ps(0.15f), c2));
                lmin = sq_fmin8(lmin, lv);
                lmax = sq_fmax8(lmax, lv);
                sm[0] = _mm256_add_ps(sm[0], c0);
                sm[1] = _mm256_add_ps(sm[1], c1);
                sm[2] = _mm256_add_ps(sm[2], c2);
            }
            const __m256 lim = _mm256_add_ps(_mm256_set1_ps(0.012f),
                                             _mm256_mul_ps(_mm256_set1_ps(0.03f), sq_fmax8(lmin, _mm256_setzero_ps())));
            const int mm = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_sub_ps(lmax, lmin), lim, _CMP_GT_OQ));
            float sv[3][8];
            for (int q = 0; q < 3; q++)
                _mm256_storeu_ps(sv[q], sm[q]);
            for (int r = 0; r < 8 && p0 + r < np; r++) {
                const int p = p0 + r;
                sum[p][0] = sv[0][r];
                sum[p][1] = sv[1][r];
                sum[p][2] = sv[2][r];
                n[p] = 4;
                more[p] = (mm >> r) & 1;
            }
        }
        l.n = 0;
        for (int p = 0; p < np; p++) {
            if (!more[p])
                continue;
            for (int j = 0; j < ss; j++)
                for (int i = 0; i < ss; i++)
                    if (!((i == 0 || i == ss - 1) && (j == 0 || j == ss - 1)))
                        sq_list_add(&l, p, i, j);
            n[p] = ss * ss;
        }
        sq_list_colours(g, b, &l, y, ss, (const float (*)[4])fd);
    }
    for (int k = 0; k < l.n; k++) {
        float *s = sum[l.px[k]];
        s[0] += l.c[k][0];
        s[1] += l.c[k][1];
        s[2] += l.c[k][2];
    }
    float *F = b[6];
    for (int p = 0; p < np; p++) {
        const int x = x0 + p, q = (y * g->W + x) * 3;
        F[q] = sum[p][0] / (float)n[p];
        F[q + 1] = sum[p][1] / (float)n[p];
        F[q + 2] = sum[p][2] / (float)n[p];
        if (g->cam != 0)
            b[7][y * g->W + x] = cam_coc(g, (float)x + 0.5f, fy + 0.5f);
    }
}
#endif

/* The output kernel (k_main) over pixels [x0, x1) of row y, its block
 * carrying the powers of the mask means worked out once for the row. */
static void main_row(int x0, int x1, int y, float *const slots[8], const void *params, const NRA *a)
{
    SQGMeans t;
    memcpy(&t.g, params, sizeof t.g);
    const float mn = t.g.mask_norm;
    const float ex[2] = {1.0f - mn, -mn};
    for (int i = 0; i < 6; i++)
        t.mbits[i] = sq_bits(i < 3 ? t.g.mean_phys[i] : t.g.mean_cell[i - 3]);
    for (int j = 0; j < 2; j++) {
        t.ebits[j] = sq_bits(ex[j]);
        for (int i = 0; i < 6; i++)
            t.pw[j][i] = nr_pow(i < 3 ? t.g.mean_phys[i] : t.g.mean_cell[i - 3], ex[j]);
    }
#ifdef SQ_KCPU_ENTRY
    for (int o = 0; o < 4; o++)
        t.room[o].valid = 0;
    for (int x = x0; x < x1; x += SQ_RUN)
        sq_cpu_main_run(x, x1 - x < SQ_RUN ? x1 : x + SQ_RUN, y, slots, &t.g);
    (void)a;
#else
    for (int x = x0; x < x1; x++)
        k_main_body(x, y, slots[0], slots[1], slots[2], slots[3], slots[4], slots[5], slots[6], slots[7], &t.g, a);
#endif
}

#ifdef SQ_KCPU_ENTRY
/* The camera response (k_cam) over pixels [x0, x1) of row y, eight pixels
 * at a time: the vignette gain, the sensor noise hashes and its square root
 * in vector lanes, the highlight shoulder pixel by pixel; with chromatic
 * aberration the kernel itself. */
static void cam_row(int x0, int x1, int y, float *const slots[8], const void *params, const NRA *a)
{
    const SQG *g = (const SQG *)params;
    if (a->f[1] > 0.0f) {
        kSqEmuTab[30](x0, x1, y, slots, params, a);
        return;
    }
    const int W = g->W, H = g->H;
    float *F = slots[0];
    float ex = a->f[0];
    if (a->i[0] != 0)
        ex *= slots[2][SQ_AVG_EXP];
    const float cn = a->f[3];
    const NR_U32 fr = (NR_U32)g->frame, sd = (NR_U32)g->iseed;
    const float dy = ((float)y + 0.5f - (float)H * 0.5f) / (float)H;
    const __m256 fh = _mm256_set1_ps((float)H), zero = _mm256_setzero_ps();
    int x = x0;
    for (; x + 8 <= x1; x += 8) {
        const __m256i xi = _mm256_add_epi32(_mm256_set1_epi32(x), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        const __m256 dx = _mm256_div_ps(
            _mm256_sub_ps(_mm256_add_ps(_mm256_cvtepi32_ps(xi), _mm256_set1_ps(0.5f)), _mm256_set1_ps((float)W * 0.5f)), fh);
        const __m256 r2 = _mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_set1_ps(dy * dy));
        const __m256 gg = _mm256_mul_ps(
            _mm256_set1_ps(ex),
            _mm256_sub_ps(_mm256_set1_ps(1.0f),
                          _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(a->f[2] * 0.55f), r2), _mm256_set1_ps(2.0f))));
        float v[3][8], o[3][8];
        for (int i = 0; i < 8; i++)
            for (int k = 0; k < 3; k++)
                v[k][i] = F[(y * W + x + i) * 3 + k];
        for (int k = 0; k < 3; k++) {
            __m256 sv = _mm256_mul_ps(_mm256_loadu_ps(v[k]), gg);
            if (cn > 0.0f) {
                const NR_U32 uk = (NR_U32)k;
                const __m256i yi = _mm256_set1_epi32(y);
                const __m256 n = _mm256_sub_ps(
                    _mm256_add_ps(sq_h2u8(xi, yi, sd * 31u + fr * 3u + uk), sq_h2u8(xi, yi, 1777u + fr + 7u * uk)),
                    _mm256_set1_ps(1.0f));
                const __m256 pos = _mm256_blendv_ps(zero, sv, _mm256_cmp_ps(sv, zero, _CMP_GE_OQ));
                const __m256 rt = _mm256_sqrt_ps(_mm256_add_ps(pos, _mm256_set1_ps(0.0015f)));
                sv = _mm256_add_ps(
                    sv, _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(cn * 0.035f), rt), n), _mm256_set1_ps(1.7f)));
            }
            _mm256_storeu_ps(o[k], _mm256_blendv_ps(zero, sv, _mm256_cmp_ps(sv, zero, _CMP_GE_OQ)));
        }
        for (int i = 0; i < 8; i++)
            for (int k = 0; k < 3; k++) {
                float sk = o[k][i];
                if (sk > 0.8f)
                    sk = 0.8f + 0.2f * (1.0f - nr_exp(-(sk - 0.8f) / 0.2f));
                F[(y * W + x + i) * 3 + k] = sk;
            }
    }
    if (x < x1)
        kSqEmuTab[30](x, x1, y, slots, params, a);
}
#endif

/* This file is built three times: as it is, and for processors with AVX2 and FMA and
 * with AVX-512 (their C code without FMA, so the roundings stay) under the name
 * SQ_KCPU_ENTRY; the plain build chooses among them when asked. */
#ifdef SQ_KCPU_ENTRY
NRThunk SQ_KCPU_ENTRY(int kernel);
NRThunk SQ_KCPU_ENTRY(int kernel)
#else
static NRThunk sq_cpu_thunk_here(int kernel)
#endif
{
    if (kernel < 0 || kernel >= kSqCount)
        return 0;
    switch (kernel) {
    case 2: /* k_sig */
        return sig_row;
    case 6: /* k_boxhs */
        return boxhs_row;
    case 7: /* k_boxvs */
        return boxvs_row;
    case 15: /* k_resp */
        return resp_row;
    case 19: /* k_beam */
        return beam_row;
    case 20: /* k_main */
        return main_row;
#ifdef SQ_KCPU_ENTRY
    case 30: /* k_cam */
        return cam_row;
#endif
    default:
        return kSqEmuTab[kernel];
    }
}

#ifndef SQ_KCPU_ENTRY
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
NRThunk sq_cpu_thunk_avx2(int kernel);
NRThunk sq_cpu_thunk_avx512(int kernel);
#define SQ_HAVE_AVX2_BUILD 1
#endif

NRThunk sq_cpu_thunk(int kernel)
{
#ifdef SQ_HAVE_AVX2_BUILD
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
            __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq"))
            return sq_cpu_thunk_avx512(kernel);
        return sq_cpu_thunk_avx2(kernel);
    }
#endif
    return sq_cpu_thunk_here(kernel);
}
#endif
