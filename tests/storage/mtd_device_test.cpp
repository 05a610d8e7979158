// The MTD device calls in the appliance, on the flash emulator's "/dev/mtd0" to "/dev/mtd5":
// device information, erase of a whole partition or a range, lock and unlock, and the appliance
// kernel's requests that move or resize a partition and rewrite a FIS directory entry. Each case
// checks the results, the flash afterwards, the requests the emulator saw and the system log.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "mtd_probe.h"
#include "support/appliance.h"

using namespace testsupport;
using mtdtest::RunMtd;

namespace {

// The last line RunMtd gives when the calls left no descriptor open and no error code set. Every
// case here expects it.
constexpr const char *kClean = "after: no descriptor left, triple 0x0000";

// The error-priority lines of the system log, with the line numbers of "name(line): " as "(N)".
std::vector<std::string> Errors(const Appliance &a)
{
    // Keeps only messages logged at "err". The regex turns a leading "name(123): " into "name(N):
    // " so that expected lines do not depend on where in the library the message is logged.
    // Messages without that prefix stay as they are.
    std::vector<std::string> lines;
    for (const LogLine &l : a.Syslog())
        if (l.priority == "err")
            lines.push_back(std::regex_replace(l.text, std::regex(R"(^(\w+)\(\d+\): )"), "$1(N): "));
    return lines;
}

// The appliance's flash with the requests given failing.
Scenario Flash(const std::vector<std::pair<std::string, std::string>> &faults = {}, bool lockZImage = false)
{
    // Entry 1 of the layout is the partition the cases reach as /dev/mtd1, whose first bytes are
    // 'B'.
    std::vector<MtdSpec> layout = ApplianceFlashLayout();
    layout[1].locked = lockZImage;
    Scenario s;
    s.Flash(layout);
    // Each pair names a device and a request that the emulator fails with EIO.
    for (const auto &[device, request] : faults)
        s.FlashFault(device, request, "EIO");
    return s;
}

// Bytes of the flash image: the window [start, start + size).
std::string Window(const Appliance &a, size_t start, size_t size)
{
    // Offsets are into the whole flash image, not into one partition.
    return a.FlashImage().substr(start, size);
}

} // namespace

TEST(MtdDeviceInfo, FillsTheBufferAfterZeroingItWhole)
{
    // mtd2 fails its MEMGETINFO request.
    Appliance a(Flash({{"mtd2", "MEMGETINFO"}}));
    // Lengths 32 and 64 are accepted and 31 is refused. "rest=zero" says the bytes past the device
    // information were zeroed, and "untouched" says the call left the buffer alone.
    EXPECT_EQ(RunMtd(a, {"info|/dev/mtd1|32", "info|/dev/mtd1|64", "info|/dev/mtd1|31", "info|NULL|32",
                         "info|/dev/nosuch|32", "info|/dev/mtd2|32"}),
              (std::vector<std::string>{"info|/dev/mtd1|32: 0 size=0x300000 erasesize=0x10000 rest=zero",
                                        "info|/dev/mtd1|64: 0 size=0x300000 erasesize=0x10000 rest=zero",
                                        "info|/dev/mtd1|31: -1 untouched", "info|NULL|32: -1 untouched",
                                        "info|/dev/nosuch|32: -1 untouched", "info|/dev/mtd2|32: -1 zeroed", kClean}));
    // Length 31 and the null path are refused with "parameter error". errno 2 is the absent
    // device, and 5 is the injected EIO, which comes after the buffer was already zeroed.
    EXPECT_EQ(Errors(a), (std::vector<std::string>{"ZOVIMTDGetDeviceInfo(N): parameter error",
                                                   "ZOVIMTDGetDeviceInfo(N): parameter error",
                                                   "ZOVIMTDGetDeviceInfo(N): fail to open mtd device, errno = 2",
                                                   "ZOVIMTDGetDeviceInfo(N): fail to get mtd size, errno = 5"}));
    // Only the three calls that got as far as opening an existing device show up here.
    EXPECT_EQ(a.FlashEvents("open"), (std::vector<std::string>{"mtd1 open O_RDONLY -> 0", "mtd1 open O_RDONLY -> 0",
                                                               "mtd2 open O_RDONLY -> 0"}))
        << "read-only, and not opened for a refused length";
}

