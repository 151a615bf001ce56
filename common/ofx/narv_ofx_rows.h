// Parameter rows of a bundle's OpenFX front, as plain data.
//
// This header has no OpenFX in it, so an engine that keeps its parameter
// table beside its settings record (defaults, looks) can use the same row
// type as the front that defines the parameters from it (narv_ofx.h).
#ifndef NARV_OFX_ROWS_H
#define NARV_OFX_ROWS_H

// What a parameter is in OpenFX terms.  A plug-in numbers its own types as
// it likes; its NfxType table (narv_ofx.h) maps each of its numbers to one of
// these kinds.
enum NfxKind {
    NFX_DOUBLE = 0,  // "OfxParamTypeDouble"
    NFX_INT,         // "OfxParamTypeInteger"
    NFX_CHOICE,      // "OfxParamTypeChoice": opts/nopts, default = option index
    NFX_BOOL,        // "OfxParamTypeBoolean": default 0 or 1
    NFX_RGB,         // "OfxParamTypeRGB": default def3[0..2]
    NFX_RGBA,        // "OfxParamTypeRGBA": default def3[0..3]
    NFX_2D,          // "OfxParamTypeDouble2D": default def3[0..1]
    NFX_STRING,      // "OfxParamTypeString": default text (none: "")
    NFX_BUTTON,      // "OfxParamTypePushButton": no value
    NFX_GROUP,       // "OfxParamTypeGroup": label; def = the open flag
    NFX_PAGE,        // "OfxParamTypePage": label only
};

// Row flags: properties written for this row on top of what its type writes.
enum {
    NFX_P_NO_EVAL = 1 << 0,      // "OfxParamPropEvaluateOnChange" 0
    NFX_P_STILL = 1 << 1,        // "OfxParamPropAnimates" 0, whatever the type says
    NFX_P_SECRET = 1 << 2,       // "OfxParamPropSecret" 1 (hidden)
    NFX_P_PERSIST = 1 << 3,      // "OfxParamPropPersistant" 1
    NFX_P_NO_PERSIST = 1 << 4,   // "OfxParamPropPersistant" 0
    NFX_P_NORMALISED = 1 << 5,   // 2D: "OfxParamPropDefaultCoordinateSystem" normalised
    NFX_P_RANGE2 = 1 << 6,       // 2D: min, max and the display range written for both axes
    NFX_P_FILE_EXISTS = 1 << 7,  // file-path strings: "OfxParamPropStringFilePathExists" 1
    NFX_P_CAN_UNDO = 1 << 8,     // "OfxParamPropCanUndo" 1
};

// One parameter.  Tables are aggregate-initialised in this order; the
// members after nopts may be left out where a row does not need them.
struct NfxParam {
    const char *name;   // script name (also "OfxParamPropScriptName")
    const char *label;
    const char *hint;   // none: ""
    const char *group;  // parent group's script name; none: top level
    int type;           // the plug-in's own type number (see NfxType)
    double def, min, max, dmin, dmax;  // numbers: default, range, display range
    const char *const *opts;           // choices: option labels (a null entry is "")
    int nopts;
    double def3[4] = {0, 0, 0, 0};  // RGB / RGBA default, 2D default (x, y)
    const char *text = nullptr;     // strings: default text
    int flags = 0;                  // NFX_P_* for this row
};

// One parameter group of a plug-in's group table (defined before the rows).
struct NfxGroup {
    const char *name;
    const char *label;
    int open;       // "OfxParamPropGroupOpen"
    int flags = 0;  // NFX_P_SECRET: the group is hidden
};

#endif
