// NARV Flares engine: the settings record and its preset images, the flare
// primitives built from the render's lights, the CPU flare renderer with its
// glass dust, and the disc sampler the manual light's occlusion uses.
#ifndef FQ_CORE_H
#define FQ_CORE_H

#include <stddef.h>
#include <stdint.h>

// What one render reads of the flare's look (colours are red, green, blue).
struct FlareSettings {
    float brightness, scale;
    float tint[3];
    float glowAmount, glowSize;
    float flareColour[3];
    float haloAmount, haloRadius, haloWidth, haloDispersion;
    float raysAmount;
    int rayCount;
    float rayLength, rayRandom, rayThickness, rayRotation;
    int raySeed;
    float streakAmount, streakLength, streakThickness;
    float streakColour[3];
    float ringAmount, ringRadius;
    float ghostAmount;
    int ghostCount;
    float ghostSize, ghostSpread;
    float ghostColour[3];
    float ghostVariation;
    int ghostSeed;
    int irisBlades;  // 0 round, else 5..10 blades
    float irisRotation, chromaticEdge, ghostSoftness;
    float rainbowAmount, rainbowRadius;
    float dustAmount, dustScale;
    int dustSeed;
};

// One light the flare is drawn from: pixels of the Source image from its first
// pixel, y upward from the bottom row.
struct FlareLight {
    float x, y, intensity, r, g, b, size;
};

// A detected-light marker burned into the image.
struct FlareMarker {
    float x, y, radius, width, r, g, b, spare;
};

#define FQ_MAX_LIGHTS 33
#define FQ_MAX_MARKERS 32

// ---- presets ----------------------------------------------------------------

struct FlarePreset {
    const char *name;
    FlareSettings s;  // only the preset-driven fields are used
};
#define FQ_PRESET_COUNT 12
extern const FlarePreset kPresets[FQ_PRESET_COUNT];

// Preset-driven parameters in writing order: script name, field, kind.
enum { FQ_KIND_FLOAT = 0, FQ_KIND_INT = 1, FQ_KIND_COLOUR = 2, FQ_KIND_BLADES = 3 };
struct FlareMapRow {
    const char *name;
    size_t offset;  // of the field in FlareSettings
    int kind;
};
#define FQ_MAP_COUNT 36
extern const FlareMapRow kMap[FQ_MAP_COUNT];
// The kMap row of a script name, or null.
const FlareMapRow *fq_map_find(const char *name);
// Field access through a kMap row.
float *fq_map_float(FlareSettings *s, const FlareMapRow *row);
int *fq_map_int(FlareSettings *s, const FlareMapRow *row);
const float *fq_map_cfloat(const FlareSettings *s, const FlareMapRow *row);
const int *fq_map_cint(const FlareSettings *s, const FlareMapRow *row);
// Iris choice index <-> stored blade count (0 round, 5..10).
int fq_blades_from_option(int option);
int fq_option_from_blades(int blades);

// ---- primitives -------------------------------------------------------------

#define FQ_NRAYS 48
#define FQ_TILE 32
#define FQ_TAU 6.28318530717958647692f
#define FQ_PI 3.14159265358979323846f

enum {
    FQ_GLOW = 0,
    FQ_HALO = 1,
    FQ_RAYS = 2,
    FQ_STREAK = 3,
    FQ_RING = 4,
    FQ_GHOST = 5,
    FQ_RAINBOW = 6
};

// 164 four-byte slots.
struct FlarePrim {
    int type;
    int x0, y0, x1, y1;  // half-open box, clipped to the image
    float cx, cy;
    float col[3];
    float a;
    float p[8];
    int n;  // ray count or blade count
    float ang[FQ_NRAYS];
    float len[FQ_NRAYS];
    float amp[FQ_NRAYS];
};

struct FlarePrimList {
    FlarePrim *v;
    int count, capacity;
};

// Appends the primitives of the lights (in order) for a w x h image.
void build_prims(FlarePrimList *list, int w, int h, const FlareLight *lights, int count,
                 const FlareSettings *s);
void fq_prims_free(FlarePrimList *list);

// Shared helpers of the flare model (the same expressions as the kernel text).
float fqk_clamp(float v, float a, float b);
float fqk_smooth01(float e0, float e1, float x);
// Ray sector nearest to angle phi, saturated well inside the int range.
int fqk_sector(float phi, float rot, float sector);
uint32_t fqk_hash(uint32_t x);
float fqk_hrand(uint32_t seed, uint32_t a, uint32_t b);
// Adds the light of one primitive at pixel (x, y) into o[3].
void fqk_prim(const FlarePrim *p, int x, int y, float o[3]);
// Glass dust texture at (x, y), cells of cs pixels; at most 1.5.
float fqk_dust_tex(float x, float y, float cs, uint32_t seed);

