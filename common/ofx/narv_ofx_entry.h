// What every bundle's OpenFX front shares: the guard that keeps exceptions
// out of the host, and the two exported functions of a one-plug-in bundle.
#ifndef NARV_OFX_ENTRY_H
#define NARV_OFX_ENTRY_H

#include <new>

#include "ofx/ofx_core.h"

typedef OfxStatus (*NarvActionDispatch)(const char *action, const void *handle,
                                        OfxPropertySetHandle inArgs, OfxPropertySetHandle outArgs);

// Runs one action through the front's dispatch. A missing action name gets
// the default reply; nothing unwinds into the host: an allocation failure
// answers out of memory, any other exception a plain failure.
inline OfxStatus narv_guarded_entry(NarvActionDispatch dispatch, const char *action,
                                    const void *handle, OfxPropertySetHandle inArgs,
                                    OfxPropertySetHandle outArgs) noexcept
{
    if (!action)
        return kOfxStatReplyDefault;
    try {
        return dispatch(action, handle, inArgs, outArgs);
    } catch (const std::bad_alloc &) {
        return kOfxStatErrMemory;
    } catch (...) {
        return kOfxStatFailed;
    }
}

// Defines OfxGetNumberOfPlugins (always 1) and OfxGetPlugin (the record for
// index 0, none for any other) at file scope.
#define NARV_OFX_EXPORTS(plugin)                                                                   \
    extern "C" OfxExport int OfxGetNumberOfPlugins(void) { return 1; }                             \
    extern "C" OfxExport OfxPlugin *OfxGetPlugin(int nth) { return nth == 0 ? &(plugin) : nullptr; }

#endif
