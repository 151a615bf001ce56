/* The test host: a small OpenFX image-effect host of our own that loads a
 * bundle through its two exported entry functions, hands it a host record and
 * drives it by action name, exactly as a host application does.  Tests link the
 * library `narv_ofxhost`; the command-line program `ofxhost` is built on it.
 *
 * Everything here is test tooling: it records what the plug-in asks of it
 * (actions, parameter changes, undo blocks, messages, drawing, images fetched)
 * and can withhold suites, functions, definitions and images on request.
 *
 * Threads: one thread drives a host (create, load, render, edit, destroy);
 * the plug-in may call the suites from any thread during an action.
 * The multi-thread suite's CPU count is process-wide (the suite has no handle):
 * the last host created, or oh_set_cpus(), sets it. */
#ifndef NARV_OFXHOST_H
#define NARV_OFXHOST_H

#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "imageio.h"
#include "ofx/ofx_api.h"

struct OhHost;
struct OhInstance;

/* Row layouts of the images the host hands over. OpenFX stores rows bottom
 * first: pixel (x, y) lives at data + (y - y1) * rowBytes + (x - x1) * pixelBytes. */
enum OhRowLayout {
  OH_ROWS_POS = 0, /* rowBytes = width * pixelBytes, data at the start of the block */
  OH_ROWS_NEG = 1, /* rows stored top-down in memory: rowBytes < 0, data points at the bottom row */
  OH_ROWS_PAD = 2  /* rowBytes > width * pixelBytes; the padding holds 0xFF bytes (NaN in floats) */
};

/* Seam for Metal renders. When a render asks for Metal and hooks are set, the
 * render in-arguments get "OfxImageEffectPropMetalEnabled" = 1 and
 * "OfxImageEffectPropMetalCommandQueue" = the queue; every image's
 * "OfxImagePropData" becomes the buffer object wrap_image returns for the
 * image's memory block; after the render the Output is copied back. An image
 * that cannot be wrapped is never handed over as CPU memory: with a queue its
 * fetch fails (the render, for the Output); without one (no device) its data
 * is none. */
struct OhMetalHooks {
  void *user;
  void *(*create_queue)(void *user);                    /* once per host, on first use */
  void (*destroy_queue)(void *user, void *queue);       /* optional, when the host is destroyed */
  void *(*wrap_image)(void *user, void *data, size_t bytes);   /* buffer object for a memory block */
  void (*unwrap_image)(void *user, void *buffer, void *data, size_t bytes); /* copy buffer -> data */
  void (*release_image)(void *user, void *buffer);      /* optional */
  void (*finish_queue)(void *user, void *queue);        /* optional: wait for queued work */
};

struct OhImageRefusal {
  std::string clip;   /* clip name, "*" for every clip */
  bool any_time = true;
  double time = 0;    /* when !any_time: refused at floor(time + 1e-6) only */
};

/* Fault injection. */
struct OhFaults {
  std::vector<std::pair<std::string, int>> withhold_suites;           /* (name, version); version -1: all */
  std::vector<std::pair<std::string, std::string>> withhold_functions; /* (suite, member), e.g.
                                                 ("OfxParameterSuite", "paramEditBegin"): the member is NULL */
  std::vector<std::string> refuse_params;  /* paramDefine of these script names fails */
  int refuse_param_nth = -1;               /* the nth (0-based) paramDefine of a describe-in-context fails */
  std::vector<std::string> refuse_clips;   /* clipDefine of these names fails */
  std::vector<OhImageRefusal> refuse_images; /* clipGetImage fails */
  std::vector<std::string> fail_clip_handles; /* clipGetHandle of these names fails; "*" = every clip */
  /* Metal renders: the buffer wrapped for an image of this clip ("*" = every
   * clip, the Output included) is this many bytes shorter than its rows. */
  std::vector<std::pair<std::string, size_t>> short_buffers;
  /* Images of this clip ("*" = every clip) report row bytes this many bytes
   * smaller in magnitude than their rows (the sign and the memory are kept). */
  std::vector<std::pair<std::string, int>> short_row_bytes;
  /* Metal renders: wrapping an image of these clips as a Metal buffer fails
   * ("*" = every clip, the Output included): the image fetch, or for the
   * Output the render, then fails. */
  std::vector<std::string> fail_wraps;
};

