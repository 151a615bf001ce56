// Look kernels run on the emulation backend from the embedded kernel text's
// C build: downscale, upscale and mix, crisp overlay, framing.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "rt_test_util.h"

namespace {

// Gives the raw bit pattern. Comparing patterns tells -0 from +0 and lets a NaN equal itself,
// neither of which float == can do, so the exact-copy tests compare through this.
uint32_t bits(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// The inverse of bits(). It lets a test place a NaN with a chosen payload in a frame.
float from_bits(uint32_t u)
{
    float f;
    memcpy(&f, &u, 4);
    return f;
}

TEST(RtKernels, ListNamesAndText)
{
    int n = 0;
    const char *const *names = rt_kernel_names(&n);
    ASSERT_EQ(n, 6);
    const char *want[] = {"k_dsh", "k_dsv", "k_up", "k_ov", "k_fsm", "k_frame"};
    for (int i = 0; i < 6; i++)
        EXPECT_STREQ(names[i], want[i]);

    // The embedded text carries the prelude inline and every look kernel.
    std::string text = kVQKernelsMSL;
    // The struct, the prelude's hash and no remaining include line together show that the prelude
    // was expanded in place. The later offset comparison also fixes the order: the struct comes
    // before the prelude's guard.
    EXPECT_NE(text.find("typedef struct RTGP"), std::string::npos);
    EXPECT_NE(text.find("nr_hmix"), std::string::npos);
    EXPECT_EQ(text.find("#include \"nr_prelude.h\""), std::string::npos);
    EXPECT_LT(text.find("typedef struct RTGP"), text.find("NR_KERN_PRELUDE_H"));
    for (const char *k : want)
        EXPECT_NE(text.find(std::string("NR_KERNEL(") + k + ")"), std::string::npos) << k;

    RtEmu emu(2);
    NRA a = rt_args();
    RTGP gp = {1, 1, 1, 1};
    // Six names give the ids 0 to 5, so 6 is the first one out of range. The grid is not empty
    // here, so -1 can only come from the id.
    EXPECT_EQ(emu.run(6, 1, 1, {}, gp, a), -1); // past the last look kernel
    EXPECT_EQ(emu.run(-1, 1, 1, {}, gp, a), -1);
    // The same bad id with a width of 0 returns 0, so the check for an empty grid has to come
    // before the check of the id.
    EXPECT_EQ(emu.run(6, 0, 1, {}, gp, a), 0); // empty grid: nothing, whatever the id
}

// ---------------------------------------------------------------- downscale

TEST(RtKernels, AreaDownscaleMatchesTheWeightTables)
{
    RtEmu emu(3);
    // Neither 70 / 23 nor 61 / 17 is a whole number, so output cells share source pixels and need
    // fractional weights. The window covers columns 10 to 79 of 97, which also exercises the
    // horizontal offset.
    const int W = 97, H = 61, x0 = 10, rw = 70, gw = 23, gh = 17, N = gw * gh;
    RtFrame src(W, H, 4, 1); // a bottom-up host image
    src.fill_pattern(11);
    int tx = 0, ty = 0;
    // Both tables come back as heap blocks owned by the test and freed at its end. tx and ty
    // receive the number of weight slots per output cell, which is the row stride inside each
    // table.
    float *xt = axis_table(rw, gw, &tx);
    float *yt = axis_table(H, gh, &ty);
    ASSERT_TRUE(xt && yt);

    // The horizontal pass keeps all H source rows, so the intermediate is gw x H x 3. The output
    // has room for three sets of three planes, zeroed so that a stray write to the wrong set
    // shows.
    std::vector<float> tmp((size_t)gw * H * 3, 0.0f), planes((size_t)9 * N, 0.0f);
    RTGP gp = {W, H, gw, gh};
    NRA a = rt_args();
    src.geometry(a, 0);
    a.i[3] = x0;
    a.i[4] = tx;
    ASSERT_EQ(emu.run(RTK_DSH, gw, H, {src.data.data(), xt, tmp.data()}, gp, a), 0);
    NRA b = rt_args();
    // The offset counts floats: N = 23 x 17 = 391, so set 1 starts at 1173.
    b.i[0] = 3 * N * 1; // plane set 1
    b.i[1] = ty;
    ASSERT_EQ(emu.run(RTK_DSV, gw, gh, {tmp.data(), yt, planes.data()}, gp, b), 0);

    // Reference in double from the same tables.
    for (int j = 0; j < gh; j++)
        for (int i = 0; i < gw; i++)
            for (int c = 0; c < 3; c++) {
                double sum = 0;
                // For n output cells a table holds n first-source indices, then n tap counts, then
                // n rows of weights. Only the first yn or xn weights of a row are used. The xs
                // values are relative to the window, hence the added x0 when reading the source.
                int ys = (int)yt[j], yn = (int)yt[gh + j];
                int xs = (int)xt[i], xn = (int)xt[gw + i];
                for (int kv = 0; kv < yn; kv++) {
                    double row = 0;
                    for (int kh = 0; kh < xn; kh++)
                        row += (double)xt[2 * gw + i * tx + kh] * src.px(x0 + xs + kh, ys + kv)[c];
                    sum += (double)yt[2 * gh + j * ty + kv] * row;
                }
                // Planes are stored one channel after another, each row by row. The tolerance
                // covers float kernel sums over two passes against a double reference.
                ASSERT_NEAR(planes[3 * N + c * N + j * gw + i], sum, 2e-5) << i << "," << j << " c" << c;
            }
    // Plane sets 0 and 2 are left alone.
    for (int k = 0; k < 3 * N; k++) {
        ASSERT_EQ(planes[k], 0.0f);
        ASSERT_EQ(planes[6 * N + k], 0.0f);
    }
    free(xt);
    free(yt);
}

// ---------------------------------------------------------------- upscale

struct UpRig {
    RTParams p;
    RTPlan pl;
    std::vector<float> xtab, ytab, planes;
    // The plan has to exist before the tables and the planes, because it supplies the raster size.
    // The plane values cycle through 101 distinct steps from 0 to 1 (i = 3 gives 111 % 101 = 10,
    // so 0.10), so neighbouring samples differ and a wrong index changes the result.
    UpRig(int W, int H, double aspect, double lines)
    {
        rt_defaults(&p);
        p.aspect = aspect;
        p.lines = lines;
        p.upscaleSharp = 0.3;
        rt_plan(W, H, &p, &pl);
        rt_flat_up_tables(p, pl, &xtab, &ytab);
        int N = pl.gw * pl.gh;
        planes.resize(3 * N);
        for (int i = 0; i < 3 * N; i++)
            planes[i] = (float)((i * 37) % 101) / 100.0f;
    }
    int run(RtEmu &emu, RtFrame &src, RtFrame &out, float mix)
    {
        // Argument slots are shared: source geometry starts at 0, output geometry at 3, and the
        // picture window follows at 6 and 7. The buffer order in the call below is part of the
        // kernel's interface as well.
        NRA a = rt_args();
        src.geometry(a, 0);
        out.geometry(a, 3);
        a.i[6] = pl.x0;
        a.i[7] = pl.rw;
        a.f[0] = mix;
        RTGP gp = {pl.W, pl.H, pl.gw, pl.gh};
        return emu.run(RTK_UP, pl.W, pl.H, {src.data.data(), planes.data(), xtab.data(), ytab.data(), out.data.data()},
                       gp, a);
    }
    // Bilinear reference for one channel at full mix. It is valid only for x inside the window,
    // from x0 to x0 + rw - 1, since the horizontal table is indexed by x - x0.
    float raster(int x, int y, int c) const
    {
        auto lerp = [](float a, float b, float t) { return a + (b - a) * t; };
        int xx = x - pl.x0, gw = pl.gw, H = pl.H, n = gw * pl.gh;
        // The horizontal table stores just the left sample and a fraction, so the right neighbour
        // is clamped here to the last column. The vertical table stores both rows and then the
        // fraction, so it needs no clamp.
        int i0 = (int)xtab[xx], i1 = i0 + 1 < gw ? i0 + 1 : gw - 1;
        float fx = xtab[pl.rw + xx];
        int j0 = (int)ytab[y], j1 = (int)ytab[H + y];
        float fy = ytab[2 * H + y];
        const float *P = planes.data() + c * n;
        return lerp(lerp(P[j0 * gw + i0], P[j0 * gw + i1], fx), lerp(P[j1 * gw + i0], P[j1 * gw + i1], fx), fy);
    }
};

TEST(RtKernels, UpscaleMixZeroIsTheSource)
{
    RtEmu emu;
    UpRig rig(64, 36, 1, 18);
    // Makes sure that there are bars: the loop below then also proves that mix 0 returns the
    // source outside the window, not black.
    ASSERT_EQ(rig.pl.x0, 8);
    RtFrame src(64, 36, 4, 1), out(64, 36, 4);
    src.fill_pattern(5);
    ASSERT_EQ(rig.run(emu, src, out, 0.0f), 0);
    for (int y = 0; y < 36; y++)
        for (int x = 0; x < 64; x++)
            for (int c = 0; c < 4; c++)
                ASSERT_EQ(bits(out.px(x, y)[c]), bits(src.px(x, y)[c])) << x << "," << y;
}

TEST(RtKernels, UpscaleFullMixPillarboxAndAlpha)
{
    RtEmu emu;
    UpRig rig(64, 36, 1, 18);
    RtFrame src(64, 36, 4), out(64, 36, 4);
    src.fill_pattern(6);
    ASSERT_EQ(rig.run(emu, src, out, 1.0f), 0);
    for (int y = 0; y < 36; y++)
        for (int x = 0; x < 64; x++) {
            const float *o = out.px(x, y);
            // The window is half open: column x0 belongs to the picture, column x0 + rw is already
            // bar.
            bool in = x >= rig.pl.x0 && x < rig.pl.x0 + rig.pl.rw;
            for (int c = 0; c < 3; c++) {
                if (in)
                    ASSERT_NEAR(o[c], rig.raster(x, y, c), 1e-6f) << x << "," << y;
                else
                    ASSERT_EQ(o[c], 0.0f) << x << "," << y; // the pillarbox bars
            }
            ASSERT_EQ(o[3], src.px(x, y)[3]); // source alpha kept
        }

    // A 3-component output gets no alpha write (it would land on the next
    // pixel's red); a 3-component source gives alpha 1 in a 4-component output.
    RtFrame out3(64, 36, 3);
    ASSERT_EQ(rig.run(emu, src, out3, 0.0f), 0);
    for (int y = 0; y < 36; y++)
        for (int x = 0; x < 64; x++)
            for (int c = 0; c < 3; c++)
                ASSERT_EQ(out3.px(x, y)[c], src.px(x, y)[c]);
    RtFrame src3(64, 36, 3), out4(64, 36, 4);
    src3.fill_pattern(2);
    // Alpha must be exactly 1 even at half mix, so it is not blended with anything.
    ASSERT_EQ(rig.run(emu, src3, out4, 0.5f), 0);
    for (int y = 0; y < 36; y++)
        for (int x = 0; x < 64; x++)
            ASSERT_EQ(out4.px(x, y)[3], 1.0f);
}

// ---------------------------------------------------------------- crisp overlay

TEST(RtKernels, OverlayLeavesUncoveredPixelsBitIdentical)
{
    RtEmu emu;
    // The exponent is all ones and the quiet bit, bit 22, is clear. Quieting would turn the
    // pattern into 0x7FE00001, which the bit comparison catches even though the value is still a
    // NaN.
    const uint32_t kSignalling = 0x7FA00001u; // any arithmetic would quiet it
    RtFrame f(40, 30, 4);
    for (float &v : f.data)
        v = from_bits(kSignalling);
    // The patch spans 10 to 29 by 10 to 19 and contains the whole overlay box, so covered pixels
    // blend ordinary numbers instead of NaNs.
    for (int y = 10; y < 20; y++) // a normal patch under the capsule
        for (int x = 10; x < 30; x++)
            for (int c = 0; c < 4; c++)
                f.px(x, y)[c] = 0.25f;

    RTOverlay ov;
    memset(&ov, 0, sizeof ov);
    RTDrawCtx ctx = {nullptr, &ov, 40, 30};
    RTSeg s = {15, 15, 25, 15, 1.5f};
    const float red[3] = {1, 0, 0};
    draw_segs(&ctx, &s, 1, red, 0.8f);
    ASSERT_EQ(ov.nbatch, 1);
    // The box is the segment grown by 3 on each side: 15 - 3 = 12, 25 + 3 = 28, 15 + 3 = 18.
    // Coverage ends 2 from the line, which leaves a pixel of margin where nothing may change.
    EXPECT_EQ(ov.x0, 12);
    EXPECT_EQ(ov.y0, 12);
    EXPECT_EQ(ov.x1, 28);
    EXPECT_EQ(ov.y1, 18);
    ASSERT_EQ(rt_run_overlay(emu, ov, f), 0);
    int covered = 0;
    for (int y = 0; y < 30; y++)
        for (int x = 0; x < 40; x++) {
            float cov = 0;
            // Coverage is measured from the pixel centre to the nearest point of the segment.
            // Pixel (15, 15) has its centre at (15.5, 15.5), so d = 0.5 and cov = 1.5. Values
            // within 1e-4 of zero are not checked, because rounding may put them on either side.
            float px = x + 0.5f, py = y + 0.5f;
            float dx = px < 15 ? 15 - px : (px > 25 ? px - 25 : 0), dy = py - 15;
            float d = sqrtf(dx * dx + dy * dy);
            cov = 1.5f - d + 0.5f;
            const float *p = f.px(x, y);
            if (cov > 1e-4f) {
                covered++;
                ASSERT_GT(p[0], 0.25f) << x << "," << y;
                ASSERT_LT(p[1], 0.25f);
                ASSERT_EQ(p[3], 0.25f); // alpha never touched
            } else if (cov < -1e-4f) {
                for (int c = 0; c < 4; c++)
                    ASSERT_EQ(bits(p[c]), (x >= 10 && x < 30 && y >= 10 && y < 20) ? bits(0.25f) : kSignalling)
                        << x << "," << y;
            }
        }
    // Without this the test would pass if no pixel counted as covered.
    EXPECT_GT(covered, 20);
    rt_overlay_free(&ov);
}

// ---------------------------------------------------------------- framing

struct FrameRig {
    RTParams p;
    float block[RT_FRAME_BLOCK];
    std::vector<float> small;
    // 0x1E000 is a size in bytes, so the buffer holds 30720 floats, or 10240 cells of three
    // channels.
    FrameRig() : small(0x1E000 / 4, 0.0f) { rt_defaults(&p); }
    int run(RtEmu &emu, RtFrame &src, RtFrame &out)
    {
        // Setup must come first: the bar mode and the small copy's size, in entries 16 and 17, are
        // read back from the block it fills.
        rt_frame_setup(&p, src.W, src.H, block);
        RTGP gp = {src.W, src.H, 1, 1};
        // Only blurred bars need the small copy, and it must be finished before the frame kernel
        // reads it. In the other modes the buffer is still bound but not refreshed.
        if (block[RTF_BARS] == 2.0f) {
            NRA a = rt_args();
            src.geometry(a, 0);
            a.i[3] = src.W;
            a.i[4] = src.H;
            int rc = emu.run(RTK_FSM, (int)block[16], (int)block[17], {src.data.data(), small.data(), block}, gp, a);
            if (rc)
                return rc;
        }
        // Fresh arguments are needed because slots 3 and 4 held the source size for the small
        // copy, while here the output geometry starts at 3.
        NRA a = rt_args();
        src.geometry(a, 0);
        out.geometry(a, 3);
        return emu.run(RTK_FRAME, src.W, src.H, {src.data.data(), small.data(), block, out.data.data()}, gp, a);
    }
};

TEST(RtKernels, FrameNativeIsAnExactCopy)
{
    RtEmu emu;
    FrameRig rig;
    rig.p.aspect = 0;
    // Whichever row order the output has, one of the two passes uses a source stored the other way
    // up.
    for (int bottom_up : {0, 1}) {
        RtFrame src(50, 31, 4, bottom_up), out(50, 31, 4);
        src.fill_pattern(9);
        ASSERT_EQ(rig.run(emu, src, out), 0);
        for (int y = 0; y < 31; y++)
            for (int x = 0; x < 50; x++)
                for (int c = 0; c < 4; c++)
                    ASSERT_EQ(bits(out.px(x, y)[c]), bits(src.px(x, y)[c])) << x << "," << y << " c" << c;
    }
    // 3-component source into 4 components: alpha 1; into 3: no alpha write.
    RtFrame src3(50, 31, 3), out4(50, 31, 4), out3(50, 31, 3);
    src3.fill_pattern(4);
    ASSERT_EQ(rig.run(emu, src3, out4), 0);
    ASSERT_EQ(rig.run(emu, src3, out3), 0);
    for (int y = 0; y < 31; y++)
        for (int x = 0; x < 50; x++) {
            ASSERT_EQ(out4.px(x, y)[3], 1.0f);
            for (int c = 0; c < 3; c++)
                ASSERT_EQ(out3.px(x, y)[c], src3.px(x, y)[c]);
        }
}

TEST(RtKernels, FrameLetterboxCropFitAndBars)
{
    RtEmu emu;
    FrameRig rig;
    rig.p.aspect = 9; // 2.35:1 on a 2:1 frame: a band 200 x 85.1
    RtFrame src(200, 100, 4), out(200, 100, 4);
    src.fill_pattern(1);
    ASSERT_EQ(rig.run(emu, src, out), 0);
    for (int x = 0; x < 200; x++) {
        // The band runs from (100 - 85.1) / 2 = 7.45 to 92.55. Rows 7 and 92 are cut by its edges
        // and are left out; 5 and 94 are clearly bar, 8 and 91 the first and last full picture
        // rows.
        for (int y : {0, 5, 94, 99})
            for (int c = 0; c < 3; c++)
                ASSERT_EQ(out.px(x, y)[c], 0.0f) << x << "," << y;
        for (int y : {8, 50, 91})
            for (int c = 0; c < 4; c++)
                ASSERT_EQ(out.px(x, y)[c], src.px(x, y)[c]) << x << "," << y; // crop, scale 1
    }

    // Dark grey bars.
    rig.p.aspBars = 1;
    ASSERT_EQ(rig.run(emu, src, out), 0);
    EXPECT_EQ(out.px(10, 2)[0], 0.016f);
    EXPECT_EQ(out.px(10, 2)[2], 0.016f);

    // Fit: the picture shrinks into the band; left and right of it are bars.
    rig.p.aspBars = 0;
    rig.p.aspFit = 1;
    ASSERT_EQ(rig.run(emu, src, out), 0);
    // Fitting 2:1 into a height of 85.1 gives a width of about 170.2, so each side bar is about
    // 14.9 columns wide and columns 2 and 197 lie well inside them.
    EXPECT_EQ(out.px(2, 50)[0], 0.0f);
    EXPECT_EQ(out.px(197, 50)[1], 0.0f);
    EXPECT_GT(out.px(100, 50)[1], 0.0f);

    // Blurred fill: a flat picture gives bars of 0.42 of it.
    RtFrame flat(96, 54, 3), fout(96, 54, 3);
    for (float &v : flat.data)
        v = 0.5f;
    rig.p.aspFit = 0;
    rig.p.aspBars = 2;
    ASSERT_EQ(rig.run(emu, flat, fout), 0);
    EXPECT_EQ(rig.block[RTF_SMALLH], 27.0f);
    // The band on 96 x 54 is about 40.9 rows high, so row 0 is bar and row 27 picture. Averaging
    // and blurring a constant 0.5 must leave it at exactly 0.5, hence the exact comparison.
    EXPECT_EQ(fout.px(40, 0)[0], 0.5f * 0.42f);
    EXPECT_NEAR(fout.px(40, 27)[0], 0.5f, 1e-6f);
}

TEST(RtKernels, FrameOverscanEdgeAndGateGlow)
{
    RtEmu emu;
    FrameRig rig;
    RtFrame white(100, 100, 3), out(100, 100, 3);
    for (float &v : white.data)
        v = 1.0f;
    rig.p.aspect = 20;
    ASSERT_EQ(rig.run(emu, white, out), 0);
    // On an all-white frame the output is the edge shading itself, so these bounds apply directly
    // to its strength.
    float centre = out.px(50, 50)[0], edge = out.px(0, 50)[0];
    EXPECT_NEAR(centre, 1.0f, 1e-6f);
    EXPECT_LT(edge, 0.6f);
    EXPECT_GT(edge, 0.35f);
    EXPECT_GT(out.px(1, 50)[0], edge); // rising away from the edge

    // Film gate on black: outside the gate only the warm halo.
    RtFrame black(200, 100, 3), gout(200, 100, 3);
    rig.p.aspect = 16;
    rig.p.aspWeave = 0;
    ASSERT_EQ(rig.run(emu, black, gout), 0);
    const float *g = gout.px(30, 50);
    // Asserted first because the next checks divide by red. The ratios test the halo's tint
    // independently of its brightness at this distance.
    ASSERT_GT(g[0], 0.0f);
    EXPECT_NEAR(g[1] / g[0], 0.85f, 1e-5);
    EXPECT_NEAR(g[2] / g[0], 0.7f, 1e-5);
    EXPECT_LE(g[0], 0.035f);
}

TEST(RtKernels, SmallCopyCells)
{
    RtEmu emu;
    RtFrame src(24, 36, 4);
    src.fill_pattern(8);
    float block[RT_FRAME_BLOCK] = {0};
    block[16] = 48; // more cells than columns: every other cell is empty
    block[17] = 4;
    // Filled with -1 so that an empty cell passes only if the kernel really writes 0 to it.
    std::vector<float> small(48 * 4 * 3, -1.0f);
    NRA a = rt_args();
    src.geometry(a, 0);
    a.i[3] = 24;
    a.i[4] = 36;
    RTGP gp = {24, 36, 1, 1};
    ASSERT_EQ(emu.run(RTK_FSM, 48, 4, {src.data.data(), small.data(), block}, gp, a), 0);
    for (int cy = 0; cy < 4; cy++)
        for (int cx = 0; cx < 48; cx++) {
            // Integer division makes the even cells empty and gives each odd cell one column: cell
            // 0 spans 0 to 0, cell 1 spans 0 to 1, cell 3 spans 1 to 2.
            int xa = cx * 24 / 48, xb = (cx + 1) * 24 / 48;
            for (int c = 0; c < 3; c++) {
                float v = small[(cy * 48 + cx) * 3 + c];
                if (xa == xb) {
                    ASSERT_EQ(v, 0.0f);
                    continue;
                }
                // One column wide: every second row of the 9-row cell.
                float s = 0;
                // 36 rows over 4 cells give 9 rows each. Steps of two from the cell's top take
                // rows 0, 2, 4, 6 and 8, hence the division by 5.
                for (int y = cy * 9; y < cy * 9 + 9; y += 2)
                    s += src.px(xa, y)[c];
                ASSERT_NEAR(v, s / 5.0f, 1e-6f);
            }
        }
}

} // namespace
