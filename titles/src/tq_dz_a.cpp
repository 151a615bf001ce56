// Title designs rows 0 to 6 and 8 to 14.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tq_dz.h"

namespace {

// Alignment codes as dz_place and the DzSide rows take them: 0 left, 1 centre, 2 right. The values
// are fixed by that use.
enum { AL = 0, AC = 1, AR = 2 };
// Values for the last argument of ta_in and ta_out, which picks the order in which the letters
// take their turn.
enum { FWD = 0, REV = 1, MID = 2, RND = 3 };

// A look with fill 1, the given glow and a shadow of opacity 0 that still
// has its softness and drop for a size z.
LayerLook look_glow(float z, float glow, float radius)
{
    // The size z still goes to look_plain although the opacity is 0, because the softness and drop
    // are derived from it.
    LayerLook k = look_plain(z, 0);
    k.glow = glow;
    k.glow_radius = radius;
    return k;
}

// "[ %s ]" of a text, or none when it is blank.
char *bracketed(const char *t) { return d_blank(t) ? nullptr : dz_printf("[ %s ]", t); }

}  // namespace

// ---------------------------------------------------------------- 0 Monolith

void dz_monolith(DesignContext *c)
{
    // The title is laid out first, since the underline and the two centred texts are placed from
    // its measures T.w, T.capTop and T.bN. The corner texts and the crosshair hang on the safe
    // area instead and do not move with the title.
    const TitleSettings *S = c->s;
    const float u = c->unit, cx = c->scx;
    const FontSlot *ft = d_font1(c, DZF_TALL_HEAVY);
    const FontSlot *fk = d_font2(c, DZF_DISPLAY_LIGHT);
    const FontSlot *fd = d_font2(c, DZF_CODE);
    const int caps = d_caps_style(c);
    DzText T;
    // Fitted to 80 % of the safe width and 0.4 of the unit. Since y grows downwards, the positive
    // shift sets the block 1 % of the safe height below the centre.
    const float s = dz_title(c, &T, S->title, ft, caps, 0.012f, 0.8f, 0.4f, 0.82f, 0.01f * c->sh);
    dz_backdrop(c, &T);

    TextAnim A = ta_make(0, c->ink);
    ta_in(&A, DK_MASK_RISE, 0, 0.9f, 0.42f, 0.4f, FWD);
    ta_out(&A, DK_MASK_RISE, 0, 0.75f, 0.35f, 0.4f, FWD);
    // Has to agree with the layer count given to dz_ladder below: the letters are spread over
    // layers 0 to 2, whose added blur is 0, 0.025 s and 0.05 s.
    A.spread = 3;
    LayerLook k = look_plain(s, 0.26f);
    look_steel(&k, d_sweep(c, 1.05f * (float)c->tin, 1.2f));
    dz_region(&k, &T);
    dz_ladder(c, 0, 3, &k, 0.05f * s, s);
    d_text(c, &T.b, AC, &A, nullptr, cx, T.b0);

    // Underline.
    LayerLook ku = look_plain(s, 0.15f);
    d_cfg(c, 4, &ku, s);
    // Half the length of the rule, so that it grows from the centre to both sides up to the width
    // of the title.
    const float L = T.w / 2 * d_G(c, 0.35f, 0.7f, 0, 0.6f);
    // At least one pixel thick: a unit of 1080 gives 1.296, while a unit of 720 would give 0.864
    // and is raised to 1.
    const float y1 = T.bN + 0.12f * s, q = fmaxf(0.0012f * u, 1);
    if (2 * L >= 1)
        d_rect_x(c, 4, 3, cx - L, y1, cx + L, y1 + q, 0, c->ink, 0.65f, 0, 0.3f);
    // Lower edge of the rule. The bottom line hangs from it even while the rule is still too short
    // to be drawn.
    const float Y2 = y1 + q;

    // Crosshair at the top-left of the safe area.
    const float m = 0.013f * u * c->fs;
    LayerLook kc = look_plain(m, 0.2f);
    d_cfg(c, 9, &kc, m);
    // Peaks at 0.8 and is the product of the entrance and the exit, so an exit that starts early
    // still fades from the value reached.
    const float a = 0.8f * d_smooth(d_E(c, 0.4f, 0.6f)) * (1 - d_X(c, 0, 0.5f));
    const float X0 = c->sx0, Y0 = c->sy0;
    // Two bars of length m and thickness q that cross at the middle of an m by m square whose
    // corner is the corner of the safe area.
    d_rect(c, 9, X0, Y0 + m / 2 - q / 2, X0 + m, Y0 + m / 2 + q / 2, 0, c->ink, a);
    d_rect(c, 9, X0 + m / 2 - q / 2, Y0, X0 + m / 2 + q / 2, Y0 + m, 0, c->ink, a);

    const float kk = 0.0165f * u * c->fs;
    // Layers 0 to 2 belong to the title, 4 to the underline and 9 to the crosshair, so the side
    // texts take the numbers left between them. A row that reused one of those would replace that
    // layer's look.
    const DzSide sides[] = {
        {3, 1, S->topLine, fk, 0, AC, kk, 0.42f, cx, T.capTop - 0.17f * s, c->ink, 0.3f, 1, 1,
         0.07f * c->sw},
        {5, 1, S->bottomLine, fk, 0, AC, 1.05f * kk, 0.28f, cx, Y2 + 2.1f * kk, c->ink, 0.5f, 1.2f,
         0, 0},
        {6, 0, S->metaA, fd, 1, AL, m, 0.08f, c->sx0, c->sy1, c->muted, 0.6f, 1.3f, 1, 0},
        {7, 0, S->metaC, fd, 1, AR, m, 0.08f, c->sx1, c->sy1, c->muted, 0.7f, 1.4f, 1, 0},
        {8, 0, S->metaB, fd, 1, AR, m, 0.08f, c->sx1, c->sy0 + m, c->muted, 0.5f, 1.2f, 1, 0},
    };
    // The count is written by hand and has to follow the number of rows in the table.
    dz_sides(c, sides, 5);
    dz_free(&T);
}

// ---------------------------------------------------------------- 1 Wide Signal

void dz_wide_signal(DesignContext *c)
{
    // Rule, record dot and detail line share one span of 0.42 of the safe width on both sides of
    // the centre, so a change to that factor has to be made in L, xl and xr together.
    const TitleSettings *S = c->s;
    const float u = c->unit, cx = c->scx;
    const FontSlot *ft = d_font1(c, DZF_WIDE_HEAVY);
    const FontSlot *fk = d_font2(c, DZF_WIDE_LIGHT);
    const FontSlot *fd = d_font2(c, DZF_CODE);
    const FontSlot *fb = d_font2(c, DZF_DISPLAY_LIGHT);
    const int caps = d_caps_style(c);
    DzText T;
    const float s = dz_title(c, &T, S->title, ft, caps, 0, 0.7f, 0.115f, 1);
    dz_backdrop(c, &T);

    TextAnim A = ta_make(0, c->ink);
    ta_in(&A, DK_FADE, 0, 0.5f, 0.35f, 0.4f, MID);
    ta_out(&A, DK_FADE, 0.2f, 0.9f, 0.3f, 0.4f, MID);
    // Scaled by the energy, so this part of the entrance vanishes at energy 0, whereas ls_out
    // keeps its fixed 0.5 on the way out.
    A.ls_in = 0.85f * c->energy;
    A.ls_out = 0.5f;
    A.spread = 3;
    LayerLook k = look_plain(s, 0.26f);
    look_steel(&k, d_sweep(c, 1.1f * (float)c->tin, 1));
    const float xo = d_X(c, 0, 0.8f);
    // Colour fringe in pixels: it starts at 0.07 s, runs down to 0 with the entrance and returns
    // with the cube of the exit. Halfway out the cube is 0.125, which gives 0.0075 s, so the
    // fringe comes mostly at the end.
    k.fringe = (1 - d_expo(d_E(c, 0, 0.9f))) * 0.07f * s + dz_cube(xo) * 0.06f * s;
    dz_region(&k, &T);
    dz_ladder(c, 0, 3, &k, 0.07f * s, s);
    d_text(c, &T.b, AC, &A, nullptr, cx, T.b0);

    // Broad rule.
    LayerLook kr = look_plain(s, 0.12f);
    d_cfg(c, 4, &kr, s);
    // Half the rule, which is 84 % of the safe width when fully open.
    const float L = 0.42f * c->sw * d_G(c, 0.1f, 0.7f, 0, 0.6f);
    const float y1 = T.bN + 0.4f * s, q = fmaxf(0.0012f * u, 1);
    if (2 * L >= 1)
        d_rect_x(c, 4, 3, cx - L, y1, cx + L, y1 + q, 0, c->ink, 0.6f, 0, 0.2f);

    // Detail line: record dot and timecode at the left, metaB at the right.
    const float m = 0.0145f * u * c->fs;
    // Baseline of the detail line: the lower edge of the rule, a gap of 0.022 of the unit, then
    // one text size m so that the letters stay below the gap.
    const float Yd = y1 + q + 0.022f * u + m;
    const float xl = cx - 0.42f * c->sw, xr = cx + 0.42f * c->sw;
    char tc[48], tct[64];
    d_timecode(c, tc, sizeof tc);
    snprintf(tct, sizeof tct, "TC %s", tc);

    LayerLook kd = look_glow(m, 0.6f, 0.5f * m);
    d_cfg(c, 8, &kd, m);
    // A cycle of one second: full for 0.62 s, then a quarter of the strength for the remaining
    // 0.38 s, so the dot dims but does not go out.
    const float blink = fmod(c->t, 1.0) < 0.62 ? 1.0f : 0.25f;
    // Centre of the dot, raised 0.36 m above the baseline, about half the height of a capital.
    const float yd = Yd - 0.36f * m;
    // The corner radius is half the side of 0.6 m, which turns the square into a disc. The
    // timecode starts at 1.2 m, leaving a gap as wide as the dot.
    d_rect(c, 8, xl, yd - 0.3f * m, xl + 0.6f * m, yd + 0.3f * m, 0.3f * m, c->accent,
           d_E(c, 0.3f, 0.2f) * (1 - d_X(c, 0, 0.4f)) * blink);

    // The row with the timecode points at the local buffer tct, so dz_sides has to run before this
    // function returns.
    const DzSide sides[] = {
        {3, 1, S->topLine, fk, 0, AC, 0.019f * u * c->fs, 0.55f, cx, T.capTop - 0.48f * s, c->ink,
         0.35f, 1, 0, 0},
        {5, 0, tct, fd, 1, AL, m, 0.04f, xl + 1.2f * m, Yd, c->muted, 0.3f, 0.9f, 0, 0},
        {6, 0, S->metaB, fd, 1, AR, m, 0.06f, xr, Yd, c->muted, 0.4f, 1, 1, 0},
        {7, 1, S->bottomLine, fb, 0, AC, 1.2f * m, 0.32f, cx, Yd, c->ink, 0.5f, 1.2f, 0, 0},
    };
    dz_sides(c, sides, 4);
    dz_free(&T);
}

