// Credits and subtitle sources: bounded file reading, the credits grammar
// and SubRip cues.
#include <stdlib.h>
#include <string.h>

#include "nr_file.h"
#include "tq_core.h"

// Turns credits and SubRip text into arrays of lines or cues. For credits, credits_text picks the
// file or the settings text and returns a normalised copy, the form that cred_parse cuts up in
// place, so that buffer must outlive the lines. For subtitles, tq_srt_parse works on its own
// cleaned copy and gives each cue separate storage, which tq_srt_free releases. Both paths first
// reduce line endings to \n, because the parsers split on nothing else.
char *read_file(const char *path, size_t *size_out)
{
    return nr_file_read_whole(path, 0, TQ_READ_MAX, size_out);
}

// Returns a malloc'd copy that the caller frees, or null when memory runs out. Null input gives an
// empty string.
char *tq_normalise_credits(const char *text)
{
    if (!text)
        text = "";
    const unsigned char *s = (const unsigned char *)text;
    if (s[0] == 0xEF && s[1] == 0xBB && s[2] == 0xBF)
        s += 3;
    size_t n = strlen((const char *)s);
    char *out = (char *)malloc(n + 1);
    if (!out)
        return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) {
        // CRLF and a lone CR both become one \n, so the result never outgrows n + 1 bytes.
        if (s[i] == '\r') {
            out[o++] = '\n';
            if (i + 1 < n && s[i + 1] == '\n')
                ++i;
        } else {
            out[o++] = (char)s[i];
        }
    }
    out[o] = 0;
    return out;
}

char *credits_text(const TitleSettings *s)
{
    char *file = read_file(s->creditsFile, nullptr);
    // The settings text is used only when read_file returns null; a file that was read wins even
    // if it is empty.
    char *out = tq_normalise_credits(file ? file : s->credits);
    free(file);
    return out;
}

namespace {

// Order is priority: cred_parse takes the first entry found anywhere in the line, not the leftmost
// match. "A: B -- C" splits at " -- " into "A: B" and "C". Dashes need spaces around them, so a
// hyphenated word stays whole.
const char *const kSeps[7] = {" \xE2\x80\x94 ", " \xE2\x80\x93 ", " -- ", " | ", "\t", ": ", " - "};

}  // namespace

// Kinds are 0 blank, 1 heading, 2 role with name and 3 plain text. The lines point into text,
// which is modified; the caller frees the array, which can be non-null even when the count is 0.
int cred_parse(char *text, CreditLine **lines_out)
{
    *lines_out = nullptr;
    if (!text)
        return 0;
    int cap = 64, n = 0;
    CreditLine *L = (CreditLine *)malloc((size_t)cap * sizeof(CreditLine));
    if (!L)
        return 0;
    // A typed backslash and n become a space and a newline. The length stays the same, so this
    // works in place, and the trim below removes the space.
    for (char *p = text; *p; ++p)
        if (p[0] == '\\' && (p[1] == 'n' || p[1] == 'N')) {
            p[0] = ' ';
            p[1] = '\n';
            ++p;
        }
    char *p = text;
    while (*p) {
        char *e = strchr(p, '\n');
        char *next = e ? e + 1 : p + strlen(p);
        if (e)
            *e = 0;
        char *line = p;
        // Tabs stay because a leading tab is a separator: a tab before "Editor" gives an empty
        // role and the text "Editor".
        while (*line == ' ')
            ++line;
        size_t len = strlen(line);
        while (len > 0 && (line[len - 1] == ' ' || line[len - 1] == '\t'))
            line[--len] = 0;
        if (n == cap) {
            CreditLine *nl = (CreditLine *)realloc(L, (size_t)cap * 2 * sizeof(CreditLine));
            if (!nl)
                break;
            L = nl;
            cap *= 2;
        }
        CreditLine &c = L[n++];
        c.role = nullptr;
        c.text = nullptr;
        if (!len) {
            c.kind = 0;
        } else if (line[0] == '#') {
            while (*line == '#' || *line == ' ')
                ++line;
            c.kind = 1;
            c.text = line;
        } else {
            char *at = nullptr;
            size_t sl = 0;
            for (const char *sep : kSeps) {
                at = strstr(line, sep);
                if (at) {
                    sl = strlen(sep);
                    break;
                }
            }
            if (at) {
                *at = 0;
                char *role = line;
                while (*role == ' ' || *role == '\t')
                    ++role;
                char *name = at + sl;
                while (*name == '\t' || *name == ' ')
                    ++name;
                c.kind = 2;
                c.role = role;
                c.text = name;
            } else {
                c.kind = 3;
                c.text = line;
            }
        }
        p = next;
    }
    *lines_out = L;
    return n;
}

