// Test entry: every test runs with HOME inside a temporary sandbox and with
// the runtime's switches cleared, whatever the calling environment holds.
#include "nr_test_util.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Empty until main has made the folder; a path built from it earlier would start at the filesystem
// root, such as /t1.
std::string gSandbox;
int gSeq = 0;
}

const std::string &nr_test_sandbox()
{
    return gSandbox;
}

std::string nr_test_mkdtemp()
{
    // Counting up before use gives t1, then t2; a number is not reused after its folder is
    // removed.
    std::string p = gSandbox + "/t" + std::to_string(++gSeq);
    mkdir(p.c_str(), 0700);
    return p;
}

void nr_test_rmtree(const std::string &path)
{
    DIR *d = opendir(path.c_str());
    if (d) {
        while (struct dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            std::string child = path + "/" + name;
            struct stat st;
            // lstat does not follow links, so a symlink to a folder is unlinked here and the
            // folder it points to keeps its contents.
            if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                nr_test_rmtree(child);
            else
                unlink(child.c_str());
        }
        closedir(d);
    }
    // Must come last, since rmdir only takes an empty folder.
    rmdir(path.c_str());
}

int main(int argc, char **argv)
{
    char tmpl[] = "/tmp/nr_test_XXXXXX";
    const char *root = mkdtemp(tmpl);
    if (!root)
        return 2;
    gSandbox = root;
    std::string home = gSandbox + "/home";
    mkdir(home.c_str(), 0700);
    // The final 1 replaces a HOME that is already set.
    setenv("HOME", home.c_str(), 1);
    unsetenv("NARV_DIAG_DIR");
    unsetenv("NARV_DIAG");
    unsetenv("NR_EMU_GARBAGE");

    testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    // The result is already held in rc, so cleanup cannot change the exit status.
    nr_test_rmtree(gSandbox);
    return rc;
}
