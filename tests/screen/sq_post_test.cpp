// The optical post stage of the screen render, kernel by kernel on the
// emulation backend, against small models of each kernel's formula written
// in the test: mip levels, depth-of-field gather, colour-filter sampling,
// eyepiece mask, halation and bloom, auto exposure, camera response and the
// encode into the host image.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <vector>

#include "sq_core.h"
#include "sq_gpu.h"
#include "sq_kfn_shim.h"

namespace {

using Buf = std::vector<float>;

// Holds the context and backend table that a test's kernel calls go through. Both live as long as
// the object, so an Emu must outlive the runs made with it.
struct Emu {
    NREmuContext ctx;
    NRBackend ops;
    Emu() { sq_emu_backend(&ctx, &ops, 2); }
    // Passes the raw data pointers on in list order, so that order must match the kernel's buffer
    // order. No lengths are passed, so the caller must size each vector for w, h and the kernel's
    // layout. The tests read a return of 0 as success.
    int run(int kernel, int w, int h, std::vector<float *> bufs, const SQG &g, NRA &a)
    {
        std::vector<NRBuffer> b(bufs.begin(), bufs.end());
        return ops.run(ops.ctx, kernel, w, h, b.data(), (int)b.size(), &g, sizeof g, &a);
    }
};

// Zeroed first, so any slot a test leaves alone has a known value instead of stack garbage.
NRA no_args()
{
    NRA a;
    memset(&a, 0, sizeof a);
    return a;
}

// Tests overwrite fields on the returned block, after setup_g has run, so their values reach the
// kernel exactly as written.
SQG frame_block(int W, int H)
{
    SQParams p;
    sq_defaults(&p);
    SQG g;
    setup_g(&g, &p, W, H, 3, 0.125);
    return g;
}

// A frame of varied values: some dark, some far above 1.
Buf picture(int W, int H, int seed, float top = 3.0f)
{
    Buf f((size_t)W * H * 3);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            for (int k = 0; k < 3; k++)
                f[((size_t)y * W + x) * 3 + k] = top * t_h2(x, y, seed + k) * t_h2(y, x, seed + 7 * k + 1);
    return f;
}

float mixf(float a, float b, float t)
{
    return a + (b - a) * t;
}

// Needs e0 and e1 to differ, since their difference is the divisor. Halfway gives exactly half:
// for edges 0.45 and 2.0, x = 1.225 gives t = 0.5 and 0.25 * 2 = 0.5.
float smoothf(float e0, float e1, float x)
{
    float t = fminf(fmaxf((x - e0) / (e1 - e0), 0.0f), 1.0f);
    return t * t * (3 - 2 * t);
}

// Rec. 709 luma weights, which sum to 1, so a grey pixel returns its own value.
float lum(const float *c)
{
    return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
}

// 2 x 2 box average, edges clamped.
Buf half(const Buf &f, int w, int h)
{
    // Sizes round up, so an odd last column or row still gets a cell: 7 x 5 becomes 4 x 3.
    int hw = (w + 1) / 2, hh = (h + 1) / 2;
    Buf o((size_t)hw * hh * 3);
    for (int y = 0; y < hh; y++)
        for (int x = 0; x < hw; x++)
            for (int k = 0; k < 3; k++) {
                // Clamped reads count a border pixel more than once, so there are four terms in
                // each sum and the factor 0.25 holds at the edges too.
                float s = 0;
                for (int j = 0; j < 2; j++)
                    for (int i = 0; i < 2; i++)
                        s += f[((size_t)std::min(2 * y + j, h - 1) * w + std::min(2 * x + i, w - 1)) * 3 + k];
                o[((size_t)y * hw + x) * 3 + k] = s * 0.25f;
            }
    return o;
}

// Clamped bilinear read of a level, pixel centres at +0.5.
void level_at(const Buf &b, int w, int h, float fx, float fy, float *out)
{
    // The upper limit of w - 1.001 keeps ix + 1 inside the level. For w = 40 the position stops at
    // 38.999, so ix is 38 and the weight of pixel 39 is at most 0.999.
    fx = fminf(fmaxf(fx - 0.5f, 0.0f), (float)w - 1.001f);
    fy = fminf(fmaxf(fy - 0.5f, 0.0f), (float)h - 1.001f);
    int ix = (int)fx, iy = (int)fy;
    float ax = fx - ix, ay = fy - iy;
    // Matters for a level one pixel wide or high, where the clamp leaves index 0 and there is no
    // neighbour to read.
    int ix1 = ix + 1 < w ? ix + 1 : ix, iy1 = iy + 1 < h ? iy + 1 : iy;
    for (int k = 0; k < 3; k++) {
        auto p = [&](int xx, int yy) { return b[((size_t)yy * w + xx) * 3 + k]; };
        out[k] = mixf(mixf(p(ix, iy), p(ix1, iy), ax), mixf(p(ix, iy1), p(ix1, iy1), ax), ay);
    }
}

// ---------------------------------------------------------------- mip levels

TEST(SqPost, DownsampleAveragesTwoByTwoWithClampedEdges)
{
    Emu emu;
    const int W = 7, H = 5; // odd sizes: the last column and row repeat
    SQG g = frame_block(W, H);
    // The output starts at -1, a value no average of this picture can have, so a cell the kernel
    // skips fails the comparison.
    Buf F = picture(W, H, 11), L(4 * 3 * 3, -1.0f);
    NRA a = no_args();
    // The arguments carry the source size, while the run size below is that of the smaller output,
    // 4 x 3.
    a.i[0] = W;
    a.i[1] = H;
    ASSERT_EQ(emu.run(SQK_DOWN2, 4, 3, {F.data(), L.data()}, g, a), 0);
    Buf want = half(F, W, H);
    for (size_t k = 0; k < want.size(); k++)
        EXPECT_NEAR(L[k], want[k], 1e-6f) << k;
    // the corner cell of an odd frame: the last pixel four times
    EXPECT_NEAR(L[(2 * 4 + 3) * 3], F[((H - 1) * W + W - 1) * 3], 1e-6f);
}

// ---------------------------------------------------------------- depth of field

struct DofCase {
    // N is the number of taps per pixel. In the model, bokeh 1 narrows the disc to an oval, 2
    // makes it a hexagon and 0 leaves it round.
    int N, bokeh;
    // cateye sets how far the clipping circle shifts towards the frame's edge; pop sets how much
    // extra weight bright taps get.
    float cateye, pop;
};

// Builds the mip chain with half(), so the gather is tested apart from the downsample kernel. It
// then repeats the whole gather per pixel in plain code and compares. Constants, tap order and
// skip conditions must all mirror the kernel, since the tolerance is only a few parts in 100000.
TEST(SqPost, DepthOfFieldGatherFollowsTheSunflowerModel)
{
    const int W = 40, H = 24;
    Buf F = picture(W, H, 21, 2.5f);
    Buf l1 = half(F, W, H), l2 = half(l1, (W + 1) / 2, (H + 1) / 2), l3 = half(l2, (W + 3) / 4, (H + 3) / 4);
    // Rounding up in one step gives the same sizes as halving repeatedly: 40 goes to 20, 10 and 5,
    // and 24 to 12, 6 and 3.
    int lw[4] = {W, (W + 1) / 2, (W + 3) / 4, (W + 7) / 8}, lh[4] = {H, (H + 1) / 2, (H + 3) / 4, (H + 7) / 8};
    const Buf *lv[4] = {&F, &l1, &l2, &l3};
    // radii from sharp through every mip level; a NaN radius is sharp too
    Buf Z((size_t)W * H);
    // Radii climb to about 44.6 at the far corner. The scattered 0.49 values sit just under the
    // 0.5 threshold, so sharp pixels also occur between heavily blurred ones.
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            Z[(size_t)y * W + x] = (x % 8 == 0 && y % 3 == 0) ? 0.49f : 0.3f + 0.9f * (float)x + 0.4f * (float)y;
    Z[5] = NAN;
    // The last case has a single tap, which the cat's eye circle can clip, so it can reach the
    // branch where no weight is left.
    const DofCase cases[] = {{16, 0, 0.0f, 0.0f}, {24, 1, 0.0f, 0.7f}, {20, 2, 0.0f, 0.0f}, {16, 0, 0.8f, 1.0f}, {1, 2, 0.3f, 0.2f}};
    Emu emu;
    for (const DofCase &c : cases) {
        SQG g = frame_block(W, H);
        g.dofN = c.N;
        g.bokeh = c.bokeh;
        g.cateye = c.cateye;
        g.pop = c.pop;
        Buf out((size_t)W * H * 3, -1.0f);
        NRA a = no_args();
        // The kernel works on copies because run() takes writable pointers. The model below reads
        // the originals, so a stray write to an input cannot leak into the expected values.
        Buf Fc = F, l1c = l1, l2c = l2, l3c = l3, Zc = Z;
        ASSERT_EQ(emu.run(SQK_DOF, W, H, {Fc.data(), l1c.data(), l2c.data(), l3c.data(), Zc.data(), out.data()}, g, a), 0);
        // Takes positions in full-frame pixels and scales them to the level. Position 20 on level
        // 2 is read at 5, still counted from the pixel's edge, as level_at expects.
        auto mip = [&](int l, float sx, float sy, float *o) {
            l = std::min(std::max(l, 0), 3);
            float s = 1.0f / (float)(1 << l);
            level_at(*lv[l], lw[l], lh[l], sx * s, sy * s, o);
        };
        int blurred = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                size_t q = (size_t)y * W + x;
                float r = Z[q], want[3];
                // Written as a negated comparison so that NaN lands here too; r < 0.5f would be
                // false for NaN and send it into the gather. Sharp pixels must be exact copies,
                // hence EXPECT_EQ.
                if (!(r >= 0.5f)) {
                    for (int k = 0; k < 3; k++)
                        EXPECT_EQ(out[q * 3 + k], F[q * 3 + k]) << x << " " << y;
                    continue;
                }
                blurred++;
                // N taps share a disc of area pi r^2, so each stands for a square of this side.
                // With r = 12 and N = 16 it is about 5.32 pixels.
                float spacing = r * sqrtf(3.14159265f / (float)c.N);
                // The level follows from the tap spacing, so sparse taps read a coarser image. A
                // spacing of 5.32 gives log2(3.19) = 1.67: level 1 blended 0.67 of the way to
                // level 2. The inner limit keeps the logarithm from going negative, the outer one
                // stops at the last level.
                float lev = fminf(log2f(fmaxf(0.6f * spacing, 1.0f)), 3.0f);
                int l0 = (int)lev;
                float lf = lev - (float)l0;
                // The shift grows with distance from the frame centre, and both axes are measured
                // in frame heights so that its direction is true on a wide frame.
                float cx = 1.5f * c.cateye * ((x + 0.5f - W / 2.0f) / H), cy = 1.5f * c.cateye * ((y + 0.5f - H / 2.0f) / H);
                float cl = sqrtf(cx * cx + cy * cy);
                // A shift below 1 keeps the disc's centre inside the clipping circle. With cateye
                // 0.8 the last column gives 1.2 * 0.8125 = 0.975, which is cut back to 0.85.
                if (cl > 0.85f) {
                    cx *= 0.85f / cl;
                    cy *= 0.85f / cl;
                    cl = 0.85f;
                }
                // One jitter value per pixel moves all its taps outwards by the same part of a
                // step. The hash seed has to equal the kernel's, or every tap lands elsewhere.
                float jit = t_h2(x, y, 4242), acc[3] = {0, 0, 0}, ws = 0;
                for (int i = 0; i < c.N; i++) {
                    // The square root gives each tap an equal share of the disc's area, and the
                    // golden angle between successive taps keeps them from lining up in spokes.
                    float rad = sqrtf((i + jit) / (float)c.N), an = (float)i * 2.39996323f;
                    float ux = rad * cosf(an), uy = rad * sinf(an);
                    if (c.bokeh == 2) {
                        // Distance to a hexagon's side, folded into one 60 degree sector. At 0
                        // degrees it is 0.866 / cos(30) = 1, a corner; at 30 degrees it is 0.866,
                        // the middle of a side.
                        float s = 0.8660254f / cosf(fmodf(an, 1.04719755f) - 0.52359878f);
                        ux *= s;
                        uy *= s;
                    } else if (c.bokeh == 1) {
                        ux *= 0.62f;
                    }
                    // A tap counts only if it also lies in the unit circle moved by the shift.
                    // Without a shift the check is skipped, so rounding cannot drop taps on the
                    // rim.
                    if (cl > 0.0001f && (ux + cx) * (ux + cx) + (uy + cy) * (uy + cy) > 1.0f)
                        continue;
                    float px = x + 0.5f + ux * r, py = y + 0.5f + uy * r, col[3], c2[3];
                    mip(l0, px, py, col);
                    // The second read is skipped for a tiny fraction. The model needs the same
                    // cut-off, because 1% of the difference between two levels can far exceed the
                    // tolerance.
                    if (lf > 0.01f && l0 < 3) {
                        mip(l0 + 1, px, py, c2);
                        for (int k = 0; k < 3; k++)
                            col[k] = mixf(col[k], c2[k], lf);
                    }
                    // The weight rises from 1 at luminance 0.45 to 1 + 3 * pop at 2.0. With pop 1
                    // a very bright tap counts four times. It uses the colour after the level
                    // blend.
                    float w = 1.0f + c.pop * smoothf(0.45f, 2.0f, lum(col)) * 3.0f;
                    for (int k = 0; k < 3; k++)
                        acc[k] += col[k] * w;
                    ws += w;
                }
                for (int k = 0; k < 3; k++) {
                    // If every tap was clipped there is nothing to divide by, and the pixel keeps
                    // its source colour.
                    want[k] = ws > 0 ? acc[k] / ws : F[q * 3 + k];
                    EXPECT_NEAR(out[q * 3 + k], want[k], 2e-5f * (1.0f + fabsf(want[k])))
                        << "N " << c.N << " bokeh " << c.bokeh << " cateye " << c.cateye << " at " << x << " " << y;
                }
            }
        // Guards the test itself: were most radii sharp, the loop would pass while checking little
        // more than copying.
        EXPECT_GT(blurred, W * H / 2);
    }
}

