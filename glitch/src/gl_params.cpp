// NARV Glitch: parameter groups and rows, defaults and the eleven looks.
#include "gl_core.h"

#include <stddef.h>
#include <string.h>

namespace {

// A choice is handled as its position in its list. Positions 1 to 11 here match the look numbers
// of gl_preset, whose data sits one column lower in kLookVals: "Beat Tear" is 5 and reads column
// 4. Position 0, "Custom", has no column. Moving or inserting a name means moving the matching
// column too.
const char *const kPresetOpts[] = {"Custom", "Signal Loss", "Mosh Bleed", "Sorted Light",
                                   "Broken Feed", "Beat Tear", "Chroma Quake", "Bit Rot",
                                   "Mirror Room", "Stutter Cut", "Night Static", "Mosh Drop"};
const char *const kViewOpts[] = {"Result", "Mask"};
// The looks store these positions as plain numbers in the timeMode row of kLookVals, so the order
// is fixed by that data. Look 4 has 2 there, which is "Random Bursts"; looks 7 and 10 have 0,
// which is the constant mode.
const char *const kTimeOpts[] = {"Constant (Intensity only)", "Beat", "Random Bursts",
                                 "Beat + Random"};
// Positions are used by the pattern row of kLookVals: look 6 stores 4 ("Eighths"), look 9 stores 3
// ("Off-Beats (&)"), looks 8 and 11 store 5 ("Bar Downbeat"). A new pattern put in the middle
// would silently change what those looks play.
const char *const kPatOpts[] = {"Every Beat (1 2 3 4)", "Half Time (1 3)", "Backbeat (2 4)",
                                "Off-Beats (&)", "Eighths", "Bar Downbeat", "Broken Beat",
                                "Sixteenths (Build)", "Custom Steps"};
// The sortDirection row defaults to 2, which is "Down", and the looks store 2 as well.
const char *const kSortDirOpts[] = {"Right", "Left", "Down", "Up"};
const char *const kSortKeyOpts[] = {"Luma", "Hue", "Saturation"};
// The default is 3 ("Slices"). Look 8 is the one look that switches the mirror on, and it picks 2,
// "Kaleido (4)".
const char *const kMirrorOpts[] = {"Left to Right", "Top to Bottom", "Kaleido (4)", "Slices"};
// No burn row is listed in kPresetWrites, so gl_preset leaves burnMode at the default 0, "Off",
// for each look.
const char *const kBModeOpts[] = {"Off", "Manual (Progress)", "Auto (Cut Time)"};
const char *const kBDirOpts[] = {"Burn Out + Burn In (Cut)", "Burn Out (clip end)",
                                 "Burn In (clip start)"};
const char *const kBAnchOpts[] = {"At Cut Time", "Clip End", "Clip Start"};
// With "Off" first, the stored position doubles as a plain 0 or 1 flag in the int field.
const char *const kOffOnOpts[] = {"Off", "On"};
const char *const kBStyleOpts[] = {"Melt", "Flash Burn", "Celluloid Hole", "Digital Burn"};
const char *const kBOrgOpts[] = {"Random Points", "Center", "Left Edge", "Right Edge",
                                 "Top Edge", "Bottom Edge", "Custom Point"};
const char *const kBColOpts[] = {"Warm", "Magenta", "Cyan", "Mono"};
// This choice has no field in GlSettings (its kFields entry is NONE), so gl_field_get answers 0
// for its row whatever is picked. It has to be read by some other way than the settings struct.
const char *const kProcOpts[] = {"Auto (Metal GPU)", "CPU only"};

// Builds one NfxParam row by position, so the argument order has to follow the member order of the
// struct. mn and mx are the outer limits, dmn and dmx a range that lies within them: bpm has 20 to
// 400 outside and 60 to 180 inside. The last two values say that the row has no option list.
#define D(n, l, h, g, def, mn, mx, dmn, dmx) {n, l, h, g, GL_PT_DOUBLE, def, mn, mx, dmn, dmx, nullptr, 0}
// Differs from D in the type tag alone. That tag decides whether gl_field_get and gl_field_set
// touch the setting as int or as double, so it must agree with the type of the struct member.
#define I(n, l, h, g, def, mn, mx, dmn, dmx) {n, l, h, g, GL_PT_INT, def, mn, mx, dmn, dmx, nullptr, 0}
// The number of options is worked out from the array itself, so adding a string to a list is
// enough. opts must be a real array: with a pointer, sizeof would give the pointer's size and a
// wrong count. The four range values stay 0 because the option count sets the range.
#define C(n, l, h, g, def, opts) \
    {n, l, h, g, GL_PT_CHOICE, def, 0, 0, 0, 0, opts, (int)(sizeof opts / sizeof opts[0])}

}  // namespace

