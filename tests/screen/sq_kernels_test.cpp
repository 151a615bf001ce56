// Screen kernels on the emulation backend from the kernel text's C build:
// the kernel list, source decode and sampling, box filters, tape and line
// stages, display response, and the display functions (emission, surface,
// housing) through the C shim.
#include <gtest/gtest.h>

#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "kVQKernelsMSL.h"
#include "sq_core.h"
#include "sq_gpu.h"
#include "sq_kfn_shim.h"

namespace {

// The runtime's emulation backend over the CPU entries, or (text) over the
// kernel text's own C build, the reference of the entries.
struct SqEmu {
    NREmuContext ctx;
    NRBackend ops;
    explicit SqEmu(int threads = 0, bool text = false)
    {
        if (text)
            sq_text_backend(&ctx, &ops, threads);
        else
            sq_emu_backend(&ctx, &ops, threads);
    }
    int run(int kernel, int w, int h, std::vector<float *> bufs, const SQG &g, NRA &a)
    {
        std::vector<NRBuffer> b(bufs.begin(), bufs.end());
        return ops.run(ops.ctx, kernel, w, h, b.data(), (int)b.size(), &g, sizeof g, &a);
    }
};

NRA args()
{
    NRA a;
    memset(&a, 0, sizeof a);
    return a;
}

SQParams defaults()
{
    SQParams p;
    sq_defaults(&p);
    return p;
}

SQG block(const SQParams &p, int W, int H, int frame = 0, double t = 0)
{
    SQG g;
    setup_g(&g, &p, W, H, frame, t);
    return g;
}

using Buf = std::vector<float>;

// ---------------------------------------------------------------- the list

TEST(SqKernels, ListNamesAndText)
{
    int n = 0;
    const char *const *names = sq_kernel_names(&n);
    ASSERT_EQ(n, 32);
    const char *want[32] = {"k_decode", "k_fill",    "k_sig",       "k_yiq",      "k_boxh",     "k_boxv",
                            "k_boxhs",  "k_boxvs",   "k_copych",    "k_vhs",      "k_lum",      "k_box3v",
                            "k_sobel",  "k_dilate",  "k_neon",      "k_resp",     "k_rowsum",   "k_avg",
                            "k_persist", "k_beam",   "k_main",      "k_moire",    "k_eyecup",   "k_addscaled",
                            "k_bloomsrc", "k_bloomadd", "k_down2",  "k_dof",      "k_rowlum",   "k_autoexp",
                            "k_cam",    "k_encode"};
    std::string text = kVQKernelsMSL;
    for (int i = 0; i < 32; i++) {
        EXPECT_STREQ(names[i], want[i]);
        EXPECT_NE(text.find(std::string("NR_KERNEL(") + want[i] + ")"), std::string::npos) << want[i];
        for (int k = 0; k < kRtCount; k++)
            EXPECT_STRNE(names[i], kRtNames[k]); // one library holds both families
    }
    EXPECT_LT(text.find("typedef struct RTGP"), text.find("typedef struct SQG"));
    EXPECT_NE(kSqEmuTab, kEmuTab);
    SqEmu emu(2);
    SQG g = block(defaults(), 4, 4);
    NRA a = args();
    EXPECT_EQ(emu.run(32, 1, 1, {}, g, a), -1);
    EXPECT_EQ(emu.run(-1, 1, 1, {}, g, a), -1);
    EXPECT_EQ(emu.run(32, 0, 1, {}, g, a), 0);
    // the listed-only fill kernel runs
    Buf f(12, 0.0f);
    a.f[0] = 2.5f;
    ASSERT_EQ(emu.run(SQK_FILL, 4, 3, {f.data()}, g, a), 0);
    for (float v : f)
        EXPECT_EQ(v, 2.5f);
}

// ---------------------------------------------------------------- decode

TEST(SqKernels, DecodeCleansHostValues)
{
    SqEmu emu(1);
    const int W = 4, H = 2;
    // a bottom-up RGB host image
    float vals[W * H][3] = {{NAN, INFINITY, -INFINITY}, {-0.5f, 0.0f, 0.04f}, {0.5f, 1.0f, 2.0f}, {3.1e38f, 1e-30f, -0.0f},
                            {0.2f, 0.3f, 0.4f}, {1, 1, 1}, {0, 0, 0}, {0.04045f, 0.5f, 0.9f}};
    Buf host(W * H * 3);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            for (int k = 0; k < 3; k++)
                host[((H - 1 - y) * W + x) * 3 + k] = vals[y * W + x][k];
    SQG g = block(defaults(), W, H);
    for (int linear = 0; linear < 2; linear++) {
        Buf S(W * H * 4, -7.0f);
        NRA a = args();
        a.i[0] = (H - 1) * W * 3;
        a.i[1] = -W * 3;
        a.i[2] = 3;
        a.i[3] = linear;
        ASSERT_EQ(emu.run(SQK_DECODE, W, H, {host.data(), S.data()}, g, a), 0);
        for (int p = 0; p < W * H; p++) {
            for (int k = 0; k < 3; k++) {
                float c = vals[p][k], v = S[p * 4 + k];
                if (!(fabsf(c) <= 3.0e38f))
                    c = 0;
                float want = linear ? fmaxf(c, 0.0f) : (c > 0 ? (c <= 0.04045f ? c / 12.92f : powf((c + 0.055f) / 1.055f, 2.4f)) : 0.0f);
                EXPECT_FLOAT_EQ(v, want) << p << " " << k << " linear " << linear;
                EXPECT_FALSE(signbit(v) && v != 0.0f);
            }
            EXPECT_EQ(S[p * 4 + 3], 1.0f);
        }
        EXPECT_GT(S[2 * 4 + 2], 1.0f); // no upper clamp
    }
}

// ---------------------------------------------------------------- source sampling

struct SigRun {
    int sw, sh, rx, ry;
    float scroll;
    Buf S, E;
};

SigRun sample(const SQParams &p, int sw, int sh, float (*src)(int x, int y, int k), double t = 0)
{
    SigRun r;
    r.sw = sw;
    r.sh = sh;
    SQG g = block(p, sw, sh, 0, t);
    r.scroll = g.scroll;
    r.rx = g.rx;
    r.ry = g.ry;
    r.S.assign((size_t)sw * sh * 4, 1.0f);
    for (int y = 0; y < sh; y++)
        for (int x = 0; x < sw; x++)
            for (int k = 0; k < 3; k++)
                r.S[((size_t)y * sw + x) * 4 + k] = src(x, y, k);
    r.E.assign((size_t)g.rx * g.ry * 3, -1.0f);
    SqEmu emu(2);
    NRA a = args();
    EXPECT_EQ(emu.run(SQK_SIG, g.rx, g.ry, {r.S.data(), r.E.data()}, g, a), 0);
    return r;
}

float white(int, int, int)
{
    return 1.0f;
}

float ramp(int x, int, int)
{
    return (float)x / 63.0f;
}

TEST(SqKernels, SignalFits)
{
    // letterbox: a 16:9 picture on a 4:3 screen leaves black bars
    SQParams p = defaults();
    p.screen_aspect = 4.0 / 3.0;
    p.res_x = 8;
    p.res_y = 12;
    p.fit = 1;
    SigRun r = sample(p, 64, 36, white);
    for (int j = 0; j < 12; j++)
        for (int i = 0; i < 8; i++) {
            float v = r.E[(j * 8 + i) * 3];
            EXPECT_EQ(v, (j == 0 || j == 11) ? 0.0f : 1.0f) << i << " " << j;
        }
    // fill: the picture covers everything
    p.fit = 0;
    r = sample(p, 64, 36, white);
    for (float v : r.E)
        EXPECT_FLOAT_EQ(v, 1.0f);
    // quad: the divider cross is black, the quadrants show the picture
    p.fit = 4;
    p.res_x = 9;
    p.res_y = 9;
    r = sample(p, 64, 36, white);
    for (int j = 0; j < 9; j++)
        for (int i = 0; i < 9; i++)
            EXPECT_EQ(r.E[(j * 9 + i) * 3 + 1], (i == 4 || j == 4) ? 0.0f : 1.0f) << i << " " << j;
    // each quadrant's crop at its own zoom: the top-right view (zoom 1.7)
    // shows a narrower slice of a ramp than the top-left (zoom 1)
    p.screen_aspect = 64.0 / 36.0;
    p.res_x = 40;
    p.res_y = 20;
    r = sample(p, 64, 36, ramp);
    auto e = [&](int i, int j) { return powf(r.E[(j * 40 + i) * 3], 2.2f); };
    float tl = e(18, 5) - e(1, 5), tr = e(38, 5) - e(21, 5), bl = e(18, 15) - e(1, 15), br = e(38, 15) - e(21, 15);
    EXPECT_NEAR(tr / tl, 1.0f / 1.7f, 0.05f);
    EXPECT_NEAR(bl / tl, 1.0f / 1.35f, 0.05f);
    EXPECT_NEAR(br / tl, 1.0f / 2.2f, 0.05f);
}

// The quad fit on a ramp source (R = x / W, G = y / H): every cell of a
// quadrant averages its own pixel box, so the last row and column and the
// cells beside the dividers follow the ramp like their neighbours.
float ramp_x(int x, int, int k)
{
    return k == 0 ? ((float)x + 0.5f) / 640.0f : 0.0f;
}

float ramp_y(int, int y, int k)
{
    return k == 1 ? ((float)y + 0.5f) / 360.0f : 0.0f;
}

TEST(SqKernels, QuadCellsFollowTheRamp)
{
    const float qz[4] = {1.0f, 1.7f, 1.35f, 2.2f}, qx[4] = {0.5f, 0.32f, 0.68f, 0.55f}, qy[4] = {0.5f, 0.42f, 0.55f, 0.38f};
    SQParams p = defaults();
    p.fit = 4;
    p.res_x = 160;
    p.res_y = 120;
    for (double asp : {4.0 / 3.0, 2.4}) {
        p.screen_aspect = asp;
        float a = 640.0f / 360.0f, as = (float)asp;
        SigRun rx = sample(p, 640, 360, ramp_x), ry = sample(p, 640, 360, ramp_y);
        ASSERT_EQ(rx.rx, 160);
        ASSERT_EQ(rx.ry, 120);
        // the view of quadrant q at raster (u, v), relative to that quadrant
        auto view = [&](int q, float u, float v, float &su, float &sv) {
            float lu = 2 * u - (q & 1), lv = 2 * v - (q >> 1), fu = lu, fv = lv;
            if (a > as)
                fu = 0.5f + (lu - 0.5f) * as / a;
            else
                fv = 0.5f + (lv - 0.5f) * a / as;
            su = qx[q] + (fu - 0.5f) / qz[q];
            sv = qy[q] + (fv - 0.5f) / qz[q];
        };
        auto sat = [](float v) { return fminf(fmaxf(v, 0.0f), 1.0f); };
        int n = 0;
        for (int j = 0; j < 120; j++)
            for (int i = 0; i < 160; i++) {
                float uc = (i + 0.5f) / 160, vc = (j + 0.5f) / 120;
                float er = powf(rx.E[(j * 160 + i) * 3], 2.2f), eg = powf(ry.E[(j * 160 + i) * 3 + 1], 2.2f);
                if (fabsf(uc - 0.5f) < 0.004f || fabsf(vc - 0.5f) < 0.006f) {
                    EXPECT_EQ(er, 0.0f) << i << " " << j;
                    continue;
                }
                int q = (uc >= 0.5f) + 2 * (vc >= 0.5f);
                float su0, sv0, su1, sv1;
                view(q, i / 160.0f, j / 120.0f, su0, sv0);
                view(q, (i + 1) / 160.0f, (j + 1) / 120.0f, su1, sv1);
                // a ramp's box mean is the ramp at the clamped box's middle;
                // the box snaps to whole pixels (half a pixel at each side)
                float wr = (sat(su0) + sat(su1)) / 2, wg = (sat(sv0) + sat(sv1)) / 2;
                bool edge = i == 0 || j == 0 || i == 159 || j == 119 || fabsf(uc - 0.5f) < 0.02f || fabsf(vc - 0.5f) < 0.02f;
                n += edge;
                EXPECT_NEAR(er, wr, 0.6f / 640) << "quad " << q << " cell " << i << " " << j << " aspect " << asp;
                EXPECT_NEAR(eg, wg, 0.6f / 360) << "quad " << q << " cell " << i << " " << j << " aspect " << asp;
            }
        EXPECT_GT(n, 400);
    }
}

TEST(SqKernels, TileCellAcrossTheWrap)
{
    SQParams p = defaults();
    p.screen_aspect = 64.0 / 36.0;
    p.res_x = 16;
    p.res_y = 9;
    p.fit = 3;
    p.scroll_speed = 1;
    // scroll 0.53: the wrap su = 0 falls inside cell 7 (u 0.4375..0.5)
    SigRun r = sample(p, 64, 36, ramp, 0.53);
    const Buf &E = r.E;
    struct {
        float scroll;
    } g = {r.scroll};
    for (int i = 0; i < 16; i++) {
        float uc = (i + 0.5f) / 16, ul = i / 16.0f, ur = (i + 1) / 16.0f;
        float sc = uc + g.scroll - floorf(uc + g.scroll);
        float s0 = ul + g.scroll - floorf(ul + g.scroll), s1 = ur + g.scroll - floorf(ur + g.scroll);
        if (fabsf(s1 - s0) > 0.5f) {
            s0 = sc - 0.5f / 16;
            s1 = sc + 0.5f / 16;
            EXPECT_EQ(i, 7);
        }
        s0 = fminf(fmaxf(s0, 0.0f), 1.0f);
        s1 = fminf(fmaxf(s1, 0.0f), 1.0f);
        int x0 = (int)floorf(s0 * 64 + 0.5f), x1 = (int)floorf(s1 * 64 + 0.5f);
        if (x1 <= x0) {
            x1 = std::min(x0 + 1, 64);
            x0 = x1 - 1;
        }
        double sum = 0;
        for (int x = x0; x < x1; x++)
            sum += ramp(x, 0, 0);
        float want = powf((float)(sum / (x1 - x0)), 1.0f / 2.2f);
        EXPECT_NEAR(E[(4 * 16 + i) * 3], want, 1e-5) << i;
        // never the whole picture's mean, which a straddling box would give
        if (i == 7) {
            EXPECT_LT(fabsf(E[(4 * 16 + i) * 3] - powf(0.5f, 1 / 2.2f)), 0.5f);
        }
    }
}

TEST(SqKernels, FineGridInterpolatesAndRowsShift)
{
    // more cells than source pixels: one bilinear sample per cell
    SQParams p = defaults();
    p.screen_aspect = 2;
    p.res_x = 32;
    p.res_y = 16;
    p.fit = 2;
    auto src = [](int x, int y, int k) { return (float)(x + 2 * y + k) / 20.0f; };
    SigRun r = sample(p, 8, 4, +src);
    for (int j = 0; j < 16; j++)
        for (int i = 0; i < 32; i++) {
            float fx = fminf(fmaxf((i + 0.5f) / 32 * 8 - 0.5f, 0.0f), 8 - 1.001f);
            float fy = fminf(fmaxf((j + 0.5f) / 16 * 4 - 0.5f, 0.0f), 4 - 1.001f);
            float want = (fx + 2 * fy) / 20.0f; // bilinear of a linear ramp
            EXPECT_NEAR(powf(r.E[(j * 32 + i) * 3], 2.2f), want, 1e-4) << i << " " << j;
        }
    // jitter moves rows by fractions of a cell; rows past the edge repeat it
    p.jitter = 4;
    p.tracking = 2;
    SigRun s = sample(p, 8, 4, +src);
    int moved = 0;
    for (size_t k = 0; k < s.E.size(); k++) {
        ASSERT_TRUE(std::isfinite(s.E[k]));
        moved += fabsf(s.E[k] - r.E[k]) > 1e-4f;
    }
    EXPECT_GT(moved, 100);
}

// ---------------------------------------------------------------- box filters

// Clamped window average of a line, the reference for every box kernel.
float box_ref(const float *line, int n, int stride, int i, int r)
{
    double s = 0;
    for (int d = -r; d <= r; d++)
        s += line[std::min(std::max(i + d, 0), n - 1) * stride];
    return (float)(s / (2 * r + 1));
}

TEST(SqKernels, SegmentedBoxesEqualPlainOnes)
{
    SqEmu emu(3);
    SQG g = block(defaults(), 8, 8);
    for (int w : {1, 2, 31, 32, 33, 63, 64, 65, 97}) {
        for (int r : {0, 1, 5, 40, 200}) {
            const int rows = 3, st = 3;
            Buf src((size_t)w * rows * st), plain(src.size(), -9.0f), seg(src.size(), -9.0f);
            for (size_t k = 0; k < src.size(); k++)
                src[k] = (float)((k * 2654435761u) % 1000) / 1000.0f;
            NRA a = args();
            a.i[0] = w;
            a.i[1] = r;
            a.i[2] = st;
            a.i[3] = 1;
            a.i[4] = 3; // channels 1 and 2 only
            a.i[5] = 0;
            a.i[6] = SQ_BOX_SEGMENT;
            ASSERT_EQ(emu.run(SQK_BOXH, rows, 1, {src.data(), plain.data()}, g, a), 0);
            ASSERT_EQ(emu.run(SQK_BOXHS, (w + 31) / 32, rows, {src.data(), seg.data()}, g, a), 0);
            for (int row = 0; row < rows; row++)
                for (int i = 0; i < w; i++) {
                    size_t o = ((size_t)row * w + i) * st;
                    EXPECT_EQ(plain[o], -9.0f); // channel 0 untouched
                    EXPECT_EQ(seg[o], -9.0f);
                    for (int k = 1; k < 3; k++) {
                        float want = box_ref(src.data() + (size_t)row * w * st + k, w, st, i, r);
                        EXPECT_NEAR(plain[o + k], want, 2e-5) << w << " " << r;
                        EXPECT_NEAR(seg[o + k], want, 2e-5) << w << " " << r;
                        if (r == 0) { // a copy, up to the running sum's rounding
                            EXPECT_NEAR(plain[o + k], src[o + k], 1e-6);
                            EXPECT_NEAR(seg[o + k], src[o + k], 1e-6);
                        }
                    }
                }
            // vertical: w is the column length here, three columns of RGB
            const int cols = 3;
            Buf vs((size_t)cols * w * 3), vp(vs.size(), -9.0f), vq(vs.size(), -9.0f);
            for (size_t k = 0; k < vs.size(); k++)
                vs[k] = (float)((k * 40503u) % 977) / 977.0f;
            NRA b = args();
            b.i[0] = cols;
            b.i[1] = w;
            b.i[2] = r;
            b.i[6] = SQ_BOX_SEGMENT;
            ASSERT_EQ(emu.run(SQK_BOXV, cols, 1, {vs.data(), vp.data()}, g, b), 0);
            ASSERT_EQ(emu.run(SQK_BOXVS, cols, (w + 31) / 32, {vs.data(), vq.data()}, g, b), 0);
            for (int y = 0; y < w; y++)
                for (int c = 0; c < cols; c++)
                    for (int k = 0; k < 3; k++) {
                        size_t o = ((size_t)y * cols + c) * 3 + k;
                        float want = box_ref(vs.data() + c * 3 + k, w, cols * 3, y, r);
                        EXPECT_NEAR(vp[o], want, 2e-5) << w << " " << r;
                        EXPECT_NEAR(vq[o], want, 2e-5) << w << " " << r;
                    }
        }
    }
}

// ---------------------------------------------------------------- display response

struct Resp {
    Buf E, R;
};

Resp respond(const SQParams &p, int rx, int ry, float level, int frame = 0)
{
    SQParams q = p;
    q.res_x = rx;
    q.res_y = ry;
    SQG g = block(q, 64, 64, frame);
    Resp r;
    r.E.assign((size_t)rx * ry * 3, level);
    r.R.assign(r.E.size(), -1.0f);
    SqEmu emu(2);
    NRA a = args();
    EXPECT_EQ(emu.run(SQK_RESP, rx, ry, {r.E.data(), r.R.data()}, g, a), 0);
    return r;
}

TEST(SqKernels, ResponseQuantisationAndDither)
{
    SQParams p = defaults();
    // no quantisation: levels 0/1 and no bits, dither has no effect
    for (double lv : {0.0, 1.0}) {
        p.levels = lv;
        p.dither = 1;
        Resp r = respond(p, 8, 8, 0.37f);
        for (float v : r.E)
            EXPECT_FLOAT_EQ(v, 0.37f);
    }
    // two levels without dither: a hard threshold at 0.5
    p.levels = 2;
    p.dither = 0;
    EXPECT_EQ(respond(p, 4, 4, 0.49f).E[0], 0.0f);
    EXPECT_EQ(respond(p, 4, 4, 0.51f).E[0], 1.0f);
    // ordered dither: the 4 x 4 pattern repeats every 4 cells
    p.dither = 1;
    Resp r = respond(p, 16, 12, 0.5f);
    int ones = 0;
    for (int j = 0; j < 12; j++)
        for (int i = 0; i < 16; i++) {
            float v = r.E[(j * 16 + i) * 3];
            EXPECT_TRUE(v == 0.0f || v == 1.0f);
            EXPECT_EQ(v, r.E[((j % 4) * 16 + (i % 4)) * 3]) << i << " " << j;
            ones += v == 1.0f;
        }
    EXPECT_EQ(ones, 16 * 12 / 2);
    // noise dither: no period, about half lit
    p.dither = 2;
    r = respond(p, 64, 64, 0.5f);
    ones = 0;
    int same = 0;
    for (int j = 0; j < 64; j++)
        for (int i = 0; i < 64; i++) {
            ones += r.E[(j * 64 + i) * 3] == 1.0f;
            same += r.E[(j * 64 + i) * 3] == r.E[((j % 4) * 64 + (i % 4)) * 3];
        }
    EXPECT_NEAR(ones, 2048, 200);
    EXPECT_LT(same, 3500);
    // colour bits: 1 bit gives two values, 8 bits 255 steps
    p.levels = 0;
    p.dither = 0;
    p.color_bits = 1;
    EXPECT_EQ(respond(p, 2, 2, 0.7f).E[0], 1.0f);
    p.color_bits = 8;
    float v = respond(p, 2, 2, 0.3f).E[0];
    EXPECT_FLOAT_EQ(v * 255.0f, floorf(0.3f * 255 + 0.5f));
    p.color_bits = 1e9; // past any float step: no trouble
    EXPECT_NEAR(respond(p, 2, 2, 0.3f).E[0], 0.3f, 1e-6);
}

TEST(SqKernels, ResponseGradingAndPixels)
{
    SQParams p = defaults();
    p.contrast = 0;
    Resp r = respond(p, 4, 4, 0.9f);
    EXPECT_FLOAT_EQ(r.E[0], 0.5f);
    EXPECT_FLOAT_EQ(r.R[0], powf(0.5f, 2.2f));
    // monochrome before the tint: a green phosphor colours grey
    p = defaults();
    p.mono = 1;
    p.tint_r = 0.2;
    p.tint_g = 1.1;
    p.tint_b = 0.3;
    SQParams q = p;
    q.res_x = 1;
    q.res_y = 1;
    SQG g = block(q, 8, 8);
    Buf E = {0.9f, 0.2f, 0.1f}, R(3);
    SqEmu emu(1);
    NRA a = args();
    ASSERT_EQ(emu.run(SQK_RESP, 1, 1, {E.data(), R.data()}, g, a), 0);
    EXPECT_FLOAT_EQ(E[0], E[1]);
    EXPECT_FLOAT_EQ(E[1], E[2]);
    EXPECT_NEAR(R[1] / R[0], 1.1f / 0.2f, 1e-4);
    // true black: below 0.3 x crush black, above 1.5 x crush unchanged
    p = defaults();
    p.oled_crush = 0.05;
    EXPECT_EQ(respond(p, 2, 2, powf(0.01f, 1 / 2.2f)).R[0], 0.0f);
    EXPECT_NEAR(respond(p, 2, 2, powf(0.1f, 1 / 2.2f)).R[0], 0.1f, 1e-5);
    // dead and stuck pixels sit still from frame to frame
    p = defaults();
    p.dead_pixels = 1;
    Resp f0 = respond(p, 256, 256, 0.5f, 0), f1 = respond(p, 256, 256, 0.5f, 1234567);
    EXPECT_EQ(f0.R, f1.R);
    int odd = 0;
    float lit = powf(0.5f, 2.2f);
    for (size_t c = 0; c < f0.R.size() / 3; c++) {
        const float *px = &f0.R[c * 3];
        if (px[0] == lit && px[1] == lit && px[2] == lit)
            continue;
        odd++;
        int on = (px[0] == 1.2f) + (px[1] == 1.2f) + (px[2] == 1.2f);
        int off = (px[0] == 0) + (px[1] == 0) + (px[2] == 0);
        EXPECT_TRUE((on == 1 && off == 2) || off == 3);
    }
    EXPECT_GT(odd, 15);
    EXPECT_LT(odd, 80); // about 0.06 % of 65536
}

TEST(SqKernels, PersistenceAverageAndBeam)
{
    SqEmu emu(2);
    SQParams p = defaults();
    p.res_x = 70;
    p.res_y = 3;
    SQG g = block(p, 70, 3);
    const int N = 70 * 3;
    Buf R(N * 3), prev(N * 3, 0.0f), lin(N * 3), linh(N * 3), racc(9), EA(N, 0.5f), avg(32, -1.0f);
    for (int k = 0; k < N * 3; k++)
        R[k] = (k % 7) / 7.0f;
    NRA a = args();
    ASSERT_EQ(emu.run(SQK_PERSIST, 70, 3, {R.data(), prev.data(), lin.data()}, g, a), 0);
    EXPECT_EQ(lin, R);
    EXPECT_EQ(prev, R);
    Buf R2(N * 3, 0.0f);
    a.i[0] = 1;
    a.f[0] = 0.5f;
    ASSERT_EQ(emu.run(SQK_PERSIST, 70, 3, {R2.data(), prev.data(), lin.data()}, g, a), 0);
    for (int k = 0; k < N * 3; k++)
        EXPECT_FLOAT_EQ(lin[k], R[k] * 0.5f);
    // row sums and the average slot
    a = args();
    ASSERT_EQ(emu.run(SQK_ROWSUM, 3, 1, {R.data(), EA.data(), racc.data()}, g, a), 0);
    NRA b = args();
    b.i[0] = 3;
    b.i[1] = 2;
    b.f[0] = 2.0f / N;
    ASSERT_EQ(emu.run(SQK_AVG, 1, 1, {racc.data(), avg.data()}, g, b), 0);
    double mean = 0;
    for (int c = 0; c < N; c++)
        mean += R[c * 3 + 1];
    EXPECT_NEAR(avg[9], 2 * mean / N, 1e-5);
    EXPECT_EQ(avg[11], 1.0f);
    EXPECT_EQ(avg[0], -1.0f);
    b.i[1] = 8; // past the header: nothing
    Buf avg2(32, -1.0f);
    ASSERT_EQ(emu.run(SQK_AVG, 1, 1, {racc.data(), avg2.data()}, g, b), 0);
    EXPECT_EQ(avg2, Buf(32, -1.0f));
    // beam spot: radius 0 copies, a spot keeps a flat row flat
    Buf flat(N * 3, 0.25f), out(N * 3);
    a = args();
    ASSERT_EQ(emu.run(SQK_BEAM, 70, 3, {R.data(), out.data()}, g, a), 0);
    EXPECT_EQ(out, R);
    a.i[0] = 3;
    a.f[0] = 0.9f;
    ASSERT_EQ(emu.run(SQK_BEAM, 70, 3, {flat.data(), out.data()}, g, a), 0);
    for (float v : out)
        EXPECT_NEAR(v, 0.25f, 1e-6);
}

// ---------------------------------------------------------------- tape and lines

TEST(SqKernels, TapeAndLineModes)
{
    SqEmu emu(2);
    SQParams p = defaults();
    p.res_x = 40;
    p.res_y = 20;
    p.chroma_blur = 480.0 / 40 * 2.6; // a shift of two cells
    SQG g = block(p, 40, 20);
    const int N = 800;
    Buf Y(N * 3), T(N * 3), E(N * 3);
    for (int c = 0; c < N; c++) {
        Y[c * 3] = 0.5f;
        Y[c * 3 + 1] = (c % 40) * 0.01f;
        Y[c * 3 + 2] = 0.0f;
        T[c * 3] = 0.5f;
    }
    NRA a = args();
    ASSERT_EQ(emu.run(SQK_VHS, 40, 20, {Y.data(), T.data(), E.data()}, g, a), 0);
    // chroma comes from two cells to the left, the left edge clamps to column 0
    auto I_of = [&](int c) { return (E[c * 3] - E[c * 3 + 1]) / (0.956f + 0.272f); };
    EXPECT_NEAR(I_of(10), 0.08f, 1e-5);
    EXPECT_NEAR(I_of(0), 0.0f, 1e-5);
    EXPECT_NEAR(I_of(1), 0.0f, 1e-5);
    // vector mode on a flat picture: no edges, a black picture
    p = defaults();
    p.res_x = 16;
    p.res_y = 16;
    p.edge_mode = 1;
    p.edge_width = 2;
    g = block(p, 16, 16);
    Buf L(256, 0.4f), L2(256), EA(256, -1.0f), E2(256 * 3, 0.7f);
    a = args();
    ASSERT_EQ(emu.run(SQK_SOBEL, 16, 16, {L.data(), L2.data()}, g, a), 0);
    ASSERT_EQ(emu.run(SQK_DILATE, 16, 16, {L2.data(), EA.data(), E2.data()}, g, a), 0);
    for (float v : E2)
        EXPECT_EQ(v, 0.0f);
    // a single edge cell dilates into a disc: r = 2 is the 5 x 5 block
    // without its corners
    Buf one(256, 0.0f);
    one[8 * 16 + 8] = 1.0f;
    ASSERT_EQ(emu.run(SQK_DILATE, 16, 16, {one.data(), EA.data(), E2.data()}, g, a), 0);
    int lit = 0;
    for (int j = 0; j < 16; j++)
        for (int i = 0; i < 16; i++)
            if (EA[j * 16 + i] == 1.0f) {
                lit++;
                int dx = i - 8, dy = j - 8;
                EXPECT_LE(dx * dx + dy * dy, 6);
            }
    EXPECT_EQ(lit, 21);
    // neon on a very dark grey area: the pink fallback
    Buf C(256 * 3, 0.05f), N2(256 * 3);
    ASSERT_EQ(emu.run(SQK_NEON, 16, 16, {C.data(), N2.data()}, g, a), 0);
    EXPECT_FLOAT_EQ(N2[0], 1.0f);
    EXPECT_FLOAT_EQ(N2[1], powf(0.25f, 0.8f));
    EXPECT_FLOAT_EQ(N2[2], powf(0.6f, 0.8f));
}

// ---------------------------------------------------------------- determinism and hashes

// Runs the per-frame signal kernels over one frame on a backend of n threads.
Buf pipeline(int threads, int frame, const SQParams &base)
{
    SqEmu emu(threads);
    const int W = 96, H = 80;
    SQParams p = base;
    SQG g = block(p, W, H, frame, 0.77);
    const int rx = g.rx, ry = g.ry, N = rx * ry;
    Buf host((size_t)W * H * 4), S((size_t)W * H * 4), E(N * 3), Y(N * 3), T(N * 3), R(N * 3), prev(N * 3),
        lin(N * 3), linh(N * 3), L(N), L2(N), EA(N), racc(3 * ry + 2 * H), avg(32, 0.0f);
    for (size_t k = 0; k < host.size(); k++)
        host[k] = (float)((k * 2246822519u) % 1013) / 1013.0f;
    NRA a = args();
    a.i[2] = 4;
    a.i[1] = W * 4;
    bool ok = true;
    ok &= emu.run(SQK_DECODE, W, H, {host.data(), S.data()}, g, a) == 0;
    a = args();
    ok &= emu.run(SQK_SIG, rx, ry, {S.data(), E.data()}, g, a) == 0;
    ok &= emu.run(SQK_YIQ, rx, ry, {E.data(), Y.data()}, g, a) == 0;
    NRA bx = args();
    bx.i[0] = rx;
    bx.i[1] = 3;
    bx.i[2] = 3;
    bx.i[3] = 1;
    bx.i[4] = 3;
    bx.i[6] = SQ_BOX_SEGMENT;
    ok &= emu.run(SQK_BOXHS, (rx + 31) / 32, ry, {Y.data(), T.data()}, g, bx) == 0;
    ok &= emu.run(SQK_VHS, rx, ry, {Y.data(), T.data(), E.data()}, g, a) == 0;
    ok &= emu.run(SQK_LUM, rx, ry, {E.data(), L.data()}, g, a) == 0;
    ok &= emu.run(SQK_BOX3V, rx, ry, {L.data(), L2.data()}, g, a) == 0;
    ok &= emu.run(SQK_SOBEL, rx, ry, {L2.data(), L.data()}, g, a) == 0;
    ok &= emu.run(SQK_DILATE, rx, ry, {L.data(), EA.data(), T.data()}, g, a) == 0;
    ok &= emu.run(SQK_NEON, rx, ry, {Y.data(), T.data()}, g, a) == 0;
    ok &= emu.run(SQK_RESP, rx, ry, {E.data(), R.data()}, g, a) == 0;
    ok &= emu.run(SQK_ROWSUM, ry, 1, {R.data(), EA.data(), racc.data()}, g, a) == 0;
    NRA av = args();
    av.i[0] = ry;
    av.f[0] = 1.0f / N;
    ok &= emu.run(SQK_AVG, 1, 1, {racc.data(), avg.data()}, g, av) == 0;
    NRA ps = args();
    ps.f[0] = 0.5f;
    ok &= emu.run(SQK_PERSIST, rx, ry, {R.data(), prev.data(), lin.data()}, g, ps) == 0;
    NRA bm = args();
    bm.i[0] = 3;
    bm.f[0] = 0.8f;
    ok &= emu.run(SQK_BEAM, rx, ry, {lin.data(), linh.data()}, g, bm) == 0;
    EXPECT_TRUE(ok);
    Buf all;
    for (const Buf *b : {&E, &Y, &T, &R, &lin, &linh, &L, &EA, &avg})
        all.insert(all.end(), b->begin(), b->end());
    return all;
}

SQParams busy()
{
    SQParams p = defaults();
    p.res_x = 90;
    p.res_y = 70;
    p.vhs = 1.2;
    p.chroma_blur = 9;
    p.noise = 2;
    p.jitter = 2;
    p.tracking = 1.5;
    p.dither = 2;
    p.levels = 6;
    p.plasma_dither = 1;
    p.dead_pixels = 1;
    p.oled_crush = 0.01;
    p.edge_mode = 1;
    p.edge_width = 2;
    p.seed = 2147483647.0;
    return p;
}

TEST(SqKernels, SameBitsForAnyThreadCount)
{
    SQParams p = busy();
    Buf one = pipeline(1, 5, p);
    for (int t : {2, 3, 8, 17})
        EXPECT_EQ(pipeline(t, 5, p), one) << t;
    EXPECT_NE(pipeline(4, 6, p), one); // the frame feeds the noise
}

// Under UndefinedBehaviorSanitizer (and again with NR_EMU_GARBAGE=1): the
// integer minimum as the frame, the largest seed, huge and non-number
// settings reach every hash and conversion without undefined behaviour.
TEST(SqKernels, ExtremeFramesSeedsAndSettings)
{
    SQParams p = busy();
    Buf a = pipeline(3, INT_MIN, p);
    for (float v : a)
        EXPECT_FALSE(std::isinf(v));
    p.seed = -1e30;
    p.jitter = 1e30;
    p.chroma_blur = -1e30;
    p.edge_width = 1e30;
    p.levels = 1e30;
    p.dither = NAN;
    p.mask_type = 1e30;
    Buf b = pipeline(2, INT_MAX, p);
    EXPECT_EQ(b.size(), a.size());
}

// ---------------------------------------------------------------- display functions

struct Signal {
    SQG g;
    Buf lin, linh, enc, edge, rawp, avg;
    const float *bufs[6];
    Signal(const SQParams &p, float level)
    {
        g = block(p, 64, 48);
        size_t n = (size_t)g.rx * g.ry;
        lin.assign(n * 3, level);
        linh = lin;
        enc.assign(n * 3, powf(level, 1 / 2.2f));
        edge.assign(n, 0.0f);
        rawp = lin;
        avg.assign(32, 0.0f);
        const float *b[6] = {lin.data(), linh.data(), enc.data(), edge.data(), rawp.data(), avg.data()};
        memcpy(bufs, b, sizeof b);
    }
    void emit(float u, float v, float *out, float fcell = 1, float fphys = 1)
    {
        t_screen_emit(&g, bufs, u, v, fcell, fphys, 0.05f, 0.05f, out);
    }
};

SQParams device(int recon, int mask)
{
    SQParams p = defaults();
    p.res_x = 16;
    p.res_y = 12;
    p.recon = recon;
    p.mask_type = mask;
    return p;
}

TEST(SqEmission, EveryDisplayKind)
{
    // cells without a mask show the cell's value
    {
        Signal s(device(0, 0), 0.4f);
        float e[3];
        s.emit(0.3f, 0.6f, e);
        for (float v : e)
            EXPECT_FLOAT_EQ(v, 0.4f);
    }
    // smooth: bilinear between cells
    {
        SQParams p = device(2, 0);
        Signal s(p, 0.0f);
        s.lin[(5 * 16 + 3) * 3] = 1.0f;
        float e[3];
        s.emit(3.5f / 16, 5.5f / 12, e);
        EXPECT_FLOAT_EQ(e[0], 1.0f);
        s.emit(4.0f / 16, 5.5f / 12, e);
        EXPECT_FLOAT_EQ(e[0], 0.5f);
    }
    // each mask kind averages to about its compensated brightness, never negative
    for (int recon = 0; recon <= 2; recon++)
        for (int mask = 0; mask <= 11; mask++) {
            Signal s(device(recon, mask), 0.5f);
            double sum = 0;
            for (int i = 0; i < 40; i++)
                for (int j = 0; j < 40; j++) {
                    float e[3];
                    // positions that do not beat with the mask pitches
                    float u = fmodf(0.1f + 0.6180339f * (i * 40 + j), 1.0f);
                    float v = 0.2f + 0.6f * fmodf(0.3f + 0.7548776f * (i * 40 + j), 1.0f);
                    s.emit(u, v, e);
                    for (float v : e) {
                        ASSERT_GE(v, 0.0f) << recon << " " << mask;
                        ASSERT_TRUE(std::isfinite(v));
                    }
                    sum += e[1];
                }
            EXPECT_GT(sum / 1600, 0.05) << recon << " " << mask;
            EXPECT_LT(sum / 1600, 3.0) << recon << " " << mask;
        }
    // reflective modes with no ambient light are black, whatever the signal
    for (int refl : {1, 2}) {
        SQParams p = device(1, 2);
        p.reflective = refl;
        p.ambient = 0;
        p.brightness = 5;
        Signal s(p, 0.8f);
        float e[3];
        for (float u : {0.1f, 0.5f, 0.93f}) {
            s.emit(u, 0.4f, e);
            EXPECT_EQ(e[0] + e[1] + e[2], 0.0f) << refl;
        }
        // lit by the room: white paper shows the paper colour
        s.g.ambient = 1;
        s.emit(0.5f, 0.5f, e);
        EXPECT_GT(e[0], 0.3f);
    }
    // neon with no edges is dark; PenTile shows green inside each cell
    {
        SQParams p = device(2, 0);
        p.edge_mode = 2;
        Signal s(p, 0.6f);
        float e[3];
        s.emit(0.5f, 0.5f, e);
        EXPECT_EQ(e[0] + e[1] + e[2], 0.0f);
        Signal t(device(0, 6), 0.6f);
        t.emit(4.5f / 16, 4.5f / 12, e);
        EXPECT_GT(e[1], 0.5f);
        EXPECT_EQ(e[0], 0.0f);
    }
}

TEST(SqEmission, BeamRowsOutsideTheRasterAddNothing)
{
    SQParams p = device(1, 0);
    p.scanlines = 1;
    p.beam_min = 0.4;
    p.beam_max = 0.4; // one spot width at every level
    p.convergence = 0;
    p.interlace = 0;
    Signal s(p, 0.5f);
    const float sigma = 0.4f;
    for (float v : {0.0f, 0.02f, 0.5f / 12, 0.5f, 0.99f, 1.0f}) {
        float sy = v * 12 - 0.5f, want = 0;
        int j0 = (int)floorf(sy);
        for (int j = j0 - 1; j <= j0 + 2; j++)
            if (j >= 0 && j < 12)
                want += 0.5f * expf(-(sy - j) * (sy - j) / (2 * sigma * sigma)) / (sigma * 2.5066283f);
        float e[3];
        s.emit(0.5f, v, e);
        EXPECT_NEAR(e[1], want, 1e-5) << v;
    }
    float top[3], mid[3];
    s.emit(0.5f, 0.0f, top);
    s.emit(0.5f, 0.5f / 12, mid);
    EXPECT_LT(top[1], 0.6f * mid[1]);
    // interlace without a previous frame dims the other field's rows
    p.interlace = 1;
    Signal il(p, 0.5f);
    float a[3], b[3];
    il.emit(0.5f, 0.5f / 12, a);
    il.emit(0.5f, 1.5f / 12, b);
    // (the neighbouring rows' spots overlap, so the ratio is a little above 0.45)
    float ratio = fminf(a[1], b[1]) / fmaxf(a[1], b[1]);
    EXPECT_GT(ratio, 0.4f);
    EXPECT_LT(ratio, 0.65f);
}

TEST(SqEmission, SurfaceStage)
{
    SQParams p = device(0, 0);
    p.hotspot = 1;
    Signal s(p, 1.0f);
    float e[3] = {1, 1, 1};
    t_surface(&s.g, e, 0.5f, 0.5f, 1);
    EXPECT_NEAR(e[0], 1.9f / 1.35f, 1e-5);
    // black level and ambient come after the gain
    p = device(0, 0);
    p.brightness = 0;
    p.black_level = 0.1;
    Signal b(p, 1.0f);
    float f[3] = {1, 1, 1};
    t_surface(&b.g, f, 0.3f, 0.3f, 1);
    EXPECT_NEAR(f[0], 0.092f, 1e-6);
    EXPECT_NEAR(f[2], 0.11f, 1e-6);
    // the refresh bar darkens a band; no bar keeps the flicker gain
    p = device(0, 0);
    EXPECT_EQ(t_temporal_gain(&b.g, 0.4f), 1.0f);
    p.bar = 1;
    p.bar_phase = 0.5;
    p.bar_speed = 0;
    Signal c(p, 1.0f);
    EXPECT_NEAR(t_temporal_gain(&c.g, 0.5f), 0.15f, 1e-5); // the band's centre
    EXPECT_GT(t_temporal_gain(&c.g, 0.0f), 0.99f);
    // graticule: the middle of a line dims to 60 % and adds the amber scale
    p = device(0, 0);
    p.graticule = 1;
    Signal d(p, 1.0f);
    float gtc[3] = {1, 1, 1};
    t_surface(&d.g, gtc, 0.5f, 0.5f, 1);
    EXPECT_NEAR(gtc[0], 0.65f, 1e-5);
    // strong falloff never goes below zero
    p = device(0, 0);
    p.falloff = 2;
    p.screen_aspect = 3;
    Signal fo(p, 1.0f);
    float cr[3] = {1, 1, 1};
    t_surface(&fo.g, cr, 0.0f, 0.0f, 1);
    EXPECT_GE(cr[0], 0.0f);
}

TEST(SqEmission, TubeBulgeKeepsTheEdgeMidpoints)
{
    SQParams p = device(0, 0);
    p.bulge = 0.4;
    p.screen_aspect = 4.0 / 3.0;
    for (double cyl : {0.0, 1.0}) {
        p.bulge_cyl = cyl;
        Signal s(p, 1.0f);
        float e[3];
        // just inside each edge midpoint the raster is lit, just outside it is dark
        const float in[4][2] = {{0.5f, 0.003f}, {0.5f, 0.997f}, {0.003f, 0.5f}, {0.997f, 0.5f}};
        const float out[4][2] = {{0.5f, -0.003f}, {0.5f, 1.003f}, {-0.003f, 0.5f}, {1.003f, 0.5f}};
        for (int k = 0; k < 4; k++) {
            t_screen_face(&s.g, s.bufs, in[k][0], in[k][1], e);
            EXPECT_GT(e[1], 0.9f) << cyl << " " << k;
            t_screen_face(&s.g, s.bufs, out[k][0], out[k][1], e);
            EXPECT_EQ(e[1], 0.0f) << cyl << " " << k;
        }
        // a spherical tube maps the glass corners beyond the raster: the dark
        // face shows there (a cylinder bends only across)
        t_screen_face(&s.g, s.bufs, 0.01f, 0.01f, e);
        if (cyl == 0.0) {
            EXPECT_EQ(e[1], 0.0f);
        }
        // without the bulge the raster fills the glass to its corners
        s.g.bulge = 0;
        t_screen_face(&s.g, s.bufs, 0.01f, 0.01f, e);
        EXPECT_GT(e[1], 0.9f) << cyl;
    }
}

TEST(SqEmission, ScanlineProfileAndMaskPeriodOnMidGrey)
{
    // a tube on mid grey: bright at every line centre, dark between lines,
    // the same profile on every line
    SQParams p = device(1, 0);
    p.scanlines = 1;
    p.beam_min = 0.2;
    p.beam_max = 0.2;
    Signal s(p, 0.5f);
    const int ry = 12;
    float e[3], line[3], gap[3], next[3];
    for (int j = 2; j < ry - 2; j++) {
        s.emit(0.5f, (j + 0.5f) / ry, line);
        s.emit(0.5f, (j + 1.0f) / ry, gap);
        s.emit(0.5f, (j + 1.5f) / ry, next);
        EXPECT_GT(line[1], 3.0f * gap[1]) << j;
        EXPECT_NEAR(line[1], next[1], 1e-4f) << j;
        for (float f : {0.1f, 0.3f}) {
            s.emit(0.5f, (j + 0.5f + f) / ry, e);
            s.emit(0.5f, (j + 1.5f + f) / ry, next);
            EXPECT_NEAR(e[1], next[1], 1e-4f) << j << " " << f;
        }
    }
    // with the aperture grille: stripe order across one pitch is red, green, blue
    SQParams q = device(1, 4);
    q.mask_count = 40;
    Signal t(q, 0.5f);
    float r[3], g[3], bl[3];
    t.emit(0.3f + (0.5f / 3) / 40, 0.45f, r, 1, 1);
    t.emit(0.3f + (1.5f / 3) / 40, 0.45f, g, 1, 1);
    t.emit(0.3f + (2.5f / 3) / 40, 0.45f, bl, 1, 1);
    EXPECT_GT(r[0], 5 * r[1]);
    EXPECT_GT(g[1], 5 * g[2]);
    EXPECT_GT(bl[2], 5 * bl[0]);
    // and the emission repeats every mask pitch across, within a thousandth
    // of the brightest stripe
    const float peak = fmaxf(r[0], fmaxf(g[1], bl[2]));
    float a[3], b[3];
    for (float u : {0.30f, 0.3137f, 0.3312f}) {
        t.emit(u, 0.45f, a, 1, 1);
        t.emit(u + 1.0f / 40, 0.45f, b, 1, 1);
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(a[k], b[k], 1e-3f * peak) << u << " " << k;
    }
}

TEST(SqHousing, ShapesControlsAndSides)
{
    SQParams p = defaults();
    p.housing_mat = 2;
    p.screen_aspect = 4.0 / 3.0;
    SQG g = block(p, 64, 48);
    // no bow: the plain rounded rectangle of the opening
    EXPECT_FLOAT_EQ(t_glass_sdf(&g, 0.0f, 0.0f), -0.5f);
    EXPECT_NEAR(t_glass_sdf(&g, 2.0f / 3.0f, 0.0f), 0.0f, 1e-6);
    g.edge_bow = 0.05f;
    EXPECT_LT(t_glass_sdf(&g, 2.0f / 3.0f, 0.0f), 0.0f); // the edge bows outward at its middle
    // every material shades the bezel to finite, non-negative light
    float avg[32] = {0.3f, 0.3f, 0.3f, 1};
    for (int m = 0; m <= 9; m++) {
        g.imat = m;
        for (float tw : {0.0f, 0.02f}) {
            g.trim_w = tw;
            for (float hx : {0.68f, 0.7f, 0.75f}) {
                float sg = t_glass_sdf(&g, hx, 0.1f), out[3];
                float bx = 2.0f / 3.0f + 0.06f, by = 0.5f + 0.07f;
                float shs = -(bx - hx);
                t_hz_front(&g, avg, hx, 0.1f, sg, shs, 0, 0.01f, bx, by, out);
                for (float v : out) {
                    EXPECT_TRUE(std::isfinite(v)) << m;
                    EXPECT_GE(v, 0.0f) << m;
                }
            }
        }
    }
    // controls of size 0 are skipped without 0 / 0
    g.imat = 1;
    g.bezel_b = 0;
    g.bezel_r = 0;
    for (float c : {1.0f, 2.0f, 3.0f, 4.0f}) {
        g.controls = c;
        float out[3] = {0.2f, 0.2f, 0.2f};
        t_hz_controls(&g, 0.0f, 0.5f, out);
        EXPECT_EQ(out[0], 0.2f) << c;
    }
    // knobs on a side panel: dark caps over the body colour
    g.bezel_r = 0.3f;
    g.controls = 1;
    float knob[3] = {0.4f, 0.4f, 0.4f};
    t_hz_controls(&g, g.asp / 2 + 0.15f, -0.33f, knob);
    EXPECT_LT(knob[0], 0.1f);
    // a straight-on cabinet shows no side
    float side[3];
    EXPECT_EQ(t_hz_side(&g, 0.0f, 0.0f, side), 0);
    p.cab_depth = 1.5;
    p.cab_taper = 0.1;
    p.yaw = 55;
    p.pitch = 30;
    SQG t = block(p, 64, 48);
    int hits = 0;
    for (int i = 0; i < 60; i++)
        for (int j = 0; j < 60; j++) {
            float x = t.sideBox[0] + (t.sideBox[2] - t.sideBox[0]) * (i + 0.5f) / 60;
            float y = t.sideBox[1] + (t.sideBox[3] - t.sideBox[1]) * (j + 0.5f) / 60;
            if (t_hz_side(&t, x, y, side)) {
                hits++;
                for (float v : side)
                    EXPECT_TRUE(std::isfinite(v) && v >= 0.0f);
            }
        }
    EXPECT_GT(hits, 100);
}

} // namespace

