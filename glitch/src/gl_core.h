// NARV Glitch engine: settings record, parameter tables and looks, timing
// envelopes and seeds, and the CPU stage pipeline.
#ifndef GL_CORE_H
#define GL_CORE_H

#include <stdint.h>

#include "narv_ofx_rows.h"

// ---- settings record --------------------------------------------------------

struct GlSettings {
    double intensity, mix;
    int view, seed, rate, timeMode, pattern;
    double bpm, beatOffset, attack, decay, floorLevel, burstDensity;
    int burstLength;
    char customPattern[40];
    double rgbAmount, rgbAngle, rgbVariation, tearAmount, tearShift;
    int tearCount;
    double blockAmount, blockSize, sortAmount, sortLow, sortHigh, sortLength;
    int sortDirection, sortKey;
    double moshAmount, moshBleed, moshBlock, moshBoost;
    int moshFrames;
    double macroAmount, macroSize, jitterAmount, jitterWave, noiseAmount, crushAmount,
        posterAmount;
    int posterLevels;
    double stutterAmount;
    int stutterStep;
    double mirrorAmount;
    int mirrorMode, mirrorSlices, burnMode, burnDirection, burnAnchor, burnStyle, burnOrigin,
        burnSeeds, burnSeed, burnColor, burnSnap;
    double burnProgress, burnCutTime, burnDuration, burnHold, burnSpeed, burnOriginX,
        burnOriginY, burnRim, burnChroma, burnBubbles, burnMelt, burnEdge, burnFlash, burnJump,
        burnBeat, burnLink;
    double rangeStart, rangeEnd;
};

// ---- parameter tables ---------------------------------------------------------

enum { GL_PT_DOUBLE = 0, GL_PT_INT = 1, GL_PT_CHOICE = 2, GL_PT_STRING = 3 };

// Groups and rows use the OpenFX front toolkit's row types (plain data):
// type is one of GL_PT_*, the string row's default text is kDefaultSteps.
// Where a parameter lands in GlSettings (-1: not in the record).
struct GlField {
    int offset;
};

extern const NfxGroup kGroups[];
extern const int kGroupCount;     // 12
extern const NfxParam kParams[];
extern const int kParamCount;     // 74
extern const GlField kFields[];   // one per kParams row
extern const char kDefaultSteps[]; // "x...x...x..xx..."

void gl_defaults(GlSettings *s);
// Look 1..11 ("Signal Loss" ... "Mosh Drop"); any other number: defaults.
void gl_preset(int look, GlSettings *s);
// Script names written by a look, in writing order (intensity last, only for
// the looks that set it).
extern const char *const kPresetWrites[];
extern const int kPresetWriteCount;  // 40 (without intensity)
// Value of a settings field by the row index of kParams (as double).
double gl_field_get(const GlSettings *s, int row);
void gl_field_set(GlSettings *s, int row, double v);
int gl_param_index(const char *name);

// ---- hashes and timing ---------------------------------------------------------

uint32_t gl_hmix(uint32_t x);
uint32_t gls_h3(uint32_t a, uint32_t b, uint32_t c);
float gls_rnd(uint32_t a, uint32_t b, uint32_t c);

double beat_env(const GlSettings *s, int64_t *hit, double t, double fps);
double burst_env(const GlSettings *s, int64_t *hit, double t, double fps);
double gl_envelope(const GlSettings *s, int64_t *hit, double t, double fps);
int gl_frames_needed(const GlSettings *s);

// Burn position p in [0, 1] (burnMode 1 or 2; 0 otherwise).
double gl_burn_pos(const GlSettings *s, double t, double fps);
// Burn stage from p: 0 inactive, 1 or 2; *o the front travel, *hot.
int gl_burn_stage(const GlSettings *s, double p, double *o, int *hot);

struct GlSeeds {
    int64_t E;
    uint32_t layout, frame;
    float scale;
};
void gl_seeds(const GlSettings *s, int64_t hit, double t, int w, int h, GlSeeds *out);
// Frame index E = floor(t + 1e-6), saturating (NaN gives 0).
int64_t gl_frame_index(double t);

// ---- CPU pipeline ----------------------------------------------------------------

// One frame: pointer to the first float of the top row, signed row step in
// floats, RGBA.
struct GlFrame {
    const float *top;
    long step;
};

int fr(const GlFrame *frames, int count, int k, int w, int h);
int gl_render(const GlSettings *s, const GlFrame *frames, int count, int w, int h, float *out,
              double t, double fps, long outStep);

// Row-table builders shared with the GPU road.
struct GlBlock {
    int x0, y0, bw, bh, ox, oy, rot, inv;
};
void gl_rows_tear(const GlSettings *s, uint32_t ls, int w, int h, float *table, float amt);
int gl_block_list(const GlSettings *s, uint32_t ls, int w, int h, GlBlock *list, float amt);
void gl_rows_mirror(const GlSettings *s, uint32_t ls, int h, float *table, float amt);
void gl_rows_jitter(const GlSettings *s, uint32_t ls, int w, int h, float *table, float amt);
void gl_rows_rgb(const GlSettings *s, uint32_t ls, int w, int h, float *table, float amt);

// Work spread: fn(ctx, from, to) over [0, n).
typedef void (*GlRangeFn)(void *ctx, int from, int to);
void pfor(int n, GlRangeFn fn, void *ctx);

#endif
