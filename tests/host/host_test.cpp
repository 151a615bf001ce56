// Tests of the test host, through the test plug-in's real OpenFX entry.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

#include "fake_metal.h"
#include "ofxhost.h"

namespace {

// Runs the test host end to end against a real plug-in bundle and compares what the host recorded
// or rendered with values worked out here. Most tests share one fixture: they fill in cfg, call
// Load, which builds the host from it and makes an instance, then Source, then edit or render and
// read back the records. Pixel tests build their reference with nh_procedural, directly or through
// expected, and compare it in expect_same. The fm_ functions act as a device that copies memory
// and counts calls, so Metal tests can check the hand-over. Tests that destroy the host themselves
// must clear h and inst, because TearDown destroys whatever those two still point to.
const OfxPropertySuiteV1 *props_of(OhHost *h) {
  return static_cast<const OfxPropertySuiteV1 *>(oh_fetch_suite(h, kOfxPropertySuite, 1));
}
// The version asked for and the struct cast to belong together: version 1 goes with the V1
// function table, and changing one without the other would read the table with the wrong layout.
const OfxParameterSuiteV1 *params_of(OhHost *h) {
  return static_cast<const OfxParameterSuiteV1 *>(oh_fetch_suite(h, kOfxParameterSuite, 1));
}
const OfxImageEffectSuiteV1 *effect_of(OhHost *h) {
  return static_cast<const OfxImageEffectSuiteV1 *>(oh_fetch_suite(h, kOfxImageEffectSuite, 1));
}
const OfxMultiThreadSuiteV1 *threads_of(OhHost *h) {
  return static_cast<const OfxMultiThreadSuiteV1 *>(oh_fetch_suite(h, kOfxMultiThreadSuite, 1));
}

// Kind, id and text must match exactly, but the severity in the record's type is not compared. The
// whole record of the host is searched, so a message from an earlier step of the same test matches
// too.
bool has_message(OhHost *h, const char *kind, const char *id, const std::string &text) {
  for (const OhMessageRecord &m : oh_messages(h))
    if (m.kind == kind && m.id == id && m.text == text) return true;
  return false;
}

// Loads the test bundle and makes one instance; checks at the end that every
// image was released and every memory block freed.
class Host : public ::testing::Test {
 protected:
  // Load hands this to oh_host_create, so a test sets its fields before calling Load. Fields keep
  // their values when a test loads again in a loop, which is why such loops set only the field
  // that varies.
  OhConfig cfg;
  OhHost *h = nullptr;
  OhInstance *inst = nullptr;
  // Set by a test that leaks images on purpose. It skips only the two image checks in TearDown;
  // the memory check still runs, so destroying the instance and host must free the blocks of the
  // leaked images too.
  bool expect_leak = false;

