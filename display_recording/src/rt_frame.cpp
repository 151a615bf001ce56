// Recording look: picture framing with gate weave, and the date stamp and
// on-screen display drawn with the stroke font (paint and collect modes).
#include "rt_frame.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "nr_prelude.h" // nr_hmix, the runtime's integer hash
#include "rt_hooks.h"   // rt_grid_malloc

// ---------------------------------------------------------------- framing

// {ratio, gate radius, softness, glow, overscan}, indexed by `aspect`.
const RTAspect kAsp[RT_NASPECT] = {
    {0, 0, 0, 0, 0}, // Native (full frame)
    {4.0 / 3.0, 0, 0, 0, 0}, // 4:3 Pillarbox (classic)
    {4.0 / 3.0, 0, 0, 0, 0}, // 4:3 Crop (fill)
    {1.25, 0, 0, 0, 0}, // 5:4
    {1.5, 0, 0, 0, 0}, // 3:2
    {16.0 / 9.0, 0, 0, 0, 0}, // 16:9 Letterbox
    {1.66, 0, 0, 0, 0}, // 1.66:1
    {1.85, 0, 0, 0, 0}, // 1.85:1
    {2, 0, 0, 0, 0}, // 2.00:1 Univisium
    {2.35, 0, 0, 0, 0}, // 2.35:1 Scope
    {2.39, 0, 0, 0, 0}, // 2.39:1 Scope
    {2.76, 0, 0, 0, 0}, // 2.76:1 Ultra Wide
    {1, 0, 0, 0, 0}, // 1:1 Square
    {0.8, 0, 0, 0, 0}, // 4:5 Portrait
    {0.5625, 0, 0, 0, 0}, // 9:16 Vertical
    {1.375, 0, 0, 0, 0}, // Academy 1.37:1
    {1.33, 0.09, 0.006, 0.035, 0}, // Regular 8mm Gate
    {1.36, 0.07, 0.005, 0.03, 0}, // Super 8 Gate
    {1.37, 0.035, 0.004, 0.02, 0}, // 16mm Gate
    {1.66, 0.03, 0.004, 0.02, 0}, // Super 16 Gate
    {0, 0, 0.01, 0, 1}, // VHS Overscan (TV edge)
    {14.0 / 9.0, 0, 0, 0, 0}, // 14:9 Broadcast Protect
};

// Indexed by the same `aspect` value as kAsp, so the two tables must keep the same order and
// length.
const char *const rt_aspect_names[RT_NASPECT] = {
    "Native (full frame)",
    "4:3 Pillarbox (classic)",
    "4:3 Crop (fill)",
    "5:4",
    "3:2",
    "16:9 Letterbox",
    "1.66:1",
    "1.85:1",
    "2.00:1 Univisium",
    "2.35:1 Scope",
    "2.39:1 Scope",
    "2.76:1 Ultra Wide",
    "1:1 Square",
    "4:5 Portrait",
    "9:16 Vertical",
    "Academy 1.37:1",
    "Regular 8mm Gate",
    "Super 8 Gate",
    "16mm Gate",
    "Super 16 Gate",
    "VHS Overscan (TV edge)",
    "14:9 Broadcast Protect",
};

// Choices 0 and 1 both count as inactive. The upper limit 21 is the last index of kAsp written as
// a literal, so it has to move when a row is added there.
int rt_frame_active(const RTParams *p)
{
    if (!p)
        return 0;
    int c = rt_choice_round(p->aspect, 0);
    return c >= 2 && c <= 21;
}

static double finite_or_zero(double v)
{
    // Infinity minus infinity is NaN, and NaN never compares equal, so the test passes finite
    // values alone. It relies on IEEE arithmetic; a build that assumes finite maths could fold it
    // to true.
    return (v - v == 0.0) ? v : 0.0; // NaN and infinities give 0
}

