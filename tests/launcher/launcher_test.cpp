// The uninstall launcher, run through builds whose shell and script paths
// point into the build tree.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

const std::string kDir = LAUNCHER_TEST_DIR;
const std::string kBin = LAUNCHER_BIN_DIR;

std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct RunResult {
    int status = -1;
    std::string err;
};

// Runs a launcher build with extra arguments and one extra environment entry.
RunResult run(const std::string &exe, const std::vector<std::string> &extra_args, const std::string &env_kv)
{
    std::vector<std::string> args = { exe };
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char **e = environ; *e; ++e) envs.push_back(*e);
    envs.push_back(env_kv);
    std::vector<char *> envp;
    for (auto &e : envs) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    std::string errfile = kDir + "/stderr." + std::to_string(getpid()) + ".txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    RunResult r;
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) {
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    r.err = slurp(errfile);
    std::remove(errfile.c_str());
    return r;
}

class Launcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The stand-in scripts are written by the build; each test process
        // records into files of its own.
        std::string tag = std::to_string(getpid());
        record_ = kDir + "/record." + tag + ".txt";
        std::remove(record_.c_str());
        setenv("NARV_TEST_RECORD", record_.c_str(), 1);
    }
    void TearDown() override { std::remove(record_.c_str()); }
    std::string record_;
};

TEST_F(Launcher, ScriptReceivesOnlyUninstallAndTheEnvironment)
{
    RunResult r = run(kBin + "/uninstall_t_script", { "--force", "extra arg", "-x" }, "NARV_TEST_MARK=kept");
    // The script's own exit status comes back: the launcher became the shell.
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(slurp(record_), "argc=1\narg=uninstall\nenv=kept\n");
}

TEST_F(Launcher, ShellGetsFixedArgumentVector)
{
    RunResult r = run(kBin + "/uninstall_t_shell", { "ignored" }, "NARV_TEST_MARK=x");
    EXPECT_EQ(r.status, 0);
    // fake-bash is a script, so $0 is its path; the remaining vector is fixed.
    EXPECT_EQ(slurp(record_), "argv0=" + kDir + "/fake-bash\narg=" + kDir + "/bin/narv-orvanta-ui\narg=uninstall\n");
}

TEST_F(Launcher, MissingShellExits127Silently)
{
    RunResult r = run(kBin + "/uninstall_t_noshell", { "a", "b" }, "NARV_TEST_MARK=x");
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.err, "");
}

TEST_F(Launcher, MissingScriptIsReportedByTheShell)
{
    RunResult r = run(kBin + "/uninstall_t_noscript", {}, "NARV_TEST_MARK=x");
    // bash's own status for a script it cannot open, and its own message.
    EXPECT_EQ(r.status, 127);
    EXPECT_NE(r.err.find("missing-ui"), std::string::npos) << r.err;
}

TEST(LauncherProduct, NamesTheInstallerScript)
{
    // The shipped build is never run here; check what it would start.
    std::string bin = slurp(kBin + "/uninstall");
    ASSERT_FALSE(bin.empty());
    EXPECT_NE(bin.find("/Library/Application Support/NARV Orvanta/bin/narv-orvanta-ui"), std::string::npos);
    EXPECT_NE(bin.find("/bin/bash"), std::string::npos);
}

} // namespace
