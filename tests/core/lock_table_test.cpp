/*
 * Tests a table of lock-file rows, one table per thread, each row holding a path, a bit, a FILE
 * pointer and two counters. The tests check the fixed row contents, that CloseAll closes open
 * files and clears only the first counter, and that a failed close is reported. They also check
 * that a forked child and an exiting thread drop their lock files, and how the table is set up at
 * program load. Helpers read /proc links to see whether a descriptor is still open in a process.
 * They run a separate probe program through fork and exec, adding its exit status to its output.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "support/child_syslog.h"
#include "support/temp_dir.h"
#include "vorlc/error.h"
#include "vorlc/lock_table.h"

using testsupport::ChildResult;
using testsupport::RunInChild;
using testsupport::TempDir;

namespace {

// Where descriptor fd of process pid points, "" when it is not open.
std::string FdTarget(pid_t pid, int fd)
{
    // The /proc/<pid>/fd/<fd> symlink names the file that a descriptor has open.
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    char target[PATH_MAX];
    // readlink does not add a NUL, so the target is built from its length n; the link fails for a
    // closed descriptor, giving "".
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n < 0 ? "" : std::string(target, static_cast<size_t>(n));
}

// The rows of the table of a thread that never used it, one line each.
std::string FreshTableRows()
{
    // Stays "no table" if the fresh thread gets no table.
    std::string rows = "no table";
    // A new thread is used so that no earlier test has touched its table.
    std::thread([&] {
        FILE_LOCK_TABLE *pTable = VORLCFileLockTableGet();
        if (!pTable)
            return;
        rows.clear();
        char row[80];
        for (const FILE_LOCK_ENTRY &e : pTable->rgEntry) {
            // One line per row: the path, the bit in hex, and markers for an open file or any
            // nonzero counter.
            std::snprintf(row, sizeof row, "%s %X%s%s\n", e.szPath, e.bit, e.fp ? " open" : "",
                          e.nFirstCount || e.nSecondCount ? " counted" : "");
            rows += row;
        }
    }).join();
    return rows;
}

// Opens a scratch file into the row and sets its counters; returns the descriptor.
int OpenInto(FILE_LOCK_ENTRY &entry, const std::string &path, const char *mode = "w")
{
    entry.fp = fopen(path.c_str(), mode);
    // Nonzero markers that later checks look for, to see which counter a call clears.
    entry.nFirstCount = 3;
    entry.nSecondCount = 4;
    // -1 when fopen failed.
    return entry.fp ? fileno(entry.fp) : -1;
}

// Runs the probe program next to this test program; returns its standard output.
std::string RunProbe(const char *mode, bool exhaustKeys)
{
    // This program's own path; the probe is looked for in the same directory.
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : "";
    // If no '/' is found, rfind gives npos and npos + 1 wraps to 0, leaving just "core_probe".
    std::string probe = dir.substr(0, dir.rfind('/') + 1) + "core_probe";
    int fds[2];
    if (pipe(fds) != 0)
        return "";
    pid_t pid = fork();
    if (pid == 0) {
        // The probe's standard output goes into the pipe for the parent to read.
        dup2(fds[1], STDOUT_FILENO);
        if (exhaustKeys)
            setenv("CORE_PROBE_EXHAUST_KEYS", "1", 1);
        execl(probe.c_str(), probe.c_str(), mode, static_cast<char *>(nullptr));
        // Exits at once if exec fails, without running this program's exit handlers in the child.
        _exit(127);
    }
    // The parent closes its write end so that read sees end of file once the probe exits.
    close(fds[1]);
    std::string out;
    char buf[512];
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // -1 stands for a probe that did not exit normally.
    return out + "exit=" + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "\n";
}

TEST(LockTable, HoldsTheLibrarysLockFilesInTheirFixedOrder)
{
    // Every row in table order, ending with a row whose path is empty and bit is 0; no row of a
    // fresh table is open or counted.
    EXPECT_EQ(FreshTableRows(), "/run/zovisdk/lock/lock_zoviinfo 800\n"
                    "/run/zovisdk/lock/lock_pw 10\n"
                    "/run/zovisdk/lock/lock_gr 20\n"
                    "/run/zovisdk/lock/lock_rc 80\n"
                    "/run/zovisdk/lock/lock_host 100\n"
                    "/run/zovisdk/lock/lock_smb 40\n"
                    "/run/zovisdk/lock/lock_exports 200\n"
                    "/run/zovisdk/lock/lock_nw 400\n"
                    "/run/zovisdk/lock/lock_apple 1000\n"
                    "/run/zovisdk/lock/lock_snmp 2000\n"
                    "/run/zovisdk/lock/lock_win 4000\n"
                    "/run/zovisdk/lock/lock_tapebkp 8000\n"
                    "/run/zovisdk/lock/lock_connect 10000\n"
                    "/run/zovisdk/lock/lock_usbidmap 20000\n"
                    "/run/zovisdk/lock/lock_duseruid 40000\n"
                    "/run/zovisdk/lock/lock_dusergid 80000\n"
                    "/run/zovisdk/lock/lock_fstab 100000\n"
                    "/run/zovisdk/lock/lock_hotswap 200000\n"
                    "/run/zovisdk/lock/lock_space 400000\n"
                    "/run/zovisdk/lock/lock_ttys1 800000\n"
                    "/run/zovisdk/lock/lock_srvmgr 1000000\n"
                    "/run/zovisdk/lock/lock_zovimount 2000000\n"
                    "/run/zovisdk/lock/lock_lunbkptask 4000000\n"
                    "/run/zovisdk/lock/lock_lunbkp_env 8000000\n"
                    "/run/zovisdk/lock/lock_pkg 10000000\n"
                    "/run/zovisdk/lock/lock_ftp_currlog 20000000\n"
                    "/run/zovisdk/lock/lock_sshd_refernce 40000000\n"
                    "/run/zovisdk/lock/lock_sftp_currlog 80000000\n"
                    " 0\n");
}

// Repeated calls in one thread give the same table; another thread gets a different one.
TEST(LockTable, EachThreadHasOneTableOfItsOwn)
{
    FILE_LOCK_TABLE *pMain = VORLCFileLockTableGet();
    ASSERT_NE(pMain, nullptr);
    EXPECT_EQ(VORLCFileLockTableGet(), pMain);
    FILE_LOCK_TABLE *pOther[2] = {};
    std::thread([&] {
        pOther[0] = VORLCFileLockTableGet();
        pOther[1] = VORLCFileLockTableGet();
    }).join();
    EXPECT_NE(pOther[0], nullptr);
    EXPECT_NE(pOther[0], pMain);
    EXPECT_EQ(pOther[0], pOther[1]);
}

// CloseAll succeeds in a thread with no table yet, and afterwards the thread has one.
TEST(LockTable, CloseAllInAThreadWithoutTableCreatesAnEmptyOne)
{
    int result = -2;
    FILE_LOCK_TABLE *pTable = nullptr;
    std::thread([&] {
        result = VORLCFileLockTableCloseAll();
        pTable = VORLCFileLockTableGet();
    }).join();
    EXPECT_EQ(result, 0);
    EXPECT_NE(pTable, nullptr);
}

TEST(LockTable, CloseAllClosesOpenFilesAndClearsOnlyTheFirstCounter)
{
    TempDir dir;
    FILE_LOCK_TABLE *pTable = VORLCFileLockTableGet();
    ASSERT_NE(pTable, nullptr);
    // Index 27 is the last row with a path; row 28 is the empty final row.
    FILE_LOCK_ENTRY &first = pTable->rgEntry[0], &last = pTable->rgEntry[27];
    int fdFirst = OpenInto(first, dir / "a");
    int fdLast = OpenInto(last, dir / "b");
    // Counters on a row without a file show that clearing does not depend on an open file.
    pTable->rgEntry[5].nFirstCount = 1; // a row without a file
    pTable->rgEntry[5].nSecondCount = 2;

    EXPECT_EQ(VORLCFileLockTableCloseAll(), 0);
    // Both descriptors are closed in this process.
    EXPECT_EQ(FdTarget(getpid(), fdFirst), "");
    EXPECT_EQ(FdTarget(getpid(), fdLast), "");
    EXPECT_EQ(first.fp, nullptr);
    EXPECT_EQ(last.fp, nullptr);
    for (const auto *e : {&first, &last, &pTable->rgEntry[5]})
        EXPECT_EQ(e->nFirstCount, 0);
    // After the call the first counters read 0, 0, 0 and the second counters stay 4, 4, 2.
    EXPECT_EQ(first.nSecondCount, 4);
    EXPECT_EQ(last.nSecondCount, 4);
    EXPECT_EQ(pTable->rgEntry[5].nSecondCount, 2);
}

TEST(LockTable, CloseAllReportsAFailedCloseAndStillClosesTheRest)
{
    TempDir dir;
    FILE_LOCK_TABLE *pTable = VORLCFileLockTableGet();
    ASSERT_NE(pTable, nullptr);
    // Buffered data for /dev/full: the flush in fclose fails.
    OpenInto(pTable->rgEntry[0], "/dev/full");
    ASSERT_GT(fputs("lost", pTable->rgEntry[0].fp), 0);
    int fdLater = OpenInto(pTable->rgEntry[1], dir / "b");

    // The failure is reported only after every row has been handled: row 1 is closed and both FILE
    // pointers are cleared.
    EXPECT_EQ(VORLCFileLockTableCloseAll(), -1);
    EXPECT_EQ(pTable->rgEntry[0].fp, nullptr);
    EXPECT_EQ(pTable->rgEntry[1].fp, nullptr);
    EXPECT_EQ(FdTarget(getpid(), fdLater), "");
}

// The fork-child handler: a forked child starts without its parent's lock files, with every
// counter at 0, while the parent's table stays as it was.
TEST(LockTable, ForkedChildStartsWithoutTheParentsLockFiles)
{
    TempDir dir;
    FILE_LOCK_TABLE *pTable = VORLCFileLockTableGet();
    ASSERT_NE(pTable, nullptr);
    int fdA = OpenInto(pTable->rgEntry[0], dir / "lock_a");
    // Mode "r" needs an existing file.
    testsupport::WriteFile(dir / "lock_b", "");
    int fdB = OpenInto(pTable->rgEntry[19], dir / "lock_b", "r");
    ASSERT_GE(fdA, 0);
    ASSERT_GE(fdB, 0);
    // fromChild carries the child's report; toChild keeps the child alive while the parent
    // inspects its /proc descriptors.
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);

    pid_t pid = fork();
    if (pid == 0) {
        // Report the child's own view of the table, then wait until the parent has looked.
        FILE_LOCK_TABLE *pChild = VORLCFileLockTableGet();
        // fork copies the address space, so the child's table is at the parent's address.
        std::string state = pChild == pTable ? "same table" : "other table";
        for (const FILE_LOCK_ENTRY &e : pChild->rgEntry)
            if (e.fp || e.nFirstCount || e.nSecondCount)
                state += std::string(" left:") + e.szPath;
        // Without closing this write end in the child, the read below would never see end of file
        // and the child would block for good.
        close(toChild[1]);
        (void)!write(fromChild[1], state.data(), state.size());
        close(fromChild[1]);
        char c;
        (void)!read(toChild[0], &c, 1);
        // _exit keeps the child from running the test framework's exit handlers.
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    close(fromChild[1]);
    close(toChild[0]);
    char buf[256];
    ssize_t n = read(fromChild[0], buf, sizeof buf);
    std::string state(buf, n > 0 ? static_cast<size_t>(n) : 0);
    // Read while the child waits on toChild, so its descriptor table is still there.
    std::string childA = FdTarget(pid, fdA), childB = FdTarget(pid, fdB);
    // Closing the last write end gives the waiting child end of file.
    close(toChild[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fromChild[0]);

    EXPECT_EQ(state, "same table");
    EXPECT_EQ(childA, "");
    EXPECT_EQ(childB, "");
    // The parent still holds both files and its counters are untouched.
    EXPECT_EQ(FdTarget(getpid(), fdA), dir / "lock_a");
    EXPECT_EQ(FdTarget(getpid(), fdB), dir / "lock_b");
    EXPECT_EQ(pTable->rgEntry[0].nFirstCount, 3);
    EXPECT_EQ(pTable->rgEntry[19].nSecondCount, 4);
    // Closes the parent's lock files so that later tests start clean.
    VORLCFileLockTableCloseAll();
}

TEST(LockTable, ThreadExitClosesItsLockFiles)
{
    TempDir dir;
    int fd = -1;
    // The thread opens a file into its table and ends without closing it; after the join, the
    // descriptor must be closed.
    std::thread([&] {
        FILE_LOCK_TABLE *pTable = VORLCFileLockTableGet();
        if (pTable)
            fd = OpenInto(pTable->rgEntry[3], dir / "lock");
    }).join();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(FdTarget(getpid(), fd), "");
    VORLCFileLockTableFree(nullptr);
}

// The library's constructor runs before a program's own constructors of later priority and after
// those of the popen priority, whatever the link order: the probe's objects come first on its
// link line, the whole static library after them.
TEST(LockTableStartUp, KeyIsMadeInItsPlaceAmongTheLoadTimeConstructors)
{
    // The probe reports in "name=value" lines, so each check looks for one line.
    std::string out = RunProbe("lock-table", false);
    EXPECT_NE(out.find("before=0 after=1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("get=table"), std::string::npos) << out;
    EXPECT_NE(out.find("closeall=0\n"), std::string::npos) << out;
    // The library's handler had closed the lock file before a later-registered handler ran.
    EXPECT_NE(out.find("child-handler-saw-open=0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("exit=0\n"), std::string::npos) << out;
}

// In a child, the popen list's lock is released before the lock files are closed.
TEST(LockTableStartUp, ChildReleasesThePopenLockBeforeClosingLockFiles)
{
    std::string out = RunProbe("fork-order", false);
    // One substring fixes the order of the child's reports and the child's exit.
    EXPECT_NE(out.find("popen-free=1 lock-open=1 lock-closed-after=1\nchild=exited\n"), std::string::npos) << out;
}

TEST(LockTableStartUp, WithoutAThreadKeyTheTableFailsCleanlyAndTheProgramGoesOn)
{
    // Runs inside RunInChild so the probe's log messages are captured through r.Logged.
    ChildResult r = RunInChild([](std::string &out) {
        out = RunProbe("lock-table", true);
        return 0;
    });
    EXPECT_NE(r.output.find("after=0\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("get=null code=0x2A00 module=file_lock_table_get\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("closeall=-1\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("exit=0\n"), std::string::npos) << r.output;
    // Exactly one error at the user facility.
    std::vector<std::string> errors = r.Logged(LOG_USER, LOG_ERR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("file_lock_table_get:")) << errors[0];
    // "Resource temporarily unavailable" is the text for EAGAIN, which pthread_key_create returns
    // when no more keys can be made.
    EXPECT_TRUE(errors[0].ends_with(" Failed to create key (Resource temporarily unavailable)")) << errors[0];
}

} // namespace