// Works in double and converts to float on storing. The order matters: window size first, then the
// gate shrink, then the centre with offset and weave, and last the values derived from them. With
// no params or an empty frame the block holds W and H and is zero elsewhere.
void rt_frame_setup(const RTParams *p, int W, int H, float block[RT_FRAME_BLOCK])
{
    memset(block, 0, sizeof(float) * RT_FRAME_BLOCK);
    block[RTF_W] = (float)W;
    block[RTF_H] = (float)H;
    if (!p || W < 1 || H < 1)
        return;

    int c = rt_choice_round(p->aspect, 0);
    if (c < 0 || c >= RT_NASPECT)
        c = 0;
    const RTAspect &R = kAsp[c];
    const double Wd = (double)W, Hd = (double)H;

    double a = Wd / Hd;
    double l = R.ratio > 0.0 ? R.ratio : a;
    double sw0, sh0;
    // Largest rectangle of ratio l that fits the frame. For 1920 x 1080 (a = 1.778), 4:3 is
    // narrower and gives 1440 x 1080, while 2.35 is wider and gives 1920 x 817.
    if (a > l) {
        sw0 = l * Hd;
        sh0 = Hd;
    } else {
        sw0 = Wd;
        sh0 = Wd / l;
    }
    const bool gate = R.radius > 0.0;
    // Film gates take 96.5 % of that rectangle, so an edge stays around the window even where it
    // would touch the frame. Regular 8mm at 1080 lines goes from 1436.4 to about 1386 pixels wide.
    if (gate) {
        sw0 *= 0.965;
        sh0 *= 0.965;
    }

    // Settings that are not finite numbers read as 0 (their defaults).
    double offY = finite_or_zero(p->aspOffY);
    double weave = finite_or_zero(p->aspWeave);
    double cx = Wd / 2.0;
    // The offset is scaled by the free height: 0 centres the window, 1 puts its lower edge on the
    // frame's, -1 its upper edge. A window as tall as the frame does not move.
    double cy = Hd / 2.0 + (Hd - sh0) * offY / 2.0;

    // Weave depends on nothing but the frame number and the settings, so rendering a frame again,
    // or out of order, gives the same position. Each axis adds a hashed jitter to a slow sine. At
    // weave 1 and 1080 lines the shift stays within about 2.6 pixels across and 5.7 down.
    if (gate && weave > 0.0) {
        // The frame number rounded to an integer; its low 32 bits feed the
        // hash (taken through fmod so that any finite frame stays defined).
        double n = floor(finite_or_zero(p->frame) + 0.5);
        double lo = fmod(n, 4294967296.0);
        // fmod keeps the sign of its first argument, and converting a negative double to an
        // unsigned integer is undefined. Frame -1 becomes 4294967295 here, the same low 32 bits as
        // in two's complement.
        if (lo < 0.0)
            lo += 4294967296.0;
        NR_U32 v = (NR_U32)lo * 0x8DA6B343u;
        // The low 24 bits divided by 2^24 give a value in [0, 1). A different XOR constant per
        // axis keeps the two draws apart.
        double ux = (double)(nr_hmix(v ^ 0xA72B90D1u) & 0xFFFFFFu) / 16777216.0;
        double uy = (double)(nr_hmix(v ^ 0xCF11D812u) & 0xFFFFFFu) / 16777216.0;
        double A = n;
        cx += weave * Hd * (2.0 * (ux - 0.5) * 0.0016 + 0.0008 * sin(0.23 * A + 1.0));
        cy += weave * Hd * (2.0 * (uy - 0.5) * 0.0035 + 0.0018 * sin(0.37 * A));
    }

    double fw = sw0 / Wd, fh = sh0 / Hd;
    double fit = finite_or_zero(p->aspFit);
    // C is the picture's scale relative to the frame. The larger fraction covers the window and
    // crops, the smaller one shows the whole picture inside it. For 4:3 in 16:9, fw = 0.75 and fh
    // = 1, so filling gives 1 and fitting 0.75. Choice 2 fills whatever aspFit says.
    double C = (c == 2 || fit < 0.5) ? (fw > fh ? fw : fh) : (fw < fh ? fw : fh);
    if (R.overscan)
        C *= 1.07;

    double soft = finite_or_zero(p->aspSoft);
    double bars = finite_or_zero(p->aspBars);
    // Height that goes with the fixed width of 48 at the frame's own ratio: 27 for 16:9. The clamp
    // keeps extreme frame shapes between 8 and 160 rows.
    double sh = round(48.0 / a);
    if (sh < 8.0)
        sh = 8.0;
    if (sh > 160.0)
        sh = 160.0;

    // Window edges and centre are in frame pixels and include offset and weave. SCX and SCY below
    // stay at the unmoved frame centre.
    block[RTF_LEFT] = rt_to_float(cx - sw0 / 2.0);
    block[RTF_TOP] = rt_to_float(cy - sh0 / 2.0);
    block[RTF_SW] = rt_to_float(sw0);
    block[RTF_SH] = rt_to_float(sh0);
    block[RTF_CX] = rt_to_float(cx);
    block[RTF_CY] = rt_to_float(cy);
    block[RTF_K] = rt_to_float(1.0 / C);
    block[RTF_SCX] = rt_to_float(Wd / 2.0);
    block[RTF_SCY] = rt_to_float(Hd / 2.0);
    // Both parts scale with the frame height, so the look holds across resolutions. At 1080 lines
    // aspSoft = 1 adds 21.6 pixels to the choice's own softness, which is 6.48 for Regular 8mm.
    block[RTF_SOFT] = rt_to_float(soft * 0.02 * Hd + R.soft * Hd);
    block[RTF_RAD] = rt_to_float(R.radius * sh0);
    block[RTF_BARS] = bars < 0.5 ? 0.0f : (bars < 1.5 ? 1.0f : 2.0f);
    block[RTF_GREY] = 0.016f;
    block[RTF_OVERSCAN] = R.overscan ? rt_to_float(0.035 * Hd) : 0.0f;
    block[RTF_SMALLW] = 48.0f;
    block[RTF_SMALLH] = (float)sh;
    block[RTF_GLOW] = (float)R.glow;
    block[RTF_SRCW] = (float)Wd;
    block[RTF_SRCH] = (float)Hd;
}

