// Helpers for the Metal stand-in tests: message sends cast as a Mac caller
// casts them, a fixture that checks that every object is gone and no
// unexpected fault was counted, and a small kernel text.
#pragma once

#include "metal_sim.h"

#include <gtest/gtest.h>

#include <string>

namespace msim {

inline void *sel(const char *name) { return sel_registerName(name); }

// objc_msgSend cast to R(id, SEL, A...), as every call site of the runtime does.
template <typename R = void *, typename... A>
R msg(void *obj, const char *selector, A... args)
{
    using Fn = R (*)(void *, void *, A...);
    Fn fn = reinterpret_cast<Fn>(&objc_msgSend);
    return fn(obj, sel(selector), args...);
}

inline void *str(const char *text)
{
    return msg(objc_getClass("NSString"), "stringWithUTF8String:", text);
}

inline std::string text_of(void *nsstring)
{
    const char *t = nsstring ? msg<const char *>(nsstring, "UTF8String") : nullptr;
    return t ? t : "";
}

inline std::string last_fault()
{
    char buf[512];
    metal_sim_last_fault(buf, sizeof buf);
    return buf;
}

// Each test runs inside an autorelease pool and ends with no live object.
// A test that provokes faults sets expect_faults.
class Fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        metal_sim_reset_faults();
        metal_sim_inject_clear();
        metal_sim_set_deferred(0);
        metal_sim_set_threads(0);
        pool_ = objc_autoreleasePoolPush();
    }
    void TearDown() override
    {
        objc_autoreleasePoolPop(pool_);
        metal_sim_finish(nullptr);
        metal_sim_set_deferred(0);
        metal_sim_inject_clear();
        EXPECT_EQ(metal_sim_live_objects(-1), 0) << "objects left alive";
        if (!expect_faults) {
            EXPECT_EQ(metal_sim_faults(-1), 0) << "unexpected fault: " << last_fault();
        }
    }
    bool expect_faults = false;
    void *pool_ = nullptr;
};

// A kernel text in the form the plug-ins write: parameter block, the kernel
// prelude, helpers, kernels of two families, and one kernel with an entry of
// its own (as a text with its own prelude defines it).
inline const char *kKernelText = R"KT(
typedef struct TP {
    int W;
    int H;
    float gain;
    unsigned int seed;
} TP;
#define NR_P TP

#include "nr_prelude.h"

FN float fx_row(int x, int y) { return (float)(x + 1000 * y); }

/* b0 = low hash bits * gain + f[0]; b1 = x + 1000 y */
NR_KERNEL(k_hash)
{
    NR_U32 h = nr_hmix((NR_U32)(x + y * g->W) ^ g->seed);
    b0[y * g->W + x] = (float)(h & 0xffffu) * g->gain + a->f[0];
    b1[y * g->W + x] = fx_row(x, y);
}

/* counts visits: every (x, y) of the grid exactly once */
NR_KERNEL(k_count)
{
    b0[y * a->gw + x] += 1.0f;
}

/* NaN test that fast math folds away */
NR_KERNEL(k_isnan)
{
    float v = b0[x];
    b1[x] = (v != v) ? 1.0f : 0.0f;
}

/* a second family after the first */
#undef NR_P
typedef struct TQ { float bias; } TQ;
#define NR_P TQ
NR_KERNEL(k_bias)
{
    b0[x] = b0[x] + g->bias + (float)a->i[0];
}

/* a kernel with an entry of its own reading ten buffers */
void k_ten_thunk(int x0, int x1, int y, float *const *s, const void *p, const void *a)
{
    (void)p; (void)a; (void)y;
    for (int x = x0; x < x1; ++x)
        s[9][x] = s[8][x] + s[0][x];
}
)KT";

// The same hash as the kernel text, for the plain C loop.
inline unsigned int hmix(unsigned int x)
{
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

struct TP {
    int W;
    int H;
    float gain;
    unsigned int seed;
};

struct NRA {
    int gw;
    int gh;
    int i[14];
    float f[16];
};
static_assert(sizeof(NRA) == 128, "argument block layout");

}  // namespace msim
