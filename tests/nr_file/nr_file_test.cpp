// Regular files opened without waiting: what is opened and what is refused
// (a FIFO nobody writes, a folder, a missing name), whole reads within their
// bounds, reads cut at a count, appends and replacing writes.
#include "nr_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace {

// A fresh folder of the test's own, removed with what is left in it.
struct Dir {
    std::string path;
    Dir()
    {
        char tmpl[] = "/tmp/nr_file_test.XXXXXX";
        const char *p = mkdtemp(tmpl);
        path = p ? p : "";
    }
    ~Dir()
    {
        if (DIR *d = opendir(path.c_str())) {
            while (dirent *e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") {
                    std::string f = path + "/" + n;
                    if (unlink(f.c_str()) != 0)
                        rmdir(f.c_str());
                }
            }
            closedir(d);
        }
        rmdir(path.c_str());
    }
    std::string put(const char *name, const std::string &bytes) const
    {
        std::string f = path + "/" + name;
        FILE *o = fopen(f.c_str(), "wb");
        if (o) {
            fwrite(bytes.data(), 1, bytes.size(), o);
            fclose(o);
        }
        return f;
    }
};

// Runs fn and answers whether it returned within a second.  Past that the
// FIFO's other ends are opened and closed until fn ends, so that a blocked
// open or read comes back and the test goes on.
bool at_once(const std::string &fifo, const std::function<void()> &fn)
{
    std::promise<void> done;
    std::future<void> res = done.get_future();
    std::thread t([&] {
        fn();
        done.set_value();
    });
    const bool quick = res.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    while (res.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
        int r = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0)
            close(w);
        if (r >= 0)
            close(r);
    }
    t.join();
    return quick;
}

enum Kind { kNone, kRegular, kFifo, kFolder };

Kind kind_of(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return kNone;
    return S_ISREG(st.st_mode) ? kRegular : S_ISFIFO(st.st_mode) ? kFifo : kFolder;
}

std::string contents(const std::string &path)
{
    std::string s;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        fclose(f);
    }
    return s;
}

}  // namespace

// Every call on each kind of name: only a regular file is read or written,
// anything else is refused at once and left as it was; a missing name is made
// by the writers only.
TEST(NrFile, OnlyRegularFilesAreOpenedAndNothingWaits)
{
    struct Case {
        const char *what;
        Kind make;
        bool readable;     // open_read and read_whole succeed
        bool writable;     // open_write (both modes) succeeds
        int not_regular;   // nr_file_not_regular
        Kind after;        // what the name is once the writers were tried
    };
    const Case cases[] = {
        {"regular file", kRegular, true, true, 0, kRegular},
        {"FIFO without a writer or reader", kFifo, false, false, 1, kFifo},
        {"folder", kFolder, false, false, 1, kFolder},
        {"missing", kNone, false, true, 0, kRegular},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Dir d;
        const std::string path = d.path + "/name";
        if (c.make == kRegular)
            d.put("name", "0123456789");
        if (c.make == kFifo) {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        }
        if (c.make == kFolder) {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        }

        int rfd = -2;
        struct stat st;
        EXPECT_TRUE(at_once(path, [&] { rfd = nr_file_open_read(path.c_str(), &st); }));
        EXPECT_EQ(rfd >= 0, c.readable) << rfd;
        if (rfd >= 0) {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_size, 10);
            close(rfd);
        }
        char *whole = nullptr;
        size_t size = 77;
        EXPECT_TRUE(at_once(path, [&] { whole = nr_file_read_whole(path.c_str(), 0, 100, &size); }));
        EXPECT_EQ(whole != nullptr, c.readable);
        if (whole) {
            EXPECT_STREQ(whole, "0123456789");
        }
        EXPECT_EQ(size, c.readable ? 10u : 0u);
        free(whole);
        EXPECT_EQ(nr_file_not_regular(path.c_str()), c.not_regular);

        for (int append : {1, 0}) {
            SCOPED_TRACE(append);
            int wfd = -2;
            EXPECT_TRUE(at_once(path, [&] { wfd = nr_file_open_write(path.c_str(), append); }));
            EXPECT_EQ(wfd >= 0, c.writable) << wfd;
            if (wfd >= 0)
                close(wfd);
        }
        EXPECT_EQ(kind_of(path), c.after);
    }
    // No name at all.
    EXPECT_EQ(nr_file_open_read(nullptr, nullptr), -1);
    EXPECT_EQ(nr_file_open_read("", nullptr), -1);
    EXPECT_EQ(nr_file_open_write(nullptr, 1), -1);
    EXPECT_EQ(nr_file_open_write("", 0), -1);
    EXPECT_EQ(nr_file_read_whole(nullptr, 0, 100, nullptr), nullptr);
    EXPECT_EQ(nr_file_read_whole("", 0, 100, nullptr), nullptr);
    EXPECT_EQ(nr_file_not_regular(nullptr), 0);
    EXPECT_EQ(nr_file_not_regular(""), 0);
}

// A whole read takes a file whose size lies in min..max, both ends included,
// and no other.
TEST(NrFile, WholeReadsKeepTheirBounds)
{
    struct Case {
        size_t size, min, max;
        bool read;
    };
    const Case cases[] = {
        {10, 0, 100, true}, {10, 10, 10, true}, {10, 0, 9, false},
        {10, 11, 100, false}, {0, 0, 5, true},   {0, 1, 5, false},
    };
    Dir d;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " in " << c.min << ".." << c.max);
        std::string bytes;
        for (size_t i = 0; i < c.size; i++)
            bytes += (char)('a' + i);
        if (c.size)
            bytes[c.size / 2] = '\0';  // read as bytes, not up to a NUL
        const std::string path = d.put("f", bytes);
        size_t size = 77;
        char *got = nr_file_read_whole(path.c_str(), c.min, c.max, &size);
        ASSERT_EQ(got != nullptr, c.read);
        if (got) {
            EXPECT_EQ(size, c.size);
            EXPECT_EQ(std::string(got, size), bytes);
            EXPECT_EQ(got[size], '\0');
        } else {
            EXPECT_EQ(size, 0u);
        }
        free(got);
    }
}

// A read stops at its count and goes on from there; writes append or replace.
TEST(NrFile, ReadsAreCutAtTheirCountAndWritesAppendOrReplace)
{
    Dir d;
    const std::string path = d.put("f", "0123456789");
    int fd = nr_file_open_read(path.c_str(), nullptr);
    ASSERT_GE(fd, 0);
    char buf[32] = {0};
    EXPECT_EQ(nr_file_read_upto(fd, buf, 4), 4u);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(nr_file_read_upto(fd, buf, sizeof buf), 6u);
    EXPECT_EQ(std::string(buf, 6), "456789");
    EXPECT_EQ(nr_file_read_upto(fd, buf, sizeof buf), 0u);
    // A descriptor open only for reading takes no writes.
    EXPECT_EQ(nr_file_write_all(fd, "x", 1), -1);
    close(fd);

    fd = nr_file_open_write(path.c_str(), 1);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(nr_file_write_all(fd, "ab", 2), 0);
    close(fd);
    EXPECT_EQ(contents(path), "0123456789ab");

    // A large write that replaces a longer file whole.
    std::string big((size_t)3 << 20, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)(i * 131 >> 7);
    d.put("f", std::string((size_t)5 << 20, 'x'));
    fd = nr_file_open_write(path.c_str(), 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(nr_file_write_all(fd, big.data(), big.size()), 0);
    close(fd);
    EXPECT_EQ(contents(path), big);
}