struct OhConfig {
  int cpus = 4;                      /* multi-thread suite CPU count (process-wide) */
  double project_w = 0, project_h = 0; /* 0: the Source's size */
  double project_offset_x = 0, project_offset_y = 0;
  double pixel_aspect = 1;
  double frame_rate = 24;
  double frame_first = 0, frame_last = 0; /* clip frame range (a sequence source gives its own) */
  double effect_duration = 0;        /* 0: frame_last - frame_first + 1 */
  double render_scale = 1;
  std::string field = kOfxImageFieldNone;
  OhRowLayout rows = OH_ROWS_POS;
  const OhMetalHooks *metal = nullptr; /* copied by oh_host_create; hooks.user must outlive the host */
  int plugin_index = -1;             /* -1: the first image-effect plug-in of the binary */
  int change_depth_limit = 8;        /* nesting limit of plug-in-edited instance changes */
  int abort_flag = 0;                /* what the image-effect suite's abort answers */
  OfxStatus question_reply = kOfxStatReplyYes; /* answer to "OfxMessageQuestion" */
  OhFaults faults;
};

/* ---- host lifecycle ---- */
OhHost *oh_host_create(const OhConfig &cfg);
/* Loads BUNDLE (an .ofx.bundle folder or the binary), checks the plug-in
 * record, calls setHost, Load and Describe. Returns the status of the first
 * action that failed (Load's 4 for a missing suite), 0 on success, or -1 when
 * the binary or its record cannot be used (err gets one line). */
OfxStatus oh_host_load(OhHost *h, const char *bundle, std::string *err);
void oh_host_destroy(OhHost *h); /* destroys the instances, sends Unload, closes the binary */
void oh_set_cpus(int n);

/* Contexts: "filter", "general" or the full OpenFX names. NULL when unknown. */
const char *oh_context_name(const char *ctx);
const char *oh_status_name(OfxStatus st);

struct OhPluginInfo {
  std::string binary, bundle, api, id;
  int api_version = 0, index = -1, count = 0;
  unsigned major = 0, minor = 0;
};
OhPluginInfo oh_plugin_info(OhHost *h);

/* Describe-in-context (done once per context, then cached). */
OfxStatus oh_describe_context(OhHost *h, const char *context);

struct OhParamInfo {
  std::string name, type, label, hint, parent, script_name;
  int dims = 0;
  std::vector<double> def, min, max, dmin, dmax; /* numeric and choice/boolean defaults */
  std::string def_s;                             /* string default */
  std::vector<std::string> options;
  std::string string_mode, double_type, coord_system;
  int secret = 0, animates = 0, evaluate_on_change = 0, persistent = 0, can_undo = 0;
  int digits = 0, group_open = 0;
  double increment = 0;
};
struct OhClipInfo {
  std::string name, label;
  std::vector<std::string> components;
  int optional = 0, is_mask = 0, tiles = 0, temporal = 0;
};
struct OhEffectInfo {
  std::string id, label, grouping, description, thread_safety, metal;
  unsigned major = 0, minor = 0;
  std::vector<std::string> contexts, depths;
  int tiles = 0, multi_res = 0, temporal = 0, single_instance = 0, host_frame_threading = 0;
  int multiple_depths = 0, overlay_v1 = 0, overlay_v2 = 0;
  std::string context;
  std::vector<OhClipInfo> clips;
  std::vector<OhParamInfo> params;
};
/* Fills info from the descriptors of the context (describing it first). */
OfxStatus oh_effect_info(OhHost *h, const char *context, OhEffectInfo *info);

/* ---- instances ---- */
OhInstance *oh_instance_create(OhHost *h, const char *context, OfxStatus *status, std::string *err);
void oh_instance_destroy(OhInstance *inst);

/* Connects a clip to a frame source and/or sets its image format.
 * spec: a frame source ("procedural", "procedural:WxH", an image file, a
 * numbered sequence); "none" disconnects; "" keeps the current source
 * (the Output ignores spec). Clips start unconnected.
 * components: "RGBA", "RGB", "Alpha" or OpenFX names; "" = the clip's first
 * supported of RGBA, RGB, Alpha. depth: "float", "half", "short", "byte" or
 * OpenFX names; "" = float when the effect takes it. force hands over a format
 * the clip or effect did not declare. */
