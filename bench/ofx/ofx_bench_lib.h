// What the OpenFX benchmarks share: rendering a bundle through its OpenFX
// entry in the test host, as a host would, at a worker count (what the
// host's multi-thread suite reports), timing the plug-in's own part of each
// frame (the render action less the host's image fetches), and printing a
// table of cases beside the floor of one read and one write of an RGBA float
// frame of the same size, measured in the same run.
#ifndef NARV_OFX_BENCH_LIB_H
#define NARV_OFX_BENCH_LIB_H

#include <dirent.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "ofxhost.h"


struct Opts {
  std::vector<std::string> bundles;
  int frames = 10;
  int w = 1920, h = 1080;
  std::vector<int> workers = {1, 8};
  /* The CPU road is what is measured: the plug-ins that would try a Metal
   * device of their own (the stand-in here) are told "CPU only". */
  std::vector<std::pair<std::string, std::string>> params = {{"processing", "CPU only"}, {"compute", "CPU only"}};
  /* Further clips by name and frame source (e.g. "Depth", "procedural"),
   * connected in every bundle that has a clip of that name. */
  std::vector<std::pair<std::string, std::string>> clips;
};

inline double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec * 1e-6;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One read and one write of a w x h RGBA float frame, in milliseconds: the
// best of a few copies between two buffers that are already mapped.
inline double floor_ms(int w, int h) {
  static std::vector<float> a, b;
  size_t n = (size_t)w * h * 4;
  if (a.size() != n) {
    a.assign(n, 0.5f);
    b.assign(n, 0.0f);
  }
  double best = 1e30;
  for (int k = 0; k < 5; k++) {
    double t0 = now_ms();
    memcpy(b.data(), a.data(), n * sizeof(float));
    double t = now_ms() - t0;
    best = t < best ? t : best;
    a[(size_t)k * 7919 % n] = b[(size_t)k * 104729 % n];  // keep the copies alive
  }
  return best;
}

inline std::string bundle_path(const std::string &b) {
  if (b.find('/') != std::string::npos) return b;
  std::string name = b;
  if (name.size() < 11 || name.compare(name.size() - 11, 11, ".ofx.bundle") != 0) name += ".ofx.bundle";
  return std::string(OFX_BENCH_BUNDLES) + "/" + name;
}

inline std::vector<std::string> all_bundles() {
  std::vector<std::string> v;
  if (DIR *d = opendir(OFX_BENCH_BUNDLES)) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 11 && n.compare(n.size() - 11, 11, ".ofx.bundle") == 0) v.push_back(n.substr(0, n.size() - 11));
    }
    closedir(d);
  }
  std::sort(v.begin(), v.end());
  return v;
}

struct Pass {
  bool ok = false;
  std::string error;
  double own_ms = 0, render_ms = 0, fetch_ms = 0;  // per frame, medians over the frames
};