// ---------------------------------------------------------------- screen CPU backend

namespace {

// A threader that runs the jobs in order on the calling thread and records,
// after each job, how many items of a filled buffer it set.
struct JobLog {
    float *buf;
    size_t items;
    std::vector<size_t> per_job;
};

void log_threader(void *user, void (*job)(void *, int), void *arg, int n)
{
    JobLog *l = static_cast<JobLog *>(user);
    size_t before = 0;
    for (int i = 0; i < n; i++) {
        job(arg, i);
        size_t now = 0;
        for (size_t k = 0; k < l->items; k++)
            now += l->buf[k] == 1.0f;
        l->per_job.push_back(now - before);
        before = now;
    }
}

std::vector<size_t> jobs_of(int w, int h)
{
    Buf b((size_t)w * h, 0.0f);
    JobLog log = {b.data(), b.size(), {}};
    SQCpuContext ctx = {log_threader, &log};
    NRBackend ops;
    sq_cpu_backend(&ctx, &ops);
    SQG g = block(defaults(), 4, 4);
    NRA a = args();
    a.f[0] = 1.0f;
    NRBuffer bufs[1] = {b.data()};
    EXPECT_EQ(ops.run(ops.ctx, SQK_FILL, w, h, bufs, 1, &g, sizeof g, &a), 0);
    EXPECT_EQ(a.gw, w);
    EXPECT_EQ(a.gh, h);
    for (float v : b)
        EXPECT_EQ(v, 1.0f);
    return log.per_job;
}

} // namespace

