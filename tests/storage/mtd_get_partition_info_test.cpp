// The FIS directory reader in the appliance: the count and copy of the records of "/dev/mtd5"
// as the flash emulator serves them, short buffers, an empty directory, one without its end
// record, and refused arguments.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "mtd_probe.h"
#include "support/appliance.h"

using namespace testsupport;
using mtdtest::RunMtd;

namespace {

// The last line every probe run prints when each call closed its flash descriptors and left the
// error triple at zero; each expected output ends with it.
constexpr const char *kClean = "after: no descriptor left, triple 0x0000";
constexpr size_t kDirectory = 0xFF0000;  // flash offset of the appliance's FIS directory

// Keeps only "err" messages and turns the number in parentheses after the leading word into N, so
// "Foo(123): x" becomes "Foo(N): x" and comparisons do not depend on that number.
std::vector<std::string> Errors(const Appliance &a)
{
    std::vector<std::string> lines;
    for (const LogLine &l : a.Syslog())
        if (l.priority == "err")
            lines.push_back(std::regex_replace(l.text, std::regex(R"(^(\w+)\(\d+\): )"), "$1(N): "));
    return lines;
}

} // namespace

// The first call passes no buffer and size 0 to learn the count, 6, and the bytes needed, 1536.
// The second passes exactly that many and gets the same count with the six names.
TEST(MtdGetPartitionInfo, CountsThenCopiesTheRecordsAsRead)
{
    Scenario s;
    s.Flash(ApplianceFlashLayout());
    Appliance a(s);
    // The probe writes its whole buffer to this path, so the bytes the call copied can be read
    // back after the run.
    a.Collect("/tmp/records");
    EXPECT_EQ(RunMtd(a, {"parts|/dev/mtd5|null|0|out", "parts|/dev/mtd5|buf|1536|out"}),
              (std::vector<std::string>{
                  "parts|/dev/mtd5|null|0|out: 6 out=1536",
                  "parts|/dev/mtd5|buf|1536|out: 6 out=1536 names=RedBoot,zImage,rd.gz,vendor,RedBoot Config,FIS Directory",
                  kClean}));
    // 1536 bytes for six records gives 256 bytes per record, copied unchanged from the directory's
    // place in the flash.
    EXPECT_EQ(a.Read("/tmp/records"), a.FlashImage().substr(kDirectory, 1536)) << "every byte of each record";
    // The trailing space makes the filter match offset 0x0 only, not offsets such as 0x100.
    EXPECT_EQ(a.FlashEvents("mtd5 read offset=0x0 ").size(), 2u) << "each call reads from the start";
    EXPECT_EQ(a.FlashEvents("mtd5 open"), (std::vector<std::string>(2, "mtd5 open O_RDONLY -> 0")));
    EXPECT_TRUE(Errors(a).empty()) << a.SyslogText();
}

// 1280 bytes hold five 256-byte records: the call fails with -1 and leaves out alone, yet the
// first five records are already in the buffer.
TEST(MtdGetPartitionInfo, BufferOneRecordShortKeepsWhatFitted)
{
    Scenario s;
    s.Flash(ApplianceFlashLayout());
    Appliance a(s);
    a.Collect("/tmp/records");
    EXPECT_EQ(RunMtd(a, {"parts|/dev/mtd5|buf|1280|out"}),
              (std::vector<std::string>{"parts|/dev/mtd5|buf|1280|out: -1 out=unset", kClean}));
    EXPECT_EQ(a.Read("/tmp/records"), a.FlashImage().substr(kDirectory, 1280)) << "the five records that fitted";
    EXPECT_EQ(Errors(a), std::vector<std::string>{"ZOVIMTDGetPartitionInfo(N): not enough memory"});
}