// ---------------------------------------------------------------- 2 Hollow Echo

void dz_hollow_echo(DesignContext *c)
{
    // Four outline copies of the title slide out above and below it on layers 0 to 3, and the
    // title itself is drawn on layer 4 from the same block T.
    const TitleSettings *S = c->s;
    const float u = c->unit, cx = c->scx;
    const FontSlot *ft = d_font1(c, DZF_POSTER);
    const FontSlot *fd = d_font2(c, DZF_CODE);
    const FontSlot *fb = d_font2(c, DZF_MODERN);
    const int caps = d_caps_style(c);
    DzText T;
    const float s = dz_title(c, &T, S->title, ft, caps, 0.02f, 0.84f, 0.17f, 0.95f);
    // Outline width shared by the echoes and the title, held at 1.2 pixels or more so that small
    // titles keep a visible line.
    const float r = fmaxf(0.022f * s, 1.2f);

    const float xo = d_X(c, 0, 0.7f);
    // How far the echoes are spread: it rises to 1 with the entrance and falls back to 0 with the
    // exit, so they come out of the title and return into it.
    const float e = d_expo(d_E(c, 0.1f, 0.85f)) * (1 - dz_cube(xo));
    // Step between echoes, 0.8 of the block's height plus a margin. One line with a cap ratio of
    // 0.7 gives 0.8 x (0.1 s + 0.7 s) = 0.64 s. The test on T.n keeps an empty block from counting
    // -1 line gaps.
    const float D = 0.8f * (0.1f * s + T.c * s + (float)(T.n > 1 ? T.n - 1 : 0) * T.h);
    for (int i = 0; i < 4; ++i) {
        LayerLook k = look_hollow(r, c->accent);
        d_cfg(c, i, &k, s);
        // With almost no spread the echoes would lie on the title and thicken its outline, so they
        // are left out, though their layers are configured already. The negated comparison also
        // skips a value that is not a number.
        if (!(e > 0.002f))
            continue;
        TextAnim A = ta_make(i, c->accent);
        A.alpha = i < 2 ? 0.6f : 0.3f;
        ta_in(&A, DK_FADE, 0.05f, 0.5f, 0.2f, 0.4f, MID);
        ta_out(&A, DK_FADE, 0.3f, 0.8f, 0.3f, 0.4f, FWD);
        // Even i goes up and odd i down, with the distance rising in pairs: for i = 0 to 3 the
        // offsets are -D, +D, -2D and +2D at full spread. The outer pair has half the alpha of the
        // inner one.
        A.dy = (i % 2 ? 1.0f : -1.0f) * (float)(i / 2 + 1) * D * e;
        d_text(c, &T.b, AC, &A, nullptr, cx, T.b0);
    }

    TextAnim A = ta_make(4, c->ink);
    ta_in(&A, DK_FADE, 0, 0.3f, 0.4f, 0.4f, MID);
    ta_out(&A, DK_FADE, 0.4f, 1, 0.3f, 0.4f, FWD);
    A.scale_in = 1 + 0.12f * c->energy;
    LayerLook k = look_plain(s, 0.26f);
    k.stroke = r;
    memcpy(k.stroke_col, c->ink, sizeof k.stroke_col);
    // The stroke is present from the start while the fill comes in later and leaves during the
    // exit, so the title begins and ends as an outline.
    k.fill = d_smooth(d_E(c, 0.5f, 0.55f)) * (1 - d_smooth(d_X(c, 0, 0.5f)));
    d_cfg(c, 4, &k, s);
    float bd[4];
    // d_text writes the box of the drawn text into bd, which is why the backdrop follows this
    // call. Designs that use dz_backdrop take the box of the resting block instead and can call it
    // earlier.
    d_text(c, &T.b, AC, &A, bd, cx, T.b0);
    d_backdrop(c, bd[0], bd[1], bd[2], bd[3], 1);

    const float kk = 0.018f * u * c->fs;
    // A new string owned by this function. The table holds just the pointer, so it is freed after
    // dz_sides; a blank top line leaves it null, which free accepts.
    char *kick = bracketed(S->topLine);
    const DzSide sides[] = {
        {5, 0, kick, fd, 1, AC, kk, 0.08f, cx, c->sy0 + kk, c->ink, 0.3f, 1, 1, 0},
        {6, 0, S->bottomLine, fb, 1, AC, 1.25f * kk, 0.3f, cx, c->sy1, c->ink, 0.6f, 1.2f, 0, 0},
        {7, 0, S->metaA, fd, 1, AL, kk, 0.06f, c->sx0, c->sy1, c->muted, 0.6f, 1.3f, 1, 0},
        {8, 0, S->metaB, fd, 1, AR, kk, 0.06f, c->sx1, c->sy1, c->muted, 0.7f, 1.4f, 1, 0},
    };
    dz_sides(c, sides, 4);
    free(kick);
    dz_free(&T);
}

// ---------------------------------------------------------------- 3 Couture

namespace {

// Splits a title at its first line break (a literal backslash-n or a
// newline), else at its first space; the separator is dropped. The first
// part is at most 511 bytes.
void couture_split(const char *title, char first[512], const char **rest)
{
    // An absent title is treated as an empty one. The second part is not copied: rest points into
    // the title itself, or at an empty literal when nothing was cut, so it must not be freed and
    // lasts as long as the title does.
    const char *t = dz_s(title);
    const char *nl = strchr(t, '\n');
    // Searches for the two characters backslash and n, not for a newline, so its separator is two
    // bytes long.
    const char *bs = strstr(t, "\\n");
    const char *cut = nullptr;
    size_t sep = 0;
    // The break that comes first in the text wins, whichever kind it is. The space is tried only
    // if there is no break at all: "Maison Noir Paris" gives "Maison" and "Noir Paris".
    if (nl && (!bs || nl < bs)) {
        cut = nl;
        sep = 1;
    } else if (bs) {
        cut = bs;
        sep = 2;
    } else if ((cut = strchr(t, ' '))) {
        sep = 1;
    }
    // Without a separator the whole title becomes the first part and the second stays empty.
    size_t n = cut ? (size_t)(cut - t) : strlen(t);
    // Leaves one of the 512 bytes for the terminator written below.
    if (n > 511)
        n = 511;
    // Never end the first part inside a UTF-8 sequence.
    while (n > 0 && n < strlen(t) && ((unsigned char)t[n] & 0xC0) == 0x80)
        --n;
    memcpy(first, t, n);
    first[n] = 0;
    *rest = cut ? cut + sep : "";
}

}  // namespace

