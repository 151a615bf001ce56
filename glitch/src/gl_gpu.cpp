// NARV Glitch: burn timing and the burn kernel's setup, the GPU stage road,
// and the host-queue, own-device and CPU render roads.
#include "gl_gpu.h"

#include "gl_kcpu.h"
#include "kGLKernelsMSL.h"
#include "kGLKernelsMSLLegacy.h"
#include "nr_blocks.h"
#include "nr_pool.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Works out how far a burn transition has travelled, prepares its kernel tables, and runs the
// glitch stages as kernel dispatches on an NRBackend. Timing flows from gl_burn_plan into
// gl_burn_setup and then burn_run, which gl_gpu_render and the CPU road both use as the last step.
// The stages pass one picture along by swapping two buffers, and a failed flag in GlDispatch turns
// the remaining dispatches into no-ops. The host entry point tries the GPU on the caller's queue
// first and falls back to gl_render_ex on copied buffers. The size check below guards the
// dimension block that run() hands to each kernel as raw bytes.
static_assert(sizeof(GLGP) == 16, "GLGP is 16 bytes in C and Metal");

namespace {

const NRKernelSet kProg = {"NARV Glitch", kGLKernelsMSL, kNames, 20};
// Shares kNames with kProg but takes the first 19 entries, so it lacks the last kernel. The render
// roads open it only when kProg fails and gl_burn_due says no burn is needed.
const NRKernelSet kProgLegacy = {"NARV Glitch (no burn kernel)", kGLKernelsMSLLegacy, kNames, 19};
// No source and no kernels: a session opened with this set serves buffer copies and syncs while
// the picture itself is computed on the CPU.
const NRKernelSet kBlit = {"NARV Glitch (CPU fallback)", nullptr, nullptr, 0};

// Clamps; NaN gives the lower end.
float clampf(float v, float a, float b)
{
    return v >= a ? (v <= b ? v : b) : a;
}

// Double version of clampf with the same NaN rule: the comparison v >= a is false for NaN, so the
// result is a.
double clampd(double v, double a, double b)
{
    return v >= a ? (v <= b ? v : b) : a;
}

int clampi(int v, int a, int b)
{
    return v < a ? a : (v > b ? b : v);
}

// Random draw keyed by a signed frame index. Going through uint64_t wraps negative frames modulo
// 2^32, so frame -1 becomes 0xFFFFFFFF and still gives a repeatable draw.
float rndE(uint32_t a, int64_t b, uint32_t c)
{
    return gls_rnd(a, (uint32_t)(uint64_t)b, c);
}

}  // namespace

// ---- burn timing -------------------------------------------------------------------

void gl_burn_plan(const GlSettings *s, BurnPlan *plan, double t, double fps)
{
    memset(plan, 0, sizeof *plan);
    if (s->burnMode != 1 && s->burnMode != 2)
        return;
    if (fps <= 0)
        fps = 24;
    double p = gl_burn_pos(s, t, fps);
    double o;
    int hot;
    int stage = gl_burn_stage(s, p, &o, &hot);
    if (!stage)
        return;
    plan->active = 1;
    plan->stage = stage;
    // Stage 1 follows o and stage 2 follows 1 - o. The power then bends the travel: with burnSpeed
    // 2, a base of 0.5 gives 0.25, while 0 and 1 stay where they are.
    double base = stage == 1 ? o : 1 - o;
    double power = clampd(s->burnSpeed, 0.3, 4);
    plan->travel = (float)pow(base, power);
    // A parabola that is 0 at both ends and 1 at o = 0.5; o = 0.25 gives 4 * 0.25 * 0.75 = 0.75. A
    // finished stage 1 would drop to 0, so it keeps 0.35.
    double ig = 4 * o * (1 - o) + ((stage == 1 && o >= 1) ? 0.35 : 0);
    plan->ignite = (float)(ig < 1 ? ig : 1);
    // Smoothstep over the last 45 percent of the base: nothing up to 0.55, 0.5 at 0.775, and 1 at
    // the end.
    double u = clampd((base - 0.55) / 0.45, 0, 1);
    plan->heat = (float)(u * u * (3 - 2 * u));
    uint32_t a = (uint32_t)s->burnSeed ^ 0x6B75u;
    int64_t E = gl_frame_index(t);
    // The chance of a flash grows with ignite and with the square of heat. At ignite 1, heat 0 and
    // burnFlash 1 it is 0.1; at heat 1 and ignite 0 it is 0.55.
    if (s->burnFlash > 0 &&
        rndE(a, E, 301) < (0.1 * plan->ignite + 0.55 * plan->heat * plan->heat) * s->burnFlash) {
        // Strength lies between 0.25 and 1. In styles 1 and 3, draws above 0.78 turn the flash
        // negative at nine tenths of its strength, so users of the plan must accept both signs.
        plan->flash = 0.25f + 0.75f * rndE(a, E, 302);
        if ((s->burnStyle == 1 || s->burnStyle == 3) && rndE(a, E, 303) > 0.78f)
            plan->flash *= -0.9f;
    }
    double B = clampd(s->bpm, 20, 400);
    if (s->burnBeat > 0) {
        // Beats since beatOffset, which is in seconds. The fraction drives a decay from 1 on the
        // beat to exp(-2.5), about 0.08, halfway. At 120 bpm and 24 fps a beat lasts 12 frames, so
        // frame 6 sits at that halfway point.
        double x = (t / fps - s->beatOffset) * B / 60;
        double bt = s->burnBeat * exp(-5 * (x - floor(x)));
        plan->beat = (float)(bt < 1 ? bt : 1);
        double kick = (plan->ignite > plan->heat ? plan->ignite : plan->heat) * plan->beat * 0.55;
        // The beat replaces the flash only where it is stronger in magnitude, so a weak negative
        // flash can turn into a positive one but a strong flash survives.
        if (fabs(plan->flash) < kick)
            plan->flash = (float)kick;
    }
    double J = s->burnJump;
    if (J > 0) {
        // Floor division by two for negative frames as well: 0 and 1 give 0, -1 and -2 give -1.
        // Keying the draws below on this value holds a jump for two frames; plain E / 2 would map
        // -1, 0 and 1 to the same value.
        int64_t e2 = E >= 0 ? E / 2 : -((-E + 1) / 2);
        if (rndE(a, e2, 311) < (0.75 * plan->ignite + 0.12) * J) {
            plan->jumpX = (float)((2 * rndE(a, e2, 312) - 1) * 0.035 * J);
            plan->jumpY = (float)((2 * rndE(a, e2, 313) - 1) * 0.02 * J);
            // Within a jump, a rarer second draw adds a larger vertical slip of 0.09 up or down,
            // more likely the higher ignite is.
            if (rndE(a, e2, 314) < plan->ignite * J * 0.2)
                plan->jumpY += rndE(a, e2, 315) < 0.5f ? -0.09f : 0.09f;
        }
    }
}

