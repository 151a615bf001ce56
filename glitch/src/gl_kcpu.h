/* Host-side entry points into the C build of the glitch kernel text. */
#ifndef GL_KCPU_H
#define GL_KCPU_H
#ifdef __cplusplus
extern "C" {
#endif
float gl_burnT_c(float x, float y, const float *table, int style, int nseed, int edge,
                 unsigned sd);
unsigned gl_kh3_c(unsigned a, unsigned b, unsigned c);
float gl_sortkey_c(float r, float g, float b, int mode);
#ifdef __cplusplus
}
#endif
#endif
