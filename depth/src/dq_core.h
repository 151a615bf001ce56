// NARV Depth engine: the host picture read in any pixel depth, its content
// hash, the model input (Keys cubic resampling, input looks, the normalised
// planar tensor), the post-processing of the raw model depth (percentile
// range, neighbour shift search, temporal blend, guided-filter upscale with
// gamma and invert) and the output views written in the Output's own depth.
// No OpenFX here; row work runs on the plug-in's worker pool.
//
// Pictures inside the engine run from the top (row 0 = top row); host images
// run from the bottom, so reading and writing flip them.
#ifndef DQ_CORE_H
#define DQ_CORE_H

#include <stddef.h>
#include <stdint.h>

// Pixel depths of an image (as OpenFX names them: Byte, Short, Half, Float).
enum { DQ_DEPTH_BYTE = 0, DQ_DEPTH_SHORT = 1, DQ_DEPTH_HALF = 2, DQ_DEPTH_FLOAT = 3 };
// The "Input" choice.
enum { DQ_LOOK_DISPLAY = 0, DQ_LOOK_LOG = 1, DQ_LOOK_LINEAR = 2 };
// The "Output" choice.
enum { DQ_VIEW_DEPTH = 0, DQ_VIEW_SPLIT = 1, DQ_VIEW_COLORED = 2, DQ_VIEW_ALPHA = 3 };
// The "Near / Far" choice.
enum { DQ_RANGE_AUTO = 0, DQ_RANGE_MANUAL = 1 };

// One host image: pixel (x, y) at data + (y - y1) * rowBytes + (x - x1) *
// comps * channel bytes; rows bottom first, rowBytes signed.
struct ImageView {
    void *data;
    int64_t rowBytes;
    int x1, y1, x2, y2;
    int comps;  // 4 RGBA, 3 RGB, 1 alpha
    int depth;  // DQ_DEPTH_*
};

// Settings of one render (the front reads them from the parameters).
struct DepthSettings {
    int shortSide;  // model short side: 518, 770 or 1036
    int compute, look, rangeMode;
    double nearPct, farPct, nearRaw, farRaw, temporal;
    int temporalFrames;  // 1 or 2 each side
    int followMotion;
    int memCacheMB, diskCache;
    char cacheDir[1024];
};

// What shapes the frame-size depth and the output.
struct DepthPostSettings {
    float gamma;
    int invert;
    float edgeRefine;
    float edgeRadius;  // pixels of the rendered image
    int view;
    float splitPos;
};

// One frame of the temporal blend; entry 0 is the current frame.
struct NeighbourDepth {
    const float *depth;  // normalised, model size
    const float *luma;   // small luma, model size
    int dx, dy;
    float weight;
};

// Bytes of one channel of a pixel depth (0 for an unknown one).
int dq_channel_bytes(int depth);

// Runs fn(ctx, first, end) over [0, rows) in contiguous bands on the worker
// pool (one call on this thread below 64 rows; at most 16 bands of >= 16 rows).
void dq_parallel(int rows, void (*fn)(void *ctx, int first, int end), void *ctx);

// Host image -> W x H x 4 floats from the top. -1 for no data, empty bounds
// or a layout it does not know.
int dq_image_to_rgba(const ImageView *v, float *rgba);
// 64-bit hash of the pixel bytes of every row (padding left out), the layout
// and the vertical position.
uint64_t dq_image_hash(const ImageView *v);
// dq_image_hash of n images at once, one image per worker; with rgba, the
// workers left over meanwhile convert views[0] as dq_image_to_rgba does
// (answered: 0, or -1 as dq_image_to_rgba answers; 0 without rgba).
int dq_image_hashes(const ImageView *const *views, int n, uint64_t *out, float *rgba);
// Model size for a W x H frame and a short side: multiples of 14, at least 14.
// Only a frame so extreme that its model plane would pass about
// DQ_MODEL_MAX_VALUES values (far beyond any real frame: a 16:1 strip at a
// short side of 1036 has 17 million) is scaled down to fit it instead, the
// aspect kept.
#define DQ_MODEL_MAX_VALUES ((double)(1 << 25))
void dq_model_size(int W, int H, int shortSide, int *mw, int *mh);
// The planar normalised tensor (3 x mh x mw floats). 0, or -1 when out of memory.
int dq_model_input(const float *rgba, int W, int H, int look, int mw, int mh, float *tensor);
// Automatic contrast stretch in place (channels 1 or 3). 0, or -1 when out of memory.
int stretch_log(float *values, size_t pixels, int channels);

// The luma of every pixel of the frame (W x H, rows from the top): what the
// small luma, the guide and the refine read, computed once per frame.
void dq_frame_luma(const float *rgba, int W, int H, int look, float *luma);
// Mean luma of each model-size cell (mw x mh), from the picture or from its
// dq_frame_luma lumas (the same bits).
void dq_small_luma(const float *rgba, int W, int H, int look, int mw, int mh, float *out);
void dq_small_luma_of(const float *luma, int W, int H, int look, int mw, int mh, float *out);
// Values at the low and high percentiles (0..100) by a 4,096-bin histogram;
// values that are not finite are left out.
void dq_percentiles(const float *values, size_t n, float *low, float *high, double lowPct,
                    double highPct);
// Raw depth -> 0..1 (near = 1) by the settings' range.
void normalise(const float *raw, size_t n, const DepthSettings *s, float *out);
// Integer shift (dx, dy) for which B(x + dx, y + dy) best matches A(x, y).
void dq_global_shift(const float *A, const float *B, int W, int H, int R, int *dx, int *dy);
// Weighted blend of the list where the picture did not change.
void dq_temporal_blend(const NeighbourDepth *list, int count, int mw, int mh, float *out);
// Model-size depth -> W x H, refined against the picture, gamma and invert.
// 0, or -1 when out of memory.
int dq_upsample_refine(const float *depth, int mw, int mh, const float *rgba, int W, int H,
                       int look, const DepthPostSettings *ps, float *out);
// The same with the frame's dq_frame_luma lumas at hand (none: computed from
// the picture); the same bits either way.
int dq_upsample_refine_luma(const float *depth, int mw, int mh, const float *rgba,
                            const float *luma, int W, int H, int look,
                            const DepthPostSettings *ps, float *out);
// Writes the view into the Output image over the render window (x1, y1, x2, y2)
// in its own depth and components; (x1, y1) is the Source's lower-left corner.
void dq_write_output(const float *depth, const float *rgba, int W, int H, int x1, int y1,
                     const DepthPostSettings *ps, const ImageView *out, const int window[4]);

// IEEE binary16 conversions.
float dq_half_to_float(uint16_t h);
uint16_t dq_float_to_half(float f);

#endif
