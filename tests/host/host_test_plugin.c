/* NARVHostTest: a small test-only plug-in that uses what the test host offers:
 * every parameter type, an optional clip, a render (gain and tint over the
 * Source, every component written, any pixel depth), regions of interest,
 * frames needed, identity, instance changed (writing another parameter), undo
 * blocks, messages, the multi-thread suite with a mutex, the memory suite, a
 * Metal render over stand-in buffers, and an overlay that draws and drags. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fake_metal.h"
#include "ofx/ofx_api.h"

/* Implements an OFX image effect plug-in whose own parameters steer it, so a host can be taken
   through normal, failing and leaking renders. The host passes itself in through the plug-in
   structure, then the load action fills the static suite pointers that later actions rely on. The
   describe actions publish properties, clips and the parameter table; render reads those
   parameters back by name, fills one Job and runs its rows on host threads or in a plain loop. The
   overlay has its own entry point and keeps its drag state in the effect's instance data between
   pen actions. */
static OfxHost *gHost;
static const OfxPropertySuiteV1 *gProp;
static const OfxImageEffectSuiteV1 *gEffect;
static const OfxParameterSuiteV1 *gParam;
/* This suite and the ones below are optional: load succeeds without them, so code that uses one
   first checks the pointer or depends on an earlier step that did. */
static const OfxMultiThreadSuiteV1 *gThread;
static const OfxMessageSuiteV1 *gMsg1;
static const OfxMessageSuiteV2 *gMsg2;
static const OfxInteractSuiteV1 *gInteract;
static const OfxDrawSuiteV1 *gDraw;
static const OfxMemorySuiteV1 *gMem;

/* Drag state of one effect instance, allocated by create_instance, reached through inst_of and
   freed by destroy_instance. All zero means no drag is going on. */
typedef struct Inst {
  int dragging;
  /* Offset from the centre to the pen at pen down, in the overlay's coordinates; it has meaning
     only while dragging is set. */
  double grab[2];
} Inst;

/* ---- parameter table ---- */
enum { T_GROUP, T_PAGE, T_DOUBLE, T_INT, T_BOOL, T_CHOICE, T_RGB, T_RGBA, T_2D, T_STRING, T_BUTTON };

/* One parameter as data. The rows are filled by position, so a field added or moved here shifts
   the values in kRows. */
typedef struct Row {
  const char *name, *label, *hint, *parent;
  /* Index into kTypeNames as well as the case chosen in define_row. */
  int type;
  double def[4];
  /* Hard limits, then display limits. Only the double, integer and 2D rows use them, and a 2D row
     applies the same pair to both axes. */
  double mn, mx, dmn, dmx;
  /* Choice labels; reading stops at the first null or after four. */
  const char *opts[4];
  const char *mode; /* string mode, or the text default for strings */
  /* Default value of a string row. String rows need both mode and text set, because define_row
     compares mode with strcmp. */
  const char *text;
  int secret;
} Row;

/* Rows are defined in this order, so grpMain exists before the rows that name it as their parent.
   The names are also the keys that render, the region actions and the overlay look up, so renaming
   one here quietly turns those lookups into their fallbacks. */
static const Row kRows[] = {
    {"grpMain", "Main", "", "", T_GROUP, {0}, 0, 0, 0, 0, {0}, 0, 0, 0},
    {"gain", "Gain", "Multiplies the picture.", "grpMain", T_DOUBLE, {1}, 0, 10, 0, 4, {0}, 0, 0, 0},
    {"tint", "Tint", "", "grpMain", T_RGB, {1, 1, 1}, 0, 0, 0, 0, {0}, 0, 0, 0},
    {"colour", "Colour", "", "grpMain", T_RGBA, {1, 1, 1, 1}, 0, 0, 0, 0, {0}, 0, 0, 0},
    {"center", "Center", "", "grpMain", T_2D, {0.5, 0.5}, -1, 2, 0, 1, {0}, 0, 0, 0},
    {"count", "Count", "", "", T_INT, {0}, -100, 100, 0, 10, {0}, 0, 0, 0},
    {"bypass", "Bypass", "", "", T_BOOL, {0}, 0, 0, 0, 0, {0}, 0, 0, 0},
    {"mode", "Mode", "", "", T_CHOICE, {0}, 0, 0, 0, 0, {"Gain", "Forget Release", "Fail", 0}, 0, 0, 0},
    {"label", "Label", "", "", T_STRING, {0}, 0, 0, 0, 0, {0}, kOfxParamStringIsSingleLine, "hello", 0},
    {"notes", "Notes", "", "", T_STRING, {0}, 0, 0, 0, 0, {0}, kOfxParamStringIsMultiLine, "", 0},
    {"file", "File", "", "", T_STRING, {0}, 0, 0, 0, 0, {0}, kOfxParamStringIsFilePath, "", 0},
    {"folder", "Folder", "", "", T_STRING, {0}, 0, 0, 0, 0, {0}, kOfxParamStringIsDirectoryPath, "", 0},
    {"info", "Info", "", "", T_STRING, {0}, 0, 0, 0, 0, {0}, kOfxParamStringIsLabel, "-", 0},
    {"bump", "Bump", "", "", T_BUTTON, {0}, 0, 0, 0, 0, {0}, 0, 0, 0},
    {"lookback", "Look Back", "", "", T_INT, {0}, 0, 10, 0, 10, {0}, 0, 0, 0},
    {"roiPad", "RoI Pad", "", "", T_DOUBLE, {0}, 0, 100, 0, 100, {0}, 0, 0, 0},
    {"grow", "Grow", "", "", T_DOUBLE, {0}, 0, 100, 0, 100, {0}, 0, 0, 0},
    {"echo", "Echo", "", "", T_INT, {0}, -1000000, 1000000, 0, 1000, {0}, 0, 0, 0},
    {"chain", "Chain", "", "", T_BOOL, {0}, 0, 0, 0, 0, {0}, 0, 0, 0},
    {"hidden", "Hidden", "", "", T_DOUBLE, {0}, 0, 1, 0, 1, {0}, 0, 0, 1},
    {"page1", "Controls", "", "", T_PAGE, {0}, 0, 0, 0, 0, {0}, 0, 0, 0},
};

/* Indexed by the T_ constants, so both lists must keep the same order: T_DOUBLE is 2 and picks the
   third entry. */
static const char *kTypeNames[] = {kOfxParamTypeGroup,    kOfxParamTypePage,   kOfxParamTypeDouble,
                                   kOfxParamTypeInteger,  kOfxParamTypeBoolean, kOfxParamTypeChoice,
                                   kOfxParamTypeRGB,      kOfxParamTypeRGBA,   kOfxParamTypeDouble2D,
                                   kOfxParamTypeString,   kOfxParamTypePushButton};

