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
#include <thread>
#include <vector>

#include "support/child_syslog.h"
#include "support/temp_dir.h"
#include "vorlc/error.h"
#include "vorlc/popen.h"
#include "vorlc/proc.h"

using testsupport::ChildResult;
using testsupport::RunInChild;
using testsupport::SharedTempDir;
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

TEST(Popen, StreamsNotHandedOverGoToDevNullNotToTheCallers)
{
    // The caller's own three streams are a file with content, so a stream the child inherited
    // from it would show as that file.
    TempDir dir;
    std::string callers = dir / "callers", seen = dir / "seen";
    testsupport::WriteFile(callers, "caller's input\n");
    struct Case {
        const char *mode;
        const char *streams;  // the child's descriptors 0, 1 and 2
    } cases[] = {
        {"r", "/dev/null pipe /dev/null"},
        {"rE", "/dev/null /dev/null pipe"},
        {"rB", "/dev/null pipe pipe"},
        {"w", "pipe /dev/null /dev/null"},
        {"wE", "pipe /dev/null /dev/null"},
    };
    std::string script = "l=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo $l > '" + seen + "'";
    int saved[3];
    for (int fd = 0; fd < 3; ++fd)
        saved[fd] = dup(fd);
    int file = open(callers.c_str(), O_RDWR);
    ASSERT_GE(file, 3);
    std::vector<std::string> got;
    for (const auto &c : cases) {
        for (int fd = 0; fd < 3; ++fd)
            dup2(file, fd);
        FILE *fp = VORLCProcPopen("/bin/sh", c.mode, "-c", script.c_str(), nullptr);
        int status = fp ? VORLCProcPclose(fp) : -1;
        for (int fd = 0; fd < 3; ++fd)
            dup2(saved[fd], fd);
        std::string text = testsupport::ReadFile(seen);
        for (size_t at; (at = text.find("pipe:[")) != std::string::npos;)
            text.erase(at + 4, text.find(']', at) - at - 3);
        got.push_back(std::string(c.mode) + ":" + std::to_string(status) + ":" + text);
    }
    close(file);
    for (int fd : saved)
        close(fd);
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], std::string(cases[i].mode) + ":0:" + cases[i].streams + "\n");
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
    EXPECT_EQ(RunScript("r", "kill -KILL $$"), std::string(";").append(std::to_string(SIGKILL)));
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

TEST(Popen, ChildStatusSurvivesAnIgnoredSigchld)
{
    // Inherited so from a service manager: the system would reap children by itself.
    for (int flags : {0, SA_NOCLDWAIT}) {
        SCOPED_TRACE(flags);
        struct sigaction ignore = {}, old = {}, after = {};
        ignore.sa_handler = flags ? SIG_DFL : SIG_IGN;
        ignore.sa_flags = flags;
        sigaction(SIGCHLD, &ignore, &old);
        FILE *fp = VORLCProcPopen("/bin/sh", "r", "-c", "exit 3", nullptr);
        ASSERT_NE(fp, nullptr);
        ReadAll(fp);
        usleep(100 * 1000);  // the child has ended before the close
        int status = VORLCProcPclose(fp);
        sigaction(SIGCHLD, &old, &after);
        EXPECT_EQ(status, 3 << 8);
        // The caller's action is back once no stream is open.
        EXPECT_EQ(after.sa_handler, ignore.sa_handler);
        EXPECT_EQ(after.sa_flags & SA_NOCLDWAIT, flags);
    }
}

// Callers with their own SIGCHLD arrangements, while the library holds its children waitable (a
// stream open, a program run): each keeps what it set up, and gets its own child's real status.
void CallersHandler(int) {}

