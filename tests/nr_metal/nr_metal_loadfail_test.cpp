// A runtime whose fixed library path does not lead to Metal: every Metal entry
// point reports failure, says why, and tries to load only once.
#include "nr.h"
#include "nr_objc.h"

#include <gtest/gtest.h>

#include <string>

TEST(NrMetalLoadFail, EveryEntryPointFailsWithTheLoaderText)
{
    EXPECT_EQ(std::string(nr_mtl_status()), "Metal not initialised");
    EXPECT_EQ(std::string(nr_mtl_library_path(NR_LIB_METAL)), NR_TEST_MTL_LIB);
    EXPECT_EQ(nr_mtl_available(), 0);
    std::string st = nr_mtl_status();
#if NR_TEST_EXPECT_DLOPEN
    EXPECT_EQ(st.rfind("dlopen failed: ", 0), 0u) << st;
    EXPECT_NE(st.find(NR_TEST_MTL_LIB), std::string::npos) << st;
#else
    EXPECT_EQ(st, "objc/Metal symbols missing");
#endif
    EXPECT_EQ(rt_load(), 0);
    EXPECT_EQ(nr_objc_api(), nullptr);

    static const NRKernelSet kSet = {"NARV Vistrel (CPU fallback)", nullptr, nullptr, 0};
    int not_a_queue = 0;
    EXPECT_EQ(nr_mtl_open(&kSet, nullptr), nullptr);
    EXPECT_EQ(nr_mtl_open(&kSet, &not_a_queue), nullptr);  // never touched
    EXPECT_EQ(nr_mtl_length(&not_a_queue), 0u);
    EXPECT_EQ(nr_mtl_length(nullptr), 0u);
    EXPECT_EQ(nr_mtl_gpu_ms(), -1.0);
    EXPECT_EQ(nr_mtl_close(nullptr, 1), -1);
    nr_mtl_abort(nullptr);
    EXPECT_EQ(std::string(nr_mtl_status()), st) << "the first text stays";
}