// Tells the roads whether the burn kernel will be dispatched, before they choose a kernel set. The
// test must match the one in gl_gpu_render; otherwise the legacy set could be opened for a frame
// that needs the missing kernel.
int gl_burn_due(const GlSettings *s, double t, double fps)
{
    BurnPlan p;
    gl_burn_plan(s, &p, t, fps);
    return p.active && s->view != 1;
}

// ---- burn kernel setup ---------------------------------------------------------------

namespace {
// char, ember, settle, glow reach, warp, blister, cell, pull, sag, wobble, glow strength
const float kBurnStyle[4][11] = {
    {84, 10, 80, 120, 90, 40, 44, 34, 26, 0.1f, 0.9f},
    {16, 5, 26, 190, 26, 0, 36, 6, 0, 0, 1.5f},
    {140, 13, 70, 90, 30, 36, 30, 20, 8, 0.14f, 0.8f},
    {0, 0, 0, 90, 0, 0, 36, 0, 0, 0, 0.6f},
};
// One row per burnColor, each seven three-value colours running from near black to near white.
// gl_burn_setup copies a whole row to tb[32] through tb[52].
const float kBurnPal[4][21] = {
    {0.04f, 0, 0, 0.4f, 0.02f, 0, 0.95f, 0.16f, 0.01f, 1, 0.46f, 0.04f, 1, 0.76f, 0.22f, 1, 0.93f,
     0.72f, 1, 0.99f, 0.95f},
    {0.03f, 0, 0.04f, 0.3f, 0, 0.22f, 0.85f, 0.03f, 0.55f, 1, 0.22f, 0.72f, 1, 0.5f, 0.86f, 1,
     0.8f, 0.95f, 1, 0.96f, 0.99f},
    {0, 0.02f, 0.05f, 0, 0.16f, 0.35f, 0, 0.5f, 0.95f, 0.1f, 0.78f, 1, 0.5f, 0.93f, 1, 0.8f,
     0.98f, 1, 0.97f, 1, 1},
    {0.02f, 0.02f, 0.02f, 0.12f, 0.12f, 0.12f, 0.3f, 0.3f, 0.3f, 0.5f, 0.5f, 0.5f, 0.72f, 0.72f,
     0.72f, 0.9f, 0.9f, 0.9f, 1, 1, 1},
};

int cmp_float(const void *a, const void *b)
{
    float x = *static_cast<const float *>(a), y = *static_cast<const float *>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}
}  // namespace

