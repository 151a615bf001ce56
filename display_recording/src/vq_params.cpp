// NARV Vistrel, OpenFX front: the parameter set (clips, the processing
// choice, the recording look, the screen choices and one parameter per
// screen setting), the settings record read from it, and the presets the
// instance-changed action writes into it.
#include "vq_params.h"

#include "sq_overlay.h"
#include "rt_frame.h"
#include "sq_presets.h"

#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Type numbers of the rows.
enum {
    T_RT_D,       // recording-look double, increment 0.01, 2 digits
    T_RT_DI,      // recording-look double counted in whole steps
    T_CHOICE,     // every choice: not animated, can undo
    T_RT_BOOL,    // recording-look switch: not animated, can undo
    T_STRING,     // single-line text
    T_GROUP,      // group (def = open flag)
    T_SQ_D1,      // screen double, display range above 50: increment 1, 1 digit
    T_SQ_D01,     // ... above 5: increment 0.1, 3 digits
    T_SQ_D001,    // ... else increment 0.001, 3 digits
    T_SQ_INT,     // screen integer, not animated
    T_SQ_BOOL,    // screen switch, not animated
    T_COUNT
};

// Rows are found by type number, so this list and the enum above must keep the same order and
// length. A new type goes into both at the same place, before T_COUNT.
const NfxType kTypes[T_COUNT] = {
    {NFX_DOUBLE, 1, 0, 0.01, 2, kOfxParamDoubleTypePlain, 0},
    {NFX_DOUBLE, 1, 0, 1, 0, kOfxParamDoubleTypePlain, 0},
    {NFX_CHOICE, 0, 1, 0, -1, nullptr, 0},
    {NFX_BOOL, 0, 1, 0, -1, nullptr, 0},
    {NFX_STRING, 0, 0, 0, -1, kOfxParamStringIsSingleLine, 0},
    {NFX_GROUP, -1, 0, 0, -1, nullptr, 0},
    {NFX_DOUBLE, 1, 0, 1, 1, kOfxParamDoubleTypePlain, 0},
    {NFX_DOUBLE, 1, 0, 0.1, 3, kOfxParamDoubleTypePlain, 0},
    {NFX_DOUBLE, 1, 0, 0.001, 3, kOfxParamDoubleTypePlain, 0},
    {NFX_INT, 0, 0, 0, -1, nullptr, 0},
    {NFX_BOOL, 0, 0, 0, -1, nullptr, 0},
};

const char kBurnHint[] = "Removed in 1.3.2 (kept only so that old projects open). Has no effect.";

// clang-format off
const char *const kPresetOpts[] = {"Off (no recording look)", "Living Room Tape", "Long Play Tape", "Third Copy Tape", "Super Band Tape", "Newsroom Dub", "Holiday Hi-Band", "DV Skate Tape", "Pocket Digicam 2003", "Chat Cam 2005", "Clamshell Phone 2006", "Custom"};
// For this and the other option lists, the parameter value is the position in the list. Code and
// projects refer to entries by that number, so inserting or reordering entries changes what an
// existing value means.
const char *const kSubOpts[] = {"4:4:4 (none)", "4:2:2", "4:1:1 (DV)", "4:2:0"};
// Position 1 is the value retro_inputs compares with when it decides to fetch the frame before as
// the second field.
const char *const kFieldOpts[] = {"Progressive", "Interlaced (two moments)", "Single Field (line doubled)"};
const char *const kOrderOpts[] = {"Upper Field First", "Lower Field First"};
// Position 1 is tested by number in is_identity, so it has to remain the pillarbox entry.
const char *const kAspectOpts[] = {"Native (full frame)", "4:3 Pillarbox (classic)", "4:3 Crop (fill)", "5:4", "3:2", "16:9 Letterbox", "1.66:1", "1.85:1", "2.00:1 Univisium", "2.35:1 Scope", "2.39:1 Scope", "2.76:1 Ultra Wide", "1:1 Square", "4:5 Portrait", "9:16 Vertical", "Academy 1.37:1", "Regular 8mm Gate", "Super 8 Gate", "16mm Gate", "Super 16 Gate", "VHS Overscan (TV edge)", "14:9 Broadcast Protect"};
const char *const kFitOpts[] = {"Crop (fill the shape)", "Fit (whole picture, bars)"};
const char *const kBarsOpts[] = {"Black", "Dark Grey", "Blurred Fill"};
const char *const kFbTypeOpts[] = {"Off", "Light Leaks", "Film Burn", "Leaks + Burn", "Flash Frames", "Full Reel"};
const char *const kFbOriginOpts[] = {"Edge", "Corner", "Centre", "Random"};
const char *const kFbPaletteOpts[] = {"Warm", "Magenta", "Cyan Cross", "Mono"};
const char *const kFbStripOpts[] = {"Off", "One Edge", "Both Edges"};
const char *const kStampPosOpts[] = {"Bottom Right", "Bottom Left", "Top Right", "Top Left", "Bottom Centre"};
const char *const kStampColOpts[] = {"Camcorder Orange", "Yellow", "White", "Red", "Green", "Cyan"};

const char *const kProcOpts[] = {"Auto (Metal GPU)", "CPU only"};
// The position plus one is the number of samples per axis in render, so the list must stay ordered
// from coarse to fine, and its length matches the clamp to 0 .. 3 in read_settings.
const char *const kQualityOpts[] = {"Draft (fast scrub)", "Normal", "High", "Max"};
const char *const kInputOpts[] = {"Display-referred (Rec.709 / sRGB)", "Scene Linear"};

const char *const kOvFit[] = {"Fill", "Letterbox", "Stretch", "Tile + Scroll", "Quad Split (4 cameras)"};
const char *const kOvRecon[] = {"Cells (LCD / LED)", "Beam (CRT)", "Smooth (projection / lines)"};
const char *const kOvMask[] = {"None", "LCD RGB Stripe", "Shadow-Mask Triads", "Slot Mask", "Aperture Grille", "LED 3-in-1 (SMD)", "Diamond OLED", "E-Ink Microcapsules", "Reflective Dot LCD", "Plasma Cells", "Screen-Door Grid", "Round LED / VFD Dots"};
const char *const kOvDither[] = {"None", "Ordered (Bayer)", "Noise"};
const char *const kOvReflective[] = {"Off (emissive)", "E-Ink Paper", "Reflective LCD"};
const char *const kOvEdge[] = {"Off", "Vector Lines", "Neon Tubes"};
const char *const kOvLed[] = {"Off", "Red", "Green", "Amber"};
const char *const kOvBg[] = {"Room", "Plaster Wall", "Brick Wall", "Night Skyline", "Black", "Stadium"};
const char *const kOvCrowd[] = {"Off", "Audience Heads", "Crowd"};
const char *const kOvMat[] = {"Classic (1.1 flat)", "Matte Plastic", "Gloss Plastic", "Soft-Touch", "Wood Veneer", "Brushed Aluminium", "Painted Metal", "Piano Lacquer", "Aged Bakelite"};
const char *const kOvControls[] = {"Off", "Knobs", "Buttons", "Speaker Grille", "Knobs + Grille"};
const char *const kOvPlate[] = {"Procedural (Classic)", "Teak Console TV", "Handle Portable TV", "Black Living-Room CRT", "Cream Kitchen Portable", "Eastern-Bloc Wood Set", "Arcade Cabinet", "Beige PC Monitor", "Studio Rack Monitor", "Silver Office LCD", "Modern Thin TV"};
const char *const kOvFocus[] = {"On the Look-At", "Focus Point (ring in the viewer)"};
const char *const kOvBokeh[] = {"Round", "Oval (anamorphic)", "Hexagon (6 blades)"};
// clang-format on

