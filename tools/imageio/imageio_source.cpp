// Frame sources: the procedural picture, a single image, or a numbered sequence.
#include "imageio_internal.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

// Turns a spec string into a source that hands out pictures by time. Opening tries the built-in
// picture first, then an existing file, then a numbered pattern, and decodes one picture up front
// for the last two, so the size is known and the cache is filled. A frame request rounds time down
// to a frame number, then either draws the picture or takes it from the cache or disk and converts
// it to the wanted components. The exported functions at the end check for null arguments and keep
// C++ exceptions from reaching the caller.
enum { kSrcProcedural, kSrcImage, kSrcSequence };

// Apart from the cache fields, everything here is set while opening and only read afterwards,
// which is why the size and the pattern are used without the lock.
struct NhSource {
  int kind = kSrcProcedural;
  int w = 0, h = 0;
  std::string spec;
  // Sequence: dir + prefix + number + suffix; the number is printed with at least `width`
  // digits, zero padded when `zero`, else space padded (as printf's %0Nd / %Nd).
  std::string dir, prefix, suffix;
  int width = 0;
  bool zero = false;
  std::mutex mu;  // guards the cache
  bool cached = false;
  // Compared only for sequences; a single image answers every frame number.
  int cache_frame = 0;
  NhImage cache;  // a single image, or the sequence frame read last, as stored in the file
};

