// Renders two sample frames of the recording look's framing, stamp and
// display through the look kernels on the emulation backend, and writes them
// as PNG files for a visual check:
//   <folder>/rt_crisp.png  film gate + crisp stamp and display (k_frame, k_ov)
//   <folder>/rt_burnt.png  stamp burnt into a 4:3 raster, upscaled (k_up)
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "nr.h"
#include "rt_core.h"
#include "rt_frame.h"
#include "rt_gpu.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "stb_image_write.h"

namespace {

// The position of a pointer in bufs is its buffer index in the kernel, so each caller must list
// the buffers in the order that kernel expects.
int run(NRBackend &ops, int k, int w, int h, std::vector<void *> bufs, const RTGP &gp, NRA &a)
{
    return ops.run(ops.ctx, k, w, h, bufs.data(), (int)bufs.size(), &gp, sizeof gp, &a);
}

// Zeroing matters because callers fill in only some slots and rely on the rest being 0.
NRA args()
{
    NRA a;
    memset(&a, 0, sizeof a);
    return a;
}

void picture(std::vector<float> &f, int W, int H)
{
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            float *p = &f[((size_t)y * W + x) * 4];
            float u = (float)x / W, v = (float)y / H;
            // The distance is measured in fractions of the frame, so the rings come out as
            // ellipses on a 16:9 picture. The sine stays within 0..1 here, which keeps the colours
            // below in range, red for example between 0.15 and 0.75.
            float ring = 0.5f + 0.5f * sinf(40.0f * sqrtf((u - 0.5f) * (u - 0.5f) + (v - 0.5f) * (v - 0.5f)));
            p[0] = 0.15f + 0.6f * u * ring;
            p[1] = 0.2f + 0.5f * v;
            p[2] = 0.35f + 0.4f * (1.0f - u) * ring;
            p[3] = 1.0f;
        }
}

int write_png(const std::string &path, const std::vector<float> &f, int W, int H)
{
    std::vector<unsigned char> px((size_t)W * H * 3);
    for (size_t i = 0; i < (size_t)W * H; i++)
        for (int c = 0; c < 3; c++) {
            float v = f[i * 4 + c];
            // Clamping comes before the power because a negative base with a fractional exponent
            // gives NaN. A value of 0.5 becomes about 0.73 after the 1/2.2 power and is stored as
            // 186.
            v = v < 0 ? 0 : (v > 1 ? 1 : v);
            px[i * 3 + c] = (unsigned char)lrintf(powf(v, 1.0f / 2.2f) * 255.0f);
        }
    if (!stbi_write_png(path.c_str(), W, H, 3, px.data(), W * 3)) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    printf("wrote %s\n", path.c_str());
    return 0;
}

