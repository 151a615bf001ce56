// NARV Depth, OpenFX front: the parameter table, the runtime decision, and
// the render pipeline (raw depth from the caches or the network, range,
// temporal blend with neighbouring frames, edge-refined upscale, output view).
#include <dlfcn.h>
#include <float.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "dq_cache.h"
#include "dq_core.h"
#include "dq_log.h"
#include "dq_ort.h"
#include "nr_blocks.h"
#include "nr_file.h"
#include "narv_ofx.h"

namespace {

const char kDescription[] =
    "NARV Depth 1.0: AI depth map from the picture (Depth Anything V2 Small, Apache-2.0), white = "
    "near. For NARV Lens's Depth input or any Resolve node. Core ML on Mac (Neural Engine / GPU), "
    "edge refine, temporal stability, cache. Free.";

const char kErrId[] = "narv.depth.err";

const int kQualRes[3] = {518, 770, 1036};

const char *const kQualOpts[] = {"Draft (518)", "High (770)", "Ultra (1036)"};
const char *const kCompOpts[] = {"Auto (Neural Engine + GPU)", "GPU", "Neural Engine",
                                 "CPU only"};
const char *const kLookOpts[] = {"Display / Rec.709", "Log footage (auto contrast)",
                                 "Scene linear"};
const char *const kRangeOpts[] = {"Auto (percentiles)", "Manual"};
const char *const kTFOpts[] = {"1 frame each side", "2 frames each side"};
const char *const kOutOpts[] = {"Depth", "Split: Source | Depth", "Colored Preview",
                                "Source + Depth in Alpha"};

#define OPTS(a) a, (int)(sizeof a / sizeof a[0])

// Type numbers of the rows: 0 double, 1 integer, 2 choice, 3 boolean, 4 push
// button, 5 folder string, 6 group (open).
enum { T_DOUBLE = 0, T_INT, T_CHOICE, T_BOOL, T_BUTTON, T_FOLDER, T_GROUP };

// Definition order: each group, then its rows.
const NfxParam kParams[] = {
    {"grpModel", "Depth Model", nullptr, nullptr, T_GROUP, 1, 0, 0, 0, 0, nullptr, 0},
    {"quality", "Quality",
     "Model input size (short side of the frame). Draft 518 is the model's native size and "
     "fastest; High 770 and Ultra 1036 resolve finer detail but cost about 2.5x and 7x the time "
     "and much more memory (Ultra is heavy on 8 GB Macs).",
     "grpModel", T_CHOICE, 0, 0, 0, 0, 0, OPTS(kQualOpts)},
    {"compute", "Compute",
     "Where the network runs. Auto lets Core ML use the Neural Engine and GPU (Apple Silicon) or "
     "the GPU (Intel). CPU only is slow but always works. The first frame of a new size compiles "
     "the model once (can take up to a minute); it is cached.",
     "grpModel", T_CHOICE, 0, 0, 0, 0, 0, OPTS(kCompOpts)},
    {"inputLook", "Input",
     "How the incoming picture is encoded. The model expects a normal-looking picture: use Log "
     "footage for flat S-Log3 / LogC / DaVinci Intermediate input (auto contrast), Scene linear "
     "for linear-light timelines.",
     "grpModel", T_CHOICE, 0, 0, 0, 0, 0, OPTS(kLookOpts)},
    {"grpRange", "Range", nullptr, nullptr, T_GROUP, 1, 0, 0, 0, 0, nullptr, 0},
    {"rangeMode", "Near / Far",
     "Auto maps the nearest and farthest parts of every frame to white and black (percentiles "
     "below). Manual uses fixed raw model values, steadier across a shot.",
     "grpRange", T_CHOICE, 0, 0, 0, 0, 0, OPTS(kRangeOpts)},
    {"nearPct", "Near Percentile",
     "Auto: raw depth at this percentile becomes white (near). Lower = more of the foreground "
     "clips to white.",
     "grpRange", T_DOUBLE, 99, 50, 100, 80, 100, nullptr, 0},
    {"farPct", "Far Percentile",
     "Auto: raw depth at this percentile becomes black (far). Higher = more of the background "
     "clips to black.",
     "grpRange", T_DOUBLE, 1, 0, 50, 0, 20, nullptr, 0},
    {"nearRaw", "Manual Near",
     "Manual: raw model value shown as white. Depth Anything V2 Small gives roughly 0 (far) to 10 "
     "(very near).",
     "grpRange", T_DOUBLE, 7, 0, 30, 0, 12, nullptr, 0},
    {"farRaw", "Manual Far", "Manual: raw model value shown as black.", "grpRange", T_DOUBLE, 0.5,
     0, 30, 0, 12, nullptr, 0},
    {"gamma", "Gamma",
     "Shapes the ramp after Near / Far: above 1 pushes mid distances darker (only the nearest "
     "stays bright), below 1 lifts them.",
     "grpRange", T_DOUBLE, 1, 0.2, 5, 0.3, 3, nullptr, 0},
    {"invert", "Invert",
     "Off: white = near, black = far (what NARV Lens's Depth input expects). On: white = far.",
     "grpRange", T_BOOL, 0, 0, 0, 0, 0, nullptr, 0},
    {"grpRefine", "Refine", nullptr, nullptr, T_GROUP, 1, 0, 0, 0, 0, nullptr, 0},
    {"edgeRefine", "Edge Refine",
     "Snaps the depth edges to the edges of the picture (guided filter by the source). 0 = smooth "
     "model output.",
     "grpRefine", T_DOUBLE, 0.5, 0, 1, 0, 1, nullptr, 0},
    {"edgeRadius", "Edge Radius",
     "Size of the edge-refine window in pixels of the full frame. Smaller = tighter edges, larger "
     "= smoother regions.",
     "grpRefine", T_DOUBLE, 8, 1, 64, 2, 40, nullptr, 0},
    {"temporal", "Temporal Stability",
     "Blends the depth of neighbouring frames where the picture has not changed, to stop "
     "flicker. Moving areas keep the current frame. 0 = every frame on its own (fastest).",
     "grpRefine", T_DOUBLE, 0.5, 0, 1, 0, 1, nullptr, 0},
    {"temporalFrames", "Temporal Frames", "How many neighbouring frames are used on each side.",
     "grpRefine", T_CHOICE, 0, 0, 0, 0, 0, OPTS(kTFOpts)},
    {"followMotion", "Follow Camera Motion",
     "Aligns neighbouring frames for pans and tilts before blending.", "grpRefine", T_BOOL, 1, 0,
     0, 0, 0, nullptr, 0},
    {"grpOutput", "Output", nullptr, nullptr, T_GROUP, 1, 0, 0, 0, 0, nullptr, 0},
    {"output", "Output",
     "Depth: grayscale map. Split: source left, depth right. Colored Preview: near = warm, far = "
     "cool, for judging the map. Source + Depth in Alpha: the picture untouched, depth in the "
     "alpha channel.",
     "grpOutput", T_CHOICE, 0, 0, 0, 0, 0, OPTS(kOutOpts)},
    {"splitPos", "Split Position", "Where the split line sits (0 = left edge, 1 = right edge).",
     "grpOutput", T_DOUBLE, 0.5, 0, 1, 0, 1, nullptr, 0},
    {"grpCache", "Cache", nullptr, nullptr, T_GROUP, 1, 0, 0, 0, 0, nullptr, 0},
    {"memCacheMB", "Memory Cache MB",
     "RAM kept for computed frames (shared by all NARV Depth nodes). About 2 MB per frame at "
     "Draft.",
     "grpCache", T_INT, 512, 0, 8192, 0, 2048, nullptr, 0},
    {"diskCache", "Disk Cache",
     "Also store computed frames on disk so they survive a Resolve restart.", "grpCache", T_BOOL,
     0, 0, 0, 0, 0, nullptr, 0},
    {"cacheDir", "Cache Folder", "Folder for the disk cache. Empty = ~/Library/Caches/NARV Depth.",
     "grpCache", T_FOLDER, 0, 0, 0, 0, 0, nullptr, 0},
    {"clearCache", "Clear Cache",
     "Forgets all computed frames (memory and this folder's .narvdepth files).", "grpCache",
     T_BUTTON, 0, 0, 0, 0, 0, nullptr, 0},
};
static_assert(sizeof kParams / sizeof kParams[0] == 26, "26 rows");

const NfxType kTypes[] = {
    {NFX_DOUBLE, 1, 0, 0, -1, nullptr, 0},
    {NFX_INT, 0, 0, 0, -1, nullptr, 0},
    {NFX_CHOICE, 0, 0, 0, -1, nullptr, 0},
    {NFX_BOOL, 0, 0, 0, -1, nullptr, 0},
    {NFX_BUTTON, -1, 0, 0, -1, nullptr, 0},
    {NFX_STRING, 0, 0, 0, -1, kOfxParamStringIsDirectoryPath, 0},
    {NFX_GROUP, -1, 0, 0, -1, nullptr, 0},
};
const NfxParamTable kTable = {kParams, (int)(sizeof kParams / sizeof kParams[0]),
                              kTypes,  (int)(sizeof kTypes / sizeof kTypes[0]),
                              nullptr, 0};

const NfxClip kClips[] = {
    {kOfxImageEffectSimpleSourceClipName, nullptr, NFX_COMP_RGBA | NFX_COMP_RGB,
     NFX_CLIP_TEMPORAL},
    {kOfxImageEffectOutputClipName, nullptr, NFX_COMP_RGBA | NFX_COMP_RGB, NFX_CLIP_OUTPUT},
};

// ---- runtime state (one per process) ----

pthread_mutex_t gInitLock = PTHREAD_MUTEX_INITIALIZER;
int gOrtState;  // 0 not tried, 1 loaded, -1 failed for good
char gOrtErr[1024];
char gContents[1024];
std::atomic<int> gInferences{0};

}  // namespace

