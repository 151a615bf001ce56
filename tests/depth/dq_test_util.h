// What the NARV Depth tests share: a sandbox folder of the process for the
// plug-in's log and cache (NARV_DEPTH_LOG, NARV_DEPTH_CACHE), the log's lines,
// and small pictures.
#ifndef DQ_TEST_UTIL_H
#define DQ_TEST_UTIL_H

#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

// Made on the first call, named after tag; every test runs in a process of its
// own, so each starts with an empty log and cache.
inline std::string dq_sandbox(const char *tag = "dq_test")
{
    static std::string dir;
    if (dir.empty()) {
        std::string tmpl = std::string("/tmp/") + tag + "_XXXXXX";
        const char *d = mkdtemp(&tmpl[0]);
        dir = d ? d : "/tmp";
        setenv("NARV_DEPTH_LOG", (dir + "/depth.log").c_str(), 1);
        setenv("NARV_DEPTH_CACHE", (dir + "/cache").c_str(), 1);
        unsetenv("NARV_DEPTH_DUMP_RAW");
    }
    return dir;
}

inline std::vector<std::string> dq_log_lines()
{
    std::ifstream f(dq_sandbox() + "/depth.log");
    std::vector<std::string> out;
    std::string line;
    while (std::getline(f, line))
        if (!line.empty())
            out.push_back(line);
    return out;
}

// Lines that contain text.
inline int dq_log_count(const std::string &text)
{
    int n = 0;
    for (const std::string &l : dq_log_lines())
        n += l.find(text) != std::string::npos;
    return n;
}

inline std::string dq_log_text()
{
    std::string all;
    for (const std::string &l : dq_log_lines())
        all += l + "\n";
    return all;
}

// A W x H RGBA picture, rows from the top: a bright disc of radius r (in
// pixels) at (cx, cy) on a dark ground.
inline std::vector<float> dq_disc_rgba(int w, int h, float cx, float cy, float r,
                                       float fg = 0.95f, float bg = 0.05f)
{
    std::vector<float> px((size_t)w * h * 4);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            float dx = x + 0.5f - cx, dy = y + 0.5f - cy;
            float v = dx * dx + dy * dy <= r * r ? fg : bg;
            float *p = &px[((size_t)y * w + x) * 4];
            p[0] = p[1] = p[2] = v;
            p[3] = 1;
        }
    return px;
}

// A repeatable value in [0, 1) from an index (an integer hash).
inline float dq_rnd(uint32_t i)
{
    i ^= i >> 16;
    i *= 0x7feb352du;
    i ^= i >> 15;
    i *= 0x846ca68bu;
    i ^= i >> 16;
    return (float)(i >> 8) / 16777216.0f;
}

// The percentile rule over finite values, in double: a 4,096-bin histogram
// from the minimum to the maximum; low is the low edge of the first bin whose
// cumulative count reaches pl % of the values, high the high edge of the
// first that reaches ph %.
inline void dq_model_percentiles(const std::vector<float> &v, double pl, double ph, double *low,
                                 double *high)
{
    double mn = v[0], mx = v[0];
    for (float x : v)
        mn = std::min(mn, (double)x), mx = std::max(mx, (double)x);
    const double scale = 4095 / (mx - mn);
    std::vector<double> hist(4096, 0);
    for (float x : v)
        hist[std::min(4095, (int)(((double)x - mn) * scale))]++;
    double c = 0;
    int lb = -1, hb = 4096;
    for (int k = 0; k < 4096; k++) {
        c += hist[k];
        if (lb < 0 && c >= pl / 100 * v.size())
            lb = k;
        if (c >= ph / 100 * v.size()) {
            hb = k;
            break;
        }
    }
    *low = lb / scale + mn;
    *high = (hb + 1) / scale + mn;
}

#endif
