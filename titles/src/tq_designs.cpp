// The table of the thirty title designs.
#include "tq_core.h"

namespace {

// Leaves the context untouched, so a row holding it adds no text, rectangle or layer settings to
// the design.
void dz_pending(DesignContext *) {}

}  // namespace

// Row i pairs a draw function with entry i of kDesignColours, so a row's position is its design
// number. Row 12, for example, takes kDesignColours[12]. Moving a row without its colour entry
// would give a design the wrong colours, and the array bound of 30 has to agree with both.
const DesignRow kDesign[30] = {
    {dz_pending, &kDesignColours[0]},  {dz_pending, &kDesignColours[1]},
    {dz_pending, &kDesignColours[2]},  {dz_pending, &kDesignColours[3]},
    {dz_pending, &kDesignColours[4]},  {dz_pending, &kDesignColours[5]},
    {dz_pending, &kDesignColours[6]},  {dz_pending, &kDesignColours[7]},
    {dz_pending, &kDesignColours[8]},  {dz_pending, &kDesignColours[9]},
    {dz_pending, &kDesignColours[10]}, {dz_pending, &kDesignColours[11]},
    {dz_pending, &kDesignColours[12]}, {dz_pending, &kDesignColours[13]},
    {dz_pending, &kDesignColours[14]}, {dz_pending, &kDesignColours[15]},
    {dz_pending, &kDesignColours[16]}, {dz_pending, &kDesignColours[17]},
    {dz_pending, &kDesignColours[18]}, {dz_pending, &kDesignColours[19]},
    {dz_pending, &kDesignColours[20]}, {dz_pending, &kDesignColours[21]},
    {dz_pending, &kDesignColours[22]}, {dz_pending, &kDesignColours[23]},
    {dz_pending, &kDesignColours[24]}, {dz_pending, &kDesignColours[25]},
    {dz_pending, &kDesignColours[26]}, {dz_pending, &kDesignColours[27]},
    {dz_pending, &kDesignColours[28]}, {dz_pending, &kDesignColours[29]},
};
