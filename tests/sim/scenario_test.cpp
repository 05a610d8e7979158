// The scenario file the launcher reads (and the demo's scenarios are written in).
#include <gtest/gtest.h>

#include <cerrno>

#include "scenario/scenario.h"
#include "support/appliance.h"

// Parses one scenario of every path, device, volume and mount kind with "/base" as the base
// directory, so relative from= and data= names come back joined onto it.
TEST(ScenarioFile, ReadsAWholeAppliance)
{
    // A line starting with "#" is skipped as a comment, but inside a here-document the same text
    // is kept as content, leading blanks included (see paths[0]).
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
volume /volume2 size=64M fs=ext4 device=md2 reserved=8M ro
mount /dev/sda1 /tmpRoot ro
)";
    sim::Scenario s;
    std::string error;
    // ParseScenario fills the given scenario and returns false with a message in error when a line
    // is refused.
    ASSERT_TRUE(sim::ParseScenario(text, "/base", s, error)) << error;
    EXPECT_EQ(s.hostname, "nas");
    // Each kernel line gives one entry in file order: a value gets a trailing newline ("1" becomes
    // "1\n"), "absent" leaves content unset, and a bare name gives an empty string.
    ASSERT_EQ(s.kernel.size(), 3u);
    EXPECT_EQ(*s.kernel[0].content, "1\n");
    EXPECT_FALSE(s.kernel[1].content.has_value());
    EXPECT_EQ(*s.kernel[2].content, "");
    // File, dir, symlink and remove lines all land in paths in file order; a symlink's target is
    // held in content.
    ASSERT_EQ(s.paths.size(), 5u);
    EXPECT_EQ(s.paths[0].content, "majorversion=\"6\"\n  # kept as written\n");
    EXPECT_EQ(s.paths[0].mode, 0640u);
    EXPECT_EQ(s.paths[1].hostFile, "/base/info.conf");
    EXPECT_EQ(s.paths[2].kind, sim::PathEntry::Kind::Dir);
    EXPECT_EQ(s.paths[3].content, "target");
    EXPECT_EQ(s.paths[4].kind, sim::PathEntry::Kind::Remove);
    // Both "device" and "disk" lines become devices, so the disk sda is devices[1].
    ASSERT_EQ(s.devices.size(), 2u);
    EXPECT_EQ(s.devices[0].fill, "/base/boot");
    EXPECT_EQ(s.devices[0].size, 16u << 20);
    ASSERT_EQ(s.devices[1].partitions.size(), 1u);
    // Worked number: size=256M is 268435456 bytes, and 268435456 / 512 = 524288 sectors.
    EXPECT_EQ(s.devices[1].partitions[0].sectors, 524288u);
    // The partition type is read as hex, so "fd" gives 0xfd.
    EXPECT_EQ(s.devices[1].partitions[0].type, 0xfdu);
    ASSERT_EQ(s.volumes.size(), 2u);
    EXPECT_EQ(*s.volumes[0].free, 512u << 20);
    EXPECT_TRUE(s.volumes[1].readOnly);
    EXPECT_EQ(s.volumes[1].device, "md2");
    EXPECT_EQ(s.volumes[1].reserved, 8u << 20);
    // A volume without reserved= gets 0.
    EXPECT_EQ(s.volumes[0].reserved, 0u);
    ASSERT_EQ(s.mounts.size(), 1u);
    EXPECT_TRUE(s.mounts[0].readOnly);
}

