// The scenario file the launcher reads (and the demo's scenarios are written in).
#include <gtest/gtest.h>

#include "scenario/scenario.h"
#include "support/appliance.h"

TEST(ScenarioFile, ReadsAWholeAppliance)
{
    const char *text = R"(# a USB-booted appliance
hostname nas
kernel zovi_dyn_module 1
kernel zovi_install_flag absent
kernel other
file /etc.defaults/VERSION mode=0640 <<END
majorversion="6"
  # kept as written
END
file /etc.defaults/zoviinfo.conf from=info.conf
dir /initrd mode=0700
symlink /etc/link target
remove /usr/bin/xz
device zoviboot2 size=16M fs=ext2 from=boot
disk sda size=1G
partition sda 1 start=2048 size=256M type=fd fs=ext4
volume /volume1 size=2G free=512M
volume /volume2 size=64M fs=ext4 device=md2 ro
mount /dev/sda1 /tmpRoot ro
)";
    sim::Scenario s;
    std::string error;
    ASSERT_TRUE(sim::ParseScenario(text, "/base", s, error)) << error;
    EXPECT_EQ(s.hostname, "nas");
    ASSERT_EQ(s.kernel.size(), 3u);
    EXPECT_EQ(*s.kernel[0].content, "1\n");
    EXPECT_FALSE(s.kernel[1].content.has_value());
    EXPECT_EQ(*s.kernel[2].content, "");
    ASSERT_EQ(s.paths.size(), 5u);
    EXPECT_EQ(s.paths[0].content, "majorversion=\"6\"\n  # kept as written\n");
    EXPECT_EQ(s.paths[0].mode, 0640u);
    EXPECT_EQ(s.paths[1].hostFile, "/base/info.conf");
    EXPECT_EQ(s.paths[2].kind, sim::PathEntry::Kind::Dir);
    EXPECT_EQ(s.paths[3].content, "target");
    EXPECT_EQ(s.paths[4].kind, sim::PathEntry::Kind::Remove);
    ASSERT_EQ(s.devices.size(), 2u);
    EXPECT_EQ(s.devices[0].fill, "/base/boot");
    EXPECT_EQ(s.devices[0].size, 16u << 20);
    ASSERT_EQ(s.devices[1].partitions.size(), 1u);
    EXPECT_EQ(s.devices[1].partitions[0].sectors, 524288u);
    EXPECT_EQ(s.devices[1].partitions[0].type, 0xfdu);
    ASSERT_EQ(s.volumes.size(), 2u);
    EXPECT_EQ(*s.volumes[0].free, 512u << 20);
    EXPECT_TRUE(s.volumes[1].readOnly);
    EXPECT_EQ(s.volumes[1].device, "md2");
    ASSERT_EQ(s.mounts.size(), 1u);
    EXPECT_TRUE(s.mounts[0].readOnly);
}

TEST(ScenarioFile, RefusesWhatItCannotBuildWithTheLine)
{
    struct {
        const char *text, *error;
    } cases[] = {
        {"launch rockets", "line 1: unknown directive: launch"},
        {"\nfile etc/VERSION from=x", "line 2: usage: file /PATH"},
        {"file /a <<END\nno end", "here-document not closed by END"},
        {"file /a", "either from=HOSTFILE or a here-document"},
        {"file /a from=x mode=9", "bad mode: 9"},
        {"file /a from=x colour=red", "unknown option: colour"},
        {"device md0 fs=ext4", "a device needs size=SIZE or image=FILE"},
        {"device md0 size=1M fs=xfs", "bad fs"},
        {"device md0 size=1M from=dir", "from=DIR needs a file system"},
        {"device md0 size=1M\ndevice md0 size=2M", "line 2: device given twice: md0"},
        {"device ../x size=1M", "usage: device NAME"},
        {"partition sda 1 start=1 size=1M", "no disk named sda"},
        {"disk sda size=4M\npartition sda 5 start=1 size=1M", "usage: partition"},
        {"disk sda size=4M\npartition sda 1 start=2048 size=8M", "partition outside its disk"},
        {"disk sda size=4M\npartition sda 1 start=2048 size=1M\npartition sda 2 start=2048 size=1M",
         "overlaps partition 1"},
        {"volume /volume1 size=1M free=2M", "bad free=SIZE"},
        {"volume /volume1 size=1M fs=btrfs", "volume fs is tmpfs or ext4"},
        {"mount /dev/md0 /tmpRoot", "no such device in the scenario"},
        {"kernel zovi_dyn_module 1\nkernel zovi_dyn_module 0", "kernel file given twice"},
    };
    for (const auto &c : cases) {
        sim::Scenario s;
        std::string error;
        EXPECT_FALSE(sim::ParseScenario(c.text, "", s, error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
    }
}

TEST(ScenarioFile, SizesTakeBinaryUnits)
{
    struct {
        const char *text;
        bool ok;
        uint64_t bytes;
    } cases[] = {{"512", true, 512}, {"4k", true, 4096}, {"16M", true, 16u << 20}, {"2G", true, 2ull << 30},
                 {"", false, 0},     {"M", false, 0},     {"1.5M", false, 0},      {"-1", false, 0},
                 {"99999999999G", false, 0}};
    for (const auto &c : cases) {
        uint64_t bytes = 0;
        EXPECT_EQ(sim::ParseSize(c.text, bytes), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
    }
}

TEST(ScenarioFile, ExampleOfTheDemoReads)
{
    sim::Scenario s;
    std::string error;
    ASSERT_TRUE(sim::LoadScenario(testsupport::SourceDir() + "/sim/scenario/example.scn", s, error)) << error;
    EXPECT_NE(s.FindDevice("zoviboot2"), nullptr);
}
