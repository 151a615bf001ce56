// Title designs rows 15 to 29: "Chapter", "Index", "Location", "Dispatch",
// "Silk", "Maison", "Ink Note", "Street Label", "Tape Stack", "Data Burst",
// "Slice Shift", "Quiet", "Swiss Grid", "Halation" and "Collab".
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tq_dz.h"

namespace {

// The lower bound is tested first, and a NaN fails both comparisons, so it comes back unchanged
// rather than clamped.
inline float clampf(float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; }

// Gives dz_data_burst its random seed: a whole frame index, so repeated calls for one frame draw
// the same glitch.
uint32_t frame_no(const DesignContext *c)
{
    // The small offset stops a product that rounding left just under a whole number from falling
    // into the previous frame: 2.99995 becomes 3.00005 and floors to 3 instead of 2.
    double f = floor(c->fps * c->t + 0.0001);
    // The range test comes before the cast because converting an out-of-range double to int32_t is
    // undefined. NaN fails both comparisons and gives 0. Going through int32_t lets a negative
    // frame wrap cleanly, so -1 becomes 0xFFFFFFFF.
    return f > -2e9 && f < 2e9 ? (uint32_t)(int32_t)f : 0u;
}

}  // namespace

// ---------------------------------------------------------------- 15 Chapter

void dz_chapter(DesignContext *c)
{
    // Sets a numeral, a thin vertical line and the title side by side as one centred group, with
    // topLine above the title and bottomLine below it. The numeral comes from metaB, or "I" when
    // that is blank.
    const FontSlot *nf = d_font2(c, 22), *tf = d_font1(c, 30), *kf = d_font2(c, 16);
    const float u = c->unit;
    DzText Nm;
    dz_make(c, &Nm, d_blank(c->s->metaB) ? "I" : c->s->metaB, nf, 0, 0.3f * u * c->fs, 0, 1);
    const float hn = Nm.s;
    const float S = dt_fit(c, c->s->title, tf, 1, 0.28f, 0.52f * c->sw, 0.058f * u, nullptr) * c->fm;
    DzText T;
    dz_make(c, &T, c->s->title, tf, d_caps_style(c), S, 0.28f, 1.25f);
    const float g = 0.055f * u;
    // The group is numeral, gap, line, gap, title, so half of the total is taken off the centre.
    // With g = 50, widths 100 and 400 and scx = 960, the total is 600: Xn = 660, the line stands
    // at 810, the title starts at 860 and ends at 1260, as far from 960 as Xn is.
    const float Xn = c->scx - (2 * g + Nm.w + T.w) / 2, Xr = Xn + Nm.w + g, Xt = Xr + g;
    dz_place(&Nm, 0, Xn, c->scy + 0.42f * Nm.c * hn);
    dz_centre(c, &T, 0, Xt);
    TextAnim a = ta_make(0, c->accent);
    ta_in(&a, DK_QUARTIC, 0, 1, 0.5f, 0.12f, 0);
    ta_out(&a, DK_QUARTIC, 0, 0.8f, 0.3f, 0.4f, 0);
    // Keep this equal to the count given to dz_ladder for the same base id below. The line, the
    // title and the small texts take ids from 4 up, so a larger count would need them renumbered.
    a.spread = 3;
    d_text(c, &Nm.b, 0, &a, nullptr, Xn, Nm.b0);
    LayerLook kn = look_plain(hn, 0.26f);
    kn.glow = 0.2f;
    kn.glow_radius = 0.22f * hn;
    look_warm(&kn);
    dz_region(&kn, &Nm);
    dz_ladder(c, 0, 3, &kn, 0.06f * hn, hn);
    LayerLook k4 = look_plain(S, 0.15f);
    d_cfg(c, 4, &k4, S);
    // Entrance and exit are separate factors of one height, so either can bring the line to zero.
    // It is drawn h / 2 to each side of scy and therefore grows and shrinks about its middle.
    const float h = 4.2f * T.c * S * d_expo(d_E(c, 0.2f, 0.8f)) * (1 - dz_cube(d_X(c, 0, 0.6f)));
    // The width has a floor of 1 so the line does not thin out at small sizes: u = 1080 gives
    // about 1.3, while u = 720 would give 0.86 and is raised to 1.
    d_rect_x(c, 4, 2, Xr, c->scy - h / 2, Xr + fmaxf(0.0012f * u, 1), c->scy + h / 2, 0, c->ink,
             0.7f, 0, 0.3f);
    // Numeral and title differ in height, so the backdrop takes the higher top and the lower
    // bottom of the two.
    d_backdrop(c, Xn, fminf(Nm.capTop, T.capTop), Xt + T.w, fmaxf(Nm.bN, T.bN), 1);
    TextAnim ta = ta_make(5, c->ink);
    ta_in(&ta, DK_MASK_RISE, 0.3f, 1.1f, 0.35f, 0.4f, 0);
    ta_out(&ta, DK_MASK_RISE, 0, 0.7f, 0.3f, 0.4f, 0);
    ta.unit = 1;
    LayerLook k5 = look_plain(S, 0.26f);
    look_steel(&k5, d_sweep(c, 1.2f * (float)c->tin, 1));
    dz_region(&k5, &T);
    d_cfg(c, 5, &k5, S);
    d_text(c, &T.b, 0, &ta, nullptr, Xt, T.b0);
    const float k = 0.013f * u * c->fs;
    d_meta(c, 6, c->s->topLine, kf, 1, 0, k, 0.2f, Xt, T.capTop - 1.6f * k, c->muted, 0.4f, 1, 1);
    // The block is made, drawn and released inside this branch, so a blank bottomLine has nothing
    // to free.
    if (!d_blank(c->s->bottomLine)) {
        const float r = 0.032f * u * c->fs;
        TextBlock bb;
        dt_make(c, &bb, c->s->bottomLine, nf, d_caps_req(c), r, 0, 1);
        TextAnim ba = ta_make(7, c->accent);
        ta_in(&ba, DK_QUARTIC, 0.6f, 1.3f, 0.5f, 0.4f, 0);
        ta_out(&ba, DK_FADE, 0, 0.7f, 0.3f, 0.4f, 0);
        ba.unit = 1;
        LayerLook k7 = look_plain(r, 0.26f);
        k7.glow = 0.2f;
        k7.glow_radius = 0.22f * r;
        // The custom glow colour goes with this flag, so set the flag and the three components
        // together.
        k7.glow_col_on = 1;
        k7.glow_col[0] = 1;
        k7.glow_col[1] = 0.42f;
        k7.glow_col[2] = 0.22f;
        k7.grain = 0.4f;
        d_cfg(c, 7, &k7, r);
        d_text(c, &bb, 0, &ba, nullptr, Xt, T.bN + 1.45f * r);
        dt_free(&bb);
    }
    dz_free(&Nm);
    dz_free(&T);
}

// ---------------------------------------------------------------- 16 Index

