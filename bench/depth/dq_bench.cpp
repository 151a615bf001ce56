// NARV Depth costs on this machine for a 1920 x 1080 float RGBA frame with the
// stand-in model: milliseconds per frame at each Quality, split into our own
// preparation (conversion, hash, resampling into the tensor), the inference
// (ONNX Runtime on the CPU, its own threads) and our post-processing (range,
// small luma, temporal blend of two neighbours, edge-refined upscale, output),
// with our row passes on 1 and on 8 workers; then a memory-cache hit, which
// skips preparation and inference.
//
//     dq_bench [frames]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "dq_cache.h"
#include "dq_core.h"
#include "dq_log.h"
#include "dq_ort.h"
#include "nr_pool.h"

namespace {

struct Times {
    double prep = 0, net = 0, post = 0;
};

struct Frame {
    int W, H, mw, mh;
    ImageView src, out;
    DepthSettings s;
    DepthPostSettings ps;
    std::vector<float> rgba, tensor, raw, norm, luma, blend, full, outPx, flum;
};

// The post-processing as the plug-in runs it: the frame's lumas once, for the
// small luma, the guide and the refine (lumaEach: each of them from the
// picture, as before).
void post(Frame &f, bool lumaEach = false)
{
    const size_t n = (size_t)f.mw * f.mh;
    normalise(f.raw.data(), n, &f.s, f.norm.data());
    const float *flum = nullptr;
    if (lumaEach) {
        dq_small_luma(f.rgba.data(), f.W, f.H, f.s.look, f.mw, f.mh, f.luma.data());
    } else {
        f.flum.resize((size_t)f.W * f.H);
        dq_frame_luma(f.rgba.data(), f.W, f.H, f.s.look, f.flum.data());
        dq_small_luma_of(f.flum.data(), f.W, f.H, f.s.look, f.mw, f.mh, f.luma.data());
        flum = f.flum.data();
    }
    NeighbourDepth list[3] = {{f.norm.data(), f.luma.data(), 0, 0, 1},
                              {f.norm.data(), f.luma.data(), 2, 0, 0.5f},
                              {f.norm.data(), f.luma.data(), -2, 0, 0.5f}};
    dq_temporal_blend(list, 3, f.mw, f.mh, f.blend.data());
    dq_upsample_refine_luma(f.blend.data(), f.mw, f.mh, f.rgba.data(), flum, f.W, f.H, f.s.look,
                            &f.ps, f.full.data());
    const int win[4] = {0, 0, f.W, f.H};
    dq_write_output(f.full.data(), f.rgba.data(), f.W, f.H, 0, 0, &f.ps, &f.out, win);
}

Times run(Frame &f, int frames, bool cached)
{
    Times t;
    char label[48], err[512];
    for (int i = 0; i < frames; i++) {
        double t0 = dq_now_ms();
        dq_image_to_rgba(&f.src, f.rgba.data());
        uint64_t key = dq_image_hash(&f.src) ^ ((uint64_t)f.s.shortSide << 40);
        double t1 = dq_now_ms(), t2 = t1;
        if (!cached || !dq_cache_get(key, f.mw, f.mh, f.raw.data())) {
            dq_model_input(f.rgba.data(), f.W, f.H, f.s.look, f.mw, f.mh, f.tensor.data());
            t1 = dq_now_ms();
            if (dq_ort_run(f.tensor.data(), f.mh, f.mw, DQ_COMPUTE_CPU, f.raw.data(), label,
                           sizeof label, err, sizeof err) != 0) {
                fprintf(stderr, "dq_bench: %s\n", err);
                exit(1);
            }
            t2 = dq_now_ms();
            if (cached)
                dq_cache_put(key, f.mw, f.mh, f.raw.data(), (uint64_t)512 << 20);
        } else {
            t2 = t1 = dq_now_ms();
        }
        post(f);
        double t3 = dq_now_ms();
        t.prep += t1 - t0;
        t.net += t2 - t1;
        t.post += t3 - t2;
    }
    t.prep /= frames;
    t.net /= frames;
    t.post /= frames;
    return t;
}

}  // namespace

