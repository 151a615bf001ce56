// The Metal side of the stand-in: compiling kernel texts, dispatching over
// grids, blit copies, command buffers, deferred execution, encoder misuse and
// fault injection.
#include "msim_test.h"

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

using namespace msim;

namespace {

// Drives the simulated Metal device through Objective-C style message sends and checks buffer
// contents, statistics and fault counts. Most tests share a fixture holding a device, a queue, a
// library compiled on first use and the pipelines made from it. Work goes from pipeline and
// buffers through a command buffer and an encoder to commit, and the results are then read from
// buffer memory. Outside deferred mode many tests read straight after commit, so commit must have
// run the work before it returns. Deferral, limits and injected failures are switched on the
// simulator itself, so where a switch stands relative to encoding and commit decides what it
// affects.
constexpr unsigned long kShared = MSIM_OPTIONS_SHARED;
constexpr unsigned long kPrivate = MSIM_OPTIONS_PRIVATE;

// A device, a queue and the test kernel text compiled with fast math off.
class Gpu : public Fixture {
protected:
    void SetUp() override
    {
        // The base fixture goes first here and last in TearDown, so its own setup surrounds the
        // whole life of the device and queue.
        Fixture::SetUp();
        dev = metal_sim_default_device();
        ASSERT_NE(dev, nullptr);
        // Selectors that begin with "new" hand back an owned reference, so the queue needs the
        // matching release in TearDown. The same rule explains the releases of functions,
        // libraries and buffers in the tests, while command buffers and encoders are not released
        // by hand.
        queue = msg(dev, "newCommandQueue");
        ASSERT_NE(queue, nullptr);
    }
    void TearDown() override
    {
        // Objects go in reverse order of creation: pipelines, the library they came from, then the
        // queue and the device. Tests must therefore not release what pipeline() returned or the
        // shared lib.
        for (void *p : pipelines)
            msg<void>(p, "release");
        if (lib)
            msg<void>(lib, "release");
        msg<void>(queue, "release");
        msg<void>(dev, "release");
        Fixture::TearDown();
    }

    // Compiles text; nullptr and *message set on failure.
    void *compile(const char *text, int fast_math, std::string *message = nullptr)
    {
        void *opts = nullptr;
        // A negative fast_math passes no options object at all, which exercises the default; 0 and
        // 1 set the switch explicitly.
        if (fast_math >= 0) {
            opts = msg(msg(objc_getClass("MTLCompileOptions"), "alloc"), "init");
            msg<void, signed char>(opts, "setFastMathEnabled:", (signed char)fast_math);
        }
        void *err = nullptr;
        void *l = msg<void *, void *, void *, void **>(dev, "newLibraryWithSource:options:error:",
                                                       str(text), opts, &err);
        // The options object came from alloc/init, so this helper owns it and drops it once the
        // compile call is over.
        if (opts)
            msg<void>(opts, "release");
        // The error text is taken into the caller's string here, so it outlives the error object.
        // On success the string is emptied, which lets one string serve several compiles without
        // keeping an old message.
        if (message)
            *message = err ? text_of(msg(err, "localizedDescription")) : "";
        return l;
    }

    // Compiles the test kernels at most once per test, with fast math off so that results can be
    // compared exactly with host arithmetic. It returns void because gtest's fatal assertions need
    // that.
    void ensure_lib()
    {
        if (!lib) {
            std::string m;
            lib = compile(kKernelText, 0, &m);
            ASSERT_NE(lib, nullptr) << m;
        }
    }

    // Builds a compute pipeline from a kernel of the shared library, compiling the library first
    // if needed. The result is borrowed: the fixture keeps it in pipelines and releases it at the
    // end. A name the library lacks or a failed pipeline creation gives nullptr, so callers assert
    // on the result before encoding.
    void *pipeline(const char *name)
    {
        ensure_lib();
        void *fn = msg<void *, void *>(lib, "newFunctionWithName:", str(name));
        if (!fn)
            return nullptr;
        void *err = nullptr;
        void *p = msg<void *, void *, void **>(dev, "newComputePipelineStateWithFunction:error:",
                                               fn, &err);
        // The function object is needed only to create the pipeline, so it is released whether or
        // not that worked.
        msg<void>(fn, "release");
        if (p)
            pipelines.push_back(p);
        return p;
    }

    // Unlike pipeline(), this hands ownership to the caller, who must release the buffer. A failed
    // allocation comes back as nullptr.
    void *buffer(size_t bytes, unsigned long options = kShared)
    {
        return msg<void *, unsigned long, unsigned long>(dev, "newBufferWithLength:options:",
                                                         (unsigned long)bytes, options);
    }

    // Encodes one dispatch on an open compute encoder, as the runtime does.
    static void dispatch(void *enc, void *pso, std::initializer_list<void *> bufs,
                         const void *params, size_t plen, NRA *args, int w, int h,
                         MetalSimSize threads)
    {
        // The grid size is written into the caller's block, so one NRA can be reused for several
        // dispatches and its i and f values stay as the caller set them.
        args->gw = w;
        args->gh = h;
        msg<void, void *>(enc, "setComputePipelineState:", pso);
        // Buffers take slots 0, 1, 2 and so on in list order, with offset 0. Slot 10 is for the
        // parameter block and 11 for the argument block, so a list may hold at most ten buffers,
        // or eleven would collide.
        unsigned long i = 0;
        for (void *b : bufs)
            msg<void, void *, unsigned long, unsigned long>(enc, "setBuffer:offset:atIndex:", b,
                                                            0ul, i++);
        // Kernels without a parameter block pass nullptr, and slot 10 is then left unbound.
        if (params)
            msg<void, const void *, unsigned long, unsigned long>(
                enc, "setBytes:length:atIndex:", params, (unsigned long)plen, 10ul);
        msg<void, const void *, unsigned long, unsigned long>(enc, "setBytes:length:atIndex:",
                                                              args, sizeof *args, 11ul);
        // Rounds up so that a partly filled group at the right or bottom edge is still dispatched.
        // For 37 x 23 with 8 x 4 threads this gives (37+7)/8 = 5 and (23+3)/4 = 6 groups, covering
        // 40 x 24 positions. The gw and gh values tell the kernel where the real grid ends.
        MetalSimSize groups{(w + threads.width - 1) / threads.width,
                            (h + threads.height - 1) / threads.height, 1};
        msg<void, MetalSimSize, MetalSimSize>(
            enc, "dispatchThreadgroups:threadsPerThreadgroup:", groups, threads);
    }

