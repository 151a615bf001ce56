// NARV Atmos, OpenFX front.
#include "bq_ofx.h"

#include <math.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "bq_gpu.h"
#include "nr.h"

namespace {

// Presents the render to an OpenFX host. Constant tables describe the parameters, groups, clips
// and effect, and the toolkit builds the host's description from them once the load action has
// registered them. At render time the parameters become a HazeSettings record, the clip images
// become plain views, and the frame goes to the Metal render when the host passes a queue or to
// bq_process when it passes CPU memory. Choosing a preset writes into the ordinary controls, so
// rendering reads its values like any others. Parameter names link the tables, the settings fields
// and the preset text.
const char kProduct[] = "Atmos";
// Written to the log with each render, next to the product name.
const char kVersion[] = "1.1.3";

const char kDescription[] =
    "NARV Atmos 1.1 (Metal GPU): atmosphere driven by depth - exponential haze/fog with height "
    "falloff, light pickup and scattering, volumetric light rays with depth occlusion, backlit "
    "dust, bloom through fog. Optional Depth input (white = near) or a built-in estimate. Free.";

// The first name of each row is the key that the parameter rows use to name their group, so the
// two must be changed together.
const NfxGroup kGroups[] = {
    {"grpMain", "ATMOSPHERE", 1}, {"grpDepth", "DEPTH", 0}, {"grpHaze", "HAZE / FOG", 1},
    {"grpRays", "LIGHT RAYS", 1}, {"grpDust", "DUST", 0},   {"grpBloom", "BLOOM", 0},
    {"grpSetup", "SETUP", 0},
};

// The position is the index given to bq_preset_text, so the order must match kPresetText. Entry 0,
// Custom, writes nothing.
const char *const kPresetOpts[] = {"Custom",        "Morning Mist", "City Smog",   "Night Haze",
                                   "Smoke Machine", "Forest Rays",  "Golden Dust", "Sea Fog",
                                   "Concert Haze",  "Clear Air"};
// The code tests for index 2, the estimate, both when fetching the Depth image and on the GPU
// road, so that entry must keep its place.
const char *const kDSrcOpts[] = {"Auto (Depth input, else Estimate)", "Depth input",
                                 "Estimate (no map)"};
// The order is the channel numbering of HazeDepthView, from 0 for luminance to 4 for alpha.
const char *const kDChOpts[] = {"Luminance", "Red", "Green", "Blue", "Alpha"};
// The index is stored as raySource in the settings.
const char *const kRSrcOpts[] = {"Auto (brightest lights)", "Manual (Ray Center)"};
// The index goes through the settings to the decode as the curve number, so the order must match
// the curve functions. Projects store the index as well, so new curves belong at the end.
const char *const kCurveOpts[] = {
    "Linear",           "Rec.709 / Gamma 2.4", "DaVinci Intermediate", "Sony S-Log3",
    "Sony S-Log2",      "ARRI LogC3 (EI 800)", "ARRI LogC4",           "RED Log3G10",
    "Canon Log 2",      "Canon Log 3",         "Panasonic V-Log",      "Blackmagic Film Gen 5",
    "Apple Log",        "Nikon N-Log",         "Fujifilm F-Log2",      "DJI D-Log"};
// Index 0 must remain the plain result, since is_identity passes the source through for that view
// alone.
const char *const kViewOpts[] = {"Result",       "Fog Mask",        "Ray Mask",
                                 "Depth (used)", "Atmosphere Only", "Split (Before | After)"};
const char *const kQualOpts[] = {"Draft (fast)", "Normal", "High"};
// Index 1 is the value render compares with to force the CPU.
const char *const kProcOpts[] = {"Auto (Metal GPU)", "CPU only"};

// Gives two initialisers, the list and its length. It works on arrays but not on pointers, whose
// size says nothing about the number of entries.
#define OPTS(a) a, (int)(sizeof a / sizeof a[0])

}  // namespace