#define NOPT(a) (int)(sizeof(a) / sizeof((a)[0]))

// Recording-look groups (script name, label, open).
struct RtGroup {
    // The secret field hides a whole group; build_table turns it into the secret flag of the group
    // row.
    const char *name, *label;
    int open, secret;
};
// The first column is the script name that rows give as their parent, so a renamed group needs the
// same change in its rows in kRtRows. The burn group is the one hidden here, and build_table hides
// its rows too.
const RtGroup kRtGroups[VQ_NRT_GROUPS] = {
    {"grpFormat", "RETRO LOOK", 1, 0},       {"grpPicture", "PICTURE", 0, 0},
    {"grpTape", "TAPE (RECORD)", 0, 0},      {"grpPlayback", "TAPE (PLAYBACK)", 0, 0},
    {"grpDigital", "DIGITAL", 0, 0},         {"grpCamera", "CAMERA", 0, 0},
    {"grpTime", "TIME & FRAME", 0, 0},       {"grpBurn", "FILM BURN & LEAKS", 0, 1},
    {"grpStamp", "DATE STAMP", 0, 0},        {"grpOsd", "CAMCORDER OSD", 0, 0},
};

// Screen groups by the settings table's group number, and their order.
const char *const kGroupId[7] = {"grpHousing", "grpPixels", "grpResponse", "grpTemporal",
                                 "grpFilmed",  "grpScene",  "grpMacro"};
// Labels and script names share the index, which is the group number stored in the screen settings
// table. The label also ends up in the hint of each setting outside the macro group.
const char *const kGroupLbl[7] = {"HOUSING & PLACEMENT", "PIXEL STRUCTURE", "DISPLAY RESPONSE",
                                  "TEMPORAL", "FILMED OFF-SCREEN", "SCENE", "MACRO CAMERA"};
// Position is the place in the panel, value is the group number: group 6, the macro camera, comes
// directly after group 0, and the rest follow in number order.
const int kOrder[7] = {0, 6, 1, 2, 3, 4, 5};

}  // namespace

// The key is turned into text and prefixed, so mix becomes "rt_mix". Other code takes the key back
// with name + 3 and passes it to rt_param_set, which means the key has to be the name the
// recording engine knows. The first pair of numbers is the hard range, the second the slider
// range.
#define D(k, l, h, g, def, mn, mx, dmn, dmx) {"rt_" #k, l, h, g, T_RT_D, def, mn, mx, dmn, dmx, nullptr, 0}
#define DI(k, l, h, g, def, mn, mx, dmn, dmx) {"rt_" #k, l, h, g, T_RT_DI, def, mn, mx, dmn, dmx, nullptr, 0}
// The option count is taken with sizeof, so o must be the array itself; a pointer would compile
// and give a wrong count.
#define C(k, l, h, g, def, o) {"rt_" #k, l, h, g, T_CHOICE, def, 0, 0, 0, 0, o, NOPT(o)}
#define B(k, l, h, g, def) {"rt_" #k, l, h, g, T_RT_BOOL, def, 0, 0, 0, 0, nullptr, 0}
#define S(k, l, h, g) {"rt_" #k, l, h, g, T_STRING, 0, 0, 0, 0, 0, nullptr, 0}
#define BURN NFX_P_SECRET

