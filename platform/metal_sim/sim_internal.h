/* Internal declarations shared by the stand-in's sources. */
#ifndef NARV_METAL_SIM_INTERNAL_H
#define NARV_METAL_SIM_INTERNAL_H

#include "metal_sim.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stddef.h>

/* ---- Selectors ---- */
#define SIM_SELECTORS(X)                                                     \
    X(alloc, "alloc")                                                        \
    X(new_, "new")                                                           \
    X(init, "init")                                                          \
    X(retain, "retain")                                                      \
    X(release, "release")                                                    \
    X(autorelease, "autorelease")                                            \
    X(retainCount, "retainCount")                                            \
    X(stringWithUTF8String, "stringWithUTF8String:")                         \
    X(UTF8String, "UTF8String")                                              \
    X(length, "length")                                                      \
    X(localizedDescription, "localizedDescription")                          \
    X(code, "code")                                                          \
    X(setFastMathEnabled, "setFastMathEnabled:")                             \
    X(fastMathEnabled, "fastMathEnabled")                                    \
    X(name, "name")                                                          \
    X(newLibraryWithSource, "newLibraryWithSource:options:error:")           \
    X(newComputePipelineState, "newComputePipelineStateWithFunction:error:") \
    X(newBufferWithLength, "newBufferWithLength:options:")                   \
    X(newCommandQueue, "newCommandQueue")                                    \
    X(newFunctionWithName, "newFunctionWithName:")                           \
    X(maxTotalThreads, "maxTotalThreadsPerThreadgroup")                      \
    X(threadExecutionWidth, "threadExecutionWidth")                          \
    X(contents, "contents")                                                  \
    X(storageMode, "storageMode")                                            \
    X(device, "device")                                                      \
    X(commandBuffer, "commandBuffer")                                        \
    X(label, "label")                                                        \
    X(setLabel, "setLabel:")                                                 \
    X(commit, "commit")                                                      \
    X(waitUntilCompleted, "waitUntilCompleted")                              \
    X(status, "status")                                                      \
    X(error, "error")                                                        \
    X(GPUStartTime, "GPUStartTime")                                          \
    X(GPUEndTime, "GPUEndTime")                                              \
    X(computeCommandEncoder, "computeCommandEncoder")                        \
    X(blitCommandEncoder, "blitCommandEncoder")                              \
    X(setComputePipelineState, "setComputePipelineState:")                   \
    X(setBuffer, "setBuffer:offset:atIndex:")                                \
    X(setBytes, "setBytes:length:atIndex:")                                  \
    X(dispatchThreadgroups, "dispatchThreadgroups:threadsPerThreadgroup:")   \
    X(endEncoding, "endEncoding")                                            \
    X(copyFromBuffer, "copyFromBuffer:sourceOffset:toBuffer:destinationOffset:size:")

enum SimSelId {
#define SIM_SEL_ENUM(id, text) SEL_##id,
    SIM_SELECTORS(SIM_SEL_ENUM)
#undef SIM_SEL_ENUM
    SEL_COUNT
};

/* ---- Objects and classes ---- */
typedef void (*SimIMP)(void);

typedef struct SimMethod {
    int sel;     /* SimSelId */
    SimIMP imp;
} SimMethod;

struct SimObj;

typedef struct SimClass {
    const char *name;
    int kind;                     /* MetalSimKind, -1 for class objects */
    const struct SimClass *super; /* searched after methods */
    const SimMethod *methods;
    int nmethods;
    void (*destroy)(struct SimObj *self); /* frees what the object owns (not the object) */
} SimClass;

/* Every instance starts with this header. */
typedef struct SimObj {
    const SimClass *isa;
    atomic_long rc;
} SimObj;

/* Class objects: their isa is the record of the class methods. */
typedef struct SimClassObj {
    const SimClass *isa;
} SimClassObj;

#define SIM_METHODS(table) (table), (int)(sizeof(table) / sizeof((table)[0]))
#define SIM_IMP(fn) ((SimIMP)(void (*)(void))(fn))

extern const SimClass kSimRootClass;  /* retain, release, autorelease, retainCount, init */
extern const SimClass kSimRootMeta;   /* class objects: retain/release do nothing */

/* A new object of a class (zeroed, count 1, registered, counted live). */
void *sim_obj_new(const SimClass *cls, size_t size);
void sim_obj_retain(void *obj);
void sim_obj_release(void *obj);
void sim_obj_autorelease(void *obj);
/* obj when it is a live object of that kind, else NULL (no fault). */
void *sim_obj_as(const void *obj, int kind);
/* As sim_obj_as, but counts an argument fault naming what when the object is
 * given and of the wrong kind (and, with required set, when it is NULL). */
void *sim_arg(const void *obj, int kind, int required, const char *what);

/* ---- Faults, injection, statistics ---- */
void sim_fault(int kind, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* 1 when this occurrence of the event is to fail. */
int sim_inject_hit(int what);

extern atomic_long gSimStatCompiles;
extern atomic_long gSimStatCompileFailures;
extern atomic_long gSimStatFastMath;
extern atomic_long gSimStatDispatches;
extern atomic_long gSimStatBlits;
extern atomic_long gSimStatCommits;
void sim_record_dispatch(const MetalSimDispatch *d);

/* ---- Foundation ---- */
/* A new string (+1) with a copy of the text (n bytes, no NUL needed). */
void *sim_string_new(const char *text, size_t n);
const char *sim_string_text(const void *str);
/* A new error (+1) with a code and a description. */
void *sim_error_new(long code, const char *description);

/* ---- Metal objects shared between sources ---- */
typedef struct SimDevice {
    SimObj base;
    void *name;                 /* NSString */
    atomic_ulong max_threads;
    atomic_ulong exec_width;
    int is_default;
} SimDevice;

typedef struct SimLibrary {
    SimObj base;
    SimDevice *device;          /* retained */
    void *dl;                   /* handle of the compiled object */
    int fast_math;
} SimLibrary;

/* NRThunk shape; slots points at 31 entries. */
typedef void (*SimThunk)(int x0, int x1, int y, float *const *slots, const void *params,
                         const void *args);

typedef struct SimFunction {
    SimObj base;
    SimLibrary *library;        /* retained: keeps the code loaded */
    void *name;                 /* NSString */
    SimThunk thunk;
} SimFunction;

typedef struct SimPipeline {
    SimObj base;
    SimDevice *device;          /* retained */
    SimFunction *function;      /* retained */
    unsigned long max_threads;
    unsigned long exec_width;
} SimPipeline;

SimObj *sim_device_create(int is_default);

/* Compiling (sim_compile.c): a new library (+1) or NULL with *error_text set
 * to a malloc'ed message. */
SimLibrary *sim_compile_library(SimDevice *dev, const char *text, int fast_math,
                                char **error_text);
SimThunk sim_library_lookup(SimLibrary *lib, const char *name);

extern const SimClass kSimLibraryClass;

double sim_now_seconds(void);

#endif