void dz_index(DesignContext *c)
{
    // Lays the title over the lower part of a large hollow numeral taken from metaB, or "01" when
    // that is blank. A rule and two small texts sit above the title, and bottomLine goes below it.
    const FontSlot *nf = d_font2(c, 27), *tf = d_font1(c, 29), *bf = d_font2(c, 30),
                   *df = d_font2(c, 16);
    const float u = c->unit;
    DzText Nm;
    dz_make(c, &Nm, d_blank(c->s->metaB) ? "01" : c->s->metaB, nf, 1, 0.62f * u * c->fs, 0, 1);
    const float N = Nm.s, Xn = c->sx0 + 0.05f * c->sw;
    dz_place(&Nm, 0, Xn, c->scy + Nm.c * N / 2);
    TextAnim na = ta_make(0, c->ink);
    na.alpha = 0.5f;
    ta_in(&na, DK_PUNCH, 0, 1.1f, 0.3f, 0.4f, 0);
    ta_out(&na, DK_FADE, 0, 0.8f, 0.3f, 0.4f, 0);
    // The outline scales with the numeral but is held to at least 1.2, so a small numeral keeps a
    // visible stroke.
    LayerLook k0 = look_hollow(fmaxf(0.0075f * N, 1.2f), c->ink);
    d_cfg(c, 0, &k0, N);
    d_text(c, &Nm.b, 0, &na, nullptr, Xn, Nm.b0);
    // The title starts 0.42 of the numeral's width to the right of Xn, yet the fit is measured
    // from Xn. The 0.2 * sw held back covers that shift as long as 0.42 * Nm.w stays below it.
    const float S = dt_fit(c, c->s->title, tf, d_caps_req(c), -0.02f,
                           (c->sx1 - Xn) - 0.2f * c->sw, 0.105f * u, nullptr) *
                    c->fm;
    DzText T;
    dz_make(c, &T, c->s->title, tf, d_caps_req(c), S, -0.02f, 0.95f);
    const float Xt = Xn + 0.42f * Nm.w;
    // Puts the title's last baseline a tenth of the numeral's height above the numeral's own foot.
    // With capTop = 200 and bN = 700 that is 650.
    const float tbN = Nm.bN - 0.1f * (Nm.bN - Nm.capTop);
    // dz_place is given the first baseline, so the extra lines are subtracted to land the last one
    // on tbN. Three lines with T.h = 100 and tbN = 650 start at 450. The test keeps an empty title
    // from moving the other way.
    dz_place(&T, 0, Xt, tbN - (float)(T.n > 1 ? T.n - 1 : 0) * T.h);
    d_backdrop(c, T.x0, T.capTop, T.x1, T.bN, 1.1f);
    TextAnim ta = ta_make(1, c->ink);
    ta_in(&ta, DK_QUARTIC, 0.25f, 1.05f, 0.45f, 0.45f, 0);
    ta_out(&ta, DK_QUARTIC, 0, 0.7f, 0.3f, 0.4f, 0);
    ta.unit = 1;
    ta.spread = 3;
    d_text(c, &T.b, 0, &ta, nullptr, Xt, T.b0);
    LayerLook k = look_plain(S, 0.35f);
    k.shadow_soft = 0.3f * S;
    look_steel(&k, d_sweep(c, 1.1f * (float)c->tin, 1));
    dz_region(&k, &T);
    dz_ladder(c, 1, 3, &k, 0.06f * S, S);
    const float m = 0.0135f * u * c->fs;
    LayerLook k4 = look_plain(m, 0.15f);
    d_cfg(c, 4, &k4, m);
    // The rule keeps its left end at Xt and only its right end travels towards sx1, so a d_G value
    // of 0.5 draws half of the distance.
    const float re = Xt + (c->sx1 - Xt) * d_G(c, 0.4f, 0.7f, 0, 0.6f);
    const float ry = T.capTop - 2.4f * m;
    // Skips the rule until it is at least 1 wide, which also covers a title starting beyond sx1,
    // where re would lie left of Xt.
    if (re - Xt >= 1)
        d_rect_x(c, 4, 3, Xt, ry, re, ry + fmaxf(0.0011f * u, 1), 0, c->ink, 0.6f, 0, 0.08f);
    // Both small texts share one baseline, m above the rule: topLine starts at the title's left
    // edge and metaA is set against sx1.
    d_meta(c, 5, c->s->topLine, df, 1, 0, m, 0.18f, Xt, T.capTop - 3.4f * m, c->ink, 0.35f, 1, 1);
    d_meta(c, 6, c->s->metaA, df, 1, 2, m, 0.18f, c->sx1, T.capTop - 3.4f * m, c->muted, 0.45f,
           1.1f, 1);
    d_kick(c, 7, c->s->bottomLine, bf, 0, 0, 1.25f * m, 0.3f, Xt, T.bN + 3.2f * m, c->ink, 0.55f,
           1.2f, 0);
    dz_free(&Nm);
    dz_free(&T);
}

// ---------------------------------------------------------------- 17 Location

void dz_location(DesignContext *c)
{
    // Builds a lower-left block from the bottom up: data line, metaA, title, then topLine above. A
    // dark rectangle lies behind it and an accent bar runs down its left side.
    const FontSlot *tf = d_font1(c, 29), *kf = d_font2(c, 30), *df = d_font2(c, 16);
    const float u = c->unit;
    DzText T;
    dz_make(c, &T, c->s->title, tf, d_caps_req(c),
            dz_fit(c, c->s->title, tf, d_caps_req(c), -0.01f, 0.55f, 0.085f), -0.01f, 0.95f);
    const float s = T.s, k1 = 0.0185f * u * c->fs, m = 0.0135f * u * c->fs;
    // Each position hangs from the one below it, so the block keeps its foot when the title gains
    // lines. With sy1 = 1000, sh = 1000, m = 15 and k1 = 20, My is 990, Ky is 951 and the title's
    // last baseline is 911.
    const float My = c->sy1 - 0.01f * c->sh, Ky = My - 2.6f * m;
    const float Lx = c->sx0 + 0.035f * c->sw;
    const float last = Ky - 2 * k1;
    dz_place(&T, 0, Lx, last - (float)(T.n > 1 ? T.n - 1 : 0) * T.h);
    LayerLook k0 = look_plain(1, 0);
    k0.keep = 1;
    d_cfg(c, 0, &k0, 1);
    const float black[3] = {0, 0, 0};
    // The dark area is at least 0.3 * sw wide so that a short title still gets enough of it: with
    // sw = 1000 and T.w = 120 it reaches 300 + 80 past Lx. Its opacity is the product of an
    // entrance and an exit term.
    d_rect_x(c, 0, 0, c->sx0 - 0.2f * c->sw, T.capTop - 0.12f * c->sh,
             Lx + fmaxf(0.3f * c->sw, T.w) + 0.08f * c->sw, c->fh + 0.1f * c->sh, 0.08f * u, black,
             0.38f * d_smooth(d_E(c, 0, 0.8f)) * (1 - d_smooth(d_X(c, 0.2f, 0.8f))), 0.16f * u, 1);
    LayerLook kb = look_plain(s, 0.2f);
    d_cfg(c, 1, &kb, s);
    const float bot = My + 0.2f * m;
    // The foot of the bar is fixed and the top moves, so the bar grows upward. With bot = 1000, a
    // full top of 700 and a combined factor of 0.5, top is 850.
    const float top = bot - (bot - (T.capTop - 0.02f * u)) * d_expo(d_E(c, 0, 0.6f)) *
                                (1 - dz_cube(d_X(c, 0.3f, 0.6f)));
    const float bx = Lx - 0.022f * c->sw;
    d_rect(c, 1, bx, top, bx + fmaxf(0.0042f * u, 2), bot, 0, c->accent, 1);
    TextAnim a = ta_make(2, c->ink);
    ta_in(&a, DK_MASK_RISE, 0.1f, 0.85f, 0.35f, 0.4f, 0);
    ta_out(&a, DK_MASK_DROP, 0, 0.6f, 0.3f, 0.4f, 0);
    a.unit = 1;
    a.spread = 2;
    d_text(c, &T.b, 0, &a, nullptr, Lx, T.b0);
    LayerLook k = look_plain(s, 0.26f);
    k.grain = 0.3f;
    dz_region(&k, &T);
    dz_ladder(c, 2, 2, &k, 0.04f * s, s);
    char tc[64], data[1400];
    // The timecode must be written before the snprintf below, which reads tc.
    d_timecode(c, tc, sizeof tc);
    const int hb = !d_blank(c->s->metaB);
    // The gap after metaB is added only when metaB has text, so the line does not open with
    // spaces. A null metaC is replaced by an empty string because passing null for %s is
    // undefined. Text longer than the buffer is cut, not overrun.
    snprintf(data, sizeof data, "%s%s%s   %s", dz_s(c->s->metaB), hb ? "   " : "", tc,
             c->s->metaC ? c->s->metaC : "");
    d_kick(c, 4, c->s->metaA, kf, 0, 0, k1, 0.3f, Lx, Ky, c->ink, 0.35f, 1, 0);
    d_meta(c, 5, data, df, 1, 0, m, 0.06f, Lx, My, c->muted, 0.5f, 1.3f, 1);
    d_meta(c, 6, c->s->topLine, df, 1, 0, m, 0.12f, Lx, T.capTop - 0.035f * u, c->accent, 0.3f,
           0.9f, 1);
    dz_free(&T);
}

// ---------------------------------------------------------------- 18 Dispatch

