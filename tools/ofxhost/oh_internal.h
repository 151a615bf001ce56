/* Internal declarations of the test host, shared by its source files. */
#ifndef NARV_OH_INTERNAL_H
#define NARV_OH_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ofxhost.h"

/* Catch everything at the C boundary: no exception reaches the plug-in. */
#define OH_GUARD_BEGIN try {
#define OH_GUARD_END                          \
  }                                           \
  catch (const std::bad_alloc &) {            \
    return kOfxStatErrMemory;                 \
  }                                           \
  catch (...) {                               \
    return kOfxStatErrUnknown;                \
  }

/* ---- handle registry: every handle the host gives out is checked here ---- */
enum OhKind {
  OH_K_NONE = 0,
  OH_K_PROPS,
  OH_K_IMAGE,
  OH_K_PARAM,
  OH_K_PARAMSET,
  OH_K_EFFECT,
  OH_K_CLIP,
  OH_K_INTERACT,
  OH_K_DRAW,
  OH_K_MUTEX,
  OH_K_MEMORY,
  OH_K_IMGMEM,
  OH_K_HOSTPROPS
};
void oh_reg_add(const void *p, int kind);
void oh_reg_del(const void *p);
int oh_reg_kind(const void *p);

/* ---- property sets ---- */
enum { OH_INT = 0, OH_DBL = 1, OH_STR = 2, OH_PTR = 3 };

struct OhProp {
  int type = OH_INT;
  int dim = 0;     /* fixed dimension; 0: variable */
  bool ro = false; /* read-only for the plug-in */
  std::vector<int> i;
  std::vector<double> d;
  std::deque<std::string> s; /* deque: growing never moves the strings handed out */
  std::vector<void *> p;
  std::vector<int> di;
  std::vector<double> dd;
  std::vector<std::string> ds;
  std::vector<void *> dp;
  size_t count() const;
  void resize(size_t n);
  void reset();
};

struct OfxPropertySetStruct {
  std::string what;
  bool extensible = false; /* the plug-in may add properties (descriptors) */
  void *owner = nullptr;
  std::mutex mu;
  std::map<std::string, OhProp> props;
  virtual ~OfxPropertySetStruct() {}
};
typedef OfxPropertySetStruct OhProps;

OhProps *ps_new(const char *what, bool extensible, void *owner, int kind = OH_K_PROPS);
void ps_free(OhProps *ps);
/* Host-side definitions: fixed dimension = the number of values, or variable (var). */
void ps_def_i(OhProps *ps, const char *name, std::vector<int> v, bool ro = true, bool var = false);
void ps_def_d(OhProps *ps, const char *name, std::vector<double> v, bool ro = true, bool var = false);
void ps_def_s(OhProps *ps, const char *name, std::vector<std::string> v, bool ro = true, bool var = false);
void ps_def_p(OhProps *ps, const char *name, std::vector<void *> v, bool ro = true, bool var = false);
/* Host-side reads (locking); fallback when missing or of another type. */
bool ps_has(OhProps *ps, const char *name);
int ps_i(OhProps *ps, const char *name, int idx, int fallback);
double ps_d(OhProps *ps, const char *name, int idx, double fallback);
std::string ps_s(OhProps *ps, const char *name, int idx, const char *fallback);
void *ps_p(OhProps *ps, const char *name, int idx);
std::vector<double> ps_all_d(OhProps *ps, const char *name); /* ints widen */
std::vector<std::string> ps_all_s(OhProps *ps, const char *name);
/* Host-side writes to an existing property (ignoring read-only). */
void ps_put_i(OhProps *ps, const char *name, std::vector<int> v);
void ps_put_d(OhProps *ps, const char *name, std::vector<double> v);
void ps_put_s(OhProps *ps, const char *name, std::vector<std::string> v);
void ps_put_p(OhProps *ps, const char *name, std::vector<void *> v);
/* Copies every property of src into dst (types, values, defaults). */
void ps_copy(OhProps *dst, OhProps *src, bool ro);
OhProps *ps_lookup(OfxPropertySetHandle h); /* NULL when not a live property set */

extern const OfxPropertySuiteV1 oh_property_suite;

/* ---- parameters ---- */
struct OhPType {
  const char *name;
  int dims;      /* value components; 0 for valueless types */
  bool is_int;   /* int variadic values */
  bool is_str;   /* const char * / char ** values */
  bool numeric;  /* interpolates linearly */
  const char *labels[4];
};
const OhPType *oh_ptype(const char *name);

struct OhPVal {
  double v[4] = {0, 0, 0, 0};
  std::string s;
};

struct OfxParamSetStruct;
struct OhInstance;

struct OfxParamStruct {
  OfxParamSetStruct *set = nullptr;
  std::string name;
  const OhPType *pt = nullptr;
  OhProps *props = nullptr;
  std::mutex mu;
  OhPVal value;
  std::vector<std::pair<double, OhPVal>> keys; /* sorted by time */
};

struct OfxParamSetStruct {
  struct OfxImageEffectStruct *effect = nullptr;
  OhProps *props = nullptr;
  std::vector<OfxParamStruct *> list;
  std::map<std::string, OfxParamStruct *> by_name;
  int defines = 0; /* paramDefine calls so far (for the nth refusal) */
};

