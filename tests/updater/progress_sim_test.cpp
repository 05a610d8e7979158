// The progress record, message file and update log on their real paths, inside the appliance.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>

#include "support/appliance.h"
#include "support/update_patch.h"
#include "updater.h"

using namespace testsupport;

namespace {

std::string ReadProgress()
{
    char buffer[64] = {};
    int fd = open(kProgressPath, O_RDONLY);
    if (fd < 0)
        return "(none)";
    ssize_t n = read(fd, buffer, sizeof(buffer) - 1);
    close(fd);
    return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

// args: letter value pairs; prints the file after each write, one "[...]" per write.
APPLIANCE_PROBE(WriteProgress)
{
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
        UPDTSetProgress(args[i][0], std::stoi(args[i + 1]));
        printf("[%s]\n", ReadProgress().c_str());
    }
    return 0;
}

TEST(ProgressRecord, RecordsOnTheRealPath)
{
    Appliance a;
    ASSERT_EQ(a.Run(Probe("WriteProgress", {"A", "-21", "C", "150", "C", "-26", "P", "0", "R", "0"})), 0);
    std::string out = a.Stdout();
    EXPECT_NE(out.find("[A:-21:      ]\n[C:100:      ]\n[C:-26:      ]\n[P:0:        ]\n[R:0:        ]\n"),
              std::string::npos)
        << out;
}

// Holds an exclusive lock on the progress file for a second while writing a record through the
// writer; prints the writer's result and the record.
APPLIANCE_PROBE(ProgressLockedByAnother)
{
    UPDTSetProgress('A', 10);
    int ready[2];
    if (pipe(ready) != 0)
        return 2;
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open(kProgressPath, O_RDONLY);
        flock(fd, LOCK_EX);
        (void)!write(ready[1], "x", 1);
        sleep(1);
        _exit(0);
    }
    char c;
    (void)!read(ready[0], &c, 1);
    int busy = UPDTSetProgress('P', 50);
    printf("busy=%d [%s]\n", busy, ReadProgress().c_str());
    waitpid(holder, nullptr, 0);
    int free = UPDTSetProgress('P', 50);
    printf("free=%d [%s]\n", free, ReadProgress().c_str());
    return 0;
}

TEST(ProgressRecord, LockHeldByAnotherDropsTheRecord)
{
    Appliance a;
    ASSERT_EQ(a.Run(Probe("ProgressLockedByAnother")), 0);
    EXPECT_NE(a.Stdout().find("busy=-2 [A:10:      ]\nfree=0 [P:50:      ]\n"), std::string::npos) << a.Stdout();
}

// A reader holding a shared lock reads the record twice, a moment apart, while a writer
// alternates records as fast as it can: the record never changes under the reader's lock.
APPLIANCE_PROBE(RecordChangesUnderASharedLock)
{
    UPDTSetProgress('P', 0);
    pid_t writer = fork();
    if (writer == 0) {
        for (int i = 0; i < 3000; ++i)
            UPDTSetProgress(i % 2 ? 'C' : 'P', i % 2 ? -26 : 100);
        _exit(0);
    }
    int changed = 0, reads = 0;
    while (waitpid(writer, nullptr, WNOHANG) == 0) {
        int fd = open(kProgressPath, O_RDONLY);
        if (fd < 0)
            continue;
        if (flock(fd, LOCK_SH) == 0) {
            char first[64] = {}, second[64] = {};
            ssize_t n = pread(fd, first, sizeof(first) - 1, 0);
            usleep(200);
            ssize_t m = pread(fd, second, sizeof(second) - 1, 0);
            if ((n != m || memcmp(first, second, sizeof(first)) != 0) && changed++ == 0)
                printf("changed under the lock: [%s] -> [%s]\n", first, second);
            ++reads;
        }
        close(fd);
    }
    printf("reads=%d changed=%d\n", reads, changed);
    return changed == 0 && reads > 0 ? 0 : 1;
}

TEST(ProgressRecord, RecordNeverChangesUnderAReadersSharedLock)
{
    Appliance a;
    EXPECT_EQ(a.Run(Probe("RecordChangesUnderASharedLock")), 0) << a.Stdout();
}

