// NARV Flares engine: preset images, flare primitives of a light, the
// per-pixel light of the primitives, the CPU renderer with its glass dust,
// and the disc sampler.
#include "fq_core.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// The copied preset image holds zero brightness and scale, and zero brightness gives an empty
// primitive list, so both are set to one here. White tint leaves the preset's own colours to be
// compared directly, such as the green of 0.92 in preset 0.
FlareSettings look(int preset = 0)
{
    FlareSettings s = kPresets[preset].s;
    s.brightness = 1;
    s.scale = 1;
    s.tint[0] = s.tint[1] = s.tint[2] = 1;
    return s;
}

FlareLight light(float x, float y, float intensity = 1)
{
    // Filled by position, so a change in the member order of FlareLight silently changes what
    // these values mean.
    FlareLight l = {x, y, intensity, 1, 1, 1, 1};
    return l;
}

// Owns the list that build_prims fills and frees it on leaving the test, also when an ASSERT
// returns early. Don't copy one: both copies would hold the same pointer and free it twice.
struct Prims {
    FlarePrimList list = {nullptr, 0, 0};
    ~Prims() { fq_prims_free(&list); }
};

std::vector<int> types_of(const FlarePrimList &l)
{
    std::vector<int> t;
    for (int i = 0; i < l.count; i++)
        t.push_back(l.v[i].type);
    return t;
}

TEST(FqPresets, NamesAndSelectedValues)
{
    const char *names[] = {"Night Highway", "Sunset Into Lens", "Blue Anamorphic",
                           "Practical Bulb", "Spotlight",        "Neon Haze",
                           "Chrome Star",   "Vintage Coated",   "Moon Ghost",
                           "Car Headlight", "Clean Minimal",    "Desert Sun"};
    // The names array has twelve entries, so a new preset needs its name added here too, or this
    // loop reads past the end.
    for (int i = 0; i < FQ_PRESET_COUNT; i++)
        EXPECT_STREQ(kPresets[i].name, names[i]);
    // Rows picked across the table and across the fields' kinds.
    const FlareSettings &p0 = kPresets[0].s, &p2 = kPresets[2].s, &p10 = kPresets[10].s,
                        &p11 = kPresets[11].s, &p7 = kPresets[7].s;
    EXPECT_FLOAT_EQ(p0.glowAmount, 1);
    EXPECT_FLOAT_EQ(p0.flareColour[1], 0.92f);
    EXPECT_FLOAT_EQ(p0.streakColour[0], 0.45f);
    EXPECT_EQ(p0.irisBlades, 6);
    EXPECT_EQ(p0.ghostSeed, 11);
    EXPECT_FLOAT_EQ(p2.streakAmount, 1.2f);
    EXPECT_EQ(p2.irisBlades, 0);
    EXPECT_FLOAT_EQ(p7.ghostColour[1], 1.0f);
    EXPECT_FLOAT_EQ(p7.rainbowRadius, 0.8f);
    EXPECT_EQ(p11.rayCount, 24);
    EXPECT_EQ(p11.irisBlades, 9);
    EXPECT_EQ(p11.dustSeed, 33);
    EXPECT_FLOAT_EQ(p11.glowSize, 3);
    // Zero is stored exactly, so these compare with EXPECT_EQ; each amount at zero turns its
    // element off.
    for (float v : {p10.haloAmount, p10.raysAmount, p10.streakAmount, p10.ringAmount,
                    p10.rainbowAmount, p10.dustAmount})
        EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(p10.irisBlades, 0);
    // Images leave brightness, scale and tint alone.
    for (const FlarePreset &p : kPresets) {
        // These zeros are why look() has to set brightness and scale before anything can be drawn.
        EXPECT_EQ(p.s.brightness, 0.0f);
        EXPECT_EQ(p.s.scale, 0.0f);
    }
}