    void *dev = nullptr;
    void *queue = nullptr;
    // Stays null until ensure_lib() runs, so tests that need no kernel skip the compile.
    void *lib = nullptr;
    // Owned references, filled by pipeline() and released in TearDown.
    std::vector<void *> pipelines;
};

// ---------------------------------------------------------------------------
// Compiling

TEST_F(Gpu, CompiledTextGivesItsKernelsAndOnlyThose)
{
    ensure_lib();
    for (const char *k : {"k_hash", "k_count", "k_isnan", "k_bias", "k_ten"}) {
        void *fn = msg<void *, void *>(lib, "newFunctionWithName:", str(k));
        ASSERT_NE(fn, nullptr) << k;
        EXPECT_EQ(text_of(msg(fn, "name")), k);
        msg<void>(fn, "release");
    }
    // Helpers, bodies and unknown names are not kernels.
    for (const char *k : {"fx_row", "nr_hmix", "k_hash_body", "k_nope"})
        EXPECT_EQ((msg<void *, void *>(lib, "newFunctionWithName:", str(k))), nullptr) << k;
}

TEST_F(Gpu, TextThatDoesNotCompileFailsWithTheCompilerMessage)
{
    // The broken kernel is appended to a text that compiles on its own, so the failure can only
    // come from the added lines.
    std::string text = std::string(kKernelText) +
                       "\nNR_KERNEL(k_bad)\n{\n    b0[x] = undeclared_thing_here;\n}\n";
    std::string m;
    MetalSimStats before, after;
    // The check uses the difference between two snapshots, so compiles counted earlier do not
    // disturb it.
    metal_sim_stats(&before);
    EXPECT_EQ(compile(text.c_str(), 0, &m), nullptr);
    metal_sim_stats(&after);
    EXPECT_EQ(after.compile_failures - before.compile_failures, 1);
    EXPECT_NE(m.find("undeclared_thing_here"), std::string::npos) << m;
    EXPECT_NE(m.find("error"), std::string::npos) << m;
    // Line numbers refer to the text as given, not to a temporary file.
    EXPECT_NE(m.find("kernel_source:"), std::string::npos) << m;
    EXPECT_EQ(m.find("/tmp/"), std::string::npos) << m;
    // The loop variable is unsigned so that bytes above 0x7f compare as large numbers. As a signed
    // char, 0xE2 would be -30 and slip through the test.
    for (unsigned char ch : m)
        ASSERT_LT(ch, 0x80) << "messages are plain ASCII whatever the locale: " << m;

    // What a Metal compiler rejects is rejected here too, although C alone
    // would only warn.
    EXPECT_EQ(compile("void k_x_thunk(void) { some_undeclared_function(); }", 0, &m), nullptr);
    // The second compile has overwritten m, so this name must come from the second message.
    EXPECT_NE(m.find("some_undeclared_function"), std::string::npos) << m;
}

TEST_F(Gpu, FastMathIsOnUnlessSwitchedOff)
{
    MetalSimStats s0, s1, s2;
    metal_sim_stats(&s0);
    void *fast = compile(kKernelText, -1);  // no options: the default
    ASSERT_NE(fast, nullptr);
    metal_sim_stats(&s1);
    EXPECT_EQ(s1.fast_math_compiles - s0.fast_math_compiles, 1);
    // lib is still null at this point, so this does compile. Had an earlier line built it, the
    // unchanged counter below would prove nothing.
    ensure_lib();  // fast math off
    metal_sim_stats(&s2);
    EXPECT_EQ(s2.fast_math_compiles, s1.fast_math_compiles);

    // The switch changes the code: a NaN test survives only without fast math.
    auto nan_seen = [&](void *library) {
        void *fn = msg<void *, void *>(library, "newFunctionWithName:", str("k_isnan"));
        void *err = nullptr;
        void *pso = msg<void *, void *, void **>(
            dev, "newComputePipelineStateWithFunction:error:", fn, &err);
        float in = NAN;
        void *b0 = metal_sim_buffer_copy(dev, &in, 4);
        void *b1 = buffer(4);
        void *cb = msg(queue, "commandBuffer");
        void *enc = msg(cb, "computeCommandEncoder");
        NRA a{};
        dispatch(enc, pso, {b0, b1}, nullptr, 0, &a, 1, 1, {1, 1, 1});
        msg<void>(enc, "endEncoding");
        msg<void>(cb, "commit");
        // Read without a wait, which holds because commit has already run the work. The value is
        // copied out before the buffer is released.
        float r = static_cast<float *>(msg(b1, "contents"))[0];
        for (void *o : {b1, b0, pso, fn})
            msg<void>(o, "release");
        return r;
    };
    EXPECT_EQ(nan_seen(lib), 1.0f);
    // Fast math lets the compiler assume that NaN does not occur, so the same test folds to false
    // and gives 0 here.
    EXPECT_EQ(nan_seen(fast), 0.0f);
    // This library came straight from compile(), so the test releases it; lib is left to TearDown.
    msg<void>(fast, "release");
}

// The real kernel prelude and the runtime's own two-family fixture compile
// and run here when the runtime's sources are in the checkout.
TEST_F(Gpu, RuntimePreludeTextCompiles)
{
    std::ifstream f(NARV_TEST_NR_FIXTURE);
    struct stat st;
    // Both files have to be there: the fixture text is read here and the prelude is checked by
    // path. If either is absent the test is skipped, not failed.
    if (!f || stat(NARV_TEST_NR_PRELUDE, &st) != 0)
        GTEST_SKIP() << "kernel prelude not in the checkout yet";
    std::stringstream ss;
    ss << f.rdbuf();
    std::string m;
    void *l = compile(ss.str().c_str(), 0, &m);
    ASSERT_NE(l, nullptr) << m;
    void *fn = msg<void *, void *>(l, "newFunctionWithName:", str("k_fx_wrap"));
    ASSERT_NE(fn, nullptr);
    void *err = nullptr;
    void *pso = msg<void *, void *, void **>(dev, "newComputePipelineStateWithFunction:error:",
                                             fn, &err);
    ASSERT_NE(pso, nullptr);
    // k_fx_wrap: b0[x] = wrap(x - i[0], n) + bias, parameter block {float bias; int n;}
    struct {
        float bias;
        int n;
    } p = {0.5f, 5};
    void *b0 = buffer(8 * 4);
    void *cb = msg(queue, "commandBuffer");
    void *enc = msg(cb, "computeCommandEncoder");
    NRA a{};
    a.i[0] = 2;
    // One group of 256 threads covers the 8 cells, so 248 of its threads fall outside the grid and
    // the 8-float buffer.
    dispatch(enc, pso, {b0}, &p, sizeof p, &a, 8, 1, {256, 1, 1});
    msg<void>(enc, "endEncoding");
    msg<void>(cb, "commit");
    const float *o = static_cast<const float *>(msg(b0, "contents"));
    for (int x = 0; x < 8; ++x) {
        // The % operator keeps the sign of the dividend, so negative remainders are moved up by n.
        // For x = 0, (0-2) % 5 is -2, which becomes 3, and the kernel must give 3.5; for x = 2 and
        // x = 7 it must give 0.5.
        int v = (x - 2) % 5;
        if (v < 0)
            v += 5;
        EXPECT_EQ(o[x], v + 0.5f) << x;
    }
    for (void *obj : {b0, pso, fn, l})
        msg<void>(obj, "release");
}

// ---------------------------------------------------------------------------
// Dispatch

struct GridCase {
    // One grid shape for the parameterized test: the size in cells, the threads per group and the
    // worker setting. The size need not be a multiple of the group size.
    int w, h;
    MetalSimSize threads;
    int workers;  // metal_sim_set_threads
};

// Joins the Metal fixture with gtest's parameter source, so the grid cases get the same setup,
// helpers and cleanup as the plain tests.
class GpuGrid : public Gpu, public ::testing::WithParamInterface<GridCase> {};

// The kernel over a grid gives what a plain C loop gives; nothing outside
// the grid is touched although the threadgroups cover more.
TEST_P(GpuGrid, DispatchMatchesPlainLoop)
{
    const GridCase c = GetParam();
    metal_sim_set_threads(c.workers);
    void *pso = pipeline("k_hash");
    ASSERT_NE(pso, nullptr);
    // The cast comes first so that the product is formed in size_t and not in int.
    const size_t n = (size_t)c.w * c.h;
    const float sentinel = -7.0f;
    // The 64 extra floats behind the grid are a guard zone. Expected values in b0 are at least 3,
    // since a.f[0] is added to a non-negative number, so -7 cannot be mistaken for a kernel
    // result.
    std::vector<float> init(n + 64, sentinel);
    void *b0 = metal_sim_buffer_copy(dev, init.data(), init.size() * 4);
    void *b1 = buffer(init.size() * 4, kPrivate);
    TP p{c.w, c.h, 0.25f, 0x9e3779b9u};
    NRA a{};
    a.f[0] = 3.0f;
    void *cb = msg(queue, "commandBuffer");
    void *enc = msg(cb, "computeCommandEncoder");
    dispatch(enc, pso, {b0, b1}, &p, sizeof p, &a, c.w, c.h, c.threads);
    msg<void>(enc, "endEncoding");
    msg<void>(cb, "commit");
    msg<void>(cb, "waitUntilCompleted");
    ASSERT_EQ(msg<unsigned long>(cb, "status"), (unsigned long)MSIM_STATUS_COMPLETED);

    const float *o0 = static_cast<const float *>(msg(b0, "contents"));
    EXPECT_EQ(msg(b1, "contents"), nullptr);  // private storage has no CPU pointer
    // The simulator's own accessor reaches the memory of a private buffer, which the contents
    // message refuses to show.
    const float *o1 = static_cast<const float *>(metal_sim_buffer_memory(b1));
    // Mismatches are counted and checked once after the loop. The largest case has 1920 x 1080 =
    // 2,073,600 cells, and a failing expectation in each would flood the log.
    size_t bad = 0;
    for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) {
            unsigned h = hmix((unsigned)(x + y * c.w) ^ p.seed);
            // Exact comparison is sound here: the masked hash is below 65536, so with gain 0.25
            // and offset 3 the largest value is 65535 * 0.25 + 3 = 16386.75, which a float holds
            // without rounding. The other value, x + 1000 * y, stays far below 2^24 for these
            // grids and is exact too.
            float want0 = (float)(h & 0xffffu) * p.gain + a.f[0];
            float want1 = (float)(x + 1000 * y);
            size_t i = (size_t)y * c.w + x;
            bad += o0[i] != want0 || o1[i] != want1;
        }
    EXPECT_EQ(bad, 0u);
    for (size_t i = n; i < init.size(); ++i)
        ASSERT_EQ(o0[i], sentinel) << "written outside the grid at " << i;