TEST(ChildWaitGuard, HandlerInstalledWhileAStreamIsOpenSurvivesTheClose)
{
    ChildResult r = RunInChild([](std::string &out) {
        signal(SIGCHLD, SIG_IGN);
        FILE *fp = VORLCProcPopen("/bin/true", "r", nullptr);
        if (!fp)
            return 1;
        struct sigaction mine = {}, after = {};
        mine.sa_handler = CallersHandler;
        mine.sa_flags = SA_RESTART;
        sigaction(SIGCHLD, &mine, nullptr);
        ReadAll(fp);
        out = std::to_string(VORLCProcPclose(fp));
        sigaction(SIGCHLD, nullptr, &after);
        out += after.sa_handler == CallersHandler ? " caller's handler" : " replaced";
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "0 caller's handler");
}

TEST(ChildWaitGuard, CallerThatIgnoresSigchldIsLeftNoZombieOfItsOwn)
{
    // The library's child ends the caller's own child and waits until it is a zombie (or gone).
    const char *script = "kill -9 $0; while read -r s < /proc/$0/stat; do case $s in *') Z '*) break;; esac; done";
    for (bool stream : {true, false}) {
        SCOPED_TRACE(stream ? "stream" : "program run");
        ChildResult r = RunInChild([&](std::string &out) {
            signal(SIGCHLD, SIG_IGN);
            pid_t own = fork();
            if (own == 0) {
                pause();
                _exit(0);
            }
            std::string pid = std::to_string(own);
            int result = -2;
            if (!stream)
                result = VORLCProcExecl("/bin/sh", 0, "-c", script, pid.c_str(), nullptr);
            else if (FILE *fp = VORLCProcPopen("/bin/sh", "r", "-c", script, pid.c_str(), nullptr)) {
                ReadAll(fp);
                result = VORLCProcPclose(fp);
            }
            // A process of several threads (the child under an emulator) shows as a zombie before
            // its last thread is gone: it is reaped then, as the ignored action has it. A zombie
            // left to the caller stays for good.
            bool left = true;
            for (int i = 0; i < 500 && (left = kill(own, 0) == 0); ++i)
                usleep(10 * 1000);
            out = std::to_string(result) + (left ? " zombie left" : " nothing left");
            kill(own, SIGKILL);  // should the library's child not have ended it
            return 0;
        });
        EXPECT_EQ(r.output, "0 nothing left");
    }
}

// A child forked while its parent holds a stream open inherits the set-aside action, not the
// parent's stream: its own first program run leaves it with the ignored action it inherited.
TEST(ChildWaitGuard, ChildForkedWhileAStreamIsOpenGetsTheIgnoredActionBack)
{
    ChildResult r = RunInChild([](std::string &out) {
        signal(SIGCHLD, SIG_IGN);
        FILE *fp = VORLCProcPopen("/bin/true", "r", nullptr);
        if (!fp)
            return 1;
        pid_t child = fork();
        if (child == 0) {
            int result = VORLCProcExecl("/bin/true", 0, nullptr);
            struct sigaction after = {};
            sigaction(SIGCHLD, nullptr, &after);
            _exit(result == 0 && after.sa_handler == SIG_IGN ? 0 : 1);
        }
        int status = -1;
        waitpid(child, &status, 0);
        ReadAll(fp);
        out = std::to_string(status) + " " + std::to_string(VORLCProcPclose(fp));
        return 0;
    });
    EXPECT_EQ(r.output, "0 0");
}

// One pipe's ends, left open across exec, that a child's shell reads or writes through
// "/proc/self/fd" (the shell takes only one digit after "<&").
struct Gate {
    int fds[2] = {-1, -1};
    Gate() { (void)!pipe(fds); }
    ~Gate()
    {
        close(fds[0]);
        close(fds[1]);
    }
    std::string Reader() const { return std::to_string(fds[0]); }
    std::string Writer() const { return std::to_string(fds[1]); }
    void Open() const { (void)!write(fds[1], "\n", 1); }
};

TEST(ChildWaitGuard, StreamAndProgramRunInTwoThreadsEachGetTheirChildsStatus)
{
    // The one started first ends first, while the other's child still runs: whatever the first
    // puts back must not let the system reap the other's child.
    for (bool streamFirst : {true, false}) {
        SCOPED_TRACE(streamFirst ? "stream first" : "program run first");
        ChildResult r = RunInChild([&](std::string &out) {
            signal(SIGCHLD, SIG_IGN);
            Gate started, runEnds, streamEnds;
            int run = -2, stream = -2;
            std::thread runner;
            FILE *fp = nullptr;
            auto startRun = [&] {
                runner = std::thread([&] {
                    run = VORLCProcExecl("/bin/sh", 0, "-c", "echo > /proc/self/fd/$0; read x < /proc/self/fd/$1",
                                         started.Writer().c_str(), runEnds.Reader().c_str(), nullptr);
                });
                char c;
                (void)!read(started.fds[0], &c, 1);
            };
            auto endRun = [&] {
                runEnds.Open();
                runner.join();
            };
            auto endStream = [&] {
                streamEnds.Open();
                ReadAll(fp);
                stream = VORLCProcPclose(fp);
            };
            auto openStream = [&] {
                fp = VORLCProcPopen("/bin/sh", "r", "-c", "read x < /proc/self/fd/$0", streamEnds.Reader().c_str(),
                                    nullptr);
            };
            if (streamFirst) {
                openStream();
                startRun();
                endStream();
                endRun();
            } else {
                startRun();
                openStream();
                endRun();
                endStream();
            }
            out = "run=" + std::to_string(run) + " stream=" + std::to_string(stream);
            return 0;
        });
        EXPECT_EQ(r.output, "run=0 stream=0");
    }
}

TEST(Popen, AChildThatCanNoLongerBeWaitedForIsAFailure)
{
    FILE *fp = VORLCProcPopen("/bin/sh", "r", "-c", "exit 3", nullptr);
    ASSERT_NE(fp, nullptr);
    ReadAll(fp);
    ASSERT_GT(waitpid(-1, nullptr, 0), 0);  // someone else reaps it
    VORLCErrSet(0, nullptr, 0);
    EXPECT_EQ(VORLCProcPclose(fp), -1);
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
        out.append(";").append(std::to_string(VORLCProcPclose(fp)));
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
    SharedTempDir dir(0755);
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