// Draws the title in two parts: the first large and centred on layers 0 to 2, the rest small,
// widely spaced and set against the first part's right edge on layer 3. The split comes first
// because the size is fitted to the first part alone, and the second part needs the placed first
// block for its position.
void dz_couture(DesignContext *c)
{
    const TitleSettings *S = c->s;
    const float u = c->unit, cx = c->scx;
    const FontSlot *f1 = d_font1(c, DZF_ITALIC_LIGHT);
    const FontSlot *fr = d_font2(c, DZF_DISPLAY_LIGHT);
    const FontSlot *fk = d_font2(c, DZF_ROMAN);
    char first[512];
    const char *rest;
    couture_split(S->title, first, &rest);

    const int creq = d_caps_req(c);
    // Fit and layout get the same spacing of -0.01 and the same caps value; if they differed, the
    // block would no longer have the width it was fitted to.
    const float s = dz_fit(c, first, f1, creq, -0.01f, 0.78f, 0.27f);
    DzText T;
    dz_make(c, &T, first, f1, creq, s, -0.01f, 0.9f);
    // Uses 0.32 of the cap height where dz_centre uses 0.5, so the block sits 0.18 of a cap height
    // above true centre and leaves room for the second part. Further lines move the first baseline
    // up by half a line height per line.
    dz_place(&T, AC, cx,
             c->scy + 0.32f * T.c * s - (float)(T.n > 1 ? T.n - 1 : 0) * T.h / 2);
    dz_backdrop(c, &T);
    TextAnim A = ta_make(0, c->ink);
    ta_in(&A, DK_QUARTIC, 0, 1, 0.55f, 0.22f, FWD);
    ta_out(&A, DK_QUARTIC, 0, 0.8f, 0.4f, 0.4f, FWD);
    A.spread = 3;
    LayerLook k = look_plain(s, 0.26f);
    k.glow = 0.2f;
    k.glow_radius = 0.22f * s;
    look_warm(&k);
    dz_region(&k, &T);
    dz_ladder(c, 0, 3, &k, 0.06f * s, s);
    d_text(c, &T.b, AC, &A, nullptr, cx, T.b0);

    if (!d_blank(rest)) {
        // The smaller of the nominal size and the size that fits half the safe width. The user's
        // factor fs is applied after the fit, so it also scales a size that was limited by the
        // width.
        const float r =
            fminf(0.04f * u, dt_fit(c, rest, fr, 1, 0.55f, 0.5f * c->sw, 0.04f * u, nullptr)) *
            c->fs;
        DzText R;
        dz_make(c, &R, rest, fr, d_caps_style(c), r, 0.55f, 1);
        TextAnim B = ta_make(3, c->ink);
        ta_in(&B, DK_FADE, 0.35f, 0.95f, 0.5f, 0.4f, REV);
        ta_out(&B, DK_FADE, 0, 0.6f, 0.3f, 0.4f, FWD);
        B.ls_in = 0.5f * c->energy;
        B.ls_a = 0.3f;
        B.ls_b = 1.3f;
        LayerLook kr = look_plain(r, 0.35f);
        kr.shadow_soft = 0.5f * r;
        d_cfg(c, 3, &kr, r);
        // Right edge slightly inside that of the title. Adding the cap height R.c x r to the
        // baseline makes 0.14 s the clear gap between the title's last baseline and the tops of
        // these capitals.
        d_text(c, &R.b, AR, &B, nullptr, T.x1 - 0.02f * s, T.bN + 0.14f * s + R.c * r);
        dz_free(&R);
    }

    const float m = 0.0135f * u * c->fs;
    LayerLook kh = look_plain(m, 0.12f);
    d_cfg(c, 5, &kh, m);
    // Half of the safe width to either side of the centre, so the open rule spans the whole safe
    // width.
    const float L = 0.5f * c->sw * d_G(c, 0.4f, 0.8f, 0, 0.6f);
    if (2 * L >= 1) {
        // The lower row of texts has its baseline on the safe edge; 2.1 m above it the rule clears
        // letters of size m.
        const float y = c->sy1 - 2.1f * m;
        d_rect_x(c, 5, 3, cx - L, y, cx + L, y + fmaxf(0.0011f * u, 1), 0, c->ink, 0.5f, 0, 0.06f);
    }

    const DzSide sides[] = {
        {4, 1, S->topLine, fk, 0, AC, 0.018f * u * c->fs, 0.6f, cx, T.capTop - 0.2f * s, c->ink,
         0.3f, 1, 1, 0.1f * c->sw},
        {6, 0, S->metaA, fr, 1, AL, m, 0.32f, c->sx0, c->sy1, c->ink, 0.6f, 1.2f, 0, 0},
        {7, 0, S->bottomLine, fr, 1, AC, m, 0.32f, cx, c->sy1, c->ink, 0.7f, 1.3f, 0, 0},
        {8, 0, S->metaC, fr, 1, AR, m, 0.32f, c->sx1, c->sy1, c->ink, 0.8f, 1.4f, 0, 0},
        {9, 0, S->metaB, fr, 1, AR, m, 0.32f, c->sx1, c->sy0 + m, c->muted, 0.5f, 1.2f, 0, 0},
    };
    dz_sides(c, sides, 5);
    dz_free(&T);
}

// ---------------------------------------------------------------- 4 Flash Cut

void dz_flash_cut(DesignContext *c)
{
    // One value, gl, drives the glitch: the glow, the fringe and the sideways jumps of the bands
    // all follow it, so they flare up together.
    const TitleSettings *S = c->s;
    const float u = c->unit, cx = c->scx;
    const FontSlot *ft = d_font1(c, DZF_HEAVY);
    const FontSlot *fd = d_font2(c, DZF_CODE);
    const FontSlot *fb = d_font2(c, DZF_DISPLAY_LIGHT);
    const int caps = d_caps_style(c);
    DzText T;
    const float s = dz_title(c, &T, S->title, ft, caps, -0.015f, 0.8f, 0.14f, 0.95f);
    dz_backdrop(c, &T);

    // Time since the end of the entrance; negative while the entrance still runs, which keeps g3
    // at 0.
    const double tin = c->t - c->tin;
    const float g1 = c->design_in ? 1 - d_expo(d_E(c, 0, 0.7f)) : 0.0f;
    const float g2 = d_X(c, 0, 0.6f);
    // A short burst of half strength lasting 0.1 in every 1.9. The test for more than 0.3
    // suppresses the one that would start right at 0, so the first falls between 1.9 and 2.0 and
    // the next between 3.8 and 3.9.
    const float g3 = c->design_in && tin > 0.3 && fmod(tin, 1.9) < 0.1 ? 0.5f : 0.0f;
    // The strongest source counts rather than their sum, so overlapping bursts do not add up. At
    // energy 0 the title is drawn whole, without bands.
    const float gl = fmaxf(fmaxf(g1, g2), g3) * c->energy;

    TextAnim A = ta_make(0, c->ink);
    ta_in(&A, DK_FLICKER, 0, 0.6f, 0.5f, 0.4f, RND);
    ta_out(&A, DK_FLICKER, 0, 0.6f, 0.3f, 0.4f, RND);
    A.scale_in = 1 + 0.16f * c->energy;
    LayerLook k = look_plain(s, 0.26f);
    k.glow = 0.5f * gl + 0.08f;
    k.glow_radius = 0.1f * s;
    // A faint fringe of 0.006 s remains between bursts; the second term adds up to 0.07 s at gl =
    // 1.
    k.fringe = 0.006f * s + 0.07f * gl * s;
    k.grain = 0.3f;
    dz_region(&k, &T);
    d_cfg(c, 0, &k, s);
    if (gl > 0.04f) {
        // Six horizontal bands, each shifted by a hash of the frame number.
        double fr = floor(c->t * c->fps + 0.0001);
        // Converting a double outside the range of uint32_t is undefined, so zero, negative and
        // huge frame numbers all become 0. The 0.0001 added above keeps a product such as
        // 2.9999999 from falling back to frame 2.
        uint32_t F = fr > 0 && fr < 4e9 ? (uint32_t)fr : 0;
        // The seed depends on the frame number alone, so a frame rendered again, or out of order,
        // gets the same bands. The unsigned product wraps by design of the hash.
        uint32_t q = F * 668265263u + 0x7FFFFFD7u;
        // The bands together cover a quarter of the size above the capitals and below the last
        // baseline. Parts of letters beyond that would be cut off, as no band holds them.
        const float top = T.capTop - 0.25f * s, Sb = T.bN + 0.25f * s - top;
        for (int i = 1; i <= 6; ++i) {
            float v = dz_hash(q);
            TextAnim B = A;
            // A copy of the full animation with a horizontal slice switched on, so the six slices
            // stay in step with one another.
            B.band = 1;
            B.band_y0 = top + (float)(i - 1) * Sb / 6;
            // Half a pixel of overlap with the next band, which closes the seam between
            // neighbours.
            B.band_y1 = top + (float)i * Sb / 6 + 0.5f;
            // The hash v, from 0 to 1, becomes a shift of up to 0.16 s either way, cut to a fifth
            // when v is at most 0.35. With gl = 1, v = 0.75 gives +0.08 s and v = 0.25 gives
            // -0.016 s, so a few bands jump far and others barely move.
            B.dx = (v - 0.5f) * 2 * gl * 0.16f * s * (v > 0.35f ? 1 : 0.2f);
            d_text(c, &T.b, AC, &B, nullptr, cx, T.b0);
            // Moves on to another hash input for the next band; without it the six would shift
            // together as one block.
            q += 374761393u;
        }
    } else {
        d_text(c, &T.b, AC, &A, nullptr, cx, T.b0);
    }

    // White flash frame at the very start.
    const float Q = 0.16f * (float)c->tin + 0.06f;
    if (c->design_in && c->t < Q) {
        LayerLook kf = look_plain(1, 0);
        kf.keep = 1;
        d_cfg(c, 9, &kf, 1);
        const float white[3] = {1, 1, 1};
        float f = 1 - (float)c->t / Q;
        // Covers the frame with 4 pixels to spare on each side. The square makes the flash drop
        // quickly: at full energy the alpha is 0.45 at the start and 0.1125 halfway through.
        // Energy above 1 does not make it brighter.
        d_rect(c, 9, -4, -4, c->fw + 4, c->fh + 4, 0, white, fminf(c->energy, 1) * f * f * 0.45f);
    }

    const float m = 0.015f * u * c->fs;
    LayerLook kd = look_glow(m, 0.5f, 0.5f * m);
    d_cfg(c, 3, &kd, m);
    const float Zd = c->sy0 + 0.64f * m;
    // On for 0.5 and fully off for 0.3 of a 0.8 cycle.
    const float blink = fmod(c->t, 0.8) < 0.5 ? 1.0f : 0.0f;
    d_rect(c, 3, c->sx0, Zd - 0.66f * m, c->sx0 + 0.66f * m, Zd, 0.33f * m, c->accent,
           blink * d_E(c, 0.2f, 0.1f) * (1 - d_X(c, 0, 0.3f)));

    LayerLook kb = look_plain(s, 0.2f);
    d_cfg(c, 6, &kb, s);
    // The accent bar opens from its centre to 18 % of the title's width; bw is the full width, not
    // the half used by rules in other designs.
    const float bw = 0.18f * T.w * d_G(c, 0.35f, 0.25f, 0, 0.4f);
    const float by = T.bN + 0.3f * s, bh = fmaxf(0.005f * u, 2);
    d_rect(c, 6, cx - bw / 2, by, cx + bw / 2, by + bh, 0, c->accent, 1);

    // The slash appears only if both texts are present, so a single one stands without a stray
    // separator. The new string is freed after dz_sides has used it.
    char *second = dz_printf("%s%s%s", dz_s(S->metaB),
                             !d_blank(S->metaB) && !d_blank(S->metaA) ? "  /  " : "",
                             dz_s(S->metaA));
    const DzSide sides[] = {
        {4, 0, S->topLine, fd, 1, AL, m, 0.08f, c->sx0 + 1.1f * m, c->sy0 + m, c->ink, 0.25f, 0.8f,
         1, 0},
        {5, 0, second, fd, 1, AR, m, 0.06f, c->sx1, c->sy1, c->muted, 0.4f, 1, 1, 0},
        {7, 1, S->bottomLine, fb, 0, AC, 1.25f * m, 0.35f, cx, by + bh + 0.026f * u + m, c->ink,
         0.5f, 1.1f, 0, 0},
    };
    dz_sides(c, sides, 3);
    free(second);
    dz_free(&T);
}

