// NARV Lens 5.1: the control panel drawn over the host's viewer (an overlay
// interact): name, character, clean-zone preview and six dials the pen turns,
// one undo step per drag.  Drawn only through the OpenFX draw suite and only
// while Overlay Panel is on.
#ifndef OQ_OVERLAY_H
#define OQ_OVERLAY_H

#include "narv_ofx.h"

// Drag state of one effect instance (zero at creation).
struct PanelDrag {
    int32_t dial;  // 0 none, 1 to 6 the dragged dial
    int32_t moved;
    int32_t startCharacter;
    double startX, startY;
    double startValue;
    NfxPenEdit edit;  // the drag's undo block
};

// Stores the suites and fetches the draw and interact suites; called on load.
void oq_overlay_init(OfxHost *host, const OfxImageEffectSuiteV1 *eff,
                     const OfxPropertySuiteV1 *prop, const OfxParameterSuiteV1 *par);
// The interact's entry: 0, or 14 (reply default).
OfxStatus oq_overlay_main(const char *action, const void *handle, OfxPropertySetHandle inArgs,
                          OfxPropertySetHandle outArgs);

#endif
