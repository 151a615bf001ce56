// NARV Lens engine: the per-pixel formulas of every stage pinned by small
// models written out here step by step (fringe, shoulder, circle of
// confusion, the depth and the lens gathers, ghosts with halo and the manual
// light, the streak source gates, the composite and its views, highlight
// extraction, compactness, spikes), each evaluated over a table of inputs or a
// small random picture.  The kernels and the CPU rows share these functions,
// so a test comparing the two roads cannot see a change in them; these can.
#include "oq_core.h"
#include "oq_curves.h"
#include "oq_stages.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "nr_prelude.h"

namespace oqt {
#include "oq_curves_k.h"
#include "oq_k.h"
}  // namespace oqt

namespace {

const float kPi = 3.14159265358979f;

// ---- the model's own small helpers ----

float luma(const float *c)
{
    // The weights add up to 1, so a grey pixel (v, v, v) has a luminance of v. The tests rely on
    // that when they use grey inputs as known luminances.
    return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
}

float clampf(float v, float a, float b)
{
    // The lower bound is tested first. A NaN fails both comparisons and comes back unchanged, so a
    // bad value stays visible to the comparison at the end of a test.
    return v < a ? a : (v > b ? b : v);
}

float smooth(float a, float b, float x)
{
    // An empty or reversed interval turns into a hard step at a; without this the division below
    // would be by zero.
    if (b <= a)
        return x >= a ? 1.0f : 0.0f;
    float t = clampf((x - a) / (b - a), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

// Highlight expansion and its inverse: l + K u^2 / (1 + u), and 8 Newton
// steps from sqrt(r / K) (at most r).
float expand(float l, float t, float K)
{
    // The added term grows with u squared, so the curve leaves the threshold with value t and
    // slope 1 and shows no kink there. For t = 0.5 and K = 36, a luminance of 1.5 has u = 1 and
    // becomes 1.5 + 36 / 2 = 19.5.
    float u = l - t;
    if (u <= 0 || K <= 0)
        return l;
    return l + K * u * u / (1 + u);
}

// Solves x + K x^2 / (1 + x) = r for the excess x over t, which undoes expand(). Values at or
// below the threshold, or a K of 0, pass unchanged, just as they do in expand().
float compress(float e, float t, float K)
{
    float r = e - t;
    if (r <= 0 || K <= 0)
        return e;
    double x = sqrt(r / K);
    // The left side of the equation is never less than x, so the root cannot lie above r and the
    // start is capped there.
    if (x > r)
        x = r;
    // The number of steps is fixed, with no convergence test. Undoing 19.5 with t = 0.5 and K =
    // 36: r = 19, the start is 0.726, the next values are about 1.018 and 1.000, and the result is
    // 1.5. Holding x at 0 keeps a step that overshoots inside the range where the formula is
    // valid.
    for (int i = 0; i < 8; i++) {
        double f = x + K * x * x / (1 + x) - r;
        double fp = 1 + K * (x * x + 2 * x) / ((1 + x) * (1 + x));
        x = std::max(x - f / fp, 0.0);
    }
    return t + (float)x;
}

// Brings a pixel from the expanded range back to its real brightness. The factor comes from
// luminance and is shared by the three channels, so their ratios, and with them the hue, stay as
// they were.
void truelight(float *c, float t, float K)
{
    float l = luma(c);
    if (l > t) {
        float m = compress(l, t, K) / l;
        for (int k = 0; k < 3; k++)
            c[k] *= m;
    }
}

// Compresses luminance above t along an exponential that starts with slope 1 and levels off at t +
// hw. amt fades between the untouched pixel (0) and the full roll-off (1). Like truelight() it
// scales the channels together.
void shoulder(float *c, float t, float amt)
{
    if (amt <= 0)
        return;
    float l = luma(c);
    if (l <= t || l <= 1e-6f)
        return;
    // For t up to 1.05 the curve levels off at 1.10. Above that the width is held at 0.05, because
    // 1.10 - t would shrink to zero or turn negative; t = 1.2 then levels off at 1.25.
    float hw = std::max(1.10f - t, 0.05f);
    float sh = t + hw * (1 - expf(-(l - t) / hw));
    float m = (l + (sh - l) * amt) / l;
    for (int k = 0; k < 3; k++)
        c[k] *= m;
}

// A three-float image.
struct Img {
    // Pixels are stored row after row, three floats each, with no padding between rows. data() can
    // therefore be handed straight to the kernels, which take a bare pointer and get their sizes
    // separately.
    int w = 0, h = 0;
    std::vector<float> px;
    Img() = default;
    // New images start out black. Some callers add into a fresh image without clearing it first,
    // as the polygon pass in frame_of() does, so the zero fill is part of the contract.
    Img(int W, int H) : w(W), h(H), px((size_t)W * H * 3, 0.0f) {}
    // The row offset is computed in size_t so that it cannot overflow int. Nothing checks the
    // bounds; callers clamp their coordinates first.
    float *at(int x, int y) { return px.data() + ((size_t)y * w + x) * 3; }
    const float *at(int x, int y) const { return px.data() + ((size_t)y * w + x) * 3; }
    const float *data() const { return px.data(); }
};

// A reproducible random picture: values in [lo, hi) with a few bright spots.
Img noise(int W, int H, unsigned seed, float lo, float hi, float spots = 0.0f)
{
    Img im(W, H);
    // Unsigned arithmetic wraps modulo 2^32 by definition, so a seed gives the same sequence on
    // each platform and a failure can be reproduced.
    uint32_t s = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < im.px.size(); i++) {
        s = s * 1664525u + 1013904223u;
        // The top 24 bits fit a float exactly, so the fraction lies in [0, 1) before it is scaled
        // to the range.
        im.px[i] = lo + (hi - lo) * (float)(s >> 8) / 16777216.0f;
    }
    // The spots are drawn after the background from the same sequence, so adding them changes no
    // other pixel. Their channels are 0.70, 0.85 and 1.00 of the given strength, which makes a
    // channel mix-up show. Two spots may land on the same pixel.
    if (spots > 0)
        for (int k = 0; k < 6; k++) {
            s = s * 1664525u + 1013904223u;
            int x = (int)((s >> 8) % (unsigned)W);
            s = s * 1664525u + 1013904223u;
            int y = (int)((s >> 8) % (unsigned)H);
            for (int c = 0; c < 3; c++)
                im.at(x, y)[c] = spots * (0.7f + 0.15f * c);
        }
    return im;
}

// Clamped bilinear sample.
void bilin(const Img &im, float x, float y, float *o)
{
    // Whole coordinates are pixel centres. Clamping to 0 .. size - 1 repeats the border, and
    // because the value is then never negative, the cast to int below rounds down.
    x = clampf(x, 0, (float)(im.w - 1));
    y = clampf(y, 0, (float)(im.h - 1));
    int x0 = (int)x, y0 = (int)y;
    // In the last column or row the second neighbour is the pixel itself; reading one further
    // would leave the buffer.
    int x1 = x0 + 1 < im.w ? x0 + 1 : x0, y1 = y0 + 1 < im.h ? y0 + 1 : y0;
    float fx = x - x0, fy = y - y0;
    for (int k = 0; k < 3; k++) {
        float t = im.at(x0, y0)[k] + (im.at(x1, y0)[k] - im.at(x0, y0)[k]) * fx;
        float u = im.at(x0, y1)[k] + (im.at(x1, y1)[k] - im.at(x0, y1)[k]) * fx;
        o[k] = t + (u - t) * fy;
    }
}

// Zero half a pixel or more outside the image.
void bilin0(const Img &im, float x, float y, float *o)
{
    // Between the outermost pixel centre and the frame edge, half a pixel away, the border value
    // is returned at full strength; beyond that the result drops to black without a fade. For
    // example x = -0.4 reads column 0 and x = -0.6 gives 0.
    if (x < -0.5f || y < -0.5f || x > im.w - 0.5f || y > im.h - 0.5f) {
        o[0] = o[1] = o[2] = 0;
        return;
    }
    bilin(im, x, y, o);
}

// Returns the strength of the lens effects at a pixel: 0 up to the radius zone0, 1 from zone1 on.
// rn receives the distance from the optical centre in half diagonals, which is 1 in the corners of
// a centred frame and can exceed 1 when the centre is moved.
float zone(const OQG &g, float x, float y, float *rn)
{
    float dx = x - g.cx, dy = y - g.cy;
    *rn = sqrtf(dx * dx + dy * dy) / g.halfDiag;
    return smooth(g.zone0, g.zone1, *rn);
}

float onion(const OQG &g, float r)
{
    // Cosine rings with a period of 1 / onionN in relative radius. The floor of 0.05 keeps a tap
    // weight positive when onionK is above 1, so a weight sum cannot cancel to zero.
    return std::max(1 + g.onionK * cosf(2 * kPi * g.onionN * r), 0.05f);
}

// Radius of the aperture edge in direction phi, relative to the circle through its corners. Fewer
// than 3 blades mean a round aperture with radius 1 in all directions.
float polyscale(int blades, float round, float phi)
{
    if (blades < 3)
        return 1;
    float seg = 2 * kPi / blades;
    // Folds the angle into one blade segment, measured from the middle of its edge. fmodf keeps
    // the sign of its argument, so 100 whole segments are added to make negative angles, such as
    // those from atan2f, positive. The 0.2 turns the polygon, which puts an edge middle at phi =
    // -0.2.
    float a = fmodf(phi + 0.5f * seg + 0.2f + 100 * seg, seg) - 0.5f * seg;
    // The value is 1 at a corner and cos(seg / 2) in the middle of an edge. Six blades give 0.866
    // there; a round of 0.3 lifts that to 0.866 + 0.134 x 0.3 = 0.906.
    float p = cosf(0.5f * seg) / cosf(a);
    return p + (1 - p) * round;
}

// |a - b| within an absolute floor plus a relative share of the larger.
::testing::AssertionResult near(const float *a, const float *b, int n, float rel, float abs_)
{
    for (int k = 0; k < n; k++) {
        const float d = fabsf(a[k] - b[k]);
        // The comparison is written as a negation so that a NaN on either side counts as a
        // failure; d > limit would let it through.
        if (!(d <= abs_ + rel * std::max(fabsf(a[k]), fabsf(b[k]))))
            return ::testing::AssertionFailure()
                   << "component " << k << ": " << a[k] << " against the model's " << b[k];
    }
    return ::testing::AssertionSuccess();
}

OQG block(const LensSettings &s, int W, int H)
{
    OQG g;
    // A GoogleTest ASSERT can only be used in a function returning void, so a failed setup is
    // recorded here and the caller carries on.
    EXPECT_EQ(oq_fill_gpu(&s, W, H, 0, &g), 0);
    return g;
}

LensSettings defaults()
{
    // Each case starts from a fresh record of default parameters, so no setting leaks from one
    // table row into the next.
    LensSettings s;
    oq_default_params(&s);
    return s;
}

// ---- colour fringe ----

TEST(OqFormulas, FringeShiftsRedOutwardAndBlueInward)
{
    const int W = 64, H = 40;
    const Img src = noise(W, H, 1, 0.0f, 1.0f);
    for (int ch : {1, 9, 13}) {
        LensSettings s = defaults();
        s.character = ch;
        s.fringe = 5;
        s.zoneSize = 0.1;
        s.zoneX = 0.2;
        const OQG g = block(s, W, H);
        // With a strength of zero both sides would merely copy the pixel and the comparison would
        // prove nothing.
        ASSERT_GT(g.caK, 0.0f);
        int shifted = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                float rn, e[3];
                const float gm = zone(g, (float)x, (float)y, &rn);
                // The shift grows with the zone and with the distance from the centre, so it
                // vanishes at the centre and inside the clean zone.
                const float k = g.caK * gm * rn;
                const float dx = x - g.cx, dy = y - g.cy;
                memcpy(e, src.at(x, y), sizeof e);
                if (k > 1e-6f) {
                    float t[3];
                    // Red is read a fraction k farther out along the radius and blue the same
                    // fraction nearer to the centre, while green keeps its own pixel. With k =
                    // 0.01 a pixel 30 columns from the centre takes its red from 30.3 and its blue
                    // from 29.7.
                    bilin(src, g.cx + dx * (1 + k), g.cy + dy * (1 + k), t);
                    e[0] = t[0];
                    bilin(src, g.cx + dx * (1 - k), g.cy + dy * (1 - k), t);
                    e[2] = t[2];
                    shifted++;
                }
                float o[3];
                oqt::oqk_fringe(&g, src.data(), x, y, o);
                ASSERT_TRUE(near(o, e, 3, 1e-5f, 1e-6f)) << "character " << ch << " at " << x
                                                         << ", " << y;
            }
        // Makes sure that the shifted branch, and not the plain copy, was taken for more than half
        // of the picture.
        EXPECT_GT(shifted, W * H / 2);
    }
}

// ---- bubble shoulder and onion rings ----

TEST(OqFormulas, ShoulderRollsBrightRingsTowardOnePointOne)
{
    struct Case {
        float c[3], t, amt;
    } cases[] = {
        {{2, 2, 2}, 0.5f, 1},       {{4, 1, 0.5f}, 0.5f, 0.5f}, {{0.4f, 0.4f, 0.4f}, 0.5f, 1},
        {{3, 3, 3}, 1.2f, 1},       {{1.5f, 2, 9}, 0.05f, 0.25f}, {{2, 2, 2}, 0.5f, 0},
        {{0.8f, 0.9f, 1}, 0.7f, 1},
    };
    // The table covers full and partial strength, a strength of 0, a luminance below the
    // threshold, coloured pixels, and a threshold above 1.05, where the width of the curve is held
    // at its floor.
    for (const Case &c : cases) {
        float o[3], e[3];
        memcpy(o, c.c, sizeof o);
        memcpy(e, c.c, sizeof e);
        oqt::oqk_shoulder(o, c.t, c.amt);
        shoulder(e, c.t, c.amt);
        EXPECT_TRUE(near(o, e, 3, 1e-5f, 1e-7f)) << c.c[0] << " t " << c.t << " amt " << c.amt;
    }
    // A full shoulder: a luminance of 3 above t 0.5 lands at 0.5 + 0.6 (1 - e^(-2.5 / 0.6)).
    float o[3] = {3, 3, 3};
    oqt::oqk_shoulder(o, 0.5f, 1);
    EXPECT_NEAR(o[1], 0.5 + 0.6 * (1 - exp(-2.5 / 0.6)), 1e-5);
    OQG g;
    memset(&g, 0, sizeof g);
    g.onionK = 0.8f;
    g.onionN = 3;
    // With three rings the weight peaks at r = 0 with 1.8 and has its first trough at r = 1/6 with
    // 1 - 0.8 = 0.2, so the radii cover a crest, a trough and points between them.
    for (float r : {0.0f, 0.1f, 0.1667f, 0.3f, 0.5f, 0.9f})
        EXPECT_NEAR(oqt::oqk_onion(&g, r), std::max(1 + 0.8 * cos(2 * M_PI * 3 * r), 0.05), 1e-5)
            << r;
    g.onionK = 2;
    EXPECT_NEAR(oqt::oqk_onion(&g, 1.0f / 6), 0.05, 1e-6);  // 1 - 2: held at 0.05
}

// ---- circle of confusion ----

TEST(OqFormulas, CircleOfConfusionFromDepthFocusAndSide)
{
    OQG g;
    memset(&g, 0, sizeof g);
    g.w = 200;
    g.h = 100;
    g.cx = 100;
    g.cy = 50;
    // Half the diagonal of the 200 x 100 frame, 111.8. With the centre at (100, 50) the pixel (0,
    // 0) is exactly one half diagonal away, so the full fcDepth is added to the focus there.
    g.halfDiag = sqrtf(200 * 200 + 100 * 100) / 2;
    g.cocMax = 10;
    struct Case {
        int invert;
        float gamma, focus, range, fcDepth, fbK, d;
        int x, y;
    } cases[] = {
        {0, 1, 0.6f, 0.05f, 0, 0, 0.6f, 10, 10},    // at the focus: sharp
        {0, 1, 0.6f, 0.05f, 0, 0, 0.64f, 10, 10},   // inside the range: sharp
        {0, 1, 0.6f, 0.05f, 0, 0, 0.9f, 10, 10},    // nearer: 2 x 0.25 x cocMax
        {0, 1, 0.6f, 0.05f, 0, 0, 0.1f, 10, 10},    // farther: 2 x 0.45 x cocMax
        {0, 1, 0.9f, 0.0f, 0, 0, 0.0f, 10, 10},     // capped at 1.5 cocMax
        {1, 1, 0.6f, 0.05f, 0, 0, 0.9f, 10, 10},    // inverted: 0.1
        {0, 2, 0.6f, 0.05f, 0, 0, 0.5f, 10, 10},    // gamma 2: 0.25
        {0, 0.5f, 0.6f, 0.0f, 0, 0, 0.25f, 10, 10}, // gamma 0.5: 0.5
        {0, 1, 0.6f, 0.05f, 0.25f, 0, 0.6f, 0, 0},  // the corner focuses nearer
        {0, 1, 0.6f, 0.05f, 0.5f, 0, 0.6f, 199, 0},
        {0, 1, 0.6f, 0.05f, -0.25f, 0, 0.6f, 199, 99},
        {0, 1, 0.6f, 0.05f, 0, 1, 0.9f, 10, 10},    // front/back: nearer x 0.7
        {0, 1, 0.6f, 0.05f, 0, 1, 0.2f, 10, 10},    // farther x 1.3
        {0, 1, 0.6f, 0.05f, 0, -0.5f, 0.9f, 10, 10},
        {0, 1, 0.6f, 0.05f, 0, -0.5f, 0.2f, 10, 10},
        {0, 1, 0.6f, 0.05f, 0, 0, 1.7f, 10, 10},    // held to 0..1
        {0, 1, 0.6f, 0.05f, 0, 0, -0.4f, 10, 10},
    };
    for (const Case &c : cases) {
        g.depthInvert = c.invert;
        g.depthGamma = c.gamma;
        g.focus = c.focus;
        g.focusRange = c.range;
        g.fcDepth = c.fcDepth;
        g.fbK = c.fbK;
        // The order matters: hold the depth to 0..1, invert, then apply gamma. Inverting after the
        // gamma would bend the other end of the range. The power is skipped at zero.
        float d = clampf(c.d, 0, 1);
        if (c.invert)
            d = 1 - d;
        if (d > 0)
            d = powf(d, c.gamma);
        float fo = c.focus;
        const float dx = c.x - g.cx, dy = c.y - g.cy;
        // Field curvature moves the focus with the square of the distance. In the corner (0, 0)
        // with 0.25 the focus goes from 0.6 to 0.85, so a depth of 0.6 is 0.2 outside the range
        // and gets a radius of 2 x 0.2 x 10 = 4.
        if (c.fcDepth != 0)
            fo += c.fcDepth * (dx * dx + dy * dy) / (g.halfDiag * g.halfDiag);
        const float df = fabsf(d - fo) - c.range;
        float e = df > 0 ? std::min(2 * df, 1.5f) * g.cocMax : 0;
        // Larger depths are nearer, and a positive fbK shrinks the blur in front of the focus and
        // widens it behind. With fbK = -0.5 and depth 0.9 the factor is 1.15, which turns a radius
        // of 5 into 5.75.
        if (c.fbK != 0 && e > 0)
            e *= 1 + 0.3f * c.fbK * (d > fo ? -1 : 1);
        float cd[2];
        oqt::oqk_coc(&g, c.d, c.x, c.y, cd);
        EXPECT_NEAR(cd[0], e, 1e-4f) << "depth " << c.d << " focus " << c.focus;
        // The second output is the depth after clamping, inversion and gamma. The depth gather
        // uses it to tell which of two pixels lies nearer.
        EXPECT_NEAR(cd[1], d, 1e-6f) << "depth " << c.d;
    }
    // Spot values: 0.9 against 0.6 +- 0.05 gives 2 x 0.25 x 10; front/back +1
    // makes it 0.7 of that in front of the focus, 1.3 behind.
    g.depthInvert = 0;
    g.depthGamma = 1;
    g.focus = 0.6f;
    g.focusRange = 0.05f;
    g.fcDepth = 0;
    g.fbK = 0;
    float cd[2];
    oqt::oqk_coc(&g, 0.9f, 5, 5, cd);
    EXPECT_NEAR(cd[0], 5.0f, 1e-4f);
    g.fbK = 1;
    oqt::oqk_coc(&g, 0.9f, 5, 5, cd);
    EXPECT_NEAR(cd[0], 3.5f, 1e-4f);
    oqt::oqk_coc(&g, 0.3f, 5, 5, cd);
    EXPECT_NEAR(cd[0], 0.5f * 10 * 1.3f, 1e-4f);
}

// ---- the level-blended sample shared by both gathers ----

float level(float spread)
{
    // Maps the distance between taps, in pixels, to a blur level from 0 to 2, so that sparse taps
    // read a smoother picture. The pieces meet at 1: a spread of 1.5 gives 0, 2.75 gives 0.5, 4
    // gives 1, 7 gives 1.5, and from 10 on it stays at 2.
    if (spread < 1.5f)
        return 0;
    if (spread < 4)
        return (spread - 1.5f) / 2.5f;
    return 1 + std::min((spread - 4) / 6, 1.0f);
}

// Reads between two neighbouring levels: L and L1 while the level is below 1, L1 and L2 from there
// on. fb is the share of the smoother one, and below 0.001 the second read is skipped.
void lvsample(const Img &L, const Img &L1, const Img &L2, bool useL1, float fb, float px,
              float py, float *s1)
{
    bilin(useL1 ? L1 : L, px, py, s1);
    if (fb > 0.001f) {
        float s2[3];
        // L2 has half the size. Matching pixel centres means (p + 0.5) / 2 - 0.5, which is 0.5 p -
        // 0.25; leaving out the offset would shift the smoother level against the others.
        if (useL1)
            bilin(L2, 0.5f * px - 0.25f, 0.5f * py - 0.25f, s2);
        else
            bilin(L1, px, py, s2);
        for (int k = 0; k < 3; k++)
            s1[k] += (s2[k] - s1[k]) * fb;
    }
}

// ---- depth gather ----

// {c, d} per pixel and the dilated tile maxima.
struct Coc {
    // cd holds two floats per pixel, the blur radius and the processed depth. tiles holds one
    // radius for each 16 x 16 block, and tw and th round up so that partial blocks at the border
    // have an entry too.
    int w, h, tw, th;
    std::vector<float> cd, tiles;
};

float hash01(int x, int y, int salt)
{
    // The hash decides the rotation and the radial offset of the taps, so it has to agree with the
    // kernel bit for bit; one differing bit would move the taps of a pixel. The casts to unsigned
    // make the wrap-around well defined.
    uint32_t h = (uint32_t)x * 1973u + (uint32_t)y * 9277u + (uint32_t)salt * 26699u + 0x9e3779b9u;
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return (float)(h >> 8) / 16777216.0f;
}

// One channel's tap weight for radius cc at distance dist.
float dofw(const OQG &g, float cc, float dist, float soft, float tapA, float rimD, float u)
{
    // Coverage of the tap by the sample's disc, with a ramp of width soft centred on the rim. With
    // cc = 10 and soft = 2 it is 1 up to a distance of 9, 0.5 at 10 and 0 from 11 on.
    float cv = clampf((cc - dist) / soft + 0.5f, 0, 1);
    if (cv <= 0)
        return 0;
    float cm = std::max(cc, 0.5f);
    float e = powf(std::min(dist / cm, 1.0f), 3);
    // A disc spreads its light over its area, so the weight falls with the square of its radius;
    // the floor of 0.5 keeps tiny discs finite. e rises from 0 in the middle to 1 at the rim,
    // where the full rim gain applies, while the middle is reduced by rimHollow.
    float wt = cv * tapA / (kPi * cm * cm) * (1 + 2 * rimD * e) * (1 - g.rimHollow * (1 - e));
    if (g.onionK > 0)
        wt *= onion(g, u);
    return wt;
}

// Gathers the blur of one pixel by asking, for each tap, whether the disc of the pixel found there
// reaches back to this one. The radius is therefore judged at the sample, while the search radius
// R comes from the tile maximum.
void dof_model(const OQG &g, const Img &L, const Img &L1, const Img &L2, const Coc &cc, int x,
               int y, float *o)
{
    const float cp = cc.cd[((size_t)y * g.w + x) * 2], np = cc.cd[((size_t)y * g.w + x) * 2 + 1];
    // The focus map skips the gather: it draws the squared depth as grey and mixes in an orange
    // tint that is strongest, 0.85, at radius 0 and fades out at lim.
    if (g.view == 4) {
        float lim = std::max(0.2f * g.cocMax, 1.5f);
        float f = cp < lim ? 0.85f * (1 - cp / lim) : 0;
        float v = np * np;
        o[0] = v * (1 - f) + f;
        o[1] = v * (1 - f) + 0.046f * f;
        o[2] = v * (1 - f);
        return;
    }
    // The dilated tile maximum makes a sharp pixel search far enough to catch a large disc that
    // spills over from a neighbour. The pixel's own radius is included so that R never falls below
    // it.
    const float R = std::max(cc.tiles[(size_t)(y / 16) * cc.tw + x / 16], cp);
    // Below half a pixel there is nothing to gather, but the pixel is still in the expanded range,
    // so truelight() has to run on this path as well.
    if (R < 0.5f) {
        memcpy(o, L.at(x, y), 3 * sizeof(float));
        truelight(o, g.thrLin, g.expK);
        return;
    }
    const float dx = x - g.cx, dy = y - g.cy, r = sqrtf(dx * dx + dy * dy);
    // Unit vector from the optical centre to the pixel. At the centre there is no direction, so a
    // fixed axis is used in place of a division by zero.
    const float ux = r > 1e-3f ? dx / r : 1, uy = r > 1e-3f ? dy / r : 0;
    const float rn = r / g.halfDiag;
    const float ce = std::min(g.catEye * rn * 0.8f, 0.85f);
    const float stretch = 1 + g.depthStretch * rn;
    const int nT = g.dofTaps > 0 ? g.dofTaps : g.ntaps;
    // The mean gap between taps grows with R and shrinks with the root of their number. 64 taps
    // over a radius of 10 are about 10 x 2.2 / 8 = 2.75 pixels apart, which asks for a level of
    // 0.5.
    const float lv = level(R * 2.2f / sqrtf((float)nT));
    const bool useL1 = lv >= 1;
    const float fb = lv < 1 ? lv : lv - 1;
    const float ign1 = hash01(x, y, 1), ign2 = hash01(x, y, 2), rot = 2 * kPi * ign1;
    const float tapA = R * R / nT, hiW = 2 * g.bokehW;
    const float soft = std::max(1.6f * R / sqrtf((float)nT), 1.0f);
    // The pixel's own share starts the sums. It is positive and capped at 1, so wsum stays above
    // zero even if no tap contributes, and the divisions at the end hold.
    const float cpm = std::max(cp, 0.5f), w0 = std::min(1 / (kPi * cpm * cpm), 1.0f);
    // This gather has no separate ring taps as the lens gather has, so the ring weight is folded
    // into the rim gain.
    const float rimD = g.ringN > 0 ? g.rim + 1.25f * g.ringW : g.rim;
    const bool ext = g.shapeMix > 0 || g.fbK != 0 || g.axK > 0;
    float sum[3], wsum[3];
    for (int k = 0; k < 3; k++) {
        sum[k] = L.at(x, y)[k] * w0;
        wsum[k] = w0;
    }
    for (int i = 0; i < nT; i++) {
        // The square root spreads the taps evenly over the area of the disc, and the constant is
        // the golden angle in radians, which keeps them from lining up in spokes. The two hash
        // values vary the pattern from pixel to pixel.
        const float rho = sqrtf((i + ign2) / nT), phi = 2.39996323f * i + rot;
        float scale = polyscale(g.blades, g.bladeRound, phi);
        if (g.shapeMix > 0)
            scale += (polyscale(g.blades2, g.bladeRound2, phi) - scale) * g.shapeMix;
        const float u = rho * scale, sx = u * cosf(phi), sy = u * sinf(phi);
        // The tap is split into a part along the radius and a part across it, because the next
        // line squeezes and shifts the first and stretches the second. The two lines after it turn
        // the result back into picture axes.
        const float pa = sx * ux + sy * uy, pb = -sx * uy + sy * ux;
        const float ac = pa * (1 - ce) - 0.35f * ce * u, ob = pb * stretch;
        const float px = x + R * (ac * ux - ob * uy) * g.anaX;
        const float py = y + R * (ac * uy + ob * ux);
        // The nearest pixel is found by adding a half and cutting off. The clamp comes first, so
        // the cast sees no negative value and the index stays inside the frame.
        const int qx = (int)clampf(px + 0.5f, 0, (float)(g.w - 1));
        const int qy = (int)clampf(py + 0.5f, 0, (float)(g.h - 1));
        float cs = cc.cd[((size_t)qy * g.w + qx) * 2];
        const float ns = cc.cd[((size_t)qy * g.w + qx) * 2 + 1];
        // A sample that lies farther away and is more blurred than this pixel is limited to the
        // pixel's own radius. Without the limit a blurred background would bleed over the sharp
        // edge of a nearer object.
        if (ns < np && cs > cp)
            cs = cp;
        // The distance is measured in the aperture before the cat's eye, stretch and squeeze are
        // applied. Those change where the light comes from, not which part of the disc the tap
        // stands for.
        const float dist = R * u;
        float wt[3];
        if (!ext) {
            wt[0] = wt[1] = wt[2] = dofw(g, cs, dist, soft, tapA, rimD, u);
        } else {
            const float fo = g.focus + g.fcDepth * ((px - g.cx) * (px - g.cx) +
                                                    (py - g.cy) * (py - g.cy)) /
                                           (g.halfDiag * g.halfDiag);
            // side is -1 for a sample in front of the focus and +1 behind it, with the focus taken
            // at the sample's own position so that field curvature is counted in.
            const float side = ns > fo ? -1.0f : 1.0f, kfb = g.fbK * side;
            float rad[3] = {cs, cs, cs};
            if (g.axK > 0) {
                // Red and blue get one radius and green another, and the order flips on the other
                // side of the focus. With axK = 1 behind the focus, red and blue use 0.9 of the
                // radius and green 1.05.
                const float a1 = 0.10f * g.axK * side;
                rad[0] = rad[2] = cs * (1 - a1);
                rad[1] = cs * (1 + 0.5f * a1);
            }
            for (int k = 0; k < 3; k++) {
                wt[k] = dofw(g, rad[k], dist, soft, tapA, rimD, u);
                if (kfb != 0) {
                    const float e = powf(std::min(dist / std::max(rad[k], 0.5f), 1.0f), 3);
                    // The floor of 0.1 keeps the weight positive: a kfb of -1 would give 1 - 2.5 =
                    // -1.5 at the rim.
                    wt[k] *= std::max(1 + 2.5f * kfb * e, 0.1f);
                }
            }
        }
        if (wt[0] + wt[1] + wt[2] <= 0)
            continue;
        float s1[3];
        lvsample(L, L1, L2, useL1, fb, px, py, s1);
        const float sl = luma(s1);
        // Bright samples get extra weight so that lamps draw clear discs. The extra grows with the
        // excess relative to the threshold and stops at four times: at threshold 0.5 a luminance
        // of 1 weighs 1 + hiW, and anything from 2.5 up weighs 1 + 4 hiW.
        const float hw =
            sl > g.thrLin ? 1 + hiW * std::min((sl - g.thrLin) / std::max(g.thrLin, 1e-3f), 4.0f)
                          : 1;
        for (int k = 0; k < 3; k++) {
            sum[k] += s1[k] * wt[k] * hw;
            wsum[k] += wt[k] * hw;
        }
    }
    // Once the channels have radii of their own, their weight sums differ. Red and blue are
    // rescaled here because the division below uses the green sum for all three; the net effect is
    // that each channel is divided by its own sum.
    if (ext) {
        sum[0] *= wsum[1] / wsum[0];
        sum[2] *= wsum[1] / wsum[2];
    }
    for (int k = 0; k < 3; k++)
        o[k] = sum[k] / wsum[1];
    truelight(o, g.thrLin, g.expK);
    // The roll-off fades in with the pixel's own radius and is complete at about a quarter of
    // cocMax, so areas in focus keep their highlights.
    shoulder(o, g.thrLin, g.shoulder * std::min(cp / (0.25f * g.cocMax + 1e-3f), 1.0f));
}

// CoC of every pixel from a depth ramp with a few near blocks, its tile
// maxima and their dilation by ceil(1.5 cocMax / 16) + 1 tiles.
float ramp_depth(const OQG &g, int x, int y)
{
    float d = (float)x / (g.w - 1);
    // Blocks of 7 x 5 pixels at depth 0.95 cut hard edges into the ramp, so that near and far
    // pixels meet and the gather's rule for farther samples is exercised.
    if (((x / 7) + (y / 5)) % 4 == 0)
        d = 0.95f;
    return d;
}

template <typename DepthFn>
Coc coc_of(const OQG &g, DepthFn depth)
{
    Coc c;
    c.w = g.w;
    c.h = g.h;
    c.tw = (g.w + 15) / 16;
    c.th = (g.h + 15) / 16;
    c.cd.resize((size_t)g.w * g.h * 2);
    // The radii come from the kernel itself. That is acceptable here because
    // CircleOfConfusionFromDepthFocusAndSide checks that function against its own model.
    for (int y = 0; y < g.h; y++)
        for (int x = 0; x < g.w; x++)
            oqt::oqk_coc(&g, depth(g, x, y), x, y, &c.cd[((size_t)y * g.w + x) * 2]);
    std::vector<float> t((size_t)c.tw * c.th, 0.0f), u(t.size(), 0.0f);
    for (int y = 0; y < g.h; y++)
        for (int x = 0; x < g.w; x++) {
            float &m = t[(size_t)(y / 16) * c.tw + x / 16];
            m = std::max(m, c.cd[((size_t)y * g.w + x) * 2]);
        }
    // 1.5 cocMax is the cap of the radius before the front/back factor, converted to tiles, with
    // one tile added. A cocMax of 10 gives ceil(0.94) + 1 = 2 tiles in each direction.
    const int r = (int)ceilf(g.cocMax * 1.5f / 16) + 1;
    // A maximum over a square can be taken along rows first and columns second, with the same
    // result as scanning the whole square for each tile. Tiles outside the frame are skipped.
    for (int ty = 0; ty < c.th; ty++)
        for (int tx = 0; tx < c.tw; tx++)
            for (int k = -r; k <= r; k++)
                if (tx + k >= 0 && tx + k < c.tw)
                    u[(size_t)ty * c.tw + tx] =
                        std::max(u[(size_t)ty * c.tw + tx], t[(size_t)ty * c.tw + tx + k]);
    c.tiles.assign(t.size(), 0.0f);
    for (int ty = 0; ty < c.th; ty++)
        for (int tx = 0; tx < c.tw; tx++)
            for (int k = -r; k <= r; k++)
                if (ty + k >= 0 && ty + k < c.th)
                    c.tiles[(size_t)ty * c.tw + tx] =
                        std::max(c.tiles[(size_t)ty * c.tw + tx], u[(size_t)(ty + k) * c.tw + tx]);
    return c;
}

TEST(OqFormulas, DepthGatherFollowsTheTapFormulas)
{
    const int W = 72, H = 48;
    // The three levels are unrelated random pictures and not blurs of one another, so a read from
    // the wrong level gives a clearly different result.
    const Img L = noise(W, H, 3, 0.0f, 1.5f, 40.0f), L1 = noise(W, H, 4, 0.0f, 1.2f),
              L2 = noise(W / 2, H / 2, 5, 0.0f, 1.0f);
    struct Case {
        const char *name;
        int character, view, blendChar, invert, ringN;
        double blend, frontBack, axial, rings, field, aperture;
    } cases[] = {
        {"helios plain", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1.4},
        {"trioplan ring hollow", 2, 0, 0, 0, 64, 0, 0, 0, 0, 0, 2.0},
        {"cooke blades onion", 7, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1.0},
        {"front/back +", 0, 0, 0, 0, 0, 0, 0.8, 0, 0, 0, 1.4},
        {"front/back -", 4, 0, 0, 0, 0, 0, -1, 0, 0, 0.6, 1.4},
        {"axial fringe", 13, 0, 0, 0, 0, 0, 0, 2.5, 0, 0, 1.4},
        {"shape blend", 9, 0, 8, 0, 0, 0.6, 0.3, 1.0, 0, -0.5, 1.0},
        {"focus map", 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 1.4},
    };
    for (const Case &c : cases) {
        LensSettings s = defaults();
        s.character = c.character;
        s.view = c.view;
        s.depthBokeh = 1;
        s.depthInvert = c.invert;
        s.blendChar = c.blendChar;
        s.blendMix = c.blend;
        s.frontBack = c.frontBack;
        s.axialCA = c.axial;
        s.bokehRings = c.rings;
        s.fieldCurve = c.field;
        s.aperture = c.aperture;
        s.depthBlur = 1.5;
        s.threshold = 0.5;
        s.focus = 0.5;
        const OQG g = block(s, W, H);
        // Confirms that the character has the ring count the case is meant to cover, so a change
        // in the character table cannot quietly empty the case.
        ASSERT_EQ(g.ringN, c.ringN) << c.name;
        const Coc cc = coc_of(g, ramp_depth);
        size_t gathered = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                float o[3], e[3];
                oqt::oqk_dof(&g, L.data(), L1.data(), L2.data(), L2.w, L2.h, cc.cd.data(),
                             cc.tiles.data(), x, y, o);
                dof_model(g, L, L1, L2, cc, x, y, e);
                // Counts the pixels that differ from the input. If more than half do, the match
                // with the model was not won by copied pixels.
                gathered += memcmp(o, L.at(x, y), sizeof o) != 0;
                ASSERT_TRUE(near(o, e, 3, 2e-4f, 2e-5f)) << c.name << " at " << x << ", " << y;
            }
        EXPECT_GT(gathered, (size_t)W * H / 2) << c.name;
    }
}