TEST(FqPresets, MapRowsAndIrisOptions)
{
    EXPECT_STREQ(kMap[0].name, "glowAmount");
    // Together with the first row this pins both ends of the table, so a row added at either end
    // needs a change here.
    EXPECT_STREQ(kMap[FQ_MAP_COUNT - 1].name, "dustSeed");
    const FlareMapRow *r = fq_map_find("irisBlades");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, FQ_KIND_BLADES);
    // The offset is how a row reaches its field inside FlareSettings; a wrong one would address a
    // different setting under the right name.
    EXPECT_EQ(r->offset, offsetof(FlareSettings, irisBlades));
    // A name outside the table gives null. Brightness has no row, which matches the preset images
    // leaving it at zero.
    EXPECT_EQ(fq_map_find("brightness"), nullptr);
    EXPECT_EQ(fq_map_find("rainbowAmount")->offset, offsetof(FlareSettings, rainbowAmount));
    EXPECT_EQ(fq_map_find("streakColour")->kind, FQ_KIND_COLOUR);
    EXPECT_EQ(fq_map_find("rayCount")->kind, FQ_KIND_INT);
    // option index <-> stored blade count
    const int opt[] = {0, 1, 2, 6};
    // The pairs follow option + 4 above zero: 1 gives 5, 2 gives 6 and 6 gives 10. Option 0 stays
    // 0, so counts 1 to 4 have no option.
    const int blades[] = {0, 5, 6, 10};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(fq_blades_from_option(opt[i]), blades[i]);
        EXPECT_EQ(fq_option_from_blades(blades[i]), opt[i]);
    }
    EXPECT_EQ(fq_blades_from_option(-3), 0);
    // choice indices a host may pass beyond the list
    EXPECT_EQ(fq_blades_from_option(7), 10);
    // The clamp has to come before any addition: INT_MAX + 4 would overflow a signed int.
    EXPECT_EQ(fq_blades_from_option(INT_MAX), 10);
    EXPECT_EQ(fq_blades_from_option(INT_MIN), 0);
}

TEST(FqPrims, ElementsOfOneLightInOrder)
{
    const int w = 960, h = 540;
    FlareSettings s = look(0);
    FlareLight l = light(300, 360);
    Prims p;
    build_prims(&p.list, w, h, &l, 1, &s);
    std::vector<int> t = types_of(p.list);
    // This must stop the test, because the range built below reads five entries from the start of
    // t.
    ASSERT_GE(t.size(), 5u);
    // glow, halo, rays, streak, ring; preset 0 has no rainbow; then ghosts
    EXPECT_EQ(std::vector<int>(t.begin(), t.begin() + 5),
              (std::vector<int>{FQ_GLOW, FQ_HALO, FQ_RAYS, FQ_STREAK, FQ_RING}));
    EXPECT_LE(t.size(), 5u + 7u);
    EXPECT_GE(t.size(), 5u + 5u);
    // The frame diagonal is the unit for element sizes. Here D is about 1101.5, so the glow's
    // inverse radius below is 1 / (8.81 + 0.5), or about 0.107.
    const float D = sqrtf(960.f * 960.f + 540.f * 540.f);
    const FlarePrim &glow = p.list.v[0];
    EXPECT_FLOAT_EQ(glow.p[0], 1.0f / (0.008f * D + 0.5f));
    EXPECT_FLOAT_EQ(glow.col[1], 0.92f);
    // Entry 2 is the rays element by the order checked above, so n counts rays here, while for
    // ghosts further down it counts blades.
    EXPECT_EQ(p.list.v[2].n, 6);
    for (int i = 0; i < p.list.count; i++) {
        const FlarePrim &e = p.list.v[i];
        // The upper bounds are exclusive, so x1 may equal w. Boxes are already clipped to the
        // frame, and an element with an empty box must not be in the list.
        EXPECT_TRUE(e.x0 >= 0 && e.x0 < e.x1 && e.x1 <= w) << i;
        EXPECT_TRUE(e.y0 >= 0 && e.y0 < e.y1 && e.y1 <= h) << i;
        if (e.type == FQ_GHOST) {
            // on the line through the light and the frame centre
            const float ax = e.cx - 480, ay = e.cy - 270, bx = 480 - 300, by = 270 - 360;
            // The cross product is the ghost's distance from the line times the length of (bx,
            // by). The tolerance is about 60.7 and that length about 201, so a ghost may lie some
            // 0.3 pixels off the line.
            EXPECT_NEAR(ax * by - ay * bx, 0, 0.05f * D * D * 1e-3f) << i;
            EXPECT_TRUE(e.n == 0 || e.n == 6);
            // Floor of the edge softness; RayAndGhostLimits sets ghostSoftness to 0 and gets
            // exactly this value.
            EXPECT_GE(e.p[2], 0.02f);
        } else {
            EXPECT_EQ(e.cx, 300);
            EXPECT_EQ(e.cy, 360);
        }
    }
}

