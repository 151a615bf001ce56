// NARV Vistrel, OpenFX front: the plug-in's identity and the host suites it
// fetched at Load.  The suite pointers are written only during Load, before
// any other action, and only read afterwards.
#ifndef VQ_OFX_H
#define VQ_OFX_H

#include "narv_ofx.h"

extern const char kVqLabel[];    // "NARV Vistrel": effect label and kernel-set label
extern const char kVqProduct[];  // "Vistrel": product name in the diagnostics log
extern const char kVqVersion[];  // "1.3.3": full version text of every diagnostics line

// The host suites are the toolkit's record (narv_ofx.h): gHost, gEffect,
// gProp, gParam and gThread (may be none: CPU work then runs serially).

#endif
