// Recording look: settings record, format presets, frame hold, raster plan
// and resampling tables.
#include "rt_core.h"

#include <limits.h>
#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "nr_pool.h"
#include "nr_prelude.h" // nr_hmix, the runtime's integer hash
#include "nr_sat.h"
#include "rt_frame.h"   // burn_overlays
#include "rt_hooks.h"

// ---------------------------------------------------------------- settings

const RTField kFields[RT_NFIELDS] = {
    {"mix", offsetof(RTParams, mix)},
    {"lines", offsetof(RTParams, lines)},
    {"lumaDetail", offsetof(RTParams, lumaDetail)},
    {"chromaDetail", offsetof(RTParams, chromaDetail)},
    {"subsampling", offsetof(RTParams, subsampling)},
    {"upscaleSharp", offsetof(RTParams, upscaleSharp)},
    {"chromaShiftX", offsetof(RTParams, chromaShiftX)},
    {"chromaShiftY", offsetof(RTParams, chromaShiftY)},
    {"bleed", offsetof(RTParams, bleed)},
    {"lumaNoise", offsetof(RTParams, lumaNoise)},
    {"chromaNoise", offsetof(RTParams, chromaNoise)},
    {"sharpen", offsetof(RTParams, sharpen)},
    {"ringing", offsetof(RTParams, ringing)},
    {"tracking", offsetof(RTParams, tracking)},
    {"jitter", offsetof(RTParams, jitter)},
    {"headSwitch", offsetof(RTParams, headSwitch)},
    {"dropouts", offsetof(RTParams, dropouts)},
    {"wrinkle", offsetof(RTParams, wrinkle)},
    {"generations", offsetof(RTParams, generations)},
    {"blackLevel", offsetof(RTParams, blackLevel)},
    {"whiteClip", offsetof(RTParams, whiteClip)},
    {"contrast", offsetof(RTParams, contrast)},
    {"saturation", offsetof(RTParams, saturation)},
    {"tint", offsetof(RTParams, tint)},
    {"warmth", offsetof(RTParams, warmth)},
    {"compression", offsetof(RTParams, compression)},
    {"motionBlocking", offsetof(RTParams, motionBlocking)},
    {"blockSmear", offsetof(RTParams, blockSmear)},
    {"sensorNoise", offsetof(RTParams, sensorNoise)},
    {"highlights", offsetof(RTParams, highlights)},
    {"fringe", offsetof(RTParams, fringe)},
    {"vignette", offsetof(RTParams, vignette)},
    {"targetFps", offsetof(RTParams, targetFps)},
    {"fieldMode", offsetof(RTParams, fieldMode)},
    {"fieldOrder", offsetof(RTParams, fieldOrder)},
    {"aspect", offsetof(RTParams, aspect)},
    {"seed", offsetof(RTParams, seed)},
    {"animate", offsetof(RTParams, animate)},
    {"stampOn", offsetof(RTParams, stampOn)},
    {"clock", offsetof(RTParams, clock)},
    {"stampPos", offsetof(RTParams, stampPos)},
    {"stampSize", offsetof(RTParams, stampSize)},
    {"stampX", offsetof(RTParams, stampX)},
    {"stampY", offsetof(RTParams, stampY)},
    {"stampColour", offsetof(RTParams, stampColour)},
    {"burnIn", offsetof(RTParams, burnIn)},
    {"shadow", offsetof(RTParams, shadow)},
    {"osdRec", offsetof(RTParams, osdRec)},
    {"osdBlink", offsetof(RTParams, osdBlink)},
    {"osdBattery", offsetof(RTParams, osdBattery)},
    {"osdCounter", offsetof(RTParams, osdCounter)},
    {"aspFit", offsetof(RTParams, aspFit)},
    {"aspBars", offsetof(RTParams, aspBars)},
    {"aspOffY", offsetof(RTParams, aspOffY)},
    {"aspSoft", offsetof(RTParams, aspSoft)},
    {"aspWeave", offsetof(RTParams, aspWeave)},
    {"fbType", offsetof(RTParams, fbType)},
    {"fbAmount", offsetof(RTParams, fbAmount)},
    {"fbOrigin", offsetof(RTParams, fbOrigin)},
    {"fbSpeed", offsetof(RTParams, fbSpeed)},
    {"fbDensity", offsetof(RTParams, fbDensity)},
    {"fbPalette", offsetof(RTParams, fbPalette)},
    {"fbSeed", offsetof(RTParams, fbSeed)},
    {"fbFreq", offsetof(RTParams, fbFreq)},
    {"fbLen", offsetof(RTParams, fbLen)},
    {"fbStrip", offsetof(RTParams, fbStrip)},
    {"fbStartEnd", offsetof(RTParams, fbStartEnd)},
    {"clipSec", offsetof(RTParams, clipSec)},
    {"clipDur", offsetof(RTParams, clipDur)},
};

// The position of a key here is its column in every row of kPV, and rt_defaults and
// rt_preset_value rely on that match. A key inserted or moved without the same change in all ten
// rows gives each later setting its neighbour's number, with no error raised.
const char *const rt_preset_keys[RT_NPRESET_KEYS] = {
    "lines", "lumaDetail", "chromaDetail", "subsampling", "upscaleSharp", "chromaShiftX",
    "chromaShiftY", "bleed", "lumaNoise", "chromaNoise", "sharpen", "ringing",
    "tracking", "jitter", "headSwitch", "dropouts", "wrinkle", "generations",
    "blackLevel", "whiteClip", "contrast", "saturation", "tint", "warmth",
    "compression", "motionBlocking", "blockSmear", "sensorNoise", "highlights", "fringe",
    "vignette", "targetFps", "fieldMode", "aspect",
};
const int rt_npreset_keys = RT_NPRESET_KEYS;

// Format presets, rt_preset_keys order. Held in single precision on purpose:
// a preset must reproduce the same record (and raster-cache key) every time.
static const float kPV[RT_NPRESETS][RT_NPRESET_KEYS] = {
    // 1 "Living Room Tape"
    {480.0f, 0.42f, 0.08f, 0.0f, 0.0f, 2.5f, 1.0f, 0.55f, 0.25f, 0.45f, 0.6f, 0.35f,
     0.15f, 0.35f, 0.6f, 0.15f, 0.0f, 0.0f, 0.04f, 1.0f, 0.95f, 0.9f, 0.0f, 0.03f,
     0.0f, 0.0f, 0.0f, 0.1f, 0.1f, 0.0f, 0.05f, 0.0f, 1.0f, 1.0f},
    // 2 "Long Play Tape"
    {480.0f, 0.32f, 0.06f, 0.0f, 0.0f, 3.5f, 1.0f, 0.7f, 0.5f, 0.7f, 0.75f, 0.45f,
     0.45f, 0.6f, 0.8f, 0.45f, 0.25f, 0.0f, 0.06f, 0.95f, 0.9f, 0.8f, 0.02f, 0.04f,
     0.0f, 0.0f, 0.0f, 0.1f, 0.1f, 0.0f, 0.08f, 0.0f, 1.0f, 1.0f},
    // 3 "Third Copy Tape"
    {480.0f, 0.45f, 0.09f, 0.0f, 0.0f, 2.0f, 1.0f, 0.5f, 0.22f, 0.4f, 0.55f, 0.32f,
     0.25f, 0.4f, 0.6f, 0.3f, 0.05f, 3.0f, 0.03f, 0.98f, 0.95f, 0.88f, 0.01f, 0.03f,
     0.0f, 0.0f, 0.0f, 0.1f, 0.1f, 0.0f, 0.05f, 0.0f, 1.0f, 1.0f},
    // 4 "Super Band Tape"
    {480.0f, 0.62f, 0.12f, 0.0f, 0.0f, 1.5f, 1.0f, 0.35f, 0.15f, 0.25f, 0.45f, 0.2f,
     0.05f, 0.2f, 0.45f, 0.06f, 0.0f, 0.0f, 0.02f, 1.0f, 1.0f, 0.95f, 0.0f, 0.02f,
     0.0f, 0.0f, 0.0f, 0.08f, 0.08f, 0.0f, 0.04f, 0.0f, 1.0f, 1.0f},
    // 5 "Newsroom Dub"
    {486.0f, 0.75f, 0.35f, 0.0f, 0.0f, 0.5f, 0.0f, 0.1f, 0.12f, 0.08f, 0.3f, 0.15f,
     0.02f, 0.1f, 0.25f, 0.04f, 0.0f, 1.0f, 0.02f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f,
     0.0f, 0.0f, 0.0f, 0.05f, 0.05f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f},
    // 6 "Holiday Hi-Band"
    {480.0f, 0.55f, 0.09f, 0.0f, 0.0f, 2.0f, 1.0f, 0.45f, 0.3f, 0.4f, 0.7f, 0.3f,
     0.08f, 0.3f, 0.5f, 0.2f, 0.0f, 0.0f, 0.03f, 1.0f, 1.02f, 1.05f, 0.0f, 0.05f,
     0.0f, 0.0f, 0.0f, 0.25f, 0.25f, 0.05f, 0.1f, 0.0f, 1.0f, 1.0f},
    // 7 "DV Skate Tape"
    {480.0f, 0.9f, 0.9f, 2.0f, 0.2f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.5f, 0.0f,
     0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.05f, 1.1f, 0.0f, 0.02f,
     0.35f, 0.6f, 0.05f, 0.3f, 0.35f, 0.15f, 0.06f, 0.0f, 1.0f, 1.0f},
    // 8 "Pocket Digicam 2003"
    {240.0f, 0.85f, 0.85f, 3.0f, 0.3f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.9f, 0.0f,
     0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.1f, 1.15f, 0.0f, -0.03f,
     0.5f, 0.3f, 0.05f, 0.45f, 0.6f, 0.7f, 0.15f, 20.0f, 0.0f, 1.0f},
    // 9 "Chat Cam 2005"
    {240.0f, 0.7f, 0.7f, 3.0f, 0.15f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.4f, 0.0f,
     0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.05f, 1.0f, 0.85f, 0.8f, 0.06f, -0.06f,
     0.65f, 0.7f, 0.25f, 0.7f, 0.45f, 0.2f, 0.35f, 15.0f, 0.0f, 1.0f},
    // 10 "Clamshell Phone 2006"
    {144.0f, 0.8f, 0.8f, 3.0f, 0.35f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.3f, 0.0f,
     0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.03f, 1.0f, 0.9f, 0.75f, 0.02f, 0.0f,
     0.75f, 0.8f, 0.5f, 0.55f, 0.5f, 0.1f, 0.2f, 15.0f, 0.0f, 1.0f},
};

// Defaults of every setting a preset does not write.
struct RTDefault {
    const char *name;
    double value;
};
// rt_defaults passes these names to rt_param_set and ignores its answer, so a name that differs
// from its kFields entry leaves that setting at zero. Settings found neither here nor in the
// preset keys, such as clipSec and clipDur, also start at zero.
static const RTDefault kFixedDefaults[] = {
    {"mix", 1},
    {"fieldOrder", 0},
    {"seed", 1},
    {"animate", 1},
    {"stampOn", 0},
    {"clock", 1},
    {"stampPos", 0},
    {"stampSize", 0.045},
    {"stampX", 0},
    {"stampY", 0},
    {"stampColour", 0},
    {"burnIn", 1},
    {"shadow", 1},
    {"osdRec", 0},
    {"osdBlink", 1},
    {"osdBattery", 0},
    {"osdCounter", 0},
    {"aspFit", 0},
    {"aspBars", 0},
    {"aspOffY", 0},
    {"aspSoft", 0},
    {"aspWeave", 0.35},
    {"fbType", 0},
    {"fbAmount", 0.7},
    {"fbOrigin", 0},
    {"fbSpeed", 1},
    {"fbDensity", 0.5},
    {"fbPalette", 0},
    {"fbSeed", 1},
    {"fbFreq", 6},
    {"fbLen", 1.6},
    {"fbStrip", 0},
    {"fbStartEnd", 0},
};

static const char kDefaultDate[] = "JUN. 14 1998";
static const char kDefaultTime[] = "3:27:05 PM";

// Format counts from zero, so 0 is the row marked 1. Both arguments are unsigned, so a negative
// number passed in becomes a large one and fails the range test. The 0.0 returned for a bad index
// is also a common table value, so a caller cannot tell the two apart by the result.
double rt_preset_value(unsigned format, unsigned key)
{
    if (format >= RT_NPRESETS || key >= RT_NPRESET_KEYS)
        return 0.0;
    // Widening a float to double is exact, so the caller gets the single-precision value: 0.42f
    // comes back as about 0.41999998688, not as the double nearest to 0.42. rt_defaults widens in
    // the same way, so both routes give identical bits.
    return (double)kPV[format][key];
}

// Finds the name by a linear, case-sensitive search and writes the value at the listed offset. The
// value is stored as given, with no range check, because the readers do their own clamping.
// Returns -1 for a null argument or an unknown name and then changes nothing.
int rt_param_set(RTParams *p, const char *name, double value)
{
    if (!p || !name)
        return -1;
    for (int i = 0; i < RT_NFIELDS; i++) {
        if (strcmp(kFields[i].name, name) == 0) {
            // Copies the eight bytes of a double, so each entry of kFields must refer to a double
            // member; a narrower member would have its neighbour overwritten.
            memcpy((char *)p + kFields[i].offset, &value, sizeof value);
            return 0;
        }
    }
    return -1;
}

// Copies at most RT_TEXT - 1 characters and fills the rest with zeros. The result is thus
// terminated even when the source is cut, and equal texts leave equal bytes over the whole array.
// A null source gives an empty text.
void rt_copy_text(char dst[RT_TEXT], const char *src)
{
    size_t n = 0;
    if (src)
        while (n < RT_TEXT - 1 && src[n])
            n++;
    // memcpy must not be given a null pointer even for zero bytes, so the null and empty sources
    // skip it.
    if (n)
        memcpy(dst, src, n);
    memset(dst + n, 0, RT_TEXT - n);
}