// The bundle's Contents folder: this binary's path without its last two parts.
static void find_contents()
{
    if (gContents[0])
        return;
    Dl_info info;
    if (!dladdr((void *)&find_contents, &info) || !info.dli_fname)
        return;
    snprintf(gContents, sizeof gContents, "%s", info.dli_fname);
    for (int k = 0; k < 2; k++) {
        char *slash = strrchr(gContents, '/');
        if (!slash) {
            gContents[0] = 0;
            return;
        }
        *slash = 0;
    }
}

// The folder under $HOME (or /tmp when HOME is unset or empty) for the caches.
static void default_cache_dir(char *out, size_t n)
{
    const char *home = getenv("HOME");
    snprintf(out, n, "%s/Library/Caches/NARV Depth", home && *home ? home : "/tmp");
}

static bool env_set(const char *name, const char **v)
{
    *v = getenv(name);
    return *v && **v;
}

static int ensure_runtime()
{
    pthread_mutex_lock(&gInitLock);
    if (gOrtState == 0) {
        find_contents();
        char lib[2048], model[2048], cache[2048];
        const char *e;
        if (env_set("NARV_DEPTH_ORT", &e))
            snprintf(lib, sizeof lib, "%s", e);
        else
            snprintf(lib, sizeof lib, "%s/Frameworks/%s", gContents, DQ_ORT_NAME);
        if (env_set("NARV_DEPTH_MODEL", &e))
            snprintf(model, sizeof model, "%s", e);
        else
            snprintf(model, sizeof model, "%s/Resources/%s", gContents, DQ_MODEL_NAME);
        if (env_set("NARV_DEPTH_CACHE", &e))
            snprintf(cache, sizeof cache, "%s", e);
        else
            default_cache_dir(cache, sizeof cache);
        gOrtState = dq_ort_init(lib, model, cache, gOrtErr, sizeof gOrtErr) == 0 ? 1 : -1;
    }
    int ok = gOrtState == 1;
    pthread_mutex_unlock(&gInitLock);
    return ok;
}