void dz_dispatch(DesignContext *c)
{
    // Places the title over a rule and a three-column table of labels and values, all starting at
    // x0. topLine goes above the title and bottomLine below the table.
    const FontSlot *tf = d_font1(c, 29), *vf = d_font2(c, 28), *lf = d_font2(c, 16);
    const float u = c->unit, A0 = 0.095f * u;
    const float s =
        dt_fit(c, c->s->title, tf, d_caps_req(c), -0.015f, 0.8f * c->sw, A0, nullptr) * c->fm;
    DzText T;
    dz_make(c, &T, c->s->title, tf, d_caps_req(c), s, -0.015f, 0.95f);
    // The table follows the title's width between two limits. With sw = 1000, a title of 400 gives
    // 620, one of 700 gives 700 and one of 900 gives 860.
    const float Wc = fminf(fmaxf(T.w, 0.62f * c->sw), 0.86f * c->sw);
    const float vs = 0.024f * u * c->fs, ls = 0.0115f * u * c->fs, m = 0.0135f * u * c->fs;
    // This sum drives the vertical centring and counts the title, the gap and the table. topLine
    // and bottomLine are left out, so showing or hiding them does not move the title. The gap uses
    // A0 rather than s, so a long title that was shrunk keeps the same spacing to the table.
    const float height =
        T.c * s + (float)(T.n > 1 ? T.n - 1 : 0) * T.h + 0.55f * A0 + 2.5f * ls + 1.4f * vs;
    const float top = c->scy - height / 2, x0 = c->sx0 + 0.04f * c->sw;
    dz_place(&T, 0, x0, top + 1.2f * T.c * s);
    d_backdrop(c, x0, T.capTop, x0 + Wc, T.bN + 1.6f * A0, 1);
    TextAnim a = ta_make(0, c->ink);
    ta_in(&a, DK_MASK_RISE, 0, 0.8f, 0.3f, 0.4f, 0);
    ta_out(&a, DK_MASK_RISE, 0, 0.7f, 0.3f, 0.4f, 0);
    a.whole = 1;
    a.spread = 2;
    d_text(c, &T.b, 0, &a, nullptr, x0, T.b0);
    LayerLook k = look_plain(s, 0.26f);
    look_steel(&k, d_sweep(c, 1.1f * (float)c->tin, 1));
    look_region(&k, x0, T.capTop - 0.05f * s, x0 + T.w, T.bN + 0.05f * A0);
    dz_ladder(c, 0, 2, &k, 0.04f * A0, s);
    LayerLook k4 = look_plain(s, 0.15f);
    d_cfg(c, 4, &k4, s);
    const float P = d_G(c, 0.3f, 0.7f, 0, 0.6f);
    const float ry = T.bN + 0.42f * A0, q = fmaxf(0.0011f * u, 1);
    d_rect(c, 4, x0, ry, x0 + Wc * P, ry + q, 0, c->ink, 0.65f);
    // Label and value baselines are chained from the rule, so moving ry moves the whole table and
    // bottomLine with it.
    const float cw = Wc / 3, Ly = ry + 2.3f * ls, Vy = Ly + 1.55f * vs;
    const char *labels[3] = {"LOCATION", "DATE", "COORDINATES"};
    const char *vals[3] = {c->s->metaA, c->s->metaB, c->s->metaC};
    // Labels and dividers are drawn whatever the values hold. Labels use ids 5 to 7 and values 8
    // to 10, which leaves 3 for topLine, 4 for the lines and 11 for bottomLine; a fourth column
    // would collide.
    for (int i = 0; i < 3; ++i) {
        // Columns after the first are inset so the text clears its divider. With Wc = 600 each
        // column is 200 wide: the second divider position is x0 + 200 and its text starts at x0 +
        // 212.
        const float xi = x0 + (float)i * cw + (i >= 1 ? 0.06f * cw : 0.0f);
        if (i >= 1)
            d_rect_x(c, 4, 2, x0 + (float)i * cw, ry + q + 0.6f * ls, x0 + (float)i * cw + q,
                     ry + 2.8f * ls + 1.5f * vs, 0, c->ink, 0.45f * P, 0, 0.2f);
        d_meta(c, 5 + i, labels[i], lf, 1, 0, ls, 0.16f, xi, Ly, c->muted, 0.45f + 0.12f * i,
               0.95f + 0.12f * i, 1);
        d_meta(c, 8 + i, vals[i], vf, 0, 0, vs, 0.02f, xi, Vy, c->ink, 0.55f + 0.12f * i,
               1.15f + 0.12f * i, 0);
    }
    d_meta(c, 3, c->s->topLine, lf, 1, 0, m, 0.16f, x0, T.capTop - 1.9f * m, c->accent, 0.3f, 0.9f,
           1);
    d_kick(c, 11, c->s->bottomLine, vf, 0, 0, 1.2f * m, 0.25f, x0, Vy + 3.4f * m, c->muted, 0.8f,
           1.4f, 0);
    dz_free(&T);
}

// ---------------------------------------------------------------- 19 Silk

void dz_silk(DesignContext *c)
{
    // Centres a gold title between two pairs of thin rules, with topLine above the upper pair,
    // bottomLine below the lower pair and metaB at the foot.
    const FontSlot *tf = d_font1(c, 20), *of = d_font2(c, 23);
    const float u = c->unit;
    DzText T;
    dz_title(c, &T, c->s->title, tf, d_caps_req(c), 0.01f, 0.68f, 0.15f, 1);
    const float s = T.s;
    d_backdrop(c, T.x0, T.capTop, T.x1, T.bN, 1);
    TextAnim a = ta_make(0, c->ink);
    ta_in(&a, DK_PUNCH, 0, 1.1f, 0.5f, 0.4f, 2);
    ta_out(&a, DK_FADE, 0, 0.8f, 0.3f, 0.4f, 2);
    a.spread = 3;
    d_text(c, &T.b, 1, &a, nullptr, c->scx, T.b0);
    LayerLook k = look_plain(s, 0.3f);
    k.shadow_soft = 0.2f * s;
    k.glow = 0.16f;
    k.glow_radius = 0.18f * s;
    look_gold(&k, d_sweep(c, (float)c->tin, 1.5f));
    dz_region(&k, &T);
    dz_ladder(c, 0, 3, &k, 0.06f * s, s);
    LayerLook k3 = look_plain(s, 0.15f);
    k3.grain = 0.3f;
    d_cfg(c, 3, &k3, s);
    // Q is half of the rule length, at least 0.35 * sw in total so a short title still gets a
    // proper frame. With sw = 1000 and T.w = 600 it reaches 300 on each side of scx.
    const float Q = fmaxf(0.35f * c->sw, T.w) / 2 * d_G(c, 0.2f, 0.9f, 0, 0.6f);
    const float Z = fmaxf(0.0011f * u, 1);
    const float y1 = T.capTop - 0.42f * s, y2 = T.bN + 0.36f * s;
    if (2 * Q >= 1) {
        // The pairs mirror each other: the first and last entries are the outer rules and carry
        // 0.85, the inner two carry 0.5. Offsets of 3.5 * Z leave a clear gap of 2.5 * Z between
        // the rules of a pair. Keep the three arrays in the same order.
        const float ys[4] = {y1, y1 + 3.5f * Z, y2, y2 + 3.5f * Z};
        const float al[4] = {0.85f, 0.5f, 0.5f, 0.85f}, rp[4] = {0.15f, 0.25f, 0.25f, 0.15f};
        for (int i = 0; i < 4; ++i)
            d_rect_x(c, 3, 3, c->scx - Q, ys[i], c->scx + Q, ys[i] + Z, 0, c->accent, al[i], 0,
                     rp[i]);
    }
    const float kk = 0.0165f * u * c->fs;
    d_kick(c, 4, c->s->topLine, of, 1, 0, kk, 0.62f, c->scx, y1 - 1.5f * kk, c->accent, 0.3f, 1, 0);
    // Measured from the lowest rule, y2 + 3.5 * Z, so the gap below it holds when the rule
    // thickness changes.
    d_kick(c, 5, c->s->bottomLine, of, 1, 0, kk, 0.48f, c->scx, y2 + 3.5f * Z + 2.6f * kk,
           c->accent, 0.55f, 1.25f, 0);
    d_meta(c, 6, c->s->metaB, of, 1, 1, 0.9f * kk, 0.5f, c->scx, c->sy1, c->accent, 0.8f, 1.5f, 0);
    dz_free(&T);
}

// ---------------------------------------------------------------- 20 Maison

void dz_maison(DesignContext *c)
{
    // Sets a widely spaced title with bottomLine as a sheared gold line tucked under its right
    // end, and small texts at the top centre and the two bottom corners.
    const FontSlot *tf = d_font1(c, 23), *sf = d_font2(c, 25), *df = d_font2(c, 30);
    const float u = c->unit;
    DzText T;
    dz_title(c, &T, c->s->title, tf, d_caps_style(c), 0.62f, 0.7f, 0.075f, 1.3f, -0.02f * c->sh);
    const float s = T.s;
    d_backdrop(c, T.x0, T.capTop, T.x1, T.bN, 1);
    TextAnim a = ta_make(0, c->ink);
    ta_in(&a, DK_FADE, 0, 0.9f, 0.6f, 0.4f, 2);
    ta_out(&a, DK_FADE, 0, 0.8f, 0.3f, 0.4f, 2);
    // Only the entrance value scales with energy; the exit value below stays fixed, so energy 0
    // removes this part of the entrance and leaves the exit alone.
    a.ls_in = 0.35f * c->energy;
    a.ls_a = 0;
    a.ls_b = 1.4f;
    a.ls_out = 0.2f;
    a.spread = 3;
    d_text(c, &T.b, 1, &a, nullptr, c->scx, T.b0);
    LayerLook k = look_plain(s, 0.32f);
    k.shadow_soft = 0.35f * s;
    k.glow = 0.2f;
    k.glow_radius = 0.22f * s;
    look_warm(&k);
    dz_region(&k, &T);
    dz_ladder(c, 0, 3, &k, 0.08f * s, s);
    if (!d_blank(c->s->bottomLine)) {
        float F = 0.095f * u * c->fs;
        const float rx = T.x1 - 0.08f * T.w;
        DzText G;
        dz_make(c, &G, c->s->bottomLine, sf, d_caps_req(c), F, 0, 1);
        const float room = rx - c->sx0;
        // A line too wide for the space between sx0 and rx is rebuilt smaller, on the basis that
        // width follows size: room 600 and G.w 800 turn F = 100 into 75. The first G is freed
        // before it is made again, or its memory would leak. The room > 1 test stops a zero or
        // negative size.
        if (G.w > room && room > 1) {
            F *= room / G.w;
            dz_free(&G);
            dz_make(c, &G, c->s->bottomLine, sf, d_caps_req(c), F, 0, 1);
        }
        // No entrance is set on the text itself, because the dz_wipe call on layer 4 reveals it.
        // Removing the wipe would make the line appear at once.
        TextAnim sa = ta_make(4, c->accent);
        ta_out(&sa, DK_FADE, 0, 0.7f, 0.3f, 0.4f, 0);
        sa.shear = 0.08f;
        // F may have been reduced above, so the baseline, shadow, glow and wipe margins that
        // follow are all derived from the final value.
        dz_place(&G, 2, rx, T.bN + 0.78f * F);
        d_text(c, &G.b, 2, &sa, nullptr, rx, G.b0);
        LayerLook k4 = look_plain(F, 0.35f);
        k4.shadow_soft = 0.12f * F;
        k4.glow = 0.16f;
        k4.glow_radius = 0.18f * F;
        look_gold(&k4, d_sweep(c, 1.3f * (float)c->tin, 1.2f));
        dz_region(&k4, &G);
        d_cfg(c, 4, &k4, F);
        dz_wipe(c, 4, dz_inout3(d_E(c, 0.45f, 1.05f)), 0.18f, G.x0 - 0.2f * F, G.x1 + 0.3f * F);
        dz_free(&G);
    }
    const float kk = 0.0135f * u * c->fs;
    d_kick(c, 5, c->s->topLine, df, 1, 1, kk, 0.6f, c->scx, T.capTop - 0.9f * s, c->ink, 0.25f,
           0.9f, 0.05f * c->sw);
    d_meta(c, 6, c->s->metaA, df, 1, 0, kk, 0.5f, c->sx0, c->sy1, c->muted, 0.6f, 1.3f, 0);
    d_meta(c, 7, c->s->metaB, df, 1, 2, kk, 0.5f, c->sx1, c->sy1, c->muted, 0.7f, 1.4f, 0);
    dz_free(&T);
}