void rt_defaults(RTParams *p)
{
    if (!p)
        return;
    // Clearing the whole record first also zeroes padding and the settings that have no default,
    // so two fresh records are equal byte for byte. The first preset row then supplies the look
    // and kFixedDefaults the rest.
    memset(p, 0, sizeof *p);
    for (int k = 0; k < RT_NPRESET_KEYS; k++)
        rt_param_set(p, rt_preset_keys[k], (double)kPV[0][k]);
    for (const RTDefault &d : kFixedDefaults)
        rt_param_set(p, d.name, d.value);
    rt_copy_text(p->date, kDefaultDate);
    rt_copy_text(p->time, kDefaultTime);
}

// Gives the source frame to show at frame t when a clip of fps frames per second should look as if
// shot at target. With fps 24 and target 15 the ratio is 1.6, so frames 0 to 7 show 0, 0, 2, 2, 3,
// 5, 5, 6: five different pictures in eight frames.
double rt_held_frame(double t, double fps, double target)
{
    // The small addition lets a time that arrives as 6.9999999 count as frame 7 and not as frame
    // 6.
    double f = floor(t + 1e-6);
    // No hold is wanted when the target reaches the clip's own rate, and a target of 0.5 or less,
    // including the 0 in the tape presets, means the hold is off. Testing fps here also keeps the
    // division below away from zero and negative rates.
    if (target >= fps - 0.01 || fps <= 0.0 || target <= 0.5)
        return f;
    double r = fps / target;
    double h = floor(floor(f / r + 1e-6) * r + 0.5);
    // Written so that a NaN hold (non-finite rates) falls back to f.
    return h < f ? h : f;
}

// Uses the same rule as mode 1 in fields_stage, the one mode that reads the second field's planes.
// rt_up_tables asks it too, so the three must agree on which values of fieldMode count. A
// non-number gives 0.
int rt_needs_field(const RTParams *p)
{
    // Truncation toward zero equals 1 exactly for 1 <= v < 2.
    return p && p->fieldMode >= 1.0 && p->fieldMode < 2.0;
}

// The held frame is read in block_stage alone, for the motion measure and the stale blocks.
// Without compression that stage returns at once, so the held frame would have no effect.
int rt_needs_held(const RTParams *p)
{
    return p && p->compression > 0.0 && (p->motionBlocking > 0.0 || p->blockSmear > 0.0);
}

int rt_choice_round(double v, int fallback)
{
    // The negated form also catches a non-number, for which both comparisons are false, and the
    // limits keep the conversion to int within its defined range.
    if (!(v > -1e9 && v < 1e9))
        return fallback;
    return (int)round(v);
}

// Works as rt_choice_round does but drops the fraction, so 1.9 gives 1 where the other gives 2.
// The two are not interchangeable for settings between whole numbers.
int rt_choice_trunc(double v, int fallback)
{
    if (!(v > -1e9 && v < 1e9))
        return fallback;
    return (int)trunc(v);
}

// Converting a double beyond the float range is undefined in C++, so such values become the
// largest float of their sign. A non-number fails both tests and comes out as a non-number, which
// is why callers write their checks as !(x > 0).
float rt_to_float(double v)
{
    if (v > 3.4028234663852886e38)
        return 3.4028234663852886e38f;
    if (v < -3.4028234663852886e38)
        return -3.4028234663852886e38f;
    return (float)v;
}

// ---------------------------------------------------------------- raster plan

// Nearest integer of a double (halves away from zero), saturated to int.
static int round_sat(double v)
{
    return nr_sat_int(round(v));
}

// Derives the picture area (x0, rw) and the size of the working raster (gw, gh) from the output
// size. For 1920 x 1080 with aspect 1 and 480 lines it gives rw 1440, x0 240, gh 480 and gw 1440 x
// 480 / 1080 = 640.
void rt_plan(int W, int H, const RTParams *p, RTPlan *plan)
{
    if (!plan)
        return;
    // Every member gets a usable value before the arguments are checked, so a caller that passes
    // no settings or an empty picture still reads an 8 x 8 raster and a width that is not
    // negative.
    plan->W = W;
    plan->H = H;
    plan->x0 = 0;
    plan->rw = W > 0 ? W : 0;
    plan->gw = 8;
    plan->gh = 8;
    if (!p || W < 1 || H < 1)
        return;

    // Only a picture wider than 4:3 is narrowed. The products are made in 64 bits because 3 W can
    // overflow an int, and the slack of 2 leaves a width alone that is 4:3 up to rounding: 642 x
    // 481 gives 1926 against 1926 and stays whole.
    if (rt_choice_round(p->aspect, 0) == 1 && 3 * (int64_t)W > 4 * (int64_t)H + 2) {
        plan->rw = round_sat(4.0 * (double)H / 3.0);
        plan->x0 = (W - plan->rw) / 2;
    }

    float L = rt_to_float(p->lines);
    if (!(L >= 48.0f)) // below the range, or not a number
        L = 48.0f;
    else if (L > 2160.0f)
        L = 2160.0f;
    int gh = (int)roundf(L);
    if (gh > H)
        gh = H;
    // The width follows the reduction of the height, so raster cells keep the picture's
    // proportions. It uses gh after the limit to H, so a picture with fewer lines than the setting
    // is not enlarged sideways.
    int gw = round_sat((double)plan->rw * (double)gh / (double)H);
    if (gw > plan->rw)
        gw = plan->rw;
    // The raster is at least 8 samples each way, the size of one compression block. The minimum is
    // applied after the limits to rw and H, so for a tiny picture the raster can be larger than
    // the picture.
    if (gw < 9)
        gw = 8;
    if (gh < 9)
        gh = 8;
    plan->gw = gw;
    plan->gh = gh;
}

// ---------------------------------------------------------------- resampling

void resample_axis_weights(int n_src, int n_dst, int **start, int **count, float **weight, int *taps)
{
    *start = NULL;
    *count = NULL;
    *weight = NULL;
    // b is the number of source samples per output sample: above 1 the axis shrinks, at 1 or below
    // it is copied or enlarged. The size test in front avoids a division by zero.
    double b = (n_dst > 0) ? (double)n_src / (double)n_dst : 0.0;
    double c = ceil(b);
    // A span of b samples that starts between two samples touches at most ceil(b) + 1 of them, and
    // one more is kept for rounding. For b = 2.5 the table has 5 weights per output sample. The
    // number is reported even when no tables are made.
    int T = (int)(c > 0.0 ? c : 0.0) + 2;
    *taps = T;
    if (n_src < 1 || n_dst < 1)
        return;

    *start = (int *)malloc(sizeof(int) * (size_t)n_dst);
    *count = (int *)malloc(sizeof(int) * (size_t)n_dst);
    *weight = (float *)calloc((size_t)n_dst * (size_t)T, sizeof(float));
    // A partial failure leaves some pointers set and others null. rt_axis_weights releases the
    // leftovers; anyone calling this function directly must do so too.
    if (!*start || !*count || !*weight)
        return;

    int *st = *start, *ct = *count;
    float *wt = *weight;
    for (int i = 0; i < n_dst; i++) {
        float *w = wt + (size_t)i * (size_t)T;
        // Shrinking averages over the area each output sample covers. For 5 samples into 2, output
        // 1 covers 2.5 to 5: it takes half of sample 2 and all of 3 and 4, which become the
        // weights 0.2, 0.4 and 0.4.
        if (b > 1.0) {
            double lo = (double)i * b, hi = (double)(i + 1) * b;
            int s = (int)floor(lo);
            double sum = 0.0;
            int k = 0;
            while (k < T) {
                double c0 = (double)(s + k), c1 = c0 + 1.0;
                // The first source sample counts only from where the span begins, the last only up
                // to where it ends; those between have weight 1 before the division by the sum.
                double a = (k == 0) ? lo : c0;
                double e = c1 < hi ? c1 : hi;
                w[k] = (float)(e - a);
                sum += (double)w[k];
                k++;
                if (c1 >= hi)
                    break;
            }
            // Dividing by the sum of the stored weights makes them add up to one apart from float
            // rounding, so a flat area keeps its level.
            for (int j = 0; j < k; j++)
                w[j] = (float)((double)w[j] / sum);
            // The upper end of the last span can round to just above n_src and add a sliver of a
            // tap past the source. Limiting the count to the samples left keeps users of the table
            // from reading there.
            int room = n_src - s;
            st[i] = s;
            ct[i] = k < room ? k : room;
        } else {
            // Enlarging interpolates between sample centres. For 2 samples into 4, output 1 lies
            // at 0.25 and takes weights 0.75 and 0.25, while outputs 0 and 3 fall outside the
            // centres and take the nearest sample whole. At equal sizes g is i and each sample is
            // copied.
            double g = ((double)i + 0.5) * b - 0.5;
            double hf = floor(g);
            int h;
            double f;
            if (hf >= 0.0) {
                h = (int)hf;
                f = g - hf;
            } else {
                h = 0;
                f = 0.0;
            }
            // At the last source sample there is no right neighbour, so the position is pulled
            // back onto it and the entry below gets a single tap.
            if (h >= n_src - 1) {
                h = n_src - 1;
                f = 0.0;
            }
            st[i] = h;
            if (h + 1 < n_src) {
                ct[i] = 2;
                w[0] = (float)(1.0 - f);
                w[1] = (float)f;
            } else {
                ct[i] = 1;
                w[0] = 1.0f;
            }
        }
    }
}

// Makes the weight tables all or nothing. On 0 the caller owns three arrays and must free each; on
// -1, for sizes below one or a failed allocation, the three pointers are null and nothing is left
// to free. taps is set in both cases.
int rt_axis_weights(int n_src, int n_dst, int **start, int **count, float **weight, int *taps)
{
    resample_axis_weights(n_src, n_dst, start, count, weight, taps);
    if (!*start || !*count || !*weight) {
        free(*start);
        free(*count);
        free(*weight);
        *start = NULL;
        *count = NULL;
        *weight = NULL;
        return -1;
    }
    return 0;
}

// Packs the tables into one float array that the caller frees: n starts, then n counts, then n
// groups of T weights. With n = 4 and T = 3 that is 20 floats, and the weights of output i begin
// at 8 + 3 i. Null means failure, with taps still set.
float *axis_table(int n_src, int n_dst, int *taps)
{
    int *st, *ct;
    float *wt;
    int T = 0;
    int rc = rt_axis_weights(n_src, n_dst, &st, &ct, &wt, &T);
    *taps = T;
    if (rc != 0)
        return NULL;
    size_t n = (size_t)n_dst;
    float *flat = (float *)malloc(sizeof(float) * ((size_t)T + 2) * n);
    if (flat) {
        for (size_t i = 0; i < n; i++) {
            // Indices are stored as floats to share the array with the weights; a float holds
            // whole numbers exactly up to 2^24, far beyond a picture's side.
            flat[i] = (float)st[i];
            flat[n + i] = (float)ct[i];
        }
        memcpy(flat + 2 * n, wt, sizeof(float) * (size_t)T * n);
    }
    free(st);
    free(ct);
    free(wt);
    return flat;
}

// One upscale axis: left (or upper) sample, steepened fraction.
static void up_axis(int i, int n_dst, int n_src, float gain, int *lo, float *frac)
{
    // Places the centre of output sample i on the source axis, so both axes keep their outer edges
    // aligned; the first positions are negative when enlarging.
    float m = ((float)i + 0.5f) * (float)n_src / (float)n_dst - 0.5f;
    int r = (int)floorf(m);
    int rc = r > 0 ? r : 0;
    *lo = rc < n_src - 1 ? rc : n_src - 1;
    // The fraction is taken relative to the middle between two samples so that the gain steepens
    // it there: fraction 0.6 with gain 2 becomes 0.1 x 2 + 0.5 = 0.7. Outside the first and last
    // centres -0.5 is used, which gives fraction 0 for a gain of 1 or more.
    float raw = (r >= 0 && rc < n_src - 1) ? m - (float)r - 0.5f : -0.5f;
    float v = raw * gain + 0.5f;
    *frac = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}

// Fills plan->rw entries of xi and xf and plan->H entries of j0, j1 and fy; the caller provides
// arrays of at least those lengths. Each output sample then mixes two neighbouring raster samples
// by its fraction.
void rt_up_tables(const RTParams *p, const RTPlan *plan, int *xi, float *xf, int *j0, int *j1, float *fy)
{
    if (!p || !plan)
        return;
    float s = rt_to_float(p->upscaleSharp);
    if (!(s > 0.0f)) // also a non-number: soft
        s = 0.0f;
    else if (s > 1.0f)
        s = 1.0f;
    // Sharpness 0 gives gain 1, plain linear interpolation, and sharpness 1 gives 1 / 0.015, about
    // 67, which is close to picking the nearest sample. The factor 0.985 keeps the divisor above
    // zero at full sharpness.
    float c = 1.0f / (1.0f - 0.985f * s);
    float cv = c;
    // With two fields woven together, neighbouring raster lines come from different moments. A
    // vertical gain of at least 2.5 confines their mixing to 40 percent of the line spacing, so
    // the lines stay apart even at a soft setting.
    if (rt_needs_field(p) && cv < 2.5f)
        cv = 2.5f;
    for (int x = 0; x < plan->rw; x++)
        up_axis(x, plan->rw, plan->gw, c, &xi[x], &xf[x]);
    for (int y = 0; y < plan->H; y++) {
        up_axis(y, plan->H, plan->gh, cv, &j0[y], &fy[y]);
        j1[y] = (j0[y] + 1 < plan->gh) ? j0[y] + 1 : plan->gh - 1;
    }
}

// ================================================================ raster model
//
// Everything below works on gw x gh single-precision planes. Every random
// pattern is an integer hash of the hashed seed (gSeed), a fixed key and the
// frame number, so a raster depends only on its settings and inputs.

// ---------------------------------------------------------------- seams

int rt_cpu_count_default(void)
{
    return nr_pool_workers();
}