// ---------------------------------------------------------------- stamp tables

const float kStampCols[RT_NSTAMP_COLS][3] = {
    {1.0f, 0.55f, 0.12f}, // "Camcorder Orange"
    {1.0f, 0.86f, 0.18f}, // "Yellow"
    {1.0f, 1.0f, 1.0f}, // "White"
    {1.0f, 0.22f, 0.16f}, // "Red"
    {0.35f, 1.0f, 0.4f}, // "Green"
    {0.35f, 0.95f, 1.0f}, // "Cyan"
    {0.95f, 0.95f, 0.95f}, // display white (REC text, counter, battery)
    {1.0f, 0.12f, 0.1f}, // REC dot red
};

const float kShadowGrey[3] = {0.02f, 0.02f, 0.02f};

// Strokes "x0y0x1y1" on the grid x 0..4, y 0..6 (y down); '!' .. 'Z'.
const char *const kStrokeGlyphs[RT_NGLYPHS] = {
    "2024 2626", // !
    "", // "
    "1016 3036 0242 0444", // #
    "", // $
    "", // %
    "", // &
    "2021", // '
    "", // (
    "", // )
    "", // *
    "1333 2224", // +
    "1617", // ,
    "1333", // -
    "1616", // .
    "4006", // /
    "0040 4043 4346 0646 0306 0003", // 0
    "4043 4346 2140", // 1
    "0040 4043 0343 0306 0646", // 2
    "0040 4043 1343 4346 0646", // 3
    "0003 0343 4043 4346", // 4
    "0040 0003 0343 4346 0646", // 5
    "0040 0003 0306 0646 4346 0343", // 6
    "0040 4043 4346", // 7
    "0040 4043 4346 0646 0306 0003 0343", // 8
    "0040 4043 4346 0646 0003 0343", // 9
    "2222 2424", // :
    "", // ;
    "", // <
    "", // =
    "", // >
    "", // ?
    "", // @
    "0040 4043 4346 0306 0003 0343", // A
    "0040 4043 4346 0646 2023 2326 2343", // B
    "0040 0003 0306 0646", // C
    "0040 4043 4346 0646 2023 2326", // D
    "0040 0003 0306 0646 0323", // E
    "0040 0003 0306 0323", // F
    "0040 0003 0306 0646 4346 2343", // G
    "0003 0306 4043 4346 0343", // H
    "0040 0646 2023 2326", // I
    "4043 4346 0646 0406", // J
    "0003 0306 0323 4023 4623", // K
    "0003 0306 0646", // L
    "0003 0306 4043 4346 0023 4023", // M
    "0003 0306 4043 4346 0023 4623", // N
    "0040 4043 4346 0646 0306 0003", // O
    "0040 4043 0003 0306 0343", // P
    "0040 4043 4346 0646 0306 0003 4623", // Q
    "0040 4043 0003 0306 0343 4623", // R
    "0040 0003 0343 4346 0646", // S
    "0040 2023 2326", // T
    "0003 0306 0646 4346 4043", // U
    "0003 0326 4043 4326", // V
    "0003 0306 4043 4346 0623 4623", // W
    "0023 4023 0623 4623", // X
    "0023 4023 2326", // Y
    "0040 4006 0646", // Z
};

// The longest glyphs in the table have seven strokes, so kMaxStrokes leaves room; glyph_segs drops
// strokes past it. The other two are the first capacities that grow starts doubling from.
enum { kMaxStrokes = 16, kBatchCap0 = 64, kSegCap0 = 512 };

// ---------------------------------------------------------------- segments

// Coverage of one capsule at a pixel centre; the crisp overlay kernel uses the
// same expression, so painting and compositing agree.
static float capsule_cover(float px, float py, const RTSeg &s)
{
    float dx = s.x1 - s.x0, dy = s.y1 - s.y0;
    float l2 = dx * dx + dy * dy;
    float t = 0.0f;
    // A segment of no length keeps t = 0 and so becomes a disc around its first point, which is
    // how dots are drawn. The threshold also avoids dividing by zero.
    if (l2 > 1e-6f) {
        t = ((px - s.x0) * dx + (py - s.y0) * dy) / l2;
        t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
    }
    float qx = s.x0 + t * dx - px, qy = s.y0 + t * dy - py;
    // The edge is a ramp one pixel wide: coverage is 1 at distance r - 0.5 from the axis, 0.5 at r
    // and 0 at r + 0.5.
    float c = s.r - sqrtf(qx * qx + qy * qy) + 0.5f;
    return c < 0.0f ? 0.0f : (c > 1.0f ? 1.0f : c);
}

// Float coordinate to a box edge, saturated well inside int.
static int box_edge(float v)
{
    // Casting a float outside int's range is undefined, hence the limits at plus and minus 2^30.
    // NaN passes both comparisons, so it must be ruled out before the call, as draw_segs does.
    if (v < -1073741824.0f)
        return -1073741824;
    if (v > 1073741824.0f)
        return 1073741824;
    return (int)v;
}