/* ---- small helpers ---- */
static int geti(OfxParamSetHandle ps, const char *name, double t, int fallback) {
  /* Reads an integer, boolean or choice parameter, for which the suite writes through an int
     pointer. The fallback also covers a parameter the host refused in define_row, so callers carry
     on without it. */
  OfxParamHandle p;
  int v;
  if (gParam->paramGetHandle(ps, name, &p, NULL) != kOfxStatOK) return fallback;
  if (gParam->paramGetValueAtTime(p, t, &v) != kOfxStatOK) return fallback;
  return v;
}

static double getd(OfxParamSetHandle ps, const char *name, double t, double fallback) {
  /* The double counterpart of geti. The suite call is variadic, so the compiler can't check the
     pointer type: using this on an integer parameter would hand the host storage of the wrong
     type. */
  OfxParamHandle p;
  double v;
  if (gParam->paramGetHandle(ps, name, &p, NULL) != kOfxStatOK) return fallback;
  if (gParam->paramGetValueAtTime(p, t, &v) != kOfxStatOK) return fallback;
  return v;
}

static OfxParamSetHandle params_of(OfxImageEffectHandle e) {
  OfxParamSetHandle ps = NULL;
  gEffect->getParamSet(e, &ps);
  return ps;
}

static Inst *inst_of(OfxImageEffectHandle e) {
  /* Null means no usable instance data, which is a normal state: create_instance reports success
     even when it couldn't allocate or attach the block. */
  OfxPropertySetHandle p;
  void *d = NULL;
  if (gEffect->getPropertySet(e, &p) != kOfxStatOK) return NULL;
  if (gProp->propGetPointer(p, kOfxPropInstanceData, 0, &d) != kOfxStatOK) return NULL;
  return (Inst *)d;
}

static void post(OfxImageEffectHandle e, const char *type, const char *id, const char *text) {
  /* The text goes through "%s" so that a percent sign in it is never taken as a format. */
  if (gMsg1 && gMsg1->message) gMsg1->message(e, type, id, "%s", text);
}

/* ---- actions ---- */
static OfxStatus load(void) {
  if (!gHost) return kOfxStatErrMissingHostFeature;
  /* Suites are asked for by name and version; a null result means the host doesn't offer that one.
     Only the property, effect and parameter suites are required. */
  gProp = gHost->fetchSuite(gHost->host, kOfxPropertySuite, 1);
  gEffect = gHost->fetchSuite(gHost->host, kOfxImageEffectSuite, 1);
  gParam = gHost->fetchSuite(gHost->host, kOfxParameterSuite, 1);
  gThread = gHost->fetchSuite(gHost->host, kOfxMultiThreadSuite, 1);
  gMsg2 = gHost->fetchSuite(gHost->host, kOfxMessageSuite, 2);
  gMsg1 = gHost->fetchSuite(gHost->host, kOfxMessageSuite, 1);
  gInteract = gHost->fetchSuite(gHost->host, kOfxInteractSuite, 1);
  gDraw = gHost->fetchSuite(gHost->host, kOfxDrawSuite, 1);
  gMem = gHost->fetchSuite(gHost->host, kOfxMemorySuite, 1);
  if (!gProp || !gEffect || !gParam) return kOfxStatErrMissingHostFeature;
  return kOfxStatOK;
}

/* Declared early because describe stores its address before the definition appears. */
static OfxStatus overlay_main(const char *action, const void *handle, OfxPropertySetHandle in,
                              OfxPropertySetHandle out);

static OfxStatus describe(OfxImageEffectHandle e) {
  OfxPropertySetHandle p;
  if (gEffect->getPropertySet(e, &p) != kOfxStatOK) return kOfxStatErrUnknown;
  gProp->propSetString(p, kOfxPropLabel, 0, "NARV Host Test");
  gProp->propSetString(p, kOfxImageEffectPluginPropGrouping, 0, "NARV Orvanta");
  gProp->propSetString(p, kOfxPropPluginDescription, 0, "Exercises the test host.");
  gProp->propSetString(p, kOfxImageEffectPropSupportedContexts, 0, kOfxImageEffectContextFilter);
  gProp->propSetString(p, kOfxImageEffectPropSupportedContexts, 1, kOfxImageEffectContextGeneral);
  gProp->propSetString(p, kOfxImageEffectPropSupportedPixelDepths, 0, kOfxBitDepthFloat);
  gProp->propSetString(p, kOfxImageEffectPropSupportedPixelDepths, 1, kOfxBitDepthHalf);
  gProp->propSetString(p, kOfxImageEffectPropSupportedPixelDepths, 2, kOfxBitDepthShort);
  gProp->propSetString(p, kOfxImageEffectPropSupportedPixelDepths, 3, kOfxBitDepthByte);
  /* Declares that the effect doesn't work on tiles; do_row still clips to the image bounds, so a
     render window larger than the image writes nothing outside it. */
  gProp->propSetInt(p, kOfxImageEffectPropSupportsTiles, 0, 0);
  gProp->propSetInt(p, kOfxImageEffectPropSupportsMultiResolution, 0, 1);
  gProp->propSetInt(p, kOfxImageEffectPropTemporalClipAccess, 0, 1);
  gProp->propSetInt(p, kOfxImageEffectPluginPropSingleInstance, 0, 0);
  gProp->propSetInt(p, kOfxImageEffectPluginPropHostFrameThreading, 0, 0);
  gProp->propSetString(p, kOfxImageEffectPluginRenderThreadSafety, 0, kOfxImageEffectRenderFullySafe);
  /* NARV_HOST_TEST_NO_METAL: an effect that declares no Metal rendering. */
  gProp->propSetString(p, kOfxImageEffectPropMetalRenderSupported, 0,
                       getenv("NARV_HOST_TEST_NO_METAL") ? "false" : "true");
  /* Both overlay versions share one entry point. A draw call that brings no draw context gets the
     default reply, since the drawing goes entirely through the draw suite. */
  gProp->propSetPointer(p, kOfxImageEffectPluginPropOverlayInteractV1, 0, (void *)overlay_main);
  gProp->propSetPointer(p, kOfxImageEffectPluginPropOverlayInteractV2, 0, (void *)overlay_main);
  return kOfxStatOK;
}

/* Settings shared by Source, Output and Matte. The three component kinds match the 4, 3 and 1
   channel cases in view_of. */
