// NARV Lens 5.1, engine internals shared by the CPU stage files: work-image
// helpers and the per-pixel formulas of the kernel subset (namespace oqk).
#ifndef OQ_STAGES_H
#define OQ_STAGES_H

#include "oq_core.h"

// A fresh zeroed w x h three-float image (at least one pixel).  0, or -1.
int oq_img_alloc(LensImage *im, int w, int h);
// The same without clearing: for an image that is written whole before any
// of it is read.  0, or -1.
int oq_img_alloc_whole(LensImage *im, int w, int h);
// A fresh copy of src.  0, or -1.
int oq_img_copy(LensImage *dst, const LensImage *src);
// dst = a fresh image holding src blurred as blur3 blurs (a copy of src when
// sigma gives no blur), without copying src first.  0, or -1.
int oq_blur3_copy(LensImage *dst, const LensImage *src, LensImage *scratch, int threads,
                  float sigma);
// The same into dst, an image of src's size that exists already.
void oq_blur3_into(LensImage *dst, const LensImage *src, LensImage *scratch, int threads,
                   float sigma);
// Frees the pixels and clears the record.
void oq_img_free(LensImage *im);
// One box pass of radius r along rows (dir 0) or columns (dir 1), split
// over rows (or columns).
void oq_box_pass(const LensImage *src, LensImage *dst, int r, int dir, int threads);
// Threads for a per-item stage: T from 65536 items on, else 1.
int oq_item_threads(int64_t items, int T);

// oqk_quad's clamps written as selects (the same values, and loops the
// compiler can vectorise): (x, y) held inside the W x H image, a coordinate
// that is not finite taken as 0; then the quad's first and second column
// and row.
static inline __attribute__((always_inline)) void oq_quad_at(int W, int H, float &x, float &y,
                                                             int &x0, int &y0, int &x1, int &y1)
{
    const float xm = (float)(W - 1), ym = (float)(H - 1);
    x = (x >= -3.4028234e38f) & (x <= 3.4028234e38f) ? x : 0.0f;
    y = (y >= -3.4028234e38f) & (y <= 3.4028234e38f) ? y : 0.0f;
    x = x < 0.0f ? 0.0f : x;
    x = x > xm ? xm : x;
    y = y < 0.0f ? 0.0f : y;
    y = y > ym ? ym : y;
    x0 = (int)x;
    y0 = (int)y;
    x1 = x0 + 1 < W ? x0 + 1 : x0;
    y1 = y0 + 1 < H ? y0 + 1 : y0;
}

#endif
