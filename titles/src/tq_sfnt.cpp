// Font file checks and the parts of the font tables we read ourselves.
//
// The glyph rasteriser trusts every offset it reads, so a face is checked
// here before it is handed over: the collection header, the table
// directory and every table's range inside the file, the header fields the
// library reads, the character map subtable it will search, every glyph
// outline's extent (and composite glyphs for loops), and the hmtx size. The
// library's own initialisation is replaced by ours so that the compact font
// table is bounded by its real length and a Microsoft Symbol (3,0) map is
// taken when a face has no Unicode map. Pair kerning (GPOS pair adjustment,
// also through extension lookups, and 'kern' format 0) is read here with a
// bounds check on every read.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define STBTT_assert(x) ((void)0)
#define STB_TRUETYPE_IMPLEMENTATION
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wshadow"
#endif
#include "stb_truetype.h"
#undef STB_TRUETYPE_IMPLEMENTATION
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include "tq_core.h"

namespace {

inline uint32_t be16(const unsigned char *p) { return (uint32_t)p[0] << 8 | p[1]; }
inline uint32_t be32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

struct Table {
    uint32_t off, len;
};

struct Face {
    const unsigned char *d;
    size_t size;
    uint32_t start;
    Table cmap, loca, head, glyf, hhea, hmtx, kern, gpos, maxp, cff;
};

// First directory record with the tag, like the library's own lookup.
Table find(const unsigned char *d, uint32_t start, const char *tag)
{
    uint32_t n = be16(d + start + 4);
    for (uint32_t i = 0; i < n; ++i) {
        const unsigned char *r = d + start + 12 + 16 * i;
        if (memcmp(r, tag, 4) == 0)
            return Table{be32(r + 8), be32(r + 12)};
    }
    return Table{0, 0};
}

int check_directory(Face &f)
{
    if ((uint64_t)f.start + 12 > f.size)
        return 0;
    uint32_t n = be16(f.d + f.start + 4);
    if ((uint64_t)f.start + 12 + 16ull * n > f.size)
        return 0;
    for (uint32_t i = 0; i < n; ++i) {
        const unsigned char *r = f.d + f.start + 12 + 16 * i;
        uint64_t off = be32(r + 8), len = be32(r + 12);
        if (off + len > f.size)
            return 0;
    }
    return 1;
}

// Selects the character map subtable: the last Unicode-platform,
// (3,1) or (3,10) record; without one the Microsoft Symbol (3,0) record.
uint32_t select_cmap(const Face &f)
{
    const unsigned char *c = f.d + f.cmap.off;
    if (f.cmap.len < 4)
        return 0;
    uint32_t n = be16(c + 2);
    if (4ull + 8ull * n > f.cmap.len)
        return 0;
    uint32_t uni = 0, sym = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const unsigned char *r = c + 4 + 8 * i;
        uint32_t plat = be16(r), enc = be16(r + 2), off = be32(r + 4);
        if (plat == 0 || (plat == 3 && (enc == 1 || enc == 10)))
            uni = f.cmap.off + off;
        else if (plat == 3 && enc == 0 && !sym)
            sym = f.cmap.off + off;
    }
    return uni ? uni : sym;
}

int ilog2(uint32_t v)
{
    int r = 0;
    while (v >>= 1)
        ++r;
    return r;
}

