// NARV Lens 5.1, OpenFX front: the plug-in record, the two exported entry
// functions, describe with the Source, Output and optional Depth clips, the
// seven groups and 69 parameters, the settings reader and the render action.
#ifndef OQ_OFX_H
#define OQ_OFX_H

#include "oq_core.h"
#include "narv_ofx.h"

// The parameter rows use the front toolkit's row type.  Types: 0 double,
// 1 choice, 2 boolean, 3 push button, 4 string.  Ranges are used only by
// doubles; for choices the default is the option index.
enum { OQ_GROUP_COUNT = 7, OQ_PARAM_COUNT = 69 };
extern const NfxGroup kGroups[OQ_GROUP_COUNT];
extern const NfxParam kParams[OQ_PARAM_COUNT];

#endif