// ---------------------------------------------------------------- 5 Neon Tube

void dz_neon(DesignContext *c)
{
    // The tube is built from two outlines of the same block: a wide glowing one in the ink colour
    // on layer 0 and a thin, nearly white core on layer 1.
    const TitleSettings *S = c->s;
    const float u = c->unit, cx = c->scx;
    const FontSlot *ft = d_font1(c, DZF_TECH);
    const FontSlot *fk = d_font2(c, DZF_WIDE_LIGHT);
    const FontSlot *fb = d_font2(c, DZF_ELEGANT);
    const int caps = d_caps_style(c);
    DzText T;
    const float s = dz_title(c, &T, S->title, ft, caps, 0.05f, 0.8f, 0.15f, 1.05f);
    const float t = (float)c->t;
    // A slow and a fast sine multiplied together, so the brightness stays between 0.86 and 1.0 and
    // trembles more at some moments than at others.
    const float fl = 0.93f + sinf(5.3f * t) * 0.07f * sinf(37 * t);

    TextAnim A = ta_make(0, c->ink);
    ta_in(&A, DK_FLICKER, 0, 1, 0.6f, 0.4f, RND);
    ta_out(&A, DK_FLICKER, 0, 0.7f, 0.3f, 0.4f, RND);
    LayerLook k = look_hollow(fmaxf(0.032f * s, 1.5f), c->ink);
    k.glow = 1.15f * fl;
    k.glow_radius = 0.2f * s;
    d_cfg(c, 0, &k, s);
    float bd[4];
    d_text(c, &T.b, AC, &A, bd, cx, T.b0);
    // Comes after d_text because the box bd is filled there.
    d_backdrop(c, bd[0], bd[1], bd[2], bd[3], 1);

    float core[3];
    for (int i = 0; i < 3; ++i)
        core[i] = c->ink[i] + (1 - c->ink[i]) * 0.8f;
    // Copying the title's animation gives the core the same flicker order and times. With separate
    // settings a letter's core could light while its tube is dark.
    TextAnim B = A;
    B.layer = 1;
    memcpy(B.col, core, sizeof core);
    // About a third of the tube's width, with its own lower limit of 0.8 pixels.
    LayerLook kc = look_hollow(fmaxf(0.011f * s, 0.8f), core);
    kc.glow = 0.35f;
    kc.glow_radius = 0.05f * s;
    d_cfg(c, 1, &kc, s);
    d_text(c, &T.b, AC, &B, nullptr, cx, T.b0);

    if (!d_blank(S->topLine)) {
        const float q = 0.022f * u * c->fs;
        DzText K;
        dz_make(c, &K, S->topLine, fk, caps, q, 0.45f, 1);
        TextAnim ka = ta_make(2, c->accent);
        ta_in(&ka, DK_FLICKER, 0.3f, 1.1f, 0.5f, 0.4f, RND);
        ta_out(&ka, DK_FLICKER, 0, 0.6f, 0.3f, 0.4f, FWD);
        // Uses the same fl as the title, so both glows tremble together.
        LayerLook kk = look_glow(q, 0.9f * fl, 0.35f * q);
        d_cfg(c, 2, &kk, q);
        d_text(c, &K.b, AC, &ka, nullptr, cx, T.capTop - 0.42f * s);
        // The small block belongs to this branch and is released here, separately from T.
        dz_free(&K);
    }
    if (!d_blank(S->bottomLine)) {
        const float r = 0.024f * u * c->fs;
        DzText K;
        dz_make(c, &K, S->bottomLine, fb, caps, r, 0.35f, 1);
        const float col[3] = {0.97f, 0.95f, 0.98f};
        TextAnim ba = ta_make(3, col);
        ta_in(&ba, DK_FADE, 0.6f, 1.3f, 0.5f, 0.4f, MID);
        ta_out(&ba, DK_FADE, 0, 0.7f, 0.3f, 0.4f, FWD);
        LayerLook kb = look_plain(r, 0.26f);
        kb.glow = 0.25f;
        kb.glow_radius = 0.3f * r;
        d_cfg(c, 3, &kb, r);
        // Adding the cap height K.c x r turns 0.45 s into the clear distance from the title's last
        // baseline to the tops of these capitals.
        d_text(c, &K.b, AC, &ba, nullptr, cx, T.bN + 0.45f * s + K.c * r);
        dz_free(&K);
    }
    dz_free(&T);
}

// ---------------------------------------------------------------- 6 Ticker Frame

void dz_ticker(DesignContext *c)
{
    // The two bands slide in from beyond the top and bottom edges on one shared offset, while the
    // title pops in between them on layer 4.
    const TitleSettings *S = c->s;
    const float u = c->unit, cx = c->scx, W = c->fw, H = c->fh;
    const FontSlot *ft = d_font1(c, DZF_WIDE_HEAVY);
    const FontSlot *ftop = d_font2(c, DZF_MODERN_BOLD);
    const FontSlot *fbot = d_font2(c, DZF_WIDE_LIGHT);
    const FontSlot *fd = d_font2(c, DZF_MODERN);
    const float k = 0.026f * u * c->fs, mb = 2.1f * k;
    // 1 means a band is off the frame, 0 means at rest. It falls from 1 with the entrance and
    // rises again with the cube of the exit.
    const float o = 1 - d_expo(d_E(c, 0, 0.55f)) + dz_cube(d_X(c, 0.2f, 0.6f));

    // Centre of the top band. At o = 0 its upper edge lies on the safe edge; at o = 1 the centre
    // is at -0.7 mb, so the lower edge at -0.2 mb is above the frame.
    const float Yt = c->sy0 + mb / 2 - (c->sy0 + 1.2f * mb) * o;
    LayerLook k0 = look_plain(k, 0.3f);
    k0.shadow_soft = 0.3f * k;
    d_cfg(c, 0, &k0, k);
    d_rect(c, 0, -10, Yt - mb / 2, W + 10, Yt + mb / 2, 0, c->accent, 1);

    LayerLook k1 = look_plain(k, 0);
    k1.keep = 1;
    d_cfg(c, 1, &k1, k);
    // The string ends with a separator so that a repeat can follow on evenly. If no memory is
    // available the band is shown without text.
    if (char *top = dz_printf("%s  \xE2\x80\xA2  %s  \xE2\x80\xA2  %s  \xE2\x80\xA2  ",
                              dz_s(S->topLine), dz_s(S->metaA), dz_s(S->metaB))) {
        // The baseline lies 0.36 k below the band's centre, which puts capitals roughly in its
        // middle. The speed is a share of the frame width, so the pace looks the same at any
        // resolution.
        d_ticker(c, 1, top, ftop, k, 0.08f, Yt + 0.36f * k, 0.06f * W, c->shade, 1);
        free(top);
    }

    // Mirror of the top band: at o = 1 the centre is at H + 0.7 mb, so the upper edge is 0.2 mb
    // below the frame.
    const float Yb = c->sy1 - mb / 2 + (H - c->sy1 + 1.2f * mb) * o;
    LayerLook k2 = look_plain(k, 0.2f);
    d_cfg(c, 2, &k2, k);
    const float q = fmaxf(0.0016f * u, 1.2f);
    // Both lines lie inside the band: this one runs down from its upper edge, the next one up from
    // its lower edge.
    d_rect(c, 2, -10, Yb - mb / 2, W + 10, Yb - mb / 2 + q, 0, c->ink, 0.7f);
    d_rect(c, 2, -10, Yb + mb / 2 - q, W + 10, Yb + mb / 2, 0, c->ink, 0.7f);

    LayerLook k3 = look_plain(k, 0.26f);
    d_cfg(c, 3, &k3, k);
    // metaC takes the place of a blank bottom line in the band.
    const char *second = d_blank(S->bottomLine) ? S->metaC : S->bottomLine;
    if (char *bot = dz_printf("%s  \xE2\x80\x94  %s  \xE2\x80\x94  ", dz_s(S->title), dz_s(second))) {
        // The negative speed makes the lower text run against the upper one, at three quarters of
        // its pace.
        d_ticker(c, 3, bot, fbot, 0.95f * k, 0.2f, Yb + 0.34f * k, -0.045f * W, c->ink, 0.95f);
        free(bot);
    }

    const int caps = d_caps_style(c);
    DzText T;
    const float s = dz_title(c, &T, S->title, ft, caps, 0, 0.78f, 0.13f, 1);
    TextAnim A = ta_make(4, c->ink);
    ta_in(&A, DK_POP, 0.15f, 1, 0.55f, 0.4f, FWD);
    ta_out(&A, DK_POP, 0, 0.6f, 0.4f, 0.4f, REV);
    LayerLook k4 = look_plain(s, 0.26f);
    d_cfg(c, 4, &k4, s);
    float bd[4];
    d_text(c, &T.b, AC, &A, bd, cx, T.b0);
    d_backdrop(c, bd[0], bd[1], bd[2], bd[3], 1);

    d_meta(c, 5, S->metaC, fd, 1, AC, 0.02f * u * c->fs, 0.3f, cx, T.bN + 0.42f * s, c->ink, 0.55f,
           1.1f, 0);
    dz_free(&T);
}