// clang-format off
const NfxParam kRtRows[VQ_NRT] = {
    C(preset, "Format", "Pick a recording format; it sets every Retro control below, which you can then adjust. Off: no recording look (Aspect still works, date stamp / OSD need a format). Living Room Tape: home VHS-style, standard speed. Long Play Tape: worn long-play tape. Third Copy Tape: a dub of a dub. Super Band Tape: S-VHS-style. Newsroom Dub: Betacam-style broadcast dub. Holiday Hi-Band: Hi8-style camcorder. DV Skate Tape: MiniDV-style 4:1:1 + DCT blocks. Pocket Digicam 2003: early compact-camera video. Chat Cam 2005: USB webcam. Clamshell Phone 2006: 3GP flip phone. Custom: leaves your settings alone. Our own models, not measurements.", "grpFormat", 1, kPresetOpts),
    D(mix, "Mix", "Blend with the clean image.", "grpFormat", 1, 0, 1, 0, 1),
    DI(seed, "Seed", "Changes the random pattern (noise, dropouts, tracking). Same seed = identical render.", "grpFormat", 1, 0, 9999, 0, 100),
    B(animate, "Animate Noise", "On: the random pattern changes every recorded frame. Off: frozen pattern.", "grpFormat", 1),
    DI(lines, "Resolution (lines)", "Vertical raster of the format (tape ~480, webcam 240, phone 144). The picture is rebuilt at this resolution.", "grpPicture", 480, 48, 2160, 72, 1080),
    D(lumaDetail, "Luma Detail", "Horizontal luma bandwidth (1 = full). Home tape is about 0.4.", "grpPicture", 0.42, 0.03, 1, 0.05, 1),
    D(chromaDetail, "Chroma Detail", "Horizontal colour bandwidth (1 = full). Tape colour is far softer than luma.", "grpPicture", 0.08, 0.02, 1, 0.02, 1),
    C(subsampling, "Chroma Subsampling", "Digital colour subsampling. DV: 4:1:1. Cameras / web video: 4:2:0.", "grpPicture", 0, kSubOpts),
    D(upscaleSharp, "Pixel Edges", "How the low raster is shown on your timeline: 0 = soft (analog), 1 = hard pixels.", "grpPicture", 0, 0, 1, 0, 1),
    D(sharpen, "Sharpening", "Edge enhancement (tape peaking / camera sharpening): bright and dark outlines.", "grpPicture", 0.6, 0, 3, 0, 1.5),
    D(contrast, "Contrast", "", "grpPicture", 0.95, 0.3, 2, 0.5, 1.5),
    D(saturation, "Saturation", "", "grpPicture", 0.9, 0, 2, 0, 1.6),
    D(blackLevel, "Black Level", "Positive lifts blacks (milky tape), negative crushes them.", "grpPicture", 0.04, -0.2, 0.3, -0.1, 0.15),
    D(whiteClip, "White Clip", "Where whites flatten out.", "grpPicture", 1, 0.6, 1.2, 0.7, 1.1),
    DI(generations, "Generation Loss", "How many times the tape was copied (0 = camera original). Each dub softens, adds noise, halos and colour drift.", "grpTape", 0, 0, 8, 0, 6),
    D(chromaShiftX, "Chroma Delay", "Colour lands to the right of the picture (in pixels of a 640-wide raster).", "grpTape", 2.5, -20, 20, -8, 8),
    D(chromaShiftY, "Chroma Line Offset", "Colour shifted down by whole lines.", "grpTape", 1, -4, 4, -2, 2),
    D(bleed, "Colour Bleed", "Colour smears to the right of saturated edges.", "grpTape", 0.55, 0, 1, 0, 1),
    D(ringing, "Ringing", "Echo outline right of hard edges (playback peaking).", "grpTape", 0.35, 0, 2, 0, 1),
    D(lumaNoise, "Luma Noise", "Tape snow along the lines.", "grpTape", 0.25, 0, 2, 0, 1),
    D(chromaNoise, "Chroma Noise", "Streaky colour noise (long horizontal smears).", "grpTape", 0.45, 0, 2, 0, 1),
    D(tracking, "Tracking Error", "A rolling band of torn, noisy lines that comes and goes.", "grpPlayback", 0.15, 0, 1, 0, 1),
    D(jitter, "Line Jitter", "Time-base wobble: lines shift sideways a little.", "grpPlayback", 0.35, 0, 3, 0, 1.5),
    D(headSwitch, "Head Switching", "The skewed noisy strip at the bottom of the frame.", "grpPlayback", 0.6, 0, 2, 0, 1),
    D(dropouts, "Dropouts", "Short white / black streaks where the tape lost oxide.", "grpPlayback", 0.15, 0, 1, 0, 1),
    D(wrinkle, "Tape Wrinkle", "Occasional creased-tape bursts: wavy band with rainbow colour.", "grpPlayback", 0, 0, 1, 0, 1),
    D(compression, "Compression", "8x8 DCT block compression (DV, JPEG, phone video).", "grpDigital", 0, 0, 1, 0, 1),
    D(motionBlocking, "Motion Blocking", "Blocks get coarser where the picture moves.", "grpDigital", 0, 0, 1, 0, 1),
    D(blockSmear, "Stale Blocks", "Moving areas keep blocks from the previous frame (low-bitrate smear).", "grpDigital", 0, 0, 1, 0, 1),
    D(sensorNoise, "Sensor Noise", "Small-sensor noise, stronger in the shadows, blotchy colour.", "grpCamera", 0.1, 0, 2, 0, 1),
    D(highlights, "Blown Highlights", "Pushes exposure into a hard clip, like a cheap sensor.", "grpCamera", 0.1, 0, 1, 0, 1),
    D(fringe, "Purple Fringe", "Violet halos around clipped highlights.", "grpCamera", 0, 0, 1, 0, 1),
    D(tint, "Green / Magenta", "Colour cast: positive = green (webcam), negative = magenta.", "grpCamera", 0, -1, 1, -0.3, 0.3),
    D(warmth, "Warmth", "Positive = warm, negative = cool.", "grpCamera", 0.03, -1, 1, -0.3, 0.3),
    D(vignette, "Vignette", "Cheap-lens corner falloff.", "grpCamera", 0.05, 0, 1, 0, 1),
    DI(targetFps, "Frame Rate", "Recorded frame rate; frames are held to reach it (15 = phone / webcam). 0 = timeline rate.", "grpTime", 0, 0, 60, 0, 30),
    C(fieldMode, "Fields", "Interlaced: odd and even lines come from two moments (combing on motion).", "grpTime", 1, kFieldOpts),
    C(fieldOrder, "Field Order", "", "grpTime", 0, kOrderOpts),
    C(aspect, "Aspect", "Frame shape. 4:3 Pillarbox = the 1.1 look (format lives in a 4:3 frame). Crop / letterbox ratios, portrait and square, film gates (8mm / Super 8 / 16mm / Super 16 with rounded corners and weave) and VHS overscan (TV edge zoom). Applied before the recording, so the bars get the tape treatment too. Works with Format Off.", "grpTime", 1, kAspectOpts),
    C(aspFit, "Fit", "Crop: the picture fills the frame shape and the rest is cut (classic mask). Fit: the whole picture is scaled into the shape, empty space becomes bars.", "grpTime", 0, kFitOpts),
    C(aspBars, "Bars", "Bar colour outside the frame shape.", "grpTime", 0, kBarsOpts),
    D(aspOffY, "Bars Offset Y", "Moves the frame shape up / down (fraction of the height).", "grpTime", 0, -0.5, 0.5, -0.25, 0.25),
    D(aspSoft, "Edge Softness", "Softens the frame edge (film gates are a little soft already).", "grpTime", 0, 0, 1, 0, 1),
    D(aspWeave, "Gate Weave", "Film gates only: the frame drifts and jitters a little, like film moving through a gate.", "grpTime", 0.35, 0, 1, 0, 1),
    C(fbType, "Type", kBurnHint, "grpBurn", 0, kFbTypeOpts),
    D(fbAmount, "Amount", kBurnHint, "grpBurn", 0.7, 0, 2, 0, 1.5),
    C(fbOrigin, "Origin", kBurnHint, "grpBurn", 0, kFbOriginOpts),
    D(fbSpeed, "Speed", kBurnHint, "grpBurn", 1, 0, 4, 0, 3),
    D(fbDensity, "Density", kBurnHint, "grpBurn", 0.5, 0, 1, 0, 1),
    C(fbPalette, "Palette", kBurnHint, "grpBurn", 0, kFbPaletteOpts),
    DI(fbSeed, "Seed", kBurnHint, "grpBurn", 1, 0, 9999, 0, 100),
    D(fbFreq, "Frequency", kBurnHint, "grpBurn", 6, 0, 60, 0, 30),
    D(fbLen, "Event Length", kBurnHint, "grpBurn", 1.6, 0.1, 10, 0.2, 5),
    C(fbStrip, "Edge Strip", kBurnHint, "grpBurn", 0, kFbStripOpts),
    B(fbStartEnd, "Start / End Flash", kBurnHint, "grpBurn", 0),
    B(stampOn, "Show Date Stamp", "Camcorder date / time stamp in our own segment font.", "grpStamp", 0),
    S(line1, "Line 1", "Top line, e.g. a date. Letters, digits and : . / - ' are supported.", "grpStamp"),
    S(line2, "Line 2", "Bottom line, e.g. a time.", "grpStamp"),
    B(clock, "Running Clock", "Line 2 ticks forward with the clip when it looks like h:mm:ss (AM/PM kept).", "grpStamp", 1),
    C(stampPos, "Position", "", "grpStamp", 0, kStampPosOpts),
    D(stampSize, "Size", "Character height as a fraction of the frame height.", "grpStamp", 0.045, 0.01, 0.2, 0.02, 0.1),
    D(stampX, "Offset X", "", "grpStamp", 0, -0.5, 0.5, -0.2, 0.2),
    D(stampY, "Offset Y", "", "grpStamp", 0, -0.5, 0.5, -0.2, 0.2),
    C(stampColour, "Colour", "", "grpStamp", 0, kStampColOpts),
    B(shadow, "Shadow", "", "grpStamp", 1),
    B(burnIn, "Burn Into Recording", "On: stamp and OSD are recorded with the picture (soft, noisy, wobbling with the tape). Off: crisp on top.", "grpStamp", 1),
    B(osdRec, "REC Indicator", "Red dot + REC, top left.", "grpOsd", 0),
    B(osdBlink, "Blink REC Dot", "", "grpOsd", 1),
    B(osdCounter, "Tape Counter", "SP h:mm:ss counter running with the clip.", "grpOsd", 0),
    B(osdBattery, "Battery", "Battery icon, top right.", "grpOsd", 0),
};

