/* Loader of the Objective-C runtime, Foundation and Metal.
 *
 * The runtime never links Metal: at the first use it opens the three system
 * libraries by path (lazy, local binding) and resolves six entry points;
 * every later Metal call is a message send through objc_msgSend, cast to the
 * method's real type at each call site.
 *
 * The paths are fixed at build time, never taken from the environment: on a
 * Mac the system libraries; on Linux the Metal stand-in library of this build
 * (platform/metal_sim) for all three, or a path that does not exist when the
 * stand-in is not built, so that Metal is simply unavailable.
 *
 * Usable from C and C++. */
#ifndef NR_OBJC_H
#define NR_OBJC_H

#ifdef __cplusplus
extern "C" {
#endif

/* The six entry points, valid once rt_load() has returned 1. */
typedef struct NRObjcApi {
    void *(*get_class)(const char *name);       /* objc_getClass */
    void *(*sel_register)(const char *name);    /* sel_registerName */
    void (*msg_send)(void);                     /* objc_msgSend: cast before each call */
    void *(*pool_push)(void);                   /* objc_autoreleasePoolPush */
    void (*pool_pop)(void *token);              /* objc_autoreleasePoolPop */
    void *(*create_device)(void);               /* MTLCreateSystemDefaultDevice (+1) */
} NRObjcApi;

/* Loads the libraries once per process: 1 when all six entry points were
 * found, else 0 with the status text "dlopen failed: %s" (the loader's error)
 * or "objc/Metal symbols missing".  Only the first call tries; later calls
 * return the first result.  The runtime calls it with its device lock held;
 * the load itself is guarded as well, so any thread may call it. */
int rt_load(void);

/* The resolved entry points, or NULL while rt_load() has not succeeded. */
const NRObjcApi *nr_objc_api(void);

/* Which library nr_mtl_library_path() names. */
#define NR_LIB_OBJC 0
#define NR_LIB_FOUNDATION 1
#define NR_LIB_METAL 2

/* The fixed path of one library, as compiled into this build.  A test
 * program may link a definition of its own (the runtime's is weak) to build
 * a variant of the runtime whose fixed path points elsewhere. */
const char *nr_mtl_library_path(int which);

#ifdef __cplusplus
}

/* C++ callers: the Objective-C and Metal value types, and a message send
 * through the resolved objc_msgSend cast to R(id, SEL, A...), as Objective-C
 * code calls it. */
namespace nr_objc {
typedef void *id;
typedef void *SEL;
typedef unsigned long NSUInteger;
#if defined(__arm64__) || defined(__aarch64__)
typedef bool ObjcBool;
#else
typedef signed char ObjcBool;
#endif
/* Metal's MTLSize, passed by value. */
struct MtlSize {
    NSUInteger width, height, depth;
};

template <typename R, typename... A>
R send(const NRObjcApi &api, id obj, const char *selector, A... args)
{
    typedef R (*Fn)(id, SEL, A...);
    Fn fn = reinterpret_cast<Fn>(api.msg_send);
    return fn(obj, api.sel_register(selector), args...);
}

inline void release(const NRObjcApi &api, id obj)
{
    if (obj)
        send<void>(api, obj, "release");
}

inline id retain(const NRObjcApi &api, id obj)
{
    return obj ? send<id>(api, obj, "retain") : nullptr;
}
}  // namespace nr_objc
#endif

#endif /* NR_OBJC_H */
