// Diagnostics log: throttle table, line format, folders, rotation, switch
// off, control characters, too-long folders, concurrent writers.
#include "nr.h"
#include "nr_hooks.h"
#include "nr_test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *kProduct = "Test";

std::vector<std::string> read_lines(const std::string &file)
{
    std::vector<std::string> lines;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

long file_size(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

long number_of(const std::string &line)
{
    size_t p = line.find("  #");
    return p == std::string::npos ? -1 : std::atol(line.c_str() + p + 3);
}

int count_entries(const std::string &dir)
{
    int n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                ++n;
        closedir(d);
    }
    return n;
}

class DiagTest : public testing::Test {
protected:
    std::string dir;
    std::string log;
    std::string home;

    void SetUp() override
    {
        dir = nr_test_mkdtemp();
        log = dir + "/NARV Test.log";
        home = getenv("HOME") ? getenv("HOME") : "";
        setenv("NARV_DIAG_DIR", dir.c_str(), 1);
        unsetenv("NARV_DIAG");
        nr_diag_reset();
    }
    void TearDown() override
    {
        unsetenv("NARV_DIAG_DIR");
        unsetenv("NARV_DIAG");
        setenv("HOME", home.c_str(), 1);
        nr_test_rmtree(dir);
    }
    void render(const char *path, const char *note = nullptr, double gpu = -1.0)
    {
        nr_diag_render(kProduct, "1.0", path, 640, 360, note, 1.25, gpu);
    }
    std::vector<long> logged()
    {
        std::vector<long> n;
        for (const std::string &l : read_lines(log))
            n.push_back(number_of(l));
        return n;
    }
};

TEST_F(DiagTest, ThrottleTable)
{
    for (int n = 1; n <= 130; ++n) {
        const char *path = "cpu";
        const char *note = nullptr;
        if (n == 45)
            path = "metal-host";  // a change of road, and back at 46
        if (n == 50)
            note = "GPU failed (x), CPU fallback";
        if (n == 77)
            note = "";  // an empty note counts as none
        render(path, note);
    }
    std::vector<long> want;
    for (long n = 1; n <= 30; ++n)
        want.push_back(n);
    for (long n : {45L, 46L, 50L, 60L, 120L})
        want.push_back(n);
    EXPECT_EQ(want, logged());
}

TEST_F(DiagTest, PathChangeIsJudgedOnItsFirst31Characters)
{
    std::string base(31, 'p');
    for (int n = 1; n <= 30; ++n)
        render((base + "A").c_str());
    render((base + "B").c_str());  // 31: same first 31 characters
    render("cpu");                 // 32: a change
    render((base + "C").c_str());  // 33: a change again
    std::vector<long> got = logged();
    ASSERT_EQ(32u, got.size());
    EXPECT_EQ(32, got[30]);
    EXPECT_EQ(33, got[31]);
}

// "YYYY-MM-DD HH:MM:SS" at the start of the line.
bool has_stamp(const std::string &l)
{
    const char *shape = "dddd-dd-dd dd:dd:dd";
    if (l.size() < strlen(shape))
        return false;
    for (size_t i = 0; shape[i]; ++i)
        if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(l[i])) : l[i] != shape[i])
            return false;
    return true;
}

TEST_F(DiagTest, LineFormat)
{
    render("cpu");
    nr_diag_render(kProduct, "2.3", "metal-host", 1920, 1080, "hello world", 12.345, 3.5);
    std::vector<std::string> lines = read_lines(log);
    ASSERT_EQ(2u, lines.size());
    for (const std::string &l : lines)
        EXPECT_TRUE(has_stamp(l)) << l;
    EXPECT_EQ("  Test 1.0  #1  path=cpu  640x360  cpu_ms=1.25", lines[0].substr(19));
    EXPECT_EQ("  Test 2.3  #2  path=metal-host  1920x1080  cpu_ms=12.35"
              "  gpu_ms(last done)=3.50  note=hello world",
              lines[1].substr(19));
}

