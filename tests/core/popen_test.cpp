// Child-process streams: which of the child's streams reach the caller, the stream list, the
// child's status, and the fork-child handler of the list's lock.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "support/child_syslog.h"
#include "support/temp_dir.h"
#include "vorlc/error.h"
#include "vorlc/popen.h"

using testsupport::TempDir;

namespace {

std::string ReadAll(FILE *fp)
{
    std::string text;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        text.append(buf, n);
    return text;
}

// Output of a shell script run through the library's popen in mode, then ";status".
std::string RunScript(const char *mode, const char *script)
{
    FILE *fp = VORLCProcPopen("/bin/sh", mode, "-c", script, nullptr);
    if (!fp)
        return "no stream";
    std::string text = ReadAll(fp);
    return text + ";" + std::to_string(VORLCProcPclose(fp));
}

int OpenDescriptors()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dir && readdir(dir))
        ++count;
    if (dir)
        closedir(dir);
    return count;
}

TEST(Popen, ReadModesChooseWhichStreamsArrive)
{
    const char *script = "echo out; echo err >&2; echo out2; if read x; then echo stdin-not-empty; fi";
    EXPECT_EQ(RunScript("r", script), "out\nout2\n;0");
    EXPECT_EQ(RunScript("rE", script), "err\n;0");
    EXPECT_EQ(RunScript("rB", script), "out\nerr\nout2\n;0");
    EXPECT_EQ(RunScript("rEB", script), "out\nerr\nout2\n;0");  // the later letter counts
    EXPECT_EQ(RunScript("BrE", script), "err\n;0");
    EXPECT_EQ(RunScript("rre", "echo twice"), "twice\n;0");
}

TEST(Popen, WriteModeFeedsStandardInputAndDiscardsOutput)
{
    TempDir dir;
    std::string script = "cat > '" + (dir / "got") + "'; echo out; echo err >&2";
    FILE *fp = VORLCProcPopen("/bin/sh", "wB", "-c", script.c_str(), nullptr);
    ASSERT_NE(fp, nullptr);
    fputs("line one\nline two\n", fp);
    EXPECT_EQ(VORLCProcPclose(fp), 0);
    EXPECT_EQ(testsupport::ReadFile(dir / "got"), "line one\nline two\n");
}

TEST(Popen, BadModesFailWithoutCreatingAPipe)
{
    int before = OpenDescriptors();
    for (const char *mode : {"rw", "", "e", "B", "rx", "wr", "r ", "R"}) {
        VORLCErrSet(0, nullptr, 0);
        EXPECT_EQ(VORLCProcPopen("/bin/true", mode, nullptr), nullptr) << mode;
        EXPECT_EQ(VORLCErrGet(), ERR_BAD_PARAMETERS) << mode;
    }
    EXPECT_EQ(OpenDescriptors(), before);
    char *argv[] = {nullptr};
    EXPECT_EQ(VORLCProcPopen(nullptr, "r", nullptr), nullptr);
    EXPECT_EQ(VORLCProcPopen("/bin/true", nullptr, nullptr), nullptr);
    EXPECT_EQ(VORLCProcPopenArgv("/bin/true", "r", nullptr), nullptr);
    EXPECT_EQ(VORLCProcPopenArgv(nullptr, "r", argv), nullptr);
    EXPECT_EQ(VORLCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_STREQ(VORLCErrGetFile(), "proc_popen");
}

TEST(Popen, ArgumentVectorReachesTheProgramAsGiven)
{
    char arg0[] = "named-zero", dashc[] = "-c", script[] = "echo \"$0|$1|$2\"", one[] = "a b", two[] = "";
    char *argv[] = {arg0, dashc, script, one, two, nullptr};
    FILE *fp = VORLCProcPopenArgv("/bin/sh", "r", argv);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(ReadAll(fp), "a b||\n");
    EXPECT_EQ(VORLCProcPclose(fp), 0);
    // With the list form argv[0] is the path itself.
    EXPECT_EQ(RunScript("r", "echo \"$0\""), "/bin/sh\n;0");
}

TEST(Popen, StatusOfTheChildIsTheRawWaitStatus)
{
    EXPECT_EQ(RunScript("r", "exit 1"), ";256");
    FILE *fp = VORLCProcPopen("/nonexistent/program", "r", nullptr);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(ReadAll(fp), "");
    int status = VORLCProcPclose(fp);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 127);
    EXPECT_EQ(RunScript("r", "kill -KILL $$"), ";" + std::to_string(SIGKILL));
}