// Sixteen steps, one bar of 16th notes. The hits are at positions 0, 4, 8, 11 and 12, counted from
// 0: the first three beats, the last 16th of beat three, and beat four. It serves both as the
// default of the customPattern row and as the text that gl_defaults copies.
const char kDefaultSteps[] = "x...x...x..xx...";

// Rows join a group through the id in the first field, not through their place in kParams:
// "processing" is the last row there and still belongs to grpGlitch. An id changed here must be
// changed in each row that repeats it.
const NfxGroup kGroups[] = {
    {"grpGlitch", "Glitch", 1},
    {"grpTiming", "Timing", 1},
    {"grpRGB", "RGB Split", 0},
    {"grpTear", "Slice Tears & Blocks", 0},
    {"grpSort", "Pixel Sort", 0},
    {"grpMosh", "Datamosh", 0},
    {"grpMacro", "Macroblocks", 0},
    {"grpScan", "Scanline Jitter", 0},
    {"grpDigital", "Digital Noise / Bit Crush", 0},
    {"grpStutter", "Freeze / Stutter", 0},
    {"grpMirror", "Mirror / Kaleido", 0},
    {"grpBurn", "Burn Transition", 0},
};
const int kGroupCount = (int)(sizeof kGroups / sizeof kGroups[0]);

