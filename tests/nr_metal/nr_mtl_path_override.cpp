// A runtime variant for tests: every library path fixed at NR_TEST_MTL_LIB
// (a build-time constant) instead of the build's own.
#include "nr_objc.h"

extern "C" const char *nr_mtl_library_path(int which)
{
    (void)which;
    return NR_TEST_MTL_LIB;
}
