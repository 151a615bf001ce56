/* Small helpers the plug-in tests share on top of the test host: an owning
 * host handle, a diagnostics-log sandbox, the last line of a product's log,
 * a one-instance fixture, the checks of a parameter-table row and the largest
 * difference of two pictures. */
#ifndef NARV_OFXHOST_TESTUTIL_H
#define NARV_OFXHOST_TESTUTIL_H

#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ofxhost.h"

struct OhHostDeleter {
  void operator()(OhHost *h) const { oh_host_destroy(h); }
};
typedef std::unique_ptr<OhHost, OhHostDeleter> OhHostPtr;

/* Points NARV_DIAG_DIR at a fresh folder of this process (made on the first
 * call, named after tag; /tmp when it cannot be made) and switches the log on.
 * Each test runs in a process of its own (gtest_discover_tests), so its log
 * starts empty and logs its first 30 renders. */
inline std::string oh_diag_sandbox(const char *tag) {
  static std::string dir;
  if (dir.empty()) {
    std::string tmpl = std::string("/tmp/") + tag + "_XXXXXX";
    const char *d = mkdtemp(&tmpl[0]);
    dir = d ? d : "/tmp";
    setenv("NARV_DIAG_DIR", dir.c_str(), 1);
    unsetenv("NARV_DIAG");
  }
  return dir;
}

/* The last non-empty line of "<dir>/NARV <product>.log", or "". */
inline std::string oh_last_log_line(const std::string &dir, const char *product) {
  std::ifstream f(dir + "/NARV " + product + ".log");
  std::string line, last;
  while (std::getline(f, line))
    if (!line.empty()) last = line;
  return last;
}

/* One loaded bundle with one instance in a context, its Source clip set up
 * from a spec (e.g. "procedural:96x54") and components ("" = the source's). */
struct OhFixture {
  OhHostPtr host;
  OhInstance *inst = nullptr;
  OhFixture(const char *bundle, const char *context, const OhConfig &cfg, const char *input,
            const char *comps = "", bool force = false) {
    host.reset(oh_host_create(cfg));
    std::string err;
    OfxStatus st = oh_host_load(host.get(), bundle, &err);
    EXPECT_EQ(st, kOfxStatOK) << err;
    inst = oh_instance_create(host.get(), context, &st, &err);
    EXPECT_NE(inst, nullptr) << err;
    if (inst) clip("Source", input, comps, force);
  }
  ~OhFixture() {
    if (inst) oh_instance_destroy(inst);
  }
  OhFixture(const OhFixture &) = delete;
  OhFixture &operator=(const OhFixture &) = delete;
  void clip(const char *name, const char *spec, const char *comps = "", bool force = false) {
    OhClipSetup cs;
    cs.spec = spec;
    cs.components = comps;
    cs.force = force;
    std::string err;
    EXPECT_EQ(oh_clip_setup(inst, name, cs, &err), 0) << err;
  }
  /* A parameter's value at a time (NAN: its current value). */
  std::vector<double> values(const char *name, double t = NAN) {
    std::vector<double> v;
    EXPECT_EQ(oh_get_values(inst, name, t, &v), 0) << name;
    return v;
  }
  /* Component k of a parameter's current value (NAN when it has none). */
  double get(const char *name, int k = 0) {
    std::vector<double> v = values(name);
    return (int)v.size() > k ? v[k] : NAN;
  }
  /* A user edit from text, as the command line's --param (a key at t when given). */
  void set(const char *name, const char *text, double t = NAN) {
    std::string err;
    ASSERT_EQ(oh_set_text(inst, name, text, t, &err), 0) << name << ": " << err;
  }
  OhRenderResult render(double t = 0, const OhRenderOpts &o = OhRenderOpts()) {
    OhRenderResult r;
    oh_render(inst, t, o, &r);
    return r;
  }
};

/* The parameter `name` of a description (groups included), checked against
 * what every parameter-table row states: its type, label and parent group, a
 * hint, the first component of its default and its number of options.
 * nullptr (and a failure) when the description has no such parameter. */
inline const OhParamInfo *oh_expect_param(const std::vector<OhParamInfo> &params, const char *name,
                                          const char *type, const char *label, const char *parent,
                                          double def, size_t options) {
  const OhParamInfo *p = nullptr;
  for (const OhParamInfo &q : params)
    if (q.name == name) p = &q;
  EXPECT_NE(p, nullptr) << name;
  if (!p) return nullptr;
  EXPECT_EQ(p->type, type);
  EXPECT_EQ(p->label, label);
  EXPECT_EQ(p->parent, parent);
  EXPECT_FALSE(p->hint.empty());
  EXPECT_FALSE(p->def.empty());
  if (!p->def.empty()) {
    EXPECT_DOUBLE_EQ(p->def[0], def);
  }
  EXPECT_EQ(p->options.size(), options);
  return p;
}

/* A numeric parameter's hard range and display range (first component). */
inline void oh_expect_range(const OhParamInfo &p, double min, double max, double dmin, double dmax) {
  ASSERT_FALSE(p.min.empty() || p.max.empty() || p.dmin.empty() || p.dmax.empty()) << p.name;
  EXPECT_DOUBLE_EQ(p.min[0], min);
  EXPECT_DOUBLE_EQ(p.max[0], max);
  EXPECT_DOUBLE_EQ(p.dmin[0], dmin);
  EXPECT_DOUBLE_EQ(p.dmax[0], dmax);
}

/* The largest difference of two pictures' samples; infinity when their
 * sizes differ or they are empty. */
inline double oh_max_diff(const NhImage &a, const NhImage &b) {
  if (a.px.size() != b.px.size() || a.px.empty()) return INFINITY;
  double m = 0;
  for (size_t i = 0; i < a.px.size(); i++) m = fmax(m, fabs((double)a.px[i] - b.px[i]));
  return m;
}

/* Whether every sample of a picture is finite. */
inline bool oh_all_finite(const NhImage &a) {
  for (float v : a.px)
    if (!isfinite(v)) return false;
  return true;
}

#endif
