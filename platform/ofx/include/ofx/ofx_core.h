/* Core declarations of the OpenFX C API: handles, status values, the host
 * and plug-in records, the generic actions and the core property names.
 * Written for this project; binary layout follows the published API so real
 * hosts can load our bundles. */
#ifndef NARV_OFX_CORE_H
#define NARV_OFX_CORE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
/* Puts the marked function in the DLL's export table, so that a host can look it up by name after
   loading the bundle. */
#define OfxExport __declspec(dllexport)
#else
/* Keeps the symbol visible even when the bundle is built with hidden visibility as its default;
   without it the host's lookup by name would then fail. */
#define OfxExport __attribute__((visibility("default")))
#endif

typedef int OfxStatus;
typedef double OfxTime;

/* The struct is only declared, so code can pass the handle on but can't look inside it. Its own
   tag lets the compiler reject a handle of another kind. */
typedef struct OfxPropertySetStruct *OfxPropertySetHandle;

typedef struct OfxRangeI { int min, max; } OfxRangeI;
typedef struct OfxRangeD { double min, max; } OfxRangeD;
typedef struct OfxPointI { int x, y; } OfxPointI;
typedef struct OfxPointD { double x, y; } OfxPointD;
/* x2 and y2 lie just outside the area, so the width is x2 - x1: x1 = 0 and x2 = 1920 cover pixels
   0 to 1919. */
typedef struct OfxRectI { int x1, y1, x2, y2; } OfxRectI;
typedef struct OfxRectD { double x1, y1, x2, y2; } OfxRectD;
typedef struct OfxRGBAColourF { float r, g, b, a; } OfxRGBAColourF;
/* Twice the size of OfxRGBAColourF (32 bytes against 16), so convert member by member instead of
   casting pointers between the two. */
typedef struct OfxRGBAColourD { double r, g, b, a; } OfxRGBAColourD;
typedef struct OfxRGBColourD { double r, g, b; } OfxRGBColourD;

/* The record a host hands to a plug-in's set-host function. */
typedef struct OfxHost {
  OfxPropertySetHandle host;
  /* Returns an untyped function table, or null if the host lacks that suite or version. Pass this
     record's own host handle, and cast the result to the struct that matches both the name and the
     version asked for. */
  const void *(*fetchSuite)(OfxPropertySetHandle host, const char *suiteName, int suiteVersion);
} OfxHost;

/* A function type, not a pointer type, which is why OfxPlugin declares mainEntry with a star. The
   action tells what the untyped handle really is. Compare action by its text, since the host's
   copy of the string has a different address. */
typedef OfxStatus(OfxPluginEntryPoint)(const char *action, const void *handle,
                                       OfxPropertySetHandle inArgs, OfxPropertySetHandle outArgs);

/* The record returned by OfxGetPlugin (48 bytes on LP64). */
typedef struct OfxPlugin {
  const char *pluginApi;
  /* On LP64 four bytes of padding follow, which puts pluginIdentifier at offset 16. Reordering or
     resizing members would break hosts that read the record by offset. */
  int apiVersion;
  const char *pluginIdentifier;
  unsigned int pluginVersionMajor;
  unsigned int pluginVersionMinor;
  /* The host calls this before it sends actions to mainEntry, so the plug-in should keep the
     pointer here for fetching suites later. */
  void (*setHost)(OfxHost *host);
  OfxPluginEntryPoint *mainEntry;
} OfxPlugin;

typedef int (*OfxGetNumberOfPluginsFn)(void);
/* nth counts from 0 up to one less than the number OfxGetNumberOfPluginsFn returns. */
typedef OfxPlugin *(*OfxGetPluginFn)(int nth);

/* Status values. */
#define kOfxStatOK 0
#define kOfxStatFailed ((int)1)
#define kOfxStatErrFatal ((int)2)
#define kOfxStatErrUnknown ((int)3)
#define kOfxStatErrMissingHostFeature ((int)4)
#define kOfxStatErrUnsupported ((int)5)
#define kOfxStatErrExists ((int)6)
#define kOfxStatErrFormat ((int)7)
#define kOfxStatErrMemory ((int)8)
#define kOfxStatErrBadHandle ((int)9)
#define kOfxStatErrBadIndex ((int)10)
#define kOfxStatErrValue ((int)11)
/* The three reply values are nonzero but aren't errors, so a plain test against kOfxStatOK would
   take a reply for a failure. */
#define kOfxStatReplyYes ((int)12)
#define kOfxStatReplyNo ((int)13)
#define kOfxStatReplyDefault ((int)14)

/* Generic actions. */
#define kOfxActionLoad "OfxActionLoad"
#define kOfxActionDescribe "OfxActionDescribe"
#define kOfxActionUnload "OfxActionUnload"
#define kOfxActionPurgeCaches "OfxActionPurgeCaches"
#define kOfxActionSyncPrivateData "OfxActionSyncPrivateData"
#define kOfxActionCreateInstance "OfxActionCreateInstance"
#define kOfxActionDestroyInstance "OfxActionDestroyInstance"
#define kOfxActionInstanceChanged "OfxActionInstanceChanged"
/* Begin and End bracket a group of instance-changed actions, so costly updates can wait until the
   End. */
#define kOfxActionBeginInstanceChanged "OfxActionBeginInstanceChanged"
#define kOfxActionEndInstanceChanged "OfxActionEndInstanceChanged"
#define kOfxActionBeginInstanceEdit "OfxActionBeginInstanceEdit"
#define kOfxActionEndInstanceEdit "OfxActionEndInstanceEdit"

/* Core properties. */
#define kOfxPropAPIVersion "OfxPropAPIVersion"
#define kOfxPropTime "OfxPropTime"
#define kOfxPropIsInteractive "OfxPropIsInteractive"
#define kOfxPluginPropFilePath "OfxPluginPropFilePath"
#define kOfxPropInstanceData "OfxPropInstanceData"
#define kOfxPropType "OfxPropType"
#define kOfxPropName "OfxPropName"
#define kOfxPropVersion "OfxPropVersion"
#define kOfxPropVersionLabel "OfxPropVersionLabel"
#define kOfxPropPluginDescription "OfxPropPluginDescription"
#define kOfxPropLabel "OfxPropLabel"
#define kOfxPropIcon "OfxPropIcon"
#define kOfxPropShortLabel "OfxPropShortLabel"
#define kOfxPropLongLabel "OfxPropLongLabel"
#define kOfxPropChangeReason "OfxPropChangeReason"
#define kOfxPropEffectInstance "OfxPropEffectInstance"
#define kOfxPropHostOSHandle "OfxPropHostOSHandle"

/* Change reasons. */
#define kOfxChangeUserEdited "OfxChangeUserEdited"
#define kOfxChangePluginEdited "OfxChangePluginEdited"
#define kOfxChangeTime "OfxChangeTime"

/* Object types. */
#define kOfxTypeImageEffectHost "OfxTypeImageEffectHost"
#define kOfxTypeImageEffect "OfxTypeImageEffect"
#define kOfxTypeImageEffectInstance "OfxTypeImageEffectInstance"
#define kOfxTypeParameter "OfxTypeParameter"
#define kOfxTypeParameterInstance "OfxTypeParameterInstance"
#define kOfxTypeClip "OfxTypeClip"
#define kOfxTypeImage "OfxTypeImage"

#ifdef __cplusplus
}
#endif
#endif
