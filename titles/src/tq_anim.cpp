// Animated text: plays a laid-out block glyph by glyph (alignment, order,
// stagger, kinetics, block scale, letter-spread, spare layers for glyphs in
// motion), and the composite primitives built on it: detail lines, kickers
// with side rules, tickers and the soft backdrop plate.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tq_core.h"

namespace {

inline float clampf(float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; }

// Progress of a value through a window (a, b).
float window(float v, float a, float b)
{
    // An empty or reversed window becomes a step at a, so v == a already counts as finished and
    // nothing is divided by zero.
    if (b > a)
        return clampf((v - a) / (b - a), 0, 1);
    return v >= a ? 1.0f : 0.0f;
}

// Gives item j of J its place in the stagger, 0 for the first to move and 1 for the last. With J =
// 5, mode 1 runs 1, 0.75, 0.5, 0.25, 0, and mode 2 runs 1, 0.5, 0, 0.5, 1, the middle leading.
// Mode 3 hashes j, so the shuffle is the same on every frame. A single item returns early because
// n1 would be a zero divisor.
float order_frac(int mode, int j, int J, uint32_t salt)
{
    if (J < 2)
        return 0;
    if (j < 0)
        j = 0;
    float n1 = (float)(J - 1);
    switch (mode) {
    case 1:
        return (n1 - (float)j) / n1;
    case 2:
        return fabsf((float)j - n1 / 2) / (n1 / 2);
    case 3:
        return tq_hash_unit((uint32_t)j * 0x165667B1u + salt);
    default:
        return (float)j / n1;
    }
}

}  // namespace

// Builds an animation that leaves the text at rest: opaque, unscaled and with no glyph limit. The
// non-zero defaults matter, since a zeroed alpha would hide the text and a zeroed limit would draw
// no glyph.
TextAnim ta_make(int layer, const float col[3])
{
    TextAnim a;
    memset(&a, 0, sizeof a);
    a.layer = layer;
    for (int i = 0; i < 3; ++i)
        a.col[i] = col[i];
    a.alpha = 1;
    a.scale_in = 1;
    a.scale_out = 1;
    a.limit = -1;
    a.ls_b = 1;
    return a;
}

void ta_in(TextAnim *a, int kind, float w0, float w1, float stagger, float amount, int order)
{
    a->in_kind = kind;
    a->in_a = w0;
    a->in_b = w1;
    a->in_stagger = stagger;
    a->in_amount = amount;
    a->in_order = order;
}

void ta_out(TextAnim *a, int kind, float w0, float w1, float stagger, float amount, int order)
{
    a->out_kind = kind;
    a->out_a = w0;
    a->out_b = w1;
    a->out_stagger = stagger;
    a->out_amount = amount;
    a->out_order = order;
}