// These rows say how a field of the screen settings table becomes a parameter. Choices and
// switches carry no range; integers and doubles carry the display range and keep the table's
// label.
#define OC(n, o, l) {#n, VQ_OVER_CHOICE, o, NOPT(o), 0, 0, l}
#define OB(n, l) {#n, VQ_OVER_BOOL, nullptr, 0, 0, 0, l}
#define OI(n, a, b) {#n, VQ_OVER_INT, nullptr, 0, a, b, nullptr}
#define OD(n, a, b) {#n, VQ_OVER_DOUBLE, nullptr, 0, a, b, nullptr}
// Only exceptions are listed: a field without an entry becomes a double whose slider covers its
// full range in the settings table. Fields of kind VQ_OVER_NONE get no parameter, and the loops
// that build, read and write parameters all skip them, because time and sample count are set by
// the code itself.
const VQOver kOver[] = {
    OC(fit, kOvFit, "Picture Fit"), OC(recon, kOvRecon, "Reconstruction"),
    OC(mask_type, kOvMask, "Subpixel Mask"), OC(dither, kOvDither, "Dither"),
    OC(reflective, kOvReflective, "Reflective Display"), OC(edge_mode, kOvEdge, "Line Mode"),
    OC(led_ind, kOvLed, "Power LED"), OC(bg_type, kOvBg, "Surroundings"),
    OC(crowd, kOvCrowd, "Silhouettes"), OC(housing_mat, kOvMat, "Housing Material"),
    OC(controls, kOvControls, "Controls"), OC(housing_plate, kOvPlate, "Housing"),
    OB(webcam, nullptr), OB(keypad, nullptr), OB(speaker, nullptr), OB(screen_add, nullptr),
    OB(bulge_cyl, "Cylindrical Tube"),
    OI(res_x, 0, 3840), OI(res_y, 0, 2160), OI(levels, 0, 64), OI(color_bits, 0, 8),
    OI(module_size, 0, 64), OI(bar_count, 1, 10), OI(seed, 0, 100),
    {"time", VQ_OVER_NONE, nullptr, 0, 0, 0, nullptr}, {"ss", VQ_OVER_NONE, nullptr, 0, 0, 0, nullptr},
    OB(mc_on, "Macro Camera"), OB(mc_autozoom, "Auto Zoom (no empty edges)"),
    OC(mc_focus_mode, kOvFocus, "Focus"), OC(mc_bokeh, kOvBokeh, "Bokeh Shape"),
    OD(mc_distance, 0.05, 4), OD(mc_focal, 12, 200), OD(mc_screen_cm, 2, 600), OD(mc_fstop, 1, 16),
    OD(cam_zoom, 0.5, 10), OD(mask_count, 40, 1500), OD(brightness, 0, 5), OD(bloom_radius, 0, 150),
    OD(halation_radius, 0, 40), OD(defocus, 0, 20), OD(screen_aspect, 0.3, 4), OD(screen_scale, 0.1, 2),
    OD(bg_bright, 0, 4), OD(screen_cx, -1, 1), OD(screen_cy, -1, 1), OD(bezel_l, 0, 0.5),
    OD(bezel_r, 0, 0.5), OD(bezel_t, 0, 0.5), OD(bezel_b, 0, 1.5), OD(chroma_blur, 0, 10),
    OD(spill, 0, 2), OD(flicker_hz, 0, 30),
};
// clang-format on
const int kOverCount = NOPT(kOver);