// ---------------------------------------------------------------- 21 Ink Note

void dz_ink_note(DesignContext *c)
{
    // Shows a left-aligned title with bottomLine as a sheared note across its lower right,
    // followed by two underline strokes beneath the note.
    const FontSlot *tf = d_font1(c, 29), *nf = d_font2(c, 24), *kf = d_font2(c, 30),
                   *df = d_font2(c, 16);
    const float u = c->unit;
    DzText T;
    dz_make(c, &T, c->s->title, tf, d_caps_req(c),
            dz_fit(c, c->s->title, tf, d_caps_req(c), -0.025f, 0.72f, 0.14f), -0.025f, 0.92f);
    const float s = T.s, Lx = c->sx0 + 0.07f * c->sw;
    dz_centre(c, &T, 0, Lx, -0.03f * c->sh);
    d_backdrop(c, T.x0, T.capTop, T.x1, T.bN, 1);
    TextAnim a = ta_make(0, c->ink);
    ta_in(&a, DK_QUARTIC, 0, 0.9f, 0.45f, 0.5f, 0);
    ta_out(&a, DK_QUARTIC, 0, 0.7f, 0.3f, 0.4f, 0);
    a.unit = 1;
    a.spread = 3;
    d_text(c, &T.b, 0, &a, nullptr, Lx, T.b0);
    LayerLook k = look_plain(s, 0.32f);
    k.shadow_soft = 0.25f * s;
    k.grain = 0.3f;
    dz_region(&k, &T);
    dz_ladder(c, 0, 3, &k, 0.06f * s, s);
    d_kick(c, 3, c->s->topLine, kf, 0, 0, 0.015f * u * c->fs, 0.4f, Lx, T.capTop - 0.3f * s,
           c->ink, 0.25f, 0.9f, 0);
    if (!d_blank(c->s->bottomLine)) {
        const float J = 0.068f * u * c->fs;
        TextBlock nb;
        dt_make(c, &nb, c->s->bottomLine, nf, d_caps_req(c), J, 0, 1);
        const float wn = nb.lay.width;
        // The note lets 35% of its width run past the title's end, but starts no further left than
        // 0.3 of the title. With Lx = 100 and T.w = 1000, a note of 400 starts at 840 and ends at
        // 1240; one of 1200 would start at 320 and is moved to 400.
        const float Sx = fmaxf(Lx + 0.3f * T.w, Lx + T.w - 0.65f * wn), Bn = T.bN + 0.95f * J;
        TextAnim na = ta_make(4, c->accent);
        ta_out(&na, DK_FADE, 0, 0.6f, 0.3f, 0.4f, 0);
        na.shear = 0.06f;
        LayerLook k4 = look_plain(J, 0.3f);
        k4.shadow_soft = 0.15f * J;
        d_cfg(c, 4, &k4, J);
        d_text(c, &nb, 0, &na, nullptr, Sx, Bn);
        // This wipe is the note's entrance, since na has only an exit. Its range is wider than the
        // measured text on both sides, which leaves room for the sheared glyphs.
        dz_wipe(c, 4, dz_inout3(d_E(c, 0.5f, 0.9f)), 0.12f, Sx - 0.1f * J, Sx + wn + 0.2f * J);
        LayerLook k5 = look_plain(J, 0.25f);
        d_cfg(c, 5, &k5, J);
        // The underline's d_E start of 1 comes after the note's 0.5, so it follows the writing.
        // One exit fade, al, serves both strokes.
        const float q = dz_inout3(d_E(c, 1, 0.6f)), al = 1 - dz_cube(d_X(c, 0, 0.5f));
        const float Th = fmaxf(0.07f * J, 2), Ls = wn + 0.15f * J;
        const float xs = Sx - 0.05f * J, ys = Bn + 0.18f * J;
        d_rect(c, 5, xs, ys, xs + Ls * q, ys + Th, Th / 2, c->accent, al);
        // Derives the second stroke from the first so the two cannot drift apart. It stays at zero
        // until q passes about 0.29, is fed 0.3 at q = 0.5 and finishes with q at 1. The clamp
        // keeps the negative early values out of dz_inout3.
        const float q2 = dz_inout3(fminf(fmaxf(1.4f * q - 0.4f, 0), 1));
        // The second stroke starts a quarter of the way along and covers 0.7 of the length, so it
        // ends at 0.95 * Ls, just short of the first, and is 0.8 as thick.
        d_rect(c, 5, xs + 0.25f * Ls, ys + 1.9f * Th, xs + 0.25f * Ls + 0.7f * Ls * q2,
               ys + 2.7f * Th, 0.4f * Th, c->accent, 0.85f * al);
        dt_free(&nb);
    }
    const float dm = 0.013f * u * c->fs;
    d_meta(c, 6, c->s->metaB, df, 1, 2, dm, 0.1f, c->sx1, c->sy0 + dm, c->muted, 0.5f, 1.2f, 1);
    dz_free(&T);
}

// ---------------------------------------------------------------- 22 Street Label

