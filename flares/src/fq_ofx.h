// NARV Flares, OpenFX front: the plug-in record, the two exported entry
// functions, describe, the parameter set, presets and buttons, the Track
// buttons and live tracking, automatic lights, and the render orchestration
// (lights, occlusion and colour, GPU or CPU flare, views).
#ifndef FQ_OFX_H
#define FQ_OFX_H

#include <pthread.h>

#include "fq_core.h"
#include "narv_ofx.h"

// The host suites are the toolkit's record (narv_ofx.h); the message suite
// is version 1 (gMsg1).

// The parameter rows use the front toolkit's row type.  Types: 0 double,
// 1 integer, 2 choice, 3 boolean, 4 push button, 5 label text, 6 colour (RGB),
// 7 2D double (default in def3).
extern const NfxParam kParams[];
extern const int kParamCount;

// Per-instance record, stored as the instance's "OfxPropInstanceData".
struct FlareInstance {
    // overlay drag state (canonical coordinates)
    int dragging;
    double grabX, grabY;
    NfxPenEdit edit;  // the drag's undo block
    // automatic lights published for the overlay (normalised x, y, intensity)
    int pubCount;
    float pubX[32], pubY[32], pubI[32];
    // live-track cache, under mu
    pthread_mutex_t mu;
    double key[9];
    int keyValid;
    float *fwdX, *fwdY, *bwdX, *bwdY;  // 4000 entries each, made on first use
    int fwdCount, bwdCount, fwdDone, bwdDone;
    TrackPyramid anchor;  // the reference frame's pyramid
    int anchorValid;
};

// The viewer overlay: suites stored on load, and the interact's entry.
void fq_overlay_init(OfxHost *host, const OfxImageEffectSuiteV1 *eff,
                     const OfxPropertySuiteV1 *prop, const OfxParameterSuiteV1 *par);
OfxStatus fq_overlay_main(const char *action, const void *handle, OfxPropertySetHandle inArgs,
                          OfxPropertySetHandle outArgs);

// Hands the automatic lights of a render (normalised x, y, intensity; at most
// 32 kept) to the viewer overlay of the instance.
void fq_overlay_publish(FlareInstance *fi, int count, const float *x, const float *y,
                        const float *inten);

#endif