// ---- lens gather ----

void lens_model(const OQG &g, const Img &L, const Img &L1, const Img &L2, int x, int y, float *o)
{
    const float Hf = (float)g.h;
    float rn;
    const float gm = zone(g, (float)x, (float)y, &rn);
    // The strengths are fractions of the frame height, so the look does not depend on the
    // resolution. The 0.5 gives blur close to the centre too, as far as the zone allows it; at rn
    // = 1 the factor is 1.5.
    float blurR = g.blurK * Hf * gm * (0.5f + rn);
    if (g.fcK > 0)
        blurR += g.fcK * Hf * rn * rn;
    const float swirlArc = g.swirlK * Hf * gm * rn, comaL = g.comaK * Hf * gm * rn;
    // If blur, swirl and coma together move light by less than 0.35 pixels, the pixel passes
    // through, apart from the return to its real brightness.
    if (blurR + swirlArc + comaL < 0.35f) {
        memcpy(o, L.at(x, y), 3 * sizeof(float));
        truelight(o, g.thrLin, g.expK);
        return;
    }
    const float dx = x - g.cx, dy = y - g.cy, r = sqrtf(dx * dx + dy * dy);
    const float ux = r > 1e-3f ? dx / r : 1, uy = r > 1e-3f ? dy / r : 0;
    // Turns an arc length into an angle. Within one pixel of the centre the factor is held at 1 so
    // that the rotation does not run away.
    const float rinv = r > 1 ? 1 / r : 1;
    const float ce = std::min(g.catEye * gm * rn, 0.85f);
    const float spread = (blurR + 0.9f * swirlArc + 0.6f * comaL) * 2.2f / sqrtf((float)g.ntaps);
    const float lv = std::min(level(spread), g.lvMax);
    const bool useL1 = lv >= 1;
    const float fb = lv < 1 ? lv : lv - 1;
    // Interleaved gradient noise: the fractional parts of two multiplications give a value from 0
    // to 1 that varies between neighbours. It shifts the whole fixed tap pattern by a fraction of
    // the tap spacing, unlike the depth gather, which rotates its taps.
    const float ign1 = fmodf(52.9829189f * fmodf(0.06711056f * x + 0.00583715f * y, 1.0f), 1.0f);
    const float ign2 =
        fmodf(52.9829189f * fmodf(0.00583715f * x + 0.06711056f * y + 0.37f, 1.0f), 1.0f);
    const float js = 1.6f / sqrtf((float)g.ntaps);
    const float jx = (ign1 - 0.5f) * js, jy = (ign2 - 0.5f) * js;
    // Where the light of an aperture point comes from. The point is split along and across the
    // radius, the cat's eye, blur and coma are applied there, the horizontal squeeze follows, and
    // the result is turned about the optical centre for the swirl. The aperture taps and the ring
    // taps both go through it.
    auto land = [&](float sx, float sy, float *px, float *py) {
        const float pa = sx * ux + sy * uy, pb = -sx * uy + sy * ux;
        const float ac = pa * (1 - ce) - 0.35f * ce;
        // Coma displaces with the square of the aperture position, so opposite points move the
        // same way and the spot becomes lopsided. The 0.30 takes off a constant, which shifts the
        // figure back along the radius.
        const float da = comaL * ((3 * pa * pa + pb * pb) / 3 - 0.30f);
        const float db = comaL * (2 * pa * pb / 3);
        const float oa = blurR * ac + da, ob = blurR * pb + db;
        const float ox = (oa * ux - ob * uy) * g.anaX, oy = oa * uy + ob * ux;
        // The angle depends on the tap's position across the radius, so the two sides of the
        // aperture are turned in opposite directions and the spot is drawn out along a circle
        // about the centre.
        const float qx = dx + ox, qy = dy + oy, th = swirlArc * pb * rinv;
        *px = g.cx + qx * cosf(th) - qy * sinf(th);
        *py = g.cy + qx * sinf(th) + qy * cosf(th);
    };
    float sum[3] = {0, 0, 0}, ws = 0;
    for (int i = 0; i < g.ntaps; i++) {
        float px, py, s1[3];
        land(g.tapX[i] + jx, g.tapY[i] + jy, &px, &py);
        lvsample(L, L1, L2, useL1, fb, px, py, s1);
        float wt = 1 + g.rim * g.tapRim[i];
        // The ring weight uses the radius of the tap as stored, without the jitter, so the weights
        // of a tap are the same for each pixel.
        if (g.onionK > 0)
            wt *= onion(g, sqrtf(g.tapX[i] * g.tapX[i] + g.tapY[i] * g.tapY[i]));
        for (int k = 0; k < 3; k++)
            sum[k] += s1[k] * wt;
        ws += wt;
    }
    // Extra taps along the rim draw a sharp bright ring that the spread-out taps would miss. Each
    // adds the weight ringW to the same sums, so the ring changes the distribution of the light
    // and not its total.
    if (g.ringN > 0) {
        // Gap between ring taps in pixels. Up to 3 they read L1, from 6 on L2, and in between a
        // mix: a gap of 4.5 takes half of each, which hides the single taps on large rings.
        const float rsp = 2 * kPi * g.ringRho * blurR / g.ringN;
        const float fr = clampf((rsp - 3) / 3, 0, 1);
        for (int j = 0; j < g.ringN; j++) {
            const float phi = (j + ign1) * 2 * kPi / g.ringN;
            float px, py, s1[3];
            land(g.ringRho * cosf(phi), g.ringRho * sinf(phi), &px, &py);
            bilin(L1, px, py, s1);
            if (fr > 0.001f) {
                float s2[3];
                bilin(L2, 0.5f * px - 0.25f, 0.5f * py - 0.25f, s2);
                for (int k = 0; k < 3; k++)
                    s1[k] += (s2[k] - s1[k]) * fr;
            }
            for (int k = 0; k < 3; k++)
                sum[k] += s1[k] * g.ringW;
            ws += g.ringW;
        }
    }
    for (int k = 0; k < 3; k++)
        o[k] = sum[k] / ws;
    truelight(o, g.thrLin, g.expK);
    // The roll-off follows the zone, so the clean centre keeps its highlights in full.
    shoulder(o, g.thrLin, g.shoulder * gm);
}