static void clip_comps(OfxPropertySetHandle c) {
  gProp->propSetString(c, kOfxImageEffectPropSupportedComponents, 0, kOfxImageComponentRGBA);
  gProp->propSetString(c, kOfxImageEffectPropSupportedComponents, 1, kOfxImageComponentRGB);
  gProp->propSetString(c, kOfxImageEffectPropSupportedComponents, 2, kOfxImageComponentAlpha);
  gProp->propSetInt(c, kOfxImageEffectPropSupportsTiles, 0, 0);
}

static void define_row(OfxParamSetHandle ps, const Row *r) {
  OfxPropertySetHandle p = NULL;
  /* A host that refuses a parameter type loses just that parameter; the rest of the table is still
     defined, and later reads of the missing one give the caller's fallback. */
  if (gParam->paramDefine(ps, kTypeNames[r->type], r->name, &p) != kOfxStatOK || !p) return; /* skipped */
  gProp->propSetString(p, kOfxPropLabel, 0, r->label);
  gProp->propSetString(p, kOfxParamPropScriptName, 0, r->name);
  gProp->propSetString(p, kOfxParamPropHint, 0, r->hint);
  if (r->parent[0]) gProp->propSetString(p, kOfxParamPropParent, 0, r->parent);
  if (r->secret) gProp->propSetInt(p, kOfxParamPropSecret, 0, 1);
  /* Copies only the fields that make sense for the row's type. Limits are stored as doubles in the
     table and cast to int for integer rows. */
  switch (r->type) {
    case T_GROUP: gProp->propSetInt(p, kOfxParamPropGroupOpen, 0, 1); break;
    case T_PAGE:
      gProp->propSetString(p, kOfxParamPropPageChild, 0, "gain");
      gProp->propSetString(p, kOfxParamPropPageChild, 1, "tint");
      break;
    case T_DOUBLE:
      gProp->propSetDouble(p, kOfxParamPropDefault, 0, r->def[0]);
      gProp->propSetDouble(p, kOfxParamPropMin, 0, r->mn);
      gProp->propSetDouble(p, kOfxParamPropMax, 0, r->mx);
      gProp->propSetDouble(p, kOfxParamPropDisplayMin, 0, r->dmn);
      gProp->propSetDouble(p, kOfxParamPropDisplayMax, 0, r->dmx);
      gProp->propSetDouble(p, kOfxParamPropIncrement, 0, 0.1);
      gProp->propSetInt(p, kOfxParamPropDigits, 0, 3);
      gProp->propSetString(p, kOfxParamPropDoubleType, 0, kOfxParamDoubleTypePlain);
      break;
    case T_INT:
      gProp->propSetInt(p, kOfxParamPropDefault, 0, (int)r->def[0]);
      gProp->propSetInt(p, kOfxParamPropMin, 0, (int)r->mn);
      gProp->propSetInt(p, kOfxParamPropMax, 0, (int)r->mx);
      gProp->propSetInt(p, kOfxParamPropDisplayMin, 0, (int)r->dmn);
      gProp->propSetInt(p, kOfxParamPropDisplayMax, 0, (int)r->dmx);
      gProp->propSetInt(p, kOfxParamPropAnimates, 0, 0);
      break;
    case T_BOOL:
      gProp->propSetInt(p, kOfxParamPropDefault, 0, (int)r->def[0]);
      gProp->propSetInt(p, kOfxParamPropAnimates, 0, 0);
      break;
    case T_CHOICE:
      for (int k = 0; k < 4 && r->opts[k]; k++) gProp->propSetString(p, kOfxParamPropChoiceOption, k, r->opts[k]);
      gProp->propSetInt(p, kOfxParamPropDefault, 0, (int)r->def[0]);
      gProp->propSetInt(p, kOfxParamPropAnimates, 0, 0);
      break;
    case T_RGB:
    case T_RGBA:
      /* An RGB row passes three defaults and an RGBA row four, out of the same four-element array. */
      gProp->propSetDoubleN(p, kOfxParamPropDefault, r->type == T_RGB ? 3 : 4, r->def);
      break;
    case T_2D: {
      /* Widens the single limits to one per axis: center has -1 and 2, so x and y both run from -1
         to 2. */
      double mn[2] = {r->mn, r->mn}, mx[2] = {r->mx, r->mx}, dmn[2] = {r->dmn, r->dmn}, dmx[2] = {r->dmx, r->dmx};
      gProp->propSetDoubleN(p, kOfxParamPropDefault, 2, r->def);
      gProp->propSetDoubleN(p, kOfxParamPropMin, 2, mn);
      gProp->propSetDoubleN(p, kOfxParamPropMax, 2, mx);
      gProp->propSetDoubleN(p, kOfxParamPropDisplayMin, 2, dmn);
      gProp->propSetDoubleN(p, kOfxParamPropDisplayMax, 2, dmx);
      gProp->propSetString(p, kOfxParamPropDoubleType, 0, kOfxParamDoubleTypeXY);
      gProp->propSetString(p, kOfxParamPropDefaultCoordinateSystem, 0, kOfxParamCoordinatesNormalised);
      break;
    }
    case T_STRING:
      gProp->propSetString(p, kOfxParamPropDefault, 0, r->text);
      gProp->propSetString(p, kOfxParamPropStringMode, 0, r->mode);
      gProp->propSetInt(p, kOfxParamPropAnimates, 0, 0);
      /* A label string only shows text, so changing it should neither start a new render nor be
         saved. The bump button writes such a parameter. */
      if (!strcmp(r->mode, kOfxParamStringIsLabel)) {
        gProp->propSetInt(p, kOfxParamPropEvaluateOnChange, 0, 0);
        gProp->propSetInt(p, kOfxParamPropPersistant, 0, 0);
      }
      break;
    default: break;
  }
}

static OfxStatus describe_in_context(OfxImageEffectHandle e, OfxPropertySetHandle in) {
  char *ctx = NULL;
  /* ctx stays null if the context can't be read; the Matte clip is then left out, as it is in any
     context but the general one. */
  gProp->propGetString(in, kOfxImageEffectPropContext, 0, &ctx);
  OfxPropertySetHandle c;
  /* Temporal access is set on the Source clip too, because render may fetch it at an earlier time
     than the one being rendered. */
  if (gEffect->clipDefine(e, kOfxImageEffectSimpleSourceClipName, &c) == kOfxStatOK) {
    clip_comps(c);
    gProp->propSetInt(c, kOfxImageEffectPropTemporalClipAccess, 0, 1);
    gProp->propSetInt(c, kOfxImageClipPropIsMask, 0, 0);
  }
  if (gEffect->clipDefine(e, kOfxImageEffectOutputClipName, &c) == kOfxStatOK) clip_comps(c);
  if (ctx && !strcmp(ctx, kOfxImageEffectContextGeneral) && gEffect->clipDefine(e, "Matte", &c) == kOfxStatOK) {
    clip_comps(c);
    gProp->propSetString(c, kOfxPropLabel, 0, "Matte");
    gProp->propSetInt(c, kOfxImageClipPropOptional, 0, 1);
  }
  OfxParamSetHandle ps = params_of(e);
  for (size_t i = 0; i < sizeof kRows / sizeof kRows[0]; i++) define_row(ps, &kRows[i]);
  return kOfxStatOK;
}