// "/tmp" is open to every user: a link planted at the record's path is not followed, whether
// its target exists or not.
TEST(ProgressRecord, ALinkPlantedInItsPlaceIsNotFollowed)
{
    for (const char *target : {"/etc/victim", "/etc/created"}) {
        SCOPED_TRACE(target);
        Scenario s;
        s.File("/etc/victim", "root's own\n").Symlink(kProgressPath, target);
        Appliance a(s);
        a.Collect("/etc/victim").Collect("/etc/created");
        ASSERT_EQ(a.Run(Probe("WriteProgress", {"A", "-21"})), 0);
        EXPECT_EQ(a.Read("/etc/victim"), "root's own\n");
        EXPECT_FALSE(a.Has("/etc/created"));
    }
}

// arg "message" or "reason": a text with line ends written through that writer.
APPLIANCE_PROBE(WriteMessageWithLineEnds)
{
    if (args.at(0) == "message")
        return UPDTSetMessage("extramsg", "line one\nforged=\"yes\"") == 0 ? 0 : 1;
    UPDTSetReason("line one\r\nforged=\"yes\"");
    return 0;
}

TEST(MessageFile, AValueNeverMakesASecondLine)
{
    struct Case {
        const char *writer;
        const char *file;
    } cases[] = {
        {"message", "other=\"kept\"\nextramsg=\"line one forged=\"yes\"\"\n"},
        {"reason", "other=\"kept\"\nextramsg=\"line one  forged=\"yes\"\"\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.writer);
        Scenario s;
        s.File(kMessagePath, "other=\"kept\"\n");
        Appliance a(s);
        a.Collect(kMessagePath);
        ASSERT_EQ(a.Run(Probe("WriteMessageWithLineEnds", {c.writer})), 0) << a.Stderr();
        EXPECT_EQ(a.Read(kMessagePath), c.file);
    }
}

// "/tmp" is open to every user: a FIFO planted at the message file's path is not waited on, a link
// not followed. The reason is refused with a log line and the run goes on.
TEST(MessageFile, FifoOrLinkPlantedInItsPlaceIsRefused)
{
    for (const char *plant : {"mkfifo /tmp/update.message", "ln -s /etc/victim /tmp/update.message"}) {
        SCOPED_TRACE(plant);
        Scenario s;
        s.File("/etc/victim", "root's own\n");
        Appliance a(s);
        a.Timeout(20);
        a.Collect("/etc/victim");
        std::string command = std::string(plant) + " && " + Joined(Probe("WriteMessageWithLineEnds", {"reason"}));
        ASSERT_EQ(a.Run({"/bin/sh", "-c", command}), 0);
        EXPECT_TRUE(a.Logged("err", "/tmp/update.message is not a regular file: not rewritten")) << a.SyslogText();
        EXPECT_TRUE(a.Logged("err", "Failed to VORLCFileSetKeyValue[0x0900 file_set_key_value:")) << a.SyslogText();
        EXPECT_EQ(a.Read("/etc/victim"), "root's own\n");
    }
}

APPLIANCE_PROBE(WriteLogAndMessages)
{
    UPDTWriteUpdateLog("Start of the update...");
    UPDTWriteUpdateLog("100% done %s");
    UPDTWriteUpdateLog(nullptr);
    int first = UPDTSetMessage("extramsg", "first text");
    int second = UPDTSetMessage("extramsg", "Please reboot the system and upgrade immediately.");
    return first == 0 && second == 0 ? 0 : 1;
}

TEST(UpdateLog, LinesCarryTheLocalTimeATabAndTheText)
{
    Scenario s;
    s.File("/tmp/update.message", "other=\"kept\"\nextramsg=\"old\"\n");
    Appliance a(s);
    a.Collect("/var/log/zoviupdate.log").Collect("/tmp/update.message");
    ASSERT_EQ(a.Run(Probe("WriteLogAndMessages")), 0);
    std::string log = a.Read("/var/log/zoviupdate.log");
    const std::regex lines("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}\tStart of the update\\.\\.\\.\n"
                           "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}\t100% done %s\n");
    EXPECT_TRUE(std::regex_match(log, lines)) << log;
    EXPECT_EQ(a.Read("/tmp/update.message"),
              "other=\"kept\"\nextramsg=\"Please reboot the system and upgrade immediately.\"\n");
}

} // namespace