void oh_param_describe_props(OhProps *ps, const OhPType *pt, const char *name);
OhPVal oh_param_default(OfxParamStruct *p);
OhPVal oh_param_eval(OfxParamStruct *p, double t); /* caller holds p->mu */
void oh_paramset_free(OfxParamSetStruct *s);
OfxParamSetStruct *oh_paramset_new(struct OfxImageEffectStruct *effect);
OfxParamSetStruct *oh_paramset_instance(struct OfxImageEffectStruct *effect, OfxParamSetStruct *desc);
/* Host-side value writes; deliver is done by the caller. */
enum { OH_SET_PLAIN = 0, OH_SET_KEY = 1 };
OfxStatus oh_param_store(OfxParamStruct *p, int mode, double t, const OhPVal &v);

extern const OfxParameterSuiteV1 oh_parameter_suite;

/* ---- clips and images ---- */
struct OhBuffer {
  std::unique_ptr<unsigned char[]> mem;
  size_t bytes = 0;
  unsigned char *data = nullptr; /* the bottom row */
  int row_bytes = 0;
  int w = 0, h = 0, comps = 4, chan_bytes = 4;
  int pad = 0; /* padding bytes per row */
  OfxRectI bounds{};
  std::string comps_name, depth_name;
  void *metal = nullptr; /* wrapped buffer object, when Metal is on */
};

/* Monotonic clock in nanoseconds. */
int64_t oh_now_ns();

/* Most source frames a clip keeps, and the most bytes of them. */
enum { kOhCacheFramesMax = 24 };
const size_t kOhCacheBytesMax = (size_t)768 << 20;

struct OhFrameCacheEntry {
  long frame;
  int comps;
  std::shared_ptr<NhImage> img; /* none once the frame is kept as buf only */
  int w = 0, h = 0;               /* the frame's size */
  /* the frame as handed over at render scale 1 (input images are read-only) */
  std::shared_ptr<OhBuffer> buf;
  std::string buf_comps, buf_depth;
  int buf_rows = -1, buf_x = 0, buf_y = 0;
  size_t bytes() const { return (img ? img->px.size() * sizeof(float) : 0) + (buf ? buf->bytes : 0); }
};

struct OfxImageClipStruct {
  struct OfxImageEffectStruct *effect = nullptr;
  std::string name;
  OhProps *props = nullptr;
  /* instance only */
  NhSource *src = nullptr;
  std::string spec;
  int src_w = 0, src_h = 0;
  int origin_x = 0, origin_y = 0;
  std::string comps, depth;
  bool has_range = false;
  int range_first = 0, range_last = 0;
  std::mutex cache_mu;
  std::deque<OhFrameCacheEntry> cache;
  int cache_frames = 1; /* frames kept: what the last frames-needed answer spans, plus one */
};

struct OhImage : OfxPropertySetStruct {
  OhInstance *inst = nullptr;
  std::string clip;
  std::shared_ptr<OhBuffer> buf;
  void *metal = nullptr; /* wrapped buffer of an input image (released with it) */
  bool leak_counted = false;
};

/* ---- effects and instances ---- */
struct OhHost;

struct OfxImageEffectStruct {
  OhHost *host = nullptr;
  bool is_instance = false;
  std::string context;
  OhProps *props = nullptr;
  OfxParamSetStruct *params = nullptr;
  std::vector<OfxImageClipStruct *> clips;
  virtual ~OfxImageEffectStruct() {}
};

struct OfxInteract {
  OhInstance *inst = nullptr; /* none for the descriptor */
  OhProps *props = nullptr;
};

struct OfxDrawContext {
  OhInstance *inst = nullptr;
};

/* The records of a host and its instances (actions, changes, undo blocks,
 * messages) keep their last entries only: at OH_RECORDS_KEPT entries the
 * oldest half goes, so a long session of edits stays within memory.  Returns
 * how many entries went. */
enum { OH_RECORDS_KEPT = 1 << 16 };
template <class T> size_t oh_record(std::vector<T> &v, const T &r) {
  size_t gone = 0;
  if (v.size() >= OH_RECORDS_KEPT) {
    gone = v.size() / 2;
    v.erase(v.begin(), v.begin() + (std::ptrdiff_t)gone);
  }
  v.push_back(r);
  return gone;
}

struct OhInstance : OfxImageEffectStruct {
  std::mutex mu; /* records, counters, live images */
  /* The host's current time: edits and actions move it while a render
   * thread of the plug-in may read it (paramGetValue). */
  std::atomic<double> time{0};
  double scale = 1; /* render scale of image fetches */
  std::vector<OhActionRecord> actions;
  std::vector<OhChangeRecord> changes;
  size_t changes_dropped = 0; /* records dropped from the front of changes so far */
  std::vector<OhEditRecord> edits;
  OhCounters counters;
  std::set<OhImage *> live;
  int action_depth = 0;
  int change_depth = 0;
  std::string last_error;
  /* render state */
  std::shared_ptr<OhBuffer> out_buf;
  std::atomic<int64_t> fetch_ns{0}; /* time spent in clipGetImage since the render began */
  bool metal_on = false;
  bool metal_queue = false; /* the Metal render has a queue (images are wrapped) */
  bool has_rod = false;
  OfxRectD rod{};
  int rows = OH_ROWS_POS;
  /* overlay */
  OfxInteract *overlay = nullptr;
  bool overlay_tried = false;
  std::vector<OhDrawCall> draws;
};

