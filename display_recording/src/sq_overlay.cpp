// Display engine: the Macro Camera's viewer overlay (look-at crosshair and
// focus ring, drawn where the camera sees them and dragged across the
// screen plane).
#include "sq_overlay.h"

#include "narv_ofx.h"
#include "narv_ofx_draw.h"

#include <math.h>
#include <string.h>

namespace {

// Shows two draggable handles of a camera in the viewer and turns pen events into parameter
// writes. sq_overlay_init has to run first: sq_overlay_main declines every action until the
// effect, property and parameter suites are stored here, shared by all instances. Each draw or pen
// call builds a fresh SQOverlayCtx through ctx_get, which reads the settings, gets the camera and
// projects both points into canonical coordinates. What must last between calls sits in the
// instance's SQOverlayState: pen down freezes the camera and opens an edit block, later events
// write parameters, and pen up closes the block.
OfxHost *oHost;
const OfxImageEffectSuiteV1 *oEff;
const OfxPropertySuiteV1 *oProp;
const OfxParameterSuiteV1 *oPar;
SQOverlayParams oParams;
const OfxDrawSuiteV1 *oDraw;
const OfxInteractSuiteV1 *oInt;

// Thirteen names; kActions in sq_overlay_main repeats that count as a literal, so the two change
// together.
const char *const kSlaves[] = {"mc_on",    "mc_handles",    "mc_target_x", "mc_target_y",
                               "mc_focus_mode", "mc_focus_x", "mc_focus_y", "mc_orbit",
                               "mc_tilt",  "mc_roll",       "mc_distance", "mc_focal",
                               "mc_autozoom"};

// Lives for one call only. look and focus hold usable positions only while their visible flags are
// set; otherwise they may still be the zeros from memset.
struct SQOverlayCtx {
    OfxImageEffectHandle effect;
    OfxParamSetHandle ps;
    double time;
    double x0, y0, width, height;  // frame origin and size, canonical units
    double s;                      // canonical units per screen pixel
    SQParams sq;
    MacroCam cam;
    int focusMode;
    double look[2], focus[2];
    int lookVisible, focusVisible;
};

// *v counts only when this returns true. The suite's function pointers are tested too, so a
// missing entry reads as a failed lookup.
bool read_int(OfxParamSetHandle ps, const char *name, double t, int *v)
{
    OfxParamHandle h = nullptr;
    return oPar->paramGetHandle && oPar->paramGetHandle(ps, name, &h, nullptr) == kOfxStatOK && h &&
           oPar->paramGetValueAtTime && oPar->paramGetValueAtTime(h, t, v) == kOfxStatOK;
}

// Camera pixels run downwards from the top and canonical y runs upwards, hence the flip. With
// cam->H 1080, height 540 and y0 0, py 270 becomes (1080 - 270) * 540 / 1080 = 405. On failure *x
// and *y stay as they were.
int to_canon(const SQOverlayCtx *c, const MacroCam *cam, double *x, double *y, double u, double v)
{
    double px = 0, py = 0;
    if (!sq_cam_project(cam, u, v, &px, &py) || !isfinite(px) || !isfinite(py))
        return 0;
    *x = px * c->width / cam->W + c->x0;
    *y = (cam->H - py) * c->height / cam->H + c->y0;
    return 1;
}

// Inverse of to_canon: canonical y 405 in the same frame gives 1080 - 405 * 1080 / 540 = 270
// before the unprojection. Use *u and *v only when the result is nonzero.
int from_canon(const SQOverlayCtx *c, const MacroCam *cam, double *u, double *v, double x, double y)
{
    if (!sq_cam_unproject(cam, (x - c->x0) * cam->W / c->width,
                          cam->H - (y - c->y0) * cam->H / c->height, u, v))
        return 0;
    return isfinite(*u) && isfinite(*v);
}

// Gives 0 with *c filled, or -1 when nothing can be shown. A failure may come before c->ps is set,
// so callers must not rely on any field then.
int ctx_get(OfxPropertySetHandle inArgs, SQOverlayCtx *c, const SQOverlayState *st)
{
    memset(c, 0, sizeof *c);
    if (!inArgs || !oParams)
        return -1;
    void *e = nullptr;
    if (oProp->propGetPointer(inArgs, kOfxPropEffectInstance, 0, &e) != kOfxStatOK || !e)
        return -1;
    c->effect = static_cast<OfxImageEffectHandle>(e);
    if (oProp->propGetDouble(inArgs, kOfxPropTime, 0, &c->time) != kOfxStatOK || c->time != c->time)
        c->time = 0;
    if (oEff->getParamSet(c->effect, &c->ps) != kOfxStatOK || !c->ps)
        return -1;
    int on = 0;
    if (!read_int(c->ps, "mc_on", c->time, &on) || !on)
        return -1;  // no handles without the Macro Camera
    // Handles default to shown: only a successful read of 0 hides them.
    int handles = 1;
    if (read_int(c->ps, "mc_handles", c->time, &handles) && !handles)
        return -1;
    if (!nfx_overlay_frame(c->effect, kOfxImageEffectSimpleSourceClipName, c->time, &c->x0, &c->y0,
                           &c->width, &c->height) ||
        !isfinite(c->x0) || !isfinite(c->y0) || !(c->height > 0))
        return -1;
    double s = 1;
    if (oProp->propGetDouble(inArgs, kOfxInteractPropPixelScale, 0, &s) != kOfxStatOK ||
        !(s > 0) || !isfinite(s))
        s = 1;
    c->s = s;
    double engineTime = 0;
    // The settings say whether the camera films at all (no screen, no camera).
    if (oParams(c->effect, &c->sq, &engineTime, c->time) != 0 || !(c->sq.mc_on > 0.5))
        return -1;
    // Written as negated comparisons so that a NaN or too large size stops here, before the
    // conversion to int, which is undefined for such values.
    if (!(c->width + 0.5 < 2147483647.0) || !(c->height + 0.5 < 2147483647.0))
        return -1;
    const int W = (int)(c->width + 0.5), H = (int)(c->height + 0.5);
    if (W <= 1 || H <= 1)
        return -1;
    // The drag changes values that sq_cam_solve reads from sq. Solving again at each pen event
    // could move the projection under the pen, so the camera stored at pen down is used until the
    // drag ends.
    if (st && st->dragging)
        c->cam = st->cam;
    else
        sq_cam_solve(&c->sq, W, H, &c->cam, engineTime);
    c->focusMode = c->sq.mc_focus_mode > 0.5;
    c->lookVisible = to_canon(c, &c->cam, &c->look[0], &c->look[1], c->sq.mc_target_x, c->sq.mc_target_y);
    c->focusVisible = c->focusMode &&
                      to_canon(c, &c->cam, &c->focus[0], &c->focus[1], c->sq.mc_focus_x, c->sq.mc_focus_y);
    return 0;
}

// Null when the effect, its property set or the pointer is missing. draw accepts that and solves
// the camera afresh; pen gives up.
SQOverlayState *state_of(OfxImageEffectHandle effect)
{
    OfxPropertySetHandle p = nullptr;
    void *d = nullptr;
    if (!effect || oEff->getPropertySet(effect, &p) != kOfxStatOK || !p ||
        oProp->propGetPointer(p, kOfxPropInstanceData, 0, &d) != kOfxStatOK)
        return nullptr;
    return static_cast<SQOverlayState *>(d);
}

// Sizes are screen pixels times s, so the mark looks the same at every zoom. The arms are four
// separate segments, given as point pairs, that leave a gap of 5 pixels around the centre; the box
// is a closed loop.
void crosshair(const NfxPen &pen, const double *L, double s)
{
    const double x = L[0], y = L[1];
    const OfxPointD arms[8] = {{x - 18 * s, y}, {x - 5 * s, y}, {x + 5 * s, y}, {x + 18 * s, y},
                               {x, y - 18 * s}, {x, y - 5 * s}, {x, y + 5 * s}, {x, y + 18 * s}};
    nfx_pen_lines(pen, false, arms, 8);
    const OfxPointD box[4] = {{x - 7 * s, y - 7 * s}, {x + 7 * s, y - 7 * s},
                              {x + 7 * s, y + 7 * s}, {x - 7 * s, y + 7 * s}};
    nfx_pen_lines(pen, true, box, 4);
}

// The 28 points stop one step short of the full turn because the loop is drawn closed. The ticks
// run from 10 to 19 pixels and so cross the ring at 13.
void ring(const NfxPen &pen, const double *F, double s)
{
    OfxPointD pts[28];
    for (int k = 0; k < 28; k++) {
        const double a = 2 * M_PI * k / 28;
        pts[k] = {F[0] + 13 * s * cos(a), F[1] + 13 * s * sin(a)};
    }
    nfx_pen_lines(pen, true, pts, 28);
    const double x = F[0], y = F[1];
    const OfxPointD ticks[8] = {{x - 10 * s, y}, {x - 19 * s, y}, {x + 10 * s, y}, {x + 19 * s, y},
                                {x, y - 10 * s}, {x, y - 19 * s}, {x, y + 10 * s}, {x, y + 19 * s}};
    nfx_pen_lines(pen, false, ticks, 8);
}

OfxStatus draw(OfxPropertySetHandle inArgs)
{
    void *e = nullptr;
    oProp->propGetPointer(inArgs, kOfxPropEffectInstance, 0, &e);
    const SQOverlayState *st = state_of(static_cast<OfxImageEffectHandle>(e));
    SQOverlayCtx c;
    if (ctx_get(inArgs, &c, st) != 0)
        return kOfxStatReplyDefault;
    if (!oDraw)
        oDraw = nfx_draw_suite_of(oHost);
    void *dc = nullptr;
    if (oProp->propGetPointer(inArgs, kOfxInteractPropDrawContext, 0, &dc) != kOfxStatOK)
        dc = nullptr;
    NfxPen pen;
    if (!nfx_pen_begin(&pen, oDraw, dc))
        return kOfxStatReplyDefault;
    // The first pass lays a wide translucent black line under both handles, the second a thin
    // coloured one on top, so the marks stand out on bright and dark pictures. Black is set once
    // for the pass, while the colours are set per handle.
    for (int pass = 0; pass < 2; pass++) {
        if (pass == 0) {
            nfx_pen_colour(pen, 0, 0, 0, 0.6f);
            nfx_pen_width(pen, 3);
        } else {
            nfx_pen_width(pen, 1.4f);
        }
        if (c.lookVisible) {
            if (pass == 1)
                nfx_pen_colour(pen, 1.0f, 0.62f, 0.12f, 1.0f);
            crosshair(pen, c.look, c.s);
        }
        if (c.focusVisible) {
            if (pass == 1)
                nfx_pen_colour(pen, 0.35f, 0.85f, 1.0f, 1.0f);
            ring(pen, c.focus, c.s);
        }
    }
    return kOfxStatOK;
}

void redraw(const void *handle)
{
    nfx_overlay_redraw(oInt, handle);
}

// Clamps to -0.5..1.5, so 2.3 is stored as 1.5. A parameter that already has keys gets a key at
// the current time; one without keys, or whose key count cannot be read, gets a plain value, so
// dragging does not start an animation.
void set_d(const SQOverlayCtx *c, const char *name, double value)
{
    OfxParamHandle h = nullptr;
    if (!oPar->paramGetHandle || oPar->paramGetHandle(c->ps, name, &h, nullptr) != kOfxStatOK || !h)
        return;
    const double v = value < -0.5 ? -0.5 : (value > 1.5 ? 1.5 : value);
    unsigned int keys = 0;
    if (oPar->paramGetNumKeys && oPar->paramGetNumKeys(h, &keys) == kOfxStatOK && keys >= 1) {
        if (oPar->paramSetValueAtTime)
            oPar->paramSetValueAtTime(h, c->time, v);
    } else if (oPar->paramSetValue) {
        oPar->paramSetValue(h, v);
    }
}

// ps may be null when the parameter set could not be fetched. Clearing dragging also makes ctx_get
// solve the live camera again.
void end_drag(OfxParamSetHandle ps, SQOverlayState *st)
{
    nfx_pen_edit_end(&st->edit, oPar, ps);
    st->dragging = 0;
}

// which is 0 for pen down and 2 for pen up; any other value is a move. kOfxStatOK claims the
// event, while kOfxStatReplyDefault leaves it to the host.
OfxStatus pen(int which, const void *handle, OfxPropertySetHandle inArgs)
{
    void *e = nullptr;
    if (oProp->propGetPointer(inArgs, kOfxPropEffectInstance, 0, &e) != kOfxStatOK || !e)
        return kOfxStatReplyDefault;
    SQOverlayState *st = state_of(static_cast<OfxImageEffectHandle>(e));
    if (!st)
        return kOfxStatReplyDefault;
    SQOverlayCtx c;
    if (ctx_get(inArgs, &c, st) != 0) {
        // The drag ends here all the same: its edit block is closed.
        if (st->dragging && which == 2) {
            // ctx_get may have failed before it reached the parameter set, so it is fetched again
            // here instead of taken from c.
            OfxParamSetHandle ps = nullptr;
            if (oEff->getParamSet(static_cast<OfxImageEffectHandle>(e), &ps) != kOfxStatOK)
                ps = nullptr;
            end_drag(ps, st);
        }
        return kOfxStatReplyDefault;
    }
    double pos[2];
    if (oProp->propGetDoubleN(inArgs, kOfxInteractPropPenPosition, 2, pos) != kOfxStatOK ||
        !isfinite(pos[0]) || !isfinite(pos[1])) {
        if (st->dragging && which == 2)
            end_drag(c.ps, st);
        return kOfxStatReplyDefault;
    }
    if (which == 0) {
        if (st->dragging)
            end_drag(c.ps, st);  // a pen up the host never sent
        // Grab radius of 20 screen pixels, squared to match the squared distances below.
        const double r2 = 400 * c.s * c.s;
        const double dL = (pos[0] - c.look[0]) * (pos[0] - c.look[0]) +
                          (pos[1] - c.look[1]) * (pos[1] - c.look[1]);
        const double dF = (pos[0] - c.focus[0]) * (pos[0] - c.focus[0]) +
                          (pos[1] - c.focus[1]) * (pos[1] - c.focus[1]);
        // The nearer visible handle wins, and a tie goes to the focus point. At s = 1, distances
        // of 10 to the look-at point and 12 to the focus point give dL 100 and dF 144, so hit is
        // 1.
        int hit = 0;
        if (c.focusVisible && dF <= r2)
            hit = c.lookVisible && dL < dF ? 1 : 2;
        else if (c.lookVisible && dL < r2)
            hit = 1;
        if (!hit)
            return kOfxStatReplyDefault;
        const double *h = hit == 1 ? c.look : c.focus;
        st->dragging = 1;
        st->handle = hit;
        // Keeps the handle from jumping to the pen: grabbed at 105 with the handle at 100, the
        // offset is 5, and a pen at 125 puts the handle at 120.
        st->grab[0] = pos[0] - h[0];
        st->grab[1] = pos[1] - h[1];
        st->cam = c.cam;
        nfx_pen_edit_begin(&st->edit, oPar, c.ps,
                           hit == 1 ? "NARV Screens look-at" : "NARV Screens focus point");
        redraw(handle);
        return kOfxStatOK;
    }
    if (!st->dragging)
        return kOfxStatReplyDefault;
    double u = 0, v = 0;
    // When the pen position has no finite point on the plane, the parameters keep their last
    // values and the drag goes on.
    if (from_canon(&c, &st->cam, &u, &v, pos[0] - st->grab[0], pos[1] - st->grab[1])) {
        set_d(&c, st->handle == 1 ? "mc_target_x" : "mc_focus_x", u);
        set_d(&c, st->handle == 1 ? "mc_target_y" : "mc_focus_y", v);
    }
    // Pen up writes its final position above before the block closes, so that write belongs to the
    // same undo step.
    if (which == 2)
        end_drag(c.ps, st);
    redraw(handle);
    return kOfxStatOK;
}

}  // namespace

