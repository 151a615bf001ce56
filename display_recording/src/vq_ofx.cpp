// NARV Vistrel, OpenFX front: the plug-in record, the two exported functions,
// the action dispatch and the Load, Unload, Describe, CreateInstance and
// DestroyInstance actions.
//
// The front handles the other actions as their parts are built; until then
// they answer "reply default" (14): describe-in-context (the clips and the
// parameter set), the regions-of-interest, frames-needed and identity
// actions, instance changed, and render.
#include "vq_ofx.h"

#include "nr.h"

#include <stdlib.h>
#include <string.h>

const char kVqLabel[] = "NARV Vistrel";
const char kVqProduct[] = "Vistrel";
const char kVqVersion[] = "1.3.3";

namespace {

const char kDescription[] =
    "NARV Vistrel 1.3 - NARV Orvanta (Metal GPU): recording formats (home / long-play / dubbed "
    "tape, S-band, broadcast dub, Hi-band 8, DV, early digicam, 2005 webcam, flip phone) with "
    "aspect / film gates, shown on a screen - 10 photoreal housings from our own renders around "
    "a live tube or panel (barrel, mask, glass), plus the classic procedural devices: terminals, "
    "LCD / OLED panels, phones, LED walls, plasma, projection, e-ink, vector and neon - and "
    "filmed by the Macro Camera. Free.";

// The instance's only private data is the viewer overlay's drag state
// (SQOverlayState: dragging flag, handle, grab offset and the camera solved at
// pen down), allocated zeroed at CreateInstance and freed at DestroyInstance.
// The overlay is not part of this build yet; this block takes its place, and
// the overlay's own record replaces it.
struct SQOverlayStatePlaceholder {
    int dragging;
    int handle;
    double grab[2];
    unsigned char cam[512];  // room for the solved camera
};
typedef SQOverlayStatePlaceholder VQInstanceData;

const NfxEffectDesc kDesc = {
    kVqLabel, "NARV Orvanta", kDescription,
    NFX_CTX_FILTER | NFX_CTX_GENERAL, 0,  // contexts, pixel depths (float)
    0, 1, 1, 0, 0,                      // tiles, multi-resolution, temporal, single, host threading
    nullptr, nr_mtl_available, nullptr,  // thread safety (full), Metal, overlay
    nullptr, 0,
};

OfxStatus on_load(OfxImageEffectHandle, OfxPropertySetHandle, OfxPropertySetHandle)
{
    // The viewer overlay receives the host, the three suites and the settings
    // callback here once it is built.
    return nfx_load(NFX_THREAD, &kDesc, nullptr);
}


OfxStatus on_create_instance(OfxImageEffectHandle effect, OfxPropertySetHandle,
                             OfxPropertySetHandle)
{
    VQInstanceData *data = static_cast<VQInstanceData *>(calloc(1, sizeof(VQInstanceData)));
    // Without data the overlay draws but ignores the pen.
    if (data && !nfx_set_instance_data(effect, data))
        free(data);
    return kOfxStatOK;
}

OfxStatus on_destroy_instance(OfxImageEffectHandle effect, OfxPropertySetHandle,
                              OfxPropertySetHandle)
{
    void *data = nfx_instance_data(effect);
    if (!data)
        return kOfxStatOK;
    nfx_set_instance_data(effect, nullptr);
    free(data);
    return kOfxStatOK;
}

// Describe and describe-in-context come from the toolkit (kDesc, kTable).
const NfxAction kActions[] = {
    {kOfxActionLoad, on_load},
    {kOfxActionCreateInstance, on_create_instance},
    {kOfxActionDestroyInstance, on_destroy_instance},
};

}  // namespace

NARV_OFX_PLUGIN(kPlugin, "com.narv.Vistrel", 1, 3, kActions)
