// NARV Lens 5.1: the vector road of the CPU stages.  A few hot loops (the
// swirl's sines and cosines and the tap sums of the lens gather, the depth
// bokeh's pupil geometry, the decode and output curves' powers) have a
// second build for processors with AVX2 and FMA, on eight float lanes; it
// is chosen once when the library loads, and the plain road stays for every
// other processor.  The lanes go across the taps of one pixel or across
// neighbouring values of one row, and a short tail is padded and computed
// the same way, so a pixel's result never depends on how the rows are split
// into bands.  The vector maths differ from the C library's by float
// rounding only; the tap sums keep every bit.
#ifndef OQ_VEC_H
#define OQ_VEC_H

struct OqVecOps {
    // cs[i] = cos(th[i]), sn[i] = sin(th[i]) for i < n.
    void (*sincos)(int n, const float *th, float *cs, float *sn);
    // v[i] = the decode curve `curve` of v[i] for i < n, where the road has
    // that curve (returns 1), else nothing (returns 0).
    int (*dec)(int curve, int n, float *v);
    // v[i] = the output curve `curve` of v[i], finite values kept finite as
    // the plain road keeps them; 1 when done, 0 when the road lacks it.
    int (*enc)(int curve, int n, float *v);
    // The depth bokeh's pupil point of taps i0 .. i0 + n - 1 (polygon
    // scale blended with the second shape, radius u and the point u cos
    // phi, u sin phi) for a pixel's rotation rot and offset ign2.
    void (*dof_pupil)(const struct OqDofPupil *p, int i0, int n, float *u, float *sx, float *sy);
    // The lens gather's weighted sum over n taps (n even) whose pixel quads
    // are all full 2 x 2 blocks: sum (three floats) += the samples s1 x
    // wt[i] one tap after the other, with the scalar formula's roundings.
    void (*tap_sum)(const struct OqTapSum *t, int n, float *sum);
};

// A gather's taps for tap_sum: quad i is the pixels at q[i] and q[i] + 3 of
// one row and the same two one row (row floats) further, blended by fx[i]
// and fy[i] (three channels and a float that rides along, which the images'
// padding after their last pixel keeps in bounds).  When img2 is set each
// sample s1 moves by b toward the sample of its quad in img2.
struct OqTapSum {
    const float *img;
    const int *q;
    const float *fx, *fy;
    int row;
    const float *img2;
    const int *q2;
    const float *fx2, *fy2;
    int row2;
    float b;
    const float *wt;
};

// The fields of the depth bokeh's pupil geometry that one frame fixes.
struct OqDofPupil {
    int nT, blades, blades2, mix;
    float seg, prot, pc, round, seg2, prot2, pc2, round2, shapeMix, rot, ign2;
};

// The vector road in use, or nullptr for the plain road.
const OqVecOps *oq_vec(void);
// Chooses the road: 1 the vector road when this processor has it, 0 the
// plain road.  Returns 1 when the vector road is in use afterwards.  The
// library starts on the vector road unless NARV_LENS_SCALAR is set to
// anything but "0" or "".
int oq_vec_use(int on);

// The AVX2 build's table (oq_vec_avx2.cpp).
extern const OqVecOps kOqVecAvx2;

#endif
