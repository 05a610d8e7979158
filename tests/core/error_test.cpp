/*
 * Tests the process-wide error triple (code, module name, line) and VORLCErrorLogSet, which
 * appends one line of text to a log file. The triple is set only on failure and stays in place
 * through later successes. It starts empty, so the first test depends on no earlier failure in the
 * process. VORLCErrorLogSet failures name the module "error_log_set" and return -1.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "support/temp_dir.h"
#include "vorlc/error.h"

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// CTest runs each case in a fresh process; this one must also come first when the whole
// program runs at once.
TEST(ErrorTriple, IsEmptyBeforeAnyFailure)
{
    EXPECT_EQ(VORLCErrGet(), 0);
    EXPECT_EQ(VORLCErrGetFile(), nullptr);
    EXPECT_EQ(VORLCErrGetLine(), 0);
}

TEST(ErrorTriple, SuccessLeavesTheLastFailureInPlace)
{
    TempDir dir;
    // A null path fails and fills the triple, giving a line number to compare against below.
    ASSERT_EQ(VORLCErrorLogSet(nullptr, "x"), -1);
    int line = VORLCErrGetLine();
    errno = 0;
    // errno is cleared so a stale value cannot be what the triple holds after the successful call.
    ASSERT_EQ(VORLCErrorLogSet((dir / "log").c_str(), "fine"), 0);
    EXPECT_EQ(VORLCErrGet(), 0x0D00);
    EXPECT_STREQ(VORLCErrGetFile(), "error_log_set");
    EXPECT_EQ(VORLCErrGetLine(), line);
    EXPECT_GT(line, 0);
}

TEST(ErrorTriple, SetterKeepsErrno)
{
    static const char kName[] = "some_module";
    errno = ENOSPC;
    VORLCErrSet(0x3800, kName, 42);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(VORLCErrGet(), 0x3800);
    // Pointer equality: the module name pointer is stored as passed.
    EXPECT_EQ(VORLCErrGetFile(), kName);  // kept, never copied
    EXPECT_EQ(VORLCErrGetLine(), 42);
}

TEST(ErrorLogSet, AppendsLinesAndCreatesTheFile)
{
    TempDir dir;
    std::string log = dir / "update.log";
    // The text is written verbatim, not used as a printf format, and an empty text still adds a
    // newline.
    ASSERT_EQ(VORLCErrorLogSet(log.c_str(), "first 100%s %d"), 0);
    ASSERT_EQ(VORLCErrorLogSet(log.c_str(), ""), 0);
    EXPECT_EQ(ReadFile(log), "first 100%s %d\n\n");

    WriteFile(log, "no line end");
    // No newline is inserted before appending to a file whose last line lacks one.
    ASSERT_EQ(VORLCErrorLogSet(log.c_str(), "next"), 0);
    EXPECT_EQ(ReadFile(log), "no line endnext\n");
}

TEST(ErrorLogSet, RefusesBadArgumentsAndDirectoriesWithoutCreatingAnything)
{
    TempDir dir;
    std::string log = dir / "log";
    struct Case {
        const char *path;
        const char *text;
        int code;
    } cases[] = {
        {nullptr, "x", 0x0D00},
        {log.c_str(), nullptr, 0x0D00},
        {dir.path().c_str(), "x", 0x0900},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        EXPECT_EQ(VORLCErrorLogSet(c.path, c.text), -1);
        EXPECT_EQ(VORLCErrGet(), c.code);
        EXPECT_STREQ(VORLCErrGetFile(), "error_log_set");
    }
    // None of the refused calls, including the directory path, creates the log file.
    EXPECT_FALSE(Exists(log));
}

TEST(ErrorLogSet, LineThatDoesNotReachTheFileIsAFailure)
{
    // /dev/full takes the open but fails every write back with ENOSPC.
    EXPECT_EQ(VORLCErrorLogSet("/dev/full", "lost"), -1);
    EXPECT_EQ(VORLCErrGet(), 0x0B00);
}

TEST(ErrorLogSet, CharacterDeviceThatCannotSyncStillSucceeds)
{
    EXPECT_EQ(VORLCErrorLogSet("/dev/null", "discarded"), 0);
}
