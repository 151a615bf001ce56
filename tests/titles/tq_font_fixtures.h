// Font files built in the tests: a small compact-outline (CFF) face, the
// same face with wild top DICT INDEX fields, and a TrueType face whose
// positioning table names a huge number of kerning lookups.
#ifndef TQ_FONT_FIXTURES_H
#define TQ_FONT_FIXTURES_H

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "tq_test_util.h"

using TqBytes = std::vector<unsigned char>;

inline void tq_push16(TqBytes &v, uint32_t x)
{
    v.push_back((unsigned char)(x >> 8));
    v.push_back((unsigned char)x);
}
inline void tq_push32(TqBytes &v, uint32_t x)
{
    tq_push16(v, x >> 16);
    tq_push16(v, x & 0xffff);
}

// A compact-font INDEX of one-byte offsets.
inline TqBytes tq_cff_index(const std::vector<TqBytes> &items)
{
    TqBytes v;
    tq_push16(v, (uint32_t)items.size());
    if (items.empty())
        return v;
    v.push_back(1);
    uint32_t off = 1;
    v.push_back((unsigned char)off);
    for (const TqBytes &it : items) {
        off += (uint32_t)it.size();
        v.push_back((unsigned char)off);
    }
    for (const TqBytes &it : items)
        v.insert(v.end(), it.begin(), it.end());
    return v;
}

// A Type 2 charstring number (the 16-bit form).
inline void tq_cs_num(TqBytes &v, int n)
{
    v.push_back(28);
    tq_push16(v, (uint32_t)(n & 0xffff));
}

// An sfnt file from its tables (tags sorted by the caller).
inline TqBytes tq_sfnt(const char *magic, const std::vector<std::pair<std::string, TqBytes>> &t)
{
    TqBytes v(magic, magic + 4);
    const uint32_t n = (uint32_t)t.size();
    uint32_t e = 0;
    while ((2u << e) <= n)
        ++e;
    tq_push16(v, n);
    tq_push16(v, 16u << e);
    tq_push16(v, e);
    tq_push16(v, n * 16 - (16u << e));
    uint32_t off = 12 + 16 * n;
    for (const auto &tb : t) {
        v.insert(v.end(), tb.first.begin(), tb.first.end());
        tq_push32(v, 0);  // checksum: not read
        tq_push32(v, off);
        tq_push32(v, (uint32_t)tb.second.size());
        off += ((uint32_t)tb.second.size() + 3) & ~3u;
    }
    for (const auto &tb : t) {
        v.insert(v.end(), tb.second.begin(), tb.second.end());
        while (v.size() & 3)
            v.push_back(0);
    }
    return v;
}

// The compact font table of a face with two glyphs: .notdef (empty) and
// a square 400 x 700 units with its left edge at 100 (mapped from 'A' and
// 'H'). `top` replaces the top DICT INDEX when not empty.
inline TqBytes tq_cff_table(const TqBytes &top = TqBytes())
{
    TqBytes notdef = {14};  // endchar
    TqBytes square;
    tq_cs_num(square, 100);
    tq_cs_num(square, 0);
    square.push_back(21);  // rmoveto
    tq_cs_num(square, 400);
    square.push_back(6);  // hlineto
    tq_cs_num(square, 700);
    square.push_back(7);  // vlineto
    tq_cs_num(square, -400);
    square.push_back(6);
    square.push_back(14);
    const TqBytes name = tq_cff_index({TqBytes{'T', 'q'}});
    const TqBytes strings = tq_cff_index({}), gsubrs = tq_cff_index({});
    const TqBytes charstrings = tq_cff_index({notdef, square});
    // Top DICT: CharStrings (operator 17) at a 5-byte integer offset.
    const size_t top_len = 2 + 1 + 2 + 6;
    const uint32_t cs_at = (uint32_t)(4 + name.size() + top_len + strings.size() + gsubrs.size());
    TqBytes dict = {29};
    tq_push32(dict, cs_at);
    dict.push_back(17);
    TqBytes v = {1, 0, 4, 1};
    v.insert(v.end(), name.begin(), name.end());
    if (top.empty()) {
        const TqBytes ti = tq_cff_index({dict});
        v.insert(v.end(), ti.begin(), ti.end());
    } else {
        v.insert(v.end(), top.begin(), top.end());
    }
    v.insert(v.end(), strings.begin(), strings.end());
    v.insert(v.end(), gsubrs.begin(), gsubrs.end());
    v.insert(v.end(), charstrings.begin(), charstrings.end());
    return v;
}

