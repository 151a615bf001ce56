// The table of the thirty title designs, the idioms they share, and the
// poster stack "Poster Block".
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tq_dz.h"

// ---------------------------------------------------------------- the table

const DesignRow kDesign[30] = {
    {dz_monolith, &kDesignColours[0]},     {dz_wide_signal, &kDesignColours[1]},
    {dz_hollow_echo, &kDesignColours[2]},  {dz_couture, &kDesignColours[3]},
    {dz_flash_cut, &kDesignColours[4]},    {dz_neon, &kDesignColours[5]},
    {dz_ticker, &kDesignColours[6]},       {dz_poster, &kDesignColours[7]},
    {dz_split_stack, &kDesignColours[8]},  {dz_odometer, &kDesignColours[9]},
    {dz_color_slab, &kDesignColours[10]},  {dz_field_notes, &kDesignColours[11]},
    {dz_golden_script, &kDesignColours[12]}, {dz_focus_frame, &kDesignColours[13]},
    {dz_opening, &kDesignColours[14]},     {dz_chapter, &kDesignColours[15]},
    {dz_index, &kDesignColours[16]},       {dz_location, &kDesignColours[17]},
    {dz_dispatch, &kDesignColours[18]},    {dz_silk, &kDesignColours[19]},
    {dz_maison, &kDesignColours[20]},      {dz_ink_note, &kDesignColours[21]},
    {dz_street, &kDesignColours[22]},      {dz_tape, &kDesignColours[23]},
    {dz_data_burst, &kDesignColours[24]},  {dz_slice, &kDesignColours[25]},
    {dz_quiet, &kDesignColours[26]},       {dz_swiss, &kDesignColours[27]},
    {dz_halation, &kDesignColours[28]},    {dz_collab, &kDesignColours[29]},
};

// ---------------------------------------------------------------- curves

float dz_inout3(float x)
{
    // The two cubic halves meet at x = 0.5: the first gives 4 * 0.125 = 0.5, the second has v = 1
    // and gives 1 - 0.5. x is not clamped, so callers keep it within 0 to 1.
    if (x < 0.5f)
        return 4 * x * x * x;
    float v = 2 - 2 * x;
    return 1 - v * v * v / 2;
}

// Ease-out that starts at 0 and ends at 1 for any c. A positive c makes it pass 1 before settling:
// c = 1.7 at x = 0.5 gives 1 - 0.3375 + 0.425 = 1.0875. With c = 0 it is a plain cubic ease-out.
float dz_back(float x, float c)
{
    float b = x - 1;
    return 1 + (c + 1) * b * b * b + c * b * b;
}

// ---------------------------------------------------------------- text measures

float dz_fit(DesignContext *c, const char *text, const FontSlot *font, int caps, float spacing,
             float wfrac, float sfrac)
{
    // The fractions become a width in terms of sw and a height in terms of unit. fm is applied
    // after the fit, so a factor above 1 can take the text past those limits.
    return dt_fit(c, text, font, caps, spacing, wfrac * c->sw, sfrac * c->unit, nullptr) * c->fm;
}

// Copies the layout's figures into the short fields. They go stale when the layout is redone,
// which is why the placing functions call this again.
static void dz_measure(DzText *t)
{
    t->s = t->b.size;
    t->c = dt_cap(&t->b);
    t->h = t->b.lay.line_h;
    t->w = t->b.lay.width;
    t->n = t->b.lay.nlines;
}

// Treats t as raw storage and clears it without freeing, so pass a new or already freed DzText.
// The text ends up left-aligned at the origin until it is placed, and the caller owes a dz_free.
void dz_make(DesignContext *c, DzText *t, const char *text, const FontSlot *font, int caps,
             float s, float spacing, float line_spacing, int tags)
{
    memset(t, 0, sizeof *t);
    if (tags)
        dt_make_tags(c, &t->b, text, font, caps, s, spacing, line_spacing);
    else
        dt_make(c, &t->b, text, font, caps, s, spacing, line_spacing);
    dz_measure(t);
    dz_place(t, 0, 0, 0);
}

// x is the left edge, centre or right edge for align 0, 1 or 2, and b0 is the first baseline, with
// y growing downwards. Centred at x = 960 with a width of 400, the text spans 760 to 1160.
void dz_place(DzText *t, int align, float x, float b0)
{
    // Picks up a dt_relayout done since dz_make; the poster's credits depend on this for their new
    // line count and width.
    dz_measure(t);
    const float f = align == 1 ? -0.5f : align == 2 ? -1.0f : 0.0f;
    t->b0 = b0;
    // The guard keeps the last baseline at b0 when there are no lines, instead of moving it up by
    // one line.
    t->bN = b0 + (float)(t->n > 1 ? t->n - 1 : 0) * t->h;
    t->capTop = b0 - t->c * t->s;
    t->x0 = x + f * t->w;
    t->x1 = t->x0 + t->w;
}

