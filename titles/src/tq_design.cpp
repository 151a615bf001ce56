// Design pass: runs a design several times per frame (two motion probes,
// up to 16 gathering samples, one final pass), gathers its items on 48
// layers, configures the layers from the design's looks and renders them.
// Also the item primitives, text blocks and the shared time ramps.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tq_core.h"

namespace {

inline float clampf(float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; }
// NaN fails both comparisons and comes back unchanged, so a caller whose input may be NaN filters
// it with fin0 or a v == v test first.
inline double clampd(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }
inline int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }
// A finite value or 0.
inline double fin0(double v) { return v == v && v < 1e30 && v > -1e30 ? v : 0.0; }

// Takes a freshly allocated array: the memset would drop the glyph buffers of layers already in
// use. The zero glyph_cap it leaves is what makes block_add_ex allocate a layer's first buffer.
void layers_init(DrawLayer *L, float opacity)
{
    memset(L, 0, sizeof(DrawLayer) * TQ_LAYERS);
    for (int i = 0; i < TQ_LAYERS; ++i) {
        L[i].accumulate = 1;
        L[i].fill = 1;
        L[i].opacity = opacity;
    }
}

// Frees what each layer holds before the array itself, so the array has to come from calloc or
// malloc.
void layers_release(DrawLayer *L)
{
    for (int i = 0; i < TQ_LAYERS; ++i)
        layer_free(&L[i]);
    free(L);
}

// How far one layer moved between the two probes, as a sample count.
int probe_samples(const DrawLayer &a, const DrawLayer &b)
{
    // Items are paired by index, which means nothing when the counts differ, so such a layer gets
    // a middling 4 samples.
    if (a.nglyphs != b.nglyphs || a.nrects != b.nrects)
        return 4;
    float d = 0;
    for (int i = 0; i < a.nglyphs; ++i) {
        const GlyphItem &p = a.glyphs[i], &q = b.glyphs[i];
        // Position shift plus weighted changes of size and of stretched size. A glyph that moves
        // by (3, 4) while growing from 50 to 52 at stretch 1 scores 5 + 1.2 + 0.8 = 7, which asks
        // for 8 samples.
        float m = hypotf(q.x - p.x, q.y - p.y) + 0.6f * fabsf(q.size - p.size) +
                  0.4f * fabsf(q.size * q.stretch - p.size * p.stretch);
        d = fmaxf(d, m);
    }
    for (int i = 0; i < a.nrects; ++i) {
        const RectItem &p = a.rects[i], &q = b.rects[i];
        d = fmaxf(d, fmaxf(fmaxf(fabsf(q.x0 - p.x0), fabsf(q.y0 - p.y0)),
                           fmaxf(fabsf(q.x1 - p.x1), fabsf(q.y1 - p.y1))));
    }
    // The fastest item decides for the whole layer. The results are powers of two, so the largest
    // one divides evenly by every other and d_gate can spread a layer's samples over the passes.
    return d <= 0.8f ? 1 : d <= 2 ? 2 : d <= 4 ? 4 : d <= 8 ? 8 : 16;
}

// Zooms about the centre of the safe rectangle, then shifts. With scx 960 and zoom 1.03, x = 1160
// lands at 1166 plus ox.
inline float map_x(const DesignContext *c, float x) { return (x - c->scx) * c->zoom + c->scx + c->ox; }
inline float map_y(const DesignContext *c, float y)
{
    // The exit lift is added after the zoom, so its distance is not scaled by it.
    return (y - c->scy) * c->zoom + c->scy + c->oy + c->exit_lift;
}

}  // namespace

// ---------------------------------------------------------------- ramps

float d_clamp01(float x) { return x < 0 ? 0 : x > 1 ? 1 : x == x ? x : 0; }
// Expects x in 0..1 and does not clamp; outside that range the curve turns back.
float d_smooth(float x) { return (3 - 2 * x) * x * x; }
// Rises fast and then settles: 0.1 already gives 0.5. At x = 1 the formula would stop at about
// 0.999, hence the explicit 1.
float d_expo(float x) { return x >= 1 ? 1.0f : 1.0f - exp2f(-10.0f * x); }