TEST(SqCpuBackend, JobsOfADispatch)
{
    std::vector<size_t> j = jobs_of(1920, 1080);
    ASSERT_EQ(j.size(), 96u);
    EXPECT_EQ(j[0], 11u * 1920); // rows 0 to 10
    EXPECT_EQ(j[1], 11u * 1920); // rows 11 to 21
    for (size_t n : j)
        EXPECT_TRUE(n == 11u * 1920 || n == 12u * 1920);
    j = jobs_of(64, 64);
    ASSERT_EQ(j.size(), 64u);
    EXPECT_EQ(j[5], 64u);
    EXPECT_EQ(jobs_of(64, 63).size(), 1u);
    j = jobs_of(5000, 1); // a wide single row: 96 column ranges
    ASSERT_EQ(j.size(), 96u);
    EXPECT_EQ(j[0], 52u);
    EXPECT_EQ(jobs_of(4000, 1).size(), 1u);
}

TEST(SqCpuBackend, OperationsAndPoolThreader)
{
    SQCpuContext ctx = {sq_pool_threader, nullptr};
    NRBackend ops;
    sq_cpu_backend(&ctx, &ops);
    EXPECT_EQ(ops.kind, NR_KIND_CPU);
    SQG g = block(defaults(), 4, 4);
    NRA a = args();
    a.gw = 77;
    EXPECT_EQ(ops.run(ops.ctx, 32, 4, 4, nullptr, 0, &g, sizeof g, &a), -1);
    EXPECT_EQ(ops.run(ops.ctx, -1, 4, 4, nullptr, 0, &g, sizeof g, &a), -1);
    EXPECT_EQ(a.gw, 77); // untouched
    EXPECT_EQ(ops.run(ops.ctx, 32, 0, 4, nullptr, 0, &g, sizeof g, &a), 0);
    // allocations: whole floats, zeros, NaNs while the switch is set
    void *cpu = nullptr;
    float *b = (float *)ops.alloc_shared(ops.ctx, 5, &cpu);
    ASSERT_TRUE(b);
    EXPECT_EQ(cpu, b);
    EXPECT_EQ(b[0], 0.0f);
    EXPECT_EQ(b[1], 0.0f);
    ops.release(ops.ctx, b);
    const char *old = getenv("NR_EMU_GARBAGE");
    std::string keep = old ? old : "";
    setenv("NR_EMU_GARBAGE", "1", 1);
    b = (float *)ops.alloc(ops.ctx, 0);
    EXPECT_TRUE(std::isnan(b[0]));
    ops.release(ops.ctx, b);
    setenv("NR_EMU_GARBAGE", "0", 1);
    b = (float *)ops.alloc(ops.ctx, 8);
    EXPECT_EQ(b[1], 0.0f);
    ops.release(ops.ctx, b);
    if (old)
        setenv("NR_EMU_GARBAGE", keep.c_str(), 1);
    else
        unsetenv("NR_EMU_GARBAGE");
    float src[4] = {1, 2, 3, 4}, dst[4] = {0, 0, 0, 0};
    EXPECT_EQ(ops.copy(ops.ctx, src, 4, dst, 0, 8), 0);
    EXPECT_EQ(dst[0], 2.0f);
    EXPECT_EQ(dst[1], 3.0f);
    EXPECT_EQ(ops.sync(ops.ctx), 0);
    // the same bits as the emulation backend, on the pool and inline
    SQParams p = busy();
    SQG gb = block(p, 96, 80, 3, 0.5);
    Buf E((size_t)gb.rx * gb.ry * 3);
    for (size_t k = 0; k < E.size(); k++)
        E[k] = (float)((k * 2654435761u) % 997) / 997.0f;
    Buf E1 = E, E2 = E, R0(E.size()), R1(E.size()), R2(E.size());
    SqEmu emu(3);
    NRA z = args();
    ASSERT_EQ(emu.run(SQK_RESP, gb.rx, gb.ry, {E.data(), R0.data()}, gb, z), 0);
    NRBuffer b1[2] = {E1.data(), R1.data()};
    ASSERT_EQ(ops.run(ops.ctx, SQK_RESP, gb.rx, gb.ry, b1, 2, &gb, sizeof gb, &z), 0);
    SQCpuContext inl = {nullptr, nullptr};
    NRBackend ops2;
    sq_cpu_backend(&inl, &ops2);
    NRBuffer b2[2] = {E2.data(), R2.data()};
    ASSERT_EQ(ops2.run(ops2.ctx, SQK_RESP, gb.rx, gb.ry, b2, 2, &gb, sizeof gb, &z), 0);
    EXPECT_EQ(R1, R0);
    EXPECT_EQ(R2, R0);
    EXPECT_EQ(E1, E);
}