namespace {

// Searches by exact field name. Null is a normal answer and means the default treatment as a
// double, so callers test for it before using a range, label or option list.
const VQOver *over_of(const char *field)
{
    for (int k = 0; k < kOverCount; k++)
        if (strcmp(kOver[k].name, field) == 0)
            return &kOver[k];
    return nullptr;
}

// ---- the table of describe-in-context, built once ---------------------------

enum { kMaxRows = 1 + VQ_NRT_GROUPS + VQ_NRT + 1 + 3 + 7 + 1 + SQ_NPARAMS + 1, kMaxDevices = 70,
       kMaxCams = 31 };

// The capacity adds up the parts in the order build_table appends them: processing, recording
// groups and rows, the screen group, its three choices, seven subgroups, the camera menu, one row
// per screen setting, and the handles switch. A further fixed row needs one more in that sum.
NfxParam gRows[kMaxRows];
int gRowCount;
NfxParamTable gTable;
// A row stores only pointers to its texts, so labels, hints and menu entries composed at run time
// need storage that outlives build_table. These static arrays are that storage, indexed by setting
// or by preset.
char gLabels[SQ_NPARAMS][96];
char gHints[SQ_NPARAMS][192];
char gDeviceText[kMaxDevices][64];
const char *gDeviceOpts[2 + kMaxDevices];
const char *gCamOpts[1 + kMaxCams];
char gLine1[RT_TEXT], gLine2[RT_TEXT];
pthread_once_t gTableOnce = PTHREAD_ONCE_INIT;

// Appends one row by value. At full capacity the row is dropped silently, and the parameter would
// then be missing from the panel.
void add(const NfxParam &r)
{
    if (gRowCount < kMaxRows)
        gRows[gRowCount++] = r;
}

// A group has no value of its own, so its default field carries the open flag instead.
NfxParam group_row(const char *name, const char *label, int open, int flags)
{
    NfxParam g = {name, label, nullptr, nullptr, T_GROUP, (double)open, 0, 0, 0, 0, nullptr, 0};
    g.flags = flags;
    return g;
}

NfxParam choice_row(const char *name, const char *label, const char *hint, const char *parent,
                    const char *const *opts, int nopts, int def)
{
    NfxParam c = {name, label, hint, parent, T_CHOICE, (double)def, 0, 0, 0, 0, opts, nopts};
    return c;
}

// The label a screen setting shows: the table's, cut just before its first
// " (" when what follows is a list of choices, a note on 0 or on the host.
void screen_label(const char *label, char out[96])
{
    // The cut applies only when the text from the bracket on contains a slash, "0 " or "host".
    // "Bloom (0 = off)" is shown as "Bloom", while "Bloom Radius (px)" keeps its unit.
    snprintf(out, 96, "%s", label);
    char *p = strstr(out, " (");
    if (p && (strchr(p, '/') || strstr(p, "0 ") || strstr(p, "host")))
        *p = 0;
}

// Assembles the whole parameter list in panel order, each group before the rows that name it as
// parent. It fills shared static arrays without a lock and relies on the pthread_once in
// vq_param_table to run once and finish before anyone reads them.
void build_table()
{
    gRowCount = 0;
    add(choice_row("processing", "Processing",
                   "Auto renders on the GPU with Metal when the host offers it and falls back to "
                   "the CPU by itself. CPU only = the same kernels on the CPU (slower). Which path "
                   "rendered is written to ~/Library/Logs/NARV Vistrel.log.",
                   nullptr, kProcOpts, NOPT(kProcOpts), 0));
    for (const RtGroup &g : kRtGroups)
        add(group_row(g.name, g.label, g.open, g.secret ? NFX_P_SECRET : 0));
    RTParams d;
    rt_defaults(&d);
    // The defaults record is local to this function, so its two texts are copied into static
    // buffers that the rows can point to.
    memcpy(gLine1, d.date, RT_TEXT);
    memcpy(gLine2, d.time, RT_TEXT);
    for (int k = 0; k < VQ_NRT; k++) {
        // The change is made on a copy. kRtRows keeps its written defaults, and these are what
        // read_settings falls back to when a parameter cannot be read.
        NfxParam r = kRtRows[k];
        const char *key = r.name + 3;
        const int pk = preset_key_index(key);
        // Keys that belong to a format take their default from preset 0, the first format in the
        // menu after Off. This agrees with the Format default of 1, so a new instance shows the
        // values of the format it names; the two must be changed together.
        if (pk >= 0)
            r.def = rt_preset_value(0, (unsigned)pk);
        // Choices and switches hold whole numbers, so any fraction is cut off.
        if (r.type == T_CHOICE || r.type == T_RT_BOOL)
            r.def = (double)(int)r.def;
        if (strcmp(key, "line1") == 0)
            r.text = gLine1;
        else if (strcmp(key, "line2") == 0)
            r.text = gLine2;
        if (strcmp(r.group, "grpBurn") == 0)
            r.flags |= NFX_P_SECRET;
        add(r);
    }
    add(group_row("grpScreen", "SCREEN / DEVICE", 1, 0));
    int nd = sq_preset_count();
    if (nd > kMaxDevices)
        nd = kMaxDevices;
    const int classic = sq_preset_classic_first();
    gDeviceOpts[0] = "None (Retro only)";
    gDeviceOpts[1] = "Custom";
    for (int i = 0; i < nd; i++) {
        const char *l = sq_preset_name(i);
        // Presets from the index classic on are the procedural devices and get a prefix in the
        // menu. Names are cut to 63 characters, and a null name becomes an empty text.
        snprintf(gDeviceText[i], 64, i < classic ? "%s" : "Classic - %s", l ? l : "");
        // Two fixed entries come first, so menu value v stands for preset v - 2. instance_changed
        // undoes the same shift when the user picks a device.
        gDeviceOpts[2 + i] = gDeviceText[i];
    }
    // The default of 2 is preset 0, and the screen rows below take their defaults from that same
    // preset. A different default device needs both changed, or a new instance would name one
    // device and show the values of another.
    add(choice_row("character", "Device",
                   "Show the picture on a screen. None = Retro only (no screen). Picking a device "
                   "rewrites every screen control below (Quality, Input and Seed are kept); any edit "
                   "afterwards is yours. Custom = your own values. Default = the first photoreal "
                   "housing (Teak Console TV).",
                   "grpScreen", gDeviceOpts, 2 + nd, 2));
    add(choice_row("quality", "Quality",
                   "Anti-aliasing samples per pixel: Draft = 1 (fast scrubbing), Normal = 2x2, High "
                   "= 3x3, Max = 4x4. Render the final with High or Max.",
                   "grpScreen", kQualityOpts, NOPT(kQualityOpts), 2));
    add(choice_row("input_space", "Input",
                   "Display-referred: place after your grade/CST, output is display-referred too "
                   "(recommended). Scene Linear: input and output are linear.",
                   "grpScreen", kInputOpts, NOPT(kInputOpts), 0));
    for (int g : kOrder)
        add(group_row(kGroupId[g], kGroupLbl[g], 0, 0));
    int nc = sq_campreset_count();
    if (nc > kMaxCams)
        nc = kMaxCams;
    gCamOpts[0] = "Custom";
    for (int i = 0; i < nc; i++) {
        const char *l = sq_campreset_name(i);
        // Menu value v stands for camera preset v - 1, since Custom takes place 0.
        gCamOpts[1 + i] = l ? l : "";
    }
    add(choice_row("camera_preset", "Camera Preset",
                   "Pick a camera move: turns Macro Camera on and rewrites the camera controls below "
                   "(angle, distance, lens, focus, auto motion). The screen itself is untouched; any "
                   "edit afterwards is yours. Custom = leave the values alone.",
                   "grpMacro", gCamOpts, 1 + nc, 0));
    SQParams dev;
    // The screen rows get their defaults from the first device and not from sq_defaults, to match
    // the Device menu's own default.
    sq_apply_preset(0, &dev);
    int n = 0;
    const SQParamInfo *tab = sq_param_table(&n);
    for (int i = 0; i < n && i < SQ_NPARAMS; i++) {
        const SQParamInfo &f = tab[i];
        const VQOver *o = over_of(f.name);
        const int kind = o ? o->kind : VQ_OVER_DOUBLE;
        if (kind == VQ_OVER_NONE)
            continue;
        const double d = sq_get(&dev, i);
        // A group number outside 0 .. 6 falls back to the housing group, which keeps the index
        // into the name and label arrays in range.
        const int grp = f.group >= 0 && f.group < 7 ? f.group : 0;
        if (o && o->label)
            snprintf(gLabels[i], 96, "%s", o->label);
        else
            screen_label(f.label, gLabels[i]);
        // Two menus write the screen settings, and the hint names the right one. Within the macro
        // group, the mc_ fields belong to the Camera Preset menu, except mc_screen_cm, which the
        // Device menu sets. write_sq_preset makes the same split and has to stay in step with it.
        if (grp == 6)
            snprintf(gHints[i], 192, "%.95s - Macro Camera.%s", gLabels[i],
                     strncmp(f.name, "mc_", 3) == 0 && strcmp(f.name, "mc_screen_cm") != 0
                         ? " Set by the Camera Preset menu; free to override."
                         : " Real screen height, set by the Device menu; drives depth of field.");
        else if (strcmp(f.name, "bulge") == 0)
            snprintf(gHints[i], 192, "%s",
                     "Barrel distortion of a bulging tube (0 = flat glass). Set by the Device menu; "
                     "free to override.");
        else
            snprintf(gHints[i], 192, "%.95s - %s. Set by the Device menu; free to override.",
                     gLabels[i], kGroupLbl[grp]);
        NfxParam r = {f.name, gLabels[i], gHints[i], kGroupId[grp], T_SQ_D001, d, f.lo, f.hi,
                      0, 0, nullptr, 0};
        switch (kind) {
        case VQ_OVER_DOUBLE: {
            const double lo = o ? o->dmin : f.lo, hi = o ? o->dmax : f.hi;
            // The slider range is widened where needed to include the default, so the starting
            // value can always be reached. A range of 0 .. 5 with a default of 8 becomes 0 .. 8.
            r.dmin = d < lo ? d : lo;
            r.dmax = d > hi ? d : hi;
            const double span = r.dmax - r.dmin;
            // The step follows the width of the slider after widening: 0 .. 200 moves by 1, 0 ..
            // 30 by 0.1 and 0 .. 4 by 0.001. Both limits are exclusive, so a span of exactly 50
            // still moves by 0.1, and exactly 5 by 0.001.
            r.type = span > 50 ? T_SQ_D1 : (span > 5 ? T_SQ_D01 : T_SQ_D001);
            break;
        }
        case VQ_OVER_INT:
            r.type = T_SQ_INT;
            // Settings are stored as doubles and rounded to the nearest whole number here, 2.5
            // going up to 3. Using o without a test is sound in these cases, because a kind other
            // than double can only come from an entry in kOver.
            r.def = floor(d + 0.5);
            r.min = (double)(int)f.lo;
            r.max = (double)(int)f.hi;
            r.dmin = (double)(int)o->dmin;
            r.dmax = (double)(int)o->dmax;
            break;
        case VQ_OVER_BOOL:
            r.type = T_SQ_BOOL;
            r.def = d > 0.5 ? 1 : 0;
            break;
        default:  // choice
            r.type = T_CHOICE;
            r.def = (double)(int)(d + 0.5);
            r.opts = o->opts;
            r.nopts = o->nopts;
            break;
        }
        add(r);
    }
    // This switch is no field of the settings table, so it is added by hand, and read_settings and
    // the presets never touch it. It concerns the viewer overlay alone, hence the flag.
    NfxParam h = {"mc_handles", "Show Viewer Handles",
                  "Orange crosshair = Look-At (drag it onto the picture to look there); blue ring = "
                  "Focus Point (Focus = Focus Point). Needs the OFX overlay / on-screen controls "
                  "enabled in the viewer.",
                  "grpMacro", T_SQ_BOOL, 1, 0, 0, 0, 0, nullptr, 0};
    h.flags = NFX_P_NO_EVAL;
    add(h);
    // The table takes the row count as it stands, so this comes after the last add.
    gTable = {gRows, gRowCount, kTypes, T_COUNT, nullptr, 0};
}

// A double at t as the host stores it: none when it cannot be fetched or read.
bool raw_d(OfxParamSetHandle ps, const char *name, double t, double *v)
{
    OfxParamHandle h = nfx_param(ps, name);
    // The host writes through an untyped argument, so the name must belong to a double parameter.
    // False means v should not be relied on; true says nothing about the value itself, which may
    // be NaN or infinite, so callers check it.
    return h && gParam->paramGetValueAtTime && gParam->paramGetValueAtTime(h, t, v) == kOfxStatOK;
}

// Which recording-look row a key names; none when it names none.
const NfxParam *rt_row(const char *key)
{
    // Compares without the "rt_" prefix, so it accepts the engine's key as rt_preset_keys lists
    // it.
    for (const NfxParam &r : kRtRows)
        if (strcmp(r.name + 3, key) == 0)
            return &r;
    return nullptr;
}

// The instance's flag, or this thread's while it has none (hosts send the
// instance-changed actions of one instance on one thread).
thread_local int tApplying;

// The result is never null, so callers can test and set the guard without a check of their own.
int *applying(OfxImageEffectHandle instance)
{
    int *f = vq_applying_flag(instance);
    return f ? f : &tApplying;
}

// A camera move (camera_only 1) or a device preset written in one undo step.
OfxStatus write_screen_preset(OfxParamSetHandle ps, int *guard, const char *label, int camera_only,
                              int preset)
{
    SQParams *sq = static_cast<SQParams *>(malloc(sizeof(SQParams)));
    if (!sq)
        return kOfxStatErrMemory;
    if (camera_only) {
        // A camera move starts from the defaults and overwrites its own fields. The remaining
        // fields hold defaults that must not reach the user's screen settings, and the camera_only
        // argument passed to write_sq_preset keeps them out.
        sq_defaults(sq);
        sq_campreset_apply(preset, sq);  // also turns the Macro Camera on
    } else {
        sq_apply_preset(preset, sq);
    }
    *guard = 1;
    // The guard is already set here because the host may report each write back through
    // instance_changed, and those calls have to return at once. If no edit block can be opened the
    // values are still written, and then no block is closed.
    const bool edit = nfx_edit_begin(ps, label);
    write_sq_preset(ps, sq, camera_only);
    if (edit)
        nfx_edit_end(ps);
    *guard = 0;
    free(sq);
    return kOfxStatOK;
}

}  // namespace

