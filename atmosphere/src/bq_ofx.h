// NARV Atmos, OpenFX front: the plug-in record, the two exported entry
// functions, describe, the parameter set, preset writing and the render
// action (host-queue Metal or the CPU road).
#ifndef BQ_OFX_H
#define BQ_OFX_H

#include "bq_core.h"
#include "ofx/ofx_api.h"

// One row of the parameter table.  Types: 0 double, 1 choice, 2 boolean,
// 3 integer, 4 RGB colour, 5 2D point.
struct ParamSpec {
    const char *name;
    const char *label;
    const char *hint;
    const char *group;
    int type;
    double def, min, max, dmin, dmax;
    const char *const *opts;
    int nopts;
    double def3[3];
};

extern const ParamSpec kParams[];
extern const int kParamCount;

#endif