TEST(MtdErasePartition, ErasesTheWholePartitionOnly)
{
    // mtd1 is locked and mtd2's MEMGETINFO fails.
    Appliance a(Flash({{"mtd2", "MEMGETINFO"}}, true));
    EXPECT_EQ(RunMtd(a, {"erase|/dev/mtd3", "erase|/dev/mtd1", "erase|/dev/mtd2", "erase|NULL", "erase|/dev/nosuch"}),
              (std::vector<std::string>{"erase|/dev/mtd3: 0", "erase|/dev/mtd1: -1", "erase|/dev/mtd2: -1",
                                        "erase|NULL: -1", "erase|/dev/nosuch: -1", kClean}));
    // The window is all of mtd3: 0xA0000 bytes from flash offset 0xF40000.
    EXPECT_EQ(Window(a, 0xF40000, 0xA0000), std::string(0xA0000, '\xFF'));
    EXPECT_EQ(Window(a, 0xF3F000, 0x1000), std::string(0x1000, '\xFF')) << "rd.gz's end before it";
    EXPECT_EQ(Window(a, 0xFE0000, 0x10), std::string(0x10, 'E')) << "RedBoot Config after it";
    EXPECT_EQ(Window(a, 0x40000, 0x10), std::string(0x10, 'B')) << "the locked partition";
    // The erase first reads the partition's size with MEMGETINFO and then erases from 0 for that
    // size in one request.
    EXPECT_EQ(a.FlashEvents("mtd3"), (std::vector<std::string>{"mtd3 open O_RDWR -> 0",
                                                               "mtd3 MEMGETINFO -> 0 size=0xa0000 erasesize=0x10000",
                                                               "mtd3 MEMERASE start=0x0 length=0xa0000 -> 0"}));
    EXPECT_EQ(a.FlashEvents("mtd2 MEMERASE"), std::vector<std::string>{}) << "no erase without the partition's size";
    // errno 30 is EROFS, from the locked partition. The erase of mtd2 stops once its MEMGETINFO
    // fails with 5.
    EXPECT_EQ(Errors(a),
              (std::vector<std::string>{"Could not erase MTD device: /dev/mtd1, errno = 30",
                                        "ZOVIMTDErasePartition(N): Could not get MTD device info for /dev/mtd2, errno = 5",
                                        "ZOVIMTDErasePartition(N): parameter error",
                                        "ZOVIMTDErasePartition(N): fail to open mtd device /dev/nosuch, errno = 2"}));
}

TEST(MtdErasePartitionRange, ErasesRangesWithinThePartition)
{
    // zImage: 0x300000 bytes from flash offset 0x40000, its first 0x2000 bytes 'B'.
    Appliance a(Flash());
    // Start and length are checked against the partition's 0x300000 bytes. 0x2f0000 plus 0x10000
    // ends exactly at the end and is taken, while one more byte is refused. A start at the end is
    // refused, and 0xffff0000 plus 0x20000 wraps in 32 bits to 0x10000 and is still refused. The
    // start 0x100 passes these checks and fails in the kernel instead.
    EXPECT_EQ(RunMtd(a, {"range|/dev/mtd1|0x10000|0", "range|/dev/mtd1|0x2f0000|0x10000",
                         "range|/dev/mtd1|0x2f0000|0x10001", "range|/dev/mtd1|0x300000|0x10000",
                         "range|/dev/mtd1|0|0x300001", "range|/dev/mtd1|0xffff0000|0x20000",
                         "range|/dev/mtd1|0x100|0x10000", "range|NULL|0|0x10000", "range|/dev/mtd1|0|0x300000"}),
              (std::vector<std::string>{"range|/dev/mtd1|0x10000|0: -1", "range|/dev/mtd1|0x2f0000|0x10000: 0",
                                        "range|/dev/mtd1|0x2f0000|0x10001: -1", "range|/dev/mtd1|0x300000|0x10000: -1",
                                        "range|/dev/mtd1|0|0x300001: -1", "range|/dev/mtd1|0xffff0000|0x20000: -1",
                                        "range|/dev/mtd1|0x100|0x10000: -1", "range|NULL|0|0x10000: -1",
                                        "range|/dev/mtd1|0|0x300000: 0", kClean}));
    EXPECT_EQ(a.FlashEvents("MEMERASE"), (std::vector<std::string>{
                                             "mtd1 MEMERASE start=0x2f0000 length=0x10000 -> 0",
                                             "mtd1 MEMERASE start=0x100 length=0x10000 -> EINVAL",
                                             "mtd1 MEMERASE start=0x0 length=0x300000 -> 0"}))
        << "refused ranges never reach the kernel";
    // Nine calls minus the zero length and the null path leave seven opens. The other refused
    // ranges are opened but never erased.
    EXPECT_EQ(a.FlashEvents("mtd1 open").size(), 7u) << "a length of 0 is refused before the open";
    // Six parameter errors in call order, with the kernel's EINVAL (errno 22) for the unaligned
    // start coming sixth, after the wrapping range and before the null path.
    std::vector<std::string> errors(6, "ZOVIMTDErasePartitionRange(N): parameter error");
    errors.insert(errors.begin() + 5, "Could not erase MTD device: /dev/mtd1, errno = 22");
    EXPECT_EQ(Errors(a), errors);
    // The last call erased the whole partition.
    EXPECT_EQ(Window(a, 0x40000, 0x300000), std::string(0x300000, '\xFF'));
}

