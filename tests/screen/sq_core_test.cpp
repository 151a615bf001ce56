// Display engine: settings table, device and camera presets, the Macro
// Camera and the per-frame kernel parameter block.
#include <gtest/gtest.h>

#include <math.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "nr_prelude.h" // nr_hmix
#include "sq_core.h"
#include "sq_presets.h"

// Checks the path from a settings record to what a frame uses, with exact numbers wherever the
// result can be worked out by hand. A test starts from sq_defaults or a preset, changes a few
// SQParams fields, then either packs them with setup_g into the SQG block or solves a MacroCam
// with sq_cam_solve and reads the result back. Records are often filled with junk bytes first, so
// a field that nobody writes shows up. Tests share no records, but the adaptive switch reads a
// process-wide environment variable, which its test has to clear again.
struct SQCamPreset {
    const char *id;
    const char *label;
    double v[18];
};
#define SQ_TABLES_PLACEMENT
#include "sq_tables.inc"

namespace {

// Returned by value, so a test can change its copy without touching another test's record.
SQParams defaults()
{
    SQParams p;
    sq_defaults(&p);
    return p;
}

// Packs one frame's block from a record. Size, frame number and time have defaults, so a test
// names just the ones it depends on.
SQG frame_block(const SQParams &p, int W = 1920, int H = 1080, int frame = 0, double t = 0)
{
    SQG g;
    // The 0xAB fill makes a field that setup_g forgets hold garbage. With a zeroed block, the many
    // checks that expect 0 would pass even if nothing had been written.
    memset(&g, 0xAB, sizeof g);
    setup_g(&g, &p, W, H, frame, t);
    return g;
}

// ---------------------------------------------------------------- settings table

TEST(SqSettings, TableRowsMatchTheRecord)
{
    // The row count ties the tests together: SQG keeps one 4-byte float per row, so 201 rows end
    // at byte 804, where SizeAndOffsets expects W. Adding a setting moves both.
    int n = 0;
    const SQParamInfo *t = sq_param_table(&n);
    ASSERT_EQ(n, 201);
    // The count pointer is optional: null must still return the same table.
    EXPECT_EQ(sq_param_table(nullptr), t);
    EXPECT_STREQ(t[0].name, "screen_aspect");
    EXPECT_STREQ(t[150].name, "time");
    EXPECT_STREQ(t[169].name, "ss");
    EXPECT_STREQ(t[200].name, "mc_ae_bias");
    EXPECT_STREQ(t[77].label, "Subpixel Mask");
    EXPECT_EQ(t[150].lo, -1e6);
    EXPECT_EQ(t[150].hi, 1e6);
    for (int i = 0; i < n; i++) {
        // Row i describes the double at byte 8 * i of SQParams, so "time" in row 150 sits at byte
        // 1200. Inserting a field in the record without its row in the same place breaks every
        // later offset.
        EXPECT_EQ(t[i].offset, (size_t)8 * i) << t[i].name;
        EXPECT_LE(t[i].lo, t[i].def) << t[i].name;
        EXPECT_LE(t[i].def, t[i].hi) << t[i].name;
        EXPECT_GE(t[i].group, 0);
        EXPECT_LE(t[i].group, 6);
        // Groups never step back down the table, so each group is one unbroken run of rows.
        if (i > 0) {
            EXPECT_GE(t[i].group, t[i - 1].group) << t[i].name;
        }
        // Compares each name with all earlier ones. ASSERT ends the test at the first duplicate,
        // since a lookup by name could then reach just one of the two rows.
        for (int j = 0; j < i; j++)
            ASSERT_STRNE(t[i].name, t[j].name);
    }
    // group boundaries
    EXPECT_EQ(t[72].group, 0);
    EXPECT_EQ(t[73].group, 1);
    EXPECT_EQ(t[170].group, 5);
    EXPECT_EQ(t[171].group, 6);
}

TEST(SqSettings, DefaultsOverwriteEveryField)
{
    SQParams p;
    // NaN compares unequal to everything, itself included, so a field that sq_defaults skips fails
    // the equality check below.
    memset(&p, 0xFF, sizeof p); // NaN everywhere
    sq_defaults(&p);
    int n;
    const SQParamInfo *t = sq_param_table(&n);
    for (int i = 0; i < n; i++)
        EXPECT_EQ(sq_get(&p, i), t[i].def) << t[i].name;
    // Applying the defaults on top of the defaults must change nothing, down to the last byte.
    SQParams q = p;
    sq_defaults(&q);
    EXPECT_EQ(memcmp(&p, &q, sizeof p), 0);
    EXPECT_EQ(p.screen_aspect, 1.7778);
    EXPECT_EQ(p.mask_count, 400);
    EXPECT_EQ(p.key_angle, 125);
}

TEST(SqSettings, FramesNeeded)
{
    // The cases sit on both sides of each step. Persistence up to and including 0.001 needs no
    // earlier frame, or one if interlace is on; up to 0.3 gives 2, up to 0.6 gives 3, and above
    // that 4. Interlace adds nothing once persistence asks for frames: 0.98 with interlace 1 is
    // still 4.
    struct {
        double persistence, interlace;
        int want;
    } cases[] = {{0.001, 0, 0},    {0.001, 0.2, 1}, {0.0011, 0, 2}, {0.0011, 1, 2}, {0.3, 0, 2},
                 {0.3001, 0, 3},   {0.6, 0, 3},     {0.6001, 0, 4}, {0.98, 1, 4},   {0, 0, 0}};
    for (auto &c : cases) {
        SQParams p = defaults();
        p.persistence = c.persistence;
        p.interlace = c.interlace;
        EXPECT_EQ(sq_frames_needed(&p), c.want) << c.persistence << " " << c.interlace;
    }
}

TEST(SqSettings, IntConversionsSaturate)
{
    // Casting NaN or an out-of-range double straight to int is undefined in C++, so these helpers
    // have to settle such values first: NaN becomes 0 and the rest stop at the int limits.
    EXPECT_EQ(sq_trunc_i(NAN), 0);
    EXPECT_EQ(sq_trunc_i(1e300), 2147483647);
    // The lowest int is written as a subtraction because 2147483648 does not fit an int literal.
    EXPECT_EQ(sq_trunc_i(-1e300), -2147483647 - 1);
    EXPECT_EQ(sq_trunc_i(INFINITY), 2147483647);
    EXPECT_EQ(sq_trunc_i(1.9), 1);
    // Truncation goes toward zero, so -1.9 gives -1 and not -2.
    EXPECT_EQ(sq_trunc_i(-1.9), -1);
    EXPECT_EQ(sq_round_i(10.6), 11);
    EXPECT_EQ(sq_round_i(NAN), 0);
}

// ---------------------------------------------------------------- parameter block

TEST(SqBlock, SizeAndOffsets)
{
    // The last field, plsc, starts at 1408 and takes 4 bytes, which gives 1412 with no tail
    // padding. The block is read by raw offset, so size and order are part of its contract.
    EXPECT_EQ(sizeof(SQG), 1412u);
    EXPECT_EQ(offsetof(SQG, screen_aspect), 0u);
    EXPECT_EQ(offsetof(SQG, time), 600u);
    EXPECT_EQ(offsetof(SQG, mc_ae_bias), 800u);
    // Gaps between neighbours give the array sizes. Hs runs from 1112 to 1256, 144 bytes or 36
    // floats: a 3x3 matrix for each of four faces. sideN takes 48 bytes, three floats per face.
    struct {
        size_t got, want;
        const char *name;
    } f[] = {
        {offsetof(SQG, W), 804, "W"},           {offsetof(SQG, H), 808, "H"},
        {offsetof(SQG, rx), 812, "rx"},         {offsetof(SQG, ry), 816, "ry"},
        {offsetof(SQG, mask), 820, "mask"},     {offsetof(SQG, irecon), 824, "irecon"},
        {offsetof(SQG, sw), 828, "sw"},         {offsetof(SQG, frame), 836, "frame"},
        {offsetof(SQG, have_prev), 844, "have_prev"}, {offsetof(SQG, iss), 848, "iss"},
        {offsetof(SQG, iseed), 856, "iseed"},   {offsetof(SQG, dofN), 864, "dofN"},
        {offsetof(SQG, pad0), 872, "pad0"},     {offsetof(SQG, asp), 876, "asp"},
        {offsetof(SQG, gflick), 884, "gflick"}, {offsetof(SQG, fs), 896, "fs"},
        {offsetof(SQG, lod0), 900, "lod0"},     {offsetof(SQG, bez), 908, "bez"},
        {offsetof(SQG, mean_cell), 920, "mean_cell"}, {offsetof(SQG, mean_phys), 932, "mean_phys"},
        {offsetof(SQG, Hi), 944, "Hi"},         {offsetof(SQG, C), 980, "C"},
        {offsetof(SQG, F), 1016, "F"},          {offsetof(SQG, flen), 1028, "flen"},
        {offsetof(SQG, coc_k), 1036, "coc_k"},  {offsetof(SQG, max_blur_px), 1044, "max_blur_px"},
        {offsetof(SQG, ae_target), 1060, "ae_target"}, {offsetof(SQG, miss_r), 1064, "miss_r"},
        {offsetof(SQG, fp), 1076, "fp"},        {offsetof(SQG, fnrm), 1088, "fnrm"},
        {offsetof(SQG, Lk), 1100, "Lk"},        {offsetof(SQG, Hs), 1112, "Hs"},
        {offsetof(SQG, sideN), 1256, "sideN"},  {offsetof(SQG, sideBox), 1304, "sideBox"},
        {offsetof(SQG, sideVis), 1320, "sideVis"}, {offsetof(SQG, adaptive), 1336, "adaptive"},
        {offsetof(SQG, imat), 1340, "imat"},    {offsetof(SQG, plate), 1348, "plate"},
        {offsetof(SQG, pw), 1352, "pw"},        {offsetof(SQG, plw), 1360, "plw"},
        {offsetof(SQG, poffA), 1368, "poffA"},  {offsetof(SQG, pkind), 1380, "pkind"},
        {offsetof(SQG, pext), 1384, "pext"},    {offsetof(SQG, pad2), 1388, "pad2"},
        {offsetof(SQG, pacx), 1396, "pacx"},    {offsetof(SQG, pah), 1404, "pah"},
        {offsetof(SQG, plsc), 1408, "plsc"},
    };
    for (auto &e : f)
        EXPECT_EQ(e.got, e.want) << e.name;
    // each setting's float sits at 4 n, in table order
    int n;
    const SQParamInfo *t = sq_param_table(&n);
    SQParams p = defaults();
    SQG g = frame_block(p);
    // Reads the front of the block as a plain float array, which works because the settings come
    // first and in table order.
    const float *head = reinterpret_cast<const float *>(&g);
    // Three settings are left out because setup_g may store a computed value for them instead of a
    // copy. MacroCameraFields shows one case: a dust setting of 0.2 arrives as 0.7.
    for (int i = 0; i < n; i++)
        if (i != SQ_I(reflect_soft) && i != SQ_I(dust) && i != SQ_I(smudge)) {
            EXPECT_EQ(head[i], (float)t[i].def) << t[i].name;
        }
}

TEST(SqBlock, DefaultsAt1080)
{
    SQParams p = defaults();
    SQG g = frame_block(p, 1920, 1080, 7, 0.25);
    EXPECT_EQ(g.W, 1920);
    EXPECT_EQ(g.H, 1080);
    EXPECT_EQ(g.sw, 1920);
    EXPECT_EQ(g.sh, 1080);
    EXPECT_EQ(g.frame, 7);
    EXPECT_EQ(g.anim, 1);
    EXPECT_EQ(g.rx, 1280);
    // With no signal height set, it comes from the width: 1280 / 1.7778 is 719.99, which rounds to
    // 720.
    EXPECT_EQ(g.ry, 720);
    EXPECT_EQ(g.iss, 3);
    EXPECT_EQ(g.iseed, 1);
    EXPECT_EQ(g.gflick, 1.0f);
    EXPECT_EQ(g.fs, 1.0f);
    EXPECT_EQ(g.lod0, 1.3f);
    EXPECT_EQ(g.lod1, 3.2f);
    EXPECT_EQ(g.cam, 0);
    EXPECT_EQ(g.plate, 0);
    EXPECT_EQ(g.imat, 0);
    EXPECT_EQ(g.adaptive, 0);
    EXPECT_EQ(g.have_prev, 0);
    EXPECT_EQ(g.pw, 0);
    EXPECT_EQ(g.plsc, 0.0f);
    EXPECT_EQ(g.t, 0.25f);
    // Hi is a row-major 3x3 matrix from screen position to the unit square. The default scale is
    // 0.86, so v = y / 0.86 + 0.5, where 1 / 0.86 = 1.16279. For u the divisor is 0.86 * 1.7778 =
    // 1.5289, which gives 0.65406.
    const float hi[9] = {0.65406f, 0, 0.5f, 0, 1.16279f, 0.5f, 0, 0, 1};
    for (int k = 0; k < 9; k++)
        EXPECT_NEAR(g.Hi[k], hi[k], 1e-5) << k;
    EXPECT_EQ(g.miss_r, 0.0015f);
    EXPECT_EQ(g.miss_b, 0.0015f);
    // Lk is a unit vector built from key_angle 125: its first two parts are 0.81388 * cos 125 and
    // -0.81388 * sin 125. The minus sign is there because y grows downward.
    EXPECT_NEAR(g.Lk[0], -0.46682f, 1e-5);
    EXPECT_NEAR(g.Lk[1], -0.66669f, 1e-5);
    EXPECT_NEAR(g.Lk[2], 0.58104f, 1e-5);
    EXPECT_NEAR(g.bez[0], 0.0048963f, 1e-6); // sRGB 0.06
    // An empty box is stored inside out, minimum 1e9 and maximum -1e9, so the first point added
    // would replace both ends. No side face shows here, so it stays that way.
    EXPECT_EQ(g.sideBox[0], 1e9f);
    EXPECT_EQ(g.sideBox[2], -1e9f);
    for (int f = 0; f < 4; f++)
        EXPECT_EQ(g.sideVis[f], 0);
    // no mask: every mean 1
    for (int k = 0; k < 3; k++) {
        EXPECT_FLOAT_EQ(g.mean_cell[k], 1.0f);
        EXPECT_FLOAT_EQ(g.mean_phys[k], 1.0f);
    }
}

TEST(SqBlock, SignalGridAndChoiceConversions)
{
    // A resolution of 0, 0.5 or NaN means automatic: 1280 across, and a height of width / aspect,
    // as in 1280 / 0.75 = 1707. Dividing by an aspect of 0 gives infinity, which saturates, while
    // a negative or NaN aspect ends at the minimum of 1.
    struct {
        double res_x, res_y, aspect;
        int rx, ry;
    } cases[] = {
        {0, 0, 0.75, 1280, 1707}, {640, 300, 4.0 / 3.0, 640, 300}, {0.5, 0, 2, 1280, 640},
        {1e12, 10, 1, 2147483647, 10}, {NAN, NAN, 1.7778, 1280, 720}, {100, 0, 0, 100, 2147483647},
        {100, 0, -1, 100, 1},     {100, 0, NAN, 100, 1},
    };
    for (auto &c : cases) {
        SQParams p = defaults();
        p.res_x = c.res_x;
        p.res_y = c.res_y;
        p.screen_aspect = c.aspect;
        SQG g = frame_block(p);
        EXPECT_EQ(g.rx, c.rx) << c.res_x << " " << c.res_y << " " << c.aspect;
        EXPECT_EQ(g.ry, c.ry) << c.res_x << " " << c.res_y << " " << c.aspect;
    }
    SQParams p = defaults();
    // Settings turn into integers in two ways: ss is cut to 1 from 1.9, but mask_type is rounded
    // to 11 from 10.6.
    p.ss = 1.9;
    p.seed = NAN;
    p.mask_type = 10.6;
    p.recon = 1.4;
    SQG g = frame_block(p);
    EXPECT_EQ(g.iss, 1);
    EXPECT_EQ(g.iseed, 0);
    EXPECT_EQ(g.mask, 11);
    EXPECT_EQ(g.irecon, 1);
    EXPECT_EQ(g.lod0, 0.9f);
    // Values far outside the int range stop at its limits instead of wrapping.
    p.ss = 1e30;
    p.seed = -1e30;
    g = frame_block(p);
    EXPECT_EQ(g.iss, 2147483647);
    EXPECT_EQ(g.iseed, -2147483647 - 1);
}

TEST(SqBlock, PlateAndAdaptiveSwitch)
{
    // Cleared first, because a variable inherited from the shell would switch adaptive off and
    // fail the checks below.
    unsetenv("NARV_NO_ADAPTIVE");
    SQParams p = defaults();
    // A valid plate wins over the material: imat is 0 although housing_mat asks for 4. Either one
    // turns adaptive on.
    p.housing_plate = 3;
    p.housing_mat = 4;
    SQG g = frame_block(p);
    EXPECT_EQ(g.plate, 3);
    EXPECT_EQ(g.imat, 0);
    EXPECT_EQ(g.adaptive, 1);
    p.housing_plate = 11; // out of range: no plate, the material decides
    g = frame_block(p);
    EXPECT_EQ(g.plate, 0);
    EXPECT_EQ(g.imat, 4);
    EXPECT_EQ(g.adaptive, 1);
    p.housing_plate = NAN;
    p.housing_mat = 0;
    g = frame_block(p);
    EXPECT_EQ(g.plate, 0);
    EXPECT_EQ(g.adaptive, 0);
    p.housing_plate = -0.6;
    g = frame_block(p);
    EXPECT_EQ(g.plate, 0);
    // 1e40 does not fit an int, so the range check has to see a saturated value, not the result of
    // an undefined cast.
    p.housing_plate = 1e40;
    g = frame_block(p);
    EXPECT_EQ(g.plate, 0);

    p.housing_plate = 2;
    setenv("NARV_NO_ADAPTIVE", "", 1); // even empty switches it off
    g = frame_block(p);
    EXPECT_EQ(g.adaptive, 0);
    // The environment belongs to the whole process, so leaving this set would change later tests.
    unsetenv("NARV_NO_ADAPTIVE");
}

TEST(SqBlock, FlickerAndScroll)
{
    SQParams p = defaults();
    p.flicker = 0.5;
    p.flicker_hz = 2;
    p.scroll_speed = 0.5;
    // The lowest int checks that the frame number is hashed through an unsigned cast, where the
    // multiplication may wrap.
    for (int frame : {0, 1, 17, -2147483647 - 1}) {
        SQG g = frame_block(p, 64, 36, frame, 0.125);
        // 2 Hz at 0.125 s is a quarter turn, so the sine is about 1 and its term gives the full
        // 0.18.
        float s = sinf(2.0f * 3.14159265358979f * 2.0f * 0.125f);
        uint32_t h = nr_hmix((uint32_t)frame * 0x9E3779B1u ^ 0x7FA10E17u);
        // The low 24 bits fit a float exactly, so n lies in [0, 1). With flicker 0.5 the gain
        // therefore stays between 0.85 and 0.91.
        float n = (float)(h & 0xFFFFFFu) / 16777216.0f;
        EXPECT_FLOAT_EQ(g.gflick, 1.0f - 0.5f * (0.18f * (0.5f + 0.5f * s) + 0.12f * n)) << frame;
        EXPECT_FLOAT_EQ(g.scroll, 0.0625f);
    }
}

TEST(SqBlock, PlacementWithoutTurnIsTheCameraPlacement)
{
    SQParams p = defaults();
    p.screen_cx = 0.1;
    p.screen_cy = -0.2;
    p.screen_scale = 0.7;
    p.screen_aspect = 4.0 / 3.0;
    SQG a = frame_block(p);
    // An unturned screen takes the same position with the camera flag on or off, so both routes
    // must give the same matrix.
    p.mc_on = 1;
    SQG b = frame_block(p);
    for (int k = 0; k < 9; k++)
        EXPECT_NEAR(a.Hi[k], b.Hi[k], 1e-6) << k;

    // a turned and pinned screen: Hi sends the placed corners to the unit square
    p.mc_on = 0;
    p.yaw = 20;
    p.pitch = -10;
    p.roll = 5;
    p.pin_trx = 0.05;
    p.pin_bly = -0.04;
    SQG c = frame_block(p);
    // Redoes the placement by hand. Corners run top left, top right, bottom right, bottom left,
    // with y downward, so pin_trx moves corner 1 in x and pin_bly moves corner 3 in y.
    double hw = p.screen_aspect * p.screen_scale / 2, hh = p.screen_scale / 2;
    double lx[4] = {-hw, hw, hw, -hw}, ly[4] = {-hh, -hh, hh, hh};
    double px[4] = {0, 0.05, 0, 0}, py[4] = {0, 0, 0, -0.04};
    double us[4] = {0, 1, 1, 0}, vs[4] = {0, 0, 1, 1};
    double r = M_PI / 180;
    for (int k = 0; k < 4; k++) {
        // The eye is 2.2 away from the screen. Yaw and pitch change a corner's depth, and 2.2 / z
        // then scales it; roll, offset and pin follow in that order. Pins come last, so they are
        // neither turned nor scaled.
        double z = 2.2 + lx[k] * sin(20 * r) - ly[k] * sin(-10 * r);
        double X = 2.2 * lx[k] * cos(20 * r) / z, Y = 2.2 * ly[k] * cos(-10 * r) / z;
        double x = X * cos(5 * r) - Y * sin(5 * r) + p.screen_cx + px[k];
        double y = X * sin(5 * r) + Y * cos(5 * r) + p.screen_cy + py[k];
        // A perspective matrix is known only up to a factor, so the division by w is needed. Four
        // corner pairs fix the rest, so matching them checks the whole matrix.
        double w = c.Hi[6] * x + c.Hi[7] * y + c.Hi[8];
        EXPECT_NEAR((c.Hi[0] * x + c.Hi[1] * y + c.Hi[2]) / w, us[k], 2e-5) << k;
        EXPECT_NEAR((c.Hi[3] * x + c.Hi[4] * y + c.Hi[5]) / w, vs[k], 2e-5) << k;
    }
}

TEST(SqBlock, CabinetSideFaces)
{
    SQParams p = defaults();
    p.housing_mat = 2;
    p.cab_depth = 1.5;
    p.cab_taper = 0.1;
    SQG g = frame_block(p); // straight on: no side shows
    for (int f = 0; f < 4; f++)
        EXPECT_EQ(g.sideVis[f], 0) << f;
    p.yaw = 55;
    p.pitch = 30;
    g = frame_block(p);
    // Faces 0 and 3 are left and bottom. Opposite faces cannot both show, so 1 and 2 stay hidden.
    EXPECT_EQ(g.sideVis[0], 1);
    EXPECT_EQ(g.sideVis[1], 0);
    EXPECT_EQ(g.sideVis[2], 0);
    EXPECT_EQ(g.sideVis[3], 1);
    // Once a face shows, the box holds minimum x, minimum y, maximum x and maximum y in the right
    // order.
    EXPECT_LT(g.sideBox[0], g.sideBox[2]);
    EXPECT_LT(g.sideBox[1], g.sideBox[3]);
    EXPECT_LT(g.sideN[0], 0.0f); // the left face looks left
    // Normals are packed three to a face, so this is index 10, the y of face 3.
    EXPECT_GT(g.sideN[3 * 3 + 1], 0.0f); // the bottom face looks down
    for (int f : {0, 3}) {
        bool any = false;
        for (int k = 0; k < 9; k++)
            any |= g.Hs[9 * f + k] != 0.0f;
        EXPECT_TRUE(any) << f;
    }
    // A hidden face keeps an all-zero matrix; face 1 starts at entry 9.
    for (int k = 0; k < 9; k++)
        EXPECT_EQ(g.Hs[9 + k], 0.0f);
    // no faces with a plate, the Macro Camera or no material
    SQParams q = p;
    q.housing_plate = 2;
    EXPECT_EQ(frame_block(q).sideVis[0], 0);
    q = p;
    q.mc_on = 1;
    EXPECT_EQ(frame_block(q).sideVis[0], 0);
    q = p;
    // 0.4 rounds to material 0, which counts as none.
    q.housing_mat = 0.4;
    EXPECT_EQ(frame_block(q).sideVis[0], 0);
}

TEST(SqBlock, MacroCameraFields)
{
    SQParams p = defaults();
    p.mc_on = 1;
    // Auto zoom would multiply the focal length, so it is off to let flen be exactly 50 / 24.
    p.mc_autozoom = 0;
    p.mc_dirt = 1;
    p.dust = 0.2;
    SQG g = frame_block(p, 1920, 1080, 0, 3.0);
    EXPECT_EQ(g.cam, 1);
    EXPECT_NEAR(g.reflect_soft, 0.11f, 1e-6);
    EXPECT_NEAR(g.dust, 0.7f, 1e-6);
    EXPECT_NEAR(g.smudge, 0.6f, 1e-6);
    EXPECT_EQ(g.lod0, 2.6f);
    EXPECT_EQ(g.lod1, 4.8f);
    EXPECT_EQ(g.dofN, 72);
    EXPECT_EQ(g.bokeh, 0);
    EXPECT_FLOAT_EQ(g.max_blur_px, 1920 * 0.035f);
    EXPECT_FLOAT_EQ(g.ae_target, 0.18f);
    EXPECT_FLOAT_EQ(g.flen, 50.0f / 24.0f);
    // A 30 cm screen is 300 mm tall and covers 0.86 units, so one unit is about 349 mm.
    EXPECT_FLOAT_EQ(g.fpd, 300.0f / 0.86f);
    // 45 is 1080 / 24, the output pixels per millimetre of a 24 mm high frame. The whole product
    // is about 20089.
    EXPECT_FLOAT_EQ(g.coc_k, (float)(45.0 * 50.0 * 50.0 / 2.8 * 0.5));
    EXPECT_FLOAT_EQ(g.miss_r, 0.4f * 0.03f);
    // 0.516 is a distance of 0.6 screen heights times the 0.86 scale.
    EXPECT_NEAR(g.C[2], 0.516f, 1e-6);
    EXPECT_NEAR(g.F[2], -1.0f, 1e-6);
    // masks with their own lod keep it under the camera
    p.mask_type = 5;
    EXPECT_EQ(frame_block(p).lod0, 0.9f);
    p.mask_type = 2;
    EXPECT_EQ(frame_block(p).lod0, 1.3f);
}

TEST(SqBlock, MaskMeansMatchTheMasks)
{
    for (int type = 0; type <= 11; type++) {
        SQParams p = defaults();
        p.mask_type = type;
        SQG g = frame_block(p, 64, 36);
        double mc[3] = {0, 0, 0}, mp[3] = {0, 0, 0};
        for (int i = 0; i < 96; i++)
            for (int j = 0; j < 96; j++) {
                // Takes the middle of each square in a 96 x 96 grid, the sampling that setup_g's
                // means must match to within 1e-6. 0.85 and 0.9 have to agree with the default
                // mask settings in p.
                float x = (j + 0.5f) / 96, y = (i + 0.5f) / 96, w[3];
                if (type != 6) {
                    sq_k_mask_cell(type, x, y, 0.85f, 0.9f, 0, w);
                    for (int k = 0; k < 3; k++)
                        mc[k] += w[k];
                }
                // The physical pattern is averaged over two cells each way, hence the doubled
                // coordinates.
                sq_k_mask_phys(type, 2 * x, 2 * y, 0.85f, 0.9f, 0, w);
                for (int k = 0; k < 3; k++)
                    mp[k] += w[k];
            }
        for (int k = 0; k < 3; k++) {
            if (type != 6) {
                // 9216 is 96 * 96. The floor of 0.001 keeps a fully dark channel from giving a
                // mean of 0.
                EXPECT_NEAR(g.mean_cell[k], fmax(mc[k] / 9216, 0.001), 1e-6) << type;
            }
            EXPECT_NEAR(g.mean_phys[k], fmax(mp[k] / 9216, 0.001), 1e-6) << type;
            EXPECT_GT(g.mean_cell[k], 0.0f);
        }
        EXPECT_EQ(g.phys, type >= 2 && type <= 4 ? 1 : 0) << type;
    }
    // the diamond layout: green in the middle, red and blue at the corners
    SQParams p = defaults();
    p.mask_type = 6;
    SQG g = frame_block(p, 64, 36);
    EXPECT_GT(g.mean_cell[1], 0.02f);
    EXPECT_LT(g.mean_cell[1], 0.3f);
    EXPECT_EQ(g.mean_cell[0], g.mean_cell[2]);
    EXPECT_GT(g.mean_cell[0], 0.05f);
}

// ---------------------------------------------------------------- device presets

TEST(SqPresets, EveryPresetApplies)
{
    EXPECT_EQ(sq_preset_count(), 44);
    EXPECT_EQ(sq_preset_classic_first(), 10);
    EXPECT_STREQ(sq_preset_name(0), "Teak Console TV");
    EXPECT_STREQ(sq_preset_name(43), "Piano-Black Plasma");
    EXPECT_EQ(sq_preset_name(44), nullptr);
    EXPECT_EQ(sq_preset_name(-1), nullptr);
    SQParams d = defaults();
    int n;
    const SQParamInfo *t = sq_param_table(&n);
    for (int i = 0; i < 44; i++) {
        SQParams p;
        // The NaN fill shows whether a preset leaves a setting unwritten, since the finite check
        // would fail on it.
        memset(&p, 0xFF, sizeof p);
        sq_apply_preset(i, &p);
        EXPECT_NE(memcmp(&p, &d, sizeof p), 0) << g_presets[i].id;
        for (int k = 0; k < n; k++)
            EXPECT_TRUE(isfinite(sq_get(&p, k))) << g_presets[i].id << " " << t[k].name;
        SQParams q;
        sq_apply_preset(i, &q); // a preset starts from the defaults every time
        EXPECT_EQ(memcmp(&p, &q, sizeof p), 0) << g_presets[i].id;
        // The first ten presets are the housings, and preset i uses plate i + 1 because plate 0
        // means none.
        if (i < 10) {
            EXPECT_EQ(p.housing_plate, i + 1) << g_presets[i].id;
            EXPECT_EQ(p.housing_mat, 0) << g_presets[i].id;
        } else {
            EXPECT_EQ(p.housing_plate, 0) << g_presets[i].id;
        }
        SQG g = frame_block(p, 320, 180);
        EXPECT_EQ(g.plate, i < 10 ? i + 1 : 0);
    }
    // A bad index yields plain defaults, not an untouched record. Camera presets differ: there a
    // bad index changes nothing.
    for (int i : {-1, 44, 1000}) {
        SQParams p;
        memset(&p, 0x5A, sizeof p);
        sq_apply_preset(i, &p);
        EXPECT_EQ(memcmp(&p, &d, sizeof p), 0) << i;
    }
}

TEST(SqPresets, HousingPlacements)
{
    for (int i = 0; i < 10; i++) {
        SQParams p;
        sq_apply_preset(i, &p);
        // Presets and placements are matched by position alone, so reordering one list without the
        // other would put screens in the wrong housing.
        EXPECT_STREQ(g_presets[i].id, kPlacement[i].id);
        EXPECT_NEAR(p.screen_aspect, kPlacement[i].a, 1e-12) << kPlacement[i].id;
        EXPECT_NEAR(p.screen_scale, kPlacement[i].s, 1e-12) << kPlacement[i].id;
        EXPECT_NEAR(p.screen_cx, kPlacement[i].cx, 1e-12) << kPlacement[i].id;
        EXPECT_NEAR(p.screen_cy, kPlacement[i].cy, 1e-12) << kPlacement[i].id;
        // the procedural housing is reset
        EXPECT_EQ(p.yaw, 0);
        EXPECT_EQ(p.speaker, 0);
        EXPECT_EQ(p.glass_reflect, 0);
        EXPECT_EQ(p.housing_key, 0.55);
    }
    SQParams p = defaults();
    SQParams q = p;
    // Plates count from 1 here, so 0 and 11 lie just outside the ten and must leave the record as
    // it was.
    plate_place(&p, 0, 0.84);
    plate_place(&p, 11, 0.84);
    EXPECT_EQ(memcmp(&p, &q, sizeof p), 0);
}

TEST(SqPresets, TuningAndScreenHeights)
{
    // One record is reused for all presets below, which works because each call starts again from
    // the defaults.
    SQParams p;
    sq_apply_preset(10, &p); // crt_tv
    EXPECT_DOUBLE_EQ(p.glass_sheen, 0.25);
    EXPECT_DOUBLE_EQ(p.glass_hilite, 0.1125);
    EXPECT_EQ(p.speaker, 0);
    EXPECT_EQ(p.yaw, 7);
    EXPECT_EQ(p.bulge, 0.38);
    EXPECT_EQ(p.housing_mat, 2);
    EXPECT_EQ(p.screen_aspect, 4.0 / 3.0);
    EXPECT_EQ(p.mc_screen_cm, 30);
    sq_apply_preset(33, &p); // phone_filmed
    EXPECT_EQ(p.housing_mat, 1);
    EXPECT_EQ(p.housing_depth, 0.15);
    EXPECT_EQ(p.cab_depth, 0.04);
    EXPECT_EQ(p.cab_taper, 0);
    EXPECT_EQ(p.mc_screen_cm, 14);
    sq_apply_preset(0, &p);
    EXPECT_EQ(p.mc_screen_cm, 42);
    sq_apply_preset(8, &p); // h_silver_lcd: 30, the default
    EXPECT_EQ(p.mc_screen_cm, 30);
    sq_apply_preset(23, &p);
    EXPECT_EQ(p.mc_screen_cm, 600);
    // a housing preset starts from crt_tv's values without its tuning
    sq_apply_preset(3, &p);
    // crt_tv itself ends at 0.1125 after tuning, so 0.6 shows that this preset took the value from
    // before that step.
    EXPECT_EQ(p.glass_hilite, 0.6);
    EXPECT_EQ(p.mask_type, 2);
    EXPECT_EQ(p.mask_count, 150);
    EXPECT_EQ(p.res_x, 480);
    sq_apply_preset(5, &p); // the arcade overrides its placement
    EXPECT_EQ(p.screen_scale, 0.52);
    EXPECT_EQ(p.screen_cy, -0.06);
}

// ---------------------------------------------------------------- Macro Camera

TEST(SqCamera, StillPose)
{
    SQParams p = defaults();
    p.mc_on = 1;
    p.mc_autozoom = 0;
    // Neither record is initialised, so the byte comparison also needs sq_cam_solve to set every
    // byte of its output.
    MacroCam a, b;
    sq_cam_solve(&p, 1920, 1080, &a, 0.0);
    sq_cam_solve(&p, 1920, 1080, &b, 123.4);
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0); // no motion: time plays no part
    EXPECT_EQ(a.on, 1);
    // The camera sits in front of the screen plane z = 0 and looks along -z, with R to the right
    // and D down. With no plane tilt, the focal plane's normal points straight back at the camera.
    const double C[3] = {0, 0, 0.516}, R[3] = {1, 0, 0}, D[3] = {0, 1, 0}, F[3] = {0, 0, -1};
    for (int k = 0; k < 3; k++) {
        EXPECT_NEAR(a.C[k], C[k], 1e-12);
        EXPECT_NEAR(a.R[k], R[k], 1e-12);
        EXPECT_NEAR(a.D[k], D[k], 1e-12);
        EXPECT_NEAR(a.F[k], F[k], 1e-12);
        EXPECT_NEAR(a.fnrm[k], -F[k], 1e-12);
    }
    EXPECT_DOUBLE_EQ(a.flen, 50.0 / 24.0);
    EXPECT_DOUBLE_EQ(a.fmm, 50.0);
    EXPECT_EQ(a.zoom, 1);
    EXPECT_EQ(a.target[0], 0.5);
    EXPECT_EQ(a.focus[1], 0.5);
    EXPECT_NEAR(a.fp[2], 0.0, 1e-12); // the focal plane passes through the look-at point
}