namespace {

// With width 4, frame 12 becomes "0012" when zero is set and "  12" otherwise. A number wider than
// the field is printed in full.
void seq_format(const NhSource &s, int n, std::string *out) {
  char num[32];
  snprintf(num, sizeof num, s.zero ? "%0*d" : "%*d", s.width, n);
  *out = s.dir + s.prefix + num + s.suffix;
}

// Splits a sequence pattern into folder, prefix, field and suffix. Returns 1 for a sequence,
// 0 when the name holds no frame field, -1 (message written) for a malformed one.
int seq_parse(const char *spec, NhSource *s, char *err, size_t errlen) {
  const std::string all(spec);
  const size_t slash = all.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : all.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? all : all.substr(slash + 1);
  std::string pre, suf;
  int fields = 0, width = 0;
  bool zero = false;
  // Literal text goes to the prefix until a field is met, then to the suffix.
  std::string *cur = &pre;
  for (size_t i = 0; i < name.size();) {
    const char c = name[i];
    if (c == '#') {
      size_t j = i;
      while (j < name.size() && name[j] == '#') ++j;
      ++fields;
      // A run of # is one field as wide as the run: "shots/a_####.png" gives folder "shots/",
      // prefix "a_", width 4 and suffix ".png".
      width = (int)(j - i);
      zero = true;
      cur = &suf;
      i = j;
    } else if (c == '%' && i + 1 < name.size() && name[i + 1] == '%') {
      *cur += '%';
      i += 2;
    } else if (c == '%') {
      size_t j = i + 1;
      bool z = false;
      if (j < name.size() && name[j] == '0') z = true, ++j;
      size_t k = j;
      while (k < name.size() && name[k] >= '0' && name[k] <= '9') ++k;
      // At most two width digits are accepted, so "%d" has width 0, "%04d" has width 4 with zeros,
      // and "%123d" stays plain text.
      if (k < name.size() && name[k] == 'd' && k - j <= 2) {
        ++fields;
        width = k > j ? atoi(name.substr(j, k - j).c_str()) : 0;
        zero = z;
        cur = &suf;
        i = k + 1;
      } else {
        *cur += c;  // not an integer field: an ordinary character
        ++i;
      }
    } else {
      *cur += c;
      ++i;
    }
  }
  if (fields == 0) return 0;
  if (fields > 1) {
    nh_fail(err, errlen, spec, "more than one frame-number field in the file name");
    return -1;
  }
  // The source is filled in only once exactly one field is known to exist; the folder keeps its
  // slash so that seq_format can simply join the parts.
  s->dir = dir;
  s->prefix = pre;
  s->suffix = suf;
  s->width = width;
  s->zero = zero;
  return 1;
}

// Scans the folder for existing frames. Returns the count found.
int seq_scan(const NhSource &s, int *first, int *last) {
  DIR *d = opendir(s.dir.empty() ? "." : s.dir.c_str());
  if (!d) return 0;
  int count = 0, lo = 0, hi = 0;
  std::string name;
  while (struct dirent *e = readdir(d)) {
    const size_t n = strlen(e->d_name), np = s.prefix.size(), ns = s.suffix.size();
    // Tested before the comparisons below, so that neither reads outside the name and prefix and
    // suffix cannot share characters.
    if (n <= np + ns || n - np - ns > 12) continue;
    if (memcmp(e->d_name, s.prefix.data(), np) != 0) continue;
    if (memcmp(e->d_name + n - ns, s.suffix.data(), ns) != 0) continue;
    const std::string mid(e->d_name + np, n - np - ns);
    // The number must read back exactly as the pattern prints it ("0012" is not "%d" of 12).
    char *endp = nullptr;
    errno = 0;
    const long v = strtol(mid.c_str(), &endp, 10);
    if (errno || v < INT_MIN || v > INT_MAX) continue;
    seq_format(s, (int)v, &name);
    // The formatted name starts with the folder while the directory entry does not, so the
    // comparison skips that part.
    if (name.compare(s.dir.size(), std::string::npos, e->d_name) != 0) continue;
    struct stat st;
    if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Entries arrive in no particular order; the first match seeds both bounds, which also makes
    // negative numbers work.
    if (count == 0 || v < lo) lo = (int)v;
    if (count == 0 || v > hi) hi = (int)v;
    ++count;
  }
  closedir(d);
  if (count) *first = lo, *last = hi;
  return count;
}

bool parse_size(const char *s, int *w, int *h) {
  char *e = nullptr;
  errno = 0;
  const long a = strtol(s, &e, 10);
  if (e == s || (*e != 'x' && *e != 'X') || errno) return false;
  const char *t = e + 1;
  const long b = strtol(t, &e, 10);
  if (e == t || *e || errno || a <= 0 || b <= 0 || a > kNhMaxSide || b > kNhMaxSide) return false;
  // strtol skips leading blanks and takes a sign, so "+640x 360" would get this far; both numbers
  // must start with a digit.
  if (*s < '0' || *s > '9' || *t < '0' || *t > '9') return false;
  *w = (int)a;
  *h = (int)b;
  return true;
}

NhSource *source_open(const char *spec, char *err, size_t errlen) {
  std::unique_ptr<NhSource> s(new NhSource);
  s->spec = spec;
  if (strncmp(spec, "procedural", 10) == 0 && (spec[10] == 0 || spec[10] == ':')) {
    s->kind = kSrcProcedural;
    s->w = 1920, s->h = 1080;
    if (spec[10] == ':' && !parse_size(spec + 11, &s->w, &s->h)) {
      nh_fail(err, errlen, spec, "expected procedural:WxH with sizes 1 to %d", (int)kNhMaxSide);
      return nullptr;
    }
    return s.release();
  }
  struct stat st;
  int seq = 0;
  // An existing file wins over the pattern reading, so a picture really named "a#1.png" opens as a
  // single image.
  if (stat(spec, &st) != 0) {  // not an existing file: a sequence pattern?
    seq = seq_parse(spec, s.get(), err, errlen);
    if (seq < 0) {
      return nullptr;
    }
  }
  if (!seq) {
    s->kind = kSrcImage;
    if (nh_read_image(spec, &s->cache, err, errlen)) {
      return nullptr;
    }
  } else {
    s->kind = kSrcSequence;
    int first = 0, last = 0;
    // Opening needs at least one frame on disk. The lowest-numbered one is decoded below and gives
    // the source its size.
    if (seq_scan(*s, &first, &last) == 0) {
      nh_fail(err, errlen, spec, "no frames of this sequence found");
      return nullptr;
    }
    std::string path;
    seq_format(*s, first, &path);
    if (nh_read_image(path.c_str(), &s->cache, err, errlen)) {
      return nullptr;
    }
    s->cache_frame = first;
  }
  s->cached = true;
  s->w = s->cache.w;
  s->h = s->cache.h;
  return s.release();
}

int source_frame(NhSource *src, double time, int comps, NhImage *out, char *err, size_t errlen) {
  const char *spec = src->spec.c_str();
  if (comps != 1 && comps != 3 && comps != 4) {
    nh_fail(err, errlen, spec, "cannot give frames of %d components (1, 3 or 4)", comps);
    return -1;
  }
  // The small offset keeps a time such as 2.9999999 from falling back to frame 2. Rounding is
  // downward, so -0.5 is frame -1.
  const double ft = std::isfinite(time) ? std::floor(time + 1e-6) : NAN;
  // Written as a negated range test because NaN fails both comparisons; this must come before the
  // cast to int.
  if (!(ft >= INT_MIN && ft <= INT_MAX)) {
    nh_fail(err, errlen, spec, "no frame at time %g", time);
    return -1;
  }
  const int frame = (int)ft;
  if (src->kind == kSrcProcedural) {
    nh_procedural(src->w, src->h, frame, comps, out);
    // nh_procedural returns no status; an empty pixel array is how its failure shows.
    if (out->px.empty()) {
      nh_fail(err, errlen, spec, "out of memory");
      return -1;
    }
    return 0;
  }
  // The lock is held only to copy from or store to the cache, not while decoding. Two threads may
  // therefore read the same frame at once, and the cache keeps whichever is stored last.
  NhImage img;
  {
    std::lock_guard<std::mutex> lock(src->mu);
    if (src->cached && (src->kind == kSrcImage || src->cache_frame == frame)) img = src->cache;
  }
  // Empty pixels mean a cache miss.
  if (img.px.empty()) {
    std::string path;
    seq_format(*src, frame, &path);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      nh_fail(err, errlen, path.c_str(), "frame %d of %s does not exist", frame, spec);
      return -1;
    }
    if (nh_read_image(path.c_str(), &img, err, errlen)) return -1;
    std::lock_guard<std::mutex> lock(src->mu);
    src->cache = img;
    src->cache_frame = frame;
    src->cached = true;
  }
  nh_convert(img, comps, out);
  return 0;
}

}  // namespace

