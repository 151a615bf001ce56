// Font registry: the bundle's fonts, the user font cache, the font menu and
// the fallback chain for letters a face lacks.
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "nr_file.h"
#include "tq_core.h"

// Loads the bundled faces once, keeps a small cache of user fonts by path, and answers which face
// and glyph to use for a character. tq_fonts_init() must run first, because the menu and fallback
// lookups read the slots it fills. font_for() then picks a face, and find_glyph() looks for the
// letter there and in the fallback faces. The order of this table is a contract: slot numbers in
// the menu mapping and in the fallback list are positions in it.
const char *const tq_font_files[TQ_FONT_COUNT] = {
    "CormorantGaramond-SemiBold.ttf", "Oswald-Medium.ttf",
    "Montserrat-SemiBold.ttf",        "Montserrat-Black.ttf",
    "Inter-Medium.ttf",               "IBMPlexMono-Regular.ttf",
    "Unbounded-ExtraBold.ttf",        "Unbounded-Light.ttf",
    "DelaGothicOne-Regular.ttf",      "RussoOne-Regular.ttf",
    "RubikMonoOne-Regular.ttf",       "TenorSans-Regular.ttf",
    "PlayfairDisplay-Italic-VF.ttf",  "Manrope-Medium.ttf",
    "Manrope-ExtraBold.ttf",          "JetBrainsMono-Medium.ttf",
    "FiraSansExtraCondensed-Black.ttf", "GreatVibes-Regular.ttf",
    "Prata-Regular.ttf",              "CormorantGaramond-Light.ttf",
    "Cormorant-Italic.ttf",           "Forum-Regular.ttf",
    "Caveat-Medium.ttf",              "BadScript-Regular.ttf",
    "AlumniSans-Light.ttf",           "AlumniSans-Black.ttf",
    "Onest-Light.ttf",                "Onest-SemiBold.ttf",
    "Inter-Light.ttf",                "PressStart2P-Regular.ttf",
    "PlayfairDisplay-VF.ttf",
};

// Entry 0 defers to the style and entry 19 is the user's file; the others map to font slots in
// menu_slot(). Moving an entry means changing that mapping too.
const char *const tq_font_menu[TQ_FONT_MENU_COUNT] = {
    "Style Font",
    "Serif (Cormorant Garamond)",
    "Condensed (Oswald)",
    "Geometric (Montserrat)",
    "Heavy (Montserrat Black)",
    "Sans (Inter)",
    "Mono (IBM Plex Mono)",
    "Wide Heavy (Unbounded ExtraBold)",
    "Wide Light (Unbounded Light)",
    "Poster Heavy (Dela Gothic One)",
    "Tech (Russo One)",
    "Mono Heavy (Rubik Mono One)",
    "Elegant Caps (Tenor Sans)",
    "Italic Serif (Playfair Display Italic)",
    "Modern Sans (Manrope Medium)",
    "Modern Bold (Manrope ExtraBold)",
    "Code (JetBrains Mono)",
    "Tall Condensed (Fira Sans Extra Condensed Black)",
    "Script (Great Vibes)",
    "Custom Font File",
    "Didone (Prata)",
    "Serif Light (Cormorant Garamond Light)",
    "Italic Light (Cormorant Italic)",
    "Roman Caps (Forum)",
    "Marker Hand (Caveat)",
    "Hand Script (Bad Script)",
    "Tall Light (Alumni Sans Light)",
    "Tall Heavy (Alumni Sans Black)",
    "Clean Light (Onest Light)",
    "Clean Semibold (Onest SemiBold)",
    "Display Light (Inter Light)",
    "Pixel (Press Start 2P)",
    "Display Serif (Playfair Display)",
};

