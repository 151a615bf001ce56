// Layer raster: the per-render glyph bitmap cache, the layer's coverage
// planes and their effects, composited into the target.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "tq_core.h"

// ---------------------------------------------------------------- layers

int layer_palette(DrawLayer *L, const float rgb[3])
{
    // Colours whose summed channel differences stay below 0.0001 share one entry, and so one
    // coverage plane.
    for (int i = 0; i < L->npal; ++i)
        if (fabsf(L->pal[i][0] - rgb[0]) + fabsf(L->pal[i][1] - rgb[1]) +
                fabsf(L->pal[i][2] - rgb[2]) <
            0.0001f)
            return i;
    if (L->npal < TQ_MAX_PALETTE) {
        for (int c = 0; c < 3; ++c)
            L->pal[L->npal][c] = rgb[c];
        return L->npal++;
    }
    // With the palette full, a new colour falls back to the last entry and is drawn in that
    // entry's colour.
    return TQ_MAX_PALETTE - 1;
}

// Appends a copy of *g, with room growing 64, 128, 256 and so on. Growth may move the array, so a
// pointer into L->glyphs doesn't outlive the next call. On -1 the items already stored and their
// count are unchanged.
int layer_add_glyph(DrawLayer *L, const GlyphItem *g)
{
    if (L->nglyphs == L->glyph_cap) {
        int nc = L->glyph_cap ? L->glyph_cap * 2 : 64;
        GlyphItem *n = (GlyphItem *)realloc(L->glyphs, (size_t)nc * sizeof(GlyphItem));
        // The realloc result is held in n first because a failed realloc leaves the old block
        // allocated and still owned by the layer.
        if (!n)
            return -1;
        L->glyphs = n;
        L->glyph_cap = nc;
    }
    L->glyphs[L->nglyphs++] = *g;
    return 0;
}

// Releases just the glyph array and resets its counters, so the layer can be filled again and a
// second call does no harm. Palette, rects and boxes are left as they are.
void layer_free(DrawLayer *L)
{
    free(L->glyphs);
    L->glyphs = nullptr;
    L->nglyphs = 0;
    L->glyph_cap = 0;
}

// ---------------------------------------------------------------- glyph cache

