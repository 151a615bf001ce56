// Rendering whole recording-look frames of the test host's procedural
// picture on the emulation backend (tests, the look tool and the benchmark).
#ifndef NARV_RT_LOOK_UTIL_H
#define NARV_RT_LOOK_UTIL_H

#include <string.h>

#include <vector>

#include "imageio.h"
#include "nr.h"
#include "rt_core.h"
#include "rt_gpu.h"

// Settings of format preset `format` (0..9 = format choices 1..10).
inline void rt_apply_preset(RTParams *p, int format)
{
    for (int k = 0; k < RT_NPRESET_KEYS; k++)
        rt_param_set(p, rt_preset_keys[k], rt_preset_value((unsigned)format, (unsigned)k));
}

// A host-memory frame (top row first) with its descriptor.
struct RtHostFrame {
    int W = 0, H = 0, comps = 0;
    std::vector<float> px;
    RtHostFrame() {}
    RtHostFrame(int w, int h, int c) : W(w), H(h), comps(c), px((size_t)w * h * c, 0.0f) {}
    RTImage image() { return RTImage{px.data(), 0, W * comps, comps}; }
};

inline RtHostFrame rt_procedural(int W, int H, double t, int comps = 4)
{
    NhImage im;
    nh_procedural(W, H, t, comps, &im);
    RtHostFrame f;
    f.W = im.w;
    f.H = im.h;
    f.comps = im.comps;
    f.px.swap(im.px);
    return f;
}

// Renders frame `frame` of the procedural picture with settings p (frame
// fields filled here): the previous frame serves as second field and held
// frame.
inline int rt_render_procedural(const NRBackend &ops, RTParams p, int W, int H, double frame, RtHostFrame *out,
                                int comps = 4)
{
    RtHostFrame cur = rt_procedural(W, H, frame, comps), prev = rt_procedural(W, H, frame - 1, comps);
    *out = RtHostFrame(W, H, comps);
    p.frame = frame;
    p.time_s = frame / 24.0;
    RTImage s = cur.image(), o = prev.image(), d = out->image();
    return rt_gpu_render(&ops, &p, &s, &o, &o, W, H, &d);
}

#endif