namespace {

FontSlot gFont[TQ_FONT_COUNT];
int gLoaded;
int gInit;
char gDir[1024];
// Filled from the front and not evicted, so a pointer handed out by font_for() stays valid until
// the library unloads.
FontSlot gCustom[TQ_CUSTOM_SLOTS];
int gCustomN;
pthread_mutex_t gFontMx = PTHREAD_MUTEX_INITIALIZER;

// Fallback faces, in order: Inter, Cormorant Garamond, Montserrat,
// IBM Plex Mono, Oswald.
const int kFallback[5] = {4, 0, 2, 5, 1};

// Returns 0 both for an unusable face and for a letter it lacks, so callers can treat 0 as "look
// elsewhere".
int lookup(const FontSlot *f, int cp)
{
    if (!f || !f->loaded || cp < 0)
        return 0;
    int g = stbtt_FindGlyphIndex(&f->info, cp);
    return g > 0 && g < f->info.numGlyphs ? g : 0;
}

void set_path(FontSlot *slot, const char *path)
{
    // Longer paths are cut to fit, and a null path is stored as an empty one.
    size_t n = path ? strlen(path) : 0;
    if (n >= sizeof slot->path)
        n = sizeof slot->path - 1;
    if (n)
        memcpy(slot->path, path, n);
    slot->path[n] = 0;
}

void release_slot(FontSlot *s)
{
    free(s->data);
    tq_kern_free(s->kern);
    // Clearing the slot also resets loaded, so later lookups see it as empty and no freed pointer
    // remains.
    memset(s, 0, sizeof *s);
}

// The faces live as long as this library: when a host unloads the bundle
// their memory goes with it instead of being lost.
__attribute__((destructor)) void release_fonts(void)
{
    for (FontSlot &s : gFont)
        release_slot(&s);
    for (FontSlot &s : gCustom)
        release_slot(&s);
    gLoaded = 0;
    gCustomN = 0;
}

}  // namespace

// Returns 1 once the slot is filled. On failure the slot is left untouched, so the caller decides
// what it should hold.
int load_font(FontSlot *slot, const char *path)
{
    if (!slot || !path || !*path)
        return 0;
    size_t size = 0;
    unsigned char *buf =
        (unsigned char *)nr_file_read_whole(path, TQ_FONT_MIN_BYTES, TQ_FONT_MAX_BYTES, &size);
    if (!buf)
        return 0;
    uint32_t off = 0;
    stbtt_fontinfo info;
    if (tq_sfnt_face_offset(buf, size, &off) != 0 || !tq_sfnt_init(&info, buf, size, off)) {
        // The slot has not taken the buffer yet, so it must be freed here.
        free(buf);
        return 0;
    }
    slot->info = info;
    // The slot now owns the file bytes. They must live as long as info, which reads the glyph
    // tables straight from them.
    slot->data = buf;
    slot->size = size;
    // Has to come before the 'H' lookup below, which returns 0 for a slot not marked as loaded.
    slot->loaded = 1;
    // The face's units per em, stored big-endian in its head table: bytes 3 and 232 give 1000, and
    // so a scale of 0.001.
    int upem = (int)(buf[info.head + 18] << 8 | buf[info.head + 19]);
    slot->scale = 1.0f / (float)upem;
    slot->kern = tq_kern_build(&slot->info, size);
    // Kept when the face has no usable 'H'. Otherwise the measured height is used, held within 0.3
    // to 1.2 so that an odd face cannot distort the layout: 700 units of 1000 give 0.7.
    slot->cap_ratio = 0.7f;
    int gh = lookup(slot, 'H');
    int x0, y0, x1, y1;
    if (gh && stbtt_GetGlyphBox(&slot->info, gh, &x0, &y0, &x1, &y1) && y1 > 0) {
        float r = (float)y1 * slot->scale;
        slot->cap_ratio = r < 0.3f ? 0.3f : r > 1.2f ? 1.2f : r;
    }
    set_path(slot, path);
    return 1;
}

// Only the first call loads anything and its folder is the one that counts; later calls just
// return the number of loaded faces. A face that fails leaves its slot empty and does not stop the
// others.
int tq_fonts_init(const char *folder)
{
    pthread_mutex_lock(&gFontMx);
    if (!gInit) {
        gInit = 1;
        snprintf(gDir, sizeof gDir, "%s", folder ? folder : "");
        for (int i = 0; i < TQ_FONT_COUNT; ++i) {
            char path[2100];
            snprintf(path, sizeof path, "%s/%s", gDir, tq_font_files[i]);
            if (load_font(&gFont[i], path))
                ++gLoaded;
        }
    }
    int n = gLoaded;
    pthread_mutex_unlock(&gFontMx);
    return n;
}

