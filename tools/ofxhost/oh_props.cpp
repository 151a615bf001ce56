/* Handle registry, property sets and the property suite of the test host. */
#include <cstring>
#include <shared_mutex>
#include <unordered_map>

#include "oh_internal.h"

/* ---- registry ---- */
static std::shared_mutex &reg_mu() {
  // A function-local static is built on first use, so the registry also works when called from
  // another file's static initialiser. Construction is thread-safe in C++11 and later.
  static std::shared_mutex m;
  return m;
}
// Maps an object's address to its OH_K_* kind. The functions below touch it only while holding
// reg_mu().
static std::unordered_map<const void *, int> &reg_map() {
  static std::unordered_map<const void *, int> m;
  return m;
}

// Adding an address again overwrites its kind, which matters when the allocator reuses freed
// memory for a different object.
void oh_reg_add(const void *p, int kind) {
  std::unique_lock<std::shared_mutex> l(reg_mu());
  reg_map()[p] = kind;
}

void oh_reg_del(const void *p) {
  std::unique_lock<std::shared_mutex> l(reg_mu());
  reg_map().erase(p);
}

// Only compares the address and never dereferences it, so a stale or foreign pointer can be asked
// about. Readers share the lock. The answer does not keep the object alive once the function
// returns.
int oh_reg_kind(const void *p) {
  if (!p) return OH_K_NONE;
  std::shared_lock<std::shared_mutex> l(reg_mu());
  auto it = reg_map().find(p);
  return it == reg_map().end() ? OH_K_NONE : it->second;
}

/* ---- property values ---- */
size_t OhProp::count() const {
  // Only the vector that matches type holds the values, so the count comes from that one; pointers
  // are the default case.
  switch (type) {
    case OH_INT: return i.size();
    case OH_DBL: return d.size();
    case OH_STR: return s.size();
    default: return p.size();
  }
}

// Grows with 0, 0.0, empty strings or null pointers, and cuts off the tail when n is smaller.
void OhProp::resize(size_t n) {
  switch (type) {
    case OH_INT: i.resize(n, 0); break;
    case OH_DBL: d.resize(n, 0.0); break;
    case OH_STR: s.resize(n); break;
    default: p.resize(n, nullptr); break;
  }
}

// Copies the defaults (di, dd, ds, dp) over the current values. All four pairs can be copied
// without a switch, because those of the other types are empty. A property that never received
// defaults ends up with no values.
void OhProp::reset() {
  i.assign(di.begin(), di.end());
  d.assign(dd.begin(), dd.end());
  s.assign(ds.begin(), ds.end());
  p.assign(dp.begin(), dp.end());
}

// Creates and registers a property set. An image set needs the larger OhImage object, while other
// kinds use OhProps. The owner pointer is only stored; release the set with ps_free, which also
// removes its handle.
OhProps *ps_new(const char *what, bool extensible, void *owner, int kind) {
  OhProps *ps = kind == OH_K_IMAGE ? new OhImage() : new OhProps();
  ps->what = what ? what : "";
  ps->extensible = extensible;
  ps->owner = owner;
  oh_reg_add(ps, kind);
  return ps;
}

void ps_free(OhProps *ps) {
  if (!ps) return;
  oh_reg_del(ps);
  delete ps;
}

// Accepts the three kinds that are property sets and rejects other registered objects, such as a
// parameter handle passed by mistake.
OhProps *ps_lookup(OfxPropertySetHandle h) {
  int k = oh_reg_kind(h);
  if (k == OH_K_PROPS || k == OH_K_IMAGE || k == OH_K_HOSTPROPS) return static_cast<OhProps *>(h);
  return nullptr;
}

// Starts a definition from scratch, dropping an earlier property of the same name. dim 0 stands
// for a variable dimension, otherwise it is the number of defaults: {0, 0} fixes the dimension at
// 2. The caller must hold ps->mu.
static OhProp &def_common(OhProps *ps, const char *name, int type, size_t n, bool ro, bool var) {
  OhProp &pr = ps->props[name];
  pr = OhProp();
  pr.type = type;
  pr.dim = var ? 0 : (int)n;
  pr.ro = ro;
  return pr;
}

// The given values become the defaults, and reset() then copies them into the current values. The
// three variants below work the same way for their types.
void ps_def_i(OhProps *ps, const char *name, std::vector<int> v, bool ro, bool var) {
  std::lock_guard<std::mutex> l(ps->mu);
  OhProp &pr = def_common(ps, name, OH_INT, v.size(), ro, var);
  pr.di = v;
  pr.reset();
}

