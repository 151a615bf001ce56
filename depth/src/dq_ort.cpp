/*
 * Loads ONNX Runtime at run time, keeps up to two inference sessions for one model, and runs a
 * float image tensor through them to get a single plane of floats. Initialisation has to succeed
 * before a run can; each run then finds or builds the session for its size and compute choice,
 * checks the output's shape and type, and copies it to the caller. When Core ML fails to create a
 * session, fails to run, or gives an unusable plane, the same request is served again on the CPU.
 * One mutex covers setup, inference and release, so calls from several threads queue up.
 */
#include "dq_ort.h"

#include <dlfcn.h>
#include <math.h>
#include <stdarg.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>

#include "dq_cache.h"
#include "dq_log.h"
#include "dq_ort_api.h"
#include "nr_file.h"

namespace {

// An all-zero slot is an empty one. compute holds what the caller asked for, not what was
// obtained: a GPU request that ended up on the CPU is still filed under GPU, so the next GPU
// request of that size finds it. The provider actually in use is told by label.
struct DepthSession {
    int height, width, compute;
    OrtSession *session;  // none when the slot is empty
    char label[48];
    uint64_t tick;
};

// gLock guards everything below and every inference.
pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
// Non-null only once initialisation has gone through; runs and releases test it before calling
// into the runtime.
OrtApiTable gApi;
DqOrtFns F;
OrtEnv *gEnv;
// May be null while the runtime is loaded: releasing the sessions drops it and the next run makes
// it again.
OrtMemoryInfo *gMem;
char gModel[2048];
char gCacheDir[2048];
// Atomic so that it can be read without gLock, which a running inference may hold for a long time.
std::atomic<uint64_t> gModelId{0};
OrtAppendCoreMLFn gAppendCoreMLLegacy;
// Set by a failed Core ML session, a failed run or a rejected output, and not cleared afterwards.
// Sessions made from then on go straight to the CPU, while a Core ML session already sitting in
// the other slot keeps serving.
int gCoremlBroken;
DepthSession gSess[2];
// Counts session uses; the slot with the smaller tick is the one used longer ago.
uint64_t gTick;

void set_err(char *err, size_t n, const char *fmt, ...) DQ_PRINTF(3, 4);
void set_err(char *err, size_t n, const char *fmt, ...)
{
    if (!err || !n)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, n, fmt, ap);
    va_end(ap);
}

// Matching the prefix covers both "CoreML/<units>" and "CoreML/legacy". The CPU fallbacks hang on
// this test, so a new Core ML label must keep the prefix.
bool is_coreml(const char *label)
{
    return strncmp(label, "CoreML", 6) == 0;
}

uint64_t mix64(uint64_t h, uint64_t v)
{
    h = (h ^ v) * 0x9fb21c651e98df25ull;
    return h ^ (h >> 29);
}

// The identity of the model file: its size and modification time (0 when it
// cannot be had).
uint64_t model_identity(const char *path)
{
    struct stat st;
    if (!path || stat(path, &st) != 0)
        return 0;
    uint64_t h = mix64(0x2545f4914f6cdd1dull, (uint64_t)st.st_size);
    h = mix64(h, (uint64_t)st.st_mtim.tv_sec);
    h = mix64(h, (uint64_t)st.st_mtim.tv_nsec);
    // A hash that happens to be 0 becomes 1, since 0 is kept for "no identity".
    return h ? h : 1;
}

}  // namespace

// 0 for no status; else "<call>: <message>" into err, logged, released, -1.
static int status_err(OrtStatus *st, char *err, size_t n, const char *call)
{
    if (!st)
        return 0;
    // The message belongs to the status, so it has to be copied and logged before the status is
    // released.
    const char *msg = F.GetErrorMessage(st);
    if (!msg)
        msg = "";
    set_err(err, n, "%s: %s", call, msg);
    dq_log("ORT %s failed: %s", call, msg);
    F.ReleaseStatus(st);
    return -1;
}

