// The Objective-C side of the stand-in: the message trampoline, reference
// counts, autorelease pools, strings, and loading the library by path.
#include "msim_test.h"
#include "metal_sim_path.h"

#include <dlfcn.h>

#include <cstring>
#include <thread>

using namespace msim;

namespace {

using Objc = Fixture;

// Structs passed by value (on the stack), a seventh integer argument on the
// stack, double and integer results all reach the method through the
// trampoline as the caller cast them.
TEST_F(Objc, TrampolinePassesStructsByValueAndReturnsDoubles)
{
    // The default device comes back holding a reference that the caller owns, so it joins the
    // release loop at the end of the test.
    void *dev = metal_sim_default_device();
    ASSERT_NE(dev, nullptr);
    void *q = msg(dev, "newCommandQueue");
    void *opts = msg(msg(objc_getClass("MTLCompileOptions"), "alloc"), "init");
    // The argument type is spelled out because deduction from a plain 0 would give int, and the
    // function type used for the call would then not match a signed char parameter.
    msg<void, signed char>(opts, "setFastMathEnabled:", 0);
    EXPECT_EQ(msg<signed char>(opts, "fastMathEnabled"), 0);
    void *err = nullptr;
    // The source string is autoreleased and lives until the fixture's pool is popped. The options
    // were made with alloc and init, so this test owns them and can release them as soon as the
    // build returns.
    void *lib = msg<void *, void *, void *, void **>(dev, "newLibraryWithSource:options:error:",
                                                     str(kKernelText), opts, &err);
    msg<void>(opts, "release");
    ASSERT_NE(lib, nullptr) << text_of(err ? msg(err, "localizedDescription") : nullptr);
    void *fn = msg<void *, void *>(lib, "newFunctionWithName:", str("k_count"));
    void *pso = msg<void *, void *, void **>(dev, "newComputePipelineStateWithFunction:error:",
                                             fn, &err);
    ASSERT_NE(pso, nullptr);

    const int W = 10, H = 3;
    // One float for each grid cell: 10 * 3 * 4 = 120 bytes. The kernel adds 1 to its cell, so a
    // cell visited once from zero ends at 1.
    void *out = msg<void *, unsigned long, unsigned long>(dev, "newBufferWithLength:options:",
                                                          W * H * 4ul, 0ul);
    void *cb = msg(q, "commandBuffer");
    void *enc = msg(cb, "computeCommandEncoder");
    msg<void, void *>(enc, "setComputePipelineState:", pso);
    msg<void, void *, unsigned long, unsigned long>(enc, "setBuffer:offset:atIndex:", out, 0ul,
                                                    0ul);
    NRA a{};
    a.gw = W;
    a.gh = H;
    msg<void, const void *, unsigned long, unsigned long>(enc, "setBytes:length:atIndex:", &a,
                                                          sizeof a, 11ul);
    // The group counts are rounded up to cover the 10 x 3 grid: 3 groups of 4 give 12 columns and
    // 2 groups of 2 give 4 rows. The extra two columns and one row lie outside the grid.
    MetalSimSize groups{3, 2, 1}, threads{4, 2, 1};
    msg<void, MetalSimSize, MetalSimSize>(enc, "dispatchThreadgroups:threadsPerThreadgroup:",
                                          groups, threads);
    msg<void>(enc, "endEncoding");
    // Before the commit nothing has run, so the start time must still read zero.
    EXPECT_EQ(msg<double>(cb, "GPUStartTime"), 0.0);
    // No wait follows the commit. The status, times and dispatch record read below rely on the
    // work having finished inside this call, with deferred mode turned off by the fixture's SetUp.
    msg<void>(cb, "commit");

    MetalSimDispatch d;
    // The sizes are read back field by field, so a struct shifted or cut short on its way through
    // the trampoline shows up as a wrong number here.
    ASSERT_EQ(metal_sim_last_dispatch(&d), 0);
    EXPECT_STREQ(d.kernel, "k_count");
    EXPECT_EQ(d.groups.width, 3u);
    EXPECT_EQ(d.groups.height, 2u);
    EXPECT_EQ(d.groups.depth, 1u);
    EXPECT_EQ(d.threads.width, 4u);
    EXPECT_EQ(d.threads.height, 2u);
    EXPECT_EQ(d.threads.depth, 1u);

    double t0 = msg<double>(cb, "GPUStartTime");
    double t1 = msg<double>(cb, "GPUEndTime");
    EXPECT_GT(t0, 0.0);
    EXPECT_GT(t1, t0);
    EXPECT_EQ(msg<unsigned long>(cb, "status"), (unsigned long)MSIM_STATUS_COMPLETED);

    // copyFromBuffer:sourceOffset:toBuffer:destinationOffset:size: has its
    // seventh integer argument on the stack.
    void *dst = msg<void *, unsigned long, unsigned long>(dev, "newBufferWithLength:options:",
                                                          64ul, 0ul);
    void *cb2 = msg(q, "commandBuffer");
    void *blit = msg(cb2, "blitCommandEncoder");
    // Receiver and selector count as the first two arguments, which makes the size the seventh.
    // Offsets are in bytes: 12 bytes from offset 4 are out[1] to out[3], and they land at offset 8
    // in dst[2] to dst[4]. The neighbours dst[1] and dst[5] must stay zero, which catches a wrong
    // offset or size.
    msg<void, void *, unsigned long, void *, unsigned long, unsigned long>(
        blit, "copyFromBuffer:sourceOffset:toBuffer:destinationOffset:size:", out, 4ul, dst, 8ul,
        12ul);
    msg<void>(blit, "endEncoding");
    msg<void>(cb2, "commit");
    const float *o = static_cast<const float *>(msg(dst, "contents"));
    EXPECT_EQ(o[1], 0.0f);
    EXPECT_EQ(o[2], 1.0f);
    EXPECT_EQ(o[4], 1.0f);
    EXPECT_EQ(o[5], 0.0f);

    // Only objects obtained as owned references are released here. The command buffers and
    // encoders are left to the fixture's pool, and TearDown then expects no live object.
    for (void *obj : {dst, out, pso, fn, lib, q, dev})
        msg<void>(obj, "release");
}

TEST_F(Objc, NilReceiverGivesZeroes)
{
    EXPECT_EQ(msg<void *>(nullptr, "device"), nullptr);
    EXPECT_EQ(msg<unsigned long>(nullptr, "length"), 0u);
    // A double travels back in a floating-point register, so zeroing the integer result alone
    // would not satisfy this line.
    EXPECT_EQ(msg<double>(nullptr, "GPUEndTime"), 0.0);
    msg<void>(nullptr, "release");
    EXPECT_EQ(metal_sim_faults(-1), 0);
}

TEST_F(Objc, UndispatchableMessagesCountFaultsAndReturnZero)
{
    expect_faults = true;
    void *s = str("abc");
    // This selector is sent to a string, which has no such method. The next case uses a name that
    // no class has, and both add to the same running count.
    EXPECT_EQ(msg<unsigned long>(s, "storageMode"), 0u);
    EXPECT_EQ(metal_sim_faults(MSIM_FAULT_SELECTOR), 1);
    EXPECT_NE(last_fault().find("[NSString storageMode]"), std::string::npos) << last_fault();

    EXPECT_EQ(msg<void *>(s, "noSuchSelectorAnywhere:"), nullptr);
    EXPECT_EQ(metal_sim_faults(MSIM_FAULT_SELECTOR), 2);

    // Plain stack memory stands in for a bad receiver. The message send and the direct release
    // each count one object fault, giving two.
    int not_an_object[8] = {0};
    EXPECT_EQ(msg<unsigned long>(not_an_object, "length"), 0u);
    objc_release(not_an_object);
    EXPECT_EQ(metal_sim_faults(MSIM_FAULT_OBJECT), 2);
}

TEST_F(Objc, ClassesAndSelectors)
{
    EXPECT_NE(objc_getClass("NSString"), nullptr);
    EXPECT_NE(objc_getClass("MTLCompileOptions"), nullptr);
    EXPECT_EQ(objc_getClass("NoSuchClass"), nullptr);
    // A selector is compared by address, so registering one name twice must give the same pointer,
    // for known and new names alike.
    EXPECT_EQ(sel_registerName("length"), sel_registerName("length"));
    EXPECT_EQ(sel_registerName("someNewName:"), sel_registerName("someNewName:"));
    EXPECT_NE(sel_registerName("length"), sel_registerName("contents"));
    // Class objects live for the process: reference messages do nothing.
    void *cls = objc_getClass("NSString");
    EXPECT_EQ(msg(cls, "retain"), cls);
    msg<void>(cls, "release");
}

TEST_F(Objc, StringsRoundTripAndCountUtf16Units)
{
    void *s = str("h\xC3\xA9llo \xF0\x9F\x98\x80");  // e-acute (2 bytes), emoji (4 bytes)
    EXPECT_EQ(text_of(s), "h\xC3\xA9llo \xF0\x9F\x98\x80");
    // The text has 11 bytes in UTF-8 but 7 characters. The first six take one UTF-16 unit each and
    // the emoji takes two, hence 8.
    EXPECT_EQ(msg<unsigned long>(s, "length"), 8u);  // 6 + a surrogate pair
    EXPECT_EQ(msg<unsigned long>(str(""), "length"), 0u);
}

TEST_F(Objc, RetainReleaseCountAndFreeAtZero)
{
    void *dev = metal_sim_device_new();
    void *b = metal_sim_buffer_copy(dev, nullptr, 16);
    EXPECT_EQ(metal_sim_live_objects(MSIM_KIND_BUFFER), 1);
    EXPECT_EQ(msg<unsigned long>(b, "retainCount"), 1u);
    // The message form and the plain function work on one shared count: 1, then 2 and 3 here, and
    // back to 1 after one release of each form.
    EXPECT_EQ(msg(b, "retain"), b);
    EXPECT_EQ(objc_retain(b), b);
    EXPECT_EQ(metal_sim_retain_count(b), 3);
    objc_release(b);
    msg<void>(b, "release");
    EXPECT_EQ(metal_sim_retain_count(b), 1);
    EXPECT_EQ(metal_sim_live_objects(MSIM_KIND_BUFFER), 1);
    msg<void>(b, "release");
    EXPECT_EQ(metal_sim_live_objects(MSIM_KIND_BUFFER), 0);
    // The pointer is stale by now and serves only as an address to look up.
    EXPECT_FALSE(metal_sim_is_object(b));
    // The buffer held the device: it is still alive until released.
    EXPECT_EQ(metal_sim_live_objects(MSIM_KIND_DEVICE), 1);
    metal_sim_release(dev);
}

TEST_F(Objc, DefaultDeviceIsOneObjectWhileHeld)
{
    void *a = MTLCreateSystemDefaultDevice();
    void *b = MTLCreateSystemDefaultDevice();
    EXPECT_EQ(a, b);
    // Each call returned the same device with one more reference, so two releases are needed
    // before it goes away.
    EXPECT_EQ(metal_sim_retain_count(a), 2);
    void *other = metal_sim_device_new();
    EXPECT_NE(other, a);
    EXPECT_FALSE(text_of(msg(a, "name")).empty());
    objc_release(other);
    objc_release(a);
    objc_release(b);
    EXPECT_EQ(metal_sim_live_objects(MSIM_KIND_DEVICE), 0);
}

TEST_F(Objc, PoolsReleaseWhatWasAutoreleasedInsideThem)
{
    void *dev = metal_sim_device_new();
    // The device itself keeps a string alive, so later counts are measured against this baseline
    // instead of zero.
    const long strings0 = metal_sim_live_objects(MSIM_KIND_STRING);  // the device's name
    void *outer = objc_autoreleasePoolPush();
    void *s1 = str("one");
    void *b = metal_sim_buffer_copy(dev, nullptr, 4);
    // This hands the creation reference to the outer pool, which is the innermost one at this
    // moment. No release of the buffer follows, or it would be released twice.
    EXPECT_EQ(objc_autorelease(b), b);
    void *inner = objc_autoreleasePoolPush();
    void *s2 = str("two");
    msg(s1, "retain");  // keep s1 beyond the pools
    EXPECT_EQ(metal_sim_live_objects(MSIM_KIND_STRING), strings0 + 2);
    // Only the second string belongs to this pool. The buffer and the first string were
    // autoreleased before it was pushed.
    objc_autoreleasePoolPop(inner);
    EXPECT_FALSE(metal_sim_is_object(s2));
    EXPECT_TRUE(metal_sim_is_object(b));
    objc_autoreleasePoolPop(outer);
    EXPECT_FALSE(metal_sim_is_object(b));
    EXPECT_TRUE(metal_sim_is_object(s1));
    EXPECT_EQ(text_of(s1), "one");
    objc_release(s1);
    objc_release(dev);
}

TEST_F(Objc, PoolOrderFaultsAreCountedNotFatal)
{
    expect_faults = true;
    // Popping an outer pool first also drains the inner one, as the real
    // runtime does, and counts a fault.
    void *outer = objc_autoreleasePoolPush();
    str("a");
    void *inner = objc_autoreleasePoolPush();
    str("b");
    objc_autoreleasePoolPop(outer);
    EXPECT_EQ(metal_sim_faults(MSIM_FAULT_POOL), 1);
    EXPECT_EQ(metal_sim_live_objects(MSIM_KIND_STRING), 0);
    // The inner token is gone now; popping it again is a fault and does nothing.
    objc_autoreleasePoolPop(inner);
    EXPECT_EQ(metal_sim_faults(MSIM_FAULT_POOL), 2);
    objc_autoreleasePoolPop(reinterpret_cast<void *>(0x12345));
    EXPECT_EQ(metal_sim_faults(MSIM_FAULT_POOL), 3);

    // A pool is popped on the thread that pushed it.
    void *mine = objc_autoreleasePoolPush();
    // The join comes first so that the fault is counted before it is read. The refused pop leaves
    // the pool open, and the proper pop below adds no further fault.
    std::thread([mine] { objc_autoreleasePoolPop(mine); }).join();
    EXPECT_EQ(metal_sim_faults(MSIM_FAULT_POOL), 4);
    objc_autoreleasePoolPop(mine);
    EXPECT_EQ(metal_sim_faults(MSIM_FAULT_POOL), 4);
}

TEST_F(Objc, AutoreleaseWithoutPoolAndOpenPoolAtThreadExit)
{
    expect_faults = true;
    // Pools belong to a thread, so the fixture's pool on the test thread does not serve this one.
    std::thread([] {
        str("no pool here");  // kept until the thread ends
        EXPECT_EQ(metal_sim_faults(MSIM_FAULT_NO_POOL), 1);
        EXPECT_EQ(metal_sim_live_objects(MSIM_KIND_STRING), 1);
    }).join();
    EXPECT_EQ(metal_sim_live_objects(MSIM_KIND_STRING), 0);

    std::thread([] {
        objc_autoreleasePoolPush();
        str("left open");
    }).join();
    // The missing pool above was counted under its own kind, so this is the first pool fault. It
    // is raised as the thread ends, which the join waits for.
    EXPECT_EQ(metal_sim_faults(MSIM_FAULT_POOL), 1);
    EXPECT_NE(last_fault().find("thread ended"), std::string::npos) << last_fault();
    EXPECT_EQ(metal_sim_live_objects(MSIM_KIND_STRING), 0);
}

// The runtime loads the library by its build path with lazy, local binding
// and resolves the six entry points by name; they are the ones linked here.
TEST(ObjcLoader, LibraryLoadsByBuildPathAndExportsTheEntryPoints)
{
    // The test program is already linked with this library, so loading the same file yields the
    // loaded copy and the addresses below can be compared directly.
    void *h = dlopen(NARV_METAL_SIM_LIB, RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    struct {
        const char *name;
        void *linked;
    } syms[] = {
        {"objc_getClass", reinterpret_cast<void *>(&objc_getClass)},
        {"sel_registerName", reinterpret_cast<void *>(&sel_registerName)},
        {"objc_msgSend", reinterpret_cast<void *>(&objc_msgSend)},
        {"objc_autoreleasePoolPush", reinterpret_cast<void *>(&objc_autoreleasePoolPush)},
        {"objc_autoreleasePoolPop", reinterpret_cast<void *>(&objc_autoreleasePoolPop)},
        {"MTLCreateSystemDefaultDevice", reinterpret_cast<void *>(&MTLCreateSystemDefaultDevice)},
        {"objc_retain", reinterpret_cast<void *>(&objc_retain)},
        {"objc_release", reinterpret_cast<void *>(&objc_release)},
    };
    for (const auto &s : syms)
        EXPECT_EQ(dlsym(h, s.name), s.linked) << s.name;
    // Internal helpers stay hidden.
    EXPECT_EQ(dlsym(h, "sim_msg_lookup"), nullptr);
    dlclose(h);
}

}  // namespace
