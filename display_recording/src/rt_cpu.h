// Recording look on a CPU backend: the full-resolution resampling done
// natively on host memory instead of pixel by pixel through kernel thunks.
// Each function computes what its kernels compute, with the same operations
// in the same order, so the results are bit-identical to the kernels' C build
// (and, within the kernels' own agreement, to the Metal road), for any number
// of workers.
#ifndef NARV_RT_CPU_H
#define NARV_RT_CPU_H

// A frame in host memory: pixel (x, y), y from the top, component c, at
// px[top + y * stride + x * comps + c].
struct RTHostFrame {
    const float *px;
    int top, stride, comps;
};

// Area downscale of the frame region [x0, x0 + rw) x [0, H) into gw x gh
// planes R, G, B (planes, planes + gw * gh, planes + 2 * gw * gh): the
// horizontal pass of k_dsh and the vertical pass of k_dsv in one, without the
// full-height temporary. xt, yt: the flat axis tables (start | count |
// weights) with tx, ty taps. 0, or -1 when a worker's scratch could not be
// allocated (the planes are then incomplete).
int rt_cpu_downscale(const RTHostFrame &src, int x0, int H, const float *xt, int tx, const float *yt, int ty,
                     int gw, int gh, float *planes);

// Upscale of the planes into the W x H frame out, mixed over src with amount
// mix, as k_up does; the region [x0, x0 + rw) gets the raster, the columns
// outside it black. xi, xf (rw each), j0, j1, fy (H each): the upscale
// tables. 0, or -1 when a worker's scratch could not be allocated.
int rt_cpu_upscale(const RTHostFrame &src, float *out, int out_top, int out_stride, int out_comps, int W, int H,
                   int x0, int rw, const float *planes, int gw, int gh, const int *xi, const float *xf, const int *j0,
                   const int *j1, const float *fy, float mix);

#endif
