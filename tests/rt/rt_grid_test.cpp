// Raster model: determinism over threads, seeds and animation; fields, block
// compression, generations and levels, displaced lines; row-worker ranges;
// allocation failures.
#include <gtest/gtest.h>

#include <math.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "rt_core.h"
#include "nr_pool_hooks.h"
#include "nr_prelude.h" // nr_hmix
#include "rt_hooks.h"
#include "rt_look_util.h"

namespace {

int g_cpus = 1;
int cpus() { return g_cpus; }

// Restores every seam of the raster model when a test ends.
struct Seams {
    Seams() {}
    ~Seams()
    {
        rt_cpu_count = rt_cpu_count_default;
        nr_pool_shutdown();
        nr_pool_thread_start = nr_pool_thread_start_default;
        rt_grid_malloc = malloc;
    }
    void processors(int n)
    {
        g_cpus = n;
        rt_cpu_count = cpus;
    }
};

// Three planes of a gw x gh raster.
struct Raster {
    int gw, gh;
    std::vector<float> R, G, B;
    Raster(int w, int h, float v = 0.0f) : gw(w), gh(h), R((size_t)w * h, v), G((size_t)w * h, v), B((size_t)w * h, v) {}
    size_t n() const { return (size_t)gw * gh; }
    void pattern(uint32_t seed, float lo = 0.0f, float hi = 1.0f)
    {
        for (int y = 0; y < gh; y++)
            for (int x = 0; x < gw; x++) {
                uint32_t h = (uint32_t)x * 73856093u ^ (uint32_t)y * 19349663u ^ seed * 83492791u;
                h = (h ^ (h >> 13)) * 0x5bd1e995u;
                size_t i = (size_t)y * gw + x;
                float t = (float)x / gw;
                R[i] = lo + (hi - lo) * t;
                G[i] = lo + (hi - lo) * (float)y / gh;
                B[i] = lo + (hi - lo) * (float)((h >> 8) & 1023u) / 1023.0f;
                if (((x / 13) + (y / 11)) % 3 == 0) // some bright edges
                    R[i] = G[i] = B[i] = 1.0f;
            }
    }
    float *const *planes() { ptrs[0] = R.data(); ptrs[1] = G.data(); ptrs[2] = B.data(); return ptrs; }
    float *ptrs[3];
    bool operator==(const Raster &o) const
    {
        return gw == o.gw && gh == o.gh && memcmp(R.data(), o.R.data(), n() * 4) == 0 &&
               memcmp(G.data(), o.G.data(), n() * 4) == 0 && memcmp(B.data(), o.B.data(), n() * 4) == 0;
    }
};

int grid(const RTParams &p, Raster &r, Raster *field = nullptr, Raster *held = nullptr)
{
    RTPlan plan = {r.gw, r.gh, 0, r.gw, r.gw, r.gh};
    return rt_grid(&p, &plan, r.R.data(), r.G.data(), r.B.data(), field ? field->planes() : nullptr,
                   held ? held->planes() : nullptr);
}

// Every stage off: the model only converts to luma/chroma and back.
RTParams neutral()
{
    RTParams p;
    rt_defaults(&p);
    const char *zero[] = {"subsampling", "chromaShiftX", "chromaShiftY", "bleed", "lumaNoise", "chromaNoise",
                          "sharpen", "ringing", "tracking", "jitter", "headSwitch", "dropouts", "wrinkle",
                          "generations", "blackLevel", "tint", "warmth", "compression", "motionBlocking",
                          "blockSmear", "sensorNoise", "highlights", "fringe", "vignette", "fieldMode"};
    for (const char *k : zero)
        rt_param_set(&p, k, 0.0);
    p.lumaDetail = p.chromaDetail = 1.0;
    p.whiteClip = 1.2;
    p.contrast = p.saturation = 1.0;
    return p;
}

// Every stage on, strongly.
RTParams everything()
{
    RTParams p;
    rt_defaults(&p);
    rt_apply_preset(&p, 1); // Long Play Tape
    p.subsampling = 3;
    p.compression = 0.5;
    p.motionBlocking = 0.7;
    p.blockSmear = 0.6;
    p.fringe = 0.8;
    p.generations = 2;
    p.wrinkle = 1;
    p.tracking = 1;
    p.highlights = 0.6;
    p.sensorNoise = 0.7;
    p.vignette = 0.3;
    p.stampOn = 1;
    p.osdRec = 1;
    p.frame = 30;
    return p;
}

Raster run_everything(const RTParams &p)
{
    Raster r(200, 150), f(200, 150), h(200, 150);
    r.pattern(1);
    f.pattern(2);
    h.pattern(3);
    EXPECT_EQ(grid(p, r, &f, &h), RT_GRID_OK);
    return r;
}

int failing_start(pthread_t *, void *(*)(void *), void *) { return 11; }

TEST(RtGrid, SameBitsForAnyThreadCountAndFailedThreadStarts)
{
    Seams s;
    RTParams p = everything();
    s.processors(1);
    Raster one = run_everything(p);
    for (int n : {2, 3, 8, 15}) {
        s.processors(n);
        EXPECT_TRUE(run_everything(p) == one) << n << " processors";
    }
    s.processors(8);
    nr_pool_shutdown();  // restarts its threads through the failing seam
    nr_pool_thread_start = failing_start;
    EXPECT_TRUE(run_everything(p) == one) << "inline fallback";
    // The output stays inside the return-to-RGB range.
    for (float v : one.R)
        ASSERT_TRUE(v >= 0.0f && v <= 1.05f);
}

TEST(RtGrid, SeedAndAnimationDriveTheNoise)
{
    RTParams p = everything();
    Raster base = run_everything(p);

    RTParams q = p;
    q.seed = 2;
    EXPECT_FALSE(run_everything(q) == base) << "another seed changes the noise";
    q.seed = 1.9; // truncated: the same pattern as seed 1
    EXPECT_TRUE(run_everything(q) == base);

    q = p;
    q.frame = 31;
    EXPECT_FALSE(run_everything(q) == base) << "animated noise moves";
    q.animate = 0;
    Raster frozen = run_everything(q);
    q.frame = 977;
    EXPECT_TRUE(run_everything(q) == frozen) << "animate off freezes every pattern";
}

TEST(RtGrid, RowWorkerRanges)
{
    Seams s;
    static std::mutex mx;
    static std::vector<std::pair<int, int>> seen;
    auto rec = [](const void *, int a, int b) -> int {
        std::lock_guard<std::mutex> l(mx);
        seen.push_back({a, b});
        return 0;
    };
    struct Case {
        int cpus, n;
        std::vector<std::pair<int, int>> want;
    } cases[] = {
        {8, 63, {{0, 63}}},                        // below 64 rows: inline
        {1, 64, {{0, 64}}},                        // one processor: inline
        {3, 100, {{0, 33}, {33, 66}, {66, 100}}},  // contiguous ranges
        {12, 80, {{0, 10}, {10, 20}, {20, 30}, {30, 40}, {40, 50}, {50, 60}, {60, 70}, {70, 80}}}, // at most 8
    };
    for (const Case &c : cases) {
        s.processors(c.cpus);
        seen.clear();
        EXPECT_EQ(par_rows(c.n, rec, nullptr), 0);
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, c.want) << c.cpus << " processors, n " << c.n;
    }
    // A range that could not allocate is reported.
    s.processors(4);
    auto fail_third = [](const void *, int a, int) -> int { return a == 50 ? -1 : 0; };
    EXPECT_EQ(par_rows(100, fail_third, nullptr), -1);
}