struct OhHost {
  OhConfig cfg;
  void *dl = nullptr;
  OfxPlugin *plugin = nullptr;
  int plugin_count = 0, plugin_index = -1;
  std::string binary, bundle;
  OfxHost record{};
  OhProps *props = nullptr;
  /* suite copies with the withheld members cleared */
  OfxPropertySuiteV1 s_prop;
  OfxImageEffectSuiteV1 s_effect;
  OfxParameterSuiteV1 s_param;
  OfxMultiThreadSuiteV1 s_mt;
  OfxMessageSuiteV1 s_msg1;
  OfxMessageSuiteV2 s_msg2;
  OfxInteractSuiteV1 s_interact;
  OfxDrawSuiteV1 s_draw;
  OfxMemorySuiteV1 s_mem;
  OfxImageEffectStruct *desc = nullptr;
  std::map<std::string, OfxImageEffectStruct *> ctx_desc;
  std::map<std::string, OfxStatus> ctx_status;
  std::vector<OhInstance *> instances;
  bool loaded = false;
  OfxInteract *overlay_desc = nullptr;
  bool overlay_described = false;
  OhMetalHooks metal_hooks{}; /* a copy of the caller's hooks (cfg.metal points here) */
  void *queue = nullptr;      /* Metal command queue from the hooks */
  std::mutex log_mu;
  std::vector<OhActionRecord> actions;
  std::vector<OhSuiteFetch> fetches;
  std::vector<OhMessageRecord> messages;
};

/* Calls the plug-in's main entry (or an overlay entry) with records, the
 * current-action stack and the image leak check. */
OfxStatus oh_call(OhHost *h, OhInstance *inst, OfxPluginEntryPoint *entry, const char *action,
                  const void *handle, OhProps *in, OhProps *out);
/* The instance whose action runs on this thread (innermost), or NULL. */
OhInstance *oh_current_instance();
OhHost *oh_current_host();
/* Delivers instance changed for a parameter written by the plug-in. */
void oh_plugin_edited(OhInstance *inst, const char *name, double t);
OfxStatus oh_deliver_change(OhInstance *inst, const char *type, const char *name, const char *reason, double t,
                            bool bracket);

/* Suites (oh_suites.cpp). */
extern const OfxImageEffectSuiteV1 oh_effect_suite;
extern const OfxMultiThreadSuiteV1 oh_mt_suite;
extern const OfxMessageSuiteV1 oh_msg1_suite;
extern const OfxMessageSuiteV2 oh_msg2_suite;
extern const OfxInteractSuiteV1 oh_interact_suite;
extern const OfxDrawSuiteV1 oh_draw_suite;
extern const OfxMemorySuiteV1 oh_memory_suite;
/* Clears the named member of a suite copy; 0 when found. */
int oh_suite_clear_member(OhHost *h, const char *suite, const char *member);
void oh_set_cpus_internal(int n);

/* Images (oh_image.cpp). */
size_t oh_depth_bytes(const std::string &depth);
int oh_comps_count(const std::string &comps);
float oh_half_to_float(uint16_t h);
uint16_t oh_float_to_half(float f);
std::shared_ptr<OhBuffer> oh_buffer_new(OfxRectI bounds, const std::string &comps, const std::string &depth,
                                        int rows);
void oh_buffer_from_nh(OhBuffer *b, const NhImage &img); /* img is b->w x b->h, top row first */
void oh_buffer_to_nh(const OhBuffer *b, NhImage *img);
int oh_buffer_pad_writes(const OhBuffer *b);
/* Fetches the clip's frame at time t at the instance's scale. */
int oh_clip_frame(OhInstance *inst, OfxImageClipStruct *c, double t, std::shared_ptr<OhBuffer> *out,
                  std::string *err);
OfxRectD oh_clip_rod(OhInstance *inst, OfxImageClipStruct *c, double t);
OhImage *oh_image_new(OhInstance *inst, const std::string &clip, std::shared_ptr<OhBuffer> buf, void *metal);
/* Bytes of a memory block to wrap as a Metal buffer for an image of the clip
 * (fewer when the short-buffer fault is injected for it). */
size_t oh_wrap_bytes(const OhHost *h, const std::string &clip, size_t bytes);
/* The Metal buffer object for an image of the clip, or nullptr when it cannot
 * be made (no hooks, the hook failed, or the fail-wrap fault). */
void *oh_wrap_image(OhHost *h, const std::string &clip, OhBuffer *b);
OfxImageClipStruct *oh_find_clip(OfxImageEffectStruct *e, const std::string &name);
OfxRectD oh_default_rod(OhInstance *inst, double t);
void oh_project(OhInstance *inst, double *w, double *h, double *ox, double *oy);

#endif