void dz_centre(const DesignContext *c, DzText *t, int align, float x, float shift)
{
    dz_measure(t);
    // Centres the span from the first line's cap top to the last baseline; descenders do not
    // count. With cap height 70, two lines and line height 90, b0 is scy - 10, so the span runs
    // from scy - 80 to scy + 80.
    float b0 = c->scy + t->c * t->s / 2 - (float)(t->n > 1 ? t->n - 1 : 0) * t->h / 2 + shift;
    dz_place(t, align, x, b0);
}

float dz_title(DesignContext *c, DzText *t, const char *text, const FontSlot *font, int caps,
               float spacing, float wfrac, float sfrac, float ls, float shift)
{
    // The size has to be found before the layout is made, and the layout before it can be centred.
    // The size is returned because looks and animations are scaled by it.
    const float s = dz_fit(c, text, font, caps, spacing, wfrac, sfrac);
    dz_make(c, t, text, font, caps, s, spacing, ls);
    dz_centre(c, t, 1, c->scx, shift);
    return s;
}

void dz_free(DzText *t) { dt_free(&t->b); }

void dz_box(const DzText *t, float box[4])
{
    box[0] = t->x0;
    box[1] = t->capTop;
    box[2] = t->x1;
    box[3] = t->bN;
}

void dz_backdrop(DesignContext *c, const DzText *t, float strength)
{
    d_backdrop(c, t->x0, t->capTop, t->x1, t->bN, strength);
}

// ---------------------------------------------------------------- looks

void dz_region(LayerLook *l, const DzText *t)
{
    // Widens the region by 5% of the type size above and below, but not at the sides. The text
    // must already be in its final place.
    look_region(l, t->x0, t->capTop - 0.05f * t->s, t->x1, t->bN + 0.05f * t->s);
}

void dz_ladder(DesignContext *c, int first, int n, const LayerLook *look, float B, float size)
{
    for (int j = 0; j < n; ++j) {
        // Each layer starts from a fresh copy of the look, so the added blur does not pile up.
        // With n = 3 the layers get 0, B/2 and B on top of the base blur; a single layer gets
        // none, which also avoids dividing by zero.
        LayerLook k = *look;
        if (n > 1)
            k.blur += (float)j / (float)(n - 1) * B;
        d_cfg(c, first + j, &k, size);
    }
}

void dz_wipe(DesignContext *c, int layer, float progress, float soft, float x0, float x1)
{
    // Nothing is written during a gather pass, and an index outside the layer array is ignored.
    if (c->gather || layer < 0 || layer >= TQ_LAYERS)
        return;
    DrawLayer &L = c->layers[layer];
    L.wipe_on = 1;
    L.wipe = progress;
    L.wipe_soft = soft;
    // The edges arrive in layout coordinates and are stored after zooming about scx and shifting
    // by ox. With scx = 960, zoom = 1.1 and ox = 10, an edge at 460 becomes 420.
    L.wipe_x0 = (x0 - c->scx) * c->zoom + c->scx + c->ox;
    L.wipe_x1 = (x1 - c->scx) * c->zoom + c->scx + c->ox;
}

// The clamp keeps every channel to two digits, so the result fills out exactly: a hash, six digits
// and the terminator. A channel of 0.5 becomes 127.5, rounds to 128 and prints as 80.
void dz_hex(char out[8], const float rgb[3])
{
    int v[3];
    for (int i = 0; i < 3; ++i) {
        float x = rgb[i];
        x = x > 1 ? 1 : x > 0 ? x : 0;  // NaN as 0
        v[i] = (int)lroundf(x * 255);
    }
    snprintf(out, 8, "#%02x%02x%02x", v[0], v[1], v[2]);
}

// ---------------------------------------------------------------- word strips

namespace {

// Cuts a line at n bytes at most, never inside a UTF-8 sequence.
void copy_cut(char *dst, const char *src, size_t len, size_t max)
{
    // src[len] is the first byte left out. While it is a continuation byte the cut moves back, so
    // a character that straddles the limit is dropped whole. dst needs max + 1 bytes.
    if (len > max) {
        len = max;
        while (len > 0 && ((unsigned char)src[len] & 0xC0) == 0x80)
            --len;
    }
    memcpy(dst, src, len);
    dst[len] = 0;
}

}  // namespace