// Fills the kernel's float table and argument block. In tb, 0 to 6 are scalars, 32 to 52 the
// colours, and from 64 on there are 8 floats per source. Twelve sources end exactly at 160, so the
// limit on nseed also bounds the table. Argument integers 0 to 6 stay zero for burn_run to fill.
void gl_burn_setup(const GlSettings *s, const BurnPlan *plan, int w, int h, double t,
                   float tb[160], NRA *args)
{
    memset(tb, 0, sizeof(float) * 160);
    memset(args, 0, sizeof *args);
    int stage = plan->stage;
    // Pixel scale relative to a picture of 2073600 pixels: 1920x1080 gives 1 and 3840x2160 gives
    // 2. Widths multiplied by it keep their look across resolutions.
    float S = sqrtf((float)w * (float)h / 2073600.0f);
    int style = clampi(s->burnStyle, 0, 3);
    int origin = clampi(s->burnOrigin, 0, 6);
    int nseed = clampi(s->burnSeeds, 1, 12);
    // The stage is mixed into the seed, so stage 2 draws a different set of sources than stage 1
    // from the same burnSeed.
    uint32_t sd = ((uint32_t)s->burnSeed * 0x9E3779B1u) ^ (stage == 2 ? 0x51EDu : 0x1234u);
    int edge = 0;
    if (origin >= 2 && origin <= 5) {
        // Origins 2 to 5 start at a picture edge: 1 is x low, 2 x high, 3 y low and 4 y high. The
        // second table swaps each pair, so stage 2 comes in from the side opposite to stage 1.
        static const int out1[4] = {1, 2, 3, 4}, out2[4] = {2, 1, 4, 3};
        edge = stage == 2 ? out2[origin - 2] : out1[origin - 2];
    }
    const float *r = kBurnStyle[style];
    float O = clampf((float)s->burnEdge, 0.3f, 3);
    float rim = clampf((float)s->burnRim, 0, 1.5f);
    float bs = (0.4f * O + 0.6f) * 30 * S;
    float Wc, Wo, Wi;
    // Style 3 has zeros in the first three columns of kBurnStyle, so its widths derive from bs
    // instead. With S, O and rim all 1, bs is 30 and the widths are 48, 27 and 54; style 0 would
    // give 84, 10 and 80.
    if (style == 3) {
        Wc = (0.45f * rim + 0.55f) * 1.6f * bs;
        Wo = 0.9f * bs;
        Wi = 1.8f * bs;
    } else {
        Wc = (0.45f * rim + 0.55f) * r[0] * S * O;
        Wo = O * S * r[1];
        Wi = O * S * r[2];
    }
    float Wg = r[3] * S * O;
    float amp = r[5] * S * (float)s->burnBubbles;
    float pull = (float)s->burnMelt * S * r[7];
    float sag = (float)s->burnMelt * S * r[8];
    tb[0] = S;
    tb[1] = r[4] * S;
    tb[2] = r[6] * S;
    tb[3] = style == 0 ? fmaxf(1.0f, 60 * S) : 1.0f;
    tb[4] = bs;
    tb[5] = r[9];
    // Edge sources sit 3 percent outside the picture. The initial value serves edge 4 and is also
    // what tb[6] holds when there is no edge.
    float start = 1.03f * h;
    if (edge == 1)
        start = -0.03f * w;
    else if (edge == 2)
        start = 1.03f * w;
    else if (edge == 3)
        start = -0.03f * h;
    tb[6] = start;
    memcpy(tb + 32, kBurnPal[clampi(s->burnColor, 0, 3)], sizeof(float) * 21);
    float diag = sqrtf((float)w * w + (float)h * h);
    float styleSpread = (style == 1 || style == 3) ? 0.35f : (style == 2 ? 1.25f : 1.0f);
    float spread = (edge ? 0.10f : 0.26f) * diag * styleSpread;
    const float twoPi = 6.2831853f;
    // Draws are hashed by source and column, not taken from a running stream. Without an edge,
    // raising burnSeeds therefore adds sources and leaves the existing ones in place.
    for (int i = 0; i < nseed; ++i) {
        float u[8];
        for (int c = 1; c <= 7; ++c)
            u[c] = gls_rnd(sd, (uint32_t)i, (uint32_t)c);
        float *sp = tb + 64 + i * 8;
        if (edge) {
            // Splits the edge into nseed equal slots and keeps each source within the middle 70
            // percent of its slot, so that they cannot bunch up. With 4 sources, source 1 and a
            // draw of 0.5 land at 1.5 / 4 = 0.375.
            float v = (i + 0.15f + 0.7f * u[1]) / nseed;
            if (edge >= 3) {
                sp[0] = v * w;
                sp[1] = start;
            } else {
                sp[0] = start;
                sp[1] = v * h;
            }
        } else if (origin == 0) {
            sp[0] = (0.06f + 0.88f * u[1]) * w;
            sp[1] = (0.06f + 0.88f * u[2]) * h;
        } else {
            float cx = 0.5f, cy = 0.5f;
            if (origin == 6) {
                cx = clampf((float)s->burnOriginX, 0, 1);
                // The setting counts Y upward while picture rows count downward, hence the flip.
                // Origin 1 skips this and keeps the centre.
                cy = 1 - clampf((float)s->burnOriginY, 0, 1);
            }
            sp[0] = cx * w;
            sp[1] = cy * h;
            // Source 0 stays exactly on the chosen point. The others go on a ring around it, 0.12
            // to 0.37 picture heights away.
            if (i >= 1) {
                float ang = twoPi * u[1], rad = (0.12f + 0.25f * u[2]) * h;
                sp[0] += cosf(ang) * rad;
                sp[1] += sinf(ang) * rad;
            }
        }
        // Per-source offset in pixels, up to spread. Source 0 gets none when there is no edge, so
        // the chosen point is not held back by a random draw.
        sp[2] = (i == 0 && edge == 0) ? 0.0f : u[3] * spread;
        float rate = (style == 1 || style == 3) ? 0.92f + 0.16f * u[4] : 0.8f + 0.5f * u[4];
        sp[3] = 1.0f / rate;
        sp[4] = twoPi * u[5];
        sp[5] = twoPi * u[6];
        sp[6] = twoPi * u[7];
        sp[7] = 0;
    }
    // Front range from the sampled burn-time field.
    float vals[1025];
    int n = 0;
    float tmin = 1e30f, tmax = -1e30f;
    for (int j = 0; j <= 24; ++j)
        for (int i = 0; i <= 40; ++i) {
            float x = (i / 40.0f) * w + 0.5f, y = (j / 24.0f) * h + 0.5f;
            // Samples a grid of 41 by 25 points, 1025 values, which is the exact size of vals. The
            // call reads tb, so the scalars and sources must already be written.
            float T = gl_burnT_c(x, y, tb, style, nseed, edge, sd);
            vals[n++] = T;
            tmin = fminf(tmin, T);
            tmax = fmaxf(tmax, T);
        }
    qsort(vals, n, sizeof(float), cmp_float);
    // Index 921 of 1025 sorted values is about the 90th percentile, the front time by which most
    // of the picture has been reached.
    float T90 = vals[921];
    float lo = tmin - amp - (style == 0 ? 0.04f * diag : 0.0f);
    float hi = tmax + 0.02f * diag;
    // The three front positions for travel 0, 0.8 and 1. Fs lies ahead of the earliest sample by
    // the edge widths and part of the glow; Fe lies past the latest one. Each fmaxf keeps them in
    // rising order, so the front cannot run backwards as travel grows.
    float Fs = lo - (Wc + Wo + 0.3f * Wg);
    float Fm = fmaxf(T90 + 1.15f * Wi + 0.5f * Wo + 0.5f * S, Fs);
    float Fe = fmaxf(hi + 1.15f * Wi + 0.5f * Wo + 0.5f * S, Fm);
    float tr = plan->travel;
    // The first 80 percent of travel covers Fs to Fm and the rest Fm to Fe, so a few late corners
    // do not stretch the main movement. Travel 0.4 is halfway to Fm, and 0.9 is halfway from Fm to
    // Fe.
    float F = tr < 0.8f ? Fs + (tr / 0.8f) * (Fm - Fs) : Fm + ((tr - 0.8f) / 0.2f) * (Fe - Fm);
    // A beat pushes the front ahead by up to 5 percent of the sampled range, and it falls back as
    // the beat decays.
    F += plan->beat * 0.05f * (hi - lo);

    args->i[7] = style;
    args->i[8] = nseed;
    args->i[9] = edge;
    args->i[10] = stage;
    args->i[11] = (int)sd;
    // Hash of the frame index, so this argument changes from frame to frame while the seed in
    // i[11] stays fixed through a stage.
    args->i[12] = (int)gls_h3((uint32_t)s->burnSeed ^ 0xB0B0u,
                              (uint32_t)(uint64_t)gl_frame_index(t), 9);
    args->f[0] = F;
    args->f[1] = Wc;
    args->f[2] = Wo;
    args->f[3] = Wi;
    args->f[4] = Wg;
    args->f[5] = rim;
    args->f[6] = clampf((float)s->burnChroma, 0, 2);
    args->f[7] = amp;
    args->f[8] = pull;
    args->f[9] = sag;
    args->f[10] = plan->flash;
    args->f[11] = plan->jumpX;
    args->f[12] = plan->jumpY;
    // Smoothstep over the first 12 percent of travel: 0 at the start, 0.5 at travel 0.06 and 1
    // from 0.12 on.
    float u = clampf(tr / 0.12f, 0, 1);
    args->f[13] = u * u * (3 - 2 * u);
    args->f[14] = r[10];
    args->f[15] = tr;
}

namespace {
// Common path for dispatches. Once one fails, later calls do nothing, so callers can queue a whole
// chain and test d->failed at the end. Unused buffer slots are passed as nullptr.
void run(GlDispatch *d, int kernel, int gw, int gh, NRBuffer b0, NRBuffer b1, NRBuffer b2,
         NRBuffer b3, NRBuffer b4, NRA *args)
{
    if (d->failed)
        return;
    NRBuffer bufs[5] = {b0, b1, b2, b3, b4};
    if (d->ops->run(d->ops->ctx, kernel, gw, gh, bufs, 5, &d->g, sizeof d->g, args) != 0)
        d->failed = 1;
}

// Writes a picture's layout into three consecutive argument integers from index at: top offset,
// row stride and components per pixel, the first two counted in floats.
void set_frame(NRA *a, int at, const GlImage &f)
{
    a->i[at] = (int)f.top;
    a->i[at + 1] = (int)f.stride;
    a->i[at + 2] = f.comps;
}
}  // namespace

// Dispatches the burn kernel over picture, which must be packed RGBA with rows of w * 4 floats,
// because its layout is not passed separately.
void burn_run(GlDispatch *d, const GlSettings *s, const BurnPlan *plan, int w, int h,
              NRBuffer picture, double t, const GlImage *next, const GlImage *out)
{
    if (d->failed)
        return;
    float tb[160];
    NRA a;
    gl_burn_setup(s, plan, w, h, t, tb, &a);
    // The following picture is used in stage 2 alone. Otherwise the picture is bound in that slot
    // too, described as packed RGBA, and i[6] stays 0 to tell the kernel so.
    bool useNext = next && next->buf && plan->stage == 2;
    if (useNext) {
        set_frame(&a, 0, *next);
        a.i[6] = 1;
    } else {
        a.i[0] = 0;
        a.i[1] = w * 4;
        a.i[2] = 4;
    }
    set_frame(&a, 3, *out);
    NRBuffer table = nr_upload(d->ops, tb, sizeof tb);
    if (!table) {
        d->failed = 1;
        return;
    }
    run(d, GL_K_BURN, w, h, picture, useNext ? next->buf : picture, out->buf, table, nullptr, &a);
    d->ops->release(d->ops->ctx, table);
}