// Makes room for `need` elements by doubling, e.g. 512 to 1024 for 600. On failure it returns -1
// and leaves the old array and capacity as they were, so the owner can still free them.
static int grow(void **arr, int *cap, int need, int cap0, size_t elem)
{
    if (need <= *cap)
        return 0;
    int c = *cap > 0 ? *cap : cap0;
    while (c < need) {
        // Stops the doubling before c could overflow int.
        if (c > (1 << 28))
            return -1;
        c *= 2;
    }
    void *n = realloc(*arr, (size_t)c * elem);
    if (!n)
        return -1;
    *arr = n;
    *cap = c;
    return 0;
}

static void collect(RTOverlay *ov, const RTSeg *segs, int count, const RTBatch &b)
{
    // The error is sticky: after one failed append the later ones are ignored, and
    // rt_overlay_clean checks the flag once at the end.
    if (ov->error)
        return;
    // The size limits come first so that the sums passed to grow cannot overflow. The counters
    // move after both arrays have room, so a failure in the second leaves no half-added batch.
    if (ov->nbatch >= (1 << 28) || ov->nseg > (1 << 28) - count ||
        grow((void **)&ov->batches, &ov->capbatch, ov->nbatch + 1, kBatchCap0, sizeof(RTBatch)) ||
        grow((void **)&ov->segs, &ov->capseg, ov->nseg + count, kSegCap0, sizeof(RTSeg))) {
        ov->error = 1;
        return;
    }
    RTBatch nb = b;
    // draw_segs passes first = 0 because it does not know the position in the shared segment
    // array; the real start is filled in here.
    nb.first = ov->nseg;
    nb.count = count;
    memcpy(ov->segs + ov->nseg, segs, sizeof(RTSeg) * (size_t)count);
    ov->nseg += count;
    // The first batch sets the overall box. Merging it into the zeroed box instead would stretch
    // the result to the corner (0, 0).
    if (ov->nbatch == 0) {
        ov->x0 = b.x0;
        ov->y0 = b.y0;
        ov->x1 = b.x1;
        ov->y1 = b.y1;
    } else {
        if (b.x0 < ov->x0) ov->x0 = b.x0;
        if (b.y0 < ov->y0) ov->y0 = b.y0;
        if (b.x1 > ov->x1) ov->x1 = b.x1;
        if (b.y1 > ov->y1) ov->y1 = b.y1;
    }
    ov->batches[ov->nbatch++] = nb;
}

static void paint(RTPicture *pic, const RTSeg *segs, int count, const RTBatch &b)
{
    if (!pic->buf || pic->comps < 3)
        return;
    // draw_segs clipped the box to the context's size; this clips it again to the picture that is
    // written. The right and lower edges are exclusive.
    int x0 = b.x0 > 0 ? b.x0 : 0, y0 = b.y0 > 0 ? b.y0 : 0;
    int x1 = b.x1 < pic->width ? b.x1 : pic->width;
    int y1 = b.y1 < pic->height ? b.y1 : pic->height;
    for (int y = y0; y < y1; y++) {
        int row = pic->bottom_up ? pic->height - 1 - y : y;
        float *line = pic->buf + (ptrdiff_t)row * pic->stride;
        for (int x = x0; x < x1; x++) {
            float px = (float)x + 0.5f, py = (float)y + 0.5f;
            // The strokes of a batch are joined by their highest coverage, not blended one after
            // another. Otherwise the joints of a glyph would come out denser whenever the opacity
            // is below 1.
            float c = 0.0f;
            for (int k = 0; k < count; k++) {
                float v = capsule_cover(px, py, segs[k]);
                if (v > c)
                    c = v;
            }
            if (c > 0.0f) {
                float a = c * b.opacity;
                float *q = line + (ptrdiff_t)x * pic->comps;
                q[0] = q[0] * (1.0f - a) + b.red * a;
                q[1] = q[1] * (1.0f - a) + b.green * a;
                q[2] = q[2] * (1.0f - a) + b.blue * a;
            }
        }
    }
}

