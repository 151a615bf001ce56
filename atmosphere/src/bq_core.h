// NARV Atmos engine: the settings record, the per-frame engine record and the
// CPU frame road (decode, low-resolution stage, rays, dust, composite).
#ifndef BQ_CORE_H
#define BQ_CORE_H

#include <stdint.h>

#include "bq_gp.h"

// Settings of one render, read from the parameters of the same script names.
struct HazeSettings {
    double amount;
    int depthSource, depthChannel, depthInvert;
    double distCurve, horizon, estDetail;
    double fogDensity, fogStart;
    double fogColor[3];
    double fogBright, lightPickup, heightFalloff, scatter, farDesat, fogTexture, fogScale, wind;
    double rays;
    int raySource, rayCount;
    double rayCenter[2];
    double rayEmitter, rayThreshold, rayLength, rayDecay, raySpread, rayOcclusion;
    double rayColor[3];
    double dust, dustDensity, dustSize, dustSpeed, dustSoft, dustReach;
    int dustSeed;
    double bloom, bloomThreshold, bloomRadius, bloomFog;
    int curve, view, quality;
    double splitPos;
};

// One plane: channel k of pixel (x, y) at data[(y * width + x) * channels + k].
struct HazePlane {
    float *data;
    int width, height, channels;
};

// The Depth image as the engine reads it (bottom row first).
struct HazeDepthView {
    const float *data;
    int64_t stride;  // floats
    int comps;
    int channel;     // 0 luminance, 1 red, 2 green, 3 blue, 4 alpha
    int width, height;
};

struct HazeEngine {
    HazeSettings s;
    int w, h, lw, lh, sc;
    const float *src;
    int64_t srcStride;
    int srcComps;
    float *out;
    int64_t outStride;
    int outComps;
    HazePlane lin, lo, zlo, noise, ambient, bloom1, bloom2, bloom3, mask, rays, dust;
    const HazeDepthView *depth;
    float *zfull;
    float hz, t, aspect;
    int nsrc;
    float sx[8], sy[8], weight[8];
    HazePlane srcMask[8];
    int samples;
    int hasHaze, hasDust, needBloom, needRays;
    float *scratch;
    float fogLin[3], tint[3], rayLin[3], key;
};

// One dust particle.
struct DustParticle {
    float x, y, depth, radius, intensity, r, g, b;
};

extern const char *const kPresetText[10];

void bq_default_params(HazeSettings *s);
int bq_preset_count();
const char *bq_preset_text(int index);
typedef void (*BqParseFn)(void *user, const char *key, const double *values, int count);
void bq_parse_text(const char *text, BqParseFn fn, void *user);

int bq_eng_init(HazeEngine *e, const HazeSettings *s, int w, int h, double time, double fps);
void bq_eng_free(HazeEngine *e);
int bq_eng_low(HazeEngine *e, int hasDepthMap);
int bq_eng_particles(HazeEngine *e, DustParticle **list, int *count);
int bq_particle_box(const DustParticle *p, int w, int h, int *x0, int *x1, int *y0, int *y1,
                    float *px, float *py, float *inv);
// Fills the kernel parameter block from a set-up engine (the composite's
// per-frame values, the ray values, the frame sizes).
void bq_fill_gp(const HazeEngine *e, BQGP *gp);
// An approximately gaussian blur of a plane of one or three channels in place.
void gauss(HazePlane *p, float *scratch, float sigma);

// 0 or -1.  Strides in floats; time in frames; depth may be null.
int bq_process(const float *src, int w, int h, int64_t srcStride, int srcComps, float *out,
               double time, double fps, int64_t outStride, int outComps, const HazeSettings *s,
               const HazeDepthView *depth);

#endif
