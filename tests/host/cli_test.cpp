// End-to-end tests of the ofxhost command line on the test bundle.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "imageio.h"

namespace {

// These tests run the command line tool as a separate process through the shell and judge it by
// its exit code, its two output streams and the files it writes. Cli gives each test its own
// temporary folder, and run() captures both streams there and returns them in a CliRun. Rendered
// pictures are read back and compared with values computed here from the procedural input. The
// code stays -1 unless the command exited normally, so it cannot be mistaken for a real exit code.
struct CliRun {
  int code = -1;
  bool exited = false;
  std::string out, err;
};

// A file that cannot be opened gives an empty string and no error, so a missing capture shows up
// as a failed text search.
std::string slurp(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class Cli : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/ofxhost_cli_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  // The arguments go to the shell as they are, so callers must put paths in single quotes
  // themselves. Each call overwrites both capture files, which is why their text is copied into
  // the result at once.
  CliRun run(const std::string &args) {
    CliRun r;
    std::string cmd = std::string("'") + OFXHOST_BIN + "' " + args + " >'" + dir + "/out.txt' 2>'" + dir + "/err.txt'";
    int st = std::system(cmd.c_str());
    r.exited = WIFEXITED(st);
    r.code = r.exited ? WEXITSTATUS(st) : -1;
    r.out = slurp(dir + "/out.txt");
    r.err = slurp(dir + "/err.txt");
    return r;
  }
};

// Already quoted for the shell, so it can be joined directly into an argument string.
const std::string kBundle = std::string("'") + HOST_TEST_BUNDLE + "'";

TEST_F(Cli, DescribePrintsTheEffectAndItsParameters) {
  CliRun r = run("describe " + kBundle);
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char *want : {"effect com.narv.HostTest 1.2", "label          NARV Host Test",
                           "grouping       NARV Orvanta", "contexts       Filter, General", "metal          supported",
                           "overlay        V1 V2", "  Source     components RGBA, RGB, Alpha", "parameters (21)",
                           "  gain  Double  \"Gain\"  default 1  range 0..10  display 0..4  parent grpMain",
                           "options 0 \"Gain\", 1 \"Forget Release\", 2 \"Fail\"", "  hidden  Double", "secret",
                           "  center  Double2D  \"Center\"  default 0.5,0.5", "kind XY  normalised",
                           "  label  String  \"Label\"  default \"hello\"  mode SingleLine", "  bump  PushButton"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  // Matte belongs to the general context only. It must be absent from this default description and
  // appear once --context general is given.
  EXPECT_EQ(r.out.find("Matte"), std::string::npos);
  r = run("describe " + kBundle + " --context general");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("  Matte      components"), std::string::npos);
}

TEST_F(Cli, RendersPngAndExr) {
  CliRun r = run("render " + kBundle + " -o '" + dir + "/f.#.png' --frames 2-3 --size 32x24 --param gain=0.5 --cpus 3");
  ASSERT_EQ(r.code, 0) << r.err;
  NhImage got, want;
  char msg[256];
  ASSERT_EQ(nh_read_image((dir + "/f.3.png").c_str(), &got, msg, sizeof msg), 0) << msg;
  // The expected picture is generated for frame 3, the same frame as the file that was read,
  // because the procedural input is a function of the frame number.
  nh_procedural(32, 24, 3, 4, &want);
  ASSERT_EQ(got.w, 32);
  ASSERT_EQ(got.comps, 4);
  double worst = 0;
  for (size_t k = 0; k < got.px.size(); k++) {
    // Every fourth value is alpha, which gain leaves alone. The colours are halved and then
    // clamped to 0..1 as the PNG stores them.
    float w = k % 4 == 3 ? want.px[k] : want.px[k] * 0.5f;
    w = w < 0 ? 0 : w > 1 ? 1 : w;
    worst = std::fmax(worst, std::fabs(got.px[k] - w));
  }
  // Rounding to 8 bits can be off by half a step, 0.5 / 255, and the rest is slack for float
  // arithmetic.
  EXPECT_LE(worst, 0.51 / 255);
  EXPECT_EQ(access((dir + "/f.2.png").c_str(), F_OK), 0);

  r = run("render " + kBundle + " -o '" + dir + "/t_%03d.exr' --size 16x8 --rowbytes neg --param tint=1,0.5,0.25" +
          " --key gain@0=2 --press bump");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("ofxhost: plug-in message [Message] host.bump: bumped 1"), std::string::npos) << r.err;
  ASSERT_EQ(nh_read_image((dir + "/t_000.exr").c_str(), &got, msg, sizeof msg), 0) << msg;
  nh_procedural(16, 8, 0, 4, &want);
  // Gain 2 times the tint 1, 0.5, 0.25 gives 2, 1, 0.5, with alpha unchanged. EXR keeps values
  // above 1, so there is no clamp here and the comparison is exact.
  const float g[4] = {2, 1, 0.5f, 1};
  for (size_t k = 0; k < got.px.size(); k++) ASSERT_EQ(got.px[k], want.px[k] * g[k % 4]) << k;
}

TEST_F(Cli, NullOutputWritesNothingAndPrintsTimes) {
  CliRun r = run("render " + kBundle + " -o null --frames 0-2 --size 32x24");
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char *f : {"frame 0 -> null (32x24), render ", "frame 1 -> null", "frame 2 -> null"})
    EXPECT_NE(r.out.find(f), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" ms, of which image fetches "), std::string::npos) << r.out;
  // Lists the folder with hidden files included, removes the two capture files and succeeds only
  // if no name is left.
  EXPECT_EQ(std::system(("test -z \"$(ls -A '" + dir + "' | grep -v -e out.txt -e err.txt)\"").c_str()), 0)
      << "nothing but the captured output in the folder";
  EXPECT_NE(access("null", F_OK), 0) << "no file named null";
}

