// The patch-info tables as each boot medium sets them up, and the lookups over them: partition
// devices, FIS record indexes and the fixed-size partitions. Each case runs in a forked child
// whose system log is captured, so the tables start zero as in a fresh process.
#include <gtest/gtest.h>
#include <syslog.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/child_syslog.h"
#include "updater.h"
#include "vorlc/mtd.h"

using testsupport::ChildResult;
using testsupport::RunInChild;

namespace {

// Gathers only the lines the child logged at error priority under the user facility, because every
// message these tests check is logged that way.
std::vector<std::string> Errors(const ChildResult &r)
{
    return r.Logged(LOG_USER, LOG_ERR);
}

// Matches a fragment anywhere in a line rather than a whole line, so callers check the function
// prefix such as "GetIdxByName(" and the message tail like "): parameter error" as two separate
// searches.
bool LoggedLike(const ChildResult &r, const std::string &text)
{
    for (const auto &line : Errors(r))
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

// Renders one row so a whole table compares as one string: an unused row reads "zero", or "dirty"
// if any field is set without a part; a used row reads part/file, then "!" when frequired is set,
// then "dirty" if any size or counter field is nonzero. A set-up row such as zImage, required,
// with zeroed counters prints "zImage/zImage!".
std::string Row(const PATCH_INFO &row)
{
    if (!row.part)
        return row.file || row.start || row.datalen || row.size || row.balance || row.nadjust || row.fneedupdate ||
                       row.frequired
                   ? "dirty"
                   : "zero";
    return std::string(row.part) + "/" + row.file + (row.frequired ? "!" : "") +
           (row.start || row.datalen || row.size || row.balance || row.nadjust || row.fneedupdate ? "dirty" : "");
}

// The rows of a table up to and including its first unused row.
std::string Rows(const PATCH_INFO *table)
{
    std::string text;
    // Bounded by kPatchInfoRows so a table with no unused row still ends; otherwise the first row
    // without a part is printed as its terminator, which is why every expected table ends in "zero
    // ".
    for (int i = 0; i < kPatchInfoRows; ++i) {
        text += Row(table[i]) + " ";
        if (!table[i].part)
            break;
    }
    return text;
}

std::string Devices()
{
    std::string text;
    // Walks the whole device table, printing "end" for each slot without a partition name; the USB
    // case therefore expects seven "end" entries and no mappings at all.
    for (const PART_DEV &pair : gPartDevTable)
        text += pair.szPart ? std::string(pair.szPart) + "=" + pair.szDev + " " : "end ";
    return text;
}

struct Tables {
    std::string patch, emmc, devices, fisDevice;
    int patchCount, emmcCount;
};

// Runs in a forked child so the global tables start zeroed as in a fresh process. gIsEmmcBoot is
// set before UPDTSetupPatchTables because the set-up reads it to choose where the boot rows go.
Tables SetUpFor(int bIsUsbBoot, int bIsEmmcBoot, ChildResult &log)
{
    log = RunInChild([&](std::string &out) {
        gIsEmmcBoot = bIsEmmcBoot;
        UPDTSetupPatchTables(bIsUsbBoot);
        // The child reports five newline-separated parts: patch rows, eMMC rows, devices, the FIS
        // device and "patchCount emmcCount", so the trailing counts are the part with no newline
        // after it.
        out = Rows(gPatchInfo) + "\n" + Rows(gEmmcPatchInfo) + "\n" + Devices() + "\n" + gszDevMtdPartition + "\n" +
              std::to_string(gPatchInfoCount) + " " + std::to_string(gEmmcPatchInfoCount);
        return 0;
    });
    Tables t{};
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t nl; (nl = log.output.find('\n', from)) != std::string::npos; from = nl + 1)
        parts.push_back(log.output.substr(from, nl - from));
    // The text after the last newline is the fifth part, e.g. "6 0"; if the split does not give
    // exactly five parts, the zeroed Tables is returned so every comparison fails instead of
    // indexing out of range.
    parts.push_back(log.output.substr(from));
    if (parts.size() != 5)
        return t;
    t.patch = parts[0];
    t.emmc = parts[1];
    t.devices = parts[2];
    t.fisDevice = parts[3];
    // The counts stay zero from Tables t{} if this scan fails.
    sscanf(parts[4].c_str(), "%d %d", &t.patchCount, &t.emmcCount);
    return t;
}

// The boot media's rows: zImage and rd.gz required, vendor optional, then the terminator row.
const char kBootRows[] = "zImage/zImage! rd.gz/rd.bin! vendor/vendor zero ";
const char kFlashRows[] = "RedBoot/RedBoot.msys! zImage/zImage! rd.gz/rd.bin! vendor/vendor! "
                          "RedBoot Config/RedBoot Config! FIS Directory/FIS Directory! zero ";
const char kFlashDevices[] = "RedBoot=/dev/mtd0 zImage=/dev/mtd1 rd.gz=/dev/mtd2 vendor=/dev/mtd3 "
                             "RedBoot Config=/dev/mtd4 FIS Directory=/dev/mtd5 end ";

TEST(PatchInfoTables, UsbBootGetsTheBootRowsAndNoFlashDevices)
{
    ChildResult log;
    Tables t = SetUpFor(1, 0, log);
    ASSERT_EQ(log.status, 0);
    EXPECT_EQ(t.patch, kBootRows);
    EXPECT_EQ(t.patchCount, 3);
    EXPECT_EQ(t.emmc, "zero ");
    EXPECT_EQ(t.emmcCount, 0);
    EXPECT_EQ(t.devices, "end end end end end end end ");
    EXPECT_EQ(t.fisDevice, "");
    EXPECT_TRUE(LoggedLike(log, "The ZoviBoot partitions exist."));
}

TEST(PatchInfoTables, EmmcSystemGetsBootRowsBesideTheFlashRows)
{
    ChildResult log;
    Tables t = SetUpFor(0, 1, log);
    ASSERT_EQ(log.status, 0);
    EXPECT_EQ(t.emmc, kBootRows);
    EXPECT_EQ(t.emmcCount, 3);
    EXPECT_EQ(t.patch, kFlashRows);  // the seventh row is zero: the rebalancing stops there
    EXPECT_EQ(t.patchCount, 6);
    EXPECT_EQ(t.devices, kFlashDevices);
    EXPECT_EQ(t.fisDevice, "/dev/mtd5");
    EXPECT_TRUE(LoggedLike(log, "The Emmc exist."));
    EXPECT_TRUE(LoggedLike(log, "This is junior, gszDevMtdPartition=[/dev/mtd5]"));
}

TEST(PatchInfoTables, FlashSystemLeavesTheEmmcTableEmpty)
{
    ChildResult log;
    Tables t = SetUpFor(0, 0, log);
    ASSERT_EQ(log.status, 0);
    EXPECT_EQ(t.patch, kFlashRows);
    EXPECT_EQ(t.emmc, "zero ");
    EXPECT_EQ(t.emmcCount, 0);
    EXPECT_EQ(t.devices, kFlashDevices);
    EXPECT_FALSE(LoggedLike(log, "The Emmc exist."));
}

TEST(PatchInfoLookups, DeviceByPartitionNameIgnoresCase)
{
    struct Case {
        bool flashTables;
        const char *name;
        const char *device;  // nullptr: none
        const char *logged;
    } cases[] = {
        {true, "fis directory", "/dev/mtd5", nullptr},
        {true, "FIS DIRECTORY", "/dev/mtd5", nullptr},
        {true, "RedBoot", "/dev/mtd0", nullptr},
        {true, "RD.GZ", "/dev/mtd2", nullptr},
        {true, "RedBoot.msys", nullptr, "): unknown partition name [RedBoot.msys]"},
        {true, nullptr, nullptr, "): parameter error"},
        {false, "zImage", nullptr, "): unknown partition name [zImage]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "NULL");
        ChildResult r = RunInChild([&](std::string &out) {
            // false selects the USB-boot set-up, whose device table holds no names, so even
            // "zImage" is unknown there.
            UPDTSetupPatchTables(c.flashTables ? 0 : 1);
            const char *device = SzUPDTGetDeviceByName(c.name);
            out = device ? device : "NULL";
            return 0;
        });
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.output, c.device ? c.device : "NULL");
        if (c.logged)
            EXPECT_TRUE(LoggedLike(r, "SzUPDTGetDeviceByName(") && LoggedLike(r, c.logged)) << c.logged;
        else
            EXPECT_EQ(Errors(r).size(), 1u) << "only the set-up line";
    }
}

// Zeroes the record, then copies exactly length bytes: the passed lengths include the NUL except
// for the 16-byte name, which fills the field with no terminator.
fis_image_desc Record(const char *name, size_t length)
{
    fis_image_desc record;
    std::memset(&record, 0, sizeof(record));
    std::memcpy(record.name, name, length);
    return record;
}

TEST(PatchInfoLookups, FisRecordIndexByName)
{
    fis_image_desc records[] = {
        Record("RedBoot", 8),
        Record("zImage", 7),
        Record("ZIMAGE", 7),
        Record("0123456789abcdefXYZ", 16),  // a name that fills all 16 bytes, no NUL
        Record("FIS directory", 14),
    };
    // count limits how many records the lookup searches, so a count of 4 hides the fifth record
    // and "FIS Directory" is unknown; index is the expected result, -1 for none.
    struct Case {
        const char *name;
        int count;
        int index;
        const char *logged;
    } cases[] = {
        {"zimage", 5, 1, nullptr},  // two records match: the first
        {"FIS Directory", 5, 4, nullptr},
        {"0123456789ABCDEF", 5, 3, nullptr},
        {"0123456789abcdefXYZ", 5, -1, "): unknown partition name [0123456789abcdefXYZ]"},
        {"FIS Directory", 4, -1, "): unknown partition name [FIS Directory]"},
        {"RedBoot", 0, -1, "): unknown partition name [RedBoot]"},
        {"RedBoot", -3, -1, "): unknown partition name [RedBoot]"},
        {nullptr, 5, -1, "): parameter error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name ? c.name : "NULL") + " of " + std::to_string(c.count));
        ChildResult r = RunInChild([&](std::string &out) {
            out = std::to_string(GetIdxByName(c.name, records, c.count));
            return 0;
        });
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.output, std::to_string(c.index));
        if (c.logged)
            EXPECT_TRUE(LoggedLike(r, std::string("GetIdxByName(")) && LoggedLike(r, c.logged)) << c.logged;
        else
            EXPECT_TRUE(Errors(r).empty());
    }
    // A null record array with a positive count is rejected as a parameter error and gives -1,
    // like a null name.
    ChildResult r = RunInChild([&](std::string &out) {
        out = std::to_string(GetIdxByName("RedBoot", nullptr, 5));
        return 0;
    });
    EXPECT_EQ(r.output, "-1");
    EXPECT_TRUE(LoggedLike(r, "): parameter error"));
}

TEST(PatchInfoLookups, FixedSizePartitions)
{
    struct Case {
        const char *name;
        int fixed;
    } cases[] = {
        {"vendor", 1}, {"VENDOR", 1}, {"RedBoot Config", 1}, {"redboot config", 1}, {"FIS Directory", 1},
        {"RedBoot", 0}, {"zImage", 0},  {"rd.gz", 0},          {"vendor ", 0},         {"", 0},
    };
    // The match is on the whole name ignoring case, so "vendor " with its trailing blank and the
    // empty name are not fixed-size.
    for (const Case &c : cases)
        EXPECT_EQ(UPDTIsFixedSizePartition(c.name), c.fixed) << c.name;
}

} // namespace
