/* The test host: loading a bundle, the host record and fetchSuite, the action
 * calls, instances, clips, user edits and the instance-changed deliveries. */
#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "oh_internal.h"

/* ---- the current-action stack of each thread ---- */
namespace {

// One action call in progress. oh_call pushes a frame before it enters the plug-in and pops it
// afterwards, so nested actions stack up. inst is null for actions that belong to no instance,
// such as Load or Describe.
struct Frame {
  OhHost *host;
  OhInstance *inst;
  const char *action;
};
// The stack is per thread, so a thread the plug-in starts itself begins with no frame, even while
// an action runs elsewhere. On such a thread oh_current_instance returns null and oh_plugin_edited
// delivers nothing.
thread_local std::vector<Frame> t_stack;
// Fallback for oh_current_host on a thread that has no frame. The host created last wins, and
// oh_host_destroy clears the pointer if it still names the host being destroyed.
std::atomic<OhHost *> g_last_host{nullptr};

// Actions during which a parameter write by the plug-in causes no instance-changed delivery;
// oh_plugin_edited asks renderish() about the innermost frame. An action added to this list
// silences the deliveries made from inside it.
const char *const kRenderish[] = {kOfxImageEffectActionRender,
                                  kOfxImageEffectActionGetRegionOfDefinition,
                                  kOfxImageEffectActionGetRegionsOfInterest,
                                  kOfxImageEffectActionGetFramesNeeded,
                                  kOfxImageEffectActionIsIdentity,
                                  kOfxImageEffectActionBeginSequenceRender,
                                  kOfxImageEffectActionEndSequenceRender,
                                  kOfxImageEffectActionGetClipPreferences,
                                  kOfxImageEffectActionGetTimeDomain};

bool renderish(const char *action) {
  for (const char *a : kRenderish)
    if (!strcmp(a, action)) return true;
  return false;
}

}  // namespace

// Searches from the innermost frame outwards and skips frames without an instance. With a stack of
// [instance A, no instance] the answer is A, so an overlay description made during an action of A
// still counts as A's.
OhInstance *oh_current_instance() {
  for (size_t i = t_stack.size(); i-- > 0;)
    if (t_stack[i].inst) return t_stack[i].inst;
  return nullptr;
}

OhHost *oh_current_host() {
  if (!t_stack.empty()) return t_stack.back().host;
  return g_last_host.load();
}

// The path by which this code sends actions to the plug-in. It keeps the thread's stack, turns
// exceptions into a status and records the result. The record is written after the entry returns,
// so a nested action appears before the one that caused it; depth tells them apart, 0 for the
// outer and 1 for the inner.
OfxStatus oh_call(OhHost *h, OhInstance *inst, OfxPluginEntryPoint *entry, const char *action, const void *handle,
                  OhProps *in, OhProps *out) {
  int depth;
  if (inst) {
    // The lock covers the counter alone and is released before the plug-in is entered. The plug-in
    // may cause nested actions, and these take inst->mu again; std::mutex is not recursive, so
    // holding it across the call would deadlock.
    std::lock_guard<std::mutex> l(inst->mu);
    depth = inst->action_depth++;
  } else {
    depth = (int)t_stack.size();
  }
  t_stack.push_back({h, inst, action});
  OfxStatus st;
  try {
    st = entry(action, handle, in, out);
  } catch (...) {
    st = kOfxStatErrFatal; /* a plug-in must not throw through its C entry */
  }
  // Reached after a normal return and after a caught exception alike, so the stack stays balanced.
  t_stack.pop_back();
  if (inst) {
    std::lock_guard<std::mutex> l(inst->mu);
    inst->action_depth--;
    oh_record(inst->actions, OhActionRecord{action, st, depth});
    // Leaks are counted when the last running action of the instance ends, because an outer action
    // may still rightly hold images while a nested one finishes. The leak_counted mark keeps an
    // image that stays live through several later actions from being counted again.
    if (inst->action_depth == 0)
      for (OhImage *im : inst->live)
        if (!im->leak_counted) {
          im->leak_counted = true;
          inst->counters.images_leaked++;
        }
  } else {
    // Without an instance the record goes to the host's own list, which has its own lock. The
    // depth is then the number of frames this thread already had, not a count kept across threads.
    std::lock_guard<std::mutex> l(h->log_mu);
    oh_record(h->actions, OhActionRecord{action, st, depth});
  }
  return st;
}

// kOfxStatReplyDefault means the plug-in left the action to the host's default behaviour, which is
// no failure for Load, Describe and the creation actions checked with this.
static bool ok_or_default(OfxStatus st) { return st == kOfxStatOK || st == kOfxStatReplyDefault; }

/* ---- names ---- */
const char *oh_context_name(const char *ctx) {
  // Accepts the short word or the OFX constant and answers with the constant, so later comparisons
  // and map lookups see a single spelling. A null or unknown name gives null, which callers must
  // test before use.
  if (!ctx) return nullptr;
  if (!strcmp(ctx, "filter") || !strcmp(ctx, kOfxImageEffectContextFilter)) return kOfxImageEffectContextFilter;
  if (!strcmp(ctx, "general") || !strcmp(ctx, kOfxImageEffectContextGeneral)) return kOfxImageEffectContextGeneral;
  return nullptr;
}

// Covers the OFX status codes. The -1 that oh_host_load and ensure_overlay return for conditions
// of their own is none of them and reads as "unknown status".
const char *oh_status_name(OfxStatus st) {
  switch (st) {
    case kOfxStatOK: return "kOfxStatOK";
    case kOfxStatFailed: return "kOfxStatFailed";
    case kOfxStatErrFatal: return "kOfxStatErrFatal";
    case kOfxStatErrUnknown: return "kOfxStatErrUnknown";
    case kOfxStatErrMissingHostFeature: return "kOfxStatErrMissingHostFeature";
    case kOfxStatErrUnsupported: return "kOfxStatErrUnsupported";
    case kOfxStatErrExists: return "kOfxStatErrExists";
    case kOfxStatErrFormat: return "kOfxStatErrFormat";
    case kOfxStatErrMemory: return "kOfxStatErrMemory";
    case kOfxStatErrBadHandle: return "kOfxStatErrBadHandle";
    case kOfxStatErrBadIndex: return "kOfxStatErrBadIndex";
    case kOfxStatErrValue: return "kOfxStatErrValue";
    case kOfxStatReplyYes: return "kOfxStatReplyYes";
    case kOfxStatReplyNo: return "kOfxStatReplyNo";
    case kOfxStatReplyDefault: return "kOfxStatReplyDefault";
    case kOfxStatErrImageFormat: return "kOfxStatErrImageFormat";
    default: return "unknown status";
  }
}

/* ---- fetchSuite ---- */
static bool suite_withheld(OhHost *h, const char *name, int version) {
  // A negative version in the configuration withholds the suite in any version. For the message
  // suite, -1 hides both versions 1 and 2, while 2 hides the second and leaves the first
  // available.
  for (const auto &w : h->cfg.faults.withhold_suites)
    if (w.first == name && (w.second < 0 || w.second == version)) return true;
  return false;
}

// Given to the plug-in through the host record, so it must keep C rules: no exception may leave
// it. The answers point into the OhHost itself and stay valid until oh_host_destroy frees it.
static const void *fetch_suite(OfxPropertySetHandle hp, const char *name, int version) {
  try {
    // The handle's registered kind is checked before the casts, so a property set that is not a
    // host's gets null instead of being read as one. These early refusals are not logged.
    if (oh_reg_kind(hp) != OH_K_HOSTPROPS || !name) return nullptr;
    OhHost *h = static_cast<OhHost *>(static_cast<OhProps *>(hp)->owner);
    const void *s = nullptr;
    if (!suite_withheld(h, name, version)) {
      if (version == 1) {
        if (!strcmp(name, kOfxPropertySuite)) s = &h->s_prop;
        if (!strcmp(name, kOfxImageEffectSuite)) s = &h->s_effect;
        if (!strcmp(name, kOfxParameterSuite)) s = &h->s_param;
        if (!strcmp(name, kOfxMultiThreadSuite)) s = &h->s_mt;
        if (!strcmp(name, kOfxMessageSuite)) s = &h->s_msg1;
        if (!strcmp(name, kOfxInteractSuite)) s = &h->s_interact;
        if (!strcmp(name, kOfxDrawSuite)) s = &h->s_draw;
        if (!strcmp(name, kOfxMemorySuite)) s = &h->s_mem;
      } else if (version == 2 && !strcmp(name, kOfxMessageSuite)) {
        s = &h->s_msg2;
      }
    }
    // Logs the request whether or not it was met, with found false for a withheld or unknown
    // suite. A test can thus see what the plug-in asked for as well as what it got.
    std::lock_guard<std::mutex> l(h->log_mu);
    h->fetches.push_back({name, version, s != nullptr});
    return s;
  } catch (...) {
    return nullptr;
  }
}

// Takes the same route as the plug-in's own requests, so withholding applies here too and the
// request shows up in oh_suite_fetches.
const void *oh_fetch_suite(OhHost *h, const char *name, int version) { return fetch_suite(h->props, name, version); }