void ps_def_d(OhProps *ps, const char *name, std::vector<double> v, bool ro, bool var) {
  std::lock_guard<std::mutex> l(ps->mu);
  OhProp &pr = def_common(ps, name, OH_DBL, v.size(), ro, var);
  pr.dd = v;
  pr.reset();
}

void ps_def_s(OhProps *ps, const char *name, std::vector<std::string> v, bool ro, bool var) {
  std::lock_guard<std::mutex> l(ps->mu);
  OhProp &pr = def_common(ps, name, OH_STR, v.size(), ro, var);
  pr.ds = v;
  pr.reset();
}

void ps_def_p(OhProps *ps, const char *name, std::vector<void *> v, bool ro, bool var) {
  std::lock_guard<std::mutex> l(ps->mu);
  OhProp &pr = def_common(ps, name, OH_PTR, v.size(), ro, var);
  pr.dp = v;
  pr.reset();
}

bool ps_has(OhProps *ps, const char *name) {
  std::lock_guard<std::mutex> l(ps->mu);
  return ps->props.count(name) != 0;
}

// Returns null for a missing name, another type or an index out of range, which the ps_* readers
// turn into their fallback. Call it with ps->mu held and use the result only under that lock.
static const OhProp *find_typed(OhProps *ps, const char *name, int type, int idx) {
  auto it = ps->props.find(name);
  if (it == ps->props.end() || it->second.type != type) return nullptr;
  if (idx < 0 || (size_t)idx >= it->second.count()) return nullptr;
  return &it->second;
}

int ps_i(OhProps *ps, const char *name, int idx, int fallback) {
  std::lock_guard<std::mutex> l(ps->mu);
  const OhProp *pr = find_typed(ps, name, OH_INT, idx);
  return pr ? pr->i[idx] : fallback;
}

double ps_d(OhProps *ps, const char *name, int idx, double fallback) {
  std::lock_guard<std::mutex> l(ps->mu);
  const OhProp *pr = find_typed(ps, name, OH_DBL, idx);
  return pr ? pr->d[idx] : fallback;
}

// Returns a copy made under the lock, so the caller's string is unaffected by later writes. A null
// fallback becomes an empty string.
std::string ps_s(OhProps *ps, const char *name, int idx, const char *fallback) {
  std::lock_guard<std::mutex> l(ps->mu);
  const OhProp *pr = find_typed(ps, name, OH_STR, idx);
  return pr ? pr->s[idx] : std::string(fallback ? fallback : "");
}

void *ps_p(OhProps *ps, const char *name, int idx) {
  std::lock_guard<std::mutex> l(ps->mu);
  const OhProp *pr = find_typed(ps, name, OH_PTR, idx);
  return pr ? pr->p[idx] : nullptr;
}

// Accepts int properties as well and widens them, so oh_param_default can read every numeric
// default through one call. A missing name or another type gives an empty vector.
std::vector<double> ps_all_d(OhProps *ps, const char *name) {
  std::lock_guard<std::mutex> l(ps->mu);
  std::vector<double> out;
  auto it = ps->props.find(name);
  if (it == ps->props.end()) return out;
  if (it->second.type == OH_DBL) out = it->second.d;
  if (it->second.type == OH_INT)
    for (int v : it->second.i) out.push_back(v);
  return out;
}

std::vector<std::string> ps_all_s(OhProps *ps, const char *name) {
  std::lock_guard<std::mutex> l(ps->mu);
  std::vector<std::string> out;
  auto it = ps->props.find(name);
  if (it != ps->props.end() && it->second.type == OH_STR) out.assign(it->second.s.begin(), it->second.s.end());
  return out;
}

template <typename F>
static void put_common(OhProps *ps, const char *name, int type, size_t n, F assign) {
  // Host-side write behind the ps_put_* functions. It ignores the read-only flag and leaves the
  // defaults alone, so a reset still returns to the defined values. The assign callback picks the
  // vector that fits the type.
  std::lock_guard<std::mutex> l(ps->mu);
  auto it = ps->props.find(name);
  if (it == ps->props.end()) {
    // A missing property is created with a variable dimension, even on a set that is not
    // extensible for plug-ins.
    OhProp &pr = ps->props[name];
    pr.type = type;
    pr.dim = 0;
    assign(pr);
    return;
  }
  OhProp &pr = it->second;
  // A put with the wrong type is dropped without a report, and so is one whose count differs from
  // a fixed dimension: two values for a property of dimension 1 change nothing.
  if (pr.type != type) return;
  if (pr.dim && n != (size_t)pr.dim) return;
  assign(pr);
}