    // Every (x, y) is run exactly once, also with threads over several rows.
    void *cnt_pso = pipeline("k_count");
    void *cnt = buffer(n * 4);
    void *cb2 = msg(queue, "commandBuffer");
    void *enc2 = msg(cb2, "computeCommandEncoder");
    // Two identical dispatches go into one encoder. The new buffer starts at zero and k_count adds
    // one per run, so each cell must end at 2; a skipped cell would stay lower and a repeated one
    // go higher.
    dispatch(enc2, cnt_pso, {cnt}, nullptr, 0, &a, c.w, c.h, c.threads);
    dispatch(enc2, cnt_pso, {cnt}, nullptr, 0, &a, c.w, c.h, c.threads);
    msg<void>(enc2, "endEncoding");
    msg<void>(cb2, "commit");
    const float *oc = static_cast<const float *>(msg(cnt, "contents"));
    size_t wrong = 0;
    for (size_t i = 0; i < n; ++i)
        wrong += oc[i] != 2.0f;
    EXPECT_EQ(wrong, 0u);
    for (void *o : {cnt, b1, b0})
        msg<void>(o, "release");
}

std::string grid_name(const ::testing::TestParamInfo<GridCase> &i)
{
    const GridCase &c = i.param;
    return std::to_string(c.w) + "x" + std::to_string(c.h) + "_by_" +
           std::to_string(c.threads.width) + "x" + std::to_string(c.threads.height) + "_t" +
           std::to_string(c.workers);
}