/* ---- host ---- */
static void define_host_props(OhHost *h) {
  OhProps *p = h->props;
  ps_def_s(p, kOfxPropType, {kOfxTypeImageEffectHost});
  ps_def_s(p, kOfxPropName, {"com.narv.TestHost"});
  ps_def_s(p, kOfxPropLabel, {"NARV Test Host"});
  ps_def_i(p, kOfxPropVersion, {1, 0, 0});
  ps_def_s(p, kOfxPropVersionLabel, {"1.0"});
  ps_def_i(p, kOfxPropAPIVersion, {1, 4});
  ps_def_p(p, kOfxPropHostOSHandle, {nullptr});
  ps_def_i(p, kOfxImageEffectHostPropIsBackground, {0});
  ps_def_i(p, kOfxImageEffectPropSupportsOverlays, {1});
  ps_def_i(p, kOfxImageEffectPropSupportsMultiResolution, {1});
  ps_def_i(p, kOfxImageEffectPropSupportsTiles, {0});
  ps_def_i(p, kOfxImageEffectPropTemporalClipAccess, {1});
  ps_def_s(p, kOfxImageEffectPropSupportedComponents,
           {kOfxImageComponentRGBA, kOfxImageComponentRGB, kOfxImageComponentAlpha});
  ps_def_s(p, kOfxImageEffectPropSupportedPixelDepths,
           {kOfxBitDepthFloat, kOfxBitDepthHalf, kOfxBitDepthShort, kOfxBitDepthByte});
  ps_def_s(p, kOfxImageEffectPropSupportedContexts, {kOfxImageEffectContextFilter, kOfxImageEffectContextGeneral});
  ps_def_i(p, kOfxImageEffectPropSupportsMultipleClipDepths, {1});
  ps_def_i(p, kOfxImageEffectPropSupportsMultipleClipPARs, {0});
  ps_def_i(p, kOfxImageEffectPropSetableFrameRate, {0});
  ps_def_i(p, kOfxImageEffectPropSetableFielding, {0});
  ps_def_s(p, kOfxImageEffectPropOpenGLRenderSupported, {"false"});
  // Metal is announced when hooks were configured. oh_host_create must therefore settle cfg.metal
  // before it calls define_host_props.
  ps_def_s(p, kOfxImageEffectPropMetalRenderSupported, {h->cfg.metal ? "true" : "false"});
  ps_def_i(p, kOfxParamHostPropSupportsCustomInteract, {0});
  ps_def_i(p, kOfxParamHostPropSupportsCustomAnimation, {0});
  ps_def_i(p, kOfxParamHostPropSupportsStringAnimation, {1});
  ps_def_i(p, kOfxParamHostPropSupportsBooleanAnimation, {1});
  ps_def_i(p, kOfxParamHostPropSupportsChoiceAnimation, {1});
  ps_def_i(p, kOfxParamHostPropMaxParameters, {-1});
  ps_def_i(p, kOfxParamHostPropMaxPages, {0});
  ps_def_i(p, kOfxParamHostPropPageRowColumnCount, {0, 0});
}

void oh_set_cpus(int n) { oh_set_cpus_internal(n); }

// Builds a host with no plug-in yet. The host owns what it makes here, and oh_host_destroy
// releases it; oh_host_load is the next step.
OhHost *oh_host_create(const OhConfig &cfg) {
  OhHost *h = new OhHost();
  h->cfg = cfg;
  // The hooks are copied and cfg.metal is turned to the copy, so the caller's structure need not
  // outlive this call. Without the second assignment the host would keep the caller's pointer.
  if (cfg.metal) {
    h->metal_hooks = *cfg.metal;
    h->cfg.metal = &h->metal_hooks;
  }
  h->props = ps_new("host", false, h, OH_K_HOSTPROPS);
  define_host_props(h);
  h->record.host = h->props;
  h->record.fetchSuite = fetch_suite;
  // Each host gets its own copy of the suite tables, and fetch_suite hands out pointers to these
  // copies. A function removed for one host therefore stays present in the shared originals and in
  // other hosts.
  h->s_prop = oh_property_suite;
  h->s_effect = oh_effect_suite;
  h->s_param = oh_parameter_suite;
  h->s_mt = oh_mt_suite;
  h->s_msg1 = oh_msg1_suite;
  h->s_msg2 = oh_msg2_suite;
  h->s_interact = oh_interact_suite;
  h->s_draw = oh_draw_suite;
  h->s_mem = oh_memory_suite;
  // Must follow the copies above, which would otherwise put the removed functions back. The suite
  // itself can still be fetched; it is the named member that is cleared.
  for (const auto &f : cfg.faults.withhold_functions) oh_suite_clear_member(h, f.first.c_str(), f.second.c_str());
  oh_set_cpus_internal(cfg.cpus);
  g_last_host = h;
  return h;
}

// Makes a descriptor with its own property set and parameter set and registers it, so that its
// address is known as an effect handle. Release it with effect_free; instances are built and freed
// by their own functions.
static OfxImageEffectStruct *effect_new(OhHost *h, const char *what) {
  OfxImageEffectStruct *e = new OfxImageEffectStruct();
  e->host = h;
  e->props = ps_new(what, true, e);
  e->params = oh_paramset_new(e);
  oh_reg_add(e, OH_K_EFFECT);
  return e;
}

// Null is allowed, since a host whose load failed early has no descriptor. The effect and its
// clips leave the registry before their memory goes, so a handle lookup cannot find a freed
// object.
static void effect_free(OfxImageEffectStruct *e) {
  if (!e) return;
  oh_reg_del(e);
  for (OfxImageClipStruct *c : e->clips) {
    oh_reg_del(c);
    ps_free(c->props);
    if (c->src) nh_source_close(c->src);
    delete c;
  }
  oh_paramset_free(e->params);
  ps_free(e->props);
  delete e;
}

// Sets the values that hold when the plug-in's Describe leaves a property alone: a plug-in that
// says nothing about tiles is reported with 1, and with 0 for temporal clip access. The file path
// comes from h->bundle, so the bundle must be resolved first.
static void define_descriptor_props(OhHost *h, OhProps *p) {
  ps_def_s(p, kOfxPropType, {kOfxTypeImageEffect});
  ps_def_s(p, kOfxPropLabel, {""}, false);
  ps_def_s(p, kOfxPropShortLabel, {""}, false);
  ps_def_s(p, kOfxPropLongLabel, {""}, false);
  ps_def_i(p, kOfxPropVersion, {}, false, true);
  ps_def_s(p, kOfxPropVersionLabel, {""}, false);
  ps_def_s(p, kOfxPropPluginDescription, {""}, false);
  ps_def_s(p, kOfxImageEffectPropSupportedContexts, {}, false, true);
  ps_def_s(p, kOfxImageEffectPluginPropGrouping, {""}, false);
  ps_def_i(p, kOfxImageEffectPluginPropSingleInstance, {0}, false);
  ps_def_s(p, kOfxImageEffectPluginRenderThreadSafety, {kOfxImageEffectRenderInstanceSafe}, false);
  ps_def_i(p, kOfxImageEffectPluginPropHostFrameThreading, {1}, false);
  ps_def_p(p, kOfxImageEffectPluginPropOverlayInteractV1, {nullptr}, false);
  ps_def_p(p, kOfxImageEffectPluginPropOverlayInteractV2, {nullptr}, false);
  ps_def_i(p, kOfxImageEffectPropSupportsMultiResolution, {1}, false);
  ps_def_i(p, kOfxImageEffectPropSupportsTiles, {1}, false);
  ps_def_i(p, kOfxImageEffectPropTemporalClipAccess, {0}, false);
  ps_def_s(p, kOfxImageEffectPropSupportedPixelDepths, {}, false, true);
  ps_def_i(p, kOfxImageEffectPluginPropFieldRenderTwiceAlways, {1}, false);
  ps_def_i(p, kOfxImageEffectPropSupportsMultipleClipDepths, {0}, false);
  ps_def_i(p, kOfxImageEffectPropSupportsMultipleClipPARs, {0}, false);
  ps_def_s(p, kOfxImageEffectPropOpenGLRenderSupported, {"false"}, false);
  ps_def_s(p, kOfxImageEffectPropMetalRenderSupported, {"false"}, false);
  ps_def_s(p, kOfxPluginPropFilePath, {h->bundle});
}

// Gives "/a" for "/a/b", "/" for "/a" and "." for a name without a slash. The root case is
// separate because cutting at position 0 would give an empty path.
static std::string dir_of(const std::string &p) {
  size_t k = p.find_last_of('/');
  return k == std::string::npos ? "." : k == 0 ? "/" : p.substr(0, k);
}