// Each row gives script name, label, hint, group, type number, default, value range, slider range,
// option list with its count, and a three-part default. Colours and the 2D point take their
// default from the last part: Ray Center has 0 in the single default and 0.5, 0.8 at the end. For
// choices the default is an index, so curve 1 is Rec.709 / Gamma 2.4 and quality 1 is Normal.
// Script names also serve as settings fields and preset keys, so a renamed row must be renamed
// there too.
const NfxParam kParams[] = {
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
// Stops the build when a row is added or lost by accident; change the number together with the
// table and the settings fields.
static_assert(sizeof kParams / sizeof kParams[0] == 46, "46 parameters");
namespace {

// Type numbers of the rows above: 0 double, 1 choice, 2 boolean, 3 integer,
// 4 RGB colour, 5 2D point (normalised, absolute position).
const NfxType kTypes[] = {
    {NFX_DOUBLE, 1, 0, 0.01, 2, kOfxParamDoubleTypePlain, 0},
    {NFX_CHOICE, 0, 1, 0, -1, nullptr, 0},
    {NFX_BOOL, 0, 1, 0, -1, nullptr, 0},
    {NFX_INT, 0, 0, 0, -1, nullptr, 0},
    {NFX_RGB, 1, 0, 0, -1, nullptr, 0},
    {NFX_2D, 1, 0, 0.01, -1, kOfxParamDoubleTypeXYAbsolute, NFX_P_NORMALISED},
};
// The 6 is the number of rows in kTypes, whose positions are the type numbers used in kParams.
const NfxParamTable kTable = {kParams, kParamCount, kTypes, 6, kGroups,
                              (int)(sizeof kGroups / sizeof kGroups[0])};

// Depth alone may be a single-channel image; render refuses such images for source and output,
// which need colour.
const NfxClip kClips[] = {
    {kOfxImageEffectSimpleSourceClipName, nullptr, NFX_COMP_RGBA | NFX_COMP_RGB, 0},
    {kOfxImageEffectOutputClipName, nullptr, NFX_COMP_RGBA | NFX_COMP_RGB, NFX_CLIP_OUTPUT},
    {"Depth", "Depth", NFX_COMP_RGBA | NFX_COMP_RGB | NFX_COMP_ALPHA, NFX_CLIP_OPTIONAL},
};

// Reads fall back to the row's default when a parameter is missing.
double getd(OfxParamSetHandle ps, const char *name, double time)
{
    // A name without a table row reads as 0.
    const NfxParam *r = nfx_row(name);
    return nfx_getd(ps, name, time, r ? r->def : 0);
}

int geti(OfxParamSetHandle ps, const char *name, double time)
{
    // Row defaults are doubles, so the value is converted to int for choices, booleans and
    // integers.
    const NfxParam *r = nfx_row(name);
    return nfx_geti(ps, name, time, r ? nfx_sat_int(r->def) : 0);
}

// Fills all three components of c on either path, from the parameter or from the row.
void getrgb(OfxParamSetHandle ps, const char *name, double *c, double time)
{
    if (nfx_read_rgb(ps, name, time, c))
        return;
    // Colours keep their default in the three-part field; the row's single default is 0 for them.
    const NfxParam *row = nfx_row(name);
    for (int k = 0; k < 3; k++)
        c[k] = row ? row->def3[k] : 0;
}

// Fields of the settings record in record order, by script name.
#define FD(n) NFX_FD(HazeSettings, n)
// For the int members of HazeSettings, while FD is for the double ones; the macro must agree with
// the member's type.
#define FI(n) NFX_FI(HazeSettings, n)
// Holds 41 of the 46 parameters. The two colours and Ray Center are array members that read_params
// fetches itself, preset is not a setting, and processing is read in render.
const NfxField<HazeSettings> kFields[] = {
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

// Builds the settings for one frame. The region is the source's region of definition, or null when
// the host does not give it, in which case Ray Center is used as read.
void read_params(OfxImageEffectHandle effect, HazeSettings *s, const OfxRectD *region,
                 double time)
{
    OfxParamSetHandle ps = nfx_param_set(effect);
    // Runs first, so that a field not read afterwards still has a defined value.
    bq_default_params(s);
    nfx_read_fields(ps, time, s, kFields, (int)(sizeof kFields / sizeof kFields[0]),
                    NFX_MISSING_DEFAULT);
    getrgb(ps, "fogColor", s->fogColor, time);
    getrgb(ps, "rayColor", s->rayColor, time);
    double c[2] = {0.5, 0.8};
    // The default pair is set again after a failed read, so a partly written value cannot remain.
    if (!nfx_read_2d(ps, "rayCenter", time, c)) {
        c[0] = 0.5;
        c[1] = 0.8;
    }
    double x = c[0], y = c[1];
    // A host may deliver the point in image coordinates instead of normalised ones. Values within
    // the parameter's range of -1 to 2 are taken as normalised; others are mapped through the
    // region. For a region of 1920 x 1080 at the origin, (960, 864) becomes (0.5, 0.8).
    if (region) {
        double rw = region->x2 - region->x1, rh = region->y2 - region->y1;
        bool outside = !(x >= -1 && x <= 2) || !(y >= -1 && y <= 2);
        // The size test keeps the divisions away from empty or tiny regions, where a coordinate
        // could not be told from a normalised value.
        if (rw > 64 && rh > 64 && outside) {
            x = (x - region->x1) / rw;
            y = (y - region->y1) / rh;
        }
    }
    s->rayCenter[0] = x;
    s->rayCenter[1] = y;
}

// ---- load and describe ----------------------------------------------------------

const NfxEffectDesc kDesc = {
    "NARV Atmos", "NARV Orvanta", kDescription,
    NFX_CTX_FILTER | NFX_CTX_GENERAL, 0,  // contexts, pixel depths (float)
    0, 1, 0, 0, 0,                      // tiles, multi-resolution, temporal, single, host threading
    nullptr, nr_mtl_available, nullptr,  // thread safety (full), Metal, overlay
    kClips, 3,
};

// Hands the description and the parameter table to the toolkit, which answers the describe actions
// from them.
OfxStatus on_load(OfxImageEffectHandle, OfxPropertySetHandle, OfxPropertySetHandle)
{
    return nfx_load(0, &kDesc, &kTable);
}


// ---- actions ------------------------------------------------------------------

OfxStatus get_roi(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                  OfxPropertySetHandle outArgs)
{
    // Names Depth as the extra clip to request. Rays, blurs and the fog light draw on distant
    // pixels, so a part of the input would not be enough even for a small output region.
    static const char *const kDepth[] = {"Depth"};
    return nfx_roi_whole(effect, inArgs, outArgs, kDepth, 1, true);
}

// Lets the host skip the render when the effect changes nothing, which needs both a zero amount
// and the Result view.
OfxStatus is_identity(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                      OfxPropertySetHandle outArgs)
{
    double time = 0;
    gProp->propGetDouble(inArgs, kOfxPropTime, 0, &time);
    OfxParamSetHandle ps = nfx_param_set(effect);
    if (getd(ps, "amount", time) > 0)
        return kOfxStatReplyDefault;
    // The mask, depth and split views show something other than the source even at zero amount, so
    // they must still be rendered.
    if (geti(ps, "view", time) != 0)
        return kOfxStatReplyDefault;
    // Returning OK with a clip name tells the host to use that clip's image as the output.
    gProp->propSetString(outArgs, kOfxPropName, 0, kOfxImageEffectSimpleSourceClipName);
    return kOfxStatOK;
}

// Passed through the parser's void pointer, so that the callback knows which parameter set to
// write to.
struct HazePresetTarget {
    OfxParamSetHandle ps;
    int count;
};

// Called by bq_parse_text with a key and its values. The type in the key's table row, not the
// number of values, decides how they are written.
void preset_cb(void *user, const char *key, const double *v, int count)
{
    HazePresetTarget *t = static_cast<HazePresetTarget *>(user);
    const NfxParam *r = nfx_row(key);
    // A key without a row or a parameter is skipped, and the rest of the preset still applies.
    if (!r || !nfx_param(t->ps, key) || !gParam->paramSetValue)
        return;
    // Missing components repeat the first value, so a colour given as 0.9 becomes 0.9, 0.9, 0.9.
    // At least one value is required, since v[0] is read without a check.
    double a = v[0], b = count >= 2 ? v[1] : v[0], c = count >= 3 ? v[2] : v[0];
    switch (r->type) {
    case 0:
        nfx_write_d(t->ps, key, a);
        break;
    // The case labels are the type numbers of kTypes: 5 is the 2D point and 4 the colour.
    case 5:
        nfx_write_2d(t->ps, key, a, b);
        break;
    case 4:
        nfx_write_rgb(t->ps, key, a, b, c);
        break;
    default:
        // Choices, booleans and integers share this branch, with the parsed double rounded to an
        // int.
        nfx_write_i(t->ps, key, nfx_round_int(a));
        break;
    }
    t->count++;
}

OfxStatus instance_changed(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                           OfxPropertySetHandle)
{
    NfxChange c;
    nfx_change_args(inArgs, &c);
    // Changes of other controls, including those a preset writes, get the default reply here and
    // start no further work.
    if (!nfx_param_changed(c, "preset"))
        return kOfxStatReplyDefault;
    // Only an edit by the user loads a preset. Any other change of the value must not overwrite
    // controls that were adjusted after the preset was chosen.
    if (!nfx_user_edit(c))
        return kOfxStatOK;
    OfxParamSetHandle ps = nfx_param_set(effect);
    // Only the nine looks act; any other index (a host may pass any) writes nothing.
    int idx = nfx_geti_wide(ps, "preset", c.time, 0);
    if (idx < 1 || idx >= bq_preset_count())
        return kOfxStatOK;
    // Groups the many writes into one edit, so the host can undo the preset in a single step. The
    // end call is made just when the begin succeeded, which keeps the pair balanced.
    bool edit = nfx_edit_begin(ps, "NARV Atmos preset");
    HazePresetTarget t = {ps, 0};
    bq_parse_text(bq_preset_text(idx), preset_cb, &t);
    if (edit)
        nfx_edit_end(ps);
    return kOfxStatOK;
}

// ---- render -------------------------------------------------------------------

const int kViewFlags = NFX_IMG_ALPHA | NFX_IMG_NONEMPTY;

// Once the images are held, errors are recorded in st and control runs on to the end, where the
// images are released and the log line is written. Avoid adding returns in between, which would
// skip both.
OfxStatus render(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs, OfxPropertySetHandle)
{
    // Taken first, so the logged time also covers fetching images and reading parameters.
    const double t0 = nr_now_ms();
    double time = 0;
    int rw[4] = {0, 0, 0, 0};
    nfx_render_args(inArgs, &time, rw);

    OfxImageClipHandle srcClip = nullptr;
    OfxPropertySetHandle outImg = nullptr, srcImg = nullptr, depImg = nullptr;
    if (!nfx_source_output(effect, time, &srcClip, &srcImg, &outImg))
        return kOfxStatFailed;

    OfxStatus st = kOfxStatOK;
    // Names the road for the log. The check near the end looks for the prefix "cpu", so new names
    // should use that prefix for CPU renders alone.
    const char *path = "cpu";
    char note[300];
    // An empty note means that there is nothing to report, and the log line below tests its first
    // character.
    memset(note, 0, sizeof note);
    int W = 0, H = 0;
    NfxImage sv, ov, dv;
    // Zeroed because the Metal branch builds a depth record from dv even when no Depth image is
    // present.
    memset(&dv, 0, sizeof dv);
    // The view flags admit single-channel images for the sake of Depth, so source and output are
    // checked for them separately.
    if (nfx_image_view(srcImg, &sv, kViewFlags) != 0 ||
        nfx_image_view(outImg, &ov, kViewFlags) != 0 || sv.comps == 1 || ov.comps == 1) {
        st = kOfxStatErrUnsupported;
    } else {
        W = sv.w;
        H = sv.h;
        OfxRectD rod;
        // The host's function table may lack this entry, so the pointer is tested before the call.
        const bool haveRod = gEffect->clipGetRegionOfDefinition &&
                             gEffect->clipGetRegionOfDefinition(srcClip, time, &rod) == kOfxStatOK;
        HazeSettings s;
        read_params(effect, &s, haveRod ? &rod : nullptr, time);
        // Read on its own, as it selects the renderer and has no field in the settings record.
        const bool cpuOnly = geti(nfx_param_set(effect), "processing", time) == 1;

        // The clip's frame rate is kept only if each call succeeds and the value lies between 1
        // and 1000. Otherwise, for instance with a still that reports 0, the frame counts as 24
        // fps.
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
        // With the estimate chosen, the Depth image is not even fetched.
        if (s.depthSource != 2) {
            depImg = nfx_connected_image(effect, "Depth", time);
            // An image that cannot be viewed is released at once and its handle cleared, so the
            // release at the end does not repeat it. The render then goes on without a map.
            if (depImg && nfx_image_view(depImg, &dv, kViewFlags) != 0) {
                gEffect->clipReleaseImage(depImg);
                depImg = nullptr;
            } else if (depImg) {
                haveDepth = true;
                depth.data = static_cast<const float *>(dv.data);
                depth.stride = dv.stride;
                depth.comps = dv.comps;
                depth.channel = s.depthChannel;
                // A three-component image has no alpha to read, so luminance takes its place.
                if (depth.channel == 4 && dv.comps == 3)
                    depth.channel = 0;
                depth.width = dv.w;
                depth.height = dv.h;
            }
        }

        void *queue = nullptr;
        // When the host renders with Metal, the data pointers of the views are buffers and not CPU
        // addresses, so the bq_process branches below must not be reached.
        if (nfx_metal(inArgs, &queue)) {
            // The kernels use one width and height for source and output and step forward by the
            // stride, so both must have the same bounds and no stride may be zero or negative.
            if (!queue || !nfx_same_bounds(ov, sv) || sv.stride <= 0 || ov.stride <= 0 ||
                (haveDepth && dv.stride <= 0)) {
                st = kOfxStatErrUnsupported;
                // Does not begin with "cpu", so the log keeps this name and the frame size.
                path = "metal-unsupported";
            } else {
                HazeImage si = {sv.data, 0, sv.stride, sv.comps, W, H};
                // The source's W and H hold for the output too, because the bounds were just found
                // equal.
                HazeImage oi = {ov.data, 0, ov.stride, ov.comps, W, H};
                HazeImage di = {dv.data, 0, dv.stride, dv.comps, dv.w, dv.h};
                // The depth channel is taken from the view, where alpha may already have been
                // replaced by luminance, and not from the settings.
                int r = bq_metal_render_host(queue, &s, &si, haveDepth ? &di : nullptr,
                                             haveDepth ? depth.channel : 0, &oi, time, fps,
                                             cpuOnly ? 1 : 0, note, sizeof note);
                // Turns the result of 0, 1 or -1 into the road's name for the log and sets st.
                path = nfx_host_queue_path(r, cpuOnly, &st);
            }
        } else if (nfx_same_bounds(ov, sv) && rw[0] <= ov.x1 && rw[1] <= ov.y1 &&
                   rw[2] >= ov.x2 && rw[3] >= ov.y2) {
            // The render window covers the whole output, which lies on the
            // source: the frame is written straight into the output image.
            if (bq_process(static_cast<const float *>(sv.data), W, H, sv.stride, sv.comps,
                           static_cast<float *>(ov.data), time, fps, ov.stride, ov.comps, &s,
                           haveDepth ? &depth : nullptr) != 0)
                st = kOfxStatErrMemory;
            else
                path = cpuOnly ? "cpu (CPU only)" : "cpu";
        } else {
            // Used when the window covers part of the output or the bounds differ. The whole frame
            // is rendered as RGBA, since each pixel may depend on distant ones, and the window is
            // copied out afterwards. A 1920 x 1080 frame takes 33177600 bytes.
            float *scratch = static_cast<float *>(malloc(sizeof(float) * 4 * (size_t)W * H));
            if (!scratch) {
                st = kOfxStatErrMemory;
            } else if (bq_process(static_cast<const float *>(sv.data), W, H, sv.stride, sv.comps,
                                  scratch, time, fps, 4 * (int64_t)W, 4, &s,
                                  haveDepth ? &depth : nullptr) != 0) {
                st = kOfxStatErrMemory;
            } else {
                path = cpuOnly ? "cpu (CPU only)" : "cpu";
                // Both views are passed because source and output can differ in bounds and
                // component count.
                nfx_copy_window(scratch, 4 * (int64_t)W, sv, ov, rw);
            }
            free(scratch);
        }
    }
    // Drops the "(CPU only)" suffix from a failed render's name and logs a size of 0 x 0 for
    // images that were refused.
    if (st != kOfxStatOK && strncmp(path, "cpu", 3) == 0) {
        path = "cpu";
        if (st == kOfxStatErrUnsupported)
            W = H = 0;
    }
    // Depth is optional and may be null here, whereas source and output were obtained together at
    // the start.
    if (depImg)
        gEffect->clipReleaseImage(depImg);
    gEffect->clipReleaseImage(srcImg);
    gEffect->clipReleaseImage(outImg);
    double gpu = nr_mtl_gpu_ms();
    // A successful render logs its note, which may tell of a fallback; a failed one without a note
    // logs a general text.
    const char *n = (st == kOfxStatOK || note[0]) ? note : "render failed";
    nr_diag_render(kProduct, kVersion, path, W, H, n, nr_now_ms() - t0, gpu);
    return st;
}

// Describe and describe-in-context come from the toolkit (kDesc, kTable).
const NfxAction kActions[] = {
    {kOfxActionLoad, on_load},
    {kOfxImageEffectActionRender, render},
    {kOfxImageEffectActionGetRegionsOfInterest, get_roi},
    {kOfxImageEffectActionIsIdentity, is_identity},
    {kOfxActionInstanceChanged, instance_changed},
};

}  // namespace

// Hosts find the plug-in in saved projects by this identifier, so it must not change.
NARV_OFX_PLUGIN(kPlugin, "com.narv.Atmos", 1, 1, kActions)
