// Line drawing of the viewer overlays (draw suite or OpenGL).
#include "narv_ofx_draw.h"

#include <dlfcn.h>
#include <pthread.h>

namespace {

typedef void (*GlColor4f)(float, float, float, float);
typedef void (*GlLineWidth)(float);
typedef void (*GlBegin)(unsigned);
typedef void (*GlVertex2d)(double, double);
typedef void (*GlEnd)(void);
typedef void (*GlEnable)(unsigned);
typedef void (*GlBlendFunc)(unsigned, unsigned);
typedef void *(*GlCurrent)(void);

struct GlApi {
    GlColor4f color4f;
    GlLineWidth lineWidth;
    GlBegin begin;
    GlVertex2d vertex2d;
    GlEnd end;
    GlEnable enable;
    GlBlendFunc blendFunc;
    GlCurrent current[2];  // the platform's current-context queries
    int usable;
};
GlApi gGl;
pthread_once_t gGlOnce = PTHREAD_ONCE_INIT;

void gl_resolve()
{
    // When the framework cannot be opened, the names are looked up in the
    // images already loaded.
    void *lib = dlopen("/System/Library/Frameworks/OpenGL.framework/OpenGL", RTLD_LAZY | RTLD_GLOBAL);
    void *from = lib ? lib : RTLD_DEFAULT;
    gGl.color4f = reinterpret_cast<GlColor4f>(dlsym(from, "glColor4f"));
    gGl.lineWidth = reinterpret_cast<GlLineWidth>(dlsym(from, "glLineWidth"));
    gGl.begin = reinterpret_cast<GlBegin>(dlsym(from, "glBegin"));
    gGl.vertex2d = reinterpret_cast<GlVertex2d>(dlsym(from, "glVertex2d"));
    gGl.end = reinterpret_cast<GlEnd>(dlsym(from, "glEnd"));
    gGl.enable = reinterpret_cast<GlEnable>(dlsym(from, "glEnable"));
    gGl.blendFunc = reinterpret_cast<GlBlendFunc>(dlsym(from, "glBlendFunc"));
    gGl.current[0] = reinterpret_cast<GlCurrent>(dlsym(from, "CGLGetCurrentContext"));
    gGl.current[1] = reinterpret_cast<GlCurrent>(dlsym(from, "glXGetCurrentContext"));
    gGl.usable = gGl.color4f && gGl.lineWidth && gGl.begin && gGl.vertex2d && gGl.end;
}

// Immediate-mode calls without a current context have nothing to draw into
// (and crash some drivers): only draw into one that is there.
bool gl_context_current()
{
    for (GlCurrent q : gGl.current)
        if (q && q())
            return true;
    return false;
}

}  // namespace

bool nfx_pen_begin(NfxPen *pen, const OfxDrawSuiteV1 *draw, void *dc)
{
    pen->draw = nullptr;
    pen->dc = nullptr;
    if (draw && dc && draw->setColour && draw->setLineWidth && draw->draw) {
        pen->draw = draw;
        pen->dc = static_cast<OfxDrawContextHandle>(dc);
        return true;
    }
    pthread_once(&gGlOnce, gl_resolve);
    if (!gGl.usable || !gl_context_current())
        return false;
    if (gGl.enable && gGl.blendFunc) {
        gGl.enable(0x0BE2u);              // GL_BLEND
        gGl.blendFunc(0x0302u, 0x0303u);  // source alpha, one minus source alpha
    }
    return true;
}

void nfx_pen_colour(const NfxPen &pen, float r, float g, float b, float a)
{
    if (pen.draw) {
        const OfxRGBAColourF c = {r, g, b, a};
        pen.draw->setColour(pen.dc, &c);
    } else {
        gGl.color4f(r, g, b, a);
    }
}

void nfx_pen_width(const NfxPen &pen, float w)
{
    if (pen.draw)
        pen.draw->setLineWidth(pen.dc, w);
    else
        gGl.lineWidth(w);
}

void nfx_pen_lines(const NfxPen &pen, bool loop, const OfxPointD *p, int n)
{
    if (pen.draw) {
        pen.draw->draw(pen.dc, loop ? kOfxDrawPrimitiveLineLoop : kOfxDrawPrimitiveLines, p, n);
        return;
    }
    gGl.begin(loop ? 0x0002u : 0x0001u);  // GL_LINE_LOOP, GL_LINES
    for (int i = 0; i < n; i++)
        gGl.vertex2d(p[i].x, p[i].y);
    gGl.end();
}

