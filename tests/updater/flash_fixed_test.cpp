// The fixed-layout flash variant in the appliance: eight partitions on the flash emulator, whose
// driver formats, repartitions and reports the layout; rows "p0" ... "p7" with images "f0" ... "f7"
// in the patch directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/appliance.h"
#include "support/temp_dir.h"
#include "support/update_patch.h"
#include "updater.h"
#include "vorlc/mtd.h"

using namespace testsupport;

namespace {

constexpr char kPatchDir[] = "/tmp/patch";
// Where the flash dumps are kept: beside the record of an unfinished run, on the system partition.
constexpr char kDumpDir[] = "/.zovi/b@ckup";
const char *const kParts[] = {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7"};
const char *const kFiles[] = {"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7"};

constexpr uint64_t kUnit = 16 * KiB;
constexpr uint64_t kFlashSize = 967 * kUnit;

// A flash of 967 units with eight partitions of 128 KiB (eight units each) at its start, each
// starting with a little data of its own; the rest of the flash belongs to no partition.
Scenario EightPartitions(const Files &images, uint64_t killAt = 0)
{
    std::vector<MtdSpec> parts;
    for (int i = 0; i < 8; ++i)
        parts.push_back({kParts[i], static_cast<uint64_t>(i) * 0x20000, 0x20000,
                         std::string(100 + static_cast<size_t>(i), static_cast<char>('A' + i))});
    Scenario s;
    s.Flash(parts, {.size = kFlashSize, .eraseSize = kUnit, .directory = -1, .killAt = killAt}).Dir(kPatchDir);
    for (const auto &[name, content] : images)
        s.File(std::string(kPatchDir) + "/" + name, content);
    return s;
}

// "show" of eight partitions of the given sizes and data lengths, one after the other.
std::string Shown(const std::vector<uint32_t> &sizes, const std::vector<uint32_t> &lengths)
{
    std::string out;
    uint32_t base = 0;
    for (size_t i = 0; i < 8; ++i) {
        char text[64];
        snprintf(text, sizeof text, "%s@%x:%x:%x ", kParts[i], base, sizes[i], lengths[i]);
        out += text;
        base += sizes[i];
    }
    return out;
}

} // namespace

// Steps, each printing what it gave:
//   records:L0,...,L7 (data lengths; sizes 128 KiB) | getinfo | show (the records) | plan | backup
//   | patch | flag | rollback:F | finish (the rollback after a failed patch, then the dumps' mark
//   removed) | format:N | rmdump:NAME | size:I:BYTES | group | rows
APPLIANCE_PROBE(FixedFlash)
{
    if (chdir(kPatchDir) != 0)
        return 2;
    snprintf(gszUpdaterDir, sizeof(gszUpdaterDir), "%s", kPatchDir);
    for (int i = 0; i < 8; ++i)
        gPatchInfo[i] = PATCH_INFO{kParts[i], kFiles[i], 0, 0, 0, 0, 0, 0, 1};
    gPatchInfoCount = 8;
    static fis_image_desc records[8];
    int flag = 0, last = -1;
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
        } else if (step == "show") {
            for (const fis_image_desc &r : records)
                printf("%s@%x:%x:%x ", r.name, r.flash_base, r.size, r.data_length);
        } else if (step == "plan") {
            printf("plan=%d ", UPDTMSysInitPatchInfo(records, 8));
        } else if (step == "backup") {
            printf("backup=%d ", UPDTMSysBackupPartition(records, 8));
        } else if (step == "patch") {
            last = UPDTMSysDoPatch(records, 8, &flag);
            printf("patch=%d ", last);
        } else if (step == "flag") {
            printf("flag=%d ", flag);
        } else if (step.rfind("rollback:", 0) == 0) {
            printf("rollback=%d ", UPDTMSysRollBack(records, 8, std::stoi(step.substr(9))));
        } else if (step.rfind("format:", 0) == 0) {
            uint32_t counts[8] = {120, 120, 120, 120, 120, 120, 120, 127};
            printf("format=%d ", UPDTMSysFormat(counts, std::stoi(step.substr(7))));
        } else if (step.rfind("rmdump:", 0) == 0) {
            unlink((std::string(kDumpDir) + "/mtd_" + step.substr(7)).c_str());
        } else if (step.rfind("size:", 0) == 0) {
            // size:I:BYTES, record i's size as if the layout read had reported it
            records[std::stoi(step.substr(5, 1))].size = static_cast<uint32_t>(std::stoul(step.substr(7)));
        } else if (step == "group") {
            gIsGroupUpdate = 1;
        } else if (step == "finish") {
            // As a run ends: after a failed write the rollback; the dumps' mark goes once the flash
            // is either the new one or the old one again.
            int result = last == 0 ? 0 : UPDTMSysRollBack(records, 8, flag);
            printf("finish=%d ", result == 0 ? UPDTUnmarkDumpSet() : result);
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

TEST(FixedFlash, LayoutIsReadFormattedAndRepartitionedThroughTheControlDevice)
{
    Scenario s = EightPartitions({});
    Appliance a(s);
    ASSERT_EQ(a.Run(Probe("FixedFlash", {"getinfo", "show", "format:7", "format:8", "getinfo", "show"})), 0)
        << a.SyslogText();
    EXPECT_EQ(a.ProbeStdout(),
              "getinfo=8 " + Shown(std::vector<uint32_t>(8, 0x20000), {100, 101, 102, 103, 104, 105, 106, 107}) +
                  "format=-1 format=0 getinfo=8 " +
                  Shown({120 * 0x4000, 120 * 0x4000, 120 * 0x4000, 120 * 0x4000, 120 * 0x4000, 120 * 0x4000,
                         120 * 0x4000, 127 * 0x4000},
                        std::vector<uint32_t>(8, 0)) +
                  "\n");
    EXPECT_TRUE(a.Logged("err", "UPDTMSysFormat(")) << a.SyslogText();
    EXPECT_TRUE(a.Logged("err", "): parameter error")) << a.SyslogText();
    EXPECT_EQ(a.FlashEvents("mtd0 open").size(), 3u) << "seven counts: no device work";
    EXPECT_EQ(a.FlashEvents("MEMMSYS"),
              (std::vector<std::string>{
                  "mtd0 MEMMSYSGETPARTITION -> 0 sizes=0x20000,0x20000,0x20000,0x20000,0x20000,0x20000,0x20000,"
                  "0x20000 lengths=0x64,0x65,0x66,0x67,0x68,0x69,0x6a,0x6b",
                  "mtd0 MEMMSYSFORMAT units=967 -> 0",
                  "mtd0 MEMMSYSSETPARTITION units=120,120,120,120,120,120,120,127 -> 0",
                  "mtd0 MEMMSYSGETPARTITION -> 0 sizes=0x1e0000,0x1e0000,0x1e0000,0x1e0000,0x1e0000,0x1e0000,0x1e0000,"
                  "0x1fc000 lengths=0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0"}));
    EXPECT_TRUE(a.FlashImage() == std::string(kFlashSize, '\xFF')) << "the format erases all 967 units";
}

TEST(FixedFlash, RefusedLayoutRequestsAreReported)
{
    struct Case {
        std::string request;   // the one that fails with EIO
        std::vector<std::string> steps;
        std::string output;
        std::string message;
    } cases[] = {
        {"MEMMSYSGETPARTITION", {"getinfo"}, "getinfo=-1 ",
         "UPDTMSysGetPartitionInfo(%d): fail to get partition information, errno = 5"},
        {"MEMMSYSFORMAT", {"format:8"}, "format=-1 ", "UPDTMSysFormat(%d): failed to format, errno = 5"},
        {"0x40044D19", {"format:8"}, "format=-1 ", "UPDTMSysFormat(%d): failed to partition, errno = 5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        Scenario s = EightPartitions({});
        s.FlashFault("mtd0", c.request, "EIO");
        Appliance a(s);
        ASSERT_EQ(a.Run(Probe("FixedFlash", c.steps)), 0) << a.SyslogText();
        EXPECT_EQ(a.ProbeStdout(), c.output + "\n");
        std::string message = c.message.substr(0, c.message.find("%d")) + "";
        EXPECT_TRUE(a.Logged("err", message)) << a.SyslogText();
        EXPECT_TRUE(a.Logged("err", c.message.substr(c.message.find("%d") + 2))) << a.SyslogText();
        if (c.request == "MEMMSYSFORMAT") {
            EXPECT_TRUE(a.FlashEvents("MEMMSYSSETPARTITION").empty()) << "no layout after a failed format";
        }
    }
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
        EXPECT_EQ(a.ProbeStdout(), last == 120 ? "plan=0 \n" : "plan=-1 \n");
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
    const std::string before = InitialFlashImage(s);
    {
        Appliance a(s);
        ASSERT_EQ(a.Run(Probe("FixedFlash", {"getinfo", "plan", "backup", "patch", "flag", "getinfo", "show"})), 0)
            << a.SyslogText();
        EXPECT_EQ(a.ProbeStdout(), "getinfo=8 plan=0 backup=0 patch=0 flag=0 getinfo=8 " +
                                 Shown(std::vector<uint32_t>(8, 0x20000),
                                       {100, 101, static_cast<uint32_t>(image.size()), 103, 104, 105, 0x20000, 107}) +
                                 "\n")
            << "the driver counts the data written; the layout stays";
        std::string after = a.FlashImage();
        EXPECT_EQ(after.substr(2 * 0x20000, image.size()), image);
        EXPECT_EQ(after.substr(6 * 0x20000, 0x20000), std::string(0x20000, 'x'));
        EXPECT_EQ(after.substr(0, 2 * 0x20000), before.substr(0, 2 * 0x20000));
        EXPECT_TRUE(a.Logged("err", "UPDTMSysDoPatch: skip updating [p0]")) << a.SyslogText();
        EXPECT_TRUE(a.Logged("err", "UPDTMSysDoPatch: Finish updating [p6]")) << a.SyslogText();
        EXPECT_TRUE(a.FlashEvents("MEMMSYSFORMAT").empty()) << "no repartition";
    }
    {
        Appliance a(s);
        a.Collect("/tmp/update.progress");
        ASSERT_EQ(a.Run(Probe("FixedFlash", {"getinfo", "plan", "backup", "patch", "rollback:0"})), 0)
            << a.SyslogText();
        EXPECT_EQ(a.ProbeStdout(), "getinfo=8 plan=0 backup=0 patch=0 rollback=0 \n");
        EXPECT_TRUE(a.FlashEvents("MEMMSYSFORMAT").empty()) << "the flag 0 leaves the layout alone";
        EXPECT_TRUE(a.FlashImage() == before) << "the flash is not as it was";
        EXPECT_EQ(a.Read("/tmp/update.progress"), "P:100:      ");  // 65 + 5 * 7
    }
}

TEST(FixedFlash, NothingChangesWhenAPartitionCouldNotBeWrittenAgain)
{
    // p1's image needs nine units: p0 lends one, and every partition has to be written again after
    // the repartition, p5 (no image) from its dump, which is gone.
    Scenario s = EightPartitions({{"f0", "small p0\n"}, {"f1", std::string(0x20001, 'y')}});
    const std::string before = InitialFlashImage(s);
    Appliance a(s);
    ASSERT_EQ(a.Run(Probe("FixedFlash", {"getinfo", "plan", "backup", "rmdump:p5", "patch", "flag"})), 0)
        << a.SyslogText();
    EXPECT_EQ(a.ProbeStdout(), "getinfo=8 plan=0 backup=0 patch=-1 flag=0 \n");
    EXPECT_TRUE(a.Logged("err", "NEED RE-PARTITION!!")) << a.SyslogText();
    EXPECT_TRUE(a.Logged("err", "neither [f5] nor a dump of [p5] to write")) << a.SyslogText();
    EXPECT_TRUE(a.FlashEvents("MEMMSYSFORMAT").empty());
    EXPECT_TRUE(a.FlashEvents(" write ").empty());
    EXPECT_TRUE(a.FlashImage() == before);
}

// p1's image needs nine units: p0, whose image is small, lends one.
Scenario Repartitioned()
{
    return EightPartitions({{"f0", "small p0\n"}, {"f1", std::string(0x20001, 'y')}});
}

TEST(FixedFlash, RepartitionReformatsAndWritesEveryPartition)
{
    Scenario s = Repartitioned();
    const std::string before = InitialFlashImage(s);
    Appliance a(s);
    a.Collect("/tmp/update.progress");
    ASSERT_EQ(a.Run(Probe("FixedFlash", {"getinfo", "plan", "backup", "patch", "flag", "getinfo", "show"})), 0)
        << a.SyslogText();
    EXPECT_EQ(a.ProbeStdout(), "getinfo=8 plan=0 backup=0 patch=0 flag=1 getinfo=8 " +
                             Shown({0x1C000, 0x24000, 0x20000, 0x20000, 0x20000, 0x20000, 0x20000, 0x20000},
                                   {9, 0x20001, 0x20000, 0x20000, 0x20000, 0x20000, 0x20000, 0x20000}) +
                             "\n")
        << "the partitions without an image hold their whole dumps";
    EXPECT_TRUE(a.Logged("err", "NEED RE-PARTITION!!")) << a.SyslogText();
    EXPECT_EQ(a.FlashEvents("MEMMSYSFORMAT"), std::vector<std::string>{"mtd0 MEMMSYSFORMAT units=967 -> 0"});
    EXPECT_EQ(a.FlashEvents("MEMMSYSSETPARTITION"),
              std::vector<std::string>{"mtd0 MEMMSYSSETPARTITION units=7,9,8,8,8,8,8,8 -> 0"});
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(a.Logged("err", std::string("UPDTMSysDoPatch: Finish updating [") + kParts[i] + "]")) << i;
    EXPECT_EQ(a.Read("/tmp/update.progress"), "P:100:      ");

    std::string image = a.FlashImage();
    std::string expected(kFlashSize, '\xFF');
    expected.replace(0, 9, "small p0\n");
    expected.replace(0x1C000, 0x20001, std::string(0x20001, 'y'));
    expected.replace(0x40000, 0xC0000, before.substr(0x40000, 0xC0000));  // p2 to p7 from their dumps
    EXPECT_TRUE(image == expected) << "the flash is not as the new layout and the images make it";
}

TEST(FixedFlash, UnitCountsOfTheNewLayoutAreRoundedUp)
{
    // p7 reported one byte larger than eight units: the partition request gives it nine.
    Scenario s = Repartitioned();
    Appliance a(s);
    ASSERT_EQ(a.Run(Probe("FixedFlash", {"getinfo", "backup", "size:7:131073", "plan", "patch", "flag"})), 0)
        << a.SyslogText();
    EXPECT_EQ(a.ProbeStdout(), "getinfo=8 backup=0 plan=0 patch=0 flag=1 \n");
    EXPECT_EQ(a.FlashEvents("MEMMSYSSETPARTITION"),
              std::vector<std::string>{"mtd0 MEMMSYSSETPARTITION units=7,9,8,8,8,8,8,9 -> 0"});
}

TEST(FixedFlash, GroupUpdateRepartitionsOnlyWithEveryImageInThePatch)
{
    // The patch has images for p0 and p1 only. Without the group update's check the dumps would
    // stand in for the others; a group update refuses before the flash is touched.
    Scenario s = Repartitioned();
    const std::string before = InitialFlashImage(s);
    Appliance a(s);
    ASSERT_EQ(a.Run(Probe("FixedFlash", {"getinfo", "group", "plan", "backup", "patch", "flag"})), 0)
        << a.SyslogText();
    EXPECT_EQ(a.ProbeStdout(), "getinfo=8 plan=0 backup=0 patch=-1 flag=0 \n");
    EXPECT_TRUE(a.Logged("err", "UPDTMSysDoPatch(")) << a.SyslogText();
    EXPECT_TRUE(a.Logged("err", "): failed to update. [f2] does not exist")) << a.SyslogText();
    EXPECT_TRUE(a.FlashEvents("MEMMSYSFORMAT").empty());
    EXPECT_TRUE(a.FlashEvents(" write ").empty());
    EXPECT_TRUE(a.FlashImage() == before);
}

TEST(FixedFlash, RollbackAfterAFailedWritePutsTheOldLayoutAndContentsBack)
{
    struct Case {
        std::string device, request;  // the request that fails once with EIO
        int flag;                     // the repartition flag after the failed patch
    } cases[] = {
        {"mtd3", "write", 1},               // the write after the repartition
        // The new layout refused after the format erased the flash: the flash counts as
        // repartitioned, so the rollback puts the old layout back before the dumps.
        {"mtd0", "MEMMSYSSETPARTITION", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        Scenario s = Repartitioned();
        const std::string before = InitialFlashImage(s);
        s.FlashFault(c.device, c.request, "EIO", {.times = 1});
        Appliance a(s);
        ASSERT_EQ(a.Run(Probe("FixedFlash", {"getinfo", "plan", "backup", "patch", "flag", "rollback:" +
                                             std::to_string(c.flag), "getinfo", "show"})),
                  0)
            << a.SyslogText();
        EXPECT_EQ(a.ProbeStdout(),
                  "getinfo=8 plan=0 backup=0 patch=-1 flag=" + std::to_string(c.flag) + " rollback=0 getinfo=8 " +
                      Shown(std::vector<uint32_t>(8, 0x20000), std::vector<uint32_t>(8, 0x20000)) + "\n");
        EXPECT_TRUE(a.FlashImage() == before) << "the flash is not as it was";
        std::vector<std::string> layouts = a.FlashEvents("MEMMSYSSETPARTITION");
        ASSERT_FALSE(layouts.empty()) << a.FlashLog();
        EXPECT_EQ(layouts.back(), c.flag ? "mtd0 MEMMSYSSETPARTITION units=8,8,8,8,8,8,8,8 -> 0"
                                         : "mtd0 MEMMSYSSETPARTITION units=7,9,8,8,8,8,8,8 -> EIO (injected)");
        for (int i = 0; i < 8; ++i)
            EXPECT_TRUE(a.Logged("err", std::string("UPDTMSysRollBack: Finish updating [") + kParts[i] + "]")) << i;
    }
}

TEST(FixedFlash, RollbackWithADumpMissingPutsTheOldLayoutBackAndRestoresTheRest)
{
    // The write after the repartition fails; p5's dump is then lost: the old layout and the seven
    // other partitions come back, p5 is reported and stays as the format left it.
    Scenario s = Repartitioned();
    const std::string before = InitialFlashImage(s);
    s.FlashFault("mtd3", "write", "EIO", {.times = 1});
    Appliance a(s);
    ASSERT_EQ(a.Run(Probe("FixedFlash", {"getinfo", "plan", "backup", "patch", "flag", "rmdump:p5", "rollback:1",
                                         "getinfo", "show"})),
              0)
        << a.SyslogText();
    EXPECT_EQ(a.ProbeStdout(), "getinfo=8 plan=0 backup=0 patch=-1 flag=1 rollback=-1 getinfo=8 " +
                             Shown(std::vector<uint32_t>(8, 0x20000),
                                   {0x20000, 0x20000, 0x20000, 0x20000, 0x20000, 0, 0x20000, 0x20000}) +
                             "\n");
    EXPECT_TRUE(a.Logged("err", "no complete dump of [p5]: the partition is not restored")) << a.SyslogText();
    std::string expected = before;
    expected.replace(5 * 0x20000, 0x20000, std::string(0x20000, '\xFF'));
    EXPECT_TRUE(a.FlashImage() == expected) << "the flash is not the old one but for p5";
}

// The appliance as a run on Repartitioned() killed at some flash request left it: the flash
// image, the partitions' unit counts of the last layout the driver took, and the dumps that the
// run left in the patch directory (a host directory, or none); the patch's images for the next run.
Scenario AfterKill(const std::string &image, const std::vector<uint32_t> &units, const std::string &dumps,
                   const Files &images)
{
    std::vector<MtdSpec> parts;
    uint64_t start = 0;
    for (int i = 0; i < 8; ++i) {
        MtdSpec p{kParts[i], start, units[i] * kUnit};
        p.length = 100 + static_cast<uint64_t>(i);  // what the driver reports until a partition is written
        parts.push_back(p);
        start += p.size;
    }
    Scenario s;
    s.Flash(parts, {.size = kFlashSize, .eraseSize = kUnit, .image = image, .directory = -1}).Dir(kPatchDir);
    for (const auto &[name, content] : images)
        s.File(std::string(kPatchDir) + "/" + name, content);
    if (!dumps.empty())
        for (const auto &entry : std::filesystem::directory_iterator(dumps))
            s.HostFile(std::string(kDumpDir) + "/" + entry.path().filename().string(), entry.path());
    return s;
}

// What a run killed at flash request k of Repartitioned(), then run again, left: by default the
// retry whose write succeeds ([0]) and the one whose first write of p3 fails ([1]), each ending as
// a run ends.
struct FixedKillPoint {
    uint64_t k = 0;
    int killedStatus = -1;
    std::string stdout_[2], flash[2], log[2];
    bool marked[2] = {};  // the dumps' mark outlived the run
};

// A run on the fixed-layout flash, and the same followed by the layout it left.
const std::vector<std::string> kFixedRun = {"getinfo", "plan", "backup", "patch", "finish"};
const std::vector<std::string> kFixedRunShown = {"getinfo", "plan", "backup", "patch", "finish", "getinfo", "show"};

const Files kRepartitionImages = {{"f0", "small p0\n"}, {"f1", std::string(0x20001, 'y')}};

// retries: the images and the steps of each run after the killed one, and whether p3's first
// write fails in it.
struct FixedRetry {
    Files images = kRepartitionImages;
    std::vector<std::string> steps = kFixedRunShown;
    bool failWrite = false;
};

FixedKillPoint KillFixedThenRetry(uint64_t k, const std::vector<FixedRetry> &retries = {{}, {.failWrite = true}})
{
    FixedKillPoint out;
    out.k = k;
    TempDir dir;
    Scenario killedScenario = EightPartitions(kRepartitionImages, k);
    Appliance killed(killedScenario);
    killed.Collect(std::string(kDumpDir));
    out.killedStatus = killed.Run(Probe("FixedFlash", kFixedRun));
    WriteFile(dir / "flash.img", killed.FlashImage());
    std::vector<uint32_t> units(8, 8);
    for (const std::string &line : killed.FlashEvents("MEMMSYSSETPARTITION")) {
        std::vector<uint32_t> u(8);
        if (line.find("-> 0") != std::string::npos &&
            sscanf(line.c_str(), "mtd0 MEMMSYSSETPARTITION units=%u,%u,%u,%u,%u,%u,%u,%u", &u[0], &u[1], &u[2], &u[3],
                   &u[4], &u[5], &u[6], &u[7]) == 8)
            units = u;
    }
    std::string dumps = killed.Has(std::string(kDumpDir)) ? killed.HostPath(std::string(kDumpDir)) : "";
    for (size_t fail = 0; fail < retries.size(); ++fail) {
        Scenario s = AfterKill(dir / "flash.img", units, dumps, retries[fail].images);
        if (retries[fail].failWrite)
            s.FlashFault("mtd3", "write", "EIO", {.times = 1});
        Appliance a(s);
        a.Collect(std::string(kDumpDir) + "/.complete");
        EXPECT_EQ(a.Run(Probe("FixedFlash", retries[fail].steps)), 0) << a.SyslogText();
        out.stdout_[fail] = a.ProbeStdout();
        out.flash[fail] = a.FlashImage();
        out.log[fail] = a.SyslogText();
        out.marked[fail] = a.Has(std::string(kDumpDir) + "/.complete");
    }
    return out;
}

// Wherever a run that repartitions is killed (at every one of its flash requests), the run after
// it, from the same patch directory, keeps the killed run's dumps and the layout they were taken
// from: when its write succeeds it leaves the new layout and flash byte for byte, when its write
// fails the old ones, and either way no mark of unfinished dumps.
constexpr int kFixedSweepSlices = 8;
class FixedKillSweep : public testing::TestWithParam<int> {};

TEST_P(FixedKillSweep, KilledAnywhereThenRunAgainEndsWithTheOldOrTheNewFlash)
{
    Scenario s = Repartitioned();
    const std::string before = InitialFlashImage(s);
    Appliance ref(s);
    ASSERT_EQ(ref.Run(Probe("FixedFlash", kFixedRunShown)), 0) << ref.SyslogText();
    const std::string after = ref.FlashImage(), done = ref.ProbeStdout();
    ASSERT_EQ(done.substr(0, done.find(" getinfo=8 ")), "getinfo=8 plan=0 backup=0 patch=0 finish=0");
    // The requests of the run itself: all but the layout read after it (an open and the request).
    const std::vector<std::string> events = ref.FlashEvents();
    ASSERT_NE(events.back().find("MEMMSYSGETPARTITION"), std::string::npos);
    const size_t requests = events.size() - 2;
    ASSERT_GT(requests, 50u);
    std::vector<uint64_t> points;
    for (uint64_t k = 1 + static_cast<uint64_t>(GetParam()); k <= requests; k += kFixedSweepSlices)
        points.push_back(k);
    const std::string restored = "getinfo=8 plan=0 backup=0 patch=-1 finish=0 getinfo=8 " +
                                 Shown(std::vector<uint32_t>(8, 0x20000), std::vector<uint32_t>(8, 0x20000)) + "\n";

    std::vector<FixedKillPoint> results(points.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < std::max(2u, std::min(8u, std::thread::hardware_concurrency())); ++w)
        threads.emplace_back([&] {
            for (size_t i = next++; i < points.size(); i = next++)
                results[i] = KillFixedThenRetry(points[i]);
        });
    for (std::thread &t : threads)
        t.join();

    for (const FixedKillPoint &r : results) {
        SCOPED_TRACE("killed at flash request " + std::to_string(r.k) + " of " + std::to_string(requests));
        EXPECT_EQ(r.killedStatus, 128 + SIGKILL);
        EXPECT_EQ(r.stdout_[0], done) << r.log[0];
        EXPECT_TRUE(r.flash[0] == after) << "a retry that succeeded left not the new flash";
        EXPECT_EQ(r.stdout_[1], restored) << r.log[1];
        EXPECT_TRUE(r.flash[1] == before) << "a retry that failed left not the old flash";
        EXPECT_FALSE(r.marked[0] || r.marked[1]);
    }
}

INSTANTIATE_TEST_SUITE_P(FixedFlash, FixedKillSweep, testing::Range(0, kFixedSweepSlices));

// A run after one killed once it had reformatted the flash, whose own plan needs no new layout,
// still lays out the flash as planned and writes every partition, from its image or its kept
// dump; one that refuses its plan before it changes the flash still puts the old layout and
// contents back.
TEST(FixedFlash, RunAfterAKilledRepartitionLaysTheFlashOutAgain)
{
    Scenario s = Repartitioned();
    const std::string before = InitialFlashImage(s);
    Appliance ref(s);
    ASSERT_EQ(ref.Run(Probe("FixedFlash", kFixedRun)), 0) << ref.SyslogText();
    const std::vector<std::string> events = ref.FlashEvents();
    auto after = [&](const std::string &request) {
        for (size_t i = 0; i < events.size(); ++i)
            if (events[i].find(request) != std::string::npos)
                return static_cast<uint64_t>(i + 2);  // the request after it, counted from 1
        ADD_FAILURE() << request;
        return uint64_t{0};
    };
    const std::string oldLayout = Shown(std::vector<uint32_t>(8, 0x20000), std::vector<uint32_t>(8, 0x20000));
    std::string withNewP2 = before;
    withNewP2.replace(2 * 0x20000, 0x20000, "new p2\n" + std::string(0x20000 - 7, '\xFF'));  // formatted, then written
    struct Case {
        const char *name;
        uint64_t k;
        FixedRetry retry;
        std::string shown, flash;
    } cases[] = {
        {"killed after the format, retried with a small image of p2 only", after("MEMMSYSFORMAT"),
         {.images = {{"f2", "new p2\n"}}},
         "getinfo=8 plan=0 backup=0 patch=0 finish=0 getinfo=8 " +
             Shown(std::vector<uint32_t>(8, 0x20000), {0x20000, 0x20000, 7, 0x20000, 0x20000, 0x20000, 0x20000, 0x20000}) +
             "\n",
         withNewP2},
        {"killed after the new layout, retried as a group update without every image", after("MEMMSYSSETPARTITION"),
         {.steps = {"group", "getinfo", "plan", "backup", "patch", "finish", "getinfo", "show"}},
         "getinfo=8 plan=0 backup=0 patch=-1 finish=0 getinfo=8 " + oldLayout + "\n", before},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FixedKillPoint r = KillFixedThenRetry(c.k, {c.retry});
        EXPECT_EQ(r.killedStatus, 128 + SIGKILL);
        EXPECT_EQ(r.stdout_[0], c.shown) << r.log[0];
        EXPECT_TRUE(r.flash[0] == c.flash) << "not the flash the retry's plan makes";
        EXPECT_FALSE(r.marked[0]);
    }
}

} // namespace
