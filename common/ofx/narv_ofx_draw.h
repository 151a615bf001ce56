// Line drawing of the viewer overlays: through the host's draw suite when
// the draw action has one with a draw context, else through OpenGL
// immediate mode, loaded at run time, while an OpenGL context is current.
#ifndef NARV_OFX_PEN_DRAW_H
#define NARV_OFX_PEN_DRAW_H

#include "ofx/ofx_api.h"
#include "ofx/ofx_draw.h"
#include "ofx/ofx_interact.h"

struct NfxPen {
    const OfxDrawSuiteV1 *draw;  // the suite, with dc; none: OpenGL
    OfxDrawContextHandle dc;
};

// Opens a pen for one draw action: the draw suite when both draw and dc are
// given; else OpenGL when its line entry points resolve (once per process)
// and a context is current, with blending switched on where it can be.
// False when neither can draw: the overlay then draws nothing.
bool nfx_pen_begin(NfxPen *pen, const OfxDrawSuiteV1 *draw, void *dc);
void nfx_pen_colour(const NfxPen &pen, float r, float g, float b, float a);
void nfx_pen_width(const NfxPen &pen, float w);
// Segments (pairs of points) or, with loop, one closed polygon.
void nfx_pen_lines(const NfxPen &pen, bool loop, const OfxPointD *p, int n);


#endif