void dz_street(DesignContext *c)
{
    // Puts a large title on the left and a label column on the right: a badge from metaB, up to
    // four short lines and a set of vertical bars, with a rule under the whole width.
    const FontSlot *tf = d_font1(c, 27), *lf = d_font2(c, 16), *bf = d_font2(c, 29);
    const float u = c->unit;
    DzText T;
    dz_make(c, &T, c->s->title, tf, d_caps_style(c),
            dz_fit(c, c->s->title, tf, d_caps_style(c), 0, 0.62f, 0.34f), 0, 0.8f);
    const float s = T.s, Lx = c->sx0 + 0.04f * c->sw;
    dz_centre(c, &T, 0, Lx);
    d_backdrop(c, T.x0, T.capTop, T.x1, T.bN, 1);
    TextAnim a = ta_make(0, c->ink);
    ta_in(&a, DK_MASK_RISE, 0, 0.55f, 0.25f, 0.4f, 0);
    ta_out(&a, DK_MASK_DROP, 0, 0.5f, 0.2f, 0.4f, 0);
    d_text(c, &T.b, 0, &a, nullptr, Lx, T.b0);
    LayerLook k0 = look_plain(s, 0.26f);
    k0.grain = 0.3f;
    dz_region(&k0, &T);
    d_cfg(c, 0, &k0, s);

    const float m = 0.0135f * u * c->fs, Bx = Lx + T.w + 0.035f * c->sw;
    TextBlock bb;
    dt_make(c, &bb, d_blank(c->s->metaB) ? "01" : c->s->metaB, bf, 1, 1.6f * m, 0.04f, 1);
    const float bw = bb.lay.width + 1.6f * m, bh = 2.9f * m;
    const float bcx = Bx + bw / 2, bcy = T.capTop + bh / 2;
    // Without an entrance the badge stands at full scale from the start. With one, dz_back sets
    // the scale and energy its strength.
    const float P = c->design_in ? dz_back(d_E(c, 0.35f, 0.4f), 1.6f * c->energy) : 1.0f;
    const float U = 1 - dz_cube(d_X(c, 0, 0.4f));
    LayerLook k1 = look_plain(m, 0.35f);
    k1.shadow_soft = 0.6f * m;
    k1.keep = 1;
    d_cfg(c, 1, &k1, m);
    LayerLook k2 = look_zero();
    k2.fill = 1;
    k2.keep = 1;
    d_cfg(c, 2, &k2, m);
    // A badge this small is not drawn, which also skips a zero or negative scale that would turn
    // the rectangle inside out.
    if (P > 0.01f) {
        // Scales about the centre: with bw = 100 and P = 0.5 the box reaches 25 to each side of
        // bcx.
        d_rect(c, 1, bcx - bw / 2 * P, bcy - bh / 2 * P, bcx + bw / 2 * P, bcy + bh / 2 * P,
               0.3f * m * P, c->accent, U);
        TextAnim ba = ta_make(2, c->shade);
        // The text is not scaled with the box, so it stays hidden until the box is past half size:
        // P = 0.75 gives 0.5. The clamp absorbs any scale above 1.
        ba.alpha = clampf(2 * P - 1, 0, 1) * U;
        // The text size is 1.6 * m, so 0.8 * m times the cap ratio is half of the capital height,
        // which centres the capitals on bcy.
        d_text(c, &bb, 1, &ba, nullptr, bcx, bcy + 0.8f * dt_cap(&bb) * m);
    }
    dt_free(&bb);

    char first[600];
    // The two escaped bytes are the UTF-8 form of the registered sign. Because they are appended
    // even to the fallback name, the first line has content and the loop below advances y at least
    // once.
    snprintf(first, sizeof first, "%s \xC2\xAE", d_blank(c->s->topLine) ? "NARV" : c->s->topLine);
    const char *lines[4] = {first, c->s->metaA, c->s->metaC, c->s->bottomLine};
    float y = T.capTop + 2.9f * m + 2.6f * m;
    // Blank lines are skipped and the rest close up, since y moves only after a line is drawn.
    // Layer id and delay still follow i, so a given field keeps its own layer whichever others are
    // blank.
    for (int i = 0; i < 4; ++i) {
        if (d_blank(lines[i]))
            continue;
        d_meta(c, 3 + i, lines[i], lf, 1, 0, m, 0.08f, Bx, y, i == 0 ? c->ink : c->muted,
               0.4f + 0.1f * i, 1 + 0.1f * i, 1);
        y += 1.75f * m;
    }

    // The bars end on the title's last baseline unless the label column
    // reaches below their top; then they move down to clear the last line.
    const float bar_top = fmaxf(T.bN - 3.2f * m, y - 1.75f * m + 0.45f * m);
    const float bar_bot = bar_top + 3.2f * m;
    LayerLook k8 = look_plain(m, 0.25f);
    d_cfg(c, 8, &k8, m);
    const float v = fmaxf(0.0012f * u, 1);
    // The bar area stops at sx1 when the title leaves less than 0.16 * u of room.
    const float Rb = Bx + fminf(0.16f * u, c->sx1 - Bx);
    const float end =
        Bx + (Rb - Bx) * d_expo(d_E(c, 0.5f, 0.6f)) * (1 - dz_cube(d_X(c, 0, 0.5f)));
    float x = Bx;
    // The widths depend only on j, so the pattern stays the same in each frame and the entrance
    // merely uncovers more of it as end moves right. The products wrap in unsigned arithmetic,
    // which is well defined. A bar that begins before end is drawn in full, and the cap of 70
    // bounds the work.
    for (uint32_t j = 0; j < 70 && x < end; ++j) {
        const uint32_t av = j * 374761393u;
        const float r0 = tq_hash_unit(av + 0x96D26E46u), r1 = tq_hash_unit(av + 0xE67C44A2u);
        // Widths and gaps are whole multiples of v: r0 = 0.5 gives a bar of 2 * v and r1 = 0.9 a
        // gap of 3 * v.
        const float bwid = (floorf(3 * r0) + 1) * v, gap = (floorf(2.5f * r1) + 1) * v;
        d_rect(c, 8, x, bar_top, x + bwid, bar_bot, 0, c->ink, 0.9f);
        x += bwid + gap;
    }
    if (Rb - Lx >= 1)
        d_rect_x(c, 8, 3, Lx, bar_bot + 1.6f * m, Rb, bar_bot + 1.6f * m + v, 0, c->ink, 0.5f, 0,
                 0.05f);
    dz_free(&T);
}

// ---------------------------------------------------------------- 23 Tape Stack

void dz_tape(DesignContext *c)
{
    // Stacks the words from dz_words as coloured strips that slide in from alternating sides, with
    // topLine above and bottomLine joined to metaB below.
    const FontSlot *wf = d_font1(c, 29), *df = d_font2(c, 16);
    char words[4][256];
    const int n = dz_words(c->s->title, words);
    // Leaving here also avoids an empty stack, and nothing has been allocated yet that would need
    // freeing.
    if (n == 0)
        return;
    float s = 0.085f * c->unit;
    // All strips share the size of the word that needs the smallest one, so the rows match in
    // height. fm is applied once, after the minimum is known.
    for (int j = 0; j < n; ++j)
        s = fminf(s, dt_fit(c, words[j], wf, d_caps_style(c), 0.01f, 0.62f * c->sw,
                            0.085f * c->unit, nullptr));
    s *= c->fm;
    const float cr = wf ? wf->cap_ratio : 0.7f;
    // A row is the capital height plus 0.6 * s of padding and a 0.06 * s gap. With cr = 0.7 and s
    // = 100 that is 136, so three rows take 408 and the stack starts 204 above scy.
    const float Lh = cr * s + 0.6f * s + 0.06f * s, T = c->scy - (float)n * Lh / 2;
    d_backdrop(c, c->scx - 0.3f * c->sw, T, c->scx + 0.3f * c->sw, T + (float)n * Lh, 0.7f);
    for (int j = 0; j < n; ++j) {
        TextBlock b;
        dt_make(c, &b, words[j], wf, d_caps_style(c), s, 0.01f, 1);
        const float D = j % 2 ? 1.0f : -1.0f;
        // Even rows rest left of centre and odd rows right; the first is moved only 0.6 as far as
        // the others.
        const float Mx = c->scx + D * 0.035f * c->sw * (j == 0 ? 0.6f : 1.0f);
        const float Hw = 0.34f * s + b.lay.width / 2;
        const float top = T + (float)j * Lh, bot = top + cr * s + 0.6f * s;
        const float N = d_expo(d_E(c, 0.1f * j, 0.6f)), Q = d_X(c, 0.05f * j, 0.55f);
        // The offset is zero when N is 1 and Q is 0. Rows enter from and leave towards their own
        // side D. Energy shortens only the entrance: with sw = 1000 and energy 0.5 it covers 720,
        // while a full exit covers 900.
        const float slide =
            D * (dz_cube(Q) * 0.9f * c->sw + (0.6f + 0.4f * c->energy) * 0.9f * c->sw * (1 - N));
        // Strip and word colours are chosen by the same test on j, so the ink word sits on accent
        // and the shade word on ink. Change both lines together, or a word may match its strip.
        const float *strip = j % 2 ? c->ink : c->accent;
        const float *word = j % 2 ? c->shade : c->ink;
        LayerLook ks = look_plain(s, 0.38f);
        ks.shadow_soft = 0.18f * s;
        ks.shadow_drop = 0.05f * s;
        ks.grain = 0.5f;
        ks.keep = 1;
        // Each row takes two ids, 2 * j for the strip and the next one for the word. Four rows use
        // 0 to 7, which leaves 9 and 10 free for the small texts.
        d_cfg(c, 2 * j, &ks, s);
        d_rect(c, 2 * j, Mx - Hw + slide, top, Mx + Hw + slide, bot, 0.02f * s, strip, 1);
        TextAnim a = ta_make(2 * j + 1, word);
        // The word gets the same offset as its strip, so the two move as one piece.
        a.dx = slide;
        LayerLook kw = look_zero();
        kw.fill = 1;
        kw.keep = 1;
        d_cfg(c, 2 * j + 1, &kw, s);
        // Half of the 0.6 * s padding goes under the baseline, which leaves the other half above
        // the capitals.
        d_text(c, &b, 1, &a, nullptr, Mx, bot - 0.3f * s);
        dt_free(&b);
    }
    const float m = 0.0135f * c->unit * c->fs;
    char second[1200];
    const int hb = !d_blank(c->s->bottomLine), hm = !d_blank(c->s->metaB);
    snprintf(second, sizeof second, "%s%s%s", dz_s(c->s->bottomLine), hb && hm ? "  /  " : "",
             dz_s(c->s->metaB));
    d_meta(c, 9, c->s->topLine, df, 1, 1, m, 0.1f, c->scx, T - 1.6f * m, c->ink, 0.5f, 1.1f, 1);
    d_meta(c, 10, second, df, 1, 1, m, 0.08f, c->scx, T + (float)n * Lh + 2.2f * m, c->ink, 0.6f,
           1.2f, 1);
}

// ---------------------------------------------------------------- 24 Data Burst