TEST(OqFormulas, LensGatherFollowsTheTapFormulas)
{
    const int W = 96, H = 64;
    const Img L = noise(W, H, 6, 0.0f, 1.5f, 30.0f), L1 = noise(W, H, 7, 0.0f, 1.2f),
              L2 = noise(W / 2, H / 2, 8, 0.0f, 1.0f);
    struct Case {
        const char *name;
        int character, quality;
        double aperture, softness, swirl, coma, catEye, rings, field;
    } cases[] = {
        {"helios swirl", 0, 1, 1.4, 1, 3, 1, 1, 0, 0},
        {"petzval coma", 1, 0, 0.95, 0.5, 1, 4, 2, 0, 0},
        {"cat eye", 3, 2, 1.0, 1, 0.5, 0.5, 5, 0, 0},
        {"trioplan ring", 2, 2, 2.8, 3, 1, 1, 1, 0, 0},
        {"cooke blades onion field", 7, 1, 1.4, 2, 1, 1, 1, 1, 0.8},
        {"lomo oval wide open", 13, 2, 0.7, 5, 1, 1, 1, 0, 0},
    };
    for (const Case &c : cases) {
        LensSettings s = defaults();
        s.character = c.character;
        s.quality = c.quality;
        s.aperture = c.aperture;
        s.softness = c.softness;
        s.swirl = c.swirl;
        s.coma = c.coma;
        s.catEye = c.catEye;
        s.bokehRings = c.rings;
        s.fieldCurve = c.field;
        s.zoneSize = 0.15;
        s.threshold = 0.5;
        const OQG g = block(s, W, H);
        size_t gathered = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                float o[3], e[3];
                oqt::oqk_lens(&g, L.data(), L1.data(), L2.data(), L2.w, L2.h, x, y, o);
                lens_model(g, L, L1, L2, x, y, e);
                float t[3];
                memcpy(t, L.at(x, y), sizeof t);
                truelight(t, g.thrLin, g.expK);
                // The reference for an untouched pixel is the input after truelight(), since the
                // pass-through branch applies it as well. A pixel beyond this tolerance has really
                // been gathered.
                gathered += !near(o, t, 3, 1e-6f, 1e-7f);
                ASSERT_TRUE(near(o, e, 3, 2e-4f, 2e-5f)) << c.name << " at " << x << ", " << y;
            }
        EXPECT_GT(gathered, (size_t)W * H / 3) << c.name;
    }
}

// ---- ghosts, halo and the manual light ----

const float kScale[7] = {-0.55f, 0.32f, -1.30f, 0.78f, -0.22f, 1.65f, -0.88f};
// Colour of each ghost per channel. It is used at 28 percent strength: an entry of 0.6 lowers the
// channel to 0.72 + 0.168 = 0.888 and an entry of 1 leaves it alone.
const float kCoat[7][3] = {{1, 1, 1},       {0.6f, 1, 0.7f}, {1, 0.6f, 0.9f}, {0.7f, 0.8f, 1},
                           {1, 0.9f, 0.6f}, {0.6f, 0.9f, 1}, {1, 0.7f, 0.7f}};
// Share of the sharp source layer in each ghost, scaled by ghostSharp. A ghost with 1.0 can lose
// its soft polygon completely, one with 0.10 stays almost all polygon.
const float kSharp[7] = {0.25f, 1.0f, 0.10f, 0.70f, 0.45f, 0.20f, 0.85f};

// Brightness of the manual light's aperture image at (gx, gy), for a light at (mx, my) with radius
// rad. The edge is 1.5 pixels wide, or 2 percent of the radius for large shapes, and is centred on
// the polygon outline.
float mshape(const OQG &g, float gx, float gy, float mx, float my, float rad)
{
    const float vx = (gx - mx) / rad, vy = (gy - my) / rad, r = sqrtf(vx * vx + vy * vy);
    if (r > 1.6f)
        return 0;
    const float scale = polyscale(g.blades, g.bladeRound, atan2f(vy, vx));
    const float edge = std::max(1.5f / rad, 0.02f);
    const float cv = clampf((scale - r) / edge + 0.5f, 0, 1);
    const float q = powf(std::min(r / scale, 1.0f), 4);
    // The mean of r^4 over a round disc is 1/3, so dividing by 1 + 0.333 ghostRim keeps the
    // average brightness of a round shape when the rim is made stronger.
    return cv * (1 + g.ghostRim * q) / (1 + 0.333f * g.ghostRim);
}

float mcore(float gx, float gy, float mx, float my, float rad)
{
    const float vx = (gx - mx) / rad, vy = (gy - my) / rad, r2 = vx * vx + vy * vy;
    return r2 > 1 ? 0 : 2 * expf(-16 * r2);
}

void ghost_model(const OQG &g, const Img &P, const Img &S, int x, int y, float *o)
{
    const float ds = (float)g.dsF, H = (float)P.h;
    // Moves the optical centre from full-size to layer coordinates by matching pixel centres. With
    // ds = 3 a centre at 200 becomes 200.5 / 3 - 0.5 = 66.33.
    const float ccx = (g.cx + 0.5f) / ds - 0.5f, ccy = (g.cy + 0.5f) / ds - 0.5f;
    const float hd = g.halfDiag / ds, dx = x - ccx, dy = y - ccy;
    const float mx = (g.ghostSX + 0.5f) / ds - 0.5f, my = (g.ghostSY + 0.5f) / ds - 0.5f;
    // A manualRadX of 0 counts as 1 and not as a light without size. The radius is at least one
    // pixel, since mshape() and mcore() divide by it.
    const float mrad =
        std::max(0.028f * H * g.polyRadK * (g.manualRadX > 0 ? g.manualRadX : 1.0f), 1.0f);
    float acc[3] = {0, 0, 0};
    for (int k = 0; k < g.ghostCount; k++) {
        // A ghost is a scaled copy of the sources about the centre, so the output pixel reads at
        // its offset divided by the scale. A negative scale mirrors the copy through the centre.
        // Larger ghosts are fainter: a scale of -0.55 weighs 1 / 1.15 = 0.87.
        const float sc = kScale[k], inv = 1 / sc, wgt = g.ghostW[k] / (0.6f + fabsf(sc));
        const float sk = g.ghostSharp * kSharp[k];
        for (int ch = 0; ch < 3; ch++) {
            const float tint = g.ghostTint[ch] * (0.72f + 0.28f * kCoat[k][ch]);
            // Red and blue are scaled in opposite directions around green, and the direction
            // alternates from ghost to ghost, so the coloured edges do not all point the same way.
            const float dsp = 1 + g.disp * (ch - 1) * ((k & 1) ? 1 : -1);
            // Dividing the vertical offset by anaX, which is below 1 for a squeezed lens, reads
            // farther out and so makes the ghost lower than it is wide.
            const float gx = ccx + dx * inv * dsp, gy = ccy + dy * inv * dsp / g.anaX;
            float v;
            if (g.ghostManual) {
                v = g.ghostE * mshape(g, gx, gy, mx, my, mrad);
                if (g.ghostSharp > 0)
                    v = v * (1 - sk) + g.ghostE * mcore(gx, gy, mx, my, mrad) * sk * 0.45f;
            } else {
                float pv[3], sv[3];
                bilin0(P, gx, gy, pv);
                v = pv[ch];
                if (g.ghostSharp > 0) {
                    bilin0(S, gx, gy, sv);
                    v = v * (1 - sk) + sv[ch] * sk * 0.45f;
                }
            }
            acc[ch] += tint * wgt * v;
        }
    }
    const float r = sqrtf(dx * dx + dy * dy);
    // The halo reads each pixel a fixed distance back along its radius, so a light in the centre
    // appears as a ring of 0.42 half diagonals. Within one pixel of the centre there is no usable
    // direction and the halo is left out.
    if (g.haloK > 0 && r > 1) {
        const float hr = 0.42f * hd, hx = x - dx / r * hr, hy = y - dy / r * hr;
        float t[3];
        if (g.ghostManual)
            t[0] = t[1] = t[2] = g.ghostE * mshape(g, hx, hy, mx, my, mrad);
        else
            bilin0(P, hx, hy, t);
        for (int ch = 0; ch < 3; ch++)
            acc[ch] += g.haloK * t[ch] * g.ghostTint[ch];
    }
    for (int ch = 0; ch < 3; ch++)
        o[ch] = acc[ch] * g.ghostK;
}