static OfxStatus create_instance(OfxImageEffectHandle e) {
  OfxPropertySetHandle p;
  void *d = NULL;
  /* Failing to get memory isn't an error for the effect. Without the block rendering and overlay
     drawing still work, while pen actions get the default reply. */
  if (gMem && gMem->memoryAlloc(e, sizeof(Inst), &d) != kOfxStatOK) d = NULL;
  if (!d) return kOfxStatOK;
  /* Zeroing makes dragging start at 0, which overlay_main reads before any pen down has set it. */
  memset(d, 0, sizeof(Inst));
  /* If the pointer can't be attached to the effect, nothing could find the block again, so it is
     freed at once. */
  if (gEffect->getPropertySet(e, &p) != kOfxStatOK ||
      gProp->propSetPointer(p, kOfxPropInstanceData, 0, d) != kOfxStatOK)
    gMem->memoryFree(d);
  return kOfxStatOK;
}

static OfxStatus destroy_instance(OfxImageEffectHandle e) {
  OfxPropertySetHandle p;
  Inst *d = inst_of(e);
  if (!d || gEffect->getPropertySet(e, &p) != kOfxStatOK) return kOfxStatOK;
  /* The property is cleared before the block is freed, so the effect never holds a pointer to
     released memory. A non-null block implies the memory suite was there to allocate it. */
  gProp->propSetPointer(p, kOfxPropInstanceData, 0, NULL);
  gMem->memoryFree(d);
  return kOfxStatOK;
}

static OfxStatus get_rod(OfxImageEffectHandle e, OfxPropertySetHandle in, OfxPropertySetHandle out) {
  double t = 0;
  gProp->propGetDouble(in, kOfxPropTime, 0, &t);
  /* A grow of zero or less leaves the region to the host. Otherwise the Source region is widened
     on all four sides: 0,0 to 100,50 with grow 10 becomes -10,-10 to 110,60. do_row fills the
     added border with zeros, as there is no Source pixel under it. */
  double grow = getd(params_of(e), "grow", t, 0);
  if (grow <= 0) return kOfxStatReplyDefault;
  OfxImageClipHandle c;
  OfxRectD r;
  if (gEffect->clipGetHandle(e, kOfxImageEffectSimpleSourceClipName, &c, NULL) != kOfxStatOK ||
      gEffect->clipGetRegionOfDefinition(c, t, &r) != kOfxStatOK)
    return kOfxStatReplyDefault;
  double v[4] = {r.x1 - grow, r.y1 - grow, r.x2 + grow, r.y2 + grow};
  gProp->propSetDoubleN(out, kOfxImageEffectPropRegionOfDefinition, 4, v);
  return kOfxStatOK;
}

static OfxStatus get_roi(OfxImageEffectHandle e, OfxPropertySetHandle in, OfxPropertySetHandle out) {
  double t = 0, roi[4];
  gProp->propGetDouble(in, kOfxPropTime, 0, &t);
  double pad = getd(params_of(e), "roiPad", t, 0);
  if (pad <= 0) return kOfxStatReplyDefault;
  /* Widens the region asked for, not the whole Source: 20,20 to 40,40 with a pad of 5 asks for
     15,15 to 45,45. */
  if (gProp->propGetDoubleN(in, kOfxImageEffectPropRegionOfInterest, 4, roi) != kOfxStatOK) return kOfxStatFailed;
  double v[4] = {roi[0] - pad, roi[1] - pad, roi[2] + pad, roi[3] + pad};
  /* The property name ends in the clip's name, so it must follow any renaming of the Source clip. */
  gProp->propSetDoubleN(out, "OfxImageClipPropRoI_Source", 4, v);
  return kOfxStatOK;
}

static OfxStatus frames_needed(OfxImageEffectHandle e, OfxPropertySetHandle in, OfxPropertySetHandle out) {
  double t = 0;
  gProp->propGetDouble(in, kOfxPropTime, 0, &t);
  int back = geti(params_of(e), "lookback", t, 0);
  if (back <= 0) return kOfxStatReplyDefault;
  /* Must cover the frame render fetches, which is t - lookback. At time 10 with a lookback of 2
     the range is 8 to 10 and render reads frame 8. */
  double range[2] = {t - back, t};
  gProp->propSetDoubleN(out, "OfxImageClipPropFrameRange_Source", 2, range);
  return kOfxStatOK;
}

static OfxStatus is_identity(OfxImageEffectHandle e, OfxPropertySetHandle in, OfxPropertySetHandle out) {
  double t = 0;
  gProp->propGetDouble(in, kOfxPropTime, 0, &t);
  if (!geti(params_of(e), "bypass", t, 0)) return kOfxStatReplyDefault;
  /* Identity is answered by naming the clip and time to pass through, so the host can use Source
     directly instead of calling render. */
  gProp->propSetString(out, kOfxPropName, 0, kOfxImageEffectSimpleSourceClipName);
  gProp->propSetDouble(out, kOfxPropTime, 0, t);
  return kOfxStatOK;
}