// Common exit for text and shapes: works out the box of one batch, then records it, paints it, or
// does both, depending on which of ctx->ov and ctx->pic is set. The segments themselves are passed
// on unclipped.
void draw_segs(RTDrawCtx *ctx, const RTSeg *segs, int count, const float colour[3], float opacity)
{
    if (!ctx || !segs || count < 1 || !colour)
        return;
    float mnx = 0, mny = 0, mxx = 0, mxy = 0;
    for (int k = 0; k < count; k++) {
        const RTSeg &s = segs[k];
        // Coverage reaches half a pixel beyond the radius; the rest of the 1.5 is spare room, so
        // the box never cuts the soft edge.
        float e = s.r + 1.5f;
        float ax = (s.x0 < s.x1 ? s.x0 : s.x1) - e, bx = (s.x0 < s.x1 ? s.x1 : s.x0) + e;
        float ay = (s.y0 < s.y1 ? s.y0 : s.y1) - e, by = (s.y0 < s.y1 ? s.y1 : s.y0) + e;
        if (!(ax - ax == 0.0f && bx - bx == 0.0f && ay - ay == 0.0f && by - by == 0.0f))
            return; // a coordinate that is not a finite number draws nothing
        if (k == 0 || ax < mnx) mnx = ax;
        if (k == 0 || ay < mny) mny = ay;
        if (k == 0 || bx > mxx) mxx = bx;
        if (k == 0 || by > mxy) mxy = by;
    }
    RTBatch b;
    b.first = 0;
    b.count = count;
    b.x0 = box_edge(floorf(mnx));
    b.y0 = box_edge(floorf(mny));
    b.x1 = box_edge(ceilf(mxx));
    b.y1 = box_edge(ceilf(mxy));
    if (b.x0 < 0) b.x0 = 0;
    if (b.y0 < 0) b.y0 = 0;
    if (b.x1 > ctx->W) b.x1 = ctx->W;
    if (b.y1 > ctx->H) b.y1 = ctx->H;
    b.red = colour[0];
    b.green = colour[1];
    b.blue = colour[2];
    b.opacity = opacity;
    if (b.x1 <= b.x0 || b.y1 <= b.y0)
        return;
    if (ctx->ov)
        collect(ctx->ov, segs, count, b);
    if (ctx->pic)
        paint(ctx->pic, segs, count, b);
}

// ---------------------------------------------------------------- text

static unsigned char ascii_upper(unsigned char c)
{
    return (c >= 'a' && c <= 'z') ? (unsigned char)(c - 'a' + 'A') : c;
}

static int is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Strokes of one character as capsules; returns their number (0 = empty cell).
static int glyph_segs(unsigned char ch, float ox, float oy, float s, RTSeg out[kMaxStrokes])
{
    ch = ascii_upper(ch);
    // The glyph table spans codes 33 to 90. A space, a control character or a byte above 'Z' that
    // is no lower-case letter yields no strokes.
    if (ch < 33 || ch > 90)
        return 0;
    const char *g = kStrokeGlyphs[ch - 33];
    int n = 0;
    // The tests run left to right and stop at the first non-digit, so a short or empty string is
    // not read past its terminator.
    while (n < kMaxStrokes && is_digit(g[0]) && is_digit(g[1]) && is_digit(g[2]) && is_digit(g[3])) {
        float x0 = (float)(g[0] - '0'), y0 = (float)(g[1] - '0');
        float x1 = (float)(g[2] - '0'), y1 = (float)(g[3] - '0');
        // Slants the glyph to the right by 0.1 unit per row above the base line, 0.6 at the top.
        // With s = 10 and the origin at 0, "0003" runs from (6, 0) to (3, 30).
        out[n].x0 = ox + s * (x0 + 0.1f * (6.0f - y0));
        out[n].y0 = oy + s * y0;
        out[n].x1 = ox + s * (x1 + 0.1f * (6.0f - y1));
        out[n].y1 = oy + s * y1;
        out[n].r = 0.45f * s;
        n++;
        g += 4;
        if (*g != ' ')
            break;
        g++;
    }
    return n;
}

void draw_text(RTDrawCtx *ctx, const char *text, const float colour[3], float x, float y, float s,
               float opacity)
{
    if (!ctx || !text)
        return;
    RTSeg segs[kMaxStrokes];
    for (int i = 0; text[i]; i++) {
        // Cells are 6 units apart: 4 for the glyph grid and 2 for the gap. The index counts every
        // character, so one without strokes still takes its cell.
        int n = glyph_segs((unsigned char)text[i], x + 6.0f * (float)i * s, y, s, segs);
        if (n > 0)
            draw_segs(ctx, segs, n, colour, opacity);
    }
}

// ---------------------------------------------------------------- clock text

// Reads an integer the way "%d" does (leading white space, optional sign,
// at least one digit), but bounded: magnitudes saturate at 999999999.
// Returns the position after it, or -1 when no number is there.
static int read_int(const char *s, int pos, int len, long long *out)
{
    while (pos < len && (s[pos] == ' ' || (s[pos] >= '\t' && s[pos] <= '\r')))
        pos++;
    int neg = 0;
    if (pos < len && (s[pos] == '+' || s[pos] == '-')) {
        neg = s[pos] == '-';
        pos++;
    }
    if (pos >= len || !is_digit(s[pos]))
        return -1;
    long long v = 0;
    while (pos < len && is_digit(s[pos])) {
        // Digits past the limit are still consumed, so the returned position lies behind the whole
        // number. The limit also keeps the later conversion to seconds well inside long long.
        if (v < 999999999LL)
            v = v * 10 + (s[pos] - '0');
        if (v > 999999999LL)
            v = 999999999LL;
        pos++;
    }
    *out = neg ? -v : v;
    return pos;
}

