// Render core: prepares the output (source copied in, or a cleared canvas),
// draws the title of the render time into it and converts the text-only
// outputs; the identity test; the separate layer of the GPU composite.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "tq_core.h"

namespace {

// Pointers borrowed for one par_for call; src or its pixels may be null, which means a cleared
// canvas.
struct BaseJob {
    const TitleSettings *s;
    const TitleImage *src;
    const TitleImage *out;
};

// Copy or clear of the output rows (stored rows, bottom first).
void base_rows(void *job, int first, int end)
{
    const BaseJob *j = (const BaseJob *)job;
    const TitleImage &o = *j->out;
    const TitleImage *s = j->src;
    // The source is used only for output 0; the other outputs start from zeroed rows so that they
    // hold the title alone.
    const bool over = j->s->output == 0 && s && s->px;
    for (int y = first; y < end; ++y) {
        float *orow = o.px + (long)y * o.stride;
        if (!over || y >= s->h) {
            memset(orow, 0, sizeof(float) * (size_t)o.w * (size_t)o.comps);
            continue;
        }
        const float *srow = s->px + (long)y * s->stride;
        if (s->comps == o.comps && s->w >= o.w) {
            memcpy(orow, srow, sizeof(float) * (size_t)o.w * (size_t)o.comps);
            continue;
        }
        // A 1920-wide RGB source in a 2048-wide RGBA output gives 1920 converted pixels with alpha
        // 1 and 128 cleared ones.
        int n = s->w < o.w ? s->w : o.w;
        for (int x = 0; x < n; ++x) {
            const float *sp = srow + (long)x * s->comps;
            float *op = orow + (long)x * o.comps;
            op[0] = sp[0];
            op[1] = sp[1];
            op[2] = sp[2];
            if (o.comps == 4)
                op[3] = s->comps == 4 ? sp[3] : 1.0f;
        }
        if (n < o.w)
            memset(orow + (long)n * o.comps, 0, sizeof(float) * (size_t)(o.w - n) * o.comps);
    }
}

struct ConvJob {
    const TitleImage *out;
    int mode;
};

void convert_rows(void *job, int first, int end)
{
    const ConvJob *j = (const ConvJob *)job;
    const TitleImage &o = *j->out;
    for (int y = first; y < end; ++y) {
        float *row = o.px + (long)y * o.stride;
        for (int x = 0; x < o.w; ++x) {
            float *p = row + (long)x * o.comps;
            // Coverage is the alpha, or the largest colour channel when there is no alpha to read.
            float c = o.comps == 4 ? p[3] : fmaxf(p[0], fmaxf(p[1], p[2]));
            c = c < 0 ? 0 : c > 1 ? 1 : c;
            if (j->mode == 3) {
                p[0] = p[1] = p[2] = c;
                if (o.comps == 4)
                    p[3] = 1.0f;
            } else if (c > 1e-5f) {
                // Undoes premultiplication: colour 0.2 at coverage 0.4 becomes 0.5. Pixels at or
                // below 1e-5 keep their values, which avoids dividing by almost nothing.
                p[0] /= c;
                p[1] /= c;
                p[2] /= c;
            }
        }
    }
}

double fps_of(const TitleSettings *s) { return s->fps > 0 ? s->fps : 24.0; }

// A card is a run of lines whose kind isn't 0, so kinds 1, 2, 0, 0, 3 make two cards and repeated
// separators add none.
int count_cards(const TitleSettings *s)
{
    char *text = credits_text(s);
    if (!text)
        return 0;
    CreditLine *L = nullptr;
    int n = cred_parse(text, &L), cards = 0, in_card = 0;
    for (int i = 0; i < n; ++i) {
        if (L[i].kind == 0) {
            in_card = 0;
        } else if (!in_card) {
            in_card = 1;
            ++cards;
        }
    }
    free(L);
    free(text);
    return cards;
}

}  // namespace

// The subtitle cues of a render: the .srt file when readable, else the
// pasted text when set; 0 cues without a source.
void tq_load_cues(const TitleSettings *s, SrtList *l)
{
    l->cue = nullptr;
    l->count = 0;
    size_t n = 0;
    char *file = read_file(s->srtFile, &n);
    // A file that can be read wins even if parsing it fails; the pasted text is then not tried.
    // The caller releases the list with tq_srt_free.
    if (file) {
        if (tq_srt_parse(file, n, l) < 0)
            l->count = 0;
        free(file);
    } else if (s->srtText && *s->srtText) {
        if (tq_srt_parse(s->srtText, strlen(s->srtText), l) < 0)
            l->count = 0;
    }
}

// Seconds into the title: frame 124 of a clip starting at 100 gives 1.0 at 24 fps. With timeRef 1
// the clip start is ignored.
double tq_title_time(const TitleSettings *s)
{
    double origin = s->timeRef == 1 ? 0.0 : s->clipStart;
    return (s->time - origin + s->frameOffset) / fps_of(s);
}

