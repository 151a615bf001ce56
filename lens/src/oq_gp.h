/* Parameter block and dispatch arguments of the lens stages, in the common
 * subset of C and the Metal Shading Language.
 *
 * OQG holds the derived values of one frame (1792 bytes, bound at buffer
 * index 10); every field carries the value of the LensFrame field of the same
 * name.  OQKA holds the values that change from one dispatch to the next (96
 * bytes, index 11).  Both hold 4-byte scalars and arrays of them only, so the
 * host's C layout and the GPU's layout are the same byte for byte; the host
 * build pins the layout below.  The CPU stages read the same two records, so
 * both roads compute with the same numbers. */
#ifndef OQ_GP_H
#define OQ_GP_H

#define OQG_TAPS 96

typedef struct OQG {
    int w, h;                 /* 0 */
    int curve, view;          /* 8 */
    int ntaps;                /* 16 */
    int ghostCount;           /* 20 */
    int dsF;                  /* 24 */
    int sfx;                  /* 28 streak layer factors */
    int sfy;                  /* 32 */
    int streakOn;             /* 36 */
    int ghostOn;              /* 40 */
    int depthOn, depthInvert; /* 44 */
    int tile;                 /* 52 */
    int tilesW, tilesH;       /* 56 */
    float cx, cy, halfDiag, zone0, zone1;                           /* 64 */
    float blurK, swirlK, comaK, catEye, bokehW, rim, anaX, caK, vigK; /* 84 */
    float mistVeil, mistGlow, mistTint[3];                          /* 120 */
    float ghostK, veilK, haloK, disp, ghostTint[3];                 /* 140 */
    float streakK, streakTint[3], streakTintN[3];                   /* 168 */
    float warm[3];                                                  /* 196 */
    float thrLin, expK, thrHot;                                     /* 208 */
    float polyRadK, streakLen, thrHot40;                            /* 220 */
    float focus, focusRange, depthGamma, cocMax, depthStretch, bladeRound; /* 232 */
    int blades;                                                     /* 256 */
    int reserved0;                                                  /* 260 */
    float thrStreak, streakIso, streakWide, contrast;               /* 264 */
    float lvMax, rimHollow;                                         /* 280 */
    float streakMix, streakPeak, ringW, glowKeep;                   /* 288 */
    float ghostRim, ghostSharp, shoulder, ringRho;                  /* 304 */
    int ringN, dofTaps, streakThickR;                               /* 320 */
    int reserved1;                                                  /* 332 */
    float streakCoreLen, streakDens, ghostSrcGain, ghostSrcCap;     /* 336 */
    float fcK, fcDepth, fbK, axK;                                   /* 352 */
    int blades2, ghostManual;                                       /* 368 */
    int reserved2[2];                                               /* 376 */
    float bladeRound2, shapeMix, ghostSX, ghostSY;                  /* 384 */
    float ghostE, splitX, distK, distN;                             /* 400 */
    float stab, peakMixV, streakBoostX, manualRadX;                 /* 416 */
    float cmpK0, cmpK1;                                             /* 432 */
    float reserved3[2];                                             /* 440 */
    float onionK, onionN, breathF, spikeK;                          /* 448 */
    int breathOn, spikeRays;                                        /* 464 */
    int reserved4[2];                                               /* 472 */
    float spikeLen, spikeRot;                                       /* 480 */
    float reserved5[2];                                             /* 488 */
    float ghostW[8];                                                /* 496 */
    int curveOut, gamInOn, gamOutOn, csOn;                          /* 528 */
    float mIn[12];                                                  /* 544 */
    float mOut[12];                                                 /* 592 */
    float tapX[OQG_TAPS];                                           /* 640 */
    float tapY[OQG_TAPS];                                           /* 1024 */
    float tapRim[OQG_TAPS];                                         /* 1408 */
} OQG;

/* Arguments of one dispatch (or of one CPU item pass). */
typedef struct OQKA {
    int gw, gh;           /* 0  grid; a thread outside it does nothing */
    int sw, sh;           /* 8  source image (or layer) size */
    int dw, dh;           /* 16 destination or second image size */
    int r;                /* 24 radius / gate distance / steps */
    int dir;              /* 28 0 along rows, 1 along columns */
    int fx, fy;           /* 32 downsample factors; fx: horizontal gate */
    int sstride, scomps;  /* 40 host source layout (floats per row, comps) */
    int dstride, dcomps;  /* 48 host destination layout */
    int flag;             /* 56 pass-specific integer */
    int pad;              /* 60 */
    float t, K;           /* 64 threshold, expansion strength (t: tail mix) */
    float f0, f1, f2, f3; /* 72 */
    float f4, f5;         /* 88 */
} OQKA;

