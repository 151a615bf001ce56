// NARV Lens 5.1: the depth bokeh's taps on the vector road (oq_vec.h): eight
// taps at a time, where each lands, the neighbour's circle of confusion, the
// tap's weight (or, in the extended form with the second shape, front/back
// bokeh or axial colour, its three channel weights) and, for the taps whose
// weight is above zero, the level-blended sample.  Every value is computed
// with the same operations in the same order as the plain road's tap, and
// the sums take the taps one by one in tap order, so a pixel's result is
// bit for bit the one of the plain tap fed with the same pupil points.
#ifndef OQ_VEC_DOF_H
#define OQ_VEC_DOF_H

// One pixel's depth gather as its taps read it, and its running sums.
struct OqDofTaps {
    // The frame: L, L1 (W x H), L2 (l2w x l2h), the CoC plane {c, d}.
    const float *L, *L1, *L2, *coc;
    int W, H, l2w, l2h;
    // anaX; thrLin and max(thrLin, 1e-3); the rim hollow; the onion rings
    // (onionK, and 2 pi onionN).
    float anaX, thrLin, thrDiv, rimHollow, onionK, onionW;
    // The pixel: its position, direction from the centre, 1 - ce, 0.35 ce,
    // the tangential stretch, the gather radius, its own {c, d}, the edge
    // softness, the tap area, 2 x the rim, the highlight weight, the level
    // blend and which level pair it reads.
    float fxp, fyp, ux, uy, omce, kce, stretch, R, cp, np, soft, tapA, rimD2, hiW, fb;
    int useL1;
    // The extended form (1) and what it reads: the focus, its bend with the
    // radius, the optical centre, the half diagonal squared, the front/back
    // amount and 0.10 x the axial colour amount (with the amount itself).
    int ext;
    float focus, fcDepth, cx, cy, hd2, fbK, axK, axK01;
    // Running sums: red, green, blue, and the weights (the green one alone
    // in the plain form).
    float sr, sg, sb, wr, wg, wb;
};

struct OqDofLanes {
    // Adds taps 0 .. n - 1 (n <= 64) with pupil radius u[i] and pupil point
    // (sx[i], sy[i]) to t's sums, in order.
    void (*taps)(OqDofTaps *t, int n, const float *u, const float *sx, const float *sy);
};

// The AVX2 build's table (oq_vec_dof_avx2.cpp), for the AVX2 vector road.
extern const OqDofLanes kOqDofAvx2;

#endif
