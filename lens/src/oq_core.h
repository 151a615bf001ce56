// NARV Lens 5.1, engine: the settings record of one render, the fifteen lens
// characters, the settings defaults and the CPU frame driver.
#ifndef OQ_CORE_H
#define OQ_CORE_H

#include <stdint.h>

#include "oq_gp.h"

// Settings of one render, read from the parameters at the render time.  One
// field per engine parameter, named by its script name; choices and booleans
// as the option index / 0 or 1.  After the settings reader, `character` lies
// in 0..14 (a look slot has been resolved to its lens character).
struct LensSettings {
    int character;
    double aperture, intensity, flareIntensity, flareCount;
    double swirl, softness, coma, bokeh, mist, ghosts, streak, fringe, vignette;
    double zoneSize, zoneFalloff, zoneX, zoneY;
    double threshold, warmth;
    int curve, quality, view, depthBokeh, depthInvert;
    double focus, focusRange, depthBlur, depthGamma;
    int squeeze;
    double streakLength, streakThick;
    int streakColor;
    double frontBack;
    int blades;
    double bladeRound, catEye, axialCA, distortion, fieldCurve;
    int ghostSource;
    double ghostX, ghostY, splitPos, stability;
    int blendChar, gamutIn, curveOut, gamutOut;
    double blendMix, spikes, bokehRings, breathing;
    int ghostColor, distortionEnable, distortionProfile;
};

// One lens character: its label and fifty coefficients (columns 0..49).
// Columns chBlades, chGhostCount and chRingCount are integers.
struct LensCharacter {
    const char *label;
    float chSwirl;  // 0
    float chSoftness;  // 1
    float chComa;  // 2
    float chCatEye;  // 3
    float chBokeh;  // 4
    float chRim;  // 5
    int32_t chBlades;  // 6
    float chBladeRound;  // 7
    float chSqueeze;  // 8
    float chFringe;  // 9
    float chVignette;  // 10
    float chMistVeil;  // 11
    float chMistGlow;  // 12
    float chMistTintR;  // 13
    float chMistTintG;  // 14
    float chMistTintB;  // 15
    float chGhosts;  // 16
    float chVeil;  // 17
    float chHalo;  // 18
    int32_t chGhostCount;  // 19
    float chGhostRadius;  // 20
    float chGhostTintR;  // 21
    float chGhostTintG;  // 22
    float chGhostTintB;  // 23
    float chDispersion;  // 24
    float chStreak;  // 25
    float chStreakLength;  // 26
    float chStreakTintR;  // 27
    float chStreakTintG;  // 28
    float chStreakTintB;  // 29
    float chWarmth;  // 30
    float chZoneScale;  // 31
    float chContrast;  // 32
    float chRimPower;  // 33
    float chRimHollow;  // 34
    float chStreakStart;  // 35
    float chStreakIso;  // 36
    float chStreakWide;  // 37
    float chStreakCore;  // 38
    float chStreakMix;  // 39
    float chStreakThick;  // 40
    float chStreakPeak;  // 41
    int32_t chRingCount;  // 42
    float chRingWeight;  // 43
    float chGlowKeep;  // 44
    float chGhostRim;  // 45
    float chGhostSharp;  // 46
    float chGhostStart;  // 47
    float chStreakDensity;  // 48
    float chReserved;  // 49
};

enum { OQ_CHAR_COUNT = 15 };

extern const LensCharacter kChars[OQ_CHAR_COUNT];

// Label of character `idx`; "?" for an index of 15 or more.
const char *oq_character_label(unsigned idx);

// Zeroes the record, then writes the parameter defaults.
void oq_default_params(LensSettings *s);

// One three-channel float image, rows from row 0, owned by its LensFrame.
struct LensImage {
    float *data;
    int w, h;
};

enum { OQ_MAX_TAPS = 96 };

// Per-frame context: every derived strength, tint, table and aperture tap of
// one frame, made by frame_setup from the settings and the character rows.
// The work images and the fields marked "driver" are set by the frame driver.
struct LensFrame {
    int w, h;
    float cx, cy, halfDiag, zone0, zone1;
    float blurK, swirlK, comaK, catEye, bokehW, rim, anaX, caK, vigK;
    float mistVeil, mistGlow, mistTint[3];
    float ghostK, veilK, haloK, disp;
    int ghostCount;
    float ghostTint[3];
    float streakK, streakTint[3], streakTintN[3];
    float warm[3];
    float thrLin, expK, thrHot;
    int curve, view;
    int ntaps;
    float tapX[OQ_MAX_TAPS], tapY[OQ_MAX_TAPS], tapRim[OQ_MAX_TAPS];
    LensImage L, L1, L2, lens, hiD, mist, glow, ghost, P, S;  // driver
    int dsF;
    LensImage hiS;  // driver
    int sfx, sfy;   // driver
    LensImage cw;   // driver
    float polyRadK, streakLen, thrHot40, cmpK0, cmpK1;
    int depthOn, depthInvert, tile, blades;
    float bladeRound, focus, focusRange, depthGamma, cocMax, depthStretch;
    float veil[3];  // driver
    float thrStreak, streakIso, streakWide, contrast, lvMax;
    float streakMix, streakCoreLen, streakPeak, ringW, ringRho;
    float glowKeep, ghostRim, ghostSharp, shoulder;
    int streakThickR, ringN, dofTaps;
    float streakDens;
    float sgain;
    float ghostSrcGain, ghostSrcCap, streakBoostX, manualRadX;
    float rimHollow, fcK, fcDepth, fbK, axK;
    float bladeRound2, shapeMix, ghostSX, ghostSY, ghostE, splitX, distK, distN, stab, peakMixV;
    int blades2, ghostManual;
    float ghostW[8];
    int curveOut, gamInOn, gamOutOn, csOn;
    float mIn[12], mOut[12];
    float onionK, onionN, breathF, spikeK, spikeLen, spikeRot;
    int breathOn, spikeRays;
    const float *src;  // driver
    int64_t sstride;
    int scomps;
    float *dst;
    int64_t dstride;
    int dcomps;
    const OQG *gp;  // driver: the frame's parameter block, read by the stages
};