// Puts one word on each line, with everything from the fourth word on sharing the last: "a b c d e
// f" gives "a", "b", "c" and "d e f". Returns the number of lines filled, 0 for a blank title; the
// other lines are left untouched.
int dz_words(const char *title, char lines[4][256])
{
    char buf[1024];
    copy_cut(buf, dz_s(title), strlen(dz_s(title)), 1023);
    // Line breaks (a newline, or a backslash with n or N) become spaces.
    size_t w = 0;
    // Rewriting in place works because w never gets ahead of r. Looking at buf[r + 1] is fine on
    // the last character too, since it then reads the terminator.
    for (size_t r = 0; buf[r]; ++r) {
        if (buf[r] == '\\' && (buf[r + 1] == 'n' || buf[r + 1] == 'N')) {
            buf[w++] = ' ';
            ++r;
        } else {
            buf[w++] = buf[r] == '\n' ? ' ' : buf[r];
        }
    }
    buf[w] = 0;
    int n = 0;
    const char *p = buf;
    while (n < 4) {
        while (*p == ' ')
            ++p;
        if (!*p)
            break;
        const char *e = strchr(p, ' ');
        size_t len = e ? (size_t)(e - p) : strlen(p);
        if (n == 3) {
            // The fourth word, a space and the rest from the fifth word on.
            const char *q = p + len;
            while (*q == ' ')
                ++q;
            // Cannot truncate: the word, one space and the rest are no longer than the stretch of
            // buf they came from, which had at least one space between them.
            char tmp[1024];
            if (*q)
                snprintf(tmp, sizeof tmp, "%.*s %s", (int)len, p, q);
            else
                snprintf(tmp, sizeof tmp, "%.*s", (int)len, p);
            copy_cut(lines[n], tmp, strlen(tmp), 255);
        } else {
            copy_cut(lines[n], p, len, 255);
        }
        ++n;
        p += len;
    }
    return n;
}

// ---------------------------------------------------------------- side texts

void dz_sides(DesignContext *c, const DzSide *rows, int n)
{
    for (int i = 0; i < n; ++i) {
        const DzSide &r = rows[i];
        // The two calls take last in different positions. rule matters only for kickers and caps
        // only for meta texts.
        if (r.kick)
            d_kick(c, r.layer, r.text, r.font, r.align, r.last, r.size, r.spacing, r.x, r.y, r.col,
                   r.w0, r.w1, r.rule);
        else
            d_meta(c, r.layer, r.text, r.font, r.caps, r.align, r.size, r.spacing, r.x, r.y, r.col,
                   r.w0, r.w1, r.last);
    }
}

// Formats twice, first to learn the length and then into a block of exactly that size. The caller
// frees the result, which is nullptr if formatting or allocation fails.
char *dz_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0)
        return nullptr;
    char *out = (char *)malloc((size_t)n + 1);
    if (!out)
        return nullptr;
    // The first pass used up the argument list, so it has to be started again.
    va_start(ap, fmt);
    vsnprintf(out, (size_t)n + 1, fmt, ap);
    va_end(ap);
    return out;
}

// ---------------------------------------------------------------- Poster Block

char *dz_poster_credits(const DesignContext *c)
{
    size_t plen = c->s->credits ? strlen(c->s->credits) : 0;
    size_t cap = 2 * plen + 4096;
    char *buf = (char *)malloc(cap);
    if (!buf)
        return nullptr;
    // With no credits the caller still gets a valid empty string; nullptr means only that the
    // allocation failed. The caller frees the buffer.
    buf[0] = 0;
    char *text = credits_text(c->s);
    CreditLine *lines = nullptr;
    int n = text ? cred_parse(text, &lines) : 0;
    float mix[3];
    // Moves the ink halfway towards mid grey to set roles apart from names: a channel of 1 becomes
    // 0.75, and 0 becomes 0.25.
    for (int i = 0; i < 3; ++i)
        mix[i] = c->ink[i] + (0.5f - c->ink[i]) * 0.5f;
    char tag[8];
    dz_hex(tag, mix);
    size_t len = 0;
    // Stops once fewer than 600 bytes remain.
    for (int i = 0; i < n && len + 600 <= cap; ++i) {
        const CreditLine &L = lines[i];
        int w;
        // Kind 3 gives its text alone, kind 2 a tinted role before the text, and other kinds add
        // nothing. The four trailing spaces separate entries within the running paragraph.
        if (L.kind == 3)
            w = snprintf(buf + len, cap - len, "%s    ", L.text);
        else if (L.kind == 2)
            w = snprintf(buf + len, cap - len, "<font color=\"%s\">%s</font> %s    ", tag, L.role,
                         L.text);
        else
            continue;
        if (w < 0 || (size_t)w >= cap - len) {
            buf[len] = 0;  // this entry does not fit whole: the paragraph ends before it
            break;
        }
        len += (size_t)w;
    }
    free(lines);
    free(text);
    return buf;
}

