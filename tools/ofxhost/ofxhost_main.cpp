/* ofxhost: the command-line test host.
 *   ofxhost describe BUNDLE [--context filter|general]
 *   ofxhost render BUNDLE -o OUT [options]
 * Errors give one line on stderr and a non-zero exit (2 for bad arguments,
 * 1 when loading or rendering fails). */
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ofxhost.h"
#ifdef OFXHOST_HAVE_METAL
#include "ofxhost_metal.h"
#endif

// Turns a command line into one run of the test host. parse fills an Args and checks it before any
// plug-in is loaded, then main hands it to cmd_describe or cmd_render, each of which creates a
// host, loads the bundle and destroys the host at the end. A render makes one instance, connects
// its clips, applies the edits in order and then renders frames or a contact sheet between a
// sequence begin and end. Results go to stdout, errors and plug-in messages to stderr. The
// defaults and limits promised in this text live in Args, parse and cmd_render, so they must
// change together.
static const char kUsage[] =
    "usage: ofxhost describe BUNDLE [--context filter|general]\n"
    "       ofxhost render BUNDLE -o OUT [options]\n"
    "       ofxhost --help\n"
    "\n"
    "BUNDLE is an .ofx.bundle folder (its Contents/Linux-x86-64/NAME.ofx is loaded) or the binary.\n"
    "\n"
    "render options:\n"
    "  -o, --output OUT         output file; a run of '#' or a %d / %04d field takes the frame number;\n"
    "                           null writes nothing and prints each frame's render times instead\n"
    "  --input SPEC             the Source clip: procedural, procedural:WxH, an image file, or a\n"
    "                           numbered sequence (shot.####.png, shot.%04d.exr); default procedural\n"
    "  --clip NAME=SPEC         connects another input clip (e.g. Depth, Next)\n"
    "  --param NAME=VALUE       sets a parameter as a user edit; values by type: numbers, x,y,\n"
    "                           r,g,b(,a), true/false/1/0, a choice's index or option label, text\n"
    "  --key NAME@TIME=VALUE    sets a key of a parameter at TIME\n"
    "  --press BUTTON[@TIME]    presses a push button (at the first frame without @TIME)\n"
    "  --context filter|general the context to instantiate (default filter, or general when the\n"
    "                           effect has no filter context)\n"
    "  --frames A[-B]           frames to render (default: the first frame of the input)\n"
    "  --sheet NAME=A-B         a contact sheet: renders the frame once for each whole value A..B\n"
    "                           of the parameter NAME and tiles the pictures into one image\n"
    "  --sheet-cols N           tiles per row of the sheet (default 6)\n"
    "  --tile-width W           width of one tile in pixels (default 480; the height keeps the\n"
    "                           picture's aspect)\n"
    "  --size WxH               project size, and the size of the procedural picture\n"
    "  --scale S                render scale (0 < S <= 16)\n"
    "  --cpus N                 CPUs the multi-thread suite reports (default: this machine's)\n"
    "  --format png8|png16|exr  output format (default: exr for .exr names, else png8)\n"
    "  --rowbytes pos|neg|pad   row layout of the images handed to the plug-in (default pos)\n"
    "  --metal                  render with Metal (needs Metal hooks in this host), for an\n"
    "                           effect that declares Metal rendering\n"
    "  --metal-breaking-contract\n"
    "                           render with Metal even for an effect that declares none (no\n"
    "                           host does so: a test of how the effect copes)\n"
    "Parameter edits, keys and presses apply in the order given, before the first frame.\n";