// Works out block-wide progress first, then gives each glyph its own delayed share of it, poses it
// through dk_apply, scales it about the block centre and hands it to d_glyph. The anchor is x by
// align (0 left, 1 centre, 2 right) and y is the first baseline.
void d_text(DesignContext *c, const TextBlock *B, int align, const TextAnim *A, float *bounds,
            float x, float y)
{
    const float f = align == 1 ? -0.5f : align == 2 ? -1.0f : 0.0f;
    const TextLayout &L = B->lay;
    const float w = L.width, cap = dt_cap(B), h = L.line_h, size = B->size;
    const int n = L.nlines;
    const float ytop = y - cap * size, ybot = y + (float)(n > 0 ? n - 1 : 0) * h;
    // Bounds are written ahead of the early returns because d_kick reads them even when no text is
    // drawn. They describe the resting layout, from the first line's cap top to the last baseline,
    // without scale, letter-spread or dx/dy.
    if (bounds) {
        bounds[0] = x + f * w;
        bounds[1] = ytop;
        bounds[2] = bounds[0] + w;
        bounds[3] = ybot;
    }
    if (!B->has || !c->gather)
        return;
    // The gate is asked about A->layer alone, so it is skipped when spread lets glyphs land on the
    // layers after it.
    if (A->spread < 2 && !d_gate(c, A->layer))
        return;

    float Pin = 1;
    if (c->design_in)
        Pin = window(d_in_v(c), A->in_a, A->in_b);
    float Pout = 0;
    if (c->design_out && d_exit_t(c) >= 0)
        Pout = window(d_exit_v(c), A->out_a, A->out_b);

    // The entrance eases S from scale_in to 1, and the exit multiplies it by a cubic: scale_out
    // 1.2 at Pout 0.5 gives 0.2 * 0.125 + 1 = 1.025.
    float S = 1;
    if (A->scale_in != 1)
        S = (1 - A->scale_in) * d_expo(fmaxf(Pin, 0)) + A->scale_in;
    if (A->scale_out != 1) {
        float q = fmaxf(Pout, 0);
        S *= (A->scale_out - 1) * q * q * q + 1;
    }
    float G = 0;
    if (A->ls_in != 0) {
        float u = c->design_in ? window(d_in_v(c), A->ls_a, A->ls_b) : 1.0f;
        // The decay is forced to 0 at the end of its window, as 2^-10 would otherwise leave a
        // small residue of the spread in the settled text.
        G = u >= 1 ? 0.0f : A->ls_in * exp2f(-10 * u);
    }
    if (A->ls_out != 0) {
        float q = fmaxf(Pout, 0);
        G += A->ls_out * q * q * q;
    }
    // Capping the stagger at 0.95 keeps the divisors 1 - s_in and 1 - s_out at 0.05 or more.
    const float s_in = clampf(c->stagger * A->in_stagger, 0, 0.95f);
    const float s_out = clampf(c->stagger * A->out_stagger, 0, 0.95f);
    const float Xc = x + f * w + w / 2, Yc = (ytop + ybot) / 2;
    const float ls_px = B->lp.spacing * B->lp.size;
    const float stretch = B->stretch > 0 ? B->stretch : 1.0f;
    const int J = B->run.words, N = B->visible;

    int k = 0;
    for (int l = 0; l < n; ++l) {
        const TextLine &ln = L.lines[l];
        const float *lc = A->col;
        if (A->line_cols && l < A->nline_cols)
            lc = A->line_cols + 3 * l;
        const float xl = x + f * ln.width, yl = y + (float)l * h;
        int drawn = 0;
        if (G != 0)
            for (int i = ln.first; i < ln.end; ++i)
                drawn += L.glyph[i] > 0;
        for (int i = ln.first; i < ln.end; ++i) {
            if (L.glyph[i] <= 0)
                continue;
            // Ordinals run across the whole block and count drawable glyphs only; spaces and line
            // breaks were skipped above. A limit of 5 therefore shows ordinals 0 to 4.
            const int ord = k++;
            if (A->limit >= 0 && ord >= A->limit)
                continue;
            const GlyphChar &ch = B->run.ch[i];
            GlyphPose P;
            P.x = xl + L.x[i];
            P.y = yl;
            P.size = size;
            P.stretch = stretch;
            P.alpha = A->alpha;
            P.by0 = P.by1 = 0;
            P.band = 0;
            // Centre of the glyph, with the letter spacing taken off the advance first so that the
            // trailing gap does not pull it to the right.
            float xg = P.x + (L.adv[i] - ls_px) / 2;
            if (G != 0 && ln.width > 0) {
                // Pushes glyphs away from the line's centre in proportion to their distance from
                // it, so G acts as extra em per gap. With G 0.1, size 100 and 11 glyphs, the
                // line's edge moves 0.1 * 100 * 10 * 0.5 = 50 px, about 10 px for each of the 10
                // gaps.
                float d = (xg - (xl + ln.width / 2)) / (ln.width / 2 + 0.001f) * G * size *
                          fmaxf(1.0f, (float)(drawn - 1)) * 0.5f;
                P.x += d;
                xg += d;
            }
            float fin_, fout;
            // Line stagger always goes from top to bottom and ignores in_order and out_order;
            // words and glyphs follow them. The two salts make a shuffled exit differ from a
            // shuffled entrance.
            if (A->whole || A->unit == 2) {
                fin_ = fout = n > 1 ? (float)l / (float)(n - 1) : 0.0f;
            } else if (A->unit == 1) {
                fin_ = order_frac(A->in_order, ch.word, J, 0x4728979Eu);
                fout = order_frac(A->out_order, ch.word, J, 0xE67C445Au);
            } else {
                fin_ = order_frac(A->in_order, ord, N, 0x4728979Eu);
                fout = order_frac(A->out_order, ord, N, 0xE67C445Au);
            }
            // Every unit gets an equal share, 1 - s_in, of the block's progress. With s_in 0.5 the
            // first unit runs while Pin goes from 0 to 0.5 and the last from 0.5 to 1.
            float pin = fmaxf(fminf((Pin - fin_ * s_in) / (1 - s_in), 1.0f), 0.0f);
            float pout = fmaxf(fminf((Pout - fout * s_out) / (1 - s_out), 1.0f), 0.0f);
            dk_apply(c, &P, A->in_kind, 0, ord, pin, A->in_amount, size, cap, yl, xg);
            // The exit works on the pose the entrance has just produced, so both can be active on
            // one glyph.
            if (Pout > 0)
                dk_apply(c, &P, A->out_kind, 1, ord, pout, A->out_amount, size, cap, yl, xg);
            if (!(P.alpha > 0.001f))
                continue;
            float gx = (P.x - Xc) * S + Xc + A->dx;
            float gy = (P.y - Yc) * S + Yc + A->dy;
            float gs = P.size * S;
            float clip[4];
            const float *cb = nullptr;
            if (P.band || A->band) {
                float b0 = -1e9f, b1 = 1e9f;
                if (P.band) {
                    // A band set by the kinetics is in unscaled block coordinates and needs the
                    // same scale and offset as the glyph. A->band_y0 and band_y1 are compared as
                    // they stand, so they must already be in final coordinates.
                    b0 = (P.by0 - Yc) * S + Yc + A->dy;
                    b1 = (P.by1 - Yc) * S + Yc + A->dy;
                }
                if (A->band) {
                    b0 = fmaxf(b0, A->band_y0);
                    b1 = fminf(b1, A->band_y1);
                }
                // Bands that do not overlap leave nothing to show.
                if (!(b0 < b1))
                    continue;
                clip[0] = -1e9f;
                clip[1] = b0;
                clip[2] = 1e9f;
                clip[3] = b1;
                cb = clip;
            }
            float rgb[3];
            const float *col = lc;
            // A character's own colour wins over both the line colour and the animation colour.
            if (ch.has_colour) {
                rgb[0] = ch.r;
                rgb[1] = ch.g;
                rgb[2] = ch.b;
                col = rgb;
            }
            int layer = A->layer;
            // Moving glyphs are sent to higher layers and come back to A->layer as they settle.
            // With spread 4, an entering glyph is 3 layers up at pin 0 and lroundf(3 * 0.25) = 1
            // up at pin 0.2. The caller must keep layers A->layer to A->layer + spread - 1 for
            // this text.
            if (A->spread >= 2) {
                float ein = A->in_kind != 0 && pin < 1 ? exp2f(-10 * clampf(pin, 0, 1)) : 0.0f;
                float eout = Pout > 0 && A->out_kind != 0 ? d_smooth(fmaxf(pout, 0)) : 0.0f;
                int add = (int)lroundf((float)(A->spread - 1) * fmaxf(ein, eout));
                layer += add < 0 ? 0 : add > A->spread - 1 ? A->spread - 1 : add;
            }
            d_glyph(c, layer, L.font[i], L.glyph[i], cb, gx, gy, gs, P.stretch, P.alpha, A->shear,
                    col);
        }
    }
}

