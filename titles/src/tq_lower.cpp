// Lower-third layouts: ten small designs that place a name, a role and a
// detail line with plates, bars and rules above the title-safe bottom.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "tq_core.h"

namespace {

void dl_pending(DesignContext *) {}

}  // namespace

const DesignRow kLowerD[10] = {
    {dl_pending, &kLowerColours[0]}, {dl_pending, &kLowerColours[1]},
    {dl_pending, &kLowerColours[2]}, {dl_pending, &kLowerColours[3]},
    {dl_pending, &kLowerColours[4]}, {dl_pending, &kLowerColours[5]},
    {dl_pending, &kLowerColours[6]}, {dl_pending, &kLowerColours[7]},
    {dl_pending, &kLowerColours[8]}, {dl_pending, &kLowerColours[9]},
};
