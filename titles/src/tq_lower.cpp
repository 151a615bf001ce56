// Lower-third layouts: ten small designs that place a name, a role and a
// detail line with plates, bars and rules above the title-safe bottom.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "tq_core.h"

namespace {

// Draws ten lower-third designs from one shared geometry. Each layout first calls frame, which
// turns the alignment, safe area and timing into an LFrame and draws the backdrop, then measures
// its text, derives positions from the base line B, and issues numbered layers through d_cfg and
// the drawing calls. Nothing is kept between frames: every position and alpha is recomputed from
// li and lo. Text blocks made with dt_make are released with dt_free once their widths and glyphs
// are no longer needed. The table at the end pairs each layout with its colours.
inline float clampf(float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; }
inline float cube(float x) { return x * x * x; }

// What every layout shares: frame, anchor, text alignment, base line.
struct LFrame {
    // w is the nominal width, 0.3 of the safe width, and left its left edge after alignment. B is
    // the base line the rows are stacked from, and U is the unit that text sizes are multiples of.
    float w, anchor, left, B, U;
    int ta;      // text alignment 0 left, 1 centre, 2 right
    float f;     // alignment factor 0, -0.5, -1
    float li;    // t / in, 10 when the entrance is settled
    float lo;    // (t - in - hold) / out, 0 before the exit, 10 when out is 0
    int left_only;  // Style or Left alignment
};

LFrame frame(DesignContext *c)
{
    LFrame F;
    F.U = c->unit;
    F.w = 0.3f * c->sw;
    // Alignment 2 becomes centre and 3 becomes right; every other value falls back to left, which
    // is also what left_only reports.
    F.ta = c->align == 2 ? 1 : c->align == 3 ? 2 : 0;
    F.anchor = F.ta == 1 ? c->scx : F.ta == 2 ? c->sx1 : c->sx0;
    F.left = F.ta == 1 ? F.anchor - F.w / 2 : F.ta == 2 ? F.anchor - F.w : F.anchor;
    F.f = F.ta == 1 ? -0.5f : F.ta == 2 ? -1.0f : 0.0f;
    F.B = c->sy1 - 0.02f * c->sh;
    // The value 10 lies beyond every window used below, so without an entrance all clamped
    // progress is at its end.
    F.li = c->design_in ? d_in_v(c) : 10.0f;
    F.lo = c->design_out && d_exit_t(c) >= 0 ? d_exit_v(c) : 0.0f;
    F.left_only = F.ta == 0;
    d_backdrop(c, F.left, F.B - 0.085f * F.U, F.left + F.w, F.B, 1.15f);
    return F;
}

// Window progress of t / in over (a, b), settled without the entrance.
float win(const LFrame &F, float a, float b) { return clampf((F.li - a) / (b - a), 0, 1); }

// Counts the lines after the first and gives 0 for an empty block, so the result can be multiplied
// by the line height directly.
float lines_of(const TextBlock &b) { return (float)(b.lay.nlines > 1 ? b.lay.nlines - 1 : 0); }

// A bar or rule of length len placed by alignment at a reference span.
void place(int ta, float left, float right, float len, float *x0, float *x1)
{
    // The span fixes only the point of growth: a centred bar opens both ways from the middle, a
    // right-aligned one grows leftward from the right edge. len may exceed the span.
    if (ta == 1) {
        float m = (left + right) / 2;
        *x0 = m - len / 2;
        *x1 = m + len / 2;
    } else if (ta == 2) {
        *x0 = right - len;
        *x1 = right;
    } else {
        *x0 = left;
        *x1 = left + len;
    }
}

// 0 "Slab Tag": accent slab wiping open behind the name.
void dl_slab_tag(DesignContext *c)
{
    LFrame F = frame(c);
    const FontSlot *nf = d_font1(c, 9), *sf = d_font2(c, 16);
    const float m = 0.05f * F.U * c->fm, r = 0.02f * F.U * c->fs;
    TextBlock nb;
    dt_make(c, &nb, c->s->lowerName, nf, d_caps_style(c), m, 0.01f, 1);
    const float W = nb.lay.width, h = nb.lay.line_h, cr = dt_cap(&nb);
    // Shifts the name inward by the slab's side padding, so that the slab's edge, not the text,
    // lands on the anchor: left-aligned, X is anchor + 0.3m and x0 returns to anchor.
    const float p = F.ta == 0 ? 0.3f * m : F.ta == 2 ? -0.3f * m : 0.0f;
    const float X = F.anchor + p + F.f * W;
    // Y is the first baseline; further lines run downward and push the slab's lower edge, and the
    // role under it, down with them.
    const float Y = F.B - 1.45f * r - 0.18f * m - 0.25f * m, last = Y + lines_of(nb) * h;
    const float x0 = X - 0.3f * m, x1 = X + W + 0.3f * m;
    const float y0 = Y - cr * m - 0.24f * m, y1 = last + 0.24f * m;
    const float g = d_expo(clampf(2 * F.li, 0, 1));
    // The exit closes the slab between lo 0.2 and 0.8. At lo = 0.5, e is 0.5 and the left edge has
    // covered an eighth of the width.
    const float e = clampf((F.lo - 0.2f) / 0.6f, 0, 1);
    LayerLook k0 = look_zero();
    k0.fill = 1;
    k0.shadow = 0.35f;
    k0.shadow_soft = 0.2f * m;
    k0.shadow_drop = 0.018f * m;
    d_cfg(c, 0, &k0, m);
    // The entrance moves the right edge and the exit moves the left edge toward it, so the wipe
    // runs left to right both times.
    d_rect(c, 0, x0 + cube(e) * (x1 - x0), y0, x0 + g * (x1 - x0), y1, 0, c->accent, 1);
    LayerLook k1 = look_plain(m, 0);
    k1.keep = 1;
    d_cfg(c, 1, &k1, m);
    TextAnim a = ta_make(1, c->shade);
    ta_in(&a, DK_MASK_RISE, 0.2f, 0.9f, 0.45f, 0.4f, 0);
    ta_out(&a, DK_MASK_RISE, 0, 0.5f, 0.3f, 0.4f, 0);
    d_text(c, &nb, 1, &a, nullptr, X + W / 2, Y);
    dt_free(&nb);
    if (!d_blank(c->s->lowerRole)) {
        char buf[600];
        snprintf(buf, sizeof buf, "[ %s ]", c->s->lowerRole);
        // The role lines up with the slab's edges rather than with the name, and its baseline
        // hangs from y1.
        float rx = F.ta == 0 ? x0 : F.ta == 2 ? x1 : (x0 + x1) / 2;
        d_meta(c, 2, buf, sf, 1, F.ta, r, 0.06f, rx, y1 + 1.5f * r, c->ink, 0.45f, 1.1f, 1);
    }
}

// 1 "Line Snap": vertical accent bar; the name snaps out from behind it.
void dl_line_snap(DesignContext *c)
{
    LFrame F = frame(c);
    const FontSlot *nf = d_font1(c, 15), *sf = d_font2(c, 14);
    const float r = 0.023f * F.U * c->fs, m = 0.048f * F.U * c->fm;
    TextBlock nb;
    dt_make(c, &nb, c->s->lowerName, nf, d_caps_style(c), m, 0, 1);
    const float cr = dt_cap(&nb);
    const float Y = F.B - 1.45f * r - 0.18f * m;
    const float T = fmaxf(2, 0.008f * F.U);
    // Centred: the bar stands left of the centred name and role as it does
    // for the left alignment (at the anchor it would cross their middle).
    float wide = nb.lay.width;
    // Centring needs the wider of name and role before the bar can be placed. This trial block
    // must use the same spacing formula as the role drawn at the end, or the bar would stand off
    // from the text.
    if (F.ta == 1 && !d_blank(c->s->lowerRole)) {
        const float A0 = 0.28f + 0.5f * c->energy;
        TextBlock rb0;
        dt_make(c, &rb0, c->s->lowerRole, sf, d_caps_style(c), r,
                A0 + (0.28f - A0) * d_expo(win(F, 0.4f, 1)), 1);
        wide = fmaxf(wide, rb0.lay.width);
        dt_free(&rb0);
    }
    const float bx0 = F.ta == 2   ? F.anchor - T
                      : F.ta == 1 ? F.anchor - wide / 2 - 0.32f * m - T
                                  : F.anchor,
                bx1 = bx0 + T;
    const float by0 = Y - cr * m - 0.12f * m, by1 = F.B + 0.18f * r;
    const float e = clampf((F.lo - 0.4f) / 0.5f, 0, 1);
    // Entrance and exit multiply, so the bar's half height grows from its middle and shrinks back
    // to it. The exit waits until lo 0.4, while the name returns behind the bar by lo 0.6.
    const float g = d_expo(clampf(F.li / 0.4f, 0, 1)) * (1 - cube(e));
    const float mid = (by0 + by1) / 2, half = (by1 - by0) / 2 * g;
    LayerLook k0 = look_plain(m, 0.3f);
    d_cfg(c, 0, &k0, m);
    d_rect(c, 0, bx0, mid - half, bx1, mid + half, 0, c->accent, 1);
    const float nx = F.ta == 0 ? bx1 + 0.32f * m : F.ta == 2 ? bx0 - 0.32f * m : F.anchor;
    LayerLook k1 = look_plain(m, 0.26f);
    d_cfg(c, 1, &k1, m);
    // A centred name has no side to hide behind, so it rises and fades as ordinary text; so does
    // any name when gather is off.
    if (F.ta == 1 || !c->gather) {
        TextAnim a = ta_make(1, c->ink);
        ta_in(&a, DK_RISE, 0.15f, 0.85f, 0.3f, 0.5f, 0);
        ta_out(&a, DK_FADE, 0, 0.6f, 0.3f, 0.4f, 0);
        d_text(c, &nb, F.ta, &a, nullptr, nx, Y);
    } else if (nb.has) {
        // The glyphs slide out from behind the bar and back.
        const float dir = F.ta == 0 ? -1.0f : 1.0f;
        // The travel covers the name's width plus the 0.32m gap twice. Left-aligned, the far end
        // of the name therefore starts 0.32m behind the clipping edge bx1.
        const float D = 0.64f * m + nb.lay.width;
        // The cap at 0.95 keeps the divisor 1 - sp below at 0.05 or more.
        const float sp = clampf(0.12f * c->stagger, 0, 0.95f);
        // An entrance of nearly zero length counts as finished and, below, an exit of nearly zero
        // length as complete.
        const float P = c->design_in ? (c->tin <= 0.0001 ? 1.0f : win(F, 0.15f, 0.85f)) : 1.0f;
        float Q = 0;
        if (c->design_out && d_exit_t(c) >= 0)
            Q = c->tout <= 0.0001 ? 1.0f : clampf(F.lo / 0.6f, 0, 1);
        const int N = nb.visible;
        // The clip edge lies on the side of the bar facing the text, so glyphs appear and vanish
        // at the bar.
        const float clip_l[4] = {bx1, -1e9f, 1e9f, 1e9f}, clip_r[4] = {-1e9f, -1e9f, bx0, 1e9f};
        int j = 0;
        for (int l = 0; l < nb.lay.nlines; ++l) {
            const TextLine &ln = nb.lay.lines[l];
            const float lx = F.ta == 0 ? nx : nx - ln.width, ly = Y + (float)l * nb.lay.line_h;
            for (int i = ln.first; i < ln.end; ++i) {
                // Glyph numbers of 0 or less draw nothing and must not advance j, since the
                // stagger order is spread over the visible glyphs.
                if (nb.lay.glyph[i] <= 0)
                    continue;
                // The glyph nearest the bar gets 0 and starts first: the first one left-aligned,
                // the last one right-aligned. A single glyph gets 0, which avoids dividing by N -
                // 1 = 0.
                float a = N < 2 ? 0.0f
                          : F.ta == 2 ? (float)(N - 1 - j) / (float)(N - 1)
                                      : (float)j / (float)(N - 1);
                ++j;
                // With sp = 0.12, the glyph at a = 0 is done when P reaches 0.88, while the one at
                // a = 1 starts at 0.12 and finishes at 1.
                float p = clampf((P - sp * a) / (1 - sp), 0, 1);
                float q = clampf((Q - sp * a) / (1 - sp), 0, 1);
                float x = lx + nb.lay.x[i] + dir * D * (1 - d_expo(p)) + dir * D * cube(q);
                d_glyph(c, 1, nb.lay.font[i], nb.lay.glyph[i], F.ta == 0 ? clip_l : clip_r, x, ly,
                        m, 1, 1, 0, c->ink);
            }
        }
    }
    dt_free(&nb);
    if (!d_blank(c->s->lowerRole)) {
        const float A = 0.28f + 0.5f * c->energy;
        // The spacing closes from A to 0.28 while the role fades in; at energy 1 it starts at
        // 0.78.
        const float sp = A + (0.28f - A) * d_expo(win(F, 0.4f, 1));
        TextBlock rb;
        dt_make(c, &rb, c->s->lowerRole, sf, d_caps_style(c), r, sp, 1);
        float col[3];
        for (int i = 0; i < 3; ++i)
            col[i] = c->ink[i] + (0.6f - c->ink[i]) * 0.25f;
        TextAnim a = ta_make(2, col);
        ta_in(&a, DK_FADE, 0.4f, 0.9f, 0.4f, 0.4f, 0);
        ta_out(&a, DK_FADE, 0, 0.5f, 0.3f, 0.4f, 0);
        LayerLook k2 = look_plain(r, 0.26f);
        d_cfg(c, 2, &k2, r);
        d_text(c, &rb, F.ta, &a, nullptr, nx, F.B);
        dt_free(&rb);
    }
}

// 2 "Editorial Italic": italic name over an accent rule drawn out under it.
void dl_editorial(DesignContext *c)
{
    LFrame F = frame(c);
    const FontSlot *nf = d_font1(c, 13), *sf = d_font2(c, 14);
    const float r = 0.017f * F.U * c->fs, m = 0.064f * F.U * c->fm;
    TextBlock nb;
    dt_make(c, &nb, c->s->lowerName, nf, d_caps_req(c), m, 0, 1);
    const float Y = F.B - 2.35f * r - 0.18f * m;
    LayerLook k0 = look_plain(m, 0.26f);
    k0.blur = 0.04f * m * (1 - d_expo(win(F, 0, 0.7f)));
    d_cfg(c, 0, &k0, m);
    TextAnim a = ta_make(0, c->ink);
    ta_in(&a, DK_RISE, 0, 0.9f, 0.5f, 0.35f, 0);
    ta_out(&a, DK_RISE, 0, 0.7f, 0.3f, 0.4f, 0);
    float bd[4];
    // d_text fills bd, and the rule below takes its span from it, so the name has to be drawn
    // before the rule is measured.
    d_text(c, &nb, F.ta, &a, bd, F.anchor, Y);
    const float e = clampf(F.lo / 0.6f, 0, 1);
    const float len = (bd[2] - bd[0]) * d_expo(win(F, 0.3f, 0.9f)) * (1 - cube(e));
    const float ry = Y + 0.26f * m, th = fmaxf(1, 0.0016f * F.U);
    LayerLook k1 = look_plain(m, 0.2f);
    d_cfg(c, 1, &k1, m);
    float x0, x1;
    place(F.ta, bd[0], bd[2], len, &x0, &x1);
    // Without a name there is no rule, but the role below is still placed as if there were one.
    if (nb.has)
        d_rect(c, 1, x0, ry, x1, ry + th, 0, c->accent, 1);
    dt_free(&nb);
    d_meta(c, 2, c->s->lowerRole, sf, 1, F.ta, r, 0.4f, F.anchor, ry + th + 1.7f * r, c->ink, 0.5f,
           1.1f, 0);
}

// 3 "Data Mono": scrambled mono lines after a blinking cursor block.
void dl_data_mono(DesignContext *c)
{
    LFrame F = frame(c);
    const FontSlot *nf = d_font1(c, 16), *sf = d_font2(c, 16);
    const float o = 0.04f * F.U * c->fm, r = 0.02f * F.U * c->fs;
    const float Y = F.B - 2.95f * r - 0.18f * o;
    const float side = 0.42f * o;
    // The cursor block belongs to the left-aligned form only; otherwise nothing is drawn here and
    // the text stays on the anchor.
    if (F.left_only) {
        // The blink follows c->t: full strength for the first 0.6 of each second, then 0.35.
        float b = fmod(c->t, 1.0) < 0.6 ? 1.0f : 0.35f;
        float al = b * clampf(F.li / 0.2f, 0, 1) * (1 - clampf(F.lo / 0.3f, 0, 1));
        LayerLook k0 = look_zero();
        k0.fill = 1;
        k0.glow = 0.4f;
        k0.glow_radius = 0.6f * side;
        d_cfg(c, 0, &k0, o);
        d_rect(c, 0, F.anchor, Y - 0.62f * o, F.anchor + side, Y - 0.62f * o + side, 0, c->accent,
               al);
    }
    // Moves the text by 1.8 block widths, which leaves a gap of 0.8 of a width after the cursor.
    const float nx = F.left_only ? F.anchor + 1.8f * side : F.anchor;
    d_meta(c, 1, c->s->lowerName, nf, 1, F.ta, o, 0, nx, Y, c->ink, 0, 0.8f, 1);
    if (!d_blank(c->s->lowerRole)) {
        char buf[600];
        snprintf(buf, sizeof buf, "// %s", c->s->lowerRole);
        d_meta(c, 2, buf, sf, 1, F.ta, r, 0.04f, nx, F.B - 1.5f * r, c->accent, 0.3f, 1, 1);
    }
    d_meta(c, 3, c->s->metaC, sf, 1, F.ta, 0.8f * r, 0.04f, nx, F.B + 0.1f * r, c->muted, 0.5f,
           1.2f, 1);
}

// 4 "Wide Caps": wide capitals closing their letter spacing over a rule.
void dl_wide_caps(DesignContext *c)
{
    LFrame F = frame(c);
    const FontSlot *nf = d_font1(c, 7), *sf = d_font2(c, 8);
    const float o = 0.044f * F.U * c->fm, r = 0.019f * F.U * c->fs;
    const float Y = F.B - 2.05f * r - 0.18f * o;
    const float A = 0.7f * c->energy + 0.02f;
    const float e = clampf(F.lo / 0.8f, 0, 1);
    // The spacing falls from A to 0.02 and the exit opens it again by up to 0.4. At energy 1 the
    // entrance starts at 0.72. The block is laid out anew for each frame because its width depends
    // on this.
    const float sp = (0.02f - A) * d_expo(clampf(F.li / 0.9f, 0, 1)) + A + 0.4f * cube(e);
    TextBlock nb;
    dt_make(c, &nb, c->s->lowerName, nf, d_caps_style(c), o, sp, 1);
    float O = 0;
    // Measures the name at its final spacing, so the rule keeps a steady place and length while
    // the letters are still closing up.
    dt_fit(c, c->s->lowerName, nf, d_caps_style(c), 0.02f, 1, 1, &O);
    O *= o / 100;  // settled width at spacing 0.02
    LayerLook k0 = look_plain(o, 0.26f);
    k0.blur = 0.04f * o * (1 - d_expo(clampf(2 * F.li, 0, 1)));
    d_cfg(c, 0, &k0, o);
    TextAnim a = ta_make(0, c->ink);
    ta_in(&a, DK_FADE, 0, 0.5f, 0.3f, 0.4f, F.ta == 2 ? 1 : 0);
    ta_out(&a, DK_FADE, 0.2f, 0.9f, 0.3f, 0.4f, 0);
    d_text(c, &nb, F.ta, &a, nullptr, F.anchor, Y);
    dt_free(&nb);
    const float e2 = clampf(F.lo / 0.6f, 0, 1);
    // A short name still gets a rule a quarter of the safe width long; place then lets it extend
    // past the name according to the alignment.
    const float len = fmaxf(0.25f * c->sw, O) * d_expo(win(F, 0.2f, 0.8f)) * (1 - cube(e2));
    const float nl = F.anchor + F.f * O;
    float x0, x1;
    place(F.ta, nl, nl + O, len, &x0, &x1);
    const float ry = Y + 0.28f * o, th = fmaxf(1.2f, 0.0018f * F.U);
    LayerLook k1 = look_plain(o, 0.2f);
    d_cfg(c, 1, &k1, o);
    d_rect(c, 1, x0, ry, x1, ry + th, 0, c->accent, 1);
    d_meta(c, 2, c->s->lowerRole, sf, 1, F.ta, r, 0.4f, F.anchor, ry + th + 1.6f * r, c->ink, 0.45f,
           1.1f, 0);
}

// 5 "Hairline": name, a thin accent hairline, then the role on one line.
void dl_hairline(DesignContext *c)
{
    LFrame F = frame(c);
    const FontSlot *nf = d_font1(c, 29), *sf = d_font2(c, 30);
    const float o = 0.042f * F.U * c->fm, r = 0.019f * F.U * c->fs;
    const float Y = F.B - 0.4f * r;
    const float G = 0.022f * F.U, T = fmaxf(1, 0.0013f * F.U);
    TextBlock nb, rb;
    dt_make(c, &nb, c->s->lowerName, nf, d_caps_req(c), o, -0.01f, 1);
    const int role = !d_blank(c->s->lowerRole);
    const float A = 0.3f * c->energy;
    // The role block is made even when there is no role, so the width arithmetic and the dt_free
    // at the end need no special case.
    dt_make(c, &rb, role ? c->s->lowerRole : "", sf, d_caps_style(c), r, 0.28f, 1);
    const float nw = nb.lay.width, rw = rb.lay.width, cr = dt_cap(&nb);
    float nx, hx;
    if (F.ta == 2) {
        // Works backward from the anchor: the role ends on it, the hairline stands G before the
        // role, and the name ends G before the hairline.
        nx = F.anchor - rw - 2 * G - T - nw;
        hx = F.anchor - rw - G - T;
    } else if (F.ta == 1) {
        // centred: the name, the hairline and the role as one line
        nx = F.anchor - (nw + G + T + (role ? G + rw : 0)) / 2;
        hx = nx + nw + G;
    } else {
        nx = F.anchor;
        hx = F.anchor + nw + G;
    }
    const float e = clampf((F.lo - 0.3f) / 0.6f, 0, 1);
    const float g = d_expo(win(F, 0, 0.6f)) * (1 - cube(e));
    const float hy0 = Y - cr * o - 0.25f * o, hy1 = Y + 0.25f * o, mid = (hy0 + hy1) / 2;
    LayerLook k0 = look_plain(o, 0.2f);
    d_cfg(c, 0, &k0, o);
    // Scaling both halves by g makes the line grow from its middle and shrink back there on exit.
    d_rect(c, 0, hx, mid - (mid - hy0) * g, hx + T, mid + (hy1 - mid) * g, 0, c->accent, 1);
    LayerLook k1 = look_plain(o, 0.32f);
    k1.shadow_soft = 0.3f * o;
    k1.grain = 0.3f;
    look_region(&k1, nx, Y - cr * o - 0.05f * o, nx + nw, Y + lines_of(nb) * nb.lay.line_h + 0.05f * o);
    d_cfg(c, 1, &k1, o);
    TextAnim a = ta_make(1, c->ink);
    ta_in(&a, DK_MASK_RISE, 0.1f, 0.8f, 0.3f, 0.4f, 0);
    ta_out(&a, DK_MASK_DROP, 0, 0.6f, 0.3f, 0.4f, 0);
    a.unit = 1;
    d_text(c, &nb, 0, &a, nullptr, nx, Y);
    if (role) {
        const float rc = dt_cap(&rb);
        // Lines up the middles of the two cap heights: up half the name's capitals from Y, then
        // down half the role's.
        const float ry = Y - cr * o / 2 + rc * r / 2;
        TextAnim b = ta_make(2, c->ink);
        ta_in(&b, DK_FADE, 0.3f, 1, 0.4f, 0.4f, 0);
        ta_out(&b, DK_FADE, 0, 0.5f, 0.3f, 0.4f, 0);
        b.ls_in = A;
        b.ls_a = 0.3f;
        b.ls_b = 1.2f;
        LayerLook k2 = look_plain(r, 0.35f);
        k2.shadow_soft = 0.5f * r;
        d_cfg(c, 2, &k2, r);
        d_text(c, &rb, 0, &b, nullptr, hx + T + G, ry);
    }
    dt_free(&nb);
    dt_free(&rb);
}

// 6 "Glass Plate": dark translucent plate with a glowing accent edge.
void dl_glass(DesignContext *c)
{
    LFrame F = frame(c);
    const FontSlot *nf = d_font1(c, 29), *sf = d_font2(c, 30), *df = d_font2(c, 16);
    const float m = 0.04f * F.U * c->fm, r = 0.0175f * F.U * c->fs;
    TextBlock nb;
    dt_make(c, &nb, c->s->lowerName, nf, d_caps_req(c), m, -0.01f, 1);
    const float cr = dt_cap(&nb);
    // The plate follows the name but never gets narrower than 0.22 of the safe width plus its
    // padding.
    const float L = fmaxf(nb.lay.width, 0.22f * c->sw) + 0.06f * F.U;
    const float pl = F.ta == 0 ? F.anchor - 0.02f * F.U
                   : F.ta == 1 ? F.anchor - L / 2
                               : F.anchor + 0.02f * F.U - L;
    const float pr = pl + L;
    const float pb = F.B + 0.022f * F.U, pt = pb - (0.035f * F.U + 2.6f * r + m);
    const float g = d_expo(win(F, 0, 0.6f));
    const float e = clampf((F.lo - 0.3f) / 0.6f, 0, 1), x = 1 - cube(e);
    LayerLook k0 = look_zero();
    k0.fill = 1;
    k0.keep = 1;
    d_cfg(c, 0, &k0, m);
    const float plate[3] = {0.02f, 0.02f, 0.025f};
    // The plate starts at 60 percent of its length and widens to full. Right-aligned, the right
    // edge stays put and the left one moves; otherwise it is the reverse.
    const float pw = (0.4f * g + 0.6f) * L;
    float x0 = F.ta == 2 ? pr - pw : pl, x1 = F.ta == 2 ? pr : pl + pw;
    // The horizontal ramp runs from 1 at the left end to its amount at the
    // right end; right-aligned, the plate fades toward the left, away from
    // the text: alpha a x 0.15 at the left rising to a at the right.
    const float pa = 0.62f * g * x;
    if (F.ta == 2)
        d_rect_x(c, 0, 1, x0, pt, x1, pb, 0.01f * F.U, plate, pa * 0.15f, 0.012f * F.U,
                 1 / 0.15f);
    else
        d_rect_x(c, 0, 1, x0, pt, x1, pb, 0.01f * F.U, plate, pa, 0.012f * F.U,
                 F.ta == 1 ? 1.0f : 0.15f);
    LayerLook k1 = look_zero();
    k1.fill = 1;
    k1.glow = 0.3f;
    k1.glow_radius = 0.01f * F.U;
    d_cfg(c, 1, &k1, m);
    const float bw = fmaxf(2, 0.004f * F.U);
    const float ex0 = F.ta == 2 ? pr - bw : pl;
    // The edge grows upward from the plate's bottom as g rises, and on exit it fades in place
    // through x.
    d_rect(c, 1, ex0, pb - g * (pb - pt), ex0 + bw, pb, 0, c->accent, x);
    const float base = pt + 0.02f * F.U + cr * m;
    const float nx = F.ta == 0 ? pl + 0.03f * F.U : F.ta == 1 ? F.anchor : pr - 0.03f * F.U;
    float bd[4];
    TextAnim a = ta_make(2, c->ink);
    ta_in(&a, DK_QUARTIC, 0.2f, 0.9f, 0.3f, 0.5f, 0);
    ta_out(&a, DK_FADE, 0, 0.5f, 0.3f, 0.4f, 0);
    a.unit = 1;
    a.spread = 2;
    d_text(c, &nb, F.ta, &a, bd, nx, base);
    // Layers 2 and 3 are configured after the text is drawn because look_region needs the bounds
    // in bd. The second one is the blurred companion of the first.
    for (int i = 0; i < 2; ++i) {
        LayerLook k = look_plain(m, 0.15f);
        look_steel(&k, d_sweep(c, (float)c->tin, 0.9f));
        look_region(&k, bd[0], bd[1] - 0.05f * m, bd[2], bd[3] + 0.05f * m);
        k.blur = i ? 0.05f * m : 0;
        d_cfg(c, 2 + i, &k, m);
    }
    dt_free(&nb);
    d_kick(c, 4, c->s->lowerRole, sf, F.ta, 0, r, 0.26f, nx, base + 2.2f * r, c->ink, 0.35f, 1, 0);
    d_meta(c, 5, c->s->metaC, df, 1, F.ta, 0.72f * r, 0.06f, nx, base + 3.9f * r, c->muted, 0.5f,
           1.2f, 1);
}

// 7 "Signature": large light italic with warm materials and an underline.
void dl_signature(DesignContext *c)
{
    LFrame F = frame(c);
    const FontSlot *nf = d_font1(c, 22), *sf = d_font2(c, 23);
    const float m = 0.068f * F.U * c->fm, r = 0.0165f * F.U * c->fs;
    const float Y = F.B - 2.65f * r - 0.18f * m;
    TextBlock nb;
    dt_make(c, &nb, c->s->lowerName, nf, d_caps_req(c), m, 0, 1);
    TextAnim a = ta_make(0, c->ink);
    ta_in(&a, DK_QUARTIC, 0, 0.9f, 0.5f, 0.25f, 0);
    ta_out(&a, DK_QUARTIC, 0, 0.7f, 0.3f, 0.4f, 0);
    a.spread = 3;
    float bd[4];
    d_text(c, &nb, F.ta, &a, bd, F.anchor, Y);
    for (int i = 0; i < 3; ++i) {
        LayerLook k = look_plain(m, 0.26f);
        k.glow = 0.2f;
        k.glow_radius = 0.22f * m;
        look_warm(&k);
        look_region(&k, bd[0], bd[1] - 0.05f * m, bd[2], bd[3] + 0.05f * m);
        // The three layers get blurs of 0, 0.025m and 0.05m, from sharp to soft.
        k.blur = 0.025f * m * (float)i;
        d_cfg(c, i, &k, m);
    }
    const float e = clampf(F.lo / 0.6f, 0, 1);
    // The underline reaches 80 percent of the name's width, which must be read before the block is
    // freed on the next line.
    const float len = 0.8f * nb.lay.width * d_expo(win(F, 0.3f, 1)) * (1 - cube(e));
    dt_free(&nb);
    float x0, x1;
    place(F.ta, bd[0], bd[2], len, &x0, &x1);
    const float ry = Y + 0.24f * m, th = fmaxf(1, 0.0011f * F.U);
    LayerLook k3 = look_plain(m, 0.15f);
    d_cfg(c, 3, &k3, m);
    d_rect_x(c, 3, 1, x0, ry, x1, ry + th, 0, c->accent, 0.9f, 0, F.ta == 2 ? 1.0f : 0.1f);
    d_kick(c, 4, c->s->lowerRole, sf, F.ta, 0, r, 0.5f, F.anchor, ry + th + 1.9f * r, c->accent,
           0.45f, 1.1f, 0);
}

// 8 "Index Tag": accent badge with a number popping in beside the name.
void dl_index_tag(DesignContext *c)
{
    LFrame F = frame(c);
    const FontSlot *nf = d_font1(c, 29), *sf = d_font2(c, 30), *numf = d_font2(c, 16);
    const float o = 0.038f * F.U * c->fm, r = 0.017f * F.U * c->fs;
    // The badge's side comes from both text sizes, because the name hangs from its top edge and
    // the role stands on its bottom edge.
    const float A = 1.9f * r + o;
    float bl = F.ta == 2 ? F.anchor - A : F.anchor;
    if (F.ta == 1) {
        // centred: the badge and the texts beside it as one group
        TextBlock mb, rb;
        dt_make(c, &mb, c->s->lowerName, nf, d_caps_req(c), o, -0.01f, 1);
        dt_make(c, &rb, d_blank(c->s->lowerRole) ? "" : c->s->lowerRole, sf, 1, r, 0.24f, 1);
        // Half the group's width is taken off the anchor. The 0.016U gap and the text settings
        // have to match those used for drawing further down, or the group is no longer centred.
        bl = F.anchor - (A + 0.016f * F.U + fmaxf(mb.lay.width, rb.lay.width)) / 2;
        dt_free(&mb);
        dt_free(&rb);
    }
    const float br = bl + A;
    const float bb = F.B + 0.005f * F.U, bt = bb - A;
    const float E = c->energy;
    float k = 1;
    if (c->design_in) {
        float b = clampf(2 * F.li, 0, 1) - 1;
        // An ease that overshoots and settles at li = 0.5. At energy 1 and li = 0.25, b is -0.5
        // and k is 1 - 0.3 + 0.35 = 1.05.
        k = 1 + (1.4f * E + 1) * b * b * b + 1.4f * E * b * b;
    }
    const float e = clampf((F.lo - 0.3f) * 2, 0, 1), x = 1 - cube(e);
    const float bcx = (bl + br) / 2, bcy = (bt + bb) / 2;
    LayerLook k0 = look_plain(o, 0.35f);
    k0.shadow_soft = 0.3f * o;
    k0.keep = 1;
    d_cfg(c, 0, &k0, o);
    if (k > 0.01f)
        d_rect(c, 0, bcx - k * A / 2, bcy - k * A / 2, bcx + k * A / 2, bcy + k * A / 2, 0.06f * A,
               c->accent, x);
    TextBlock num;
    const char *ntext = d_blank(c->s->metaB) ? "01" : c->s->metaB;
    const float ns = 0.42f * A;
    dt_make(c, &num, ntext, numf, 1, ns, 0, 1);
    LayerLook k1 = look_zero();
    k1.fill = 1;
    k1.keep = 1;
    d_cfg(c, 1, &k1, ns);
    TextAnim na = ta_make(1, c->shade);
    // The number stays invisible until the badge has half its size, and is fully opaque once k
    // reaches 1.
    na.alpha = clampf(2 * k - 1, 0, 1) * x;
    // The baseline lies half a cap height below the badge's centre, which centres the digits
    // vertically.
    d_text(c, &num, 1, &na, nullptr, bcx, bcy + 0.5f * dt_cap(&num) * ns);
    dt_free(&num);
    TextBlock nb;
    dt_make(c, &nb, c->s->lowerName, nf, d_caps_req(c), o, -0.01f, 1);
    // Centred texts are set flush left here, because they stand to the right of the badge and the
    // group as a whole was centred above.
    const int nal = F.ta == 2 ? 2 : 0;
    const float nx = F.ta == 2 ? bl - 0.016f * F.U : br + 0.016f * F.U;
    TextAnim a = ta_make(2, c->ink);
    ta_in(&a, DK_MASK_RISE, 0.2f, 0.8f, 0.3f, 0.4f, 0);
    ta_out(&a, DK_MASK_DROP, 0, 0.6f, 0.3f, 0.4f, 0);
    a.unit = 1;
    LayerLook k2 = look_plain(o, 0.32f);
    k2.shadow_soft = 0.3f * o;
    d_cfg(c, 2, &k2, o);
    // Adding the cap height puts the tops of the capitals level with the badge's top edge.
    d_text(c, &nb, nal, &a, nullptr, nx, bt + dt_cap(&nb) * o);
    dt_free(&nb);
    d_kick(c, 3, c->s->lowerRole, sf, nal, 0, r, 0.24f, nx, bb, c->ink, 0.35f, 1, 0);
}

// 9 "Field Caption": recording dot, caption above the name, timecode below.
void dl_field_caption(DesignContext *c)
{
    LFrame F = frame(c);
    const FontSlot *nf = d_font1(c, 29), *sf = d_font2(c, 16);
    const float m = 0.034f * F.U * c->fm, r = 0.0145f * F.U * c->fs;
    // Baselines are stacked upward from B: the name sits 1.25r above it and the caption a further
    // 1.25m, less 0.05r, above the name.
    const float nyb = F.B - 1.25f * r, cy = F.B - 1.25f * m - 1.2f * r;
    const float rad = 0.36f * r;
    if (F.left_only) {
        float al = clampf(F.li / 0.2f, 0, 1) * (1 - clampf(F.lo / 0.3f, 0, 1)) *
                   (fmod(c->t, 1.0) < 0.6 ? 1.0f : 0.3f);
        LayerLook k0 = look_zero();
        k0.fill = 1;
        k0.glow = 0.5f;
        k0.glow_radius = rad;
        d_cfg(c, 0, &k0, m);
        // A square of side 2 * rad with corner radius rad comes out as a round dot standing on the
        // caption's baseline.
        d_rect(c, 0, F.anchor, cy - 2 * rad, F.anchor + 2 * rad, cy, rad, c->accent, al);
    }
    const float tx = F.left_only ? F.anchor + 3.2f * rad : F.anchor;
    d_meta(c, 1, c->s->lowerRole, sf, 1, F.ta, r, 0.12f, tx, cy, c->accent, 0.1f, 0.7f, 1);
    TextBlock nb;
    dt_make(c, &nb, c->s->lowerName, nf, d_caps_req(c), m, -0.01f, 1);
    TextAnim a = ta_make(2, c->ink);
    ta_in(&a, DK_MASK_RISE, 0.15f, 0.8f, 0.3f, 0.4f, 0);
    ta_out(&a, DK_MASK_DROP, 0, 0.6f, 0.3f, 0.4f, 0);
    a.unit = 1;
    a.spread = 2;
    d_text(c, &nb, F.ta, &a, nullptr, tx, nyb);
    dt_free(&nb);
    for (int i = 0; i < 2; ++i) {
        LayerLook k = look_plain(m, 0.34f);
        k.shadow_soft = 0.3f * m;
        k.blur = i ? 0.04f * m : 0;
        d_cfg(c, 2 + i, &k, m);
    }
    char tc[64], line[700];
    d_timecode(c, tc, sizeof tc);
    const int has = !d_blank(c->s->metaC);
    // A null metaC is replaced before it reaches %s, and the three separating spaces are added
    // only when it has visible text, so a lone timecode starts flush.
    snprintf(line, sizeof line, "%s%s%s", c->s->metaC ? c->s->metaC : "", has ? "   " : "", tc);
    d_meta(c, 4, line, sf, 1, F.ta, 0.85f * r, 0.05f, tx, F.B + 0.4f * r, c->muted, 0.45f, 1.1f, 1);
}

}  // namespace

// The position in this table is the design's number, and each row takes the colour entry of the
// same index, so reordering one side alone would give layouts the wrong colours.
const DesignRow kLowerD[10] = {
    {dl_slab_tag, &kLowerColours[0]},   {dl_line_snap, &kLowerColours[1]},
    {dl_editorial, &kLowerColours[2]},  {dl_data_mono, &kLowerColours[3]},
    {dl_wide_caps, &kLowerColours[4]},  {dl_hairline, &kLowerColours[5]},
    {dl_glass, &kLowerColours[6]},      {dl_signature, &kLowerColours[7]},
    {dl_index_tag, &kLowerColours[8]},  {dl_field_caption, &kLowerColours[9]},
};