// The last case is ragged on both axes and large enough to share out: 513 x 301 with 32 x 8
// threads needs 17 x 38 groups, which cover 544 x 304 positions.
INSTANTIATE_TEST_SUITE_P(
    Grids, GpuGrid,
    ::testing::Values(GridCase{37, 23, {8, 4, 1}, 1},      // ragged edges on both axes
                      GridCase{1000, 1, {256, 1, 1}, 0},   // one row, 4 groups
                      GridCase{1, 1, {32, 8, 1}, 0},       // a single pixel
                      GridCase{1920, 1080, {32, 8, 1}, 0}, // 60 x 135 groups on workers
                      GridCase{513, 301, {32, 8, 1}, 4}),
    grid_name);

TEST_F(Gpu, BindingsBeyondEightSlotsAndOffsetsReachTheKernel)
{
    void *pso = pipeline("k_ten");
    ASSERT_NE(pso, nullptr);
    // The first two entries of a8 are padding that the buffer offset must skip.
    float a0[4] = {1, 2, 3, 4}, a8[6] = {0, 0, 10, 20, 30, 40};
    void *b0 = metal_sim_buffer_copy(dev, a0, sizeof a0);
    void *b8 = metal_sim_buffer_copy(dev, a8, sizeof a8);
    void *b9 = buffer(16);
    void *cb = msg(queue, "commandBuffer");
    void *enc = msg(cb, "computeCommandEncoder");
    NRA a{};
    // The bindings are written out by hand because the dispatch() helper fills slots from 0
    // without gaps and uses offset 0. The grid size must then be set here as well.
    a.gw = 4;
    a.gh = 1;
    msg<void, void *>(enc, "setComputePipelineState:", pso);
    msg<void, void *, unsigned long, unsigned long>(enc, "setBuffer:offset:atIndex:", b0, 0ul, 0ul);
    // An offset of 8 bytes skips two floats, so the kernel sees 10, 20, 30, 40 as the start of
    // slot 8.
    msg<void, void *, unsigned long, unsigned long>(enc, "setBuffer:offset:atIndex:", b8, 8ul, 8ul);
    msg<void, void *, unsigned long, unsigned long>(enc, "setBuffer:offset:atIndex:", b9, 0ul, 9ul);
    msg<void, const void *, unsigned long, unsigned long>(enc, "setBytes:length:atIndex:", &a,
                                                          sizeof a, 11ul);
    msg<void, MetalSimSize, MetalSimSize>(enc, "dispatchThreadgroups:threadsPerThreadgroup:",
                                          MetalSimSize{1, 1, 1}, MetalSimSize{4, 1, 1});
    msg<void>(enc, "endEncoding");
    msg<void>(cb, "commit");
    const float *o = static_cast<const float *>(msg(b9, "contents"));
    // 1 + 10 for the first cell and 4 + 40 for the last. With the offset ignored, the last would
    // be 4 + 20 = 24.
    EXPECT_EQ(o[0], 11.0f);
    EXPECT_EQ(o[3], 44.0f);
    for (void *obj : {b9, b8, b0})
        msg<void>(obj, "release");
}

// Runs and copies of one command buffer, and command buffers of one queue,
// take effect in order; the second family's parameter block is its own.
TEST_F(Gpu, DispatchesAndCopiesRunInEncodingOrder)
{
    void *bias = pipeline("k_bias");
    ASSERT_NE(bias, nullptr);
    float v[4] = {1, 2, 3, 4};
    void *src = metal_sim_buffer_copy(dev, v, sizeof v);
    void *tmp = buffer(sizeof v, kPrivate);
    void *out = buffer(sizeof v);
    float b = 10.0f;
    NRA a{};
    // The kernel adds both the parameter (10) and this argument (100), so a run that lost either
    // block would not give 110.
    a.i[0] = 100;
    void *cb = msg(queue, "commandBuffer");
    void *enc = msg(cb, "computeCommandEncoder");
    dispatch(enc, bias, {src}, &b, 4, &a, 4, 1, {256, 1, 1});  // src += 110
    msg<void>(enc, "endEncoding");
    // The compute encoder has to be ended before the blit encoder is opened, because only one
    // encoder may be open on a command buffer at a time.
    void *blit = msg(cb, "blitCommandEncoder");
    msg<void, void *, unsigned long, void *, unsigned long, unsigned long>(
        blit, "copyFromBuffer:sourceOffset:toBuffer:destinationOffset:size:", src, 0ul, tmp, 0ul,
        16ul);
    msg<void>(blit, "endEncoding");
    enc = msg(cb, "computeCommandEncoder");
    dispatch(enc, bias, {tmp}, &b, 4, &a, 4, 1, {256, 1, 1});  // tmp += 110
    msg<void>(enc, "endEncoding");
    blit = msg(cb, "blitCommandEncoder");
    // Copies 12 bytes from byte 4, that is the second to fourth floats of tmp, to the start of
    // out.
    msg<void, void *, unsigned long, void *, unsigned long, unsigned long>(
        blit, "copyFromBuffer:sourceOffset:toBuffer:destinationOffset:size:", tmp, 4ul, out, 0ul,
        12ul);
    msg<void>(blit, "endEncoding");
    msg<void>(cb, "commit");
    const float *o = static_cast<const float *>(msg(out, "contents"));
    // The source value 2 has passed through both runs: 2 + 110 + 110 = 222. If the last copy ran
    // before the second dispatch it would be 112.
    EXPECT_EQ(o[0], 222.0f);
    EXPECT_EQ(o[2], 224.0f);
    // The copy stops at 12 bytes, so the fourth float keeps the zero the buffer was created with.
    EXPECT_EQ(o[3], 0.0f);
    for (void *obj : {out, tmp, src})
        msg<void>(obj, "release");
}