namespace {

// Mixes the fields that key_eq compares. For quarter steps 0 to 3, sx * 4 + sy is distinct for
// each pair, as 2 and 3 give 11. Pointer bits lost in the 32-bit cast can only cause collisions,
// which probing resolves.
uint32_t key_hash(const FontSlot *font, int glyph, int size_key, int sx, int sy, int stretch_key,
                  int ring)
{
    uint32_t id = (uint32_t)(uintptr_t)font;
    return id * 0x9E3779B1u ^ (uint32_t)glyph * 0x9E37u ^ (uint32_t)size_key * 0x85EBCA77u ^
           (uint32_t)(sx * 4 + sy) * 0xC2B2AE3Du ^ (uint32_t)stretch_key * 0x27D4EB2Fu ^
           (uint32_t)ring * 0x165667B1u;
}

bool key_eq(const GlyphCacheEntry &e, const FontSlot *font, int glyph, int size_key, int sx,
            int sy, int stretch_key, int ring)
{
    return e.font == font && e.glyph == glyph && e.size_key == size_key && e.sx == sx &&
           e.sy == sy && e.stretch_key == stretch_key && e.ring == ring;
}

// Doubles the table and puts each entry in again, since the slot depends on the capacity mask. The
// entries move, so pointers to them go stale, but the bitmaps they own keep their addresses. On -1
// the old table is intact.
int grow(GlyphCache *c)
{
    int nc = c->cap * 2;
    GlyphCacheEntry *n = (GlyphCacheEntry *)calloc((size_t)nc, sizeof(GlyphCacheEntry));
    if (!n)
        return -1;
    for (int i = 0; i < c->cap; ++i) {
        const GlyphCacheEntry &e = c->e[i];
        if (!e.used)
            continue;
        uint32_t h = key_hash(e.font, e.glyph, e.size_key, e.sx, e.sy, e.stretch_key, e.ring);
        int at = (int)(h & (uint32_t)(nc - 1));
        // The keys in the old table are already distinct, so a free slot is enough and no key
        // comparison is needed.
        while (n[at].used)
            at = (at + 1) & (nc - 1);
        n[at] = e;
    }
    free(c->e);
    c->e = n;
    c->cap = nc;
    return 0;
}

// Slot of the key: a match or the unused slot where it would go.
int probe(const GlyphCache *c, uint32_t h, const FontSlot *font, int glyph, int size_key, int sx,
          int sy, int stretch_key, int ring)
{
    // The mask replaces a modulo and works only while the capacity is a power of two: 1024 at
    // first, then doubled.
    int at = (int)(h & (uint32_t)(c->cap - 1));
    // Linear probing ends only at a match or an unused slot. lookup grows the table once it is
    // more than half full, so an unused slot remains.
    while (c->e[at].used && !key_eq(c->e[at], font, glyph, size_key, sx, sy, stretch_key, ring))
        at = (at + 1) & (c->cap - 1);
    return at;
}

// Turns the unused slot found by probe into an entry for the key. The memset leaves the bitmap
// null, the size zero and pending off, so slot `at` must not already own a bitmap.
GlyphCacheEntry &claim(GlyphCache *c, int at, const FontSlot *font, int glyph, int size_key, int sx,
                       int sy, int stretch_key, int ring)
{
    GlyphCacheEntry &e = c->e[at];
    memset(&e, 0, sizeof e);
    e.font = font;
    e.glyph = glyph;
    e.size_key = size_key;
    e.sx = sx;
    e.sy = sy;
    e.stretch_key = stretch_key;
    e.ring = ring;
    e.used = 1;
    ++c->count;
    return e;
}

// Draws the letter at the size and stretch decoded from the keys, not at the requested floats, so
// requests that round to one key get the same bitmap. Size key 328 means 20.5 and stretch key 512
// means 1.0. An entry that ends without a bitmap stays in the table and is skipped when drawing.
void rasterise(GlyphCacheEntry &e)
{
    const FontSlot *f = e.font;
    float scy = ((float)e.size_key / 16.0f) * f->scale;
    float scx = scy * ((float)e.stretch_key / 512.0f);
    if (scx == 0 && scy == 0)
        return;
    float shx = (float)e.sx / 4.0f, shy = (float)e.sy / 4.0f;
    int bx0 = 0, by0 = 0, bx1 = 0, by1 = 0;
    if (!stbtt_GetGlyphBox(&f->info, e.glyph, &bx0, &by0, &bx1, &by1))
        bx0 = by0 = bx1 = by1 = 0;
    // Font y runs up and bitmap y runs down, so the box top by1 gives the first row. The sub-pixel
    // shift is added before rounding outwards, so the bitmap also covers the shifted shape.
    int x0 = (int)floorf((float)bx0 * scx + shx), y0 = (int)floorf(-(float)by1 * scy + shy);
    int x1 = (int)ceilf((float)bx1 * scx + shx), y1 = (int)ceilf(-(float)by0 * scy + shy);
    e.w = x1 - x0;
    e.h = y1 - y0;
    e.ox = x0;
    e.oy = y0;
    if (e.w <= 0 || e.h <= 0)
        return;
    if ((long long)e.w * e.h > (1LL << 26))
        return;  // a broken glyph box: larger than any letter we draw
    e.bmp = (unsigned char *)calloc((size_t)e.w * (size_t)e.h, 1);
    if (!e.bmp)
        return;
    // The scales and shifts must be the ones the box was computed with, or the shape would not fit
    // the w by h buffer.
    stbtt_MakeGlyphBitmapSubpixel(&f->info, e.bmp, e.w, e.h, e.w, scx, scy, shx, shy, e.glyph);
}

// Builds the band around a letter: its outline at radius ring / 8 pixels minus the letter itself.
// Ring 20 gives radius 2.5 and padding 3 + 2 = 5, so a 10 by 12 letter becomes 20 by 22 with its
// origin moved by -5 on both axes.
void make_ring(GlyphCacheEntry &e, const GlyphCacheEntry &plain)
{
    // The letter's own metrics are set first; if there is no letter bitmap or a step fails, the
    // entry keeps them with a null bitmap.
    e.w = plain.w;
    e.h = plain.h;
    e.ox = plain.ox;
    e.oy = plain.oy;
    if (!plain.bmp || plain.w <= 0 || plain.h <= 0)
        return;
    float r = (float)e.ring / 8.0f;
    int pad = (int)ceilf(r) + 2;
    int W = plain.w + 2 * pad, H = plain.h + 2 * pad;
    float *P = (float *)calloc((size_t)W * H, sizeof(float));
    float *O = (float *)malloc((size_t)W * H * sizeof(float));
    unsigned char *b = (unsigned char *)malloc((size_t)W * H);
    if (P && O && b) {
        for (int y = 0; y < plain.h; ++y)
            for (int x = 0; x < plain.w; ++x)
                P[(long)(y + pad) * W + x + pad] = plain.bmp[(long)y * plain.w + x] / 255.0f;
        if (outline_plane(P, O, W, H, r) == 0) {
            for (long i = 0; i < (long)W * H; ++i) {
                // Taking the letter out leaves its inside empty, so the fill can be drawn
                // separately with its own weight.
                float v = O[i] - P[i];
                v = v < 0 ? 0 : v > 1 ? 1 : v;
                b[i] = (unsigned char)lrintf(255.0f * v);
            }
            e.bmp = b;
            // The entry owns the buffer from here; clearing b keeps the free below from releasing
            // it.
            b = nullptr;
            e.w = W;
            e.h = H;
            e.ox = plain.ox - pad;
            e.oy = plain.oy - pad;
        }
    }
    free(P);
    free(O);
    free(b);
}

}  // namespace

