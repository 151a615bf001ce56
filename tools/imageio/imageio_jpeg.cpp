// JPEG reading through stb_image (its implementation lives in this file only, all static).
#include "imageio_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <cstdlib>

// Zeroed allocations: a damaged file that uses tables it never defined then reads zeros, not
// whatever the heap held.
#define STBI_MALLOC(sz) calloc(1, sz)
#define STBI_REALLOC(p, newsz) realloc(p, newsz)
#define STBI_FREE(p) free(p)
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_MAX_DIMENSIONS 32768
#include <stb/stb_image.h>

namespace {

// A Huffman table segment must hold at most 256 codes per table, and all their values. The
// decoder trusts these counts and writes past its tables when they are larger.
bool jpeg_dht_ok(const unsigned char *p, size_t len) {
  size_t i = 0;
  while (i < len) {
    if (len - i < 17 || (p[i] >> 4) > 1 || (p[i] & 15) > 3) return false;
    size_t codes = 0;
    for (int k = 1; k <= 16; ++k) codes += p[i + k];
    if (codes > 256 || len - i - 17 < codes) return false;
    i += 17 + codes;
  }
  return true;
}

// True when the marker walk from SOI reaches EOI inside the buffer and every Huffman table is
// sound. The decoder pads a cut-off stream with zeros and reports success, so a truncated file
// is caught here instead.
bool jpeg_complete(const unsigned char *p, size_t n) {
  size_t i = 2;  // after SOI
  while (i + 1 < n) {
    if (p[i] != 0xff) {  // stray bytes between segments: skip to the next marker
      ++i;
      continue;
    }
    unsigned char m = p[i + 1];
    if (m == 0xff) {  // fill byte
      ++i;
      continue;
    }
    i += 2;
    if (m == 0xd9) return true;                          // EOI
    if (m == 0x01 || (m >= 0xd0 && m <= 0xd7)) continue;  // no length field
    if (i + 1 >= n) return false;
    size_t len = ((size_t)p[i] << 8) | p[i + 1];
    if (len < 2 || len > n - i) return false;
    if (m == 0xc4 && !jpeg_dht_ok(p + i + 2, len - 2)) return false;
    i += len;
    if (m == 0xda) {  // entropy-coded data follows the scan header, up to the next marker
      while (i + 1 < n) {
        if (p[i] == 0xff && p[i + 1] != 0 && !(p[i + 1] >= 0xd0 && p[i + 1] <= 0xd7)) break;
        ++i;
      }
    }
  }
  return false;
}

}  // namespace

int nh_read_jpeg(const char *path, NhImage *out, char *err, size_t errlen) {
  FILE *f = fopen(path, "rb");
  if (!f) {
    nh_fail(err, errlen, path, "cannot open (%s)", strerror(errno));
    return -1;
  }
  std::vector<unsigned char> buf;
  long size = -1;
  if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  if (size < 0 || size >= (1l << 31) || fseek(f, 0, SEEK_SET) != 0) {
    fclose(f);
    nh_fail(err, errlen, path, "cannot read (size unknown or above 2 GiB)");
    return -1;
  }
  buf.resize((size_t)size);
  const size_t got = size ? fread(buf.data(), 1, buf.size(), f) : 0;
  fclose(f);
  if (got != buf.size()) {
    nh_fail(err, errlen, path, "read failed");
    return -1;
  }
  if (!jpeg_complete(buf.data(), buf.size())) {
    nh_fail(err, errlen, path, "truncated or damaged JPEG (cut short or bad tables)");
    return -1;
  }
  int w = 0, h = 0, n = 0;
  if (!stbi_info_from_memory(buf.data(), (int)buf.size(), &w, &h, &n)) {
    nh_fail(err, errlen, path, "cannot read JPEG: %s", stbi_failure_reason());
    return -1;
  }
  if (nh_check_size(w, h, path, err, errlen)) return -1;
  const int comps = n == 1 ? 1 : 3;
  int gw = 0, gh = 0, gn = 0;
  unsigned char *data = stbi_load_from_memory(buf.data(), (int)buf.size(), &gw, &gh, &gn, comps);
  if (!data) {
    nh_fail(err, errlen, path, "cannot read JPEG: %s", stbi_failure_reason());
    return -1;
  }
  if (gw != w || gh != h) {
    stbi_image_free(data);
    nh_fail(err, errlen, path, "inconsistent JPEG header");
    return -1;
  }
  const size_t cnt = (size_t)w * h * comps;
  try {
    out->px.resize(cnt);
  } catch (...) {
    stbi_image_free(data);
    throw;
  }
  for (size_t i = 0; i < cnt; ++i) out->px[i] = data[i] / 255.0f;
  stbi_image_free(data);
  out->w = w;
  out->h = h;
  out->comps = comps;
  return 0;
}