// Checks the subtable the library searches; mends the binary-search header
// of a format 4 subtable in our own copy of the file (the library steps by
// those fields).
int check_cmap_sub(Face &f, unsigned char *w, uint32_t at)
{
    uint64_t end_cmap = (uint64_t)f.cmap.off + f.cmap.len;
    if (at < f.cmap.off || (uint64_t)at + 4 > end_cmap)
        return 0;
    const unsigned char *s = f.d + at;
    uint64_t room = end_cmap - at;
    uint32_t fmt = be16(s);
    switch (fmt) {
    case 0: {
        uint32_t bytes = be16(s + 2);
        return bytes <= room && room >= 6;
    }
    case 6: {
        if (room < 10)
            return 0;
        return 10ull + 2ull * be16(s + 8) <= room;
    }
    case 4: {
        if (room < 14)
            return 0;
        uint32_t seg2 = be16(s + 6);
        if (seg2 < 2 || (seg2 & 1))
            return 0;
        uint32_t seg = seg2 / 2;
        if (16ull + 8ull * seg > room)
            return 0;
        // searchRange, entrySelector, rangeShift as the format defines them
        uint32_t e = (uint32_t)ilog2(seg);
        uint32_t sr = 2u << e;
        unsigned char *m = w + at;
        m[8] = (unsigned char)(sr >> 8);
        m[9] = (unsigned char)sr;
        m[10] = 0;
        m[11] = (unsigned char)e;
        m[12] = (unsigned char)((seg2 - sr) >> 8);
        m[13] = (unsigned char)(seg2 - sr);
        const unsigned char *endc = s + 14, *startc = s + 16 + seg2, *ro = s + 16 + 3 * seg2;
        for (uint32_t i = 0; i < seg; ++i) {
            uint32_t off = be16(ro + 2 * i);
            if (!off)
                continue;
            uint32_t st = be16(startc + 2 * i), en = be16(endc + 2 * i);
            uint64_t last = (uint64_t)at + 16 + 3 * seg2 + 2 * i + off;
            if (en >= st)
                last += 2ull * (en - st);
            if (last + 2 > f.size)
                return 0;
        }
        return 1;
    }
    case 12:
    case 13: {
        if (room < 16)
            return 0;
        return 16ull + 12ull * be32(s + 12) <= room;
    }
    default:
        return 0;  // formats the library cannot search
    }
}

// ---------------------------------------------------------------- compact fonts

// One INDEX of the compact font table at `at`: its count, offset size and
// every offset checked against the table's real length (offsets start at 1
// and never go back). *next: the byte after its data.
int cff_index_ok(const unsigned char *p, uint32_t len, uint64_t at, uint32_t *count,
                 uint32_t *next)
{
    if (at + 2 > len)
        return 0;
    const uint32_t n = be16(p + at);
    *count = n;
    if (n == 0) {
        *next = (uint32_t)(at + 2);
        return 1;
    }
    if (at + 3 > len)
        return 0;
    const uint32_t os = p[at + 2];
    if (os < 1 || os > 4)
        return 0;
    const uint64_t offs = at + 3, data = offs + (uint64_t)(n + 1) * os;
    if (data > len)
        return 0;
    uint32_t prev = 0;
    for (uint32_t i = 0; i <= n; ++i) {
        uint32_t o = 0;
        for (uint32_t k = 0; k < os; ++k)
            o = o << 8 | p[offs + (uint64_t)i * os + k];
        if (i == 0 ? o != 1 : o < prev)
            return 0;
        prev = o;
    }
    if (data - 1 + prev > len)
        return 0;
    *next = (uint32_t)(data - 1 + prev);
    return 1;
}

// The private DICT a font DICT names, and the local subroutine INDEX in it,
// lie inside the table (or are absent).
int cff_private_ok(const unsigned char *p, uint32_t len, stbtt__buf dict)
{
    stbtt_uint32 loc[2] = {0, 0}, subrs = 0;
    stbtt__dict_get_ints(&dict, 18, 2, loc);
    if (!loc[0] || !loc[1])
        return 1;
    if ((uint64_t)loc[1] + loc[0] > len)
        return 0;
    stbtt__buf pd = stbtt__new_buf(p + loc[1], loc[0]);
    stbtt__dict_get_ints(&pd, 19, 1, &subrs);
    if (!subrs)
        return 1;
    uint32_t n, next;
    return cff_index_ok(p, len, (uint64_t)loc[1] + subrs, &n, &next);
}

int glyph_range(const Face &f, int fmt, uint32_t g, uint32_t *g1, uint32_t *g2)
{
    const unsigned char *l = f.d + f.loca.off;
    if (fmt == 0) {
        *g1 = be16(l + 2 * g) * 2;
        *g2 = be16(l + 2 * g + 2) * 2;
    } else {
        *g1 = be32(l + 4 * g);
        *g2 = be32(l + 4 * g + 4);
    }
    return *g1 <= *g2 && *g2 <= f.glyf.len;
}