// ---- GPU stage road ---------------------------------------------------------------------

int gl_gpu_render(const NRBackend *ops, const GlSettings *s, const GlImage *frames, int count,
                  int w, int h, double t, double fps, const GlImage *out, const GlImage *next)
{
    if (!ops || !s || !frames || !out || count < 1 || w < 1 || h < 1 || !frames[0].buf ||
        !out->buf)
        return -1;
    // Counts the unbroken run of older frames, at most 17 in all. A gap ends the history even if
    // later entries have buffers.
    int H = 1;
    while (H < count && H < 17 && frames[H].buf)
        ++H;
    if (fps <= 0)
        fps = 24;
    int64_t hit = 0;
    double env = gl_envelope(s, &hit, t, fps);
    float level = (float)(env * s->intensity);
    BurnPlan plan;
    gl_burn_plan(s, &plan, t, fps);
    int burn = plan.active && s->view != 1;
    GlDispatch d;
    d.ops = ops;
    d.g.w = w;
    d.g.h = h;
    d.g.pad0 = d.g.pad1 = 0;
    d.failed = 0;
    size_t pic = sizeof(float) * 4 * (size_t)w * (size_t)h;
    const GlImage packedDst = {nullptr, 0, (long)w * 4, 4};

    // With no visible glitch, the final kernel alone copies the input, bound as both pictures with
    // a mix of 0. A burn can still be due here; it needs packed input, so the copy then goes to C
    // first.
    if (level <= 1e-4f || s->mix <= 0) {
        NRA a;
        memset(&a, 0, sizeof a);
        set_frame(&a, 0, frames[0]);
        a.i[6] = 1;
        if (burn) {
            NRBuffer C = ops->alloc(ops->ctx, pic);
            if (!C)
                return -1;
            GlImage cimg = packedDst;
            cimg.buf = C;
            set_frame(&a, 3, cimg);
            run(&d, GL_K_FINAL, w, h, frames[0].buf, frames[0].buf, C, nullptr, nullptr, &a);
            burn_run(&d, s, &plan, w, h, C, t, next, out);
            ops->release(ops->ctx, C);
            return d.failed ? -1 : 0;
        }
        // Set only on this path because a burn already implies that view is not 1.
        a.i[7] = s->view == 1;
        set_frame(&a, 3, *out);
        run(&d, GL_K_FINAL, w, h, frames[0].buf, frames[0].buf, out->buf, nullptr, nullptr, &a);
        return d.failed ? -1 : 0;
    }

    NRBuffer A = ops->alloc(ops->ctx, pic);
    NRBuffer B = ops->alloc(ops->ctx, pic);
    NRBuffer rel[16];
    int nrel = 0;
    NRBuffer C = nullptr;
    if (burn) {
        C = ops->alloc(ops->ctx, pic);
        if (C)
            rel[nrel++] = C;
    }
    // All or nothing: whatever was allocated is released here directly. C is also in rel, but that
    // list is not walked on this return, so it is released once.
    if (!A || !B || (burn && !C)) {
        if (A)
            ops->release(ops->ctx, A);
        if (B)
            ops->release(ops->ctx, B);
        if (C)
            ops->release(ops->ctx, C);
        return -1;
    }
    // Takes ownership of a stage buffer until the end of the render. A null buffer marks the
    // render as failed. All stages together with C need 13 of the 16 slots; a new stage that keeps
    // buffers must stay within that limit.
    auto keep = [&](NRBuffer b) {
        if (!b) {
            d.failed = 1;
        } else if (nrel < 16) {
            rel[nrel++] = b;
        } else {
            ops->release(ops->ctx, b);
            d.failed = 1;
        }
        return b;
    };
    GlSeeds sd;
    gl_seeds(s, hit, t, w, h, &sd);
    uint32_t ls = sd.layout;

    // Probe of the older frames.
    int usable[17] = {1};
    if (H >= 2 && (s->stutterAmount > 0 || s->moshAmount > 0 || s->macroAmount > 0)) {
        void *cpu = nullptr;
        // Each older frame k writes 97 values at offset 97 * k, so one shared buffer and one sync
        // cover all of them. The sync must come before the CPU reads.
        NRBuffer probe = ops->alloc_shared(ops->ctx, sizeof(float) * 97 * H, &cpu);
        if (!probe || !cpu) {
            d.failed = 1;
        } else {
            for (int k = 1; k < H && !d.failed; ++k) {
                NRA a;
                memset(&a, 0, sizeof a);
                set_frame(&a, 0, frames[k]);
                a.i[3] = w;
                a.i[4] = h;
                a.i[5] = 97 * k;
                run(&d, GL_K_PROBE, 97, 1, frames[k].buf, probe, nullptr, nullptr, nullptr, &a);
            }
            if (!d.failed) {
                if (ops->sync(ops->ctx) != 0) {
                    d.failed = 1;
                } else {
                    const float *pv = static_cast<const float *>(cpu);
                    for (int k = 1; k < H; ++k)
                        for (int i = 0; i < 97; ++i)
                            if (!(pv[97 * k + i] == 0.0f)) {
                                usable[k] = 1;
                                break;
                            }
                }
            }
        }
        if (probe)
            ops->release(ops->ctx, probe);
    }

    // Stutter.
    int g = 0;
    // The layout seed decides whether stutter fires, so a stronger amount or envelope makes it
    // fire for more layouts.
    if (s->stutterAmount > 0 && fminf(1.0f, (float)s->stutterAmount * level) > gls_rnd(ls, 1, 11)) {
        int steps = clampi(s->stutterStep, 2, 8);
        // Modulo that stays positive for negative frames: -1 with 4 steps gives 3. Frames 8 to 11
        // with 4 steps pick 0 to 3 frames back, so all of them show frame 8. If that one is not
        // usable, the nearest newer usable one is taken.
        int pick = (int)(((sd.E % steps) + steps) % steps);
        for (int j = pick; j >= 1; --j)
            if (j < H && usable[j]) {
                g = j;
                break;
            }
    }
    // cur holds the latest result and spare is the next target. A stage reads cur, writes spare
    // and then swaps; forgetting the swap would drop that stage's work.
    NRBuffer cur = A, spare = B;
    auto swap = [&]() {
        NRBuffer tmp = cur;
        cur = spare;
        spare = tmp;
    };
    {
        NRA a;
        memset(&a, 0, sizeof a);
        set_frame(&a, 0, frames[g]);
        run(&d, GL_K_COPYIN, w, h, frames[g].buf, cur, nullptr, nullptr, nullptr, &a);
    }

    // Datamosh.
    if (s->moshAmount > 0 && !d.failed) {
        float W = clampf((float)s->moshAmount * level, 0, 1);
        // Looks for the oldest usable frame within moshFrames steps behind g, because the warp
        // starts there and walks forward to g.
        int j0 = clampi(s->moshFrames, 1, 12), j = 0;
        for (int k = j0; k >= 1; --k)
            if (g + k < H && usable[g + k]) {
                j = k;
                break;
            }
        if (j > 0 && W > 0) {
            // Motion is searched on a reduced brightness picture. At scale 1 and 1920x1080, q is 4
            // and the reduced size 480x270; a moshBlock of 16 becomes 4 reduced pixels, giving 120
            // by 68 blocks, rounded up so the borders are covered.
            int q = (int)fmaxf(roundf(4 * sd.scale), 1);
            int lw = w / q > 1 ? w / q : 1, lh = h / q > 1 ? h / q : 1;
            int bl = (int)fmaxf(roundf((float)s->moshBlock * sd.scale / q), 2);
            int bw = (lw + bl - 1) / bl, bh = (lh + bl - 1) / bl;
            NRBuffer L0 = keep(ops->alloc(ops->ctx, sizeof(float) * lw * lh));
            NRBuffer L1 = keep(ops->alloc(ops->ctx, sizeof(float) * lw * lh));
            NRBuffer V0 = keep(ops->alloc(ops->ctx, sizeof(float) * 2 * bw * bh));
            NRBuffer V1 = keep(ops->alloc(ops->ctx, sizeof(float) * 2 * bw * bh));
            if (!d.failed) {
                // acc starts as the oldest frame and other reuses cur, whose copy of frame g is
                // overwritten. That is why the blend after the loop reads frames[g] from its own
                // buffer again.
                NRBuffer acc = spare, other = cur;
                NRBuffer prevL = L0, curL = L1;
                NRA a;
                memset(&a, 0, sizeof a);
                set_frame(&a, 0, frames[g + j]);
                run(&d, GL_K_COPYIN, w, h, frames[g + j].buf, acc, nullptr, nullptr, nullptr, &a);
                a.i[3] = q;
                a.i[4] = lw;
                run(&d, GL_K_LUMDOWN, lw, lh, frames[g + j].buf, prevL, nullptr, nullptr, nullptr,
                    &a);
                // Each pass moves one frame closer to g: reduce the newer frame, estimate block
                // motion against the older one, median-filter the vectors, then warp acc by them.
                // With j = 3 this steps 3 to 2, 2 to 1 and 1 to 0.
                for (int st = j; st >= 1; --st) {
                    const GlImage &fc = frames[g + st - 1], &fp = frames[g + st];
                    memset(&a, 0, sizeof a);
                    set_frame(&a, 0, fc);
                    a.i[3] = q;
                    a.i[4] = lw;
                    run(&d, GL_K_LUMDOWN, lw, lh, fc.buf, curL, nullptr, nullptr, nullptr, &a);
                    memset(&a, 0, sizeof a);
                    a.i[0] = lw;
                    a.i[1] = lh;
                    a.i[2] = bl;
                    a.i[3] = bw;
                    a.i[4] = 6;
                    run(&d, GL_K_MOTION, bw * bh, 1, curL, prevL, V0, nullptr, nullptr, &a);
                    memset(&a, 0, sizeof a);
                    a.i[0] = bw;
                    a.i[1] = bh;
                    run(&d, GL_K_MEDIAN, bw * bh, 1, V0, V1, nullptr, nullptr, nullptr, &a);
                    memset(&a, 0, sizeof a);
                    set_frame(&a, 0, fc);
                    set_frame(&a, 3, fp);
                    // Block size in full pixels. The vectors come from the reduced picture, so the
                    // boost in f[1] is multiplied by q as well.
                    a.i[6] = q * bl;
                    a.i[7] = bw;
                    a.i[8] = bh;
                    a.i[9] = q;
                    a.f[0] = (float)s->moshBleed;
                    a.f[1] = (float)q * (float)s->moshBoost;
                    run(&d, GL_K_MOSHWARP, w, h, acc, fc.buf, fp.buf, V1, other, &a);
                    // Swaps both pairs: the warped picture becomes the next input, and the newer
                    // brightness picture becomes the older one, which saves reducing it twice.
                    NRBuffer tp = acc;
                    acc = other;
                    other = tp;
                    tp = prevL;
                    prevL = curL;
                    curL = tp;
                }
                memset(&a, 0, sizeof a);
                set_frame(&a, 0, frames[g]);
                a.f[0] = W;
                run(&d, GL_K_LERP, w, h, frames[g].buf, acc, other, nullptr, nullptr, &a);
                cur = other;
                spare = acc;
            }
        }
    }

    // Macroblocks.
    float m = (float)s->macroAmount * level;
    if (m > 0 && !d.failed) {
        // Prefers content from two frames behind g, then one. Without either, the kernel gets a
        // null buffer and i[2] = 0.
        const GlImage *stale = nullptr;
        if (g + 2 < H && usable[g + 2])
            stale = &frames[g + 2];
        else if (g + 1 < H && usable[g + 1])
            stale = &frames[g + 1];
        int M = (int)fmaxf(roundf((float)s->macroSize * sd.scale), 4);
        int bw = (w + M - 1) / M, bh = (h + M - 1) / M;
        NRBuffer desc = keep(ops->alloc(ops->ctx, sizeof(float) * 2 * bw * bh));
        NRBuffer avg = keep(ops->alloc(ops->ctx, sizeof(float) * 3 * bw * bh));
        NRA a;
        memset(&a, 0, sizeof a);
        a.i[0] = bw;
        a.i[1] = (int)ls;
        a.f[0] = clampf(0.06f * m, 0, 0.5f);
        // Three linked passes: descriptors per block, averages that read them, then the picture
        // pass that reads both. This first one is dispatched once per block row, so its width is
        // bh.
        run(&d, GL_K_MDESC, bh, 1, desc, nullptr, nullptr, nullptr, nullptr, &a);
        memset(&a, 0, sizeof a);
        a.i[0] = M;
        a.i[1] = bw;
        a.i[2] = (int)ls;
        run(&d, GL_K_MAVG, bw * bh, 1, cur, desc, avg, nullptr, nullptr, &a);
        memset(&a, 0, sizeof a);
        a.i[0] = M;
        a.i[1] = bw;
        a.i[2] = stale ? 1 : 0;
        if (stale)
            set_frame(&a, 3, *stale);
        a.i[6] = (int)ls;
        run(&d, GL_K_MAPPLY, w, h, cur, stale ? stale->buf : nullptr, desc, avg, spare, &a);
        swap();
    }

    // Pixel sort.
    float sa = (float)s->sortAmount * level;
    if (sa > 0 && !d.failed) {
        NRBuffer idx = keep(ops->alloc(ops->ctx, sizeof(float) * (size_t)w * h));
        int vertical = s->sortDirection == 2 || s->sortDirection == 3;
        int reversed = s->sortDirection == 1 || s->sortDirection == 3;
        int L = vertical ? h : w;
        NRA a;
        memset(&a, 0, sizeof a);
        a.i[0] = vertical;
        a.i[1] = reversed;
        // Longest sorted run in pixels, at least 2. A 1920-wide row with sa 0.5 and sortLength 0.5
        // gives 480.
        a.i[2] = (int)fmaxf(2.0f, truncf((float)L * clampf(sa * (float)s->sortLength, 0, 1)));
        a.i[3] = s->sortKey;
        a.i[4] = (int)ls;
        a.f[0] = (float)s->sortLow;
        // A high limit at the top of its range means no limit, so pixels brighter than 1 are still
        // sorted.
        a.f[1] = s->sortHigh >= 0.999 ? 1e30f : (float)s->sortHigh;
        // One work item per line: columns for vertical sorting, rows otherwise.
        run(&d, GL_K_SORT, vertical ? w : h, 1, cur, spare, idx, nullptr, nullptr, &a);
        swap();
    }

    // Host table shared by the row stages, sized for the RGB stage, which needs two floats per
    // row. If this allocation fails, the failed flag keeps the stages from touching a null table.
    float *table = static_cast<float *>(calloc((size_t)h * 2 + 2, sizeof(float)));
    if (!table)
        d.failed = 1;
    // Uploads the first floats entries of the table and runs a row kernel with them. Each stage
    // refills the same host table and so gets an uploaded buffer of its own.
    auto table_stage = [&](int kernel, size_t floats, int mode) {
        NRBuffer tbuf = keep(nr_upload(ops, table, sizeof(float) * floats));
        NRA a;
        memset(&a, 0, sizeof a);
        a.i[0] = mode;
        run(&d, kernel, w, h, cur, tbuf, spare, nullptr, nullptr, &a);
        swap();
    };
    float ta = (float)s->tearAmount * level;
    if (ta > 0 && !d.failed) {
        memset(table, 0, sizeof(float) * h);
        gl_rows_tear(s, ls, w, h, table, ta);
        table_stage(GL_K_TEAR, h, 0);
    }
    float ba = (float)s->blockAmount * level;
    if (ba > 0 && !d.failed) {
        GlBlock list[32];
        int n = gl_block_list(s, ls, w, h, list, ba);
        float fl[33 * 8];
        memset(fl, 0, sizeof fl);
        for (int j = 0; j < n; ++j) {
            // Reads the block as eight consecutive ints starting at x0, in the order the kernel
            // receives them. Adding or reordering GlBlock fields changes what the kernel sees.
            const int *v = &list[j].x0;
            for (int k = 0; k < 8; ++k)
                fl[j * 8 + k] = (float)v[k];
        }
        // Uploads one zeroed row beyond the n blocks, so the buffer is not empty when n is 0. That
        // extra row is why fl has 33 rows for 32 blocks.
        NRBuffer lb = keep(nr_upload(ops, fl, sizeof(float) * 8 * (n + 1)));
        NRA a;
        memset(&a, 0, sizeof a);
        a.i[0] = n;
        run(&d, GL_K_BLOCKS, w, h, cur, lb, spare, nullptr, nullptr, &a);
        swap();
    }
    float z = clampf((float)s->mirrorAmount * level, 0, 1);
    // Mode 3 runs whenever the amount is above zero; the other modes fire only if the amount beats
    // a draw for this layout.
    if (z > 0 && !d.failed && (s->mirrorMode == 3 || z > gls_rnd(ls, 0, 61))) {
        gl_rows_mirror(s, ls, h, table, z);
        table_stage(GL_K_MIRROR, h, s->mirrorMode);
    }
    float ja = (float)s->jitterAmount * level;
    if (ja > 0 && !d.failed) {
        gl_rows_jitter(s, ls, w, h, table, ja);
        table_stage(GL_K_JITTER, h, 0);
    }
    float ra = (float)s->rgbAmount * level;
    if (ra > 0 && !d.failed) {
        gl_rows_rgb(s, ls, w, h, table, ra);
        table_stage(GL_K_RGB, (size_t)h * 2, 0);
    }
    free(table);

    float kn = clampf((float)s->noiseAmount * level, 0, 2);
    float kc = clampf((float)s->crushAmount * level, 0, 1);
    if ((kn > 0 || kc > 0) && !d.failed) {
        NRA a;
        memset(&a, 0, sizeof a);
        // This stage uses the frame seed, where the stages above use the layout seed.
        a.i[0] = (int)sd.frame;
        a.i[1] = (int)fmaxf(roundf(2 * sd.scale), 1);
        a.i[2] = (int)roundf(3 * kc * sd.scale) + 1;
        a.f[0] = kn;
        a.f[1] = kc;
        // Number of levels as a power of two that falls with crush: 2^8 = 256 at kc 0 and 2^1.5,
        // about 2.8, at kc 1.
        a.f[2] = exp2f(8 - 6.5f * kc);
        run(&d, GL_K_DIGITAL, w, h, cur, spare, nullptr, nullptr, nullptr, &a);
        swap();
    }
    float kp = clampf((float)s->posterAmount * level, 0, 1);
    if (kp > 0 && !d.failed) {
        NRA a;
        memset(&a, 0, sizeof a);
        // Passes the number of intervals, one less than the number of levels, so at least 1. The
        // kernel works in place on cur, hence no swap after it.
        a.f[0] = (float)(clampi(s->posterLevels, 2, 64) - 1);
        a.f[1] = kp;
        run(&d, GL_K_POSTER, w, h, cur, nullptr, nullptr, nullptr, nullptr, &a);
    }
    {
        NRA a;
        memset(&a, 0, sizeof a);
        // The mix uses the untouched current frame, not frames[g], so a stutter or mosh fades back
        // to the live picture.
        set_frame(&a, 0, frames[0]);
        a.i[7] = s->view == 1;
        a.f[0] = clampf((float)s->mix, 0, 1);
        if (burn) {
            GlImage cimg = packedDst;
            cimg.buf = C;
            set_frame(&a, 3, cimg);
            run(&d, GL_K_FINAL, w, h, frames[0].buf, cur, C, nullptr, nullptr, &a);
            burn_run(&d, s, &plan, w, h, C, t, next, out);
        } else {
            set_frame(&a, 3, *out);
            run(&d, GL_K_FINAL, w, h, frames[0].buf, cur, out->buf, nullptr, nullptr, &a);
        }
    }
    for (int i = 0; i < nrel; ++i)
        ops->release(ops->ctx, rel[i]);
    ops->release(ops->ctx, A);
    ops->release(ops->ctx, B);
    return d.failed ? -1 : 0;
}