TEST(OqFormulas, GhostsDispersionHaloAndManualLight)
{
    // A 400 x 720 frame: ghost layer 3 times smaller, 134 x 240.
    const int FW = 400, FH = 720, W = 134, H = 240;
    const Img P = noise(W, H, 9, 0.0f, 0.3f, 6.0f), S = noise(W, H, 10, 0.0f, 0.2f, 9.0f);
    struct Case {
        const char *name;
        int character, source, blendChar, ghostColor;
        double blend, gx, gy, zoneX, blades;
    } cases[] = {
        {"canon k35 mirror ghosts", 6, 0, 0, 0, 0, 0, 0, 0.1, 0},
        {"baltar halo", 5, 0, 0, 4, 0, 0, 0, -0.2, 0},
        {"lomo oval", 13, 0, 0, 0, 0, 0, 0, 0, 0},
        {"blend 4 into 6 ghosts", 4, 0, 5, 0, 0.4, 0, 0, 0, 0},
        {"manual light", 6, 1, 0, 0, 0, 0.3, -0.4, 0, 0},
        {"manual outside, 7 blades", 8, 1, 0, 5, 0, 1.3, 0.2, 0, 4},
        {"manual helios round", 0, 1, 0, 0, 0, -0.5, 0.6, 0.15, 0},
        // No manual radius factor: the light's radius without it.
        {"manual, factor 0", 6, 1, 0, 0, 0, 0.3, -0.4, 0, -1},
    };
    for (const Case &c : cases) {
        LensSettings s = defaults();
        s.character = c.character;
        s.ghostSource = c.source;
        s.blendChar = c.blendChar;
        s.blendMix = c.blend;
        s.ghostColor = c.ghostColor;
        s.ghostX = c.gx;
        s.ghostY = c.gy;
        s.zoneX = c.zoneX;
        s.blades = c.blades > 0 ? (int)c.blades : 0;
        s.ghosts = 2;
        // Not const, because the last case sets manualRadX to 0 by hand after the setup; a
        // negative blades entry in the table stands for that.
        OQG g = block(s, FW, FH);
        if (c.blades < 0)
            g.manualRadX = 0;
        // 720 / 270 rounds to 3. The layer sizes at the top of the test are fixed for this factor,
        // and 400 / 3 is rounded up to 134.
        ASSERT_EQ(g.dsF, 3);
        ASSERT_GT(g.ghostK, 0.0f);
        double energy = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                float o[3], e[3];
                oqt::oqk_ghost(&g, P.data(), S.data(), W, H, x, y, o);
                ghost_model(g, P, S, x, y, e);
                energy += o[0] + o[1] + o[2];
                ASSERT_TRUE(near(o, e, 3, 1e-4f, 1e-6f)) << c.name << " at " << x << ", " << y;
            }
        // The summed light must exceed 1, so two black layers cannot pass as agreement.
        EXPECT_GT(energy, 1.0) << c.name;
    }
}

TEST(OqFormulas, ManualLightShapeAndSharpCore)
{
    OQG g;
    memset(&g, 0, sizeof g);
    g.ghostRim = 0.6f;
    // Round pupil: inside cv 1, the rim brighter by ghostRim q^4.
    EXPECT_NEAR(oqt::oqk_mshape(&g, 10, 10, 10, 10, 8), 1 / (1 + 0.333 * 0.6), 1e-5);
    // Half the radius gives q = 0.5^4 = 0.0625, while the edge ramp is still far away. The cleared
    // record has blades = 0, so the outline is the round one.
    EXPECT_NEAR(oqt::oqk_mshape(&g, 14, 10, 10, 10, 8), (1 + 0.6 * 0.0625) / (1 + 0.333 * 0.6),
                1e-5);
    EXPECT_EQ(oqt::oqk_mshape(&g, 10 + 8 * 1.61f, 10, 10, 10, 8), 0.0f);  // past 1.6
    // Exactly on the outline the ramp is at one half, and q is 1, so the rim gain of 1.6 applies
    // in full.
    EXPECT_NEAR(oqt::oqk_mshape(&g, 18, 10, 10, 10, 8), 0.5 * 1.6 / (1 + 0.333 * 0.6), 1e-5);
    // The sharp core: 2 exp(-16 r^2) inside the unit radius, 0 past it.
    EXPECT_NEAR(oqt::oqk_mcore(10, 10, 10, 10, 4), 2.0, 1e-6);
    EXPECT_NEAR(oqt::oqk_mcore(11, 10, 10, 10, 4), 2 * exp(-1.0), 1e-5);
    EXPECT_NEAR(oqt::oqk_mcore(10, 12, 10, 10, 4), 2 * exp(-4.0), 1e-5);
    EXPECT_EQ(oqt::oqk_mcore(14.1f, 10, 10, 10, 4), 0.0f);
    // Near its edge the core is faint but there: 2 exp(-16 r^2) up to r = 1.
    for (float r : {0.75f, 0.9f, 0.99f}) {
        const double e = 2 * exp(-16.0 * r * r);
        // The tolerance is relative because the value at r = 0.99 is only about 3e-7; with a fixed
        // tolerance a core that was cut off too early would still pass.
        EXPECT_NEAR(oqt::oqk_mcore(10 + 4 * r, 10, 10, 10, 4), e, 1e-4 * e) << r;
        EXPECT_NEAR(oqt::oqk_mcore(10, 10 - 4 * r, 10, 10, 4), e, 1e-4 * e) << r;
    }
    // Polygons: a table of angles and radii against the model.
    for (int blades : {5, 6, 8}) {
        g.blades = blades;
        g.bladeRound = 0.3f;
        for (float a = 0; a < 6.3f; a += 0.37f)
            for (float r : {0.3f, 0.85f, 0.95f, 1.02f, 1.3f}) {
                const float gx = 20 + 6 * r * cosf(a), gy = 20 + 6 * r * sinf(a);
                EXPECT_NEAR(oqt::oqk_mshape(&g, gx, gy, 20, 20, 6), mshape(g, gx, gy, 20, 20, 6),
                            1e-5)
                    << blades << " blades, angle " << a << " radius " << r;
            }
    }
}

// ---- streak source gates ----

struct StreakCase {
    const char *name;
    // t is the source threshold, f0 the ratio to the wide surroundings at which the gate opens, f1
    // and K the threshold and strength of the highlight expansion. f2 is the ratio of the peak
    // gate, 0 for none, f3 the share of the vertical gate next to it, and f4 the stability.
    float t, f0, f1, K, f2, f3, f4;
    // r and fx are the distances of the neighbours above and below and to the sides. flag replaces
    // r for the vertical gate when a peak gate is active, because the two then look at different
    // distances.
    int r, fx, flag;
};

void streaksrc_model(const Img &raw, const Img *det, const Img &wide, const StreakCase &a,
                     int mode, int x, int y, float *o)
{
    const int W = raw.w, H = raw.h;
    // Mode 3 is the plain gate without a detection picture. With f4 = 0 the detection luminance is
    // the raw one, so det is not read.
    const float f4 = mode == 4 ? a.f4 : 0;
    auto dl = [&](int px, int py) {
        const float lr = luma(raw.at(px, py));
        return f4 > 0 ? lr + (luma(det->at(px, py)) - lr) * f4 : lr;
    };
    // Stability widens the transitions: the lower limit is divided and the upper one multiplied.
    // With f4 = 0.7, soft is 1.35 and a ratio of 1.8 opens from 1.33 to 3.89 in place of 1.8 to
    // 2.88, so small changes between frames switch less abruptly.
    const float soft = 1 + 0.5f * f4;
    const float l = dl(x, y), k0 = l - a.t;
    o[0] = o[1] = o[2] = 0;
    if (k0 <= 0 || l <= 1e-6f)
        return;
    // The wide picture is built from highlights brought back to real brightness, so the pixel has
    // to be compressed as well before the two are compared.
    const float lt = compress(l, a.f1, a.K);
    const float lw = std::max(luma(wide.at(x, y)), 1e-4f);
    auto cl = [](int v, int hi) { return v < 0 ? 0 : (v > hi ? hi : v); };
    float gate;
    if (mode == 3) {
        gate = smooth(a.f0, 1.6f * a.f0, lt / lw);
        const int yu = cl(y - a.r, H - 1), yd = cl(y + a.r, H - 1);
        // The peak gate wants a pixel that stands out from both pairs of neighbours, vertical and
        // horizontal. These comparisons use the expanded luminance on both sides of the ratio.
        if (a.f2 > 0) {
            const int xl = cl(x - a.fx, W - 1), xr = cl(x + a.fx, W - 1);
            const float nv = std::max(std::max(luma(raw.at(x, yu)), luma(raw.at(x, yd))), 1e-4f);
            const float nh = std::max(std::max(luma(raw.at(xl, y)), luma(raw.at(xr, y))), 1e-4f);
            gate *= smooth(a.f2, 1.6f * a.f2, l / nv) * smooth(a.f2, 1.6f * a.f2, l / nh);
        } else {
            const float lu = compress(luma(raw.at(x, yu)), a.f1, a.K);
            const float ld = compress(luma(raw.at(x, yd)), a.f1, a.K);
            // Taking the smaller of the two neighbours means the pixel has to outshine just one of
            // them. A vertical bright edge fails, since it continues above and below, while the
            // border row of a larger bright area can still pass.
            gate *= smooth(1.3f, 2.2f, lt / std::max(std::min(lu, ld), 1e-4f));
        }
    } else {
        gate = smooth(a.f0 / soft, 1.6f * a.f0 * soft, lt / lw);
        float gp = 1;
        if (a.f2 > 0) {
            const int yu = cl(y - a.r, H - 1), yd = cl(y + a.r, H - 1);
            const int xl = cl(x - a.fx, W - 1), xr = cl(x + a.fx, W - 1);
            const float nv = std::max(std::max(dl(x, yu), dl(x, yd)), 1e-4f);
            const float nh = std::max(std::max(dl(xl, y), dl(xr, y)), 1e-4f);
            gp = smooth(a.f2 / soft, 1.6f * a.f2 * soft, l / nv) *
                 smooth(a.f2 / soft, 1.6f * a.f2 * soft, l / nh);
        }
        float gv = 1;
        if (a.f2 <= 0 || a.f3 > 0) {
            // The vertical gate is worked out when it stands alone or is blended in. Alone it uses
            // r; next to a peak gate r belongs to the peak and flag holds its own distance.
            const int rv = a.f2 > 0 ? a.flag : a.r;
            const float lu = compress(dl(x, cl(y - rv, H - 1)), a.f1, a.K);
            const float ld = compress(dl(x, cl(y + rv, H - 1)), a.f1, a.K);
            gv = smooth(1.3f / soft, 2.2f * soft, lt / std::max(std::min(lu, ld), 1e-4f));
        }
        gate *= a.f2 <= 0 ? gv : (a.f3 > 0 ? gp + (gv - gp) * a.f3 : gp);
    }
    const float kn = 0.05f * (1 + 3 * f4);
    // A soft start: just above the threshold the result grows with the square of the excess and
    // far above it approaches the excess itself. Stability widens this knee from 0.05 to 0.2 at f4
    // = 1.
    const float k = k0 * k0 / (k0 + kn);
    for (int c = 0; c < 3; c++)
        o[c] = raw.at(x, y)[c] * (k / l) * gate;
}

TEST(OqFormulas, StreakSourceGatesAndStabilitySoftening)
{
    const int W = 60, H = 40;
    // Points, a vertical bright edge and a horizontal line over a dim field.
    Img raw = noise(W, H, 11, 0.0f, 0.4f, 25.0f);
    // The column at x = 40 is as bright above and below as at the pixel itself, so the plain
    // vertical gate must reject it. The line in row 30 has dim rows next to it and passes that
    // gate, but inside the line the ratio to its sides is 1, which closes a peak gate above 1.
    for (int y = 0; y < H; y++)
        for (int c = 0; c < 3; c++)
            raw.at(40, y)[c] = 6.0f;
    for (int x = 5; x < 30; x++)
        for (int c = 0; c < 3; c++)
            raw.at(x, 30)[c] = 5.0f;
    const Img wide = noise(W, H, 12, 0.05f, 0.6f), det = noise(W, H, 13, 0.0f, 3.0f, 30.0f);
    const StreakCase cases[] = {
        {"vertical gate", 0.9f, 1.8f, 0.5f, 36, 0, 0, 0, 2, 2, 2},
        {"vertical gate, far rows", 1.2f, 1.4f, 0.6f, 20, 0, 0, 0, 5, 2, 5},
        {"peak gate", 0.9f, 1.6f, 0.5f, 36, 1.12f, 0, 0, 3, 4, 2},
        {"stable vertical", 0.9f, 1.8f, 0.5f, 36, 0, 0, 0.7f, 2, 2, 2},
        {"stable peak", 0.9f, 1.6f, 0.5f, 36, 1.26f, 0, 0.4f, 3, 2, 2},
        {"blended peak and vertical", 0.8f, 1.6f, 0.5f, 36, 1.12f, 0.35f, 0, 4, 3, 2},
        {"blended and stable", 0.8f, 1.6f, 0.5f, 36, 1.12f, 0.6f, 1.0f, 4, 3, 1},
        {"a weak peak gate", 0.8f, 1.6f, 0.5f, 36, 0.4f, 0.5f, 0.2f, 3, 2, 2},
    };
    for (const StreakCase &c : cases)
        for (int mode : {3, 4}) {
            // Mode 3 has neither the blend nor the stability term, so rows that use f3 or f4 run
            // in mode 4 alone. The other rows run in both modes and must match the model in each.
            if (mode == 3 && (c.f3 > 0 || c.f4 > 0))
                continue;
            OQKA a;
            memset(&a, 0, sizeof a);
            a.sw = W;
            a.sh = H;
            a.t = c.t;
            a.f0 = c.f0;
            a.f1 = c.f1;
            a.K = c.K;
            a.f2 = c.f2;
            a.f3 = c.f3;
            a.f4 = c.f4;
            a.r = c.r;
            a.fx = c.fx;
            a.flag = c.flag;
            int lit = 0;
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++) {
                    float o[3], e[3];
                    if (mode == 3)
                        oqt::oqk_streaksrc(raw.data(), wide.data(), x, y, &a, o);
                    else
                        oqt::oqk_streaksrc4(raw.data(), det.data(), wide.data(), x, y, &a, o);
                    streaksrc_model(raw, &det, wide, c, mode, x, y, e);
                    lit += o[1] > 0;
                    ASSERT_TRUE(near(o, e, 3, 1e-4f, 1e-6f))
                        << c.name << " mode " << mode << " at " << x << ", " << y;
                }
            EXPECT_GT(lit, 0) << c.name << " mode " << mode;
        }
}

// ---- composite and views ----

void up(const Img &im, int fx, int fy, int x, int y, float *o)
{
    // Enlarges a layer by matching pixel centres. With a factor of 3 the output pixel 1, the
    // middle of the first block, maps to 1.5 / 3 - 0.5 = 0 and takes that layer pixel unchanged.
    bilin(im, (x + 0.5f) / fx - 0.5f, (y + 0.5f) / fy - 0.5f, o);
}

void outpix(const OQG &g, const float *lin, float *o)
{
    float c[3] = {lin[0], lin[1], lin[2]};
    if (g.gamOutOn) {
        // The matrix is stored row by row and acts on linear light, so it comes before the output
        // curve. The inputs are copied to locals first because c is overwritten on the way.
        const float *m = g.mOut;
        const float r = c[0], gg = c[1], b = c[2];
        c[0] = m[0] * r + m[1] * gg + m[2] * b;
        c[1] = m[3] * r + m[4] * gg + m[5] * b;
        c[2] = m[6] * r + m[7] * gg + m[8] * b;
    }
    for (int k = 0; k < 3; k++)
        o[k] = oqk_enc(c[k], g.curveOut);
}

// Takes a source pixel to the output colour space without any lens effect: input curve to linear,
// input matrix, then the same output step as the finished picture, so that both halves of the
// split view match.
void srcout(const OQG &g, const float *px, float *o)
{
    float c[3];
    for (int k = 0; k < 3; k++)
        c[k] = oqk_dec(px[k], g.curve);
    if (g.gamInOn) {
        const float *m = g.mIn;
        const float r = c[0], gg = c[1], b = c[2];
        c[0] = m[0] * r + m[1] * gg + m[2] * b;
        c[1] = m[3] * r + m[4] * gg + m[5] * b;
        c[2] = m[6] * r + m[7] * gg + m[8] * b;
    }
    outpix(g, c, o);
}

struct Layers {
    // lens has the full frame size, hiS the size of the streak layer, and the rest the size of the
    // ghost layer.
    Img lens, mist, glow, ghost, hiD, hiS;
    // The first three values are the veiling glare per channel, added evenly over the frame; the
    // fourth is the density gain by which the streak layer is multiplied.
    float vs[4];
};