void dz_data_burst(DesignContext *c)
{
    // Draws a title that resolves from scrambled characters, with random sideways jumps and bars,
    // and a progress bar underneath. T, built from the real title, supplies the layout, so
    // positions hold still while the drawn text changes.
    const FontSlot *tf = d_font1(c, 16), *df = d_font2(c, 16), *pf = d_font2(c, 31);
    const float u = c->unit;
    DzText T;
    dz_title(c, &T, c->s->title, tf, d_caps_style(c), 0.02f, 0.74f, 0.095f, 1);
    const float s = T.s;
    d_backdrop(c, T.x0, T.capTop, T.x1, T.bN, 1);
    const float rin = d_E(c, 0, 1), rout = d_X(c, 0, 0.7f);
    // Glitch strength is highest at the start of the entrance and the end of the exit, and zero in
    // between, when rin is 1 and rout is 0.
    const float gl = fmaxf(rout, 1 - rin);
    // The last argument runs slightly past both ends: -0.08 at the start, 1.04 once the entrance
    // is done and -0.16 when the exit completes.
    char *scr = d_scramble(c, c->s->title, 17, 1.12f * rin - 0.08f - 1.2f * rout);
    TextBlock sb;
    dt_make(c, &sb, scr ? scr : "", tf, d_caps_style(c), s, 0.02f, 1);
    // The scrambled string is heap memory owned by this function. It may be null, which the line
    // above replaces with an empty string and free accepts.
    free(scr);
    TextAnim a = ta_make(0, c->ink);
    // The text is fully faded in by rin = 0.25 and gone by rout of about 0.77, before the exit
    // ends.
    a.alpha = (1 - d_smooth(clampf(1.3f * rout, 0, 1))) * d_smooth(clampf(4 * rin, 0, 1));
    const uint32_t F = frame_no(c), z = F * 374761393u;
    // The frame number alone seeds the choice, so a frame looks the same each time it is drawn.
    // Only some frames tear, and none do once gl has fallen to 0.05.
    if (gl > 0.05f && tq_hash_unit(z - 1479218394u) < 0.35f) {
        const float Ub = T.capTop + tq_hash_unit(z - 810953131u) * (T.bN - T.capTop);
        // Splits the text into three bands that meet without overlapping: the torn strip of 0.18 *
        // s, all above it and all below it. Only the strip is shifted, by up to 0.3 * s either
        // way; a hash of 0.75 at s = 100 moves it 15 to the right. The huge limits stand for open
        // ends.
        TextAnim b = a;
        b.band = 1;
        b.band_y0 = Ub;
        b.band_y1 = Ub + 0.18f * s;
        b.dx = (tq_hash_unit(z - 142687868u) - 0.5f) * 0.6f * s;
        d_text(c, &sb, 1, &b, nullptr, c->scx, T.b0);
        b.dx = 0;
        b.band_y0 = -1e9f;
        b.band_y1 = Ub;
        d_text(c, &sb, 1, &b, nullptr, c->scx, T.b0);
        b.band_y0 = Ub + 0.18f * s;
        b.band_y1 = 1e9f;
        d_text(c, &sb, 1, &b, nullptr, c->scx, T.b0);
    } else {
        d_text(c, &sb, 1, &a, nullptr, c->scx, T.b0);
    }
    dt_free(&sb);
    LayerLook k0 = look_plain(s, 0.26f);
    k0.glow = 0.12f;
    k0.glow_radius = 0.15f * s;
    k0.fringe = fmaxf(0.01f * s, 0.012f * s + 0.05f * gl * s);
    k0.grain = 0.25f;
    dz_region(&k0, &T);
    d_cfg(c, 0, &k0, s);

    LayerLook k1 = look_zero();
    k1.fill = 1;
    k1.glow = 0.4f;
    k1.glow_radius = 0.05f * s;
    k1.keep = 1;
    d_cfg(c, 1, &k1, s);
    // Halving the frame index holds each set of bars for two frames: 6 and 7 both give 3. The
    // signed cast comes first so a negative frame divides as a negative number.
    const uint32_t q = (uint32_t)((int32_t)F / 2) * 374761393u;
    // The limit is about 0.14 at rest and 0.69 at full glitch strength, so bars are rare while the
    // title is being read.
    const float thr = (0.25f + gl) * 0.55f;
    for (uint32_t k = 0; k < 3; ++k) {
        const uint32_t ca = q + 0x7FFFFFE9u + k * 668265263u, cb = q - 24u + k * 668265263u;
        if (tq_hash_unit(ca + 2) > thr)
            continue;
        const float w = (0.15f + 0.5f * tq_hash_unit(ca)) * c->sw;
        // The bar's own width is taken off the range first, so it stays within sw of sx0. With sw
        // = 1000 and a width of 400, x lies up to 600 past sx0.
        const float x = c->sx0 + tq_hash_unit(cb) * (c->sw - w);
        const float y = T.capTop - 0.6f * s + tq_hash_unit(cb + 2) * (T.bN - T.capTop + 1.2f * s);
        d_rect(c, 1, x, y, x + w, y + fmaxf(0.002f * u, 1), 0, c->accent, 0.55f);
    }
    const float m = 0.013f * u * c->fs;
    LayerLook k2 = look_plain(m, 0.2f);
    d_cfg(c, 2, &k2, m);
    const float P = d_expo(d_E(c, 0, 1.1f)), l = d_X(c, 0, 0.4f);
    const float y = T.bN + 0.42f * s, hb = fmaxf(0.0035f * u, 2);
    // The faint track is drawn before the fill because both share layer 2 and the same position;
    // both fade with l.
    d_rect(c, 2, T.x0, y, T.x1, y + hb, 0, c->ink, 0.18f * (1 - l));
    d_rect(c, 2, T.x0, y, T.x0 + T.w * P, y + hb, 0, c->accent, 1 - l);
    char sync[32];
    // The number is padded to three places so the text keeps its length as it counts, and %%
    // prints one percent sign. P = 0.5 reads 50.
    snprintf(sync, sizeof sync, "SYNC %3d%%", (int)lroundf(100 * P));
    const float Yd = y + hb + 1.9f * m;
    // Starts empty so that a blank topLine does not leave a bare pair of brackets.
    char kick[600] = "";
    if (!d_blank(c->s->topLine))
        snprintf(kick, sizeof kick, "[%s]", c->s->topLine);
    d_meta(c, 3, sync, df, 1, 2, m, 0.06f, T.x1, Yd, c->muted, 0, 0.2f, 0);
    d_meta(c, 4, c->s->bottomLine, df, 1, 0, m, 0.06f, T.x0, Yd, c->ink, 0.4f, 1.1f, 1);
    d_meta(c, 5, kick, pf, 1, 0, 0.9f * m, 0.05f, T.x0, T.capTop - 0.45f * s, c->accent, 0.2f,
           0.7f, 1);
    d_meta(c, 6, c->s->metaC, df, 1, 2, m, 0.06f, T.x1, T.capTop - 0.45f * s, c->muted, 0.3f, 0.9f,
           1);
    dz_free(&T);
}

// ---------------------------------------------------------------- 25 Slice Shift