void ps_put_i(OhProps *ps, const char *name, std::vector<int> v) {
  put_common(ps, name, OH_INT, v.size(), [&](OhProp &p) { p.i = v; });
}
void ps_put_d(OhProps *ps, const char *name, std::vector<double> v) {
  put_common(ps, name, OH_DBL, v.size(), [&](OhProp &p) { p.d = v; });
}
void ps_put_s(OhProps *ps, const char *name, std::vector<std::string> v) {
  put_common(ps, name, OH_STR, v.size(), [&](OhProp &p) { p.s.assign(v.begin(), v.end()); });
}
void ps_put_p(OhProps *ps, const char *name, std::vector<void *> v) {
  put_common(ps, name, OH_PTR, v.size(), [&](OhProp &p) { p.p = v; });
}

// Merges src into dst: equal names are replaced, names only in dst stay. With ro set, the copied
// properties become read-only; without it they keep their own flag.
void ps_copy(OhProps *dst, OhProps *src, bool ro) {
  std::map<std::string, OhProp> copy;
  {
    // Takes a snapshot under the source lock and releases it before locking the destination. The
    // two locks are never held together, so opposite copies running at once cannot deadlock.
    std::lock_guard<std::mutex> l(src->mu);
    copy = src->props;
  }
  std::lock_guard<std::mutex> l(dst->mu);
  for (auto &kv : copy) {
    kv.second.ro = kv.second.ro || ro;
    dst->props[kv.first] = kv.second;
  }
}