// The blur kernel: half-width min(ceil(3 sigma), 64), normalised Gaussian
// weights, and nothing written past its 2h + 1 taps.
TEST(RtGrid, GaussKernelWeightsAndWidth)
{
    for (float sigma : {0.3f, 0.6f, 1.0f, 2.5f, 7.3f, 21.4f, 30.0f, 100.0f}) {
        float k[RT_MAX_TAPS + 8];
        for (float &v : k)
            v = -7.0f;
        const int h = rt_gauss_kernel(sigma, k);
        const int want_h = std::min((int)ceilf(3 * sigma), 64);
        ASSERT_EQ(h, want_h) << sigma;
        double sum = 0;
        for (int i = -h; i <= h; i++)
            sum += exp(-0.5 * i * i / ((double)sigma * sigma));
        for (int i = -h; i <= h; i++)
            EXPECT_NEAR(k[i + h], exp(-0.5 * i * i / ((double)sigma * sigma)) / sum, 1e-6) << sigma << " " << i;
        for (int i = 2 * h + 1; i < RT_MAX_TAPS + 8; i++)
            EXPECT_EQ(k[i], -7.0f) << "sigma " << sigma << " wrote tap " << i;
    }
    float one[RT_MAX_TAPS];
    EXPECT_EQ(rt_gauss_kernel(0.0f, one), 0);
    EXPECT_EQ(one[0], 1.0f);
}

