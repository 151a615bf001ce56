// The built-in test picture. Regions are laid out in fractions of the frame; fine detail is drawn
// in whole pixels so it stays one pixel fine at every size. Noise comes from an integer hash only.
#include "imageio_internal.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

const double kPi = 3.14159265358979323846;

uint32_t hash32(uint32_t x) {  // integer mixer: unsigned arithmetic, wraps by definition
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

uint32_t hash3(uint32_t a, uint32_t b, uint32_t c) { return hash32(a ^ hash32(b ^ hash32(c))); }

double unit(uint32_t h) { return (h >> 8) * (1.0 / 16777216.0); }

struct Rect {
  int x0, y0, x1, y1;  // half-open
  bool in(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
  int w() const { return x1 - x0; }
  int h() const { return y1 - y0; }
};

struct Light {
  double x, y, r;
  double v[3];
};

enum { kNumLights = 6 };

struct Plan {
  int w, h;
  Rect bars, hue, ramp, steps, radial, detail, dark, corner;
  Rect cell[6];  // detail cells: checkers, zone plate, lines, text, grain, ruler + star
  double rcx, rcy, rr;  // radial gradient centre and radius
  Light light[kNumLights];  // the last one moves
  int lights;               // lights shaded: kNumLights, or one less for the still picture
};

int at(int n, double f) { return (int)(n * f); }

Rect rect(int x0, int y0, int x1, int y1) {
  Rect r = {x0, y0, x1 > x0 ? x1 : x0, y1 > y0 ? y1 : y0};
  return r;
}

void plan_make(int w, int h, double time, Plan *p) {
  p->w = w;
  p->h = h;
  p->bars = rect(0, 0, w, at(h, 0.17));
  p->hue = rect(0, p->bars.y1, w, at(h, 0.23));
  p->ramp = rect(0, at(h, 0.25), w, at(h, 0.32));
  p->steps = rect(0, p->ramp.y1, w, at(h, 0.37));
  const int yl = at(h, 0.40);
  p->radial = rect(0, yl, at(w, 0.30), h);
  p->detail = rect(at(w, 0.32), yl, at(w, 0.64), h);
  p->dark = rect(at(w, 0.66), yl, w, h);
  const int s = at(h, 0.14) > 1 ? at(h, 0.14) : 1;
  p->corner = rect(0, h - s, s, h);

  p->rcx = (p->radial.x0 + p->radial.x1) * 0.5;
  p->rcy = (p->radial.y0 + p->radial.y1) * 0.5;
  p->rr = fmin(p->radial.w(), p->radial.h()) * 0.46;

  const Rect &d = p->detail;
  const int gut = 3;
  for (int i = 0; i < 6; ++i) {
    const int cx = i % 3, cy = i / 3;
    p->cell[i] = rect(d.x0 + d.w() * cx / 3 + gut, d.y0 + d.h() * cy / 2 + gut,
                      d.x0 + d.w() * (cx + 1) / 3 - gut, d.y0 + d.h() * (cy + 1) / 2 - gut);
  }

  const Rect &k = p->dark;
  const double rb = fmax(1.5, 0.012 * h);
  static const double kL[kNumLights - 1][7] = {
      // x, y (fractions of the dark area), radius (times rb), value r, g, b
      {0.20, 0.20, 1.0, 20, 20, 20},
      {0.56, 0.16, 1.4, 12, 9, 5},
      {0.86, 0.36, 0.9, 4, 6, 10},
      {0.30, 0.56, 0.7, 8, 2.5, 1},
      {0.72, 0.60, 0.0, 16, 16, 16},  // a point: radius 1.2 px
  };
  for (int i = 0; i < kNumLights - 1; ++i) {
    Light &l = p->light[i];
    l.x = k.x0 + kL[i][0] * k.w();
    l.y = k.y0 + kL[i][1] * k.h();
    l.r = kL[i][2] > 0 ? kL[i][2] * rb : 1.2;
    for (int c = 0; c < 3; ++c) l.v[c] = kL[i][3 + c];
  }
  // The moving light: 4 px per frame at 1920 wide, wrapping inside the dark area.
  Light &m = p->light[kNumLights - 1];
  const double margin = 2 * rb, span = fmax(1.0, k.w() - 2 * margin);
  double t = fmod(4.0 * w / 1920.0 * time, span);
  if (t < 0) t += span;
  m.x = k.x0 + margin + t;
  m.y = k.y0 + 0.84 * k.h();
  m.r = rb;
  m.v[0] = 10, m.v[1] = 10, m.v[2] = 8;
  p->lights = kNumLights;
}

void hsv(double hue, double *rgb) {  // hue in [0,1), full saturation and value
  double h6 = hue * 6.0;
  int i = (int)h6;
  double f = h6 - i;
  double q = 1 - f, t = f;
  switch (i % 6) {
    case 0: rgb[0] = 1, rgb[1] = t, rgb[2] = 0; break;
    case 1: rgb[0] = q, rgb[1] = 1, rgb[2] = 0; break;
    case 2: rgb[0] = 0, rgb[1] = 1, rgb[2] = t; break;
    case 3: rgb[0] = 0, rgb[1] = q, rgb[2] = 1; break;
    case 4: rgb[0] = t, rgb[1] = 0, rgb[2] = 1; break;
    default: rgb[0] = 1, rgb[1] = 0, rgb[2] = q; break;
  }
}

// A text-like glyph from segments on a 5x7 grid; the glyph's id picks its segments.
bool glyph_on(uint32_t id, int gx, int gy) {
  const uint32_t bits = hash32(id * 2654435761u + 17u) | 0x1u;
  const bool top = gy == 0, mid = gy == 3, bot = gy == 6, left = gx == 0, right = gx == 4;
  const bool up = gy <= 3, lo = gy >= 3;
  if ((bits & 0x002) && top) return true;
  if ((bits & 0x004) && mid) return true;
  if ((bits & 0x008) && bot) return true;
  if ((bits & 0x010) && left && up) return true;
  if ((bits & 0x020) && left && lo) return true;
  if ((bits & 0x040) && right && up) return true;
  if ((bits & 0x080) && right && lo) return true;
  if ((bits & 0x100) && gx == 2) return true;
  if ((bits & 0x200) && up && gx == (3 - gy) * 4 / 3) return true;  // a diagonal stroke
  return (bits & 0x400) && lo && gx == (gy - 3) * 4 / 3;
}

// Lines of words drawn with glyphs `scale` pixels per grid step, light on a dark page.
double text_at(int lx, int ly, int scale, uint32_t seed) {
  const int cw = 6 * scale, chh = 11 * scale;
  const int line = ly / chh, col = lx / cw;
  const int gx = (lx % cw) / scale, gy = (ly % chh) / scale;
  if (gx >= 5 || gy >= 7) return 0.0;
  // Words of 2 to 7 letters with one blank between them, laid out per line.
  int c = 0, word = 0;
  while (true) {
    const int len = 2 + (int)(hash3(seed, (uint32_t)line, (uint32_t)word) % 6u);
    if (col < c + len) return glyph_on(hash3(seed + 1u, (uint32_t)line, (uint32_t)col), gx, gy) ? 1.0 : 0.0;
    if (col == c + len) return 0.0;
    c += len + 1;
    ++word;
  }
}

void shade_detail(const Plan &p, int i, int x, int y, double *o) {
  const Rect &r = p.cell[i];
  const int lx = x - r.x0, ly = y - r.y0, cw = r.w(), ch = r.h();
  switch (i) {
    case 0: {  // one-pixel checkers: black/white above, red/cyan below (for chroma resolution)
      const bool on = ((x ^ y) & 1) != 0;
      if (ly < ch / 2) {
        o[0] = o[1] = o[2] = on ? 1.0 : 0.0;
      } else {
        o[0] = on ? 1.0 : 0.0;
        o[1] = o[2] = on ? 0.0 : 1.0;
      }
      break;
    }
    case 1: {  // zone plate reaching half a cycle per pixel at the cell corners
      const double dx = lx + 0.5 - cw * 0.5, dy = ly + 0.5 - ch * 0.5;
      const double rmax = fmax(1.0, sqrt(cw * cw * 0.25 + ch * ch * 0.25));
      o[0] = o[1] = o[2] = 0.5 + 0.5 * cos(kPi * (dx * dx + dy * dy) / (2.0 * rmax));
      break;
    }
    case 2: {  // thin lines: vertical above, horizontal below, spacing 2, 3, 4, 6 px; a diagonal
      static const int kSpace[4] = {2, 3, 4, 6};
      const int sp = kSpace[lx * 4 / (cw > 0 ? cw : 1) & 3];
      bool on = ly < ch / 2 ? lx % sp == 0 : ly % sp == 0;
      if (ly >= ch / 2 && lx == (ly - ch / 2) * 2) on = true;
      o[0] = o[1] = o[2] = on ? 1.0 : 0.0;
      break;
    }
    case 3: {  // text-like marks: small print above, twice the size below
      const double v = ly < ch * 3 / 5 ? text_at(lx, ly, 1, 11u) : text_at(lx, ly - ch * 3 / 5, 2, 23u);
      o[0] = o[1] = o[2] = 0.04 + 0.86 * v;
      break;
    }
    case 4: {  // grain: colour noise on mid grey above, fine grey noise in the shadows below
      if (ly < ch / 2) {
        for (int c = 0; c < 3; ++c) o[c] = 0.5 + 0.3 * (unit(hash3((uint32_t)x, (uint32_t)y, 101u + c)) - 0.5);
      } else {
        o[0] = o[1] = o[2] = 0.12 + 0.1 * (unit(hash3((uint32_t)x, (uint32_t)y, 211u)) - 0.5);
      }
      break;
    }
    default: {  // ruler ticks along the top, a spoke star below
      o[0] = o[1] = o[2] = 0.0;
      const int len = lx % 50 == 0 ? 16 : lx % 10 == 0 ? 8 : lx % 2 == 0 ? 3 : 0;
      if (ly < len) {
        o[0] = o[1] = o[2] = 1.0;
        break;
      }
      const double cx = cw * 0.5, cy = 20 + (ch - 20) * 0.5;
      const double rad = fmin(cw * 0.5, (ch - 20) * 0.5) - 2;
      double acc = 0;
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx) {
          const double dx = lx + (sx + 0.5) / 4 - cx, dy = ly + (sy + 0.5) / 4 - cy;
          if (dx * dx + dy * dy < rad * rad && sin(36.0 * atan2(dy, dx)) > 0) acc += 1.0 / 16;
        }
      o[0] = o[1] = o[2] = acc;
      break;
    }
  }
}

void shade_lights(const Plan &p, int x, int y, double *o) {
  o[0] = 0.012, o[1] = 0.014, o[2] = 0.020;
  for (int i = 0; i < p.lights; ++i) {
    const Light &l = p.light[i];
    const double dx = x + 0.5 - l.x, dy = y + 0.5 - l.y;
    const double d = sqrt(dx * dx + dy * dy);
    if (d > l.r * 12 + 4) continue;  // a light's reach: nothing is added beyond it
    const double cover = fmin(1.0, fmax(0.0, l.r + 0.5 - d));       // one-pixel soft edge
    const double halo = 0.015 * exp(-fmax(0.0, d - l.r) / fmax(1.0, l.r));  // faint glow
    for (int c = 0; c < 3; ++c) o[c] += l.v[c] * (cover + (1 - cover) * halo);
  }
}

// RGBA of one pixel.
void shade(const Plan &p, int x, int y, double *o) {
  const double u = (x + 0.5) / p.w;
  o[3] = 1.0;
  o[0] = o[1] = o[2] = 0.18;  // background grey
  if (p.bars.in(x, y)) {
    static const double kBars[7][3] = {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0},
                                       {1, 0, 1}, {1, 0, 0}, {0, 0, 1}};
    const int b = (int)(u * 7) < 7 ? (int)(u * 7) : 6;
    const double level = y - p.bars.y0 < p.bars.h() * 4 / 5 ? 0.75 : 1.0;  // 75 % bars over 100 %
    for (int c = 0; c < 3; ++c) o[c] = kBars[b][c] * level;
  } else if (p.hue.in(x, y)) {
    hsv(u, o);
  } else if (p.ramp.in(x, y)) {
    const int ly = y - p.ramp.y0, part = p.ramp.h() * 4 / 7;
    const double v = (double)x / (p.w > 1 ? p.w - 1 : 1);  // exact 0 and 1 at the ends
    if (ly < part) {
      o[0] = o[1] = o[2] = v;
    } else {
      const int c = (ly - part) * 3 / (p.ramp.h() - part > 0 ? p.ramp.h() - part : 1);
      o[0] = o[1] = o[2] = 0.0;
      o[c < 3 ? c : 2] = v;
    }
  } else if (p.steps.in(x, y)) {
    const int s = (int)(u * 11) < 11 ? (int)(u * 11) : 10;
    o[0] = o[1] = o[2] = s / 10.0;
  } else if (p.radial.in(x, y)) {
    const double dx = x + 0.5 - p.rcx, dy = y + 0.5 - p.rcy;
    const double r = sqrt(dx * dx + dy * dy);
    if (r < p.rr) o[0] = o[1] = o[2] = 1.0 - r / p.rr;
  } else if (p.detail.in(x, y)) {
    for (int i = 0; i < 6; ++i)
      if (p.cell[i].in(x, y)) {
        shade_detail(p, i, x, y, o);
        break;
      }
  } else if (p.dark.in(x, y)) {
    shade_lights(p, x, y, o);
  }
  if (p.corner.in(x, y)) {  // soft alpha ramp, colour premultiplied
    const double t = ((x + 0.5 - p.corner.x0) + (p.corner.y1 - y - 0.5)) / (2.0 * p.corner.w());
    const double a = t * t * (3 - 2 * t);
    o[0] = 0.90 * a, o[1] = 0.45 * a, o[2] = 0.15 * a, o[3] = a;
  }
}

}  // namespace

