// Common helpers, format dispatch and component conversion.
#include "imageio_internal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <sys/stat.h>

// Reads a picture through one entry point and holds the checks and conversion that the format code
// shares. nh_read_image looks at the first bytes, closes the file and hands the path to the
// matching reader. The reader fills a local image, which reaches the caller only on success.
// Failures are described through nh_fail and returned as -1.
void nh_fail(char *err, size_t errlen, const char *path, const char *fmt, ...) {
  if (!err || errlen == 0) return;
  int n = snprintf(err, errlen, "%s: ", path && *path ? path : "(no file name)");
  if (n < 0) n = 0;
  // snprintf returns the length it wanted, so n can exceed the buffer. The cut-off path then
  // stands alone, as errlen - n would wrap around.
  if ((size_t)n < errlen) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err + n, errlen - (size_t)n, fmt, ap);
    va_end(ap);
  }
  for (char *p = err; *p; ++p)
    if (*p == '\n' || *p == '\r') *p = ' ';
}

int nh_check_size(long long w, long long h, const char *path, char *err, size_t errlen) {
  if (w <= 0 || h <= 0) {
    nh_fail(err, errlen, path, "image has no pixels (%lldx%lld)", w, h);
    return -1;
  }
  // The sides are tested first, so the product cannot overflow: it is at most 32768 * 32768 = 1 <<
  // 30, which is still accepted.
  if (w > kNhMaxSide || h > kNhMaxSide || w * h > kNhMaxPixels) {
    nh_fail(err, errlen, path, "image too large (%lldx%lld, limit %d per side)", w, h, (int)kNhMaxSide);
    return -1;
  }
  return 0;
}

int nh_check_image(const NhImage &img, const char *path, char *err, size_t errlen) {
  if (img.comps != 1 && img.comps != 3 && img.comps != 4) {
    nh_fail(err, errlen, path, "cannot write an image of %d components (1, 3 or 4)", img.comps);
    return -1;
  }
  if (nh_check_size(img.w, img.h, path, err, errlen)) return -1;
  // Widened before multiplying, since 32768 * 32768 * 4 does not fit in an int.
  if (img.px.size() != (size_t)img.w * (size_t)img.h * (size_t)img.comps) {
    nh_fail(err, errlen, path, "image data holds %zu values, %dx%dx%d expected", img.px.size(), img.w,
            img.h, img.comps);
    return -1;
  }
  return 0;
}

void nh_remove_partial(const char *path) {
  struct stat st;
  // lstat does not follow symbolic links, so a link is left in place even when it points to a
  // regular file.
  if (path && lstat(path, &st) == 0 && S_ISREG(st.st_mode)) remove(path);
}

void nh_convert(const NhImage &in, int comps, NhImage *out) {
  if (in.comps == comps) {
    if (&in != out) *out = in;
    return;
  }
  const size_t n = (size_t)in.w * (size_t)in.h;
  // The result is built in a new buffer and swapped in at the end, because in and out may be the
  // same image and its samples are still being read.
  std::vector<float> px(n * (size_t)comps);
  const float *s = in.px.data();
  float *d = px.data();
  const int sc = in.comps;
  for (size_t i = 0; i < n; ++i, s += sc, d += comps) {
    float r, g, b, a = 1.0f;
    if (sc == 1) {
      r = g = b = s[0];
    } else {
      r = s[0], g = s[1], b = s[2];
      if (sc == 4) a = s[3];
    }
    if (comps == 1) {
      // RGBA gives its alpha here, not luminance. The RGB weights add up to 1, so white stays 1
      // and pure red becomes 0.2126.
      d[0] = sc == 4 ? a : sc == 1 ? s[0] : 0.2126f * r + 0.7152f * g + 0.0722f * b;
    } else {
      d[0] = r, d[1] = g, d[2] = b;
      if (comps == 4) d[3] = a;
    }
  }
  out->w = in.w;
  out->h = in.h;
  out->comps = comps;
  out->px.swap(px);
}

int nh_read_image(const char *path, NhImage *out, char *err, size_t errlen) {
  if (!path || !*path) {
    nh_fail(err, errlen, path, "no file name given");
    return -1;
  }
  if (!out) {
    nh_fail(err, errlen, path, "no image to read into");
    return -1;
  }
  struct stat st;
  if (stat(path, &st) != 0) {
    nh_fail(err, errlen, path, "cannot open (%s)", strerror(errno));
    return -1;
  }
  // Tested before fopen, because opening a named pipe for reading would wait for a writer.
  if (!S_ISREG(st.st_mode)) {
    nh_fail(err, errlen, path, "not a regular file");
    return -1;
  }
  unsigned char sig[8] = {0};
  FILE *f = fopen(path, "rb");
  if (!f) {
    nh_fail(err, errlen, path, "cannot open (%s)", strerror(errno));
    return -1;
  }
  size_t got = fread(sig, 1, sizeof sig, f);
  fclose(f);
  if (got == 0) {
    nh_fail(err, errlen, path, "empty file");
    return -1;
  }
  static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  static const unsigned char kExr[4] = {0x76, 0x2f, 0x31, 0x01};
  NhImage img;
  int rc;
  try {
    // Each test checks got first, as a short file fills only part of sig.
    if (got >= 8 && memcmp(sig, kPng, 8) == 0)
      rc = nh_read_png(path, &img, err, errlen);
    else if (got >= 3 && sig[0] == 0xff && sig[1] == 0xd8 && sig[2] == 0xff)
      rc = nh_read_jpeg(path, &img, err, errlen);
    else if (got >= 4 && memcmp(sig, kExr, 4) == 0)
      rc = nh_read_exr(path, &img, err, errlen);
    else {
      nh_fail(err, errlen, path, "not a PNG, JPEG or OpenEXR file");
      rc = -1;
    }
  } catch (const std::bad_alloc &) {
    nh_fail(err, errlen, path, "out of memory");
    rc = -1;
  } catch (...) {
    nh_fail(err, errlen, path, "cannot read image");
    rc = -1;
  }
  if (rc == 0) {
    // Swapping hands the pixels over without a copy. After a failure out still holds what it held
    // before.
    out->w = img.w;
    out->h = img.h;
    out->comps = img.comps;
    out->px.swap(img.px);
  }
  return rc;
}
