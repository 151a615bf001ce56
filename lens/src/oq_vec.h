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
    // One box pass of radius r along the rows y0 .. y1 - 1 of a w-pixel
    // image of three floats a pixel, from in to out (another image): each
    // value the mean of the 2r + 1 values around it in its row, indices
    // clamped, from a running sum in double with the plain pass's operations
    // in its order.
    void (*box_rows)(const float *in, float *out, int w, int y0, int y1, int r);
    // The same along the columns: float columns c0 .. c1 - 1 of len rows
    // that are stride floats apart.
    void (*box_cols)(const float *in, float *out, long stride, int len, int c0, int c1, int r);
    // The compactness ring's brightest sample: the largest of 1e-5 and, for
    // k < n, of qmax (a W x H plane holding at each pixel the largest
    // luminance of the quad that starts there) at the first pixel of the
    // quad around (x + ox[k], y + oy[k]) (the pair clamped into the plane as
    // the bilinear sampler clamps it, a value that is not finite taken as 0).
    float (*ring_max)(const float *qmax, int W, int H, float x, float y, const float *ox,
                      const float *oy, int n);
    // Row y of the distortion stage (out = its w pixels) from the decoded
    // image src, w x h.
    void (*distort_row)(const struct OqWarp *p, const float *src, int y, float *out);
    // Row y of the colour fringe stage from src.
    void (*fringe_row)(const struct OqWarp *p, const float *src, int y, float *out);
    // Row y of the composite of the views that show the result (out = the
    // w pixels in linear light, through the output gamut when the frame has
    // one, values that are not finite as 0: the output curve is the
    // caller's).
    void (*comp_row)(const struct OqComp *c, int y, float *out);
    // Row y of the ghost source seen through the aperture: out = the W
    // pixels of the sum over taps i < n of the sample of S (W x H, zero half
    // a pixel or more outside) at (x + ox[i], y + oy[i]) times rw[i], over ws
    // (0 when ws is 0).
    void (*poly_row)(const float *S, int W, int H, int y, const float *ox, const float *oy,
                     const float *rw, int n, float ws, float *out);
    // The decode stage after the input curve for n pixels: v (three floats
    // a pixel, already through the curve) saturated, through the input
    // gamut mIn when gamInOn, highlights above thrLin expanded by expK, to
    // out.
    void (*decode_row)(const float *v, int n, int gamInOn, const float *mIn, float thrLin,
                       float expK, float *out);
    // n pixels of expanded light back to true light (K > 0): out = each
    // pixel of v whose luminance l exceeds t times the compression of l
    // over l, the others as they are.
    void (*compress_row)(const float *v, int n, float t, float K, float *out);
    // Row y of the ghosts from the automatic source (out = the layer's W
    // pixels), each pixel with the plain stage's operations in its order.
    void (*ghost_row)(const struct OqGhost *g, int y, float *out);
};

// The ghosts' per-frame values: the ghost source S and its polygon blur P
// (W x H), the layer's optical centre, ghost k's magnification inv[k], its
// tinted weight tw and dispersion dsp per channel and its sharp share sk,
// the halo's radius and gain.
struct OqGhost {
    const float *P, *S;
    int W, H, nG, sharp;
    float ccx, ccy, anaX, hr, haloK, ghostK;
    float inv[7], sk[7], tw[7][3], dsp[7][3], tint[3];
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

// The frame's fields and images of the composite.
struct OqComp {
    int w, dsF, sfx, sfy, lw, lh, sw, sh, streakOn, gamOutOn;
    float cx, cy, halfDiag, streakK, glowKeep, mistGlow, mistVeil, thrLin, vigK, contrast, sgain;
    float streakTintN[3], mistTint[3], warm[3], veil[3], mOut[9];
    const float *lens, *mist, *glow, *ghost, *hiS;
};

// The frame's fields of the distortion and fringe stages.
struct OqWarp {
    int w, h, breathOn;
    float cx, cy, halfDiag, zone0, zone1, distK, distN, breathF, caK;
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
