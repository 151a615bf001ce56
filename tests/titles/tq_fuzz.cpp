// Bounded-time mutation fuzzing of the title engine's outside inputs: font
// files (checks, character map, kerning, outlines and rasterising), SubRip
// text and credits text (with markup parsing of the cues).
//
//   tq_fuzz font|srt|credits SECONDS [SEED_FILE...]
//   tq_fuzz seeds DIR [TTF]   writes the built-in font seeds into DIR
//
// Mutations are drawn from a fixed-seed generator, so a run is repeatable;
// under the sanitizer build any out-of-range read or leak ends the run.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "tq_core.h"
#include "tq_fuzz_targets.h"
#include "tq_test_util.h"

namespace {

uint64_t gRng = 0x9E3779B97F4A7C15ull;
uint32_t rnd()
{
    gRng ^= gRng << 13;
    gRng ^= gRng >> 7;
    gRng ^= gRng << 17;
    return (uint32_t)(gRng >> 11);
}

void mutate(std::vector<unsigned char> &v, bool binary)
{
    int n = 1 + (int)(rnd() % 8);
    for (int k = 0; k < n; ++k) {
        if (v.empty()) {
            v.push_back((unsigned char)rnd());
            continue;
        }
        size_t at = binary && (rnd() & 1) ? rnd() % (v.size() < 512 ? v.size() : 512)
                                          : rnd() % v.size();
        switch (rnd() % 7) {
        case 0: v[at] ^= (unsigned char)(1u << (rnd() % 8)); break;
        case 1: v[at] = (unsigned char)rnd(); break;
        case 2: v[at] = (rnd() & 1) ? 0xFF : 0x00; break;
        case 3: if (v.size() > 1) v.resize(at + 1); break;
        case 4: v.insert(v.begin() + (long)at, (unsigned char)rnd()); break;
        case 5: if (v.size() > 1) v.erase(v.begin() + (long)at); break;
        default: {
            static const char *tok[] = {"-->", "\n", "\r", "{\\an7}", "<font color=#", "</font>",
                                        "<i>", " \xE2\x80\x94 ", ": ", "#", "\\n", "\xC3",
                                        "\x80", "00:00:01,5", "\t"};
            const char *t = tok[rnd() % (sizeof tok / sizeof *tok)];
            v.insert(v.begin() + (long)at, t, t + strlen(t));
        }
        }
    }
}

long gTaken;  // inputs the target took in whole (a face that loaded)

void font_target(const unsigned char *data, size_t size) { tq_fuzz_font(data, size, &gTaken); }

double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec * 1e-9;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: tq_fuzz font|srt|credits SECONDS [SEED_FILE...]\n");
        return 2;
    }
    std::string what = argv[1];
    if (what == "seeds") {
        const TqBytes ttf = argc > 3 ? tq_bytes(argv[3]) : TqBytes();
        const std::vector<TqBytes> seeds = tq_fuzz_font_seeds(ttf);
        for (size_t i = 0; i < seeds.size(); ++i) {
            const std::string p = std::string(argv[2]) + "/builtin-" + std::to_string(i) + ".font";
            FILE *f = fopen(p.c_str(), "wb");
            if (!f || fwrite(seeds[i].data(), 1, seeds[i].size(), f) != seeds[i].size()) {
                fprintf(stderr, "tq_fuzz: cannot write %s\n", p.c_str());
                if (f)
                    fclose(f);
                return 1;
            }
            fclose(f);
        }
        printf("tq_fuzz: %zu seeds in %s\n", seeds.size(), argv[2]);
        return 0;
    }
    double secs = atof(argv[2]);
    void (*fn)(const unsigned char *, size_t) =
        what == "font"      ? font_target
        : what == "srt"     ? tq_fuzz_srt
        : what == "credits" ? tq_fuzz_credits
                            : nullptr;
    if (!fn) {
        fprintf(stderr, "tq_fuzz: unknown target '%s'\n", what.c_str());
        return 2;
    }
    std::vector<std::vector<unsigned char>> seeds;
    for (int i = 3; i < argc; ++i) {
        std::vector<unsigned char> v = tq_bytes(argv[i]);
        if (!v.empty())
            seeds.push_back(v);
    }
    if (what == "font") {
        // the built-in faces, made from the first seed file when it is a face
        for (TqBytes &b : tq_fuzz_font_seeds(seeds.empty() ? TqBytes() : seeds[0]))
            seeds.push_back(b);
    }
    if (seeds.empty()) {
        static const char *kText =
            "1\n00:00:01,000 --> 00:00:02,500\n<i>Hello</i> {\\an8}<font color=\"#ff0\">world</font>\n\n"
            "Director \xE2\x80\x94 Jane\n# Cast\nName only\n\nA: B - C\n";
        seeds.emplace_back(kText, kText + strlen(kText));
    }
    bool binary = what == "font";
    long iters = 0;
    double t0 = now();
    for (auto &s : seeds)
        fn(s.data(), s.size());
    while (now() - t0 < secs) {
        std::vector<unsigned char> v = seeds[rnd() % seeds.size()];
        int rounds = 1 + (int)(rnd() % 4);
        for (int r = 0; r < rounds; ++r)
            mutate(v, binary);
        fn(v.data(), v.size());
        ++iters;
    }
    printf("tq_fuzz %s: %ld inputs in %.1f s", what.c_str(), iters, now() - t0);
    if (what == "font")
        printf(", %ld faces loaded", gTaken);
    printf("\n");
    return 0;
}
