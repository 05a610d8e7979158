// The fixed-layout flash variant in the appliance: eight partitions on the flash emulator, rows
// "p0" ... "p7" with images "f0" ... "f7" in the patch directory, and partition records made here
// (the emulator does not answer the layout requests, which the first cases show).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/appliance.h"
#include "updater.h"
#include "vorlc/mtd.h"

using namespace testsupport;

namespace {

constexpr char kPatchDir[] = "/tmp/patch";
const char *const kParts[] = {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7"};
const char *const kFiles[] = {"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7"};

// Eight partitions of 128 KiB (eight units each), each starting with a little data of its own.
Scenario EightPartitions(const Files &images)
{
    std::vector<MtdSpec> parts;
    for (int i = 0; i < 8; ++i)
        parts.push_back({kParts[i], static_cast<uint64_t>(i) * 0x20000, 0x20000,
                         std::string(100 + static_cast<size_t>(i), static_cast<char>('A' + i))});
    Scenario s;
    s.Flash(parts, {.size = 1 * MiB, .eraseSize = 16 * KiB, .directory = -1}).Dir(kPatchDir);
    for (const auto &[name, content] : images)
        s.File(std::string(kPatchDir) + "/" + name, content);
    return s;
}

std::string Output(const Appliance &a)
{
    std::string out = a.Stdout();
    size_t nl = out.find('\n');
    return nl == std::string::npos ? out : out.substr(nl + 1);
}

} // namespace

// Steps, each printing what it gave:
//   records:L0,...,L7 (data lengths; sizes 128 KiB) | getinfo | plan | backup | patch | flag
//   | rollback:F | format:N | rmdump:NAME | rows
APPLIANCE_PROBE(FixedFlash)
{
    if (chdir(kPatchDir) != 0)
        return 2;
    snprintf(gszUpdaterDir, sizeof(gszUpdaterDir), "%s", kPatchDir);
    for (int i = 0; i < 8; ++i)
        gPatchInfo[i] = PATCH_INFO{kParts[i], kFiles[i], 0, 0, 0, 0, 0, 0, 1};
    gPatchInfoCount = 8;
    static fis_image_desc records[8];
    int flag = 0;
    for (const std::string &step : args) {
        if (step.rfind("records:", 0) == 0) {
            std::string lengths = step.substr(8) + ",";
            for (int i = 0; i < 8; ++i) {
                size_t comma = lengths.find(',');
                records[i] = fis_image_desc{};
                snprintf(records[i].name, sizeof(records[i].name), "%s", kParts[i]);
                records[i].flash_base = static_cast<uint32_t>(i) * 0x20000;
                records[i].size = 0x20000;
                records[i].data_length = static_cast<uint32_t>(std::stoul(lengths.substr(0, comma)));
                lengths.erase(0, comma + 1);
            }
        } else if (step == "getinfo") {
            printf("getinfo=%d ", UPDTMSysGetPartitionInfo(records));
        } else if (step == "plan") {
            printf("plan=%d ", UPDTMSysInitPatchInfo(records, 8));
        } else if (step == "backup") {
            printf("backup=%d ", UPDTMSysBackupPartition(records, 8));
        } else if (step == "patch") {
            printf("patch=%d ", UPDTMSysDoPatch(records, 8, &flag));
        } else if (step == "flag") {
            printf("flag=%d ", flag);
        } else if (step.rfind("rollback:", 0) == 0) {
            printf("rollback=%d ", UPDTMSysRollBack(records, 8, std::stoi(step.substr(9))));
        } else if (step.rfind("format:", 0) == 0) {
            uint32_t counts[8] = {120, 120, 120, 120, 120, 120, 120, 127};
            printf("format=%d ", UPDTMSysFormat(counts, std::stoi(step.substr(7))));
        } else if (step.rfind("rmdump:", 0) == 0) {
            unlink((std::string(kPatchDir) + "/b@ckup/mtd_" + step.substr(7)).c_str());
        } else if (step == "rows") {
            for (int i = 0; i < 8; ++i)
                printf("%s:%d:%d ", gPatchInfo[i].part, gPatchInfo[i].balance, gPatchInfo[i].fneedupdate);
        } else {
            return 3;
        }
    }
    printf("\n");
    return 0;
}

namespace {

TEST(FixedFlash, LayoutRequestsReachTheControlDevice)
{
    Appliance a(EightPartitions({}));
    ASSERT_EQ(a.Run(Probe("FixedFlash", {"getinfo", "format:7", "format:8"})), 0) << a.SyslogText();
    EXPECT_EQ(Output(a), "getinfo=-1 format=-1 format=-1 \n");
    EXPECT_TRUE(a.Logged("err", "UPDTMSysGetPartitionInfo(")) << a.SyslogText();
    EXPECT_TRUE(a.Logged("err", "fail to get partition information, errno = ")) << a.SyslogText();
    EXPECT_TRUE(a.Logged("err", "UPDTMSysFormat(")) << a.SyslogText();
    EXPECT_TRUE(a.Logged("err", "): parameter error")) << a.SyslogText();  // seven counts: no device work
    EXPECT_TRUE(a.Logged("err", "failed to format, errno = ")) << a.SyslogText();
    EXPECT_FALSE(a.Logged("err", "failed to partition")) << a.SyslogText();
    EXPECT_EQ(a.FlashEvents("mtd0 open").size(), 2u);  // the layout read and the eight-count format
}

TEST(FixedFlash, ImagesMayNeedAtMost967Units)
{
    // No image in the patch: each row counts its record's data, 121 units seven times and the rest.
    for (int last : {120, 121}) {
        SCOPED_TRACE(last);
        std::string lengths;
        for (int i = 0; i < 7; ++i)
            lengths += std::to_string(121 * 16384) + ",";
        lengths += std::to_string(last * 16384 - 5);
        Appliance a(EightPartitions({}));
        ASSERT_EQ(a.Run(Probe("FixedFlash", {"records:" + lengths, "plan"})), 0) << a.SyslogText();
        EXPECT_EQ(Output(a), last == 120 ? "plan=0 \n" : "plan=-1 \n");
        if (last == 121) {
            EXPECT_TRUE(a.Logged("err", "the binary size exceeds flash size limit(total = 968 blocks)"))
                << a.SyslogText();
        }
        EXPECT_TRUE(a.Logged("err", "Available flash units = 967 blocks, eraseblock = 16384 bytes"));
    }
}

TEST(FixedFlash, WritesTheImagesOfTheMarkedPartitionsAndRollsBackFromTheDumps)
{
    const std::string image = "new image of p2\n";
    Scenario s = EightPartitions({{"f2", image}, {"f6", std::string(0x20000, 'x')}});
    std::string before;
    {
        Appliance untouched(s);
        ASSERT_EQ(untouched.Run({"/bin/true"}), 0);
        before = untouched.FlashImage();
    }
    const std::string lengths = "100,101,102,103,104,105,106,107";
    {
        Appliance a(s);
        ASSERT_EQ(a.Run(Probe("FixedFlash", {"records:" + lengths, "plan", "backup", "patch", "flag"})), 0)
            << a.SyslogText();
        EXPECT_EQ(Output(a), "plan=0 backup=0 patch=0 flag=0 \n");
        std::string after = a.FlashImage();
        EXPECT_EQ(after.substr(2 * 0x20000, image.size()), image);
        EXPECT_EQ(after.substr(6 * 0x20000, 0x20000), std::string(0x20000, 'x'));
        EXPECT_EQ(after.substr(0, 2 * 0x20000), before.substr(0, 2 * 0x20000));
        EXPECT_TRUE(a.Logged("err", "UPDTMSysDoPatch: skip updating [p0]")) << a.SyslogText();
        EXPECT_TRUE(a.Logged("err", "UPDTMSysDoPatch: Finish updating [p6]")) << a.SyslogText();
        EXPECT_TRUE(a.FlashEvents("ioctl").empty());  // no repartition
    }
    {
        Appliance a(s);
        a.Collect("/tmp/update.progress");
        ASSERT_EQ(a.Run(Probe("FixedFlash", {"records:" + lengths, "plan", "backup", "patch", "rollback:0"})), 0)
            << a.SyslogText();
        EXPECT_EQ(Output(a), "plan=0 backup=0 patch=0 rollback=0 \n");
        EXPECT_TRUE(a.FlashImage() == before) << "the flash is not as it was";
        EXPECT_EQ(a.Read("/tmp/update.progress"), "P:100:      ");  // 65 + 5 * 7
    }
}

TEST(FixedFlash, NothingChangesWhenAPartitionCouldNotBeWrittenAgain)
{
    // p1's image needs nine units: p0 lends one, and every partition has to be written again after
    // the repartition, p5 (no image) from its dump, which is gone.
    Scenario s = EightPartitions({{"f0", "small p0\n"}, {"f1", std::string(0x20001, 'y')}});
    const std::string lengths = "100,101,102,103,104,105,106,107";
    Appliance a(s);
    ASSERT_EQ(a.Run(Probe("FixedFlash", {"records:" + lengths, "plan", "backup", "rmdump:p5", "patch", "flag",
                                         "rollback:1"})),
              0)
        << a.SyslogText();
    EXPECT_EQ(Output(a), "plan=0 backup=0 patch=-1 flag=0 rollback=-1 \n");
    EXPECT_TRUE(a.Logged("err", "NEED RE-PARTITION!!")) << a.SyslogText();
    EXPECT_TRUE(a.Logged("err", "neither [f5] nor a dump of [p5] to write")) << a.SyslogText();
    EXPECT_TRUE(a.Logged("err", "no complete dump of partition 5: the layout is left as it is")) << a.SyslogText();
    EXPECT_TRUE(a.FlashEvents("ioctl").empty());
    EXPECT_TRUE(a.FlashEvents(" write ").empty());
}

} // namespace
