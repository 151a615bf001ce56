// The OpenFX front toolkit (see narv_ofx.h).
#include "narv_ofx.h"

#include "nr_pool.h"
#include "nr_sat.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

// Connects a plug-in to its OpenFX host: it fetches the host's suites, routes actions, describes
// the effect from static tables, and reads parameters and images for rendering. The suite pointers
// and tables below are process-wide state that most other functions depend on, so nfx_set_host has
// to run first and nfx_load second. nfx_dispatch answers the default reply to actions other than
// load and unload until the three main suites are present. From there control goes to a handler
// from the plug-in's action table or to the table-driven describe functions. Parameter reads pass
// through the same table, which supplies the ranges and defaults that bound what the host returns.
OfxHost *gHost = nullptr;
const OfxImageEffectSuiteV1 *gEffect = nullptr;
const OfxPropertySuiteV1 *gProp = nullptr;
const OfxParameterSuiteV1 *gParam = nullptr;
const OfxMultiThreadSuiteV1 *gThread = nullptr;
const OfxMessageSuiteV2 *gMsg2 = nullptr;
const OfxMessageSuiteV1 *gMsg1 = nullptr;
const OfxInteractSuiteV1 *gInteract = nullptr;
const OfxDrawSuiteV1 *gDraw = nullptr;
// CPU count reported by the host, held to 1024 at most. 0 means that no count is known, and
// nr_pool_set_workers takes 0 as the request to use the process's CPU affinity.
int gHostCpus = 0;

namespace {

// Both tables are borrowed, not copied. They are read again at describe time and at parameter
// reads, so the objects given to nfx_load must stay alive as long as actions can arrive. Either
// may be null, which turns off the behaviour built on it.
const NfxParamTable *gTable = nullptr;
const NfxEffectDesc *gDesc = nullptr;

// Puts the suite state back to "not loaded". The host pointer and the two tables are left alone;
// nfx_dispatch tests the suites before it looks at the tables, so a cleared state is enough to
// stop table-driven actions.
void clear_suites()
{
    gEffect = nullptr;
    gProp = nullptr;
    gParam = nullptr;
    gThread = nullptr;
    gMsg2 = nullptr;
    gMsg1 = nullptr;
    gInteract = nullptr;
    gDraw = nullptr;
    gHostCpus = 0;
}

// Dereferences gHost without a test, so a caller must first have checked both the host and its
// fetchSuite, as nfx_load does.
const void *fetch(const char *name, int version)
{
    return gHost->fetchSuite(gHost->host, name, version);
}

}  // namespace

// ---- suites -------------------------------------------------------------------

void nfx_set_host(OfxHost *host)
{
    // Keeps only the pointer. Suites fetched earlier remain as they are until the next nfx_load,
    // which fetches from the host set here.
    gHost = host;
}

namespace {

// A draw suite, or none when it lacks one of the four functions the overlays
// draw with.
const OfxDrawSuiteV1 *draw_whole(const OfxDrawSuiteV1 *d)
{
    if (d && (!d->setColour || !d->setLineWidth || !d->setLineStipple || !d->draw))
        return nullptr;
    return d;
}

}  // namespace

// Fetches the suites and accepts them as a whole or not at all. The optional bits decide which
// extra suites are requested; a missing optional one leaves its pointer null and does not fail the
// load. The descriptor and table are stored for the later describe actions and parameter lookups.
OfxStatus nfx_load(unsigned optional, const NfxEffectDesc *desc, const NfxParamTable *params)
{
    // Clearing first means that a repeated load which fails early, or asks for fewer optional
    // suites, leaves no pointer from the load before.
    clear_suites();
    gDesc = desc;
    gTable = params;
    if (!gHost || !gHost->fetchSuite)
        return kOfxStatErrMissingHostFeature;
    gEffect = static_cast<const OfxImageEffectSuiteV1 *>(fetch(kOfxImageEffectSuite, 1));
    gProp = static_cast<const OfxPropertySuiteV1 *>(fetch(kOfxPropertySuite, 1));
    gParam = static_cast<const OfxParameterSuiteV1 *>(fetch(kOfxParameterSuite, 1));
    // Always fetched: its CPU count sizes the worker pool.
    gThread = static_cast<const OfxMultiThreadSuiteV1 *>(fetch(kOfxMultiThreadSuite, 1));
    // Version 2 of the message suite is preferred and version 1 is the fallback, so at most one of
    // the two pointers is set. NFX_MESSAGE_V1 alone asks for version 1 directly; it has no effect
    // when NFX_MESSAGE is also given.
    if (optional & NFX_MESSAGE) {
        gMsg2 = static_cast<const OfxMessageSuiteV2 *>(fetch(kOfxMessageSuite, 2));
        if (!gMsg2)
            gMsg1 = static_cast<const OfxMessageSuiteV1 *>(fetch(kOfxMessageSuite, 1));
    } else if (optional & NFX_MESSAGE_V1) {
        gMsg1 = static_cast<const OfxMessageSuiteV1 *>(fetch(kOfxMessageSuite, 1));
    }
    if (optional & NFX_INTERACT)
        gInteract = static_cast<const OfxInteractSuiteV1 *>(fetch(kOfxInteractSuite, 1));
    if (optional & NFX_DRAW)
        gDraw = draw_whole(static_cast<const OfxDrawSuiteV1 *>(fetch(kOfxDrawSuite, 1)));
    // A suite without a function the fronts call is as good as missing.
    const bool whole =
        gEffect && gProp && gParam && gEffect->getPropertySet && gEffect->getParamSet &&
        gEffect->clipDefine && gEffect->clipGetHandle && gEffect->clipGetPropertySet &&
        gEffect->clipGetImage && gEffect->clipReleaseImage && gEffect->clipGetRegionOfDefinition &&
        gProp->propSetPointer && gProp->propSetString && gProp->propSetDouble &&
        gProp->propSetInt && gProp->propSetDoubleN && gProp->propGetPointer &&
        gProp->propGetString && gProp->propGetDouble && gProp->propGetInt &&
        gProp->propGetDoubleN && gProp->propGetIntN;
    // The check above lets later code call these functions without testing them again. Functions
    // outside that list, such as paramDefine, paramGetValueAtTime or paramEditBegin, are tested
    // where they are used; a new unguarded call to a suite function belongs in the list.
    if (!whole) {
        clear_suites();
        return kOfxStatErrMissingHostFeature;
    }
    // The host's CPU count sizes the worker pool; without it the pool takes
    // the process's CPU affinity.
    unsigned int cpus = 0;
    // The cap is applied while the value is still unsigned, since a huge count cast straight to
    // int could turn negative. For example, 4000000000 becomes 1024, which the pool then lowers to
    // its own limit of 64. A failed query leaves 0.
    if (gThread && gThread->multiThreadNumCPUs && gThread->multiThreadNumCPUs(&cpus) == kOfxStatOK)
        gHostCpus = cpus > 1024u ? 1024 : (int)cpus;
    nr_pool_set_workers(gHostCpus);
    return kOfxStatOK;
}

// ---- actions ------------------------------------------------------------------

OfxStatus nfx_ok(OfxImageEffectHandle, OfxPropertySetHandle, OfxPropertySetHandle)
{
    return kOfxStatOK;
}