// A double or integer parameter at the time; 0 when it cannot be read.
static double getd(OfxParamSetHandle ps, const char *name, double time)
{
    return nfx_getd(ps, name, time, 0);
}

static int geti(OfxParamSetHandle ps, const char *name, double time)
{
    return nfx_geti(ps, name, time, 0);
}

static void read_settings(OfxImageEffectHandle effect, DepthSettings *s, double time)
{
    OfxParamSetHandle ps = nfx_param_set(effect);
    memset(s, 0, sizeof *s);
    // A quality index outside the options counts as Draft, and a range mode
    // other than Manual is Auto: both are read as the host gives them.
    int q = nfx_geti_wide(ps, "quality", time, 0);
    s->shortSide = kQualRes[q >= 0 && q <= 2 ? q : 0];
    s->compute = geti(ps, "compute", time);
    s->look = geti(ps, "inputLook", time);
    s->rangeMode = nfx_geti_wide(ps, "rangeMode", time, 0);
    s->nearPct = getd(ps, "nearPct", time);
    s->farPct = getd(ps, "farPct", time);
    if (!(s->farPct < s->nearPct))
        s->farPct = s->nearPct - 0.5;
    s->nearRaw = getd(ps, "nearRaw", time);
    s->farRaw = getd(ps, "farRaw", time);
    s->temporal = getd(ps, "temporal", time);
    s->temporalFrames = nfx_geti(ps, "temporalFrames", time, 0) + 1;
    s->followMotion = geti(ps, "followMotion", time);
    s->memCacheMB = geti(ps, "memCacheMB", time);
    s->diskCache = geti(ps, "diskCache", time);
    const char *dir = nullptr;
    const char *e;
    if (nfx_read_s(ps, "cacheDir", time, &dir) && dir && *dir)
        snprintf(s->cacheDir, sizeof s->cacheDir, "%s", dir);
    else if (env_set("NARV_DEPTH_CACHE", &e))
        snprintf(s->cacheDir, sizeof s->cacheDir, "%s", e);
    else
        default_cache_dir(s->cacheDir, sizeof s->cacheDir);
}