TEST(FqPrims, NoLightNoPrimitives)
{
    FlareSettings s = look(0);
    FlareLight l = light(300, 200, 0);
    Prims p;
    build_prims(&p.list, 320, 180, &l, 1, &s);
    EXPECT_EQ(p.list.count, 0);
    s.brightness = 0;
    // Intensity goes back to one so that the zero brightness alone has to empty the list.
    l.intensity = 1;
    build_prims(&p.list, 320, 180, &l, 1, &s);
    EXPECT_EQ(p.list.count, 0);
    // Starting from zeros, any contribution at all would show up as a nonzero value.
    std::vector<float> buf(320 * 180 * 3, 0.0f);
    fq_render_flares(buf.data(), 320, 180, &l, 1, &s, 0);
    for (float v : buf)
        ASSERT_EQ(v, 0.0f);
}

TEST(FqPrims, LightOnTheFrameCentre)
{
    FlareSettings s = look(1);  // has a rainbow
    // Exactly half of 320 x 180, so the vector from the light to the centre has zero length and
    // cannot be normalised.
    FlareLight l = light(160, 90);
    Prims p;
    build_prims(&p.list, 320, 180, &l, 1, &s);
    bool rainbow = false;
    int ghosts = 0;
    for (int i = 0; i < p.list.count; i++) {
        const FlarePrim &e = p.list.v[i];
        if (e.type == FQ_RAINBOW) {
            rainbow = true;
            // Exact fixed values are expected in place of the NaN that dividing zero by zero would
            // give.
            EXPECT_EQ(e.p[2], 1.0f);
            EXPECT_EQ(e.p[3], 0.0f);
            EXPECT_EQ(e.p[4], 1.0f);
        }
        if (e.type == FQ_GHOST) {
            ghosts++;
            // Ghosts sit along the line from the light through the centre; when that line shrinks
            // to a point, they all land on it.
            EXPECT_EQ(e.cx, 160);
            EXPECT_EQ(e.cy, 90);
        }
    }
    EXPECT_TRUE(rainbow);
    EXPECT_GT(ghosts, 0);
}

TEST(FqPrims, RayAndGhostLimits)
{
    FlareSettings s = look(0);
    s.rayCount = 60;
    // Without randomness the rays must be evenly spaced, equally long and of full strength, which
    // makes the checks below exact.
    s.rayRandom = 0;
    s.ghostCount = 64;
    s.irisBlades = 5;
    s.ghostSoftness = 0;
    FlareLight l = light(100, 60);
    Prims p;
    build_prims(&p.list, 320, 180, &l, 1, &s);
    const FlarePrim *rays = nullptr;
    int ghosts = 0, penta = 0;
    for (int i = 0; i < p.list.count; i++) {
        const FlarePrim &e = p.list.v[i];
        if (e.type == FQ_RAYS)
            rays = &e;
        if (e.type == FQ_GHOST) {
            ghosts++;
            // Adds one for each ghost with five blades; the others must have n of 0.
            penta += e.n == 5;
            EXPECT_TRUE(e.n == 0 || e.n == 5);
            EXPECT_FLOAT_EQ(e.p[2], 0.02f);
        }
    }
    ASSERT_TRUE(rays);
    // The requested 60 rays are cut to 48, and the spacing follows the cut number: ray 12 stands
    // at a quarter turn, not at a fifth.
    EXPECT_EQ(rays->n, 48);
    for (int j = 0; j < 48; j++) {
        EXPECT_NEAR(rays->ang[j], j * FQ_TAU / 48, 1e-5);
        EXPECT_EQ(rays->len[j], rays->len[0]);
        EXPECT_EQ(rays->amp[j], 1.0f);
    }
    // A range, since ghosts that miss the frame are not listed. More than 48 also shows that the
    // ray limit does not apply to ghosts.
    EXPECT_LE(ghosts, 64);
    EXPECT_GT(ghosts, 48);
    EXPECT_GT(penta, ghosts / 2);  // about 70 percent
    EXPECT_LT(penta, ghosts);
    s.ghostCount = 500;
    // A second list keeps the first intact, since rays points into the array that p owns.
    Prims q;
    build_prims(&q.list, 320, 180, &l, 1, &s);
    int g2 = 0;
    for (int i = 0; i < q.list.count; i++)
        g2 += q.list.v[i].type == FQ_GHOST;
    // 500 is cut to the same limit as 64, and the seed is unchanged, so the same number of ghosts
    // must reach the frame.
    EXPECT_EQ(g2, ghosts);
}