// Fills every non-driver field of `f` from the settings for a w x h frame.
// Allocates nothing and cannot fail.
void frame_setup(LensFrame *f, const LensSettings *s, int w, int h);

// Output encoding of a linear Rec.709 colour (gamut out, then curve out).
void cs_out(const LensFrame *f, const float *lin, float *out);
// The untouched source pixel re-expressed in the output space.
void cs_src(const LensFrame *f, const float *px, float *out);
// Decode stage of rows y0..y1-1: source -> linear Rec.709, highlights
// expanded, into f->L1.
void decode_rows(const LensFrame *f, int y0, int y1);

// Copies every parameter-block field of a set-up frame into g (the derived
// streak-layer factors, switches and tile counts computed on the way); g is
// cleared first, taps past ntaps stay 0.
void oq_gpu_from_frame(const LensFrame *f, OQG *g);
// Fills g for a w x h frame of these settings through frame_setup.  0, or -1
// (g all zero) when the temporary frame cannot be allocated.
int oq_fill_gpu(const LensSettings *s, int w, int h, int rowOrder, OQG *g);
// 1 when g is a usable block for a w x h frame (sizes, tile, taps and layer
// factors in range: nothing the stages divide by is zero), else 0.
int oq_gpu_valid(const OQG *g, int w, int h);

// Row machinery of the CPU stages.  A row function runs rows [first, end).
typedef void (*OqRowFn)(void *arg, int first, int end);
// Runs fn over [0, n) in bands on the worker pool, about eight a thread
// (threads capped at 64) of at least eight rows (one band below 64 rows or
// with fewer than 2 threads); band 0 on the calling thread.
void par_rows(int n, int threads, OqRowFn fn, void *arg);
// Three box passes (horizontal then vertical each), radius from sigma; sigma
// below 0.5 does nothing.  scratch has the image's size.
void blur3(LensImage *img, LensImage *scratch, int threads, float sigma);
// Box radius of blur3 for sigma (0 when it does nothing).
int blur3_radius(float sigma);
void box_rows(void *job, int first, int end);
// Area averages by fx x fy into a fresh zeroed dst (size rounded up); the _x
// form first compresses highlights above t with strength K.  0, or -1 when
// dst cannot be allocated.
int downsample(const LensImage *src, LensImage *dst, int fx, int fy, int threads);
int downsample_x(const LensImage *src, LensImage *dst, int fx, int fy, int threads, float t,
                 float K);
void down_rows(void *job, int first, int end);

// Frame stages (rows [first, end) of the frame; read f->gp).
// Distortion and breathing scale: L from L1.
void distort_rows(const LensFrame *f, int first, int end);
// Lateral colour fringe: L from L1.
void fringe_rows(const LensFrame *f, int first, int end);
// Lens gather: lens from L, L1, L2.
void lens_rows(const LensFrame *f, int first, int end);
// Composite and views into the destination.
void comp_rows(const LensFrame *f, int first, int end);
// Plain highlight extraction in place (start t).
void extract_hi(LensImage *img, float t);

// Depth image handed to the CPU road: `channel` 0..3 picks a component of
// each pixel, 4 the luminance of the colour components.
struct LensDepthView {
    const float *data;
    int64_t stride;  // floats, signed
    int32_t comps;   // 4, 3 or 1
    int32_t channel;
    int32_t width, height;
};

// Depth-map bokeh into f->lens (L, L1, L2 ready).  0, or -1 when an
// allocation fails or the frame's parameter block is damaged.
int depth_bokeh_cpu(LensFrame *f, const LensSettings *s, const LensDepthView *d, int threads);
// Flare layers at ghost-layer and streak-layer size (the frame's mist, glow,
// hiD and L ready): ghosts, halo and spikes into f->ghost, streaks into
// f->hiS (and f->sgain).  0, or -1 when an allocation fails.
int ghost_cpu(LensFrame *f, int threads);
int spike_cpu(LensFrame *f, int threads);
int streak_cpu(LensFrame *f, int threads);
// Compactness map f->cw from the plain area average of L; the average stays
// in f->S (ghost_cpu starts from it).
int compact_cpu(LensFrame *f, int threads);
// Flare Sources view over the destination.  0, or -1 on allocation failure.
int srcview_cpu(LensFrame *f, int threads);

// Renders one lens frame on the CPU.  Rows of the source start at
// src + y * srcStride, of the destination at dst + y * dstStride (floats).
// The source holds at least three components per pixel; the destination gets
// three, and alpha when it has four.  rowOrder 0 keeps Zone Center Y and Ghost
// Source Y as they stand; threads 0 = the number of processors.  Returns 0, or
// -1 on bad arguments, a failed allocation or a failed depth bokeh.
int oq_process_ex(const float *src, int w, int h, int64_t srcStride, int srcComps, float *dst,
                  int64_t dstStride, int dstComps, const LensSettings *s, int rowOrder,
                  int threads, const LensDepthView *depth);

#endif