// One outline: its points and components lie inside its own range.
// Composite parts are collected for the loop check.
int check_glyph(const Face &f, uint32_t g1, uint32_t g2, uint32_t nglyphs, uint16_t *parts,
                int *nparts)
{
    *nparts = 0;
    if (g1 == g2)
        return 1;
    const unsigned char *g = f.d + f.glyf.off + g1;
    uint32_t len = g2 - g1;
    if (len < 10)
        return 0;
    int nc = (int16_t)be16(g);
    if (nc > 0) {
        uint64_t p = 10 + 2ull * nc;
        if (p + 2 > len)
            return 0;
        uint32_t prev = 0;
        for (int i = 0; i < nc; ++i) {
            uint32_t e = be16(g + 10 + 2 * i);
            if (i > 0 && e <= prev)
                return 0;
            prev = e;
        }
        uint32_t npts = prev + 1;
        p += 2 + be16(g + p);
        uint64_t xb = 0, yb = 0;
        uint32_t i = 0;
        while (i < npts) {
            if (p >= len)
                return 0;
            uint32_t fl = g[p++], rep = 1;
            if (fl & 8) {
                if (p >= len)
                    return 0;
                rep += g[p++];
            }
            xb += rep * ((fl & 2) ? 1u : (fl & 16) ? 0u : 2u);
            yb += rep * ((fl & 4) ? 1u : (fl & 32) ? 0u : 2u);
            i += rep;
        }
        return p + xb + yb <= len;
    }
    if (nc == 0)
        return 1;
    uint64_t p = 10;
    for (;;) {
        if (p + 4 > len)
            return 0;
        uint32_t fl = be16(g + p), gi = be16(g + p + 2);
        p += 4 + ((fl & 1) ? 4 : 2);
        if (fl & 8)
            p += 2;
        else if (fl & 64)
            p += 4;
        else if (fl & 128)
            p += 8;
        if (p > len || gi >= nglyphs || *nparts >= 4096)
            return 0;
        parts[(*nparts)++] = (uint16_t)gi;
        if (!(fl & 32))
            break;
    }
    return 1;
}

// Every outline in range; composites refer to real glyphs without loops and
// nest at most 16 deep.
int check_outlines(const Face &f, int fmt, uint32_t nglyphs)
{
    uint64_t need = (uint64_t)(nglyphs + 1) * (fmt ? 4 : 2);
    if (need > f.loca.len)
        return 0;
    // depth per glyph: 0 unknown, -1 on the current path, else depth + 1
    int *depth = (int *)calloc(nglyphs ? nglyphs : 1, sizeof(int));
    struct Frame {
        uint32_t g;
        int next;
        int n;
        uint16_t *parts;
    };
    Frame *stack = (Frame *)malloc(17 * sizeof(Frame));
    uint16_t *pbuf = (uint16_t *)malloc(17 * 4096 * sizeof(uint16_t));
    int ok = depth && stack && pbuf;
    for (uint32_t root = 0; ok && root < nglyphs; ++root) {
        if (depth[root])
            continue;
        int sp = 0;
        stack[0].g = root;
        stack[0].next = 0;
        stack[0].parts = pbuf;
        uint32_t a, b;
        if (!glyph_range(f, fmt, root, &a, &b) ||
            !check_glyph(f, a, b, nglyphs, stack[0].parts, &stack[0].n)) {
            ok = 0;
            break;
        }
        depth[root] = -1;
        while (ok && sp >= 0) {
            Frame &fr = stack[sp];
            if (fr.next >= fr.n) {
                int d = 1;
                for (int i = 0; i < fr.n; ++i)
                    if (depth[fr.parts[i]] + 1 > d)
                        d = depth[fr.parts[i]] + 1;
                if (d > 16) {
                    ok = 0;
                    break;
                }
                depth[fr.g] = d;
                --sp;
                continue;
            }
            uint32_t c = fr.parts[fr.next++];
            if (depth[c] == -1) {
                ok = 0;  // a loop
                break;
            }
            if (depth[c] > 0)
                continue;
            if (sp + 1 >= 17) {
                ok = 0;
                break;
            }
            Frame &nf = stack[++sp];
            nf.g = c;
            nf.next = 0;
            nf.parts = pbuf + 4096 * sp;
            if (!glyph_range(f, fmt, c, &a, &b) ||
                !check_glyph(f, a, b, nglyphs, nf.parts, &nf.n)) {
                ok = 0;
                break;
            }
            depth[c] = -1;
        }
    }
    free(depth);
    free(stack);
    free(pbuf);
    return ok;
}

}  // namespace

