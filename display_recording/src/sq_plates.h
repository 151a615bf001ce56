// Housing plates: device bodies drawn into images embedded in the plug-in,
// decoded once into a process-wide cache of three slots and handed out as
// packed float planes at one of three detail levels.
//
// Packed planes of a plate at level e (block N = 2^e), rows top first:
//   A  pw x ph at float 0            colour R + 256 G + 65536 B
//   B  pw x ph at float pw ph        alpha + 256 mask + 65536 glass
//   L  plw x plh at float 2 pw ph    shadow + 256 glow
// pw = ceil(W / N), ph = ceil(H / N), plw = max(ceil(w4 / N), 2),
// plh = max(ceil(h4 / N), 2); every float is a whole number below 2^24.
#ifndef NARV_SQ_PLATES_H
#define NARV_SQ_PLATES_H

#include <stddef.h>
#include <stdint.h>

// Byte range of one image inside the plate data.
struct SQPlateImage {
    uint32_t offset;
    uint32_t size;
};

// One plate: images 0 colour (JPEG, W x H), 1 alpha / mask / glass (PNG,
// W x H), 2 shadow / glow (PNG, w4 x h4); boxes in full-image pixels.
struct SQPlateInfo {
    const char *id;
    const char *label;
    const char *desc;
    int kind;             // 0 curved tube, 1 flat tube, 2 panel
    int W, H;             // full image size
    int w4, h4;           // quarter image size
    float ax0, ay0, ax1, ay1; // screen opening
    float ox0, oy0, ox1, oy1; // device extent
    int extend_bottom;    // the device continues below the bottom edge
    SQPlateImage img[3];
};

// Planes of one acquired plate.
struct SQPlateHandout {
    int pw, ph, plw, plh;
    int level;
    uint64_t count;       // floats in all
    const float *planes;
};

struct SQPlateSlot;

int sq_plate_count();                 // 10
const SQPlateInfo *sq_plate_info(int i); // none outside 0..9

// Plate i (0-based) decoded and built at level clamp(level, 0, 2), with one
// more reference; none on a bad index, undecodable data, no memory or when
// all three slots are referenced.  The planes stay valid until the matching
// release.
SQPlateSlot *sq_plate_acquire(int i, int level, SQPlateHandout *h);
// Drops one reference (never below 0); none is ignored.
void sq_plate_release(SQPlateSlot *slot);

// Image k of a plate decoded to c 8-bit components per pixel; none when the
// bytes lie outside the data, do not decode or are not w x h.  Free with free().
unsigned char *sq_plate_decode(const SQPlateInfo *row, int k, int c, int w, int h);

#endif
