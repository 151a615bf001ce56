// NARV Glitch, OpenFX front: plug-in record, action dispatch, describe
// actions, parameter reading and looks, and the render action with its
// frame gathering and road choice.
#include "gl_core.h"
#include "gl_gpu.h"
#include "nr.h"
#include "ofx/ofx_api.h"
#include "narv_ofx_entry.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <new>

namespace {

OfxHost *gHost = nullptr;
const OfxImageEffectSuiteV1 *gEffect = nullptr;
const OfxPropertySuiteV1 *gProp = nullptr;
const OfxParameterSuiteV1 *gParam = nullptr;

const char kDescription[] =
    "NARV Glitch 1.2 (Metal GPU): RGB split, slice tears, displaced blocks, pixel sort, datamosh "
    "smear, macroblock corruption, scanline jitter, digital noise, bit crush, posterize, "
    "freeze/stutter and mirror slices, driven by Intensity, a BPM beat grid or seeded random "
    "bursts, plus the Burn Transition: a procedural film burn-through (Melt, Flash Burn, "
    "Celluloid Hole, Digital Burn) for cuts. Deterministic per frame. Free.";

struct ImageView {
    float *data;
    int x1, y1, x2, y2;
    long stride;  // floats
    int comps;
};

void set_host(OfxHost *host)
{
    gHost = host;
}

OfxStatus on_load()
{
    gEffect = nullptr;
    gProp = nullptr;
    gParam = nullptr;
    if (!gHost || !gHost->fetchSuite)
        return kOfxStatErrMissingHostFeature;
    gEffect = static_cast<const OfxImageEffectSuiteV1 *>(
        gHost->fetchSuite(gHost->host, kOfxImageEffectSuite, 1));
    gProp = static_cast<const OfxPropertySuiteV1 *>(
        gHost->fetchSuite(gHost->host, kOfxPropertySuite, 1));
    gParam = static_cast<const OfxParameterSuiteV1 *>(
        gHost->fetchSuite(gHost->host, kOfxParameterSuite, 1));
    if (!gEffect || !gProp || !gParam)
        return kOfxStatErrMissingHostFeature;
    return kOfxStatOK;
}

OfxStatus on_describe(OfxImageEffectHandle effect)
{
    OfxPropertySetHandle p = nullptr;
    if (gEffect->getPropertySet(effect, &p) != kOfxStatOK || !p)
        return kOfxStatFailed;
    gProp->propSetString(p, kOfxPropLabel, 0, "NARV Glitch");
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
    if (nr_mtl_available())
        gProp->propSetString(p, kOfxImageEffectPropMetalRenderSupported, 0, "true");
    return kOfxStatOK;
}

void define_clip(OfxImageEffectHandle effect, const char *name, int optional, int output)
{
    OfxPropertySetHandle p = nullptr;
    if (gEffect->clipDefine(effect, name, &p) != kOfxStatOK || !p)
        return;
    gProp->propSetString(p, kOfxImageEffectPropSupportedComponents, 0, kOfxImageComponentRGBA);
    gProp->propSetString(p, kOfxImageEffectPropSupportedComponents, 1, kOfxImageComponentRGB);
    gProp->propSetInt(p, kOfxImageEffectPropSupportsTiles, 0, 0);
    if (!output) {
        gProp->propSetInt(p, kOfxImageClipPropIsMask, 0, 0);
        if (optional)
            gProp->propSetInt(p, kOfxImageClipPropOptional, 0, 1);
        else
            gProp->propSetInt(p, kOfxImageEffectPropTemporalClipAccess, 0, 1);
    }
}

void define_params(OfxImageEffectHandle effect)
{
    OfxParamSetHandle ps = nullptr;
    if (gEffect->getParamSet(effect, &ps) != kOfxStatOK || !ps)
        return;
    for (int i = 0; i < kGroupCount; ++i) {
        OfxPropertySetHandle p = nullptr;
        if (gParam->paramDefine(ps, kOfxParamTypeGroup, kGroups[i].name, &p) != kOfxStatOK || !p)
            continue;
        gProp->propSetString(p, kOfxPropLabel, 0, kGroups[i].label);
        gProp->propSetInt(p, kOfxParamPropGroupOpen, 0, kGroups[i].open);
    }
    for (int i = 0; i < kParamCount; ++i) {
        const ParamSpec &r = kParams[i];
        OfxPropertySetHandle p = nullptr;
        const char *type = r.type == GL_PT_INT      ? kOfxParamTypeInteger
                           : r.type == GL_PT_CHOICE ? kOfxParamTypeChoice
                           : r.type == GL_PT_STRING ? kOfxParamTypeString
                                                    : kOfxParamTypeDouble;
        if (gParam->paramDefine(ps, type, r.name, &p) != kOfxStatOK || !p)
            continue;
        if (r.type == GL_PT_INT) {
            gProp->propSetInt(p, kOfxParamPropDefault, 0, (int)r.def);
            gProp->propSetInt(p, kOfxParamPropMin, 0, (int)r.min);
            gProp->propSetInt(p, kOfxParamPropMax, 0, (int)r.max);
            gProp->propSetInt(p, kOfxParamPropDisplayMin, 0, (int)r.dmin);
            gProp->propSetInt(p, kOfxParamPropDisplayMax, 0, (int)r.dmax);
            gProp->propSetInt(p, kOfxParamPropAnimates, 0, 0);
        } else if (r.type == GL_PT_CHOICE) {
            for (int k = 0; k < r.optionCount; ++k)
                gProp->propSetString(p, kOfxParamPropChoiceOption, k, r.options[k]);
            gProp->propSetInt(p, kOfxParamPropDefault, 0, (int)r.def);
            gProp->propSetInt(p, kOfxParamPropAnimates, 0, 0);
        } else if (r.type == GL_PT_STRING) {
            gProp->propSetString(p, kOfxParamPropDefault, 0, kDefaultSteps);
            gProp->propSetString(p, kOfxParamPropStringMode, 0, kOfxParamStringIsSingleLine);
            gProp->propSetInt(p, kOfxParamPropAnimates, 0, 0);
        } else {
            gProp->propSetString(p, kOfxParamPropDoubleType, 0, kOfxParamDoubleTypePlain);
            gProp->propSetDouble(p, kOfxParamPropDefault, 0, r.def);
            gProp->propSetDouble(p, kOfxParamPropMin, 0, r.min);
            gProp->propSetDouble(p, kOfxParamPropMax, 0, r.max);
            gProp->propSetDouble(p, kOfxParamPropDisplayMin, 0, r.dmin);
            gProp->propSetDouble(p, kOfxParamPropDisplayMax, 0, r.dmax);
            gProp->propSetDouble(p, kOfxParamPropIncrement, 0, 0.01);
            gProp->propSetInt(p, kOfxParamPropDigits, 0, 3);
            gProp->propSetInt(p, kOfxParamPropAnimates, 0, 1);
        }
        gProp->propSetString(p, kOfxPropLabel, 0, r.label);
        gProp->propSetString(p, kOfxParamPropScriptName, 0, r.name);
        gProp->propSetString(p, kOfxParamPropHint, 0, r.hint);
        gProp->propSetString(p, kOfxParamPropParent, 0, r.parent);
    }
}

bool is_general(OfxPropertySetHandle props)
{
    char *ctx = nullptr;
    return props && gProp->propGetString(props, kOfxImageEffectPropContext, 0, &ctx) == kOfxStatOK &&
           ctx && strcmp(ctx, kOfxImageEffectContextGeneral) == 0;
}

OfxStatus on_describe_in_context(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs)
{
    define_clip(effect, kOfxImageEffectSimpleSourceClipName, 0, 0);
    define_clip(effect, kOfxImageEffectOutputClipName, 0, 1);
    if (is_general(inArgs))
        define_clip(effect, "Next", 1, 0);
    define_params(effect);
    return kOfxStatOK;
}

bool has_next_clip(OfxImageEffectHandle effect)
{
    OfxPropertySetHandle p = nullptr;
    if (gEffect->getPropertySet(effect, &p) != kOfxStatOK)
        return false;
    return is_general(p);
}

int geti(OfxParamSetHandle ps, const char *name, int def, double t)
{
    OfxParamHandle h = nullptr;
    int v = def;
    if (!ps || gParam->paramGetHandle(ps, name, &h, nullptr) != kOfxStatOK || !h)
        return def;
    if (gParam->paramGetValueAtTime(h, t, &v) != kOfxStatOK)
        return def;
    return v;
}

void read_params(OfxImageEffectHandle effect, GlSettings *s, double t)
{
    gl_defaults(s);
    OfxParamSetHandle ps = nullptr;
    if (gEffect->getParamSet(effect, &ps) != kOfxStatOK || !ps)
        return;
    for (int i = 0; i < kParamCount; ++i) {
        if (kFields[i].offset < 0)
            continue;
        OfxParamHandle h = nullptr;
        if (gParam->paramGetHandle(ps, kParams[i].name, &h, nullptr) != kOfxStatOK || !h)
            continue;
        if (kParams[i].type == GL_PT_DOUBLE) {
            double v = 0;
            if (gParam->paramGetValueAtTime(h, t, &v) == kOfxStatOK)
                gl_field_set(s, i, v);
        } else {
            int v = 0;
            if (gParam->paramGetValueAtTime(h, t, &v) == kOfxStatOK)
                gl_field_set(s, i, v);
        }
    }
    OfxParamHandle h = nullptr;
    if (gParam->paramGetHandle(ps, "customPattern", &h, nullptr) == kOfxStatOK && h) {
        char *str = nullptr;
        if (gParam->paramGetValueAtTime(h, t, &str) == kOfxStatOK && str) {
            strncpy(s->customPattern, str, sizeof s->customPattern - 1);
            s->customPattern[sizeof s->customPattern - 1] = 0;
        }
    }
    s->rangeStart = 0;
    s->rangeEnd = -1;
    if (s->burnMode != 0) {
        OfxImageClipHandle clip = nullptr;
        OfxPropertySetHandle cp = nullptr;
        double r[2];
        if (gEffect->clipGetHandle(effect, kOfxImageEffectSimpleSourceClipName, &clip, &cp) ==
                kOfxStatOK && cp &&
            gProp->propGetDoubleN(cp, kOfxImageEffectPropFrameRange, 2, r) == kOfxStatOK &&
            r[0] > -1e12 && r[1] < 1e12 && r[0] < r[1]) {
            s->rangeStart = r[0];
            s->rangeEnd = r[1];
        }
    }
}

OfxStatus instance_changed(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs)
{
    if (!inArgs)
        return kOfxStatReplyDefault;
    char *type = nullptr, *name = nullptr, *reason = nullptr;
    gProp->propGetString(inArgs, kOfxPropType, 0, &type);
    gProp->propGetString(inArgs, kOfxPropName, 0, &name);
    gProp->propGetString(inArgs, kOfxPropChangeReason, 0, &reason);
    if (!type || !name || strcmp(type, kOfxTypeParameter) != 0 || strcmp(name, "preset") != 0)
        return kOfxStatReplyDefault;
    if (reason && strcmp(reason, kOfxChangeUserEdited) != 0)
        return kOfxStatOK;
    double t = 0;
    gProp->propGetDouble(inArgs, kOfxPropTime, 0, &t);
    OfxParamSetHandle ps = nullptr;
    OfxParamHandle ph = nullptr;
    if (gEffect->getParamSet(effect, &ps) != kOfxStatOK || !ps ||
        gParam->paramGetHandle(ps, "preset", &ph, nullptr) != kOfxStatOK || !ph)
        return kOfxStatOK;
    int n = 0;
    if (gParam->paramGetValueAtTime(ph, t, &n) != kOfxStatOK || n < 1 || n > 11)
        return kOfxStatOK;
    GlSettings look;
    gl_preset(n, &look);
    if (gParam->paramEditBegin)
        gParam->paramEditBegin(ps, "NARV Glitch preset");
    int total = kPresetWriteCount + ((n == 7 || n == 10) ? 1 : 0);
    for (int i = 0; i < total; ++i) {
        const char *pn = i < kPresetWriteCount ? kPresetWrites[i] : "intensity";
        int row = gl_param_index(pn);
        OfxParamHandle h = nullptr;
        if (row < 0 || gParam->paramGetHandle(ps, pn, &h, nullptr) != kOfxStatOK || !h)
            continue;
        double v = gl_field_get(&look, row);
        if (kParams[row].type == GL_PT_DOUBLE)
            gParam->paramSetValue(h, v);
        else
            gParam->paramSetValue(h, (int)v);
    }
    if (gParam->paramEditEnd)
        gParam->paramEditEnd(ps);
    return kOfxStatOK;
}

int image_view(OfxPropertySetHandle img, ImageView *v)
{
    memset(v, 0, sizeof *v);
    void *data = nullptr;
    int rb = 0, b[4] = {0, 0, 0, 0};
    char *depth = nullptr, *comps = nullptr;
    if (!img || gProp->propGetPointer(img, kOfxImagePropData, 0, &data) != kOfxStatOK || !data)
        return -1;
    if (gProp->propGetInt(img, kOfxImagePropRowBytes, 0, &rb) != kOfxStatOK ||
        gProp->propGetIntN(img, kOfxImagePropBounds, 4, b) != kOfxStatOK ||
        gProp->propGetString(img, kOfxImageEffectPropPixelDepth, 0, &depth) != kOfxStatOK ||
        gProp->propGetString(img, kOfxImageEffectPropComponents, 0, &comps) != kOfxStatOK)
        return -1;
    if (!depth || strcmp(depth, kOfxBitDepthFloat) != 0 || !comps)
        return -1;
    int c = strcmp(comps, kOfxImageComponentRGBA) == 0 ? 4
            : strcmp(comps, kOfxImageComponentRGB) == 0 ? 3 : 0;
    if (!c || b[0] >= b[2] || b[1] >= b[3] || rb == 0)
        return -1;
    v->data = static_cast<float *>(data);
    v->x1 = b[0];
    v->y1 = b[1];
    v->x2 = b[2];
    v->y2 = b[3];
    v->stride = rb / 4;
    v->comps = c;
    return 0;
}

int as_frame(const ImageView &v, GlFrame *f, float **copy)
{
    int w = v.x2 - v.x1, h = v.y2 - v.y1;
    *copy = nullptr;
    if (v.comps == 4) {
        f->top = v.data + (long)(h - 1) * v.stride;
        f->step = -v.stride;
        return 0;
    }
    float *buf = static_cast<float *>(malloc((size_t)w * h * 16));
    if (!buf)
        return -1;
    for (int j = 0; j < h; ++j) {
        const float *src = v.data + (long)(h - 1 - j) * v.stride;
        float *o = buf + (long)j * w * 4;
        for (int x = 0; x < w; ++x) {
            o[x * 4] = src[x * 3];
            o[x * 4 + 1] = src[x * 3 + 1];
            o[x * 4 + 2] = src[x * 3 + 2];
            o[x * 4 + 3] = 1.0f;
        }
    }
    f->top = buf;
    f->step = 4L * w;
    *copy = buf;
    return 0;
}

double frame_rate(OfxImageEffectHandle effect, OfxPropertySetHandle srcProps)
{
    OfxPropertySetHandle p = nullptr;
    double fps = 0;
    if (gEffect->getPropertySet(effect, &p) == kOfxStatOK && p &&
        gProp->propGetDouble(p, kOfxImageEffectPropFrameRate, 0, &fps) == kOfxStatOK && fps > 0)
        return fps;
    fps = 0;
    if (srcProps && gProp->propGetDouble(srcProps, kOfxImageEffectPropFrameRate, 0, &fps) ==
                        kOfxStatOK && fps > 0)
        return fps;
    return 24;
}

double source_fps(OfxImageEffectHandle effect)
{
    OfxImageClipHandle clip = nullptr;
    OfxPropertySetHandle cp = nullptr;
    if (gEffect->clipGetHandle(effect, kOfxImageEffectSimpleSourceClipName, &clip, &cp) !=
        kOfxStatOK)
        cp = nullptr;
    return frame_rate(effect, cp);
}

OfxStatus get_roi(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                  OfxPropertySetHandle outArgs)
{
    double t = 0;
    gProp->propGetDouble(inArgs, kOfxPropTime, 0, &t);
    OfxImageClipHandle clip = nullptr;
    OfxRectD r;
    if (gEffect->clipGetHandle(effect, kOfxImageEffectSimpleSourceClipName, &clip, nullptr) !=
            kOfxStatOK || !clip ||
        gEffect->clipGetRegionOfDefinition(clip, t, &r) != kOfxStatOK)
        return kOfxStatReplyDefault;
    double v[4] = {r.x1, r.y1, r.x2, r.y2};
    gProp->propSetDoubleN(outArgs, "OfxImageClipPropRoI_Source", 4, v);
    if (has_next_clip(effect))
        gProp->propSetDoubleN(outArgs, "OfxImageClipPropRoI_Next", 4, v);
    return kOfxStatOK;
}

OfxStatus get_frames_needed(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                            OfxPropertySetHandle outArgs)
{
    double t = 0;
    gProp->propGetDouble(inArgs, kOfxPropTime, 0, &t);
    GlSettings s;
    read_params(effect, &s, t);
    int n = gl_frames_needed(&s);
    double r[2] = {t - n, t};
    gProp->propSetDoubleN(outArgs, "OfxImageClipPropFrameRange_Source", 2, r);
    return kOfxStatOK;
}

OfxStatus is_identity(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                      OfxPropertySetHandle outArgs)
{
    double t = 0;
    gProp->propGetDouble(inArgs, kOfxPropTime, 0, &t);
    GlSettings s;
    read_params(effect, &s, t);
    if (s.view == 1)
        return kOfxStatReplyDefault;
    double fps = source_fps(effect);
    double level = gl_envelope(&s, nullptr, t, fps) * s.intensity;
    if (s.burnMode == 1 || s.burnMode == 2) {
        double p = gl_burn_pos(&s, t, fps);
        bool in;
        if (s.burnDirection == 1)
            in = p > 0;
        else if (s.burnDirection == 2)
            in = p < 1;
        else
            in = p > 0 && p < 1;
        if (in)
            return kOfxStatReplyDefault;
    }
    if (level <= 1e-4 || s.mix <= 0) {
        gProp->propSetString(outArgs, kOfxPropName, 0, kOfxImageEffectSimpleSourceClipName);
        return kOfxStatOK;
    }
    return kOfxStatReplyDefault;
}

bool same_bounds(const ImageView &a, const ImageView &b)
{
    return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
}

struct Slot {
    OfxPropertySetHandle img;
    ImageView view;
    GlFrame frame;
    float *copy;
};

OfxStatus render(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs)
{
    double t0 = nr_now_ms();
    double t = 0;
    int win[4] = {0, 0, 0, 0};
    gProp->propGetDouble(inArgs, kOfxPropTime, 0, &t);
    gProp->propGetIntN(inArgs, kOfxImageEffectPropRenderWindow, 4, win);
    OfxImageClipHandle srcClip = nullptr, outClip = nullptr;
    OfxPropertySetHandle srcProps = nullptr;
    if (gEffect->clipGetHandle(effect, kOfxImageEffectSimpleSourceClipName, &srcClip, &srcProps) !=
            kOfxStatOK || !srcClip ||
        gEffect->clipGetHandle(effect, kOfxImageEffectOutputClipName, &outClip, nullptr) !=
            kOfxStatOK || !outClip)
        return kOfxStatFailed;
    OfxPropertySetHandle outImg = nullptr, srcImg = nullptr;
    if (gEffect->clipGetImage(outClip, t, nullptr, &outImg) != kOfxStatOK || !outImg)
        return kOfxStatFailed;
    if (gEffect->clipGetImage(srcClip, t, nullptr, &srcImg) != kOfxStatOK || !srcImg) {
        gEffect->clipReleaseImage(outImg);
        return kOfxStatFailed;
    }
    char note[300];
    memset(note, 0, sizeof note);
    const char *path = "cpu";
    OfxStatus status = kOfxStatOK;
    Slot slots[17];
    memset(slots, 0, sizeof slots);
    int count = 1;
    slots[0].img = srcImg;
    OfxPropertySetHandle nextImg = nullptr;
    ImageView nextView;
    memset(&nextView, 0, sizeof nextView);
    GlFrame nextFrame = {nullptr, 0};
    float *nextCopy = nullptr;
    float *temp = nullptr;
    int w = 0, h = 0;
    ImageView ov;
    if (image_view(srcImg, &slots[0].view) != 0 || image_view(outImg, &ov) != 0) {
        status = kOfxStatErrUnsupported;
    } else {
        const ImageView &sv = slots[0].view;
        w = sv.x2 - sv.x1;
        h = sv.y2 - sv.y1;
        GlSettings s;
        read_params(effect, &s, t);
        OfxParamSetHandle ps = nullptr;
        gEffect->getParamSet(effect, &ps);
        int cpuOnly = geti(ps, "processing", 0, t) == 1;
        double fps = frame_rate(effect, srcProps);
        int n = gl_frames_needed(&s);
        double range[2] = {-1e18, 0};
        if (!srcProps ||
            gProp->propGetDoubleN(srcProps, kOfxImageEffectPropFrameRange, 2, range) != kOfxStatOK)
            range[0] = -1e18;
        if (n > 0 && gl_envelope(&s, nullptr, t, fps) * s.intensity > 1e-4) {
            for (int k = 1; k <= n; ++k) {
                if (t - k < range[0] - 1e-6)
                    break;
                OfxPropertySetHandle im = nullptr;
                if (gEffect->clipGetImage(srcClip, t - k, nullptr, &im) != kOfxStatOK || !im)
                    break;
                ImageView v;
                if (image_view(im, &v) != 0 || !same_bounds(v, sv)) {
                    gEffect->clipReleaseImage(im);
                    break;
                }
                slots[k].img = im;
                slots[k].view = v;
                count = k + 1;
            }
        }
        if (s.burnMode != 0 && has_next_clip(effect)) {
            OfxImageClipHandle nc = nullptr;
            OfxPropertySetHandle np = nullptr;
            int connected = 0;
            if (gEffect->clipGetHandle(effect, "Next", &nc, nullptr) == kOfxStatOK && nc &&
                gEffect->clipGetPropertySet(nc, &np) == kOfxStatOK && np &&
                gProp->propGetInt(np, kOfxImageClipPropConnected, 0, &connected) == kOfxStatOK &&
                connected) {
                if (gEffect->clipGetImage(nc, t, nullptr, &nextImg) != kOfxStatOK)
                    nextImg = nullptr;
                if (nextImg && (image_view(nextImg, &nextView) != 0 ||
                                nextView.x2 - nextView.x1 != w || nextView.y2 - nextView.y1 != h)) {
                    gEffect->clipReleaseImage(nextImg);
                    nextImg = nullptr;
                }
            }
        }
        int metal = 0;
        gProp->propGetInt(inArgs, kOfxImageEffectPropMetalEnabled, 0, &metal);
        if (metal) {
            void *queue = nullptr;
            gProp->propGetPointer(inArgs, kOfxImageEffectPropMetalCommandQueue, 0, &queue);
            if (!same_bounds(ov, sv) || ov.stride < 1 || sv.stride < 1 || !queue) {
                status = kOfxStatErrUnsupported;
                path = "metal-unsupported";
            } else {
                GlImage imgs[17];
                int cnt = 0;
                for (int k = 0; k < count; ++k) {
                    const ImageView &v = slots[k].view;
                    if (v.stride < 1)
                        break;
                    imgs[k].buf = v.data;
                    imgs[k].top = (long)(h - 1) * v.stride;
                    imgs[k].stride = -v.stride;
                    imgs[k].comps = v.comps;
                    cnt = k + 1;
                }
                GlImage oi = {ov.data, (long)(h - 1) * ov.stride, -ov.stride, ov.comps};
                GlImage ni;
                bool hasNext = nextImg && nextView.stride > 0;
                if (hasNext) {
                    ni.buf = nextView.data;
                    ni.top = (long)(h - 1) * nextView.stride;
                    ni.stride = -nextView.stride;
                    ni.comps = nextView.comps;
                }
                int r = gl_metal_render_host(queue, &s, imgs, cnt, w, h, t, fps, &oi,
                                             hasNext ? &ni : nullptr, cpuOnly, note, 300);
                if (r == 0) {
                    path = "metal-host";
                } else if (r == 1) {
                    path = cpuOnly ? "cpu-on-host-queue (CPU only)" : "cpu-on-host-queue";
                } else {
                    path = "failed";
                    status = kOfxStatFailed;
                }
            }
        } else {
            bool hasNext = false;
            if (nextImg && as_frame(nextView, &nextFrame, &nextCopy) == 0)
                hasNext = true;
            GlFrame frames[17];
            memset(frames, 0, sizeof frames);
            int cnt = 0;
            for (int k = 0; k < count; ++k) {
                if (as_frame(slots[k].view, &slots[k].frame, &slots[k].copy) != 0)
                    break;
                frames[k] = slots[k].frame;
                cnt = k + 1;
            }
            float *dst = nullptr;
            long dstStep = 0;
            if (cnt == 0) {
                status = kOfxStatErrMemory;
            } else if (same_bounds(ov, sv) && ov.comps == 4) {
                dst = ov.data + (long)(h - 1) * ov.stride;
                dstStep = -ov.stride;
            } else {
                temp = static_cast<float *>(malloc((size_t)w * h * 16));
                if (!temp)
                    status = kOfxStatErrMemory;
                dst = temp;
                dstStep = 4L * w;
            }
            if (status == kOfxStatOK) {
                int r;
                if (cpuOnly) {
                    path = "cpu (CPU only)";
                    r = gl_render_ex(&s, frames, cnt, hasNext ? &nextFrame : nullptr, w, h, t,
                                     fps, dst, dstStep);
                } else if (gl_metal_render_cpu(&s, frames, cnt, hasNext ? &nextFrame : nullptr,
                                               w, h, t, fps, dst, dstStep, note, 300) == 0) {
                    path = "metal-own-device";
                    r = 0;
                } else {
                    path = "cpu";
                    r = gl_render_ex(&s, frames, cnt, hasNext ? &nextFrame : nullptr, w, h, t,
                                     fps, dst, dstStep);
                }
                if (r != 0)
                    status = kOfxStatErrMemory;
            }
            if (status == kOfxStatOK && temp) {
                int oc = ov.comps;
                for (int y = win[1]; y < win[3]; ++y) {
                    if (y < ov.y1 || y >= ov.y2)
                        continue;
                    for (int x = win[0]; x < win[2]; ++x) {
                        if (x < ov.x1 || x >= ov.x2)
                            continue;
                        float *o = ov.data + (long)(y - ov.y1) * ov.stride + (long)(x - ov.x1) * oc;
                        if (x >= sv.x1 && x < sv.x2 && y >= sv.y1 && y < sv.y2) {
                            const float *q = temp + ((long)(sv.y2 - 1 - y) * w + (x - sv.x1)) * 4;
                            for (int k = 0; k < oc; ++k)
                                o[k] = q[k];
                        } else {
                            for (int k = 0; k < oc; ++k)
                                o[k] = 0;
                        }
                    }
                }
            }
        }
    }
    free(temp);
    free(nextCopy);
    for (int k = 0; k < 17; ++k)
        free(slots[k].copy);
    if (nextImg)
        gEffect->clipReleaseImage(nextImg);
    for (int k = 0; k < 17; ++k)
        if (slots[k].img)
            gEffect->clipReleaseImage(slots[k].img);
    gEffect->clipReleaseImage(outImg);
    const char *n = (status != kOfxStatOK && note[0] == 0) ? "render failed" : note;
    nr_diag_render("Glitch", "1.2.3", path, w, h, n, nr_now_ms() - t0, nr_mtl_gpu_ms());
    return status;
}

OfxStatus dispatch(const char *action, const void *handle, OfxPropertySetHandle inArgs,
                   OfxPropertySetHandle outArgs)
{
    OfxImageEffectHandle effect = static_cast<OfxImageEffectHandle>(const_cast<void *>(handle));
    if (strcmp(action, kOfxActionLoad) == 0)
        return on_load();
    if (strcmp(action, kOfxActionUnload) == 0)
        return kOfxStatOK;
    if (!gEffect || !gProp || !gParam)
        return kOfxStatReplyDefault;
    if (strcmp(action, kOfxActionDescribe) == 0)
        return on_describe(effect);
    if (strcmp(action, kOfxImageEffectActionDescribeInContext) == 0)
        return on_describe_in_context(effect, inArgs);
    if (strcmp(action, kOfxActionCreateInstance) == 0 ||
        strcmp(action, kOfxActionDestroyInstance) == 0)
        return kOfxStatOK;
    if (strcmp(action, kOfxImageEffectActionRender) == 0)
        return render(effect, inArgs);
    if (strcmp(action, kOfxImageEffectActionGetRegionsOfInterest) == 0)
        return get_roi(effect, inArgs, outArgs);
    if (strcmp(action, kOfxImageEffectActionGetFramesNeeded) == 0)
        return get_frames_needed(effect, inArgs, outArgs);
    if (strcmp(action, kOfxImageEffectActionIsIdentity) == 0)
        return is_identity(effect, inArgs, outArgs);
    if (strcmp(action, kOfxActionInstanceChanged) == 0)
        return instance_changed(effect, inArgs);
    return kOfxStatReplyDefault;
}

OfxStatus main_entry(const char *action, const void *handle, OfxPropertySetHandle inArgs,
                     OfxPropertySetHandle outArgs)
{
    return narv_guarded_entry(dispatch, action, handle, inArgs, outArgs);
}

OfxPlugin kPlugin = {
    kOfxImageEffectPluginApi, 1, "com.narv.Glitch", 1, 2, set_host, main_entry,
};

}  // namespace

NARV_OFX_EXPORTS(kPlugin)