// ---- render roads -------------------------------------------------------------------------

namespace {
int emu_threads()
{
    int p = nr_pool_workers();
    return p > 16 ? 16 : p;
}

// fmt must take exactly one string argument. A missing note buffer is skipped and a null arg
// becomes an empty text.
void put_note(char *note, int size, const char *fmt, const char *arg)
{
    if (note && size > 0)
        snprintf(note, (size_t)size, fmt, arg ? arg : "");
}

// A host image's rows (top + j stride, comps floats a pixel) into or out of
// a packed RGBA picture, rows spread over the pool.
struct Repack {
    const float *src;
    float *dst;
    const GlImage *img;
    int w;
    size_t len;  // floats of the host buffer (for the write back)
};

// Works for strides of either sign: top 16 and stride -8 put rows 0, 1 and 2 at 16, 8 and 0.
// Three-component pictures get an alpha of 1.
void pack_rows(void *p, int from, int to)
{
    const Repack *r = static_cast<const Repack *>(p);
    const GlImage &img = *r->img;
    for (int j = from; j < to; ++j)
        for (int x = 0; x < r->w; ++x) {
            const float *q = r->src + img.top + (long)j * img.stride + (long)x * img.comps;
            float *o = r->dst + ((long)j * r->w + x) * 4;
            o[0] = q[0];
            o[1] = q[1];
            o[2] = q[2];
            o[3] = img.comps == 4 ? q[3] : 1.0f;
        }
}

// The first comps floats of each packed pixel into the host layout; places
// outside the buffer are skipped.
void unpack_rows(void *p, int from, int to)
{
    const Repack *r = static_cast<const Repack *>(p);
    const GlImage &img = *r->img;
    for (int j = from; j < to; ++j)
        for (int x = 0; x < r->w; ++x) {
            long at = img.top + (long)j * img.stride + (long)x * img.comps;
            if (at < 0 || (size_t)(at + img.comps) > r->len)
                continue;
            for (int c = 0; c < img.comps; ++c)
                r->dst[at + c] = r->src[((long)j * r->w + x) * 4 + c];
        }
}
}  // namespace

