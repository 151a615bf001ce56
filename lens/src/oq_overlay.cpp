// NARV Lens 5.1: the viewer panel.  Geometry in canonical coordinates, all in
// units of B (the panel's base size, from the frame height and Panel Size);
// text in a stroke font of polylines on a 4 x 6 grid.
#include "oq_overlay.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "oq_core.h"

namespace {

// Draws a control panel over the viewer and turns pen drags on its six dials into parameter
// writes. Host actions enter through oq_overlay_main, which hands them with the kActions table to
// the toolkit; draw and pen do the work. Both begin with ctx_get, which measures the panel afresh
// from the current frame and parameters, so painting and hit testing agree. A drag lives in the
// PanelDrag held as instance data: pen fills it on the press and draw reads it to highlight the
// active dial. The suites in gOv are shared by the whole panel, so oq_overlay_init has to run
// before an action can have an effect.
NfxOverlaySuites gOv = {};

const double kPi = 3.14159265358979323846;

// One dial's parameter and scale. The drag range is what the 270 degree ring spans; the clamp
// range is what a drag may write, and it can be wider. Intensity has a ring that ends at 2 but can
// be dragged on to 3, with the pointer resting at the end stop.
struct PanelDial {
    // The label goes through the stroke font, so only characters from + to Z (lower case is
    // raised) leave a mark.
    const char *param, *label;
    double dragMin, dragMax, clampMin, clampMax;
    // Non-zero makes equal travel multiply the value by an equal factor. It needs a dragMin above
    // zero, because the range is used as a ratio inside a logarithm.
    int32_t logScale;
};

// The row order is shared with kDialX and dialX, and PanelDrag stores it as index plus one. Rows 0
// and 1 are also special-cased by number, for the stepped Character values and the aperture's text
// format, so moving a row means changing those tests too.
const PanelDial kDial[6] = {
    {"character", "CHARACTER", 0, 14, 0, 14, 0}, {"aperture", "APERTURE", 0.95, 22, 0.95, 22, 1},
    {"intensity", "INTENSITY", 0, 2, 0, 3, 0},   {"swirl", "SWIRL", 0, 3, 0, 5, 0},
    {"softness", "SOFTNESS", 0, 3, 0, 5, 0},     {"mist", "MIST", 0, 3, 0, 5, 0},
};
// Dial centres in units of B from the panel's left edge, 9.75 apart. That exceeds twice the press
// radius of 1.4 * 3.2 = 4.48, so two dials can't both claim one press.
const double kDialX[6] = {22.5, 32.25, 42, 51.75, 61.5, 71.25};

// The panel's layout for a single action, rebuilt by ctx_get each time and not kept, so a changed
// frame, size or corner takes effect at the next action.
struct PanelGeometry {
    OfxImageEffectHandle instance;
    OfxParamSetHandle params;
    // The origin x, y is the lower left corner with y pointing up, and unit is B, by which the
    // other panel lengths scale.
    double time, unit, x, y, w, h;
    double dialX[6], dialY, dialR;
    double boxX, boxY, boxW, boxH;
};

// Glyphs "+" to "Z": polylines "x,y x,y ...|..." on a 4 x 6 grid, y up.
const char *const kGlyph[48] = {
    "2,1.5 2,4.5|0.5,3 3.5,3",                           // +
    "",                                                  // ,
    "1,3 3,3",                                           // -
    "1.6,0 2.4,0 2.4,0.8 1.6,0.8 1.6,0",                 // .
    "0,0 4,6",                                           // /
    "1,0 0,1 0,5 1,6 3,6 4,5 4,1 3,0 1,0|1,1 3,5",       // 0
    "1,5 2,6 2,0|1,0 3,0",                               // 1
    "0,5 1,6 3,6 4,5 4,4 0,0 4,0",                       // 2
    "0,5 1,6 3,6 4,5 4,4 3,3 1,3|3,3 4,2 4,1 3,0 1,0 0,1",  // 3
    "3,0 3,6 0,2 4,2",                                   // 4
    "4,6 0,6 0,3 3,3 4,2 4,1 3,0 0,0",                   // 5
    "4,5 3,6 1,6 0,5 0,1 1,0 3,0 4,1 4,2 3,3 0,3",       // 6
    "0,6 4,6 1,0",                                       // 7
    "1,3 0,4 0,5 1,6 3,6 4,5 4,4 3,3 1,3 0,2 0,1 1,0 3,0 4,1 4,2 3,3",  // 8
    "4,3 1,3 0,4 0,5 1,6 3,6 4,5 4,1 3,0 1,0",           // 9
    "", "", "", "", "", "", "",                          // : ; < = > ? @
    "0,0 0,4 2,6 4,4 4,0|0,3 4,3",                       // A
    "0,0 0,6 3,6 4,5 4,4 3,3 0,3|3,3 4,2 4,1 3,0 0,0",   // B
    "4,5 3,6 1,6 0,5 0,1 1,0 3,0 4,1",                   // C
    "0,0 0,6 3,6 4,5 4,1 3,0 0,0",                       // D
    "4,6 0,6 0,0 4,0|0,3 3,3",                           // E
    "4,6 0,6 0,0|0,3 3,3",                               // F
    "4,5 3,6 1,6 0,5 0,1 1,0 3,0 4,1 4,3 2,3",           // G
    "0,0 0,6|4,0 4,6|0,3 4,3",                           // H
    "1,6 3,6|2,6 2,0|1,0 3,0",                           // I
    "4,6 4,1 3,0 1,0 0,1",                               // J
    "0,0 0,6|4,6 0,2|1,3 4,0",                           // K
    "0,6 0,0 4,0",                                       // L
    "0,0 0,6 2,3 4,6 4,0",                               // M
    "0,0 0,6 4,0 4,6",                                   // N
    "1,0 0,1 0,5 1,6 3,6 4,5 4,1 3,0 1,0",               // O
    "0,0 0,6 3,6 4,5 4,4 3,3 0,3",                       // P
    "1,0 0,1 0,5 1,6 3,6 4,5 4,1 3,0 1,0|2,2 4,0",       // Q
    "0,0 0,6 3,6 4,5 4,4 3,3 0,3|2,3 4,0",               // R
    "4,5 3,6 1,6 0,5 0,4 1,3 3,3 4,2 4,1 3,0 1,0 0,1",   // S
    "0,6 4,6|2,6 2,0",                                   // T
    "0,6 0,1 1,0 3,0 4,1 4,6",                           // U
    "0,6 2,0 4,6",                                       // V
    "0,6 1,0 2,3 3,0 4,6",                               // W
    "0,0 4,6|0,6 4,0",                                   // X
    "0,6 2,3 4,6|2,3 2,0",                               // Y
    "0,6 4,6 0,0 4,0",                                   // Z
};

// Falls back to 0, which for the character parameter means the first character.
int pget_i(OfxParamSetHandle ps, const char *name, double t)
{
    return nfx_geti(ps, name, t, 0);
}

double pget_d(OfxParamSetHandle ps, const char *name, double t)
{
    return nfx_getd(ps, name, t, 0.0);
}

// ---- drawing ----

struct Pen {
    OfxDrawContextHandle dc;
    int light;  // 0 the shadow pass (black, wider), 1 the light pass (white)
};

void colour(const Pen &p, float r, float g, float b, float a)
{
    OfxRGBAColourF c = {r, g, b, a};
    gOv.draw->setColour(p.dc, &c);
}

// Black or white at the pass's alpha (shadow / light) and line width.
void style(const Pen &p, float shadowA, float lightA, float shadowW, float lightW)
{
    const float v = p.light ? 1.0f : 0.0f;
    colour(p, v, v, v, p.light ? lightA : shadowA);
    gOv.draw->setLineWidth(p.dc, p.light ? lightW : shadowW);
}

// Colour, width and stipple are state of the draw context, so they must be set before this call
// and stay in force for the calls after it.
void prim(const Pen &p, OfxDrawPrimitive kind, const OfxPointD *pts, int n)
{
    gOv.draw->draw(p.dc, kind, pts, n);
}

void line(const Pen &p, double x0, double y0, double x1, double y1)
{
    const OfxPointD pts[2] = {{x0, y0}, {x1, y1}};
    prim(p, kOfxDrawPrimitiveLines, pts, 2);
}

void rect(const Pen &p, double x, double y, double w, double h)
{
    const OfxPointD pts[4] = {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
    prim(p, kOfxDrawPrimitiveLineLoop, pts, 4);
}

// An arc from angle a0 to a1 (degrees, counter-clockwise positive) as a line
// strip of n points.
void arc(const Pen &p, double cx, double cy, double r, double a0, double a1, int n)
{
    OfxPointD pts[128];
    if (n > 128)
        n = 128;
    for (int i = 0; i < n; i++) {
        // Both end angles are hit exactly because n points make n - 1 segments, so n must be at
        // least 2. With a1 below a0 the arc runs clockwise.
        const double a = (a0 + (a1 - a0) * i / (n - 1)) * kPi / 180.0;
        pts[i] = {cx + r * cos(a), cy + r * sin(a)};
    }
    prim(p, kOfxDrawPrimitiveLineStrip, pts, n);
}

// The stroke font: alignment 0 left, 1 centred, 2 right; size is the glyph
// height.
void text(const Pen &p, const char *s, int align, double x, double y, double size)
{
    const double k = size / 6.0;
    const size_t len = strlen(s);
    // Each character advances 5.4 grid units, 4 for the glyph and 1.4 for the gap, and the last
    // gap is taken off so that centring is true. Two characters at size 6 (k = 1) are 2 * 5.4 -
    // 1.4 = 9.4 wide.
    const double width = len ? ((double)len * 5.4 - 1.4) * k : 0.0;
    if (align == 2)
        x -= width;
    else if (align == 1)
        x -= width / 2;
    for (size_t i = 0; i < len; i++, x += 5.4 * k) {
        int c = (unsigned char)s[i];
        if (c >= 'a' && c <= 'z')
            c -= 'a' - 'A';
        // Characters without a glyph, the space among them, draw nothing, but the loop still
        // advances x, so they leave a blank cell.
        if (c < '+' || c > 'Z')
            continue;
        const char *g = kGlyph[c - '+'];
        // Each turn of this loop draws one polyline, up to the next bar or the end of the string.
        while (*g) {
            OfxPointD pts[24];
            int n = 0;
            while (*g && *g != '|') {
                char *end = nullptr;
                const double gx = strtod(g, &end);
                // A pair that doesn't parse ends the polyline: the points read so far are drawn
                // and the rest is skipped up to the next bar, so the outer loop still moves
                // forward.
                if (end == g || *end != ',')
                    break;
                const double gy = strtod(end + 1, &end);
                // Points beyond 24 are parsed but dropped. The longest polyline in the table, in
                // the 8, has 16.
                if (n < 24)
                    pts[n++] = {x + gx * k, y + gy * k};
                g = end;
                while (*g == ' ')
                    g++;
            }
            if (n >= 2)
                prim(p, kOfxDrawPrimitiveLineStrip, pts, n);
            while (*g && *g != '|')
                g++;
            if (*g == '|')
                g++;
        }
    }
}

bool in_box(const PanelGeometry &G, double x, double y)
{
    return x >= G.boxX && x <= G.boxX + G.boxW && y >= G.boxY && y <= G.boxY + G.boxH;
}

// A circle of 96 segments, only the segments that lie inside the zone box.
void clipped_circle(const Pen &p, const PanelGeometry &G, double cx, double cy, double r)
{
    for (int i = 0; i < 96; i++) {
        const double a0 = 2 * kPi * i / 96, a1 = 2 * kPi * (i + 1) / 96;
        const double x0 = cx + r * cos(a0), y0 = cy + r * sin(a0);
        const double x1 = cx + r * cos(a1), y1 = cy + r * sin(a1);
        // A segment with one end outside is dropped whole instead of being cut at the edge, so the
        // circle can stop up to one segment, 3.75 degrees, short of the box.
        if (in_box(G, x0, y0) && in_box(G, x1, y1))
            line(p, x0, y0, x1, y1);
    }
}

// ---- geometry ----

int ctx_get(OfxPropertySetHandle inArgs, PanelGeometry *G)
{
    // Clearing first lets pen tell how far a failed call got: instance and params are filled in
    // before the panel switch is tested, so a drag can still be closed when the panel has been
    // turned off.
    memset(G, 0, sizeof *G);
    void *e = nullptr;
    if (!inArgs || gOv.prop->propGetPointer(inArgs, kOfxPropEffectInstance, 0, &e) != kOfxStatOK ||
        !e)
        return -1;
    G->instance = static_cast<OfxImageEffectHandle>(e);
    gOv.prop->propGetDouble(inArgs, kOfxPropTime, 0, &G->time);
    if (gOv.eff->getParamSet(G->instance, &G->params) != kOfxStatOK || !G->params)
        return -1;
    int on = 0;
    if (!nfx_read_i(G->params, "overlayPanel", G->time, &on) || !on)
        return -1;
    double fx = 0, fy = 0, fw = 0, fh = 0;
    if (!nfx_overlay_frame(G->instance, kOfxImageEffectOutputClipName, G->time, &fx, &fy, &fw, &fh))
        return -1;
    if (!isfinite(fx) || !isfinite(fy) || !isfinite(fw) || !isfinite(fh))
        return -1;
    double size = nfx_getd(G->params, "panelSize", G->time, 1.0);
    size = size < 0.5 ? 0.5 : (size > 2 ? 2 : size);
    // At a frame height of 1080 and size 1, B is 9.936 and the panel about 795 by 179. On a frame
    // 1080 wide at size 2, 80 * B would be 1590, above the limit of 1036.8, so B drops to 12.96.
    // The 2.2 * B margin then still fits within the remaining 4 percent.
    double B = fh * 0.0092 * size;
    if (80 * B > 0.96 * fw)
        B = 0.96 * fw / 80;
    G->unit = B;
    G->w = 80 * B;
    G->h = 18 * B;
    const double m = 2.2 * B;
    // Only option 1 puts the panel at the right; any other value means left. It sits at the bottom
    // of the frame in both cases.
    G->x = pget_i(G->params, "panelCorner", G->time) == 1 ? fx + fw - m - 80 * B : fx + m;
    G->y = fy + m;
    for (int i = 0; i < 6; i++)
        G->dialX[i] = G->x + B * kDialX[i];
    G->dialY = G->y + 7.4 * B;
    G->dialR = 3.2 * B;
    G->boxX = G->x + 1.6 * B;
    G->boxY = G->y + 3.3 * B;
    G->boxW = 14 * B;
    // The zone box keeps a 16:9 shape whatever the frame's own proportions are.
    G->boxH = 14 * B * 9 / 16;
    return 0;
}

// The cast is unchecked, so the instance data must be a PanelDrag. The result can be null, and
// both callers test it before use.
PanelDrag *drag_of(OfxImageEffectHandle e)
{
    return static_cast<PanelDrag *>(nfx_instance_data(e));
}

// Position 0..1 of dial i's value, or -1 for a look slot on the Character dial.
double dial_t(const PanelGeometry &G, int i)
{
    const PanelDial &d = kDial[i];
    if (i == 0) {
        const int c = pget_i(G.params, "character", G.time);
        return c >= 0 && c <= 14 ? c / 14.0 : -1;
    }
    const double v = pget_d(G.params, d.param, G.time);
    // On the log scale an aperture of 4.57, the geometric mean of 0.95 and 22, lands at 0.5. A
    // value of zero or less has no logarithm and goes to the bottom.
    double t = d.logScale ? (v > 0 ? log(v / d.dragMin) / log(d.dragMax / d.dragMin) : 0)
                          : (v - d.dragMin) / (d.dragMax - d.dragMin);
    // Written so that a NaN fails the first test and becomes 0, while values beyond the ring's
    // range stop at its ends.
    return t > 0 ? (t < 1 ? t : 1) : 0;
}

void dial_value_text(const PanelGeometry &G, int i, char *buf, size_t n)
{
    if (i == 0) {
        // Characters are stored from 0 and shown from 1, so 0 reads 01 and 14 reads 15. Value 15
        // reads ML, and 16 to 19 read L1 to L4; anything below 0 shows L1 and anything above 19
        // shows L4.
        const int c = pget_i(G.params, "character", G.time);
        if (c >= 0 && c <= 14)
            snprintf(buf, n, "%02d", c + 1);
        else if (c == 15)
            snprintf(buf, n, "ML");
        else
            snprintf(buf, n, "L%d", c < 16 ? 1 : (c > 19 ? 4 : c - 15));
        return;
    }
    const double v = pget_d(G.params, kDial[i].param, G.time);
    // The switch is at 9.95 because that is where one decimal would start to round up to 10.0; 9.9
    // keeps its decimal and 10 shows none.
    if (i == 1)
        snprintf(buf, n, v >= 9.95 ? "%.0f" : "%.1f", v);
    else
        snprintf(buf, n, "%.2f", v);
}

void draw_dial(const Pen &p, const PanelGeometry &G, int i, bool active)
{
    const double cx = G.dialX[i], cy = G.dialY, R = G.dialR, B = G.unit;
    const float sh = 0.55f;
    // Ring over 270 degrees, 225 (t = 0) clockwise to -45 (t = 1).
    const float ringA = active ? 0.85f : 0.42f;
    style(p, ringA * sh, ringA, 3, 1);
    arc(p, cx, cy, R, 225, -45, 74);
    // Ticks.
    style(p, 0.33f, 0.6f, 3, 1);
    // The Character dial has one tick for each of its 15 steps; the others have five, at each
    // quarter of the range, with longer ones at the two ends.
    const int nt = i == 0 ? 15 : 5;
    for (int k = 0; k < nt; k++) {
        const double a = (225 - 270.0 * k / (nt - 1)) * kPi / 180;
        const double r1 = i == 0 ? 1.24 : (k == 0 || k == 4 ? 1.32 : 1.2);
        line(p, cx + 1.08 * R * cos(a), cy + 1.08 * R * sin(a), cx + r1 * R * cos(a),
             cy + r1 * R * sin(a));
    }
    // Value arc and pointer.
    const double t = dial_t(G, i);
    // A look slot gives -1 and so gets neither arc nor pointer, only its text.
    if (t >= 0) {
        const float w = active ? 2.6f : 2.0f;
        style(p, 0.55f, 1.0f, w + 2, w);
        const double end = 225 - 270 * t;
        // Segments of about 3.75 degrees keep the arc equally smooth at any length: t = 0.5 ends
        // at 90 degrees, and 135 / 3.75 gives 36 segments from 37 points. The minimum of 1 keeps
        // arc from dividing by zero at t = 0, and the maximum keeps the count within its 128
        // points.
        int seg = (int)ceil((225 - end) / 3.75);
        seg = seg < 1 ? 1 : (seg > 95 ? 95 : seg);
        arc(p, cx, cy, R, 225, end, seg + 1);
        const double a = end * kPi / 180;
        line(p, cx + 0.62 * R * cos(a), cy + 0.62 * R * sin(a), cx + R * cos(a), cy + R * sin(a));
    }
    char buf[16];
    dial_value_text(G, i, buf, sizeof buf);
    style(p, 0.5225f, 0.95f, 3.2f, 1.2f);
    text(p, buf, 1, cx, cy - 0.55 * B, 1.1 * B);
    const float la = active ? 1.0f : 0.72f;
    style(p, la * sh, la, 3, 1);
    text(p, kDial[i].label, 1, cx, G.y + 1.4 * B, 0.95 * B);
}

void draw_emblem(const Pen &p, double cx, double cy, double B)
{
    style(p, 0.506f, 0.92f, 3.4f, 1.4f);
    // Covers 330 degrees, which leaves the gap between 30 and 60 degrees at the upper right.
    arc(p, cx, cy, 1.25 * B, 60, 390, 40);   // open outer ring
    arc(p, cx, cy, 0.8 * B, 110, 250, 16);   // inner arc
    for (int k = 1; k <= 4; k++)
        arc(p, cx, cy, 0.0625 * k * B, 0, 360, 16);
    if (p.light)
        colour(p, 1.0f, 0.33f, 0.16f, 1.0f);
    else
        colour(p, 0, 0, 0, 0.44f);
    // The ellipse is given by opposite corners of its bounding box. Its radius of 0.25 * B equals
    // that of the largest of the four small circles above, so it takes over their edge in colour.
    const OfxPointD dot[2] = {{cx - 0.25 * B, cy - 0.25 * B}, {cx + 0.25 * B, cy + 0.25 * B}};
    prim(p, kOfxDrawPrimitiveEllipse, dot, 2);
}

OfxStatus draw(OfxPropertySetHandle inArgs)
{
    // The draw suite is looked up at the first draw that finds it absent and then kept. Without it
    // this action declines, while pen has no need of it.
    if (!gOv.draw)
        gOv.draw = nfx_draw_suite_of(gOv.host);
    if (!gOv.draw)
        return kOfxStatReplyDefault;
    PanelGeometry G;
    void *dcp = nullptr;
    if (ctx_get(inArgs, &G) != 0 ||
        gOv.prop->propGetPointer(inArgs, kOfxInteractPropDrawContext, 0, &dcp) != kOfxStatOK || !dcp)
        return kOfxStatReplyDefault;
    const PanelDrag *drag = drag_of(G.instance);
    const double B = G.unit, x = G.x, y = G.y;
    Pen bg = {static_cast<OfxDrawContextHandle>(dcp), 0};
    colour(bg, 0, 0, 0, 0.42f);
    const OfxPointD back[4] = {{x, y}, {x + G.w, y}, {x + G.w, y + G.h}, {x, y + G.h}};
    prim(bg, kOfxDrawPrimitivePolygon, back, 4);

    const int ch = nfx_geti(G.params, "character", G.time, 0);
    char name[32];
    // The same split as on the dial: 15 is the user's look and 16 to 19 are numbered slots. Any
    // other value outside 0 to 14 is replaced by 0 before the label lookup.
    if (ch == 15)
        snprintf(name, sizeof name, "MY LOOK");
    else if (ch >= 16 && ch <= 19)
        snprintf(name, sizeof name, "LOOK %d", ch - 15);
    else
        snprintf(name, sizeof name, "%s", oq_character_label(ch >= 0 && ch <= 14 ? ch : 0));
    // Starting values that stand if the reads below write nothing.
    double zs = 0.35, zf = 0.45;
    nfx_read_d(G.params, "zoneSize", G.time, &zs);
    nfx_read_d(G.params, "zoneFalloff", G.time, &zf);
    const double zx = pget_d(G.params, "zoneX", G.time), zy = pget_d(G.params, "zoneY", G.time);

    // The entire panel is drawn once in shadow and then once in light, so the shadow of one
    // element can't darken the light line of a neighbour. The translucent backing is drawn once,
    // before both passes; inside the loop it would double up.
    for (int pass = 0; pass < 2; pass++) {
        Pen p = {bg.dc, pass};
        style(p, 0.209f, 0.38f, 3, 1);
        rect(p, x, y, G.w, G.h);
        draw_emblem(p, x + 2.8 * B, y + 15.75 * B, B);
        style(p, 0.506f, 0.92f, 3.2f, 1.2f);
        text(p, "NARV LENS 5.1", 0, x + 5.6 * B, y + 15.05 * B, 1.4 * B);
        text(p, name, 2, x + G.w - 1.6 * B, y + 15.05 * B, 1.4 * B);
        style(p, 0.209f, 0.38f, 3, 1);
        line(p, x + 1.6 * B, y + 13.5 * B, x + G.w - 1.6 * B, y + 13.5 * B);
        style(p, 0.275f, 0.5f, 3, 1);
        rect(p, G.boxX, G.boxY, G.boxW, G.boxH);
        // Clean-zone preview: radial strokes through the falloff, the outer
        // circle dotted, the inner one solid, a cross at the centre.
        const double cx = G.boxX + G.boxW / 2 + zx * 0.5 * G.boxW;
        const double cy = G.boxY + G.boxH / 2 + zy * 0.5 * G.boxH;
        // Radii are fractions of the box's half diagonal, about 8.03 * B. Size 0.35 and falloff
        // 0.45 give an inner radius of 2.81 * B and an outer one of 6.43 * B, which is more than
        // half the box height, hence the clipping. The centre offsets run from -1 to 1 between
        // opposite edges.
        const double D = 0.5 * sqrt(G.boxW * G.boxW + G.boxH * G.boxH);
        const double ri = zs * D, ro = (zs + zf) * D, d = ro - ri;
        gOv.draw->setLineWidth(p.dc, pass ? 1.0f : 3.0f);
        // Three rings of strokes grow longer and stronger outwards. As fractions of the falloff
        // width they cover 0.15 to 0.23, 0.45 to 0.60 and 0.75 to 0.97, so they stay between the
        // two circles.
        for (int j = 0; j < 3; j++) {
            const float a = (0.25f + 0.2f * j) * (pass ? 1.0f : 0.55f);
            const float v = pass ? 1.0f : 0.0f;
            colour(p, v, v, v, a);
            for (int k = 0; k < 24; k++) {
                const double an = k * 2 * kPi / 24 + 0.13;
                const double r0 = ri + (0.15 + 0.3 * j) * d, r1 = r0 + (0.08 + 0.07 * j) * d;
                const double x0 = cx + r0 * cos(an), y0 = cy + r0 * sin(an);
                const double x1 = cx + r1 * cos(an), y1 = cy + r1 * sin(an);
                if (in_box(G, x0, y0) && in_box(G, x1, y1))
                    line(p, x0, y0, x1, y1);
            }
        }
        style(p, 0.2475f, 0.45f, 3, 1);
        gOv.draw->setLineStipple(p.dc, kOfxDrawLineStipplePatternDot);
        clipped_circle(p, G, cx, cy, ro);
        // The stipple would otherwise carry over to the inner circle, the cross and the dials.
        gOv.draw->setLineStipple(p.dc, kOfxDrawLineStipplePatternSolid);
        style(p, 0.506f, 0.92f, 3.4f, 1.4f);
        clipped_circle(p, G, cx, cy, ri);
        line(p, cx - 0.5 * B, cy, cx + 0.5 * B, cy);
        line(p, cx, cy - 0.5 * B, cx, cy + 0.5 * B);
        char zone[32];
        snprintf(zone, sizeof zone, "ZONE %.2f", zs);
        style(p, 0.4125f, 0.75f, 3, 1);
        text(p, zone, 0, G.boxX, y + 1.4 * B, B);
        for (int i = 0; i < 6; i++)
            draw_dial(p, G, i, drag && drag->dial == i + 1);
    }
    return kOfxStatOK;
}

// ---- pen ----

void redraw(const void *handle)
{
    nfx_overlay_redraw(gOv.interact, handle);
}

// Handles a press (0), a move (1) and a release (2) as one drag. Each press on a dial opens an
// edit block, and whichever path ends the drag must close it and reset dial to 0, the mark for no
// drag.
OfxStatus pen(int which, const void *handle, OfxPropertySetHandle inArgs)
{
    PanelGeometry G;
    double p[2] = {NAN, NAN};
    const bool panel = ctx_get(inArgs, &G) == 0;
    // Can be non-null even when ctx_get failed, which the closing branch below depends on.
    PanelDrag *d = G.instance ? drag_of(G.instance) : nullptr;
    if (!panel || !d ||
        gOv.prop->propGetDoubleN(inArgs, kOfxInteractPropPenPosition, 2, p) != kOfxStatOK ||
        !isfinite(p[0]) || !isfinite(p[1])) {
        // The drag ends here all the same (the panel switched off, a pen
        // position that is no point): its undo block is closed.
        if (d && which == 2 && d->dial) {
            nfx_pen_edit_end(&d->edit, gOv.par, G.params);
            d->dial = 0;
            d->moved = 0;
        }
        return kOfxStatReplyDefault;
    }
    const double B = G.unit;
    if (which == 0) {
        // A pen-down during a drag: the pen-up never came, that drag is over.
        if (d->dial) {
            nfx_pen_edit_end(&d->edit, gOv.par, G.params);
            d->dial = 0;
            d->moved = 0;
        }
        // The press area reaches 1.4 times the ring radius, so it takes in the ticks as well.
        const double R = 1.4 * G.dialR;
        for (int i = 0; i < 6; i++) {
            const double dx = p[0] - G.dialX[i], dy = p[1] - G.dialY;
            if (dx * dx + dy * dy > R * R)
                continue;
            d->dial = i + 1;
            d->moved = 0;
            d->startX = p[0];
            d->startY = p[1];
            d->startCharacter = pget_i(G.params, "character", G.time);
            // Moves are computed from this value and the press position, not from the last move,
            // so rounding and clamping don't build up and dragging back restores the start.
            d->startValue =
                i == 0 ? d->startCharacter : pget_d(G.params, kDial[i].param, G.time);
            nfx_pen_edit_begin(&d->edit, gOv.par, G.params, "NARV Lens panel");
            redraw(handle);
            return kOfxStatOK;
        }
        // A press on the panel between the dials is claimed without starting a drag, so it isn't
        // offered onward as a press on the picture.
        const bool inside =
            p[0] >= G.x && p[0] <= G.x + G.w && p[1] >= G.y && p[1] <= G.y + G.h;
        return inside ? kOfxStatOK : kOfxStatReplyDefault;
    }
    if (d->dial < 1 || d->dial > 6)
        return kOfxStatReplyDefault;
    const int i = d->dial - 1;
    const double dx = p[0] - d->startX, dy = p[1] - d->startY;
    // Once set, the flag stays set for the rest of the drag, so returning to the start point
    // doesn't turn it back into a click. The test also runs on release, before the click is
    // decided.
    if (fabs(dx) + fabs(dy) > 0.6 * B)
        d->moved = 1;
    if (which == 1) {
        if (!d->moved)
            return kOfxStatOK;
        // Up and right both increase the value, with sideways travel counting about a third as
        // much.
        const double a = 0.35 * dx + dy;
        const PanelDial &k = kDial[i];
        if (i == 0) {
            // The look slots lie outside the 15 characters, so a drag from one starts at the first
            // character.
            const int base = d->startCharacter >= 15 || d->startCharacter < 0 ? 0 : d->startCharacter;
            // One step per 2 * B of travel, rounded to the nearest. Moving straight up by 5 * B
            // gives floor(2.5 + 0.5) = 3, so character 4 becomes 7. The limit of 20 steps, more
            // than the whole range, is applied before the conversion to int, which can't hold very
            // large values.
            const double step = floor(a / (2 * B) + 0.5);
            int nc = (int)(step < -20 ? -20 : (step > 20 ? 20 : step)) + base;
            nc = nc < 0 ? 0 : (nc > 14 ? 14 : nc);
            // Many moves fall within one step, so the parameter is written only when the character
            // changes.
            if (nc != pget_i(G.params, "character", G.time))
                nfx_write_i(G.params, "character", nc);
        } else {
            // A travel of 22 * B covers the full drag range. Intensity starting at 1 and moved up
            // by 5.5 * B gives s = 0.25 and 1 + 0.25 * 2 = 1.5.
            const double s = a / (22 * B);
            double v;
            if (k.logScale) {
                // A start value that is not a positive number drags from the
                // bottom of the dial.
                const double v0 = d->startValue > 0 ? d->startValue : k.dragMin;
                v = exp(log(v0) + s * log(k.dragMax / k.dragMin));
            } else {
                v = d->startValue + s * (k.dragMax - k.dragMin);
            }
            // An overflow to plus infinity goes to the top; minus infinity and NaN both fail the
            // comparison and go to the bottom.
            if (!isfinite(v))
                v = v > 0 ? k.clampMax : k.clampMin;
            v = v < k.clampMin ? k.clampMin : (v > k.clampMax ? k.clampMax : v);
            nfx_write_d(G.params, k.param, v);
        }
        redraw(handle);
        return kOfxStatOK;
    }
    // Pen up: a click on the Character dial steps to the next character.
    if (i == 0 && !d->moved) {
        const int c = d->startCharacter;
        // Character 14 wraps round to 0, and a look slot also goes to 0. The write comes before
        // the edit block is closed, so the click belongs to the block opened by its press.
        nfx_write_i(G.params, "character", c >= 0 && c <= 14 ? (c + 1) % 15 : 0);
    }
    nfx_pen_edit_end(&d->edit, gOv.par, G.params);
    d->dial = 0;
    d->moved = 0;
    redraw(handle);
    return kOfxStatOK;
}

// These are all the parameters the panel reads, for its layout as well as its contents. The length
// is repeated by hand in kActions, so the two must change together.
const char *const kSlaves[13] = {"character", "aperture",     "intensity", "swirl",
                                 "softness",  "mist",         "zoneSize",  "zoneFalloff",
                                 "zoneX",     "zoneY",        "overlayPanel", "panelSize",
                                 "panelCorner"};
const NfxOverlayActions kActions = {kSlaves, 13, draw, pen};

}  // namespace

void oq_overlay_init(OfxHost *host, const OfxImageEffectSuiteV1 *eff,
                     const OfxPropertySuiteV1 *prop, const OfxParameterSuiteV1 *par)
{
    gOv = nfx_overlay_suites(host, eff, prop, par);
}

OfxStatus oq_overlay_main(const char *action, const void *handle, OfxPropertySetHandle inArgs,
                          OfxPropertySetHandle outArgs)
{
    (void)outArgs;
    // Before oq_overlay_init these pointers are null and each action is declined. The draw suite
    // isn't required here, since draw looks it up itself.
    if (!gOv.eff || !gOv.prop || !gOv.par)
        return kOfxStatReplyDefault;
    return nfx_overlay_main(kActions, gOv.interact, action, handle, inArgs);
}
