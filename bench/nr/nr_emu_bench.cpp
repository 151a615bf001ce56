// Throughput of the CPU emulation backend on a 1920x1080 four-float kernel
// (one read and one write of the frame) for 1, 2, 4 and 8 workers of the
// pool, against a plain loop over the same rows and against the floor: one
// read and one write of the frame (a copy between two mapped buffers),
// measured in the same run.
#include "kNrBenchText.h"
#include "nr.h"
#include "nr_pool.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

namespace {

const int W = 1920;
const int H = 1080;
const int kReps = 25;

struct NBP {
    int W;
    int H;
    float gain;
    float bias;
};

inline float clampf(float v, float a, float b)
{
    return v < a ? a : (v > b ? b : v);
}

void plain_rows(const float *in, float *out, const NBP &p)
{
    for (int y = 0; y < p.H; ++y) {
        const float *s = in + static_cast<size_t>(y) * p.W * 4;
        float *d = out + static_cast<size_t>(y) * p.W * 4;
        for (int x = 0; x < p.W; ++x) {
            d[4 * x + 0] = clampf(s[4 * x + 0] * p.gain + p.bias, 0.0f, 1.0f);
            d[4 * x + 1] = clampf(s[4 * x + 1] * p.gain + p.bias, 0.0f, 1.0f);
            d[4 * x + 2] = clampf(s[4 * x + 2] * p.gain + p.bias, 0.0f, 1.0f);
            d[4 * x + 3] = s[4 * x + 3];
        }
    }
}

struct Stat {
    double best;
    double median;
};

template <class F> Stat measure(F &&f)
{
    std::vector<double> t;
    f();  // warm-up
    for (int r = 0; r < kReps; ++r) {
        double a = nr_now_ms();
        f();
        t.push_back(nr_now_ms() - a);
    }
    std::sort(t.begin(), t.end());
    return {t.front(), t[t.size() / 2]};
}

double gFloor = 0;  // best copy of the frame, ms

void print(const char *what, Stat s, double base)
{
    double mpix = static_cast<double>(W) * H / 1e6;
    printf("%-24s best %8.3f ms  median %8.3f ms  %8.1f Mpix/s  %6.2fx plain  %5.2fx floor\n",
           what, s.best, s.median, mpix / (s.best / 1000.0), base / s.best, s.best / gFloor);
}

}  // namespace

int main()
{
    const size_t n = static_cast<size_t>(W) * H * 4;
    std::vector<float> in(n), plain(n);
    for (size_t i = 0; i < n; ++i)
        in[i] = static_cast<float>(i % 1021) / 1020.0f;
    NBP p = {W, H, 1.25f, -0.05f};

    printf("emulation backend, %dx%d RGBA float, kernel %s, %d runs each\n", W, H, kNbNames[0], kReps);
    {
        std::vector<float> copy(n);
        gFloor = measure([&] { memcpy(copy.data(), in.data(), n * sizeof(float)); }).best;
        printf("floor (one read and one write of the frame): best %.3f ms\n", gFloor);
    }
    Stat base = measure([&] { plain_rows(in.data(), plain.data(), p); });
    print("plain loop", base, base.best);

    // The kernel's thunk called row by row on this thread: the C build's cost
    // without the backend.
    std::vector<float> out(n);
    float *slots[8] = {in.data(), out.data(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    NRA a = {};
    a.gw = W;
    a.gh = H;
    Stat thunk = measure([&] {
        for (int y = 0; y < H; ++y)
            kNbTab[0](0, W, y, slots, &p, &a);
    });
    print("thunk rows, 1 thread", thunk, base.best);

    for (int threads : {1, 2, 4, 8}) {
        nr_pool_set_workers(threads);  // the pool the chunks run on, of the same size
        NREmuContext ctx = {kNbTab, kNbCount, threads};
        NRBackend ops;
        nr_emu_backend(&ctx, &ops);
        NRBuffer bufs[2] = {in.data(), out.data()};
        int rc = 0;
        Stat s = measure([&] { rc |= ops.run(ops.ctx, 0, W, H, bufs, 2, &p, sizeof p, &a); });
        char label[64];
        snprintf(label, sizeof label, "emu run, %d thread%s", threads, threads > 1 ? "s" : "");
        print(label, s, base.best);
        if (rc != 0 || memcmp(out.data(), plain.data(), n * sizeof(float)) != 0) {
            printf("  output differs from the plain loop\n");
            return 1;
        }
    }
    return 0;
}