// The CPU backend's own entries of the box filters and the beam spot give
// the kernel text's bits, over shapes that cut runs and segments unevenly,
// rows wider than one block of runs or columns, one-row grids, and beam rows
// too short for any cell to keep all its taps inside, or where the cells
// that do end just at or just before the end of a block of eight.
TEST(SqCpuBackend, NativeEntriesGiveTheKernelTextsBits)
{
    SQCpuContext ctx = {sq_pool_threader, nullptr};
    NRBackend ops;
    sq_cpu_backend(&ctx, &ops);
    SqEmu emu(3, true);
    struct Case {
        int kernel, w, h, r, st, k0, k1, mul, seg;
    } cases[] = {
        {SQK_BOXHS, 97, 5, 5, 3, 0, 3, 1, 32},    {SQK_BOXHS, 97, 5, 40, 3, 1, 3, 0, 32},
        {SQK_BOXHS, 2500, 3, 7, 3, 0, 3, 1, 32},  {SQK_BOXHS, 5000, 1, 3, 1, 0, 1, 0, 32},
        {SQK_BOXHS, 61, 4, 0, 3, 0, 1, 0, 7},     {SQK_BOXHS, 33, 2, 200, 3, 0, 3, 0, 5},
        {SQK_BOXVS, 37, 70, 4, 3, 0, 3, 0, 32},   {SQK_BOXVS, 1500, 40, 9, 3, 0, 3, 0, 32},
        {SQK_BOXVS, 4200, 20, 2, 3, 0, 3, 0, 32}, {SQK_BOXVS, 5, 9, 30, 3, 0, 3, 0, 4},
        {SQK_BEAM, 50, 6, 3, 3, 0, 0, 0, 0},      {SQK_BEAM, 700, 4, 31, 3, 0, 0, 0, 0},
        {SQK_BEAM, 20, 3, 0, 3, 0, 0, 0, 0},      {SQK_BEAM, 40, 3, 31, 3, 0, 0, 0, 0},
        {SQK_BEAM, 70, 2, 31, 3, 0, 0, 0, 0},     {SQK_BEAM, 53, 6, 3, 3, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SQParams p = defaults();
        p.res_x = c.w;
        p.res_y = c.h;
        SQG g = block(p, 16, 16);
        const int gw = c.kernel == SQK_BOXHS ? (c.w + c.seg - 1) / c.seg : c.w;
        const int gh = c.kernel == SQK_BOXVS ? (c.h + c.seg - 1) / c.seg : c.h;
        Buf src((size_t)c.w * c.h * c.st);
        for (size_t k = 0; k < src.size(); k++)
            src[k] = (float)((k * 2654435761u) % 1013) / 1013.0f;
        Buf a(src.size(), -9.0f), b(src.size(), -9.0f);
        NRA x = args();
        if (c.kernel == SQK_BOXHS) {
            const int v[7] = {c.w, c.r, c.st, c.k0, c.k1, c.mul, c.seg};
            memcpy(x.i, v, sizeof v);
        } else if (c.kernel == SQK_BOXVS) {
            x.i[0] = c.w;
            x.i[1] = c.h;
            x.i[2] = c.r;
            x.i[6] = c.seg;
        } else {
            x.i[0] = c.r;
            x.f[0] = 0.35f * (float)c.r + 0.2f;
        }
        NRA y = x;
        ASSERT_EQ(emu.run(c.kernel, gw, gh, {src.data(), a.data()}, g, x), 0);
        NRBuffer bufs[2] = {src.data(), b.data()};
        ASSERT_EQ(ops.run(ops.ctx, c.kernel, gw, gh, bufs, 2, &g, sizeof g, &y), 0);
        EXPECT_EQ(memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0)
            << "kernel " << c.kernel << " " << c.w << "x" << c.h << " r " << c.r;
    }
}

// The CPU backend's entries of the signal and the response, which work out
// a row's shift once and keep the powers of values seen before, give the
// kernel text's bits: flat, grey and noisy sources, values outside 0..1 and
// non-numbers, the row shifts and fits, every kind of quantisation, and a
// gamma change between two frames on the same threads.
TEST(SqCpuBackend, SignalAndResponseEntriesGiveTheKernelTextsBits)
{
    SQCpuContext ctx = {sq_pool_threader, nullptr};
    NRBackend ops;
    sq_cpu_backend(&ctx, &ops);
    SqEmu emu(3, true);
    auto same = [](const Buf &a, const Buf &b) {
        return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
    };
    struct SigCase {
        double jitter, tracking;
        int fit, W, H;
    } sig[] = {{0, 0, 0, 160, 90}, {1.5, 1, 3, 160, 90}, {0.5, 0, 4, 64, 48}, {0, 0.7, 1, 40, 90}, {0, 0, 2, 900, 500}};
    for (const SigCase &c : sig) {
        SQParams p = defaults();
        p.res_x = 200;
        p.res_y = 120;
        p.jitter = c.jitter;
        p.tracking = c.tracking;
        p.fit = c.fit;
        SQG g = block(p, c.W, c.H, 7, 1.25);
        Buf S((size_t)c.W * c.H * 4);
        for (size_t k = 0; k < S.size(); k++) {
            const int px = (int)(k / 4), ch = (int)(k % 4), row = px / c.W;
            float v;
            if (row < c.H / 3) // flat grey bands
                v = (float)((px % c.W) / 16) * 0.125f;
            else if (row < 2 * c.H / 3) // flat, one channel black
                v = ch == 0 ? 0.0f : 0.5f;
            else
                v = (float)((k * 2654435761u) % 1009) / 500.0f - 0.3f;
            S[k] = ch == 3 ? 1.0f : v;
        }
        S[(size_t)(c.H - 2) * c.W * 4 + 1] = NAN;
        Buf E0((size_t)g.rx * g.ry * 3, -9.0f), E1 = E0;
        NRA x = args(), y = args();
        ASSERT_EQ(emu.run(SQK_SIG, g.rx, g.ry, {S.data(), E0.data()}, g, x), 0);
        NRBuffer b[2] = {S.data(), E1.data()};
        ASSERT_EQ(ops.run(ops.ctx, SQK_SIG, g.rx, g.ry, b, 2, &g, sizeof g, &y), 0);
        EXPECT_TRUE(same(E0, E1)) << "signal, fit " << c.fit << " jitter " << c.jitter << " tracking " << c.tracking;
    }
    struct RespCase {
        int levels, bits, dither;
        double gamma, plasma;
    } resp[] = {{0, 0, 0, 2.2, 0},   {2, 0, 0, 2.2, 0}, {256, 0, 2, 2.2, 0}, {0, 1, 1, 2.2, 0},
                {0, 8, 2, 2.2, 0.7}, {5, 8, 1, 2.2, 0}, {0, 8, 2, 2.5, 0},   {16, 0, 1, 1.0, 0},
                {0, 8, 0, 2.5, 0},   {0, 8, 0, 2.2, 0}};
    for (const RespCase &c : resp) {
        SQParams p = defaults();
        p.res_x = 150;
        p.res_y = 110;
        p.levels = c.levels;
        p.color_bits = c.bits;
        p.dither = c.dither;
        p.gamma = c.gamma;
        p.plasma_dither = c.plasma;
        SQG g = block(p, 64, 48, 3, 0.5);
        Buf E((size_t)g.rx * g.ry * 3);
        for (size_t k = 0; k < E.size(); k++) {
            const size_t cell = k / 3;
            if ((cell / g.rx) % 3 == 0) // runs of equal grey cells
                E[k] = (float)((cell % g.rx) / 9) / 16.0f;
            else
                E[k] = (float)((k * 2654435761u) % 1201) / 1000.0f - 0.1f;
        }
        E[7] = NAN;
        E[8] = INFINITY;
        Buf E0 = E, E1 = E, R0(E.size(), -9.0f), R1 = R0;
        NRA x = args(), y = args();
        ASSERT_EQ(emu.run(SQK_RESP, g.rx, g.ry, {E0.data(), R0.data()}, g, x), 0);
        NRBuffer b[2] = {E1.data(), R1.data()};
        ASSERT_EQ(ops.run(ops.ctx, SQK_RESP, g.rx, g.ry, b, 2, &g, sizeof g, &y), 0);
        EXPECT_TRUE(same(R0, R1) && same(E0, E1))
            << "response, levels " << c.levels << " bits " << c.bits << " dither " << c.dither << " gamma " << c.gamma;
    }
}

// Released blocks are kept and handed out again, filled afresh (zeros, or
// NaNs while NR_EMU_GARBAGE is set); large copies run in slices and an
// overlapping move still moves.
TEST(SqCpuBackend, KeptBlocksComeBackFilledAndLargeMovesMove)
{
    SQCpuContext ctx = {sq_pool_threader, nullptr};
    NRBackend ops;
    sq_cpu_backend(&ctx, &ops);
    const size_t n = (size_t)3 << 20; // 12 MB: filled and copied in slices
    for (int garbage : {0, 1, 0}) {
        float *a = (float *)ops.alloc(ops.ctx, n * sizeof(float));
        ASSERT_TRUE(a);
        for (size_t k = 0; k < n; k++)
            a[k] = (float)k;
        ops.release(ops.ctx, a);
        if (garbage)
            setenv("NR_EMU_GARBAGE", "1", 1);
        float *b = (float *)ops.alloc(ops.ctx, n * sizeof(float));
        unsetenv("NR_EMU_GARBAGE");
        ASSERT_TRUE(b);
        size_t bad = 0;
        for (size_t k = 0; k < n; k++)
            bad += garbage ? !std::isnan(b[k]) : b[k] != 0.0f;
        EXPECT_EQ(bad, 0u) << garbage;
        ops.release(ops.ctx, b);
    }
    float *s = (float *)ops.alloc(ops.ctx, n * sizeof(float));
    float *d = (float *)ops.alloc(ops.ctx, n * sizeof(float));
    ASSERT_TRUE(s && d);
    for (size_t k = 0; k < n; k++)
        s[k] = (float)(k % 100003);
    EXPECT_EQ(ops.copy(ops.ctx, s, 8, d, 4, (n - 4) * sizeof(float)), 0);
    EXPECT_EQ(d[1], 2.0f);
    EXPECT_EQ(d[n - 4], s[n - 3]);
    EXPECT_EQ(d[n - 3], 0.0f); // past the copy
    EXPECT_EQ(ops.copy(ops.ctx, s, 0, s, 4, (n - 1) * sizeof(float)), 0); // overlapping: a move up by one
    EXPECT_EQ(s[1], 0.0f);
    EXPECT_EQ(s[n - 1], (float)((n - 2) % 100003));
    ops.release(ops.ctx, s);
    ops.release(ops.ctx, d);
}

TEST(SqCpuBackend, CopyWithoutABufferWritesNothing)
{
    SQCpuContext ctx = {sq_pool_threader, nullptr};
    NRBackend ops;
    sq_cpu_backend(&ctx, &ops);
    for (size_t n : {(size_t)16, (size_t)4 << 20}) { // small, and large enough for slices
        const size_t floats = n; // the target holds 4 n bytes, so a fill of n floats would show
        float *d = (float *)ops.alloc(ops.ctx, floats * sizeof(float));
        ASSERT_TRUE(d);
        for (size_t k = 0; k < floats; k++)
            d[k] = 5.0f;
        EXPECT_EQ(ops.copy(ops.ctx, nullptr, 0, d, 0, n), -1) << n;
        size_t changed = 0;
        for (size_t k = 0; k < floats; k++)
            changed += d[k] != 5.0f;
        EXPECT_EQ(changed, 0u) << n;
        EXPECT_EQ(ops.copy(ops.ctx, d, 0, nullptr, 0, n), -1) << n;
        EXPECT_EQ(d[0], 5.0f);
        EXPECT_EQ(ops.copy(ops.ctx, d, 0, d, 0, 0), 0); // nothing to move
        ops.release(ops.ctx, d);
    }
}