// Single bright point: the gather's footprint is the bokeh shape.  The
// hexagon reaches its full radius at 0 degrees and 0.866 of it at 30; the
// oval is 0.62 as wide as it is high.
TEST(SqPost, BokehShapesOfABrightPoint)
{
    const int W = 64, H = 64;
    Buf F((size_t)W * H * 3, 0.0f);
    for (int k = 0; k < 3; k++)
        F[((size_t)32 * W + 32) * 3 + k] = 1.0f;
    Buf l1 = half(F, W, H), l2 = half(l1, 32, 32), l3 = half(l2, 16, 16);
    Emu emu;
    // Runs a uniform blur and returns the furthest lit step along a direction. The steps are
    // tenths of (dx, dy), so with a component of 10 each step is one pixel and the result is a
    // radius in pixels.
    auto reach = [&](int bokeh, int dx, int dy) {
        SQG g = frame_block(W, H);
        // Tap spacing is 12 * sqrt(pi / 400), about 1.06. Times 0.6 that is below 1, so the level
        // is 0 and the coarser images cannot widen the footprint.
        g.dofN = 400;
        g.bokeh = bokeh;
        g.cateye = 0;
        g.pop = 0;
        Buf Zr((size_t)W * H, 12.0f), out((size_t)W * H * 3, 0.0f), Fc = F;
        NRA a = no_args();
        // 400 taps over radius 12 lie about a pixel apart: level 0 is read
        emu.run(SQK_DOF, W, H, {Fc.data(), l1.data(), l2.data(), l3.data(), Zr.data(), out.data()}, g, a);
        // the furthest pixel along (dx, dy) from the point still lit
        int far = 0;
        // The walk goes on past dark pixels and keeps the last lit one, because individual taps
        // may miss the point and leave gaps inside the shape.
        for (int s = 0; s < 30; s++) {
            int x = 32 + (int)lroundf(dx * s * 0.1f), y = 32 + (int)lroundf(dy * s * 0.1f);
            if (x < 0 || y < 0 || x >= W || y >= H)
                break;
            if (out[((size_t)y * W + x) * 3] > 1e-6f)
                far = s;
        }
        return far;
    };
    // oval: narrower across than down
    EXPECT_LT(reach(1, 10, 0), reach(1, 0, 10));
    // One pixel of slack covers the bilinear spread of the point and the discrete taps.
    EXPECT_NEAR(reach(0, 10, 0), reach(0, 0, 10), 1);
    EXPECT_NEAR(reach(0, 10, 0), 12, 1);
    // The oval's half width should be 0.62 * 12 = 7.44 pixels.
    EXPECT_NEAR(reach(1, 10, 0), 0.62 * 12, 1);
}

