// NARV Atmos, OpenFX front.
#include "bq_ofx.h"
#include "narv_ofx_entry.h"

#include <math.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "bq_gpu.h"
#include "nr.h"

namespace {

OfxHost *gHost = nullptr;
const OfxImageEffectSuiteV1 *gEffect = nullptr;
const OfxPropertySuiteV1 *gProp = nullptr;
const OfxParameterSuiteV1 *gParam = nullptr;

const char kProduct[] = "Atmos";
const char kVersion[] = "1.1.3";

const char kDescription[] =
    "NARV Atmos 1.1 (Metal GPU): atmosphere driven by depth - exponential haze/fog with height "
    "falloff, light pickup and scattering, volumetric light rays with depth occlusion, backlit "
    "dust, bloom through fog. Optional Depth input (white = near) or a built-in estimate. Free.";

struct GroupSpec {
    const char *name;
    const char *label;
    int open;
};

const GroupSpec kGroups[] = {
    {"grpMain", "ATMOSPHERE", 1}, {"grpDepth", "DEPTH", 0}, {"grpHaze", "HAZE / FOG", 1},
    {"grpRays", "LIGHT RAYS", 1}, {"grpDust", "DUST", 0},   {"grpBloom", "BLOOM", 0},
    {"grpSetup", "SETUP", 0},
};

const char *const kPresetOpts[] = {"Custom",        "Morning Mist", "City Smog",   "Night Haze",
                                   "Smoke Machine", "Forest Rays",  "Golden Dust", "Sea Fog",
                                   "Concert Haze",  "Clear Air"};
const char *const kDSrcOpts[] = {"Auto (Depth input, else Estimate)", "Depth input",
                                 "Estimate (no map)"};
const char *const kDChOpts[] = {"Luminance", "Red", "Green", "Blue", "Alpha"};
const char *const kRSrcOpts[] = {"Auto (brightest lights)", "Manual (Ray Center)"};
const char *const kCurveOpts[] = {
    "Linear",           "Rec.709 / Gamma 2.4", "DaVinci Intermediate", "Sony S-Log3",
    "Sony S-Log2",      "ARRI LogC3 (EI 800)", "ARRI LogC4",           "RED Log3G10",
    "Canon Log 2",      "Canon Log 3",         "Panasonic V-Log",      "Blackmagic Film Gen 5",
    "Apple Log",        "Nikon N-Log",         "Fujifilm F-Log2",      "DJI D-Log"};
const char *const kViewOpts[] = {"Result",       "Fog Mask",        "Ray Mask",
                                 "Depth (used)", "Atmosphere Only", "Split (Before | After)"};
const char *const kQualOpts[] = {"Draft (fast)", "Normal", "High"};
const char *const kProcOpts[] = {"Auto (Metal GPU)", "CPU only"};

#define OPTS(a) a, (int)(sizeof a / sizeof a[0])

}  // namespace