// ---------------------------------------------------------------- 8 Split Stack


void dz_split_stack(DesignContext *c)
{
    const TitleSettings *S = c->s;
    const float u = c->unit;
    char lines[4][256];
    // The strips are at most four, which matches the layers reserved here: 0 to 3 for the words
    // and 5 to 8 for their numbers, with 9 for the bar and 10 to 12 for the side texts.
    const int f = dz_words(S->title, lines);
    // A title without words draws nothing, side texts included. It also keeps the starting size of
    // 1e30 below from being used.
    if (f == 0)
        return;
    const FontSlot *fw = d_font1(c, DZF_POSTER);
    const FontSlot *fd = d_font2(c, DZF_CODE);
    const FontSlot *fb = d_font2(c, DZF_MODERN);
    const int caps = d_caps_style(c);
    const float L = c->sx0 + 0.1f * c->sw;
    // The smallest fit of all strips becomes the common size, so the widest word decides and the
    // others stay within the space to the right of L.
    float s = 1e30f;
    for (int i = 0; i < f; ++i)
        s = fminf(s, dt_fit(c, lines[i], fw, caps, 0, c->sx1 - L, 0.14f * u, nullptr));
    // dz_fit would apply this main size factor itself; with dt_fit it is applied once, after the
    // minimum is known.
    s *= c->fm;
    const float cr = fw ? fw->cap_ratio : 0.7f;
    // Top of the capitals in the first strip. Baselines are s apart, so the stack is (f - 1) s
    // plus one cap height tall: three strips at a cap ratio of 0.7 make 2.7 s, and T lies 1.35 s
    // above the centre.
    const float T = c->scy - ((float)(f - 1) * s + cr * s) / 2;
    const float B0 = T + cr * s, Blast = B0 + (float)(f - 1) * s;

    LayerLook kb = look_plain(s, 0.2f);
    d_cfg(c, 9, &kb, s);
    const float g = d_expo(d_E(c, 0, 0.7f)) * (1 - dz_cube(d_X(c, 0.1f, 0.7f)));
    const float bx = c->sx0 + 0.035f * c->sw;
    // The upper end stays fixed while g stretches the bar downwards; at g = 1 it ends 0.1 s below
    // the last baseline, matching the 0.1 s above the first capitals.
    d_rect(c, 9, bx, T - 0.1f * s, bx + fmaxf(0.006f * u, 2), T - 0.1f * s + (Blast + 0.2f * s - T) * g,
           0, c->accent, 1);

    const float n = 0.016f * u * c->fs;
    for (int i = 0; i < f; ++i) {
        DzText W;
        dz_make(c, &W, lines[i], fw, caps, s, 0, 1);
        // Alternate strips enter from opposite sides, and each leaves with the opposite slide code
        // from its entrance. Start and end times both grow with i, so the strips follow one
        // another at equal length.
        const int odd = i & 1;
        TextAnim A = ta_make(i, i == 1 ? c->accent : c->ink);
        ta_in(&A, odd ? DK_SLIDE_R : DK_SLIDE_L, 0.08f * i, 0.08f * i + 0.75f, 0.08f, 3,
              odd ? REV : FWD);
        ta_out(&A, odd ? DK_SLIDE_L : DK_SLIDE_R, 0.06f * i, 0.06f * i + 0.6f, 0.06f, 3, FWD);
        LayerLook k = look_plain(s, 0.26f);
        if (i == 2) {  // an outline line
            // The stroke replaces the fill, so without its lower limit of 1.2 pixels this word
            // could almost disappear at small sizes.
            k.stroke = fmaxf(0.024f * s, 1.2f);
            memcpy(k.stroke_col, c->ink, sizeof k.stroke_col);
            k.fill = 0;
        }
        d_cfg(c, i, &k, s);
        const float y = B0 + (float)i * s;
        d_text(c, &W.b, AL, &A, nullptr, L, y);
        dz_free(&W);
        char num[16];
        // Numbered from 1 with two digits, 01 to 04.
        snprintf(num, sizeof num, "%02d", i + 1);
        // Right-aligned to the left of the word, with the baseline one text size below the top of
        // its capitals. It starts 0.3 after its own strip.
        d_meta(c, 5 + i, num, fd, 1, AR, n, 0.05f, L - 0.22f * s, y - cr * s + n, c->accent,
               0.08f * i + 0.3f, 0.08f * i + 0.8f, 1);
    }

    // One shared baseline for the lower texts, measured from the lower end of the accent bar.
    const float Yb = Blast + 0.1f * s + 0.03f * u + n;
    char *kick = bracketed(S->topLine);
    const DzSide sides[] = {
        {10, 0, kick, fd, 1, AL, 1.1f * n, 0.06f, L, T - 0.1f * s - 0.025f * u, c->ink, 0.4f, 1, 1,
         0},
        {11, 0, S->bottomLine, fb, 1, AL, 1.35f * n, 0.25f, L, Yb, c->ink, 0.55f, 1.2f, 0, 0},
        {12, 0, S->metaB, fd, 1, AR, 1.1f * n, 0.06f, c->sx1, Yb, c->muted, 0.6f, 1.3f, 1, 0},
    };
    dz_sides(c, sides, 3);
    free(kick);
}

// ---------------------------------------------------------------- 9 Odometer

namespace {

// True for a code point that takes a turn in the animation; line feed, space, no-break space and
// thin space do not. The callers compare counts made with this against the block's visible count,
// so both have to use the same rule.
inline int is_visible_cp(int cp) { return cp != 10 && cp != 0x20 && cp != 0xA0 && cp != 0x2009; }

}  // namespace