int tq_fonts_loaded(void) { return gLoaded; }

const FontSlot *tq_font_slot(int i)
{
    if (i < 0 || i >= TQ_FONT_COUNT || !gFont[i].loaded)
        return nullptr;
    return &gFont[i];
}

static FontSlot *menu_slot(int menu)
{
    int slot = -1;
    if (menu >= 1 && menu <= 18)
        slot = menu - 1;
    else if (menu >= 20 && menu <= 32)
        slot = menu - 2;
    if (slot >= 0 && gFont[slot].loaded)
        return &gFont[slot];
    return nullptr;
}

// Falls back step by step: the chosen face, then the style's face, then the first loaded one. Null
// means that no bundled face is loaded, and that no custom one was found if one was asked for.
FontSlot *font_for(int menu, int style_default, const char *custom_path)
{
    if (menu == 0)
        menu = style_default;
    if (menu == TQ_FONT_MENU_CUSTOM) {
        FontSlot *hit = nullptr;
        if (custom_path && *custom_path) {
            // Held during the file load as well, so two threads asking for the same path cannot
            // load it twice.
            pthread_mutex_lock(&gFontMx);
            int found = 0;
            for (int i = 0; i < gCustomN; ++i) {
                if (strcmp(gCustom[i].path, custom_path) == 0) {
                    found = 1;
                    if (gCustom[i].loaded)
                        hit = &gCustom[i];
                    break;
                }
            }
            // Once the cache is full, a new path is not loaded and the text gets the style's face.
            if (!found && gCustomN < TQ_CUSTOM_SLOTS) {
                FontSlot *s = &gCustom[gCustomN++];
                if (load_font(s, custom_path)) {
                    hit = s;
                } else {
                    // A failed path keeps its slot, so the next frame finds it and does not read
                    // the bad file again.
                    s->loaded = 0;
                    set_path(s, custom_path);
                }
            }
            pthread_mutex_unlock(&gFontMx);
        }
        if (hit)
            return hit;
        menu = style_default;
    }
    FontSlot *s = menu_slot(menu);
    if (s)
        return s;
    for (int i = 0; i < TQ_FONT_COUNT; ++i)
        if (gFont[i].loaded)
            return &gFont[i];
    return nullptr;
}

// Returns the glyph index and, through font_out, the face it belongs to. The index means nothing
// in another face, so both must be used together.
int find_glyph(const FontSlot *font, int cp, const FontSlot **font_out)
{
    int g = lookup(font, cp);
    if (g) {
        *font_out = font;
        return g;
    }
    for (int k = 0; k < 5; ++k) {
        const FontSlot *f = &gFont[kFallback[k]];
        // The requested face has already been tried, so it is skipped when it is in the chain
        // itself.
        if (!f->loaded || f == font)
            continue;
        g = lookup(f, cp);
        if (g) {
            *font_out = f;
            return g;
        }
    }
    // No face has the letter, so glyph 0 of the requested face is returned, which is the
    // missing-glyph shape in TrueType fonts.
    if (font && font->loaded) {
        *font_out = font;
        return 0;
    }
    for (int i = 0; i < TQ_FONT_COUNT; ++i) {
        if (gFont[i].loaded) {
            *font_out = &gFont[i];
            return 0;
        }
    }
    *font_out = nullptr;
    return 0;
}

// The advance is in font units; multiply it by the slot's scale to get a share of the text size.
int tq_glyph_advance(const FontSlot *font, int glyph)
{
    if (!font || !font->loaded || glyph < 0 || glyph >= font->info.numGlyphs)
        return 0;
    int adv = 0, lsb = 0;
    stbtt_GetGlyphHMetrics(&font->info, glyph, &adv, &lsb);
    return adv;
}

// Both indices must come from this face. Where a letter fell back to another face, the pair has no
// entry that applies.
int tq_glyph_kern(const FontSlot *font, int left, int right)
{
    if (!font || !font->kern)
        return 0;
    return tq_kern_lookup(font->kern, left, right);
}