static void read_post(OfxImageEffectHandle effect, DepthPostSettings *p, double time,
                      double scale_x)
{
    OfxParamSetHandle ps = nfx_param_set(effect);
    // A gamma not above 0.01 counts as 1 (the core's rule), one beyond the
    // slider is used as it is.
    double g = 0;
    if (!nfx_read_wide_d(ps, "gamma", time, &g))
        g = 0;
    p->gamma = (float)(g < -FLT_MAX ? -FLT_MAX : (g > FLT_MAX ? FLT_MAX : g));
    p->invert = geti(ps, "invert", time);
    p->edgeRefine = (float)getd(ps, "edgeRefine", time);
    p->edgeRadius = (float)(getd(ps, "edgeRadius", time) * (scale_x > 0 ? scale_x : 1));
    p->view = geti(ps, "output", time);
    p->splitPos = (float)getd(ps, "splitPos", time);
}

// Reads a host image: 0, or -1 for a depth, layout or bounds it cannot take
// (rows shorter than their pixels among them).
static int image_view(OfxPropertySetHandle img, ImageView *v)
{
    NfxImage n;
    if (nfx_image_view(img, &n, NFX_IMG_ALPHA | NFX_IMG_ANY_DEPTH | NFX_IMG_NONEMPTY) != 0)
        return -1;
    v->data = n.data;
    v->rowBytes = n.rowBytes;
    v->x1 = n.x1;
    v->y1 = n.y1;
    v->x2 = n.x2;
    v->y2 = n.y2;
    v->comps = n.comps;
    v->depth = n.chanBytes == 1 ? DQ_DEPTH_BYTE
               : n.chanBytes == 4 ? DQ_DEPTH_FLOAT
               : n.half ? DQ_DEPTH_HALF
                        : DQ_DEPTH_SHORT;
    return 0;
}

static void post_error(OfxImageEffectHandle effect, const char *text)
{
    if (gMsg2 && gMsg2->setPersistentMessage)
        gMsg2->setPersistentMessage(effect, kOfxMessageError, kErrId, "%s", text);
    else if (gMsg1 && gMsg1->message)
        gMsg1->message(effect, kOfxMessageError, kErrId, "%s", text);
}

static void set_err(char *err, size_t n, const char *text)
{
    size_t len = strlen(text);
    if (len >= n)
        len = n - 1;
    memcpy(err, text, len);
    err[len] = 0;
}

// The cache key of a frame from its image hash (dq_image_hash), the model
// size and input look, and the model file's identity: depth cached from
// another model is never handed back.
static uint64_t frame_key(uint64_t hash, const DepthSettings *s)
{
    uint64_t model = dq_ort_model_id() * 0xd6e8feb86659fd93ull;
    model ^= model >> 32;
    return hash ^ ((uint64_t)s->shortSide << 40) ^ ((uint64_t)(uint32_t)s->look << 52) ^
           0xe8fd28466c66012aull ^ model;
}

// Writes the raw floats to path, replacing its contents: a regular file only,
// opened without blocking (a FIFO under the name is left alone).
static void dump_raw(const char *path, const float *raw, size_t n)
{
    int fd = nr_file_open_write(path, 0);
    if (fd < 0)
        return;
    nr_file_write_all(fd, raw, n * sizeof(float));
    close(fd);
}

// The raw model depth of one frame (mw x mh) with the cache key `key`: from
// the memory cache, the disk cache or the network.

