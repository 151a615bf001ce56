// The Core ML roads of the runtime binding, through the fake runtime library
// (dq_fake_ort.cpp) over the real one: the provider options, the legacy entry
// with its flags, and every failure that moves the process to the CPU for good
// (session, run, output not finite or flat), with the CPU re-run's output
// checked like the first run's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "dq_ort.h"
#include "dq_test_util.h"

namespace {

// The constructor and each trace read call this, so dq_sandbox must give the same folder every
// time and leave the trace in it alone.
std::string trace_path()
{
    return dq_sandbox("dq_coreml_test") + "/fake_trace.txt";
}

// The fake creates the trace at its first Core ML call. Until then the open fails, the loop ends
// at once and the list is empty, which is why a count of 0 needs no special case.
std::vector<std::string> trace()
{
    std::ifstream f(trace_path());
    std::vector<std::string> out;
    std::string l;
    while (std::getline(f, l))
        out.push_back(l);
    return out;
}

// Counts lines, not occurrences, and matches any part of a line: "CoreML" finds the append,
// session, run and legacy lines alike.
int trace_count(const std::string &text)
{
    int n = 0;
    for (const auto &l : trace())
        n += l.find(text) != std::string::npos;
    return n;
}

// The environment must be complete before dq_ort_init, because the fake reads the real library's
// path when its OrtGetApiBase is called. The mode stays set for the object's whole life, since the
// fake reads it again at every call.
struct Fake {
    explicit Fake(const char *mode, bool cache = true)
    {
        dq_sandbox("dq_coreml_test");
        setenv("NARV_FAKE_ORT_REAL", DQ_ORT_LIBRARY, 1);
        setenv("NARV_FAKE_ORT_TRACE", trace_path().c_str(), 1);
        setenv("NARV_FAKE_ORT_MODE", mode, 1);
        char err[512] = "";
        std::string model = std::string(DQ_MODEL_DIR) + "/standin.onnx";
        // A constructor cannot use ASSERT_EQ, which returns a value, so a failed init is reported
        // here and the test goes on to its first run.
        EXPECT_EQ(dq_ort_init(DQ_FAKE_ORT, model.c_str(), cache ? getenv("NARV_DEPTH_CACHE") : "",
                              err, sizeof err),
                  0)
            << err;
    }
    // Releasing a session also removes the fake's Core ML mark. A mark left behind would make a
    // later session at the same address count as Core ML.
    ~Fake() { dq_ort_release_sessions(); }
    int run(int w, int h, int compute, std::string *label, std::string *err = nullptr,
            std::vector<float> *out = nullptr)
    {
        std::vector<float> rgba = dq_disc_rgba(w, h, w / 2.0f, h / 2.0f, h / 3.0f);
        std::vector<float> t((size_t)3 * w * h), o((size_t)w * h);
        // Turns interleaved RGBA into three planes and drops alpha. At 28x14 a plane has 392
        // values, so green of pixel 5 goes from rgba[21] to t[397].
        for (int c = 0; c < 3; c++)
            for (size_t i = 0; i < (size_t)w * h; i++)
                t[c * (size_t)w * h + i] = rgba[i * 4 + c];
        char lab[48] = "", e[512] = "";
        // The binding takes the height before the width, the reverse of this helper's own order.
        int rc = dq_ort_run(t.data(), h, w, compute, o.data(), lab, sizeof lab, e, sizeof e);
        if (label)
            *label = lab;
        if (err)
            *err = e;
        if (out)
            *out = o;
        return rc;
    }
};

}  // namespace

