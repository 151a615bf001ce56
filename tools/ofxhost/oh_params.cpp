/* Parameters of the test host: descriptors, instances with values and keys,
 * and the parameter suite.
 *
 * Interpolation between keys: linear for the double-valued types (double, 2D,
 * 3D, RGB, RGBA), a step (the key at or before the time) for integer, boolean,
 * choice and string parameters; the first key holds before it and the last
 * after it. A plain paramSetValue on a parameter that has keys sets the key at
 * the host's current time (creating it), as hosts with auto-keying do; without
 * keys it sets the static value. Deleting all keys leaves the static value at
 * what the parameter showed at the current time. */
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstring>

#include "oh_internal.h"

// Implements OFX parameters from definition to evaluation. A plug-in defines parameters on a
// descriptor set, oh_paramset_instance clones that set for an effect instance, and value and key
// calls then work on the clone only. Handles pass through the registry lookups before they are
// cast, and p->mu guards the static value and the key list. Keys stay sorted by time and more than
// a tiny tolerance apart, which evaluation, derivative and integral depend on. Writes go through
// oh_param_store and are then reported with oh_plugin_edited once the lock is released.
static const OhPType kTypes[] = {
    {kOfxParamTypeInteger, 1, true, false, false, {"", "", "", ""}},
    {kOfxParamTypeDouble, 1, false, false, true, {"", "", "", ""}},
    {kOfxParamTypeBoolean, 1, true, false, false, {"", "", "", ""}},
    {kOfxParamTypeChoice, 1, true, false, false, {"", "", "", ""}},
    {kOfxParamTypeRGBA, 4, false, false, true, {"r", "g", "b", "a"}},
    {kOfxParamTypeRGB, 3, false, false, true, {"r", "g", "b", ""}},
    {kOfxParamTypeDouble2D, 2, false, false, true, {"x", "y", "", ""}},
    {kOfxParamTypeInteger2D, 2, true, false, false, {"x", "y", "", ""}},
    {kOfxParamTypeDouble3D, 3, false, false, true, {"x", "y", "z", ""}},
    {kOfxParamTypeInteger3D, 3, true, false, false, {"x", "y", "z", ""}},
    {kOfxParamTypeString, 1, false, true, false, {"", "", "", ""}},
    {kOfxParamTypeGroup, 0, false, false, false, {"", "", "", ""}},
    {kOfxParamTypePage, 0, false, false, false, {"", "", "", ""}},
    {kOfxParamTypePushButton, 0, false, false, false, {"", "", "", ""}},
};

// Returns a pointer into the static table, so it stays valid for the whole run and is never freed;
// parameters keep it as their pt. The columns after the name are dims, is_int, is_str, numeric and
// the dimension labels. Null or an unlisted type gives null.
const OhPType *oh_ptype(const char *name) {
  if (!name) return nullptr;
  for (const OhPType &t : kTypes)
    if (!strcmp(t.name, name)) return &t;
  return nullptr;
}

static bool is_colour(const OhPType *pt) {
  return !strcmp(pt->name, kOfxParamTypeRGB) || !strcmp(pt->name, kOfxParamTypeRGBA);
}