// Not clamped, so it runs past 1 during the hold: in = 0.5 s and t = 1 s give 2. The 10 for a
// missing entrance puts windows that end below 10 in their finished state.
float d_in_v(const DesignContext *c) { return c->tin <= 0.0001 ? 10.0f : (float)(c->t / c->tin); }
double d_exit_t(const DesignContext *c) { return c->t - c->tin - c->thold; }
float d_exit_v(const DesignContext *c)
{
    return c->tout <= 0.0001 ? 10.0f : (float)(d_exit_t(c) / c->tout);
}

float d_E(const DesignContext *c, float a, float d)
{
    if (!c->design_in)
        return 1;
    // With in = 2 s and t = 0.5 s the value is 0.25; a = 0.1 and d = 0.3 turn that into 0.5.
    return d_clamp01((d_in_v(c) - a) / d);
}

float d_X(const DesignContext *c, float a, float d)
{
    // The time test is needed besides the ramp: with a zero exit time d_exit_v returns 10 at every
    // moment, which would show the exit as finished from the first frame.
    if (!c->design_out || d_exit_t(c) < 0)
        return 0;
    return d_clamp01((d_exit_v(c) - a) / d);
}

float d_G(const DesignContext *c, float a, float d, float a2, float d2)
{
    float x = d_X(c, a2, d2);
    // Cubing the exit ramp keeps the value high at first and drops it late: halfway through the
    // exit 1 - 0.125 = 0.875 is still left.
    return d_expo(d_E(c, a, d)) * (1 - x * x * x);
}

float d_win(const DesignContext *c, float a, float b)
{
    if (!c->design_in)
        return 1;
    float v = d_in_v(c);
    // A window whose end is not above its start becomes a step at a, which also avoids dividing by
    // zero.
    if (b > a)
        return d_clamp01((v - a) / (b - a));
    return v >= a ? 1.0f : 0.0f;
}

float d_sweep(const DesignContext *c, float t0, float dur)
{
    float v = (float)((c->t - t0) / dur);
    // Written as a negated test so that the NaN or infinity from a zero duration also ends up as
    // off.
    if (!(v > 0 && v < 1))
        return -9;
    // Stretches 0..1 to -0.35..1.35, so the sheen enters from outside its region and leaves it
    // fully; halfway through it sits at 0.5.
    return 1.7f * v - 0.35f;
}

void d_timecode(const DesignContext *c, char *buf, size_t n)
{
    // The small offset keeps a product that falls just short of a whole frame number from being
    // floored to the frame before.
    double f = floor(c->t * c->fps + 0.000001);
    long frames = f > 0 && f < 9e15 ? (long)f : 0;
    // Counts with a whole-number rate, so 23.976 counts as 24 with no frames dropped. At 25 fps, t
    // = 61.5 s is frame 1537 and prints 00:01:01:12.
    long r = lround(c->fps);
    if (r <= 0)
        r = 24;
    snprintf(buf, n, "%02ld:%02ld:%02ld:%02ld", frames / (r * 3600), (frames / (r * 60)) % 60,
             (frames / r) % 60, frames % r);
}

int d_blank(const char *s)
{
    if (!s)
        return 1;
    // Only the plain space counts as blank; a tab or line break makes the string non-blank.
    for (; *s; ++s)
        if (*s != ' ')
            return 0;
    return 1;
}

int d_caps_style(const DesignContext *c) { return c->caseMode == 0 || c->caseMode == 2; }
int d_caps_req(const DesignContext *c) { return c->caseMode == 2; }

const FontSlot *d_font1(const DesignContext *c, int def)
{
    return font_for(c->s->font, def, c->s->fontFile);
}

const FontSlot *d_font2(const DesignContext *c, int def)
{
    return font_for(c->s->font2, def, c->s->fontFile);
}

// ---------------------------------------------------------------- looks

LayerLook look_zero(void)
{
    LayerLook l;
    memset(&l, 0, sizeof l);
    // Lies outside the range d_cfg accepts. A zero here would instead place the sheen at the start
    // of its region.
    l.sheen_pos = -9;
    l.opacity = 1;
    return l;
}

