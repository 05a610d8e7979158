#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "support/temp_dir.h"
#include "updater.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(ProgressFile, RecordsAreWrittenInPlaceWithoutTruncation)
{
    TempDir dir;
    std::string path = dir / "update.progress";
    EXPECT_EQ(UPDTWriteFileLocked(path.c_str(), "C:-26:      ", 1), 0);  // created by the first write
    EXPECT_EQ(ReadFile(path), "C:-26:      ");
    EXPECT_EQ(UPDTWriteFileLocked(path.c_str(), "P:0:      ", 1), 0);
    EXPECT_EQ(ReadFile(path), "P:0:        ");  // the older record's blanks stay behind
}

TEST(ProgressFile, UnopenablePathIsMinusOne)
{
    TempDir dir;
    EXPECT_EQ(UPDTWriteFileLocked(dir.path().c_str(), "A:0:      ", 1), -1);
    EXPECT_EQ(UPDTWriteFileLocked((dir / "no/such").c_str(), "A:0:      ", 1), -1);
}

TEST(ProgressFile, BusyLockDropsTheRecordAfterItsRetries)
{
    TempDir dir;
    std::string path = dir / "update.progress";
    WriteFile(path, "A:10:      ");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        int fd = open(path.c_str(), O_RDONLY);
        flock(fd, LOCK_EX);
        (void)!write(ready[1], "x", 1);
        sleep(1);
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(UPDTWriteFileLocked(path.c_str(), "P:50:      ", 1), -2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));  // never blocks
    EXPECT_EQ(UPDTWriteFileLocked(path.c_str(), "P:50:      ", 0), -2);
    EXPECT_EQ(ReadFile(path), "A:10:      ");
    int status;
    waitpid(holder, &status, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(UPDTWriteFileLocked(path.c_str(), "P:50:      ", 0), 0);
}

namespace {

// The system call that thread tid of this process is blocked in, -1 when it runs or waits
// outside one.
long BlockedInSyscall(pid_t tid)
{
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    char text[32] = {};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    return n <= 0 || strncmp(text, "running", 7) == 0 ? -1 : strtol(text, nullptr, 10);
}

// The system call that a thread sleeping in usleep is blocked in, as /proc shows it: under an
// emulator (qemu-arm) that is the host's call, whose number is none of this program's.
long SleepingCall()
{
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
        // The first call's set-up (symbol binding, an emulator's translation) is then behind.
        usleep(1);
        do {
            usleep(1000);
            tid = static_cast<pid_t>(syscall(SYS_gettid));
        } while (!done);
    });
    while (!tid)
        std::this_thread::yield();
    long call = -1;
    while (call == -1)
        call = BlockedInSyscall(tid);
    done = true;
    sleeper.join();
    return call;
}

} // namespace

// A reader holding a shared lock for a moment, as a progress reader does, delays the record but
// does not drop it: the writer waits for the lock between its tries.
TEST(ProgressFile, LockHeldBrieflyByAReaderIsWaitedFor)
{
    TempDir dir;
    std::string path = dir / "update.progress";
    WriteFile(path, "A:10:      ");
    pid_t writer = static_cast<pid_t>(syscall(SYS_gettid));
    long sleepCall = SleepingCall();
    std::atomic<bool> locked{false}, written{false}, sawPause{false};
    std::thread reader([&] {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        flock(fd, LOCK_SH);
        locked = true;
        // Held until the writer, refused once, pauses before its next try.
        while (!written) {
            if (BlockedInSyscall(writer) == sleepCall) {
                sawPause = true;
                break;
            }
        }
        flock(fd, LOCK_UN);
        close(fd);
    });
    while (!locked)
        std::this_thread::yield();
    int result = UPDTWriteFileLocked(path.c_str(), "P:50:      ", 1);
    written = true;
    reader.join();
    EXPECT_TRUE(sawPause);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadFile(path), "P:50:      ");
}

TEST(ProgressFile, FailedWriteIsMinusThree)
{
    EXPECT_EQ(UPDTWriteFileLocked("/dev/full", "R:0:      ", 1), -3);
}