TEST(MtdErasePartitionRange, RangeToTheEndLeavesTheRestOfTheFlash)
{
    Appliance a(Flash());
    EXPECT_EQ(RunMtd(a, {"range|/dev/mtd1|0x2f0000|0x10000", "range|/dev/mtd1|0|0x300001"}),
              (std::vector<std::string>{"range|/dev/mtd1|0x2f0000|0x10000: 0", "range|/dev/mtd1|0|0x300001: -1", kClean}));
    EXPECT_EQ(Window(a, 0x40000, 0x2000), std::string(0x2000, 'B')) << "erased nothing of a refused range";
    // Flash offset 0x330000 is 0x40000 plus 0x2f0000, the partition's last erase block. 0x340000
    // is its end.
    EXPECT_EQ(Window(a, 0x330000, 0x10000), std::string(0x10000, '\xFF'));
    EXPECT_EQ(Window(a, 0x340000, 0x3000), std::string(0x3000, 'C')) << "the next partition";
}

TEST(MtdLock, LocksWithFlagOneAndUnlocksWithAnyOther)
{
    // mtd3 fails its MEMLOCK request.
    Appliance a(Flash({{"mtd3", "MEMLOCK"}}));
    // Flag 1 locks, and 2 or 0 unlock. An erase of a locked range fails. Unlock runs through the
    // same function as lock, so its failure is logged under ZOVIMTDILock.
    EXPECT_EQ(RunMtd(a, {"lock|/dev/mtd1|1", "range|/dev/mtd1|0|0x10000", "lock|/dev/mtd1|2",
                         "range|/dev/mtd1|0|0x10000", "lock|/dev/mtd1|1", "unlock|/dev/mtd1", "lock|/dev/mtd1|0",
                         "lock|/dev/mtd3|1", "lock|NULL|1", "unlock|/dev/nosuch"}),
              (std::vector<std::string>{"lock|/dev/mtd1|1: 0", "range|/dev/mtd1|0|0x10000: -1", "lock|/dev/mtd1|2: 0",
                                        "range|/dev/mtd1|0|0x10000: 0", "lock|/dev/mtd1|1: 0", "unlock|/dev/mtd1: 0",
                                        "lock|/dev/mtd1|0: 0", "lock|/dev/mtd3|1: -1", "lock|NULL|1: -1",
                                        "unlock|/dev/nosuch: -1", kClean}));
    // Every lock and unlock covers the whole partition, from 0 for its full size.
    EXPECT_EQ(a.FlashEvents("LOCK"), (std::vector<std::string>{"mtd1 MEMLOCK start=0x0 length=0x300000 -> 0",
                                                               "mtd1 MEMUNLOCK start=0x0 length=0x300000 -> 0",
                                                               "mtd1 MEMLOCK start=0x0 length=0x300000 -> 0",
                                                               "mtd1 MEMUNLOCK start=0x0 length=0x300000 -> 0",
                                                               "mtd1 MEMUNLOCK start=0x0 length=0x300000 -> 0",
                                                               "mtd3 MEMLOCK start=0x0 length=0xa0000 -> EIO (injected)"}));
    EXPECT_EQ(Errors(a), (std::vector<std::string>{"Could not erase MTD device: /dev/mtd1, errno = 30",
                                                   "Could not lock/unlock MTD device: /dev/mtd3, errno = 5",
                                                   "ZOVIMTDILock(N): parameter error",
                                                   "ZOVIMTDILock(N): fail to open mtd device /dev/nosuch, errno = 2"}));
}

