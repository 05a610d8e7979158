#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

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

TEST(ProgressFile, FailedWriteIsMinusThree)
{
    EXPECT_EQ(UPDTWriteFileLocked("/dev/full", "R:0:      ", 1), -3);
}