// Builds the property set in layers: what all types share, then what value-carrying types share,
// then defaults and ranges by type. The early returns end the list for types that lack the later
// layers. The first flag passed to ps_def_* marks the property read-only for the plug-in, the
// second gives it a variable dimension.
void oh_param_describe_props(OhProps *ps, const OhPType *pt, const char *name) {
  ps_def_s(ps, kOfxPropType, {kOfxTypeParameter});
  ps_def_s(ps, kOfxPropName, {name});
  ps_def_s(ps, kOfxParamPropType, {pt->name});
  ps_def_s(ps, kOfxPropLabel, {name}, false);
  ps_def_s(ps, kOfxPropShortLabel, {name}, false);
  ps_def_s(ps, kOfxPropLongLabel, {name}, false);
  ps_def_s(ps, kOfxParamPropScriptName, {name}, false);
  ps_def_s(ps, kOfxParamPropHint, {""}, false);
  ps_def_s(ps, kOfxParamPropParent, {""}, false);
  ps_def_i(ps, kOfxParamPropSecret, {0}, false);
  ps_def_i(ps, kOfxParamPropEnabled, {1}, false);
  ps_def_p(ps, kOfxParamPropDataPtr, {nullptr}, false);
  ps_def_p(ps, kOfxParamPropInteractV1, {nullptr}, false);
  ps_def_i(ps, kOfxParamPropLayoutHint, {0}, false);
  if (!strcmp(pt->name, kOfxParamTypeGroup)) {
    ps_def_i(ps, kOfxParamPropGroupOpen, {1}, false);
    return;
  }
  if (!strcmp(pt->name, kOfxParamTypePage)) {
    // Starts empty with a variable dimension, so the plug-in can append children one index at a
    // time.
    ps_def_s(ps, kOfxParamPropPageChild, {}, false, true);
    return;
  }
  // Group, page and push button have dims 0 and carry no value, so none of them gets the animation
  // or default properties below.
  if (!strcmp(pt->name, kOfxParamTypePushButton)) return;

  ps_def_i(ps, kOfxParamPropAnimates, {1}, false);
  ps_def_i(ps, kOfxParamPropIsAnimating, {0});
  ps_def_i(ps, kOfxParamPropIsAutoKeying, {0});
  ps_def_i(ps, kOfxParamPropPersistant, {1}, false);
  ps_def_i(ps, kOfxParamPropEvaluateOnChange, {1}, false);
  ps_def_i(ps, kOfxParamPropPluginMayWrite, {0}, false);
  ps_def_i(ps, kOfxParamPropCanUndo, {1}, false);
  ps_def_s(ps, kOfxParamPropCacheInvalidation, {"OfxParamInvalidateValueChange"}, false);

  if (pt->is_str) {
    ps_def_s(ps, kOfxParamPropDefault, {""}, false);
    ps_def_s(ps, kOfxParamPropStringMode, {kOfxParamStringIsSingleLine}, false);
    ps_def_i(ps, kOfxParamPropStringFilePathExists, {1}, false);
    return;
  }
  int n = pt->dims;
  if (pt->is_int) {
    ps_def_i(ps, kOfxParamPropDefault, std::vector<int>(n, 0), false);
    if (!strcmp(pt->name, kOfxParamTypeChoice)) {
      // The option list begins empty and grows as the plug-in sets successive indices. Choice
      // returns here, so it has no min or max properties.
      ps_def_s(ps, kOfxParamPropChoiceOption, {}, false, true);
      ps_def_i(ps, kOfxParamPropChoiceOrder, {}, false, true);
      return;
    }
    if (!strcmp(pt->name, kOfxParamTypeBoolean)) return;
    ps_def_i(ps, kOfxParamPropMin, std::vector<int>(n, INT_MIN), false);
    ps_def_i(ps, kOfxParamPropMax, std::vector<int>(n, INT_MAX), false);
    ps_def_i(ps, kOfxParamPropDisplayMin, std::vector<int>(n, INT_MIN), false);
    ps_def_i(ps, kOfxParamPropDisplayMax, std::vector<int>(n, INT_MAX), false);
  } else {
    // Colours are limited to 0..1 in each component by default, the other double types to the full
    // double range. A Double2D therefore gets two-element vectors such as min {-DBL_MAX,
    // -DBL_MAX}, an RGB gets min {0, 0, 0} and max {1, 1, 1}.
    bool col = is_colour(pt);
    ps_def_d(ps, kOfxParamPropDefault, std::vector<double>(n, col ? 0.0 : 0.0), false);
    ps_def_d(ps, kOfxParamPropMin, std::vector<double>(n, col ? 0.0 : -DBL_MAX), false);
    ps_def_d(ps, kOfxParamPropMax, std::vector<double>(n, col ? 1.0 : DBL_MAX), false);
    ps_def_d(ps, kOfxParamPropDisplayMin, std::vector<double>(n, col ? 0.0 : -DBL_MAX), false);
    ps_def_d(ps, kOfxParamPropDisplayMax, std::vector<double>(n, col ? 1.0 : DBL_MAX), false);
    if (!col) {
      ps_def_d(ps, kOfxParamPropIncrement, {1.0}, false);
      ps_def_i(ps, kOfxParamPropDigits, {2}, false);
      ps_def_s(ps, kOfxParamPropDoubleType, {kOfxParamDoubleTypePlain}, false);
      ps_def_s(ps, kOfxParamPropDefaultCoordinateSystem, {kOfxParamCoordinatesCanonical}, false);
    }
  }
  // One-dimensional types have no component labels; a Double2D gets {"x", "y"}.
  if (n > 1) {
    std::vector<std::string> labels;
    for (int k = 0; k < n; k++) labels.push_back(pt->labels[k]);
    ps_def_s(ps, kOfxParamPropDimensionLabel, labels, false);
  }
}

