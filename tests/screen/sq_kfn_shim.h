/* Test names of the screen kernel text's shared functions (sq_kfn_shim.c). */
#ifndef SQ_KFN_SHIM_H
#define SQ_KFN_SHIM_H

#include "sq_block.h"

#ifdef __cplusplus
extern "C" {
#endif
/* Declares the test entry points with C linkage, so C++ tests can link to wrappers built as C.
   Single values are returned directly, while results with several components go to storage the
   caller must provide. */
float t_sq_smooth(float e0, float e1, float x);
float t_sq_srgb2lin(float v);
float t_h2(int x, int y, int s);
float t_vnoise(float x, float y, int s);
float t_fbm(float x, float y, int s);
/* The point is relative to the centre and bx, by are half sizes: for 2, 1 and r 0.2, the point (3,
   0) gives 1. */
float t_sdrr(float px, float py, float bx, float by, float r);
/* Truncates toward zero, so -2.7 gives -2; NaN gives 0 and infinity stops at 1073741824. */
int t_f2i(float v);
float t_sboxw(float t, float fill, float soft);
/* Writes three weights, one per colour; x counts in mask pitches. */
void t_mask_phys(int type, float x, float y, float fill, float filly, float fp, float *w);
void t_mask_cell(int type, float x, float y, float fill, float filly, float fp, float *w);
/* Cell centres lie at half coordinates, so (0.5, 0.5) reads the first cell unblended and (1, 1)
   averages four. */
void t_bilin(const SQG *g, const float *buf, float x, float y, float *out);
/* bufs: lin, linh, enc, edge, rawp, avg */
void t_screen_emit(const SQG *g, const float *const *bufs, float ui, float vi, float fcell, float fphys, float fpc,
                   float fpp, float *out);
float t_temporal_gain(const SQG *g, float vi);
void t_surface(const SQG *g, float *e, float ui, float vi, float fcell);
float t_glass_sdf(const SQG *g, float hx, float hy);
void t_hz_front(const SQG *g, const float *avg, float hx, float hy, float sg, float shs, float ox, float oy, float bx,
                float by, float *out);
void t_hz_controls(const SQG *g, float hx, float hy, float *out);
int t_hz_side(const SQG *g, float x, float y, float *out);
/* screen_face at raster (u, v), housing point and glass distance from them */
void t_screen_face(const SQG *g, const float *const *bufs, float u, float v, float *out);
/* scene_sample at plane point (x, y), the surroundings, the silhouettes */
void t_scene_sample(const SQG *g, const float *const *bufs, float x, float y, float *out);
void t_background(const SQG *g, const float *avg, float x, float y, float *out);
int t_crowd_hit(const SQG *g, float x, float y);
void t_scene_at(const SQG *g, const float *const *bufs, float x, float y, float fcell, float fphys, float fpc, float fpp,
                float *out);
void t_hz_back(const SQG *g, const float *avg, float x, float y, int haveUV, float hx, float hy, float ox, float oy,
               float bx, float by, float *out);
#ifdef __cplusplus
}
#endif
#endif