static bool ends_with(const std::string &s, const char *suffix) {
  size_t n = strlen(suffix);
  // The length test must come first: for a string shorter than the suffix the unsigned subtraction
  // would wrap round and compare() would throw.
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

/* The binary of a bundle folder (Contents/Linux-x86-64/NAME.ofx), or the file itself. */
static int resolve_binary(const char *path, std::string *binary, std::string *bundle, std::string *err) {
  char real[PATH_MAX];
  // realpath makes the path absolute, follows links and fails for a path that does not exist. The
  // steps below can thus cut folders off the path without meeting "..".
  if (!path || !*path || !realpath(path, real)) {
    *err = std::string("no such bundle or file: ") + (path ? path : "(none)");
    return -1;
  }
  struct stat st;
  if (stat(real, &st) != 0) {
    *err = std::string("cannot read ") + path;
    return -1;
  }
  std::string p = real;
  if (S_ISDIR(st.st_mode)) {
    std::string base = p.substr(p.find_last_of('/') + 1);
    // 11 is the length of ".ofx.bundle", so "Blur.ofx.bundle" gives "Blur" and the binary looked
    // for first is "Blur.ofx". A folder without that ending is tried under its full name.
    std::string name = ends_with(base, ".ofx.bundle") ? base.substr(0, base.size() - 11) : base;
    std::string arch = p + "/Contents/Linux-x86-64";
    std::string cand = arch + "/" + name + ".ofx";
    // When the expected file is missing or is no regular file, another .ofx in the same folder is
    // taken. If the folder cannot be opened, cand stays empty and the error below follows.
    if (stat(cand.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      cand.clear();
      if (DIR *d = opendir(arch.c_str())) {
        std::vector<std::string> found;
        while (struct dirent *e = readdir(d))
          if (ends_with(e->d_name, ".ofx")) found.push_back(e->d_name);
        closedir(d);
        // readdir promises no order. Sorting makes the choice among several files the same on each
        // run: with "b.ofx" and "a.ofx" it is "a.ofx".
        std::sort(found.begin(), found.end());
        if (!found.empty()) cand = arch + "/" + found[0];
      }
    }
    if (cand.empty()) {
      *err = std::string("no Contents/Linux-x86-64/") + name + ".ofx in " + path;
      return -1;
    }
    *binary = cand;
    *bundle = p;
    return 0;
  }
  *binary = p; /* absolute, so the loader never searches its library path */
  // Three steps up from /x/Blur.ofx.bundle/Contents/Linux-x86-64/Blur.ofx lead to
  // /x/Blur.ofx.bundle. If that folder lacks the bundle ending, the file stands alone and its own
  // folder serves as the bundle path.
  std::string up = dir_of(dir_of(dir_of(p)));
  *bundle = ends_with(up, ".ofx.bundle") ? up : dir_of(p);
  return 0;
}

// Opens the binary, picks a plug-in, then goes through setHost, Load and Describe in that order.
// Conditions found by the host itself give -1, while a refusal by the plug-in gives its own
// status; in both cases err holds the text.
OfxStatus oh_host_load(OhHost *h, const char *bundle, std::string *err) {
  std::string dummy;
  if (!err) err = &dummy;
  // A host takes one library. It stays open when a later step fails and is closed by
  // oh_host_destroy, so another attempt needs a new host.
  if (h->dl) {
    *err = "a bundle is already loaded";
    return -1;
  }
  if (resolve_binary(bundle, &h->binary, &h->bundle, err) != 0) return -1;
  // Clears an older error message, so that the text read after a failed dlopen belongs to that
  // call.
  dlerror();
  // RTLD_NOW makes a missing symbol fail here with a message instead of in the middle of a later
  // action. RTLD_LOCAL keeps the plug-in's symbols from being used to resolve those of libraries
  // loaded later.
  h->dl = dlopen(h->binary.c_str(), RTLD_LOCAL | RTLD_NOW);
  if (!h->dl) {
    const char *e = dlerror();
    *err = std::string("cannot load ") + h->binary + ": " + (e ? e : "unknown error");
    return -1;
  }
  OfxGetNumberOfPluginsFn count = reinterpret_cast<OfxGetNumberOfPluginsFn>(dlsym(h->dl, "OfxGetNumberOfPlugins"));
  OfxGetPluginFn get = reinterpret_cast<OfxGetPluginFn>(dlsym(h->dl, "OfxGetPlugin"));
  if (!count || !get) {
    *err = h->binary + ": OfxGetNumberOfPlugins or OfxGetPlugin is not exported";
    return -1;
  }
  h->plugin_count = count();
  if (h->plugin_count <= 0) {
    *err = h->binary + ": the binary holds no plug-in";
    return -1;
  }
  // A configured index narrows the search to that one plug-in. In a binary with three, an index of
  // 2 tries just number 2, while a negative index tries 0 to 2 and stops at the first image-effect
  // plug-in with the right API version.
  int first = h->cfg.plugin_index >= 0 ? h->cfg.plugin_index : 0;
  int last = h->cfg.plugin_index >= 0 ? h->cfg.plugin_index : h->plugin_count - 1;
  if (first >= h->plugin_count) {
    *err = h->binary + ": no plug-in number " + std::to_string(first);
    return -1;
  }
  for (int i = first; i <= last && !h->plugin; i++) {
    OfxPlugin *p = get(i);
    if (p && p->pluginApi && !strcmp(p->pluginApi, kOfxImageEffectPluginApi) &&
        p->apiVersion == kOfxImageEffectPluginApiVersion) {
      h->plugin = p;
      h->plugin_index = i;
    }
  }
  if (!h->plugin) {
    *err = h->binary + ": no plug-in of API \"" kOfxImageEffectPluginApi "\" version 1";
    return -1;
  }
  // The pointer is reset on this failure, so oh_plugin_info and oh_instance_create treat the host
  // as having no plug-in rather than using an incomplete record.
  if (!h->plugin->setHost || !h->plugin->mainEntry || !h->plugin->pluginIdentifier) {
    *err = h->binary + ": the plug-in record lacks its identifier, setHost or mainEntry";
    h->plugin = nullptr;
    return -1;
  }
  // setHost has to come before Load, because the record passed here is how the plug-in reaches
  // fetchSuite. It has no status to report, so an exception is swallowed and Load decides whether
  // the plug-in is usable.
  try {
    h->plugin->setHost(&h->record);
  } catch (...) {
  }
  OfxStatus st = oh_call(h, nullptr, h->plugin->mainEntry, kOfxActionLoad, nullptr, nullptr, nullptr);
  if (!ok_or_default(st)) {
    *err = std::string("the plug-in's Load failed with ") + oh_status_name(st);
    return st;
  }
  // Set between Load and Describe on purpose of order: oh_host_destroy sends Unload when this flag
  // is set, so a plug-in that loaded but failed to describe itself is still unloaded.
  h->loaded = true;
  h->desc = effect_new(h, "effect descriptor");
  define_descriptor_props(h, h->desc->props);
  st = oh_call(h, nullptr, h->plugin->mainEntry, kOfxActionDescribe, h->desc, nullptr, nullptr);
  if (!ok_or_default(st)) {
    *err = std::string("the plug-in's Describe failed with ") + oh_status_name(st);
    return st;
  }
  return kOfxStatOK;
}

void oh_host_destroy(OhHost *h) {
  if (!h) return;
  while (!h->instances.empty()) oh_instance_destroy(h->instances.back());
  // By now the loop above has destroyed the instances, so Unload arrives after the last
  // DestroyInstance. It is sent if Load succeeded and not otherwise.
  if (h->loaded) oh_call(h, nullptr, h->plugin->mainEntry, kOfxActionUnload, nullptr, nullptr, nullptr);
  if (h->overlay_desc) {
    oh_reg_del(h->overlay_desc);
    ps_free(h->overlay_desc->props);
    delete h->overlay_desc;
  }
  // Context descriptors are kept even when their description failed, so this loop frees those as
  // well. effect_free(h->desc) copes with a host that never reached Describe.
  for (auto &kv : h->ctx_desc) effect_free(kv.second);
  effect_free(h->desc);
  if (h->queue && h->cfg.metal && h->cfg.metal->destroy_queue)
    h->cfg.metal->destroy_queue(h->cfg.metal->user, h->queue);
  // The library is closed after the last call into the plug-in; Unload and the instance
  // destruction above run code that lives in it.
  if (h->dl) dlclose(h->dl);
  // compare_exchange_strong writes the current value into its first argument when the comparison
  // fails. The copy takes that write; with h itself there, the lines below would free another
  // host.
  OhHost *self = h;
  g_last_host.compare_exchange_strong(self, nullptr);
  ps_free(h->props);
  delete h;
}

OhPluginInfo oh_plugin_info(OhHost *h) {
  OhPluginInfo i;
  i.binary = h->binary;
  i.bundle = h->bundle;
  i.count = h->plugin_count;
  i.index = h->plugin_index;
  if (h->plugin) {
    i.api = h->plugin->pluginApi;
    i.api_version = h->plugin->apiVersion;
    i.id = h->plugin->pluginIdentifier;
    i.major = h->plugin->pluginVersionMajor;
    i.minor = h->plugin->pluginVersionMinor;
  }
  return i;
}

static bool has_string(OhProps *p, const char *name, const std::string &v) {
  for (const std::string &s : ps_all_s(p, name))
    if (s == v) return true;
  return false;
}

// Describes the plug-in for one context at most once and remembers the status, failures included.
// Later calls give the stored answer without entering the plug-in again.
OfxStatus oh_describe_context(OhHost *h, const char *context) {
  const char *ctx = oh_context_name(context);
  if (!ctx || !h->desc) return kOfxStatErrUnsupported;
  auto it = h->ctx_status.find(ctx);
  if (it != h->ctx_status.end()) return it->second;
  // A context the plug-in did not list in Describe is refused here and never sent to it. If it
  // lists the filter context alone, asking for "general" gives kOfxStatErrUnsupported.
  if (!has_string(h->desc->props, kOfxImageEffectPropSupportedContexts, ctx)) {
    h->ctx_status[ctx] = kOfxStatErrUnsupported;
    return kOfxStatErrUnsupported;
  }
  OfxImageEffectStruct *e = effect_new(h, "effect descriptor in context");
  e->context = ctx;
  // The context descriptor starts from what the general Describe set, so the plug-in need not
  // repeat its label, depths or flags for each context.
  ps_copy(e->props, h->desc->props, false);
  ps_def_s(e->props, kOfxImageEffectPropContext, {ctx});
  OhProps *in = ps_new("describe-in-context in-arguments", false, nullptr);
  ps_def_s(in, kOfxImageEffectPropContext, {ctx});
  OfxStatus st = oh_call(h, nullptr, h->plugin->mainEntry, kOfxImageEffectActionDescribeInContext, e, in, nullptr);
  ps_free(in);
  // Folded into kOfxStatOK so that callers such as oh_instance_create can compare with that single
  // value.
  if (st == kOfxStatReplyDefault) st = kOfxStatOK;
  h->ctx_status[ctx] = st;
  h->ctx_desc[ctx] = e;
  return st;
}

// Describes the context if needed, then copies its properties into plain fields. info is emptied
// first, so a failed call leaves no values of an earlier one. ctx_desc[ctx] exists once the
// description has succeeded.
OfxStatus oh_effect_info(OhHost *h, const char *context, OhEffectInfo *info) {
  *info = OhEffectInfo();
  if (!h->plugin) return kOfxStatErrBadHandle;
  const char *ctx = oh_context_name(context);
  OfxStatus st = oh_describe_context(h, context);
  if (st != kOfxStatOK) return st;
  OfxImageEffectStruct *e = h->ctx_desc[ctx];
  OhProps *p = e->props;
  info->id = h->plugin->pluginIdentifier;
  info->major = h->plugin->pluginVersionMajor;
  info->minor = h->plugin->pluginVersionMinor;
  info->label = ps_s(p, kOfxPropLabel, 0, "");
  info->grouping = ps_s(p, kOfxImageEffectPluginPropGrouping, 0, "");
  info->description = ps_s(p, kOfxPropPluginDescription, 0, "");
  info->thread_safety = ps_s(p, kOfxImageEffectPluginRenderThreadSafety, 0, "");
  info->metal = ps_s(p, kOfxImageEffectPropMetalRenderSupported, 0, "false");
  info->contexts = ps_all_s(p, kOfxImageEffectPropSupportedContexts);
  info->depths = ps_all_s(p, kOfxImageEffectPropSupportedPixelDepths);
  info->tiles = ps_i(p, kOfxImageEffectPropSupportsTiles, 0, 0);
  info->multi_res = ps_i(p, kOfxImageEffectPropSupportsMultiResolution, 0, 0);
  info->temporal = ps_i(p, kOfxImageEffectPropTemporalClipAccess, 0, 0);
  info->single_instance = ps_i(p, kOfxImageEffectPluginPropSingleInstance, 0, 0);
  info->host_frame_threading = ps_i(p, kOfxImageEffectPluginPropHostFrameThreading, 0, 0);
  info->multiple_depths = ps_i(p, kOfxImageEffectPropSupportsMultipleClipDepths, 0, 0);
  info->overlay_v1 = ps_p(p, kOfxImageEffectPluginPropOverlayInteractV1, 0) != nullptr;
  info->overlay_v2 = ps_p(p, kOfxImageEffectPluginPropOverlayInteractV2, 0) != nullptr;
  info->context = ctx;
  for (OfxImageClipStruct *c : e->clips) {
    OhClipInfo ci;
    ci.name = c->name;
    ci.label = ps_s(c->props, kOfxPropLabel, 0, "");
    ci.components = ps_all_s(c->props, kOfxImageEffectPropSupportedComponents);
    ci.optional = ps_i(c->props, kOfxImageClipPropOptional, 0, 0);
    ci.is_mask = ps_i(c->props, kOfxImageClipPropIsMask, 0, 0);
    ci.tiles = ps_i(c->props, kOfxImageEffectPropSupportsTiles, 0, 0);
    ci.temporal = ps_i(c->props, kOfxImageEffectPropTemporalClipAccess, 0, 0);
    info->clips.push_back(ci);
  }
  for (OfxParamStruct *q : e->params->list) {
    OhProps *pp = q->props;
    OhParamInfo pi;
    pi.name = q->name;
    pi.type = q->pt->name;
    pi.dims = q->pt->dims;
    pi.label = ps_s(pp, kOfxPropLabel, 0, "");
    pi.hint = ps_s(pp, kOfxParamPropHint, 0, "");
    pi.parent = ps_s(pp, kOfxParamPropParent, 0, "");
    pi.script_name = ps_s(pp, kOfxParamPropScriptName, 0, "");
    // A string parameter's default goes into def_s and leaves def empty; other types do the
    // reverse, integers included, which are then read as doubles.
    if (q->pt->is_str)
      pi.def_s = ps_s(pp, kOfxParamPropDefault, 0, "");
    else
      pi.def = ps_all_d(pp, kOfxParamPropDefault);
    pi.min = ps_all_d(pp, kOfxParamPropMin);
    pi.max = ps_all_d(pp, kOfxParamPropMax);
    pi.dmin = ps_all_d(pp, kOfxParamPropDisplayMin);
    pi.dmax = ps_all_d(pp, kOfxParamPropDisplayMax);
    pi.options = ps_all_s(pp, kOfxParamPropChoiceOption);
    pi.string_mode = ps_s(pp, kOfxParamPropStringMode, 0, "");
    pi.double_type = ps_s(pp, kOfxParamPropDoubleType, 0, "");
    pi.coord_system = ps_s(pp, kOfxParamPropDefaultCoordinateSystem, 0, "");
    pi.secret = ps_i(pp, kOfxParamPropSecret, 0, 0);
    pi.animates = ps_i(pp, kOfxParamPropAnimates, 0, 0);
    pi.evaluate_on_change = ps_i(pp, kOfxParamPropEvaluateOnChange, 0, 0);
    pi.persistent = ps_i(pp, kOfxParamPropPersistant, 0, 0);
    pi.can_undo = ps_i(pp, kOfxParamPropCanUndo, 0, 0);
    pi.digits = ps_i(pp, kOfxParamPropDigits, 0, 0);
    pi.group_open = ps_i(pp, kOfxParamPropGroupOpen, 0, 0);
    pi.increment = ps_d(pp, kOfxParamPropIncrement, 0, 0);
    info->params.push_back(pi);
  }
  return kOfxStatOK;
}

/* ---- instances ---- */
void oh_project(OhInstance *inst, double *w, double *h, double *ox, double *oy) {
  const OhConfig &c = inst->host->cfg;
  *ox = c.project_offset_x;
  *oy = c.project_offset_y;
  // A configured project size counts when both sides are positive; otherwise the size of the
  // connected Source clip is used, and 1920 by 1080 when there is none. A 96 by 54 source thus
  // gives a 96 by 54 project. The offset comes from the configuration in all three cases.
  if (c.project_w > 0 && c.project_h > 0) {
    *w = c.project_w;
    *h = c.project_h;
    return;
  }
  OfxImageClipStruct *src = oh_find_clip(inst, kOfxImageEffectSimpleSourceClipName);
  if (src && src->src && src->src_w > 0 && src->src_h > 0) {
    *w = src->src_w;
    *h = src->src_h;
  } else {
    *w = 1920;
    *h = 1080;
  }
}

// Uses the Source picture's own rectangle when one is connected, else the project rectangle. With
// no project size set and an offset of 10, 20 that is 10, 20 to 1930, 1100.
OfxRectD oh_default_rod(OhInstance *inst, double t) {
  OfxImageClipStruct *src = oh_find_clip(inst, kOfxImageEffectSimpleSourceClipName);
  if (src && src->src) return oh_clip_rod(inst, src, t);
  double w, h, ox, oy;
  oh_project(inst, &w, &h, &ox, &oy);
  return OfxRectD{ox, oy, ox + w, oy + h};
}

static void clip_range(OhInstance *inst, OfxImageClipStruct *c, double *first, double *last) {
  // The Output clip has no source of its own, so it takes the range of the Source clip. A clip
  // whose source reported no range, as a still image does, gets the configured first and last
  // frame.
  OfxImageClipStruct *src = c;
  if (c->name == kOfxImageEffectOutputClipName) src = oh_find_clip(inst, kOfxImageEffectSimpleSourceClipName);
  if (src && src->src && src->has_range) {
    *first = src->range_first;
    *last = src->range_last;
  } else {
    *first = inst->host->cfg.frame_first;
    *last = inst->host->cfg.frame_last;
  }
}

/* Project, duration and clip properties that follow the connected sources. */
static void refresh_props(OhInstance *inst) {
  // Writes values into properties that define_instance_props and clip_instance have already
  // defined, so it runs after both. Call it again after a change to a clip's source, components or
  // depth; otherwise the plug-in goes on reading the old values.
  const OhConfig &cfg = inst->host->cfg;
  double w, h, ox, oy;
  oh_project(inst, &w, &h, &ox, &oy);
  ps_put_d(inst->props, kOfxImageEffectPropProjectSize, {w, h});
  // The extent is the far corner and not a size: a width of 1920 with an offset of 10 gives 1930.
  ps_put_d(inst->props, kOfxImageEffectPropProjectExtent, {w + ox, h + oy});
  ps_put_d(inst->props, kOfxImageEffectPropProjectOffset, {ox, oy});
  double first = cfg.frame_first, last = cfg.frame_last;
  OfxImageClipStruct *src = oh_find_clip(inst, kOfxImageEffectSimpleSourceClipName);
  if (src) clip_range(inst, src, &first, &last);
  // Both ends of the range count as frames, hence the 1: frames 0 to 99 last 100. A positive
  // configured duration takes precedence.
  double dur = cfg.effect_duration > 0 ? cfg.effect_duration : last - first + 1;
  ps_put_d(inst->props, kOfxImageEffectInstancePropEffectDuration, {dur});
  for (OfxImageClipStruct *c : inst->clips) {
    bool out = c->name == kOfxImageEffectOutputClipName;
    clip_range(inst, c, &first, &last);
    ps_put_s(c->props, kOfxImageEffectPropPixelDepth, {c->depth});
    ps_put_s(c->props, kOfxImageEffectPropComponents, {c->comps});
    ps_put_s(c->props, kOfxImageClipPropUnmappedPixelDepth, {c->depth});
    ps_put_s(c->props, kOfxImageClipPropUnmappedComponents, {c->comps});
    // RGB has no alpha and is declared opaque, an alpha-only clip premultiplied, and RGBA
    // unpremultiplied.
    ps_put_s(c->props, kOfxImageEffectPropPreMultiplication,
             {c->comps == kOfxImageComponentRGB     ? kOfxImageOpaque
              : c->comps == kOfxImageComponentAlpha ? kOfxImagePreMultiplied
                                                    : kOfxImageUnPreMultiplied});
    // Output always counts as connected, though it never has a source; other clips count when a
    // source is open.
    ps_put_i(c->props, kOfxImageClipPropConnected, {out || c->src ? 1 : 0});
    ps_put_d(c->props, kOfxImageEffectPropFrameRange, {first, last});
    ps_put_d(c->props, kOfxImageEffectPropUnmappedFrameRange, {first, last});
  }
}

static std::string pick_comps(OfxImageClipStruct *c) {
  // The order of preference is the host's, not the plug-in's: a clip that lists Alpha before RGB
  // still gets RGB. A clip that lists none of the three falls back to RGBA.
  std::vector<std::string> sup = ps_all_s(c->props, kOfxImageEffectPropSupportedComponents);
  for (const char *k : {kOfxImageComponentRGBA, kOfxImageComponentRGB, kOfxImageComponentAlpha})
    if (std::find(sup.begin(), sup.end(), k) != sup.end()) return k;
  return kOfxImageComponentRGBA;
}

static std::string pick_depth(OhProps *effect) {
  // Float wins whenever the plug-in lists it, and also when it lists nothing. Otherwise the order
  // is half, short, byte, so a plug-in that offers byte and short starts with short.
  std::vector<std::string> sup = ps_all_s(effect, kOfxImageEffectPropSupportedPixelDepths);
  if (sup.empty() || std::find(sup.begin(), sup.end(), kOfxBitDepthFloat) != sup.end()) return kOfxBitDepthFloat;
  for (const char *k : {kOfxBitDepthHalf, kOfxBitDepthShort, kOfxBitDepthByte})
    if (std::find(sup.begin(), sup.end(), k) != sup.end()) return k;
  return kOfxBitDepthFloat;
}

static void define_instance_props(OhInstance *inst, OfxImageEffectStruct *desc) {
  const OhConfig &cfg = inst->host->cfg;
  OhProps *p = inst->props;
  ps_copy(p, desc->props, false); /* the descriptor's own properties stay the plug-in's to change */
  // These definitions come after the copy, so that the type reads as an instance and not as the
  // descriptor it was copied from. The project sizes of 0 and the duration of 1 are placeholders
  // until refresh_props runs.
  ps_def_s(p, kOfxPropType, {kOfxTypeImageEffectInstance});
  ps_def_s(p, kOfxImageEffectPropContext, {inst->context});
  ps_def_p(p, kOfxPropInstanceData, {nullptr}, false);
  ps_def_d(p, kOfxImageEffectPropProjectSize, {0, 0});
  ps_def_d(p, kOfxImageEffectPropProjectExtent, {0, 0});
  ps_def_d(p, kOfxImageEffectPropProjectOffset, {0, 0});
  ps_def_d(p, kOfxImageEffectPropProjectPixelAspectRatio, {cfg.pixel_aspect});
  ps_def_d(p, kOfxImageEffectInstancePropEffectDuration, {1});
  ps_def_i(p, kOfxImageEffectInstancePropSequentialRender, {0}, false);
  ps_def_d(p, kOfxImageEffectPropFrameRate, {cfg.frame_rate});
  ps_def_i(p, kOfxPropIsInteractive, {0});
}

// Builds the instance's clip from its descriptor clip and starts it unconnected; oh_clip_setup
// attaches a source later. The clip is registered last, once its properties are complete.
static OfxImageClipStruct *clip_instance(OhInstance *inst, OfxImageClipStruct *dc, const std::string &depth) {
  const OhConfig &cfg = inst->host->cfg;
  OfxImageClipStruct *c = new OfxImageClipStruct();
  c->effect = inst;
  c->name = dc->name;
  c->props = ps_new("clip instance", false, c);
  ps_copy(c->props, dc->props, true);
  c->comps = pick_comps(dc);
  c->depth = depth;
  OhProps *p = c->props;
  ps_def_s(p, kOfxImageEffectPropPixelDepth, {c->depth});
  ps_def_s(p, kOfxImageEffectPropComponents, {c->comps});
  ps_def_s(p, kOfxImageClipPropUnmappedPixelDepth, {c->depth});
  ps_def_s(p, kOfxImageClipPropUnmappedComponents, {c->comps});
  ps_def_s(p, kOfxImageEffectPropPreMultiplication, {kOfxImageUnPreMultiplied});
  ps_def_d(p, kOfxImagePropPixelAspectRatio, {cfg.pixel_aspect});
  ps_def_d(p, kOfxImageEffectPropFrameRate, {cfg.frame_rate});
  ps_def_d(p, kOfxImageEffectPropUnmappedFrameRate, {cfg.frame_rate});
  ps_def_d(p, kOfxImageEffectPropFrameRange, {cfg.frame_first, cfg.frame_last});
  ps_def_d(p, kOfxImageEffectPropUnmappedFrameRange, {cfg.frame_first, cfg.frame_last});
  ps_def_s(p, kOfxImageClipPropFieldOrder, {kOfxImageFieldNone});
  ps_def_i(p, kOfxImageClipPropConnected, {0});
  ps_def_i(p, kOfxImageClipPropContinuousSamples, {0});
  oh_reg_add(c, OH_K_CLIP);
  return c;
}

// Describes the context on demand, builds the instance with its parameters and clips, then sends
// CreateInstance. On failure it returns null with status and err filled in; both pointers may be
// null, since the locals above stand in for them.
OhInstance *oh_instance_create(OhHost *h, const char *context, OfxStatus *status, std::string *err) {
  OfxStatus dummy_st;
  std::string dummy_err;
  if (!status) status = &dummy_st;
  if (!err) err = &dummy_err;
  *status = kOfxStatFailed;
  if (!h->plugin || !h->loaded) {
    *err = "no plug-in is loaded";
    return nullptr;
  }
  const char *ctx = oh_context_name(context);
  if (!ctx) {
    *err = std::string("unknown context: ") + (context ? context : "(none)");
    return nullptr;
  }
  OfxStatus st = oh_describe_context(h, ctx);
  if (st != kOfxStatOK) {
    *status = st;
    *err = std::string("the plug-in cannot be described in context ") + ctx + " (" + oh_status_name(st) + ")";
    return nullptr;
  }
  OfxImageEffectStruct *desc = h->ctx_desc[ctx];
  OhInstance *inst = new OhInstance();
  inst->host = h;
  inst->is_instance = true;
  inst->context = ctx;
  inst->time = h->cfg.frame_first;
  inst->scale = h->cfg.render_scale > 0 ? h->cfg.render_scale : 1;
  inst->rows = h->cfg.rows;
  inst->props = ps_new("effect instance", false, inst);
  define_instance_props(inst, desc);
  inst->params = oh_paramset_instance(inst, desc->params);
  std::string depth = pick_depth(desc->props);
  for (OfxImageClipStruct *dc : desc->clips) inst->clips.push_back(clip_instance(inst, dc, depth));
  // Must follow the clip loop, because it looks up Source and writes to the clips in the list. It
  // must also precede CreateInstance, during which the plug-in may read these properties.
  refresh_props(inst);
  // The handle travels as void pointer and comes back as an OfxImageEffectStruct pointer. The cast
  // registers exactly that base address, which need not equal the address of the OhInstance.
  oh_reg_add(static_cast<OfxImageEffectStruct *>(inst), OH_K_EFFECT);
  h->instances.push_back(inst);
  st = oh_call(h, inst, h->plugin->mainEntry, kOfxActionCreateInstance, static_cast<OfxImageEffectStruct *>(inst),
               nullptr, nullptr);
  if (!ok_or_default(st)) {
    *status = st;
    *err = std::string("the plug-in's CreateInstance failed with ") + oh_status_name(st);
    // Relies on the new instance still being the last entry in the list. DestroyInstance is not
    // sent, since the plug-in refused to create it, and no clip source needs closing because
    // oh_clip_setup has not run yet.
    h->instances.pop_back();
    oh_reg_del(static_cast<OfxImageEffectStruct *>(inst));
    for (OfxImageClipStruct *c : inst->clips) {
      oh_reg_del(c);
      ps_free(c->props);
      delete c;
    }
    inst->clips.clear();
    oh_paramset_free(inst->params);
    ps_free(inst->props);
    delete inst;
    return nullptr;
  }
  *status = kOfxStatOK;
  return inst;
}

static OfxPluginEntryPoint *overlay_entry(OhHost *h) {
  if (!h->desc) return nullptr;
  // The second version of the overlay is preferred when a plug-in offers both. The entry is read
  // from the general descriptor, so it is the same for all contexts.
  void *p = ps_p(h->desc->props, kOfxImageEffectPluginPropOverlayInteractV2, 0);
  if (!p) p = ps_p(h->desc->props, kOfxImageEffectPluginPropOverlayInteractV1, 0);
  return reinterpret_cast<OfxPluginEntryPoint *>(p);
}

// Takes the instance down in the reverse order of its making: the overlay first, while its effect
// still exists, then DestroyInstance, then what the plug-in left behind, and the memory last.
// oh_call uses inst after the plug-in returns, so nothing may be freed before that.
void oh_instance_destroy(OhInstance *inst) {
  if (!inst) return;
  OhHost *h = inst->host;
  if (inst->overlay) {
    if (OfxPluginEntryPoint *entry = overlay_entry(h))
      oh_call(h, inst, entry, kOfxActionDestroyInstance, inst->overlay, nullptr, nullptr);
    oh_reg_del(inst->overlay);
    ps_free(inst->overlay->props);
    delete inst->overlay;
    inst->overlay = nullptr;
  }
  oh_call(h, inst, h->plugin->mainEntry, kOfxActionDestroyInstance, static_cast<OfxImageEffectStruct *>(inst), nullptr,
          nullptr);
  /* images the plug-in never released */
  const OhMetalHooks *mh = h->cfg.metal;
  // Runs after DestroyInstance, the plug-in's last chance to release its images. A Metal image
  // goes back through the release hook before its property set is freed.
  for (OhImage *im : inst->live) {
    if (im->metal && mh && mh->release_image) mh->release_image(mh->user, im->metal);
    ps_free(im);
  }
  inst->live.clear();
  // oh_host_destroy loops until this list is empty, so the entry has to go or that loop would
  // destroy the same instance again.
  h->instances.erase(std::remove(h->instances.begin(), h->instances.end(), inst), h->instances.end());
  oh_reg_del(static_cast<OfxImageEffectStruct *>(inst));
  for (OfxImageClipStruct *c : inst->clips) {
    oh_reg_del(c);
    ps_free(c->props);
    if (c->src) nh_source_close(c->src);
    delete c;
  }
  inst->clips.clear();
  oh_paramset_free(inst->params);
  ps_free(inst->props);
  delete inst;
}

static std::string comps_name(const std::string &s) {
  // Turns a short name into the OFX constant. The empty result stands for an unknown name, which
  // oh_clip_setup reports as an error; the same holds for depth_name below.
  if (s == "RGBA" || s == "rgba" || s == kOfxImageComponentRGBA) return kOfxImageComponentRGBA;
  if (s == "RGB" || s == "rgb" || s == kOfxImageComponentRGB) return kOfxImageComponentRGB;
  if (s == "Alpha" || s == "alpha" || s == "A" || s == kOfxImageComponentAlpha) return kOfxImageComponentAlpha;
  return "";
}

static std::string depth_name(const std::string &s) {
  if (s == "float" || s == kOfxBitDepthFloat) return kOfxBitDepthFloat;
  if (s == "half" || s == kOfxBitDepthHalf) return kOfxBitDepthHalf;
  if (s == "short" || s == kOfxBitDepthShort) return kOfxBitDepthShort;
  if (s == "byte" || s == kOfxBitDepthByte) return kOfxBitDepthByte;
  return "";
}

// Checks components and depth and opens the new source before it changes the clip, so a failed
// call leaves the clip as it was. Empty fields for components, depth or spec keep the current
// setting. Returns 0 or -1.
int oh_clip_setup(OhInstance *inst, const char *clip, const OhClipSetup &setup, std::string *err) {
  std::string dummy;
  if (!err) err = &dummy;
  OfxImageClipStruct *c = clip ? oh_find_clip(inst, clip) : nullptr;
  if (!c) {
    *err = std::string("the effect has no clip \"") + (clip ? clip : "") + "\" in this context";
    return -1;
  }
  bool output = c->name == kOfxImageEffectOutputClipName;
  std::string comps = c->comps, depth = c->depth;
  if (!setup.components.empty()) {
    comps = comps_name(setup.components);
    if (comps.empty()) {
      *err = "unknown components \"" + setup.components + "\"";
      return -1;
    }
    std::vector<std::string> sup = ps_all_s(c->props, kOfxImageEffectPropSupportedComponents);
    // force skips this check and the one for depths, so a test can hand the plug-in a format it
    // did not list. An unknown name is refused even then.
    if (!setup.force && std::find(sup.begin(), sup.end(), comps) == sup.end()) {
      *err = "clip " + c->name + " does not take " + comps;
      return -1;
    }
  }
  if (!setup.depth.empty()) {
    depth = depth_name(setup.depth);
    if (depth.empty()) {
      *err = "unknown pixel depth \"" + setup.depth + "\"";
      return -1;
    }
    std::vector<std::string> sup = ps_all_s(inst->props, kOfxImageEffectPropSupportedPixelDepths);
    if (!setup.force && std::find(sup.begin(), sup.end(), depth) == sup.end()) {
      *err = "the effect does not take " + depth;
      return -1;
    }
  }
  // A spec given for Output is ignored. Elsewhere an empty spec keeps the source, and "none"
  // disconnects the clip by leaving src null.
  if (!output && !setup.spec.empty()) {
    NhSource *src = nullptr;
    if (setup.spec != "none") {
      char msg[512] = "";
      src = nh_source_open(setup.spec.c_str(), msg, sizeof msg);
      if (!src) {
        *err = c->name + ": " + (msg[0] ? msg : "cannot open " + setup.spec);
        return -1;
      }
    }
    // The old source is closed once the new one is known to open, so a bad spec does not cost the
    // clip its working source.
    if (c->src) nh_source_close(c->src);
    c->src = src;
    c->spec = src ? setup.spec : "";
    c->src_w = c->src_h = 0;
    c->has_range = false;
    if (src) {
      nh_source_size(src, &c->src_w, &c->src_h);
      int first = INT_MIN, last = INT_MIN; /* left untouched for a single image or the procedural source */
      // Guards against a call that reports success but leaves the values untouched, and against a
      // reversed range. A range of 0 to 47 is kept; without one, clip_range uses the configured
      // frames.
      if (nh_source_range(src, &first, &last) == 0 && first != INT_MIN && first <= last) {
        c->has_range = true;
        c->range_first = first;
        c->range_last = last;
      }
    }
  }
  {
    // Pictures cached for the old source or settings must not be served again. The cache has a
    // lock of its own, apart from inst->mu.
    std::lock_guard<std::mutex> l(c->cache_mu);
    c->cache.clear();
  }
  // Taken from setup on each successful call, even when spec is empty. A second call that just
  // changes the depth must therefore repeat the origin to keep it.
  c->origin_x = setup.origin_x;
  c->origin_y = setup.origin_y;
  bool comps_changed = comps != c->comps;
  c->comps = comps;
  // A plug-in without support for mixed clip depths gets a new depth on all its clips together,
  // Output included. One with support gets it on this clip alone.
  if (!setup.depth.empty() && !ps_i(inst->props, kOfxImageEffectPropSupportsMultipleClipDepths, 0, 0)) {
    for (OfxImageClipStruct *o : inst->clips) o->depth = depth; /* one depth for every clip */
  } else {
    c->depth = depth;
  }
  // Output follows a change of the Source components if it lists them. When Source turns to RGB,
  // an Output that takes RGB turns too, while one that lists RGBA alone stays as it is.
  if (!output && comps_changed && c->name == kOfxImageEffectSimpleSourceClipName) {
    OfxImageClipStruct *out = oh_find_clip(inst, kOfxImageEffectOutputClipName);
    std::vector<std::string> sup = out ? ps_all_s(out->props, kOfxImageEffectPropSupportedComponents)
                                       : std::vector<std::string>();
    if (out && std::find(sup.begin(), sup.end(), comps) != sup.end()) out->comps = comps;
  }
  refresh_props(inst);
  return 0;
}

// Moves the current time without sending an action. Edits and queries given NAN as their time use
// this value.
void oh_set_time(OhInstance *inst, double t) { inst->time = t; }

/* ---- instance changed ---- */
OfxStatus oh_deliver_change(OhInstance *inst, const char *type, const char *name, const char *reason, double t,
                            bool bracket) {
  OhHost *h = inst->host;
  OfxImageEffectStruct *handle = inst;
  double s = inst->scale > 0 ? inst->scale : 1;
  // User edits come wrapped in Begin and End actions. A change the plug-in makes itself arrives
  // while an action is already running, so it is delivered without the pair and leaves the current
  // time alone.
  if (bracket) {
    inst->time = t;
    OhProps *b = ps_new("begin instance changed in-arguments", false, nullptr);
    ps_def_s(b, kOfxPropChangeReason, {reason});
    oh_call(h, inst, h->plugin->mainEntry, kOfxActionBeginInstanceChanged, handle, b, nullptr);
    ps_free(b);
  }
  OhProps *in = ps_new("instance changed in-arguments", false, nullptr);
  ps_def_s(in, kOfxPropType, {type});
  ps_def_s(in, kOfxPropName, {name});
  ps_def_s(in, kOfxPropChangeReason, {reason});
  ps_def_d(in, kOfxPropTime, {t});
  ps_def_d(in, kOfxImageEffectPropRenderScale, {s, s});
  size_t at;
  int depth;
  {
    std::lock_guard<std::mutex> l(inst->mu);
    depth = inst->change_depth++;
    // A position that counts dropped records too, so it stays true when old ones leave the front.
    // With 10 dropped and 5 held, at is 15; if 13 have been dropped by the time the call returns,
    // the record sits at index 2.
    at = inst->changes_dropped + inst->changes.size();
    // The record goes in before the call with kOfxStatOK as a placeholder, so unlike the action
    // list, this list shows an outer change ahead of the changes nested in it.
    inst->changes_dropped += oh_record(inst->changes, OhChangeRecord{type, name, reason, t, kOfxStatOK, depth});
  }
  OfxStatus st = oh_call(h, inst, h->plugin->mainEntry, kOfxActionInstanceChanged, handle, in, nullptr);
  {
    std::lock_guard<std::mutex> l(inst->mu);
    inst->change_depth--;
    // The record may have been dropped or cleared while the plug-in ran, perhaps by its own nested
    // changes. The range test then skips the update instead of writing to another record.
    if (at >= inst->changes_dropped && at - inst->changes_dropped < inst->changes.size())
      inst->changes[at - inst->changes_dropped].status = st;
  }
  ps_free(in);
  if (bracket) {
    OhProps *e = ps_new("end instance changed in-arguments", false, nullptr);
    ps_def_s(e, kOfxPropChangeReason, {reason});
    oh_call(h, inst, h->plugin->mainEntry, kOfxActionEndInstanceChanged, handle, e, nullptr);
    ps_free(e);
  }
  return st;
}

// Answers a parameter write by the plug-in with an instance-changed delivery. This happens when
// the thread is inside an action of the same instance that is not render-like; a write from
// outside an action delivers nothing.
void oh_plugin_edited(OhInstance *inst, const char *name, double t) {
  if (!inst || t_stack.empty()) return;
  // This reference must not be used after oh_deliver_change, whose oh_call pushes a frame and may
  // move the stack's storage.
  const Frame &f = t_stack.back();
  if (f.inst != inst || renderish(f.action)) return; /* writes during a render change no instance */
  {
    std::lock_guard<std::mutex> l(inst->mu);
    // Stops a plug-in whose change handler keeps setting parameters from recursing without end.
    // With a limit of 3, a user edit is delivered at depth 0, the plug-in's own edits at 1 and 2,
    // and the next one is counted and dropped.
    if (inst->change_depth >= inst->host->cfg.change_depth_limit) {
      inst->counters.change_depth_cut++;
      return;
    }
  }
  oh_deliver_change(inst, kOfxTypeParameter, name, kOfxChangePluginEdited, t, false);
}

/* ---- user edits ---- */
static OfxParamStruct *find_param(OhInstance *inst, const char *name) {
  if (!name) return nullptr;
  auto it = inst->params->by_name.find(name);
  return it == inst->params->by_name.end() ? nullptr : it->second;
}

static OfxStatus user_store(OhInstance *inst, OfxParamStruct *p, const OhPVal &v, double time) {
  // NAN means a plain edit at the current time; any other time sets a key there. The value is
  // stored before the delivery, so the plug-in's handler already reads the new one.
  bool plain = std::isnan(time);
  double t = plain ? inst->time.load() : time;
  OfxStatus st = oh_param_store(p, plain ? OH_SET_PLAIN : OH_SET_KEY, t, v);
  if (st != kOfxStatOK) return st;
  oh_deliver_change(inst, kOfxTypeParameter, p->name.c_str(), kOfxChangeUserEdited, t, true);
  // Says that the value was stored. What the plug-in answered to the change is found in the change
  // record, not here.
  return kOfxStatOK;
}

OfxStatus oh_set_double(OhInstance *inst, const char *name, std::initializer_list<double> v, double time) {
  OfxParamStruct *p = find_param(inst, name);
  if (!p) return kOfxStatErrUnknown;
  // The count must match exactly, so a two-component parameter refuses one value or three. The
  // dims test turns away groups and buttons, which an empty list would otherwise match. Unlike
  // oh_set_text, this function checks no minimum or maximum.
  if (!p->pt->dims || p->pt->is_int || p->pt->is_str || (int)v.size() != p->pt->dims) return kOfxStatErrValue;
  OhPVal val;
  int k = 0;
  for (double x : v) val.v[k++] = x;
  return user_store(inst, p, val, time);
}

OfxStatus oh_set_int(OhInstance *inst, const char *name, std::initializer_list<int> v, double time) {
  OfxParamStruct *p = find_param(inst, name);
  if (!p) return kOfxStatErrUnknown;
  if (!p->pt->dims || !p->pt->is_int || (int)v.size() != p->pt->dims) return kOfxStatErrValue;
  OhPVal val;
  int k = 0;
  for (int x : v) val.v[k++] = x;
  return user_store(inst, p, val, time);
}

OfxStatus oh_set_string(OhInstance *inst, const char *name, const char *v, double time) {
  OfxParamStruct *p = find_param(inst, name);
  if (!p) return kOfxStatErrUnknown;
  if (!p->pt->is_str || !v) return kOfxStatErrValue;
  OhPVal val;
  val.s = v;
  return user_store(inst, p, val, time);
}

static bool parse_list(const char *text, int n, bool ints, double *out) {
  // Reads exactly n numbers separated by commas, with spaces allowed around each. "1, 2" passes
  // for n = 2 and fails for n = 1 or 3. After a failure, out may already hold the first numbers.
  const char *s = text;
  for (int k = 0; k < n; k++) {
    while (*s == ' ') s++;
    char *end = nullptr;
    // The conversion functions set errno on a range error and do not clear it on success, so a
    // value left by an earlier call would reject good text.
    errno = 0;
    if (ints) {
      long v = strtol(s, &end, 10);
      // end == s means that no digit was read. The bounds matter where long is wider than int,
      // since the result must fit an integer parameter.
      if (end == s || errno || v < INT_MIN || v > INT_MAX) return false;
      out[k] = (double)v;
    } else {
      double v = strtod(s, &end);
      // strtod accepts words such as "nan" and "inf"; the finite test keeps them out of
      // parameters.
      if (end == s || errno || !std::isfinite(v)) return false;
      out[k] = v;
    }
    s = end;
    while (*s == ' ') s++;
    if (k + 1 < n) {
      if (*s != ',') return false;
      s++;
    }
  }
  // Left-over text is an error. For an integer, "1.5" is read up to the 1 and fails here on ".5".
  return *s == '\0';
}

// Turns text into a value according to the parameter's type, then hands it to user_store, so it is
// delivered like any other user edit. Null text counts as empty. Nothing is stored or delivered
// when the text is rejected.
int oh_set_text(OhInstance *inst, const char *name, const char *text, double time, std::string *err) {
  std::string dummy;
  if (!err) err = &dummy;
  OfxParamStruct *p = find_param(inst, name);
  if (!p) {
    *err = std::string("unknown parameter \"") + (name ? name : "") + "\"";
    return -1;
  }
  const OhPType *pt = p->pt;
  std::string type = pt->name;
  if (!text) text = "";
  if (!pt->dims) {
    *err = "parameter \"" + p->name + "\" (" + type + ") has no value" +
           (type == kOfxParamTypePushButton ? ": press it instead" : "");
    return -1;
  }
  OhPVal v;
  std::string bad = "bad value \"" + std::string(text) + "\" for parameter \"" + p->name + "\" (" + type + "): ";
  if (pt->is_str) {
    v.s = text;
  } else if (type == kOfxParamTypeBoolean) {
    if (!strcmp(text, "true") || !strcmp(text, "1"))
      v.v[0] = 1;
    else if (!strcmp(text, "false") || !strcmp(text, "0"))
      v.v[0] = 0;
    else {
      *err = bad + "expected true, false, 1 or 0";
      return -1;
    }
  } else if (type == kOfxParamTypeChoice) {
    std::vector<std::string> opts = ps_all_s(p->props, kOfxParamPropChoiceOption);
    int idx = -1;
    // A label is tried before an index. With the options "2", "4" and "8", the text "2" selects
    // index 0, not index 2. The loop does not stop at a match, so the last of several equal labels
    // wins.
    for (size_t k = 0; k < opts.size(); k++)
      if (opts[k] == text) idx = (int)k;
    double d;
    // The index must be below the number of options: with three options "2" passes and "3" fails,
    // unless a label of that text was found above.
    if (idx < 0 && parse_list(text, 1, true, &d) && d >= 0 && d < (double)opts.size()) idx = (int)d;
    if (idx < 0) {
      *err = bad + "expected an option label or an index from 0 to " + std::to_string((int)opts.size() - 1);
      return -1;
    }
    v.v[0] = idx;
  } else {
    if (!parse_list(text, pt->dims, pt->is_int, v.v)) {
      *err = bad + "expected " + std::to_string(pt->dims) + (pt->is_int ? " integer" : " number") +
             (pt->dims > 1 ? "s separated by commas" : "");
      return -1;
    }
    std::vector<double> mn = ps_all_d(p->props, kOfxParamPropMin), mx = ps_all_d(p->props, kOfxParamPropMax);
    // Both limits are inclusive, so a value equal to the minimum or maximum passes. The size tests
    // let through components for which the parameter states no limit.
    for (int k = 0; k < pt->dims; k++) {
      bool low = k < (int)mn.size() && v.v[k] < mn[k];
      bool high = k < (int)mx.size() && v.v[k] > mx[k];
      if (low || high) {
        char range[128];
        snprintf(range, sizeof range, "outside the range %g to %g", mn[k], mx[k]);
        *err = bad + range;
        return -1;
      }
    }
  }
  OfxStatus st = user_store(inst, p, v, time);
  if (st != kOfxStatOK) {
    *err = "cannot set \"" + p->name + "\": " + oh_status_name(st);
    return -1;
  }
  return 0;
}

// A button has no value, so nothing is stored and the plug-in just hears of a user edit. Other
// parameter types are refused with kOfxStatErrValue.
OfxStatus oh_press(OhInstance *inst, const char *name, double time) {
  OfxParamStruct *p = find_param(inst, name);
  if (!p) return kOfxStatErrUnknown;
  if (strcmp(p->pt->name, kOfxParamTypePushButton)) return kOfxStatErrValue;
  double t = std::isnan(time) ? inst->time.load() : time;
  oh_deliver_change(inst, kOfxTypeParameter, p->name.c_str(), kOfxChangeUserEdited, t, true);
  return kOfxStatOK;
}

int oh_get_values(OhInstance *inst, const char *name, double time, std::vector<double> *v) {
  OfxParamStruct *p = find_param(inst, name);
  // Refuses strings and parameters without a value, and then leaves *v untouched. Integer types
  // come back as doubles too. The lock is held during the evaluation so that keys cannot change
  // halfway through.
  if (!p || !p->pt->dims || p->pt->is_str) return -1;
  std::lock_guard<std::mutex> l(p->mu);
  OhPVal val = oh_param_eval(p, std::isnan(time) ? inst->time.load() : time);
  v->assign(val.v, val.v + p->pt->dims);
  return 0;
}

int oh_get_string(OhInstance *inst, const char *name, double time, std::string *s) {
  OfxParamStruct *p = find_param(inst, name);
  if (!p || !p->pt->is_str) return -1;
  std::lock_guard<std::mutex> l(p->mu);
  *s = oh_param_eval(p, std::isnan(time) ? inst->time.load() : time).s;
  return 0;
}

int oh_num_keys(OhInstance *inst, const char *name) {
  OfxParamStruct *p = find_param(inst, name);
  // -1 tells an unknown parameter apart from one that has no keys, which gives 0.
  if (!p) return -1;
  std::lock_guard<std::mutex> l(p->mu);
  return (int)p->keys.size();
}

OfxPropertySetHandle oh_host_props(OhHost *h) { return h->props; }
OfxPropertySetHandle oh_descriptor_props(OhHost *h) { return h->desc ? h->desc->props : nullptr; }
OfxImageEffectHandle oh_effect_handle(OhInstance *inst) { return inst; }
OfxPropertySetHandle oh_instance_props(OhInstance *inst) { return inst->props; }
OfxParamHandle oh_param_handle(OhInstance *inst, const char *name) { return find_param(inst, name); }
OfxImageClipHandle oh_clip_handle(OhInstance *inst, const char *name) {
  return name ? oh_find_clip(inst, name) : nullptr;
}

/* ---- records ---- */
std::vector<OhActionRecord> oh_host_actions(OhHost *h) {
  // The record readers return copies made under the lock, so a caller can go through a list while
  // other threads still add to it.
  std::lock_guard<std::mutex> l(h->log_mu);
  return h->actions;
}
std::vector<OhSuiteFetch> oh_suite_fetches(OhHost *h) {
  std::lock_guard<std::mutex> l(h->log_mu);
  return h->fetches;
}
std::vector<OhMessageRecord> oh_messages(OhHost *h) {
  std::lock_guard<std::mutex> l(h->log_mu);
  return h->messages;
}
std::vector<OhActionRecord> oh_actions(OhInstance *inst) {
  std::lock_guard<std::mutex> l(inst->mu);
  return inst->actions;
}
std::vector<OhChangeRecord> oh_changes(OhInstance *inst) {
  std::lock_guard<std::mutex> l(inst->mu);
  return inst->changes;
}
std::vector<OhEditRecord> oh_edits(OhInstance *inst) {
  std::lock_guard<std::mutex> l(inst->mu);
  return inst->edits;
}
std::vector<OhDrawCall> oh_draw_calls(OhInstance *inst) {
  std::lock_guard<std::mutex> l(inst->mu);
  return inst->draws;
}
OhCounters oh_counters(OhInstance *inst) {
  std::lock_guard<std::mutex> l(inst->mu);
  OhCounters c = inst->counters;
  // The number of live images is taken from the list at this moment, so it always matches
  // oh_live_images and needs no upkeep elsewhere.
  c.images_live = (int)inst->live.size();
  return c;
}
int oh_live_images(OhInstance *inst) {
  std::lock_guard<std::mutex> l(inst->mu);
  return (int)inst->live.size();
}
void oh_clear_records(OhInstance *inst) {
  std::lock_guard<std::mutex> l(inst->mu);
  inst->actions.clear();
  // Cleared records count as dropped, which keeps the positions held by an oh_deliver_change still
  // in progress correct. Without this it could write its status into a newer record.
  inst->changes_dropped += inst->changes.size();
  inst->changes.clear();
  inst->edits.clear();
  inst->draws.clear();
  // Taken while inst->mu is held, so code that needs both locks must keep this order. Messages
  // belong to the host, so this clears those caused by its other instances as well.
  std::lock_guard<std::mutex> l2(inst->host->log_mu);
  inst->host->messages.clear();
}
std::string oh_last_host_error(OhInstance *inst) {
  std::lock_guard<std::mutex> l(inst->mu);
  return inst->last_error;
}

/* ---- overlay ---- */
bool oh_has_overlay(OhHost *h) { return overlay_entry(h) != nullptr; }

// Makes the overlay on first use: one description per host, then one instance per effect instance.
// oh_overlay_draw and oh_overlay_pen call it first, because interact_args and the action calls
// need inst->overlay. It gives -1 when the plug-in has no overlay.
static OfxStatus ensure_overlay(OhInstance *inst) {
  OhHost *h = inst->host;
  OfxPluginEntryPoint *entry = overlay_entry(h);
  if (!entry) return -1;
  if (!h->overlay_described) {
    h->overlay_described = true;
    h->overlay_desc = new OfxInteract();
    h->overlay_desc->props = ps_new("interact descriptor", true, h->overlay_desc);
    OhProps *p = h->overlay_desc->props;
    ps_def_i(p, kOfxInteractPropHasAlpha, {0});
    ps_def_i(p, kOfxInteractPropBitDepth, {8});
    ps_def_s(p, kOfxInteractPropSlaveToParam, {}, false, true);
    oh_reg_add(h->overlay_desc, OH_K_INTERACT);
    oh_call(h, nullptr, entry, kOfxActionDescribe, h->overlay_desc, nullptr, nullptr);
  }
  if (inst->overlay) return kOfxStatOK;
  // Creation is tried once per instance. The first failure returns the plug-in's own status and
  // later calls return kOfxStatFailed without asking it again.
  if (inst->overlay_tried) return kOfxStatFailed;
  inst->overlay_tried = true;
  OfxInteract *i = new OfxInteract();
  i->inst = inst;
  i->props = ps_new("interact instance", false, i);
  ps_copy(i->props, h->overlay_desc->props, true);
  double w, hh, ox, oy;
  oh_project(inst, &w, &hh, &ox, &oy);
  OhProps *p = i->props;
  ps_def_p(p, kOfxPropEffectInstance, {static_cast<OfxImageEffectStruct *>(inst)});
  ps_def_p(p, kOfxPropInstanceData, {nullptr}, false);
  ps_def_d(p, kOfxInteractPropPixelScale, {1, 1});
  ps_def_d(p, kOfxInteractPropBackgroundColour, {0, 0, 0});
  ps_def_d(p, kOfxInteractPropViewportSize, {w, hh});
  ps_def_d(p, kOfxInteractPropSuggestedColour, {1, 1, 1});
  oh_reg_add(i, OH_K_INTERACT);
  OfxStatus st = oh_call(h, inst, entry, kOfxActionCreateInstance, i, nullptr, nullptr);
  if (!ok_or_default(st)) {
    oh_reg_del(i);
    ps_free(i->props);
    delete i;
    return st;
  }
  // Set after a successful creation, so oh_instance_destroy sends DestroyInstance just to overlays
  // the plug-in really made.
  inst->overlay = i;
  return kOfxStatOK;
}

// Builds the arguments that draw and pen actions share; the caller adds its own and frees the set.
// A null view means the defaults, and a viewport side that is not positive takes the project's
// size on that axis.
static OhProps *interact_args(OhInstance *inst, double time, const OhOverlayView *view, const char *what) {
  OhOverlayView dv;
  if (!view) view = &dv;
  double w, h, ox, oy;
  oh_project(inst, &w, &h, &ox, &oy);
  double s = inst->host->cfg.render_scale > 0 ? inst->host->cfg.render_scale : 1;
  OhProps *in = ps_new(what, false, nullptr);
  ps_def_p(in, kOfxPropEffectInstance, {static_cast<OfxImageEffectStruct *>(inst)});
  ps_def_d(in, kOfxInteractPropPixelScale, {view->pixel_scale[0], view->pixel_scale[1]});
  ps_def_d(in, kOfxInteractPropBackgroundColour, {view->background[0], view->background[1], view->background[2]});
  ps_def_d(in, kOfxInteractPropViewportSize,
           {view->viewport[0] > 0 ? view->viewport[0] : w, view->viewport[1] > 0 ? view->viewport[1] : h});
  ps_def_d(in, kOfxPropTime, {time});
  ps_def_d(in, kOfxImageEffectPropRenderScale, {s, s});
  // The interact's own property gets the same scale as the arguments, so the plug-in sees one
  // value whichever it reads.
  ps_put_d(inst->overlay->props, kOfxInteractPropPixelScale, {view->pixel_scale[0], view->pixel_scale[1]});
  return in;
}

OfxStatus oh_overlay_draw(OhInstance *inst, double time, const OhOverlayView *view) {
  OfxStatus st = ensure_overlay(inst);
  if (st != kOfxStatOK) return st;
  OhHost *h = inst->host;
  inst->time = time;
  OhProps *in = interact_args(inst, time, view, "draw in-arguments");
  OfxDrawContext *ctx = nullptr;
  // When the draw suite is withheld, the context property is left out as well, so the plug-in
  // meets a host that consistently lacks the suite.
  if (!suite_withheld(h, kOfxDrawSuite, 1)) {
    ctx = new OfxDrawContext();
    ctx->inst = inst;
    oh_reg_add(ctx, OH_K_DRAW);
    ps_def_p(in, kOfxInteractPropDrawContext, {ctx});
  }
  {
    std::lock_guard<std::mutex> l(inst->mu);
    // Cleared before the action, so that oh_draw_calls shows the latest draw and not a sum of
    // several.
    inst->draws.clear();
  }
  st = oh_call(h, inst, overlay_entry(h), kOfxInteractActionDraw, inst->overlay, in, nullptr);
  if (ctx) {
    oh_reg_del(ctx); /* the context is valid for this draw only */
    delete ctx;
  }
  ps_free(in);
  return st;
}

OfxStatus oh_overlay_pen(OhInstance *inst, OhPen pen, double x, double y, double time, double pressure,
                         const OhOverlayView *view) {
  OfxStatus st = ensure_overlay(inst);
  if (st != kOfxStatOK) return st;
  OhHost *h = inst->host;
  inst->time = time;
  OhProps *in = interact_args(inst, time, view, "pen in-arguments");
  OhOverlayView dv;
  const OhOverlayView *v = view ? view : &dv;
  ps_def_d(in, kOfxInteractPropPenPosition, {x, y});
  // The viewport position is the given one divided by the pixel scale and rounded: x = 5 at a
  // scale of 2 is 2.5 and becomes 3, as lround rounds halves away from zero. A scale that is not
  // positive counts as 1.
  ps_def_i(in, kOfxInteractPropPenViewportPosition,
           {(int)std::lround(x / (v->pixel_scale[0] > 0 ? v->pixel_scale[0] : 1)),
            (int)std::lround(y / (v->pixel_scale[1] > 0 ? v->pixel_scale[1] : 1))});
  ps_def_d(in, kOfxInteractPropPenPressure, {pressure});
  const char *action = pen == OH_PEN_DOWN     ? kOfxInteractActionPenDown
                       : pen == OH_PEN_MOTION ? kOfxInteractActionPenMotion
                                              : kOfxInteractActionPenUp;
  // The plug-in's status goes back unchanged, so a test can tell kOfxStatOK from
  // kOfxStatReplyDefault.
  st = oh_call(h, inst, overlay_entry(h), action, inst->overlay, in, nullptr);
  ps_free(in);
  return st;
}