// Routes one action. A row of the plug-in's table wins over the built-in behaviour, and with
// duplicate names the first row wins. Load and unload are handled before the suite test because
// they must work when no suite is present.
OfxStatus nfx_dispatch(const NfxAction *table, int count, const char *action, const void *handle,
                       OfxPropertySetHandle inArgs, OfxPropertySetHandle outArgs)
{
    OfxImageEffectHandle effect = static_cast<OfxImageEffectHandle>(const_cast<void *>(handle));
    const NfxAction *hit = nullptr;
    for (int k = 0; k < count && !hit; k++)
        if (strcmp(table[k].name, action) == 0)
            hit = &table[k];
    // A plug-in with its own load row has to call nfx_load from it, otherwise the suites stay null
    // and the actions below get the default reply. The fallback load passes no descriptor and no
    // table, so it gives no table-driven describe.
    if (strcmp(action, kOfxActionLoad) == 0)
        return hit ? hit->fn(effect, inArgs, outArgs) : nfx_load(0, nullptr, nullptr);
    if (strcmp(action, kOfxActionUnload) == 0)
        return hit ? hit->fn(effect, inArgs, outArgs) : kOfxStatOK;
    // From here on handlers may use the three main suites without testing the pointers.
    if (!gEffect || !gProp || !gParam)
        return kOfxStatReplyDefault;
    if (hit)
        return hit->fn(effect, inArgs, outArgs);
    if (strcmp(action, kOfxActionDescribe) == 0 && gDesc)
        return nfx_describe_action(effect, inArgs, outArgs);
    // With neither clips nor a parameter table there is nothing to define, and the action falls
    // through to the default reply instead of claiming success.
    if (strcmp(action, kOfxImageEffectActionDescribeInContext) == 0 && gDesc &&
        (gDesc->nclips > 0 || gTable))
        return nfx_describe_in_context_action(effect, inArgs, outArgs);
    if (strcmp(action, kOfxActionCreateInstance) == 0 ||
        strcmp(action, kOfxActionDestroyInstance) == 0)
        return kOfxStatOK;
    return kOfxStatReplyDefault;
}

// ---- describe -----------------------------------------------------------------

OfxStatus nfx_describe(OfxImageEffectHandle effect, const NfxEffectDesc &d)
{
    OfxPropertySetHandle p = nullptr;
    // The host owns the property set. Without it nothing can be described, so this is the one
    // failure reported; the results of the individual property writes below are not looked at.
    if (gEffect->getPropertySet(effect, &p) != kOfxStatOK || !p)
        return kOfxStatFailed;
    gProp->propSetString(p, kOfxPropLabel, 0, d.label);
    gProp->propSetString(p, kOfxImageEffectPluginPropGrouping, 0, d.grouping);
    gProp->propSetString(p, kOfxPropPluginDescription, 0, d.description);
    // n is the next free index of a multi-value property. It rises only when a value is written,
    // so the list has no gaps whichever bits are set, and it restarts at 0 for the depths because
    // they are another property.
    int n = 0;
    if (d.contexts & NFX_CTX_FILTER)
        gProp->propSetString(p, kOfxImageEffectPropSupportedContexts, n++,
                             kOfxImageEffectContextFilter);
    if (d.contexts & NFX_CTX_GENERAL)
        gProp->propSetString(p, kOfxImageEffectPropSupportedContexts, n++,
                             kOfxImageEffectContextGeneral);
    static const char *const kDepths[] = {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthHalf,
                                          kOfxBitDepthFloat};
    // A mask of 0 stands for float alone. Bit k belongs to kDepths[k], so the array order and the
    // bit values must stay in step.
    const int depths = d.depths ? d.depths : NFX_DEPTH_FLOAT;
    n = 0;
    // Counting down lists the deepest format first. With bits 0 and 3 set, k = 3 writes Float at
    // index 0, k = 2 and 1 are skipped, and k = 0 writes Byte at index 1.
    for (int k = 3; k >= 0; k--)  // Float, Half, Short, Byte
        if (depths & (1 << k))
            gProp->propSetString(p, kOfxImageEffectPropSupportedPixelDepths, n++, kDepths[k]);
    gProp->propSetInt(p, kOfxImageEffectPropSupportsTiles, 0, d.tiles);
    gProp->propSetInt(p, kOfxImageEffectPropSupportsMultiResolution, 0, d.multiRes);
    gProp->propSetInt(p, kOfxImageEffectPropTemporalClipAccess, 0, d.temporal);
    gProp->propSetInt(p, kOfxImageEffectPluginPropSingleInstance, 0, d.singleInstance);
    gProp->propSetInt(p, kOfxImageEffectPluginPropHostFrameThreading, 0, d.hostFrameThreading);
    gProp->propSetString(p, kOfxImageEffectPluginRenderThreadSafety, 0,
                         d.threadSafety ? d.threadSafety : kOfxImageEffectRenderFullySafe);
    // The same entry point is registered under both overlay properties, so a host that looks at
    // either one finds the overlay.
    if (d.overlay) {
        gProp->propSetPointer(p, kOfxImageEffectPluginPropOverlayInteractV1, 0,
                              reinterpret_cast<void *>(d.overlay));
        gProp->propSetPointer(p, kOfxImageEffectPluginPropOverlayInteractV2, 0,
                              reinterpret_cast<void *>(d.overlay));
    }
    // metal is an optional callback evaluated at describe time. Without it, or when it returns
    // zero, the property is left unset and the host is not told of Metal support.
    if (d.metal && d.metal())
        gProp->propSetString(p, kOfxImageEffectPropMetalRenderSupported, 0, "true");
    return kOfxStatOK;
}

OfxStatus nfx_describe_action(OfxImageEffectHandle effect, OfxPropertySetHandle,
                              OfxPropertySetHandle)
{
    return gDesc ? nfx_describe(effect, *gDesc) : kOfxStatReplyDefault;
}

OfxStatus nfx_describe_in_context_action(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                                         OfxPropertySetHandle)
{
    // Clips need the descriptor, while parameters come from gTable and are checked in
    // nfx_define_params. That lets the function serve a plug-in that supplied just one of the two.
    // Clips or parameters the host refuses are skipped, and the action still reports success.
    if (gDesc)
        nfx_define_clips(effect, inArgs, gDesc->clips, gDesc->nclips);
    nfx_define_params(effect);
    return kOfxStatOK;
}

bool nfx_is_general(OfxPropertySetHandle props)
{
    char *ctx = nullptr;
    // The order of the && chain matters: the property set is tested before the read, and the
    // string before strcmp. A missing context therefore counts as "not general".
    return props &&
           gProp->propGetString(props, kOfxImageEffectPropContext, 0, &ctx) == kOfxStatOK && ctx &&
           strcmp(ctx, kOfxImageEffectContextGeneral) == 0;
}

// Defines the clips in table order. A clip flagged NFX_CLIP_GENERAL exists only in the general
// context; in the filter context it is passed over, so code that looks it up later must accept
// that it is absent.
void nfx_define_clips(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                      const NfxClip *clips, int count)
{
    const bool general = nfx_is_general(inArgs);
    for (int k = 0; k < count; k++) {
        const NfxClip &c = clips[k];
        if ((c.flags & NFX_CLIP_GENERAL) && !general)
            continue;
        OfxPropertySetHandle p = nullptr;
        if (gEffect->clipDefine(effect, c.name, &p) != kOfxStatOK || !p)
            continue;
        if (c.label)
            gProp->propSetString(p, kOfxPropLabel, 0, c.label);
        int n = 0;
        if (c.comps & NFX_COMP_RGBA)
            gProp->propSetString(p, kOfxImageEffectPropSupportedComponents, n++,
                                 kOfxImageComponentRGBA);
        if (c.comps & NFX_COMP_RGB)
            gProp->propSetString(p, kOfxImageEffectPropSupportedComponents, n++,
                                 kOfxImageComponentRGB);
        if (c.comps & NFX_COMP_ALPHA)
            gProp->propSetString(p, kOfxImageEffectPropSupportedComponents, n++,
                                 kOfxImageComponentAlpha);
        gProp->propSetInt(p, kOfxImageEffectPropSupportsTiles, 0, 0);
        // The properties after this point describe inputs only. Label, components and tile support
        // have been set by now, so the output clip is complete here.
        if (c.flags & NFX_CLIP_OUTPUT)
            continue;
        if (c.flags & NFX_CLIP_OPTIONAL)
            gProp->propSetInt(p, kOfxImageClipPropOptional, 0, 1);
        gProp->propSetInt(p, kOfxImageClipPropIsMask, 0, 0);
        if (c.flags & NFX_CLIP_TEMPORAL)
            gProp->propSetInt(p, kOfxImageEffectPropTemporalClipAccess, 0, 1);
    }
}

