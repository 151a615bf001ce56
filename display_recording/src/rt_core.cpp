// Recording look: settings record, format presets, frame hold, raster plan
// and resampling tables.
#include "rt_core.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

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

double rt_preset_value(unsigned format, unsigned key)
{
    if (format >= RT_NPRESETS || key >= RT_NPRESET_KEYS)
        return 0.0;
    return (double)kPV[format][key];
}

int rt_param_set(RTParams *p, const char *name, double value)
{
    if (!p || !name)
        return -1;
    for (int i = 0; i < RT_NFIELDS; i++) {
        if (strcmp(kFields[i].name, name) == 0) {
            memcpy((char *)p + kFields[i].offset, &value, sizeof value);
            return 0;
        }
    }
    return -1;
}

void rt_copy_text(char dst[RT_TEXT], const char *src)
{
    size_t n = 0;
    if (src)
        while (n < RT_TEXT - 1 && src[n])
            n++;
    if (n)
        memcpy(dst, src, n);
    memset(dst + n, 0, RT_TEXT - n);
}

void rt_defaults(RTParams *p)
{
    if (!p)
        return;
    memset(p, 0, sizeof *p);
    for (int k = 0; k < RT_NPRESET_KEYS; k++)
        rt_param_set(p, rt_preset_keys[k], (double)kPV[0][k]);
    for (const RTDefault &d : kFixedDefaults)
        rt_param_set(p, d.name, d.value);
    rt_copy_text(p->date, kDefaultDate);
    rt_copy_text(p->time, kDefaultTime);
}

double rt_held_frame(double t, double fps, double target)
{
    double f = floor(t + 1e-6);
    if (target >= fps - 0.01 || fps <= 0.0 || target <= 0.5)
        return f;
    double r = fps / target;
    double h = floor(floor(f / r + 1e-6) * r + 0.5);
    // Written so that a NaN hold (non-finite rates) falls back to f.
    return h < f ? h : f;
}

int rt_needs_field(const RTParams *p)
{
    // Truncation toward zero equals 1 exactly for 1 <= v < 2.
    return p && p->fieldMode >= 1.0 && p->fieldMode < 2.0;
}

int rt_needs_held(const RTParams *p)
{
    return p && p->compression > 0.0 && (p->motionBlocking > 0.0 || p->blockSmear > 0.0);
}

int rt_choice_round(double v, int fallback)
{
    if (!(v > -1e9 && v < 1e9))
        return fallback;
    return (int)round(v);
}

int rt_choice_trunc(double v, int fallback)
{
    if (!(v > -1e9 && v < 1e9))
        return fallback;
    return (int)trunc(v);
}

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
    if (!(v == v))
        return 0;
    if (v >= 2147483647.0)
        return 2147483647;
    if (v <= -2147483648.0)
        return -2147483647 - 1;
    return (int)round(v);
}

void rt_plan(int W, int H, const RTParams *p, RTPlan *plan)
{
    if (!plan)
        return;
    plan->W = W;
    plan->H = H;
    plan->x0 = 0;
    plan->rw = W > 0 ? W : 0;
    plan->gw = 8;
    plan->gh = 8;
    if (!p || W < 1 || H < 1)
        return;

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
    int gw = round_sat((double)plan->rw * (double)gh / (double)H);
    if (gw > plan->rw)
        gw = plan->rw;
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
    double b = (n_dst > 0) ? (double)n_src / (double)n_dst : 0.0;
    double c = ceil(b);
    int T = (int)(c > 0.0 ? c : 0.0) + 2;
    *taps = T;
    if (n_src < 1 || n_dst < 1)
        return;

    *start = (int *)malloc(sizeof(int) * (size_t)n_dst);
    *count = (int *)malloc(sizeof(int) * (size_t)n_dst);
    *weight = (float *)calloc((size_t)n_dst * (size_t)T, sizeof(float));
    if (!*start || !*count || !*weight)
        return;

    int *st = *start, *ct = *count;
    float *wt = *weight;
    for (int i = 0; i < n_dst; i++) {
        float *w = wt + (size_t)i * (size_t)T;
        if (b > 1.0) {
            double lo = (double)i * b, hi = (double)(i + 1) * b;
            int s = (int)floor(lo);
            double sum = 0.0;
            int k = 0;
            while (k < T) {
                double c0 = (double)(s + k), c1 = c0 + 1.0;
                double a = (k == 0) ? lo : c0;
                double e = c1 < hi ? c1 : hi;
                w[k] = (float)(e - a);
                sum += (double)w[k];
                k++;
                if (c1 >= hi)
                    break;
            }
            for (int j = 0; j < k; j++)
                w[j] = (float)((double)w[j] / sum);
            int room = n_src - s;
            st[i] = s;
            ct[i] = k < room ? k : room;
        } else {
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
    float m = ((float)i + 0.5f) * (float)n_src / (float)n_dst - 0.5f;
    int r = (int)floorf(m);
    int rc = r > 0 ? r : 0;
    *lo = rc < n_src - 1 ? rc : n_src - 1;
    float raw = (r >= 0 && rc < n_src - 1) ? m - (float)r - 0.5f : -0.5f;
    float v = raw * gain + 0.5f;
    *frac = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}

void rt_up_tables(const RTParams *p, const RTPlan *plan, int *xi, float *xf, int *j0, int *j1, float *fy)
{
    if (!p || !plan)
        return;
    float s = rt_to_float(p->upscaleSharp);
    if (!(s > 0.0f)) // also a non-number: soft
        s = 0.0f;
    else if (s > 1.0f)
        s = 1.0f;
    float c = 1.0f / (1.0f - 0.985f * s);
    float cv = c;
    if (rt_needs_field(p) && cv < 2.5f)
        cv = 2.5f;
    for (int x = 0; x < plan->rw; x++)
        up_axis(x, plan->rw, plan->gw, c, &xi[x], &xf[x]);
    for (int y = 0; y < plan->H; y++) {
        up_axis(y, plan->H, plan->gh, cv, &j0[y], &fy[y]);
        j1[y] = (j0[y] + 1 < plan->gh) ? j0[y] + 1 : plan->gh - 1;
    }
}