// Everything that affects the height is measured first, so the stack can be centred as a whole;
// drawing then goes from top to bottom, each part placed from the one above.
void dz_poster(DesignContext *c)
{
    const TitleSettings *S = c->s;
    const float u = c->unit, Ws = c->sw, cx = c->scx;
    const FontSlot *ft = d_font1(c, DZF_TALL_HEAVY);
    const FontSlot *fk = d_font2(c, DZF_DISPLAY_LIGHT);
    const FontSlot *fb = d_font2(c, DZF_ITALIC_LIGHT);
    const FontSlot *fc = d_font2(c, DZF_TALL_LIGHT);
    const FontSlot *fg = d_font2(c, DZF_CODE);

    const int caps = d_caps_style(c);
    const float s = dz_fit(c, S->title, ft, caps, 0.02f, 0.7f, 0.3f);
    DzText T;
    dz_make(c, &T, S->title, ft, caps, s, 0.02f, 0.84f);
    const float at = 0.0165f * u * c->fs, av = 0.038f * u * c->fs, cs = 0.0205f * u * c->fs,
                tg = 0.0115f * u * c->fs;

    // Credits paragraph, wrapped and balanced.
    DzText C;
    // Zeroed so that have_credits and the dz_free further down also work when no paragraph was
    // returned.
    memset(&C, 0, sizeof C);
    int have_credits = 0;
    if (char *para = dz_poster_credits(c)) {
        dz_make(c, &C, para, fc, 1, cs, 0.1f, 1.05f, 1);
        // Starts from the parameters dz_make used and changes only the width limit and balancing.
        // dz_place must follow the relayout, because the height sum below reads C.n and C.h.
        LayoutParams p = C.b.lp;
        p.max_width = 0.56f * Ws;
        p.balance = 1;
        dt_relayout(&C.b, &p);
        dz_place(&C, 1, cx, 0);
        have_credits = C.n > 0;
        free(para);
    }

    // A blank text takes no height, so its neighbours close up. The kicker is later drawn only if
    // e is above 0.
    const float e = d_blank(S->topLine) ? 0 : 2.6f * at;
    const float title_h = T.c * T.s + (float)(T.n > 1 ? T.n - 1 : 0) * T.h;
    const float wb = d_blank(S->bottomLine) ? 0 : 1.7f * av;
    const float a =
        have_credits ? 2 * cs + (C.c * C.s + (float)(C.n > 1 ? C.n - 1 : 0) * C.h) : 0;
    // Half the total height above scy. The 4.4 * tg is the share of the tag row, whose frames end
    // 2.7 * tg below the credits.
    const float top = c->scy - (e + title_h + wb + a + 4.4f * tg) / 2;

    // Kicker.
    if (e > 0)
        d_kick(c, 0, S->topLine, fk, 1, 1, at, 0.62f, cx, top + at, c->ink, 0.3f, 1, 0.05f * Ws);

    // Title on three layers.
    dz_place(&T, 1, cx, top + e + T.c * T.s);
    // Needs the placement just made, as the backdrop takes its box from T.
    dz_backdrop(c, &T);
    {
        TextAnim A = ta_make(1, c->ink);
        ta_in(&A, DK_MASK_RISE, 0, 0.8f, 0.25f, 0.4f, 0);
        ta_out(&A, DK_MASK_RISE, 0, 0.7f, 0.25f, 0.4f, 0);
        A.spread = 3;
        LayerLook k = look_plain(s, 0.26f);
        look_steel(&k, d_sweep(c, 1.1f * (float)c->tin, 1.3f));
        dz_region(&k, &T);
        // Layers 1, 2 and 3 get an extra blur of 0, 0.025 * s and 0.05 * s.
        dz_ladder(c, 1, 3, &k, 0.05f * s, s);
        d_text(c, &T.b, 1, &A, nullptr, cx, T.b0);
    }

    // Bottom line.
    if (!d_blank(S->bottomLine)) {
        DzText B;
        dz_make(c, &B, S->bottomLine, fb, d_caps_req(c), av, 0, 1);
        TextAnim A = ta_make(4, c->accent);
        ta_in(&A, DK_QUARTIC, 0.45f, 1.15f, 0.5f, 0.5f, 0);
        ta_out(&A, DK_FADE, 0, 0.7f, 0.3f, 0.4f, 0);
        A.unit = 1;
        LayerLook k = look_zero();
        k.fill = 1;
        k.glow = 0.2f;
        k.glow_radius = 0.22f * av;
        k.shadow = 0.35f;
        k.shadow_soft = 0.4f * av;
        k.shadow_drop = 0.018f * av;
        k.glow_col_on = 1;
        const float gc[3] = {1, 0.42f, 0.22f};
        memcpy(k.glow_col, gc, sizeof gc);
        k.grain = 0.4f;
        d_cfg(c, 4, &k, av);
        // The baseline sits 1.25 * av below the title's last one, leaving 0.45 * av of the 1.7 *
        // av reserved in wb.
        d_text(c, &B.b, 1, &A, nullptr, cx, T.bN + 1.25f * av);
        dz_free(&B);
    }
    const float Y = T.bN + wb;

    // Credits with a rule above them.
    if (have_credits) {
        LayerLook k = look_plain(cs, 0.4f);
        k.shadow_soft = 0.4f * cs;
        d_cfg(c, 5, &k, cs);
        float L = 0.18f * Ws * d_G(c, 0.5f, 0.7f, 0, 0.6f);
        // L is half the rule's length and follows the animation; the rule is left out while it is
        // shorter than one unit across.
        if (2 * L >= 1) {
            float y0 = Y + 0.2f * cs;
            d_rect_x(c, 5, 3, cx - L, y0, cx + L, y0 + fmaxf(0.001f * u, 1), 0, c->ink, 0.5f, 0,
                     0.4f);
        }
        TextAnim A = ta_make(5, c->ink);
        ta_in(&A, DK_FADE, 0.55f, 1.25f, 0.6f, 0.4f, 0);
        ta_out(&A, DK_FADE, 0, 0.7f, 0.3f, 0.4f, 0);
        A.whole = 1;
        // Puts the cap top 1.3 * cs below Y, clear of the rule at 0.2 * cs. The remaining 0.7 * cs
        // of the 2 * cs counted in a falls below the text.
        d_text(c, &C.b, 1, &A, nullptr, cx, Y + 1.3f * cs + C.c * cs);
    }
    dz_free(&C);

    // Framed tags: metaA, metaB and the brand word.
    {
        const char *texts[3] = {S->metaA, S->metaB, "NARV"};
        DzText G[3];
        const float p = 0.9f * tg, gap = 1.4f * tg;
        float row = 0;
        int k = 0;
        for (int i = 0; i < 3; ++i) {
            dz_make(c, &G[i], texts[i], fg, 1, tg, 0.12f, 1);
            // An empty tag adds neither frame nor gap, and k puts gaps only between tags that are
            // kept. With tg = 10 and three texts 50 wide, row is 150 + 54 + 28 = 232.
            if (G[i].b.has) {
                row += G[i].w + 2 * p + (k ? gap : 0);
                ++k;
            }
        }
        const float Zt = Y + a + 0.6f * tg, Zb = Zt + 2.1f * tg;
        // Fade-in times the inverse of fade-out; frames and texts share this value so that they
        // appear and vanish together.
        const float A = d_smooth(d_E(c, 0.8f, 0.5f)) * (1 - d_X(c, 0, 0.5f));
        LayerLook look = look_plain(tg, 0.3f);
        d_cfg(c, 6, &look, tg);
        const float q = fmaxf(0.0011f * u, 1);
        float x = cx - row / 2;
        for (int i = 0; i < 3; ++i) {
            if (G[i].b.has) {
                const float x1 = x + G[i].w + 2 * p;
                d_rect(c, 6, x, Zt, x1, Zt + q, 0, c->ink, 0.75f * A);
                d_rect(c, 6, x, Zb - q, x1, Zb, 0, c->ink, 0.75f * A);
                // The side bars stop short of the top and bottom bars. The bars are translucent,
                // so overlapping corners would show up denser.
                d_rect(c, 6, x, Zt + q, x + q, Zb - q, 0, c->ink, 0.75f * A);
                d_rect(c, 6, x1 - q, Zt + q, x1, Zb - q, 0, c->ink, 0.75f * A);
                TextAnim ta = ta_make(6, c->ink);
                ta.alpha = A;
                // Half the cap height below the frame's middle, which centres the capitals
                // vertically.
                d_text(c, &G[i].b, 0, &ta, nullptr, x + p, (Zt + Zb) / 2 + G[i].c * tg / 2);
                x = x1 + gap;
            }
            // Runs for empty tags as well, since each one went through dz_make.
            dz_free(&G[i]);
        }
    }
    dz_free(&T);
}