static int frame_raw(const ImageView *view, uint64_t key, const float *rgba,
                     const DepthSettings *s, int mw, int mh, float *raw, char *err, size_t en)
{
    const uint64_t capacity = (uint64_t)(s->memCacheMB > 0 ? s->memCacheMB : 0) << 20;
    if (dq_cache_get(key, mw, mh, raw))
        return 0;
    if (s->diskCache && dq_disk_get(s->cacheDir, key, mw, mh, raw)) {
        dq_cache_put(key, mw, mh, raw, capacity);
        return 0;
    }
    float *tensor = (float *)malloc(sizeof(float) * 3 * (size_t)mw * (size_t)mh);
    if (!tensor) {
        set_err(err, en, "out of memory");
        return -1;
    }
    const int W = view->x2 - view->x1, H = view->y2 - view->y1;
    double t0 = dq_now_ms();
    if (dq_model_input(rgba, W, H, s->look, mw, mh, tensor) != 0) {
        free(tensor);
        set_err(err, en, "out of memory");
        return -1;
    }
    double t1 = dq_now_ms();
    char label[48] = "";
    int rc = dq_ort_run(tensor, mh, mw, s->compute, raw, label, sizeof label, err, en);
    double t2 = dq_now_ms();
    free(tensor);
    if (rc != 0)
        return -1;
    if (gInferences.fetch_add(1) < 20)
        dq_log("frame %dx%d -> model %dx%d on %s: prep %.0f ms, net %.0f ms", W, H, mw, mh, label,
               t1 - t0, t2 - t1);
    const char *dump;
    if (env_set("NARV_DEPTH_DUMP_RAW", &dump))
        dump_raw(dump, raw, (size_t)mw * mh);
    dq_cache_put(key, mw, mh, raw, capacity);
    if (s->diskCache)
        dq_disk_put(s->cacheDir, key, mw, mh, raw);
    return 0;
}

namespace {

// The float planes of one render. They go back to the library's block store
// at the end of the render, and the next render of the same sizes takes them
// again: planes of a frame's size allocated afresh would fault their pages in
// one by one and be unmapped again with cross-CPU flushes, every frame.
struct Planes {
    size_t frame, model;  // W x H and mw x mh of the set
    float *rgba, *rgba2, *raw, *norm, *blend, *luma, *full;
    float *flum;  // the current frame's lumas (W x H), when a step needs them
    float *nraw[4], *nnorm[4], *nluma[4];
};

// A whole set of a frame up to about 2K stays kept; beyond, only what fits
// (the memory they would hold idle outweighs their page faults).
const NRBlockRule kPlaneRule = {20, (size_t)192 << 20, 0, 0, 0, 0};

// Every plane of a set with its length in floats.
template <class F> void planes_each(Planes *p, F f)
{
    const size_t fr = p->frame, mo = p->model;
    f(&p->rgba, fr * 4);
    f(&p->rgba2, fr * 4);
    f(&p->raw, mo);
    f(&p->norm, mo);
    f(&p->blend, mo);
    f(&p->luma, mo);
    f(&p->full, fr);
    f(&p->flum, fr);
    for (int k = 0; k < 4; k++) {
        f(&p->nraw[k], mo);
        f(&p->nnorm[k], mo);
        f(&p->nluma[k], mo);
    }
}

// An empty set of these sizes; its planes come from the store as they are needed.
void planes_take(Planes *p, size_t frame, size_t model)
{
    memset(p, 0, sizeof *p);
    p->frame = frame;
    p->model = model;
}

// Gives the set's planes back to the store.
void planes_give(Planes *p)
{
    planes_each(p, [](float **slot, size_t n) {
        nr_block_give_by(&kPlaneRule, *slot, n * sizeof(float));
        *slot = nullptr;
    });
}

// Frees the kept planes (unload, Clear Cache).
void planes_drop_spare()
{
    nr_block_drop_by(&kPlaneRule);
}

// Takes a plane of n floats unless the set has it already.
float *plane_of(float **slot, size_t n)
{
    if (!*slot)
        *slot = (float *)nr_block_take_by(&kPlaneRule, sizeof(float) * n, nullptr);
    return *slot;
}

// Working memory of one render.
struct Work {
    Planes pl;
    // Neighbour frames fetched for the temporal blend, released as they are
    // used (and here, when the render ends first).
    struct Neighbour {
        OfxPropertySetHandle img;
        ImageView view;
        int offset;  // frame offset from the current one
        uint64_t hash;
    } nb[4] = {};
    int nbCount = 0;
    Work() { memset(&pl, 0, sizeof pl); }
    void release_neighbour(int k)
    {
        if (nb[k].img)
            gEffect->clipReleaseImage(nb[k].img);
        nb[k].img = nullptr;
    }
    ~Work()
    {
        for (int k = 0; k < nbCount; k++)
            release_neighbour(k);
        if (pl.frame)
            planes_give(&pl);
    }
};

// The Source clip's frame range; false when it cannot be read.
bool clip_range(OfxImageClipHandle clip, double r[2])
{
    OfxPropertySetHandle cp = nullptr;
    if (!clip || gEffect->clipGetPropertySet(clip, &cp) != kOfxStatOK || !cp)
        return false;
    return gProp->propGetDoubleN(cp, kOfxImageEffectPropFrameRange, 2, r) == kOfxStatOK;
}

}  // namespace

