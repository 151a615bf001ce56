// NARV Vistrel, render dispatch: one output frame through the recording look
// and the screen render on each render road (the host's Metal queue, an own
// Metal device for CPU images, the CPU), over one merged kernel list.
#ifndef VQ_GPU_H
#define VQ_GPU_H

#include "nr.h"
#include "rt_gpu.h"
#include "sq_gpu.h"

enum { VQ_MAX_FRAMES = 5 };

// One render for the engines.  Frame k shows time t - k.
struct VQJob {
    int mode;     // 0 none, 1 recording look, 2 framing only
    int screens;  // 1 when a device is chosen
    int count;    // gathered frames, 1 .. 5
    int W, H;     // source size
    RTParams rt[VQ_MAX_FRAMES];   // per frame: recording settings with frame and time filled
    RTImage cur[VQ_MAX_FRAMES];   // per frame: the source frame shown
    RTImage other[VQ_MAX_FRAMES]; // per frame: the frame before it (second field), or empty
    RTImage held[VQ_MAX_FRAMES];  // per frame: the held motion reference, or empty
    SQParams sq;                  // screen settings, samples set from the quality
    double render_time;           // t
    double fps;
    int scene_linear;             // 1 when the input space is scene linear
    int opt_x, opt_y;             // first output pixel in the rendered frame (0, 0)
    int out_w, out_h;             // output size (W, H)
};

// The recording look's CPU milliseconds of the last render on this thread
// (-1 before the first).
extern thread_local double vq_last_retro_cpu_ms;

// One output frame through the two engines: 0 or -1.
int vq_render(const NRBackend *look, const NRBackend *screen, const VQJob *job, const RTImage *out);
// The CPU road (look on the emulation backend, screen on its CPU backend).
int vq_render_cpu(const VQJob *job, const RTImage *out, SQThreader threader, void *user);
// The host's Metal road: 0 rendered on the GPU, 1 rendered by the CPU on
// shared copies on the host's queue, -1 failed.  note gets the fallback note.
int vq_metal_render_host(void *queue, const VQJob *job, const RTImage *out, int cpu_only,
                         SQThreader threader, void *user, char *note, size_t note_size);
// CPU images rendered on an own Metal device: 0 or -1 (note says why).
int vq_metal_render_cpu(const VQJob *job, const RTImage *out, char *note, size_t note_size);

// A plain copy of bytes from one host Metal buffer into another on the
// host's queue (committed without waiting): 0 or -1.
int vq_metal_copy_host(void *queue, NRBuffer src, NRBuffer dst, size_t bytes);

// The merged kernel list (look kernels, then screen kernels), filled once:
// the names, their count, and the screen kernels' id offset.
const char *const *vq_kernel_names(int *count, int *screen_offset);

// Runs job(arg, i) for i in [0, n) on the plug-in's worker pool (sized by the
// host's multi-thread suite at Load); returns when all are done, at once
// for n < 1.
void host_threader(void *user, void (*job)(void *arg, int i), void *arg, int n);

#endif
