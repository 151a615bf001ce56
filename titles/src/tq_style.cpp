// Credits, crawl and subtitle styles with their finishes, the colours of
// the title designs and lower thirds, and the settings defaults.
#include <string.h>

#include "tq_core.h"

// Maps a style index from the settings to the colours and finish values used for drawing. The name
// lists and the data tables run in parallel, so one index must mean the same style in both.
// tq_render_finish is the entry point: it returns the custom finish from the settings or lets
// tq_style_finish look one up by mode. Title designs and lower thirds supply only colours and
// share one fixed finish, while the title and subtitle tables carry a full finish in each row.
// tq_default_params prepares a settings block in which these choices agree with each other.
const char *const tq_design_names[30] = {
    "Monolith", "Wide Signal", "Hollow Echo", "Couture", "Flash Cut", "Neon Tube",
    "Ticker Frame", "Poster Block", "Split Stack", "Odometer", "Color Slab", "Field Notes",
    "Golden Script", "Focus Frame", "Opening Credit", "Chapter", "Index", "Location",
    "Dispatch", "Silk", "Maison", "Ink Note", "Street Label", "Tape Stack",
    "Data Burst", "Slice Shift", "Quiet", "Swiss Grid", "Halation", "Collab",
};

// Same order as kTitle, whose rows repeat these names. Inserting or moving a style means changing
// both tables and the upper limit of 6 in tq_style_finish.
const char *const tq_title_style_names[7] = {
    "Noir Serif", "Festival Condensed", "Arthouse Minimal", "Typewriter Memo",
    "Neon Haze", "Epic Wide", "Bold Statement",
};

// Same order as kLowerColours. The rows there name their style only in a trailing comment, so
// nothing but the position ties a name to its colours.
const char *const tq_lower_style_names[10] = {
    "Slab Tag", "Line Snap", "Editorial Italic", "Data Mono", "Wide Caps",
    "Hairline", "Glass Plate", "Signature", "Index Tag", "Field Caption",
};

// Same order as kSub, whose rows repeat the names. A new entry also needs a new row there and a
// higher limit than 13 in tq_style_finish.
const char *const tq_sub_style_names[14] = {
    "Cinema", "Streaming", "Classic Yellow", "Boxed", "Big Reels", "Reels Pop",
    "Reels Highlight Box", "Word Build", "Karaoke Fill", "Minimal Vlog",
    "Clean Modern", "Serif Cinema", "Soft Plate", "Reels Tall",
};

// clang-format off
const TitleStyle kTitle[7] = {
    {"Noir Serif", 1, 1, 4.6f, 2, 3, 0.1f, 0.38f, 1, 1, 0.5f, 1, 2,
     {{0.97f, 0.95f, 0.9f}, {0.78f, 0.76f, 0.72f}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0, 0.45f, 0.18f, 0.04f, 270, 0, 0.6f, 0.3f, 0.1f, 0, 0.3f}},
    {"Festival Condensed", 17, 14, 5.6f, 2.2f, 3.2f, 0.015f, 0.48f, 1, 1, 0.5f, 1, 3,
     {{1, 1, 1}, {0.93f, 0.78f, 0.47f}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0, 0.4f, 0.12f, 0.03f, 270, 0, 0.6f, 0.3f, 0.1f, 0, 0.3f}},
    {"Arthouse Minimal", 15, 14, 3.4f, 1.8f, 2.6f, 0, 0.06f, 0, 0, 0.92f, 0, 1,
     {{0.96f, 0.96f, 0.95f}, {0.84f, 0.84f, 0.82f}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0, 0.55f, 0.12f, 0.03f, 270, 0, 0.6f, 0.3f, 0.1f, 0, 0.3f}},
    {"Typewriter Memo", 16, 16, 3.4f, 2, 2.6f, 0, 0.04f, 0, 0, 0.5f, 0, 5,
     {{0.94f, 0.93f, 0.88f}, {0.72f, 0.71f, 0.67f}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0, 0.3f, 0.08f, 0.02f, 270, 0, 0.6f, 0.3f, 0.1f, 0, 0.3f}},
    {"Neon Haze", 7, 8, 4.4f, 2, 3, 0.16f, 0.5f, 1, 1, 0.5f, 1, 6,
     {{1, 0.5f, 0.82f}, {0.45f, 0.9f, 1}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0, 0, 0.1f, 0, 270, 0, 0.6f, 0.3f, 0.1f, 0.85f, 0.22f}},
    {"Epic Wide", 12, 12, 4.2f, 1.9f, 2.8f, 0.48f, 0.62f, 1, 1, 0.5f, 1, 4,
     {{0.98f, 0.96f, 0.92f}, {0.82f, 0.78f, 0.7f}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0, 0.4f, 0.2f, 0.03f, 270, 0, 0.6f, 0.3f, 0.1f, 0.15f, 0.35f}},
    {"Bold Statement", 9, 15, 5.6f, 2.3f, 3.2f, -0.01f, 0.34f, 1, 1, 0.5f, 1, 7,
     {{1, 1, 1}, {1, 0.84f, 0.18f}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0, 0.5f, 0.1f, 0.04f, 270, 0, 0.6f, 0.3f, 0.1f, 0, 0.3f}},
};