TEST_F(DiagTest, ControlCharactersInNotesAreStripped)
{
    render("cpu", "compile failed:\nprogram:1: error\r\n2026-01-01 00:00:00  forged\t\x1b[0m\x7f end");
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string all = ss.str();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(1, std::count(all.begin(), all.end(), '\n'));
    EXPECT_EQ('\n', all.back());
    for (size_t i = 0; i + 1 < all.size(); ++i)
        EXPECT_FALSE(static_cast<unsigned char>(all[i]) < 0x20 || all[i] == 0x7f) << "byte " << i;
    EXPECT_NE(std::string::npos, all.find("note=compile failed: program:1: error  2026-01-01"));
}

TEST_F(DiagTest, SwitchedOffWritesNothingButStillCounts)
{
    struct Case {
        const char *value;
        bool writes;
    };
    const Case cases[] = {{"0", false}, {"0abc", false}, {"1", true}, {"", true}, {"no", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        nr_diag_reset();
        unlink(log.c_str());
        setenv("NARV_DIAG", c.value, 1);
        render("cpu");
        EXPECT_EQ(c.writes, exists(log));
    }

    // Off for renders 1..31: nothing written, yet count and last path advance.
    nr_diag_reset();
    unlink(log.c_str());
    setenv("NARV_DIAG", "0", 1);
    for (int n = 1; n <= 31; ++n)
        render("cpu");
    EXPECT_FALSE(exists(log));
    unsetenv("NARV_DIAG");
    render("cpu");        // 32: same path as the last request, not logged
    render("metal-host");  // 33: logged with its true number
    EXPECT_EQ(std::vector<long>{33}, logged());
}

TEST_F(DiagTest, FolderChoice)
{
    std::string h = nr_test_mkdtemp();
    setenv("HOME", h.c_str(), 1);

    // No NARV_DIAG_DIR (or an empty one): HOME's log folder, never created.
    for (const char *d : {static_cast<const char *>(nullptr), ""}) {
        if (d)
            setenv("NARV_DIAG_DIR", d, 1);
        else
            unsetenv("NARV_DIAG_DIR");
        render("cpu");
        EXPECT_FALSE(exists(h + "/Library"));
    }
    mkdir((h + "/Library").c_str(), 0700);
    mkdir((h + "/Library/Logs").c_str(), 0700);
    render("cpu");
    EXPECT_EQ(1u, read_lines(h + "/Library/Logs/NARV Test.log").size());

    // NARV_DIAG_DIR wins over HOME.
    setenv("NARV_DIAG_DIR", dir.c_str(), 1);
    render("cpu");
    EXPECT_EQ(1u, read_lines(log).size());
    EXPECT_EQ(1u, read_lines(h + "/Library/Logs/NARV Test.log").size());

    // Neither: nothing written anywhere, no failure.
    unsetenv("NARV_DIAG_DIR");
    unsetenv("HOME");
    render("cpu");
    setenv("HOME", "", 1);
    render("cpu");
    EXPECT_EQ(1u, read_lines(h + "/Library/Logs/NARV Test.log").size());
    nr_test_rmtree(h);
}

TEST_F(DiagTest, RotatesAbove2MiB)
{
    struct Case {
        long size;
        bool rotated;
    };
    const Case cases[] = {{2097152, false}, {2097153, true}, {2621440, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        unlink(log.c_str());
        {
            std::ofstream old(log + ".old");
            old << "older\n";  // an earlier .old is replaced
        }
        {
            std::ofstream f(log, std::ios::binary);
            std::string chunk(c.size - 1, 'x');
            f << chunk << '\n';
        }
        nr_diag_reset();
        render("cpu");
        if (c.rotated) {
            EXPECT_EQ(c.size, file_size(log + ".old"));
            EXPECT_EQ(1u, read_lines(log).size());
        } else {
            EXPECT_EQ(6, file_size(log + ".old"));
            EXPECT_GT(file_size(log), c.size);
        }
    }
}

// A folder of the ".old" name in the way: the full log cannot be moved aside,
// so the line is dropped instead of growing the log past the limit.
TEST_F(DiagTest, FailedRotationStopsAppending)
{
    const long size = 2097153;
    {
        std::ofstream f(log, std::ios::binary);
        f << std::string(size - 1, 'x') << '\n';
    }
    ASSERT_EQ(0, mkdir((log + ".old").c_str(), 0700));
    for (int i = 0; i < 5; i++)
        render("cpu", "note");
    EXPECT_EQ(size, file_size(log));
    // Once the way is clear, the log is moved aside and a new one begins.
    ASSERT_EQ(0, rmdir((log + ".old").c_str()));
    render("cpu", "note");
    EXPECT_EQ(size, file_size(log + ".old"));
    EXPECT_EQ(1u, read_lines(log).size());
}

TEST_F(DiagTest, TooLongFolderDropsTheLine)
{
    // Build a folder whose text is exactly 899 characters, which a cut of a
    // longer folder text would name.
    std::string cut = dir;
    while (cut.size() < 899) {
        size_t room = 899 - cut.size() - 1;
        cut += "/" + std::string(std::min<size_t>(room, 200), 'd');
        if (cut.size() > 899)
            cut.resize(899);
        mkdir(cut.c_str(), 0700);
    }
    ASSERT_EQ(899u, cut.size());
    ASSERT_TRUE(exists(cut));
    std::string longer = cut + "e";  // a sibling whose name is one longer
    mkdir(longer.c_str(), 0700);

    setenv("NARV_DIAG_DIR", longer.c_str(), 1);
    render("cpu");
    EXPECT_EQ(0, count_entries(cut));
    EXPECT_EQ(0, count_entries(longer));

    // 899 characters is still a folder of its own.
    setenv("NARV_DIAG_DIR", cut.c_str(), 1);
    render("cpu");
    EXPECT_EQ(1, count_entries(cut));

    // A path past 1023 characters is dropped too, not cut.
    std::string product(130, 'q');
    nr_diag_render(product.c_str(), "1.0", "cpu", 1, 1, "note", 0, -1);
    EXPECT_EQ(1, count_entries(cut));
}

TEST_F(DiagTest, ConcurrentLinesStayWholeAndNumbered)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 40; ++i)
                nr_diag_render(kProduct, "1.0", "cpu", 8, 8, "n", 0.5, 1.0);
        });
    for (std::thread &t : threads)
        t.join();
    std::vector<std::string> lines = read_lines(log);
    ASSERT_EQ(320u, lines.size());
    std::set<long> numbers;
    for (const std::string &l : lines) {
        EXPECT_NE(std::string::npos, l.find("  note=n")) << l;
        EXPECT_EQ(l.rfind("  #"), l.find("  #"));
        numbers.insert(number_of(l));
    }
    EXPECT_EQ(320u, numbers.size());
    EXPECT_EQ(1, *numbers.begin());
    EXPECT_EQ(320, *numbers.rbegin());
}