LayerLook look_plain(float z, float a)
{
    LayerLook l = look_zero();
    l.fill = 1;
    l.shadow = a;
    l.shadow_soft = 0.16f * z;
    l.shadow_drop = 0.018f * z;
    return l;
}

LayerLook look_hollow(float r, const float C[3])
{
    LayerLook l = look_zero();
    l.stroke = r;
    l.fill = 0;
    for (int i = 0; i < 3; ++i)
        l.stroke_col[i] = C[i];
    // Without this, a custom finish in d_cfg would put its own shadow and glow on the outlined
    // letters.
    l.keep = 1;
    return l;
}

// Sets only the material fields. On a look from look_zero the region is still empty, and d_cfg
// then leaves gradient and sheen off, so look_region has to be called too, before or after this
// but ahead of d_cfg.
void look_steel(LayerLook *l, float sheen_pos)
{
    l->grad = 1;
    const float top[3] = {1, 1, 1}, bot[3] = {0.8f, 0.81f, 0.84f};
    for (int i = 0; i < 3; ++i) {
        l->grad_top[i] = top[i];
        l->grad_bot[i] = bot[i];
        l->sheen_col[i] = 1;
    }
    l->sheen_width = 0.09f;
    l->sheen_strength = 0.42f;
    l->sheen_slant = 0.45f;
    l->sheen_pos = sheen_pos;
    l->grain = 0.35f;
}

void look_warm(LayerLook *l)
{
    l->grad = 1;
    const float top[3] = {1, 0.99f, 0.96f}, bot[3] = {0.9f, 0.84f, 0.76f};
    const float glow[3] = {1, 0.42f, 0.22f};
    for (int i = 0; i < 3; ++i) {
        l->grad_top[i] = top[i];
        l->grad_bot[i] = bot[i];
        l->glow_col[i] = glow[i];
    }
    // Only the glow's colour is set here; its strength stays whatever the caller puts in glow, and
    // d_cfg scales that by the material setting.
    l->glow_col_on = 1;
    l->grain = 0.4f;
}

void look_gold(LayerLook *l, float sheen_pos)
{
    l->grad = 1;
    const float top[3] = {1.04f, 1, 0.9f}, bot[3] = {0.9f, 0.7f, 0.44f};
    const float sh[3] = {1, 0.93f, 0.78f}, glow[3] = {1, 0.62f, 0.3f};
    for (int i = 0; i < 3; ++i) {
        l->grad_top[i] = top[i];
        l->grad_bot[i] = bot[i];
        l->sheen_col[i] = sh[i];
        l->glow_col[i] = glow[i];
    }
    l->sheen_width = 0.08f;
    l->sheen_strength = 0.65f;
    l->sheen_slant = 0.5f;
    l->sheen_pos = sheen_pos;
    l->glow_col_on = 1;
    l->grain = 0.3f;
}

void look_region(LayerLook *l, float x0, float y0, float x1, float y1)
{
    l->rx0 = x0;
    l->ry0 = y0;
    l->rx1 = x1;
    l->ry1 = y1;
}

