// Display engine: the viewer overlay of the Macro Camera.  An orange
// crosshair marks the look-at point and, in focus-point mode, a light blue
// ring marks the focus point; both sit on the screen plane where the camera
// sees them, and dragging one writes its two parameters.
#ifndef NARV_SQ_OVERLAY_H
#define NARV_SQ_OVERLAY_H

#include "narv_ofx.h"
#include "ofx/ofx_api.h"
#include "ofx/ofx_draw.h"
#include "ofx/ofx_interact.h"
#include "sq_core.h"

// The instance's drag state (allocated zeroed by the front at CreateInstance
// and found through the instance's "OfxPropInstanceData").
struct SQOverlayState {
    int dragging;    // 1 from pen down on a handle to pen up
    int handle;      // 1 look-at, 2 focus point
    double grab[2];  // pen minus the handle's position at pen down, canonical units
    MacroCam cam;    // the camera solved at pen down, frozen for the drag
    NfxPenEdit edit; // the drag's undo block
};

// Screen settings and the screen engine's time (seconds) of an instance at
// time t; 0, or -1 when they cannot be had.
typedef int (*SQOverlayParams)(OfxImageEffectHandle instance, SQParams *sq, double *time, double t);

// Stores the host, the suites and the settings callback (at Load) and
// fetches the draw and interact suites (either may be missing).
void sq_overlay_init(OfxHost *host, const OfxImageEffectSuiteV1 *effect,
                     const OfxPropertySuiteV1 *prop, const OfxParameterSuiteV1 *param,
                     SQOverlayParams params);

// The overlay interact's entry (both interact versions).
OfxStatus sq_overlay_main(const char *action, const void *handle, OfxPropertySetHandle inArgs,
                          OfxPropertySetHandle outArgs);

// Ends an edit block a drag left open (the instance goes away mid-drag).
void sq_overlay_abandon(OfxImageEffectHandle instance, SQOverlayState *st);

#endif
