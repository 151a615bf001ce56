// NARV Titles engine: fonts, text, credits and subtitle sources, style
// finishes, the layer records and the layer raster. No OpenFX in here.
#ifndef TQ_CORE_H
#define TQ_CORE_H

#include <stddef.h>
#include <stdint.h>

#include "stb_truetype.h"

// ---------------------------------------------------------------- fonts

#define TQ_FONT_COUNT 31
#define TQ_FONT_MENU_COUNT 33
#define TQ_FONT_MENU_CUSTOM 19
#define TQ_CUSTOM_SLOTS 8
#define TQ_FONT_MIN_BYTES 13
#define TQ_FONT_MAX_BYTES (64u * 1024u * 1024u)

struct TqKern;  // our kerning tables of a face (GPOS pairs, 'kern' format 0)

struct FontSlot {
    stbtt_fontinfo info;
    unsigned char *data;  // the file's bytes, owned, kept for the process' life
    size_t size;
    int loaded;
    float scale;      // 1 / unitsPerEm
    float cap_ratio;  // capital H height as a fraction of the em
    char path[1024];
    TqKern *kern;     // owned; none when the face has no usable pair table
};

extern const char *const tq_font_files[TQ_FONT_COUNT];
extern const char *const tq_font_menu[TQ_FONT_MENU_COUNT];

int tq_fonts_init(const char *folder);
int load_font(FontSlot *slot, const char *path);
FontSlot *font_for(int menu, int style_default, const char *custom_path);
int find_glyph(const FontSlot *font, int codepoint, const FontSlot **font_out);
// Bundle slot i (0..30), or none when it is not loaded.
const FontSlot *tq_font_slot(int i);
int tq_fonts_loaded(void);
// Horizontal advance of a glyph in font units (last long metric past the end).
int tq_glyph_advance(const FontSlot *font, int glyph);
// Pair kerning in font units: GPOS pair adjustment, else 'kern' format 0.
int tq_glyph_kern(const FontSlot *font, int left, int right);

// Low-level face checks and tables (tq_sfnt.cpp).
// Checks the file and finds the first face's offset; 0 ok, -1 rejected.
int tq_sfnt_face_offset(const unsigned char *data, size_t size, uint32_t *offset);
// Checks one face (table directory, table ranges, the tables the library
// reads) and initialises the library's record; 1 ok, 0 rejected.
int tq_sfnt_init(stbtt_fontinfo *info, const unsigned char *data, size_t size, uint32_t offset);
TqKern *tq_kern_build(const stbtt_fontinfo *info, size_t size);
void tq_kern_free(TqKern *k);
int tq_kern_lookup(const TqKern *k, int left, int right);

// ---------------------------------------------------------------- text

struct GlyphChar {
    int cp;  // after case mapping; 10 for a line break
    uint8_t italic;
    uint8_t has_colour;
    uint8_t brk;
    float r, g, b;
    uint16_t word;
    uint16_t reserved;
};

struct GlyphRun {
    GlyphChar *ch;
    int count;
    int cap;
    int align;  // 0 none, 1..9 from a {\anN} group
    int words;
};

struct LayoutParams {
    const FontSlot *font;
    float size;
    float spacing;       // em
    float line_spacing;  // factor
    float max_width;     // px, <= 0: no wrapping
    int align;           // 0 left, 1 centre, 2 right
    int words_per_line;
    int balance;
    float shear;
    float stretch;
};

#define TQ_MAX_LINES 256

struct TextLine {
    int first;
    int end;
    float width;
};

struct TextLayout {
    int count;
    const FontSlot **font;
    int *glyph;  // -1 space / undrawable, -2 line break
    float *adv;
    float *x;
    TextLine lines[TQ_MAX_LINES];
    int nlines;
    float line_h;
    float width;
};

void text_parse(GlyphRun *run, const char *text, int markup, int caps);
void run_free(GlyphRun *run);
void layout_text(TextLayout *lay, const GlyphRun *run, const LayoutParams *p);
void layout_free(TextLayout *lay);
int tq_caps(int cp);

// ---------------------------------------------------------------- sources