#if NARV_TEST_SANITIZE || NARV_TEST_TSAN
// Dispatches the kernel `name` of `text` over a gw x gh grid on a buffer of 4
// floats and waits for it.
void run_kernel(const char *text, const char *name, int gw, int gh, MetalSimSize groups,
                MetalSimSize threads)
{
    // This runs outside the Gpu fixture, in the child process of a death test, so it provides its
    // own autorelease pool, device and queue.
    void *pool = objc_autoreleasePoolPush();
    void *dev = metal_sim_default_device();
    void *q = msg(dev, "newCommandQueue");
    void *err = nullptr;
    void *l = msg<void *, void *, void *, void **>(dev, "newLibraryWithSource:options:error:",
                                                   str(text), nullptr, &err);
    void *fn = msg<void *, void *>(l, "newFunctionWithName:", str(name));
    void *pso = msg<void *, void *, void **>(dev, "newComputePipelineStateWithFunction:error:",
                                             fn, &err);
    // 16 bytes are 4 floats whatever grid is asked for; the caller chooses gw and gh to stay
    // within or run past them.
    void *b = msg<void *, unsigned long, unsigned long>(dev, "newBufferWithLength:options:",
                                                        16ul, 0ul);
    void *cb = msg(q, "commandBuffer");
    void *enc = msg(cb, "computeCommandEncoder");
    NRA a{};
    a.gw = gw;
    a.gh = gh;
    msg<void, void *>(enc, "setComputePipelineState:", pso);
    msg<void, void *, unsigned long, unsigned long>(enc, "setBuffer:offset:atIndex:", b, 0ul, 0ul);
    msg<void, const void *, unsigned long, unsigned long>(enc, "setBytes:length:atIndex:", &a,
                                                          sizeof a, 11ul);
    msg<void, MetalSimSize, MetalSimSize>(enc, "dispatchThreadgroups:threadsPerThreadgroup:",
                                          groups, threads);
    msg<void>(enc, "endEncoding");
    msg<void>(cb, "commit");
    // Waits so that the kernel has finished, and a sanitizer has had its chance to report, before
    // the caller goes on to exit.
    msg<void>(cb, "waitUntilCompleted");
    objc_autoreleasePoolPop(pool);
}
#endif

#if NARV_TEST_SANITIZE
// In the sanitizer build a kernel that writes past its buffer is caught
// (k_count over 8 threads on a buffer of 4 floats).
TEST(GpuDeathTest, KernelWritingPastItsBufferIsCaughtUnderSanitizer)
{
    // The threadsafe style starts the test binary afresh for the child instead of only forking,
    // which matters in a process that may already have worker threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The grid is 8 cells wide, so cells 4 to 7 write at bytes 16 to 31 of a 16-byte buffer. The
    // pattern is the name the address sanitizer prints for such a write.
    EXPECT_DEATH(run_kernel(kKernelText, "k_count", 8, 1, MetalSimSize{1, 1, 1},
                            MetalSimSize{8, 1, 1}),
                 "heap-buffer-overflow");
}
#endif

#if NARV_TEST_TSAN
// In the thread-sanitizer build a race inside a kernel is seen: every thread
// adds into the same value, over a grid large enough to be spread over
// several threads (the report makes the process end with the sanitizer's
// exit code).
TEST(GpuDeathTest, KernelRaceIsCaughtUnderThreadSanitizer)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string text =
        std::string(kKernelText) + "\nNR_KERNEL(k_race)\n{\n    b0[0] += 1.0f;\n}\n";
    // 64 groups of 16 threads make a width of 1024, and 256 groups of one row make the height. The
    // worker count is set inside the statement so that it applies in the child. Thread sanitizer
    // turns the exit code into 66 if it has reported a race; without one, exit(0) would go through
    // and fail the test.
    EXPECT_EXIT(
        {
            metal_sim_set_threads(4);
            run_kernel(text.c_str(), "k_race", 1024, 256, MetalSimSize{64, 256, 1},
                       MetalSimSize{16, 1, 1});
            exit(0);
        },
        ::testing::ExitedWithCode(66), "data race");
}
#endif

// ---------------------------------------------------------------------------
// Buffers and blits

TEST_F(Gpu, BuffersHaveTheirLengthStorageAndContents)
{
    void *s = buffer(100);
    void *p = buffer(256, kPrivate);
    EXPECT_EQ(msg<unsigned long>(s, "length"), 100u);
    EXPECT_EQ(msg<unsigned long>(s, "storageMode"), (unsigned long)MSIM_STORAGE_SHARED);
    EXPECT_EQ(msg<unsigned long>(p, "storageMode"), (unsigned long)MSIM_STORAGE_PRIVATE);
    ASSERT_NE(msg(s, "contents"), nullptr);
    EXPECT_EQ(msg(p, "contents"), nullptr);
    // The last byte is checked to show that the zero fill reaches the full requested length of
    // 100.
    EXPECT_EQ(static_cast<unsigned char *>(msg(s, "contents"))[99], 0);

    // Wrapped host memory is used in place and stays the host's.
    std::vector<float> img(64, 1.5f);
    void *w = metal_sim_buffer_wrap(dev, img.data(), img.size() * 4);
    // Equal pointers show that nothing was copied, so the vector must outlive the wrapper; it
    // does, since w is released at the end of the test body.
    EXPECT_EQ(msg(w, "contents"), img.data());
    float back[2] = {0, 0};
    // Byte offset 4 with 8 bytes reads img[1] and img[2].
    EXPECT_EQ(metal_sim_buffer_read(w, 4, back, 8), 0);
    EXPECT_EQ(back[1], 1.5f);
    // 250 + 8 = 258 passes the end of the 256-byte buffer, so the read is refused with -1.
    EXPECT_EQ(metal_sim_buffer_read(w, 250, back, 8), -1);
    // Host writes through the simulator's function work on private storage too, although its
    // contents pointer is null.
    EXPECT_EQ(metal_sim_buffer_write(p, 0, back, 8), 0);
    EXPECT_EQ(metal_sim_buffer_length(p), 256u);
    for (void *o : {w, p, s})
        msg<void>(o, "release");
}