#ifndef __METAL_VERSION__
#include <stddef.h>
#ifdef __cplusplus
#define OQ_PIN(name, cond) static_assert(cond, "layout of " #name)
#else
#define OQ_PIN(name, cond) _Static_assert(cond, "layout of " #name)
#endif
OQ_PIN(oqg_size, sizeof(OQG) == 1792);
OQ_PIN(oqg_view, offsetof(OQG, view) == 12);
OQ_PIN(oqg_tilesH, offsetof(OQG, tilesH) == 60);
OQ_PIN(oqg_cx, offsetof(OQG, cx) == 64);
OQ_PIN(oqg_blurK, offsetof(OQG, blurK) == 84);
OQ_PIN(oqg_mistVeil, offsetof(OQG, mistVeil) == 120);
OQ_PIN(oqg_ghostK, offsetof(OQG, ghostK) == 140);
OQ_PIN(oqg_streakK, offsetof(OQG, streakK) == 168);
OQ_PIN(oqg_warm, offsetof(OQG, warm) == 196);
OQ_PIN(oqg_thrLin, offsetof(OQG, thrLin) == 208);
OQ_PIN(oqg_polyRadK, offsetof(OQG, polyRadK) == 220);
OQ_PIN(oqg_focus, offsetof(OQG, focus) == 232);
OQ_PIN(oqg_blades, offsetof(OQG, blades) == 256);
OQ_PIN(oqg_thrStreak, offsetof(OQG, thrStreak) == 264);
OQ_PIN(oqg_lvMax, offsetof(OQG, lvMax) == 280);
OQ_PIN(oqg_streakMix, offsetof(OQG, streakMix) == 288);
OQ_PIN(oqg_ghostRim, offsetof(OQG, ghostRim) == 304);
OQ_PIN(oqg_ringN, offsetof(OQG, ringN) == 320);
OQ_PIN(oqg_streakCoreLen, offsetof(OQG, streakCoreLen) == 336);
OQ_PIN(oqg_fcK, offsetof(OQG, fcK) == 352);
OQ_PIN(oqg_blades2, offsetof(OQG, blades2) == 368);
OQ_PIN(oqg_bladeRound2, offsetof(OQG, bladeRound2) == 384);
OQ_PIN(oqg_ghostE, offsetof(OQG, ghostE) == 400);
OQ_PIN(oqg_stab, offsetof(OQG, stab) == 416);
OQ_PIN(oqg_cmpK0, offsetof(OQG, cmpK0) == 432);
OQ_PIN(oqg_onionK, offsetof(OQG, onionK) == 448);
OQ_PIN(oqg_breathOn, offsetof(OQG, breathOn) == 464);
OQ_PIN(oqg_spikeLen, offsetof(OQG, spikeLen) == 480);
OQ_PIN(oqg_ghostW, offsetof(OQG, ghostW) == 496);
OQ_PIN(oqg_curveOut, offsetof(OQG, curveOut) == 528);
OQ_PIN(oqg_mIn, offsetof(OQG, mIn) == 544);
OQ_PIN(oqg_mOut, offsetof(OQG, mOut) == 592);
OQ_PIN(oqg_tapX, offsetof(OQG, tapX) == 640);
OQ_PIN(oqg_tapY, offsetof(OQG, tapY) == 1024);
OQ_PIN(oqg_tapRim, offsetof(OQG, tapRim) == 1408);
OQ_PIN(oqka_size, sizeof(OQKA) == 96);
OQ_PIN(oqka_r, offsetof(OQKA, r) == 24);
OQ_PIN(oqka_sstride, offsetof(OQKA, sstride) == 40);
OQ_PIN(oqka_flag, offsetof(OQKA, flag) == 56);
OQ_PIN(oqka_t, offsetof(OQKA, t) == 64);
OQ_PIN(oqka_f0, offsetof(OQKA, f0) == 72);
OQ_PIN(oqka_f4, offsetof(OQKA, f4) == 88);
#undef OQ_PIN
#endif

#endif /* OQ_GP_H */