  // Returns void because the ASSERT macros return from the function they stand in. A failure ends
  // this helper with inst still null, and TearDown copes with that by testing both pointers.
  void Load(const char *context = "filter") {
    h = oh_host_create(cfg);
    std::string err;
    ASSERT_EQ(oh_host_load(h, HOST_TEST_BUNDLE, &err), kOfxStatOK) << err;
    OfxStatus st;
    inst = oh_instance_create(h, context, &st, &err);
    ASSERT_TRUE(inst) << err;
  }
  // Needs the instance that Load makes. The origin moves the image's bounds without changing its
  // pixels: a 40x30 source at 37,-11 covers x from 37 to 77 and y from -11 to 19.
  void Source(const char *spec, const char *comps = "", int ox = 0, int oy = 0, const char *depth = "") {
    OhClipSetup s;
    s.spec = spec;
    s.components = comps;
    s.depth = depth;
    s.origin_x = ox;
    s.origin_y = oy;
    std::string err;
    ASSERT_EQ(oh_clip_setup(inst, kOfxImageEffectSimpleSourceClipName, s, &err), 0) << err;
  }
  // The order matters: the counters belong to the instance and are read before it goes, the
  // instance goes before its host, and the memory count is read last, when nothing should own a
  // block. This also runs after a failed ASSERT in the test body.
  void TearDown() override {
    if (inst) {
      if (!expect_leak) {
        EXPECT_EQ(oh_counters(inst).images_leaked, 0);
        EXPECT_EQ(oh_live_images(inst), 0);
      }
      oh_instance_destroy(inst);
    }
    if (h) oh_host_destroy(h);
    EXPECT_EQ(oh_memory_live(), 0);
  }
};

TEST_F(Host, LoadsThePluginRecordAndFetchesItsSuites) {
  Load();
  OhPluginInfo pi = oh_plugin_info(h);
  EXPECT_EQ(pi.id, "com.narv.HostTest");
  EXPECT_EQ(pi.api, kOfxImageEffectPluginApi);
  EXPECT_EQ(pi.api_version, 1);
  EXPECT_EQ(pi.major, 1u);
  EXPECT_EQ(pi.minor, 2u);
  EXPECT_EQ(pi.count, 1);
  EXPECT_NE(pi.binary.find("/Contents/Linux-x86-64/NARVHostTest.ofx"), std::string::npos);
  std::vector<OhActionRecord> acts = oh_host_actions(h);
  // Stops the test here if there are too few records, since the next lines index the first three
  // directly.
  ASSERT_GE(acts.size(), 3u);
  EXPECT_EQ(acts[0].action, kOfxActionLoad);
  EXPECT_EQ(acts[1].action, kOfxActionDescribe);
  EXPECT_EQ(acts[2].action, kOfxImageEffectActionDescribeInContext);
  for (const OhActionRecord &a : acts) EXPECT_EQ(a.status, kOfxStatOK) << a.action;
  // Keeps only the requests the host answered with a suite; a set folds repeated fetches of the
  // same name and version into one entry. Extra suites are allowed, as the loop below checks just
  // the ones listed.
  std::set<std::pair<std::string, int>> given;
  for (const OhSuiteFetch &f : oh_suite_fetches(h))
    if (f.given) given.insert({f.name, f.version});
  for (auto s : std::vector<std::pair<std::string, int>>{{kOfxPropertySuite, 1},   {kOfxImageEffectSuite, 1},
                                                         {kOfxParameterSuite, 1},  {kOfxMultiThreadSuite, 1},
                                                         {kOfxMessageSuite, 1},    {kOfxMessageSuite, 2},
                                                         {kOfxInteractSuite, 1},   {kOfxDrawSuite, 1},
                                                         {kOfxMemorySuite, 1}})
    EXPECT_TRUE(given.count(s)) << s.first << " v" << s.second;
  EXPECT_EQ(oh_fetch_suite(h, kOfxPropertySuite, 2), nullptr);
  EXPECT_EQ(oh_fetch_suite(h, "OfxNoSuchSuite", 1), nullptr);
}

TEST_F(Host, InstanceGivesTheProjectPixelAspectRatioByTheStandardName) {
  // Must come before Load. The value 2 differs from square pixels, so a host that ignored the
  // setting and gave 1 would fail.
  cfg.pixel_aspect = 2;
  Load();
  const OfxPropertySuiteV1 *ps = props_of(h);
  double par = 0;
  // Asks by the literal string instead of a header macro, so the test pins the name itself and not
  // whatever a macro expands to.
  ASSERT_EQ(ps->propGetDouble(oh_instance_props(inst), "OfxImageEffectPropPixelAspectRatio", 0, &par),
            kOfxStatOK);
  EXPECT_EQ(par, 2);
}

TEST_F(Host, DescribesEffectClipsAndParameters) {
  Load("general");
  OhEffectInfo e;
  ASSERT_EQ(oh_effect_info(h, "general", &e), kOfxStatOK);
  EXPECT_EQ(e.label, "NARV Host Test");
  EXPECT_EQ(e.grouping, "NARV Orvanta");
  EXPECT_EQ(e.contexts, (std::vector<std::string>{kOfxImageEffectContextFilter, kOfxImageEffectContextGeneral}));
  EXPECT_EQ(e.depths.size(), 4u);
  EXPECT_EQ(e.thread_safety, kOfxImageEffectRenderFullySafe);
  EXPECT_EQ(e.metal, "true");
  EXPECT_TRUE(e.overlay_v1 && e.overlay_v2);
  EXPECT_EQ(e.temporal, 1);
  EXPECT_EQ(e.tiles, 0);
  ASSERT_EQ(e.clips.size(), 3u);
  EXPECT_EQ(e.clips[2].name, "Matte");
  EXPECT_EQ(e.clips[2].optional, 1);
  EXPECT_EQ(e.clips[0].components.size(), 3u);
  OhEffectInfo f;
  // The filter description can be asked for although the only instance was made in the general
  // context. It has two clips where general has three, so the host must keep a separate
  // description for each context.
  ASSERT_EQ(oh_effect_info(h, "filter", &f), kOfxStatOK);
  EXPECT_EQ(f.clips.size(), 2u);

  std::map<std::string, OhParamInfo> p;
  for (const OhParamInfo &q : e.params) p[q.name] = q;
  // Has to come before the lookups below: operator[] on a map adds an empty entry for a name that
  // is missing, which would change the count. The lookups then fail on their values, not by
  // crashing.
  ASSERT_EQ(p.size(), 21u);
  EXPECT_EQ(p["gain"].type, kOfxParamTypeDouble);
  EXPECT_EQ(p["gain"].def, std::vector<double>{1});
  EXPECT_EQ(p["gain"].min, std::vector<double>{0});
  EXPECT_EQ(p["gain"].max, std::vector<double>{10});
  EXPECT_EQ(p["gain"].dmax, std::vector<double>{4});
  EXPECT_EQ(p["gain"].parent, "grpMain");
  EXPECT_EQ(p["gain"].digits, 3);
  EXPECT_EQ(p["gain"].hint, "Multiplies the picture.");
  EXPECT_EQ(p["center"].coord_system, kOfxParamCoordinatesNormalised);
  EXPECT_EQ(p["center"].double_type, kOfxParamDoubleTypeXY);
  EXPECT_EQ(p["center"].def, (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(p["tint"].dims, 3);
  EXPECT_EQ(p["colour"].def, (std::vector<double>{1, 1, 1, 1}));
  EXPECT_EQ(p["count"].min, std::vector<double>{-100});
  EXPECT_EQ(p["mode"].options, (std::vector<std::string>{"Gain", "Forget Release", "Fail"}));
  EXPECT_EQ(p["label"].def_s, "hello");
  EXPECT_EQ(p["notes"].string_mode, kOfxParamStringIsMultiLine);
  EXPECT_EQ(p["file"].string_mode, kOfxParamStringIsFilePath);
  EXPECT_EQ(p["folder"].string_mode, kOfxParamStringIsDirectoryPath);
  EXPECT_EQ(p["info"].string_mode, kOfxParamStringIsLabel);
  EXPECT_EQ(p["info"].persistent, 0);
  EXPECT_EQ(p["info"].evaluate_on_change, 0);
  EXPECT_EQ(p["hidden"].secret, 1);
  EXPECT_EQ(p["bump"].type, kOfxParamTypePushButton);
  EXPECT_EQ(p["grpMain"].type, kOfxParamTypeGroup);
  EXPECT_EQ(p["grpMain"].group_open, 1);
  EXPECT_EQ(p["page1"].type, kOfxParamTypePage);
  EXPECT_EQ(p["bypass"].animates, 0);
  EXPECT_EQ(p["gain"].animates, 1);
}

TEST(HostProperties, ErrorCodesAndOwnership) {
  OhConfig cfg;
  OhHost *h = oh_host_create(cfg);
  std::string err;
  ASSERT_EQ(oh_host_load(h, HOST_TEST_BUNDLE, &err), kOfxStatOK) << err;
  const OfxPropertySuiteV1 *ps = props_of(h);
  OfxPropertySetHandle hp = oh_host_props(h), dp = oh_descriptor_props(h);
  int i = 0;
  double d = 0;
  char *s = nullptr;
  int n2[2];
  // The calls run while the array is being filled, in the order written, and the loop afterwards
  // only compares results. So MyOwnProperty already exists with value 7 on the descriptor when it
  // is read back below the loop.
  struct Case {
    const char *what;
    OfxStatus got, want;
  } cases[] = {
      {"unknown name", ps->propGetInt(hp, "OfxNoSuchProperty", 0, &i), kOfxStatErrUnknown},
      {"wrong type", ps->propGetInt(hp, kOfxPropName, 0, &i), kOfxStatErrValue},
      {"bad index", ps->propGetInt(hp, kOfxPropAPIVersion, 2, &i), kOfxStatErrBadIndex},
      {"negative index", ps->propGetString(hp, kOfxPropName, -1, &s), kOfxStatErrBadIndex},
      {"NULL handle", ps->propGetDouble(nullptr, kOfxPropTime, 0, &d), kOfxStatErrBadHandle},
      {"bogus handle", ps->propGetDouble(reinterpret_cast<OfxPropertySetHandle>(&d), kOfxPropTime, 0, &d),
       kOfxStatErrBadHandle},
      {"read-only host set", ps->propSetInt(hp, kOfxImageEffectHostPropIsBackground, 0, 1), kOfxStatErrValue},
      {"new property on host set", ps->propSetInt(hp, "MyOwnProperty", 0, 1), kOfxStatErrUnknown},
      {"getN beyond dimension", ps->propGetIntN(dp, kOfxImageEffectPropSupportsTiles, 2, n2), kOfxStatErrBadIndex},
      {"fixed dimension set", ps->propSetInt(dp, kOfxImageEffectPropSupportsTiles, 1, 0), kOfxStatErrBadIndex},
      {"new property on descriptor", ps->propSetInt(dp, "MyOwnProperty", 0, 7), kOfxStatOK},
      {"wrong type set", ps->propSetDouble(dp, kOfxPropLabel, 0, 1.0), kOfxStatErrValue},
      {"dimension unknown", ps->propGetDimension(hp, "OfxNoSuchProperty", &i), kOfxStatErrUnknown},
      {"reset unknown", ps->propReset(dp, "OfxNoSuchProperty"), kOfxStatErrUnknown},
  };
  for (const Case &c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_EQ(ps->propGetInt(dp, "MyOwnProperty", 0, &i), kOfxStatOK);
  EXPECT_EQ(i, 7);
  EXPECT_EQ(ps->propGetDimension(hp, kOfxImageEffectPropSupportedComponents, &i), kOfxStatOK);
  EXPECT_EQ(i, 3);
  // the plug-in set tiles 0; reset restores the host's default (1)
  ASSERT_EQ(ps->propGetInt(dp, kOfxImageEffectPropSupportsTiles, 0, &i), kOfxStatOK);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(ps->propReset(dp, kOfxImageEffectPropSupportsTiles), kOfxStatOK);
  // i still holds 0 from the read before the reset, so finding 1 afterwards shows that both the
  // reset and this read took effect.
  ps->propGetInt(dp, kOfxImageEffectPropSupportsTiles, 0, &i);
  EXPECT_EQ(i, 1);
  // strings stay the host's and stay valid while the property is unchanged
  char *label = nullptr;
  ASSERT_EQ(ps->propGetString(dp, kOfxPropLabel, 0, &label), kOfxStatOK);
  // Each index equals the current length, so the list grows by one entry per turn. The label
  // pointer was taken earlier from the same property set and must still be good after 50 changes
  // to a different property.
  for (int k = 0; k < 50; k++) ps->propSetString(dp, "MyList", k, "grow the list");
  EXPECT_STREQ(label, "NARV Host Test");
  // a handle of a destroyed instance is refused, not read
  OhInstance *inst = oh_instance_create(h, "filter", nullptr, &err);
  ASSERT_TRUE(inst) << err;
  OfxPropertySetHandle ip = oh_instance_props(inst);
  EXPECT_EQ(ps->propGetString(ip, kOfxImageEffectPropContext, 0, &s), kOfxStatOK);
  // The project size is a property of doubles, so setting a pointer is a type error, even a null
  // one. It is tried while the instance is alive; afterwards the handle itself would be refused.
  EXPECT_EQ(ps->propSetPointer(ip, kOfxImageEffectPropProjectSize, 0, nullptr), kOfxStatErrValue);
  oh_instance_destroy(inst);
  EXPECT_EQ(ps->propGetString(ip, kOfxImageEffectPropContext, 0, &s), kOfxStatErrBadHandle);
  oh_host_destroy(h);
}

TEST_F(Host, ParameterValuesAndKeyframes) {
  Load();
  const OfxParameterSuiteV1 *pa = params_of(h);
  OfxParamHandle gain = oh_param_handle(inst, "gain"), count = oh_param_handle(inst, "count");
  OfxParamHandle label = oh_param_handle(inst, "label"), center = oh_param_handle(inst, "center");
  OfxParamHandle mode = oh_param_handle(inst, "mode"), bump = oh_param_handle(inst, "bump");
  double d = 0, d2 = 0;
  int i = 0;
  char *s = nullptr;
  ASSERT_EQ(pa->paramGetValue(gain, &d), kOfxStatOK);
  EXPECT_EQ(d, 1.0);
  ASSERT_EQ(pa->paramGetValue(label, &s), kOfxStatOK);
  EXPECT_STREQ(s, "hello");

  // doubles: linear between keys, held outside them
  ASSERT_EQ(pa->paramSetValueAtTime(gain, 0, 1.0), kOfxStatOK);
  // The value arguments are variadic, so the compiler converts nothing to the parameter's type: a
  // double parameter needs 3.0, not 3, while the integer and choice parameters further down take
  // plain ints.
  ASSERT_EQ(pa->paramSetValueAtTime(gain, 10, 3.0), kOfxStatOK);
  // With keys 1 at time 0 and 3 at time 10, time 2.5 gives 1 + 2 * 2.5 / 10 = 1.5. Times -5 and 40
  // lie outside the keys and take the value of the nearest one.
  struct {
    double t, want;
  } lin[] = {{-5, 1}, {0, 1}, {2.5, 1.5}, {5, 2}, {10, 3}, {40, 3}};
  for (auto c : lin) {
    pa->paramGetValueAtTime(gain, c.t, &d);
    EXPECT_DOUBLE_EQ(d, c.want) << "t=" << c.t;
  }
  // The slope between the keys is (3 - 1) / 10 = 0.2. Time 20 is past the last key, where the
  // value is held, so the slope there is 0.
  pa->paramGetDerivative(gain, 5, &d);
  EXPECT_DOUBLE_EQ(d, 0.2);
  pa->paramGetDerivative(gain, 20, &d);
  EXPECT_DOUBLE_EQ(d, 0);
  // The average between the keys is 2, so the area over 10 frames is 20. From -5 to 0 the held
  // value 1 gives 5, and swapped limits turn the sign, giving -20.
  pa->paramGetIntegral(gain, 0, 10, &d);
  EXPECT_DOUBLE_EQ(d, 20);
  pa->paramGetIntegral(gain, -5, 0, &d);
  EXPECT_DOUBLE_EQ(d, 5);
  pa->paramGetIntegral(gain, 10, 0, &d);
  EXPECT_DOUBLE_EQ(d, -20);

  unsigned n = 0;
  pa->paramGetNumKeys(gain, &n);
  EXPECT_EQ(n, 2u);
  pa->paramGetKeyTime(gain, 1, &d);
  EXPECT_EQ(d, 10);
  EXPECT_EQ(pa->paramGetKeyTime(gain, 2, &d), kOfxStatErrBadIndex);
  // The direction is -1 for the nearest key before the time, 1 for the nearest after it and 0 for
  // a key exactly on it. The search is strict: looking back from time 0 fails although a key sits
  // at 0.
  struct {
    double t;
    int dir;
    OfxStatus st;
    int idx;
  } ki[] = {{5, -1, kOfxStatOK, 0}, {5, 1, kOfxStatOK, 1}, {10, 0, kOfxStatOK, 1},
            {5, 0, kOfxStatFailed, -1}, {11, 1, kOfxStatFailed, -1}, {0, -1, kOfxStatFailed, -1}};
  for (auto c : ki) {
    // Reset for each case, so an index left from the previous one cannot pass. When the search
    // fails, only the status is checked and the index is left open.
    i = -1;
    EXPECT_EQ(pa->paramGetKeyIndex(gain, c.t, c.dir, &i), c.st) << c.t << " " << c.dir;
    if (c.st == kOfxStatOK) {
      EXPECT_EQ(i, c.idx);
    }
  }

  // a plain set on an animated parameter keys the host's current time
  oh_set_time(inst, 5);
  ASSERT_EQ(pa->paramSetValue(gain, 7.0), kOfxStatOK);
  pa->paramGetNumKeys(gain, &n);
  EXPECT_EQ(n, 3u);
  pa->paramGetValueAtTime(gain, 5, &d);
  EXPECT_EQ(d, 7.0);
  EXPECT_EQ(pa->paramDeleteKey(gain, 5), kOfxStatOK);
  // The key at 5 has just been deleted and none was ever set at 6, so there is nothing to delete;
  // the host must say so and not drop a neighbouring key.
  EXPECT_EQ(pa->paramDeleteKey(gain, 6), kOfxStatErrBadIndex);
  // The current time decides which value survives the deletion. At 10 the curve is 3, so the read
  // at time 0 below must give 3 and not the 1 that was keyed there.
  oh_set_time(inst, 10);
  EXPECT_EQ(pa->paramDeleteAllKeys(gain), kOfxStatOK);
  pa->paramGetNumKeys(gain, &n);
  EXPECT_EQ(n, 0u);
  pa->paramGetValueAtTime(gain, 0, &d);
  EXPECT_EQ(d, 3.0);  // the value shown at the current time stays

  // integers, choices and strings step from key to key
  pa->paramSetValueAtTime(count, 0, 0);
  pa->paramSetValueAtTime(count, 10, 10);
  // Half a frame before the second key the value is still 0. Interpolating would give 9 or 10
  // here, so this tells stepping apart from rounding.
  pa->paramGetValueAtTime(count, 9.5, &i);
  EXPECT_EQ(i, 0);
  pa->paramGetValueAtTime(count, 10, &i);
  EXPECT_EQ(i, 10);
  pa->paramSetValueAtTime(mode, 4, 2);
  pa->paramSetValueAtTime(mode, 8, 1);
  pa->paramGetValueAtTime(mode, 7, &i);
  EXPECT_EQ(i, 2);
  pa->paramSetValueAtTime(label, 0, "a");
  pa->paramSetValueAtTime(label, 10, "b");
  pa->paramGetValueAtTime(label, 9.9, &s);
  EXPECT_STREQ(s, "a");
  pa->paramGetValueAtTime(label, 10, &s);
  EXPECT_STREQ(s, "b");
  // 2D doubles interpolate per component
  pa->paramSetValueAtTime(center, 0, 0.0, 1.0);
  pa->paramSetValueAtTime(center, 4, 1.0, 0.0);
  // One frame out of four is a quarter of the way. The components run in opposite directions, 0 to
  // 1 and 1 to 0, so mixing them up would swap 0.25 and 0.75.
  pa->paramGetValueAtTime(center, 1, &d, &d2);
  EXPECT_DOUBLE_EQ(d, 0.25);
  EXPECT_DOUBLE_EQ(d2, 0.75);

  // Integers step, so they have no derivative; a double cannot be copied into an integer
  // parameter; and a push button holds no value. The host reports all three as unsupported, while
  // a null handle is a bad handle.
  EXPECT_EQ(pa->paramGetDerivative(count, 0, &d), kOfxStatErrUnsupported);
  EXPECT_EQ(pa->paramCopy(gain, count, 0, nullptr), kOfxStatErrUnsupported);
  EXPECT_EQ(pa->paramGetValue(bump, &d), kOfxStatErrUnsupported);
  EXPECT_EQ(pa->paramGetValue(nullptr, &d), kOfxStatErrBadHandle);
  EXPECT_EQ(pa->paramEditEnd(nullptr), kOfxStatErrBadHandle);
  // writes from outside any action change no instance
  EXPECT_TRUE(oh_changes(inst).empty());
}

TEST_F(Host, UserAndPluginEditsAreDeliveredWithTheirReasons) {
  Load();
  // Edits made through the oh_set_ calls count as the user's. The plug-in reacts by writing 100
  // times the gain to echo, so 2.5 gives 250, and that nested write is reported as the plug-in's
  // own, one level deeper.
  ASSERT_EQ(oh_set_double(inst, "gain", {2.5}), kOfxStatOK);
  std::vector<OhChangeRecord> c = oh_changes(inst);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].name, "gain");
  EXPECT_EQ(c[0].reason, kOfxChangeUserEdited);
  EXPECT_EQ(c[0].depth, 0);
  EXPECT_EQ(c[1].name, "echo");  // written by the plug-in inside the first call
  EXPECT_EQ(c[1].reason, kOfxChangePluginEdited);
  EXPECT_EQ(c[1].depth, 1);
  std::vector<double> v;
  // NAN fills the time argument where no particular time is meant. A real time makes a key when
  // setting, as the tint edit at time 3 below shows.
  ASSERT_EQ(oh_get_values(inst, "echo", NAN, &v), 0);
  EXPECT_EQ(v[0], 250);
  // The substring also picks up the begin and end actions, whose names contain it. The expected
  // order shows one begin and end pair around both changes: the nested change for echo gets no
  // pair of its own.
  std::vector<std::string> order;
  for (const OhActionRecord &a : oh_actions(inst))
    if (a.action.find("InstanceChanged") != std::string::npos) order.push_back(a.action);
  EXPECT_EQ(order, (std::vector<std::string>{kOfxActionBeginInstanceChanged, kOfxActionInstanceChanged,
                                             kOfxActionInstanceChanged, kOfxActionEndInstanceChanged}));

  // a push button: the plug-in writes two parameters inside one undo block and posts messages
  oh_clear_records(inst);
  ASSERT_EQ(oh_press(inst, "bump", 0), kOfxStatOK);
  ASSERT_EQ(oh_get_values(inst, "count", NAN, &v), 0);
  EXPECT_EQ(v[0], 1);
  std::string info;
  oh_get_string(inst, "info", NAN, &info);
  EXPECT_EQ(info, "bumped 1");
  std::vector<OhEditRecord> e = oh_edits(inst);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_TRUE(e[0].begin);
  EXPECT_EQ(e[0].label, "HostTest bump");
  EXPECT_FALSE(e[1].begin);
  EXPECT_EQ(e[1].label, "HostTest bump");
  // Zero means that begins and ends of edit blocks balance; a begin left open would still show
  // here.
  EXPECT_EQ(oh_counters(inst).edit_depth, 0);
  EXPECT_TRUE(has_message(h, "message", "host.bump", "bumped 1"));
  EXPECT_TRUE(has_message(h, "persistent", "host.bump", "bump 1"));
  // The records were cleared before the press, so these three come from the press alone and the
  // gain edit above does not count.
  c = oh_changes(inst);
  ASSERT_EQ(c.size(), 3u);  // bump (user), count and info (plug-in)
  EXPECT_EQ(c[1].reason, kOfxChangePluginEdited);
  EXPECT_EQ(c[2].name, "info");

  // a plug-in that edits in reaction to its own edits is cut at the depth limit
  ASSERT_EQ(oh_set_int(inst, "chain", {1}), kOfxStatOK);
  oh_press(inst, "bump", 0);
  oh_get_values(inst, "count", NAN, &v);
  // count stands at 1 from the first press. With chain on, each change makes the plug-in add 1
  // again until the host stops delivering nested changes, so a limit of 8 would end at 9. The cut
  // is counted once for the whole chain.
  EXPECT_EQ(v[0], 1 + cfg.change_depth_limit);
  EXPECT_EQ(oh_counters(inst).change_depth_cut, 1);

  // Types are strict: a double is refused for an integer parameter even when it is a whole number,
  // and only a push button can be pressed.
  EXPECT_EQ(oh_set_double(inst, "count", {1.0}), kOfxStatErrValue);  // an integer parameter
  EXPECT_EQ(oh_set_double(inst, "nosuch", {1.0}), kOfxStatErrUnknown);
  EXPECT_EQ(oh_press(inst, "gain", 0), kOfxStatErrValue);
  std::string err;
  EXPECT_EQ(oh_set_text(inst, "gain", "11", NAN, &err), -1);  // above the maximum
  EXPECT_EQ(oh_set_text(inst, "mode", "Fail", NAN, &err), 0) << err;
  EXPECT_EQ(oh_set_text(inst, "tint", "1,0.5,0.25", 3, &err), 0) << err;
  EXPECT_EQ(oh_num_keys(inst, "tint"), 1);
}

// Expected output of the test plug-in for a procedural source.
NhImage expected(int w, int h, double t, int comps, double gain, const double tint[3]) {
  NhImage src;
  nh_procedural(w, h, t, comps, &src);
  for (size_t p = 0; p < (size_t)w * h; p++) {
    float *px = &src.px[p * comps];
    if (comps == 1) continue;  // alpha only: alpha times the colour's alpha (1)
    // The product is formed in double and rounded to float once. Only the first three channels are
    // scaled, so in a four-channel image alpha stays as the source has it.
    for (int c = 0; c < 3; c++) px[c] *= (float)(gain * tint[c]);
  }
  return src;
}

// A value passes when it differs by no more than tol + rel * |want|. With tol 1e-7 and rel 1.1e-3,
// a wanted 0.5 may be off by about 0.00055. The size checks come first and are fatal, because the
// loop reads want with indexes taken from got.
void expect_same(const NhImage &got, const NhImage &want, float tol, const char *what, float rel = 0) {
  ASSERT_EQ(got.w, want.w) << what;
  ASSERT_EQ(got.h, want.h) << what;
  ASSERT_EQ(got.comps, want.comps) << what;
  // The comparison below is written as not within the limit, so a NaN, which compares false with
  // everything, counts as a difference and does not slip through.
  size_t bad = 0, first = 0;
  for (size_t k = 0; k < got.px.size(); k++)
    if (!(std::fabs(got.px[k] - want.px[k]) <= tol + rel * std::fabs(want.px[k]))) {
      if (!bad) first = k;
      bad++;
    }
  // One check after the loop reports the number of bad samples and the first one, instead of a
  // failure per sample. The index counts floats, not pixels: divide by comps for the pixel.
  EXPECT_EQ(bad, 0u) << what << ": first difference at " << first << " got " << got.px[first] << " want "
                     << want.px[first];
}

TEST_F(Host, RendersEveryRowLayoutAndOffsetBounds) {
  struct Case {
    OhRowLayout rows;
    int ox, oy;
    const char *comps;
    // The channel count that goes with comps, used to build the reference image; the two have to
    // be changed together.
    int n;
  } cases[] = {{OH_ROWS_POS, 0, 0, "RGBA", 4}, {OH_ROWS_NEG, 0, 0, "RGBA", 4},   {OH_ROWS_PAD, 0, 0, "RGBA", 4},
               {OH_ROWS_POS, 37, -11, "RGB", 3}, {OH_ROWS_NEG, -5, 9, "RGBA", 4}, {OH_ROWS_PAD, 3, 4, "Alpha", 1},
               {OH_ROWS_NEG, 2, 2, "RGB", 3}};
  const double tint[3] = {1, 0.5, 0.25};
  for (const Case &c : cases) {
    std::string what = std::string("rows ") + std::to_string(c.rows) + " origin " + std::to_string(c.ox) + "," +
                       std::to_string(c.oy) + " " + c.comps;
    // The row layout is part of the host's configuration, so each case needs a new host, and this
    // line must stay ahead of Load.
    cfg.rows = c.rows;
    Load();
    Source("procedural:40x30", c.comps, c.ox, c.oy);
    ASSERT_EQ(oh_set_double(inst, "gain", {2}), kOfxStatOK);
    ASSERT_EQ(oh_set_double(inst, "tint", {tint[0], tint[1], tint[2]}), kOfxStatOK);
    OhRenderResult r;
    ASSERT_EQ(oh_render(inst, 0, OhRenderOpts(), &r), kOfxStatOK) << what << ": " << r.error;
    EXPECT_EQ(r.bounds.x1, c.ox) << what;
    // The upper bound moves with the origin: -11 gives -11 + 30 = 19. The image keeps its size, so
    // the reference does not depend on the origin.
    EXPECT_EQ(r.bounds.y2, c.oy + 30) << what;
    // Counts writes into the unused bytes between rows; a render that walks past the end of a row
    // would show up here even when the visible pixels are right.
    EXPECT_EQ(r.pad_writes, 0) << what;
    expect_same(r.image, expected(40, 30, 0, c.n, 2, tint), 1e-6f, what.c_str());
    EXPECT_EQ(oh_live_images(inst), 0);
    oh_instance_destroy(inst);
    oh_host_destroy(h);
    // Both pointers are cleared because the objects are gone: the next turn loads new ones, and
    // after the last turn TearDown must find nothing left to destroy.
    inst = nullptr;
    h = nullptr;
  }
}

TEST_F(Host, RendersEveryPixelDepth) {
  struct Case {
    const char *depth, *name;
    // For integer depths the source is off by at most half a step, halved by the gain of 0.5, and
    // the output adds another half: 0.25 + 0.5 = 0.75 steps, just under 0.76. Half floats round
    // relative to the value, about 0.0005 each time, hence the relative limit of 0.0011.
    float tol, rel; /* two roundings: the source's and the output's */
    bool clamps;
  } cases[] = {{"byte", kOfxBitDepthByte, 0.76f / 255, 0, true},
               {"short", kOfxBitDepthShort, 0.76f / 65535, 0, true},
               {"half", kOfxBitDepthHalf, 1e-7f, 1.1e-3f, false},
               {"float", kOfxBitDepthFloat, 1e-6f, 0, false}};
  const double one[3] = {1, 1, 1};
  for (const Case &c : cases) {
    Load();
    Source("procedural:24x16", "RGBA", 0, 0, c.depth);
    oh_set_double(inst, "gain", {0.5});
    OhRenderResult r;
    ASSERT_EQ(oh_render(inst, 0, OhRenderOpts(), &r), kOfxStatOK) << c.depth << ": " << r.error;
    EXPECT_EQ(r.depth, c.name);
    NhImage src;
    nh_procedural(24, 16, 0, 4, &src);
    NhImage want = src;
    for (size_t k = 0; k < want.px.size(); k++) {
      float v = src.px[k];
      // Integer depths hold just 0 to 1, so the source is cut before the plug-in multiplies it. A
      // source value of 1.4 must become 1 and then 0.5; clamping after the gain would wrongly
      // expect 0.7.
      if (c.clamps) v = v < 0 ? 0 : v > 1 ? 1 : v;
      // Every fourth float is alpha, which the gain does not touch.
      want.px[k] = k % 4 == 3 ? v : v * 0.5f;
    }
    expect_same(r.image, want, c.tol, c.depth, c.rel);
    (void)one;
    oh_instance_destroy(inst);
    oh_host_destroy(h);
    inst = nullptr;
    h = nullptr;
  }
}

TEST_F(Host, RegionsFramesNeededIdentityAndDefaults) {
  Load();
  Source("procedural:64x48");
  const double one[3] = {1, 1, 1};
  OhRenderResult r;
  ASSERT_EQ(oh_render(inst, 5, OhRenderOpts(), &r), kOfxStatOK) << r.error;
  ASSERT_EQ(r.rois.size(), 1u);  // default: the render window
  EXPECT_EQ(r.rois[0].second.x2, 64);
  ASSERT_EQ(r.frames.size(), 1u);  // default: the current frame
  EXPECT_EQ(r.frames[0].second.min, 5);
  EXPECT_EQ(r.frames[0].second.max, 5);
  EXPECT_EQ(r.rod.x2, 64);

  oh_set_double(inst, "roiPad", {5});
  oh_set_int(inst, "lookback", {2});
  ASSERT_EQ(oh_render(inst, 5, OhRenderOpts(), &r), kOfxStatOK) << r.error;
  // The padding of 5 widens the 64 by 48 window on each side, so x starts at -5 and y ends at 48 +
  // 5 = 53. A lookback of 2 at frame 5 asks for frame 3.
  EXPECT_EQ(r.rois[0].second.x1, -5);
  EXPECT_EQ(r.rois[0].second.y2, 53);
  EXPECT_EQ(r.frames[0].second.min, 3);
  NhImage f3, f5;
  nh_procedural(64, 48, 3, 4, &f3);
  nh_procedural(64, 48, 5, 4, &f5);
  // Guards the next check: if the source looked the same at frames 3 and 5, a plug-in fetching the
  // wrong frame would still pass.
  ASSERT_NE(f3.px, f5.px);
  expect_same(r.image, f3, 0, "frame fetched 2 back");
  oh_set_int(inst, "lookback", {0});

  // a larger region of definition: the output pixels outside the source are zeros
  oh_set_double(inst, "grow", {4});
  ASSERT_EQ(oh_render(inst, 0, OhRenderOpts(), &r), kOfxStatOK) << r.error;
  EXPECT_EQ(r.bounds.x1, -4);
  EXPECT_EQ(r.bounds.x2, 68);
  ASSERT_EQ(r.image.w, 72);
  ASSERT_EQ(r.image.h, 56);
  NhImage src = expected(64, 48, 0, 4, 1, one);
  for (int k = 0; k < 4; k++) {
    EXPECT_EQ(r.image.px[k], 0.f);                                              // top-left corner
    // Growing by 4 on each side makes the output 64 + 8 = 72 wide and 48 + 8 = 56 high. The
    // source's first pixel then sits in row 4, column 4, which is float (4 * 72 + 4) * 4 = 1168.
    EXPECT_EQ(r.image.px[(4 * 72 + 4) * 4 + k], src.px[k]) << "first source pixel";
  }
  oh_set_double(inst, "grow", {0});

  // a smaller render window writes only the window
  OhRenderOpts o;
  o.has_window = true;
  o.window = OfxRectI{10, 10, 20, 20};
  ASSERT_EQ(oh_render(inst, 0, o, &r), kOfxStatOK) << r.error;
  EXPECT_EQ(r.image.px[0], 0.f);
  // Image rows are stored from the top while y counts upwards. The pixel x 15, y 15 is inside the
  // window and lies in row 48 - 1 - 15 = 32, so its first float is (32 * 64 + 15) * 4 = 8252.
  // Float 0 belongs to the top row, y 47, outside the window.
  int inside = ((48 - 1 - 15) * 64 + 15) * 4;
  EXPECT_EQ(r.image.px[inside], src.px[inside]);

  // render scale: half the pixels
  o = OhRenderOpts();
  o.scale = 0.5;
  ASSERT_EQ(oh_render(inst, 0, o, &r), kOfxStatOK) << r.error;
  EXPECT_EQ(r.image.w, 32);
  EXPECT_EQ(r.image.h, 24);

  // identity: the host copies the source instead of rendering
  oh_set_int(inst, "bypass", {1});
  // The renders above left render actions in the records, so they are cleared first; otherwise the
  // loop at the end would find those and fail.
  oh_clear_records(inst);
  ASSERT_EQ(oh_render(inst, 0, OhRenderOpts(), &r), kOfxStatOK) << r.error;
  EXPECT_TRUE(r.identity);
  EXPECT_EQ(r.identity_clip, "Source");
  expect_same(r.image, src, 0, "identity");
  for (const OhActionRecord &a : oh_actions(inst)) EXPECT_NE(a.action, kOfxImageEffectActionRender);
}

TEST_F(Host, OptionalClipIsUsedWhenConnected) {
  Load("general");
  Source("procedural:24x12");
  const OfxPropertySuiteV1 *ps = props_of(h);
  OfxPropertySetHandle cp = nullptr;
  int connected = -1;
  // The property set is fetched once and read again after each later clip setup, so the handle
  // must stay valid and show the clip's present state.
  ASSERT_EQ(effect_of(h)->clipGetPropertySet(oh_clip_handle(inst, "Matte"), &cp), kOfxStatOK);
  ps->propGetInt(cp, kOfxImageClipPropConnected, 0, &connected);
  EXPECT_EQ(connected, 0);
  const double one[3] = {1, 1, 1};
  OhRenderResult r;
  ASSERT_EQ(oh_render(inst, 0, OhRenderOpts(), &r), kOfxStatOK) << r.error;
  expect_same(r.image, expected(24, 12, 0, 4, 1, one), 0, "without the matte");

  OhClipSetup m;
  m.spec = "procedural:24x12";
  m.components = "Alpha";
  std::string err;
  ASSERT_EQ(oh_clip_setup(inst, "Matte", m, &err), 0) << err;
  ps->propGetInt(cp, kOfxImageClipPropConnected, 0, &connected);
  EXPECT_EQ(connected, 1);
  ASSERT_EQ(oh_render(inst, 0, OhRenderOpts(), &r), kOfxStatOK) << r.error;
  NhImage want = expected(24, 12, 0, 4, 1, one), matte;
  nh_procedural(24, 12, 0, 1, &matte);
  // The matte has one float per pixel and the picture four, so k / 4 finds the pixel: floats 4 to
  // 7 all use matte value 1. Alpha is multiplied as well.
  for (size_t k = 0; k < want.px.size(); k++) want.px[k] *= matte.px[k / 4];
  expect_same(r.image, want, 1e-6f, "with the matte");

  m.components = "XYZ";
  EXPECT_EQ(oh_clip_setup(inst, "Matte", m, &err), -1);
  m.components = "";
  m.depth = "double";
  EXPECT_EQ(oh_clip_setup(inst, "Matte", m, &err), -1);
  EXPECT_EQ(oh_clip_setup(inst, "Nope", m, &err), -1);
  m.depth = "";
  m.spec = "none";
  ASSERT_EQ(oh_clip_setup(inst, "Matte", m, &err), 0) << err;
  ps->propGetInt(cp, kOfxImageClipPropConnected, 0, &connected);
  EXPECT_EQ(connected, 0);
}

TEST_F(Host, CountsImagesThePluginDoesNotRelease) {
  Load();
  Source("procedural:16x16");
  const OfxImageEffectSuiteV1 *es = effect_of(h);
  // the suite itself: a second release of a handle is refused
  OfxPropertySetHandle img = nullptr;
  ASSERT_EQ(es->clipGetImage(oh_clip_handle(inst, "Source"), 0, nullptr, &img), kOfxStatOK);
  EXPECT_EQ(oh_live_images(inst), 1);
  EXPECT_EQ(es->clipReleaseImage(img), kOfxStatOK);
  EXPECT_EQ(es->clipReleaseImage(img), kOfxStatErrBadHandle);
  EXPECT_EQ(oh_live_images(inst), 0);

  std::string err;
  ASSERT_EQ(oh_set_text(inst, "mode", "Forget Release", NAN, &err), 0) << err;
  OhRenderResult r;
  ASSERT_EQ(oh_render(inst, 0, OhRenderOpts(), &r), kOfxStatOK) << r.error;
  OhCounters c = oh_counters(inst);
  EXPECT_EQ(c.images_leaked, 1);
  EXPECT_EQ(c.images_live, 1);
  // The hand-made fetch and release above are in both totals, so the difference shows just the
  // image that the render left behind.
  EXPECT_EQ(c.images_fetched - c.images_released, 1);
  ASSERT_EQ(oh_render(inst, 1, OhRenderOpts(), &r), kOfxStatOK);
  EXPECT_EQ(oh_counters(inst).images_leaked, 2);  // each leak counted once
  // Without this, TearDown would report the two images left behind on purpose.
  expect_leak = true;
}

TEST_F(Host, MultiThreadSuiteRunsRealThreads) {
  cfg.cpus = 4;
  Load();
  Source("procedural:32x32");
  // The thread statistics take no host and so are shared by the whole process; without the reset,
  // calls from earlier tests would be counted here.
  oh_thread_stats_reset();
  OhRenderResult r;
  ASSERT_EQ(oh_render(inst, 0, OhRenderOpts(), &r), kOfxStatOK) << r.error;  // the plug-in checks the suite
  OhThreadStats ts = oh_thread_stats();
  EXPECT_EQ(ts.calls, 1);
  EXPECT_EQ(ts.threads, 4);

  const OfxMultiThreadSuiteV1 *mt = threads_of(h);
  unsigned n = 0;
  mt->multiThreadNumCPUs(&n);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(mt->multiThreadIsSpawnedThread(), 0);
  // Shared by the worker threads: the mutex guards both sets, the failure count is atomic, and the
  // suite pointer travels along because the thread function cannot capture it.
  struct Seen {
    std::mutex mu;
    std::set<unsigned> idx;
    std::set<std::thread::id> ids;
    std::atomic<int> bad{0};
    const OfxMultiThreadSuiteV1 *mt;
  } seen;
  seen.mt = mt;
  // Captures nothing, so it converts to the plain function pointer the suite expects; its data
  // comes through the last argument.
  auto fn = [](unsigned i, unsigned count, void *arg) {
    Seen *s = static_cast<Seen *>(arg);
    // 99 is no valid index among six threads, so a call that left it unset would be counted as
    // bad.
    unsigned me = 99;
    s->mt->multiThreadIndex(&me);
    if (me != i || count != 6 || !s->mt->multiThreadIsSpawnedThread()) s->bad++;
    std::lock_guard<std::mutex> l(s->mu);
    s->idx.insert(i);
    s->ids.insert(std::this_thread::get_id());
  };
  // Six threads are asked for although the host reports 4 processors, and each must be told 6. The
  // call returns after the workers are done, so the sets on this stack can then be read without
  // the lock.
  ASSERT_EQ(mt->multiThread(fn, 6, &seen), kOfxStatOK);
  EXPECT_EQ(seen.bad, 0);
  EXPECT_EQ(seen.idx.size(), 6u);
  EXPECT_EQ(seen.ids.size(), 6u);
  EXPECT_FALSE(seen.ids.count(std::this_thread::get_id()));

  OfxMutexHandle m;
  ASSERT_EQ(mt->mutexCreate(&m, 1), kOfxStatOK);  // created locked once
  OfxStatus other = kOfxStatOK;
  // Tried from a second thread because the mutex is recursive: the owner's own attempt would
  // succeed. Joining at once makes it safe to read the result.
  std::thread([&] { other = mt->mutexTryLock(m); }).join();
  EXPECT_EQ(other, kOfxStatFailed);
  // The count goes from 1 to 2 here and back to 0 with the two unlocks, so the third unlock must
  // be refused.
  EXPECT_EQ(mt->mutexLock(m), kOfxStatOK);  // recursive
  EXPECT_EQ(mt->mutexUnLock(m), kOfxStatOK);
  EXPECT_EQ(mt->mutexUnLock(m), kOfxStatOK);
  EXPECT_EQ(mt->mutexUnLock(m), kOfxStatErrValue);  // not held
  // Shows that the mutex is really free again. The unlock has to happen on this same thread, since
  // the lock belongs to the thread that took it.
  std::thread([&] {
    other = mt->mutexTryLock(m);
    if (other == kOfxStatOK) mt->mutexUnLock(m);
  }).join();
  EXPECT_EQ(other, kOfxStatOK);
  EXPECT_EQ(mt->mutexDestroy(m), kOfxStatOK);
  EXPECT_EQ(mt->mutexLock(m), kOfxStatErrBadHandle);
}

TEST_F(Host, RecordsMessagesAndFailsCleanly) {
  Load();
  Source("procedural:16x16");
  std::string err;
  // Text can name a choice by its index: 2 is the third option, Fail, which another test sets by
  // its name.
  ASSERT_EQ(oh_set_text(inst, "mode", "2", NAN, &err), 0) << err;
  OhRenderResult r;
  EXPECT_EQ(oh_render(inst, 0, OhRenderOpts(), &r), kOfxStatFailed);
  EXPECT_NE(r.error.find("kOfxStatFailed"), std::string::npos);
  EXPECT_TRUE(has_message(h, "message", "host.fail", "HostTest failed on purpose"));
  std::vector<OhMessageRecord> m = oh_messages(h);
  EXPECT_EQ(m.back().type, kOfxMessageError);
  const OfxMessageSuiteV2 *m2 = static_cast<const OfxMessageSuiteV2 *>(oh_fetch_suite(h, kOfxMessageSuite, 2));
  // The host answers a question with yes by itself, as nobody is there to reply. The text is a
  // format string, so the record must hold the finished "sure now?".
  EXPECT_EQ(m2->message(oh_effect_handle(inst), kOfxMessageQuestion, "q", "sure %s?", "now"), kOfxStatReplyYes);
  EXPECT_EQ(m2->clearPersistentMessage(oh_effect_handle(inst)), kOfxStatOK);
  m = oh_messages(h);
  // Clearing adds a record of its own, so the question is the last but one.
  EXPECT_EQ(m[m.size() - 2].text, "sure now?");
  EXPECT_EQ(m.back().kind, "clear");
}

TEST_F(Host, OverlayDrawsAndDragsThroughTheDrawSuite) {
  Load();
  Source("procedural:64x48");
  ASSERT_TRUE(oh_has_overlay(h));
  OhOverlayView v;
  v.pixel_scale[0] = v.pixel_scale[1] = 2;
  ASSERT_EQ(oh_overlay_draw(inst, 0, &v), kOfxStatOK);
  std::vector<OhDrawCall> d = oh_draw_calls(inst);
  // Fatal, because the checks below index the calls by position; the order of drawing is part of
  // what is tested.
  ASSERT_EQ(d.size(), 7u);
  EXPECT_EQ(d[0].op, OH_DRAW_GET_COLOUR);
  EXPECT_EQ(d[1].op, OH_DRAW_COLOUR);
  EXPECT_EQ(d[1].colour.g, 0.5f);
  EXPECT_EQ(d[2].width, 2.0f);
  EXPECT_EQ(d[3].stipple, kOfxDrawLineStipplePatternDash);
  EXPECT_EQ(d[4].primitive, kOfxDrawPrimitiveLines);
  ASSERT_EQ(d[4].points.size(), 4u);
  EXPECT_EQ(d[4].points[0].x, 32 - 20);  // centre (0.5, 0.5) of 64 x 48, arms 10 pixels at scale 2
  EXPECT_EQ(d[4].points[0].y, 24);
  EXPECT_EQ(d[5].primitive, kOfxDrawPrimitiveLineLoop);
  EXPECT_EQ(d[6].text, "center");
  EXPECT_EQ(d[6].points[0].x, 32 + 24);

  EXPECT_EQ(oh_overlay_pen(inst, OH_PEN_DOWN, 0, 0, 0), kOfxStatReplyDefault);  // far from the crosshair
  // The centre is at 32,24 and is grabbed at 33,25, one unit off. Letting go at 49,37 is a move of
  // 16,12, so the centre ends at 48,36, or 0.75 in both normalised directions. Jumping to the pen
  // would give 49,37 instead.
  ASSERT_EQ(oh_overlay_pen(inst, OH_PEN_DOWN, 33, 25, 0), kOfxStatOK);
  ASSERT_EQ(oh_overlay_pen(inst, OH_PEN_MOTION, 41, 31, 0), kOfxStatOK);
  ASSERT_EQ(oh_overlay_pen(inst, OH_PEN_UP, 49, 37, 0), kOfxStatOK);
  std::vector<double> c;
  oh_get_values(inst, "center", NAN, &c);
  EXPECT_DOUBLE_EQ(c[0], 48.0 / 64);
  EXPECT_DOUBLE_EQ(c[1], 36.0 / 48);
  std::vector<OhEditRecord> e = oh_edits(inst);
  // The whole drag is one undo step: a single begin and a single end, however many motions lie
  // between.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].label, "HostTest drag");
  // Three matches the pen events the overlay accepted; the press far from the crosshair asked for
  // no redraw.
  EXPECT_EQ(oh_counters(inst).redraws, 3);
  std::vector<OhChangeRecord> ch = oh_changes(inst);
  ASSERT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch[0].reason, kOfxChangePluginEdited);

  // an animated parameter gets a key at the pen's time
  ASSERT_EQ(oh_set_double(inst, "center", {0.5, 0.5}, 0), kOfxStatOK);
  // The centre has just been put back to 0.5,0.5, so the pen lands exactly on it. The pen's time
  // is 6 and the set above keyed time 0, which makes two keys.
  ASSERT_EQ(oh_overlay_pen(inst, OH_PEN_DOWN, 32, 24, 6), kOfxStatOK);
  ASSERT_EQ(oh_overlay_pen(inst, OH_PEN_UP, 16, 24, 6), kOfxStatOK);
  EXPECT_EQ(oh_num_keys(inst, "center"), 2);
}

TEST(HostOverlay, DrawsNothingWithoutTheDrawSuite) {
  OhConfig cfg;
  // The -1 stands where a version number would, so the suite is withheld whatever version is asked
  // for; the fault table below also uses a real version.
  cfg.faults.withhold_suites.push_back({kOfxDrawSuite, -1});
  OhHost *h = oh_host_create(cfg);
  std::string err;
  ASSERT_EQ(oh_host_load(h, HOST_TEST_BUNDLE, &err), kOfxStatOK) << err;
  OhInstance *inst = oh_instance_create(h, "filter", nullptr, &err);
  ASSERT_TRUE(inst) << err;
  EXPECT_EQ(oh_overlay_draw(inst, 0), kOfxStatReplyDefault);  // no draw suite, no draw context
  EXPECT_TRUE(oh_draw_calls(inst).empty());
  oh_host_destroy(h);
}

// The switch further down picks its checks by the position in this table, so adding or moving an
// entry means renumbering the cases. Each setup changes a fresh configuration before the host is
// made.
TEST(HostFaults, InjectedFailures) {
  struct Case {
    const char *what;
    void (*setup)(OhConfig *);
  } cases[] = {
      {"param suite withheld", [](OhConfig *c) { c->faults.withhold_suites.push_back({kOfxParameterSuite, 1}); }},
      {"optional suites withheld",
       [](OhConfig *c) {
         c->faults.withhold_suites.push_back({kOfxMultiThreadSuite, -1});
         c->faults.withhold_suites.push_back({kOfxMessageSuite, -1});
         c->faults.withhold_suites.push_back({kOfxMemorySuite, -1});
       }},
      {"edit blocks withheld",
       [](OhConfig *c) {
         c->faults.withhold_functions.push_back({kOfxParameterSuite, "paramEditBegin"});
         c->faults.withhold_functions.push_back({kOfxParameterSuite, "paramEditEnd"});
       }},
      {"gain and the first definition refused",
       [](OhConfig *c) {
         c->faults.refuse_params.push_back("gain");
         // Counts from 0, so the very first definition, grpMain, is refused along with gain. That
         // leaves 21 - 2 = 19 parameters, and refusing Matte leaves 2 of the 3 clips.
         c->faults.refuse_param_nth = 0;
         c->faults.refuse_clips.push_back("Matte");
       }},
      {"source image refused", [](OhConfig *c) { c->faults.refuse_images.push_back({"Source", true, 0}); }},
      {"source image refused at frame 3", [](OhConfig *c) { c->faults.refuse_images.push_back({"Source", false, 3}); }},
      {"output clip handle fails", [](OhConfig *c) { c->faults.fail_clip_handles.push_back("Output"); }},
  };
  for (size_t k = 0; k < sizeof cases / sizeof cases[0]; k++) {
    SCOPED_TRACE(cases[k].what);
    OhConfig cfg;
    cases[k].setup(&cfg);
    OhHost *h = oh_host_create(cfg);
    std::string err;
    OfxStatus st = oh_host_load(h, HOST_TEST_BUNDLE, &err);
    // Without the parameter suite the plug-in refuses to load, so there is no instance to test;
    // the host must still be destroyed before moving on.
    if (k == 0) {
      EXPECT_EQ(st, kOfxStatErrMissingHostFeature);
      oh_host_destroy(h);
      continue;
    }
    ASSERT_EQ(st, kOfxStatOK) << err;
    OhInstance *inst = oh_instance_create(h, "general", nullptr, &err);
    ASSERT_TRUE(inst) << err;
    OhClipSetup s;
    s.spec = "procedural:16x8";
    ASSERT_EQ(oh_clip_setup(inst, "Source", s, &err), 0) << err;
    OhRenderResult r;
    OfxStatus rs = oh_render(inst, 0, OhRenderOpts(), &r);
    switch (k) {
      case 1:
        EXPECT_EQ(rs, kOfxStatOK) << r.error;
        EXPECT_EQ(oh_press(inst, "bump", 0), kOfxStatOK);
        EXPECT_TRUE(oh_messages(h).empty());
        break;
      case 2:
        EXPECT_EQ(oh_press(inst, "bump", 0), kOfxStatOK);
        EXPECT_TRUE(oh_edits(inst).empty());
        // The press writes plain values, so no keys appear on count even when the edit block
        // functions are missing.
        EXPECT_EQ(oh_num_keys(inst, "count"), 0);
        break;
      case 3: {
        OhEffectInfo e;
        oh_effect_info(h, "general", &e);
        EXPECT_EQ(e.params.size(), 19u);
        for (const OhParamInfo &p : e.params) EXPECT_TRUE(p.name != "gain" && p.name != "grpMain");
        EXPECT_EQ(e.clips.size(), 2u);
        EXPECT_EQ(rs, kOfxStatOK);  // the plug-in reads the missing gain as 1
        break;
      }
      case 4:
        EXPECT_EQ(rs, kOfxStatFailed);
        EXPECT_NE(r.error.find("refused"), std::string::npos) << r.error;
        EXPECT_TRUE(has_message(h, "message", "host.source", "HostTest: no Source image"));
        break;
      case 5:
        EXPECT_EQ(rs, kOfxStatOK);
        // The fault is tied to frame 3: frame 0 rendered before it and frame 4 must render after
        // it, so one failed render must not spoil the next.
        EXPECT_EQ(oh_render(inst, 3, OhRenderOpts(), &r), kOfxStatFailed);
        EXPECT_EQ(oh_render(inst, 4, OhRenderOpts(), &r), kOfxStatOK);
        break;
      case 6: EXPECT_EQ(rs, kOfxStatFailed); break;
    }
    // Holds for the failed renders too: whatever was fetched before the failure has to be
    // released.
    EXPECT_EQ(oh_live_images(inst), 0);
    oh_host_destroy(h);
  }
}

// Stand-in Metal hooks: buffers are copies of the host's memory blocks.
struct FakeMetal {
  FakeMtlQueue queue{FAKE_MTL_QUEUE_MAGIC};
  // One counter per hook, so a test can check that wraps and releases balance and that results are
  // copied back.
  int queues = 0, wraps = 0, unwraps = 0, releases = 0, finishes = 0;
};

// Returns the address of a member, not a new object, so the FakeMetal must outlive any use of the
// queue by the host and is not freed through this pointer.
void *fm_create_queue(void *u) {
  FakeMetal *f = static_cast<FakeMetal *>(u);
  f->queues++;
  return &f->queue;
}
// The buffer is a copy and not a view of the host's memory, so what the plug-in writes to it stays
// invisible to the host until fm_unwrap. An empty block still gets one byte, while bytes keeps the
// true size of 0.
void *fm_wrap(void *u, void *data, size_t bytes) {
  static_cast<FakeMetal *>(u)->wraps++;
  FakeMtlBuffer *b = new FakeMtlBuffer{FAKE_MTL_BUFFER_MAGIC, new unsigned char[bytes ? bytes : 1], bytes};
  memcpy(b->contents, data, bytes);
  return b;
}
// Copies the buffer's contents back to the host's memory, limited to the smaller of the two sizes
// so that neither block is overrun. It frees nothing; fm_release does that.
void fm_unwrap(void *u, void *buffer, void *data, size_t bytes) {
  static_cast<FakeMetal *>(u)->unwraps++;
  FakeMtlBuffer *b = static_cast<FakeMtlBuffer *>(buffer);
  memcpy(data, b->contents, bytes < b->bytes ? bytes : b->bytes);
}
// Frees what fm_wrap allocated: the contents first, cast back to the type they were allocated as,
// then the struct that holds the pointer to them.
void fm_release(void *u, void *buffer) {
  static_cast<FakeMetal *>(u)->releases++;
  FakeMtlBuffer *b = static_cast<FakeMtlBuffer *>(buffer);
  delete[] static_cast<unsigned char *>(b->contents);
  delete b;
}
void fm_finish(void *u, void *) { static_cast<FakeMetal *>(u)->finishes++; }

TEST_F(Host, AnOutputWithoutPixelsGivesAnEmptyPicture) {
  Load();
  Source("procedural:16x8");
  // Covers zero width, zero height and both at once, the last away from the origin.
  for (const OfxRectI &b : {OfxRectI{0, 0, 0, 8}, OfxRectI{0, 0, 16, 0}, OfxRectI{4, 2, 4, 2}}) {
    OhRenderOpts o;
    o.has_output_bounds = true;
    o.output_bounds = b;
    o.has_window = true;
    o.window = b;
    OhRenderResult r;
    // The status is not checked on purpose of this test: what is fixed is that the picture comes
    // back without pixels.
    oh_render(inst, 0, o, &r);
    EXPECT_TRUE(r.image.px.empty());
  }
}

TEST_F(Host, RecordsStayBoundedOverALongSessionOfEdits) {
  Load();
  // Each edit records at least one change and three actions, begin, changed and end. Staying under
  // 75000 records after 150000 edits is only possible if old ones are dropped.
  const int n = 150000;
  for (int i = 0; i < n; i++) ASSERT_EQ(oh_set_int(inst, "count", {i % 100}), kOfxStatOK);
  std::vector<OhChangeRecord> c = oh_changes(inst);
  std::vector<OhActionRecord> a = oh_actions(inst);
  ASSERT_FALSE(c.empty());
  EXPECT_LT(c.size(), (size_t)n / 2);
  EXPECT_LT(a.size(), (size_t)n / 2);
  // The latest edit is the last record, with its status.
  EXPECT_EQ(c.back().name, "count");
  EXPECT_EQ(c.back().reason, kOfxChangeUserEdited);
  EXPECT_EQ(c.back().status, kOfxStatReplyDefault);  // what the test plug-in answers
  EXPECT_EQ(a.back().action, kOfxActionEndInstanceChanged);
  oh_clear_records(inst);
  // An edit after clearing must start a new list, and its status must land in that first record,
  // not at a place counted from the old list.
  ASSERT_EQ(oh_set_int(inst, "count", {5}), kOfxStatOK);
  ASSERT_EQ(oh_changes(inst).size(), 1u);
  EXPECT_EQ(oh_changes(inst)[0].status, kOfxStatReplyDefault);
}

TEST_F(Host, EditsWhileAPluginThreadReadsAtTheCurrentTime) {
  Load();
  Source("procedural:8x8");
  const OfxParameterSuiteV1 *ps = params_of(h);
  OfxParamHandle g = oh_param_handle(inst, "gain");
  ASSERT_TRUE(g);
  std::atomic<bool> stop{false};
  // Reads the gain without pause while the main thread below edits it. No value is checked: the
  // test is that both run to the end, and a thread checker would report unguarded access.
  std::thread reader([&] {
    double v = 0;
    while (!stop.load()) ps->paramGetValue(g, &v);
  });
  // Values run from 1 to 5 and key times from 0 to 6, so the reader meets a key list that is being
  // added to at first and overwritten later.
  for (int i = 0; i < 3000; i++) oh_set_double(inst, "gain", {1.0 + i % 5}, (double)(i % 7));
  stop = true;
  // The thread uses this stack's variables and the instance's parameter, so it must end before the
  // body returns and TearDown destroys the instance.
  reader.join();
}

TEST_F(Host, MetalOnlyForAnEffectThatDeclaresIt) {
  FakeMetal fm;
  OhMetalHooks hooks{&fm, fm_create_queue, nullptr, fm_wrap, fm_unwrap, fm_release, fm_finish};
  cfg.metal = &hooks;
  // Set just around Load, so the plug-in has to look at it while it is being loaded and described.
  // It is removed straight after, so later tests see Metal declared again.
  setenv("NARV_HOST_TEST_NO_METAL", "1", 1);
  Load();
  unsetenv("NARV_HOST_TEST_NO_METAL");
  Source("procedural:20x10");
  OhRenderOpts o;
  o.metal = true;
  OhRenderResult r;
  oh_clear_records(inst);
  EXPECT_EQ(oh_render(inst, 0, o, &r), kOfxStatErrUnsupported);
  EXPECT_NE(r.error.find("declares no Metal"), std::string::npos) << r.error;
  for (const OhActionRecord &a : oh_actions(inst)) EXPECT_NE(a.action, kOfxImageEffectActionRender);
  // The refusal comes before any image is wrapped, so there is nothing to undo.
  EXPECT_EQ(fm.wraps, 0);
  // Only on purpose, and then it is the effect's to refuse or cope.
  o.metal_breaking_contract = true;
  EXPECT_EQ(oh_render(inst, 0, o, &r), kOfxStatOK) << r.error;
  // One wrap for the source image and one for the output.
  EXPECT_EQ(fm.wraps, 2);
  oh_host_destroy(h);  // before the hooks' user data goes
  h = nullptr;
  // The FakeMetal is local to this body and gone by the time TearDown runs, so the host is
  // destroyed here and both pointers are cleared to keep TearDown off them.
  inst = nullptr;
}

TEST_F(Host, MetalSeamHandsOverQueueAndBuffers) {
  FakeMetal fm;
  OhMetalHooks hooks{&fm, fm_create_queue, nullptr, fm_wrap, fm_unwrap, fm_release, fm_finish};
  cfg.metal = &hooks;
  Load();
  Source("procedural:20x10");
  oh_set_double(inst, "gain", {3});
  OhRenderOpts o;
  o.metal = true;
  OhRenderResult r;
  ASSERT_EQ(oh_render(inst, 0, o, &r), kOfxStatOK) << r.error;  // the plug-in checks the queue and buffers
  const double one[3] = {1, 1, 1};
  expect_same(r.image, expected(20, 10, 0, 4, 3, one), 1e-6f, "metal render");
  EXPECT_EQ(fm.queues, 1);
  EXPECT_EQ(fm.wraps, 2);
  // Source and output are both wrapped, but just the output is copied back, since the source is
  // only read. As the buffers are copies, the right picture above also proves that this copy
  // happened.
  EXPECT_EQ(fm.unwraps, 1);
  EXPECT_EQ(fm.releases, 2);
  EXPECT_EQ(fm.finishes, 1);
  char *s = nullptr;
  props_of(h)->propGetString(oh_host_props(h), kOfxImageEffectPropMetalRenderSupported, 0, &s);
  EXPECT_STREQ(s, "true");
  // negative row bytes cannot be Metal buffers: the plug-in refuses
  o.rows = OH_ROWS_NEG;
  EXPECT_EQ(oh_render(inst, 0, o, &r), kOfxStatErrUnsupported);
  // The refused render must give back its buffers as well. Comparing the two counters avoids
  // depending on how many images it wrapped.
  EXPECT_EQ(fm.releases, fm.wraps);
  oh_host_destroy(h);  // before the hooks' user data goes
  h = nullptr;
  inst = nullptr;
}

// An image that cannot be wrapped as a Metal buffer (memory pressure) is never
// handed over as CPU memory: a Source fetch fails, an Output fails the render
// before the plug-in runs.
TEST_F(Host, FailedMetalWrapFailsTheRender) {
  FakeMetal fm;
  OhMetalHooks hooks{&fm, fm_create_queue, nullptr, fm_wrap, fm_unwrap, fm_release, fm_finish};
  cfg.metal = &hooks;
  for (const char *clip : {"Source", "Output", "*"}) {
    SCOPED_TRACE(clip);
    cfg.faults.fail_wraps = {clip};
    Load();
    Source("procedural:20x10");
    OhRenderOpts o;
    o.metal = true;
    OhRenderResult r;
    oh_clear_records(inst);
    EXPECT_EQ(oh_render(inst, 0, o, &r), kOfxStatFailed);
    bool rendered = false;
    for (const OhActionRecord &a : oh_actions(inst)) rendered |= a.action == kOfxImageEffectActionRender;
    // A source is wrapped when the plug-in fetches it, so by then the render action has started.
    // The output is wrapped beforehand, so its failure, alone or through the star, keeps the
    // action from being sent.
    EXPECT_EQ(rendered, std::string(clip) == "Source");
    if (std::string(clip) != "Source") {
      EXPECT_NE(r.error.find("could not be wrapped"), std::string::npos) << r.error;
    }
    EXPECT_EQ(oh_live_images(inst), 0);
    // Holds over all turns of the loop, as the counters are not reset: an image wrapped before the
    // failing one must still be released.
    EXPECT_EQ(fm.releases, fm.wraps);
    oh_host_destroy(h);
    h = nullptr;
    inst = nullptr;
  }
  cfg.metal = nullptr;  // the hooks go out of scope here
}

TEST(HostMetal, RefusedWithoutHooks) {
  OhConfig cfg;
  OhHost *h = oh_host_create(cfg);
  std::string err;
  ASSERT_EQ(oh_host_load(h, HOST_TEST_BUNDLE, &err), kOfxStatOK) << err;
  OhInstance *inst = oh_instance_create(h, "filter", nullptr, &err);
  ASSERT_TRUE(inst);
  OhRenderOpts o;
  o.metal = true;
  OhRenderResult r;
  // A host without hooks reports a missing host feature, a different status from the unsupported
  // given when it is the effect that declares no Metal.
  EXPECT_EQ(oh_render(inst, 0, o, &r), kOfxStatErrMissingHostFeature);
  EXPECT_NE(r.error.find("no Metal hooks"), std::string::npos);
  oh_host_destroy(h);
}

TEST(HostLoad, BadBundlesGiveOneLine) {
  char junk[] = "/tmp/ofxhost_junk_XXXXXX";
  int fd = mkstemp(junk);
  ASSERT_GE(fd, 0);
  // Writes the 13 characters without a terminating zero, enough for a file that exists but is no
  // shared library.
  ASSERT_EQ(write(fd, "not a plug-in", 13), 13);
  close(fd);
  // Three stages of loading fail in turn: the path does not exist, the directory lacks the binary,
  // whose expected name is taken from the directory's own, and the file is there but cannot be
  // loaded.
  struct Case {
    const char *path, *want;
  } cases[] = {{"/nonexistent/X.ofx.bundle", "no such bundle"},
               {"/tmp", "no Contents/Linux-x86-64/tmp.ofx"},
               {junk, "cannot load"}};
  for (const Case &c : cases) {
    OhHost *h = oh_host_create(OhConfig());
    std::string err;
    EXPECT_EQ(oh_host_load(h, c.path, &err), -1) << c.path;
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), std::string::npos);
    // A host whose load failed must still refuse an instance with a null result, and be fit to
    // destroy.
    EXPECT_EQ(oh_instance_create(h, "filter", nullptr, &err), nullptr);
    oh_host_destroy(h);
  }
  unlink(junk);
}

}  // namespace