TEST(SqCamera, AutoZoomAndAngleLimits)
{
    SQParams p = defaults();
    p.mc_on = 1;
    p.mc_focal = 8; // a wide lens at 0.6 screen heights shows the edges
    MacroCam mc;
    sq_cam_solve(&p, 1920, 1080, &mc, 0);
    // Auto zoom is left at its default here, and has to be on for the zoom to rise above 1.
    EXPECT_GT(mc.zoom, 1.0);
    EXPECT_LE(mc.zoom, 96.0);
    EXPECT_DOUBLE_EQ(mc.flen, mc.zoom * 8.0 / 24.0);
    // zoomed in just far enough: a corner ray still hits inside the screen
    double u, v;
    ASSERT_EQ(sq_cam_unproject(&mc, 0, 0, &u, &v), 1);
    EXPECT_GT(u, 0.0);
    EXPECT_LT(v, 1.0);
    p.mc_focal = 50; // already inside: no zoom
    sq_cam_solve(&p, 1920, 1080, &mc, 0);
    EXPECT_EQ(mc.zoom, 1.0);
    p.mc_focal = 50;
    p.mc_distance = 30; // even 96x cannot hide the edges: capped
    p.mc_orbit = 75;
    sq_cam_solve(&p, 1920, 1080, &mc, 0);
    EXPECT_LE(mc.zoom, 96.0 + 1e-9);

    // drift pushes the angles, which stop at 80 degrees
    p = defaults();
    p.mc_on = 1;
    p.mc_orbit = 75;
    p.mc_tilt = -75;
    p.mc_angle_drift = 2;
    // Counts samples that reach the stop. Without it, the limit checks would also pass if drift
    // never pushed the angle that far.
    int hit = 0;
    for (int i = 0; i < 200; i++) {
        sq_cam_solve(&p, 1920, 1080, &mc, i * 3.7);
        double tilt = asin(mc.F[1]) * 180 / M_PI; // forward y = sin tilt without shake
        EXPECT_GE(tilt, -80.0 - 1e-6);
        // Both signs are flipped because straight ahead is -z, so a forward of (0, 0, -1) gives an
        // orbit of 0.
        double orbit = atan2(-mc.F[0], -mc.F[2]) * 180 / M_PI;
        EXPECT_LE(orbit, 80.0 + 1e-6);
        hit += orbit > 79.999;
    }
    EXPECT_GT(hit, 0);
}

