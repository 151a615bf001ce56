/* C build of the kernel-text functions the host side calls itself: the burn
 * time field (sampled to place the burn front) and the three-word hash. */
#include "gl_kernels.h"
#include "gl_burn.h"
#include "gl_kcpu.h"

float gl_burnT_c(float x, float y, const float *table, int style, int nseed, int edge,
                 unsigned sd)
{
    float ox = 0.0f;
    float oy = 0.0f;
    return gk_burnT(x, y, table, style, nseed, edge, sd, &ox, &oy);
}

unsigned gl_kh3_c(unsigned a, unsigned b, unsigned c)
{
    return gk_h3(a, b, c);
}

float gl_sortkey_c(float r, float g, float b, int mode)
{
    return gk_sortkey(r, g, b, mode);
}