// ---------------------------------------------------------------- sensor and eyepiece

TEST(SqPost, ColourFilterMosaicAveragesItsOwnColour)
{
    const int W = 9, H = 6;
    Buf T = picture(W, H, 31), F0 = picture(W, H, 41);
    for (float mo : {1.0f, 0.35f}) {
        SQG g = frame_block(W, H);
        g.mo = mo;
        // T is the input the mosaic samples. F is both input and output, as the result is blended
        // over what it already holds.
        Buf Tc = T, F = F0;
        Emu emu;
        NRA a = no_args();
        ASSERT_EQ(emu.run(SQK_MOIRE, W, H, {Tc.data(), F.data()}, g, a), 0);
        // The sampled image must come back unchanged.
        EXPECT_EQ(Tc, T);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                for (int k = 0; k < 3; k++) {
                    float s = 0;
                    int n = 0;
                    for (int yy = y - 1; yy <= y + 1; yy++)
                        for (int xx = x - 1; xx <= x + 1; xx++) {
                            // Neighbours off the frame are left out instead of clamped, so the
                            // divisor n shrinks at the border. Repeating edge pixels would change
                            // both the mean and the colour of the cell.
                            if (xx < 0 || yy < 0 || xx >= W || yy >= H)
                                continue;
                            // The pattern repeats every 2 x 2 pixels: channel 0 on even column and
                            // even row, channel 2 on odd and odd, channel 1 on the other two.
                            int fc = (xx % 2 == 0 && yy % 2 == 0) ? 0 : (xx % 2 == 1 && yy % 2 == 1) ? 2 : 1;
                            if (fc == k) {
                                s += T[((size_t)yy * W + xx) * 3 + k];
                                n++;
                            }
                        }
                    size_t q = ((size_t)y * W + x) * 3 + k;
                    // Even a corner window is 2 x 2 and holds each colour, so n is not 0 at this
                    // frame size; the other arm only keeps the model complete.
                    float m = n ? s / n : T[q];
                    // mo blends from the old frame to the mosaic mean: 1 replaces the pixel, 0.35
                    // moves it about a third of the way.
                    EXPECT_NEAR(F[q], F0[q] + (m - F0[q]) * mo, 1e-5f) << x << " " << y << " " << k << " mo " << mo;
                }
    }
    // the corner pixel (0, 0) sees red at (0, 0) only, blue at (1, 1) only
    // and green at (1, 0) and (0, 1)
    SQG g = frame_block(W, H);
    g.mo = 1;
    Buf Tc = T, F = F0;
    Emu emu;
    NRA a = no_args();
    emu.run(SQK_MOIRE, W, H, {Tc.data(), F.data()}, g, a);
    EXPECT_NEAR(F[0], T[0], 1e-6f);
    // Index 3 + 1 is the green of pixel (1, 0) and W * 3 + 1 that of (0, 1).
    EXPECT_NEAR(F[1], (T[3 + 1] + T[W * 3 + 1]) / 2, 1e-6f);
    EXPECT_NEAR(F[2], T[(W + 1) * 3 + 2], 1e-6f);
}

TEST(SqPost, EyepieceMaskCircleAndGrain)
{
    const int W = 96, H = 60;
    for (float cup : {1.0f, 0.4f}) {
        SQG g = frame_block(W, H);
        g.eye_cup = cup;
        Buf F((size_t)W * H * 3, 0.6f), F0 = F;
        Emu emu;
        NRA a = no_args();
        ASSERT_EQ(emu.run(SQK_EYECUP, W, H, {F.data()}, g, a), 0);
        // The radius is in frame heights and shrinks as the cup grows: 0.36 for cup 1 and 0.432
        // for cup 0.4.
        float R = 0.48f - 0.12f * cup;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                // Dividing both axes by H keeps the mask a circle on this 96 x 60 frame instead of
                // an ellipse.
                float dx = (x + 0.5f - W / 2.0f) / H, dy = (y + 0.5f - H / 2.0f) / H;
                // m is 1 up to R - 0.035 and falls smoothly to 0 at R + 0.01, so the soft edge
                // lies mostly inside the nominal radius.
                float m = 1.0f - smoothf(R - 0.035f, R + 0.01f, sqrtf(dx * dx + dy * dy));
                // Integer division by 3 gives each 3 x 3 block of pixels the same grain. The grain
                // is weighted by 1 - m, so it adds nothing inside the circle.
                float want = 0.6f * m + (1 - m) * 0.0012f * (0.8f + 0.4f * t_h2(x / 3, y / 3, 1));
                for (int k = 0; k < 3; k++)
                    EXPECT_NEAR(F[((size_t)y * W + x) * 3 + k], want, 1e-6f) << x << " " << y << " cup " << cup;
            }
        // inside the circle the frame is untouched; the corner is near black
        EXPECT_EQ(F[((size_t)30 * W + 48) * 3], 0.6f);
        // The corner is about 0.93 frame heights from the centre, so m is 0 and just the grain is
        // left, close to 0.0012. The two limits bracket it and show that the surround is not pure
        // black.
        EXPECT_LT(F[0], 0.0018f);
        EXPECT_GT(F[0], 0.0009f);
    }
}

// ---------------------------------------------------------------- halation and bloom

TEST(SqPost, AddScaledBloomSourceAndBloomAdd)
{
    const int W = 5, H = 4;
    SQG g = frame_block(W, H);
    Emu emu;
    Buf F = picture(W, H, 51), B = picture(W, H, 61);
    Buf Fa = F, Ba = B;
    NRA a = no_args();
    // The scale is 0.22 * 0.7 = 0.154, the factor the check below uses.
    a.f[0] = 0.22f * 0.7f;
    ASSERT_EQ(emu.run(SQK_ADDSCALED, W, H, {Fa.data(), Ba.data()}, g, a), 0);
    for (size_t k = 0; k < F.size(); k++)
        EXPECT_NEAR(Fa[k], F[k] + 0.154f * B[k], 1e-5f) << k;
    for (float th : {0.4f, 1.2f, 10.0f}) {
        // Fs is the input and must stay as it was; Bs starts at -1, so pixels below the threshold
        // have to be written as 0, not just skipped.
        Buf Fs = F, Bs(F.size(), -1.0f);
        a.f[0] = th;
        ASSERT_EQ(emu.run(SQK_BLOOMSRC, W, H, {Fs.data(), Bs.data()}, g, a), 0);
        EXPECT_EQ(Fs, F);
        for (int p = 0; p < W * H; p++) {
            // The threshold is tested against the plain mean of the channels, not the weighted
            // luminance of lum().
            float yv = (F[p * 3] + F[p * 3 + 1] + F[p * 3 + 2]) / 3;
            // One gain for all three channels keeps the hue. It starts at 0 on the threshold, so
            // bloom sets in without a jump: a mean of 1.6 with threshold 0.4 gives 1.2 / 1.6 =
            // 0.75. The small constant keeps the divisor off zero.
            float gain = yv > th ? (yv - th) / (yv + 0.00001f) : 0.0f;
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(Bs[p * 3 + k], F[p * 3 + k] * gain, 1e-5f) << p << " threshold " << th;
        }
    }
    // a threshold above the brightest pixel: no bloom at all
    Buf Fs = F, Bs(F.size(), -1.0f);
    a.f[0] = 10.0f;
    emu.run(SQK_BLOOMSRC, W, H, {Fs.data(), Bs.data()}, g, a);
    for (float v : Bs)
        EXPECT_EQ(v, 0.0f);
    Buf near = picture(W, H, 71), far = picture(W, H, 81), Fb = F;
    // The weights 0.35 and 0.65 sum to 1, so this factor alone sets the total strength when both
    // blurs are equal.
    a.f[0] = 0.8f;
    ASSERT_EQ(emu.run(SQK_BLOOMADD, W, H, {Fb.data(), near.data(), far.data()}, g, a), 0);
    for (size_t k = 0; k < F.size(); k++)
        EXPECT_NEAR(Fb[k], F[k] + 0.8f * (0.35f * near[k] + 0.65f * far[k]), 1e-5f) << k;
}