static OfxStatus instance_changed(OfxImageEffectHandle e, OfxPropertySetHandle in) {
  char *type = NULL, *name = NULL, *reason = NULL;
  double t = 0;
  gProp->propGetString(in, kOfxPropType, 0, &type);
  gProp->propGetString(in, kOfxPropName, 0, &name);
  gProp->propGetString(in, kOfxPropChangeReason, 0, &reason);
  gProp->propGetDouble(in, kOfxPropTime, 0, &t);
  /* Only parameter changes matter here; clip changes and incomplete arguments get the default
     reply. */
  if (!type || strcmp(type, kOfxTypeParameter) || !name) return kOfxStatReplyDefault;
  OfxParamSetHandle ps = params_of(e);
  OfxParamHandle p;
  if (!strcmp(name, "gain")) { /* the plug-in writes another parameter: "plugin edited" */
    /* echo mirrors gain as a whole number of hundredths: a gain of 1.25 writes 125. The upper
       limit of gain, 10, gives 1000, well inside the range of echo. */
    if (gParam->paramGetHandle(ps, "echo", &p, NULL) == kOfxStatOK)
      gParam->paramSetValue(p, (int)lround(getd(ps, "gain", t, 0) * 100));
    return kOfxStatOK;
  }
  if (!strcmp(name, "bump")) {
    /* The new count is worked out before any write, so the count, the info text and both messages
       show the same number. */
    int n = geti(ps, "count", t, 0) + 1;
    char text[64];
    snprintf(text, sizeof text, "bumped %d", n);
    /* The begin and end calls group the writes to count and info into one undo step. They must
       stay paired, with no return between them. */
    if (gParam->paramEditBegin) gParam->paramEditBegin(ps, "HostTest bump");
    if (gParam->paramGetHandle(ps, "count", &p, NULL) == kOfxStatOK) gParam->paramSetValue(p, n);
    if (gParam->paramGetHandle(ps, "info", &p, NULL) == kOfxStatOK) gParam->paramSetValue(p, text);
    if (gParam->paramEditEnd) gParam->paramEditEnd(ps);
    post(e, kOfxMessageMessage, "host.bump", text);
    if (gMsg2 && gMsg2->setPersistentMessage)
      gMsg2->setPersistentMessage(e, kOfxMessageWarning, "host.bump", "bump %d", n);
    return kOfxStatOK;
  }
  /* With chain on, a count change made by the plug-in is answered with another write of count.
     This exercises a host that reports plug-in writes back as changes; a user's edit of count
     doesn't start it. */
  if (!strcmp(name, "count") && reason && !strcmp(reason, kOfxChangePluginEdited) && geti(ps, "chain", t, 0)) {
    if (gParam->paramGetHandle(ps, "count", &p, NULL) == kOfxStatOK)
      gParam->paramSetValue(p, geti(ps, "count", t, 0) + 1);
    return kOfxStatOK;
  }
  return kOfxStatReplyDefault;
}

/* ---- render ---- */
enum { D_BYTE = 1, D_SHORT = 2, D_HALF = 3, D_FLOAT = 4 };

/* An image or buffer reduced to what pixel addressing needs. It borrows the pixel memory, so it is
   valid only until render releases the image. */
typedef struct View {
  OfxPropertySetHandle h;
  unsigned char *data;
  /* rb is the byte step from one row to the next and may be negative outside Metal; comps is 4, 3
     or 1, and depth one of the D_ constants. */
  int rb, comps, depth;
  OfxRectI b;
} View;

/* Exponent 0 holds the subnormals, in steps of 2^-24, and 31 holds infinity or NaN. Otherwise the
   hidden bit is added: 0x3c00 has e = 15 and m = 0, so 1024 * 2^-10 = 1. */
static float half_to_float(uint16_t h) {
  int e = (h >> 10) & 0x1f, m = h & 0x3ff;
  float v = e == 0 ? ldexpf((float)m, -24) : e == 31 ? (m ? NAN : INFINITY) : ldexpf((float)(m | 0x400), e - 25);
  return (h & 0x8000) ? -v : v;
}

static uint16_t float_to_half(float f) {
  uint16_t s = signbit(f) ? 0x8000 : 0;
  float a = fabsf(f);
  if (isnan(f)) return 0x7e00;
  /* 65520 lies halfway between 65504, the largest finite half, and 65536, so from there on
     rounding gives infinity. */
  if (a >= 65520.0f) return s | 0x7c00;
  /* Below 2^-14 the result is a count of 2^-24 steps. Rounding up to 1024 is fine, because 0x400
     is exactly the bit pattern of the smallest normal half. */
  if (a < ldexpf(1, -14)) return s | (uint16_t)lrintf(a * ldexpf(1, 24));
  int e;
  float m = frexpf(a, &e); /* a = m * 2^e, m in [0.5, 1) */
  int mant = (int)lrintf((m * 2 - 1) * 1024);
  int ex = e - 1 + 15;
  /* Rounding filled the mantissa, so the value moves to the next power of two: 1.9999 gives mant
     1024 and ex 15, which becomes 0 and 16, or 0x4000, exactly 2. */
  if (mant == 1024) {
    mant = 0;
    ex++;
  }
  return s | (uint16_t)(ex << 10) | (uint16_t)mant;
}

/* Reads one component as a float, with byte and short scaled so that full scale is 1. memcpy
   avoids reading through a misaligned or wrongly typed pointer. */
static float rd(const unsigned char *p, int depth) {
  switch (depth) {
    case D_BYTE: return *p / 255.0f;
    case D_SHORT: {
      uint16_t v;
      memcpy(&v, p, 2);
      return v / 65535.0f;
    }
    case D_HALF: {
      uint16_t v;
      memcpy(&v, p, 2);
      return half_to_float(v);
    }
    default: {
      float v;
      memcpy(&v, p, 4);
      return v;
    }
  }
}

static void wr(unsigned char *p, int depth, float v) {
  /* Only byte and short use the clamped value, with NaN as 0: 1.5 is stored as 255 in a byte. Half
     and float take the original v, so values below 0 or above 1 survive. */
  float c = isnan(v) ? 0 : v < 0 ? 0 : v > 1 ? 1 : v;
  switch (depth) {
    case D_BYTE: *p = (unsigned char)lrintf(c * 255); break;
    case D_SHORT: {
      uint16_t s = (uint16_t)lrintf(c * 65535);
      memcpy(p, &s, 2);
      break;
    }
    case D_HALF: {
      uint16_t h = float_to_half(v);
      memcpy(p, &h, 2);
      break;
    }
    default: memcpy(p, &v, 4);
  }
}

static int chan_bytes(int depth) { return depth == D_FLOAT ? 4 : depth == D_BYTE ? 1 : 2; }

/* Fills v from an image's properties and returns 0, or -1 when it can't be used. The chained calls
   rely on kOfxStatOK being zero, so any failure ends the chain. With metal set, the data property
   is a buffer object rather than pixels. */
