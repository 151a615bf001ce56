// NARV Depth's memory cache (least recently used out, byte capacity), disk
// cache files (round trip, every kind of bad file a miss, safe writes, Clear
// removing only cache files) and its log.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dq_cache.h"
#include "dq_log.h"
#include "dq_test_util.h"

namespace {

std::vector<float> ramp(int w, int h, float base)
{
    std::vector<float> v((size_t)w * h);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = base + (float)i * 0.25f;
    return v;
}

std::string folder(const char *sub)
{
    return dq_sandbox("dq_cache_test") + "/" + sub;
}

std::string path_of(const std::string &dir, uint64_t key, int w, int h)
{
    char p[4096];
    EXPECT_EQ(dq_disk_path(p, sizeof p, dir.c_str(), key, w, h), 0);
    return p;
}

bool exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

std::vector<std::string> list(const std::string &dir)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

std::string slurp(const std::string &p)
{
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void spit(const std::string &p, const std::string &bytes)
{
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << bytes;
}

}  // namespace

TEST(DqMemCache, RoundTripAndKeys)
{
    dq_cache_clear();
    std::vector<float> a = ramp(6, 4, 1), out(24, -1);
    dq_cache_put(7, 6, 4, a.data(), 1 << 20);
    EXPECT_EQ(dq_cache_bytes(), 24u * 4 + DQ_CACHE_NODE_BYTES);
    ASSERT_EQ(dq_cache_get(7, 6, 4, out.data()), 1);
    EXPECT_EQ(out, a);
    EXPECT_EQ(dq_cache_get(8, 6, 4, out.data()), 0);  // another key
    EXPECT_EQ(dq_cache_get(7, 4, 6, out.data()), 0);  // another size, same floats
    // The same entry again changes nothing.
    std::vector<float> b = ramp(6, 4, 9);
    dq_cache_put(7, 6, 4, b.data(), 1 << 20);
    EXPECT_EQ(dq_cache_count(), 1);
    ASSERT_EQ(dq_cache_get(7, 6, 4, out.data()), 1);
    EXPECT_EQ(out, a);
    dq_cache_clear();
    EXPECT_EQ(dq_cache_count(), 0);
    EXPECT_EQ(dq_cache_bytes(), 0u);
    EXPECT_EQ(dq_cache_get(7, 6, 4, out.data()), 0);
}

TEST(DqMemCache, LeastRecentlyUsedGoesFirst)
{
    dq_cache_clear();
    const int w = 924, h = 518;
    const uint64_t two_mb = 2u << 20, entry = (uint64_t)w * h * 4 + DQ_CACHE_NODE_BYTES;
    EXPECT_EQ(entry, 1914528u + 40u);
    std::vector<float> a = ramp(w, h, 1), b = ramp(w, h, 2), out((size_t)w * h);
    dq_cache_put(1, w, h, a.data(), two_mb);
    EXPECT_EQ(dq_cache_count(), 1);
    dq_cache_put(2, w, h, b.data(), two_mb);  // evicts the older one
    EXPECT_EQ(dq_cache_count(), 1);
    EXPECT_EQ(dq_cache_get(1, w, h, out.data()), 0);
    EXPECT_EQ(dq_cache_get(2, w, h, out.data()), 1);

    // Three small entries in room for two: a get moves an entry to the front,
    // a repeated put does not.
    dq_cache_clear();
    std::vector<float> s = ramp(4, 4, 0), o(16);
    const uint64_t room = 2 * (16 * 4 + DQ_CACHE_NODE_BYTES);
    dq_cache_put(10, 4, 4, s.data(), room);
    dq_cache_put(11, 4, 4, s.data(), room);
    dq_cache_put(10, 4, 4, s.data(), room);  // no move: 10 stays the oldest
    dq_cache_put(12, 4, 4, s.data(), room);
    EXPECT_EQ(dq_cache_get(10, 4, 4, o.data()), 0);
    EXPECT_EQ(dq_cache_get(11, 4, 4, o.data()), 1);  // now 11 is the newest
    dq_cache_put(13, 4, 4, s.data(), room);
    EXPECT_EQ(dq_cache_get(12, 4, 4, o.data()), 0);
    EXPECT_EQ(dq_cache_get(11, 4, 4, o.data()), 1);
    EXPECT_EQ(dq_cache_get(13, 4, 4, o.data()), 1);
    EXPECT_EQ(dq_cache_bytes(), room);
    dq_cache_clear();
}

TEST(DqMemCache, CapacityEdges)
{
    dq_cache_clear();
    std::vector<float> s = ramp(4, 4, 0), o(16);
    // 0 MB keeps nothing, and a capacity below one entry keeps nothing.
    dq_cache_put(1, 4, 4, s.data(), 0);
    dq_cache_put(2, 4, 4, s.data(), 100);
    EXPECT_EQ(dq_cache_count(), 0);
    // The largest setting, 8192 MB x 2^20, is above 32 bits and still keeps.
    const uint64_t big = (uint64_t)8192 << 20;
    dq_cache_put(3, 4, 4, s.data(), big);
    dq_cache_put(4, 4, 4, s.data(), big);
    EXPECT_EQ(dq_cache_count(), 2);
    // A later render with a smaller capacity trims the cache.
    dq_cache_put(5, 4, 4, s.data(), 16 * 4 + DQ_CACHE_NODE_BYTES);
    EXPECT_EQ(dq_cache_count(), 1);
    EXPECT_EQ(dq_cache_get(5, 4, 4, o.data()), 1);
    dq_cache_clear();
}

TEST(DqDiskCache, RoundTripAndFileLayout)
{
    std::string dir = folder("disk/a/b");  // parents are made
    std::vector<float> a = ramp(5, 3, 0.5f), out(15, -1);
    const uint64_t key = 0x00ab00cd12345678ull;
    dq_disk_put(dir.c_str(), key, 5, 3, a.data());
    std::string p = path_of(dir, key, 5, 3);
    EXPECT_EQ(p, dir + "/00ab00cd12345678_5x3.narvdepth");
    std::string bytes = slurp(p);
    ASSERT_EQ(bytes.size(), 24u + 15 * 4);
    EXPECT_EQ(bytes.substr(0, 8), "NARVDEP1");
    EXPECT_EQ((unsigned char)bytes[8], 5);
    EXPECT_EQ((unsigned char)bytes[12], 3);
    EXPECT_EQ((unsigned char)bytes[16], 0x78);
    EXPECT_EQ((unsigned char)bytes[22], 0xab);
    ASSERT_EQ(dq_disk_get(dir.c_str(), key, 5, 3, out.data()), 1);
    EXPECT_EQ(out, a);
    EXPECT_EQ(list(dir).size(), 1u);  // no temporary file left
    // A hit reads and checks exactly width x height floats: a value that is
    // not a number just past them is neither read nor written.
    std::vector<float> sentinel(16, -1);
    sentinel[15] = NAN;
    ASSERT_EQ(dq_disk_get(dir.c_str(), key, 5, 3, sentinel.data()), 1);
    EXPECT_TRUE(isnan(sentinel[15]));
    EXPECT_EQ(std::vector<float>(sentinel.begin(), sentinel.begin() + 15), a);
    EXPECT_EQ(dq_disk_get(dir.c_str(), key, 3, 5, out.data()), 0);
    EXPECT_EQ(dq_disk_get("", key, 5, 3, out.data()), 0);
    dq_disk_put("", key, 5, 3, a.data());  // no folder: nothing written anywhere
}

TEST(DqDiskCache, BadFilesAreMisses)
{
    std::string dir = folder("bad");
    std::vector<float> a = ramp(4, 2, 1), out(8);
    const uint64_t key = 42, other = 43;
    dq_disk_put(dir.c_str(), key, 4, 2, a.data());
    const std::string good = slurp(path_of(dir, key, 4, 2));
    std::string nan_bytes = good;
    const float nanv = NAN, infv = INFINITY;
    memcpy(&nan_bytes[24 + 4 * 3], &nanv, 4);
    std::string inf_bytes = good;
    memcpy(&inf_bytes[24], &infv, 4);
    std::string magic = good;
    magic[7] = '2';
    std::string size = good;
    size[8] = 2;  // width 2 in the header
    const struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"truncated", good.substr(0, good.size() - 1)},
        {"header only", good.substr(0, 24)},
        {"short header", good.substr(0, 10)},
        {"empty", ""},
        {"bad magic", magic},
        {"wrong size", size},
        {"not a number", nan_bytes},
        {"infinite", inf_bytes},
    };
    for (const auto &c : cases) {
        spit(path_of(dir, key, 4, 2), c.bytes);
        EXPECT_EQ(dq_disk_get(dir.c_str(), key, 4, 2, out.data()), 0) << c.what;
    }
    spit(path_of(dir, key, 4, 2), good);
    EXPECT_EQ(dq_disk_get(dir.c_str(), key, 4, 2, out.data()), 1);
    // A file copied under the name of another key: its stored key differs.
    spit(path_of(dir, other, 4, 2), good);
    EXPECT_EQ(dq_disk_get(dir.c_str(), other, 4, 2, out.data()), 0);
}

