// The NARV Vistrel bundle through the test host: one plug-in and its record,
// Load's suites, Describe's properties, Metal offered only where a device can
// be created, instance data, the default answer to every other action; and
// the host's Metal hooks over the stand-in.
#include "ofxhost.h"
#include "ofxhost_testutil.h"

#ifdef VISTREL_METAL_SIM
#include "metal_sim.h"
#include "nr.h"
#include "ofxhost_metal.h"
#endif

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

typedef OhHostPtr HostPtr;

// A host with cfg loaded with bundle; status of the load in *st.
HostPtr load(const OhConfig &cfg, const char *bundle, OfxStatus *st)
{
    HostPtr h(oh_host_create(cfg));
    std::string err;
    *st = oh_host_load(h.get(), bundle, &err);
    EXPECT_NE(*st, -1) << err;
    return h;
}

// The plug-in's own entry points, reached directly (the module the host
// loaded, or a fresh one).
struct Raw {
    void *dl = nullptr;
    OfxGetNumberOfPluginsFn count = nullptr;
    OfxGetPluginFn get = nullptr;
    Raw()
    {
        dl = dlopen(VISTREL_BINARY, RTLD_NOW | RTLD_LOCAL);
        if (dl) {
            count = reinterpret_cast<OfxGetNumberOfPluginsFn>(dlsym(dl, "OfxGetNumberOfPlugins"));
            get = reinterpret_cast<OfxGetPluginFn>(dlsym(dl, "OfxGetPlugin"));
        }
    }
    ~Raw()
    {
        if (dl)
            dlclose(dl);
    }
};

TEST(Vistrel, OnePluginAndItsRecord)
{
    Raw raw;
    ASSERT_NE(raw.dl, nullptr) << dlerror();
    ASSERT_TRUE(raw.count && raw.get);
    EXPECT_EQ(raw.count(), 1);
    EXPECT_EQ(raw.get(1), nullptr);
    EXPECT_EQ(raw.get(-1), nullptr);
    OfxPlugin *p = raw.get(0);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->pluginApi, "OfxImageEffectPluginAPI");
    EXPECT_EQ(p->apiVersion, 1);
    EXPECT_STREQ(p->pluginIdentifier, "com.narv.Vistrel");
    EXPECT_EQ(p->pluginVersionMajor, 1u);
    EXPECT_EQ(p->pluginVersionMinor, 3u);
    ASSERT_TRUE(p->setHost && p->mainEntry);
    // Without a host, Load reports a missing host feature and nothing else
    // touches the (absent) suites.
    p->setHost(nullptr);
    EXPECT_EQ(p->mainEntry(kOfxActionLoad, nullptr, nullptr, nullptr), kOfxStatErrMissingHostFeature);
    EXPECT_EQ(p->mainEntry(kOfxActionDescribe, nullptr, nullptr, nullptr), kOfxStatReplyDefault);
    EXPECT_EQ(p->mainEntry(kOfxActionUnload, nullptr, nullptr, nullptr), kOfxStatOK);

    // The host sees the same record.
    OfxStatus st;
    HostPtr h = load(OhConfig(), VISTREL_BUNDLE, &st);
    ASSERT_EQ(st, kOfxStatOK);
    OhPluginInfo info = oh_plugin_info(h.get());
    EXPECT_EQ(info.count, 1);
    EXPECT_EQ(info.index, 0);
    EXPECT_EQ(info.api, "OfxImageEffectPluginAPI");
    EXPECT_EQ(info.api_version, 1);
    EXPECT_EQ(info.id, "com.narv.Vistrel");
    EXPECT_EQ(info.major, 1u);
    EXPECT_EQ(info.minor, 3u);
}