// CPU road. Without a burn, gl_render writes straight to out. With one, it renders into a packed
// block first, and the burn kernel then runs over that block through the emulated backend.
int gl_render_ex(const GlSettings *s, const GlFrame *frames, int count, const GlFrame *next,
                 int w, int h, double t, double fps, float *out, long outStride)
{
    if (count < 1 || !frames || !s || !out || w < 1 || h < 1 || !frames[0].top)
        return -1;
    if (fps <= 0)
        fps = 24;
    BurnPlan plan;
    gl_burn_plan(s, &plan, t, fps);
    if (!plan.active || s->view == 1)
        return gl_render(s, frames, count, w, h, out, t, fps, outStride);
    const size_t bytes = sizeof(float) * 4 * (size_t)w * h;
    float *pic = static_cast<float *>(nr_block_take(bytes));
    if (!pic)
        return -1;
    int r = gl_render(s, frames, count, w, h, pic, t, fps, 4L * w);
    if (r == 0) {
        NREmuContext ctx = {kEmuTab, kGlCount, emu_threads()};
        NRBackend ops;
        nr_emu_backend(&ctx, &ops);
        GlDispatch d;
        d.ops = &ops;
        d.g.w = w;
        d.g.h = h;
        d.g.pad0 = d.g.pad1 = 0;
        d.failed = 0;
        GlImage oi;
        // The kernel takes a base buffer plus an offset. With a negative stride the last row has
        // the lowest address, so that becomes the base and top points back to row 0; for h 1080
        // and stride -7680, top is 1079 * 7680.
        if (outStride < 0) {
            oi.buf = out + (long)(h - 1) * outStride;
            oi.top = -(long)(h - 1) * outStride;
        } else {
            oi.buf = out;
            oi.top = 0;
        }
        oi.stride = outStride;
        oi.comps = 4;
        GlImage ni;
        bool hasNext = next && next->top;
        if (hasNext) {
            long st = next->step;
            if (st < 0) {
                ni.buf = const_cast<float *>(next->top + (long)(h - 1) * st);
                ni.top = -(long)(h - 1) * st;
            } else {
                ni.buf = const_cast<float *>(next->top);
                ni.top = 0;
            }
            ni.stride = st;
            ni.comps = 4;
        }
        burn_run(&d, s, &plan, w, h, pic, t, hasNext ? &ni : nullptr, &oi);
        r = d.failed ? -1 : 0;
    }
    nr_block_give(pic, bytes);
    return r;
}