/* ---- the property suite ---- */
namespace {

enum { GET = 0, SET = 1 };

/* Finds the property for a plug-in access; creates it on extensible sets. */
OfxStatus access(OfxPropertySetHandle h, const char *name, int type, int mode, OhProps **ps_out, OhProp **out) {
  // Runs with the set's mutex already held by LOCKED_ACCESS and therefore does not lock. *out
  // points into the set and is good only while that lock lasts.
  OhProps *ps = ps_lookup(h);
  if (!ps) return kOfxStatErrBadHandle;
  if (!name) return kOfxStatErrUnknown;
  *ps_out = ps;
  auto it = ps->props.find(name);
  if (it == ps->props.end()) {
    // Reading never creates a property. A write to an extensible set does, with a variable
    // dimension, so the index or count helper can size it afterwards.
    if (mode == GET || !ps->extensible) return kOfxStatErrUnknown;
    OhProp &pr = ps->props[name];
    pr.type = type;
    pr.dim = 0;
    *out = &pr;
    return kOfxStatOK;
  }
  // The type is fixed when the property is defined or created; access through a function of
  // another type is refused, not converted.
  if (it->second.type != type) return kOfxStatErrValue;
  if (mode == SET && it->second.ro) return kOfxStatErrValue;
  *out = &it->second;
  return kOfxStatOK;
}

/* Index check for a single set: a fixed dimension bounds it; a variable one grows. */
OfxStatus set_index(OhProp *pr, int idx) {
  // On success idx is valid in the value vector. For a variable int property holding one value,
  // setting index 3 grows it to four, with 0 at indices 1 and 2.
  if (idx < 0) return kOfxStatErrBadIndex;
  if (pr->dim) {
    if (idx >= pr->dim) return kOfxStatErrBadIndex;
    if (pr->count() < (size_t)pr->dim) pr->resize(pr->dim);
  } else if ((size_t)idx >= pr->count()) {
    pr->resize(idx + 1);
  }
  return kOfxStatOK;
}

OfxStatus set_count(OhProp *pr, int count) {
  // A variable property takes exactly the new count and may shrink. A fixed one accepts fewer
  // values than its dimension and keeps the rest: writing 3 values to a property of dimension 4
  // leaves the fourth as it was.
  if (count < 0) return kOfxStatErrBadIndex;
  if (pr->dim) {
    if (count > pr->dim) return kOfxStatErrBadIndex;
    if (pr->count() < (size_t)pr->dim) pr->resize(pr->dim);
  } else {
    pr->resize(count);
  }
  return kOfxStatOK;
}

// Declares ps, lock and pr in the calling function and returns from it on failure, so use it once
// per function and as a plain statement. The mutex stays locked until that function returns,
// covering the value access that follows.
#define LOCKED_ACCESS(h, name, type, mode)                 \
  OhProps *ps = ps_lookup(h);                              \
  if (!ps) return kOfxStatErrBadHandle;                    \
  std::lock_guard<std::mutex> lock(ps->mu);                \
  OhProp *pr = nullptr;                                    \
  {                                                        \
    OfxStatus st_ = access(h, name, type, mode, &ps, &pr); \
    if (st_ != kOfxStatOK) return st_;                     \
  }

OfxStatus propSetPointer(OfxPropertySetHandle h, const char *name, int idx, void *v) {
  OH_GUARD_BEGIN
  LOCKED_ACCESS(h, name, OH_PTR, SET)
  OfxStatus st = set_index(pr, idx);
  if (st) return st;
  pr->p[idx] = v;
  return kOfxStatOK;
  OH_GUARD_END
}

// The null check comes before the property lookup, so a rejected call cannot create an empty
// property as a side effect.
OfxStatus propSetString(OfxPropertySetHandle h, const char *name, int idx, const char *v) {
  OH_GUARD_BEGIN
  if (!v) return kOfxStatErrValue;
  LOCKED_ACCESS(h, name, OH_STR, SET)
  OfxStatus st = set_index(pr, idx);
  if (st) return st;
  pr->s[idx] = v;
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus propSetDouble(OfxPropertySetHandle h, const char *name, int idx, double v) {
  OH_GUARD_BEGIN
  LOCKED_ACCESS(h, name, OH_DBL, SET)
  OfxStatus st = set_index(pr, idx);
  if (st) return st;
  pr->d[idx] = v;
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus propSetInt(OfxPropertySetHandle h, const char *name, int idx, int v) {
  OH_GUARD_BEGIN
  LOCKED_ACCESS(h, name, OH_INT, SET)
  OfxStatus st = set_index(pr, idx);
  if (st) return st;
  pr->i[idx] = v;
  return kOfxStatOK;
  OH_GUARD_END
}

// A null array is accepted with count 0, which empties a variable property. A negative count is
// turned down by set_count.
OfxStatus propSetPointerN(OfxPropertySetHandle h, const char *name, int count, void *const *v) {
  OH_GUARD_BEGIN
  if (!v && count > 0) return kOfxStatErrValue;
  LOCKED_ACCESS(h, name, OH_PTR, SET)
  OfxStatus st = set_count(pr, count);
  if (st) return st;
  for (int k = 0; k < count; k++) pr->p[k] = v[k];
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus propSetStringN(OfxPropertySetHandle h, const char *name, int count, const char *const *v) {
  OH_GUARD_BEGIN
  if (!v && count > 0) return kOfxStatErrValue;
  // Checks all strings before the first write, so a null entry in the middle does not leave the
  // property half updated.
  for (int k = 0; k < count; k++)
    if (!v[k]) return kOfxStatErrValue;
  LOCKED_ACCESS(h, name, OH_STR, SET)
  OfxStatus st = set_count(pr, count);
  if (st) return st;
  for (int k = 0; k < count; k++) pr->s[k] = v[k];
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus propSetDoubleN(OfxPropertySetHandle h, const char *name, int count, const double *v) {
  OH_GUARD_BEGIN
  if (!v && count > 0) return kOfxStatErrValue;
  LOCKED_ACCESS(h, name, OH_DBL, SET)
  OfxStatus st = set_count(pr, count);
  if (st) return st;
  for (int k = 0; k < count; k++) pr->d[k] = v[k];
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus propSetIntN(OfxPropertySetHandle h, const char *name, int count, const int *v) {
  OH_GUARD_BEGIN
  if (!v && count > 0) return kOfxStatErrValue;
  LOCKED_ACCESS(h, name, OH_INT, SET)
  OfxStatus st = set_count(pr, count);
  if (st) return st;
  for (int k = 0; k < count; k++) pr->i[k] = v[k];
  return kOfxStatOK;
  OH_GUARD_END
}

// Expects v, idx and pr in the calling function, so it must come after LOCKED_ACCESS. The sign is
// tested first, since a negative index would become a huge size_t.
#define GET_INDEX_CHECK                                                    \
  if (!v) return kOfxStatErrValue;                                         \
  if (idx < 0 || (size_t)idx >= pr->count()) return kOfxStatErrBadIndex;

OfxStatus propGetPointer(OfxPropertySetHandle h, const char *name, int idx, void **v) {
  OH_GUARD_BEGIN
  LOCKED_ACCESS(h, name, OH_PTR, GET)
  GET_INDEX_CHECK
  *v = pr->p[idx];
  return kOfxStatOK;
  OH_GUARD_END
}

// Hands out a pointer to the stored characters, not a copy. The caller must not free or modify it,
// and should copy the text before the property is written, reset or freed.
OfxStatus propGetString(OfxPropertySetHandle h, const char *name, int idx, char **v) {
  OH_GUARD_BEGIN
  LOCKED_ACCESS(h, name, OH_STR, GET)
  GET_INDEX_CHECK
  *v = const_cast<char *>(pr->s[idx].c_str());
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus propGetDouble(OfxPropertySetHandle h, const char *name, int idx, double *v) {
  OH_GUARD_BEGIN
  LOCKED_ACCESS(h, name, OH_DBL, GET)
  GET_INDEX_CHECK
  *v = pr->d[idx];
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus propGetInt(OfxPropertySetHandle h, const char *name, int idx, int *v) {
  OH_GUARD_BEGIN
  LOCKED_ACCESS(h, name, OH_INT, GET)
  GET_INDEX_CHECK
  *v = pr->i[idx];
  return kOfxStatOK;
  OH_GUARD_END
}

// Asking for fewer values than are stored is allowed; asking for more fails before anything is
// written to v.
#define GETN_CHECK                                                        \
  if (!v && count > 0) return kOfxStatErrValue;                           \
  if (count < 0 || (size_t)count > pr->count()) return kOfxStatErrBadIndex;

OfxStatus propGetPointerN(OfxPropertySetHandle h, const char *name, int count, void **v) {
  OH_GUARD_BEGIN
  LOCKED_ACCESS(h, name, OH_PTR, GET)
  GETN_CHECK
  for (int k = 0; k < count; k++) v[k] = pr->p[k];
  return kOfxStatOK;
  OH_GUARD_END
}

// The same borrowing rule applies as for propGetString: the array belongs to the caller, the
// strings in it to the property set.
OfxStatus propGetStringN(OfxPropertySetHandle h, const char *name, int count, char **v) {
  OH_GUARD_BEGIN
  LOCKED_ACCESS(h, name, OH_STR, GET)
  GETN_CHECK
  for (int k = 0; k < count; k++) v[k] = const_cast<char *>(pr->s[k].c_str());
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus propGetDoubleN(OfxPropertySetHandle h, const char *name, int count, double *v) {
  OH_GUARD_BEGIN
  LOCKED_ACCESS(h, name, OH_DBL, GET)
  GETN_CHECK
  for (int k = 0; k < count; k++) v[k] = pr->d[k];
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus propGetIntN(OfxPropertySetHandle h, const char *name, int count, int *v) {
  OH_GUARD_BEGIN
  LOCKED_ACCESS(h, name, OH_INT, GET)
  GETN_CHECK
  for (int k = 0; k < count; k++) v[k] = pr->i[k];
  return kOfxStatOK;
  OH_GUARD_END
}

OfxStatus propReset(OfxPropertySetHandle h, const char *name) {
  OH_GUARD_BEGIN
  OhProps *ps = ps_lookup(h);
  if (!ps) return kOfxStatErrBadHandle;
  if (!name) return kOfxStatErrUnknown;
  std::lock_guard<std::mutex> lock(ps->mu);
  auto it = ps->props.find(name);
  if (it == ps->props.end()) return kOfxStatErrUnknown;
  // Read-only properties cannot be reset by the plug-in either.
  if (it->second.ro) return kOfxStatErrValue;
  // Properties that a plug-in created itself have no defaults, so this leaves them with a count of
  // 0.
  it->second.reset();
  return kOfxStatOK;
  OH_GUARD_END
}

// Reports the number of values held now, not the declared dimension, so a variable property with
// three entries gives 3. No type is checked, since the question makes sense for all of them.
OfxStatus propGetDimension(OfxPropertySetHandle h, const char *name, int *count) {
  OH_GUARD_BEGIN
  OhProps *ps = ps_lookup(h);
  if (!ps) return kOfxStatErrBadHandle;
  if (!name) return kOfxStatErrUnknown;
  if (!count) return kOfxStatErrValue;
  std::lock_guard<std::mutex> lock(ps->mu);
  auto it = ps->props.find(name);
  if (it == ps->props.end()) return kOfxStatErrUnknown;
  *count = (int)it->second.count();
  return kOfxStatOK;
  OH_GUARD_END
}

}  // namespace

// Filled by position, in the order of the suite struct. The single and N getters of a type share a
// signature, for instance propGetInt and propGetIntN, so the compiler would not notice if they
// were swapped.
const OfxPropertySuiteV1 oh_property_suite = {
    propSetPointer,  propSetString,  propSetDouble,  propSetInt,    propSetPointerN, propSetStringN,
    propSetDoubleN,  propSetIntN,    propGetPointer, propGetString, propGetDouble,   propGetInt,
    propGetPointerN, propGetStringN, propGetDoubleN, propGetIntN,   propReset,       propGetDimension};