TEST(Vistrel, LoadFetchesItsSuitesAndNeedsThreeOfThem)
{
    {
        OfxStatus st;
        HostPtr h = load(OhConfig(), VISTREL_BUNDLE, &st);
        ASSERT_EQ(st, kOfxStatOK);
        std::vector<OhSuiteFetch> f = oh_suite_fetches(h.get());
        const char *order[] = {"OfxImageEffectSuite", "OfxPropertySuite", "OfxParameterSuite",
                               "OfxMultiThreadSuite"};
        ASSERT_GE(f.size(), 4u);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(f[i].name, order[i]);
            EXPECT_EQ(f[i].version, 1);
        }
    }
    struct Case {
        const char *suite, *member;  // member nullptr: the whole suite
        OfxStatus status;
    };
    const Case cases[] = {
        {"OfxImageEffectSuite", nullptr, kOfxStatErrMissingHostFeature},
        {"OfxPropertySuite", nullptr, kOfxStatErrMissingHostFeature},
        {"OfxParameterSuite", nullptr, kOfxStatErrMissingHostFeature},
        {"OfxMultiThreadSuite", nullptr, kOfxStatOK},  // optional
        {"OfxImageEffectSuite", "getPropertySet", kOfxStatErrMissingHostFeature},
        {"OfxPropertySuite", "propSetPointer", kOfxStatErrMissingHostFeature},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.suite) + (c.member ? std::string(".") + c.member : ""));
        OhConfig cfg;
        if (c.member)
            cfg.faults.withhold_functions.push_back({c.suite, c.member});
        else
            cfg.faults.withhold_suites.push_back({c.suite, -1});
        OfxStatus st;
        HostPtr h = load(cfg, VISTREL_BUNDLE, &st);
        EXPECT_EQ(st, c.status);
    }
}

void expect_description(OhHost *h, const char *metal)
{
    OhEffectInfo e;
    ASSERT_EQ(oh_effect_info(h, "filter", &e), kOfxStatOK);
    EXPECT_EQ(e.label, "NARV Vistrel");
    EXPECT_EQ(e.grouping, "NARV Orvanta");
    EXPECT_EQ(e.description.rfind("NARV Vistrel 1.3 - NARV Orvanta (Metal GPU): recording formats", 0),
              0u);
    EXPECT_NE(e.description.find("filmed by the Macro Camera. Free."), std::string::npos);
    EXPECT_EQ(e.contexts,
              (std::vector<std::string>{"OfxImageEffectContextFilter", "OfxImageEffectContextGeneral"}));
    EXPECT_EQ(e.depths, (std::vector<std::string>{"OfxBitDepthFloat"}));
    EXPECT_EQ(e.tiles, 0);
    EXPECT_EQ(e.multi_res, 1);
    EXPECT_EQ(e.temporal, 1);
    EXPECT_EQ(e.single_instance, 0);
    EXPECT_EQ(e.host_frame_threading, 0);
    EXPECT_EQ(e.thread_safety, "OfxImageEffectRenderFullySafe");
    EXPECT_EQ(e.overlay_v1, 1);  // the viewer overlay, both interact versions
    EXPECT_EQ(e.overlay_v2, 1);
    EXPECT_EQ(e.metal, metal);
}

TEST(Vistrel, DescribeOffersMetalOnlyWhereADeviceCanBeCreated)
{
    OfxStatus st;
#ifdef VISTREL_METAL_SIM
    {
        SCOPED_TRACE("stand-in");
        HostPtr h = load(OhConfig(), VISTREL_BUNDLE, &st);
        ASSERT_EQ(st, kOfxStatOK);
        expect_description(h.get(), "true");
    }
    {
        SCOPED_TRACE("stand-in without a device");
        metal_sim_inject(MSIM_INJECT_NO_DEVICE, 0, -1);
        HostPtr h = load(OhConfig(), VISTREL_BUNDLE, &st);
        metal_sim_inject_clear();
        ASSERT_EQ(st, kOfxStatOK);
        expect_description(h.get(), "false");
    }
#endif
    {
        SCOPED_TRACE("no stand-in");
        HostPtr h = load(OhConfig(), VISTREL_NOMETAL_BUNDLE, &st);
        ASSERT_EQ(st, kOfxStatOK);
        expect_description(h.get(), "false");
    }
}

TEST(Vistrel, InstanceDataLivesFromCreateToDestroy)
{
    OfxStatus st;
    HostPtr h = load(OhConfig(), VISTREL_BUNDLE, &st);
    ASSERT_EQ(st, kOfxStatOK);
    std::string err;
    OhInstance *inst = oh_instance_create(h.get(), "filter", &st, &err);
    ASSERT_NE(inst, nullptr) << err;
    const OfxPropertySuiteV1 *ps =
        static_cast<const OfxPropertySuiteV1 *>(oh_fetch_suite(h.get(), kOfxPropertySuite, 1));
    ASSERT_NE(ps, nullptr);
    void *data = nullptr;
    ASSERT_EQ(ps->propGetPointer(oh_instance_props(inst), kOfxPropInstanceData, 0, &data), kOfxStatOK);
    EXPECT_NE(data, nullptr);

    // DestroyInstance frees the block and clears the property; a second one
    // (the host's own, below) finds nothing and still answers 0.
    Raw raw;
    ASSERT_TRUE(raw.get);
    OfxPlugin *p = raw.get(0);
    EXPECT_EQ(p->mainEntry(kOfxActionDestroyInstance, oh_effect_handle(inst), nullptr, nullptr),
              kOfxStatOK);
    ASSERT_EQ(ps->propGetPointer(oh_instance_props(inst), kOfxPropInstanceData, 0, &data), kOfxStatOK);
    EXPECT_EQ(data, nullptr);
    oh_instance_destroy(inst);

    // A second instance gets a block of its own.
    OhInstance *a = oh_instance_create(h.get(), "general", &st, &err);
    OhInstance *b = oh_instance_create(h.get(), "general", &st, &err);
    ASSERT_TRUE(a && b) << err;
    void *da = nullptr, *db = nullptr;
    ps->propGetPointer(oh_instance_props(a), kOfxPropInstanceData, 0, &da);
    ps->propGetPointer(oh_instance_props(b), kOfxPropInstanceData, 0, &db);
    EXPECT_TRUE(da && db && da != db);
    oh_instance_destroy(a);
    oh_instance_destroy(b);
}