const ParamSpec kParams[] = {
    {"preset", "Preset",
     "Loads a complete atmosphere into the controls below (they stay editable). Custom = leave the controls as they are. Morning Mist: soft pale haze. City Smog: warm dirty air. Night Haze: city lights glowing in dark air. Smoke Machine: dense, textured, strong beams. Forest Rays: shafts through leaves with dust. Golden Dust: warm backlit particles. Sea Fog: thick low fog. Concert Haze: stage beams. Clear Air: a hint of aerial perspective.",
     "grpMain", 1, 0, 0, 0, 0, 0, OPTS(kPresetOpts), {0, 0, 0}},
    {"amount", "Amount",
     "Master amount of the whole atmosphere.",
     "grpMain", 0, 1, 0, 2, 0, 2, nullptr, 0, {0, 0, 0}},
    {"depthSource", "Depth Source",
     "Auto: the Depth input when connected (white = near), else an estimate from the picture (lower part near, sky far, low local contrast far).",
     "grpDepth", 1, 0, 0, 0, 0, 0, OPTS(kDSrcOpts), {0, 0, 0}},
    {"depthChannel", "Depth Channel",
     "Which channel of the Depth input holds depth.",
     "grpDepth", 1, 0, 0, 0, 0, 0, OPTS(kDChOpts), {0, 0, 0}},
    {"depthInvert", "Invert Depth",
     "Off: white = near (DaVinci Depth Map, Depth Anything). On: white = far.",
     "grpDepth", 2, 0, 0, 0, 0, 0, nullptr, 0, {0, 0, 0}},
    {"distCurve", "Distance Curve",
     "Shapes how fast the fog thickens with distance. Above 1: fog only in the far distance. Below 1: fog closer to the camera.",
     "grpDepth", 0, 1, 0.1, 5, 0.25, 3, nullptr, 0, {0, 0, 0}},
    {"horizon", "Horizon",
     "Height of the horizon line (-1 bottom, 1 top). Fog thins above it (Height Falloff) and the estimate puts the far distance there.",
     "grpDepth", 0, 0.1, -1, 1, -1, 1, nullptr, 0, {0, 0, 0}},
    {"estDetail", "Estimate Detail",
     "Estimate only: 0 = pure vertical gradient, 1 = more weight on the picture (low contrast = far).",
     "grpDepth", 0, 0.35, 0, 1, 0, 1, nullptr, 0, {0, 0, 0}},
    {"fogDensity", "Density",
     "Fog thickness. Transmission falls exponentially with distance: T = exp(-density x distance).",
     "grpHaze", 0, 0.6, 0, 6, 0, 2.5, nullptr, 0, {0, 0, 0}},
    {"fogStart", "Fog Start",
     "Distance (0 near, 1 far) where the fog begins.",
     "grpHaze", 0, 0.1, 0, 0.95, 0, 0.95, nullptr, 0, {0, 0, 0}},
    {"fogColor", "Fog Color",
     "Colour of the fog light.",
     "grpHaze", 4, 0, 0, 0, 0, 0, nullptr, 0, {0.8, 0.84, 0.9}},
    {"fogBright", "Fog Brightness",
     "Brightness of the fog relative to the scene's light level.",
     "grpHaze", 0, 1, 0, 5, 0, 3, nullptr, 0, {0, 0, 0}},
    {"lightPickup", "Light Pickup",
     "How much the fog takes the colour and brightness of nearby light (city lights glow in the haze). 0 = flat fog colour.",
     "grpHaze", 0, 0.5, 0, 1, 0, 1, nullptr, 0, {0, 0, 0}},
    {"heightFalloff", "Height Falloff",
     "Fog thins above the horizon line; 0 = same everywhere, high = ground fog.",
     "grpHaze", 0, 1, 0, 8, 0, 5, nullptr, 0, {0, 0, 0}},
    {"scatter", "Scatter (Lift Blacks)",
     "Light scattered by the air everywhere: lifts the blacks with fog light, also close to the camera.",
     "grpHaze", 0, 0.3, 0, 3, 0, 1.5, nullptr, 0, {0, 0, 0}},
    {"farDesat", "Far Desaturation",
     "Colours fade with distance inside the fog.",
     "grpHaze", 0, 0.5, 0, 1, 0, 1, nullptr, 0, {0, 0, 0}},
    {"fogTexture", "Texture",
     "Uneven, drifting fog (animated noise, the same for the same frame every render).",
     "grpHaze", 0, 0.35, 0, 1, 0, 1, nullptr, 0, {0, 0, 0}},
    {"fogScale", "Texture Scale",
     "Size of the fog texture (higher = finer).",
     "grpHaze", 0, 1, 0.1, 6, 0.2, 4, nullptr, 0, {0, 0, 0}},
    {"wind", "Wind",
     "Drift speed of the fog texture, sign = direction.",
     "grpHaze", 0, 0.3, -4, 4, -2, 2, nullptr, 0, {0, 0, 0}},
    {"rays", "Rays",
     "Volumetric light rays (god rays): light from bright sources marched through an occlusion mask.",
     "grpRays", 0, 0.6, 0, 5, 0, 2.5, nullptr, 0, {0, 0, 0}},
    {"raySource", "Ray Source",
     "Auto: the brightest lights of the frame (Ray Count of them). Manual: rays from Ray Center.",
     "grpRays", 1, 0, 0, 0, 0, 0, OPTS(kRSrcOpts), {0, 0, 0}},
    {"rayCount", "Ray Count",
     "Auto: how many light sources cast rays.",
     "grpRays", 3, 3, 1, 8, 1, 8, nullptr, 0, {0, 0, 0}},
    {"rayCenter", "Ray Center",
     "Manual: position of the light (may be outside the frame). Drag it in the viewer where the host offers it.",
     "grpRays", 5, 0, -1, 2, 0, 1, nullptr, 0, {0.5, 0.8, 0}},
    {"rayEmitter", "Emitter",
     "Manual: adds a light at Ray Center (a sun just out of shot or behind something).",
     "grpRays", 0, 0, 0, 5, 0, 2, nullptr, 0, {0, 0, 0}},
    {"rayThreshold", "Ray Threshold",
     "Brightness (in the input curve) where light starts to cast rays. Camera log: about 0.55 - 0.65.",
     "grpRays", 0, 0.85, 0, 1.5, 0.3, 1.1, nullptr, 0, {0, 0, 0}},
    {"rayLength", "Length",
     "Length of the rays (fraction of the way to the source).",
     "grpRays", 0, 0.6, 0, 1, 0, 1, nullptr, 0, {0, 0, 0}},
    {"rayDecay", "Decay",
     "How fast the rays fade along their length.",
     "grpRays", 0, 0.5, 0, 4, 0, 2, nullptr, 0, {0, 0, 0}},
    {"raySpread", "Source Reach",
     "How far around each source light is gathered into its rays.",
     "grpRays", 0, 0.5, 0.05, 2, 0.05, 1.5, nullptr, 0, {0, 0, 0}},
    {"rayOcclusion", "Depth Occlusion",
     "Near objects block the rays and have less air in front of them.",
     "grpRays", 0, 0.7, 0, 1, 0, 1, nullptr, 0, {0, 0, 0}},
    {"rayColor", "Ray Color",
     "Tint of the rays (white = colour of the light).",
     "grpRays", 4, 0, 0, 0, 0, 0, nullptr, 0, {1, 1, 1}},
    {"dust", "Dust",
     "Backlit dust: procedural particles, visible only where light (rays, glow) reaches them; hidden behind nearer objects.",
     "grpDust", 0, 0.5, 0, 5, 0, 2.5, nullptr, 0, {0, 0, 0}},
    {"dustDensity", "Density",
     "Number of particles.",
     "grpDust", 0, 1, 0, 8, 0, 3, nullptr, 0, {0, 0, 0}},
    {"dustSize", "Size",
     "Particle size.",
     "grpDust", 0, 1, 0, 5, 0, 3, nullptr, 0, {0, 0, 0}},
    {"dustSpeed", "Motion",
     "Drift and float speed (0 = frozen).",
     "grpDust", 0, 1, 0, 6, 0, 3, nullptr, 0, {0, 0, 0}},
    {"dustSoft", "Defocus",
     "Particles close to the camera become large soft discs.",
     "grpDust", 0, 0.5, 0, 2, 0, 2, nullptr, 0, {0, 0, 0}},
    {"dustReach", "Light Reach",
     "How much glow (not only rays) lights the dust.",
     "grpDust", 0, 1, 0, 5, 0, 3, nullptr, 0, {0, 0, 0}},
    {"dustSeed", "Seed",
     "Different random particles.",
     "grpDust", 3, 1, 1, 9999, 1, 100, nullptr, 0, {0, 0, 0}},
    {"bloom", "Bloom",
     "Light blooming through the fog: the glow grows wider where the fog is denser.",
     "grpBloom", 0, 0.5, 0, 5, 0, 2.5, nullptr, 0, {0, 0, 0}},
    {"bloomThreshold", "Threshold",
     "Brightness (in the input curve) where bloom starts.",
     "grpBloom", 0, 0.8, 0, 1.5, 0.3, 1.1, nullptr, 0, {0, 0, 0}},
    {"bloomRadius", "Radius",
     "Size of the glow.",
     "grpBloom", 0, 1, 0.1, 5, 0.2, 3, nullptr, 0, {0, 0, 0}},
    {"bloomFog", "Fog Spread",
     "How much the fog widens and strengthens the glow.",
     "grpBloom", 0, 0.6, 0, 3, 0, 2, nullptr, 0, {0, 0, 0}},
    {"curve", "Input Curve",
     "Transfer curve of the image entering the node (the output uses the same). Atmosphere is computed in linear light.",
     "grpSetup", 1, 1, 0, 0, 0, 0, OPTS(kCurveOpts), {0, 0, 0}},
    {"view", "View",
     "Fog Mask: fog amount (white = dense). Ray Mask: rays and dust. Depth (used): the distance map used (white = near). Atmosphere Only: the added light over black.",
     "grpSetup", 1, 0, 0, 0, 0, 0, OPTS(kViewOpts), {0, 0, 0}},
    {"splitPos", "Split Position",
     "Divider of the Split view.",
     "grpSetup", 0, 0.5, 0, 1, 0, 1, nullptr, 0, {0, 0, 0}},
    {"quality", "Quality",
     "Resolution of the fog/ray buffers and ray samples (Draft for playback, High for delivery).",
     "grpSetup", 1, 1, 0, 0, 0, 0, OPTS(kQualOpts), {0, 0, 0}},
    {"processing", "Processing",
     "Auto renders on the GPU with Metal when the host offers it and falls back to the CPU by itself. CPU only = the 1.0 renderer. Which path rendered is written to ~/Library/Logs/NARV Atmos.log.",
     "grpSetup", 1, 0, 0, 0, 0, 0, OPTS(kProcOpts), {0, 0, 0}},
};
const int kParamCount = (int)(sizeof kParams / sizeof kParams[0]);
static_assert(sizeof kParams / sizeof kParams[0] == 46, "46 parameters");