// ---- parameters ---------------------------------------------------------------

namespace {

// Indexed by the kind of an NfxType, so the order must match the NFX_ kind constants exactly, with
// NFX_PAGE last. A new kind needs an entry here, a case in define_row and a look at the bound
// checked there.
const char *const kKindTypes[] = {
    kOfxParamTypeDouble, kOfxParamTypeInteger,  kOfxParamTypeChoice, kOfxParamTypeBoolean,
    kOfxParamTypeRGB,    kOfxParamTypeRGBA,     kOfxParamTypeDouble2D, kOfxParamTypeString,
    kOfxParamTypePushButton, kOfxParamTypeGroup, kOfxParamTypePage,
};

// Defines one parameter from its row r and its type t: the row holds what is particular to the
// parameter, the type what several rows can share. The kind selects the value properties, then the
// common properties follow. A parameter the host refuses is left out and the rest of the table
// goes on.
void define_row(OfxParamSetHandle ps, const NfxParam &r, const NfxType &t)
{
    // A kind outside the table is treated as a double, which keeps the lookup in kKindTypes within
    // its bounds.
    const int kind = (t.kind >= 0 && t.kind <= NFX_PAGE) ? t.kind : NFX_DOUBLE;
    OfxPropertySetHandle p = nullptr;
    if (gParam->paramDefine(ps, kKindTypes[kind], r.name, &p) != kOfxStatOK || !p)
        return;
    // Flags add up: one set on the type applies to each row of that type, and a row cannot switch
    // it off again.
    const int flags = r.flags | t.flags;
    switch (kind) {
    case NFX_DOUBLE:
        if (t.mode)
            gProp->propSetString(p, kOfxParamPropDoubleType, 0, t.mode);
        gProp->propSetDouble(p, kOfxParamPropDefault, 0, r.def);
        gProp->propSetDouble(p, kOfxParamPropMin, 0, r.min);
        gProp->propSetDouble(p, kOfxParamPropMax, 0, r.max);
        gProp->propSetDouble(p, kOfxParamPropDisplayMin, 0, r.dmin);
        gProp->propSetDouble(p, kOfxParamPropDisplayMax, 0, r.dmax);
        break;
    case NFX_INT:
        gProp->propSetInt(p, kOfxParamPropDefault, 0, (int)r.def);
        gProp->propSetInt(p, kOfxParamPropMin, 0, (int)r.min);
        gProp->propSetInt(p, kOfxParamPropMax, 0, (int)r.max);
        gProp->propSetInt(p, kOfxParamPropDisplayMin, 0, (int)r.dmin);
        gProp->propSetInt(p, kOfxParamPropDisplayMax, 0, (int)r.dmax);
        break;
    case NFX_CHOICE:
        // A null option is written as an empty string rather than skipped, because the option's
        // index is the parameter's value and the options after it must keep their numbers.
        for (int k = 0; k < r.nopts; k++)
            gProp->propSetString(p, kOfxParamPropChoiceOption, k, r.opts[k] ? r.opts[k] : "");
        gProp->propSetInt(p, kOfxParamPropDefault, 0, (int)r.def);
        break;
    case NFX_BOOL:
        gProp->propSetInt(p, kOfxParamPropDefault, 0, (int)r.def);
        break;
    case NFX_RGB:
    case NFX_RGBA:
        // The default comes from def3 and not from def. RGBA reads four numbers from it, so the
        // array has to hold four.
        gProp->propSetDoubleN(p, kOfxParamPropDefault, kind == NFX_RGB ? 3 : 4, r.def3);
        break;
    case NFX_2D:
        if (t.mode)
            gProp->propSetString(p, kOfxParamPropDoubleType, 0, t.mode);
        if (flags & NFX_P_NORMALISED)
            gProp->propSetString(p, kOfxParamPropDefaultCoordinateSystem, 0,
                                 kOfxParamCoordinatesNormalised);
        gProp->propSetDoubleN(p, kOfxParamPropDefault, 2, r.def3);
        // One scalar range serves both axes: min = 0 and max = 1 become {0, 0} and {1, 1}. Without
        // this flag no range is described to the host, and safe_n then applies none to the values
        // read back.
        if (flags & NFX_P_RANGE2) {
            const double mn[2] = {r.min, r.min}, mx[2] = {r.max, r.max};
            const double dmn[2] = {r.dmin, r.dmin}, dmx[2] = {r.dmax, r.dmax};
            gProp->propSetDoubleN(p, kOfxParamPropMin, 2, mn);
            gProp->propSetDoubleN(p, kOfxParamPropMax, 2, mx);
            gProp->propSetDoubleN(p, kOfxParamPropDisplayMin, 2, dmn);
            gProp->propSetDoubleN(p, kOfxParamPropDisplayMax, 2, dmx);
        }
        break;
    case NFX_STRING:
        gProp->propSetString(p, kOfxParamPropDefault, 0, r.text ? r.text : "");
        if (t.mode)
            gProp->propSetString(p, kOfxParamPropStringMode, 0, t.mode);
        if (flags & NFX_P_FILE_EXISTS)
            gProp->propSetInt(p, kOfxParamPropStringFilePathExists, 0, 1);
        break;
    case NFX_GROUP:
        gProp->propSetInt(p, kOfxParamPropGroupOpen, 0, r.def != 0 ? 1 : 0);
        break;
    default:
        break;
    }
    // An increment of 0 and a negative digit count mean "leave the host's default". Zero digits is
    // a real setting, which is why the two tests differ.
    if (kind == NFX_DOUBLE || kind == NFX_2D) {
        if (t.increment != 0)
            gProp->propSetDouble(p, kOfxParamPropIncrement, 0, t.increment);
        if (t.digits >= 0)
            gProp->propSetInt(p, kOfxParamPropDigits, 0, t.digits);
    }
    gProp->propSetString(p, kOfxPropLabel, 0, r.label);
    if (kind != NFX_GROUP && kind != NFX_PAGE) {
        gProp->propSetString(p, kOfxParamPropScriptName, 0, r.name);
        gProp->propSetString(p, kOfxParamPropHint, 0, r.hint ? r.hint : "");
    }
    if (r.group)
        gProp->propSetString(p, kOfxParamPropParent, 0, r.group);
    // animates has three states: negative leaves the host's default, 0 and positive values are
    // written as they are.
    if (t.animates >= 0)
        gProp->propSetInt(p, kOfxParamPropAnimates, 0, t.animates);
    if (t.canUndo || (flags & NFX_P_CAN_UNDO))
        gProp->propSetInt(p, kOfxParamPropCanUndo, 0, 1);
    // This comes after the type's own animates setting on purpose: the later write to the same
    // property wins, so a still row stays still even when its type animates.
    if (flags & NFX_P_STILL)
        gProp->propSetInt(p, kOfxParamPropAnimates, 0, 0);
    if (flags & NFX_P_NO_EVAL)
        gProp->propSetInt(p, kOfxParamPropEvaluateOnChange, 0, 0);
    if (flags & NFX_P_SECRET)
        gProp->propSetInt(p, kOfxParamPropSecret, 0, 1);
    if (flags & NFX_P_PERSIST)
        gProp->propSetInt(p, kOfxParamPropPersistant, 0, 1);
    // Written after the persist flag, so when a row and its type disagree and both flags are set,
    // the parameter does not persist.
    if (flags & NFX_P_NO_PERSIST)
        gProp->propSetInt(p, kOfxParamPropPersistant, 0, 0);
}

}  // namespace

