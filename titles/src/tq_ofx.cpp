// NARV Titles, OpenFX front: plug-in record and actions, the parameter set,
// the settings record of one render time, the style finish copy and the
// render action.
#include "tq_ofx.h"

#include <dlfcn.h>
#include <float.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "narv_ofx.h"
#include "nr.h"
#include "tq_core.h"
#include "tq_gpu.h"

namespace {

// Connects the title renderer to an OpenFX host: it declares the parameters and clips, turns the
// host's values at one time into a TitleSettings record, and renders one frame on the CPU or on
// the host's Metal queue. Both render and is_identity start with read_params, which fills the
// record and a TitleStrings that owns the text behind its pointers, so the strings may be freed
// only after the record's last use. The tables are static; kActions routes the host's calls to the
// functions here, and on_load has to succeed before the others can work.
const char kProduct[] = "Titles";
const char kVersion[] = "1.2.3";
// The tables below keep pointers to these strings and do not copy them, which is fine for static
// data that lives as long as the library.
const char kDescription[] =
    "NARV Titles 1.2: designed kinetic title cards, credits, end crawl, lower thirds and .srt "
    "subtitles. Original NARV implementation.";

// The first string of each row is the id that kParams repeats in its group column, so renaming one
// here means changing every parameter row that uses it.
const NfxGroup kGroups[] = {
    {"grpText", "TEXT", 1},         {"grpStyle", "STYLE", 1},     {"grpAnim", "ANIMATION", 1},
    {"grpLayout", "LAYOUT", 0},     {"grpFinish", "FINISH", 0},   {"grpSubs", "SUBTITLES", 0},
    {"grpSetup", "TIMING / SETUP", 0},
};

// The position in this list is the stored value, and the drawing code tests the numbers: 1 is
// credits, 2 the crawl, 4 the subtitles. Reordering would change both the code's meaning and saved
// projects.
const char *const kModeOpts[] = {"Title Card (intro / outro)", "Credits One by One", "End Crawl",
                                 "Lower Third", "Subtitles (.srt)"};
// Entry 1 is what draw_crawl tests for to stack the role above the name.
const char *const kCrawlOpts[] = {"Two Columns", "Centered Stack"};
// The drawers compare with 0 for the style's case and 2 for capitals; 1 is what remains, the text
// as typed.
const char *const kCaseOpts[] = {"Style", "As Typed", "UPPERCASE"};
// Shares its numbering with the anim_in column of the style tables, since a drawer takes one or
// the other. Among the numbers tested in the drawing code are 5 Typewriter, 8 Wipe, 10 Pop and 11
// Cut.
const char *const kAnimOpts[] = {"Style Default", "Fade",           "Drift In", "Tracking Expand",
                                 "Blur In",       "Typewriter",     "Glow Bloom",
                                 "Letter Cascade", "Wipe",          "Rise",     "Pop",
                                 "Cut (none)"};
const char *const kOutAnimOpts[] = {"Reverse of In", "Fade", "Blur Out", "Rise Out", "Cut (none)"};
// One ahead of the layout's own 0, 1, 2, because entry 0 is taken by Style; align_of does the
// shift.
const char *const kAlignOpts[] = {"Style", "Left", "Center", "Right"};
// Entry 1 is the value that instance_changed looks for before it copies a style into the sliders.
const char *const kFinOpts[] = {"Style", "Custom (sliders below)"};
// Entry 1 lets emit draw a box for each line, and entry 2 makes draw_credits add a single one
// around the whole card.
const char *const kBoxOpts[] = {"Off", "Box per Line", "One Box"};
const char *const kOutOpts[] = {"Over Source", "Text Only (premultiplied alpha)",
                                "Text Only (straight alpha)", "Text Matte (white on black)"};
// From "1 word" on, the entry number is one more than the word count, so draw_subs subtracts 1:
// entry 4, "3 words", gives chunks of 3.
const char *const kWplOpts[] = {"Style",   "Auto Wrap", "1 word",  "2 words",
                                "3 words", "4 words",   "5 words", "6 words"};
// On is entry 2 and Off is entry 1, so the value cannot be used as a plain true or false.
const char *const kHlOpts[] = {"Style", "Off", "On"};
const char *const kTimeOpts[] = {"Clip Start (auto)", "Host Frame Number"};
// Only entry 1 is tested in render; everything else counts as Auto.
const char *const kProcOpts[] = {"Auto (Metal GPU)", "CPU only"};

// The same text serves both modes that read the credits, which is why a blank line is explained
// twice, once for the cards and once for the crawl.
const char kCreditsHint[] =
    "Credits and End Crawl. One entry per line: 'Role \xE2\x80\x94 Name' (also ' - ', ': ', ' | ', "
    "Tab). Lines with only a name continue the previous role. '# Heading' = section title. Blank "
    "line = next card (Credits) / gap (Crawl). Literal \\n = new line.";

const char kCreditsDef[] =
    "\xD0\xA0\xD0\xB5\xD0\xB6\xD0\xB8\xD1\x81\xD1\x81\xD1\x91\xD1\x80 \xE2\x80\x94 "
    "\xD0\x9C\xD0\xB8\xD1\x80\xD0\xBE\xD0\xBD \xD0\xA2\xD0\xB5\xD1\x81\xD0\xBB\xD0\xB5\xD0\xB2\n"
    "\n"
    "Director of Photography \xE2\x80\x94 Your Name\n"
    "\n"
    "\xD0\x9C\xD0\xBE\xD0\xBD\xD1\x82\xD0\xB0\xD0\xB6 \xD0\xB8 \xD1\x86\xD0\xB2\xD0\xB5\xD1\x82 "
    "\xE2\x80\x94 NARV\n"
    "\n"
    "# Cast\n"
    "\xD0\x90\xD0\xBB\xD0\xB8\xD1\x81\xD0\xB0 \xE2\x80\x94 "
    "\xD0\x92\xD0\xB5\xD1\x80\xD0\xB0 \xD0\x9E\xD0\xBB\xD1\x8C\xD1\x85\xD0\xBE\xD0\xB2\xD1\x81\xD0\xBA\xD0\xB0\xD1\x8F\n"
    "The Friend \xE2\x80\x94 Sam Vellacourt";

// Expands to two initialisers, the array and its length. It works only on real arrays whose size
// is known here; with a pointer sizeof would give a wrong count.
#define OPTS(a) a, (int)(sizeof a / sizeof a[0])

// This plug-in's type numbers: 0 double, 1 choice, 2 boolean, 3 multi-line
// text, 4 file path, 5 RGB colour, 6 single-line text.
const NfxType kTypes[] = {
    {NFX_DOUBLE, 1, 0, 0.01, 2, kOfxParamDoubleTypePlain, 0},
    {NFX_CHOICE, 0, 0, 0, -1, nullptr, 0},
    {NFX_BOOL, 0, 0, 0, -1, nullptr, 0},
    {NFX_STRING, 0, 0, 0, -1, kOfxParamStringIsMultiLine, 0},
    {NFX_STRING, 0, 0, 0, -1, kOfxParamStringIsFilePath, NFX_P_FILE_EXISTS},
    {NFX_RGB, 1, 0, 0, -1, nullptr, 0},
    {NFX_STRING, 0, 0, 0, -1, kOfxParamStringIsSingleLine, 0},
};

// clang-format off
const NfxParam kParams[] = {
    {"mode", "Mode",
     "Title Card: a complete designed title (Title Design) for intro or outro. Credits One by One: cards from the Credits text, blank line = next card. End Crawl: rolling credits. Lower Third: name + role. Subtitles: an .srt file (or pasted SRT text) shown by time code.",
     "grpText", 1, 0, 0, 0, 0, 0, OPTS(kModeOpts), {0, 0, 0}, nullptr},
    {"topLine", "Top Line",
     "Kicker / small line, e.g. 'NARV FILMS' / 'a film by'. Literal \\n = new line.",
     "grpText", 6, 0, 0, 0, 0, 0, nullptr, 0, {0, 0, 0}, "NARV FILMS"},
    {"title", "Title",
     "Main title. Literal \\n = new line.",
     "grpText", 6, 0, 0, 0, 0, 0, nullptr, 0, {0, 0, 0}, "НОЧНОЙ ГОРОД"},
    {"bottomLine", "Bottom Line",
     "Small line under the title, e.g. 'a film by Miron Teslev'.",
     "grpText", 6, 0, 0, 0, 0, 0, nullptr, 0, {0, 0, 0}, "a film by Miron Teslev"},
    {"metaA", "Detail: Place / Tag",
     "Small design detail (corner text, ticker, badge). Empty = hidden.",
     "grpText", 6, 0, 0, 0, 0, 0, nullptr, 0, {0, 0, 0}, "МОСКВА / MOSCOW"},
    {"metaB", "Detail: Date / Number",
     "Date, year or number. Odometer rolls the digits of this field.",
     "grpText", 6, 0, 0, 0, 0, 0, nullptr, 0, {0, 0, 0}, "2026"},
    {"metaC", "Detail: Coordinates / Extra",
     "Coordinates or any extra line.",
     "grpText", 6, 0, 0, 0, 0, 0, nullptr, 0, {0, 0, 0}, "55.7558° N  37.6173° E"},
    {"credits", "Credits Text",
     kCreditsHint,
     "grpText", 3, 0, 0, 0, 0, 0, nullptr, 0, {0, 0, 0}, kCreditsDef},
    {"creditsFile", "Credits .txt File",
     "Optional UTF-8 .txt with the credits (same format). When set and readable it replaces Credits Text.",
     "grpText", 4, 0, 0, 0, 0, 0, nullptr, 0, {0, 0, 0}, ""},
    {"lowerName", "Lower Third Name",
     nullptr,
     "grpText", 6, 0, 0, 0, 0, 0, nullptr, 0, {0, 0, 0}, "Мирон Теслев"},
    {"lowerRole", "Lower Third Role",
     nullptr,
     "grpText", 6, 0, 0, 0, 0, 0, nullptr, 0, {0, 0, 0}, "Director · NARV"},
    {"srtFile", "Subtitles .srt File",
     "Path to a SubRip .srt (UTF-8, BOM or not, CRLF ok; <i>, <font color>, {\\an8} supported). Re-read every frame, so edits show up at once.",
     "grpText", 4, 0, 0, 0, 0, 0, nullptr, 0, {0, 0, 0}, ""},
    {"srtText", "SRT Text (paste)",
     "Used when no .srt file is set: paste the SRT content here.",
     "grpText", 3, 0, 0, 0, 0, 0, nullptr, 0, {0, 0, 0}, ""},
    {"design", "Title Design",
     "Title Card: complete NARV title designs with their own layout, fonts and motion.",
     "grpStyle", 1, 0, 0, 0, 0, 0, OPTS(tq_design_names), {0, 0, 0}, nullptr},
    {"titleStyle", "Credits Style",
     "Look of Credits One by One and End Crawl.",
     "grpStyle", 1, 0, 0, 0, 0, 0, OPTS(tq_title_style_names), {0, 0, 0}, nullptr},
    {"crawlLayout", "Crawl Layout",
     "Two Columns: role right, name left of centre. Centered Stack: role above name.",
     "grpStyle", 1, 0, 0, 0, 0, 0, OPTS(kCrawlOpts), {0, 0, 0}, nullptr},
    {"lowerStyle", "Lower Third Style",
     "Lower Third designs (name + role; Detail: Coordinates is used by Data Mono).",
     "grpStyle", 1, 0, 0, 0, 0, 0, OPTS(tq_lower_style_names), {0, 0, 0}, nullptr},
    {"subStyle", "Subtitle Style",
     "Cinema: white, soft shadow. Streaming: white with thin dark edge. Classic Yellow: DVD yellow with black edge. Boxed: dark box per line. Big Reels: heavy caps, a few words at a time, current word highlighted (vertical friendly).",
     "grpStyle", 1, 0, 0, 0, 0, 0, OPTS(tq_sub_style_names), {0, 0, 0}, nullptr},
    {"font", "Font",
     "Main font. Style Font = the style's choice. Missing letters fall back to the bundled fonts (all have Latin + Cyrillic).",
     "grpStyle", 1, 0, 0, 0, 0, 0, OPTS(tq_font_menu), {0, 0, 0}, nullptr},
    {"font2", "Secondary Font",
     "Font of the small lines (top / bottom line, roles).",
     "grpStyle", 1, 0, 0, 0, 0, 0, OPTS(tq_font_menu), {0, 0, 0}, nullptr},
    {"fontFile", "Custom Font File",
     "Path to a .ttf / .otf / .ttc (first face). Used where Font or Secondary Font = Custom Font File.",
     "grpStyle", 4, 0, 0, 0, 0, 0, nullptr, 0, {0, 0, 0}, ""},
    {"caseMode", "Letter Case",
     nullptr,
     "grpStyle", 1, 0, 0, 0, 0, 0, OPTS(kCaseOpts), {0, 0, 0}, nullptr},
    {"animIn", "Animation In",
     "Title Card / Lower Third: Style Default = the design's own motion, Fade = design shown settled with a fade, Cut = settled at once (other choices keep the design motion). Credits / Subtitles: the chosen animation.",
     "grpAnim", 1, 0, 0, 0, 0, 0, OPTS(kAnimOpts), {0, 0, 0}, nullptr},
    {"animOut", "Animation Out",
     "Reverse of In = the design's own exit.",
     "grpAnim", 1, 0, 0, 0, 0, 0, OPTS(kOutAnimOpts), {0, 0, 0}, nullptr},
    {"start", "Start (s)",
     "Seconds from the start of the clip (see TIMING) when the text begins to appear.",
     "grpAnim", 0, 0.3, 0, 36000, 0, 30, nullptr, 0, {0, 0, 0}, nullptr},
    {"inTime", "In (s)",
     nullptr,
     "grpAnim", 0, 1.2, 0, 60, 0, 5, nullptr, 0, {0, 0, 0}, nullptr},
    {"hold", "Hold (s)",
     nullptr,
     "grpAnim", 0, 3, 0, 36000, 0, 20, nullptr, 0, {0, 0, 0}, nullptr},
    {"outTime", "Out (s)",
     nullptr,
     "grpAnim", 0, 1, 0, 60, 0, 5, nullptr, 0, {0, 0, 0}, nullptr},
    {"stagger", "Stagger (s)",
     "Delay between the lines of a title card / name and role of a lower third.",
     "grpAnim", 0, 0.45, 0, 10, 0, 2, nullptr, 0, {0, 0, 0}, nullptr},
    {"cardGap", "Gap Between Cards (s)",
     "Credits One by One: empty time between cards.",
     "grpAnim", 0, 0.3, 0, 30, 0, 3, nullptr, 0, {0, 0, 0}, nullptr},
    {"energy", "Motion Energy",
     "Title Card / Lower Third: scales overshoot, travel and letter spacing moves (0 = calm, 1 = design, 2 = wild).",
     "grpAnim", 0, 1, 0, 3, 0, 2, nullptr, 0, {0, 0, 0}, nullptr},
    {"motionBlur", "Motion Blur",
     "Real motion blur on fast moves (1 = 180 degree shutter, 0 = off). Only moving elements are sampled.",
     "grpAnim", 0, 1, 0, 2, 0, 2, nullptr, 0, {0, 0, 0}, nullptr},
    {"push", "Slow Push",
     "Slow scale-up over the text's life (0 = static).",
     "grpAnim", 0, 0.4, 0, 5, 0, 2, nullptr, 0, {0, 0, 0}, nullptr},
    {"crawlSpeed", "Crawl Speed (% height / s)",
     "End Crawl speed.",
     "grpAnim", 0, 7, 0.1, 200, 1, 30, nullptr, 0, {0, 0, 0}, nullptr},
    {"crawlFade", "Crawl Edge Fade (%)",
     "Soft fade at the top and bottom frame edges.",
     "grpAnim", 0, 8, 0, 50, 0, 25, nullptr, 0, {0, 0, 0}, nullptr},
    {"posX", "Position X (%)",
     "Offset from the style's place, % of frame width.",
     "grpLayout", 0, 0, -100, 100, -50, 50, nullptr, 0, {0, 0, 0}, nullptr},
    {"posY", "Position Y (%)",
     "Offset up (+) / down (-), % of frame height.",
     "grpLayout", 0, 0, -100, 100, -50, 50, nullptr, 0, {0, 0, 0}, nullptr},
    {"safe", "Safe Margin (%)",
     "Title safe margin on every side (5 = 90% title safe).",
     "grpLayout", 0, 5, 0, 40, 0, 20, nullptr, 0, {0, 0, 0}, nullptr},
    {"size", "Size",
     "Main text size (1 = style size). Sizes follow the shorter frame side, so vertical 9:16 works the same.",
     "grpLayout", 0, 1, 0.05, 10, 0.2, 3, nullptr, 0, {0, 0, 0}, nullptr},
    {"size2", "Small Line Size",
     "Top / bottom lines and roles (1 = style size).",
     "grpLayout", 0, 1, 0.05, 10, 0.2, 3, nullptr, 0, {0, 0, 0}, nullptr},
    {"tracking", "Letter Spacing (em)",
     "Added to the style's letter spacing.",
     "grpLayout", 0, 0, -0.3, 2, -0.1, 0.6, nullptr, 0, {0, 0, 0}, nullptr},
    {"lineSpacing", "Line Spacing",
     nullptr,
     "grpLayout", 0, 1, 0.3, 4, 0.6, 2, nullptr, 0, {0, 0, 0}, nullptr},
    {"wrap", "Wrap Width (%)",
     "Maximum line width, % of the safe width. Longer lines wrap at spaces.",
     "grpLayout", 0, 100, 5, 100, 20, 100, nullptr, 0, {0, 0, 0}, nullptr},
    {"align", "Alignment",
     nullptr,
     "grpLayout", 1, 0, 0, 0, 0, 0, OPTS(kAlignOpts), {0, 0, 0}, nullptr},
    {"finish", "Finish",
     "Style: colours, edge, shadow, box and glow come from the style. Custom: the sliders below (switching to Custom copies the current style into them).",
     "grpFinish", 1, 0, 0, 0, 0, 0, OPTS(kFinOpts), {0, 0, 0}, nullptr},
    {"textColour", "Text Colour",
     nullptr,
     "grpFinish", 5, 0, 0, 0, 0, 0, nullptr, 0, {0.97, 0.95, 0.9}, nullptr},
    {"accentColour", "Accent Colour",
     "Small lines, roles, rules, highlighted word.",
     "grpFinish", 5, 0, 0, 0, 0, 0, nullptr, 0, {0.78, 0.76, 0.72}, nullptr},
    {"outline", "Edge Width (% of size)",
     nullptr,
     "grpFinish", 0, 0, 0, 40, 0, 20, nullptr, 0, {0, 0, 0}, nullptr},
    {"outlineColour", "Edge Colour",
     nullptr,
     "grpFinish", 5, 0, 0, 0, 0, 0, nullptr, 0, {0, 0, 0}, nullptr},
    {"shadow", "Shadow",
     "Shadow opacity.",
     "grpFinish", 0, 0.45, 0, 1, 0, 1, nullptr, 0, {0, 0, 0}, nullptr},
    {"shadowSoft", "Shadow Softness (% of size)",
     nullptr,
     "grpFinish", 0, 18, 0, 200, 0, 60, nullptr, 0, {0, 0, 0}, nullptr},
    {"shadowDist", "Shadow Distance (% of size)",
     nullptr,
     "grpFinish", 0, 4, 0, 100, 0, 20, nullptr, 0, {0, 0, 0}, nullptr},
    {"shadowAngle", "Shadow Angle",
     "270 = straight down.",
     "grpFinish", 0, 270, 0, 360, 0, 360, nullptr, 0, {0, 0, 0}, nullptr},
    {"shadowColour", "Shadow Colour",
     nullptr,
     "grpFinish", 5, 0, 0, 0, 0, 0, nullptr, 0, {0, 0, 0}, nullptr},
    {"box", "Box",
     nullptr,
     "grpFinish", 1, 0, 0, 0, 0, 0, OPTS(kBoxOpts), {0, 0, 0}, nullptr},
    {"boxOpacity", "Box Opacity",
     nullptr,
     "grpFinish", 0, 0.7, 0, 1, 0, 1, nullptr, 0, {0, 0, 0}, nullptr},
    {"boxColour", "Box Colour",
     nullptr,
     "grpFinish", 5, 0, 0, 0, 0, 0, nullptr, 0, {0, 0, 0}, nullptr},
    {"boxPad", "Box Padding (% of size)",
     nullptr,
     "grpFinish", 0, 28, 0, 200, 0, 80, nullptr, 0, {0, 0, 0}, nullptr},
    {"boxRound", "Box Roundness",
     nullptr,
     "grpFinish", 0, 0.15, 0, 1, 0, 1, nullptr, 0, {0, 0, 0}, nullptr},
    {"glow", "Glow",
     nullptr,
     "grpFinish", 0, 0, 0, 5, 0, 2, nullptr, 0, {0, 0, 0}, nullptr},
    {"glowRadius", "Glow Radius (% of size)",
     nullptr,
     "grpFinish", 0, 30, 0, 300, 0, 100, nullptr, 0, {0, 0, 0}, nullptr},
    {"opacity", "Opacity",
     nullptr,
     "grpFinish", 0, 1, 0, 1, 0, 1, nullptr, 0, {0, 0, 0}, nullptr},
    {"backdrop", "Backdrop",
     "Title Card / Lower Third designs: a very soft dark plate behind the composition so it reads on bright footage. 0 = off, 1 = design, up to 3.",
     "grpFinish", 0, 1, 0, 3, 0, 2, nullptr, 0, {0, 0, 0}, nullptr},
    {"material", "Material",
     "Title Card / Lower Third designs: amount of the design's materials (warm halation, light sweep, chromatic edge, gradient, grain). 0 = flat, 1 = design, 2 = rich.",
     "grpFinish", 0, 1, 0, 2, 0, 2, nullptr, 0, {0, 0, 0}, nullptr},
    {"softness", "Softness Match",
     "Slight optical softness so the text sits in the footage (applies in every Finish mode).",
     "grpFinish", 0, 0, 0, 10, 0, 3, nullptr, 0, {0, 0, 0}, nullptr},
    {"grain", "Grain Match",
     "Film grain on the letters, changes every frame.",
     "grpFinish", 0, 0, 0, 5, 0, 2, nullptr, 0, {0, 0, 0}, nullptr},
    {"grainSize", "Grain Size",
     nullptr,
     "grpFinish", 0, 1, 0.2, 10, 0.5, 4, nullptr, 0, {0, 0, 0}, nullptr},
    {"output", "Output",
     "Over Source, or the text alone with alpha (premultiplied or straight), or a white-on-black matte.",
     "grpFinish", 1, 0, 0, 0, 0, 0, OPTS(kOutOpts), {0, 0, 0}, nullptr},
    {"srtOffset", "Subtitle Offset (s)",
     "Positive = subtitles later.",
     "grpSubs", 0, 0, -36000, 36000, -10, 10, nullptr, 0, {0, 0, 0}, nullptr},
    {"wordsPerLine", "Words at a Time",
     "Auto Wrap = whole cue, wrapped and balanced. 1-6 words = show the cue in timed chunks (Reels style).",
     "grpSubs", 1, 0, 0, 0, 0, 0, OPTS(kWplOpts), {0, 0, 0}, nullptr},
    {"wordHighlight", "Word Highlight",
     "Colour the word being spoken (timed by word length inside the cue) with the Accent Colour.",
     "grpSubs", 1, 0, 0, 0, 0, 0, OPTS(kHlOpts), {0, 0, 0}, nullptr},
    {"cueFade", "Cue Fade (s)",
     nullptr,
     "grpSubs", 0, 0.06, 0, 2, 0, 0.5, nullptr, 0, {0, 0, 0}, nullptr},
    {"timeRef", "Time Reference",
     "Clip Start: 0 s = first frame of the clip / adjustment clip the effect is on. Host Frame Number: the raw frame number the host sends.",
     "grpSetup", 1, 0, 0, 0, 0, 0, OPTS(kTimeOpts), {0, 0, 0}, nullptr},
    {"frameOffset", "Time Offset (frames)",
     "Added to the clip time (e.g. to line up subtitles that start at timeline time code).",
     "grpSetup", 0, 0, -10000000, 10000000, -1000, 1000, nullptr, 0, {0, 0, 0}, nullptr},
    {"fpsOverride", "Frame Rate Override",
     "0 = use the clip frame rate from the host.",
     "grpSetup", 0, 0, 0, 240, 0, 120, nullptr, 0, {0, 0, 0}, nullptr},
    {"processing", "Processing",
     "Auto: on a Mac, when Resolve renders with Metal, the text is composited over the picture on the GPU (Resolve's own queue, no extra copies); the text itself is drawn on the CPU. CPU only: the 1.0 renderer everywhere. Each render is logged to ~/Library/Logs/NARV Titles.log (path + ms).",
     "grpSetup", 1, 0, 0, 0, 0, 0, OPTS(kProcOpts), {0, 0, 0}, nullptr},
    {"hud", "Timing HUD",
     "Shows frame, origin, fps, clip time and the current cue in the corner (to check sync).",
     "grpSetup", 2, 0, 0, 0, 0, 0, nullptr, 0, {0, 0, 0}, nullptr},
};
// clang-format on

const NfxParamTable kTable = {kParams, (int)(sizeof kParams / sizeof kParams[0]), kTypes,
                              (int)(sizeof kTypes / sizeof kTypes[0]), kGroups,
                              (int)(sizeof kGroups / sizeof kGroups[0])};

// The 13 texts one render reads, in this order.
enum {
    // These numbers index both TitleStrings::s and kStrNames. A new text needs an entry here, its
    // parameter name at the same position in kStrNames, and an assignment in read_params.
    S_TOP, S_TITLE, S_BOTTOM, S_CREDITS, S_CREDITS_FILE, S_LOWER_NAME, S_LOWER_ROLE,
    // S_COUNT has to stay last, as it sizes both arrays and ends the reading loop.
    S_SRT_FILE, S_SRT_TEXT, S_FONT_FILE, S_META_A, S_META_B, S_META_C, S_COUNT
};
// Owns the heap copies of one render's texts. TitleSettings only borrows pointers into it, so it
// has to outlive the settings and be released with free_strs.
struct TitleStrings {
    char *s[S_COUNT];
};
// Parameter ids in enum order. With one out of place, a text would silently land in the wrong
// field, as both sides are plain strings.
const char *const kStrNames[S_COUNT] = {"topLine",   "title",     "bottomLine", "credits",
                                        "creditsFile", "lowerName", "lowerRole",  "srtFile",
                                        "srtText",   "fontFile",  "metaA",      "metaB",
                                        "metaC"};

// A null text is copied as an empty one, so a null result can only mean that the allocation
// failed. The caller owns the copy.
char *dup_text(const char *t)
{
    if (!t)
        t = "";
    size_t n = strlen(t);
    char *d = (char *)malloc(n + 1);
    if (d)
        memcpy(d, t, n + 1);
    return d;
}

void free_strs(TitleStrings *ts)
{
    // Loops by reference so that each slot is nulled as well as freed, which makes a second call
    // on the same struct do nothing.
    for (char *&s : ts->s) {
        free(s);
        s = nullptr;
    }
}

// The plain fields read by name, in the record's order.
const NfxField<TitleSettings> kFields[] = {
    NFX_FI(TitleSettings, titleStyle), NFX_FI(TitleSettings, lowerStyle),
    NFX_FI(TitleSettings, subStyle),   NFX_FI(TitleSettings, crawlLayout),
    NFX_FI(TitleSettings, design),     NFX_FD(TitleSettings, energy),
    NFX_FD(TitleSettings, motionBlur), NFX_FI(TitleSettings, font),
    NFX_FI(TitleSettings, font2),      NFX_FI(TitleSettings, caseMode),
    NFX_FI(TitleSettings, align),      NFX_FI(TitleSettings, animIn),
    NFX_FI(TitleSettings, animOut),    NFX_FD(TitleSettings, start),
    NFX_FD(TitleSettings, inTime),     NFX_FD(TitleSettings, hold),
    NFX_FD(TitleSettings, outTime),    NFX_FD(TitleSettings, stagger),
    NFX_FD(TitleSettings, cardGap),    NFX_FD(TitleSettings, push),
    NFX_FD(TitleSettings, crawlSpeed), NFX_FD(TitleSettings, crawlFade),
    NFX_FD(TitleSettings, posX),       NFX_FD(TitleSettings, posY),
    NFX_FD(TitleSettings, safe),       NFX_FD(TitleSettings, size),
    NFX_FD(TitleSettings, size2),      NFX_FD(TitleSettings, tracking),
    NFX_FD(TitleSettings, lineSpacing), NFX_FD(TitleSettings, wrap),
    NFX_FI(TitleSettings, finish),     NFX_FD(TitleSettings, opacity),
    NFX_FD(TitleSettings, softness),   NFX_FD(TitleSettings, grain),
    NFX_FD(TitleSettings, grainSize),  NFX_FI(TitleSettings, output),
    NFX_FD(TitleSettings, srtOffset),  NFX_FI(TitleSettings, wordsPerLine),
    NFX_FI(TitleSettings, wordHighlight), NFX_FD(TitleSettings, cueFade),
    NFX_FI(TitleSettings, hud),        NFX_FD(TitleSettings, backdrop),
    NFX_FD(TitleSettings, material),   NFX_FD(TitleSettings, frameOffset),
    NFX_FI(TitleSettings, timeRef),
};

// A colour is taken as the host gives it (a host may allow values above 1).
void read_rgb(OfxParamSetHandle ps, const char *name, double time, float out[3])
{
    // Starts from the current colour, and out is written only after a successful read, so a failed
    // read leaves the colour that was there.
    double v[3] = {out[0], out[1], out[2]};
    // The limits are those of float: converting a double outside that range is undefined in C++,
    // while values above 1 but within it pass through unchanged.
    if (nfx_read_wide_rgb(ps, name, time, v))
        for (int c = 0; c < 3; ++c)
            out[c] = (float)(v[c] < -FLT_MAX ? -FLT_MAX : (v[c] > FLT_MAX ? FLT_MAX : v[c]));
}

void read_frac(OfxParamSetHandle ps, const char *name, double time, float *out, double scale)
{
    double v;
    if (nfx_read_d(ps, name, time, &v))
        *out = (float)(v * scale);
}

// Fills the custom finish from the sliders. Each scale of 0.01 has a matching factor of 100 in
// instance_changed; the two have to change together, or switching to Custom would alter the look.
void read_finish(OfxParamSetHandle ps, double time, StyleFinish *f)
{
    read_rgb(ps, "textColour", time, f->text);
    read_rgb(ps, "accentColour", time, f->accent);
    read_rgb(ps, "outlineColour", time, f->edge_col);
    read_rgb(ps, "shadowColour", time, f->shadow_col);
    read_rgb(ps, "boxColour", time, f->box_col);
    read_frac(ps, "outline", time, &f->edge, 0.01);
    read_frac(ps, "shadow", time, &f->shadow, 1);
    read_frac(ps, "shadowSoft", time, &f->shadow_soft, 0.01);
    read_frac(ps, "shadowDist", time, &f->shadow_dist, 0.01);
    read_frac(ps, "shadowAngle", time, &f->shadow_angle, 1);
    // Read through a local that starts at the present value, so f->box changes only when the host
    // delivers a number.
    int box = f->box;
    if (nfx_read_i(ps, "box", time, &box))
        f->box = box;
    read_frac(ps, "boxOpacity", time, &f->box_opacity, 1);
    read_frac(ps, "boxPad", time, &f->box_pad, 0.01);
    read_frac(ps, "boxRound", time, &f->box_round, 1);
    read_frac(ps, "glow", time, &f->glow, 1);
    read_frac(ps, "glowRadius", time, &f->glow_radius, 0.01);
}

}  // namespace