void comp_model(const OQG &g, const float *src, const Layers &ly, int x, int y, float *o)
{
    float col[3];
    memcpy(col, ly.lens.at(x, y), sizeof col);
    float rn;
    const float gm = zone(g, (float)x, (float)y, &rn);
    float m[3], gl[3], gh[3], st[3] = {0, 0, 0};
    up(ly.mist, g.dsF, g.dsF, x, y, m);
    up(ly.glow, g.dsF, g.dsF, x, y, gl);
    up(ly.ghost, g.dsF, g.dsF, x, y, gh);
    if (g.streakK > 0) {
        up(ly.hiS, g.sfx, g.sfy, x, y, st);
        for (int k = 0; k < 3; k++)
            st[k] *= ly.vs[3];
    }
    float sl = luma(st);
    // Limits the streak luminance smoothly: 2 becomes 1, and very large values approach 2.
    sl = sl / (1 + 0.5f * sl);
    float hk = 0;
    // Takes from the highlight the light that the glow spreads around it. The excess goes through
    // the same soft knee as the extraction, and the share is capped at 0.9 so that the pixel keeps
    // part of its light.
    if (g.glowKeep > 0) {
        const float lc = luma(col), ex = lc - g.thrLin;
        if (ex > 0 && lc > 1e-6f)
            hk = g.glowKeep * g.mistGlow * (ex * ex / (ex + 0.05f)) / lc;
        hk = std::min(hk, 0.9f);
    }
    float flare[3];
    for (int k = 0; k < 3; k++) {
        col[k] = col[k] * (1 - g.mistVeil - hk) + m[k] * g.mistVeil +
                 gl[k] * g.mistGlow * g.mistTint[k];
        // The streak is 95 percent tint at the limited luminance and 5 percent its own colour at
        // full strength. The flare sum is kept apart because one of the views shows it alone.
        const float sv = g.streakK * (g.streakTintN[k] * sl * 0.95f + st[k] * 0.05f);
        flare[k] = gh[k] + ly.vs[k] + sv;
        col[k] += flare[k];
    }
    // The squared 1 / (1 + r^2) is the natural cos^4 fall-off with r as the tangent of the angle:
    // vr = 1 leaves a quarter of the light. It is applied after the flares, so they darken towards
    // the corners too.
    const float vr = rn * g.vigK, v = powf(1 / (1 + vr * vr), 2);
    for (int k = 0; k < 3; k++)
        col[k] *= v * g.warm[k];
    // A power curve through 0.18, applied to luminance with one factor for the three channels. The
    // check on l avoids a division by zero for black pixels.
    if (g.contrast != 0) {
        const float l = luma(col);
        if (l > 1e-6f)
            for (int k = 0; k < 3; k++)
                col[k] *= 0.18f * powf(l / 0.18f, 1 + g.contrast) / l;
    }
    auto source = [&](float *r) {
        if (g.csOn)
            srcout(g, src, r);
        else
            memcpy(r, src, 3 * sizeof(float));
    };
    switch (g.view) {
    case 1:
        source(o);
        for (int k = 0; k < 3; k++)
            o[k] *= 1 - 0.6f * gm;
        o[0] += 0.6f * gm;
        break;
    case 2: {
        float h[3];
        up(ly.hiD, g.dsF, g.dsF, x, y, h);
        outpix(g, h, o);
        break;
    }
    case 3:
        outpix(g, flare, o);
        break;
    case 4:
        outpix(g, ly.lens.at(x, y), o);
        break;
    case 5: {
        const float fx = x + 0.5f;
        // Pixel centres less than one pixel from the split draw the line, which makes it two
        // pixels wide when the split falls on a whole coordinate, as 0.37 x 300 = 111 does.
        if (fabsf(fx - g.splitX) < 1)
            o[0] = o[1] = o[2] = 0.92f;
        else if (fx < g.splitX)
            source(o);
        else
            outpix(g, col, o);
        break;
    }
    default:
        outpix(g, col, o);
    }
}

TEST(OqFormulas, CompositeHalationToneSlopeAndViews)
{
    // A 300 x 720 frame: ghost layer by 3 (100 x 240); the streak layer by 3 x 1.
    const int W = 300, H = 720;
    struct Case {
        const char *name;
        int character, view, gamutIn, curveOut;
        double streak, warmth, split;
    } cases[] = {
        {"baltar halation", 5, 0, 0, 0, 1, 0.3, 0.5},
        {"summilux tone slope", 10, 0, 0, 0, 1, 0, 0.5},
        {"cooke s4 tone, warm", 7, 0, 1, 0, 1, -0.8, 0.5},
        {"lomo streaks", 13, 0, 0, 0, 2, 0, 0.5},
        {"zone mask", 1, 1, 0, 0, 1, 0, 0.5},
        {"zone mask, gamut", 1, 1, 3, 5, 1, 0, 0.5},
        {"highlights view", 5, 2, 0, 0, 1, 0, 0.5},
        {"highlights view, log out", 5, 2, 0, 4, 1, 0, 0.5},
        {"flare only", 13, 3, 0, 0, 1, 0, 0.5},
        {"lens view", 2, 4, 0, 0, 1, 0, 0.5},
        {"split", 6, 5, 0, 0, 1, 0, 0.37},
        {"split, gamut", 6, 5, 2, 0, 1, 0, 0.6},
    };
    for (const Case &c : cases) {
        LensSettings s = defaults();
        s.character = c.character;
        s.view = c.view;
        s.gamutIn = c.gamutIn;
        s.curveOut = c.curveOut;
        s.streak = c.streak;
        s.warmth = c.warmth;
        s.splitPos = c.split;
        s.mist = 2;
        s.threshold = 0.5;
        s.zoneSize = 0.2;
        const OQG g = block(s, W, H);
        ASSERT_EQ(g.dsF, 3);
        const int lw = 100, lh = 240, sw = W / g.sfx, sh = H / g.sfy;
        Layers ly;
        // Values up to 3 with a threshold setting of 0.5 put many pixels into the range where the
        // glow is taken out of the highlight.
        ly.lens = noise(W, H, 20, 0.0f, 3.0f);
        ly.mist = noise(lw, lh, 21, 0.0f, 1.0f);
        ly.glow = noise(lw, lh, 22, 0.0f, 0.5f);
        ly.ghost = noise(lw, lh, 23, 0.0f, 0.2f);
        ly.hiD = noise(lw, lh, 24, 0.0f, 2.0f);
        ly.hiS = noise(sw, sh, 25, 0.0f, 4.0f);
        // Different values per channel, so a swapped channel shows, and a streak gain other than
        // 1, so a missing multiplication does too.
        ly.vs[0] = 0.01f;
        ly.vs[1] = 0.02f;
        ly.vs[2] = 0.015f;
        ly.vs[3] = 0.7f;
        const Img src = noise(W, H, 26, 0.0f, 1.0f);
        for (int y = 0; y < H; y += 3)
            for (int x = 0; x < W; x++) {
                float o[3], e[3];
                oqt::oqk_comp(&g, src.at(x, y), ly.lens.data(), ly.mist.data(), ly.glow.data(),
                              ly.ghost.data(), ly.hiD.data(), ly.hiS.data(), lw, lh, sw, sh,
                              ly.vs, x, y, o);
                comp_model(g, src.at(x, y), ly, x, y, e);
                ASSERT_TRUE(near(o, e, 3, 1e-4f, 1e-6f)) << c.name << " at " << x << ", " << y;
            }
    }
}

// Spot values of the composite at the frame centre (clean zone, no vignette):
// the tone slope keeps mid grey and steepens around it; halation takes its
// glow out of the highlight.
TEST(OqFormulas, ToneSlopeAndHalationSpotValues)
{
    const int W = 300, H = 300;
    LensSettings s = defaults();
    s.character = 10;  // contrast -0.12
    s.mist = 0;
    s.ghosts = 0;
    s.warmth = -0.1;  // cancels the character's own
    OQG g = block(s, W, H);
    ASSERT_NEAR(g.contrast, -0.12f, 1e-6f);
    Layers ly;
    const int lw = g.w / g.dsF, lh = g.h / g.dsF;
    // All added layers are black, so the tone curve is left as the cause of a change at the centre
    // pixel.
    ly.mist = ly.glow = ly.ghost = ly.hiD = Img(lw, lh);
    ly.hiS = Img(W, H);
    memset(ly.vs, 0, sizeof ly.vs);
    g.curveOut = 0;  // linear out
    for (float v : {0.18f, 0.5f, 0.05f, 2.0f}) {
        ly.lens = Img(W, H);
        for (int k = 0; k < 3; k++)
            ly.lens.at(W / 2, H / 2)[k] = v;
        float o[3];
        const float src[3] = {0, 0, 0};
        oqt::oqk_comp(&g, src, ly.lens.data(), ly.mist.data(), ly.glow.data(), ly.ghost.data(),
                      ly.hiD.data(), ly.hiS.data(), lw, lh, W, H, ly.vs, W / 2, H / 2, o);
        // The exponent is 1 - 0.12 = 0.88: 0.18 stays, 2.0 comes down to about 1.50 and 0.05 rises
        // to about 0.058.
        EXPECT_NEAR(o[1], 0.18 * pow(v / 0.18, 0.88), 1e-4 * v) << v;
    }
    // Super Baltar: glowKeep 0.85 x mistGlow of the excess over thrLin.
    s = defaults();
    s.character = 5;
    s.ghosts = 0;
    s.warmth = 0.05;
    g = block(s, W, H);
    g.curveOut = 0;
    // Switched off so that the loss of light to the glow is measured alone. The mist and glow
    // layers are still black, so what the pixel gives up does not come back from them.
    g.contrast = 0;
    const float lc = 2.0f, ex = lc - g.thrLin;
    const double hk = std::min(0.85 * g.mistGlow * (ex * ex / (ex + 0.05)) / lc, 0.9);
    for (int k = 0; k < 3; k++)
        ly.lens.at(W / 2, H / 2)[k] = lc;
    float o[3];
    const float src[3] = {0, 0, 0};
    oqt::oqk_comp(&g, src, ly.lens.data(), ly.mist.data(), ly.glow.data(), ly.ghost.data(),
                  ly.hiD.data(), ly.hiS.data(), lw, lh, W, H, ly.vs, W / 2, H / 2, o);
    EXPECT_NEAR(o[1], lc * (1 - g.mistVeil - hk), 1e-4);
}

// ---- highlight extraction, compactness, the aperture polygon, spikes ----

void extract_model(float *c, float t, float f1, float f2, float f3)
{
    const float l = luma(c);
    float k = l - t;
    if (k <= 0 || l <= 1e-6f) {
        c[0] = c[1] = c[2] = 0;
        return;
    }
    // The soft knee again: a grey of 1 with t = 0.6 has an excess of 0.4, which becomes 0.16 /
    // 0.45 = 0.356.
    k = k * k / (k + 0.05f);
    // Lifted extraction: the excess is amplified by f1 and bent towards the cap f2, so weak and
    // strong sources end up at similar strength. Continuing with f1 = 160 and f2 = 3, 0.356
    // becomes 56.9 and then 2.85.
    if (f1 > 0 && f2 > 0) {
        float u = f1 * k;
        u = u / (1 + u / f2);
        float kh = l - f3;
        kh = kh > 0 ? kh * kh / (kh + 0.05f) : 0;
        // Above f3 the real excess takes over as soon as it is larger, so very bright lamps are
        // not held at the cap. A grey of 20 with f3 = 2 yields 324 / 18.05 = 17.95.
        k = std::max(u, kh);
    }
    for (int i = 0; i < 3; i++)
        c[i] *= k / l;
}

TEST(OqFormulas, HighlightsCompactnessPolygonAndSpikes)
{
    // Extraction: plain and lifted with the soft cap.
    const float cols[][3] = {{0.5f, 0.5f, 0.5f}, {1, 1, 1}, {3, 2, 1}, {0.9f, 1.1f, 4}, {20, 20, 20}};
    const float args[][4] = {{0.6f, 0, 0, 0}, {0.6f, 160, 3, 2}, {0.95f, 160, 3, 1.5f},
                             {0.2f, 20, 0.5f, 0.4f}};
    for (const auto &c0 : cols)
        for (const auto &a : args) {
            float o[3] = {c0[0], c0[1], c0[2]}, e[3] = {c0[0], c0[1], c0[2]};
            oqt::oqk_extract(o, a[0], a[1], a[2], a[3]);
            extract_model(e, a[0], a[1], a[2], a[3]);
            EXPECT_TRUE(near(o, e, 3, 1e-5f, 1e-7f)) << c0[0] << " t " << a[0] << " f1 " << a[1];
        }
    // The high-pass takes 1.5 times the blurred value from the pixel: 2.0 - 1.2 = 0.8, while 1.0 -
    // 1.2 is held at 0.
    EXPECT_NEAR(oqt::oqk_highpass(2.0f, 0.8f, 1.5f), 0.8f, 1e-6f);
    EXPECT_EQ(oqt::oqk_highpass(1.0f, 0.8f, 1.5f), 0.0f);

    // Compactness: a lamp passes at the smallest ring, a line does not.
    const int W = 120, H = 80;
    Img raw = noise(W, H, 30, 0.0f, 0.1f);
    for (int c = 0; c < 3; c++) {
        raw.at(30, 40)[c] = 5.0f;
        for (int x = 60; x < 110; x++)
            raw.at(x, 20)[c] = 5.0f;
        // A lamp of 1.3 inside an 11 x 11 patch of 0.75. The smaller rings meet the patch and see
        // a ratio of 1.73, which gives a partial weight; the ring of 0.14 x 80 = 11.2 pixels
        // clears it, so the later rings have to be tried as well.
        raw.at(90, 60)[c] = 1.3f;
        for (int y = 55; y < 66; y++)
            for (int x = 85; x < 96; x++)
                if (!(x == 90 && y == 60))
                    raw.at(x, y)[c] = 0.75f;
    }
    auto compact = [&](int x, int y, float t, float K0, float K1) {
        const float l = luma(raw.at(x, y));
        if (!(l > t))
            return 0.0f;
        float wt = 0;
        const float ringR[5] = {0.02f, 0.04f, 0.07f, 0.10f, 0.14f};
        for (float rr : ringR) {
            // The radii are fractions of the height with a floor of 2 pixels, since a smaller ring
            // would read the lamp itself. Small rings use 16 directions, middle ones 24 and large
            // ones 48.
            const float r = std::max(rr * H, 2.0f);
            const int step = r < 8 ? 3 : (r < 16 ? 2 : 1);
            float m = 1e-5f;
            for (int k = 0; k < 48; k += step) {
                const float a = k * 7.5f * kPi / 180;
                float px = clampf(x + r * cosf(a), 0, W - 1), py = clampf(y + r * sinf(a), 0, H - 1);
                int x0 = (int)px, y0 = (int)py, x1 = x0 + 1 < W ? x0 + 1 : x0,
                    y1 = y0 + 1 < H ? y0 + 1 : y0;
                // The largest of the four pixels around the point is taken and not their
                // interpolation, so a thin bright line is not diluted. m starts at 1e-5 to keep
                // the ratio finite over black.
                m = std::max({m, luma(raw.at(x0, y0)), luma(raw.at(x1, y0)), luma(raw.at(x0, y1)),
                              luma(raw.at(x1, y1))});
            }
            // One ring without a rival of similar brightness is enough, so the best result counts.
            // At 1 no further ring can improve it.
            wt = std::max(wt, smooth(K0, K1, l / m));
            if (wt >= 1)
                break;
        }
        return wt;
    };
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            const float got = oqt::oqk_compact(raw.data(), W, H, x, y, 0.5f, (float)H, 1.25f, 2.2f);
            ASSERT_NEAR(got, compact(x, y, 0.5f, 1.25f, 2.2f), 2e-3f) << x << ", " << y;
        }
    EXPECT_NEAR(oqt::oqk_compact(raw.data(), W, H, 30, 40, 0.5f, (float)H, 1.25f, 2.2f), 1.0f,
                1e-6f);
    EXPECT_EQ(oqt::oqk_compact(raw.data(), W, H, 80, 20, 0.5f, (float)H, 1.25f, 2.2f), 0.0f);

    // The aperture polygon: mean of the taps, rim-weighted.
    LensSettings s = defaults();
    s.character = 5;
    const OQG g = block(s, 200, 100);
    const Img S = noise(50, 30, 31, 0.0f, 1.0f, 8.0f);
    for (int y = 0; y < 30; y += 2)
        for (int x = 0; x < 50; x += 3) {
            float o[3], e[3] = {0, 0, 0}, ws = 0;
            oqt::oqk_poly(&g, S.data(), 50, 30, x, y, 4.5f, o);
            for (int i = 0; i < g.ntaps; i++) {
                float t[3];
                // Taps outside the frame contribute black but still add their weight, so the
                // aperture images of sources fade towards the border.
                bilin0(S, x + g.tapX[i] * 4.5f, y + g.tapY[i] * 4.5f, t);
                const float rw = 1 + g.ghostRim * g.tapRim[i];
                for (int k = 0; k < 3; k++)
                    e[k] += t[k] * rw;
                ws += rw;
            }
            for (int k = 0; k < 3; k++)
                e[k] /= ws;
            ASSERT_TRUE(near(o, e, 3, 1e-5f, 1e-7f)) << x << ", " << y;
        }

    // Spikes: rays from spikeRot, colour-dependent decay, 1 / (1 + 0.06 d).
    for (int blades : {0, 7}) {
        LensSettings t = defaults();
        t.spikes = 2;
        t.aperture = 8;
        t.blades = blades ? 4 : 1;
        OQG gs = block(t, 200, 100);
        // Odd blade counts give two rays per blade, 7 blades and 14 rays here. The setting 1
        // selects a round aperture, which has no edges of its own and gets 6 rays.
        ASSERT_EQ(gs.spikeRays, blades ? 14 : 6);
        const Img sp = noise(40, 30, 32, 0.0f, 0.05f, 10.0f);
        const int steps = 9;
        for (int y = 0; y < 30; y += 2)
            for (int x = 0; x < 40; x += 2) {
                float o[3], e[3] = {0, 0, 0};
                oqt::oqk_spike(&gs, sp.data(), 40, 30, x, y, steps, o);
                // Red decays 10 percent more slowly and blue 10 percent faster than green, so the
                // rays turn redder towards their tips.
                const float dr = expf(-1 / (1.10f * gs.spikeLen)), dg = expf(-1 / gs.spikeLen),
                            db = expf(-1 / (0.90f * gs.spikeLen));
                for (int j = 0; j < gs.spikeRays; j++) {
                    const float an = gs.spikeRot + j * 2 * kPi / gs.spikeRays;
                    float w3[3] = {1, 1, 1};
                    for (int k = 1; k <= steps; k++) {
                        // The pixel looks back along the ray for its source, so a lamp lights the
                        // pixels that lie in the ray's direction from it.
                        const float px = x - cosf(an) * k, py = y - sinf(an) * k;
                        // A straight ray that has left the frame does not come back, so the
                        // remaining steps can be dropped.
                        if (px < -0.5f || py < -0.5f || px > 39.5f || py > 29.5f)
                            break;
                        w3[0] *= dr;
                        w3[1] *= dg;
                        w3[2] *= db;
                        float v[3];
                        bilin(sp, px, py, v);
                        for (int c = 0; c < 3; c++)
                            e[c] += v[c] * w3[c] / (1 + 0.06f * k);
                    }
                }
                for (int c = 0; c < 3; c++)
                    e[c] *= gs.spikeK;
                ASSERT_TRUE(near(o, e, 3, 1e-4f, 1e-7f)) << x << ", " << y;
            }
    }
}

