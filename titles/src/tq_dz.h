// NARV Titles: the thirty title designs of the design table and the idioms
// they share on top of the design pass (tq_design.h): easing curves, the
// title block with its fitted size and measures, the blur ladder over a
// spread of layers, region looks, the wipe of a layer and colour tags.
// No OpenFX in here.
#ifndef TQ_DZ_H
#define TQ_DZ_H

#include "tq_core.h"

// ---------------------------------------------------------------- curves

// 4x^3 below 0.5, else 1 - (2 - 2x)^3 / 2.
float dz_inout3(float x);
// Ease-out-back: 1 + (c + 1)(x - 1)^3 + c (x - 1)^2.
float dz_back(float x, float c);
inline float dz_cube(float x) { return x * x * x; }
// Unit hash of the design engine (same as the grain's): 32-bit wrapping.
inline float dz_hash(uint32_t v) { return tq_hash_unit(v); }

// ---------------------------------------------------------------- text measures

// A laid-out block with the measures every design places it by.
struct DzText {
    TextBlock b;
    float s;       // size, pixels per em
    float c;       // cap-height ratio of its font (0.7 without one)
    float h;       // line height
    float w;       // width
    int n;         // lines
    float b0, bN;  // first and last baseline (after dz_place / dz_centre)
    float capTop;  // b0 - c s
    float x0, x1;  // left and right edge once aligned
};

// Fitted size: dt_fit (text, font, caps, spacing, wfrac x safe width,
// sfrac x unit) x main size factor.
float dz_fit(DesignContext *c, const char *text, const FontSlot *font, int caps, float spacing,
             float wfrac, float sfrac);
// Makes the block at size s (plain text, or markup when tags is set) and
// fills its measures; the baselines start at 0.
void dz_make(DesignContext *c, DzText *t, const char *text, const FontSlot *font, int caps,
             float s, float spacing, float line_spacing, int tags = 0);
// Places the first baseline at b0 with the block aligned at x
// (0 left, 1 centre, 2 right): sets bN, capTop, x0, x1.
void dz_place(DzText *t, int align, float x, float b0);
// Centred on the safe centre: b0 = cy + c s / 2 - (n - 1) h / 2 + shift.
void dz_centre(const DesignContext *c, DzText *t, int align, float x, float shift = 0);
// The usual title: fitted (dz_fit), made at that size with the same
// spacing and the line spacing ls, centred on cy (moved by shift) and
// aligned C at cx. Returns the size.
float dz_title(DesignContext *c, DzText *t, const char *text, const FontSlot *font, int caps,
               float spacing, float wfrac, float sfrac, float ls, float shift = 0);
void dz_free(DzText *t);
// Block's box: left, capTop, right, last baseline.
void dz_box(const DzText *t, float box[4]);
// Backdrop on the block's box.
void dz_backdrop(DesignContext *c, const DzText *t, float strength = 1);

// ---------------------------------------------------------------- looks

// Region of a block: its box grown by 0.05 s above and below.
void dz_region(LayerLook *l, const DzText *t);
// The same look on layers first .. first + n - 1 with the blur rising
// linearly from the look's own blur to B more on the last (blur ladder).
void dz_ladder(DesignContext *c, int first, int n, const LayerLook *look, float B, float size);
// Switches on the wipe of a layer (final pass only): progress, softness
// and the span x0..x1 in design coordinates (stored mapped by the view).
void dz_wipe(DesignContext *c, int layer, float progress, float soft, float x0, float x1);

// The title split into at most four word strips: the first three words, then
// the fourth with the rest of the title as typed; returns the strip count.
int dz_words(const char *title, char out[4][256]);

// Side texts of a design, written as a table: d_meta rows (caps flag,
// scramble in last) and d_kick rows (rules in last, with the rule length).
struct DzSide {
    int layer;
    int kick;  // 1 d_kick, 0 d_meta
    const char *text;
    const FontSlot *font;
    int caps;  // d_meta only
    int align;  // 0 left, 1 centre, 2 right
    float size, spacing, x, y;
    const float *col;
    float w0, w1;
    int last;   // d_meta: scramble; d_kick: rules
    float rule; // d_kick: rule length
};
void dz_sides(DesignContext *c, const DzSide *rows, int n);