// Cleans a path that was typed, pasted or dropped in. It takes ownership of a malloc'd string and
// returns either the same block or a new one after freeing the old, so the caller has to store the
// result and forget the argument. With HOME set to /Users/me, a quoted "~/subs/a.srt" comes back
// as /Users/me/subs/a.srt without the quotes.
char *trim_path(char *text)
{
    if (!text)
        return text;
    char *p = text;
    while (*p == ' ' || *p == '"' || *p == '\'')
        ++p;
    // Tested after the leading spaces and quotes are gone, because the prefix may stand inside the
    // quotes. Seven characters are dropped, which leaves the slash that begins an absolute path.
    if (strncmp(p, "file://", 7) == 0)
        p += 7;
    size_t n = strlen(p);
    // The n > 0 test comes first, so a string of nothing but spaces and quotes ends as an empty
    // one without a read before its start.
    while (n > 0 && (p[n - 1] == '\n' || p[n - 1] == '\r' || p[n - 1] == ' ' ||
                     p[n - 1] == '"' || p[n - 1] == '\''))
        --n;
    // The source lies inside the same buffer, so the ranges can overlap and memcpy would not do.
    // The terminator is not part of the n bytes and is written next.
    memmove(text, p, n);
    text[n] = 0;
    // Only a tilde followed by a slash is expanded. Reading text[1] is fine even for a lone tilde,
    // since it is then the terminator.
    if (text[0] == '~' && text[1] == '/') {
        const char *home = getenv("HOME");
        // Without a usable HOME, or if the allocation below fails, the path is returned with its
        // tilde still in place.
        if (home && *home) {
            // rl counts from the slash, so the tilde is left out, and the + 1 in the size is for
            // the terminator that the second memcpy brings along.
            size_t hl = strlen(home), rl = strlen(text + 1);
            char *e = (char *)malloc(hl + rl + 1);
            if (e) {
                memcpy(e, home, hl);
                memcpy(e + hl, text + 1, rl + 1);
                free(text);
                return e;
            }
        }
    }
    return text;
}