void dz_slice(DesignContext *c)
{
    // Cuts the title into five horizontal slices that slide in from alternating sides and join up,
    // with lines lit along the cuts while they move.
    const FontSlot *tf = d_font1(c, 4), *kf = d_font2(c, 30), *df = d_font2(c, 16);
    const float u = c->unit;
    DzText T;
    dz_title(c, &T, c->s->title, tf, d_caps_style(c), -0.01f, 0.76f, 0.15f, 0.95f);
    const float s = T.s;
    d_backdrop(c, T.x0, T.capTop, T.x1, T.bN, 1);
    LayerLook k0 = look_plain(s, 0.26f);
    look_steel(&k0, d_sweep(c, (float)c->tin, 1));
    dz_region(&k0, &T);
    d_cfg(c, 0, &k0, s);
    const float Y0s = T.capTop - 0.2f * s, Y1s = T.bN + 0.25f * s, A = Y1s - Y0s;
    // Travel grows with energy, from 0.275 * sw at 0 to 0.55 * sw at 1.
    const float Dt = (0.5f + 0.5f * c->energy) * 0.55f * c->sw;
    float motion = 0;
    // The same text block is drawn five times, each time limited to one band and with its own
    // shift and delay.
    for (int i = 0; i < 5; ++i) {
        const float g = d_expo(d_E(c, 0.075f * i, 0.65f));
        const float p = dz_cube(d_X(c, 0.06f * i, 0.55f));
        // 4g(1 - g) is 0 at both ends and 1 at g = 0.5, so it measures how much a slice is in
        // motion. The maximum over all slices keeps the cut lines lit until the last one settles.
        motion = fmaxf(motion, 4 * g * (1 - g) + 4 * p * (1 - p));
        TextAnim a = ta_make(0, c->ink);
        a.alpha = (1 - d_smooth(clampf(1.5f * p, 0, 1))) * d_smooth(clampf(3 * g, 0, 1));
        a.band = 1;
        // The outer slices reach 0.5 * s further so that tall marks and descenders are not cut
        // off. The others run 0.5 into the next band, which hides a seam: with Y0s = 100 and A =
        // 500, slice 1 covers 200 to 300.5 and slice 2 starts at 300.
        a.band_y0 = Y0s + (float)i * A / 5 - (i == 0 ? 0.5f * s : 0.0f);
        a.band_y1 = Y0s + (float)(i + 1) * A / 5 + (i == 4 ? 0.5f * s : 0.5f);
        // At rest g is 1 and p is 0, so the shift vanishes and the slices line up again.
        a.dx = (i % 2 ? 1.0f : -1.0f) * (1 - g + p) * Dt;
        d_text(c, &T.b, 1, &a, nullptr, c->scx, T.b0);
    }
    LayerLook k1 = look_zero();
    k1.fill = 1;
    k1.glow = 0.6f;
    k1.glow_radius = 0.05f * s;
    d_cfg(c, 1, &k1, s);
    const float ga = fminf(1, motion) * 0.8f, gh = fmaxf(0.0015f * u, 1);
    // The four lines sit on the inner band edges. The slice count of 5 appears in the loop, the
    // band limits and here, so change them together.
    for (int j = 1; j <= 4; ++j) {
        const float y = Y0s + (float)j * A / 5;
        d_rect(c, 1, T.x0 - 0.1f * s, y, T.x1 + 0.1f * s, y + gh, 0, c->accent, ga);
    }
    const float k = 0.0165f * u * c->fs;
    d_kick(c, 2, c->s->topLine, kf, 1, 1, k, 0.5f, c->scx, T.capTop - 0.45f * s, c->ink, 0.4f, 1,
           0.05f * c->sw);
    d_kick(c, 3, c->s->bottomLine, kf, 1, 0, 1.05f * k, 0.32f, c->scx, Y1s + 0.2f * s + k, c->ink,
           0.6f, 1.2f, 0);
    d_meta(c, 4, c->s->metaB, df, 1, 2, 0.85f * k, 0.08f, c->sx1, c->sy1, c->muted, 0.7f, 1.3f, 1);
    dz_free(&T);
}

// ---------------------------------------------------------------- 26 Quiet

void dz_quiet(DesignContext *c)
{
    // Keeps to a small centred title, a short vertical tick below it and two lines of small text.
    const FontSlot *tf = d_font1(c, 30), *kf = d_font2(c, 16), *bf = d_font2(c, 30);
    DzText T;
    dz_title(c, &T, c->s->title, tf, d_caps_req(c), -0.01f, 0.68f, 0.072f, 1.15f);
    const float s = T.s;
    d_backdrop(c, T.x0, T.capTop, T.x1, T.bN, 1);
    TextAnim a = ta_make(0, c->ink);
    ta_in(&a, DK_QUARTIC, 0, 1.1f, 0.55f, 0.3f, 0);
    ta_out(&a, DK_QUARTIC, 0, 0.9f, 0.4f, 0.4f, 0);
    a.unit = 1;
    a.spread = 4;
    d_text(c, &T.b, 1, &a, nullptr, c->scx, T.b0);
    LayerLook k = look_plain(s, 0.28f);
    k.shadow_soft = 0.4f * s;
    k.grain = 0.3f;
    dz_region(&k, &T);
    dz_ladder(c, 0, 4, &k, 0.16f * s, s);
    LayerLook k6 = look_plain(s, 0.1f);
    d_cfg(c, 6, &k6, s);
    // Half of U goes to each side of scx to keep the tick centred. Its top is fixed and it grows
    // downward: with s = 100 it runs from 42 to 67 below the last baseline, clear of bottomLine's
    // baseline at 95.
    const float U = fmaxf(0.0011f * c->unit, 1), ty = T.bN + 0.42f * s;
    d_rect(c, 6, c->scx - U / 2, ty, c->scx + U / 2, ty + 0.25f * s * d_G(c, 0.6f, 0.8f, 0, 0.6f),
           0, c->ink, 0.55f);
    const float m = 0.012f * c->unit * c->fs;
    d_meta(c, 4, c->s->topLine, kf, 1, 1, m, 0.3f, c->scx, T.capTop - 0.95f * s, c->muted, 0.4f,
           1.1f, 0);
    d_kick(c, 5, c->s->bottomLine, bf, 1, 0, 1.3f * m, 0.18f, c->scx, T.bN + 0.95f * s, c->muted,
           0.7f, 1.4f, 0);
    dz_free(&T);
}

// ---------------------------------------------------------------- 27 Swiss Grid

void dz_swiss(DesignContext *c)
{
    // Divides the space with a vertical line at A: the title on its left, a numeral from metaB and
    // up to four small lines on its right, and small crosses at two corners.
    const FontSlot *tf = d_font1(c, 29), *nf = d_font2(c, 30), *cf = d_font2(c, 16);
    const float u = c->unit;
    const float A = c->sx0 + (c->fw > c->fh ? 0.66f : 0.70f) * c->sw, Xt = c->sx0 + 0.03f * c->sw;
    // The title may use what lies between Xt and A less a margin, which is 0.58 * sw when fw
    // exceeds fh and 0.62 * sw otherwise, before fm is applied.
    const float s = dt_fit(c, c->s->title, tf, d_caps_req(c), -0.03f, (A - Xt) - 0.05f * c->sw,
                           0.15f * u, nullptr) *
                    c->fm;
    DzText T;
    dz_make(c, &T, c->s->title, tf, d_caps_req(c), s, -0.03f, 0.9f);
    dz_centre(c, &T, 0, Xt);
    d_backdrop(c, T.x0, T.capTop, T.x1, T.bN, 1);
    TextAnim a = ta_make(0, c->ink);
    ta_in(&a, DK_MASK_RISE, 0, 0.85f, 0.35f, 0.4f, 0);
    ta_out(&a, DK_MASK_RISE, 0, 0.7f, 0.3f, 0.4f, 0);
    a.whole = 1;
    a.spread = 2;
    d_text(c, &T.b, 0, &a, nullptr, Xt, T.b0);
    LayerLook k = look_plain(s, 0.26f);
    look_steel(&k, d_sweep(c, 1.05f * (float)c->tin, 1.1f));
    dz_region(&k, &T);
    dz_ladder(c, 0, 2, &k, 0.04f * s, s);
    LayerLook k3 = look_plain(s, 0.15f);
    d_cfg(c, 3, &k3, s);
    const float q = fmaxf(0.0011f * u, 1);
    const float Yt = T.capTop - 0.05f * c->sh, Yb = T.bN + 0.05f * c->sh;
    d_rect(c, 3, A, Yt, A + q, Yt + (Yb - Yt) * d_G(c, 0.1f, 0.8f, 0, 0.6f), 0, c->ink, 0.6f);
    const float ca = 0.7f * d_smooth(d_E(c, 0.5f, 0.6f)) * (1 - d_X(c, 0, 0.5f));
    const float r = 0.008f * u;
    // One cross marks the corner above the title, the other sits 2 * r below the foot of the
    // dividing line so that they do not touch.
    const float pts[2][2] = {{Xt, Yt}, {A, Yb + 2 * r}};
    for (const auto &p : pts) {
        d_rect(c, 3, p[0] - r, p[1] - q / 2, p[0] + r, p[1] + q / 2, 0, c->ink, ca);
        d_rect(c, 3, p[0] - q / 2, p[1] - r, p[0] + q / 2, p[1] + r, 0, c->ink, ca);
    }
    const float z = 0.05f * u * c->fs;
    TextBlock nb;
    dt_make(c, &nb, d_blank(c->s->metaB) ? "01" : c->s->metaB, nf, 1, z, -0.02f, 1);
    // The baseline is set one capital height below Yt, so the top of the numeral lines up with the
    // top of the dividing line. dt_cap reads nb, so this must come before dt_free.
    const float nbase = Yt + dt_cap(&nb) * z, nx = A + 0.025f * c->sw;
    TextAnim na = ta_make(4, c->accent);
    ta_in(&na, DK_QUARTIC, 0.3f, 1, 0.5f, 0.4f, 0);
    ta_out(&na, DK_FADE, 0, 0.6f, 0.3f, 0.4f, 0);
    LayerLook k4 = look_plain(z, 0.26f);
    d_cfg(c, 4, &k4, z);
    d_text(c, &nb, 0, &na, nullptr, nx, nbase);
    dt_free(&nb);
    const float m = 0.0125f * u * c->fs;
    const char *col[4] = {c->s->topLine, c->s->metaA, c->s->metaC, c->s->bottomLine};
    float y = nbase + 3 * m;
    // Blank fields are skipped without leaving a gap, while layer id, delay and colour stay tied
    // to the field's index. Only bottomLine, index 3, is drawn in ink.
    for (int i = 0; i < 4; ++i) {
        if (d_blank(col[i]))
            continue;
        d_meta(c, 5 + i, col[i], cf, 1, 0, m, 0.06f, nx, y, i == 3 ? c->ink : c->muted,
               0.45f + 0.1f * i, 1.05f + 0.1f * i, 1);
        y += 2 * m;
    }
    dz_free(&T);
}

