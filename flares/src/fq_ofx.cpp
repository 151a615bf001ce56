// NARV Flares, OpenFX front.
#include "fq_ofx.h"

#include <math.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fq_auto.h"
#include "fq_core.h"
#include "fq_gpu.h"
#include "nr.h"
#include "nr_pool.h"
#include "nr_sat.h"

namespace {

const char kProduct[] = "Flares";
const char kVersion[] = "1.1.4";

const char kDescription[] =
    "NARV Flares 1.1.4: procedural lens flares (glow, halo, rays, anamorphic streak, iris ghost "
    "chain, rings, rainbow, glass dust) on a tracked point or on the brightest lights, with "
    "occlusion. Original NARV implementation. Free.";

// ---- parameter tables -------------------------------------------------------

const NfxGroup kGroups[] = {
    {"grpFlare", "FLARE", 1},
    {"grpPosition", "POSITION & TRACKING", 1},
    {"grpAuto", "AUTO LIGHTS", 0},
    {"grpOcclusion", "OCCLUSION", 0},
    {"grpGlow", "GLOW & HALO", 0},
    {"grpRays", "RAYS", 0},
    {"grpStreak", "ANAMORPHIC STREAK", 0},
    {"grpGhosts", "GHOSTS & IRIS", 0},
    {"grpRings", "RINGS & RAINBOW", 0},
    {"grpDust", "GLASS DUST", 0},
    {"grpOutput", "OUTPUT", 1},
};

// Filled with the preset names on load.
const char *kPresetOpts[FQ_PRESET_COUNT] = {nullptr};
// The position in the list is the value the parameter holds: the code tests 0 for manual, 1 for
// automatic and 2 for both. Reordering the texts would change the meaning of saved projects, and
// the same holds for the other option lists here.
const char *const kModeOpts[] = {"Manual (Track Point)", "Auto (Brightest Lights)",
                                 "Manual + Auto"};
const char *const kDetOpts[] = {"Adaptive (scene-relative)", "Fixed Threshold"};
const char *const kShowOpts[] = {"Off", "Viewer markers", "Burn markers into image"};
const char *const kBladeOpts[] = {"Round",    "5 blades", "6 blades", "7 blades",
                                  "8 blades", "9 blades", "10 blades"};
const char *const kBlendOpts[] = {"Screen", "Add"};
const char *const kViewOpts[] = {"Result", "Flare Only (for Add composite)",
                                 "Source Detect (debug)"};
const char *const kProcOpts[] = {"Auto (Metal GPU)", "CPU only"};

// Gives two initialisers, the array and its length. The length comes from sizeof, so the argument
// must be a real array and not a pointer.
#define OPTS(a) a, (int)(sizeof a / sizeof a[0])

}  // namespace

// After the group name a row has its type number, default, two ranges, option list with count, and
// further defaults such as the pair of lightPos. Where kMap has an entry of the same name,
// make_rows replaces the default given here by the one of the first preset, so editing it in this
// table has no effect.
const NfxParam kParams[] = {
    {"preset", "Preset",
     "Choosing a preset sets every element below (glow, halo, rays, streak, ghosts, rings, rainbow, dust). Brightness, Scale, Colour, position and detection stay. Our own looks.",
     "grpFlare", 2, 0, 0, 0, 0, 0, OPTS(kPresetOpts), 0},
    {"brightness", "Brightness",
     "Overall flare brightness (animatable).",
     "grpFlare", 0, 1, 0, 20, 0, 4, nullptr, 0, 0},
    {"scale", "Scale",
     "Overall flare size (relative to the frame diagonal, so proxy and 4K look the same).",
     "grpFlare", 0, 1, 0.05, 10, 0.1, 4, nullptr, 0, 0},
    {"tint", "Colour",
     "Global colour multiplier for the whole flare.",
     "grpFlare", 6, 0, 0, 0, 0, 0, nullptr, 0, 0},
    {"sourceColour", "Colour From Light",
     "0 = preset colours only; 1 = the flare takes the colour of the light under it.",
     "grpFlare", 0, 0.35, 0, 1, 0, 1, nullptr, 0, 0},
    {"mode", "Mode",
     "Manual: one flare at Light Position (drag the crosshair, then Track Forward / Backward). Auto: a flare on each of the brightest lights, found every frame. Manual + Auto: both.",
     "grpPosition", 2, 0, 0, 0, 0, 0, OPTS(kModeOpts), 0},
    {"lightPos", "Light Position",
     "Normalised frame position (0..1, X from the left, Y from the bottom; outside 0..1 = light off screen). Drag the crosshair in the viewer (OFX overlay on).",
     "grpPosition", 7, 0.32, -1, 2, 0, 1, nullptr, 0, {0.32, 0.68}},
    {"trackFwd", "Track Forward",
     "Track the point under Light Position from the current frame forward and write a keyframe on every frame (stops on low match, at the frame edge, at the clip end or after Track Range).",
     "grpPosition", 4, 0, 0, 0, 0, 0, nullptr, 0, 0},
    {"trackBwd", "Track Backward",
     "Same, toward the start of the clip.",
     "grpPosition", 4, 0, 0, 0, 0, 0, nullptr, 0, 0},
    {"trackClear", "Clear Position Keys",
     "Delete every keyframe of Light Position (keeps the value of the current frame).",
     "grpPosition", 4, 0, 0, 0, 0, 0, nullptr, 0, 0},
    {"trackRange", "Track Range (frames)",
     "Most frames one Track button press goes.",
     "grpPosition", 1, 300, 1, 5000, 1, 1000, nullptr, 0, 0},
    {"patchSize", "Patch Size (px)",
     "Half size of the tracked patch, in full-resolution pixels. Bigger = steadier on lights with surroundings.",
     "grpPosition", 0, 20, 4, 120, 6, 60, nullptr, 0, 0},
    {"searchRadius", "Search Radius (px)",
     "How far the point may move per frame (full-resolution pixels).",
     "grpPosition", 0, 48, 4, 400, 8, 200, nullptr, 0, 0},
    {"minMatch", "Min Match",
     "Tracking stops when the correlation of the best match drops under this (0..1).",
     "grpPosition", 0, 0.6, 0, 1, 0, 1, nullptr, 0, 0},
    {"liveTrack", "Live Track (no keys)",
     "Fallback when the Track buttons cannot fetch frames in the host: the point is tracked during render from Reference Frame (where Light Position is read) to the current frame, cached per instance. Light Position keys at other frames are ignored while this is on.",
     "grpPosition", 3, 0, 0, 0, 0, 0, nullptr, 0, 0},
    {"refFrame", "Reference Frame",
     "Live Track starts here (timeline frame of this clip).",
     "grpPosition", 0, 0, -1000000, 1000000, 0, 1000, nullptr, 0, 0},
    {"showOverlay", "Show Crosshair",
     "Viewer crosshair for Light Position (needs the OFX overlay / on-screen controls enabled in the viewer).",
     "grpPosition", 3, 1, 0, 0, 0, 0, nullptr, 0, 0},
    {"trackInfo", "Track Info",
     "Result of the last Track button press.",
     "grpPosition", 5, 0, 0, 0, 0, 0, nullptr, 0, 0},
    {"autoMethod", "Detection",
     "Adaptive: the threshold comes from the frame's own brightness (median background and the brightest cells), so dark night footage and bright scenes both find their lights. Fixed Threshold: the old behaviour, an absolute luma level (Threshold below).",
     "grpAuto", 2, 0, 0, 0, 0, 0, OPTS(kDetOpts), 0},
    {"sensitivity", "Sensitivity",
     "Adaptive only: higher also finds dimmer lights (lowers the threshold between the background and the brightest light).",
     "grpAuto", 0, 0.5, 0, 1, 0, 1, nullptr, 0, 0},
    {"minLights", "Min Lights",
     "Whenever any highlight exists, at least this many flares are drawn (the threshold is lowered until that many lights are found). 0 = off.",
     "grpAuto", 1, 1, 0, 8, 0, 8, nullptr, 0, 0},
    {"showLights", "Show Detected Lights",
     "Markers (ring + cross) on every light that gets a flare, so you see where Auto looks and tracks. Viewer markers: only in the viewer (OFX overlay on), never in the render. Burn markers: drawn into the image (also in Flare Only), switch off before the final render.",
     "grpAuto", 2, 1, 0, 0, 0, 0, OPTS(kShowOpts), 0},
    {"threshold", "Threshold (Fixed)",
     "Fixed Threshold mode only: luma a pixel must reach to count as a light (in the clip's values: 1.0 = white in Rec.709).",
     "grpAuto", 0, 0.85, 0, 20, 0.3, 1.5, nullptr, 0, 0},
    {"maxLights", "Max Lights",
     "How many of the strongest lights get a flare.",
     "grpAuto", 1, 6, 1, 32, 1, 16, nullptr, 0, 0},
    {"minSize", "Min Size (px)",
     "Smallest light (diameter, full-resolution pixels). Adaptive detection accepts half of this, so distant headlights still count.",
     "grpAuto", 0, 2, 0, 200, 0, 40, nullptr, 0, 0},
    {"maxSize", "Max Size (% width)",
     "Bigger bright areas (sky, white walls) are ignored.",
     "grpAuto", 0, 12, 0.5, 100, 1, 40, nullptr, 0, 0},
    {"mergeDist", "Merge Distance (%)",
     "Lights closer than this (percent of the diagonal) become one.",
     "grpAuto", 0, 2.5, 0, 20, 0, 10, nullptr, 0, 0},
    {"skipBottom", "Skip Bottom (%)",
     "Ignore lights in the bottom part of the frame (wet-road reflections, car bonnet). 0 = whole frame.",
     "grpAuto", 0, 0, 0, 100, 0, 100, nullptr, 0, 0},
    {"skipTop", "Skip Top (%)",
     "Ignore lights in the top part of the frame.",
     "grpAuto", 0, 0, 0, 100, 0, 100, nullptr, 0, 0},
    {"autoGain", "Light Response",
     "How strongly a light's size and brightness drive its flare.",
     "grpAuto", 0, 1, 0, 10, 0, 3, nullptr, 0, 0},
    {"sizeByBrightness", "Size By Brightness",
     "0 = all auto flares the same size; 1 = bigger lights get bigger flares.",
     "grpAuto", 0, 0.6, 0, 1, 0, 1, nullptr, 0, 0},
    {"autoSmooth", "Temporal Smoothing",
     "Lights are tracked over the previous 2..6 frames (nearest-neighbour association, position smoothing, fade in over 2 frames, fade out over 1..4): no flicker, no popping. 0 = this frame only (no extra frame fetches). Deterministic in any render order.",
     "grpAuto", 0, 0.6, 0, 1, 0, 1, nullptr, 0, 0},
    {"occlusion", "Occlusion",
     "Manual light: the flare follows the brightness under the point, so it fades when something passes in front (set to 1 when the point sits on a real light). 0 = always full (e.g. a sun placed in empty sky).",
     "grpOcclusion", 0, 0, 0, 1, 0, 1, nullptr, 0, 0},
    {"occRadius", "Sample Radius (px)",
     "Area that is measured around the point (full-resolution pixels).",
     "grpOcclusion", 0, 6, 0.5, 200, 1, 40, nullptr, 0, 0},
    {"occLow", "Gone Below",
     "Mean luma at or under this = flare off.",
     "grpOcclusion", 0, 0.3, 0, 20, 0, 1.5, nullptr, 0, 0},
    {"occHigh", "Full Above",
     "Mean luma at or over this = full flare.",
     "grpOcclusion", 0, 0.75, 0, 20, 0, 1.5, nullptr, 0, 0},
    {"occSmooth", "Occlusion Smoothing",
     "Averages with the two previous frames so the fade is soft.",
     "grpOcclusion", 0, 0.5, 0, 1, 0, 1, nullptr, 0, 0},
    {"glowAmount", "Glow",
     "Hot core + soft skirt around the light.",
     "grpGlow", 0, 1, 0, 10, 0, 3, nullptr, 0, 0},
    {"glowSize", "Glow Size",
     "",
     "grpGlow", 0, 1, 0.05, 20, 0.1, 5, nullptr, 0, 0},
    {"flareColour", "Glow Colour",
     "Colour of glow, halo, rays and rings.",
     "grpGlow", 6, 0, 0, 0, 0, 0, nullptr, 0, 0},
    {"haloAmount", "Halo",
     "Wide ring around the light.",
     "grpGlow", 0, 0.25, 0, 10, 0, 2, nullptr, 0, 0},
    {"haloRadius", "Halo Radius",
     "",
     "grpGlow", 0, 0.9, 0.05, 10, 0.1, 3, nullptr, 0, 0},
    {"haloWidth", "Halo Width",
     "",
     "grpGlow", 0, 0.6, 0.05, 10, 0.1, 3, nullptr, 0, 0},
    {"haloDispersion", "Halo Dispersion",
     "Red outside, blue inside.",
     "grpGlow", 0, 0.5, 0, 4, 0, 2, nullptr, 0, 0},
    {"raysAmount", "Rays",
     "Starburst.",
     "grpRays", 0, 0.35, 0, 10, 0, 2, nullptr, 0, 0},
    {"rayCount", "Ray Count",
     "",
     "grpRays", 1, 6, 1, 48, 2, 32, nullptr, 0, 0},
    {"rayLength", "Ray Length",
     "",
     "grpRays", 0, 0.35, 0.01, 5, 0.05, 2, nullptr, 0, 0},
    {"rayRandom", "Ray Randomness",
     "Jitter of angle, length and strength per ray.",
     "grpRays", 0, 0.4, 0, 1, 0, 1, nullptr, 0, 0},
    {"rayThickness", "Ray Thickness",
     "",
     "grpRays", 0, 0.8, 0.05, 10, 0.1, 3, nullptr, 0, 0},
    {"rayRotation", "Ray Rotation",
     "Degrees.",
     "grpRays", 0, 0, -360, 360, -180, 180, nullptr, 0, 0},
    {"raySeed", "Ray Seed",
     "Another random pattern.",
     "grpRays", 1, 3, 0, 9999, 0, 100, nullptr, 0, 0},
    {"streakAmount", "Streak",
     "Horizontal anamorphic streak.",
     "grpStreak", 0, 0.55, 0, 10, 0, 3, nullptr, 0, 0},
    {"streakLength", "Streak Length",
     "",
     "grpStreak", 0, 1, 0.02, 10, 0.1, 3, nullptr, 0, 0},
    {"streakThickness", "Streak Thickness",
     "",
     "grpStreak", 0, 0.8, 0.05, 10, 0.1, 3, nullptr, 0, 0},
    {"streakColour", "Streak Colour",
     "",
     "grpStreak", 6, 0, 0, 0, 0, 0, nullptr, 0, 0},
    {"ghostAmount", "Ghosts",
     "Iris-shaped reflections on the line from the light through the frame centre.",
     "grpGhosts", 0, 0.6, 0, 10, 0, 3, nullptr, 0, 0},
    {"ghostCount", "Ghost Count",
     "",
     "grpGhosts", 1, 7, 0, 64, 0, 24, nullptr, 0, 0},
    {"ghostSize", "Ghost Size",
     "",
     "grpGhosts", 0, 0.9, 0.05, 10, 0.1, 3, nullptr, 0, 0},
    {"ghostSpread", "Ghost Spread",
     "How far along the axis the ghosts spread (1 = up to past the mirror point).",
     "grpGhosts", 0, 1, 0, 3, 0, 2, nullptr, 0, 0},
    {"ghostColour", "Ghost Colour",
     "",
     "grpGhosts", 6, 0, 0, 0, 0, 0, nullptr, 0, 0},
    {"ghostVariation", "Colour Variation",
     "Hue spread between ghosts.",
     "grpGhosts", 0, 0.5, 0, 2, 0, 1, nullptr, 0, 0},
    {"ghostSeed", "Ghost Seed",
     "Another ghost chain.",
     "grpGhosts", 1, 11, 0, 9999, 0, 100, nullptr, 0, 0},
    {"irisBlades", "Iris",
     "Shape of the ghosts (aperture blades). About a third of the ghosts stay round.",
     "grpGhosts", 2, 2, 0, 0, 0, 0, OPTS(kBladeOpts), 0},
    {"irisRotation", "Iris Rotation",
     "Degrees.",
     "grpGhosts", 0, 10, -360, 360, -180, 180, nullptr, 0, 0},
    {"chromaticEdge", "Chromatic Edge",
     "Colour fringes on ghost edges.",
     "grpGhosts", 0, 0.6, 0, 4, 0, 2, nullptr, 0, 0},
    {"ghostSoftness", "Ghost Softness",
     "",
     "grpGhosts", 0, 0.25, 0, 3, 0, 1, nullptr, 0, 0},
    {"ringAmount", "Rings",
     "Thin rings around the light.",
     "grpRings", 0, 0.15, 0, 10, 0, 2, nullptr, 0, 0},
    {"ringRadius", "Ring Radius",
     "",
     "grpRings", 0, 1.2, 0.05, 10, 0.1, 4, nullptr, 0, 0},
    {"rainbowAmount", "Rainbow",
     "Spectral arc, strongest on the side facing the frame centre.",
     "grpRings", 0, 0, 0, 10, 0, 2, nullptr, 0, 0},
    {"rainbowRadius", "Rainbow Radius",
     "",
     "grpRings", 0, 1, 0.05, 10, 0.1, 3, nullptr, 0, 0},
    {"dustAmount", "Dust & Scratches",
     "Procedural specks and fine scratches on the front glass, only visible where the flare lights them.",
     "grpDust", 0, 0.25, 0, 10, 0, 2, nullptr, 0, 0},
    {"dustScale", "Dust Scale",
     "",
     "grpDust", 0, 1, 0.1, 10, 0.2, 4, nullptr, 0, 0},
    {"dustSeed", "Dust Seed",
     "",
     "grpDust", 1, 5, 0, 9999, 0, 100, nullptr, 0, 0},
    {"blend", "Blend",
     "Screen keeps highlights from clipping; Add is physically additive.",
     "grpOutput", 2, 0, 0, 0, 0, 0, OPTS(kBlendOpts), 0},
    {"view", "View",
     "Result; Flare Only (flare over black, alpha 1: put it on a layer node with Add); Source Detect (debug: green = above threshold, orange = auto lights, cyan = manual point and its occlusion sample).",
     "grpOutput", 2, 0, 0, 0, 0, 0, OPTS(kViewOpts), 0},
    {"processing", "Processing",
     "Auto: the flare is drawn on the GPU (Metal) when Resolve renders on Metal; light detection, tracking and occlusion stay on the CPU. CPU only: the 1.0 CPU renderer (reference, fallback). Log: ~/Library/Logs/NARV Flares.log.",
     "grpOutput", 2, 0, 0, 0, 0, 0, OPTS(kProcOpts), 0},
};
const int kParamCount = (int)(sizeof kParams / sizeof kParams[0]);
// The number 76 also stands in gRows and kTable below. Adding or removing a parameter means
// changing it in all three places, and this check stops the build when the table alone was
// changed.
static_assert(sizeof kParams / sizeof kParams[0] == 76, "76 parameters");

