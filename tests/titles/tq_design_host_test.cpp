// The lower thirds through the test host, as a host drives them: every
// layout draws over the source at its hold frame, the same frame twice is
// the same picture, and before the title's start and after its life the
// source comes through bit for bit.
#include "ofxhost.h"
#include "ofxhost_testutil.h"

#include <gtest/gtest.h>
#include <math.h>

#include <string>

namespace {

OhConfig config()
{
    oh_diag_sandbox("tq_design_host_test");
    OhConfig cfg;
    cfg.frame_last = 1000;
    return cfg;
}

struct Fixture : OhFixture {
    Fixture() : OhFixture(TQ_BUNDLE, "filter", config(), "procedural:192x108") {}
};

// Pixels that differ from the source, and whether all values are finite.
int changed(const NhImage &a, const NhImage &src, bool *finite)
{
    int n = 0;
    *finite = true;
    const int c = a.comps;
    for (size_t p = 0; p + c <= a.px.size(); p += c) {
        bool d = false;
        for (int k = 0; k < c; ++k) {
            *finite &= std::isfinite(a.px[p + k]);
            d |= a.px[p + k] != src.px[p + k];
        }
        n += d;
    }
    return n;
}

TEST(TqDesignHost, EveryLowerThirdDrawsOverTheSource)
{
    Fixture f;
    // Default timing (in 1.2 s, hold 3 s, out 1 s) from 0.5 s at 24 frames a second.
    const double hold = 24 * 2.5, before = 0, after = 24 * 6;
    f.set("start", "0.5");
    struct Mode {
        const char *mode, *param;
        int count;
    } modes[] = {{"3", "lowerStyle", 10}};
    for (const Mode &m : modes) {
        f.set("mode", m.mode);
        for (int i = 0; i < m.count; ++i) {
            SCOPED_TRACE(std::string(m.param) + " " + std::to_string(i));
            f.set(m.param, std::to_string(i).c_str());
            OhRenderResult r = f.render(hold);
            ASSERT_EQ(r.status, kOfxStatOK);
            NhImage src;
            nh_procedural(192, 108, hold, 4, &src);
            bool finite = false;
            EXPECT_GT(changed(r.image, src, &finite), 100);
            EXPECT_TRUE(finite);
            EXPECT_EQ(f.render(hold).image.px, r.image.px);
            for (double t : {before, after}) {
                OhRenderResult q = f.render(t);
                ASSERT_EQ(q.status, kOfxStatOK);
                NhImage s;
                nh_procedural(192, 108, t, 4, &s);
                EXPECT_EQ(q.image.px, s.px) << "frame " << t;
            }
        }
    }
}

}  // namespace
