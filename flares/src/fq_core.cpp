// NARV Flares engine: presets, flare primitives, CPU renderer, glass dust and
// the disc sampler.
#include "fq_core.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include "nr_pool.h"

#include <vector>

// ---- presets ------------------------------------------------------------------

// Field order: brightness, scale, tint, glowAmount, glowSize, flareColour,
// haloAmount, haloRadius, haloWidth, haloDispersion, raysAmount, rayCount,
// rayLength, rayRandom, rayThickness, rayRotation, raySeed, streakAmount,
// streakLength, streakThickness, streakColour, ringAmount, ringRadius,
// ghostAmount, ghostCount, ghostSize, ghostSpread, ghostColour,
// ghostVariation, ghostSeed, irisBlades, irisRotation, chromaticEdge,
// ghostSoftness, rainbowAmount, rainbowRadius, dustAmount, dustScale, dustSeed.
const FlarePreset kPresets[FQ_PRESET_COUNT] = {
    {"Night Highway",
     {0, 0, {0, 0, 0}, 1, 1, {1, 0.92f, 0.8f}, 0.25f, 0.9f, 0.6f, 0.5f, 0.35f, 6, 0.35f, 0.4f, 0.8f, 0, 3, 0.55f, 1, 0.8f, {0.45f, 0.65f, 1}, 0.15f, 1.2f, 0.6f, 7, 0.9f, 1, {0.7f, 0.85f, 1}, 0.5f, 11, 6, 10, 0.6f, 0.25f, 0, 1, 0.25f, 1, 5}},
    {"Sunset Into Lens",
     {0, 0, {0, 0, 0}, 1.4f, 2.2f, {1, 0.75f, 0.45f}, 0.6f, 1.4f, 1.2f, 0.8f, 0.5f, 14, 0.6f, 0.7f, 1, 7, 7, 0, 1, 1, {1, 0.7f, 0.4f}, 0.1f, 2, 0.9f, 12, 1.2f, 1.1f, {1, 0.7f, 0.4f}, 0.8f, 23, 7, 15, 0.8f, 0.35f, 0.7f, 1, 0.6f, 1.2f, 9}},
    {"Blue Anamorphic",
     {0, 0, {0, 0, 0}, 0.9f, 0.8f, {0.85f, 0.92f, 1}, 0.1f, 0.7f, 0.5f, 0.3f, 0, 4, 0.3f, 0, 0.8f, 0, 1, 1.2f, 1.8f, 0.9f, {0.25f, 0.5f, 1}, 0, 1, 0.5f, 6, 0.8f, 0.9f, {0.4f, 0.6f, 1}, 0.3f, 31, 0, 0, 0.4f, 0.4f, 0, 1, 0.15f, 1, 2}},
    {"Practical Bulb",
     {0, 0, {0, 0, 0}, 1, 0.6f, {1, 0.85f, 0.6f}, 0.15f, 0.5f, 0.4f, 0.4f, 0.25f, 8, 0.2f, 0.2f, 0.6f, 22, 4, 0, 0.5f, 0.6f, {1, 0.8f, 0.6f}, 0.35f, 0.8f, 0.3f, 4, 0.6f, 1, {1, 0.8f, 0.6f}, 0.4f, 17, 8, 0, 0.4f, 0.3f, 0, 1, 0.1f, 0.8f, 3}},
    {"Spotlight",
     {0, 0, {0, 0, 0}, 1.6f, 1.8f, {1, 0.97f, 0.92f}, 0.3f, 1.1f, 1, 0.5f, 0.8f, 4, 0.9f, 0.1f, 0.7f, 45, 8, 0.2f, 0.6f, 0.7f, {0.9f, 0.92f, 1}, 0.1f, 1.4f, 0.7f, 8, 1, 1, {0.9f, 0.95f, 1}, 0.5f, 29, 6, 30, 0.5f, 0.25f, 0.2f, 1.2f, 0.35f, 1, 6}},
    {"Neon Haze",
     {0, 0, {0, 0, 0}, 1.2f, 2.8f, {1, 0.5f, 0.9f}, 0.5f, 0.7f, 1.6f, 1, 0, 6, 0.3f, 0.3f, 1, 0, 5, 0.15f, 1, 1.2f, {0.4f, 0.9f, 1}, 0, 1, 0.4f, 5, 1.4f, 1, {0.5f, 0.9f, 1}, 1, 37, 0, 0, 0.5f, 0.8f, 0, 1, 0.2f, 1, 8}},
    {"Chrome Star",
     {0, 0, {0, 0, 0}, 0.9f, 0.7f, {0.95f, 0.97f, 1}, 0.1f, 0.6f, 0.5f, 0.4f, 1, 16, 0.7f, 0.35f, 0.5f, 0, 12, 0, 0.5f, 0.6f, {0.9f, 0.95f, 1}, 0.2f, 0.9f, 0.35f, 6, 0.6f, 1, {0.85f, 0.9f, 1}, 0.5f, 43, 8, 0, 0.3f, 0.2f, 0, 1, 0.2f, 0.9f, 12}},
    {"Vintage Coated",
     {0, 0, {0, 0, 0}, 1.1f, 1.5f, {1, 0.88f, 0.7f}, 0.45f, 1.2f, 0.9f, 1, 0.3f, 10, 0.45f, 0.8f, 0.9f, 4, 19, 0, 0.8f, 1, {1, 0.8f, 0.6f}, 0.1f, 1.3f, 1, 10, 1.1f, 1, {0.6f, 1, 0.55f}, 1, 41, 5, 18, 1, 0.3f, 0.5f, 0.8f, 0.45f, 1.1f, 14}},
    {"Moon Ghost",
     {0, 0, {0, 0, 0}, 0.7f, 1.2f, {0.8f, 0.88f, 1}, 0.35f, 1.6f, 0.8f, 0.6f, 0, 6, 0.3f, 0.3f, 0.8f, 0, 2, 0, 0.8f, 0.8f, {0.7f, 0.8f, 1}, 0.1f, 1.8f, 1.1f, 5, 1.8f, 1.2f, {0.7f, 0.8f, 1}, 0.4f, 53, 0, 0, 0.6f, 0.6f, 0, 1, 0.3f, 1, 21}},
    {"Car Headlight",
     {0, 0, {0, 0, 0}, 1.2f, 1, {0.95f, 0.97f, 1}, 0.15f, 0.8f, 0.6f, 0.4f, 0.3f, 2, 0.5f, 0, 1.2f, 0, 1, 0.6f, 0.7f, 0.9f, {0.7f, 0.8f, 1}, 0, 1, 0.4f, 5, 0.7f, 1, {0.8f, 0.9f, 1}, 0.4f, 61, 6, 0, 0.4f, 0.3f, 0, 1, 0.15f, 1, 4}},
    {"Clean Minimal",
     {0, 0, {0, 0, 0}, 0.8f, 0.9f, {1, 1, 1}, 0, 1, 0.6f, 0.3f, 0, 6, 0.3f, 0.3f, 0.8f, 0, 1, 0, 0.8f, 0.8f, {1, 1, 1}, 0, 1, 0.35f, 4, 0.8f, 1, {0.9f, 0.9f, 1}, 0.2f, 71, 0, 0, 0.2f, 0.3f, 0, 1, 0, 1, 1}},
    {"Desert Sun",
     {0, 0, {0, 0, 0}, 1.8f, 3, {1, 0.9f, 0.7f}, 0.4f, 1.8f, 1.5f, 0.6f, 0.9f, 24, 0.9f, 0.9f, 0.9f, 0, 27, 0, 1, 1, {1, 0.85f, 0.6f}, 0.25f, 1.5f, 0.8f, 14, 1, 1, {1, 0.85f, 0.6f}, 0.7f, 57, 9, 0, 0.7f, 0.3f, 0.5f, 1.3f, 0.8f, 1.4f, 33}},
};