int tq_sfnt_face_offset(const unsigned char *d, size_t size, uint32_t *offset)
{
    if (!d || size < 12)
        return -1;
    static const unsigned char kTT[4] = {0, 1, 0, 0}, kOne[4] = {'1', 0, 0, 0};
    if (!memcmp(d, kTT, 4) || !memcmp(d, kOne, 4) || !memcmp(d, "OTTO", 4) ||
        !memcmp(d, "true", 4) || !memcmp(d, "typ1", 4)) {
        *offset = 0;
        return 0;
    }
    if (!memcmp(d, "ttcf", 4)) {
        if (size < 16)
            return -1;
        uint32_t ver = be32(d + 4), n = be32(d + 8), off = be32(d + 12);
        if (ver != 0x00010000u && ver != 0x00020000u)
            return -1;
        if (n == 0 || (n & 0x80000000u) || (off & 0x80000000u))
            return -1;
        *offset = off;
        return 0;
    }
    return -1;
}

int tq_sfnt_init(stbtt_fontinfo *info, const unsigned char *data, size_t size, uint32_t start)
{
    memset(info, 0, sizeof *info);
    Face f;
    memset(&f, 0, sizeof f);
    f.d = data;
    f.size = size;
    f.start = start;
    if (!check_directory(f))
        return 0;
    f.cmap = find(data, start, "cmap");
    f.loca = find(data, start, "loca");
    f.head = find(data, start, "head");
    f.glyf = find(data, start, "glyf");
    f.hhea = find(data, start, "hhea");
    f.hmtx = find(data, start, "hmtx");
    f.kern = find(data, start, "kern");
    f.gpos = find(data, start, "GPOS");
    f.maxp = find(data, start, "maxp");
    f.cff = find(data, start, "CFF ");
    if (!f.cmap.off || !f.head.off || !f.hhea.off || !f.hmtx.off)
        return 0;
    if (f.head.len < 54 || f.hhea.len < 36)
        return 0;
    if (be16(data + f.head.off + 18) == 0)
        return 0;  // unitsPerEm 0 would scale every glyph to infinity
    uint32_t nglyphs = 0xffff;
    if (f.maxp.off) {
        if (f.maxp.len < 6)
            return 0;
        nglyphs = be16(data + f.maxp.off + 4);
    }
    uint32_t nlong = be16(data + f.hhea.off + 34);
    if (nlong < 1 || 4ull * nlong > f.hmtx.len)
        return 0;
    if (nglyphs > nlong && 4ull * nlong + 2ull * (nglyphs - nlong) > f.hmtx.len)
        return 0;

    unsigned char *w = const_cast<unsigned char *>(data);  // our own copy of the file
    uint32_t sub = select_cmap(f);
    if (!sub || !check_cmap_sub(f, w, sub))
        return 0;

    info->data = w;
    info->fontstart = (int)start;
    info->cff = stbtt__new_buf(NULL, 0);
    info->head = (int)f.head.off;
    info->hhea = (int)f.hhea.off;
    info->hmtx = (int)f.hmtx.off;
    info->kern = 0;  // kerning is ours (tq_glyph_kern)
    info->gpos = 0;
    info->svg = -1;
    info->numGlyphs = (int)nglyphs;
    info->index_map = (int)sub;
    info->indexToLocFormat = (int)be16(data + f.head.off + 50);

    if (f.glyf.off) {
        if (!f.loca.off || info->indexToLocFormat > 1)
            return 0;
        if (!check_outlines(f, info->indexToLocFormat, nglyphs))
            return 0;
        info->glyf = (int)f.glyf.off;
        info->loca = (int)f.loca.off;
        return 1;
    }
    if (!f.cff.off || f.cff.len < 4)
        return 0;
    // Compact font table, bounded by its own length: every INDEX the
    // library walks is checked before it sees one.
    const unsigned char *cp = w + f.cff.off;
    const uint32_t cl = f.cff.len;
    uint32_t n = 0, at = cp[2];
    if (at < 4 || at >= cl)
        return 0;
    if (!cff_index_ok(cp, cl, at, &n, &at))  // names
        return 0;
    if (!cff_index_ok(cp, cl, at, &n, &at) || n < 1)  // top DICTs
        return 0;
    if (!cff_index_ok(cp, cl, at, &n, &at))  // strings
        return 0;
    if (!cff_index_ok(cp, cl, at, &n, &at))  // global subroutines
        return 0;
    stbtt__buf b, topdict, topdictidx;
    stbtt_uint32 cstype = 2, charstrings = 0, fdarrayoff = 0, fdselectoff = 0;
    info->fontdicts = stbtt__new_buf(NULL, 0);
    info->fdselect = stbtt__new_buf(NULL, 0);
    info->cff = stbtt__new_buf(w + f.cff.off, f.cff.len);
    b = info->cff;
    stbtt__buf_skip(&b, 2);
    stbtt__buf_seek(&b, stbtt__buf_get8(&b));
    stbtt__cff_get_index(&b);
    topdictidx = stbtt__cff_get_index(&b);
    topdict = stbtt__cff_index_get(topdictidx, 0);
    stbtt__cff_get_index(&b);
    info->gsubrs = stbtt__cff_get_index(&b);
    stbtt__dict_get_ints(&topdict, 17, 1, &charstrings);
    stbtt__dict_get_ints(&topdict, 0x100 | 6, 1, &cstype);
    stbtt__dict_get_ints(&topdict, 0x100 | 36, 1, &fdarrayoff);
    stbtt__dict_get_ints(&topdict, 0x100 | 37, 1, &fdselectoff);
    if (!cff_private_ok(cp, cl, topdict))
        return 0;
    info->subrs = stbtt__get_subrs(b, topdict);
    if (cstype != 2 || charstrings == 0 || charstrings >= f.cff.len)
        return 0;
    uint32_t next;
    if (!cff_index_ok(cp, cl, charstrings, &n, &next) || n < 1)
        return 0;
    if (fdarrayoff) {
        if (!fdselectoff || fdarrayoff >= f.cff.len || fdselectoff >= f.cff.len)
            return 0;
        uint32_t nfd;
        if (!cff_index_ok(cp, cl, fdarrayoff, &nfd, &next) || nfd < 1)
            return 0;
        stbtt__buf_seek(&b, (int)fdarrayoff);
        stbtt__buf fds = stbtt__cff_get_index(&b);
        for (uint32_t i = 0; i < nfd; ++i)
            if (!cff_private_ok(cp, cl, stbtt__cff_index_get(fds, (int)i)))
                return 0;
        stbtt__buf_seek(&b, (int)fdarrayoff);
        info->fontdicts = stbtt__cff_get_index(&b);
        info->fdselect = stbtt__buf_range(&b, (int)fdselectoff, b.size - (int)fdselectoff);
    }
    stbtt__buf_seek(&b, (int)charstrings);
    info->charstrings = stbtt__cff_get_index(&b);
    if (info->charstrings.size <= 0)
        return 0;
    return 1;
}