// par_rows reads this pointer on each call. A replacement changes how many bands are used but not
// the picture, because the row workers give the same result for every split. A null pointer counts
// as one processor.
int (*rt_cpu_count)(void) = rt_cpu_count_default;
// alloc_floats is the user of this pointer, and what it returns is released with free, so a
// replacement must hand out memory that free accepts. Returning null exercises the stages' failure
// paths.
void *(*rt_grid_malloc)(size_t) = malloc;

// A count of zero gives null just as a failed allocation does, so callers treat an empty plane as
// a failure. The size test comes before the multiplication, which could otherwise wrap to a small
// block.
static float *alloc_floats(size_t n)
{
    if (n == 0 || n > SIZE_MAX / sizeof(float))
        return NULL;
    return (float *)rt_grid_malloc(n * sizeof(float));
}

// ---------------------------------------------------------------- noise

static thread_local NR_U32 gSeed;

static inline NR_U32 mix(NR_U32 x)
{
    return nr_hmix(x);
}

// The result lies in [0, 1): the largest hash gives 16777215 / 16777216. A chance test of the form
// p > uni(h) therefore always passes at p = 1 and never at p = 0.
static inline float uni(NR_U32 h)
{
    // h >> 8 has 24 bits: as a signed value it converts exactly, and in
    // vector lanes too.
    return (float)(int32_t)(h >> 8) * (1.0f / 16777216.0f);
}

// Seed stream k.
static inline NR_U32 S(NR_U32 k)
{
    // Reads gSeed of the calling thread, and the pool's threads have their own copy. Stages
    // therefore make their stream keys before they call par_rows and pass them in the job.
    return mix(gSeed + k);
}

// Three-sample noise at integer coordinates: zero mean, range [-1.5, 1.5).
static inline float gauss3(NR_U32 s, NR_U32 x, NR_U32 y)
{
    NR_U32 a = mix(s ^ y);
    return uni(mix(a ^ x)) + uni(mix(a ^ (x + 7919u))) + uni(mix(mix(s ^ (y + 104729u)) ^ x)) - 1.5f;
}

// Hash loops built a second time for processors with AVX2, chosen when the
// library loads (integer lanes and float adds only: the same bits). Not under
// ThreadSanitizer, whose runtime is not up yet when the choice is made.
#if defined(__x86_64__) && defined(__ELF__) && !defined(__SANITIZE_THREAD__)
#define RT_HASH_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define RT_HASH_CLONES
#endif

// Noise samples of a row are made in chunks of this many, on the stack.
enum { kNoiseChunk = 256 };

// g[i] = gauss3(s, x0 + i, y) for i < n: one row of the three-sample noise.
RT_HASH_CLONES static void gauss3_row(NR_U32 s, NR_U32 x0, NR_U32 y, int n, float *g)
{
    // Both row hashes depend on y and not on x, so they are made once per row. The sum must keep
    // the order of gauss3, because float addition in another order can change the last bit and
    // with it the picture.
    const NR_U32 a = mix(s ^ y), b = mix(s ^ (y + 104729u));
    for (int i = 0; i < n; i++) {
        const NR_U32 x = x0 + (NR_U32)i;
        g[i] = uni(mix(a ^ x)) + uni(mix(a ^ (x + 7919u))) + uni(mix(b ^ x)) - 1.5f;
    }
}

// The C library's fmaxf and fminf as they behave here (of an equal pair the
// second; a non-number loses to a number), written so that they stay inline
// and vectorise.
static inline float maxf(float x, float y)
{
    return (x > y || y != y) ? x : y;
}

static inline float minf(float x, float y)
{
    return (x < y || y != y) ? x : y;
}

static inline float clampf(float v, float a, float b)
{
    // Unlike clamp01, this lets a non-number through, since both comparisons are then false.
    return v < a ? a : (v > b ? b : v);
}

// Clamp that also sends a non-number to the low end.
static inline float clamp01(float v)
{
    return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
}

// An S curve whose slope is zero at both ends; 0.25 gives 0.0625 x 2.5 = 0.15625. It expects t in
// [0, 1], as the curve turns back outside that range, so callers clamp first.
static inline float smooth01(float t)
{
    return t * t * (3.0f - 2.0f * t);
}

// Truncation toward zero into 32 bits, saturated; a non-number gives 0.
static int trunc_i32(double v)
{
    if (!(v == v))
        return 0;
    // Both limits are tested before the cast because converting an out-of-range double to int is
    // undefined.
    if (v >= 2147483647.0)
        return INT_MAX;
    if (v <= -2147483648.0)
        return INT_MIN;
    return (int)v;
}

// ---------------------------------------------------------------- thread pool

struct RTRange {
    RTRowWorker worker;
    const void *job;
    int n, t;
    // One result per band, written by that band alone, so no lock is needed. The array length is
    // also the upper limit par_rows puts on the number of bands.
    int rc[8];
};

static void row_band(void *arg, int band)
{
    RTRange *r = (RTRange *)arg;
    // The end of one band is computed by the same formula as the start of the next, so rows are
    // neither skipped nor done twice. For 100 rows in 8 bands the first two are 0 to 12 and 12 to
    // 25. The products are made in 64 bits so they cannot overflow.
    int first = (int)((uint64_t)band * (uint64_t)r->n / (uint64_t)r->t);
    int end = (int)((uint64_t)(band + 1) * (uint64_t)r->n / (uint64_t)r->t);
    r->rc[band] = r->worker(r->job, first, end);
}

// Runs the worker over 0 to n, split into at most eight bands, and returns when all have ended.
// The worker must give the same result for every split and must not write outside its range. A
// failed band does not stop the others, so a nonzero answer can leave the job partly done.
int par_rows(int n, RTRowWorker worker, const void *job)
{
    if (n < 1 || !worker)
        return 0;
    int c = rt_cpu_count ? rt_cpu_count() : 1;
    // Below 64 rows the work is done directly on this thread. That path returns the worker's own
    // code, so callers should test for nonzero and not for -1.
    if (n < 64 || c < 2)
        return worker(job, 0, n);
    // The shared record lives on this stack, and its results are read right after the pool call,
    // so the pool has to finish each band before it returns.
    RTRange rg;
    rg.worker = worker;
    rg.job = job;
    rg.n = n;
    rg.t = c < 8 ? c : 8;
    nr_pool_run(rg.t, row_band, &rg);  // range 0 on this thread
    int rc = rg.rc[0];
    for (int k = 1; k < rg.t; k++)
        if (rg.rc[k])
            rc = -1;
    return rc;
}

// ---------------------------------------------------------------- row workers

int rt_gauss_kernel(float sigma, float kernel[RT_MAX_TAPS])
{
    // A width of zero, a negative one or a non-number gives a single tap of weight 1, which leaves
    // the line unchanged, and half width 0.
    if (!(sigma > 0.0f)) {
        kernel[0] = 1.0f;
        return 0;
    }
    // Taps reach three sigmas to each side: sigma 2 gives half width 6 and 13 taps. The limit is
    // applied while the value is still a float, so a huge sigma is not cast to int, and the kernel
    // array stays large enough.
    float c = ceilf(3.0f * sigma);
    int h = c < (float)RT_MAX_HALF ? (int)c : RT_MAX_HALF;
    float sum = 0.0f;
    for (int k = -h; k <= h; k++) {
        float w = expf(-0.5f * (float)(k * k) / (sigma * sigma));
        kernel[k + h] = w;
        sum += w;
    }
    // Division by the sum keeps flat areas at their level and makes up for the tails cut off at
    // three sigmas or at the tap limit.
    for (int k = 0; k < 2 * h + 1; k++)
        kernel[k] /= sum;
    return h;
}

// Four float lanes; each lane does exactly the scalar operations.
typedef float v4f __attribute__((vector_size(16)));

static inline v4f v4_load(const float *p)
{
    // memcpy is used because row starts and tap offsets need not be 16-byte aligned, which a
    // direct vector access would assume.
    v4f v;
    memcpy(&v, p, sizeof v);
    return v;
}

static inline void v4_store(float *p, v4f v)
{
    memcpy(p, &v, sizeof v);
}

static inline v4f v4_splat(float f)
{
    v4f v = {f, f, f, f};
    return v;
}

// One line of n samples blurred in place through a padded copy (edges
// repeated), tmp holding n + 2 h floats and then n sums. Every sum adds its
// taps in order from tap -h, as a plain loop per sample would; neighbouring
// samples advance together, tap by tap.
static void blur_line(float *line, ptrdiff_t step, int n, int h, const float *w, float *tmp)
{
    // tmp holds h copies of the first sample, the n samples, h copies of the last sample, and from
    // n + 2 h on the n sums. Since taps read this copy, writing the line back cannot feed blurred
    // values into later sums.
    for (int i = 0; i < h; i++) {
        tmp[i] = line[0];
        tmp[n + h + i] = line[(ptrdiff_t)(n - 1) * step];
    }
    // With step 1 the line is a row, with step equal to the plane width it is a column; after this
    // copy both are handled the same way.
    for (int i = 0; i < n; i++)
        tmp[h + i] = line[(ptrdiff_t)i * step];
    const int taps = 2 * h + 1;
    float *acc = tmp + n + 2 * h;
    int x = 0;
    // Sixteen samples at a time with their sums held in registers.
    for (; x + 16 <= n; x += 16) {
        // The last load for a group ends at tmp[x + 15 + 2 h], and x + 16 <= n keeps that inside
        // the padded samples. The remaining samples are summed singly with the same order of
        // additions.
        v4f a0 = v4_splat(0.0f), a1 = a0, a2 = a0, a3 = a0;
        const float *s = tmp + x;
        for (int k = 0; k < taps; k++) {
            const v4f wk = v4_splat(w[k]);
            a0 += wk * v4_load(s + k);
            a1 += wk * v4_load(s + k + 4);
            a2 += wk * v4_load(s + k + 8);
            a3 += wk * v4_load(s + k + 12);
        }
        v4_store(acc + x, a0);
        v4_store(acc + x + 4, a1);
        v4_store(acc + x + 8, a2);
        v4_store(acc + x + 12, a3);
    }
    for (; x < n; x++) {
        const float *s = tmp + x;
        float a = 0.0f;
        for (int k = 0; k < taps; k++)
            a += w[k] * s[k];
        acc[x] = a;
    }
    for (x = 0; x < n; x++)
        line[(ptrdiff_t)x * step] = acc[x];
}

// Blurs rows first to end in place. The line buffer is taken per band, so bands share nothing;
// when it cannot be had, -1 is returned and the rows of this band stay as they were while other
// bands may be blurred.
int blur_h_rows(const void *job, int first, int end)
{
    const RTBlurJob *j = (const RTBlurJob *)job;
    if (j->width < 1)
        return 0;
    float *tmp = alloc_floats(2 * (size_t)j->width + 2 * (size_t)j->half);
    if (!tmp)
        return -1;
    for (int y = first; y < end; y++)
        blur_line(j->plane + (size_t)y * (size_t)j->width, 1, j->width, j->half, j->kernel, tmp);
    free(tmp);
    return 0;
}

// The range counts columns here, so par_rows is given the width. Each column spans every row, so a
// horizontal blur of the same plane has to be complete before this starts; two separate par_rows
// calls ensure that.
int blur_v_cols(const void *job, int first, int end)
{
    const RTBlurJob *j = (const RTBlurJob *)job;
    if (j->height < 1)
        return 0;
    float *tmp = alloc_floats(2 * (size_t)j->height + 2 * (size_t)j->half);
    if (!tmp)
        return -1;
    for (int x = first; x < end; x++)
        blur_line(j->plane + x, j->width, j->height, j->half, j->kernel, tmp);
    free(tmp);
    return 0;
}

// Eight lanes for row sampling. lerp8 interpolates a row at the eight
// positions x0 - shift .. x0 + 7 - shift as the per-sample functions below do
// inside the row (the same operations, lane by lane), when all eight fall
// inside [0, n - 1) on consecutive whole parts; otherwise it returns false
// and leaves the eight to those functions.
typedef float rt_f8 __attribute__((vector_size(32)));
typedef int32_t rt_i8 __attribute__((vector_size(32)));

static inline __attribute__((always_inline)) bool lerp8(const float *row, int n, int x0, float shift, float *out)
{
    const rt_i8 lane = {0, 1, 2, 3, 4, 5, 6, 7};
    const rt_f8 p = __builtin_convertvector(lane + x0, rt_f8) - shift;
    const float p0 = p[0], p7 = p[7];
    // Written so that a non-number fails the test. The upper bound is strict because the lane at
    // p7 also needs the sample to its right.
    if (!(p0 >= 0.0f && p7 < (float)(n - 1) && p0 <= p7))
        return false;
    const rt_i8 i = __builtin_convertvector(p, rt_i8);
    const int i0 = i[0];
    // The two loads below read row[i0] to row[i0 + 8], so i0 + 8 must still be inside the row.
    if (i[7] - i0 != 7 || i0 + 8 >= n)
        return false;
    // Each lane subtracts the shift with its own rounding, so a lane in the middle can land on the
    // other side of a whole number even when the outer two are 7 apart. Such a group is refused,
    // since one pair of consecutive loads would not fit it.
    const rt_i8 off = i - (lane + i0);
    int any = 0;
    for (int k = 0; k < 8; k++)
        any |= off[k];
    if (any != 0)
        return false;
    rt_f8 a, b;
    memcpy(&a, row + i0, sizeof a);
    memcpy(&b, row + i0 + 1, sizeof b);
    const rt_f8 r = a + (b - a) * (p - __builtin_convertvector(i, rt_f8));
    memcpy(out, &r, sizeof r);
    return true;
}