static int view_of(OfxPropertySetHandle img, int metal, View *v) {
  char *depth = NULL, *comps = NULL;
  void *data = NULL;
  memset(v, 0, sizeof *v);
  v->h = img;
  if (gProp->propGetPointer(img, kOfxImagePropData, 0, &data) ||
      gProp->propGetInt(img, kOfxImagePropRowBytes, 0, &v->rb) ||
      gProp->propGetIntN(img, kOfxImagePropBounds, 4, &v->b.x1) ||
      gProp->propGetString(img, kOfxImageEffectPropPixelDepth, 0, &depth) ||
      gProp->propGetString(img, kOfxImageEffectPropComponents, 0, &comps) || !data)
    return -1;
  if (metal) { /* a stand-in Metal buffer: rows from its start, positive row bytes only */
    FakeMtlBuffer *b = (FakeMtlBuffer *)data;
    if (b->magic != FAKE_MTL_BUFFER_MAGIC || v->rb <= 0) return -1;
    data = b->contents;
  }
  v->data = (unsigned char *)data;
  /* A depth that is not byte, short or half is handled as float, just as components other than
     RGBA and RGB count as one channel. */
  v->depth = !strcmp(depth, kOfxBitDepthByte)    ? D_BYTE
             : !strcmp(depth, kOfxBitDepthShort) ? D_SHORT
             : !strcmp(depth, kOfxBitDepthHalf)  ? D_HALF
                                                 : D_FLOAT;
  v->comps = !strcmp(comps, kOfxImageComponentRGBA) ? 4 : !strcmp(comps, kOfxImageComponentRGB) ? 3 : 1;
  return 0;
}

static unsigned char *pix(const View *v, int x, int y) {
  /* The upper bounds are exclusive. Callers must handle null, which is how images with different
     bounds can be combined safely by coordinate. */
  if (x < v->b.x1 || x >= v->b.x2 || y < v->b.y1 || y >= v->b.y2) return NULL;
  /* data points at the pixel at x1, y1, so coordinates are made relative first. With bounds
     starting at -10, x = -8 in float RGBA is 2 * 4 * 4 = 32 bytes into the row. The signed casts
     keep a negative row step working. */
  return v->data + (ptrdiff_t)(y - v->b.y1) * v->rb + (ptrdiff_t)(x - v->b.x1) * v->comps * chan_bytes(v->depth);
}

static void read_rgba(const View *v, const unsigned char *p, float o[4]) {
  int cb = chan_bytes(v->depth);
  if (v->comps == 1) {
    /* An alpha-only image has no colour, so it reads as black with its value as alpha; an RGB
       image reads as opaque. */
    o[0] = o[1] = o[2] = 0;
    o[3] = rd(p, v->depth);
    return;
  }
  for (int c = 0; c < 3; c++) o[c] = rd(p + c * cb, v->depth);
  o[3] = v->comps == 4 ? rd(p + 3 * cb, v->depth) : 1.0f;
}

/* All that a render's rows share. It lives on render's stack and is read-only to the workers
   except for rows_done and bad. */
typedef struct Job {
  View src, out, matte;
  int has_matte;
  OfxRectI win;
  float gain[3], alpha;
  OfxMutexHandle mu;
  int rows_done, bad;
} Job;

/* Computes one output row and touches no other, so different rows can run at the same time. */
static void do_row(Job *j, int y) {
  int cb = chan_bytes(j->out.depth);
  for (int x = j->win.x1; x < j->win.x2; x++) {
    unsigned char *o = pix(&j->out, x, y);
    if (!o) continue;
    const unsigned char *s = pix(&j->src, x, y);
    /* Starting from zeros means an output pixel outside the Source is still written, as
       transparent black. */
    float px[4] = {0, 0, 0, 0};
    if (s) {
      read_rgba(&j->src, s, px);
      for (int c = 0; c < 3; c++) px[c] *= j->gain[c];
      px[3] *= j->alpha;
      if (j->has_matte) {
        const unsigned char *m = pix(&j->matte, x, y);
        /* The matte's first component multiplies all four channels; where the matte has no pixel
           the result is zero. */
        float mv = m ? rd(m, j->matte.depth) : 0;
        for (int c = 0; c < 4; c++) px[c] *= mv;
      }
    }
    /* A one-channel output holds alpha, while an RGB output takes the first three values and drops
       alpha. */
    if (j->out.comps == 1)
      wr(o, j->out.depth, px[3]);
    else
      for (int c = 0; c < j->out.comps; c++) wr(o + c * cb, j->out.depth, px[c]);
  }
}

static void rows_thread(unsigned int index, unsigned int count, void *arg) {
  Job *j = (Job *)arg;
  /* Starts at a number a real index won't match, so a call that returns OK without writing the
     index is noticed. */
  unsigned int me = 9999;
  if (gThread->multiThreadIndex(&me) != kOfxStatOK || me != index || !gThread->multiThreadIsSpawnedThread()) j->bad = 1;
  int done = 0;
  /* Rows are dealt out in turn. With 10 rows and 4 workers, worker 0 takes rows 0, 4 and 8 and
     worker 3 takes 3 and 7; together they cover each row once. */
  for (int y = j->win.y1 + (int)index; y < j->win.y2; y += (int)count) {
    do_row(j, y);
    done++;
  }
  /* The mutex protects the sum in rows_done, which render compares with the number of rows. */
  gThread->mutexLock(j->mu); /* recursive: locked twice, unlocked twice */
  gThread->mutexLock(j->mu);
  j->rows_done += done;
  gThread->mutexUnLock(j->mu);
  gThread->mutexUnLock(j->mu);
}

