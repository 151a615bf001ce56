// NARV Flares viewer overlay: a crosshair at Light Position with the
// tracker's patch and search boxes, dragged with the pen, and markers on the
// automatic lights of the last render.  Draws through the host's draw suite,
// or through OpenGL resolved at run time when the host offers none.
#include <math.h>
#include <pthread.h>
#include <string.h>

#include "fq_ofx.h"
#include "narv_ofx_draw.h"

namespace {

// Draws the light crosshair and the automatic light markers, and turns pen events into edits of
// Light Position. fq_overlay_init has to fill gOv first; until then fq_overlay_main leaves every
// action to the host, afterwards it hands draw and pen_action to nfx_overlay_main. Both begin with
// ctx_get, which reads the parameters and maps the light from frame fractions to canonical
// coordinates. Drag state is kept in the FlareInstance between pen calls, while light positions
// pass from fq_overlay_publish to draw through the same instance under gDetMu.
NfxOverlaySuites gOv = {};

// Guards pubCount, pubX, pubY and pubI of all instances; it is held just for the copy in or out,
// not while drawing.
pthread_mutex_t gDetMu = PTHREAD_MUTEX_INITIALIZER;

struct OverlayContext {
    OfxImageEffectHandle effect;
    OfxParamSetHandle ps;
    double time;
    double ox, oy, w, h;
    // Canonical units per screen pixel; lengths multiplied by it keep their size on screen at any
    // zoom.
    double ps_;  // pixel scale
    double lx, ly;
    int mode, showLights, showOverlay;
};

// Drawing through the suite or OpenGL.
struct Pen {
    NfxPen p;
    void colour(float r, float g, float b, float a) const { nfx_pen_colour(p, r, g, b, a); }
    void width(float w) const { nfx_pen_width(p, w); }
    void prim(bool loop, const OfxPointD *pts, int n) const { nfx_pen_lines(p, loop, pts, n); }
};

// Parameter reads go through the front toolkit (values made safe by their rows).
int read_int(OfxParamSetHandle ps, const char *name, double t, int def)
{
    return nfx_geti(ps, name, t, def);
}

double read_double(OfxParamSetHandle ps, const char *name, double t, double def)
{
    return nfx_getd(ps, name, t, def);
}

// Returns 0 when the whole context is usable and -1 otherwise. A failure can come after effect and
// ps are already set, and pen_action relies on that to find an open drag.
int ctx_get(OfxPropertySetHandle inArgs, OverlayContext *c)
{
    // Zeroed first so that effect reads as null, not garbage, when the call fails early.
    memset(c, 0, sizeof *c);
    void *e = nullptr;
    if (gOv.prop->propGetPointer(inArgs, kOfxPropEffectInstance, 0, &e) != kOfxStatOK || !e)
        return -1;
    c->effect = static_cast<OfxImageEffectHandle>(e);
    gOv.prop->propGetDouble(inArgs, kOfxPropTime, 0, &c->time);
    if (gOv.eff->getParamSet(c->effect, &c->ps) != kOfxStatOK || !c->ps)
        return -1;
    c->showOverlay = read_int(c->ps, "showOverlay", c->time, 1);
    c->mode = read_int(c->ps, "mode", c->time, 0);
    c->showLights = read_int(c->ps, "showLights", c->time, 1);
    if (!nfx_overlay_frame(c->effect, kOfxImageEffectSimpleSourceClipName, c->time, &c->ox, &c->oy,
                           &c->w, &c->h))
        return -1;
    double s = 1;
    // The negated test also turns a NaN scale into 1.
    if (gOv.prop->propGetDouble(inArgs, kOfxInteractPropPixelScale, 0, &s) != kOfxStatOK || !(s > 0))
        s = 1;
    c->ps_ = s;
    double xy[2] = {0, 0};
    if (!nfx_read_2d(c->ps, "lightPos", c->time, xy))
        return -1;
    // Light Position is a fraction of the frame: 0.5 with w = 1920 and ox = 0 gives 960.
    // pen_action applies the inverse.
    c->lx = xy[0] * c->w + c->ox;
    c->ly = xy[1] * c->h + c->oy;
    return 0;
}

void set_pos(const OverlayContext *c, double x, double y)
{
    OfxParamHandle lp = nullptr;
    if (!gOv.par->paramGetHandle ||
        gOv.par->paramGetHandle(c->ps, "lightPos", &lp, nullptr) != kOfxStatOK || !lp)
        return;
    // A host without the setter the value needs keeps the light where it was.
    unsigned int keys = 0;
    // A keyed parameter is written at the context's time, an unkeyed one as a plain value. A host
    // that cannot count keys is treated as having none.
    if (gOv.par->paramGetNumKeys && gOv.par->paramGetNumKeys(lp, &keys) == kOfxStatOK && keys >= 1) {
        if (gOv.par->paramSetValueAtTime)
            gOv.par->paramSetValueAtTime(lp, c->time, x, y);
    } else if (gOv.par->paramSetValue) {
        gOv.par->paramSetValue(lp, x, y);
    }
}

void circle(const Pen &p, double cx, double cy, double r, int n)
{
    // Holds the largest n in use, so n must not exceed 28.
    OfxPointD pts[28];
    for (int k = 0; k < n; k++) {
        const double a = 2 * M_PI * k / n;
        pts[k].x = cx + r * cos(a);
        pts[k].y = cy + r * sin(a);
    }
    p.prim(true, pts, n);
}

// Four separate strokes, given as point pairs, that leave a gap of radius in around the centre.
void arms(const Pen &p, double cx, double cy, double in, double out)
{
    const OfxPointD pts[8] = {{cx - out, cy}, {cx - in, cy}, {cx + in, cy}, {cx + out, cy},
                              {cx, cy - out}, {cx, cy - in}, {cx, cy + in}, {cx, cy + out}};
    p.prim(false, pts, 8);
}

// q is half the side: 20 draws a square 40 units wide.
void box(const Pen &p, double cx, double cy, double q)
{
    const OfxPointD pts[4] = {{cx - q, cy - q}, {cx + q, cy - q}, {cx + q, cy + q}, {cx - q, cy + q}};
    p.prim(true, pts, 4);
}

// The result can be null even when both suite calls succeed, so callers test it.
FlareInstance *instance(OfxImageEffectHandle e)
{
    OfxPropertySetHandle p = nullptr;
    void *d = nullptr;
    if (gOv.eff->getPropertySet(e, &p) != kOfxStatOK || !p ||
        gOv.prop->propGetPointer(p, kOfxPropInstanceData, 0, &d) != kOfxStatOK)
        return nullptr;
    return static_cast<FlareInstance *>(d);
}

OfxStatus draw(OfxPropertySetHandle inArgs)
{
    OverlayContext c;
    if (ctx_get(inArgs, &c) != 0)
        return kOfxStatReplyDefault;
    // Looked up at draw time and tried again on each draw while the host has given none.
    if (!gOv.draw)
        gOv.draw = nfx_draw_suite_of(gOv.host);
    void *dc = nullptr;
    gOv.prop->propGetPointer(inArgs, kOfxInteractPropDrawContext, 0, &dc);
    Pen pen;
    if (!nfx_pen_begin(&pen.p, gOv.draw, dc))
        return kOfxStatReplyDefault;
    if (c.mode != 0 && c.showLights == 1) {
        FlareInstance *fi = instance(c.effect);
        float lx[32], ly[32], li[32];
        int n = 0;
        if (fi) {
            pthread_mutex_lock(&gDetMu);
            // The count is held to the size of the local arrays. Copying them lets the lock go
            // before any drawing starts.
            n = fi->pubCount < 1 ? 0 : (fi->pubCount > 32 ? 32 : fi->pubCount);
            memcpy(lx, fi->pubX, sizeof(float) * n);
            memcpy(ly, fi->pubY, sizeof(float) * n);
            memcpy(li, fi->pubI, sizeof(float) * n);
            pthread_mutex_unlock(&gDetMu);
        }
        // All dark, wider strokes are drawn before any coloured one, so the outline of one marker
        // can't cover the colour of its neighbour.
        for (int pass = 0; pass < 2; pass++)
            for (int i = 0; i < n; i++) {
                const double cx = lx[i] * c.w + c.ox, cy = ly[i] * c.h + c.oy;
                // Radius in screen pixels grows with intensity: 0 gives 10, 0.5 gives 14, 1 and
                // above 18. fmin turns a NaN intensity into 1.
                const double N = (fmin(li[i], 1.0) * 8 + 10) * c.ps_;
                if (pass == 0) {
                    pen.colour(0, 0, 0, 0.65f);
                    pen.width(3.2f);
                } else {
                    pen.colour(0.35f, 1, 0.25f, 1);
                    pen.width(1.5f);
                }
                arms(pen, cx, cy, 1.35 * N, 2.4 * N);
                circle(pen, cx, cy, N, 28);
            }
    }
    // Mode 1 shows no hand-placed light; pen_action refuses drags in the same mode.
    if (c.mode == 1)
        return kOfxStatOK;
    if (c.showOverlay) {
        const double patch = read_double(c.ps, "patchSize", c.time, 20);
        const double radius = read_double(c.ps, "searchRadius", c.time, 48);
        // Half side of the search box, 20 + 48 = 68 by default. The two boxes are not multiplied
        // by s because they mark distances in the picture, while the crosshair keeps its screen
        // size.
        const double Q = patch + radius, s = c.ps_;
        for (int pass = 0; pass < 2; pass++) {
            if (pass == 0) {
                pen.colour(0, 0, 0, 0.6f);
                pen.width(3);
            } else {
                pen.colour(1, 0.62f, 0.12f, 1);
                pen.width(1.4f);
            }
            arms(pen, c.lx, c.ly, 4 * s, 16 * s);
            circle(pen, c.lx, c.ly, 9 * s, 24);
            // Only the coloured pass changes to translucent white for the boxes; the dark pass
            // keeps one colour throughout.
            if (pass == 1)
                pen.colour(1, 1, 1, 0.55f);
            box(pen, c.lx, c.ly, patch);
            if (pass == 1)
                pen.colour(1, 1, 1, 0.25f);
            box(pen, c.lx, c.ly, Q);
        }
    }
    return kOfxStatOK;
}

void redraw(const void *handle)
{
    nfx_overlay_redraw(gOv.interact, handle);
}

// which is 0 for pen down and 2 for pen up; any other value is handled as a move. Returns OK when
// the event was used and the default reply when it is left to the host.
OfxStatus pen_action(int which, const void *handle, OfxPropertySetHandle inArgs)
{
    OverlayContext c;
    double pos[2] = {NAN, NAN};
    const bool ok = ctx_get(inArgs, &c) == 0;
    // Fetched even when ctx_get failed, so that a pen-up can still end a drag begun earlier.
    FlareInstance *fi = c.effect ? instance(c.effect) : nullptr;
    // A pen position that is no point is left to the host: nothing is dragged
    // and nothing written into Light Position.
    if (!ok || !fi || c.mode == 1 || !c.showOverlay ||
        gOv.prop->propGetDoubleN(inArgs, kOfxInteractPropPenPosition, 2, pos) != kOfxStatOK ||
        !isfinite(pos[0]) || !isfinite(pos[1])) {
        // The drag ends here all the same (the overlay switched off, no
        // point): its undo block is closed.
        if (fi && fi->dragging && which == 2) {
            nfx_pen_edit_end(&fi->edit, gOv.par, c.ps);
            fi->dragging = 0;
        }
        return kOfxStatReplyDefault;
    }
    if (which == 0) {
        if (fi->dragging) {
            nfx_pen_edit_end(&fi->edit, gOv.par, c.ps);  // a pen-up the host never sent
            fi->dragging = 0;
        }
        const double dx = pos[0] - c.lx, dy = pos[1] - c.ly;
        // The grab radius is 18 screen pixels, twice that of the drawn circle.
        if (sqrt(dx * dx + dy * dy) > 18 * c.ps_)
            return kOfxStatReplyDefault;
        fi->dragging = 1;
        // Keeps the light from jumping to the pen: with the light at 100 and pen down at 103,
        // grabX is 3, and a move to 113 puts the light at 110.
        fi->grabX = dx;
        fi->grabY = dy;
        // Opens one undo block for the whole drag; each path that clears dragging closes it.
        nfx_pen_edit_begin(&fi->edit, gOv.par, c.ps, "NARV Flares light position");
        redraw(handle);
        return kOfxStatOK;
    }
    if (!fi->dragging)
        return kOfxStatReplyDefault;
    const double nx = (pos[0] - fi->grabX - c.ox) / c.w, ny = (pos[1] - fi->grabY - c.oy) / c.h;
    // A zero frame size would make the division infinite or NaN; such a move is dropped and the
    // drag goes on.
    if (isfinite(nx) && isfinite(ny))
        set_pos(&c, nx, ny);
    // Closed after set_pos, so the final position belongs to the same undo block.
    if (which == 2) {
        nfx_pen_edit_end(&fi->edit, gOv.par, c.ps);
        fi->dragging = 0;
    }
    redraw(handle);
    return kOfxStatOK;
}

}  // namespace

