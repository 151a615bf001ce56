// Recording look on a backend: the look kernels of the plug-in's kernel
// text and the CPU emulation backend that runs their C build.
#ifndef NARV_RT_GPU_H
#define NARV_RT_GPU_H

#include "nr.h"

// Host twin of the kernels' parameter block (buffer index 10).
struct RTGP {
    int W, H;   // frame size
    int gw, gh; // raster size
};
static_assert(sizeof(RTGP) == 16, "RTGP is four ints");

// Look kernel ids: positions in RT_KERNEL_LIST, kRtNames and kEmuTab.
enum { RTK_DSH = 0, RTK_DSV = 1, RTK_UP = 2, RTK_OV = 3, RTK_FSM = 4, RTK_FRAME = 5, RT_NKERNELS = 6 };

// Look kernel names in id order; stores their number (6) into count.
const char *const *rt_kernel_names(int *count);

// Fills ctx with the look thunks and ops with the runtime's emulation
// backend over it; ctx must outlive every use of ops. threads <= 0 means one
// thread per online processor.
void rt_emu_backend(NREmuContext *ctx, NRBackend *ops, int threads);

// The embedded kernel text (look family, then the screen family).
extern "C" const char kVQKernelsMSL[];

#endif