// ---- frame setup ----

float col(const LensCharacter &c, int i)
{
    float v;
    // Reads the i-th float counted from chSwirl, so the columns have to stay adjacent floats in
    // their present order; a field inserted among them would shift the column numbers in
    // frame_model(). memcpy avoids a read through a pointer of the wrong type.
    memcpy(&v, reinterpret_cast<const char *>(&c.chSwirl) + 4 * i, 4);
    return v;
}

// The frame's derived values from the settings and the character rows.
struct Expect {
    float v;
    const char *name;
    float got;
};

std::vector<Expect> frame_model(const LensSettings &s, const LensFrame &f, int w, int h)
{
    std::vector<Expect> e;
// Stores the model's value, the field's name and the field's actual value in one entry. The name
// comes from the macro argument, so a failure message names the field; integers and flags are
// compared as floats too.
#define EX(field, value) e.push_back({(float)(value), #field, (float)f.field})
    const int ia = std::min(std::max(s.character, 0), 14), ib = std::min(std::max(s.blendChar, 0), 14);
    const LensCharacter &A = kChars[ia], &B = kChars[ib];
    const float mix = clampf((float)s.blendMix, 0, 1);
    const bool blending = ia != ib && mix > 0;
    // The active row's float columns.
    float C[50];
    for (int i = 0; i < 50; i++)
        C[i] = col(A, i);
    // The streak tint of a row sits in columns 27 to 29 for a squeezed lens and is otherwise the
    // ghost tint in 21 to 23.
    auto own = [](const LensCharacter &c, int k) {
        return c.chSqueeze > 1 ? col(c, 27 + k) : col(c, 21 + k);
    };
    int ghostCount = A.chGhostCount, ringN = A.chRingCount;
    if (blending) {
        // The columns left out are not interpolated and keep the value of the active row. Column
        // 41 is settled separately below, and the streak tint in 27 to 29 is overwritten with the
        // mix of what each row really uses.
        for (int i = 0; i < 50; i++)
            if (i != 6 && i != 7 && i != 19 && i != 41 && i != 42 && i != 49)
                C[i] = col(A, i) + (col(B, i) - col(A, i)) * mix;
        for (int k = 0; k < 3; k++)
            C[27 + k] = own(A, k) + (own(B, k) - own(A, k)) * mix;
        ghostCount = std::max(A.chGhostCount, B.chGhostCount);
        ringN = std::max(A.chRingCount, B.chRingCount);
        // The peak gate is a ratio and not a strength, so it is not averaged: the active row's
        // value is kept, or the other row's if the active one has none. peakMixV carries the
        // blend.
        C[41] = A.chStreakPeak > 0 ? A.chStreakPeak : B.chStreakPeak;
    }
    // open is the aperture relative to f/2.8, so f/1.4 gives 2 and f/2.8 gives 1. The caps at 0.12
    // and 3 bound the effects: f/0.7 would give 4 and is held at 3.
    const float N = clampf((float)s.aperture, 0.7f, 22), open = clampf(2.8f / N, 0.12f, 3);
    const float I = clampf((float)s.intensity, 0, 3), I15 = std::min(I, 1.5f), I2 = std::min(I, 2.0f);
    EX(cx, w / 2.0f + (float)s.zoneX * 0.5f * w);
    EX(cy, h / 2.0f + (float)s.zoneY * 0.5f * h);
    const float hd = sqrtf((float)w * w + (float)h * h) / 2;
    EX(halfDiag, hd);
    const float zone0 = clampf((float)s.zoneSize * C[31], 0, 1.5f);
    EX(zone0, zone0);
    EX(zone1, zone0 + clampf((float)s.zoneFalloff, 0.01f, 2));
    EX(blurK, s.softness * C[1] * 0.0075f * open * I);
    EX(swirlK, s.swirl * C[0] * 0.022f * open * I);
    EX(comaK, s.coma * C[2] * 0.012f * powf(open, 1.4f) * I);
    EX(catEye, clampf((float)s.catEye * (0.4f * open + 0.6f) * C[3] * I15, 0, 1.2f));
    const float bokehW = (float)s.bokeh * C[4];
    EX(bokehW, bokehW);
    EX(rim, C[5]);
    const float kSq[4] = {0, 1.33f, 1.8f, 2};
    const float q = s.squeeze >= 1 && s.squeeze <= 3 ? kSq[s.squeeze] : C[8];
    EX(anaX, 1 / ((q - 1) * 0.8f + 1));
    EX(caK, s.fringe * C[9] * 0.004f * I);
    EX(vigK, s.vignette * C[10] * 0.75f * sqrtf(open) * I2);
    EX(mistVeil, clampf(C[11] * 2.2f * (float)s.mist * I, 0, 0.6f));
    EX(mistGlow, C[12] * 0.9f * (float)s.mist * I);
    for (int k = 0; k < 3; k++)
        EX(mistTint[k], C[13 + k]);
    const float F = clampf((float)s.flareIntensity, 0, 5);
    EX(ghostK, C[16] * 0.9f * (float)s.ghosts * I * F);
    EX(veilK, C[17] * (float)s.ghosts * I * F);
    EX(haloK, C[18] * 0.8f);
    EX(disp, C[24]);
    EX(ghostCount, ghostCount);
    // A row without a streak of its own gets one only when the setting is pushed above 1: 2.5
    // gives 0.6 x 1.5 = 0.9.
    const float sk = C[25] > 0 ? 1.1f * C[25] * (float)s.streak
                               : (s.streak > 1 ? 0.6f * ((float)s.streak - 1) : 0);
    EX(streakK, I * F * sk);
    float st[3];
    for (int k = 0; k < 3; k++)
        st[k] = blending ? C[27 + k] : (C[8] > 1 ? C[27 + k] : C[21 + k]);
    const float kSt[4][3] = {{0, 0, 0}, {0.22f, 0.48f, 1}, {1, 0.62f, 0.3f}, {1, 1, 1}};
    if (s.streakColor >= 1 && s.streakColor <= 3)
        for (int k = 0; k < 3; k++)
            st[k] = kSt[s.streakColor][k];
    for (int k = 0; k < 3; k++) {
        EX(streakTint[k], st[k]);
        // Scales the tint to a luminance of 0.6, so that the choice of colour does not change the
        // brightness. The floor of 0.2 limits the gain for very dark tints.
        EX(streakTintN[k], st[k] * 0.6f / std::max(luma(st), 0.2f));
    }
    // Limits for the compactness ratio. A flare count of 0 puts them out of reach, 0.5 raises them
    // to 1.77 and 3.11, 1 keeps 1.25 and 2.2, and 3 lowers them to 1.0 and 1.35 so that more
    // lights qualify. NaN counts as 1.
    float fc = std::isnan(s.flareCount) ? 1 : clampf((float)s.flareCount, 0, 3);
    float k0 = 1.25f, k1 = 2.2f;
    if (fc <= 0)
        k0 = k1 = 2e30f;
    else if (fc < 1)
        k0 = 1.25f * powf(fc, -0.5f), k1 = 2.2f * powf(fc, -0.5f);
    else if (fc > 1)
        k0 = 1.25f - 0.25f * (fc - 1) * 0.5f, k1 = 2.2f - 0.85f * (fc - 1) * 0.5f;
    EX(cmpK0, k0);
    EX(cmpK1, k1);
    const float wv = clampf((float)s.warmth + C[30], -1.5f, 1.5f) * I15;
    EX(warm[0], 1 + 0.07f * wv);
    EX(warm[1], 1 + 0.01f * wv);
    EX(warm[2], 1 - 0.1f * wv);
    const int curve = std::min(std::max(s.curve, 0), 15);
    const float th = clampf((float)s.threshold, 0, 4);
    const float thrLin = oqk_dec(th, curve);
    EX(thrLin, thrLin);
    // Without expansion expK is 0, but the source thresholds below still use 36, so they stay
    // where they are when the bokeh setting is 0.
    const float expK = bokehW * 12 * I15, E = expK > 0 ? expK : 36;
    EX(expK, expK);
    // Lowers the threshold for the sources: 0.6 of it up to 0.8, then a straight line that rejoins
    // the setting at 1, without a jump at either end. 0.9 becomes 0.48 + 0.26 = 0.74.
    const float h0 = th <= 0.8f ? 0.6f * th : (th < 1 ? 0.48f + (th - 0.8f) * 0.52f / 0.2f : th);
    auto lift = [](float v, float k) { return v < 1 ? v + (1 - v) * k : v; };
    // The thresholds are lifted in the encoded range, decoded, then expanded, because the pictures
    // they are compared with have expanded highlights.
    EX(thrHot, expand(oqk_dec(lift(h0, 0.1f * C[47]), curve), thrLin, E));
    EX(thrHot40, expand(oqk_dec(lift(th, C[47]), curve), thrLin, E));
    EX(thrStreak, expand(oqk_dec(lift(h0, 0.1f * C[35]), curve), thrLin, E));
    EX(streakIso, 0.9f * C[36]);
    EX(streakWide, C[37]);
    EX(contrast, clampf(C[32] * I15, -0.5f, 0.5f));
    EX(streakDens, C[48]);
    EX(streakMix, clampf(C[39], 0, 1));
    EX(streakCoreLen, (float)s.streakLength * C[38]);
    EX(streakPeak, 0.7f * C[41]);
    EX(ringN, ringN);
    EX(ringW, C[43]);
    EX(ringRho, 0.97f);
    const float shA = A.chRingCount >= 1 ? 1.0f : 0.0f, shB = B.chRingCount >= 1 ? 1.0f : 0.0f;
    EX(shoulder, blending ? shA + (shB - shA) * mix : (ringN >= 1 ? 1 : 0));
    float peakMixV = 0;
    // Needed when exactly one of the two rows has a peak gate. The value is the share of the row
    // without one, which is the weight the streak source gives to its vertical gate.
    if (blending && ((A.chStreakPeak > 0) != (B.chStreakPeak > 0)))
        peakMixV = A.chStreakPeak > 0 ? mix : 1 - mix;
    EX(peakMixV, peakMixV);
    EX(glowKeep, clampf(C[44], 0, 1));
    EX(ghostRim, C[45]);
    EX(ghostSharp, clampf(C[46], 0, 1));
    const int qq = s.quality;
    EX(dofTaps, qq >= 2 ? 192 : (qq == 1 ? 128 : 64));
    int ntaps = qq >= 2 ? 96 : (qq == 1 ? 48 : 24);
    if (s.depthBokeh)
        ntaps = qq >= 1 ? 96 : 48;
    float lvMax = 2;
    // A hollow disc depends on its profile, so the level is limited to 1 to keep the taps from
    // blurring it away, and from quality 1 on the tap count goes up to 96.
    if (C[34] > 0) {
        lvMax = 1;
        if (qq >= 1)
            ntaps = 96;
    }
    EX(ntaps, ntaps);
    EX(lvMax, lvMax);
    int blades = A.chBlades;
    float br1 = A.chBladeRound, br2 = B.chBladeRound, shapeMix = blending ? mix : 0;
    // An explicit blade count replaces the character's shape: no blend with the second row and
    // straight edges until bladeRound adds rounding.
    if (s.blades >= 1 && s.blades <= 6) {
        const int kBl[7] = {0, 0, 5, 6, 7, 8, 9};
        blades = kBl[s.blades];
        shapeMix = 0;
        br1 = 0;
    }
    const float br = clampf((float)s.bladeRound, -1, 1);
    // Positive settings move the roundness towards 1 and negative ones towards 0 by the given
    // share. -0.5 halves it, 0.4 covers 40 percent of what is missing.
    if (br > 0)
        br1 += br * (1 - br1), br2 += br * (1 - br2);
    else if (br < 0)
        br1 *= 1 + br, br2 *= 1 + br;
    EX(blades, blades);
    EX(bladeRound, br1);
    EX(blades2, B.chBlades);
    EX(bladeRound2, br2);
    EX(shapeMix, shapeMix);
    // Aperture taps: a Vogel spiral under the polygon.
    for (int i = 0; i < ntaps; i++) {
        const float phi = 2.3999631f * i;
        float sc = polyscale(blades, br1, phi);
        if (shapeMix > 0)
            sc += (polyscale(B.chBlades, br2, phi) - sc) * shapeMix;
        const float rho = sqrtf((i + 0.5f) / ntaps);
        EX(tapX[i], sc * rho * cosf(phi));
        EX(tapY[i], sc * rho * sinf(phi));
        float t = powf(rho, C[33]);
        if (C[34] > 0 && C[5] > 0)
            t = ((C[5] * t + 1) - C[34] * (1 - t) - 1) / C[5];
        EX(tapRim[i], t);
    }
    int dsF = 1;
    // One step per 270 rows, so the layer is usually near that height: 1080 gives 4, 720 gives 3,
    // 560 gives 2. Below 360 rows the layers keep the full size.
    if (h >= 360)
        dsF = std::min(std::max((int)nearbyintf(h / 270.0f), 1), 16);
    EX(dsF, dsF);
    float v = C[40] > 0 ? C[40] : (s.streakThick > 1 ? 0.0012f : C[40]);
    v *= (float)s.streakThick;
    EX(streakThickR,
       v > 0 ? std::min(std::max((int)nearbyintf(v * h / std::max(dsF / 4, 1)), 1), 64) : 0);
    EX(polyRadK, (0.3f * open + 0.7f) * C[20] * 1.4f);
    EX(streakLen, (float)s.streakLength * C[26]);
    EX(depthOn, s.depthBokeh != 0);
    EX(depthInvert, s.depthInvert != 0);
    EX(focus, clampf((float)s.focus, 0, 1));
    EX(focusRange, clampf((float)s.focusRange, 0, 0.5f));
    EX(depthGamma, clampf((float)s.depthGamma, 0.2f, 5));
    EX(cocMax, clampf(clampf((float)s.depthBlur, 0, 4) * h * 0.022f * open * I2, 0, 0.08f * h));
    EX(depthStretch, clampf(10 * (float)s.swirl * C[0] * 0.022f * open * I, 0, 1.5f));
    EX(tile, 16);
    EX(rimHollow, clampf(C[34], 0, 0.9f));
    EX(fcK, 0.006f * std::min(fabsf((float)s.fieldCurve), 1.0f) * open * I);
    EX(fcDepth, clampf(0.25f * (float)s.fieldCurve, -0.25f, 0.25f));
    EX(fbK, clampf((float)s.frontBack, -1, 1));
    EX(axK, clampf((float)s.axialCA, 0, 3));
    const double kDist[15] = {0.027,  0.07,  -0.025, 0.026,  -0.16, -0.136, -0.09, -0.154,
                              -0.126, -0.071, -0.141, -0.035, -0.183, -0.466, -0.09};
    double kd = 0;
    if (s.distortionEnable) {
        // A profile from 1 to 15 picks that table entry, anything below 1 follows the character,
        // and an index outside the table falls back to the first entry. The user's offset is then
        // added.
        int j = s.distortionProfile >= 1 ? s.distortionProfile - 1 : s.character;
        if (j < 0 || j > 14)
            j = 0;
        kd = (double)(float)kDist[j] + s.distortion;
    }
    const float distK = -0.15f * clampf((float)kd, -1, 1);
    EX(distK, distK);
    const float cx = w / 2.0f + (float)s.zoneX * 0.5f * w, cy = h / 2.0f + (float)s.zoneY * 0.5f * h;
    float rr;
    // Radius at which the distortion leaves a point in place: the farthest corner when the factor
    // grows outwards, the nearest edge otherwise. Dividing by distN makes the sampling factor
    // exactly 1 there, unless the floor of 0.2 applies.
    if (distK > 0)
        rr = sqrtf(powf(std::max(cx, w - cx), 2) + powf(std::max(cy, h - cy), 2));
    else
        rr = std::min({cx, w - cx, cy, h - cy});
    EX(distN, std::max(1 + distK * (rr / hd) * (rr / hd), 0.2f));
    EX(ghostManual, s.ghostSource == 1);
    EX(ghostSX, w / 2.0f + (float)s.ghostX * 0.5f * w);
    EX(ghostSY, h / 2.0f + (float)s.ghostY * 0.5f * h);
    EX(ghostE, 2.4f);
    EX(ghostSrcGain, 160);
    EX(ghostSrcCap, 3);
    EX(streakBoostX, 3);
    EX(manualRadX, 1.5f);
    EX(splitX, clampf((float)s.splitPos, 0, 1) * w);
    EX(stab, clampf((float)s.stability, 0, 1));
    float gt[3] = {C[21], C[22], C[23]};
    if (s.ghostColor >= 1 && s.ghostColor <= 5) {
        const float kGc[6][3] = {{0, 0, 0},          {0.55f, 0.74f, 1}, {1, 0.76f, 0.5f},
                                 {1, 1, 1},          {0.62f, 1, 0.66f}, {0.84f, 0.62f, 1}};
        const float *t = kGc[s.ghostColor];
        // The preset colour is scaled to the luminance of the row's own tint, so it changes the
        // hue of the ghosts but not their strength.
        const float k = luma(t) > 1e-6f ? luma(gt) / luma(t) : 1;
        for (int c = 0; c < 3; c++)
            gt[c] = t[c] * k;
    }
    for (int c = 0; c < 3; c++)
        EX(ghostTint[c], gt[c]);
    EX(onionK, 0.8f * clampf((float)s.bokehRings, 0, 1));
    EX(onionN, 3);
    const float b = clampf((float)s.breathing, -1, 1);
    const bool breathOn = b != 0 && I > 0;
    const float fo = clampf((float)s.focus, 0, 1), sb = 0.04f * std::min(fabsf((float)s.breathing), 1.0f);
    EX(breathOn, breathOn);
    // A zoom of up to 4 percent that follows the focus setting: full breathing at focus 1 gives 1
    // / 1.04 = 0.962. A negative setting runs the other way and is strongest at focus 0.
    EX(breathF, breathOn ? 1 / (1 + sb * (b > 0 ? fo : 1 - fo)) : 1);
    const float sp = clampf((float)s.spikes, 0, 3);
    int rays = 0;
    float spikeK = 0, spikeLen = 1;
    if (sp > 0 && I > 0) {
        const int n = blades >= 3 ? blades : 6;
        // A straight edge throws light to both sides. With an even count opposite edges share
        // their rays; with an odd count each edge adds two, hence 2n.
        rays = (n & 1) ? 2 * n : n;
        const float t = clampf((N - 1.4f) / 9.6f, 0, 1), sm = t * t * (3 - 2 * t);
        spikeK = (0.85f * sm + 0.15f) * I2 * sp * 0.35f;
        spikeLen = std::max(1.0f, (0.6f * sm + 0.7f) * ceilf((float)h / dsF) * 0.07f * sqrtf(sp));
    }
    EX(spikeRays, rays);
    EX(spikeK, spikeK);
    EX(spikeLen, spikeLen);
    // At -0.2 polyscale() has the middle of an edge, so the rays stand at right angles to the
    // polygon's edges.
    EX(spikeRot, -0.2f);
    // In a blend each ghost carries the weight of the rows that have it: 1 if both do, 1 - mix or
    // mix if one does. Ghosts beyond the shorter list therefore fade in and out with the mix.
    for (int k = 0; k < 8; k++)
        EX(ghostW[k], blending ? (k < A.chGhostCount ? 1 - mix : 0) + (k < B.chGhostCount ? mix : 0)
                               : 1);
#undef EX
    return e;
}

