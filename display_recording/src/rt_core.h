// Recording look: settings record, format presets, frame hold, raster plan
// and resampling tables.
//
// RTParams is a flat value record with no pointers and no padding: the raster
// cache hashes it whole, so every instance must start zero-filled
// (rt_defaults does this) and texts are copied with rt_copy_text, which pads
// them with zeros.
#ifndef NARV_RT_CORE_H
#define NARV_RT_CORE_H

#include <stddef.h>

struct RTParams {
    double mix;            // 0
    double lines;          // 1 (preset)
    double lumaDetail;     // 2 (preset)
    double chromaDetail;   // 3 (preset)
    double subsampling;    // 4 (preset) choice 0..3
    double upscaleSharp;   // 5 (preset)
    double chromaShiftX;   // 6 (preset)
    double chromaShiftY;   // 7 (preset)
    double bleed;          // 8 (preset)
    double lumaNoise;      // 9 (preset)
    double chromaNoise;    // 10 (preset)
    double sharpen;        // 11 (preset)
    double ringing;        // 12 (preset)
    double tracking;       // 13 (preset)
    double jitter;         // 14 (preset)
    double headSwitch;     // 15 (preset)
    double dropouts;       // 16 (preset)
    double wrinkle;        // 17 (preset)
    double generations;    // 18 (preset)
    double blackLevel;     // 19 (preset)
    double whiteClip;      // 20 (preset)
    double contrast;       // 21 (preset)
    double saturation;     // 22 (preset)
    double tint;           // 23 (preset)
    double warmth;         // 24 (preset)
    double compression;    // 25 (preset)
    double motionBlocking; // 26 (preset)
    double blockSmear;     // 27 (preset)
    double sensorNoise;    // 28 (preset)
    double highlights;     // 29 (preset)
    double fringe;         // 30 (preset)
    double vignette;       // 31 (preset)
    double targetFps;      // 32 (preset) 0 = timeline rate
    double fieldMode;      // 33 (preset) choice 0..2
    double fieldOrder;     // 34 choice 0..1
    double aspect;         // 35 (preset) choice 0..21
    double seed;           // 36
    double animate;        // 37
    double stampOn;        // 38
    double clock;          // 39
    double stampPos;       // 40 choice 0..4
    double stampSize;      // 41
    double stampX;         // 42
    double stampY;         // 43
    double stampColour;    // 44 choice 0..5
    double burnIn;         // 45
    double shadow;         // 46
    double osdRec;         // 47
    double osdBlink;       // 48
    double osdBattery;     // 49
    double osdCounter;     // 50
    double aspFit;         // 51 choice 0..1
    double aspBars;        // 52 choice 0..2
    double aspOffY;        // 53
    double aspSoft;        // 54
    double aspWeave;       // 55
    double fbType;         // 56 kept for stored projects
    double fbAmount;       // 57
    double fbOrigin;       // 58
    double fbSpeed;        // 59
    double fbDensity;      // 60
    double fbPalette;      // 61
    double fbSeed;         // 62
    double fbFreq;         // 63
    double fbLen;          // 64
    double fbStrip;        // 65
    double fbStartEnd;     // 66
    char date[64];         // stamp line 1, NUL-terminated, zero-padded
    char time[64];         // stamp line 2, NUL-terminated, zero-padded
    double frame;          // source frame shown (after the frame hold)
    double time_s;         // frame / timeline rate, seconds
    double clipSec;        // seconds since clip start (cache key only)
    double clipDur;        // clip length in seconds, 0 = unknown (cache key only)
};
static_assert(sizeof(RTParams) == 87 * 8, "RTParams must be 87 eight-byte words without padding");

enum { RT_NSETTINGS = 67, RT_NFIELDS = 69, RT_NPRESETS = 10, RT_NPRESET_KEYS = 34, RT_TEXT = 64 };

struct RTField {
    const char *name;
    size_t offset; // byte offset of the double in RTParams
};

// The 67 settings in record order, then clipSec and clipDur.
extern const RTField kFields[RT_NFIELDS];
// The 34 keys a format preset writes (the columns of the preset table).
extern const char *const rt_preset_keys[RT_NPRESET_KEYS];
extern const int rt_npreset_keys;

// Preset row `format` (0..9 = format choices 1..10), column `key` (0..33),
// widened from single precision. Out-of-range indices give 0.
double rt_preset_value(unsigned format, unsigned key);

// Stores value into the setting called `name` (exact, case-sensitive).
// 0 on success, -1 for an unknown name (nothing stored).
int rt_param_set(RTParams *p, const char *name, double value);

// Zero-fills the record, then stores format 1, the fixed defaults and the
// default stamp texts.
void rt_defaults(RTParams *p);

// Copies at most 63 bytes of src (none = empty) into a 64-byte text field and
// zero-fills the rest, so the record stays free of stale bytes.
void rt_copy_text(char dst[RT_TEXT], const char *src);

// Source frame shown at timeline frame t (fps timeline rate) when recording
// at `target` frames per second (0 or near fps = no hold).
double rt_held_frame(double t, double fps, double target);

// 1 when fieldMode truncates to 1 (interlaced).
int rt_needs_field(const RTParams *p);
// 1 when compression > 0 and motionBlocking or blockSmear > 0.
int rt_needs_held(const RTParams *p);