// Logs a status that only changes the road taken, and releases it.
static void log_status(const char *fmt, OrtStatus *st)
{
    const char *msg = F.GetErrorMessage(st);
    dq_log(fmt, msg ? msg : "");
    F.ReleaseStatus(st);
}

// A second call after a success returns 0 at once and ignores its arguments, so the library, model
// and cache folder of the first success stay in force. After a failure gApi is null again and the
// call may be repeated.
int dq_ort_init(const char *library, const char *model, const char *cache_base, char *err,
                size_t err_size)
{
    pthread_mutex_lock(&gLock);
    if (gApi) {
        pthread_mutex_unlock(&gLock);
        return 0;
    }
    int rc = -1;
    const OrtApiBase *base = nullptr;
    OrtApiTable table = nullptr;
    OrtGetApiBaseFn get_base = nullptr;
    // RTLD_NOW resolves the library's functions here, so an unresolved one shows up as a load
    // error instead of in the middle of an inference.
    void *lib = dlopen(library ? library : "", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char *why = dlerror();
        set_err(err, err_size, "cannot open ONNX Runtime %s: %s", library ? library : "",
                why ? why : "unknown error");
        goto out;
    }
    get_base = (OrtGetApiBaseFn)dlsym(lib, "OrtGetApiBase");
    base = get_base ? get_base() : nullptr;
    table = base && base->GetApi ? base->GetApi(DQ_ORT_API_VERSION) : nullptr;
    if (!table || dq_ort_bind(table, &F) != 0) {
        set_err(err, err_size, "ONNX Runtime %s has no API v%d", library, DQ_ORT_API_VERSION);
        dlclose(lib);
        goto out;
    }
    // Set before the environment exists, so each failure below must clear it again, or runs would
    // go ahead with a half-built state.
    gApi = table;
    // Null when the library does not export this entry point; create_session tests for that.
    gAppendCoreMLLegacy =
        (OrtAppendCoreMLFn)dlsym(lib, "OrtSessionOptionsAppendExecutionProvider_CoreML");
    if (status_err(F.CreateEnv(DQ_ORT_LOGGING_LEVEL_WARNING, "NARVDepth", &gEnv), err, err_size,
                   "CreateEnv")) {
        gEnv = nullptr;
        gApi = nullptr;
        goto out;
    }
    if (status_err(F.CreateCpuMemoryInfo(DQ_ORT_ARENA_ALLOCATOR, DQ_ORT_MEM_TYPE_DEFAULT, &gMem),
                   err, err_size, "CreateCpuMemoryInfo")) {
        gMem = nullptr;
        F.ReleaseEnv(gEnv);
        gEnv = nullptr;
        gApi = nullptr;
        goto out;
    }
    snprintf(gModel, sizeof gModel, "%s", model ? model : "");
    // Taken once, at load: a model file replaced later does not change the identity.
    gModelId = model_identity(gModel);
    snprintf(gCacheDir, sizeof gCacheDir, "%s", cache_base ? cache_base : "");
    {
        // This has a block of its own because C++ does not let the gotos above jump over an
        // initialised variable into its scope.
        const char *ver = base->GetVersionString ? base->GetVersionString() : "?";
        dq_log("ONNX Runtime %s loaded (%s), model %s, CoreML %s", ver ? ver : "?", library,
               gModel, "requested");
    }
    rc = 0;
out:
    if (rc != 0 && err && err_size)
        dq_log("%s", err);
    pthread_mutex_unlock(&gLock);
    return rc;
}