// ---- CPU renderer -------------------------------------------------------------

struct DustSource {
    float x, y, energy, r, g, b;
};
#define FQ_MAX_DUST 64

struct DustParams {
    float amount, cs, eR;
    int seed;
};

// The dust sources of the lights (at most 64) and the dust constants; returns
// the source count (0 when dustAmount is 0 or less).
int fq_dust_sources(int w, int h, const FlareLight *lights, int count, const FlareSettings *s,
                    DustSource out[FQ_MAX_DUST], DustParams *dp);

// Number of row bands for a thread count (given, or the processor count when
// 0 or less) over h rows.
int fq_band_count(int threads, int ncpu, int h);

// Adds the flare light of the lights into the zeroed RGB buffer out
// (w x h x 3 floats, bottom row first).  threads <= 0: automatic.
void fq_render_flares(float *out, int w, int h, const FlareLight *lights, int count,
                      const FlareSettings *s, int threads);

// A flare made ready for drawing row by row: its primitives, dust sources
// and dust constants.  fq_render_flares draws the rows of one of these; a
// caller that consumes the light a row at a time (the composite) draws them
// itself with fq_flare_band and never holds the whole light buffer.
struct FlareRows {
    int w, h;
    FlarePrimList prims;
    DustSource dust[FQ_MAX_DUST];
    int ndust;
    DustParams dp;
};
void fq_flare_rows_init(FlareRows *fr, int w, int h, const FlareLight *lights, int count,
                        const FlareSettings *s);
void fq_flare_rows_free(FlareRows *fr);

// Called with each drawn row y (w x 3 floats, valid until the call returns).
typedef void (*FlareRowSink)(void *ctx, int y, const float *row);

// Draws rows [y0, y1) of the flare one after another into row (w x 3 floats
// of the caller's), handing each to sink.  A row is the same whatever band
// it is drawn in.
void fq_flare_band(const FlareRows *fr, int y0, int y1, float *row, FlareRowSink sink, void *ctx);

// ---- GPU form of a flare ----------------------------------------------------------

// What the GPU road needs of a flare: the primitives as 164 floats each (the
// integer slots converted), the dust sources and the dust constants.  The
// record owns the primitive array.
struct FlareGpuData {
    float *prims;
    int np;
    DustSource dust[FQ_MAX_DUST];
    int nds;
    float dustAmt, dustCs, eR;
    int dseed;
};

// Fills the record from the lights; 0, or -1 when the primitive array cannot
// be allocated.  No lights (or no image) leaves it empty.
int fq_flare_data(int w, int h, const FlareLight *lights, int count, const FlareSettings *s,
                  FlareGpuData *d);
void fq_flare_data_free(FlareGpuData *d);

// ---- host images --------------------------------------------------------------

// One host image as the plug-in reads it.  Row 0 is the bottom row.
struct ImageView {
    float *data;   // none on the Metal road until downloaded
    int stride;    // floats, signed
    int comps;     // 4 or 3
    int w, h;
    int x1, y1, x2, y2;
    void *image;   // host image handle, held until released
    void *mbuf;    // the host's Metal buffer on the Metal road
    void *dbuf;    // shared buffer of a downloaded copy
};

// Mean luma of the view inside a disc (-1 when no pixel of the disc lies in
// the image); the mean colour goes to col when given ((1, 1, 1) for none).
float fq_sample_disc(const ImageView *v, float *col, float cx, float cy, float radius);

// ---- point tracker ---------------------------------------------------------------

// Three luma levels of a frame (row 0 the bottom row); empty: no level data.
struct TrackPyramid {
    float *data[3];
    int widths[3], heights[3];
};

// Builds the pyramid of a view with CPU pixel data; 0, or -1 with the
// pyramid left empty.
int fq_pyr_build(const ImageView *v, TrackPyramid *p);
void fq_pyr_free(TrackPyramid *p);

// Finds in cur the sub-pixel position whose patch best matches the patch at
// (rx, ry) of ref, searched coarse to fine from (px, py).  Patch and radius
// in level-0 pixels.  0 (found; *x, *y written) or -2 (flat patch, score -1).
int fq_track(const TrackPyramid *ref, const TrackPyramid *cur, int patch, int radius, double rx,
             double ry, double px, double py, double *x, double *y, double *score);
// Template samples one fq_track call with this patch and radius correlates
// (a measure of its work).
double fq_track_work(int patch, int radius);

#endif