// Choice readers shared by the recording-look stages. Non-finite and huge
// values map to `fallback`.
int rt_choice_round(double v, int fallback); // nearest, halves away from zero
int rt_choice_trunc(double v, int fallback); // toward zero
// Narrows a setting to single precision without overflow: values beyond the
// float range become +-FLT_MAX; a NaN stays NaN.
float rt_to_float(double v);

// ---------------------------------------------------------------- raster plan

struct RTPlan {
    int W, H;   // frame size
    int x0, rw; // recorded region: columns [x0, x0 + rw), all rows
    int gw, gh; // raster size
};

void rt_plan(int W, int H, const RTParams *p, RTPlan *plan);

// Downscale table of one axis, n_src samples to n_dst. Allocates start and
// count (n_dst ints) and a zero-filled weight block (n_dst x taps floats);
// 0, or -1 with all three freed and set to none (allocation failure or a size
// below 1). Free the arrays with free().
int rt_axis_weights(int n_src, int n_dst, int **start, int **count, float **weight, int *taps);
// Worker behind rt_axis_weights: sets taps and allocates; the weights are
// filled only when all three allocations succeeded.
void resample_axis_weights(int n_src, int n_dst, int **start, int **count, float **weight, int *taps);
// Flat kernel form: (taps + 2) x n_dst floats [start | count | weights].
// Returns a malloc'd array (free()) or none; taps is written in every case.
float *axis_table(int n_src, int n_dst, int *taps);

// Upscale tables for the plan's region (rw columns) and H rows, into caller
// arrays xi[rw], xf[rw], j0[H], j1[H], fy[H].
void rt_up_tables(const RTParams *p, const RTPlan *plan, int *xi, float *xf, int *j0, int *j1, float *fy);

// ---------------------------------------------------------------- raster model

// Results of rt_grid.
enum {
    RT_GRID_OK = 0,
    RT_GRID_BAD_ARGS = -1, // missing planes or plan
    RT_GRID_NOMEM = -2,    // working storage could not be allocated; planes untouched
    RT_GRID_DAMAGED = -3   // a sub-stage was skipped for lack of memory; the planes hold
                           // an incomplete raster that must not be shown as clean or cached
};

// The CPU raster model: turns the frame, already area-downscaled to the
// plan's gw x gh raster (R, G, B planes, row-major, line 0 on top), into the
// recorded picture in place. field: the previous source frame as the second
// field (three planes R, G, B) or none; held: the previous recorded frame
// for the block stage's motion measure (three planes; scratch afterwards) or
// none. Deterministic: the same settings, frame and inputs give the same
// bits for any number of worker threads.
int rt_grid(const RTParams *p, const RTPlan *plan, float *R, float *G, float *B, float *const *field,
            float *const *held);

// Camera stage on one set of planes, in place: colour cast, exposure push,
// vignette, sensor noise (noise = 1; uses the calling thread's hashed seed,
// which rt_grid sets), highlight knee and blown highlights.
void camera_stage(const RTParams *p, float *R, float *G, float *B, int gw, int gh, int fr, int noise);

// Builds the 8 x 8 cosine table once per process.
void dct_init_once(void);
// Orthonormal 8-point DCT-II basis, entry [k][n]; valid after dct_init_once.
extern float gCos[8][8];

// ---------------------------------------------------------------- row workers

// A worker processes rows (or columns) [first, end) of its job; it returns 0,
// or -1 when it could not allocate its temporary and left its range unchanged.
typedef int (*RTRowWorker)(const void *job, int first, int end);

// Runs worker over [0, n) on up to 8 threads in contiguous ranges (inline
// below 64 items or on one processor). Returns 0, or -1 when any range
// reported -1.
int par_rows(int n, RTRowWorker worker, const void *job);

enum { RT_MAX_HALF = 64, RT_MAX_TAPS = 2 * RT_MAX_HALF + 1 };

// Normalised Gaussian of sigma s, half-width min(ceil(3 s), 64); writes
// 2h + 1 weights (taps -h .. h) and returns h.
int rt_gauss_kernel(float sigma, float kernel[RT_MAX_TAPS]);

struct RTBlurJob {
    float *plane;
    int width, height;
    int half;            // taps -half .. half
    const float *kernel; // 2 half + 1 weights
};
struct RTSharpenJob {
    float *Y;
    const float *T; // blurred copy of Y
    int width, height;
    float echo;      // echo offset e, pixels
    float gain;      // sharpen gain
    float echo_gain; // echo gain
};
struct RTColJob {
    float *plane;
    int width, height;
};
struct RTShiftJob {
    const float *src;
    float *dst;
    int width, height;
    float shift_x; // pixels to the right
    float bleed;   // smear g
    int shift_y;   // lines down
};
struct RTNoiseJob {
    float *Y, *Cb, *Cr; // luma noise uses Y, colour noise Cb and Cr
    int width;
    unsigned key;
    float amount;
    float smooth; // colour noise smoothing r
    unsigned seed;
};

int blur_h_rows(const void *job, int first, int end);       // RTBlurJob, rows
int blur_v_cols(const void *job, int first, int end);       // RTBlurJob, columns
int sharpen_rows(const void *job, int first, int end);      // RTSharpenJob
int vavg_cols(const void *job, int first, int end);         // RTColJob
int shift_bleed_rows(const void *job, int first, int end);  // RTShiftJob
int luma_noise_rows(const void *job, int first, int end);   // RTNoiseJob
int chroma_noise_rows(const void *job, int first, int end); // RTNoiseJob

#endif