// Fetches the neighbours of the current frame that take part in the temporal
// blend (inside the clip's range, of the current frame's size) into w->nb.
static void fetch_neighbours(OfxImageClipHandle srcClip, double time, const DepthSettings *s,
                             int W, int H, Work *w)
{
    double range[2];
    if (!clip_range(srcClip, range) || !(range[1] > range[0]))
        range[0] = -1e9, range[1] = 1e9;
    const int n = s->temporalFrames;
    for (int i = -n; i <= n && w->nbCount < 4; i++) {
        if (i == 0)
            continue;
        const double t = time + i;
        if (t < range[0] || t > range[1])
            continue;
        OfxPropertySetHandle img = nullptr;
        if (gEffect->clipGetImage(srcClip, t, nullptr, &img) != kOfxStatOK || !img)
            continue;
        ImageView nv;
        if (image_view(img, &nv) != 0 || nv.x2 - nv.x1 != W || nv.y2 - nv.y1 != H) {
            gEffect->clipReleaseImage(img);  // skipped, but still handed back
            continue;
        }
        Work::Neighbour &nb = w->nb[w->nbCount++];
        nb.img = img;
        nb.view = nv;
        nb.offset = i;
        nb.hash = 0;
    }
}

// Adds the fetched neighbours to the blend list; answers the list's length.
static int temporal(const DepthSettings *s, int W, int H, int mw, int mh, Work *w,
                    NeighbourDepth *list, char *err, size_t en)
{
    const size_t plane = (size_t)mw * mh;
    dq_small_luma_of(w->pl.flum, W, H, s->look, mw, mh, w->pl.luma);
    int count = 1, slot = 0;
    for (int k = 0; k < w->nbCount; k++) {
        Work::Neighbour &nbi = w->nb[k];
        const int i = nbi.offset;
        Planes &pl = w->pl;
        if (!plane_of(&pl.nraw[slot], plane) || !plane_of(&pl.nnorm[slot], plane) ||
            !plane_of(&pl.nluma[slot], plane) || !plane_of(&pl.rgba2, (size_t)W * H * 4))
            break;  // the rest are released with the work memory
        dq_image_to_rgba(&nbi.view, w->pl.rgba2);
        int rc = frame_raw(&nbi.view, frame_key(nbi.hash, s), w->pl.rgba2, s, mw, mh, w->pl.nraw[slot],
                           err, en);
        w->release_neighbour(k);
        if (rc != 0) {
            dq_log("neighbour %+d skipped: %s", i, err);
            err[0] = 0;
            continue;
        }
        normalise(w->pl.nraw[slot], plane, s, w->pl.nnorm[slot]);
        dq_small_luma(w->pl.rgba2, W, H, s->look, mw, mh, w->pl.nluma[slot]);
        NeighbourDepth &nb = list[count];
        nb.depth = w->pl.nnorm[slot];
        nb.luma = w->pl.nluma[slot];
        nb.dx = nb.dy = 0;
        if (s->followMotion)
            dq_global_shift(w->pl.luma, w->pl.nluma[slot], mw, mh, mw / 12, &nb.dx, &nb.dy);
        nb.weight = (float)(s->temporal * (i == 1 || i == -1 ? 1.0 : 0.6));
        count++;
        slot++;
    }
    return count;
}