void nfx_define_params(OfxImageEffectHandle effect)
{
    OfxParamSetHandle ps = nfx_param_set(effect);
    if (!ps || !gParam->paramDefine || !gTable)
        return;
    const NfxParamTable &t = *gTable;
    // The table's groups are defined before the rows, so that a group named as parent by a row
    // already exists when that row is defined.
    for (int k = 0; k < t.ngroups; k++) {
        const NfxGroup &g = t.groups[k];
        OfxPropertySetHandle p = nullptr;
        if (gParam->paramDefine(ps, kOfxParamTypeGroup, g.name, &p) != kOfxStatOK || !p)
            continue;
        gProp->propSetString(p, kOfxPropLabel, 0, g.label);
        gProp->propSetInt(p, kOfxParamPropGroupOpen, 0, g.open);
        if (g.flags & NFX_P_SECRET)
            gProp->propSetInt(p, kOfxParamPropSecret, 0, 1);
    }
    for (int k = 0; k < t.count; k++) {
        const NfxParam &r = t.rows[k];
        // A type index out of range falls back to type 0, as in row_kind and row_flags, so a table
        // with rows needs at least one type. The three places must keep the same rule, or a value
        // would be checked against another type than the one described to the host.
        const int ti = (r.type >= 0 && r.type < t.ntypes) ? r.type : 0;
        define_row(ps, r, t.types[ti]);
    }
}

// Linear search by exact name; the first match wins. The result points into the plug-in's table
// and is null without a table, without a name or for an unknown name. Readers take null as "no
// range and no default known".
const NfxParam *nfx_row(const char *name)
{
    if (!gTable || !name)
        return nullptr;
    for (int k = 0; k < gTable->count; k++)
        if (strcmp(gTable->rows[k].name, name) == 0)
            return &gTable->rows[k];
    return nullptr;
}

OfxParamSetHandle nfx_param_set(OfxImageEffectHandle effect)
{
    OfxParamSetHandle ps = nullptr;
    // This tests the suite itself, so it can be called before a successful load and then gives
    // null, which the parameter functions that go through nfx_param accept.
    if (!gEffect || !gEffect->getParamSet || gEffect->getParamSet(effect, &ps) != kOfxStatOK)
        return nullptr;
    return ps;
}

OfxParamHandle nfx_param(OfxParamSetHandle ps, const char *name)
{
    OfxParamHandle h = nullptr;
    // Covers a null parameter set, a missing suite and an unknown name in one place. Callers may
    // use gParam freely once they hold a non-null handle, because that proves the suite was there.
    if (!ps || !gParam || !gParam->paramGetHandle ||
        gParam->paramGetHandle(ps, name, &h, nullptr) != kOfxStatOK)
        return nullptr;
    return h;
}

int nfx_sat_int(double v)
{
    return nr_sat_int(v);
}

int nfx_round_int(double v)
{
    // Rounds to nearest with halves away from zero: 2.5 becomes 3.0 and gives 3, -2.5 becomes -3.0
    // and gives -3, and -2.4 becomes -2.9, which truncates to -2. NaN fails the comparison, stays
    // NaN through the subtraction and ends as 0; huge values saturate.
    return nfx_sat_int(v >= 0 ? v + 0.5 : v - 0.5);
}

namespace {

// The row of a name and its kind; none without a table row.
const NfxParam *row_kind(const char *name, int *kind)
{
    const NfxParam *r = nfx_row(name);
    if (!r)
        return nullptr;
    const int ti = (r->type >= 0 && r->type < gTable->ntypes) ? r->type : 0;
    *kind = gTable->types[ti].kind;
    return r;
}

int row_flags(const NfxParam *r)
{
    const int ti = (r->type >= 0 && r->type < gTable->ntypes) ? r->type : 0;
    return r->flags | gTable->types[ti].flags;
}

// One double against a range (none when lo >= hi) and a default.
double safe_d(double v, double lo, double hi, double def)
{
    // NaN is unequal to itself, so this catches it before the comparisons below, which would all
    // be false and let it through.
    if (v != v)
        return def;
    // With a range, an infinity becomes the nearer end: for lo = 0, hi = 10 and def = 5, +infinity
    // gives 10. Without one there is no end to go to, so the same input gives the default, 5. The
    // default itself is returned without clamping.
    if (lo < hi)
        return v < lo ? lo : (v > hi ? hi : v);
    return isfinite(v) ? v : def;
}

}  // namespace

// Brings a double into what the table allows for that name. Double rows use their range; integer,
// choice and boolean rows are converted and handed to nfx_clamp_i. Names without a row and the
// remaining kinds come back unchanged, NaN included.
double nfx_clamp_d(const char *name, double v)
{
    int kind = 0;
    const NfxParam *r = row_kind(name, &kind);
    if (!r)
        return v;
    switch (kind) {
    case NFX_DOUBLE:
        return safe_d(v, r->min, r->max, r->def);
    case NFX_INT:
    case NFX_CHOICE:
    case NFX_BOOL:
        // The empty range (0, 0) makes safe_d replace just NaN and infinities, then the value is
        // truncated and clamped as an integer. For an integer row with range 0 to 5, 3.9 gives 3,
        // while 7.9 gives 7 and then 5.
        return nfx_clamp_i(name, nfx_sat_int(safe_d(v, 0, 0, r->def)));
    default:
        return v;
    }
}

int nfx_clamp_i(const char *name, int v)
{
    int kind = 0;
    const NfxParam *r = row_kind(name, &kind);
    if (!r)
        return v;
    switch (kind) {
    case NFX_INT:
        // A range counts only when min is below max; equal or reversed bounds mean "no range". The
        // bounds are doubles in the table and are saturated, so limits beyond the int range become
        // its ends.
        if (r->min < r->max) {
            const int lo = nfx_sat_int(r->min), hi = nfx_sat_int(r->max);
            return v < lo ? lo : (v > hi ? hi : v);
        }
        return v;
    case NFX_CHOICE:
        // Keeps the value a valid option index: with 3 options, -1 gives 0 and 7 gives 2. A row
        // without options has no valid index to offer, so the value passes.
        if (r->nopts > 0)
            return v < 0 ? 0 : (v >= r->nopts ? r->nopts - 1 : v);
        return v;
    case NFX_BOOL:
        return v != 0 ? 1 : 0;
    default:
        return v;
    }
}

