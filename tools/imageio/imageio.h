// Image files and frame sources for the test host and its command line.
// Test tooling only: product code never links this library.
//
// Every function that can fail returns 0 on success and -1 on failure, with one line of text
// naming the file in err (err may be NULL). Nothing here throws or aborts, whatever the file holds.
// Images are limited to 32768 pixels per side and 1<<30 pixels.
#ifndef NARV_TOOLS_IMAGEIO_H
#define NARV_TOOLS_IMAGEIO_H

#include <cstddef>
#include <vector>

struct NhImage {            // rows stored top row first, comps floats per pixel, no padding
  int w = 0, h = 0, comps = 0;   // comps 1 (grey/alpha), 3 (RGB) or 4 (RGBA)
  std::vector<float> px;    // size w*h*comps; values as stored in the file (PNG 0..1, no colour conversion)
};

// Reads PNG (8 or 16 bits; palette and low-bit grey expanded, grey+alpha becomes RGBA), JPEG and
// OpenEXR (the data window's R,G,B[,A] or Y[,A] or A channels; half, float or uint read as float).
// The format is told by the file's first bytes, not by its name.
int nh_read_image(const char *path, NhImage *out, char *err, size_t errlen);
// bits 8 or 16; values clamped to [0,1], NaN written as 0. comps 1 is grey, 3 RGB, 4 RGBA.
int nh_write_png(const char *path, const NhImage &img, int bits, char *err, size_t errlen);
// Writes "<dir>/<name>.png" (8 bits) and prints its path, or prints the error to stderr; 0 or -1.
// For the look tools that write a folder of frames.
int nh_save_png(const char *dir, const char *name, const NhImage &img);
// 32-bit float channels: Y (comps 1), R,G,B (3) or R,G,B,A (4); values written as they are.
int nh_write_exr(const char *path, const NhImage &img, char *err, size_t errlen);

// The built-in test picture: colour bars and a hue sweep, a luminance ramp and grey steps, a radial
// gradient, fine detail (one-pixel checkers, zone plate, thin lines, text-like marks, grain) and
// bright lights (4 to 20) on a dark area, one of which moves right by 4 px per frame (at 1920 wide,
// proportionally at other widths). Alpha is 1 except a soft ramp in the bottom-left corner block,
// whose colour is premultiplied. comps 1 gives luminance, 3 RGB, 4 RGBA. Deterministic.
// Bad arguments (size outside the limits, comps not 1/3/4) give an empty image (w = h = comps = 0).
// The picture without the moving light is shaded once per size (on every CPU) and kept for the
// last four sizes; each frame copies it and shades the moving light's surroundings again.
void nh_procedural(int w, int h, double time, int comps, NhImage *out);
// The same picture shaded pixel by pixel, without the kept still picture (slow; for checks).
void nh_procedural_shaded(int w, int h, double time, int comps, NhImage *out);

struct NhSource;   // a frame source: a single image, a numbered sequence, or the procedural picture
// spec: "procedural" or "procedural:WxH" (default 1920x1080); a file path; or a numbered sequence
// written with a run of '#' ("shot.####.png") or a printf integer field ("shot.%04d.exr", "%d").
// An existing file is taken as a single image even when its name holds '#' or '%'. Only the file
// name part may hold the frame field; a run of N '#' means at least N digits, zero padded. Opening a
// sequence needs at least one existing frame; opening a file reads it (errors show at open).
NhSource *nh_source_open(const char *spec, char *err, size_t errlen);
// Frame at whole frame floor(time + 1e-6). A single image gives the same picture at every time.
// A sequence frame that does not exist fails (-1) with a message. comps 1, 3 or 4 converts:
// grey -> RGB copies, RGB -> RGBA alpha 1, RGBA -> RGB drops alpha, anything -> 1 takes
// luminance (Rec. 709 weights), or alpha for RGBA. Safe to call from several threads.
int nh_source_frame(NhSource *src, double time, int comps, NhImage *out, char *err, size_t errlen);
// Frame range of a sequence (first..last existing numbers, found by scanning the folder now);
// a single image or the procedural source returns 0 and leaves first/last untouched.
// Returns -1 only for a sequence none of whose frames exist any more.
int nh_source_range(NhSource *src, int *first, int *last);
void nh_source_size(NhSource *src, int *w, int *h);   // size of the first frame / the procedural size
void nh_source_close(NhSource *src);                  // NULL is fine

#endif