// The position of a row is its number in gl_field_get, gl_field_set and gl_param_index, and
// kFields is matched to it by position. Inserting, removing or moving a row therefore needs the
// same change in kFields. customPattern is spelled out without a macro because it is the one
// string row and needs its default text in an extra member at the end.
const NfxParam kParams[] = {
    C("preset", "Preset", "Pick a starting look. Changing it rewrites the effect and timing controls (BPM, Offset, Seed, Intensity and Mix are kept). Any edit afterwards is yours.", "grpGlitch", 0, kPresetOpts),
    D("intensity", "Intensity", "Master strength, multiplied with the timing envelope. 0 = off.", "grpGlitch", 1, 0, 2, 0, 2),
    D("mix", "Mix", "Blend with the clean frame.", "grpGlitch", 1, 0, 1, 0, 1),
    C("view", "View", "Result, or Mask: white where the glitch changed the picture (use it to key or check timing).", "grpGlitch", 0, kViewOpts),
    I("seed", "Seed", "Changes every random choice. Same seed = same glitch on every render.", "grpGlitch", 1, 0, 99999, 0, 999),
    I("rate", "Glitch Rate (frames)", "How many frames one random layout is held before a new one (also renews on every beat hit).", "grpGlitch", 2, 1, 120, 1, 12),
    C("timeMode", "Timing", "Constant: Intensity only. Beat: hits on a BPM grid. Random Bursts: seeded bursts. Beat + Random: both.", "grpTiming", 1, kTimeOpts),
    D("bpm", "BPM", "Tempo of the track.", "grpTiming", 120, 20, 400, 60, 180),
    D("beatOffset", "Beat Offset (s)", "Shifts the beat grid so a hit lands on the first kick (seconds, timeline-clip time).", "grpTiming", 0, -60, 60, -2, 2),
    C("pattern", "Pattern", "Which 16th-note steps of a 4/4 bar hit.", "grpTiming", 0, kPatOpts),
    {"customPattern", "Custom Steps", "Used with Pattern = Custom Steps: one character per 16th note, x = hit, . = rest, up to 32 steps.", "grpTiming", GL_PT_STRING, 0, 0, 0, 0, 0, nullptr, 0, {0}, kDefaultSteps},
    D("attack", "Attack (s)", "Rise time of a hit (0 = instant).", "grpTiming", 0, 0, 1, 0, 0.25),
    D("decay", "Decay (s)", "Time for a hit to fade to zero (clean picture after that until the next hit).", "grpTiming", 0.25, 0.01, 4, 0.02, 1.5),
    D("floorLevel", "Floor", "Glitch level between hits (0 = clean between hits).", "grpTiming", 0, 0, 1, 0, 1),
    D("burstDensity", "Burst Density", "Random Bursts: chance that a burst slot fires.", "grpTiming", 0.3, 0, 1, 0, 1),
    I("burstLength", "Burst Length (frames)", "Random Bursts: slot length in frames.", "grpTiming", 6, 1, 240, 1, 48),
    D("rgbAmount", "Amount", "Red and blue planes pulled apart.", "grpRGB", 0.35, 0, 2, 0, 1),
    D("rgbAngle", "Angle", "Direction of the split in degrees.", "grpRGB", 0, -180, 180, -180, 180),
    D("rgbVariation", "Slice Variation", "Split distance varies per horizontal band.", "grpRGB", 0.5, 0, 1, 0, 1),
    D("tearAmount", "Tear Amount", "Horizontal slices torn sideways (with wrap-around).", "grpTear", 0.5, 0, 2, 0, 1),
    D("tearShift", "Tear Shift", "Largest sideways shift, as a fraction of frame width.", "grpTear", 0.12, 0, 1, 0, 0.5),
    I("tearCount", "Tear Slices", "How many slices can tear.", "grpTear", 12, 1, 128, 1, 48),
    D("blockAmount", "Block Displace", "Rectangles copied from elsewhere, some with swapped or inverted channels.", "grpTear", 0.25, 0, 2, 0, 1),
    D("blockSize", "Block Size", "Size of displaced blocks.", "grpTear", 1, 0.1, 4, 0.2, 2),
    D("sortAmount", "Amount", "Pixel sort: runs of pixels between the thresholds are sorted; the envelope stretches the runs.", "grpSort", 0, 0, 2, 0, 1),
    D("sortLow", "Low Threshold", "Pixels darker than this are not sorted.", "grpSort", 0.45, 0, 1, 0, 1),
    D("sortHigh", "High Threshold", "Pixels brighter than this are not sorted (1 = no upper limit).", "grpSort", 1, 0, 1, 0, 1),
    D("sortLength", "Max Length", "Longest sorted run, as a fraction of the frame.", "grpSort", 0.35, 0, 1, 0, 1),
    C("sortDirection", "Direction", "Direction the sorted streaks run.", "grpSort", 2, kSortDirOpts),
    C("sortKey", "Sort By", "Value used for ordering.", "grpSort", 0, kSortKeyOpts),
    D("moshAmount", "Amount", "Datamosh: an older frame is held and dragged along the motion of the newer frames, like a missing I-frame. Needs earlier frames of the clip.", "grpMosh", 0, 0, 1, 0, 1),
    I("moshFrames", "Frames Back", "How many frames the held frame is dragged through (more = longer smear, slower render).", "grpMosh", 6, 1, 12, 1, 12),
    D("moshBlock", "Block Size", "Motion block size in pixels at 1080p.", "grpMosh", 16, 4, 64, 8, 48),
    D("moshBoost", "Motion Boost", "Exaggerates the drag: each block moves this many times its real motion per frame.", "grpMosh", 2, 0, 12, 0, 8),
    D("moshBleed", "Bleed", "How much of each new frame's change leaks into the smear (0 = pure drag, 1 = mostly new picture).", "grpMosh", 0.2, 0, 1, 0, 1),
    D("macroAmount", "Amount", "Broken compression blocks: flat DC blocks, stale blocks from an earlier frame, drips and channel-rotated tiles.", "grpMacro", 0.15, 0, 2, 0, 1),
    D("macroSize", "Block Size", "Macroblock size in pixels at 1080p.", "grpMacro", 32, 4, 256, 8, 96),
    D("jitterAmount", "Amount", "Lines jump sideways like a bad sync.", "grpScan", 0.25, 0, 2, 0, 1),
    D("jitterWave", "Wave", "Slow sideways bend through the frame.", "grpScan", 0.3, 0, 2, 0, 1),
    D("noiseAmount", "Digital Noise", "Blocky colour noise, dead pixels and line dropouts.", "grpDigital", 0.1, 0, 2, 0, 1),
    D("crushAmount", "Bit Crush", "Fewer levels per channel and horizontal sample hold.", "grpDigital", 0, 0, 1, 0, 1),
    D("posterAmount", "Posterize", "Blend toward a posterized picture.", "grpDigital", 0, 0, 1, 0, 1),
    I("posterLevels", "Levels", "Posterize levels per channel.", "grpDigital", 6, 2, 64, 2, 16),
    D("stutterAmount", "Amount", "Chance that a hit freezes the picture on the frame grid below (needs earlier frames).", "grpStutter", 0, 0, 1, 0, 1),
    I("stutterStep", "Step (frames)", "Freeze length: the picture updates every N frames while stuttering.", "grpStutter", 3, 2, 8, 2, 8),
    D("mirrorAmount", "Amount", "Chance (and band count for Slices) of a mirror on a hit.", "grpMirror", 0, 0, 1, 0, 1),
    C("mirrorMode", "Mode", "Kind of mirror.", "grpMirror", 3, kMirrorOpts),
    I("mirrorSlices", "Slices", "Bands for Slices mode.", "grpMirror", 8, 1, 64, 1, 32),
    C("burnMode", "Burn", "Off = Glitch exactly as 1.1. Manual: you keyframe Progress. Auto: Cut Time + Duration do it for you. The burn eats the picture into a hot flash and reveals out of it; it goes on top of the glitch.", "grpBurn", 0, kBModeOpts),
    C("burnDirection", "Direction", "Burn Out + Burn In: the picture burns away to the hot frame at the cut, then the hot frame burns away to reveal the picture (put the effect on an adjustment clip over the cut). Burn Out: ends in the hot frame (last clip). Burn In: starts in the hot frame (first frame of a clip).", "grpBurn", 0, kBDirOpts),
    D("burnProgress", "Progress", "Manual mode: 0 = clean. Burn Out + Burn In: 0.5 = hot frame, 1 = clean again. Burn Out: 1 = hot frame. Burn In: 0 = hot frame, 1 = clean. Keyframe it.", "grpBurn", 0, 0, 1, 0, 1),
    C("burnAnchor", "Auto: Anchor", "At Cut Time: the cut is at Cut Time. Clip End / Clip Start: the burn is tied to the end / start of this clip (needs the host to report the clip range).", "grpBurn", 0, kBAnchOpts),
    D("burnCutTime", "Auto: Cut Time (s)", "Seconds from the start of the clip to the cut (the hot frame happens here).", "grpBurn", 2, 0, 36000, 0, 20),
    D("burnDuration", "Auto: Duration (s)", "Length of the whole burn, centred on the cut for Burn Out + Burn In.", "grpBurn", 0.8, 0.04, 30, 0.1, 3),
    C("burnSnap", "Auto: Snap Cut to Beat", "Moves the cut time onto the nearest beat of the BPM / Beat Offset in Timing.", "grpBurn", 0, kOffOnOpts),
    D("burnHold", "Hot Frame Hold", "How long the all-hot frame is held at the cut (share of the whole burn). Flash frames flicker in it.", "grpBurn", 0.08, 0, 0.6, 0, 0.5),
    C("burnStyle", "Style", "Melt: soft blobs that merge, blistering and dripping. Flash Burn: hard fast front with a blown-out bloom. Celluloid Hole: round holes with thick charred rims. Digital Burn: block-stepped front with torn lines.", "grpBurn", 0, kBStyleOpts),
    C("burnOrigin", "Origin", "Where the fire starts.", "grpBurn", 0, kBOrgOpts),
    D("burnOriginX", "Origin X", "Custom Point: horizontal position, 0 = left, 1 = right.", "grpBurn", 0.5, -0.5, 1.5, 0, 1),
    D("burnOriginY", "Origin Y", "Custom Point: vertical position, 0 = bottom, 1 = top.", "grpBurn", 0.5, -0.5, 1.5, 0, 1),
    I("burnSeeds", "Seed Points", "How many places the fire starts at.", "grpBurn", 6, 1, 12, 1, 12),
    I("burnSeed", "Burn Seed", "Changes where and how it burns. Same seed = same burn on every render.", "grpBurn", 7, 0, 99999, 0, 999),
    D("burnSpeed", "Speed Curve", "How the fire accelerates: 1 = even, higher = slow ignition then a fast spread, the reveal drops out faster too.", "grpBurn", 1.35, 0.4, 4, 0.5, 3),
    C("burnColor", "Colour", "Heat colour of the fire and the hot frame.", "grpBurn", 0, kBColOpts),
    D("burnRim", "Rim Darkness", "How dark and wide the charred rim in front of the fire is.", "grpBurn", 0.8, 0, 1.5, 0, 1),
    D("burnChroma", "Chroma Split", "Red, green and blue see the front at different depths: colour fringes on the picture and on the fire.", "grpBurn", 0.5, 0, 2, 0, 1),
    D("burnBubbles", "Bubbling", "Blisters that swell and pop on the front (Melt, Celluloid Hole).", "grpBurn", 0.6, 0, 1, 0, 1),
    D("burnMelt", "Melt / Pull", "How far the picture is dragged, sagged and rippled toward the fire.", "grpBurn", 0.6, 0, 1.5, 0, 1),
    D("burnEdge", "Edge Width", "Scales the width of the rim, the ember line, the hot core and the bloom.", "grpBurn", 1, 0.3, 3, 0.4, 2),
    D("burnFlash", "Flash Frames", "Chance of single hot (or, in Flash Burn and Digital Burn, black) frames, mostly near the hot frame.", "grpBurn", 0.5, 0, 1, 0, 1),
    D("burnJump", "Frame Jump", "Film-gate jumps and sprocket slips while it burns (holds two frames, shows a dark gap).", "grpBurn", 0.4, 0, 1, 0, 1),
    D("burnBeat", "Beat Pulse", "Kicks the fire and flashes on every beat of the BPM in Timing (0 = off).", "grpBurn", 0, 0, 1, 0, 1),
    D("burnLink", "Glitch Link", "How much of the Glitch effects (tears, RGB split, blocks, ...) the burn front drags in, even when Timing is silent. 0 = none.", "grpBurn", 0.5, 0, 1, 0, 1),
    C("processing", "Processing", "Auto renders on the GPU with Metal when the host offers it and falls back to the CPU by itself. CPU only = the 1.0 renderer. Which path rendered is written to ~/Library/Logs/NARV Glitch.log.", "grpGlitch", 0, kProcOpts),
};
// Kept as a signed int so that it compares cleanly with the signed row numbers, where -1 stands
// for "not found".
const int kParamCount = (int)(sizeof kParams / sizeof kParams[0]);

