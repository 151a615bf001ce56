/* The screen kernel text's shared functions compiled as C for the tests,
 * under names of their own. */
#include "sq_kfuncs.h"
#include "sq_kfn_shim.h"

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