// The set keeps a plain pointer to its effect and does not own it. Registration comes last, so the
// handle resolves only once the props exist.
OfxParamSetStruct *oh_paramset_new(OfxImageEffectStruct *effect) {
  OfxParamSetStruct *s = new OfxParamSetStruct();
  s->effect = effect;
  s->props = ps_new("parameter set", true, s);
  ps_def_i(s->props, "OfxPropParamSetNeedsSyncing", {0}, false);
  oh_reg_add(s, OH_K_PARAMSET);
  return s;
}

// Frees the set together with its parameters and their property sets; null is accepted. Each
// handle leaves the registry before its memory is deleted, so a later lookup of the old pointer
// finds nothing instead of a dead object.
void oh_paramset_free(OfxParamSetStruct *s) {
  if (!s) return;
  for (OfxParamStruct *p : s->list) {
    oh_reg_del(p);
    ps_free(p->props);
    delete p;
  }
  oh_reg_del(s);
  ps_free(s->props);
  delete s;
}

// Reads the default property as a value. Types without dimensions get a plain OhPVal.
OhPVal oh_param_default(OfxParamStruct *p) {
  OhPVal v;
  if (!p->pt->dims) return v;
  if (p->pt->is_str) {
    v.s = ps_s(p->props, kOfxParamPropDefault, 0, "");
    return v;
  }
  // ps_all_d also widens int properties, so integer, boolean and choice defaults take the same
  // path as doubles. The loop stops at the shorter of dims and the stored count.
  std::vector<double> d = ps_all_d(p->props, kOfxParamPropDefault);
  for (int k = 0; k < p->pt->dims && k < (int)d.size(); k++) v.v[k] = d[k];
  return v;
}

// Clones a descriptor set for an instance. The parameters get their own property sets, so later
// changes on the instance do not reach the descriptor.
OfxParamSetStruct *oh_paramset_instance(OfxImageEffectStruct *effect, OfxParamSetStruct *desc) {
  OfxParamSetStruct *s = oh_paramset_new(effect);
  for (OfxParamStruct *dp : desc->list) {
    OfxParamStruct *p = new OfxParamStruct();
    p->set = s;
    p->name = dp->name;
    p->pt = dp->pt;
    // Not extensible, unlike a descriptor's set: the plug-in can change copied properties but
    // cannot add new ones.
    p->props = ps_new("parameter instance", false, p);
    ps_copy(p->props, dp->props, false);
    // The copied type still says descriptor. ps_put_s ignores the read-only flag, so the host can
    // correct it here.
    ps_put_s(p->props, kOfxPropType, {kOfxTypeParameterInstance});
    {
      std::lock_guard<std::mutex> l(p->props->mu);
      // Locks the identity and animation-state properties against plug-in writes, whatever the
      // descriptor allowed. Properties missing from the copy are skipped.
      for (const char *ro : {kOfxPropType, kOfxPropName, kOfxParamPropType, kOfxParamPropScriptName,
                             kOfxParamPropIsAnimating, kOfxParamPropIsAutoKeying}) {
        auto it = p->props->props.find(ro);
        if (it != p->props->props.end()) it->second.ro = true;
      }
    }
    // Must follow ps_copy, because the starting value comes from the default the plug-in set on
    // the descriptor.
    p->value = oh_param_default(p);
    s->list.push_back(p);
    s->by_name[p->name] = p;
    oh_reg_add(p, OH_K_PARAM);
  }
  return s;
}

/* ---- evaluation ---- */
static const double kKeyEps = 1e-9;

/* Index of the key at or before t (0 before the first key). */
static size_t key_at_or_before(const OfxParamStruct *p, double t) {
  // The tolerance lets a time that falls short by rounding still hit its key: with a key at 5, t =
  // 4.9999999999 selects it. The scan keeps the last match, which is the latest key because the
  // list is sorted.
  size_t k = 0;
  for (size_t i = 0; i < p->keys.size(); i++)
    if (p->keys[i].first <= t + kKeyEps) k = i;
  return k;
}

// Returns the value at t by copy. It takes no lock itself; the callers in this file already hold
// p->mu, which is a std::mutex and must not be locked twice by one thread.
OhPVal oh_param_eval(OfxParamStruct *p, double t) {
  if (p->keys.empty()) return p->value;
  const auto &keys = p->keys;
  // Step types finish here. Numeric types do so only at or before the first key, where the index
  // comes out as 0.
  if (!p->pt->numeric || t <= keys.front().first) return keys[key_at_or_before(p, t)].second;
  if (t >= keys.back().first) return keys.back().second;
  for (size_t i = 0; i + 1 < keys.size(); i++) {
    double t0 = keys[i].first, t1 = keys[i + 1].first;
    if (t >= t0 && t < t1) {
      // a is the fraction of the way through the segment. With keys (0, 0) and (10, 20), t = 2.5
      // gives a = 0.25 and the value 5. The divisor is not zero, since t0 <= t < t1 holds here.
      double a = (t - t0) / (t1 - t0);
      OhPVal v;
      for (int k = 0; k < p->pt->dims; k++)
        v.v[k] = keys[i].second.v[k] + a * (keys[i + 1].second.v[k] - keys[i].second.v[k]);
      return v;
    }
  }
  // A NaN time ends up here, because it fails the comparisons above.
  return keys.back().second;
}

