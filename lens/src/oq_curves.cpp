// Host build of the shared curve block: the same text the kernels compile.
#include "oq_curves.h"

#include "nr_prelude.h"

namespace oqk_text {
#include "oq_curves_k.h"
}

// The array has a fixed size, so a dropped label leaves a null pointer at the end instead of
// failing to compile.
const char *const kOqCurveNames[OQ_CURVE_COUNT] = {
    "Linear",           "Rec.709 / Gamma 2.4", "DaVinci Intermediate", "Sony S-Log3",
    "Sony S-Log2",      "ARRI LogC3 (EI 800)", "ARRI LogC4",           "RED Log3G10",
    "Canon Log 2",      "Canon Log 3",         "Panasonic V-Log",      "Blackmagic Film Gen 5",
    "Apple Log",        "Nikon N-Log",         "Fujifilm F-Log2",      "DJI D-Log",
};

float oqk_dec(float v, int curve)
{
    // The qualifier is needed: a bare oqk_dec here would name this wrapper and recurse without
    // end.
    return oqk_text::oqk_dec(v, curve);
}

float oqk_enc(float x, int curve)
{
    return oqk_text::oqk_enc(x, curve);
}

float oqk_luma(float r, float g, float b)
{
    // The namespace lets the included block's function share this exported name and signature
    // without a redefinition.
    return oqk_text::oqk_luma(r, g, b);
}