TEST(SqCamera, ProjectUnprojectRoundTrip)
{
    SQParams p = defaults();
    sq_campreset_apply(3, &p); // side sweep
    p.cam_distort = 0.08;
    for (double t : {0.0, 2.5, 11.0}) {
        MacroCam mc;
        sq_cam_solve(&p, 1280, 720, &mc, t);
        for (double u : {0.1, 0.3, 0.5})
            for (double v : {0.2, 0.5, 0.85}) {
                double px, py, u2, v2;
                ASSERT_EQ(sq_cam_project(&mc, u, v, &px, &py), 1);
                ASSERT_EQ(sq_cam_unproject(&mc, px, py, &u2, &v2), 1);
                // twelve fixed-point steps undo the lens distortion to ~1e-5
                EXPECT_NEAR(u2, u, 2e-5) << t;
                EXPECT_NEAR(v2, v, 2e-5) << t;
            }
    }
    // a point behind the camera: 0, outputs untouched
    SQParams q = defaults();
    q.mc_on = 1;
    q.mc_autozoom = 0;
    MacroCam mc;
    sq_cam_solve(&q, 100, 100, &mc, 0);
    // Only the position moves: the camera still looks along -z, so the plane z = 0 is now at its
    // back.
    mc.C[2] = -1; // the screen is now behind
    double px = 7, py = 9;
    EXPECT_EQ(sq_cam_project(&mc, 0.5, 0.5, &px, &py), 0);
    EXPECT_EQ(px, 7);
    EXPECT_EQ(py, 9);
    // a ray running away from the screen plane
    sq_cam_solve(&q, 100, 100, &mc, 0);
    mc.F[2] = 1;
    double u = 3, v = 4;
    EXPECT_EQ(sq_cam_unproject(&mc, 50, 50, &u, &v), 0);
    EXPECT_EQ(u, 3);
}