static OfxStatus render(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                        OfxPropertySetHandle)
{
    double time = 0;
    int rw[4] = {0, 0, 0, 0};
    nfx_render_args(inArgs, &time, rw);
    double scale[2] = {1, 1};
    gProp->propGetDoubleN(inArgs, kOfxImageEffectPropRenderScale, 2, scale);
    OfxImageClipHandle srcClip = nullptr, outClip = nullptr;
    if (gEffect->clipGetHandle(effect, kOfxImageEffectSimpleSourceClipName, &srcClip, nullptr) !=
            kOfxStatOK ||
        gEffect->clipGetHandle(effect, kOfxImageEffectOutputClipName, &outClip, nullptr) !=
            kOfxStatOK ||
        !srcClip || !outClip)
        return kOfxStatFailed;
    OfxPropertySetHandle outImg = nullptr, srcImg = nullptr;
    if (gEffect->clipGetImage(outClip, time, nullptr, &outImg) != kOfxStatOK || !outImg)
        return kOfxStatFailed;

    OfxStatus status = kOfxStatFailed;
    bool done = false;
    char err[512] = "";
    ImageView sv, ov;
    DepthSettings s;
    DepthPostSettings ps;
    int W = 0, H = 0, mw = 0, mh = 0;
    size_t plane = 0;
    Work w;
    NeighbourDepth list[5];
    int count = 1;
    uint64_t srcHash = 0;
    const float *flum = nullptr;  // the frame's lumas once computed
    // This effect declares no Metal: a host that enables it anyway hands over
    // Metal buffers, which are no pixels to read.
    void *queue = nullptr;
    if (nfx_metal(inArgs, &queue)) {
        status = kOfxStatErrUnsupported;
        set_err(err, sizeof err, "metal-unsupported");
        goto end;
    }
    if (gEffect->clipGetImage(srcClip, time, nullptr, &srcImg) != kOfxStatOK || !srcImg) {
        srcImg = nullptr;
        set_err(err, sizeof err, "no source image");
        goto end;
    }
    if (image_view(srcImg, &sv) != 0 || image_view(outImg, &ov) != 0) {
        status = kOfxStatErrImageFormat;
        set_err(err, sizeof err, "unsupported image format");
        goto end;
    }
    if (!ensure_runtime()) {
        dq_log("runtime unavailable: %s", gOrtErr);
        post_error(effect, gOrtErr);
        set_err(err, sizeof err, gOrtErr);
        goto end;
    }
    read_settings(effect, &s, time);
    read_post(effect, &ps, time, scale[0]);
    W = sv.x2 - sv.x1;
    H = sv.y2 - sv.y1;
    dq_model_size(W, H, s.shortSide, &mw, &mh);
    plane = (size_t)mw * mh;
    planes_take(&w.pl, (size_t)W * H, plane);
    if (!plane_of(&w.pl.rgba, (size_t)W * H * 4) || !plane_of(&w.pl.raw, plane) ||
        !plane_of(&w.pl.norm, plane) || !plane_of(&w.pl.blend, plane) ||
        !plane_of(&w.pl.luma, plane) || !plane_of(&w.pl.full, (size_t)W * H)) {
        status = kOfxStatErrMemory;
        set_err(err, sizeof err, "out of memory");
        goto end;
    }
    // The neighbours are fetched now so that every frame's hash (one serial
    // pass over its pixels each) runs at the same time.
    if (s.temporal > 0)
        fetch_neighbours(srcClip, time, &s, W, H, &w);
    {
        const ImageView *views[5] = {&sv};
        uint64_t hashes[5];
        for (int k = 0; k < w.nbCount; k++)
            views[1 + k] = &w.nb[k].view;
        // The current frame is converted meanwhile.
        dq_image_hashes(views, 1 + w.nbCount, hashes, w.pl.rgba);
        srcHash = hashes[0];
        for (int k = 0; k < w.nbCount; k++)
            w.nb[k].hash = hashes[1 + k];
    }
    if (frame_raw(&sv, frame_key(srcHash, &s), w.pl.rgba, &s, mw, mh, w.pl.raw, err,
                  sizeof err) != 0) {
        post_error(effect, err);
        goto end;
    }
    normalise(w.pl.raw, plane, &s, w.pl.norm);
    // The frame's lumas, once, for the small luma, the guide and the refine.
    if (s.temporal > 0 || ps.edgeRefine > 0) {
        if (!plane_of(&w.pl.flum, (size_t)W * H)) {
            status = kOfxStatErrMemory;
            set_err(err, sizeof err, "out of memory");
            goto end;
        }
        dq_frame_luma(w.pl.rgba, W, H, s.look, w.pl.flum);
        flum = w.pl.flum;
    }
    list[0] = {w.pl.norm, w.pl.luma, 0, 0, 1.0f};
    if (s.temporal > 0) {
        count = temporal(&s, W, H, mw, mh, &w, list, err, sizeof err);
        dq_temporal_blend(list, count, mw, mh, w.pl.blend);
    } else {
        memcpy(w.pl.blend, w.pl.norm, sizeof(float) * plane);
    }
    if (dq_upsample_refine_luma(w.pl.blend, mw, mh, w.pl.rgba, flum, W, H, s.look, &ps,
                                w.pl.full) != 0) {
        status = kOfxStatErrMemory;
        set_err(err, sizeof err, "out of memory");
        goto end;
    }
    dq_write_output(w.pl.full, w.pl.rgba, W, H, sv.x1, sv.y1, &ps, &ov, rw);
    done = true;
    status = kOfxStatOK;
    if (gMsg2 && gMsg2->clearPersistentMessage)
        gMsg2->clearPersistentMessage(effect);
end:
    if (srcImg)
        gEffect->clipReleaseImage(srcImg);
    gEffect->clipReleaseImage(outImg);
    if (!done)
        dq_log("render t=%.0f failed (%d) %s", time, (int)status, err);
    return status;
}

