// NARV Lens 5.1, OpenFX front.
#include "oq_ofx.h"
#include "oq_metal.h"
#include "oq_mylook.h"
#include "oq_overlay.h"

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>


// The first string is the name that the rows of kParams give as their group, so a group renamed
// here has to be renamed in those rows too.
const NfxGroup kGroups[OQ_GROUP_COUNT] = {
    {"grpLook", "CHARACTER", 1},   {"grpOptics", "OPTICS", 1}, {"grpZone", "CLEAN ZONE", 1},
    {"grpDepth", "DEPTH BOKEH", 0}, {"grpLight", "LIGHT", 1},  {"grpSetup", "SETUP", 0},
    {"grpPanel", "VIEWER PANEL", 0},
};

namespace {

// clang-format off
const char *const kCharOpts[] = {"Helios 44-2", "Petzval 85", "Trioplan 100", "Biotar 58", "Cooke Speed Panchro", "Super Baltar", "Canon K35", "Cooke S4", "Zeiss Super Speed", "Master Prime", "Leica Summilux-C", "Panavision Primo", "Panavision C-Series", "Lomo Anamorphic", "Hawk V-Lite", "My Look", "Look 1", "Look 2", "Look 3", "Look 4"};
// The index is the slot number 0 to 4. The same slot appears in Character as index plus 15, so
// Look 2 is 2 here and 17 there.
const char *const kSlotOpts[] = {"My Look", "Look 1", "Look 2", "Look 3", "Look 4"};
// Index 0 leaves the shape to the lens. Here and in the squeeze, streak colour and ghost colour
// lists, 0 is also the value at which oq_mylook_apply lets a saved look decide.
const char *const kBladeOpts[] = {"Character", "Round", "5 blades", "6 blades", "7 blades", "8 blades", "9 blades"};
const char *const kSqOpts[] = {"Character", "1.33x", "1.8x", "2x"};
// Shifted by one against the character list: 0 follows the lens and entry k + 1 names character k,
// so 3 is Trioplan 100, which is character 2. The sixteen entries match the bound in read_params.
const char *const kDistProfOpts[] = {"Linked to Character", "Helios 44-2", "Petzval 85", "Trioplan 100", "Biotar 58", "Cooke Speed Panchro", "Super Baltar", "Canon K35", "Cooke S4", "Zeiss Super Speed", "Master Prime", "Leica Summilux-C", "Panavision Primo", "Panavision C-Series", "Lomo Anamorphic", "Hawk V-Lite"};
// render tests these by index: 2 uses the source alpha and nothing else, 1 the Depth input alone,
// and 0 tries the input first and then the alpha.
const char *const kDSrcOpts[] = {"Auto (Depth input, else Source alpha)", "Depth input", "Source alpha"};
// This order differs from the channel numbers of LensDepthBuffer; kMap in render translates one
// into the other.
const char *const kDChOpts[] = {"Luminance", "Red", "Green", "Blue", "Alpha"};
const char *const kSColOpts[] = {"Character", "Blue", "Warm", "Neutral"};
const char *const kGColOpts[] = {"Character", "Blue", "Warm", "Neutral", "Green", "Violet"};
const char *const kGSrcOpts[] = {"Auto (highlights)", "Manual (Ghost Source X/Y)"};
const char *const kGamutInOpts[] = {"Rec.709 (no conversion)", "Rec.2020", "Sony S-Gamut3", "Sony S-Gamut3.Cine", "ARRI Wide Gamut 3", "ARRI Wide Gamut 4", "REDWideGamutRGB", "Canon Cinema Gamut", "Panasonic V-Gamut", "Blackmagic Wide Gamut", "DJI D-Gamut", "DaVinci Wide Gamut"};
const char *const kCurveOpts[] = {"Linear", "Rec.709 / Gamma 2.4", "DaVinci Intermediate", "Sony S-Log3", "Sony S-Log2", "ARRI LogC3 (EI 800)", "ARRI LogC4", "RED Log3G10", "Canon Log 2", "Canon Log 3", "Panasonic V-Log", "Blackmagic Film Gen 5", "Apple Log", "Nikon N-Log", "Fujifilm F-Log2", "DJI D-Log"};
// The input gamuts in the same order, one place later because Same as Input takes 0: Rec.2020 is 1
// there and 2 here. A gamut added to one list belongs at the matching place in the other, or this
// shift no longer holds.
const char *const kGamutOutOpts[] = {"Same as Input", "Rec.709", "Rec.2020", "Sony S-Gamut3", "Sony S-Gamut3.Cine", "ARRI Wide Gamut 3", "ARRI Wide Gamut 4", "REDWideGamutRGB", "Canon Cinema Gamut", "Panasonic V-Gamut", "Blackmagic Wide Gamut", "DJI D-Gamut", "DaVinci Wide Gamut"};
// Same shift as for the gamuts: S-Log3 is 3 as Input Curve and 4 here.
const char *const kCurveOutOpts[] = {"Same as Input", "Linear", "Rec.709 / Gamma 2.4", "DaVinci Intermediate", "Sony S-Log3", "Sony S-Log2", "ARRI LogC3 (EI 800)", "ARRI LogC4", "RED Log3G10", "Canon Log 2", "Canon Log 3", "Panasonic V-Log", "Blackmagic Film Gen 5", "Apple Log", "Nikon N-Log", "Fujifilm F-Log2", "DJI D-Log"};
const char *const kQualOpts[] = {"Draft (fast)", "Normal", "High"};
const char *const kViewOpts[] = {"Result", "Clean Zone Mask", "Highlights", "Flare Only", "Depth / Focus Map", "Split (Before | After)", "Flare Sources"};
// render compares the choice with 1 to force the CPU, so the order of the two entries carries
// meaning.
const char *const kProcOpts[] = {"Auto (Metal GPU)", "CPU only"};
const char *const kCornerOpts[] = {"Bottom Left", "Bottom Right"};

}  // namespace