// Flattens the collected overlay into float arrays and runs the overlay kernel on out in place. A
// zero or negative result of rt_overlay_clean is returned before anything is drawn; main counts
// only a negative one as failure.
int overlay(NRBackend &ops, const RTParams &p, const RTPlan &pl, std::vector<float> &out, int W, int H)
{
    RTOverlay ov;
    int rc = rt_overlay_clean(&p, &pl, &ov);
    if (rc <= 0)
        return rc;
    // Each batch takes 11 floats and each segment 5, so batch 2 starts at float 22. Integer fields
    // are converted to float because the whole record is one float array.
    std::vector<float> batches((size_t)ov.nbatch * 11), segs((size_t)ov.nseg * 5);
    for (int i = 0; i < ov.nbatch; i++) {
        const RTBatch &b = ov.batches[i];
        float r[11] = {(float)b.first, (float)b.count, (float)b.x0, (float)b.y0, (float)b.x1, (float)b.y1,
                       b.red, b.green, b.blue, b.opacity, 0};
        memcpy(&batches[(size_t)i * 11], r, sizeof r);
    }
    memcpy(segs.data(), ov.segs, sizeof(float) * 5 * ov.nseg);
    NRA a = args();
    a.i[0] = 0;
    a.i[1] = 4 * W;
    a.i[2] = 4;
    a.i[3] = ov.x0;
    a.i[4] = ov.y0;
    a.i[5] = ov.nbatch;
    RTGP gp = {W, H, 1, 1};
    // The kernel covers only the overlay's box, not the frame, which is why the box corner travels
    // in a.i[3] and a.i[4].
    rc = run(ops, RTK_OV, ov.x1 - ov.x0, ov.y1 - ov.y0, {out.data(), batches.data(), segs.data()}, gp, a);
    rt_overlay_free(&ov);
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    NREmuContext ctx;
    NRBackend ops;
    rt_emu_backend(&ctx, &ops, 0);
    const int W = 1280, H = 720;

    // 1. Super 8 gate with weave, blurred bars, crisp stamp and display.
    RTParams p;
    rt_defaults(&p);
    p.aspect = 17;
    p.aspBars = 2;
    p.aspSoft = 0.3;
    p.frame = 12;
    p.time_s = 4000.3;
    p.stampOn = 1;
    p.burnIn = 0;
    p.osdRec = 1;
    p.osdCounter = 1;
    p.osdBattery = 1;
    rt_copy_text(p.time, "11:59:40 pm");
    // The third buffer holds 0x1E000 / 4 = 30720 floats and is shared by the next two kernel runs.
    std::vector<float> src((size_t)W * H * 4), out((size_t)W * H * 4), small(0x1E000 / 4);
    picture(src, W, H);
    float block[RT_FRAME_BLOCK];
    rt_frame_setup(&p, W, H, block);
    RTGP gp = {W, H, 1, 1};
    NRA a = args();
    a.i[1] = 4 * W;
    a.i[2] = 4;
    a.i[3] = W;
    a.i[4] = H;
    // This pass must come before RTK_FRAME, which is given the same small buffer. Its dispatch
    // size is read from the block, so rt_frame_setup has to run first.
    int rc = run(ops, RTK_FSM, (int)block[16], (int)block[17], {src.data(), small.data(), block}, gp, a);
    a = args();
    a.i[1] = 4 * W;
    a.i[2] = 4;
    a.i[4] = 4 * W;
    a.i[5] = 4;
    rc |= run(ops, RTK_FRAME, W, H, {src.data(), small.data(), block, out.data()}, gp, a);
    // The plan comes from a copy with aspect 0, while the overlay call still receives p with its
    // aspect of 17.
    RTParams q = p;
    q.aspect = 0;
    RTPlan pl;
    rt_plan(W, H, &q, &pl);
    rc |= overlay(ops, p, pl, out, W, H) < 0;
    // Results were gathered with |=, so one failed step skips the PNG and ends the program before
    // the second picture.
    if (rc || write_png(dir + "/rt_crisp.png", out, W, H))
        return 1;

    // 2. Stamp burnt into a 4:3 raster of 240 lines, upscaled with hard-ish
    //    pixel edges into the pillarboxed frame.
    rt_defaults(&p);
    p.lines = 240;
    p.upscaleSharp = 0.6;
    p.fieldMode = 0;
    p.stampOn = 1;
    p.osdRec = 1;
    p.time_s = 10.2;
    p.stampColour = 1;
    rt_plan(W, H, &p, &pl);
    const int gw = pl.gw, gh = pl.gh, N = gw * gh;
    std::vector<float> planes((size_t)3 * N);
    // Nearest-neighbour sampling from interleaved pixels into three planes of N floats each. With
    // H = 720 and gh = 240, raster row 1 reads source row 3. Columns are taken only from the
    // picture area that starts at pl.x0 and is pl.rw wide.
    for (int y = 0; y < gh; y++)
        for (int x = 0; x < gw; x++) {
            const float *s = &src[((size_t)(y * H / gh) * W + pl.x0 + x * pl.rw / gw) * 4];
            for (int c = 0; c < 3; c++)
                planes[(size_t)c * N + y * gw + x] = s[c];
        }
    // Burning in happens before the upscale, so the stamp is enlarged together with the raster's
    // pixels.
    burn_overlays(&p, &planes[0], &planes[N], &planes[2 * N], gw, gh);
    std::vector<int> xi(pl.rw), j0(H), j1(H);
    std::vector<float> xf(pl.rw), fy(H), xt(2 * pl.rw), yt(3 * H);
    rt_up_tables(&p, &pl, xi.data(), xf.data(), j0.data(), j1.data(), fy.data());
    // Packs the tables end to end: x indices then x fractions, and below, both row indices then
    // the row fractions. The offsets pl.rw, H and 2 * H must match this layout.
    for (int x = 0; x < pl.rw; x++) {
        xt[x] = (float)xi[x];
        xt[pl.rw + x] = xf[x];
    }
    for (int y = 0; y < H; y++) {
        yt[y] = (float)j0[y];
        yt[H + y] = (float)j1[y];
        yt[2 * H + y] = fy[y];
    }
    // The last two fields carry the raster size here, where the earlier runs passed 1 and 1.
    RTGP gu = {W, H, gw, gh};
    a = args();
    a.i[1] = 4 * W;
    a.i[2] = 4;
    a.i[4] = 4 * W;
    a.i[5] = 4;
    a.i[6] = pl.x0;
    a.i[7] = pl.rw;
    a.f[0] = 1.0f;
    rc = run(ops, RTK_UP, W, H, {src.data(), planes.data(), xt.data(), yt.data(), out.data()}, gu, a);
    if (rc || write_png(dir + "/rt_burnt.png", out, W, H))
        return 1;
    return 0;
}
