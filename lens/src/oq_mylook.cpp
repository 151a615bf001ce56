/*
 * Turns a node's lens controls into a look record and back, and keeps five such records as
 * key=value text files in a folder of the user's. Saving runs oq_mylook_from_params,
 * oq_mylook_to_text and oq_mylook_save_slot in that order. Loading runs oq_mylook_load_slot, which
 * parses through oq_mylook_from_text, and then oq_mylook_apply. Two key tables drive both the
 * writer and the parser, so the two agree on names and types. Parsed slots stay in a cache shared
 * by the callers and guarded by one mutex, with the file work done outside that lock.
 */
#include "oq_mylook.h"

#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nr_file.h"

namespace {

// The parser compares just the first 19 characters, which end after "Look", so a text with another
// version mark behind them is still read.
const char kHeader[] = "NARV Lens 4 My Look v1";
const char *const kSlotFiles[OQ_MYLOOK_SLOTS] = {"MyLook.txt", "Look1.txt", "Look2.txt",
                                                 "Look3.txt", "Look4.txt"};

struct IntKey {
    const char *key;
    int MyLook::*f;
};
const IntKey kIntKeys[] = {
    {"character", &MyLook::character},     {"blendChar", &MyLook::blendChar},
    {"squeeze", &MyLook::squeeze},         {"streakColor", &MyLook::streakColor},
    {"blades", &MyLook::blades},           {"ghostColor", &MyLook::ghostColor},
    {"distProfile", &MyLook::distProfile},
};

// Doubles in text order.  A look's amounts are look x node products (and
// sums), so they are taken as written: a slot whose controls were raised saves
// amounts beyond the controls' ranges.
struct DblKey {
    const char *key;
    double MyLook::*f;
};
const DblKey kDblKeys[] = {
    {"blendMix", &MyLook::blendMix},
    {"swirl", &MyLook::swirl},
    {"softness", &MyLook::softness},
    {"coma", &MyLook::coma},
    {"bokeh", &MyLook::bokeh},
    {"fringe", &MyLook::fringe},
    {"vignette", &MyLook::vignette},
    {"mist", &MyLook::mist},
    {"flare", &MyLook::flare},
    {"streak", &MyLook::streak},
    {"streakLength", &MyLook::streakLength},
    {"streakThick", &MyLook::streakThick},
    {"catEye", &MyLook::catEye},
    {"warmth", &MyLook::warmth},
    {"frontBack", &MyLook::frontBack},
    {"bladeRound", &MyLook::bladeRound},
    {"axialCA", &MyLook::axialCA},
    {"distortion", &MyLook::distortion},
    {"fieldCurve", &MyLook::fieldCurve},
    {"spikes", &MyLook::spikes},
    {"bokehRings", &MyLook::bokehRings},
};
const int kNInt = (int)(sizeof kIntKeys / sizeof kIntKeys[0]);
const int kNDbl = (int)(sizeof kDblKeys / sizeof kDblKeys[0]);

// gML guards the four arrays below. An entry counts only while its gCacheOk is true, and globals
// start zeroed, so the cache starts empty.
pthread_mutex_t gML = PTHREAD_MUTEX_INITIALIZER;
bool gCacheOk[OQ_MYLOOK_SLOTS];
long long gCacheM[OQ_MYLOOK_SLOTS];
long gCacheMn[OQ_MYLOOK_SLOTS];
MyLook gCache[OQ_MYLOOK_SLOTS];

// Appends to buf at *at; false when the print fails or does not fit whole.
bool put(char *buf, size_t size, size_t *at, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + *at, size - *at, fmt, ap);
    va_end(ap);
    // n is accepted only when smaller than the room left, so *at stays below size, size - *at
    // cannot wrap and the ending zero fits. With 10 bytes left, 9 characters pass and 10 fail.
    if (n < 0 || (size_t)n >= size - *at)
        return false;
    *at += (size_t)n;
    return true;
}

// The folder is a folder owned by this user.
bool own_folder(const char *dir)
{
    struct stat st;
    return stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

bool make_dir(const char *p)
{
    // An existing entry counts as success whatever it is. The caller checks the last one with
    // own_folder, and a plain file in the middle of the path makes the next mkdir fail.
    return mkdir(p, 0755) == 0 || errno == EEXIST;
}

}  // namespace

void oq_mylook_from_params(const LensSettings *s, MyLook *l)
{
    memset(l, 0, sizeof *l);
    l->valid = 1;
    l->character = s->character;
    l->blendChar = s->blendChar;
    l->blendMix = s->blendMix;
    l->squeeze = s->squeeze;
    l->streakColor = s->streakColor;
    l->blades = s->blades;
    l->swirl = s->swirl;
    l->softness = s->softness;
    l->coma = s->coma;
    l->bokeh = s->bokeh;
    l->fringe = s->fringe;
    l->vignette = s->vignette;
    l->mist = s->mist;
    l->flare = s->ghosts;
    l->streak = s->streak;
    l->streakLength = s->streakLength;
    l->streakThick = s->streakThick;
    l->catEye = s->catEye;
    l->warmth = s->warmth;
    l->frontBack = s->frontBack;
    l->bladeRound = s->bladeRound;
    l->axialCA = s->axialCA;
    l->distortion = s->distortion;
    l->fieldCurve = s->fieldCurve;
    l->ghostColor = s->ghostColor;
    l->spikes = s->spikes;
    l->bokehRings = s->bokehRings;
    l->distProfile = s->distortionProfile;
}

