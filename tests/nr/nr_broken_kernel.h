/* A kernel text that does not compile as C: the build of its target must
 * fail. */
typedef struct BKP { int W; } BKP;
#define NR_P BKP
#include "nr_prelude.h"

NR_KERNEL(k_broken)
{
    b0[x] = nr_kernel_text_undeclared_marker;
}

#define BK_KERNEL_LIST(X) X(k_broken)