TEST_F(Gpu, BlitOutsideABufferEndsTheCommandBufferInError)
{
    // Marks the faults raised below as intended.
    expect_faults = true;
    void *a = buffer(64);
    void *b = buffer(32);
    struct Case {
        // Source offset, destination offset and size, against a source of 64 bytes and a
        // destination of 32. The first case is one byte too long for the destination, the second
        // ends at 68 in the source, the third at 34 in the destination. In the last, offset plus
        // size wraps round to 1, so a range check that simply adds them would let it pass.
        unsigned long so, dof, size;
    } cases[] = {{0, 0, 33}, {60, 0, 8}, {0, 30, 4}, {~0ul, 0, 2}};
    for (const Case &c : cases) {
        // Clears the counter so that the exact count of 1 below belongs to this case alone.
        metal_sim_reset_faults();
        void *cb = msg(queue, "commandBuffer");
        void *blit = msg(cb, "blitCommandEncoder");
        msg<void, void *, unsigned long, void *, unsigned long, unsigned long>(
            blit, "copyFromBuffer:sourceOffset:toBuffer:destinationOffset:size:", a, c.so, b,
            c.dof, c.size);
        msg<void>(blit, "endEncoding");
        msg<void>(cb, "commit");
        EXPECT_EQ(metal_sim_faults(MSIM_FAULT_BLIT), 1) << c.so << " " << c.dof << " " << c.size;
        EXPECT_EQ(msg<unsigned long>(cb, "status"), (unsigned long)MSIM_STATUS_ERROR);
        void *err = msg(cb, "error");
        ASSERT_NE(err, nullptr);
        EXPECT_NE(text_of(msg(err, "localizedDescription")).find("outside"), std::string::npos);
    }
    msg<void>(b, "release");
    msg<void>(a, "release");
}

// ---------------------------------------------------------------------------
// Command buffers

TEST_F(Gpu, CommandBufferLabelStatusAndTiming)
{
    void *cb = msg(queue, "commandBuffer");
    msg<void, void *>(cb, "setLabel:", str("NARV Vistrel"));
    EXPECT_EQ(text_of(msg(cb, "label")), "NARV Vistrel");
    EXPECT_EQ(msg(cb, "device"), dev);
    EXPECT_EQ(msg<unsigned long>(cb, "status"), (unsigned long)MSIM_STATUS_NOT_ENQUEUED);
    EXPECT_EQ(msg(cb, "error"), nullptr);
    // Both times read 0 until the command buffer has run.
    EXPECT_EQ(msg<double>(cb, "GPUStartTime"), 0.0);
    EXPECT_EQ(msg<double>(cb, "GPUEndTime"), 0.0);
    msg<void>(cb, "commit");  // an empty command buffer completes too
    msg<void>(cb, "waitUntilCompleted");
    EXPECT_EQ(msg<unsigned long>(cb, "status"), (unsigned long)MSIM_STATUS_COMPLETED);
    EXPECT_EQ(msg(cb, "error"), nullptr);
    double t0 = msg<double>(cb, "GPUStartTime"), t1 = msg<double>(cb, "GPUEndTime");
    EXPECT_GT(t0, 0.0);
    // The end time must be strictly later than the start even though no work was encoded, so code
    // that divides by the duration gets no zero.
    EXPECT_GT(t1, t0);
    EXPECT_LT(t1 - t0, 10.0);
}

// Deferred mode: commit queues the work; it runs at wait, at finish, or when
// a later command buffer of the same queue runs, in commit order.
TEST_F(Gpu, DeferredCommandBuffersRunAtWaitInCommitOrder)
{
    void *bias = pipeline("k_bias");
    ASSERT_NE(bias, nullptr);
    // Switched on before the first commit, since it is commit that either runs the work or queues
    // it.
    metal_sim_set_deferred(1);
    float v = 1.0f;
    void *buf = metal_sim_buffer_copy(dev, &v, 4);
    // The pointer leads to the buffer's live memory, so the later reads of o[0] show which command
    // buffers have run so far.
    const float *o = static_cast<const float *>(msg(buf, "contents"));
    NRA a{};
    // Encodes and commits one addition. The parameter amount is gone by the time a deferred
    // command buffer runs, so this works only because setBytes takes a copy of the bytes while
    // encoding.
    auto add = [&](float amount) {
        void *cb = msg(queue, "commandBuffer");
        void *enc = msg(cb, "computeCommandEncoder");
        dispatch(enc, bias, {buf}, &amount, 4, &a, 1, 1, {1, 1, 1});
        msg<void>(enc, "endEncoding");
        msg<void>(cb, "commit");
        return cb;
    };
    void *c1 = add(1.0f);
    EXPECT_EQ(msg<unsigned long>(c1, "status"), (unsigned long)MSIM_STATUS_COMMITTED);
    EXPECT_EQ(msg<double>(c1, "GPUEndTime"), 0.0);
    EXPECT_EQ(o[0], 1.0f);  // not run yet
    void *c2 = add(10.0f);
    void *c3 = add(100.0f);
    msg<void>(c2, "waitUntilCompleted");  // runs c1 then c2
    // 1 + 1 + 10 = 12. If c2 had run without c1 it would be 11, and if c3 had run too, 112.
    EXPECT_EQ(o[0], 12.0f);
    EXPECT_EQ(msg<unsigned long>(c1, "status"), (unsigned long)MSIM_STATUS_COMPLETED);
    EXPECT_EQ(msg<unsigned long>(c3, "status"), (unsigned long)MSIM_STATUS_COMMITTED);
    EXPECT_LE(msg<double>(c1, "GPUEndTime"), msg<double>(c2, "GPUStartTime"));
    // Finishing the queue runs what is still waiting, here only c3, without a wait on that command
    // buffer.
    metal_sim_finish(queue);
    EXPECT_EQ(o[0], 112.0f);
    EXPECT_EQ(msg<unsigned long>(c3, "status"), (unsigned long)MSIM_STATUS_COMPLETED);
    msg<void>(buf, "release");
}

