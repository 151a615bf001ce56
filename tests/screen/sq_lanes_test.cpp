// The screen CPU backend's native entries against the scalar road, the
// kernel text's own C build: whole renders of the sample devices agree
// within float rounding (a few millionths of each value, or 1e-7 near
// zero), and any split of the work gives the same bits.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <vector>

#include "sq_gpu.h"
#include "sq_presets.h"

namespace {

// A structured picture: bands, a bright half and a smooth ramp, so that
// beams, masks and the room all see changing values.
std::vector<float> picture(int W, int H, int k)
{
    std::vector<float> v((size_t)W * H * 4);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            for (int q = 0; q < 4; q++)
                v[((size_t)y * W + x) * 4 + q] =
                    q == 3 ? 1.0f
                           : ((x / 3 + y / 2 + k) % 5) * 0.2f + 0.1f * q + (x > W / 2 ? 1.5f : 0.0f) +
                                 0.3f * (float)y / (float)H;
    return v;
}

// A backend that passes everything on to another and keeps a copy of the
// scene (the output kernel's F) of every render.
struct SceneTap {
    NRBackend in, ops;
    std::vector<float> scene;
    explicit SceneTap(const NRBackend &inner) : in(inner), ops(inner)
    {
        ops.ctx = this;
        ops.alloc = [](void *c, size_t n) { return ((SceneTap *)c)->in.alloc(((SceneTap *)c)->in.ctx, n); };
        ops.alloc_shared = [](void *c, size_t n, void **p) {
            return ((SceneTap *)c)->in.alloc_shared(((SceneTap *)c)->in.ctx, n, p);
        };
        ops.release = [](void *c, NRBuffer b) { ((SceneTap *)c)->in.release(((SceneTap *)c)->in.ctx, b); };
        ops.copy = [](void *c, NRBuffer s, size_t so, NRBuffer d, size_t dof, size_t n) {
            return ((SceneTap *)c)->in.copy(((SceneTap *)c)->in.ctx, s, so, d, dof, n);
        };
        ops.sync = [](void *c) { return ((SceneTap *)c)->in.sync(((SceneTap *)c)->in.ctx); };
        ops.run = [](void *c, int id, int w, int h, const NRBuffer *b, int nb, const void *p, size_t pl,
                     NRA *a) -> int {
            SceneTap *t = (SceneTap *)c;
            const int rc = t->in.run(t->in.ctx, id, w, h, b, nb, p, pl, a);
            if (id == SQK_MAIN && nb > 6 && b[6]) { // host memory on both CPU backends
                const float *f = (const float *)b[6];
                t->scene.assign(f, f + (size_t)w * h * 3);
            }
            return rc;
        };
    }
};

// One output frame of device dev (defaults when dev < 0), camera preset cam
// after it when cam >= 0, quality ss (the device's own when 0), surroundings
// bg and glass dust when those are not negative.
std::vector<float> render(const NRBackend &ops, int dev, int cam, int ss, int W, int H, int bg = -1,
                          double dust = -1)
{
    SQParams p;
    if (dev >= 0)
        sq_apply_preset(dev, &p);
    else
        sq_defaults(&p);
    if (cam >= 0)
        sq_campreset_apply(cam, &p);
    if (ss > 0)
        p.ss = ss;
    if (bg >= 0)
        p.bg_type = bg;
    if (dust >= 0)
        p.dust = dust;
    const int n = 1 + sq_gpu_frames_needed(&p) > 5 ? 5 : 1 + sq_gpu_frames_needed(&p);
    std::vector<std::vector<float>> src(n);
    std::vector<RTImage> fr(n);
    for (int k = 0; k < n; k++) {
        src[k] = picture(W, H, k);
        fr[k] = {src[k].data(), 0, W * 4, 4};
    }
    std::vector<float> out((size_t)W * H * 4, -1.0f);
    RTImage o = {out.data(), 0, W * 4, 4};
    int flags[5] = {0, 0, 0, W, H};
    EXPECT_EQ(sq_gpu_render(&ops, &p, fr.data(), n, W, H, 17, 25, &o, flags), 0) << dev << " " << cam;
    return out;
}

// Values of a and b that differ by more than rel of b's size, or by more
// than floor where b is near zero; the largest relative difference above
// floor into worst.
size_t count_off(const std::vector<float> &a, const std::vector<float> &b, double rel, double floor, double *worst,
                 size_t *first)
{
    EXPECT_EQ(a.size(), b.size());
    size_t off = 0;
    for (size_t k = 0; k < a.size() && k < b.size(); k++) {
        EXPECT_TRUE(std::isfinite(a[k])) << k;
        const double d = fabs((double)a[k] - (double)b[k]);
        if (d <= floor)
            continue;
        const double r = d / fabs((double)b[k]);
        *worst = fmax(*worst, r);
        if (r > rel && off++ == 0)
            *first = k;
    }
    return off;
}

// Values of a whose bits differ from b's; the first of them into first.
size_t bits_off(const std::vector<float> &a, const std::vector<float> &b, size_t *first)
{
    EXPECT_EQ(a.size(), b.size());
    size_t off = 0;
    for (size_t k = 0; k < a.size() && k < b.size(); k++)
        if (memcmp(&a[k], &b[k], sizeof a[k]) != 0 && off++ == 0)
            *first = k;
    return off;
}

// The screen CPU backend over the worker pool, and the scalar road: the
// kernel text's own C build on the emulation backend.
struct Roads {
    SQCpuContext cc = {sq_pool_threader, nullptr};
    NREmuContext ec;
    NRBackend lanes, scalar;
    Roads()
    {
        sq_cpu_backend(&cc, &lanes);
        sq_text_backend(&ec, &scalar, 3);
    }
};

struct Case {
    int dev, cam, ss;
};

// The devices of the sample renders (the defaults, characters 0, 9, 10, 15,
// 18 and 24), housed and bare tubes with triad and grille masks, terminals,
// a macro camera move, and the default quality with its adaptive sampling.
const Case kCases[] = {{-1, -1, 0}, {0, -1, 0},  {0, -1, 2},  {2, -1, 2},  {9, -1, 2},  {10, -1, 2}, {11, -1, 2},
                       {12, -1, 2}, {13, -1, 2}, {15, -1, 2}, {18, -1, 2}, {24, -1, 2}, {34, -1, 2},
                       {10, 6, 2},  {15, 2, 2},  {10, -1, 3}};

// The scene of every pixel (where the lanes work) within 4e-6 of each value
// or 1e-7 near zero; the finished picture, whose blurs (bloom, halation,
// depth of field) spread the scene's rounding from bright pixels onto dim
// neighbours, within 4e-6 of each value or 4e-7 where it is dim.
TEST(SqLanes, DevicesAgreeWithTheScalarRoad)
{
    Roads r;
    SceneTap ta(r.lanes), tb(r.scalar);
    double worst_scene = 0, worst_out = 0;
    for (const Case &c : kCases) {
        const int W = 80, H = 48;
        std::vector<float> a = render(ta.ops, c.dev, c.cam, c.ss, W, H);
        std::vector<float> b = render(tb.ops, c.dev, c.cam, c.ss, W, H);
        ASSERT_EQ(ta.scene.size(), (size_t)W * H * 3) << c.dev;
        size_t first = 0;
        EXPECT_EQ(count_off(ta.scene, tb.scene, 4e-6, 1e-7, &worst_scene, &first), 0u)
            << "scene of device " << c.dev << " camera " << c.cam << ": first at " << first << " ("
            << ta.scene[first] << " against " << tb.scene[first] << ")";
        EXPECT_EQ(count_off(a, b, 4e-6, 4e-7, &worst_out, &first), 0u)
            << "picture of device " << c.dev << " camera " << c.cam << ": first at " << first << " (" << a[first]
            << " against " << b[first] << ")";
    }
    if (getenv("SQ_LANES_VERBOSE"))
        printf("largest relative difference: scene %g, picture %g\n", worst_scene, worst_out);
}

// Where no vector exponential is involved (no beam spot, no triad dots) the
// native entries compute every value as the scalar road does: the plate
// readers, the room behind a plate, the samples' jitter, rays and raster
// mapping and the camera response in lanes give the same bits. The cases:
// the defaults, the two panel plates (a housing photograph over the room),
// LCD, OLED and plasma panels, every quality and a macro camera move.
TEST(SqLanes, DevicesWithoutBeamsMatchTheScalarRoadBitForBit)
{
    Roads r;
    const Case cases[] = {{-1, -1, 0}, {8, -1, 0}, {8, -1, 1}, {8, -1, 2}, {8, -1, 4}, {9, -1, 3},
                          {9, 6, 3},   {16, -1, 3}, {18, -1, 2}, {24, -1, 3}, {25, 2, 2}};
    for (const Case &c : cases) {
        const int W = 72, H = 40;
        const std::vector<float> a = render(r.lanes, c.dev, c.cam, c.ss, W, H);
        const std::vector<float> b = render(r.scalar, c.dev, c.cam, c.ss, W, H);
        size_t first = 0;
        EXPECT_EQ(bits_off(a, b, &first), 0u) << "device " << c.dev << " camera " << c.cam << " quality " << c.ss << ": first at "
                           << first << " (" << a[first] << " against " << b[first] << ")";
    }
}

// Housing plates over every surroundings, with glass dust on the screen
// face: the samples of neighbouring pixels share their lanes, the room and
// the dust cells are hashed side by side, and still every value is the
// scalar road's. Panels (no vector exponential); frame widths that leave a
// short run of pixels at the end of each row.
TEST(SqLanes, PlatesOverEverySurroundingMatchTheScalarRoadBitForBit)
{
    Roads r;
    struct PlateCase {
        int dev, ss, bg;
        double dust;
    };
    const PlateCase cases[] = {{8, 3, 0, 0.9}, {8, 3, 1, 0.9}, {9, 3, 2, 0.9}, {9, 4, 3, 0.9},
                               {8, 2, 4, 0.9}, {9, 3, 5, 0.9}, {8, 1, 3, 0.0}};
    for (const PlateCase &c : cases) {
        const int W = 61, H = 34;
        const std::vector<float> a = render(r.lanes, c.dev, -1, c.ss, W, H, c.bg, c.dust);
        const std::vector<float> b = render(r.scalar, c.dev, -1, c.ss, W, H, c.bg, c.dust);
        size_t first = 0;
        EXPECT_EQ(bits_off(a, b, &first), 0u) << "device " << c.dev << " surroundings " << c.bg << " quality " << c.ss << ": first at "
                           << first << " (" << a[first] << " against " << b[first] << ")";
    }
}

// Lanes run across the samples of a run of pixels of one row only, and no
// value depends on which samples share them, so the pool, one thread and
// the emulation backend's own split give the same bits.
TEST(SqLanes, SameBitsForAnySplit)
{
    SQCpuContext pool = {sq_pool_threader, nullptr}, inl = {nullptr, nullptr};
    NRBackend a, b, c;
    sq_cpu_backend(&pool, &a);
    sq_cpu_backend(&inl, &b);
    NREmuContext ec;
    sq_emu_backend(&ec, &c, 7);
    for (int dev : {-1, 10, 18}) {
        std::vector<float> ref = render(a, dev, -1, 2, 72, 41);
        EXPECT_EQ(render(b, dev, -1, 2, 72, 41), ref) << dev;
        EXPECT_EQ(render(c, dev, -1, 2, 72, 41), ref) << dev;
    }
}

} // namespace