// ---------------------------------------------------------------- auto exposure

TEST(SqPost, RowLuminanceIsCentreWeighted)
{
    const int W = 30, H = 14;
    SQG g = frame_block(W, H);
    Buf F = picture(W, H, 91), racc(2 * H, -1.0f);
    Emu emu;
    NRA a = no_args();
    // The kernel runs over H items in one line, one per image row. Each writes two floats, the
    // weighted sum and the sum of weights, so that the division can wait until all rows are added.
    ASSERT_EQ(emu.run(SQK_ROWLUM, H, 1, {F.data(), racc.data()}, g, a), 0);
    for (int row = 0; row < H; row++) {
        double s = 0, sw = 0;
        float dy = (row + 0.5f - H / 2.0f) / H;
        for (int i = 0; i < W; i++) {
            float dx = (i + 0.5f - W / 2.0f) / H;
            // The weight falls with squared distance from the centre, in frame heights. Near the
            // side edge dx is about 1.04, where the formula would go negative, and the floor of
            // 0.1 takes over.
            float w = fmaxf(1.0f - 1.6f * (dx * dx + dy * dy), 0.1f);
            s += w * lum(&F[((size_t)row * W + i) * 3]);
            sw += w;
        }
        EXPECT_NEAR(racc[2 * row], s, 1e-4 * (1 + s)) << row;
        EXPECT_NEAR(racc[2 * row + 1], sw, 1e-4 * sw) << row;
    }
    // the corner weight floor of 0.1: a 1-row frame twice as wide as high
    // has w = max(1 - 1.6 dx^2, 0.1) per column
    SQG g2 = frame_block(8, 1);
    // All pixels are 1, so the weighted sum must equal the sum of weights. The two middle columns
    // weigh 0.6 each and the other six 0.1, which makes 1.8.
    Buf F2(8 * 3, 1.0f), r2(2, 0.0f);
    emu.run(SQK_ROWLUM, 1, 1, {F2.data(), r2.data()}, g2, a);
    double want = 0;
    for (int i = 0; i < 8; i++)
        want += fmax(1.0 - 1.6 * pow((i + 0.5 - 4.0), 2), 0.1);
    EXPECT_NEAR(r2[1], want, 1e-5);
    EXPECT_NEAR(r2[0], want, 1e-5); // luma weights sum to 1
}

TEST(SqPost, AutoExposureFollowsTheWeightedHistory)
{
    struct Case {
        float target, amt;
        int frames;
        float rows[3][2]; // s, sw of three rows
        float hist[5][3]; // avg slots: mean screen RGB, newest first
    };
    // The cases cover one frame, several frames with partial strength, a full five-slot history,
    // both gain limits and a black newest screen.
    const Case cases[] = {
        {0.18f, 1.0f, 1, {{0.9f, 2.0f}, {1.1f, 2.5f}, {0.2f, 0.5f}}, {{0.5f, 0.4f, 0.3f}}},
        {0.18f, 0.6f, 3, {{0.9f, 2.0f}, {1.1f, 2.5f}, {0.2f, 0.5f}}, {{0.5f, 0.4f, 0.3f}, {0.1f, 0.2f, 0.3f}, {0.9f, 0.8f, 0.7f}}},
        {0.3f, 1.0f, 5, {{0.3f, 1.0f}, {0.2f, 1.0f}, {0.1f, 1.0f}},
         {{0.2f, 0.2f, 0.2f}, {0.4f, 0.4f, 0.4f}, {0.05f, 0.1f, 0.0f}, {1, 1, 1}, {0.3f, 0.6f, 0.1f}}},
        {0.5f, 1.0f, 2, {{0.001f, 1.0f}, {0.0f, 1.0f}, {0.0f, 1.0f}}, {{0.01f, 0.01f, 0.01f}, {0.01f, 0.01f, 0.01f}}}, // dark: gain 8
        {0.01f, 0.5f, 1, {{5.0f, 1.0f}, {5.0f, 1.0f}, {5.0f, 1.0f}}, {{1, 1, 1}}},                                      // bright: gain 1/8
        {0.18f, 1.0f, 2, {{0.4f, 1.0f}, {0.4f, 1.0f}, {0.4f, 1.0f}}, {{0, 0, 0}, {0.5f, 0.5f, 0.5f}}}, // black screen: the meter alone
    };
    Emu emu;
    for (const Case &c : cases) {
        SQG g = frame_block(16, 3);
        g.ae_target = c.target;
        g.ae_amt = c.amt;
        // avg holds history slots of four floats from the start, newest first, and the exposure
        // result at index 24. Five slots end at index 19, so the two do not overlap.
        Buf racc(6), avg(64, 0.0f);
        for (int j = 0; j < 3; j++) {
            racc[2 * j] = c.rows[j][0];
            racc[2 * j + 1] = c.rows[j][1];
        }
        for (int k = 0; k < c.frames; k++) {
            for (int i = 0; i < 3; i++)
                avg[4 * k + i] = c.hist[k][i];
            avg[4 * k + 3] = 1;
        }
        NRA a = no_args();
        // First the number of rows to add up, then how many history slots are valid.
        a.i[0] = 3;
        a.i[1] = c.frames;
        ASSERT_EQ(emu.run(SQK_AUTOEXP, 1, 1, {racc.data(), avg.data()}, g, a), 0);
        // Adds the sums and the weights before dividing, so a row with more weight counts for
        // more. The lower limit avoids a division by zero.
        double mean = (c.rows[0][0] + c.rows[1][0] + c.rows[2][0]) / fmax(c.rows[0][1] + c.rows[1][1] + c.rows[2][1], 1e-6);
        double l0 = lum(c.hist[0]), hs = 0, hw = 0;
        for (int k = 0; k < c.frames; k++) {
            // Older frames fade: the weights run 1, 0.556, 0.385 and so on.
            double wk = 1.0 / (1.0 + 0.8 * k);
            hs += wk * lum(c.hist[k]);
            hw += wk;
        }
        // Scales the metered mean by the ratio of averaged to newest screen luminance. In the
        // five-frame case the mean is 0.2, the newest luminance 0.2 and the average about 0.351,
        // so the estimate is 0.351 and the gain 0.3 / 0.351, about 0.855. A black newest screen
        // would divide by zero, so the mean is then used alone.
        double est = (hw > 0 && l0 > 1e-6) ? mean * (hs / hw) / l0 : mean;
        // The gain is limited to three stops either way. In the dark case 0.5 / 0.00033 would be
        // 1500 and becomes 8.
        double gain = fmin(fmax(c.target / fmax(est, 1e-5), 0.125), 8.0);
        // The strength is an exponent, so it scales the correction in stops: 0 would leave a gain
        // of 1, and 0.5 turns 1/8 into about 0.354.
        double want = pow(gain, c.amt);
        EXPECT_NEAR(avg[24], want, 2e-5 * want) << "target " << c.target << " frames " << c.frames;
        // Slots behind the result must stay untouched.
        for (int k = 25; k < 64; k++)
            EXPECT_EQ(avg[k], 0.0f) << k;
    }
}