// The temporary file is created exclusively and never through a link: a link
// planted under its name is left alone and its target untouched.
TEST(DqDiskCache, WriteNeverFollowsALink)
{
    std::string dir = folder("link");
    mkdirs(dir.c_str());
    std::string victim = folder("victim.txt");
    spit(victim, "keep me");
    std::vector<float> a = ramp(4, 2, 1);
    std::string final_name = path_of(dir, 9, 4, 2);
    char tmp[4300];
    snprintf(tmp, sizeof tmp, "%s.%ld.tmp", final_name.c_str(),
             (long)getpid() ^ (long)(uintptr_t)a.data());
    ASSERT_EQ(symlink(victim.c_str(), tmp), 0);
    dq_disk_put(dir.c_str(), 9, 4, 2, a.data());
    EXPECT_EQ(slurp(victim), "keep me");
    EXPECT_FALSE(exists(final_name));
    unlink(tmp);
    dq_disk_put(dir.c_str(), 9, 4, 2, a.data());
    EXPECT_TRUE(exists(final_name));
}

TEST(DqDiskCache, ConcurrentWritersLeaveOneWholeFile)
{
    std::string dir = folder("race");
    std::vector<std::vector<float>> data;
    for (int i = 0; i < 8; i++)
        data.push_back(ramp(64, 64, (float)i * 1000));
    std::vector<std::thread> th;
    for (int i = 0; i < 8; i++)
        th.emplace_back([&, i] {
            for (int k = 0; k < 20; k++)
                dq_disk_put(dir.c_str(), 5, 64, 64, data[i].data());
        });
    for (auto &t : th)
        t.join();
    std::vector<float> out(64 * 64);
    ASSERT_EQ(dq_disk_get(dir.c_str(), 5, 64, 64, out.data()), 1);
    bool matches_one = false;
    for (const auto &d : data)
        matches_one |= d == out;
    EXPECT_TRUE(matches_one);
    EXPECT_EQ(list(dir).size(), 1u);
}