namespace {

// Per-component safety of a 2D, RGB or RGBA value.
void safe_n(const char *name, double *v, int n)
{
    int kind = 0;
    const NfxParam *r = row_kind(name, &kind);
    if (!r)
        return;
    // Colours describe no range of their own: theirs is the OpenFX default, 0 to 1.
    const bool colour = kind == NFX_RGB || kind == NFX_RGBA;
    const bool ranged = kind == NFX_2D && (row_flags(r) & NFX_P_RANGE2);
    // Three rules by kind: a colour is held to 0 to 1, a 2D value with a described range to that
    // range, and the rest just lose NaN and infinities. Each component has its own default, so a
    // NaN in the second one takes def3[1] and leaves its neighbours as they are.
    for (int k = 0; k < n; k++)
        v[k] = colour   ? safe_d(v[k], 0, 1, r->def3[k])
               : ranged ? safe_d(v[k], r->min, r->max, r->def3[k])
                        : safe_d(v[k], 0, 0, r->def3[k]);
}

// The parameter's handle when it can be read at a time.
OfxParamHandle readable(OfxParamSetHandle ps, const char *name)
{
    OfxParamHandle h = nfx_param(ps, name);
    return h && gParam->paramGetValueAtTime ? h : nullptr;
}

}  // namespace

// Reads at a time and bounds the result by the table. On failure *v is not written, a rule the
// other nfx_read_ functions share and callers rely on to keep a value they preset.
// paramGetValueAtTime is variadic, so the pointer type must match the parameter's type: a double
// parameter needs a double pointer.
bool nfx_read_d(OfxParamSetHandle ps, const char *name, double time, double *v)
{
    OfxParamHandle h = readable(ps, name);
    double d = 0;
    if (!h || gParam->paramGetValueAtTime(h, time, &d) != kOfxStatOK)
        return false;
    *v = nfx_clamp_d(name, d);
    return true;
}

// For integer, choice and boolean parameters, which OpenFX all delivers through an int pointer.
bool nfx_read_i(OfxParamSetHandle ps, const char *name, double time, int *v)
{
    OfxParamHandle h = readable(ps, name);
    int i = 0;
    if (!h || gParam->paramGetValueAtTime(h, time, &i) != kOfxStatOK)
        return false;
    *v = nfx_clamp_i(name, i);
    return true;
}

bool nfx_read_2d(OfxParamSetHandle ps, const char *name, double time, double v[2])
{
    OfxParamHandle h = readable(ps, name);
    // Read into locals first, so that a failed call leaves the caller's array untouched even if
    // the host wrote one component before failing.
    double x = 0, y = 0;
    if (!h || gParam->paramGetValueAtTime(h, time, &x, &y) != kOfxStatOK)
        return false;
    v[0] = x;
    v[1] = y;
    safe_n(name, v, 2);
    return true;
}

bool nfx_read_rgb(OfxParamSetHandle ps, const char *name, double time, double v[3])
{
    OfxParamHandle h = readable(ps, name);
    double r = 0, g = 0, b = 0;
    if (!h || gParam->paramGetValueAtTime(h, time, &r, &g, &b) != kOfxStatOK)
        return false;
    v[0] = r;
    v[1] = g;
    v[2] = b;
    safe_n(name, v, 3);
    return true;
}

bool nfx_read_rgba(OfxParamSetHandle ps, const char *name, double time, double v[4])
{
    OfxParamHandle h = readable(ps, name);
    double r = 0, g = 0, b = 0, a = 0;
    if (!h || gParam->paramGetValueAtTime(h, time, &r, &g, &b, &a) != kOfxStatOK)
        return false;
    v[0] = r;
    v[1] = g;
    v[2] = b;
    v[3] = a;
    safe_n(name, v, 4);
    return true;
}

bool nfx_read_s(OfxParamSetHandle ps, const char *name, double time, const char **v)
{
    OfxParamHandle h = readable(ps, name);
    char *s = nullptr;
    // A null string counts as a failed read, so on success *v can be used without a test. Only the
    // pointer is handed out; the text belongs to the host and should be copied if it is needed for
    // longer.
    if (!h || gParam->paramGetValueAtTime(h, time, &s) != kOfxStatOK || !s)
        return false;
    *v = s;
    return true;
}

// Like nfx_read_s, but takes the current value instead of the value at a time, so it needs
// paramGetValue and not the check in readable.
bool nfx_read_text(OfxParamSetHandle ps, const char *name, const char **v)
{
    OfxParamHandle h = nfx_param(ps, name);
    char *s = nullptr;
    if (!h || !gParam->paramGetValue || gParam->paramGetValue(h, &s) != kOfxStatOK || !s)
        return false;
    *v = s;
    return true;
}

// The wide readers skip the table's range, for callers that must see what the user typed beyond
// it. NaN and infinities are still replaced, by the row's default or by 0 when the name has no
// row.
bool nfx_read_wide_d(OfxParamSetHandle ps, const char *name, double time, double *v)
{
    OfxParamHandle h = readable(ps, name);
    double d = 0;
    if (!h || gParam->paramGetValueAtTime(h, time, &d) != kOfxStatOK)
        return false;
    const NfxParam *r = nfx_row(name);
    *v = safe_d(d, 0, 0, r ? r->def : 0);
    return true;
}

// No clamping at all: an int has no NaN or infinity to replace, and the range is left out on
// purpose. A choice read this way may lie outside the option list, so the caller has to check it
// before indexing.
bool nfx_read_wide_i(OfxParamSetHandle ps, const char *name, double time, int *v)
{
    OfxParamHandle h = readable(ps, name);
    int i = 0;
    if (!h || gParam->paramGetValueAtTime(h, time, &i) != kOfxStatOK)
        return false;
    *v = i;
    return true;
}

bool nfx_read_wide_rgb(OfxParamSetHandle ps, const char *name, double time, double v[3])
{
    OfxParamHandle h = readable(ps, name);
    double c[3] = {0, 0, 0};
    if (!h || gParam->paramGetValueAtTime(h, time, &c[0], &c[1], &c[2]) != kOfxStatOK)
        return false;
    const NfxParam *r = nfx_row(name);
    for (int k = 0; k < 3; k++)
        v[k] = safe_d(c[k], 0, 0, r ? r->def3[k] : 0);
    return true;
}

int nfx_geti_wide(OfxParamSetHandle ps, const char *name, double time, int fallback)
{
    int v = fallback;
    return nfx_read_wide_i(ps, name, time, &v) ? v : fallback;
}

// Gives the fallback when the parameter is absent or the read fails. The fallback is returned as
// given, without being clamped to the row's range.
double nfx_getd(OfxParamSetHandle ps, const char *name, double time, double fallback)
{
    double v = fallback;
    return nfx_read_d(ps, name, time, &v) ? v : fallback;
}

int nfx_geti(OfxParamSetHandle ps, const char *name, double time, int fallback)
{
    int v = fallback;
    return nfx_read_i(ps, name, time, &v) ? v : fallback;
}

namespace {

OfxParamHandle writable(OfxParamSetHandle ps, const char *name)
{
    OfxParamHandle h = nfx_param(ps, name);
    // The handle is tested first; a non-null one shows that gParam is set.
    return h && gParam->paramSetValue ? h : nullptr;
}

}  // namespace

// Writes v as it stands, without the clamping of the readers. paramSetValue is variadic and
// converts nothing, so the argument type has to fit the parameter: passing an int for a double
// parameter would be misread, which is why there is one writer per type.
bool nfx_write_d(OfxParamSetHandle ps, const char *name, double v)
{
    OfxParamHandle h = writable(ps, name);
    return h && gParam->paramSetValue(h, v) == kOfxStatOK;
}

bool nfx_write_i(OfxParamSetHandle ps, const char *name, int v)
{
    OfxParamHandle h = writable(ps, name);
    return h && gParam->paramSetValue(h, v) == kOfxStatOK;
}

