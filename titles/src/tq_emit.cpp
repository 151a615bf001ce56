// Text animation of the credits and subtitle modes: the life envelope of a
// text, the ten entrance animations and the emitter that turns a laid-out
// text into glyph items, highlight rectangles and text boxes of a layer.
#include <math.h>
#include <string.h>

#include "tq_core.h"

namespace {

// Turns a time into an animation state and then turns that state plus a laid-out text into items
// appended to a layer. envelope() resets the state, rejects times outside the text's life, sets
// the slow push, and hands the entrance, or a mirrored exit, to anim_apply(). The state it fills
// goes to emit(), which scales around a pivot, shifts by dy and adds glyphs, rectangles and boxes.
// Positions grow downward, so a negative dy moves text up. Per-glyph animations are only marked in
// the state; emit() resolves them glyph by glyph through a counter owned by the caller.
inline float clampf(float v, float lo, float hi) { return v >= lo ? (v <= hi ? v : hi) : lo; }
inline float smooth01(float x) { return x * x * (3.0f - 2.0f * x); }

// Ease with a small overshoot past 1 before it settles.
inline float back_out(float u)
{
    // Starts at 0 for u = 0, peaks near 1.10 around u = 0.58 and lands exactly on 1 for u = 1, so
    // callers must clamp u first.
    float q = u - 1.0f;
    return 1.0f + 2.70158f * q * q * q + 1.70158f * q * q;
}

// Widens the box e (left, top, right, bottom) in place, so e must start inverted, with huge
// minimums and hugely negative maximums, or hold an earlier box.
void grow(float e[4], float x0, float y0, float x1, float y1)
{
    e[0] = fminf(e[0], x0);
    e[1] = fminf(e[1], y0);
    e[2] = fmaxf(e[2], x1);
    e[3] = fmaxf(e[3], y1);
}

void add_box(DrawLayer *L, float x0, float y0, float x1, float y1, float p, float round)
{
    // A full table drops the box silently; the text itself is still drawn.
    if (L->nboxes >= TQ_MAX_BOXES)
        return;
    BoxItem &b = L->boxes[L->nboxes++];
    b.x0 = x0 - 1.25f * p;
    b.y0 = y0 - p;
    b.x1 = x1 + 1.25f * p;
    b.y1 = y1 + p;
    // The padded height times round / 2, so round = 1 gives fully rounded ends. With a height of
    // 40, p = 10 and round = 0.5 the radius is 60 * 0.5 / 2 = 15.
    b.radius = (2.0f * p + (y1 - y0)) * round / 2.0f;
}

}  // namespace

// Works on top of what the state already holds: alpha and scale are multiplied, offsets, blur and
// glow are added. That lets envelope() set the push and settle scale beforehand. p is the raw
// progress and may lie outside 0..1, which is why each use clamps it.
void anim_apply(AnimState *st, int type, int leaving, float p, float size)
{
    const float pc = clampf(p, 0, 1), s = smooth01(pc);
    // w is the cube of the remaining part, so offsets shrink fast and then settle: at p = 0.5 only
    // 0.125 of the travel is left.
    const float i = p < 0 ? 1.0f : 1.0f - fminf(p, 1.0f), w = i * i * i;
    // Flips the vertical offset when leaving, so a text that rose into place keeps rising as it
    // goes.
    const float g = leaving ? -1.0f : 1.0f;
    switch (type) {
    case 1:
    case 3:
        st->alpha *= s;
        break;
    case 2:
        st->alpha *= s;
        st->dy += g * 0.18f * w * size;
        break;
    case 4:
        st->alpha *= powf(pc, 0.6f);
        st->blur += powf(1.0f - pc, 1.6f) * 0.32f * size;
        break;
    case 5:
        // Alpha stays untouched here, since emit() spreads progress over the glyphs.
        st->progress = pc;
        st->per_glyph = 5;
        break;
    case 6:
        st->alpha *= sqrtf(pc);
        st->blur += 0.06f * w * size;
        st->glow += 2.2f * w;
        break;
    case 7:
        st->progress = pc;
        st->per_glyph = 7;
        break;
    case 8: {
        float q = 2.0f - 2.0f * pc;
        st->progress = pc < 0.5f ? 4.0f * pc * pc * pc : 1.0f - q * q * q / 2.0f;
        st->per_glyph = 8;
        break;
    }
    case 9:
        st->alpha *= s;
        st->dy += g * 0.55f * w * size;
        break;
    case 10: {
        // Opacity is full at p = 0.4, while the scale runs from 0.8 past 1.02 and back to 1.
        st->alpha *= clampf(2.5f * p, 0, 1);
        float q = p < 0 ? -1.0f : fminf(p, 1.0f) - 1.0f;
        st->scale *= 0.8f + 0.2f * (1.0f + 2.70158f * q * q * q + 1.70158f * q * q);
        break;
    }
    default:
        break;
    }
}

