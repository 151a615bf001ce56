// The toolkit's overlay helpers on a host made of a few functions: the undo
// block of a pen drag and the draw suite a host offers.
#include "narv_ofx.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// A parameter suite that records its edit blocks.
std::vector<std::string> gLog;
OfxStatus gBeginStatus = kOfxStatOK;

OfxStatus edit_begin(OfxParamSetHandle, const char *name)
{
    gLog.push_back(std::string("begin ") + name);
    return gBeginStatus;
}

OfxStatus edit_end(OfxParamSetHandle)
{
    gLog.push_back("end");
    return kOfxStatOK;
}

OfxParamSetHandle fake_set()
{
    static int token;
    return reinterpret_cast<OfxParamSetHandle>(&token);
}

TEST(NfxPenEdit, OneBlockPerDragAndALostPenUpIsClosed)
{
    OfxParameterSuiteV1 par;
    memset(&par, 0, sizeof par);
    par.paramEditBegin = edit_begin;
    par.paramEditEnd = edit_end;
    OfxParamSetHandle ps = fake_set();
    gLog.clear();
    gBeginStatus = kOfxStatOK;

    NfxPenEdit e = {0};
    nfx_pen_edit_end(&e, &par, ps);  // nothing open: nothing closed
    EXPECT_TRUE(gLog.empty());
    nfx_pen_edit_begin(&e, &par, ps, "drag");
    EXPECT_EQ(e.open, 1);
    // A second pen-down without a pen-up: the first block closes first.
    nfx_pen_edit_begin(&e, &par, ps, "again");
    nfx_pen_edit_end(&e, &par, ps);
    EXPECT_EQ(e.open, 0);
    nfx_pen_edit_end(&e, &par, ps);  // a repeated pen-up closes nothing
    const std::vector<std::string> want = {"begin drag", "end", "begin again", "end"};
    EXPECT_EQ(gLog, want);

    // A host that refuses the block, or that cannot close one: none is open
    // and no close is sent.
    gLog.clear();
    gBeginStatus = kOfxStatFailed;
    nfx_pen_edit_begin(&e, &par, ps, "refused");
    EXPECT_EQ(e.open, 0);
    nfx_pen_edit_end(&e, &par, ps);
    EXPECT_EQ(gLog, std::vector<std::string>{"begin refused"});
    gBeginStatus = kOfxStatOK;
    gLog.clear();
    par.paramEditEnd = nullptr;
    nfx_pen_edit_begin(&e, &par, ps, "no end");
    EXPECT_EQ(e.open, 0);
    nfx_pen_edit_begin(&e, nullptr, ps, "no suite");
    EXPECT_EQ(e.open, 0);
    nfx_pen_edit_begin(&e, &par, nullptr, "no set");
    EXPECT_EQ(e.open, 0);
    EXPECT_TRUE(gLog.empty()) << "a block the host could not close was opened";
}

// A host's draw suite: one without colour, line width, stipple or draw
// counts as none; text and the standard colours are optional.
OfxStatus d_colour(OfxDrawContextHandle, const OfxRGBAColourF *) { return kOfxStatOK; }
OfxStatus d_width(OfxDrawContextHandle, float) { return kOfxStatOK; }
OfxStatus d_stipple(OfxDrawContextHandle, OfxDrawLineStipplePattern) { return kOfxStatOK; }
OfxStatus d_draw(OfxDrawContextHandle, OfxDrawPrimitive, const OfxPointD *, int)
{
    return kOfxStatOK;
}

OfxDrawSuiteV1 gDrawSuite;

const void *fetch(OfxPropertySetHandle, const char *name, int version)
{
    return strcmp(name, kOfxDrawSuite) == 0 && version == 1 ? &gDrawSuite : nullptr;
}

TEST(NfxDrawSuite, PartialSuitesCountAsNone)
{
    OfxHost host;
    memset(&host, 0, sizeof host);
    host.fetchSuite = fetch;
    for (int missing = -1; missing < 4; missing++) {
        SCOPED_TRACE(missing);
        memset(&gDrawSuite, 0, sizeof gDrawSuite);
        gDrawSuite.setColour = missing == 0 ? nullptr : d_colour;
        gDrawSuite.setLineWidth = missing == 1 ? nullptr : d_width;
        gDrawSuite.setLineStipple = missing == 2 ? nullptr : d_stipple;
        gDrawSuite.draw = missing == 3 ? nullptr : d_draw;
        EXPECT_EQ(nfx_draw_suite_of(&host), missing < 0 ? &gDrawSuite : nullptr);
    }
    EXPECT_EQ(nfx_draw_suite_of(nullptr), nullptr);
}

}  // namespace