TEST(MtdGetPartitionInfo, EmptyDirectoryHasNoRecords)
{
    // Taking every partition out of the directory leaves a directory with only its end.
    std::vector<MtdSpec> layout = ApplianceFlashLayout();
    for (MtdSpec &p : layout)
        p.inDirectory = false;
    Scenario s;
    s.Flash(layout);
    Appliance a(s);
    // Counting gives 0 records and 0 bytes. A buffer with size 0 is refused, and that refusal is
    // the one logged error.
    EXPECT_EQ(RunMtd(a, {"parts|/dev/mtd5|null|0|out", "parts|/dev/mtd5|buf|0|out"}),
              (std::vector<std::string>{"parts|/dev/mtd5|null|0|out: 0 out=0", "parts|/dev/mtd5|buf|0|out: -1 out=unset",
                                        kClean}));
    EXPECT_EQ(Errors(a), std::vector<std::string>{"ZOVIMTDGetPartitionInfo(N): parameter error"});
}

TEST(MtdGetPartitionInfo, DirectoryWithoutItsEndCannotBeRead)
{
    // mtd6 holds two records' worth of names and nothing after them; mtd5's second record fails.
    std::vector<MtdSpec> layout = ApplianceFlashLayout();
    // A partition with no record, filled with 'x', so a scan finds names but never the end record.
    layout.push_back({"", 0xF3F000, 512, std::string(512, 'x'), {}, false});
    Scenario s;
    // Only reads covering mtd5's offset 0x100, its second 256-byte record, fail.
    s.Flash(layout).FlashFault("mtd5", "read", "EIO", {.offset = 0x100});
    Appliance a(s);
    // "/dev/nosuch" does not exist, so the third call fails at open (errno 2, ENOENT) rather than
    // at read.
    EXPECT_EQ(RunMtd(a, {"parts|/dev/mtd6|null|0|out", "parts|/dev/mtd5|null|0|out", "parts|/dev/nosuch|null|0|out"}),
              (std::vector<std::string>{"parts|/dev/mtd6|null|0|out: -1 out=unset",
                                        "parts|/dev/mtd5|null|0|out: -1 out=unset",
                                        "parts|/dev/nosuch|null|0|out: -1 out=unset", kClean}));
    // The read errno is not fixed by the scenario for mtd6, so both read errors are matched with
    // any number.
    std::vector<std::string> errors = Errors(a);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_TRUE(std::regex_match(errors[0], std::regex(R"(ZOVIMTDGetPartitionInfo\(N\): failed to read from /dev/mtd6\(errno = \d+\))")))
        << errors[0];
    EXPECT_TRUE(std::regex_match(errors[1], std::regex(R"(ZOVIMTDGetPartitionInfo\(N\): failed to read from /dev/mtd5\(errno = \d+\))")))
        << errors[1];
    EXPECT_EQ(errors[2], "ZOVIMTDGetPartitionInfo(N): fail to open mtd device, errno = 2");
}

TEST(MtdGetPartitionInfo, RefusesMixedModesAndMissingPointers)
{
    Scenario s;
    s.Flash(ApplianceFlashLayout());
    Appliance a(s);
    // Null buffer with a nonzero size, buffer with size 0, negative size, no out pointer, and no
    // device.
    std::vector<std::string> calls = {"parts|/dev/mtd5|null|5|out", "parts|/dev/mtd5|buf|0|out",
                                      "parts|/dev/mtd5|buf|-256|out", "parts|/dev/mtd5|null|0|null",
                                      "parts|NULL|null|0|out"};
    std::vector<std::string> expected;
    for (const std::string &c : calls)
        expected.push_back(c + ": -1 out=unset");
    expected.push_back(kClean);
    EXPECT_EQ(RunMtd(a, calls), expected);
    EXPECT_EQ(Errors(a), std::vector<std::string>(calls.size(), "ZOVIMTDGetPartitionInfo(N): parameter error"));
    // No flash log line contains "open", so every refusal happens before the device is touched.
    EXPECT_TRUE(a.FlashEvents("open").empty()) << "refused before the device is opened";
}
