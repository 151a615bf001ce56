// NR_EMU_GARBAGE: this executable runs with NR_EMU_GARBAGE=1 (set by CTest)
// from process start.
#include "nr.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

void expect_all_quiet_nan(NRBuffer b, size_t floats)
{
    ASSERT_NE(nullptr, b);
    for (size_t i = 0; i < floats; ++i) {
        uint32_t bits;
        memcpy(&bits, static_cast<const char *>(b) + 4 * i, 4);
        ASSERT_EQ(0x7FC00000u, bits) << "float " << i;
    }
}

TEST(EmuGarbage, FreshBuffersAreQuietNaNAndTheSwitchIsReadOnce)
{
    const char *v = getenv("NR_EMU_GARBAGE");
    ASSERT_TRUE(v && v[0] == '1') << "run through CTest";
    NREmuContext ctx = {nullptr, 0, 0};
    NRBackend ops;
    nr_emu_backend(&ctx, &ops);

    NRBuffer a = ops.alloc(ops.ctx, 10);  // 3 floats
    expect_all_quiet_nan(a, 3);
    void *cpu = nullptr;
    NRBuffer s = ops.alloc_shared(ops.ctx, 0, &cpu);
    expect_all_quiet_nan(s, 1);

    // Turning it off now changes nothing in this process.
    setenv("NR_EMU_GARBAGE", "0", 1);
    NRBuffer later = ops.alloc(ops.ctx, 64);
    expect_all_quiet_nan(later, 16);

    // Uploads fill what they copy; the rest keeps the pattern.
    const float one = 1.0f;
    NRBuffer u = nr_upload(&ops, &one, 3);
    ASSERT_NE(nullptr, u);
    EXPECT_EQ(0, memcmp(u, &one, 3));

    for (NRBuffer b : {a, s, later, u})
        ops.release(ops.ctx, b);
}

}  // namespace