// "h:m:s" (parts = 3) or else "h:m" (parts = 2) at pos; returns the end or -1.
static int read_clock(const char *s, int pos, int len, long long v[3], int *parts)
{
    int p = read_int(s, pos, len, &v[0]);
    if (p < 0 || p >= len || s[p] != ':')
        return -1;
    p = read_int(s, p + 1, len, &v[1]);
    if (p < 0)
        return -1;
    // When no number follows the second colon, the result falls back to "h:m" and ends before that
    // colon. "12:30:x" therefore yields two parts, and ":x" stays in the suffix.
    if (p < len && s[p] == ':') {
        int q = read_int(s, p + 1, len, &v[2]);
        if (q >= 0) {
            *parts = 3;
            return q;
        }
    }
    v[2] = 0;
    *parts = 2;
    return p;
}

// a and b must be given in upper case, since the text is folded to upper case before comparing.
// The pair counts anywhere, also inside a word.
static int has_pair(const char *s, int len, char a, char b)
{
    for (int i = 0; i + 1 < len; i++)
        if (ascii_upper((unsigned char)s[i]) == a && ascii_upper((unsigned char)s[i + 1]) == b)
            return 1;
    return 0;
}

// Rewrites every A/a/P/p followed by m/M into "AM" or "PM".
static void set_meridiem(char *s, int pm)
{
    // Swaps letters in place without changing the length, so the sizes the caller measured stay
    // valid.
    for (int i = 0; s[i] && s[i + 1]; i++) {
        char c = s[i], d = s[i + 1];
        if ((c == 'A' || c == 'a' || c == 'P' || c == 'p') && (d == 'm' || d == 'M')) {
            s[i] = pm ? 'P' : 'A';
            s[i + 1] = 'M';
            i++;
        }
    }
}

static int bounded_len(const char *s, int cap)
{
    int n = 0;
    while (n < cap && s[n])
        n++;
    return n;
}

// Copies the typed time first, so every later exit without a readable clock leaves that text
// standing. With the clock running, "PM 11:59:50" at 15 seconds is 86390 + 15 = 86405, wraps to 5
// and reads "AM 12:00:05".
void stamp_line2(const RTParams *p, char out[RT_TEXT])
{
    out[0] = '\0';
    if (!p)
        return;
    char tm[RT_TEXT];
    int len = bounded_len(p->time, RT_TEXT - 1);
    memcpy(tm, p->time, (size_t)len);
    tm[len] = '\0';
    memcpy(out, tm, (size_t)len + 1);
    // Written as a negated comparison so that NaN counts as off.
    if (!(p->clock > 0.5))
        return;

    int d = 0;
    while (d < len && !is_digit(tm[d]))
        d++;
    if (d >= len)
        return;
    long long v[3];
    int parts = 0;
    int end = read_clock(tm, d, len, v, &parts);
    if (end < 0)
        return;

    int pm = has_pair(tm, len, 'P', 'M');
    int am = !pm && has_pair(tm, len, 'A', 'M');
    long long h = v[0];
    // To 24 hours: 1 PM becomes 13, 12 AM becomes 0, and 12 PM stays 12. Hours already above 12
    // are left alone, and PM wins if the text holds both marks.
    long long base = (pm && h < 12) ? h + 12 : ((am && h == 12) ? 0 : h);
    // Only the time of day matters: reduce the running seconds first so that
    // any finite time stays in range; non-finite times add nothing.
    double ts = p->time_s;
    double run = (ts - ts == 0.0) ? fmod(floor(ts), 86400.0) : 0.0;
    long long t = base * 3600 + v[1] * 60 + v[2] + (long long)run;
    t %= 86400;
    // The remainder is negative for a negative sum; adding a day makes one second before 0:00 read
    // as 23:59:59.
    if (t < 0)
        t += 86400;
    long long hh = t / 3600, mm = (t / 60) % 60, ss = t % 60;
    long long shown = hh;
    // Without a mark in the typed text the clock stays in 24-hour form. With one, hours 0 and 12
    // both show as 12.
    if (am || pm) {
        shown = hh % 12;
        if (shown == 0)
            shown = 12;
    }
    char clk[32];
    // Follows the form that was typed: seconds appear if they were given, though running seconds
    // count either way. The hour loses a leading zero, so "09:05" starts as "9:05".
    if (parts == 3)
        snprintf(clk, sizeof clk, "%lld:%02lld:%02lld", shown, mm, ss);
    else
        snprintf(clk, sizeof clk, "%lld:%02lld", shown, mm);

    char pre[24], suf[24];
    int np = d < 23 ? d : 23;
    memcpy(pre, tm, (size_t)np);
    pre[np] = '\0';
    int ns = len - end < 23 ? len - end : 23;
    memcpy(suf, tm + end, (size_t)ns);
    suf[ns] = '\0';
    if (am || pm) {
        // The mark follows the computed hour, not the typed one, so it flips when the running
        // clock passes noon or midnight.
        set_meridiem(pre, hh >= 12);
        set_meridiem(suf, hh >= 12);
    }
    // prefix (<= 23) + clock (<= 8) + suffix (<= 23) always fits.
    size_t nc = strlen(clk);
    memcpy(out, pre, (size_t)np);
    memcpy(out + np, clk, nc);
    memcpy(out + np + nc, suf, (size_t)ns + 1);
}

