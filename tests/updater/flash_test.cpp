// The flash update in the appliance, on the flash emulator: planning from the FIS directory and
// the patch's images, the dumps, the write with its erase, verification and FIS entries, and the
// rollback from the dumps; the flash image and the emulator's event log show what reached the
// flash.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/appliance.h"
#include "support/progress_trace.h"
#include "support/temp_dir.h"
#include "support/update_patch.h"
#include "updater.h"
#include "vorlc/mtd.h"

using namespace testsupport;

namespace {

// The probe changes into this directory and copies it into gszUpdaterDir; WithFlash puts every
// patch image under it.
constexpr char kPatchDir[] = "/tmp/patch";
// Where the flash dumps are kept: beside the record of an unfinished run, on the system partition.
constexpr char kDumpDir[] = "/.zovi/b@ckup";
// Flash address of the flash image's first byte; At and Records subtract it, so 0xF8040000 is
// image offset 0x40000.
constexpr uint32_t kBase = 0xF8000000;

// Reads the whole file as bytes; a missing file gives an empty string, which the dumps step counts
// as differing.
std::string ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The appliance with the flash of the given partitions and a patch directory of images.
Scenario WithFlash(const std::vector<MtdSpec> &parts, const Files &images, const FlashSpec &spec = {})
{
    Scenario s;
    // Each image becomes a file named after it in the patch directory, where the planning looks
    // for images by name.
    s.Flash(parts, spec).Dir(kPatchDir);
    for (const auto &[name, content] : images)
        s.File(std::string(kPatchDir) + "/" + name, content);
    return s;
}

// The bytes of the flash image from a flash address, count of them.
std::string At(const std::string &image, uint32_t address, size_t count)
{
    // The address must not lie below kBase: the unsigned difference would wrap and substr would
    // throw std::out_of_range.
    return image.substr(address - kBase, count);
}

bool Erased(const std::string &bytes)
{
    // True when no byte differs from 0xFF; an empty string counts as erased too.
    return bytes.find_first_not_of('\xFF') == std::string::npos;
}

std::string Records(const std::string &image, uint32_t directoryAddress)
{
    // Converts the directory's flash address into an image offset; the tests compare the result
    // with "name:base:size:data length " entries in hexadecimal.
    return FisDirectoryText(image, directoryAddress - kBase);
}

// The FIS directory of the appliance's flash layout as the patch's image, "directory.img" in the
// patch; a scenario cannot name "FIS Directory", so DirectoryImageProbe copies it there first.
const Files::value_type &LayoutDirectoryImage()
{
    // Built once on first use and then reused; offset 0xFF0000 is the directory at 0xF8FF0000 less
    // kBase, and 7 entries of 256 bytes make 1792 bytes, the count the old-layout test copies from
    // /dev/mtd5 with head.
    static const Files::value_type image{
        "directory.img", InitialFlashImage(WithFlash(ApplianceFlashLayout(), {})).substr(0xFF0000, 7 * 256)};
    return image;
}

std::vector<std::string> DirectoryImageProbe(const std::vector<std::string> &steps)
{
    // The && runs the probe only if the copy succeeded, so a failed copy shows as a nonzero exit
    // rather than a plan without a directory image.
    return {"/bin/sh", "-c",
            "cp /tmp/patch/directory.img '/tmp/patch/FIS Directory' && " + Joined(Probe("FlashUpdate", steps))};
}

} // namespace

// Runs flash steps in the patch directory (the updater directory) on the flash tables of a flash
// system and prints what each gave:
//   read | plan | rows | backup | patch | rollback | rmdump:NAME | copy:FILE:LENGTH | progress | dumps
APPLIANCE_PROBE(FlashUpdate)
{
    // Returns 2 when the patch directory cannot be entered and 3 on an unknown step; every test
    // asserts an exit of 0, which catches both.
    if (chdir(kPatchDir) != 0)
        return 2;
    snprintf(gszUpdaterDir, sizeof(gszUpdaterDir), "%s", kPatchDir);
    gIsEmmcBoot = 0;
    UPDTSetupPatchTables(0);
    // The records and count carry over from step to step, so read must come before plan, backup,
    // patch, rollback and dumps, which otherwise see a count of 0; the array is static and so
    // keeps its contents while the probe runs.
    static fis_image_desc records[32];
    int count = 0;
    for (const std::string &step : args) {
        if (step == "read") {
            int bytes = 0;
            // The size passed is the array's size in bytes, 32 records' worth.
            count = ZOVIMTDGetPartitionInfo(gszDevMtdPartition, records, sizeof(records), &bytes);
            printf("read=%d ", count);
        } else if (step == "plan") {
            printf("plan=%d ", UPDTInitPatchInfo(records, count));
        } else if (step == "rows") {
            printf("rows=");
            // Per row: part, start, size and data length in hexadecimal, then balance, nadjust and
            // fneedupdate in decimal, each row ending in a comma.
            for (int r = 0; r < gPatchInfoCount; ++r) {
                const PATCH_INFO &row = gPatchInfo[r];
                // datalen is cast to uint32_t to match the %X conversion.
                printf("%s:%X:%X:%X:%d:%d:%d,", row.part, row.start, row.size, static_cast<uint32_t>(row.datalen),
                       row.balance, row.nadjust, row.fneedupdate);
            }
            printf(" erase=%X ", gEraseBlockSize);
        } else if (step == "backup") {
            printf("backup=%d ", UPDTBackupOldPartition(records, count));
        } else if (step == "patch") {
            printf("patch=%d ", UPDTDoPatch(records, count));
        } else if (step == "rollback") {
            printf("rollback=%d ", UPDTRollBack(records, count));
        } else if (step == "rollback-null") {
            // Passes a null table and a count of 0 to check that the rollback refuses them.
            printf("rollback=%d ", UPDTRollBack(nullptr, 0));
        } else if (step.rfind("rmdump:", 0) == 0) {
            // Deletes the dump named mtd_ followed by the part name, so a rollback must manage
            // without it; index 7 skips "rmdump:".
            unlink((std::string(kDumpDir) + "/mtd_" + step.substr(7)).c_str());
        } else if (step.rfind("copy:", 0) == 0) {
            // copy:FILE:LENGTH, onto "/dev/mtd3"
            size_t colon = step.find(':', 5);
            std::string source = std::string(kPatchDir) + "/" + step.substr(5, colon - 5);
            printf("copy=%d ", UPDTCopyFile(source.c_str(), "/dev/mtd3", std::stoll(step.substr(colon + 1)), 16384));
        } else if (step == "progress") {
            printf("progress=[%s] ", ReadText("/tmp/update.progress").c_str());
        } else if (step == "dumps") {
            // Record i is compared with /dev/mtd<i>, so the records must be in device order; a
            // dump is "same" only if it is non-empty and equal byte for byte.
            for (int i = 0; i < count; ++i) {
                std::string dump = ReadText(std::string(kDumpDir) + "/mtd_" + records[i].name);
                std::string device = ReadText(std::string("/dev/mtd") + std::to_string(i));
                printf("dump%d=%s ", i, dump == device && !dump.empty() ? "same" : "differs");
            }
        } else {
            return 3;
        }
    }
    // The newline ends the output, so the tests can compare it whole and tell it from a prefix.
    printf("\n");
    return 0;
}