namespace {

void put(const double *o, int comps, float *d) {
  if (comps == 1) {
    d[0] = (float)(0.2126 * o[0] + 0.7152 * o[1] + 0.0722 * o[2]);
  } else {
    for (int c = 0; c < comps; ++c) d[c] = (float)o[c];
  }
}

void shade_rows(const Plan &p, int comps, int y0, int y1, float *px) {
  for (int y = y0; y < y1; ++y) {
    float *d = px + (size_t)y * p.w * comps;
    for (int x = 0; x < p.w; ++x, d += comps) {
      double o[4];
      shade(p, x, y, o);
      put(o, comps, d);
    }
  }
}

// The picture without the moving light, shaded on every CPU; kept for the
// last few sizes, since a source renders the same size frame after frame.
struct Still {
  int w, h, comps;
  std::shared_ptr<const std::vector<float>> px;
};
std::mutex gStillMu;
std::deque<Still> gStills;
const size_t kStillsKept = 4;

std::shared_ptr<const std::vector<float>> still_picture(const Plan &moving, int comps) {
  {
    std::lock_guard<std::mutex> l(gStillMu);
    for (const Still &s : gStills)
      if (s.w == moving.w && s.h == moving.h && s.comps == comps) return s.px;
  }
  Plan p = moving;
  p.lights = kNumLights - 1;
  std::shared_ptr<std::vector<float>> px;
  try {
    px = std::make_shared<std::vector<float>>((size_t)p.w * p.h * comps);
  } catch (...) {
    return nullptr;
  }
  unsigned n = std::thread::hardware_concurrency();
  n = n < 1 ? 1 : n > 32 ? 32 : n;
  if ((int)n > p.h) n = (unsigned)p.h;
  std::vector<std::thread> th;
  for (unsigned k = 1; k < n; ++k) {
    int y0 = (int)((int64_t)p.h * k / n), y1 = (int)((int64_t)p.h * (k + 1) / n);
    try {
      th.emplace_back(shade_rows, std::cref(p), comps, y0, y1, px->data());
    } catch (...) {
      shade_rows(p, comps, y0, y1, px->data());  // no thread: this one does it
    }
  }
  shade_rows(p, comps, 0, (int)((int64_t)p.h / n), px->data());
  for (std::thread &t : th) t.join();
  std::lock_guard<std::mutex> l(gStillMu);
  gStills.push_back({p.w, p.h, comps, px});
  if (gStills.size() > kStillsKept) gStills.pop_front();
  return px;
}

// Empties out and plans the picture; false for bad arguments.
bool begin(int w, int h, double time, int comps, NhImage *out, Plan *p) {
  if (!out) return false;
  out->w = out->h = out->comps = 0;
  out->px.clear();
  if ((comps != 1 && comps != 3 && comps != 4) || nh_check_size(w, h, nullptr, nullptr, 0)) return false;
  plan_make(w, h, std::isfinite(time) ? time : 0, p);
  return true;
}

}  // namespace