// Whole seconds since the start, e.g. 3725.9 gives "SP 1:02:05". The cap of 3.6e15 keeps the cast
// defined and the text at 22 characters, within the 32 bytes.
void stamp_counter_text(double time_s, char out[32])
{
    double f = floor(time_s);
    long long t = 0;
    if (f > 0.0) // negative, NaN: 0
        t = f < 3.6e15 ? (long long)f : 3600000000000000LL;
    snprintf(out, 32, "SP %lld:%02lld:%02lld", t / 3600, (t / 60) % 60, t % 60);
}

// ---------------------------------------------------------------- layout

static float text_width(const char *s, float unit)
{
    int n = (int)strlen(s);
    // The last cell has no gap after it: "REC" is 3 * 6 - 2 = 16 units. The slant and the stroke
    // radius are not counted.
    return n > 0 ? (6.0f * (float)n - 2.0f) * unit : 0.0f;
}

static void shadowed_text(RTDrawCtx *ctx, int shadow, const char *text, const float colour[3], float x,
                          float y, float unit, float o, float shadow_opacity)
{
    // The shadow has to go first, because later batches are drawn over earlier ones.
    if (shadow)
        draw_text(ctx, text, kShadowGrey, x + o, y + o, unit, shadow_opacity);
    draw_text(ctx, text, colour, x, y, unit, 1.0f);
}

static void shadowed_segs(RTDrawCtx *ctx, int shadow, const RTSeg *segs, int n, const float colour[3],
                          float o)
{
    if (shadow) {
        // Room for eight strokes, which is what the battery needs. A longer list would get a
        // shadow for its first eight.
        RTSeg sh[8];
        for (int k = 0; k < n && k < 8; k++) {
            sh[k] = segs[k];
            sh[k].x0 += o;
            sh[k].y0 += o;
            sh[k].x1 += o;
            sh[k].y1 += o;
        }
        draw_segs(ctx, sh, n < 8 ? n : 8, kShadowGrey, 0.6f);
    }
    draw_segs(ctx, segs, n, colour, 1.0f);
}

// Lays out everything relative to H and the region [x0, x0 + rw), so the same code serves the
// full-size frame and the small raster of burn_overlays.
void draw_overlays(RTDrawCtx *ctx, const RTParams *p, int x0, int rw, int H)
{
    if (!ctx || !p)
        return;
    const float Hf = (float)H, rwf = (float)rw, x0f = (float)x0;
    // Glyphs are 6 units high, so stampSize is the text height as a share of H: 0.05 at 1080 lines
    // is 54 pixels, or 9 per unit. The floor of 0.6 keeps strokes from vanishing on a small
    // raster.
    const float s = fmaxf(rt_to_float(p->stampSize) * Hf / 6.0f, 0.6f);
    const float o = fmaxf(0.35f * s, 0.6f);
    const float m = 0.055f * Hf;
    const float u = 0.85f * s;
    const int shadow = p->shadow > 0.5;

    if (p->stampOn > 0.5) {
        char l1[RT_TEXT], l2[RT_TEXT];
        int n1 = bounded_len(p->date, RT_TEXT - 1);
        memcpy(l1, p->date, (size_t)n1);
        l1[n1] = '\0';
        stamp_line2(p, l2);
        float w1 = text_width(l1, s), w2 = text_width(l2, s);
        int k = (l1[0] != '\0') + (l2[0] != '\0');
        // Height of the block counting non-empty lines: 6 units for one, 15 for two at a pitch of
        // 9.
        float hb = k >= 1 ? (float)(k - 1) * 9.0f * s + 6.0f * s : 0.0f;

        // 0 is bottom right, 1 bottom left, 2 top right, 3 top left and 4 bottom centre; anything
        // else falls back to 0.
        int pos = rt_choice_trunc(p->stampPos, 0);
        if (pos < 0 || pos > 4)
            pos = 0;
        float y0 = (pos == 2 || pos == 3) ? m : Hf - m - hb;
        // y runs downwards, so a positive stampY moves the stamp up.
        y0 = y0 - rt_to_float(p->stampY) * Hf;
        const float offx = rt_to_float(p->stampX) * rwf + x0f;
        float xs[2];
        const float ws[2] = {w1, w2};
        for (int i = 0; i < 2; i++) {
            float x;
            if (pos == 1 || pos == 3)
                x = m;
            else if (pos == 4)
                x = (rwf - ws[i]) / 2.0f;
            else
                x = rwf - m - ws[i];
            xs[i] = x + offx;
        }
        // Entries 6 and 7 of kStampCols belong to the on-screen display and cannot be chosen here.
        int c = rt_choice_trunc(p->stampColour, 0);
        if (c < 0 || c > 5)
            c = 0;
        // With no date the time line moves up into the first line's place, matching the height in
        // hb.
        float y2 = y0;
        if (l1[0]) {
            shadowed_text(ctx, shadow, l1, kStampCols[c], xs[0], y0, s, o, 0.65f);
            y2 = y0 + 9.0f * s;
        }
        if (l2[0])
            shadowed_text(ctx, shadow, l2, kStampCols[c], xs[1], y2, s, o, 0.65f);
    }

    if (p->osdRec > 0.5) {
        float xl = m + x0f;
        // When blinking, the dot is lit for the first 0.62 of each second. A time that is not
        // finite makes the comparison false and leaves it lit.
        int dot = !(p->osdBlink > 0.5 && fmod(p->time_s, 1.0) >= 0.62);
        if (dot) {
            RTSeg d = {xl + 2.4f * u, m + 3.0f * u, xl + 2.4f * u, m + 3.0f * u, 2.3f * u};
            shadowed_segs(ctx, shadow, &d, 1, kStampCols[7], o);
        }
        shadowed_text(ctx, shadow, "REC", kStampCols[6], xl + 6.5f * u, m, u, o, 0.6f);
    }

    if (p->osdCounter > 0.5) {
        char txt[32];
        stamp_counter_text(p->time_s, txt);
        float y = p->osdRec > 0.5 ? m + 9.0f * u : m;
        shadowed_text(ctx, shadow, txt, kStampCols[6], m + x0f, y, u, o, 0.6f);
    }

    if (p->osdBattery > 0.5) {
        // X is the left edge of the battery. The 14.2 units reserve its width up to the right
        // margin: a 13-unit case of four strokes, then the contact at 14. The last three strokes
        // are the charge bars.
        float X = x0f + rwf - m - 14.2f * u;
        float r0 = 0.42f * u;
        RTSeg b[8] = {
            {X, m, X + 13.0f * u, m, r0},
            {X + 13.0f * u, m, X + 13.0f * u, m + 6.0f * u, r0},
            {X + 13.0f * u, m + 6.0f * u, X, m + 6.0f * u, r0},
            {X, m + 6.0f * u, X, m, r0},
            {X + 14.0f * u, m + 2.0f * u, X + 14.0f * u, m + 4.0f * u, 0.7f * u},
            {X + 3.0f * u, m + 1.6f * u, X + 3.0f * u, m + 4.4f * u, 1.12f * u},
            {X + 6.5f * u, m + 1.6f * u, X + 6.5f * u, m + 4.4f * u, 1.12f * u},
            {X + 10.0f * u, m + 1.6f * u, X + 10.0f * u, m + 4.4f * u, 1.12f * u},
        };
        shadowed_segs(ctx, shadow, b, 8, kStampCols[6], o);
    }
}