struct OhClipSetup {
  std::string spec;
  std::string components, depth;
  int origin_x = 0, origin_y = 0; /* canonical position of the image's lower-left pixel */
  bool force = false;
};
int oh_clip_setup(OhInstance *inst, const char *clip, const OhClipSetup &setup, std::string *err);

/* The host's current time: paramGetValue and plain paramSetValue work at it;
 * actions move it to their own time. */
void oh_set_time(OhInstance *inst, double t);

/* ---- parameters: user edits (instance changed with "OfxChangeUserEdited") ----
 * time NAN: a plain set (the static value, or the key at the current time when
 * the parameter has keys, as for paramSetValue); otherwise a key at time. */
OfxStatus oh_set_double(OhInstance *inst, const char *name, std::initializer_list<double> v, double time = NAN);
OfxStatus oh_set_int(OhInstance *inst, const char *name, std::initializer_list<int> v, double time = NAN);
OfxStatus oh_set_string(OhInstance *inst, const char *name, const char *v, double time = NAN);
/* Parses text by the parameter's type: numbers, "x,y", "r,g,b(,a)", true/false/1/0,
 * choice by index or option label, strings as they are. Numbers outside the
 * parameter's minimum..maximum are refused. -1 with one line in err. */
int oh_set_text(OhInstance *inst, const char *name, const char *text, double time, std::string *err);
/* Presses a push button: instance changed for it, reason user edited, at time
 * (NAN: the current time). */
OfxStatus oh_press(OhInstance *inst, const char *name, double time);

/* Reads a value at time (NAN: the current time) without any instance change.
 * Integer, boolean and choice values come back as doubles. -1: no such
 * parameter or not of that kind. */
int oh_get_values(OhInstance *inst, const char *name, double time, std::vector<double> *v);
int oh_get_string(OhInstance *inst, const char *name, double time, std::string *s);
int oh_num_keys(OhInstance *inst, const char *name);

/* Raw access for tests that talk to the suites themselves. */
const void *oh_fetch_suite(OhHost *h, const char *name, int version); /* as the plug-in's fetchSuite */
OfxPropertySetHandle oh_host_props(OhHost *h);
OfxPropertySetHandle oh_descriptor_props(OhHost *h); /* the effect descriptor of Describe */
OfxImageEffectHandle oh_effect_handle(OhInstance *inst);
OfxPropertySetHandle oh_instance_props(OhInstance *inst);
OfxParamHandle oh_param_handle(OhInstance *inst, const char *name);
OfxImageClipHandle oh_clip_handle(OhInstance *inst, const char *name);

/* ---- rendering ---- */
struct OhRenderOpts {
  double scale = 0;    /* 0: the configured render scale */
  int rows = -1;       /* -1: the configured layout */
  bool metal = false;
  /* Metal even for an effect that does not declare it: breaks the contract
   * (a host never does it); without it such a Metal render is refused. */
  bool metal_breaking_contract = false;
  bool has_window = false;
  OfxRectI window{};   /* render window in pixels (default: the Output bounds) */
  bool has_output_bounds = false;
  OfxRectI output_bounds{}; /* Output image bounds in pixels (default: the RoD at the scale) */
  /* The host renders whole frames: without has_window the window is the Output bounds. */
  int sequential = 0, interactive = 0;
  float output_fill = 0; /* every channel of the Output's pixels before the render (not its padding) */
  bool skip_identity = false; /* render without asking the identity action, as some hosts do */
};
struct OhRenderResult {
  OfxStatus status = kOfxStatFailed;
  std::string error;   /* the host's own reason when it could not run the render */
  bool identity = false;
  std::string identity_clip;
  double identity_time = 0;
  OfxRectD rod{};
  OfxRectI bounds{}, window{};
  std::vector<std::pair<std::string, OfxRectD>> rois;
  std::vector<std::pair<std::string, OfxRangeD>> frames;
  NhImage image;       /* the Output (or the identity clip's image), top row first, floats */
  std::string components, depth;
  int pad_writes = 0;  /* bytes of Output row padding the plug-in overwrote */
  double render_ms = 0; /* wall time of the render action */
  double fetch_ms = 0;  /* of which spent in the host's clipGetImage (the plug-in's own time is the rest) */
};
/* Region of definition, regions of interest, frames needed, identity, then
 * render (or the identity copy). Returns result->status. */