NhSource *nh_source_open(const char *spec, char *err, size_t errlen) {
  if (!spec || !*spec) {
    nh_fail(err, errlen, spec, "no frame source given");
    return nullptr;
  }
  try {
    return source_open(spec, err, errlen);
  } catch (...) {
    nh_fail(err, errlen, spec, "out of memory");
    return nullptr;
  }
}

int nh_source_frame(NhSource *src, double time, int comps, NhImage *out, char *err, size_t errlen) {
  if (!src || !out) {
    nh_fail(err, errlen, nullptr, "no frame source or image given");
    return -1;
  }
  try {
    return source_frame(src, time, comps, out, err, errlen);
  } catch (...) {
    nh_fail(err, errlen, src->spec.c_str(), "out of memory");
    return -1;
  }
}

// Scans the folder anew on each call, so frames added since opening are counted. Returns 0 with
// the outputs untouched for a null source or one that is not a sequence, and -1 when no frame is
// found.
int nh_source_range(NhSource *src, int *first, int *last) {
  if (!src || src->kind != kSrcSequence) return 0;
  int a = 0, b = 0;
  try {
    if (seq_scan(*src, &a, &b) == 0) return -1;
  } catch (...) {
    return -1;
  }
  if (first) *first = a;
  if (last) *last = b;
  return 0;
}

void nh_source_size(NhSource *src, int *w, int *h) {
  if (w) *w = src ? src->w : 0;
  if (h) *h = src ? src->h : 0;
}

// Accepts null. No other call may still be using the source, since its lock and cache go with it.
void nh_source_close(NhSource *src) { delete src; }