// Returns a reference to the stored string, not a copy, because get_impl hands its character
// pointer to the plug-in. Going through oh_param_eval would leave that pointer aimed at a
// destroyed temporary.
static const std::string &eval_str(OfxParamStruct *p, double t) {
  if (p->keys.empty()) return p->value.s;
  return p->keys[key_at_or_before(p, t)].second.s;
}

// Keeps the is-animating property in step with the key list; call it after keys are added or
// removed. The property is read-only for plug-ins, but ps_put_i bypasses that. It takes the props
// lock while p->mu is held, so code must not take the two in the opposite order.
static void update_animating(OfxParamStruct *p) {
  ps_put_i(p->props, kOfxParamPropIsAnimating, {p->keys.empty() ? 0 : 1});
}

// Folds a boolean to 0 or 1, so a plug-in that sets 7 reads back 1. Other types pass through
// unchanged.
static OhPVal normalise(const OfxParamStruct *p, OhPVal v) {
  if (!strcmp(p->pt->name, kOfxParamTypeBoolean)) v.v[0] = v.v[0] != 0 ? 1 : 0;
  return v;
}

// The single place where this file writes a new value. A plain set without keys changes the static
// value; otherwise the value goes into a key at t, and the static value stays as it was. The
// caller supplies t, also for a plain set, since that may turn into a key.
OfxStatus oh_param_store(OfxParamStruct *p, int mode, double t, const OhPVal &value) {
  OhPVal v = normalise(p, value);
  std::lock_guard<std::mutex> l(p->mu);
  if (mode == OH_SET_PLAIN && p->keys.empty()) {
    p->value = v;
    return kOfxStatOK;
  }
  // A key within the tolerance is overwritten and keeps its old time, so near-duplicate keys do
  // not build up.
  for (auto &k : p->keys)
    if (std::fabs(k.first - t) < kKeyEps) {
      k.second = v;
      return kOfxStatOK;
    }
  // Inserts before the first later key to keep the list sorted: with keys at 0 and 10, a new key
  // at 5 goes to index 1.
  size_t at = 0;
  while (at < p->keys.size() && p->keys[at].first < t) at++;
  p->keys.insert(p->keys.begin() + at, std::make_pair(t, v));
  update_animating(p);
  return kOfxStatOK;
}

