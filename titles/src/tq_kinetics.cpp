// Per-glyph kinetics: the thirteen entrance and exit motions a glyph runs
// through as a function of its own progress, and the scrambled reveal.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "tq_core.h"

namespace {

// Moves a glyph's pose away from rest according to its own progress, and builds half-resolved
// copies of a text. dk_apply edits the pose in place: offsets are added and alpha is multiplied,
// so whatever the caller already set is kept. Entrances mostly use the eased value oq and exits
// the cube of q, so motion settles softly and leaves with acceleration. The flicker and d_scramble
// share another scheme: time is cut into steps and hashed with an index, so a given time always
// gives the same picture.
inline float ramp(float x) { return x < 0 ? 0 : x > 1 ? 1 : x; }
inline float cube(float x) { return x * x * x; }

// Ease-out-back: 0 at p <= 0, 1 at p >= 1 with an overshoot of c1.
float back_out(float p, float c1)
{
    // With b from -1 to 0 the result climbs past 1 and returns; for c1 = 2.6 and p = 0.5 it is 1 -
    // 0.45 + 0.65 = 1.2.
    float b = p < 0 ? -1.0f : fminf(p, 1.0f) - 1.0f;
    return 1 + (c1 + 1) * b * b * b + c1 * b * b;
}

void scale_about(GlyphPose *g, float k, float cx, float cy)
{
    g->x = (g->x - cx) * k + cx;
    g->y = (g->y - cy) * k + cy;
    g->size *= k;
}

}  // namespace

void dk_apply(const DesignContext *c, GlyphPose *g, int kind, int phase, int ordinal, float p,
              float a, float s, float cap, float yl, float xg)
{
    if (kind <= 0 || kind > 13)
        return;
    // A finished entrance or an exit not yet begun leaves the pose untouched, so no motion has to
    // land exactly on rest.
    if (phase == 0 ? p >= 1 : p <= 0)
        return;
    const float E = c->energy;
    const float q = ramp(p);
    const float oq = d_expo(q);
    const bool in = phase == 0;
    switch (kind) {
    case DK_FADE:
        g->alpha *= in ? d_smooth(q) : 1 - d_smooth(q);
        break;
    case DK_MASK_RISE:
    case DK_MASK_DROP: {
        // For cap = 0.7, s = 100 and E = 1 the travel is 112, while the band reaches 100 above the
        // baseline and 30 below, so capitals start outside it.
        float D = (0.42f + cap) * s * (0.4f * E + 0.6f);
        float dir = kind == DK_MASK_RISE ? 1.0f : -1.0f;
        g->y += in ? dir * D * (1 - oq) : -dir * D * cube(q);
        g->band = 1;
        g->by0 = yl - cap * s - 0.3f * s;
        g->by1 = yl + 0.3f * s;
        break;
    }
    case DK_RISE: {
        float D = a * s * E;
        if (in) {
            g->y += D * (1 - oq);
            g->alpha *= d_smooth(ramp(1.7f * p));
        } else {
            g->y -= D * cube(q);
            g->alpha *= 1 - d_smooth(q);
        }
        break;
    }
    case DK_SLIDE_L:
    case DK_SLIDE_R: {
        // Both phases use the same dir, so a glyph leaves toward the side it came from.
        float D = a * s * (0.5f * E + 0.5f);
        float dir = kind == DK_SLIDE_L ? -1.0f : 1.0f;
        if (in) {
            g->x += dir * D * (1 - oq);
            g->alpha *= d_smooth(ramp(2.6f * p));
        } else {
            g->x += dir * D * cube(q);
            g->alpha *= 1 - d_smooth(ramp(1.2f * p));
        }
        break;
    }
    case DK_POP: {
        float k = in ? back_out(p, 1.6f * E + 1) : 1 - cube(q);
        // A vanishing scale hides the glyph and skips the scaling, so size is not driven to zero.
        if (k < 0.001f) {
            g->alpha = 0;
            break;
        }
        scale_about(g, k, xg, yl - 0.5f * cap * s);
        g->alpha *= in ? ramp(6 * p) : 1 - d_smooth(ramp(1.4f * p));
        break;
    }
    case DK_SQUASH: {
        float P, X;
        if (in) {
            // A damped oscillation: the sine is -1 at p = 0, giving P = 0, and at p = 0.15 P peaks
            // near 1.39.
            P = p <= 0 ? 0.0f
                : p >= 1 ? 1.0f
                         : 1 + exp2f(-9 * p) * sinf((10 * p - 0.75f) * 2.0944f);
            X = 1 + 0.9f * E * (1 - fminf(P, 1.0f));
            g->alpha *= ramp(8 * p);
        } else {
            P = 1 - cube(q);
            X = 1 + 1.4f * cube(q);
            g->alpha *= 1 - d_smooth(ramp(1.5f * p));
        }
        // The floor keeps X / h finite. Size takes h and stretch takes X / h, so their product
        // changes by X; y is untouched.
        float h = fmaxf(P, 0.02f);
        g->x = (g->x - xg) * X + xg;
        g->size *= h;
        g->stretch *= X / h;
        break;
    }
    case DK_FLICKER: {
        uint32_t C = in ? 0x7FFFFEC7u : 0x7FFFFC71u;
        double f = floor(30.0 * c->t);
        // The range test comes before the cast because converting an out-of-range double to int is
        // undefined.
        uint32_t step = f > -2e9 && f < 2e9 ? (uint32_t)(int32_t)f : 0u;
        float r = tq_hash_unit((uint32_t)ordinal * 0x165667B1u + C + step * 0x27D4EB2Fu);
        float v;
        if (in) {
            float pp = powf(ramp(p), 0.65f);
            // The chance of being lit grows with pp, and past p = 0.85 the glyph stays on so the
            // entrance ends steady.
            v = p > 0.85f ? 1.0f : r < pp ? 1.0f : 0.12f * pp;
            g->alpha *= v * ramp(4 * p);
        } else {
            float u = 1 - p;
            v = p < 0.1f ? 1.0f : r < u ? 1.0f : 0.12f * u;
            g->alpha *= v;
        }
        break;
    }
    case DK_SWITCH:
        if (in ? !(p > 0) : !(p < 1))
            g->alpha = 0;
        break;
    case DK_DROP: {
        float D = a * s * E;
        if (in) {
            g->y -= D * (1 - back_out(p, 1.2f * E));
            g->alpha *= d_smooth(ramp(2 * p));
        } else {
            g->y += D * cube(q);
            g->alpha *= 1 - d_smooth(q);
        }
        break;
    }
    case DK_PUNCH: {
        float k = in ? 1 + 0.14f * E * (1 - oq) : 1 + 0.1f * E * cube(q);
        scale_about(g, k, xg, yl - 0.5f * cap * s);
        g->alpha *= in ? d_smooth(ramp(1.6f * p)) : 1 - d_smooth(q);
        break;
    }
    case DK_QUARTIC: {
        float D = a * s * (0.6f * E + 0.4f);
        if (in) {
            float u = 1 - q;
            g->y += D * u * u * u * u;
            g->alpha *= d_smooth(ramp(1.3f * p));
        } else {
            g->y -= 0.6f * D * cube(q);
            g->alpha *= 1 - d_smooth(q);
        }
        break;
    }
    default:
        break;
    }
}