int oq_mylook_to_text(const MyLook *l, char *buf, size_t size)
{
    if (!buf || size == 0)
        return -1;
    size_t at = 0;
    // characterName is not read back: the parser has no such key and skips the line, taking the
    // lens from character alone.
    if (!put(buf, size, &at, "%s\n", kHeader) ||
        !put(buf, size, &at, "characterName=%s\n", oq_character_label((unsigned)l->character)))
        return -1;
    for (int k = 0; k < kNInt; k++)
        if (!put(buf, size, &at, "%s=%d\n", kIntKeys[k].key, l->*kIntKeys[k].f))
            return -1;
    // Six significant digits are kept, so 1/3 is stored as 0.333333 and a reloaded look can differ
    // from the saved one by that rounding.
    for (int k = 0; k < kNDbl; k++)
        if (!put(buf, size, &at, "%s=%.6g\n", kDblKeys[k].key, l->*kDblKeys[k].f))
            return -1;
    return 0;
}

int oq_mylook_from_text(const char *text, MyLook *l)
{
    memset(l, 0, sizeof *l);
    if (!text || strncmp(text, kHeader, 19) != 0)
        return -1;
    // Keys absent from the text keep their neutral value: 1 for the amounts oq_mylook_apply
    // multiplies, 0 from the memset for those it adds.
    l->swirl = l->softness = l->coma = l->bokeh = l->fringe = l->vignette = l->mist = l->flare =
        l->streak = l->streakLength = l->streakThick = l->catEye = 1.0;
    const char *p = text;
    while (*p) {
        const char *e = strchr(p, '\n');
        size_t len = e ? (size_t)(e - p) : strlen(p);
        char line[160];
        // The copy is cut at 159 characters, but p moves on by the full length, so the rest of a
        // long line is not taken for a line of its own.
        size_t n = len < 159 ? len : 159;
        memcpy(line, p, n);
        line[n] = 0;
        p = e ? e + 1 : p + len;
        char *eq = strchr(line, '=');
        if (!eq)
            continue;
        *eq = 0;
        const char *val = eq + 1;
        bool done = false;
        for (int k = 0; k < kNInt && !done; k++)
            if (strcmp(line, kIntKeys[k].key) == 0) {
                l->*kIntKeys[k].f = atoi(val);
                done = true;
            }
        for (int k = 0; k < kNDbl && !done; k++)
            if (strcmp(line, kDblKeys[k].key) == 0) {
                double v = strtod(val, nullptr);
                if (!isfinite(v)) {
                    memset(l, 0, sizeof *l);
                    return -1;  // project data never steers the render with NaN or inf
                }
                l->*kDblKeys[k].f = v;
                done = true;
            }
    }
    // The cast turns a negative number into a huge one, so one test covers both ends. A character
    // outside 0..14 fails the whole look, while the three options below fall back to 0.
    if ((unsigned)l->character > 14u) {
        memset(l, 0, sizeof *l);
        return -1;
    }
    if ((unsigned)l->blendChar > 14u)
        l->blendChar = 0;
    if ((unsigned)l->ghostColor > 5u)
        l->ghostColor = 0;
    if ((unsigned)l->distProfile > 15u)
        l->distProfile = 0;
    l->valid = 1;
    return 0;
}

int oq_mylook_path(char *buf, size_t size)
{
    const char *dir = getenv("NARV_LENS_MYLOOK_DIR");
    int n;
    if (dir && *dir) {
        n = snprintf(buf, size, "%s", dir);
    } else {
        const char *home = getenv("HOME");
        if (!home || !*home) {
            struct passwd pw, *res = nullptr;
            char pbuf[4096];
            if (getpwuid_r(getuid(), &pw, pbuf, sizeof pbuf, &res) != 0 || !res ||
                !res->pw_dir || !*res->pw_dir)
                return -1;  // no home folder: no file store
            n = snprintf(buf, size, "%s/Library/Application Support/NARV Lens", res->pw_dir);
        } else {
            n = snprintf(buf, size, "%s/Library/Application Support/NARV Lens", home);
        }
    }
    return (n < 0 || (size_t)n >= size) ? -1 : 0;
}

