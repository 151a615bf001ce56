// NARV Handheld, OpenFX front: the plug-in record, the two exported entry
// functions, describe, the parameter set, preset writing and the render
// action (host-queue Metal or the CPU resampler).
#ifndef HH_OFX_H
#define HH_OFX_H

#include "narv_ofx.h"

// The parameter rows use the front toolkit's row type.  Types: 0 double,
// 1 whole-number double, 2 choice, 3 boolean.
extern const NfxParam kParams[];
extern const int kParamCount;

#endif
