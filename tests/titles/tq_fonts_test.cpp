// Title fonts: the bundle's faces, the file checks before the rasteriser
// sees a file, the symbol character map, the user font cache, the fallback
// chain, the cap ratio and pair kerning.
#include <fcntl.h>
#include <time.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tq_core.h"
#include "tq_font_fixtures.h"
#include "tq_test_util.h"

namespace {

const char *kInter = "Inter-Medium.ttf";

std::vector<unsigned char> inter() { return tq_bytes(tq_font_path(kInter)); }

int load_bytes(const std::string &name, const std::vector<unsigned char> &v)
{
    FontSlot s;
    memset(&s, 0, sizeof s);
    int ok = load_font(&s, tq_write(name, v).c_str());
    tq_slot_release(&s);
    return ok;
}

TEST(TqFonts, EveryBundleFaceLoads)
{
    ASSERT_EQ(tq_fonts_init(TQ_FONT_DIR), TQ_FONT_COUNT);
    EXPECT_EQ(tq_fonts_init("/nowhere"), TQ_FONT_COUNT);  // loaded once, not retried
    for (int i = 0; i < TQ_FONT_COUNT; ++i) {
        const FontSlot *f = tq_font_slot(i);
        ASSERT_NE(f, nullptr) << tq_font_files[i];
        EXPECT_GE(f->cap_ratio, 0.3f);
        EXPECT_LE(f->cap_ratio, 1.2f);
        EXPECT_GT(f->scale, 0.0f);
        // Latin and Cyrillic resolve (through the fallback when needed)
        for (int cp : {(int)'A', (int)'g', 0x0416 /* Zhe */, 0x0451 /* yo */}) {
            const FontSlot *got = nullptr;
            EXPECT_GT(find_glyph(f, cp, &got), 0) << tq_font_files[i] << " " << cp;
        }
    }
}

// The registry loads once per process, so this runs in a process of its
// own (started afresh, not forked from one that loaded the fonts).
TEST(TqFonts, NoFolderLoadsNothingAndDrawsNothing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int bad = tq_fonts_init(nullptr) != 0;
            bad |= (font_for(5, 1, nullptr) != nullptr) << 1;
            const FontSlot *got = (const FontSlot *)1;
            bad |= (find_glyph(nullptr, 'A', &got) != 0) << 2;
            bad |= (got != nullptr) << 3;
            exit(bad);
        },
        ::testing::ExitedWithCode(0), "");
}

// Which files are taken: the magic numbers, the collection header and the
// size limits.
TEST(TqFonts, MagicAndSizeTable)
{
    std::vector<unsigned char> f = inter();
    ASSERT_GT(f.size(), 1000u);
    // A collection holding the face at offset 16 (table offsets moved by 16).
    std::vector<unsigned char> ttc(16);
    memcpy(&ttc[0], "ttcf", 4);
    tq_put32(&ttc[4], 0x00010000);
    tq_put32(&ttc[8], 1);
    tq_put32(&ttc[12], 16);
    ttc.insert(ttc.end(), f.begin(), f.end());
    uint32_t n = tq_be16(&f[4]);
    for (uint32_t i = 0; i < n; ++i) {
        unsigned char *r = &ttc[16 + 12 + 16 * i];
        tq_put32(r + 8, tq_be32(r + 8) + 16);
    }
    auto with = [](std::vector<unsigned char> v, size_t at, uint32_t val) {
        tq_put32(&v[at], val);
        return v;
    };
    auto magic = [&](const char m[4]) {
        std::vector<unsigned char> v = f;
        memcpy(&v[0], m, 4);
        return v;
    };
    struct Case {
        const char *what;
        std::vector<unsigned char> bytes;
        int ok;
    } cases[] = {
        {"plain TrueType", f, 1},
        {"'true' magic", magic("true"), 1},
        {"'wOFF' magic", magic("wOFF"), 0},
        {"collection 1.0", ttc, 1},
        {"collection 2.0", with(ttc, 4, 0x00020000), 1},
        {"collection 3.0", with(ttc, 4, 0x00030000), 0},
        {"collection with no face", with(ttc, 8, 0), 0},
        {"collection count top bit", with(ttc, 8, 0x80000001u), 0},
        {"collection offset top bit", with(ttc, 12, 0x80000010u), 0},
        {"collection offset past the end", with(ttc, 12, (uint32_t)ttc.size() - 4), 0},
        {"12 bytes", std::vector<unsigned char>(f.begin(), f.begin() + 12), 0},
        {"13 bytes, right magic", std::vector<unsigned char>(f.begin(), f.begin() + 13), 0},
        {"cut short (a table past the end)",
         std::vector<unsigned char>(f.begin(), f.end() - 64), 0},
        {"table offset past the end", with(f, tq_table_record(f, "hmtx") + 8, 0x7fffff00u), 0},
        {"table length past the end", with(f, tq_table_record(f, "glyf") + 12, 0x7fffff00u), 0},
    };
    int k = 0;
    for (const Case &c : cases)
        EXPECT_EQ(load_bytes("magic" + std::to_string(k++) + ".ttf", c.bytes), c.ok) << c.what;
}