TEST(RtGrid, BlurRepeatsEdgesAndShiftCopiesExactly)
{
    float k[RT_MAX_TAPS];
    int h = rt_gauss_kernel(0.6f, k); // ceil(1.8) = 2
    ASSERT_EQ(h, 2);
    float line[3] = {1.0f, 2.0f, 4.0f};
    RTBlurJob j = {line, 3, 1, h, k};
    ASSERT_EQ(blur_h_rows(&j, 0, 1), 0);
    EXPECT_FLOAT_EQ(line[0], (k[0] + k[1] + k[2]) * 1.0f + k[3] * 2.0f + k[4] * 4.0f);

    std::vector<float> src(7 * 5), dst(7 * 5, -1.0f);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = (float)i * 0.37f;
    RTShiftJob sj = {src.data(), dst.data(), 7, 5, 0.0f, 0.0f, 0};
    shift_bleed_rows(&sj, 0, 5);
    EXPECT_EQ(memcmp(src.data(), dst.data(), src.size() * 4), 0);

    // Column average on two lines: line 1 becomes the mean, line 0 stays.
    float two[4] = {1.0f, 3.0f, 2.0f, 7.0f};
    RTColJob cj = {two, 2, 2};
    vavg_cols(&cj, 0, 2);
    EXPECT_EQ(two[0], 1.0f);
    EXPECT_EQ(two[2], 1.5f);
    EXPECT_EQ(two[3], 5.0f);
}

TEST(RtGrid, NeutralCameraOnlyClamps)
{
    RTParams p = neutral();
    Raster r(4, 1);
    const float in[4] = {1.2f, -0.1f, 0.5f, 0.999f}, want[4] = {1.0f, 0.0f, 0.5f, 0.999f};
    for (int i = 0; i < 4; i++)
        r.R[i] = r.G[i] = r.B[i] = in[i];
    camera_stage(&p, r.R.data(), r.G.data(), r.B.data(), 4, 1, 0, 1);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(r.G[i], want[i]) << i;
}