namespace {

// The expected balances are the blocks of a partition less the blocks its data takes, rounded up:
// zImage with 0x2000 bytes in 48 blocks spares 47, and 0x300001 bytes need 49 blocks, so -1. A
// 0x1000000-byte ramdisk takes 256 blocks, 64 more than rd.gz's 192 and exactly the whole flash;
// one byte more needs 257 and the plan fails.
TEST(FlashPlan, RowsFromTheDirectoryAndThePatchImages)
{
    struct Case {
        const char *name;
        Files images;
        const char *result;  // the probe's output
        const char *logged;
    } cases[] = {
        {"no image at all: every row kept, from its record",
         {},
         "read=6 plan=0 rows=RedBoot:F8000000:40000:1000:3:0:0,zImage:F8040000:300000:2000:47:0:0,"
         "rd.gz:F8340000:C00000:3000:191:0:0,vendor:F8F40000:A0000:4000:9:0:0,"
         "RedBoot Config:F8FE0000:10000:5000:0:0:0,FIS Directory:F8FF0000:10000:700:0:0:0, erase=10000 \n",
         "file [RedBoot.msys] not included in the patch package "},
        {"an image exactly its partition's size: balance 0",
         {{"vendor", std::string(0xA0000, 'v')}},
         "read=6 plan=0 rows=RedBoot:F8000000:40000:1000:3:0:0,zImage:F8040000:300000:2000:47:0:0,"
         "rd.gz:F8340000:C00000:3000:191:0:0,vendor:F8F40000:A0000:A0000:0:0:1,"
         "RedBoot Config:F8FE0000:10000:5000:0:0:0,FIS Directory:F8FF0000:10000:700:0:0:0, erase=10000 \n",
         "PATCHINFO: part[vendor] file[vendor] start = [0xF8F40000] size[0x655360] datalen=[0x000A0000] nblock[10] "
         "balance[0] fneedupdate[1]"},
        {"one byte more: one block short",
         {{"zImage", std::string(0x300001, 'z')}},
         "read=6 plan=0 rows=RedBoot:F8000000:40000:1000:3:0:0,zImage:F8040000:300000:300001:-1:0:1,"
         "rd.gz:F8340000:C00000:3000:191:0:0,vendor:F8F40000:A0000:4000:9:0:0,"
         "RedBoot Config:F8FE0000:10000:5000:0:0:0,FIS Directory:F8FF0000:10000:700:0:0:0, erase=10000 \n",
         nullptr},
        {"images that exactly fill the flash: planned, the rebalancing finds the room",
         {{"rd.bin", std::string(0x1000000, 'r')}},
         "read=6 plan=0 rows=RedBoot:F8000000:40000:1000:3:0:0,zImage:F8040000:300000:2000:47:0:0,"
         "rd.gz:F8340000:C00000:1000000:-64:0:1,",
         "PATCHINFO: part[rd.gz] file[rd.bin] start = [0xF8340000] size[0x12582912] datalen=[0x01000000] nblock[256] "
         "balance[-64] fneedupdate[1]"},
        {"images larger than the whole flash",
         {{"rd.bin", std::string(0x1000001, 'r')}},
         "read=6 plan=-1 ",
         "the binary size exceeds flash size limit(total = 257)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance a(WithFlash(ApplianceFlashLayout(), c.images));
        ASSERT_EQ(a.Run(Probe("FlashUpdate", {"read", "plan", "rows"})), 0) << a.SyslogText();
        std::string out = a.ProbeStdout();
        // A result ending in a newline is the whole output; the others are prefixes, for cases
        // where the rows after rd.gz depend on the rebalancing.
        if (std::string(c.result).back() == '\n') {
            EXPECT_EQ(out, c.result);
        } else {
            EXPECT_EQ(out.substr(0, strlen(c.result)), c.result);
        }
        if (c.logged) {
            EXPECT_TRUE(a.Logged("err", c.logged)) << a.SyslogText();
        }
    }
}

TEST(FlashPlan, BootloaderImageMatchingTheFlashIsKept)
{
    // The partition holds the image followed by erased bytes: the padded image has its checksum.
    std::vector<MtdSpec> parts = ApplianceFlashLayout();
    // 11 + 5000 = 5011 bytes, 0x1393, the data length the same image shows; one more byte gives
    // 0x1394.
    const std::string bootloader = "bootloader\n" + std::string(5000, 'b');
    parts[0].data = bootloader;
    for (bool same : {true, false}) {
        SCOPED_TRACE(same ? "same" : "different");
        Appliance a(WithFlash(parts, {{"RedBoot.msys", same ? bootloader : bootloader + "x"}}));
        a.Collect("/tmp");
        ASSERT_EQ(a.Run(Probe("FlashUpdate", {"read", "plan", "rows"})), 0) << a.SyslogText();
        // Only the first row is compared, up to the first comma.
        std::string first = a.ProbeStdout().substr(0, a.ProbeStdout().find(','));
        if (same) {
            EXPECT_EQ(first, "read=6 plan=0 rows=RedBoot:F8000000:40000:1393:3:0:0");
            EXPECT_TRUE(a.Logged("err", "Skipping RedBoot.msys due to the checksum matches")) << a.SyslogText();
        } else {
            EXPECT_EQ(first, "read=6 plan=0 rows=RedBoot:F8000000:40000:1394:3:0:1");
        }
        // In both cases no temporary image file may remain in /tmp after the plan.
        EXPECT_FALSE(a.Has("/tmp/imgbuff.tmp"));
    }
}

TEST(FlashPlan, RefusesWhatItCannotPlan)
{
    std::vector<MtdSpec> noDirectoryRecord = ApplianceFlashLayout();
    // Each layout differs from the appliance's in one place: the directory's own record missing,
    // zImage's record missing, or the directory partition reporting an erase size of 0.
    noDirectoryRecord[5].inDirectory = false;
    std::vector<MtdSpec> noZImageRecord = ApplianceFlashLayout();
    noZImageRecord[1].inDirectory = false;
    std::vector<MtdSpec> noEraseSize = ApplianceFlashLayout();
    noEraseSize[5].eraseSize = 0;
    struct Case {
        const char *name;
        std::vector<MtdSpec> parts;
        std::vector<const char *> logged;
    } cases[] = {
        {"no record of the FIS directory", noDirectoryRecord,
         {"ulAddrMtd7 = 0, ulAddrMtd0 = f8000000, ulSizeMtd7 = 0", "flashsize == 0"}},
        {"a partition without a record", noZImageRecord, {"get idx of partition 1 [zImage] fail"}},
        {"an erase block size of 0", noEraseSize, {"gEraseBlockSize == 0"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance a(WithFlash(c.parts, {}));
        ASSERT_EQ(a.Run(Probe("FlashUpdate", {"read", "plan"})), 0) << a.SyslogText();
        // Only plan=-1 is searched for, since the read's count differs when a record is missing.
        EXPECT_NE(a.ProbeStdout().find("plan=-1"), std::string::npos) << a.ProbeStdout();
        for (const char *line : c.logged)
            EXPECT_TRUE(a.Logged("err", line)) << line << "\n" << a.SyslogText();
    }
}

// The kernel is 11 + 60000 = 60011 bytes, 0xEA6B, and vendor 11 bytes, 0xB: the data lengths
// expected in their new entries. The kernel's 0x300000 bytes make six 512 KiB erase steps;
// vendor's 0xA0000 make one step and a rest of 0x20000 erased as two 64 KiB blocks, at 0x80000 and
// 0x90000.
TEST(FlashWrite, DumpsWritesVerifiesAndRewritesTheEntries)
{
    const std::string kernel = "new kernel " + std::string(60000, 'k');
    const std::string vendor = "new vendor\n";
    Scenario s = WithFlash(ApplianceFlashLayout(), {{"zImage", kernel}, {"vendor", vendor}});
    std::string before = InitialFlashImage(s);
    Appliance a(s);
    ASSERT_EQ(a.Run(Probe("FlashUpdate", {"read", "plan", "backup", "progress", "dumps", "patch", "progress"})), 0)
        << a.SyslogText();
    // The progress file reads P:55 after the dumps and P:100 after the write.
    EXPECT_EQ(a.ProbeStdout(), "read=6 plan=0 backup=0 progress=[P:55:      ] dump0=same dump1=same dump2=same "
                               "dump3=same dump4=same dump5=same patch=0 progress=[P:100:      ] \n");
    std::string after = a.FlashImage();
    ASSERT_EQ(after.size(), before.size());
    // The two partitions hold their images, erased behind them; nothing else changed.
    EXPECT_EQ(At(after, 0xF8040000, kernel.size()), kernel);
    EXPECT_TRUE(Erased(At(after, 0xF8040000 + kernel.size(), 0x300000 - kernel.size())));
    EXPECT_EQ(At(after, 0xF8F40000, vendor.size()), vendor);
    EXPECT_TRUE(Erased(At(after, 0xF8F40000 + vendor.size(), 0xA0000 - vendor.size())));
    // The first row's 0x40000 bytes and rd.gz's 0xC00000 bytes from 0x340000 must be unchanged,
    // since neither had an image.
    EXPECT_EQ(after.substr(0, 0x40000), before.substr(0, 0x40000));
    EXPECT_EQ(after.substr(0x340000, 0xC00000), before.substr(0x340000, 0xC00000));
    EXPECT_EQ(Records(after, 0xF8FF0000),
              "RedBoot:F8000000:40000:1000 zImage:F8040000:300000:EA6B rd.gz:F8340000:C00000:3000 "
              "vendor:F8F40000:A0000:B RedBoot Config:F8FE0000:10000:5000 FIS Directory:F8FF0000:10000:700 ");
    // The kernel's 3 MiB are erased in six steps of 512 KiB; vendor's 640 KiB in one step and
    // two erase blocks; nothing else is erased.
    EXPECT_EQ(a.FlashEvents("mtd1 MEMERASE").size(), 6u);
    EXPECT_EQ(a.FlashEvents("mtd3 MEMERASE").size(), 3u);
    EXPECT_EQ(a.FlashEvents("mtd3 MEMERASE start=0x90000 length=0x10000").size(), 1u);
    EXPECT_EQ(a.FlashEvents("MEMERASE").size(), 9u);
    // The kernel is written in chunks of 16 KiB, the last one what is left.
    EXPECT_EQ(a.FlashEvents("mtd1 write offset=0x8000 length=16384 -> 16384").size(), 1u);
    // The last chunk starts at 0xC000 and carries 60011 - 49152 = 10859 bytes.
    EXPECT_EQ(a.FlashEvents("mtd1 write offset=0xc000 length=" + std::to_string(kernel.size() - 0xC000)).size(), 1u);
    EXPECT_TRUE(a.Logged("err", "skip updating [RedBoot]")) << a.SyslogText();
    EXPECT_TRUE(a.Logged("err", "Finish updating [zImage]")) << a.SyslogText();
}

// Each case puts one fault on vendor's device, mtd3, and checks the patch result and the log lines
// its handling writes.
TEST(FlashWrite, FailedAttemptsAreRetriedAndTheThirdFailureEndsTheWrite)
{
    struct Case {
        const char *name;
        std::string device, request, errnoName;
        FaultSpec when;
        const char *result;
        std::vector<const char *> logged;
    } cases[] = {
        {"a verification that reads a flipped byte once: the next attempt passes", "mtd3", "read", "corrupt",
         {.after = 0, .times = 1, .offset = 8192}, "patch=0",
         {"compare file [/tmp/patch/vendor] vs [/dev/mtd3] error at offset 0x8192",
          "Try to Write MTD Partition(/dev/mtd3), [1/3]..."}},
        {"an unlock that always fails", "mtd3", "MEMUNLOCK", "EIO", {}, "patch=-1",
         {"unlock [/dev/mtd3] fail", "Try to Update [/dev/mtd3] 3 counts failed ..."}},
        {"a write that always fails", "mtd3", "write", "EIO", {}, "patch=-1",
         {"write file [/dev/mtd3] error: (5)", "Try to Update [/dev/mtd3] 3 counts failed ..."}},
        {"a device that cannot report its information ends the write at once", "mtd3", "MEMGETINFO", "EIO",
         {.after = 1}, "patch=-1",
         {"Failed to get information of the device [/dev/mtd3]!!", "Try to Update [/dev/mtd3] 0 counts failed ..."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A 20001-byte vendor image, well inside vendor's partition, so the write needs no
        // rebalancing.
        Scenario s = WithFlash(ApplianceFlashLayout(), {{"vendor", std::string("v").append(20000, 'x')}});
        s.FlashFault(c.device, c.request, c.errnoName, c.when);
        Appliance a(s);
        ASSERT_EQ(a.Run(Probe("FlashUpdate", {"read", "plan", "patch"})), 0) << a.SyslogText();
        // Only the patch result is searched for, since read and plan succeed in every case.
        EXPECT_NE(a.ProbeStdout().find(c.result), std::string::npos) << a.ProbeStdout();
        for (const char *line : c.logged)
            EXPECT_TRUE(a.Logged("err", line)) << line << "\n" << a.SyslogText();
    }
}

TEST(FlashWrite, EraseBlockAboveHalfAMegabyteEndsTheWriteBeforeErasing)
{
    std::vector<MtdSpec> parts = ApplianceFlashLayout();
    // A 1 MiB erase block is larger than the 512 KiB erase step, so the write stops before any
    // erase and counts no attempt.
    parts[1].eraseSize = 0x100000;
    Scenario s = WithFlash(parts, {{"zImage", "new kernel\n"}});
    Appliance a(s);
    ASSERT_EQ(a.Run(Probe("FlashUpdate", {"read", "plan", "patch"})), 0) << a.SyslogText();
    EXPECT_NE(a.ProbeStdout().find("patch=-1"), std::string::npos) << a.ProbeStdout();
    EXPECT_TRUE(a.Logged("err", "ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!"));
    EXPECT_TRUE(a.Logged("err", "Try to Update [/dev/mtd1] 0 counts failed ..."));
    EXPECT_TRUE(a.FlashEvents("MEMERASE").empty());
}

TEST(FlashWrite, ProgressCountsEraseStepsAndTheChunksWrittenAndVerified)
{
    // The progress records are seen only through strace, so without it the test is skipped, not
    // failed.
    if (!HaveStrace())
        GTEST_SKIP() << "no /usr/bin/strace to watch the progress records";
    // Images exactly as large as their partitions. The whole write is 7.7 units per image byte;
    // erasing counts 5 per partition byte, writing and verifying 1 per image byte each.
    struct Case {
        const char *name;
        Files images;
        std::vector<std::string> records;  // each value once, in order
    } cases[] = {
        {"vendor: 60 at the start of its attempt, one erase step of 512 KiB, two erase blocks, then "
         "its write and its verification chunk by chunk",
         {{"vendor", std::string(0xA0000, 'v')}},
         {"P:60", "P:80", "P:83", "P:85", "P:86", "P:87", "P:88", "P:89", "P:90", "P:91", "P:92", "P:93", "P:94",
          "P:95", "P:96"}},
        {"the kernel's six erase steps, write and verification; vendor's attempt starts at 90, where "
         "the kernel's erase, write and verification left it",
         {{"zImage", std::string(0x300000, 'k')}, {"vendor", std::string(0xA0000, 'v')}},
         {"P:60", "P:63", "P:67", "P:70", "P:74", "P:77", "P:81", "P:82", "P:83", "P:84", "P:85", "P:86", "P:87",
          "P:88", "P:89", "P:90", "P:93", "P:94", "P:95", "P:96"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance a(WithFlash(ApplianceFlashLayout(), c.images));
        TraceProgress(a);
        ASSERT_EQ(a.Run(Traced(Probe("FlashUpdate", {"read", "plan", "patch"}))), 0) << a.Stderr() << a.SyslogText();
        EXPECT_EQ(a.ProbeStdout(), "read=6 plan=0 patch=0 \n");
        EXPECT_EQ(ProgressRecords(a, true), c.records);
        for (const auto &[file, image] : c.images) {
            // zImage and vendor start at these addresses; each image is exactly its partition's
            // size, so it must fill it to the end.
            uint32_t address = file == "zImage" ? 0xF8040000 : 0xF8F40000;
            EXPECT_TRUE(At(a.FlashImage(), address, image.size()) == image) << file << " does not fill its partition";
        }
    }
}

TEST(FlashWrite, CopyWritesTheWholeImageAndJudgesItsLength)
{
    // The case lengths are the image's length, one byte more and one byte less.
    const std::string image = std::string("v").append(20000, 'x');  // 20001 bytes
    struct Case {
        long long expected;
        const char *result;
        const char *logged;
    } cases[] = {
        {20001, "copy=0 \n", nullptr},
        {20002, "copy=-1 \n", "read file [/tmp/patch/vendor] only 20001 bytes, 20002 bytes needed"},
        {20000, "copy=-1 \n", "read file [/tmp/patch/vendor] only 20001 bytes, 20000 bytes needed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        Appliance a(WithFlash(ApplianceFlashLayout(), {{"vendor", image}}));
        ASSERT_EQ(a.Run(Probe("FlashUpdate", {"copy:vendor:" + std::to_string(c.expected)})), 0) << a.SyslogText();
        EXPECT_EQ(a.ProbeStdout(), c.result);
        // In every case the whole image reaches vendor's partition, so the length is judged only
        // after the copy.
        EXPECT_TRUE(At(a.FlashImage(), 0xF8F40000, image.size()) == image) << "not the whole image copied";
        if (c.logged) {
            EXPECT_TRUE(a.Logged("err", c.logged)) << a.SyslogText();
        } else {
            // A matching length must log no shortfall at all.
            EXPECT_FALSE(a.Logged("err", "bytes needed")) << a.SyslogText();
        }
    }
}

TEST(FlashWrite, ARestThatIsNoWholeNumberOfEraseBlocksFailsEveryAttempt)
{
    // vendor of 0x90000 bytes in erase blocks of 0x20000: 0x10000 are left after the 512 KiB step.
    std::vector<MtdSpec> parts = ApplianceFlashLayout();
    // 0x90000 less one 0x80000 step leaves 0x10000, half an erase block of 0x20000, so the rest's
    // erase fails in each of the three attempts and nothing is erased or written.
    parts[3].size = 0x90000;
    parts[3].eraseSize = 0x20000;
    Appliance a(WithFlash(parts, {{"vendor", "new vendor\n"}}));
    ASSERT_EQ(a.Run(Probe("FlashUpdate", {"read", "plan", "patch"})), 0) << a.SyslogText();
    EXPECT_EQ(a.ProbeStdout(), "read=6 plan=0 patch=-1 \n");
    // One rest-erase failure is logged per attempt, so three lines show the retry ran to its
    // limit.
    int restLines = 0;
    for (const LogLine &line : a.Syslog())
        restLines += line.text.find("UPDTDoPatch: ZOVIMTDErasePartition() fail, Erase MTD rest of size fail !!") !=
                     std::string::npos;
    EXPECT_EQ(restLines, 3) << a.SyslogText();
    EXPECT_TRUE(a.Logged("err", "Try to Update [/dev/mtd3] 3 counts failed ...")) << a.SyslogText();
    EXPECT_TRUE(a.FlashEvents("mtd3 MEMERASE").empty());
    EXPECT_TRUE(a.FlashEvents("mtd3 write").empty());
}

TEST(FlashWrite, ADirectoryImageOfTheOldLayoutGetsTheNewEntriesOfThePartitionsBeforeIt)
{
    // The kernel grows into rd.gz, which moves; the patch's directory image is the directory as
    // the flash holds it now, so it still describes both partitions as they were.
    const std::string kernel(0x300000 + 0x18000, 'k');
    Scenario s = WithFlash(ApplianceFlashLayout(), {{"zImage", kernel}, {"rd.bin", "new ramdisk\n"}});
    Appliance a(s);
    // 1792 bytes are 7 entries of 256 bytes, copied from the directory partition as the patch's
    // directory image.
    std::string script = "head -c 1792 /dev/mtd5 > '/tmp/patch/FIS Directory' && " +
                         Joined(Probe("FlashUpdate", {"read", "plan", "patch"}));
    ASSERT_EQ(a.Run({"/bin/sh", "-c", script}), 0) << a.SyslogText();
    EXPECT_EQ(a.ProbeStdout(), "read=6 plan=0 patch=0 \n");
    EXPECT_TRUE(a.Logged("err", "Finish updating [FIS Directory]")) << a.SyslogText();
    EXPECT_EQ(Records(a.FlashImage(), 0xF8FF0000),
              "RedBoot:F8000000:40000:1000 zImage:F8040000:320000:318000 rd.gz:F8360000:BE0000:C "
              "vendor:F8F40000:A0000:4000 RedBoot Config:F8FE0000:10000:5000 FIS Directory:F8FF0000:10000:700 ");
}

TEST(FlashWrite, ADirectoryImageOfAnotherLayoutGetsTheEntriesOfTheKeptPartitionsToo)
{
    // An earlier update grew the kernel and moved rd.gz; the patch brings only vendor and a
    // directory image of the appliance's first layout. The partitions it keeps stay where they
    // are, and so must their entries.
    std::vector<MtdSpec> parts = ApplianceFlashLayout();
    // zImage already spans 0x320000 bytes and rd.gz starts at 0x360000 with 0xBE0000, while the
    // directory image holds the first layout's 0x300000 and 0x340000.
    parts[1].size = 0x320000;
    parts[2].start = 0x360000;
    parts[2].size = 0xBE0000;
    Scenario s = WithFlash(parts, {{"vendor", "new vendor\n"}, LayoutDirectoryImage()});
    std::string before = InitialFlashImage(s);
    Appliance a(s);
    ASSERT_EQ(a.Run(DirectoryImageProbe({"read", "plan", "patch"})), 0) << a.SyslogText();
    EXPECT_EQ(a.ProbeStdout(), "read=6 plan=0 patch=0 \n");
    EXPECT_TRUE(a.Logged("err", "Finish updating [FIS Directory]")) << a.SyslogText();
    std::string after = a.FlashImage();
    EXPECT_EQ(Records(after, 0xF8FF0000),
              "RedBoot:F8000000:40000:1000 zImage:F8040000:320000:2000 rd.gz:F8360000:BE0000:3000 "
              "vendor:F8F40000:A0000:B RedBoot Config:F8FE0000:10000:5000 FIS Directory:F8FF0000:10000:700 ");
    // Everything before vendor, which starts at image offset 0xF40000, must be unchanged.
    EXPECT_TRUE(after.substr(0, 0xF40000) == before.substr(0, 0xF40000)) << "a kept partition was changed";
}

TEST(FlashWrite, AnImageThatDoesNotFitBorrowsBlocksAndMovesThePartitionsBehind)
{
    // The kernel needs two blocks more than its partition; rd.gz, with the most to spare, lends
    // them and starts two blocks higher, written again from its image.
    const std::string kernel(0x300000 + 0x18000, 'k');
    const std::string ramdisk = "new ramdisk\n";
    Scenario s = WithFlash(ApplianceFlashLayout(), {{"zImage", kernel}, {"rd.bin", ramdisk}});
    Appliance a(s);
    ASSERT_EQ(a.Run(Probe("FlashUpdate", {"read", "plan", "backup", "patch", "rows"})), 0) << a.SyslogText();
    // rd.gz lent 2 blocks (nadjust -2) and keeps 190 blocks, one of them taken by its 12-byte
    // image, so balance 189; zImage borrowed 2 and has none left to spare.
    EXPECT_NE(a.ProbeStdout().find("patch=0 rows=RedBoot:F8000000:40000:1000:3:0:0,zImage:F8040000:320000:318000:0:2:1,"
                                   "rd.gz:F8360000:BE0000:C:189:-2:1,"),
              std::string::npos)
        << a.ProbeStdout();
    std::string image = a.FlashImage();
    EXPECT_EQ(At(image, 0xF8040000, kernel.size()), kernel);
    EXPECT_EQ(At(image, 0xF8360000, ramdisk.size()), ramdisk);
    EXPECT_TRUE(Erased(At(image, 0xF8360000 + ramdisk.size(), 0xBE0000 - ramdisk.size())));
    EXPECT_EQ(Records(image, 0xF8FF0000),
              "RedBoot:F8000000:40000:1000 zImage:F8040000:320000:318000 rd.gz:F8360000:BE0000:C "
              "vendor:F8F40000:A0000:4000 RedBoot Config:F8FE0000:10000:5000 FIS Directory:F8FF0000:10000:700 ");
    // The move of rd.gz is one size change of its device, mtd2.
    EXPECT_EQ(a.FlashEvents("mtd2 MEMMODIFYPARTSIZE").size(), 1u);
}

TEST(FlashWrite, APartitionToMoveWithoutItsImageIsRefusedBeforeAnythingChanges)
{
    // The kernel borrows from rd.gz, which must then move, but the patch has no ramdisk.
    Scenario s = WithFlash(ApplianceFlashLayout(), {{"zImage", std::string(0x300000 + 1, 'k')}});
    Appliance a(s);
    ASSERT_EQ(a.Run(Probe("FlashUpdate", {"read", "plan", "backup", "patch", "rollback"})), 0) << a.SyslogText();
    EXPECT_NE(a.ProbeStdout().find("patch=-1 rollback=0"), std::string::npos) << a.ProbeStdout();  // nothing to restore
    EXPECT_TRUE(a.Logged("err", "partition [rd.gz] is to be written, but the patch has no image [rd.bin] for it"))
        << a.SyslogText();
    EXPECT_TRUE(a.FlashEvents("MEMERASE").empty());
    EXPECT_TRUE(a.FlashEvents("MEMMODIFYPARTSIZE").empty());
    // No write event of any device may appear, as with the erase and size change above.
    EXPECT_TRUE(a.FlashEvents(" write ").empty());
}

TEST(FlashRollback, PutsEveryMarkedPartitionBackFromItsDump)
{
    // A kernel that grows into rd.gz, then a ramdisk whose write always fails: the rollback
    // restores both, also the bytes of rd.gz that the kernel's write erased.
    const std::string kernel(0x300000 + 0x18000, 'k');
    // Each write to rd.gz's device fails, so all three attempts fail after the kernel has already
    // been written over part of rd.gz's old extent.
    Scenario s = WithFlash(ApplianceFlashLayout(), {{"zImage", kernel}, {"rd.bin", "new ramdisk\n"}});
    s.FlashFault("mtd2", "write", "EIO", {.after = 0, .times = 3});
    std::string before = InitialFlashImage(s);
    Appliance a(s);
    ASSERT_EQ(a.Run(Probe("FlashUpdate", {"read", "plan", "backup", "patch", "rollback"})), 0) << a.SyslogText();
    EXPECT_NE(a.ProbeStdout().find("patch=-1 rollback=0"), std::string::npos) << a.ProbeStdout();
    // The whole flash, the directory included, must equal what it was before the update.
    EXPECT_TRUE(a.FlashImage() == before) << "the flash differs from what it was";
    EXPECT_TRUE(a.Logged("err", "skip recoverying [RedBoot]")) << a.SyslogText();
}

TEST(FlashRollback, ARowWithoutItsDumpIsLeftAloneAndTheOthersAreRestored)
{
    Scenario s = WithFlash(ApplianceFlashLayout(), {{"zImage", "new kernel\n"}, {"vendor", "new vendor\n"}});
    std::string before = InitialFlashImage(s);
    Appliance a(s);
    // The kernel's dump is removed after the write, so the rollback restores vendor but must leave
    // zImage as written and report failure.
    ASSERT_EQ(a.Run(Probe("FlashUpdate", {"read", "plan", "backup", "patch", "rmdump:zImage", "rollback"})), 0)
        << a.SyslogText();
    EXPECT_NE(a.ProbeStdout().find("patch=0 rollback=-1"), std::string::npos) << a.ProbeStdout();
    std::string after = a.FlashImage();
    EXPECT_EQ(At(after, 0xF8040000, 11), "new kernel\n");           // kept: no dump to restore from
    EXPECT_EQ(after.substr(0xF40000, 0xA0000), before.substr(0xF40000, 0xA0000));  // restored
    EXPECT_TRUE(a.Logged("err", "no complete dump of [zImage]: the partition is left as it is")) << a.SyslogText();
    // Six erases are the write's own 512 KiB steps over zImage's 0x300000 bytes; the rollback adds
    // none there.
    EXPECT_EQ(a.FlashEvents("mtd1 MEMERASE").size(), 6u);  // only the write's own erase
}

TEST(FlashRollback, RefusesWithoutRecords)
{
    Appliance a(WithFlash(ApplianceFlashLayout(), {}));
    ASSERT_EQ(a.Run(Probe("FlashUpdate", {"rollback-null"})), 0);
    EXPECT_NE(a.ProbeStdout().find("rollback=-1"), std::string::npos);
    EXPECT_TRUE(a.Logged("err", "UPDTRollBack(") && a.Logged("err", "parameter error ")) << a.SyslogText();
}

// The flash of the appliance's layout whose FIS directory has one record changed: its flash_base,
// size and data_length, as an image file in dir (the windows stay those of the layout).
Scenario WithChangedRecord(const TempDir &dir, int record, uint32_t flashBase, uint32_t size, uint32_t dataLength)
{
    std::string image = InitialFlashImage(WithFlash(ApplianceFlashLayout(), {}));
    // Each directory entry takes 256 bytes from image offset 0xFF0000, so record 2 starts at
    // 0xFF0200.
    size_t at = 0xFF0000 + 256 * static_cast<size_t>(record);
    // The three values are copied in the host's byte order to offsets 16, 24 and 32 of the entry,
    // the fields named in the comment above.
    memcpy(&image[at + 16], &flashBase, 4);
    memcpy(&image[at + 24], &size, 4);
    memcpy(&image[at + 32], &dataLength, 4);
    WriteFile(dir / "flash.img", image);
    // The flash comes from the edited image file, with writeDirectory false, so the changed record
    // is the one read.
    return WithFlash(ApplianceFlashLayout(), {{"zImage", "new kernel\n"}},
                     {.image = dir / "flash.img", .writeDirectory = false});
}

// Each case breaks one rule: 0xFFFF0000 + 0x300000 exceeds 32 bits; a first row of 0xF80000 bytes
// reaches past zImage's start at 0xF8040000; 0xC00100 and 0xF8348000 are not multiples of 0x10000;
// 0x10001 bytes of data exceed a 0x10000-byte partition.
TEST(FlashPlan, RefusesADirectoryWhoseRecordsDoNotDescribeTheFlash)
{
    struct Case {
        const char *name;
        int record;
        uint32_t flashBase, size, dataLength;
        const char *logged;
    } cases[] = {
        {"a start and size that wrap past 32 bits", 1, 0xFFFF0000, 0x300000, 0x2000,
         "partition [zImage] at 0xFFFF0000 of 0x00300000 bytes reaches past the end of the address space"},
        {"the bootloader's size reaching over the partitions behind it", 0, 0xF8000000, 0xF80000, 0x1000,
         "partition [zImage] at 0xF8040000 overlaps or lies before partition [RedBoot]"},
        {"a size of no whole erase blocks", 2, 0xF8340000, 0xC00100, 0x3000,
         "partition [rd.gz] at 0xF8340000 of 0x00C00100 bytes is not on whole erase blocks of 0x10000 bytes"},
        {"a start off the erase blocks", 2, 0xF8348000, 0xBF8000, 0x3000,
         "partition [rd.gz] at 0xF8348000 of 0x00BF8000 bytes is not on whole erase blocks"},
        {"more data than the partition holds", 4, 0xF8FE0000, 0x10000, 0x10001,
         "partition [RedBoot Config] of 0x00010000 bytes holds 0x00010001 bytes of data"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Appliance a(WithChangedRecord(dir, c.record, c.flashBase, c.size, c.dataLength));
        ASSERT_EQ(a.Run(Probe("FlashUpdate", {"read", "plan"})), 0) << a.SyslogText();
        // All six records are read, and the plan alone refuses.
        EXPECT_EQ(a.ProbeStdout(), "read=6 plan=-1 \n");
        EXPECT_TRUE(a.Logged("err", c.logged)) << a.SyslogText();
    }
}

TEST(FlashRollback, ARowLeftAsItIsKeepsItsFlashAndTheDirectoryNoOverlap)
{
    // The kernel grows into rd.gz's old extent; a write fails; the kernel's dump is then lost.
    // rd.gz is not put back over the kernel's new extent, and every entry describes what lies in
    // flash: no two overlap.
    const std::string kernel(0x300000 + 0x18000, 'k');
    struct Case {
        const char *name;
        const char *failing;  // the device whose writes fail
        bool kernelWritten;
        const char *records;
    } cases[] = {
        {"the kernel written, rd.gz's writes failing: rd.gz moved, without data", "mtd2", true,
         "RedBoot:F8000000:40000:1000 zImage:F8040000:320000:318000 rd.gz:F8360000:BE0000:0 "
         "vendor:F8F40000:A0000:4000 RedBoot Config:F8FE0000:10000:5000 FIS Directory:F8FF0000:10000:700 "},
        {"the kernel's writes failing: the kernel moved without data, rd.gz not moved and in part covered", "mtd1",
         false,
         "RedBoot:F8000000:40000:1000 zImage:F8040000:320000:0 rd.gz:F8340000:0:0 "
         "vendor:F8F40000:A0000:4000 RedBoot Config:F8FE0000:10000:5000 FIS Directory:F8FF0000:10000:700 "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s = WithFlash(ApplianceFlashLayout(), {{"zImage", kernel}, {"rd.bin", "new ramdisk\n"}});
        s.FlashFault(c.failing, "write", "EIO", {.after = 0, .times = 3});
        Appliance a(s);
        ASSERT_EQ(a.Run(Probe("FlashUpdate", {"read", "plan", "backup", "patch", "rmdump:zImage", "rollback"})), 0)
            << a.SyslogText();
        EXPECT_NE(a.ProbeStdout().find("patch=-1 rollback=-1"), std::string::npos) << a.ProbeStdout();
        std::string image = a.FlashImage();
        if (c.kernelWritten) {
            // With rd.gz failing, the kernel was written in full before, and the rollback must not
            // erase it.
            EXPECT_TRUE(At(image, 0xF8040000, kernel.size()) == kernel) << "the kernel left in place was overwritten";
        }
        // When the kernel's own writes fail, zImage keeps its new extent with no data, and rd.gz's
        // entry keeps its old start with size 0, so it covers none of zImage's blocks.
        EXPECT_EQ(Records(image, 0xF8FF0000), c.records);
        EXPECT_TRUE(a.Logged("err", "[rd.gz] would overlap [zImage], which stays as it is")) << a.SyslogText();
    }
}

TEST(FlashRollback, ARowWhoseRestoreFailsGetsTheEntryOfWhereItLies)
{
    // The kernel grows, rd.gz moves, and the directory is written again from its image; the
    // rollback then brings the old directory back from its dump, but one row's own restore fails.
    // Its entry must describe where it lies and what it holds, not what the dump says.
    const std::string kernel(0x300000 + 0x18000, 'k');
    const std::string ramdisk = "new ramdisk\n";
    struct Case {
        const char *name;
        const char *device, *request;  // the request that fails from the rollback on
        const char *entries;           // zImage's and rd.gz's entries afterwards
        bool kernelRestored;
        bool ramdiskAtNewStart;
    } cases[] = {
        {"rd.gz cannot be moved back: it stays where the write put it, with its new data", "mtd2",
         "MEMMODIFYPARTSIZE", "zImage:F8040000:300000:2000 rd.gz:F8360000:BE0000:C ", true, true},
        {"rd.gz moved back, but not unlocked for its dump: its old extent without data", "mtd2", "MEMUNLOCK",
         "zImage:F8040000:300000:2000 rd.gz:F8340000:C00000:0 ", true, false},
        {"the kernel cannot be moved back, and rd.gz's dump is written over its end: an empty entry", "mtd1",
         "MEMMODIFYPARTSIZE", "zImage:F8040000:0:0 rd.gz:F8340000:C00000:3000 ", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s = WithFlash(ApplianceFlashLayout(),
                               {{"zImage", kernel}, {"rd.bin", ramdisk}, LayoutDirectoryImage()});
        // The fault starts from the second request of that kind, so the write's own request passes
        // and only the rollback's fails.
        s.FlashFault(c.device, c.request, "EIO", {.after = 1});  // the write's own request passes
        std::string before = InitialFlashImage(s);
        Appliance a(s);
        // The patch brings the directory image of the first layout, so the write rewrites the
        // directory and the rollback then restores the old one from its dump.
        ASSERT_EQ(a.Run(DirectoryImageProbe({"read", "plan", "backup", "patch", "rollback"})), 0) << a.SyslogText();
        EXPECT_NE(a.ProbeStdout().find("patch=0 rollback=-1"), std::string::npos) << a.ProbeStdout();
        std::string image = a.FlashImage();
        if (c.kernelRestored) {
            // The first 0x340000 bytes are the first row and the kernel's old extent, which a
            // restored kernel must match.
            EXPECT_TRUE(image.substr(0, 0x340000) == before.substr(0, 0x340000)) << "the kernel is not restored";
        }
        if (c.ramdiskAtNewStart) {
            // When rd.gz cannot be moved back, its new image must still lie at its new start,
            // 0xF8360000, as its entry says.
            EXPECT_TRUE(At(image, 0xF8360000, ramdisk.size()) == ramdisk) << "the new ramdisk is not where it lies";
        }
        EXPECT_EQ(Records(image, 0xF8FF0000), "RedBoot:F8000000:40000:1000 " + std::string(c.entries) +
                                                  "vendor:F8F40000:A0000:4000 RedBoot Config:F8FE0000:10000:5000 "
                                                  "FIS Directory:F8FF0000:10000:700 ");
    }
}

} // namespace