TEST(MtdModifyPartitionSize, MovesAndResizesThePartition)
{
    Appliance a(Flash());
    // The start is a flash address, not an offset. The unaligned start 0xf8040100 reaches the
    // kernel, which fails it with EINVAL, and the last info call still sees 0x200000.
    EXPECT_EQ(RunMtd(a, {"resize|/dev/mtd1|0xf8040000|0x200000", "info|/dev/mtd1|32",
                         "resize|/dev/mtd2|0xf8240000|0xd00000", "info|/dev/mtd2|32",
                         "resize|/dev/mtd1|0xf8040100|0x200000", "resize|NULL|0xf8040000|0x200000",
                         "resize|/dev/nosuch|0xf8040000|0x200000", "info|/dev/mtd1|32"}),
              (std::vector<std::string>{"resize|/dev/mtd1|0xf8040000|0x200000: 0",
                                        "info|/dev/mtd1|32: 0 size=0x200000 erasesize=0x10000 rest=zero",
                                        "resize|/dev/mtd2|0xf8240000|0xd00000: 0",
                                        "info|/dev/mtd2|32: 0 size=0xd00000 erasesize=0x10000 rest=zero",
                                        "resize|/dev/mtd1|0xf8040100|0x200000: -1",
                                        "resize|NULL|0xf8040000|0x200000: -1",
                                        "resize|/dev/nosuch|0xf8040000|0x200000: -1",
                                        "info|/dev/mtd1|32: 0 size=0x200000 erasesize=0x10000 rest=zero", kClean}));
    // The open is followed directly by the resize request, with no size query or erase before it.
    std::vector<std::string> mtd1 = a.FlashEvents("mtd1");
    ASSERT_GE(mtd1.size(), 2u);
    EXPECT_EQ(mtd1[0], "mtd1 open O_RDWR -> 0");
    EXPECT_EQ(mtd1[1], "mtd1 MEMMODIFYPARTSIZE start=0xf8040000 size=0x200000 -> 0") << "the request alone";
    EXPECT_EQ(Errors(a),
              (std::vector<std::string>{"Failed to set the mtd info of /dev/mtd1 by ioctl, errno = 22",
                                        "ZOVIMTDModifyPartitionSize(N): parameter error",
                                        "ZOVIMTDModifyPartitionSize(N): fail to open mtd device /dev/nosuch, errno = 2"}));
}

TEST(MtdModifyFISEntry, RewritesTheNamedEntry)
{
    Appliance a(Flash());
    // Only an exact name matches: "zImag" is not taken as zImage and fails with errno 2 from the
    // request. A null name or a null path is refused first.
    EXPECT_EQ(RunMtd(a, {"fis|/dev/mtd5|zImage|0xf8040000|0x200000|0x123456", "fis|/dev/mtd5|zImag|1|2|3",
                         "fis|/dev/mtd5|NULL|1|2|3", "fis|NULL|zImage|1|2|3", "fis|/dev/nosuch|zImage|1|2|3"}),
              (std::vector<std::string>{"fis|/dev/mtd5|zImage|0xf8040000|0x200000|0x123456: 0",
                                        "fis|/dev/mtd5|zImag|1|2|3: -1", "fis|/dev/mtd5|NULL|1|2|3: -1",
                                        "fis|NULL|zImage|1|2|3: -1", "fis|/dev/nosuch|zImage|1|2|3: -1", kClean}));
    // The FIS directory is read back from flash offset 0xFF0000, and the second of its six records
    // is zImage.
    std::vector<FisRecord> records = ReadFisDirectory(a.FlashImage(), 0xFF0000);
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[1].name, "zImage");
    EXPECT_EQ(records[1].flashBase, 0xF8040000u);
    EXPECT_EQ(records[1].size, 0x200000u);
    EXPECT_EQ(records[1].dataLength, 0x123456u);
    // 0xF8340000 is zImage's old end, 0xF8040000 plus 0x300000, so shrinking the entry moved no
    // other entry.
    EXPECT_EQ(records[2].flashBase, 0xF8340000u) << "the other entries stay";
    EXPECT_EQ(Errors(a),
              (std::vector<std::string>{"ZOVIMTDModifyFISEntry: Failed to set the mtd info of /dev/mtd5 by ioctl, errno = 2",
                                        "ZOVIMTDModifyFISEntry(N): parameter error",
                                        "ZOVIMTDModifyFISEntry(N): parameter error",
                                        "ZOVIMTDModifyFISEntry(N): fail to open mtd device /dev/nosuch, errno = 2"}));
}