#define TQ_READ_MAX (16u * 1024u * 1024u)

struct CreditLine {
    int kind;  // 0 blank, 1 heading, 2 role and name, 3 name only
    char *role;
    char *text;
};

struct SrtCue {
    double start, end;
    char *text;
};

struct SrtList {
    SrtCue *cue;
    int count;
};

// A credits or subtitle file read whole when it is a regular file of at most
// TQ_READ_MAX bytes; a new zero-terminated buffer, or none.
char *read_file(const char *path, size_t *size_out);
struct TitleSettings;
char *credits_text(const TitleSettings *s);
char *tq_normalise_credits(const char *text);  // BOM skipped, CR/CRLF -> LF
int cred_parse(char *text, CreditLine **lines_out);
int tq_srt_parse(const char *data, size_t len, SrtList *list);
int parse_ts(const char *text, const char **end, double *seconds);
void tq_srt_free(SrtList *list);

// ---------------------------------------------------------------- styles

struct StyleFinish {
    float text[3];
    float accent[3];
    float edge_col[3];
    float shadow_col[3];
    float box_col[3];
    float edge;
    float shadow;
    float shadow_soft;
    float shadow_dist;
    float shadow_angle;
    int box;
    float box_opacity;
    float box_pad;
    float box_round;
    float glow;
    float glow_radius;
};

struct TitleStyle {
    const char *name;
    int font, small_font;
    float card_name, card_role, crawl;
    float name_spacing, role_spacing;
    int name_caps, small_caps;
    float anchor;
    int align;
    int anim_in;
    StyleFinish fin;
};

struct SubStyle {
    const char *name;
    int font;
    float size, spacing, line_spacing;
    int caps;
    float vpos;
    int anim_in;
    int words;
    int highlight;
    StyleFinish fin;
    int hl_kind;
};

struct DesignColours {
    float ink[3];
    float accent[3];
    float shade[3];
};

extern const TitleStyle kTitle[7];
extern const SubStyle kSub[14];
extern const DesignColours kDesignColours[30];
extern const DesignColours kLowerColours[10];
extern const char *const tq_design_names[30];
extern const char *const tq_title_style_names[7];
extern const char *const tq_lower_style_names[10];
extern const char *const tq_sub_style_names[14];

struct TitleSettings {
    int mode, titleStyle, lowerStyle, subStyle, crawlLayout, design;
    const char *title, *topLine, *bottomLine, *credits, *lowerName, *lowerRole, *srtText;
    const char *metaA, *metaB, *metaC;
    double energy, motionBlur;
    const char *creditsFile, *srtFile, *fontFile;
    int font, font2, caseMode, align, animIn, animOut;
    double start, inTime, hold, outTime, stagger, cardGap, push, crawlSpeed, crawlFade;
    double posX, posY, safe, size, size2, tracking, lineSpacing, wrap;
    int finish;
    StyleFinish custom;
    double opacity, softness, grain, grainSize;
    int output;
    double srtOffset;
    int wordsPerLine, wordHighlight;
    double cueFade;
    int hud;
    double backdrop, material;
    double time, clipStart, fps, frameOffset;
    int timeRef;
};

void tq_style_finish(int mode, const TitleSettings *s, StyleFinish *out);
void tq_default_params(TitleSettings *s);
// The finish a render uses: the custom one or the mode's style.
void tq_render_finish(const TitleSettings *s, StyleFinish *out);

// ---------------------------------------------------------------- drawing

struct TitleImage {
    float *px;  // first stored row (the bottom row of the frame)
    int w, h;
    long stride;  // floats, signed
    int comps;    // 3 or 4
};

struct GlyphCacheEntry {
    const FontSlot *font;
    int glyph, size_key, sx, sy, stretch_key, ring;
    unsigned char *bmp;
    int w, h, ox, oy;
    int used;
    int pending;  // claimed, its bitmap not made yet (cache_reserve)
};

struct GlyphCache {
    GlyphCacheEntry *e;
    int cap;
    int count;
};