// Rows far wider than the workers' chunks and blocks give the bits of the
// plain per-sample formulas: Gaussian blurs along rows and columns, the
// colour delay with its smear over more lines than go along together, and the
// camera stage with every step on (noise, vignette, knee, blown highlights),
// values outside [0, 1] included.
TEST(RtGrid, WideRowsGiveThePlainFormulasBits)
{
    const int n = 613;
    std::vector<float> line(n);
    for (int i = 0; i < n; i++)
        line[i] = (float)((i * 7919) % 1009) / 1009.0f - 0.1f;
    for (float sigma : {0.5f, 1.6f, 4.69f, 25.0f}) {
        float k[RT_MAX_TAPS];
        const int h = rt_gauss_kernel(sigma, k);
        std::vector<float> want(n);
        for (int x = 0; x < n; x++) {
            float acc = 0.0f;
            for (int t = -h; t <= h; t++)
                acc += k[t + h] * line[std::min(std::max(x + t, 0), n - 1)];
            want[x] = acc;
        }
        std::vector<float> row = line, col = line;
        RTBlurJob jr = {row.data(), n, 1, h, k}, jc = {col.data(), 1, n, h, k};
        ASSERT_EQ(blur_h_rows(&jr, 0, 1), 0);
        ASSERT_EQ(blur_v_cols(&jc, 0, 1), 0);
        EXPECT_EQ(memcmp(row.data(), want.data(), n * 4), 0) << "rows, sigma " << sigma;
        EXPECT_EQ(memcmp(col.data(), want.data(), n * 4), 0) << "columns, sigma " << sigma;
    }

    // Delay and smear: lines shifted down by one, right by 2.3 samples.
    const int lines = 11;
    std::vector<float> src((size_t)n * lines), got(src.size()), plain(src.size());
    for (size_t i = 0; i < src.size(); i++)
        src[i] = (float)((i * 104729u) % 2003u) / 2003.0f - 0.5f;
    const float keep = 1.0f - 0.61f;
    for (int y = 0; y < lines; y++) {
        const float *s = src.data() + (size_t)std::max(y - 1, 0) * n;
        float *d = plain.data() + (size_t)y * n;
        for (int x = 0; x < n; x++) {
            const float q = (float)x - 2.3f;
            const int i = (int)q;
            d[x] = q >= 0.0f ? s[i] + (s[i + 1] - s[i]) * (q - (float)i) : 0.0f;
        }
        for (int x = 1; x < n; x++)
            d[x] = d[x - 1] + (d[x] - d[x - 1]) * keep;
    }
    RTShiftJob sj = {src.data(), got.data(), n, lines, 2.3f, 0.61f, 1};
    ASSERT_EQ(shift_bleed_rows(&sj, 0, lines), 0);
    EXPECT_EQ(memcmp(got.data(), plain.data(), got.size() * 4), 0) << "shift and bleed";
    // Delay alone, to the left (reading past the row's end) and by less
    // than a sample.
    for (float shx : {-3.7f, 0.45f, 600.5f}) {
        for (int y = 0; y < lines; y++) {
            const float *s = src.data() + (size_t)y * n;
            float *d = plain.data() + (size_t)y * n;
            for (int x = 0; x < n; x++) {
                const float q = (float)x - shx;
                const int i = (int)q;
                d[x] = !(q >= 0.0f && q <= (float)(n - 1)) ? 0.0f
                       : i >= n - 1                       ? s[n - 1]
                                                          : s[i] + (s[i + 1] - s[i]) * (q - (float)i);
            }
        }
        RTShiftJob dj = {src.data(), got.data(), n, lines, shx, 0.0f, 0};
        ASSERT_EQ(shift_bleed_rows(&dj, 0, lines), 0);
        EXPECT_EQ(memcmp(got.data(), plain.data(), got.size() * 4), 0) << "delay " << shx;
    }

    RTParams p;
    rt_defaults(&p);
    p.warmth = 0.1;
    p.tint = -0.05;
    p.highlights = 0.4;
    p.vignette = 0.3;
    p.sensorNoise = 0.7;
    const int gw = n, gh = 5, fr = 7;
    Raster r(gw, gh);
    r.pattern(3, -0.1f, 1.3f);
    Raster want = r;
    // A fresh thread: its hashed seed is 0, so the noise streams are known.
    std::thread([&] { camera_stage(&p, r.R.data(), r.G.data(), r.B.data(), gw, gh, fr, 1); }).join();

    auto uni = [](uint32_t v) { return (float)(v >> 8) * (1.0f / 16777216.0f); };
    auto gauss3 = [&](uint32_t s, uint32_t x, uint32_t y) {
        uint32_t a = nr_hmix(s ^ y);
        return uni(nr_hmix(a ^ x)) + uni(nr_hmix(a ^ (x + 7919u))) + uni(nr_hmix(nr_hmix(s ^ (y + 104729u)) ^ x)) - 1.5f;
    };
    const uint32_t s1 = nr_hmix(3u * fr + 1u), s2 = nr_hmix(3u * fr + 2u), s3 = nr_hmix(3u * fr + 3u);
    const float h = 0.4f, hc = h, knee = 1.0f - 0.35f * hc, span = 1.0f - knee, vg = 0.3f, nz = 0.7f;
    const float gr = 1.0f + 0.3f * 0.1f - 0.08f * -0.05f, gg = 1.0f + 0.25f * -0.05f;
    const float gb = 1.0f - 0.3f * 0.1f - 0.08f * -0.05f, push = 1.0f + 0.7f * h;
    auto kneef = [&](float v) {
        v = fmaxf(v, 0.0f);
        if (v > knee)
            v = knee + span * tanhf((v - knee) / fmaxf(span, 0.001f));
        return fminf(v, 1.0f);
    };
    for (int y = 0; y < gh; y++)
        for (int x = 0; x < gw; x++) {
            const size_t i = (size_t)y * gw + x;
            float R = want.R[i] * gr * push, G = want.G[i] * gg * push, B = want.B[i] * gb * push;
            const float v = ((float)y + 0.5f) / (float)gh * 2.0f - 1.0f;
            const float u = ((float)x + 0.5f) / (float)gw * 2.0f - 1.0f;
            const float f = 1.0f - 0.6f * vg * 0.7f * (u * u + v * v);
            R *= f;
            G *= f;
            B *= f;
            const float L = 0.299f * R + 0.587f * G + 0.114f * B;
            const float w = L < 0.0f ? 1.0f : 1.0f - fminf(L, 1.0f);
            const float a = (0.9f * w + 0.35f) * 0.055f * nz;
            const float e = 2.0f * gauss3(s1, x, y) * a;
            const float c1 = 2.0f * gauss3(s2, x >> 1, y >> 1) * a * 0.8f;
            const float c2 = 2.0f * gauss3(s3, x >> 1, y >> 1) * a * 0.8f;
            R = kneef(R + (e + c1));
            G = kneef(G + (e - 0.4f * (c1 + c2)));
            B = kneef(B + (e + c2));
            const float m = fmaxf(R, fmaxf(G, B));
            float bb = std::min(std::max((m - 0.82f) / 0.18f, 0.0f), 1.0f);
            bb = bb * bb * (3.0f - 2.0f * bb) * hc * 0.8f;
            want.R[i] = R + (1.0f - R) * bb;
            want.G[i] = G + (1.0f - G) * bb;
            want.B[i] = B + (1.0f - B) * bb;
        }
    EXPECT_EQ(memcmp(r.R.data(), want.R.data(), r.n() * 4), 0);
    EXPECT_EQ(memcmp(r.G.data(), want.G.data(), r.n() * 4), 0);
    EXPECT_EQ(memcmp(r.B.data(), want.B.data(), r.n() * 4), 0);

    // Peaking and echo over the same lines, with echo offsets that put the
    // taps between samples, on them, and past the start of the row.
    std::vector<float> blurred(src.size());
    for (size_t i = 0; i < src.size(); i++)
        blurred[i] = (float)((i * 7919u) % 1013u) / 1013.0f - 0.2f;
    for (float e : {2.3f, 1.0f, 77.7f, 0.35f}) {
        std::vector<float> Yv = src, Yp = src;
        auto at = [&](const float *T, float q) {
            if (!(q >= 0.0f && q <= (float)(n - 1)))
                return T[0];
            const int i = (int)q;
            return i >= n - 1 ? T[n - 1] : T[i] + (T[i + 1] - T[i]) * (q - (float)i);
        };
        for (int y = 0; y < lines; y++) {
            const float *T = blurred.data() + (size_t)y * n;
            float *Yr = Yp.data() + (size_t)y * n;
            for (int x = 0; x < n; x++) {
                const float echo = at(T, (float)x - e) - at(T, (float)x - 2.0f * e);
                Yr[x] = Yr[x] + (Yr[x] - T[x]) * 1.3f - echo * 0.45f;
            }
        }
        RTSharpenJob shj = {Yv.data(), blurred.data(), n, lines, e, 1.3f, 0.45f};
        ASSERT_EQ(sharpen_rows(&shj, 0, lines), 0);
        EXPECT_EQ(memcmp(Yv.data(), Yp.data(), Yv.size() * 4), 0) << "sharpen, echo " << e;
    }

    // Luma snow over more lines than go along together, and split into
    // ranges at odd places: the smear carries along the whole row.
    const uint32_t key = 113u, seed = 0x2468ace1u;
    const float amount = 0.21f;
    std::vector<float> snow = src;
    for (size_t i = 0; i < snow.size(); i++)
        snow[i] = snow[i] * 2.4f; // below 0 and above 1 too
    std::vector<float> plainSnow = snow, whole = snow, split = snow;
    const uint32_t ss = nr_hmix(key + seed);
    for (int y = 0; y < lines; y++) {
        float acc = 0.0f;
        for (int x = 0; x < n; x++) {
            acc = 0.45f * acc + 2.0f * gauss3(ss, x, y) * 0.55f;
            float &v = plainSnow[(size_t)y * n + x];
            const float w = v < 0.0f ? 1.0f : 1.0f - fminf(v, 1.0f);
            v = v + (0.7f + 0.6f * w) * amount * acc;
        }
    }
    RTNoiseJob nw = {whole.data(), nullptr, nullptr, n, key, amount, 0.0f, seed};
    RTNoiseJob ns = {split.data(), nullptr, nullptr, n, key, amount, 0.0f, seed};
    ASSERT_EQ(luma_noise_rows(&nw, 0, lines), 0);
    ASSERT_EQ(luma_noise_rows(&ns, 0, 3), 0);
    ASSERT_EQ(luma_noise_rows(&ns, 3, lines), 0);
    EXPECT_EQ(memcmp(whole.data(), plainSnow.data(), whole.size() * 4), 0) << "luma snow";
    EXPECT_EQ(memcmp(split.data(), plainSnow.data(), split.size() * 4), 0) << "luma snow, split ranges";
}