// Returns 1 when there is something to draw. The state is reset in either case, so nothing carries
// over from an earlier frame.
int envelope(int type, int exit, AnimState *st, double t, double start, double in, double hold,
             double out, double push, float size)
{
    memset(st, 0, sizeof *st);
    st->alpha = 1;
    st->scale = 1;
    st->progress = 1;
    // Written as a negated test so that a NaN time is rejected too.
    if (!(t >= start))
        return 0;
    in = in > 0 ? in : 0;
    hold = hold > 0 ? hold : 0;
    out = out > 0 ? out : 0;
    const double L = in + hold + out;
    // The end is exclusive. A text whose phases are all zero gets a life of 1e9 instead of
    // vanishing at once.
    if (t >= start + L + (L > 0 ? 0 : 1e9))
        return 0;
    const double m = L > 0 ? (t - start) / L : 0;
    st->type = type;
    // The push grows the text linearly over its whole life, by 5% at the end for push = 1.
    st->scale = (float)(1.0 + push * 0.05 * m);
    const float b = in > 0 ? (float)((t - start) / in) : 0.0f;
    if (type == 2) {
        // Without an entrance phase the ratio counts as finished, so the text sits at scale 1
        // rather than being stuck at 1.025.
        float r = in > 0 ? b : 1.0f;
        float q = r < 0 ? 1.0f : 1.0f - clampf(r, 0, 1);
        st->scale *= 1.025f - 0.025f * (1.0f - q * q * q);
    } else if (type == 3) {
        float q = 1.0f - clampf((float)m, 0, 1);
        // Letter spacing opens from -0.03 to 0.17 over the whole life, quickly at first: halfway
        // through it is already 0.875 * 0.2 - 0.03 = 0.145.
        st->spacing = (1.0f - q * q * q) * 0.2f - 0.03f;
    }
    if (in > 0 && t < start + in) {
        anim_apply(st, type, 0, b, size);
    } else if (out > 0 && t >= start + in + hold) {
        const float f = (float)((t - start - in - hold) / out), u = clampf(f, 0, 1);
        const float fade = 1.0f - u * u * (3.0f - 2.0f * u);
        switch (exit) {
        case 0:
            // The entrance runs backwards as 1 - f falls from 1 to 0. Type 5 would retract glyph
            // by glyph, so it leaves with the plain fade of type 1.
            anim_apply(st, type == 5 ? 1 : type, 1, 1.0f - f, size);
            break;
        case 1:
            st->alpha = fade;
            break;
        case 2:
            st->alpha = fade;
            st->blur += f * f * 0.3f * size;
            break;
        case 3: {
            float q = 2.0f - 2.0f * u;
            float e = u < 0.5f ? 4.0f * u * u * u : 1.0f - q * q * q / 2.0f;
            st->alpha = fade;
            st->dy -= e * 0.4f * size;
            break;
        }
        default:
            break;
        }
    }
    // Per-glyph types count as visible whatever the alpha, because their opacity is settled later
    // in emit().
    return st->alpha > 0.002f || st->per_glyph != 0;
}