// ---------------------------------------------------------------- modes

void rt_overlay_free(RTOverlay *ov)
{
    if (!ov)
        return;
    free(ov->segs);
    free(ov->batches);
    // Clearing the pointers and counters makes a second call harmless and leaves the struct ready
    // for reuse. The struct itself stays with the caller.
    memset(ov, 0, sizeof *ov);
}

// Returns 1 when there is something to composite, 0 when there is not, and -1 on failure. After 1
// the caller owns the arrays and releases them with rt_overlay_free.
int rt_overlay_clean(const RTParams *p, const RTPlan *plan, RTOverlay *ov)
{
    if (!ov)
        return -1;
    // Overwrites the pointers without freeing them, so an overlay that still holds arrays must be
    // released before it is passed in again.
    memset(ov, 0, sizeof *ov);
    if (!p || !plan)
        return 0;
    if (p->burnIn > 0.5)
        return 0;
    if (!(p->stampOn > 0.5 || p->osdRec > 0.5 || p->osdBattery > 0.5 || p->osdCounter > 0.5))
        return 0;
    RTDrawCtx ctx = {NULL, ov, plan->W, plan->H};
    draw_overlays(&ctx, p, plan->x0, plan->rw, plan->H);
    if (ov->error) {
        rt_overlay_free(ov);
        return -1;
    }
    return ov->nbatch > 0 ? 1 : 0;
}

// Paints the overlays into the raster planes. The painter needs interleaved pixels, so the planes
// are copied into a temporary and back. Unusable arguments return 0 with nothing drawn; -1 means
// the temporary could not be allocated, and the planes are then unchanged.
int burn_overlays(const RTParams *p, float *R, float *G, float *B, int gw, int gh)
{
    if (!p || !R || !G || !B || gw < 1 || gh < 1)
        return 0;
    size_t n = (size_t)gw * (size_t)gh;
    float *rgb = (float *)rt_grid_malloc(sizeof(float) * 3 * n);
    if (!rgb)
        return -1;
    for (size_t i = 0; i < n; i++) {
        rgb[3 * i] = R[i];
        rgb[3 * i + 1] = G[i];
        rgb[3 * i + 2] = B[i];
    }
    RTPicture pic = {rgb, 3 * gw, 3, gw, gh, 0};
    RTDrawCtx ctx = {&pic, NULL, gw, gh};
    draw_overlays(&ctx, p, 0, gw, gh);
    for (size_t i = 0; i < n; i++) {
        R[i] = rgb[3 * i];
        G[i] = rgb[3 * i + 1];
        B[i] = rgb[3 * i + 2];
    }
    // rt_grid_malloc must therefore hand out memory that free accepts.
    free(rgb);
    return 0;
}