namespace {

const ParamSpec *find_row(const char *name)
{
    for (const ParamSpec &r : kParams)
        if (strcmp(r.name, name) == 0)
            return &r;
    return nullptr;
}

OfxParamSetHandle param_set(OfxImageEffectHandle effect)
{
    OfxParamSetHandle ps = nullptr;
    if (!gEffect->getParamSet || gEffect->getParamSet(effect, &ps) != kOfxStatOK)
        return nullptr;
    return ps;
}

OfxParamHandle param(OfxParamSetHandle ps, const char *name)
{
    OfxParamHandle h = nullptr;
    if (!ps || !gParam->paramGetHandle ||
        gParam->paramGetHandle(ps, name, &h, nullptr) != kOfxStatOK)
        return nullptr;
    return h;
}

double row_default(const char *name)
{
    const ParamSpec *r = find_row(name);
    return r ? r->def : 0;
}

double getd(OfxParamSetHandle ps, const char *name, double time)
{
    OfxParamHandle h = param(ps, name);
    double d = 0;
    if (!h || !gParam->paramGetValueAtTime ||
        gParam->paramGetValueAtTime(h, time, &d) != kOfxStatOK)
        return row_default(name);
    return d;
}

int geti(OfxParamSetHandle ps, const char *name, double time)
{
    OfxParamHandle h = param(ps, name);
    int v = 0;
    if (!h || !gParam->paramGetValueAtTime ||
        gParam->paramGetValueAtTime(h, time, &v) != kOfxStatOK)
        return (int)row_default(name);
    return v;
}

void getrgb(OfxParamSetHandle ps, const char *name, double *c, double time)
{
    OfxParamHandle h = param(ps, name);
    double r = 0, g = 0, b = 0;
    if (!h || !gParam->paramGetValueAtTime ||
        gParam->paramGetValueAtTime(h, time, &r, &g, &b) != kOfxStatOK) {
        const ParamSpec *row = find_row(name);
        for (int k = 0; k < 3; k++)
            c[k] = row ? row->def3[k] : 0;
        return;
    }
    c[0] = r;
    c[1] = g;
    c[2] = b;
}

// Fields of the settings record in record order, by script name.
struct Field {
    const char *name;
    double HazeSettings::*d;
    int HazeSettings::*i;
};
#define FD(n) {#n, &HazeSettings::n, nullptr}
#define FI(n) {#n, nullptr, &HazeSettings::n}
const Field kFields[] = {
    FD(amount),        FI(depthSource),   FI(depthChannel), FI(depthInvert),  FD(distCurve),
    FD(horizon),       FD(estDetail),     FD(fogDensity),   FD(fogStart),     FD(fogBright),
    FD(lightPickup),   FD(heightFalloff), FD(scatter),      FD(farDesat),     FD(fogTexture),
    FD(fogScale),      FD(wind),          FD(rays),         FI(raySource),    FI(rayCount),
    FD(rayEmitter),    FD(rayThreshold),  FD(rayLength),    FD(rayDecay),     FD(raySpread),
    FD(rayOcclusion),  FD(dust),          FD(dustDensity),  FD(dustSize),     FD(dustSpeed),
    FD(dustSoft),      FD(dustReach),     FI(dustSeed),     FD(bloom),        FD(bloomThreshold),
    FD(bloomRadius),   FD(bloomFog),      FI(curve),        FI(view),         FI(quality),
    FD(splitPos),
};
#undef FD
#undef FI

void read_params(OfxImageEffectHandle effect, HazeSettings *s, const OfxRectD *region,
                 double time)
{
    OfxParamSetHandle ps = param_set(effect);
    bq_default_params(s);
    for (const Field &f : kFields) {
        if (f.d)
            s->*f.d = getd(ps, f.name, time);
        else
            s->*f.i = geti(ps, f.name, time);
    }
    getrgb(ps, "fogColor", s->fogColor, time);
    getrgb(ps, "rayColor", s->rayColor, time);
    double x = 0.5, y = 0.8;
    OfxParamHandle h = param(ps, "rayCenter");
    if (!h || !gParam->paramGetValueAtTime ||
        gParam->paramGetValueAtTime(h, time, &x, &y) != kOfxStatOK) {
        x = 0.5;
        y = 0.8;
    }
    if (region) {
        double rw = region->x2 - region->x1, rh = region->y2 - region->y1;
        bool outside = !(x >= -1 && x <= 2) || !(y >= -1 && y <= 2);
        if (rw > 64 && rh > 64 && outside) {
            x = (x - region->x1) / rw;
            y = (y - region->y1) / rh;
        }
    }
    s->rayCenter[0] = x;
    s->rayCenter[1] = y;
}

// ---- describe ---------------------------------------------------------------

void define_params(OfxImageEffectHandle effect)
{
    OfxParamSetHandle ps = param_set(effect);
    if (!ps || !gParam->paramDefine)
        return;
    for (const GroupSpec &g : kGroups) {
        OfxPropertySetHandle p = nullptr;
        if (gParam->paramDefine(ps, kOfxParamTypeGroup, g.name, &p) != kOfxStatOK || !p)
            continue;
        gProp->propSetString(p, kOfxPropLabel, 0, g.label);
        gProp->propSetInt(p, kOfxParamPropGroupOpen, 0, g.open);
    }
    static const char *const kTypes[] = {kOfxParamTypeDouble,  kOfxParamTypeChoice,
                                         kOfxParamTypeBoolean, kOfxParamTypeInteger,
                                         kOfxParamTypeRGB,     kOfxParamTypeDouble2D};
    static const int kAnimates[] = {1, 0, 0, 0, 1, 1};
    for (const ParamSpec &r : kParams) {
        OfxPropertySetHandle p = nullptr;
        if (gParam->paramDefine(ps, kTypes[r.type], r.name, &p) != kOfxStatOK || !p)
            continue;
        switch (r.type) {
        case 0:
            gProp->propSetString(p, kOfxParamPropDoubleType, 0, kOfxParamDoubleTypePlain);
            gProp->propSetDouble(p, kOfxParamPropDefault, 0, r.def);
            gProp->propSetDouble(p, kOfxParamPropMin, 0, r.min);
            gProp->propSetDouble(p, kOfxParamPropMax, 0, r.max);
            gProp->propSetDouble(p, kOfxParamPropDisplayMin, 0, r.dmin);
            gProp->propSetDouble(p, kOfxParamPropDisplayMax, 0, r.dmax);
            gProp->propSetDouble(p, kOfxParamPropIncrement, 0, 0.01);
            gProp->propSetInt(p, kOfxParamPropDigits, 0, 2);
            break;
        case 1:
            for (int i = 0; i < r.nopts; i++)
                gProp->propSetString(p, kOfxParamPropChoiceOption, i, r.opts[i]);
            gProp->propSetInt(p, kOfxParamPropDefault, 0, (int)r.def);
            break;
        case 2:
            gProp->propSetInt(p, kOfxParamPropDefault, 0, (int)r.def);
            break;
        case 3:
            gProp->propSetInt(p, kOfxParamPropDefault, 0, (int)r.def);
            gProp->propSetInt(p, kOfxParamPropMin, 0, (int)r.min);
            gProp->propSetInt(p, kOfxParamPropMax, 0, (int)r.max);
            gProp->propSetInt(p, kOfxParamPropDisplayMin, 0, (int)r.dmin);
            gProp->propSetInt(p, kOfxParamPropDisplayMax, 0, (int)r.dmax);
            break;
        case 4:
            gProp->propSetDoubleN(p, kOfxParamPropDefault, 3, r.def3);
            break;
        default:
            gProp->propSetString(p, kOfxParamPropDoubleType, 0, kOfxParamDoubleTypeXYAbsolute);
            gProp->propSetString(p, kOfxParamPropDefaultCoordinateSystem, 0,
                                 kOfxParamCoordinatesNormalised);
            gProp->propSetDoubleN(p, kOfxParamPropDefault, 2, r.def3);
            gProp->propSetDouble(p, kOfxParamPropIncrement, 0, 0.01);
            break;
        }
        gProp->propSetString(p, kOfxPropLabel, 0, r.label);
        gProp->propSetString(p, kOfxParamPropScriptName, 0, r.name);
        gProp->propSetString(p, kOfxParamPropHint, 0, r.hint);
        gProp->propSetString(p, kOfxParamPropParent, 0, r.group);
        gProp->propSetInt(p, kOfxParamPropAnimates, 0, kAnimates[r.type]);
        if (r.type == 1 || r.type == 2)
            gProp->propSetInt(p, kOfxParamPropCanUndo, 0, 1);
    }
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
    if (!gEffect || !gProp || !gParam) {
        gEffect = nullptr;
        gProp = nullptr;
        gParam = nullptr;
        return kOfxStatErrMissingHostFeature;
    }
    return kOfxStatOK;
}

OfxStatus on_describe(OfxImageEffectHandle effect)
{
    OfxPropertySetHandle p = nullptr;
    if (gEffect->getPropertySet(effect, &p) != kOfxStatOK || !p)
        return kOfxStatFailed;
    gProp->propSetString(p, kOfxPropLabel, 0, "NARV Atmos");
    gProp->propSetString(p, kOfxImageEffectPluginPropGrouping, 0, "NARV Orvanta");
    gProp->propSetString(p, kOfxPropPluginDescription, 0, kDescription);
    gProp->propSetString(p, kOfxImageEffectPropSupportedContexts, 0, kOfxImageEffectContextFilter);
    gProp->propSetString(p, kOfxImageEffectPropSupportedContexts, 1,
                         kOfxImageEffectContextGeneral);
    gProp->propSetString(p, kOfxImageEffectPropSupportedPixelDepths, 0, kOfxBitDepthFloat);
    gProp->propSetInt(p, kOfxImageEffectPropSupportsTiles, 0, 0);
    gProp->propSetInt(p, kOfxImageEffectPropSupportsMultiResolution, 0, 1);
    gProp->propSetInt(p, kOfxImageEffectPropTemporalClipAccess, 0, 0);
    gProp->propSetInt(p, kOfxImageEffectPluginPropSingleInstance, 0, 0);
    gProp->propSetInt(p, kOfxImageEffectPluginPropHostFrameThreading, 0, 0);
    gProp->propSetString(p, kOfxImageEffectPluginRenderThreadSafety, 0,
                         kOfxImageEffectRenderFullySafe);
    if (nr_mtl_available())
        gProp->propSetString(p, kOfxImageEffectPropMetalRenderSupported, 0, "true");
    return kOfxStatOK;
}

OfxStatus on_describe_in_context(OfxImageEffectHandle effect)
{
    OfxPropertySetHandle p = nullptr;
    if (gEffect->clipDefine(effect, kOfxImageEffectSimpleSourceClipName, &p) == kOfxStatOK && p) {
        gProp->propSetString(p, kOfxImageEffectPropSupportedComponents, 0, kOfxImageComponentRGBA);
        gProp->propSetString(p, kOfxImageEffectPropSupportedComponents, 1, kOfxImageComponentRGB);
        gProp->propSetInt(p, kOfxImageClipPropIsMask, 0, 0);
        gProp->propSetInt(p, kOfxImageEffectPropSupportsTiles, 0, 0);
    }
    p = nullptr;
    if (gEffect->clipDefine(effect, kOfxImageEffectOutputClipName, &p) == kOfxStatOK && p) {
        gProp->propSetString(p, kOfxImageEffectPropSupportedComponents, 0, kOfxImageComponentRGBA);
        gProp->propSetString(p, kOfxImageEffectPropSupportedComponents, 1, kOfxImageComponentRGB);
        gProp->propSetInt(p, kOfxImageEffectPropSupportsTiles, 0, 0);
    }
    p = nullptr;
    if (gEffect->clipDefine(effect, "Depth", &p) == kOfxStatOK && p) {
        gProp->propSetString(p, kOfxPropLabel, 0, "Depth");
        gProp->propSetString(p, kOfxImageEffectPropSupportedComponents, 0, kOfxImageComponentRGBA);
        gProp->propSetString(p, kOfxImageEffectPropSupportedComponents, 1, kOfxImageComponentRGB);
        gProp->propSetString(p, kOfxImageEffectPropSupportedComponents, 2,
                             kOfxImageComponentAlpha);
        gProp->propSetInt(p, kOfxImageClipPropOptional, 0, 1);
        gProp->propSetInt(p, kOfxImageClipPropIsMask, 0, 0);
        gProp->propSetInt(p, kOfxImageEffectPropSupportsTiles, 0, 0);
    }
    define_params(effect);
    return kOfxStatOK;
}

// ---- actions ------------------------------------------------------------------

OfxStatus get_roi(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                  OfxPropertySetHandle outArgs)
{
    double time = 0;
    gProp->propGetDouble(inArgs, kOfxPropTime, 0, &time);
    OfxImageClipHandle clip = nullptr;
    OfxRectD rod;
    if (gEffect->clipGetHandle(effect, kOfxImageEffectSimpleSourceClipName, &clip, nullptr) !=
            kOfxStatOK ||
        !clip || !gEffect->clipGetRegionOfDefinition ||
        gEffect->clipGetRegionOfDefinition(clip, time, &rod) != kOfxStatOK)
        return kOfxStatReplyDefault;
    double v[4] = {rod.x1, rod.y1, rod.x2, rod.y2};
    gProp->propSetDoubleN(outArgs, kOfxImageClipPropRoI_ "Source", 4, v);
    OfxImageClipHandle dc = nullptr;
    if (gEffect->clipGetHandle(effect, "Depth", &dc, nullptr) == kOfxStatOK && dc &&
        gEffect->clipGetRegionOfDefinition(dc, time, &rod) == kOfxStatOK) {
        double d[4] = {rod.x1, rod.y1, rod.x2, rod.y2};
        gProp->propSetDoubleN(outArgs, kOfxImageClipPropRoI_ "Depth", 4, d);
    }
    return kOfxStatOK;
}

OfxStatus is_identity(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                      OfxPropertySetHandle outArgs)
{
    double time = 0;
    gProp->propGetDouble(inArgs, kOfxPropTime, 0, &time);
    OfxParamSetHandle ps = param_set(effect);
    if (getd(ps, "amount", time) > 0)
        return kOfxStatReplyDefault;
    if (geti(ps, "view", time) != 0)
        return kOfxStatReplyDefault;
    gProp->propSetString(outArgs, kOfxPropName, 0, kOfxImageEffectSimpleSourceClipName);
    return kOfxStatOK;
}

struct HazePresetTarget {
    OfxParamSetHandle ps;
    int count;
};

void preset_cb(void *user, const char *key, const double *v, int count)
{
    HazePresetTarget *t = static_cast<HazePresetTarget *>(user);
    const ParamSpec *r = find_row(key);
    if (!r)
        return;
    OfxParamHandle h = param(t->ps, key);
    if (!h || !gParam->paramSetValue)
        return;
    double a = v[0], b = count >= 2 ? v[1] : v[0], c = count >= 3 ? v[2] : v[0];
    switch (r->type) {
    case 0:
        gParam->paramSetValue(h, a);
        break;
    case 5:
        gParam->paramSetValue(h, a, b);
        break;
    case 4:
        gParam->paramSetValue(h, a, b, c);
        break;
    default: {
        double q = a >= 0 ? a + 0.5 : a - 0.5;
        int iv = q >= 2147483647.0 ? 2147483647 : (q <= -2147483647.0 ? -2147483647 : (int)q);
        gParam->paramSetValue(h, iv);
        break;
    }
    }
    t->count++;
}

OfxStatus instance_changed(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs)
{
    char *type = nullptr, *name = nullptr, *reason = nullptr;
    double time = 0;
    gProp->propGetString(inArgs, kOfxPropType, 0, &type);
    gProp->propGetString(inArgs, kOfxPropName, 0, &name);
    gProp->propGetString(inArgs, kOfxPropChangeReason, 0, &reason);
    gProp->propGetDouble(inArgs, kOfxPropTime, 0, &time);
    if (!type || strcmp(type, kOfxTypeParameter) != 0 || !name || strcmp(name, "preset") != 0)
        return kOfxStatReplyDefault;
    if (!reason || strcmp(reason, kOfxChangeUserEdited) != 0)
        return kOfxStatOK;
    OfxParamSetHandle ps = param_set(effect);
    int idx = geti(ps, "preset", time);
    if (idx < 1 || idx >= bq_preset_count())
        return kOfxStatOK;
    bool edit = gParam->paramEditBegin && gParam->paramEditEnd &&
                gParam->paramEditBegin(ps, "NARV Atmos preset") == kOfxStatOK;
    HazePresetTarget t = {ps, 0};
    bq_parse_text(bq_preset_text(idx), preset_cb, &t);
    if (edit)
        gParam->paramEditEnd(ps);
    return kOfxStatOK;
}

// ---- render -------------------------------------------------------------------

struct ImageView {
    void *data;
    int x1, y1, x2, y2;
    int stride;  // floats, signed
    int comps;
};

int image_view(OfxPropertySetHandle img, ImageView *v)
{
    memset(v, 0, sizeof *v);
    void *data = nullptr;
    int rb = 0;
    int b[4] = {0, 0, 0, 0};
    char *depth = nullptr, *comps = nullptr;
    gProp->propGetPointer(img, kOfxImagePropData, 0, &data);
    gProp->propGetInt(img, kOfxImagePropRowBytes, 0, &rb);
    gProp->propGetIntN(img, kOfxImagePropBounds, 4, b);
    gProp->propGetString(img, kOfxImageEffectPropPixelDepth, 0, &depth);
    gProp->propGetString(img, kOfxImageEffectPropComponents, 0, &comps);
    if (!data || !depth || strcmp(depth, kOfxBitDepthFloat) != 0 || !comps)
        return -1;
    if (strcmp(comps, kOfxImageComponentRGBA) == 0)
        v->comps = 4;
    else if (strcmp(comps, kOfxImageComponentRGB) == 0)
        v->comps = 3;
    else if (strcmp(comps, kOfxImageComponentAlpha) == 0)
        v->comps = 1;
    else
        return -1;
    if (b[2] <= b[0] || b[3] <= b[1])
        return -1;
    v->data = data;
    v->x1 = b[0];
    v->y1 = b[1];
    v->x2 = b[2];
    v->y2 = b[3];
    v->stride = rb / 4;
    return 0;
}

void copy_window(const float *scratch, const ImageView &sv, const ImageView &ov, const int rw[4])
{
    const int W = sv.x2 - sv.x1;
    int x0 = rw[0] > ov.x1 ? rw[0] : ov.x1, x1 = rw[2] < ov.x2 ? rw[2] : ov.x2;
    int y0 = rw[1] > ov.y1 ? rw[1] : ov.y1, y1 = rw[3] < ov.y2 ? rw[3] : ov.y2;
    const int c = ov.comps;
    for (int y = y0; y < y1; y++) {
        float *row = static_cast<float *>(ov.data) + (ptrdiff_t)(y - ov.y1) * ov.stride;
        for (int x = x0; x < x1; x++) {
            float *d = row + (ptrdiff_t)(x - ov.x1) * c;
            if (x >= sv.x1 && x < sv.x2 && y >= sv.y1 && y < sv.y2) {
                const float *p = scratch + ((size_t)(y - sv.y1) * W + (size_t)(x - sv.x1)) * 4;
                for (int k = 0; k < c; k++)
                    d[k] = p[k];
            } else {
                for (int k = 0; k < c; k++)
                    d[k] = 0;
            }
        }
    }
}

OfxStatus render(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs)
{
    const double t0 = nr_now_ms();
    double time = 0;
    int rw[4] = {0, 0, 0, 0};
    gProp->propGetDouble(inArgs, kOfxPropTime, 0, &time);
    gProp->propGetIntN(inArgs, kOfxImageEffectPropRenderWindow, 4, rw);

    OfxImageClipHandle srcClip = nullptr, outClip = nullptr;
    gEffect->clipGetHandle(effect, kOfxImageEffectSimpleSourceClipName, &srcClip, nullptr);
    gEffect->clipGetHandle(effect, kOfxImageEffectOutputClipName, &outClip, nullptr);
    OfxPropertySetHandle outImg = nullptr, srcImg = nullptr, depImg = nullptr;
    if (!srcClip || !outClip ||
        gEffect->clipGetImage(outClip, time, nullptr, &outImg) != kOfxStatOK || !outImg)
        return kOfxStatFailed;
    if (gEffect->clipGetImage(srcClip, time, nullptr, &srcImg) != kOfxStatOK || !srcImg) {
        gEffect->clipReleaseImage(outImg);
        return kOfxStatFailed;
    }

    OfxStatus st = kOfxStatOK;
    const char *path = "cpu";
    char note[300];
    memset(note, 0, sizeof note);
    int W = 0, H = 0;
    ImageView sv, ov, dv;
    memset(&dv, 0, sizeof dv);
    if (image_view(srcImg, &sv) != 0 || image_view(outImg, &ov) != 0 || sv.comps == 1 ||
        ov.comps == 1) {
        st = kOfxStatErrUnsupported;
    } else {
        W = sv.x2 - sv.x1;
        H = sv.y2 - sv.y1;
        OfxRectD rod;
        const bool haveRod = gEffect->clipGetRegionOfDefinition &&
                             gEffect->clipGetRegionOfDefinition(srcClip, time, &rod) == kOfxStatOK;
        HazeSettings s;
        read_params(effect, &s, haveRod ? &rod : nullptr, time);
        const bool cpuOnly = geti(param_set(effect), "processing", time) == 1;

        double fps = 0;
        OfxPropertySetHandle cp = nullptr;
        if (gEffect->clipGetPropertySet && gEffect->clipGetPropertySet(srcClip, &cp) == kOfxStatOK &&
            cp && gProp->propGetDouble(cp, kOfxImageEffectPropFrameRate, 0, &fps) == kOfxStatOK &&
            fps > 1 && fps < 1000) {
        } else {
            fps = 24;
        }

        HazeDepthView depth;
        bool haveDepth = false;
        if (s.depthSource != 2) {
            OfxImageClipHandle dc = nullptr;
            OfxPropertySetHandle dp = nullptr;
            int connected = 0;
            if (gEffect->clipGetHandle(effect, "Depth", &dc, &dp) == kOfxStatOK && dc) {
                if (!dp && gEffect->clipGetPropertySet)
                    gEffect->clipGetPropertySet(dc, &dp);
                if (dp)
                    gProp->propGetInt(dp, kOfxImageClipPropConnected, 0, &connected);
            }
            if (connected &&
                gEffect->clipGetImage(dc, time, nullptr, &depImg) == kOfxStatOK && depImg) {
                if (image_view(depImg, &dv) != 0) {
                    gEffect->clipReleaseImage(depImg);
                    depImg = nullptr;
                } else {
                    haveDepth = true;
                    depth.data = static_cast<const float *>(dv.data);
                    depth.stride = dv.stride;
                    depth.comps = dv.comps;
                    depth.channel = s.depthChannel;
                    if (depth.channel == 4 && dv.comps == 3)
                        depth.channel = 0;
                    depth.width = dv.x2 - dv.x1;
                    depth.height = dv.y2 - dv.y1;
                }
            } else {
                depImg = nullptr;
            }
        }

        int metal = 0;
        gProp->propGetInt(inArgs, kOfxImageEffectPropMetalEnabled, 0, &metal);
        if (metal) {
            void *queue = nullptr;
            gProp->propGetPointer(inArgs, kOfxImageEffectPropMetalCommandQueue, 0, &queue);
            const bool equal =
                ov.x1 == sv.x1 && ov.y1 == sv.y1 && ov.x2 == sv.x2 && ov.y2 == sv.y2;
            if (!queue || !equal || sv.stride <= 0 || ov.stride <= 0 ||
                (haveDepth && dv.stride <= 0)) {
                st = kOfxStatErrUnsupported;
                path = "metal-unsupported";
            } else {
                HazeImage si = {sv.data, 0, sv.stride, sv.comps, W, H};
                HazeImage oi = {ov.data, 0, ov.stride, ov.comps, W, H};
                HazeImage di = {dv.data, 0, dv.stride, dv.comps, dv.x2 - dv.x1, dv.y2 - dv.y1};
                int r = bq_metal_render_host(queue, &s, &si, haveDepth ? &di : nullptr,
                                             haveDepth ? depth.channel : 0, &oi, time, fps,
                                             cpuOnly ? 1 : 0, note, sizeof note);
                if (r == 0) {
                    path = "metal-host";
                } else if (r == 1) {
                    path = cpuOnly ? "cpu-on-host-queue (CPU only)" : "cpu-on-host-queue";
                } else {
                    path = "failed";
                    st = kOfxStatFailed;
                }
            }
        } else {
            float *scratch = static_cast<float *>(malloc(sizeof(float) * 4 * (size_t)W * H));
            if (!scratch) {
                st = kOfxStatErrMemory;
            } else if (bq_process(static_cast<const float *>(sv.data), W, H, sv.stride, sv.comps,
                                  scratch, time, fps, 4 * (int64_t)W, 4, &s,
                                  haveDepth ? &depth : nullptr) != 0) {
                st = kOfxStatErrMemory;
            } else {
                path = cpuOnly ? "cpu (CPU only)" : "cpu";
                copy_window(scratch, sv, ov, rw);
            }
            free(scratch);
        }
    }
    if (st != kOfxStatOK && strncmp(path, "cpu", 3) == 0) {
        path = "cpu";
        if (st == kOfxStatErrUnsupported)
            W = H = 0;
    }
    if (depImg)
        gEffect->clipReleaseImage(depImg);
    gEffect->clipReleaseImage(srcImg);
    gEffect->clipReleaseImage(outImg);
    double gpu = nr_mtl_gpu_ms();
    const char *n = (st == kOfxStatOK || note[0]) ? note : "render failed";
    nr_diag_render(kProduct, kVersion, path, W, H, n, nr_now_ms() - t0, gpu);
    return st;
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
        return on_describe_in_context(effect);
    if (strcmp(action, kOfxActionCreateInstance) == 0 ||
        strcmp(action, kOfxActionDestroyInstance) == 0)
        return kOfxStatOK;
    if (strcmp(action, kOfxImageEffectActionRender) == 0)
        return render(effect, inArgs);
    if (strcmp(action, kOfxImageEffectActionGetRegionsOfInterest) == 0)
        return get_roi(effect, inArgs, outArgs);
    if (strcmp(action, kOfxImageEffectActionIsIdentity) == 0)
        return is_identity(effect, inArgs, outArgs);
    if (strcmp(action, kOfxActionInstanceChanged) == 0)
        return instance_changed(effect, inArgs);
    return kOfxStatReplyDefault;
}

void set_host(OfxHost *host)
{
    gHost = host;
}

OfxStatus main_entry(const char *action, const void *handle, OfxPropertySetHandle inArgs,
                     OfxPropertySetHandle outArgs)
{
    return narv_guarded_entry(dispatch, action, handle, inArgs, outArgs);
}

OfxPlugin kPlugin = {
    kOfxImageEffectPluginApi, 1, "com.narv.Atmos", 1, 1, set_host, main_entry,
};

}  // namespace

NARV_OFX_EXPORTS(kPlugin)