// Row sample at a fractional position: linear between floor(p) and the next
// sample (the last one at p = n - 1); outside [0, n - 1] the given value.
// Selects in place of branches, so that a row's samples can go along in
// vector lanes.
static inline float sample_row(const float *row, int n, float p, float outside)
{
    // A position outside the row, or a non-number, is replaced by 0 before it becomes an index, so
    // the reads below stay inside the row and their result is then dropped for the outside value.
    // The row needs at least one sample.
    const bool in = p >= 0.0f && p <= (float)(n - 1);
    const float q = in ? p : 0.0f;
    const int i = (int)q;
    const bool last = i >= n - 1;
    const int i1 = last ? i : i + 1;
    const float f = q - (float)i;
    const float r = row[i] + (row[i1] - row[i]) * f;
    return !in ? outside : (last ? row[n - 1] : r);
}

// Outside the row the first sample.
static inline float sample_or_first(const float *row, int n, float p)
{
    return sample_row(row, n, p, row[0]);
}

// Adds the difference between the row and its blurred copy T, which lifts edges, and subtracts an
// echo. The echo is T at distance e to the left minus T at 2 e: after a step from 0 to 1 it is
// about 1 between e and 2 e behind the step, which leaves a dark band there.
RT_HASH_CLONES static void sharpen_line(float *Y, const float *T, int n, float e, float gain, float echo_gain)
{
    if (echo_gain != 0.0f) {
        const float e2 = 2.0f * e;
        int x = 0;
        for (; x + 8 <= n; x += 8) {
            float s1[8], s2[8];
            // If either group of eight cannot be done in lanes, both are made sample by sample, so
            // nothing half filled is used. This happens at the left edge, where x - e is negative.
            // Reading T while writing Y keeps changed samples out of later ones.
            if (!lerp8(T, n, x, e, s1) || !lerp8(T, n, x, e2, s2))
                for (int k = 0; k < 8; k++) {
                    s1[k] = sample_or_first(T, n, (float)(x + k) - e);
                    s2[k] = sample_or_first(T, n, (float)(x + k) - e2);
                }
            for (int k = 0; k < 8; k++) {
                const float v = Y[x + k];
                const float d = v - T[x + k];
                Y[x + k] = v + d * gain - (s1[k] - s2[k]) * echo_gain;
            }
        }
        for (; x < n; x++) {
            const float v = Y[x];
            const float d = v - T[x];
            const float echo = sample_or_first(T, n, (float)x - e) - sample_or_first(T, n, (float)x - e2);
            Y[x] = v + d * gain - echo * echo_gain;
        }
    } else {
        for (int x = 0; x < n; x++) {
            const float v = Y[x];
            const float d = v - T[x];
            const float echo = 0.0f;
            Y[x] = v + d * gain - echo * echo_gain;
        }
    }
}

int sharpen_rows(const void *job, int first, int end)
{
    const RTSharpenJob *j = (const RTSharpenJob *)job;
    const int n = j->width;
    for (int y = first; y < end; y++)
        sharpen_line(j->Y + (size_t)y * (size_t)n, j->T + (size_t)y * (size_t)n, n, j->echo, j->gain, j->echo_gain);
    return 0;
}

int vavg_cols(const void *job, int first, int end)
{
    const RTColJob *j = (const RTColJob *)job;
    const size_t w = (size_t)j->width;
    // Bottom line first, so each line still sees the line above unchanged;
    // the columns of the range advance together.
    for (int y = j->height - 1; y >= 1; y--) {
        float *p = j->plane + (size_t)y * w;
        const float *q = p - w;
        for (int x = first; x < end; x++)
            p[x] = (p[x] + q[x]) * 0.5f;
    }
    return 0;
}

// Row sample at a fractional position, 0 outside [0, n - 1].
static inline float sample_or_zero(const float *row, int n, float p)
{
    return sample_row(row, n, p, 0.0f);
}

// One delayed line: dst(x) = src sampled at x - shift.
RT_HASH_CLONES static void shift_line(float *dst, const float *src, int n, float shift)
{
    // A positive shift moves the content to the right. The samples uncovered at the edge become 0,
    // which in a colour plane means no colour. dst and src must be different rows, as reading goes
    // on after writing has begun.
    int x = 0;
    for (; x + 8 <= n; x += 8)
        if (!lerp8(src, n, x, shift, dst + x))
            for (int k = 0; k < 8; k++)
                dst[x + k] = sample_or_zero(src, n, (float)(x + k) - shift);
    for (; x < n; x++)
        dst[x] = sample_or_zero(src, n, (float)x - shift);
}

int shift_bleed_rows(const void *job, int first, int end)
{
    const RTShiftJob *j = (const RTShiftJob *)job;
    const int n = j->width;
    const float keep = 1.0f - j->bleed;
    for (int y = first; y < end; y++) {
        // The source line is computed in 64 bits so a large shift cannot overflow, then limited to
        // the plane, so lines uncovered at the top or bottom repeat the edge line. Reading other
        // lines is why the source and the destination must be separate planes.
        int64_t sy = (int64_t)y - (int64_t)j->shift_y;
        sy = sy < 0 ? 0 : (sy > j->height - 1 ? j->height - 1 : sy);
        const float *src = j->src + (size_t)sy * (size_t)n;
        float *dst = j->dst + (size_t)y * (size_t)n;
        shift_line(dst, src, n, j->shift_x);
    }
    // A bleed of zero leaves the shifted plane as it is, and the negated test also skips the smear
    // for a non-number.
    if (!(j->bleed > 0.0f))
        return 0;
    // The smear runs along each line, every sample waiting on the one before:
    // eight lines go along together, one in each vector lane.
    int y = first;
    const v4f kv = v4_splat(keep);
    for (; y + 8 <= end; y += 8) {
        float *d[8];
        for (int r = 0; r < 8; r++)
            d[r] = j->dst + (size_t)(y + r) * (size_t)n;
        // The first sample of each line starts the recursion and is not changed. With keep 0.4 a
        // step from 0 to 1 comes out as 0.4, 0.64, 0.784, a trail to the right of the edge.
        v4f a = {d[0][0], d[1][0], d[2][0], d[3][0]}, b = {d[4][0], d[5][0], d[6][0], d[7][0]};
        for (int x = 1; x < n; x++) {
            const v4f ca = {d[0][x], d[1][x], d[2][x], d[3][x]}, cb = {d[4][x], d[5][x], d[6][x], d[7][x]};
            a = a + (ca - a) * kv;
            b = b + (cb - b) * kv;
            for (int r = 0; r < 4; r++) {
                d[r][x] = a[r];
                d[r + 4][x] = b[r];
            }
        }
    }
    // The lines left over use the same operations in the same order, so a line gets equal bits
    // whether it falls in a group of eight or here, and the band split does not show.
    for (; y < end; y++) {
        float *dst = j->dst + (size_t)y * (size_t)n;
        for (int x = 1; x < n; x++)
            dst[x] = dst[x - 1] + (dst[x] - dst[x - 1]) * keep;
    }
    return 0;
}

// The snow's smear along a row waits on the sample before: eight rows go
// along together, each with its own running sum, so that eight recursions
// overlap. g[r] holds row r's noise and takes its running sums.
static void snow_smear8(float (*g)[kNoiseChunk], float acc[8], int n)
{
    // The sums are taken from acc and put back at the end, because a row wider than 256 samples
    // arrives in several chunks and the smear has to run on across their borders. The weights 0.45
    // and 0.55 add up to one, so a constant input passes at twice its level.
    float a0 = acc[0], a1 = acc[1], a2 = acc[2], a3 = acc[3], a4 = acc[4], a5 = acc[5], a6 = acc[6], a7 = acc[7];
    for (int i = 0; i < n; i++) {
        g[0][i] = a0 = 0.45f * a0 + 2.0f * g[0][i] * 0.55f;
        g[1][i] = a1 = 0.45f * a1 + 2.0f * g[1][i] * 0.55f;
        g[2][i] = a2 = 0.45f * a2 + 2.0f * g[2][i] * 0.55f;
        g[3][i] = a3 = 0.45f * a3 + 2.0f * g[3][i] * 0.55f;
        g[4][i] = a4 = 0.45f * a4 + 2.0f * g[4][i] * 0.55f;
        g[5][i] = a5 = 0.45f * a5 + 2.0f * g[5][i] * 0.55f;
        g[6][i] = a6 = 0.45f * a6 + 2.0f * g[6][i] * 0.55f;
        g[7][i] = a7 = 0.45f * a7 + 2.0f * g[7][i] * 0.55f;
    }
    acc[0] = a0, acc[1] = a1, acc[2] = a2, acc[3] = a3, acc[4] = a4, acc[5] = a5, acc[6] = a6, acc[7] = a7;
}

// Y(x) += (0.7 + 0.6 w) x amount x acc(x), stronger in dark areas.
RT_HASH_CLONES static void snow_apply(float *Y, const float *acc, int n, float amount)
{
    const rt_f8 one = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f}, zero = one - one;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        rt_f8 v, a;
        memcpy(&v, Y + i, sizeof v);
        memcpy(&a, acc + i, sizeof a);
        // w is one minus the luma limited to 0 to 1, so the noise factor is 1.3 on black, 1.0 at
        // 0.5 and 0.7 on white. The scalar loop below must keep the same formula for the last few
        // samples.
        const rt_f8 w = v < zero ? one : one - (v < one ? v : one);
        const rt_f8 r = v + (0.7f + 0.6f * w) * amount * a;
        memcpy(Y + i, &r, sizeof r);
    }
    for (; i < n; i++) {
        const float v = Y[i];
        const float w = v < 0.0f ? 1.0f : 1.0f - minf(v, 1.0f);
        Y[i] = v + (0.7f + 0.6f * w) * amount * acc[i];
    }
}