int oq_mylook_save_slot(unsigned slot, const char *text)
{
    if (slot > 4 || !text)
        return -1;
    char dir[1024];
    if (oq_mylook_path(dir, sizeof dir) != 0)
        return -1;
    // Creates the parents by cutting the path at each slash, starting at the second character so
    // that a leading slash does not leave an empty path. For /a/b it makes /a here and /a/b after
    // the loop.
    for (char *c = dir + 1; *c; c++) {
        if (*c != '/')
            continue;
        *c = 0;
        bool ok = make_dir(dir);
        *c = '/';
        if (!ok)
            return -1;
    }
    if (!make_dir(dir) || !own_folder(dir))
        return -1;
    char path[1100], tmp[1100];
    int n1 = snprintf(path, sizeof path, "%s/%s", dir, kSlotFiles[slot]);
    // The temporary file lies in the same folder, so the rename replaces the slot in one step and
    // a reader gets the old text or the new one, not a half-written file.
    int n2 = snprintf(tmp, sizeof tmp, "%s/.%s.XXXXXX", dir, kSlotFiles[slot]);
    if (n1 < 0 || (size_t)n1 >= sizeof path || n2 < 0 || (size_t)n2 >= sizeof tmp)
        return -1;
    int fd = mkstemp(tmp);
    if (fd < 0)
        return -1;
    const bool written = nr_file_write_all(fd, text, strlen(text)) == 0;
    // close can report a write error that came late, so its result counts before the rename.
    const bool closed = close(fd) == 0;
    if (!written || !closed || rename(tmp, path) != 0) {
        unlink(tmp);
        return -1;
    }
    pthread_mutex_lock(&gML);
    // Dropped by hand because two saves in quick succession can carry the same modification time,
    // which the check in oq_mylook_load_slot could not tell apart.
    gCacheOk[slot] = false;
    pthread_mutex_unlock(&gML);
    return 0;
}

int oq_mylook_load_slot(unsigned slot, MyLook *look)
{
    if (slot > 4)
        return -1;
    char dir[1024], path[1100];
    if (oq_mylook_path(dir, sizeof dir) != 0)
        return -1;
    int n = snprintf(path, sizeof path, "%s/%s", dir, kSlotFiles[slot]);
    if (n < 0 || (size_t)n >= sizeof path)
        return -1;
    // Only a regular file is read, opened without waiting (a FIFO or a device
    // in its place would hold every render that touches the slot), and never
    // under the cache lock.
    struct stat st;
    int fd = nr_file_open_read(path, &st);
    if (fd < 0)
        return -1;
    const long long sec = (long long)st.st_mtim.tv_sec;
    const long nsec = (long)st.st_mtim.tv_nsec;
    pthread_mutex_lock(&gML);
    // Even a hit needs the file to open first, so a deleted slot fails instead of living on in the
    // cache.
    const bool hit = gCacheOk[slot] && gCacheM[slot] == sec && gCacheMn[slot] == nsec;
    if (hit)
        *look = gCache[slot];
    pthread_mutex_unlock(&gML);
    if (hit) {
        close(fd);
        return 0;
    }
    char text[4096];
    const size_t got = nr_file_read_upto(fd, text, sizeof text - 1);
    close(fd);
    text[got] = 0;
    // Parsed into a local first: a bad text leaves both *look and the cache entry as they were.
    MyLook l;
    if (oq_mylook_from_text(text, &l) != 0)
        return -1;
    // Keyed by the modification time read with the text: a save in between
    // renames a newer file in, whose time differs.
    pthread_mutex_lock(&gML);
    gCache[slot] = l;
    gCacheM[slot] = sec;
    gCacheMn[slot] = nsec;
    gCacheOk[slot] = true;
    pthread_mutex_unlock(&gML);
    *look = l;
    return 0;
}

void oq_mylook_apply(const MyLook *l, LensSettings *s)
{
    s->character = l->character;
    // The look's blend is taken as a pair, and only when the node has none of its own; the negated
    // test also treats NaN as no blend.
    if (!(s->blendMix > 0) && l->blendMix > 0) {
        s->blendChar = l->blendChar;
        s->blendMix = l->blendMix;
    }
    // For these five options 0 means not chosen, so the node's own choice wins over the look's.
    if (s->squeeze == 0)
        s->squeeze = l->squeeze;
    if (s->streakColor == 0)
        s->streakColor = l->streakColor;
    if (s->blades == 0)
        s->blades = l->blades;
    if (s->ghostColor == 0)
        s->ghostColor = l->ghostColor;
    if (s->distortionProfile == 0)
        s->distortionProfile = l->distProfile;
    // Node and look multiply: a control at 2 on a look with 1.5 gives 3, and a control at 1 leaves
    // the look unchanged.
    s->swirl *= l->swirl;
    s->softness *= l->softness;
    s->coma *= l->coma;
    s->bokeh *= l->bokeh;
    s->fringe *= l->fringe;
    s->vignette *= l->vignette;
    s->mist *= l->mist;
    s->ghosts *= l->flare;
    s->streak *= l->streak;
    s->streakLength *= l->streakLength;
    s->streakThick *= l->streakThick;
    s->catEye *= l->catEye;
    s->warmth += l->warmth;
    s->frontBack += l->frontBack;
    s->bladeRound += l->bladeRound;
    s->axialCA += l->axialCA;
    s->distortion += l->distortion;
    s->fieldCurve += l->fieldCurve;
    s->spikes += l->spikes;
    s->bokehRings += l->bokehRings;
}