// Loads the bundle in a host reporting `workers` CPUs and renders frame 0
// (not timed: first-use costs) then frames 1 .. N.
inline Pass run(const Opts &o, const std::string &bundle, int workers,
                const std::vector<std::pair<std::string, std::string>> &extra = {}) {
  Pass p;
  OhConfig cfg;
  cfg.cpus = workers;
  cfg.frame_first = 0;
  cfg.frame_last = o.frames;
  OhHost *h = oh_host_create(cfg);
  std::string err;
  OhInstance *inst = nullptr;
  auto done = [&](const std::string &e) {
    p.error = e;
    if (inst) oh_instance_destroy(inst);
    oh_host_destroy(h);
    return p;
  };
  if (oh_host_load(h, bundle.c_str(), &err) != kOfxStatOK) return done("load: " + err);
  OfxStatus st;
  inst = oh_instance_create(h, "filter", &st, &err);
  if (!inst) inst = oh_instance_create(h, "general", &st, &err);
  if (!inst) return done("instance: " + err);
  OhClipSetup cs;
  cs.spec = "procedural:" + std::to_string(o.w) + "x" + std::to_string(o.h);
  if (oh_clip_handle(inst, kOfxImageEffectSimpleSourceClipName) &&
      oh_clip_setup(inst, kOfxImageEffectSimpleSourceClipName, cs, &err) != 0)
    return done("source: " + err);
  for (const auto &kv : o.clips) {
    if (!oh_clip_handle(inst, kv.first.c_str())) continue;  // not a clip of this bundle
    OhClipSetup more;
    more.spec = kv.second == "procedural" ? cs.spec : kv.second;
    if (oh_clip_setup(inst, kv.first.c_str(), more, &err) != 0) return done("--clip " + kv.first + ": " + err);
  }
  oh_set_time(inst, 0);
  std::vector<std::pair<std::string, std::string>> params = o.params;
  params.insert(params.end(), extra.begin(), extra.end());
  for (const auto &kv : params) {
    std::vector<double> v;
    std::string s;
    if (oh_get_values(inst, kv.first.c_str(), NAN, &v) != 0 && oh_get_string(inst, kv.first.c_str(), NAN, &s) != 0)
      continue;  // not a parameter of this bundle
    if (oh_set_text(inst, kv.first.c_str(), kv.second.c_str(), NAN, &err) != 0) return done("--param: " + err);
  }
  OhRenderOpts ro;
  std::vector<double> own, total, fetch;
  for (int f = 0; f <= o.frames; f++) {
    OhRenderResult r;
    oh_set_time(inst, f);
    if (oh_render(inst, f, ro, &r) != kOfxStatOK) return done("frame " + std::to_string(f) + ": " + r.error);
    if (f == 0) continue;
    own.push_back(r.render_ms - r.fetch_ms);
    total.push_back(r.render_ms);
    fetch.push_back(r.fetch_ms);
  }
  // Medians: a shared machine's hiccups do not move them.
  p.own_ms = median(own);
  p.render_ms = median(total);
  p.fetch_ms = median(fetch);
  p.ok = true;
  done("");
  return p;
}


// One row of the table: a bundle with parameters of its own.
struct BenchCase {
  std::string name, bundle;
  std::vector<std::pair<std::string, std::string>> params;
};

// Renders every case at every worker count and prints the table.
inline void bench_table(const Opts &o, const std::vector<BenchCase> &cases) {
  struct Row {
    std::string name;
    std::vector<Pass> pass;
  };
  std::vector<Row> rows;
  std::vector<double> floors;
  floors.push_back(floor_ms(o.w, o.h));
  for (const BenchCase &c : cases) {
    Row row;
    row.name = c.name;
    for (int w : o.workers) {
      row.pass.push_back(run(o, bundle_path(c.bundle), w, c.params));
      floors.push_back(floor_ms(o.w, o.h));
    }
    rows.push_back(row);
  }
  const double fl = median(floors);
  printf("floor (one read and one write of the frame, median of %zu measurements): %.2f ms\n\n", floors.size(), fl);
  printf("%-16s", "case");
  for (int w : o.workers) printf(" | %3d workers: own ms  x floor  fetch ms", w);
  printf(" | speed-up %d->%d\n", o.workers.front(), o.workers.back());
  for (const Row &r : rows) {
    printf("%-16s", r.name.c_str());
    bool all = true;
    for (const Pass &p : r.pass) {
      if (p.ok)
        printf(" | %20.1f %8.1f %9.1f", p.own_ms, p.own_ms / fl, p.fetch_ms);
      else
        printf(" | %39s", "failed");
      all = all && p.ok;
    }
    if (all && r.pass.back().own_ms > 0)
      printf(" | %8.2f\n", r.pass.front().own_ms / r.pass.back().own_ms);
    else
      printf(" | %8s\n", "-");
  }
  for (const Row &r : rows)
    for (size_t k = 0; k < r.pass.size(); k++)
      if (!r.pass[k].ok) fprintf(stderr, "%s at %d workers: %s\n", r.name.c_str(), o.workers[k], r.pass[k].error.c_str());
}

#endif
