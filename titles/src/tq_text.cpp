// Text parsing (UTF-8, subtitle markup, letter case, words) and layout
// (advances, letter spacing, kerning, line breaking and two-line balance).
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "tq_core.h"

namespace {

// Turns subtitle text into a run of styled, word-numbered code points, then into lines with
// positions and widths. text_parse decodes the bytes in one pass, carrying italic and font colour
// as state, and appends through push_char. layout_text works by index: entry i of its font, glyph,
// adv and x arrays belongs to run->ch[i]. It fills the advances first, then breaks lines, may move
// the break between two lines, and sets positions last. Both start by zeroing their target, so an
// earlier result must be released with run_free or layout_free beforehand.
struct NamedColour {
    const char *name;
    float r, g, b;
};

const NamedColour kNamed[11] = {
    {"white", 1, 1, 1},        {"black", 0, 0, 0},       {"red", 1, 0.2f, 0.2f},
    {"yellow", 1, 0.9f, 0.1f}, {"green", 0.3f, 1, 0.4f}, {"cyan", 0.3f, 1, 1},
    {"blue", 0.35f, 0.55f, 1}, {"magenta", 1, 0.3f, 1},  {"orange", 1, 0.6f, 0.15f},
    {"gray", 0.6f, 0.6f, 0.6f}, {"grey", 0.6f, 0.6f, 0.6f},
};

struct Colour {
    int has;
    float r, g, b;
};

int hexval(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Tests whether s starts with word, ignoring case in s. Only s is lowered, so word must be given
// in lower case. Reaching end before word is used up is no match.
int prefix_ci(const char *s, const char *end, const char *word)
{
    for (; *word; ++word, ++s)
        if (s >= end || tolower((unsigned char)*s) != *word)
            return 0;
    return 1;
}

// Colour of an opening font tag (text between '<' and '>'), or none.
int tag_colour(const char *p, const char *end, Colour *out)
{
    const char *c = nullptr;
    for (const char *q = p; q + 5 <= end; ++q)
        if (prefix_ci(q, end, "color")) {
            c = q + 5;
            break;
        }
    if (!c)
        return 0;
    // Steps over whatever separates the attribute from its value, so color=red and color = 'red'
    // both arrive at the r.
    while (c < end && (*c == ' ' || *c == '"' || *c == '\'' || *c == '='))
        ++c;
    if (c < end && *c == '#') {
        int n = 0, v[6];
        // The bounds test comes before the read, and counting stops at the first non-hex
        // character, so only v[0] to v[n-1] are set.
        while (n < 6 && c + 1 + n < end && (v[n] = hexval((unsigned char)c[1 + n])) >= 0)
            ++n;
        if (n == 6) {
            *out = Colour{1, (v[0] * 16 + v[1]) / 255.0f, (v[2] * 16 + v[3]) / 255.0f,
                          (v[4] * 16 + v[5]) / 255.0f};
            return 1;
        }
        // Three to five digits use the first three, each scaled from 0..15: #f80 gives 1, 8/15
        // (about 0.53) and 0.
        if (n >= 3) {
            *out = Colour{1, v[0] / 15.0f, v[1] / 15.0f, v[2] / 15.0f};
            return 1;
        }
        return 0;
    }
    for (const NamedColour &nc : kNamed)
        if (prefix_ci(c, end, nc.name)) {
            *out = Colour{1, nc.r, nc.g, nc.b};
            return 1;
        }
    return 0;
}

void push_char(GlyphRun *run, const GlyphChar &gc)
{
    // Capacity grows 64, 128, 256 and so on. The realloc result is checked before it replaces
    // run->ch, because on failure the old block is still valid and owned by the run.
    if (run->count == run->cap) {
        int nc = run->cap ? run->cap * 2 : 64;
        GlyphChar *n = (GlyphChar *)realloc(run->ch, (size_t)nc * sizeof(GlyphChar));
        if (!n)
            return;  // the character is dropped
        run->ch = n;
        run->cap = nc;
    }
    run->ch[run->count++] = gc;
}

// Layout gives these glyph -1 but keeps their advance. Lines break only at 0x20, so the other two
// hold their neighbours together.
bool is_space(int cp) { return cp == 0x20 || cp == 0xA0 || cp == 0x2009; }

}  // namespace

int tq_caps(int cp)
{
    if (cp >= 'a' && cp <= 'z')
        return cp - 32;
    if (cp >= 0x430 && cp <= 0x44F)
        return cp - 0x20;
    // These letters lie 0x50 above their capitals, not 0x20 as in the range before: 0x451 becomes
    // 0x401.
    if (cp >= 0x450 && cp <= 0x45F)
        return cp - 0x50;
    if (cp == 0x491)
        return 0x490;
    // 0xF7 is the division sign, sitting among the letters, and must stay as it is; 0xE9 becomes
    // 0xC9.
    if (cp >= 0xE0 && cp <= 0xFE && cp != 0xF7)
        return cp - 0x20;
    if (cp >= 0x100 && cp <= 0x17F && (cp & 1) && cp != 0x131 && cp != 0x149 && cp != 0x17F)
        return cp - 1;
    return cp;
}

void text_parse(GlyphRun *run, const char *text, int markup, int caps)
{
    memset(run, 0, sizeof *run);
    if (!text)
        return;
    const unsigned char *s = (const unsigned char *)text;
    size_t n = strlen(text), i = 0;
    Colour stack[8];
    int depth = 0;
    int italic = 0;
    // Index of the current word. It is -1 until the first non-space character, so spaces and
    // breaks before that are stored as word 0.
    int word = -1;
    int sep = 1;  // a space, a line break or the start came last
    while (i < n) {
        unsigned c = s[i];
        // A backslash followed by n or N is a line break even when markup is off.
        if (c == '\\' && i + 1 < n && (s[i + 1] == 'n' || s[i + 1] == 'N')) {
            GlyphChar gc{};
            gc.cp = 10;
            gc.brk = 1;
            gc.word = (uint16_t)(word < 0 ? 0 : word);
            push_char(run, gc);
            sep = 1;
            i += 2;
            continue;
        }
        if (markup && c == '{') {
            size_t j = i + 1;
            // The closing brace must come within 99 bytes; otherwise the opening brace is kept as
            // ordinary text.
            while (j < n && j <= i + 99 && s[j] != '}')
                ++j;
            if (j < n && j <= i + 99) {
                // {\an8} sets align to 8. The first match in a block counts and a later block
                // overrides it. The block is dropped from the text whatever it holds.
                for (size_t k = i + 1; k + 3 < j; ++k)
                    if (s[k] == '\\' && s[k + 1] == 'a' && s[k + 2] == 'n' && s[k + 3] >= '1' &&
                        s[k + 3] <= '9') {
                        run->align = s[k + 3] - '0';
                        break;
                    }
                i = j + 1;
                continue;
            }
        }
        // Requiring a letter or slash keeps text such as "a < b" literal. A closed tag with an
        // unknown name is dropped while the text around it stays.
        if (markup && c == '<' && i + 1 < n && (s[i + 1] == '/' || isalpha(s[i + 1]))) {
            size_t j = i + 1;
            while (j < n && j <= i + 199 && s[j] != '>')
                ++j;
            if (j < n && j <= i + 199) {
                int closing = s[i + 1] == '/';
                const char *name = (const char *)s + i + 1 + closing;
                const char *end = (const char *)s + j;
                // Italic is a flag, not a nesting count, so one closing tag ends it however many
                // were opened. The test after the i keeps names such as img out.
                if (name < end && (*name == 'i' || *name == 'I') &&
                    (name + 1 == end || name[1] == ' '))
                    italic = !closing;
                else if (prefix_ci(name, end, "font")) {
                    if (closing) {
                        if (depth > 0)
                            --depth;
                    } else if (depth < 8) {
                        Colour col;
                        // A font tag without a usable colour still pushes an entry, repeating the
                        // enclosing colour, so that its closing tag does not pop the outer one.
                        if (!tag_colour(name, end, &col))
                            col = depth > 0 ? stack[depth - 1] : Colour{0, 0, 0, 0};
                        stack[depth++] = col;
                    }
                }
                i = j + 1;
                continue;
            }
        }
        int cp;
        if (c < 0x80) {
            cp = (int)c;
            ++i;
        } else if (c < 0xC0) {
            cp = 0xFFFD;
            ++i;
        } else {
            // Number of continuation bytes expected. For 0xC3 0xA9, k is 1 and cp starts as 3,
            // then becomes 3 << 6 | 0x29 = 0xE9.
            int k = c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
            cp = (int)(c & (c < 0xE0 ? 0x1F : c < 0xF0 ? 0x0F : 0x07));
            size_t m = 1;
            for (; m <= (size_t)k; ++m) {
                if (i + m >= n || (s[i + m] & 0xC0) != 0x80)
                    break;
                cp = cp << 6 | (s[i + m] & 0x3F);
            }
            if (m <= (size_t)k) {
                // m is at least 1 here, so the loop moves on: 0xE2 followed by A gives U+FFFD and
                // then the A.
                cp = 0xFFFD;
                i += m;  // resume at the offending byte
            } else {
                i += (size_t)k + 1;
            }
        }
        // Dropping the carriage return makes CR LF a single break.
        if (cp == '\r')
            continue;
        if (cp == '\t')
            cp = ' ';
        GlyphChar gc{};
        if (cp == '\n') {
            gc.cp = 10;
            gc.brk = 1;
            gc.word = (uint16_t)(word < 0 ? 0 : word);
            push_char(run, gc);
            sep = 1;
            continue;
        }
        if (caps)
            cp = tq_caps(cp);
        gc.cp = cp;
        gc.italic = (uint8_t)italic;
        // 0x2009 is not a separator here although layout treats it as a space, so the text on both
        // sides of it shares one word number.
        if (cp == 0x20 || cp == 0xA0) {
            sep = 1;
        } else if (sep) {
            ++word;
            sep = 0;
        }
        gc.word = (uint16_t)(word < 0 ? 0 : word);
        if (depth > 0 && stack[depth - 1].has) {
            gc.has_colour = 1;
            gc.r = stack[depth - 1].r;
            gc.g = stack[depth - 1].g;
            gc.b = stack[depth - 1].b;
        }
        push_char(run, gc);
    }
    run->words = word + 1;
}

void run_free(GlyphRun *run)
{
    free(run->ch);
    memset(run, 0, sizeof *run);
}

// Clears the pointers so that a second call frees nothing. line_h and width keep their values.
void layout_free(TextLayout *lay)
{
    free(lay->font);
    free(lay->glyph);
    free(lay->adv);
    free(lay->x);
    lay->font = nullptr;
    lay->glyph = nullptr;
    lay->adv = nullptr;
    lay->x = nullptr;
    lay->count = 0;
    lay->nlines = 0;
}

namespace {

// Width of characters a..b-1 without trailing glyph -1 characters, minus
// one letter spacing.
float part_width(const TextLayout *L, int a, int b, float ls)
{
    while (a < b && L->glyph[a] == -1)
        ++a;
    int last = b - 1;
    while (last >= a && L->glyph[last] < 0)
        --last;
    if (last < a)
        return 0;
    float w = 0;
    for (int i = a; i <= last; ++i)
        w += L->adv[i];
    // Each advance includes the spacing after its character, and the last one is not visible:
    // three advances of 12 with ls 2 give 34.
    return w - ls;
}

}  // namespace

// For empty text or a failed allocation the result has count 0 and no lines, but line_h is still
// set.
void layout_text(TextLayout *lay, const GlyphRun *run, const LayoutParams *p)
{
    memset(lay, 0, sizeof *lay);
    lay->line_h = 1.22f * p->size * p->line_spacing;
    int n = run ? run->count : 0;
    if (n <= 0)
        return;
    lay->font = (const FontSlot **)calloc((size_t)n + 1, sizeof(FontSlot *));
    lay->glyph = (int *)calloc((size_t)n + 1, sizeof(int));
    lay->adv = (float *)calloc((size_t)n + 1, sizeof(float));
    lay->x = (float *)calloc((size_t)n + 1, sizeof(float));
    // Keeps the font's glyph index for spaces too, whose lay->glyph entry is -1, because their
    // advance and kerning still need it.
    int *real = (int *)calloc((size_t)n + 1, sizeof(int));
    if (!lay->font || !lay->glyph || !lay->adv || !lay->x || !real) {
        free(real);
        layout_free(lay);
        return;
    }
    lay->count = n;
    const float ls = p->spacing * p->size;
    const float stretch = p->stretch > 0 ? p->stretch : 1.0f;

    for (int i = 0; i < n; ++i) {
        const GlyphChar &c = run->ch[i];
        if (c.brk) {
            lay->glyph[i] = -2;
            lay->font[i] = p->font;
            real[i] = 0;
            continue;
        }
        const FontSlot *f = nullptr;
        int g = find_glyph(p->font, c.cp, &f);
        lay->font[i] = f;
        real[i] = f ? g : 0;
        // -2 marks a line break and -1 a space or a character no font was found for; the later
        // passes rely on telling these apart.
        lay->glyph[i] = !f || is_space(c.cp) ? -1 : g;
    }
    for (int i = 0; i < n; ++i) {
        const FontSlot *f = lay->font[i];
        if (lay->glyph[i] == -2 || !f)
            continue;
        float sc = f->scale * p->size * stretch;
        float a = (float)tq_glyph_advance(f, real[i]) * sc + ls;
        // Kerning goes into the left character's advance, so positions need no extra step. Both
        // glyphs must come from the same font slot, and index 0 gets none.
        if (i + 1 < n && lay->glyph[i + 1] != -2 && real[i] && real[i + 1] &&
            lay->font[i + 1] == f)
            a += (float)tq_glyph_kern(f, real[i], real[i + 1]) * sc;
        lay->adv[i] = a;
    }
    free(real);

    // Line breaking.
    int i = 0;
    while (i < n && lay->nlines < TQ_MAX_LINES) {
        // Only -1 entries are skipped. A break found here makes a line with first == end, which
        // keeps blank lines in place.
        while (i < n && lay->glyph[i] == -1)
            ++i;
        if (i >= n)
            break;
        int first = i, end = -1, next = -1, done = 0, opp = -1;
        float x = 0;
        for (int j = i; j < n; ++j) {
            if (lay->glyph[j] == -2) {
                end = j;
                next = j + 1;
                break;
            }
            if (run->ch[j].cp == ' ') {
                ++done;
                if (p->words_per_line > 0 && done >= p->words_per_line) {
                    end = j;
                    next = j + 1;
                    break;
                }
                // Remembers the latest place to break. The space itself is not tested against
                // max_width, so it may hang over the limit.
                opp = j;
                x += lay->adv[j];
                continue;
            }
            // With advances of 10, no spacing and max_width 100, "aaaa bbbb cccc" reaches 110 at
            // the first c and goes back to the second space. A word with no space before it on its
            // line runs over the limit instead.
            if (p->max_width > 0 && x + lay->adv[j] - ls > p->max_width && opp > first) {
                end = opp;
                next = opp + 1;
                break;
            }
            x += lay->adv[j];
        }
        if (end < 0) {
            end = n;
            next = n;
        }
        lay->lines[lay->nlines].first = first;
        lay->lines[lay->nlines].end = end;
        ++lay->nlines;
        i = next;
    }

    // Two-line balance.
    if (p->balance && p->words_per_line <= 0 && lay->nlines == 2) {
        TextLine &a = lay->lines[0], &b = lay->lines[1];
        // Only a break made at a space may move; one written in the text stays.
        if (a.end < n && run->ch[a.end].cp == ' ') {
            int best = -1;
            float best_w = 0;
            // Tries each space and keeps the split whose wider line is narrowest. With advances of
            // 10 and max_width 80, "aa bb cc dddd" first breaks as 80 and 40; splitting after bb
            // gives 50 and 70, so that wins. If no split fits, the first break stands.
            for (int s = a.first + 1; s < b.end; ++s) {
                if (run->ch[s].cp != ' ')
                    continue;
                float wl = part_width(lay, a.first, s, ls);
                float wr = part_width(lay, s + 1, b.end, ls);
                float m = wl > wr ? wl : wr;
                if (p->max_width > 0 && m > p->max_width)
                    continue;
                if (best < 0 || m < best_w) {
                    best = s;
                    best_w = m;
                }
            }
            if (best >= 0) {
                a.end = best;
                int f = best + 1;
                while (f < b.end && lay->glyph[f] == -1)
                    ++f;
                b.first = f;
            }
        }
    }

    // Positions and widths.
    for (int l = 0; l < lay->nlines; ++l) {
        TextLine &ln = lay->lines[l];
        float x = 0;
        int last = -1;
        // Positions restart at 0 on each line. The space at a break lies outside both lines and
        // keeps x 0, and trailing spaces inside a line do not count towards its width.
        for (int j = ln.first; j < ln.end; ++j) {
            lay->x[j] = x;
            x += lay->adv[j];
            if (lay->glyph[j] != -1 && lay->glyph[j] != -2)
                last = j;
        }
        float w = 0;
        if (last >= 0) {
            for (int j = ln.first; j <= last; ++j)
                w += lay->adv[j];
            w -= ls;
        }
        ln.width = w;
        if (w > lay->width)
            lay->width = w;
    }
}