void d_cfg(DesignContext *c, int layer, const LayerLook *k, float s)
{
    // Designs run the same code in every pass, so calls made while gathering are ignored and only
    // the final pass configures the layers.
    if (c->gather || layer < 0 || layer >= TQ_LAYERS)
        return;
    DrawLayer &L = c->layers[layer];
    L.stroke = k->stroke;
    L.fill = k->fill;
    // Stroke and outline share one colour field in the layer; a stroked look takes the stroke
    // colour.
    const float *edge = k->stroke > 0 ? k->stroke_col : k->outline_col;
    for (int i = 0; i < 3; ++i) {
        L.outline_col[i] = edge[i];
        L.shadow_col[i] = 0;
    }
    L.outline = k->outline;
    L.glow = k->glow;
    L.glow_radius = k->glow_radius;
    // The exit blur is a fraction of the text size: halfway through a blurred exit it is 0.075, or
    // 7.5 for s = 100.
    L.blur = k->blur + c->exit_blur * s;
    L.shadow = k->shadow;
    L.shadow_soft = k->shadow_soft;
    L.shadow_dx = 0;
    L.shadow_dy = k->shadow_drop;
    L.opacity = (float)c->s->opacity * k->opacity;

    float rx0 = k->rx0, ry0 = k->ry0, rx1 = k->rx1, ry1 = k->ry1;
    // The region comes in design coordinates and must go through the same view transform as the
    // items, or gradient and sheen would slide off the text as it zooms or lifts.
    if (rx0 < rx1 || ry0 < ry1) {
        rx0 = map_x(c, rx0);
        rx1 = map_x(c, rx1);
        ry0 = map_y(c, ry0);
        ry1 = map_y(c, ry1);
    }
    const float mat = c->material;
    L.grad_on = 0;
    if (k->grad && mat > 0 && ry0 < ry1) {
        L.grad_on = 1;
        L.grad_y0 = ry0;
        L.grad_y1 = ry1;
        // Material scales the distance from the neutral 1. A bottom value of 0.8 becomes 0.9 at
        // material 0.5 and 0.68 at the 1.6 cap.
        float m = fminf(mat, 1.6f);
        for (int i = 0; i < 3; ++i) {
            L.grad_top[i] = (k->grad_top[i] - 1) * m + 1;
            L.grad_bot[i] = (k->grad_bot[i] - 1) * m + 1;
        }
    }
    L.sheen_on = 0;
    if (k->sheen_pos > -1.5f && k->sheen_pos < 2.5f && k->sheen_strength > 0 && mat > 0 &&
        rx0 < rx1) {
        L.sheen_on = 1;
        L.sheen_pos = k->sheen_pos;
        L.sheen_width = k->sheen_width > 0 ? k->sheen_width : 0.12f;
        L.sheen_strength = k->sheen_strength * mat;
        L.sheen_slant = k->sheen_slant;
        for (int i = 0; i < 3; ++i)
            L.sheen_col[i] = k->sheen_col[i];
        // Widens the sheen's travel by the sideways offset that its slant causes over the region's
        // height: 200 high at slant 0.45 adds 90 on each side.
        float ext = fabsf(k->sheen_slant) * (ry1 - ry0);
        L.sheen_x0 = rx0 - ext;
        L.sheen_x1 = rx1 + ext;
    }
    L.fringe = k->fringe > 0 && mat > 0 ? k->fringe * mat : 0;
    L.glow_col_on = 0;
    if (k->glow_col_on) {
        L.glow_col_on = 1;
        for (int i = 0; i < 3; ++i)
            L.glow_col[i] = k->glow_col[i];
        // A coloured glow keeps 35% of its strength at material 0, is unchanged at 1 and is capped
        // at 1.6 times.
        L.glow *= mat > 0 ? fminf(1.6f, 0.65f * mat + 0.35f) : 0.35f;
    }
    L.grain = k->grain > 0 ? mat * k->grain : 0;

    // Comes last because it overwrites values taken from the look above.
    if (c->custom && !k->keep) {
        const StyleFinish &f = c->fin;
        // A stroked layer keeps its colour, since outline_col holds the stroke's colour there.
        if (k->stroke <= 0) {
            L.outline = f.edge * s;
            for (int i = 0; i < 3; ++i)
                L.outline_col[i] = f.edge_col[i];
        }
        L.shadow = f.shadow;
        L.shadow_soft = f.shadow_soft * s;
        for (int i = 0; i < 3; ++i)
            L.shadow_col[i] = f.shadow_col[i];
        // The angle is in degrees: 0 shifts the shadow by +d in x, 90 by -d in y. This replaces
        // the look's own drop.
        float d = f.shadow_dist * s, a = f.shadow_angle * (float)(M_PI / 180.0);
        L.shadow_dx = d * cosf(a);
        L.shadow_dy = -d * sinf(a);
        // The larger value wins, so the custom finish can strengthen a design's glow but not
        // weaken it.
        if (f.glow > 0) {
            L.glow = fmaxf(f.glow, L.glow);
            L.glow_radius = fmaxf(f.glow_radius * s, L.glow_radius);
        }
    }
}

// ---------------------------------------------------------------- items