struct DrawTarget {
    TitleImage img;
    int w, h;
    float short_side;
    float softness;
    float grain;
    float grain_cell;
    int frame;
    int output;
    float *trans;  // two floats per pixel on the GPU road, else none
    GlyphCache cache;
};

struct FrameGeometry {
    int w, h;
    float short_side;
    float x0, y0, x1, y1;
    float ox, oy;
    double t;
};

struct GlyphItem {
    const FontSlot *font;
    int glyph;
    float x, y;
    float size;
    float alpha;
    float shear;
    float stretch;
    float cx0, cy0, cx1, cy1;
    int plane;
};

struct RectItem {
    float x0, y0, x1, y1;
    float radius;
    float alpha;
    float feather;
    float ramp;
    int plane;
    int ramp_mode;
};

struct BoxItem {
    float x0, y0, x1, y1, radius;
};

#define TQ_MAX_RECTS 160
#define TQ_MAX_BOXES 256
#define TQ_MAX_PALETTE 4
#define TQ_LAYERS 48

struct DrawLayer {
    GlyphItem *glyphs;
    int nglyphs, glyph_cap;
    RectItem rects[TQ_MAX_RECTS];
    int nrects;
    int accumulate;
    float stroke;
    float fill;
    BoxItem boxes[TQ_MAX_BOXES];
    int nboxes;
    float pal[TQ_MAX_PALETTE][3];
    int npal;
    float opacity, blur, outline;
    float shadow, shadow_soft, shadow_dx, shadow_dy;
    float glow, glow_radius;
    float outline_col[3], shadow_col[3], box_col[3];
    float box_opacity;
    float wipe, wipe_soft;
    int wipe_on;
    float wipe_x0, wipe_x1;
    int fade_on;
    float fade_h;
    int grad_on;
    float grad_top[3], grad_bot[3];
    float grad_y0, grad_y1;
    float sheen_pos, sheen_width, sheen_strength, sheen_slant, sheen_x0, sheen_x1;
    float sheen_col[3];
    int sheen_on;
    float fringe;
    int glow_col_on;
    float glow_col[3];
    float grain;
};

// Palette index for a colour on a layer (appends while fewer than four).
int layer_palette(DrawLayer *L, const float rgb[3]);
// Appends a glyph item (grows the array); 0 ok, -1 dropped.
int layer_add_glyph(DrawLayer *L, const GlyphItem *g);
void layer_free(DrawLayer *L);

// Row-parallel bands: fn(data, first, end) over [0, rows).
typedef void (*TqRowFn)(void *data, int first, int end);
void par_for(int rows, int grain, TqRowFn fn, void *data);

// Work planes of n floats, kept for reuse between layers and renders (a few
// idle planes stay in the process until tq_planes_release): a fresh large
// allocation per layer would fault its pages in one by one and unmap them
// again with cross-CPU flushes. The contents of a plane are undefined; none
// when memory is short.
float *tq_plane_raw(size_t n);
void tq_plane_put(float *p);  // none is fine
void tq_planes_release(void);

// Layer raster.
GlyphCacheEntry *cache_get_r(GlyphCache *c, const FontSlot *font, int glyph, int sx, int sy,
                             int ring, float size, float stretch);
void cache_free(GlyphCache *c);
// cache_get_r without making bitmaps: a missing entry is claimed and left
// pending (with the plain entry of a ring); 0, or -1 when memory is short.
// cache_make_pending then makes every pending bitmap, the plain ones first,
// on the worker pool; cache_find looks an entry up without claiming one.
int cache_reserve(GlyphCache *c, const FontSlot *font, int glyph, int sx, int sy, int ring,
                  float size, float stretch);
void cache_make_pending(GlyphCache *c);
GlyphCacheEntry *cache_find(GlyphCache *c, const FontSlot *font, int glyph, int sx, int sy,
                            int ring, float size, float stretch);
void block_render(DrawTarget *T, const DrawLayer *L);