// ---------------------------------------------------------------- camera response

TEST(SqPost, CameraResponseExposureAberrationVignetteNoiseShoulder)
{
    const int W = 24, H = 16;
    Buf F0 = picture(W, H, 101, 1.4f), T = picture(W, H, 111, 1.4f);
    struct Case {
        int ae;
        float ex, ca, vig, noise;
    };
    // After a neutral case, most cases switch on one effect, so a failure points at it; the last
    // turns on everything, which also fixes the order of the steps.
    const Case cases[] = {{0, 1.0f, 0.0f, 0.0f, 0.0f}, {1, 1.5f, 0.0f, 0.0f, 0.0f}, {0, 0.7f, 0.08f, 0.0f, 0.0f},
                          {0, 1.0f, 0.0f, 0.9f, 0.0f}, {1, 1.0f, 0.0f, 0.0f, 1.0f}, {1, 2.0f, 0.03f, 0.5f, 0.6f}};
    Emu emu;
    for (const Case &c : cases) {
        SQG g = frame_block(W, H);
        g.iseed = 7;
        g.frame = 5;
        Buf F = F0, Tc = T, avg(64, 0.0f);
        // Index 24 is where the auto exposure test above expects its result, so this stands for a
        // gain already measured.
        avg[24] = 1.7f;
        NRA a = no_args();
        a.i[0] = c.ae;
        a.f[0] = c.ex;
        a.f[1] = c.ca;
        a.f[2] = c.vig;
        a.f[3] = c.noise;
        ASSERT_EQ(emu.run(SQK_CAM, W, H, {F.data(), Tc.data(), avg.data()}, g, a), 0);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                size_t q = ((size_t)y * W + x) * 3;
                float v[3] = {F0[q], F0[q + 1], F0[q + 2]};
                // The stored gain multiplies the manual exposure only when the flag is set;
                // otherwise it must be ignored, even though avg holds 1.7.
                float ex = c.ex * (c.ae ? 1.7f : 1.0f);
                float dx = (x + 0.5f - W / 2.0f) / H, dy = (y + 0.5f - H / 2.0f) / H, r2 = dx * dx + dy * dy;
                // Red and blue are read again from T at slightly different magnifications, while
                // green stays from the frame. With ca = 0.08 in column 23, red lands at 12 + 11.5
                // * 1.08 = 24.4 and clamps to 23, and blue lands at 22.58 and reads column 22.
                if (c.ca > 0)
                    for (int k = 0; k < 3; k += 2) {
                        float sc = k == 0 ? 1 + c.ca : 1 - c.ca;
                        int xx = std::min(std::max((int)(W / 2.0f + dx * sc * H), 0), W - 1);
                        int yy = std::min(std::max((int)(H / 2.0f + dy * sc * H), 0), H - 1);
                        v[k] = T[((size_t)yy * W + xx) * 3 + k];
                    }
                // The fall-off is quadratic in the distance from the centre. In the corner r2 is
                // about 0.736, so vig 0.9 leaves a factor of about 0.27.
                float gg = ex * (1 - c.vig * 0.55f * r2 * 2);
                for (int k = 0; k < 3; k++) {
                    float s = v[k] * gg;
                    // The noise grows with the square root of the exposed signal, like photon
                    // noise, and the 0.0015 keeps some of it in black. Two hashes minus 1 centre
                    // it on zero. Seeds combine iseed 7, frame 5 and the channel, and must match
                    // the kernel.
                    if (c.noise > 0)
                        s += c.noise * 0.035f * sqrtf(fmaxf(s, 0) + 0.0015f) *
                             (t_h2(x, y, 7 * 31 + 5 * 3 + k) + t_h2(x, y, 1777 + 5 + 7 * k) - 1) * 1.7f;
                    // Noise can push a dark value below zero, so the clamp has to come after it
                    // and before the shoulder.
                    s = fmaxf(s, 0);
                    // The curve joins the straight part at 0.8 with the same value and slope, so
                    // no edge shows. An input of 1.0 gives 0.8 + 0.2 * (1 - 1/e), about 0.926.
                    if (s > 0.8f)
                        s = 0.8f + 0.2f * (1 - expf(-(s - 0.8f) / 0.2f));
                    EXPECT_NEAR(F[q + k], s, 2e-6f) << x << " " << y << " " << k << " case ex " << c.ex << " ca " << c.ca
                                                    << " vig " << c.vig << " noise " << c.noise;
                    EXPECT_LE(F[q + k], 1.0f); // the shoulder only nears 1 (float rounds the far end to it)
                }
            }
    }
}

// ---------------------------------------------------------------- encode

TEST(SqPost, EncodeIntoTheHostImage)
{
    const int W = 6, H = 4;
    SQG g = frame_block(W, H);
    Buf F((size_t)W * H * 3);
    // Covers negative input, both sides of the sRGB toe, values above 1 and NaN.
    const float vals[] = {-0.5f, 0.0f, 0.002f, 0.0031308f, 0.004f, 0.18f, 0.5f, 1.0f, 2.5f, NAN};
    for (size_t k = 0; k < F.size(); k++)
        F[k] = vals[k % 10];
    auto srgb = [](float v) {
        // The negated test sends NaN to 0 along with zero and negative values.
        if (!(v > 0))
            return 0.0f;
        // There is no upper limit: 2.5 encodes to about 1.49, and the kernel has to keep that
        // headroom.
        return v <= 0.0031308f ? 12.92f * v : 1.055f * powf(v, 1 / 2.4f) - 0.055f;
    };
    Emu emu;
    // a bottom-up RGBA image of 8 x 5 placed at (-1, 0) of F, and a
    // top-down linear RGB image of 4 x 3 at (2, 1)
    struct Case {
        int ow, oh, comps, linear, ox, oy, bottom_up;
    };
    // The first image overhangs F on the left, the right and the bottom, the second on the bottom
    // alone, and the third ends exactly at F's lower right corner.
    for (Case c : {Case{8, 5, 4, 0, -1, 0, 1}, Case{4, 3, 3, 1, 2, 1, 0}, Case{3, 2, 3, 0, 3, 2, 0}}) {
        int stride = c.ow * c.comps;
        Buf out((size_t)c.oh * stride, -9.0f);
        NRA a = no_args();
        // A bottom-up image is described by the offset of its last row in memory and a negative
        // stride. For 8 x 5 with four components that is offset 128 and step -32.
        a.i[0] = c.bottom_up ? (c.oh - 1) * stride : 0;
        a.i[1] = c.bottom_up ? -stride : stride;
        a.i[2] = c.comps;
        a.i[3] = c.linear;
        a.i[4] = c.ox;
        a.i[5] = c.oy;
        ASSERT_EQ(emu.run(SQK_ENCODE, c.ow, c.oh, {F.data(), out.data()}, g, a), 0);
        for (int y = 0; y < c.oh; y++)
            for (int x = 0; x < c.ow; x++) {
                int sx = x + c.ox, sy = y + c.oy;
                const float *d = &out[(size_t)(c.bottom_up ? c.oh - 1 - y : y) * stride + (size_t)x * c.comps];
                // Pixels outside F must be written as zero, alpha included, and not left at the -9
                // fill.
                bool in = sx >= 0 && sy >= 0 && sx < W && sy < H;
                for (int k = 0; k < 3; k++) {
                    float v = in ? F[((size_t)sy * W + sx) * 3 + k] : 0.0f;
                    float want = !in ? 0.0f : c.linear ? v : srgb(v);
                    // NaN survives in linear mode alone, since srgb() maps it to 0. It needs its
                    // own check because NaN compares unequal to everything.
                    if (std::isnan(want)) {
                        EXPECT_TRUE(std::isnan(d[k]));
                    } else {
                        EXPECT_NEAR(d[k], want, 1e-6f * (1 + want)) << x << " " << y << " " << k;
                    }
                }
                if (c.comps == 4) {
                    EXPECT_EQ(d[3], in ? 1.0f : 0.0f) << x << " " << y;
                }
            }
    }
    // worked values: 0.0031308 is still on the linear toe, 0.5 and 1.0 on the curve
    EXPECT_NEAR(srgb(0.0031308f), 0.040449936f, 1e-7f);
    EXPECT_NEAR(srgb(1.0f), 1.0f, 1e-6f);
}