void block_add_ex(DrawLayer *L, const FontSlot *font, int glyph, const float *clip, float x,
                  float y, float size, float stretch, float alpha, float shear, const float col[3])
{
    // The negated comparisons also reject NaN, which would pass a plain less-than test.
    if (!(stretch > 0.01f) || !(size >= 0.5f) || glyph < 1 || !font || !(alpha > 0.0005f))
        return;
    if (clip && !(clip[0] < clip[2] && clip[1] < clip[3]))
        return;
    if (L->glyph_cap == 0) {
        GlyphItem *a = (GlyphItem *)malloc(128 * sizeof(GlyphItem));
        if (!a)
            return;
        L->glyphs = a;
        L->glyph_cap = 128;
    }
    GlyphItem g;
    g.font = font;
    g.glyph = glyph;
    g.x = x;
    g.y = y;
    g.size = size;
    g.alpha = alpha > 1 ? 1 : alpha;
    g.shear = shear;
    g.stretch = stretch;
    if (clip) {
        g.cx0 = clip[0];
        g.cy0 = clip[1];
        g.cx1 = clip[2];
        g.cy1 = clip[3];
    } else {
        // An unclipped glyph gets a box far larger than any frame, so the item needs no separate
        // flag for having no clip.
        g.cx0 = g.cy0 = -1e9f;
        g.cx1 = g.cy1 = 1e9f;
    }
    // The palette entry is taken only once the glyph has a place.
    if (L->nglyphs == L->glyph_cap) {
        if (L->glyph_cap > (1 << 24))
            return;
        // The result goes into its own pointer first: if realloc fails, the layer still owns its
        // old buffer and the glyphs in it, and only the new glyph is lost.
        GlyphItem *n = (GlyphItem *)realloc(L->glyphs, (size_t)L->glyph_cap * 2 * sizeof(GlyphItem));
        if (!n)
            return;
        L->glyphs = n;
        L->glyph_cap *= 2;
    }
    g.plane = layer_palette(L, col);
    L->glyphs[L->nglyphs++] = g;
}

int d_gate(const DesignContext *c, int layer)
{
    if (layer < 0 || layer >= TQ_LAYERS || !c->gather)
        return 0;
    int r = c->samples[layer] > 1 ? c->samples[layer] : 1;
    // One pass out of every m is taken, at the middle of its group. With 16 passes, a 4-sample
    // layer takes passes 2, 6, 10 and 14, and a still layer takes only pass 8. In the probes npass
    // and all sample counts are 1, so every layer takes part.
    int m = c->npass / r;
    if (m < 1)
        m = 1;
    return c->pass % m == m / 2;
}

static float item_alpha(const DesignContext *c, int layer, float alpha)
{
    int r = c->samples[layer] > 1 ? c->samples[layer] : 1;
    // Each of the layer's r gathered copies carries 1/r of the alpha, so together they add up to
    // the full value; 4 samples of an opaque glyph carry 0.25 each. This has to match the number
    // of passes d_gate lets through.
    return alpha / (float)r * c->env;
}

void d_glyph(DesignContext *c, int layer, const FontSlot *font, int glyph, const float *clip,
             float x, float y, float size, float stretch, float alpha, float shear,
             const float col[3])
{
    if (!d_gate(c, layer))
        return;
    float box[4];
    const float *cb = nullptr;
    if (clip) {
        box[0] = map_x(c, clip[0]);
        box[1] = map_y(c, clip[1]);
        box[2] = map_x(c, clip[2]);
        box[3] = map_y(c, clip[3]);
        cb = box;
    }
    // Size follows the zoom, while stretch is a ratio and stays as it is.
    block_add_ex(&c->layers[layer], font, glyph, cb, map_x(c, x), map_y(c, y), size * c->zoom,
                 stretch, item_alpha(c, layer, alpha), shear, col);
}