namespace {

// The lookup of cache_get_r; with `defer` new entries are left pending.
GlyphCacheEntry *lookup(GlyphCache *c, const FontSlot *font, int glyph, int sx, int sy, int ring,
                        float size, float stretch, bool defer)
{
    if (!c->e) {
        c->e = (GlyphCacheEntry *)calloc(1024, sizeof(GlyphCacheEntry));
        if (!c->e)
            return nullptr;
        c->cap = 1024;
        c->count = 0;
    }
    // Growth happens before probing because it would invalidate the slot found. The half-full
    // limit keeps probe chains short.
    if (2 * c->count > c->cap && grow(c) != 0)
        return nullptr;
    // Sizes are rounded to 1/16 and stretches to 1/512, so 30.0 and 30.03 both give size key 480
    // and share a bitmap. cache_find must round the same way or it would miss entries made here.
    int size_key = (int)lrintf(size * 16.0f), stretch_key = (int)lrintf(stretch * 512.0f);
    uint32_t h = key_hash(font, glyph, size_key, sx, sy, stretch_key, ring);
    int at = probe(c, h, font, glyph, size_key, sx, sy, stretch_key, ring);
    if (c->e[at].used)
        return &c->e[at];
    if (ring <= 0) {
        GlyphCacheEntry &e = claim(c, at, font, glyph, size_key, sx, sy, stretch_key, 0);
        if (defer)
            e.pending = 1;
        else
            rasterise(e);
        return &e;
    }
    // A ring needs its plain letter in the table first. The recursion is one level deep, since
    // ring 0 takes the branch above.
    GlyphCacheEntry *plain = lookup(c, font, glyph, sx, sy, 0, size, stretch, defer);
    if (!plain)
        return nullptr;
    // the plain lookup may have grown the table
    at = probe(c, h, font, glyph, size_key, sx, sy, stretch_key, ring);
    if (c->e[at].used)
        return &c->e[at];
    GlyphCacheEntry &e = claim(c, at, font, glyph, size_key, sx, sy, stretch_key, ring);
    // In deferred mode both the letter and the ring are now pending, and cache_make_pending later
    // draws them in that order.
    if (defer) {
        e.pending = 1;
        return &e;
    }
    // the plain entry lives in the same table (no growth since)
    plain = &c->e[probe(c, key_hash(font, glyph, size_key, sx, sy, stretch_key, 0), font, glyph,
                        size_key, sx, sy, stretch_key, 0)];
    make_ring(e, *plain);
    return &e;
}

// Work list for one pass over pending entries. Slots are indices into the current table, so the
// table must not grow while the job runs. They are distinct, so no two workers write the same
// entry.
struct PendingJob {
    GlyphCache *c;
    const int *at;  // table slots
};

// Here first and end count positions in the slot list, not image rows. A ring looks up its letter
// with the same key and ring 0, so the letter must be finished before any ring job starts.
void make_pending_rows(void *job, int first, int end)
{
    const PendingJob *j = (const PendingJob *)job;
    for (int i = first; i < end; ++i) {
        GlyphCacheEntry &e = j->c->e[j->at[i]];
        if (e.ring <= 0) {
            rasterise(e);
        } else {
            const GlyphCacheEntry &plain =
                j->c->e[probe(j->c,
                              key_hash(e.font, e.glyph, e.size_key, e.sx, e.sy, e.stretch_key, 0),
                              e.font, e.glyph, e.size_key, e.sx, e.sy, e.stretch_key, 0)];
            make_ring(e, plain);
        }
        // Cleared even if no bitmap could be made, so a failed entry isn't tried again.
        e.pending = 0;
    }
}

}  // namespace

// Finds or makes an entry at once. The pointer holds until a later insertion grows the table. Null
// means the table could not be allocated or grown; an entry with a null bitmap is a valid result,
// as for a blank letter.
GlyphCacheEntry *cache_get_r(GlyphCache *c, const FontSlot *font, int glyph, int sx, int sy,
                             int ring, float size, float stretch)
{
    return lookup(c, font, glyph, sx, sy, ring, size, stretch, false);
}

// First step of the batch path: reserve every bitmap, call cache_make_pending once, then read with
// cache_find. Returns 0 too when the entry already exists, and -1 when the table can't be
// allocated or grown.
int cache_reserve(GlyphCache *c, const FontSlot *font, int glyph, int sx, int sy, int ring,
                  float size, float stretch)
{
    return lookup(c, font, glyph, sx, sy, ring, size, stretch, true) ? 0 : -1;
}

// Pure lookup: it adds nothing and never grows the table, so pointers from earlier calls stay
// valid. Null means the key was not reserved.
GlyphCacheEntry *cache_find(GlyphCache *c, const FontSlot *font, int glyph, int sx, int sy,
                            int ring, float size, float stretch)
{
    if (!c->e)
        return nullptr;
    int size_key = (int)lrintf(size * 16.0f), stretch_key = (int)lrintf(stretch * 512.0f);
    uint32_t h = key_hash(font, glyph, size_key, sx, sy, stretch_key, ring);
    int at = probe(c, h, font, glyph, size_key, sx, sy, stretch_key, ring);
    return c->e[at].used ? &c->e[at] : nullptr;
}

