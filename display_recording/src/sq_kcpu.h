/* Native CPU entries of the screen kernels (sq_kcpu.c). */
#ifndef NARV_SQ_KCPU_H
#define NARV_SQ_KCPU_H

#include "nr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The CPU entry of screen kernel `kernel`: a native one where there is one
 * (the same bits as the kernel text's thunk), else that thunk; none outside
 * the kernel list. */
NRThunk sq_cpu_thunk(int kernel);

#ifdef __cplusplus
}
#endif

#endif
