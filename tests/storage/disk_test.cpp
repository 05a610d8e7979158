// The system disk's device and partition geometry, in the appliance: its system information file,
// its disks, and its "/sbin/sfdisk" (the simulator's, reading the real partition table, or a
// script that prints the line a case needs).
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "support/appliance.h"
#include "support/temp_dir.h"
#include "vorlc/disk.h"

using testsupport::Appliance;
using testsupport::MiB;
using testsupport::Scenario;

namespace {


// Prints the device path for buffers of 32, 9, 4 and 0 bytes and a NULL buffer: "result:path".
APPLIANCE_PROBE(SysDevicePath)
{
    for (size_t size : {32, 9, 4, 0}) {
        char path[32];
        std::snprintf(path, sizeof path, "%s", "untouched");
        int result = ZOVIDiskSysDevicePathGet(path, size);
        std::printf("%d:%s ", result, path);
    }
    std::printf("%d\n", ZOVIDiskSysDevicePathGet(nullptr, 32));
    return 0;
}

// For each argument "n disk": "size start type" of the partition, or "-1".
APPLIANCE_PROBE(PartitionConfigs)
{
    for (const std::string &arg : args) {
        int n = 0;
        char disk[256] = {};
        std::sscanf(arg.c_str(), "%d %255s", &n, disk);
        unsigned long long start = 77;
        unsigned int type = 77;
        long long size = RCPartitionConfigs(n, disk, &start, &type);
        if (size < 0)
            std::printf("%lld%s\n", size, start == 77 && type == 77 ? "" : " out parameters written");
        else
            std::printf("%lld %llu %x\n", size, start, type);
    }
    return 0;
}

// For each argument, the line that "/sbin/sfdisk" prints: what RCPartitionConfigs makes of it.
APPLIANCE_PROBE(PartitionLine)
{
    for (const std::string &line : args) {
        testsupport::WriteFile("/tmp/sfdisk.line", line);
        unsigned long long start = 77;
        unsigned int type = 77;
        long long size = RCPartitionConfigs(3, "sda", &start, &type);
        if (size < 0)
            std::printf("%lld\n", size);
        else
            std::printf("%lld %llu %x\n", size, start, type);
    }
    return 0;
}

TEST(SystemDisk, RaidArrayOrFirstPartitionOfTheFirstDisk)
{
    struct {
        const char *supportraid;  // nullptr: the key is absent
        const char *expected;
    } cases[] = {
        {"yes", "0:/dev/md0 0:/dev/md0 -1: -1:untouched -1\n"},
        {"YES", "0:/dev/md0 0:/dev/md0 -1: -1:untouched -1\n"},
        {"no", "0:/dev/sda1 -1: -1: -1:untouched -1\n"},
        {nullptr, "0:/dev/sda1 -1: -1: -1:untouched -1\n"},
    };
    for (const auto &c : cases) {
        Scenario s;
        if (c.supportraid)
            s.Info("supportraid", c.supportraid);
        Appliance a(s);
        ASSERT_EQ(a.Run(testsupport::Probe("SysDevicePath")), 0) << a.Stderr();
        EXPECT_EQ(a.ProbeStdout(), c.expected) << (c.supportraid ? c.supportraid : "absent");
        EXPECT_TRUE(a.Logged("err", "disk/disk_sys_device_path_get:"));
        EXPECT_TRUE(a.Logged("err", " out put szDevPath can not be NULL and path length can't be zero"));
    }
}

TEST(SystemDisk, GeometryOfAPartitionFromThePartitionTable)
{
    Scenario s;
    s.Disk("sda", 64 * MiB)
        .Partition("sda", 1, {.start = 2048, .sectors = 4096, .type = 0x83})
        .Partition("sda", 3, {.start = 8192, .sectors = 20480, .type = 0xfd});
    Appliance a(s);
    ASSERT_EQ(a.Run(testsupport::Probe("PartitionConfigs", {"3 /dev/sda", "3 sda", "1 sda", "2 sda", "0 sda",
                                                              "-1 sda", "257 sda", "3 nodisk"})),
              0)
        << a.Stderr();
    EXPECT_EQ(a.ProbeStdout(), "20480 8192 fd\n"
                          "20480 8192 fd\n"
                          "4096 2048 83\n"
                          "0 0 0\n"  // an empty slot of the table
                          "-1\n-1\n-1\n"
                          "-1\n");
    // The numbers out of range started no tool.
    EXPECT_EQ(a.Calls(), "sfdisk -l -uS -N3 /dev/sda\n"
                         "sfdisk -l -uS -N3 /dev/sda\n"
                         "sfdisk -l -uS -N1 /dev/sda\n"
                         "sfdisk -l -uS -N2 /dev/sda\n"
                         "sfdisk -l -uS -N3 /dev/nodisk\n");
}

TEST(SystemDisk, OnlyAWholeGeometryLineIsAccepted)
{
    struct {
        const char *line;
        const char *expected;
    } cases[] = {
        {"/dev/sda3 600 999 400 fd Linux raid autodetect\n", "400 600 fd"},
        {"/dev/sda3\t600\t999\t400\tfd\tLinux\n", "400 600 fd"},
        {"/dev/sda3   600   999   400  83 \n", "400 600 83"},
        {"   600 999 400 fd Linux\n", "400 600 fd"},      // a leading blank: the first word is field 2
        {"/dev/sda3 600 999 400 fd\n", "-1"},            // no blank after the fifth field
        {"/dev/sda3 600 999 400 fd", "-1"},              // the output ends with the fifth field
        {"/dev/sda3 600 999 400\n", "-1"},
        {"", "-1"},                                      // no output line
        {"  /dev/sda3 600 999 400 fd Linux\n", "-1"},    // shifted: the device is no first sector
        {"/dev/sda3 * 600 999 400 fd Linux\n", "-1"},    // a boot mark shifts the fields
        {"sfdisk: cannot open /dev/sda: No such file or directory\n", "-1"},
        {"/dev/sda3 600 999 -400 fd Linux\n", "-1"},
        {"/dev/sda3 +600 999 400 fd Linux\n", "-1"},
        {"/dev/sda3 600 999 400 0xfd Linux\n", "-1"},
        {"/dev/sda3 600x 999 400 fd Linux\n", "-1"},
        {"/dev/sda3 99999999999999999999 999 400 fd Linux\n", "-1"},
        {"/dev/sda3 600 999 9223372036854775808 fd Linux\n", "-1"},
        {"/dev/sda3 600 999 400 1ffffffff Linux\n", "-1"},
        {"/dev/sda3 18446744073709551615 x 9223372036854775807 ffffffff L\n", "9223372036854775807 18446744073709551615 ffffffff"},
    };
    Scenario s;
    s.File("/sbin/sfdisk", "#!/bin/sh\necho \"$*\" >> /tmp/sfdisk.args\ncat /tmp/sfdisk.line\n", 0755);
    Appliance a(s);
    a.Collect("/tmp/sfdisk.args");
    std::vector<std::string> lines;
    std::string expected;
    for (const auto &c : cases) {
        lines.push_back(c.line);
        expected += std::string(c.expected) + "\n";
    }
    ASSERT_EQ(a.Run(testsupport::Probe("PartitionLine", lines)), 0) << a.Stderr();
    EXPECT_EQ(a.ProbeStdout(), expected);
    std::string args = a.Read("/tmp/sfdisk.args");
    EXPECT_EQ(args.substr(0, args.find('\n')), "-l -uS -N3 /dev/sda");
}

} // namespace