// Fields: interlaced lines come from the second field, single field doubles lines.
TEST(RtGrid, FieldsFromThePreviousFrame)
{
    struct Case {
        double mode, order;
        bool give_field;
        const char *want; // per line: c = current, f = field, a = line above
    } cases[] = {
        {1, 0, true, "cfcfcfcf"},   // upper field first: odd lines from the previous frame
        {1, 1, true, "fcfcfcfc"},   // lower field first: even lines
        {1.7, 0, true, "cfcfcfcf"}, // truncated
        {1, 0, false, "cccccccc"},  // no second field: progressive
        {2, 0, true, "cacacaca"},   // line doubled
        {0, 0, true, "cccccccc"},
    };
    for (const Case &c : cases) {
        RTParams p = neutral();
        p.fieldMode = c.mode;
        p.fieldOrder = c.order;
        Raster r(5, 8), f(5, 8, 0.8f);
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 5; x++)
                r.G[(size_t)y * 5 + x] = r.R[(size_t)y * 5 + x] = r.B[(size_t)y * 5 + x] = 0.05f * (float)(y + 1);
        Raster orig = r;
        ASSERT_EQ(grid(p, r, c.give_field ? &f : nullptr), RT_GRID_OK);
        for (int y = 0; y < 8; y++) {
            float want = c.want[y] == 'f' ? 0.8f : orig.G[(size_t)(c.want[y] == 'a' ? y - 1 : y) * 5];
            EXPECT_NEAR(r.G[(size_t)y * 5 + 2], want, 2e-3) << "mode " << c.mode << " order " << c.order << " line " << y;
        }
    }
    // Single field on a one-line raster changes nothing.
    RTParams p = neutral();
    p.fieldMode = 2;
    Raster one(6, 1, 0.3f);
    ASSERT_EQ(grid(p, one), RT_GRID_OK);
    EXPECT_NEAR(one.G[3], 0.3f, 2e-3);
}