namespace {

// Builds the full settings record for one time. The order matters: defaults first, then the host's
// values over them, so a parameter that cannot be read keeps a sensible value. The record points
// into ts, so the caller frees ts with free_strs only when it has finished with s.
void read_params(OfxImageEffectHandle effect, TitleSettings *s, TitleStrings *ts, double time)
{
    memset(ts, 0, sizeof *ts);
    OfxParamSetHandle ps = nfx_param_set(effect);
    tq_default_params(s);
    // Start and push get the same defaults as their rows in kParams, so a failed read gives the
    // value that the host's panel would show.
    s->start = 0.3;
    s->push = 0.4;
    // Mode is read on its own because it is not among kFields.
    nfx_read_i(ps, "mode", time, &s->mode);
    for (int i = 0; i < S_COUNT; ++i) {
        const char *v = nullptr;
        // The string that the host returns remains the host's, so a copy is taken at once, before
        // the next read. A failed read is stored as an empty text.
        ts->s[i] = dup_text(nfx_read_s(ps, kStrNames[i], time, &v) ? v : "");
        // Only the three file paths are cleaned. In the other texts, leading spaces and quotes may
        // be wanted.
        if (i == S_CREDITS_FILE || i == S_SRT_FILE || i == S_FONT_FILE)
            ts->s[i] = trim_path(ts->s[i]);
    }
    const char *empty = "";
    // If a copy failed, the settings get a static empty string in its place, so none of the text
    // pointers is null. That literal is never stored in ts, where free_strs would try to free it.
    auto str = [&](int i) { return ts->s[i] ? (const char *)ts->s[i] : empty; };
    s->topLine = str(S_TOP);
    s->title = str(S_TITLE);
    s->bottomLine = str(S_BOTTOM);
    s->credits = str(S_CREDITS);
    s->creditsFile = str(S_CREDITS_FILE);
    s->lowerName = str(S_LOWER_NAME);
    s->lowerRole = str(S_LOWER_ROLE);
    s->srtFile = str(S_SRT_FILE);
    s->srtText = str(S_SRT_TEXT);
    s->fontFile = str(S_FONT_FILE);
    s->metaA = str(S_META_A);
    s->metaB = str(S_META_B);
    s->metaC = str(S_META_C);
    nfx_read_fields(ps, time, s, kFields, (int)(sizeof kFields / sizeof kFields[0]),
                    NFX_MISSING_KEEP);
    // Read whatever the Finish menu says, so the slider values are in the record even while a
    // style's own finish is in use.
    read_finish(ps, time, &s->custom);

    // Frame rate: the override, else the Output clip's (or the effect's) rate,
    // else 24; the clip start is the first frame of the Output's range.
    double over = nfx_getd(ps, "fpsOverride", time, 0);
    // Zero is the "not known" value for both, and a clip without a range leaves the clip start at
    // frame 0.
    double rate = 0, range[2] = {0, 0};
    OfxImageClipHandle clip = nullptr;
    OfxPropertySetHandle cp = nullptr;
    if (gEffect->clipGetHandle(effect, kOfxImageEffectOutputClipName, &clip, &cp) == kOfxStatOK &&
        cp) {
        // After a failed call the output variable may hold anything, so it is set back to 0 for
        // the test below.
        if (gProp->propGetDouble(cp, kOfxImageEffectPropFrameRate, 0, &rate) != kOfxStatOK)
            rate = 0;
        if (gProp->propGetDoubleN(cp, kOfxImageEffectPropFrameRange, 2, range) != kOfxStatOK)
            range[0] = 0;
    }
    // Written as "not above zero" so that a NaN also leads to the fallback, which a test for rate
    // <= 0 would let through.
    if (!(rate > 0)) {
        OfxPropertySetHandle ep = nullptr;
        rate = 0;
        if (gEffect->getPropertySet(effect, &ep) == kOfxStatOK && ep &&
            gProp->propGetDouble(ep, kOfxImageEffectPropFrameRate, 0, &rate) != kOfxStatOK)
            rate = 0;
    }
    // An override of 0 means off. With override 0 and a clip rate of 25 the result is 25, with
    // both unknown it is 24; either way the value is above zero and can be divided by.
    s->fps = over > 0 ? over : rate > 0 ? rate : 24.0;
    s->time = time;
    // Kept as a frame number on the host's time line, like s->time, not in seconds.
    s->clipStart = range[0];
}

// The bundle's fonts folder: two folders up from this library, then
// "Resources/fonts".
void font_folder(char *out, size_t cap)
{
    // An empty string is the answer for "not found", and it is set first so that the early return
    // needs no further work.
    out[0] = 0;
    Dl_info info;
    // dladdr looks up the library that contains this function's own address, so the path is found
    // wherever the bundle is installed and whatever the host's working directory is.
    if (!dladdr((void *)&font_folder, &info) || !info.dli_fname)
        return;
    snprintf(out, cap, "%s", info.dli_fname);
    for (int k = 0; k < 2; ++k) {
        // Each pass cuts off the last path part. From Titles.ofx.bundle/Contents/MacOS/Titles.ofx
        // the first pass leaves the MacOS folder and the second leaves Contents. With too few
        // parts the result is empty, not a half-cut path.
        char *slash = strrchr(out, '/');
        if (!slash) {
            out[0] = 0;
            return;
        }
        *slash = 0;
    }
    size_t n = strlen(out);
    // Appends at the end of what is left, with the remaining room as the limit, so a long path is
    // cut short and does not run over the buffer.
    snprintf(out + n, cap - n, "%s", "/Resources/fonts");
}

// The source and the output, both in RGBA or RGB. The clip count in kDesc is written out as a
// number and has to follow any change here.
const NfxClip kClips[] = {
    {kOfxImageEffectSimpleSourceClipName, nullptr, NFX_COMP_RGBA | NFX_COMP_RGB, 0},
    {kOfxImageEffectOutputClipName, nullptr, NFX_COMP_RGBA | NFX_COMP_RGB, NFX_CLIP_OUTPUT},
};

// Only float pixels are announced, and render depends on it: the CPU path casts the image data
// straight to float pointers.
const NfxEffectDesc kDesc = {
    "NARV Titles", "NARV Orvanta", kDescription,
    NFX_CTX_FILTER | NFX_CTX_GENERAL, NFX_DEPTH_FLOAT,  // contexts, pixel depths
    0, 1, 0, 0, 0,       // tiles, multi-resolution, temporal, single, host threading
    nullptr, nr_mtl_available, nullptr,  // thread safety (full), Metal, overlay
    kClips, 2,
};

// The toolkit is loaded first, and its failure ends the load before any font work. The fonts
// folder may come back empty, and it is passed on in that case too.
OfxStatus on_load(OfxImageEffectHandle, OfxPropertySetHandle, OfxPropertySetHandle)
{
    OfxStatus st = nfx_load(0, &kDesc, &kTable);
    if (st != kOfxStatOK)
        return st;
    char dir[1024];
    font_folder(dir, sizeof dir);
    tq_fonts_init(dir);  // missing fonts never fail the load
    return kOfxStatOK;
}

// Describe: without the effect's property set, an unknown error.
OfxStatus on_describe(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                      OfxPropertySetHandle outArgs)
{
    OfxPropertySetHandle props = nullptr;
    // The property set is not used further here; it is fetched only to find out whether the effect
    // can be described at all.
    if (gEffect->getPropertySet(effect, &props) != kOfxStatOK || !props)
        return kOfxStatErrUnknown;
    return nfx_describe_action(effect, inArgs, outArgs);
}

OfxStatus get_roi(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                  OfxPropertySetHandle outArgs)
{
    // Text may fall anywhere in the frame, and the CPU path uses the source only where it covers
    // the whole output, so the request is left to the toolkit's whole-frame answer.
    return nfx_roi_whole(effect, inArgs, outArgs, nullptr, 0, false);
}

// Lets the host skip rendering when there is nothing to draw at this time. It goes through the
// same read_params as render, so both judge the same values, at the cost of copying all texts once
// more.
OfxStatus is_identity(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                      OfxPropertySetHandle outArgs)
{
    double time = 0;
    gProp->propGetDouble(inArgs, kOfxPropTime, 0, &time);
    TitleSettings s;
    TitleStrings ts;
    read_params(effect, &s, &ts, time);
    // The answer is taken before free_strs, because the settings still point into those strings.
    int empty = tq_is_empty(&s);
    free_strs(&ts);
    if (!empty)
        return kOfxStatReplyDefault;
    // Naming the source clip tells the host to pass its image through unchanged in place of a call
    // to render.
    gProp->propSetString(outArgs, kOfxPropName, 0, kOfxImageEffectSimpleSourceClipName);
    return kOfxStatOK;
}

// Switching "finish" to Custom by hand copies the current style's finish
// into the 16 finish parameters, in one undo step.
OfxStatus instance_changed(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                           OfxPropertySetHandle)
{
    NfxChange c;
    nfx_change_args(inArgs, &c);
    // Changes that do not come from the user, such as a project being loaded or the writes further
    // down, have to be ignored, or they would overwrite sliders that were set by hand.
    if (!c.name || strcmp(c.name, "finish") != 0 || !nfx_user_edit(c))
        return kOfxStatReplyDefault;
    OfxParamSetHandle ps = nfx_param_set(effect);
    int fin = 0;
    // Going back to Style leaves the sliders as they are, so the custom values are still stored.
    // The edit counts as handled, hence OK and not the default reply.
    if (!nfx_read_i(ps, "finish", c.time, &fin) || fin != 1)
        return kOfxStatOK;
    TitleSettings s;
    // The lookup runs on a fresh record with just the mode and the style choices filled in. No
    // texts are read, so there is nothing to free here.
    tq_default_params(&s);
    s.mode = nfx_geti(ps, "mode", c.time, 0);
    s.design = nfx_geti(ps, "design", c.time, 0);
    s.titleStyle = nfx_geti(ps, "titleStyle", c.time, 0);
    s.lowerStyle = nfx_geti(ps, "lowerStyle", c.time, 0);
    s.subStyle = nfx_geti(ps, "subStyle", c.time, 0);
    StyleFinish f;
    // f holds fractions of the text size while the sliders show percentages, so the lengths below
    // are multiplied by 100: a shadow softness of 0.18 is written as 18.
    tq_style_finish(s.mode, &s, &f);
    bool open = nfx_edit_begin(ps, "NARV Titles: copy style finish");
    nfx_write_rgb(ps, "textColour", f.text[0], f.text[1], f.text[2]);
    nfx_write_rgb(ps, "accentColour", f.accent[0], f.accent[1], f.accent[2]);
    nfx_write_d(ps, "outline", f.edge * 100.0);
    nfx_write_rgb(ps, "outlineColour", f.edge_col[0], f.edge_col[1], f.edge_col[2]);
    nfx_write_d(ps, "shadow", f.shadow);
    nfx_write_d(ps, "shadowSoft", f.shadow_soft * 100.0);
    nfx_write_d(ps, "shadowDist", f.shadow_dist * 100.0);
    nfx_write_d(ps, "shadowAngle", f.shadow_angle);
    nfx_write_rgb(ps, "shadowColour", f.shadow_col[0], f.shadow_col[1], f.shadow_col[2]);
    nfx_write_i(ps, "box", f.box);
    nfx_write_d(ps, "boxOpacity", f.box_opacity);
    nfx_write_rgb(ps, "boxColour", f.box_col[0], f.box_col[1], f.box_col[2]);
    nfx_write_d(ps, "boxPad", f.box_pad * 100.0);
    nfx_write_d(ps, "boxRound", f.box_round);
    nfx_write_d(ps, "glow", f.glow);
    nfx_write_d(ps, "glowRadius", f.glow_radius * 100.0);
    // Closes the undo step only if it was really opened; the values are written in both cases.
    if (open)
        nfx_edit_end(ps);
    return kOfxStatOK;
}

// Renders one frame. Once the output image has been fetched there is no early return: errors are
// kept in st, so that the images are released and the render is logged on every path.
OfxStatus render(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs, OfxPropertySetHandle)
{
    const double t0 = nr_now_ms();
    double time = 0;
    gProp->propGetDouble(inArgs, kOfxPropTime, 0, &time);
    OfxImageClipHandle srcClip = nullptr, outClip = nullptr;
    if (gEffect->clipGetHandle(effect, kOfxImageEffectSimpleSourceClipName, &srcClip, nullptr) !=
            kOfxStatOK ||
        !srcClip ||
        gEffect->clipGetHandle(effect, kOfxImageEffectOutputClipName, &outClip, nullptr) !=
            kOfxStatOK ||
        !outClip)
        return kOfxStatFailed;
    OfxPropertySetHandle outImg = nullptr, srcImg = nullptr;
    // Without an output image there is nothing to release, so returning directly is correct here
    // and no longer correct further down.
    if (gEffect->clipGetImage(outClip, time, nullptr, &outImg) != kOfxStatOK || !outImg)
        return kOfxStatFailed;
    // A missing source is not an error. The text is then rendered without a picture behind it.
    if (gEffect->clipGetImage(srcClip, time, nullptr, &srcImg) != kOfxStatOK)
        srcImg = nullptr;

    char note[300];
    note[0] = 0;
    OfxStatus st = kOfxStatOK;
    const char *path = "cpu";
    int W = 0, H = 0;
    NfxImage ov, sv;
    // Nonzero means that the image cannot be used in this form. The rest is skipped, but the
    // output image is still released below.
    if (nfx_image_view(outImg, &ov, 0) != 0) {
        st = kOfxStatErrUnsupported;
    } else {
        // sv is filled only when this is true, so every later use of it has to be guarded by
        // haveSrc.
        bool haveSrc = srcImg && nfx_image_view(srcImg, &sv, 0) == 0;
        TitleSettings s;
        TitleStrings ts;
        read_params(effect, &s, &ts, time);
        OfxParamSetHandle ps = nfx_param_set(effect);
        const bool cpuOnly = nfx_geti(ps, "processing", time, 0) == 1;
        W = ov.w;
        H = ov.h;
        void *queue = nullptr;
        if (nfx_metal(inArgs, &queue)) {
            // The Metal path passes no offset between the two images, so their bounds have to be
            // identical. The CPU path is more lenient and accepts a larger source.
            if ((haveSrc && !nfx_same_bounds(ov, sv)) || !queue || ov.stride < 1 ||
                (haveSrc && sv.stride < 1)) {
                st = kOfxStatErrUnsupported;
                path = "metal-unsupported";
            } else {
                // Describes the image from its last row upwards, because OpenFX rows run from the
                // bottom while the text is placed from the top. Offsets count floats: at 1920 by
                // 1080 with a stride of 7680, the start is 1079 * 7680 = 8286720 and the step is
                // -7680.
                TqGpuImage oi = {ov.data, (long)(H - 1) * ov.stride, -(long)ov.stride, ov.comps};
                TqGpuImage si = {nullptr, 0, 0, 0};
                if (haveSrc)
                    si = {sv.data, (long)(H - 1) * sv.stride, -(long)sv.stride, sv.comps};
                // Even with CPU only chosen, the call goes to the host's queue, since the host
                // handed over Metal images in this branch; the choice travels along as a flag.
                int r = tq_metal_render_host(queue, &s, haveSrc ? &si : nullptr, W, H, &oi,
                                             cpuOnly ? 1 : 0, note, (int)sizeof note);
                // Turns the result code into the label for the log and also sets st, so a failure
                // here reaches the host through the common return.
                path = nfx_host_queue_path(r, cpuOnly, &st);
            }
        } else {
            TitleImage out = {(float *)ov.data, W, H, ov.stride, ov.comps};
            TitleImage src = {nullptr, 0, 0, 0, 0};
            // The source has to cover the output on all four sides, or rows and columns outside it
            // would be read. If it does not, the frame is rendered as if there were no source.
            bool useSrc = haveSrc && sv.x1 <= ov.x1 && sv.y1 <= ov.y1 && sv.x2 >= ov.x2 &&
                          sv.y2 >= ov.y2;
            if (useSrc) {
                // Moves to the source pixel under the output's first one. With the output at (10,
                // 20), the source at (0, 0), a stride of 7680 and 4 components, that is 20 * 7680
                // + 10 * 4 = 153640 floats.
                src.px = (float *)sv.data + (long)(ov.y1 - sv.y1) * sv.stride +
                         (long)(ov.x1 - sv.x1) * sv.comps;
                // Width and height are the output's, not the source's, because the pointer now
                // marks a window of exactly that size. The stride stays the source's own, so that
                // each step still lands on the next row.
                src.w = W;
                src.h = H;
                src.stride = sv.stride;
                src.comps = sv.comps;
            }
            path = cpuOnly ? "cpu (CPU only)" : "cpu";
            if (tq_render(&s, useSrc ? &src : nullptr, &out) != 0)
                st = kOfxStatFailed;
        }
        // Only now, after either renderer has returned, are the texts that s points to no longer
        // needed.
        free_strs(&ts);
    }
    if (srcImg)
        gEffect->clipReleaseImage(srcImg);
    gEffect->clipReleaseImage(outImg);
    double gpu = nr_mtl_gpu_ms();
    // A note left by the renderer says more than the general text, so it goes first; a good render
    // without a note logs an empty one.
    const char *n = note[0] ? note : (st != kOfxStatOK ? "render failed" : "");
    nr_diag_render(kProduct, kVersion, path, W, H, n, nr_now_ms() - t0, gpu);
    return st;
}

// The work planes kept between renders go with the plug-in.
OfxStatus on_unload(OfxImageEffectHandle, OfxPropertySetHandle, OfxPropertySetHandle)
{
    // Belongs in unload, not at the end of a render, because the next frame reuses these planes.
    tq_planes_release();
    return kOfxStatOK;
}

// Describe-in-context and the instance actions come from the toolkit.
const NfxAction kActions[] = {
    {kOfxActionLoad, on_load},
    {kOfxActionUnload, on_unload},
    {kOfxActionDescribe, on_describe},
    {kOfxImageEffectActionRender, render},
    {kOfxImageEffectActionGetRegionsOfInterest, get_roi},
    {kOfxImageEffectActionIsIdentity, is_identity},
    {kOfxActionInstanceChanged, instance_changed},
};

}  // namespace

// Hosts recognise a plug-in in saved projects by this identifier, so changing the string would cut
// existing projects off from the effect.
NARV_OFX_PLUGIN(kPlugin, "com.narv.Titles", 1, 2, kActions)
