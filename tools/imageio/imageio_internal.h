// Shared by the image I/O sources; not part of the library's interface.
#ifndef NARV_TOOLS_IMAGEIO_INTERNAL_H
#define NARV_TOOLS_IMAGEIO_INTERNAL_H

#include <cstddef>
#include "imageio.h"

enum { kNhMaxSide = 32768 };
static const long long kNhMaxPixels = 1ll << 30;

// Writes "<path>: <formatted text>" into err as one line (line breaks become spaces).
void nh_fail(char *err, size_t errlen, const char *path, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// 0 when w x h is a size we accept, else -1 with a message.
int nh_check_size(long long w, long long h, const char *path, char *err, size_t errlen);
// 0 when img is a well-formed image (size, comps, pixel count), else -1 with a message.
int nh_check_image(const NhImage &img, const char *path, char *err, size_t errlen);
// Removes a file we failed to write, if it is a regular file (never a device or folder).
void nh_remove_partial(const char *path);
// Converts to comps 1, 3 or 4 (see nh_source_frame). in and out may be the same image.
void nh_convert(const NhImage &in, int comps, NhImage *out);

int nh_read_png(const char *path, NhImage *out, char *err, size_t errlen);
int nh_read_jpeg(const char *path, NhImage *out, char *err, size_t errlen);
int nh_read_exr(const char *path, NhImage *out, char *err, size_t errlen);

#endif