// Each row pairs a setting name with its byte offset in FlareSettings and a kind code. 0 marks the
// float fields, 1 the counts and seeds, 2 the three-float colours, and 3 irisBlades alone.
#define FQ_OFF(f) offsetof(FlareSettings, f)
const FlareMapRow kMap[FQ_MAP_COUNT] = {
    {"glowAmount", FQ_OFF(glowAmount), 0},
    {"glowSize", FQ_OFF(glowSize), 0},
    {"flareColour", FQ_OFF(flareColour), 2},
    {"haloAmount", FQ_OFF(haloAmount), 0},
    {"haloRadius", FQ_OFF(haloRadius), 0},
    {"haloWidth", FQ_OFF(haloWidth), 0},
    {"haloDispersion", FQ_OFF(haloDispersion), 0},
    {"raysAmount", FQ_OFF(raysAmount), 0},
    {"rayCount", FQ_OFF(rayCount), 1},
    {"rayLength", FQ_OFF(rayLength), 0},
    {"rayRandom", FQ_OFF(rayRandom), 0},
    {"rayThickness", FQ_OFF(rayThickness), 0},
    {"rayRotation", FQ_OFF(rayRotation), 0},
    {"raySeed", FQ_OFF(raySeed), 1},
    {"streakAmount", FQ_OFF(streakAmount), 0},
    {"streakLength", FQ_OFF(streakLength), 0},
    {"streakThickness", FQ_OFF(streakThickness), 0},
    {"streakColour", FQ_OFF(streakColour), 2},
    {"ringAmount", FQ_OFF(ringAmount), 0},
    {"ringRadius", FQ_OFF(ringRadius), 0},
    {"rainbowAmount", FQ_OFF(rainbowAmount), 0},
    {"rainbowRadius", FQ_OFF(rainbowRadius), 0},
    {"ghostAmount", FQ_OFF(ghostAmount), 0},
    {"ghostCount", FQ_OFF(ghostCount), 1},
    {"ghostSize", FQ_OFF(ghostSize), 0},
    {"ghostSpread", FQ_OFF(ghostSpread), 0},
    {"ghostColour", FQ_OFF(ghostColour), 2},
    {"ghostVariation", FQ_OFF(ghostVariation), 0},
    {"ghostSeed", FQ_OFF(ghostSeed), 1},
    {"irisBlades", FQ_OFF(irisBlades), 3},
    {"irisRotation", FQ_OFF(irisRotation), 0},
    {"chromaticEdge", FQ_OFF(chromaticEdge), 0},
    {"ghostSoftness", FQ_OFF(ghostSoftness), 0},
    {"dustAmount", FQ_OFF(dustAmount), 0},
    {"dustScale", FQ_OFF(dustScale), 0},
    {"dustSeed", FQ_OFF(dustSeed), 1},
};
#undef FQ_OFF

static_assert(sizeof(float) == 4 && sizeof(int) == 4, "four-byte slots");
// fq_flare_data copies each primitive as 164 floats and writes that number out again in its own
// code, so a change to FlarePrim has to change both places.
static_assert(sizeof(FlarePrim) == 164 * 4, "FlarePrim is 164 slots");

// Linear search with an exact, case-sensitive match. The result points into the static table, so
// nobody frees it; a null or unknown name gives null.
const FlareMapRow *fq_map_find(const char *name)
{
    if (!name)
        return nullptr;
    for (const FlareMapRow &r : kMap)
        if (strcmp(r.name, name) == 0)
            return &r;
    return nullptr;
}

// The row's kind is not checked here, so the caller has to pick the accessor that fits it. For a
// colour row the pointer is to the first of three consecutive floats.
float *fq_map_float(FlareSettings *s, const FlareMapRow *row)
{
    return reinterpret_cast<float *>(reinterpret_cast<char *>(s) + row->offset);
}
int *fq_map_int(FlareSettings *s, const FlareMapRow *row)
{
    return reinterpret_cast<int *>(reinterpret_cast<char *>(s) + row->offset);
}
const float *fq_map_cfloat(const FlareSettings *s, const FlareMapRow *row)
{
    return reinterpret_cast<const float *>(reinterpret_cast<const char *>(s) + row->offset);
}
const int *fq_map_cint(const FlareSettings *s, const FlareMapRow *row)
{
    return reinterpret_cast<const int *>(reinterpret_cast<const char *>(s) + row->offset);
}

// Options 1 to 6 become 5 to 10 blades, so option 3 gives 7. Anything below 1 gives 0, which
// fqk_prim draws as a round ghost, and anything above 6 stays at 10.
int fq_blades_from_option(int option)
{
    return option < 1 ? 0 : option > 6 ? 10 : option + 4;
}

// Inverse of fq_blades_from_option for 0 and 5 to 10. Counts of 1 to 4 have no option and fall
// back to 0.
int fq_option_from_blades(int blades)
{
    return blades < 5 ? 0 : blades - 4;
}

// ---- shared helpers -------------------------------------------------------------

float fqk_clamp(float v, float a, float b)
{
    // Both comparisons are false for NaN, so a NaN comes back unchanged; callers that go on to
    // cast to int have to deal with it themselves.
    return v < a ? a : (v > b ? b : v);
}

// Index of the ray direction nearest to angle phi, found by rounding. With six rays the sector is
// 1.047, so an angle 1.6 past rot gives floor(1.528 + 0.5) = 2. The index is not wrapped to the
// ray count; fqk_prim does that.
int fqk_sector(float phi, float rot, float sector)
{
    const float k = floorf((phi - rot) / sector + 0.5f);
    if (!(k == k))
        return 0;
    // Casting a float outside int range is undefined, so the index is bounded first; the bound
    // also leaves room for the k - 1 and k + 1 that fqk_prim forms.
    return (int)fqk_clamp(k, -1048576.0f, 1048576.0f);
}