// Rows are filled by position, so a member added in the middle of SubStyle or StyleFinish shifts
// the values after it. The nested braces are the fin member, the one part that tq_style_finish
// copies out; the values around it never reach the finish. "Soft Plate" is the only row whose
// fifth colour is not all zero, and it survives because fin is copied whole.
const SubStyle kSub[14] = {
    {"Cinema", 5, 4.4f, 0, 1, 0, 0.955f, 1, 0, 0,
     {{0.97f, 0.97f, 0.97f}, {1, 0.86f, 0.2f}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0, 0.85f, 0.14f, 0.035f, 270, 0, 0.7f, 0.25f, 0.15f, 0, 0.3f}, 0},
    {"Streaming", 5, 4.8f, 0, 1, 0, 0.955f, 1, 0, 0,
     {{1, 1, 1}, {1, 0.86f, 0.2f}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0.065f, 0.55f, 0.06f, 0.045f, 300, 0, 0.7f, 0.25f, 0.15f, 0, 0.3f}, 0},
    {"Classic Yellow", 3, 4.6f, 0, 1, 0, 0.955f, 1, 0, 0,
     {{1, 0.89f, 0.16f}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0.085f, 0.6f, 0.04f, 0.05f, 300, 0, 0.7f, 0.25f, 0.15f, 0, 0.3f}, 0},
    {"Boxed", 5, 4.3f, 0, 1.05f, 0, 0.955f, 1, 0, 0,
     {{1, 1, 1}, {1, 0.86f, 0.2f}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0, 0, 0.1f, 0, 270, 1, 0.74f, 0.3f, 0.18f, 0, 0.3f}, 0},
    {"Big Reels", 4, 7.2f, 0, 0.95f, 1, 0.7f, 10, 3, 1,
     {{1, 1, 1}, {1, 0.85f, 0.08f}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0.11f, 0.7f, 0.08f, 0.06f, 290, 0, 0.7f, 0.25f, 0.15f, 0, 0.3f}, 0},
    {"Reels Pop", 9, 6.4f, 0.01f, 0.95f, 1, 0.72f, 10, 2, 1,
     {{1, 1, 1}, {1, 0.86f, 0.1f}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0.1f, 0.65f, 0.1f, 0.055f, 290, 0, 0.7f, 0.25f, 0.15f, 0, 0.3f}, 1},
    {"Reels Highlight Box", 15, 6, 0, 1, 1, 0.72f, 10, 3, 1,
     {{1, 1, 1}, {1, 0.26f, 0.04f}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0, 0.55f, 0.12f, 0.035f, 285, 0, 0.7f, 0.25f, 0.15f, 0, 0.3f}, 2},
    {"Word Build", 15, 5.4f, 0, 1, 0, 0.74f, 10, 4, 1,
     {{1, 1, 1}, {0.55f, 1, 0.45f}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0.075f, 0.6f, 0.1f, 0.045f, 290, 0, 0.7f, 0.25f, 0.15f, 0, 0.3f}, 3},
    {"Karaoke Fill", 7, 4.2f, 0, 1.05f, 1, 0.82f, 1, 0, 1,
     {{1, 1, 1}, {1, 0.8f, 0.25f}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0, 0.7f, 0.12f, 0.035f, 280, 0, 0.7f, 0.25f, 0.15f, 0, 0.3f}, 4},
    {"Minimal Vlog", 14, 3.7f, 0, 1, 0, 0.93f, 1, 0, 0,
     {{1, 1, 1}, {1, 0.86f, 0.2f}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0, 0.6f, 0.22f, 0.02f, 270, 0, 0.7f, 0.25f, 0.15f, 0, 0.3f}, 0},
    {"Clean Modern", 29, 4.3f, -0.005f, 1.02f, 0, 0.955f, 1, 0, 0,
     {{1, 1, 1}, {1, 0.84f, 0.24f}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0.035f, 0.55f, 0.3f, 0.015f, 270, 0, 0.7f, 0.25f, 0.15f, 0, 0.3f}, 0},
    {"Serif Cinema", 1, 5, 0, 1, 0, 0.955f, 1, 0, 0,
     {{0.98f, 0.95f, 0.88f}, {0.95f, 0.8f, 0.46f}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0, 0.8f, 0.22f, 0.02f, 270, 0, 0.7f, 0.25f, 0.15f, 0, 0.3f}, 0},
    {"Soft Plate", 29, 4, 0, 1.08f, 0, 0.94f, 1, 0, 0,
     {{1, 1, 1}, {1, 0.84f, 0.24f}, {0, 0, 0}, {0, 0, 0}, {0.03f, 0.03f, 0.035f}, 0, 0, 0.1f, 0, 270, 2, 0.52f, 0.55f, 0.55f, 0, 0.3f}, 0},
    {"Reels Tall", 27, 9, 0.01f, 0.92f, 1, 0.7f, 10, 3, 1,
     {{1, 1, 1}, {0.8f, 1, 0.15f}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0.07f, 0.65f, 0.14f, 0.04f, 280, 0, 0.7f, 0.25f, 0.15f, 0, 0.3f}, 1},
};