namespace {

// One vector holds all three kinds so that parameters, keys and presses replay in command-line
// order. A key has a time by the time it is stored; a press without one happens at the first
// frame, and a plain parameter edit ignores the field.
struct Edit {
  int kind; /* 0 param, 1 key, 2 press */
  std::string name, value;
  double time;
  bool has_time;
};

// Several defaults mean "not given" and are resolved later: w = 0 leaves the project size to the
// Source, cpus = 0 takes the machine's count, an empty format is derived from the output name, and
// an empty input lets cmd_render tell a defaulted Source from one the user asked for.
struct Args {
  std::string cmd, bundle, out, input = "", context = "filter", format;
  bool context_given = false;
  std::vector<std::pair<std::string, std::string>> clips;
  std::vector<Edit> edits;
  bool has_frames = false;
  long first = 0, last = 0;
  int w = 0, h = 0;
  double scale = 1;
  int cpus = 0;
  int rows = OH_ROWS_POS;
  bool metal = false, metal_breaking_contract = false;
  std::string sheet;  // parameter of a contact sheet, empty for none
  long sheet_a = 0, sheet_b = 0;
  int sheet_cols = 6, tile_w = 480;
};

// Returns its code so that a caller can print and leave in one expression, as in finish(error(2,
// ...)).
int error(int code, const std::string &msg) {
  fprintf(stderr, "ofxhost: error: %s\n", msg.c_str());
  return code;
}

// Reads a number at the start of s and reports where it stopped, so the caller decides what may
// follow: "10-20" yields 10 with end at "-20". On failure neither out nor end is written, so
// callers must not look at them unless they set them first.
bool parse_long(const char *s, long *out, const char **end) {
  char *e = nullptr;
  errno = 0;
  long v = strtol(s, &e, 10);
  // The bound of 100 million keeps every accepted value inside an int, so the later casts and the
  // subtractions of two parsed values cannot overflow.
  if (e == s || errno || v < -100000000 || v > 100000000) return false;
  *out = v;
  *end = e;
  return true;
}

// Unlike parse_long, the whole string must be the number. strtod also accepts "inf" and "nan",
// which the isfinite test refuses. The --scale option uses this too.
bool parse_time(const std::string &s, double *t) {
  char *e = nullptr;
  errno = 0;
  double v = strtod(s.c_str(), &e);
  if (s.empty() || *e || errno || !std::isfinite(v)) return false;
  *t = v;
  return true;
}

/* Output name: one run of '#' or one printf integer field (%d, %Nd, %0Nd); %% is a '%'. */
int frame_field(const std::string &pat, int *count, std::string *err) {
  *count = 0;
  // Counts fields rather than stopping at the first, so that a second one can be refused below. A
  // run such as "####" counts once because the inner loop swallows it.
  for (size_t i = 0; i < pat.size(); i++) {
    if (pat[i] == '#') {
      while (i + 1 < pat.size() && pat[i + 1] == '#') i++;
      (*count)++;
    } else if (pat[i] == '%') {
      // "%%" is a literal percent sign; stepping over both characters keeps the second from being
      // read as the start of a field.
      if (i + 1 < pat.size() && pat[i + 1] == '%') {
        i++;
        continue;
      }
      size_t j = i + 1;
      if (j < pat.size() && pat[j] == '0') j++;
      // The leading zero is not counted, so "%04d" has one digit. At most two digits are accepted,
      // which keeps the width below 100.
      size_t digits = 0;
      while (j < pat.size() && isdigit((unsigned char)pat[j])) j++, digits++;
      if (j >= pat.size() || pat[j] != 'd' || digits > 2) {
        *err = "bad '%' field in output name \"" + pat + "\" (only %d, %Nd, %0Nd and %% are understood)";
        return -1;
      }
      (*count)++;
      // Leaves i on the 'd'; the loop's own increment then moves past the field.
      i = j;
    }
  }
  if (*count > 1) {
    *err = "output name \"" + pat + "\" has more than one frame-number field";
    return -1;
  }
  return 0;
}

// Expands a pattern that frame_field has already accepted, and relies on that: it looks past a '%'
// without checking for the end or for the 'd'. For frame 12, "shot.####.png" becomes
// "shot.0012.png" and "shot.%04d.exr" becomes "shot.0012.exr". A name without a field comes back
// unchanged, apart from "%%" turning into "%".
std::string frame_path(const std::string &pat, long frame) {
  std::string out;
  char num[64];
  for (size_t i = 0; i < pat.size(); i++) {
    if (pat[i] == '#') {
      size_t n = 1;
      while (i + 1 < pat.size() && pat[i + 1] == '#') i++, n++;
      // The width is a minimum that includes a minus sign: frame 12345 in "##" is written in full,
      // and frame -5 in "####" gives "-005".
      snprintf(num, sizeof num, "%0*ld", (int)n, frame);
      out += num;
    } else if (pat[i] == '%') {
      if (pat[i + 1] == '%') {
        out += '%';
        i++;
        continue;
      }
      size_t j = i + 1;
      bool zero = pat[j] == '0';
      if (zero) j++;
      int width = 0;
      while (isdigit((unsigned char)pat[j])) width = width * 10 + (pat[j++] - '0');
      // "%4d" pads with spaces and "%04d" with zeros. A bare "%d" gives width 0, which means no
      // padding.
      snprintf(num, sizeof num, zero ? "%0*ld" : "%*ld", width, frame);
      out += num;
      i = j;
    } else {
      out += pat[i];
    }
  }
  return out;
}

// The length test must come first, since s.size() - n would wrap around for a string shorter than
// the suffix. The comparison is case-sensitive, so callers test each spelling they accept.
bool ends_with(const std::string &s, const char *suffix) {
  size_t n = strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Returns 0, or -1 with one line in err. Repeating a single-valued option replaces the earlier
// value, while clips and edits accumulate. Checks that involve more than one option wait until the
// loop is over, because options may come in any order.
int parse(int argc, char **argv, Args *a, std::string *err) {
  if (argc < 2) {
    *err = "no command (describe or render); see ofxhost --help";
    return -1;
  }
  a->cmd = argv[1];
  if (a->cmd != "describe" && a->cmd != "render") {
    *err = "unknown command \"" + a->cmd + "\" (describe or render); see ofxhost --help";
    return -1;
  }
  bool render = a->cmd == "render";
  for (int i = 2; i < argc; i++) {
    std::string s = argv[i];
    // Takes the next argument as it stands and advances the loop index through the captured i. A
    // leading '-' is not treated as an option here, which is what lets "--frames -5" name a
    // negative frame.
    auto value = [&](std::string *v) {
      if (i + 1 >= argc) {
        *err = s + " needs a value";
        return false;
      }
      *v = argv[++i];
      return true;
    };
    std::string v;
    // Tested ahead of the describe check below, because it is the one option both commands accept.
    if (s == "--context") {
      if (!value(&v)) return -1;
      if (v != "filter" && v != "general") {
        *err = "--context must be filter or general, not \"" + v + "\"";
        return -1;
      }
      a->context = v;
      a->context_given = true;
    } else if (!render && s.size() && s[0] == '-') {
      *err = "unknown option for describe: " + s;
      return -1;
    } else if (s == "-o" || s == "--output") {
      if (!value(&a->out)) return -1;
    } else if (s == "--input") {
      if (!value(&a->input)) return -1;
    } else if (s == "--clip") {
      if (!value(&v)) return -1;
      // Splits at the first '=', so a frame source may itself contain one. An empty source is
      // refused.
      size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) {
        *err = "--clip needs NAME=SPEC, not \"" + v + "\"";
        return -1;
      }
      a->clips.push_back({v.substr(0, eq), v.substr(eq + 1)});
    } else if (s == "--param" || s == "--key") {
      if (!value(&v)) return -1;
      // Unlike --clip, nothing is required after the '=', so "NAME=" sets a string parameter to
      // the empty string.
      size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0) {
        *err = s + " needs " + (s == "--key" ? "NAME@TIME=VALUE" : "NAME=VALUE") + ", not \"" + v + "\"";
        return -1;
      }
      Edit e{s == "--key" ? 1 : 0, v.substr(0, eq), v.substr(eq + 1), 0, false};
      if (e.kind == 1) {
        // Only the part before '=' is searched, so an '@' in the value does no harm. "gain@12=0.5"
        // first splits into "gain@12" and "0.5", then into the name "gain" and the time 12.
        size_t at = e.name.rfind('@');
        if (at == std::string::npos || at == 0 || !parse_time(e.name.substr(at + 1), &e.time)) {
          *err = "--key needs NAME@TIME=VALUE with a number for TIME, not \"" + v + "\"";
          return -1;
        }
        e.name = e.name.substr(0, at);
        e.has_time = true;
      }
      a->edits.push_back(e);
    } else if (s == "--press") {
      if (!value(&v)) return -1;
      Edit e{2, v, "", 0, false};
      // Without an '@' the whole value is the button name and has_time stays false.
      size_t at = v.rfind('@');
      if (at != std::string::npos) {
        if (at == 0 || !parse_time(v.substr(at + 1), &e.time)) {
          *err = "--press needs BUTTON or BUTTON@TIME, not \"" + v + "\"";
          return -1;
        }
        e.name = v.substr(0, at);
        e.has_time = true;
      }
      a->edits.push_back(e);
    } else if (s == "--frames") {
      if (!value(&v)) return -1;
      // The first number stops at the separating '-', and the second starts right after it, so
      // negative frames work on both sides: "-5--2" reads as -5 to -2. A lone "7" makes last equal
      // to first.
      const char *p = v.c_str(), *end;
      if (!parse_long(p, &a->first, &end)) {
        *err = "--frames needs A or A-B, not \"" + v + "\"";
        return -1;
      }
      a->last = a->first;
      if (*end == '-') {
        // If the second number is missing or bad, end is pointed at a non-empty string so that the
        // check below refuses the value.
        if (!parse_long(end + 1, &a->last, &end)) end = "x";
      }
      if (*end || a->last < a->first || a->last - a->first > 100000) {
        *err = "--frames needs A or A-B with A <= B, not \"" + v + "\"";
        return -1;
      }
      a->has_frames = true;
    } else if (s == "--sheet") {
      if (!value(&v)) return -1;
      size_t eq = v.find('=');
      // Starts as a non-empty string, because parse_long leaves it alone on failure.
      const char *end = "x";
      // The order of the tests matters: end is read only after the parse that set it has
      // succeeded. "mode=0-5" gives sheet_a = 0 and sheet_b = 5, which makes six tiles.
      bool ok = eq != std::string::npos && eq > 0 && parse_long(v.c_str() + eq + 1, &a->sheet_a, &end) &&
                *end == '-' && parse_long(end + 1, &a->sheet_b, &end) && !*end && a->sheet_a <= a->sheet_b &&
                a->sheet_b - a->sheet_a < 1024;
      if (!ok) {
        *err = "--sheet needs NAME=A-B with whole numbers A <= B (at most 1024 tiles), not \"" + v + "\"";
        return -1;
      }
      a->sheet = v.substr(0, eq);
    } else if (s == "--sheet-cols" || s == "--tile-width") {
      if (!value(&v)) return -1;
      long n = 0;
      const char *end = "x";
      // These limits also keep the sheet's width within an int: 64 tiles of 4096 pixels with 65
      // gaps of 4 come to 262404.
      if (!parse_long(v.c_str(), &n, &end) || *end || n < 1 || n > (s == "--sheet-cols" ? 64 : 4096)) {
        *err = s + " needs a whole number from 1 to " + (s == "--sheet-cols" ? "64" : "4096") + ", not \"" + v + "\"";
        return -1;
      }
      (s == "--sheet-cols" ? a->sheet_cols : a->tile_w) = (int)n;
    } else if (s == "--size") {
      if (!value(&v)) return -1;
      char x;
      int w = 0, h = 0;
      char tail;
      // The final %c catches trailing text: "640x480" converts three items, while "640x480p"
      // converts four and is refused. The count is tested first, so x is not read unless it was
      // filled.
      if (sscanf(v.c_str(), "%d%c%d%c", &w, &x, &h, &tail) != 3 || x != 'x' || w < 1 || h < 1 || w > 32768 ||
          h > 32768) {
        *err = "--size needs WxH (1 to 32768 each), not \"" + v + "\"";
        return -1;
      }
      a->w = w;
      a->h = h;
    } else if (s == "--scale") {
      if (!value(&v)) return -1;
      if (!parse_time(v, &a->scale) || a->scale <= 0 || a->scale > 16) {
        *err = "--scale needs a number above 0 and at most 16, not \"" + v + "\"";
        return -1;
      }
    } else if (s == "--cpus") {
      if (!value(&v)) return -1;
      long n;
      const char *end;
      if (!parse_long(v.c_str(), &n, &end) || *end || n < 1 || n > 1024) {
        *err = "--cpus needs a whole number from 1 to 1024, not \"" + v + "\"";
        return -1;
      }
      a->cpus = (int)n;
    } else if (s == "--format") {
      if (!value(&v)) return -1;
      if (v != "png8" && v != "png16" && v != "exr") {
        *err = "--format must be png8, png16 or exr, not \"" + v + "\"";
        return -1;
      }
      a->format = v;
    } else if (s == "--rowbytes") {
      if (!value(&v)) return -1;
      if (v == "pos")
        a->rows = OH_ROWS_POS;
      else if (v == "neg")
        a->rows = OH_ROWS_NEG;
      else if (v == "pad")
        a->rows = OH_ROWS_PAD;
      else {
        *err = "--rowbytes must be pos, neg or pad, not \"" + v + "\"";
        return -1;
      }
    } else if (s == "--metal") {
      a->metal = true;
    } else if (s == "--metal-breaking-contract") {
      // Implies --metal, so this option is enough by itself.
      a->metal = true;
      a->metal_breaking_contract = true;
    } else if (s.size() && s[0] == '-') {
      *err = "unknown option " + s + "; see ofxhost --help";
      return -1;
    } else if (a->bundle.empty()) {
      a->bundle = s;
    } else {
      *err = "unexpected argument \"" + s + "\"";
      return -1;
    }
  }
  if (a->bundle.empty()) {
    *err = a->cmd + " needs a BUNDLE";
    return -1;
  }
  if (render) {
    if (a->out.empty()) {
      *err = "render needs -o OUT";
      return -1;
    }
    int fields = 0;
    // With "null" no file is written, so the name needs no frame field even for several frames.
    const bool null_out = a->out == "null";
    if (!null_out && frame_field(a->out, &fields, err) != 0) return -1;
    // Without a field, each frame would overwrite the one before. "--frames 5-5" is a single frame
    // and passes.
    if (!null_out && fields == 0 && a->has_frames && a->last > a->first) {
      *err = "several frames need a '#' run or a %d field in the output name";
      return -1;
    }
    if (a->format.empty()) a->format = ends_with(a->out, ".exr") || ends_with(a->out, ".EXR") ? "exr" : "png8";
#ifndef OFXHOST_HAVE_METAL
    // Refused while parsing, so a build without the hooks fails as a bad argument before any
    // plug-in is loaded.
    if (a->metal) {
      *err = "--metal: this host has no Metal hooks installed";
      return -1;
    }
#endif
  }
  return 0;
}

