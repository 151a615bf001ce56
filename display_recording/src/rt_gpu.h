// Recording look on a backend: the look kernels of the plug-in's kernel
// text and the CPU emulation backend that runs their C build.
#ifndef NARV_RT_GPU_H
#define NARV_RT_GPU_H

#include <stdint.h>

#include "nr.h"
#include "rt_core.h"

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

// ---------------------------------------------------------------- frame driver

// Frame descriptor; the caller owns the buffer. Pixel (x, y), y from the top,
// component c, is at top + y * stride + x * comps + c. No buffer = no frame.
struct RTImage {
    NRBuffer buffer;
    int top;    // float offset of the top row's first component
    int stride; // floats from one row to the next going down (negative bottom-up)
    int comps;  // 3 (RGB) or 4 (RGBA)
};

// One output frame of the recording look through any backend: framing,
// downscale, the raster model (cached), upscale and mix, crisp stamp and
// display. src: current frame; other: previous source frame for the second
// field (may be none); held: previous recorded frame for the motion measure
// (may be none); out: W x H output. The caller has filled frame, time_s,
// clipSec and clipDur of p. 0, or -1 (everything this call allocated is
// released; out may hold partial results).
int rt_gpu_render(const NRBackend *ops, const RTParams *p, const RTImage *src, const RTImage *other,
                  const RTImage *held, int W, int H, const RTImage *out);

// Framing only (no recording format): src framed into out. 0 or -1.
int rt_gpu_look_only(const NRBackend *ops, const RTParams *p, const RTImage *src, int W, int H,
                     const RTImage *out);

// Milliseconds spent on the raster of the last frame rendered on this thread
// (key, cache and model together).
extern thread_local double rt_last_grid_ms;

// ---------------------------------------------------------------- raster cache

// Key of a raster: its size, which optional inputs are present, the whole
// settings record and the downscaled pixels of every input. planes: the
// 9 x N plane buffer (set 0 current, 1 second field, 2 held), N = gw x gh.
uint64_t grid_key(const RTParams *p, const float *planes, uint64_t N, int has_field, int has_held, int gw, int gh);
// 1 on a hit (count floats copied to dst), 0 on a miss. NARV_NO_GRID_CACHE
// set: always 0.
int grid_cache_get(uint64_t key, float *dst, uint64_t count);
// Stores a copy (at most 10 entries, none above 9.6 MiB, 48 MiB together;
// the oldest used go first). Silent on failure or with NARV_NO_GRID_CACHE.
void grid_cache_put(uint64_t key, const float *src, uint64_t count);

#endif
