// The OpenFX front toolkit every bundle's front is written on.
//
// A front is its tables (effect description, clips, parameter groups and
// rows) plus its own actions (render, instance changed, ...).  This toolkit
// does the rest, the same way in every bundle:
//
//   suites      nfx_load fetches the suites at Load into the globals below,
//               checks them in one go and clears them all when a required one
//               is missing or lacks a function the fronts call (status 4).
//   actions     NARV_OFX_PLUGIN defines the plug-in record, the exports and
//               the guarded main entry; nfx_dispatch sends each action by
//               name to the front's action table.
//   describe    nfx_describe writes an NfxEffectDesc; nfx_define_clips defines
//               the clips from a small NfxClip table.
//   parameters  one row type (NfxParam, narv_ofx_rows.h) for every parameter
//               type; each plug-in keeps its rows as data and maps its own
//               type numbers to kinds with an NfxType table; nfx_define_params
//               defines groups and rows; typed getters read by name and time.
//   images      NfxImage views a host image; nfx_copy_window copies a result
//               into the render window with zeros outside the source.
//
// A minimal front:
//
//   const NfxParam kRows[] = {{"amount", "Amount", "How much.", "grpMain", 0, 1, 0, 2, 0, 2}};
//   const NfxType kTypes[] = {{NFX_DOUBLE, 1, 0, 0.01, 2, kOfxParamDoubleTypePlain, 0}};
//   const NfxGroup kGroups[] = {{"grpMain", "MAIN", 1, 0}};
//   const NfxParamTable kTable = {kRows, 1, kTypes, 1, kGroups, 1};
//
//   const NfxClip kClips[] = {{"Source", nullptr, NFX_COMP_RGBA, 0},
//                             {"Output", nullptr, NFX_COMP_RGBA, NFX_CLIP_OUTPUT}};
//   const NfxEffectDesc kDesc = {"NARV Thing", "NARV Orvanta", "What it does.",
//                                NFX_CTX_FILTER, 0, 0, 1, 0, 0, 0, nullptr, nr_mtl_available,
//                                nullptr, kClips, 2};
//
//   OfxStatus on_load(OfxImageEffectHandle, OfxPropertySetHandle, OfxPropertySetHandle)
//   { return nfx_load(0, &kDesc, &kTable); }
//   ...
//   const NfxAction kActions[] = {{kOfxActionLoad, on_load},
//                                 {kOfxImageEffectActionRender, render}, ...};
//   NARV_OFX_PLUGIN(kPlugin, "com.narv.Thing", 1, 0, kActions)
//
// Everything here is plain functions over the globals; all of it may be called
// from several render threads at once (nothing is written after Load).
#ifndef NARV_OFX_H
#define NARV_OFX_H

#include <stddef.h>
#include <stdint.h>

#include "narv_ofx_entry.h"
#include "narv_ofx_rows.h"
#include "ofx/ofx_api.h"

// ---- suites -------------------------------------------------------------------
//
// The suite record of the bundle: what nfx_load fetched from the host.  Set
// only by nfx_load (Load action), read by everything else.  Before a
// successful Load, and after a failed one, every pointer is none.

extern OfxHost *gHost;                      // from the host's setHost call
extern const OfxImageEffectSuiteV1 *gEffect;  // required
extern const OfxPropertySuiteV1 *gProp;       // required
extern const OfxParameterSuiteV1 *gParam;     // required
extern const OfxMultiThreadSuiteV1 *gThread;  // always asked for, may be none
extern const OfxMessageSuiteV2 *gMsg2;        // NFX_MESSAGE, may be none
extern const OfxMessageSuiteV1 *gMsg1;        // NFX_MESSAGE (when v2 is missing) or NFX_MESSAGE_V1
extern const OfxInteractSuiteV1 *gInteract;   // NFX_INTERACT, may be none
extern const OfxDrawSuiteV1 *gDraw;           // NFX_DRAW, may be none
// The CPU count the host's multi-thread suite reports (read once at Load);
// 0 when the suite is missing or did not answer.  Load hands it to the
// worker pool (nr_pool_set_workers), which falls back to the CPU affinity.
extern int gHostCpus;