// ---------------------------------------------------------------- kerning

struct TqKern {
    const unsigned char *d;
    uint32_t gpos, gpos_len;    // GPOS table
    uint32_t *sub;              // pair adjustment subtables (offsets into d)
    int nsub;
    uint32_t kern, kern_pairs;  // 'kern' format 0 pairs (offset of the first)
};

namespace {

struct Rd {
    const unsigned char *d;
    uint32_t lo, hi;  // readable range
    uint32_t u16(uint64_t at) const { return at >= lo && at + 2 <= hi ? be16(d + at) : 0; }
    uint32_t u32(uint64_t at) const { return at >= lo && at + 4 <= hi ? be32(d + at) : 0; }
    bool ok(uint64_t at, uint64_t n) const { return at >= lo && at + n <= hi; }
};

int popcount16(uint32_t v)
{
    int n = 0;
    for (v &= 0xffff; v; v &= v - 1)
        ++n;
    return n;
}

// The {start, end, value} range record holding a glyph in a format 2
// coverage or class table, or 0.
uint64_t range_record(const Rd &r, uint32_t at, int glyph)
{
    int n = (int)r.u16(at + 2), lo = 0, hi = n - 1;
    if (!r.ok(at + 4, 6ull * n))
        return 0;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        uint64_t e = at + 4 + 6ull * mid;
        int s = (int)r.u16(e), en = (int)r.u16(e + 2);
        if (glyph < s)
            hi = mid - 1;
        else if (glyph > en)
            lo = mid + 1;
        else
            return e;
    }
    return 0;
}