void cache_make_pending(GlyphCache *c)
{
    if (!c->e)
        return;
    // Index 0 counts pending plain letters and index 1 pending rings, using the comparison result
    // as the index.
    int n[2] = {0, 0};
    for (int i = 0; i < c->cap; ++i)
        if (c->e[i].used && c->e[i].pending)
            ++n[c->e[i].ring > 0];
    if (n[0] + n[1] == 0)
        return;
    int *at = (int *)malloc(sizeof(int) * (size_t)(n[0] + n[1]));
    // Plain bitmaps first: a ring is made from its plain letter.
    for (int pass = 0; pass < 2; ++pass) {
        if (n[pass] == 0)
            continue;
        int k = 0;
        if (at)
            for (int i = 0; i < c->cap; ++i)
                if (c->e[i].used && c->e[i].pending && (c->e[i].ring > 0) == (pass == 1))
                    at[k++] = i;
        if (!at) {  // no room for the list: one by one on this thread
            for (int i = 0; i < c->cap; ++i)
                if (c->e[i].used && c->e[i].pending && (c->e[i].ring > 0) == (pass == 1)) {
                    int one = i;
                    PendingJob j = {c, &one};
                    make_pending_rows(&j, 0, 1);
                }
            continue;
        }
        PendingJob j = {c, at};
        // The ring pass reads the letters made by this call, so par_for has to return only when
        // its work is finished. The slot list and the job on the stack depend on that as well.
        par_for(k, 1, make_pending_rows, &j);
    }
    free(at);
}

// Frees the bitmaps and then the table, so bitmap pointers copied into GlyphDraw must no longer be
// in use. The cache is left empty, and the next lookup allocates it again.
void cache_free(GlyphCache *c)
{
    if (c->e)
        for (int i = 0; i < c->cap; ++i)
            if (c->e[i].used)
                free(c->e[i].bmp);
    free(c->e);
    c->e = nullptr;
    c->cap = 0;
    c->count = 0;
}

// ---------------------------------------------------------------- block_render