bool nfx_write_2d(OfxParamSetHandle ps, const char *name, double x, double y)
{
    OfxParamHandle h = writable(ps, name);
    return h && gParam->paramSetValue(h, x, y) == kOfxStatOK;
}

bool nfx_write_rgb(OfxParamSetHandle ps, const char *name, double r, double g, double b)
{
    OfxParamHandle h = writable(ps, name);
    return h && gParam->paramSetValue(h, r, g, b) == kOfxStatOK;
}

bool nfx_write_s(OfxParamSetHandle ps, const char *name, const char *v)
{
    OfxParamHandle h = writable(ps, name);
    return h && gParam->paramSetValue(h, v) == kOfxStatOK;
}

// Opens an edit group only if the host can also close one, so that a group is not left open for
// want of paramEditEnd. A true result obliges the caller to call nfx_edit_end with the same set;
// after false there is nothing to close.
bool nfx_edit_begin(OfxParamSetHandle ps, const char *label)
{
    return ps && gParam->paramEditBegin && gParam->paramEditEnd &&
           gParam->paramEditBegin(ps, label) == kOfxStatOK;
}

void nfx_edit_end(OfxParamSetHandle ps)
{
    if (ps && gParam->paramEditEnd)
        gParam->paramEditEnd(ps);
}

// Collects the arguments of a parameter-change action. Without inArgs the strings are null and the
// time is 0; nfx_param_changed and nfx_user_edit accept null strings, so they can be called on the
// result directly. The strings stay the host's property.
void nfx_change_args(OfxPropertySetHandle inArgs, NfxChange *c)
{
    char *type = nullptr, *name = nullptr, *reason = nullptr;
    double time = 0;
    if (inArgs) {
        gProp->propGetString(inArgs, kOfxPropType, 0, &type);
        gProp->propGetString(inArgs, kOfxPropName, 0, &name);
        gProp->propGetString(inArgs, kOfxPropChangeReason, 0, &reason);
        gProp->propGetDouble(inArgs, kOfxPropTime, 0, &time);
    }
    c->type = type;
    c->name = name;
    c->reason = reason;
    c->time = time;
}

bool nfx_param_changed(const NfxChange &c, const char *name)
{
    return c.type && strcmp(c.type, kOfxTypeParameter) == 0 && c.name && strcmp(c.name, name) == 0;
}

bool nfx_user_edit(const NfxChange &c)
{
    return c.reason && strcmp(c.reason, kOfxChangeUserEdited) == 0;
}

// Returns the pointer stored by nfx_set_instance_data. Null can mean that none was stored or that
// the lookup failed; the two are not told apart.
void *nfx_instance_data(OfxImageEffectHandle effect)
{
    OfxPropertySetHandle p = nullptr;
    void *d = nullptr;
    if (gEffect->getPropertySet(effect, &p) != kOfxStatOK || !p ||
        gProp->propGetPointer(p, kOfxPropInstanceData, 0, &d) != kOfxStatOK)
        return nullptr;
    return d;
}

bool nfx_set_instance_data(OfxImageEffectHandle effect, void *data)
{
    OfxPropertySetHandle p = nullptr;
    return gEffect->getPropertySet(effect, &p) == kOfxStatOK && p &&
           gProp->propSetPointer(p, kOfxPropInstanceData, 0, data) == kOfxStatOK;
}

void nfx_message(OfxImageEffectHandle effect, const char *type, const char *id, const char *fmt,
                 ...)
{
    // Both suite versions declare message with the same signature, so one pointer type fits
    // either. Without a message suite the call does nothing.
    OfxStatus (*post)(void *, const char *, const char *, const char *, ...) =
        gMsg2 ? gMsg2->message : (gMsg1 ? gMsg1->message : nullptr);
    if (!post)
        return;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    // Text longer than 1023 characters is cut and still ends with a terminator.
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The finished text goes through "%s" because the host formats its argument again: a message
    // containing "50%" must not be taken as a format.
    post(effect, type, id, "%s", text);
}

// ---- images -------------------------------------------------------------------

int nfx_image_view(OfxPropertySetHandle img, NfxImage *v, int flags)
{
    // The view is zeroed before the first test, so on failure data is null. Channel size and
    // component count may already be filled in then, so the return value, 0 or -1, is what tells
    // whether the view is usable.
    memset(v, 0, sizeof *v);
    if (!img)
        return -1;
    void *data = nullptr;
    int rb = 0;
    int b[4] = {0, 0, 0, 0};
    char *depth = nullptr, *comps = nullptr;
    const bool ok = gProp->propGetPointer(img, kOfxImagePropData, 0, &data) == kOfxStatOK &&
                    gProp->propGetInt(img, kOfxImagePropRowBytes, 0, &rb) == kOfxStatOK &&
                    gProp->propGetIntN(img, kOfxImagePropBounds, 4, b) == kOfxStatOK &&
                    gProp->propGetString(img, kOfxImageEffectPropPixelDepth, 0, &depth) ==
                        kOfxStatOK &&
                    gProp->propGetString(img, kOfxImageEffectPropComponents, 0, &comps) ==
                        kOfxStatOK;
    // Strict callers need all five properties and a non-zero row size. Others go on with the zeros
    // set above: failed bounds make an empty image, and a row size of 0 is refused further down as
    // soon as the image has a width.
    if ((flags & NFX_IMG_STRICT) && (!ok || rb == 0))
        return -1;
    if (!data || !depth || !comps)
        return -1;
    if (strcmp(depth, kOfxBitDepthFloat) == 0) {
        v->chanBytes = 4;
    } else if (flags & NFX_IMG_ANY_DEPTH) {
        if (strcmp(depth, kOfxBitDepthByte) == 0)
            v->chanBytes = 1;
        else if (strcmp(depth, kOfxBitDepthShort) == 0)
            v->chanBytes = 2;
        else if (strcmp(depth, kOfxBitDepthHalf) == 0)
            v->chanBytes = 2, v->half = 1;
        else
            return -1;
    } else {
        return -1;
    }
    if (strcmp(comps, kOfxImageComponentRGBA) == 0)
        v->comps = 4;
    else if (strcmp(comps, kOfxImageComponentRGB) == 0)
        v->comps = 3;
    else if ((flags & NFX_IMG_ALPHA) && strcmp(comps, kOfxImageComponentAlpha) == 0)
        v->comps = 1;
    else
        return -1;
    // Bounds are half-open, x1 to x2 and y1 to y2, so equal edges already mean no pixels. Without
    // this flag an empty image is accepted and callers must cope with w or h of 0 or less.
    if ((flags & NFX_IMG_NONEMPTY) && (b[2] <= b[0] || b[3] <= b[1]))
        return -1;
    // Rows shorter than a row of pixels would be read past their end.
    const int64_t rowMin = (int64_t)(b[2] > b[0] ? b[2] - b[0] : 0) * v->comps * v->chanBytes;
    // The size is compared by magnitude, since a negative row size is legal and means that rows
    // run downwards in memory. A float RGBA image 1920 wide needs 1920 * 4 * 4 = 30720 bytes, so
    // both 30720 and -30720 pass. Negating in 64 bits keeps the most negative int from
    // overflowing.
    if ((rb < 0 ? -(int64_t)rb : (int64_t)rb) < rowMin)
        return -1;
    double par = 1;
    // An aspect ratio that is missing, NaN or outside 0.1 to 10 becomes square pixels. The test is
    // written as a negated "inside", which is what makes NaN fail it.
    if (gProp->propGetDouble(img, kOfxImagePropPixelAspectRatio, 0, &par) != kOfxStatOK ||
        !(par > 0.1 && par < 10))
        par = 1;
    v->data = data;
    v->x1 = b[0];
    v->y1 = b[1];
    v->x2 = b[2];
    v->y2 = b[3];
    v->w = b[2] - b[0];
    v->h = b[3] - b[1];
    v->rowBytes = rb;
    // The step between rows in 4-byte units, so it suits float images: 30720 bytes give 7680
    // floats. For the smaller depths rowBytes is the value to use. The sign is kept, so bottom-up
    // and top-down images are walked by the same code.
    v->stride = rb / 4;
    v->par = par;
    v->handle = img;
    return 0;
}

