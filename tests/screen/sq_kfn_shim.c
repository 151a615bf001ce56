/* The screen kernel text's shared functions compiled as C for the tests,
 * under names of their own. */
#include "sq_kfuncs.h"
#include "sq_display.h"
#include "sq_scene.h"
#include "sq_kfn_shim.h"

/* Gives the C++ tests a linkable way into the kernel functions by forwarding arguments and passing
   back results, either as the return value or through memory the caller supplies. No wrapper keeps
   state, so calls may come in any order. Those that need the full set of screen buffers take them
   as one array and unpack it by index. */
float t_sq_smooth(float e0, float e1, float x) { return sq_smooth(e0, e1, x); }
float t_sq_srgb2lin(float v) { return sq_srgb2lin(v); }
float t_h2(int x, int y, int s) { return h2(x, y, s); }
float t_vnoise(float x, float y, int s) { return vnoise(x, y, s); }
float t_fbm(float x, float y, int s) { return fbm(x, y, s); }
float t_sdrr(float px, float py, float bx, float by, float r) { return sdrr(px, py, bx, by, r); }
int t_f2i(float v) { return sq_f2i(v); }
float t_sboxw(float t, float fill, float soft) { return sboxw(t, fill, soft); }
void t_mask_phys(int type, float x, float y, float fill, float filly, float fp, float *w)
{
    mask_phys(type, x, y, fill, filly, fp, w);
}
void t_mask_cell(int type, float x, float y, float fill, float filly, float fp, float *w)
{
    mask_cell(type, x, y, fill, filly, fp, w);
}
void t_bilin(const SQG *g, const float *buf, float x, float y, float *out) { bilin(g, buf, x, y, out); }

/* display functions */
void t_screen_emit(const SQG *g, const float *const *bufs, float ui, float vi, float fcell, float fphys, float fpc,
                   float fpp, float *out)
{
    /* Entries are matched by position alone and share one type, so a swapped pair would still
       compile and feed the wrong buffer to the kernel. */
    screen_emit(g, bufs[0], bufs[1], bufs[2], bufs[3], bufs[4], bufs[5], ui, vi, fcell, fphys, fpc, fpp, out);
}
float t_temporal_gain(const SQG *g, float vi) { return temporal_gain(g, vi); }
void t_surface(const SQG *g, float *e, float ui, float vi, float fcell) { sq_surface(g, e, ui, vi, fcell); }
float t_glass_sdf(const SQG *g, float hx, float hy) { return glass_sdf(g, hx, hy); }
void t_hz_front(const SQG *g, const float *avg, float hx, float hy, float sg, float shs, float ox, float oy, float bx,
                float by, float *out)
{
    hz_front(g, avg, hx, hy, sg, shs, ox, oy, bx, by, out);
}
void t_hz_controls(const SQG *g, float hx, float hy, float *out) { hz_controls(g, hx, hy, out); }
int t_hz_side(const SQG *g, float x, float y, float *out) { return hz_side(g, x, y, out); }
void t_screen_face(const SQG *g, const float *const *bufs, float u, float v, float *out)
{
    /* Moves the origin to the raster centre and scales x by the aspect, so both axes use the
       raster height as unit: with asp 1.6, u = 1 and v = 0.5 give hx = 0.8, hy = 0. */
    float A = g->asp, hx = (u - 0.5f) * A, hy = v - 0.5f;
    /* The glass distance comes from the same hx and hy that are passed on, so point and distance
       can't disagree. */
    screen_face(g, bufs[0], bufs[1], bufs[2], bufs[3], bufs[4], bufs[5], u, v, A, hx, hy, glass_sdf(g, hx, hy), 1.0f,
                1.0f, 0.05f, 0.05f, out);
}
/* the scene at plane point (x, y), with the fade factors of t_screen_face */
void t_scene_sample(const SQG *g, const float *const *bufs, float x, float y, float *out)
{
    /* Fixes fcell and fphys at 1 and fpc and fpp at 0.05; t_scene_at leaves these four to the
       caller. */
    scene_sample(g, bufs[0], bufs[1], bufs[2], bufs[3], bufs[4], bufs[5], x, y, 1.0f, 1.0f, 0.05f, 0.05f, out);
}
void t_background(const SQG *g, const float *avg, float x, float y, float *out) { background(g, avg, x, y, out); }
int t_crowd_hit(const SQG *g, float x, float y) { return crowd_hit(g, x, y); }
void t_hz_back(const SQG *g, const float *avg, float x, float y, int haveUV, float hx, float hy, float ox, float oy,
               float bx, float by, float *out)
{
    hz_back(g, avg, x, y, haveUV, hx, hy, ox, oy, bx, by, out);
}
void t_scene_at(const SQG *g, const float *const *bufs, float x, float y, float fcell, float fphys, float fpc, float fpp,
                float *out)
{
    scene_sample(g, bufs[0], bufs[1], bufs[2], bufs[3], bufs[4], bufs[5], x, y, fcell, fphys, fpc, fpp, out);
}
