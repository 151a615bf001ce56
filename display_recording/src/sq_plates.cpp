// Housing plates: the plate table, the decoder and the plate cache.
#include "sq_plates.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "sq_hooks.h"
#include "sq_plate_images.h" // SQ_PLATE_IMAGES, SQ_PLATE_DATA_LEN (generated)

#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#endif
#include "stb_image.h"
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// Decodes sets of three embedded images and keeps up to three sets in a reference-counted cache of
// packed float planes. sq_plate_acquire finds or fills a slot, builds the wanted reduction level
// on first use and hands out pointers that hold until the matching sq_plate_release. gLock guards
// the slots, the counters and the swapping of the source; decoding runs under it too, so other
// callers wait meanwhile. A reset frees idle slots at once and retires held ones until their last
// release.
extern "C" const unsigned char kSqPlateData[];
extern "C" const unsigned long kSqPlateDataLen;

namespace {

#define SQ_TABLES_PLATES
#include "sq_tables.inc"

// The plate count 10 is repeated in kPlates, gNRows, sq_plate_count, sq_plate_info and
// sq_plate_set_source; all of them change together.
const uint32_t kImages[10][3][2] = SQ_PLATE_IMAGES;

#define SQ_PLATE_ROW(i, id, label, desc, kind, W, H, w4, h4, a0, a1, a2, a3, o0, o1, o2, o3, ext)            \
    {id, label, desc, kind, W, H, w4, h4, a0, a1, a2, a3, o0, o1, o2, o3, ext,                               \
     {{kImages[i][0][0], kImages[i][0][1]}, {kImages[i][1][0], kImages[i][1][1]},                            \
      {kImages[i][2][0], kImages[i][2][1]}}},
const SQPlateInfo kPlates[10] = {SQ_PLATE_ROWS(SQ_PLATE_ROW)};
#undef SQ_PLATE_ROW

// planes is one allocation of count floats: two pw x ph planes, then one plw x plh plane. Null
// means the level is not built yet.
struct Level {
    int pw, ph, plw, plh;
    int level;
    uint64_t count;
    float *planes;
};

} // namespace

// The decoded bytes in img stay for the slot's lifetime, so another level can be built later
// without decoding again.
struct SQPlateSlot {
    int plate; // -1 empty
    int refs;
    int retired; // dropped by a reset while referenced: freed at its last release
    uint64_t tick;
    int W, H, w4, h4;
    unsigned char *img[3];
    Level lv[3];
};