void nh_procedural(int w, int h, double time, int comps, NhImage *out) {
  Plan p;
  if (!begin(w, h, time, comps, out, &p)) return;
  std::shared_ptr<const std::vector<float>> still = still_picture(p, comps);
  if (!still) return;
  try {
    out->px = *still;
  } catch (...) {
    out->px.clear();
    return;
  }
  // Only the moving light's reach differs from the still picture: shade it
  // again with every light, as the whole picture would be.
  const Light &m = p.light[kNumLights - 1];
  const double reach = m.r * 12 + 4 + 1;
  int x0 = (int)std::floor(m.x - reach), x1 = (int)std::ceil(m.x + reach) + 1;
  int y0 = (int)std::floor(m.y - reach), y1 = (int)std::ceil(m.y + reach) + 1;
  x0 = x0 < 0 ? 0 : x0;
  y0 = y0 < 0 ? 0 : y0;
  x1 = x1 > w ? w : x1;
  y1 = y1 > h ? h : y1;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      double o[4];
      shade(p, x, y, o);
      put(o, comps, out->px.data() + ((size_t)y * w + x) * comps);
    }
  out->w = w;
  out->h = h;
  out->comps = comps;
}

void nh_procedural_shaded(int w, int h, double time, int comps, NhImage *out) {
  Plan p;
  if (!begin(w, h, time, comps, out, &p)) return;
  try {
    out->px.resize((size_t)w * h * comps);
  } catch (...) {
    out->px.clear();
    return;
  }
  shade_rows(p, comps, 0, h, out->px.data());
  out->w = w;
  out->h = h;
  out->comps = comps;
}