// Indexed by the design setting, in the order of tq_design_names. Only ink and accent go into a
// finish; the third colour of a row is not passed on. "Quiet" has the same values for ink and
// accent, so its accent does not stand out by colour. A row cannot give its design its own shadow,
// edge or glow, not even "Neon Tube", because fixed_finish sets those alike for all of them.
const DesignColours kDesignColours[30] = {
    {{0.97f, 0.96f, 0.94f}, {1, 0.24f, 0}, {0.04f, 0.04f, 0.045f}},  // "Monolith"
    {{0.97f, 0.96f, 0.94f}, {1, 0.24f, 0}, {0.04f, 0.04f, 0.045f}},  // "Wide Signal"
    {{0.97f, 0.96f, 0.94f}, {1, 0.24f, 0}, {0.04f, 0.04f, 0.045f}},  // "Hollow Echo"
    {{0.98f, 0.95f, 0.9f}, {0.9f, 0.76f, 0.5f}, {0.04f, 0.04f, 0.045f}},  // "Couture"
    {{1, 1, 1}, {0.62f, 1, 0.22f}, {0.04f, 0.04f, 0.045f}},  // "Flash Cut"
    {{1, 0.36f, 0.74f}, {0.35f, 0.85f, 1}, {0.04f, 0.04f, 0.045f}},  // "Neon Tube"
    {{0.97f, 0.96f, 0.94f}, {0.86f, 1, 0.16f}, {0.04f, 0.04f, 0.045f}},  // "Ticker Frame"
    {{0.97f, 0.95f, 0.9f}, {0.95f, 0.8f, 0.46f}, {0.04f, 0.04f, 0.045f}},  // "Poster Block"
    {{0.97f, 0.96f, 0.94f}, {1, 0.24f, 0}, {0.04f, 0.04f, 0.045f}},  // "Split Stack"
    {{0.97f, 0.96f, 0.94f}, {1, 0.24f, 0}, {0.04f, 0.04f, 0.045f}},  // "Odometer"
    {{0.97f, 0.96f, 0.94f}, {1, 0.2f, 0.14f}, {0.05f, 0.05f, 0.06f}},  // "Color Slab"
    {{0.93f, 0.95f, 0.9f}, {0.45f, 1, 0.6f}, {0.04f, 0.04f, 0.045f}},  // "Field Notes"
    {{0.98f, 0.86f, 0.6f}, {0.97f, 0.92f, 0.82f}, {0.04f, 0.04f, 0.045f}},  // "Golden Script"
    {{0.98f, 0.98f, 0.98f}, {1, 0.24f, 0}, {0.04f, 0.04f, 0.045f}},  // "Focus Frame"
    {{0.97f, 0.95f, 0.91f}, {0.9f, 0.76f, 0.5f}, {0.04f, 0.04f, 0.045f}},  // "Opening Credit"
    {{0.97f, 0.96f, 0.94f}, {0.9f, 0.76f, 0.5f}, {0.04f, 0.04f, 0.045f}},  // "Chapter"
    {{0.97f, 0.96f, 0.94f}, {1, 0.24f, 0}, {0.04f, 0.04f, 0.045f}},  // "Index"
    {{0.97f, 0.96f, 0.94f}, {1, 0.78f, 0.25f}, {0.04f, 0.04f, 0.045f}},  // "Location"
    {{0.97f, 0.96f, 0.94f}, {1, 0.3f, 0.1f}, {0.04f, 0.04f, 0.045f}},  // "Dispatch"
    {{0.96f, 0.93f, 0.86f}, {0.9f, 0.76f, 0.5f}, {0.04f, 0.04f, 0.045f}},  // "Silk"
    {{0.97f, 0.96f, 0.94f}, {0.9f, 0.76f, 0.5f}, {0.04f, 0.04f, 0.045f}},  // "Maison"
    {{0.97f, 0.96f, 0.94f}, {1, 0.84f, 0.16f}, {0.04f, 0.04f, 0.045f}},  // "Ink Note"
    {{0.97f, 0.96f, 0.94f}, {0.78f, 1, 0.1f}, {0.03f, 0.03f, 0.03f}},  // "Street Label"
    {{0.97f, 0.96f, 0.94f}, {1, 0.26f, 0.1f}, {0.05f, 0.05f, 0.06f}},  // "Tape Stack"
    {{0.9f, 0.98f, 0.95f}, {0.3f, 1, 0.75f}, {0.04f, 0.04f, 0.045f}},  // "Data Burst"
    {{0.97f, 0.96f, 0.94f}, {1, 0.3f, 0.08f}, {0.04f, 0.04f, 0.045f}},  // "Slice Shift"
    {{0.97f, 0.96f, 0.94f}, {0.97f, 0.96f, 0.94f}, {0.04f, 0.04f, 0.045f}},  // "Quiet"
    {{0.97f, 0.96f, 0.94f}, {1, 0.22f, 0.1f}, {0.04f, 0.04f, 0.045f}},  // "Swiss Grid"
    {{1, 0.96f, 0.92f}, {1, 0.7f, 0.5f}, {0.04f, 0.04f, 0.045f}},  // "Halation"
    {{0.97f, 0.96f, 0.94f}, {1, 0.3f, 0.1f}, {0.04f, 0.04f, 0.045f}},  // "Collab"
};