namespace {

inline float clampf(float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; }

// A range open to at least 1e8 on both sides counts as unclipped, which lets draw_entry skip the
// edge maths.
bool no_clip(float a0, float a1) { return a0 <= -1e8f && a1 >= 1e8f; }

// One bitmap drawn into a plane: what draw_entry needs of a cache entry
// (the bitmap stays with the cache until the render ends, while the entry
// itself may move when the table grows).
struct GlyphDraw {
    // Borrowed from the cache and not freed with the draw list.
    const unsigned char *bmp;
    int w, h, ox, oy;
    const GlyphItem *g;
    int ix, iy;
    int plane;
    // Factor on the coverage: 1 for the first pass, the layer's fill for the letter drawn inside a
    // ring.
    float weight;
};

// Draws the bitmap's rows that fall in plane rows [r0, r1).
void draw_entry(float *plane, int bw, int r0, int r1, int ox, int oy, const GlyphDraw &e,
                int accumulate)
{
    const GlyphItem &g = *e.g;
    const int ix = e.ix, iy = e.iy;
    const float weight = e.weight;
    bool clip_y = !no_clip(g.cy0, g.cy1), clip_x = !no_clip(g.cx0, g.cx1);
    // Bitmap row j lands on plane row iy + oy + j, so the band limits are solved for j. With r0 =
    // 16, iy = 20 and oy = -9, drawing starts at j = 5, which is plane row 16.
    int j0 = r0 - iy - e.oy, j1 = r1 - iy - e.oy;
    j0 = j0 < 0 ? 0 : j0;
    j1 = j1 > e.h ? e.h : j1;
    for (int j = j0; j < j1; ++j) {
        int pr = iy + e.oy + j;
        // Slant moves each row by its centre's distance from the baseline. For oy + j = -10 and
        // shear 0.2 the shift is 9.5 * 0.2 = 1.9, split into s = 1 whole pixel and f = 0.9. The
        // floor keeps f in 0 to 1 for negative shifts too.
        float shift = -((float)(e.oy + j) + 0.5f) * g.shear;
        float sf = floorf(shift), f = shift - sf;
        int s = (int)sf;
        float vf = 1;
        if (clip_y) {
            float Y = (float)(oy + pr);
            // Share of this pixel row inside the clip range: with cy0 = 10.25, row 10 keeps 0.75.
            vf = clampf(fminf(g.cy1 - Y, Y + 1 - g.cy0), 0, 1);
            if (vf <= 0)
                continue;
        }
        const unsigned char *b = e.bmp + (long)j * e.w;
        float *prow = plane + (long)pr * bw;
        int c0 = ix + e.ox + s;
        // One column more than the bitmap has, because the fractional shift spills the last column
        // into its right neighbour.
        for (int c = 0; c <= e.w; ++c) {
            int pc = c0 + c;
            if (pc < 0 || pc >= bw)
                continue;
            float b0 = c < e.w ? b[c] : 0, b1 = c > 0 ? b[c - 1] : 0;
            float v = (b0 * (1 - f) + b1 * f) / 255.0f;
            float cov = v * g.alpha * vf * weight;
            if (clip_x) {
                float X = (float)(ox + pc);
                cov *= clampf(fminf(g.cx1 - X, X + 1 - g.cx0), 0, 1);
            }
            // Two overlapping coverages of 0.5 give 1.0 when accumulated and 0.75 as a union.
            // Accumulated sums may pass 1 until union_rows clamps them.
            if (cov > 0)
                prow[pc] = accumulate ? prow[pc] + cov : prow[pc] * (1 - cov) + cov;
        }
    }
}

// The passes of a layer's planes that run on row bands; each band writes
// only its own rows of the planes, and every pixel sees its items in the
// order of the layer, so the bands give the bits of one pass over all rows.
struct LayerRows {
    const DrawLayer *L;
    int bw, bh, ox, oy, npl;
    // Union coverage, outline, shadow and box planes, then one colour and one glow plane per
    // palette entry. OL is null without an outline, and single glow entries may be null.
    float *C, *OL, *SH, *BX, **col, **glow;
    const GlyphDraw *draws;
    int ndraws;
    long sdx, sdy;  // shadow shift
};

// The colour planes' rows cleared, then the glyphs drawn into them.
void glyph_rows(void *job, int first, int end)
{
    const LayerRows *j = (const LayerRows *)job;
    const size_t a = (size_t)first * j->bw, n = (size_t)(end - first) * j->bw;
    // The planes arrive uninitialised, so this clear is needed even when there are no glyphs,
    // because rects are blended into the same planes afterwards.
    for (int p = 0; p < j->npl; ++p)
        memset(j->col[p] + a, 0, n * sizeof(float));
    // Each band walks the whole draw list in layer order; bitmaps outside the band get an empty
    // row range in draw_entry.
    for (int i = 0; i < j->ndraws; ++i)
        draw_entry(j->col[j->draws[i].plane], j->bw, first, end, j->ox, j->oy, j->draws[i],
                   j->L->accumulate);
}

// Accumulated coverage clamped to 1, then the union coverage.
void union_rows(void *job, int first, int end)
{
    const LayerRows *j = (const LayerRows *)job;
    const size_t a = (size_t)first * j->bw, b = (size_t)end * j->bw;
    // Clamping comes before the union, where coverage above 1 would make the factor 1 - col
    // negative.
    if (j->L->accumulate)
        for (int p = 0; p < j->npl; ++p)
            for (size_t k = a; k < b; ++k)
                if (j->col[p][k] > 1)
                    j->col[p][k] = 1;
    if (j->npl == 1) {
        memcpy(j->C + a, j->col[0] + a, (b - a) * sizeof(float));
    } else {
        memset(j->C + a, 0, (b - a) * sizeof(float));
        for (int p = 0; p < j->npl; ++p)
            for (size_t k = a; k < b; ++k)
                j->C[k] = (1 - j->col[p][k]) * j->C[k] + j->col[p][k];
    }
}

// The shadow plane: the outline, else the union, shifted (0 where the
// shift brings in pixels from outside the box).
void shadow_rows(void *job, int first, int end)
{
    const LayerRows *j = (const LayerRows *)job;
    const float *src = j->OL ? j->OL : j->C;
    const int bw = j->bw, bh = j->bh;
    for (int y = first; y < end; ++y) {
        float *d = j->SH + (size_t)y * bw;
        // Output row 10 with a shift of 4 reads source row 6. Source rows may lie outside this
        // band, which works because this pass writes only the shadow plane.
        long sy = y - j->sdy;
        if (sy < 0 || sy >= bh) {
            memset(d, 0, sizeof(float) * (size_t)bw);
            continue;
        }
        for (int x = 0; x < bw; ++x) {
            long sx = x - j->sdx;
            d[x] = sx >= 0 && sx < bw ? src[(size_t)sy * bw + sx] : 0.0f;
        }
    }
}

// Seeds each glow plane with its colour plane, already blurred if the layer is soft. A null entry
// is a plane that could not be allocated, and that colour goes without glow.
void glow_rows(void *job, int first, int end)
{
    const LayerRows *j = (const LayerRows *)job;
    const size_t a = (size_t)first * j->bw, n = (size_t)(end - first) * j->bw;
    for (int p = 0; p < j->npl; ++p)
        if (j->glow[p])
            memcpy(j->glow[p] + a, j->col[p] + a, n * sizeof(float));
}

// The text boxes into the box plane (zeroed), each pixel the largest cover.
void box_rows(void *job, int first, int end)
{
    const LayerRows *j = (const LayerRows *)job;
    const DrawLayer *L = j->L;
    const int ox = j->ox, oy = j->oy, bw = j->bw;
    memset(j->BX + (size_t)first * bw, 0, (size_t)(end - first) * bw * sizeof(float));
    for (int i = 0; i < L->nboxes; ++i) {
        const BoxItem &b = L->boxes[i];
        float hx = (b.x1 - b.x0) * 0.5f, hy = (b.y1 - b.y0) * 0.5f;
        float cx = b.x0 + hx, cy = b.y0 + hy;
        // The corner radius can't exceed half the shorter side: a 40 by 20 box asking for 15 gets
        // 10.
        float r = fmaxf(fminf(b.radius, fminf(hx, hy)), 0);
        int xa = (int)fmaxf(floorf(b.x0) - 1 - (float)ox, 0),
            xb = (int)fminf(ceilf(b.x1) + 1 - (float)ox, (float)bw);
        int ya = (int)fmaxf(floorf(b.y0) - 1 - (float)oy, 0),
            yb = (int)fminf(ceilf(b.y1) + 1 - (float)oy, (float)j->bh);
        ya = ya > first ? ya : first;
        yb = yb < end ? yb : end;
        for (int y = ya; y < yb; ++y)
            for (int x = xa; x < xb; ++x) {
                float qx = fabsf((float)(ox + x) + 0.5f - cx) - hx + r;
                float qy = fabsf((float)(oy + y) + 0.5f - cy) - hy + r;
                float mx = fmaxf(qx, 0), my = fmaxf(qy, 0);
                // Signed distance from the pixel centre to the rounded box: negative inside, 0 on
                // the edge, positive outside. The first term handles corners and outer sides, the
                // second the interior.
                float d = sqrtf(mx * mx + my * my) + fminf(fmaxf(qx, qy), 0) - r;
                // Gives a one-pixel soft edge: coverage is 0.5 on the edge itself, 0.25 at d =
                // 0.25 and 0 from half a pixel outside.
                float cov = clampf(0.5f - d, 0, 1);
                float &v = j->BX[(size_t)y * bw + x];
                if (cov > v)
                    v = cov;
            }
    }
}

}  // namespace

