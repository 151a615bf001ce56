// OpenEXR reading and writing. The library reports every failure by throwing: nothing leaves
// these functions but a status and a message.
#include "imageio_internal.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <string>

namespace {

void exr_set_limits() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Refuse absurd headers before the library sizes any table from them.
    Imf::Header::setMaxImageSize(kNhMaxSide, kNhMaxSide);
    Imf::Header::setMaxTileSize(kNhMaxSide, kNhMaxSide);
  });
}

// Slice base for a band whose first row is y0: pixel (x, y) of the data window lands at
// dst + ((y - y0) * w + (x - x0)) * comps floats.
char *exr_base(float *dst, int x0, int y0, size_t xs, size_t ys) {
  return (char *)((uintptr_t)dst - (uintptr_t)((intptr_t)x0 * (intptr_t)xs + (intptr_t)y0 * (intptr_t)ys));
}

int exr_read_impl(const char *path, NhImage *out, char *err, size_t errlen) {
  Imf::InputFile file(path);
  const Imf::Header &hd = file.header();
  const Imath::Box2i dw = hd.dataWindow();
  const long long w = (long long)dw.max.x - dw.min.x + 1, h = (long long)dw.max.y - dw.min.y + 1;
  if (nh_check_size(w, h, path, err, errlen)) return -1;
  const Imf::ChannelList &cl = hd.channels();
  const bool has_r = cl.findChannel("R"), has_g = cl.findChannel("G"), has_b = cl.findChannel("B");
  const bool has_a = cl.findChannel("A"), has_y = cl.findChannel("Y");
  // Channels read, in stored order; Y with A is widened to RGBA after reading.
  const char *names[4] = {nullptr, nullptr, nullptr, nullptr};
  int nread = 0;
  if (has_r && has_g && has_b) {
    names[0] = "R", names[1] = "G", names[2] = "B", nread = 3;
    if (has_a) names[nread++] = "A";
  } else if (has_y) {
    names[nread++] = "Y";
    if (has_a) names[nread++] = "A";
  } else if (has_a) {
    names[nread++] = "A";
  } else {
    std::string list;
    for (Imf::ChannelList::ConstIterator it = cl.begin(); it != cl.end(); ++it)
      list += std::string(list.empty() ? "" : ",") + it.name();
    if (list.size() > 80) list = list.substr(0, 77) + "...";
    nh_fail(err, errlen, path, "no R,G,B, Y or A channels in OpenEXR file (has %s)",
            list.empty() ? "none" : list.c_str());
    return -1;
  }
  for (int c = 0; c < nread; ++c) {
    const Imf::Channel *ch = cl.findChannel(names[c]);
    if (ch->xSampling != 1 || ch->ySampling != 1) {
      nh_fail(err, errlen, path, "subsampled OpenEXR channel %s is not supported", names[c]);
      return -1;
    }
  }
  if (!file.isComplete()) {
    nh_fail(err, errlen, path, "truncated OpenEXR file");
    return -1;
  }
  NhImage img;
  img.w = (int)w;
  img.h = (int)h;
  img.comps = nread;
  const size_t xs = sizeof(float) * nread, ys = xs * (size_t)w;
  const size_t rowvals = (size_t)w * nread;
  // Read in bands so memory is only touched as far as the file really holds pixels.
  img.px.reserve(rowvals * (size_t)h);
  const int band = 64;
  for (int y0 = dw.min.y; y0 <= dw.max.y; y0 += band) {
    const int y1 = dw.max.y - y0 < band ? dw.max.y : y0 + band - 1;
    const size_t off = img.px.size();
    img.px.resize(off + rowvals * (size_t)(y1 - y0 + 1));
    char *base = exr_base(img.px.data() + off, dw.min.x, y0, xs, ys);
    Imf::FrameBuffer fb;
    for (int c = 0; c < nread; ++c)
      fb.insert(names[c], Imf::Slice(Imf::FLOAT, base + c * sizeof(float), xs, ys, 1, 1, 0.0));
    file.setFrameBuffer(fb);
    file.readPixels(y0, y1);
  }
  if (names[0][0] == 'Y' && nread == 2) {  // grey + alpha -> RGBA
    std::vector<float> rgba((size_t)w * h * 4);
    for (size_t i = 0, n = (size_t)w * h; i < n; ++i) {
      rgba[4 * i] = rgba[4 * i + 1] = rgba[4 * i + 2] = img.px[2 * i];
      rgba[4 * i + 3] = img.px[2 * i + 1];
    }
    img.px.swap(rgba);
    img.comps = 4;
  }
  *out = std::move(img);
  return 0;
}

int exr_write_impl(const char *path, const NhImage &img, bool *created) {
  static const char *kNames[5][4] = {
      {}, {"Y"}, {}, {"R", "G", "B"}, {"R", "G", "B", "A"}};
  Imf::Header hd(img.w, img.h);
  for (int c = 0; c < img.comps; ++c) hd.channels().insert(kNames[img.comps][c], Imf::Channel(Imf::FLOAT));
  Imf::OutputFile file(path, hd);
  *created = true;
  const size_t xs = sizeof(float) * img.comps, ys = xs * (size_t)img.w;
  char *base = (char *)img.px.data();  // the library reads through a non-const pointer only
  Imf::FrameBuffer fb;
  for (int c = 0; c < img.comps; ++c)
    fb.insert(kNames[img.comps][c], Imf::Slice(Imf::FLOAT, base + c * sizeof(float), xs, ys));
  file.setFrameBuffer(fb);
  file.writePixels(img.h);
  return 0;
}

}  // namespace

int nh_read_exr(const char *path, NhImage *out, char *err, size_t errlen) {
  exr_set_limits();
  try {
    return exr_read_impl(path, out, err, errlen);
  } catch (const std::bad_alloc &) {
    nh_fail(err, errlen, path, "out of memory");
  } catch (const std::exception &e) {
    nh_fail(err, errlen, path, "cannot read OpenEXR: %s", e.what());
  } catch (...) {
    nh_fail(err, errlen, path, "cannot read OpenEXR file");
  }
  return -1;
}

int nh_write_exr(const char *path, const NhImage &img, char *err, size_t errlen) {
  if (!path || !*path) {
    nh_fail(err, errlen, path, "no file name given");
    return -1;
  }
  if (nh_check_image(img, path, err, errlen)) return -1;
  exr_set_limits();
  bool created = false;
  try {
    return exr_write_impl(path, img, &created);
  } catch (const std::exception &e) {
    nh_fail(err, errlen, path, "cannot write OpenEXR: %s", e.what());
  } catch (...) {
    nh_fail(err, errlen, path, "cannot write OpenEXR file");
  }
  if (created) nh_remove_partial(path);  // never leave a half-written picture behind
  return -1;
}