TEST(Vistrel, OtherActionsGetTheDefaultAnswer)
{
    OfxStatus st;
    HostPtr h = load(OhConfig(), VISTREL_BUNDLE, &st);
    ASSERT_EQ(st, kOfxStatOK);
    std::string err;
    OhInstance *inst = oh_instance_create(h.get(), "filter", &st, &err);
    ASSERT_NE(inst, nullptr) << err;
    Raw raw;
    ASSERT_TRUE(raw.get);
    OfxPlugin *p = raw.get(0);
    for (const char *action :
         {kOfxImageEffectActionGetTimeDomain, kOfxActionPurgeCaches, kOfxActionSyncPrivateData,
          kOfxImageEffectActionBeginSequenceRender, "NotAnOpenFXAction", ""}) {
        EXPECT_EQ(p->mainEntry(action, oh_effect_handle(inst), nullptr, nullptr), kOfxStatReplyDefault)
            << action;
    }
    EXPECT_EQ(p->mainEntry(nullptr, oh_effect_handle(inst), nullptr, nullptr), kOfxStatReplyDefault);
    oh_instance_destroy(inst);
}

#ifdef VISTREL_METAL_SIM
// The hooks hand a stand-in queue and stand-in buffers holding copies of the
// images; work on that queue reaches the Output when it is unwrapped, and
// every object is gone afterwards.
TEST(VistrelHostMetal, HooksGiveAQueueAndImageBuffers)
{
    const OhMetalHooks *mh = ohm_hooks();
    ASSERT_NE(mh, nullptr);
    void *q = mh->create_queue(mh->user);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(metal_sim_is_object(q), 1);

    std::vector<float> src = {1, 2, 3, 4, 5, 6, 7, 8}, dst(8, 0.0f);
    void *bs = mh->wrap_image(mh->user, src.data(), src.size() * 4);
    void *bd = mh->wrap_image(mh->user, dst.data(), dst.size() * 4);
    ASSERT_TRUE(bs && bd);
    src[0] = 100;  // a copy: the buffer keeps what it was given
    EXPECT_EQ(metal_sim_buffer_length(bs), 32u);

    // The runtime uses them as a Mac host's: a session on the host's queue.
    static const NRKernelSet kCopy = {"NARV Vistrel (CPU fallback)", nullptr, nullptr, 0};
    NRSession *s = nr_mtl_open(&kCopy, q);
    ASSERT_NE(s, nullptr) << nr_mtl_status();
    NRBackend ops;
    nr_mtl_backend(s, &ops);
    EXPECT_EQ(nr_mtl_length(bs), 32u);
    EXPECT_EQ(ops.copy(ops.ctx, bs, 0, bd, 8, 16), 0);
    EXPECT_EQ(nr_mtl_close(s, 0), 0);
    mh->finish_queue(mh->user, q);
    mh->unwrap_image(mh->user, bd, dst.data(), dst.size() * 4);
    EXPECT_EQ(dst, (std::vector<float>{0, 0, 1, 2, 3, 4, 0, 0}));
    mh->release_image(mh->user, bs);
    mh->release_image(mh->user, bd);
    mh->destroy_queue(mh->user, q);
    (void)nr_mtl_gpu_ms();  // lets go of the command buffer kept for timing
    // What remains belongs to the runtime's device cache (device, dummy).
    EXPECT_LE(metal_sim_live_objects(MSIM_KIND_BUFFER), 1);
    EXPECT_EQ(metal_sim_live_objects(MSIM_KIND_QUEUE), 0);
    EXPECT_EQ(metal_sim_faults(-1), 0);
}
#endif

}  // namespace
