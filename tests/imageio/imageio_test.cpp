// Image files, sequences, frame sources and the procedural picture.
#include "imageio.h"

#include <gtest/gtest.h>

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfOutputFile.h>
#include <ImfTiledOutputFile.h>
#include <half.h>
#include <png.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

// Checks reading, writing and streaming of pictures by making files in a temporary folder, passing
// them through the nh_ functions and comparing what comes back with values worked out here. Plain
// helpers build pictures and patch bytes, while two raw writers go straight to libpng and OpenEXR,
// so the reader also meets layouts that do not come from the writers under test. File and source
// tests share a fixture that owns the folder and one message buffer, which must be inspected
// before a later call can overwrite it. The procedural picture is tested without files, by
// comparing calls with each other and with pixel regions derived from the picture size.
int test_write_jpeg(const char *path, int w, int h, int comps, const unsigned char *px, int quality);

namespace {

// Mixes the bits by xor-shifts and multiplications with odd constants. Each of these steps can be
// undone, so different inputs give different outputs; zero stays zero.
uint32_t mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

// Fills the picture with repeatable noise: the same arguments give the same samples. The top 24
// bits of the mixed index are scaled by 2^-24, which a float holds exactly, so the fraction runs
// from 0 up to just below 1 before it is stretched to lo..hi.
NhImage make_image(int w, int h, int comps, uint32_t seed, float lo = 0.0f, float hi = 1.0f) {
  NhImage img;
  img.w = w, img.h = h, img.comps = comps;
  img.px.resize((size_t)w * h * comps);
  for (size_t i = 0; i < img.px.size(); ++i)
    img.px[i] = lo + (hi - lo) * (float)((mix((uint32_t)i ^ mix(seed)) >> 8) * (1.0 / 16777216.0));
  return img;
}

// v must hold comps values; the index modulo comps repeats them for each pixel.
NhImage constant_image(int w, int h, int comps, const float *v) {
  NhImage img;
  img.w = w, img.h = h, img.comps = comps;
  img.px.resize((size_t)w * h * comps);
  for (size_t i = 0; i < img.px.size(); ++i) img.px[i] = v[i % comps];
  return img;
}

// A file that cannot be opened yields an empty string, not an error, so callers must know that the
// file exists.
std::string read_bytes(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string &p, const std::string &b) {
  std::ofstream f(p, std::ios::binary);
  f.write(b.data(), (std::streamsize)b.size());
}

bool exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// Looks only at the samples both pictures have, so a size mismatch does not show here; callers
// compare the sizes first.
float max_diff(const NhImage &a, const NhImage &b) {
  float m = 0;
  for (size_t i = 0; i < a.px.size() && i < b.px.size(); ++i) m = fmaxf(m, fabsf(a.px[i] - b.px[i]));
  return m;
}

// Bitwise CRC-32 in the reflected form that PNG chunks use. The term 0u - (c & 1u) is all ones
// when the low bit is set and zero otherwise, so the polynomial is applied without a branch.
uint32_t crc32(const unsigned char *p, size_t n) {
  uint32_t c = 0xffffffffu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return c ^ 0xffffffffu;
}

// Rewrites the size in a PNG's header (and its checksum), as a damaged or hostile file would.
std::string png_with_size(std::string png, uint32_t w, uint32_t h) {
  // The string must hold a whole PNG header, at least 33 bytes. It was passed by value, so the
  // caller's good bytes stay as they were and can be patched again.
  unsigned char *p = (unsigned char *)&png[0];
  // Width starts at byte 16 and height at 20: 8 signature bytes, 4 of chunk length and 4 of chunk
  // type come before them. PNG stores numbers with the high byte first, hence the falling shift.
  for (int i = 0; i < 4; ++i) p[16 + i] = (unsigned char)(w >> (24 - 8 * i)), p[20 + i] = (unsigned char)(h >> (24 - 8 * i));
  // The checksum covers the chunk type and its 13 data bytes, 17 in all from byte 12, and is
  // stored right after them at byte 29. Without a matching checksum the file would be rejected for
  // that and the size check would not be reached.
  const uint32_t c = crc32(p + 12, 17);
  for (int i = 0; i < 4; ++i) p[29 + i] = (unsigned char)(c >> (24 - 8 * i));
  return png;
}

// Writes a PNG of any layout through libpng: rows of packed samples, as the format stores them.
bool write_png_raw(const std::string &path, int w, int h, int depth, int ctype, bool interlace,
                   const std::vector<unsigned char> &data, const std::vector<png_color> &pal,
                   const std::vector<unsigned char> &trns, int trns_grey = -1) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // Rows have equal length and start on a whole byte. Five 2-bit samples take 10 bits, so 2 bytes
  // per row, and two rows need 4 bytes of data. h must not be zero.
  const size_t rowbytes = data.size() / h;
  std::vector<png_bytep> rows((size_t)h);
  for (int y = 0; y < h; ++y) rows[y] = (png_bytep)data.data() + y * rowbytes;
  // libpng reports an error by jumping back here, where both the structures and the file are
  // released. The row vector is built before this point, so the jump does not skip its
  // construction or its destructor.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, w, h, depth, ctype, interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The palette has to be set before its transparency table, and both before png_write_info, which
  // writes the chunks that precede the pixels.
  if (!pal.empty()) png_set_PLTE(png, info, pal.data(), (int)pal.size());
  if (!trns.empty()) png_set_tRNS(png, info, trns.data(), (int)trns.size(), nullptr);
  // A grey colour key goes through this struct instead of the alpha table. The default of -1 means
  // no key, in which case the converted value is not used.
  png_color_16 key{};
  key.gray = (png_uint_16)trns_grey;
  if (trns_grey >= 0) png_set_tRNS(png, info, nullptr, 0, &key);
  png_write_info(png, info);
  // Takes the complete image, and for interlaced files libpng makes the passes itself, so the rows
  // are given in plain order either way.
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  fclose(f);
  return true;
}

