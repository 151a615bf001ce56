// NARV Vistrel, OpenFX front: the plug-in record, the two exported functions,
// the action dispatch and the Load, Unload, Describe, CreateInstance and
// DestroyInstance actions.
//
// The front handles the other actions as their parts are built; until then
// they answer "reply default" (14): describe-in-context (the clips and the
// parameter set), the regions-of-interest, frames-needed and identity
// actions, instance changed, and render.
#include "vq_ofx.h"
#include "narv_ofx_entry.h"

#include "nr.h"

#include <stdlib.h>
#include <string.h>

#include <new>

const char kVqLabel[] = "NARV Vistrel";
const char kVqProduct[] = "Vistrel";
const char kVqVersion[] = "1.3.3";

OfxHost *gHost = nullptr;
const OfxImageEffectSuiteV1 *gEffect = nullptr;
const OfxPropertySuiteV1 *gProp = nullptr;
const OfxParameterSuiteV1 *gParam = nullptr;
const OfxMultiThreadSuiteV1 *gThread = nullptr;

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

void set_host(OfxHost *host)
{
    gHost = host;
}

const void *fetch(const char *name)
{
    if (!gHost || !gHost->fetchSuite)
        return nullptr;
    return gHost->fetchSuite(gHost->host, name, 1);
}

OfxStatus on_load()
{
    gEffect = nullptr;
    gProp = nullptr;
    gParam = nullptr;
    gThread = nullptr;
    if (!gHost)
        return kOfxStatErrMissingHostFeature;
    gEffect = static_cast<const OfxImageEffectSuiteV1 *>(fetch(kOfxImageEffectSuite));
    gProp = static_cast<const OfxPropertySuiteV1 *>(fetch(kOfxPropertySuite));
    gParam = static_cast<const OfxParameterSuiteV1 *>(fetch(kOfxParameterSuite));
    gThread = static_cast<const OfxMultiThreadSuiteV1 *>(fetch(kOfxMultiThreadSuite));
    if (!gEffect || !gProp || !gParam)
        return kOfxStatErrMissingHostFeature;
    // A suite without the functions the front calls is as good as missing.
    if (!gEffect->getPropertySet || !gProp->propSetString || !gProp->propSetInt ||
        !gProp->propGetPointer || !gProp->propSetPointer)
        return kOfxStatErrMissingHostFeature;
    // The viewer overlay receives the host, the three suites and the settings
    // callback here once it is built.
    return kOfxStatOK;
}

OfxStatus on_describe(OfxImageEffectHandle effect)
{
    OfxPropertySetHandle p = nullptr;
    if (gEffect->getPropertySet(effect, &p) != kOfxStatOK || !p)
        return kOfxStatFailed;
    gProp->propSetString(p, kOfxPropLabel, 0, kVqLabel);
    gProp->propSetString(p, kOfxImageEffectPluginPropGrouping, 0, "NARV Orvanta");
    gProp->propSetString(p, kOfxPropPluginDescription, 0, kDescription);
    gProp->propSetString(p, kOfxImageEffectPropSupportedContexts, 0, kOfxImageEffectContextFilter);
    gProp->propSetString(p, kOfxImageEffectPropSupportedContexts, 1,
                         kOfxImageEffectContextGeneral);
    gProp->propSetString(p, kOfxImageEffectPropSupportedPixelDepths, 0, kOfxBitDepthFloat);
    gProp->propSetInt(p, kOfxImageEffectPropSupportsTiles, 0, 0);
    gProp->propSetInt(p, kOfxImageEffectPropSupportsMultiResolution, 0, 1);
    gProp->propSetInt(p, kOfxImageEffectPropTemporalClipAccess, 0, 1);
    gProp->propSetInt(p, kOfxImageEffectPluginPropSingleInstance, 0, 0);
    gProp->propSetInt(p, kOfxImageEffectPluginPropHostFrameThreading, 0, 0);
    gProp->propSetString(p, kOfxImageEffectPluginRenderThreadSafety, 0,
                         kOfxImageEffectRenderFullySafe);
    // Metal is offered only where a Metal device can be created.
    if (nr_mtl_available())
        gProp->propSetString(p, kOfxImageEffectPropMetalRenderSupported, 0, "true");
    // The overlay entry is registered here for both interact versions once
    // the viewer overlay is built.
    return kOfxStatOK;
}

OfxStatus on_create_instance(OfxImageEffectHandle effect)
{
    VQInstanceData *data = static_cast<VQInstanceData *>(calloc(1, sizeof(VQInstanceData)));
    if (!data)
        return kOfxStatOK;  // the overlay then draws but ignores the pen
    OfxPropertySetHandle p = nullptr;
    if (gEffect->getPropertySet(effect, &p) != kOfxStatOK || !p ||
        gProp->propSetPointer(p, kOfxPropInstanceData, 0, data) != kOfxStatOK) {
        free(data);
        return kOfxStatOK;
    }
    return kOfxStatOK;
}

OfxStatus on_destroy_instance(OfxImageEffectHandle effect)
{
    OfxPropertySetHandle p = nullptr;
    void *data = nullptr;
    if (gEffect->getPropertySet(effect, &p) != kOfxStatOK || !p ||
        gProp->propGetPointer(p, kOfxPropInstanceData, 0, &data) != kOfxStatOK || !data)
        return kOfxStatOK;
    gProp->propSetPointer(p, kOfxPropInstanceData, 0, nullptr);
    free(data);
    return kOfxStatOK;
}

OfxStatus dispatch(const char *action, const void *handle, OfxPropertySetHandle inArgs,
                   OfxPropertySetHandle outArgs)
{
    (void)inArgs;
    (void)outArgs;
    OfxImageEffectHandle effect =
        static_cast<OfxImageEffectHandle>(const_cast<void *>(handle));
    if (strcmp(action, kOfxActionLoad) == 0)
        return on_load();
    if (strcmp(action, kOfxActionUnload) == 0)
        return kOfxStatOK;
    // Every other action needs the suites of a successful Load.
    if (!gEffect || !gProp || !gParam)
        return kOfxStatReplyDefault;
    if (strcmp(action, kOfxActionDescribe) == 0)
        return on_describe(effect);
    if (strcmp(action, kOfxActionCreateInstance) == 0)
        return on_create_instance(effect);
    if (strcmp(action, kOfxActionDestroyInstance) == 0)
        return on_destroy_instance(effect);
    return kOfxStatReplyDefault;
}

OfxStatus main_entry(const char *action, const void *handle, OfxPropertySetHandle inArgs,
                     OfxPropertySetHandle outArgs)
{
    return narv_guarded_entry(dispatch, action, handle, inArgs, outArgs);
}

OfxPlugin kPlugin = {
    kOfxImageEffectPluginApi, 1, "com.narv.Vistrel", 1, 3, set_host, main_entry,
};

}  // namespace

NARV_OFX_EXPORTS(kPlugin)
