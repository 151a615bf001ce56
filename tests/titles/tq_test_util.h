// Helpers of the title engine tests: font bytes, table lookup inside them,
// temporary files.
#ifndef TQ_TEST_UTIL_H
#define TQ_TEST_UTIL_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tq_core.h"

// Releases what load_font kept in a slot of a test's own.
inline void tq_slot_release(FontSlot *s)
{
    free(s->data);
    tq_kern_free(s->kern);
    memset(s, 0, sizeof *s);
}

inline std::string tq_font_path(const char *file) { return std::string(TQ_FONT_DIR) + "/" + file; }

inline std::vector<unsigned char> tq_bytes(const std::string &path)
{
    std::vector<unsigned char> v;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return v;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        v.insert(v.end(), buf, buf + n);
    fclose(f);
    return v;
}

inline uint32_t tq_be16(const unsigned char *p) { return (uint32_t)p[0] << 8 | p[1]; }
inline uint32_t tq_be32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
inline void tq_put16(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}
inline void tq_put32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

// Offset of a table's directory record in a single-face file, or 0.
inline size_t tq_table_record(const std::vector<unsigned char> &f, const char *tag)
{
    uint32_t n = tq_be16(&f[4]);
    for (uint32_t i = 0; i < n; ++i)
        if (memcmp(&f[12 + 16 * i], tag, 4) == 0)
            return 12 + 16 * i;
    return 0;
}

inline uint32_t tq_table_off(const std::vector<unsigned char> &f, const char *tag)
{
    size_t r = tq_table_record(f, tag);
    return r ? tq_be32(&f[r + 8]) : 0;
}

// A file under a fresh temporary folder of this process.
inline std::string tq_tmp(const std::string &name)
{
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/tq_test_XXXXXX";
        const char *d = mkdtemp(tmpl);
        dir = d ? d : "/tmp";
    }
    return dir + "/" + name;
}

inline std::string tq_write(const std::string &name, const void *data, size_t n)
{
    std::string p = tq_tmp(name);
    FILE *f = fopen(p.c_str(), "wb");
    if (f) {
        if (n)
            fwrite(data, 1, n, f);
        fclose(f);
    }
    return p;
}

inline std::string tq_write(const std::string &name, const std::vector<unsigned char> &v)
{
    return tq_write(name, v.data(), v.size());
}

// A canvas of w x h RGBA, rows stored top row last like a host image.
struct TqCanvas {
    std::vector<float> px;
    DrawTarget T;
    TqCanvas(int w, int h) : px((size_t)w * h * 4, 0.0f)
    {
        memset(&T, 0, sizeof T);
        T.img.px = px.data();
        T.img.w = w;
        T.img.h = h;
        T.img.stride = 4L * w;
        T.img.comps = 4;
        T.w = w;
        T.h = h;
        T.short_side = (float)(w < h ? w : h);
        T.grain_cell = 1;
    }
    ~TqCanvas() { cache_free(&T.cache); }
    // Alpha at (x, y), y from the top.
    float a(int x, int y) const { return px[((size_t)(T.h - 1 - y) * T.w + x) * 4 + 3]; }
};

#endif
