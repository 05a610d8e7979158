#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>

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

// The shared lock of a reader that lets go at the writer's first pause (-1: none), and the pauses
// the writer took.
std::atomic<int> gReaderLetsGoAtPause{-1};
std::atomic<int> gPauses{0};
std::atomic<unsigned> gLongestPause{0};

} // namespace

// The writer's pause between its tries, seen by the tests: the reader's release happens inside
// it, so that the order of events does not depend on how the machine schedules threads.
extern "C" int usleep(useconds_t usec) noexcept
{
    ++gPauses;
    if (usec > gLongestPause)
        gLongestPause = usec;
    int reader = gReaderLetsGoAtPause.exchange(-1);
    if (reader >= 0)
        flock(reader, LOCK_UN);
    timespec left = {static_cast<time_t>(usec / 1000000), static_cast<long>(usec % 1000000) * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return 0;
}

// A reader holding a shared lock for a moment, as a progress reader does, delays the record but
// does not drop it: the writer pauses between its tries, and the reader lets go meanwhile.
TEST(ProgressFile, LockHeldBrieflyByAReaderIsWaitedFor)
{
    TempDir dir;
    std::string path = dir / "update.progress";
    WriteFile(path, "A:10:      ");
    int reader = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(flock(reader, LOCK_SH), 0);
    gPauses = 0;
    gLongestPause = 0;
    gReaderLetsGoAtPause = reader;
    int result = UPDTWriteFileLocked(path.c_str(), "P:50:      ", 1);
    bool readerStillHolds = gReaderLetsGoAtPause.exchange(-1) >= 0;
    close(reader);
    EXPECT_FALSE(readerStillHolds) << "the writer never paused";
    EXPECT_EQ(gPauses, 1);  // refused once, then written at the next try
    EXPECT_GT(gLongestPause, 0u);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadFile(path), "P:50:      ");
}

TEST(ProgressFile, FailedWriteIsMinusThree)
{
    EXPECT_EQ(UPDTWriteFileLocked("/dev/full", "R:0:      ", 1), -3);
}