// A contact sheet: one frame rendered for each value of a parameter, tiled
// left to right and top to bottom with 4-pixel gaps, each tile a box-filtered
// copy of its picture (bright values averaged before the file clamps them).
TEST_F(Cli, SheetTilesOneFrameOverTheValuesOfAParameter) {
  CliRun r = run("render " + kBundle + " -o '" + dir + "/sheet.png' --size 32x24 --frames 1 --sheet gain=0-4" +
                 " --sheet-cols 2 --tile-width 16");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("sheet of 5 -> "), std::string::npos) << r.out;
  NhImage got, pic;
  char msg[256];
  ASSERT_EQ(nh_read_image((dir + "/sheet.png").c_str(), &got, msg, sizeof msg), 0) << msg;
  // Five values in two columns need three rows. A 32 by 24 picture at tile width 16 becomes 16 by
  // 12, and there is a gap before, between and after the tiles, which gives 44 by 52.
  ASSERT_EQ(got.w, 2 * 16 + 3 * 4);
  ASSERT_EQ(got.h, 3 * 12 + 4 * 4);
  nh_procedural(32, 24, 1, 4, &pic);
  auto at = [&](const NhImage &im, int x, int y, int c) { return im.px[((size_t)y * im.w + x) * im.comps + c]; };
  for (int v = 0; v < 5; v++) {
    // A tile and its gap take 20 pixels across and 16 down. Value 3 is in column 1 and row 1, so
    // its tile starts at x = 24, y = 20.
    const int x0 = 4 + (v % 2) * 20, y0 = 4 + (v / 2) * 16;
    for (int y = 0; y < 12; y += 5)
      for (int x = 0; x < 16; x += 5)
        for (int c = 0; c < 3; c++) {
          float want = 0;
          // Output pixel x, y averages the 2 by 2 block at 2x, 2y, with k running over its four
          // pixels. The clamp comes after the division: 1.6 and 0 average to 0.8, while clamping
          // first would give 0.5.
          for (int k = 0; k < 4; k++) want += at(pic, 2 * x + k % 2, 2 * y + k / 2, c) * v;
          EXPECT_NEAR(at(got, x0 + x, y0 + y, c), std::fmin(want / 4, 1.0f), 0.6 / 255)
              << "gain " << v << " at " << x << "," << y;
        }
  }
  EXPECT_NEAR(at(got, 1, 1, 0), 0.08, 0.6 / 255);  // the gaps
  // The sixth cell covers x 24 to 39 and y 36 to 47, so this point is well inside it.
  EXPECT_NEAR(at(got, 30, 45, 1), 0.08, 0.6 / 255);  // the empty sixth cell
}

TEST_F(Cli, ErrorsGiveOneLineAndNonZeroExit) {
  std::string out = " -o '" + dir + "/x.png'";
  // Most cases carry a valid output path, so the option under test is what fails. A gain of 20,
  // for instance, is outside the range 0..10 that describe prints, and three frames cannot share
  // the one name x.png.
  const std::string cases[] = {
      "",
      "frobnicate " + kBundle,
      "render /nonexistent/None.ofx.bundle" + out,
      "render " + kBundle,
      "render " + kBundle + out + " --param nosuch=1",
      "render " + kBundle + out + " --param gain=abc",
      "render " + kBundle + out + " --param gain=20",
      "render " + kBundle + out + " --param mode=Nope",
      "render " + kBundle + out + " --param bump=1",
      "render " + kBundle + out + " --press gain",
      "render " + kBundle + out + " --key gain=1",
      "render " + kBundle + out + " --input /nonexistent/picture.png",
      "render " + kBundle + out + " --clip Nope=procedural",
      "render " + kBundle + out + " --metal",
      "render " + kBundle + out + " --frames 0-2",
      "render " + kBundle + out + " --frames x",
      "render " + kBundle + " -o '" + dir + "/%s.png'",
      "render " + kBundle + out + " --size 0x5",
      "render " + kBundle + out + " --scale -1",
      "render " + kBundle + out + " --context generator",
      "render " + kBundle + out + " --rowbytes sideways",
      "describe " + kBundle + " --bogus",
      "render " + kBundle + out + " --sheet gain=3-1",
      "render " + kBundle + out + " --sheet gain",
      "render " + kBundle + out + " --sheet gain=0-1 --frames 0-2",
      "render " + kBundle + out + " --sheet nosuch=0-1",
      "render " + kBundle + " -o null --sheet gain=0-1",
      "render " + kBundle + out + " --sheet gain=0-1 --sheet-cols 0",
  };
  for (const std::string &c : cases) {
    CliRun r = run(c);
    EXPECT_TRUE(r.exited) << c;
    EXPECT_NE(r.code, 0) << c;
    EXPECT_EQ(r.err.rfind("ofxhost: error: ", 0), 0u) << c << ": " << r.err;
    // Exactly one newline together with the prefix above means that the error line is all there is
    // on stderr, with no usage text or plug-in output around it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c << ": " << r.err;
  }
  // a failing render shows the plug-in's message, then the error
  CliRun r = run("render " + kBundle + out + " --param mode=Fail");
  // Fail is a valid option of mode, so the arguments are accepted and the error comes from
  // rendering. That is why stderr has the plug-in's message ahead of the error line here.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("host.fail: HostTest failed on purpose\nofxhost: error: frame 0:"), std::string::npos) << r.err;
  // Asking for help is not an error, so the text goes to stdout and the exit code is 0.
  r = run("--help");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("--rowbytes pos|neg|pad"), std::string::npos);
}

}  // namespace
