// NARV Handheld, OpenFX front.
#include "hh_ofx.h"

#include <math.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "hh_core.h"
#include "hh_gpu.h"
#include "nr.h"

namespace {

// Connects the handheld camera renderer to an OpenFX host. Static tables describe the parameters,
// clips and effect properties, and on_load hands them to the toolkit. On each render, read_params
// builds an HhSettings record for the frame time, sample_kick adds a curve of the Kick keyframes
// when the mode needs one, and the frame then goes to the Metal renderer on the host's queue or to
// hh_render on the CPU. Choosing a preset does not affect rendering directly: instance_changed
// writes the preset's values into the ordinary parameters, which the next render reads. The tables
// are tied together by parameter script names and by choice indices, so these must change
// together.
const char kProduct[] = "Handheld";
// Goes into the render log line next to kProduct; the version numbers given to the host are
// separate, in the NARV_OFX_PLUGIN line at the end.
const char kVersion[] = "1.1.3";

const char kDescription[] =
    "NARV Handheld 1.1: natural handheld camera motion - breathing, sway, footsteps, micro "
    "jitter, roll, zoom breathing, punch-ins on a BPM grid or keyframed Kick, shake bursts and "
    "whip pans, matching motion blur, rolling-shutter wobble, auto zoom that hides the edges. "
    "Deterministic by seed. Free.";

// ---- parameter tables -----------------------------------------------------

const NfxGroup kGroups[] = {
    {"grpMain", "HANDHELD", 1},       {"grpOrganic", "ORGANIC MOTION", 0},
    {"grpAxes", "AXES", 0},           {"grpKick", "PUNCH-INS", 0},
    {"grpBurst", "BURSTS", 0},        {"grpImage", "IMAGE", 1},
};

// The index is the stored value. sample_kick tests for 2 and 3, the two modes that use the Kick
// keyframes, so new entries belong at the end.
const char *const kKickOpts[] = {"Off", "BPM Grid", "Manual (Kick keyframes)", "BPM + Manual"};
// Runs parallel to kEveryVals: read_params turns the index into a beat count, and every_index
// turns a preset's beat count back into an index. Both assume exactly five entries.
const char *const kEveryOpts[] = {"1/2 Beat", "Every Beat", "Every 2 Beats",
                                  "Every 4 Beats (Bar)", "Every 8 Beats"};
const char *const kBurstOpts[] = {"Off", "Shake Bursts", "Whip Pans", "Mixed"};
// Labels for the entries of kSampVals, which read_params indexes with the same 0 to 4. The default
// index 2 is shown as 16.
const char *const kSampOpts[] = {"4", "8", "16", "32", "64"};
// The order agrees with the modes that hk_edge tests in the kernel: 3 drops a tap outside the
// frame, 2 repeats the border pixel, and the rest, so both 0 and 1, mirror.
const char *const kEdgeOpts[] = {"Auto Zoom (hide edges)", "Mirror", "Extend", "Black"};
// The order agrees with hk_weights in the kernel: 1 is Catmull-Rom, 2 is Lanczos, and other values
// fall through to bilinear.
const char *const kFilterOpts[] = {"Bilinear (fast)", "Bicubic (sharp)", "Lanczos 3 (best)"};
const char *const kProcOpts[] = {"Auto (Metal GPU)", "CPU only"};

// Fills the last two fields of a row, the label array and its length. It needs a real array; with
// a pointer the sizeof division would give a wrong count.
#define OPTS(a) a, (int)(sizeof a / sizeof a[0])

}  // namespace