TEST(OqFormulas, FrameSetupDerivesEveryValueFromSettingsAndRows)
{
    struct Case {
        const char *name;
        int w, h;
        void (*set)(LensSettings &);
    } cases[] = {
        {"defaults", 1920, 1080, [](LensSettings &) {}},
        {"petzval wide open, intensity 2.5", 640, 360,
         [](LensSettings &s) {
             s.character = 1;
             s.aperture = 0.95;
             s.intensity = 2.5;
             s.zoneX = 0.3;
             s.zoneY = -0.2;
             s.spikes = 3;
         }},
        {"trioplan with helios", 800, 450,
         [](LensSettings &s) {
             s.character = 2;
             s.blendChar = 0;
             s.blendMix = 0.5;
             s.quality = 2;
             s.bladeRound = 0.4;
         }},
        {"lomo squeeze, colours", 1280, 720,
         [](LensSettings &s) {
             s.character = 13;
             s.squeeze = 1;
             s.streakColor = 2;
             s.streak = 2;
             s.flareIntensity = 3;
             s.streakLength = 2;
             s.streakThick = 3;
             s.threshold = 0.9;
         }},
        {"cooke blades, spikes stopped down", 1000, 1500,
         [](LensSettings &s) {
             s.character = 7;
             s.blades = 4;
             s.bladeRound = -0.5;
             s.spikes = 1.5;
             s.aperture = 8;
             s.warmth = 1;
         }},
        {"master prime depth", 1920, 1080,
         [](LensSettings &s) {
             s.character = 9;
             s.depthBokeh = 1;
             s.quality = 0;
             s.depthInvert = 1;
             s.focus = 1.4;
             s.focusRange = 0.9;
             s.depthBlur = 9;
             s.depthGamma = 0.1;
             s.frontBack = -3;
             s.axialCA = 5;
             s.fieldCurve = -2;
         }},
        {"canon k35 flares", 720, 480,
         [](LensSettings &s) {
             s.character = 6;
             s.ghostColor = 4;
             s.flareCount = 0.5;
             s.ghosts = 2;
             s.ghostSource = 1;
             s.ghostX = 1.5;
             s.ghostY = -0.7;
             s.stability = 2;
             s.splitPos = 1.4;
         }},
        {"c-series with hawk", 2048, 858,
         [](LensSettings &s) {
             s.character = 12;
             s.blendChar = 14;
             s.blendMix = 0.3;
             s.flareCount = 2;
             s.breathing = 0.5;
             s.focus = 0.3;
         }},
        {"helios with lomo, the peak gate blends", 960, 540,
         [](LensSettings &s) {
             s.blendChar = 13;
             s.blendMix = 0.7;
             s.breathing = -0.8;
             s.focus = 0.3;
             s.streak = 1.6;
             s.distortionProfile = 14;
             s.distortion = 0.5;
         }},
        {"baltar log input, high threshold", 1600, 900,
         [](LensSettings &s) {
             s.character = 5;
             s.curve = 3;
             s.threshold = 1.5;
             s.bokeh = 0;
             s.mist = 4;
             s.ghostColor = 2;
             s.distortion = -0.8;
         }},
        {"summilux, distortion off, fc above 1", 500, 300,
         [](LensSettings &s) {
             s.character = 10;
             s.distortionEnable = 0;
             s.flareCount = 2.5;
             s.streakThick = 2;
             s.streak = 3;
             s.threshold = 0.4;
             s.intensity = 1.8;
             s.vignette = 2;
             s.catEye = 4;
         }},
        {"blue ghosts, a tiny frame's spikes", 40, 30,
         [](LensSettings &s) {
             s.ghostColor = 1;
             s.spikes = 1;
             s.aperture = 1.4;
         }},
        {"neutral ghosts, 5 blades", 48, 36,
         [](LensSettings &s) {
             s.character = 3;
             s.ghostColor = 3;
             s.blades = 2;
             s.spikes = 0.5;
             s.aperture = 3;
         }},
        {"violet ghosts, 6 and 7 blades", 300, 200,
         [](LensSettings &s) {
             s.character = 12;
             s.ghostColor = 5;
             s.blades = 3;
             s.blendChar = 8;
             s.blendMix = 0.5;
             s.spikes = 2;
         }},
        {"cooke s4 made round", 640, 480,
         [](LensSettings &s) {
             s.character = 7;
             s.blades = 1;
             s.spikes = 1;
             s.blendChar = 9;
             s.blendMix = 0.4;
         }},
        {"primo with zeiss at 0.8, 9 blades", 1920, 1080,
         [](LensSettings &s) {
             s.character = 11;
             s.blendChar = 8;
             s.blendMix = 0.8;
             s.blades = 6;
             s.bladeRound = 0.7;
             s.squeeze = 3;
             s.streakColor = 1;
             s.bokehRings = 0.6;
             s.zoneSize = 1.2;
             s.zoneFalloff = 3;
         }},
    };
    for (const Case &c : cases) {
        LensSettings s = defaults();
        c.set(s);
        LensFrame *f = static_cast<LensFrame *>(calloc(1, sizeof(LensFrame)));
        ASSERT_NE(f, nullptr);
        frame_setup(f, &s, c.w, c.h);
        for (const Expect &e : frame_model(s, *f, c.w, c.h))
            EXPECT_NEAR(e.got, e.v, 2e-5f + 2e-5f * fabsf(e.v)) << c.name << ": " << e.name;
        free(f);
    }
}

// ---- the whole CPU frame as the composition of its stages ----

// Mean of the 2r + 1 values around each one along rows (dir 0) or columns,
// indices clamped.
Img box(const Img &a, int r, int dir)
{
    Img o(a.w, a.h);
    for (int y = 0; y < a.h; y++)
        for (int x = 0; x < a.w; x++)
            for (int k = 0; k < 3; k++) {
                // Sums the whole window afresh for each pixel, in double. That is slow, but it
                // carries no rounding error along the row as a running sum would.
                double sum = 0;
                for (int d = -r; d <= r; d++) {
                    const int qx = dir ? x : std::min(std::max(x + d, 0), a.w - 1);
                    const int qy = dir ? std::min(std::max(y + d, 0), a.h - 1) : y;
                    sum += a.at(qx, qy)[k];
                }
                o.at(x, y)[k] = (float)(sum / (2 * r + 1));
            }
    return o;
}

Img blur(Img a, float sigma)
{
    // Below a sigma of 0.5 the picture comes back unchanged. Written as a negation, the test
    // catches NaN too.
    if (!(sigma >= 0.5f))
        return a;
    int r = (int)floorf((sqrtf(4 * sigma * sigma / 3 + 0.25f) - 0.5f) + 0.5f);
    if (r < 2)
        r = 1;
    // Three box passes in each direction come close to a Gaussian. A sigma of 2.5 gives a radius
    // of 2, so 5 pixels per pass.
    for (int i = 0; i < 3; i++)
        a = box(box(a, r, 0), r, 1);
    return a;
}

Img down(const Img &a, int fx, int fy, float t = 0, float K = 0)
{
    // The size is rounded up, so a partial block at the right or lower border gets a pixel of its
    // own; it is averaged over the n pixels that exist.
    Img o((a.w + fx - 1) / fx, (a.h + fy - 1) / fy);
    for (int y = 0; y < o.h; y++)
        for (int x = 0; x < o.w; x++) {
            double acc[3] = {0, 0, 0};
            int n = 0;
            for (int j = 0; j < fy && y * fy + j < a.h; j++)
                for (int i = 0; i < fx && x * fx + i < a.w; i++, n++) {
                    float c[3];
                    memcpy(c, a.at(x * fx + i, y * fy + j), sizeof c);
                    // Highlights are brought back to real brightness before averaging. The curve
                    // is not linear, so doing it afterwards would give another result, with one
                    // lamp dominating its whole block.
                    if (K > 0)
                        truelight(c, t, K);
                    for (int k = 0; k < 3; k++)
                        acc[k] += c[k];
                }
            for (int k = 0; k < 3; k++)
                o.at(x, y)[k] = (float)(acc[k] / n);
        }
    return o;
}

Img dilate(const Img &a, int r, int dir)
{
    Img o(a.w, a.h);
    for (int y = 0; y < a.h; y++)
        for (int x = 0; x < a.w; x++)
            for (int k = 0; k < 3; k++) {
                float m = 0;
                for (int d = -r; d <= r; d++) {
                    const int qx = dir ? x : std::min(std::max(x + d, 0), a.w - 1);
                    const int qy = dir ? std::min(std::max(y + d, 0), a.h - 1) : y;
                    m = std::max(m, a.at(qx, qy)[k]);
                }
                o.at(x, y)[k] = m;
            }
    return o;
}

// Both one-sided exponential tails of each row: core (decay ac) x (1 - m),
// tail (decay at) x m.
void profile(Img &im, float ac, float at, float m)
{
    // The factors 1 - a offset the sum of each geometric tail, so a longer tail comes out fainter
    // per pixel. With m = 0 and ac = 0.5 a single pixel of 1 leaves 0.5 in its place, 0.25 next to
    // it and 0.125 after that.
    const float kc = (1 - m) * (1 - ac), kt = m * (1 - at);
    for (int y = 0; y < im.h; y++)
        for (int k = 0; k < 3; k++) {
            std::vector<float> v(im.w), tmp(im.w);
            for (int x = 0; x < im.w; x++)
                v[x] = im.at(x, y)[k];
            float c = 0, t = 0;
            for (int x = 0; x < im.w; x++) {
                c = v[x] + ac * c;
                t = v[x] + at * t;
                tmp[x] = kc * c + kt * t;
            }
            float b = 0, e = 0;
            for (int x = im.w - 1; x >= 0; x--) {
                b = v[x] + ac * b;
                e = v[x] + at * e;
                // Both passes include the pixel itself, so its own value is taken off the second
                // one and counted once. Writing into the image is fine here because the row was
                // copied into v first.
                im.at(x, y)[k] = tmp[x] + kc * (b - v[x]) + kt * (e - v[x]);
            }
        }
}