// A whole compact-outline face ("OTTO") around a compact font table.
inline TqBytes tq_cff_font(const TqBytes &cff = tq_cff_table())
{
    TqBytes head(54, 0);
    tq_put32(&head[0], 0x00010000);
    tq_put32(&head[12], 0x5F0F3CF5);
    tq_put16(&head[18], 1000);  // units per em
    TqBytes hhea(36, 0);
    tq_put32(&hhea[0], 0x00010000);
    tq_put16(&hhea[4], 800);
    tq_put16(&hhea[6], (uint32_t)-200 & 0xffff);
    tq_put16(&hhea[34], 2);
    TqBytes maxp;
    tq_push32(maxp, 0x00005000);
    tq_push16(maxp, 2);
    TqBytes hmtx;
    tq_push16(hmtx, 500);
    tq_push16(hmtx, 0);
    tq_push16(hmtx, 600);
    tq_push16(hmtx, 100);
    // cmap: one (3, 1) format 4 subtable: 'A' and 'H' to glyph 1.
    TqBytes sub;
    const uint32_t seg = 3;
    tq_push16(sub, 4);
    tq_push16(sub, 16 + 8 * seg);
    tq_push16(sub, 0);
    tq_push16(sub, 2 * seg);
    tq_push16(sub, 0);
    tq_push16(sub, 0);
    tq_push16(sub, 0);  // search fields: filled in by the loader
    for (uint32_t e : {0x41u, 0x48u, 0xFFFFu})
        tq_push16(sub, e);
    tq_push16(sub, 0);
    for (uint32_t s : {0x41u, 0x48u, 0xFFFFu})
        tq_push16(sub, s);
    for (int d : {1 - 0x41, 1 - 0x48, 1})
        tq_push16(sub, (uint32_t)d & 0xffff);
    for (int i = 0; i < 3; ++i)
        tq_push16(sub, 0);
    TqBytes cmap;
    tq_push16(cmap, 0);
    tq_push16(cmap, 1);
    tq_push16(cmap, 3);
    tq_push16(cmap, 1);
    tq_push32(cmap, 12);
    cmap.insert(cmap.end(), sub.begin(), sub.end());
    return tq_sfnt("OTTO", {{"CFF ", cff}, {"cmap", cmap}, {"head", head}, {"hhea", hhea},
                            {"hmtx", hmtx}, {"maxp", maxp}});
}

// A top DICT INDEX of one entry with the given offset size, count and the
// two offsets written as they come (no check of any kind).
inline TqBytes tq_wild_top_index(uint32_t count, int offsize, uint32_t o0, uint32_t o1)
{
    TqBytes v;
    tq_push16(v, count);
    v.push_back((unsigned char)offsize);
    for (uint32_t o : {o0, o1})
        for (int b = offsize - 1; b >= 0; --b)
            v.push_back((unsigned char)(b < 4 ? o >> (8 * b) : 0));
    // CharStrings where tq_cff_table puts them behind an INDEX this long
    const uint32_t top_len = 3 + 2 * (uint32_t)offsize + 6;
    v.push_back(29);
    tq_push32(v, 4 + 7 + top_len + 2 + 2);
    v.push_back(17);
    return v;
}

// A TrueType face from the bundle with its positioning table replaced by
// one whose lookup list names `lookups` pair-adjustment lookups, each
// declaring `subtables` subtables that all point at one real pair subtable
// (format 1, covering glyphs 1..covered, no pairs listed).
inline TqBytes tq_mangled_gpos(const TqBytes &ttf, uint32_t lookups, uint32_t subtables,
                               uint32_t covered = 2000)
{
    TqBytes g;
    tq_push32(g, 0x00010000);
    tq_push16(g, 0);   // script list: none
    tq_push16(g, 0);   // feature list: none
    tq_push16(g, 10);  // lookup list right after the header
    // lookup list: count, then offsets that all point at one lookup
    const uint32_t ll = 10;
    const uint32_t lk = 2 + 2 * lookups;  // from the lookup list
    tq_push16(g, lookups);
    for (uint32_t i = 0; i < lookups; ++i)
        tq_push16(g, lk);
    // the lookup: type 2, flag 0, its subtables all at one offset
    const uint32_t st = 6 + 2 * subtables;  // from the lookup
    tq_push16(g, 2);
    tq_push16(g, 0);
    tq_push16(g, subtables);
    for (uint32_t i = 0; i < subtables; ++i)
        tq_push16(g, st > 0xffff ? 6 : st);
    (void)ll;
    // pair subtable format 1: coverage right after the header, x advance
    // in the first value record, one pair set per covered glyph, all empty
    const size_t ps = g.size();
    tq_push16(g, 1);
    tq_push16(g, 12);   // coverage offset
    tq_push16(g, 4);    // value format 1: x advance
    tq_push16(g, 0);
    tq_push16(g, 1);    // pair set count
    tq_push16(g, 12 + 8);  // the one (empty) pair set after the coverage
    tq_push16(g, 2);    // coverage format 2, one range 1..covered
    tq_push16(g, 1);
    tq_push16(g, 1);
    tq_push16(g, covered);
    tq_push16(g, 0);
    tq_push16(g, 0);  // pair set: 0 pairs
    (void)ps;
    // the font with GPOS replaced (or added) and everything else kept
    std::vector<std::pair<std::string, TqBytes>> tables;
    const uint32_t n = tq_be16(&ttf[4]);
    bool put = false;
    for (uint32_t i = 0; i < n; ++i) {
        const unsigned char *r = &ttf[12 + 16 * i];
        std::string tag((const char *)r, 4);
        const uint32_t off = tq_be32(r + 8), len = tq_be32(r + 12);
        if (!put && tag > "GPOS") {
            tables.push_back({"GPOS", g});
            put = true;
        }
        if (tag == "GPOS") {
            tables.push_back({"GPOS", g});
            put = true;
            continue;
        }
        tables.push_back({tag, TqBytes(ttf.begin() + off, ttf.begin() + off + len)});
    }
    if (!put)
        tables.push_back({"GPOS", g});
    return tq_sfnt("\x00\x01\x00\x00", tables);
}

#endif