TEST(RtGrid, BlockCompression)
{
    // Compression 0 skips the stage: a held frame and the motion settings change nothing.
    RTParams p = neutral();
    p.motionBlocking = 1;
    p.blockSmear = 1;
    Raster a(37, 21), b(37, 21), held(37, 21, 0.9f);
    a.pattern(4);
    b.pattern(4);
    ASSERT_EQ(grid(p, a), RT_GRID_OK);
    ASSERT_EQ(grid(p, b, nullptr, &held), RT_GRID_OK);
    EXPECT_TRUE(a == b);

    // A flat raster keeps its value up to the DC rounding (step 1.184 on
    // the 0..255 scale at 0.35, 1.776 for colour).
    p = neutral();
    p.compression = 0.35;
    Raster flat(19, 10, 0.5f);
    ASSERT_EQ(grid(p, flat), RT_GRID_OK);
    for (size_t i = 0; i < flat.n(); i++) {
        ASSERT_NEAR(flat.G[i], 0.5f, 0.0015f);
        ASSERT_NEAR(flat.B[i], 0.5f, 0.0015f);
    }
    // A detailed raster is coarsened.
    Raster det(40, 24), ref(40, 24);
    det.pattern(5);
    ref.pattern(5);
    RTParams q = neutral();
    ASSERT_EQ(grid(q, ref), RT_GRID_OK);
    ASSERT_EQ(grid(p, det), RT_GRID_OK);
    EXPECT_FALSE(det == ref);

    // A still picture (held = current) has no motion: the same raster as without held.
    p.motionBlocking = 1;
    p.blockSmear = 1;
    Raster still(40, 24), still_h(40, 24), nohold(40, 24);
    still.pattern(6);
    still_h.pattern(6);
    nohold.pattern(6);
    ASSERT_EQ(grid(p, still, nullptr, &still_h), RT_GRID_OK);
    ASSERT_EQ(grid(p, nohold), RT_GRID_OK);
    EXPECT_TRUE(still == nohold);

    // Strong motion with stale blocks: whole 16 x 16 macroblocks keep the held frame.
    p.motionBlocking = 0;
    Raster cur(64, 64, 0.2f), old(64, 64, 0.8f);
    ASSERT_EQ(grid(p, cur, nullptr, &old), RT_GRID_OK);
    int stale = 0;
    for (int my = 0; my < 4; my++)
        for (int mx = 0; mx < 4; mx++) {
            float first = cur.G[(size_t)(my * 16) * 64 + mx * 16];
            bool is_stale = first > 0.5f;
            stale += is_stale;
            for (int y = 0; y < 16; y++)
                for (int x = 0; x < 16; x++)
                    ASSERT_NEAR(cur.G[(size_t)(my * 16 + y) * 64 + mx * 16 + x], is_stale ? 0.8f : 0.2f, 0.01f);
        }
    EXPECT_GT(stale, 0);
    EXPECT_LT(stale, 16);
}