// A session for (height, width, compute) on the Core ML provider when asked
// for and available, else on the CPU. label gets the provider.
static OrtSession *create_session(int height, int width, int compute, char *label, size_t ln,
                                  char *err, size_t en)
{
// The second pass after a Core ML failure starts with fresh options, as the appended provider
// would still be in the old ones. There are at most two passes: with compute set to CPU the label
// stays "CPU", and a failure then returns.
again:
    double t0 = dq_now_ms();
    OrtSessionOptions *o = nullptr;
    if (status_err(F.CreateSessionOptions(&o), err, en, "CreateSessionOptions"))
        return nullptr;
    // The chain stops at the first failure, whose text is then in err. Pinning the three named
    // dimensions gives the model a fixed shape, which the Core ML option RequireStaticInputShapes
    // relies on. That is why a session serves one size only. Turning spinning off lets idle worker
    // threads sleep instead of burning CPU between frames.
    if (status_err(F.SetSessionGraphOptimizationLevel(o, DQ_ORT_ENABLE_ALL), err, en,
                   "SetGraphOptimizationLevel") ||
        status_err(F.SetIntraOpNumThreads(o, 0), err, en, "SetIntraOpNumThreads") ||
        status_err(F.AddSessionConfigEntry(o, "session.intra_op.allow_spinning", "0"), err, en,
                   "AddSessionConfigEntry") ||
        status_err(F.AddFreeDimensionOverrideByName(o, "batch_size", 1), err, en,
                   "FreeDim batch") ||
        status_err(F.AddFreeDimensionOverrideByName(o, "height", height), err, en,
                   "FreeDim height") ||
        status_err(F.AddFreeDimensionOverrideByName(o, "width", width), err, en,
                   "FreeDim width")) {
        F.ReleaseSessionOptions(o);
        return nullptr;
    }
    // Stands unless a Core ML provider is really appended below.
    snprintf(label, ln, "CPU");
    if (compute != DQ_COMPUTE_CPU && !gCoremlBroken) {
        const char *units = compute == DQ_COMPUTE_GPU   ? "CPUAndGPU"
                            : compute == DQ_COMPUTE_ANE ? "CPUAndNeuralEngine"
                                                        : "ALL";
        char folder[2300] = "";
        // The cache folder is the last key, so a count of 3 simply leaves it out when there is no
        // cache base.
        size_t nopt = 3;
        if (gCacheDir[0]) {
            // Each size and unit choice gets its own folder, width first: height 518, width 924 on
            // the GPU under /c gives /c/coreml-da2s-v2/924x518-CPUAndGPU.
            snprintf(folder, sizeof folder, "%s/coreml-da2s-v2/%dx%d-%s", gCacheDir, width,
                     height, units);
            nopt = 4;
        }
        const char *keys[4] = {"ModelFormat", "MLComputeUnits", "RequireStaticInputShapes",
                               "ModelCacheDirectory"};
        const char *vals[4] = {"MLProgram", units, "1", folder};
        OrtStatus *st = F.SessionOptionsAppendExecutionProvider(o, "CoreML", keys, vals, nopt);
        if (!st) {
            // The folder is made only for a session that will use it.
            if (folder[0])
                mkdirs(folder);
            snprintf(label, ln, "CoreML/%s", units);
        } else {
            log_status("CoreML (options API) unavailable: %s", st);
            if (gAppendCoreMLLegacy) {
                // The older entry point takes bits instead of named options: a GPU request passes
                // 0x38, an ANE request 0x1c, any other 0x18. It has no cache folder.
                uint32_t flags = 0x18;
                if (compute == DQ_COMPUTE_GPU)
                    flags |= 0x20;
                if (compute == DQ_COMPUTE_ANE)
                    flags |= 0x04;
                // If this fails too, the session is built on the CPU without setting
                // gCoremlBroken, so the next new session tries Core ML again.
                st = gAppendCoreMLLegacy(o, flags);
                if (!st)
                    snprintf(label, ln, "CoreML/legacy");
                else
                    log_status("CoreML (legacy) unavailable: %s", st);
            }
        }
    }
    // The runtime reads the model with a plain blocking open: anything but a
    // regular file (a FIFO would stop the host for good) is refused first.
    if (nr_file_not_regular(gModel)) {
        set_err(err, en, "model %s is not a regular file", gModel);
        dq_log("%s", err);
        F.ReleaseSessionOptions(o);
        return nullptr;
    }
    OrtSession *s = nullptr;
    OrtStatus *st = F.CreateSession(gEnv, gModel, o, &s);
    if (st) {
        // Only a Core ML session has something to fall back to; a failure on the CPU is final and
        // goes to the caller.
        if (is_coreml(label)) {
            log_status("CoreML session failed (%s); falling back to CPU", st);
            gCoremlBroken = 1;
            F.ReleaseSessionOptions(o);
            compute = DQ_COMPUTE_CPU;
            goto again;
        }
        status_err(st, err, en, "CreateSession");
        F.ReleaseSessionOptions(o);
        return nullptr;
    }
    F.ReleaseSessionOptions(o);
    dq_log("session %dx%d on %s created in %.0f ms", width, height, label, dq_now_ms() - t0);
    return s;
}