TEST(DqCoreML, OptionsApiLabelsAndOptions)
{
    Fake f("");
    const struct {
        int compute;
        const char *label;
    } cases[] = {{DQ_COMPUTE_AUTO, "CoreML/ALL"},
                 {DQ_COMPUTE_GPU, "CoreML/CPUAndGPU"},
                 {DQ_COMPUTE_ANE, "CoreML/CPUAndNeuralEngine"},
                 {DQ_COMPUTE_CPU, "CPU"}};
    int w = 28;
    for (const auto &c : cases) {
        std::string label, err;
        ASSERT_EQ(f.run(w, 14, c.compute, &label, &err), 0) << err;
        EXPECT_EQ(label, c.label);
        EXPECT_EQ(dq_log_count("session " + std::to_string(w) + "x14 on " + c.label + " created"), 1)
            << dq_log_text();
        // A new width for each case (28, 42, 56, 70) gives each its own session, log line and
        // model folder.
        w += 14;
    }
    const std::string cache = getenv("NARV_DEPTH_CACHE");
    // The fake writes the options in the order it gets them, so this match fixes their order as
    // well as their values.
    EXPECT_EQ(trace_count("append CoreML ModelFormat=MLProgram MLComputeUnits=ALL "
                          "RequireStaticInputShapes=1 ModelCacheDirectory=" +
                          cache + "/coreml-da2s-v2/28x14-ALL"),
              1)
        << trace_path();
    EXPECT_EQ(trace_count("MLComputeUnits=CPUAndGPU"), 1);
    // The Core ML sessions' model folders are made.
    struct stat st;
    for (const char *f : {"28x14-ALL", "42x14-CPUAndGPU", "56x14-CPUAndNeuralEngine"})
        EXPECT_EQ(stat((cache + "/coreml-da2s-v2/" + f).c_str(), &st), 0) << f;
    EXPECT_EQ(trace_count("append CoreML"), 3) << "CPU only asks for no Core ML";
    EXPECT_EQ(trace_count("legacy"), 0);
    EXPECT_EQ(dq_log_count("ONNX Runtime 1.23.2-fake loaded"), 1);
}

TEST(DqCoreML, NoCacheBaseGivesThreeOptions)
{
    Fake f("", false);
    std::string label;
    ASSERT_EQ(f.run(28, 14, DQ_COMPUTE_AUTO, &label), 0);
    EXPECT_EQ(trace_count("append CoreML ModelFormat=MLProgram MLComputeUnits=ALL "
                          "RequireStaticInputShapes=1"),
              1);
    // The match above would also accept a line that goes on with a cache directory, so its absence
    // is checked separately.
    EXPECT_EQ(trace_count("ModelCacheDirectory"), 0);
}

TEST(DqCoreML, LegacyEntryFlags)
{
    Fake f("options_fail");
    // All three cases get the same label, so only the flags show which units were asked for. The
    // trace has them in decimal: 0x18 is 24, 0x38 is 56 and 0x1c is 28.
    const struct {
        int compute;
        unsigned flags;
    } cases[] = {{DQ_COMPUTE_AUTO, 0x18}, {DQ_COMPUTE_GPU, 0x38}, {DQ_COMPUTE_ANE, 0x1c}};
    int w = 28;
    for (const auto &c : cases) {
        std::string label;
        ASSERT_EQ(f.run(w, 14, c.compute, &label), 0);
        EXPECT_EQ(label, "CoreML/legacy");
        EXPECT_EQ(trace_count("legacy CoreML flags=" + std::to_string(c.flags)), 1);
        w += 14;
    }
    // Three sessions give three refusals: the options entry is tried anew each time, although it
    // failed before.
    EXPECT_EQ(dq_log_count("CoreML (options API) unavailable: fake: CoreML options refused"), 3)
        << dq_log_text();
}

// Each failure: one log line, the CPU answer, and no Core ML for any later
// session of the process.
struct FailCase {
    const char *mode;
    // Matched as part of a line. The "nan" text stops before the range because those numbers
    // depend on the model's output.
    const char *log;
};

// GoogleTest finds this by argument lookup and prints the mode in its messages instead of the
// struct's raw bytes.
void PrintTo(const FailCase &c, std::ostream *os)
{
    *os << c.mode;
}