// ---------------------------------------------------------------- display response

TEST(SqResponse, GradingQuantisingTintAndPixelsFollowTheModel)
{
    static const int kBayer[16] = {0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5};
    struct Case {
        float mono, sat, contrast, plasma, levels, bits, dither, crush, dead, gamma;
    };
    // The first cases set one or two stages at a time. The case with levels 6 and bits 2 runs both
    // quantisers in a row, so it depends on their order.
    const Case cases[] = {{0, 1.4f, 1.2f, 0, 0, 0, 0, 0, 0, 2.2f},      {0.6f, 2, 0.8f, 0, 0, 0, 0, 0, 0, 2.4f},
                          {0, 1, 1, 1.5f, 0, 0, 0, 0, 0, 2.2f},         {0, 1, 1, 0, 4, 0, 1, 0, 0, 2.2f},
                          {0, 1, 1, 0, 0, 3, 2, 0, 0, 1.8f},            {0, 0.5f, 1.1f, 0, 6, 2, 1, 0, 0, 2.2f},
                          {0, 1, 1, 0, 0, 0, 0, 0.04f, 0, 2.2f},        {0, 1, 1, 0, 0, 0, 0, 0, 1, 2.6f},
                          {1, 1, 0, 0, 2, 0, 0, 0, 0, 2.2f}};
    const int rx = 64, ry = 48;
    for (const Case &c : cases) {
        SQG g = frame_block(rx * 2, ry * 2);
        g.rx = rx;
        g.ry = ry;
        g.mono = c.mono;
        g.saturation = c.sat;
        g.contrast = c.contrast;
        g.plasma_dither = c.plasma;
        g.levels = c.levels;
        g.color_bits = c.bits;
        g.dither = c.dither;
        g.oled_crush = c.crush;
        g.dead_pixels = c.dead;
        g.gamma = c.gamma;
        g.tint_r = 1.1f;
        g.tint_g = 0.95f;
        g.tint_b = 0.8f;
        g.wb_r = 0.9f;
        g.wb_b = 1.2f;
        g.iseed = 5;
        g.frame = 3;
        Buf E0 = picture(rx, ry, 131, 1.0f), E = E0, R(E.size(), -1.0f);
        Emu emu;
        NRA a = no_args();
        ASSERT_EQ(emu.run(SQK_RESP, rx, ry, {E.data(), R.data()}, g, a), 0);
        int dead = 0; // about 2 of the 3072 cells with dead_pixels 1
        for (int j = 0; j < ry; j++)
            for (int i = 0; i < rx; i++) {
                size_t q = ((size_t)j * rx + i) * 3;
                float ev[3] = {E0[q], E0[q + 1], E0[q + 2]}, rr[3];
                // Tint and white balance are multiplied into one factor per channel; wb_g keeps
                // its value from frame_block.
                const float tint[3] = {g.tint_r * g.wb_r, g.tint_g * g.wb_g, g.tint_b * g.wb_b};
                float yv = 0.2126f * ev[0] + 0.7152f * ev[1] + 0.0722f * ev[2];
                // mono and saturation exclude each other: with mono above 0 the channel moves
                // towards luma and sat is ignored. The case with mono 0.6 and sat 2 shows it.
                for (float &v : ev)
                    v = c.mono > 0 ? v + (yv - v) * c.mono : yv + (v - yv) * c.sat;
                // Contrast turns about 0.5. A contrast of 0 makes every channel exactly 0.5, which
                // the last case then feeds to the quantiser.
                for (float &v : ev)
                    v = (v - 0.5f) * c.contrast + 0.5f;
                // The cube keeps this noise in the shadows: full strength at 0 but an eighth at
                // 0.5. All channels share one random value, scaled by 1, 1.3 and 1.6.
                if (c.plasma > 0) {
                    float d = (t_h2(i, j, 5 + 3 * 7) - 0.5f) * c.plasma * 0.11f;
                    for (int k = 0; k < 3; k++) {
                        float o = fminf(fmaxf(1 - ev[k], 0.0f), 1.0f);
                        ev[k] += d * o * o * o * (1 + 0.3f * k);
                    }
                }
                // Both dithers are offsets within half a quantising step. The Bayer entries run
                // from -0.46875 to 0.46875, so black and white still round to themselves.
                float dv = 0;
                if ((int)c.dither == 1)
                    dv = (kBayer[(j & 3) * 4 + (i & 3)] + 0.5f) / 16 - 0.5f;
                else if ((int)c.dither == 2)
                    dv = t_h2(i, j, 5 + 3) - 0.5f;
                auto sat = [](float v) { return fminf(fmaxf(v, 0.0f), 1.0f); };
                if ((int)c.levels >= 2) {
                    // Four levels give n = 3 and outputs 0, 1/3, 2/3 and 1. An input of 0.5 sits
                    // exactly between two of them, and the sign of dv decides which one it takes.
                    float n = (float)((int)c.levels - 1);
                    for (float &v : ev)
                        v = floorf(sat(v) * n + 0.5f + dv) / n;
                }
                if ((int)c.bits >= 1) {
                    float n = (float)((1 << (int)c.bits) - 1);
                    for (float &v : ev)
                        v = floorf(sat(v) * n + 0.5f + dv) / n;
                }
                for (int k = 0; k < 3; k++) {
                    // ev is what E must hold afterwards, clamped but still gamma coded. rr is what
                    // R must hold, linear light with the tint applied.
                    ev[k] = sat(ev[k]);
                    rr[k] = powf(ev[k], c.gamma) * tint[k];
                }
                float yl = (rr[0] + rr[1] + rr[2]) / 3;
                if (c.crush > 0) {
                    // Fades out the darkest light: with crush 0.04 it is gone below 0.012 and
                    // whole from 0.06. It is measured on the tinted linear mean, and one factor
                    // for all channels keeps the hue.
                    float m = smoothf(0.3f * c.crush, 1.5f * c.crush, yl);
                    for (float &v : rr)
                        v *= m;
                }
                // Comes last, so crush cannot dim a stuck cell, and it changes R but not E. The
                // digits of the hash pick the fault: 0.000257 gives 257 % 4 = 1, stuck green,
                // while a remainder of 3 is a dark cell.
                if (c.dead > 0) {
                    float hp = t_h2(i, j, 5 + 99);
                    if (hp < 0.0006f * c.dead) {
                        int m = (int)(hp * 1000000) % 4;
                        for (int k = 0; k < 3; k++)
                            rr[k] = (m != 3 && k == m) ? 1.2f : 0.0f;
                        dead++;
                    }
                }
                for (int k = 0; k < 3; k++) {
                    EXPECT_NEAR(E[q + k], ev[k], 2e-6f) << "cell " << i << " " << j << " channel " << k;
                    EXPECT_NEAR(R[q + k], rr[k], 2e-5f * (1 + rr[k])) << "cell " << i << " " << j << " channel " << k;
                }
            }
        (void)dead;
    }
}