// Each case holds one refused text and a fragment of its message; the fragment is matched as a
// substring, so a "line N: " prefix does not have to be spelled out unless the case checks it.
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
        {"volume /volume1 size=1M reserved=64K", "reserved=SIZE is for an ext4 volume"},
        {"volume /volume1 size=1M fs=ext4 reserved=600K", "bad reserved=SIZE (at most half the size)"},
        {"mount /dev/md0 /tmpRoot", "no such device in the scenario"},
        {"kernel zovi_dyn_module 1\nkernel zovi_dyn_module 0", "kernel file given twice"},
        {"mtd 0 0 64K boot", "mtd needs a flash line before it"},
        {"flash erasesize=64K", "a flash needs size=SIZE or image=FILE"},
        {"flash size=1M\nflash size=1M", "line 2: flash given twice"},
        {"flash size=1M\nmtd 0 0xF0000 128K boot", "mtd0 lies outside the flash"},
        {"flash size=1M\nmtd 0 0 64K boot\nmtd 0 64K 64K kernel", "line 3: mtd0 given twice"},
        {"flash size=1M\nmtd 0 0 64K", "mtd0 needs a NAME (or nofis)"},
        {"flash size=1M\nmtd 0 0 64K a name of sixteen!", "at most 15 characters"},
        {"flash size=1M\nmtd 0 zero 64K boot", "usage: mtd N"},
        {"flash size=1M\nmtd 0 0 64K boot\nfis 5", "fis 5: no such mtd window"},
        {"flash size=1M\nfault mtd0 erase EIO", "unknown request: erase"},
        {"flash size=1M\nfault mtd0 MEMERASE EWHAT", "bad errno: EWHAT"},
        {"flash size=1M\nfault mtd0 MEMERASE corrupt", "only read and write can corrupt"},
        {"flash size=1M\nfault mtd0 MEMERASE EIO offset=0", "offset=OFFSET is for read and write"},
        {"flash size=1M\nfault sda MEMERASE EIO", "a fault's device is mtdN or *"},
        {"syscall405 reserve=maybe", "bad answer (ok or an errno): reserve=maybe"},
        {"zovibios rtc=24:00:00", "bad rtc (HH:MM:SS): 24:00:00"},
        {"zovibios rtc=1:2:3", "bad rtc (HH:MM:SS): 1:2:3"},
        {"zovibios event=sometimes", "bad answer (ok or an errno): event=sometimes"},
        {"zovibios\nzovibios", "line 2: zovibios given twice"},
        {"zovibios colour=red", "unknown option: colour"},
        {"serial", "usage: serial NAME"},
        {"serial ../ttyS1", "usage: serial NAME"},
        {"serial ttyS1\nserial ttyS1", "line 2: serial ttyS1 given twice"},
    };
    for (const auto &c : cases) {
        sim::Scenario s;
        std::string error;
        // An empty base directory is enough here because every case fails before any path would be
        // resolved.
        EXPECT_FALSE(sim::ParseScenario(c.text, "", s, error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
    }
}

// Flash settings take hex numbers and K/M units alike; a name is the rest of the line after the
// options, so it may hold blanks.
TEST(ScenarioFile, FlashWithPartitionsDirectoryAndFaults)
{
    const char *text = R"(flash size=16M erasesize=0x20000 base=0xF0000000 nor
mtd 0 0 256K locked RedBoot
mtd 1 0x40000 3M data=z.bin zImage
mtd 4 0xFE0000 64K length=0x700 erasesize=4K RedBoot Config
mtd 5 0xFF0000 64K nofis
fis 4
fault * write EIO after=2 times=1 offset=0x4000
fault mtd1 read corrupt
fault mtd5 0x40044D18 ENOTTY
syscall405 reserve=EBUSY release=5
)";
    sim::Scenario s;
    std::string error;
    ASSERT_TRUE(sim::ParseScenario(text, "/base", s, error)) << error;
    ASSERT_TRUE(s.flash.has_value());
    const sim::Flash &f = *s.flash;
    EXPECT_EQ(f.size, 16u << 20);
    EXPECT_EQ(f.eraseSize, 0x20000u);
    EXPECT_EQ(f.base, 0xF0000000u);
    EXPECT_TRUE(f.nor);
    // Without offsets/nooffsets the flag is set; "nooffsets" in the second scenario clears it.
    EXPECT_TRUE(f.offsets) << "the kernel tells the offsets unless stated";
    EXPECT_EQ(f.directory, 4u);
    // "fis 4" sets both the directory window and writeDirectory, while "fis 5 keep" below leaves
    // writeDirectory false.
    EXPECT_TRUE(f.writeDirectory);
    ASSERT_EQ(f.windows.size(), 4u);
    EXPECT_EQ(f.windows[0].name, "RedBoot");
    EXPECT_TRUE(f.windows[0].locked);
    EXPECT_EQ(f.windows[1].start, 0x40000u);
    EXPECT_EQ(f.windows[1].size, 3u << 20);
    EXPECT_EQ(f.windows[1].data, "/base/z.bin");
    // Windows keep the number written on their line, not their position: "mtd 4" is windows[2].
    EXPECT_EQ(f.windows[2].number, 4u);
    EXPECT_EQ(f.windows[2].name, "RedBoot Config") << "a name may hold blanks";
    EXPECT_EQ(f.windows[2].length, 0x700u);
    // erasesize=4K on a window gives 4096; a window without it leaves eraseSize unset rather than
    // copying the flash's 0x20000.
    EXPECT_EQ(f.windows[2].eraseSize, 4096u);
    EXPECT_FALSE(f.windows[1].eraseSize.has_value());
    // "nofis" takes the window out of the directory.
    EXPECT_FALSE(f.windows[3].inDirectory);
    ASSERT_EQ(f.faults.size(), 3u);
    EXPECT_EQ(f.faults[0].device, "*");
    EXPECT_EQ(f.faults[0].error, EIO);
    EXPECT_EQ(f.faults[0].after, 2u);
    EXPECT_EQ(f.faults[0].times, 1u);
    EXPECT_EQ(f.faults[0].offset, 0x4000u);
    EXPECT_TRUE(f.faults[1].corrupt);
    // A fault without times= gets 0.
    EXPECT_EQ(f.faults[1].times, 0u);
    // A request given as a number is kept as the text written, case included.
    EXPECT_EQ(f.faults[2].request, "0x40044D18");
    // An errno name is stored as its value (EBUSY), while a plain number such as release=5 is
    // stored as that number.
    EXPECT_EQ(s.syscall405.reserve, EBUSY);
    EXPECT_EQ(s.syscall405.release, 5);

    // The second scenario reuses error and checks the defaults that the first one overrides.
    sim::Scenario keep;
    ASSERT_TRUE(sim::ParseScenario("flash image=f.img nooffsets\nfis 5 keep\n", "/base", keep, error)) << error;
    EXPECT_EQ(keep.flash->image, "/base/f.img");
    EXPECT_FALSE(keep.flash->offsets);
    EXPECT_FALSE(keep.flash->writeDirectory);
    EXPECT_EQ(keep.syscall405.reserve, 0) << "system call 405 succeeds unless stated";
}