// The number is not drawn by d_text: its digits are placed glyph by glyph as turning wheels, at
// the positions the laid-out block N provides. The title is a small line below it, and metaB
// supplies the number.
void dz_odometer(DesignContext *c)
{
    const TitleSettings *S = c->s;
    const float u = c->unit, cx = c->scx;
    const FontSlot *fn = d_font1(c, DZF_WIDE_HEAVY);
    const FontSlot *fti = d_font2(c, DZF_MODERN_BOLD);
    const FontSlot *fd = d_font2(c, DZF_CODE);
    // A blank metaB shows 2026, so that the wheels have digits to turn.
    const char *num = d_blank(S->metaB) ? "2026" : S->metaB;
    const float s = dz_fit(c, num, fn, 1, 0, 0.62f, 0.24f);
    DzText N;
    dz_make(c, &N, num, fn, 1, s, 0, 1);
    const float Y = c->scy - 0.02f * c->sh;
    // Glyph positions in the layout count from the left edge of the line, so centring needs the
    // line's own width; a block without lines counts as width 0.
    const float w1 = N.n > 0 ? N.b.lay.lines[0].width : 0;
    const float x0 = cx - w1 / 2;
    dz_place(&N, AC, cx, Y);
    d_backdrop(c, cx - N.w / 2, Y - N.c * s, cx + N.w / 2, N.bN, 1);

    const float P = d_E(c, 0, 1.1f), J = d_X(c, 0, 0.7f), J3 = dz_cube(J);
    LayerLook k0 = look_plain(s, 0.26f);
    d_cfg(c, 0, &k0, s);
    if (c->gather && N.b.has) {
        const TextLayout &L = N.b.lay;
        const int E = N.b.visible;
        // The upper limit of 0.95 keeps 1 - st at 0.05 or more, since it is a divisor below.
        const float st = fminf(fmaxf(0.45f * c->stagger, 0), 0.95f);
        // A window from just above the capitals to just below the baseline, open to the sides. It
        // hides the neighbouring digits of a wheel as they roll past.
        const float clip[4] = {-1e9f, Y - N.c * s - 0.06f * s, 1e9f, Y + 0.06f * s};
        const float ls_px = N.b.lp.spacing * s;
        // Digits reach full opacity in the first fifth of the entrance, so the rolling is seen;
        // the other characters below take half of it.
        const float da = d_clamp01(5 * P) * (1 - J3);
        const float oa = d_smooth(d_clamp01(2 * P)) * (1 - J3);
        int k = 0;
        for (int i = 0; i < L.count && i < N.b.run.count; ++i) {
            const int cp = N.b.run.ch[i].cp;
            if (!is_visible_cp(cp))
                continue;
            // Index among the visible characters, advanced before the digit test so that signs and
            // letters also hold a place in the stagger.
            const int kk = k++;
            const float gx = x0 + L.x[i];
            if (cp >= '0' && cp <= '9') {
                // 1 for the first visible character down to 0 for the last. A number with fewer
                // than two of them would divide by zero, hence the 0.
                const float m = E < 2 ? 0.0f : (float)(E - 1 - kk) / (float)(E - 1);
                // Shifts each wheel's share of the entrance: with m = 0 it starts at once and
                // stops at P = 1 - st, with m = 1 it starts at P = st and stops at 1. The last
                // digit therefore settles first.
                const float v = d_clamp01((P - m * st) / (1 - st));
                // Distance rolled, in digits; a multiple of ten plus the wanted digit, so the
                // wheel stops on it. A 7 rolls 37 steps in first place, 27 in the middle and 17 in
                // last place. The exit adds up to four more steps.
                const float W = (roundf(2 * m) * 10 + (float)(cp - '0') + 10) * d_expo(v) + 4 * J3;
                const float Z = floorf(W);
                const float typed = L.adv[i] - ls_px;
                // Two digits are enough to fill the window: the one leaving upwards and the next
                // coming from below. At W = 17.25 a 7 stands 0.2625 s above the baseline position
                // and an 8 stands 0.7875 s below it.
                for (int j = 0; j < 2; ++j) {
                    const int digit = (int)fmodf(Z + (float)j, 10.0f);
                    const FontSlot *df = nullptr;
                    const int g = find_glyph(fn, '0' + digit, &df);
                    if (g <= 0 || !df)
                        continue;
                    // The digit may come from another font than fn, so its advance is scaled by
                    // that font's own factor.
                    const float dadv = (float)tq_glyph_advance(df, g) * s * df->scale;
                    const float y = Y + (Z + (float)j - W) * 1.05f * s;
                    // Centred in the slot of the digit that finally stands there, without its
                    // letter spacing, so narrow and wide digits roll on one axis and the
                    // neighbours stay still.
                    d_glyph(c, 0, df, g, clip, gx + (typed - dadv) / 2, y, s, 1, da, 0, c->ink);
                }
            } else if (L.glyph[i] > 0) {
                // Characters other than digits stay on the baseline and just fade, so they need no
                // clip window.
                d_glyph(c, 0, L.font[i], L.glyph[i], nullptr, gx, Y, s, 1, oa, 0, c->ink);
            }
        }
    }

    if (!d_blank(S->title)) {
        const float r =
            fminf(0.05f * u, dt_fit(c, S->title, fti, 1, 0.14f, 0.7f * c->sw, 0.05f * u, nullptr)) *
            c->fs;
        const float e = 0.8f * c->energy + 0.14f;
        // Letter spacing closes from e to 0.14: at energy 1 it runs from 0.94 down to 0.14. The
        // size r was fitted for the final 0.14 and does not change, so the line is wider than its
        // fit while it closes.
        const float sp = e + (0.14f - e) * d_expo(d_E(c, 0.3f, 0.8f));
        DzText T;
        dz_make(c, &T, S->title, fti, d_caps_style(c), r, sp, 1);
        TextAnim A = ta_make(1, c->accent);
        ta_in(&A, DK_FADE, 0.3f, 0.8f, 0.5f, 0.4f, MID);
        ta_out(&A, DK_FADE, 0, 0.6f, 0.3f, 0.4f, FWD);
        LayerLook k1 = look_plain(r, 0.26f);
        d_cfg(c, 1, &k1, r);
        d_text(c, &T.b, AC, &A, nullptr, cx, N.bN + 0.22f * s + 1.2f * T.c * r);
        dz_free(&T);
    }

    const float k = 0.018f * u * c->fs;
    LayerLook k3 = look_plain(k, 0.15f);
    d_cfg(c, 3, &k3, k);
    const float half = 0.5f * c->sw * d_G(c, 0.4f, 0.6f, 0, 0.6f);
    const float ry = c->sy1 - 1.7f * k;
    d_rect(c, 3, cx - half, ry, cx + half, ry + fmaxf(0.0015f * u, 1), 0, c->ink, 0.5f);

    char *kick = bracketed(S->topLine);
    const DzSide sides[] = {
        {2, 0, kick, fd, 1, AC, k, 0.08f, cx, N.capTop - 0.22f * s, c->ink, 0.3f, 1, 1, 0},
        {4, 0, S->metaA, fd, 1, AL, 0.9f * k, 0.06f, c->sx0, c->sy1, c->ink, 0.6f, 1.2f, 1, 0},
        {5, 0, S->metaC, fd, 1, AR, 0.9f * k, 0.06f, c->sx1, c->sy1, c->ink, 0.7f, 1.3f, 1, 0},
        {6, 0, S->bottomLine, fd, 1, AC, 0.9f * k, 0.06f, cx, c->sy1, c->muted, 0.8f, 1.4f, 0, 0},
    };
    dz_sides(c, sides, 4);
    free(kick);
    dz_free(&N);
}

// ---------------------------------------------------------------- 10 Color Slab

void dz_color_slab(DesignContext *c)
{
    // Draws a filled slab on layer 0 and the title over it in the shade colour on layer 1; the
    // slab's edges also position the top and bottom lines.
    const TitleSettings *S = c->s;
    const float u = c->unit, cx = c->scx;
    const FontSlot *ft = d_font1(c, DZF_POSTER);
    const FontSlot *fk = d_font2(c, DZF_MODERN_BOLD);
    const FontSlot *fd = d_font2(c, DZF_CODE);
    const int caps = d_caps_style(c);
    DzText T;
    const float s = dz_title(c, &T, S->title, ft, caps, 0, 0.72f, 0.15f, 1);
    dz_backdrop(c, &T);

    // The slab is derived from the placed title, 0.38 s wider on each side and 0.3 s taller above
    // the capitals and below the last baseline, so longer titles get a larger slab.
    const float Sx0 = T.x0 - 0.38f * s, Sx1 = T.x1 + 0.38f * s;
    const float Sy0 = T.capTop - 0.3f * s, Sy1 = T.bN + 0.3f * s;
    LayerLook k0 = look_plain(s, 0.35f);
    k0.shadow_soft = 0.25f * s;
    k0.shadow_drop = 0.06f * s;
    d_cfg(c, 0, &k0, s);
    // The two edges move separately: the right one runs out from the left side during the
    // entrance, and the left one follows it during the exit. The slab thus opens and closes in the
    // same direction, left to right.
    const float left = Sx0 + (Sx1 - Sx0) * dz_cube(d_X(c, 0.25f, 0.6f));
    const float right = Sx0 + (Sx1 - Sx0) * d_expo(d_E(c, 0, 0.5f));
    d_rect(c, 0, left, Sy0, right, Sy1, 0, c->accent, 1);

    TextAnim A = ta_make(1, c->shade);
    ta_in(&A, DK_SQUASH, 0.22f, 1, 0.5f, 0.4f, FWD);
    ta_out(&A, DK_SQUASH, 0, 0.45f, 0.4f, 0.4f, FWD);
    LayerLook k1 = look_plain(s, 0);
    k1.keep = 1;
    d_cfg(c, 1, &k1, s);
    d_text(c, &T.b, AC, &A, nullptr, cx, T.b0);

    if (!d_blank(S->topLine)) {
        const float r = 0.024f * u * c->fs;
        DzText K;
        dz_make(c, &K, S->topLine, fk, caps, r, 0.2f, 1);
        TextAnim B = ta_make(2, c->ink);
        ta_in(&B, DK_MASK_RISE, 0.3f, 0.9f, 0.4f, 0.4f, FWD);
        ta_out(&B, DK_MASK_DROP, 0, 0.5f, 0.3f, 0.4f, FWD);
        LayerLook k2 = look_plain(r, 0.26f);
        d_cfg(c, 2, &k2, r);
        // Starts flush with the resting slab's left edge, not with its moving one, and stands 0.35
        // r above it.
        d_text(c, &K.b, AL, &B, nullptr, Sx0, Sy0 - 0.35f * r);
        dz_free(&K);
    }

    const float k = 0.018f * u * c->fs;
    const DzSide sides[] = {
        {3, 0, S->bottomLine, fd, 1, AR, k, 0.06f, Sx1, Sy1 + 1.3f * k, c->ink, 0.5f, 1.2f, 1, 0},
        {4, 0, S->metaB, fd, 1, AR, k, 0.06f, c->sx1, c->sy0 + k, c->muted, 0.5f, 1.2f, 1, 0},
        {5, 0, S->metaA, fd, 1, AL, k, 0.06f, c->sx0, c->sy1, c->muted, 0.6f, 1.3f, 1, 0},
    };
    dz_sides(c, sides, 3);
    dz_free(&T);
}

// ---------------------------------------------------------------- 11 Field Notes