// Renders CPU pictures on a Metal session opened without a host queue: copy in, run the stages,
// sync, copy out. Returns 0 or -1, with a reason in note when the device or the render fails, and
// out is written only after the sync succeeds.
int gl_metal_render_cpu(const GlSettings *s, const GlFrame *frames, int count,
                        const GlFrame *next, int w, int h, double t, double fps, float *out,
                        long outStride, char *note, int noteSize)
{
    if (!s || !frames || count < 1 || !out || w < 1 || h < 1 || !frames[0].top)
        return -1;
    NRSession *ses = nr_mtl_open(&kProg, nullptr);
    // The reduced kernel set is acceptable only if this frame will not dispatch the burn kernel.
    if (!ses && !gl_burn_due(s, t, fps))
        ses = nr_mtl_open(&kProgLegacy, nullptr);
    if (!ses) {
        put_note(note, noteSize, "no own Metal device: %s", nr_mtl_status());
        return -1;
    }
    NRBackend ops;
    nr_mtl_backend(ses, &ops);
    GlImage imgs[17];
    // Room for 17 frames, the following picture and the output, which is exactly 19.
    NRBuffer bufs[19];
    int nb = 0, n = 0, ok = 1;
    size_t pic = sizeof(float) * 4 * (size_t)w * h;
    auto upload = [&](const GlFrame &f, GlImage *img) {
        void *cpu = nullptr;
        NRBuffer b = ops.alloc_shared(ops.ctx, pic, &cpu);
        if (!b || !cpu) {
            if (b)
                ops.release(ops.ctx, b);
            return false;
        }
        // Recorded before the copy, so the cleanup loop releases it whatever happens later. Rows
        // are packed here, which lets source steps be padded or negative.
        bufs[nb++] = b;
        float *dst = static_cast<float *>(cpu);
        for (int y = 0; y < h; ++y)
            memcpy(dst + (long)y * w * 4, f.top + (long)y * f.step, sizeof(float) * 4 * w);
        img->buf = b;
        img->top = 0;
        img->stride = (long)w * 4;
        img->comps = 4;
        return true;
    };
    int lim = count < 17 ? count : 17;
    for (int k = 0; k < lim && ok; ++k) {
        if (!frames[k].top)
            break;
        ok = upload(frames[k], &imgs[k]);
        if (ok)
            n = k + 1;
    }
    GlImage ni;
    bool hasNext = false;
    if (ok && next && next->top) {
        ok = upload(*next, &ni);
        hasNext = ok;
    }
    GlImage oi = {nullptr, 0, (long)w * 4, 4};
    void *ocpu = nullptr;
    if (ok) {
        oi.buf = ops.alloc_shared(ops.ctx, pic, &ocpu);
        if (!oi.buf || !ocpu)
            ok = 0;
        if (oi.buf)
            bufs[nb++] = oi.buf;
    }
    if (ok)
        ok = gl_gpu_render(&ops, s, imgs, n, w, h, t, fps, &oi, hasNext ? &ni : nullptr) == 0;
    if (ok)
        ok = ops.sync(ops.ctx) == 0;
    if (ok) {
        const float *src = static_cast<const float *>(ocpu);
        for (int y = 0; y < h; ++y)
            memcpy(out + (long)y * outStride, src + (long)y * w * 4, sizeof(float) * 4 * w);
    }
    for (int i = 0; i < nb; ++i)
        ops.release(ops.ctx, bufs[i]);
    // The buffers have been released by now because ops belongs to the session. Closing can still
    // fail, and that result decides the return value.
    if (ok)
        return nr_mtl_close(ses, 1) == 0 ? 0 : -1;
    nr_mtl_abort(ses);
    put_note(note, noteSize, "own-device GPU failed: %s", nr_mtl_status());
    return -1;
}