OfxStatus oh_render(OhInstance *inst, double time, const OhRenderOpts &opts, OhRenderResult *result);
OfxStatus oh_sequence_begin(OhInstance *inst, double first, double last, const OhRenderOpts &opts);
OfxStatus oh_sequence_end(OhInstance *inst, double first, double last, const OhRenderOpts &opts);

/* ---- overlay interact ---- */
enum OhPen { OH_PEN_DOWN = 0, OH_PEN_MOTION = 1, OH_PEN_UP = 2 };
struct OhOverlayView {
  double pixel_scale[2] = {1, 1};
  double viewport[2] = {0, 0}; /* 0: the project size */
  double background[3] = {0, 0, 0};
};
bool oh_has_overlay(OhHost *h);
/* Draw and pen actions; the interact is described and created on first use.
 * -1 when the effect registered no overlay. */
OfxStatus oh_overlay_draw(OhInstance *inst, double time, const OhOverlayView *view = nullptr);
OfxStatus oh_overlay_pen(OhInstance *inst, OhPen pen, double x, double y, double time,
                         double pressure = 1, const OhOverlayView *view = nullptr);

enum OhDrawOp { OH_DRAW_GET_COLOUR, OH_DRAW_COLOUR, OH_DRAW_WIDTH, OH_DRAW_STIPPLE, OH_DRAW_PRIM, OH_DRAW_TEXT };
struct OhDrawCall {
  OhDrawOp op = OH_DRAW_COLOUR;
  OfxRGBAColourF colour{};
  float width = 0;
  int stipple = 0, primitive = 0, align = 0;
  std::vector<OfxPointD> points; /* primitive points, or the text position */
  std::string text;
};

/* ---- records ----
 * Each kind keeps its last entries only (tens of thousands; the oldest half
 * goes when the bound is reached), so a long session stays within memory. */
struct OhActionRecord { std::string action; OfxStatus status; int depth; };
struct OhChangeRecord { std::string type, name, reason; double time; OfxStatus status; int depth; };
struct OhEditRecord { bool begin; std::string label; int depth; };
struct OhMessageRecord {
  std::string kind; /* "message", "persistent", "clear" */
  std::string type, id, text;
  int version;
};
struct OhSuiteFetch { std::string name; int version; bool given; };
struct OhCounters {
  int images_fetched = 0, images_released = 0, images_live = 0, images_leaked = 0;
  int bad_releases = 0, change_depth_cut = 0;
  int edit_depth = 0, edit_max_depth = 0, edit_unbalanced = 0;
  int redraws = 0, swaps = 0;
};

std::vector<OhActionRecord> oh_host_actions(OhHost *h);  /* load, describe, unload, ... */
std::vector<OhSuiteFetch> oh_suite_fetches(OhHost *h);
std::vector<OhMessageRecord> oh_messages(OhHost *h);
std::vector<OhActionRecord> oh_actions(OhInstance *inst);
std::vector<OhChangeRecord> oh_changes(OhInstance *inst);
std::vector<OhEditRecord> oh_edits(OhInstance *inst);
std::vector<OhDrawCall> oh_draw_calls(OhInstance *inst); /* of the last draw action */
OhCounters oh_counters(OhInstance *inst);
/* Images fetched and not yet released; leaks are also counted (once each) at
 * the end of every outermost action in images_leaked. */
int oh_live_images(OhInstance *inst);
void oh_clear_records(OhInstance *inst);
std::string oh_last_host_error(OhInstance *inst); /* e.g. why a frame source failed */

struct OhThreadStats { long calls = 0, threads = 0, inline_runs = 0; };
OhThreadStats oh_thread_stats(); /* process-wide */
void oh_thread_stats_reset();

/* Live memory-suite and image-memory blocks (process-wide). */
int oh_memory_live();

#endif