// Writes an OpenEXR of the given channels (interleaved values), data window and layout.
void write_exr_raw(const std::string &path, int x0, int y0, int w, int h,
                   const std::vector<const char *> &names, Imf::PixelType type, bool tiled,
                   const std::vector<float> &vals) {
  // Both corners of an OpenEXR window are inclusive, hence the -1: 11 columns from -3 end at 7.
  const Imath::Box2i win(Imath::V2i(x0, y0), Imath::V2i(x0 + w - 1, y0 + h - 1));
  Imf::Header hd(win, win);
  for (const char *n : names) hd.channels().insert(n, Imf::Channel(type));
  // Tiles of 4 x 4 do not divide the 11 x 6 test picture evenly, so the last column and row of
  // tiles are partly filled.
  if (tiled) hd.setTileDescription(Imf::TileDescription(4, 4, Imf::ONE_LEVEL));
  const size_t n = names.size();
  // The half copy must live until the write is done, because the frame buffer below stores
  // pointers into it and no samples.
  std::vector<half> hv(vals.begin(), vals.end());
  const size_t es = type == Imf::HALF ? sizeof(half) : sizeof(float);
  char *data = type == Imf::HALF ? (char *)hv.data() : (char *)vals.data();
  const intptr_t xs = (intptr_t)(n * es), ys = xs * w;
  // OpenEXR addresses a sample by its absolute coordinates, so the base is moved back by the
  // window's origin. For three float channels, w 11 and origin (-3, 10), xs is 12 and ys is 132:
  // the base lies -36 + 1320 = 1284 bytes before the data, and pixel (-3, 10) lands on its first
  // byte.
  char *base = (char *)((uintptr_t)data - (uintptr_t)(x0 * xs + y0 * ys));
  Imf::FrameBuffer fb;
  for (size_t c = 0; c < n; ++c) fb.insert(names[c], Imf::Slice(type, base + c * es, n * es, w * n * es));
  if (tiled) {
    Imf::TiledOutputFile out(path.c_str(), hd);
    out.setFrameBuffer(fb);
    // Tile ranges are inclusive at both ends.
    out.writeTiles(0, out.numXTiles() - 1, 0, out.numYTiles() - 1);
  } else {
    Imf::OutputFile out(path.c_str(), hd);
    out.setFrameBuffer(fb);
    out.writePixels(h);
  }
}

// Gives each test its own new folder and an empty message buffer, and deletes the folder with its
// contents afterwards, so tests cannot see each other's files.
class ImageIo : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = ::testing::TempDir() + "nh_imageio.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable copy that ends in a zero
    // byte.
    std::vector<char> b(t.begin(), t.end());
    b.push_back(0);
    ASSERT_NE(mkdtemp(b.data()), nullptr);
    dir_ = b.data();
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports failure without throwing, so trouble while cleaning up does
    // not fail the test.
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  // A failure message is one non-empty line that names the file.
  void expect_message(const std::string &file) const {
    EXPECT_NE(std::string(err_).find(file), std::string::npos) << err_;
    EXPECT_EQ(strchr(err_, '\n'), nullptr) << err_;
  }
  std::string dir_;
  char err_[512] = {0};
};