void d_rect_x(DesignContext *c, int layer, int mode, float x0, float y0, float x1, float y1,
              float radius, const float col[3], float alpha, float feather, float ramp)
{
    if (!d_gate(c, layer))
        return;
    // Corners in either order give the same rect.
    float a0 = map_x(c, fminf(x0, x1)), a1 = map_x(c, fmaxf(x0, x1));
    float b0 = map_y(c, fminf(y0, y1)), b1 = map_y(c, fmaxf(y0, y1));
    float a = item_alpha(c, layer, alpha);
    DrawLayer &L = c->layers[layer];
    // Rects sit in a fixed array, and those beyond the limit are dropped. Every gathered sample
    // takes its own slot, so one rect on a 16-sample layer uses 16.
    if (!(a1 > a0) || !(b1 > b0) || !(a > 0.0005f) || L.nrects >= TQ_MAX_RECTS)
        return;
    RectItem &r = L.rects[L.nrects++];
    r.x0 = a0;
    r.y0 = b0;
    r.x1 = a1;
    r.y1 = b1;
    r.radius = radius * c->zoom;
    r.alpha = a > 1 ? 1 : a;
    r.feather = feather > 0 ? feather * c->zoom : 0;
    r.ramp = ramp;
    r.ramp_mode = mode;
    r.plane = layer_palette(&L, col);
}

void d_rect(DesignContext *c, int layer, float x0, float y0, float x1, float y1, float radius,
            const float col[3], float alpha)
{
    d_rect_x(c, layer, 0, x0, y0, x1, y1, radius, col, alpha, 0, 1);
}

// ---------------------------------------------------------------- text blocks

static void dt_make_m(DesignContext *c, TextBlock *b, const char *text, const FontSlot *font,
                      int caps, float size, float spacing, float line_spacing, int markup)
{
    // Overwrites whatever the block held, so a block in use must go through dt_free before it is
    // made again.
    memset(b, 0, sizeof *b);
    text_parse(&b->run, text ? text : "", markup, caps);
    LayoutParams &p = b->lp;
    p.font = font;
    p.size = size;
    // The context may be null, in which case no user tracking is added.
    p.spacing = spacing + (c ? c->tracking : 0);
    p.line_spacing = line_spacing;
    p.max_width = 0;
    p.align = 0;
    p.stretch = 1;
    layout_text(&b->lay, &b->run, &p);
    b->size = size;
    b->stretch = 1;
    b->has = b->lay.nlines > 0 && b->lay.width > 0;
    int v = 0;
    for (int i = 0; i < b->run.count; ++i) {
        const GlyphChar &g = b->run.ch[i];
        // Skips the space, the no-break space and the thin space.
        if (!g.brk && g.cp != 0x20 && g.cp != 0xA0 && g.cp != 0x2009)
            ++v;
    }
    b->visible = v;
}

void dt_make(DesignContext *c, TextBlock *b, const char *text, const FontSlot *font, int caps,
             float size, float spacing, float line_spacing)
{
    dt_make_m(c, b, text, font, caps, size, spacing, line_spacing, 0);
}

void dt_make_tags(DesignContext *c, TextBlock *b, const char *text, const FontSlot *font,
                  int caps, float size, float spacing, float line_spacing)
{
    dt_make_m(c, b, text, font, caps, size, spacing, line_spacing, 1);
}

// Reuses the parsed run, so only the layout is rebuilt. The block's size, stretch and visible
// count keep their values from dt_make.
void dt_relayout(TextBlock *b, const LayoutParams *p)
{
    layout_free(&b->lay);
    b->lp = *p;
    layout_text(&b->lay, &b->run, &b->lp);
    b->has = b->lay.nlines > 0 && b->lay.width > 0;
}

void dt_free(TextBlock *b)
{
    layout_free(&b->lay);
    run_free(&b->run);
    b->has = 0;
}

float dt_cap(const TextBlock *b) { return b->lp.font ? b->lp.font->cap_ratio : 0.7f; }

float dt_fit(DesignContext *c, const char *text, const FontSlot *font, int caps, float spacing,
             float max_w, float max_size, float *w_out)
{
    TextBlock b;
    // Measures at a trial size of 100 and scales in proportion: a width of 400 with max_w 1000
    // gives 250, unless max_size is smaller.
    dt_make(c, &b, text, font, caps, 100, spacing, 1);
    float w = b.lay.width;
    dt_free(&b);
    if (w_out)
        *w_out = w;
    // Text without a usable width has nothing to fit, and returning here avoids a division by
    // zero.
    if (!(w > 1))
        return max_size;
    return fminf(max_w * 100 / w, max_size);
}

// ---------------------------------------------------------------- the pass

