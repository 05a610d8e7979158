// The checksum-list verifier in the appliance, with its real "/usr/bin/cksum" and "/tmp/cksum.tmp".
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/appliance.h"
#include "support/temp_dir.h"
#include "support/update_patch.h"
#include "vorlc/cksum.h"

using namespace testsupport;

namespace {

APPLIANCE_PROBE(VerifyChecksumList)
{
    printf("code=0x%04X\n", VORLCCksumVerifyList(args.at(0).c_str(), std::stoi(args.at(1))));
    return 0;
}

// "checksum size" as the appliance's cksum prints them for content.
std::string Words(const std::string &content)
{
    TempDir dir;
    WriteFile(dir / "f", content);
    std::string command = StandinPath() + " cksum -o 3 " + (dir / "f");
    FILE *pipe = popen(command.c_str(), "r");
    char checksum[64] = {}, size[64] = {};
    if (!pipe || fscanf(pipe, "%63s %63s", checksum, size) != 2)
        ADD_FAILURE() << command;
    if (pipe)
        pclose(pipe);
    return std::string(checksum) + " " + size;
}

// A good file line for content, sampled at offset (which leaves four bytes to read).
struct Line {
    std::string text;
    int size, offsetField, sample;
};
Line GoodLine(const std::string &name, const std::string &content, int offset = 0)
{
    int sample = 0;
    for (size_t i = static_cast<size_t>(offset); i < static_cast<size_t>(offset) + 4 && i < content.size(); ++i)
        sample += static_cast<unsigned char>(content[i]);
    int size = static_cast<int>(content.size());
    int offsetField = size + offset;
    return {Words(content) + " " + name + " " + std::to_string(offsetField) + " " + std::to_string(sample) + "\n",
            size, offsetField, sample};
}

const std::string kA = "first file\n";
const std::string kB = "second, somewhat longer file\n";

std::string Verify(const Scenario &s, int needTotals, const std::string &setup = "")
{
    Appliance a(s);
    std::vector<std::string> probe = Probe("VerifyChecksumList", {"/patch", std::to_string(needTotals)});
    std::string command;
    for (const auto &arg : probe)
        command += "'" + arg + "' ";
    EXPECT_EQ(a.Run({"/bin/sh", "-c", setup + command}), 0) << a.Stderr();
    size_t at = a.Stdout().find("code=");
    return at == std::string::npos ? a.Stdout() : a.Stdout().substr(at + 5, 6);
}

Scenario Patch(const std::string &list)
{
    Scenario s;
    s.File("/patch/a", kA).File("/patch/b", kB).File("/patch/checksum.zovi", list);
    return s;
}

TEST(CksumVerify, ListsAndTheirFaults)
{
    // b is sampled in its middle, so that its size, offset field and sample all differ, and so
    // do the three sums.
    Line a = GoodLine("a", kA), b = GoodLine("b", kB, 7);
    std::string good = a.text + b.text;
    auto totals = [&](int n1, int n2, int n3) {
        return "# Zovicksum " + std::to_string(n1) + " " + std::to_string(n2) + " " + std::to_string(n3) + "\n";
    };
    std::string right = totals(a.size + b.size, a.offsetField + b.offsetField, a.sample + b.sample);
    std::string aWords = Words(kA);
    struct Case {
        const char *name;
        std::string list;
        const char *withoutTotals, *withTotals;  // codes for needTotals 0 and 1
    } cases[] = {
        {"good lines", good, "0x0000", "0x3800"},
        {"good lines and totals", good + right, "0x0000", "0x0000"},
        {"word right after #", good + "#Zovicksum" + right.substr(11), "0x0000", "0x0000"},
        {"wrong N2", good + totals(a.size + b.size, a.offsetField + b.offsetField + 1, a.sample + b.sample), "0x3800",
         "0x3800"},
        {"word in lower case", good + "# zovicksum" + right.substr(11), "0x3800", "0x3800"},
        {"only a totals line", totals(0, 0, 0), "0x3800", "0x3800"},
        {"empty list", "", "0x3800", "0x3800"},
        {"empty line between", a.text + "\n" + b.text, "0x3800", "0x3800"},
        {"four tokens", aWords + " a " + std::to_string(a.size) + "\n", "0x3800", "0x3800"},
        {"missing file", a.text + Words(kB) + " gone 30 0\n", "0x2700", "0x2700"},
        {"size with leading zeros", aWords.substr(0, aWords.find(' ')) + " 0011 a 11 " + std::to_string(a.sample) + "\n",
         "0x3800", "0x3800"},
        // The 16th character begins the size token: the path token is then "11".
        {"checksum token of 16 characters", "1234567890123456 11 a 11 0\n", "0x2700", "0x2700"},
        {"offset field below the size", aWords + " a 5 0\n", "0x3200", "0x3200"},
        {"wrong sample", aWords + " a 11 1\n", "0x3800", "0x3800"},
        {"changed content", Words("first FILE\n") + " a 11 " + std::to_string(a.sample) + "\n", "0x3800", "0x3800"},
        {"a directory", "0 0 . 0 0\n", "0x8100", "0x8100"},
        // More than five words: the path runs from the third word to the last two.
        {"a path with a blank", GoodLine("c d", kA).text + b.text, "0x0000", "0x3800"},
        {"a path with a blank and a sample word too long", aWords + " c d 11 0000000000000000" +
         std::to_string(a.sample) + "\n", "0x3800", "0x3800"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const char *blankName = "cp /patch/a '/patch/c d' && ";  // a name the scenario cannot hold
        EXPECT_EQ(Verify(Patch(c.list), 0, blankName), c.withoutTotals);
        EXPECT_EQ(Verify(Patch(c.list), 1, blankName), c.withTotals);
    }
}

TEST(CksumVerify, MissingList)
{
    Scenario none;
    none.File("/patch/a", kA);
    EXPECT_EQ(Verify(none, 0), "0x0900");
}

// Only regular files below the directory are read: the list itself, and every file it names. A
// FIFO, a link, or a file reached past the directory ("/proc/kmsg", whose read waits for ever) is
// refused with a log line, never waited on.
TEST(CksumVerify, NothingOutsideTheDirectoryAndNoListButARegularFileIsRead)
{
    Line a = GoodLine("a", kA);
    struct Case {
        const char *name;
        std::string list;   // "checksum.zovi", unless setup makes it
        const char *setup;  // shell commands run first
        const char *code;
        const char *logged;
    } cases[] = {
        {"a list that is a FIFO", "", "rm /patch/checksum.zovi && mkfifo /patch/checksum.zovi && ", "0x0900",
         "checksum list /patch/checksum.zovi is not a regular file: not read"},
        {"a list that is a link", "", "mv /patch/checksum.zovi /patch/list && ln -s list /patch/checksum.zovi && ",
         "0x0900", "checksum list /patch/checksum.zovi is not a regular file: not read"},
        // A FIFO and a link below the directory have their fixed words: neither is opened.
        {"a FIFO", a.text + "0 0 fifo 51 1824\n", "mkfifo /patch/fifo && ", "0x0000", nullptr},
        {"a link", a.text + "0 11 link 14 3\n", "ln -s eleven-char /patch/link && ", "0x0000", nullptr},
        {"a path out of the directory", a.text + "0 0 ../proc/kmsg 0 2767\n", "", "0x3800",
         "listed path ../proc/kmsg leaves /patch: not verified"},
        {"a path through a link", a.text + "0 0 sys/kmsg 0 2767\n", "ln -s /proc /patch/sys && ", "0x3800",
         "listed path sys/kmsg leaves /patch: not verified"},
        {"a directory", "0 0 sub/. 0 0\n", "mkdir /patch/sub && ", "0x8100", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance app(Patch(c.list.empty() ? a.text : c.list));
        app.Timeout(20);
        std::string command = std::string(c.setup);
        for (const auto &arg : Probe("VerifyChecksumList", {"/patch", "0"}))
            command += "'" + arg + "' ";
        ASSERT_EQ(app.Run({"/bin/sh", "-c", command}), 0) << app.Stderr();
        EXPECT_NE(app.Stdout().find("code=" + std::string(c.code)), std::string::npos) << app.Stdout();
        if (c.logged) {
            EXPECT_TRUE(app.Logged("err", c.logged)) << app.SyslogText();
        }
    }
}

APPLIANCE_PROBE(CompareWithSharedFile)
{
    printf("compare=0x%04X\n", VORLCCksumCompare("0", "0"));
    return 0;
}

// Anyone may plant something at the shared name in "/tmp": a link is not followed, and a FIFO
// (whose open would wait for ever for a peer) is not waited on; both are refused with a log line,
// by the verifier's write and by the comparison's read.
TEST(CksumVerify, LinkOrFifoPlantedAtTheSharedNameIsRefused)
{
    Line a = GoodLine("a", kA);
    struct Case {
        const char *name;
        const char *setup;  // shell commands run first
    } cases[] = {
        {"a link", "ln -s /etc/precious /tmp/cksum.tmp && "},
        {"a FIFO", "mkfifo /tmp/cksum.tmp && "},
        {"a FIFO with a reader", "mkfifo /tmp/cksum.tmp && exec 3<> /tmp/cksum.tmp && "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s = Patch(a.text);
        s.File("/etc/precious", "keep me\n");
        Appliance app(s);
        app.Timeout(20);
        app.Collect("/etc/precious");
        std::string command = c.setup + Joined(Probe("VerifyChecksumList", {"/patch", "0"})) + " && " +
                              Joined(Probe("CompareWithSharedFile"));
        ASSERT_EQ(app.Run({"/bin/sh", "-c", command}), 0) << app.Stderr();
        EXPECT_NE(app.Stdout().find("code=0x8100"), std::string::npos) << app.Stdout();
        EXPECT_NE(app.Stdout().find("compare=0x0900"), std::string::npos) << app.Stdout();
        EXPECT_TRUE(app.Logged("err", "cksum_verify_list:")) << app.SyslogText();
        EXPECT_TRUE(app.Logged("err", "/tmp/cksum.tmp is not a regular file: not written")) << app.SyslogText();
        EXPECT_TRUE(app.Logged("err", "/tmp/cksum.tmp is not a regular file: not read")) << app.SyslogText();
        EXPECT_EQ(app.Read("/etc/precious"), "keep me\n");
    }
}

// The shared file holds the last file's words alone, however long what it held before was.
TEST(CksumVerify, SharedFileIsRewrittenWhole)
{
    Scenario s = Patch(GoodLine("a", kA).text);
    s.File("/tmp/cksum.tmp", std::string(300, 'x') + "\n");
    Appliance app(s);
    app.Collect("/tmp/cksum.tmp");
    ASSERT_EQ(app.Run(Probe("VerifyChecksumList", {"/patch", "0"})), 0);
    EXPECT_NE(app.Stdout().find("code=0x0000"), std::string::npos) << app.Stdout();
    std::string words = app.Read("/tmp/cksum.tmp");
    EXPECT_EQ(words.rfind(Words(kA) + " ", 0), 0u) << words;
    EXPECT_EQ(words.find('\n'), words.size() - 1) << words;
}

} // namespace

namespace {

// Shuts down the ext4 file system of the path given: every later read on it fails with EIO.
APPLIANCE_PROBE(ShutDownFileSystem)
{
    int fd = open(args.at(0).c_str(), O_RDONLY | O_CLOEXEC);
    uint32_t flags = 2;  // EXT4_GOING_FLAGS_NOLOGFLUSH
    int rc = fd >= 0 ? ioctl(fd, _IOR('X', 125, uint32_t), &flags) : -1;  // EXT4_IOC_SHUTDOWN
    return rc == 0 ? 0 : 1;
}

TEST(CksumVerify, ReadErrorOnTheListAfterAGoodLineIsAFailure)
{
    // The list's first line is good (an empty file, sampled without being read); the checksum
    // program then shuts down the list's file system, so the next read of the list fails.
    Scenario s;
    s.Device("patchfs", {.size = 8 * MiB, .fs = "ext4", .files = {{"z", ""}, {"checksum.zovi", Words("") + " z 0 2767\n"}}})
        .Mount("/dev/patchfs", "/patch");
    std::string wrapper = "#!/bin/sh\n/usr/bin/cksum.real cksum \"$@\"; rc=$?\n" + Joined(Probe("ShutDownFileSystem", {"/patch"})) +
                          " > /dev/null 2>&1 || exit 99\nexit $rc\n";
    std::string setup = "mv /usr/bin/cksum /usr/bin/cksum.real && printf '%s' " + Quote(wrapper) +
                        " > /usr/bin/cksum && chmod 755 /usr/bin/cksum && ";
    EXPECT_EQ(Verify(s, 0, setup), "0x3800");
}

// A caller whose interval timer interrupts the read of the checksum program's output.
APPLIANCE_PROBE(VerifyUnderATimer)
{
    struct sigaction tick = {};
    tick.sa_handler = [](int) {};
    sigaction(SIGALRM, &tick, nullptr);  // no SA_RESTART: a blocked read ends with EINTR
    itimerval every = {{0, 2000}, {0, 2000}};
    setitimer(ITIMER_REAL, &every, nullptr);
    int failed = 0;
    for (int i = 0; i < 40; ++i)
        failed += VORLCCksumVerifyList("/patch", 0) != 0;
    printf("failed=%d\n", failed);
    return 0;
}

TEST(CksumVerify, ReadInterruptedByASignalIsRetried)
{
    Appliance a(Patch(GoodLine("a", kA).text + GoodLine("b", kB, 7).text));
    ASSERT_EQ(a.Run(Probe("VerifyUnderATimer")), 0) << a.Stderr();
    EXPECT_NE(a.Stdout().find("failed=0\n"), std::string::npos) << a.Stdout();
}

} // namespace