// Encoder and command buffer misuse is counted and survivable.
TEST_F(Gpu, EncoderOrderFaults)
{
    expect_faults = true;
    // One misuse with the text its fault must contain. run is a plain function pointer, so the
    // lambdas cannot capture and get the queue as an argument.
    struct Step {
        const char *what;
        void (*run)(void *queue);
        const char *fault_text;
    } steps[] = {
        {"commit with an open encoder",
         [](void *q) {
             void *cb = msg(q, "commandBuffer");
             msg(cb, "computeCommandEncoder");
             msg<void>(cb, "commit");
         },
         "open encoder"},
        {"second encoder while one is open",
         [](void *q) {
             void *cb = msg(q, "commandBuffer");
             msg(cb, "computeCommandEncoder");
             void *b = msg(cb, "blitCommandEncoder");
             msg<void>(b, "endEncoding");
         },
         "another encoder is open"},
        {"use after endEncoding",
         [](void *q) {
             void *cb = msg(q, "commandBuffer");
             void *e = msg(cb, "computeCommandEncoder");
             msg<void>(e, "endEncoding");
             msg<void>(e, "endEncoding");
         },
         "ended compute encoder"},
        {"wait before commit",
         [](void *q) { msg<void>(msg(q, "commandBuffer"), "waitUntilCompleted"); },
         "never committed"},
        {"commit twice",
         [](void *q) {
             void *cb = msg(q, "commandBuffer");
             msg<void>(cb, "commit");
             msg<void>(cb, "commit");
         },
         "committed twice"},
        {"encoder after commit",
         [](void *q) {
             void *cb = msg(q, "commandBuffer");
             msg<void>(cb, "commit");
             // The request must yield nullptr, so no encoder can add work to a command buffer that
             // is already committed.
             EXPECT_EQ(msg(cb, "blitCommandEncoder"), nullptr);
         },
         "after commit"},
        {"dispatch without pipeline",
         [](void *q) {
             void *cb = msg(q, "commandBuffer");
             void *e = msg(cb, "computeCommandEncoder");
             msg<void, MetalSimSize, MetalSimSize>(
                 e, "dispatchThreadgroups:threadsPerThreadgroup:", MetalSimSize{1, 1, 1},
                 MetalSimSize{1, 1, 1});
             msg<void>(e, "endEncoding");
             msg<void>(cb, "commit");
             // The fault arises while encoding, but it is remembered and makes the whole command
             // buffer end in error once committed.
             EXPECT_EQ(msg<unsigned long>(cb, "status"), (unsigned long)MSIM_STATUS_ERROR);
         },
         "without a compute pipeline"},
    };
    for (const Step &s : steps) {
        metal_sim_reset_faults();
        // A pool of its own makes the command buffers and encoders dropped by this step go away
        // before the faults are read, not at some later point in another step.
        void *pool = objc_autoreleasePoolPush();
        s.run(queue);
        objc_autoreleasePoolPop(pool);
        // At least one, not exactly one, because releasing an encoder that is still open adds a
        // further fault. The argument -1 counts faults of all kinds.
        EXPECT_GE(metal_sim_faults(-1), 1) << s.what;
        std::string f = last_fault();
        // The encoder left open in the second case faults again when released.
        bool found = f.find(s.fault_text) != std::string::npos ||
                     f.find("without endEncoding") != std::string::npos;
        EXPECT_TRUE(found) << s.what << ": " << f;
    }
}

TEST_F(Gpu, DispatchChecksThreadgroupAndArgumentBlock)
{
    expect_faults = true;
    void *pso = pipeline("k_count");
    ASSERT_NE(pso, nullptr);
    EXPECT_EQ(msg<unsigned long>(pso, "maxTotalThreadsPerThreadgroup"), 1024u);
    EXPECT_EQ(msg<unsigned long>(pso, "threadExecutionWidth"), 32u);
    void *b = buffer(4096);
    NRA a{};
    a.gw = a.gh = 1;
    struct Case {
        MetalSimSize threads;
        bool with_args;
    } cases[] = {{{64, 32, 1}, true}, {{0, 1, 1}, true}, {{1, 1, 1}, false}};
    for (const Case &c : cases) {
        metal_sim_reset_faults();
        void *cb = msg(queue, "commandBuffer");
        void *e = msg(cb, "computeCommandEncoder");
        msg<void, void *>(e, "setComputePipelineState:", pso);
        msg<void, void *, unsigned long, unsigned long>(e, "setBuffer:offset:atIndex:", b, 0ul,
                                                        0ul);
        if (c.with_args)
            msg<void, const void *, unsigned long, unsigned long>(e, "setBytes:length:atIndex:",
                                                                  &a, sizeof a, 11ul);
        msg<void, MetalSimSize, MetalSimSize>(e, "dispatchThreadgroups:threadsPerThreadgroup:",
                                              MetalSimSize{1, 1, 1}, c.threads);
        msg<void>(e, "endEncoding");
        msg<void>(cb, "commit");
        EXPECT_EQ(metal_sim_faults(MSIM_FAULT_DISPATCH), 1) << c.threads.width;
        EXPECT_EQ(msg<unsigned long>(cb, "status"), (unsigned long)MSIM_STATUS_ERROR);
    }
    // The buffer still holds its initial zero, so none of the refused dispatches reached k_count,
    // which would have added one.
    EXPECT_EQ(static_cast<float *>(msg(b, "contents"))[0], 0.0f);  // nothing ran
    // setBytes above 4 KiB is refused.
    metal_sim_reset_faults();
    // One byte more than the 4096 that setBytes accepts.
    std::vector<unsigned char> big(4097);
    void *cb = msg(queue, "commandBuffer");
    void *e = msg(cb, "computeCommandEncoder");
    msg<void, const void *, unsigned long, unsigned long>(e, "setBytes:length:atIndex:",
                                                          big.data(), 4097ul, 10ul);
    msg<void>(e, "endEncoding");
    // The refusal is counted during encoding, so no commit is needed to see it.
    EXPECT_EQ(metal_sim_faults(MSIM_FAULT_ARGUMENT), 1);

    // Limits set on the device reach the pipelines made afterwards.
    metal_sim_device_set_limits(dev, 256, 16);
    void *p2 = pipeline("k_hash");
    EXPECT_EQ(msg<unsigned long>(p2, "maxTotalThreadsPerThreadgroup"), 256u);
    EXPECT_EQ(msg<unsigned long>(p2, "threadExecutionWidth"), 16u);
    // Puts back the values checked at the start of this test. The default device is one shared
    // object, so lowered limits would otherwise carry over into later tests.
    metal_sim_device_set_limits(dev, 1024, 32);
    msg<void>(b, "release");
}