// Shows bounds at the extremes of double or int as infinities, so an integer maximum of 2147483647
// prints as "inf". Other values get the six significant digits of %g: 1234567 prints as
// 1.23457e+06.
std::string fmt_num(double v) {
  if (v <= -1e300 || v == (double)INT_MIN) return "-inf";
  if (v >= 1e300 || v == (double)INT_MAX) return "inf";
  char b[64];
  snprintf(b, sizeof b, "%g", v);
  return b;
}

// No space follows the comma, so a two-dimensional range reads as "0,0..1,1".
std::string fmt_list(const std::vector<double> &v) {
  std::string s;
  for (size_t k = 0; k < v.size(); k++) s += (k ? "," : "") + fmt_num(v[k]);
  return s;
}

// A name without the prefix is returned whole, so an unexpected value still shows up in the
// output.
std::string strip(const std::string &s, const char *prefix) {
  size_t n = strlen(prefix);
  return s.compare(0, n, prefix) == 0 ? s.substr(n) : s;
}

std::string join(const std::vector<std::string> &v, const char *prefix) {
  std::string s;
  for (size_t k = 0; k < v.size(); k++) s += (k ? ", " : "") + strip(v[k], prefix);
  return s.empty() ? "none" : s;
}

void print_describe(const OhPluginInfo &pi, const OhEffectInfo &e) {
  printf("effect %s %u.%u (plug-in %d of %d in %s)\n", e.id.c_str(), e.major, e.minor, pi.index, pi.count,
         pi.binary.c_str());
  printf("  label          %s\n", e.label.c_str());
  printf("  grouping       %s\n", e.grouping.c_str());
  printf("  description    %s\n", e.description.c_str());
  printf("  contexts       %s\n", join(e.contexts, "OfxImageEffectContext").c_str());
  printf("  pixel depths   %s\n", join(e.depths, "OfxBitDepth").c_str());
  printf("  flags          tiles %d, multi-resolution %d, temporal clip access %d, single instance %d, "
         "host frame threading %d, multiple clip depths %d\n",
         e.tiles, e.multi_res, e.temporal, e.single_instance, e.host_frame_threading, e.multiple_depths);
  printf("  thread safety  %s\n", strip(e.thread_safety, "OfxImageEffectRender").c_str());
  // The temporary string lives until the end of the full expression, so its c_str() stays valid
  // while printf runs. Storing that pointer for a later statement would leave it dangling.
  printf("  overlay        %s\n", e.overlay_v1 || e.overlay_v2
                                      ? (std::string(e.overlay_v1 ? "V1" : "") +
                                         (e.overlay_v1 && e.overlay_v2 ? " " : "") + (e.overlay_v2 ? "V2" : ""))
                                            .c_str()
                                      : "none");
  printf("  metal          %s\n", e.metal == "true" ? "supported" : "not supported");
  printf("context %s\n", strip(e.context, "OfxImageEffectContext").c_str());
  printf("clips (%zu)\n", e.clips.size());
  for (const OhClipInfo &c : e.clips)
    printf("  %-10s components %s; optional %d, mask %d, tiles %d, temporal %d\n", c.name.c_str(),
           join(c.components, "OfxImageComponent").c_str(), c.optional, c.is_mask, c.tiles, c.temporal);
  printf("parameters (%zu)\n", e.params.size());
  for (const OhParamInfo &p : e.params) {
    std::string type = strip(p.type, "OfxParamType");
    std::string line = "  " + p.name + "  " + type + "  \"" + p.label + "\"";
    if (!p.script_name.empty() && p.script_name != p.name) line += "  script name " + p.script_name;
    // A parameter with no dimensions has no default, range or options to show; its name, type,
    // label, parent and secret flag are still printed.
    bool valued = p.dims > 0;
    if (valued) {
      if (type == "String") {
        line += "  default \"" + p.def_s + "\"  mode " + strip(p.string_mode, "OfxParamStringIs");
      } else {
        line += "  default " + fmt_list(p.def);
        // Testing min alone is enough to print both ends, so the lists of minimum and maximum are
        // expected to be filled together. The display range works the same way.
        if (!p.min.empty()) line += "  range " + fmt_list(p.min) + ".." + fmt_list(p.max);
        if (!p.dmin.empty()) line += "  display " + fmt_list(p.dmin) + ".." + fmt_list(p.dmax);
      }
      if (!p.options.empty()) {
        line += "  options";
        // The numbers start at 0 and are the indices that --param accepts for a choice.
        for (size_t k = 0; k < p.options.size(); k++)
          line += std::string(k ? "," : "") + " " + std::to_string(k) + " \"" + p.options[k] + "\"";
      }
      if (!p.double_type.empty() && p.double_type != "OfxParamDoubleTypePlain")
        line += "  kind " + strip(p.double_type, "OfxParamDoubleType");
      if (p.coord_system == "OfxParamCoordinatesNormalised") line += "  normalised";
      if (!p.animates) line += "  not animated";
    }
    if (!p.parent.empty()) line += "  parent " + p.parent;
    if (p.secret) line += "  secret";
    printf("%s\n", line.c_str());
  }
}