// Describe, describe-in-context and the instance actions come from the
// toolkit over this record and kTable.
const NfxEffectDesc kDesc = {
    "NARV Depth", "NARV Orvanta", kDescription,
    NFX_CTX_FILTER | NFX_CTX_GENERAL,
    NFX_DEPTH_FLOAT | NFX_DEPTH_HALF | NFX_DEPTH_SHORT | NFX_DEPTH_BYTE,
    0, 1, 1, 0, 0,               // tiles, multi-resolution, temporal, single, host threading
    nullptr, nullptr, nullptr,   // thread safety (full), no Metal, no overlay
    kClips, (int)(sizeof kClips / sizeof kClips[0]),
};

static OfxStatus on_load(OfxImageEffectHandle, OfxPropertySetHandle, OfxPropertySetHandle)
{
    return nfx_load(NFX_MESSAGE, &kDesc, &kTable);
}

static OfxStatus on_unload(OfxImageEffectHandle, OfxPropertySetHandle, OfxPropertySetHandle)
{
    dq_ort_release_sessions();
    dq_cache_clear();
    planes_drop_spare();
    return kOfxStatOK;
}

static OfxStatus get_roi(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                         OfxPropertySetHandle outArgs)
{
    return nfx_roi_whole(effect, inArgs, outArgs, nullptr, 0, false);
}

static OfxStatus frames_needed(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                               OfxPropertySetHandle outArgs)
{
    double t = 0;
    gProp->propGetDouble(inArgs, kOfxPropTime, 0, &t);
    OfxParamSetHandle ps = nfx_param_set(effect);
    int n = 0;
    if (getd(ps, "temporal", t) > 0)
        n = nfx_geti(ps, "temporalFrames", t, 0) + 1;
    double r[2] = {t - n, t + n};
    OfxImageClipHandle clip = nullptr;
    double cr[2];
    if (n > 0 &&
        gEffect->clipGetHandle(effect, kOfxImageEffectSimpleSourceClipName, &clip, nullptr) ==
            kOfxStatOK &&
        clip_range(clip, cr) && cr[0] <= cr[1]) {
        if (cr[0] > r[0])
            r[0] = cr[0] < t ? cr[0] : t;
        if (cr[1] < r[1])
            r[1] = cr[1] > t ? cr[1] : t;
    }
    gProp->propSetDoubleN(outArgs, kOfxImageClipPropFrameRange_ "Source", 2, r);
    return kOfxStatOK;
}

static OfxStatus instance_changed(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                                  OfxPropertySetHandle)
{
    NfxChange c;
    nfx_change_args(inArgs, &c);
    if (!nfx_param_changed(c, "clearCache"))
        return kOfxStatReplyDefault;
    DepthSettings s;
    read_settings(effect, &s, c.time);
    dq_cache_clear();
    planes_drop_spare();
    int removed = dq_disk_clear(s.cacheDir);
    dq_ort_release_sessions();
    dq_log("cache cleared (%d disk files)", removed);
    return kOfxStatOK;
}

namespace {

const NfxAction kActions[] = {
    {kOfxActionLoad, on_load},
    {kOfxActionUnload, on_unload},
    {kOfxImageEffectActionRender, render},
    {kOfxImageEffectActionGetRegionsOfInterest, get_roi},
    {kOfxImageEffectActionGetFramesNeeded, frames_needed},
    {kOfxActionInstanceChanged, instance_changed},
};

}  // namespace

NARV_OFX_PLUGIN(kPlugin, "com.narv.Depth", 1, 0, kActions)
