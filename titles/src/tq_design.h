// NARV Titles design engine: the design pass that gathers items on 48
// layers over several time samples, the layer looks, the item primitives
// and text blocks, per-glyph kinetics, animated text and the composite
// primitives the title designs and lower-third layouts are built from.
// Included by tq_core.h; no OpenFX in here.
#ifndef TQ_DESIGN_H
#define TQ_DESIGN_H

struct DesignContext;
typedef void (*DesignFn)(DesignContext *c);

// One design: its draw function and its ink, accent and shade colours.
struct DesignRow {
    DesignFn draw;
    const DesignColours *col;
};

extern const DesignRow kDesign[30];
extern const DesignRow kLowerD[10];

// Everything a design and the primitives read during one d_run call.
struct DesignContext {
    DrawTarget *T;
    const TitleSettings *s;
    FrameGeometry g;
    DrawLayer *layers;  // TQ_LAYERS of them
    int pass, npass;
    int samples[TQ_LAYERS];
    int gather;  // 1: primitives add items; 0: final pass, d_cfg configures
    double t;    // sample time, seconds since the title's start
    double total, tin, thold, tout;
    double fps;
    float energy, stagger;
    float ink[3], accent[3], shade[3], muted[3];
    float unit, fw, fh;
    float sx0, sy0, sx1, sy1, sw, sh, scx, scy;  // title-safe rectangle
    float fm, fs, tracking;                      // size, size2 x 1.15, em
    int caseMode, align;
    float env, exit_blur, exit_lift, zoom;
    float ox, oy;
    int design_in, design_out, custom;
    StyleFinish fin;
    int lower;
    float backdrop, material;
};

// The look a design asks for one layer (see d_cfg).
struct LayerLook {
    float stroke, fill, glow, glow_radius, blur;
    float shadow, shadow_soft, shadow_drop, outline;
    float stroke_col[3];
    float outline_col[3];
    float opacity;
    int keep;  // the user's custom finish leaves this layer alone
    int grad;
    float grad_top[3], grad_bot[3];
    float sheen_pos, sheen_width, sheen_strength, sheen_slant;
    float sheen_col[3];
    float fringe;
    int glow_col_on;
    float glow_col[3];
    float grain;
    float rx0, ry0, rx1, ry1;  // region of the gradient and sheen (design coordinates)
};

// Draws the title card (mode other than 3) or the lower third (mode 3) of
// the settings at the geometry's time into the target.
void d_run(DrawTarget *T, const TitleSettings *s, const FrameGeometry *g, int mode,
           const StyleFinish *fin);
// d_run with a given draw function in place of the settings' row (the
// colours still come from the row).
void d_run_row(DrawTarget *T, const TitleSettings *s, const FrameGeometry *g, int mode,
               const StyleFinish *fin, DesignFn draw);
// The row d_run draws for the settings and mode.
const DesignRow *d_row(const TitleSettings *s, int mode);
// Fills the context of a render (no layers yet, one sample per layer, the
// sample time at the local title time); 1 when the frame shows the title.
int d_context(DesignContext *c, DrawTarget *T, const TitleSettings *s, const FrameGeometry *g,
              int mode, const StyleFinish *fin);
// Configures one layer from a look (final pass only); size = the text size
// the user's custom finish scales with.
void d_cfg(DesignContext *c, int layer, const LayerLook *look, float size);

// A zeroed look with the sheen off and opacity 1.
LayerLook look_zero(void);
// Fill 1, shadow a with softness 0.16 z and drop 0.018 z, opacity 1.
LayerLook look_plain(float z, float a);
// Outlined letters: stroke width r in colour C, no fill, design kept.
LayerLook look_hollow(float r, const float C[3]);
// Material sets over a region.
void look_steel(LayerLook *l, float sheen_pos);
void look_warm(LayerLook *l);
void look_gold(LayerLook *l, float sheen_pos);
void look_region(LayerLook *l, float x0, float y0, float x1, float y1);

// ---------------------------------------------------------------- items

// Appends a glyph to a layer as given (no view transform, no gating).
// clip: x0, y0, x1, y1 or none.
void block_add_ex(DrawLayer *L, const FontSlot *font, int glyph, const float *clip, float x,
                  float y, float size, float stretch, float alpha, float shear, const float col[3]);
void d_glyph(DesignContext *c, int layer, const FontSlot *font, int glyph, const float *clip,
             float x, float y, float size, float stretch, float alpha, float shear,
             const float col[3]);
void d_rect(DesignContext *c, int layer, float x0, float y0, float x1, float y1, float radius,
            const float col[3], float alpha);
// ramp mode: 0 none, 1 horizontal, 2 vertical, 3 both horizontal ends.
void d_rect_x(DesignContext *c, int layer, int mode, float x0, float y0, float x1, float y1,
              float radius, const float col[3], float alpha, float feather, float ramp);
// The layer takes part in the current gathering pass.
int d_gate(const DesignContext *c, int layer);

// ---------------------------------------------------------------- text blocks

struct TextBlock {
    GlyphRun run;
    TextLayout lay;
    LayoutParams lp;
    float size;
    float stretch;
    int has;      // at least one line and a width above 0
    int visible;  // characters that are neither breaks nor spaces
};

void dt_make(DesignContext *c, TextBlock *b, const char *text, const FontSlot *font, int caps,
             float size, float spacing, float line_spacing);
