// Programs run for real: what the child got (arguments, environment, directory, descriptors,
// session, priority, ids) is read from its own /proc entries by a small shell script.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/kept_descriptors.h"
#include "support/child_syslog.h"
#include "support/temp_dir.h"
#include "vorlc/error.h"
#include "vorlc/proc.h"

using testsupport::ChildResult;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::RunInChild;
using testsupport::SharedTempDir;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

constexpr int kExecSet = 0xBB; // the set of VORLCProcExec
constexpr int kCopySet = 0xAB; // the same without the change into "/"

// Records the state of the shell that runs it ($$, the program itself) into the directory $1,
// with external programs only, so that the shell's own descriptors stay as they were. With $2
// "wait" it first waits for the file "go" there. "done" is made last.
constexpr char kProbeScript[] =
    "p=$$; d=$1\n"
    "if [ \"$2\" = wait ]; then while [ ! -e $d/go ]; do /bin/sleep 0.01; done; fi\n"
    "for f in cmdline environ stat status; do /bin/cp /proc/$p/$f $d/$f; done\n"
    "/usr/bin/find /proc/$p/fd -mindepth 1 -fprintf $d/fds '%f %l\\n'\n"
    "/usr/bin/find /proc/$p/cwd -maxdepth 0 -fprintf $d/cwd '%l'\n"
    "/usr/bin/touch $d/done\n";

std::vector<std::string> SplitNul(const std::string &text)
{
    std::vector<std::string> items;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, '\0'))
        items.push_back(item);
    return items;
}

struct ChildState {
    std::vector<std::string> argv, env;
    std::string cwd;
    std::map<int, std::string> fds;
    long pid = 0, ppid = 0, sid = 0, nice = 0;
    std::string uids, gids; // "real effective saved fs"
};