TEST(Clock, MonotonicMilliseconds)
{
    double a = nr_now_ms();
    usleep(2000);
    double b = nr_now_ms();
    EXPECT_GE(b - a, 1.5);
    EXPECT_LT(b - a, 60000.0);
}

}  // namespace

// A one-character folder (".", the working folder) is a folder like any
// other: the line goes there, not to HOME's log folder.
TEST_F(DiagTest, OneCharacterFolderIsUsed)
{
    std::string h = nr_test_mkdtemp();
    setenv("HOME", h.c_str(), 1);
    mkdir((h + "/Library").c_str(), 0700);
    mkdir((h + "/Library/Logs").c_str(), 0700);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    setenv("NARV_DIAG_DIR", ".", 1);
    render("cpu");
    EXPECT_EQ(0, chdir(cwd));
    EXPECT_EQ(1u, read_lines(log).size());
    EXPECT_FALSE(exists(h + "/Library/Logs/NARV Test.log"));
    nr_test_rmtree(h);
}

TEST_F(DiagTest, FifoUnderTheLogNameNeverHoldsARender)
{
    ASSERT_EQ(0, mkfifo(log.c_str(), 0600));
    std::atomic<bool> done{false};
    std::thread t([&] {
        render("cpu", "note");
        done = true;
    });
    for (int i = 0; i < 100 && !done; i++)
        usleep(10000);
    const bool returned = done;
    if (!returned) {
        // Free the writer waiting for a reader, so the test ends.
        const int fd = open(log.c_str(), O_RDONLY | O_NONBLOCK);
        t.join();
        if (fd >= 0)
            close(fd);
    } else {
        t.join();
    }
    EXPECT_TRUE(returned);
    struct stat st;
    ASSERT_EQ(0, lstat(log.c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // The next line goes to a regular log again once the FIFO is gone.
    ASSERT_EQ(0, unlink(log.c_str()));
    render("cpu", "note");
    EXPECT_EQ(1u, read_lines(log).size());
}