void d_meta(DesignContext *c, int layer, const char *text, const FontSlot *font, int caps,
            int align, float size, float spacing, float x, float y, const float col[3], float w0,
            float w1, int scramble)
{
    if (d_blank(text))
        return;
    float r = d_win(c, w0, w1);
    char *draw = nullptr;
    if (scramble) {
        // As r goes from 0 to 1 the argument goes from -0.1 to 1.05, overshooting both ends.
        draw = d_scramble(c, text, (uint32_t)(layer + 31), 1.15f * r - 0.1f);
    } else {
        // The plain text is copied so that both branches leave a heap string for the single free
        // at the end.
        size_t n = strlen(text);
        draw = (char *)malloc(n + 1);
        if (draw)
            memcpy(draw, text, n + 1);
    }
    if (!draw)
        return;
    TextBlock b;
    dt_make(c, &b, draw, font, caps, size, spacing, 1.15f);
    LayerLook k = look_plain(size, 0.25f);
    d_cfg(c, layer, &k, size);
    TextAnim a = ta_make(layer, col);
    // Scrambled text has no entrance kind, so its fade comes from here and is complete at r = 1/3.
    a.alpha = scramble ? d_smooth(clampf(3 * r, 0, 1)) : 1.0f;
    ta_in(&a, scramble ? DK_NONE : DK_FADE, w0, w1, 0.5f, 0.4f, 0);
    ta_out(&a, scramble ? DK_FLICKER : DK_FADE, 0, 0.55f, 0.3f, 0.4f, 0);
    d_text(c, &b, align, &a, nullptr, x, y);
    dt_free(&b);
    free(draw);
}