// Plane operations (row-major float planes, values 0..1).
struct RuleJob {
    const RectItem *r;
    float *plane;  // at the rect's first row
    int stride;
    int ox;
    int y_abs;     // absolute y of the first row
    int c0, c1;    // column range within the box
    int accumulate;
};
void rule_rows(void *job, int first, int end);
int outline_plane(const float *S, float *D, int w, int h, float radius);
void edt1d(const float *f, float *d, int *v, float *z, int n);
void gauss(float *P, int w, int h, float sigma);
void blur_small(float *P, int w, int h, float sigma);
// The three box widths gauss uses for a sigma (for tests); returns 0 when
// the sigma takes the small blur or none.
int gauss_boxes(float sigma, int widths[3]);

struct CompJob {
    DrawTarget *T;
    const DrawLayer *L;
    const float *C, *OL, *SH, *BX;
    const float *col[TQ_MAX_PALETTE];
    const float *glow[TQ_MAX_PALETTE];
    int nplanes;
    int ox, oy, bw, bh;
};
void comp_rows(void *job, int first, int end);

// Render core.
double tq_title_time(const TitleSettings *s);
void tq_geometry(const TitleSettings *s, int w, int h, FrameGeometry *g);
void tq_draw(DrawTarget *T, const TitleSettings *s);
int tq_render(const TitleSettings *s, const TitleImage *src, const TitleImage *out);
int tq_render_layer(const TitleSettings *s, int w, int h, float *layer, float *trans);
int tq_is_empty(const TitleSettings *s);
// The subtitle cues of a render: the .srt file when readable, else the
// pasted text; none without a source.
void tq_load_cues(const TitleSettings *s, SrtList *l);
// Credits, crawl or subtitles (modes 1, 2, 4); the current cue (from 1, 0
// for none) and the cue count of the subtitles.
void tq_draw_text_mode(DrawTarget *T, const TitleSettings *s, const FrameGeometry *G,
                       const StyleFinish *f, int *cue, int *cues);
// The timing line in the corner.
void tq_draw_hud(DrawTarget *T, const TitleSettings *s, const FrameGeometry *G, int cue, int cues);

// ---------------------------------------------------------------- text animation

// Animation kinds (the "Animation In" menu): 1 Fade, 2 Drift In, 3 Tracking
// Expand, 4 Blur In, 5 Typewriter, 6 Glow Bloom, 7 Letter Cascade, 8 Wipe,
// 9 Rise, 10 Pop, 11 Cut; 0 is the style's, resolved by the caller. Exits:
// 0 Reverse of In, 1 Fade, 2 Blur Out, 3 Rise Out, 4 Cut.
struct AnimState {
    float alpha;
    float blur;      // px
    float glow;      // glow boost
    float spacing;   // em added to the layout
    float scale;
    float dy;        // px, positive down
    float progress;  // 0..1
    int type;
    int per_glyph;   // 0 none, 5 typewriter, 7 cascade, 8 wipe
};

struct EmitStyle {
    float text[3];
    float accent[3];
    int hl_word;  // -1 none
    float pivot_x, pivot_y;
    int box_mode;  // 0 none, 1 a box per line, 2 one box around all lines
    float box_pad;    // fraction of the drawn size
    float box_round;
    int *counter;     // glyphs emitted so far for one card, or none
    int total;        // glyph total of the card
    int hl_kind;      // 0 colour, 1 pop, 2 highlight box, 3 word build, 4 karaoke fill
    float hl_time;    // seconds since the highlighted word began
    float hl_text[3]; // text colour inside the highlight box
};

// Fills the state for the text's life at t; non-zero when it is drawn.
int envelope(int type, int exit, AnimState *st, double t, double start, double in, double hold,
             double out, double push, float size);
// One animation at progress p (leaving: the exit played backwards).
void anim_apply(AnimState *st, int type, int leaving, float p, float size);
// Adds a laid-out text to the layer, first baseline at y, alignment anchor
// at x; merges the extent into bounds (x0, y0, x1, y1) when given.
void emit(DrawLayer *L, const GlyphRun *run, const TextLayout *lay, const LayoutParams *p,
          const AnimState *st, const EmitStyle *es, float x, float y, float bounds[4]);

// Unit hash of the grain: ((h & 0xFFFFFF) ^ (h >> 16)) / 2^24.
float tq_hash_unit(uint32_t v);

#include "tq_design.h"

#endif