// After the group name come the type number (a row of kTypes), the default, the accepted range,
// the range shown on the slider, and the option list with its length. Aperture starts at 2.8,
// accepts 0.95 to 22 and shows 1 to 11. For a choice the default is an index. The length may be
// less than the list holds: Blend Character offers the first 15 entries of kCharOpts, which leaves
// out the saved slots. The code below finds parameters by name, so a renamed row also has to
// change in kFields, kData, save_look and the single reads.
const NfxParam kParams[OQ_PARAM_COUNT] = {
    {"character", "Character",
     "Helios 44-2: strong edge swirl, round bokeh. Petzval 85: strongest swirl, heavy vignette. Trioplan 100: soap-bubble bokeh, bright rim. Biotar 58: moderate swirl, softer than Helios. Cooke Speed Panchro: warm, soft, low contrast. Super Baltar: haze, soft highlights. Canon K35: warm flares, soft image. Cooke S4: smooth, warm. Zeiss Super Speed: more contrast, cooler. Master Prime: very clean, sharp centre. Leica Summilux-C: soft rendering, slight warmth. Panavision Primo: neutral cinema prime. Panavision C-Series: 2x anamorphic, blue streak, oval bokeh. Lomo Anamorphic: vintage oval, strong long streak. Hawk V-Lite: controlled anamorphic, short streak. My Look and Look 1 - 4: your looks saved with Save Look (the controls below then work on top of them). Our own interpretations, not measurements.",
     "grpLook", 1, 0, 0, 0, 0, 0, kCharOpts, 20},
    {"aperture", "Aperture (f/)",
     "Wider aperture (smaller number) = stronger edge swirl, softness, coma and bokeh.",
     "grpLook", 0, 2.8, 0.95, 22, 1, 11, nullptr, 0},
    {"intensity", "Intensity",
     "Overall amount of every optical effect.",
     "grpLook", 0, 1, 0, 3, 0, 2, nullptr, 0},
    {"flareIntensity", "Flare Intensity",
     "v4.1: quick amount of the optical flares only - ghosts, flare veil and anamorphic streak (also the manual Ghost Source). Multiplies Ghosts & Veil and Streak in LIGHT. 0 = no flares, 1 = default. Swirl, softness, clean zone and depth are not affected.",
     "grpLook", 0, 1, 0, 5, 0, 3, nullptr, 0},
    {"flareCount", "Flare Count",
     "v4.3: how many light objects in the frame are taken as sources for ghosts and horizontal streaks. 1 = as in 4.2. Lower = fewer, only the clearest lamps and glints (0 = none; a manual Ghost Source still works). Higher = more, including weaker spots. Does not change brightness (that is Flare Intensity) and does not change how many ghost copies one source makes.",
     "grpLook", 0, 1, 0, 3, 0, 3, nullptr, 0},
    {"blendChar", "Blend Character",
     "Second character mixed into the first by Blend (coefficients and aperture shape are interpolated).",
     "grpLook", 1, 0, 0, 0, 0, 0, kCharOpts, 15},
    {"blendMix", "Blend",
     "0 = only Character, 1 = only Blend Character.",
     "grpLook", 0, 0, 0, 1, 0, 1, nullptr, 0},
    {"saveSlot", "Save To",
     "v5: which slot Save Look writes. My Look is the same slot as in 4.x (shared file); Look 1 - Look 4 are extra slots.",
     "grpLook", 1, 0, 0, 0, 0, 0, kSlotOpts, 5, {0}, nullptr, NFX_P_NO_EVAL},
    {"saveMyLook", "Save Look",
     "Stores the current character and every lens control (not aperture, intensity, zone, depth, breathing or setup) into the Save To slot, in ~/Library/Application Support/NARV Lens and in this node, then switches Character to that slot with the controls back at neutral, so the picture stays the same. Other nodes get it by choosing the slot in Character.",
     "grpLook", 3, 0, 0, 0, 0, 0, nullptr, 0},
    {"myLookData", "My Look Data",
     "Saved look carried by this node (hidden).",
     "grpLook", 4, 0, 0, 0, 0, 0, nullptr, 0},
    {"lookData1", "Look 1 Data",
     "Saved look carried by this node (hidden).",
     "grpLook", 4, 0, 0, 0, 0, 0, nullptr, 0},
    {"lookData2", "Look 2 Data",
     "Saved look carried by this node (hidden).",
     "grpLook", 4, 0, 0, 0, 0, 0, nullptr, 0},
    {"lookData3", "Look 3 Data",
     "Saved look carried by this node (hidden).",
     "grpLook", 4, 0, 0, 0, 0, 0, nullptr, 0},
    {"lookData4", "Look 4 Data",
     "Saved look carried by this node (hidden).",
     "grpLook", 4, 0, 0, 0, 0, 0, nullptr, 0},
    {"swirl", "Swirl",
     "Tangential smear that grows toward the frame edges.",
     "grpOptics", 0, 1, 0, 5, 0, 3, nullptr, 0},
    {"softness", "Softness",
     "Defocus / edge softness outside the clean zone.",
     "grpOptics", 0, 1, 0, 5, 0, 3, nullptr, 0},
    {"coma", "Coma",
     "Asymmetric comet-shaped smear, zero in the clean centre, grows outward.",
     "grpOptics", 0, 1, 0, 5, 0, 3, nullptr, 0},
    {"bokeh", "Bokeh Glow",
     "How strongly highlights turn into bright bokeh shapes.",
     "grpOptics", 0, 1, 0, 5, 0, 3, nullptr, 0},
    {"fringe", "Color Fringe",
     "Lateral chromatic fringing toward the edges.",
     "grpOptics", 0, 1, 0, 5, 0, 3, nullptr, 0},
    {"vignette", "Vignette",
     "Natural light falloff.",
     "grpOptics", 0, 1, 0, 5, 0, 3, nullptr, 0},
    {"catEye", "Cat Eye",
     "Strength of the lemon-shaped (cat-eye) bokeh toward the corners, x the character (1 = character).",
     "grpOptics", 0, 1, 0, 5, 0, 3, nullptr, 0},
    {"blades", "Aperture Blades",
     "Bokeh / ghost aperture shape. Character = the character's own iris.",
     "grpOptics", 1, 0, 0, 0, 0, 0, kBladeOpts, 7},
    {"bladeRound", "Blade Roundness",
     "0 = the character's (or straight) blades, toward +1 rounder, toward -1 straighter polygon. No effect on a round iris.",
     "grpOptics", 0, 0, -1, 1, -1, 1, nullptr, 0},
    {"squeeze", "Anamorphic Squeeze",
     "Horizontal compression of the bokeh and blur (oval bokeh). Character = the character's own squeeze.",
     "grpOptics", 1, 0, 0, 0, 0, 0, kSqOpts, 4},
    {"distortionEnable", "Distortion Enable",
     "v5: On = the lens distortion of the Distortion Profile plus the manual Distortion below. Off = no geometric distortion at all (neither the lens preset nor the manual Distortion): the earlier 5.0 picture.",
     "grpOptics", 2, 1, 0, 0, 0, 0, nullptr, 0},
    {"distortionProfile", "Distortion Profile",
     "v5: whose lens distortion is used. Linked to Character = the lens chosen in Character (for My Look and Look 1 - 4: the lens stored in that look). Or pick another lens. The presets are approximate: published figures for Petzval 85, Trioplan 100 and Summilux-C, Lensfun calibrations for Helios 44 and Biotar 58, the modern Panchro/i figure for Speed Panchro, estimates for the rest. Master Prime, Primo, Trioplan, Helios and Biotar are nearly straight; Helios, Biotar and Petzval are slight pincushion.",
     "grpOptics", 1, 0, 0, 0, 0, 0, kDistProfOpts, 16},
    {"distortion", "Distortion",
     "Manual lens distortion around the optical centre, added to the Distortion Profile preset: negative = more barrel, positive = more pincushion. 0 = the preset only. Ignored when Distortion Enable is off. Frame stays filled.",
     "grpOptics", 0, 0, -1, 1, -1, 1, nullptr, 0},
    {"fieldCurve", "Field Curvature",
     "Sharp plane bends with the distance from the centre (~ r^2). With Depth Bokeh: the edges are sharp at another depth than the centre (+ nearer, - farther). Without a depth map: radial defocus from the exact centre, independent of Clean Zone and Softness.",
     "grpOptics", 0, 0, -1, 1, -1, 1, nullptr, 0},
    {"spikes", "Diffraction Spikes",
     "v5: thin star rays on compact lights (the same lights Flare Count accepts), one ray pair per blade (odd blade counts give twice as many rays; a round iris gives a 6-ray star). Stronger and longer when the aperture is stopped down. 0 = off (4.3 picture).",
     "grpOptics", 0, 0, 0, 3, 0, 2, nullptr, 0},
    {"bokehRings", "Bokeh Rings",
     "v5: fine concentric rings inside the bokeh discs, like the onion rings of moulded aspherical elements. Separate from the Trioplan soap-bubble rim. Best seen with Depth Bokeh or strong Softness; Quality High gives cleaner rings. 0 = off (4.3 picture).",
     "grpOptics", 0, 0, 0, 1, 0, 1, nullptr, 0},
    {"breathing", "Focus Breathing",
     "v5: the picture scale follows the Focus value (DEPTH BOKEH), like a real lens that breathes while racking focus: animate Focus and the frame grows or shrinks slightly (up to 4 %, always zoomed in, the frame stays filled). + = nearer focus is tighter, - = the reverse. 0 = off (4.3 picture).",
     "grpOptics", 0, 0, -1, 1, -1, 1, nullptr, 0},
    {"zoneSize", "Zone Size",
     "Radius of the sharp untouched centre (1 = frame corner).",
     "grpZone", 0, 0.35, 0, 1.5, 0, 1, nullptr, 0},
    {"zoneFalloff", "Zone Falloff",
     "How gradually the optics grow outside the clean zone.",
     "grpZone", 0, 0.45, 0.01, 2, 0.01, 1, nullptr, 0},
    {"zoneX", "Zone Center X",
     "Horizontal offset of the optical centre.",
     "grpZone", 0, 0, -1, 1, -1, 1, nullptr, 0},
    {"zoneY", "Zone Center Y",
     "Vertical offset of the optical centre.",
     "grpZone", 0, 0, -1, 1, -1, 1, nullptr, 0},
    {"depthBokeh", "Depth Bokeh",
     "On: the depth map decides what is sharp. The Focus depth stays sharp, nearer and farther areas get bokeh in the shape of the chosen Character (Clean Zone is not used). Off: edge optics with the clean centre.",
     "grpDepth", 2, 0, 0, 0, 0, 0, nullptr, 0},
    {"depthSource", "Depth Map Source",
     "Depth input = second input of the node (Resolve: second Source pin). Source alpha = depth piped into the alpha of the main input.",
     "grpDepth", 1, 0, 0, 0, 0, 0, kDSrcOpts, 3},
    {"depthChannel", "Depth Channel",
     "Channel of the Depth input that holds depth (Source alpha always uses alpha).",
     "grpDepth", 1, 0, 0, 0, 0, 0, kDChOpts, 5},
    {"focus", "Focus",
     "Depth value of the sharp plane (0 = black in the map, 1 = white). Use View > Depth / Focus Map: the sharp plane shows red.",
     "grpDepth", 0, 0.6, 0, 1, 0, 1, nullptr, 0},
    {"focusRange", "Focus Range",
     "Depth band around Focus that stays fully sharp.",
     "grpDepth", 0, 0.05, 0, 0.5, 0, 0.3, nullptr, 0},
    {"depthBlur", "Depth Blur",
     "Bokeh size (also scales with Aperture and Intensity).",
     "grpDepth", 0, 1, 0, 4, 0, 3, nullptr, 0},
    {"depthGamma", "Depth Gamma",
     "Reshapes the map before use (>1 pushes values toward black).",
     "grpDepth", 0, 1, 0.2, 5, 0.3, 3, nullptr, 0},
    {"depthInvert", "Invert Depth",
     "Off: white = near (DaVinci Depth Map). On: white = far.",
     "grpDepth", 2, 0, 0, 0, 0, 0, nullptr, 0},
    {"frontBack", "Front/Back Bokeh",
     "Depth Bokeh only. + : discs behind the focus larger with a bright rim, discs in front smaller and soft-edged. - : the reverse. 0 = same both sides.",
     "grpDepth", 0, 0, -1, 1, -1, 1, nullptr, 0},
    {"axialCA", "Axial Fringe",
     "Depth Bokeh only. Longitudinal colour: magenta edges in front of the focus, green behind it (Color Fringe is the lateral kind toward the edges).",
     "grpDepth", 0, 0, 0, 3, 0, 2, nullptr, 0},
    {"mist", "Mist",
     "Diffusion filter: highlight bloom, glow and lifted blacks.",
     "grpLight", 0, 1, 0, 5, 0, 3, nullptr, 0},
    {"ghosts", "Ghosts & Veil",
     "Lens flare ghosts, halo and veiling glare from bright areas.",
     "grpLight", 0, 1, 0, 5, 0, 3, nullptr, 0},
    {"streak", "Streak",
     "Horizontal streak from highlights (anamorphic characters C-Series, Lomo, Hawk have it by default; above 1 adds it to any character).",
     "grpLight", 0, 1, 0, 5, 0, 3, nullptr, 0},
    {"streakLength", "Streak Length",
     "Length of the streak, x the character (1 = character).",
     "grpLight", 0, 1, 0.05, 5, 0.1, 3, nullptr, 0},
    {"streakThick", "Streak Thickness",
     "Vertical thickness of the streak, x the character (1 = character).",
     "grpLight", 0, 1, 0, 6, 0, 4, nullptr, 0},
    {"streakColor", "Streak Color",
     "Character = the character's streak colour.",
     "grpLight", 1, 0, 0, 0, 0, 0, kSColOpts, 4},
    {"ghostColor", "Ghost Color",
     "v5: colour of the ghosts, halo and flare veil, separate from Streak Color. Character = the character's own ghost colour (4.3 picture). The brightness of the character's tint is kept.",
     "grpLight", 1, 0, 0, 0, 0, 0, kGColOpts, 6},
    {"stability", "Flare Stability",
     "Steadier streaks and flares on moving footage: glints are detected without popping on and off between frames (single-frame, no frame cache). 0 = 2.2 behaviour.",
     "grpLight", 0, 0, 0, 1, 0, 1, nullptr, 0},
    {"ghostSource", "Ghost Source",
     "Auto: ghosts come from the bright areas of the picture. Manual: from one light at Ghost Source X/Y (it may be outside the frame).",
     "grpLight", 1, 0, 0, 0, 0, 0, kGSrcOpts, 2},
    {"ghostX", "Ghost Source X",
     "Manual light position, -1 = left edge, 1 = right edge.",
     "grpLight", 0, 0, -2, 2, -1.5, 1.5, nullptr, 0},
    {"ghostY", "Ghost Source Y",
     "Manual light position, -1 = bottom edge, 1 = top edge.",
     "grpLight", 0, 0.5, -2, 2, -1.5, 1.5, nullptr, 0},
    {"threshold", "Highlight Threshold",
     "Brightness (in the input curve) where flares, streaks and bokeh start.",
     "grpLight", 0, 0.8, 0, 4, 0.3, 1.2, nullptr, 0},
    {"warmth", "Warmth",
     "Extra warm/cool cast added to the character.",
     "grpLight", 0, 0, -1.5, 1.5, -1, 1, nullptr, 0},
    {"gamutIn", "Input Gamut",
     "Colour primaries of the image entering the node (all D65). The optics run in linear Rec.709 primaries; Rec.709 = no gamut conversion. Apple Log, Nikon N-Log and Fujifilm F-Log2 footage uses Rec.2020 primaries; Canon Log uses Cinema Gamut.",
     "grpSetup", 1, 0, 0, 0, 0, 0, kGamutInOpts, 12},
    {"curve", "Input Curve",
     "Transfer curve of the image entering the node. Optics are computed in linear light. Camera logs: for ungraded clips before any conversion to Rec.709 (in log code values the Highlight Threshold sits lower, about 0.55 - 0.65).",
     "grpSetup", 1, 1, 0, 0, 0, 0, kCurveOpts, 16},
    {"gamutOut", "Output Gamut",
     "Primaries of the image leaving the node. Same as Input keeps the input's colour space. A different choice converts the colours on purpose, like a Color Space Transform.",
     "grpSetup", 1, 0, 0, 0, 0, 0, kGamutOutOpts, 13},
    {"curveOut", "Output Curve",
     "Transfer curve of the image leaving the node. Same as Input encodes back to the Input Curve. A different choice changes the delivered image on purpose, like a Color Space Transform.",
     "grpSetup", 1, 0, 0, 0, 0, 0, kCurveOutOpts, 17},
    {"quality", "Quality",
     "Number of lens samples per pixel (24 / 48 / 96).",
     "grpSetup", 1, 1, 0, 0, 0, 0, kQualOpts, 3},
    {"view", "View",
     "Debug views. Split: left = original input, right = lens result. v5 Flare Sources: the picture in grey, bright light that Flare Count accepted as a source for ghosts, streaks and spikes in green, bright light it rejected in orange.",
     "grpSetup", 1, 0, 0, 0, 0, 0, kViewOpts, 7},
    {"splitPos", "Split Position",
     "Divider of the Split view (0 = left edge, 1 = right edge).",
     "grpSetup", 0, 0.5, 0, 1, 0, 1, nullptr, 0},
    {"processing", "Processing",
     "Auto renders on the GPU with Metal when the host offers it (falls back to CPU by itself). CPU only = v1.0 behaviour.",
     "grpSetup", 1, 0, 0, 0, 0, 0, kProcOpts, 2},
    {"overlayPanel", "Overlay Panel",
     "v5: NARV panel drawn over the viewer (Resolve: set the viewer overlay to OFX Overlay). It turns the same controls as this inspector. Off (default since 5.1.5) = nothing is drawn. The panel is never part of the rendered image.",
     "grpPanel", 2, 0, 0, 0, 0, 0, nullptr, 0, {0}, nullptr, NFX_P_NO_EVAL | NFX_P_STILL},
    {"panelSize", "Panel Size",
     "Size of the viewer panel (1 = default).",
     "grpPanel", 0, 1, 0.6, 1.6, 0.6, 1.6, nullptr, 0, {0}, nullptr, NFX_P_NO_EVAL | NFX_P_STILL},
    {"panelCorner", "Panel Corner",
     "Where the viewer panel sits.",
     "grpPanel", 1, 0, 0, 0, 0, 0, kCornerOpts, 2, {0}, nullptr, NFX_P_NO_EVAL | NFX_P_STILL},
};
// clang-format on