namespace {

pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
SQPlateSlot gSlots[3];
int gInit = 0;
uint64_t gTick = 0;
int gDecodes = 0;

// Source of the plates: the embedded block, or rows a test put in.
const SQPlateInfo *gRows = kPlates;
int gNRows = 10;
const unsigned char *gData = kSqPlateData;
size_t gLen = 0; // 0: kSqPlateDataLen

// Both tests are needed: a replaced source of length 0 must not take on the embedded block's
// length.
size_t data_len()
{
    return gData == kSqPlateData && gLen == 0 ? (size_t)kSqPlateDataLen : gLen;
}

// Call with gLock held. Zeroing clears the plane pointers, which marks the levels as unbuilt;
// plate then needs -1, because 0 is a valid plate index.
void slot_empty(SQPlateSlot *s)
{
    for (int k = 0; k < 3; k++) {
        free(s->img[k]);
        free(s->lv[k].planes);
    }
    memset(s, 0, sizeof *s);
    s->plate = -1;
}

// Call with gLock held, before any search: zeroed static slots would otherwise pass for holding
// plate 0.
void init_slots()
{
    if (gInit)
        return;
    for (int k = 0; k < 3; k++) {
        memset(&gSlots[k], 0, sizeof gSlots[k]);
        gSlots[k].plate = -1;
    }
    gInit = 1;
}

int ceil_div(int a, int n)
{
    return (a + n - 1) / n;
}

// Per-channel mean of the n x n block at (bx, by) of a w x h RGB image, cut
// at the edges, rounded as (sum + count / 2) / count.
void block_mean(const unsigned char *img, int w, int h, int bx, int by, int n, unsigned *out)
{
    unsigned sum[3] = {0, 0, 0};
    unsigned cnt = 0;
    // With w = 10, n = 4 and bx = 8 the block ends at 10, so only two columns are averaged.
    int x1 = bx + n < w ? bx + n : w, y1 = by + n < h ? by + n : h;
    for (int y = by; y < y1; y++)
        for (int x = bx; x < x1; x++) {
            const unsigned char *p = img + ((size_t)y * w + x) * 3;
            sum[0] += p[0];
            sum[1] += p[1];
            sum[2] += p[2];
            cnt++;
        }
    for (int k = 0; k < 3; k++)
        out[k] = cnt ? (sum[k] + cnt / 2) / cnt : 0;
}

// Call with gLock held. The level is stored only once complete, so false leaves the slot
// unchanged.
bool build_level(SQPlateSlot *s, int e)
{
    int n = 1 << e;
    Level L;
    L.level = e;
    L.pw = ceil_div(s->W, n);
    L.ph = ceil_div(s->H, n);
    int lw = ceil_div(s->w4, n), lh = ceil_div(s->h4, n);
    // The third plane is at least 2 x 2. With w4 = 3 and n = 4, lw is 1 but plw is 2.
    L.plw = lw > 2 ? lw : 2;
    L.plh = lh > 2 ? lh : 2;
    size_t np = (size_t)L.pw * (size_t)L.ph;
    L.count = 2 * (uint64_t)np + (uint64_t)L.plw * (uint64_t)L.plh;
    L.planes = static_cast<float *>(malloc((size_t)L.count * sizeof(float)));
    if (!L.planes)
        return false;
    float *A = L.planes, *B = L.planes + np, *Lo = L.planes + 2 * np;
    for (int y = 0; y < L.ph; y++)
        for (int x = 0; x < L.pw; x++) {
            unsigned a[3], b[3];
            block_mean(s->img[0], s->W, s->H, x * n, y * n, n, a);
            block_mean(s->img[1], s->W, s->H, x * n, y * n, n, b);
            size_t o = (size_t)y * L.pw + x;
            // Three bytes in one float: (1, 2, 3) gives 1 + 512 + 196608 = 197121. The largest
            // value, 16777215, is below 2^24, so a float holds each one exactly.
            A[o] = (float)(a[0] + 256u * a[1] + 65536u * a[2]);
            B[o] = (float)(b[0] + 256u * b[1] + 65536u * b[2]);
        }
    for (int y = 0; y < L.plh; y++)
        for (int x = 0; x < L.plw; x++) {
            unsigned c[3];
            // Columns and rows added by the minimum of 2 repeat the last real block instead of
            // reading past the image.
            int bx = (x < lw - 1 ? x : lw - 1) * n, by = (y < lh - 1 ? y : lh - 1) * n;
            block_mean(s->img[2], s->w4, s->h4, bx, by, n, c);
            // Only the first two channels are kept; the third is dropped.
            Lo[(size_t)y * L.plw + x] = (float)(c[0] + 256u * c[1]);
        }
    s->lv[e] = L;
    return true;
}

} // namespace

int sq_plate_count()
{
    return 10;
}

const SQPlateInfo *sq_plate_info(int i)
{
    return i >= 0 && i < 10 ? &kPlates[i] : nullptr;
}

