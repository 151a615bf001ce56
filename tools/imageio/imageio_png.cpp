// PNG reading and writing through libpng, 8 and 16 bits per sample.
//
// libpng reports errors by longjmp back to the setjmp in the *_body functions. Those functions keep
// no local objects with destructors and return at once after a jump; everything that owns memory
// lives in the caller's PngRead / PngWrite record, which the jump never skips.
#include "imageio_internal.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

struct PngMsg {
  char text[200];
};

void png_on_error(png_structp png, png_const_charp msg) {
  PngMsg *m = (PngMsg *)png_get_error_ptr(png);
  if (m) snprintf(m->text, sizeof m->text, "%s", msg && *msg ? msg : "libpng error");
  png_longjmp(png, 1);
}

void png_on_warning(png_structp, png_const_charp) {}

struct PngRead {
  FILE *f = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngMsg msg{};
  std::vector<png_byte> row;                // one decoded row (non-interlaced files)
  std::unique_ptr<png_byte[]> all;          // whole decoded image (interlaced files)
  std::vector<png_bytep> rows;
  ~PngRead() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    if (f) fclose(f);
  }
};

// Appends one decoded row of `ch` channels at `depth` bits as comps floats (ch 2 -> RGBA).
void png_row_to_float(const png_byte *src, int w, int ch, int depth, std::vector<float> *px) {
  const float maxv = depth == 16 ? 65535.0f : 255.0f;
  const int step = depth == 16 ? 2 : 1;
  const int n = w * ch;
  float v[4];
  for (int i = 0; i < n; i += ch) {
    for (int c = 0; c < ch; ++c) {
      const png_byte *p = src + (size_t)(i + c) * step;
      unsigned q = depth == 16 ? ((unsigned)p[0] << 8) | p[1] : p[0];
      v[c] = (float)q / maxv;
    }
    if (ch == 2) {
      px->push_back(v[0]);
      px->push_back(v[0]);
      px->push_back(v[0]);
      px->push_back(v[1]);
    } else {
      px->insert(px->end(), v, v + ch);
    }
  }
}