void dt_make_tags(DesignContext *c, TextBlock *b, const char *text, const FontSlot *font,
                  int caps, float size, float spacing, float line_spacing);
// Lays the block out again with new layout parameters (wrapping, balance).
void dt_relayout(TextBlock *b, const LayoutParams *p);
void dt_free(TextBlock *b);
// The size at which the widest line is max_w wide, at most max_size; the
// width at size 100 into w_out when asked.
float dt_fit(DesignContext *c, const char *text, const FontSlot *font, int caps, float spacing,
             float max_w, float max_size, float *w_out);
// Cap-height ratio of the block's font (0.7 without one).
float dt_cap(const TextBlock *b);

// ---------------------------------------------------------------- kinetics

struct GlyphPose {
    float x, y, size, stretch, alpha;
    float by0, by1;
    int band;
};

enum {
    DK_NONE = 0,
    DK_FADE = 1,
    DK_MASK_RISE = 2,
    DK_MASK_DROP = 3,
    DK_RISE = 4,
    DK_SLIDE_L = 5,
    DK_SLIDE_R = 6,
    DK_POP = 7,
    DK_SQUASH = 8,
    DK_FLICKER = 9,
    DK_SWITCH = 10,
    DK_DROP = 11,
    DK_PUNCH = 12,
    DK_QUARTIC = 13,
};

void dk_apply(const DesignContext *c, GlyphPose *p, int kind, int phase, int ordinal, float prog,
              float amount, float size, float cap, float base_y, float centre_x);
// The text revealed through random signs; a new string (caller frees).
char *d_scramble(const DesignContext *c, const char *text, uint32_t seed, float progress);

// ---------------------------------------------------------------- animated text

struct TextAnim {
    int layer;
    float col[3];
    float alpha;
    int in_kind;
    float in_a, in_b, in_stagger, in_amount;
    int in_order;  // 0 forward, 1 reverse, 2 centre-out, 3 random
    int out_kind;
    float out_a, out_b, out_stagger, out_amount;
    int out_order;
    float scale_in, scale_out;
    float dx, dy, shear;
    int whole;  // stagger by line
    const float *line_cols;
    int nline_cols;
    int limit;  // -1 all glyphs
    int unit;   // 0 glyph, 1 word, 2 line
    int spread; // layers
    float ls_in, ls_out, ls_a, ls_b;
    int band;
    float band_y0, band_y1;
};

// Both block scales 1, all glyphs, letter-spread window 0..1, alpha 1.
TextAnim ta_make(int layer, const float col[3]);
void ta_in(TextAnim *a, int kind, float w0, float w1, float stagger, float amount, int order);
void ta_out(TextAnim *a, int kind, float w0, float w1, float stagger, float amount, int order);

// align: 0 left, 1 centre, 2 right; (x, y) on the first baseline; bounds
// (x0, y0, x1, y1) written in every pass when asked.
void d_text(DesignContext *c, const TextBlock *b, int align, const TextAnim *a, float *bounds,
            float x, float y);
void d_meta(DesignContext *c, int layer, const char *text, const FontSlot *font, int caps,
            int align, float size, float spacing, float x, float y, const float col[3], float w0,
            float w1, int scramble);
void d_kick(DesignContext *c, int layer, const char *text, const FontSlot *font, int align,
            int rules, float size, float spacing, float x, float y, const float col[3], float w0,
            float w1, float rule_len);
void d_ticker(DesignContext *c, int layer, const char *text, const FontSlot *font, float size,
              float spacing, float y, float speed, const float col[3], float alpha);
void d_backdrop(DesignContext *c, float x0, float y0, float x1, float y1, float strength);

// ---------------------------------------------------------------- time ramps

float d_smooth(float x);  // (3 - 2x) x^2
float d_expo(float x);    // 1 - 2^(-10x), exactly 1 from 1 on
float d_clamp01(float x);
// Entrance ramp over (a, a + d) of t / in; 1 when the design's entrance is off.
float d_E(const DesignContext *c, float a, float d);
// Exit ramp over (a, a + d) of (t - in - hold) / out; 0 before the exit.
float d_X(const DesignContext *c, float a, float d);
// expoOut(E(a, d)) x (1 - X(a2, d2)^3).
float d_G(const DesignContext *c, float a, float d, float a2, float d2);
// Window progress of t / in over (a, b); 1 when the entrance is off.
float d_win(const DesignContext *c, float a, float b);
// Sheen position of a sweep starting at t0 over dur seconds (-9 off).
float d_sweep(const DesignContext *c, float t0, float dur);
// Time into the exit (t - in - hold).
double d_exit_t(const DesignContext *c);
// Exit progress (t - in - hold) / out, 10 when out is zero.
float d_exit_v(const DesignContext *c);
// Entrance value t / in, 10 when in is zero.
float d_in_v(const DesignContext *c);
// "HH:MM:SS:FF" of the sample time into buf.
void d_timecode(const DesignContext *c, char *buf, size_t n);
// Absent or spaces only.
int d_blank(const char *s);
// Capitals by style (caseMode 0 or 2) and on request (caseMode 2).
int d_caps_style(const DesignContext *c);
int d_caps_req(const DesignContext *c);
// Main / secondary font with a design default.
const FontSlot *d_font1(const DesignContext *c, int def);
const FontSlot *d_font2(const DesignContext *c, int def);

#endif