// Returns w * h * c bytes that the caller must free, or null on any failure.
unsigned char *sq_plate_decode(const SQPlateInfo *row, int k, int c, int w, int h)
{
    if (!row || k < 0 || k > 2 || c < 1 || c > 4)
        return nullptr;
    size_t len = data_len();
    uint64_t off = row->img[k].offset, size = row->img[k].size;
    if (!gData || off + size > len || size > (uint64_t)INT32_MAX)
        return nullptr;
    int dw = 0, dh = 0, comp = 0;
    const stbi_uc *bytes = gData + off;
    unsigned char *px = nullptr;
    if (stbi_is_16_bit_from_memory(bytes, (int)size)) {
        // keep the high byte of every sample
        stbi_us *wide = stbi_load_16_from_memory(bytes, (int)size, &dw, &dh, &comp, c);
        if (!wide)
            return nullptr;
        size_t n = (size_t)dw * (size_t)dh * (size_t)c;
        // Both branches copy into a malloc block, so callers release it the same way. At least one
        // byte is asked for, since malloc(0) may return null and would look like a failure.
        px = static_cast<unsigned char *>(malloc(n ? n : 1));
        if (px)
            for (size_t i = 0; i < n; i++)
                px[i] = (unsigned char)(wide[i] >> 8);
        stbi_image_free(wide);
    } else {
        stbi_uc *narrow = stbi_load_from_memory(bytes, (int)size, &dw, &dh, &comp, c);
        if (!narrow)
            return nullptr;
        size_t n = (size_t)dw * (size_t)dh * (size_t)c;
        px = static_cast<unsigned char *>(malloc(n ? n : 1));
        if (px)
            memcpy(px, narrow, n);
        stbi_image_free(narrow);
    }
    // Callers index the pixels by the table's sizes, so an image of another size is refused.
    if (px && (dw != w || dh != h)) {
        free(px);
        px = nullptr;
    }
    return px;
}

// On success the slot's count is raised and *h filled; each success needs one sq_plate_release. On
// null *h is untouched and nothing is owed.
SQPlateSlot *sq_plate_acquire(int i, int level, SQPlateHandout *h)
{
    if (!h || i < 0)
        return nullptr;
    pthread_mutex_lock(&gLock);
    init_slots();
    if (i >= gNRows) {
        pthread_mutex_unlock(&gLock);
        return nullptr;
    }
    SQPlateSlot *s = nullptr;
    // Retired slots are skipped, so after a reset a plate can sit in two slots: the old one still
    // held and a fresh one.
    for (int k = 0; k < 3 && !s; k++)
        if (gSlots[k].plate == i && !gSlots[k].retired)
            s = &gSlots[k];
    if (!s) {
        // An empty slot comes first, then the idle slot with the smallest tick. With idle ticks 5,
        // 2 and 9 the search starts at the first and moves to the second. An empty slot has tick
        // 0, so the last loop never trades it for a used one. Held slots are not evicted; if all
        // three are held the call returns null.
        for (int k = 0; k < 3 && !s; k++)
            if (gSlots[k].plate < 0)
                s = &gSlots[k];
        for (int k = 0; k < 3 && !s; k++)
            if (gSlots[k].refs == 0)
                s = &gSlots[k];
        for (int k = 0; k < 3; k++)
            if (s && gSlots[k].plate >= 0 && gSlots[k].refs == 0 && gSlots[k].tick < s->tick)
                s = &gSlots[k];
        if (!s) {
            pthread_mutex_unlock(&gLock);
            return nullptr;
        }
        // The old plate goes before the new one is decoded, so a failed decode leaves the slot
        // empty.
        slot_empty(s);
        const SQPlateInfo *row = &gRows[i];
        gDecodes++;
        unsigned char *a = sq_plate_decode(row, 0, 3, row->W, row->H);
        unsigned char *b = a ? sq_plate_decode(row, 1, 3, row->W, row->H) : nullptr;
        unsigned char *c = b ? sq_plate_decode(row, 2, 3, row->w4, row->h4) : nullptr;
        if (!a || !b || !c) {
            free(a);
            free(b);
            free(c);
            pthread_mutex_unlock(&gLock);
            return nullptr;
        }
        s->plate = i;
        s->W = row->W;
        s->H = row->H;
        s->w4 = row->w4;
        s->h4 = row->h4;
        s->img[0] = a;
        s->img[1] = b;
        s->img[2] = c;
    }
    int e = level < 0 ? 0 : (level > 2 ? 2 : level);
    // A failed build keeps the decoded images cached with the count unraised, so a later call can
    // try again without decoding.
    if (!s->lv[e].planes && !build_level(s, e)) {
        pthread_mutex_unlock(&gLock);
        return nullptr;
    }
    // Raised under the same lock as the lookup, so no other thread can evict the slot before the
    // planes are handed over.
    s->refs++;
    s->tick = ++gTick;
    const Level &L = s->lv[e];
    h->pw = L.pw;
    h->ph = L.ph;
    h->plw = L.plw;
    h->plh = L.plh;
    h->level = L.level;
    h->count = L.count;
    h->planes = L.planes;
    pthread_mutex_unlock(&gLock);
    return s;
}