// A new string formatted like printf (absent texts passed as ""); the
// caller frees it. None when memory is short.
char *dz_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The text or "" when absent.
inline const char *dz_s(const char *t) { return t ? t : ""; }

// "#rrggbb" of a colour (each channel clamped to 0..1, x 255, rounded).
void dz_hex(char out[8], const float rgb[3]);

// Default font-menu entries the designs name.
enum {
    DZF_HEAVY = 4,          // Heavy (Montserrat Black)
    DZF_WIDE_HEAVY = 7,     // Wide Heavy (Unbounded ExtraBold)
    DZF_WIDE_LIGHT = 8,     // Wide Light (Unbounded Light)
    DZF_POSTER = 9,         // Poster Heavy (Dela Gothic One)
    DZF_TECH = 10,          // Tech (Russo One)
    DZF_ELEGANT = 12,       // Elegant Caps (Tenor Sans)
    DZF_MODERN = 14,        // Modern Sans (Manrope Medium)
    DZF_MODERN_BOLD = 15,   // Modern Bold (Manrope ExtraBold)
    DZF_CODE = 16,          // Code (JetBrains Mono)
    DZF_SCRIPT = 18,        // Script (Great Vibes)
    DZF_DIDONE = 20,        // Didone (Prata)
    DZF_SERIF_LIGHT = 21,   // Serif Light (Cormorant Garamond Light)
    DZF_ITALIC_LIGHT = 22,  // Italic Light (Cormorant Italic)
    DZF_ROMAN = 23,         // Roman Caps (Forum)
    DZF_MARKER = 24,        // Marker Hand (Caveat)
    DZF_HAND_SCRIPT = 25,   // Hand Script (Bad Script)
    DZF_TALL_LIGHT = 26,    // Tall Light (Alumni Sans Light)
    DZF_TALL_HEAVY = 27,    // Tall Heavy (Alumni Sans Black)
    DZF_CLEAN_LIGHT = 28,   // Clean Light (Onest Light)
    DZF_CLEAN_SEMI = 29,    // Clean Semibold (Onest SemiBold)
    DZF_DISPLAY_LIGHT = 30, // Display Light (Inter Light)
    DZF_PIXEL = 31,         // Pixel (Press Start 2P)
};

// ---------------------------------------------------------------- the designs

// Poster Block's credits as one tagged paragraph: roles in a colour tag,
// entries separated by four spaces, in a buffer of 2 x (length of the
// credits text) + 4096 bytes filled while 600 bytes are still free; an
// entry that does not fit whole ends the paragraph (the buffer is never
// overrun). A new string (caller frees), or none when memory is short.
char *dz_poster_credits(const DesignContext *c);

void dz_monolith(DesignContext *c);
void dz_wide_signal(DesignContext *c);
void dz_hollow_echo(DesignContext *c);
void dz_couture(DesignContext *c);
void dz_flash_cut(DesignContext *c);
void dz_neon(DesignContext *c);
void dz_ticker(DesignContext *c);
void dz_poster(DesignContext *c);
void dz_split_stack(DesignContext *c);
void dz_odometer(DesignContext *c);
void dz_color_slab(DesignContext *c);
void dz_field_notes(DesignContext *c);
void dz_golden_script(DesignContext *c);
void dz_focus_frame(DesignContext *c);
void dz_opening(DesignContext *c);
void dz_chapter(DesignContext *c);
void dz_index(DesignContext *c);
void dz_location(DesignContext *c);
void dz_dispatch(DesignContext *c);
void dz_silk(DesignContext *c);
void dz_maison(DesignContext *c);
void dz_ink_note(DesignContext *c);
void dz_street(DesignContext *c);
void dz_tape(DesignContext *c);
void dz_data_burst(DesignContext *c);
void dz_slice(DesignContext *c);
void dz_quiet(DesignContext *c);
void dz_swiss(DesignContext *c);
void dz_halation(DesignContext *c);
void dz_collab(DesignContext *c);

#endif