TEST(RtGrid, GenerationsAndLevels)
{
    // Each copy after the first fades the colour: Cb -> 0.97 Cb + 0.004,
    // which shows on grey as B - G = 2.116 Cb.
    struct Gen {
        double generations;
        int passes;
    } gens[] = {{0, 1}, {1, 2}, {2.5, 4}, {9, 9}, {-3, 1}};
    for (const Gen &g : gens) {
        RTParams p = neutral();
        p.generations = g.generations;
        Raster r(8, 8, 0.5f);
        ASSERT_EQ(grid(p, r), RT_GRID_OK);
        float cb = 0.0f;
        for (int k = 1; k < g.passes; k++)
            cb = 0.97f * cb + 0.004f;
        EXPECT_NEAR(r.B[10] - r.G[10], 2.116f * cb, 2e-5) << "generations " << g.generations;
    }

    struct Lv {
        double black, white, contrast;
        float in, out;
    } lv[] = {
        {0, 0.95, 1.1, 1.0f, 0.965f}, // Y 1.05 past the clip at 0.95
        {-0.2, 1.2, 1, 0.2f, 0.0f},   // crushed black
        {-0.2, 1.2, 1, 1.0f, 1.0f},
        {0.1, 1.2, 1, 0.0f, 0.1f},    // lifted black
        {0.1, 1.2, 1, 0.5f, 0.55f},
    };
    for (const Lv &l : lv) {
        RTParams p = neutral();
        p.blackLevel = l.black;
        p.whiteClip = l.white;
        p.contrast = l.contrast;
        Raster r(8, 8, l.in);
        ASSERT_EQ(grid(p, r), RT_GRID_OK);
        EXPECT_NEAR(r.G[27], l.out, 2e-3) << "black " << l.black << " white " << l.white;
    }
}

// Jitter moves whole lines sideways: each line is a black, colourless edge
// on one side and the untouched picture elsewhere.
// Head switching on a flat colour: the bottom lines of a 480-line raster move
// right by (22 r^2 + 5 (uni - 0.5)) W pixels, the line above them by 2 W; the
// exposed edge (every position left of the line's start) is colourless
// (R = G), so its length is the displacement rounded up.
TEST(RtGrid, HeadSwitchSkewsTheBottomLines)
{
    RTParams p = neutral();
    p.headSwitch = 1;
    p.seed = 5;
    p.frame = 11;
    p.animate = 1;
    const int gw = 640, gh = 480;
    Raster r(gw, gh);
    for (size_t i = 0; i < r.n(); i++) {
        r.R[i] = 0.6f;
        r.G[i] = 0.4f;
        r.B[i] = 0.3f;
    }
    ASSERT_EQ(grid(p, r), RT_GRID_OK);
    auto uni = [](uint32_t v) { return (float)(v >> 8) * (1.0f / 16777216.0f); };
    const uint32_t seed = nr_hmix(5u * 0x9E3779B1u + 17u), fr = 11;
    const uint32_t Hs = nr_hmix(nr_hmix(seed + 35u) ^ fr);
    const int n = 8; // round(0.017 x 480)
    for (int y = 0; y < gh; y++) {
        float D = 0;
        if (y >= gh - n) {
            float rr = (float)(y - (gh - n) + 1) / n;
            D = 22 * rr * rr + 5 * (uni(nr_hmix(Hs ^ (uint32_t)y)) - 0.5f);
        } else if (y == gh - n - 1) {
            D = 2;
        }
        int a = 0;
        while (a < gw && fabsf(r.R[(size_t)y * gw + a] - r.G[(size_t)y * gw + a]) < 1e-6f)
            a++;
        EXPECT_EQ(a, (int)ceilf(D)) << "line " << y << " displacement " << D;
    }
}