// Optional suites a front asks nfx_load for, fetched in this order after the
// three required ones (image effect, property, parameter; each version 1).
enum {
    NFX_THREAD = 1 << 0,      // "OfxMultiThreadSuite" 1 (fetched whatever the flag says)
    NFX_MESSAGE = 1 << 1,     // "OfxMessageSuite" 2, and version 1 only when 2 is missing
    NFX_MESSAGE_V1 = 1 << 2,  // "OfxMessageSuite" 1 only
    NFX_INTERACT = 1 << 3,    // "OfxInteractSuite" 1
    NFX_DRAW = 1 << 4,        // "OfxDrawSuite" 1
};

struct NfxEffectDesc;
struct NfxParamTable;

// Load: fetches the suites into the record above.  Returns 0, or 4 (missing
// host feature) with every pointer cleared when there is no host, or the
// image-effect, property or parameter suite is missing, or the image-effect
// or property suite lacks a function the fronts call.  `desc` is the
// bundle's description (the describe actions write it) and `params` its
// parameter table (nfx_define_params and the getters use it); both must stay
// alive for the life of the process; either may be none.
OfxStatus nfx_load(unsigned optional, const NfxEffectDesc *desc, const NfxParamTable *params);
// Stores the host record (the plug-in record's setHost function).
void nfx_set_host(OfxHost *host);

// ---- actions ------------------------------------------------------------------

// One action of a front.  The handle is the effect (none for Load and Unload).
typedef OfxStatus (*NfxActionFn)(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                                 OfxPropertySetHandle outArgs);
struct NfxAction {
    const char *name;  // e.g. kOfxImageEffectActionRender
    NfxActionFn fn;
};

// An action that does nothing and answers 0 (e.g. instances without data).
OfxStatus nfx_ok(OfxImageEffectHandle, OfxPropertySetHandle, OfxPropertySetHandle);

// Sends one action to the front's table: Load always; Unload to its entry,
// else 0; any other action answers 14 (reply default) while the required
// suites are missing, else goes to its entry.  Without an entry: Describe
// writes the description nfx_load was given (nfx_describe_action),
// describe-in-context defines its clips and parameters when it has any
// (nfx_describe_in_context_action), CreateInstance and DestroyInstance
// answer 0, and any other action 14.
OfxStatus nfx_dispatch(const NfxAction *table, int count, const char *action, const void *handle,
                       OfxPropertySetHandle inArgs, OfxPropertySetHandle outArgs);

