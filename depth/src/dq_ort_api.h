// The part of the ONNX Runtime C API (API version 23) that NARV Depth calls.
// The runtime ships no header with its library, so the entry record and the
// function slots used are declared here: OrtGetApiBase returns the base
// record, whose GetApi(23) gives the table of function pointers; each slot
// below is the function's index in that table (they never move between
// versions: new functions are only appended).
#ifndef DQ_ORT_API_H
#define DQ_ORT_API_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define DQ_ORT_API_VERSION 23

struct OrtStatus;
struct OrtEnv;
struct OrtMemoryInfo;
struct OrtSessionOptions;
struct OrtSession;
struct OrtRunOptions;
struct OrtValue;
struct OrtTensorTypeAndShapeInfo;

typedef const void *const *OrtApiTable;  // GetApi's answer, read as slots

struct OrtApiBase {
    OrtApiTable (*GetApi)(uint32_t version);
    const char *(*GetVersionString)(void);
};
typedef const OrtApiBase *(*OrtGetApiBaseFn)(void);
// The older Core ML entry, exported by name by the builds that have it.
typedef OrtStatus *(*OrtAppendCoreMLFn)(OrtSessionOptions *options, uint32_t flags);

enum {
    DQ_ORT_LOGGING_LEVEL_WARNING = 2,
    DQ_ORT_ARENA_ALLOCATOR = 1,
    DQ_ORT_MEM_TYPE_DEFAULT = 0,
    DQ_ORT_ENABLE_ALL = 99,
    DQ_ORT_TENSOR_FLOAT = 1
};

// Slot indices in the version-23 table.
enum DqOrtSlot {
    kSlotCreateStatus = 0,
    kSlotGetErrorMessage = 2,
    kSlotCreateEnv = 3,
    kSlotCreateSession = 7,
    kSlotRun = 9,
    kSlotCreateSessionOptions = 10,
    kSlotSetSessionGraphOptimizationLevel = 23,
    kSlotSetIntraOpNumThreads = 24,
    kSlotCreateTensorWithDataAsOrtValue = 49,
    kSlotGetTensorMutableData = 51,
    kSlotGetTensorElementType = 60,
    kSlotGetDimensionsCount = 61,
    kSlotGetDimensions = 62,
    kSlotGetTensorShapeElementCount = 64,
    kSlotGetTensorTypeAndShape = 65,
    kSlotCreateCpuMemoryInfo = 69,
    kSlotReleaseEnv = 92,
    kSlotReleaseStatus = 93,
    kSlotReleaseMemoryInfo = 94,
    kSlotReleaseSession = 95,
    kSlotReleaseValue = 96,
    kSlotReleaseTensorTypeAndShapeInfo = 99,
    kSlotReleaseSessionOptions = 100,
    kSlotAddFreeDimensionOverrideByName = 124,
    kSlotAddSessionConfigEntry = 130,
    kSlotSessionOptionsAppendExecutionProvider = 216,
    kSlotCount = 217  // slots a table must have for the ones above
};

// The functions by their C API names, typed.
struct DqOrtFns {
    OrtStatus *(*CreateStatus)(int code, const char *msg);
    const char *(*GetErrorMessage)(const OrtStatus *status);
    OrtStatus *(*CreateEnv)(int level, const char *logid, OrtEnv **out);
    OrtStatus *(*CreateSession)(const OrtEnv *env, const char *model_path,
                                const OrtSessionOptions *options, OrtSession **out);
    OrtStatus *(*Run)(OrtSession *session, const OrtRunOptions *run_options,
                      const char *const *input_names, const OrtValue *const *inputs,
                      size_t input_len, const char *const *output_names, size_t output_len,
                      OrtValue **outputs);
    OrtStatus *(*CreateSessionOptions)(OrtSessionOptions **out);
    OrtStatus *(*SetSessionGraphOptimizationLevel)(OrtSessionOptions *options, int level);
    OrtStatus *(*SetIntraOpNumThreads)(OrtSessionOptions *options, int threads);
    OrtStatus *(*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo *info, void *data,
                                                 size_t data_bytes, const int64_t *shape,
                                                 size_t shape_len, int type, OrtValue **out);
    OrtStatus *(*GetTensorMutableData)(OrtValue *value, void **out);
    OrtStatus *(*GetTensorElementType)(const OrtTensorTypeAndShapeInfo *info, int *out);
    OrtStatus *(*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo *info, size_t *out);
    OrtStatus *(*GetDimensions)(const OrtTensorTypeAndShapeInfo *info, int64_t *dims,
                                size_t count);
    OrtStatus *(*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo *info, size_t *out);
    OrtStatus *(*GetTensorTypeAndShape)(const OrtValue *value, OrtTensorTypeAndShapeInfo **out);
    OrtStatus *(*CreateCpuMemoryInfo)(int allocator, int mem_type, OrtMemoryInfo **out);
    void (*ReleaseEnv)(OrtEnv *env);
    void (*ReleaseStatus)(OrtStatus *status);
    void (*ReleaseMemoryInfo)(OrtMemoryInfo *info);
    void (*ReleaseSession)(OrtSession *session);
    void (*ReleaseValue)(OrtValue *value);
    void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo *info);
    void (*ReleaseSessionOptions)(OrtSessionOptions *options);
    OrtStatus *(*AddFreeDimensionOverrideByName)(OrtSessionOptions *options, const char *name,
                                                 int64_t value);
    OrtStatus *(*AddSessionConfigEntry)(OrtSessionOptions *options, const char *key,
                                        const char *value);
    OrtStatus *(*SessionOptionsAppendExecutionProvider)(OrtSessionOptions *options,
                                                        const char *provider,
                                                        const char *const *keys,
                                                        const char *const *values, size_t count);
};

// Fills fns from a version-23 table; 0, or -1 when a slot is empty.
inline int dq_ort_bind(OrtApiTable t, DqOrtFns *fns)
{
    int missing = 0;
#define DQ_BIND(name)                                                                              \
    do {                                                                                           \
        missing |= t[kSlot##name] == nullptr;                                                      \
        memcpy(&fns->name, &t[kSlot##name], sizeof(void *));                                       \
    } while (0)
    DQ_BIND(CreateStatus);
    DQ_BIND(GetErrorMessage);
    DQ_BIND(CreateEnv);
    DQ_BIND(CreateSession);
    DQ_BIND(Run);
    DQ_BIND(CreateSessionOptions);
    DQ_BIND(SetSessionGraphOptimizationLevel);
    DQ_BIND(SetIntraOpNumThreads);
    DQ_BIND(CreateTensorWithDataAsOrtValue);
    DQ_BIND(GetTensorMutableData);
    DQ_BIND(GetTensorElementType);
    DQ_BIND(GetDimensionsCount);
    DQ_BIND(GetDimensions);
    DQ_BIND(GetTensorShapeElementCount);
    DQ_BIND(GetTensorTypeAndShape);
    DQ_BIND(CreateCpuMemoryInfo);
    DQ_BIND(ReleaseEnv);
    DQ_BIND(ReleaseStatus);
    DQ_BIND(ReleaseMemoryInfo);
    DQ_BIND(ReleaseSession);
    DQ_BIND(ReleaseValue);
    DQ_BIND(ReleaseTensorTypeAndShapeInfo);
    DQ_BIND(ReleaseSessionOptions);
    DQ_BIND(AddFreeDimensionOverrideByName);
    DQ_BIND(AddSessionConfigEntry);
    DQ_BIND(SessionOptionsAppendExecutionProvider);
#undef DQ_BIND
    return missing ? -1 : 0;
}

#endif