TEST(SqCamera, PresetsAndNoise)
{
    EXPECT_EQ(sq_campreset_count(), 12);
    EXPECT_STREQ(sq_campreset_name(0), "Straight Macro");
    EXPECT_STREQ(sq_campreset_name(11), "Tilt Strip");
    EXPECT_EQ(sq_campreset_name(12), nullptr);
    SQParams p = defaults();
    // Set before applying a preset, so that the zeros expected below prove that old camera values
    // are overwritten, while brightness is left alone.
    p.mc_plane_swing = 20;
    p.mc_focus_mode = 1;
    SQParams q = p;
    sq_campreset_apply(12, &q);
    sq_campreset_apply(-1, &q);
    EXPECT_EQ(memcmp(&p, &q, sizeof p), 0);
    sq_campreset_apply(11, &q);
    EXPECT_EQ(q.mc_on, 1);
    EXPECT_EQ(q.mc_plane_tilt, 38);
    EXPECT_EQ(q.mc_plane_swing, 0);
    EXPECT_EQ(q.mc_focus_mode, 0);
    EXPECT_EQ(q.mc_tilt, 42);
    EXPECT_EQ(q.mc_bokeh, 2);
    EXPECT_EQ(q.mc_fstop, 2);
    EXPECT_EQ(q.brightness, p.brightness);

    double a = fbm1(5, 3, 1.234), b = fbm1(5, 3, 1.234);
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
    // Starting the bounds the wrong way round lets the first sample set both. The samples run from
    // -50 to about 296, so negative positions are covered, and the 0.3 checks rule out noise that
    // is nearly flat.
    double lo = 1, hi = -1;
    for (int i = 0; i < 2000; i++) {
        double v = fbm1(-7, 2, i * 0.173 - 50);
        lo = fmin(lo, v);
        hi = fmax(hi, v);
    }
    EXPECT_GE(lo, -1.0);
    EXPECT_LE(hi, 1.0);
    EXPECT_LT(lo, -0.3);
    EXPECT_GT(hi, 0.3);
    // A second argument of 0 gives NaN, so a caller must pass at least 1.
    EXPECT_TRUE(isnan(fbm1(1, 0, 0.5)));
    // seeds near the int limits wrap without trouble
    SQParams s = defaults();
    s.mc_on = 1;
    s.seed = 1e12;
    s.mc_drift = 1;
    s.mc_handheld = 1;
    MacroCam mc;
    sq_cam_solve(&s, 640, 360, &mc, 1.0);
    EXPECT_TRUE(isfinite(mc.C[0]));
}

