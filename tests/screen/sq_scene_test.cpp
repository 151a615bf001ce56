// The display scene's glass and housing layers against small models of their
// formulas written in the test: the glass overlays (window reflection, sheen,
// hotspot, dust, lint, fingerprints), the curved glass of a shaped housing,
// the flat bezel with its fittings, the punch-hole and the silhouettes.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <vector>

#include "nr_prelude.h" // nr_hmix
#include "sq_core.h"
#include "sq_gpu.h"
#include "sq_kfn_shim.h"

namespace {

using Buf = std::vector<float>;

// Clamps to 0..1. fmaxf returns its other operand when one is NaN, so a NaN input comes out as 0
// instead of spreading through a model.
float sat(float v)
{
    return fminf(fmaxf(v, 0.0f), 1.0f);
}

// Forwards to the step function of the tested code, so the models check what is built on the step
// rather than the step itself. Several callers pass the edges in falling order, as in smooth(kr,
// 0.96f * kr, r), to get 1 at the low end; a replacement has to keep that working.
float smooth(float e0, float e1, float x)
{
    return t_sq_smooth(e0, e1, x);
}

// Linear blend with no clamp on t, so a weight outside 0..1 extrapolates. Callers that need a
// limit clamp the weight themselves.
float mixf(float a, float b, float t)
{
    return a + (b - a) * t;
}

// A flat signal on a small cell screen, and the block of its frame.
struct Screen {
    // Filled by setup_g from the parameters. Tests later overwrite single fields here, such as
    // cam, imat or plate, to reach one branch without changing the rest of the setup.
    SQG g;
    Buf lin, linh, enc, edge, rawp, avg;
    // Raw pointers into the vectors above, in the order lin, linh, enc, edge, rawp, avg that the
    // tested functions take. Resizing a vector or copying the Screen leaves them pointing at the
    // old storage, so a test that enlarges avg has to set bufs[5] again.
    const float *bufs[6];
    // Gives each cell and channel the same level, so differences across the face come from the
    // glass and housing formulas and not from the picture.
    explicit Screen(const SQParams &p, float level = 0.3f)
    {
        setup_g(&g, &p, 64, 48, 0, 0.0);
        // The cell counts rx and ry are read from the block, so setup_g has to run before the
        // buffers are sized.
        size_t n = (size_t)g.rx * g.ry;
        lin.assign(n * 3, level);
        linh = lin;
        // The encoded copy of the level, with exponent 1 / 2.2: a level of 0.3 is stored as about
        // 0.58, and raising that to 2.2 gives 0.3 back.
        enc.assign(n * 3, powf(level, 1 / 2.2f));
        edge.assign(n, 0.0f);
        rawp = lin;
        // The first three of the 32 floats are the average screen colour that the glow and spill
        // formulas read. They differ per channel so that a swapped channel shows up. The plate
        // test puts its texels behind these 32 slots.
        avg.assign(32, 0.0f);
        avg[0] = 0.4f;
        avg[1] = 0.25f;
        avg[2] = 0.1f;
        const float *b[6] = {lin.data(), linh.data(), enc.data(), edge.data(), rawp.data(), avg.data()};
        memcpy(bufs, b, sizeof b);
    }
    void face(float u, float v, float *e) const { t_screen_face(&g, bufs, u, v, e); }
};

// Common starting point: the defaults with a small cell raster and with mask, shaped housing and
// plate switched off. Each test then turns on what it checks. Parameters not set here keep the
// values of sq_defaults.
SQParams plain()
{
    SQParams p;
    sq_defaults(&p);
    p.res_x = 16;
    p.res_y = 12;
    p.recon = 0;
    p.mask_type = 0;
    p.housing_mat = 0;
    p.housing_plate = 0;
    return p;
}

// ---------------------------------------------------------------- glass overlays

// The overlays of the glass, in their order, on the light e of the face at
// housing point (hx, hy); (gx, gy) are the reflection coordinates.
void overlays(const SQG &g, float hx, float hy, float gx, float gy, float *e)
{
    const float A = g.asp;
    if (g.glass_reflect > 0) {
        // Half sizes of the reflected window and the width of its soft border. The extra 0.004
        // keeps the two edges of the smooth step apart when reflect_soft is 0.
        float rcx = g.reflect_x, rcy = g.reflect_y, rw = g.reflect_w / 2, rh = g.reflect_h / 2, so = g.reflect_soft + 0.004f;
        float d = t_sdrr(gx - rcx, gy - rcy, rw, rh, 0.02f);
        float win = 1 - smooth(-so, so, d);
        // Distance to the nearer of two glazing bars: a vertical one through the window's centre
        // and a horizontal one a fifth of the half height above it, since y grows downward. On a
        // bar the light falls to mk, 0.55 or 0.86 with the camera, and it recovers fully a short
        // way off.
        float mul = fminf(fabsf(gx - rcx), fabsf(gy - rcy + 0.2f * rh));
        float mk = g.cam ? 0.86f : 0.55f;
        win *= mk + (1 - mk) * smooth(0.004f, 0.01f + so / 2, mul);
        // Fades the window from top to bottom. At its upper edge the ratio is 0 and grad is 1; at
        // its lower edge it is 2 / 2.6, so grad is 0.23 * 0.8 + 0.2, about 0.38. The 0.0001 avoids
        // a division by zero for a window of no height.
        float grad = sat(1 - (gy - rcy + rh) / (2.6f * rh + 0.0001f)) * 0.8f + 0.2f;
        float broad = 0.25f * expf(-((gx - rcx) * (gx - rcx) + (gy - rcy) * (gy - rcy)) / (0.18f * (rw + rh) * (rw + rh) + 0.0001f));
        float rv = g.glass_reflect * 0.05f * (win * grad + broad);
        e[0] += rv * 0.92f;
        e[1] += rv * 0.97f;
        e[2] += rv * 1.08f;
    }
    if (g.glass_sheen > 0) {
        // Strongest at the upper left. On flat glass the bracket is still 0.65 - 0.5 - 0.125 =
        // 0.025 at the lower right corner. With a bulge the reflection coordinates reach further
        // out and the clamp is needed: a bulge of 0.2 gives -0.075 there.
        float sh = g.glass_sheen * 0.012f * sat(0.65f - gy - 0.25f * gx / A);
        e[0] += sh;
        e[1] += sh;
        e[2] += 1.05f * sh;
    }
    if (g.glass_hilite > 0 && g.plate == 0) {
        // Halving dx * dx stretches the spot sideways by the square root of 2. At the centre q is
        // 0 and both lobes add up to 0.25 times glass_hilite.
        float dx = gx + 0.28f * A, dy = gy + 0.30f, q = dx * dx / 2 + dy * dy;
        float hv = g.glass_hilite * (0.22f * expf(-q / 0.0035f) + 0.03f * expf(-q / 0.03f));
        for (int k = 0; k < 3; k++)
            e[k] += hv;
    }
    if (g.dust > 0) {
        const float n = 160;
        // Specks live on a lattice of 160 cells per screen height. floorf, not a plain cast, is
        // needed because housing coordinates are negative left of and above the centre. Neighbour
        // cells are searched because a speck may cross its cell's border; with a hash of at most 1
        // its radius is 0.0021 or less, well under the cell size of 0.00625.
        int ci = (int)floorf(n * hx), cj = (int)floorf(n * hy);
        for (int jj = cj - 1; jj <= cj + 1; jj++)
            for (int ii = ci - 1; ii <= ci + 1; ii++) {
                // The hash decides whether a cell holds a speck at all. With dust at 2 the limit
                // is 0.2, and dust 0 skips the whole block.
                if (t_h2(ii, jj, 91) > 0.10f * g.dust)
                    continue;
                float cx = (ii + t_h2(ii, jj, 92)) / n, cy = (jj + t_h2(ii, jj, 93)) / n;
                float r = 0.0005f + 0.0016f * t_h2(ii, jj, 94), bri = 0.018f + 0.05f * t_h2(ii, jj, 95);
                float d = sqrtf((hx - cx) * (hx - cx) + (hy - cy) * (hy - cy));
                float dv = 1 - smooth(0.4f * r, r, d);
                // A speck first hides up to half of the light below it and then adds its own.
                // Overlapping specks therefore do not commute, and the loop order over jj and ii
                // is part of the formula.
                for (int k = 0; k < 3; k++)
                    e[k] = e[k] * (1 - 0.5f * dv) + dv * bri;
            }
        // Nested in the dust branch, so the fine dirt needs dust above 0 as well as the camera.
        // That is why the dirt case in the test also sets dust to 1.
        if (g.cam && g.mc_dirt > 0) {
            const float nm = 900;
            int mi = (int)floorf(nm * hx), mj = (int)floorf(nm * hy);
            for (int jj = mj - 1; jj <= mj + 1; jj++)
                for (int ii = mi - 1; ii <= mi + 1; ii++) {
                    // One hash makes two choices. With mc_dirt at 2, cells above 0.1 are empty,
                    // those below 0.016 hold a lint fibre and the ones between hold a round grain.
                    float hsel = t_h2(ii, jj, 191);
                    if (hsel > 0.05f * g.mc_dirt)
                        continue;
                    float dx = hx - (ii + t_h2(ii, jj, 192)) / nm, dy = hy - (jj + t_h2(ii, jj, 193)) / nm, dv;
                    if (hsel < 0.008f * g.mc_dirt) {
                        // A fibre is measured in its own axes: al runs along it, ac across it. The
                        // term in al * al bends it into an arc. Half its length can reach 3.5
                        // cells with a hash of 1, further than the 3 x 3 search, so the extent of
                        // the search also shapes the result.
                        float an = 6.2831853f * t_h2(ii, jj, 196), len = (1 + 2.5f * t_h2(ii, jj, 197)) / nm;
                        float al = dx * cosf(an) + dy * sinf(an);
                        float ac = -dx * sinf(an) + dy * cosf(an) - 0.35f * al * al / len;
                        dv = (1 - smooth(0.00004f, 0.00011f, fabsf(ac))) * (1 - smooth(0.7f * len, len, fabsf(al)));
                    } else {
                        float r = 0.00008f + 0.00035f * t_h2(ii, jj, 194);
                        dv = 1 - smooth(0.3f * r, r, sqrtf(dx * dx + dy * dy));
                    }
                    float bri = 0.012f + 0.04f * t_h2(ii, jj, 195);
                    for (int k = 0; k < 3; k++)
                        e[k] = e[k] * (1 - 0.55f * dv) + dv * bri;
                }
        }
    }
    if (g.smudge > 0)
        for (int f = 0; f < 4; f++) {
            // Each print gets its centre from the seed, so another seed moves the prints, while
            // the angle below hashes with a fixed 50 and stays the same. Centres keep within 0.4
            // of the width and height from the middle for hashes in 0..1.
            float fx = (t_h2(f, 1, g.iseed + 50) - 0.5f) * A * 0.8f, fy = (t_h2(f, 2, g.iseed + 50) - 0.5f) * 0.8f;
            float ang = t_h2(f, 3, 50) * 3.14f, dx = hx - fx, dy = hy - fy;
            float aa = (dx * cosf(ang) + dy * sinf(ang)) / 0.045f, bb = (-dx * sinf(ang) + dy * cosf(ang)) / 0.06f;
            float rr = sqrtf(aa * aa + bb * bb);
            // Beyond 1.2 the smooth step in m has already reached 0, so leaving early changes no
            // value and only saves the noise call.
            if (rr > 1.2f)
                continue;
            // Concentric ridges in the print's stretched distance, made uneven by shifting the
            // sine's phase with noise. In m they modulate between 0.4 and 1 of the print's
            // strength.
            float ridge = 0.5f + 0.5f * sinf(55 * rr + 6 * t_vnoise(80 * hx, 80 * hy, f));
            float m = (1 - smooth(0.6f, 1.2f, rr)) * (0.4f + 0.6f * ridge) * g.smudge * 0.012f;
            e[0] += m;
            e[1] += m;
            e[2] += 1.03f * m;
        }
}

// One row of the overlay test. The rows are plain positional initialisers, so adding or moving a
// field here means changing each row in the table.
struct OverlayCase {
    float reflect, sheen, hilite, dust, smudge, bulge, cyl;
    int cam;
    float dirt;
};

// Compares two screens that differ only in the overlays. The face without them is the base, the
// model adds its overlays to that base, and the result has to match the face with them. Ambient
// light, bulge and seed are shared, so their effect cancels out. Single-overlay rows locate an
// error; the last row checks the order.
TEST(SqGlass, OverlaysOnTheFaceFollowTheirFormulas)
{
    const OverlayCase cases[] = {
        {1.3f, 0, 0, 0, 0, 0, 0, 0, 0},     {0.8f, 0, 0, 0, 0, 0.3f, 0, 0, 0}, {0.8f, 0, 0, 0, 0, 0.3f, 1, 1, 0},
        {0, 1.5f, 0, 0, 0, 0.2f, 0, 0, 0},  {0, 0, 1.2f, 0, 0, 0, 0, 0, 0},    {0, 0, 0, 2.0f, 0, 0, 0, 0, 0},
        {0, 0, 0, 1.0f, 0, 0, 0, 1, 2.0f}, {0, 0, 0, 0, 1.5f, 0, 0, 0, 0},    {0.6f, 0.9f, 0.7f, 1.5f, 1.2f, 0.25f, 0, 0, 0},
    };
    int lit = 0;
    for (const OverlayCase &c : cases) {
        SQParams p = plain();
        p.bulge = c.bulge;
        p.bulge_cyl = c.cyl;
        p.ambient = 0.3;
        p.seed = 4;
        // Built before the overlay parameters are set, which makes it the bare reference. Moving
        // it below them would put the overlays into both sides.
        Screen off(p);
        p.glass_reflect = c.reflect;
        p.glass_sheen = c.sheen;
        p.glass_hilite = c.hilite;
        p.dust = c.dust;
        p.smudge = c.smudge;
        Screen on(p);
        // Set in the block after setup_g, so the branches that read cam and mc_dirt run while the
        // rest of the block remains that of the flat framing.
        on.g.cam = c.cam;
        on.g.mc_dirt = c.dirt;
        off.g.cam = c.cam;
        const float A = on.g.asp;
        // a fine grid over the glass, and a finer patch for the small specks
        std::vector<std::pair<float, float>> pts;
        // 31 x 23 points over the whole glass, kept 0.015 away from its border.
        for (int j = 0; j < 23; j++)
            for (int i = 0; i < 31; i++)
                pts.push_back({0.015f + 0.97f * i / 30, 0.015f + 0.97f * j / 22});
        // 1600 more points in a small patch. Dust specks are at most about 0.002 in radius and
        // would mostly fall between the points of the coarse grid.
        for (int j = 0; j < 40; j++)
            for (int i = 0; i < 40; i++)
                pts.push_back({0.3f + i * 0.0011f, 0.4f + j * 0.0019f});
        for (auto [u, v] : pts) {
            float e0[3], e[3];
            off.face(u, v, e0);
            on.face(u, v, e);
            // hx and hy are housing coordinates with the screen height as unit and the origin at
            // the centre. nx and ny run from -1 to 1 across the glass, so rq is 0 in the middle
            // and 2 in a corner.
            float hx = (u - 0.5f) * A, hy = v - 0.5f, nx = 2 * (u - 0.5f), ny = 2 * (v - 0.5f), rq = nx * nx + ny * ny;
            // The bulge pushes reflection coordinates outward with the distance from the centre:
            // at a bulge of 0.3 a corner has the factor 1 + 0.4 * 0.3 * 2 = 1.24. A cylindrical
            // tube, cyl 1, keeps the vertical coordinate unchanged. Dust and prints use hx and hy,
            // as they lie on the glass.
            float gx = hx * (1 + 0.4f * c.bulge * rq), gy = hy * (1 + 0.4f * c.bulge * rq * (1 - c.cyl));
            float want[3] = {e0[0], e0[1], e0[2]};
            overlays(on.g, hx, hy, gx, gy, want);
            for (int k = 0; k < 3; k++) {
                // The tolerance has an absolute part for dark values, where a relative one would
                // shrink to nothing, and a relative part for bright ones. The other comparisons in
                // these tests follow the same pattern.
                ASSERT_NEAR(e[k], want[k], 2e-5f + 2e-5f * fabsf(want[k]))
                    << "reflect " << c.reflect << " sheen " << c.sheen << " hilite " << c.hilite << " dust " << c.dust
                    << " dirt " << c.dirt << " smudge " << c.smudge << " bulge " << c.bulge << " at " << u << " " << v;
            }
            // Counts points where an overlay changes green noticeably. Without a minimum the test
            // would also pass if both sides added nothing.
            lit += fabsf(want[1] - e0[1]) > 1e-4f;
        }
    }
    EXPECT_GT(lit, 3000); // the overlays do show
}

// The hotspot is the plate's own: with a housing plate it never shows.
TEST(SqGlass, HotspotStaysOffWithAPlate)
{
    SQParams p = plain();
    p.glass_hilite = 2;
    Screen s(p);
    float a[3], b[3];
    const float u = 0.5f - 0.28f, v = 0.2f; // the hotspot's centre: gx = -0.28 A, gy = -0.3
    s.face(u, v, a);
    // Changes only the plate number after setup. At the centre of the spot the lobes give 2 *
    // (0.22 + 0.03) = 0.5, so losing them is well above the 0.2 asked for below.
    s.g.plate = 3;
    s.face(u, v, b);
    EXPECT_GT(a[1] - b[1], 0.2f);
    // Third reading with the strength at 0: under a plate it has to equal the reading at strength
    // 2, which shows the spot is gone and not just weaker.
    s.g.glass_hilite = 0;
    float c[3];
    s.face(u, v, c);
    EXPECT_NEAR(b[1], c[1], 1e-6f);
}

// ---------------------------------------------------------------- curved glass

TEST(SqGlass, CurvedGlassOfAShapedHousing)
{
    // Starts from the face of the flat glass and applies the curved glass in order: dimming and
    // inner shadow multiply the picture, reflections add to it, and the blend toward the bezel
    // comes last. Reordering these steps changes the result.
    struct Case {
        float curve, tint, tvig, shadow, fresnel, key, rough, rim, cyl, depth, bg;
    };
    const Case cases[] = {{0.6f, 0.3f, 0.5f, 0.7f, 0.8f, 1.2f, 0.4f, 1.0f, 0, 0.5f, 1},
                          {1.0f, 0, 1.0f, 1.0f, 2.0f, 0.5f, 1.0f, 2.0f, 1, 0.1f, 5},
                          {0.15f, 0.8f, 0, 0.2f, 0.3f, 2.5f, 0, 0.3f, 0, 1.0f, 0.5f}};
    int spots = 0;
    for (const Case &c : cases) {
        SQParams p = plain();
        p.bulge_cyl = c.cyl;
        p.tube_curve = c.curve;
        p.glass_tint = c.tint;
        p.tube_vignette = c.tvig;
        p.inner_shadow = c.shadow;
        p.glass_fresnel = c.fresnel;
        p.housing_key = c.key;
        p.housing_rough = c.rough;
        p.housing_rim = c.rim;
        p.housing_depth = c.depth;
        p.bg_bright = c.bg;
        p.key_angle = 140;
        p.glass_radius = 0.05;
        Screen flat(p);
        Screen curved(p);
        // Both screens come from the same parameters, so this field alone selects the curved
        // glass. The flat one supplies the light arriving from behind the glass.
        curved.g.imat = 1;
        const SQG &g = curved.g;
        const float A = g.asp;
        for (int j = 0; j < 25; j++)
            for (int i = 0; i < 33; i++) {
                float u = 0.004f + 0.992f * i / 32, v = 0.004f + 0.992f * j / 24;
                float e[3], want[3];
                flat.face(u, v, want);
                curved.face(u, v, e);
                float hx = (u - 0.5f) * A, hy = v - 0.5f, sg = t_glass_sdf(&g, hx, hy);
                float sx = hx / (A / 2), sy = 2 * hy;
                // Surface normal of a shallow dome, leaning outward in proportion to the distance
                // from the centre. With curve 0.6 the lean at the side edge is 0.33 before
                // normalising. For a cylinder the vertical lean is removed.
                float gn[3] = {sx * c.curve * 0.55f, sy * c.curve * 0.55f * (1 - c.cyl), 1};
                float gl3 = sqrtf(gn[0] * gn[0] + gn[1] * gn[1] + gn[2] * gn[2]);
                for (float &x : gn)
                    x /= gl3;
                float dim = 1 - 0.55f * c.tint;
                // Half the sum of squares is 1 in a corner and 0.5 in the middle of an edge, so
                // the darkening is strongest in the corners and starts only once the value passes
                // 0.15.
                float tv = 1 - c.tvig * 0.55f * smooth(0.15f, 1.15f, (sx * sx + sy * sy) / 2);
                const float eps = 0.0015f;
                // Gradient of the glass distance by forward differences. Near corners and on the
                // centre lines the gradient turns within a short way, so the result depends on the
                // step and eps should not be changed on this side alone.
                float gix = (t_glass_sdf(&g, hx + eps, hy) - sg) / eps, giy = (t_glass_sdf(&g, hx, hy + eps) - sg) / eps;
                // din is the depth inside the glass edge. The gradient points outward, so gl is
                // positive near the edge on the key light's side. That edge throws the wider
                // shadow in ins, with a narrow dark line along the whole edge added to it.
                float din = fmaxf(-sg, 0), gl = gix * g.Lk[0] + giy * g.Lk[1];
                float ins = c.shadow * (0.35f * expf(-din / (0.012f + 0.02f * c.depth)) * sat(0.25f + 1.2f * gl) +
                                        0.12f * expf(-din / 0.004f));
                for (float &x : want)
                    x *= dim * tv * (1 - sat(ins));
                // Brightness of the surroundings, capped so that bg_bright above 3 adds nothing:
                // bg 1 gives 1.0 and the row with bg 5 gives 2.3. c1 is 0 where the glass faces
                // straight forward, which leaves a base reflectance of 0.03.
                float room = 0.35f + 0.65f * fminf(c.bg, 3), c1 = 1 - gn[2];
                float fr = 0.03f + c.fresnel * (0.10f * c1 + 0.9f * c1 * c1), ry = 2 * gn[2] * gn[1];
                // ry stands for the vertical direction of the reflected view. The step has falling
                // edges, so parts that mirror what is above, with negative y, get the brighter
                // environment.
                float env = room * fr * (0.10f + 0.30f * smooth(0.15f, -0.6f, ry + 0.25f * sy)) * (1 - 0.6f * ins);
                const float Dl = 1.6f;
                // The key light sits 1.6 screen heights away along Lk, and Dl * Dl / ld2 is 1 at
                // exactly that distance. Viewing is from 2.2 in front of the centre.
                float l[3] = {g.Lk[0] * Dl - hx, g.Lk[1] * Dl - hy, g.Lk[2] * Dl};
                float ld2 = l[0] * l[0] + l[1] * l[1] + l[2] * l[2], ll = sqrtf(ld2);
                float vw[3] = {-hx, -hy, 2.2f}, vl = sqrtf(hx * hx + hy * hy + 2.2f * 2.2f);
                float hv[3];
                for (int k = 0; k < 3; k++)
                    hv[k] = l[k] / ll + vw[k] / vl;
                float hl = sqrtf(hv[0] * hv[0] + hv[1] * hv[1] + hv[2] * hv[2]);
                float ndh = fmaxf((gn[0] * hv[0] + gn[1] * hv[1] + gn[2] * hv[2]) / hl, 0);
                // t2 is the squared tangent of the angle between normal and half vector. The spot
                // is a narrow lobe plus a faint one 14 times as wide in t2, and a rougher housing
                // widens both. The floors avoid a division by zero at grazing angles.
                float t2 = (1 - ndh * ndh) / fmaxf(ndh * ndh, 0.0001f), wv = 0.0025f + 0.01f * c.rough;
                float hot = c.key * Dl * Dl / ld2 * (0.22f * expf(-t2 / wv) + 0.045f * expf(-t2 / (14 * wv))) *
                            (0.35f + 0.65f * fminf(3 * c.curve, 1));
                // A thin bright line along the edge, strongest on the side away from the key
                // light, where gl is negative.
                float lip = c.rim * 0.05f * expf(-din / 0.0012f) * sat(0.3f - gl);
                float rv = env + hot + lip;
                const float tint[3] = {0.96f, 0.98f, 1.04f};
                float rb = 0.15f * expf(-din / 0.003f) * (1 - 0.5f * c.tint);
                for (int k = 0; k < 3; k++) {
                    // Blends toward half the bezel colour within a few thousandths of the edge, by
                    // at most 0.15. It follows the addition of rv so that the reflections are
                    // covered in the same share as the picture.
                    want[k] = mixf(want[k] + rv * tint[k], g.bez[k] * 0.5f, rb);
                    EXPECT_NEAR(e[k], want[k], 3e-5f + 3e-5f * fabsf(want[k]))
                        << "curve " << c.curve << " at " << u << " " << v << " channel " << k;
                }
                // Counts points with a visible key reflection, to prove that the sampling grid
                // meets the narrow lobe in at least some of the cases.
                spots += hot > 0.01f;
            }
    }
    EXPECT_GT(spots, 5); // the key light's hotspot is on the glass
}

// ---------------------------------------------------------------- flat bezel, fittings, punch-hole

// The flat bezel at housing point (hx, hy), then the fittings.
void bezel(const SQG &g, const float *avg, float hx, float hy, float sg, float shs, float ox, float oy, float bx, float by,
           float *out)
{
    // Uses a step of 0.002 where the shaped housing uses 0.0015. The gradients gyd and gxd are
    // positive below and to the right of the glass; goy is positive near the lower outer edge of
    // the body.
    const float A = g.asp, eps = 0.002f;
    float gyd = (t_sdrr(hx, hy + eps, A / 2, 0.5f, g.glass_radius) - sg) / eps;
    float gxd = (t_sdrr(hx + eps, hy, A / 2, 0.5f, g.glass_radius) - sg) / eps;
    float goy = (t_sdrr(hx - ox, hy - oy + eps, bx, by, g.bezel_radius) - shs) / eps;
    // Position across the bevel: 0 at the glass edge and 1 from bezel_bevel outward. The 0.0001
    // keeps a bevel of 0 from dividing by zero.
    float t = sat(sg / (g.bezel_bevel + 0.0001f));
    // A general fall of light from top to bottom times the bevel's own shading. Right at the glass
    // edge the strip below the glass, gyd = 1, is raised to 1.9 and the strip above it is lowered
    // to 0.1; both fade to 1 across the bevel.
    float shade = (1 - 0.45f * hy / by) * (1 + (1 - t) * (0.9f * gyd - 0.2f * gxd));
    // Smooth noise plus a fine grain, both centred on 0 so the mean brightness stays. The casts to
    // int truncate toward zero, so the grain cells beside the axes are wider; floorf here would
    // give other hashes.
    shade *= 1 + g.bezel_tex * (0.18f * (t_fbm(220 * hx, 220 * hy, 33) - 0.5f) +
                                0.06f * (t_h2((int)(3000 * hx), (int)(3000 * hy), 34) - 0.5f));
    // 1 on the outer edge and 0 from 0.004 inside it, since shs is negative within the body. It
    // limits the dark lower rim and the bright upper rim to that thin line.
    float edg = sat(1 + shs / 0.004f);
    shade *= 1 - 0.35f * edg * sat(goy);
    float spec = g.bezel_gloss * (0.05f * edg * sat(-goy) + 0.02f * (1 - t) * sat(-gyd) +
                                  0.012f * smooth(0.25f, 0, fabsf(hx / A + 0.6f * hy + 0.25f)));
    for (int q = 0; q < 3; q++) {
        float bz = g.bez[q];
        // Screen light spills onto the bezel and dies off within a few hundredths of the glass.
        // The last factor keeps 0.3 of it even on a black bezel, so the glow does not vanish with
        // the bezel colour.
        out[q] = bz * fmaxf(shade, 0) + spec + avg[q] * 0.22f * expf(-sg / 0.008f) * (0.3f + 0.7f * bz / (bz + 0.02f));
        out[q] += bz * 0.02f * g.bg_bright;
    }
    // From here on the fittings change the finished bezel colour in sequence: keypad, speaker,
    // lamp, camera. The first three scale or add to it and the last replaces it.
    if (g.keypad > 0 && hy > 0.5f) {
        float ky = hy - 0.5f;
        // sdk is the smallest distance to a key outline: a round key of radius 0.11, then two side
        // keys handled as one through fabsf(hx), then the number block. Taking minima joins the
        // shapes.
        float sdk = sqrtf(hx * hx + (ky - 0.2f) * (ky - 0.2f)) - 0.11f;
        sdk = fminf(sdk, t_sdrr(fabsf(hx) - 0.3f, ky - 0.14f, 0.08f, 0.04f, 0.035f));
        // Four rows, 0.165 apart, start 0.36 below the glass. For ky = 0.5 the row is floor(0.14 /
        // 0.165) = 0, whose centre lies at 0.36 + 0.0825 = 0.4425.
        int r = (int)floorf((ky - 0.36f) / 0.165f);
        if (r >= 0 && r <= 3) {
            // Nearest of three columns 0.27 apart, limited to -1..1: hx = 0.2 gives floor(1.24) =
            // 1. Points far to the side keep the outer column, and their distance to it is simply
            // large.
            int cc = std::min(std::max((int)floorf(hx / 0.27f + 0.5f), -1), 1);
            sdk = fminf(sdk, t_sdrr(hx - 0.27f * cc, ky - 0.36f - (r + 0.5f) * 0.165f, 0.115f, 0.062f, 0.045f));
        }
        // The ring from 0 to 0.008 outside a key is the gap, darkened to 0.45. Inside, the factor
        // rises from 0.82 at the edge to 0.995 once 0.03 deep, which makes the key look domed, and
        // glossy bezels add a highlight in the middle.
        if (sdk < 0.008f) {
            float kv = 0.45f, hl = 0;
            if (sdk < 0) {
                kv = 0.82f + 0.175f * (1 - smooth(-0.03f, 0, sdk));
                hl = 0.04f * g.bezel_gloss * (1 - smooth(-0.02f, -0.005f, sdk));
            }
            for (int q = 0; q < 3; q++)
                out[q] = out[q] * kv + hl;
        }
    }
    if (g.speaker > 0 && hy > 0.5f + 0.3f * g.bezel_b && hy < 0.5f + 0.75f * g.bezel_b && fabsf(hx) < 0.3f * A) {
        float s = (hy - 0.5f) / 0.018f;
        // Position within one slot of 0.018: the part from 0.35 to 0.75 is the dark opening, 0.75
        // to 0.88 its lit lower lip and the rest plain bezel.
        s -= floorf(s);
        float m = (s > 0.35f && s < 0.75f) ? 0.25f : (s > 0.75f && s < 0.88f) ? 1.25f : 1.0f;
        for (int q = 0; q < 3; q++)
            out[q] *= m;
    }
    if (g.led_ind >= 1) {
        float dx = hx - (A / 2 - 0.06f), dy = hy - (0.5f + g.bezel_b / 2), d = sqrtf(dx * dx + dy * dy);
        // Rounded to the nearest colour: 1 red, 2 green and anything higher amber. A test case
        // uses 2.6, which has to come out amber.
        int n = (int)(g.led_ind + 0.5f);
        const float red[3] = {1, 0.05f, 0.02f}, green[3] = {0.1f, 1, 0.15f}, amber[3] = {1, 0.45f, 0.02f};
        const float *c = n == 1 ? red : n == 2 ? green : amber;
        // A solid lamp about 0.0045 in radius plus a weak halo that fades over 0.008. The step
        // runs from 0.0035 to 0.0055, which softens the lamp's border.
        float k = (1 - smooth(0.0035f, 0.0055f, d)) * 1.5f + 0.06f * expf(-d / 0.008f);
        for (int q = 0; q < 3; q++)
            out[q] += k * c[q];
    }
    if (g.webcam > 0) {
        float dx = hx, dy = hy + 0.5f + g.bezel_t / 2;
        // The lens lies in the middle of the top border and overwrites the bezel instead of adding
        // to it. The tiny glint sits slightly up and left of the lens centre.
        if (sqrtf(dx * dx + dy * dy) < 0.006f) {
            float gg = 0.08f * expf(-((dx + 0.001f) * (dx + 0.001f) + (dy + 0.0015f) * (dy + 0.0015f)) / 0.000002f);
            out[0] = 0.001f + gg;
            out[1] = 0.001f + gg;
            out[2] = 0.003f + gg;
        }
    }
}

// The plane point whose raster coordinates are (u, v) under Hi.
void plane_of(const SQG &g, float u, float v, float &x, float &y)
{
    const float *H = g.Hi;
    // Multiplying u = (H0 x + H1 y + H2) / w by its divisor gives one linear equation in x and y,
    // and v gives the other; Cramer's rule solves the pair. Doubles limit the loss in the
    // differences. The determinant must not be 0, so this is for points away from the horizon of
    // the mapping.
    double a = H[0] - u * H[6], b = H[1] - u * H[7], c = u * H[8] - H[2];
    double d = H[3] - v * H[6], e = H[4] - v * H[7], f = v * H[8] - H[5];
    double det = a * e - b * d;
    x = (float)((c * e - b * f) / det);
    y = (float)((a * f - c * d) / det);
}

struct SceneCase {
    float es;
    int additive;
    float keypad, speaker, led, webcam, hole, tex, gloss;
};

// Walks points over the body and picks the expected colour by the same priority the sampler must
// follow: picture, punch-hole, bezel with fittings, surroundings. Counters at the end prove that
// each region and each kind of fitting was reached.
TEST(SqScene, FlatBezelFittingsPunchHoleAndScreenBlend)
{
    const SceneCase cases[] = {
        {0, 0, 1, 1, 1, 1, 0.05f, 0.6f, 0.7f}, {0.03f, 0, 0, 1, 2, 0, 0, 0.2f, 1.0f},
        {0.02f, 1, 1, 0, 3, 1, 0.08f, 1.0f, 0.2f}, {0, 0, 0, 0, 2.6f, 0, 0, 0, 0.5f}};
    int on_bezel = 0, on_keys = 0, on_led = 0, in_hole = 0, blended = 0;
    for (const SceneCase &c : cases) {
        SQParams p = plain();
        p.screen_scale = 0.5;
        p.bezel_l = 0.12;
        p.bezel_r = 0.2;
        p.bezel_t = 0.1;
        p.bezel_b = 1.15; // a phone body: keypad and speaker below the glass
        p.bezel_radius = 0.06;
        p.glass_radius = 0.04;
        p.bezel_bevel = 0.025;
        p.bezel_cr = 0.3;
        p.bezel_cg = 0.2;
        p.bezel_cb = 0.1;
        p.edge_soft = c.es;
        p.screen_add = c.additive;
        p.keypad = c.keypad;
        p.speaker = c.speaker;
        p.led_ind = c.led;
        p.webcam = c.webcam;
        p.punch_hole = c.hole;
        p.bezel_tex = c.tex;
        p.bezel_gloss = c.gloss;
        p.bg_bright = 1.7;
        Screen s(p);
        const SQG &g = s.g;
        const float A = g.asp;
        // Centre and half size of the body as seen from the screen centre. With borders of 0.12
        // and 0.2 the centre moves right by 0.04, and the left edge comes to ox - bx = -A / 2 -
        // 0.12 as it should.
        const float ox = (g.bezel_r - g.bezel_l) / 2, oy = (g.bezel_b - g.bezel_t) / 2;
        const float bx = A / 2 + (g.bezel_l + g.bezel_r) / 2, by = 0.5f + (g.bezel_t + g.bezel_b) / 2;
        // housing points over the whole body and a little beyond, denser
        // around the fittings
        std::vector<std::pair<float, float>> pts;
        for (int j = 0; j < 60; j++)
            for (int i = 0; i < 40; i++)
                pts.push_back({-0.7f - 0.1f * A + (A + 1.4f + 0.3f * A) * i / 39, -0.65f + 2.5f * j / 59});
        for (int j = 0; j < 30; j++)
            for (int i = 0; i < 30; i++) {
                pts.push_back({A / 2 - 0.075f + 0.03f * i / 29, 0.5f + g.bezel_b / 2 - 0.015f + 0.03f * j / 29}); // lamp
                pts.push_back({-0.02f + 0.04f * i / 29, -0.5f - g.bezel_t / 2 - 0.02f + 0.04f * j / 29});        // webcam
                pts.push_back({-A / 2 + 0.07f - 0.1f + 0.2f * i / 29, -0.1f + 0.2f * j / 29});                  // punch-hole
                pts.push_back({-0.5f + 1.0f * i / 29, 0.5f + 0.3f * g.bezel_b + 0.45f * g.bezel_b * j / 29}); // speaker
            }
        for (auto [hx0, hy0] : pts) {
            float x, y;
            // The wanted point is taken to the plane and then mapped back in float before use.
            // Without the second mapping hx and hy could differ from the sampler's by a rounding
            // step, enough to land in another grain cell at 3000 cells per unit.
            plane_of(g, hx0 / A + 0.5f, hy0 + 0.5f, x, y);
            float w = g.Hi[6] * x + g.Hi[7] * y + g.Hi[8];
            float u = (g.Hi[0] * x + g.Hi[1] * y + g.Hi[2]) / w, v = (g.Hi[3] * x + g.Hi[4] * y + g.Hi[5]) / w;
            float hx = (u - 0.5f) * A, hy = v - 0.5f;
            float sg = t_glass_sdf(&g, hx, hy), shs = t_sdrr(hx - ox, hy - oy, bx, by, g.bezel_radius);
            float phx = hx + A / 2 - 0.07f;
            // The hole is a disc 0.07 in from the left edge at half height. It takes precedence
            // over the picture, so it is excluded from the first branch below.
            bool hole = c.hole > 0 && phx * phx + hy * hy < c.hole * c.hole;
            float out[3], want[3];
            t_scene_sample(&g, s.bufs, x, y, out);
            // With a soft edge the picture reaches es / 2 beyond the glass outline, and the band
            // from -es / 2 to es / 2 mixes with what lies behind. With es 0 the outline is sharp
            // and the weight is 1.
            if (sg < c.es / 2 && !hole) {
                s.face(u, v, want);
                if (c.additive || sg > -c.es / 2) {
                    float bg[3];
                    t_background(&g, s.avg.data(), x, y, bg);
                    float wt = c.es > 0 ? 1 - smooth(-c.es / 2, c.es / 2, sg) : 1;
                    // In additive mode the background stays at full strength and the picture is
                    // added, as light from a projector would be; otherwise the picture replaces
                    // the background by its weight. Additive mode needs the background over the
                    // whole screen, hence the wider condition above.
                    for (int k = 0; k < 3; k++)
                        want[k] = c.additive ? bg[k] + want[k] * wt : mixf(bg[k], want[k], wt);
                    blended++;
                }
            } else if (sg < 0) {
                // Distance in units of the hole's radius. A faint bluish ring at three quarters of
                // the radius breaks up the near-black disc.
                float d = sqrtf(phx * phx + hy * hy) / c.hole;
                float ring = 0.01f * expf(-(d - 0.75f) * (d - 0.75f) / 0.01f);
                want[0] = want[1] = 0.001f + ring;
                want[2] = 0.0015f + 1.4f * ring;
                in_hole++;
            } else if (shs < 0) {
                float flat[3];
                bezel(g, s.avg.data(), hx, hy, sg, shs, ox, oy, bx, by, want);
                // A second block with the four fittings off. The difference between the two bezels
                // tells whether a fitting covers this point, which feeds the counters and has no
                // part in the expected colour.
                SQG bare = g;
                bare.keypad = bare.speaker = bare.led_ind = bare.webcam = 0;
                bezel(bare, s.avg.data(), hx, hy, sg, shs, ox, oy, bx, by, flat);
                on_bezel++;
                on_keys += c.keypad > 0 && fabsf(want[1] - flat[1]) > 1e-4f;
                on_led += c.led > 0 && want[0] - flat[0] > 0.01f;
            } else {
                t_background(&g, s.avg.data(), x, y, want);
            }
            for (int k = 0; k < 3; k++)
                ASSERT_NEAR(out[k], want[k], 2e-5f + 1e-4f * fabsf(want[k]))
                    << "case es " << c.es << " additive " << c.additive << " at housing point " << hx << " " << hy << " channel "
                    << k << " (sg " << sg << ", shs " << shs << ")";
        }
    }
    // Lower bounds on the number of points per region. They guard the test itself: if a layout
    // change moved the sampled patches off a fitting, the comparison alone would not notice.
    EXPECT_GT(on_bezel, 1500);
    EXPECT_GT(on_keys, 100);
    EXPECT_GT(on_led, 20);
    EXPECT_GT(in_hole, 100);
    EXPECT_GT(blended, 50);
}

// ---------------------------------------------------------------- silhouettes

int crowd_model(const SQG &g, float x, float y)
{
    // The setting acts in three levels: below 0.5 no one, below 1.5 a small group of 14 and above
    // that a crowd of 26. The result is 0 for a free point, 1 for a body and 2 for a lit phone.
    if (g.crowd < 0.5f)
        return 0;
    float ar = (float)g.W / g.H;
    bool big = g.crowd >= 1.5f;
    int n = big ? 26 : 14;
    for (int i = 0; i < n; i++) {
        // One figure per equal slot from just outside the left border to just outside the right
        // one, shifted by up to 0.3 of a slot. Hashing on the index alone keeps figures in place
        // from frame to frame.
        float hxi = (-ar / 2 - 0.05f) + (ar + 0.1f) * (i + 0.3f * t_h2(i, 1, 3)) / n;
        float hr = (big ? 0.042f : 0.06f) * (0.85f + 0.3f * t_h2(i, 2, 3));
        // The bottom of the picture is at 0.5. In the big crowd figures with an odd index stand
        // 0.05 lower, which gives two rows.
        float hyi = 0.5f - (big ? 0.11f : 0.13f) - 0.05f * t_h2(i, 4, 3) + ((big && i % 2) ? 0.05f : 0);
        // The head, an ellipse narrower than it is high, then the shoulders as a flatter ellipse
        // 1.9 head radii below. The first figure hit decides the result, so the index order
        // matters where a phone and a neighbour overlap.
        float a = (x - hxi) / (0.82f * hr), b = (y - hyi) / hr;
        if (a * a + b * b < 1)
            return 1;
        a = (x - hxi) / (2.6f * hr);
        b = (y - hyi - 1.9f * hr) / (1.3f * hr);
        if (a * a + b * b < 1)
            return 1;
        if (big && t_h2(i, 9, 3) > 0.7f) {
            // A raised arm that leans with its height: the shift is 0 at its lower end ay1 and
            // grows to 0.18 of the length at the top. The phone is centred on that same shifted
            // top. The arm is tested first, so it covers the phone where both apply.
            float ax = hxi + 1.2f * hr, ay0 = hyi - 2.8f * hr, ay1 = hyi + hr;
            if (y > ay0 && y < ay1 && fabsf(x - ax - (y - ay1) * 0.18f) < 0.22f * hr)
                return 1;
            if (t_h2(i, 10, 3) > 0.5f && fabsf(y - ay0 + 0.1f * hr) < 0.26f * hr && fabsf(x - (ax - (ay1 - ay0) * 0.18f)) < 0.16f * hr)
                return 2;
        }
    }
    return 0;
}

// Checks the hit function on its own and then the colour the sampler makes of it, over a grid on
// the lower half of the picture where the figures stand.
TEST(SqScene, SilhouettesAlongTheBottom)
{
    for (float crowd : {0.0f, 1.0f, 2.0f}) {
        SQParams p = plain();
        p.crowd = crowd;
        Screen s(p);
        int count[3] = {0, 0, 0};
        for (int j = 0; j < 120; j++)
            for (int i = 0; i < 200; i++) {
                float x = -0.95f + 1.9f * i / 199, y = 0.0f + 0.6f * j / 119;
                int want = crowd_model(s.g, x, y);
                ASSERT_EQ(t_crowd_hit(&s.g, x, y), want) << "crowd " << crowd << " at " << x << " " << y;
                count[want]++;
                float out[3];
                t_scene_sample(&s.g, s.bufs, x, y, out);
                if (want == 1) {
                    // Bodies are almost black, with one hundredth of the average screen colour as
                    // reflected light. Phones have a fixed colour, so those are compared for exact
                    // equality.
                    for (int k = 0; k < 3; k++)
                        ASSERT_NEAR(out[k], 0.0015f + 0.01f * s.avg[k], 1e-7f);
                } else if (want == 2) {
                    ASSERT_EQ(out[0], 0.55f);
                    ASSERT_EQ(out[1], 0.6f);
                    ASSERT_EQ(out[2], 0.75f);
                }
            }
        if (crowd == 0) {
            EXPECT_EQ(count[1] + count[2], 0);
        } else {
            EXPECT_GT(count[1], 2000) << crowd;
        }
        if (crowd == 2) {
            EXPECT_GT(count[2], 0); // phones held up in the crowd only
        } else {
            EXPECT_EQ(count[2], 0);
        }
        // nobody stands in front of the macro camera
        s.g.cam = 1;
        // Finds the first point at this height that would show a figure and makes sure that the
        // sampler, with cam set, no longer returns the figure's colour. One such point is enough,
        // hence the break.
        if (crowd > 0)
            for (int i = 0; i < 200; i++) {
                float x = -0.95f + 1.9f * i / 199, y = 0.45f, out[3];
                if (crowd_model(s.g, x, y) == 1) {
                    t_scene_sample(&s.g, s.bufs, x, y, out);
                    EXPECT_FALSE(fabsf(out[0] - (0.0015f + 0.01f * s.avg[0])) < 1e-7f &&
                                 fabsf(out[2] - (0.0015f + 0.01f * s.avg[2])) < 1e-7f);
                    break;
                }
            }
    }
}

// ---------------------------------------------------------------- surface stage

float fracf(float v)
{
    // Fraction that also works for negative values: -0.25 gives 0.75, where fmodf would give
    // -0.25. Repeating patterns need this to run on unbroken across zero.
    return v - floorf(v);
}

float gain_model(const SQG &g, float vi)
{
    // Brightness over time for one height on the screen: the flicker factor of the frame,
    // multiplied by the rolling bars if there are any.
    float gg = g.gflick;
    if (g.bar > 0) {
        float ph = fracf(g.bar_phase + g.bar_speed * g.t), w = g.bar_width;
        // Signed distance to the nearest bar in units of the bar spacing. Adding and removing 0.5
        // moves the wrap to halfway between bars: a position of 0.9 becomes fract(1.4) - 0.5 =
        // -0.1, just before the next bar.
        float d = fracf(vi * g.bar_count - ph + 0.5f) - 0.5f;
        gg *= 1 - g.bar * 0.85f * expf(-d * d / (2 * w * w));
        // A bright line follows each dark bar. It is centred where d is -1.8 widths and is about a
        // third as wide as the bar, so the two barely overlap.
        float d2 = d + 1.8f * w;
        gg *= 1 + g.bar * 0.35f * expf(-d2 * d2 / (2 * (0.35f * w) * (0.35f * w)));
    }
    return gg;
}

// Applies the surface of the screen to an emitted colour in place. Gain, lamp pattern, texture and
// holes multiply first; black level, ambient light and leakage are then added, so those do not
// flicker or dim with the picture. The scale lines come last and cover all of it.
void surface_model(const SQG &g, float *e, float ui, float vi, float fcell)
{
    const float A = g.asp;
    float k0 = gain_model(g, vi) * g.brightness;
    for (int k = 0; k < 3; k++)
        e[k] *= k0;
    if (g.hotspot > 0 || g.falloff > 0) {
        // Squared distance from the centre, scaled so that a corner is exactly 1. With falloff 2
        // the corner keeps 1 - 0.9 = 0.1 of the light. The divisor holds back the overall rise:
        // hotspot 1.2 gives 2.08 / 1.42, about 1.46, in the middle.
        float dx = (ui - 0.5f) * A, dy = vi - 0.5f, r2 = (dx * dx + dy * dy) / (0.25f * (A * A + 1));
        float gg = (1 - 0.45f * g.falloff * r2) * (1 + 0.9f * g.hotspot * expf(-2.5f * r2)) / (1 + 0.35f * g.hotspot);
        for (int k = 0; k < 3; k++)
            e[k] *= fmaxf(gg, 0);
    }
    if (g.wall_tex > 0) {
        float m = 1 + g.wall_tex * (0.22f * (t_fbm(90 * ui * A, 90 * vi, 13) - 0.5f) + 0.08f * (t_h2((int)(2400 * ui), (int)(1400 * vi), 3) - 0.5f));
        for (int k = 0; k < 3; k++)
            e[k] *= m;
    }
    if (g.perforation > 0) {
        // Holes at 900 per screen height, with odd rows moved by half a hole. Multiplying the
        // horizontal count by A keeps them round on any aspect ratio. They fade with fcell as
        // cells become too small to resolve.
        float xx = ui * 900 * A, yy = vi * 900, jx = ((int)floorf(yy) & 1) ? 0.5f : 0.0f;
        float dx = fracf(xx + jx) - 0.5f, dy = fracf(yy) - 0.5f;
        float hole = 1 - smooth(0.16f, 0.24f, sqrtf(dx * dx + dy * dy));
        for (int k = 0; k < 3; k++)
            e[k] *= 1 - g.perforation * hole * 0.9f * fcell;
    }
    // Two thin dark wires across the picture at 0.31 and 0.69 of its height, which only mask 4
    // has. Each takes away 55 percent at its centre and is about a thousandth of the height wide.
    if (g.mask == 4 && g.mask_strength > 0) {
        const float w2 = 2 * 0.0011f * 0.0011f;
        float wire = 1 - 0.55f * (expf(-(vi - 0.31f) * (vi - 0.31f) / w2) + expf(-(vi - 0.69f) * (vi - 0.69f) / w2));
        for (int k = 0; k < 3; k++)
            e[k] *= wire;
    }
    if (g.vfd_mesh > 0) {
        float xx = ui * 150 * A, yy = vi * 150;
        // Distance from the middle of a mesh cell, with odd rows shifted by half. The larger of
        // the two distances nears 0.5 at the cell's border, where the mesh wire is.
        float gx = fabsf(fracf(xx + 0.5f * ((int)floorf(yy) & 1)) - 0.5f), gy = fabsf(fracf(yy) - 0.5f);
        float line = smooth(0.40f, 0.47f, fmaxf(gx, gy));
        for (int k = 0; k < 3; k++)
            e[k] *= 1 - g.vfd_mesh * 0.45f * line * fcell;
        // Three filaments at 0.17, 0.50 and 0.83 of the height. Each halves the light behind it
        // and adds a dim red glow of its own, with no blue at all.
        for (int f = 0; f < 3; f++) {
            float d = fabsf(vi - (0.17f + 0.33f * f)), fl = expf(-d * d / (2 * 0.0009f * 0.0009f));
            e[0] = e[0] * (1 - 0.5f * fl) + 0.06f * fl;
            e[1] = e[1] * (1 - 0.5f * fl) + 0.012f * fl;
            e[2] = e[2] * (1 - 0.5f * fl);
        }
    }
    // Added after the gain and masks, so a black picture still shows this light. It has its own
    // tint per channel, and the ambient part uses the room's colour.
    e[0] += 0.92f * g.black_level + g.ambient * g.amb_r;
    e[1] += 0.97f * g.black_level + g.ambient * g.amb_g;
    e[2] += 1.1f * g.black_level + g.ambient * g.amb_b;
    if (g.bleed > 0 || g.ips_glow > 0) {
        float xx = ui * A, yy = vi;
        // Distance to the nearest edge in screen heights, the horizontal one scaled by A. Squaring
        // the noise in bv gathers the leakage into a few bright patches along the border.
        float de = fminf(fminf(xx, A - xx), fminf(yy, 1 - yy));
        float blot = t_fbm(7 * ui, 4 * vi, 21);
        float bv = g.bleed * 0.045f * expf(-de / 0.045f) * (0.25f + 1.5f * blot * blot);
        // Starts far away and shrinks to the distance from the closest of the four corners. The
        // glow adds a second, weaker part that hugs the lower edge.
        float dc = 1e9f;
        for (float cx : {0.0f, A})
            for (float cy : {0.0f, 1.0f})
                dc = fminf(dc, sqrtf((xx - cx) * (xx - cx) + (yy - cy) * (yy - cy)));
        float gv = g.ips_glow * 0.05f * (expf(-dc / 0.22f) + 0.25f * expf(-(1 - yy) / 0.12f));
        e[0] += bv + gv;
        e[1] += 0.97f * bv + 0.92f * gv;
        e[2] += 0.92f * bv + 0.86f * gv;
    }
    if (g.graticule > 0) {
        // Distance to the nearest line of a grid with 10 by 8 fields. Half a field is added before
        // the fraction so that the distance is 0 on a line, and the last factor turns it from
        // fields into screen heights, so lines are equally thick both ways.
        float gx = fabsf(fracf(10 * ui + 0.5f) - 0.5f) * 0.1f * A, gy = fabsf(fracf(8 * vi + 0.5f) - 0.5f) * 0.125f;
        float tx = fabsf(fracf(50 * ui + 0.5f) - 0.5f) * 0.02f * A, ty = fabsf(fracf(40 * vi + 0.5f) - 0.5f) * 0.025f;
        const float lw = 0.0016f;
        float line = fmaxf(1 - smooth(lw / 2, lw, gx), 1 - smooth(lw / 2, lw, gy));
        // The fine marks, five to a field, are drawn only within 0.012 of the two centre axes, as
        // on an oscilloscope. Taking the maximum merges them with the grid without adding
        // brightness where they cross.
        if (fabsf(vi - 0.5f) < 0.012f)
            line = fmaxf(line, 1 - smooth(lw / 2, lw, tx));
        if (fabsf(ui - 0.5f) * A < 0.012f)
            line = fmaxf(line, 1 - smooth(lw / 2, lw, ty));
        float gl = line * g.graticule;
        const float amber[3] = {0.05f, 0.035f, 0.02f};
        for (int k = 0; k < 3; k++)
            e[k] = e[k] * (1 - 0.4f * gl) + gl * amber[k];
    }
    for (int k = 0; k < 3; k++)
        e[k] = fmaxf(e[k], 0);
}

// Most rows turn on a single step or a small group, so a failure names its cause; the seventh
// turns most of them on together and checks their order. The start colour differs per channel.
TEST(SqSurface, EveryStepFollowsItsFormula)
{
    struct Case {
        float bar, speed, count, width, bright, hot, fall, wall, perf, vfd, black, amb, bleed, ips, grat;
        int mask;
        float flicker, t;
    };
    const Case cases[] = {
        {0.8f, 0.7f, 3, 0.06f, 1.4f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.5f, 1.3f},
        {0, 0, 1, 0.08f, 1, 1.2f, 0.6f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {0, 0, 1, 0.08f, 1, 0, 2.0f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {0, 0, 1, 0.08f, 1, 0, 0, 1.5f, 0.8f, 0, 0.1f, 0.5f, 0, 0, 0, 0, 0, 0},
        {0, 0, 1, 0.08f, 1, 0, 0, 0, 0, 0.9f, 0, 0, 0, 0, 0, 4, 0, 0},
        {0, 0, 1, 0.08f, 0.7f, 0, 0, 0, 0, 0, 0.2f, 0, 1.5f, 1.2f, 0, 0, 0, 0},
        {0.5f, -2, 5, 0.2f, 1.1f, 0.3f, 0.3f, 0.4f, 0.3f, 0.4f, 0.05f, 0.2f, 0.5f, 0.6f, 1.5f, 4, 0.8f, 2.7f},
        {0, 0, 1, 0.08f, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SQParams p = plain();
        p.bar = c.bar;
        p.bar_speed = c.speed;
        p.bar_count = c.count;
        p.bar_width = c.width;
        p.brightness = c.bright;
        p.hotspot = c.hot;
        p.falloff = c.fall;
        p.wall_tex = c.wall;
        p.perforation = c.perf;
        p.vfd_mesh = c.vfd;
        p.black_level = c.black;
        p.ambient = c.amb;
        p.amb_r = 0.6;
        p.amb_g = 0.5;
        p.amb_b = 0.4;
        p.bleed = c.bleed;
        p.ips_glow = c.ips;
        p.graticule = c.grat;
        p.mask_type = c.mask;
        p.flicker = c.flicker;
        p.screen_aspect = 1.6;
        SQG g;
        setup_g(&g, &p, 64, 40, 3, c.t);
        // Both fade levels are tried at each point, because the holes and the mesh scale with
        // fcell while the other steps ignore it.
        for (int j = 0; j <= 60; j++)
            for (int i = 0; i <= 50; i++)
                for (float fcell : {1.0f, 0.4f}) {
                    float ui = i / 50.0f, vi = j / 60.0f;
                    // A regular grid would step over lines about a thousandth wide. These columns
                    // sample 0.31 - 0.012 to 0.31 + 0.012 in steps of 0.0004, which resolves the
                    // wire's profile.
                    if (i % 7 == 3)
                        vi = 0.31f + 0.0004f * (j - 30); // across the wires
                    if (i % 7 == 5)
                        ui = 0.5f + 0.0003f * (j - 30), vi = 0.5f + 0.0004f * (i - 25); // the scale's ticks
                    float e[3] = {0.6f, 0.3f, 0.9f}, want[3] = {0.6f, 0.3f, 0.9f};
                    t_surface(&g, e, ui, vi, fcell);
                    surface_model(g, want, ui, vi, fcell);
                    for (int k = 0; k < 3; k++)
                        ASSERT_NEAR(e[k], want[k], 2e-5f + 2e-5f * want[k]) << "case bar " << c.bar << " hotspot " << c.hot << " vfd "
                                                                            << c.vfd << " at " << ui << " " << vi << " channel " << k;
                    // The gain is also checked by itself and more tightly, so an error in the bars
                    // can be told from one in the later steps.
                    ASSERT_NEAR(t_temporal_gain(&g, vi), gain_model(g, vi), 1e-6f);
                }
    }
}

// ---------------------------------------------------------------- procedural housing

float fbm3m(float x, float y, int s)
{
    // Three octaves with weights 0.5, 0.25 and 0.125, which add up to 0.875; dividing by that
    // restores the range of a single octave. The factor 2.07 instead of 2 keeps the lattices from
    // lining up, and each octave has its own seed.
    float v = 0, amp = 0.5f;
    for (int o = 0; o < 3; o++) {
        v += amp * t_vnoise(x, y, s + 17 * o);
        x *= 2.07f;
        y *= 2.07f;
        amp *= 0.5f;
    }
    return v / 0.875f;
}

// Optical constants of one housing material: roughness, reflectance seen head-on, whether it is a
// metal, and how strongly its highlight is stretched.
struct Mat {
    float rough, f0, metal, aniso;
};

Mat mat_of(int m)
{
    static const Mat t[9] = {{0.40f, 0.04f, 0, 0},  {0.42f, 0.04f, 0, 0},  {0.15f, 0.045f, 0, 0},
                             {0.78f, 0.03f, 0, 0},  {0.28f, 0.04f, 0, 0},  {0.26f, 0.04f, 1, 0.8f},
                             {0.22f, 0.05f, 0, 0},  {0.055f, 0.05f, 0, 0}, {0.36f, 0.04f, 0, 0}};
    // Numbers outside 1..8 use the first row instead of reading past the table.
    return (m >= 1 && m <= 8) ? t[m] : t[0];
}

void surface_of(const SQG &g, int m, float x, float y, float *alb, float &bx, float &by)
{
    // Computes the surface detail of a material at one point: alb is multiplied in place by the
    // pattern, and bx and by receive small slopes for the normal. A larger housing_texs shrinks
    // the pattern. A number without a branch leaves the colour as it is and the slopes at 0.
    float u = x * g.housing_texs, v = y * g.housing_texs, k = 1, sx = 0, sy = 0;
    if (m == 1 || m == 3) {
        float f = m == 1 ? 340.0f : 520.0f, am = m == 1 ? 0.030f : 0.045f;
        sx = am * (t_vnoise(u * f, v * f, 3) - 0.5f);
        sy = am * (t_vnoise(u * f + 17, v * f, 4) - 0.5f);
        k = 0.965f + 0.07f * fbm3m(18 * u, 18 * v, 5) + 0.02f * (t_h2((int)(2400 * u), (int)(2400 * v), 6) - 0.5f);
    } else if (m == 2 || m == 6) {
        float am = m == 2 ? 0.010f : 0.016f;
        sx = am * (t_vnoise(150 * u, 150 * v, 7) - 0.5f);
        sy = am * (t_vnoise(150 * u + 9, 150 * v, 8) - 0.5f);
        k = 0.985f + 0.03f * fbm3m(9 * u, 9 * v, 9);
    } else if (m == 4) {
        float warp = fbm3m(1.1f * u, 4.5f * v, 41);
        // Bands running along u, bent by the noise in warp. Squaring sb narrows the dark ones. k
        // goes from 0.70 where band is 1 to 1.12 where it is 0, and the dark bands also shift
        // slightly toward red by gaining red and losing blue.
        float sb = 0.5f + 0.5f * sinf(6.2831853f * (15 * v + 2.4f * warp + 0.6f * fbm3m(0.35f * u, 0.9f * v, 42)));
        float band = sb * sb, fl = t_vnoise(7 * u, 300 * v + 30 * warp, 43);
        float pore = smooth(0.74f, 0.86f, t_vnoise(55 * u, 700 * v, 44));
        k = (0.70f + 0.42f * (1 - band)) * (0.90f + 0.2f * fl) * (1 - 0.30f * pore);
        sy = 0.012f * (fl - 0.5f) - 0.01f * pore;
        alb[0] *= 1 + 0.06f * band;
        alb[2] *= 1 - 0.08f * band;
    } else if (m == 5) {
        // Noise with a low frequency along u and a very high one along v gives long fine streaks.
        // The slope is vertical only, across the streaks, in keeping with the stretched highlight
        // of this material.
        float st = 0.6f * t_vnoise(5 * u, 1700 * v, 51) + 0.4f * t_vnoise(1.5f * u, 520 * v, 52);
        k = 0.92f + 0.16f * st;
        sy = 0.03f * (st - 0.5f);
    } else if (m == 7) {
        sx = 0.003f * (t_vnoise(60 * u, 60 * v, 71) - 0.5f);
        sy = 0.003f * (t_vnoise(60 * u, 60 * v, 72) - 0.5f);
    } else if (m == 8) {
        float mo = fbm3m(3.5f * u, 3.5f * v, 61), sp = fbm3m(40 * u, 40 * v, 62);
        k = 0.82f + 0.30f * mo + 0.06f * (sp - 0.5f);
        alb[0] *= 1 + 0.05f * mo;
        alb[2] *= 1 - 0.10f * mo;
        sx = 0.02f * (t_vnoise(280 * u, 280 * v, 63) - 0.5f);
        sy = 0.02f * (t_vnoise(280 * u + 5, 280 * v, 64) - 0.5f);
    }
    // The shared factor k comes last, on top of any tint a branch has already applied to single
    // channels.
    for (int q = 0; q < 3; q++)
        alb[q] *= k;
    bx = sx;
    by = sy;
}

// Has no guard for a zero vector, which would divide by zero. The callers pass vectors with a
// nonzero component toward the viewer or the light.
void norm3(float *v)
{
    float l = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    for (int k = 0; k < 3; k++)
        v[k] /= l;
}

float dot3(const float *a, const float *b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

void light_of(const SQG &g, float px, float py, float nx, float ny, float nz, const float *alb, float rough, float f0,
              float metal, float aniso, float ao, float *out)
{
    // Shades one point from its position, normal and material: diffuse light from room and key, a
    // highlight of the key and a simple environment reflection. Both the front and the cabinet
    // sides go through it, so a change here affects both tests.
    float n[3] = {nx, ny, nz};
    norm3(n);
    const float D = 1.6f;
    float l[3] = {g.Lk[0] * D - px, g.Lk[1] * D - py, g.Lk[2] * D};
    // The squared distance and the falloff must be taken before norm3(l), which overwrites the
    // vector with its direction.
    float ld2 = dot3(l, l), fall = D * D / ld2;
    norm3(l);
    float v[3] = {-px, -py, 2.2f};
    norm3(v);
    // ndv is kept at 0.02 or more because the highlight is divided by it; at grazing views it
    // would otherwise run away.
    float ndl = fmaxf(dot3(n, l), 0), ndv = fmaxf(dot3(n, v), 0.02f);
    float room = 0.35f + 0.65f * fminf(g.bg_bright, 3);
    float hemi = 0.62f + 0.38f * sat(0.5f - 0.6f * n[1] + 0.2f * (n[2] - 1));
    float key = g.housing_key * fall;
    float diffuse = (0.55f * room * hemi + 0.75f * key * ndl) * ao;
    float h[3] = {l[0] + v[0], l[1] + v[1], l[2] + v[2]};
    norm3(h);
    float ndh = fmaxf(dot3(n, h), 0.01f);
    // What remains of the half vector after removing its part along the normal, so the offset from
    // the mirror direction. Dividing it per axis by ax and ay lets the highlight have different
    // widths in x and y.
    float d[3] = {h[0] - n[0] * ndh, h[1] - n[1] * ndh, h[2] - n[2] * ndh};
    // Without anisotropy both widths equal the roughness, plus a small floor for very smooth
    // surfaces. At 0.8 the x width is scaled by 0.52 and the y width by 3.4, which draws the
    // highlight out vertically.
    float ax = sqrtf(rough * rough * (1 - 0.6f * aniso) * (1 - 0.6f * aniso) + 0.0016f);
    float ay = sqrtf(rough * rough * (1 + 3 * aniso) * (1 + 3 * aniso) + 0.0016f);
    float e = (d[0] * d[0] / (ax * ax) + d[1] * d[1] / (ay * ay) + d[2] * d[2] / (ax * ax)) / (ndh * ndh);
    float lobe = expf(-e) / (3.14159f * ax * ay * ndh * ndh * ndh * ndh) * 0.25f / ndv;
    // The lobe is limited to 60, since a smooth surface can give extreme peaks. ndl at the end
    // removes the highlight where the surface faces away from the light.
    float sk = key * fminf(lobe, 60) * ndl;
    // Vertical part of the mirrored view direction. Both branches brighten as it points up, toward
    // negative y; metals reflect far more of the room, and rough surfaces of other materials less.
    float ry = 2 * ndv * n[1] - v[1], env;
    if (metal > 0.5f)
        env = room * (0.30f + 0.45f * smooth(0.2f, -0.8f, ry) + 0.1f * sat(1 - 2 * fabsf(ry)));
    else
        env = room * (0.05f + 0.16f * smooth(0.1f, -0.75f, ry) * (1 - 0.5f * rough)) * (1 - 0.55f * rough);
    float c5 = powf(1 - ndv, 5);
    for (int q = 0; q < 3; q++) {
        // A metal reflects in its own colour and, through 1 - metal below, has no diffuse part.
        // Other materials reflect f0 in all channels. The fifth power raises the reflectance
        // toward grazing angles, less so for rough surfaces.
        float F0 = metal > 0.5f ? alb[q] : f0;
        float F = F0 + (1 - F0) * c5 * (1 - 0.7f * rough);
        out[q] = (1 - metal) * alb[q] * diffuse + F * (sk + env) * (0.35f + 0.65f * ao);
    }
}

void front_of(const SQG &g, const float *avg, float hx, float hy, float sg, float shs, float ox, float oy, float bx, float by,
              float *out)
{
    // Model of the shaped front. It builds a height slope from the outer rounding, the inner
    // bevel, a seam and the surface detail, or from the trim ring alone, turns it into a normal
    // and passes that to light_of. Rim light and screen glow are added afterwards.
    Mat m = mat_of(g.imat);
    // At housing_rough 0.5 the factor is 0.4 + 0.6 = 1, so the table's value applies unchanged.
    // The limits keep the highlight finite at one end and the formulas in range at the other.
    float rough = fminf(fmaxf(m.rough * (0.4f + 1.2f * g.housing_rough), 0.03f), 1.0f), f0 = m.f0, metal = m.metal, aniso = m.aniso;
    const float eps = 0.0015f;
    // Directions away from the glass (gix, giy) and out of the body (gox, goy). The slopes below
    // are laid along them, so the shading follows rounded corners without special cases.
    float gix = (t_glass_sdf(&g, hx + eps, hy) - sg) / eps, giy = (t_glass_sdf(&g, hx, hy + eps) - sg) / eps;
    float gox = (t_sdrr(hx + eps - ox, hy - oy, bx, by, g.bezel_radius) - shs) / eps;
    float goy = (t_sdrr(hx - ox, hy + eps - oy, bx, by, g.bezel_radius) - shs) / eps;
    float dOut = -shs, dIn = sg, dep = g.housing_depth, tw = g.trim_w;
    float alb[3] = {g.bez[0], g.bez[1], g.bez[2]}, hgx, hgy, ao;
    bool trim = tw > 0 && dIn < tw;
    float ro = 0.008f + 0.05f * dep;
    if (trim) {
        float t = dIn / tw, c = 2 * t - 1;
        // Profile of a half-round bead: c runs from -1 at the glass to 1 at the outer side, and
        // the slope is that of a circle. At both ends the root is held at about 0.14, which would
        // give 7, so the limit of 4 applies and the halved slope is 2.
        float sl = fminf(fmaxf(-c / sqrtf(fmaxf(1 - c * c, 0.02f)), -4.0f), 4.0f) * 0.5f;
        hgx = sl * gix;
        hgy = sl * giy;
        const float tc[3] = {g.trim_r, g.trim_g, g.trim_b};
        // The trim colour is given in sRGB and has to be converted to linear light before shading.
        // The noise varies quickly along y only, which draws fine horizontal marks.
        for (int q = 0; q < 3; q++)
            alb[q] = t_sq_srgb2lin(tc[q]) * (0.94f + 0.1f * t_vnoise(12 * hx, 900 * hy, 81));
        rough = 0.10f + 0.25f * g.housing_rough;
        f0 = 0.04f;
        metal = 1;
        aniso = 0;
        ao = 1 - g.housing_ao * 0.45f * expf(-dIn / 0.003f);
    } else {
        float dI = dIn - tw, s1 = 0, s2 = 0, gr = 0;
        if (dOut < ro) {
            float t = 1 - dOut / ro;
            // Slope of a quarter circle toward the outer edge: 0 at the start of the rounding,
            // rising steeply to the edge. At t = 1 the root is held at 0.1, which would give 10,
            // so the limit of 6 applies.
            s1 = fminf(t / sqrtf(fmaxf(1 - t * t, 0.01f)), 6.0f);
        }
        // Width of the inner bevel, at least 0.004 before it is scaled with the depth. With a
        // bevel of 0.03 and depth 0.5 it is 0.033. The slope is greatest at the glass and 0 at the
        // end of the bevel.
        float bi = fmaxf(g.bezel_bevel, 0.004f) * (0.6f + dep);
        if (dI < bi) {
            float t = 1 - dI / bi;
            s2 = 1.6f * (0.35f + 0.9f * dep) * powf(t, 0.6f) * 0.55f;
        }
        if (g.seam > 0) {
            // The seam is a narrow groove parallel to the outer edge, just inside the rounding. z
            // is the distance to it in groove widths; z * exp(-z * z) changes sign in the middle,
            // so one wall of the groove tips outward and the other inward.
            float sd = ro + 0.012f + 0.01f * dep, z = (dOut - sd) / 0.0016f;
            gr = g.seam * expf(-z * z);
            s1 += g.seam * 1.4f * z * expf(-z * z);
        }
        // Height falls toward the outside of the body and rises away from the glass, hence the
        // opposite signs. The normal handed to light_of is the negated slope with 1 for its
        // forward part.
        hgx = -s1 * gox + s2 * gix;
        hgy = -s1 * goy + s2 * giy;
        // Shade in the corner at the glass, a little at the outer edge and in the seam. With a
        // trim ring the corner lies at the ring's outer side and gets one more narrow shadow. The
        // sum can go below 0, so the call clamps it.
        ao = 1 - g.housing_ao * (0.55f * expf(-dI / 0.010f) + 0.22f * expf(-dOut / 0.005f) + 0.5f * gr);
        if (tw > 0)
            ao *= 1 - g.housing_ao * 0.5f * expf(-dI / 0.004f);
        float sbx, sby;
        surface_of(g, g.imat, hx, hy, alb, sbx, sby);
        hgx += sbx;
        hgy += sby;
    }
    light_of(g, hx, hy, -hgx, -hgy, 1, alb, rough, f0, metal, aniso, sat(ao), out);
    if (!trim && g.housing_rim > 0 && dOut < 1.2f * ro) {
        float t = sat(1 - dOut / (1.2f * ro));
        // The thin rim light favours outer edges that face away from the key light, and 0.15 keeps
        // some of it on the others. It leaves out the trim ring.
        float dl = fmaxf(-(gox * g.Lk[0] + goy * g.Lk[1]), 0) + 0.15f;
        float rim = g.housing_rim * 0.035f * t * t * dl * (metal > 0.5f ? 1.6f : 1.0f) * (1 - 0.6f * rough);
        for (int q = 0; q < 3; q++)
            out[q] += rim;
    }
    if (g.bezel_glow > 0) {
        float fall = expf(-dIn / 0.028f), near = expf(-dIn / 0.008f);
        // Parts that rise away from the glass face the screen and catch more of its light. The
        // slope along gix and giy measures this; the glow therefore follows the bevel, while flat
        // parts keep 0.45 of it.
        float face = sat(0.45f + 0.9f * 3 * (gix * hgx + giy * hgy));
        for (int q = 0; q < 3; q++)
            out[q] += g.bezel_glow * avg[q] * (alb[q] * 0.55f * fall * face * (1 - 0.6f * metal) + 0.06f * near * (1 - rough));
    }
}

TEST(SqHousing, FrontOfEveryMaterialFollowsTheLightModel)
{
    struct Case {
        int mat;
        float trim, seam, rim, glow, depth, ao, rough, texs, bow, key, bg;
    };
    // One row for each of the eight materials. The other columns are varied along with them: with
    // and without trim and seam, low and high depth, and values of bg on both sides of the limit
    // of 3.
    const Case cases[] = {{1, 0, 0.5f, 0.6f, 0.6f, 0.5f, 0.6f, 0.5f, 1, 0, 0.8f, 1},
                          {2, 0.02f, 0.8f, 1.2f, 1.5f, 0.2f, 1.0f, 0.3f, 2, 0.03f, 1.5f, 4},
                          {3, 0, 0, 0, 0, 1.0f, 0.3f, 0.8f, 0.5f, 0, 0.5f, 0.5f},
                          {4, 0, 1.0f, 2.0f, 1.0f, 0.7f, 0.8f, 0.2f, 1.5f, 0.06f, 1.2f, 2},
                          {5, 0, 0.3f, 1.0f, 2.0f, 0.4f, 0.5f, 0.6f, 1, 0, 2.0f, 1},
                          {6, 0.04f, 0.5f, 0.6f, 0.6f, 0.5f, 0.6f, 0.5f, 3, 0, 0.8f, 1},
                          {7, 0, 0.5f, 0.6f, 0.6f, 0.9f, 0.6f, 0.1f, 1, 0, 1.0f, 1},
                          {8, 0.01f, 0.5f, 0.6f, 0.6f, 0.3f, 0.6f, 0.9f, 0.7f, 0.02f, 0.8f, 3.5f}};
    for (const Case &c : cases) {
        SQParams p = plain();
        p.housing_mat = c.mat;
        p.trim_w = c.trim;
        p.seam = c.seam;
        p.housing_rim = c.rim;
        p.bezel_glow = c.glow;
        p.housing_depth = c.depth;
        p.housing_ao = c.ao;
        p.housing_rough = c.rough;
        p.housing_texs = c.texs;
        p.edge_bow = c.bow;
        p.housing_key = c.key;
        p.bg_bright = c.bg;
        p.bezel_l = p.bezel_r = 0.12;
        p.bezel_t = 0.1;
        p.bezel_b = 0.16;
        p.bezel_radius = 0.05;
        p.glass_radius = 0.03;
        p.bezel_bevel = 0.03;
        p.bezel_cr = 0.45;
        p.bezel_cg = 0.3;
        p.bezel_cb = 0.2;
        p.key_angle = 120;
        Screen s(p);
        const SQG &g = s.g;
        // The model reads imat from the block, so this makes sure that setup_g has passed the
        // material on unchanged and that the intended row is being tested.
        ASSERT_EQ(g.imat, c.mat);
        const float A = g.asp, ox = (g.bezel_r - g.bezel_l) / 2, oy = (g.bezel_b - g.bezel_t) / 2;
        const float bx = A / 2 + (g.bezel_l + g.bezel_r) / 2, by = 0.5f + (g.bezel_t + g.bezel_b) / 2;
        int n = 0;
        for (int j = 0; j < 90; j++)
            for (int i = 0; i < 90; i++) {
                // across the body: the left band, the bottom band and a corner
                float hx, hy;
                // Three strips of 2700 points each: the left border, the bottom border and the
                // upper right corner, where the roundings of glass and body meet. Some reach a
                // little outside, and those points are dropped below.
                if (j < 30) {
                    hx = -A / 2 - 0.125f + 0.13f * i / 89;
                    hy = -0.4f + 0.8f * j / 29;
                } else if (j < 60) {
                    hx = -A / 2 + A * i / 89;
                    hy = 0.499f + 0.17f * (j - 30) / 29;
                } else {
                    hx = A / 2 - 0.05f + 0.175f * i / 89;
                    hy = -0.6f + 0.15f * (j - 60) / 29;
                }
                float sg = t_glass_sdf(&g, hx, hy), shs = t_sdrr(hx - ox, hy - oy, bx, by, g.bezel_radius);
                if (!(sg > 0 && shs < 0))
                    continue;
                n++;
                float out[3], want[3];
                t_hz_front(&g, s.avg.data(), hx, hy, sg, shs, ox, oy, bx, by, out);
                front_of(g, s.avg.data(), hx, hy, sg, shs, ox, oy, bx, by, want);
                for (int k = 0; k < 3; k++)
                    ASSERT_NEAR(out[k], want[k], 1e-4f + 3e-4f * fabsf(want[k]))
                        << "material " << c.mat << " trim " << c.trim << " at " << hx << " " << hy << " (sg " << sg << ", shs "
                        << shs << ") channel " << k;
            }
        // Asks for more than 3000 of the 8100 points on the front itself, so the skip above cannot
        // empty the test.
        EXPECT_GT(n, 3000) << c.mat;
    }
}

// ---------------------------------------------------------------- emission

// A screen whose cells all differ: lin, linh, rawp, enc and edge from hashes.
struct Cells {
    SQG g;
    Buf lin, linh, enc, edge, rawp, avg;
    const float *bufs[6];
    // Unlike Screen, this fills each cell with its own value, so reading a wrong neighbour,
    // channel or buffer changes the result. The last hash argument differs per buffer. Values stay
    // between 0.05 and 0.95 for hashes in 0..1, away from black and clipping.
    explicit Cells(const SQParams &p, int have_prev = 0)
    {
        setup_g(&g, &p, 64, 48, 2, 0.37);
        // Set after setup_g, which fills the block. It tells the beam path that rawp may be used
        // as the previous frame.
        g.have_prev = have_prev;
        size_t n = (size_t)g.rx * g.ry;
        lin.resize(n * 3);
        linh.resize(n * 3);
        enc.resize(n * 3);
        rawp.resize(n * 3);
        edge.resize(n);
        for (size_t c = 0; c < n; c++) {
            for (int k = 0; k < 3; k++) {
                lin[c * 3 + k] = 0.05f + 0.9f * t_h2((int)c, k, 1);
                linh[c * 3 + k] = 0.05f + 0.9f * t_h2((int)c, k, 2);
                enc[c * 3 + k] = 0.05f + 0.9f * t_h2((int)c, k, 3);
                rawp[c * 3 + k] = 0.05f + 0.9f * t_h2((int)c, k, 4);
            }
            edge[c] = t_h2((int)c, 9, 5);
        }
        avg.assign(32, 0.0f);
        const float *b[6] = {lin.data(), linh.data(), enc.data(), edge.data(), rawp.data(), avg.data()};
        memcpy(bufs, b, sizeof b);
    }
    // Cells outside the raster take the value of the nearest border cell. The returned pointer is
    // to three channels inside the vector.
    const float *cell(const Buf &b, int i, int j) const
    {
        i = std::min(std::max(i, 0), g.rx - 1);
        j = std::min(std::max(j, 0), g.ry - 1);
        return &b[((size_t)j * g.rx + i) * 3];
    }
    void sig(int i, int j, float vi, float *out) const
    {
        // Without a TN shift the linear buffer is used directly. With it the encoded one is
        // decoded here, since the exponent changes over the height of the screen.
        if (g.tn_shift <= 0) {
            memcpy(out, cell(lin, i, j), 3 * sizeof(float));
            return;
        }
        const float *e = cell(enc, i, j);
        // dv is positive above the middle. With a shift of 0.8 the bottom row has dv = -0.5, so
        // gamma is multiplied by exp(-0.8), about 0.45, and blacks are lifted by 0.5 * 0.8 * 0.24
        // = 0.096. Above the middle there is no lift.
        float tn = g.tn_shift, dv = 0.5f - vi, gg = g.gamma * expf(2 * tn * dv), lift = fmaxf(0, -dv) * tn * 0.24f;
        const float view[3] = {1 - 0.16f * tn * dv, 1 - 0.04f * tn * fabsf(dv), 1 + 0.40f * tn * dv};
        const float tint[3] = {g.tint_r, g.tint_g, g.tint_b}, wb[3] = {g.wb_r, g.wb_g, g.wb_b};
        for (int k = 0; k < 3; k++)
            out[k] = powf(e[k] * (1 - lift) + lift, gg) * view[k] * tint[k] * wb[k];
    }
    float edge_at(int i, int j) const
    {
        i = std::min(std::max(i, 0), g.rx - 1);
        j = std::min(std::max(j, 0), g.ry - 1);
        return edge[(size_t)j * g.rx + i];
    }
};

float maskf(const SQG &g, float w, float m, float f)
{
    return mixf(powf(m, 1 - g.mask_norm), w * powf(m, -g.mask_norm), g.mask_strength * f);
}

// Selects one way to turn cells into light, in a fixed priority: the two reflective displays
// first, then the beam, then the smooth image, then mask 6 and finally plain cells. The emissive
// ways end in surface_model; the reflective ones return before it.
void emit_model(const Cells &c, float ui, float vi, float fcell, float fphys, float fpc, float fpp, float *e)
{
    const SQG &g = c.g;
    float xs = ui * g.rx, ys = vi * g.ry;
    int refl = (int)(g.reflective + 0.5f);
    const float paper[3] = {g.amb_r, g.amb_g, g.amb_b}, ink[3] = {g.ink_r, g.ink_g, g.ink_b};
    if (refl == 1) {
        float sg[3];
        c.sig((int)floorf(xs), (int)floorf(ys), vi, sg);
        // Grey from the mean of the channels, encoded for an even tone scale and decoded again
        // when mixing ink and paper. The display has no light of its own, so the result is
        // proportional to ambient and is black at 0.
        float y = powf(sat((sg[0] + sg[1] + sg[2]) / 3), 1 / 2.2f);
        float grain = 0.92f + 0.08f * t_vnoise(2.3f * xs, 2.3f * ys, 41) + 0.04f * (t_h2((int)(3000 * ui), (int)(3000 * vi), 5) - 0.5f);
        for (int k = 0; k < 3; k++)
            e[k] = g.ambient * mixf(ink[k], paper[k] * grain, t_sq_srgb2lin(y));
        return;
    }
    if (refl == 2) {
        int i = (int)floorf(xs), j = (int)floorf(ys);
        float sg[3], w[3], w2[3];
        c.sig(i, j, vi, sg);
        // Darkness of the cell, so 0 for white. Segment coverage cov goes to 1 as the mask fades,
        // which turns separate segments into an even tone.
        float dk = 1 - powf(sat((sg[0] + sg[1] + sg[2]) / 3), 1 / 2.2f);
        t_mask_cell(8, xs - i, ys - j, g.mask_fill, g.mask_fill_y, fpc, w);
        float cov = mixf(1, w[0], fcell * g.mask_strength);
        // The shadow comes from the cell pattern 0.22 cells to the left and 0.28 above, so it
        // appears to the lower right of a dark segment, as if the segments floated over the paper.
        // It may belong to another cell, hence the separate lookup.
        float sx = xs - 0.22f, sy = ys - 0.28f;
        int si = (int)floorf(sx), sj = (int)floorf(sy);
        c.sig(si, sj, vi, sg);
        float dk2 = 1 - powf(sat((sg[0] + sg[1] + sg[2]) / 3), 1 / 2.2f);
        t_mask_cell(8, sx - si, sy - sj, g.mask_fill, g.mask_fill_y, fpc, w2);
        float shadow = dk2 * mixf(1, w2[0], fcell) * 0.45f * fcell;
        float grain = 0.95f + 0.05f * t_vnoise(900 * ui, 700 * vi, 7);
        for (int k = 0; k < 3; k++)
            e[k] = g.ambient * mixf(paper[k] * grain * (1 - shadow), ink[k], dk * cov);
        return;
    }
    e[0] = e[1] = e[2] = 0;
    if (g.irecon == 1) {
        float smin = mixf(0.5f, g.beam_min, g.scanlines), smax = g.beam_max;
        float sy = vi * g.ry - 0.5f, conv = g.convergence;
        int j0 = (int)floorf(sy);
        // Misconvergence moves red and blue by half the amount in opposite directions, while green
        // stays in place. The small vertical offsets in vjs do the same for the line position.
        const float xk[3] = {ui * g.rx - 0.5f + conv / 2, ui * g.rx - 0.5f, ui * g.rx - 0.5f - conv / 2};
        const float vjs[3] = {0.12f * conv, 0, -0.12f * conv};
        bool il = g.interlace > 0;
        // Number of the field being drawn, odd or even. It advances with time at 59.94 fields a
        // second, and anim 0 freezes it on the chosen one.
        int fld = ((int)(g.field + 0.5f) + (int)(g.t * 59.94f + 0.5f) * g.anim) & 1;
        const float tint[3] = {g.tint_r, g.tint_g, g.tint_b};
        // Four lines around the point contribute. Lines outside the raster are skipped and not
        // clamped, so the light fades out past the first and last line.
        for (int j = j0 - 1; j <= j0 + 2; j++) {
            if (j < 0 || j >= g.ry)
                continue;
            float wl = 1;
            const Buf *src = &c.linh;
            // Lines of the other field are dimmed by up to 55 percent. They come from the previous
            // frame if there is one and otherwise from the current one.
            if (il && (j & 1) != fld) {
                wl = 1 - 0.55f * g.interlace;
                if (g.have_prev)
                    src = &c.rawp;
            }
            for (int k = 0; k < 3; k++) {
                int ix = (int)floorf(xk[k]);
                float ax = xk[k] - ix;
                float I = mixf(c.cell(*src, ix, j)[k], c.cell(*src, ix + 1, j)[k], ax) * wl;
                // The level is measured relative to the tint, so that a tinted white still counts
                // as full drive. A tint near 0 is taken as 1 to avoid the division.
                float tk = tint[k] <= 0.001f ? 1 : tint[k];
                // Brighter spots get a wider beam, between smin and smax. Dividing by sigma times
                // the root of 2 pi below keeps the light of a line the same whatever its width.
                float lvl = sqrtf(sat(I / tk)), sigma = mixf(smin, smax, lvl), d = sy - j - vjs[k];
                e[k] += I * expf(-d * d / (2 * sigma * sigma)) / (sigma * 2.5066283f);
            }
        }
        // Only masks 2, 3 and 4 work on the beam. They are tied to the glass through mask_count
        // and not to the cells. A row of the test relies on mask 1 having no effect here.
        if (g.mask == 2 || g.mask == 3 || g.mask == 4) {
            float w[3];
            t_mask_phys(g.mask, ui * g.mask_count, vi * g.mask_count / g.asp, g.mask_fill, g.mask_fill_y, fpp, w);
            for (int k = 0; k < 3; k++)
                e[k] *= maskf(g, w[k], g.mean_phys[k], fphys);
        }
    } else if (g.irecon == 2) {
        float col[3];
        t_bilin(&g, c.lin.data(), xs, ys, col);
        if (g.edge_mode > 1.5f) {
            float x = xs - 0.5f, y = ys - 0.5f;
            int ix = (int)floorf(x), iy = (int)floorf(y);
            float ax = x - ix, ay = y - iy;
            // Bilinear value of the edge buffer, high along outlines. It sets the tube's body, a
            // nearly white core for the highest values and a faint halo around both.
            float v = mixf(mixf(c.edge_at(ix, iy), c.edge_at(ix + 1, iy), ax), mixf(c.edge_at(ix, iy + 1), c.edge_at(ix + 1, iy + 1), ax), ay);
            float tube = smooth(0.30f, 0.62f, v), core = smooth(0.72f, 0.98f, v), halo = 0.18f * v;
            for (int k = 0; k < 3; k++)
                e[k] = col[k] * (1.6f * tube + halo) + 1.4f * core * (0.45f + 0.55f * col[k]);
        } else {
            memcpy(e, col, sizeof col);
        }
        if (g.mask == 10) {
            float w[3];
            t_mask_cell(10, fracf(xs), fracf(ys), g.mask_fill, g.mask_fill_y, fpc, w);
            for (int k = 0; k < 3; k++)
                e[k] *= maskf(g, w[0], g.mean_cell[0], fcell);
        }
    } else if (g.mask == 6) {
        int ci = (int)floorf(xs), cj = (int)floorf(ys);
        float gx = xs - ci - 0.5f, gy = ys - cj - 0.5f, sg[3];
        c.sig(ci, cj, vi, sg);
        // Green has one oval per cell, tilted 45 degrees one way or the other by turns like a
        // chequerboard. 0.7071 is the cosine of that angle.
        float rot = ((ci + cj) & 1) ? 1.0f : -1.0f;
        float a = (gx + rot * gy) * 0.7071f, b = (gx - rot * gy) * 0.7071f;
        float gv = 1 - smooth(0.75f, 1, sqrtf((a / 0.17f) * (a / 0.17f) + (b / 0.11f) * (b / 0.11f)));
        e[1] = sg[1] * gv;
        // Red and blue sit on the corners where four cells meet, so this finds the nearest corner.
        // Corners alternate between the two colours by the parity of their position.
        int ii = (int)floorf(xs + 0.5f), jj = (int)floorf(ys + 0.5f);
        float dx = xs - ii, dy = ys - jj;
        float dv = 1 - smooth(0.82f, 1, (fabsf(dx) + fabsf(dy)) / 0.36f);
        if (dv > 0) {
            int k = ((ii + jj) & 1) ? 2 : 0;
            float val = 0, s4[3];
            // A corner diode is shared by the four cells around it and shows the mean of their
            // values for its colour. Channels without a diode at this point keep the 0 set above.
            for (int q = 0; q < 4; q++) {
                c.sig(ii - 1 + (q & 1), jj - 1 + (q >> 1), vi, s4);
                val += s4[k];
            }
            e[k] += val / 4 * dv;
        }
        for (int k = 0; k < 3; k++) {
            float m = g.mean_cell[k];
            // Same blend as maskf, written out because the lit value e[k] comes from other cells
            // than the flat value sg[k]. Once the mask fades the cell's own colour remains.
            e[k] = mixf(sg[k] * powf(m, 1 - g.mask_norm), e[k] * powf(m, -g.mask_norm), g.mask_strength * fcell);
        }
    } else {
        int i = (int)floorf(xs), j = (int)floorf(ys);
        float sg[3], w[3];
        c.sig(i, j, vi, sg);
        if (g.convergence != 0) {
            // Red and blue come from the cell that lies half the shift to the right and left. With
            // a convergence of 1.4 at xs = 5.5 red reads cell 6 and blue cell 4. The mask stays
            // that of the cell itself.
            float cv = g.convergence / 2, t[3];
            c.sig((int)floorf(xs + cv), j, vi, t);
            sg[0] = t[0];
            c.sig((int)floorf(xs - cv), j, vi, t);
            sg[2] = t[2];
        }
        t_mask_cell(g.mask, xs - i, ys - j, g.mask_fill, g.mask_fill_y, fpc, w);
        float gm = 1;
        if (g.module_size >= 1) {
            int ms = (int)g.module_size;
            // Brightness varies per module, and a dark seam covers the first 0.6 cells of each
            // module in both directions. For modules of one cell that is 0.6 of the cell, which
            // the second LED row tests.
            int mi = (int)floorf((float)i / ms), mj = (int)floorf((float)j / ms);
            gm *= 1 + g.module_var * 0.16f * (t_h2(mi, mj, 77) - 0.5f);
            if (fracf(xs / ms) < 0.6f / ms || fracf(ys / ms) < 0.6f / ms)
                gm *= 1 - 0.5f * fcell;
        }
        if (g.diode_var > 0)
            gm *= 1 + g.diode_var * 0.3f * (t_h2(i, j, 31) - 0.5f);
        for (int k = 0; k < 3; k++)
            e[k] = sg[k] * gm * maskf(g, w[k], g.mean_cell[k], fcell);
    }
    surface_model(g, e, ui, vi, fcell);
}

// One row for each path through emit_model, plus variants for its options. The picture is random
// per cell, so agreement at these points means the right cells were read with the right weights.
TEST(SqEmission, EveryReconstructionFollowsItsModel)
{
    struct Case {
        const char *what;
        int recon, mask;
        float refl, tn, conv, ilace, scan, edge, msize, mvar, dvar;
        int have_prev;
    };
    const Case cases[] = {
        {"cells", 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
        {"cells, stripe mask, misconvergence", 0, 1, 0, 0, 1.4f, 0, 1, 0, 0, 0, 0, 0},
        {"cells, TN shift, dot LCD", 0, 8, 0, 0.8f, 0, 0, 1, 0, 0, 0, 0, 0},
        {"LED modules and diodes", 0, 5, 0, 0, 0, 0, 1, 0, 3, 0.8f, 0.6f, 0},
        {"LED modules of one cell", 0, 11, 0, 0, -0.6f, 0, 1, 0, 1, 0.5f, 0, 0},
        {"PenTile", 0, 6, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
        {"PenTile with TN shift", 0, 6, 0, 1.2f, 0, 0, 1, 0, 0, 0, 0, 0},
        {"e-ink", 0, 3, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0},
        {"reflective LCD", 2, 1, 2, 0.5f, 0, 0, 1, 0, 0, 0, 0, 0},
        {"beam, triads, misconvergence", 1, 2, 0, 0, 0.9f, 0, 0.8f, 0, 0, 0, 0, 0},
        {"beam, slot mask, interlace", 1, 3, 0, 0, 0, 0.7f, 1, 0, 0, 0, 0, 0},
        {"beam, aperture grille, interlace, previous frame", 1, 4, 0, 0, -0.5f, 1.0f, 0.3f, 0, 0, 0, 0, 1},
        {"beam, stripe mask has no effect", 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"smooth", 2, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
        {"smooth, screen door", 2, 10, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
        {"neon tubes", 2, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SQParams p = plain();
        p.res_x = 20;
        p.res_y = 14;
        p.recon = c.recon;
        p.mask_type = c.mask;
        p.reflective = c.refl;
        p.tn_shift = c.tn;
        p.convergence = c.conv;
        p.interlace = c.ilace;
        p.scanlines = c.scan;
        p.edge_mode = c.edge;
        p.module_size = c.msize;
        p.module_var = c.mvar;
        p.diode_var = c.dvar;
        // 37 mask periods do not divide evenly into 20 cells, which separates masks tied to the
        // glass from masks tied to the cells. Strength 0.8 and norm 0.6 keep both ends of the mask
        // blend in play.
        p.mask_count = 37;
        p.mask_strength = 0.8;
        p.mask_norm = 0.6;
        p.ambient = 0.7;
        p.amb_r = 0.9;
        p.amb_g = 0.85;
        p.amb_b = 0.7;
        p.ink_r = 0.1;
        p.tint_r = 1.1;
        p.tint_b = 0.9;
        p.wb_g = 1.05;
        p.black_level = 0.02;
        p.brightness = 1.3;
        Cells s(p, c.have_prev);
        int lit = 0;
        for (int j = 0; j < 57; j++)
            for (int i = 0; i < 83; i++)
                for (float f : {1.0f, 0.35f}) {
                    float ui = (i + 0.37f) / 83, vi = (j + 0.29f) / 57, e[3], want[3];
                    // The physical fade is passed as 0.8 of the cell fade, and the two filter
                    // widths differ as well, so mixing up the arguments would show.
                    t_screen_emit(&s.g, s.bufs, ui, vi, f, 0.8f * f, 0.06f, 0.04f, e);
                    emit_model(s, ui, vi, f, 0.8f * f, 0.06f, 0.04f, want);
                    for (int k = 0; k < 3; k++)
                        ASSERT_NEAR(e[k], want[k], 1e-5f + 1e-4f * fabsf(want[k]))
                            << c.what << " at " << ui << " " << vi << " fade " << f << " channel " << k;
                    lit += want[1] > 0.05f;
                }
        EXPECT_GT(lit, 1000) << c.what;
    }
}

// ---------------------------------------------------------------- surroundings

void background_model(const SQG &g, const float *avg, float x, float y, float *out)
{
    // Truncation, so 4.6 counts as type 4. Types without a branch of their own keep m and spillk
    // at 1 and show the plain base colour with spill.
    int n = (int)g.bg_type;
    float b = g.bg_bright, base[3] = {g.bg_r * b * 0.4f, g.bg_g * b * 0.4f, g.bg_b * b * 0.4f}, m = 1, spillk = 1;
    float dx = x - g.screen_cx, dy = y - g.screen_cy, sc = g.screen_scale;
    // Squared distance from the screen in units of its half width and half height, so it is 1 at
    // the middle of each edge. The light spilled on the surroundings falls off with it.
    float d2 = (dx * dx / (g.asp * g.asp * 0.25f) + 4 * dy * dy) / (sc * sc);
    float sp = g.spill * 0.5f / (1 + 0.9f * d2);
    if (n == 3 || n == 5) {
        bool stadium = n == 5;
        m = 1 - 0.6f * (y + 0.5f) * (stadium ? 0.2f : 1.0f);
        float add[3] = {0, 0, 0};
        if (!stadium) {
            const float bw = 0.11f;
            int bi = (int)floorf(x / bw + 100);
            // Height of a building from three hashes. The product of two favours low ones and
            // leaves a few tall ones. y grows downward, so the building covers the points below
            // -top, and 4 percent of its width stays open as a gap.
            float top = 0.02f + 0.32f * t_h2(bi, 0, 81) * t_h2(bi, 1, 81) + 0.05f * t_h2(bi, 2, 81);
            float bxf = fracf(x / bw + 100);
            if (y > -top && bxf > 0.04f) {
                float wx = fracf(x / 0.018f), wy = fracf(y / 0.026f);
                int wi = (int)floorf(x / 0.018f), wj = (int)floorf(y / 0.026f);
                float lit = (wx > 0.25f && wx < 0.75f && wy > 0.25f && wy < 0.7f && t_h2(wi, wj, 83) < 0.07f + 0.1f * t_h2(bi, 5, 81)) ? 1.0f : 0.0f;
                float wc = t_h2(wi, wj, 84), wl = lit * (0.004f + 0.02f * wc) * b;
                out[0] = 0.0016f + wl;
                out[1] = 0.0018f + 0.75f * wl;
                out[2] = 0.0026f + wl * (wc > 0.7f ? 0.9f : 0.4f);
                // Buildings are solid: they hide the lights behind them and receive no spill from
                // the screen, hence the early return.
                return;
            }
        }
        const float cs = 0.075f;
        int ci = (int)floorf(x / cs), cj = (int)floorf(y / cs);
        // Out-of-focus lights, at most one per cell. Their radius is at most 0.028 for a hash of
        // 1, below the cell size of 0.075, so the neighbouring cells are enough to catch one that
        // overlaps.
        for (int jj = cj - 1; jj <= cj + 1; jj++)
            for (int ii = ci - 1; ii <= ci + 1; ii++) {
                if (t_h2(ii, jj, 61) > (stadium ? 0.1f : 0.06f))
                    continue;
                float cx = (ii + t_h2(ii, jj, 62)) * cs, cy = (jj + t_h2(ii, jj, 63)) * cs;
                float r = 0.006f + 0.022f * t_h2(ii, jj, 64);
                if (stadium && cy > 0.15f)
                    continue;
                float d = sqrtf((x - cx) * (x - cx) + (y - cy) * (y - cy));
                // Brighter toward the rim, from 0.7 in the middle up to 1, as lens blur discs
                // often look. Outside the radius v is 0 and the light is skipped.
                float v = (1 - smooth(r / 2, r, d)) * (0.7f + 0.3f * d / r);
                if (v <= 0)
                    continue;
                float tone = t_h2(ii, jj, 65);
                float col[3] = {1, 0.62f, 0.25f};
                // Cool white above 0.6, red between 0.45 and 0.6 and warm yellow below. The
                // product of hashes in the brightness makes most lights faint and a few strong.
                if (tone > 0.6f) {
                    col[0] = 0.8f;
                    col[1] = 0.85f;
                    col[2] = 1;
                } else if (tone > 0.45f) {
                    col[0] = 1;
                    col[1] = 0.15f;
                    col[2] = 0.1f;
                }
                float h6 = t_h2(ii, jj, 66), in = 0.004f + 0.05f * h6 * h6 * t_h2(ii, jj, 67);
                for (int k = 0; k < 3; k++)
                    add[k] += v * in * col[k] * b * 4;
            }
        if (stadium) {
            // Four floodlight panels near the top, each a grid of round lamps, with a wide glow
            // around them. The lamps do not depend on bg_bright, unlike the other lights here.
            if (y < -0.3f)
                for (int f = 0; f < 4; f++) {
                    float fx = -0.75f + 0.5f * f + 0.06f * t_h2(f, 1, 88), fy = -0.42f + 0.03f * t_h2(f, 2, 88);
                    if (fabsf(x - fx) < 0.05f && fabsf(y - fy) < 0.018f) {
                        float cx = fracf((x - fx) / 0.012f) - 0.5f, cy = fracf((y - fy) / 0.012f) - 0.5f;
                        float v = 1 - smooth(0.25f, 0.42f, sqrtf(cx * cx + cy * cy));
                        add[0] += 3 * v;
                        add[1] += 2.9f * v;
                        add[2] += 2.6f * v;
                    }
                    float gg = 0.02f * expf(-((x - fx) * (x - fx) + (y - fy) * (y - fy)) / 0.01f);
                    add[0] += gg;
                    add[1] += gg;
                    add[2] += 0.95f * gg;
                }
            // Small sparks in the lower part, one for each cell of 0.012 whose hash is below 0.05.
            if (y > 0.1f && t_h2((int)floorf(x / 0.012f), (int)floorf(y / 0.012f), 71) < 0.05f) {
                float ddx = fracf(x / 0.012f) - 0.5f, ddy = fracf(y / 0.012f) - 0.5f;
                float v = 1 - smooth(0.1f, 0.3f, sqrtf(ddx * ddx + ddy * ddy));
                for (int k = 0; k < 3; k++)
                    add[k] += v * 0.08f * b;
            }
        }
        for (int k = 0; k < 3; k++)
            out[k] = base[k] * m + add[k] + sp * avg[k];
        return;
    }
    if (n == 0) {
        m = (1 - 0.25f * y) * (0.85f + 0.3f * t_fbm(3 * x, 3 * y, 5));
    } else if (n == 1) {
        m = 0.85f + 0.3f * t_fbm(40 * x, 40 * y, 9) + 0.06f * (t_h2((int)(2000 * x), (int)(2000 * y), 2) - 0.5f);
        m *= 1 - 0.2f * (x * x + y * y);
        // For the two wall types the spill is multiplied by the pattern, so screen light brings
        // out the same texture. The factor 2 offsets the dark average of the pattern.
        spillk = 2 * m;
    } else if (n == 2) {
        const float bh = 0.034f, bw = 0.092f;
        int row = (int)floorf(y / bh);
        // Odd rows are moved by half a brick. The joints take the first 4 percent of a brick's
        // width and the first tenth of its height; they are greyer than the bricks, which get a
        // random brightness each.
        float xx = x / bw + ((row & 1) ? 0.5f : 0.0f), fx = fracf(xx), fy = fracf(y / bh);
        int bi = (int)floorf(xx);
        if (fx < 0.04f || fy < 0.1f) {
            m = 0.55f;
            base[0] *= 0.9f;
            base[1] *= 0.92f;
            base[2] *= 0.95f;
        } else {
            m = 0.75f + 0.5f * t_h2(bi, row, 4) + 0.25f * (t_fbm(60 * x, 60 * y, 3) - 0.5f);
            base[0] *= 1.25f;
            base[1] *= 0.85f;
            base[2] *= 0.7f;
        }
        spillk = 2 * m;
    }
    for (int k = 0; k < 3; k++)
        out[k] = base[k] * m + sp * avg[k] * spillk;
}

// Covers the types 0 to 5 and a fractional one at two brightness levels. The off-centre screen
// position checks that the spill follows the screen and not the frame.
TEST(SqScene, SurroundingsOfEveryType)
{
    for (int type = 0; type <= 6; type++)
        for (float bright : {1.0f, 2.5f}) {
            SQParams p = plain();
            p.bg_type = type == 6 ? 4.6 : type; // a fraction counts by its whole part
            p.bg_bright = bright;
            p.bg_r = 0.2;
            p.bg_g = 0.15;
            p.bg_b = 0.1;
            p.spill = 0.8;
            p.screen_cx = 0.1;
            p.screen_cy = -0.05;
            Screen s(p);
            int n = 0;
            for (int j = 0; j < 110; j++)
                for (int i = 0; i < 150; i++) {
                    float x = -0.95f + 1.9f * i / 149, y = -0.55f + 1.1f * j / 109, out[3], want[3];
                    t_background(&s.g, s.avg.data(), x, y, out);
                    background_model(s.g, s.avg.data(), x, y, want);
                    for (int k = 0; k < 3; k++)
                        ASSERT_NEAR(out[k], want[k], 1e-6f + 2e-5f * fabsf(want[k]))
                            << "type " << p.bg_type << " at " << x << " " << y << " channel " << k;
                    n += want[0] > 0.0015f;
                }
            EXPECT_GT(n, 100) << type;
        }
}

// Behind the body come, in order, its visible side faces and then the surroundings with the
// shadow. The shadow needs valid housing coordinates, a strength above 0 and no camera; each
// condition is switched off in turn.
TEST(SqScene, ContactShadowBehindAShapedHousing)
{
    for (float cs : {0.0f, 0.5f, 1.7f})
        for (int cam : {0, 1}) {
            SQParams p = plain();
            p.housing_mat = cam ? 2 : 1; // the first material casts it too
            p.contact_shadow = cs;
            p.cab_depth = 0.4;
            p.housing_depth = 0.6;
            p.bezel_radius = 0.07;
            p.key_angle = 140;
            Screen s(p);
            s.g.cam = cam;
            const SQG &g = s.g;
            const float A = g.asp, ox = (g.bezel_r - g.bezel_l) / 2, oy = (g.bezel_b - g.bezel_t) / 2;
            const float bx = A / 2 + (g.bezel_l + g.bezel_r) / 2, by = 0.5f + (g.bezel_t + g.bezel_b) / 2;
            for (int haveUV : {1, 0})
                for (int j = 0; j < 40; j++)
                    for (int i = 0; i < 60; i++) {
                        float hx = -A / 2 - 0.3f + (A + 0.6f) * i / 59, hy = -0.8f + 1.6f * j / 39;
                        // The plane point is an arbitrary share of the housing point. The function
                        // takes them as separate arguments and the shadow uses only hx and hy, so
                        // they need not belong together for this comparison.
                        float x = 0.3f * hx, y = 0.3f * hy, out[3], want[3];
                        t_hz_back(&g, s.avg.data(), x, y, haveUV, hx, hy, ox, oy, bx, by, out);
                        float side[3];
                        if (t_hz_side(&g, x, y, side)) {
                            memcpy(want, side, sizeof side);
                        } else {
                            background_model(g, s.avg.data(), x, y, want);
                            if (haveUV && cs > 0 && !cam) {
                                // A deeper cabinet throws its shadow further and with a softer
                                // edge. The outline is shifted against Lk, away from the light,
                                // and is rounder than the body. A narrow dark line close to the
                                // body is added to it.
                                float off = 0.025f + 0.09f * g.cab_depth + 0.02f * g.housing_depth, soft = 0.04f + 0.05f * g.cab_depth;
                                float d = t_sdrr(hx - ox + g.Lk[0] * off, hy - oy + g.Lk[1] * off, bx, by, g.bezel_radius + soft / 2);
                                float sh = cs * 0.55f * (1 - smooth(-soft, soft, d));
                                float d0 = t_sdrr(hx - ox, hy - oy, bx, by, g.bezel_radius);
                                sh += cs * 0.25f * expf(-fmaxf(d0, 0) / 0.006f);
                                for (float &v : want)
                                    v *= 1 - sat(sh);
                            }
                        }
                        for (int k = 0; k < 3; k++)
                            ASSERT_NEAR(out[k], want[k], 1e-6f + 2e-5f * fabsf(want[k]))
                                << "shadow " << cs << " cam " << cam << " uv " << haveUV << " at " << hx << " " << hy;
                    }
        }
}

// ---------------------------------------------------------------- housing controls

void controls_model(const SQG &g, float hx, float hy, float *out)
{
    // Kinds of controls: 1 knobs, 2 buttons, 3 grille, 4 knobs and grille. Drawing changes the
    // colour already in out, so an uncovered point returns as it came.
    int c = (int)(g.controls + 0.5f);
    if (c <= 0)
        return;
    const float A = g.asp;
    // A right border of 0.22 or more counts as a side panel and takes the controls; otherwise they
    // go on the border below the glass. The knob size kr follows from the border used: 0.035 for a
    // lower border of 0.2 and 0.066 for a side border of 0.3.
    bool side = g.bezel_r >= 0.22f;
    float px = side ? A / 2 + g.bezel_r / 2 : 0.0f, py = side ? -0.33f : 0.5f + g.bezel_b / 2;
    float kr = side ? fminf(0.22f * g.bezel_r, 0.07f) : fminf(0.22f * g.bezel_b, 0.035f);
    float Lx = g.Lk[0], Ly = g.Lk[1];
    if (c == 1 || c == 4)
        for (int i = 0; i < 2; i++) {
            float cx = side ? px : A / 2 - 0.10f - 2.8f * i * kr, cy = side ? py + 2.6f * i * kr : py;
            float dx = hx - cx, dy = hy - cy, r = sqrtf(dx * dx + dy * dy);
            // Outside the knob only its shadow is drawn, displaced by 0.35 radii along Lk and
            // faded out by 1.5 radii. The loop then continues, as the other knob may still cover
            // the point.
            if (r > kr) {
                float sdx = dx - 0.35f * kr * Lx, sdy = dy - 0.35f * kr * Ly;
                float m = 1 - 0.6f * (1 - smooth(0.9f * kr, 1.5f * kr, sqrtf(sdx * sdx + sdy * sdy)));
                for (int q = 0; q < 3; q++)
                    out[q] *= m;
                continue;
            }
            float an = atan2f(dy, dx), t = r / kr;
            // The inner 0.72 of the radius is the flat cap with a streak of light toward the key;
            // the ring around it is the grip with 40 ridges. The condition on the dot product
            // makes the pointer mark run from the centre to one side only.
            bool cap = t < 0.72f;
            float base, lit, spec = 0, pm = 1;
            if (cap) {
                base = 0.050f + 0.02f * t_vnoise(2400 * r, 0, 91 + i);
                lit = 1 + 0.25f * (-(dx * Lx + dy * Ly) / kr);
                float da = an - atan2f(Ly, Lx);
                spec = 0.10f * expf(-8 * da * da) * t;
                float pang = 0.9f + 1.7f * i;
                if (dx * cosf(pang) + dy * sinf(pang) > 0 && fabsf(-dx * sinf(pang) + dy * cosf(pang)) < 0.05f * kr)
                    pm = 0.4f;
            } else {
                base = 0.020f * (0.75f + 0.5f * (0.5f + 0.5f * sinf(40 * an)));
                lit = 0.7f + 0.9f * sat(-(dx * Lx + dy * Ly) / (r + 0.0001f));
            }
            // Falling edges: 0 at the rim and 1 at 0.96 of the radius, which softens the outline
            // against the housing.
            float edge = smooth(kr, 0.96f * kr, r);
            for (int q = 0; q < 3; q++)
                out[q] = mixf(out[q], (base * lit + spec) * pm, edge);
        }
    if (c == 2)
        for (int i = 0; i < 5; i++) {
            float cx = -0.18f * A + 2.6f * i * kr, cy = py;
            float d = t_sdrr(hx - cx, hy - cy, kr, 0.55f * kr, 0.33f * kr);
            if (d >= 0.25f * kr)
                continue;
            bool on = d <= 0;
            float shadow = on ? 1.0f : 1 - 0.45f * (1 - d / (0.25f * kr));
            float top = on ? 1 + 0.6f * sat(-(hy - cy) / (0.55f * kr) * -Ly) : 1.0f;
            float hl = (d > -0.0025f && d < 0) ? 0.04f : 0.0f;
            for (int q = 0; q < 3; q++)
                out[q] = out[q] * shadow * (on ? 0.9f * top : 1.0f) + hl;
        }
    if (c == 3 || c == 4) {
        float cx, cy, hw, hh;
        if (side) {
            cx = px;
            // On a side panel the grille fills the room from below the knobs down to 0.47. With a
            // border of 0.3 it starts at -0.33 + 3.9 * 0.066 = -0.073, so its centre is at about
            // 0.20 and its half height 0.27.
            cy = 0.5f * (py + 3.9f * kr + 0.47f);
            hw = 0.34f * g.bezel_r;
            hh = 0.5f * (0.47f - py - 3.9f * kr);
        } else {
            cx = 0;
            cy = py;
            hw = 0.22f * A;
            hh = 0.28f * g.bezel_b;
        }
        float d = t_sdrr(hx - cx, hy - cy, hw, hh, 0.01f);
        if (d < 0.005f) {
            if (d > 0) {
                float t = d / 0.005f;
                for (int q = 0; q < 3; q++)
                    out[q] *= (0.55f + 0.45f * t) * (1 + 0.5f * sat(-Ly) * (1 - t));
            } else {
                // One slat and one gap per period, with the slat taking 0.62 of it. cz goes from
                // -1 at the slat's upper edge to 1 at its lower one and shades it as a rounded
                // bar. Gaps are nearly black, darkest close to the frame.
                float per = side ? 0.016f : 0.012f, f = fracf((hy - cy) / per);
                if (f < 0.62f) {
                    float cz = (f / 0.62f) * 2 - 1;
                    float lit = 0.75f + 0.5f * sat(-cz * (-Ly) * 0.8f + 0.4f) - 0.2f * cz * cz;
                    float hl = 0.03f * expf(-(cz + 0.75f) * (cz + 0.75f) / 0.02f) * (0.5f + g.housing_rim);
                    for (int q = 0; q < 3; q++)
                        out[q] = out[q] * lit * 0.85f + hl;
                } else {
                    float sh = 1 - 0.5f * expf(d / 0.008f);
                    for (int q = 0; q < 3; q++)
                        out[q] = out[q] * 0.08f * sh;
                }
            }
        }
    }
}

TEST(SqHousing, KnobsButtonsAndGrillesOnTheChinAndTheSidePanel)
{
    // Each kind is tried with a border below and one above the limit of 0.22, so both places for
    // the controls are drawn.
    for (int c = 0; c <= 4; c++)
        for (float br : {0.1f, 0.3f}) {
            SQParams p = plain();
            p.housing_mat = 1;
            p.controls = c;
            p.bezel_r = br;
            p.bezel_b = 0.2;
            p.key_angle = 130;
            p.housing_rim = 0.8;
            Screen s(p);
            const SQG &g = s.g;
            const float A = g.asp;
            int changed = 0;
            for (int j = 0; j < 100; j++)
                for (int i = 0; i < 140; i++) {
                    // the chin and the right side panel
                    float hx = j < 50 ? -A / 2 + A * i / 139 : A / 2 + br * i / 139;
                    float hy = j < 50 ? 0.5f + 0.2f * j / 49 : -0.5f + 1.0f * (j - 50) / 49;
                    // Both sides start from the same colour, different in each channel, because
                    // the controls are painted over what is there.
                    float out[3] = {0.3f, 0.2f, 0.1f}, want[3] = {0.3f, 0.2f, 0.1f};
                    t_hz_controls(&g, hx, hy, out);
                    controls_model(g, hx, hy, want);
                    for (int k = 0; k < 3; k++)
                        ASSERT_NEAR(out[k], want[k], 1e-5f + 1e-4f * fabsf(want[k]))
                            << "controls " << c << " bezel_r " << br << " at " << hx << " " << hy << " channel " << k;
                    changed += fabsf(want[0] - 0.3f) > 1e-4f;
                }
            if (c == 0) {
                EXPECT_EQ(changed, 0);
            } else if (!(c == 2 && br > 0.22f)) { // buttons with a side panel lie over the glass
                EXPECT_GT(changed, 50) << c << " " << br;
            }
        }
}

// ---------------------------------------------------------------- output pixels

int ray_model(const SQG &g, float px, float py, float &sx, float &sy)
{
    // Position of a pixel on the picture plane. Coordinates are measured from the frame's centre
    // in frame heights, and the lens distortion scales them with the squared distance. Without the
    // camera only zoom and shift follow.
    float xf = (px - g.W * 0.5f) / g.H, yf = (py - g.H * 0.5f) / g.H, k = 1 + g.cam_distort * (xf * xf + yf * yf);
    if (!g.cam) {
        sx = xf * k / g.cam_zoom + g.cam_x;
        sy = yf * k / g.cam_zoom + g.cam_y;
        return 1;
    }
    xf *= k;
    yf *= k;
    float d[3];
    for (int i = 0; i < 3; i++)
        d[i] = g.F[i] * g.flen + g.R[i] * xf + g.D[i] * yf;
    // The plane lies at z = 0 and the camera above it. A ray that does not head down clearly
    // enough has no usable hit, so the sample keeps the miss colour.
    if (d[2] > -1e-6f)
        return 0;
    float t = -g.C[2] / d[2];
    sx = g.C[0] + t * d[0];
    sy = g.C[1] + t * d[1];
    return 1;
}

float coc_model(const SQG &g, float px, float py)
{
    float xf = (px - g.W * 0.5f) / g.H, yf = (py - g.H * 0.5f) / g.H, k = 1 + g.cam_distort * (xf * xf + yf * yf);
    xf *= k;
    yf *= k;
    float d[3];
    for (int i = 0; i < 3; i++)
        d[i] = g.F[i] * g.flen + g.R[i] * xf + g.D[i] * yf;
    if (d[2] > -1e-6f)
        return g.max_blur_px;
    float t = -g.C[2] / d[2];
    // Distance along the same ray to the plane of focus, which may be tilted. If the ray runs
    // parallel to that plane or meets it behind the camera, the focus is treated as very far away.
    float dn = dot3(d, g.fnrm), fc[3] = {g.fp[0] - g.C[0], g.fp[1] - g.C[1], g.fp[2] - g.C[2]}, num = dot3(fc, g.fnrm);
    float s = fabsf(dn) > 1e-7f ? num / dn : 1e7f;
    if (s <= 0)
        s = 1e7f;
    // The ray's forward part has the length flen, so t * flen is the depth along the viewing axis.
    // The blur then follows the thin lens formula: it is 0 where both depths agree and is limited
    // to max_blur_px.
    float z = t * g.flen * g.fpd, zf = s * g.flen * g.fpd;
    float r = g.coc_k * fabsf(z - zf) / (fmaxf(z, 0.001f) * fmaxf(zf - g.coc_f, 0.001f));
    return fminf(r, g.max_blur_px);
}

bool uv_model(const SQG &g, float x, float y, float &u, float &v)
{
    float w = g.Hi[6] * x + g.Hi[7] * y + g.Hi[8];
    // Written as a negated comparison so that a NaN is turned away too, along with points on or
    // behind the horizon of the mapping.
    if (!(w > 1e-9f))
        return false;
    u = (g.Hi[0] * x + g.Hi[1] * y + g.Hi[2]) / w;
    v = (g.Hi[3] * x + g.Hi[4] * y + g.Hi[5]) / w;
    return true;
}

// Rebuilds one pixel of the main kernel: measure how large cells and mask periods appear, derive
// fades and filter widths from that, then average jittered samples, in two rounds if sampling is
// adaptive.
void pixel_model(const Cells &c, int x, int y, float *out)
{
    const SQG &g = c.g;
    float fcell = 1, fphys = 1, fpc = 0, fpp = 0, p[3][2], uv[3][2];
    // The pixel's centre and those of its right and lower neighbours. Their differences give the
    // change of the picture coordinates per pixel. If one of the three misses, the defaults stay:
    // full detail and no filtering.
    const float off[3][2] = {{0.5f, 0.5f}, {1.5f, 0.5f}, {0.5f, 1.5f}};
    bool ok = true;
    for (int k = 0; k < 3; k++)
        ok = ok && ray_model(g, x + off[k][0], y + off[k][1], p[k][0], p[k][1]);
    for (int k = 0; k < 3 && ok; k++)
        ok = uv_model(g, p[k][0], p[k][1], uv[k][0], uv[k][1]);
    if (ok) {
        float dux = uv[1][0] - uv[0][0], dvx = uv[1][1] - uv[0][1], duy = uv[2][0] - uv[0][0], dvy = uv[2][1] - uv[0][1];
        float mc = g.mask_count, as = g.asp;
        // Pixels per cell, from the larger change of the two directions. If one pixel step crosses
        // half a cell, the value is 2. The floor avoids a division by zero where the picture is
        // enlarged without limit.
        float cpx = 1 / fmaxf(fmaxf(hypotf(dux * g.rx, dvx * g.ry), hypotf(duy * g.rx, dvy * g.ry)), 1e-6f);
        float ppx = 1 / fmaxf(fmaxf(hypotf(dux * mc, dvx * mc / as), hypotf(duy * mc, dvy * mc / as)), 1e-6f);
        // The pattern fades out as cells shrink toward lod0 pixels. mo pulls the fade back to 1
        // and narrows the filters below, so at 1 the pattern is left unsmoothed and can interfere
        // with the pixel grid.
        fcell = mixf(smooth(g.lod0, g.lod1, cpx), 1, g.mo);
        fphys = mixf(smooth(2.2f, 5.0f, ppx), 1, g.mo);
        fpc = (1 - 0.85f * g.mo) / cpx * 0.7f;
        fpp = (1 - 0.85f * g.mo) / ppx * 0.8f;
    }
    if (g.phys)
        fcell = 1;
    int ss = g.iss;
    auto sample = [&](int i, int j, float *col) {
        // The jitter is a hash of the sample's position in the whole frame, so the result does not
        // depend on the order in which pixels are computed. It moves a sample by up to 0.4 of its
        // own share of the pixel.
        float jx = (t_h2(x * ss + i, y * ss + j, 7) - 0.5f) * 0.8f, jy = (t_h2(x * ss + i, y * ss + j, 8) - 0.5f) * 0.8f;
        float ox = ((i + 0.5f + jx) / ss - 0.5f) * g.fs, oy = ((j + 0.5f + jy) / ss - 0.5f) * g.fs, sx, sy;
        col[0] = g.miss_r;
        col[1] = g.miss_g;
        col[2] = g.miss_b;
        if (ray_model(g, x + 0.5f + ox, y + 0.5f + oy, sx, sy))
            t_scene_at(&g, c.bufs, sx, sy, fcell, fphys, fpc, fpp, col);
    };
    float sum[3] = {0, 0, 0}, col[3];
    int n = ss * ss;
    auto add = [&](int i, int j) {
        sample(i, j, col);
        for (int k = 0; k < 3; k++)
            sum[k] += col[k];
    };
    if (g.adaptive && ss >= 3) {
        float lmin = 1e30f, lmax = -1e30f;
        for (int k = 0; k < 4; k++) {
            // The four corner samples go first. If they are nearly equal in brightness the pixel
            // is settled with their mean.
            add((k & 1) ? ss - 1 : 0, (k & 2) ? ss - 1 : 0);
            float l = 0.3f * col[0] + 0.55f * col[1] + 0.15f * col[2];
            lmin = fminf(lmin, l);
            lmax = fmaxf(lmax, l);
        }
        n = 4;
        // The allowed spread grows with the darker corner: at 0.4 it is 0.012 + 0.012 = 0.024.
        // Otherwise the remaining samples are added without the corners, which are already in the
        // sum: for 3 x 3 that is 4 + 5 = 9.
        if (lmax - lmin > 0.012f + 0.03f * fmaxf(lmin, 0)) {
            for (int j = 0; j < ss; j++)
                for (int i = 0; i < ss; i++)
                    if (!((i == 0 || i == ss - 1) && (j == 0 || j == ss - 1)))
                        add(i, j);
            n = ss * ss;
        }
    } else {
        for (int j = 0; j < ss; j++)
            for (int i = 0; i < ss; i++)
                add(i, j);
    }
    for (int k = 0; k < 3; k++)
        out[k] = sum[k] / n;
}

// Runs the whole kernel on the emulated backend and compares each pixel with the model, so the
// passing of parameters and buffers is covered as well as the formulas.
TEST(SqOutput, PixelsAverageTheirSamplesAndTheCameraWritesItsBlur)
{
    struct Case {
        const char *what;
        int ss, mat, mask, cam;
        float moire, distort, zoom;
    };
    const Case cases[] = {{"flat framing, 2 x 2", 2, 0, 1, 0, 0, 0, 1},
                          {"adaptive 3 x 3 on a shaped housing", 3, 2, 2, 0, 0.3f, 0.2f, 1.3f},
                          {"adaptive 4 x 4, physical mask", 4, 1, 4, 0, 0, -0.3f, 0.8f},
                          {"one sample", 1, 0, 5, 0, 1.0f, 0, 1},
                          {"macro camera", 3, 1, 1, 1, 0.2f, 0.1f, 1}};
    for (const Case &c : cases) {
        SQParams p = plain();
        p.res_x = 20;
        p.res_y = 12;
        p.ss = c.ss;
        p.housing_mat = c.mat;
        p.mask_type = c.mask;
        p.mc_on = c.cam;
        p.moire = c.moire;
        p.cam_distort = c.distort;
        p.cam_zoom = c.zoom;
        p.mask_count = 60;
        p.screen_scale = 0.6;
        p.mc_orbit = 25;
        p.mc_tilt = -10;
        p.mc_distance = 1.2;
        // Clears a setting of the environment before the block is set up, so that a value left in
        // the shell cannot alter the sampling under test.
        unsetenv("NARV_NO_ADAPTIVE");
        Cells s(p, 0);
        const int W = 40, H = 24;
        // Set up again for the small output frame, as Cells uses 64 x 48. The cell raster comes
        // from the parameters, which are the same, so the buffers still fit.
        setup_g(&s.g, &p, W, H, 2, 0.37);
        ASSERT_EQ(s.g.iss, c.ss);
        // Filled with -1, a value the picture and the blur do not produce, to make pixels that
        // were not written recognisable.
        Buf F((size_t)W * H * 3, -1.0f), Z((size_t)W * H, -1.0f);
        NREmuContext ctx;
        NRBackend ops;
        sq_emu_backend(&ctx, &ops, 2);
        NRA a;
        memset(&a, 0, sizeof a);
        // The order is fixed: the six inputs as in bufs, then the colour output with three floats
        // per pixel and the blur output with one.
        NRBuffer b[8] = {s.lin.data(), s.linh.data(), s.enc.data(), s.edge.data(), s.rawp.data(), s.avg.data(), F.data(), Z.data()};
        ASSERT_EQ(ops.run(ops.ctx, SQK_MAIN, W, H, b, 8, &s.g, sizeof s.g, &a), 0);
        int full = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                float want[3];
                pixel_model(s, x, y, want);
                for (int k = 0; k < 3; k++)
                    ASSERT_NEAR(F[((size_t)y * W + x) * 3 + k], want[k], 1e-5f + 1e-4f * fabsf(want[k]))
                        << c.what << " pixel " << x << " " << y << " channel " << k;
                if (c.cam) {
                    ASSERT_NEAR(Z[(size_t)y * W + x], coc_model(s.g, x + 0.5f, y + 0.5f), 1e-4f + 1e-4f * Z[(size_t)y * W + x])
                        << c.what << " pixel " << x << " " << y;
                } else {
                    // Exact equality is right here, because the buffer must still hold the
                    // untouched start value.
                    ASSERT_EQ(Z[(size_t)y * W + x], -1.0f); // not written without the camera
                }
                full += F[((size_t)y * W + x) * 3 + 1] > 0.01f;
            }
        EXPECT_GT(full, W * H / 4) << c.what;
        if (c.cam) {
            float zmax = 0;
            for (float z : Z)
                zmax = fmaxf(zmax, z);
            EXPECT_GT(zmax, 0.3f); // some of the tilted screen is out of focus
        }
    }
}

// ---------------------------------------------------------------- housing plate

float srgb_byte(int i)
{
    // The standard sRGB decoding with its straight piece near black: byte 10, about 0.039, is
    // still on the line and byte 11, about 0.043, is on the curve.
    float c = i / 255.0f;
    return c <= 0.04045f ? c / 12.92f : powf((c + 0.055f) / 1.055f, 2.4f);
}

// Reads a housing plate as the sampler should. It keeps a reference to the block and a pointer to
// the texels, so both have to outlive it, and it sees later changes to the block.
struct PlateModel {
    const SQG &g;
    const float *pl;
    // Three bytes are packed into one float. The largest value, 16777215, is still exact in a
    // float, so no bits are lost. Coordinates outside the plane take the nearest border texel.
    int texel(int plane, int w, int h, int x, int y, int byte) const
    {
        x = std::min(std::max(x, 0), w - 1);
        y = std::min(std::max(y, 0), h - 1);
        int v = (int)pl[plane + y * w + x];
        return (v >> (8 * byte)) & 255;
    }
    void main(float px, float py, float *col, float &ha, float &mk, float &gl) const
    {
        float fx = px - 0.5f, fy = py - 0.5f;
        // For an extended plate the row is held at the last one, so the lower edge is continued
        // downward without end. The inside test below leaves out the lower limit for the same
        // reason.
        if (g.pext)
            fy = fminf(fy, (float)g.ph - 1);
        int x0 = (int)floorf(fx), y0 = (int)floorf(fy);
        float tx = fx - x0, ty = fy - y0, a = 0, m = 0, q = 0;
        col[0] = col[1] = col[2] = 0;
        for (int j = 0; j < 2; j++)
            for (int i = 0; i < 2; i++) {
                float w = (i ? tx : 1 - tx) * (j ? ty : 1 - ty);
                // The bytes are decoded before weighting, so the blend happens in linear light.
                // Coverage, opening and glass are plain fractions and need no decoding.
                for (int k = 0; k < 3; k++)
                    col[k] += w * srgb_byte(texel(g.poffA, g.pw, g.ph, x0 + i, y0 + j, k));
                a += w * texel(g.poffB, g.pw, g.ph, x0 + i, y0 + j, 0);
                m += w * texel(g.poffB, g.pw, g.ph, x0 + i, y0 + j, 1);
                q += w * texel(g.poffB, g.pw, g.ph, x0 + i, y0 + j, 2);
            }
        float inside = (px >= 0 && px <= g.pw && py >= 0 && (g.pext || py <= g.ph)) ? 1.0f : 0.0f;
        ha = a / 255 * inside;
        mk = m / 255 * inside;
        gl = q / 255 * inside;
    }
    // The opening alone, for the shadow lookup. It is 0 outside the plate and, unlike main,
    // ignores the extension.
    float mask(float px, float py) const
    {
        if (px < 0 || py < 0 || px > g.pw || py > g.ph)
            return 0;
        float fx = px - 0.5f, fy = py - 0.5f;
        int x0 = (int)floorf(fx), y0 = (int)floorf(fy);
        float tx = fx - x0, ty = fy - y0, m = 0;
        for (int j = 0; j < 2; j++)
            for (int i = 0; i < 2; i++)
                m += (i ? tx : 1 - tx) * (j ? ty : 1 - ty) * texel(g.poffB, g.pw, g.ph, x0 + i, y0 + j, 1);
        return m / 255;
    }
    void low(float px, float py, float &sh, float &gw) const
    {
        // The same point in the coarse plane for shadow and glow. With a scale of 0.25 the plate
        // position 24 falls at 6 - 0.5 = 5.5, between two texels.
        float qx = px * g.plsc - 0.5f, qy = py * g.plsc - 0.5f;
        if (g.pext)
            qy = fminf(qy, (float)g.plh - 1);
        int x0 = (int)floorf(qx), y0 = (int)floorf(qy);
        float tx = qx - x0, ty = qy - y0, s = 0, o = 0;
        for (int j = 0; j < 2; j++)
            for (int i = 0; i < 2; i++) {
                float w = (i ? tx : 1 - tx) * (j ? ty : 1 - ty);
                s += w * texel(g.poffL, g.plw, g.plh, x0 + i, y0 + j, 0);
                o += w * texel(g.poffL, g.plw, g.plh, x0 + i, y0 + j, 1);
            }
        // Distance beyond the plate's border, over which shadow and glow fade out within 5 percent
        // of its width, 2.4 texels here. An extended plate has no lower border, so that side is
        // given a negative distance.
        float ex = fmaxf(fmaxf(-px, px - g.pw), fmaxf(-py, g.pext ? -1.0f : py - g.ph));
        float k = 1 - smooth(0, 0.05f * g.pw, ex);
        sh = s / 255 * k;
        gw = o / 255 * k;
    }
};

// Builds a small plate of random texels directly in the average buffer and compares the layers:
// surroundings with shadow, picture through the opening, then the housing on top.
TEST(SqScene, HousingPlateLayers)
{
    for (int kind : {0, 2})
        for (int ext : {0, 1}) {
            SQParams p = plain();
            p.contact_shadow = 0.8;
            p.glass_tint = 0.3;
            p.tube_vignette = 0.7;
            p.housing_depth = 0.6;
            p.inner_shadow = 0.8;
            p.glass_hilite = 0.9;
            p.glass_fresnel = 0.7;
            p.housing_key = 1.1;
            p.bezel_glow = 0.9;
            p.bg_bright = 1.4;
            p.bg_type = 1;
            p.key_angle = 130;
            Screen s(p);
            SQG &g = s.g;
            // a plate of 48 x 40 texels, its quarter plane 12 x 10, with an
            // opening of 20 texels high round (24, 18)
            g.plate = 4;
            g.imat = 0;
            g.pw = 48;
            g.ph = 40;
            g.plw = 12;
            g.plh = 10;
            g.plsc = 0.25f;
            g.pkind = kind;
            g.pext = ext;
            g.pacx = 24;
            g.pacy = 18;
            g.pah = 20;
            // The planes lie one after another behind the 32 header floats: colour, then coverage
            // with opening and glass, then the quarter plane. The size below must cover all three.
            g.poffA = 32;
            g.poffB = 32 + 48 * 40;
            g.poffL = 32 + 2 * 48 * 40;
            // This can move the vector's storage, so bufs[5] is stale until it is set again after
            // filling.
            s.avg.resize(32 + 2 * 48 * 40 + 12 * 10);
            for (int y = 0; y < 40; y++)
                for (int x = 0; x < 48; x++) {
                    bool opening = fabsf(x + 0.5f - 24) < 16 && fabsf(y + 0.5f - 18) < 10.5f;
                    bool rim = fabsf(x + 0.5f - 24) < 18 && fabsf(y + 0.5f - 18) < 12.5f;
                    int r = (int)(255 * t_h2(x, y, 1)), gg = (int)(255 * t_h2(x, y, 2)), b = (int)(255 * t_h2(x, y, 3));
                    // Coverage is 0 in the opening, 128, 168 or 208 in a rim around it and 255
                    // elsewhere, so open, mixed and solid places all occur.
                    int alpha = opening ? 0 : rim ? 128 + (x % 3) * 40 : 255, mask = opening ? 255 : 0;
                    int glass = opening ? (int)(255 * t_h2(x, y, 4)) : 0;
                    s.avg[g.poffA + y * 48 + x] = (float)(r + 256 * gg + 65536 * b);
                    s.avg[g.poffB + y * 48 + x] = (float)(alpha + 256 * mask + 65536 * glass);
                }
            for (int y = 0; y < 10; y++)
                for (int x = 0; x < 12; x++)
                    s.avg[g.poffL + y * 12 + x] = (float)((int)(255 * t_h2(x, y, 5)) + 256 * (int)(255 * t_h2(x, y, 6)));
            s.bufs[5] = s.avg.data();
            PlateModel pm{g, s.avg.data()};
            const float A = g.asp, room = 0.35f + 0.65f * fminf(g.bg_bright, 3);
            int shown = 0, housing = 0;
            for (int j = 0; j < 70; j++)
                for (int i = 0; i < 90; i++) {
                    // raster points over the plate and past its edges
                    float u = -0.9f + 2.8f * i / 89, v = -0.6f + 2.4f * j / 69, x, y;
                    // Converted to the plane and back in float, so that the model works with the
                    // same rounded coordinates as the sampler.
                    plane_of(g, u, v, x, y);
                    float w = g.Hi[6] * x + g.Hi[7] * y + g.Hi[8];
                    u = (g.Hi[0] * x + g.Hi[1] * y + g.Hi[2]) / w;
                    v = (g.Hi[3] * x + g.Hi[4] * y + g.Hi[5]) / w;
                    // From housing units to texels: pah texels make up one screen height, and
                    // (pacx, pacy) is the opening's centre.
                    float hx = (u - 0.5f) * A, hy = v - 0.5f, px = g.pacx + hx * g.pah, py = g.pacy + hy * g.pah;
                    float hc[3], ha, mk, gl, sh, gw, col[3] = {0, 0, 0}, out[3];
                    pm.main(px, py, hc, ha, mk, gl);
                    pm.low(px, py, sh, gw);
                    // Under a solid housing nothing behind it is computed. Within the opening 1 -
                    // mk removes the contact shadow, which belongs to the wall and not to the
                    // picture.
                    if (ha < 0.999f) {
                        t_background(&g, s.avg.data(), x, y, col);
                        for (float &c : col)
                            c *= 1 - sat(0.85f * g.contact_shadow * sh) * (1 - mk);
                        if (mk > 0.001f) {
                            float e[3];
                            s.face(u, v, e);
                            float em = 1 - 0.55f * g.glass_tint;
                            // Only the kinds below 2 have the darkening toward the corners. The
                            // test runs kinds 0 and 2 to cover both.
                            if (kind < 2) {
                                float sx = hx / (A / 2), sy = 2 * hy;
                                em *= 1 - g.tube_vignette * 0.55f * smooth(0.15f, 1.15f, (sx * sx + sy * sy) / 2);
                            }
                            float d = (0.010f + 0.016f * g.housing_depth) * g.pah;
                            // Looks for the opening a little way toward the light. Where that
                            // point is already under the housing, the frame shades the glass. The
                            // distance is about 0.39 texels here.
                            float lit = pm.mask(px + g.Lk[0] * d, py + g.Lk[1] * d);
                            em *= 1 - g.inner_shadow * 0.55f * (1 - lit);
                            float rv = gl * (0.04f + 0.16f * g.glass_hilite) * room * (0.6f + 0.4f * g.glass_fresnel);
                            const float tint[3] = {0.96f, 0.98f, 1.04f};
                            for (int k = 0; k < 3; k++)
                                col[k] = mixf(col[k], e[k] * em + rv * tint[k], mk);
                            shown++;
                        }
                    }
                    // Housing colour lit by the key and the room, plus the screen's glow. Squaring
                    // gw draws the glow closer to the screen. The blend by ha puts the housing
                    // over all that came before.
                    if (ha > 0.001f) {
                        for (int k = 0; k < 3; k++)
                            col[k] = mixf(col[k], hc[k] * (g.housing_key * room + s.avg[k] * g.bezel_glow * 1.2f * gw * gw), ha);
                        housing++;
                    }
                    t_scene_sample(&g, s.bufs, x, y, out);
                    for (int k = 0; k < 3; k++)
                        ASSERT_NEAR(out[k], col[k], 1e-5f + 1e-4f * fabsf(col[k]))
                            << "kind " << kind << " extend " << ext << " at plate point " << px << " " << py << " channel " << k;
                }
            EXPECT_GT(shown, 300);
            EXPECT_GT(housing, 300);
        }
}

// ---------------------------------------------------------------- placement and cabinet sides

// Square to quadrilateral P0..P3 (u, v = (0,0), (1,0), (1,1), (0,1)).
void square_quad(const double *x, const double *y, double *M)
{
    // Projective matrix that takes the unit square to four given corners. sx and sy are 0 for a
    // parallelogram; then g and h stay 0 and the mapping is affine, which also avoids a needless
    // division. The corners must not be collinear.
    double sx = x[0] - x[1] + x[2] - x[3], sy = y[0] - y[1] + y[2] - y[3], g = 0, h = 0;
    if (!(fabs(sx) < 1e-12 && fabs(sy) < 1e-12)) {
        double dx1 = x[1] - x[2], dx2 = x[3] - x[2], dy1 = y[1] - y[2], dy2 = y[3] - y[2];
        double den = dx1 * dy2 - dx2 * dy1;
        g = (sx * dy2 - dx2 * sy) / den;
        h = (dx1 * sy - sx * dy1) / den;
    }
    const double m[9] = {x[1] - x[0] + g * x[1], x[3] - x[0] + h * x[3], x[0], y[1] - y[0] + g * y[1], y[3] - y[0] + h * y[3], y[0], g, h, 1};
    memcpy(M, m, sizeof m);
}

void inverse3(const double *m, double *o)
{
    // Inverse through the adjugate matrix. For a nearly singular matrix the factor is set to 1e18
    // instead of dividing, so the result is huge but not infinite.
    double a[9] = {m[4] * m[8] - m[5] * m[7], m[2] * m[7] - m[1] * m[8], m[1] * m[5] - m[2] * m[4],
                   m[5] * m[6] - m[3] * m[8], m[0] * m[8] - m[2] * m[6], m[2] * m[3] - m[0] * m[5],
                   m[3] * m[7] - m[4] * m[6], m[1] * m[6] - m[0] * m[7], m[0] * m[4] - m[1] * m[3]};
    double det = m[0] * a[0] + m[1] * a[3] + m[2] * a[6];
    double k = fabs(det) < 1e-18 ? 1e18 : 1 / det;
    for (int i = 0; i < 9; i++)
        o[i] = a[i] * k;
}

// Derives the block's matrices, normals, visibility and bounding box from the angles in double
// precision. The last row, with no rotation or taper, has no visible side and checks the empty
// case.
TEST(SqBlock, PlacementAndCabinetSideFacesFollowTheirConstruction)
{
    struct Case {
        double yaw, pitch, roll, depth, taper, pin;
    };
    const Case cases[] = {{55, 30, 0, 1.5, 0.1, 0}, {-40, -25, 12, 0.8, 0.3, 0.03}, {20, -50, -20, 0.4, 0, -0.02}, {0, 0, 0, 1, 0, 0}};
    for (const Case &c : cases) {
        SQParams p = plain();
        p.housing_mat = 3;
        p.yaw = c.yaw;
        p.pitch = c.pitch;
        p.roll = c.roll;
        p.cab_depth = c.depth;
        p.cab_taper = c.taper;
        p.pin_trx = c.pin;
        p.pin_bly = -c.pin;
        p.screen_cx = 0.05;
        p.screen_cy = -0.03;
        p.screen_scale = 0.7;
        p.bezel_l = 0.1;
        p.bezel_r = 0.14;
        p.bezel_t = 0.08;
        p.bezel_b = 0.2;
        SQG g;
        setup_g(&g, &p, 64, 36, 0, 0.0);
        const double A = p.screen_aspect, S = p.screen_scale, rad = 3.14159265358979 / 180;
        const double sy = sin(c.yaw * rad), cy = cos(c.yaw * rad), sp = sin(c.pitch * rad), cp = cos(c.pitch * rad);
        const double sr = sin(c.roll * rad), cr = cos(c.roll * rad);
        const double lx[4] = {-A * S / 2, A * S / 2, A * S / 2, -A * S / 2}, ly[4] = {-S / 2, -S / 2, S / 2, S / 2};
        const double pinx[4] = {p.pin_tlx, p.pin_trx, p.pin_brx, p.pin_blx}, piny[4] = {p.pin_tly, p.pin_try, p.pin_bry, p.pin_bly};
        double qx[4], qy[4], M[9], Hi[9];
        for (int k = 0; k < 4; k++) {
            // Perspective seen from 2.2 in front of the plane: a corner turned away has a larger z
            // and moves inward. Without yaw and pitch z is 2.2 and the size is unchanged. Roll,
            // position and the pinned corner offsets are applied after the projection, in that
            // order.
            double z = 2.2 + lx[k] * sy - ly[k] * sp, X = 2.2 * lx[k] * cy / z, Y = 2.2 * ly[k] * cp / z;
            qx[k] = X * cr - Y * sr + p.screen_cx + pinx[k];
            qy[k] = X * sr + Y * cr + p.screen_cy + piny[k];
        }
        // M goes from the unit square to the plane. The samplers need the opposite direction, so
        // the block holds the inverse.
        square_quad(qx, qy, M);
        inverse3(M, Hi);
        for (int k = 0; k < 9; k++)
            EXPECT_NEAR(g.Hi[k], Hi[k], 1e-5 * (1 + fabs(Hi[k]))) << "yaw " << c.yaw << " Hi " << k;
        // the body's corners, front and back
        double ox = (p.bezel_r - p.bezel_l) / 2, oy = (p.bezel_b - p.bezel_t) / 2;
        double bx = A / 2 + (p.bezel_l + p.bezel_r) / 2, by = 0.5 + (p.bezel_t + p.bezel_b) / 2;
        const double cx4[4] = {ox - bx, ox + bx, ox + bx, ox - bx}, cy4[4] = {oy - by, oy - by, oy + by, oy + by};
        double fx[4], fy[4], kx[4], ky[4], d = S * c.depth, q = c.taper;
        for (int k = 0; k < 4; k++) {
            // The front corners of the body go through the same matrix as the picture, so pinned
            // corners distort the housing along with the screen.
            double u = cx4[k] / A + 0.5, v = cy4[k] + 0.5, w = M[6] * u + M[7] * v + M[8];
            fx[k] = (M[0] * u + M[1] * v + M[2]) / w;
            fy[k] = (M[3] * u + M[4] * v + M[5]) / w;
            // The back is smaller by the taper, about the body's centre. Its depth is added along
            // the turned axis, and z is kept at 0.05 or more so that no corner passes behind the
            // viewer.
            double xb = ((cx4[k] - ox) * (1 - q) + ox) * S, yb = ((cy4[k] - oy) * (1 - q) + oy) * S;
            double zb = fmax(2.2 + xb * sy - yb * sp + d * cy * cp, 0.05);
            double Xb = 2.2 * (xb * cy - d * sy) / zb, Yb = 2.2 * (yb * cp + d * sp) / zb;
            double xf = cx4[k] * S, yf = cy4[k] * S, zf = fmax(2.2 + xf * sy - yf * sp, 0.05);
            double Xf = 2.2 * xf * cy / zf, Yf = 2.2 * yf * cp / zf, dX = Xb - Xf, dY = Yb - Yf;
            // Only the offset between back and front is taken from the pure projection and added
            // to the mapped front corner. The back thus follows the pinned corners too.
            kx[k] = fx[k] + dX * cr - dY * sr;
            ky[k] = fy[k] + dX * sr + dY * cr;
        }
        // Corner pairs of the faces left, right, top and bottom. dir and mid use the same order,
        // as do sideN, sideVis and Hs in the block.
        const int ea[4] = {3, 1, 0, 2}, eb[4] = {0, 2, 1, 3};
        const double dir[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
        const double mid[4][2] = {{ox - bx, oy}, {ox + bx, oy}, {ox, oy - by}, {ox, oy + by}};
        double box[4] = {1e9, 1e9, -1e9, -1e9};
        int shown = 0;
        for (int f = 0; f < 4; f++) {
            // Taper tips a face toward the back by its inset divided by the depth. The floor
            // avoids a division by zero for a cabinet of no depth.
            double sz = (f < 2 ? bx : by) * q / fmax(c.depth, 0.001);
            double n[3] = {dir[f][0], dir[f][1], sz}, nl = sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            for (double &x : n)
                x /= nl;
            double nz = n[2] * cy * cp + n[0] * sy - n[1] * sp, ny = n[1] * cp + n[2] * sp, nx = n[0] * cy - n[2] * sy;
            const double N[3] = {nx * cr - ny * sr, nx * sr + ny * cr, -nz};
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(g.sideN[3 * f + k], N[k], 1e-5) << "yaw " << c.yaw << " face " << f;
            double x = mid[f][0] * S, y = mid[f][1] * S;
            // A face is visible if its normal points against the line from the viewer to its
            // middle. The small margin drops faces seen exactly edge-on.
            double dot = (x * sy - y * sp + 2.2) * nz + x * cy * nx + y * cp * ny;
            int vis = dot < -1e-4;
            EXPECT_EQ(g.sideVis[f], vis) << "yaw " << c.yaw << " face " << f;
            if (!vis) {
                // Hidden faces must have a matrix of zeros, which gives w = 0 for any point and so
                // cannot be hit.
                for (int k = 0; k < 9; k++)
                    EXPECT_EQ(g.Hs[9 * f + k], 0.0f);
                continue;
            }
            shown++;
            // Corners of the face, ordered so that its first coordinate runs from the front edge
            // to the back and the second along the edge.
            double px[4] = {fx[ea[f]], kx[ea[f]], kx[eb[f]], fx[eb[f]]}, py[4] = {fy[ea[f]], ky[ea[f]], ky[eb[f]], fy[eb[f]]};
            double Mf[9], Hf[9];
            square_quad(px, py, Mf);
            inverse3(Mf, Hf);
            for (int k = 0; k < 9; k++)
                EXPECT_NEAR(g.Hs[9 * f + k], Hf[k], 1e-4 * (1 + fabs(Hf[k]))) << "yaw " << c.yaw << " face " << f << " Hs " << k;
            for (int k = 0; k < 4; k++) {
                box[0] = fmin(box[0], px[k]);
                box[1] = fmin(box[1], py[k]);
                box[2] = fmax(box[2], px[k]);
                box[3] = fmax(box[3], py[k]);
            }
        }
        // Without a visible face the box keeps its inverted start values, the minimum above the
        // maximum, so no point lies in it. The relative tolerance is what makes values of 1e9
        // comparable.
        for (int k = 0; k < 4; k++)
            EXPECT_NEAR(g.sideBox[k], box[k], 1e-5 * (1 + fabs(box[k]))) << "yaw " << c.yaw << " box " << k;
        if (c.yaw != 0) {
            EXPECT_GE(shown, 2);
        }
    }
}

int side_model(const SQG &g, float x, float y, float *out)
{
    const float A = g.asp;
    // Faces are tried in order and the first one that contains the point is shaded. The return
    // value tells whether there was any; out is left alone if not.
    for (int f = 0; f < 4; f++) {
        if (!g.sideVis[f])
            continue;
        const float *H = g.Hs + 9 * f;
        float w = H[6] * x + H[7] * y + H[8];
        if (w <= 1e-9f)
            continue;
        float s = (H[0] * x + H[1] * y + H[2]) / w, t = (H[3] * x + H[4] * y + H[5]) / w;
        if (!(s >= 0 && s <= 1 && t >= 0 && t <= 1))
            continue;
        float elen = f < 2 ? 1 + g.bezel_t + g.bezel_b : A + g.bezel_l + g.bezel_r;
        float rc = g.bezel_radius / fmaxf(elen, 0.1f);
        // Leaves out both ends of a face over 0.8 of the corner radius, as the body's corners are
        // round and the flat face does not reach them.
        if (t < 0.8f * rc || t > 1 - 0.8f * rc)
            continue;
        // Texture coordinates use the true depth. Top and bottom swap the two, so the pattern runs
        // from front to back on all four faces.
        float d = s * g.cab_depth, alb[3] = {g.bez[0], g.bez[1], g.bez[2]}, bx, by;
        if (f < 2)
            surface_of(g, g.imat, d, 2 * t, alb, bx, by);
        else
            surface_of(g, g.imat, 2 * t, d, alb, bx, by);
        Mat m = mat_of(g.imat);
        float rough = fminf(fmaxf(m.rough * (0.4f + 1.2f * g.housing_rough), 0.03f), 1.0f);
        float ao = 0.8f - 0.25f * s;
        float edge = expf(-s * g.cab_depth / 0.006f) * g.housing_rim * 0.03f;
        // Ventilation slots on the top face of cabinets deeper than 0.35: 40 periods along the
        // width, each open for 0.3 of its length.
        if (f == 2 && g.cab_depth > 0.35f && s > 0.45f && s < 0.85f && t > 0.2f && t < 0.8f) {
            float fr = fracf(40 * t);
            if (fr > 0.2f && fr < 0.5f)
                ao *= 0.45f;
        }
        light_of(g, x - g.screen_cx, y - g.screen_cy, g.sideN[3 * f] + 0.3f * bx, g.sideN[3 * f + 1] + 0.3f * by, g.sideN[3 * f + 2], alb,
                 rough, m.f0, m.metal, m.aniso, ao, out);
        for (int k = 0; k < 3; k++)
            out[k] += edge;
        return 1;
    }
    return 0;
}

TEST(SqHousing, CabinetSidesShadeLikeTheirModel)
{
    for (int mat : {2, 4, 5})
        for (double yaw : {55.0, -35.0}) {
            SQParams p = plain();
            p.housing_mat = mat;
            p.yaw = yaw;
            p.pitch = yaw > 0 ? 30 : -20;
            p.cab_depth = yaw > 0 ? 1.2 : 0.6;
            p.cab_taper = 0.15;
            p.bezel_radius = 0.08;
            p.housing_rim = 1.3;
            p.screen_cx = 0.05;
            Screen s(p);
            int on = 0;
            for (int j = 0; j < 80; j++)
                for (int i = 0; i < 120; i++) {
                    // The colour starts at -1, so a hit that did not write it would fail the
                    // comparison.
                    float x = -0.95f + 1.9f * i / 119, y = -0.55f + 1.1f * j / 79, out[3] = {-1, -1, -1}, want[3];
                    int hit = t_hz_side(&s.g, x, y, out), wh = side_model(s.g, x, y, want);
                    ASSERT_EQ(hit, wh) << "material " << mat << " yaw " << yaw << " at " << x << " " << y;
                    if (!wh)
                        continue;
                    on++;
                    for (int k = 0; k < 3; k++)
                        ASSERT_NEAR(out[k], want[k], 1e-4f + 3e-4f * fabsf(want[k])) << "material " << mat << " at " << x << " " << y;
                }
            EXPECT_GT(on, 50) << mat << " " << yaw;
        }
}

// ---------------------------------------------------------------- macro camera

double fbm1_model(int seed, int octaves, double x)
{
    // Independent version of the camera's noise, with a range of -1 to 1. Each octave doubles the
    // frequency, halves the weight and uses a new hash state. Dividing by the sum of the weights
    // restores the range.
    uint32_t xs = (uint32_t)seed * 0x27D4EB2Fu;
    double sum = 0, ws = 0, amp = 1;
    for (int i = 0; i < octaves; i++) {
        double e = ldexp(x, i) + 7.31 * i;
        // The lattice index wraps at 1048576, and the detour over a signed 64-bit integer gives
        // negative positions a defined bit pattern. The cast of a negative double straight to
        // unsigned would be undefined.
        uint32_t j = (uint32_t)(long long)fmod(floor(e), 1048576.0);
        uint32_t h = nr_hmix(xs);
        auto value = [&](uint32_t jj) { return (double)(nr_hmix(h ^ (jj * 0x9E3779B1u)) & 0xFFFFFFu) / 16777216.0; };
        // Interpolates between two lattice values of 24 bits each with a smooth step, so the
        // motion has no kinks at lattice points.
        double sfr = e - floor(e), v = value(j) + (value(j + 1) - value(j)) * sfr * sfr * (3 - 2 * sfr);
        sum += (2 * v - 1) * amp;
        ws += amp;
        amp /= 2;
        xs += 97513827u;
    }
    return sum / ws;
}

struct CamModel {
    double C[3], R[3], D[3], F[3], flen, target[2], focus[2], fp[3], fnrm[3], zoom;
};

// Tells whether the whole frame shows glass at focal length f, by sending 24 rays from the frame's
// border. A ray that misses the plane counts as outside.
bool inside_model(const SQParams &p, const CamModel &m, int W, int H, double f)
{
    const double A = p.screen_aspect, S = p.screen_scale;
    // the border clockwise from the top-left corner, six points an edge
    const double start[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, step[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    for (int e = 0; e < 4; e++)
        for (int k = 0; k < 6; k++) {
            double px = (start[e][0] + step[e][0] * k / 6.0) * W, py = (start[e][1] + step[e][1] * k / 6.0) * H;
            double x = (px - W / 2.0) / H, y = (py - H / 2.0) / H, s = 1 + p.cam_distort * (x * x + y * y), d[3];
            for (int i = 0; i < 3; i++)
                d[i] = m.F[i] * f + m.R[i] * x * s + m.D[i] * y * s;
            if (d[2] > -1e-9)
                return false;
            double tau = -m.C[2] / d[2];
            double dx = fabs(m.C[0] + tau * d[0] - p.screen_cx) / S, dy = fabs(m.C[1] + tau * d[1] - p.screen_cy) / S;
            // The usable glass is smaller than the screen by a margin for bulge and inset. The
            // corner radius is limited to the half sizes, and the return below uses the usual
            // distance to a rounded rectangle, positive outside.
            double mg = 0.07 * p.bulge + 0.012 + p.inset, hx = A / 2 - mg, hy = 0.5 - mg;
            double rr = fmin(fmin(fmax(p.corner_radius, p.glass_radius), hx), hy);
            double qx = dx - (hx - rr), qy = dy - (hy - rr);
            if (fmin(fmax(qx, qy), 0.0) + hypot(fmax(qx, 0.0), fmax(qy, 0.0)) - rr > 0)
                return false;
        }
    return true;
}

// Leaves a vector of nearly no length as it is instead of dividing by zero.
void norm_d(double *v)
{
    double l = sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (l > 1e-12)
        for (int k = 0; k < 3; k++)
            v[k] /= l;
}

// Full camera solution for one moment: target with drift and reading motion, position on a sphere
// around it, orientation with roll and hand shake, focal length, and the plane of focus. The noise
// numbers 301 to 310 give each motion its own course, and the seed shifts them together.
CamModel solve_model(const SQParams &p, int W, int H, double t)
{
    CamModel m;
    memset(&m, 0, sizeof m);
    const double sp = p.mc_speed, hh = p.mc_handheld, ad = p.mc_angle_drift, A = p.screen_aspect, S = p.screen_scale;
    const int l = 7 * (int)p.seed;
    auto n = [&](int k, int oct, double x) { return fbm1_model(l + k, oct, x); };
    auto sm = [](double v) {
        v = fmin(fmax(v, 0.0), 1.0);
        return v * v * (3 - 2 * v);
    };
    const double rd = 3.14159265358979323846 / 180;
    m.target[0] = p.mc_target_x + 0.16 * p.mc_drift * n(301, 2, 0.11 * t * sp);
    m.target[1] = p.mc_target_y + 0.11 * p.mc_drift * n(302, 2, 0.09 * t * sp + 3.7);
    if (p.mc_read > 0) {
        // Reading along lines of text. r is the position within the current line: 84 percent of it
        // sweeps from left to right and the rest returns quickly.
        double r = 0.06 * t * sp, line = floor(r);
        r -= line;
        // Up to 1 the setting widens the sweep through a; above 1 a stays at 1 and M stretches it
        // horizontally only.
        double a = fmin(p.mc_read, 1.0), w = 0.28 * a, M = fmax(p.mc_read, 1.0);
        double c = r < 0.84 ? 2 * sm(r / 0.84) - 1 : 1 - 2 * sm((r - 0.84) / 0.16);
        int k = (int)fmod(line, 5);
        double b = r >= 0.84 ? sm((r - 0.84) / 0.16) : 0;
        // Height of the current and the next of five lines, from 0.09 down to -0.09 in steps of
        // 0.045. After the fifth it goes back to the first. The change takes place during the
        // return sweep, through b.
        double yk = (2 - k) * 0.045, yn = (2 - ((k + 1) % 5)) * 0.045;
        m.target[0] += 1.7778 * w * M * c * 0.5 / fmax(A, 0.3);
        m.target[1] += 1.2 * a * (yk + (yn - yk) * b);
    }
    // Orbit and tilt are limited to 80 degrees after the noise is added. The camera therefore
    // stays in front of the plane: E is at least cos(80)^2, about 0.03.
    double orbit = fmin(fmax(p.mc_orbit + 11 * ad * n(303, 2, 0.055 * t * sp + 11.3), -80.0), 80.0);
    double tilt = fmin(fmax(p.mc_tilt + 7 * ad * n(304, 2, 0.047 * t * sp + 5.1), -80.0), 80.0);
    double roll = p.mc_roll + 2 * ad * n(305, 2, 0.04 * t * sp + 2.9) + 0.45 * hh * n(306, 3, 0.9 * t * sp + 1.1);
    double E = cos(orbit * rd) * cos(tilt * rd), Fo = sin(orbit * rd) * cos(tilt * rd), G = sin(tilt * rd);
    double dist = p.mc_distance * S * (1 + 0.018 * hh * n(307, 2, 0.6 * t * sp + 8.2));
    // Target coordinates count upward while y on the plane grows downward, hence 0.5 - target[1].
    double T[3] = {p.screen_cx + A * S * (m.target[0] - 0.5), p.screen_cy + S * (0.5 - m.target[1]), 0};
    m.C[0] = T[0] + dist * Fo;
    m.C[1] = T[1] - dist * G;
    m.C[2] = dist * E;
    // Viewing direction from the camera to the target and a right vector parallel to the
    // horizontal. Their cross product points down, so with no rotation the axes are (1, 0, 0), (0,
    // 1, 0) and (0, 0, -1).
    double f0[3] = {-Fo, G, -E}, r0[3] = {E, 0, -Fo};
    norm_d(r0);
    double d0[3] = {r0[1] * f0[2] - r0[2] * f0[1], r0[2] * f0[0] - r0[0] * f0[2], r0[0] * f0[1] - r0[1] * f0[0]};
    norm_d(d0);
    double cr = cos(roll * rd), sr = sin(roll * rd), r1[3], d1[3], f1[3];
    for (int i = 0; i < 3; i++) {
        r1[i] = r0[i] * cr + d0[i] * sr;
        d1[i] = d0[i] * cr - r0[i] * sr;
    }
    double a = -0.55 * hh * n(308, 3, 1.25 * t * sp + 4.4) * rd, b = -0.45 * hh * n(309, 3, 1.05 * t * sp + 9.9) * rd;
    for (int i = 0; i < 3; i++) {
        // Hand shake turns the camera first sideways and then up and down. Each pair is computed
        // from the old axes, which keeps the three perpendicular; using an updated axis within a
        // pair would skew them.
        m.R[i] = r1[i] * cos(a) - f0[i] * sin(a);
        f1[i] = f0[i] * cos(a) + r1[i] * sin(a);
    }
    for (int i = 0; i < 3; i++) {
        m.F[i] = f1[i] * cos(b) + d1[i] * sin(b);
        m.D[i] = d1[i] * cos(b) - f1[i] * sin(b);
    }
    // Focal length in units of the frame height, for a frame 24 mm high: 50 mm gives about 2.08.
    double f = p.mc_focal / 24, res = f;
    if (p.mc_autozoom > 0.5 && !inside_model(p, m, W, H, f)) {
        double hi = 96 * f, lo = f;
        // Zooms in until the frame shows only glass. The search halves the ratio in 26 steps, so a
        // range of 96 shrinks to about 7e-8 in relative terms. hi stays the side that fits; if
        // even 96 times does not fit, that largest value is used.
        if (inside_model(p, m, W, H, hi)) {
            for (int i = 0; i < 26; i++) {
                double mid = sqrt(lo * hi);
                if (inside_model(p, m, W, H, mid))
                    hi = mid;
                else
                    lo = mid;
            }
        }
        res = hi;
    }
    m.flen = res;
    m.zoom = res / f;
    m.focus[0] = p.mc_focus_mode > 0.5 ? p.mc_focus_x : m.target[0];
    m.focus[1] = p.mc_focus_mode > 0.5 ? p.mc_focus_y : m.target[1];
    double P[3] = {p.screen_cx + A * S * (m.focus[0] - 0.5), p.screen_cy + S * (0.5 - m.focus[1]), 0};
    // Moves the focus point along the line from the camera: 1 is on the screen, above it behind
    // and below it in front.
    double k = 1 + 0.5 * (p.mc_focus_off + 0.22 * p.mc_pull * n(310, 2, 0.13 * t * sp + 6.6));
    for (int i = 0; i < 3; i++)
        m.fp[i] = m.C[i] + k * (P[i] - m.C[i]);
    double pt = p.mc_plane_tilt * rd, sw = p.mc_plane_swing * rd;
    // Normal of the plane of focus: facing back at the camera without tilt or swing, turned by the
    // tilt around the right axis and then by the swing toward R.
    for (int i = 0; i < 3; i++)
        m.fnrm[i] = cos(sw) * (m.D[i] * sin(pt) - m.F[i] * cos(pt)) + m.R[i] * sin(sw);
    return m;
}

TEST(SqCamera, SolveFollowsTheModelWithEveryMotion)
{
    // The noise is checked first and almost exactly, at whole, negative and large positions, since
    // all the camera motions below depend on it.
    for (double x : {0.0, 0.37, 5.5, -3.25, 1000.1})
        for (int oct : {2, 3})
            for (int seed : {7, 301, -5})
                EXPECT_NEAR(fbm1(seed, oct, x), fbm1_model(seed, oct, x), 1e-12) << seed << " " << oct << " " << x;
    struct Case {
        double orbit, tilt, roll, dist, focal, drift, read, angle, pull, hand, speed, ptilt, pswing, zoom, fmode, foff, distort;
    };
    const Case cases[] = {{0, 0, 0, 0.6, 50, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0},
                          {30, -20, 5, 0.8, 35, 1.2, 0, 1.5, 0.8, 1.1, 1.3, 20, 15, 1, 0, 0.2, 0.1},
                          {-60, 40, -10, 1.5, 85, 0.5, 1.6, 0.7, 0, 0.4, 2, -30, 0, 0, 1, -0.3, -0.2},
                          {75, 75, 0, 0.3, 24, 0, 0.6, 2, 1.5, 2, 0.7, 0, 40, 1, 0, 0, 0.3}};
    for (const Case &c : cases)
        for (double t : {0.0, 3.7, 12.9}) {
            SQParams p = plain();
            p.mc_on = 1;
            p.mc_orbit = c.orbit;
            p.mc_tilt = c.tilt;
            p.mc_roll = c.roll;
            p.mc_distance = c.dist;
            p.mc_focal = c.focal;
            p.mc_drift = c.drift;
            p.mc_read = c.read;
            p.mc_angle_drift = c.angle;
            p.mc_pull = c.pull;
            p.mc_handheld = c.hand;
            p.mc_speed = c.speed;
            p.mc_plane_tilt = c.ptilt;
            p.mc_plane_swing = c.pswing;
            p.mc_autozoom = c.zoom;
            p.mc_focus_mode = c.fmode;
            p.mc_focus_x = 0.3;
            p.mc_focus_y = 0.7;
            p.mc_focus_off = c.foff;
            p.cam_distort = c.distort;
            p.seed = 3;
            p.bulge = 0.1;
            p.corner_radius = 0.05;
            MacroCam mc;
            sq_cam_solve(&p, 160, 90, &mc, t);
            CamModel w = solve_model(p, 160, 90, t);
            const double *got[9] = {mc.C, mc.R, mc.D, mc.F, mc.fp, mc.fnrm}, *want[9] = {w.C, w.R, w.D, w.F, w.fp, w.fnrm};
            const char *names[6] = {"C", "R", "D", "F", "fp", "fnrm"};
            for (int v = 0; v < 6; v++)
                for (int k = 0; k < 3; k++)
                    EXPECT_NEAR(got[v][k], want[v][k], 1e-9) << names[v] << k << " orbit " << c.orbit << " t " << t;
            // The focal length comes from a search, so it is compared less strictly than the
            // vectors, which are computed directly.
            EXPECT_NEAR(mc.flen, w.flen, 1e-6 * w.flen) << "orbit " << c.orbit << " t " << t;
            EXPECT_NEAR(mc.zoom, w.zoom, 1e-6 * w.zoom);
            EXPECT_NEAR(mc.fmm, 24 * w.flen, 1e-5 * w.flen);
            for (int k = 0; k < 2; k++) {
                EXPECT_NEAR(mc.target[k], w.target[k], 1e-12);
                EXPECT_NEAR(mc.focus[k], w.focus[k], 1e-12);
            }
            // projection and its inverse through the solved camera
            for (double u : {0.2, 0.5, 0.83})
                for (double v : {0.1, 0.6}) {
                    double a = (u - 0.5) * p.screen_aspect * p.screen_scale + p.screen_cx - mc.C[0];
                    double b = (0.5 - v) * p.screen_scale + p.screen_cy - mc.C[1], cc = -mc.C[2];
                    double depth = mc.F[0] * a + mc.F[1] * b + mc.F[2] * cc;
                    double px = -1, py = -1;
                    int ok = sq_cam_project(&mc, u, v, &px, &py);
                    // The projection must succeed exactly when the point lies in front of the
                    // camera.
                    ASSERT_EQ(ok, depth > 1e-9);
                    if (!ok)
                        continue;
                    double x = mc.flen * (mc.R[0] * a + mc.R[1] * b + mc.R[2] * cc) / depth;
                    double y = mc.flen * (mc.D[0] * a + mc.D[1] * b + mc.D[2] * cc) / depth, ex = x, ey = y;
                    // Undoes the lens distortion by repeated division, since the formula gives the
                    // ray for a pixel and not the reverse. It stops if the divisor nears 0.
                    for (int it = 0; it < 12; it++) {
                        double dv = 1 + c.distort * (ex * ex + ey * ey);
                        if (fabs(dv) < 1e-6)
                            break;
                        ex = x / dv;
                        ey = y / dv;
                    }
                    EXPECT_NEAR(px, ex * 90 + 80, 1e-6);
                    EXPECT_NEAR(py, ey * 90 + 45, 1e-6);
                    double uu, vv;
                    // Going back to the screen is compared only without distortion, where the
                    // projection has a direct inverse. With distortion the repeated division is an
                    // approximation.
                    if (sq_cam_unproject(&mc, px, py, &uu, &vv) && fabs(c.distort) < 1e-12) {
                        EXPECT_NEAR(uu, u, 1e-6);
                        EXPECT_NEAR(vv, v, 1e-6);
                    }
                }
        }
}

} // namespace
