// Screen render sequence on a recording backend over the screen CPU backend:
// dispatch order and arguments, frames and times, plate levels, failures
// and buffer lifetimes.
#include <gtest/gtest.h>

#include <limits.h>
#include <math.h>
#include <string.h>

#include <map>
#include <vector>

#include "sq_gpu.h"
#include "sq_hooks.h"
#include "sq_plates.h"
#include "sq_presets.h"

namespace {

// Wraps the screen CPU backend, logging every operation; can fail the n-th
// allocation or the n-th dispatch.
struct Rec {
    SQCpuContext cc = {nullptr, nullptr};
    NRBackend inner;
    NRBackend ops;
    struct Call {
        int id, w, h;
        NRBuffer b[8];
        SQG g;
        NRA a;
    };
    std::vector<Call> calls;
    std::map<NRBuffer, int> live; // buffer -> releases so far
    int allocs = 0, copies = 0, releases = 0;
    int fail_alloc = -1, fail_run = -1;

    Rec()
    {
        sq_cpu_backend(&cc, &inner);
        memset(&ops, 0, sizeof ops);
        ops.ctx = this;
        ops.kind = NR_KIND_CPU;
        ops.alloc = [](void *c, size_t bytes) -> NRBuffer {
            Rec *r = (Rec *)c;
            if (r->allocs++ == r->fail_alloc)
                return nullptr;
            NRBuffer b = r->inner.alloc(r->inner.ctx, bytes);
            r->live[b] = 0;
            return b;
        };
        ops.alloc_shared = [](void *c, size_t bytes, void **cpu) -> NRBuffer {
            Rec *r = (Rec *)c;
            if (r->allocs++ == r->fail_alloc) {
                if (cpu)
                    *cpu = nullptr;
                return nullptr;
            }
            NRBuffer b = r->inner.alloc_shared(r->inner.ctx, bytes, cpu);
            r->live[b] = 0;
            return b;
        };
        ops.release = [](void *c, NRBuffer b) {
            Rec *r = (Rec *)c;
            if (!b)
                return;
            r->releases++;
            r->live[b]++;
            r->inner.release(r->inner.ctx, b);
        };
        ops.run = [](void *c, int id, int w, int h, const NRBuffer *b, int nb, const void *p, size_t pl,
                     NRA *a) -> int {
            Rec *r = (Rec *)c;
            Call call;
            call.id = id;
            call.w = w;
            call.h = h;
            for (int k = 0; k < 8; k++)
                call.b[k] = k < nb ? b[k] : nullptr;
            EXPECT_EQ(pl, sizeof(SQG));
            memcpy(&call.g, p, sizeof call.g);
            call.a = *a;
            bool fail = (int)r->calls.size() == r->fail_run;
            r->calls.push_back(call);
            if (fail)
                return -1;
            return r->inner.run(r->inner.ctx, id, w, h, b, nb, p, pl, a);
        };
        ops.copy = [](void *c, NRBuffer s, size_t so, NRBuffer d, size_t dof, size_t n) -> int {
            Rec *r = (Rec *)c;
            r->copies++;
            return r->inner.copy(r->inner.ctx, s, so, d, dof, n);
        };
        ops.sync = [](void *) { return 0; };
    }
    std::vector<int> ids() const
    {
        std::vector<int> v;
        for (const Call &c : calls)
            v.push_back(c.id);
        return v;
    }
    // every buffer handed out came back exactly once
    void expect_all_released() const
    {
        for (auto &kv : live)
            EXPECT_EQ(kv.second, 1);
        EXPECT_EQ(releases, (int)live.size());
    }
};

struct Frames {
    int W, H;
    std::vector<std::vector<float>> data;
    std::vector<RTImage> im;
    std::vector<float> out;
    RTImage oim;
    int flags[5];
    Frames(int w, int h, int n) : W(w), H(h), data(n), im(n)
    {
        for (int k = 0; k < n; k++) {
            data[k].assign((size_t)w * h * 4, 0.25f + 0.1f * k);
            im[k] = {data[k].data(), 0, w * 4, 4};
        }
        out.assign((size_t)w * h * 4, -1.0f);
        oim = {out.data(), (h - 1) * w * 4, -w * 4, 4}; // a bottom-up host image
        int f[5] = {0, 0, 0, w, h};
        memcpy(flags, f, sizeof f);
    }
};

SQParams small(int rx = 32, int ry = 18)
{
    SQParams p;
    sq_defaults(&p);
    p.res_x = rx;
    p.res_y = ry;
    return p;
}

TEST(SqRender, DefaultDispatchOrderAndOutput)
{
    Rec r;
    Frames f(40, 24, 1);
    SQParams p = small();
    ASSERT_EQ(sq_gpu_render(&r.ops, &p, f.im.data(), 1, 40, 24, 5, 25, &f.oim, f.flags), 0);
    std::vector<int> want = {SQK_DECODE, SQK_SIG, SQK_RESP, SQK_ROWSUM, SQK_AVG, SQK_PERSIST, SQK_BEAM,
                             SQK_MAIN,   SQK_CAM, SQK_ENCODE};
    EXPECT_EQ(r.ids(), want);
    for (const auto &c : r.calls)
        EXPECT_EQ(c.g.have_prev, 0);
    EXPECT_EQ(r.calls[0].w, 40);
    EXPECT_EQ(r.calls[1].w, 32);
    EXPECT_EQ(r.calls[1].h, 18);
    EXPECT_EQ(r.calls[3].w, 18); // one item per signal row
    EXPECT_FLOAT_EQ(r.calls[4].a.f[0], 1.0f / (32 * 18));
    EXPECT_EQ(r.calls[6].a.i[0], 0); // no beam spot with cell reconstruction
    r.expect_all_released();
    // a picture in every pixel: encoded, finite, opaque
    double sum = 0;
    for (size_t px = 0; px < f.out.size() / 4; px++) {
        for (int k = 0; k < 3; k++) {
            ASSERT_TRUE(std::isfinite(f.out[px * 4 + k]));
            ASSERT_GE(f.out[px * 4 + k], 0.0f);
            sum += f.out[px * 4 + k];
        }
        EXPECT_EQ(f.out[px * 4 + 3], 1.0f);
    }
    EXPECT_GT(sum, 0.0);
}

TEST(SqRender, FramesTimesAndEarlierFrames)
{
    Rec r;
    Frames f(16, 12, 7);
    SQParams p = small(8, 6);
    p.persistence = 0.7;
    p.time = 0.5;
    ASSERT_EQ(sq_gpu_render(&r.ops, &p, f.im.data(), 7, 16, 12, 10, 0, &f.oim, f.flags), 0);
    std::vector<const Rec::Call *> dec;
    const Rec::Call *main = nullptr;
    for (const auto &c : r.calls) {
        if (c.id == SQK_DECODE)
            dec.push_back(&c);
        if (c.id == SQK_MAIN)
            main = &c;
    }
    ASSERT_EQ(dec.size(), 5u); // frames[4] down to frames[0]
    for (int i = 0; i < 5; i++) {
        int k = 4 - i;
        EXPECT_EQ(dec[i]->b[0], (NRBuffer)f.data[k].data());
        EXPECT_EQ(dec[i]->g.have_prev, i == 0 ? 0 : 1);
        EXPECT_EQ(dec[i]->g.frame, 10 - k);
        EXPECT_FLOAT_EQ(dec[i]->g.t, (float)((10.0 - k) / 24 + 0.5)); // fps 0 counts as 24
    }
    ASSERT_TRUE(main);
    EXPECT_EQ(main->g.have_prev, 1);
    EXPECT_FLOAT_EQ(main->g.t, (float)(10.0 / 24 + 0.5));
    // the avg slot of each frame is its age; R reaches rawp after every earlier frame
    int slot = 4;
    for (const auto &c : r.calls) {
        if (c.id == SQK_AVG) {
            EXPECT_EQ(c.a.i[1], slot--);
        }
    }
    EXPECT_EQ(r.copies, 4);
    r.expect_all_released();

    // a frame number out of the int range becomes the integer minimum
    Rec r2;
    ASSERT_EQ(sq_gpu_render(&r2.ops, &p, f.im.data(), 1, 16, 12, 1e12, 25, &f.oim, f.flags), 0);
    EXPECT_EQ(r2.calls[0].g.frame, INT_MIN);
    Rec r3;
    ASSERT_EQ(sq_gpu_render(&r3.ops, &p, f.im.data(), 1, 16, 12, NAN, 25, &f.oim, f.flags), 0);
    EXPECT_EQ(r3.calls[0].g.frame, INT_MIN);
    // a missing earlier frame ends the run of frames instead of being read
    f.im[2].buffer = nullptr;
    Rec r4;
    ASSERT_EQ(sq_gpu_render(&r4.ops, &p, f.im.data(), 5, 16, 12, 10, 25, &f.oim, f.flags), 0);
    int decodes = 0;
    for (const auto &c : r4.calls)
        decodes += c.id == SQK_DECODE;
    EXPECT_EQ(decodes, 2);
}

TEST(SqRender, TapeRadiiAndBlurs)
{
    Rec r;
    Frames f(64, 36, 1);
    SQParams p;
    sq_defaults(&p); // rx 1280
    p.chroma_blur = 7;
    p.vhs = 1;
    p.defocus = 3;   // sigma 0.1 at 36 lines: no blur
    p.bloom = 1;     // near blur sigma 0.35: radius 1
    ASSERT_EQ(sq_gpu_render(&r.ops, &p, f.im.data(), 1, 64, 36, 0, 25, &f.oim, f.flags), 0);
    std::vector<int> radii;
    for (const auto &c : r.calls)
        if (c.id == SQK_BOXHS)
            radii.push_back(c.a.i[1]);
    // two smear passes of 28, the tape luma blur of 2, then bloom's two blurs
    // (near sigma 0.35 -> 1, far sigma 1 -> 1), three box passes each
    std::vector<int> want = {28, 28, 2, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(radii, want);
    r.expect_all_released();
}

// Every optical stage on, with the Macro Camera: the stages run in their
// order with their own radii and amounts, each on the frame the previous one
// left.
TEST(SqRender, PostStageOrderAndArguments)
{
    Rec r;
    const int W = 108, H = 54; // blur sigmas scale by H / 1080 = 0.05
    Frames f(W, H, 3);
    SQParams p = small(24, 12);
    p.mc_on = 1;
    p.mc_auto_exp = 0.5;
    p.moire = 0.5;
    p.eye_cup = 0.3;
    p.defocus = 40;          // sigma 2: box radius floor(0.5 sqrt(4 * 4 + 1)) = 2
    p.halation = 0.5;
    p.halation_radius = 100; // sigma 5: radius 5
    p.bloom = 0.7;
    p.bloom_radius = 200;    // near sigma 3.5: radius 3; far sigma 10: radius 10
    p.bloom_thresh = 0.45;
    p.exposure = -1.5;
    p.cam_ca = 0.01;
    p.cam_vignette = 0.4;
    p.cam_noise = 0.2;
    ASSERT_EQ(sq_gpu_render(&r.ops, &p, f.im.data(), 3, W, H, 12, 25, &f.oim, f.flags), 0);
    size_t m = 0;
    while (m < r.calls.size() && r.calls[m].id != SQK_MAIN)
        m++;
    ASSERT_LT(m, r.calls.size());
    const Rec::Call &mc = r.calls[m];
    ASSERT_EQ(mc.g.cam, 1);
    ASSERT_GT(mc.g.max_blur_px, 0.5f);
    std::vector<int> want = {SQK_MAIN, SQK_DOWN2, SQK_DOWN2, SQK_DOWN2, SQK_DOF, SQK_MOIRE, SQK_EYECUP};
    std::vector<int> radii = {2, 5, 3, 10}; // defocus, halation, near and far bloom
    for (int b = 0; b < 4; b++) {
        for (int k = 0; k < 3; k++) {
            want.push_back(SQK_BOXHS);
            want.push_back(SQK_BOXVS);
        }
        if (b == 1)
            want.push_back(SQK_ADDSCALED);
        if (b == 1)
            want.push_back(SQK_BLOOMSRC);
    }
    for (int id : {SQK_BLOOMADD, SQK_ROWLUM, SQK_AUTOEXP, SQK_CAM, SQK_ENCODE})
        want.push_back(id);
    std::vector<int> all = r.ids(), got(all.begin() + (long)m, all.end());
    ASSERT_EQ(got, want);
    auto at = [&](size_t i) -> const Rec::Call & { return r.calls[m + i]; };
    NRBuffer F = mc.b[6];
    // the mip chain: halving with rounding up
    int lw[4] = {W, (W + 1) / 2, 0, 0}, lh[4] = {H, (H + 1) / 2, 0, 0};
    for (int k = 2; k < 4; k++) {
        lw[k] = (lw[k - 1] + 1) / 2;
        lh[k] = (lh[k - 1] + 1) / 2;
    }
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(at(1 + k).w, lw[k + 1]);
        EXPECT_EQ(at(1 + k).h, lh[k + 1]);
        EXPECT_EQ(at(1 + k).a.i[0], lw[k]);
        EXPECT_EQ(at(1 + k).a.i[1], lh[k]);
    }
    EXPECT_EQ(at(1).b[0], F);
    EXPECT_EQ(at(4).b[0], F);
    EXPECT_EQ(at(4).b[4], mc.b[7]); // the circle of confusion of k_main
    NRBuffer F2 = at(4).b[5];       // the gather's result is the frame from here on
    EXPECT_NE(F2, F);
    EXPECT_EQ(at(5).b[1], F2);
    EXPECT_EQ(at(5).b[0], F); // the old frame holds the copy moire reads
    EXPECT_EQ(at(6).b[0], F2);
    // the blurs: three box passes each, segment 32, rows normalised by multiply
    size_t i = 7;
    for (int b = 0; b < 4; b++) {
        for (int k = 0; k < 3; k++, i += 2) {
            const Rec::Call &hz = at(i), &vt = at(i + 1);
            EXPECT_EQ(hz.w, (W + 31) / 32);
            EXPECT_EQ(hz.h, H);
            EXPECT_EQ(hz.a.i[0], W);
            EXPECT_EQ(hz.a.i[1], radii[b]) << "blur " << b;
            EXPECT_EQ(hz.a.i[2], 3);
            EXPECT_EQ(hz.a.i[3], 0);
            EXPECT_EQ(hz.a.i[4], 3);
            EXPECT_EQ(hz.a.i[5], 1);
            EXPECT_EQ(hz.a.i[6], 32);
            EXPECT_EQ(vt.w, W);
            EXPECT_EQ(vt.h, (H + 31) / 32);
            EXPECT_EQ(vt.a.i[0], W);
            EXPECT_EQ(vt.a.i[1], H);
            EXPECT_EQ(vt.a.i[2], radii[b]) << "blur " << b;
            EXPECT_EQ(vt.a.i[6], 32);
            EXPECT_EQ(vt.b[0], hz.b[1]);
            EXPECT_EQ(vt.b[1], hz.b[0]);
            if (b == 0)
                EXPECT_EQ(hz.b[0], F2); // defocus blurs the frame itself
            else
                EXPECT_NE(hz.b[0], F2);
        }
        if (b == 1) {
            EXPECT_FLOAT_EQ(at(i).a.f[0], 0.22f * 0.5f); // halation added
            EXPECT_EQ(at(i).b[0], F2);
            EXPECT_FLOAT_EQ(at(i + 1).a.f[0], 0.45f); // bloom source above the threshold
            EXPECT_EQ(at(i + 1).b[0], F2);
            i += 2;
        }
    }
    const Rec::Call &add = at(i), &rl = at(i + 1), &ae = at(i + 2), &cam = at(i + 3), &enc = at(i + 4);
    EXPECT_FLOAT_EQ(add.a.f[0], 0.7f);
    EXPECT_EQ(add.b[0], F2);
    EXPECT_EQ(rl.w, H);
    EXPECT_EQ(rl.h, 1);
    EXPECT_EQ(ae.w, 1);
    EXPECT_EQ(ae.a.i[0], H);
    EXPECT_EQ(ae.a.i[1], 3); // three frames processed
    EXPECT_EQ(ae.b[1], mc.b[5]); // into the avg buffer k_cam reads
    EXPECT_EQ(cam.a.i[0], 1);
    EXPECT_FLOAT_EQ(cam.a.f[0], powf(2.0f, -1.5f));
    EXPECT_FLOAT_EQ(cam.a.f[1], 0.01f);
    EXPECT_FLOAT_EQ(cam.a.f[2], 0.4f);
    EXPECT_FLOAT_EQ(cam.a.f[3], 0.2f);
    EXPECT_EQ(cam.b[0], F2);
    EXPECT_EQ(cam.b[2], mc.b[5]);
    EXPECT_EQ(enc.b[0], F2);
    EXPECT_EQ(enc.w, W);
    EXPECT_EQ(enc.h, H);
    r.expect_all_released();
    // without the camera's auto exposure k_cam takes the plain exposure
    Rec r2;
    p.mc_auto_exp = 0;
    p.mc_on = 0;
    ASSERT_EQ(sq_gpu_render(&r2.ops, &p, f.im.data(), 1, W, H, 12, 25, &f.oim, f.flags), 0);
    for (const auto &c : r2.calls) {
        EXPECT_NE(c.id, SQK_DOF);
        EXPECT_NE(c.id, SQK_AUTOEXP);
        if (c.id == SQK_CAM) {
            EXPECT_EQ(c.a.i[0], 0);
        }
    }
}

TEST(SqRender, PlateLevels)
{
    struct {
        int H;
        int cam;
        int pw;
    } cases[] = {{36, 0, 535}, {1080, 0, 2139}, {200, 0, 535}, {200, 1, 1070}};
    for (auto &c : cases) {
        Rec r;
        Frames f(8, c.H, 1);
        SQParams p = small(8, 8);
        p.housing_plate = 1; // aperture height 832
        p.screen_scale = 0.4335;
        p.mc_on = c.cam;
        ASSERT_EQ(sq_gpu_render(&r.ops, &p, f.im.data(), 1, 8, c.H, 0, 25, &f.oim, f.flags), 0);
        const Rec::Call *main = nullptr;
        for (const auto &k : r.calls)
            if (k.id == SQK_MAIN)
                main = &k;
        ASSERT_TRUE(main);
        EXPECT_EQ(main->g.plate, 1);
        EXPECT_EQ(main->g.pw, c.pw) << c.H << " " << c.cam;
        EXPECT_EQ(main->g.poffA, 32);
        EXPECT_EQ(main->g.poffB, 32 + main->g.pw * main->g.ph);
        float s = (float)main->g.pw / 2139.0f;
        EXPECT_NEAR(main->g.pah, 832 * s, 1.0f);
        // the aperture and planes at the level in use (s = 1 / 2^level)
        const SQPlateInfo *row = sq_plate_info(0);
        const int level = c.pw == 2139 ? 0 : c.pw == 1070 ? 1 : 2;
        const float sl = 1.0f / (float)(1 << level);
        EXPECT_FLOAT_EQ(main->g.pacx, sl * (row->ax0 + row->ax1) / 2);
        EXPECT_FLOAT_EQ(main->g.pacy, sl * (row->ay0 + row->ay1) / 2);
        EXPECT_FLOAT_EQ(main->g.pah, sl * (row->ay1 - row->ay0));
        EXPECT_EQ(main->g.poffL, 32 + 2 * main->g.pw * main->g.ph);
        EXPECT_FLOAT_EQ(main->g.plsc, (float)main->g.plw / (float)main->g.pw);
        EXPECT_EQ(main->g.pkind, row->kind);
        EXPECT_EQ(main->g.pext, row->extend_bottom);
        SQPlateHandout h;
        SQPlateSlot *slot = sq_plate_acquire(0, level, &h);
        ASSERT_TRUE(slot);
        EXPECT_EQ(main->g.ph, h.ph);
        EXPECT_EQ(main->g.plw, h.plw);
        EXPECT_EQ(main->g.plh, h.plh);
        sq_plate_release(slot);
        r.expect_all_released();
    }
    // a plate that cannot be had: the procedural scene
    static const SQPlateInfo bad = {"x", "x", "x", 0, 4, 4, 1, 1, 0, 0, 2, 2, 0, 0, 4, 4, 0, {{0, 1}, {0, 1}, {0, 1}}};
    static const unsigned char junk[1] = {0};
    sq_plate_set_source(&bad, 1, junk, 1);
    Rec r;
    Frames f(8, 8, 1);
    SQParams p = small(8, 8);
    p.housing_plate = 1;
    ASSERT_EQ(sq_gpu_render(&r.ops, &p, f.im.data(), 1, 8, 8, 0, 25, &f.oim, f.flags), 0);
    EXPECT_EQ(r.calls.back().g.plate, 0);
    sq_plate_set_source(nullptr, 0, nullptr, 0);
}

TEST(SqRender, FailuresReleaseEverythingOnce)
{
    Frames f(16, 12, 2);
    SQParams p = small(8, 6);
    p.vhs = 1;
    p.edge_mode = 2;
    p.mc_on = 1;
    p.bloom = 1;
    p.halation = 1;
    p.mc_auto_exp = 1;
    // refused arguments allocate nothing
    {
        Rec r;
        EXPECT_EQ(sq_gpu_render(&r.ops, &p, f.im.data(), 1, 1, 12, 0, 25, &f.oim, f.flags), -1);
        EXPECT_EQ(sq_gpu_render(&r.ops, &p, f.im.data(), 0, 16, 12, 0, 25, &f.oim, f.flags), -1);
        EXPECT_EQ(sq_gpu_render(&r.ops, &p, f.im.data(), 1, 16, 12, 0, 25, nullptr, f.flags), -1);
        EXPECT_EQ(sq_gpu_render(&r.ops, nullptr, f.im.data(), 1, 16, 12, 0, 25, &f.oim, f.flags), -1);
        EXPECT_EQ(r.allocs, 0);
    }
    Rec all;
    ASSERT_EQ(sq_gpu_render(&all.ops, &p, f.im.data(), 2, 16, 12, 0, 25, &f.oim, f.flags), 0);
    int nalloc = all.allocs, nrun = (int)all.calls.size();
    all.expect_all_released();
    for (int i = 0; i < nalloc; i++) {
        Rec r;
        r.fail_alloc = i;
        EXPECT_EQ(sq_gpu_render(&r.ops, &p, f.im.data(), 2, 16, 12, 0, 25, &f.oim, f.flags), -1) << i;
        if (i < 14) {
            EXPECT_TRUE(r.calls.empty()) << i; // setup allocations: nothing dispatched
        }
        r.expect_all_released();
    }
    for (int i = 0; i < nrun; i++) {
        Rec r;
        r.fail_run = i;
        EXPECT_EQ(sq_gpu_render(&r.ops, &p, f.im.data(), 2, 16, 12, 0, 25, &f.oim, f.flags), -1) << i;
        EXPECT_EQ((int)r.calls.size(), i + 1) << i; // nothing after the failure
        r.expect_all_released();
    }
}

TEST(SqRender, SameBitsOnBothCpuBackends)
{
    Frames f(48, 32, 3);
    for (size_t k = 0; k < f.data[0].size(); k++)
        f.data[0][k] = (float)((k * 2654435761u) % 1009) / 1009.0f;
    SQParams p = small(24, 16);
    p.vhs = 1;
    p.noise = 1;
    p.persistence = 0.5;
    p.bloom = 1;
    p.cam_noise = 1;
    std::vector<float> a, b;
    {
        SQCpuContext cc = {sq_pool_threader, nullptr};
        NRBackend ops;
        sq_cpu_backend(&cc, &ops);
        ASSERT_EQ(sq_gpu_render(&ops, &p, f.im.data(), 3, 48, 32, 7, 25, &f.oim, f.flags), 0);
        a = f.out;
    }
    {
        NREmuContext ec;
        NRBackend ops;
        sq_emu_backend(&ec, &ops, 5);
        ASSERT_EQ(sq_gpu_render(&ops, &p, f.im.data(), 3, 48, 32, 7, 25, &f.oim, f.flags), 0);
        b = f.out;
    }
    EXPECT_EQ(a, b);
}

// ---------------------------------------------------------------- whole devices

// Renders preset i (camera move c after the device when c >= 0) over a
// structured picture of five frames.
std::vector<float> device_frame(int i, int c, int W, int H, const NRBackend &ops)
{
    Frames f(W, H, 5);
    for (int k = 0; k < 5; k++)
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                for (int q = 0; q < 3; q++)
                    f.data[k][((size_t)y * W + x) * 4 + q] =
                        ((x / 3 + y / 2 + k) % 5) * 0.2f + 0.1f * q + (x > W / 2 ? 1.5f : 0.0f);
    SQParams p;
    sq_apply_preset(i, &p);
    if (c >= 0)
        sq_campreset_apply(c, &p);
    p.ss = 2; // the default quality costs nine samples a pixel
    EXPECT_EQ(sq_gpu_render(&ops, &p, f.im.data(), 1 + sq_gpu_frames_needed(&p), W, H, 17, 25, &f.oim, f.flags), 0)
        << i << " " << c;
    return f.out;
}

// Every device and a few camera moves give a finite, non-negative picture
// (run again with fresh buffers NaN-filled).
TEST(SqDevices, EveryPresetRendersWithoutNaN)
{
    SQCpuContext cc = {sq_pool_threader, nullptr};
    NRBackend ops;
    sq_cpu_backend(&cc, &ops);
    for (int i = -1; i < sq_preset_count() + 4; i++) {
        int dev = i < sq_preset_count() ? i : 10, cam = i < sq_preset_count() ? -1 : (i - sq_preset_count()) * 3;
        std::vector<float> out = device_frame(dev, cam, 96, 54, ops);
        double sum = 0;
        for (size_t k = 0; k < out.size(); k++) {
            ASSERT_TRUE(std::isfinite(out[k])) << dev << " " << cam << " at " << k;
            ASSERT_GE(out[k], 0.0f) << dev << " " << cam;
            sum += out[k];
        }
        EXPECT_GT(sum, 0.0) << dev << " " << cam;
    }
}

// The same bits for any way of spreading the work: the pool, one thread,
// the emulation backend, and again.
TEST(SqDevices, SameBitsAcrossThreadersAndRuns)
{
    SQCpuContext pool = {sq_pool_threader, nullptr}, inl = {nullptr, nullptr};
    NRBackend a, b, c;
    sq_cpu_backend(&pool, &a);
    sq_cpu_backend(&inl, &b);
    NREmuContext ec;
    sq_emu_backend(&ec, &c, 3);
    for (int dev : {0, 10, 16, 18, 22, 25, 30, 31, 34}) {
        std::vector<float> ref = device_frame(dev, dev == 10 ? 6 : -1, 64, 40, a);
        EXPECT_EQ(device_frame(dev, dev == 10 ? 6 : -1, 64, 40, b), ref) << dev;
        EXPECT_EQ(device_frame(dev, dev == 10 ? 6 : -1, 64, 40, c), ref) << dev;
        EXPECT_EQ(device_frame(dev, dev == 10 ? 6 : -1, 64, 40, a), ref) << dev;
    }
}

} // namespace