// The byte distance of a member from the start of GlSettings, which lets the getter and setter
// reach any field from a row number without a switch.
#define F(m) {(int)offsetof(GlSettings, m)}
// Marks a row that has no numeric field in GlSettings. Reading such a row gives 0 and writing it
// does nothing.
#define NONE {-1}
// Entry i belongs to row i of kParams. The three NONE entries are preset, customPattern and
// processing, in that order. customPattern does live in the settings, but as text, so gl_defaults
// copies it separately.
const GlField kFields[] = {
    NONE, F(intensity), F(mix), F(view), F(seed), F(rate), F(timeMode), F(bpm), F(beatOffset),
    F(pattern), NONE, F(attack), F(decay), F(floorLevel), F(burstDensity), F(burstLength),
    F(rgbAmount), F(rgbAngle), F(rgbVariation), F(tearAmount), F(tearShift), F(tearCount),
    F(blockAmount), F(blockSize), F(sortAmount), F(sortLow), F(sortHigh), F(sortLength),
    F(sortDirection), F(sortKey), F(moshAmount), F(moshFrames), F(moshBlock), F(moshBoost),
    F(moshBleed), F(macroAmount), F(macroSize), F(jitterAmount), F(jitterWave), F(noiseAmount),
    F(crushAmount), F(posterAmount), F(posterLevels), F(stutterAmount), F(stutterStep),
    F(mirrorAmount), F(mirrorMode), F(mirrorSlices), F(burnMode), F(burnDirection),
    F(burnProgress), F(burnAnchor), F(burnCutTime), F(burnDuration), F(burnSnap), F(burnHold),
    F(burnStyle), F(burnOrigin), F(burnOriginX), F(burnOriginY), F(burnSeeds), F(burnSeed),
    F(burnSpeed), F(burnColor), F(burnRim), F(burnChroma), F(burnBubbles), F(burnMelt),
    F(burnEdge), F(burnFlash), F(burnJump), F(burnBeat), F(burnLink), NONE,
};
// This compares the lengths, not the order. Two swapped entries would still compile, and each row
// would then read and write the other's setting, possibly with the wrong type as well.
static_assert(sizeof kFields / sizeof kFields[0] == sizeof kParams / sizeof kParams[0],
              "one field entry per parameter row");