bool nfx_same_bounds(const NfxImage &a, const NfxImage &b)
{
    return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
}

// Copies a result of four floats per pixel into the output, for the part of the render window rw
// that lies inside the output. res holds the pixels of src's bounds, starting at (src.x1, src.y1),
// with resStep floats per row. Output pixels beyond src become zero. The output is written as
// float, so its view must be a float one.
void nfx_copy_window(const float *res, int64_t resStep, const NfxImage &src, const NfxImage &out,
                     const int rw[4])
{
    // Intersects the window with the output's bounds: a window of 0 to 100 on an output of 10 to
    // 50 gives 10 to 50. If they do not meet, x0 is not below x1 and the loops do nothing.
    const int x0 = rw[0] > out.x1 ? rw[0] : out.x1, x1 = rw[2] < out.x2 ? rw[2] : out.x2;
    const int y0 = rw[1] > out.y1 ? rw[1] : out.y1, y1 = rw[3] < out.y2 ? rw[3] : out.y2;
    const int c = out.comps;
    for (int y = y0; y < y1; y++) {
        // Positions are relative to the output's own origin, which need not be 0, and the products
        // are 64-bit because rows times stride can exceed an int on large images.
        float *row = static_cast<float *>(out.data) + (int64_t)(y - out.y1) * out.stride;
        const bool inY = y >= src.y1 && y < src.y2;
        const float *srow = inY ? res + (int64_t)(y - src.y1) * resStep : nullptr;
        for (int x = x0; x < x1; x++) {
            float *d = row + (int64_t)(x - out.x1) * c;
            if (inY && x >= src.x1 && x < src.x2) {
                const float *p = srow + (int64_t)(x - src.x1) * 4;
                // The source step is 4 floats but the output step is c, so for an RGB output the
                // fourth component is dropped.
                for (int k = 0; k < c; k++)
                    d[k] = p[k];
            } else {
                for (int k = 0; k < c; k++)
                    d[k] = 0;
            }
        }
    }
}

// ---- render helpers -----------------------------------------------------------

void nfx_render_args(OfxPropertySetHandle inArgs, double *time, int rw[4])
{
    gProp->propGetDouble(inArgs, kOfxPropTime, 0, time);
    gProp->propGetIntN(inArgs, kOfxImageEffectPropRenderWindow, 4, rw);
}

bool nfx_metal(OfxPropertySetHandle inArgs, void **queue)
{
    int metal = 0;
    void *q = nullptr;
    gProp->propGetInt(inArgs, kOfxImageEffectPropMetalEnabled, 0, &metal);
    // The queue is asked for only when the host enabled Metal; otherwise *queue is null. The
    // return value reports the enabled flag alone, so it can be true with a null queue and callers
    // should test both.
    if (metal)
        gProp->propGetPointer(inArgs, kOfxImageEffectPropMetalCommandQueue, 0, &q);
    *queue = q;
    return metal != 0;
}

// Translates a result code into a label for the path taken: 0 for Metal on the host's queue, 1 for
// the CPU on that queue, anything else for failure. *status is written only on failure, so the
// caller has to set its success value beforehand.
const char *nfx_host_queue_path(int result, bool cpuOnly, OfxStatus *status)
{
    if (result == 0)
        return "metal-host";
    if (result == 1)
        return cpuOnly ? "cpu-on-host-queue (CPU only)" : "cpu-on-host-queue";
    *status = kOfxStatFailed;
    return "failed";
}

// Fetches the source and output images together or not at all. After true the caller owns both
// images and must release each with clipReleaseImage; after false the three results are null and
// nothing is held.
bool nfx_source_output(OfxImageEffectHandle effect, double time, OfxImageClipHandle *srcClip,
                       OfxPropertySetHandle *srcImg, OfxPropertySetHandle *outImg)
{
    OfxImageClipHandle sc = nullptr, oc = nullptr;
    OfxPropertySetHandle si = nullptr, oi = nullptr;
    *srcClip = nullptr;
    *srcImg = *outImg = nullptr;
    gEffect->clipGetHandle(effect, kOfxImageEffectSimpleSourceClipName, &sc, nullptr);
    gEffect->clipGetHandle(effect, kOfxImageEffectOutputClipName, &oc, nullptr);
    if (!sc || !oc || gEffect->clipGetImage(oc, time, nullptr, &oi) != kOfxStatOK || !oi)
        return false;
    if (gEffect->clipGetImage(sc, time, nullptr, &si) != kOfxStatOK || !si) {
        // The output image was already fetched and has to be given back here, as the caller
        // receives no handle to release it with.
        gEffect->clipReleaseImage(oi);
        return false;
    }
    *srcClip = sc;
    *srcImg = si;
    *outImg = oi;
    return true;
}

// Image of an optional input, or null when the clip is undefined, unconnected or has no image at
// that time. The caller releases a non-null result. Asking for the connection first avoids
// requesting an image from a clip that has none.
OfxPropertySetHandle nfx_connected_image(OfxImageEffectHandle effect, const char *clip,
                                         double time)
{
    OfxImageClipHandle c = nullptr;
    OfxPropertySetHandle cp = nullptr;
    int connected = 0;
    if (gEffect->clipGetHandle(effect, clip, &c, &cp) != kOfxStatOK || !c)
        return nullptr;
    // The handle call may succeed without delivering the property set, so it is then requested
    // separately. If that fails too, connected stays 0 and the clip counts as unconnected.
    if (!cp && gEffect->clipGetPropertySet)
        gEffect->clipGetPropertySet(c, &cp);
    if (cp)
        gProp->propGetInt(cp, kOfxImageClipPropConnected, 0, &connected);
    OfxPropertySetHandle img = nullptr;
    if (!connected || gEffect->clipGetImage(c, time, nullptr, &img) != kOfxStatOK)
        return nullptr;
    return img;
}

// Requests each input's full area, whatever region the host is about to render, for effects whose
// pixels can depend on the whole image. With ownRod the extra clips ask for their own region of
// definition; without it they get the source's rectangle.
OfxStatus nfx_roi_whole(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                        OfxPropertySetHandle outArgs, const char *const *extra, int nextra,
                        bool ownRod)
{
    double time = 0;
    gProp->propGetDouble(inArgs, kOfxPropTime, 0, &time);
    OfxImageClipHandle clip = nullptr;
    OfxRectD rod;
    if (gEffect->clipGetHandle(effect, kOfxImageEffectSimpleSourceClipName, &clip, nullptr) !=
            kOfxStatOK ||
        !clip || !gEffect->clipGetRegionOfDefinition ||
        gEffect->clipGetRegionOfDefinition(clip, time, &rod) != kOfxStatOK)
        return kOfxStatReplyDefault;
    const double v[4] = {rod.x1, rod.y1, rod.x2, rod.y2};
    // The property name is the prefix macro joined to the clip name by string literal
    // concatenation; the loop below builds the same form at run time for the extra clips.
    gProp->propSetDoubleN(outArgs, kOfxImageClipPropRoI_ "Source", 4, v);
    for (int k = 0; k < nextra; k++) {
        char prop[128];
        snprintf(prop, sizeof prop, "%s%s", kOfxImageClipPropRoI_, extra[k]);
        if (!ownRod) {
            gProp->propSetDoubleN(outArgs, prop, 4, v);
            continue;
        }
        OfxImageClipHandle c = nullptr;
        OfxRectD r;
        // An extra clip that is absent or has no region is passed over, which leaves its region of
        // interest to the host's default and does not fail the action.
        if (gEffect->clipGetHandle(effect, extra[k], &c, nullptr) == kOfxStatOK && c &&
            gEffect->clipGetRegionOfDefinition(c, time, &r) == kOfxStatOK) {
            const double d[4] = {r.x1, r.y1, r.x2, r.y2};
            gProp->propSetDoubleN(outArgs, prop, 4, d);
        }
    }
    return kOfxStatOK;
}

