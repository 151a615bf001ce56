// The text modes of the render core: Credits One by One, End Crawl and
// Subtitles, each through one emitted layer, and the timing line.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tq_core.h"

namespace {

// Draws one frame of the credits cards, the end crawl, the subtitles and the timing line. For the
// three modes, tq_draw_text_mode picks the drawer, which takes its text size from the style row
// and the frame's short side and asks envelope for the animation state at this time. Text is then
// parsed, laid out, emitted into a heap DrawLayer and rasterised into the shared DrawTarget. Each
// layer has to be filled with its settings before anything is emitted into it, and layer_free has
// to release its items before the layer itself is freed. Vertical positions grow downwards.
inline int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Newline, space, no-break space and thin space leave no mark, so neither the letter totals nor
// the word weights count them.
bool is_blank(int cp) { return cp == 10 || cp == 0x20 || cp == 0xA0 || cp == 0x2009; }

int visible_chars(const GlyphRun *r)
{
    int n = 0;
    for (int i = 0; i < r->count; ++i)
        n += !is_blank(r->ch[i].cp);
    return n;
}

// Left, centre, right from the "Alignment" menu; 0 keeps the style's.
int align_of(int menu, int style)
{
    // Zero and negative menu values both mean "take the style's alignment", which is already in
    // the 0, 1, 2 form that the layout uses.
    if (menu <= 0)
        return style;
    // The menu is one ahead of the layout value: 1, 2, 3 become 0, 1, 2. Values above 3 also end
    // as 2, so an out-of-range setting still gives a valid alignment.
    return menu >= 3 ? 2 : menu - 1;
}

// The layer of a text mode with the finish applied for main size S.
void finish_layer(DrawLayer *L, const StyleFinish *f, const TitleSettings *s, float S)
{
    // Clearing first matters because the memory comes from malloc: the box count, the wipe switch
    // and the fade switch all have to start at 0, and the drawers only set them when needed.
    memset(L, 0, sizeof *L);
    L->fill = 1;
    L->accumulate = 0;
    L->opacity = (float)s->opacity;
    // The finish stores lengths as fractions of the text size, so an edge of 0.02 at S = 100 is 2
    // pixels and keeps its proportion at every frame size.
    L->outline = f->edge * S;
    L->shadow = f->shadow;
    L->shadow_soft = f->shadow_soft * S;
    // Angles run anticlockwise from the right while y grows downwards, hence the minus on the
    // sine. At 270 degrees the cosine is 0 and the negated sine is 1, so a distance of 0.04 at S =
    // 100 moves the shadow 4 pixels straight down.
    const double a = f->shadow_angle * M_PI / 180.0;
    L->shadow_dx = (float)(cos(a) * f->shadow_dist * S);
    L->shadow_dy = (float)(-sin(a) * f->shadow_dist * S);
    L->glow = f->glow;
    L->glow_radius = f->glow_radius * S;
    for (int c = 0; c < 3; ++c) {
        L->outline_col[c] = f->edge_col[c];
        L->shadow_col[c] = f->shadow_col[c];
        L->box_col[c] = f->box_col[c];
    }
    L->box_opacity = f->box_opacity;
}

// Blur and glow of the animation, the raster, and the layer's items freed.
void finish_render(DrawTarget *T, DrawLayer *L, const AnimState *st, const StyleFinish *f, float S)
{
    // The last step of a credits card or a cue. It has to follow emit, since it renders what the
    // layer holds and then empties it; the DrawLayer block itself still belongs to the caller, who
    // frees it.
    L->blur = st->blur;
    if (st->glow > 0) {
        // An animated glow scales the finish's own, with a floor of 0.35 so that it shows even on
        // a style without glow. With st->glow = 0.5 and no finish glow the result is 1.5 * 0.35 =
        // 0.525. When the animation adds nothing, the value from finish_layer stays.
        L->glow = (st->glow + 1) * fmaxf(f->glow, 0.35f);
        // A style without glow may also have no radius, so a quarter of the text size stands in
        // for it.
        if (!(L->glow_radius > 0))
            L->glow_radius = 0.25f * S;
    }
    block_render(T, L);
    layer_free(L);
}

// Fills a complete parameter block for layout_text. The size and wrap width are in pixels, and the
// alignment is already resolved to 0, 1 or 2 by align_of, not the raw menu value.
void set_params(LayoutParams *p, const FontSlot *font, float size, float spacing, float lsp,
                float wrap, int align, int balance)
{
    memset(p, 0, sizeof *p);
    p->font = font;
    p->size = size;
    p->spacing = spacing;
    p->line_spacing = lsp;
    p->max_width = wrap;
    p->align = align;
    p->balance = balance;
    p->stretch = 1;
}

// A parsed run, its layout and the parameters that made it, kept together because emit needs all
// three to agree. A Text filled by text_make has to go through text_free once.
struct Text {
    GlyphRun run;
    TextLayout lay;
    LayoutParams p;
};

void text_make(Text *tx, const char *text, int markup, int caps, const LayoutParams *p)
{
    text_parse(&tx->run, text, markup, caps);
    // The parameters are copied into the Text before the layout, so callers can reuse one local
    // LayoutParams for block after block while each Text keeps its own size for the later height
    // sums.
    tx->p = *p;
    layout_text(&tx->lay, &tx->run, &tx->p);
}

void text_free(Text *tx)
{
    run_free(&tx->run);
    layout_free(&tx->lay);
}

EmitStyle plain_style(const float text[3], const float accent[3])
{
    EmitStyle es;
    memset(&es, 0, sizeof es);
    memcpy(es.text, text, sizeof es.text);
    memcpy(es.accent, accent, sizeof es.accent);
    // Word numbers start at 0, so the zeroed struct would mean that the first word is highlighted;
    // -1 stands for none. Everything not set here, such as the box mode and the counter pointer,
    // stays zero for the caller to fill.
    es.hl_word = -1;
    return es;
}

// ---------------------------------------------------------------- credits

#define TQ_CARD_BLOCKS 61

// One stacked piece of a card. A role line with a name becomes two of these, so the number of
// blocks can exceed the number of credit lines.
struct CreditBlock {
    Text t;
    int kind;  // 0 name, 1 role, 2 heading
};

// Walks the parsed lines card by card, skips the cards that are not on screen at G->t, and for a
// visible one runs two passes: the first measures all blocks to place the card, the second emits
// them from the top down into a single layer.
void draw_credits(DrawTarget *T, const TitleSettings *s, const FrameGeometry *G,
                  const StyleFinish *f)
{
    // The clamp keeps a bad style number from indexing outside the style table.
    const TitleStyle &row = kTitle[clampi(s->titleStyle, 0, 6)];
    const FontSlot *mainF = font_for(s->font, row.font, s->fontFile);
    const FontSlot *smallF = font_for(s->font2, row.small_font, s->fontFile);
    const int align = align_of(s->align, row.align);
    // Letter case 0 follows the style, 2 forces capitals, and 1 makes the comparison false, which
    // leaves the text as typed.
    const int nameCaps = s->caseMode == 0 ? row.name_caps : s->caseMode == 2;
    const int smallCaps = s->caseMode == 0 ? row.small_caps : s->caseMode == 2;
    // The style gives sizes as percentages of the short side. A card_name of 6 on a 1920 by 1080
    // frame gives N = 64.8 pixels at size 1, and the same on a 1080 by 1920 frame.
    const float N = (float)(s->size * row.card_name / 100.0 * G->short_side);
    const float R = (float)(s->size2 * row.card_role / 100.0 * G->short_side);
    const float wrap = (float)((G->x1 - G->x0) * s->wrap / 100.0);
    const float lsp = (float)s->lineSpacing;
    const int anim = s->animIn != 0 ? s->animIn : row.anim_in;

    char *text = credits_text(s);
    CreditLine *lines = nullptr;
    const int nl = cred_parse(text, &lines);
    // One card's whole slot, including the empty gap. With in 1.2, hold 3, out 1 and gap 0.3 it is
    // 5.5 s, so with a start of 0.3 the third card begins at 0.3 + 2 * 5.5 = 11.3 s.
    const double period = s->inTime + s->hold + s->outTime + s->cardGap;
    CreditBlock *blocks = (CreditBlock *)calloc(TQ_CARD_BLOCKS, sizeof(CreditBlock));
    int card = -1;
    for (int i = 0; i < nl && blocks; ++i) {
        // Only a non-blank line at the very top or right after a blank one opens a card, so
        // several blank lines in a row do not produce empty cards.
        if (lines[i].kind == 0 || (i > 0 && lines[i - 1].kind != 0))
            continue;
        // Line i starts card k; its lines run up to the next blank line.
        ++card;
        // Kind 0 is a blank line. The end e is exclusive, and the outer loop walks over the rest
        // of this card's lines without starting another one.
        int e = i;
        while (e < nl && lines[e].kind != 0)
            ++e;
        AnimState st;
        const double start = s->start + card * period;
        // The card number was already advanced, so a hidden card still takes up its time slot.
        // Leaving here is also cheap: no text has been built yet, so there is nothing to free.
        if (!envelope(anim, s->animOut, &st, G->t, start, s->inTime, s->hold, s->outTime, s->push,
                      N))
            continue;
        // The animation's extra spacing goes into the layout itself, so the lines are measured and
        // wrapped with the letters as far apart as they are drawn in this frame.
        const float nameSp = row.name_spacing + (float)s->tracking + st.spacing;
        const float roleSp = row.role_spacing * 0.7f + (float)s->tracking + st.spacing;
        int nb = 0;
        LayoutParams p;
        for (int k = i; k < e && nb < TQ_CARD_BLOCKS; ++k) {
            const CreditLine &c = lines[k];
            // Kind 2 carries both a role and a name. The role block is built here, and the same
            // line then falls through to the name branch below.
            if (c.kind == 2) {
                set_params(&p, smallF, R, roleSp, lsp, wrap, align, 0);
                text_make(&blocks[nb].t, c.role, 0, smallCaps, &p);
                blocks[nb++].kind = 1;
                // The role may have used the last slot; without this second test the name would be
                // written past the end of the array.
                if (nb >= TQ_CARD_BLOCKS)
                    break;
            }
            if (c.kind == 1) {
                set_params(&p, mainF, 1.15f * N, nameSp, lsp, wrap, align, 0);
                text_make(&blocks[nb].t, c.text, 0, 1, &p);
                blocks[nb++].kind = 2;
            } else {
                set_params(&p, mainF, N, nameSp, lsp, wrap, align, 0);
                text_make(&blocks[nb].t, c.text, 0, nameCaps, &p);
                blocks[nb++].kind = 0;
            }
        }
        // Card height and place.
        float height = 0;
        int total = 0;
        for (int b = 0; b < nb; ++b) {
            const Text &t = blocks[b].t;
            int lines_n = t.lay.nlines > 0 ? t.lay.nlines : 1;
            // A block is 0.72 of its size above the first baseline and 0.22 below the last, 0.94
            // together, plus one line step for each extra line. The emitting pass uses the same
            // three figures, so a change here has to be made there too.
            height += (float)(lines_n - 1) * t.lay.line_h + 0.94f * t.p.size;
            // A role sits close to the name under it, other blocks stand further apart. The last
            // block adds no gap, since otherwise the card would sit too high for its anchor.
            if (b + 1 < nb)
                height += blocks[b].kind == 1 ? 0.45f * R : 0.7f * N;
            total += visible_chars(&t.run);
        }
        const float anchor = row.anchor;
        // The anchor is applied to both the area and the card: 0.5 centres the card, 0 puts its
        // top on the upper edge and 1 its bottom on the lower edge. For an area of 1000 and a
        // height of 200, 0.5 gives a top 400 below y0.
        const float top = G->y0 + (G->y1 - G->y0) * anchor - anchor * height + G->oy;
        const float ax = (align == 0 ? G->x0 : align == 2 ? G->x1 : (G->x0 + G->x1) / 2) + G->ox;

        DrawLayer *L = (DrawLayer *)malloc(sizeof(DrawLayer));
        if (L) {
            finish_layer(L, f, s, N);
            int counter = 0;
            // Starts inside out, with the minimum above the maximum, so that the first emitted
            // glyph replaces all four values and an untouched box can be recognised afterwards.
            float bounds[4] = {1e30f, 1e30f, -1e30f, -1e30f};
            float y = top;
            for (int b = 0; b < nb; ++b) {
                const Text &t = blocks[b].t;
                EmitStyle es = plain_style(f->text, f->accent);
                if (blocks[b].kind == 1)
                    memcpy(es.text, f->accent, sizeof es.text);
                es.pivot_x = ax;
                // Every block gets the centre of the whole card as its pivot, so the blocks share
                // one fixed point when the animation scales them.
                es.pivot_y = top + height / 2;
                // Only a box per line is left to emit. The single box needs the bounds of all
                // blocks and is added after the loop.
                es.box_mode = f->box == 1 ? 1 : 0;
                es.box_pad = f->box_pad;
                es.box_round = f->box_round;
                // The counter lives outside the loop and the total covers the whole card, so the
                // letter count runs on from block to block and does not restart at each one.
                es.counter = &counter;
                es.total = total;
                const float base = y + 0.72f * t.p.size;
                emit(L, &t.run, &t.lay, &t.p, &st, &es, ax, base, bounds);
                const int lines_n = t.lay.nlines > 0 ? t.lay.nlines : 1;
                y = base + (float)(lines_n - 1) * t.lay.line_h + 0.22f * t.p.size;
                y += blocks[b].kind == 1 ? 0.45f * R : 0.7f * N;
            }
            const bool any = bounds[0] <= bounds[2] && bounds[1] <= bounds[3];
            // The padding follows the name size: with box_pad 0.28 and N = 100 it is 28 pixels
            // above and below, and 1.25 times that, 35 pixels, at the sides. The count test keeps
            // the write inside the layer's box array.
            if (f->box == 2 && any && L->nboxes < TQ_MAX_BOXES) {
                const float pd = f->box_pad * N;
                BoxItem &bx = L->boxes[L->nboxes++];
                bx.x0 = bounds[0] - 1.25f * pd;
                bx.y0 = bounds[1] - pd;
                bx.x1 = bounds[2] + 1.25f * pd;
                bx.y1 = bounds[3] + pd;
                bx.radius = f->box_round * pd;
            }
            // Animation 8 is Wipe in the menu. Its range is taken from the drawn bounds, widened
            // by a tenth of the name size on both sides, and without any drawn glyph those bounds
            // would be meaningless.
            if (anim == 8 && any) {
                L->wipe = st.progress;
                L->wipe_soft = 0.25f;
                L->wipe_on = 1;
                L->wipe_x0 = bounds[0] - 0.1f * N;
                L->wipe_x1 = bounds[2] + 0.1f * N;
                L->opacity *= st.alpha;
            }
            finish_render(T, L, &st, f, N);
            free(L);
        }
        for (int b = 0; b < nb; ++b)
            text_free(&blocks[b].t);
        // The block array is reused by the next card, so the pointers just freed are wiped and no
        // later card can meet them.
        memset(blocks, 0, TQ_CARD_BLOCKS * sizeof(CreditBlock));
    }
    free(blocks);
    free(lines);
    free(text);
}

// ---------------------------------------------------------------- crawl

void draw_crawl(DrawTarget *T, const TitleSettings *s, const FrameGeometry *G,
                const StyleFinish *f)
{
    // The crawl is one long column of lines whose offsets are fixed first and then moved by time.
    // Only lines near the frame are laid out, so the cost of a frame does not grow with the glyphs
    // of the whole list.
    const TitleStyle &row = kTitle[clampi(s->titleStyle, 0, 6)];
    const FontSlot *mainF = font_for(s->font, row.font, s->fontFile);
    const FontSlot *smallF = font_for(s->font2, row.small_font, s->fontFile);
    const float S = (float)(s->size * row.crawl / 100.0 * G->short_side);
    const int nameCaps = s->caseMode == 0 ? row.name_caps : s->caseMode == 2;
    // Unlike the cards, the crawl sets roles in capitals unless the menu says As Typed; the
    // style's own small_caps is not consulted.
    const int smallCaps = s->caseMode != 1;
    const bool stack = s->crawlLayout == 1;
    const float cx = (G->x0 + G->x1) / 2 + G->ox;
    // Each column gives up 0.55 S at the centre line, which leaves a gutter of 1.1 S between the
    // right-aligned roles and the left-aligned names.
    const float colW = (G->x1 - G->x0) / 2 - 0.55f * S, fullW = G->x1 - G->x0;
    const float Lp = (float)(1.45 * S * s->lineSpacing);
    // Speed is a percentage of the frame height per second: 7 on a 1080 high frame is 75.6 pixels
    // per second. The test below also stops the division by v from seeing zero.
    const double v = s->crawlSpeed / 100.0 * G->h;
    if (!(v > 0))
        return;

    char *text = credits_text(s);
    CreditLine *lines = nullptr;
    const int nl = cred_parse(text, &lines);
    // With no lines the pointer stays null and takes the same early exit as a failed allocation,
    // which still frees both the text and the parsed lines.
    float *pos = nl > 0 ? (float *)malloc((size_t)nl * sizeof(float)) : nullptr;
    if (!pos) {
        free(lines);
        free(text);
        return;
    }
    float off = 0;
    for (int i = 0; i < nl; ++i) {
        switch (lines[i].kind) {
        case 2:
            pos[i] = off;
            // A stacked entry needs room for two rows: the name is drawn 0.75 Lp under its role,
            // which leaves a full Lp before the next entry.
            off += stack ? 1.75f * Lp : Lp;
            break;
        case 1:
            // A heading takes 2.2 Lp, of which 0.5 lies above it and 1.7 below.
            pos[i] = off + 0.5f * Lp;
            off += 2.2f * Lp;
            break;
        case 3:
            pos[i] = off;
            off += Lp;
            break;
        default:
            pos[i] = off;
            off += 0.9f * Lp;
            break;
        }
    }
    const double content = off;
    AnimState st;
    // The crawl lasts until the content has passed through the full frame height. For 2160 pixels
    // of content on a 1080 frame at 75.6 pixels per second that is 42.86 s; with fades of 1.2 and
    // 1 the hold is 40.66 s. The Hold setting plays no part.
    const double hold = (content + G->h) / v - s->inTime - s->outTime;
    if (envelope(1, 1, &st, G->t, s->start, s->inTime, hold, s->outTime, 0, S)) {
        // At the start time the top of the list is at the lower frame edge, and it rises by v each
        // second.
        const double top = G->h - (G->t - s->start) * v + G->oy;
        DrawLayer *L = (DrawLayer *)malloc(sizeof(DrawLayer));
        if (L) {
            finish_layer(L, f, s, S);
            if (s->crawlFade > 0.0001) {
                L->fade_on = 1;
                L->fade_h = (float)(s->crawlFade / 100.0 * G->h);
            }
            const float nameSp = row.name_spacing * 0.5f + (float)s->tracking;
            const float roleSp = row.role_spacing * 0.5f + (float)s->tracking;
            const float lsp = (float)s->lineSpacing;
            // Lays out, emits and frees one string. The layer is captured by reference and
            // collects the items of all visible lines, so the raster runs once after the loop.
            auto put = [&](const char *str, const FontSlot *font, float size, float sp, int caps,
                           float wrap, int align, float x, float base, const float *col) {
                LayoutParams p;
                set_params(&p, font, size, sp, lsp, wrap, align, 0);
                Text t;
                text_make(&t, str, 0, caps, &p);
                EmitStyle es = plain_style(col, f->accent);
                emit(L, &t.run, &t.lay, &t.p, &st, &es, x, base, nullptr);
                text_free(&t);
            };
            for (int i = 0; i < nl; ++i) {
                const CreditLine &c = lines[i];
                if (c.kind == 0)
                    continue;
                const double b = top + pos[i] + 0.72 * S;
                // Skips lines well outside the frame. The margins of 3 and 4 text sizes are there
                // so that wrapped rows, stacked names and soft edges do not pop in or out at the
                // border.
                if (b < -3.0 * S || b > G->h + 4.0 * S)
                    continue;
                const float base = (float)b;
                if (c.kind == 2) {
                    const float rs = (float)(0.78 * S * s->size2);
                    if (stack) {
                        put(c.role, smallF, rs, roleSp, smallCaps, fullW, 1, cx, base, f->accent);
                        put(c.text, mainF, S, nameSp, nameCaps, fullW, 1, cx, base + 0.75f * Lp,
                            f->text);
                    } else {
                        put(c.role, smallF, rs, roleSp, smallCaps, colW, 2, cx - 0.55f * S, base,
                            f->accent);
                        put(c.text, mainF, S, nameSp, nameCaps, colW, 0, cx + 0.55f * S, base,
                            f->text);
                    }
                } else if (c.kind == 1) {
                    put(c.text, mainF, 1.25f * S, row.role_spacing * 0.6f + (float)s->tracking, 1,
                        fullW, 1, cx, base + 0.3f * S, f->text);
                } else {
                    // In Two Columns a bare name directly below a role line belongs to that role,
                    // so it goes into the name column. After a blank line or a heading it is
                    // centred over the full width.
                    const bool cont = !stack && i > 0 &&
                                      (lines[i - 1].kind == 2 || lines[i - 1].kind == 3);
                    if (cont)
                        put(c.text, mainF, S, nameSp, nameCaps, colW, 0, cx + 0.55f * S, base,
                            f->text);
                    else
                        put(c.text, mainF, S, nameSp, nameCaps, fullW, 1, cx, base, f->text);
                }
            }
            block_render(T, L);
            layer_free(L);
            free(L);
        }
    }
    free(pos);
    free(lines);
    free(text);
}

// ---------------------------------------------------------------- subtitles

// Weight of each word of a run: its drawable characters + 1.5.
void word_weights(const GlyphRun *r, double *w)
{
    // Every word starts at 1.5, so even a one-letter word gets a noticeable share of the time. "Hi
    // there" weighs 3.5 and 6.5, 10 in all.
    for (int k = 0; k < r->words; ++k)
        w[k] = 1.5;
    for (int i = 0; i < r->count; ++i)
        if (!is_blank(r->ch[i].cp) && r->ch[i].word < r->words)
            w[r->ch[i].word] += 1;
}

void draw_subs(DrawTarget *T, const TitleSettings *s, const FrameGeometry *G,
               const StyleFinish *f, const SrtList *cues, int *current)
{
    *current = 0;
    const SubStyle &row = kSub[clampi(s->subStyle, 0, 13)];
    const FontSlot *font = font_for(s->font, row.font, s->fontFile);
    const int caps = s->caseMode == 0 ? row.caps : s->caseMode == 2;
    const int align = s->align <= 0 ? 1 : align_of(s->align, 1);
    // The menu becomes a word count, with 0 for the whole cue: entry 1 gives 0, and entries 2 to 7
    // give 1 to 6.
    const int words = s->wordsPerLine == 0   ? row.words
                      : s->wordsPerLine <= 1 ? 0
                                             : clampi(s->wordsPerLine, 2, 7) - 1;
    const bool highlight = s->wordHighlight == 0 ? row.highlight != 0 : s->wordHighlight == 2;
    int anim = s->animIn != 0 ? s->animIn : row.anim_in;
    // Typewriter is replaced by Fade for subtitles.
    if (anim == 5)
        anim = 1;
    const float S = (float)(s->size * row.size / 100.0 * G->short_side);
    const float spacing = (float)s->tracking + row.spacing;
    const float lsp = (float)(s->lineSpacing * row.line_spacing);
    const float wrap = (float)(s->wrap / 100.0 * (G->x1 - G->x0));
    float bottom = G->y0 + (G->y1 - G->y0) * row.vpos + G->oy;
    float topPos = G->y0 + 0.02f * (G->y1 - G->y0) + G->oy;
    const double ts = G->t - s->srtOffset;
    const float hlText[3] = {0.04f, 0.04f, 0.05f};
    const float x = (align == 0 ? G->x0 : align == 2 ? G->x1 : (G->x0 + G->x1) / 2) + G->ox;

    // Runs from the last cue to the first, so when cues overlap the latest one takes the place
    // nearest the edge and earlier ones stack away from it. It also makes *current the number,
    // counted from 1, of the latest active cue.
    for (int ci = cues->count - 1; ci >= 0; --ci) {
        const SrtCue &cue = cues->cue[ci];
        // The end is exclusive, so of two cues that touch only the second is active on the shared
        // instant.
        if (!(cue.start <= ts && ts < cue.end))
            continue;
        if (*current == 0)
            *current = ci + 1;
        GlyphRun run;
        text_parse(&run, cue.text, 1, caps);
        double cs = cue.start, ce = cue.end;
        int hw = -1;
        double htime = 0;
        if ((words > 0 || highlight) && run.words > 0) {
            double *w = (double *)malloc((size_t)run.words * sizeof(double));
            if (w) {
                word_weights(&run, w);
                double W = 0;
                for (int k = 0; k < run.words; ++k)
                    W += w[k];
                const double dur = cue.end - cue.start;
                // Turns the elapsed share of the cue into weight units. For "Hi there" over 2 s, 1
                // s in gives 5, which passes the 3.5 of the first word and selects word 1. The
                // lower limit on the duration avoids a division by zero.
                const double goal = (ts - cue.start) / fmax(dur, 0.001) * W;
                // The last word is the default, in case rounding lets the goal reach the full
                // weight and the loop ends without a hit.
                int h = run.words - 1;
                double cum = 0, before = 0;
                for (int k = 0; k < run.words; ++k) {
                    if (cum + w[k] > goal) {
                        h = k;
                        break;
                    }
                    cum += w[k];
                }
                before = 0;
                for (int k = 0; k < h; ++k)
                    before += w[k];
                if (highlight) {
                    hw = h;
                    // Time since the word began. In the same example the second word starts at 3.5
                    // * 2 / 10 = 0.7 s, so at 1 s this is 0.3 s.
                    htime = ts - (cue.start + before * dur / W);
                }
                if (words > 0) {
                    // Rounds down to the first word of the chunk. With 3 words at a time and word
                    // 4 current, a = 3 and b = 5, or 4 when the cue has only five words.
                    const int a = h - h % words;
                    const int b = a + words - 1 < run.words - 1 ? a + words - 1 : run.words - 1;
                    double wa = 0, wb = 0;
                    for (int k = 0; k < a; ++k)
                        wa += w[k];
                    wb = wa;
                    for (int k = a; k <= b; ++k)
                        wb += w[k];
                    GlyphRun chunk;
                    memset(&chunk, 0, sizeof chunk);
                    chunk.ch = (GlyphChar *)malloc(((size_t)run.count + 1) * sizeof(GlyphChar));
                    if (chunk.ch) {
                        bool started = false;
                        for (int i = 0; i < run.count; ++i) {
                            const int wd = run.ch[i].word;
                            if (wd < a || wd > b)
                                continue;
                            GlyphChar gc = run.ch[i];
                            if (!started && is_blank(gc.cp))
                                continue;  // the space that ends the word before
                            started = true;
                            // The cue's own line breaks become spaces, so that the chunk is
                            // wrapped by the layout alone.
                            if (gc.brk) {
                                gc.brk = 0;
                                gc.cp = ' ';
                            }
                            chunk.ch[chunk.count++] = gc;
                        }
                        chunk.cap = run.count + 1;
                        chunk.align = run.align;
                        // Word numbers are not renumbered in the chunk, so the count of the full
                        // run is kept and the highlighted word's index still fits.
                        chunk.words = run.words;
                        run_free(&run);
                        // The chunk takes over as run, whose old characters were just freed, so
                        // the one run_free at the end of the loop covers both cases. If the
                        // allocation failed, the whole cue is shown with its full times.
                        run = chunk;
                        cs = cue.start + wa * dur / W;
                        ce = cue.start + wb * dur / W;
                    }
                }
                free(w);
            }
        }
        LayoutParams p;
        set_params(&p, font, S, spacing, lsp, wrap, align, 1);
        TextLayout lay;
        layout_text(&lay, &run, &p);
        if (lay.nlines > 0) {
            const double d = ce - cs;
            double fd = s->cueFade;
            // Keeps both fades inside the display time: with a fade of 0.06 and a chunk of 0.1 s,
            // each becomes 0.05 and they meet in the middle.
            if (d < 2 * fd)
                fd = d / 2;
            AnimState st;
            int vis;
            double in;
            if (anim == 10) {
                in = fmin(0.4 * d, 0.14);
                // Pop has its own short entrance, at most 0.14 s or 40 percent of the chunk, and
                // leaves with a plain fade. As the fade takes at most half, the hold cannot turn
                // negative.
                vis = envelope(10, 1, &st, ts, cs, in, d - in - fd, fd, 0, S);
            } else {
                in = anim == 11 ? 0 : fd;
                vis = envelope(anim, s->animOut, &st, ts, cs, in, d - in - fd, fd, 0, S);
            }
            // Chunks inside a cue follow each other without a fade.
            if (ce < cue.end - 1e-6 && ts >= ce - fd && ts < ce) {
                st.alpha = 1;
                st.blur = 0;
                vis = 1;
            }
            // Pop is left out here so that each new chunk still pops in; other animations would
            // otherwise dim or shift the text at every chunk change.
            if (cs > cue.start + 1e-6 && anim != 10 && ts >= cs && ts < cs + in) {
                st.alpha = 1;
                st.blur = 0;
                st.dy = 0;
                vis = 1;
            }
            if (vis) {
                const float bh = 0.22f * S + (float)(lay.nlines - 1) * lay.line_h + 0.72f * S;
                float top;
                // Alignments 7 to 9 place the cue at the top, where later ones stack downwards.
                // All others build upwards from the bottom line.
                if (run.align >= 7 && run.align <= 9) {
                    top = topPos;
                    topPos += bh + 0.35f * S;
                } else {
                    top = bottom - bh;
                    bottom -= bh + 0.35f * S;
                }
                DrawLayer *L = (DrawLayer *)malloc(sizeof(DrawLayer));
                if (L) {
                    finish_layer(L, f, s, S);
                    EmitStyle es = plain_style(f->text, f->accent);
                    es.hl_word = hw;
                    es.hl_time = (float)htime;
                    es.hl_kind = row.hl_kind;
                    es.box_mode = f->box;
                    es.box_pad = f->box_pad;
                    es.box_round = f->box_round;
                    es.pivot_x = x;
                    es.pivot_y = top + bh / 2;
                    memcpy(es.hl_text, hlText, sizeof hlText);
                    emit(L, &run, &lay, &p, &st, &es, x, top + 0.72f * S, nullptr);
                    finish_render(T, L, &st, f, S);
                    free(L);
                }
            }
        }
        layout_free(&lay);
        run_free(&run);
    }
}

// ---------------------------------------------------------------- timing line

void draw_hud(DrawTarget *T, const TitleSettings *s, const FrameGeometry *G, double ts, int cue,
              int cues)
{
    char line[256];
    const double origin = s->timeRef == 1 ? 0.0 : s->clipStart;
    if (s->mode == 4)
        snprintf(line, sizeof line,
                 "NARV Titles  frame %.0f  origin %.0f  %.3f fps  clip %.3f s  srt %.3f s  cue %d / "
                 "%d",
                 s->time, origin, s->fps, G->t, ts, cue, cues);
    else
        snprintf(line, sizeof line, "NARV Titles  frame %.0f  origin %.0f  %.3f fps  clip %.3f s",
                 s->time, origin, s->fps, G->t);
    // Slot 5 is preferred, then the first slot that has a font. With none loaded the line is
    // silently left out.
    const FontSlot *font = tq_font_slot(5);
    for (int i = 0; !font && i < TQ_FONT_COUNT; ++i)
        font = tq_font_slot(i);
    if (!font)
        return;
    // 23.8 pixels on a 1080 short side; below about 409 the floor of 9 keeps the line readable.
    const float size = fmaxf(0.022f * G->short_side, 9.0f);
    LayoutParams p;
    set_params(&p, font, size, 0, 1, 0, 0, 0);
    Text t;
    text_make(&t, line, 0, 0, &p);
    DrawLayer *L = (DrawLayer *)calloc(1, sizeof(DrawLayer));
    if (L) {
        L->opacity = 1;
        L->fill = 1;
        L->box_opacity = 0.7f;
        const float white[3] = {0.95f, 0.95f, 0.95f}, black[3] = {0, 0, 0};
        EmitStyle es = plain_style(white, black);
        es.box_mode = 2;
        es.box_pad = 0.35f;
        AnimState st;
        // A settled state: opacity, scale and progress have to be set to 1 because the zeroed
        // struct would describe invisible text.
        memset(&st, 0, sizeof st);
        st.alpha = 1;
        st.scale = 1;
        st.progress = 1;
        emit(L, &t.run, &t.lay, &t.p, &st, &es, 0.6f * size, 1.4f * size, nullptr);
        // The softness and grain belong to the target, not to the layer. They are switched off so
        // that the timing line stays crisp, and put back because the target outlives this call.
        const float soft = T->softness, grain = T->grain;
        T->softness = 0;
        T->grain = 0;
        block_render(T, L);
        T->softness = soft;
        T->grain = grain;
        layer_free(L);
        free(L);
    }
    text_free(&t);
}

}  // namespace

void tq_draw_text_mode(DrawTarget *T, const TitleSettings *s, const FrameGeometry *G,
                       const StyleFinish *f, int *cue, int *cues)
{
    *cue = 0;
    *cues = 0;
    // The other modes draw nothing here and leave both cue numbers at 0. The cue list is loaded
    // and freed within each call, so nothing about it is kept between frames.
    if (s->mode == 1) {
        draw_credits(T, s, G, f);
    } else if (s->mode == 2) {
        draw_crawl(T, s, G, f);
    } else if (s->mode == 4) {
        SrtList l;
        tq_load_cues(s, &l);
        *cues = l.count;
        draw_subs(T, s, G, f, &l, cue);
        tq_srt_free(&l);
    }
}

void tq_draw_hud(DrawTarget *T, const TitleSettings *s, const FrameGeometry *G, int cue, int cues)
{
    // Subtracts the same offset as draw_subs, so the time shown is the one the cues are chosen by.
    draw_hud(T, s, G, G->t - s->srtOffset, cue, cues);
}