// Prints the messages from index "from" on and returns the total. Passing that total back in the
// next call keeps a message from being printed twice.
size_t print_messages(OhHost *h, size_t from) {
  std::vector<OhMessageRecord> m = oh_messages(h);
  for (size_t k = from; k < m.size(); k++) {
    const OhMessageRecord &r = m[k];
    if (r.kind == "clear")
      fprintf(stderr, "ofxhost: plug-in cleared its persistent message\n");
    else
      fprintf(stderr, "ofxhost: plug-in %s [%s] %s: %s\n", r.kind.c_str(), strip(r.type, "OfxMessage").c_str(),
              r.id.c_str(), r.text.c_str());
  }
  return m.size();
}

/* The context asked for, or general when the effect has no filter context and none was asked for. */
std::string pick_context(OhHost *h, const Args &a) {
  if (a.context_given) return a.context;
  OfxPropertySetHandle dp = oh_descriptor_props(h);
  // Fetches the property suite from the host just as a plug-in would, then reads the contexts the
  // effect declared in its describe action, so the bundle must be loaded first.
  const OfxPropertySuiteV1 *ps = static_cast<const OfxPropertySuiteV1 *>(oh_fetch_suite(h, kOfxPropertySuite, 1));
  int n = 0;
  // When the list cannot be read, the default context is kept, and the describe or create call
  // that follows reports any problem.
  if (!dp || !ps || ps->propGetDimension(dp, kOfxImageEffectPropSupportedContexts, &n) != kOfxStatOK) return a.context;
  bool filter = false, general = false;
  for (int k = 0; k < n; k++) {
    char *c = nullptr;
    if (ps->propGetString(dp, kOfxImageEffectPropSupportedContexts, k, &c) != kOfxStatOK || !c) continue;
    filter = filter || !strcmp(c, kOfxImageEffectContextFilter);
    general = general || !strcmp(c, kOfxImageEffectContextGeneral);
  }
  // Filter wins when both are declared. When neither is, the default is returned as well and the
  // next host call has to refuse it.
  return !filter && general ? "general" : a.context;
}