// Reads the setting of a row as a double, whatever its own type; a 32-bit int fits in a double
// without loss. The 0 returned for a bad row or a row without a field looks the same as a stored
// 0, so a caller that must tell them apart has to check the row first.
double gl_field_get(const GlSettings *s, int row)
{
    // The range tests come first so that kFields is not indexed with a bad row, such as the -1
    // that gl_param_index returns for an unknown name.
    if (row < 0 || row >= kParamCount || kFields[row].offset < 0)
        return 0;
    // Offsets are counted in bytes, so the struct is walked as char before the pointer is turned
    // back into the type of the member.
    const char *p = reinterpret_cast<const char *>(s) + kFields[row].offset;
    // Rows tagged as int or choice both take the int read below. Their members in GlSettings must
    // be int, or the read would pick up the wrong bytes.
    if (kParams[row].type == GL_PT_DOUBLE)
        return *reinterpret_cast<const double *>(p);
    return *reinterpret_cast<const int *>(p);
}

// The counterpart of gl_field_get, with the same row checks. A bad row is ignored without a
// report, which lets gl_defaults run over the whole table without treating the NONE rows apart.
void gl_field_set(GlSettings *s, int row, double v)
{
    if (row < 0 || row >= kParamCount || kFields[row].offset < 0)
        return;
    char *p = reinterpret_cast<char *>(s) + kFields[row].offset;
    // The value is stored as it comes, with no limiting to the row's range; that is up to the
    // caller. For int and choice rows the cast drops the fraction towards zero, so 2.9 is stored
    // as 2.
    if (kParams[row].type == GL_PT_DOUBLE)
        *reinterpret_cast<double *>(p) = v;
    else
        *reinterpret_cast<int *>(p) = (int)v;
}

