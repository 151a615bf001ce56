// The CPU road's native downscale and upscale give the very bits of the look
// kernels' C build (k_dsh + k_dsv, k_up), over frame layouts, region shapes,
// raster sizes (area, equal and enlarging), mixes and worker counts.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "rt_cpu.h"
#include "rt_hooks.h"
#include "rt_test_util.h"

namespace {

// One frame setup for both roads. Component counts of 3 and 4 and the flip flags are set
// separately for source and output, so a mix-up of the two layouts shows.
struct Case {
    const char *what;
    int W, H;
    double aspect, lines, sharp, fieldMode;
    int src_comps, src_flip, out_comps, out_flip;
    float mix;
};

// The sizes pick the resampling path. In the first case the region is 240 by 180 and the raster
// 160 by 120, so both axes average areas. In the third, 6 rows become the minimum of 8, an
// enlargement. In the fourth, 1000 lines clamp to the frame's 301, so the heights are equal.
const Case kCases[] = {
    {"pillarbox region, area both ways, RGBA", 320, 180, 1, 120, 0, 1, 4, 0, 4, 0, 1.0f},
    {"full width, RGB bottom-up in, hard edges, part mix", 333, 187, 0, 48, 0.3, 0, 3, 1, 4, 0, 0.6f},
    {"six rows enlarged to eight lines, RGB bottom-up out", 40, 6, 0, 480, 0.15, 0, 4, 0, 3, 1, 0.5f},
    {"equal height (two-tap copy), interlaced, both bottom-up", 97, 301, 0, 1000, 0, 1, 4, 1, 4, 1, 1.0f},
    {"tall frame, mix 0", 90, 400, 1, 240, 1, 2, 3, 0, 3, 0, 0.0f},
};

// Compares bytes instead of values, so a NAN equals the same NAN and -0 differs from +0. A float
// compare would get both wrong for this test.
bool same_bits(const std::vector<float> &a, const std::vector<float> &b)
{
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(RtCpu, NativeResamplingEqualsTheKernelsBitForBit)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        RTParams p;
        rt_defaults(&p);
        p.aspect = c.aspect;
        p.lines = c.lines;
        p.upscaleSharp = c.sharp;
        p.fieldMode = c.fieldMode;
        RTPlan pl;
        rt_plan(c.W, c.H, &p, &pl);
        const int W = c.W, H = c.H, gw = pl.gw, gh = pl.gh, N = gw * gh;
        RtFrame src(W, H, c.src_comps, c.src_flip);
        src.fill_pattern(7);
        src.px(W / 2, H / 3)[1] = NAN; // a non-number travels the same way on both
        src.px(W - 1, H - 1)[0] = 1e30f;

        int tx = 0, ty = 0;
        float *xt = axis_table(pl.rw, gw, &tx);
        float *yt = axis_table(H, gh, &ty);
        ASSERT_TRUE(xt && yt);

        // Kernels: both passes into plane set 1 of a 9 x N buffer.
        RtEmu emu(3);
        RTGP gp = {W, H, gw, gh};
        // The horizontal pass narrows the columns but keeps all H rows, hence gw * H for each of
        // the three planes in tmp. The vertical pass must run after it, since it reads tmp.
        std::vector<float> tmp((size_t)gw * H * 3), want(9 * (size_t)N, 0.0f);
        NRA a = rt_args();
        src.geometry(a, 0);
        a.i[3] = pl.x0;
        a.i[4] = tx;
        ASSERT_EQ(emu.run(RTK_DSH, gw, H, {src.data.data(), xt, tmp.data()}, gp, a), 0);
        NRA b = rt_args();
        // This offset skips the first three planes. The other planes of want stay zero, so the
        // later compare also notices a write outside plane set 1.
        b.i[0] = 3 * N;
        b.i[1] = ty;
        ASSERT_EQ(emu.run(RTK_DSV, gw, gh, {tmp.data(), yt, want.data()}, gp, b), 0);

        // Upscale tables, as the driver builds them.
        std::vector<int> xi, j0, j1;
        std::vector<float> xf, fy, xtab, ytab;
        rt_flat_up_tables(p, pl, &xtab, &ytab, &xi, &xf, &j0, &j1, &fy);
        RtFrame want_out(W, H, c.out_comps, c.out_flip);
        NRA u = rt_args();
        src.geometry(u, 0);
        want_out.geometry(u, 3);
        u.i[6] = pl.x0;
        u.i[7] = pl.rw;
        u.f[0] = c.mix;
        ASSERT_EQ(emu.run(RTK_UP, W, H,
                          {src.data.data(), want.data() + 3 * N, xtab.data(), ytab.data(), want_out.data.data()}, gp,
                          u),
                  0);

        const RTHostFrame hf = {src.data.data(), src.top(), src.step(), src.comps};
        for (int workers : {1, 5, 8}) {
            SCOPED_TRACE("workers " + std::to_string(workers));
            // The hook is a plain function pointer, so its lambda can't capture the loop's worker
            // count. A static variable carries the number instead.
            static int g_workers;
            g_workers = workers;
            rt_cpu_count = [] { return g_workers; };
            std::vector<float> got(9 * (size_t)N, 0.0f);
            ASSERT_EQ(rt_cpu_downscale(hf, pl.x0, H, xt, tx, yt, ty, gw, gh, got.data() + 3 * N), 0);
            EXPECT_TRUE(same_bits(got, want)) << "downscale";

            RtFrame out(W, H, c.out_comps, c.out_flip);
            // The upscale starts from the kernels' planes and not from got, so a difference in the
            // downscale doesn't show up again as one here.
            ASSERT_EQ(rt_cpu_upscale(hf, out.data.data(), out.top(), out.step(), out.comps, W, H, pl.x0, pl.rw,
                                     want.data() + 3 * N, gw, gh, xi.data(), xf.data(), j0.data(), j1.data(),
                                     fy.data(), c.mix),
                      0);
            EXPECT_TRUE(same_bits(out.data, want_out.data)) << "upscale";
        }
        // The hook is global and would otherwise keep the last worker count for later tests.
        rt_cpu_count = rt_cpu_count_default;
        free(xt);
        free(yt);
    }
}

} // namespace
