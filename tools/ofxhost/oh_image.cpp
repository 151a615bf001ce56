/* Images of the test host: pixel depths, row layouts, conversions from and to
 * the image library's pictures (top row first), and the frames of input clips. */
#include <cmath>
#include <cstring>

#include "oh_internal.h"

// A name other than the byte, short and half ones counts as 4 bytes, so float is the fallback.
// Short and half both give 2, which is why the pixel conversions also compare the depth name
// instead of relying on the size alone.
size_t oh_depth_bytes(const std::string &depth) {
  if (depth == kOfxBitDepthByte) return 1;
  if (depth == kOfxBitDepthShort || depth == kOfxBitDepthHalf) return 2;
  return 4;
}

int oh_comps_count(const std::string &comps) {
  if (comps == kOfxImageComponentRGB) return 3;
  if (comps == kOfxImageComponentAlpha) return 1;
  return 4;
}

// Widens by moving the exponent bias from 15 to 127 and the 10 mantissa bits up by 13. For example
// 0x3c00 has exponent 15, which becomes 127 and gives 0x3f800000, or 1.0. Every half value has an
// exact float, so nothing is rounded.
float oh_half_to_float(uint16_t h) {
  uint32_t sign = (uint32_t)(h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1f;
  uint32_t man = h & 0x3ffu;
  uint32_t bits;
  if (exp == 0) {
    if (man == 0) {
      bits = sign;
    } else { /* subnormal: renormalise */
      // Shifts until the implicit leading bit appears at bit 10, with e ending at one less than
      // the number of shifts. For h = 1 that takes 10 shifts, so e = 9, the exponent field is 103
      // and the result is 2^-24.
      int e = -1;
      do {
        e++;
        man <<= 1;
      } while (!(man & 0x400u));
      bits = sign | ((uint32_t)(127 - 15 - e) << 23) | ((man & 0x3ffu) << 13);
    }
  } else if (exp == 31) {
    // A zero mantissa gives infinity; a nonzero one stays nonzero after the shift, so a NaN
    // remains a NaN.
    bits = sign | 0x7f800000u | (man << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (man << 13);
  }
  float f;
  memcpy(&f, &bits, 4);
  return f;
}

// Rounds to the nearest half, ties to the even mantissa. Works on the bits without the sign, so
// the integer comparisons below order magnitudes; the sign is put back at each return.
uint16_t oh_float_to_half(float f) {
  uint32_t x;
  memcpy(&x, &f, 4);
  uint32_t sign = (x >> 16) & 0x8000u;
  uint32_t absx = x & 0x7fffffffu;
  if (absx >= 0x7f800000u) /* inf or NaN */
    return (uint16_t)(sign | 0x7c00u | (absx > 0x7f800000u ? 0x200u : 0));
  // The bound is 65520, midway between the largest half, 65504, and 65536. The tie itself goes to
  // infinity, and taking it out here keeps the rounding at the end from carrying into the infinity
  // exponent.
  if (absx >= 0x477ff000u) return (uint16_t)(sign | 0x7c00u); /* overflows to inf */
  if (absx < 0x38800000u) {                                   /* subnormal or zero in half */
    // Anything below 2^-25 is under half of the smallest subnormal and becomes a signed zero.
    // Exactly 2^-25 passes on to the tie rule and also ends as zero, because r is then 0 and even.
    if (absx < 0x33000000u) return (uint16_t)sign;
    uint32_t e = absx >> 23;
    uint32_t m = (absx & 0x7fffffu) | 0x800000u;
    uint32_t shift = 126 - e; /* 14..24 */
    uint32_t r = m >> shift;
    uint32_t rem = m & ((1u << shift) - 1);
    uint32_t half = 1u << (shift - 1);
    // A carry out of the ten mantissa bits gives 0x400, which is already the encoding of the
    // smallest normal half.
    if (rem > half || (rem == half && (r & 1))) r++;
    return (uint16_t)(sign | r);
  }
  // Exponent and mantissa are rebiased as one number: 1.0 gives 0x1fc00 - 0x1c000 = 0x3c00.
  // Keeping them together lets a rounding carry move into the exponent by itself.
  uint32_t r = ((absx >> 13) - ((127 - 15) << 10));
  uint32_t rem = absx & 0x1fffu;
  if (rem > 0x1000u || (rem == 0x1000u && (r & 1))) r++;
  return (uint16_t)(sign | r);
}

// Allocates a zeroed image whose data points at the bottom row and whose row_bytes leads to the
// next row up, whichever layout rows selects. Inverted or empty bounds give a width or height of
// 0, while bounds itself is stored as passed.
std::shared_ptr<OhBuffer> oh_buffer_new(OfxRectI bounds, const std::string &comps, const std::string &depth,
                                        int rows) {
  auto b = std::make_shared<OhBuffer>();
  b->bounds = bounds;
  b->w = bounds.x2 > bounds.x1 ? bounds.x2 - bounds.x1 : 0;
  b->h = bounds.y2 > bounds.y1 ? bounds.y2 - bounds.y1 : 0;
  b->comps = oh_comps_count(comps);
  b->chan_bytes = (int)oh_depth_bytes(depth);
  b->comps_name = comps;
  b->depth_name = depth;
  size_t pixel = (size_t)b->comps * b->chan_bytes;
  size_t packed = (size_t)b->w * pixel;
  size_t stride = packed;
  if (rows == OH_ROWS_PAD) {
    // Rounds up to a multiple of 16 and adds 32, so a padded row has between 32 and 47 spare
    // bytes. With 15 packed bytes the stride is 48 and the pad 33.
    stride = (packed + 15) / 16 * 16 + 32;
    b->pad = (int)(stride - packed);
  }
  b->bytes = stride * (size_t)b->h;
  b->mem.reset(new unsigned char[b->bytes ? b->bytes : 1]);
  memset(b->mem.get(), 0, b->bytes);
  // This fill is the reference oh_buffer_pad_writes compares with; both must use the same value.
  if (b->pad)
    for (int y = 0; y < b->h; y++) memset(b->mem.get() + (size_t)y * stride + packed, 0xff, b->pad);
  // The bottom row is last in memory and the step is negative. With 3 rows of 16 bytes, data is
  // mem + 32, and rows 1 and 2 lie at mem + 16 and mem.
  if (rows == OH_ROWS_NEG) {
    b->row_bytes = -(int)stride;
    b->data = b->mem.get() + (b->h ? (size_t)(b->h - 1) * stride : 0);
  } else {
    b->row_bytes = (int)stride;
    b->data = b->mem.get();
  }
  return b;
}

static unsigned char *row_ptr(const OhBuffer *b, int r) { /* r = 0: the bottom row */
  // The signed cast matters: with a negative row_bytes the offset must go below data.
  return b->data + (ptrdiff_t)r * b->row_bytes;
}

// Float and half keep values outside 0..1, whereas the integer depths clamp them, turn NaN into 0
// and round to nearest, so 0.5 becomes 128 in a byte. Copying through memcpy leaves p free of
// alignment demands.
static void put_chan(unsigned char *p, int chan_bytes, bool half, float v) {
  if (chan_bytes == 4) {
    memcpy(p, &v, 4);
  } else if (half) {
    uint16_t h = oh_float_to_half(v);
    memcpy(p, &h, 2);
  } else if (chan_bytes == 2) {
    float c = std::isnan(v) ? 0.f : v < 0 ? 0.f : v > 1 ? 1.f : v;
    uint16_t s = (uint16_t)std::lround(c * 65535.0f);
    memcpy(p, &s, 2);
  } else {
    float c = std::isnan(v) ? 0.f : v < 0 ? 0.f : v > 1 ? 1.f : v;
    *p = (unsigned char)std::lround(c * 255.0f);
  }
}

// Inverse of put_chan. The half test must come before the 2-byte test, since a half would
// otherwise be read as a short.
static float get_chan(const unsigned char *p, int chan_bytes, bool half) {
  if (chan_bytes == 4) {
    float v;
    memcpy(&v, p, 4);
    return v;
  }
  if (half) {
    uint16_t h;
    memcpy(&h, p, 2);
    return oh_half_to_float(h);
  }
  if (chan_bytes == 2) {
    uint16_t s;
    memcpy(&s, p, 2);
    return s / 65535.0f;
  }
  return *p / 255.0f;
}

// Flips the picture while copying, as buffer row 0 is the bottom one and picture row 0 the top
// one. Only the area common to both sizes is written, counted from the bottom left; other pixels
// keep what they had.
void oh_buffer_from_nh(OhBuffer *b, const NhImage &img) {
  bool half = b->depth_name == kOfxBitDepthHalf;
  int cb = b->chan_bytes;
  if (cb == 4 && b->comps == img.comps) { /* floats of the same layout: row copies */
    size_t n = (size_t)(b->w < img.w ? b->w : img.w) * b->comps * 4;
    for (int r = 0; r < b->h && r < img.h; r++)
      memcpy(row_ptr(b, r), img.px.data() + (size_t)(img.h - 1 - r) * img.w * img.comps, n);
    return;
  }
  for (int r = 0; r < b->h && r < img.h; r++) {
    const float *src = img.px.data() + (size_t)(img.h - 1 - r) * img.w * img.comps;
    unsigned char *dst = row_ptr(b, r);
    for (int x = 0; x < b->w && x < img.w; x++)
      for (int c = 0; c < b->comps; c++) {
        // Channels the picture lacks are filled with 1, which makes an RGB picture opaque in a
        // four-channel buffer. Surplus picture channels are dropped.
        float v = c < img.comps ? src[x * img.comps + c] : 1.0f;
        put_chan(dst + ((size_t)x * b->comps + c) * cb, cb, half, v);
      }
  }
}

// Resizes the picture to the buffer and writes it tightly packed, top row first. Going through
// row_ptr takes care of padding and negative steps, so the result is the same for each row layout.
void oh_buffer_to_nh(const OhBuffer *b, NhImage *img) {
  bool half = b->depth_name == kOfxBitDepthHalf;
  int cb = b->chan_bytes;
  img->w = b->w;
  img->h = b->h;
  img->comps = b->comps;
  img->px.assign((size_t)b->w * b->h * b->comps, 0.f);
  if (img->px.empty()) return; /* no pixels (a 0-wide or 0-high image): nothing to copy */
  if (cb == 4) { /* floats: row copies */
    for (int r = 0; r < b->h; r++)
      memcpy(img->px.data() + (size_t)(b->h - 1 - r) * b->w * b->comps, row_ptr(b, r), (size_t)b->w * b->comps * 4);
    return;
  }
  for (int r = 0; r < b->h; r++) {
    const unsigned char *src = row_ptr(b, r);
    float *dst = img->px.data() + (size_t)(b->h - 1 - r) * b->w * b->comps;
    for (int i = 0; i < b->w * b->comps; i++) dst[i] = get_chan(src + (size_t)i * cb, cb, half);
  }
}

// Counts padding bytes that no longer hold the fill value; buffers made without padding report 0.
// Rows are walked in memory order from mem, since the padding follows the packed bytes of each row
// there.
int oh_buffer_pad_writes(const OhBuffer *b) {
  if (!b->pad) return 0;
  int n = 0;
  size_t stride = (size_t)(b->row_bytes < 0 ? -b->row_bytes : b->row_bytes);
  size_t packed = stride - b->pad;
  for (int y = 0; y < b->h; y++) {
    const unsigned char *p = b->mem.get() + (size_t)y * stride + packed;
    for (int k = 0; k < b->pad; k++) n += p[k] != 0xff;
  }
  return n;
}

OfxImageClipStruct *oh_find_clip(OfxImageEffectStruct *e, const std::string &name) {
  for (OfxImageClipStruct *c : e->clips)
    if (c->name == name) return c;
  return nullptr;
}

/* Pixel bounds of a canonical rectangle at a render scale. */
static OfxRectI scaled_bounds(OfxRectD r, double s) {
  OfxRectI b;
  // The box grows outwards to whole pixels: an edge at 2.5 becomes 2 on the low side and 3 on the
  // high side. The 1e-9 absorbs floating-point noise, without which a product of
  // 3.0000000000000004 would add a pixel column.
  b.x1 = (int)std::floor(r.x1 * s + 1e-9);
  b.y1 = (int)std::floor(r.y1 * s + 1e-9);
  b.x2 = (int)std::ceil(r.x2 * s - 1e-9);
  b.y2 = (int)std::ceil(r.y2 * s - 1e-9);
  return b;
}

// Gives canonical coordinates, without the render scale. The output clip uses the instance's own
// rectangle when has_rod is set, else the default one. An input's region is its source size placed
// at its origin, regardless of t, and is empty when nothing is connected.
OfxRectD oh_clip_rod(OhInstance *inst, OfxImageClipStruct *c, double t) {
  OfxRectD r{0, 0, 0, 0};
  if (c->name == kOfxImageEffectOutputClipName) {
    if (inst->has_rod) return inst->rod;
    return oh_default_rod(inst, t);
  }
  if (!c->src) return r;
  r.x1 = c->origin_x;
  r.y1 = c->origin_y;
  r.x2 = c->origin_x + c->src_w;
  r.y2 = c->origin_y + c->src_h;
  return r;
}

/* Drops the least recently used frames beyond what the clip keeps. */
static void trim_cache(OfxImageClipStruct *c) {
  size_t bytes = 0;
  for (const auto &e : c->cache) bytes += e.bytes();
  // The caller holds cache_mu. The front is the least recently used entry, and the last one left
  // stays even if it alone exceeds the byte limit.
  while (c->cache.size() > 1 && ((int)c->cache.size() > c->cache_frames || bytes > kOhCacheBytesMax)) {
    bytes -= c->cache.front().bytes();
    c->cache.pop_front();
  }
}

/* The source frame at whole frame floor(t + 1e-6), full size, cached per clip:
 * the frames the plug-in last asked for stay (least recently used go first). */
static int load_frame(OfxImageClipStruct *c, double t, int comps, std::shared_ptr<NhImage> *out, std::string *err) {
  // The small offset keeps a time just under a frame on that frame: 4.9999995 gives 5.
  // oh_clip_frame computes the same number to find its cached buffers, so the two must agree.
  long frame = (long)std::floor(t + 1e-6);
  {
    // The lock covers the lookup only and is not held while the source is read, so the cache may
    // have changed by the time the frame is stored below.
    std::lock_guard<std::mutex> l(c->cache_mu);
    for (auto it = c->cache.begin(); it != c->cache.end(); ++it)
      if (it->frame == frame && it->comps == comps && it->img) {
        // Copied before the erase, which invalidates the iterator; pushing it to the back marks it
        // as most recently used.
        OhFrameCacheEntry e = *it;
        c->cache.erase(it);
        c->cache.push_back(e);
        *out = e.img;
        return 0;
      }
  }
  auto img = std::make_shared<NhImage>();
  char msg[512] = "";
  if (nh_source_frame(c->src, (double)frame, comps, img.get(), msg, sizeof msg) != 0) {
    *err = c->name + ": " + (msg[0] ? msg : "cannot read the frame");
    return -1;
  }
  std::lock_guard<std::mutex> l(c->cache_mu);
  bool kept = false;
  for (auto &e : c->cache)
    if (e.frame == frame && e.comps == comps && !e.img) { /* kept as a buffer of another layout */
      e.img = img;
      kept = true;
    }
  if (!kept) {
    OhFrameCacheEntry e;
    e.frame = frame;
    e.comps = comps;
    e.img = img;
    e.w = img->w;
    e.h = img->h;
    c->cache.push_back(e);
  }
  trim_cache(c);
  *out = img;
  return 0;
}

// Returns 0 with a buffer in the clip's components and depth, or -1 with err set when the clip has
// no source or the frame can't be read. A cached buffer is tried first, then the full picture from
// load_frame is converted, and scaled down or up if needed.
int oh_clip_frame(OhInstance *inst, OfxImageClipStruct *c, double t, std::shared_ptr<OhBuffer> *out,
                  std::string *err) {
  if (!c->src) {
    *err = c->name + ": not connected";
    return -1;
  }
  int comps = oh_comps_count(c->comps);
  double s = inst->scale > 0 ? inst->scale : 1;
  long frame = (long)std::floor(t + 1e-6);
  // A buffer can be reused only if everything built into it still matches: component and depth
  // names, row layout and origin. A changed setting makes the lookup miss, and the frame is
  // converted anew.
  auto same = [&](const OhFrameCacheEntry &e) {
    return e.frame == frame && e.comps == comps && e.buf && e.buf_comps == c->comps && e.buf_depth == c->depth &&
           e.buf_rows == inst->rows && e.buf_x == c->origin_x && e.buf_y == c->origin_y;
  };
  // Only buffers at scale 1 are cached; at other scales each call resamples from the full picture.
  if (s == 1) { /* the frame as handed over before in this layout */
    std::lock_guard<std::mutex> l(c->cache_mu);
    for (auto it = c->cache.begin(); it != c->cache.end(); ++it)
      if (same(*it)) {
        OhFrameCacheEntry e = *it;
        c->cache.erase(it);
        c->cache.push_back(e);
        *out = e.buf;
        return 0;
      }
  }
  std::shared_ptr<NhImage> full;
  if (load_frame(c, t, comps, &full, err) != 0) return -1;
  OfxRectD rod{(double)c->origin_x, (double)c->origin_y, (double)c->origin_x + full->w,
               (double)c->origin_y + full->h};
  OfxRectI b = scaled_bounds(rod, s);
  auto buf = oh_buffer_new(b, c->comps, c->depth, inst->rows);
  if (s == 1) {
    oh_buffer_from_nh(buf.get(), *full);
    /* kept as this buffer from now on, in place of the picture */
    std::lock_guard<std::mutex> l(c->cache_mu);
    // Matching on the picture pointer finds the entry only if it still holds this very picture. If
    // it was trimmed meanwhile, nothing is stored and the caller still gets the buffer. Trimming
    // again is needed because padding or depth can change the entry's size.
    for (auto &e : c->cache)
      if (e.frame == frame && e.comps == comps && e.img == full) {
        e.buf = buf;
        e.buf_comps = c->comps;
        e.buf_depth = c->depth;
        e.buf_rows = inst->rows;
        e.buf_x = c->origin_x;
        e.buf_y = c->origin_y;
        e.img.reset();
      }
    trim_cache(c);
  } else { /* nearest sample at each scaled pixel's centre */
    NhImage small;
    small.w = buf->w;
    small.h = buf->h;
    small.comps = full->comps;
    small.px.assign((size_t)small.w * small.h * small.comps, 0.f);
    // Each pixel centre is mapped back to source coordinates. With origin 0, scale 0.5 and a 4-row
    // source, y = 0 gives py = (2 - 1 - 0 + 0.5) / 0.5 = 3, the top source row, so srow = 0.
    for (int y = 0; y < small.h; y++) {
      /* top-first rows: row y of small is pixel row (b.y2 - 1 - y) */
      double py = (b.y2 - 1 - y + 0.5) / s - c->origin_y;
      int sy = (int)std::floor(py);
      sy = sy < 0 ? 0 : sy >= full->h ? full->h - 1 : sy;
      int srow = full->h - 1 - sy;
      for (int x = 0; x < small.w; x++) {
        double px = (b.x1 + x + 0.5) / s - c->origin_x;
        int sx = (int)std::floor(px);
        // Bounds rounded outwards can put a centre past the picture. A width of 5 at scale 0.5
        // gives 3 pixels, the last sampling at 5, which is clamped to column 4.
        sx = sx < 0 ? 0 : sx >= full->w ? full->w - 1 : sx;
        for (int k = 0; k < small.comps; k++)
          small.px[((size_t)y * small.w + x) * small.comps + k] =
              full->px[((size_t)srow * full->w + sx) * full->comps + k];
      }
    }
    oh_buffer_from_nh(buf.get(), small);
  }
  *out = buf;
  return 0;
}

// Builds the property set describing buf to the plug-in. The image shares ownership of the buffer,
// so its pixels outlast removal from the clip's cache. On a Metal render the buffer's own object
// takes precedence over the metal argument.
OhImage *oh_image_new(OhInstance *inst, const std::string &clip, std::shared_ptr<OhBuffer> buf, void *metal) {
  static std::atomic<unsigned long> counter{0};
  OhImage *im = static_cast<OhImage *>(ps_new("image", false, inst, OH_K_IMAGE));
  im->inst = inst;
  im->clip = clip;
  im->buf = buf;
  im->metal = metal;
  const OhBuffer *b = buf.get();
  double s = inst->scale > 0 ? inst->scale : 1;
  /* On a Metal render only a buffer object is handed over, never CPU memory. */
  void *data = inst->metal_on ? (buf->metal ? buf->metal : metal) : (void *)b->data;
  ps_def_s(im, kOfxPropType, {kOfxTypeImage});
  ps_def_s(im, kOfxImageEffectPropPixelDepth, {b->depth_name});
  ps_def_s(im, kOfxImageEffectPropComponents, {b->comps_name});
  ps_def_s(im, kOfxImageEffectPropPreMultiplication,
           {b->comps == 3 ? kOfxImageOpaque : b->comps == 1 ? kOfxImagePreMultiplied : kOfxImageUnPreMultiplied});
  ps_def_d(im, kOfxImageEffectPropRenderScale, {s, s});
  ps_def_d(im, kOfxImagePropPixelAspectRatio, {inst->host->cfg.pixel_aspect});
  ps_def_p(im, kOfxImagePropData, {data});
  ps_def_i(im, kOfxImagePropBounds, {b->bounds.x1, b->bounds.y1, b->bounds.x2, b->bounds.y2});
  ps_def_i(im, kOfxImagePropRegionOfDefinition, {b->bounds.x1, b->bounds.y1, b->bounds.x2, b->bounds.y2});
  int rb = b->row_bytes;
  // Injected fault: only the reported row size shrinks, the buffer stays as it is. The first entry
  // for this clip or "*" applies, the sign is kept and the size stops at 0; -64 shortened by 16
  // becomes -48.
  for (const auto &f : inst->host->cfg.faults.short_row_bytes)
    if (f.first == clip || f.first == "*") {
      int m = (rb < 0 ? -rb : rb) - f.second;
      if (m < 0) m = 0;
      rb = rb < 0 ? -m : m;
      break;
    }
  ps_def_i(im, kOfxImagePropRowBytes, {rb});
  ps_def_s(im, kOfxImagePropField, {kOfxImageFieldNone});
  // The counter is shared by all instances and atomic, so each image gets its own identifier even
  // when two of them share one cached buffer.
  ps_def_s(im, kOfxImagePropUniqueIdentifier, {"oh-image-" + std::to_string(++counter)});
  return im;
}

// Wraps from the start of the allocation, not from data, which is the last row in memory when
// row_bytes is negative. The object is only returned; b->metal is left for the caller to set.
void *oh_wrap_image(OhHost *h, const std::string &clip, OhBuffer *b) {
  const OhMetalHooks *mh = h->cfg.metal;
  if (!mh || !mh->wrap_image) return nullptr;
  for (const std::string &f : h->cfg.faults.fail_wraps)
    if (f == clip || f == "*") return nullptr;
  return mh->wrap_image(mh->user, b->mem.get(), oh_wrap_bytes(h, clip, b->bytes));
}

// The first entry for the clip or "*" decides: 1000 bytes shortened by 16 give 984. The comparison
// prevents the unsigned subtraction from wrapping and yields 0 instead. Only the reported size
// changes, not the allocation.
size_t oh_wrap_bytes(const OhHost *h, const std::string &clip, size_t bytes) {
  for (const auto &f : h->cfg.faults.short_buffers)
    if (f.first == clip || f.first == "*") return bytes > f.second ? bytes - f.second : 0;
  return bytes;
}