TEST(FqPrims, OffscreenLightsAreClippedOrDropped)
{
    FlareSettings s = look(0);
    // Far to the right: everything but the ghosts (thrown across the centre)
    // and the widest elements falls outside.
    FlareLight l = light(5000, 90);
    Prims p;
    build_prims(&p.list, 320, 180, &l, 1, &s);
    for (int i = 0; i < p.list.count; i++) {
        const FlarePrim &e = p.list.v[i];
        EXPECT_TRUE(e.x0 >= 0 && e.x0 < e.x1 && e.x1 <= 320);
        EXPECT_TRUE(e.y0 >= 0 && e.y0 < e.y1 && e.y1 <= 180);
    }
    Prims all;
    // Same settings with the light in the middle, as the count to compare with: the distant light
    // must lose some elements.
    FlareLight in = light(160, 90);
    build_prims(&all.list, 320, 180, &in, 1, &s);
    EXPECT_LT(p.list.count, all.list.count);
    // A light just outside still lights the image through its glow.
    FlareLight near = light(-10, 90);
    std::vector<float> buf(320 * 180 * 3, 0.0f);
    fq_render_flares(buf.data(), 320, 180, &near, 1, &s, 0);
    // Green of the leftmost pixel in row 90, whose centre is 10.5 pixels from the light.
    EXPECT_GT(buf[(90 * 320 + 0) * 3 + 1], 0.01f);
}

TEST(FqPrims, SameInputSameListAndTheListGrows)
{
    FlareSettings s = look(11);
    std::vector<FlareLight> ls;
    // Nine lights from (30, 20) to (270, 140), all inside the frame, with intensities rising from
    // 0.5 to 1.3. They need just over seven primitives each on average to pass 64.
    for (int i = 0; i < 9; i++)
        ls.push_back(light(30.f + 30 * i, 20.f + 15 * i, 0.5f + 0.1f * i));
    Prims a, b;
    build_prims(&a.list, 320, 180, ls.data(), (int)ls.size(), &s);
    build_prims(&b.list, 320, 180, ls.data(), (int)ls.size(), &s);
    ASSERT_EQ(a.list.count, b.list.count);
    EXPECT_GT(a.list.count, 64);  // grew past its first capacity
    EXPECT_GE(a.list.capacity, a.list.count);
    // Compares raw bytes, including fields and ray slots that an element's type does not use. A
    // builder that left any of them unset would make this fail at random.
    EXPECT_EQ(memcmp(a.list.v, b.list.v, sizeof(FlarePrim) * (size_t)a.list.count), 0);
}

TEST(FqPixel, PrimitiveShapes)
{
    // Halo: red sits outside, blue inside.
    FlarePrim halo;
    // Clears the fields that the halo does not use, so the result depends only on what is set
    // below.
    memset(&halo, 0, sizeof halo);
    halo.type = FQ_HALO;
    halo.cx = 0.5f;
    halo.cy = 0.5f;
    halo.col[0] = halo.col[1] = halo.col[2] = 1;
    halo.a = 1;
    halo.p[0] = 50;
    halo.p[1] = 1.0f / 3;
    halo.p[2] = 0.1f;
    // Each channel peaks at its own radius: with 50 and a spread of 0.1, red peaks at 55, green at
    // 50 and blue at 45. The kernel measures from pixel centres, so a halo centre of 0.5 makes
    // pixel x lie exactly x away.
    float at55[3] = {0, 0, 0}, at45[3] = {0, 0, 0}, at50[3] = {0, 0, 0};
    fqk_prim(&halo, 55, 0, at55);
    fqk_prim(&halo, 45, 0, at45);
    fqk_prim(&halo, 50, 0, at50);
    EXPECT_NEAR(at55[0], 1, 1e-5);
    EXPECT_NEAR(at45[2], 1, 1e-5);
    EXPECT_NEAR(at50[1], 1, 1e-5);
    // Blue is 10 pixels from its peak here, over three times the width of 3, so almost nothing is
    // left.
    EXPECT_LT(at55[2], 0.01f);
    // Glow centre: the core turns white.
    FlarePrim glow = halo;
    glow.type = FQ_GLOW;
    glow.col[0] = 1;
    glow.col[1] = 0;
    glow.col[2] = 0;
    glow.p[0] = 1.0f / 4;
    glow.p[1] = 1.0f / 48;
    float c[3] = {0, 0, 0};
    fqk_prim(&glow, 0, 0, c);
    // The glow colour is pure red, so green can only come from the white core; red must still lead
    // because it also gets the colour itself.
    EXPECT_GT(c[1], 0.5f);
    EXPECT_GT(c[0], c[1]);
    // An unknown type adds nothing.
    FlarePrim bad = halo;
    bad.type = 9;
    float z[3] = {0, 0, 0};
    // Sampled where the halo's green would peak, so an unknown type drawn as a halo would be
    // noticed.
    fqk_prim(&bad, 50, 0, z);
    EXPECT_EQ(z[0] + z[1] + z[2], 0.0f);
}