int luma_noise_rows(const void *job, int first, int end)
{
    const RTNoiseJob *j = (const RTNoiseJob *)job;
    // gSeed belongs to the thread, and the first band runs on the caller's thread. The job's seed
    // must therefore equal the caller's gSeed, as tape_stage arranges; a different one would
    // change the patterns of the stages that follow.
    gSeed = j->seed;
    const NR_U32 s = mix(j->key + j->seed);
    float g[8][kNoiseChunk];
    // Eight rows at a time share the noise buffer. A band whose length is no multiple of eight
    // ends in a shorter group, which takes the plain loop below with identical arithmetic.
    for (int y0 = first; y0 < end; y0 += 8) {
        const int m = end - y0 < 8 ? end - y0 : 8;
        // The smear starts from zero in each row and is not carried from one row into another, so
        // rows do not depend on where a band begins.
        float acc[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        for (int x0 = 0; x0 < j->width; x0 += kNoiseChunk) {
            const int n = j->width - x0 < kNoiseChunk ? j->width - x0 : kNoiseChunk;
            for (int r = 0; r < m; r++)
                gauss3_row(s, (NR_U32)x0, (NR_U32)(y0 + r), n, g[r]);
            if (m == 8)
                snow_smear8(g, acc, n);
            else
                for (int r = 0; r < m; r++)
                    for (int i = 0; i < n; i++)
                        g[r][i] = acc[r] = 0.45f * acc[r] + 2.0f * g[r][i] * 0.55f;
            for (int r = 0; r < m; r++)
                snow_apply(j->Y + (size_t)(y0 + r) * (size_t)j->width + x0, g[r], n, j->amount);
        }
    }
    return 0;
}

int chroma_noise_rows(const void *job, int first, int end)
{
    const RTNoiseJob *j = (const RTNoiseJob *)job;
    gSeed = j->seed;
    // The two colour planes use neighbouring keys. Luma noise uses the key just below these, so
    // within one frame and pass the three patterns differ.
    const NR_U32 s1 = mix(j->key + j->seed), s2 = mix(j->key + j->seed + 1u);
    const float r = j->smooth;
    float g1[kNoiseChunk], g2[kNoiseChunk];
    for (int y = first; y < end; y++) {
        float *Cb = j->Cb + (size_t)y * (size_t)j->width;
        float *Cr = j->Cr + (size_t)y * (size_t)j->width;
        float a1 = 0.0f, a2 = 0.0f;
        for (int x0 = 0; x0 < j->width; x0 += kNoiseChunk) {
            const int n = j->width - x0 < kNoiseChunk ? j->width - x0 : kNoiseChunk;
            gauss3_row(s1, (NR_U32)x0, (NR_U32)y, n, g1);
            gauss3_row(s2, (NR_U32)x0, (NR_U32)y, n, g2);
            for (int i = 0; i < n; i++) {
                // A larger r makes longer colour blotches. The factor 1 - r holds the level of a
                // constant input steady, and the running values carry over from chunk to chunk
                // within a row.
                a1 = r * a1 + 2.0f * g1[i] * (1.0f - r) * 3.0f;
                a2 = r * a2 + 2.0f * g2[i] * (1.0f - r) * 3.0f;
                Cb[x0 + i] += j->amount * a1;
                Cr[x0 + i] += j->amount * a2;
            }
        }
    }
    return 0;
}

// ---------------------------------------------------------------- camera stage

struct CameraJob {
    float *R, *G, *B;
    int gw, gh;
    float gr, gg, gb, push; // colour gains and exposure push
    float vg;               // vignette
    float n;                // sensor noise amount (0 = none)
    // h is the highlight setting as stored and hc the same limited to 0 to 1. knee is the level
    // where the soft shoulder begins, and span is what remains from there up to 1.
    float h, hc, knee, span;
    // s1 drives the grain of single pixels, s2 and s3 the blotches of 2 x 2 pixels that go to red
    // and to blue.
    NR_U32 s1, s2, s3;
};

// The camera stage over one chunk of n pixels of row y starting at column x0
// (even), in place: each step is its own loop over the chunk so that all but
// the highlight knee run on vector lanes, every pixel getting the operations
// of the plain per-pixel order.
static void camera_chunk(const CameraJob *j, float *R, float *G, float *B, int x0, int y, int n)
{
    // An even start and at most 256 pixels touch no more than 128 pairs, so the half-length arrays
    // suffice for g2 and g3.
    float ge[kNoiseChunk], g2[kNoiseChunk / 2 + 1], g3[kNoiseChunk / 2 + 1], c2e[kNoiseChunk], c3e[kNoiseChunk];
    const float gr = j->gr, gg = j->gg, gb = j->gb, push = j->push;
    for (int i = 0; i < n; i++) {
        R[i] = R[i] * gr * push;
        G[i] = G[i] * gg * push;
        B[i] = B[i] * gb * push;
    }
    if (j->vg > 0.0f) {
        // u and v run from -1 to 1 between the edges, measured at pixel centres, so the darkening
        // is symmetrical. In a corner u * u + v * v comes close to 2, and a vignette of 1 leaves
        // about 0.16 of the light there.
        const float v = ((float)y + 0.5f) / (float)j->gh * 2.0f - 1.0f, vg = j->vg, gwf = (float)j->gw;
        for (int i = 0; i < n; i++) {
            float u = ((float)(x0 + i) + 0.5f) / gwf * 2.0f - 1.0f;
            float f = 1.0f - 0.6f * vg * 0.7f * (u * u + v * v);
            R[i] *= f;
            G[i] *= f;
            B[i] *= f;
        }
    }
    if (j->n > 0.0f) {
        // Fine grain per pixel, blotches per 2 x 2 pixels.
        const NR_U32 h0 = (NR_U32)x0 >> 1, h1 = (NR_U32)(x0 + n - 1) >> 1;
        gauss3_row(j->s1, (NR_U32)x0, (NR_U32)y, n, ge);
        gauss3_row(j->s2, h0, (NR_U32)y >> 1, (int)(h1 - h0 + 1), g2);
        gauss3_row(j->s3, h0, (NR_U32)y >> 1, (int)(h1 - h0 + 1), g3);
        for (int i = 0; i < n; i++) {
            // Indexing by i >> 1 matches the 2 x 2 grid only because x0 is even; camera_rows
            // starts its chunks at multiples of 256.
            c2e[i] = g2[i >> 1];
            c3e[i] = g3[i >> 1];
        }
        const float amount = j->n;
        for (int i = 0; i < n; i++) {
            float r = R[i], g = G[i], b = B[i];
            float L = 0.299f * r + 0.587f * g + 0.114f * b;
            float w = L < 0.0f ? 1.0f : 1.0f - minf(L, 1.0f);
            // Noise is strongest in the shadows: at amount 1 the scale is 1.25 x 0.055 on black
            // and 0.35 x 0.055 on white. The luma is taken from the pixel before any noise is
            // added to it.
            float a = (0.9f * w + 0.35f) * 0.055f * amount;
            float e = 2.0f * ge[i] * a;
            float c1 = 2.0f * c2e[i] * a * 0.8f;
            float c2 = 2.0f * c3e[i] * a * 0.8f;
            // The fine grain goes equally to all three channels and looks grey. The blotches lift
            // red and blue on their own while green moves the other way, so they show mainly as
            // colour.
            R[i] = r + (e + c1);
            G[i] = g + (e - 0.4f * (c1 + c2));
            B[i] = b + (e + c2);
        }
    }
    // Highlight knee: the rare samples above it take the soft shoulder.
    const float k = j->knee, z = j->span;
    float *const P[3] = {R, G, B};
    for (int c = 0; c < 3; c++) {
        float *p = P[c];
        for (int i = 0; i < n; i++)
            p[i] = maxf(p[i], 0.0f); // also sends a non-number to 0
        // Above the knee the curve flattens towards knee + span = 1. With highlights 1 the knee is
        // 0.65, and a sample of 1.0 becomes 0.65 + 0.35 x tanh(1), about 0.917. With highlights 0
        // the span is 0, and the lower limit in the divisor avoids a division by zero.
        for (int i = 0; i < n; i++)
            if (p[i] > k)
                p[i] = k + z * tanhf((p[i] - k) / maxf(z, 0.001f));
        for (int i = 0; i < n; i++)
            p[i] = minf(p[i], 1.0f);
    }
    if (j->h > 0.0f) {
        const float hc = j->hc;
        for (int i = 0; i < n; i++) {
            float r = R[i], g = G[i], b = B[i];
            // The brightest channel decides, and all three move towards white by the same share,
            // so a bright colour washes out. The share begins at 0.82 and reaches 0.8 hc at 1.0.
            float m = maxf(r, maxf(g, b));
            float bb = clamp01((m - 0.82f) / 0.18f);
            bb = smooth01(bb) * hc * 0.8f;
            R[i] = r + (1.0f - r) * bb;
            G[i] = g + (1.0f - g) * bb;
            B[i] = b + (1.0f - b) * bb;
        }
    }
}

static int camera_rows(const void *job, int first, int end)
{
    const CameraJob *j = (const CameraJob *)job;
    for (int y = first; y < end; y++) {
        const size_t row = (size_t)y * (size_t)j->gw;
        for (int x0 = 0; x0 < j->gw; x0 += kNoiseChunk) {
            const int n = j->gw - x0 < kNoiseChunk ? j->gw - x0 : kNoiseChunk;
            camera_chunk(j, j->R + row + x0, j->G + row + x0, j->B + row + x0, x0, y, n);
        }
    }
    return 0;
}

// Applies exposure, tint, vignette, noise and highlights in place. The held frame goes through the
// same stage with noise 0, so it matches the current frame in tone without random differences.
// gSeed must be set on this thread first.
void camera_stage(const RTParams *p, float *R, float *G, float *B, int gw, int gh, int fr, int noise)
{
    if (!p || !R || !G || !B || gw < 1 || gh < 1)
        return;
    CameraJob j;
    j.R = R;
    j.G = G;
    j.B = B;
    j.gw = gw;
    j.gh = gh;
    const float warmth = rt_to_float(p->warmth), tint = rt_to_float(p->tint);
    j.h = rt_to_float(p->highlights);
    j.hc = clamp01(j.h);
    // Full highlights lower the knee to 0.65; at zero it sits at 1, which leaves a plain clip.
    j.knee = 1.0f - 0.35f * j.hc;
    j.span = 1.0f - j.knee;
    j.gr = 1.0f + 0.3f * warmth - 0.08f * tint;
    j.gg = 1.0f + 0.25f * tint;
    j.gb = 1.0f - 0.3f * warmth - 0.08f * tint;
    j.push = 1.0f + 0.7f * j.h;
    j.vg = rt_to_float(p->vignette);
    j.n = noise ? rt_to_float(p->sensorNoise) : 0.0f;
    // Each frame uses three consecutive stream numbers: frame 0 takes 1 to 3 and frame 1 takes 4
    // to 6. The multiplier must stay at least as large as the number of streams, or neighbouring
    // frames would share a pattern.
    const NR_U32 base = gSeed + 3u * (NR_U32)fr;
    j.s1 = mix(base + 1u);
    j.s2 = mix(base + 2u);
    j.s3 = mix(base + 3u);
    par_rows(gh, camera_rows, &j);
}

// ---------------------------------------------------------------- fields

static void fields_stage(const RTParams *p, float *const cur[3], float *const *field, int gw, int gh)
{
    // Mode 1 replaces every second line by that line of the other field: the odd lines when
    // fieldOrder is 0.5 or less, else the even ones. Without field planes it does nothing. Mode 2
    // needs no second picture, as it copies each even line onto the odd line below it.
    const size_t w = (size_t)gw;
    int mode = trunc_i32(p->fieldMode);
    if (mode == 1 && field) {
        int first = p->fieldOrder <= 0.5 ? 1 : 0;
        for (int c = 0; c < 3; c++)
            for (int y = first; y < gh; y += 2)
                memcpy(cur[c] + (size_t)y * w, field[c] + (size_t)y * w, w * sizeof(float));
    } else if (mode == 2 && gh >= 2) {
        for (int c = 0; c < 3; c++)
            for (int y = 1; y < gh; y += 2)
                memcpy(cur[c] + (size_t)y * w, cur[c] + (size_t)(y - 1) * w, w * sizeof(float));
    }
}

// ---------------------------------------------------------------- fringe, YCbCr, subsampling

// Violet halo around clipped highlights. M and A are free working planes.
// Returns -1 when the glow could not be blurred (the fringe is then left out).
static int fringe_stage(const RTParams *p, float *R, float *G, float *B, float *M, float *A, int gw, int gh)
{
    const float amount = rt_to_float(p->fringe);
    if (!(amount > 0.0f))
        return 0;
    const size_t N = (size_t)gw * (size_t)gh;
    // M marks near-clipped pixels, rising from 0 at a level of 0.8 to 1 at 0.99. A starts as a
    // copy and is blurred into the glow, while M stays sharp to keep the halo off the highlight
    // itself.
    for (size_t i = 0; i < N; i++) {
        float m = maxf(R[i], maxf(G[i], B[i]));
        M[i] = smooth01(clamp01((m - 0.8f) / 0.19f));
        A[i] = M[i];
    }
    float k[RT_MAX_TAPS];
    RTBlurJob j = {A, gw, gh, 0, k};
    // The blur radius follows the raster width, 2.2 samples at 640, so the halo has the same size
    // in the picture. The lower limit of 0.8 keeps some spread on small rasters.
    j.half = rt_gauss_kernel(maxf(2.2f * (float)gw / 640.0f, 0.8f), k);
    if (par_rows(gh, blur_h_rows, &j) || par_rows(gw, blur_v_cols, &j))
        return -1;
    for (size_t i = 0; i < N; i++) {
        float L = 0.299f * R[i] + 0.587f * G[i] + 0.114f * B[i];
        // The halo needs glow from nearby, is removed where the pixel is itself clipped, and
        // weakens on bright ground. Subtracting 0.15 cuts off the faint outer part of the blur.
        float U = clamp01(2.4f * A[i] - 0.15f) * (1.0f - M[i]) * (1.0f - 0.6f * L) * amount * 0.85f;
        // Each channel is scaled down and then gets its share of the halo colour. At U = 1 red
        // becomes 0.65 R + 0.55, green 0.4 G + 0.05 and blue 0.8 B + 0.85. Results above 1 stay
        // until to_rgb limits them.
        R[i] = R[i] * (1.0f - 0.35f * U) + 0.55f * U;
        G[i] = G[i] * (1.0f - 0.6f * U) + 0.05f * U;
        B[i] = B[i] * (1.0f - 0.2f * U) + 0.85f * U;
    }
    return 0;
}

// A per-sample pass over whole planes of gw-sample rows, split over row
// bands (every sample on its own: the bands never change a result).
struct RTPlaneJob {
    // The first three pointers are inputs and the next three outputs, whatever they hold: rgb_rows
    // uses the same record the other way round, with luma and colour coming in through R, G and B.
    const float *R, *G, *B;
    float *Y, *Cb, *Cr;
    size_t w;
    float c, a;
};

static int ycc_rows(const void *job, int first, int end)
{
    const RTPlaneJob *j = (const RTPlaneJob *)job;
    const float c = j->c, a = j->a;
    const float *R = j->R, *G = j->G, *B = j->B;
    float *Y = j->Y, *Cb = j->Cb, *Cr = j->Cr;
    for (size_t i = (size_t)first * j->w; i < (size_t)end * j->w; i++) {
        float y0 = 0.299f * R[i] + 0.587f * G[i] + 0.114f * B[i];
        // Contrast turns about middle grey, so 0.5 stays in place. The colour differences are made
        // from the luma before contrast and are centred on zero, so only saturation scales them.
        Y[i] = (y0 - 0.5f) * c + 0.5f;
        Cb[i] = (B[i] - y0) * 0.564f * a;
        Cr[i] = (R[i] - y0) * 0.713f * a;
    }
    return 0;
}

static void to_ycc(const RTParams *p, const float *R, const float *G, const float *B, float *Y, float *Cb,
                   float *Cr, int gw, int gh)
{
    RTPlaneJob j = {R, G, B, Y, Cb, Cr, (size_t)gw, rt_to_float(p->contrast), rt_to_float(p->saturation)};
    par_rows(gh, ycc_rows, &j);
}

// Interpolation taps between cell centres for one axis of n samples in
// cells of size s (nc cells).
static void cell_axis(int i, int s, int nc, int *c0, int *c1, float *f)
{
    // Finds the two cells around sample i in units of cells. For cells of 2, sample 1 lies at 0.25
    // and sample 2 at 0.75 between cells 0 and 1. Samples before the first centre take that cell
    // alone, and in the last cell both indices are equal, so the fraction has no effect.
    float v = ((float)i + 0.5f) / (float)s - 0.5f;
    int c = (int)floorf(v);
    float fr;
    if (c >= 0) {
        fr = v - (float)c;
    } else {
        c = 0;
        fr = 0.0f;
    }
    if (c > nc - 1)
        c = nc - 1;
    *c0 = c;
    *c1 = c + 1 < nc ? c + 1 : nc - 1;
    *f = fr;
}

// One chroma plane P (gw x gh) and its cell means (cw x ch cells of h x v).
struct RTSubJob {
    float *P, *cell;
    int gw, gh, h, v, cw, ch;
};

// Cell means of cell rows [first, end).
static int sub_cell_rows(const void *job, int first, int end)
{
    const RTSubJob *q = (const RTSubJob *)job;
    const int gw = q->gw, gh = q->gh, h = q->h, v = q->v, cw = q->cw;
    const float *P = q->P;
    for (int j = first; j < end; j++)
        for (int i = 0; i < cw; i++) {
            // Cells at the right and bottom edges are cut to the plane, and the mean uses the
            // samples really there. With 641 columns in cells of 4, cell 160 holds column 640
            // alone.
            int xa = h * i, xb = xa + h < gw ? xa + h : gw;
            int ya = v * j, yb = ya + v < gh ? ya + v : gh;
            float sum = 0.0f;
            int n = 0;
            for (int y = ya; y < yb; y++)
                for (int x = xa; x < xb; x++) {
                    sum += P[(size_t)y * (size_t)gw + (size_t)x];
                    n++;
                }
            q->cell[(size_t)j * (size_t)cw + (size_t)i] = n > 0 ? sum / (float)n : 0.0f;
        }
    return 0;
}

// The cells interpolated back over plane rows [first, end).
static int sub_up_rows(const void *job, int first, int end)
{
    const RTSubJob *q = (const RTSubJob *)job;
    const int gw = q->gw, h = q->h, v = q->v, cw = q->cw, ch = q->ch;
    for (int y = first; y < end; y++) {
        int r0, r1;
        float fy;
        // This pass overwrites P and reads only the cell means, so all means must be finished
        // before it starts.
        cell_axis(y, v, ch, &r0, &r1, &fy);
        const float *row0 = q->cell + (size_t)r0 * (size_t)cw, *row1 = q->cell + (size_t)r1 * (size_t)cw;
        float *out = q->P + (size_t)y * (size_t)gw;
        for (int x = 0; x < gw; x++) {
            int c0, c1;
            float fx;
            cell_axis(x, h, cw, &c0, &c1, &fx);
            float top = row0[c0] + (row0[c1] - row0[c0]) * fx;
            float bot = row1[c0] + (row1[c1] - row1[c0]) * fx;
            out[x] = top + (bot - top) * fy;
        }
    }
    return 0;
}

// Returns -1 when a plane had to keep its full colour resolution.
static int subsample_stage(const RTParams *p, float *Cb, float *Cr, int gw, int gh)
{
    int s = trunc_i32(p->subsampling);
    if (s < 1 || s > 3)
        return 0;
    // Mode 1 averages 2 x 1 samples, mode 2 takes 4 x 1 and mode 3 takes 2 x 2. Other values have
    // already left the function.
    const int h = s == 2 ? 4 : 2, v = s == 3 ? 2 : 1;
    const int cw = (gw + h - 1) / h, ch = (gh + v - 1) / v;
    int rc = 0;
    float *planes[2] = {Cb, Cr};
    for (int k = 0; k < 2; k++) {
        float *P = planes[k];
        float *cell = alloc_floats((size_t)cw * (size_t)ch);
        // A failed allocation skips this plane only; the other still gets its own attempt, so one
        // colour plane can end up finer than the other.
        if (!cell) {
            rc = -1;
            continue;
        }
        RTSubJob sj = {P, cell, gw, gh, h, v, cw, ch};
        par_rows(ch, sub_cell_rows, &sj);
        par_rows(gh, sub_up_rows, &sj);
        free(cell);
    }
    return rc;
}

// ---------------------------------------------------------------- block compression

float gCos[8][8];
// code_block works with whole rows in its lanes, and multiplying by the transpose from the right
// needs the columns of gCos as rows.
static float gCosT[8][8]; // transposed
static pthread_once_t gCosOnce = PTHREAD_ONCE_INIT;

static void dct_build(void)
{
    const double pi = 3.14159265358979323846;
    for (int k = 0; k < 8; k++)
        for (int n = 0; n < 8; n++) {
            // These factors make the matrix orthonormal, so its transpose is its inverse and
            // code_block needs no further scaling. The values are computed in double and rounded
            // once.
            double a = k == 0 ? 0.5 / sqrt(2.0) : 0.5;
            gCos[k][n] = (float)(a * cos((2.0 * n + 1.0) * k * pi / 16.0));
        }
    for (int k = 0; k < 8; k++)
        for (int n = 0; n < 8; n++)
            gCosT[n][k] = gCos[k][n];
}

void dct_init_once(void)
{
    // Must run before code_block, which reads the tables without a check of its own. Several
    // threads may call it: one builds the tables and the others wait until they are complete.
    pthread_once(&gCosOnce, dct_build);
}

struct BlockJob {
    float *P[3];        // Y, Cb, Cr
    const float *H[3];  // held Y, Cb, Cr, or none
    int gw, gh, nbx, nby;
    // qs is the base quantiser step, mb times cp tells how much motion coarsens it, and smear
    // scales the chance that a moving block keeps its old picture.
    float qs, cp, mb, smear;
    NR_U32 rowkey; // S(5 fr + 41)
};

// Nearest integer, halves away from zero (roundf), kept inline: a value of
// 2^23 or more is already whole.
static inline float round_half_away(float x)
{
    if (!(fabsf(x) < 8388608.0f))
        return x; // whole, or not a number
    // Cutting towards zero and then looking at the exact remainder avoids the error of adding 0.5
    // first, where 0.49999997 would round to 1. For -2.5 the whole part is -2 and the remainder
    // -0.5, giving -3.
    const float t = (float)(int)x;
    const float d = x - t; // exact
    if (d >= 0.5f)
        return t + 1.0f;
    if (d <= -0.5f)
        return t - 1.0f;
    return t;
}

// Eight float lanes as two halves; each lane does exactly the scalar
// operations.
struct v8f {
    v4f lo, hi;
};

static inline v8f v8_load(const float *p)
{
    v8f v = {v4_load(p), v4_load(p + 4)};
    return v;
}

static inline void v8_store(float *p, v8f v)
{
    v4_store(p, v.lo);
    v4_store(p + 4, v.hi);
}

// acc + c x v in every lane.
static inline v8f v8_madd(v8f acc, float c, v8f v)
{
    const v4f cv = v4_splat(c);
    v8f r = {acc.lo + cv * v.lo, acc.hi + cv * v.hi};
    return r;
}

// One 8 x 8 block of one plane: forward transform, quantisation, inverse.
// Each product of the four matrix products is a sum over its index in
// ascending order from zero; the eight outputs of a row are made together.
static void code_block(float *P, int gw, int gh, int bx, int by, float w, float g, float o, float Q)
{
    float V[8][8], T[8][8], F[8][8];
    // Positions past the raster repeat its last row or column, so a partly filled block has no
    // artificial edge to encode. Adding o moves a colour plane centred on zero to the range of
    // luma before scaling to 8-bit units.
    for (int i = 0; i < 8; i++) {
        int y = by * 8 + i;
        y = y < gh ? y : gh - 1;
        for (int j = 0; j < 8; j++) {
            int x = bx * 8 + j;
            x = x < gw ? x : gw - 1;
            V[i][j] = (P[(size_t)y * (size_t)gw + (size_t)x] + o) * 255.0f - 128.0f;
        }
    }
    const v8f zero = {v4_splat(0.0f), v4_splat(0.0f)};
    for (int u = 0; u < 8; u++) { // T = C V: T[u][j] = sum over i of C[u][i] V[i][j]
        v8f acc = zero;
        for (int i = 0; i < 8; i++)
            acc = v8_madd(acc, gCos[u][i], v8_load(V[i]));
        v8_store(T[u], acc);
    }
    const float base = w * Q;
    for (int u = 0; u < 8; u++) { // F = T C^T: F[u][v] = sum over j of T[u][j] C[v][j], quantised
        v8f acc = zero;
        for (int j = 0; j < 8; j++)
            acc = v8_madd(acc, T[u][j], v8_load(gCosT[j]));
        v8_store(F[u], acc);
        for (int v = 0; v < 8; v++) {
            // The first coefficient, the block's mean, gets the finest step but not one below 1.
            // The others grow with frequency: with compression 0.5, no motion and luma, the base
            // is 2.5, the mean's step 2.0 and that of u = v = 1 is 2.5 x 4.45 = 11.125.
            float step = (u == 0 && v == 0) ? maxf(0.8f * base, 1.0f)
                                            : base * (1.0f + g * (float)(u + v) + 0.25f * (float)(u * v));
            // A coefficient smaller than half its step becomes zero; that loss of detail is what
            // makes the block pattern visible.
            F[u][v] = round_half_away(F[u][v] / step) * step;
        }
    }
    for (int i = 0; i < 8; i++) { // T = C^T F': T[i][v] = sum over u of C[u][i] F[u][v]
        v8f acc = zero;
        for (int u = 0; u < 8; u++)
            acc = v8_madd(acc, gCos[u][i], v8_load(F[u]));
        v8_store(T[i], acc);
    }
    for (int i = 0; i < 8; i++) { // V' = T C: V'[i][j] = sum over v of T[i][v] C[v][j], inside the raster
        // Only positions inside the raster are written back, so the repeated samples used to fill
        // the block are dropped.
        int y = by * 8 + i;
        if (y >= gh)
            break;
        v8f acc = zero;
        for (int v = 0; v < 8; v++)
            acc = v8_madd(acc, T[i][v], v8_load(gCos[v]));
        float out[8];
        v8_store(out, acc);
        for (int j = 0; j < 8; j++) {
            int x = bx * 8 + j;
            if (x >= gw)
                break;
            P[(size_t)y * (size_t)gw + (size_t)x] = (out[j] + 128.0f) / 255.0f - o;
        }
    }
}

// Worker over raster lines: each block row is coded by the range that holds
// its first line, so any split gives the same result.
static int block_rows(const void *job, int first, int end)
{
    const BlockJob *j = (const BlockJob *)job;
    static const float kW[3] = {1.0f, 1.5f, 1.5f}, kG[3] = {1.6f, 2.8f, 2.8f}, kO[3] = {0.0f, 0.5f, 0.5f};
    for (int by = (first + 7) / 8; by < j->nby && by * 8 < end; by++) {
        const NR_U32 Bk = mix(j->rowkey ^ (NR_U32)(by >> 1));
        const int y0 = by * 8, y1 = y0 + 8 < j->gh ? y0 + 8 : j->gh;
        for (int bx = 0; bx < j->nbx; bx++) {
            const int x0 = bx * 8, x1 = x0 + 8 < j->gw ? x0 + 8 : j->gw;
            float m = 0.0f;
            if (j->H[0] && x1 > x0) {
                float sum = 0.0f;
                int n = 0;
                for (int y = y0; y < y1; y++)
                    for (int x = x0; x < x1; x++) {
                        size_t i = (size_t)y * (size_t)j->gw + (size_t)x;
                        sum += fabsf(j->P[0][i] - j->H[0][i]);
                        n++;
                    }
                // m is seven times the mean luma difference to the held frame, so a mean
                // difference of 1/7 already counts as full motion. Without held planes m stays 0
                // and the block is coded with the base step.
                m = clamp01(7.0f * sum / (float)n);
                // Shifting both block indices right by one gives the four blocks of a 16 x 16 area
                // the same random draw, so stale areas tend to appear in larger pieces. Even at
                // full motion and smear the chance is 0.6, and below the motion limit of 0.15 a
                // block is not replaced.
                if (j->smear > 0.0f && m > 0.15f && m * 0.6f * j->smear > uni(mix(Bk ^ (NR_U32)(bx >> 1)))) {
                    for (int c = 0; c < 3; c++)
                        for (int y = y0; y < y1; y++)
                            memcpy(j->P[c] + (size_t)y * (size_t)j->gw + x0, j->H[c] + (size_t)y * (size_t)j->gw + x0,
                                   (size_t)(x1 - x0) * sizeof(float));
                }
            }
            // Motion makes the step coarser. With compression 0.5 and motionBlocking 0.5, full
            // motion gives (1 + 1.1) x 2.5 = 5.25 in place of 2.5. A block just replaced by its
            // held copy is still coded with this step.
            const float Q = (1.0f + m * j->mb * j->cp) * j->qs;
            for (int c = 0; c < 3; c++)
                code_block(j->P[c], j->gw, j->gh, bx, by, kW[c], kG[c], kO[c], Q);
        }
    }
    return 0;
}

// Returns -1 when the held frame's planes could not be allocated (the motion
// measure and stale blocks are then left out).
static int block_stage(const RTParams *p, float *Y, float *Cb, float *Cr, float *const *held, int gw, int gh,
                       int fr)
{
    const float c = rt_to_float(p->compression);
    if (!(c > 0.0f))
        return 0;
    int rc = 0;
    const size_t N = (size_t)gw * (size_t)gh;
    float *hp = NULL;
    // The held frame is converted with the same contrast and saturation as the current one;
    // otherwise those settings would register as motion. If its planes cannot be allocated, coding
    // goes on without them and the failure is reported through rc.
    if (held) {
        hp = alloc_floats(3 * N);
        if (hp)
            to_ycc(p, held[0], held[1], held[2], hp, hp + N, hp + 2 * N, gw, gh);
        else
            rc = -1;
    }
    BlockJob j;
    j.P[0] = Y;
    j.P[1] = Cb;
    j.P[2] = Cr;
    for (int k = 0; k < 3; k++)
        j.H[k] = hp ? hp + (size_t)k * N : NULL;
    j.gw = gw;
    j.gh = gh;
    j.nby = (gh + 7) / 8;
    j.nbx = (gw + 7) / 8 > 1 ? (gw + 7) / 8 : 1;
    // The step grows with the square of the setting, from just above 0.5 for slight compression to
    // 8.5 at 1, so the low end of the range stays subtle.
    j.qs = 8.0f * c * c + 0.5f;
    j.cp = c + 0.5f;
    j.mb = 2.2f * rt_to_float(p->motionBlocking);
    j.smear = rt_to_float(p->blockSmear);
    // S reads this thread's seed, so the key is made here and not in the workers.
    j.rowkey = S(5u * (NR_U32)fr + 41u);
    par_rows(j.nby * 8, block_rows, &j);
    free(hp);
    return rc;
}

// ---------------------------------------------------------------- tape stage

struct YccPlanes {
    // tape_stage exchanges these pointers while it runs, so later stages must go through this
    // record and not assume where a plane lies in the shared allocation.
    float *Y, *Cb, *Cr, *T; // T: scratch plane
};

// The steps of one tape pass that keep to their own row, run together on a
// band of rows so that each row goes through all of them while it is at hand.
// Luma: bandwidth blur, peaking and echo (through a blurred copy of the row
// in T), snow, levels (black b, white clip k). Colour: noise, then, for
// copies, the fade.
struct TapeRowsJob {
    float *Y, *T, *Cb, *Cr;
    int gw;
    const RTBlurJob *blurL, *blurS; // none: step left out
    RTSharpenJob sharp;
    const RTNoiseJob *noise;
    float b, k;
};

static int luma_pass_rows(const void *job, int first, int end)
{
    const TapeRowsJob *j = (const TapeRowsJob *)job;
    const int n = j->gw;
    int h = j->blurL ? j->blurL->half : 0;
    // One line buffer serves both blurs, so it is sized for the wider of the two kernels. If it
    // cannot be had, the rows of this band skip all steps of the pass.
    if (j->blurS && j->blurS->half > h)
        h = j->blurS->half;
    float *tmp = NULL;
    if (j->blurL || j->blurS) {
        tmp = alloc_floats(2 * (size_t)n + 2 * (size_t)h);
        if (!tmp)
            return -1;
    }
    const float b = j->b, k = j->k;
    // Bands of eight rows, so that the snow runs eight rows along together.
    for (int y0 = first; y0 < end; y0 += 8) {
        const int y1 = end - y0 < 8 ? end : y0 + 8;
        for (int y = y0; y < y1; y++) {
            float *Y = j->Y + (size_t)y * (size_t)n;
            if (j->blurL)
                blur_line(Y, 1, n, j->blurL->half, j->blurL->kernel, tmp);
            if (j->blurS) {
                // T must receive the row after the bandwidth blur and before peaking, because
                // sharpen_rows compares the two.
                float *T = j->T + (size_t)y * (size_t)n;
                memcpy(T, Y, (size_t)n * sizeof(float));
                blur_line(T, 1, n, j->blurS->half, j->blurS->kernel, tmp);
                sharpen_rows(&j->sharp, y, y + 1);
            }
        }
        // Noise comes after blur and peaking, so the snow keeps its own grain and is not
        // sharpened, and before the level step, so bright specks are clipped with the picture.
        if (j->noise)
            luma_noise_rows(j->noise, y0, y1);
        for (int y = y0; y < y1; y++) {
            float *Y = j->Y + (size_t)y * (size_t)n;
            for (int x = 0; x < n; x++) {
                float v = Y[x];
                // A positive black level lifts 0 to b and leaves 1 in place. A negative one
                // crushes: with b = -0.1 a sample of 0.1 becomes 0 and 1 stays 1.
                v = b >= 0.0f ? v * (1.0f - b) + b : (v + b) / (1.0f + b);
                // Above the white clip the slope drops to 0.15 in place of a hard stop: with k =
                // 0.95 a sample of 1.15 comes out as 0.98.
                if (v > k)
                    v = k + (v - k) * 0.15f;
                Y[x] = v;
            }
        }
    }
    free(tmp);
    return 0;
}

static int colour_tail_rows(const void *job, int first, int end)
{
    const TapeRowsJob *j = (const TapeRowsJob *)job;
    const size_t n = (size_t)j->gw;
    for (int y = first; y < end; y++) {
        if (j->noise)
            chroma_noise_rows(j->noise, y, y + 1);
        float *Cb = j->Cb + (size_t)y * n, *Cr = j->Cr + (size_t)y * n;
        for (size_t x = 0; x < n; x++) {
            // Each copy takes 3 percent of the colour and pushes Cb slightly upward, so three
            // copies keep about 91 percent. Noise is added to the row first, as if the whole plane
            // had been given noise before the fade.
            Cb[x] = 0.97f * Cb[x] + 0.004f;
            Cr[x] = 0.97f * Cr[x];
        }
    }
    return 0;
}

// Recording plus every generation copy. Returns -1 when a blur could not
// allocate its line (that blur is then incomplete).
static int tape_stage(const RTParams *p, YccPlanes *pl, int gw, int gh, int fr)
{
    // Sizes below are given in samples of a 640-wide raster, and W converts them to this one, so
    // the look does not depend on the line count.
    const float W = (float)gw / 640.0f;
    double gd = p->generations;
    // Limits the copies to 0 to 8 before the conversion to int; a non-number fails the first test
    // and gives none.
    gd = gd > 0.0 ? (gd < 8.0 ? gd : 8.0) : 0.0;
    const int gens = (int)round(gd);
    const float ld = rt_to_float(p->lumaDetail), cd = rt_to_float(p->chromaDetail);
    // Less detail means a wider blur: 0.42 gives a sigma of about 0.89. The constants for very low
    // settings equal the formula at the threshold (0.375 / 0.03 = 12.5), so the width does not
    // jump there and cannot grow without limit.
    const float sL = ld < 0.03f ? 12.5f : 0.375f / minf(ld, 1.0f);
    const float sC = cd < 0.02f ? 18.75f : 0.375f / minf(cd, 1.0f);
    const float sS = maxf(1.6f * W, 0.7f), e = maxf(2.6f * W, 1.0f);
    const float bw = minf(0.4f * W + 0.55f, 0.95f);
    const float r = clampf(1.0f - 0.12f / maxf(W, 0.2f), 0.5f, 0.95f);
    // Frame and pass are mixed into the noise keys, so each copy adds a new pattern.
    // chroma_noise_rows also uses the number after its key, which is why the colour key is the
    // higher one.
    const NR_U32 kL = 11u * (NR_U32)fr + 5u, kC = 11u * (NR_U32)fr + 6u;
    const float sharpen = rt_to_float(p->sharpen), ringing = rt_to_float(p->ringing);
    const float bleed = rt_to_float(p->bleed), lnoise = rt_to_float(p->lumaNoise), cnoise = rt_to_float(p->chromaNoise);
    const float shx = rt_to_float(p->chromaShiftX);
    // Tells whether any colour step would change something; if not, the blur, shift and plane
    // exchange are left out. Written as a negation, so a non-number in these settings takes the
    // full path.
    const bool colour = !(ld >= 0.98f && cd >= 0.98f && bleed <= 0.0f && lnoise <= 0.0f && cnoise <= 0.0f &&
                          p->chromaShiftX == 0.0 && p->chromaShiftY == 0.0);
    // The smear grows quickly for small settings: at a width of 640, a bleed of 0.55 gives 0.55 to
    // the power 0.6 times 0.95, about 0.66. The caps keep it below 1, where the recursion would
    // stop taking in new samples.
    const float g = powf(clampf(bleed > 0.0f ? bleed : 0.0f, 0.0f, 0.98f), 0.6f) * bw;

    float kLum[RT_MAX_TAPS], kChr[RT_MAX_TAPS], kShp[RT_MAX_TAPS];
    // The kernels do not change between passes, so they are made once. The luma records keep a
    // null plane because luma_pass_rows takes only the half width and the taps from them.
    RTBlurJob jL = {NULL, gw, gh, rt_gauss_kernel(sL, kLum), kLum};
    RTBlurJob jC = {NULL, gw, gh, rt_gauss_kernel(sC, kChr), kChr};
    RTBlurJob jS = {NULL, gw, gh, rt_gauss_kernel(sS, kShp), kShp};
    int rc = 0;

    const bool peaking = sharpen > 0.0f || ringing > 0.0f;
    // Pass 0 is the recording and each further pass one copy. Copies add less: noise and sideways
    // shift at 0.6, the black level at 0.35 and the vertical shift at 0.5 of the setting.
    for (int pass = 0; pass <= gens; pass++) {
        const float pf = pass == 0 ? 1.0f : 0.6f;
        // Luma, row by row: the colour planes are not touched, and T is
        // free again before the colour path takes it.
        RTNoiseJob jn = {pl->Y, NULL, NULL, gw, 101u * (NR_U32)pass + kL, 0.07f * lnoise * pf, 0.0f, gSeed};
        TapeRowsJob lj = {pl->Y, pl->T, NULL, NULL, gw, (sL >= 0.25f && ld < 0.98f) ? &jL : NULL,
                          peaking ? &jS : NULL, {pl->Y, pl->T, gw, gh, e, 1.3f * sharpen, 0.45f * ringing},
                          lnoise > 0.0f ? &jn : NULL, rt_to_float(p->blackLevel) * (pass == 0 ? 1.0f : 0.35f),
                          rt_to_float(p->whiteClip)};
        rc |= par_rows(gh, luma_pass_rows, &lj);
        if (colour) {
            // Half a line rounds up to one, so a setting of 1 moves the colour down by a whole
            // line in every copy as well, and the offset builds up with the generations.
            double sy = round(p->chromaShiftY * (pass == 0 ? 1.0 : 0.5));
            // A non-number becomes 0, and a shift beyond the raster height is limited to it, which
            // keeps the cast to int within range.
            sy = sy == sy ? (sy > gh ? gh : (sy < -gh ? -gh : sy)) : 0.0;
            float **planes[2] = {&pl->Cb, &pl->Cr};
            for (int k = 0; k < 2; k++) {
                float *P = *planes[k];
                if (cd < 0.98f && sC >= 0.25f) {
                    jC.plane = P;
                    rc |= par_rows(gh, blur_h_rows, &jC);
                }
                if (cd < 0.5f) {
                    RTColJob jv = {P, gw, gh};
                    par_rows(gw, vavg_cols, &jv);
                }
                RTShiftJob jsb = {P, pl->T, gw, gh, shx * W * pf, g, (int)sy};
                par_rows(gh, shift_bleed_rows, &jsb);
                *planes[k] = pl->T; // the shifted plane takes P's place; P is scratch now
                // After both planes have had their turn, Cb lies in the old scratch plane, Cr in
                // the old Cb plane, and the old Cr plane is scratch. This saves copying, but
                // pointers taken from pl before this are out of date.
                pl->T = P;
            }
        }
        // Built after the exchange above so that it points to the current colour planes.
        RTNoiseJob jc = {NULL, pl->Cb, pl->Cr, gw, 101u * (NR_U32)pass + kC, 0.1f * cnoise * pf, r, gSeed};
        TapeRowsJob cj = {NULL, NULL, pl->Cb, pl->Cr, gw, NULL, NULL, {}, cnoise > 0.0f ? &jc : NULL, 0.0f, 0.0f};
        if (cnoise > 0.0f && pass >= 1)
            par_rows(gh, colour_tail_rows, &cj);
        else if (cnoise > 0.0f)
            par_rows(gh, chroma_noise_rows, &jc);
        else if (pass >= 1)
            par_rows(gh, colour_tail_rows, &cj);
    }
    return rc ? -1 : 0;
}

// ---------------------------------------------------------------- playback errors

// Moves one line by d pixels to the right (linear interpolation; the exposed
// edge reads 0), through tmp (n floats).
static void displace_line(float *line, int n, float d, float *tmp)
{
    // The copy is needed because the line is both source and destination. With d = 2 the first two
    // samples become 0, black in luma and no colour in the other planes, and the rest move right.
    memcpy(tmp, line, (size_t)n * sizeof(float));
    for (int x = 0; x < n; x++)
        line[x] = sample_or_zero(tmp, n, (float)x - d);
}

// Per-line playback errors applied to rows [first, end): displacement, tear
// noise and rainbow, each line on its own.
struct PlaybackJob {
    float *Yp, *Cbp, *Crp;
    // One value per row: D is the displacement in samples, E the strength of tearing and Wr the
    // strength of the rainbow colours.
    const float *D, *E, *Wr;
    int gw;
    float W, frf;
    NR_U32 Tn, Da, Db;
    float wmin;
};

static int playback_rows(const void *job, int first, int end)
{
    const PlaybackJob *j = (const PlaybackJob *)job;
    const int gw = j->gw;
    const float W = j->W, frf = j->frf, wmin = j->wmin;
    const NR_U32 Tn = j->Tn, Da = j->Da, Db = j->Db;
    const float *D = j->D, *E = j->E, *Wr = j->Wr;
    // Each band takes its own line copy; without it the band's rows get none of these errors and
    // -1 is returned.
    float *lbuf = alloc_floats((size_t)gw);
    if (!lbuf)
        return -1;
    for (int y = first; y < end; y++) {
        float *Y = j->Yp + (size_t)y * (size_t)gw;
        float *Cb = j->Cbp + (size_t)y * (size_t)gw;
        float *Cr = j->Crp + (size_t)y * (size_t)gw;
        if (fabsf(D[y]) > 0.001f) {
            displace_line(Y, gw, D[y], lbuf);
            displace_line(Cb, gw, D[y], lbuf);
            displace_line(Cr, gw, D[y], lbuf);
        }
        const float c = E[y];
        if (c > 0.001f) {
            const float L = maxf((9.0f * c + 3.0f) * W, 2.0f);
            // A random start for each row shifts the borders of the tear segments, so they do not
            // line up from row to row.
            const NR_U32 o = (NR_U32)(997.0f * uni(mix(Tn ^ (NR_U32)y)));
            const NR_U32 q = mix(Da ^ (NR_U32)y), z = mix(Db ^ (NR_U32)y);
            // The share of bright segments is 0.28 c, so at full strength 28 percent of them
            // become streaks.
            const float th = 1.0f - 0.28f * c;
            for (int x = 0; x < gw; x++) {
                float u = (float)(o + (NR_U32)x) / L;
                float fu = floorf(u);
                float v = uni(mix(q ^ (NR_U32)fu));
                if (v > th) {
                    // A streak starts at full weight and fades to nothing at the end of its
                    // segment, moving towards a level between 0.8 and 1. Its colour drops to 0.3,
                    // so it looks nearly white.
                    Y[x] = Y[x] + (0.2f * v + 0.8f - Y[x]) * (1.0f - (u - fu));
                    Cb[x] *= 0.3f;
                    Cr[x] *= 0.3f;
                } else {
                    Y[x] += (uni(mix(z ^ (NR_U32)x)) - 0.5f) * 0.16f * c;
                }
            }
        }
        const float rb = Wr[y];
        if (rb > 0.001f)
            for (int x = 0; x < gw; x++) {
                // The hue angle advances with the row, the column and the frame, so the rainbow
                // bands run slanted and move in playback. Dividing by wmin keeps their width in
                // step with the raster.
                float a = 0.2f * (float)y + 0.06f * (float)x / wmin + frf;
                Cb[x] = Cb[x] + (0.22f * cosf(a) - Cb[x]) * 0.7f * rb;
                Cr[x] = Cr[x] + (0.22f * sinf(a) - Cr[x]) * 0.7f * rb;
            }
    }
    free(lbuf);
    return 0;
}

// Returns -1 when the line arrays could not be allocated (the stage is then
// left out).
static int playback_stage(const RTParams *p, YccPlanes *pl, int gw, int gh, int fr)
{
    const float jitter = rt_to_float(p->jitter), t = rt_to_float(p->tracking);
    const float hs = rt_to_float(p->headSwitch), wk = rt_to_float(p->wrinkle), d = rt_to_float(p->dropouts);
    if (!(jitter > 0.0f || t > 0.0f || hs > 0.0f || wk > 0.0f || d > 0.0f))
        return 0;
    float *arr = alloc_floats(3 * (size_t)gh);
    if (!arr)
        return -1;
    // The steps below add into D and take maxima in E, so both must begin at zero; rows without an
    // error then stay below the limits in playback_rows.
    memset(arr, 0, 3 * (size_t)gh * sizeof(float));
    float *D = arr, *E = arr + gh, *Wr = arr + 2 * (size_t)gh;
    const float W = (float)gw / 640.0f, frf = (float)fr, ghf = (float)gh;
    const NR_U32 ufr = (NR_U32)fr;

    if (jitter != 0.0f) {
        const float ph = 6.28f * uni(mix(mix(S(3) ^ 3u) ^ ufr));
        const NR_U32 s21 = S(21);
        for (int y = 0; y < gh; y++)
            D[y] = (1.1f * gauss3(s21, (NR_U32)y, ufr) + 0.9f * sinf(0.045f * (float)y + ph)) * jitter * W;
    }
    if (t > 0.0f) {
        // The tracking band moves down by (3 t + 1) x 0.004 of its path per frame. At t = 0.5 that
        // is 0.01, so it comes round every 100 frames; fmodf brings it back to the start.
        float pos = fmodf(uni(mix(mix(S(33) ^ 2u) ^ 1u)) + (3.0f * t + 1.0f) * 0.004f * frf, 1.0f);
        const float q = frf / 20.0f;
        const float qf = floorf(q);
        const int i = (int)qf;
        const NR_U32 K = mix(S(911) ^ 31u);
        // The band's strength is drawn anew every 20 frames, and the two neighbouring draws are
        // blended smoothly, so it swells and fades without a jump. A later curve sends values
        // below 0.35 to none and above 0.75 to full.
        const float a = uni(mix(K ^ (NR_U32)i)), b = uni(mix(K ^ (NR_U32)(i + 1)));
        const float s = smooth01(q - qf);
        float v = a + (b - a) * s;
        v = smooth01(clamp01((v - 0.35f) / 0.4f));
        const float amp = (0.8f * v + 0.2f) * t;
        // The path runs from 0.1 of the height above the picture to 0.1 below it, which lets the
        // band enter and leave gradually.
        const float centre = 1.2f * pos * ghf - 0.1f * ghf;
        const float hh = (0.05f * t + 0.015f) * ghf;
        const NR_U32 T = mix(S(34) ^ ufr);
        for (int y = 0; y < gh; y++) {
            float w = 1.0f - fabsf((float)y - centre) / hh;
            if (w > 0.0f) {
                float w2 = w * w * amp;
                // Displacement adds up when several errors meet on a row, while the tear strength
                // takes the larger one and so does not build up. Each row gets its own random
                // part, which frays the edge of the band.
                D[y] += (10.0f + 26.0f * (uni(mix(T ^ (NR_U32)y)) - 0.5f)) * W * w2;
                E[y] = maxf(E[y], w2);
            }
        }
    }
    if (hs > 0.0f) {
        // The disturbed strip at the bottom is 1.7 percent of the height, 8 lines of 480, with at
        // least two lines and no more than the raster has.
        int n = (int)roundf(0.017f * ghf);
        n = n > 2 ? n : 2;
        n = n < gh ? n : gh;
        const float c = W * hs;
        const NR_U32 Hs = mix(S(35) ^ ufr);
        for (int k = 0; k < n; k++) {
            int y = gh - n + k;
            // r rises to 1 on the last line and is squared, so the lines bend away ever faster
            // towards the bottom.
            float r = (float)(k + 1) / (float)n;
            D[y] += (22.0f * r * r + 5.0f * (uni(mix(Hs ^ (NR_U32)y)) - 0.5f)) * c;
            E[y] = maxf(E[y], 0.55f * hs * r);
        }
        // The line just above the strip gets a small displacement that softens the start of the
        // bend. On a raster the strip fills completely there is no such line.
        if (gh - n - 1 >= 0)
            D[gh - n - 1] += 2.0f * c;
    }
    if (wk > 0.0f) {
        const int g = fr / 15;
        // Whether a crease shows is decided once for each group of 15 frames, with a chance of
        // 0.55 times the setting, so it lasts for the whole group and does not flicker.
        if (0.55f * wk > uni(mix(mix(S(1) ^ 77u) ^ (NR_U32)g))) {
            // Within its group the crease moves down by 1.2 percent of the height per frame from a
            // random start.
            const float pos = uni(mix(mix(S(1) ^ 78u) ^ (NR_U32)g)) * ghf + 0.012f * ((float)(fr - 15 * g) * ghf);
            const float hh = (0.08f * wk + 0.04f) * ghf;
            for (int y = 0; y < gh; y++) {
                float w = 1.0f - fabsf((float)y - pos) / hh;
                if (w > 0.0f) {
                    float q = sqrtf(w);
                    D[y] += sinf(0.55f * (float)y + 1.7f * frf) * W * q * wk * 10.0f;
                    E[y] = maxf(E[y], 0.5f * q * wk);
                    Wr[y] = q * wk;
                }
            }
        }
    }

    // All per-row arrays must be complete before the bands start. The keys are hashed here because
    // the workers' threads do not have this thread's seed.
    PlaybackJob pj = {pl->Y, pl->Cb, pl->Cr, D, E, Wr, gw, W, frf, mix(S(52) ^ ufr), mix(gSeed + 13u * ufr + 50u),
                      mix(gSeed + 13u * ufr + 51u), maxf(W, 0.25f)};
    int rc = par_rows(gh, playback_rows, &pj);

    // Dropouts are drawn after the displacement, so they stay straight. They are drawn even if a
    // band above failed, and run on one thread because two dropouts can meet on the same samples.
    if (d > 0.0f) {
        // The number grows with the square of the setting: 0.15 gives 1.6 plus a random part of up
        // to 2, so one to three dropouts in a frame.
        const float cf = 70.0f * d * d + 2.0f * uni(mix(mix(S(9) ^ 9u) ^ ufr));
        const int count = cf < 1e6f ? (int)cf : 1000000; // far beyond the setting's range
        NR_U32 Rk[5];
        for (int k = 0; k < 5; k++)
            Rk[k] = mix(S(61u + (NR_U32)k) ^ ufr);
        const NR_U32 R0 = mix(gSeed + ufr);
        for (int i = 0; i < count; i++) {
            const NR_U32 ui = (NR_U32)i;
            const int y0 = (int)(uni(mix(Rk[0] ^ ui)) * ghf);
            // The random fraction times the height can round up to the height itself, so the row
            // is checked before use; the column gets the same check below.
            if (y0 >= gh)
                continue;
            const int x0 = (int)(uni(mix(Rk[1] ^ ui)) * (float)gw);
            const float u3 = uni(mix(Rk[2] ^ ui));
            // Squaring the random number favours short dropouts; at a width of 640 they run from 3
            // to just under 58 samples.
            const float len = (55.0f * u3 * u3 + 3.0f) * W;
            const bool black = uni(mix(Rk[3] ^ ui)) < 0.18f;
            const int lines = uni(mix(Rk[4] ^ ui)) > 0.75f ? 2 : 1;
            if (!(len > 0.0f) || x0 >= gw)
                continue;
            for (int y = y0; y < y0 + lines && y < gh; y++) {
                const NR_U32 st = mix(R0 ^ (NR_U32)y);
                float *Y = pl->Y + (size_t)y * (size_t)gw;
                float *Cb = pl->Cb + (size_t)y * (size_t)gw;
                float *Cr = pl->Cr + (size_t)y * (size_t)gw;
                for (int k = 0; x0 + k < gw && (float)k < len; k++) {
                    float kl = (float)k / len;
                    // The mark begins at a weight of 0.92 and falls off along a parabola to zero
                    // at its end. The same weight takes the colour away, so the mark is nearly
                    // grey.
                    float m = 0.92f * (1.0f - kl * kl);
                    float value = black ? 0.02f : 0.92f + 0.08f * uni(mix(st ^ (NR_U32)(x0 + k)));
                    int x = x0 + k;
                    Y[x] = Y[x] + (value - Y[x]) * m;
                    Cb[x] *= 1.0f - m;
                    Cr[x] *= 1.0f - m;
                }
            }
        }
    }
    free(arr);
    return rc;
}

static int rgb_rows(const void *job, int first, int end)
{
    const RTPlaneJob *j = (const RTPlaneJob *)job;
    // The record is used in reverse here: its R, G and B pointers hold the incoming luma and
    // colour planes, and its Y, Cb and Cr pointers the outgoing channels. With minf applied first,
    // a non-number comes out as 1.05.
    const float *Y = j->R, *Cb = j->G, *Cr = j->B;
    float *R = j->Y, *G = j->Cb, *B = j->Cr;
    for (size_t i = (size_t)first * j->w; i < (size_t)end * j->w; i++) {
        // fmin/fmax also send a non-number into the range.
        R[i] = maxf(minf(Y[i] + 1.402f * Cr[i], 1.05f), 0.0f);
        G[i] = maxf(minf(Y[i] - 0.344f * Cb[i] - 0.714f * Cr[i], 1.05f), 0.0f);
        B[i] = maxf(minf(Y[i] + 1.772f * Cb[i], 1.05f), 0.0f);
    }
    return 0;
}

static void to_rgb(const float *Y, const float *Cb, const float *Cr, float *R, float *G, float *B, int gw, int gh)
{
    RTPlaneJob j = {Y, Cb, Cr, R, G, B, (size_t)gw, 0.0f, 0.0f};
    par_rows(gh, rgb_rows, &j);
}

// ---------------------------------------------------------------- sequence

int rt_grid(const RTParams *p, const RTPlan *plan, float *R, float *G, float *B, float *const *field,
            float *const *held)
{
    // Runs the stages in order on R, G and B in place. Bad arguments and lack of the main work
    // memory are reported before a plane is changed. A later failure leaves out part of a stage,
    // still completes the picture and returns RT_GRID_DAMAGED. The held planes are changed as
    // well, so they cannot be reused as clean inputs.
    if (!p || !plan || !R || !G || !B || plan->gw < 1 || plan->gh < 1)
        return RT_GRID_BAD_ARGS;
    if ((field && (!field[0] || !field[1] || !field[2])) || (held && (!held[0] || !held[1] || !held[2])))
        return RT_GRID_BAD_ARGS;
    const int gw = plan->gw, gh = plan->gh;
    // block_stage reads the transform tables, so they must exist before it runs.
    dct_init_once();
    // Must come before the stages, all of which take their random patterns from it. Multiplying by
    // a large odd number spreads neighbouring seeds far apart before they are hashed.
    gSeed = mix((NR_U32)trunc_i32(p->seed) * 0x9E3779B1u + 17u);
    // With animate off the frame number is fixed at 0, so noise and errors stand still through the
    // clip.
    const int fr = p->animate > 0.5 ? trunc_i32(p->frame) : 0;

    // Four working planes; the per-line stages take their line buffers in
    // their own row workers.
    const size_t N = (size_t)gw * (size_t)gh;
    // Tests the size of all four planes before multiplying by four, which could otherwise wrap.
    if (N > SIZE_MAX / sizeof(float) / 4)
        return RT_GRID_NOMEM;
    float *work = alloc_floats(4 * N);
    if (!work)
        return RT_GRID_NOMEM;
    YccPlanes pl = {work, work + N, work + 2 * N, work + 3 * N};
    int bad = 0;

    float *const cur[3] = {R, G, B};
    fields_stage(p, cur, field, gw, gh);

    // The overlays go in after the fields are woven and before the camera stage, so the text is
    // whole on every line and then suffers the same noise, compression and tape errors as the
    // picture.
    if (p->burnIn > 0.5 && (p->stampOn > 0.5 || p->osdRec > 0.5 || p->osdBattery > 0.5 || p->osdCounter > 0.5)) {
        if (burn_overlays(p, R, G, B, gw, gh) != 0)
            bad = 1;
        // The held frame gets the overlays too; otherwise block_stage would see the text as motion
        // and code those blocks more coarsely.
        if (held && burn_overlays(p, held[0], held[1], held[2], gw, gh) != 0)
            bad = 1;
    }

    camera_stage(p, R, G, B, gw, gh, fr, 1);
    if (held)
        camera_stage(p, held[0], held[1], held[2], gw, gh, fr, 0);

    // Borrows the luma and scratch planes as work space, which is possible only here, before
    // to_ycc fills them.
    if (fringe_stage(p, R, G, B, pl.Y, pl.T, gw, gh))
        bad = 1;
    to_ycc(p, R, G, B, pl.Y, pl.Cb, pl.Cr, gw, gh);
    if (subsample_stage(p, pl.Cb, pl.Cr, gw, gh))
        bad = 1;
    // Compression comes before the tape and playback stages, so their noise does not count as
    // motion and is not cut into blocks.
    if (block_stage(p, pl.Y, pl.Cb, pl.Cr, held, gw, gh, fr))
        bad = 1;
    if (tape_stage(p, &pl, gw, gh, fr))
        bad = 1;
    if (playback_stage(p, &pl, gw, gh, fr))
        bad = 1;
    // Reads the planes through pl, because the tape stage may have exchanged them.
    to_rgb(pl.Y, pl.Cb, pl.Cr, R, G, B, gw, gh);

    // The block is released by its original pointer, since the members of pl may by now be in
    // another order.
    free(work);
    return bad ? RT_GRID_DAMAGED : RT_GRID_OK;
}
