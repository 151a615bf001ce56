// The worker pool's own cost on this machine: how many passes a second it
// runs when the bands do (almost) nothing, and how long a pass of small
// bands takes beyond its work, at 1 worker and at N workers.  Engines run
// a few to a few dozen passes a frame, so this is the dispatch overhead
// each of those passes pays.  Not a test: figures depend on the machine.
//
//   pool_bench [workers] [seconds per case]
#include "nr_pool.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace {

double now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// A band of `spin` hash rounds, so that a band takes a known time.
struct Work {
    int spin;
    std::atomic<uint32_t> sink{0};
};

void band(void *ctx, int b)
{
    Work *w = static_cast<Work *>(ctx);
    uint32_t x = (uint32_t)b * 2654435761u + 1;
    for (int i = 0; i < w->spin; i++) {
        x ^= x >> 16;
        x *= 0x7feb352du;
        x ^= x >> 15;
    }
    w->sink.fetch_add(x, std::memory_order_relaxed);
}

// Seconds of `spin` rounds on this thread alone.
double spin_seconds(int spin)
{
    Work w;
    w.spin = spin;
    double best = 1e9;
    for (int r = 0; r < 20; r++) {
        double t0 = now_s();
        band(&w, r);
        best = std::min(best, now_s() - t0);
    }
    return best;
}

struct Result {
    double passes_per_s;  // passes a second
    double us_per_pass;   // median wall time of one pass, microseconds
};

Result measure(int workers, int nbands, int spin, double seconds)
{
    nr_pool_set_workers(workers);
    Work w;
    w.spin = spin;
    for (int i = 0; i < 200; i++)  // threads started and warm
        nr_pool_run(nbands, band, &w);
    std::vector<double> each;
    each.reserve(1 << 20);
    double start = now_s(), t = start;
    long n = 0;
    while (t - start < seconds) {
        double t0 = t;
        nr_pool_run(nbands, band, &w);
        t = now_s();
        each.push_back(t - t0);
        n++;
    }
    std::sort(each.begin(), each.end());
    return Result{n / (t - start), each[each.size() / 2] * 1e6};
}

}  // namespace

int main(int argc, char **argv)
{
    const int workers = argc > 1 ? atoi(argv[1]) : 8;
    const double seconds = argc > 2 ? atof(argv[2]) : 0.5;
    // A band of about 50 microseconds: a 1080-row pass of a light stage cut
    // into 8 bands at 8 workers is of that order per band.
    int spin = 1000;
    while (spin_seconds(spin) < 50e-6 && spin < (1 << 28))
        spin *= 2;
    const double band_us = spin_seconds(spin) * 1e6;
    printf("pool_bench: %.1f s per case; a work band takes %.1f us on one thread\n", seconds,
           band_us);
    printf("  %-34s %14s %14s %14s %14s\n", "case", "1w passes/s", "1w us/pass", "Nw passes/s",
           "Nw us/pass");
    struct Case {
        const char *what;
        int bands, spin;
    } cases[] = {
        {"empty bands, 8 bands", 8, 0},
        {"empty bands, 16 bands", 16, 0},
        {"50 us bands, N bands", workers, spin},
        {"50 us bands, 2N bands", 2 * workers, spin},
    };
    for (const Case &c : cases) {
        Result one = measure(1, c.bands, c.spin, seconds);
        Result many = measure(workers, c.bands, c.spin, seconds);
        printf("  %-34s %14.0f %14.2f %14.0f %14.2f\n", c.what, one.passes_per_s, one.us_per_pass,
               many.passes_per_s, many.us_per_pass);
    }
    // Overhead of a pass of N 50 us bands at N workers beyond one band's work.
    Result many = measure(workers, workers, spin, seconds);
    printf("  dispatch overhead at %d workers: %.1f us per pass beyond one band (%.1f us)\n",
           workers, many.us_per_pass - band_us, band_us);
    return 0;
}