TEST(DqDiskCache, ClearRemovesOnlyCacheFiles)
{
    std::string dir = folder("clear");
    std::vector<float> a = ramp(4, 2, 1);
    dq_disk_put(dir.c_str(), 1, 4, 2, a.data());
    dq_disk_put(dir.c_str(), 2, 4, 2, a.data());
    spit(dir + "/notes.txt", "x");
    spit(dir + "/.narvdepth", "x");           // 10 characters: not a cache file
    spit(dir + "/a.narvdepth.tmp", "x");      // does not end with the extension
    spit(dir + "/user.narvdepth", "x");       // named like one: removed
    mkdir((dir + "/sub.narvdepth").c_str(), 0755);  // a folder is not removed
    EXPECT_EQ(dq_disk_clear(dir.c_str()), 3);
    std::vector<std::string> left = list(dir);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".narvdepth", "a.narvdepth.tmp", "notes.txt",
                                              "sub.narvdepth"}));
    EXPECT_EQ(dq_disk_clear(dir.c_str()), 0);
    EXPECT_EQ(dq_disk_clear(folder("missing").c_str()), 0);
    EXPECT_EQ(dq_disk_clear(""), 0);
}

TEST(DqLog, LineFormatAndFallback)
{
    dq_sandbox("dq_cache_test");
    dq_log("hello %d %s", 42, "there");
    std::vector<std::string> lines = dq_log_lines();
    ASSERT_EQ(lines.size(), 1u);
    int y, mo, d, h, mi, se, used = 0;
    ASSERT_EQ(sscanf(lines[0].c_str(), "%4d-%2d-%2d %2d:%2d:%2d %n", &y, &mo, &d, &h, &mi, &se, &used),
              6)
        << lines[0];
    EXPECT_EQ(used, 20) << lines[0];
    EXPECT_EQ(lines[0].substr(4, 1) + lines[0].substr(7, 1) + lines[0].substr(13, 1), "--:");
    EXPECT_EQ(lines[0].substr(20), "NARV Depth: hello 42 there");

    // No log that can be opened: the standard error stream.
    std::string saved_home = getenv("HOME") ? getenv("HOME") : "";
    setenv("NARV_DEPTH_LOG", "/nonexistent/dir/depth.log", 1);
    setenv("HOME", "/nonexistent", 1);
    ::testing::internal::CaptureStderr();
    dq_log("to stderr");
    std::string err = ::testing::internal::GetCapturedStderr();
    setenv("HOME", saved_home.c_str(), 1);
    EXPECT_NE(err.find("NARV Depth: to stderr\n"), std::string::npos) << err;
}

// Several render threads storing and reading at once within a small capacity:
// a hit always gives the floats stored under its key.
TEST(DqMemCache, ConcurrentPutsAndGets)
{
    dq_cache_clear();
    const uint64_t room = 3 * (64 * 4 + DQ_CACHE_NODE_BYTES);
    std::vector<int> wrong(6, 0);
    std::vector<std::thread> th;
    for (int t = 0; t < 6; t++)
        th.emplace_back([&, t] {
            std::vector<float> out(64);
            for (int i = 0; i < 400; i++) {
                uint64_t key = (uint64_t)((t * 7 + i) % 10);
                std::vector<float> v = ramp(8, 8, (float)key);
                if (dq_cache_get(key, 8, 8, out.data()) && out != v)
                    wrong[t]++;
                dq_cache_put(key, 8, 8, v.data(), room);
            }
        });
    for (auto &t : th)
        t.join();
    EXPECT_EQ(wrong, std::vector<int>(6, 0));
    EXPECT_LE(dq_cache_bytes(), room);
    dq_cache_clear();
}
