// NARV Vistrel, OpenFX front: the plug-in's identity and the host suites it
// fetched at Load.  The suite pointers are written only during Load, before
// any other action, and only read afterwards.
#ifndef VQ_OFX_H
#define VQ_OFX_H

#include "ofx/ofx_api.h"

extern const char kVqLabel[];    // "NARV Vistrel": effect label and kernel-set label
extern const char kVqProduct[];  // "Vistrel": product name in the diagnostics log
extern const char kVqVersion[];  // "1.3.3": full version text of every diagnostics line

extern OfxHost *gHost;
extern const OfxImageEffectSuiteV1 *gEffect;
extern const OfxPropertySuiteV1 *gProp;
extern const OfxParameterSuiteV1 *gParam;
extern const OfxMultiThreadSuiteV1 *gThread;  // may be none: CPU work then runs serially

#endif