// ---- overlay interacts ---------------------------------------------------------

const OfxDrawSuiteV1 *nfx_draw_suite_of(OfxHost *host)
{
    // Fetched from the host passed in, not from gHost or gDraw, so an overlay does not depend on
    // whether nfx_load was asked for the draw suite. draw_whole turns an incomplete suite into
    // null, so one null test covers both cases.
    const OfxDrawSuiteV1 *d =
        host && host->fetchSuite
            ? static_cast<const OfxDrawSuiteV1 *>(host->fetchSuite(host->host, kOfxDrawSuite, 1))
            : nullptr;
    return draw_whole(d);
}

const OfxInteractSuiteV1 *nfx_interact_suite_of(OfxHost *host)
{
    return host && host->fetchSuite ? static_cast<const OfxInteractSuiteV1 *>(
                                          host->fetchSuite(host->host, kOfxInteractSuite, 1))
                                    : nullptr;
}

// Bundles what an overlay needs. The draw and interact suites may be null, for example with a null
// host, and have to be tested before use; the other pointers are passed through unchecked.
NfxOverlaySuites nfx_overlay_suites(OfxHost *host, const OfxImageEffectSuiteV1 *eff,
                                    const OfxPropertySuiteV1 *prop, const OfxParameterSuiteV1 *par)
{
    NfxOverlaySuites s;
    s.host = host;
    s.eff = eff;
    s.prop = prop;
    s.par = par;
    s.draw = nfx_draw_suite_of(host);
    s.interact = nfx_interact_suite_of(host);
    return s;
}

void nfx_overlay_redraw(const OfxInteractSuiteV1 *is, const void *handle)
{
    if (is && is->interactRedraw)
        is->interactRedraw(static_cast<OfxInteractHandle>(const_cast<void *>(handle)));
}

void nfx_pen_edit_begin(NfxPenEdit *e, const OfxParameterSuiteV1 *par, OfxParamSetHandle ps,
                        const char *label)
{
    // An edit still open, for instance because a pen-up did not arrive, is closed first, so edit
    // groups do not nest. This reads e->open, so the struct must be initialised before its first
    // use.
    nfx_pen_edit_end(e, par, ps);
    e->open = ps && par && par->paramEditBegin && par->paramEditEnd &&
              par->paramEditBegin(ps, label) == kOfxStatOK;
}

void nfx_pen_edit_end(NfxPenEdit *e, const OfxParameterSuiteV1 *par, OfxParamSetHandle ps)
{
    if (e->open && ps && par && par->paramEditEnd)
        par->paramEditEnd(ps);
    // Cleared even when the suite or the parameter set was missing, so a second call does nothing
    // and paramEditEnd runs at most once per successful begin.
    e->open = 0;
}

// Finds the rectangle an overlay draws in: the clip's region of definition if it is not empty,
// otherwise the project's size and offset. A region from (10, 20) to (110, 70) gives x = 10, y =
// 20, w = 100, h = 50. On false the outputs are not written.
bool nfx_overlay_frame(OfxImageEffectHandle effect, const char *clip, double time, double *x,
                       double *y, double *w, double *h)
{
    OfxImageClipHandle c = nullptr;
    OfxRectD rod;
    if (gEffect->clipGetHandle(effect, clip, &c, nullptr) == kOfxStatOK && c &&
        gEffect->clipGetRegionOfDefinition(c, time, &rod) == kOfxStatOK && rod.x1 < rod.x2 &&
        rod.y1 < rod.y2) {
        *x = rod.x1;
        *y = rod.y1;
        *w = rod.x2 - rod.x1;
        *h = rod.y2 - rod.y1;
        return true;
    }
    OfxPropertySetHandle ep = nullptr;
    double sz[2] = {0, 0}, off[2] = {0, 0};
    // Written as !(size > 0) so that NaN is refused along with zero and negative sizes.
    if (gEffect->getPropertySet(effect, &ep) != kOfxStatOK || !ep ||
        gProp->propGetDoubleN(ep, kOfxImageEffectPropProjectSize, 2, sz) != kOfxStatOK ||
        !(sz[0] > 0) || !(sz[1] > 0))
        return false;
    // The offset is less essential than the size: if it cannot be read, the frame starts at the
    // origin. Both values are reset in case the host wrote one of them before failing.
    if (gProp->propGetDoubleN(ep, kOfxImageEffectPropProjectOffset, 2, off) != kOfxStatOK)
        off[0] = off[1] = 0;
    *x = off[0];
    *y = off[1];
    *w = sz[0];
    *h = sz[1];
    return true;
}

// Entry point shared by the overlays: it answers describe and instance actions itself and passes
// drawing and pen events to the callbacks in a, both of which must be set. It relies on the suites
// nfx_load fetched and gives the default reply while they are missing.
OfxStatus nfx_overlay_main(const NfxOverlayActions &a, const OfxInteractSuiteV1 *is,
                           const char *action, const void *handle, OfxPropertySetHandle inArgs)
{
    if (!gEffect || !gProp || !gParam || !action)
        return kOfxStatReplyDefault;
    // Describe and the instance actions are answered before the inArgs test because they do not
    // need arguments. The slave parameters named here are those whose changes make the host redraw
    // the overlay. A missing interact suite just loses that link and still counts as success.
    if (strcmp(action, kOfxActionDescribe) == 0) {
        OfxPropertySetHandle p = nullptr;
        if (is && is->interactGetPropertySet &&
            is->interactGetPropertySet(static_cast<OfxInteractHandle>(const_cast<void *>(handle)),
                                       &p) == kOfxStatOK &&
            p)
            for (int i = 0; i < a.nslaves; i++)
                gProp->propSetString(p, kOfxInteractPropSlaveToParam, i, a.slaves[i]);
        return kOfxStatOK;
    }
    if (strcmp(action, kOfxActionCreateInstance) == 0 ||
        strcmp(action, kOfxActionDestroyInstance) == 0)
        return kOfxStatOK;
    if (!inArgs)
        return kOfxStatReplyDefault;
    if (strcmp(action, kOfxInteractActionDraw) == 0)
        return a.draw(inArgs);
    // The position is the code passed to the pen callback: 0 for down, 1 for motion, 2 for up.
    // Reordering the names would change what the callbacks receive.
    static const char *const kPen[3] = {kOfxInteractActionPenDown, kOfxInteractActionPenMotion,
                                        kOfxInteractActionPenUp};
    for (int which = 0; which < 3; which++)
        if (strcmp(action, kPen[which]) == 0)
            return a.pen(which, handle, inArgs);
    return kOfxStatReplyDefault;
}