TEST(RtGrid, DisplacedLinesShowABlackEdge)
{
    RTParams p = neutral();
    p.jitter = 3;
    Raster r(640, 64, 0.5f);
    ASSERT_EQ(grid(p, r), RT_GRID_OK);
    int left = 0, right = 0;
    for (int y = 0; y < 64; y++) {
        const float *G = &r.G[(size_t)y * 640];
        const float *R = &r.R[(size_t)y * 640];
        int a = 0, b = 0;
        while (a < 640 && G[a] == 0.0f)
            a++;
        while (b < 640 - a && G[639 - b] == 0.0f)
            b++;
        EXPECT_TRUE(a == 0 || b == 0) << "line " << y;
        for (int x = a; x < 640 - b; x++) {
            ASSERT_NEAR(G[x], 0.5f, 2e-3) << "line " << y << " x " << x;
            ASSERT_NEAR(R[x], 0.5f, 2e-3);
        }
        for (int x = 0; x < a; x++)
            ASSERT_EQ(R[x], 0.0f); // colourless too
        left += a >= 3;
        right += b >= 3;
    }
    EXPECT_GT(left, 3);
    EXPECT_GT(right, 3);
}

// Allocation failures: the working storage leaves the planes untouched; any
// later one leaves a damaged raster that is reported as such.
std::atomic<int> g_allocs{0}, g_fail_at{0};
void *counting_malloc(size_t n)
{
    int k = ++g_allocs;
    return k == g_fail_at.load() ? nullptr : malloc(n);
}

TEST(RtGrid, EveryAllocationFailureIsReported)
{
    Seams s;
    s.processors(1); // one thread: allocations in a fixed order
    rt_grid_malloc = counting_malloc;
    RTParams p = everything();
    g_allocs = 0;
    g_fail_at = 0;
    Raster ok = run_everything(p);
    const int total = g_allocs;
    ASSERT_GT(total, 10);
    for (int k = 1; k <= total; k++) {
        g_allocs = 0;
        g_fail_at = k;
        Raster r(200, 150), f(200, 150), h(200, 150);
        r.pattern(1);
        f.pattern(2);
        h.pattern(3);
        Raster before = r;
        int rc = grid(p, r, &f, &h);
        if (k == 1) {
            EXPECT_EQ(rc, RT_GRID_NOMEM);
            EXPECT_TRUE(r == before);
        } else {
            EXPECT_EQ(rc, RT_GRID_DAMAGED) << "allocation " << k << " of " << total;
        }
    }
}

// Every preset on tiny and odd raster sizes, with both optional inputs.
TEST(RtGrid, PresetsOnSmallRasters)
{
    const int sizes[][2] = {{1, 1}, {3, 2}, {8, 8}, {10, 17}, {9, 64}};
    for (int f = 0; f < RT_NPRESETS; f++)
        for (const auto &sz : sizes) {
            RTParams p;
            rt_defaults(&p);
            rt_apply_preset(&p, f);
            p.frame = 7;
            p.stampOn = 1;
            p.wrinkle = 1;
            p.fringe = 1;
            Raster r(sz[0], sz[1]), fl(sz[0], sz[1]), h(sz[0], sz[1]);
            r.pattern(1);
            fl.pattern(2);
            h.pattern(3);
            ASSERT_EQ(grid(p, r, &fl, &h), RT_GRID_OK);
            for (size_t i = 0; i < r.n(); i++)
                ASSERT_TRUE(r.R[i] >= 0.0f && r.R[i] <= 1.05f && r.B[i] >= 0.0f && r.B[i] <= 1.05f)
                    << "preset " << f + 1 << " " << sz[0] << "x" << sz[1];
        }
}

} // namespace