// The frame of a settings record on an RGBA source, stage by stage.
std::vector<float> frame_of(const LensSettings &s, const std::vector<float> &src, int W, int H,
                            const LensDepthView *dv = nullptr)
{
    const OQG g = block(s, W, H);
    Img L1(W, H);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            float c[3];
            for (int k = 0; k < 3; k++)
                c[k] = oqk_dec(src[((size_t)y * W + x) * 4 + k], g.curve);
            if (g.gamInOn) {
                const float r = c[0], gg = c[1], b = c[2];
                c[0] = g.mIn[0] * r + g.mIn[1] * gg + g.mIn[2] * b;
                c[1] = g.mIn[3] * r + g.mIn[4] * gg + g.mIn[5] * b;
                c[2] = g.mIn[6] * r + g.mIn[7] * gg + g.mIn[8] * b;
            }
            // Highlights are expanded after the curve and matrix, on linear light. All later
            // stages work on this range until truelight() undoes it.
            const float l = luma(c);
            if (l > g.thrLin)
                for (int k = 0; k < 3; k++)
                    c[k] *= expand(l, g.thrLin, g.expK) / l;
            memcpy(L1.at(x, y), c, sizeof c);
        }
    Img L = L1;
    if (g.distK != 0 || g.breathOn) {
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                const float dx = x - g.cx, dy = y - g.cy;
                float f = (1 + g.distK * (dx * dx + dy * dy) / (g.halfDiag * g.halfDiag)) / g.distN;
                if (g.breathOn)
                    f *= g.breathF;
                bilin(L1, g.cx + dx * f, g.cy + dy * f, L.at(x, y));
            }
        // The fringe below reads from L1, so the distorted picture has to be copied there first.
        // It also must not read the picture it writes, because it looks at neighbouring positions.
        L1 = L;
    }
    if (g.caK > 0)
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                oqt::oqk_fringe(&g, L1.data(), x, y, L.at(x, y));  // pinned above
    // From here on L1 is the first blur level and no longer the input picture; L2 is made from it
    // at half size and blurred again.
    L1 = blur(L, 2.5f);
    const Img L2 = blur(down(L1, 2, 2), 2.5f);
    Img lens(W, H);
    if (dv && g.depthOn) {
        // The depth pixel holding the scaled pixel centre; luminance or a channel.
        const Coc cc = coc_of(g, [dv](const OQG &gg, int x, int y) {
            // Maps the pixel centre to the depth image, which may have another size. From 120 to
            // 40 columns, x = 4 gives 4.5 / 3 = 1.5 and so column 1. min() guards the last column
            // and row against rounding.
            const int sx = std::min((int)((x + 0.5f) * dv->width / gg.w), dv->width - 1);
            const int sy = std::min((int)((y + 0.5f) * dv->height / gg.h), dv->height - 1);
            const float *q = dv->data + sy * dv->stride + sx * dv->comps;
            // Channel 4 and above means luminance, or the single value of an image with fewer than
            // three components. A channel number beyond the last component uses the last one.
            if (dv->channel >= 4)
                return dv->comps >= 3 ? luma(q) : q[0];
            return q[std::min(dv->channel, dv->comps - 1)];
        });
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                dof_model(g, L, L1, L2, cc, x, y, lens.at(x, y));
    } else {
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                lens_model(g, L, L1, L2, x, y, lens.at(x, y));
    }
    const int ds = g.dsF;
    // Averaged with the highlights back at real brightness, for mist, glow and veil. The ghost and
    // spike sources use raw0 below, which keeps the expanded values.
    const Img lo = down(L, ds, ds, g.thrLin, g.expK);
    const float Hl = (float)lo.h;
    Layers ly;
    ly.lens = lens;
    ly.mist = blur(lo, 0.035f * Hl);
    ly.hiD = lo;
    for (int y = 0; y < lo.h; y++)
        for (int x = 0; x < lo.w; x++)
            extract_model(ly.hiD.at(x, y), g.thrLin, 0, 0, 0);
    const Img g1 = blur(ly.hiD, 0.012f * Hl), g2 = blur(ly.hiD, 0.05f * Hl);
    ly.glow = Img(lo.w, lo.h);
    for (size_t i = 0; i < ly.glow.px.size(); i++)
        ly.glow.px[i] = 0.6f * g1.px[i] + 0.4f * g2.px[i];
    double vs[3] = {0, 0, 0};
    for (int y = 0; y < lo.h; y++)
        for (int x = 0; x < lo.w; x++)
            for (int k = 0; k < 3; k++)
                vs[k] += ly.hiD.at(x, y)[k];
    for (int k = 0; k < 3; k++)
        ly.vs[k] = (float)(vs[k] / ((double)lo.w * lo.h)) * g.veilK * 3 * g.ghostTint[k];
    ly.vs[3] = 1;
    Img cw(lo.w, lo.h);
    const Img raw0 = down(L, ds, ds);
    if (g.ghostK > 0 || g.streakK > 0 || g.spikeRays > 0 || g.view == 6) {
        // One compactness mask serves ghosts, spikes and streaks, so it starts at the lower of
        // their two thresholds.
        const float t = std::min(g.thrHot, g.thrStreak);
        for (int y = 0; y < lo.h; y++)
            for (int x = 0; x < lo.w; x++) {
                const float c = oqt::oqk_compact(raw0.data(), lo.w, lo.h, x, y, t, Hl, g.cmpK0,
                                                 g.cmpK1);  // pinned above
                cw.at(x, y)[0] = cw.at(x, y)[1] = cw.at(x, y)[2] = c;
            }
    }
    ly.ghost = Img(lo.w, lo.h);
    if (g.ghostK > 0) {
        Img S = raw0;
        for (int y = 0; y < lo.h; y++)
            for (int x = 0; x < lo.w; x++)
                extract_model(S.at(x, y), g.thrHot, g.ghostSrcGain, g.ghostSrcCap, g.thrHot40);
        const Img wide = blur(S, 0.03f * Hl);
        // Subtracting 1.5 times the wide blur removes broad bright areas and leaves small lamps,
        // and the compactness mask then drops lines and edges.
        for (size_t i = 0; i < S.px.size(); i++)
            S.px[i] = std::max(S.px[i] - 1.5f * wide.px[i], 0.0f) * cw.px[i];
        Img P(lo.w, lo.h);
        const float rad = Hl * 0.028f * g.polyRadK;
        for (int y = 0; y < lo.h; y++)
            for (int x = 0; x < lo.w; x++) {
                float ws = 0, *o = P.at(x, y);
                for (int i = 0; i < g.ntaps; i++) {
                    float t[3];
                    bilin0(S, x + g.tapX[i] * rad, y + g.tapY[i] * rad, t);
                    const float rw = 1 + g.ghostRim * g.tapRim[i];
                    for (int k = 0; k < 3; k++)
                        o[k] += t[k] * rw;
                    ws += rw;
                }
                for (int k = 0; k < 3; k++)
                    o[k] /= ws;
            }
        for (int y = 0; y < lo.h; y++)
            for (int x = 0; x < lo.w; x++)
                ghost_model(g, P, S, x, y, ly.ghost.at(x, y));
    }
    if (g.spikeRays > 0) {
        Img sp = raw0;
        for (int y = 0; y < lo.h; y++)
            for (int x = 0; x < lo.w; x++)
                extract_model(sp.at(x, y), g.thrHot, 0, 0, 0);
        for (size_t i = 0; i < sp.px.size(); i++)
            sp.px[i] *= cw.px[i];
        int steps = (int)std::min(3 * g.spikeLen, 0.6f * Hl);
        if (steps < 2)
            steps = 1;
        for (int y = 0; y < lo.h; y++)
            for (int x = 0; x < lo.w; x++) {
                float o[3];
                oqt::oqk_spike(&g, sp.data(), lo.w, lo.h, x, y, steps, o);  // pinned above
                // The spikes are added to the ghost layer before its light blur, so the two are
                // smoothed together.
                for (int k = 0; k < 3; k++)
                    ly.ghost.at(x, y)[k] += o[k];
            }
    }
    if (g.ghostK > 0 || g.spikeRays > 0)
        ly.ghost = blur(ly.ghost, 0.8f);
    if (g.streakK > 0) {
        const int sfx = g.sfx, sfy = g.sfy;
        Img hiS = down(L, sfx, sfy);
        const int Sw = hiS.w, Sh = hiS.h;
        Img det;
        // The maximum over the neighbourhood is taken before shrinking, so a small lamp keeps a
        // similar detection value when it moves across the border of a block.
        if (g.stab > 0)
            det = down(dilate(dilate(L, sfx < 3 ? 1 : sfx - 1, 0), sfy < 2 ? 1 : sfy, 1), sfx, sfy);
        const Img wide = blur(down(L, sfx, sfy, g.thrLin, g.expK), Sw * g.streakWide);
        // A copy, because the loop below overwrites hiS pixel by pixel while the gates still read
        // neighbours from the unfiltered picture.
        const Img raw = hiS;
        StreakCase a = {"frame", g.thrStreak, g.streakIso, g.thrLin, g.expK, 0, g.peakMixV, g.stab,
                        Sh < 480 ? 2 : Sh / 160, 2, 0};
        // The vertical distance is saved before the peak gate replaces r with its wider one; the
        // blended gate needs both. With 560 rows they are 3 and 10.
        a.flag = a.r;
        if (g.streakPeak > 0) {
            a.f2 = g.streakPeak;
            a.r = Sh < 162 ? 2 : Sh / 54;
            a.fx = Sw < 288 ? 2 : Sw / 96;
        }
        const int mode = (g.peakMixV > 0 || g.stab > 0) ? 4 : 3;
        for (int y = 0; y < Sh; y++)
            for (int x = 0; x < Sw; x++) {
                streaksrc_model(raw, g.stab > 0 ? &det : &raw, wide, a, mode, x, y, hiS.at(x, y));
                // The mask has the ghost layer's size, so the streak pixel's centre goes to
                // full-size coordinates and from there to that layer.
                float u = (x + 0.5f) * sfx / ds - 0.5f, v = (y + 0.5f) * sfy / ds - 0.5f, m[3];
                bilin(cw, u, v, m);
                for (int k = 0; k < 3; k++)
                    hiS.at(x, y)[k] *= m[0];
            }
        double sum = 0;
        for (int y = 0; y < Sh; y++) {
            float rs[3] = {0, 0, 0};
            for (int x = 0; x < Sw; x++)
                for (int k = 0; k < 3; k++)
                    rs[k] += hiS.at(x, y)[k];
            sum += luma(rs);
        }
        const float mean = (float)(sum / ((double)Sw * Sh));
        // Many sources would add up to a bright haze, so the gain falls with the mean light: a
        // mean equal to streakDens halves the streaks. A budget of 0 turns this off.
        ly.vs[3] = g.streakDens > 0 ? 1 / (1 + mean / g.streakDens) : 1;
        const float Lp = g.streakLen * Sw, at = expf(-1 / std::max(Lp, 1.0f));
        const float mix = g.streakMix;
        const float ac = mix < 1 ? expf(-1 / std::max(g.streakCoreLen * Sw, 1.0f)) : at;
        profile(hiS, ac, at, mix);
        // Longer streaks are spread thinner, and this gain makes up for part of that. It grows
        // with the length in pixels and stops at 6, reached at 150 pixels.
        const float gain = (g.streakBoostX > 0 ? g.streakBoostX : 1) * std::min(0.04f * Lp, 6.0f);
        for (float &v : hiS.px)
            v *= gain;
        // Thickness comes from three vertical passes. Without a radius one pass over three rows
        // remains, so a streak is never a single hard row.
        if (g.streakThickR > 0)
            hiS = box(box(box(hiS, g.streakThickR, 1), g.streakThickR, 1), g.streakThickR, 1);
        else
            hiS = box(hiS, 1, 1);
        ly.hiS = hiS;
    } else {
        // With a streakK of 0 comp_model() does not read this layer, so one black pixel will do.
        ly.hiS = Img(1, 1);
    }
    std::vector<float> out((size_t)W * H * 4);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            const float *sp = &src[((size_t)y * W + x) * 4];
            float *o = &out[((size_t)y * W + x) * 4];
            comp_model(g, sp, ly, x, y, o);
            // Alpha is carried over from the source untouched.
            o[3] = sp[3];
        }
    return out;
}

// The box radius of the blur: floor((sqrt(4 s^2 / 3 + 0.25) - 0.5) + 0.5), at
// least 1; nothing below sigma 0.5.  The table sits on both sides of the
// sigmas where the radius steps.
TEST(OqFormulas, BlurRadiusSteps)
{
    for (float sg : {0.4f, 0.5f, 1.0f, 2.5f, 2.56f, 2.565f, 2.575f, 2.6f, 4.0f, 4.315f, 4.33f,
                     6.05f, 6.07f, 9.8f, 14.0f, 30.0f}) {
        int r = (int)floorf((sqrtf(4 * sg * sg / 3 + 0.25f) - 0.5f) + 0.5f);
        if (r < 2)
            r = 1;
        if (sg < 0.5f)
            r = 0;
        EXPECT_EQ(blur3_radius(sg), r) << sg;
    }
    EXPECT_EQ(blur3_radius(2.565f), 3);  // sqrt(8.772 + 0.25) = 3.004
    EXPECT_EQ(blur3_radius(2.56f), 2);
}

// Row sums and the density gain: 1 / (1 + mean luminance / budget).
TEST(OqFormulas, StreakRowSumsAndDensityGain)
{
    const Img im = noise(7, 4, 40, 0.1f, 2.0f);
    std::vector<float> rows(4 * 3);
    double lsum = 0;
    for (int y = 0; y < 4; y++) {
        oqt::oqk_rowsum(im.data(), 7, y, &rows[y * 3]);
        float e[3] = {0, 0, 0};
        for (int x = 0; x < 7; x++)
            for (int k = 0; k < 3; k++)
                e[k] += im.at(x, y)[k];
        EXPECT_TRUE(near(&rows[y * 3], e, 3, 1e-6f, 1e-6f)) << "row " << y;
        lsum += luma(e);
    }
    // The mean is over the 7 x 4 = 28 pixels, taken from the model's own row sums and not from the
    // kernel's.
    const double mean = lsum / 28;
    EXPECT_NEAR(oqt::oqk_density(rows.data(), 7, 4, 0.002f), 1 / (1 + mean / 0.002), 1e-7);
    EXPECT_NEAR(oqt::oqk_density(rows.data(), 7, 4, 5.0f), 1 / (1 + mean / 5), 1e-6);
    EXPECT_EQ(oqt::oqk_density(rows.data(), 7, 4, 0.0f), 1.0f);
}

TEST(OqFormulas, CpuFrameIsTheCompositionOfItsStages)
{
    // 160 x 560: ghost layer by 2 (80 x 280), streak layer 2 x 1.
    const int W = 160, H = 560;
    std::vector<float> src((size_t)W * H * 4);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            float *q = &src[((size_t)y * W + x) * 4];
            q[0] = 0.12f + 0.5f * x / W;
            q[1] = 0.15f + 0.3f * y / H;
            q[2] = 0.3f - 0.2f * x / W;
            q[3] = 0.5f;
        }
    // Centre and half size of each lamp, so 5 x 5, 3 x 3 and single pixels. They lie far apart and
    // reach 4.0 over a dim gradient, which makes them sources for all the flare layers.
    const int lamps[][3] = {{40, 120, 2}, {110, 300, 1}, {80, 470, 1}, {20, 40, 0}};
    for (const auto &l : lamps)
        for (int y = l[1] - l[2]; y <= l[1] + l[2]; y++)
            for (int x = l[0] - l[2]; x <= l[0] + l[2]; x++)
                for (int k = 0; k < 3; k++)
                    src[((size_t)y * W + x) * 4 + k] = 4.0f;
    struct Case {
        const char *name;
        int character, view;
        double spikes, stability, streak, aperture;
    } cases[] = {
        {"helios", 0, 0, 0, 0, 1, 1.4},
        {"canon k35 ghosts and spikes", 6, 0, 1.5, 0, 1, 4},
        {"lomo streaks", 13, 0, 0, 0, 1, 1.4},
        {"hawk stable streaks", 14, 0, 0, 0.6, 1, 2},
        {"helios pushed streak", 0, 0, 0, 0, 2.5, 2.8},
        {"baltar flare only", 5, 3, 0, 0, 1, 2},
    };
    for (const Case &c : cases) {
        LensSettings s = defaults();
        s.character = c.character;
        s.view = c.view;
        s.spikes = c.spikes;
        s.stability = c.stability;
        s.streak = c.streak;
        s.aperture = c.aperture;
        s.threshold = 0.6;
        // Filled with -1 so that a pixel the engine did not write stands out from the model's
        // value.
        std::vector<float> out((size_t)W * H * 4, -1.0f);
        ASSERT_EQ(oq_process_ex(src.data(), W, H, W * 4, 4, out.data(), W * 4, 4, &s, 0, 3,
                                nullptr),
                  0);
        const std::vector<float> e = frame_of(s, src, W, H);
        float worst = 0;
        size_t at = 0;
        for (size_t i = 0; i < out.size(); i++) {
            // The error is absolute for values up to 1 and relative above that, since lamps and
            // flares can be far brighter than the rest.
            const float d = fabsf(out[i] - e[i]) / std::max(1.0f, fabsf(e[i]));
            if (!(d <= worst))
                worst = d, at = i;
        }
        // The flare layers took part: without them the frame differs.
        LensSettings bare = s;
        // The same frame with ghosts, streaks, spikes and mist at 0. The two must differ by more
        // than 0.02 somewhere, or the comparison with the model would say nothing about those
        // stages.
        bare.ghosts = bare.streak = bare.spikes = bare.mist = 0;
        std::vector<float> plain(out.size());
        ASSERT_EQ(oq_process_ex(src.data(), W, H, W * 4, 4, plain.data(), W * 4, 4, &bare, 0, 3,
                                nullptr),
                  0);
        float flare = 0;
        for (size_t i = 0; i < out.size(); i++)
            flare = std::max(flare, fabsf(out[i] - plain[i]));
        EXPECT_GT(flare, 0.02f) << c.name;
        EXPECT_LT(worst, 2e-3f) << c.name << ": pixel " << at / 4 % W << ", " << at / 4 / W
                                << " channel " << at % 4 << " is " << out[at] << ", the stages give "
                                << e[at];
    }
}

TEST(OqFormulas, CpuDepthFrameIsTheCompositionOfItsStages)
{
    const int W = 120, H = 90;
    std::vector<float> src((size_t)W * H * 4);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            float *q = &src[((size_t)y * W + x) * 4];
            q[0] = 0.2f + 0.6f * ((x / 6 + y / 6) & 1);
            q[1] = 0.3f + 0.4f * y / H;
            q[2] = 0.25f;
            // Alpha is a ramp here, so a wrong pixel or row in the copy of the fourth channel
            // shows up in the comparison.
            q[3] = (float)x / (W - 1);
            if ((x % 23 == 5) && (y % 17 == 8))
                q[0] = q[1] = q[2] = 6.0f;
        }
    // A depth image of another size: 40 x 30 RGB, near blocks over a ramp.
    const int DW = 40, DH = 30;
    std::vector<float> dimg((size_t)DW * DH * 3);
    for (int y = 0; y < DH; y++)
        for (int x = 0; x < DW; x++)
            for (int k = 0; k < 3; k++)
                dimg[((size_t)y * DW + x) * 3 + k] =
                    ((x / 5 + y / 4) % 3 == 0) ? 0.9f - 0.1f * k : (float)y / DH * (0.8f + 0.1f * k);
    struct Case {
        const char *name;
        int character, channel, invert;
        double frontBack, axial, fieldCurve, focus;
    } cases[] = {
        {"helios luminance", 0, 4, 0, 0, 0, 0, 0.5},
        {"trioplan green, inverted", 2, 1, 1, 0, 0, 0, 0.4},
        {"cooke s4 front/back", 7, 0, 0, 0.7, 0, 0.5, 0.5},
        {"lomo axial fringe", 13, 2, 0, 0, 2, 0, 0.6},
    };
    for (const Case &c : cases) {
        LensSettings s = defaults();
        s.character = c.character;
        s.depthBokeh = 1;
        s.depthInvert = c.invert;
        s.frontBack = c.frontBack;
        s.axialCA = c.axial;
        s.fieldCurve = c.fieldCurve;
        s.focus = c.focus;
        s.aperture = 1.4;
        s.depthBlur = 2;
        s.threshold = 0.6;
        // The stride is counted in floats, 40 x 3 = 120 per row, the way frame_of() steps through
        // the image.
        const LensDepthView dv = {dimg.data(), DW * 3, 3, c.channel, DW, DH};
        std::vector<float> out((size_t)W * H * 4, -1.0f);
        ASSERT_EQ(oq_process_ex(src.data(), W, H, W * 4, 4, out.data(), W * 4, 4, &s, 0, 2, &dv), 0);
        const std::vector<float> e = frame_of(s, src, W, H, &dv);
        float worst = 0;
        size_t at = 0;
        for (size_t i = 0; i < out.size(); i++) {
            const float d = fabsf(out[i] - e[i]) / std::max(1.0f, fabsf(e[i]));
            if (!(d <= worst))
                worst = d, at = i;
        }
        EXPECT_LT(worst, 2e-3f) << c.name << ": pixel " << at / 4 % W << ", " << at / 4 / W
                                << " channel " << at % 4 << " is " << out[at] << ", the stages give "
                                << e[at];
    }
}

}  // namespace
