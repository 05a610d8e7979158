// The update analysis in the appliance, at the edges of its rules: the system partition's size
// against the extracted archive and its headroom, the resizeable layout, the room for the add-on
// packages on an internal volume, and the model identity (also as the small-update check).
#include <gtest/gtest.h>
#include <sys/statfs.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/appliance.h"
#include "support/temp_dir.h"
#include "updater.h"

using namespace testsupport;

namespace {

// For each argument, a need in KB: the answer of the system-partition test, "1" or "0".
APPLIANCE_PROBE(SysPartitionSize)
{
    for (const std::string &need : args)
        printf("%d ", UPDTCheckSysPartitionSize(std::stoll(need)));
    printf("\n");
    return 0;
}

// A non-RAID system disk "/dev/sda": partition 1 of part1Sectors, partition 3 from part3Start.
Scenario SystemDisk(unsigned long long part1Sectors, unsigned long long part3Start)
{
    Scenario s;
    s.Disk("sda", (part3Start + 2048) * 512)
        .Partition("sda", 1, {.start = 2048, .sectors = part1Sectors})
        .Partition("sda", 3, {.start = part3Start, .sectors = 2048});
    return s;
}

TEST(Analysis, SystemPartitionHoldsTheArchiveAndTenMegabytesBesides)
{
    Scenario raid;
    raid.Info("supportraid", "yes").Device("md0", {.size = 64 * MiB});
    struct Case {
        const char *name;
        Scenario scenario;
        long long sizeKB;  // what the system partition counts
    } cases[] = {
        {"RAID array", raid, 65536},
        {"resizeable layout", SystemDisk(530082, 1333332), 361431},
        {"resizeable layout, the smaller system partition", SystemDisk(273042, 1333332), 361431},
        {"partition 3 starts too early to resize", SystemDisk(530082, 1333331), 265041},
        {"partition 1 of another size", SystemDisk(530083, 1333332), 265041},
        {"partition 1 one sector short", SystemDisk(530081, 1333332), 265040},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance a(c.scenario);
        std::string fits = std::to_string(c.sizeKB - 10240), over = std::to_string(c.sizeKB - 10239);
        ASSERT_EQ(a.Run(Probe("SysPartitionSize", {fits, over})), 0) << a.Stderr();
        EXPECT_EQ(a.ProbeStdout(), "1 0 \n") << a.SyslogText();
        EXPECT_TRUE(a.Logged("err", "System Partition is not sufficient. (" + std::to_string(c.sizeKB) + " < " +
                                        std::to_string(c.sizeKB + 1) + ")"))
            << a.SyslogText();
    }
}

// args: the patch's packageextractsize, the volume. Prints the volume's available KB and the
// result of the package-room test.
APPLIANCE_PROBE(PackageRoom)
{
    struct statfs64 st;
    if (statfs64(args.at(1).c_str(), &st) != 0)
        return 1;
    PATCH_VERSION_INFO patch = {};
    patch.packageextractsize = std::stoll(args.at(0));
    printf("avail=%llu result=%d\n", static_cast<unsigned long long>(st.f_bavail) * st.f_bsize / 1024,
           CheckPackageSize(&patch));
    return 0;
}

TEST(Analysis, PackagesNeedMoreThanTwiceTheirSizeOnOneInternalVolume)
{
    struct Case {
        const char *name;
        VolumeSpec volume;
        const char *packageKB;
        const char *outcome;
        const char *message;  // the reason in "/tmp/update.message", "" for none
    } cases[] = {
        {"available exactly twice the packages", {.size = 16 * MiB, .free = 2 * MiB}, "1024", "avail=2048 result=-1",
         "extramsg=\"Insufficient capacity for update. Please make sure the volume has at least 3.00 MB "
         "available.\"\n"},
        {"available two KB more", {.size = 16 * MiB, .free = 2 * MiB}, "1023", "avail=2048 result=0", ""},
        // The blocks that ext4 holds back for root are free, but no room for the packages.
        {"free only with the blocks held back for root",
         {.size = 32 * MiB, .free = 2 * MiB, .ext4 = true, .reserved = 8 * MiB}, "2048", "result=-1",
         "extramsg=\"Insufficient capacity for update. Please make sure the volume has at least 5.00 MB "
         "available.\"\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        s.Volume("/volume1", c.volume);
        Appliance a(s);
        a.Collect("/tmp/update.message");
        ASSERT_EQ(a.Run(Probe("PackageRoom", {c.packageKB, "/volume1"})), 0) << a.Stderr();
        EXPECT_NE(a.ProbeStdout().find(c.outcome), std::string::npos) << a.ProbeStdout() << a.SyslogText();
        EXPECT_EQ(a.Has("/tmp/update.message") ? a.Read("/tmp/update.message") : "", c.message);
    }
}

// args: pairs of model identities, the system's and the patch's. For each pair: the analysis's
// result over a RAID system partition of 64 MiB, and the small-update check's.
APPLIANCE_PROBE(Identities)
{
    snprintf(gszUpdaterDir, sizeof(gszUpdaterDir), "%s", "/patch");
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
        WriteFile("/etc.defaults/zoviinfo.conf", "supportraid=\"yes\"\nunique=\"" + args[i] + "\"\n");
        WriteFile("/patch/VERSION", "unique=\"" + args[i + 1] +
                                        "\"\nmajorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
                                        "buildnumber=\"7400\"\nextractsize=\"1024\"\npackageextractsize=\"0\"\n"
                                        "indexdbextractsize=\"0\"\nzovihdpackimgextractsize=\"0\"\n");
        PATCH_VERSION_INFO patch = {};
        int small = 0;
        int smallRc = UPDTCheckSmallUpdateUnique(&small);
        printf("analysis=%d small=%d/%d\n", UPDTAnalyzePatch(0, &patch), smallRc, small);
    }
    return 0;
}

TEST(Analysis, ModelIdentityIgnoresLetterCaseOverItsWhole128Characters)
{
    const std::string longId(128, 'm');
    const std::string longIdOtherEnd = longId.substr(0, 127) + "n";
    Scenario s;
    s.Version({{"majorversion", "6"}, {"minorversion", "2"}, {"buildphase", "0"}, {"buildnumber", "7300"}})
        .Device("md0", {.size = 64 * MiB})
        .Dir("/patch");
    Appliance a(s);
    ASSERT_EQ(a.Run(Probe("Identities", {"zovi_armada", "ZOVI_Armada", "zovi_armada", "zovi_armadb", longId,
                                         longId, longId, longIdOtherEnd})),
              0)
        << a.Stderr();
    EXPECT_EQ(a.ProbeStdout(), "analysis=0 small=0/0\n"
                               "analysis=12 small=-1/12\n"
                               "analysis=0 small=0/0\n"
                               "analysis=12 small=-1/12\n")
        << a.SyslogText();
    EXPECT_TRUE(a.Logged("err", "Org Unique = [zovi_armada], New Unique=[zovi_armadb]")) << a.SyslogText();
    EXPECT_TRUE(a.Logged("err", "fail to analyze smallupdate Unique")) << a.SyslogText();
}

} // namespace