// ---------------------------------------------------------------------------
// Fault injection

TEST_F(Gpu, InjectedFailures)
{
    // The library and this function are obtained before any injection is armed, so the later steps
    // have valid objects to work with.
    ensure_lib();
    void *fn = msg<void *, void *>(lib, "newFunctionWithName:", str("k_count"));
    ASSERT_NE(fn, nullptr);

    // The second argument is how many calls to let through first and the third how many to fail
    // after that. Here -1 keeps failing until the injection is set again, and a count of 0
    // switches it off.
    metal_sim_inject(MSIM_INJECT_NO_DEVICE, 0, -1);
    EXPECT_EQ(MTLCreateSystemDefaultDevice(), nullptr);
    EXPECT_EQ(MTLCreateSystemDefaultDevice(), nullptr);
    metal_sim_inject(MSIM_INJECT_NO_DEVICE, 0, 0);
    void *d = MTLCreateSystemDefaultDevice();
    // The same device object comes back, but with a reference of its own, hence the release that
    // follows.
    EXPECT_EQ(d, dev);
    msg<void>(d, "release");

    std::string m;
    metal_sim_inject(MSIM_INJECT_COMPILE, 0, 1);
    EXPECT_EQ(compile(kKernelText, 0, &m), nullptr);
    EXPECT_NE(m.find("injected"), std::string::npos) << m;
    void *again = compile(kKernelText, 0, &m);  // only the one
    EXPECT_NE(again, nullptr) << m;
    msg<void>(again, "release");

    // With 1 and 1 the first lookup passes, the second fails and the third passes again, although
    // all three names exist.
    metal_sim_inject(MSIM_INJECT_MISSING_KERNEL, 1, 1);  // the second lookup fails
    void *f1 = msg<void *, void *>(lib, "newFunctionWithName:", str("k_hash"));
    void *f2 = msg<void *, void *>(lib, "newFunctionWithName:", str("k_count"));
    void *f3 = msg<void *, void *>(lib, "newFunctionWithName:", str("k_bias"));
    EXPECT_NE(f1, nullptr);
    EXPECT_EQ(f2, nullptr);
    EXPECT_NE(f3, nullptr);
    msg<void>(f1, "release");
    msg<void>(f3, "release");

    metal_sim_inject(MSIM_INJECT_PIPELINE, 0, 1);
    void *err = nullptr;
    EXPECT_EQ((msg<void *, void *, void **>(dev, "newComputePipelineStateWithFunction:error:", fn,
                                            &err)),
              nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(text_of(msg(err, "localizedDescription")).find("injected"), std::string::npos);

    // Two failures are spent on a private and a shared buffer alike, so the third request succeeds
    // and gives the buffer used further down.
    metal_sim_inject(MSIM_INJECT_ALLOC, 0, 2);
    EXPECT_EQ(buffer(256, kPrivate), nullptr);
    EXPECT_EQ(buffer(256), nullptr);
    void *b = buffer(256);
    EXPECT_NE(b, nullptr);

    metal_sim_inject(MSIM_INJECT_COMMAND_BUFFER, 0, 1);
    EXPECT_EQ(msg(queue, "commandBuffer"), nullptr);
    void *cb = msg(queue, "commandBuffer");
    ASSERT_NE(cb, nullptr);
    // Compute and blit encoders draw on the same count. The command buffer stays usable
    // afterwards, and the blit encoder opened below comes from it.
    metal_sim_inject(MSIM_INJECT_ENCODER, 0, 2);
    EXPECT_EQ(msg(cb, "computeCommandEncoder"), nullptr);
    EXPECT_EQ(msg(cb, "blitCommandEncoder"), nullptr);

    // A command buffer that ends in error runs none of its work.
    float one = 1.0f;
    void *src = metal_sim_buffer_copy(dev, &one, 4);
    void *blit = msg(cb, "blitCommandEncoder");
    msg<void, void *, unsigned long, void *, unsigned long, unsigned long>(
        blit, "copyFromBuffer:sourceOffset:toBuffer:destinationOffset:size:", src, 0ul, b, 0ul,
        4ul);
    msg<void>(blit, "endEncoding");
    // Armed after encoding is complete, so the blit itself is valid and the error can come only
    // from the injection at commit.
    metal_sim_inject(MSIM_INJECT_CMDBUF_ERROR, 0, 1);
    msg<void>(cb, "commit");
    msg<void>(cb, "waitUntilCompleted");
    EXPECT_EQ(msg<unsigned long>(cb, "status"), (unsigned long)MSIM_STATUS_ERROR);
    void *cerr = msg(cb, "error");
    ASSERT_NE(cerr, nullptr);
    EXPECT_NE(text_of(msg(cerr, "localizedDescription")).find("injected"), std::string::npos);
    EXPECT_NE(msg<long>(cerr, "code"), 0);
    // A failed command buffer still reports a start and a later end time.
    EXPECT_GT(msg<double>(cb, "GPUEndTime"), msg<double>(cb, "GPUStartTime"));
    // The blit would have put 1.0 here; the zero shows that it was not carried out.
    EXPECT_EQ(static_cast<float *>(metal_sim_buffer_memory(b))[0], 0.0f);

    EXPECT_EQ(metal_sim_faults(-1), 0);  // injected failures are not misuse
    for (void *o : {src, b, fn})
        msg<void>(o, "release");
}

}  // namespace