// Also fits a slot whose session was never made: it then just wipes what was written there, such
// as the label.
static void release_slot(DepthSession *d)
{
    if (d->session)
        F.ReleaseSession(d->session);
    memset(d, 0, sizeof *d);
}

// The slot serving (height, width, compute), made when needed; -1 on failure.
static int get_session(int height, int width, int compute, char *err, size_t en)
{
    int use = -1;
    for (int i = 0; i < 2 && use < 0; i++)
        if (gSess[i].session && gSess[i].height == height && gSess[i].width == width &&
            gSess[i].compute == compute)
            use = i;
    if (use < 0) {
        // Empty slots go first, then the least recently used: with ticks 7 and 4, slot 1 is
        // replaced. The old session is released before the new one is built, so no more than two
        // exist at a time, but a failed build leaves the slot empty.
        int target = !gSess[0].session ? 0 : !gSess[1].session ? 1 : -1;
        if (target < 0) {
            target = gSess[1].tick < gSess[0].tick ? 1 : 0;
            release_slot(&gSess[target]);
        }
        DepthSession *d = &gSess[target];
        d->session = create_session(height, width, compute, d->label, sizeof d->label, err, en);
        if (!d->session) {
            release_slot(d);
            return -1;
        }
        d->height = height;
        d->width = width;
        d->compute = compute;
        use = target;
    }
    // Hits and new sessions both count as a use.
    gSess[use].tick = ++gTick;
    return use;
}