void sq_overlay_init(OfxHost *host, const OfxImageEffectSuiteV1 *effect,
                     const OfxPropertySuiteV1 *prop, const OfxParameterSuiteV1 *param,
                     SQOverlayParams params)
{
    oHost = host;
    oEff = effect;
    oProp = prop;
    oPar = param;
    oParams = params;
    oDraw = nfx_draw_suite_of(host);
    oInt = nfx_interact_suite_of(host);
}

// Does nothing unless a drag is under way. The parameter set may no longer be available at this
// point, in which case the edit is ended with null.
void sq_overlay_abandon(OfxImageEffectHandle instance, SQOverlayState *st)
{
    if (!st || !st->dragging)
        return;
    OfxParamSetHandle ps = nullptr;
    if (!oEff || oEff->getParamSet(instance, &ps) != kOfxStatOK)
        ps = nullptr;
    end_drag(ps, st);
}

OfxStatus sq_overlay_main(const char *action, const void *handle, OfxPropertySetHandle inArgs,
                          OfxPropertySetHandle)
{
    if (!oEff || !oProp || !oPar)
        return kOfxStatReplyDefault;
    static const NfxOverlayActions kActions = {kSlaves, 13, draw, pen};
    return nfx_overlay_main(kActions, oInt, action, handle, inArgs);
}