namespace {

// Bytes of the UTF-8 character at s (at least 1, never past the end).
size_t char_len(const unsigned char *s)
{
    unsigned c = s[0];
    int k = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    size_t n = 1;
    // The terminating zero is not a continuation byte, so a truncated character ends the loop
    // before the string does.
    while (k-- > 0 && (s[n] & 0xC0) == 0x80)
        ++n;
    return n;
}

// Holds 39 signs; the factor and modulus in d_scramble must change with it.
const char kSigns[] = "ABCDEFGHJKLMNPRSTUVWXYZ0123456789#/%+<>";

}  // namespace

// Returns a heap string the caller must free, or null when memory runs out.
char *d_scramble(const DesignContext *c, const char *text, uint32_t seed, float progress)
{
    if (!text)
        return (char *)calloc(1, 1);
    size_t len = strlen(text);
    if (progress >= 1) {
        char *r = (char *)malloc(len + 1);
        if (r)
            memcpy(r, text, len + 1);
        return r;
    }
    const unsigned char *s = (const unsigned char *)text;
    size_t n = 0;
    for (size_t i = 0; i < len;) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        i += char_len(s + i);
        ++n;
    }
    char *out = (char *)malloc(4 * len + 4);
    if (!out)
        return nullptr;
    // With n = 10 and progress 0.35, the first three non-space characters are already real.
    float kf = floorf((float)n * (progress > 0 ? progress : 0));
    size_t keep = (size_t)kf;
    double st = floor(24.0 * c->t);
    uint32_t step = st > -2e9 && st < 2e9 ? (uint32_t)(int32_t)st : 0u;
    size_t o = 0, m = 0;
    for (size_t i = 0; i < len;) {
        if (s[i] == ' ') {
            out[o++] = ' ';
            ++i;
            continue;
        }
        size_t k = char_len(s + i);
        if (m < keep) {
            memcpy(out + o, s + i, k);
            o += k;
        } else {
            float r = tq_hash_unit(seed * 0x7FFFFFFFu + step * 0x27D4EB2Fu +
                                   (uint32_t)m * 0x165667B1u);
            // Before the start, signs whose hash is below 0.5 stay blank.
            if (progress <= 0 && r < 0.5f)
                out[o++] = ' ';
            else
                out[o++] = kSigns[(int)floorf(r * 39) % 39];
        }
        i += k;
        ++m;
    }
    out[o] = 0;
    return out;
}