// Shape checks of an output and its data: 0, or -1 with the reason in err.
static int read_output(OrtValue *v, int height, int width, OrtTensorTypeAndShapeInfo **info,
                       float **data, char *err, size_t en)
{
    // The caller owns *info from here on, even when a later check fails, and must release it.
    if (status_err(F.GetTensorTypeAndShape(v, info), err, en, "GetTensorTypeAndShape"))
        return -1;
    size_t rank = 0;
    if (status_err(F.GetDimensionsCount(*info, &rank), err, en, "GetDimensionsCount"))
        return -1;
    // dims has room for four entries, so the rank must be checked before GetDimensions fills it.
    // Accepted shapes are, for example, {518, 924}, {1, 518, 924} and {1, 1, 518, 924}.
    if (rank < 2 || rank > 4) {
        set_err(err, en, "unexpected output rank %zu", rank);
        return -1;
    }
    int64_t dims[4] = {0, 0, 0, 0};
    if (status_err(F.GetDimensions(*info, dims, rank), err, en, "GetDimensions"))
        return -1;
    long long last = (long long)dims[rank - 1], second = (long long)dims[rank - 2];
    if (last != width || second != height) {
        set_err(err, en, "unexpected output %lldx%lld", last, second);
        return -1;
    }
    // Leading dimensions above 1 pass, but the caller copies only the first plane. Writing i + 2 <
    // rank avoids an unsigned subtraction.
    for (size_t i = 0; i + 2 < rank; i++) {
        if (dims[i] < 1) {  // an empty batch holds no plane to read
            set_err(err, en, "unexpected output rank %zu", rank);
            return -1;
        }
    }
    // The plane is read as floats: any other element type, or fewer elements
    // than the shape says, would be read past the runtime's buffer.
    int type = 0;
    if (status_err(F.GetTensorElementType(*info, &type), err, en, "GetTensorElementType"))
        return -1;
    if (type != DQ_ORT_TENSOR_FLOAT) {
        set_err(err, en, "unexpected output element type %d (float32 needed)", type);
        return -1;
    }
    size_t count = 0;
    if (status_err(F.GetTensorShapeElementCount(*info, &count), err, en,
                   "GetTensorShapeElementCount"))
        return -1;
    uint64_t want = 1;
    for (size_t i = 0; i < rank; i++) {
        // The checks above leave each dimension at 1 or more, so the division is defined. A
        // product that would overflow turns into 0, which is refused below.
        if (want > UINT64_MAX / (uint64_t)dims[i]) {
            want = 0;
            break;
        }
        want *= (uint64_t)dims[i];
    }
    // For {1, 518, 924} the runtime must report exactly 478632 elements.
    if (want == 0 || (uint64_t)count != want) {
        set_err(err, en, "unexpected output element count %zu for %lldx%lld", count, last, second);
        return -1;
    }
    void *p = nullptr;
    if (status_err(F.GetTensorMutableData(v, &p), err, en, "GetTensorMutableData"))
        return -1;
    if (!p) {
        set_err(err, en, "GetTensorMutableData: no data");
        return -1;
    }
    *data = (float *)p;
    return 0;
}