TEST(SqResponse, RowSumsAverageAndPersistenceAndBeam)
{
    const int rx = 23, ry = 9;
    SQG g = frame_block(46, 18);
    g.rx = rx;
    g.ry = ry;
    Buf R = picture(rx, ry, 141, 1.2f), EA((size_t)rx * ry);
    for (size_t k = 0; k < EA.size(); k++)
        EA[k] = t_h2((int)k, 2, 7);
    Emu emu;
    for (int weighted : {0, 1}) {
        // Three sums per row go in. avg is the history of four-float slots that the auto exposure
        // kernel reads.
        Buf racc(3 * ry, -1.0f), avg(32, 0.0f);
        NRA a = no_args();
        a.i[0] = weighted;
        ASSERT_EQ(emu.run(SQK_ROWSUM, ry, 1, {R.data(), EA.data(), racc.data()}, g, a), 0);
        double tot[3] = {0, 0, 0};
        for (int j = 0; j < ry; j++)
            for (int c = 0; c < 3; c++) {
                // In weighted mode each cell counts 1.6 times its value in EA; otherwise EA must
                // have no influence.
                double s = 0;
                for (int i = 0; i < rx; i++)
                    s += R[((size_t)j * rx + i) * 3 + c] * (weighted ? 1.6 * EA[(size_t)j * rx + i] : 1.0);
                EXPECT_NEAR(racc[3 * j + c], s, 1e-4 * (1 + s)) << j << " " << c;
                tot[c] += s;
            }
        // Adds up ry rows into history slot 3, which is floats 12 to 15. The scale 1.7 / (rx * ry)
        // turns the sum into a mean with a gain of 1.7.
        NRA b = no_args();
        b.i[0] = ry;
        b.i[1] = 3;
        b.f[0] = 1.7f / (rx * ry);
        ASSERT_EQ(emu.run(SQK_AVG, 1, 1, {racc.data(), avg.data()}, g, b), 0);
        for (int c = 0; c < 3; c++)
            EXPECT_NEAR(avg[12 + c], tot[c] * 1.7 / (rx * ry), 1e-4);
        EXPECT_EQ(avg[15], 1.0f);
        // The slots of other frames must stay as they were.
        for (int k = 0; k < 32; k++)
            if (k < 12 || k > 15) {
                EXPECT_EQ(avg[k], 0.0f) << k;
            }
    }
    // persistence: the brighter of the new value and the old one faded
    Buf prev = picture(rx, ry, 151, 1.5f);
    for (int have : {0, 1})
        for (float decay : {0.0f, 0.7f}) {
            Buf P = prev, Lin(R.size(), -1.0f);
            NRA a = no_args();
            a.i[0] = have;
            a.f[0] = decay;
            ASSERT_EQ(emu.run(SQK_PERSIST, rx, ry, {R.data(), P.data(), Lin.data()}, g, a), 0);
            for (size_t k = 0; k < R.size(); k++) {
                // Without a valid previous frame, or with no decay, the stored values must not
                // show through. The same result goes to Lin for this frame and back into P, which
                // is then ready as the next frame's history.
                float v = (have && decay > 0) ? fmaxf(R[k], prev[k] * decay) : R[k];
                EXPECT_EQ(Lin[k], v) << k;
                EXPECT_EQ(P[k], v) << k;
            }
        }
    // the beam spot: a normalised Gaussian along the row, edges clamped
    for (int r : {0, 2, 5})
        for (float bs : {0.6f, 1.7f}) {
            Buf out(R.size(), -1.0f);
            NRA a = no_args();
            a.i[0] = r;
            a.f[0] = bs;
            ASSERT_EQ(emu.run(SQK_BEAM, rx, ry, {R.data(), out.data()}, g, a), 0);
            for (int y = 0; y < ry; y++)
                for (int x = 0; x < rx; x++)
                    for (int k = 0; k < 3; k++) {
                        double s = 0, ws = 0;
                        for (int d = -r; d <= r; d++) {
                            double w = exp(-0.5 * d * d / ((double)bs * bs));
                            // Cells past the end repeat the edge cell but still add their weight,
                            // so a row of one colour keeps its brightness up to the border.
                            s += w * R[((size_t)y * rx + std::min(std::max(x + d, 0), rx - 1)) * 3 + k];
                            ws += w;
                        }
                        // Radius 0 is a plain copy, whatever the spot size is.
                        float want = r <= 0 ? R[((size_t)y * rx + x) * 3 + k] : (float)(s / ws);
                        EXPECT_NEAR(out[((size_t)y * rx + x) * 3 + k], want, 2e-6f) << r << " " << bs << " " << x;
                    }
        }
}

// ---------------------------------------------------------------- tape and lines

TEST(SqTape, TapeLookOfEveryCell)
{
    const int rx = 96, ry = 20;
    struct Case {
        float vhs, chroma, noise;
    };
    for (Case c : {Case{1.3f, 0, 0}, Case{0, 11, 0}, Case{0, 0, 1.8f}, Case{0.7f, 6, 1.2f}}) {
        SQG g = frame_block(rx, ry);
        g.rx = rx;
        g.ry = ry;
        g.vhs = c.vhs;
        g.chroma_blur = c.chroma;
        g.noise = c.noise;
        g.iseed = 9;
        g.frame = 4;
        Buf Y = picture(rx, ry, 161, 1.0f), T = picture(rx, ry, 171, 1.0f), E(Y.size(), -1.0f);
        Emu emu;
        NRA a = no_args();
        ASSERT_EQ(emu.run(SQK_VHS, rx, ry, {Y.data(), T.data(), E.data()}, g, a), 0);
        // Chroma lag in whole cells, scaled from a 480 cell wide line: 11 * 96 / 480 = 2.2 becomes
        // 2, and 6 becomes 1.
        const int shift = (int)(c.chroma * rx / 480);
        int drops = 0;
        for (int j = 0; j < ry; j++)
            for (int i = 0; i < rx; i++) {
                size_t q = (size_t)j * rx + i, qs = (size_t)j * rx + std::max(i - shift, 0);
                // Has no column in its hash, so a whole row shifts up or down together.
                float rown = t_h2(j, 4, 9 + 11) - 0.5f;
                float yv = Y[q * 3], yb = T[q * 3];
                // Exaggerates the difference from the blurred luma, which gives edges the
                // overshoot of a tape sharpener.
                if (c.vhs > 0)
                    yv += 0.9f * c.vhs * (yv - yb);
                // Chroma comes from the cells to the left, so colour trails luma. It also loses a
                // quarter of its strength per unit of vhs.
                float I = Y[qs * 3 + 1] * (1 - 0.25f * c.vhs), Q = Y[qs * 3 + 2] * (1 - 0.25f * c.vhs);
                if (c.noise > 0) {
                    // Fine grain per cell plus streaks three cells long. The frame number 4 enters
                    // through the row argument, so the pattern changes from frame to frame.
                    float nz = (t_h2(i, j + 4 * 977, 9) - 0.5f) + (t_h2(i / 3, j + 4 * 131, 9 + 2) - 0.5f);
                    yv += c.noise * (0.09f * nz + 0.03f * rown);
                    // A rare bright dropout covers twelve cells of a row at once.
                    if (t_h2(i / 12, j + 4 * 53, 9 + 7) > 1 - 0.0004f * c.noise) {
                        yv += 0.5f;
                        drops++;
                    }
                    I += c.noise * 0.03f * (t_h2(i / 4, j + 4 * 17, 9 + 8) - 0.5f);
                }
                // Raises black and compresses the range after noise and dropouts have been added,
                // so those are compressed too. With vhs 1.3 this is 0.0455 + 0.922 * yv.
                if (c.vhs > 0)
                    yv = 0.035f * c.vhs + yv * (1 - 0.06f * c.vhs);
                // The usual YIQ to RGB matrix. Nothing is clamped, so E may hold values below 0 or
                // above 1.
                const float want[3] = {yv + 0.956f * I + 0.621f * Q, yv - 0.272f * I - 0.647f * Q, yv - 1.106f * I + 1.703f * Q};
                for (int k = 0; k < 3; k++)
                    ASSERT_NEAR(E[q * 3 + k], want[k], 2e-6f) << "vhs " << c.vhs << " chroma " << c.chroma << " noise " << c.noise
                                                             << " cell " << i << " " << j << " channel " << k;
            }
        (void)drops;
    }
}

