// The ONNX Runtime binding against the real library: every slot of the table
// through a whole session, then dq_ort_init / dq_ort_run with the stand-in
// model and its variants (output ranks, a wrong width), the Core ML refusal of
// this platform, the two session slots, and load failures.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "dq_ort.h"
#include "dq_ort_api.h"
#include "dq_test_util.h"

namespace {

// Only joins the path and never checks that the file exists, so a name with no file behind it
// still reaches the code under test, which MissingModelFailsTheRunWithTheRuntimesReason relies on.
std::string model(const char *name)
{
    return std::string(DQ_MODEL_DIR) + "/" + name + ".onnx";
}

// The planar normalised tensor of a W x H picture (rows from the top).
std::vector<float> tensor_of(const std::vector<float> &rgba, int w, int h)
{
    // Mean and deviation per colour channel in R, G, B order. A red value of 0.5 becomes (0.5 -
    // 0.485) / 0.229, about 0.066.
    static const float mean[3] = {0.485f, 0.456f, 0.406f}, sd[3] = {0.229f, 0.224f, 0.225f};
    // Planes follow one another, while the source is interleaved by four with its fourth component
    // skipped. For 42 x 28 a plane holds 1176 floats, so the green of pixel 0 lands at index 1176.
    std::vector<float> t((size_t)3 * w * h);
    for (int c = 0; c < 3; c++)
        for (size_t i = 0; i < (size_t)w * h; i++)
            t[c * (size_t)w * h + i] = (rgba[i * 4 + c] - mean[c]) / sd[c];
    return t;
}

// For 42 x 28 the disc arguments are centre (21, 14) and radius 8.4, which is why the tests
// compare the middle of the output with a point near the corner.
std::vector<float> disc_tensor(int w, int h)
{
    return tensor_of(dq_disc_rgba(w, h, w * 0.5f, h * 0.5f, h * 0.3f), w, h);
}

bool is_dir(const std::string &p)
{
    struct stat st;
    // A missing path and a plain file both give false. The mode is read only after stat succeeded,
    // because st is not filled otherwise.
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Ties the sessions to a scope: the constructor initialises the binding with one model, and the
// destructor drops the sessions even when a fatal assertion leaves the test early.
struct Loaded {
    Loaded(const char *m = "standin")
    {
        dq_sandbox("dq_ort_test");
        char err[512] = "";
        rc = dq_ort_init(DQ_ORT_LIBRARY, model(m).c_str(), getenv("NARV_DEPTH_CACHE"), err,
                         sizeof err);
        // Fatal assertions need a function returning void, so a constructor can only record the
        // failure and go on. A missing model file does not fail here; it shows up at the first
        // run.
        EXPECT_EQ(rc, 0) << err;
    }
    ~Loaded() { dq_ort_release_sessions(); }
    // Returns the code instead of asserting, so that tests can expect a failure and threads can
    // count one. Its buffers are local to the call, which lets several threads use one Loaded at
    // once.
    int run(int w, int h, int compute, std::vector<float> *out = nullptr,
            std::string *label = nullptr, std::string *err = nullptr)
    {
        std::vector<float> t = disc_tensor(w, h), o((size_t)w * h, -1.0f);
        char lab[48] = "", e[512] = "";
        // The binding takes height before width, the reverse of this helper's own order.
        int r = dq_ort_run(t.data(), h, w, compute, o.data(), lab, sizeof lab, e, sizeof e);
        if (out)
            *out = o;
        if (label)
            *label = lab;
        if (err)
            *err = e;
        return r;
    }
    int rc;
};

// Turns a status into text and frees it. The runtime reports success as a null status, so
// comparing the result with "" is the success check used below.
std::string msg_of(const DqOrtFns &f, OrtStatus *st)
{
    // The text belongs to the status, so it must be copied before the release.
    std::string m = st ? f.GetErrorMessage(st) : "";
    if (st)
        f.ReleaseStatus(st);
    return m;
}

}  // namespace

// Every slot the plug-in binds, called on the real library through one whole
// session; the free-dimension override is shown to pin the input size.
TEST(DqOrtSlots, WholeSessionThroughEverySlot)
{
    void *lib = dlopen(DQ_ORT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    // This is the one symbol looked up by name; the other functions are reached through the table
    // it leads to.
    OrtGetApiBaseFn gb = (OrtGetApiBaseFn)dlsym(lib, "OrtGetApiBase");
    ASSERT_NE(gb, nullptr);
    const OrtApiBase *base = gb();
    EXPECT_STREQ(base->GetVersionString(), "1.23.2");
    // GetApi returns null when the library does not offer the requested version, so the table must
    // be checked before it is bound.
    OrtApiTable t = base->GetApi(DQ_ORT_API_VERSION);
    ASSERT_NE(t, nullptr);
    DqOrtFns f;
    ASSERT_EQ(dq_ort_bind(t, &f), 0);

    // Goes first because the later checks depend on msg_of: it proves that a message survives
    // creation, reading and release.
    OrtStatus *st = f.CreateStatus(2, "probe message");
    EXPECT_EQ(msg_of(f, st), "probe message");

    OrtEnv *env = nullptr;
    ASSERT_EQ(msg_of(f, f.CreateEnv(DQ_ORT_LOGGING_LEVEL_WARNING, "NARVDepthTest", &env)), "");
    OrtMemoryInfo *mem = nullptr;
    ASSERT_EQ(msg_of(f, f.CreateCpuMemoryInfo(DQ_ORT_ARENA_ALLOCATOR, DQ_ORT_MEM_TYPE_DEFAULT, &mem)),
              "");

    // Different width and height, so that swapped dimensions would show in the shape checks.
    const int W = 42, H = 28;
    OrtSessionOptions *o = nullptr;
    ASSERT_EQ(msg_of(f, f.CreateSessionOptions(&o)), "");
    EXPECT_EQ(msg_of(f, f.SetSessionGraphOptimizationLevel(o, DQ_ORT_ENABLE_ALL)), "");
    EXPECT_EQ(msg_of(f, f.SetIntraOpNumThreads(o, 1)), "");
    EXPECT_EQ(msg_of(f, f.AddFreeDimensionOverrideByName(o, "batch_size", 1)), "");
    EXPECT_EQ(msg_of(f, f.AddFreeDimensionOverrideByName(o, "height", H)), "");
    EXPECT_EQ(msg_of(f, f.AddFreeDimensionOverrideByName(o, "width", W)), "");
    // The refused provider leaves the options usable: the same object creates the session below,
    // which then runs on the CPU.
    const char *keys[1] = {"MLComputeUnits"}, *vals[1] = {"ALL"};
    std::string coreml = msg_of(f, f.SessionOptionsAppendExecutionProvider(o, "CoreML", keys, vals, 1));
    EXPECT_NE(coreml.find("CoreML execution provider is not supported"), std::string::npos)
        << coreml;

    OrtSession *s = nullptr;
    ASSERT_EQ(msg_of(f, f.CreateSession(env, model("rank4").c_str(), o, &s)), "");
    // The options are needed only while the session is being created.
    f.ReleaseSessionOptions(o);

    // A flat grey picture: the stand-in gives 1 + 8 x luma + row / (H - 1).
    std::vector<float> rgba((size_t)W * H * 4, 0.5f), in = tensor_of(rgba, W, H);
    const int64_t shape[4] = {1, 3, H, W};
    // Passing a null output value makes Run allocate one, which the caller then has to release.
    OrtValue *iv = nullptr, *ov = nullptr;
    // The tensor wraps the vector's memory without copying it, so the vector must stay alive and
    // unmoved until the value is released. The length is in bytes: 3 x 28 x 42 = 3528 floats, or
    // 14112 bytes.
    ASSERT_EQ(msg_of(f, f.CreateTensorWithDataAsOrtValue(mem, in.data(), in.size() * 4, shape, 4,
                                                         DQ_ORT_TENSOR_FLOAT, &iv)),
              "");
    const char *in_names[1] = {"pixel_values"}, *out_names[1] = {"predicted_depth"};
    ASSERT_EQ(msg_of(f, f.Run(s, nullptr, in_names, &iv, 1, out_names, 1, &ov)), "");
    OrtTensorTypeAndShapeInfo *info = nullptr;
    ASSERT_EQ(msg_of(f, f.GetTensorTypeAndShape(ov, &info)), "");
    size_t rank = 0;
    ASSERT_EQ(msg_of(f, f.GetDimensionsCount(info, &rank)), "");
    // Must stop the test on a mismatch, because the dimensions are then read into an array of
    // exactly four.
    ASSERT_EQ(rank, 4u);
    int64_t dims[4] = {};
    ASSERT_EQ(msg_of(f, f.GetDimensions(info, dims, 4)), "");
    EXPECT_EQ(dims[0], 1);
    EXPECT_EQ(dims[1], 1);
    EXPECT_EQ(dims[2], H);
    EXPECT_EQ(dims[3], W);
    int type = -1;
    ASSERT_EQ(msg_of(f, f.GetTensorElementType(info, &type)), "");
    EXPECT_EQ(type, DQ_ORT_TENSOR_FLOAT);
    size_t count = 0;
    ASSERT_EQ(msg_of(f, f.GetTensorShapeElementCount(info, &count)), "");
    EXPECT_EQ(count, (size_t)W * H);
    void *p = nullptr;
    ASSERT_EQ(msg_of(f, f.GetTensorMutableData(ov, &p)), "");
    // The data belongs to the output value, so it is read before that value is released. Expected
    // are 5 in row 0, 5 + 9/27 = 5.333 in row 9 and 6 in row 27; a step of 9 reaches the last row.
    const float *d = (const float *)p;
    for (int y = 0; y < H; y += 9)
        for (int x = 0; x < W; x += 13)
            EXPECT_NEAR(d[y * W + x], 1 + 8 * 0.5f + y / (float)(H - 1), 1e-4) << x << "," << y;
    f.ReleaseTensorTypeAndShapeInfo(info);
    f.ReleaseValue(ov);
    f.ReleaseValue(iv);

    // The pinned height refuses another input height; a session without the
    // pin takes it, so the override really was set.
    std::vector<float> half(in.begin(), in.begin() + in.size() / 2);
    // The halved buffer matches this shape by count: 3 x 14 x 42 = 1764 floats. Its planes no
    // longer line up with the picture, which is harmless since only acceptance is tested.
    const int64_t half_shape[4] = {1, 3, H / 2, W};
    // Gives the runtime's message, or "" when the run was accepted. A refused run may leave the
    // output null, hence the test before its release.
    auto run_half = [&](OrtSession *sess) {
        OrtValue *hv = nullptr, *hov = nullptr;
        EXPECT_EQ(msg_of(f, f.CreateTensorWithDataAsOrtValue(mem, half.data(), half.size() * 4,
                                                             half_shape, 4, DQ_ORT_TENSOR_FLOAT,
                                                             &hv)),
                  "");
        std::string m = msg_of(f, f.Run(sess, nullptr, in_names, &hv, 1, out_names, 1, &hov));
        if (hov)
            f.ReleaseValue(hov);
        f.ReleaseValue(hv);
        return m;
    };
    EXPECT_NE(run_half(s), "");
    OrtSessionOptions *o2 = nullptr;
    ASSERT_EQ(msg_of(f, f.CreateSessionOptions(&o2)), "");
    OrtSession *s2 = nullptr;
    ASSERT_EQ(msg_of(f, f.CreateSession(env, model("rank4").c_str(), o2, &s2)), "");
    f.ReleaseSessionOptions(o2);
    EXPECT_EQ(run_half(s2), "");

    // Sessions go before the environment they were created in.
    f.ReleaseSession(s2);
    f.ReleaseSession(s);
    f.ReleaseMemoryInfo(mem);
    f.ReleaseEnv(env);
}

TEST(DqOrt, CpuRunOnTheStandInModel)
{
    Loaded l;
    std::vector<float> out;
    std::string label, err;
    ASSERT_EQ(l.run(42, 28, DQ_COMPUTE_CPU, &out, &label, &err), 0) << err;
    EXPECT_EQ(label, "CPU");
    // The disc is nearer (larger) than the ground around it.
    EXPECT_GT(out[14 * 42 + 21], out[2 * 42 + 2] + 5);
    EXPECT_EQ(dq_log_count("ONNX Runtime 1.23.2 loaded (" DQ_ORT_LIBRARY "), model "), 1)
        << dq_log_text();
    EXPECT_EQ(dq_log_count("CoreML requested"), 1);
    EXPECT_EQ(dq_log_count("session 42x28 on CPU created in "), 1) << dq_log_text();
    // Together with the count of "CoreML requested" above, this leaves no room for another line
    // naming CoreML, such as a refused provider.
    EXPECT_EQ(dq_log_count("CoreML"), 1) << "CPU only asks for no Core ML";
    EXPECT_FALSE(is_dir(std::string(getenv("NARV_DEPTH_CACHE")) + "/coreml-da2s-v2"));
}

struct RankCase {
    const char *model;
    const char *error;  // "" when accepted
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of RankCase.
void PrintTo(const RankCase &c, std::ostream *os)
{
    *os << c.model;
}

class DqOrtRank : public ::testing::TestWithParam<RankCase> {};

TEST_P(DqOrtRank, OutputShapeIsChecked)
{
    Loaded l(GetParam().model);
    std::vector<float> out;
    std::string label, err;
    // The size is part of an expected text: the "wide" model answers 925x518, one column too many,
    // so changing it means changing that case too.
    int rc = l.run(924, 518, DQ_COMPUTE_CPU, &out, &label, &err);
    if (!*GetParam().error) {
        ASSERT_EQ(rc, 0) << err;
        EXPECT_GT(out[259 * 924 + 462], out[10 * 924 + 10]);
        // The last pixel differs from the fill value, so the copy reached the end of the plane.
        EXPECT_NE(out[517 * 924 + 923], -1.0f);
    } else {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, GetParam().error);
        for (float v : out)
            ASSERT_EQ(v, -1.0f) << "nothing is copied from a refused output";
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, DqOrtRank,
                         ::testing::Values(RankCase{"rank2", ""}, RankCase{"rank3", ""},
                                           RankCase{"rank4", ""},
                                           RankCase{"rank1", "unexpected output rank 1"},
                                           RankCase{"rank5", "unexpected output rank 5"},
                                           RankCase{"wide", "unexpected output 925x518"},
                                           // Outputs that are no float32 plane (a 2-byte
                                           // and an 8-byte element type).
                                           RankCase{"half", "unexpected output element type 10 "
                                                            "(float32 needed)"},
                                           RankCase{"int64", "unexpected output element type 7 "
                                                             "(float32 needed)"}),
                         [](const ::testing::TestParamInfo<RankCase> &i) {
                             // The model name becomes part of the test name, so it must be unique
                             // and hold only letters, digits and underscores.
                             return std::string(i.param.model);
                         });

// Core ML does not exist here: the library refuses the provider, the session
// is a CPU one, and the refusal is logged each time a session is made; no
// Core ML model folder is made for a session that does not use Core ML.
TEST(DqOrt, CoreMLRefusedFallsBackToCpu)
{
    Loaded l;
    const struct {
        int compute;
        const char *units;
    } cases[] = {{DQ_COMPUTE_AUTO, "ALL"}, {DQ_COMPUTE_GPU, "CPUAndGPU"},
                 {DQ_COMPUTE_ANE, "CPUAndNeuralEngine"}};
    // The width grows to 28, 42 and 56, giving each case a session and a possible folder name of
    // its own, such as 28x14-ALL.
    int w = 28;
    for (const auto &c : cases) {
        std::string label, err;
        ASSERT_EQ(l.run(w, 14, c.compute, nullptr, &label, &err), 0) << err;
        EXPECT_EQ(label, "CPU");
        EXPECT_FALSE(is_dir(std::string(getenv("NARV_DEPTH_CACHE")) + "/coreml-da2s-v2/" +
                            std::to_string(w) + "x14-" + c.units));
        w += 14;
    }
    EXPECT_EQ(dq_log_count("CoreML (options API) unavailable: CoreML execution provider is not "
                           "supported in this build."),
              3)
        << dq_log_text();
    EXPECT_EQ(dq_log_count("CoreML (legacy)"), 0);  // this library exports no legacy entry
    EXPECT_EQ(dq_log_count(" on CPU created in "), 3);
}

// Two slots: a third size evicts the least recently used session.
TEST(DqOrt, ThirdSizeEvictsTheOlderSession)
{
    Loaded l;
    // The third run refreshes 42x28, so 70x28 pushes out 56x28, and the last run has to build
    // 56x28 again. Evicting by age of creation would drop 42x28 instead and change the counts
    // below.
    const int sizes[][2] = {{42, 28}, {56, 28}, {42, 28}, {70, 28}, {42, 28}, {56, 28}};
    for (const auto &s : sizes) {
        std::string err;
        ASSERT_EQ(l.run(s[0], s[1], DQ_COMPUTE_CPU, nullptr, nullptr, &err), 0) << err;
    }
    EXPECT_EQ(dq_log_count("session 42x28 on CPU"), 1) << dq_log_text();
    EXPECT_EQ(dq_log_count("session 70x28 on CPU"), 1);
    EXPECT_EQ(dq_log_count("session 56x28 on CPU"), 2);
    // The compute choice is part of a slot's key.
    ASSERT_EQ(l.run(42, 28, DQ_COMPUTE_AUTO), 0);
    // The slots held 42x28 and 56x28 for the CPU choice, so the automatic choice needs a new
    // session although it also ends up on the CPU.
    EXPECT_EQ(dq_log_count("session 42x28 on CPU"), 2);
    // Releasing empties the slots but keeps the library loaded: the next run succeeds without
    // another init.
    dq_ort_release_sessions();
    ASSERT_EQ(l.run(42, 28, DQ_COMPUTE_AUTO), 0);
    EXPECT_EQ(dq_log_count("session 42x28 on CPU"), 3);
}

TEST(DqOrt, MissingModelFailsTheRunWithTheRuntimesReason)
{
    Loaded l("no_such_model");
    std::string err;
    EXPECT_EQ(l.run(42, 28, DQ_COMPUTE_CPU, nullptr, nullptr, &err), -1);
    // A search that may only match at position 0 is a prefix test; the rest of the text comes from
    // the runtime.
    EXPECT_EQ(err.rfind("CreateSession: ", 0), 0u) << err;
    EXPECT_EQ(dq_log_count("ORT CreateSession failed: "), 1) << dq_log_text();
}

TEST(DqOrtInit, LoadFailures)
{
    // Loaded is not used here, because its constructor would load the library before the first
    // check.
    dq_sandbox("dq_ort_test");
    std::vector<float> t = disc_tensor(28, 14), o(28 * 14);
    char err[512] = "", label[48] = "";
    // Needs a state in which no init has succeeded yet; releasing sessions does not bring that
    // state back.
    EXPECT_EQ(dq_ort_run(t.data(), 14, 28, DQ_COMPUTE_CPU, o.data(), label, sizeof label, err,
                         sizeof err),
              -1);
    EXPECT_STREQ(err, "ONNX Runtime not loaded");

    EXPECT_EQ(dq_ort_init("/nonexistent/libonnxruntime.so.1", "m.onnx", "", err, sizeof err), -1);
    EXPECT_EQ(std::string(err).rfind("cannot open ONNX Runtime /nonexistent/libonnxruntime.so.1: ", 0),
              0u)
        << err;
    // A real library without the ONNX Runtime entry point: opening it works, and the failure comes
    // at the next step.
    EXPECT_EQ(dq_ort_init("libm.so.6", "m.onnx", "", err, sizeof err), -1);
    EXPECT_STREQ(err, "ONNX Runtime libm.so.6 has no API v23");
    EXPECT_EQ(dq_log_count("NARV Depth: ONNX Runtime libm.so.6 has no API v23"), 1)
        << dq_log_text();
    EXPECT_EQ(dq_log_count("NARV Depth: cannot open ONNX Runtime"), 1);
    EXPECT_EQ(dq_ort_run(t.data(), 14, 28, DQ_COMPUTE_CPU, o.data(), label, sizeof label, err,
                         sizeof err),
              -1);
    EXPECT_STREQ(err, "ONNX Runtime not loaded");

    // A failed attempt does not stop a later good one.
    ASSERT_EQ(dq_ort_init(DQ_ORT_LIBRARY, model("standin").c_str(), "", err, sizeof err), 0) << err;
    EXPECT_EQ(dq_ort_run(t.data(), 14, 28, DQ_COMPUTE_CPU, o.data(), label, sizeof label, err,
                         sizeof err),
              0)
        << err;
    dq_ort_release_sessions();
}

// Renders on several host threads at once share the two sessions: every run
// gets its own size's answer while sessions are evicted under it.
TEST(DqOrt, ConcurrentRunsOfThreeSizes)
{
    Loaded l;
    // Three sizes for two slots, so sessions must keep being replaced. The references are computed
    // one after another before any thread starts.
    const int sizes[3][2] = {{42, 28}, {56, 28}, {70, 42}};
    std::vector<float> ref[3];
    for (int k = 0; k < 3; k++)
        ASSERT_EQ(l.run(sizes[k][0], sizes[k][1], DQ_COMPUTE_CPU, &ref[k]), 0);
    // One counter per thread, so no two threads write the same element.
    std::vector<int> bad(4, 0);
    std::vector<std::thread> th;
    for (int t = 0; t < 4; t++)
        th.emplace_back([&, t] {
            for (int i = 0; i < 6; i++) {
                // Each thread passes twice through the sizes from a shifted start: thread 1 takes
                // 1, 2, 0, 1, 2, 0. Threads 0 and 3 run in the same order and so compete for the
                // same size.
                int k = (t + i) % 3;
                std::vector<float> out;
                // The comparison is exact, so a result from another size's session or a mixed
                // buffer counts as bad.
                if (l.run(sizes[k][0], sizes[k][1], DQ_COMPUTE_CPU, &out) != 0 || out != ref[k])
                    bad[t]++;
            }
        });
    for (auto &t : th)
        t.join();
    EXPECT_EQ(bad, std::vector<int>(4, 0));
}