void fq_overlay_init(OfxHost *host, const OfxImageEffectSuiteV1 *eff,
                     const OfxPropertySuiteV1 *prop, const OfxParameterSuiteV1 *par)
{
    gOv = nfx_overlay_suites(host, eff, prop, par);
}

// Replaces the instance's published lights, keeping the first 32. A count of zero or less clears
// them without reading the arrays.
void fq_overlay_publish(FlareInstance *fi, int count, const float *x, const float *y,
                        const float *inten)
{
    if (!fi)
        return;
    pthread_mutex_lock(&gDetMu);
    const int n = count <= 0 ? 0 : (count > 32 ? 32 : count);
    fi->pubCount = n;
    for (int i = 0; i < n; i++) {
        fi->pubX[i] = x[i];
        fi->pubY[i] = y[i];
        fi->pubI[i] = inten[i];
    }
    pthread_mutex_unlock(&gDetMu);
}

OfxStatus fq_overlay_main(const char *action, const void *handle, OfxPropertySetHandle inArgs,
                          OfxPropertySetHandle outArgs)
{
    (void)outArgs;
    static const char *const kSlaves[] = {"lightPos",     "mode",        "patchSize",
                                          "searchRadius", "showOverlay", "showLights"};
    // The 6 must match the number of names in kSlaves, which are the parameters that ctx_get and
    // draw read.
    static const NfxOverlayActions kActions = {kSlaves, 6, draw, pen_action};
    if (!gOv.eff || !gOv.prop || !gOv.par)
        return kOfxStatReplyDefault;
    return nfx_overlay_main(kActions, gOv.interact, action, handle, inArgs);
}