/* ---- the parameter suite ---- */
namespace {

// Checks the registry before casting, so a null, unknown or wrong-kind handle yields null without
// being dereferenced.
OfxParamSetStruct *set_lookup(OfxParamSetHandle h) {
  return oh_reg_kind(h) == OH_K_PARAMSET ? static_cast<OfxParamSetStruct *>(h) : nullptr;
}

OfxParamStruct *param_lookup(OfxParamHandle h) {
  return oh_reg_kind(h) == OH_K_PARAM ? static_cast<OfxParamStruct *>(h) : nullptr;
}

// Gives null for a parameter of a descriptor set. The value and key calls turn that into
// kOfxStatErrBadHandle, since a descriptor has no current time or values.
OhInstance *instance_of(OfxParamStruct *p) {
  if (!p->set || !p->set->effect || !p->set->effect->is_instance) return nullptr;
  return static_cast<OhInstance *>(p->set->effect);
}

// Simulates a host that rejects a parameter, either by its definition index or by name. A negative
// refuse_param_nth switches the index rule off.
bool refused(OfxParamSetStruct *s, const char *name, int nth) {
  const OhFaults &f = s->effect->host->cfg.faults;
  if (f.refuse_param_nth >= 0 && f.refuse_param_nth == nth) return true;
  for (const std::string &r : f.refuse_params)
    if (r == name) return true;
  return false;
}

OfxStatus paramDefine(OfxParamSetHandle hs, const char *type, const char *name, OfxPropertySetHandle *props) {
  OH_GUARD_BEGIN
  if (props) *props = nullptr;
  OfxParamSetStruct *s = set_lookup(hs);
  if (!s) return kOfxStatErrBadHandle;
  if (s->effect->is_instance) return kOfxStatErrBadHandle;
  if (!type) return kOfxStatErrUnknown;
  if (!name || !*name) return kOfxStatErrValue;
  // Counts from 0 and before the type check, so definitions with an unknown type use up an index
  // too. With refuse_param_nth = 2, the third counted call is refused whatever became of the first
  // two.
  int nth = s->defines++;
  const OhPType *pt = oh_ptype(type);
  if (!pt) {
    // These are real OFX types that this host does not offer, so the plug-in gets "unsupported"
    // and not "unknown".
    if (!strcmp(type, kOfxParamTypeCustom) || !strcmp(type, kOfxParamTypeBytes) ||
        !strcmp(type, kOfxParamTypeStrChoice))
      return kOfxStatErrUnsupported;
    return kOfxStatErrUnknown;
  }
  if (refused(s, name, nth)) return kOfxStatFailed;
  // Checked before anything is allocated, so a duplicate name leaves the first definition
  // untouched.
  if (s->by_name.count(name)) return kOfxStatErrExists;
  OfxParamStruct *p = new OfxParamStruct();
  p->set = s;
  p->name = name;
  p->pt = pt;
  p->props = ps_new("parameter descriptor", true, p);
  oh_param_describe_props(p->props, pt, name);
  s->list.push_back(p);
  s->by_name[name] = p;
  oh_reg_add(p, OH_K_PARAM);
  if (props) *props = p->props;
  return kOfxStatOK;
  OH_GUARD_END
}

// Works on descriptor and instance sets alike. Both outputs are optional and are cleared first, so
// a failed call leaves no stale handle behind.
OfxStatus paramGetHandle(OfxParamSetHandle hs, const char *name, OfxParamHandle *param, OfxPropertySetHandle *props) {
  OH_GUARD_BEGIN
  if (param) *param = nullptr;
  if (props) *props = nullptr;
  OfxParamSetStruct *s = set_lookup(hs);
  if (!s) return kOfxStatErrBadHandle;
  if (!name) return kOfxStatErrUnknown;
  auto it = s->by_name.find(name);
  if (it == s->by_name.end()) return kOfxStatErrUnknown;
  if (param) *param = it->second;
  if (props) *props = it->second->props;
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus paramSetGetPropertySet(OfxParamSetHandle hs, OfxPropertySetHandle *props) {
  OH_GUARD_BEGIN
  OfxParamSetStruct *s = set_lookup(hs);
  if (!s) return kOfxStatErrBadHandle;
  if (!props) return kOfxStatErrValue;
  *props = s->props;
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus paramGetPropertySet(OfxParamHandle h, OfxPropertySetHandle *props) {
  OH_GUARD_BEGIN
  OfxParamStruct *p = param_lookup(h);
  if (!p) return kOfxStatErrBadHandle;
  if (!props) return kOfxStatErrValue;
  *props = p->props;
  return kOfxStatOK;
  OH_GUARD_END
}

/* Writes the value at t into the variadic out-pointers. */
OfxStatus get_impl(OfxParamHandle h, bool at_time, double t, va_list ap) {
  OfxParamStruct *p = param_lookup(h);
  if (!p) return kOfxStatErrBadHandle;
  OhInstance *inst = instance_of(p);
  if (!inst) return kOfxStatErrBadHandle;
  if (!p->pt->dims) return kOfxStatErrUnsupported;
  // The plain getter reads at the instance's current time, so an animated parameter returns its
  // interpolated value there.
  if (!at_time) t = inst->time.load();
  std::lock_guard<std::mutex> l(p->mu);
  if (p->pt->is_str) {
    // The plug-in receives a pointer into the parameter's own storage. It must copy the text
    // before the value or key changes, and must not free it.
    char **out = va_arg(ap, char **);
    if (!out) return kOfxStatErrValue;
    *out = const_cast<char *>(eval_str(p, t).c_str());
    return kOfxStatOK;
  }
  OhPVal v = oh_param_eval(p, t);
  // Takes one out-pointer per dimension, of the type the parameter dictates. A null pointer stops
  // the call, but components before it have already been written.
  for (int k = 0; k < p->pt->dims; k++) {
    if (p->pt->is_int) {
      int *out = va_arg(ap, int *);
      if (!out) return kOfxStatErrValue;
      // Values are held as doubles, so integers are rounded to the nearest, halves upward (2.5
      // gives 3, -2.5 gives -2), and clamped before the cast, as converting an out-of-range double
      // to int is undefined.
      double r = std::floor(v.v[k] + 0.5);
      *out = r > INT_MAX ? INT_MAX : r < INT_MIN ? INT_MIN : (int)r;
    } else {
      double *out = va_arg(ap, double *);
      if (!out) return kOfxStatErrValue;
      *out = v.v[k];
    }
  }
  return kOfxStatOK;
}

OfxStatus set_impl(OfxParamHandle h, int mode, double t, va_list ap) {
  OfxParamStruct *p = param_lookup(h);
  if (!p) return kOfxStatErrBadHandle;
  OhInstance *inst = instance_of(p);
  if (!inst) return kOfxStatErrBadHandle;
  if (!p->pt->dims) return kOfxStatErrUnsupported;
  OhPVal v;
  if (p->pt->is_str) {
    const char *s = va_arg(ap, const char *);
    if (!s) return kOfxStatErrValue;
    v.s = s;
  } else {
    // The type passed to va_arg must match what the caller pushed: int for integer, boolean and
    // choice, double otherwise. A 32-bit int fits exactly in a double, so nothing is lost.
    for (int k = 0; k < p->pt->dims; k++) v.v[k] = p->pt->is_int ? (double)va_arg(ap, int) : va_arg(ap, double);
  }
  if (mode == OH_SET_PLAIN) t = inst->time.load();
  OfxStatus st = oh_param_store(p, mode, t, v);
  // Runs after oh_param_store has released p->mu, and only for a successful store. t is the time
  // actually used, which for a plain set is the current time.
  if (st == kOfxStatOK) oh_plugin_edited(inst, p->name.c_str(), t);
  return st;
}

OfxStatus paramGetValue(OfxParamHandle h, ...) {
  OH_GUARD_BEGIN
  va_list ap;
  va_start(ap, h);
  OfxStatus st = get_impl(h, false, 0, ap);
  va_end(ap);
  return st;
  OH_GUARD_END
}

OfxStatus paramGetValueAtTime(OfxParamHandle h, OfxTime t, ...) {
  OH_GUARD_BEGIN
  va_list ap;
  va_start(ap, t);
  OfxStatus st = get_impl(h, true, t, ap);
  va_end(ap);
  return st;
  OH_GUARD_END
}

/* Only the double-valued types have derivatives and integrals. */
OfxParamStruct *smooth_param(OfxParamHandle h, OfxStatus *st) {
  OfxParamStruct *p = param_lookup(h);
  if (!p || !instance_of(p)) {
    *st = kOfxStatErrBadHandle;
    return nullptr;
  }
  if (!p->pt->numeric) {
    *st = kOfxStatErrUnsupported;
    return nullptr;
  }
  *st = kOfxStatOK;
  return p;
}

OfxStatus write_doubles(OfxParamStruct *p, const double *v, va_list ap) {
  for (int k = 0; k < p->pt->dims; k++) {
    double *out = va_arg(ap, double *);
    if (!out) return kOfxStatErrValue;
    *out = v[k];
  }
  return kOfxStatOK;
}

OfxStatus paramGetDerivative(OfxParamHandle h, OfxTime t, ...) {
  OH_GUARD_BEGIN
  OfxStatus st;
  OfxParamStruct *p = smooth_param(h, &st);
  if (!p) return st;
  double d[4] = {0, 0, 0, 0};
  {
    std::lock_guard<std::mutex> l(p->mu);
    const auto &keys = p->keys;
    // The derivative is the slope of the segment that contains t: keys (0, 1) and (10, 6) give
    // 0.5. The interval is half-open, so on an inner key the segment to its right counts. Before
    // the first key, from the last key on, or with fewer than two keys, d stays 0.
    for (size_t i = 0; i + 1 < keys.size(); i++) {
      double t0 = keys[i].first, t1 = keys[i + 1].first;
      if (t >= t0 && t < t1) {
        for (int k = 0; k < p->pt->dims; k++) d[k] = (keys[i + 1].second.v[k] - keys[i].second.v[k]) / (t1 - t0);
        break;
      }
    }
  }
  va_list ap;
  va_start(ap, t);
  st = write_doubles(p, d, ap);
  va_end(ap);
  return st;
  OH_GUARD_END
}

/* Exact integral of the piecewise-linear curve over [a, b], a <= b. */
void integrate(OfxParamStruct *p, double a, double b, double *out) {
  // Splits the range at the keys strictly inside it, because the trapezoid rule is exact only on
  // straight pieces. With keys (0, 0) and (10, 10), the range 5..20 splits at 10 and gives 37.5 +
  // 100 = 137.5.
  std::vector<double> xs{a};
  for (const auto &k : p->keys)
    if (k.first > a && k.first < b) xs.push_back(k.first);
  xs.push_back(b);
  for (int k = 0; k < 4; k++) out[k] = 0;
  for (size_t i = 0; i + 1 < xs.size(); i++) {
    OhPVal v0 = oh_param_eval(p, xs[i]), v1;
    /* the value just before the next key time (the curve is continuous, so the key itself serves) */
    v1 = oh_param_eval(p, xs[i + 1]);
    for (int k = 0; k < p->pt->dims; k++) out[k] += 0.5 * (v0.v[k] + v1.v[k]) * (xs[i + 1] - xs[i]);
  }
}

OfxStatus paramGetIntegral(OfxParamHandle h, OfxTime t1, OfxTime t2, ...) {
  OH_GUARD_BEGIN
  OfxStatus st;
  OfxParamStruct *p = smooth_param(h, &st);
  if (!p) return st;
  double v[4];
  {
    std::lock_guard<std::mutex> l(p->mu);
    // integrate needs ascending bounds, so a reversed range is swapped and the result negated.
    // Equal bounds give 0.
    if (t2 >= t1) {
      integrate(p, t1, t2, v);
    } else {
      integrate(p, t2, t1, v);
      for (double &x : v) x = -x;
    }
  }
  va_list ap;
  va_start(ap, t2);
  st = write_doubles(p, v, ap);
  va_end(ap);
  return st;
  OH_GUARD_END
}

OfxStatus paramSetValue(OfxParamHandle h, ...) {
  OH_GUARD_BEGIN
  va_list ap;
  va_start(ap, h);
  OfxStatus st = set_impl(h, OH_SET_PLAIN, 0, ap);
  va_end(ap);
  return st;
  OH_GUARD_END
}

OfxStatus paramSetValueAtTime(OfxParamHandle h, OfxTime t, ...) {
  OH_GUARD_BEGIN
  va_list ap;
  va_start(ap, t);
  OfxStatus st = set_impl(h, OH_SET_KEY, t, ap);
  va_end(ap);
  return st;
  OH_GUARD_END
}

// Shared entry check of the key functions. It also admits step types and strings, which can have
// keys, and rejects only those without a value.
OfxParamStruct *valued_instance_param(OfxParamHandle h, OfxStatus *st) {
  OfxParamStruct *p = param_lookup(h);
  if (!p || !instance_of(p)) {
    *st = kOfxStatErrBadHandle;
    return nullptr;
  }
  if (!p->pt->dims) {
    *st = kOfxStatErrUnsupported;
    return nullptr;
  }
  *st = kOfxStatOK;
  return p;
}

OfxStatus paramGetNumKeys(OfxParamHandle h, unsigned int *n) {
  OH_GUARD_BEGIN
  OfxStatus st;
  OfxParamStruct *p = valued_instance_param(h, &st);
  if (!p) return st;
  if (!n) return kOfxStatErrValue;
  std::lock_guard<std::mutex> l(p->mu);
  *n = (unsigned)p->keys.size();
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus paramGetKeyTime(OfxParamHandle h, unsigned int nth, OfxTime *t) {
  OH_GUARD_BEGIN
  OfxStatus st;
  OfxParamStruct *p = valued_instance_param(h, &st);
  if (!p) return st;
  if (!t) return kOfxStatErrValue;
  std::lock_guard<std::mutex> l(p->mu);
  if (nth >= p->keys.size()) return kOfxStatErrBadIndex;
  *t = p->keys[nth].first;
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus paramGetKeyIndex(OfxParamHandle h, OfxTime t, int direction, int *index) {
  OH_GUARD_BEGIN
  OfxStatus st;
  OfxParamStruct *p = valued_instance_param(h, &st);
  if (!p) return st;
  if (!index) return kOfxStatErrValue;
  std::lock_guard<std::mutex> l(p->mu);
  const auto &keys = p->keys;
  // Direction 0 finds the key at t, a negative one the last key before it, a positive one the
  // first key after it. With keys at 0, 10 and 20 and t = 10, the results are 1, 0 and 2. The
  // backward search keeps overwriting found, while the forward search must stop at its first hit.
  int found = -1;
  for (size_t i = 0; i < keys.size(); i++) {
    double kt = keys[i].first;
    if (direction == 0 && std::fabs(kt - t) < kKeyEps) found = (int)i;
    if (direction < 0 && kt < t - kKeyEps) found = (int)i;
    if (direction > 0 && kt > t + kKeyEps) {
      found = (int)i;
      break;
    }
  }
  if (found < 0) return kOfxStatFailed;
  *index = found;
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus paramDeleteKey(OfxParamHandle h, OfxTime t) {
  OH_GUARD_BEGIN
  OfxStatus st;
  OfxParamStruct *p = valued_instance_param(h, &st);
  if (!p) return st;
  {
    std::lock_guard<std::mutex> l(p->mu);
    size_t i = 0;
    while (i < p->keys.size() && std::fabs(p->keys[i].first - t) >= kKeyEps) i++;
    if (i == p->keys.size()) return kOfxStatErrBadIndex;
    // Removing the only key turns its value into the static value, so the parameter does not jump
    // back to an older one.
    if (p->keys.size() == 1) p->value = p->keys[0].second;
    p->keys.erase(p->keys.begin() + i);
    update_animating(p);
  }
  oh_plugin_edited(instance_of(p), p->name.c_str(), t);
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus paramDeleteAllKeys(OfxParamHandle h) {
  OH_GUARD_BEGIN
  OfxStatus st;
  OfxParamStruct *p = valued_instance_param(h, &st);
  if (!p) return st;
  OhInstance *inst = instance_of(p);
  {
    std::lock_guard<std::mutex> l(p->mu);
    if (!p->keys.empty()) {
      // Must come before the clear, since the value is evaluated from the keys about to be
      // removed.
      p->value = oh_param_eval(p, inst->time.load());
      p->keys.clear();
    }
    update_animating(p);
  }
  oh_plugin_edited(inst, p->name.c_str(), inst->time.load());
  return kOfxStatOK;
  OH_GUARD_END
}

// Tells a bad handle apart from the missing feature; two valid handles still get "unsupported",
// and nothing is copied.
OfxStatus paramCopy(OfxParamHandle to, OfxParamHandle from, OfxTime, const OfxRangeD *) {
  OH_GUARD_BEGIN
  if (!param_lookup(to) || !param_lookup(from)) return kOfxStatErrBadHandle;
  return kOfxStatErrUnsupported;
  OH_GUARD_END
}

OhInstance *edit_instance(OfxParamSetHandle hs) {
  OfxParamSetStruct *s = set_lookup(hs);
  if (!s || !s->effect || !s->effect->is_instance) return nullptr;
  return static_cast<OhInstance *>(s->effect);
}

OfxStatus paramEditBegin(OfxParamSetHandle hs, const char *name) {
  OH_GUARD_BEGIN
  OhInstance *inst = edit_instance(hs);
  if (!inst) return kOfxStatErrBadHandle;
  std::lock_guard<std::mutex> l(inst->mu);
  OhCounters &c = inst->counters;
  // Edit blocks may nest. The depth counts open blocks, and the maximum is kept so that nesting
  // can be examined later.
  c.edit_depth++;
  if (c.edit_depth > c.edit_max_depth) c.edit_max_depth = c.edit_depth;
  oh_record(inst->edits, OhEditRecord{true, name ? name : "", c.edit_depth});
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus paramEditEnd(OfxParamSetHandle hs) {
  OH_GUARD_BEGIN
  OhInstance *inst = edit_instance(hs);
  if (!inst) return kOfxStatErrBadHandle;
  std::lock_guard<std::mutex> l(inst->mu);
  OhCounters &c = inst->counters;
  // An end without a begin is counted and refused; no record is added and the depth stays at 0.
  if (c.edit_depth <= 0) {
    c.edit_unbalanced++;
    return kOfxStatFailed;
  }
  std::string label;
  // Searches backwards for the latest begin at this depth to recover its label. After begin A,
  // begin B, the first end finds B at depth 2 and the second finds A at depth 1.
  for (size_t i = inst->edits.size(); i-- > 0;)
    if (inst->edits[i].begin && inst->edits[i].depth == c.edit_depth) {
      label = inst->edits[i].label;
      break;
    }
  // Recorded before the depth drops, so a begin and its end carry the same depth.
  oh_record(inst->edits, OhEditRecord{false, label, c.edit_depth});
  c.edit_depth--;
  return kOfxStatOK;
  OH_GUARD_END
}

}  // namespace

// Filled by position, so the order must follow the suite struct. Several entries share a
// signature, such as paramGetValueAtTime, paramGetDerivative and paramSetValueAtTime, and swapping
// those would compile silently.
const OfxParameterSuiteV1 oh_parameter_suite = {
    paramDefine,      paramGetHandle,      paramSetGetPropertySet, paramGetPropertySet, paramGetValue,
    paramGetValueAtTime, paramGetDerivative, paramGetIntegral,     paramSetValue,       paramSetValueAtTime,
    paramGetNumKeys,  paramGetKeyTime,     paramGetKeyIndex,       paramDeleteKey,      paramDeleteAllKeys,
    paramCopy,        paramEditBegin,      paramEditEnd};