void sq_plate_release(SQPlateSlot *slot)
{
    if (!slot)
        return;
    pthread_mutex_lock(&gLock);
    if (slot->refs > 0)
        slot->refs--;
    if (slot->refs == 0 && slot->retired)
        slot_empty(slot);
    pthread_mutex_unlock(&gLock);
}

// ---------------------------------------------------------------- test seams

// Slots a render still holds keep their planes until their last release;
// they are no longer handed out.
void sq_plate_cache_reset()
{
    pthread_mutex_lock(&gLock);
    init_slots();
    for (int k = 0; k < 3; k++) {
        // Held slots lose only their place in the lookup; sq_plate_release empties them when the
        // count reaches 0.
        if (gSlots[k].refs > 0)
            gSlots[k].retired = 1;
        else
            slot_empty(&gSlots[k]);
    }
    // Retired slots keep old ticks, which does no harm: eviction compares idle slots only, and
    // these are emptied as they become idle.
    gTick = 0;
    gDecodes = 0;
    pthread_mutex_unlock(&gLock);
}

namespace {

// A bundle can be unloaded while the host goes on: its decoded plates go
// with it, except those a render on another thread still reads.
__attribute__((destructor)) void plates_unload()
{
    sq_plate_cache_reset();
}

} // namespace

// Null rows bring back the embedded plates. The pointers are stored, not copied, so rows and data
// must outlive their use. sq_plate_info keeps reporting the built-in table either way.
void sq_plate_set_source(const SQPlateInfo *rows, int n, const unsigned char *data, size_t len)
{
    // Slots are matched by row index alone, so plates from the old source must go first. The reset
    // takes gLock itself and has to run before the lock below.
    sq_plate_cache_reset();
    pthread_mutex_lock(&gLock);
    if (rows) {
        gRows = rows;
        gNRows = n;
        gData = data;
        gLen = len;
    } else {
        gRows = kPlates;
        gNRows = 10;
        gData = kSqPlateData;
        gLen = 0;
    }
    pthread_mutex_unlock(&gLock);
}

int sq_plate_slot_refs(const SQPlateSlot *slot)
{
    if (!slot)
        return -1;
    pthread_mutex_lock(&gLock);
    int r = slot->refs;
    pthread_mutex_unlock(&gLock);
    return r;
}

// Gives -1 for a null slot and also for an empty one, such as a retired slot after its last
// release.
int sq_plate_slot_plate(const SQPlateSlot *slot)
{
    if (!slot)
        return -1;
    pthread_mutex_lock(&gLock);
    int r = slot->plate;
    pthread_mutex_unlock(&gLock);
    return r;
}

// Counts decode attempts since the last reset, failed ones included; cache hits do not raise it.
int sq_plate_decode_count()
{
    pthread_mutex_lock(&gLock);
    int r = gDecodes;
    pthread_mutex_unlock(&gLock);
    return r;
}
