// NARV Handheld, OpenFX front: the plug-in record, the two exported entry
// functions, describe, the parameter set, preset writing and the render
// action (host-queue Metal or the CPU resampler).
#ifndef HH_OFX_H
#define HH_OFX_H

#include "ofx/ofx_api.h"

extern OfxHost *gHost;
extern const OfxImageEffectSuiteV1 *gEffect;
extern const OfxPropertySuiteV1 *gProp;
extern const OfxParameterSuiteV1 *gParam;

// One row of the parameter table.  Types: 0 double, 1 whole-number double,
// 2 choice, 3 boolean.
struct ParamSpec {
    const char *name;
    const char *label;
    const char *hint;
    const char *group;
    int type;
    double def, min, max, dmin, dmax;
    const char *const *opts;
    int nopts;
};

extern const ParamSpec kParams[];
extern const int kParamCount;

#endif