// Runs the line stages in order: luma, edges, dilation. Each check takes the kernel's own previous
// output as its input, so an error in one stage is not blamed on the next.
TEST(SqTape, LineModesLumaEdgesDilationAndNeon)
{
    const int rx = 30, ry = 22;
    Buf E0 = picture(rx, ry, 181, 1.0f);
    // a bright block gives strong edges
    for (int j = 8; j < 15; j++)
        for (int i = 10; i < 20; i++)
            for (int k = 0; k < 3; k++)
                E0[((size_t)j * rx + i) * 3 + k] = 0.9f;
    Emu emu;
    for (float mode : {1.0f, 2.0f})
        for (float width : {0.3f, 1.0f, 2.2f}) {
            SQG g = frame_block(rx, ry);
            g.rx = rx;
            g.ry = ry;
            g.edge_mode = mode;
            g.edge_width = width;
            NRA a = no_args();
            // L2 is filled with unrelated values below and feeds just the box filter check.
            Buf E = E0, L((size_t)rx * ry, -1.0f), L2((size_t)rx * ry), EA((size_t)rx * ry, -1.0f);
            ASSERT_EQ(emu.run(SQK_LUM, rx, ry, {E.data(), L.data()}, g, a), 0);
            for (size_t q = 0; q < L.size(); q++)
                ASSERT_NEAR(L[q], 0.299f * E0[q * 3] + 0.587f * E0[q * 3 + 1] + 0.114f * E0[q * 3 + 2], 1e-6f);
            // the vertical three-tap mean, rows clamped
            for (size_t q = 0; q < L2.size(); q++)
                L2[q] = t_h2((int)q, 1, 3);
            Buf L3((size_t)rx * ry, -1.0f);
            ASSERT_EQ(emu.run(SQK_BOX3V, rx, ry, {L2.data(), L3.data()}, g, a), 0);
            for (int j = 0; j < ry; j++)
                for (int i = 0; i < rx; i++) {
                    auto l2 = [&](int jj) { return L2[(size_t)std::min(std::max(jj, 0), ry - 1) * rx + i]; };
                    ASSERT_NEAR(L3[(size_t)j * rx + i], (l2(j - 1) + l2(j) + l2(j + 1)) / 3, 1e-6f);
                }
            // edges of the luma plane
            Buf S((size_t)rx * ry, -1.0f);
            ASSERT_EQ(emu.run(SQK_SOBEL, rx, ry, {L.data(), S.data()}, g, a), 0);
            int edges = 0;
            for (int j = 0; j < ry; j++)
                for (int i = 0; i < rx; i++) {
                    auto l = [&](int da, int db) {
                        return L[(size_t)std::min(std::max(j + db, 0), ry - 1) * rx + std::min(std::max(i + da, 0), rx - 1)];
                    };
                    // The Sobel sums reach 4 times the height of a straight step, and the factor
                    // 0.25 undoes that, so m is the step height itself.
                    float gx = l(1, -1) + 2 * l(1, 0) + l(1, 1) - l(-1, -1) - 2 * l(-1, 0) - l(-1, 1);
                    float gy = l(-1, 1) + 2 * l(0, 1) + l(1, 1) - l(-1, -1) - 2 * l(0, -1) - l(1, -1);
                    float m = sqrtf(gx * gx + gy * gy) * 0.25f;
                    // Mode 1 starts at a step of 0.035 and is full at about 0.18. Mode 2 ignores
                    // steps below 0.10 and is full at 0.20.
                    float want = mode < 1.5f ? fminf(fmaxf((m - 0.035f) * 7, 0.0f), 1.0f) : fminf(fmaxf((m - 0.10f) * 10, 0.0f), 1.0f);
                    ASSERT_NEAR(S[(size_t)j * rx + i], want, 1e-5f) << i << " " << j;
                    edges += want > 0.5f;
                }
            EXPECT_GT(edges, 10);
            // dilation by the line width, and in vector mode the grey lines
            ASSERT_EQ(emu.run(SQK_DILATE, rx, ry, {S.data(), EA.data(), E.data()}, g, a), 0);
            // Rounds the width to a radius: 0.3 gives 0, which leaves the lines as they are, 1.0
            // gives 1 and 2.2 gives 2.
            int r = (int)(width + 0.5f);
            for (int j = 0; j < ry; j++)
                for (int i = 0; i < rx; i++) {
                    float mx = 0;
                    for (int b = -r; b <= r; b++)
                        for (int c = -r; c <= r; c++) {
                            int xx = i + c, yy = j + b;
                            // The extra r rounds the disc outwards. Radius 1 allows up to 2 and so
                            // takes the full 3 x 3 block; radius 2 allows up to 6, keeping (1, 2)
                            // but not the corner (2, 2).
                            if (xx < 0 || yy < 0 || xx >= rx || yy >= ry || c * c + b * b > r * r + r)
                                continue;
                            mx = fmaxf(mx, S[(size_t)yy * rx + xx]);
                        }
                    size_t q = (size_t)j * rx + i;
                    ASSERT_EQ(EA[q], mx) << "width " << width << " cell " << i << " " << j;
                    // Mode 1 replaces the picture with grey lines; in mode 2 the dilation must
                    // leave E as it was.
                    for (int k = 0; k < 3; k++)
                        ASSERT_NEAR(E[q * 3 + k], mode < 1.5f ? powf(mx, 1.3f) : E0[q * 3 + k], 1e-6f);
                }
        }
    // neon colour from the blurred picture
    SQG g = frame_block(rx, ry);
    g.rx = rx;
    g.ry = ry;
    g.edge_mode = 2;
    Buf C = picture(rx, ry, 191, 1.0f), E(C.size(), -1.0f);
    for (int k = 0; k < 3; k++)
        C[k] = 0.02f; // a dark cell: the pink fallback
    for (int k = 0; k < 3; k++)
        C[3 + k] = 0.06f; // a dark grey cell: the fallback too
    NRA a = no_args();
    ASSERT_EQ(emu.run(SQK_NEON, rx, ry, {C.data(), E.data()}, g, a), 0);
    for (size_t q = 0; q < C.size() / 3; q++) {
        float yv = (C[q * 3] + C[q * 3 + 1] + C[q * 3 + 2]) / 3, rgb[3];
        // Pushes each channel four times further from the mean, so a faint tint becomes a strong
        // colour. A grey cell stays grey.
        for (int k = 0; k < 3; k++)
            rgb[k] = fmaxf(yv + (C[q * 3 + k] - yv) * 4, 0);
        float mx = fmaxf(fmaxf(0.0001f, rgb[0]), fmaxf(rgb[1], rgb[2]));
        // A cell with no channel reaching 0.08 has no usable hue, and dividing by so small a
        // maximum would only amplify noise. mx becomes 1 because the fallback is already
        // normalised.
        if (mx < 0.08f) {
            rgb[0] = 1;
            rgb[1] = 0.25f;
            rgb[2] = 0.6f;
            mx = 1;
        }
        // Dividing by the largest channel drops the brightness and keeps the hue, so the strongest
        // channel is always 1.
        for (int k = 0; k < 3; k++)
            ASSERT_NEAR(E[q * 3 + k], powf(rgb[k] / mx, 0.8f), 1e-5f) << q << " " << k;
    }
    // Indices 1 and 4 are the green of the first two cells. Both must show the fallback's 0.25
    // after the 0.8 power.
    EXPECT_NEAR(E[1], powf(0.25f, 0.8f), 1e-6f);
    EXPECT_NEAR(E[4], powf(0.25f, 0.8f), 1e-6f);
}

} // namespace
