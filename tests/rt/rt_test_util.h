// Helpers shared by the recording-look tests: an emulation backend over the
// look kernels, frames in host memory, and running the crisp overlay kernel
// from a collected overlay record.
#ifndef NARV_RT_TEST_UTIL_H
#define NARV_RT_TEST_UTIL_H

#include <stdint.h>
#include <string.h>

#include <vector>

#include "nr.h"
#include "rt_frame.h"
#include "rt_gpu.h"

struct RtEmu {
    NREmuContext ctx;
    NRBackend ops;
    explicit RtEmu(int threads = 0) { rt_emu_backend(&ctx, &ops, threads); }
    int run(int kernel, int w, int h, std::vector<float *> bufs, const RTGP &gp, NRA &args)
    {
        std::vector<NRBuffer> b(bufs.begin(), bufs.end());
        return ops.run(ops.ctx, kernel, w, h, b.data(), (int)b.size(), &gp, sizeof gp, &args);
    }
};

inline NRA rt_args()
{
    NRA a;
    memset(&a, 0, sizeof a);
    return a;
}

// A W x H frame with c components, y counted from the top; `bottom_up`
// stores row y at H - 1 - y (a host image) and addresses it through a top
// offset and a negative step.
struct RtFrame {
    int W, H, comps, bottom_up;
    std::vector<float> data;
    RtFrame(int w, int h, int c, int bu = 0) : W(w), H(h), comps(c), bottom_up(bu), data((size_t)w * h * c, 0.0f) {}
    int top() const { return bottom_up ? (H - 1) * W * comps : 0; }
    int step() const { return bottom_up ? -W * comps : W * comps; }
    float *px(int x, int y) { return data.data() + top() + (ptrdiff_t)y * step() + (ptrdiff_t)x * comps; }
    const float *px(int x, int y) const { return data.data() + top() + (ptrdiff_t)y * step() + (ptrdiff_t)x * comps; }
    void geometry(NRA &a, int at) const
    {
        a.i[at] = top();
        a.i[at + 1] = step();
        a.i[at + 2] = comps;
    }
    // A deterministic, non-trivial picture.
    void fill_pattern(uint32_t seed = 1)
    {
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                float *p = px(x, y);
                uint32_t h = (uint32_t)(x * 73856093u) ^ (uint32_t)(y * 19349663u) ^ (seed * 83492791u);
                h = (h ^ (h >> 13)) * 0x5bd1e995u;
                p[0] = (float)x / (float)W;
                p[1] = (float)y / (float)H;
                p[2] = (float)(h & 1023u) / 1023.0f;
                if (comps == 4)
                    p[3] = 0.25f + 0.5f * (float)((h >> 10) & 255u) / 255.0f;
            }
    }
};

// Runs k_ov over the overlay's union box on the frame (the host conversion
// of batches into the kernel's 11-float records).
inline int rt_run_overlay(RtEmu &emu, const RTOverlay &ov, RtFrame &f)
{
    std::vector<float> batches((size_t)ov.nbatch * 11), segs((size_t)ov.nseg * 5);
    for (int i = 0; i < ov.nbatch; i++) {
        const RTBatch &b = ov.batches[i];
        float rec[11] = {(float)b.first, (float)b.count, (float)b.x0, (float)b.y0, (float)b.x1, (float)b.y1,
                         b.red, b.green, b.blue, b.opacity, 0.0f};
        memcpy(&batches[(size_t)i * 11], rec, sizeof rec);
    }
    for (int i = 0; i < ov.nseg; i++) {
        const RTSeg &s = ov.segs[i];
        float rec[5] = {s.x0, s.y0, s.x1, s.y1, s.r};
        memcpy(&segs[(size_t)i * 5], rec, sizeof rec);
    }
    NRA a = rt_args();
    f.geometry(a, 0);
    a.i[3] = ov.x0;
    a.i[4] = ov.y0;
    a.i[5] = ov.nbatch;
    RTGP gp = {f.W, f.H, 1, 1};
    return emu.run(RTK_OV, ov.x1 - ov.x0, ov.y1 - ov.y0, {f.data.data(), batches.data(), segs.data()}, gp, a);
}

// The upscale tables of plan pl as the driver hands them to k_up: an x table
// [xi | xf] (2 rw floats) and a y table [j0 | j1 | fy] (3 H floats); the
// integer and fraction arrays themselves go to the optional outputs.
inline void rt_flat_up_tables(const RTParams &p, const RTPlan &pl, std::vector<float> *xtab, std::vector<float> *ytab,
                              std::vector<int> *xi_out = nullptr, std::vector<float> *xf_out = nullptr,
                              std::vector<int> *j0_out = nullptr, std::vector<int> *j1_out = nullptr,
                              std::vector<float> *fy_out = nullptr)
{
    const int H = pl.H;
    std::vector<int> xi(pl.rw), j0(H), j1(H);
    std::vector<float> xf(pl.rw), fy(H);
    rt_up_tables(&p, &pl, xi.data(), xf.data(), j0.data(), j1.data(), fy.data());
    xtab->resize(2 * (size_t)pl.rw);
    ytab->resize(3 * (size_t)H);
    for (int x = 0; x < pl.rw; x++) {
        (*xtab)[x] = (float)xi[x];
        (*xtab)[pl.rw + x] = xf[x];
    }
    for (int y = 0; y < H; y++) {
        (*ytab)[y] = (float)j0[y];
        (*ytab)[H + y] = (float)j1[y];
        (*ytab)[2 * H + y] = fy[y];
    }
    if (xi_out)
        xi_out->swap(xi);
    if (xf_out)
        xf_out->swap(xf);
    if (j0_out)
        j0_out->swap(j0);
    if (j1_out)
        j1_out->swap(j1);
    if (fy_out)
        fy_out->swap(fy);
}

#endif