// A plain search from the top with an exact, case-sensitive match. name must not be null, since it
// goes straight to strcmp.
int gl_param_index(const char *name)
{
    for (int i = 0; i < kParamCount; ++i)
        if (strcmp(kParams[i].name, name) == 0)
            return i;
    return -1;
}

// Fills the struct in layers: zero everything, then the table defaults, then the two things the
// table can't carry, the step text and the clip range. Whatever *s held before is lost.
void gl_defaults(GlSettings *s)
{
    // Gives a known value to members that no row writes, so a member added without a row starts at
    // 0 and not at random memory.
    memset(s, 0, sizeof *s);
    // Runs over the NONE rows too; gl_field_set skips them, so their def values end up nowhere in
    // the struct.
    for (int i = 0; i < kParamCount; ++i)
        gl_field_set(s, i, kParams[i].def);
    // Copies 17 bytes, the 16 steps and the closing zero, because sizeof is taken from an array.
    // customPattern must have room for that if the default text grows.
    memcpy(s->customPattern, kDefaultSteps, sizeof kDefaultSteps);
    // The end is set below the start, so the pair can't be mistaken for a real clip range. The
    // zeros left by memset would not give that, hence the explicit values.
    s->rangeStart = 0;
    s->rangeEnd = -1;
}

// Names the 40 settings a look defines, in the row order of kLookVals. This order is its own and
// differs from kParams in places (moshBleed stands before moshBoost here), which does no harm
// because gl_preset finds each row by name.
const char *const kPresetWrites[] = {
    "rate", "timeMode", "pattern", "attack", "decay", "floorLevel", "burstDensity",
    "burstLength", "rgbAmount", "rgbAngle", "rgbVariation", "tearAmount", "tearShift",
    "tearCount", "blockAmount", "blockSize", "sortAmount", "sortLow", "sortHigh", "sortLength",
    "sortDirection", "sortKey", "moshAmount", "moshFrames", "moshBlock", "moshBleed", "moshBoost",
    "macroAmount", "macroSize", "jitterAmount", "jitterWave", "noiseAmount", "crushAmount",
    "posterAmount", "posterLevels", "stutterAmount", "stutterStep", "mirrorAmount", "mirrorMode",
    "mirrorSlices",
};
// Bounds the loop in gl_preset, which indexes kLookVals with the same counter. That table has a
// fixed 40 rows, so a new name needs a new row at the same position and a larger first dimension;
// otherwise the loop would read past the end.
const int kPresetWriteCount = (int)(sizeof kPresetWrites / sizeof kPresetWrites[0]);