TEST_F(ImageIo, RoundTripsKeepSizeComponentsAndValues) {
  struct Case {
    int bits;  // 8 or 16 for PNG, 0 for OpenEXR
    int comps;
  };
  const Case cases[] = {{8, 1}, {8, 3}, {8, 4}, {16, 1}, {16, 3}, {16, 4}, {0, 1}, {0, 3}, {0, 4}};
  for (const Case &c : cases) {
    SCOPED_TRACE("bits " + std::to_string(c.bits) + " comps " + std::to_string(c.comps));
    // Odd, non-square size so row and component strides show; EXR keeps any float.
    NhImage img = c.bits ? make_image(37, 23, c.comps, 5) : make_image(37, 23, c.comps, 5, -3.0f, 70.0f);
    // Values that a lossy path would alter: an infinity, a negative zero and a number below the
    // smallest normal float.
    if (!c.bits) {
      img.px[0] = std::numeric_limits<float>::infinity();
      img.px[1] = -0.0f;
      img.px[2] = 1e-40f;  // denormal
    }
    const std::string p = path(c.bits ? "rt.png" : "rt.exr");
    const int rc = c.bits ? nh_write_png(p.c_str(), img, c.bits, err_, sizeof err_)
                          : nh_write_exr(p.c_str(), img, err_, sizeof err_);
    ASSERT_EQ(rc, 0) << err_;
    NhImage back;
    ASSERT_EQ(nh_read_image(p.c_str(), &back, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(back.w, 37);
    EXPECT_EQ(back.h, 23);
    ASSERT_EQ(back.comps, c.comps);
    ASSERT_EQ(back.px.size(), img.px.size());
    if (c.bits) {
      // Rounding to the nearest level is off by at most half a step, about 0.00196 for 8 bits. The
      // small extra term allows for float rounding.
      const float q = c.bits == 16 ? 65535.0f : 255.0f;
      EXPECT_LE(max_diff(img, back), 0.5f / q + 1e-6f);
    } else {
      // Compares bits instead of values, because -0.0 equals 0.0 as a number and the difference of
      // two infinities is NaN.
      EXPECT_EQ(memcmp(img.px.data(), back.px.data(), img.px.size() * sizeof(float)), 0);
    }
  }
}

TEST_F(ImageIo, PngWriteClampsAndWritesNanAsZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  NhImage img;
  img.w = 6, img.h = 1, img.comps = 1;
  img.px = {-1.0f, 2.0f, nan, inf, 0.25f, -inf};
  // One wanted row serves both depths. At 8 bits 0.25 becomes 64/255 = 0.25098, which is within
  // the tolerance of half an 8-bit step.
  const float want[6] = {0, 1, 0, 1, 0.25f, 0};
  for (int bits : {8, 16}) {
    const std::string p = path("clamp.png");
    ASSERT_EQ(nh_write_png(p.c_str(), img, bits, err_, sizeof err_), 0) << err_;
    NhImage back;
    ASSERT_EQ(nh_read_image(p.c_str(), &back, err_, sizeof err_), 0) << err_;
    ASSERT_EQ(back.px.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(back.px[i], want[i], 0.5 / 255) << "bits " << bits << " i " << i;
  }
}

TEST_F(ImageIo, ReadsOtherPngLayouts) {
  // 2-bit grey: samples 0..3 packed four to a byte.
  {
    const std::string p = path("grey2.png");
    // 0x1b is 00 01 10 11 in binary, giving samples 0 1 2 3, and the fifth sample is the top two
    // bits of the next byte; its other bits are padding. The second row starts on a new byte: 0xe4
    // gives 3 2 1 0 and 0xc0 gives 3.
    ASSERT_TRUE(write_png_raw(p, 5, 2, 2, PNG_COLOR_TYPE_GRAY, false, {0x1b, 0x00, 0xe4, 0xc0}, {}, {}));
    NhImage img;
    ASSERT_EQ(nh_read_image(p.c_str(), &img, err_, sizeof err_), 0) << err_;
    ASSERT_EQ(img.comps, 1);
    const float want[10] = {0, 1, 2, 3, 0, 3, 2, 1, 0, 3};
    for (int i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(img.px[i], want[i] / 3.0f) << i;
  }
  // Grey + alpha becomes RGBA; a grey colour key becomes alpha 0.
  {
    const std::string p = path("ga.png");
    ASSERT_TRUE(write_png_raw(p, 2, 1, 8, PNG_COLOR_TYPE_GRAY_ALPHA, false, {51, 255, 204, 102}, {}, {}));
    NhImage img;
    ASSERT_EQ(nh_read_image(p.c_str(), &img, err_, sizeof err_), 0) << err_;
    ASSERT_EQ(img.comps, 4);
    // The samples divided by 255: 51 is 0.2, 204 is 0.8 and alpha 102 is 0.4. Grey is repeated in
    // the three colours, which are not multiplied by alpha.
    const float want[8] = {0.2f, 0.2f, 0.2f, 1.0f, 0.8f, 0.8f, 0.8f, 0.4f};
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(img.px[i], want[i], 1e-6) << i;
    const std::string k = path("key.png");
    // The key is 9, so the first pixel, 7, stays opaque and the second turns transparent.
    ASSERT_TRUE(write_png_raw(k, 2, 1, 8, PNG_COLOR_TYPE_GRAY, false, {7, 9}, {}, {}, 9));
    ASSERT_EQ(nh_read_image(k.c_str(), &img, err_, sizeof err_), 0) << err_;
    ASSERT_EQ(img.comps, 4);
    EXPECT_EQ(img.px[3], 1.0f);
    EXPECT_EQ(img.px[7], 0.0f);
  }
  // Palette with partial transparency becomes RGBA.
  {
    const std::string p = path("pal.png");
    // Pixels 2, 0, 1 select blue, red and green. The alpha table has two entries for three
    // colours, and a colour past its end is opaque, so blue gets alpha 1. Green has alpha 0 but
    // keeps its colour.
    ASSERT_TRUE(write_png_raw(p, 3, 1, 8, PNG_COLOR_TYPE_PALETTE, false, {2, 0, 1},
                              {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}, {255, 0}));
    NhImage img;
    ASSERT_EQ(nh_read_image(p.c_str(), &img, err_, sizeof err_), 0) << err_;
    ASSERT_EQ(img.comps, 4);
    const float want[12] = {0, 0, 1, 1, 1, 0, 0, 1, 0, 1, 0, 0};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(img.px[i], want[i]) << i;
  }
  // Interlaced 16-bit RGB, big-endian samples.
  {
    const int w = 9, h = 7;
    std::vector<unsigned char> raw;
    NhImage want;
    want.w = w, want.h = h, want.comps = 3;
    for (int i = 0; i < w * h * 3; ++i) {
      // Each 16-bit value is written high byte first and also kept as v / 65535, so a swapped byte
      // order or a misplaced interlace pass shows up in the exact comparison below.
      const uint16_t v = (uint16_t)(mix((uint32_t)i) & 0xffff);
      raw.push_back((unsigned char)(v >> 8));
      raw.push_back((unsigned char)(v & 0xff));
      want.px.push_back(v / 65535.0f);
    }
    const std::string p = path("adam7.png");
    ASSERT_TRUE(write_png_raw(p, w, h, 16, PNG_COLOR_TYPE_RGB, true, raw, {}, {}));
    NhImage img;
    ASSERT_EQ(nh_read_image(p.c_str(), &img, err_, sizeof err_), 0) << err_;
    ASSERT_EQ(img.comps, 3);
    ASSERT_EQ(img.px.size(), want.px.size());
    EXPECT_EQ(max_diff(img, want), 0.0f);
  }
}

TEST_F(ImageIo, ReadsOpenExrChannelSetsWindowsAndTiles) {
  struct Case {
    const char *name;
    std::vector<const char *> chans;
    Imf::PixelType type;
    bool tiled;
    int x0, y0;
    int comps;                // expected
    // For Y and A the list 0, 0, 0, 1 means that the grey channel fills red, green and blue, and
    // the second stored channel becomes alpha.
    std::vector<int> expand;  // stored channel for each component read back
  };
  const Case cases[] = {
      {"RGBA half", {"R", "G", "B", "A"}, Imf::HALF, false, 0, 0, 4, {0, 1, 2, 3}},
      {"Y float", {"Y"}, Imf::FLOAT, false, 0, 0, 1, {0}},
      {"Y and A", {"Y", "A"}, Imf::FLOAT, false, 0, 0, 4, {0, 0, 0, 1}},
      {"A only", {"A"}, Imf::HALF, false, 0, 0, 1, {0}},
      {"RGB tiled", {"R", "G", "B"}, Imf::FLOAT, true, 0, 0, 3, {0, 1, 2}},
      {"RGB offset window", {"R", "G", "B"}, Imf::FLOAT, false, -3, 10, 3, {0, 1, 2}},
  };
  const int w = 11, h = 6;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = c.chans.size();
    std::vector<float> vals((size_t)w * h * n);
    // Passing through half rounds the values to ones that both pixel types hold exactly. Without
    // it the HALF cases would fail the exact comparison below.
    for (size_t i = 0; i < vals.size(); ++i) vals[i] = (float)(half)(0.01f * (float)(i % 97) - 0.2f);
    const std::string p = path("ch.exr");
    // OpenEXR reports errors by throwing; catching here turns that into a failure that carries the
    // case name.
    try {
      write_exr_raw(p, c.x0, c.y0, w, h, c.chans, c.type, c.tiled, vals);
    } catch (const std::exception &e) {
      FAIL() << e.what();
    }
    NhImage img;
    ASSERT_EQ(nh_read_image(p.c_str(), &img, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(img.w, w);
    EXPECT_EQ(img.h, h);
    ASSERT_EQ(img.comps, c.comps);
    ASSERT_EQ(img.px.size(), (size_t)w * h * c.comps);
    // Mismatches are counted and reported once, so a wrong channel order gives one failure instead
    // of one per sample.
    int bad = 0;
    for (int i = 0; i < w * h; ++i)
      for (int k = 0; k < c.comps; ++k)
        bad += img.px[(size_t)i * c.comps + k] != vals[(size_t)i * n + c.expand[k]];
    EXPECT_EQ(bad, 0);
  }
  // No colour, grey or alpha channel at all.
  const std::string z = path("depth.exr");
  write_exr_raw(z, 0, 0, 2, 2, {"Z"}, Imf::FLOAT, false, std::vector<float>(4, 1.0f));
  NhImage img;
  EXPECT_EQ(nh_read_image(z.c_str(), &img, err_, sizeof err_), -1);
  expect_message(z);
  EXPECT_NE(std::string(err_).find("Z"), std::string::npos) << err_;
}

TEST_F(ImageIo, ReadsJpeg) {
  {
    const int w = 40, h = 24, comps = 3;  // (the writer at hand makes colour files only)
    std::vector<unsigned char> px((size_t)w * h * comps);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < comps; ++c) px[((size_t)y * w + x) * comps + c] = (unsigned char)(x * 5 + y * 2 + c * 30);
    const std::string p = path("smooth.jpg");
    ASSERT_NE(test_write_jpeg(p.c_str(), w, h, comps, px.data(), 95), 0);
    NhImage img;
    ASSERT_EQ(nh_read_image(p.c_str(), &img, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(img.w, w);
    EXPECT_EQ(img.h, h);
    ASSERT_EQ(img.comps, comps);
    // JPEG is lossy, so single samples may be further off; the average error has to stay below
    // 0.02, about 5 levels of 255.
    double sum = 0;
    for (size_t i = 0; i < px.size(); ++i) sum += fabs(img.px[i] - px[i] / 255.0);
    EXPECT_LT(sum / px.size(), 0.02);
  }
}

TEST_F(ImageIo, BadFilesFailWithOneLineNamingTheFile) {
  NhImage pic;
  nh_procedural(64, 48, 0, 4, &pic);
  const std::string png = path("good.png"), exr = path("good.exr"), jpg = path("good.jpg");
  ASSERT_EQ(nh_write_png(png.c_str(), pic, 8, err_, sizeof err_), 0) << err_;
  ASSERT_EQ(nh_write_exr(exr.c_str(), pic, err_, sizeof err_), 0) << err_;
  std::vector<unsigned char> grey(64 * 48, 128);
  ASSERT_NE(test_write_jpeg(jpg.c_str(), 64, 48, 1, grey.data(), 90), 0);
  const std::string png_bytes = read_bytes(png), exr_bytes = read_bytes(exr), jpg_bytes = read_bytes(jpg);

  struct Case {
    const char *name;
    std::string bytes;  // file content; the "missing" case writes nothing
    const char *reason;  // a word the message must hold, or ""
  };
  // Covers a file that does not exist, one without bytes, wrong content, files cut in the header
  // or in the pixels, and headers with impossible sizes. The 20-byte PNG ends after the width,
  // before the height. At four floats per pixel, 40000 x 40000 would need 25.6 GB, so it has to be
  // refused from the header.
  const Case cases[] = {
      {"missing.png", "", "cannot open"},
      {"empty.png", "", "empty"},
      {"garbage.png", "this is not a picture\n\x01\x02", "not a PNG"},
      {"cut.png", png_bytes.substr(0, png_bytes.size() * 6 / 10), ""},
      {"cut-header.png", png_bytes.substr(0, 20), ""},
      {"cut.exr", exr_bytes.substr(0, exr_bytes.size() / 2), ""},
      {"cut-header.exr", exr_bytes.substr(0, 40), ""},
      {"cut.jpg", jpg_bytes.substr(0, jpg_bytes.size() / 2), "truncated"},
      {"huge.png", png_with_size(png_bytes, 40000, 40000), "too large"},
      {"absurd.png", png_with_size(png_bytes, 0x7fffffffu, 0x7fffffffu), "too large"},
      {"zero.png", png_with_size(png_bytes, 0, 48), "no pixels"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = path(c.name);
    if (strcmp(c.name, "missing.png") != 0) write_bytes(p, c.bytes);
    NhImage img;
    // A marker value: it shows whether a failed read has changed the caller's picture.
    img.w = 77;
    // Clears the previous case's message, so an old text cannot satisfy the checks.
    err_[0] = 0;
    EXPECT_EQ(nh_read_image(p.c_str(), &img, err_, sizeof err_), -1);
    EXPECT_EQ(img.w, 77);  // untouched on failure
    expect_message(p);
    // An empty reason is found at position 0, so those cases accept whatever wording the message
    // has.
    EXPECT_NE(std::string(err_).find(c.reason), std::string::npos) << err_;
  }
  // A folder, an EXR whose header claims a huge picture, and a tiny message buffer.
  NhImage img;
  EXPECT_EQ(nh_read_image(dir_.c_str(), &img, err_, sizeof err_), -1);
  expect_message(dir_);
  // An OpenEXR header whose data window claims 40000 x 40000 pixels.
  std::string big_bytes = exr_bytes;
  // The length is given because the key holds zero bytes, at which a plain C string would end: 11
  // bytes for the name and 6 for the type, each with its terminator.
  const std::string key("dataWindow\0box2i\0", 17);
  const size_t at = big_bytes.find(key);
  ASSERT_NE(at, std::string::npos);
  // The window is stored as minimum x and y, then maximum x and y, both inclusive, so 39999 stands
  // for 40000 pixels.
  const int32_t win[4] = {0, 0, 39999, 39999};
  memcpy(&big_bytes[at + key.size() + 4], win, sizeof win);  // after the attribute's size field
  const std::string big = path("huge.exr");
  write_bytes(big, big_bytes);
  EXPECT_EQ(nh_read_image(big.c_str(), &img, err_, sizeof err_), -1);
  expect_message(big);
  // Eight bytes leave room for seven characters and the terminator: the message must be cut to fit
  // and still end properly. The call after it passes no buffer at all and must still return -1.
  char tiny[8];
  EXPECT_EQ(nh_read_image(path("missing.png").c_str(), &img, tiny, sizeof tiny), -1);
  EXPECT_EQ(strlen(tiny), 7u);
  EXPECT_EQ(nh_read_image(path("missing.png").c_str(), &img, nullptr, 0), -1);
}

TEST_F(ImageIo, BadWritesFailAndLeaveNoFile) {
  const NhImage good = make_image(4, 3, 3, 1);
  NhImage two = make_image(4, 3, 3, 1);
  // Only the count changes; the 36 samples stay. Two components are to be refused by both writers.
  two.comps = 2;
  NhImage short_px = good;
  // One sample fewer than the 4 * 3 * 3 = 36 that the size calls for, so a writer that trusted the
  // size would read past the end.
  short_px.px.pop_back();
  NhImage empty;
  empty.comps = 3;
  struct Case {
    const char *name;
    const NhImage *img;
    int bits;  // 0: OpenEXR
    bool in_missing_folder;
  };
  const Case cases[] = {
      {"a.png", &good, 8, true},       {"b.exr", &good, 0, true},  {"c.png", &good, 12, false},
      {"d.png", &two, 8, false},       {"e.exr", &two, 0, false},  {"f.png", &short_px, 16, false},
      {"g.exr", &short_px, 0, false},  {"h.png", &empty, 8, false}, {"i.exr", &empty, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The folder "nofolder" is not created here, so opening the output must fail although the
    // picture is good.
    const std::string p = c.in_missing_folder ? path(std::string("nofolder/") + c.name) : path(c.name);
    err_[0] = 0;
    const int rc = c.bits ? nh_write_png(p.c_str(), *c.img, c.bits, err_, sizeof err_)
                          : nh_write_exr(p.c_str(), *c.img, err_, sizeof err_);
    EXPECT_EQ(rc, -1);
    expect_message(p);
    EXPECT_FALSE(exists(p));
  }
}

TEST_F(ImageIo, SequencesFindTheirFramesAndNothingElse) {
  struct Case {
    const char *pattern;
    const char *names;  // printf format of the files on disk
  };
  // A run of # stands for a number padded to that many digits, so #### matches %04d, and a single
  // # means no padding. A doubled percent sign is a literal one in the pattern as well as in the
  // printf name.
  const Case cases[] = {
      {"shot.####.png", "shot.%04d.png"}, {"shot.%04d.png", "shot.%04d.png"},
      {"shot.%d.png", "shot.%d.png"},     {"shot.#.png", "shot.%d.png"},
      {"take_%03d.exr", "take_%03d.exr"}, {"100%%.##.png", "100%%.%02d.png"},
  };
  // The gaps leave 5 free for the missing-frame check, and 120 is wider than the two digits of ##,
  // so padding must act as a minimum width.
  const int frames[] = {3, 4, 7, 120};
  int sub = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pattern);
    // Several patterns produce the same file names, so each case gets its own folder.
    const std::string d = path("s" + std::to_string(sub++));
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    char name[256];
    for (int f : frames) {
      // The grey level tells which frame was read: frame 3 is 0.015 and frame 120 is 0.6. The PNG
      // files use 16 bits because an 8-bit step is too coarse for the 1e-4 tolerance used below.
      const float v = f / 200.0f;
      // Frame 3 is wider than the others, so the reported size reveals which frame it was taken
      // from.
      const NhImage img = constant_image(f == 3 ? 10 : 8, 6, 1, &v);
      snprintf(name, sizeof name, c.names, f);
      const std::string p = d + "/" + name;
      ASSERT_EQ(strstr(name, ".exr") ? nh_write_exr(p.c_str(), img, err_, sizeof err_)
                                     : nh_write_png(p.c_str(), img, 16, err_, sizeof err_),
                0)
          << err_;
    }
    // Near misses: other padding, another extension, no number, a folder with a frame's name.
    const float v = 0.5f;
    const NhImage decoy = constant_image(8, 6, 1, &v);
    std::string name5 = (snprintf(name, sizeof name, c.names, 5), name);
    std::string padded = name5;
    // An extra zero before the number: shot.0005.png becomes shot.00005.png, and shot.5.png
    // becomes shot.05.png. Accepting it would make the missing frame 5 seem present.
    padded.insert(padded.find('5'), "0");
    snprintf(name, sizeof name, c.names, 2);
    const std::string bak = std::string(name) + ".bak";
    snprintf(name, sizeof name, c.names, 1);
    std::string nonum = name;
    // Searches from the end, because the name 100%.01.png has another 1 in its fixed part.
    nonum.replace(nonum.rfind('1'), 1, "x");
    for (const std::string &n : {padded, bak, nonum})
      ASSERT_EQ(nh_write_exr((d + "/" + n).c_str(), decoy, err_, sizeof err_), 0) << err_;
    // If this folder were counted as a frame, the last frame would be 500 instead of 120. In the
    // same way, the .bak name of frame 2 would lower the first.
    snprintf(name, sizeof name, c.names, 500);
    ASSERT_EQ(mkdir((d + "/" + name).c_str(), 0755), 0);

    NhSource *s = nh_source_open((d + "/" + c.pattern).c_str(), err_, sizeof err_);
    ASSERT_NE(s, nullptr) << err_;
    int first = -99, last = -99, w = 0, h = 0;
    EXPECT_EQ(nh_source_range(s, &first, &last), 0);
    EXPECT_EQ(first, 3);
    EXPECT_EQ(last, 120);
    nh_source_size(s, &w, &h);
    EXPECT_EQ(w, 10);  // the first frame's size
    EXPECT_EQ(h, 6);
    const struct {
      double time;
      int frame;
    } at[] = {{4.0, 4}, {3.9999995, 4}, {4.9, 4}, {7.2, 7}, {120, 120}, {3, 3}};
    // Time is rounded down to a whole frame, but a value a hair below the next one counts as that
    // frame: 4.9 gives 4, and so does 3.9999995.
    for (const auto &a : at) {
      NhImage img;
      ASSERT_EQ(nh_source_frame(s, a.time, 3, &img, err_, sizeof err_), 0) << err_ << " t " << a.time;
      ASSERT_EQ(img.comps, 3);
      EXPECT_NEAR(img.px[0], a.frame / 200.0f, 1e-4) << "t " << a.time;
      EXPECT_EQ(img.px[0], img.px[1]);
    }
    NhImage img;
    // Frame 5 lies inside the range 3 to 120 but has no file. The request must fail and name the
    // file that was expected, not fall back to a neighbour.
    EXPECT_EQ(nh_source_frame(s, 5.0, 4, &img, err_, sizeof err_), -1);
    expect_message(d + "/" + name5);
    nh_source_close(s);
  }
}

TEST_F(ImageIo, RelativeSequenceUsesTheWorkingFolder) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  const float v[3] = {0.25f, 0.5f, 0.75f};
  const NhImage img = constant_image(2, 2, 3, v);
  for (const char *n : {"rel.0010.exr", "rel.0011.exr"}) ASSERT_EQ(nh_write_exr(n, img, err_, sizeof err_), 0);
  NhSource *s = nh_source_open("rel.####.exr", err_, sizeof err_);
  // Does not stop the test, because the working folder belongs to the whole process and must be
  // put back further down. For the same reason the range is compared after the return to the old
  // folder.
  EXPECT_NE(s, nullptr) << err_;
  int first = 0, last = 0;
  NhImage out;
  if (s) {
    EXPECT_EQ(nh_source_range(s, &first, &last), 0);
    EXPECT_EQ(nh_source_frame(s, 11, 3, &out, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(out.px, img.px);
  }
  nh_source_close(s);
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(first, 10);
  EXPECT_EQ(last, 11);
}

TEST_F(ImageIo, SourceSpecsThatAreNotSequences) {
  const float v[3] = {0.1f, 0.2f, 0.3f};
  const NhImage img = constant_image(3, 2, 3, v);
  // An existing file is one image even when its name holds '#'.
  const std::string hash = path("take#1.exr");
  ASSERT_EQ(nh_write_exr(hash.c_str(), img, err_, sizeof err_), 0);
  NhSource *s = nh_source_open(hash.c_str(), err_, sizeof err_);
  ASSERT_NE(s, nullptr) << err_;
  // Marker values: a source that is not a sequence returns 0 and leaves both numbers alone.
  int first = -7, last = -7;
  EXPECT_EQ(nh_source_range(s, &first, &last), 0);
  EXPECT_EQ(first, -7);
  EXPECT_EQ(last, -7);
  for (double t : {-3.0, 0.0, 99.5}) {
    NhImage out;
    ASSERT_EQ(nh_source_frame(s, t, 3, &out, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(out.px, img.px);
  }
  nh_source_close(s);

  // For a sequence the message has to quote the pattern as it was given. The procedural sizes fail
  // for a hexadecimal number, a missing height, letters, an excessive width and a trailing
  // character.
  const std::string fails[] = {
      path("missing.exr"),          // plain missing file
      path("nothing.####.exr"),     // a sequence with no frames
      path("a.##.b.%d.exr"),        // two frame fields
      path("%s.exr"),               // not an integer field: a literal, missing, name
      "procedural:0x10", "procedural:64", "procedural:axb", "procedural:40000x10", "procedural:64x32x", "",
  };
  for (const std::string &f : fails) {
    SCOPED_TRACE(f);
    err_[0] = 0;
    EXPECT_EQ(nh_source_open(f.c_str(), err_, sizeof err_), nullptr);
    // Needed for the empty spec, since a search for an empty string succeeds in a blank message
    // too.
    EXPECT_NE(err_[0], 0);
    expect_message(f);
  }
  EXPECT_EQ(nh_source_open(nullptr, err_, sizeof err_), nullptr);
}

TEST_F(ImageIo, SourceConvertsComponents) {
  const float grey = 0.3f, rgb[3] = {0.2f, 0.5f, 0.8f}, rgba[4] = {0.2f, 0.5f, 0.8f, 0.4f};
  // Rec. 709 luminance weights: 0.04252 + 0.3576 + 0.05776 = 0.45788.
  const float lum = 0.2126f * 0.2f + 0.7152f * 0.5f + 0.0722f * 0.8f;
  struct Case {
    int stored;
    int asked;
    std::vector<float> want;
  };
  // One component from RGBA is its alpha, 0.4, while from RGB it is the luminance. Added alpha is
  // 1, and dropping alpha leaves the colours unchanged.
  const Case cases[] = {
      {1, 1, {0.3f}},       {1, 3, {0.3f, 0.3f, 0.3f}},        {1, 4, {0.3f, 0.3f, 0.3f, 1.0f}},
      {3, 1, {lum}},        {3, 3, {0.2f, 0.5f, 0.8f}},        {3, 4, {0.2f, 0.5f, 0.8f, 1.0f}},
      {4, 1, {0.4f}},       {4, 3, {0.2f, 0.5f, 0.8f}},        {4, 4, {0.2f, 0.5f, 0.8f, 0.4f}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.stored) + " -> " + std::to_string(c.asked));
    // The array has to match the stored count, because constant_image reads that many values from
    // it.
    const NhImage img = constant_image(3, 2, c.stored, c.stored == 1 ? &grey : c.stored == 3 ? rgb : rgba);
    const std::string p = path("conv.exr");
    ASSERT_EQ(nh_write_exr(p.c_str(), img, err_, sizeof err_), 0) << err_;
    NhSource *s = nh_source_open(p.c_str(), err_, sizeof err_);
    ASSERT_NE(s, nullptr) << err_;
    NhImage out;
    ASSERT_EQ(nh_source_frame(s, 0, c.asked, &out, err_, sizeof err_), 0) << err_;
    nh_source_close(s);
    ASSERT_EQ(out.comps, c.asked);
    ASSERT_EQ(out.px.size(), (size_t)6 * c.asked);
    for (size_t i = 0; i < out.px.size(); ++i) EXPECT_NEAR(out.px[i], c.want[i % c.asked], 1e-6) << i;
  }
}

TEST_F(ImageIo, ProceduralSourceAndBadFrameRequests) {
  NhSource *def = nh_source_open("procedural", err_, sizeof err_);
  ASSERT_NE(def, nullptr) << err_;
  int w = 0, h = 0;
  nh_source_size(def, &w, &h);
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);
  nh_source_close(def);

  NhSource *s = nh_source_open("procedural:96x54", err_, sizeof err_);
  ASSERT_NE(s, nullptr) << err_;
  nh_source_size(s, &w, &h);
  EXPECT_EQ(w, 96);
  EXPECT_EQ(h, 54);
  // Values that differ from each other and from zero, so a write by the range call would be
  // noticed.
  int first = 5, last = 6;
  EXPECT_EQ(nh_source_range(s, &first, &last), 0);
  EXPECT_EQ(first, 5);
  EXPECT_EQ(last, 6);
  NhImage a, b;
  ASSERT_EQ(nh_source_frame(s, 2.7, 4, &a, err_, sizeof err_), 0) << err_;
  nh_procedural(96, 54, 2.0, 4, &b);  // whole frames only
  EXPECT_EQ(a.px, b.px);

  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // Unsupported component counts, then times that cannot become a frame number: not finite, or
  // beyond the range of an int.
  const struct {
    double time;
    int comps;
  } bad[] = {{0, 2}, {0, 0}, {0, 5}, {nan, 4}, {inf, 4}, {-inf, 4}, {1e12, 4}};
  for (const auto &c : bad) {
    SCOPED_TRACE(c.time);
    err_[0] = 0;
    EXPECT_EQ(nh_source_frame(s, c.time, c.comps, &a, err_, sizeof err_), -1);
    expect_message("procedural:96x54");
  }
  nh_source_close(s);
  // A null source is allowed in each of these calls: the frame request fails, the range is 0, the
  // size becomes 0 and closing does nothing.
  EXPECT_EQ(nh_source_frame(nullptr, 0, 4, &a, err_, sizeof err_), -1);
  EXPECT_EQ(nh_source_range(nullptr, &first, &last), 0);
  nh_source_size(nullptr, &w, &h);
  EXPECT_EQ(w, 0);
  nh_source_close(nullptr);
}

// The procedural picture at 640x360: the dark area with the lights is the right 34 %.
TEST(Procedural, DeterministicDisplayReferredWithBrightLightsAndAlphaCorner) {
  const int w = 640, h = 360;
  NhImage p4, again, p3, p1;
  nh_procedural(w, h, 3.0, 4, &p4);
  nh_procedural(w, h, 3.0, 4, &again);
  nh_procedural(w, h, 3.0, 3, &p3);
  nh_procedural(w, h, 3.0, 1, &p1);
  ASSERT_EQ(p4.px.size(), (size_t)w * h * 4);
  EXPECT_EQ(p4.px, again.px);
  ASSERT_EQ(p3.px.size(), (size_t)w * h * 3);
  ASSERT_EQ(p1.px.size(), (size_t)w * h);
  // At this size the dark area starts at column 422 and the corner is 50 pixels wide and high,
  // both rounded down.
  const int dark_x0 = (int)(w * 0.66), corner = (int)(h * 0.14);
  float peak = 0;
  int over4 = 0, outside = 0, rgb_mismatch = 0, lum_mismatch = 0, alpha_outside = 0, not_premult = 0;
  int soft = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float *q = &p4.px[((size_t)y * w + x) * 4];
      for (int c = 0; c < 3; ++c) {
        ASSERT_TRUE(std::isfinite(q[c]) && q[c] >= 0) << x << "," << y;
        peak = fmaxf(peak, q[c]);
        // Samples above 1 belong to the lights, so left of the dark area they count as errors.
        if (q[c] > 1.0f && x < dark_x0) ++outside;
        if (q[c] != p3.px[((size_t)y * w + x) * 3 + c]) ++rgb_mismatch;
      }
      if (q[0] > 4.0f) ++over4;
      const float lum = 0.2126f * q[0] + 0.7152f * q[1] + 0.0722f * q[2];
      // The allowed error grows with brightness: about 1e-5 in black and 2.1e-4 at a luminance of
      // 20, since float rounding scales with the value.
      if (fabsf(lum - p1.px[(size_t)y * w + x]) > 1e-5f * (1 + lum)) ++lum_mismatch;
      // Row 0 is the top, so this is the bottom left corner, the one place where alpha may differ
      // from 1.
      const bool in_corner = x < corner && y >= h - corner;
      if (q[3] != 1.0f && !in_corner) ++alpha_outside;
      if (in_corner && q[3] > 0.2f && q[3] < 0.8f) ++soft;
      // With premultiplied alpha no colour may exceed alpha; the corner has no lights that could
      // break this.
      if (in_corner && (q[0] > q[3] + 1e-6f || q[1] > q[3] + 1e-6f || q[2] > q[3] + 1e-6f)) ++not_premult;
    }
  EXPECT_GE(peak, 19.9f);
  EXPECT_LE(peak, 25.0f);
  EXPECT_GT(over4, 100);  // several discs, not single pixels
  EXPECT_EQ(outside, 0);
  EXPECT_EQ(rgb_mismatch, 0);
  EXPECT_EQ(lum_mismatch, 0);
  EXPECT_EQ(alpha_outside, 0);
  // At least a quarter of the corner, more than 625 of its 2500 pixels, must be partly
  // transparent, so a hard edge between 0 and 1 does not pass.
  EXPECT_GT(soft, corner * corner / 4);
  EXPECT_EQ(not_premult, 0);
}

TEST(Procedural, TimeMovesOnlyTheMovingLight) {
  const int w = 640, h = 360;
  NhImage t0, t10;
  nh_procedural(w, h, 0.0, 3, &t0);
  nh_procedural(w, h, 10.0, 3, &t10);
  const int dark_x0 = (int)(w * 0.66), yl = (int)(h * 0.40);
  // yl is 144, so this is 144 + 162 = row 306. Measuring from here down keeps the fixed lights out
  // of the average position.
  const int row0 = yl + (int)((h - yl) * 0.75);  // below the fixed lights
  int changed_elsewhere = 0, changed = 0;  // outside the dark area
  double cx[2] = {0, 0}, wsum[2] = {0, 0};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t i = ((size_t)y * w + x) * 3;
      const bool diff = t0.px[i] != t10.px[i] || t0.px[i + 1] != t10.px[i + 1] || t0.px[i + 2] != t10.px[i + 2];
      changed += diff;
      if (diff && (x < dark_x0 || y < yl)) ++changed_elsewhere;
      if (y >= row0) {
        const NhImage *im[2] = {&t0, &t10};
        for (int k = 0; k < 2; ++k)
          if (im[k]->px[i] > 4.0f) cx[k] += x * im[k]->px[i], wsum[k] += im[k]->px[i];
      }
    }
  EXPECT_GT(changed, 0);
  EXPECT_EQ(changed_elsewhere, 0);
  // Both sums divide below, so a picture in which no bright pixel was found must stop the test
  // here.
  ASSERT_GT(wsum[0], 0);
  ASSERT_GT(wsum[1], 0);
  // 4 px per frame at 1920 wide: 10 frames at 640 wide move it 13.3 px to the right.
  EXPECT_NEAR(cx[1] / wsum[1] - cx[0] / wsum[0], 10 * 4.0 * w / 1920, 0.5);
}

// Each frame starts from the still picture kept per size; it must equal the
// picture shaded pixel by pixel, whatever sizes and times came before.
TEST(Procedural, KeptStillPictureGivesTheShadedPicture) {
  const int sizes[][2] = {{640, 360}, {97, 55}, {1, 1}, {7, 5}, {200, 3}, {320, 180}, {64, 48}};
  for (int pass = 0; pass < 2; ++pass)  // the second pass takes the kept pictures (some evicted)
    for (const auto &s : sizes)
      for (int comps : {1, 3, 4})
        for (double t : {0.0, 3.0, 77.0, -5.0, 1e6}) {
          NhImage a, b;
          nh_procedural(s[0], s[1], t, comps, &a);
          nh_procedural_shaded(s[0], s[1], t, comps, &b);
          ASSERT_EQ(a.w, b.w);
          ASSERT_EQ(a.h, b.h);
          ASSERT_EQ(a.comps, b.comps);
          // Exact equality, without tolerance: both ways of drawing must give the same floats.
          ASSERT_TRUE(a.px == b.px) << s[0] << "x" << s[1] << " comps " << comps << " t " << t;
        }
}

TEST(Procedural, OddSizesAndBadArguments) {
  // Sizes down to a single pixel, and long thin ones, where fractions of the width or height round
  // to zero.
  const int sizes[][2] = {{1, 1}, {2, 1}, {1, 3}, {7, 5}, {31, 17}, {3, 200}, {200, 3}};
  for (const auto &s : sizes)
    for (int comps : {1, 3, 4}) {
      NhImage img;
      nh_procedural(s[0], s[1], 1.5, comps, &img);
      ASSERT_EQ(img.w, s[0]);
      ASSERT_EQ(img.h, s[1]);
      ASSERT_EQ(img.comps, comps);
      ASSERT_EQ(img.px.size(), (size_t)s[0] * s[1] * comps);
      for (float v : img.px) ASSERT_TRUE(std::isfinite(v));
    }
  const int bad[][3] = {{0, 10, 4}, {10, 0, 4}, {-5, 10, 4}, {40000, 1, 4}, {10, 10, 2}, {10, 10, 0}};
  for (const auto &b : bad) {
    // Starts with a filled picture, so the checks prove that bad arguments empty it and do not
    // just leave it alone.
    NhImage img = make_image(2, 2, 3, 1);
    nh_procedural(b[0], b[1], 0.0, b[2], &img);
    EXPECT_EQ(img.w, 0);
    EXPECT_EQ(img.comps, 0);
    EXPECT_TRUE(img.px.empty());
  }
  NhImage img;
  // A time that is not a number still gives a picture of full size, unlike a frame source, which
  // refuses it. The null output after it must simply be accepted.
  nh_procedural(8, 8, std::numeric_limits<double>::quiet_NaN(), 4, &img);
  EXPECT_EQ(img.px.size(), 8u * 8 * 4);
  nh_procedural(8, 8, 0.0, 4, nullptr);
}

}  // namespace
