// NARV Titles costs on this machine: milliseconds per 1920 x 1080 RGBA frame
// over a source for a title card, lower thirds, the credits crawl, credits one
// by one and subtitles, on the CPU renderer and through the composite layer
// with the kernel's C build. The first frame of a case runs with no glyph
// bitmap made yet in the process; later frames are the median of the rest
// (the glyph cache itself lives for one render).
// Last, 160 x 90 frames drawn with a custom font file whose kerning lookup
// list names 30,000 lookups of 2,000 subtables each (load + first frame, then
// later frames).
// Usage: tq_bench [frames] [fonts folder]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kTQKernelsMSL.h"
#include "nr.h"
#include "tq_core.h"
#include "tq_font_fixtures.h"
#include "tq_gpu.h"

namespace {

const char kSrt[] =
    "1\n00:00:00,500 --> 00:00:04,500\nThe city never sleeps, it only\nholds its breath until morning\n\n"
    "2\n00:00:04,600 --> 00:00:09,000\n<i>Nobody</i> told us the night would be this long\n";

const char kCredits[] =
    "Director \xE2\x80\x94 Miron Teslev\nDirector of Photography \xE2\x80\x94 Ada Lindqvist\n"
    "Editor \xE2\x80\x94 Sam Vellacourt\n\n# Cast\nAlisa \xE2\x80\x94 Vera Olkhovskaya\n"
    "The Friend \xE2\x80\x94 Sam Vellacourt\nThe Neighbour \xE2\x80\x94 Jon Arden\n\n"
    "Music \xE2\x80\x94 Night Choir\nSound \xE2\x80\x94 Lea Brandt\nColour \xE2\x80\x94 NARV\n";

struct Case {
    const char *what;
    int mode, style;  // style: design, lowerStyle, titleStyle or subStyle by mode
    double t;         // seconds
};

void setup(TitleSettings *s, const Case &c)
{
    tq_default_params(s);
    s->fps = 24;
    s->mode = c.mode;
    s->srtText = kSrt;
    s->credits = kCredits;
    s->start = 0.3;
    s->push = 0.4;
    if (c.mode == 0)
        s->design = c.style;
    else if (c.mode == 3)
        s->lowerStyle = c.style;
    else if (c.mode == 4)
        s->subStyle = c.style;
    else
        s->titleStyle = c.style;
}

}  // namespace

int main(int argc, char **argv)
{
    const int W = 1920, H = 1080;
    const int frames = argc > 1 && atoi(argv[1]) > 1 ? atoi(argv[1]) : 12;
    const char *fonts = argc > 2 ? argv[2] : TQ_FONT_DIR;
    if (tq_fonts_init(fonts) <= 0) {
        printf("tq_bench: no fonts in %s\n", fonts);
        return 1;
    }
    std::vector<float> src((size_t)W * H * 4), out(src.size());
    for (size_t i = 0; i < src.size(); i++)
        src[i] = (float)((i * 2654435761u) >> 24) / 255.0f;
    TitleImage si = {src.data(), W, H, 4L * W, 4}, oi = {out.data(), W, H, 4L * W, 4};
    NREmuContext ctx = {kEmuTab, kTqCount, 0};
    NRBackend ops;
    nr_emu_backend(&ctx, &ops);
    TqGpuImage gs = {src.data(), (long)(H - 1) * 4 * W, -4L * W, 4};
    TqGpuImage go = {out.data(), (long)(H - 1) * 4 * W, -4L * W, 4};
    const Case cases[] = {
        {"title card, Monolith", 0, 0, 2.5},
        {"lower third, Slab Tag", 3, 0, 2.5},
        {"lower third, Glass Plate", 3, 6, 2.5},
        {"end crawl, Noir Serif", 2, 0, 5.0},
        {"credits one by one, Neon Haze (glow)", 1, 4, 3.0},
        {"subtitles, Cinema", 4, 0, 2.0},
        {"subtitles, Big Reels (3 words, highlight)", 4, 4, 2.0},
    };
    printf("tq_bench: %dx%d RGBA over a source, %d frames per case; ms per frame\n", W, H,
           frames);
    printf("  %-44s %10s %10s %12s %12s\n", "case", "cpu first", "cpu later", "layer first",
           "layer later");
    for (const Case &c : cases) {
        TitleSettings s;
        setup(&s, c);
        double res[2][2];
        bool drawn = false;
        for (int road = 0; road < 2; ++road) {
            std::vector<double> ms;
            for (int f = 0; f < frames; ++f) {
                s.time = c.t * 24 + f;
                double t0 = nr_now_ms();
                int r = road == 0 ? tq_render(&s, &si, &oi)
                                  : tq_gpu_render(&ops, &s, &gs, W, H, &go);
                ms.push_back(nr_now_ms() - t0);
                if (r != 0) {
                    printf("  %s: render failed\n", c.what);
                    return 1;
                }
                if (f == 0 && road == 0)
                    drawn = memcmp(src.data(), out.data(), src.size() * sizeof(float)) != 0;
            }
            res[road][0] = ms[0];
            std::vector<double> later(ms.begin() + 1, ms.end());
            std::sort(later.begin(), later.end());
            res[road][1] = later[later.size() / 2];
        }
        printf("  %-44s %10.2f %10.2f %12.2f %12.2f%s\n", c.what, res[0][0], res[0][1], res[1][0],
               res[1][1], drawn ? "" : "  (draws nothing)");
    }

    // A mangled custom font: its kerning walk is bounded at load.
    const TqBytes mangled =
        tq_mangled_gpos(tq_bytes(std::string(fonts) + "/Inter-Medium.ttf"), 30000, 2000);
    char path[] = "/tmp/tq_bench_XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0 && !mangled.empty() &&
        write(fd, mangled.data(), mangled.size()) == (ssize_t)mangled.size()) {
        TitleSettings s;
        setup(&s, Case{"", 0, 0, 2.5});
        s.fontFile = path;
        s.font = s.font2 = 19;
        const int w = 160, h = 90;
        std::vector<float> small((size_t)w * h * 4, 0.0f);
        TitleImage so = {small.data(), w, h, 4L * w, 4};
        std::vector<double> ms;
        for (int f = 0; f < frames; ++f) {
            s.time = 2.5 * 24 + f;
            const double t0 = nr_now_ms();
            tq_render(&s, nullptr, &so);
            ms.push_back(nr_now_ms() - t0);
        }
        std::vector<double> later(ms.begin() + 1, ms.end());
        std::sort(later.begin(), later.end());
        printf("  %-44s %10.2f %10.2f   (%zu kB file, load included in the first)\n",
               "160x90, font with 30,000 kerning lookups", ms[0], later[later.size() / 2],
               mangled.size() / 1024);
    }
    if (fd >= 0) {
        close(fd);
        unlink(path);
    }
    return 0;
}