// Says how a field is handled when it is read or written. A field kOver does not list is a double,
// the same rule build_table uses, so reading and describing agree on the parameter's type.
int vq_over_kind(const char *field)
{
    const VQOver *o = over_of(field);
    return o ? o->kind : VQ_OVER_DOUBLE;
}

const NfxParamTable *vq_param_table()
{
    // Several threads may ask at the same time; the first builds the table and the others wait
    // until it is complete. The pointer stays valid for the life of the process.
    pthread_once(&gTableOnce, build_table);
    return &gTable;
}

// Besides giving the column for rt_preset_value, the answer tells whether a control belongs to the
// formats at all: -1 marks keys that no format sets, and null input.
int preset_key_index(const char *key)
{
    if (!key)
        return -1;
    for (int i = 0; i < rt_npreset_keys; i++)
        if (strcmp(rt_preset_keys[i], key) == 0)
            return i;
    return -1;
}

int geti(OfxParamSetHandle ps, const char *name, int fallback, double t)
{
    return nfx_geti(ps, name, t, fallback);
}

// Asks the instance first, then the clip, and settles for 24. A rate counts only strictly between
// 1 and 1000, which also refuses NaN because its comparisons are false. Callers divide by the
// result, and this rule keeps it away from zero.
double frame_rate(OfxImageEffectHandle instance, OfxImageClipHandle clip)
{
    OfxPropertySetHandle p = nullptr;
    double fps = 0;
    if (gEffect->getPropertySet(instance, &p) == kOfxStatOK && p &&
        gProp->propGetDouble(p, kOfxImageEffectPropFrameRate, 0, &fps) == kOfxStatOK && fps > 1 &&
        fps < 1000)
        return fps;
    // The value refused above is cleared so that it cannot pass for an answer from the clip.
    fps = 0;
    p = nullptr;
    if (clip && gEffect->clipGetPropertySet(clip, &p) == kOfxStatOK && p &&
        gProp->propGetDouble(p, kOfxImageEffectPropFrameRate, 0, &fps) == kOfxStatOK && fps > 1 &&
        fps < 1000)
        return fps;
    return 24;
}