// The edges may be given in falling order, which turns the ramp round: with e0 = 1.1 and e1 = 0.9,
// x = 1.1 gives 0, x = 1 gives 0.5 and x = 0.9 gives 1. Equal edges would divide by zero.
float fqk_smooth01(float e0, float e1, float x)
{
    float t = fqk_clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

// Integer mixer that relies on unsigned wrap-around. Each step is reversible, so different inputs
// keep different outputs, and 0 maps to 0.
uint32_t fqk_hash(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

// Repeatable random number from a seed and two indices. The nesting makes the order of a and b
// matter. Changing any constant here would change the look of every seeded ray, ghost and dust
// speck.
float fqk_hrand(uint32_t seed, uint32_t a, uint32_t b)
{
    uint32_t h = fqk_hash(seed * 0x9E3779B1u ^ fqk_hash(a * 0x85EBCA77u ^ fqk_hash(b + 0x27d4eb2fu)));
    // The top 24 bits fit a float exactly, so the result lies in 0 up to but not including 1;
    // using all 32 bits could round up to 1.
    return (float)(h >> 8) * (1.0f / 16777216.0f);
}

// ---- primitives -------------------------------------------------------------------

namespace {

// Returns a zeroed new last element, or null when memory runs out, in which case the earlier
// elements stay usable. The pointer holds until the next append, because growing may move the
// array.
FlarePrim *append(FlarePrimList *list)
{
    if (list->count >= list->capacity) {
        int cap = list->capacity == 0 ? 64 : list->capacity * 2;
        if (cap <= list->capacity)
            return nullptr;
        // The result goes into a separate pointer first, because a failed realloc leaves the old
        // block allocated and the list must still own it.
        void *p = realloc(list->v, sizeof(FlarePrim) * (size_t)cap);
        if (!p)
            return nullptr;
        list->v = static_cast<FlarePrim *>(p);
        list->capacity = cap;
    }
    FlarePrim *e = &list->v[list->count++];
    // A slot may have been used by a primitive that set_box dropped, and each type fills different
    // fields, so old values are cleared; fq_flare_data later copies the whole element.
    memset(e, 0, sizeof *e);
    return e;
}

// Box edges from a float position; far values are held well inside int range.
int edge_lo(float v)
{
    float f = floorf(fqk_clamp(v, -1e8f, 1e8f));
    int i = (int)f;
    return i < 0 ? 0 : i;
}

// Gives an exclusive end. For v = 10.2 the ceiling is 11 and the result 12, so pixel 11 is the
// last one drawn; anything reaching the image edge stops at size.
int edge_hi(float v, int size)
{
    float c = ceilf(fqk_clamp(v, -1e8f, 1e8f));
    if (c >= (float)size)
        return size;
    return (int)c + 1;
}

// Sets the box of the last appended element; drops it when the box is empty.
void set_box(FlarePrimList *list, FlarePrim *e, float rx, float ry, int w, int h)
{
    if (!(rx == rx) || !(ry == ry)) {  // NaN sizes make nothing
        list->count--;
        return;
    }
    // Reads cx and cy, so they have to be set before the call. The box is half open and clipped to
    // the image, which lets draw_row index pixels without testing x again.
    e->x0 = edge_lo(e->cx - rx);
    e->y0 = edge_lo(e->cy - ry);
    e->x1 = edge_hi(e->cx + rx, w);
    e->y1 = edge_hi(e->cy + ry, h);
    // A shape left of the image ends at or before 0, and one right of it starts at or past w, so
    // both come out empty. Lowering the count is enough, since e is the last element and its slot
    // is reused.
    if (e->x0 >= e->x1 || e->y0 >= e->y1)
        list->count--;
}

void mulcol(float out[3], const float a[3], const float b[3])
{
    for (int k = 0; k < 3; k++)
        out[k] = a[k] * b[k];
}

}  // namespace

void fq_prims_free(FlarePrimList *list)
{
    if (!list)
        return;
    free(list->v);
    list->v = nullptr;
    list->count = 0;
    list->capacity = 0;
}

// Appends the primitives of each light in a fixed order: glow, halo, rays, streak, ring, rainbow,
// ghosts. The list is not cleared first. Sizes follow the image diagonal D, so a look holds its
// proportions at other resolutions. Each box is made large enough that what lies outside is
// negligible, and an effect whose append fails is left out while the rest go on.
void build_prims(FlarePrimList *list, int w, int h, const FlareLight *lights, int count,
                 const FlareSettings *s)
{
    if (!list || !lights || !s || w < 1 || h < 1)
        return;
    const float D = sqrtf((float)w * (float)w + (float)h * (float)h);
    const float Cx = (float)w * 0.5f, Cy = (float)h * 0.5f;
    for (int li = 0; li < count; li++) {
        const FlareLight &L = lights[li];
        const float g = s->brightness * L.intensity;
        // Written as a negated test so that a NaN strength is skipped along with zero, negative
        // and very faint ones.
        if (!(g > 0.00001f))
            continue;
        const float lc[3] = {s->tint[0] * L.r, s->tint[1] * L.g, s->tint[2] * L.b};
        float fc[3];
        mulcol(fc, s->flareColour, lc);
        // A light whose size is zero or negative counts as size 1.
        const float o = (L.size > 0 ? L.size : 1.0f) * s->scale;
        const float Px = L.x, Py = L.y;
        // Vector from the light to the image centre. Ghosts are laid out along it, and its
        // direction and length shape the rainbow.
        const float vx = Cx - Px, vy = Cy - Py;
        const float v = sqrtf(vx * vx + vy * vy);
        FlarePrim *e;

        if (s->glowAmount > 0 && (e = append(list))) {
            const float A = s->glowAmount * g;
            // For 1920 x 1080, D is about 2203, so glowSize 1 gives 17.6 + 0.5 = 18.1 pixels. The
            // added half pixel keeps the reciprocals below finite when the size is 0.
            const float wg = s->glowSize * 0.008f * D * o + 0.5f;
            e->type = FQ_GLOW;
            e->cx = Px;
            e->cy = Py;
            memcpy(e->col, fc, sizeof fc);
            e->a = A;
            e->p[0] = 1.0f / wg;
            e->p[1] = 1.0f / (12.0f * wg);
            // The box has to reach to where each of the glow's three terms falls to about 0.0002.
            // With A = 1 the core needs cbrt(5000) = 17.1 widths, the 0.10 tail 12 ln(500) = 74.6
            // and the 0.30 tail 4 ln(1500) = 29.3, so 74.6 wins. The inner fmaxf keeps the
            // logarithms from going negative for faint lights.
            float R = cbrtf(A / 0.0002f) * wg;
            R = fmaxf(R, 12.0f * wg * logf(fmaxf(0.1f * A / 0.0002f, 1.0f)));
            R = fmaxf(R, 4.0f * wg * logf(fmaxf(0.3f * A / 0.0002f, 1.0f)));
            R = fminf(R, 1.5f * D);
            set_box(list, e, R, R, w, h);
        }
        if (s->haloAmount > 0 && (e = append(list))) {
            const float Rh = s->haloRadius * 0.12f * D * o;
            const float Hw = s->haloWidth * 0.02f * D * o + 1.0f;
            e->type = FQ_HALO;
            e->cx = Px;
            e->cy = Py;
            memcpy(e->col, fc, sizeof fc);
            e->a = s->haloAmount * g * 0.25f;
            e->p[0] = Rh;
            e->p[1] = 1.0f / Hw;
            e->p[2] = s->haloDispersion * 0.06f;
            // The red ring is the widest, at 1 + 0.06 times the dispersion, so 0.07 covers it with
            // a margin. At 3.5 widths beyond the ring the Gaussian is down to about 0.000005.
            const float R = (1.0f + 0.07f * s->haloDispersion) * Rh + 3.5f * Hw;
            set_box(list, e, R, R, w, h);
        }
        if (s->raysAmount > 0 && s->rayCount > 0 && (e = append(list))) {
            const int n = s->rayCount < FQ_NRAYS ? s->rayCount : FQ_NRAYS;
            // The rays repeat every turn: a huge rotation is taken modulo one,
            // a non-finite one as 0.
            double deg = s->rayRotation;
            if (!isfinite(deg))
                deg = 0;
            else if (fabs(deg) > 1e6)
                deg = fmod(deg, 360.0);
            const float rot = (float)deg * FQ_PI / 180.0f;
            const float sector = FQ_TAU / (float)n;
            // Uses the global scale and not o, so a larger light gets longer rays but not thicker
            // ones. The streak thickness below follows the same rule.
            const float tr = s->rayThickness * 0.0011f * D * s->scale + 0.45f;
            const float Lr = s->rayLength * 0.35f * D * o;
            const float rho = s->rayRandom;
            const uint32_t sd = (uint32_t)s->raySeed;
            e->type = FQ_RAYS;
            e->cx = Px;
            e->cy = Py;
            memcpy(e->col, fc, sizeof fc);
            e->a = s->raysAmount * g * 0.6f;
            e->n = n;
            e->p[0] = rot;
            e->p[1] = sector;
            e->p[2] = tr;
            e->p[3] = 1.0f / (0.05f * D);
            float longest = 0;
            for (int j = 0; j < n; j++) {
                const uint32_t uj = (uint32_t)j;
                // With rayRandom at 1 the jitter is at most 0.45 of a sector either way, for
                // example 27 degrees with six rays. Rays therefore keep their order round the
                // circle, which fqk_prim counts on when it looks only at the nearest index and its
                // two neighbours. The constants 11, 12 and 13 give angle, length and strength
                // separate draws.
                e->ang[j] = rot + (float)j * sector +
                            (fqk_hrand(sd, 11, uj) - 0.5f) * rho * sector * 0.9f;
                // With rayRandom at 1 the lengths run from a quarter of Lr up to Lr. The floor of
                // 1 pixel is there because fqk_prim divides by the length.
                e->len[j] = fmaxf((1.0f - 0.75f * rho * fqk_hrand(sd, 12, uj)) * Lr, 1.0f);
                e->amp[j] = 1.0f - 0.6f * rho * fqk_hrand(sd, 13, uj);
                longest = fmaxf(longest, e->len[j]);
            }
            const float R = 2.0f * tr + longest;
            set_box(list, e, R, R, w, h);
        }
        if (s->streakAmount > 0 && (e = append(list))) {
            const float As = s->streakAmount * g;
            const float Ls = s->streakLength * 0.3f * D * o + 1.0f;
            const float Ts = s->streakThickness * 0.0015f * D * s->scale + 0.5f;
            e->type = FQ_STREAK;
            e->cx = Px;
            e->cy = Py;
            mulcol(e->col, s->streakColour, lc);
            e->a = As;
            e->p[0] = 1.0f / Ls;
            e->p[1] = 1.0f / Ts;
            e->p[2] = 1.0f / (0.08f * Ls);
            // Distance at which the main 0.7 exponential falls to 0.0002: for As = 1 that is
            // ln(3500), about 8.2 lengths. The other two terms fade faster along x, so they need
            // no reach of their own.
            const float Rx = fminf(Ls * logf(fmaxf(0.7f * As / 0.0002f, 1.0f)), 2.0f * D);
            // The soft layer of the streak is five times as thick as its core, so at 16 Ts it
            // stands at 3.2 of its own widths, where the Gaussian is about 0.00004.
            const float Ry = 16.0f * Ts;
            set_box(list, e, Rx, Ry, w, h);
        }
        if (s->ringAmount > 0 && (e = append(list))) {
            const float Rr = s->ringRadius * 0.05f * D * o;
            const float Jw = s->scale * 0.0012f * D + 0.6f;
            e->type = FQ_RING;
            e->cx = Px;
            e->cy = Py;
            memcpy(e->col, fc, sizeof fc);
            e->a = s->ringAmount * g * 0.35f;
            e->p[0] = Rr;
            e->p[1] = 1.0f / Jw;
            // The outer ring sits at 1.7 Rr and is wider than the inner one by 1 / 0.66, so 6 Jw
            // is close to 4 of its widths.
            const float R = 1.7f * Rr + 6.0f * Jw;
            set_box(list, e, R, R, w, h);
        }
        if (s->rainbowAmount > 0 && (e = append(list))) {
            const float Rb = s->rainbowRadius * 0.22f * D * o;
            const float Wb = 0.18f * Rb + 1.0f;
            e->type = FQ_RAINBOW;
            e->cx = Px;
            e->cy = Py;
            memcpy(e->col, lc, sizeof lc);
            e->a = s->rainbowAmount * g * 0.12f;
            e->p[0] = Rb;
            e->p[1] = 1.0f / Wb;
            // A light at the image centre has no direction to it, so a fixed unit vector replaces
            // a division by almost zero.
            if (v > 0.001f) {
                e->p[2] = vx / v;
                e->p[3] = vy / v;
            } else {
                e->p[2] = 1.0f;
                e->p[3] = 0.0f;
            }
            // 1 for a light at the centre, which makes the rainbow a full circle, falling to 0
            // once the light is a tenth of the diagonal away, which leaves an arc on the side
            // facing the centre. At half that distance the value is 0.5.
            e->p[4] = 1.0f - fqk_smooth01(0.0f, 1.0f, v / (0.1f * D));
            // The 2.2 must match the cut-off on t in fqk_prim; a smaller box would slice the band.
            const float R = 2.2f * Wb + Rb;
            set_box(list, e, R, R, w, h);
        }
        if (s->ghostAmount > 0 && s->ghostCount > 0) {
            // Ghosts gather near the light when it is close to the centre, so they are dimmed
            // there: 0.3 of full strength at the centre, rising to 1 at 0.08 of the diagonal.
            const float wc = 0.3f + 0.7f * fqk_smooth01(0.0f, 1.0f, v / (0.08f * D));
            const uint32_t sd = (uint32_t)s->ghostSeed;
            const float gref = 0.014f * D;
            // At most 64 ghosts per light. Each one draws its numbers from its own index, so
            // raising ghostCount adds ghosts and leaves the existing ones where they are.
            for (int j = 0; j < s->ghostCount && j <= 63; j++) {
                const uint32_t uj = (uint32_t)j;
                const float u1 = fqk_hrand(sd, 1, uj), u2 = fqk_hrand(sd, 2, uj);
                const float u3 = fqk_hrand(sd, 3, uj), u4 = fqk_hrand(sd, 4, uj);
                const float u5 = fqk_hrand(sd, 5, uj);
                // Squaring u2 favours small ghosts. At ghostSize 1 and o = 1 the radius runs from
                // 0.006 to 0.040 of the diagonal, and the middle draw of 0.5 gives 0.0145, plus
                // one pixel.
                const float rk = (0.034f * u2 * u2 + 0.006f) * s->ghostSize * D * o + 1.0f;
                // About three ghosts in ten are round whatever the blade count.
                const int n = u4 < 0.3f ? 0 : s->irisBlades;
                // Larger ghosts are dimmer: one whose radius equals gref gets half the strength,
                // one of three times that a quarter.
                const float a = (gref / (gref + rk)) * s->ghostAmount * g * (0.15f + 0.6f * u3) * wc;
                if (!(a > 0.00001f))
                    continue;
                if (!(e = append(list)))
                    continue;
                const float t = (2.1f * u1 - 0.8f) * s->ghostSpread;
                // The 0.02 keeps the edge ramp in fqk_prim from having zero width when
                // ghostSoftness is 0.
                const float soft = (u5 + 0.5f) * 0.3f * s->ghostSoftness + 0.02f;
                const float ch = (1.2f * u5 + 0.4f) * 0.08f * s->chromaticEdge;
                e->type = FQ_GHOST;
                e->cx = Cx + t * vx;
                e->cy = Cy + t * vy;
                e->a = a;
                e->n = n;
                e->p[0] = rk;
                e->p[1] = s->irisRotation * FQ_PI / 180.0f;
                e->p[2] = soft;
                e->p[3] = ch;
                // Fewer than three blades cannot form a polygon, so the ghost is a circle. The
                // cosine is the ratio of a regular polygon's side distance to its corner distance,
                // 0.866 for six blades.
                if (n >= 3) {
                    e->p[4] = FQ_TAU / (float)n;
                    e->p[5] = cosf(FQ_PI / (float)n);
                } else {
                    e->p[4] = 0.0f;
                    e->p[5] = 1.0f;
                }
                // ghost colour turned about the grey axis
                const float th = (u5 - 0.5f) * s->ghostVariation * 3.1f;
                const float cs = cosf(th), sn = sinf(th);
                // The three weights add up to 1 for any angle, so a grey ghost colour stays as it
                // is and a tinted one changes hue.
                const float A = cs + (1.0f - cs) / 3.0f;
                const float B = (1.0f - cs) / 3.0f + sn / sqrtf(3.0f);
                const float Cm = (1.0f - cs) / 3.0f - sn / sqrtf(3.0f);
                const float r = s->ghostColour[0], gg = s->ghostColour[1], b = s->ghostColour[2];
                const float rot[3] = {A * r + Cm * gg + B * b, B * r + A * gg + Cm * b,
                                      Cm * r + B * gg + A * b};
                // Turning a saturated colour can push a channel below 0, which would take light
                // away from the picture.
                for (int k = 0; k < 3; k++)
                    e->col[k] = fmaxf(rot[k], 0.0f) * lc[k];
                // Reaches the outer end of the soft edge in the red channel, the largest of the
                // three, plus two pixels. A polygon's corners lie on the radius rk, so the same
                // box holds it.
                const float R = (soft + 1.0f) * (ch + 1.0f) * rk + 2.0f;
                set_box(list, e, R, R, w, h);
            }
        }
    }
}

namespace {

// expf(v), without the library's underflow path where the result is 0
// anyway (below -104 the float exponential is +0).
inline float exp0(float v)
{
    return v < -104.0f ? 0.0f : expf(v);
}

}  // namespace

// Adds the light of one primitive at the centre of pixel (x, y) to o, leaving what is already
// there. The box is not tested; that is up to the caller. An unknown type adds nothing.
void fqk_prim(const FlarePrim *p, int x, int y, float o[3])
{
    const float dx = (float)x + 0.5f - p->cx, dy = (float)y + 0.5f - p->cy;
    const float r = sqrtf(dx * dx + dy * dy);
    const float a = p->a;
    const float *col = p->col;
    switch (p->type) {
    case FQ_GLOW: {
        const float q = r * p->p[0];
        const float s1 = 1.0f + q * q;
        const float core = 1.0f / (s1 * sqrtf(s1));
        const float wide = 0.30f * expf(-0.25f * q) + 0.10f * expf(-r * p->p[1]);
        // Share of white mixed into the core. It is 0.6 at the centre, and one width out the core
        // is 0.354 and the share already down to 0.075, so the light's colour takes over quickly.
        const float hot = 0.6f * core * core;
        for (int c = 0; c < 3; c++)
            o[c] += a * (core * (col[c] * (1.0f - hot) + hot) + wide * col[c]);
        break;
    }
    case FQ_HALO:
        for (int c = 0; c < 3; c++) {
            // The factor 1 - c is 1, 0 and -1 for red, green and blue, so at full dispersion the
            // rings sit at 1.06, 1 and 0.94 of the radius.
            const float q = (r - p->p[0] * (1.0f + p->p[2] * (float)(1 - c))) * p->p[1];
            o[c] += a * col[c] * exp0(-q * q);
        }
        break;
    case FQ_RING: {
        const float q0 = (r - p->p[0]) * p->p[1];
        const float q1 = (r - 1.7f * p->p[0]) * p->p[1] * 0.66f;
        const float v = a * (exp0(-q0 * q0) + 0.4f * exp0(-q1 * q1));
        for (int c = 0; c < 3; c++)
            o[c] += v * col[c];
        break;
    }
    case FQ_STREAK: {
        const float t1 = dy * p->p[1];
        const float e1 = exp0(-t1 * t1);
        const float q = 0.2f * dy * p->p[1];
        const float e2 = exp0(-q * q);
        const float ax = fabsf(dx);
        const float v = a * (e1 * (0.7f * exp0(-ax * p->p[0]) + 0.3f * exp0(-ax * p->p[2])) +
                             0.22f * e2 * exp0(-1.6f * ax * p->p[0]));
        for (int c = 0; c < 3; c++)
            o[c] += v * col[c];
        break;
    }
    case FQ_RAYS: {
        const int n = p->n;
        // The direction is poorly defined this close to the centre, and a count below 1 would
        // break the modulo further down.
        if (r < 0.5f || n < 1)
            break;
        const float phi = atan2f(dy, dx);
        const int k = fqk_sector(phi, p->p[0], p->p[1]);
        float v = 0;
        for (int j = k - 1; j <= k + 1; j++) {
            // The C++ remainder keeps the sign of its left side, so n is added before a second
            // remainder: with six rays, j = -1 becomes 5.
            const int i = ((j % n) + n) % n;
            float d = phi - p->ang[i];
            // Brings the difference into -pi to pi, so a pixel just below the wrap angle still
            // finds a ray just above it. For example 3.5 becomes -2.78.
            d -= FQ_TAU * floorf(d / FQ_TAU + 0.5f);
            const float cd = cosf(d);
            // The pixel lies on the far side of the light, where this ray does not go; without the
            // test each ray would also show up mirrored.
            if (cd <= 0)
                continue;
            const float along = r * cd;
            const float perp = r * fabsf(sinf(d));
            const float xl = along / p->len[i];
            if (xl >= 1.0f)
                continue;
            // A ray widens steadily to 2.5 times its base thickness at the tip, while the fall-off
            // below brings its strength to exactly 0 there.
            const float tw = p->p[2] * (1.0f + 1.5f * xl);
            const float e = perp / tw;
            const float fall = (1.0f - xl) * (1.0f - xl) * (0.3f + 0.7f / (1.0f + along * p->p[3]));
            v += p->amp[i] * exp0(-e * e) * fall;
        }
        if (v > 0)
            for (int c = 0; c < 3; c++)
                o[c] += a * v * col[c];
        break;
    }
    case FQ_RAINBOW: {
        const float t = (r - p->p[0]) * p->p[1];
        // Same limit as the box from build_prims, here rounding off its corners; the test on r
        // protects the division that follows.
        if (t < -2.2f || t > 2.2f || r < 0.001f)
            break;
        const float cs = (dx * p->p[2] + dy * p->p[3]) / r;
        // Cosine of the angle between the pixel's direction and the direction to the image centre.
        // The arc is at full strength from 0.9 up, and below -0.3 only the p[4] share remains.
        const float arc = p->p[4] + (1.0f - p->p[4]) * fqk_smooth01(-0.3f, 0.9f, cs);
        const float env = expf(-1.2f * t * t) * arc;
        const float st = fqk_clamp(0.8f * t, -1.0f, 1.0f);
        // Hue across the band: the outer side has st = 1 and hue 0, which gives red 1 with green
        // and blue at 0.25, and the inner side ends at 0.68, which is blue.
        const float hh = fqk_clamp(0.34f * (1.0f - st), 0.0f, 0.72f);
        for (int c = 0; c < 3; c++) {
            const float sp =
                fqk_clamp(0.5f + 0.5f * cosf(FQ_TAU * (hh - (float)c / 3.0f)), 0.0f, 1.0f);
            o[c] += a * env * sp * col[c];
        }
        break;
    }
    case FQ_GHOST: {
        float R = p->p[0];
        if (p->n >= 3) {
            const float aa = atan2f(dy, dx) - p->p[1];
            // Folds the angle into one sector and measures it from the middle of a side. There m
            // is 0 and the outline lies at p[0] * p[5]; at a corner m is half a sector, the
            // cosines cancel and the outline lies at p[0].
            const float m = aa - p->p[4] * floorf(aa / p->p[4]) - 0.5f * p->p[4];
            R = p->p[0] * p->p[5] / cosf(m);
        }
        for (int c = 0; c < 3; c++) {
            // Red is drawn slightly larger and blue slightly smaller than green, which leaves a
            // coloured fringe round the ghost.
            const float k3 = c == 0 ? 1.0f + p->p[3] : (c == 1 ? 1.0f : 1.0f - p->p[3]);
            const float q = r / (R * k3);
            if (q > 1.0f + p->p[2])
                continue;
            const float q2 = q * q;
            const float fill = 0.3f + 0.7f * q2 * q2;
            // The edges are passed in falling order, so this is 1 inside and 0 outside, and
            // exactly half on the outline itself.
            const float edge = fqk_smooth01(1.0f + p->p[2], 1.0f - p->p[2], q);
            o[c] += a * col[c] * fill * edge;
        }
        break;
    }
    default:
        break;
    }
}

// ---- glass dust ----------------------------------------------------------------------

namespace {

// What one cell of the dust texture holds: a speck and a scratch, each
// present or not, drawn from the cell's hashes.
struct DustCell {
    bool speck, scratch;
    float sx, sy, rad, amp;          // speck
    float tx, ty, ux, uy, hl, th;    // scratch
};

// The content depends on nothing but the seed, the cell indices and the cell size, so a cell comes
// out the same for whichever pixel, row or band draws it. The fields of a speck or scratch that is
// not present are left unset, so the flags have to be read first.
void dust_cell(uint32_t seed, int i, int j, float cs, DustCell *c)
{
    const uint32_t ki = (uint32_t)i * 7919u, uj = (uint32_t)j;
    c->speck = fqk_hrand(seed, ki + 1u, uj) < 0.32f;
    if (c->speck) {
        c->sx = ((float)i + fqk_hrand(seed, ki + 2u, uj)) * cs;
        c->sy = ((float)j + fqk_hrand(seed, ki + 3u, uj)) * cs;
        const float u = fqk_hrand(seed, ki + 4u, uj);
        // Squaring u favours small specks. In a cell of 22 pixels the radius lies between 1.26 and
        // 4.78; as dust_sum stops at three radii, the largest reaches 14.3 pixels, less than one
        // cell.
        c->rad = cs * (0.03f + 0.16f * u * u) + 0.6f;
        c->amp = 0.25f + 0.75f * fqk_hrand(seed, ki + 5u, uj);
    }
    c->scratch = fqk_hrand(seed, ki + 6u, uj) < 0.07f;
    if (c->scratch) {
        c->tx = ((float)i + fqk_hrand(seed, ki + 7u, uj)) * cs;
        c->ty = ((float)j + fqk_hrand(seed, ki + 8u, uj)) * cs;
        // Half a turn is enough, as a scratch looks the same from both ends.
        const float ang = fqk_hrand(seed, ki + 9u, uj) * FQ_PI;
        c->ux = cosf(ang);
        c->uy = sinf(ang);
        // Up to 2.6 cells to either side of its centre, which is why scratches are collected from
        // three cells around and specks from one.
        c->hl = cs * (0.6f + 2.0f * fqk_hrand(seed, ki + 10u, uj));
        c->th = 0.015f * cs + 0.45f;
    }
}

// One speck or scratch a pixel's texture sums, with what its formula needs.
struct DustItem {
    float x, y;   // speck centre, or scratch centre
    float r2;     // squared speck radius, or squared scratch thickness
    float amp;    // speck amplitude
    float ux, uy, hl;  // scratch direction and half length
    float reach;  // scratch: farther than this from y, a row sees nothing of it
    int scratch;
};

// The items the texture of a pixel in cell (cx, cy) sums, in its order:
// cells row by row, each cell's speck (3 x 3 cells around only) before its
// scratch (all 7 x 7).  Cell (i, j) is cells[(j - j0) * stride + (i - i0)].
template <class Push>
void dust_items(const DustCell *cells, int stride, int i0, int j0, int cx, int cy, Push push)
{
    for (int j = cy - 3; j <= cy + 3; j++) {
        // Shifted back by i0 so that row can be indexed with absolute cell columns. The caller's
        // array has to cover three cells on every side of (cx, cy).
        const DustCell *row = cells + (size_t)(j - j0) * stride - i0;
        for (int i = cx - 3; i <= cx + 3; i++) {
            const DustCell &c = row[i];
            if (i - cx >= -1 && i - cx <= 1 && j - cy >= -1 && j - cy <= 1 && c.speck)
                push(DustItem{c.sx, c.sy, c.rad * c.rad, c.amp, 0, 0, 0, 0, 0});
            if (c.scratch)
                push(DustItem{c.tx, c.ty, c.th * c.th, 0, c.ux, c.uy, c.hl,
                              c.hl * fabsf(c.uy) + 3.0f * c.th + 1.0f, 1});
        }
    }
}

// The texture at (x, y) from its items.
float dust_sum(const DustItem *it, const DustItem *end, float x, float y)
{
    float v = 0;
    for (; it < end; it++) {
        if (!it->scratch) {
            const float ddx = x - it->x, ddy = y - it->y;
            const float d2 = (ddx * ddx + ddy * ddy) / it->r2;
            if (d2 < 9.0f) {
                const float ring = 0.6f + 0.4f * fqk_smooth01(0.3f, 1.0f, d2);
                v += it->amp * expf(-d2) * ring;
            }
        } else {
            const float dx = x - it->x, dy = y - it->y;
            // Position of the nearest point along the scratch, held between its two ends. The
            // distance to that point is what fades, so the ends come out rounded.
            const float t = fqk_clamp(dx * it->ux + dy * it->uy, -it->hl, it->hl);
            const float ex = dx - t * it->ux, ey = dy - t * it->uy;
            const float d2 = (ex * ex + ey * ey) / it->r2;
            if (d2 < 9.0f) {
                const float tt = t / it->hl;
                v += 0.55f * expf(-d2) * (1.0f - 0.7f * tt * tt);
            }
        }
    }
    return fminf(v, 1.5f);
}

// The items of a row of cells, drawn once per cell row (rows of pixels in
// the same cell row share them), listed per cell column.
struct DustRow {
    std::vector<DustCell> cells;
    std::vector<DustItem> items;
    std::vector<int> first;  // items of cell column cxlo + k: [first[k], first[k + 1])
    // i0 and j0 are the absolute column and row of cells[0], and cxlo the column that holds pixel
    // 0. cy names the cell row currently stored and means something only once ready is set.
    int i0 = 0, j0 = 0, stride = 0, cy = 0, cxlo = 0;
    bool ready = false;
    // The items one row of pixels can see, listed as above.
    std::vector<DustItem> seen;
    std::vector<int> sfirst;
    // A row's source energy: the sum and the red, green and blue sums.
    std::vector<float> es;
};

// Keeps of the cell row's items those that can reach the row at py: a
// speck whose vertical distance alone gives d2 >= 9 and a scratch farther
// than its reach add nothing to any pixel of the row.
void dust_seen(DustRow *r, float py)
{
    r->seen.clear();
    r->sfirst.clear();
    // Needs dust_row to have run, because the closing entry in first makes the size at least 1.
    // Without it this subtraction would wrap round.
    const size_t nk = r->first.size() - 1;
    for (size_t k = 0; k < nk; k++) {
        r->sfirst.push_back((int)r->seen.size());
        for (int i = r->first[k]; i < r->first[k + 1]; i++) {
            const DustItem &it = r->items[(size_t)i];
            const float dy = py - it.y;
            // These limits mirror the ones in dust_sum. Keeping them at least as wide there and
            // here means the shorter list changes speed and not the picture.
            if (!it.scratch ? (dy * dy) / it.r2 >= 9.0f : fabsf(dy) > it.reach)
                continue;
            r->seen.push_back(it);
        }
    }
    r->sfirst.push_back((int)r->seen.size());
}

// Rebuilds the cells and lists when py enters a new cell row. The cell row is all that is
// compared, so one DustRow must be used with a single seed, cell size and width.
void dust_row(DustRow *r, uint32_t seed, float cs, int w, float py)
{
    const int cy = (int)floorf(py / cs);
    if (r->ready && cy == r->cy)
        return;
    r->cy = cy;
    r->j0 = r->cy - 3;
    r->i0 = (int)floorf(0.5f / cs) - 3;
    // Pixel centres lie at x + 0.5, so the first and last ones decide the range. For a width of
    // 1920 and cells of 22 the pixels span columns 0 to 87, and with three spare on each side the
    // stride is 94.
    const int i1 = (int)floorf(((float)(w - 1) + 0.5f) / cs) + 3;
    r->stride = i1 - r->i0 + 1;
    r->cells.resize((size_t)r->stride * 7);
    for (int j = 0; j < 7; j++)
        for (int i = 0; i < r->stride; i++)
            dust_cell(seed, r->i0 + i, r->j0 + j, cs, &r->cells[(size_t)j * r->stride + i]);
    r->cxlo = r->i0 + 3;
    r->items.clear();
    r->first.clear();
    for (int cx = r->cxlo; cx <= i1 - 3; cx++) {
        r->first.push_back((int)r->items.size());
        dust_items(r->cells.data(), r->stride, r->i0, r->j0, cx, cy,
                   [r](const DustItem &it) { r->items.push_back(it); });
    }
    // Closing entry, so that the last column too has an end at first[k + 1].
    r->first.push_back((int)r->items.size());
    r->ready = true;
}

}  // namespace

// Texture at a single point, built from scratch with no stored row. It shares dust_cell,
// dust_items and dust_sum with the row path, so a change in those reaches both.
float fqk_dust_tex(float x, float y, float cs, uint32_t seed)
{
    const int cx = (int)floorf(x / cs), cy = (int)floorf(y / cs);
    DustCell cells[49];
    for (int j = 0; j < 7; j++)
        for (int i = 0; i < 7; i++)
            dust_cell(seed, cx - 3 + i, cy - 3 + j, cs, &cells[j * 7 + i]);
    // Worst case: a scratch in each of the 49 cells and a speck in each of the 9 inner ones.
    DustItem items[49 + 9];
    int n = 0;
    dust_items(cells, 7, cx - 3, cy - 3, cx, cy, [&](const DustItem &it) { items[n++] = it; });
    return dust_sum(items, items + n, x, y);
}

int fq_dust_sources(int w, int h, const FlareLight *lights, int count, const FlareSettings *s,
                    DustSource out[FQ_MAX_DUST], DustParams *dp)
{
    const float D = sqrtf((float)w * (float)w + (float)h * (float)h);
    // Filled in before the early return, so dp is valid even when the result is 0.
    if (dp) {
        dp->amount = s->dustAmount;
        dp->cs = fmaxf(s->dustScale * 0.01f * D, 3.0f);
        const float f = 0.1f * D * s->scale + 1.0f;
        // Inverse square of the distance at which a source's energy drops to half, about 221
        // pixels for 1920 x 1080 at scale 1.
        dp->eR = 1.0f / (f * f);
        dp->seed = s->dustSeed;
    }
    if (!(s->dustAmount > 0) || !lights)
        return 0;
    // n counts the lights that were kept, so faint ones do not use up any of the FQ_MAX_DUST
    // places. Past that number the later lights in the list give no dust light, whatever their
    // strength.
    int n = 0;
    for (int i = 0; i < count && n < FQ_MAX_DUST; i++) {
        const FlareLight &L = lights[i];
        const float g = s->brightness * L.intensity;
        if (!(g > 0.00001f))
            continue;
        DustSource &d = out[n++];
        d.x = L.x;
        d.y = L.y;
        d.energy = g;
        d.r = s->flareColour[0] * s->tint[0] * L.r;
        d.g = s->flareColour[1] * s->tint[1] * L.g;
        d.b = s->flareColour[2] * s->tint[2] * L.b;
    }
    return n;
}

// ---- GPU form of a flare -------------------------------------------------------------

int fq_flare_data(int w, int h, const FlareLight *lights, int count, const FlareSettings *s,
                  FlareGpuData *d)
{
    if (!d)
        return -1;
    // Wipes any earlier pointer without freeing it, so a structure that is used again has to go
    // through fq_flare_data_free first. It also leaves an empty flare, returned as 0, for an
    // unusable size or no lights.
    memset(d, 0, sizeof *d);
    if (w <= 0 || h <= 0 || count <= 0 || !lights || !s)
        return 0;
    FlarePrimList list = {nullptr, 0, 0};
    build_prims(&list, w, h, lights, count, s);
    if (list.count > 0) {
        d->prims = static_cast<float *>(malloc(sizeof(float) * 164 * (size_t)list.count));
        if (!d->prims) {
            fq_prims_free(&list);
            return -1;
        }
        for (int i = 0; i < list.count; i++) {
            float *q = d->prims + (size_t)i * 164;
            memcpy(q, &list.v[i], sizeof(FlarePrim));
            const FlarePrim &p = list.v[i];
            // The buffer is read as floats, so the integer fields are rewritten as float values.
            // Their raw bits would read as something else: an integer 3 would come out as about
            // 4e-45.
            q[0] = (float)p.type;
            q[1] = (float)p.x0;
            q[2] = (float)p.y0;
            q[3] = (float)p.x1;
            q[4] = (float)p.y1;
            q[offsetof(FlarePrim, n) / 4] = (float)p.n;
        }
    }
    d->np = list.count;
    fq_prims_free(&list);
    DustParams dp;
    d->nds = fq_dust_sources(w, h, lights, count, s, d->dust, &dp);
    d->dustAmt = dp.amount;
    d->dustCs = dp.cs;
    d->eR = dp.eR;
    d->dseed = dp.seed;
    return 0;
}

void fq_flare_data_free(FlareGpuData *d)
{
    if (!d)
        return;
    free(d->prims);
    d->prims = nullptr;
    d->np = 0;
}

// ---- CPU renderer ----------------------------------------------------------------------

namespace {

// Adds row y of the flare into row (w x 3 floats).  tex keeps the dust
// cells of the row's cell row for the next rows.
void draw_row(const FlareRows *fr, int y, float *row, DustRow &tex)
{
    const int w = fr->w;
    const FlarePrimList *pl = &fr->prims;
    for (int k = 0; k < pl->count; k++) {
        const FlarePrim *p = &pl->v[k];
        // x0 and x1 were clipped to the image by set_box, so the loop below stays inside the row;
        // y depends on the caller and is tested here.
        if (y < p->y0 || y >= p->y1 || p->type < 0 || p->type > 6)
            continue;
        for (int x = p->x0; x < p->x1; x++)
            fqk_prim(p, x, y, row + (size_t)x * 3);
    }
    const float amount = fr->dp.amount, cs = fr->dp.cs, eR = fr->dp.eR;
    if (fr->ndust < 1 || w < 1 || !(amount > 0))
        return;
    const float py = (float)y + 0.5f;
    // The sources' energy over the row first, source by source in their
    // order for every pixel (the same sums), as straight loops.
    tex.es.resize((size_t)w * 4);
    // One block split into four runs of w floats: total energy, then its red, green and blue
    // parts.
    float *es = tex.es.data(), *er = es + w, *eg = er + w, *eb = eg + w;
    for (int x = 0; x < w; x++)
        es[x] = er[x] = eg[x] = eb[x] = 0;
    for (int k = 0; k < fr->ndust; k++) {
        const DustSource d = fr->dust[k];
        const float ddy = py - d.y, ddy2 = ddy * ddy;
        for (int x = 0; x < w; x++) {
            const float ddx = ((float)x + 0.5f) - d.x;
            const float e = d.energy / (1.0f + (ddx * ddx + ddy2) * eR);
            es[x] += e;
            er[x] += e * d.r;
            eg[x] += e * d.g;
            eb[x] += e * d.b;
        }
    }
    bool drawn = false;  // the cells are looked at on the row's first textured pixel
    for (int x = 0; x < w; x++) {
        // The dust could add next to nothing here, and the texture sum is the costly part. A row
        // that is dim throughout does not build any cells at all.
        if (es[x] * amount < 0.0015f)
            continue;
        const float px = (float)x + 0.5f;
        if (!drawn) {
            dust_row(&tex, (uint32_t)fr->dp.seed, cs, w, py);
            dust_seen(&tex, py);
            drawn = true;
        }
        // Same division and floor as in dust_row, so k falls within the columns listed there.
        const int k = (int)floorf(px / cs) - tex.cxlo;
        const DustItem *it = tex.seen.data();
        const float t = dust_sum(it + tex.sfirst[k], it + tex.sfirst[k + 1], px, py);
        if (t > 0) {
            const float E[3] = {er[x], eg[x], eb[x]};
            for (int c = 0; c < 3; c++)
                row[(size_t)x * 3 + c] += amount * 0.5f * t * E[c];
        }
    }
}

struct FlareJob {
    const FlareRows *fr;
    float *out;
    int y0, y1;
};

// Each band has its own DustRow and its own range of rows and only reads the shared FlareRows, so
// bands can run at the same time without locks.
void band_main(void *arg, int band)
{
    const FlareJob *job = static_cast<const FlareJob *>(arg) + band;
    DustRow tex;
    for (int y = job->y0; y < job->y1; y++)
        draw_row(job->fr, y, job->out + (size_t)y * (size_t)job->fr->w * 3, tex);
}

}  // namespace

// Prepares what every row needs; afterwards the structure is only read by the drawing code. It
// overwrites fr->prims without freeing it, so each init needs one fq_flare_rows_free.
void fq_flare_rows_init(FlareRows *fr, int w, int h, const FlareLight *lights, int count,
                        const FlareSettings *s)
{
    fr->w = w;
    fr->h = h;
    fr->prims = FlarePrimList{nullptr, 0, 0};
    build_prims(&fr->prims, w, h, lights, count, s);
    fr->ndust = fq_dust_sources(w, h, lights, count, s, fr->dust, &fr->dp);
}

void fq_flare_rows_free(FlareRows *fr)
{
    fq_prims_free(&fr->prims);
}

// Hands over the flare alone, row by row. The caller's buffer holds w x 3 floats and is cleared
// for each row, so the sink has to use or copy it before returning.
void fq_flare_band(const FlareRows *fr, int y0, int y1, float *row, FlareRowSink sink, void *ctx)
{
    DustRow tex;
    for (int y = y0; y < y1; y++) {
        memset(row, 0, sizeof(float) * 3 * (size_t)fr->w);
        draw_row(fr, y, row, tex);
        sink(ctx, y, row);
    }
}

// A thread count below 1 means choose from the processors. The result is at least 1 and at most
// 16, and no more than h when h is positive: 0 threads, 24 processors and 1080 rows give 16, while
// 5 rows give 5. The job array in fq_render_flares relies on the 16.
int fq_band_count(int threads, int ncpu, int h)
{
    int n = threads;
    if (n < 1)
        n = ncpu < 1 ? 1 : (ncpu > 16 ? 16 : ncpu);
    int m = n < h ? n : h;
    if (m < 1)
        m = 1;
    return m < 16 ? m : 16;
}

// Adds the flares to what out already holds, so the caller clears it when it wants the flare
// alone. Unusable arguments leave it untouched.
void fq_render_flares(float *out, int w, int h, const FlareLight *lights, int count,
                      const FlareSettings *s, int threads)
{
    if (!out || !lights || !s || w < 1 || h < 1 || count < 1)
        return;
    FlareRows fr;
    fq_flare_rows_init(&fr, w, h, lights, count, s);
    const int n = fq_band_count(threads, nr_pool_workers(), h);
    FlareJob jobs[16];
    for (int k = 0; k < n; k++) {
        jobs[k].fr = &fr;
        jobs[k].out = out;
        // Each band ends where the next begins, so no row is missed or drawn twice: 1080 rows in
        // 16 bands give 0 to 67, 67 to 135 and so on. The wider type keeps the product from
        // overflowing.
        jobs[k].y0 = (int)((long long)k * h / n);
        jobs[k].y1 = (int)((long long)(k + 1) * h / n);
    }
    // The jobs and fr live in this function and are released right after, so all bands have to be
    // finished when this call returns.
    nr_pool_run(n, band_main, jobs);  // band 0 on this thread
    fq_flare_rows_free(&fr);
}

// ---- disc sampler ---------------------------------------------------------------------------

float fq_sample_disc(const ImageView *v, float *col, float cx, float cy, float radius)
{
    // Set to white before any check, so a failed call that returns -1 still leaves a usable
    // colour.
    if (col) {
        col[0] = col[1] = col[2] = 1.0f;
    }
    if (!v || !v->data || v->w < 1 || v->h < 1 || v->comps < 3 || !isfinite(cx) ||
        !isfinite(cy) || !(radius == radius))
        return -1.0f;
    const float r = fmaxf(radius, 0.5f);
    // Keeps the coordinates small enough for the casts to int below, and also turns away an
    // infinite radius.
    if (!(r < 1e7f) || fabsf(cx) > 1e8f || fabsf(cy) > 1e8f)
        return -1.0f;
    // Large discs are sampled sparsely, about 16 points across whatever the size: a radius of 40
    // gives steps of 5.
    const int step = r > 16.0f ? (int)(0.125f * r) : 1;
    const int ya = (int)floorf(cy - r), yb = (int)ceilf(cy + r);
    const int xa = (int)floorf(cx - r), xb = (int)ceilf(cx + r);
    double sr = 0, sg = 0, sb = 0, sl = 0;
    long n = 0;
    const float r2 = r * r;
    for (int y = ya; y <= yb; y += step) {
        if (y < 0 || y >= v->h)
            continue;
        const float *row = v->data + (ptrdiff_t)y * v->stride;
        for (int x = xa; x <= xb; x += step) {
            if (x < 0 || x >= v->w)
                continue;
            const float ddx = (float)x + 0.5f - cx, ddy = (float)y + 0.5f - cy;
            if (ddx * ddx + ddy * ddy > r2)
                continue;
            const float *p = row + (ptrdiff_t)x * v->comps;
            sr += p[0];
            sg += p[1];
            sb += p[2];
            sl += 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
            n++;
        }
    }
    // The disc lies outside the image or covers no pixel centre. A radius of 0.5 around a pixel
    // corner does the latter, as the nearest centres are 0.707 away.
    if (n == 0)
        return -1.0f;
    if (col) {
        col[0] = (float)(sr / (double)n);
        col[1] = (float)(sg / (double)n);
        col[2] = (float)(sb / (double)n);
    }
    return (float)(sl / (double)n);
}

// ---- point tracker ------------------------------------------------------------------------

void fq_pyr_free(TrackPyramid *p)
{
    if (!p)
        return;
    for (int l = 0; l < 3; l++) {
        free(p->data[l]);
        p->data[l] = nullptr;
    }
}

// Builds three luminance levels, each half the size of the one before. Earlier contents of p are
// overwritten without being freed. On failure the levels made so far are released, so the caller
// has nothing to clean up.
int fq_pyr_build(const ImageView *v, TrackPyramid *p)
{
    if (!p)
        return -1;
    memset(p, 0, sizeof *p);
    if (!v || !v->data || v->w <= 0 || v->h <= 0 || v->comps < 3)
        return -1;
    int w = v->w, h = v->h;
    for (int l = 0; l < 3; l++) {
        if (l > 0) {
            w = w < 4 ? 1 : w / 2;
            h = h < 4 ? 1 : h / 2;
        }
        p->data[l] = static_cast<float *>(malloc(sizeof(float) * (size_t)w * (size_t)h));
        if (!p->data[l]) {
            fq_pyr_free(p);
            return -1;
        }
        p->widths[l] = w;
        p->heights[l] = h;
        float *d = p->data[l];
        if (l == 0) {
            for (int y = 0; y < h; y++) {
                const float *row = v->data + (ptrdiff_t)y * v->stride;
                for (int x = 0; x < w; x++) {
                    const float *q = row + (ptrdiff_t)x * v->comps;
                    float L = 0.2126f * q[0] + 0.7152f * q[1] + 0.0722f * q[2];
                    // A single NaN would spread through the averages and every correlation that
                    // touches it. The cap at 4 below stops a few very bright pixels from
                    // dominating the match.
                    if (L != L)
                        L = 0;
                    d[(size_t)y * w + x] = L > 4 ? 4 : L;
                }
            }
        } else {
            const float *s = p->data[l - 1];
            const int sw = p->widths[l - 1], sh = p->heights[l - 1];
            for (int y = 0; y < h; y++) {
                // A source that is one pixel high or wide has no second sample, so the first is
                // used twice.
                const int y0 = 2 * y, y1 = 2 * y + 1 < sh ? 2 * y + 1 : 2 * y;
                for (int x = 0; x < w; x++) {
                    const int x0 = 2 * x, x1 = 2 * x + 1 < sw ? 2 * x + 1 : 2 * x;
                    d[(size_t)y * w + x] =
                        0.25f * (s[(size_t)y0 * sw + x0] + s[(size_t)y0 * sw + x1] +
                                 s[(size_t)y1 * sw + x0] + s[(size_t)y1 * sw + x1]);
                }
            }
        }
    }
    return 0;
}

namespace {

// Reference patch made ready for matching: s holds its n values with the mean taken off, and inv
// is one over their root sum of squares. fq_track allocates and frees s for each level.
struct TrackTemplate {
    float *s;
    int n, half;
    double mean, inv;
};

float bilin(const TrackPyramid *p, int l, float px, float py)
{
    const int w = p->widths[l], h = p->heights[l];
    const float *d = p->data[l];
    // Samples sit at pixel centres, hence the half pixel. Clamping repeats the border pixels, so a
    // patch may hang over the image edge.
    float u = fqk_clamp(px - 0.5f, 0.0f, (float)(w - 1));
    float v = fqk_clamp(py - 0.5f, 0.0f, (float)(h - 1));
    const int i = (int)u, j = (int)v;
    const float fx = u - (float)i, fy = v - (float)j;
    const int i1 = i + 1 < w ? i + 1 : i, j1 = j + 1 < h ? j + 1 : j;
    const float a00 = d[(size_t)j * w + i], a10 = d[(size_t)j * w + i1];
    const float a01 = d[(size_t)j1 * w + i], a11 = d[(size_t)j1 * w + i1];
    return (1 - fy) * ((1 - fx) * a00 + fx * a10) + fy * ((1 - fx) * a01 + fx * a11);
}

}  // namespace

// Normalised cross-correlation, from -1 to 1, which ignores differences in overall brightness and
// contrast. The template has zero mean, so the window's own mean drops out of P and has to be
// removed only from the variance.
float ncc_at(const TrackPyramid *p, int l, const TrackTemplate *t, float x, float y)
{
    double S = 0, Q = 0, P = 0;
    int k = 0;
    for (int dy = -t->half; dy <= t->half; dy++)
        for (int dx = -t->half; dx <= t->half; dx++) {
            const double W = bilin(p, l, x + (float)dx, y + (float)dy);
            S += W;
            Q += W * W;
            P += W * t->s[k++];
        }
    const double var = Q - S * S / t->n;
    // A window with almost no variation has no pattern to compare and would divide by nearly zero,
    // so it gets the lowest score.
    if (var < t->n * 1e-9)
        return -1;
    return (float)(P * t->inv / sqrt(var));
}

namespace {

// Patch and radius as the matcher uses them.  Sizes beyond four times the
// largest the parameters offer (a render scale of 4) are cut there, so that
// the template and the search stay bounded.
int track_patch(int patch)
{
    return patch >= 4 ? (patch < 480 ? patch : 480) : 3;
}

int track_radius(int radius)
{
    return radius >= 3 ? (radius < 1600 ? radius : 1600) : 2;
}

// The patch shrinks with the level but keeps at least 7 x 7 samples: a patch of 40 gives halves of
// 40, 20 and 10, while one of 10 gives 10, 5 and 3.
int track_half(int pe, int L)
{
    const int half = pe >> L;
    return half < 4 ? 3 : half;
}

// The whole radius is searched at the quarter-size level alone, where 64 pixels are 16 steps. The
// finer levels just correct that result by up to two pixels.
int track_range(int re, int L)
{
    if (L != 2)
        return 2;
    const int c = (re + 3) / 4;  // ceil(0.25 re)
    return c >= 3 ? c : 2;
}

}  // namespace

// Number of samples fq_track reads: for each level the patch area times the candidates, plus one
// pass for the template, plus four probes at full size. Patch 16 and radius 32 give 23490 + 7514 +
// 32670 = 63674. It has to change along with the loops of fq_track.
double fq_track_work(int patch, int radius)
{
    const int pe = track_patch(patch), re = track_radius(radius);
    double work = 0;
    for (int L = 2; L >= 0; L--) {
        const double side = 2.0 * track_half(pe, L) + 1, cand = 2.0 * track_range(re, L) + 1;
        work += side * side * (cand * cand + 1 + (L == 0 ? 4 : 0));
    }
    return work;
}

int fq_track(const TrackPyramid *ref, const TrackPyramid *cur, int patch, int radius, double rx,
             double ry, double px, double py, double *x, double *y, double *score)
{
    // When the result is -2, x and y are left as they were and the score is -1.
    if (!ref || !cur || !ref->data[0] || !cur->data[0]) {
        if (score)
            *score = -1;
        return -2;
    }
    const int pe = track_patch(patch);
    const int re = track_radius(radius);
    // The search starts at the predicted position, and each level hands its result to the next
    // finer one in full-size pixels.
    double ex = px, ey = py;
    float best0 = -1;
    for (int L = 2; L >= 0; L--) {
        const float s = 1.0f / (float)(1 << L);
        const int half = track_half(pe, L);
        const int n = (2 * half + 1) * (2 * half + 1);
        TrackTemplate t;
        t.s = static_cast<float *>(malloc(sizeof(float) * (size_t)n));
        t.n = n;
        t.half = half;
        // A failed allocation is handled like a patch without detail.
        bool flat = !t.s;
        if (t.s) {
            double sum = 0;
            int k = 0;
            for (int dy = -half; dy <= half; dy++)
                for (int dx = -half; dx <= half; dx++) {
                    const float v = bilin(ref, L, s * (float)rx + (float)dx, s * (float)ry + (float)dy);
                    t.s[k++] = v;
                    sum += v;
                }
            t.mean = sum / n;
            double sq = 0;
            for (int i = 0; i < n; i++) {
                t.s[i] = (float)(t.s[i] - t.mean);
                sq += (double)t.s[i] * t.s[i];
            }
            if (sq < n * 1e-7)
                flat = true;
            else
                t.inv = 1.0 / sqrt(sq);
        }
        // Small detail can vanish in the reduced levels, so a flat patch there just skips the
        // level and keeps the current estimate. At full size there is nothing left to fall back
        // on.
        if (flat) {
            free(t.s);
            if (L == 0) {
                if (score)
                    *score = -1;
                return -2;
            }
            continue;
        }
        const int R = track_range(re, L);
        const float cx = s * (float)ex, cy = s * (float)ey;
        // Starts below the -1 that ncc_at gives for a flat window, so the first candidate is taken
        // in any case. On equal scores the earlier one stays.
        float best = -2, bx = cx, by = cy;
        for (int dy = -R; dy <= R; dy++)
            for (int dx = -R; dx <= R; dx++) {
                const float sc = ncc_at(cur, L, &t, cx + (float)dx, cy + (float)dy);
                if (sc > best) {
                    best = sc;
                    bx = cx + (float)dx;
                    by = cy + (float)dy;
                }
            }
        if (L == 0) {
            const float a = ncc_at(cur, 0, &t, bx - 1, by), b = ncc_at(cur, 0, &t, bx + 1, by);
            const float c = ncc_at(cur, 0, &t, bx, by - 1), d = ncc_at(cur, 0, &t, bx, by + 1);
            float ox = 0, oy = 0;
            const float Dx = a + b - 2 * best, Dy = c + d - 2 * best;
            // Places the top of a parabola through three neighbouring scores. With 0.90, 0.95 and
            // 0.94, Dx is -0.06 and the offset +0.33 pixels. Without a clear downward curve the
            // whole-pixel position stands, and the clamp keeps the result within half a pixel of
            // it.
            if (Dx < -1e-6f)
                ox = fqk_clamp(0.5f * (a - b) / Dx, -0.5f, 0.5f);
            if (Dy < -1e-6f)
                oy = fqk_clamp(0.5f * (c - d) / Dy, -0.5f, 0.5f);
            bx += ox;
            by += oy;
            // The score reported is the one at the best whole-pixel step, before the fractional
            // shift.
            best0 = best;
        }
        ex = bx / s;
        ey = by / s;
        free(t.s);
    }
    if (x)
        *x = ex;
    if (y)
        *y = ey;
    if (score)
        *score = best0;
    return 0;
}