// Serial lines keep the order they were written in, and a scenario with no zovibios line leaves
// hwDriver unset.
TEST(ScenarioFile, HardwareDriverAndSerialLines)
{
    sim::Scenario s;
    std::string error;
    ASSERT_TRUE(sim::ParseScenario("serial ttyS1\nserial ttyS0\n", "", s, error)) << error;
    EXPECT_FALSE(s.hwDriver.has_value());
    EXPECT_EQ(s.serialLines, (std::vector<std::string>{"ttyS1", "ttyS0"}));

    // "s = {}" resets the scenario and passes it on, so the serial lines parsed above do not carry
    // over.
    ASSERT_TRUE(sim::ParseScenario("zovibios\n", "", s = {}, error)) << error;
    ASSERT_TRUE(s.hwDriver.has_value());
    // A bare zovibios line is checked through sums: the clock reads 00:00:00, and the three error
    // fields add up to 0.
    EXPECT_EQ(s.hwDriver->hours + s.hwDriver->minutes + s.hwDriver->seconds, 0u);
    EXPECT_EQ(s.hwDriver->eventError + s.hwDriver->autoPowerOnError + s.hwDriver->rtcGetError, 0);

    // An answer may be an errno name, a number (22 is read as EINVAL here) or "ok", which gives 0.
    ASSERT_TRUE(sim::ParseScenario("zovibios rtc=23:59:30 event=EIO autopoweron=22 rtcget=ok\n", "", s = {}, error))
        << error;
    EXPECT_EQ(s.hwDriver->hours, 23u);
    EXPECT_EQ(s.hwDriver->minutes, 59u);
    EXPECT_EQ(s.hwDriver->seconds, 30u);
    EXPECT_EQ(s.hwDriver->eventError, EIO);
    EXPECT_EQ(s.hwDriver->autoPowerOnError, EINVAL);
    EXPECT_EQ(s.hwDriver->rtcGetError, 0);
}

// ParseSize accepts a whole number with an optional binary unit, lowercase included: 2G is 2 << 30
// = 2147483648 bytes.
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
        // The bytes are compared only on success; what a refused text leaves in bytes is not
        // checked.
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
    }
}

// LoadScenario reads a file from the source tree; FindDevice returns nullptr for a name it does
// not hold, so this checks that the example declares zoviboot2.
TEST(ScenarioFile, ExampleOfTheDemoReads)
{
    sim::Scenario s;
    std::string error;
    ASSERT_TRUE(sim::LoadScenario(testsupport::SourceDir() + "/sim/scenario/example.scn", s, error)) << error;
    EXPECT_NE(s.FindDevice("zoviboot2"), nullptr);
}
