// NARV Atmos, OpenFX front: the plug-in record, the two exported entry
// functions, describe, the parameter set, preset writing and the render
// action (host-queue Metal or the CPU road).
#ifndef BQ_OFX_H
#define BQ_OFX_H

#include "bq_core.h"
#include "narv_ofx.h"

// The parameter rows use the front toolkit's row type.  Types: 0 double,
// 1 choice, 2 boolean, 3 integer, 4 RGB colour (def3), 5 2D point (def3).
extern const NfxParam kParams[];
extern const int kParamCount;

#endif