// ---------------------------------------------------------------- 28 Halation

void dz_halation(DesignContext *c)
{
    // Draws a glowing title whose light flares on the way in and out, with two small lines tinted
    // towards the glow.
    const FontSlot *tf = d_font1(c, 21), *lf = d_font2(c, 30);
    DzText T;
    dz_title(c, &T, c->s->title, tf, d_caps_style(c), 0.12f, 0.72f, 0.14f, 1);
    const float s = T.s;
    d_backdrop(c, T.x0, T.capTop, T.x1, T.bN, 1);
    // Flare strength takes the stronger of exit and entrance, and settles to 0 in between. With no
    // entrance the second term is 0, so the title does not start with a flare.
    const float Hb =
        fmaxf(dz_cube(d_X(c, 0, 0.9f)), c->design_in ? 1 - d_expo(d_E(c, 0, 1.3f)) : 0.0f);
    TextAnim a = ta_make(0, c->ink);
    ta_in(&a, DK_FADE, 0, 1, 0.5f, 0.4f, 2);
    ta_out(&a, DK_FADE, 0, 0.9f, 0.3f, 0.4f, 2);
    a.spread = 4;
    d_text(c, &T.b, 1, &a, nullptr, c->scx, T.b0);
    LayerLook k = look_plain(s, 0.25f);
    k.shadow_soft = 0.4f * s;
    // Glow runs from 0.3 at rest to 1.9 at full flare, and the radius from 0.28 * s to 0.58 * s.
    k.glow = fmaxf(0.2f, 0.3f + 1.6f * Hb);
    k.glow_radius = fmaxf(0.22f * s, (0.28f + 0.3f * Hb) * s);
    look_warm(&k);
    k.fringe = 0.008f * s;
    dz_region(&k, &T);
    dz_ladder(c, 0, 4, &k, 0.16f * s, s);
    const float glow[3] = {1, 0.42f, 0.22f};
    float warm[3];
    for (int i = 0; i < 3; ++i)
        warm[i] = c->ink[i] + (glow[i] - c->ink[i]) * 0.25f;
    const float kk = 0.015f * c->unit * c->fs;
    d_kick(c, 5, c->s->topLine, lf, 1, 0, kk, 0.55f, c->scx, T.capTop - 0.5f * s, warm, 0.45f, 1.1f,
           0);
    d_kick(c, 6, c->s->bottomLine, lf, 1, 0, 1.05f * kk, 0.4f, c->scx, T.bN + 0.62f * s, warm, 0.6f,
           1.3f, 0);
    dz_free(&T);
}

// ---------------------------------------------------------------- 29 Collab

void dz_collab(DesignContext *c)
{
    // Shows two names one above the other with a multiplication sign between them. The names come
    // from splitting the title at a separator, or from title and bottomLine when there is none.
    const FontSlot *nf = d_font1(c, 7), *xf = d_font2(c, 30), *df = d_font2(c, 16);
    const char *title = c->s->title ? c->s->title : "";
    // List order decides, not position in the title: "A & B x C" splits at " x " into "A & B" and
    // "C". The spaces are part of each separator, so an x inside a word does not split it. The
    // first entry is the multiplication sign in UTF-8.
    static const char *const kSeps[7] = {" \xC3\x97 ", " x ", " X ", " & ", " / ", " feat. ", " ft. "};
    const char *hit = nullptr;
    size_t sl = 0;
    for (const char *sep : kSeps) {
        hit = strstr(title, sep);
        if (hit) {
            sl = strlen(sep);
            break;
        }
    }
    char nameA[512];
    const char *nameB;
    if (hit) {
        size_t l = (size_t)(hit - title);
        // Leaves one byte for the terminator, which memcpy does not add; a first name over 511
        // bytes is cut.
        if (l > sizeof nameA - 1)
            l = sizeof nameA - 1;
        memcpy(nameA, title, l);
        nameA[l] = 0;
        // nameB points into the title and owns nothing, so it must not be freed.
        nameB = hit + sl;
    } else {
        snprintf(nameA, sizeof nameA, "%s", title);
        nameB = c->s->bottomLine;
    }
    const int hasB = !d_blank(nameB);
    const int caps = d_caps_style(c);
    // Both names get the smaller of the two fitted sizes, so neither looks more important than the
    // other.
    float e = dt_fit(c, nameA, nf, caps, 0, 0.62f * c->sw, 0.095f * c->unit, nullptr);
    if (hasB)
        e = fminf(e, dt_fit(c, nameB, nf, caps, 0, 0.62f * c->sw, 0.095f * c->unit, nullptr));
    e *= c->fm;
    DzText A, X;
    dz_make(c, &A, nameA, nf, caps, e, 0, 1);
    const float xs = 1.25f * e;
    dz_make(c, &X, "\xC3\x97", xf, 0, xs, 0, 1);
    const float cc = A.c, cm = X.c, g = 0.42f * e;
    // The height holds two names, the sign and two gaps, and space for the second name is kept
    // even when there is none. With e = 100, cc = 0.7, cm = 0.6 and xs = 125 it is 140 + 75 + 84 =
    // 299.
    const float Ht = 2 * cc * e + cm * xs + 2 * g, T = c->scy - Ht / 2, o = 0.05f * c->sw;
    dz_place(&A, 1, c->scx - o, T + cc * e);
    d_backdrop(c, A.x0 - o, T, A.x1 + 2 * o, T + Ht, 1);
    TextAnim aa = ta_make(0, c->ink);
    ta_in(&aa, DK_SLIDE_L, 0, 0.8f, 0.3f, 1.2f, 1);
    ta_out(&aa, DK_SLIDE_L, 0, 0.6f, 0.3f, 1, 0);
    aa.spread = 2;
    d_text(c, &A.b, 1, &aa, nullptr, c->scx - o, A.b0);
    LayerLook ka = look_plain(e, 0.26f);
    look_steel(&ka, d_sweep(c, (float)c->tin, 1));
    dz_region(&ka, &A);
    dz_ladder(c, 0, 2, &ka, 0.04f * e, e);
    dz_place(&X, 1, c->scx, T + cc * e + g + cm * xs);
    TextAnim xa = ta_make(2, c->accent);
    ta_in(&xa, DK_POP, 0.25f, 0.85f, 0.5f, 0.4f, 0);
    ta_out(&xa, DK_POP, 0, 0.5f, 0.3f, 0.4f, 0);
    LayerLook kx = look_plain(xs, 0.26f);
    kx.glow = 0.15f;
    kx.glow_radius = 0.2f * xs;
    d_cfg(c, 2, &kx, xs);
    d_text(c, &X.b, 1, &xa, nullptr, c->scx, X.b0);
    // This equals T + Ht, the foot of the stack. It is worked out outside the branch because the
    // detail line below needs it with or without a second name.
    const float Bbase = T + 2 * cc * e + 2 * g + cm * xs;
    if (hasB) {
        DzText B;
        dz_make(c, &B, nameB, nf, caps, e, 0, 1);
        dz_place(&B, 1, c->scx + o, Bbase);
        TextAnim ba = ta_make(3, c->ink);
        ta_in(&ba, DK_SLIDE_R, 0.12f, 0.92f, 0.3f, 1.2f, 0);
        ta_out(&ba, DK_SLIDE_R, 0, 0.6f, 0.3f, 1, 0);
        ba.spread = 2;
        d_text(c, &B.b, 1, &ba, nullptr, c->scx + o, B.b0);
        LayerLook kb = look_plain(e, 0.26f);
        look_steel(&kb, d_sweep(c, 1.1f * (float)c->tin, 1));
        dz_region(&kb, &B);
        dz_ladder(c, 3, 2, &kb, 0.04f * e, e);
        dz_free(&B);
    }
    char det[1400];
    // After a split, bottomLine is still unused and joins the detail line, with a dot only when
    // metaB has text too. Without a split it already serves as the second name, so only metaB is
    // shown, or it would appear twice.
    if (hit) {
        const int hb = !d_blank(c->s->bottomLine), hm = !d_blank(c->s->metaB);
        snprintf(det, sizeof det, "%s%s%s", dz_s(c->s->bottomLine),
                 hb && hm ? "  \xC2\xB7  " : "", dz_s(c->s->metaB));
    } else {
        snprintf(det, sizeof det, "%s", dz_s(c->s->metaB));
    }
    const float k = 0.015f * c->unit * c->fs;
    d_kick(c, 5, c->s->topLine, xf, 1, 1, k, 0.55f, c->scx, T - 2.2f * k, c->ink, 0.4f, 1,
           0.05f * c->sw);
    d_meta(c, 6, det, df, 1, 1, 0.9f * k, 0.12f, c->scx, Bbase + 3.2f * k, c->muted, 0.6f, 1.2f, 1);
    // A and X are made on each path and released here; B is freed inside its own branch.
    dz_free(&A);
    dz_free(&X);
}