void clip_range(OfxImageClipHandle clip, double range[2])
{
    // These ends stand for an unknown range and lie far beyond any frame number, so comparisons
    // against them never exclude a frame. retro_inputs recognises them with its 1e17 tests.
    range[0] = -1e18;
    range[1] = 1e18;
    OfxPropertySetHandle p = nullptr;
    double r[2];
    if (clip && gEffect->clipGetPropertySet(clip, &p) == kOfxStatOK && p &&
        gProp->propGetDoubleN(p, kOfxImageEffectPropFrameRange, 2, r) == kOfxStatOK &&
        r[0] == r[0] && r[1] == r[1]) {
        // Both ends are taken over together, after both passed the NaN test; one bad end leaves
        // the range unknown on both sides.
        range[0] = r[0];
        range[1] = r[1];
    }
}

// Builds one complete record of all settings at time t. Every value has a fallback, so a missing
// parameter or even a missing parameter set still gives a usable record. Render, identity,
// frames-needed and the overlay all go through here, which keeps their view of the settings the
// same.
void read_settings(OfxImageEffectHandle instance, VQSettings *s, double t)
{
    OfxParamSetHandle ps = nfx_param_set(instance);
    memset(s, 0, sizeof *s);
    rt_defaults(&s->rt);
    for (const NfxParam &r : kRtRows) {
        const char *key = r.name + 3;
        // The format number is not a setting of the recording engine; it decides the mode and is
        // read further down.
        if (strcmp(key, "preset") == 0)
            continue;
        if (r.type == T_CHOICE || r.type == T_RT_BOOL) {
            rt_param_set(&s->rt, key, geti(ps, r.name, (int)r.def, t));
        } else if (r.type == T_STRING) {
            const char *text = nullptr;
            if (nfx_read_s(ps, r.name, t, &text) && text)
                rt_copy_text(strcmp(key, "line1") == 0 ? s->rt.date : s->rt.time, text);
        } else {
            double v = r.def;
            // A value that is NaN or infinite is treated like one that could not be read and is
            // replaced by the row's default.
            if (!raw_d(ps, r.name, t, &v) || !isfinite(v))
                v = r.def;
            rt_param_set(&s->rt, key, v);
        }
    }
    // The removed film-burn feature never takes effect.
    s->rt.fbType = s->rt.fbAmount = s->rt.fbStrip = s->rt.fbStartEnd = 0;
    int p = 0;
    // Without a readable format the look counts as on with format 1, which is also the menu's
    // default.
    if (!ps || !nfx_read_i(ps, "rt_preset", t, &p)) {
        s->format = 1;
        s->mode = 1;
    } else {
        s->format = p;
        // Any format other than Off, Custom included, switches the recording look on. With Off, an
        // active frame shape still asks for framing alone, mode 2, and otherwise nothing is drawn.
        // This comes after the loop because rt_frame_active needs the settings read there.
        s->mode = p != 0 ? 1 : (rt_frame_active(&s->rt) ? 2 : 0);
    }
    sq_defaults(&s->sq);
    int n = 0;
    const SQParamInfo *tab = sq_param_table(&n);
    for (int i = 0; i < n; i++) {
        const SQParamInfo &f = tab[i];
        const int kind = vq_over_kind(f.name);
        if (kind == VQ_OVER_NONE)
            continue;
        // v refers to the field inside the record, which still holds its value from sq_defaults. A
        // failed read below therefore leaves the default standing.
        double &v = sq_at(&s->sq, i);
        if (kind == VQ_OVER_DOUBLE) {
            double d = v;
            if (raw_d(ps, f.name, t, &d))
                v = d;
        } else {
            // Choices, switches and integers are read as whole numbers and stored back as doubles,
            // with the rounded default as fallback.
            v = geti(ps, f.name, nfx_sat_int(floor(v + 0.5)), t);
        }
        // This test has to come before the clamp: both comparisons there are false for NaN, so it
        // would pass through unchanged.
        if (!isfinite(v))
            v = f.def;
        v = v < f.lo ? f.lo : (v > f.hi ? f.hi : v);
    }
    // Time has no parameter and starts at 0 here; ov_params hands its time out separately, and
    // render puts the frame time and rate into the job.
    s->sq.time = 0;
    int dev = 0;
    // An unreadable device counts as none, and the macro camera is turned off along with it.
    if (!ps || !nfx_read_i(ps, "character", t, &dev)) {
        s->device = 0;
        s->sq.mc_on = 0;
    } else {
        s->device = dev;
        if (dev == 0)
            s->sq.mc_on = 0;  // the Macro Camera needs a screen
    }
    // The choice read is clamped to its options: an old project's 7 reads as Max.
    int q = 2;
    // The default is set again in case the failed read changed q.
    if (!nfx_read_i(ps, "quality", t, &q))
        q = 2;
    q = q < 0 ? 0 : (q > 3 ? 3 : q);
    s->quality = q;
    // Every value except 1 counts as display-referred, including numbers outside the menu.
    s->input_space = geti(ps, "input_space", 0, t) == 1 ? 1 : 0;
    int proc = 0;
    s->cpu_only = nfx_read_i(ps, "processing", t, &proc) && proc == 1 ? 1 : 0;
}