// Returns 0, -1 (message written) or -2 (libpng error, text in r->msg).
int png_read_body(PngRead *r, const char *path, NhImage *img, char *err, size_t errlen) {
  if (setjmp(png_jmpbuf(r->png))) return -2;
  png_init_io(r->png, r->f);
  png_set_user_limits(r->png, 0x7fffffff, 0x7fffffff);  // our own limits below give the message
  png_read_info(r->png, r->info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, ctype = 0, interlace = 0;
  png_get_IHDR(r->png, r->info, &w, &h, &depth, &ctype, &interlace, nullptr, nullptr);
  if (nh_check_size(w, h, path, err, errlen)) return -1;
  if (ctype == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r->png);
  if (ctype == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(r->png);
  if (png_get_valid(r->png, r->info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(r->png);
  const int passes = png_set_interlace_handling(r->png);
  png_read_update_info(r->png, r->info);
  const int ch = png_get_channels(r->png, r->info);
  const int bd = png_get_bit_depth(r->png, r->info);
  const size_t rowbytes = png_get_rowbytes(r->png, r->info);
  if (ch < 1 || ch > 4 || (bd != 8 && bd != 16) || rowbytes != (size_t)w * ch * (bd / 8)) {
    nh_fail(err, errlen, path, "unsupported PNG layout (%d channels, %d bits)", ch, bd);
    return -1;
  }
  img->w = (int)w;
  img->h = (int)h;
  img->comps = ch == 2 ? 4 : ch;
  // Reserve only: memory is touched as rows arrive, so a truncated file that claims a huge size
  // fails before it costs much.
  img->px.reserve((size_t)w * h * img->comps);
  if (passes == 1) {
    for (png_uint_32 y = 0; y < h; ++y) {
      png_read_row(r->png, r->row.data(), nullptr);
      png_row_to_float(r->row.data(), (int)w, ch, bd, &img->px);
    }
  } else {
    if (!r->all || r->rows.size() != h) {
      nh_fail(err, errlen, path, "inconsistent PNG header");
      return -1;
    }
    for (png_uint_32 y = 0; y < h; ++y) r->rows[y] = r->all.get() + (size_t)y * rowbytes;
    png_read_image(r->png, r->rows.data());
    for (png_uint_32 y = 0; y < h; ++y) png_row_to_float(r->rows[y], (int)w, ch, bd, &img->px);
  }
  return 0;
}

struct PngWrite {
  FILE *f = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngMsg msg{};
  std::vector<png_byte> row;
  ~PngWrite() {
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
    if (f) fclose(f);
  }
};

int png_write_body(PngWrite *wr, const NhImage &img, int bits) {
  if (setjmp(png_jmpbuf(wr->png))) return -2;
  static const int kType[5] = {0, PNG_COLOR_TYPE_GRAY, 0, PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGBA};
  png_init_io(wr->png, wr->f);
  png_set_IHDR(wr->png, wr->info, (png_uint_32)img.w, (png_uint_32)img.h, bits, kType[img.comps],
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(wr->png, wr->info);
  const float maxv = bits == 16 ? 65535.0f : 255.0f;
  const size_t n = (size_t)img.w * img.comps;
  for (int y = 0; y < img.h; ++y) {
    const float *s = img.px.data() + (size_t)y * n;
    png_byte *d = wr->row.data();
    for (size_t i = 0; i < n; ++i) {
      float v = s[i];
      if (!(v > 0.0f)) v = 0.0f;  // NaN too
      if (v > 1.0f) v = 1.0f;
      unsigned q = (unsigned)(v * maxv + 0.5f);
      if (bits == 16) {
        *d++ = (png_byte)(q >> 8);
        *d++ = (png_byte)(q & 0xff);
      } else {
        *d++ = (png_byte)q;
      }
    }
    png_write_row(wr->png, wr->row.data());
  }
  png_write_end(wr->png, nullptr);
  return 0;
}

int png_write_impl(const char *path, const NhImage &img, int bits, char *err, size_t errlen) {
  PngWrite wr;
  wr.row.resize((size_t)img.w * img.comps * (bits / 8));
  wr.f = fopen(path, "wb");
  if (!wr.f) {
    nh_fail(err, errlen, path, "cannot create (%s)", strerror(errno));
    return -1;
  }
  wr.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &wr.msg, png_on_error, png_on_warning);
  if (wr.png) wr.info = png_create_info_struct(wr.png);
  int rc = -1;
  if (!wr.png || !wr.info)
    snprintf(wr.msg.text, sizeof wr.msg.text, "out of memory");
  else
    rc = png_write_body(&wr, img, bits);
  FILE *f = wr.f;
  wr.f = nullptr;
  const int werr = ferror(f);
  const int cerr = fclose(f);
  if (rc == 0 && (werr || cerr)) {
    snprintf(wr.msg.text, sizeof wr.msg.text, "write failed (%s)", strerror(errno ? errno : EIO));
    rc = -2;
  }
  if (rc != 0) {
    nh_fail(err, errlen, path, "cannot write PNG: %s", wr.msg.text);
    nh_remove_partial(path);  // never leave a half-written picture behind
    return -1;
  }
  return 0;
}

}  // namespace

int nh_read_png(const char *path, NhImage *out, char *err, size_t errlen) {
  PngRead r;
  r.f = fopen(path, "rb");
  if (!r.f) {
    nh_fail(err, errlen, path, "cannot open (%s)", strerror(errno));
    return -1;
  }
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r.msg, png_on_error, png_on_warning);
  if (r.png) r.info = png_create_info_struct(r.png);
  if (!r.png || !r.info) {
    nh_fail(err, errlen, path, "out of memory");
    return -1;
  }
  // The body needs its buffers before any libpng call may jump; size them from the header first.
  {
    unsigned char hdr[29];
    if (fread(hdr, 1, sizeof hdr, r.f) != sizeof hdr || memcmp(hdr + 12, "IHDR", 4) != 0) {
      nh_fail(err, errlen, path, "truncated or damaged PNG header");
      return -1;
    }
    const long long w = ((long long)hdr[16] << 24) | (hdr[17] << 16) | (hdr[18] << 8) | hdr[19];
    const long long h = ((long long)hdr[20] << 24) | (hdr[21] << 16) | (hdr[22] << 8) | hdr[23];
    if (nh_check_size(w, h, path, err, errlen)) return -1;
    rewind(r.f);
    const size_t rowmax = (size_t)w * 8;  // at most 4 channels of 16 bits
    r.row.resize(rowmax);
    if (hdr[28] != 0) {  // interlaced: libpng needs the whole picture at once
      r.rows.resize((size_t)h);
      r.all.reset(new png_byte[rowmax * (size_t)h]);  // left uninitialised: touched only as decoded
    }
  }
  NhImage img;
  int rc = png_read_body(&r, path, &img, err, errlen);
  if (rc == -2) nh_fail(err, errlen, path, "cannot read PNG, truncated or damaged (%s)", r.msg.text);
  if (rc != 0) return -1;
  *out = std::move(img);
  return 0;
}

int nh_write_png(const char *path, const NhImage &img, int bits, char *err, size_t errlen) {
  if (!path || !*path) {
    nh_fail(err, errlen, path, "no file name given");
    return -1;
  }
  if (bits != 8 && bits != 16) {
    nh_fail(err, errlen, path, "PNG bit depth must be 8 or 16, not %d", bits);
    return -1;
  }
  if (nh_check_image(img, path, err, errlen)) return -1;
  try {
    return png_write_impl(path, img, bits, err, errlen);
  } catch (...) {  // only the row buffer can throw, before the file is opened
    nh_fail(err, errlen, path, "out of memory");
    return -1;
  }
}

int nh_save_png(const char *dir, const char *name, const NhImage &img) {
  char path[1024], err[256];
  snprintf(path, sizeof path, "%s/%s.png", dir, name);
  if (nh_write_png(path, img, 8, err, sizeof err) != 0) {
    fprintf(stderr, "%s\n", err);
    return -1;
  }
  printf("%s\n", path);
  return 0;
}
