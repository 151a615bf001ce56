// The screen render through the Metal backend on the Metal stand-in gives the
// screen CPU backend's picture: a table of devices on the runtime's own
// device, every output value compared.  With NR_EMU_GARBAGE=1 (ctest) every
// fresh CPU buffer starts NaN-filled.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "kVQKernelsMSL.h" // kSqNames, kSqCount (generated)
#include "metal_sim.h"
#include "nr.h"
#include "sq_gpu.h"
#include "sq_presets.h"

namespace {

// The screen kernels of the plug-in's text; a lasting record (the device
// cache keys compiled libraries by its address).
const NRKernelSet kSqSet = {"NARV Vistrel screen", kVQKernelsMSL, kSqNames, SQ_NKERNELS};

const int kW = 96, kH = 54;

// Fixed formula, so both renders start from identical frames; k shifts the bands to make
// successive frames differ. Colours pass 1.0 in the right half: k 0, x 60, y 10, c 0 gives 25 % 7
// = 4, hence 0.6 + 0.8 = 1.4.
std::vector<float> picture(int k)
{
    std::vector<float> px((size_t)kW * kH * 4);
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++)
            for (int c = 0; c < 4; c++)
                px[((size_t)y * kW + x) * 4 + c] =
                    c == 3 ? 1.0f : ((x / 3 + y / 2 + k + c) % 7) * 0.15f + (x > kW / 2 ? 0.8f : 0.0f);
    return px;
}

SQParams device(int i, int cam)
{
    SQParams p;
    sq_apply_preset(i, &p);
    if (cam >= 0)
        sq_campreset_apply(cam, &p);
    // Set last, so that neither the preset nor the camera move can change the quality.
    p.ss = 2;
    return p;
}

// The current frame plus those the device asks for, capped at 5 because both renders fill exactly
// five source images.
int frames_of(const SQParams &p)
{
    int n = 1 + sq_gpu_frames_needed(&p);
    return n > 5 ? 5 : n;
}

std::vector<float> render_cpu(const SQParams &p)
{
    std::vector<std::vector<float>> src(5);
    std::vector<RTImage> fr(5);
    for (int k = 0; k < 5; k++) {
        src[k] = picture(k);
        fr[k] = {src[k].data(), 0, kW * 4, 4};
    }
    // Starts at -1 rather than 0, so a pixel left unwritten does not pass for black.
    std::vector<float> out((size_t)kW * kH * 4, -1.0f);
    RTImage o = {out.data(), 0, kW * 4, 4};
    int flags[5] = {0, 0, 0, kW, kH};
    SQCpuContext cc = {sq_pool_threader, nullptr};
    NRBackend ops;
    sq_cpu_backend(&cc, &ops);
    EXPECT_EQ(sq_gpu_render(&ops, &p, fr.data(), frames_of(p), kW, kH, 9, 25, &o, flags), 0);
    return out;
}

// Fills out only once the render and the sync have both succeeded; on false, why holds the reason.
bool render_metal(const SQParams &p, std::vector<float> *out, std::string *why)
{
    NRSession *s = nr_mtl_open(&kSqSet, nullptr);
    if (!s) {
        *why = std::string("no session: ") + nr_mtl_status();
        return false;
    }
    NRBackend ops;
    nr_mtl_backend(s, &ops);
    std::vector<NRBuffer> up;
    std::vector<RTImage> fr(5);
    for (int k = 0; k < 5; k++) {
        std::vector<float> px = picture(k);
        up.push_back(nr_upload(&ops, px.data(), px.size() * 4));
        fr[k] = {up.back(), 0, kW * 4, 4};
    }
    void *host = nullptr;
    // Bytes, unlike the row stride of 384 floats: 96 * 54 * 4 * 4 = 82944.
    size_t out_bytes = (size_t)kW * kH * 4 * 4;
    NRBuffer dst = ops.alloc_shared(ops.ctx, out_bytes, &host);
    RTImage o = {dst, 0, kW * 4, 4};
    int flags[5] = {0, 0, 0, kW, kH};
    // The sync comes before any read through host, since the kernels may still be running when the
    // render call returns.
    bool ok = dst && host && sq_gpu_render(&ops, &p, fr.data(), frames_of(p), kW, kH, 9, 25, &o, flags) == 0 &&
              ops.sync(ops.ctx) == 0;
    if (ok) {
        const float *f = static_cast<const float *>(host);
        out->assign(f, f + (size_t)kW * kH * 4);
    }
    // Reached after a failed render too; buffers go back while the session behind ops is still
    // open, and after host has been copied out.
    for (NRBuffer b : up)
        ops.release(ops.ctx, b);
    ops.release(ops.ctx, dst);
    // A failing close fails the whole render, even though out may already be filled.
    if (nr_mtl_close(s, 1) != 0)
        ok = false;
    if (!ok)
        *why = std::string("render failed: ") + nr_mtl_status();
    return ok;
}

TEST(SqMetal, DevicesAgreeWithTheCpuBackend)
{
    struct {
        int dev, cam;
    } cases[] = {{10, -1}, {11, -1}, {16, -1}, {18, -1}, {22, -1}, {25, -1}, {30, -1},
                 {31, -1}, {0, -1},  {36, -1}, {10, 6},  {34, -1}, {21, -1}};
    for (auto &c : cases) {
        SQParams p = device(c.dev, c.cam);
        std::vector<float> cpu = render_cpu(p), mtl;
        std::string why;
        MetalSimStats s0, s1;
        // Counters are read on both sides of the render, so the difference belongs to this device
        // alone.
        metal_sim_stats(&s0);
        ASSERT_TRUE(render_metal(p, &mtl, &why)) << why;
        metal_sim_stats(&s1);
        EXPECT_GE(s1.dispatches - s0.dispatches, 10) << c.dev; // the stand-in ran the kernels
        ASSERT_EQ(mtl.size(), cpu.size());
        size_t off = 0;
        double worst = 0;
        for (size_t k = 0; k < cpu.size(); k++) {
            // Needed before the tolerance check: a NaN difference compares false there and fmax
            // drops it, so it would go uncounted.
            ASSERT_TRUE(std::isfinite(mtl[k])) << c.dev << " at " << k;
            double d = fabs((double)mtl[k] - cpu[k]);
            worst = fmax(worst, d);
            // Absolute up to magnitude 1, relative above it: a CPU value of 0.01 allows 1e-4, one
            // of 1.5 allows 1.5e-4.
            off += d > 1e-4 * fmax(1.0, fabs((double)cpu[k]));
        }
        EXPECT_EQ(off, 0u) << c.dev << " " << c.cam << ": worst " << worst;
        if (getenv("SQ_METAL_VERBOSE"))
            printf("device %d camera %d: largest difference %g\n", c.dev, c.cam, worst);
    }
}

} // namespace
