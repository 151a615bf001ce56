// Renders bundles through their OpenFX entry in the test host, as a host
// would, and prints each plug-in's own render time per frame (the render
// action less the host's image fetches) at each worker count, beside the
// floor of one read and one write of an RGBA float frame of the same size
// measured in the same run, and the speed-up from the first worker count to
// the last.  The worker count is what the host's multi-thread suite reports.
// Not a test: figures depend on the machine and its load.
//
//   ofx_bench [BUNDLE ...] [--frames N] [--size WxH] [--workers A,B,...]
//             [--param NAME=VALUE ...] [--clip NAME=SPEC ...]
//
// BUNDLE is a bundle folder or a bare name ("NARVAtmos") looked up in this
// build's bundle folder; without any, every built bundle is rendered.
// Parameters apply to every bundle that has them; "processing" and "compute"
// start at "CPU only" (the CPU road is measured; --param can change them).
// --clip connects a further clip of that name (e.g. Depth=procedural, the
// procedural picture at the frame size) in every bundle that has one.
#include "ofx_bench_lib.h"

namespace {

bool parse_size(const char *s, int *w, int *h) {
  char x, tail;
  return sscanf(s, "%d%c%d%c", w, &x, h, &tail) == 3 && x == 'x' && *w >= 1 && *h >= 1 && *w <= 16384 &&
         *h <= 16384;
}

int usage(const char *why) {
  fprintf(stderr, "ofx_bench: %s\nusage: ofx_bench [BUNDLE ...] [--frames N] [--size WxH] [--workers A,B,...] "
                  "[--param NAME=VALUE ...] [--clip NAME=SPEC ...]\n", why);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  Opts o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--frames") {
      const char *v = value();
      if (!v || (o.frames = atoi(v)) < 1) return usage("--frames needs a count of at least 1");
    } else if (a == "--size") {
      const char *v = value();
      if (!v || !parse_size(v, &o.w, &o.h)) return usage("--size needs WxH");
    } else if (a == "--workers") {
      const char *v = value();
      if (!v) return usage("--workers needs A,B,...");
      o.workers.clear();
      for (const char *p = v; *p;) {
        int n = atoi(p);
        if (n < 1 || n > 1024) return usage("--workers needs counts from 1 to 1024");
        o.workers.push_back(n);
        p = strchr(p, ',');
        if (!p) break;
        p++;
      }
    } else if (a == "--param") {
      const char *v = value();
      const char *eq = v ? strchr(v, '=') : nullptr;
      if (!eq || eq == v) return usage("--param needs NAME=VALUE");
      o.params.push_back({std::string(v, eq - v), eq + 1});
    } else if (a == "--clip") {
      const char *v = value();
      const char *eq = v ? strchr(v, '=') : nullptr;
      if (!eq || eq == v || !eq[1]) return usage("--clip needs NAME=SPEC");
      o.clips.push_back({std::string(v, eq - v), eq + 1});
    } else if (a == "--help" || a == "-h") {
      return usage("renders bundles and prints their own ms per frame");
    } else if (!a.empty() && a[0] == '-') {
      return usage(("unknown option " + a).c_str());
    } else {
      o.bundles.push_back(a);
    }
  }
  if (o.bundles.empty()) o.bundles = all_bundles();
  if (o.bundles.empty()) return usage("no bundles found");

  printf("ofx_bench: %dx%d, procedural source, median of %d frames after one untimed frame; own = render action "
         "less the host's image fetches\n", o.w, o.h, o.frames);
  std::vector<BenchCase> cases;
  for (const std::string &b : o.bundles) {
    BenchCase c{b, b, {}};
    // The title's default start lies after the first frames, which would
    // then be identities: time it held on screen from frame 0.
    if (b.find("NARVTitles") != std::string::npos) c.params = {{"start", "0"}, {"inTime", "0"}};
    cases.push_back(c);
  }
  bench_table(o, cases);
  return 0;
}