namespace {

// Type numbers of the rows above: 0 double, 1 choice, 2 boolean, 3 push
// button, 4 string (the saved looks: hidden, multi-line, not animated).
const NfxType kTypes[] = {
    {NFX_DOUBLE, 1, 0, 0.01, 2, kOfxParamDoubleTypePlain, 0},
    {NFX_CHOICE, 0, 1, 0, -1, nullptr, 0},
    {NFX_BOOL, 0, 1, 0, -1, nullptr, 0},
    {NFX_BUTTON, 0, 0, 0, -1, nullptr, 0},
    {NFX_STRING, 0, 0, 0, -1, kOfxParamStringIsMultiLine, NFX_P_SECRET | NFX_P_PERSIST},
};
// The 5 is the number of rows in kTypes, which the type numbers in kParams index; a new type needs
// a row there and a new count here.
const NfxParamTable kTable = {kParams, OQ_PARAM_COUNT, kTypes, 5, kGroups, OQ_GROUP_COUNT};

const char kDescription[] =
    "NARV Lens 5.1: viewer overlay panel (OFX Overlay), diffraction spikes, bokeh rings, focus "
    "breathing, ghost colour, Flare Sources view, four extra look slots; fifteen lens characters "
    "(our own interpretations) - edge swirl, coma, softness, mist diffusion, ghosts, anamorphic "
    "streak, oval bokeh, a clean sharp centre and depth-map bokeh; character blend, My Look, "
    "S-Log3 input, lens distortion presets per character, field curvature, front/back bokeh, "
    "axial fringe, split view. Free.";

// Source and Output take RGB or RGBA, and render turns down one-component images for both. Depth
// may be a plain alpha image and may stay unconnected, so render has to work out for each frame
// whether there is any depth.
const NfxClip kClips[] = {
    {kOfxImageEffectSimpleSourceClipName, nullptr, NFX_COMP_RGBA | NFX_COMP_RGB, 0},
    {kOfxImageEffectOutputClipName, nullptr, NFX_COMP_RGBA | NFX_COMP_RGB, NFX_CLIP_OUTPUT},
    {"Depth", "Depth", NFX_COMP_RGBA | NFX_COMP_RGB | NFX_COMP_ALPHA, NFX_CLIP_OPTIONAL},
};

// ---- parameters ----------------------------------------------------------------

int geti(OfxParamSetHandle ps, const char *name, double time)
{
    // The last argument is the fallback, so a choice that cannot be read acts as its first entry.
    return nfx_geti(ps, name, time, 0);
}

// One word stands for both the LensSettings field and the parameter, so a field listed below needs
// a parameter spelled exactly the same, or it is read as 0.
#define FD(n) NFX_FD(LensSettings, n)
#define FI(n) NFX_FI(LensSettings, n)
// flareIntensity, flareCount, distortionEnable and distortionProfile are not listed, because
// read_params reads them one by one with fallbacks of their own. The depth source, depth channel
// and processing choices are read in render.
const NfxField<LensSettings> kFields[] = {
    FI(character),    FD(aperture),   FD(intensity),    FD(swirl),        FD(softness),
    FD(coma),         FD(bokeh),      FD(mist),         FD(ghosts),       FD(streak),
    FD(fringe),       FD(vignette),   FD(zoneSize),     FD(zoneFalloff),  FD(zoneX),
    FD(zoneY),        FD(threshold),  FD(warmth),       FI(curve),        FI(quality),
    FI(view),         FI(depthBokeh), FI(depthInvert),  FD(focus),        FD(focusRange),
    FD(depthBlur),    FD(depthGamma), FI(squeeze),      FD(streakLength), FD(streakThick),
    FI(streakColor),  FD(frontBack),  FI(blades),       FD(bladeRound),   FD(catEye),
    FD(axialCA),      FD(distortion), FD(fieldCurve),   FI(ghostSource),  FD(ghostX),
    FD(ghostY),       FD(splitPos),   FD(stability),    FI(blendChar),    FI(gamutIn),
    FI(curveOut),     FI(gamutOut),   FD(blendMix),     FD(spikes),       FD(bokehRings),
    FD(breathing),    FI(ghostColor),
};
#undef FD
#undef FI

// Indexed by slot, in the same order as the slot files: entry 2 carries the text of Look 2, which
// Character selects as 17.
const char *const kData[5] = {"myLookData", "lookData1", "lookData2", "lookData3", "lookData4"};

// Collects the settings for one moment in time: defaults first, so that a field no parameter fills
// still has a value, then the controls, then a saved look on top. The look has to come last
// because it multiplies and adds to the control values. render, is_identity and save_look all come
// through here and so work from the same merged settings.
void read_params(OfxImageEffectHandle effect, LensSettings *s, double time)
{
    OfxParamSetHandle ps = nfx_param_set(effect);
    oq_default_params(s);
    // A parameter that cannot be found or read stores 0, not its default.
    nfx_read_fields(ps, time, s, kFields, (int)(sizeof kFields / sizeof kFields[0]),
                    NFX_MISSING_ZERO);
    // Projects saved before these controls existed render as they did then.
    s->flareIntensity = nfx_getd(ps, "flareIntensity", time, 1.0);
    s->flareCount = nfx_getd(ps, "flareCount", time, 1.0);
    int iv = 0;
    // A parameter that is found gives 0 or 1 whatever number the host stores; one that is absent
    // counts as on.
    s->distortionEnable = nfx_read_i(ps, "distortionEnable", time, &iv) ? (iv != 0 ? 1 : 0) : 1;
    // A profile beyond the list (either way) is the first one.
    s->distortionProfile = nfx_geti_wide(ps, "distortionProfile", time, 0);
    // The cast makes -1 a very large number, so this one test catches both ends.
    if ((unsigned)s->distortionProfile >= 16u)
        s->distortionProfile = 0;
    // 15 to 19 choose a slot: 17 gives slot 2. A larger value such as 25 is held at 19, which
    // gives slot 4 and keeps the index inside kData.
    if (s->character >= 15) {
        // Look slot: the node's saved look, else the slot file, else
        // character 0 with the node's own control values.
        const int slot = (s->character < 19 ? s->character : 19) - 15;
        MyLook look;
        // The node's own text comes before the shared file, so a project keeps its look on a
        // machine without that file or after the file has been saved over. A text that fails to
        // parse is treated like an absent one. Both sources yield a character of 0..14, since the
        // parser refuses anything else, so no slot number is left in s afterwards.
        const char *text = nullptr;
        if (nfx_read_text(ps, kData[slot], &text) && text && *text &&
            oq_mylook_from_text(text, &look) == 0)
            oq_mylook_apply(&look, s);
        else if (oq_mylook_load_slot((unsigned)slot, &look) == 0)
            oq_mylook_apply(&look, s);
        else
            s->character = 0;
    } else if (s->character < 0) {
        s->character = 0;  // keeps the record's 0..14 promise for any host value
    }
}

// ---- load and describe ------------------------------------------------------------

const NfxEffectDesc kDesc = {
    "NARV Lens 5.1", "NARV Orvanta", kDescription,
    NFX_CTX_FILTER | NFX_CTX_GENERAL, 0,  // contexts, pixel depths (float)
    0, 1, 0, 0, 0,                      // tiles, multi-resolution, temporal, single, host threading
    nullptr, oq_metal_available, &oq_overlay_main,  // thread safety (full), Metal, overlay
    kClips, 3,
};

OfxStatus on_load(OfxImageEffectHandle, OfxPropertySetHandle, OfxPropertySetHandle)
{
    // The overlay is handed the global host and suite pointers only after nfx_load has succeeded.
    // A failed load is passed back as it is, with the overlay not set up.
    const OfxStatus st = nfx_load(0, &kDesc, &kTable);
    if (st == kOfxStatOK)
        oq_overlay_init(gHost, gEffect, gProp, gParam);
    return st;
}


// ---- instances -----------------------------------------------------------------

OfxStatus create_instance(OfxImageEffectHandle effect, OfxPropertySetHandle, OfxPropertySetHandle)
{
    // The zeroed drag record belongs to the instance and is freed in destroy_instance. The
    // instance is created even without it: when the allocation fails or the record cannot be
    // attached, the action still answers OK, so users of the instance data have to expect null.
    PanelDrag *d = static_cast<PanelDrag *>(calloc(1, sizeof(PanelDrag)));
    if (d && !nfx_set_instance_data(effect, d))
        free(d);
    return kOfxStatOK;
}

OfxStatus destroy_instance(OfxImageEffectHandle effect, OfxPropertySetHandle,
                           OfxPropertySetHandle)
{
    void *d = nfx_instance_data(effect);
    if (d) {
        // Detached before it is freed, so that the instance never holds a pointer to released
        // memory.
        nfx_set_instance_data(effect, nullptr);
        free(d);
    }
    return kOfxStatOK;
}

// ---- actions -----------------------------------------------------------------------

OfxStatus get_roi(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                  OfxPropertySetHandle outArgs)
{
    // render works on the full source frame even when the window is smaller, since blur and flares
    // draw on pixels far from the one being written. Depth is named as well because it is read
    // over the same frame.
    static const char *const kDepth[] = {"Depth"};
    return nfx_roi_whole(effect, inArgs, outArgs, kDepth, 1, true);
}

OfxStatus is_identity(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                      OfxPropertySetHandle outArgs)
{
    double time = 0;
    gProp->propGetDouble(inArgs, kOfxPropTime, 0, &time);
    OfxParamSetHandle ps = nfx_param_set(effect);
    double in = 0;
    // The negated test lets NaN count as an active effect. An intensity that cannot be read goes
    // on to the checks below as if it were 0, which is also what read_params stores for it.
    if (nfx_read_d(ps, "intensity", time, &in) && !(in <= 0))
        return kOfxStatReplyDefault;
    // The other views draw a mask, a map or a split, so they need a render even when the optics
    // are at 0.
    int view = 0;
    if (nfx_read_i(ps, "view", time, &view) && view != 0)
        return kOfxStatReplyDefault;
    // Intensity 0 leaves the lens distortion and the colour conversion in
    // place: only without both is the Source the result.
    LensSettings s;
    read_params(effect, &s, time);
    // The settings are turned into the render's own derived values, so this test and the render
    // judge distortion and colour conversion alike. The 64 x 64 size is a placeholder frame, as
    // just csOn and distK are read here. When the values cannot be derived, the effect does not
    // claim identity and the host goes on to render.
    OQG g;
    if (oq_fill_gpu(&s, 64, 64, 0, &g) != 0 || g.csOn || g.distK != 0.0f)
        return kOfxStatReplyDefault;
    // Naming the Source clip and answering OK tells the host to pass that clip's image through and
    // skip the render.
    gProp->propSetString(outArgs, kOfxPropName, 0, kOfxImageEffectSimpleSourceClipName);
    return kOfxStatOK;
}

// Save Look: the current look into the Save To slot's file and this node, then
// Character to that slot with the controls at neutral, in one undo step.
OfxStatus save_look(OfxImageEffectHandle effect, double time)
{
    LensSettings s;
    // read_params has already merged a chosen slot into s, so a look built on another look is
    // stored flat: swirl 1.5 in the slot with the control at 2 is saved as 3, with no reference to
    // the first slot.
    read_params(effect, &s, time);
    MyLook look;
    oq_mylook_from_params(&s, &look);
    // The text is complete before anything is written, so a failure here leaves file and node
    // untouched.
    char text[OQ_MYLOOK_TEXT];
    if (oq_mylook_to_text(&look, text, sizeof text) != 0)
        return kOfxStatFailed;
    OfxParamSetHandle ps = nfx_param_set(effect);
    int slot = 0;
    // A slot beyond the five (either way) is the first one.
    if (!nfx_read_wide_i(ps, "saveSlot", time, &slot) || (unsigned)slot >= 5u)
        slot = 0;
    // A failed file write does not stop the save: the text still goes into this node, where
    // read_params looks first. Other nodes that pick the slot depend on the file and do not get
    // the new look.
    if (oq_mylook_save_slot((unsigned)slot, text) != 0)
        fputs("NARV Lens 5: look could not be written to Application Support (kept in this "
              "node only)\n",
              stderr);
    // The controls that oq_mylook_apply multiplies, under their parameter names, so the look's
    // flare appears as ghosts. The three lists together have to name every amount and option a
    // look stores, or it would count twice: swirl 2 saved as 2 and left at 2 would render as 4.
    static const char *const kOnes[] = {"swirl",  "softness", "coma",         "bokeh",
                                        "fringe", "vignette", "mist",         "ghosts",
                                        "streak", "streakLength", "streakThick", "catEye"};
    // The amounts that are added, plus blendMix. blendChar needs no reset: with blendMix at 0,
    // oq_mylook_apply replaces the pair when the look has a blend, and without one there is
    // nothing to mix in.
    static const char *const kZeros[] = {"warmth",     "frontBack",  "bladeRound",
                                         "axialCA",    "distortion", "fieldCurve",
                                         "blendMix",   "spikes",     "bokehRings"};
    // 0 hands the option back to the look. A non-zero choice left in the node would go on winning
    // over the look, also for another slot picked later.
    static const char *const kChoices[] = {"squeeze", "streakColor", "blades", "ghostColor",
                                           "distortionProfile"};
    // When the edit block cannot be opened the values are still written, and nfx_edit_end is
    // skipped so that begin and end stay paired.
    const bool block = nfx_edit_begin(ps, "Save Look");
    // The text goes in before Character changes, so the node already carries the look at the
    // moment its slot is selected.
    nfx_write_s(ps, kData[slot], text);
    nfx_write_i(ps, "character", 15 + slot);
    for (const char *n : kOnes)
        nfx_write_d(ps, n, 1.0);
    for (const char *n : kZeros)
        nfx_write_d(ps, n, 0.0);
    for (const char *n : kChoices)
        nfx_write_i(ps, n, 0);
    if (block)
        nfx_edit_end(ps);
    return kOfxStatOK;
}

OfxStatus instance_changed(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                           OfxPropertySetHandle)
{
    NfxChange c;
    nfx_change_args(inArgs, &c);
    // The host also reports changes of other things, such as clips; those, and a change without a
    // name, are left to its default handling.
    if (!c.type || strcmp(c.type, kOfxTypeParameter) != 0 || !c.name)
        return kOfxStatReplyDefault;
    OfxParamSetHandle ps = nfx_param_set(effect);
    // A change that does not pass nfx_user_edit leaves the node's saved text alone. This matters
    // when save_look sets Character after a failed file write: the slot file may then still hold
    // an older look than the node.
    if (strcmp(c.name, "character") == 0 && nfx_user_edit(c)) {
        int v = 0;
        // Below 15 is a built-in lens, which has no saved text to fetch.
        if (!nfx_read_i(ps, "character", c.time, &v) || v < 15)
            return kOfxStatReplyDefault;
        // kData ends at slot 4, so a value past 19 stops here before it could be used as an index.
        if (geti(ps, "character", c.time) > 19)
            return kOfxStatOK;
        // Picking a slot copies its file into the node; a slot that cannot be
        // loaded leaves the node as it is.
        MyLook look;
        char text[OQ_MYLOOK_TEXT];
        const int slot = geti(ps, "character", c.time) - 15;
        // The file is parsed and printed anew, not copied, so unknown lines are dropped and a
        // ghost colour of 9 arrives as 0. When either step fails, an older text in the node stays,
        // and read_params goes on using it.
        if (oq_mylook_load_slot((unsigned)slot, &look) == 0 &&
            oq_mylook_to_text(&look, text, sizeof text) == 0)
            nfx_write_s(ps, kData[slot], text);
        return kOfxStatOK;
    }
    // A press of the button reaches the plug-in as a change of its parameter.
    if (strcmp(c.name, "saveMyLook") == 0)
        return save_look(effect, c.time);
    return kOfxStatReplyDefault;
}

// ---- render ---------------------------------------------------------------------------

// Whether the CPU road can write the output image itself: it has the
// source's bounds, the render window covers them, its rows are whole floats
// and its pixels share no byte with the source's.
bool direct_output(const NfxImage &sv, const NfxImage &ov, const int rw[4])
{
    // The window has to cover the whole output, because the renderer fills the full frame and
    // would otherwise write outside the area the host asked for. The remainder tests are needed
    // because strides are passed on in floats: rows of 30 bytes cannot be expressed that way.
    if (!nfx_same_bounds(sv, ov) || rw[0] > ov.x1 || rw[1] > ov.y1 || rw[2] < ov.x2 ||
        rw[3] < ov.y2 || ov.rowBytes % 4 != 0 || sv.rowBytes % 4 != 0 || ov.w < 1 || ov.h < 1)
        return false;
    // Each image's byte range, rows in either order.
    auto span = [](const NfxImage &v, uintptr_t *lo, uintptr_t *hi) {
        const uintptr_t p = reinterpret_cast<uintptr_t>(v.data);
        // With negative rowBytes, data points at the first row, which then has the highest
        // address. Three rows of 32 pixel bytes at a step of -32 give last = -64, so the range
        // runs from p - 64 to p + 32, 96 bytes in all.
        const int64_t last = (int64_t)(v.h - 1) * v.rowBytes;
        const uintptr_t a = last < 0 ? p + last : p, b = last < 0 ? p : p + last;
        *lo = a;
        *hi = b + (uintptr_t)v.w * (uintptr_t)v.comps * 4;
    };
    uintptr_t s0, s1, o0, o1;
    span(sv, &s0, &s1);
    span(ov, &o0, &o1);
    // The ends are exclusive, so an output that starts exactly where the source ends passes. Gaps
    // between rows belong to the range, so two images interleaved in one block count as
    // overlapping and get the separate frame.
    return o1 <= s0 || s1 <= o0;
}

OfxStatus render(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs, OfxPropertySetHandle)
{
    double time = 0;
    int rw[4] = {0, 0, 0, 0};
    nfx_render_args(inArgs, &time, rw);
    OfxImageClipHandle srcClip = nullptr;
    OfxPropertySetHandle outImg = nullptr, srcImg = nullptr, depImg = nullptr;
    if (!nfx_source_output(effect, time, &srcClip, &srcImg, &outImg))
        return kOfxStatFailed;

    // From here on the source and output images are held, and every path runs down to the releases
    // at the end. Errors are therefore recorded in st; a return in between would leak the images.
    OfxStatus st = kOfxStatOK;
    NfxImage sv, ov, dv;
    // Zeroed because the depth records below are filled from dv even when there is no depth; the
    // render calls then get a null pointer instead of the record.
    memset(&dv, 0, sizeof dv);
    // The views are requested with NFX_IMG_ALPHA, as for the depth image, so a one-component
    // source or output has to be turned away by its own test.
    if (nfx_image_view(srcImg, &sv, NFX_IMG_ALPHA) != 0 ||
        nfx_image_view(outImg, &ov, NFX_IMG_ALPHA) != 0 || sv.comps == 1 || ov.comps == 1) {
        st = kOfxStatErrUnsupported;
    } else {
        // The frame size is that of the source; the output may have other bounds, which the two
        // roads below handle differently.
        const int W = sv.w, H = sv.h;
        LensSettings s;
        read_params(effect, &s, time);
        OfxParamSetHandle ps = nfx_param_set(effect);
        const bool cpuOnly = geti(ps, "processing", time) == 1;

        // Where depth comes from.
        bool haveDepth = false;
        int channel = 0;
        if (s.depthBokeh) {
            const int dsrc = geti(ps, "depthSource", time);
            const int dch = geti(ps, "depthChannel", time);
            // A plain copy of the source view is enough, since the depth lies in the fourth
            // component of the same pixels and no further image has to be released. An RGB source
            // has no alpha, and this choice does not turn to the Depth input instead.
            if (dsrc == 2) {
                if (sv.comps == 4) {
                    dv = sv;
                    channel = 3;
                    haveDepth = true;
                }
            } else {
                depImg = nfx_connected_image(effect, "Depth", time);
                if (depImg) {
                    if (nfx_image_view(depImg, &dv, NFX_IMG_ALPHA) != 0) {
                        // Released at once and set to null, so that the release at the end does
                        // not happen a second time. In Auto the source alpha can still step in
                        // afterwards.
                        gEffect->clipReleaseImage(depImg);
                        depImg = nullptr;
                    } else {
                        // From the order of the Depth Channel list to channel numbers, where 4
                        // means luminance: Luminance, entry 0, becomes 4 and Green, entry 2,
                        // becomes 1.
                        static const int kMap[5] = {4, 0, 1, 2, 3};
                        // A one-component map has just channel 0, whatever the choice says; an
                        // index outside the list reads as luminance.
                        if (dv.comps == 1)
                            channel = 0;
                        else
                            channel = (dch >= 0 && dch < 5) ? kMap[dch] : 4;
                        // Alpha asked of an RGB map would lie beyond the pixel's three components,
                        // so luminance is used.
                        if (channel == 3 && dv.comps == 3)
                            channel = 4;
                        haveDepth = true;
                    }
                }
                // This step is for Auto alone: with Depth input chosen, a missing map does not
                // turn the source alpha into depth.
                if (!haveDepth && dsrc == 0 && sv.comps == 4) {
                    dv = sv;
                    channel = 3;
                    haveDepth = true;
                }
            }
            // Without a map the depth mode is switched off for this frame, so the picture is
            // rendered with the edge optics and the clean centre instead of failing.
            if (!haveDepth)
                s.depthBokeh = 0;
        }

        void *queue = nullptr;
        // When the host renders with Metal, the data members of the views are Metal buffers, not
        // memory to read. That road is therefore taken even for CPU only, and oq_metal_render_host
        // is told of the choice.
        if (nfx_metal(inArgs, &queue)) {
            // The Metal call gets one width and height for both images and no window, so the
            // output has to match the source in size. Rows must run forward in the buffers, hence
            // the tests for strides of 0 or less.
            if (!queue || sv.stride <= 0 || ov.stride <= 0 || ov.w != W || ov.h != H ||
                (haveDepth && dv.stride <= 0)) {
                st = kOfxStatErrUnsupported;
            } else {
                LensDepthBuffer db = {dv.data, (int32_t)dv.stride, dv.comps, channel, dv.w, dv.h};
                // A result of 1 means the CPU rendered the frame on the host's queue, which is as
                // good as 0 here; only a negative result is a failure.
                int r = oq_metal_render_host(queue, sv.data, ov.data, W, H, (int)sv.stride,
                                             sv.comps, (int)ov.stride, ov.comps, &s,
                                             cpuOnly ? 1 : 0, haveDepth ? &db : nullptr);
                st = r < 0 ? kOfxStatFailed : kOfxStatOK;
            }
        } else {
            LensDepthView dview = {static_cast<const float *>(dv.data), dv.stride, dv.comps,
                                   channel, dv.w, dv.h};
            const LensDepthView *dptr = haveDepth ? &dview : nullptr;
            // The frame goes straight into the output when the output is the
            // whole frame and the window asks for all of it (and shares no
            // memory with the source); otherwise into a frame of its own whose
            // window is then copied.
            const bool whole = direct_output(sv, ov, rw);
            // A frame of its own has four floats, 16 bytes, per pixel: 1920 x 1080 takes
            // 33,177,600 bytes. The casts to size_t come before the products so that they are not
            // computed in int.
            float *res = whole ? static_cast<float *>(ov.data)
                               : static_cast<float *>(malloc((size_t)W * (size_t)H * 16));
            // Counted in floats, not bytes: a frame of its own that is 1920 wide has a step of
            // 7680. Step and components have to follow the same choice as res.
            const int64_t resStep = whole ? ov.stride : (int64_t)W * 4;
            const int resComps = whole ? ov.comps : 4;
            if (!res) {
                st = kOfxStatErrMemory;
            } else {
                // Starts as not rendered, so the CPU takes over both when the GPU is not tried and
                // when it fails. Images with rows stored backwards go straight to the CPU.
                int done = -1;
                if (!cpuOnly && sv.stride > 0 && (!haveDepth || dv.stride > 0) && resStep > 0)
                    done = oq_metal_render_cpu_images(static_cast<const float *>(sv.data),
                                                      sv.stride, sv.comps, res, resStep,
                                                      resComps, W, H, &s, dptr);
                // The CPU writes the whole frame into the same res, so whatever a failed GPU
                // attempt left there does not matter.
                if (done != 0 &&
                    oq_process_ex(static_cast<const float *>(sv.data), W, H, sv.stride, sv.comps,
                                  res, resStep, resComps, &s, 0, 0, dptr) != 0)
                    st = kOfxStatErrMemory;
                // The copy is skipped after a failure, so the output does not receive an
                // unfinished frame, but the buffer is freed either way. In the direct case res
                // belongs to the host and must not be freed.
                if (!whole) {
                    if (st == kOfxStatOK)
                        nfx_copy_window(res, (int64_t)W * 4, sv, ov, rw);
                    free(res);
                }
            }
        }
    }
    // depImg is set just for an image fetched from the Depth input. Depth taken from the source
    // alpha shares the source image, which is released once below.
    if (depImg)
        gEffect->clipReleaseImage(depImg);
    gEffect->clipReleaseImage(srcImg);
    gEffect->clipReleaseImage(outImg);
    return st;
}

// Describe and describe-in-context come from the toolkit (kDesc, kTable).
const NfxAction kActions[] = {
    {kOfxActionLoad, on_load},
    {kOfxActionCreateInstance, create_instance},
    {kOfxActionDestroyInstance, destroy_instance},
    {kOfxImageEffectActionRender, render},
    {kOfxImageEffectActionGetRegionsOfInterest, get_roi},
    {kOfxImageEffectActionIsIdentity, is_identity},
    {kOfxActionInstanceChanged, instance_changed},
};

}  // namespace

// Hosts store the identifier in projects to find the plug-in again, so changing it would cut
// existing nodes off from this effect. The two numbers are the major and minor version and go with
// the 5.1 in the label.
NARV_OFX_PLUGIN(kPlugin, "com.narv.Orbisk51", 5, 1, kActions)