// Needs no instance or clips, since all it prints comes from the descriptors. Both failure paths
// fall through to the end, so the messages are printed and the host is destroyed whatever
// happened.
int cmd_describe(const Args &a) {
  OhConfig cfg;
  OhHost *h = oh_host_create(cfg);
  std::string err;
  OfxStatus st = oh_host_load(h, a.bundle.c_str(), &err);
  int rc = 0;
  if (st != kOfxStatOK) {
    rc = error(1, err);
  } else {
    OhEffectInfo info;
    std::string ctx = pick_context(h, a);
    st = oh_effect_info(h, ctx.c_str(), &info);
    if (st != kOfxStatOK)
      rc = error(1, "the effect cannot be described in the " + ctx + " context (" + oh_status_name(st) + ")");
    else
      print_describe(oh_plugin_info(h), info);
  }
  // The host keeps the message records, so they must be read before it is destroyed. They are
  // printed after a failed load too, where they may hold the plug-in's own reason.
  print_messages(h, 0);
  oh_host_destroy(h);
  return rc;
}

// Box-filtered copy of a picture at tile size into its cell of a sheet
// (RGB, a dark grey where the picture has no colour).
void sheet_put(NhImage *sheet, const NhImage &img, int x0, int y0, int tw, int th) {
  if (img.w <= 0 || img.h <= 0 || img.comps <= 0) return;
  for (int y = 0; y < th; y++)
    for (int x = 0; x < tw; x++) {
      // Each tile pixel averages the block of source pixels it covers. With a 1920-wide picture
      // and a 480-wide tile, x = 1 covers columns 4 to 7. The product is formed as a long so that
      // large pictures do not overflow an int.
      int sx0 = (int)((long)x * img.w / tw), sx1 = (int)((long)(x + 1) * img.w / tw);
      int sy0 = (int)((long)y * img.h / th), sy1 = (int)((long)(y + 1) * img.h / th);
      // A picture smaller than its tile can give an empty block: with 100 columns in 480, x = 1
      // gives 0 to 0. Widening it to one pixel repeats the nearest source pixel instead of leaving
      // a hole.
      if (sx1 <= sx0) sx1 = sx0 + 1;
      if (sy1 <= sy0) sy1 = sy0 + 1;
      double acc[3] = {0, 0, 0};
      int n = 0;
      for (int sy = sy0; sy < sy1 && sy < img.h; sy++)
        for (int sx = sx0; sx < sx1 && sx < img.w; sx++, n++) {
          const float *p = &img.px[((size_t)sy * img.w + sx) * img.comps];
          for (int c = 0; c < 3; c++) {
            // A picture with fewer than three channels repeats its first channel as grey; a fourth
            // channel is ignored.
            float v = p[img.comps >= 3 ? c : 0];
            // Infinite and NaN samples add 0 but still count in n, so one such pixel darkens the
            // average instead of spoiling it.
            acc[c] += std::isfinite(v) ? v : 0;
          }
        }
      // The factor 3 relies on the sheet having three channels, as cmd_render sets it up.
      float *q = &sheet->px[((size_t)(y0 + y) * sheet->w + x0 + x) * 3];
      for (int c = 0; c < 3; c++) q[c] = n ? (float)(acc[c] / n) : 0;
    }
}

