/* C build of a kernel text: expansions of a kernel list.  Included by the
 * source that narv_kernel_text() generates, after the kernel text itself
 * (compiled as C), so `name##_body` of every listed kernel is in scope.
 *
 *   LIST(NR_THUNK_DEFINE)                       one thunk per kernel
 *   const NRThunk tab[] = { LIST(NR_THUNK_ENTRY) };
 *   const char *const names[] = { LIST(NR_NAME_ENTRY) };
 *
 * All three follow the list's order, so kernel id k is the k-th list entry,
 * the k-th thunk and the k-th name.  The thunk passes the parameter block on
 * as `const void *`, which C converts to the body's own `const NR_P *`, so
 * each family's kernels read the block of their own family. */
#ifndef NR_THUNKS_H
#define NR_THUNKS_H

#include "nr.h"

#define NR_THUNK_DEFINE(name)                                                  \
    static void name##_thunk(int x0, int x1, int y, float *const slots[8],     \
                             const void *params, const NRA *args)              \
    {                                                                          \
        int x;                                                                 \
        for (x = x0; x < x1; ++x)                                              \
            name##_body(x, y, slots[0], slots[1], slots[2], slots[3],          \
                        slots[4], slots[5], slots[6], slots[7], params, args); \
    }

#define NR_THUNK_ENTRY(name) name##_thunk,
#define NR_NAME_ENTRY(name) #name,

#endif /* NR_THUNKS_H */