const DesignRow *d_row(const TitleSettings *s, int mode)
{
    // The clamps match the table sizes, so an out-of-range setting picks the nearest end row.
    return mode == 3 ? &kLowerD[clampi(s->lowerStyle, 0, 9)] : &kDesign[clampi(s->design, 0, 29)];
}

int d_context(DesignContext *c, DrawTarget *T, const TitleSettings *s, const FrameGeometry *g,
              int mode, const StyleFinish *fin)
{
    const DesignRow &row = *d_row(s, mode);
    memset(c, 0, sizeof *c);
    c->T = T;
    c->s = s;
    c->g = *g;
    c->tin = fmax(fin0(s->inTime), 0.0);
    c->thold = fmax(fin0(s->hold), 0.0);
    c->tout = fmax(fin0(s->outTime), 0.0);
    c->total = c->tin + c->thold + c->tout;
    c->fps = s->fps > 0 ? s->fps : 24.0;
    double e = s->energy;
    c->energy = (float)(e == e ? clampd(e, 0, 3) : 0);
    // A stagger setting of 0.45 is the neutral 1.
    double st = s->stagger / 0.45;
    c->stagger = (float)(st == st ? clampd(st, 0, 3) : 0);
    c->custom = s->finish == 1;
    for (int i = 0; i < 3; ++i) {
        c->ink[i] = c->custom ? s->custom.text[i] : row.col->ink[i];
        c->accent[i] = c->custom ? s->custom.accent[i] : row.col->accent[i];
        c->shade[i] = row.col->shade[i];
        // Moves the ink 35% of the way to a mid grey of 0.55; white becomes 0.8425.
        c->muted[i] = c->ink[i] + (0.55f - c->ink[i]) * 0.35f;
    }
    c->unit = g->short_side;
    c->fw = (float)g->w;
    c->fh = (float)g->h;
    c->sx0 = g->x0;
    c->sy0 = g->y0;
    c->sx1 = g->x1;
    c->sy1 = g->y1;
    c->sw = g->x1 - g->x0;
    c->sh = g->y1 - g->y0;
    c->scx = (g->x0 + g->x1) * 0.5f;
    c->scy = (g->y0 + g->y1) * 0.5f;
    c->fm = (float)fin0(s->size);
    c->fs = (float)(fin0(s->size2) * 1.15);
    c->tracking = (float)fin0(s->tracking);
    c->caseMode = s->caseMode;
    c->align = s->align;
    c->ox = g->ox;
    c->oy = g->oy;
    // With these two choices d_E and d_win return 1 throughout, so the design stands complete from
    // the start. Choice 1 gets a plain fade through env instead; choice 11 gets none.
    c->design_in = s->animIn != 1 && s->animIn != 11;
    c->design_out = s->animOut == 0;
    if (fin)
        c->fin = *fin;
    c->lower = mode == 3;
    c->backdrop = (float)clampd(fin0(s->backdrop), 0, 3);
    c->material = (float)clampd(fin0(s->material), 0, 2);

    for (int i = 0; i < TQ_LAYERS; ++i)
        c->samples[i] = 1;
    c->zoom = 1;
    c->env = 1;
    const double t = g->t - s->start;
    c->t = t;
    // The end is exclusive: at t equal to total the title is gone. The negated tests also turn
    // away a NaN time. The context is already filled except for the envelope, exit and zoom values
    // worked out below.
    if (!(c->total > 0) || !(t >= 0) || t >= c->total)
        return 0;

    // A cut exit ends the title at in + hold, the frame there included.
    if (s->animOut == 4 && t - c->tin - c->thold >= 0)
        return 0;
    // Envelope of the fade and exit choices that replace the design's own.
    float alpha = 1;
    if (s->animIn == 1 && c->tin > 0)
        alpha = d_smooth((float)clampd(t / c->tin, 0, 1));
    if (s->animOut != 0) {
        double q = c->tout > 0 ? (t - c->tin - c->thold) / c->tout
                               : (t >= c->tin + c->thold ? 1.0 : 0.0);
        if (q > 0) {
            float sq = (float)fmin(q, 1.0);
            alpha *= 1 - d_smooth(sq);
            if (s->animOut == 3) {
                // Cubic ease in and out: a quarter into the exit gives 0.0625, halfway gives 0.5,
                // which is a lift of -0.03 units.
                float ez = sq < 0.5f ? 4 * sq * sq * sq
                                     : 1 - (2 - 2 * sq) * (2 - 2 * sq) * (2 - 2 * sq) / 2;
                c->exit_lift = -0.06f * c->unit * ez;
            } else if (s->animOut == 2) {
                c->exit_blur = (float)(0.3 * q * q);
            }
        }
    }
    c->env = alpha;
    if (alpha <= 0.001f)
        return 0;
    // A slow zoom across the whole life of the title: push 1 goes from 1 to 1.03.
    c->zoom = (float)(1 + fin0(s->push) * 0.03 * clampd(t / c->total, 0, 1));
    return 1;
}