int main(int argc, char **argv)
{
    const int frames = argc > 1 ? atoi(argv[1]) : 4;
    char logPath[] = "/tmp/dq_bench_XXXXXX";
    if (!mkdtemp(logPath))
        return 1;
    setenv("NARV_DEPTH_LOG", (std::string(logPath) + "/depth.log").c_str(), 1);
    char err[512];
    if (dq_ort_init(DQ_ORT_LIBRARY, DQ_MODEL, "", err, sizeof err) != 0) {
        fprintf(stderr, "dq_bench: %s\n", err);
        return 1;
    }
    Frame f;
    f.W = 1920;
    f.H = 1080;
    std::vector<float> src((size_t)f.W * f.H * 4), out(src.size());
    for (int y = 0; y < f.H; y++)
        for (int x = 0; x < f.W; x++) {
            float *p = &src[((size_t)y * f.W + x) * 4];
            float dx = x - 960.0f, dy = y - 540.0f;
            float v = dx * dx + dy * dy < 300.0f * 300.0f ? 0.9f : 0.1f + 0.3f * y / f.H;
            p[0] = v, p[1] = v * 0.9f, p[2] = v * 0.8f, p[3] = 1;
        }
    f.src = {src.data(), (int64_t)f.W * 16, 0, 0, f.W, f.H, 4, DQ_DEPTH_FLOAT};
    f.out = {out.data(), (int64_t)f.W * 16, 0, 0, f.W, f.H, 4, DQ_DEPTH_FLOAT};
    memset(&f.s, 0, sizeof f.s);
    f.s.nearPct = 99;
    f.s.farPct = 1;
    f.ps = {1, 0, 0.5f, 8, DQ_VIEW_DEPTH, 0.5f};
    f.rgba.resize((size_t)f.W * f.H * 4);
    f.full.resize((size_t)f.W * f.H);
    printf("dq_bench: %dx%d float RGBA, stand-in model, %d frames per row; ms per frame\n", f.W,
           f.H, frames);
    printf("  %-14s %7s %7s %7s %7s %7s\n", "quality", "workers", "prep", "net", "post", "total");
    const int sides[3] = {518, 770, 1036};
    const char *names[3] = {"Draft (518)", "High (770)", "Ultra (1036)"};
    for (int q = 0; q < 3; q++) {
        f.s.shortSide = sides[q];
        dq_model_size(f.W, f.H, f.s.shortSide, &f.mw, &f.mh);
        const size_t n = (size_t)f.mw * f.mh;
        f.tensor.resize(3 * n);
        f.raw.resize(n);
        f.norm.resize(n);
        f.luma.resize(n);
        f.blend.resize(n);
        run(f, 1, false);  // session creation and warm-up
        for (int workers : {1, 8}) {
            nr_pool_set_workers(workers);
            Times t = run(f, frames, false);
            printf("  %-14s %7d %7.1f %7.1f %7.1f %7.1f\n", names[q], workers, t.prep, t.net,
                   t.post, t.prep + t.net + t.post);
        }
    }
    f.s.shortSide = 518;
    dq_model_size(f.W, f.H, 518, &f.mw, &f.mh);
    for (int workers : {1, 8}) {
        nr_pool_set_workers(workers);
        dq_cache_clear();
        run(f, 1, true);  // fills the cache
        Times t = run(f, frames, true);
        printf("  %-14s %7d %7.1f %7.1f %7.1f %7.1f\n", "cache hit", workers, t.prep, t.net,
               t.post, t.prep + t.net + t.post);
    }
    // The post-processing alone, the lumas computed once and (as before)
    // three times, at Draft.
    for (int workers : {1, 8}) {
        nr_pool_set_workers(workers);
        for (int each = 1; each >= 0; each--) {
            post(f, each);
            double t0 = dq_now_ms();
            for (int i = 0; i < frames; i++)
                post(f, each);
            printf("  %-14s %7d %31.1f\n", each ? "post, luma x3" : "post, luma x1", workers,
                   (dq_now_ms() - t0) / frames);
        }
    }
    printf("  (net: ONNX Runtime on its own intra-op threads; workers: our row passes)\n");
    dq_ort_release_sessions();
    return 0;
}