// Indexed by the lowerStyle setting. These rows use the same type and the same fixed_finish as the
// title designs, so a change to that function alters both groups.
const DesignColours kLowerColours[10] = {
    {{0.97f, 0.96f, 0.94f}, {1, 0.24f, 0}, {0.04f, 0.04f, 0.045f}},  // "Slab Tag"
    {{0.97f, 0.96f, 0.94f}, {1, 0.24f, 0}, {0.04f, 0.04f, 0.045f}},  // "Line Snap"
    {{0.98f, 0.96f, 0.92f}, {0.93f, 0.81f, 0.63f}, {0.04f, 0.04f, 0.045f}},  // "Editorial Italic"
    {{0.93f, 0.95f, 0.9f}, {0.45f, 1, 0.6f}, {0.04f, 0.04f, 0.045f}},  // "Data Mono"
    {{0.97f, 0.96f, 0.94f}, {1, 0.24f, 0}, {0.04f, 0.04f, 0.045f}},  // "Wide Caps"
    {{0.97f, 0.96f, 0.94f}, {1, 0.24f, 0}, {0.04f, 0.04f, 0.045f}},  // "Hairline"
    {{0.97f, 0.96f, 0.94f}, {1, 0.3f, 0.1f}, {0.04f, 0.04f, 0.045f}},  // "Glass Plate"
    {{0.98f, 0.95f, 0.9f}, {0.9f, 0.76f, 0.5f}, {0.04f, 0.04f, 0.045f}},  // "Signature"
    {{0.97f, 0.96f, 0.94f}, {1, 0.84f, 0.16f}, {0.04f, 0.04f, 0.045f}},  // "Index Tag"
    {{0.97f, 0.96f, 0.94f}, {1, 0.78f, 0.25f}, {0.04f, 0.04f, 0.045f}},  // "Field Caption"
};