TEST(FqRender, LightAddsEnergyAroundItNoNaNAndThreadsAgree)
{
    const int w = 320, h = 180;
    for (int preset = 0; preset < FQ_PRESET_COUNT; preset++) {
        SCOPED_TRACE(kPresets[preset].name);
        FlareSettings s = look(preset);
        FlareLight l = light(80, 120);
        std::vector<float> a(w * h * 3, 0.0f), b(w * h * 3, 0.0f);
        fq_render_flares(a.data(), w, h, &l, 1, &s, 1);
        fq_render_flares(b.data(), w, h, &l, 1, &s, 7);
        // Bit for bit, not just close: a pixel must not depend on which band it falls in, and 180
        // rows do not divide evenly into 7.
        EXPECT_EQ(memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
        double nearE = 0, farE = 0;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                for (int c = 0; c < 3; c++) {
                    const float v = a[((size_t)y * w + x) * 3 + c];
                    ASSERT_TRUE(isfinite(v)) << x << "," << y;
                    ASSERT_GE(v, 0.0f);
                    const float d = hypotf(x + 0.5f - 80, y + 0.5f - 120);
                    // The disc around the light holds about 314 pixels and the far corner 400. The
                    // raw sums are compared without scaling, which only makes the factor of 20
                    // harder to reach.
                    if (d < 10)
                        nearE += v;
                    else if (x >= 300 && y < 20)
                        farE += v;
                }
        EXPECT_GT(nearE, 50.0);
        EXPECT_GT(nearE, 20 * farE);
        // brightest pixel at the light
        const float *p = &a[((size_t)120 * w + 80) * 3];
        EXPECT_GT(p[0] + p[1] + p[2], 1.0f);
    }
}

// Ray rotations a host may pass unchecked: huge ones are taken modulo a turn,
// infinite or NaN ones as 0, and the picture stays finite; the per-pixel
// sector index stays defined for any angle.
TEST(FqRender, HugeAndNonFiniteRayRotations)
{
    const int w = 96, h = 54;
    FlareSettings s = look(0);
    // Forces twelve visible rays, so the rotation really takes part in the picture.
    s.raysAmount = 1;
    s.rayCount = 12;
    FlareLight l = light(40, 30);
    // Neighbouring floats near 1e9 are 64 apart, so the first value is stored as 1e9 + 64; the
    // added 90 only keeps it from being a round number.
    for (float rot : {1e9f + 90.0f, -3e38f, (float)INFINITY, -(float)INFINITY, (float)NAN}) {
        SCOPED_TRACE(rot);
        s.rayRotation = rot;
        std::vector<float> a(w * h * 3, 0.0f);
        fq_render_flares(a.data(), w, h, &l, 1, &s, 1);
        for (float v : a)
            ASSERT_TRUE(isfinite(v));
    }
    for (float rot : {3e38f, (float)INFINITY, (float)NAN})
        for (float phi : {0.0f, 3.0f, -3.0f}) {
            // Called directly with a raw rotation, without the renderer's reduction to one turn.
            // Even 3e38 divided by a sector of 0.52 exceeds the float range, and converting
            // infinity or NaN to int is undefined, so the index has to be bounded first.
            const int k = fqk_sector(phi, rot, FQ_TAU / 12);
            EXPECT_TRUE(k >= -1048576 && k <= 1048576);
        }
    EXPECT_EQ(fqk_sector(0.1f, 0, FQ_TAU / 12), 0);
    // An angle of exactly one sector already belongs to sector 1, while 0.1, about a fifth of a
    // sector, stays in 0.
    EXPECT_EQ(fqk_sector(FQ_TAU / 12, 0, FQ_TAU / 12), 1);
}

TEST(FqRender, ThreadBands)
{
    struct Case {
        int threads, ncpu, h, bands;
    };
    // Zero threads means one band per processor, and an explicit number overrides that, as 40
    // threads on 2 processors shows. The result is then held to at most 16 and to the number of
    // rows, and is at least 1 even when the processor count is 0.
    const Case cases[] = {{0, 8, 5, 5},  {0, 64, 1000, 16}, {0, 4, 1, 1},
                          {3, 64, 10, 3}, {40, 2, 1000, 16}, {0, 0, 100, 1}};
    for (const Case &c : cases)
        EXPECT_EQ(fq_band_count(c.threads, c.ncpu, c.h), c.bands)
            << c.threads << " " << c.ncpu << " " << c.h;
    // One-row image renders (on the calling thread).
    FlareSettings s = look(0);
    // The y of 0.5 is the centre of the only row, so pixel 50 is half a pixel from the light.
    FlareLight l = light(50, 0.5f);
    std::vector<float> row(100 * 3, 0.0f);
    fq_render_flares(row.data(), 100, 1, &l, 1, &s, 0);
    EXPECT_GT(row[50 * 3], 0.5f);
}

// Glass dust alone: every other element off.
FlareSettings dust_only(float amount)
{
    FlareSettings s = look(0);
    // A new element with its own amount has to be zeroed here as well, because the dust tests
    // expect nothing but dust in the picture.
    s.glowAmount = s.haloAmount = s.raysAmount = s.streakAmount = s.ringAmount = 0;
    s.rainbowAmount = s.ghostAmount = 0;
    s.dustAmount = amount;
    return s;
}

TEST(FqDust, OnlyWhereTheFlareLightsTheGlass)
{
    const int w = 320, h = 180;
    FlareLight l = light(160, 90, 4);
    std::vector<float> off(w * h * 3, 0.0f), on(w * h * 3, 0.0f);
    FlareSettings s0 = dust_only(0);
    fq_render_flares(off.data(), w, h, &l, 1, &s0, 0);
    for (float v : off)
        ASSERT_EQ(v, 0.0f);
    FlareSettings s1 = dust_only(2);
    fq_render_flares(on.data(), w, h, &l, 1, &s1, 0);
    int lit = 0;
    for (float v : on) {
        ASSERT_TRUE(isfinite(v));
        lit += v > 0;
    }
    // Guards against a pass with no dust at all; it counts channel values, not pixels.
    EXPECT_GT(lit, 100);
    // A faint light: energy x amount under the cut everywhere, no dust.
    FlareLight faint = light(160, 90, 0.0005f);
    // With amount 1 the energy alone is held against the cut, which the per-pixel test below
    // applies as 0.0015.
    FlareSettings s2 = dust_only(1);
    std::vector<float> none(w * h * 3, 0.0f);
    fq_render_flares(none.data(), w, h, &faint, 1, &s2, 0);
    for (float v : none)
        ASSERT_EQ(v, 0.0f);
    // Seeded: another seed, another pattern; same seed, same pattern.
    std::vector<float> again(w * h * 3, 0.0f), other(w * h * 3, 0.0f);
    fq_render_flares(again.data(), w, h, &l, 1, &s1, 3);
    EXPECT_EQ(memcmp(again.data(), on.data(), on.size() * sizeof(float)), 0);
    // Only the seed differs from s1, so any change in the picture must come from it.
    FlareSettings s3 = s1;
    s3.dustSeed = 6;
    fq_render_flares(other.data(), w, h, &l, 1, &s3, 0);
    EXPECT_NE(memcmp(other.data(), on.data(), on.size() * sizeof(float)), 0);
}

TEST(FqDust, TextureIsCappedAndSourcesLimited)
{
    float mx = 0;
    for (int i = 0; i < 20000; i++) {
        // Steps of 0.73 and 1.31 do not match the cell size of 4, so samples fall at many
        // positions within the cells. The grid covers about 145 x 130 pixels.
        const float x = (float)(i % 200) * 0.73f, y = (float)(i / 200) * 1.31f;
        const float t = fqk_dust_tex(x, y, 4.0f, 5u);
        ASSERT_GE(t, 0.0f);
        mx = fmaxf(mx, t);
    }
    EXPECT_LE(mx, 1.5f);
    // Without this, a texture that is zero everywhere would meet the cap.
    EXPECT_GT(mx, 0.1f);

    FlareSettings s = look(0);
    std::vector<FlareLight> ls;
    for (int i = 0; i < 70; i++)
        ls.push_back(light((float)i, 10, i == 3 ? 0.0f : 1.0f));
    DustSource src[FQ_MAX_DUST];
    DustParams dp;
    ASSERT_EQ(fq_dust_sources(200, 100, ls.data(), 70, &s, src, &dp), 64);
    // A dark light takes up no slot, so later ones move up: slot 3 holds light 4 and slot 63 holds
    // light 64.
    EXPECT_EQ(src[3].x, 4.0f);  // the dark light 3 is skipped
    EXPECT_EQ(src[63].x, 64.0f);
    EXPECT_FLOAT_EQ(src[0].g, 0.92f);
    // D is about 223.6 here, so 0.01 D gives 2.24 and the cell size is raised to 3.
    EXPECT_FLOAT_EQ(dp.cs, 3.0f);  // 0.01 D is under 3 pixels
    s.dustAmount = 0;
    EXPECT_EQ(fq_dust_sources(320, 180, ls.data(), 70, &s, src, &dp), 0);
}

// The renderer draws a row's dust from cells it keeps for the rows of the
// same cell row; every pixel must still be the per-pixel texture's, on any
// band split (cells of 3 and of 7 pixels, so bands start mid cell row).
TEST(FqDust, RowRendererGivesThePerPixelTexture)
{
    const int w = 150, h = 97;
    for (float scale : {0.01f, 0.4f}) {
        SCOPED_TRACE(scale);
        FlareSettings s = dust_only(1.5f);
        s.dustScale = scale;
        const FlareLight l = light(60, 40, 3);
        DustSource src[FQ_MAX_DUST];
        DustParams dp;
        // Gives the test the source and parameters for these settings, from which it works out
        // each pixel on its own.
        ASSERT_EQ(fq_dust_sources(w, h, &l, 1, &s, src, &dp), 1);
        std::vector<float> a(w * h * 3, 0.0f), b(w * h * 3, 0.0f);
        fq_render_flares(a.data(), w, h, &l, 1, &s, 1);
        fq_render_flares(b.data(), w, h, &l, 1, &s, 7);
        ASSERT_EQ(memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
        int lit = 0;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const float px = x + 0.5f, py = y + 0.5f;
                const float ddx = px - src[0].x, ddy = py - src[0].y;
                // Energy falls with squared distance: it is halved where that distance times eR
                // reaches 1.
                const float e = src[0].energy / (1.0f + (ddx * ddx + ddy * ddy) * dp.eR);
                const float E[3] = {e * src[0].r, e * src[0].g, e * src[0].b};
                // The cut is on energy times amount, so with an amount of 1.5 dust ends where the
                // energy drops below 0.001.
                const float t = e * dp.amount < 0.0015f ? 0.0f : fqk_dust_tex(px, py, dp.cs, dp.seed);
                for (int c = 0; c < 3; c++) {
                    // The comparison below is exact and float products depend on grouping, so keep
                    // the order of these factors in step with the renderer. One light means one
                    // term in E.
                    const float want = t > 0 ? 0.0f + dp.amount * 0.5f * t * E[c] : 0.0f;
                    ASSERT_EQ(a[((size_t)y * w + x) * 3 + c], want) << x << "," << y;
                }
                lit += t > 0;
            }
        EXPECT_GT(lit, 50);
    }
}

TEST(FqRandom, HashedValuesInRange)
{
    double sum = 0;
    for (uint32_t i = 0; i < 4000; i++) {
        const float r = fqk_hrand(7u, 11u, i);
        ASSERT_GE(r, 0.0f);
        ASSERT_LT(r, 1.0f);
        sum += r;
    }
    // For evenly spread values the mean of 4000 strays by about 0.005, so 0.03 catches a lopsided
    // hash without being tight.
    EXPECT_NEAR(sum / 4000, 0.5, 0.03);
    EXPECT_EQ(fqk_hrand(7u, 11u, 3u), fqk_hrand(7u, 11u, 3u));
    EXPECT_NE(fqk_hrand(7u, 11u, 3u), fqk_hrand(8u, 11u, 3u));
    // Zero maps to itself, so an all-zero input is not scrambled by the hash alone.
    EXPECT_EQ(fqk_hash(0u), 0u);
    // Swapped ends must give the mirrored ramp, so callers may pass them in falling order.
    EXPECT_EQ(fqk_smooth01(1, 0, 0.25f), fqk_smooth01(0, 1, 0.75f));
}

// An image with its rows in memory bottom first (stride > 0) or top first.
struct Picture {
    std::vector<float> px;
    // Points into px, so a copied Picture would still refer to the pixels of the one it was copied
    // from.
    ImageView v;
    Picture(int w, int h, int comps, bool topFirst)
    {
        px.assign((size_t)w * h * comps, 0.0f);
        memset(&v, 0, sizeof v);
        v.w = w;
        v.h = h;
        v.comps = comps;
        // The lower bounds stay zero from the memset, so the valid area is the whole image.
        v.x2 = w;
        v.y2 = h;
        if (topFirst) {
            // Row 0 is then the last one in memory and the stride steps backwards. For 100 x 80 x
            // 4, data starts at float 31600 and the stride is -400, so row 79 lands on float 0.
            v.stride = -w * comps;
            v.data = px.data() + (size_t)(h - 1) * w * comps;
        } else {
            v.stride = w * comps;
            v.data = px.data();
        }
    }
    // The stride counts floats, not bytes, and may be negative, so the offset is worked out in a
    // signed type.
    float *at(int x, int y) { return v.data + (ptrdiff_t)y * v.stride + (ptrdiff_t)x * v.comps; }
};

TEST(FqSampleDisc, MeansRadiusAndGrid)
{
    for (bool top : {false, true}) {
        Picture p(100, 80, 4, top);
        for (int y = 0; y < 80; y++)
            for (int x = 0; x < 100; x++) {
                float *q = p.at(x, y);
                q[0] = 1;
                q[1] = 0.5f;
                q[2] = 0.25f;
                q[3] = 1;
            }
        // One odd pixel, about 50 pixels from the first disc and so outside its mean.
        p.at(10, 70)[1] = 2;
        float col[3];
        const float L = fq_sample_disc(&p.v, col, 50, 40, 6);
        EXPECT_NEAR(L, 0.2126 + 0.7152 * 0.5 + 0.0722 * 0.25, 1e-6);
        EXPECT_FLOAT_EQ(col[1], 0.5f);
        // radius 0.2 reads as 0.5: only the pixel whose centre is the point
        EXPECT_NEAR(fq_sample_disc(&p.v, col, 10.5f, 70.5f, 0.2f),
                    0.2126 + 0.7152 * 2 + 0.0722 * 0.25, 1e-6);
        // The neighbouring centres are a full pixel away; any of them slipping in would pull this
        // towards 0.5.
        EXPECT_FLOAT_EQ(col[1], 2.0f);
        // wholly outside
        col[0] = 0;
        // Nothing to average gives -1, which no real brightness here can be mistaken for, and the
        // colour is set to white; col[0] was cleared just before to prove the write.
        EXPECT_EQ(fq_sample_disc(&p.v, col, -50, -50, 10), -1.0f);
        EXPECT_EQ(col[0], 1.0f);
        EXPECT_EQ(col[2], 1.0f);
        // The colour output is optional, and a centre too large for an int must still end in the
        // outside case.
        EXPECT_EQ(fq_sample_disc(&p.v, nullptr, 1e30f, 5, 10), -1.0f);
    }
    // Radius 40 visits every fifth row and column from floor(c - r).
    Picture g(100, 100, 3, false);
    for (int y = 0; y < 100; y++)
        for (int x = 0; x < 100; x++)
            g.at(x, y)[0] = (x % 5 == 0 && y % 5 == 0) ? 1.0f : 0.0f;
    float col[3];
    // 50.5 - 40 is 10.5, so sampling starts at 10 and goes on to 15, 20 and so forth, meeting only
    // pixels set to one. Another start or step would hit zeros and lower the mean.
    fq_sample_disc(&g.v, col, 50.5f, 50.5f, 40);
    EXPECT_FLOAT_EQ(col[0], 1.0f);
}

}  // namespace