// Returns 0 when the GPU rendered, 1 when the CPU did, and -1 when neither produced a picture.
int gl_metal_render_host(void *queue, const GlSettings *s, const GlImage *frames, int count,
                         int w, int h, double t, double fps, const GlImage *out,
                         const GlImage *next, int cpuOnly, char *note, int noteSize)
{
    if (!queue || !frames || !out || !frames[0].buf || !out->buf || !s || count < 1 || w < 1 ||
        h < 1)
        return -1;
    // A host buffer shorter than the rows addressed in it is refused, on both
    // roads, before anything reads or writes it.
    auto fits = [&](const GlImage &img) {
        // Checks the lowest and highest row start, since a negative stride puts the last row
        // first. For 1920x1080 with 4 components, stride 7680 and top 0, the last row starts at
        // float 8286720 and the buffer needs 33177600 bytes.
        const long last = img.top + (long)(h - 1) * img.stride;
        const long lo = img.top < last ? img.top : last, hi = img.top < last ? last : img.top;
        return lo >= 0 && (img.comps == 3 || img.comps == 4) &&
               ((size_t)hi + (size_t)w * img.comps) * sizeof(float) <= nr_mtl_length(img.buf);
    };
    if (!fits(*out) || (next && next->buf && !fits(*next)))
        return -1;
    for (int k = 0; k < count && k < 17 && frames[k].buf; ++k)
        if (!fits(frames[k]))
            return -1;
    if (!cpuOnly) {
        NRSession *ses = nr_mtl_open(&kProg, queue);
        if (!ses && !gl_burn_due(s, t, fps))
            ses = nr_mtl_open(&kProgLegacy, queue);
        if (ses) {
            NRBackend ops;
            nr_mtl_backend(ses, &ops);
            // The session is ended in either case and is told whether the stages succeeded. Any
            // failure here or in ending it drops to the CPU road, which starts again from the
            // host's inputs.
            if (nr_mtl_end(ses, gl_gpu_render(&ops, s, frames, count, w, h, t, fps, out, next) == 0) == 0)
                return 0;
        }
        put_note(note, noteSize, "GPU failed (%s), CPU fallback", nr_mtl_status());
    }
    // CPU on the host's queue.
    NRSession *ses = nr_mtl_open(&kBlit, queue);
    if (!ses)
        return -1;
    NRBackend ops;
    nr_mtl_backend(ses, &ops);
    // Slots for 17 frames plus the following picture. packed[17] is reserved for the latter,
    // however many frames there are.
    NRBuffer shared[18];
    void *cpu[18];
    float *packed[18];
    int ns = 0, n = 0, ok = 1;
    memset(packed, 0, sizeof packed);
    size_t pic = sizeof(float) * 4 * (size_t)w * h;
    // Queues a copy of the whole host buffer into CPU-visible memory and returns its slot, or -1.
    // After a failed copy the slot still counts, so the cleanup releases the buffer.
    auto share = [&](const GlImage &img) {
        size_t len = nr_mtl_length(img.buf);
        void *p = nullptr;
        NRBuffer b = ops.alloc_shared(ops.ctx, len, &p);
        if (!b || !p) {
            if (b)
                ops.release(ops.ctx, b);
            return -1;
        }
        shared[ns] = b;
        cpu[ns] = p;
        if (ops.copy(ops.ctx, img.buf, 0, b, 0, len) != 0) {
            ++ns;
            return -1;
        }
        return ns++;
    };
    // Must run after a sync, since it reads what share() only queued. The block it returns has to
    // be given back with the same size, pic.
    auto pack = [&](const GlImage &img, int slot) {
        float *dst = static_cast<float *>(nr_block_take(pic));
        if (!dst)
            return (float *)nullptr;
        Repack r = {static_cast<const float *>(cpu[slot]), dst, &img, w, 0};
        pfor(h, pack_rows, &r);
        return dst;
    };
    int lim = count < 17 ? count : 17;
    int slotOf[17];
    for (int k = 0; k < lim && ok; ++k) {
        if (!frames[k].buf)
            break;
        slotOf[k] = share(frames[k]);
        if (slotOf[k] < 0)
            ok = 0;
        else
            n = k + 1;
    }
    // One sync covers all frame copies before the CPU reads them. The following picture is shared
    // later and needs a sync of its own.
    if (ok && ops.sync(ops.ctx) != 0)
        ok = 0;
    GlFrame gf[17];
    memset(gf, 0, sizeof gf);
    for (int k = 0; k < n && ok; ++k) {
        packed[k] = pack(frames[k], slotOf[k]);
        if (!packed[k])
            ok = 0;
        gf[k].top = packed[k];
        gf[k].step = 4L * w;
    }
    GlFrame nf = {nullptr, 0};
    int nextSlot = -1;
    if (ok && next && next->buf) {
        nextSlot = share(*next);
        if (nextSlot < 0 || ops.sync(ops.ctx) != 0)
            ok = 0;
        if (ok) {
            packed[17] = pack(*next, nextSlot);
            if (!packed[17])
                ok = 0;
            nf.top = packed[17];
            nf.step = 4L * w;
        }
    }
    float *res = ok ? static_cast<float *>(nr_block_take(pic)) : nullptr;
    if (ok && !res)
        ok = 0;
    if (ok && gl_render_ex(s, gf, n, nf.top ? &nf : nullptr, w, h, t, fps, res, 4L * w) != 0)
        ok = 0;
    nr_block_give(packed[17], pic);
    // Cleared because the cleanup loop walks all 18 entries and would otherwise give this block
    // back twice.
    packed[17] = nullptr;
    if (ok) {
        size_t len = nr_mtl_length(out->buf);
        void *p = nullptr;
        NRBuffer ob = ops.alloc_shared(ops.ctx, len, &p);
        // The copy starts as the host's Output, so that its row padding goes
        // back unchanged.
        if (!ob || !p || ops.copy(ops.ctx, out->buf, 0, ob, 0, len) != 0 ||
            ops.sync(ops.ctx) != 0) {
            ok = 0;
        } else {
            Repack r = {res, static_cast<float *>(p), out, w, len / sizeof(float)};
            pfor(h, unpack_rows, &r);
            // Sends the whole buffer back, padding included. The copy is queued after the rows are
            // written, and the result of nr_mtl_end below decides whether the frame counts as
            // done.
            ok = ops.copy(ops.ctx, ob, 0, out->buf, 0, len) == 0;
        }
        if (ob)
            ops.release(ops.ctx, ob);
    }
    nr_block_give(res, pic);
    for (int k = 0; k < 18; ++k)
        nr_block_give(packed[k], pic);
    for (int i = 0; i < ns; ++i)
        ops.release(ops.ctx, shared[i]);
    return nr_mtl_end(ses, ok) == 0 ? 1 : -1;
}