namespace {
// Look values in the order of kPresetWrites, one column per look 1..11.
const double kLookVals[40][11] = {
    {2, 2, 2, 1, 2, 2, 3, 2, 2, 1, 2},                                    // rate
    {2, 1, 1, 2, 1, 1, 0, 1, 1, 0, 1},                                    // timeMode
    {0, 1, 0, 0, 0, 4, 0, 5, 3, 0, 5},                                    // pattern
    {0, 0, 0.03, 0, 0, 0, 0, 0, 0, 0, 0.05},                              // attack
    {0.2, 0.8, 0.45, 0.15, 0.2, 0.12, 0.25, 0.9, 0.3, 0.25, 1.5},         // decay
    {0, 0.15, 0.35, 0, 0, 0.1, 0, 0, 0, 0, 0},                            // floorLevel
    {0.35, 0.3, 0.3, 0.4, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3},             // burstDensity
    {8, 6, 6, 5, 6, 6, 6, 6, 6, 6, 6},                                    // burstLength
    {0.45, 0.1, 0.15, 0, 0.5, 0.9, 0, 0.25, 0.3, 0.2, 0},                 // rgbAmount
    {0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0},                                    // rgbAngle
    {0.5, 0.5, 0.2, 0.5, 0.5, 0.8, 0.5, 0.5, 0.5, 0.5, 0.5},              // rgbVariation
    {0.55, 0, 0, 0.4, 0.85, 0, 0, 0.2, 0.3, 0, 0},                        // tearAmount
    {0.18, 0.12, 0.12, 0.12, 0.22, 0.12, 0.12, 0.12, 0.12, 0.12, 0.12},   // tearShift
    {12, 12, 12, 12, 16, 12, 12, 12, 12, 12, 12},                         // tearCount
    {0, 0, 0, 0.6, 0.4, 0, 0, 0, 0, 0, 0},                                // blockAmount
    {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},                                    // blockSize
    {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},                                    // sortAmount
    {0.45, 0.45, 0.4, 0.45, 0.45, 0.45, 0.45, 0.45, 0.45, 0.45, 0.45},    // sortLow
    {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},                                    // sortHigh
    {0.35, 0.35, 0.5, 0.35, 0.35, 0.35, 0.35, 0.35, 0.35, 0.35, 0.35},    // sortLength
    {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2},                                    // sortDirection
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},                                    // sortKey
    {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1},                                    // moshAmount
    {6, 8, 6, 6, 6, 6, 6, 6, 6, 6, 10},                                   // moshFrames
    {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 24},                         // moshBlock
    {0.2, 0.15, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.1},             // moshBleed
    {2, 3, 2, 2, 2, 2, 2, 2, 2, 2, 4},                                    // moshBoost
    {0.3, 0.3, 0, 0.6, 0, 0, 0.3, 0, 0, 0, 0},                            // macroAmount
    {32, 32, 32, 32, 32, 32, 16, 32, 32, 32, 32},                         // macroSize
    {0.7, 0, 0, 0, 0.3, 0.4, 0, 0, 0, 0.5, 0},                            // jitterAmount
    {0.5, 0.3, 0.3, 0.3, 0.3, 0.6, 0.3, 0.3, 0.3, 0.2, 0.3},              // jitterWave
    {0.5, 0, 0, 0.3, 0, 0, 0.4, 0, 0, 0.7, 0},                            // noiseAmount
    {0.2, 0, 0, 0.3, 0, 0, 0.7, 0, 0, 0.3, 0},                            // crushAmount
    {0, 0, 0, 0, 0, 0, 0.6, 0, 0, 0, 0},                                  // posterAmount
    {6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6},                                    // posterLevels
    {0, 0, 0, 0.4, 0, 0, 0, 0, 0.9, 0, 0},                                // stutterAmount
    {3, 3, 3, 3, 3, 3, 3, 3, 4, 3, 3},                                    // stutterStep
    {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},                                    // mirrorAmount
    {3, 3, 3, 3, 3, 3, 3, 2, 3, 3, 3},                                    // mirrorMode
    {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8},                                    // mirrorSlices
};
}  // namespace