class DqCoreMLFail : public ::testing::TestWithParam<FailCase> {};

TEST_P(DqCoreMLFail, FallsBackToTheCpuForGood)
{
    Fake f(GetParam().mode);
    std::string label, err;
    std::vector<float> out;
    ASSERT_EQ(f.run(42, 28, DQ_COMPUTE_AUTO, &label, &err, &out), 0) << err;
    EXPECT_EQ(label, "CPU");
    EXPECT_EQ(dq_log_count(GetParam().log), 1) << dq_log_text();
    for (float v : out)
        ASSERT_TRUE(std::isfinite(v));
    // Row 14, column 21 is the centre of the disc and out[0] a corner outside it. A flat output of
    // 3 would fail the margin of 1.
    EXPECT_GT(out[14 * 42 + 21], out[0] + 1);  // the real picture's depth, not a flat one
    const int appends = trace_count("CoreML");
    // New sizes force new sessions, and the second also asks for the GPU by name, so neither a
    // fresh session nor an explicit choice may bring Core ML back.
    ASSERT_EQ(f.run(56, 28, DQ_COMPUTE_AUTO, &label, &err), 0) << err;
    ASSERT_EQ(f.run(70, 28, DQ_COMPUTE_GPU, &label, &err), 0) << err;
    EXPECT_EQ(label, "CPU");
    EXPECT_EQ(trace_count("CoreML"), appends) << "Core ML is not asked for again";
}

INSTANTIATE_TEST_SUITE_P(
    Failures, DqCoreMLFail,
    ::testing::Values(
        FailCase{"session_fail",
                 "CoreML session failed (fake: CoreML could not compile the model); falling back "
                 "to CPU"},
        FailCase{"run_fail", "CoreML run failed (fake: CoreML run error); switching to CPU"},
        FailCase{"nan", "CoreML output rejected (1 non-finite, range "},
        FailCase{"const", "CoreML output rejected (0 non-finite, range 3..3); switching to CPU"}),
    [](const ::testing::TestParamInfo<FailCase> &i) {
        // GoogleTest allows only letters, digits and underscores in these names, so a mode list
        // with commas needs the replacement.
        std::string n = i.param.mode;
        for (char &c : n)
            if (c == ',')
                c = '_';
        return n;
    });

// Both legacy failures leave Core ML usable for the next session (only a
// session, run or output failure is sticky).
TEST(DqCoreML, RefusedProvidersAreNotSticky)
{
    Fake f("options_fail,legacy_fail");
    std::string label;
    ASSERT_EQ(f.run(42, 28, DQ_COMPUTE_AUTO, &label), 0);
    ASSERT_EQ(f.run(56, 28, DQ_COMPUTE_AUTO, &label), 0);
    // Two sessions, two tries at each entry: the first refusal did not stop the second session
    // from asking.
    EXPECT_EQ(trace_count("append CoreML"), 2);
    EXPECT_EQ(trace_count("legacy CoreML"), 2);
    EXPECT_EQ(label, "CPU");
    EXPECT_EQ(dq_log_count("CoreML (legacy) unavailable: fake: legacy CoreML refused"), 2)
        << dq_log_text();
}

// A Core ML output rejected and recomputed on the CPU: that output's shape is
// checked as well.
TEST(DqCoreML, CpuRerunShapeIsChecked)
{
    // The two flags hit different runs: "nan" only sessions marked as Core ML, "cpu_wide" only the
    // others. The first output is thus rejected for its value, and the re-run comes back 43 wide
    // instead of 42.
    Fake f("nan,cpu_wide");
    std::string label, err;
    EXPECT_EQ(f.run(42, 28, DQ_COMPUTE_AUTO, &label, &err), -1);
    EXPECT_EQ(err, "unexpected output 43x28");
    // One widened run means the bad shape ends the call, with no further CPU try.
    EXPECT_EQ(trace_count("run CPU made wide"), 1);
}