void dz_field_notes(DesignContext *c)
{
    // Types up to six lines like a terminal, with one counter running over them together. The
    // first pass lays out the blocks and counts their characters; the second places the lines,
    // shows the typed part and finds the line that holds the cursor.
    const TitleSettings *S = c->s;
    const float u = c->unit;
    const FontSlot *ft = d_font1(c, DZF_CODE);
    const FontSlot *fo = d_font2(c, DZF_CODE);
    char tag[8];
    // Seven characters and the terminator fill the buffer exactly. The colour goes into the markup
    // of the prompts and labels.
    dz_hex(tag, c->accent);
    const int caps = d_caps_style(c);
    const float St = dz_fit(c, S->title, ft, caps, 0, 0.85f, 0.062f);
    const float k = 0.019f * u * c->fs;

    // The index is the order from top to bottom and also the layer number. Each text is a new
    // string owned here; a blank source stays null, and such a line is skipped and takes up no
    // height.
    struct Line {
        char *text;
        const FontSlot *font;
        float size;
        const float *col;
        int caps;
    } src[6] = {
        {d_blank(S->topLine) ? nullptr
                             : dz_printf("<font color=\"%s\">></font> %s", tag, S->topLine),
         fo, 1.1f * k, c->muted, caps},
        {d_blank(S->title) ? nullptr : dz_printf("%s", S->title), ft, St, c->ink, caps},
        {d_blank(S->bottomLine) ? nullptr : dz_printf("%s", S->bottomLine), fo, 1.25f * k, c->ink,
         d_caps_req(c)},
        {d_blank(S->metaA) ? nullptr
                           : dz_printf("<font color=\"%s\">%s</font>  %s", tag, "LOC ", S->metaA),
         fo, k, c->ink, caps},
        {d_blank(S->metaB) ? nullptr
                           : dz_printf("<font color=\"%s\">%s</font>  %s", tag, "DATE", S->metaB),
         fo, k, c->ink, caps},
        {d_blank(S->metaC) ? nullptr
                           : dz_printf("<font color=\"%s\">%s</font>  %s", tag, "GPS ", S->metaC),
         fo, k, c->ink, caps},
    };
    DzText B[6];
    int start[6], count[6], total = 0, any = 0;
    float Hb = 0;
    for (int i = 0; i < 6; ++i) {
        // Lines without text are not laid out, so they are left as zeros.
        memset(&B[i], 0, sizeof B[i]);
        // Number of characters in the lines before this one, which places the line on the common
        // typing counter.
        start[i] = total;
        count[i] = 0;
        if (!src[i].text)
            continue;
        // Laid out as markup, since the prompts and labels carry colour tags. The count is then
        // taken from the block, so the tags are not typed out as characters.
        dz_make(c, &B[i], src[i].text, src[i].font, src[i].caps, src[i].size, 0, 1.1f, 1);
        count[i] = B[i].b.visible;
        total += count[i];
        Hb += 1.45f * src[i].size;
        any = 1;
    }
    if (any) {
        const float Ein = d_E(c, 0, 1.6f), Xo = d_X(c, 0, 0.8f);
        // Characters shown over the whole list, rounded to the nearest. The exit factor deletes
        // them again from the end: with 40 in total, half the entrance gives 20, and half the exit
        // after a full entrance gives 20 too.
        const int typed = (int)floorf((float)total * Ein * (1 - Xo) + 0.5f);
        // The lower edge is fixed and the top follows from the height of the lines present, so
        // leaving one out moves the start down.
        const float Lx = c->sx0 + 0.06f * c->sw, Yb = c->sy1 - 0.06f * c->sh, Z0 = Yb - Hb;

        LayerLook k7 = look_plain(k, 0.2f);
        d_cfg(c, 7, &k7, k);
        const float rx = Lx - 0.025f * c->sw;
        // The exit shrink starts at 0.6, by which time part of the text has been deleted.
        d_rect(c, 7, rx, Z0, rx + fmaxf(0.003f * u, 1.5f),
               Z0 + Hb * d_expo(d_E(c, 0, 0.5f)) * (1 - dz_cube(d_X(c, 0.6f, 0.4f))), 0, c->accent,
               0.9f);

        float top = Z0, base[6];
        int cur = -1, last = -1;
        for (int i = 0; i < 6; ++i) {
            base[i] = 0;
            if (!src[i].text)
                continue;
            const float z = src[i].size;
            // Has to stay in step with the 1.45 z used for Hb above: both passes need the same
            // line pitch for the list to end at Yb.
            base[i] = top + B[i].c * z + 0.2f * z;
            top += 1.45f * z;
            last = i;
            // The range excludes its end, so after the last character of a line the cursor goes to
            // the start of the next one. With 5 and 8 characters, a count of 5 selects the second
            // line.
            if (cur < 0 && start[i] <= typed && typed < start[i] + count[i])
                cur = i;
            TextAnim A = ta_make(i, src[i].col);
            int lim = typed - start[i];
            // Lines already passed get their full count, later ones 0, and the current line the
            // characters in between.
            A.limit = lim < 0 ? 0 : lim > count[i] ? count[i] : lim;
            LayerLook kl = look_plain(z, 0.26f);
            kl.glow = 0.12f;
            kl.glow_radius = 0.2f * z;
            d_cfg(c, i, &kl, z);
            d_text(c, &B[i].b, AL, &A, nullptr, Lx, base[i]);
        }
        // Once everything is typed no range matches, and the cursor rests on the last line that
        // has text.
        if (cur < 0)
            cur = last;
        if (Ein > 0 && cur >= 0) {
            // Block cursor after the last typed character.
            const DzText &Bc = B[cur];
            const float z = src[cur].size;
            const TextLayout &L = Bc.b.lay;
            // Index, within this line, of the character to be typed next.
            const int want = typed - start[cur];
            float x = Lx, y = base[cur];
            int found = 0, vis = 0;
            for (int l = 0; l < L.nlines && !found; ++l)
                for (int i = L.lines[l].first; i < L.lines[l].end && i < Bc.b.run.count; ++i) {
                    if (!is_visible_cp(Bc.b.run.ch[i].cp))
                        continue;
                    // The cursor takes the left edge of that character, on whichever line of a
                    // wrapped block it lies. Spaces are passed over without counting, so the index
                    // agrees with the typing counter.
                    if (vis++ == want) {
                        x = Lx + L.x[i];
                        y = base[cur] + (float)l * L.line_h;
                        found = 1;
                        break;
                    }
                }
            // There is no next character when the line is complete, so the cursor goes just behind
            // the end of its last row.
            if (!found && L.nlines > 0) {
                x = Lx + L.lines[L.nlines - 1].width + 0.08f * z;
                y = base[cur] + (float)(L.nlines - 1) * L.line_h;
            }
            float blink = 1;
            // Solid while characters are being typed or deleted; it blinks only at rest, with
            // nothing or everything shown.
            if (typed <= 0 || typed >= total)
                blink = fmod(c->t, 0.9) < 0.5 ? 1.0f : 0.0f;
            LayerLook k6 = look_plain(z, 0);
            k6.shadow = 0;
            k6.glow = 0.3f;
            k6.glow_radius = 0.2f * z;
            d_cfg(c, 6, &k6, z);
            d_rect(c, 6, x + 0.05f * z, y - Bc.c * z, x + 0.58f * z, y + 0.08f * z, 0, c->accent,
                   (1 - Xo) * blink);
        }
    }
    for (int i = 0; i < 6; ++i) {
        // Runs even if no line had text. Blocks are released for the lines that were made, and
        // free accepts the null texts.
        if (src[i].text)
            dz_free(&B[i]);
        free(src[i].text);
    }
}

// ---------------------------------------------------------------- 12 Golden Script

void dz_golden_script(DesignContext *c)
{
    const TitleSettings *S = c->s;
    const float u = c->unit, cx = c->scx;
    const FontSlot *ft = d_font1(c, DZF_SCRIPT);
    const FontSlot *fo = d_font2(c, DZF_ROMAN);
    const int caps = d_caps_req(c);
    // The fit uses no letter spacing, as does the layout below, so the joined strokes of a script
    // font are not pulled apart.
    const float s = dz_fit(c, S->title, ft, caps, 0, 0.7f, 0.24f);
    DzText T;
    dz_make(c, &T, S->title, ft, caps, s, 0, 0.9f);
    // With 0.3 of the cap height instead of one half, the title sits above true centre, by 0.2 of
    // a cap height for any number of lines.
    dz_place(&T, AC, cx, c->scy + 0.3f * T.c * s - (float)(T.n > 1 ? T.n - 1 : 0) * T.h / 2);
    dz_backdrop(c, &T);

    TextAnim A = ta_make(0, c->ink);
    ta_in(&A, DK_QUARTIC, 0, 1.2f, 0.2f, 0.08f, FWD);
    ta_out(&A, DK_FADE, 0, 1, 0.3f, 0.4f, FWD);
    LayerLook k = look_plain(s, 0.35f);
    k.shadow_soft = 0.12f * s;
    k.glow = 0.16f;
    k.glow_radius = 0.18f * s;
    k.blur = dz_cube(d_X(c, 0, 1)) * 0.06f * s;
    look_gold(&k, d_sweep(c, 1.15f * (float)c->tin, 1.4f));
    // Set by hand rather than with dz_region, whose margin of 0.05 s is small beside the 0.4 s
    // above and 0.3 s below given here for tall loops and descenders.
    look_region(&k, T.x0, T.capTop - 0.4f * s, T.x1, T.bN + 0.3f * s);
    // The look has to be stored before the wipe below, which switches on a further property of the
    // same layer 0.
    d_cfg(c, 0, &k, s);
    d_text(c, &T.b, AC, &A, nullptr, cx, T.b0);
    // Written on from left to right.
    if (c->design_in)
        dz_wipe(c, 0, dz_inout3(d_E(c, 0, 1.2f)), 0.3f, T.x0 - 0.2f * s, T.x1 + 0.2f * s);

    const float kk = 0.019f * u * c->fs;
    // Null for a blank metaB, so that the dashes do not appear alone. Freed after the side texts
    // have used it.
    char *detail = d_blank(S->metaB) ? nullptr : dz_printf("\xE2\x80\x94  %s  \xE2\x80\x94", S->metaB);
    const DzSide sides[] = {
        {1, 1, S->topLine, fo, 0, AC, kk, 0.6f, cx, T.capTop - 0.1f * s, c->accent, 0.35f, 1.1f, 1,
         0.08f * c->sw},
        {3, 1, S->bottomLine, fo, 0, AC, kk, 0.42f, cx, T.bN + 0.5f * s, c->accent, 0.6f, 1.3f, 0,
         0},
        {4, 0, detail, fo, 1, AC, 0.85f * kk, 0.45f, cx, c->sy1, c->accent, 0.8f, 1.5f, 0, 0},
    };
    dz_sides(c, sides, 3);
    free(detail);
    dz_free(&T);
}

