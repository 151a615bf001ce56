/* Vector maths for the AVX2 build of the screen kernels' native CPU entries
 * (sq_kcpu_avx2.c): eight float lanes at a time, from Highway's maths
 * templates.  Only that build calls these, on processors with AVX2 and FMA;
 * results are within a few float roundings of the C library's. */
#ifndef NARV_SQ_LANES_H
#define NARV_SQ_LANES_H

#ifdef __cplusplus
extern "C" {
#endif

/* Lane width: the counts handed in are multiples of it. */
#define SQ_LANES 8

/* Exponentials: y[i] = e^x[i] for i < n (n a multiple of SQ_LANES), each
 * lane by itself.  The beam spots and triad dots take theirs from here. */
void sq_lanes_exp(const float *x, float *y, int n);

#ifdef __cplusplus
}
#endif

#endif
