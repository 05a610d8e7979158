// The mounts of the system partition on "/tmpRoot" and of the eMMC boot partition on
// "/tmp/bootmnt", in the appliance with its own devices.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/appliance.h"
#include "support/temp_dir.h"
#include "updater.h"

using testsupport::Appliance;
using testsupport::MiB;
using testsupport::Scenario;

namespace {


// The lines of "/proc/mounts" whose mount point is dir: "device dir", one per line.
std::string MountsOf(const std::string &dir)
{
    // Each /proc/mounts line starts with the device and then the mount point; the filesystem type
    // and options that follow are not compared.
    std::ifstream in("/proc/mounts");
    std::string device, point, rest, text;
    // getline swallows the rest of the line, so the next read starts at the following line's
    // device.
    while (in >> device >> point && std::getline(in, rest))
        if (point == dir)
            text += device + " " + point + "\n";
    return text;
}

// Mounts the device of the first argument on "/tmpRoot" twice; prints both results, the mounts
// of "/tmpRoot" and its marker file.
APPLIANCE_PROBE(MountRoot)
{
    std::printf("before: %s", MountsOf("/tmpRoot").c_str());
    // The two calls print their results on one line, e.g. "0 0"; the second call meets an existing
    // mount.
    std::printf("%d ", UPDTMountRootPartition(args[0].c_str()));
    std::printf("%d\n", UPDTMountRootPartition(args[0].c_str()));
    // Reading the marker shows that the filesystem on /tmpRoot is the one from the given device.
    std::printf("%s%s", MountsOf("/tmpRoot").c_str(), testsupport::ReadFile("/tmpRoot/marker").c_str());
    return 0;
}

APPLIANCE_PROBE(MountEmmcBoot)
{
    std::printf("before: %s", MountsOf("/tmp/bootmnt").c_str());
    // These return values are not printed, so only the mount table and the log show what happened.
    UPDTMountEmmcBootPartition();
    UPDTMountEmmcBootPartition();
    std::printf("%s%s", MountsOf("/tmp/bootmnt").c_str(), testsupport::ReadFile("/tmp/bootmnt/zImage").c_str());
    return 0;
}

TEST(CommandsInAppliance, SystemPartitionIsMountedOnceOnTmpRoot)
{
    Scenario s;
    s.Device("md0", {.size = 8 * MiB, .fs = "ext2", .files = {{"marker", "system partition\n"}}});
    Appliance a(s);
    ASSERT_EQ(a.Run(testsupport::Probe("MountRoot", {"/dev/md0"})), 0) << a.Stderr();
    // "before: " gets no text of its own because nothing was on /tmpRoot, and one mount line after
    // two calls shows there was no second mount.
    EXPECT_EQ(a.ProbeStdout(), "before: 0 0\n/dev/md0 /tmpRoot\nsystem partition\n");
    EXPECT_TRUE(a.Logged("err", " already mounted. dev=/dev/md0, path=/tmpRoot"));
    EXPECT_FALSE(a.Logged("err", "mount root partition failed"));
}

TEST(CommandsInAppliance, MountOfAMissingDeviceFailsWithTheCommandsStatus)
{
    Appliance a;
    ASSERT_EQ(a.Run(testsupport::Probe("MountRoot", {"/dev/nothere"})), 0) << a.Stderr();
    int first = -1, second = -1;
    // sscanf returns 2 only if both statuses were parsed after the empty "before: ".
    ASSERT_EQ(std::sscanf(a.ProbeStdout().c_str(), "before: %d %d", &first, &second), 2) << a.ProbeStdout();
    EXPECT_GT(first, 0);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(a.Logged("err", "updater:"));
    EXPECT_TRUE(a.Logged("err", " mount root partition failed. devPath=/dev/nothere, path=/tmpRoot"));
}

TEST(CommandsInAppliance, EmmcBootPartitionIsMountedOnceOnBootmnt)
{
    Scenario s;
    s.EmmcBoot({{"zImage", "kernel\n"}});
    Appliance a(s);
    ASSERT_EQ(a.Run(testsupport::Probe("MountEmmcBoot")), 0) << a.Stderr();
    // Only one /dev/sda4 line appears, so the second call mounted nothing more.
    EXPECT_EQ(a.ProbeStdout(), "before: /dev/sda4 /tmp/bootmnt\nkernel\n");
    EXPECT_TRUE(a.Logged("err", " root [/dev/sda4] is already mounted on [/tmp/bootmnt]"));
    EXPECT_FALSE(a.Logged("err", "Fail to mount volume"));
}

TEST(CommandsInAppliance, EmmcBootPartitionThatCannotBeMountedIsOnlyLogged)
{
    Appliance a;
    ASSERT_EQ(a.Run(testsupport::Probe("MountEmmcBoot")), 0) << a.Stderr();
    // With no boot device, neither a mount line nor zImage text follows, and the probe still exits
    // with 0.
    EXPECT_EQ(a.ProbeStdout(), "before: ");
    EXPECT_TRUE(a.Logged("err", " Fail to mount volume [/dev/sda4] on [/tmp/bootmnt]"));
}

} // namespace
