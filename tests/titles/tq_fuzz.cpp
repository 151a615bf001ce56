// Bounded-time mutation fuzzing of the title engine's outside inputs: font
// files (checks, character map, kerning, outlines and rasterising), SubRip
// text and credits text (with markup parsing of the cues).
//
//   tq_fuzz font|srt|credits SECONDS [SEED_FILE...]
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

long gTaken;  // inputs the target took in whole (a face that loaded)

void fuzz_font(const unsigned char *data, size_t size)
{
    // an exact-size copy: any read past the end is caught
    unsigned char *buf = (unsigned char *)malloc(size ? size : 1);
    memcpy(buf, data, size);
    uint32_t off = 0;
    FontSlot s;
    memset(&s, 0, sizeof s);
    if (size >= TQ_FONT_MIN_BYTES && tq_sfnt_face_offset(buf, size, &off) == 0 &&
        tq_sfnt_init(&s.info, buf, size, off)) {
        s.data = buf;
        s.loaded = 1;
        s.scale = 1.0f / (float)(buf[s.info.head + 18] << 8 | buf[s.info.head + 19]);
        s.kern = tq_kern_build(&s.info, size);
        ++gTaken;
        static const int cps[] = {'A', 'V', 'H', 'o', 'T', ' ', 0x416, 0x451, 0xE9, 0x1F600};
        int prev = 0;
        GlyphCache cache{};
        for (int cp : cps) {
            int g = stbtt_FindGlyphIndex(&s.info, cp);
            if (g < 0 || g >= s.info.numGlyphs)
                g = 0;  // as the registry's lookup takes it
            tq_glyph_advance(&s, g);
            if (prev && g)
                tq_glyph_kern(&s, prev, g);
            prev = g;
            // rasterised the way the layer raster does it, plain and as a ring
            cache_get_r(&cache, &s, g, (int)(rnd() & 3), (int)(rnd() & 3), 0, 12.0f, 1.0f);
            if (rnd() & 1)
                cache_get_r(&cache, &s, g, 0, 0, 8, 9.5f, 1.2f);
        }
        for (int i = 0; i < 8; ++i)
            tq_glyph_kern(&s, (int)(rnd() % 2000), (int)(rnd() % 2000));
        cache_free(&cache);
        tq_kern_free(s.kern);
    }
    free(buf);
}

void fuzz_srt(const unsigned char *data, size_t size)
{
    SrtList l;
    if (tq_srt_parse((const char *)data, size, &l) < 0)
        return;
    for (int i = 0; i < l.count; ++i) {
        GlyphRun r;
        text_parse(&r, l.cue[i].text, 1, i & 1);
        run_free(&r);
    }
    tq_srt_free(&l);
}

void fuzz_credits(const unsigned char *data, size_t size)
{
    std::string t((const char *)data, size);
    char *n = tq_normalise_credits(t.c_str());
    if (!n)
        return;
    CreditLine *L = nullptr;
    int count = cred_parse(n, &L);
    for (int i = 0; i < count; ++i) {
        GlyphRun r;
        text_parse(&r, L[i].text, 0, 1);
        run_free(&r);
        if (L[i].role) {
            text_parse(&r, L[i].role, 1, 0);
            run_free(&r);
        }
    }
    free(L);
    free(n);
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
    double secs = atof(argv[2]);
    void (*fn)(const unsigned char *, size_t) =
        what == "font" ? fuzz_font : what == "srt" ? fuzz_srt : what == "credits" ? fuzz_credits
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
