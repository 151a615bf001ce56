// Binary layout of the OpenFX records and suites: member order, counts and
// values that real hosts rely on (x86-64, LP64).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "ofx/ofx_api.h"

// These three are defined in a C source, so they return the sizes a C compiler computes. The C
// linkage keeps the names unmangled, which the link with that object needs.
extern "C" size_t ofx_abi_c_plugin_size(void);
extern "C" size_t ofx_abi_c_host_size(void);
extern "C" size_t ofx_abi_c_property_suite_size(void);

namespace {

// Suites are tables of pointers, so an offset of n * P names slot n counted from zero, and a size
// of n * P means n slots.
constexpr size_t P = sizeof(void *);

TEST(OfxAbi, HostAndPluginRecords)
{
    // The 48 bytes include one gap: apiVersion starts at 8, but the pointer after it has to be
    // 8-byte aligned and so starts at 16. The two version numbers at 24 and 28 share one 8-byte
    // slot, which lets setHost follow at 32 without padding.
    EXPECT_EQ(sizeof(OfxPlugin), 48u);
    EXPECT_EQ(offsetof(OfxPlugin, pluginApi), 0u);
    EXPECT_EQ(offsetof(OfxPlugin, apiVersion), 8u);
    EXPECT_EQ(offsetof(OfxPlugin, pluginIdentifier), 16u);
    EXPECT_EQ(offsetof(OfxPlugin, pluginVersionMajor), 24u);
    EXPECT_EQ(offsetof(OfxPlugin, pluginVersionMinor), 28u);
    EXPECT_EQ(offsetof(OfxPlugin, setHost), 32u);
    EXPECT_EQ(offsetof(OfxPlugin, mainEntry), 40u);
    EXPECT_EQ(sizeof(OfxHost), 2 * P);
    EXPECT_EQ(offsetof(OfxHost, fetchSuite), P);
    // Both languages must agree on the size, since a record filled by C code may be read by C++
    // code and the other way round.
    EXPECT_EQ(ofx_abi_c_plugin_size(), sizeof(OfxPlugin));
    EXPECT_EQ(ofx_abi_c_host_size(), sizeof(OfxHost));
}

TEST(OfxAbi, SuiteEntryCountsAndOrder)
{
    // Callers reach a suite function by its position. Two swapped members would leave the total
    // size intact, so slots inside the table are checked besides the size. Here slot 7 ends the
    // setters and slot 8 starts the getters.
    EXPECT_EQ(sizeof(OfxPropertySuiteV1), 18 * P);
    EXPECT_EQ(ofx_abi_c_property_suite_size(), 18 * P);
    EXPECT_EQ(offsetof(OfxPropertySuiteV1, propSetIntN), 7 * P);
    EXPECT_EQ(offsetof(OfxPropertySuiteV1, propGetPointer), 8 * P);
    EXPECT_EQ(offsetof(OfxPropertySuiteV1, propGetIntN), 15 * P);
    EXPECT_EQ(offsetof(OfxPropertySuiteV1, propGetDimension), 17 * P);

    EXPECT_EQ(sizeof(OfxImageEffectSuiteV1), 13 * P);
    EXPECT_EQ(offsetof(OfxImageEffectSuiteV1, clipGetImage), 5 * P);
    EXPECT_EQ(offsetof(OfxImageEffectSuiteV1, abort), 8 * P);
    EXPECT_EQ(offsetof(OfxImageEffectSuiteV1, imageMemoryUnlock), 12 * P);

    EXPECT_EQ(sizeof(OfxParameterSuiteV1), 18 * P);
    EXPECT_EQ(offsetof(OfxParameterSuiteV1, paramGetValue), 4 * P);
    EXPECT_EQ(offsetof(OfxParameterSuiteV1, paramSetValueAtTime), 9 * P);
    EXPECT_EQ(offsetof(OfxParameterSuiteV1, paramCopy), 15 * P);
    EXPECT_EQ(offsetof(OfxParameterSuiteV1, paramEditEnd), 17 * P);

    EXPECT_EQ(sizeof(OfxMultiThreadSuiteV1), 9 * P);
    EXPECT_EQ(offsetof(OfxMultiThreadSuiteV1, multiThreadIsSpawnedThread), 3 * P);
    EXPECT_EQ(offsetof(OfxMultiThreadSuiteV1, mutexTryLock), 8 * P);

    EXPECT_EQ(sizeof(OfxMessageSuiteV1), 1 * P);
    EXPECT_EQ(sizeof(OfxMessageSuiteV2), 3 * P);
    // One slot comes before the two persistent-message entries, the same space that the whole V1
    // suite takes, so V2 grows at its end.
    EXPECT_EQ(offsetof(OfxMessageSuiteV2, setPersistentMessage), 1 * P);
    EXPECT_EQ(offsetof(OfxMessageSuiteV2, clearPersistentMessage), 2 * P);

    EXPECT_EQ(sizeof(OfxInteractSuiteV1), 3 * P);
    EXPECT_EQ(offsetof(OfxInteractSuiteV1, interactGetPropertySet), 2 * P);
    EXPECT_EQ(sizeof(OfxDrawSuiteV1), 6 * P);
    EXPECT_EQ(offsetof(OfxDrawSuiteV1, draw), 4 * P);
    EXPECT_EQ(offsetof(OfxDrawSuiteV1, drawText), 5 * P);
    EXPECT_EQ(sizeof(OfxMemorySuiteV1), 2 * P);
}

TEST(OfxAbi, PlainRecords)
{
    EXPECT_EQ(sizeof(OfxRectI), 16u);
    EXPECT_EQ(sizeof(OfxRectD), 32u);
    EXPECT_EQ(sizeof(OfxPointD), 16u);
    EXPECT_EQ(sizeof(OfxRGBAColourF), 16u);
    EXPECT_EQ(sizeof(OfxStatus), 4u);
    EXPECT_EQ(sizeof(OfxTime), 8u);
}

TEST(OfxAbi, StatusAndEnumValues)
{
    const int stats[] = { kOfxStatOK, kOfxStatFailed, kOfxStatErrFatal, kOfxStatErrUnknown,
                          kOfxStatErrMissingHostFeature, kOfxStatErrUnsupported, kOfxStatErrExists,
                          kOfxStatErrFormat, kOfxStatErrMemory, kOfxStatErrBadHandle, kOfxStatErrBadIndex,
                          kOfxStatErrValue, kOfxStatReplyYes, kOfxStatReplyNo, kOfxStatReplyDefault };
    // The array position is the expected value: kOfxStatErrBadHandle stands at index 9 and must
    // equal 9. Keep the list in numeric order when editing it. The image format error lies outside
    // this run and is checked separately.
    for (int k = 0; k < 15; k++)
        EXPECT_EQ(stats[k], k);
    EXPECT_EQ(kOfxStatErrImageFormat, 1000);

    EXPECT_EQ(kOfxDrawPrimitiveLines, 0);
    EXPECT_EQ(kOfxDrawPrimitiveLineStrip, 1);
    EXPECT_EQ(kOfxDrawPrimitiveLineLoop, 2);
    EXPECT_EQ(kOfxDrawPrimitiveRectangle, 3);
    EXPECT_EQ(kOfxDrawPrimitivePolygon, 4);
    EXPECT_EQ(kOfxDrawPrimitiveEllipse, 5);
    EXPECT_EQ(kOfxDrawLineStipplePatternSolid, 0);
    EXPECT_EQ(kOfxDrawLineStipplePatternDot, 1);
    EXPECT_EQ(kOfxDrawLineStipplePatternDash, 2);
    EXPECT_EQ(kOfxDrawLineStipplePatternAltDash, 3);
    EXPECT_EQ(kOfxDrawLineStipplePatternDotDash, 4);
    // The enum is passed by value through the draw suite, so its width is part of the calling
    // convention as well.
    EXPECT_EQ(sizeof(OfxDrawPrimitive), 4u);
}

TEST(OfxAbi, NamesWhoseTextDiffersFromTheMacro)
{
    // A few standard names are not their macro's spelling; hosts match the text.
    EXPECT_STREQ(kOfxImageEffectPropSupportsMultipleClipDepths, "OfxImageEffectPropMultipleClipDepths");
    EXPECT_STREQ(kOfxInteractPropViewportSize, "OfxInteractPropViewport");
    EXPECT_STREQ(kOfxImageFieldNone, "OfxFieldNone");
    EXPECT_STREQ(kOfxImagePreMultiplied, "OfxImageAlphaPremultiplied");
    EXPECT_STREQ(kOfxImageEffectPluginApi, "OfxImageEffectPluginAPI");
    // Here text and macro name do agree. The spelling with "a" is the one to match, so it must not
    // be corrected.
    EXPECT_STREQ(kOfxParamPropPersistant, "OfxParamPropPersistant");
    EXPECT_STREQ(kOfxImageEffectPropProjectPixelAspectRatio, "OfxImageEffectPropPixelAspectRatio");
}

} // namespace