// Works in a fixed order: load, create the instance, connect clips, settle the first frame, apply
// edits, render. Later steps depend on earlier ones, since a sequence's frame range is known once
// its clip is connected and edits need the current time.
int cmd_render(const Args &a) {
  OhConfig cfg;
  unsigned hc = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown, so one CPU is the last resort.
  cfg.cpus = a.cpus > 0 ? a.cpus : hc > 0 ? (int)hc : 1;
  cfg.render_scale = a.scale;
#ifdef OFXHOST_HAVE_METAL
  if (a.metal) cfg.metal = ohm_hooks();
#endif
  cfg.rows = (OhRowLayout)a.rows;
  if (a.w > 0) {
    cfg.project_w = a.w;
    cfg.project_h = a.h;
  }
  long first = a.first, last = a.last;
  // The clip range is stretched to take in frame 0 and all requested frames: "--frames 10-20"
  // gives 0 to 20, and "--frames -5--2" gives -5 to 0.
  cfg.frame_first = first < 0 ? first : 0;
  cfg.frame_last = last > 0 ? last : 0;
  OhHost *h = oh_host_create(cfg);
  std::string err;
  int rc = 0;
  size_t shown = 0;
  OhInstance *inst = nullptr;
  // Every return after the host exists goes through here. It captures inst by reference, so it
  // sees the instance once it is made and skips it before then. Messages are printed first because
  // they live in the host, and the instance is destroyed before its host.
  auto finish = [&](int code) {
    shown = print_messages(h, shown);
    if (inst) oh_instance_destroy(inst);
    oh_host_destroy(h);
    return code;
  };
  OfxStatus st = oh_host_load(h, a.bundle.c_str(), &err);
  if (st != kOfxStatOK) return finish(error(1, err));
  inst = oh_instance_create(h, pick_context(h, a).c_str(), &st, &err);
  if (!inst) return finish(error(1, err));
  std::string input = a.input;
  // With --size, the default picture is given the project's size so that it fills the frame.
  if (input.empty()) input = a.w > 0 ? "procedural:" + std::to_string(a.w) + "x" + std::to_string(a.h) : "procedural";
  // An effect may have no Source clip. That is an error just when --input was given, which is why
  // the untouched a.input is tested below and not the defaulted copy.
  bool has_source = oh_clip_handle(inst, kOfxImageEffectSimpleSourceClipName) != nullptr;
  if (has_source) {
    OhClipSetup cs;
    cs.spec = input;
    if (oh_clip_setup(inst, kOfxImageEffectSimpleSourceClipName, cs, &err) != 0) return finish(error(1, err));
  } else if (!a.input.empty()) {
    return finish(error(2, "--input: the effect has no Source clip"));
  }
  for (const auto &c : a.clips) {
    // The Output ignores a frame source, so without this check the option would be accepted and do
    // nothing.
    if (c.first == kOfxImageEffectOutputClipName) return finish(error(2, "--clip: Output is not an input clip"));
    OhClipSetup cs;
    cs.spec = c.second;
    if (oh_clip_setup(inst, c.first.c_str(), cs, &err) != 0) return finish(error(2, "--clip: " + err));
  }
  // Without --frames, one frame is rendered: the first of the Source's range. A sequence that
  // starts at 1001 therefore renders 1001 and not 0. If the range cannot be read, frame 0 stays.
  if (!a.has_frames && has_source) {
    OfxPropertySetHandle cp = nullptr;
    const OfxPropertySuiteV1 *ps = static_cast<const OfxPropertySuiteV1 *>(oh_fetch_suite(h, kOfxPropertySuite, 1));
    const OfxImageEffectSuiteV1 *es =
        static_cast<const OfxImageEffectSuiteV1 *>(oh_fetch_suite(h, kOfxImageEffectSuite, 1));
    double range[2] = {0, 0};
    if (es && ps && es->clipGetPropertySet(oh_clip_handle(inst, kOfxImageEffectSimpleSourceClipName), &cp) == 0 &&
        ps->propGetDoubleN(cp, kOfxImageEffectPropFrameRange, 2, range) == 0)
      first = last = (long)range[0];
  }
  // Must come before the edits, because a plain set on a parameter that has keys works at the
  // current time.
  oh_set_time(inst, (double)first);
  for (const Edit &e : a.edits) {
    // This time matters for keys and presses. A --param edit passes NAN instead, which asks
    // oh_set_text for a plain set.
    double t = e.has_time ? e.time : (double)first;
    if (e.kind == 2) {
      st = oh_press(inst, e.name.c_str(), t);
      if (st == kOfxStatErrUnknown) return finish(error(2, "--press: unknown parameter \"" + e.name + "\""));
      if (st != kOfxStatOK) return finish(error(2, "--press: \"" + e.name + "\" is not a push button"));
    } else if (oh_set_text(inst, e.name.c_str(), e.value.c_str(), e.kind == 1 ? t : NAN, &err) != 0) {
      return finish(error(2, std::string(e.kind == 1 ? "--key: " : "--param: ") + err));
    }
  }
  OhRenderOpts o;
  o.metal = a.metal;
  o.metal_breaking_contract = a.metal_breaking_contract;
  if (!a.sheet.empty()) {
    if (last != first) return finish(error(2, "--sheet renders one frame; give --frames A"));
    if (a.out == "null") return finish(error(2, "--sheet needs an output file"));
    // Both ends count, so 0-5 makes 6 tiles.
    const long n = a.sheet_b - a.sheet_a + 1;
    // A sheet with fewer tiles than the column limit shrinks to fit them. The row count rounds up:
    // 10 tiles in 6 columns give (10 + 5) / 6 = 2 rows.
    const int cols = (int)std::min<long>(a.sheet_cols, n), rows = (int)((n + cols - 1) / cols);
    const int gap = 4;
    NhImage sheet;
    int tw = a.tile_w, th = 0;
    oh_sequence_begin(inst, (double)first, (double)last, o);
    // The loop leaves through rc or break and not by returning, so the sequence begun above is
    // also ended after a failure.
    for (long v = a.sheet_a; v <= a.sheet_b && rc == 0; v++) {
      if (oh_set_text(inst, a.sheet.c_str(), std::to_string(v).c_str(), NAN, &err) != 0) {
        rc = error(2, "--sheet: " + err);
        break;
      }
      OhRenderResult r;
      oh_set_time(inst, (double)first);
      st = oh_render(inst, (double)first, o, &r);
      shown = print_messages(h, shown);
      if (st != kOfxStatOK) {
        rc = error(1, a.sheet + " " + std::to_string(v) + ": " + r.error);
        break;
      }
      // The first picture fixes the tile height for the whole sheet: 1920x1080 at width 480 gives
      // 270. A later picture of another shape is stretched into the same cell. The fill value
      // shows in the gaps and in unused cells.
      if (sheet.w == 0) {
        th = std::max(1, (int)((long)tw * std::max(r.image.h, 1) / std::max(r.image.w, 1)));
        sheet.w = cols * tw + (cols + 1) * gap;
        sheet.h = rows * th + (rows + 1) * gap;
        sheet.comps = 3;
        sheet.px.assign((size_t)sheet.w * sheet.h * 3, 0.08f);
      }
      long i = v - a.sheet_a;
      // Cells fill row by row. With 6 columns and 480x270 tiles, tile 7 is in column 1 of row 1,
      // at x = 4 + 484 = 488 and y = 4 + 274 = 278.
      sheet_put(&sheet, r.image, gap + (int)(i % cols) * (tw + gap), gap + (int)(i / cols) * (th + gap), tw, th);
      printf("%s %ld -> tile %ld\n", a.sheet.c_str(), v, i);
    }
    oh_sequence_end(inst, (double)first, (double)last, o);
    // Nothing is written when a tile failed, so no partly filled sheet is left behind.
    if (rc == 0) {
      std::string path = frame_path(a.out, first);
      // Stays empty unless the writer fills in a reason, and the error below then falls back to
      // naming the path.
      char msg[512] = "";
      int w = a.format == "exr" ? nh_write_exr(path.c_str(), sheet, msg, sizeof msg)
                                : nh_write_png(path.c_str(), sheet, a.format == "png16" ? 16 : 8, msg, sizeof msg);
      if (w != 0)
        rc = error(1, msg[0] ? msg : "cannot write " + path);
      else
        printf("sheet of %ld -> %s (%dx%d)\n", n, path.c_str(), sheet.w, sheet.h);
    }
    return finish(rc);
  }
  oh_sequence_begin(inst, (double)first, (double)last, o);
  for (long f = first; f <= last; f++) {
    OhRenderResult r;
    oh_set_time(inst, (double)f);
    st = oh_render(inst, (double)f, o, &r);
    shown = print_messages(h, shown);
    // The first failed frame ends the run with code 1. Files from earlier frames stay on disk.
    if (st != kOfxStatOK) {
      rc = error(1, "frame " + std::to_string(f) + ": " + r.error);
      break;
    }
    if (a.out == "null") {
      printf("frame %ld -> null (%dx%d%s), render %.2f ms, of which image fetches %.2f ms\n", f, r.image.w,
             r.image.h, r.identity ? ", identity" : "", r.render_ms, r.fetch_ms);
      continue;
    }
    std::string path = frame_path(a.out, f);
    char msg[512] = "";
    int w = a.format == "exr" ? nh_write_exr(path.c_str(), r.image, msg, sizeof msg)
                              : nh_write_png(path.c_str(), r.image, a.format == "png16" ? 16 : 8, msg, sizeof msg);
    if (w != 0) {
      rc = error(1, msg[0] ? msg : "cannot write " + path);
      // Breaks out so that the sequence is still ended and finish can clean up.
      break;
    }
    printf("frame %ld -> %s (%dx%d%s)\n", f, path.c_str(), r.image.w, r.image.h, r.identity ? ", identity" : "");
  }
  oh_sequence_end(inst, (double)first, (double)last, o);
  return finish(rc);
}

}  // namespace

int main(int argc, char **argv) {
  // Help is looked for in all arguments before parsing, so it works even on an otherwise invalid
  // command line. The bare word "help" counts in first place alone, since later it could be a
  // bundle or a value.
  for (int i = 1; i < argc; i++)
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h") || (i == 1 && !strcmp(argv[i], "help"))) {
      fputs(kUsage, stdout);
      return 0;
    }
  Args a;
  std::string err;
  // Turns an exception, such as a failed allocation for a huge sheet, into the usual single error
  // line with exit code 1.
  try {
    if (parse(argc, argv, &a, &err) != 0) return error(2, err);
    return a.cmd == "describe" ? cmd_describe(a) : cmd_render(a);
  } catch (const std::exception &e) {
    return error(1, std::string("internal error: ") + e.what());
  } catch (...) {
    return error(1, "internal error");
  }
}