// Builds a complete settings struct for a look, on top of the defaults. Tempo, beat offset, seed,
// mix and the burn settings are reset as well, so a caller that wants to keep the user's values
// must hold on to them, or take over just the fields named in kPresetWrites.
void gl_preset(int look, GlSettings *s)
{
    gl_defaults(s);
    // Comes after gl_defaults, so an unknown number or 0 still leaves a usable struct with plain
    // defaults. It also keeps look - 1 within the 11 columns.
    if (look < 1 || look > 11)
        return;
    // Some amounts are not 0 by default (rgbAmount is 0.35, tearAmount 0.5). Clearing the twelve
    // amounts makes a look start with each effect off, so one whose name were taken out of
    // kPresetWrites would stay off and not fall back to its default.
    s->rgbAmount = s->tearAmount = s->blockAmount = s->sortAmount = s->moshAmount = 0;
    s->macroAmount = s->jitterAmount = s->noiseAmount = s->crushAmount = s->posterAmount = 0;
    s->stutterAmount = s->mirrorAmount = 0;
    // Row i goes with name i and the column is the look less one. For look 3 and i = 4, the name
    // is "decay" and kLookVals[4][2] gives 0.45. A misspelt name yields row -1, which gl_field_set
    // ignores, so the setting would quietly keep its earlier value.
    for (int i = 0; i < kPresetWriteCount; ++i)
        gl_field_set(s, gl_param_index(kPresetWrites[i]), kLookVals[i][look - 1]);
    // These are the two looks with timeMode 0, where no beat or burst envelope eases the effect
    // and intensity alone sets its strength, so they run below the default of 1. Intensity isn't
    // in kPresetWrites, which is why it is set by hand here.
    if (look == 7)
        s->intensity = 0.8;
    else if (look == 10)
        s->intensity = 0.6;
}