// Coverage index of a glyph, -1 when not covered.
int coverage(const Rd &r, uint32_t at, int glyph)
{
    uint32_t fmt = r.u16(at);
    if (fmt == 1) {
        int n = (int)r.u16(at + 2), lo = 0, hi = n - 1;
        if (!r.ok(at + 4, 2ull * n))
            return -1;
        while (lo <= hi) {
            int mid = (lo + hi) / 2;
            int g = (int)r.u16(at + 4 + 2ull * mid);
            if (glyph < g)
                hi = mid - 1;
            else if (glyph > g)
                lo = mid + 1;
            else
                return mid;
        }
    } else if (fmt == 2) {
        uint64_t e = range_record(r, at, glyph);
        if (e)
            return (int)r.u16(e + 4) + glyph - (int)r.u16(e);
    }
    return -1;
}

int class_of(const Rd &r, uint32_t at, int glyph)
{
    uint32_t fmt = r.u16(at);
    if (fmt == 1) {
        int s = (int)r.u16(at + 2), n = (int)r.u16(at + 4);
        if (glyph >= s && glyph < s + n)
            return (int)r.u16(at + 6 + 2ull * (glyph - s));
    } else if (fmt == 2) {
        uint64_t e = range_record(r, at, glyph);
        if (e)
            return (int)r.u16(e + 4);
    }
    return 0;
}

// Horizontal advance adjustment of one pair subtable; found = pair listed.
int pair_value(const Rd &r, uint32_t at, int left, int right, int *found)
{
    *found = 0;
    uint32_t fmt = r.u16(at);
    uint32_t vf1 = r.u16(at + 4), vf2 = r.u16(at + 6);
    if (!(vf1 & 4))
        return 0;  // no horizontal advance in the first value record
    int xadv = 2 * popcount16(vf1 & 3);
    int s1 = 2 * popcount16(vf1), s2 = 2 * popcount16(vf2);
    int ci = coverage(r, at + r.u16(at + 2), left);
    if (ci < 0)
        return 0;
    if (fmt == 1) {
        uint32_t nsets = r.u16(at + 8);
        if ((uint32_t)ci >= nsets)
            return 0;
        uint64_t ps = at + r.u16(at + 10 + 2ull * ci);
        int n = (int)r.u16(ps), lo = 0, hi = n - 1;
        int rec = 2 + s1 + s2;
        if (!r.ok(ps + 2, (uint64_t)rec * n))
            return 0;
        while (lo <= hi) {
            int mid = (lo + hi) / 2;
            uint64_t e = ps + 2 + (uint64_t)rec * mid;
            int g = (int)r.u16(e);
            if (right < g)
                hi = mid - 1;
            else if (right > g)
                lo = mid + 1;
            else {
                *found = 1;
                return (int16_t)r.u16(e + 2 + xadv);
            }
        }
        return 0;
    }
    if (fmt == 2) {
        uint32_t c1n = r.u16(at + 12), c2n = r.u16(at + 14);
        uint32_t c1 = (uint32_t)class_of(r, at + r.u16(at + 8), left);
        uint32_t c2 = (uint32_t)class_of(r, at + r.u16(at + 10), right);
        if (c1 >= c1n || c2 >= c2n)
            return 0;
        uint64_t e = at + 16 + ((uint64_t)c1 * c2n + c2) * (uint64_t)(s1 + s2);
        if (!r.ok(e, (uint64_t)(s1 + s2)))
            return 0;
        *found = 1;
        return (int16_t)r.u16(e + xadv);
    }
    return 0;
}