// Writes one half of the screen settings, the camera's or the device's, and leaves the other half
// alone. Picking a device therefore keeps the user's camera move, and a camera move keeps the
// device. The caller must have set the guard and, where possible, opened the edit block.
void write_sq_preset(OfxParamSetHandle ps, const SQParams *sq, int camera_only)
{
    int n = 0;
    const SQParamInfo *tab = sq_param_table(&n);
    for (int i = 0; i < n; i++) {
        const char *name = tab[i].name;
        const int kind = vq_over_kind(name);
        // The seed stays as the user set it, whichever device is picked.
        if (kind == VQ_OVER_NONE || strcmp(name, "seed") == 0)
            continue;
        // The screen's real height carries the camera prefix but is a property of the device, so
        // it is written with the device half.
        const int camera = strncmp(name, "mc_", 3) == 0 && strcmp(name, "mc_screen_cm") != 0;
        if (camera != (camera_only ? 1 : 0))
            continue;
        const double v = sq_get(sq, i);
        if (kind == VQ_OVER_DOUBLE)
            nfx_write_d(ps, name, v);
        else
            nfx_write_i(ps, name, nfx_sat_int(floor(v + 0.5)));
    }
}

// Reacts to parameter edits: picking a format, device or camera preset rewrites the controls it
// governs, and editing a single recording control moves Format to Custom. Other parameters get the
// default reply. Changes caused by the writes themselves are stopped by the guard before anything
// else happens.
OfxStatus instance_changed(OfxImageEffectHandle instance, OfxPropertySetHandle inArgs,
                           OfxPropertySetHandle)
{
    if (!inArgs)
        return kOfxStatReplyDefault;
    NfxChange c;
    nfx_change_args(inArgs, &c);
    if (!c.type || strcmp(c.type, kOfxTypeParameter) != 0 || !c.name)
        return kOfxStatReplyDefault;
    int *guard = applying(instance);
    if (*guard)
        return kOfxStatOK;
    // Only a stated reason other than a user edit is turned away; a change that arrives without a
    // reason is handled as the user's own.
    if (c.reason && !nfx_user_edit(c))
        return kOfxStatOK;  // only the user's own edits trigger presets
    OfxParamSetHandle ps = nfx_param_set(instance);
    const double t = c.time;
    if (strcmp(c.name, "rt_preset") == 0) {
        // Choices are read as the host gives them: an index beyond the
        // presets writes nothing.
        int p = 1;
        if (!nfx_read_wide_i(ps, "rt_preset", t, &p))
            p = 1;
        // Off (0) and numbers beyond the presets write nothing, so the controls keep their values
        // when the look is switched off.
        if (p < 1 || p > RT_NPRESETS)
            return kOfxStatOK;
        *guard = 1;
        const bool edit = nfx_edit_begin(ps, "NARV Vistrel format");
        for (int i = 0; i < rt_npreset_keys; i++) {
            // A preset key that has no row has no parameter to write, so it is passed over.
            const NfxParam *r = rt_row(rt_preset_keys[i]);
            if (!r)
                continue;
            // Off takes menu place 0, so the preset index is one lower: Third Copy Tape is menu
            // value 3 and preset 2.
            const double v = rt_preset_value((unsigned)(p - 1), (unsigned)i);
            if (r->type == T_CHOICE || r->type == T_RT_BOOL)
                nfx_write_i(ps, r->name, (int)lround(v));
            else
                nfx_write_d(ps, r->name, v);
        }
        if (edit)
            nfx_edit_end(ps);
        *guard = 0;
        return kOfxStatOK;
    }
    if (strncmp(c.name, "rt_", 3) == 0) {
        // Only controls that a format sets can make its name untrue, so an edit to any other
        // recording control leaves Format as it is.
        if (preset_key_index(c.name + 3) >= 0) {
            const int p = nfx_geti_wide(ps, "rt_preset", t, 1);
            // 11 is the position of Custom in kPresetOpts and must follow if that list changes.
            // Off is left alone, because moving it to Custom would switch the recording look on
            // merely because a control was touched.
            if (p != 0 && p != 11 && nfx_param(ps, "rt_preset")) {
                *guard = 1;
                nfx_write_i(ps, "rt_preset", 11);
                *guard = 0;
            }
        }
        return kOfxStatOK;
    }
    if (strcmp(c.name, "camera_preset") == 0) {
        const int v = nfx_geti_wide(ps, "camera_preset", t, 0);
        // Custom (0) and values past the last preset leave the camera as it is.
        if (v < 1 || v > sq_campreset_count())
            return kOfxStatOK;
        return write_screen_preset(ps, guard, "NARV Vistrel camera preset", 1, v - 1);
    }
    if (strcmp(c.name, "character") == 0) {
        const int v = nfx_geti_wide(ps, "character", t, 0);
        // Checking v < 2 first keeps v - 2 from going negative, so write_screen_preset receives a
        // valid preset index.
        if (v < 2 || v - 2 >= sq_preset_count())
            return kOfxStatOK;  // "None (Retro only)" and "Custom" write nothing
        return write_screen_preset(ps, guard, "NARV Vistrel device", 0, v - 2);
    }
    return kOfxStatReplyDefault;
}

// Gives the overlay the same screen settings a render would read at t, together with the time in
// seconds: t = 48 at 24 fps gives 2. On -1 neither output has been written.
int ov_params(OfxImageEffectHandle instance, SQParams *sq, double *time, double t)
{
    VQSettings *s = static_cast<VQSettings *>(malloc(sizeof(VQSettings)));
    if (!s)
        return -1;
    read_settings(instance, s, t);
    OfxImageClipHandle clip = nullptr;
    // A missing clip is no failure here, because frame_rate accepts null and then uses the
    // instance's rate or 24.
    if (gEffect->clipGetHandle(instance, kOfxImageEffectSimpleSourceClipName, &clip, nullptr) !=
        kOfxStatOK)
        clip = nullptr;
    *sq = s->sq;
    *time = t / frame_rate(instance, clip);
    free(s);
    return 0;
}