static OfxStatus render(OfxImageEffectHandle e, OfxPropertySetHandle in) {
  double t = 0;
  int metal = 0;
  void *queue = NULL;
  Job j;
  /* Zeroing gives safe starting values: no matte, and an empty window if the host supplies none. */
  memset(&j, 0, sizeof j);
  gProp->propGetDouble(in, kOfxPropTime, 0, &t);
  gProp->propGetIntN(in, kOfxImageEffectPropRenderWindow, 4, &j.win.x1);
  gProp->propGetInt(in, kOfxImageEffectPropMetalEnabled, 0, &metal);
  if (metal) {
    gProp->propGetPointer(in, kOfxImageEffectPropMetalCommandQueue, 0, &queue);
    if (!queue || ((FakeMtlQueue *)queue)->magic != FAKE_MTL_QUEUE_MAGIC) return kOfxStatErrUnsupported;
  }
  OfxParamSetHandle ps = params_of(e);
  int mode = geti(ps, "mode", t, 0);
  int back = geti(ps, "lookback", t, 0);
  OfxImageClipHandle sc, oc, mc = NULL;
  if (gEffect->clipGetHandle(e, kOfxImageEffectSimpleSourceClipName, &sc, NULL) != kOfxStatOK ||
      gEffect->clipGetHandle(e, kOfxImageEffectOutputClipName, &oc, NULL) != kOfxStatOK)
    return kOfxStatFailed;
  OfxPropertySetHandle oimg = NULL, simg = NULL, mimg = NULL;
  /* Output is fetched first, so a missing Source has to release it by hand. Once both images are
     held, failures go through done instead. */
  if (gEffect->clipGetImage(oc, t, NULL, &oimg) != kOfxStatOK || !oimg) return kOfxStatFailed;
  if (gEffect->clipGetImage(sc, t - back, NULL, &simg) != kOfxStatOK || !simg) {
    gEffect->clipReleaseImage(oimg);
    post(e, kOfxMessageError, "host.source", "HostTest: no Source image");
    return kOfxStatFailed;
  }
  OfxStatus st = kOfxStatOK;
  if (mode == 2) {
    post(e, kOfxMessageError, "host.fail", "HostTest failed on purpose");
    st = kOfxStatFailed;
    goto done;
  }
  if (view_of(oimg, metal, &j.out) || view_of(simg, metal, &j.src)) {
    st = kOfxStatErrUnsupported;
    goto done;
  }
  /* The Matte clip exists only if the general context defined it, and it is optional there, so it
     is used only when connected. */
  if (gEffect->clipGetHandle(e, "Matte", &mc, NULL) == kOfxStatOK) {
    OfxPropertySetHandle mp;
    int connected = 0;
    if (gEffect->clipGetPropertySet(mc, &mp) == kOfxStatOK)
      gProp->propGetInt(mp, kOfxImageClipPropConnected, 0, &connected);
    if (connected && gEffect->clipGetImage(mc, t, NULL, &mimg) == kOfxStatOK && mimg)
      j.has_matte = view_of(mimg, metal, &j.matte) == 0;
  }
  {
    double g = getd(ps, "gain", t, 1), tint[3] = {1, 1, 1}, col[4] = {1, 1, 1, 1};
    OfxParamHandle p;
    if (gParam->paramGetHandle(ps, "tint", &p, NULL) == kOfxStatOK)
      gParam->paramGetValueAtTime(p, t, &tint[0], &tint[1], &tint[2]);
    if (gParam->paramGetHandle(ps, "colour", &p, NULL) == kOfxStatOK)
      gParam->paramGetValueAtTime(p, t, &col[0], &col[1], &col[2], &col[3]);
    /* Gain and tint are combined once for all pixels: gain 2 with tint 0.5, 1, 1 gives factors 1,
       2, 2. Alpha is scaled only by the fourth value of colour. */
    for (int c = 0; c < 3; c++) j.gain[c] = (float)(g * tint[c]);
    j.alpha = (float)col[3];
  }
  {
    void *scratch = NULL; /* exercises the memory suite */
    if (gMem && gMem->memoryAlloc(e, 64, &scratch) == kOfxStatOK) gMem->memoryFree(scratch);
  }
  {
    unsigned int cpus = 1;
    int rows = j.win.y2 > j.win.y1 ? j.win.y2 - j.win.y1 : 0;
    /* Threads are used only if the suite is present, there is more than one CPU and row, and the
       mutex could be made. Otherwise the loop below gives the same pixels. */
    if (gThread && gThread->multiThreadNumCPUs(&cpus) == kOfxStatOK && cpus > 1 && rows > 1 &&
        gThread->mutexCreate(&j.mu, 0) == kOfxStatOK) {
      /* Never more workers than rows, so each has at least one: 8 CPUs and 3 rows give 3 workers. */
      unsigned int n = cpus < (unsigned)rows ? cpus : (unsigned)rows;
      /* multiThread returns only after all workers finish, so j may live on the stack and
         rows_done can be read without the mutex. */
      if (gThread->multiThread(rows_thread, n, &j) != kOfxStatOK) j.bad = 1;
      gThread->mutexDestroy(j.mu);
      if (j.bad || j.rows_done != rows) {
        post(e, kOfxMessageError, "host.threads", "HostTest: the multi-thread suite misbehaved");
        st = kOfxStatFailed;
      }
    } else {
      for (int y = j.win.y1; y < j.win.y2; y++) do_row(&j, y);
    }
  }
done:
  if (mimg) gEffect->clipReleaseImage(mimg);
  if (mode != 1) gEffect->clipReleaseImage(simg); /* "Forget Release" leaks the Source image */
  gEffect->clipReleaseImage(oimg);
  return st;
}

static OfxStatus main_entry(const char *action, const void *handle, OfxPropertySetHandle in, OfxPropertySetHandle out) {
  /* The handle arrives as const void and is cast to the effect; for load and unload it isn't used.
     Load must come first, since the other handlers call through the suite pointers it fills. */
  OfxImageEffectHandle e = (OfxImageEffectHandle)handle;
  if (!strcmp(action, kOfxActionLoad)) return load();
  if (!strcmp(action, kOfxActionUnload)) return kOfxStatOK;
  if (!strcmp(action, kOfxActionDescribe)) return describe(e);
  if (!strcmp(action, kOfxImageEffectActionDescribeInContext)) return describe_in_context(e, in);
  if (!strcmp(action, kOfxActionCreateInstance)) return create_instance(e);
  if (!strcmp(action, kOfxActionDestroyInstance)) return destroy_instance(e);
  if (!strcmp(action, kOfxImageEffectActionRender)) return render(e, in);
  if (!strcmp(action, kOfxImageEffectActionGetRegionOfDefinition)) return get_rod(e, in, out);
  if (!strcmp(action, kOfxImageEffectActionGetRegionsOfInterest)) return get_roi(e, in, out);
  if (!strcmp(action, kOfxImageEffectActionGetFramesNeeded)) return frames_needed(e, in, out);
  if (!strcmp(action, kOfxImageEffectActionIsIdentity)) return is_identity(e, in, out);
  if (!strcmp(action, kOfxActionInstanceChanged)) return instance_changed(e, in);
  return kOfxStatReplyDefault;
}

/* ---- overlay: a crosshair at "center" that the pen drags ---- */
typedef struct Ctx {
  OfxImageEffectHandle e;
  OfxParamSetHandle ps;
  /* Time, canonical units per screen pixel, project offset and size, and the crosshair's position
     in canonical coordinates. */
  double t, s, ox, oy, w, h, c[2];
} Ctx;

