// NARV Vistrel through its bundle in the test host: the plug-in's own
// milliseconds per 1920 x 1080 frame for the recording look alone (no
// device), the screen alone (format Off, native frame, the default device)
// and both (the defaults: Living Room Tape on the Teak Console TV), at 1 and
// 8 workers, on the CPU road, beside the floor of one read and one write of
// the frame.  Not a test: figures depend on the machine and its load.
//
//   vq_bench [--frames N] [--size WxH]
#include "ofx_bench_lib.h"

int main(int argc, char **argv) {
  Opts o;
  o.frames = 5;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--frames" && i + 1 < argc) {
      o.frames = atoi(argv[++i]);
    } else if (a == "--size" && i + 1 < argc) {
      char x = 0;
      if (sscanf(argv[++i], "%d%c%d", &o.w, &x, &o.h) != 3 || x != 'x' || o.w < 2 || o.h < 2) {
        fprintf(stderr, "vq_bench: --size needs WxH\n");
        return 2;
      }
    } else {
      fprintf(stderr, "usage: vq_bench [--frames N] [--size WxH]\n");
      return 2;
    }
  }
  if (o.frames < 1) o.frames = 1;
  printf("vq_bench: NARVVistrel, %dx%d, procedural source, CPU road, median of %d frames after one "
         "untimed frame; own = render action less the host's image fetches\n", o.w, o.h, o.frames);
  const std::vector<BenchCase> cases = {
      {"look alone", "NARVVistrel", {{"character", "0"}}},
      {"screen alone", "NARVVistrel", {{"rt_preset", "0"}, {"rt_aspect", "0"}}},
      {"look + screen", "NARVVistrel", {}},
  };
  bench_table(o, cases);
  return 0;
}