TEST(TqFonts, SizeLimitsAndFileKinds)
{
    std::vector<unsigned char> f = inter();
    FontSlot s;
    memset(&s, 0, sizeof s);
    // exactly 64 MiB (the face padded with zeros) loads, one byte more does not
    std::string big = tq_write("big.ttf", f);
    ASSERT_EQ(truncate(big.c_str(), 64 * 1024 * 1024), 0);
    EXPECT_EQ(load_font(&s, big.c_str()), 1);
    tq_slot_release(&s);
    ASSERT_EQ(truncate(big.c_str(), 64 * 1024 * 1024 + 1), 0);
    EXPECT_EQ(load_font(&s, big.c_str()), 0);
    // a folder, a pipe (no writer: opening must not block) and a missing file
    EXPECT_EQ(load_font(&s, tq_tmp("").c_str()), 0);
    std::string fifo = tq_tmp("font.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(load_font(&s, fifo.c_str()), 0);
    EXPECT_EQ(load_font(&s, tq_tmp("missing.ttf").c_str()), 0);
    EXPECT_EQ(load_font(&s, ""), 0);
}

// A face whose only character map is Microsoft Symbol (3,0) is taken with
// it; a face with neither a Unicode nor a symbol map is refused.
TEST(TqFonts, SymbolMapIsTheLastResort)
{
    std::vector<unsigned char> f = inter();
    uint32_t cmap = tq_table_off(f, "cmap");
    uint32_t n = tq_be16(&f[cmap + 2]);
    std::vector<unsigned char> sym = f, mac = f;
    for (uint32_t i = 0; i < n; ++i) {
        tq_put16(&sym[cmap + 4 + 8 * i], 3);
        tq_put16(&sym[cmap + 4 + 8 * i + 2], 0);
        tq_put16(&mac[cmap + 4 + 8 * i], 1);
        tq_put16(&mac[cmap + 4 + 8 * i + 2], 0);
    }
    FontSlot s;
    memset(&s, 0, sizeof s);
    ASSERT_EQ(load_font(&s, tq_write("sym.ttf", sym).c_str()), 1);
    const FontSlot *got = nullptr;
    EXPECT_GT(find_glyph(&s, 'H', &got), 0);
    EXPECT_EQ(got, &s);
    tq_slot_release(&s);
    EXPECT_EQ(load_bytes("mac.ttf", mac), 0);
}

// Broken insides the rasteriser would follow: an outline running past its
// glyph, a composite glyph that contains itself, unitsPerEm 0.
TEST(TqFonts, BrokenTablesAreRefused)
{
    std::vector<unsigned char> f = inter();
    FontSlot s;
    memset(&s, 0, sizeof s);
    ASSERT_EQ(load_font(&s, tq_font_path(kInter).c_str()), 1);
    int gh = stbtt_FindGlyphIndex(&s.info, 'H');
    ASSERT_GT(gh, 0);
    uint32_t head = tq_table_off(f, "head"), loca = tq_table_off(f, "loca"),
             glyf = tq_table_off(f, "glyf");
    int longloca = (int)tq_be16(&f[head + 50]);
    auto loca_at = [&](const std::vector<unsigned char> &v, int g) {
        return longloca ? tq_be32(&v[loca + 4 * g]) : tq_be16(&v[loca + 2 * g]) * 2;
    };
    uint32_t g1 = glyf + loca_at(f, gh);
    ASSERT_GT((int16_t)tq_be16(&f[g1]), 0);  // H is a simple outline

    std::vector<unsigned char> upem = f;
    tq_put16(&upem[head + 18], 0);
    EXPECT_EQ(load_bytes("upem.ttf", upem), 0);

    std::vector<unsigned char> pts = f;  // the last contour's end point far out
    int nc = (int16_t)tq_be16(&f[g1]);
    tq_put16(&pts[g1 + 10 + 2 * (nc - 1)], 0x7000);
    EXPECT_EQ(load_bytes("pts.ttf", pts), 0);

    // H becomes a composite made of H
    std::vector<unsigned char> loop = f;
    tq_put16(&loop[g1], 0xFFFF);
    tq_put16(&loop[g1 + 10], 0x0002);  // args are xy values, bytes, no more parts
    tq_put16(&loop[g1 + 12], (uint32_t)gh);
    EXPECT_EQ(load_bytes("loop.ttf", loop), 0);
    tq_slot_release(&s);
}

TEST(TqFonts, CapRatio)
{
    std::vector<unsigned char> f = inter();
    FontSlot s;
    memset(&s, 0, sizeof s);
    ASSERT_EQ(load_font(&s, tq_font_path(kInter).c_str()), 1);
    EXPECT_NEAR(s.cap_ratio, 0.727f, 0.01f);  // Inter's capital height
    int gh = stbtt_FindGlyphIndex(&s.info, 'H');
    uint32_t head = tq_table_off(f, "head"), loca = tq_table_off(f, "loca"),
             glyf = tq_table_off(f, "glyf");
    int upem = (int)tq_be16(&f[head + 18]);
    int longloca = (int)tq_be16(&f[head + 50]);
    uint32_t g1 = glyf + (longloca ? tq_be32(&f[loca + 4 * gh]) : tq_be16(&f[loca + 2 * gh]) * 2);

    std::vector<unsigned char> tall = f, flat = f, empty = f;
    tq_put16(&tall[g1 + 8], (uint32_t)(upem * 2));  // yMax two ems up
    tq_put16(&flat[g1 + 8], 1);
    // H without outline: its loca range made empty
    if (longloca)
        tq_put32(&empty[loca + 4 * gh], tq_be32(&f[loca + 4 * gh + 4]));
    else
        tq_put16(&empty[loca + 2 * gh], tq_be16(&f[loca + 2 * gh + 2]));
    struct {
        const char *name;
        std::vector<unsigned char> *v;
        float want;
    } cases[] = {{"tall.ttf", &tall, 1.2f}, {"flat.ttf", &flat, 0.3f}, {"empty.ttf", &empty, 0.7f}};
    for (auto &c : cases) {
        FontSlot t;
        memset(&t, 0, sizeof t);
        ASSERT_EQ(load_font(&t, tq_write(c.name, *c.v).c_str()), 1) << c.name;
        EXPECT_FLOAT_EQ(t.cap_ratio, c.want) << c.name;
        tq_slot_release(&t);
    }
    tq_slot_release(&s);
}

// Font menu: style default, custom file, slot mapping around index 19.
TEST(TqFonts, MenuAndCustomCache)
{
    ASSERT_EQ(tq_fonts_init(TQ_FONT_DIR), TQ_FONT_COUNT);
    EXPECT_EQ(font_for(0, 5, nullptr), tq_font_slot(4));   // style default Sans (Inter)
    EXPECT_EQ(font_for(18, 1, nullptr), tq_font_slot(17));
    EXPECT_EQ(font_for(20, 1, nullptr), tq_font_slot(18));
    EXPECT_EQ(font_for(32, 1, nullptr), tq_font_slot(30));
    EXPECT_EQ(font_for(40, 2, nullptr), tq_font_slot(0));  // no slot: the first loaded
    EXPECT_EQ(font_for(19, 2, ""), tq_font_slot(1));

    // A missing file draws with the style's font and is remembered: the
    // second call does not open it again even once it exists.
    std::string missing = tq_tmp("later.ttf");
    EXPECT_EQ(font_for(19, 2, missing.c_str()), tq_font_slot(1));
    tq_write("later.ttf", inter());
    EXPECT_EQ(font_for(19, 2, missing.c_str()), tq_font_slot(1));

    // Seven more distinct valid paths fill the cache; the same path again
    // hits its slot; a ninth valid path falls back to the style font.
    std::vector<unsigned char> f = inter();
    const FontSlot *first = nullptr;
    for (int i = 0; i < 7; ++i) {
        std::string p = tq_write("custom" + std::to_string(i) + ".ttf", f);
        FontSlot *got = font_for(19, 2, p.c_str());
        ASSERT_NE(got, nullptr);
        EXPECT_NE(got, tq_font_slot(1)) << i;
        EXPECT_EQ(font_for(19, 2, p.c_str()), got);
        if (!i)
            first = got;
    }
    EXPECT_EQ(font_for(19, 2, tq_tmp("custom0.ttf").c_str()), first);
    std::string ninth = tq_write("ninth.ttf", f);
    EXPECT_EQ(font_for(19, 2, ninth.c_str()), tq_font_slot(1));
}

// A letter the chosen face lacks comes from Inter, then Cormorant
// Garamond, Montserrat, IBM Plex Mono and Oswald; nothing at all: the
// chosen face's missing-glyph shape.
TEST(TqFonts, FallbackOrder)
{
    ASSERT_EQ(tq_fonts_init(TQ_FONT_DIR), TQ_FONT_COUNT);
    const int chain[5] = {4, 0, 2, 5, 1};
    auto has = [](int slot, int cp) {
        const FontSlot *f = tq_font_slot(slot);
        return stbtt_FindGlyphIndex(&f->info, cp) > 0;
    };
    // For each place in the chain, a code point that the requested face
    // (Press Start 2P) and every earlier fallback lack but this one has.
    const FontSlot *req = tq_font_slot(29);
    int found = 0;
    for (int pos = 0; pos < 5; ++pos) {
        for (int cp = 0x20; cp < 0x3000; ++cp) {
            if (has(29, cp) || !has(chain[pos], cp))
                continue;
            bool earlier = false;
            for (int e = 0; e < pos; ++e)
                earlier = earlier || has(chain[e], cp);
            if (earlier)
                continue;
            const FontSlot *got = nullptr;
            EXPECT_GT(find_glyph(req, cp, &got), 0);
            EXPECT_EQ(got, tq_font_slot(chain[pos])) << "position " << pos << " cp " << cp;
            ++found;
            break;
        }
    }
    EXPECT_GE(found, 2);  // at least Inter and one later face were exercised
    const FontSlot *got = nullptr;
    EXPECT_EQ(find_glyph(req, 0x10FFFD, &got), 0);
    EXPECT_EQ(got, req);
    EXPECT_EQ(find_glyph(nullptr, 0x10FFFD, &got), 0);
    EXPECT_EQ(got, tq_font_slot(0));
    EXPECT_GT(find_glyph(nullptr, 'A', &got), 0);
    EXPECT_EQ(got, tq_font_slot(4));
}

TEST(TqFonts, PairKerning)
{
    ASSERT_EQ(tq_fonts_init(TQ_FONT_DIR), TQ_FONT_COUNT);
    const FontSlot *f = tq_font_slot(4);
    int A = stbtt_FindGlyphIndex(&f->info, 'A'), V = stbtt_FindGlyphIndex(&f->info, 'V');
    int T = stbtt_FindGlyphIndex(&f->info, 'T'), o = stbtt_FindGlyphIndex(&f->info, 'o');
    EXPECT_LT(tq_glyph_kern(f, A, V), 0);
    EXPECT_LT(tq_glyph_kern(f, T, o), 0);
    // Faces whose kerning comes from GPOS, several through extension lookups
    int kerned = 0;
    for (int i = 0; i < TQ_FONT_COUNT; ++i) {
        const FontSlot *s = tq_font_slot(i);
        int a = stbtt_FindGlyphIndex(&s->info, 'A'), v = stbtt_FindGlyphIndex(&s->info, 'V');
        kerned += tq_glyph_kern(s, a, v) != 0;
    }
    EXPECT_GE(kerned, 15);
}

double secs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Compact-outline (CFF) faces: a small valid one loads and draws; INDEX
// fields that do not fit the table are refused before the outlines are read.
TEST(TqFonts, CompactOutlineFaces)
{
    FontSlot s;
    memset(&s, 0, sizeof s);
    ASSERT_EQ(load_font(&s, tq_write("cff.otf", tq_cff_font()).c_str()), 1);
    EXPECT_FLOAT_EQ(s.scale, 1.0f / 1000);
    EXPECT_FLOAT_EQ(s.cap_ratio, 0.7f);  // the square is 700 units tall
    const int A = stbtt_FindGlyphIndex(&s.info, 'A');
    EXPECT_EQ(A, 1);
    int x0, y0, x1, y1;
    ASSERT_TRUE(stbtt_GetGlyphBox(&s.info, A, &x0, &y0, &x1, &y1));
    EXPECT_EQ(x0, 100);
    EXPECT_EQ(x1, 500);
    EXPECT_EQ(y0, 0);
    EXPECT_EQ(y1, 700);
    EXPECT_EQ(tq_glyph_advance(&s, A), 600);
    tq_slot_release(&s);

    struct Wild {
        const char *what;
        uint32_t count;
        int offsize;
        uint32_t o0, o1;
    };
    const Wild wild[] = {
        {"offsets near the int limit", 1, 4, 1, 0x7FFFFFF0u},
        {"first offset near the int limit", 1, 4, 0x7FFFFFF0u, 0x7FFFFFFFu},
        {"top bit offsets", 1, 4, 0xFFFFFFF0u, 0xFFFFFFFFu},
        {"count far past the table", 0xFFFF, 4, 1, 7},
        {"offset size 0", 1, 0, 1, 7},
        {"offset size 5", 1, 5, 1, 7},
        {"offsets going backwards", 1, 1, 7, 1},
        {"first offset not 1", 1, 1, 2, 7},
        {"data past the table end", 1, 1, 1, 250},
    };
    for (const Wild &w : wild) {
        SCOPED_TRACE(w.what);
        const TqBytes f = tq_cff_font(tq_cff_table(tq_wild_top_index(w.count, w.offsize, w.o0, w.o1)));
        EXPECT_EQ(load_bytes("wild.otf", f), 0);
    }
    // The same INDEX written sanely loads (the fixture itself is sound).
    EXPECT_EQ(load_bytes("tame.otf", tq_cff_font(tq_cff_table(tq_wild_top_index(1, 1, 1, 7)))), 1);
}

// A positioning table naming 30,000 lookups of thousands of pair
// subtables each: loading the face and kerning a long text take bounded
// work (the millisecond figure is in bench/tq_font_bench).
TEST(TqFonts, HugeKerningLookupListIsBounded)
{
    const TqBytes f = tq_mangled_gpos(inter(), 30000, 2000);
    const std::string path = tq_write("mangled.ttf", f);
    const double t0 = secs();
    FontSlot s;
    memset(&s, 0, sizeof s);
    ASSERT_EQ(load_font(&s, path.c_str()), 1);
    const char *text = "AVATAR WAVE Yo To Ta Vo Wa";
    int kerned = 0;
    for (int rep = 0; rep < 200; ++rep)
        for (const char *p = text; p[1]; ++p)
            kerned += tq_glyph_kern(&s, stbtt_FindGlyphIndex(&s.info, p[0]),
                                    stbtt_FindGlyphIndex(&s.info, p[1])) != 0;
    const double dt = secs() - t0;
    EXPECT_EQ(kerned, 0);  // no pair is listed
    EXPECT_LT(dt, 1.0) << "load and 5,000 pairs";
    tq_slot_release(&s);

    // A whole frame drawn with it as the custom font file.
    ASSERT_EQ(tq_fonts_init(TQ_FONT_DIR), TQ_FONT_COUNT);
    TitleSettings st;
    tq_default_params(&st);
    st.title = "AVATAR WAVE";
    st.topLine = st.bottomLine = st.metaA = st.metaB = st.metaC = "";
    st.lowerName = st.lowerRole = st.credits = st.srtText = "";
    st.creditsFile = st.srtFile = "";
    st.fontFile = path.c_str();
    st.font = st.font2 = 19;
    st.start = 0;
    st.time = 48;  // 2 s at 24 fps: held
    std::vector<float> out(160 * 90 * 4, 0.0f);
    TitleImage oi{out.data(), 160, 90, 4L * 160, 4};
    const double t1 = secs();
    ASSERT_EQ(tq_render(&st, nullptr, &oi), 0);
    EXPECT_LT(secs() - t1, 1.0) << "a 160 x 90 frame";
    float ink = 0;
    for (size_t i = 3; i < out.size(); i += 4)
        ink += out[i];
    EXPECT_GT(ink, 10.0f);
}

}  // namespace

namespace {

// The character map a face is read through: a Unicode full-repertoire
// (3, 10) record is taken like (3, 1); a face with only an unknown
// encoding has none.
TEST(TqFonts, CharacterMapEncodings)
{
    for (uint32_t enc : {1u, 10u, 7u}) {
        SCOPED_TRACE(enc);
        TqBytes f = tq_cff_font();
        const uint32_t cmap = tq_table_off(f, "cmap");
        ASSERT_GT(cmap, 0u);
        tq_put16(&f[cmap + 6], enc);  // the one record's encoding
        FontSlot s;
        memset(&s, 0, sizeof s);
        const int ok = load_font(&s, tq_write("enc.otf", f).c_str());
        EXPECT_EQ(ok, enc == 7 ? 0 : 1);
        if (ok) {
            EXPECT_EQ(stbtt_FindGlyphIndex(&s.info, 'H'), 1);
        }
        tq_slot_release(&s);
    }
}

}  // namespace