TEST(SqCamera, ReadingSweepMovesAcrossLines)
{
    SQParams p = defaults();
    p.mc_on = 1;
    p.mc_read = 1;
    MacroCam mc;
    double umin = 1, umax = 0, vmin = 1, vmax = 0;
    // 400 steps of 0.5 cover enough of the sweep to land within 0.001 of its extremes on both
    // axes.
    for (int i = 0; i < 400; i++) {
        sq_cam_solve(&p, 640, 360, &mc, i * 0.5);
        umin = fmin(umin, mc.target[0]);
        umax = fmax(umax, mc.target[0]);
        vmin = fmin(vmin, mc.target[1]);
        vmax = fmax(vmax, mc.target[1]);
    }
    // The aspect cancels out, leaving 0.14, so u should run from 0.36 to 0.64. Vertically, 1.2 *
    // 0.09 = 0.108 gives 0.392 to 0.608.
    double du = 1.7778 * 0.28 * 0.5 / 1.7778;
    EXPECT_NEAR(umin, 0.5 - du, 1e-3);
    EXPECT_NEAR(umax, 0.5 + du, 1e-3);
    EXPECT_NEAR(vmax, 0.5 + 1.2 * 0.09, 1e-3);
    EXPECT_NEAR(vmin, 0.5 - 1.2 * 0.09, 1e-3);
}

} // namespace
