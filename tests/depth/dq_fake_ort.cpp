// A fake ONNX Runtime for the tests of the Core ML roads, which the real
// library of this platform does not have. Loaded in place of the runtime
// (NARV_DEPTH_ORT), it loads the real library ($NARV_FAKE_ORT_REAL) and hands
// out a copy of its version-23 table in which a few slots pretend that Core ML
// exists and fail on demand. $NARV_FAKE_ORT_MODE (read at every call) is a
// comma-separated list of:
//   options_fail  the generic provider call refuses "CoreML"
//   legacy_fail   the older Core ML entry (exported here) refuses too
//   session_fail  creating a session with Core ML appended fails
//   run_fail      running a Core ML session fails
//   nan           a Core ML run gives one value that is not a number
//   const         a Core ML run gives a flat output (all 3)
//   cpu_wide      a CPU run gives an output one column too wide
//   fail_run=N    the Nth run of the process (counting from 1) fails
// Options with Core ML appended run on the real CPU provider; only the label
// the plug-in gives them says Core ML. Every Core ML call is written as one
// line to $NARV_FAKE_ORT_TRACE when set.
#include <dlfcn.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>

#include "dq_ort_api.h"

namespace {

pthread_mutex_t gFakeLock = PTHREAD_MUTEX_INITIALIZER;
const OrtApiBase *gRealBase;
OrtApiTable gReal;
const void *gTable[kSlotCount];
DqOrtFns R;  // the real functions
std::set<const void *> gCoremlOptions, gCoremlSessions;
OrtApiBase gBase;
float gWide[8192];
int gRuns;

// The N of "flag=N" in the mode, or -1.
int mode_value(const char *flag)
{
    const char *m = getenv("NARV_FAKE_ORT_MODE");
    if (!m)
        return -1;
    std::string s = std::string(",") + m;
    size_t at = s.find(std::string(",") + flag + "=");
    return at == std::string::npos ? -1 : atoi(s.c_str() + at + strlen(flag) + 2);
}

bool mode(const char *flag)
{
    const char *m = getenv("NARV_FAKE_ORT_MODE");
    if (!m)
        return false;
    std::string s = std::string(",") + m + ",";
    return s.find(std::string(",") + flag + ",") != std::string::npos;
}

void trace(const std::string &line)
{
    const char *p = getenv("NARV_FAKE_ORT_TRACE");
    if (!p || !*p)
        return;
    if (FILE *f = fopen(p, "a")) {
        fprintf(f, "%s\n", line.c_str());
        fclose(f);
    }
}

OrtStatus *fail(const char *msg)
{
    return R.CreateStatus(1, msg);
}

bool marked(std::set<const void *> &s, const void *p)
{
    pthread_mutex_lock(&gFakeLock);
    bool m = s.count(p) > 0;
    pthread_mutex_unlock(&gFakeLock);
    return m;
}

void mark(std::set<const void *> &s, const void *p, bool on)
{
    pthread_mutex_lock(&gFakeLock);
    if (on)
        s.insert(p);
    else
        s.erase(p);
    pthread_mutex_unlock(&gFakeLock);
}

OrtStatus *fake_append(OrtSessionOptions *o, const char *provider, const char *const *keys,
                       const char *const *values, size_t n)
{
    if (strcmp(provider, "CoreML") != 0)
        return R.SessionOptionsAppendExecutionProvider(o, provider, keys, values, n);
    std::string line = "append CoreML";
    for (size_t i = 0; i < n; i++)
        line += std::string(" ") + keys[i] + "=" + values[i];
    trace(line);
    if (mode("options_fail"))
        return fail("fake: CoreML options refused");
    mark(gCoremlOptions, o, true);
    return nullptr;
}

OrtStatus *fake_create_session(const OrtEnv *env, const char *path, const OrtSessionOptions *o,
                               OrtSession **out)
{
    bool coreml = marked(gCoremlOptions, o);
    if (coreml) {
        trace("session CoreML");
        if (mode("session_fail"))
            return fail("fake: CoreML could not compile the model");
    }
    OrtStatus *st = R.CreateSession(env, path, o, out);
    if (!st && coreml)
        mark(gCoremlSessions, *out, true);
    return st;
}

OrtStatus *fake_run(OrtSession *s, const OrtRunOptions *ro, const char *const *in_names,
                    const OrtValue *const *in, size_t nin, const char *const *out_names,
                    size_t nout, OrtValue **out)
{
    bool coreml = marked(gCoremlSessions, s);
    pthread_mutex_lock(&gFakeLock);
    int nth = ++gRuns;
    pthread_mutex_unlock(&gFakeLock);
    if (nth == mode_value("fail_run")) {
        trace("run " + std::to_string(nth) + " failed");
        return fail("fake: run failed");
    }
    if (coreml) {
        trace("run CoreML");
        if (mode("run_fail"))
            return fail("fake: CoreML run error");
    }
    OrtStatus *st = R.Run(s, ro, in_names, in, nin, out_names, nout, out);
    if (st)
        return st;
    OrtTensorTypeAndShapeInfo *info = nullptr;
    int64_t dims[4] = {0, 0, 0, 0};
    size_t rank = 0;
    if (!R.GetTensorTypeAndShape(out[0], &info) && !R.GetDimensionsCount(info, &rank) && rank <= 4)
        R.GetDimensions(info, dims, rank);
    if (info)
        R.ReleaseTensorTypeAndShapeInfo(info);
    size_t count = 1;
    for (size_t i = 0; i < rank; i++)
        count *= (size_t)dims[i];
    float *data = nullptr;
    R.GetTensorMutableData(out[0], (void **)&data);
    if (coreml && mode("nan") && data && count)
        data[count / 2] = NAN;
    if (coreml && mode("const") && data)
        for (size_t i = 0; i < count; i++)
            data[i] = 3;
    if (!coreml && mode("cpu_wide") && rank >= 2) {
        trace("run CPU made wide");
        int64_t h = dims[rank - 2], w = dims[rank - 1] + 1;
        if (h * w <= (int64_t)(sizeof gWide / sizeof gWide[0])) {
            OrtMemoryInfo *mem = nullptr;
            R.CreateCpuMemoryInfo(DQ_ORT_ARENA_ALLOCATOR, DQ_ORT_MEM_TYPE_DEFAULT, &mem);
            const int64_t shape[3] = {1, h, w};
            OrtValue *v = nullptr;
            if (mem && !R.CreateTensorWithDataAsOrtValue(mem, gWide, sizeof(float) * h * w, shape,
                                                         3, DQ_ORT_TENSOR_FLOAT, &v)) {
                R.ReleaseValue(out[0]);
                out[0] = v;
            }
            if (mem)
                R.ReleaseMemoryInfo(mem);
        }
    }
    return nullptr;
}

void fake_release_session(OrtSession *s)
{
    mark(gCoremlSessions, s, false);
    R.ReleaseSession(s);
}

void fake_release_options(OrtSessionOptions *o)
{
    mark(gCoremlOptions, o, false);
    R.ReleaseSessionOptions(o);
}

OrtApiTable fake_get_api(uint32_t version)
{
    return version == DQ_ORT_API_VERSION ? gTable : nullptr;
}

const char *fake_version(void)
{
    return "1.23.2-fake";
}

template <class F> void put(int slot, F fn)
{
    memcpy(&gTable[slot], &fn, sizeof(void *));
}

bool setup()
{
    if (gReal)
        return true;
    const char *path = getenv("NARV_FAKE_ORT_REAL");
    void *lib = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    OrtGetApiBaseFn gb = lib ? (OrtGetApiBaseFn)dlsym(lib, "OrtGetApiBase") : nullptr;
    gRealBase = gb ? gb() : nullptr;
    OrtApiTable t = gRealBase ? gRealBase->GetApi(DQ_ORT_API_VERSION) : nullptr;
    if (!t || dq_ort_bind(t, &R) != 0)
        return false;
    memcpy(gTable, t, sizeof gTable);
    put(kSlotSessionOptionsAppendExecutionProvider, &fake_append);
    put(kSlotCreateSession, &fake_create_session);
    put(kSlotRun, &fake_run);
    put(kSlotReleaseSession, &fake_release_session);
    put(kSlotReleaseSessionOptions, &fake_release_options);
    gBase.GetApi = fake_get_api;
    gBase.GetVersionString = fake_version;
    gReal = t;
    return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const OrtApiBase *OrtGetApiBase(void)
{
    return setup() ? &gBase : nullptr;
}

extern "C" __attribute__((visibility("default"))) OrtStatus *
OrtSessionOptionsAppendExecutionProvider_CoreML(OrtSessionOptions *o, uint32_t flags)
{
    trace("legacy CoreML flags=" + std::to_string(flags));
    if (mode("legacy_fail"))
        return fail("fake: legacy CoreML refused");
    mark(gCoremlOptions, o, true);
    return nullptr;
}