// Draws one layer into the target. It bounds the items, fills coverage planes for that box,
// derives outline, blur, shadow, glow and boxes from them in that order, and composites. If the
// basic planes can't be allocated the layer is dropped; an optional effect without memory is left
// out.
void block_render(DrawTarget *T, const DrawLayer *L)
{
    // The negated comparison also turns away a NaN opacity.
    if ((L->nglyphs <= 0 && L->nrects <= 0 && L->nboxes <= 0) || !(L->opacity > 0.002f))
        return;
    // Bounds of everything the layer holds.
    float bx0 = 1e30f, by0 = 1e30f, bx1 = -1e30f, by1 = -1e30f;
    auto grow_box = [&](float a0, float b0, float a1, float b1) {
        bx0 = fminf(bx0, a0);
        by0 = fminf(by0, b0);
        bx1 = fmaxf(bx1, a1);
        by1 = fmaxf(by1, b1);
    };
    for (int i = 0; i < L->nglyphs; ++i) {
        const GlyphItem &g = L->glyphs[i];
        if (!g.font)
            continue;
        float sy = g.size * g.font->scale, sx = sy * g.stretch;
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        float gx0 = 0, gy0 = 0, gx1 = 0, gy1 = 0;
        if (stbtt_GetGlyphBox(&g.font->info, g.glyph, &x0, &y0, &x1, &y1)) {
            gx0 = floorf((float)x0 * sx);
            gy0 = floorf(-(float)y1 * sy);
            gx1 = ceilf((float)x1 * sx);
            gy1 = ceilf(-(float)y0 * sy);
        }
        // Slanted rows move sideways, so the box is widened on both sides: a height of 30 at shear
        // 0.2 adds 32 * 0.2 = 6.4.
        float sp = (gy1 - gy0 + 2) * fabsf(g.shear);
        grow_box(g.x + gx0 - 2 - sp, g.y + gy0 - 2, g.x + gx1 + 2 + sp, g.y + gy1 + 2);
    }
    for (int i = 0; i < L->nrects; ++i) {
        const RectItem &r = L->rects[i];
        float pad = r.feather > 1 ? r.feather * 0.5f + 2 : r.feather;
        grow_box(r.x0 - pad, r.y0 - pad, r.x1 + pad, r.y1 + pad);
    }
    for (int i = 0; i < L->nboxes; ++i)
        grow_box(L->boxes[i].x0, L->boxes[i].y0, L->boxes[i].x1, L->boxes[i].y1);
    // The start values are inverted, so this still holds when no item added a box, for example
    // when no glyph has a font.
    if (!(bx0 <= bx1) || !(by0 <= by1))
        return;
    const float soft = T->softness;
    // Room for effects that reach past the items, with three sigmas per blur. Blur 3 and softness
    // 4 combine to 5, so with outline 2 and no fringe or stroke the margin is 15 + 2 + 3 = 20. An
    // effect that reaches further must be added here or it will be cut off at the box edge.
    float M = (L->fringe > 0.3f ? L->fringe + 1 : 0) + 3 * sqrtf(L->blur * L->blur + soft * soft) +
              L->outline + 3 + L->stroke;
    if (L->shadow > 0)
        M += fmaxf(fabsf(L->shadow_dx), fabsf(L->shadow_dy)) + 3 * L->shadow_soft;
    if (L->glow > 0)
        M += 3 * L->glow_radius;
    float fx0 = floorf(bx0 - M), fy0 = floorf(by0 - M), fx1 = ceilf(bx1 + M), fy1 = ceilf(by1 + M);
    fx0 = fmaxf(fx0, 0);
    fy0 = fmaxf(fy0, 0);
    fx1 = fminf(fx1, (float)T->w);
    fy1 = fminf(fy1, (float)T->h);
    if (!(fx0 < fx1) || !(fy0 < fy1))
        return;
    const int ox = (int)fx0, oy = (int)fy0, bw = (int)fx1 - ox, bh = (int)fy1 - oy;
    const size_t np = (size_t)bw * (size_t)bh;
    // At least one plane, so a layer without palette colours can still be drawn, and no more than
    // the arrays below can hold.
    const int npl = L->npal > 0 ? (L->npal < TQ_MAX_PALETTE ? L->npal : TQ_MAX_PALETTE) : 1;

    // Every plane is cleared by the first pass that writes it, on its rows.
    float *C = tq_plane_raw(np);
    float *col[TQ_MAX_PALETTE] = {}, *glow[TQ_MAX_PALETTE] = {};
    float *OL = nullptr, *SH = nullptr, *BX = nullptr;
    bool ok = C != nullptr;
    for (int p = 0; p < npl && ok; ++p)
        ok = (col[p] = tq_plane_raw(np)) != nullptr;
    if (!ok) {
        // Planes not obtained are passed as null here and at the end, so tq_plane_put has to
        // accept null.
        tq_plane_put(C);
        for (float *q : col)
            tq_plane_put(q);
        return;
    }
    LayerRows rows;
    // Optional planes start as null, which the row passes take as absent.
    memset(&rows, 0, sizeof rows);
    rows.L = L;
    rows.bw = bw;
    rows.bh = bh;
    rows.ox = ox;
    rows.oy = oy;
    rows.npl = npl;
    rows.C = C;
    rows.col = col;
    rows.glow = glow;

    // Glyphs: the bitmaps are looked up in item order (the missing ones made
    // at once on the worker pool), then drawn on row bands.
    const int ring = L->stroke > 0.2f ? (int)lrintf(L->stroke * 8.0f) : 0;
    const float fillw = clampf(L->fill, 0, 1);
    // With a stroke, pass 0 draws the ring and pass 1 the letter weighted by the fill. Without
    // one, pass 0 has ring 0 and draws the plain letter.
    const int passes = ring > 0 && fillw > 0.001f ? 2 : 1;
    struct GlyphUse {
        int ix, iy, sx, sy, plane;
        bool ok[2];
    };
    GlyphDraw *draws = nullptr;
    GlyphUse *use = nullptr;
    if (L->nglyphs > 0) {
        // Two draws per glyph is the most the passes can produce.
        draws = (GlyphDraw *)malloc(sizeof(GlyphDraw) * (size_t)L->nglyphs * 2);
        use = (GlyphUse *)malloc(sizeof(GlyphUse) * (size_t)L->nglyphs);
    }
    for (int i = 0; i < L->nglyphs && draws && use; ++i) {
        const GlyphItem &g = L->glyphs[i];
        GlyphUse &u = use[i];
        u.ok[0] = u.ok[1] = false;
        if (!g.font)
            continue;
        float rx = g.x - (float)ox, ry = g.y - (float)oy;
        float fix = floorf(rx), fiy = floorf(ry);
        // Rejects NaN and huge positions before the conversion to int, which is undefined for
        // values out of range.
        if (!(fabsf(fix) < 1e8f) || !(fabsf(fiy) < 1e8f))
            continue;
        u.ix = (int)fix;
        u.iy = (int)fiy;
        // Position splits into a whole pixel and a quarter step: 12.6 gives 12 and step 2, and
        // -0.25 gives -1 and step 3.
        int sx = (int)((rx - fix) * 4), sy = (int)((ry - fiy) * 4);
        u.sx = sx > 3 ? 3 : sx < 0 ? 0 : sx;
        u.sy = sy > 3 ? 3 : sy < 0 ? 0 : sy;
        u.plane = g.plane < 0 ? 0 : g.plane >= npl ? npl - 1 : g.plane;
        for (int pass = 0; pass < passes; ++pass)
            u.ok[pass] = cache_reserve(&T->cache, g.font, g.glyph, u.sx, u.sy,
                                       pass == 0 ? ring : 0, g.size, g.stretch) == 0;
    }
    if (draws && use)
        cache_make_pending(&T->cache);
    int nd = 0;
    for (int i = 0; i < L->nglyphs && draws && use; ++i) {
        const GlyphItem &g = L->glyphs[i];
        const GlyphUse &u = use[i];
        for (int pass = 0; pass < passes; ++pass) {
            if (!u.ok[pass])
                continue;
            const GlyphCacheEntry *e = cache_find(&T->cache, g.font, g.glyph, u.sx, u.sy,
                                                  pass == 0 ? ring : 0, g.size, g.stretch);
            if (!e || !e->bmp || e->w <= 0 || e->h <= 0)
                continue;
            const int ix = u.ix, iy = u.iy, p = u.plane;
            GlyphDraw &d = draws[nd++];
            d.bmp = e->bmp;
            d.w = e->w;
            d.h = e->h;
            d.ox = e->ox;
            d.oy = e->oy;
            // Points into the layer's own glyph array, which must stay unchanged until glyph_rows
            // is done.
            d.g = &g;
            d.ix = ix;
            d.iy = iy;
            d.plane = p;
            d.weight = pass == 0 ? 1.0f : fillw;
        }
    }
    rows.draws = draws;
    rows.ndraws = nd;
    // Called even with no draws, because this pass also clears the colour planes.
    par_for(bh, 16, glyph_rows, &rows);
    free(draws);
    free(use);
    rows.draws = nullptr;
    rows.ndraws = 0;
    // Rects.
    for (int i = 0; i < L->nrects; ++i) {
        const RectItem &r = L->rects[i];
        float pad = (r.feather > 1 ? r.feather * 0.5f + 2 : r.feather) + 1;
        float c0 = fmaxf(floorf(r.x0 - pad) - (float)ox, 0),
              c1 = fminf(ceilf(r.x1 + pad) - (float)ox, (float)bw);
        float r0 = fmaxf(floorf(r.y0 - pad) - (float)oy, 0),
              r1 = fminf(ceilf(r.y1 + pad) - (float)oy, (float)bh);
        if (!(c0 < c1) || !(r0 < r1))
            continue;
        int p = r.plane < 0 ? 0 : r.plane >= npl ? npl - 1 : r.plane;
        RuleJob job;
        job.r = &r;
        // The plane pointer is moved to the first row of the rect, so the job counts rows from 0
        // while y_abs keeps the position in the target.
        job.plane = col[p] + (long)r0 * bw;
        job.stride = bw;
        job.ox = ox;
        job.y_abs = oy + (int)r0;
        job.c0 = (int)c0;
        job.c1 = (int)c1;
        job.accumulate = L->accumulate;
        par_for((int)r1 - (int)r0, 48, rule_rows, &job);
    }
    // Coverage clamped when accumulated, and the union coverage.
    par_for(bh, 16, union_rows, &rows);
    // Outline.
    if (L->stroke <= 0.2f && L->outline > 0.25f) {
        OL = tq_plane_raw(np);
        if (OL && outline_plane(C, OL, bw, bh, L->outline) != 0) {
            tq_plane_put(OL);
            OL = nullptr;
        }
    }
    rows.OL = OL;
    // Blur.
    float s = sqrtf(L->blur * L->blur + soft * soft);
    if (s > 0.3f) {
        for (int p = 0; p < npl; ++p)
            gauss(col[p], bw, bh, s);
        gauss(C, bw, bh, s);
        if (OL)
            gauss(OL, bw, bh, s);
    }
    // Shadow.
    if (L->shadow > 0.002f) {
        // Made after the blur, so the shadow starts from the softened outline or union and then
        // gets its own blur on top.
        SH = tq_plane_raw(np);
        if (SH) {
            rows.SH = SH;
            rows.sdx = lrintf(L->shadow_dx);
            rows.sdy = lrintf(L->shadow_dy);
            par_for(bh, 16, shadow_rows, &rows);
            gauss(SH, bw, bh, L->shadow_soft);
        }
    }
    // Glow.
    if (L->glow > 0.002f) {
        for (int p = 0; p < npl; ++p)
            glow[p] = tq_plane_raw(np);
        par_for(bh, 16, glow_rows, &rows);
        for (int p = 0; p < npl; ++p)
            if (glow[p])
                gauss(glow[p], bw, bh, L->glow_radius);
    }
    // Boxes.
    if (L->nboxes > 0 && L->box_opacity > 0.002f) {
        BX = tq_plane_raw(np);
        if (BX) {
            rows.BX = BX;
            par_for(bh, 16, box_rows, &rows);
            if (s > 0.3f)
                gauss(BX, bw, bh, s);
        }
    }
    // Composite.
    CompJob job;
    job.T = T;
    job.L = L;
    job.C = C;
    job.OL = OL;
    job.SH = SH;
    job.BX = BX;
    for (int p = 0; p < TQ_MAX_PALETTE; ++p) {
        job.col[p] = col[p];
        job.glow[p] = glow[p];
    }
    job.nplanes = npl;
    job.ox = ox;
    job.oy = oy;
    job.bw = bw;
    job.bh = bh;
    par_for(bh, 16, comp_rows, &job);

    tq_plane_put(C);
    tq_plane_put(OL);
    tq_plane_put(SH);
    tq_plane_put(BX);
    for (int p = 0; p < TQ_MAX_PALETTE; ++p) {
        tq_plane_put(col[p]);
        tq_plane_put(glow[p]);
    }
}
