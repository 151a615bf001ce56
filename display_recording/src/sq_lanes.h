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

/* Beam spots: t[i] = I[i] e^(-d^2 / (2 sigma^2)) / (sigma sqrt(2 pi)) of
 * offsets d[i] and sigmas sig[i], for i < n (n a multiple of SQ_LANES),
 * every operation but the exponential as the scalar formula rounds it. */
void sq_lanes_spots(const float *d, const float *sig, const float *I, float *t, int n);

/* Triad dots: w[i] = e^(-0.35 e^2 - 0.65 e) nrm with e = (dx^2 + dy^2) /
 * (2 sg^2), 0 where e is not below 9, for i < n (a multiple of SQ_LANES). */
void sq_lanes_dots(const float *dx, const float *dy, float sg, float nrm, float *w, int n);

#ifdef __cplusplus
}
#endif

#endif