// tensor must hold 3 * height * width floats, out height * width. The lock is held from start to
// end, so neither the session nor its slot can be released midway. On failure out and label are
// left untouched.
int dq_ort_run(const float *tensor, int height, int width, int compute, float *out, char *label,
               size_t label_size, char *err, size_t err_size)
{
    pthread_mutex_lock(&gLock);
    if (!gApi) {
        set_err(err, err_size, "ONNX Runtime not loaded");
        pthread_mutex_unlock(&gLock);
        return -1;
    }
    if (height < 1 || width < 1 || !tensor || !out) {
        set_err(err, err_size, "CreateTensor: empty input");
        pthread_mutex_unlock(&gLock);
        return -1;
    }
    int rc = -1;
    OrtValue *in = nullptr, *outv = nullptr;
    OrtTensorTypeAndShapeInfo *info = nullptr;
    float *data = nullptr;
    const char *in_names[1] = {DQ_MODEL_INPUT};
    const char *out_names[1] = {DQ_MODEL_OUTPUT};
    // Widened before multiplying, since height * width as int could overflow for large sizes.
    const size_t plane = (size_t)height * (size_t)width;
    const int64_t shape[4] = {1, 3, height, width};
    OrtStatus *st = nullptr;
    int si = get_session(height, width, compute, err, err_size);
    if (si < 0)
        goto out;
    if (!gMem && status_err(F.CreateCpuMemoryInfo(DQ_ORT_ARENA_ALLOCATOR, DQ_ORT_MEM_TYPE_DEFAULT,
                                                  &gMem),
                            err, err_size, "CreateCpuMemoryInfo")) {
        gMem = nullptr;
        goto out;
    }
    // The value wraps the caller's buffer without copying it, so tensor must stay valid until the
    // run is over. The length is in bytes: 518x518 gives 3 * 268324 * 4 = 3219888.
    if (status_err(F.CreateTensorWithDataAsOrtValue(gMem, (void *)tensor, 3 * plane * sizeof(float),
                                                    shape, 4, DQ_ORT_TENSOR_FLOAT, &in),
                   err, err_size, "CreateTensor"))
        goto out;
    st = F.Run(gSess[si].session, nullptr, in_names, &in, 1, out_names, 1, &outv);
    // The input value is not tied to a session, so the CPU run below can use it again.
    if (st && is_coreml(gSess[si].label)) {
        log_status("CoreML run failed (%s); switching to CPU", st);
        gCoremlBroken = 1;
        release_slot(&gSess[si]);
        outv = nullptr;
        si = get_session(height, width, DQ_COMPUTE_CPU, err, err_size);
        if (si < 0)
            goto out;
        st = F.Run(gSess[si].session, nullptr, in_names, &in, 1, out_names, 1, &outv);
    }
    // Judges whichever run came last; a null status passes.
    if (status_err(st, err, err_size, "Run"))
        goto out;
    if (read_output(outv, height, width, &info, &data, err, err_size) != 0)
        goto out;
    // Core ML can report success and still deliver a useless plane, so its values are examined;
    // CPU output is taken as it is.
    if (is_coreml(gSess[si].label)) {
        size_t bad = 0;
        float lo = 0, hi = 0;
        bool any = false;
        for (size_t i = 0; i < plane; i++) {
            float v = data[i];
            if (!isfinite(v)) {
                bad++;
            } else if (!any) {
                // The first finite value seeds both ends. Starting from 0 would give a constant
                // plane of 5 a range of 5 and let it pass.
                lo = hi = v;
                any = true;
            } else {
                lo = v < lo ? v : lo;
                hi = v > hi ? v : hi;
            }
        }
        // A single non-finite value is enough to reject, and so is a nearly flat plane: 0.5 to
        // 0.50005 spans only 0.00005. With no finite value at all, lo and hi are both still 0.
        if (bad > 0 || !(hi - lo > 0.0001f)) {
            dq_log("CoreML output rejected (%zu non-finite, range %g..%g); switching to CPU", bad,
                   (double)lo, (double)hi);
            gCoremlBroken = 1;
            // Both pointers are cleared after release because the cleanup at out would otherwise
            // release them a second time if the CPU attempt fails early.
            F.ReleaseValue(outv);
            outv = nullptr;
            F.ReleaseTensorTypeAndShapeInfo(info);
            info = nullptr;
            data = nullptr;
            release_slot(&gSess[si]);
            si = get_session(height, width, DQ_COMPUTE_CPU, err, err_size);
            if (si < 0)
                goto out;
            st = F.Run(gSess[si].session, nullptr, in_names, &in, 1, out_names, 1, &outv);
            if (status_err(st, err, err_size, "Run (CPU)"))
                goto out;
            // The re-run's output is checked like the first run's.
            if (read_output(outv, height, width, &info, &data, err, err_size) != 0)
                goto out;
        }
    }
    // data points into the output value's own buffer, so the copy must come before that value is
    // released.
    memcpy(out, data, plane * sizeof(float));
    // Read from the slot that finally served the run, so the caller sees "CPU" after a fallback
    // even if it asked for the GPU.
    if (label && label_size)
        snprintf(label, label_size, "%s", gSess[si].label);
    rc = 0;
out:
    if (outv)
        F.ReleaseValue(outv);
    if (info)
        F.ReleaseTensorTypeAndShapeInfo(info);
    if (in)
        F.ReleaseValue(in);
    pthread_mutex_unlock(&gLock);
    return rc;
}

// Takes no lock, so it returns at once even during an inference; 0 before a successful
// initialisation or when the file could not be examined.
uint64_t dq_ort_model_id(void)
{
    return gModelId.load();
}

// Waits for a running inference to finish. The environment and the loaded library stay, so a later
// run works without a new initialisation and only pays for building its session again.
void dq_ort_release_sessions(void)
{
    pthread_mutex_lock(&gLock);
    if (gApi) {
        for (int i = 0; i < 2; i++)
            release_slot(&gSess[i]);
        // The memory description is made again by the next run; holding none
        // leaves nothing of ours behind when the host unloads the plug-in.
        if (gMem)
            F.ReleaseMemoryInfo(gMem);
        gMem = nullptr;
    }
    pthread_mutex_unlock(&gLock);
}