// Reads m:s or h:m:s with an optional fraction after a dot or comma. Returns 0, or -1 with the
// outputs untouched. "00:01:02,500" gives 62.5; groups have no upper limit, so "90:00" gives 5400.
int parse_ts(const char *text, const char **end, double *seconds)
{
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    double g[3];
    int n = 0;
    for (;;) {
        if (*p < '0' || *p > '9')
            return -1;
        double v = 0;
        while (*p >= '0' && *p <= '9')
            v = v * 10 + (*p++ - '0');
        if (n == 3)
            return -1;  // a fourth group
        g[n++] = v;
        if (*p != ':')
            break;
        ++p;
    }
    if (n < 2)
        return -1;
    double frac = 0;
    if (*p == '.' || *p == ',') {
        ++p;
        double scale = 0.1;
        while (*p >= '0' && *p <= '9') {
            frac += (*p++ - '0') * scale;
            scale *= 0.1;
        }
    }
    *seconds = n == 3 ? g[0] * 3600 + g[1] * 60 + g[2] + frac : g[0] * 60 + g[1] + frac;
    if (end)
        *end = p;
    return 0;
}

namespace {

bool blank_line(const char *a, const char *b)
{
    for (; a < b; ++a)
        if (*a != ' ' && *a != '\t')
            return false;
    return true;
}

const char *find_arrow(const char *a, const char *b)
{
    for (; a + 3 <= b; ++a)
        if (a[0] == '-' && a[1] == '-' && a[2] == '>')
            return a;
    return nullptr;
}

}  // namespace

// Returns the cue count, or -1 with an empty list when the first buffers cannot be allocated. The
// old cue pointer is overwritten, so free a used list first.
int tq_srt_parse(const char *data, size_t len, SrtList *list)
{
    list->cue = nullptr;
    list->count = 0;
    if (!data)
        len = 0;
    const unsigned char *s = (const unsigned char *)data;
    if (len > 2 && s[0] == 0xEF && s[1] == 0xBB && s[2] == 0xBF) {
        s += 3;
        len -= 3;
    }
    char *w = (char *)malloc(len + 2);
    if (!w)
        return -1;
    size_t n = 0;
    for (size_t i = 0; i < len; ++i) {
        // Dropping zero bytes keeps w a single C string, whose terminator stops parse_ts.
        if (s[i] == 0)
            continue;
        if (s[i] == '\r') {
            w[n++] = '\n';
            if (i + 1 < len && s[i + 1] == '\n')
                ++i;
        } else {
            w[n++] = (char)s[i];
        }
    }
    w[n] = 0;
    int cap = 64;
    SrtCue *cue = (SrtCue *)malloc((size_t)cap * sizeof(SrtCue));
    if (!cue) {
        free(w);
        return -1;
    }
    int count = 0;
    const char *p = w, *end = w + n;
    while (p < end) {
        const char *le = (const char *)memchr(p, '\n', (size_t)(end - p));
        if (!le)
            le = end;
        const char *arrow = find_arrow(p, le);
        if (!arrow) {
            p = le < end ? le + 1 : end;
            continue;
        }
        double t0 = 0, t1 = 0;
        int ok = parse_ts(p, nullptr, &t0) == 0 && parse_ts(arrow + 3, nullptr, &t1) == 0;
        // the cue text: the following lines up to a blank line or the next
        // timing line
        const char *ts = le < end ? le + 1 : end, *q = ts, *te = ts;
        while (q < end) {
            const char *qe = (const char *)memchr(q, '\n', (size_t)(end - q));
            if (!qe)
                qe = end;
            if (blank_line(q, qe) || find_arrow(q, qe))
                break;
            te = qe;
            q = qe < end ? qe + 1 : end;
        }
        // A bad timing line loses its cue, but its text has already been stepped over.
        if (ok) {
            size_t tl = (size_t)(te - ts);
            while (tl > 0 && (ts[tl - 1] == ' ' || ts[tl - 1] == '\n'))
                --tl;
            if (count == cap) {
                SrtCue *nc = (SrtCue *)realloc(cue, (size_t)cap * 2 * sizeof(SrtCue));
                // This leaves the outer loop, so the cues finished so far are still returned.
                if (!nc)
                    break;
                cue = nc;
                cap *= 2;
            }
            char *txt = (char *)malloc(tl + 1);
            if (!txt)
                break;
            memcpy(txt, ts, tl);
            txt[tl] = 0;
            cue[count].start = t0;
            // An end before the start is raised to the start, so no cue has a negative length.
            cue[count].end = t1 > t0 ? t1 : t0;
            cue[count].text = txt;
            ++count;
        }
        // q is already past the timing line, so the loop advances; a following timing line is left
        // for the next pass.
        p = q;
    }
    free(w);
    list->cue = cue;
    list->count = count;
    return count;
}

void tq_srt_free(SrtList *list)
{
    for (int i = 0; i < list->count; ++i)
        free(list->cue[i].text);
    free(list->cue);
    list->cue = nullptr;
    list->count = 0;
}
