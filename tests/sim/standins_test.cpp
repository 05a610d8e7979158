// The appliance's own programs as the simulator provides them: cksum with "-o 3", sfdisk's
// one-line listing from the disk's real partition table, and power programs that only record.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "support/appliance.h"
#include "support/temp_dir.h"

using namespace testsupport;

namespace {

// Runs command through the shell and returns all it wrote to standard output, stderr excluded; the
// exit status is dropped, and a failed popen yields an empty string.
std::string Capture(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    // Appends by byte count, so NUL bytes survive; the loop ends when fread returns 0, at end of
    // output or on a read error.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Splits on runs of whitespace, skipping leading blanks, so a blank line gives no fields.
std::vector<std::string> Fields(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string f; in >> f;)
        fields.push_back(f);
    return fields;
}

} // namespace

TEST(Cksum, MatchesThePosixChecksumOfTheHostsProgram)
{
    TempDir dir;
    // Each byte is the low eight bits of i*7 + i/251: for i = 300, 2100 + 1 = 2101, stored as 53.
    // The file also holds NULs and is far larger than Capture's buffer.
    std::string big(300000, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>(i * 7 + i / 251);
    struct {
        const char *name;
        std::string content;
    } files[] = {{"empty", ""}, {"one", "a"}, {"text", "majorversion=\"6\"\n"}, {"big", big}};
    for (const auto &f : files) {
        WriteFile(dir / f.name, f.content);
        // Debian's cksum computes the same CRC by default but refuses "-o".
        std::string expected = Capture("cd " + dir.path() + " && /usr/bin/cksum " + f.name);
        EXPECT_EQ(Capture("cd " + dir.path() + " && " + StandinPath() + " cksum -o 3 " + f.name), expected) << f.name;
        EXPECT_EQ(Capture("cd " + dir.path() + " && " + StandinPath() + " cksum " + f.name), expected) << f.name;
    }
}

TEST(Cksum, InsideTheApplianceAcceptsOnlyTheThirdAlgorithm)
{
    Scenario s;
    s.File("/etc.defaults/VERSION", "buildnumber=\"7300\"\n");
    Appliance a(s);
    ASSERT_EQ(a.Run({"/bin/sh", "-c",
                     "cd /etc.defaults && /usr/bin/cksum -o 3 VERSION /etc.defaults/VERSION; "
                     "/usr/bin/cksum -o 1 VERSION || echo refused; /usr/bin/cksum -o 3 missing || echo failed; "
                     "printf 'buildnumber=\"7300\"\\n' | /usr/bin/cksum"}),
              0)
        << a.Stderr();
    // The first field of the first line is the checksum. Reusing it for every line requires the
    // relative path, the absolute path and stdin to give the same sum.
    std::string sum = Fields(a.Stdout())[0];
    // 19 is the byte length of buildnumber="7300" plus its newline. Input read from stdin prints
    // no name. The refused "-o 1" and the missing file both exit nonzero and print nothing to
    // stdout.
    EXPECT_EQ(a.Stdout(), sum + " 19 VERSION\n" + sum + " 19 /etc.defaults/VERSION\nrefused\nfailed\n" + sum + " 19\n");
    EXPECT_NE(a.Stderr().find("cksum: missing: No such file or directory"), std::string::npos) << a.Stderr();
}

TEST(Sfdisk, AnswersOneOldStyleLinePerPartitionFromTheRealTable)
{
    Scenario s;
    s.Disk("sda", 64 * MiB)
        .Partition("sda", 1, {.start = 2048, .sectors = 32768, .type = 0xfd, .fs = "ext4"})
        .Partition("sda", 2, {.start = 34816, .sectors = 8192, .type = 0x82})
        .Partition("sda", 4, {.start = 43008, .sectors = 16384, .fs = "ext2", .files = {{"zImage", "k"}}});
    Appliance a(s);
    ASSERT_EQ(a.Run({"/bin/sh", "-c",
                     "for n in 1 2 3 4; do /sbin/sfdisk -l -uS -N$n /dev/sda; done; "
                     "/sbin/sfdisk -l -uS -N5 /dev/sda || echo none; "
                     "mount /dev/sda4 /mnt && cat /mnt/zImage && echo && "
                     "blockdev --getsize64 /dev/sda1 && mkdir /tmpRoot && mount /dev/sda1 /tmpRoot 2>&1 && grep sda1 /proc/mounts"}),
              0)
        << a.Stderr();
    std::istringstream out(a.Stdout());
    struct {
        const char *device, *start, *end, *sectors, *type;
    } expected[] = {{"/dev/sda1", "2048", "34815", "32768", "fd"},
                    {"/dev/sda2", "34816", "43007", "8192", "82"},
                    {"/dev/sda3", "0", "-", "0", "0"},
                    {"/dev/sda4", "43008", "59391", "16384", "83"}};
    // Partition 4 gives no type and is expected as 83. The end is start + sectors - 1, e.g. 2048 +
    // 32768 - 1 = 34815. The unused slot 3 reads 0 - 0 0.
    for (const auto &e : expected) {
        std::string line;
        ASSERT_TRUE(std::getline(out, line));
        // The caller counts fields from the very start of the line and needs a blank after the
        // fifth (the type, in hexadecimal).
        std::vector<std::string> f = Fields(line);
        ASSERT_GE(f.size(), 6u) << line;
        // Fields skips leading blanks, so this check is what proves the device name starts the
        // line.
        EXPECT_EQ(line.substr(0, f[0].size()), e.device) << line;
        EXPECT_EQ(f[1], e.start);
        EXPECT_EQ(f[2], e.end);
        EXPECT_EQ(f[3], e.sectors);
        EXPECT_EQ(f[4], e.type);
        EXPECT_NE(line.find(f[4] + " "), std::string::npos) << line;
    }
    std::string rest((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    // 16777216 is partition 1's 32768 sectors of 512 bytes. "none" comes from -N5 failing.
    EXPECT_EQ(rest, "none\nk\n16777216\n/dev/sda1 /tmpRoot ext4 rw,relatime 0 0\n");
    EXPECT_NE(a.Calls().find("sfdisk -l -uS -N1 /dev/sda\n"), std::string::npos) << a.Calls();
}

TEST(PowerPrograms, OnlyRecordTheirCall)
{
    Appliance a;
    // Every power program must exit 0, or the && chain would stop before echo.
    ASSERT_EQ(a.Run({"/bin/sh", "-c", "/sbin/poweroff && /sbin/reboot -f && /sbin/halt && echo still-here"}), 0);
    EXPECT_EQ(a.Stdout(), "still-here\n");
    EXPECT_EQ(a.Calls(), "poweroff\nreboot -f\nhalt\n");
}