// Draws the text fading from its centre outwards (order 2), then, if asked, a rule of up to R px
// on each side, placed from the bounds d_text returns.
void d_kick(DesignContext *c, int layer, const char *text, const FontSlot *font, int align,
            int rules, float size, float spacing, float x, float y, const float col[3], float w0,
            float w1, float R)
{
    if (d_blank(text))
        return;
    TextBlock b;
    dt_make(c, &b, text, font, d_caps_style(c), size, spacing, 1.15f);
    TextAnim a = ta_make(layer, col);
    ta_in(&a, DK_FADE, w0, w1, 0.5f, 0.4f, 2);
    ta_out(&a, DK_FADE, 0, 0.6f, 0.3f, 0.4f, 2);
    a.ls_in = c->energy * 0.22f;
    a.ls_a = w0;
    a.ls_b = w1 + 0.3f;
    LayerLook k = look_plain(size, 0.3f);
    k.shadow_soft = 0.5f * size;
    d_cfg(c, layer, &k, size);
    float bd[4];
    d_text(c, &b, align, &a, bd, x, y);
    dt_free(&b);
    if (!rules || !(R > 0))
        return;
    float g = c->design_in ? d_expo(window(d_in_v(c), w0 + 0.1f, w1 + 0.4f)) : 1.0f;
    if (c->design_out && d_exit_t(c) >= 0) {
        // An exit of practically no length counts as over, which takes the rules to zero length.
        // Otherwise they are gone at exit progress 0.6, where the text's own exit window ends.
        float u = c->tout <= 0.0001 ? 1.0f : clampf(d_exit_v(c) / 0.6f, 0, 1);
        g *= 1 - u * u * u;
    }
    float len = g * R, th = fmaxf(1.0f, 0.0011f * c->unit);
    float ry = y - 0.36f * size, gap = 1.3f * size;
    if (len >= 1) {
        // The inner ends stay fixed one gap away from the text, so the rules grow outwards.
        d_rect_x(c, layer, 3, bd[0] - gap - len, ry, bd[0] - gap, ry + th, 0, col, 0.75f, 0, 0.45f);
        d_rect_x(c, layer, 3, bd[2] + gap, ry, bd[2] + gap + len, ry + th, 0, col, 0.75f, 0, 0.45f);
    }
}

void d_ticker(DesignContext *c, int layer, const char *text, const FontSlot *font, float size,
              float spacing, float y, float speed, const float col[3], float alpha)
{
    if (d_blank(text))
        return;
    TextBlock b;
    dt_make(c, &b, text, font, d_caps_style(c), size, spacing, 1);
    // One repeat is the text's width plus one letter space. Requiring at least 8 px below keeps
    // the number of copies reasonable.
    float p = spacing * size + b.lay.width;
    if (b.has && p >= 8) {
        float m = fmodf((float)(speed * c->t), p);
        // fmodf keeps the sign of its input, so a negative speed needs one period added to bring m
        // into range.
        if (m < 0)
            m += p;
        TextAnim a = ta_make(layer, col);
        a.alpha = alpha;
        int copies = 0;
        // Starts a full period early so the left edge stays covered. With p = 100 and a travel of
        // 250 px, m is 50 and copies start at -150, -50, 50 and so on.
        for (float x = -m - p; x < c->fw + p && copies < 4096; x += p, ++copies)
            d_text(c, &b, 0, &a, nullptr, x, y);
    }
    dt_free(&b);
}

// Puts a feathered black plate, padded beyond the given box, on the last layer. Its strength
// follows the design's entrance and exit, and it is skipped once too faint to matter.
void d_backdrop(DesignContext *c, float x0, float y0, float x1, float y1, float strength)
{
    float A = c->backdrop * 0.36f * strength;
    if (c->backdrop <= 0.001f || !(x1 > x0))
        return;
    if (c->design_in)
        A *= d_smooth(clampf(d_in_v(c) / 0.8f, 0, 1));
    if (c->design_out && d_exit_t(c) >= 0) {
        // For an exit of practically no length, any value past 1 serves, as the clamp below turns
        // it into a finished fade. Otherwise the plate holds for the first fifth of the exit and
        // fades over the rest.
        float v = c->tout <= 0.0001 ? 12.25f : (float)(d_exit_t(c) / c->tout);
        A *= 1 - d_smooth(clampf((v - 0.2f) / 0.8f, 0, 1));
    }
    if (A <= 0.002f)
        return;
    LayerLook k = look_zero();
    k.fill = 1;
    k.keep = 1;
    d_cfg(c, TQ_LAYERS - 1, &k, 1);
    const float black[3] = {0, 0, 0};
    const float u = c->unit;
    d_rect_x(c, TQ_LAYERS - 1, 0, x0 - 0.16f * u, y0 - 0.128f * u, x1 + 0.16f * u, y1 + 0.128f * u,
             0.16f * u, black, fminf(A, 0.85f), 0.32f * u, 1);
}