// Defines the plug-in record `record` (identifier, major and minor version),
// its guarded main entry over the action table `actions` (an array), and the
// two exported functions of a one-plug-in bundle.  Use once, at file scope.
#define NARV_OFX_PLUGIN(record, id, major, minor, actions)                                         \
    static OfxStatus record##_dispatch(const char *a, const void *h, OfxPropertySetHandle i,       \
                                       OfxPropertySetHandle o)                                     \
    {                                                                                              \
        return nfx_dispatch(actions, (int)(sizeof(actions) / sizeof((actions)[0])), a, h, i, o);   \
    }                                                                                              \
    static OfxStatus record##_main(const char *a, const void *h, OfxPropertySetHandle i,           \
                                   OfxPropertySetHandle o)                                         \
    {                                                                                              \
        return narv_guarded_entry(record##_dispatch, a, h, i, o);                                  \
    }                                                                                              \
    static OfxPlugin record = {kOfxImageEffectPluginApi, 1, id, major, minor, nfx_set_host,      \
                               record##_main};                                                     \
    NARV_OFX_EXPORTS(record)

// ---- describe -----------------------------------------------------------------

enum { NFX_CTX_FILTER = 1, NFX_CTX_GENERAL = 2 };  // written in this order
enum { NFX_DEPTH_BYTE = 1, NFX_DEPTH_SHORT = 2, NFX_DEPTH_HALF = 4, NFX_DEPTH_FLOAT = 8 };

// What Describe writes on the effect descriptor.
struct NfxEffectDesc {
    const char *label;        // "OfxPropLabel"
    const char *grouping;     // "OfxImageEffectPluginPropGrouping"
    const char *description;  // "OfxPropPluginDescription"
    int contexts;             // NFX_CTX_* bits
    int depths;               // NFX_DEPTH_* bits, written float to byte; 0: float only
    int tiles, multiRes, temporal, singleInstance, hostFrameThreading;
    const char *threadSafety;  // none: "OfxImageEffectRenderFullySafe"
    int (*metal)(void);        // asked at Describe: non-zero sets
                               // "OfxImageEffectPropMetalRenderSupported" "true"; none: unset
    OfxPluginEntryPoint *overlay;  // both overlay interact versions; none: not set
    const struct NfxClip *clips;   // the clips of describe-in-context (nfx_define_clips)
    int nclips;
};

// Writes the description on the effect's property set: 0, or 1 (failed)
// when the host gives no property set.
OfxStatus nfx_describe(OfxImageEffectHandle effect, const NfxEffectDesc &d);

enum { NFX_COMP_RGBA = 1, NFX_COMP_RGB = 2, NFX_COMP_ALPHA = 4 };  // components, written in this order
enum {
    NFX_CLIP_OUTPUT = 1,    // the output clip: components and tiles 0 only
    NFX_CLIP_OPTIONAL = 2,  // "OfxImageClipPropOptional" 1
    NFX_CLIP_TEMPORAL = 4,  // "OfxImageEffectPropTemporalClipAccess" 1
    NFX_CLIP_GENERAL = 8,   // defined only in the general context
};

// One clip.  Input clips get their label (when set), components, optional
// flag (when set), "OfxImageClipPropIsMask" 0, tiles 0 and temporal access
// (when set); a clip whose definition fails is skipped.
struct NfxClip {
    const char *name;
    const char *label;  // none: not written
    int comps;          // NFX_COMP_RGBA | NFX_COMP_RGB | NFX_COMP_ALPHA
    int flags;          // NFX_CLIP_*
};

// Defines the clips of the table; inArgs are the describe-in-context
// arguments (for NFX_CLIP_GENERAL; none counts as the filter context).
void nfx_define_clips(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                      const NfxClip *clips, int count);

// The two describe actions over what nfx_load was given: Describe writes the
// description; describe-in-context defines its clips, then the parameters.
OfxStatus nfx_describe_action(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                              OfxPropertySetHandle outArgs);
OfxStatus nfx_describe_in_context_action(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                                         OfxPropertySetHandle outArgs);

// Whether a property set's "OfxImageEffectPropContext" is the general context
// (describe-in-context arguments, or an instance's property set).
bool nfx_is_general(OfxPropertySetHandle props);

// ---- parameters ---------------------------------------------------------------

// How one of a plug-in's type numbers is described.
struct NfxType {
    int kind;          // NfxKind
    int animates;      // "OfxParamPropAnimates" 0 or 1; -1: not written
    int canUndo;       // 1: "OfxParamPropCanUndo" 1
    double increment;  // doubles and 2D: "OfxParamPropIncrement"; 0: not written
    int digits;        // doubles and 2D: "OfxParamPropDigits"; -1: not written
    const char *mode;  // doubles and 2D: "OfxParamPropDoubleType" (none: not written);
                       // strings: "OfxParamPropStringMode" (none: not written)
    int flags;         // NFX_P_* written for every row of this type
};

// A plug-in's parameter description: groups (defined first, in order), then
// the rows in order, each described by types[row.type] (a type number
// outside the table is described as types[0]).
struct NfxParamTable {
    const NfxParam *rows;
    int count;
    const NfxType *types;
    int ntypes;
    const NfxGroup *groups;
    int ngroups;
};

// Defines the groups and rows of the table nfx_load was given.  Per kind:
//   double  double type, default, min, max, display min and max, increment, digits
//   int     default, min, max, display min and max (as integers)
//   choice  the options in order, default (an integer)
//   bool    default (an integer)
//   RGB(A)  default (three or four doubles)
//   2D      double type, default coordinates (NFX_P_NORMALISED), default (two
//           doubles), the ranges on both axes (NFX_P_RANGE2), increment, digits
//   string  default text, string mode, file-path check (NFX_P_FILE_EXISTS)
//   group   label, open flag (the row's def)
// then label, script name, hint, parent, animates, can-undo and the row's
// flags.  A row whose definition fails is skipped.
void nfx_define_params(OfxImageEffectHandle effect);

// The row of a script name in the table nfx_load was given; none when absent.
const NfxParam *nfx_row(const char *name);

OfxParamSetHandle nfx_param_set(OfxImageEffectHandle effect);  // none when unavailable
OfxParamHandle nfx_param(OfxParamSetHandle ps, const char *name);  // none when absent

// Typed reads at a time.  False when the parameter is absent or unreadable;
// the output is then left as it was.  A value read is made safe by its row
// of the table nfx_load was given (a host may pass anything): see
// nfx_clamp_d and nfx_clamp_i.
bool nfx_read_d(OfxParamSetHandle ps, const char *name, double time, double *v);
bool nfx_read_i(OfxParamSetHandle ps, const char *name, double time, int *v);  // int, choice, bool
bool nfx_read_2d(OfxParamSetHandle ps, const char *name, double time, double v[2]);
bool nfx_read_rgb(OfxParamSetHandle ps, const char *name, double time, double v[3]);
bool nfx_read_rgba(OfxParamSetHandle ps, const char *name, double time, double v[4]);
// The text at the time, or the current text (nfx_read_text, for texts that
// do not animate); the host owns it (valid until the next read of it).
bool nfx_read_s(OfxParamSetHandle ps, const char *name, double time, const char **v);
bool nfx_read_text(OfxParamSetHandle ps, const char *name, const char **v);
// Reads with a fallback for a missing or unreadable parameter.
double nfx_getd(OfxParamSetHandle ps, const char *name, double time, double fallback);
int nfx_geti(OfxParamSetHandle ps, const char *name, double time, int fallback);

// What the getters do to a value the host gives, by the parameter's row:
//   double   NaN becomes the default; a value outside the declared range
//            (min < max) is clamped into it; without a range a non-finite
//            value becomes the default
//   int      clamped to the declared range (min < max)
//   choice   clamped to the options (0 .. nopts - 1)
//   boolean  any non-zero value is 1
//   2D       per axis as a double: the row's range when described
//            (NFX_P_RANGE2), else non-finite values become the default
//   RGB(A)   per component: NaN becomes the default, the rest is clamped to
//            0..1 (the OpenFX default range of a colour, which no row changes)
// A name without a row is left as it is.
double nfx_clamp_d(const char *name, double v);
int nfx_clamp_i(const char *name, int v);

// Reads for the values whose front applies a rule of its own outside the
// declared range (an index out of the options that counts as another, a
// gamma below its slider that counts as 1, a colour above 1): nothing is
// clamped to the range.  Doubles and colour components that are not finite
// become the row's default (0 without a row); integers, choices and booleans
// come as the host gives them.
bool nfx_read_wide_d(OfxParamSetHandle ps, const char *name, double time, double *v);
bool nfx_read_wide_i(OfxParamSetHandle ps, const char *name, double time, int *v);
bool nfx_read_wide_rgb(OfxParamSetHandle ps, const char *name, double time, double v[3]);
int nfx_geti_wide(OfxParamSetHandle ps, const char *name, double time, int fallback);

// Float to integer conversions that cannot overflow: NaN gives 0, values
// beyond the int range give its ends.  nfx_sat_int truncates toward zero,
// nfx_round_int rounds halves away from zero.
int nfx_sat_int(double v);
int nfx_round_int(double v);

// Settings fields read from the parameters of the same script name.
template <class S> struct NfxField {
    const char *name;
    double S::*d;  // a double field, or
    int S::*i;     // an int field
};
enum {
    NFX_MISSING_KEEP = 0,     // a missing parameter leaves the field as it is
    NFX_MISSING_ZERO = 1,     // ... stores 0
    NFX_MISSING_DEFAULT = 2,  // ... stores its row's default (0 without a row)
};
template <class S>
void nfx_read_fields(OfxParamSetHandle ps, double time, S *s, const NfxField<S> *fields, int count,
                     int missing)
{
    for (int k = 0; k < count; k++) {
        const NfxField<S> &f = fields[k];
        double fb = 0;
        if (missing == NFX_MISSING_DEFAULT) {
            const NfxParam *r = nfx_row(f.name);
            fb = r ? r->def : 0;
        }
        if (f.d) {
            double v = fb;
            if (nfx_read_d(ps, f.name, time, &v) || missing != NFX_MISSING_KEEP)
                s->*f.d = v;
        } else {
            int v = nfx_sat_int(fb);
            if (nfx_read_i(ps, f.name, time, &v) || missing != NFX_MISSING_KEEP)
                s->*f.i = v;
        }
    }
}
#define NFX_FD(S, n) {#n, &S::n, nullptr}
#define NFX_FI(S, n) {#n, nullptr, &S::n}

// Value writes (false when the parameter is absent or the host refuses).
bool nfx_write_d(OfxParamSetHandle ps, const char *name, double v);
bool nfx_write_i(OfxParamSetHandle ps, const char *name, int v);
bool nfx_write_2d(OfxParamSetHandle ps, const char *name, double x, double y);
bool nfx_write_rgb(OfxParamSetHandle ps, const char *name, double r, double g, double b);
bool nfx_write_s(OfxParamSetHandle ps, const char *name, const char *v);
// One undo step: true when the host opened it (then close it with nfx_edit_end).
bool nfx_edit_begin(OfxParamSetHandle ps, const char *label);
void nfx_edit_end(OfxParamSetHandle ps);

// The arguments of an instance-changed action.
struct NfxChange {
    const char *type;    // "OfxPropType" (none when unreadable)
    const char *name;    // "OfxPropName"
    const char *reason;  // "OfxPropChangeReason"
    double time;         // "OfxPropTime"
};
void nfx_change_args(OfxPropertySetHandle inArgs, NfxChange *c);
// Whether the change is of the parameter `name` (type "OfxTypeParameter").
bool nfx_param_changed(const NfxChange &c, const char *name);
// Whether the change reason is a user edit.
bool nfx_user_edit(const NfxChange &c);

// The instance's "OfxPropInstanceData" (none when unset or unreadable), and
// setting it (false when the host refuses; the caller then frees its block).
void *nfx_instance_data(OfxImageEffectHandle effect);
bool nfx_set_instance_data(OfxImageEffectHandle effect, void *data);

// Posts a message through the message suite (version 2, else 1); nothing
// without one.  The text is formatted here.
void nfx_message(OfxImageEffectHandle effect, const char *type, const char *id, const char *fmt,
                 ...) __attribute__((format(printf, 4, 5)));

// ---- images -------------------------------------------------------------------

enum {
    NFX_IMG_ALPHA = 1,      // accept "OfxImageComponentAlpha" (1 component)
    NFX_IMG_NONEMPTY = 2,   // refuse empty bounds
    NFX_IMG_STRICT = 4,     // refuse when a property read fails or the row bytes are 0
    NFX_IMG_ANY_DEPTH = 8,  // accept byte, short and half images too (else float only)
};

// A host image as the front reads it.
struct NfxImage {
    void *data;              // "OfxImagePropData": pixels, or a Metal buffer on a Metal render
    int x1, y1, x2, y2;      // "OfxImagePropBounds"
    int w, h;                // x2 - x1, y2 - y1
    int rowBytes;            // "OfxImagePropRowBytes", signed
    int stride;              // row bytes / 4 (floats), signed
    int comps;               // 4 RGBA, 3 RGB, 1 alpha
    int chanBytes;           // 1, 2 (short or half) or 4
    int half;                // 1 for "OfxBitDepthHalf"
    double par;              // pixel aspect ratio; 1 when missing or outside (0.1, 10)
    OfxPropertySetHandle handle;  // the image
};

// Fills the view: 0, or -1 when there is no data, the pixel depth or the
// components are not accepted, the row bytes are smaller in magnitude than a
// row of pixels (width x components x channel bytes), or a flag's check
// fails.  Fronts refuse a Source or Output that fails with 5 (unsupported).
int nfx_image_view(OfxPropertySetHandle img, NfxImage *v, int flags);
// Whether two views have the same bounds.
bool nfx_same_bounds(const NfxImage &a, const NfxImage &b);

// Copies the render window rw (x1, y1, x2, y2), clipped to the output's
// bounds, from an RGBA float result that covers the bounds of `src`: res
// points at the result's pixel (src.x1, src.y1), its rows are resStep floats
// apart (negative for a result stored top-down).  Output pixels outside the
// source bounds become zeros; the output keeps its own components (the
// first out.comps of each result pixel).
void nfx_copy_window(const float *res, int64_t resStep, const NfxImage &src, const NfxImage &out,
                     const int rw[4]);

// ---- render helpers -----------------------------------------------------------

// "OfxPropTime" and "OfxImageEffectPropRenderWindow" of the render arguments
// (left as they were when unreadable).
void nfx_render_args(OfxPropertySetHandle inArgs, double *time, int rw[4]);
// Whether the render runs on Metal ("OfxImageEffectPropMetalEnabled"); its
// command queue (none when unset).
bool nfx_metal(OfxPropertySetHandle inArgs, void **queue);
// The diagnostics path of a render on the host's queue from its result (0 the
// GPU road, 1 the CPU on the host's queue, else failed); a failure also sets
// the status to "failed".
const char *nfx_host_queue_path(int result, bool cpuOnly, OfxStatus *status);
// The Source clip and the Output and Source images at the time: false, with
// nothing held, when either clip or image cannot be had (the render then
// fails).  Release both images with clipReleaseImage.
bool nfx_source_output(OfxImageEffectHandle effect, double time, OfxImageClipHandle *srcClip,
                       OfxPropertySetHandle *srcImg, OfxPropertySetHandle *outImg);
// The image of a connected clip at the time; none when the clip is absent,
// not connected or gives no image.  Release it with clipReleaseImage.
OfxPropertySetHandle nfx_connected_image(OfxImageEffectHandle effect, const char *clip,
                                         double time);
// Regions of interest of the whole source: "Source" gets its region of
// definition at the action's time; each clip of `extra` gets its own region
// (ownRod) or the Source's, when it can be had.  14 when the Source or its
// region cannot be had, else 0.
OfxStatus nfx_roi_whole(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                        OfxPropertySetHandle outArgs, const char *const *extra, int nextra,
                        bool ownRod);

// ---- overlay interacts ---------------------------------------------------------

// The draw and interact suites (version 1) of a host; none when it offers
// none (and a draw suite without colour, line width, stipple or draw counts
// as none).
const OfxDrawSuiteV1 *nfx_draw_suite_of(OfxHost *host);
const OfxInteractSuiteV1 *nfx_interact_suite_of(OfxHost *host);
// The suites an overlay interact works with, taken once when the plug-in
// loads: the ones given plus the host's draw and interact suites.
struct NfxOverlaySuites {
    OfxHost *host;
    const OfxImageEffectSuiteV1 *eff;
    const OfxPropertySuiteV1 *prop;
    const OfxParameterSuiteV1 *par;
    const OfxDrawSuiteV1 *draw;
    const OfxInteractSuiteV1 *interact;
};
NfxOverlaySuites nfx_overlay_suites(OfxHost *host, const OfxImageEffectSuiteV1 *eff,
                                    const OfxPropertySuiteV1 *prop, const OfxParameterSuiteV1 *par);
// Asks the host to redraw the interact, when its interact suite can.
void nfx_overlay_redraw(const OfxInteractSuiteV1 *is, const void *handle);
// The undo block of one pen drag, from its pen-down to its pen-up.  A
// pen-down that begins a drag closes the block of a drag whose pen-up never
// came before it opens its own; every pen-up that ends a drag closes it,
// whatever else that pen-up finds (the overlay switched off, no pen
// position).  Zero: no block open.
struct NfxPenEdit {
    int open;  // 1 while the host has the block open
};
// Opens the drag's block, labelled, when the parameter suite can open and
// close one (after closing an open one).
void nfx_pen_edit_begin(NfxPenEdit *e, const OfxParameterSuiteV1 *par, OfxParamSetHandle ps,
                        const char *label);
// Closes the drag's block when one is open.
void nfx_pen_edit_end(NfxPenEdit *e, const OfxParameterSuiteV1 *par, OfxParamSetHandle ps);
// The frame an overlay draws over, at a time: the clip's region of
// definition when it is not empty, else the project size (both sides
// positive) at the project offset.  False when neither can be had.
bool nfx_overlay_frame(OfxImageEffectHandle effect, const char *clip, double time, double *x,
                       double *y, double *w, double *h);

// What an overlay interact does: the parameters whose changes redraw it, its
// draw and its pen actions (which: 0 down, 1 motion, 2 up).
struct NfxOverlayActions {
    const char *const *slaves;
    int nslaves;
    OfxStatus (*draw)(OfxPropertySetHandle inArgs);
    OfxStatus (*pen)(int which, const void *handle, OfxPropertySetHandle inArgs);
};
// The interact's main entry: Describe sets "OfxInteractPropSlaveToParam" (when
// the interact suite gives the descriptor's properties); create and destroy
// answer 0; draw and pen go to the actions; anything else, and any action
// before the suites are loaded, answers 14.
OfxStatus nfx_overlay_main(const NfxOverlayActions &a, const OfxInteractSuiteV1 *is,
                           const char *action, const void *handle, OfxPropertySetHandle inArgs);

#endif