void emit(DrawLayer *L, const GlyphRun *run, const TextLayout *lay, const LayoutParams *p,
          const AnimState *st, const EmitStyle *es, float x, float y, float bounds[4])
{
    if (!L || !lay || !p || !st || !es || lay->nlines <= 0 || !lay->glyph)
        return;
    // Share of the line width that lies left of x: 0 for left, 0.5 for centred, 1 for right
    // alignment.
    const float A = p->align == 1 ? 0.5f : p->align == 2 ? 1.0f : 0.0f;
    const float size = p->size, D = size * st->scale, sc = st->scale;
    const float px = es->pivot_x, py = es->pivot_y;
    const float ls = p->spacing * p->size;
    auto word_of = [&](int i) { return run && i < run->count ? (int)run->ch[i].word : 0; };
    auto mapx = [&](float v) { return (v - px) * sc + px; };
    auto mapy = [&](float v) { return st->dy + (v - py) * sc + py; };

    // The highlighted word: its extent, its line and how far it has grown.
    const int hw = es->hl_word;
    const int hk = es->hl_kind;
    const bool grows = hw >= 0 && (hk == 1 || hk == 2 || hk == 3);
    float J = 1e30f, K = -1e30f, O = 1, sp = 0, c = 0;
    int H = -1;
    if (grows) {
        for (int l = 0; l < lay->nlines; ++l) {
            const TextLine &ln = lay->lines[l];
            const float x0 = x - A * ln.width;
            for (int j = ln.first; j < ln.end; ++j) {
                if (lay->glyph[j] <= 0 || word_of(j) != hw)
                    continue;
                J = fminf(J, x0 + lay->x[j]);
                // The spacing after the last letter is taken off, so the word's extent ends at its
                // ink side and centres properly.
                K = fmaxf(K, x0 + lay->x[j] + lay->adv[j] - ls);
                H = l;
            }
        }
        const float T = hk == 3 ? 0.16f : 0.2f;
        const float u = clampf(es->hl_time / T, 0, 1), bk = back_out(u);
        // Kind 1 rests enlarged at 1.08, while kinds 2 and 3 settle at exactly 1 from 0.9 and
        // 0.62.
        O = hk == 1 ? 0.84f + 0.24f * bk : hk == 3 ? 0.62f + 0.38f * bk : 0.9f + 0.1f * bk;
    }
    const bool scaled = grows && J < K && H >= 0;
    if (scaled) {
        const float base = y + (float)H * lay->line_h;
        c = base - 0.36f * size;
        // Half of the word's growth goes to each side: a word 200 wide at O = 1.08 pushes its
        // neighbours by 8. The floor at 0 keeps them from being drawn inward while the word is
        // still smaller than normal.
        sp = fmaxf(O - 1.0f, 0.0f) * (K - J) / 2.0f;
        if (hk == 1)
            sp += 0.06f * size;
        if (hk == 2) {
            sp += 0.2f * size;
            const float hh = 0.56f * size * O, hwid = ((K - J) / 2.0f + 0.16f * size) * O;
            const float cx = (J + K) / 2.0f;
            const float rx0 = mapx(cx - hwid), rx1 = mapx(cx + hwid);
            const float ry0 = mapy(c - hh), ry1 = mapy(c + hh);
            const float ra = fminf(st->alpha, 1.0f);
            if (ry1 - ry0 > 0 && rx1 - rx0 > 0 && ra > 0.0005f && L->nrects < TQ_MAX_RECTS) {
                RectItem &r = L->rects[L->nrects++];
                memset(&r, 0, sizeof r);
                r.x0 = rx0;
                r.y0 = ry0;
                r.x1 = rx1;
                r.y1 = ry1;
                r.radius = 0.22f * (ry1 - ry0);
                r.alpha = ra;
                r.feather = 0;
                r.ramp = 1;
                r.ramp_mode = 0;
                r.plane = layer_palette(L, es->accent);
            }
        }
    }

    const int n = es->total > 1 ? es->total : 1;
    float ext[4] = {1e30f, 1e30f, -1e30f, -1e30f};
    for (int l = 0; l < lay->nlines; ++l) {
        const TextLine &ln = lay->lines[l];
        const float x0 = x - A * ln.width, base = y + (float)l * lay->line_h;
        for (int j = ln.first; j < ln.end; ++j) {
            const int gi = lay->glyph[j];
            if (gi <= 0 || !lay->font[j])
                continue;
            const int wd = word_of(j);
            const bool in_word = hw >= 0 && wd == hw;
            float a = st->alpha, gdy = 0;
            if (hw >= 0 && wd > hw) {
                if (hk == 3)
                    continue;
                if (hk == 4)
                    a *= 0.38f;
            }
            if (st->per_glyph == 5 || st->per_glyph == 7) {
                // Counted only for glyphs that get drawn, so blanks take no turn. The counter
                // lives with the caller and continues across calls that share it.
                const int g = es->counter ? (*es->counter)++ : 0;
                if (st->per_glyph == 5) {
                    // Glyphs appear one after another: with n = 10 and progress 0.35, glyphs 0 to
                    // 2 are full, glyph 3 is at 0.5 and the rest are at 0.
                    a *= clampf(st->progress * (float)n - (float)g, 0, 1);
                } else {
                    // Overlapping windows: glyph 0 finishes at progress 0.385, and one halfway
                    // through the text runs from 0.308 to 0.692.
                    const float v = clampf(st->progress * 2.6f - (float)g / (float)n * 1.6f, 0, 1);
                    a *= smooth01(v);
                    gdy += (1 - v) * (1 - v) * (1 - v) * 0.32f * size;
                }
            }
            const GlyphChar *ch = run && j < run->count ? &run->ch[j] : nullptr;
            float col[3];
            const float *cp = es->text;
            // The highlight colour wins over a glyph's own colour. Under kind 4, words before the
            // highlighted one also lose their own colour and use the text colour. cp is null only
            // when ch exists, which the copy below relies on.
            if (in_word)
                cp = hk == 2 ? es->hl_text : es->accent;
            else if (ch && ch->has_colour && !(hk == 4 && hw >= 0 && wd < hw))
                cp = nullptr;
            if (cp) {
                col[0] = cp[0];
                col[1] = cp[1];
                col[2] = cp[2];
            } else {
                col[0] = ch->r;
                col[1] = ch->g;
                col[2] = ch->b;
            }
            float gx = x0 + lay->x[j], gy = base, gs = D;
            if (scaled && in_word) {
                const float cx = (J + K) / 2.0f;
                // Word growth happens in layout space around the word's centre, before mapx and
                // mapy apply the scale of the whole text.
                gx = (gx - cx) * O + cx;
                gy = (gy - c) * O + c;
                gs = D * O;
                if (hk == 3)
                    a *= clampf(es->hl_time / 0.06f, 0, 1);
            } else if (scaled && l == H) {
                gx += gx < J ? -sp : sp;
            }
            const float shear = ch && ch->italic ? 0.21f : p->shear;
            block_add_ex(L, lay->font[j], gi, nullptr, mapx(gx), mapy(gy) + gdy, gs, 1.0f, a,
                         shear, col);
        }
        if (ln.width > 0) {
            const float bx0 = mapx(x0), bx1 = mapx(x0 + ln.width);
            const float by0 = mapy(base - 0.72f * size), by1 = mapy(base + 0.22f * size);
            if (es->box_mode == 1)
                add_box(L, bx0, by0, bx1, by1, es->box_pad * D, es->box_round);
            grow(ext, bx0, by0, bx1, by1);
        }
    }
    // Fails while ext is still inverted, so a text without any line of positive width gets no box.
    if (es->box_mode == 2 && ext[0] <= ext[2] && ext[1] <= ext[3])
        add_box(L, ext[0], ext[1], ext[2], ext[3], es->box_pad * D, es->box_round);
    if (bounds)
        grow(bounds, ext[0], ext[1], ext[2], ext[3]);
}
