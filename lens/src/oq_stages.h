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
// Frees the pixels and clears the record.
void oq_img_free(LensImage *im);
// One box pass of radius r along rows (dir 0) or columns (dir 1), split
// over rows (or columns).
void oq_box_pass(const LensImage *src, LensImage *dst, int r, int dir, int threads);
// Threads for a per-item stage: T from 65536 items on, else 1.
int oq_item_threads(int64_t items, int T);

#endif