// Each row holds script name, label, hint, group, type number, default, hard minimum and maximum,
// slider minimum and maximum, then option labels and their count. Speed, for example, starts at 1,
// accepts 0.05 to 8 and shows a slider from 0.1 to 3. The script names are repeated as strings or
// field names in kDoubles, kPresetFields, read_params, is_identity, sample_kick and render, so a
// rename has to reach all of them.
const NfxParam kParams[] = {
    {"preset", "Preset",
     "Motion character. Choosing one writes its values into the sliders below; edit freely afterwards.",
     "grpMain", 2, 1, 0, 0, 0, 0, hh_preset_names, kHhPresetCount},
    {"amount", "Amount", "Master strength of all motion (0 = locked off).", "grpMain", 0, 1, 0, 5,
     0, 2, nullptr, 0},
    {"speed", "Speed",
     "Time scale of the organic motion and bursts (punch-ins stay on the beat).", "grpMain", 0, 1,
     0.05, 8, 0.1, 3, nullptr, 0},
    {"seed", "Seed", "Different seed = a different but equally natural take.", "grpMain", 1, 1, 0,
     99999, 0, 999, nullptr, 0},
    {"timeOffset", "Time Offset (s)",
     "Shifts the motion in time (slide a take without changing it).", "grpMain", 0, 0, -100000,
     100000, -60, 60, nullptr, 0},
    {"roughness", "Roughness",
     "Spectral slope of the noise: 0 = smooth floating (1/f^2), 1 = nervous (about 1/f).",
     "grpMain", 0, 0.3, 0, 1, 0, 1, nullptr, 0},
    {"breathAmt", "Breathing", "Operator breathing, mostly vertical, % of frame height.",
     "grpOrganic", 0, 0.35, 0, 20, 0, 3, nullptr, 0},
    {"breathRate", "Breaths / min", "Breathing rate.", "grpOrganic", 0, 14, 1, 60, 4, 40, nullptr,
     0},
    {"driftAmt", "Sway", "Slow wandering of the frame, % of frame height.", "grpOrganic", 0, 0.5,
     0, 30, 0, 4, nullptr, 0},
    {"driftFreq", "Sway Frequency (Hz)", "Base frequency of the sway.", "grpOrganic", 0, 0.12,
     0.005, 5, 0.01, 1, nullptr, 0},
    {"walkAmt", "Walk Bob",
     "Footsteps: vertical bob per step, % of frame height (0 = standing).", "grpOrganic", 0, 0, 0,
     30, 0, 4, nullptr, 0},
    {"stepRate", "Steps / s", "Cadence: ~1.6-2 walking, 2.5-3 jogging.", "grpOrganic", 0, 1.8,
     0.2, 6, 0.5, 4, nullptr, 0},
    {"walkSway", "Walk Side Sway", "Left-right sway per stride relative to the bob.",
     "grpOrganic", 0, 0.6, 0, 3, 0, 2, nullptr, 0},
    {"stepImpact", "Step Impact",
     "0 = soft gliding steps, 1 = hard heel strikes with a small ring.", "grpOrganic", 0, 0.3, 0,
     1, 0, 1, nullptr, 0},
    {"jitterAmt", "Micro Jitter", "Hand tremor, % of frame height.", "grpOrganic", 0, 0.04, 0,
     10, 0, 1, nullptr, 0},
    {"jitterFreq", "Jitter Frequency (Hz)", "Base frequency of the tremor.", "grpOrganic", 0, 9,
     1, 30, 2, 20, nullptr, 0},
    {"rollAmt", "Roll", "Rotation wander in degrees.", "grpOrganic", 0, 0.25, 0, 45, 0, 5,
     nullptr, 0},
    {"rollFreq", "Roll Frequency (Hz)", "Base frequency of the roll.", "grpOrganic", 0, 0.1,
     0.005, 5, 0.01, 1, nullptr, 0},
    {"zoomAmt", "Zoom Breathing", "Slow push in / out, % of scale.", "grpOrganic", 0, 0.3, 0, 30,
     0, 3, nullptr, 0},
    {"zoomFreq", "Zoom Frequency (Hz)", "Base frequency of the zoom breathing.", "grpOrganic", 0,
     0.08, 0.005, 5, 0.01, 1, nullptr, 0},
    {"axisX", "Horizontal", "Multiplier for horizontal motion.", "grpAxes", 0, 1, 0, 5, 0, 2,
     nullptr, 0},
    {"axisY", "Vertical", "Multiplier for vertical motion.", "grpAxes", 0, 1, 0, 5, 0, 2, nullptr,
     0},
    {"axisRoll", "Rotation", "Multiplier for roll.", "grpAxes", 0, 1, 0, 5, 0, 2, nullptr, 0},
    {"axisZoom", "Zoom", "Multiplier for zoom (breathing and punch-ins).", "grpAxes", 0, 1, 0, 5,
     0, 2, nullptr, 0},
    {"kickMode", "Punch-Ins",
     "Zoom / kick hits: on a BPM grid, on your Kick keyframes, or both.", "grpKick", 2, 0, 0, 0, 0,
     0, OPTS(kKickOpts)},
    {"bpm", "BPM", "Tempo of the track.", "grpKick", 0, 120, 20, 300, 60, 180, nullptr, 0},
    {"every", "Hit On", "How often a hit lands on the grid.", "grpKick", 2, 2, 0, 0, 0, 0,
     OPTS(kEveryOpts)},
    {"beatOffset", "Beat Offset (frames)",
     "Moves the grid so a hit lands on the first downbeat. Use Beat Indicator to line it up.",
     "grpKick", 0, 0, -100000, 100000, -48, 48, nullptr, 0},
    {"kick", "Kick",
     "Manual trigger: keyframe it (e.g. 0 -> 1 on the hit frame). Peak-hold with the decay "
     "below, any keyframe shape works.",
     "grpKick", 0, 0, 0, 2, 0, 1, nullptr, 0},
    {"punchZoom", "Punch Zoom (%)", "Zoom-in per hit.", "grpKick", 0, 5, -30, 60, 0, 15, nullptr,
     0},
    {"kickShake", "Kick Shake", "Damped bounce per hit, % of frame height.", "grpKick", 0, 0.6, 0,
     20, 0, 3, nullptr, 0},
    {"kickRoll", "Kick Roll", "Rotation kick per hit, degrees.", "grpKick", 0, 0.5, 0, 20, 0, 3,
     nullptr, 0},
    {"attackMs", "Attack (ms)", "Rise time of a hit.", "grpKick", 0, 15, 0, 1000, 0, 120, nullptr,
     0},
    {"decayMs", "Decay (ms)", "Release time of a hit.", "grpKick", 0, 220, 10, 5000, 40, 1000,
     nullptr, 0},
    {"beatIndicator", "Beat Indicator",
     "Flashes a dot in the top-left corner on every grid hit (for lining up; turn off for "
     "delivery).",
     "grpKick", 3, 0, 0, 0, 0, 0, nullptr, 0},
    {"burstMode", "Bursts", "Random-but-repeatable shake bursts or whip pans.", "grpBurst", 2, 0,
     0, 0, 0, 0, OPTS(kBurstOpts)},
    {"burstRate", "Bursts / min", "Average number of bursts per minute.", "grpBurst", 0, 4, 0.1,
     120, 0.5, 30, nullptr, 0},
    {"burstLen", "Burst Length (s)", "Duration of one burst.", "grpBurst", 0, 0.5, 0.05, 10, 0.1,
     3, nullptr, 0},
    {"burstStrength", "Burst Strength", "Size of a burst, % of frame height.", "grpBurst", 0, 2,
     0, 60, 0, 15, nullptr, 0},
    {"motionBlur", "Motion Blur",
     "Blur that matches the simulated motion (adaptive sub-frame samples).", "grpImage", 3, 1, 0,
     0, 0, 0, nullptr, 0},
    {"shutter", "Shutter Angle", "180 = natural cinema blur.", "grpImage", 0, 180, 0, 360, 0, 360,
     nullptr, 0},
    {"maxSamples", "Max Blur Samples",
     "Upper limit of sub-frame samples (more = smoother fast moves, slower).", "grpImage", 2, 2,
     0, 0, 0, 0, OPTS(kSampOpts)},
    {"rolling", "Rolling Shutter",
     "Sensor readout as a fraction of the frame time (0 = global shutter, ~0.5-0.9 = phone / "
     "mirrorless jello).",
     "grpImage", 0, 0, 0, 2, 0, 1, nullptr, 0},
    {"edgeMode", "Edges",
     "Auto Zoom keeps a steady zoom that never shows a border; or fill the border by mirroring, "
     "extending or black.",
     "grpImage", 2, 0, 0, 0, 0, 0, OPTS(kEdgeOpts)},
    {"extraZoom", "Extra Zoom (%)", "Additional static zoom.", "grpImage", 0, 0, -50, 100, 0, 20,
     nullptr, 0},
    {"filter", "Quality", "Resampling filter.", "grpImage", 2, 1, 0, 0, 0, 0, OPTS(kFilterOpts)},
    {"processing", "Processing",
     "Auto: resampling on the GPU (Metal) when Resolve renders on Metal. CPU only: the 1.0 CPU "
     "renderer (reference, fallback). Log: ~/Library/Logs/NARV Handheld.log.",
     "grpImage", 2, 0, 0, 0, 0, 0, OPTS(kProcOpts)},
};
// Exported as a number because other files see kParams only as an array of unknown size, on which
// sizeof does not work.
const int kParamCount = (int)(sizeof kParams / sizeof kParams[0]);
// Stops the build when a row is added or removed, as a reminder to update the reads and preset
// tables that refer to rows by name.
static_assert(sizeof kParams / sizeof kParams[0] == 47, "47 parameters");