static int ctx_get(OfxPropertySetHandle in, Ctx *c) {
  OfxPropertySetHandle ep;
  double size[2] = {0, 0}, off[2] = {0, 0}, ctr[2];
  void *e = NULL;
  if (gProp->propGetPointer(in, kOfxPropEffectInstance, 0, &e) || !e) return -1;
  c->e = (OfxImageEffectHandle)e;
  c->t = 0;
  gProp->propGetDouble(in, kOfxPropTime, 0, &c->t);
  c->s = 1;
  /* A missing or non-positive pixel scale becomes 1, so the sizes and the hit radius derived from
     it never collapse to zero. */
  if (gProp->propGetDouble(in, kOfxInteractPropPixelScale, 0, &c->s) || c->s <= 0) c->s = 1;
  if (gEffect->getPropertySet(c->e, &ep) || gProp->propGetDoubleN(ep, kOfxImageEffectPropProjectSize, 2, size) ||
      size[0] <= 0)
    return -1;
  gProp->propGetDoubleN(ep, kOfxImageEffectPropProjectOffset, 2, off);
  c->ps = params_of(c->e);
  OfxParamHandle p;
  if (gParam->paramGetHandle(c->ps, "center", &p, NULL) || gParam->paramGetValueAtTime(p, c->t, &ctr[0], &ctr[1]))
    return -1;
  c->ox = off[0];
  c->oy = off[1];
  c->w = size[0];
  c->h = size[1];
  /* center is handled as a fraction of the project size: 0.5 in a project 1920 wide with offset 0
     is 960. set_center does the reverse. */
  c->c[0] = ctr[0] * size[0] + off[0];
  c->c[1] = ctr[1] * size[1] + off[1];
  return 0;
}

static void set_center(const Ctx *c, double x, double y) {
  OfxParamHandle p;
  unsigned int keys = 0;
  if (gParam->paramGetHandle(c->ps, "center", &p, NULL) != kOfxStatOK) return;
  double u = (x - c->ox) / c->w, v = (y - c->oy) / c->h;
  /* If the parameter has keys, the drag sets a key at the current time; otherwise it changes the
     constant value. */
  if (gParam->paramGetNumKeys && gParam->paramGetNumKeys(p, &keys) == kOfxStatOK && keys > 0)
    gParam->paramSetValueAtTime(p, c->t, u, v);
  else
    gParam->paramSetValue(p, u, v);
}

/* Serves both overlay versions. Describe and the instance actions are answered before ctx_get, as
   they need no effect context; the drag state belongs to the effect instance. */
static OfxStatus overlay_main(const char *action, const void *handle, OfxPropertySetHandle in,
                              OfxPropertySetHandle out) {
  (void)out;
  OfxInteractHandle ih = (OfxInteractHandle)handle;
  if (!strcmp(action, kOfxActionDescribe)) {
    OfxPropertySetHandle p;
    /* Ties the overlay to center, so the host redraws it when that parameter changes. */
    if (gInteract && gInteract->interactGetPropertySet(ih, &p) == kOfxStatOK)
      gProp->propSetString(p, kOfxInteractPropSlaveToParam, 0, "center");
    return kOfxStatOK;
  }
  if (!strcmp(action, kOfxActionCreateInstance) || !strcmp(action, kOfxActionDestroyInstance)) return kOfxStatOK;
  Ctx c;
  if (ctx_get(in, &c)) return kOfxStatReplyDefault;
  if (!strcmp(action, kOfxInteractActionDraw)) {
    void *dc = NULL;
    if (!gDraw || gProp->propGetPointer(in, kOfxInteractPropDrawContext, 0, &dc) || !dc) return kOfxStatReplyDefault;
    OfxDrawContextHandle d = (OfxDrawContextHandle)dc;
    double s = c.s, x = c.c[0], y = c.c[1];
    OfxRGBAColourF bg, orange = {1.0f, 0.5f, 0.0f, 1.0f};
    /* Offsets are multiplied by the pixel scale, so the crosshair keeps its size on screen at any
       zoom. Points are used in pairs, first the horizontal arm, then the vertical. */
    OfxPointD arms[4] = {{x - 10 * s, y}, {x + 10 * s, y}, {x, y - 10 * s}, {x, y + 10 * s}};
    OfxPointD box[4] = {{x - 5 * s, y - 5 * s}, {x + 5 * s, y - 5 * s}, {x + 5 * s, y + 5 * s}, {x - 5 * s, y + 5 * s}};
    OfxPointD at = {x + 12 * s, y + 12 * s};
    gDraw->getColour(d, kOfxStandardColourOverlayBackground, &bg);
    gDraw->setColour(d, &orange);
    gDraw->setLineWidth(d, 2.0f);
    gDraw->setLineStipple(d, kOfxDrawLineStipplePatternDash);
    gDraw->draw(d, kOfxDrawPrimitiveLines, arms, 4);
    gDraw->draw(d, kOfxDrawPrimitiveLineLoop, box, 4);
    gDraw->drawText(d, "center", &at, kOfxDrawTextAlignmentLeft);
    return kOfxStatOK;
  }
  Inst *st = inst_of(c.e);
  double pen[2];
  if (!st || gProp->propGetDoubleN(in, kOfxInteractPropPenPosition, 2, pen)) return kOfxStatReplyDefault;
  if (!strcmp(action, kOfxInteractActionPenDown)) {
    double dx = pen[0] - c.c[0], dy = pen[1] - c.c[1];
    /* Compares squared distances, so the pen must be within 10 screen pixels: with a scale of 0.5
       that is 5 canonical units. A press further away is left to the host. */
    if (dx * dx + dy * dy > 100 * c.s * c.s) return kOfxStatReplyDefault;
    st->dragging = 1;
    st->grab[0] = dx;
    st->grab[1] = dy;
    /* Opens an undo block that stays open across the drag and is closed at pen up, so the whole
       drag is one undo step. */
    if (gParam->paramEditBegin) gParam->paramEditBegin(c.ps, "HostTest drag");
    if (gInteract) gInteract->interactRedraw(ih);
    return kOfxStatOK;
  }
  if (!st->dragging) return kOfxStatReplyDefault;
  /* Any other action that brings a pen position moves the centre while dragging. Taking off the
     grab offset prevents a jump: grabbed at 103 with the centre at 100, a pen at 150 puts the
     centre at 147. */
  set_center(&c, pen[0] - st->grab[0], pen[1] - st->grab[1]);
  /* Pen up has already stored the last position above, so that write still falls inside the undo
     block. */
  if (!strcmp(action, kOfxInteractActionPenUp)) {
    if (gParam->paramEditEnd) gParam->paramEditEnd(c.ps);
    st->dragging = 0;
  }
  if (gInteract) gInteract->interactRedraw(ih);
  return kOfxStatOK;
}

/* ---- exports ---- */
static void set_host(OfxHost *host) { gHost = host; }

/* Static, so the pointer handed to the host stays valid while the binary is loaded. The host calls
   set_host before the load action, which refuses to run without a host. */
static OfxPlugin kPlugin = {kOfxImageEffectPluginApi, 1, "com.narv.HostTest", 1, 2, set_host, main_entry};

OfxExport int OfxGetNumberOfPlugins(void) { return 1; }

/* The only valid index is 0, matching the count of one above; any other gets null. */
OfxExport OfxPlugin *OfxGetPlugin(int nth) { return nth == 0 ? &kPlugin : NULL; }
