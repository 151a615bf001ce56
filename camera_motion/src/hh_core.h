// NARV Handheld engine: settings record and presets, the motion model, the
// automatic zoom, the CPU resampler and the per-row plan the GPU road uploads.
//
// Images: rows are addressed from the given pixel pointer with the given
// stride in floats (row 0 is the bottom row), 3 or 4 floats per pixel.
// Everything random is an integer hash of the seed, so a frame depends only
// on its settings, the Kick curve and its time.
#ifndef HH_CORE_H
#define HH_CORE_H

#include <stdint.h>

// ---- settings -------------------------------------------------------------

struct HhSettings {
    double amount, speed, seed, timeOffset, roughness;
    double breathAmt, breathRate, driftAmt, driftFreq;
    double walkAmt, stepRate, walkSway, stepImpact;
    double jitterAmt, jitterFreq, rollAmt, rollFreq, zoomAmt, zoomFreq;
    double axisX, axisY, axisRoll, axisZoom;
    int kickMode;         // 0 Off, 1 BPM Grid, 2 Manual (Kick keyframes), 3 BPM + Manual
    double bpm;
    double every;         // beats per grid hit (kEveryVals)
    double beatOffset;    // frames
    double punchZoom, kickShake, kickRoll, attackMs, decayMs;
    int beatIndicator;
    int burstMode;        // 0 Off, 1 Shake Bursts, 2 Whip Pans, 3 Mixed
    double burstRate, burstLen, burstStrength;
    int motionBlur;
    double shutter;       // degrees
    int maxSamples;       // sample limit (kSampVals)
    double rolling;       // fraction of the frame time
    int edgeMode;         // 0 Auto Zoom, 1 Mirror, 2 Extend, 3 Black
    double extraZoom;     // percent
    int filter;           // 0 bilinear, 1 Catmull-Rom, 2 Lanczos-3
    double fps;
};

// The sampled Kick parameter of one render.
struct KickCurve {
    double start;    // seconds
    double step;     // seconds
    int count;
    float *samples;
};

enum { kHhPresetCount = 13, kHhPresetValues = 27 };
extern const char *const hh_preset_names[kHhPresetCount];
extern const double kPresets[kHhPresetCount][kHhPresetValues];
extern const double kEveryVals[5];
extern const int kSampVals[5];

void hh_defaults(HhSettings *s);
// Copies the 27 values of preset 1..12; any other index changes nothing.
void hh_apply_preset(HhSettings *s, int index);

// ---- motion model ---------------------------------------------------------

struct HhPose {
    double x, y;    // percent of the frame height (right, up)
    double roll;    // degrees, counter-clockwise
    double zoom;    // percent of extra scale
};

uint32_t hh_hash(uint32_t v);
double fbm(uint32_t h, double x, double f, double m, double gain);
void add_hit(HhPose *p, const HhSettings *s, uint32_t h, double age, double strength);
void hh_pose(HhPose *p, const HhSettings *s, const KickCurve *curve, double t);

// ---- automatic zoom -------------------------------------------------------

// Factor >= 1.012 for Edges "Auto Zoom (hide edges)", exactly 1 otherwise.
// aspect = width x pixel aspect / height; t in seconds.
double hh_auto_zoom(const HhSettings *s, const KickCurve *curve, double aspect, double t);

// ---- resampler ------------------------------------------------------------

// One blur sample: source x = a x + b y + c, source y = d x + e y + f, from
// output pixel indices to source pixel indices (integers are pixel centres).
struct HhXform {
    double a, b, c, d, e, f;
};

struct HhJob {
    const float *src;
    int srs, sc;
    float *dst;
    int drs, dc;
    int W, H;
    double aspect;
    double cx, cy;
    double zoom;          // base zoom
    int x0, x1, y0, y1;   // half-open column and row ranges
    const HhSettings *s;
    const KickCurve *curve;
    double time;          // frames
    int count;            // blur samples
    double shutter;       // fraction of the frame time
    int rolling;
    HhXform *xf;          // count transforms
    double flash;         // beat dot 0..1
    int failed;           // set by a band that could not render
};

extern double gLanczos[1538];
void lz_init();
// Taps of one axis: up to 6 weights, their count and the first tap's offset
// from floor(position).
void weights(int filter, double f, double *w, int *n, int *off);

// Mapping of one pose under base zoom Z for a W x H frame.
HhXform hh_xform(const HhPose *p, double Z, int W, int H, double aspect);

int hh_setup(HhJob *job, HhXform **xf, const float *src, int srs, int sc, float *dst,
             double aspect, double time, int drs, int dc, int W, int H, int x0, int x1,
             const HhSettings *s, const KickCurve *curve);

// Renders [x0, x1) x [y0, y1) of the W x H frame; 0 or -1.  A window outside
// the frame writes nothing and answers 0.  threads <= 0: automatic.
int hh_render(const float *src, int srs, int sc, float *dst, int drs, int dc, double aspect,
              double time, int W, int H, int x0, int y0, int x1, int y1, const HhSettings *s,
              const KickCurve *curve, int threads);

// ---- GPU plan -------------------------------------------------------------

struct HhRowPlan {
    int count;
    int filter;
    int edge;
    double flash;
    float *rows;          // H x count x 4: {a, d, b y + c, e y + f}
    float lanczos[1538];
};

int hh_plan(int W, int H, const HhSettings *s, const KickCurve *curve, HhRowPlan *plan,
            double aspect, double time);
void hh_plan_free(HhRowPlan *plan);

#endif