namespace {

// Double fields of the settings record, read from the parameter of the same
// script name.
#define FD(n) NFX_FD(HhSettings, n)
// Kick is the one double parameter left out: a single value at the render time is not enough for
// it, so sample_kick reads it over a span of time. Choices and booleans are read one by one in
// read_params.
const NfxField<HhSettings> kDoubles[] = {
    FD(amount),     FD(speed),      FD(seed),       FD(timeOffset), FD(roughness),
    FD(breathAmt),  FD(breathRate), FD(driftAmt),   FD(driftFreq),  FD(walkAmt),
    FD(stepRate),   FD(walkSway),   FD(stepImpact), FD(jitterAmt),  FD(jitterFreq),
    FD(rollAmt),    FD(rollFreq),   FD(zoomAmt),    FD(zoomFreq),   FD(axisX),
    FD(axisY),      FD(axisRoll),   FD(axisZoom),   FD(bpm),        FD(beatOffset),
    FD(punchZoom),  FD(kickShake),  FD(kickRoll),   FD(attackMs),   FD(decayMs),
    FD(burstRate),  FD(burstLen),   FD(burstStrength), FD(shutter), FD(rolling),
    FD(extraZoom),
};
#undef FD

// Fields a preset writes, in writing order (kPresets column order).
struct PresetField {
    // Script name of the parameter, as spelled in kParams.
    const char *name;
    int kind;  // 0 double, 1 integer, 2 the "every" choice from a beat count
};
// Entry i describes column i of a kPresets row, so reordering one without the other writes values
// into the wrong sliders. Amount, speed, seed, the axis multipliers and the image settings are not
// listed and therefore survive a preset change. Too many entries fail to compile, but too few
// would leave entries with a null name.
const PresetField kPresetFields[kHhPresetValues] = {
    {"roughness", 0}, {"breathAmt", 0},  {"breathRate", 0}, {"driftAmt", 0},  {"driftFreq", 0},
    {"walkAmt", 0},   {"stepRate", 0},   {"walkSway", 0},   {"stepImpact", 0}, {"jitterAmt", 0},
    {"jitterFreq", 0}, {"rollAmt", 0},   {"rollFreq", 0},   {"zoomAmt", 0},   {"zoomFreq", 0},
    {"kickMode", 1},  {"bpm", 0},        {"every", 2},      {"punchZoom", 0}, {"kickShake", 0},
    {"kickRoll", 0},  {"attackMs", 0},   {"decayMs", 0},    {"burstMode", 1}, {"burstRate", 0},
    {"burstLen", 0},  {"burstStrength", 0},
};

// Typed reads: false (or the fallback) when the parameter is missing.
bool getd(OfxParamSetHandle ps, const char *name, double time, double *v)
{
    return nfx_read_d(ps, name, time, v);
}

// Takes the fallback before the time, the reverse of nfx_geti. Both are numbers, so swapped
// arguments would compile silently.
int geti(OfxParamSetHandle ps, const char *name, int def, double time)
{
    return nfx_geti(ps, name, time, def);
}

// Keeps a choice index inside a lookup table; read_params relies on it before indexing the
// five-entry tables.
int clampi(int v, int a, int b)
{
    return v < a ? a : (v > b ? b : v);
}

// Fills the whole record for one moment in time. The defaults go in first because NFX_MISSING_KEEP
// leaves a field untouched when its parameter cannot be read. The indices for every and maxSamples
// are converted to their real values here, so later code never sees the menu positions.
void read_params(OfxImageEffectHandle effect, HhSettings *s, double time)
{
    hh_defaults(s);
    OfxParamSetHandle ps = nfx_param_set(effect);
    nfx_read_fields(ps, time, s, kDoubles, (int)(sizeof kDoubles / sizeof kDoubles[0]),
                    NFX_MISSING_KEEP);
    s->kickMode = geti(ps, "kickMode", 0, time);
    s->burstMode = geti(ps, "burstMode", 0, time);
    s->edgeMode = geti(ps, "edgeMode", 0, time);
    s->filter = geti(ps, "filter", 1, time);
    s->beatIndicator = geti(ps, "beatIndicator", 0, time);
    s->motionBlur = geti(ps, "motionBlur", 1, time);
    // The clamp comes before the lookup because the index comes from the host; 7, for instance,
    // reads entry 4 instead of memory past the table.
    s->every = kEveryVals[clampi(geti(ps, "every", 2, time), 0, 4)];
    s->maxSamples = kSampVals[clampi(geti(ps, "maxSamples", 2, time), 0, 4)];

    // The frame rate turns frame times into seconds, so it must never be zero. The source clip's
    // rate is preferred, then the effect's own, and 24 remains if neither call succeeds with a
    // value above 1.
    s->fps = 24;
    double fr = 0;
    OfxImageClipHandle clip = nullptr;
    OfxPropertySetHandle cp = nullptr;
    if (gEffect->clipGetHandle &&
        gEffect->clipGetHandle(effect, kOfxImageEffectSimpleSourceClipName, &clip, &cp) ==
            kOfxStatOK &&
        cp && gProp->propGetDouble(cp, kOfxImageEffectPropFrameRate, 0, &fr) == kOfxStatOK &&
        fr > 1) {
        s->fps = fr;
        return;
    }
    // Reached only when the clip gave no usable rate. fr is reset so that a value left by the
    // first attempt cannot be taken for this one.
    OfxPropertySetHandle ep = nullptr;
    fr = 0;
    if (gEffect->getPropertySet(effect, &ep) == kOfxStatOK && ep &&
        gProp->propGetDouble(ep, kOfxImageEffectPropFrameRate, 0, &fr) == kOfxStatOK && fr > 1)
        s->fps = fr;
}

// ---- load and describe ---------------------------------------------------

// Type numbers of the rows above: 0 double, 1 whole-number double, 2 choice,
// 3 boolean.
const NfxType kTypes[] = {
    {NFX_DOUBLE, 1, 0, 0.01, 2, kOfxParamDoubleTypePlain, 0},
    {NFX_DOUBLE, 1, 0, 1, 0, kOfxParamDoubleTypePlain, 0},
    {NFX_CHOICE, 0, 1, 0, -1, nullptr, 0},
    {NFX_BOOL, 0, 1, 0, -1, nullptr, 0},
};
// The type number in a parameter row is an index into kTypes, and the 4 is the length of that
// array. A new type needs both a row there and a higher count here.
const NfxParamTable kTable = {kParams, kParamCount, kTypes, 4, kGroups,
                              (int)(sizeof kGroups / sizeof kGroups[0])};

// Source and output may each be RGB or RGBA, which is why the component counts of both images are
// passed on separately. In the kernel an RGB source counts as having alpha 1.
const NfxClip kClips[] = {
    {kOfxImageEffectSimpleSourceClipName, nullptr, NFX_COMP_RGBA | NFX_COMP_RGB, 0},
    {kOfxImageEffectOutputClipName, nullptr, NFX_COMP_RGBA | NFX_COMP_RGB, NFX_CLIP_OUTPUT},
};

// Tiles are off because a moved frame can need source pixels from far outside the render window.
// Multi-resolution is on, so source and output may have different bounds, a case the CPU path of
// render handles with a scratch frame. The final 2 is the length of kClips.
const NfxEffectDesc kDesc = {
    "NARV Handheld", "NARV Orvanta", kDescription,
    NFX_CTX_FILTER | NFX_CTX_GENERAL, 0,  // contexts, pixel depths (float)
    0, 1, 0, 0, 0,                      // tiles, multi-resolution, temporal, single, host threading
    nullptr, nr_mtl_available, nullptr,  // thread safety (full), Metal, overlay
    kClips, 2,
};

OfxStatus on_load(OfxImageEffectHandle, OfxPropertySetHandle, OfxPropertySetHandle)
{
    return nfx_load(0, &kDesc, &kTable);
}


// ---- actions --------------------------------------------------------------

OfxStatus get_roi(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                  OfxPropertySetHandle outArgs)
{
    // Asks for the whole source whatever window is being rendered, since shift, roll and zoom can
    // bring in pixels from any part of it.
    return nfx_roi_whole(effect, inArgs, outArgs, nullptr, 0, false);
}

// Lets the host pass the source through when nothing would change the picture: amount at zero, no
// extra zoom and no beat indicator. The last two are checked separately because they do not depend
// on amount. If amount cannot be read, the effect is rendered as usual, while an unreadable extra
// zoom or indicator counts as off.
OfxStatus is_identity(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                      OfxPropertySetHandle outArgs)
{
    double time = 0;
    gProp->propGetDouble(inArgs, kOfxPropTime, 0, &time);
    OfxParamSetHandle ps = nfx_param_set(effect);
    double amount = 0, extra = 0;
    if (!getd(ps, "amount", time, &amount) || amount > 0)
        return kOfxStatReplyDefault;
    if (getd(ps, "extraZoom", time, &extra) && extra != 0)
        return kOfxStatReplyDefault;
    if (geti(ps, "beatIndicator", 0, time) != 0)
        return kOfxStatReplyDefault;
    gProp->propSetString(outArgs, kOfxPropName, 0, kOfxImageEffectSimpleSourceClipName);
    return kOfxStatOK;
}

// Inverse of the kEveryVals lookup in read_params. The comparison is exact, so a preset must use
// one of the table's own values; any other beat count becomes index 2, the parameter's default.
int every_index(double beats)
{
    for (int i = 0; i < 5; i++)
        if (beats == kEveryVals[i])
            return i;
    return 2;
}

// Reacts only to the preset choice. Changes reported as made by the plug-in itself are skipped, so
// writes from this code cannot start another round of preset writing. A missing reason is treated
// like a user edit.
OfxStatus instance_changed(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                           OfxPropertySetHandle)
{
    NfxChange c;
    nfx_change_args(inArgs, &c);
    const double time = c.time;
    if (!c.name || strcmp(c.name, "preset") != 0)
        return kOfxStatReplyDefault;
    if (c.reason && strcmp(c.reason, kOfxChangePluginEdited) == 0)
        return kOfxStatReplyDefault;
    OfxParamSetHandle ps = nfx_param_set(effect);
    // Only the twelve looks act; any other index (a host may pass any) writes nothing.
    int idx = nfx_geti_wide(ps, "preset", time, 0);
    if (idx < 1 || idx >= kHhPresetCount)
        return kOfxStatOK;
    // The preset is applied to a settings record as well, because the beat count for the every
    // choice is taken from s.every; the other columns are written straight from the kPresets row.
    HhSettings s;
    hh_defaults(&s);
    hh_apply_preset(&s, idx);
    const double *v = kPresets[idx];
    // Groups the writes into one edit, so the host can undo the preset in a single step. If no
    // group could be opened, the values are still written and only the closing call is left out.
    bool edit = nfx_edit_begin(ps, "NARV Handheld preset");
    for (int i = 0; i < kHhPresetValues; i++) {
        const char *name = kPresetFields[i].name;
        switch (kPresetFields[i].kind) {
        case 0:
            nfx_write_d(ps, name, v[i]);
            break;
        case 1:
            nfx_write_i(ps, name, nfx_sat_int(v[i]));
            break;
        default:
            // The parameter stores a menu index, not a number of beats, so writing the preset's
            // beat count directly would select the wrong entry.
            nfx_write_i(ps, name, every_index(s.every));
            break;
        }
    }
    if (edit)
        nfx_edit_end(ps);
    return kOfxStatOK;
}

// ---- render ---------------------------------------------------------------

// Kick curve of one render; false when none is taken.
bool sample_kick(OfxImageEffectHandle effect, const HhSettings *s, double time, KickCurve *c)
{
    // Cleared before any early return, so that the caller can pass c->samples to free even when no
    // curve was taken.
    memset(c, 0, sizeof *c);
    if (s->kickMode != 2 && s->kickMode != 3)
        return false;
    const double fps = s->fps;
    // Length of the history in frames: six decay times plus one attack, and 3 frames of margin.
    // With the defaults at 24 fps that is (1320 + 15) ms, or 32.04 frames, plus 3, giving 35.04.
    double F = (6 * s->decayMs + s->attackMs) * 0.001 * fps + 3;
    // Number of quarter-frame steps, covering the history and 3 frames past the render time. For
    // 35.04 frames this is floor(38.04 * 4) = 152, so the last sample lies 2.96 frames after the
    // render time.
    double G = floor((F + 3) * 4);
    // Written as a negated test so that a NaN length is rejected too, before it is converted to an
    // integer.
    if (!(G >= 0))
        return false;
    // Limits the curve to 4000 samples. At 60 fps with decay 5000 and attack 1000, G is 7464; n
    // becomes 3999 and the start moves 866.25 frames later, so the window still ends 3 frames
    // after the render time.
    int n = G > 3999 ? 3999 : (int)G;
    // A window longer than the cap keeps its newest end (the render time and
    // the few frames after it) and drops the oldest samples.
    const double t0 = time - F + 0.25 * (G - n);
    OfxParamHandle h = nfx_param(nfx_param_set(effect), "kick");
    if (!h || !gParam->paramGetValueAtTime)
        return false;
    // Ownership passes to the caller through c->samples; render frees it at its common exit. There
    // are n steps and therefore n + 1 samples.
    float *smp = static_cast<float *>(malloc(sizeof(float) * (size_t)(n + 1)));
    if (!smp)
        return false;
    for (int j = 0; j <= n; j++) {
        double v = 0;
        // One failed read becomes a moment without a kick instead of discarding the whole curve.
        if (gParam->paramGetValueAtTime(h, t0 + 0.25 * j, &v) != kOfxStatOK)
            v = 0;
        smp[j] = (float)nfx_clamp_d("kick", v);
    }
    // Converted from frames to seconds: sample j stands at start + j * step. The parameter itself
    // was read in frames, the host's time unit.
    c->start = t0 / fps;
    c->step = 0.25 / fps;
    c->count = n + 1;
    c->samples = smp;
    return true;
}

// Renders one frame. Once the images are fetched, failures are recorded in st rather than returned
// at once, so that every route reaches the common end, where the curve is freed, both images are
// released and the log line is written.
OfxStatus render(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs, OfxPropertySetHandle)
{
    const double t0 = nr_now_ms();
    double time = 0;
    int rw[4] = {0, 0, 0, 0};
    nfx_render_args(inArgs, &time, rw);

    OfxImageClipHandle srcClip = nullptr;
    OfxPropertySetHandle outImg = nullptr, srcImg = nullptr;
    if (!nfx_source_output(effect, time, &srcClip, &srcImg, &outImg))
        return kOfxStatFailed;

    OfxStatus st = kOfxStatOK;
    const char *path = "cpu";
    char note[256];
    note[0] = 0;
    int W = 0, H = 0;
    // Declared outside the branch and zeroed, because the free at the end also runs when the image
    // views fail and no curve was sampled.
    KickCurve curve;
    memset(&curve, 0, sizeof curve);
    NfxImage sv, ov;
    if (nfx_image_view(srcImg, &sv, 0) != 0 || nfx_image_view(outImg, &ov, 0) != 0) {
        st = kOfxStatErrUnsupported;
    } else {
        HhSettings s;
        read_params(effect, &s, time);
        W = sv.w;
        H = sv.h;
        // With equal bounds a pixel has the same position in both buffers, so the output can be
        // written directly. Otherwise the Metal path refuses the frame and the CPU path goes
        // through a scratch buffer.
        const bool equal = nfx_same_bounds(ov, sv);
        const bool haveCurve = sample_kick(effect, &s, time, &curve);
        OfxParamSetHandle ps = nfx_param_set(effect);
        const bool cpuOnly = geti(ps, "processing", 0, time) == 1;
        path = cpuOnly ? "cpu (CPU only)" : "cpu";
        void *queue = nullptr;
        // When the host renders on Metal, the CPU branches below are not used, even with CPU only
        // selected; that choice is handed to hh_metal_render_host as a flag instead. A missing
        // queue, unequal bounds or a stride that is not positive ends in an unsupported status.
        if (nfx_metal(inArgs, &queue)) {
            if (!queue || !equal || sv.stride <= 0 || ov.stride <= 0) {
                st = kOfxStatErrUnsupported;
                path = "metal-unsupported";
            } else {
                HhImage si = {sv.data, sv.stride, sv.comps};
                HhImage oi = {ov.data, ov.stride, ov.comps};
                int r = hh_metal_render_host(queue, &s, haveCurve ? &curve : nullptr, W, H, &si,
                                             sv.par, time, &oi, cpuOnly ? 1 : 0, note, sizeof note);
                // Turns the renderer's result code into the label for the log and may also set st.
                path = nfx_host_queue_path(r, cpuOnly, &st);
            }
        } else if (equal) {
            // hh_render counts pixels from the corner of the buffer, while the host's window is in
            // image coordinates, so the source origin is subtracted. With x1 = -10, a window from
            // 0 to 100 becomes 10 to 110.
            if (hh_render(static_cast<const float *>(sv.data), sv.stride, sv.comps,
                          static_cast<float *>(ov.data), ov.stride, ov.comps, sv.par, time, W, H,
                          rw[0] - sv.x1, rw[1] - sv.y1, rw[2] - sv.x1, rw[3] - sv.y1, &s,
                          haveCurve ? &curve : nullptr, 0) != 0)
                st = kOfxStatFailed;
        } else {
            // For differing bounds the full source-sized frame is rendered as tightly packed RGBA,
            // then the part inside the render window is copied to the output.
            float *scratch = nullptr;
            // The size_t casts make the product wide before it can overflow an int. A 1920 x 1080
            // frame takes 33,177,600 bytes.
            if (W > 0 && H > 0)
                scratch = static_cast<float *>(malloc(sizeof(float) * 4 * (size_t)W * (size_t)H));
            // A null buffer means lack of memory only when the frame has pixels; for an empty
            // frame nothing was requested.
            if (!scratch && W > 0 && H > 0) {
                st = kOfxStatErrMemory;
            } else if (hh_render(static_cast<const float *>(sv.data), sv.stride, sv.comps, scratch,
                                 4 * W, 4, sv.par, time, W, H, 0, 0, W, H, &s,
                                 haveCurve ? &curve : nullptr, 0) != 0) {
                st = kOfxStatFailed;
            } else {
                // The row length is counted in floats, four per pixel, matching the 4 * W stride
                // given to hh_render.
                nfx_copy_window(scratch, 4 * (int64_t)W, sv, ov, rw);
            }
            free(scratch);
        }
    }
    free(curve.samples);
    gEffect->clipReleaseImage(srcImg);
    gEffect->clipReleaseImage(outImg);
    double gpu = nr_mtl_gpu_ms();
    // Matches both CPU labels by their first three letters. Labels from the Metal route are kept,
    // so the log still shows which route failed.
    if (st != kOfxStatOK && strncmp(path, "cpu", 3) == 0)
        path = "failed";
    // A message left by the Metal renderer takes precedence over the general failure text.
    const char *n = note[0] ? note : (st != kOfxStatOK ? "render failed" : "");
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

// Hosts use this identifier to find the effect again in saved projects, so changing it would
// detach existing uses.
NARV_OFX_PLUGIN(kPlugin, "com.narv.Handheld", 1, 1, kActions)