// ---------------------------------------------------------------- 13 Focus Frame

void dz_focus_frame(DesignContext *c)
{
    // The brackets and the title move separately: corner positions are blended between the safe
    // area and a frame around the title, while the side texts hang on that final frame and stay
    // still.
    const TitleSettings *S = c->s;
    const float u = c->unit, cx = c->scx;
    const FontSlot *ft = d_font1(c, DZF_MODERN_BOLD);
    const FontSlot *fd = d_font2(c, DZF_CODE);
    const FontSlot *fb = d_font2(c, DZF_MODERN);
    const int caps = d_caps_style(c);
    DzText T;
    const float s = dz_title(c, &T, S->title, ft, caps, 0.02f, 0.66f, 0.13f, 1);

    TextAnim A = ta_make(0, c->ink);
    ta_in(&A, DK_FADE, 0.1f, 0.6f, 0.35f, 0.4f, MID);
    ta_out(&A, DK_FADE, 0.1f, 0.7f, 0.3f, 0.4f, FWD);
    A.scale_in = 1 + 0.3f * c->energy;
    A.scale_out = 0.86f;
    LayerLook k = look_plain(s, 0.26f);
    // Out of focus at both ends: 0.07 s at the start, sharp at rest, and up to 0.06 s again as the
    // exit ends.
    k.blur = (1 - d_expo(d_E(c, 0, 0.7f))) * 0.07f * s + dz_cube(d_X(c, 0, 0.7f)) * 0.06f * s;
    d_cfg(c, 0, &k, s);
    float bd[4];
    d_text(c, &T.b, AC, &A, bd, cx, T.b0);
    d_backdrop(c, bd[0], bd[1], bd[2], bd[3], 1);

    // Corner brackets zooming from the safe area onto the target frame.
    const float tl = T.x0 - 0.5f * s, tr = T.x1 + 0.5f * s;
    const float tt = T.capTop - 0.42f * s, tb = T.bN + 0.42f * s;
    const float w = 1 - dz_cube(d_X(c, 0, 0.6f));
    // 0 puts the brackets on the safe area, 1 on the title's frame. dz_back runs slightly past 1
    // before settling: with c = 0.6 it gives 1.0125 at x = 0.75. Without an entrance the value is
    // 1, and the factor w leads the brackets back out on exit.
    const float z = (c->design_in ? dz_back(d_E(c, 0, 0.8f), 0.6f * c->energy) : 1.0f) * w;
    const float l = c->sx0 + (tl - c->sx0) * z, r = c->sx1 + (tr - c->sx1) * z;
    const float t = c->sy0 + (tt - c->sy0) * z, b = c->sy1 + (tb - c->sy1) * z;
    LayerLook kb = look_plain(s, 0.25f);
    d_cfg(c, 1, &kb, s);
    const float Aa = 0.42f * s, Bt = fmaxf(0.028f * s, 1.5f);
    const float a = d_smooth(d_E(c, 0, 0.25f)) * w;
    const float *col = c->accent;
    // Eight bars, two for each corner, which overlap in a square of side Bt. They extend inwards
    // from l, t, r and b, so these four values are the outer edges.
    d_rect(c, 1, l, t, l + Aa, t + Bt, 0, col, a);
    d_rect(c, 1, l, t, l + Bt, t + Aa, 0, col, a);
    d_rect(c, 1, r - Aa, t, r, t + Bt, 0, col, a);
    d_rect(c, 1, r - Bt, t, r, t + Aa, 0, col, a);
    d_rect(c, 1, l, b - Bt, l + Aa, b, 0, col, a);
    d_rect(c, 1, l, b - Aa, l + Bt, b, 0, col, a);
    d_rect(c, 1, r - Aa, b - Bt, r, b, 0, col, a);
    d_rect(c, 1, r - Bt, b - Aa, r, b, 0, col, a);

    // Taken from the target edge tb, not from the moving edge b, so these texts do not travel with
    // the brackets.
    const float m = 0.016f * u * c->fs, Yt = tb + 1.9f * m;
    char tc[48];
    d_timecode(c, tc, sizeof tc);
    const DzSide sides[] = {
        {2, 0, S->topLine, fd, 1, AL, m, 0.08f, tl, tt - 0.9f * m, c->ink, 0.5f, 1, 1, 0},
        {3, 0, tc, fd, 1, AR, m, 0.04f, tr, Yt, c->muted, 0.55f, 1, 0, 0},
        {4, 0, S->bottomLine, fb, 1, AC, 1.35f * m, 0.3f, cx, tb + 0.06f * u + m, c->ink, 0.6f,
         1.2f, 0, 0},
        {5, 0, S->metaC, fd, 1, AL, m, 0.04f, tl, Yt, c->muted, 0.65f, 1.2f, 1, 0},
    };
    dz_sides(c, sides, 4);
    dz_free(&T);
}

// ---------------------------------------------------------------- 14 Opening Credit

void dz_opening(DesignContext *c)
{
    // The title's letters drift slowly apart over the whole duration, between two black bars that
    // close in from the top and bottom.
    const TitleSettings *S = c->s;
    const float u = c->unit, cx = c->scx, W = c->fw, H = c->fh;
    const FontSlot *ft = d_font1(c, DZF_SERIF_LIGHT);
    const FontSlot *fl = d_font2(c, DZF_DISPLAY_LIGHT);

    // Letterbox bars framing a 2.39:1 picture (9 % of the height in portrait).
    const float full = H > W ? 0.09f * H : fmaxf((H - W / 2.39f) / 2, 0);
    const float bar = d_expo(d_E(c, 0, 0.7f)) * (1 - dz_cube(d_X(c, 0.3f, 0.7f))) * full;
    if (bar >= 0.5f) {
        LayerLook k0 = look_plain(1, 0);
        k0.keep = 1;
        d_cfg(c, 0, &k0, 1);
        if (d_gate(c, 0)) {
            // In frame coordinates: the bars stay on the frame's edges
            // whatever the push and position offsets.
            DrawLayer &L = c->layers[0];
            const float black[3] = {0, 0, 0};
            // The envelope is divided by the layer's sample count, with counts below 1 taken as 1
            // to avoid a division by zero, and the result is capped at 1.
            const float a = fminf(1, c->env / (float)(c->samples[0] > 1 ? c->samples[0] : 1));
            const float box[2][4] = {{-2, -2, W + 2, bar}, {-2, H - bar, W + 2, H + 2}};
            // Stops when the layer's array is full, as these items are written directly instead of
            // through d_rect. A nearly invisible bar takes no entry.
            for (int i = 0; i < 2 && L.nrects < TQ_MAX_RECTS && a > 0.0005f; ++i) {
                RectItem &r = L.rects[L.nrects++];
                r.x0 = box[i][0];
                r.y0 = box[i][1];
                r.x1 = box[i][2];
                r.y1 = box[i][3];
                r.radius = 0;
                r.alpha = a;
                r.feather = 0;
                r.ramp = 1;
                r.ramp_mode = 0;
                r.plane = layer_palette(&L, black);
            }
        }
    }

    // Share of the total time that has passed; a duration of 0 counts as the start.
    const float life = c->total > 0 ? (float)(c->t / c->total) : 0;
    // Letter spacing for this moment, rising evenly from 0.26 to 0.31 over the title's life.
    const float g = 0.26f + 0.05f * d_clamp01(life);
    const int caps = d_caps_style(c);
    // Fitted with a fixed spacing of 0.3 rather than with g. Using g here would change the size
    // from frame to frame and make the title shrink as it spreads.
    const float s = dz_fit(c, S->title, ft, caps, 0.3f, 0.66f, 0.09f);
    DzText T;
    dz_make(c, &T, S->title, ft, caps, s, g, 1.1f);
    dz_centre(c, &T, AC, cx);
    dz_backdrop(c, &T);
    TextAnim A = ta_make(1, c->ink);
    ta_in(&A, DK_FADE, 0.25f, 1.25f, 0.6f, 0.4f, MID);
    ta_out(&A, DK_FADE, 0, 0.8f, 0.3f, 0.4f, MID);
    A.ls_in = 0.12f * c->energy;
    A.ls_a = 0.25f;
    A.ls_b = 1.6f;
    // Matches the four layers 1 to 4 of the ladder below; layer 0 holds the bars, and the side
    // texts follow on 5 and 6.
    A.spread = 4;
    LayerLook k = look_plain(s, 0.3f);
    k.shadow_soft = 0.3f * s;
    k.glow = 0.2f;
    k.glow_radius = 0.22f * s;
    look_warm(&k);
    dz_region(&k, &T);
    dz_ladder(c, 1, 4, &k, 0.14f * s, s);
    d_text(c, &T.b, AC, &A, nullptr, cx, T.b0);

    const float kk = 0.0145f * u * c->fs;
    // The top line starts at 0.05, before the title at 0.25, and the bottom line comes last at
    // 0.8, so the three appear in reading order.
    const DzSide sides[] = {
        {5, 1, S->topLine, fl, 0, AC, kk, 0.65f, cx, T.capTop - 0.75f * s, c->ink, 0.05f, 0.7f, 0,
         0},
        {6, 1, S->bottomLine, fl, 0, AC, 1.05f * kk, 0.45f, cx, T.bN + 0.85f * s, c->muted, 0.8f,
         1.6f, 0, 0},
    };
    dz_sides(c, sides, 2);
    dz_free(&T);
}