ChildState ReadState(const std::string &dir)
{
    ChildState s;
    s.argv = SplitNul(ReadFile(dir + "/cmdline"));
    s.env = SplitNul(ReadFile(dir + "/environ"));
    s.cwd = ReadFile(dir + "/cwd");
    std::istringstream fds(ReadFile(dir + "/fds"));
    int fd;
    std::string target;
    while (fds >> fd >> target)
        s.fds[fd] = target;
    std::string stat = ReadFile(dir + "/stat");
    if (size_t end = stat.rfind(") "); end != std::string::npos) {
        std::istringstream fields(stat.substr(end + 2));
        std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
        if (f.size() > 16) { // from field 3 (state) on
            s.ppid = std::stol(f[1]);
            s.sid = std::stol(f[3]);
            s.nice = std::stol(f[16]);
        }
        s.pid = std::stol(stat);
    }
    std::istringstream status(ReadFile(dir + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Uid:"))
            s.uids = line.substr(5);
        if (line.starts_with("Gid:"))
            s.gids = line.substr(5);
    }
    for (auto *ids : {&s.uids, &s.gids})
        std::replace(ids->begin(), ids->end(), '\t', ' ');
    return s;
}

bool WaitFor(const std::string &path)
{
    for (int i = 0; i < 1000 && !Exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Exists(path);
}

std::string FdTarget(int fd)
{
    char target[PATH_MAX];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    return n < 0 ? "" : std::string(target, static_cast<size_t>(n));
}

// A scratch directory that every user may write into (the probe may run as another user).
struct OpenDir {
    std::string operator/(const std::string &name) const { return dir / name; }
    SharedTempDir dir{0777};
};

// The caller's surroundings that the set-up flags change: a directory of its own, a variable
// besides PATH, priority 5 and a descriptor without close-on-exec. Put back afterwards.
class ProcExec : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(getcwd(oldCwd_, sizeof oldCwd_), nullptr);
        ASSERT_EQ(chdir(cwd_.path().c_str()), 0);
        setenv("PROC_TEST_MARK", "1", 1);
        oldNice_ = getpriority(PRIO_PROCESS, 0);
        setpriority(PRIO_PROCESS, 0, 5);
        extraFd_ = open(cwd_.path().c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GT(extraFd_, 2);
    }
    void TearDown() override
    {
        close(extraFd_);
        setpriority(PRIO_PROCESS, 0, oldNice_);
        unsetenv("PROC_TEST_MARK");
        if (chdir(oldCwd_) != 0)
            ADD_FAILURE() << "cannot return to " << oldCwd_;
    }

    TempDir cwd_;
    OpenDir out_;
    char oldCwd_[PATH_MAX] = {};
    int oldNice_ = 0;
    int extraFd_ = -1;
};

TEST_F(ProcExec, EachSetUpFlagShapesTheChild)
{
    const std::string path = getenv("PATH") ? getenv("PATH") : "";
    struct Case {
        const char *name;
        int flags;
        bool inRoot, pathOnly, nullStdio, ownSession, extraClosed, niceZero;
    } cases[] = {
        {"none", 0, false, false, false, false, false, false},
        {"exec set", kExecSet, true, true, true, true, false, true},
        {"copy set", kCopySet, false, true, true, true, false, true},
        {"close fds", PROC_FORK_CLOSE_FDS, false, false, false, false, true, false},
        {"null stdio and close fds", PROC_FORK_NULL_STDIO | PROC_FORK_CLOSE_FDS, false, false, true, false, true, false},
        {"chdir root", PROC_FORK_CHDIR_ROOT, true, false, false, false, false, false},
        {"path only", PROC_FORK_PATH_ONLY, false, true, false, false, false, false},
        {"setsid", PROC_FORK_SETSID, false, false, false, true, false, false},
        {"nice zero", PROC_FORK_NICE_ZERO, false, false, false, false, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        OpenDir out;
        ASSERT_EQ(VORLCProcExecl("/bin/sh", c.flags, "-c", kProbeScript, "probe", (out / "").c_str(), nullptr), 0);
        ChildState s = ReadState(out / "");
        EXPECT_EQ(s.argv, (std::vector<std::string>{"/bin/sh", "-c", kProbeScript, "probe", out / ""}));
        EXPECT_EQ(s.cwd, c.inRoot ? "/" : cwd_.path());
        if (c.pathOnly)
            EXPECT_EQ(s.env, std::vector<std::string>{"PATH=" + path});
        else
            EXPECT_NE(std::find(s.env.begin(), s.env.end(), "PROC_TEST_MARK=1"), s.env.end());
        for (int fd : {0, 1, 2})
            EXPECT_EQ(s.fds[fd], c.nullStdio ? "/dev/null" : FdTarget(fd)) << fd;
        EXPECT_EQ(s.fds.count(extraFd_), c.extraClosed ? 0u : 1u);
        EXPECT_EQ(s.sid, c.ownSession ? s.pid : getsid(0));
        EXPECT_EQ(s.nice, c.niceZero ? 0 : 5);
        EXPECT_EQ(s.ppid, getpid());
    }
}

// A descriptor of the library's own that a child goes on holding stays open across the closing of
// every descriptor from 3 up, and only while its number still names the file it was kept as; the
// descriptors around it are closed.
TEST_F(ProcExec, CloseFdsKeepsOnlyTheLibrarysOwnDescriptors)
{
    struct Case {
        const char *name;
        bool replaced, forgotten, kept, belowKept;
    } cases[] = {
        {"kept", false, false, true, false},
        {"its number now names another file", true, false, false, false},
        {"no longer kept", false, true, false, false},
        {"a lower one kept after it", false, false, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int below = open("/dev/null", O_RDONLY);
        int own = open(cwd_.path().c_str(), O_RDONLY | O_DIRECTORY);
        int above = open("/dev/null", O_RDONLY);
        ASSERT_TRUE(vorlc::KeepAcrossCloseAll(own));
        ASSERT_TRUE(!c.belowKept || vorlc::KeepAcrossCloseAll(below));
        if (c.replaced)
            dup2(above, own);
        if (c.forgotten)
            vorlc::ForgetKept(own);
        OpenDir out;
        EXPECT_EQ(VORLCProcExecl("/bin/sh", PROC_FORK_CLOSE_FDS, "-c", kProbeScript, "probe", (out / "").c_str(), nullptr),
                  0);
        ChildState s = ReadState(out / "");
        EXPECT_EQ(s.fds.count(own), c.kept ? 1u : 0u);
        EXPECT_EQ(s.fds.count(below), c.belowKept ? 1u : 0u);
        EXPECT_EQ(s.fds.count(extraFd_) + s.fds.count(above), 0u);
        for (int fd : {below, own})
            vorlc::ForgetKept(fd);
        for (int fd : {below, own, above})
            close(fd);
    }
}

TEST_F(ProcExec, KeepsNoEnvironmentWithoutPath)
{
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    unsetenv("PATH");
    int result = VORLCProcExecl("/bin/sh", PROC_FORK_PATH_ONLY, "-c", kProbeScript, "probe", (out_ / "").c_str(), nullptr);
    setenv("PATH", path.c_str(), 1);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(ReadState(out_ / "").env, std::vector<std::string>{});
}

TEST_F(ProcExec, ExecPassesArgumentsUpToTheFirstNull)
{
    // The probe's directory travels inside the script: the first NULL ends the arguments.
    std::string script = std::string(kProbeScript).replace(0, std::string("p=$$; d=$1").size(),
                                                           "p=$$; d=" + (out_ / ""));
    ASSERT_EQ(VORLCProcExec("/bin/sh", "-c", script.c_str(), nullptr, "never passed"), 0);
    ChildState s = ReadState(out_ / "");
    EXPECT_EQ(s.argv, (std::vector<std::string>{"/bin/sh", "-c", script}));
    EXPECT_EQ(s.cwd, "/");
}

TEST_F(ProcExec, RemovesATreeWithRm)
{
    TempDir tree;
    std::filesystem::create_directories(tree / "a/b");
    WriteFile(tree / "a/b/file", "x");
    EXPECT_EQ(VORLCProcExec("/bin/rm", "-rf", (tree / "a").c_str(), nullptr, nullptr), 0);
    EXPECT_FALSE(Exists(tree / "a"));
}

TEST_F(ProcExec, ResultIsTheProgramsExitStatus)
{
    struct Case {
        const char *path;
        const char *script;
        int result;
    } cases[] = {
        {"/bin/sh", "exit 0", 0},
        {"/bin/sh", "exit 3", 3},
        {"/bin/sh", "exit 255", 255},
        {"/no/such/program", "exit 0", 255}, // the child could not execute it
        {"relative/sh", "exit 0", 255},      // no search along PATH
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        VORLCErrSet(0, nullptr, 0);
        EXPECT_EQ(VORLCProcExecl(c.path, 0, "-c", c.script, nullptr), c.result);
        EXPECT_EQ(VORLCErrGet(), 0);
    }
}

TEST_F(ProcExec, ProgramKilledByASignalIsAFailure)
{
    EXPECT_EQ(VORLCProcExecl("/bin/sh", 0, "-c", "kill -9 $$", nullptr), -1);
    EXPECT_EQ(VORLCErrGet(), ERR_CHILD_FAILED);
    EXPECT_STREQ(VORLCErrGetFile(), "proc_execl");
}

// With children reaped by the system, the caller still gets the real status, and its SIGCHLD
// action is as it was afterwards.
TEST_F(ProcExec, ChildrenReapedBySystemAreStillWaitedFor)
{
    struct Case {
        const char *name;
        void (*handler)(int);
        int flags;
    } cases[] = {
        {"SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT},
        {"SIG_IGN", SIG_IGN, 0},
        {"both", SIG_IGN, SA_NOCLDWAIT},
        {"SIG_IGN as sa_sigaction", SIG_IGN, SA_SIGINFO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct sigaction sa = {}, old = {}, after = {};
        sa.sa_handler = c.handler;  // with SA_SIGINFO read as sa_sigaction, which shares its place
        sa.sa_flags = c.flags;
        ASSERT_EQ(sigaction(SIGCHLD, &sa, &old), 0);
        int result = VORLCProcExecl("/bin/sh", 0, "-c", "exit 7", nullptr);
        int detached = VORLCProcForkEx(PROC_FORK_DETACH | PROC_FORK_NULL_STDIO);
        if (detached == 0)
            _exit(0);
        sigaction(SIGCHLD, &old, &after);
        EXPECT_EQ(result, 7);
        EXPECT_EQ(detached, 1);
        EXPECT_EQ(after.sa_flags & (SA_NOCLDWAIT | SA_SIGINFO), c.flags);
        EXPECT_EQ(after.sa_handler, c.handler);
    }
}

// A child reaped by someone else (here a signal handler of the caller) left no status: that is no
// success.
TEST(ProcExecReaped, ChildReapedByAnotherIsAFailure)
{
    ChildResult r = RunInChild([](std::string &out) {
        struct sigaction sa = {};
        sa.sa_handler = [](int) { waitpid(-1, nullptr, 0); };
        sigaction(SIGUSR1, &sa, nullptr); // no SA_RESTART: the caller's wait is interrupted
        int result = VORLCProcExecl("/bin/sh", 0, "-c", "kill -USR1 $PPID; exec /bin/sleep 0.2", nullptr);
        out = std::to_string(result) + " " + std::to_string(VORLCErrGet());
        return 0;
    });
    EXPECT_EQ(r.output, "-1 " + std::to_string(ERR_CHILD_FAILED));
}

TEST_F(ProcExec, DetachedProgramIsNotWaitedForAndRunsInASessionOfItsOwn)
{
    ASSERT_EQ(VORLCProcExecl("/bin/sh", PROC_FORK_DETACH | PROC_FORK_SETSID | PROC_FORK_NULL_STDIO, "-c", kProbeScript,
                             "probe", (out_ / "").c_str(), "wait", nullptr),
              0);
    // Returned while the program still waits for its go.
    EXPECT_FALSE(Exists(out_ / "done"));
    WriteFile(out_ / "go", "");
    ASSERT_TRUE(WaitFor(out_ / "done"));
    ChildState s = ReadState(out_ / "");
    EXPECT_NE(s.ppid, getpid()); // an orphan, not the caller's child
    EXPECT_EQ(s.sid, s.pid);
    EXPECT_EQ(s.fds[1], "/dev/null");
}

// The program is a copy of cp that copies its own status out (a shell would give up an
// effective-only identity by itself).
TEST_F(ProcExec, ProgramRunsAsTheOwnerOfItsExecutable)
{
    passwd *bin = getpwnam("bin");
    if (geteuid() != 0 || !bin)
        GTEST_SKIP() << "needs root and the user bin";
    std::string cp = out_ / "cp";
    std::filesystem::copy_file("/bin/cp", cp);
    struct Case {
        gid_t group;
        const char *uids, *gids;
    } cases[] = {
        {bin->pw_gid, "2 2 2 2", "2 2 2 2"}, // complete switch
        // Group 1: effective ids only, with bin's own group; the real ids stay root (exec makes the
        // saved ids the effective ones).
        {1, "0 2 2 2", "0 2 2 2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.group);
        ASSERT_EQ(chown(cp.c_str(), bin->pw_uid, c.group), 0);
        OpenDir out;
        ASSERT_EQ(VORLCProcExecl(cp.c_str(), PROC_EXEC_AS_OWNER, "/proc/self/status", (out / "status").c_str(), nullptr), 0);
        ChildState s = ReadState(out / "");
        EXPECT_EQ(s.uids, c.uids);
        EXPECT_EQ(s.gids, c.gids);
    }
    // An owner without a user record: the program does not run.
    ASSERT_EQ(chown(cp.c_str(), 54321, 0), 0);
    OpenDir out;
    EXPECT_EQ(VORLCProcExecl(cp.c_str(), PROC_EXEC_AS_OWNER, "/proc/self/status", (out / "status").c_str(), nullptr), 255);
    EXPECT_FALSE(Exists(out / "status"));
}

// In a child of its own: a user without root whose process limit is reached after limit - 1 more.
// The uid runs no other process here (each test its own), so that the count is exactly ours.
int WithProcessLimit(uid_t uid, rlim_t limit)
{
    rlimit rl = {limit, limit};
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0 ||
        setrlimit(RLIMIT_NPROC, &rl) != 0)
        return -1;
    return 0;
}

TEST(ProcForkFailure, EachRoutineRecordsItsCodeAndTheSigchldActionIsPutBack)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    ChildResult r = RunInChild([](std::string &out) {
        if (WithProcessLimit(54322, 1) != 0)
            return 1;
        struct sigaction sa = {};
        sa.sa_handler = SIG_DFL;
        sa.sa_flags = SA_NOCLDWAIT;
        sigaction(SIGCHLD, &sa, nullptr);
        auto record = [&](int result) {
            out += std::to_string(result) + " " + std::to_string(VORLCErrGet()) + "@" + VORLCErrGetFile() + " ";
        };
        record(VORLCProcForkEx(0));
        record(VORLCProcForkEx(PROC_FORK_DETACH));
        record(VORLCProcFork());
        record(VORLCProcExecl("/bin/true", 0, nullptr));
        sigaction(SIGCHLD, nullptr, &sa);
        out += (sa.sa_flags & SA_NOCLDWAIT) ? "kept" : "lost";
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "-1 38656@proc_fork -1 38656@proc_fork -1 38656@proc_fork_close_io -1 10752@proc_execl kept");
    std::vector<std::string> errors = r.Logged(LOG_USER, LOG_ERR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("proc_fork_close_io:")) << errors[0];
    EXPECT_TRUE(errors[0].ends_with(" fork error, errno=Resource temporarily unavailable")) << errors[0];
}

TEST(ProcForkFailure, DetachingForkThatFailsInTheChildIsAFailure)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    ChildResult r = RunInChild([](std::string &out) {
        if (WithProcessLimit(54323, 2) != 0) // the first child counts; the second fork fails
            return 1;
        VORLCErrSet(0, nullptr, 0);
        int forked = VORLCProcForkEx(PROC_FORK_DETACH);
        if (forked == 0)
            _exit(0); // never reached: the grandchild is not made
        out = std::to_string(forked) + " " + std::to_string(VORLCErrGet()); // the first fork worked
        int result = VORLCProcExecl("/bin/true", PROC_FORK_DETACH, nullptr);
        out.append(" ").append(std::to_string(result)).append(" ").append(std::to_string(VORLCErrGet()));
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "-1 0 -1 " + std::to_string(ERR_CHILD_FAILED));
    std::vector<std::string> errors = r.Logged(LOG_USER, LOG_ERR);
    ASSERT_EQ(errors.size(), 2u);
    for (const auto &e : errors) {
        EXPECT_TRUE(e.starts_with("proc_fork:")) << e;
        EXPECT_TRUE(e.ends_with(" Failed to fork(). errno=[11/Resource temporarily unavailable]")) << e;
    }
}

TEST(ProcFork, ChildHasItsStandardStreamsOnDevNull)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = VORLCProcFork();
    if (pid == 0) {
        std::string targets = FdTarget(0) + " " + FdTarget(1) + " " + FdTarget(2);
        (void)!write(fds[1], targets.data(), targets.size());
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    close(fds[1]);
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "/dev/null /dev/null /dev/null");
}

TEST(ProcIsAlive, AnswersForProcessesNotForGroups)
{
    EXPECT_EQ(VORLCProcIsAlive(getpid()), 1);
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    waitpid(gone, nullptr, 0);
    EXPECT_EQ(VORLCProcIsAlive(gone), 0);
    EXPECT_EQ(VORLCProcIsAlive(0), 0);  // would be the caller's own process group
    EXPECT_EQ(VORLCProcIsAlive(-1), 0); // would be every process
}

TEST(ProcIsAlive, ProcessOfAnotherUserExists)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    ChildResult r = RunInChild([](std::string &out) {
        if (setresuid(65534, 65534, 65534) != 0)
            return 1;
        out = std::to_string(VORLCProcIsAlive(getppid())); // root's: kill answers EPERM
        return 0;
    });
    EXPECT_EQ(r.output, "1");
}

TEST(ProcPidFileRead, ReadsTheNumberOrZero)
{
    TempDir dir;
    struct Case {
        const char *content;
        int result;
    } cases[] = {
        {"1234\n", 1234}, {"77", 77}, {" 5 trailing", 5}, {"", 0}, {"abc\n", 0},
        {"-1\n", 0},      {"4294967295\n", 0},            {"2147483647\n", INT_MAX},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        WriteFile(dir / "pid", c.content);
        EXPECT_EQ(VORLCProcPidFileRead((dir / "pid").c_str()), c.result);
    }
    VORLCErrSet(0, nullptr, 0);
    EXPECT_EQ(VORLCProcPidFileRead((dir / "missing").c_str()), -1);
    EXPECT_EQ(VORLCProcPidFileRead(nullptr), -1);
    EXPECT_EQ(VORLCErrGet(), 0);
}

// Interrupted I/O: an interval timer interrupts a blocked call again and again; at its n-th
// signal the handler can make the call possible, feeding the reader or making room for the writer.
enum class Unblock { Never, FeedReader, DrainForWriter };
int gSignals = 0;
int gUnblockAt = 0;
Unblock gUnblock = Unblock::Never;
int gPipe[2] = {-1, -1};

void OnAlarm(int)
{
    ++gSignals;
    if (gUnblock == Unblock::Never && gSignals == 3) {
        // The calls give up after the third: slow the timer down, so that a slow test cannot
        // see a fourth signal, while a wrong fourth attempt is still interrupted (and counted).
        itimerval later = {{0, 0}, {1, 0}};
        setitimer(ITIMER_REAL, &later, nullptr);
    }
    if (gSignals != gUnblockAt)
        return;
    char buf[65536];
    if (gUnblock == Unblock::FeedReader)
        (void)!write(gPipe[1], "line\n", 5);
    else if (gUnblock == Unblock::DrainForWriter)
        (void)!read(gPipe[0], buf, sizeof buf);
}

class ProcIo : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pipe(gPipe), 0);
        gSignals = 0;
        struct sigaction sa = {};
        sa.sa_handler = OnAlarm; // no SA_RESTART
        sigaction(SIGALRM, &sa, &old_);
    }
    void TearDown() override
    {
        itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
        close(gPipe[0]);
        close(gPipe[1]);
    }
    void Interrupt(Unblock how, int at = 2)
    {
        gSignals = 0;
        gUnblock = how;
        gUnblockAt = at;
        itimerval every = {{0, 20000}, {0, 20000}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    void FillPipe()
    {
        fcntl(gPipe[1], F_SETFL, O_NONBLOCK);
        char buf[4096] = {};
        while (write(gPipe[1], buf, sizeof buf) > 0) {
        }
        fcntl(gPipe[1], F_SETFL, 0);
    }
    struct sigaction old_ = {};
};

TEST_F(ProcIo, ThreeInterruptionsGiveUpWithErrnoAsBefore)
{
    char buf[16];
    Interrupt(Unblock::Never);
    errno = ENOTTY;
    EXPECT_EQ(VORLCProcRead(gPipe[0], buf, sizeof buf), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(gSignals, 3);

    FILE *fp = fdopen(dup(gPipe[0]), "r");
    ASSERT_NE(fp, nullptr);
    Interrupt(Unblock::Never);
    errno = ENOTTY;
    EXPECT_EQ(VORLCProcFgets(buf, sizeof buf, fp), nullptr);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(gSignals, 3);
    fclose(fp);

    FillPipe();
    Interrupt(Unblock::Never);
    errno = ENOTTY;
    EXPECT_EQ(VORLCProcWrite(gPipe[1], "x", 1), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(gSignals, 3);
}

TEST_F(ProcIo, CallGoesThroughWhenPossibleBeforeTheThirdAttempt)
{
    char buf[16] = {};
    Interrupt(Unblock::FeedReader);
    EXPECT_EQ(VORLCProcRead(gPipe[0], buf, sizeof buf), 5);

    FILE *fp = fdopen(dup(gPipe[0]), "r");
    ASSERT_NE(fp, nullptr);
    Interrupt(Unblock::FeedReader);
    EXPECT_EQ(VORLCProcFgets(buf, sizeof buf, fp), buf);
    EXPECT_STREQ(buf, "line\n");
    fclose(fp);

    FillPipe();
    Interrupt(Unblock::DrainForWriter);
    EXPECT_EQ(VORLCProcWrite(gPipe[1], "x", 1), 1);
}

TEST(ProcIoArguments, BadArgumentsAreRefusedWithoutACall)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    char buf[8];
    FILE *fp = fdopen(fds[0], "r");
    struct Case {
        const char *name;
        std::function<bool()> refused;
        const char *module;
    } cases[] = {
        {"read negative fd", [&] { return VORLCProcRead(-1, buf, 1) == -1; }, "proc_read"},
        {"read NULL buffer", [&] { return VORLCProcRead(fds[0], nullptr, 1) == -1; }, "proc_read"},
        {"read count 0", [&] { return VORLCProcRead(fds[0], buf, 0) == -1; }, "proc_read"},
        {"write negative fd", [&] { return VORLCProcWrite(-1, "x", 1) == -1; }, "proc_write"},
        {"write NULL buffer", [&] { return VORLCProcWrite(fds[1], nullptr, 1) == -1; }, "proc_write"},
        {"write count 0", [&] { return VORLCProcWrite(fds[1], "x", 0) == -1; }, "proc_write"},
        {"fgets NULL buffer", [&] { return VORLCProcFgets(nullptr, 8, fp) == nullptr; }, "proc_fgets"},
        {"fgets NULL stream", [&] { return VORLCProcFgets(buf, 8, nullptr) == nullptr; }, "proc_fgets"},
        {"fgets size 0", [&] { return VORLCProcFgets(buf, 0, fp) == nullptr; }, "proc_fgets"},
        {"fgets size -1", [&] { return VORLCProcFgets(buf, -1, fp) == nullptr; }, "proc_fgets"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VORLCErrSet(0, nullptr, 0);
        EXPECT_TRUE(c.refused());
        EXPECT_EQ(VORLCErrGet(), ERR_BAD_PARAMETERS);
        EXPECT_STREQ(VORLCErrGetFile(), c.module);
    }
    // Nothing was written: a reader finds the pipe empty once it is closed.
    close(fds[1]);
    EXPECT_EQ(read(fds[0], buf, sizeof buf), 0);
    fclose(fp);
}

} // namespace
