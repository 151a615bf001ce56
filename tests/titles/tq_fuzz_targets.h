// The title engine's fuzz targets, shared by the fixed-seed driver
// (tq_fuzz, run by ctest for a few seconds) and the libFuzzer builds
// (scripts/fuzz_titles.sh): font files (checks, character map, kerning,
// outlines and rasterising), SubRip text and credits text.
#ifndef TQ_FUZZ_TARGETS_H
#define TQ_FUZZ_TARGETS_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tq_core.h"
#include "tq_font_fixtures.h"


inline void tq_fuzz_font(const unsigned char *data, size_t size, long *taken = nullptr)
{
    // raster variants drawn from the input itself, so one input always runs the same
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size && i < 4096; ++i)
        h = (h ^ data[i]) * 16777619u;
    auto rnd = [&h]() {
        h ^= h << 13;
        h ^= h >> 17;
        h ^= h << 5;
        return h;
    };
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
        if (taken)
            ++*taken;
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

inline void tq_fuzz_srt(const unsigned char *data, size_t size)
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

inline void tq_fuzz_credits(const unsigned char *data, size_t size)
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

// Built-in font seeds beside the bundle's files: a compact-outline face,
// the same with wild top DICT INDEX fields, and a TrueType face with an
// oversized kerning lookup list.
inline std::vector<TqBytes> tq_fuzz_font_seeds(const TqBytes &ttf)
{
    std::vector<TqBytes> v;
    v.push_back(tq_cff_font());
    v.push_back(tq_cff_font(tq_cff_table(tq_wild_top_index(1, 4, 1, 0x7FFFFFF0u))));
    v.push_back(tq_cff_font(tq_cff_table(tq_wild_top_index(0xFFFF, 4, 1, 7))));
    if (!ttf.empty())
        v.push_back(tq_mangled_gpos(ttf, 3000, 300));
    return v;
}

#endif