// clang-format on

namespace {

// The lower bound is tested first, and lo must not exceed hi. With the bounds 0 and 29, -1 gives 0
// and 40 gives 29, so an index from stale or damaged settings still lands on a real row.
int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// The one finish of the title designs and lower thirds, in given colours.
void fixed_finish(const float text[3], const float accent[3], StyleFinish *f)
{
    // Clears the members not assigned below, such as the remaining colours, so nothing from an
    // earlier style stays in the caller's struct.
    memset(f, 0, sizeof *f);
    for (int c = 0; c < 3; ++c) {
        f->text[c] = text[c];
        f->accent[c] = accent[c];
    }
    f->edge = 0;
    f->shadow = 0.32f;
    f->shadow_soft = 0.09f;
    f->shadow_dist = 0.025f;
    f->shadow_angle = 270;
    f->box = 0;
    // The box and the glow are off, yet their other values are filled in. tq_default_params copies
    // this finish into custom, so switching the box on there starts with an opacity of 0.7 instead
    // of 0.
    f->box_opacity = 0.7f;
    f->box_pad = 0.28f;
    f->box_round = 0.15f;
    f->glow = 0;
    f->glow_radius = 0.3f;
}

}  // namespace

// Mode 0 reads the title designs, 3 the lower thirds and 4 the subtitles; any other mode,
// including an unknown one, falls through to the title styles. Out is therefore always filled. The
// clamp limits are written as numbers and must stay one below the size of each table.
void tq_style_finish(int mode, const TitleSettings *s, StyleFinish *out)
{
    if (mode == 0) {
        // Only the index is clamped. The settings keep their original value, so other code that
        // reads design has to limit it for itself.
        const DesignColours &d = kDesignColours[clampi(s->design, 0, 29)];
        fixed_finish(d.ink, d.accent, out);
    } else if (mode == 3) {
        const DesignColours &d = kLowerColours[clampi(s->lowerStyle, 0, 9)];
        fixed_finish(d.ink, d.accent, out);
    } else if (mode == 4) {
        *out = kSub[clampi(s->subStyle, 0, 13)].fin;
    } else {
        *out = kTitle[clampi(s->titleStyle, 0, 6)].fin;
    }
}

// Gives the finish to draw with. Only a finish value of exactly 1 selects the custom copy; any
// other value uses the preset for the current mode, and edits to custom then have no effect.
void tq_render_finish(const TitleSettings *s, StyleFinish *out)
{
    if (s->finish == 1)
        *out = s->custom;
    else
        tq_style_finish(s->mode, s, out);
}

// Fills the whole struct, so it has to run before any setting is loaded or changed; a later call
// discards those values.
void tq_default_params(TitleSettings *s)
{
    // Zero is the intended start for everything not listed below: mode 0, the first row of each
    // style table, and a preset finish rather than the custom one. Clearing bytes like this
    // requires TitleSettings to stay plain data, since a member with a constructor would be
    // overwritten.
    memset(s, 0, sizeof *s);
    // From here on come the members whose default is not zero. A new setting that needs another
    // start value must be added here, or it silently begins at 0.
    s->inTime = 1.2;
    s->hold = 3;
    s->outTime = 1;
    s->stagger = 0.45;
    s->cardGap = 0.3;
    s->crawlSpeed = 7;
    s->crawlFade = 8;
    s->energy = 1;
    s->motionBlur = 1;
    s->backdrop = 1;
    s->material = 1;
    s->safe = 5;
    s->size = 1;
    s->size2 = 1;
    s->lineSpacing = 1;
    s->wrap = 100;
    s->opacity = 1;
    s->grainSize = 1;
    s->cueFade = 0.06;
    s->fps = 24;
    // Already zero after the memset; the line states the default openly.
    s->timeRef = 0;
    // Custom starts as the finish of the first design. With mode and design still 0,
    // tq_style_finish builds exactly the same values, so setting finish to 1 changes nothing until
    // the custom values are edited. The copy is made once and does not follow a later change of
    // design.
    fixed_finish(kDesignColours[0].ink, kDesignColours[0].accent, &s->custom);
}
