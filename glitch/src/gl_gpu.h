// NARV Glitch: burn timing, the burn kernel's host setup, the GPU stage road
// and the three render roads.
#ifndef GL_GPU_H
#define GL_GPU_H

#include "gl_core.h"
#include "nr.h"

struct BurnPlan {
    int active;
    int stage;
    float travel, ignite, heat, flash, beat, jumpX, jumpY;
};

void gl_burn_plan(const GlSettings *s, BurnPlan *plan, double t, double fps);
// 1 when a burn is drawn at this time (active plan, not the Mask view).
int gl_burn_due(const GlSettings *s, double t, double fps);

// One frame as a backend buffer: float index of the top row, row step in
// floats (negative for bottom-up host images), components 3 or 4.
struct GlImage {
    NRBuffer buf;
    long top;
    long stride;
    int comps;
};

// Kernel parameter block (the kernel text's GLGP).
struct GLGP {
    int w, h, pad0, pad1;
};

struct GlDispatch {
    const NRBackend *ops;
    GLGP g;
    int failed;
};

// Kernel ids of the glitch kernel list.
enum {
    GL_K_PROBE = 0, GL_K_COPYIN, GL_K_LUMDOWN, GL_K_MOTION, GL_K_MEDIAN, GL_K_MOSHWARP,
    GL_K_LERP, GL_K_MDESC, GL_K_MAVG, GL_K_MAPPLY, GL_K_SORT, GL_K_TEAR, GL_K_BLOCKS,
    GL_K_MIRROR, GL_K_JITTER, GL_K_RGB, GL_K_DIGITAL, GL_K_POSTER, GL_K_FINAL, GL_K_BURN,
    GL_K_COUNT
};

// The burn's per-frame table (160 floats) and kernel arguments, as burn_run
// fills them; exposed for tests.
void gl_burn_setup(const GlSettings *s, const BurnPlan *plan, int w, int h, double t,
                   float table[160], NRA *args);
void burn_run(GlDispatch *d, const GlSettings *s, const BurnPlan *plan, int w, int h,
              NRBuffer picture, double t, const GlImage *next, const GlImage *out);

int gl_gpu_render(const NRBackend *ops, const GlSettings *s, const GlImage *frames, int count,
                  int w, int h, double t, double fps, const GlImage *out, const GlImage *next);

int gl_metal_render_host(void *queue, const GlSettings *s, const GlImage *frames, int count,
                         int w, int h, double t, double fps, const GlImage *out,
                         const GlImage *next, int cpuOnly, char *note, int noteSize);
int gl_metal_render_cpu(const GlSettings *s, const GlFrame *frames, int count,
                        const GlFrame *next, int w, int h, double t, double fps, float *out,
                        long outStride, char *note, int noteSize);
int gl_render_ex(const GlSettings *s, const GlFrame *frames, int count, const GlFrame *next,
                 int w, int h, double t, double fps, float *out, long outStride);

#endif