namespace {

// The order follows the type numbers used in kParams and the entries of kTypes; make_rows switches
// on these names, so all three must stay in step.
enum { PT_DOUBLE, PT_INT, PT_CHOICE, PT_BOOL, PT_BUTTON, PT_LABEL, PT_RGB, PT_2D };

// Thread-local values of the render running on this thread.
thread_local const NRBackend *tDl = nullptr;  // host-queue session backend, or none
// Set by render together with tDl and cleared again before it returns. fetchx, view_of, release
// and auto_lights read both instead of taking the session as an argument, so they must be called
// on the thread that renders. Outside a render tDl is null and images are handled as CPU memory.
thread_local int tGpuOk = 0;                    // that session holds the flare kernels
thread_local char tAutoNote[240];               // automatic detection's note
// Detections and their intensities of the window frames of one render.
thread_local LightBlob bl[8][FQ_MAX_DETECT];
// Eight slots are enough for the longest window auto_lights can build, seven earlier frames and
// the current one. Being thread-local, two renders on different threads do not share them.
thread_local float dr[8][FQ_MAX_DETECT];

// ---- parameter readers ------------------------------------------------------------

OfxParamSetHandle param_set(OfxImageEffectHandle effect)
{
    return nfx_param_set(effect);
}

OfxParamHandle param(OfxParamSetHandle ps, const char *name)
{
    return nfx_param(ps, name);
}

// Integer, choice or boolean at the time; 0 when missing.
int geti(OfxParamSetHandle ps, const char *name, double time)
{
    return nfx_geti(ps, name, time, 0);
}

// Double at the time; 0 when missing.
double getd(OfxParamSetHandle ps, const char *name, double time)
{
    return nfx_getd(ps, name, time, 0);
}

// Whether a parameter exists and could be read (doubles).
bool readd(OfxParamSetHandle ps, const char *name, double time, double *v)
{
    return nfx_read_d(ps, name, time, v);
}

// Light Position at the time; (0.5, 0.5) when missing.
void get2(OfxParamSetHandle ps, double time, double *x, double *y)
{
    double v[2] = {0.5, 0.5};
    // A read that fails may have filled one of the two numbers already, so both are set back to
    // the middle of the frame.
    if (!nfx_read_2d(ps, "lightPos", time, v)) {
        v[0] = 0.5;
        v[1] = 0.5;
    }
    *x = v[0];
    *y = v[1];
}

// Colour at the time; (1, 1, 1) when missing.
void getc(OfxParamSetHandle ps, const char *name, double time, float out[3])
{
    double c[3] = {1, 1, 1};
    if (!nfx_read_rgb(ps, name, time, c))
        c[0] = c[1] = c[2] = 1;
    out[0] = (float)c[0];
    out[1] = (float)c[1];
    out[2] = (float)c[2];
}

// Reads three values directly and the rest by way of kMap, the table that write_preset and
// make_rows also walk. A new flare element with a row there is thus read, preset and given its
// default without a change here. Fields that have no row stay 0 from the memset.
void read_flare(OfxParamSetHandle ps, FlareSettings *s, double time)
{
    memset(s, 0, sizeof *s);
    s->brightness = (float)getd(ps, "brightness", time);
    s->scale = (float)getd(ps, "scale", time);
    getc(ps, "tint", time, s->tint);
    for (const FlareMapRow &r : kMap) {
        switch (r.kind) {
        case FQ_KIND_FLOAT:
            *fq_map_float(s, &r) = (float)getd(ps, r.name, time);
            break;
        case FQ_KIND_INT:
            *fq_map_int(s, &r) = geti(ps, r.name, time);
            break;
        case FQ_KIND_COLOUR:
            getc(ps, r.name, time, fq_map_float(s, &r));
            break;
        // The remaining kind is the iris. Its parameter holds the position in the option list,
        // which is converted to the number of blades the flare code works with; write_preset makes
        // the opposite conversion.
        default:
            *fq_map_int(s, &r) = fq_blades_from_option(geti(ps, r.name, time));
            break;
        }
    }
}

// ---- load and describe ----------------------------------------------------------------

// Type numbers of the rows above: 0 double, 1 integer, 2 choice, 3 boolean,
// 4 push button, 5 label text, 6 colour (RGB), 7 2D double.
const NfxType kTypes[] = {
    {NFX_DOUBLE, 1, 0, 0.01, 2, kOfxParamDoubleTypePlain, 0},
    {NFX_INT, 0, 0, 0, -1, nullptr, 0},
    {NFX_CHOICE, 0, 0, 0, -1, nullptr, 0},
    {NFX_BOOL, 0, 0, 0, -1, nullptr, 0},
    {NFX_BUTTON, -1, 0, 0, -1, nullptr, 0},
    {NFX_STRING, 0, 0, 0, -1, kOfxParamStringIsLabel, NFX_P_NO_EVAL | NFX_P_NO_PERSIST},
    {NFX_RGB, 1, 0, 0, -1, nullptr, 0},
    {NFX_2D, 1, 0, 0.001, 4, kOfxParamDoubleTypePlain, NFX_P_RANGE2},
};

// The rows as described: the table with the defaults of the first preset
// (and its iris as the Aperture Blades option), made at Load.
NfxParam gRows[76];
const NfxParamTable kTable = {gRows, 76, kTypes, 8, kGroups,
                              (int)(sizeof kGroups / sizeof kGroups[0])};

// Copies each row of kParams and then replaces what depends on the presets, so a fresh instance
// starts with the look of preset 0. Rows that kMap does not name keep the default of the table.
void make_rows()
{
    const FlareSettings &p0 = kPresets[0].s;
    for (int i = 0; i < kParamCount; i++) {
        NfxParam &r = gRows[i];
        r = kParams[i];
        const FlareMapRow *m = fq_map_find(r.name);
        switch (r.type) {
        case PT_DOUBLE:
            if (m)
                r.def = (double)*fq_map_cfloat(&p0, m);
            break;
        case PT_INT:
            if (m)
                r.def = *fq_map_cint(&p0, m);
            break;
        case PT_CHOICE:
            if (m && m->kind == FQ_KIND_BLADES)
                r.def = fq_option_from_blades(*fq_map_cint(&p0, m));
            break;
        case PT_LABEL:
            r.text = "-";
            break;
        case PT_RGB:
            // A colour without an entry in kMap, such as the global tint, starts at white, which
            // leaves the flare's colour unchanged when multiplied.
            for (int k = 0; k < 3; k++)
                r.def3[k] = m ? fq_map_cfloat(&p0, m)[k] : 1;
            break;
        default:
            break;
        }
        // The render reads neither of these two values, so changing them need not make the host
        // draw the frame again.
        if (strcmp(r.name, "showOverlay") == 0 || strcmp(r.name, "trackRange") == 0)
            r.flags |= NFX_P_NO_EVAL;
    }
}

// The Source is marked temporal because smoothing, occlusion and live tracking fetch it at frames
// other than the one being drawn.
const NfxClip kClips[] = {
    {kOfxImageEffectSimpleSourceClipName, nullptr, NFX_COMP_RGBA | NFX_COMP_RGB,
     NFX_CLIP_TEMPORAL},
    {kOfxImageEffectOutputClipName, nullptr, NFX_COMP_RGBA | NFX_COMP_RGB, NFX_CLIP_OUTPUT},
};

// The fields are positional, so the numbers have to stay in the order named by the trailing
// comments. Tiles are off: a light anywhere in the frame can brighten any pixel, and detection
// needs the whole picture.
const NfxEffectDesc kDesc = {
    "NARV Flares", "NARV Orvanta", kDescription,
    NFX_CTX_FILTER | NFX_CTX_GENERAL, 0,  // contexts, pixel depths (float)
    0, 1, 1, 0, 0,                      // tiles, multi-resolution, temporal, single, host threading
    nullptr, nr_mtl_available, &fq_overlay_main,  // thread safety (full), Metal, overlay
    kClips, 2,
};

OfxStatus on_load(OfxImageEffectHandle, OfxPropertySetHandle, OfxPropertySetHandle)
{
    static_assert(sizeof gRows / sizeof gRows[0] == sizeof kParams / sizeof kParams[0],
                  "one described row per parameter row");
    // kTable points at gRows, which is empty until this call, so the rows are filled before the
    // table is handed over.
    make_rows();
    OfxStatus st = nfx_load(NFX_MESSAGE_V1, &kDesc, &kTable);
    if (st != kOfxStatOK)
        return st;
    // The preset row of kParams refers to this array and not to its contents, so the names only
    // have to be in place before the host asks for the description, which comes after the load
    // action.
    for (int i = 0; i < FQ_PRESET_COUNT; i++)
        kPresetOpts[i] = kPresets[i].name;
    fq_overlay_init(gHost, gEffect, gProp, gParam);
    return kOfxStatOK;
}


// ---- instances -------------------------------------------------------------------------

FlareInstance *inst_of(OfxImageEffectHandle effect)
{
    return static_cast<FlareInstance *>(nfx_instance_data(effect));
}

OfxStatus create_instance(OfxImageEffectHandle effect, OfxPropertySetHandle, OfxPropertySetHandle)
{
    // The zeroed record is a valid start: no key, no anchor and no position arrays, all of which
    // live_track makes when it first needs them.
    FlareInstance *fi = static_cast<FlareInstance *>(calloc(1, sizeof(FlareInstance)));
    // A failed allocation is not reported as an error, because only the live-track cache depends
    // on the record. live_track answers a missing one with the reference position.
    if (!fi)
        return kOfxStatOK;  // the instance runs without a record
    pthread_mutex_init(&fi->mu, nullptr);
    if (!nfx_set_instance_data(effect, fi)) {
        pthread_mutex_destroy(&fi->mu);
        free(fi);
    }
    return kOfxStatOK;
}

OfxStatus destroy_instance(OfxImageEffectHandle effect, OfxPropertySetHandle,
                           OfxPropertySetHandle)
{
    FlareInstance *fi = inst_of(effect);
    if (!fi)
        return kOfxStatOK;
    // The host's pointer is cleared before anything is freed, so that a later lookup cannot find
    // the dead record.
    nfx_set_instance_data(effect, nullptr);
    // The anchor owns memory only while anchorValid is set. The position arrays need no such test,
    // as free accepts the null they hold when live tracking was not used.
    if (fi->anchorValid)
        fq_pyr_free(&fi->anchor);
    pthread_mutex_destroy(&fi->mu);
    free(fi->fwdX);
    free(fi->fwdY);
    free(fi->bwdX);
    free(fi->bwdY);
    free(fi);
    return kOfxStatOK;
}

// ---- actions -----------------------------------------------------------------------------

OfxStatus get_roi(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                  OfxPropertySetHandle outArgs)
{
    // The whole Source is requested whatever part of the output is drawn, because a light outside
    // that part can still throw glow, streaks or ghosts into it.
    return nfx_roi_whole(effect, inArgs, outArgs, nullptr, 0, false);
}

// Tells the host which Source frames render will ask for, so it has to follow the same conditions
// as auto_lights, live_track and the occlusion sampling. The range starts as the current frame
// alone and is only ever widened.
OfxStatus frames_needed(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                        OfxPropertySetHandle outArgs)
{
    double t = 0;
    gProp->propGetDouble(inArgs, kOfxPropTime, 0, &t);
    OfxParamSetHandle ps = param_set(effect);
    double a = t, b = t;
    if (param(ps, "mode")) {
        const int mode = geti(ps, "mode", t);
        if (mode != 0) {
            double w = 0;
            const double sm = getd(ps, "autoSmooth", t);
            if (sm > 0.001) {
                // Must give the same window as auto_lights. For a smoothing of 0.6, 4 * 0.6 rounds
                // to 2, plus 2 makes four earlier frames; for 1 it makes six.
                const int E = nfx_round_int(4 * sm);
                w = E + 2 < 7 ? E + 2 : 7;
            }
            a = t - w;
        }
        // Pure automatic mode ends here, since occlusion and live tracking concern the manual
        // light only and must not widen the range.
        if (mode == 1) {
            double r[2] = {a, b};
            gProp->propSetDoubleN(outArgs, kOfxImageClipPropFrameRange_ "Source", 2, r);
            return kOfxStatOK;
        }
    }
    // Occlusion smoothing samples the two frames before the current one. fmin keeps an earlier
    // start that the automatic window may already have set.
    if (getd(ps, "occlusion", t) > 0 && getd(ps, "occSmooth", t) > 0.001)
        a = fmin(a, t - 2);
    // Live tracking walks from the reference frame to the current one, so both must lie in the
    // range. With the current frame at 120, a reference of 100 gives 100 to 120, and a reference
    // of 150 extends the end to 150.
    if (geti(ps, "liveTrack", t)) {
        const double r = getd(ps, "refFrame", t);
        a = fmin(a, r);
        b = fmax(t, r);
    }
    double r[2] = {a, b};
    gProp->propSetDoubleN(outArgs, kOfxImageClipPropFrameRange_ "Source", 2, r);
    return kOfxStatOK;
}

OfxStatus is_identity(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                      OfxPropertySetHandle outArgs)
{
    double time = 0;
    gProp->propGetDouble(inArgs, kOfxPropTime, 0, &time);
    OfxParamSetHandle ps = param_set(effect);
    double b = 0;
    // Any positive brightness needs a render. With a brightness of zero, or one that cannot be
    // read, the frame passes through as the Source, except in the other two views handled below,
    // which differ from it even without a flare.
    if (readd(ps, "brightness", time, &b) && b > 0)
        return kOfxStatReplyDefault;
    int view = 0;
    if (nfx_read_i(ps, "view", time, &view) && view != 0)
        return kOfxStatReplyDefault;
    gProp->propSetString(outArgs, kOfxPropName, 0, kOfxImageEffectSimpleSourceClipName);
    return kOfxStatOK;
}

void set_label(OfxParamSetHandle ps, const char *name, const char *text)
{
    nfx_write_s(ps, name, text);
}

bool edit_begin(OfxParamSetHandle ps, const char *label)
{
    return nfx_edit_begin(ps, label);
}

// Writes just the parameters named in kMap, which is why brightness, scale, tint, position and
// detection keep their values. The index is not checked here; the caller has to pass one within
// the presets.
void write_preset(OfxParamSetHandle ps, int idx)
{
    const FlareSettings &img = kPresets[idx].s;
    for (const FlareMapRow &r : kMap) {
        switch (r.kind) {
        case FQ_KIND_FLOAT:
            nfx_write_d(ps, r.name, (double)*fq_map_cfloat(&img, &r));
            break;
        case FQ_KIND_INT:
            nfx_write_i(ps, r.name, *fq_map_cint(&img, &r));
            break;
        case FQ_KIND_COLOUR: {
            const float *c = fq_map_cfloat(&img, &r);
            nfx_write_rgb(ps, r.name, (double)c[0], (double)c[1], (double)c[2]);
            break;
        }
        default:
            nfx_write_i(ps, r.name, fq_option_from_blades(*fq_map_cint(&img, &r)));
            break;
        }
    }
}

int fetchx(OfxImageClipHandle clip, double time, ImageView *v, bool download);
void release(ImageView *v);
int fq_track_button(OfxImageEffectHandle effect, int dir, char *text, size_t size, double t0,
                    double s);

OfxStatus instance_changed(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                           OfxPropertySetHandle)
{
    NfxChange c;
    nfx_change_args(inArgs, &c);
    if (!c.type || strcmp(c.type, kOfxTypeParameter) != 0 || !c.name)
        return kOfxStatReplyDefault;
    const char *name = c.name, *reason = c.reason;
    const double time = c.time;
    OfxParamSetHandle ps = param_set(effect);

    if (strcmp(name, "preset") == 0) {
        // Only an edit by the user applies the preset. A change coming from elsewhere, for example
        // the host restoring values, must not overwrite elements that were adjusted after the
        // preset was chosen. A missing reason counts as a user edit.
        if (reason && strcmp(reason, kOfxChangeUserEdited) != 0)
            return kOfxStatOK;
        const bool edit = edit_begin(ps, "NARV Flares preset");
        // An index outside the presets (a host may pass any) changes nothing.
        const int idx = nfx_geti_wide(ps, "preset", time, 0);
        if (idx >= 0 && idx < FQ_PRESET_COUNT)
            write_preset(ps, idx);
        // The end call is made only when the begin call succeeded, so the two stay paired on hosts
        // that do not offer edit blocks.
        if (edit)
            nfx_edit_end(ps);
        return kOfxStatOK;
    }
    if (strcmp(name, "trackFwd") == 0 || strcmp(name, "trackBwd") == 0) {
        double rs[2] = {1, 1};
        // Patch size and search radius are given in full-resolution pixels. The render scale
        // brings them to the size of the images the host delivers, for example half of each at a
        // proxy scale of 0.5.
        if (gProp->propGetDoubleN(inArgs, kOfxImageEffectPropRenderScale, 2, rs) != kOfxStatOK)
            rs[0] = 1;
        char text[256];
        const int rc = fq_track_button(effect, strcmp(name, "trackFwd") == 0 ? 1 : -1, text,
                                       sizeof text, time, rs[0] > 0 ? rs[0] : 1);
        set_label(ps, "trackInfo", text);
        // Only -2, a host that gave no first frame, opens a message box, because the button cannot
        // work there at all. The other outcomes are told in the Track Info label alone.
        if (rc == -2)
            nfx_message(effect, kOfxMessageError, "narv.flares.track", "NARV Flares: %s", text);
        return kOfxStatOK;
    }
    if (strcmp(name, "trackClear") == 0) {
        OfxParamHandle h = param(ps, "lightPos");
        if (!h)
            return kOfxStatOK;
        double x = 0.5, y = 0.5;
        // The position is read before the keys go, because it may exist only as a value between
        // keys. It is written back afterwards as a constant, so the light stays where it was at
        // this frame.
        get2(ps, time, &x, &y);
        const bool edit = edit_begin(ps, "NARV Flares: clear keys");
        if (gParam->paramDeleteAllKeys)
            gParam->paramDeleteAllKeys(h);
        if (gParam->paramSetValue)
            gParam->paramSetValue(h, x, y);
        if (edit)
            nfx_edit_end(ps);
        set_label(ps, "trackInfo", "position keys cleared");
        return kOfxStatOK;
    }
    return kOfxStatReplyDefault;
}

// ---- host images -----------------------------------------------------------------------------

// Bytes from the first pixel of the bottom row to the last pixel of the top row.
size_t view_bytes(const ImageView &v)
{
    // The last row counts with its pixels only and not its padding, since a host buffer may end
    // right there. Three rows of four RGBA pixels with a stride of 20 floats give (2 * 20 + 16) *
    // 4 = 224 bytes. The sum needs a positive stride.
    return ((size_t)(v.h - 1) * (size_t)v.stride + (size_t)v.w * (size_t)v.comps) * 4;
}

int view_of(OfxPropertySetHandle img, ImageView *v)
{
    memset(v, 0, sizeof *v);
    NfxImage iv;
    if (nfx_image_view(img, &iv, NFX_IMG_NONEMPTY) != 0)
        return -2;  // not an image the front takes
    void *data = iv.data;
    const int rb = iv.rowBytes;
    v->comps = iv.comps;
    v->stride = iv.stride;
    v->x1 = iv.x1;
    v->y1 = iv.y1;
    v->x2 = iv.x2;
    v->y2 = iv.y2;
    v->w = iv.w;
    v->h = iv.h;
    // Inside a Metal render the host's data pointer is a buffer object and not readable memory. It
    // goes to mbuf, and data stays null until fetchx has made a copy the CPU can read.
    if (tDl) {
        // A host buffer shorter than the rows addressed in it is refused.
        if (rb <= 0 || nr_mtl_length(data) < view_bytes(*v))
            return -1;
        v->mbuf = data;
    } else {
        v->data = static_cast<float *>(data);
    }
    return 0;
}

// Gives back the shared copy and the host image, and clears both handles so that a second call, or
// one on a zeroed view, does nothing. It reads tDl, so it must run before render clears that. The
// view's data may not be read afterwards.
void release(ImageView *v)
{
    if (v->dbuf && tDl)
        tDl->release(tDl->ctx, v->dbuf);
    v->dbuf = nullptr;
    if (v->image)
        gEffect->clipReleaseImage(static_cast<OfxPropertySetHandle>(v->image));
    v->image = nullptr;
}

// On success the view owns the host image until release is called. On failure it holds nothing, so
// the caller has nothing to give back. The result is -2 for an image of an unfit kind and -1 for
// all other failures.
int fetchx(OfxImageClipHandle clip, double time, ImageView *v, bool download)
{
    OfxPropertySetHandle img = nullptr;
    memset(v, 0, sizeof *v);
    if (!clip || gEffect->clipGetImage(clip, time, nullptr, &img) != kOfxStatOK || !img)
        return -1;
    const int viewed = view_of(img, v);
    if (viewed != 0) {
        gEffect->clipReleaseImage(img);
        memset(v, 0, sizeof *v);
        return viewed == -2 ? -2 : -1;  // -2: an image the front does not take
    }
    v->image = img;
    // A CPU image can be read as it is. On Metal with download false only mbuf is set, which is
    // enough for the kernels and saves a copy and a wait.
    if (!tDl || !download)
        return 0;
    void *cpu = nullptr;
    v->dbuf = fq_download(tDl, v->mbuf, view_bytes(*v), &cpu);
    if (!v->dbuf) {
        release(v);
        return -1;
    }
    // The copy starts at the same byte as the host buffer and keeps its stride, so the rows are
    // found in it in the same way.
    v->data = static_cast<float *>(cpu);
    return 0;
}

// ---- detection picture helpers ------------------------------------------------------------------

void draw_disc(float *pic, int w, int h, const float col[3], float cx, float cy, float r0,
               float r1)
{
    // The bounding box is cut to the picture before the loop, so a ring partly or wholly outside
    // is harmless. The casts to int need coordinates within int range, which is why detect_picture
    // sends the manual point through hold first.
    int ya = (int)(cy - r1 - 1), yb = (int)(cy + r1 + 1);
    int xa = (int)(cx - r1 - 1), xb = (int)(cx + r1 + 1);
    ya = ya < 0 ? 0 : ya;
    xa = xa < 0 ? 0 : xa;
    yb = yb > h - 1 ? h - 1 : yb;
    xb = xb > w - 1 ? w - 1 : xb;
    for (int y = ya; y <= yb; y++)
        for (int x = xa; x <= xb; x++) {
            const float dx = (float)x + 0.5f - cx, dy = (float)y + 0.5f - cy;
            const float d = sqrtf(dx * dx + dy * dy);
            if (d >= r0 && d <= r1)
                memcpy(pic + ((size_t)y * w + x) * 4, col, 3 * sizeof(float));
        }
}

void draw_cross(float *pic, int w, int h, const float col[3], float cx, float cy, float L,
                float t)
{
    int ya = (int)(cy - L), yb = (int)(cy + L);
    int xa = (int)(cx - L), xb = (int)(cx + L);
    ya = ya < 0 ? 0 : ya;
    xa = xa < 0 ? 0 : xa;
    yb = yb > h - 1 ? h - 1 : yb;
    xb = xb > w - 1 ? w - 1 : xb;
    for (int y = ya; y <= yb; y++)
        for (int x = xa; x <= xb; x++)
            if (fabsf((float)x + 0.5f - cx) <= t || fabsf((float)y + 0.5f - cy) <= t)
                memcpy(pic + ((size_t)y * w + x) * 4, col, 3 * sizeof(float));
}

float clamp01(float v)
{
    return v < 0 ? 0 : (v > 1 ? 1 : v);
}

// Holds the coordinate range of far positions well inside int range.
float hold(float v)
{
    return v != v ? 0.0f : fqk_clamp(v, -1e7f, 1e7f);
}

// ---- automatic lights ---------------------------------------------------------------------------

// Lights of the current frame found by detection over the smoothing window
// and tracking through it.  Writes at most 32 lights; the current frame's
// detections go to blobs / nblobs and its threshold to thrOut when given.
int auto_lights(OfxImageClipHandle clip, const ImageView *view, OfxParamSetHandle ps,
                FlareLight *lights, LightBlob *blobs, int *nblobs, double time, double scale,
                float *thrOut)
{
    const double tStart = nr_now_ms();
    if (nblobs)
        *nblobs = 0;
    if (thrOut)
        *thrOut = 0;
    int E = geti(ps, "maxLights", time);
    // At most 32 lights are written, which is also the size of the arrays render fills from them,
    // so the limit has to hold even when the host passes a larger number.
    E = E < 1 ? 1 : (E > 32 ? 32 : E);
    LightDetectParams dp;
    dp.adaptive = geti(ps, "autoMethod", time) == 0 ? 1 : 0;
    dp.threshold = (float)getd(ps, "threshold", time);
    dp.sensitivity = (float)getd(ps, "sensitivity", time);
    const int minL = geti(ps, "minLights", time);
    dp.minLights = minL > E ? E : minL;
    // The smallest size is given in full-resolution pixels and follows the render scale. The
    // largest size and the merge distance are percentages turned into fractions, so they need no
    // scaling.
    dp.minSize = (float)(getd(ps, "minSize", time) * (scale > 0 ? scale : 1));
    dp.maxSize = (float)(getd(ps, "maxSize", time) / 100.0);
    dp.mergeDist = (float)(getd(ps, "mergeDist", time) / 100.0);
    dp.skipBottom = (float)(getd(ps, "skipBottom", time) / 100.0);
    dp.skipTop = (float)(getd(ps, "skipTop", time) / 100.0);
    const float gain = (float)getd(ps, "autoGain", time);
    const float sbb = (float)getd(ps, "sizeByBrightness", time);
    const float F = (float)getd(ps, "autoSmooth", time);
    int C = 0, fadeIn = 1, fadeOut = 1;
    // Turns the smoothing into a number of earlier frames and the fade lengths. With 0.6, e is 2,
    // the window has 4 earlier frames and fadeOut is (int)2.3 + 1 = 3; with 1 it has 6, and
    // fadeOut is 4. Below the limit only the current frame is used. A change here must be repeated
    // in frames_needed.
    if (F > 0.001f) {
        const int e = (int)(4 * F + 0.5f);
        C = (e < 5 ? e : 5) + 2;
        fadeIn = 2;
        fadeOut = (int)(3 * F + 0.5f) + 1;
    }
    // Twice as many detections as lights, plus four, give the tracking weaker candidates to
    // follow: 6 lights allow 16, and the sum cannot pass 48. That has to fit FQ_MAX_DETECT, the
    // length of each slot of bl and dr.
    const int cap = (2 * E < 44 ? 2 * E : 44) + 4;
    bool haveLow = false;
    double lowT = 0;
    {
        OfxPropertySetHandle cp = nullptr;
        double fr[2] = {0, 0};
        // The first frame of the clip bounds the window, so that no frame before it is requested.
        // When the host gives no usable range, all frames are tried and the ones it refuses are
        // left out.
        if (gEffect->clipGetPropertySet(clip, &cp) == kOfxStatOK && cp &&
            gProp->propGetDoubleN(cp, kOfxImageEffectPropFrameRange, 2, fr) == kOfxStatOK &&
            fr[0] <= fr[1]) {
            haveLow = true;
            lowT = fr[0];
        }
    }
    const int w = view->w, h = view->h;
    const bool gpu = tDl && tGpuOk;

    // Frames of the window: slot C is the current frame, slot 0 the oldest.
    ImageView fr[8];
    bool have[8], fetched[8], reduced[8];
    memset(fr, 0, sizeof fr);
    for (int i = 0; i <= C; i++) {
        have[i] = fetched[i] = reduced[i] = false;
        const int n = C - i;
        if (n == 0) {
            // The current frame is borrowed from the caller and its fetched flag stays false. The
            // release loop further down therefore leaves it alone, and render can go on using it.
            fr[i] = *view;
            have[i] = true;
            continue;
        }
        const double t = time - n;
        if (haveLow && t < lowT - 0.000001)
            continue;
        if (fetchx(clip, t, &fr[i], !gpu) != 0)
            continue;
        // Lights are followed by their pixel positions, which could not be compared between frames
        // of different size, so such a frame counts as missing.
        if (fr[i].w != w || fr[i].h != h) {
            release(&fr[i]);
            continue;
        }
        have[i] = fetched[i] = true;
    }
    const double fetchMs = nr_now_ms() - tStart;

    LightGrid grid[8];
    memset(grid, 0, sizeof grid);
    NRBuffer gb[8];
    void *gcpu[8];
    for (int i = 0; i <= C; i++) {
        gb[i] = nullptr;
        gcpu[i] = nullptr;
        if (!have[i] || fq_grid_alloc(&grid[i], w, h) != 0)
            continue;
        if (gpu) {
            if (fr[i].stride > 0 && fr[i].mbuf) {
                FlareImage im = {fr[i].mbuf, fr[i].stride, fr[i].comps};
                // This only encodes the work. The cells of all frames are collected after one
                // common sync below, instead of waiting once for each frame.
                if (fq_gpu_reduce(tDl, &im, w, h, &gb[i], &gcpu[i]) == 0)
                    reduced[i] = true;
            }
        } else if (fr[i].data) {
            reduced[i] = fq_emu_reduce(fr[i].data, fr[i].stride, fr[i].comps, w, h,
                                       &grid[i].cells[0].v[0], 0) == 0;
        }
    }
    if (gpu) {
        bool any = false;
        for (int i = 0; i <= C; i++)
            any = any || gb[i];
        // One wait covers the whole window. If it fails, none of the cells can be trusted, and all
        // frames reduced on the GPU are marked as missing before their buffers are released.
        const bool ok = any && tDl->sync(tDl->ctx) == 0;
        for (int i = 0; i <= C; i++) {
            if (!gb[i])
                continue;
            if (ok)
                memcpy(grid[i].cells, gcpu[i],
                       (size_t)grid[i].cols * (size_t)grid[i].rows * sizeof(LightCell));
            else
                reduced[i] = false;
            tDl->release(tDl->ctx, gb[i]);
        }
    }
    // Held until now because the kernels read the host's buffers directly; they may be given back
    // only after the sync above has ended that work.
    for (int i = 0; i <= C; i++)
        if (fetched[i])
            release(&fr[i]);

    const LightBlob *dets[8];
    const float *ints[8];
    int counts[8];
    LightDetectStats cur;
    memset(&cur, 0, sizeof cur);
    // A frame that is missing passes on null lists and a count of 0 but keeps its slot, so the
    // distance in time between the others stays right. The statistics are kept for slot C alone,
    // the frame being drawn.
    for (int i = 0; i <= C; i++) {
        dets[i] = nullptr;
        ints[i] = nullptr;
        counts[i] = 0;
        if (!reduced[i])
            continue;
        LightDetectStats st;
        counts[i] = fq_grid_detect(&grid[i], &dp, bl[i], dr[i], cap, &st);
        dets[i] = bl[i];
        ints[i] = dr[i];
        if (i == C)
            cur = st;
    }
    for (int i = 0; i <= C; i++)
        fq_grid_free(&grid[i]);
    if (blobs && nblobs) {
        memcpy(blobs, bl[C], sizeof(LightBlob) * (size_t)counts[C]);
        *nblobs = counts[C];
    }
    if (thrOut)
        *thrOut = cur.threshold;

    const float D = sqrtf((float)w * (float)w + (float)h * (float)h);
    TrackedLight tl[FQ_MAX_TRACKS];
    const int N = fq_auto_track(dets, ints, counts, C + 1, fadeIn, fadeOut, D, tl, FQ_MAX_TRACKS);
    // tl[E] is the first track beyond the allowed number. Its intensity serves as the floor for
    // the fade below; when there are no more tracks than allowed, the floor is 0 and nothing is
    // faded.
    const float g0 = N > E ? tl[E].intensity : 0;
    int nl = 0;
    for (int i = 0; i < N && i < E && nl < 32; i++) {
        float f = 1;
        // Lights hardly stronger than the first one left out are dimmed, so that two lights
        // trading places do not pop. With a floor of 1, an intensity of 1.14 gets 0.14 / 0.35 =
        // 0.4 of its strength, and 1.35 or more gets all of it.
        if (g0 > 0)
            f = fminf((tl[i].intensity - g0) / (0.35f * g0), 1.0f);
        if (f <= 0)
            continue;
        // Divides the colour by its largest channel, so it carries the hue alone and intensity
        // alone carries the strength. A black light has no hue and is set to white, which also
        // avoids dividing by zero.
        const float m = fmaxf(tl[i].r, fmaxf(tl[i].g, tl[i].b));
        FlareLight &L = lights[nl++];
        L.x = tl[i].x;
        L.y = tl[i].y;
        L.intensity = tl[i].intensity * gain * f;
        if (m > 0) {
            L.r = tl[i].r / m;
            L.g = tl[i].g / m;
            L.b = tl[i].b / m;
        } else {
            L.r = L.g = L.b = 1;
        }
        // Scales the flare around an intensity of about 0.73, where the bracket is zero. With a
        // setting of 0.6, an intensity of 1 gives 1 + 0.6 * 0.2 = 1.12 and 0.2 gives 0.76; above
        // 1.5 the size stops growing.
        L.size = 1 + sbb * (0.75f * fminf(tl[i].intensity, 1.5f) - 0.55f);
    }

    const double detMs = nr_now_ms() - tStart;
    const char *method = dp.adaptive ? "adaptive" : "fixed";
    // The note is left in a thread-local buffer, from which render copies it into its log line.
    // The second light's fields are filled with zeros when there is just one.
    if (nl == 0)
        snprintf(tAutoNote, sizeof tAutoNote,
                 "auto 0 lights (%s thr %.3f med %.3f top %.2f, win %d, %d blobs now) det_ms %.1f "
                 "(fetch %.1f)",
                 method, cur.threshold, cur.median, cur.top, C, counts[C], detMs, fetchMs);
    else
        snprintf(tAutoNote, sizeof tAutoNote,
                 "auto %d lights (%s thr %.3f med %.3f top %.2f pass %d, win %d) L0=(%.0f,%.0f) "
                 "I=%.2f L1=(%.0f,%.0f)%s det_ms %.1f (fetch %.1f)",
                 nl, method, cur.threshold, cur.median, cur.top, cur.pass, C, lights[0].x,
                 lights[0].y, lights[0].intensity, nl > 1 ? lights[1].x : 0.0f,
                 nl > 1 ? lights[1].y : 0.0f, nl > 1 ? "" : " (single)", detMs, fetchMs);
    return nl;
}

// ---- track buttons and live tracking --------------------------------------------------------

// One tracking step: frame to frame, then pulled back onto the first frame's
// patch when that agrees.
int track_step(const TrackPyramid *prev, const TrackPyramid *anchor, const TrackPyramid *cur,
               int patch, int radius, double px, double py, double ax, double ay, double qx,
               double qy, double *x, double *y, double *score)
{
    // The search starts at the predicted point (qx, qy) and compares with the patch around (px,
    // py) of the previous frame. Its failure ends the step, since the anchor search below needs a
    // found position to start from.
    const int st = fq_track(prev, cur, patch, radius, px, py, qx, qy, x, y, score);
    if (st != 0 || !anchor)
        return st;
    double bx = 0, by = 0, bs = 0;
    // Compares with the very first patch within 3 pixels of the new position. A failure here is no
    // error, because the frame-to-frame result is already in place.
    if (fq_track(anchor, cur, patch, 3, ax, ay, *x, *y, &bx, &by, &bs) != 0)
        return 0;
    // Small errors add up when each frame is matched only with the one before; jumping to the
    // anchor's match removes them. It must correlate above 0.9, be at most 0.05 worse and lie
    // within 2.5 pixels on each axis. With scores of 0.95 and 0.92 the anchor's position is taken,
    // and the score stays 0.95.
    if (bs > 0.9 && bs >= *score - 0.05 && fabs(bx - *x) < 2.5 && fabs(by - *y) < 2.5) {
        *x = bx;
        *y = by;
        if (bs > *score)
            *score = bs;
    }
    return 0;
}

// Pyramid of the Source at a time (downloaded on the Metal road); 0 or -1.
int frame_pyramid(OfxImageClipHandle clip, double t, TrackPyramid *p, int *w, int *h)
{
    ImageView v;
    if (fetchx(clip, t, &v, true) != 0)
        return -1;
    if (w)
        *w = v.w;
    if (h)
        *h = v.h;
    // The image is given back as soon as the pyramid is built, so the pyramid can outlive it and
    // the caller frees only the pyramid.
    const int rc = fq_pyr_build(&v, p);
    release(&v);
    return rc;
}

// Normalised position of the manual light at time, tracked live from the
// reference frame r where Light Position is (rx, ry).
// Work one render may spend extending the live-track cache, in units of
// about a template sample correlated, a frame pixel counting as ten (the
// fetch and the pyramid): some twenty steps at 1920 x 1080 with the default
// patch and radius, two with the largest ones, which finishes in seconds.
// The next render goes on from where this one stopped.
const double kLiveWork = 4e8;

// Returns 1 when the host asked to abort the render (tracking stopped early).
int live_track(OfxImageEffectHandle effect, OfxImageClipHandle clip, FlareInstance *fi, int w,
               int h, int patch, int radius, double time, double r, double rx, double ry,
               double scale, double minMatch, double *ox, double *oy, int *lost)
{
    *ox = rx;
    *oy = ry;
    *lost = 0;
    // Rounds the distance to whole frames and holds it within 64 bits, as the reference frame and
    // the time are doubles of any size. At the reference frame itself the answer is the keyed
    // position, without tracking.
    const int64_t n = nr_sat_i64(floor(time - r + 0.5));
    if (n == 0 || !fi)
        return 0;
    // Held for the whole tracking run. Other renders of the same instance wait here and then find
    // the positions already in the cache, instead of tracking the same frames or changing the
    // arrays at the same time.
    pthread_mutex_lock(&fi->mu);
    const double key[9] = {r, rx, ry, (double)w, (double)h, scale, (double)patch, (double)radius,
                           minMatch};
    // The key holds everything the cached positions depend on, and its bytes are compared. Any
    // difference empties both directions and drops the anchor, because a path made with other
    // settings or another start is worthless. The arrays themselves are kept and filled anew.
    if (!fi->keyValid || memcmp(key, fi->key, sizeof key) != 0) {
        memcpy(fi->key, key, sizeof key);
        fi->keyValid = 1;
        fi->fwdCount = fi->bwdCount = fi->fwdDone = fi->bwdDone = 0;
        if (fi->anchorValid)
            fq_pyr_free(&fi->anchor);
        fi->anchorValid = 0;
        if (!fi->fwdX) {
            fi->fwdX = static_cast<float *>(calloc(4000, sizeof(float)));
            fi->fwdY = static_cast<float *>(calloc(4000, sizeof(float)));
            fi->bwdX = static_cast<float *>(calloc(4000, sizeof(float)));
            fi->bwdY = static_cast<float *>(calloc(4000, sizeof(float)));
        }
    }
    const int d = n >= 1 ? 1 : -1;
    const int64_t an = n < 0 ? -n : n;
    // Each direction stores up to 4000 frames. For a frame further away than that, tracking stops
    // at the 4000th and its position is used.
    const int need = an < 4000 ? (int)an : 4000;
    float *X = d > 0 ? fi->fwdX : fi->bwdX, *Y = d > 0 ? fi->fwdY : fi->bwdY;
    int &c = d > 0 ? fi->fwdCount : fi->bwdCount;
    int &done = d > 0 ? fi->fwdDone : fi->bwdDone;
    if (!fi->fwdX || !fi->fwdY || !fi->bwdX || !fi->bwdY) {
        pthread_mutex_unlock(&fi->mu);
        return 0;
    }
    // A failed anchor is tried again on the next render. Until then track_step gets null and
    // follows the light from frame to frame only.
    if (!fi->anchorValid)
        fi->anchorValid = frame_pyramid(clip, r, &fi->anchor, nullptr, nullptr) == 0;
    const int pp = nr_sat_int(patch * scale + 0.5), rr = nr_sat_int(radius * scale + 0.5);
    TrackPyramid prev;
    memset(&prev, 0, sizeof prev);
    bool havePrev = false;
    int aborted = 0;
    const double stepWork = 10.0 * w * h + fq_track_work(pp, rr) +
                            (fi->anchorValid ? fq_track_work(pp, 3) : 0);
    const double fit = floor(kLiveWork / stepWork);
    // At least one step is done per render even when a single one costs more than the limit, so
    // the cache still grows with each render and cannot stand still.
    const int maxSteps = fit < 1 ? 1 : (fit > 900 ? 900 : (int)fit);
    for (int steps = 0; c < need && steps < maxSteps && !done; steps++) {
        // Between steps: the host's abort.
        if (gEffect->abort && gEffect->abort(effect)) {
            aborted = 1;
            break;
        }
        const float prx = c == 0 ? (float)rx : X[c - 1], pry = c == 0 ? (float)ry : Y[c - 1];
        float qx, qy;
        if (c == 0) {
            qx = (float)rx;
            qy = (float)ry;
        } else if (c == 1) {
            qx = 2 * X[0] - (float)rx;
            qy = 2 * Y[0] - (float)ry;
        } else {
            qx = 2 * X[c - 1] - X[c - 2];
            qy = 2 * Y[c - 1] - Y[c - 2];
        }
        // Only the first step of a render has to build the pyramid of its starting frame. After
        // that each step hands its current pyramid on as the previous one, so each frame is
        // fetched once.
        if (!havePrev) {
            if (frame_pyramid(clip, r + d * c, &prev, nullptr, nullptr) != 0) {
                // done ends this direction for good, not just for this render: the same missing
                // frame or lost light would be met again. Only a changed key clears it.
                done = 1;
                break;
            }
            havePrev = true;
        }
        TrackPyramid cur;
        if (frame_pyramid(clip, r + d * (c + 1), &cur, nullptr, nullptr) != 0) {
            done = 1;
            break;
        }
        double x = 0, y = 0, sc = -1;
        const int st = track_step(&prev, fi->anchorValid ? &fi->anchor : nullptr, &cur, pp, rr,
                                  prx * w, pry * h, rx * w, ry * h, qx * w, qy * h, &x, &y, &sc);
        // Ownership passes on: the old pyramid is freed and cur becomes prev. This comes before
        // the checks, so that leaving the loop below still leaves exactly one pyramid to free
        // after it.
        fq_pyr_free(&prev);
        prev = cur;
        // The point is stored only when it was found, matched well enough and lies inside the
        // frame. A rejected step does not raise the count, so the cache keeps good positions only.
        if (st != 0 || sc < minMatch || x < 0 || y < 0 || x >= w || y >= h) {
            done = 1;
            break;
        }
        X[c] = (float)(x / w);
        Y[c] = (float)(y / h);
        c++;
    }
    fq_pyr_free(&prev);
    // When tracking ended early or the work limit was reached, the last known position stands in
    // for the missing ones and lost is set to 1. With nothing tracked yet the output stays at the
    // reference position.
    const int k = c < need ? c : need;
    if (k >= 1) {
        *ox = X[k - 1];
        *oy = Y[k - 1];
    }
    *lost = c < need ? 1 : 0;
    pthread_mutex_unlock(&fi->mu);
    return aborted;
}

// Tracks from t0 in direction dir and writes a key for each frame that passes the checks. It
// returns the number of frames tracked, -1 when it could not start, or -2 when the host gave no
// first frame. The text is filled in each of these cases, as instance_changed shows it right away.
int fq_track_button(OfxImageEffectHandle effect, int dir, char *text, size_t size, double t0,
                    double s)
{
    OfxParamSetHandle ps = param_set(effect);
    OfxImageClipHandle clip = nullptr;
    OfxParamHandle lp = param(ps, "lightPos");
    if (!gParam->paramSetValueAtTime) {
        snprintf(text, size, "the host cannot set position keys");
        return -1;
    }
    if (gEffect->clipGetHandle(effect, kOfxImageEffectSimpleSourceClipName, &clip, nullptr) !=
            kOfxStatOK ||
        !clip || !lp) {
        snprintf(text, size, "no source clip");
        return -1;
    }
    // Without a range from the host the limits are so wide that a missing frame or Track Range
    // ends the run instead. The small margin added below keeps the first and last frame in when
    // the host's numbers are slightly off.
    double lo = -1e9, hi = 1e9;
    {
        OfxPropertySetHandle cp = nullptr;
        double fr[2];
        if (gEffect->clipGetPropertySet(clip, &cp) == kOfxStatOK && cp &&
            gProp->propGetDoubleN(cp, kOfxImageEffectPropFrameRange, 2, fr) == kOfxStatOK &&
            fr[0] <= fr[1]) {
            lo = fr[0];
            hi = fr[1];
        }
    }
    lo -= 1e-6;
    hi += 1e-6;
    const int range = geti(ps, "trackRange", t0);
    const double patch = getd(ps, "patchSize", t0), radius = getd(ps, "searchRadius", t0);
    const double minMatch = getd(ps, "minMatch", t0);
    double x0 = 0.5, y0 = 0.5;
    get2(ps, t0, &x0, &y0);
    ImageView v;
    if (fetchx(clip, t0, &v, true) != 0) {
        snprintf(text, size,
                 "host gave no frame to the Track button: turn on Live Track (no keys) instead");
        return -2;
    }
    const int W = v.w, H = v.h;
    TrackPyramid prev, anchor;
    if (fq_pyr_build(&v, &prev) != 0) {
        release(&v);
        snprintf(text, size, "out of memory");
        return -1;
    }
    const int pp = (int)(patch * s + 0.5), rr = (int)(radius * s + 0.5);
    // Built as a second pyramid of the same frame and not shared with prev, because prev is freed
    // in the first step while the anchor is needed to the end. Without it the run goes on, only
    // with no correction of drift.
    const bool haveAnchor = fq_pyr_build(&v, &anchor) == 0;
    release(&v);
    const bool edit = edit_begin(ps, dir > 0 ? "NARV Flares: Track Forward"
                                             : "NARV Flares: Track Backward");
    // The starting frame gets its own key first. Otherwise the keys written next to it could
    // change the position it had.
    gParam->paramSetValueAtTime(lp, t0, x0, y0);
    double px = x0 * W, py = y0 * H, vx = 0, vy = 0;
    const double ax = px, ay = py;
    // Guards against a range of zero or below, so a press of the button tries at least one frame.
    const int limit = range >= 2 ? range : 1;
    int i = 0;
    const char *reason = "clip end";
    bool stoppedOn = false;
    double t = t0;
    for (;;) {
        // Computed from the start and the count each time and not by adding to t, so a fractional
        // start time gathers no rounding error.
        t = t0 + dir * (i + 1);
        if (t < lo || t > hi) {
            reason = "clip end";
            break;
        }
        ImageView f;
        if (fetchx(clip, t, &f, true) != 0) {
            reason = "no frame from host";
            break;
        }
        if (f.w != W || f.h != H) {
            release(&f);
            reason = "frame size changed";
            break;
        }
        TrackPyramid cur;
        const int rc = fq_pyr_build(&f, &cur);
        release(&f);
        if (rc != 0) {
            reason = "out of memory";
            break;
        }
        double qx = 0, qy = 0, sc = -1;
        const int st = track_step(&prev, haveAnchor ? &anchor : nullptr, &cur, pp, rr, px, py, ax,
                                  ay, px + vx, py + vy, &qx, &qy, &sc);
        // Freed before the result is looked at, as in live_track: whichever check ends the loop,
        // prev then holds one live pyramid for the call after it.
        fq_pyr_free(&prev);
        prev = cur;
        if (st != 0) {
            reason = "patch has no detail (flat)";
            // Marks the stops that come from the picture itself. The final text then also names
            // the frame where it happened, so the user knows where to place the light by hand.
            stoppedOn = true;
            break;
        }
        if (minMatch > sc) {
            reason = "low match";
            stoppedOn = true;
            break;
        }
        if (qx < 0 || qy < 0 || qx >= W || qy >= H) {
            reason = "point left the frame";
            stoppedOn = true;
            break;
        }
        // The movement of this step becomes the forecast for the next one, which lets the search
        // follow a light moving faster than the search radius, as long as its speed changes
        // little.
        vx = qx - px;
        vy = qy - py;
        px = qx;
        py = qy;
        // Written only after all checks, so the frame at which tracking stops gets no key.
        // Dividing by the image size makes the key fit renders at any resolution.
        gParam->paramSetValueAtTime(lp, t, qx / W, qy / H);
        i++;
        if (i >= limit) {
            reason = "Track Range reached";
            break;
        }
    }
    fq_pyr_free(&prev);
    if (haveAnchor)
        fq_pyr_free(&anchor);
    if (edit)
        gParam->paramEditEnd(ps);
    const char *word = dir > 0 ? "forward" : "backward";
    if (stoppedOn)
        snprintf(text, size, "%d frames %s from %.0f, stopped at %.0f: %s", i, word, t0, t, reason);
    else
        snprintf(text, size, "%d frames %s from %.0f: %s", i, word, t0, reason);
    return i;
}

// ---- render ----------------------------------------------------------------------------------------

struct ManualLight {
    // Position in Source pixels and strength of the manual light as render found them, for the
    // detection picture. Without a manual light present is false and the rest is not read.
    bool present;
    float px, py, f;
    int lost;
};

// The detection picture of View "Source Detect (debug)": luma, pixels above
// the threshold in the automatic modes, the manual point and its sample ring.
float *detect_picture(const ImageView &sv, OfxParamSetHandle ps, double time, int mode,
                      float thrOut, const ManualLight &ml, float occRadiusPx,
                      const LightBlob *blobs, int nblobs, const FlareLight *autoL, int nauto)
{
    const int w = sv.w, h = sv.h;
    // One RGBA float picture of the Source's size, without row padding, which the caller frees. It
    // is laid out from the bottom row up like the images, so comp_row can copy from it directly.
    float *pic = static_cast<float *>(malloc(sizeof(float) * 4 * (size_t)w * (size_t)h));
    if (!pic)
        return nullptr;
    // Uses the threshold that detection really worked with. When there is none, as in manual mode,
    // the Fixed Threshold value takes its place.
    const float thr = thrOut > 0 ? thrOut : (float)getd(ps, "threshold", time);
    const float sb = (float)(getd(ps, "skipBottom", time) / 100.0 * h);
    const float st = (float)(h - getd(ps, "skipTop", time) / 100.0 * h);
    for (int y = 0; y < h; y++) {
        const float *row = sv.data + (ptrdiff_t)y * sv.stride;
        for (int x = 0; x < w; x++) {
            const float *p = row + (ptrdiff_t)x * sv.comps;
            const float luma = 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
            float *o = pic + ((size_t)y * w + x) * 4;
            if ((mode == 1 || mode == 2) && luma >= thr && sb <= (float)y && (float)y < st) {
                o[0] = 0.15f;
                o[1] = 0.95f;
                o[2] = 0.25f;
            } else {
                // Pixels that are not marked are shown as grey at 35 percent of their luma, so
                // that the green areas and the rings stand out even over a bright picture.
                const float g = clamp01(luma) * 0.35f;
                o[0] = o[1] = o[2] = g;
            }
            o[3] = 1;
        }
    }
    const float diag = sqrtf((float)w * (float)w + (float)h * (float)h);
    const float grey[3] = {0.6f, 0.6f, 0.6f};
    for (int i = 0; i < nblobs; i++) {
        const float r0 = blobs[i].size * 0.5f + 0.004f * diag;
        draw_disc(pic, w, h, grey, blobs[i].x, blobs[i].y, r0, r0 + 1.5f);
    }
    const float orange[3] = {1, 0.55f, 0.1f};
    for (int i = 0; i < nauto; i++) {
        const float r = fminf(autoL[i].intensity, 1.5f) * 0.02f * diag + 0.006f * diag;
        draw_disc(pic, w, h, orange, autoL[i].x, autoL[i].y, r, r + fmaxf(0.0015f * diag, 2.0f));
    }
    if (ml.present) {
        const float f = ml.f;
        // Shows the occlusion as a colour: a hidden light with f = 0 gives (1, 0.1, 0), close to
        // red, and a fully visible one with f = 1 gives (0.1, 0.95, 1), a cyan.
        const float col[3] = {0.1f + 0.9f * (1 - f), 0.1f + 0.85f * f, f};
        const float px = hold(ml.px), py = hold(ml.py);
        draw_cross(pic, w, h, col, px, py, 0.02f * diag, fmaxf(0.0006f * diag, 0.6f));
        draw_disc(pic, w, h, col, px, py, occRadiusPx, occRadiusPx + 1.5f);
        if (ml.lost) {
            const float red[3] = {1, 0.1f, 0.1f};
            draw_disc(pic, w, h, red, px, py, 0.03f * diag, 0.03f * diag + 2);
        }
    }
    return pic;
}

// Occlusion value of a luma sample.
float occ_value(float L, float lo, float hi)
{
    // A negative sample means that there was nothing to measure under the point; such a light
    // counts as fully visible. Otherwise the value rises evenly between the limits: with 0.3 and
    // 0.75, a luma of 0.525 gives 0.5. The caller must keep hi above lo.
    return L < 0 ? 1.0f : clamp01((L - lo) / (hi - lo));
}

// The composite over the render window, row by row on the worker pool.
// Each band draws the flare rows it needs itself (into a row of its own)
// and composites them at once, so the frame's light is never held whole.
struct CompJob {
    // Everything the bands share, read-only while they run apart from the output rows and the row
    // buffers, of which each band touches its own. The pointers lead to locals of render, so the
    // job is valid only until its pool run ends. w and h are the Source size.
    const ImageView *sv, *ov;
    int w, h, view, blend;
    int xa, xb, ya, yb;  // the render window within the Output
    const FlareRows *fr;  // views 0 and 1
    const float *pic;     // view 2
    const FlareMarker *markers;
    int nmk;
    float *rows;  // one row of w x 3 floats per band
    int nbands;
};

struct CompRow {
    const CompJob *j;
    int band;
};

// Output row y (Output coordinates) from flare row F (the Source row
// y - Source y1; none outside the Source or in view 2).
void comp_row(const CompJob *j, int y, const float *F)
{
    const ImageView &sv = *j->sv, &ov = *j->ov;
    const int oc = ov.comps, w = j->w, h = j->h;
    float *orow = ov.data + (ptrdiff_t)(y - ov.y1) * ov.stride;
    const int sy = y - sv.y1;
    for (int x = j->xa; x < j->xb; x++) {
        float *o = orow + (ptrdiff_t)(x - ov.x1) * oc;
        const int sx = x - sv.x1;
        // Output pixels that the Source does not cover become zero, alpha included. This test also
        // keeps F from being read for such rows, for which it is null.
        if (sx < 0 || sx >= w || sy < 0 || sy >= h) {
            for (int k = 0; k < oc; k++)
                o[k] = 0;
            continue;
        }
        if (j->view == 2) {
            memcpy(o, j->pic + ((size_t)sy * w + sx) * 4, 3 * sizeof(float));
            if (oc == 4)
                o[3] = 1;
            continue;
        }
        const float *f = F + (size_t)sx * 3;
        if (j->view == 1) {
            o[0] = f[0];
            o[1] = f[1];
            o[2] = f[2];
            if (j->nmk)
                fq_mark_px(j->markers, j->nmk, sx, sy, o);
            if (oc == 4)
                o[3] = 1;
            continue;
        }
        const float *S = sv.data + (ptrdiff_t)sy * sv.stride + (ptrdiff_t)sx * sv.comps;
        // The same composite as at the end of k_flare, followed by the same marker drawing and
        // alpha rule. A change in one of them has to be made in the other, or a CPU render would
        // look different from a Metal one.
        for (int c = 0; c < 3; c++)
            o[c] = j->blend == 1 ? S[c] + f[c] : S[c] + f[c] * (1 - clamp01(S[c]));
        if (j->nmk)
            fq_mark_px(j->markers, j->nmk, sx, sy, o);
        if (oc == 4)
            o[3] = sv.comps == 4 ? S[3] : 1;
    }
}

void comp_sink(void *ctx, int sy, const float *row)
{
    const CompJob *j = static_cast<const CompJob *>(ctx);
    // fq_flare_band counts rows from the bottom of the Source, while comp_row expects Output
    // coordinates; adding the Source's lower edge converts between the two.
    comp_row(j, sy + j->sv->y1, row);
}

void comp_band(void *ctx, int band)
{
    const CompJob *j = static_cast<const CompJob *>(ctx);
    int y0, y1;
    // The pool divides a count that starts at zero, so the lower edge of the render window is
    // added to both ends afterwards.
    nr_pool_band(j->yb - j->ya, j->nbands, band, &y0, &y1);
    y0 += j->ya;
    y1 += j->ya;
    if (j->view == 2 || !j->fr) {
        for (int y = y0; y < y1; y++)
            comp_row(j, y, nullptr);
        return;
    }
    // Rows outside the Source are zero; the others are drawn and composited.
    const int s0 = y0 - j->sv->y1, s1 = y1 - j->sv->y1;
    // Cuts the band to the rows of the Source. For a band from -10 to 10 over a Source that starts
    // at 0, a is 0 and b is 10: ten rows are written as zero first, and ten are drawn with light.
    const int a = s0 < 0 ? 0 : (s0 > j->h ? j->h : s0);
    const int b = s1 < 0 ? 0 : (s1 > j->h ? j->h : s1);
    for (int y = y0; y < a + j->sv->y1 && y < y1; y++)
        comp_row(j, y, nullptr);
    if (a < b)
        fq_flare_band(j->fr, a, b, j->rows + (size_t)band * j->w * 3, comp_sink, const_cast<CompJob *>(j));
    // Starts at the later of the band's start and the Source's top edge. A band lying wholly above
    // the Source thus begins at its own first row and does not write rows that belong to other
    // bands.
    for (int y = b + j->sv->y1 > y0 ? b + j->sv->y1 : y0; y < y1; y++)
        comp_row(j, y, nullptr);
}

// Bands of the composite: one below 64 rows or with one worker, else about
// eight a worker of at least eight rows each (the flare's cost is highest
// around its lights, so bands as many as the workers would leave most of
// them waiting behind the bands there).  Rows never depend on their band.
int comp_bands(int rows)
{
    const int t = nr_pool_workers();
    if (rows < 64 || t < 2)
        return rows > 0 ? 1 : 0;
    // With 8 workers, 1080 rows would make 135 bands of eight rows and are held to 8 * 8 = 64. The
    // last line gives each worker at least one band when the rows are few.
    int nb = rows / 8;
    if (nb > 8 * t)
        nb = 8 * t;
    return nb > t ? nb : t;
}

OfxStatus render(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs, OfxPropertySetHandle)
{
    const double t0 = nr_now_ms();
    double time = 0;
    int rw[4] = {0, 0, 0, 0};
    double rs[2] = {1, 1};
    nfx_render_args(inArgs, &time, rw);
    if (gProp->propGetDoubleN(inArgs, kOfxImageEffectPropRenderScale, 2, rs) != kOfxStatOK) {
        rs[0] = 1;
        rs[1] = 1;
    }
    const double scale = rs[0] > 0 ? rs[0] : 1;

    OfxImageClipHandle srcClip = nullptr, outClip = nullptr;
    if (gEffect->clipGetHandle(effect, kOfxImageEffectSimpleSourceClipName, &srcClip, nullptr) !=
            kOfxStatOK ||
        !srcClip ||
        gEffect->clipGetHandle(effect, kOfxImageEffectOutputClipName, &outClip, nullptr) !=
            kOfxStatOK ||
        !outClip)
        return kOfxStatFailed;

    OfxParamSetHandle ps = param_set(effect);
    // With CPU only chosen, a Metal render still opens a session, but without kernels: the images
    // live in the host's buffers and must be copied over and back on its queue.
    const bool cpuOnly = geti(ps, "processing", time) == 1;
    const char *path = cpuOnly ? "cpu (CPU only)" : "cpu";
    char note[320];
    note[0] = 0;

    int metal = 0;
    if (gProp->propGetInt(inArgs, kOfxImageEffectPropMetalEnabled, 0, &metal) != kOfxStatOK)
        metal = 0;
    NRSession *ss = nullptr;
    NRBackend ops;
    memset(&ops, 0, sizeof ops);
    if (metal) {
        void *queue = nullptr;
        gProp->propGetPointer(inArgs, kOfxImageEffectPropMetalCommandQueue, 0, &queue);
        // On a Metal render the host hands over buffers that can be reached only by way of its
        // queue. Without one there is no way to read or write the images, so the render is
        // declined.
        if (!queue) {
            nr_diag_render(kProduct, kVersion, "metal-unsupported", 0, 0, "no Metal command queue",
                           nr_now_ms() - t0, -1);
            return kOfxStatErrUnsupported;
        }
        int got = 0;
        ss = fq_mtl_open(queue, cpuOnly ? 0 : 1, &got);
        if (!ss) {
            nr_diag_render(kProduct, kVersion, "failed", 0, 0, nr_mtl_status(), nr_now_ms() - t0,
                           -1);
            return kOfxStatFailed;
        }
        if (!cpuOnly && !got)
            snprintf(note, sizeof note, "GPU program unavailable (%s), CPU fallback",
                     fq_kernels_status());
        nr_mtl_backend(ss, &ops);
        // From here on the helpers take the images for Metal buffers. Each path below has to reach
        // the cleanup after the loop, where the session is closed or aborted and these two values
        // are cleared.
        tDl = &ops;
        tGpuOk = got;
    }

    OfxStatus st = kOfxStatOK;
    int w = 0, h = 0;
    bool sized = false;
    OfxPropertySetHandle outImg = nullptr;
    ImageView sv, ov;
    memset(&sv, 0, sizeof sv);
    memset(&ov, 0, sizeof ov);
    float *flare = nullptr, *pic = nullptr;  // the composite's flare rows; view 2's picture
    FlareRows fr;
    bool frReady = false;
    NRBuffer outShared = nullptr;
    int xa = 0, xb = 0, ya = 0, yb = 0;  // the render window within the Output
    LightBlob blobs[FQ_MAX_DETECT];
    int nblobs = 0;
    FlareMarker markers[FQ_MAX_MARKERS];
    int nmk = 0;

    // Runs once. The loop exists so that break can leave from any depth with st set and still pass
    // through the common cleanup, which copes with whatever part has been set up by then.
    do {
        if (gEffect->clipGetImage(outClip, time, nullptr, &outImg) != kOfxStatOK || !outImg) {
            outImg = nullptr;
            st = kOfxStatFailed;
            break;
        }
        const int mode = geti(ps, "mode", time);
        const int view = geti(ps, "view", time);
        // The CPU needs the Source pixels for sampling the manual light, for the debug view and
        // when it draws the flare itself. Only the automatic mode with kernels and one of the
        // other two views does without them, and saves the copy and the wait.
        const bool download = !(tDl && tGpuOk && mode == 1 && view != 2);
        const int got = fetchx(srcClip, time, &sv, download);
        if (got != 0) {
            st = got == -2 ? kOfxStatErrUnsupported : kOfxStatFailed;
            break;
        }
        if (view_of(outImg, &ov) != 0) {
            st = kOfxStatErrUnsupported;
            if (tDl)
                path = "metal-unsupported";
            break;
        }
        w = sv.w;
        h = sv.h;
        sized = true;
        // Source and Output must cover the same rectangle here, because the flare kernel uses one
        // pixel index for both. The strides have to be positive, as the buffers are addressed from
        // their first byte upward.
        if (tDl && (ov.x1 != sv.x1 || ov.y1 != sv.y1 || ov.x2 != sv.x2 || ov.y2 != sv.y2 ||
                    sv.stride < 1 || ov.stride < 1)) {
            st = kOfxStatErrUnsupported;
            path = "metal-unsupported";
            break;
        }

        const int blend = geti(ps, "blend", time);
        FlareSettings fs;
        read_flare(ps, &fs, time);
        const float sourceColour = (float)getd(ps, "sourceColour", time);

        const bool live = geti(ps, "liveTrack", time) != 0;
        const bool manual = mode == 0 || mode == 2;
        const bool autoMode = mode == 1 || mode == 2;

        FlareLight lights[FQ_MAX_LIGHTS];
        int nl = 0;
        ManualLight ml = {false, 0, 0, 1, 0};
        const float rOcc = (float)(getd(ps, "occRadius", time) * scale);
        if (manual) {
            double x = 0.5, y = 0.5;
            int lost = 0;
            if (live) {
                const double r = getd(ps, "refFrame", time);
                double rx = 0.5, ry = 0.5;
                // Live tracking starts from the keyed position at the reference frame; the keys at
                // the current time play no part.
                get2(ps, r, &rx, &ry);
                // A return of 1 means that the host wants the render to stop. The frame is then
                // reported as failed instead of being drawn with a light that was not tracked to
                // its end.
                if (live_track(effect, srcClip, inst_of(effect), w, h,
                               nfx_sat_int(getd(ps, "patchSize", time)),
                               nfx_sat_int(getd(ps, "searchRadius", time)), time, r, rx, ry,
                               scale, getd(ps, "minMatch", time), &x, &y, &lost)) {
                    snprintf(note, sizeof note, "aborted by the host");
                    st = kOfxStatFailed;
                    break;
                }
            } else {
                get2(ps, time, &x, &y);
            }
            const float px = (float)(x * w), py = (float)(y * h);
            const float occ = (float)getd(ps, "occlusion", time);
            const float lo = (float)getd(ps, "occLow", time);
            float hi = (float)getd(ps, "occHigh", time);
            // Keeps the limits apart, so that occ_value does not divide by zero when both are
            // equal or given in the wrong order. The test is negated so that a NaN ends up here as
            // well.
            if (!(hi > lo))
                hi = lo + 0.001f;
            float col[3] = {1, 1, 1};
            const float L = fq_sample_disc(&sv, col, px, py, rOcc);
            float v = occ_value(L, lo, hi);
            const float s = (float)getd(ps, "occSmooth", time);
            // Averages with the two earlier frames, weighted 1, s and s * s: a smoothing of 0.5
            // gives 1, 0.5 and 0.25, divided by 1.75. A frame the host does not deliver is left
            // out of both the sum and the weights, so the average is not pulled toward zero.
            if (L >= 0 && occ > 0 && s > 0.001f) {
                float sum = v, weights = 1;
                for (int k = 1; k <= 2; k++) {
                    ImageView fv;
                    if (fetchx(srcClip, time - k, &fv, true) != 0)
                        continue;
                    double kx = x, ky = y;
                    // With keyed positions the light is sampled where it was in that earlier
                    // frame, so a moving light is not measured at its present place.
                    if (!live)
                        get2(ps, time - k, &kx, &ky);
                    const float Lk = fq_sample_disc(&fv, nullptr, (float)(kx * fv.w),
                                                    (float)(ky * fv.h), rOcc);
                    release(&fv);
                    const float wt = k == 1 ? s : s * s;
                    sum += wt * occ_value(Lk, lo, hi);
                    weights += wt;
                }
                v = sum / weights;
            }
            // Softens the ends of the fade with a smoothstep and mixes it in by the strength of
            // the effect. With occlusion 0 the result is 1 whatever was measured; with 0.5 a fully
            // hidden light keeps half its strength.
            const float f = occ * v * v * (3 - 2 * v) + (1 - occ);
            float lc[3] = {1, 1, 1};
            const float m = fmaxf(col[0], fmaxf(col[1], col[2]));
            // Moves from white toward the hue of the sampled light. A sample of (0.8, 0.4, 0.2)
            // with a setting of 0.35 gives (1, 0.825, 0.7375). A sample that is missing or nearly
            // black has no usable hue and leaves white.
            if (L >= 0 && m > 0.0001f)
                for (int c = 0; c < 3; c++)
                    lc[c] = 1 + sourceColour * (col[c] / m - 1);
            lights[0] = {px, py, f, lc[0], lc[1], lc[2], 1};
            nl = 1;
            ml = {true, px, py, f, lost};
        }

        float thrOut = 0;
        if (autoMode) {
            const int first = nl;
            // Automatic lights are appended after the manual one, if any. first remembers where
            // they begin, since the colour step, the overlay and the markers below apply to them
            // alone.
            const int n = auto_lights(srcClip, &sv, ps, lights + nl, blobs, &nblobs, time, scale,
                                      &thrOut);
            nl += n;
            for (int i = first; i < nl; i++) {
                // Detected colours already have a largest channel of 1, so the mix with white
                // needs no further division, unlike that of the manual light.
                lights[i].r = 1 + (lights[i].r - 1) * sourceColour;
                lights[i].g = 1 + (lights[i].g - 1) * sourceColour;
                lights[i].b = 1 + (lights[i].b - 1) * sourceColour;
            }
            // A note set earlier, such as the reason for falling back to the CPU, is more
            // important than the detection summary and is kept.
            if (!note[0])
                snprintf(note, sizeof note, "%s", tAutoNote);
            const int showLights = geti(ps, "showLights", time);
            float pxs[32], pys[32], pis[32];
            for (int i = 0; i < n && i < 32; i++) {
                // The overlay gets positions as fractions of the frame, so they do not depend on
                // the size this render was made at.
                pxs[i] = lights[first + i].x / (float)w;
                pys[i] = lights[first + i].y / (float)h;
                pis[i] = lights[first + i].intensity;
            }
            fq_overlay_publish(inst_of(effect), n, pxs, pys, pis);
            if (showLights == 2 && n > 0) {
                const float diag = sqrtf((float)w * (float)w + (float)h * (float)h);
                for (int i = 0; i < n && i < FQ_MAX_MARKERS; i++) {
                    const FlareLight &L = lights[first + i];
                    // Marker sizes follow the frame diagonal, so they look alike at each
                    // resolution. At 1920 x 1080 the diagonal is about 2203 pixels: the radius
                    // runs from 17.6 to 39.7 pixels with the light's intensity, and the line is
                    // 3.5 pixels wide.
                    markers[nmk++] = {L.x, L.y,
                                      fminf(L.intensity, 1.0f) * 0.01f * diag + 0.008f * diag,
                                      fmaxf(0.0016f * diag, 1.6f), 0.35f, 1.0f, 0.25f, 0};
                }
            }
        }

        if (tDl && tGpuOk && view != 2) {
            // GPU road: the flare and the composite in one dispatch over the
            // host's buffers, run when the session closes.
            FlareGpuData fd;
            if (fq_flare_data(w, h, lights, nl, &fs, &fd) != 0) {
                st = kOfxStatErrMemory;
                break;
            }
            const FlareImage si = {sv.mbuf, sv.stride, sv.comps};
            const FlareImage oi = {ov.mbuf, ov.stride, ov.comps};
            const int rc = fq_gpu_flare2(tDl, &fd, w, h, &si, &oi, view, blend, 0, markers, nmk);
            // Can be freed at once: the lists were uploaded when the dispatch was encoded, and
            // nothing reads the CPU side of them later.
            fq_flare_data_free(&fd);
            if (rc != 0) {
                snprintf(note, sizeof note, "GPU encode failed (%s)", nr_mtl_status());
                st = kOfxStatFailed;
                break;
            }
            snprintf(note, sizeof note, "%d lights", nl);
            if (autoMode)
                snprintf(note, sizeof note, "%s", tAutoNote);
            path = "metal-host";
            st = kOfxStatOK;
            break;
        }
        if (tDl) {
            // The shared copy starts as the host's Output, so that pixels
            // outside the render window and row padding go back unchanged.
            void *cpu = nullptr;
            outShared = fq_download(tDl, ov.mbuf, view_bytes(ov), &cpu);
            if (!outShared || !cpu) {
                st = kOfxStatErrMemory;
                break;
            }
            ov.data = static_cast<float *>(cpu);
            path = cpuOnly ? "cpu-on-host-queue (CPU only)" : "cpu-on-host-queue";
        }
        if (view == 2) {
            // The manual light is drawn separately as a cross and a ring, so it is skipped at the
            // front of the list and only the automatic lights are passed.
            pic = detect_picture(sv, ps, time, mode, thrOut, ml, rOcc, blobs, nblobs,
                                 lights + (manual ? 1 : 0), nl - (manual ? 1 : 0));
            if (!pic) {
                st = kOfxStatErrMemory;
                break;
            }
        } else {
            fq_flare_rows_init(&fr, w, h, lights, nl, &fs);
            frReady = true;
        }

        // Composite over the render window.
        xa = rw[0] > ov.x1 ? rw[0] : ov.x1;
        xb = rw[2] < ov.x2 ? rw[2] : ov.x2;
        ya = rw[1] > ov.y1 ? rw[1] : ov.y1;
        yb = rw[3] < ov.y2 ? rw[3] : ov.y2;
        if (xa < xb && ya < yb) {
            CompJob cj = {&sv, &ov, w, h, view, blend, xa, xb, ya, yb, frReady ? &fr : nullptr,
                          pic, markers, nmk, nullptr, comp_bands(yb - ya)};
            if (frReady) {
                // One row of light for each band, not for each worker, because comp_band finds its
                // row by the band number. Bands running at the same time therefore do not write
                // over each other.
                flare = static_cast<float *>(
                    malloc(sizeof(float) * 3 * (size_t)w * (size_t)cj.nbands));
                if (!flare) {
                    st = kOfxStatErrMemory;
                    break;
                }
                cj.rows = flare;
            }
            // Waits for all bands, which it must: the job and the buffers they use belong to this
            // function and are freed just below.
            nr_pool_run(cj.nbands, comp_band, &cj);
        }
        st = kOfxStatOK;
    } while (0);

    free(flare);
    free(pic);
    if (frReady)
        fq_flare_rows_free(&fr);
    if (outShared) {
        // Only the rows of the render window go back.
        if (st == kOfxStatOK && xa < xb && ya < yb) {
            // Byte offsets of the first pixel of the window's first row and the end of its last
            // row. The copy is one unbroken stretch, so pixels left and right of a narrow window
            // go along; they still hold the host's own values from the download.
            const size_t off = ((size_t)(ya - ov.y1) * ov.stride + (size_t)(xa - ov.x1) * ov.comps) * 4;
            const size_t end = ((size_t)(yb - 1 - ov.y1) * ov.stride + (size_t)(xb - ov.x1) * ov.comps) * 4;
            if (tDl->copy(tDl->ctx, outShared, off, ov.mbuf, off, end - off) != 0)
                st = kOfxStatFailed;
        }
        tDl->release(tDl->ctx, outShared);
    }
    // Comes before tDl is cleared, because the downloaded copy of the Source belongs to the
    // session and is given back through it.
    release(&sv);
    if (ss) {
        tDl = nullptr;
        tGpuOk = 0;
        // After an error the session is dropped and not closed normally. Otherwise closing it
        // hands over the encoded work, and a failure at this point still turns the render into a
        // failed one.
        if (st != kOfxStatOK) {
            nr_mtl_abort(ss);
        } else if (nr_mtl_close(ss, 0) != 0) {
            snprintf(note, sizeof note, "Metal: %s", nr_mtl_status());
            st = kOfxStatFailed;
        }
    }
    tDl = nullptr;
    tGpuOk = 0;
    // The output image is held until the session has ended, since the encoded work writes into its
    // buffer.
    if (outImg)
        gEffect->clipReleaseImage(outImg);
    const double gpu = nr_mtl_gpu_ms();
    // Plain CPU renders report a failure as the path itself. The Metal paths keep their name,
    // which shows in the log on which road the failure happened.
    if (st != kOfxStatOK && (strcmp(path, "cpu") == 0 || strcmp(path, "cpu (CPU only)") == 0))
        path = "failed";
    const char *n = (st != kOfxStatOK && !note[0]) ? "render failed" : note;
    nr_diag_render(kProduct, kVersion, path, sized ? w : 0, sized ? h : 0, n, nr_now_ms() - t0,
                   gpu);
    return st;
}

// Describe and describe-in-context come from the toolkit (kDesc, kTable).
const NfxAction kActions[] = {
    {kOfxActionLoad, on_load},
    {kOfxActionCreateInstance, create_instance},
    {kOfxActionDestroyInstance, destroy_instance},
    {kOfxImageEffectActionRender, render},
    {kOfxImageEffectActionGetRegionsOfInterest, get_roi},
    {kOfxImageEffectActionGetFramesNeeded, frames_needed},
    {kOfxImageEffectActionIsIdentity, is_identity},
    {kOfxActionInstanceChanged, instance_changed},
};

}  // namespace

// Hosts recognise the effect in saved projects by this identifier together with the major version,
// so changing either would cut existing projects off from it.
NARV_OFX_PLUGIN(kPlugin, "com.narv.Flares", 1, 1, kActions)