TEST(Popen, CloseOfAForeignStreamFailsAndLeavesItOpen)
{
    TempDir dir;
    testsupport::WriteFile(dir / "f", "x");
    FILE *fp = fopen((dir / "f").c_str(), "r");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(VORLCProcPclose(fp), -1);
    EXPECT_EQ(VORLCErrGet(), ERR_NOT_LIBRARY_POPEN);
    EXPECT_EQ(fgetc(fp), 'x');  // still open
    fclose(fp);
    EXPECT_EQ(VORLCProcPclose(nullptr), -1);
    EXPECT_EQ(VORLCErrGet(), ERR_BAD_PARAMETERS);
}

TEST(Popen, AChildThatCanNoLongerBeWaitedForIsAFailure)
{
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &old);  // the system reaps children by itself
    FILE *fp = VORLCProcPopen("/bin/sh", "r", "-c", "exit 3", nullptr);
    ASSERT_NE(fp, nullptr);
    ReadAll(fp);
    usleep(100 * 1000);
    VORLCErrSet(0, nullptr, 0);
    int status = VORLCProcPclose(fp);
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(VORLCErrGet(), ERR_NOT_LIBRARY_POPEN);
}

TEST(Popen, ASecondChildDoesNotHoldTheFirstStream)
{
    TempDir dir;
    std::string script = "cat > '" + (dir / "got") + "'";
    FILE *first = VORLCProcPopen("/bin/sh", "w", "-c", script.c_str(), nullptr);
    ASSERT_NE(first, nullptr);
    FILE *second = VORLCProcPopen("/bin/sleep", "r", "2", nullptr);
    ASSERT_NE(second, nullptr);
    fputs("data", first);
    // The first child ends as soon as the caller closes its stream, not when the second ends.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VORLCProcPclose(first), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(testsupport::ReadFile(dir / "got"), "data");
    EXPECT_EQ(VORLCProcPclose(second), 0);
}

TEST(Popen, CallersEndIsInheritedByLaterProgramsUnlessE)
{
    for (const char *mode : {"r", "re"}) {
        FILE *fp = VORLCProcPopen("/bin/true", mode, nullptr);
        ASSERT_NE(fp, nullptr);
        int flags = fcntl(fileno(fp), F_GETFD);
        EXPECT_EQ((flags & FD_CLOEXEC) != 0, mode[1] == 'e') << mode;
        VORLCProcPclose(fp);
    }
}

TEST(Popen, CallerWithoutStandardInputAndOutputStillGetsTheOutput)
{
    testsupport::ChildResult r = testsupport::RunInChild([](std::string &out) {
        int keep = dup(STDOUT_FILENO);
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        FILE *fp = VORLCProcPopen("/bin/sh", "r", "-c", "echo hi; cat; echo end", nullptr);
        if (!fp)
            return 1;
        out = std::to_string(fileno(fp)) + ":" + ReadAll(fp);
        out += ";" + std::to_string(VORLCProcPclose(fp));
        dup2(keep, STDOUT_FILENO);
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "0:hi\nend\n;0");
}

TEST(Popen, OwnerOfTheExecutableRunsItWithP)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    std::string id = dir / "id";
    ASSERT_EQ(system(("cp /usr/bin/id '" + id + "'").c_str()), 0);
    ASSERT_EQ(chown(id.c_str(), 1, 1), 0);  // daemon
    ASSERT_EQ(chmod(id.c_str(), 0755), 0);
    FILE *fp = VORLCProcPopen(id.c_str(), "rp", "-u", nullptr);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(ReadAll(fp), "1\n");
    EXPECT_EQ(VORLCProcPclose(fp), 0);
    fp = VORLCProcPopen(id.c_str(), "r", "-u", nullptr);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(ReadAll(fp), "0\n");
    EXPECT_EQ(VORLCProcPclose(fp), 0);
}

TEST(Popen, EveryForkedChildStartsWithTheListLockFree)
{
    VORLCProcPopenLock();
    pid_t pid = fork();
    if (pid == 0) {
        alarm(5);  // a held lock would spin until then
        FILE *fp = VORLCProcPopen("/bin/true", "r", nullptr);
        _exit(fp && VORLCProcPclose(fp) == 0 ? 0 : 1);
    }
    VORLCProcPopenUnlock();
    ASSERT_GT(pid, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