void d_run(DrawTarget *T, const TitleSettings *s, const FrameGeometry *g, int mode,
           const StyleFinish *fin)
{
    d_run_row(T, s, g, mode, fin, d_row(s, mode)->draw);
}

// Calls the same draw function in three roles, told apart by gather, pass and t in the context:
// probes that measure motion, gathering passes that add items, and a last pass that configures
// layers. A design must therefore draw the same way each time for a given t and keep no state
// between calls.
void d_run_row(DrawTarget *T, const TitleSettings *s, const FrameGeometry *g, int mode,
               const StyleFinish *fin, DesignFn draw)
{
    DesignContext C;
    DesignContext *c = &C;
    if (!draw || !d_context(c, T, s, g, mode, fin))
        return;
    const DesignRow row{draw, nullptr};
    const double t = c->t;
    DrawLayer *layers = (DrawLayer *)calloc(TQ_LAYERS, sizeof(DrawLayer));
    if (!layers)
        return;
    const float opacity = (float)fin0(s->opacity);

    // Motion blur 1 opens the shutter for half a frame, about 0.021 s at 24 fps; 2 is a full
    // frame.
    double shutter = clampd(fin0(s->motionBlur), 0, 2) * 0.5 / c->fps;
    int maxs = 1;
    if (shutter > 0) {
        DrawLayer *pa = (DrawLayer *)calloc(TQ_LAYERS, sizeof(DrawLayer));
        DrawLayer *pb = pa ? (DrawLayer *)calloc(TQ_LAYERS, sizeof(DrawLayer)) : nullptr;
        // If a probe array cannot be allocated, the sample counts stay at 1 and the title is drawn
        // without motion blur.
        if (pa && pb) {
            layers_init(pa, opacity);
            layers_init(pb, opacity);
            c->gather = 1;
            c->pass = 0;
            c->npass = 1;
            c->layers = pa;
            c->t = t - shutter / 2;
            row.draw(c);
            c->layers = pb;
            c->t = t + shutter / 2;
            row.draw(c);
            // Waits until both probes are drawn, because d_gate and item_alpha read these counts.
            for (int i = 0; i < TQ_LAYERS; ++i) {
                c->samples[i] = probe_samples(pa[i], pb[i]);
                if (c->samples[i] > maxs)
                    maxs = c->samples[i];
            }
        }
        if (pa)
            layers_release(pa);
        if (pb)
            layers_release(pb);
    }

    layers_init(layers, opacity);
    c->layers = layers;
    c->gather = 1;
    c->npass = maxs;
    for (int i = 0; i < maxs; ++i) {
        c->pass = i;
        // Samples sit at the centres of equal slices of the shutter: four of them fall at -0.375,
        // -0.125, 0.125 and 0.375 of it around t.
        c->t = maxs == 1 ? t : t + ((i + 0.5) / maxs - 0.5) * shutter;
        row.draw(c);
    }
    // Back at the exact frame time with gather off, d_gate now refuses items and d_cfg takes
    // effect. This has to come before the layers are rendered.
    c->gather = 0;
    c->pass = 0;
    c->t = t;
    row.draw(c);

    // The last layer goes into the target ahead of all the others, which then follow in index
    // order.
    block_render(T, &layers[TQ_LAYERS - 1]);
    for (int i = 0; i < TQ_LAYERS - 1; ++i)
        block_render(T, &layers[i]);
    layers_release(layers);
}