void tq_geometry(const TitleSettings *s, int w, int h, FrameGeometry *g)
{
    memset(g, 0, sizeof *g);
    g->w = w;
    g->h = h;
    g->short_side = (float)(w < h ? w : h);
    // The safe margin is a percentage held to 0 to 40, so at least a fifth of each side remains.
    // At 5, a width of 1920 gives 96 to 1824.
    double m = s->safe < 0 ? 0 : s->safe > 40 ? 40 : s->safe;
    // Only NaN differs from itself, and it passes both comparisons above.
    if (!(m == m))
        m = 0;
    m /= 100;
    g->x0 = (float)(w * m);
    g->y0 = (float)(h * m);
    g->x1 = (float)w - g->x0;
    g->y1 = (float)h - g->y0;
    g->ox = (float)(s->posX / 100 * w);
    g->oy = (float)(s->posY / -100 * h);
    g->t = tq_title_time(s);
}

// Draws the title into a target whose image and size are already set and whose cache is empty.
// Softness and grain scale with the short side, so softness 1 is 2.7 pixels at 1080.
void tq_draw(DrawTarget *T, const TitleSettings *s)
{
    T->short_side = (float)(T->w < T->h ? T->w : T->h);
    T->softness = (float)(s->softness * 0.0025 * T->short_side);
    T->grain = (float)s->grain;
    T->grain_cell = fmaxf((float)(s->grainSize * T->short_side / 1080.0), 0.6f);
    double fr = nearbyint(s->time);
    // NaN and times beyond the int range become frame 0, since converting them would be undefined.
    T->frame = fr > -2e9 && fr < 2e9 ? (int)fr : 0;
    T->output = s->output;
    FrameGeometry G;
    tq_geometry(s, T->w, T->h, &G);
    StyleFinish fin;
    tq_render_finish(s, &fin);
    if (tq_fonts_loaded() > 0) {
        // Filled in by the text modes and handed to the HUD; they stay 0 in modes 0 and 3.
        int cue = 0, cues = 0;
        if (s->mode == 0 || s->mode == 3)
            d_run(T, s, &G, s->mode, &fin);
        else if (s->mode == 1 || s->mode == 2 || s->mode == 4)
            tq_draw_text_mode(T, s, &G, &fin, &cue, &cues);
        if (s->hud)
            tq_draw_hud(T, s, &G, cue, cues);
    }
    // Glyph bitmaps live for one render, shared by its layers, and this is where they are
    // released.
    cache_free(&T->cache);
}

int tq_render(const TitleSettings *s, const TitleImage *src, const TitleImage *out)
{
    if (!out || !out->px || out->w <= 0 || out->h <= 0)
        return -1;
    BaseJob bj{s, src, out};
    par_for(out->h, 32, base_rows, &bj);
    DrawTarget T;
    // Zeroing gives an empty glyph cache and a null trans plane, which tq_draw and the cache
    // functions start from.
    memset(&T, 0, sizeof T);
    T.img = *out;
    T.w = out->w;
    T.h = out->h;
    tq_draw(&T, s);
    // Has to follow the drawing, because it rewrites the finished pixels in place.
    if (s->output == 2 || s->output == 3) {
        ConvJob cj{out, s->output};
        par_for(out->h, 32, convert_rows, &cj);
    }
    return 0;
}

// Draws the title apart from any source. The caller provides w * h * 4 floats for layer and w * h
// * 2 for trans, which start at 0 and 1. No output conversion is applied.
int tq_render_layer(const TitleSettings *s, int w, int h, float *layer, float *trans)
{
    if (!layer || !trans || w <= 0 || h <= 0)
        return -1;
    size_t n = (size_t)w * (size_t)h;
    memset(layer, 0, n * 4 * sizeof(float));
    for (size_t i = 0; i < n * 2; ++i)
        trans[i] = 1.0f;
    DrawTarget T;
    memset(&T, 0, sizeof T);
    T.img.px = layer;
    T.img.w = w;
    T.img.h = h;
    T.img.stride = 4L * w;
    T.img.comps = 4;
    T.w = w;
    T.h = h;
    T.trans = trans;
    tq_draw(&T, s);
    return 0;
}

// Returns 1 when the title adds nothing at this time. The HUD or an output other than 0 rules that
// out, because the result then differs from the source.
int tq_is_empty(const TitleSettings *s)
{
    if (s->hud || s->output != 0)
        return 0;
    if (!(s->opacity > 0))
        return 1;
    if (s->mode > 4 || s->mode < 0)
        return 0;
    double t = tq_title_time(s);
    switch (s->mode) {
    case 1: {
        int cards = count_cards(s);
        double card = s->inTime + s->hold + s->outTime + s->cardGap;
        // Three cards of 1 + 3 + 1 + 0.5 seconds last 16.5 seconds from the start.
        return t < s->start || t >= s->start + cards * card;
    }
    case 2:
        return t < s->start;
    case 4: {
        SrtList l;
        tq_load_cues(s, &l);
        double ts = t - s->srtOffset;
        int hit = 0;
        // A cue includes its start but not its end, so back-to-back cues don't overlap.
        for (int i = 0; i < l.count && !hit; ++i)
            hit = l.cue[i].start <= ts && ts < l.cue[i].end;
        tq_srt_free(&l);
        return !hit;
    }
    default: {
        // Title cards and lower thirds: alive exactly where the design pass
        // draws (its life, the cut exit and the fade envelope).
        FrameGeometry g;
        // The 2 by 2 size is arbitrary, since the time in g doesn't depend on it.
        tq_geometry(s, 2, 2, &g);
        DesignContext c;
        return !d_context(&c, nullptr, s, &g, s->mode, nullptr);
    }
    }
}