// Bounds of the kerning walk at load. The bundled faces use at most 18
// lookups, 37 subtable records and 27 pair subtables; a mangled file may
// name 65,535 lookups of 65,535 subtables each, and every pair adjustment
// taken costs a search per glyph pair of every line laid out.
const uint32_t kKernMaxLookups = 1024;   // lookups walked
const uint32_t kKernMaxRecords = 4096;   // subtable records read in all
const int kKernMaxSubtables = 64;        // distinct pair subtables kept

}  // namespace

TqKern *tq_kern_build(const stbtt_fontinfo *info, size_t size)
{
    const unsigned char *d = info->data;
    uint32_t start = (uint32_t)info->fontstart;
    Table gpos = find(d, start, "GPOS"), kern = find(d, start, "kern");
    TqKern *k = (TqKern *)calloc(1, sizeof(TqKern));
    if (!k)
        return nullptr;
    k->d = d;
    (void)size;
    if (gpos.off && gpos.len >= 10) {
        Rd r{d, gpos.off, gpos.off + gpos.len};
        uint32_t ver = r.u16(gpos.off);
        uint32_t ll = gpos.off + r.u16(gpos.off + 8);
        uint32_t nl = ver == 1 ? r.u16(ll) : 0;
        int cap = 0;
        uint32_t records = 0;
        for (uint32_t i = 0; i < nl && i < kKernMaxLookups; ++i) {
            uint32_t lk = ll + r.u16(ll + 2 + 2ull * i);
            uint32_t type = r.u16(lk), nsub = r.u16(lk + 4);
            for (uint32_t j = 0; j < nsub; ++j) {
                if (records++ >= kKernMaxRecords || k->nsub >= kKernMaxSubtables)
                    break;
                uint32_t st = lk + r.u16(lk + 6 + 2ull * j);
                uint32_t t = type;
                if (t == 9 && r.u16(st) == 1) {
                    t = r.u16(st + 2);
                    uint64_t ext = (uint64_t)st + r.u32(st + 4);
                    if (ext >= r.hi)
                        continue;
                    st = (uint32_t)ext;
                }
                if (t != 2 || !r.ok(st, 10))
                    continue;
                // a subtable listed twice answers the same: keep it once
                bool seen = false;
                for (int q = 0; q < k->nsub && !seen; ++q)
                    seen = k->sub[q] == st;
                if (seen)
                    continue;
                if (k->nsub == cap) {
                    int nc = cap ? cap * 2 : 16;
                    uint32_t *ns = (uint32_t *)realloc(k->sub, nc * sizeof(uint32_t));
                    if (!ns)
                        break;
                    k->sub = ns;
                    cap = nc;
                }
                k->sub[k->nsub++] = st;
            }
        }
        k->gpos = gpos.off;
        k->gpos_len = gpos.len;
    }
    if (kern.off && kern.len >= 18) {
        const unsigned char *t = d + kern.off;
        if (be16(t + 2) >= 1 && be16(t + 8) == 1) {
            uint32_t n = be16(t + 10);
            if (18ull + 6ull * n <= kern.len) {
                k->kern = kern.off + 18;
                k->kern_pairs = n;
            }
        }
    }
    if (!k->nsub && !k->kern_pairs) {
        free(k->sub);
        free(k);
        return nullptr;
    }
    return k;
}

void tq_kern_free(TqKern *k)
{
    if (!k)
        return;
    free(k->sub);
    free(k);
}

int tq_kern_lookup(const TqKern *k, int left, int right)
{
    if (!k)
        return 0;
    if (k->nsub) {
        Rd r{k->d, k->gpos, k->gpos + k->gpos_len};
        for (int i = 0; i < k->nsub; ++i) {
            int found = 0;
            int v = pair_value(r, k->sub[i], left, right, &found);
            if (found && v)
                return v;
            if (found)
                break;
        }
    }
    if (k->kern_pairs) {
        uint32_t key = (uint32_t)left << 16 | (uint32_t)right;
        int lo = 0, hi = (int)k->kern_pairs - 1;
        while (lo <= hi) {
            int mid = (lo + hi) / 2;
            const unsigned char *e = k->d + k->kern + 6 * mid;
            uint32_t m = be32(e);
            if (key < m)
                hi = mid - 1;
            else if (key > m)
                lo = mid + 1;
            else
                return (int16_t)be16(e + 4);
        }
    }
    return 0;
}
