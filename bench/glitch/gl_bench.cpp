// NARV Glitch CPU pipeline costs on this machine: one stage at a time (and
// the default look) on a 1920 x 1080 RGBA frame with two earlier frames, at
// 1 worker and at N workers, so that a stage that does not scale shows.
// Prints milliseconds per frame (median) and the speed-up.
//
//   gl_bench [frames] [workers]
#include "gl_core.h"
#include "nr.h"
#include "nr_pool.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

namespace {

// A row of the table: its label and a function that edits settings already filled by gl_defaults,
// so a setter states just what differs from the defaults.
struct Case {
    const char *what;
    void (*set)(GlSettings *s);
};

// Clears the stage amounts so that a case can then raise one alone. A setter has to call this
// before it writes its own amount, which would otherwise be zeroed again.
void only(GlSettings *s)
{
    s->rgbAmount = s->tearAmount = s->blockAmount = s->sortAmount = s->moshAmount = 0;
    s->macroAmount = s->jitterAmount = s->noiseAmount = s->crushAmount = s->posterAmount = 0;
    s->stutterAmount = s->mirrorAmount = 0;
    s->timeMode = 0;  // constant: level = intensity
    s->intensity = 1;
}

}  // namespace

int main(int argc, char **argv)
{
    const int frames = argc > 1 ? atoi(argv[1]) : 7;
    const int workers = argc > 2 ? atoi(argv[2]) : 8;
    const int W = 1920, H = 1080;
    std::vector<float> pics[3];
    for (int k = 0; k < 3; k++) {
        pics[k].resize((size_t)W * H * 4);
        // The k * 977 offset shifts the hash input, so the three pictures differ: pics[1][i]
        // equals pics[0][i + 977].
        for (size_t i = 0; i < pics[k].size(); i++)
            pics[k][i] = (float)(((i + k * 977) * 2654435761u) >> 24) / 255.0f;
    }
    std::vector<float> out((size_t)W * H * 4);
    GlFrame fr[3];
    // Each GlFrame points into its vector, so pics must not be resized or freed before the last
    // render. The stride counts floats: 4 * 1920 = 7680 a row.
    for (int k = 0; k < 3; k++)
        fr[k] = GlFrame{pics[k].data(), 4L * W};
    // The lambdas capture nothing, which lets them convert to the plain function pointer in Case.
    const Case cases[] = {
        {"defaults (constant level 1)", [](GlSettings *s) { s->timeMode = 0; }},
        {"final mix only", only},
        {"macroblocks 0.5", [](GlSettings *s) { only(s); s->macroAmount = 0.5; }},
        {"tears 0.5", [](GlSettings *s) { only(s); s->tearAmount = 0.5; }},
        {"blocks 0.5", [](GlSettings *s) { only(s); s->blockAmount = 0.5; }},
        {"jitter 0.5", [](GlSettings *s) { only(s); s->jitterAmount = 0.5; }},
        {"rgb split 0.5", [](GlSettings *s) { only(s); s->rgbAmount = 0.5; }},
        {"noise 0.5", [](GlSettings *s) { only(s); s->noiseAmount = 0.5; }},
        {"crush 0.5", [](GlSettings *s) { only(s); s->crushAmount = 0.5; }},
        {"posterize 0.5", [](GlSettings *s) { only(s); s->posterAmount = 0.5; }},
        {"mirror kaleido", [](GlSettings *s) { only(s); s->mirrorAmount = 1; s->mirrorMode = 2; }},
        {"pixel sort 1", [](GlSettings *s) { only(s); s->sortAmount = 1; }},
        {"datamosh 1 (2 frames)", [](GlSettings *s) { only(s); s->moshAmount = 1; s->moshFrames = 2; }},
    };
    printf("gl_bench: %dx%d RGBA, median of %d frames per case, 1 and %d workers\n", W, H, frames,
           workers);
    printf("  %-32s %10s %10s %8s\n", "case", "1 worker", "N workers", "speed-up");
    for (const Case &c : cases) {
        GlSettings s;
        gl_defaults(&s);
        c.set(&s);
        double ms[2];
        for (int pass = 0; pass < 2; pass++) {
            // Set before the clock starts, so changing the worker count is not part of a timed
            // frame.
            nr_pool_set_workers(pass == 0 ? 1 : workers);
            std::vector<double> v;
            // Runs frames + 1 renders: with 7, f goes from 0 to 7 and the frame number from 10 to
            // 17.
            for (int f = 0; f <= frames; f++) {
                double t0 = nr_now_ms();
                if (gl_render(&s, fr, 3, W, H, out.data(), 10 + f, 24, 4L * W) != 0) {
                    printf("  %s: render failed\n", c.what);
                    return 1;
                }
                // The first render after a worker change is left out, which keeps first-use costs
                // from the median.
                if (f > 0)
                    v.push_back(nr_now_ms() - t0);
            }
            // Partial ordering is enough to place the middle value: index 3 of 7 samples. An even
            // count takes the upper of the two middle ones.
            std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
            ms[pass] = v[v.size() / 2];
        }
        printf("  %-32s %10.2f %10.2f %8.2f\n", c.what, ms[0], ms[1], ms[0] / ms[1]);
    }
    return 0;
}
