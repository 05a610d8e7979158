// The flash emulator seen from inside the appliance: real reads, writes and MTD requests through
// "/dev/mtdN", and the flash image and event log that a test reads afterwards; the answers of
// system call 405.
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <sstream>

#include "support/appliance.h"
#include "support/temp_dir.h"

using namespace testsupport;

namespace {

// Tests the flash emulator that an appliance shows as /dev/mtdN. Each partition is a window onto
// one flash image, and every request on it goes through the emulator and is logged as an event.
// FlashSteps runs inside: for each argument it opens the device and makes one read, write or
// ioctl, then prints one token per step. Afterwards the tests compare that line and read back the
// image, the events and the FIS directory. kModifyPartSize is the request the move step sends; the
// log calls it MEMMODIFYPARTSIZE.
constexpr unsigned long kModifyPartSize = 0x40084D16;
// Sent by the fis step with a 16-byte name and three 32-bit words; the log calls it
// MEMMODIFYFISENTRY.
constexpr unsigned long kModifyFisEntry = 0x401C4D17;
// The fixed-layout driver's requests, whose numbers say 4 bytes whatever the argument is.
constexpr unsigned long kMSysFormat = 0x40044D18;
// The log calls it MEMMSYSSETPARTITION; the layout step passes a pointer to eight unit counts.
constexpr unsigned long kMSysSetPartition = 0x40044D19;
// The log calls it MEMMSYSGETPARTITION; getlayout gives it room for sixteen words, a size and a
// length for each of eight partitions.
constexpr unsigned long kMSysGetPartition = 0x80044D1A;

std::vector<std::string> Split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    std::istringstream in(text);
    // getline drops a trailing empty field, so "a:b:" gives two parts; spaces stay inside a part,
    // as in "FIS Directory".
    for (std::string part; std::getline(in, part, separator);)
        parts.push_back(part);
    return parts;
}

unsigned long Number(const std::string &text)
{
    // Base 0 follows the prefix: "0x10" and "16" both give 16, and a leading 0 reads as octal.
    return std::stoul(text, nullptr, 0);
}

std::string ErrorName(int error)
{
    // Gives names such as "ENOENT"; for an unknown value strerrorname_np returns null, and the
    // number is printed instead.
    const char *name = strerrorname_np(error);
    return name ? name : std::to_string(error);
}

// Bytes as text: printable characters as they are, others as \xNN.
std::string Shown(const char *data, size_t size)
{
    std::string out;
    for (size_t i = 0; i < size; i++) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        // Printable ASCII is kept; any other byte becomes lowercase \xNN, e.g. 0xFF as \xff and a
        // newline as \x0a.
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}


} // namespace

// Runs one step per argument, each on a freshly opened device, and prints one result per step
// (0, a count, bytes read, or the errno's name):
//   open:DEV  size:DEV  info:DEV  erase|lock|unlock:DEV:START:LENGTH  write:DEV:OFFSET:TEXT
//   read:DEV:OFFSET:LENGTH  move:DEV:START:SIZE  fis:DEV:NAME:BASE:SIZE:LENGTH  ioctl:DEV:NUMBER
//   format:DEV:UNITS  layout:DEV:U0,...,U7  getlayout:DEV (SIZE/LENGTH,... in hex)  badlayout:DEV
//   (the partition request with an address that is not the caller's)
//   offset:DEV (the text of "/sys/class/mtd/DEV/offset", the device not opened)
APPLIANCE_PROBE(FlashSteps)
{
    std::string out;
    for (const std::string &step : args) {
        std::vector<std::string> f = Split(step, ':');
        std::string dev = "/dev/" + f.at(1);
        std::string result;
        if (f[0] == "size") {
            struct stat st;
            // stat is used without opening the device; the size is the node's st_size.
            result = stat(dev.c_str(), &st) == 0 ? std::to_string(st.st_size) : ErrorName(errno);
            out += result + " ";
            continue;
        }
        if (f[0] == "offset") {
            // Reads the sysfs text, up to 64 bytes, without opening any flash device.
            int fd = open(("/sys/class/mtd/" + f[1] + "/offset").c_str(), O_RDONLY);
            char text[64];
            ssize_t n = fd < 0 ? -1 : read(fd, text, sizeof text);
            out += (n < 0 ? ErrorName(errno) : Shown(text, static_cast<size_t>(n))) + " ";
            if (fd >= 0)
                close(fd);
            continue;
        }
        // Every other step first opens the device read-write. That open is a request of its own,
        // logged and counted like any other.
        int fd = open(dev.c_str(), O_RDWR);
        if (fd < 0) {
            out += ErrorName(errno) + " ";
            continue;
        }
        long r = 0;
        std::string data;
        // Nothing but the open, so success prints 0.
        if (f[0] == "open") {
        } else if (f[0] == "info") {
            mtd_info_user info;
            // Filling with 0xAA makes a field the emulator leaves unset show as 0xaaaaaaaa instead
            // of a plausible zero.
            memset(&info, 0xAA, sizeof info);
            r = ioctl(fd, MEMGETINFO, &info);
            char text[64];
            snprintf(text, sizeof text, "size=0x%x,erasesize=0x%x,type=%u", info.size, info.erasesize, info.type);
            data = text;
        } else if (f[0] == "erase" || f[0] == "lock" || f[0] == "unlock") {
            // erase_info_user holds the start, then the length, both as offsets in the device.
            erase_info_user e = {static_cast<uint32_t>(Number(f.at(2))), static_cast<uint32_t>(Number(f.at(3)))};
            r = ioctl(fd, f[0] == "erase" ? MEMERASE : f[0] == "lock" ? MEMLOCK : MEMUNLOCK, &e);
        } else if (f[0] == "write") {
            // The text cannot hold a ':', since Split has already cut there; the result is the
            // number of bytes written.
            r = pwrite(fd, f.at(3).data(), f[3].size(), static_cast<off_t>(Number(f.at(2))));
        } else if (f[0] == "read") {
            std::string buf(Number(f.at(3)), '\0');
            // The buffer is the requested length, but only the r bytes read are shown, so a read
            // that stops at the window's end shows fewer.
            r = pread(fd, buf.data(), buf.size(), static_cast<off_t>(Number(f.at(2))));
            if (r >= 0)
                data = Shown(buf.data(), static_cast<size_t>(r));
        } else if (f[0] == "move") {
            // The start is a flash address such as 0xf8010000, the flash's 64 KiB mark in these
            // tests; the new size follows it.
            uint32_t p[2] = {static_cast<uint32_t>(Number(f.at(2))), static_cast<uint32_t>(Number(f.at(3)))};
            r = ioctl(fd, kModifyPartSize, p);
        } else if (f[0] == "fis") {
            struct {
                char name[16];
                uint32_t base, size, length;
            } e = {};
            // At most 15 characters go into the zeroed struct, so the name always ends with a zero
            // byte.
            strncpy(e.name, f.at(2).c_str(), 15);
            e.base = static_cast<uint32_t>(Number(f.at(3)));
            e.size = static_cast<uint32_t>(Number(f.at(4)));
            e.length = static_cast<uint32_t>(Number(f.at(5)));
            r = ioctl(fd, kModifyFisEntry, &e);
        } else if (f[0] == "format") {
            // The unit count is the ioctl argument itself, not a pointer.
            r = ioctl(fd, kMSysFormat, Number(f.at(2)));
        } else if (f[0] == "layout") {
            uint32_t counts[8] = {};
            std::vector<std::string> u = Split(f.at(2), ',');
            // Up to eight counts; any not given stay zero.
            for (size_t i = 0; i < 8 && i < u.size(); i++)
                counts[i] = static_cast<uint32_t>(Number(u[i]));
            r = ioctl(fd, kMSysSetPartition, counts);
        } else if (f[0] == "getlayout") {
            uint32_t words[16];
            // 0xEE marks words left unfilled, as 0xAA does for the info step.
            memset(words, 0xEE, sizeof words);
            r = ioctl(fd, kMSysGetPartition, words);
            for (int i = 0; r == 0 && i < 8; i++) {
                char text[32];
                // Each pair prints as size/length in hex, e.g. "8000/4" for a 32 KiB partition
                // holding 4 bytes.
                snprintf(text, sizeof text, "%s%x/%x", i ? "," : "", words[2 * i], words[2 * i + 1]);
                data += text;
            }
        } else if (f[0] == "badlayout") {
            // Address 8 is no memory of the caller's; the tests expect EFAULT.
            r = ioctl(fd, kMSysSetPartition, reinterpret_cast<void *>(8));
        } else if (f[0] == "ioctl") {
            long arg = 0;
            // Any request number, with a pointer to a zeroed long as its argument.
            r = ioctl(fd, Number(f.at(2)), &arg);
        }
        // errno is saved before close, which could overwrite it.
        int error = errno;
        close(fd);
        // The token is the error name when r < 0, else the text in data, else r itself, so a read
        // that gets 0 bytes prints "0".
        out += (r < 0 ? ErrorName(error) : !data.empty() ? data : std::to_string(r)) + " ";
    }
    if (!out.empty())
        out.pop_back();
    printf("%s\n", out.c_str());
    return 0;
}

// Calls system call 405 with each argument and prints what it answered (0 or the errno's name).
APPLIANCE_PROBE(Call405)
{
    std::string out;
    for (const std::string &mode : args) {
        long r = syscall(405, std::stol(mode));
        // errno is read only when the call did not return 0.
        out += (r == 0 ? std::string("0") : ErrorName(errno)) + " ";
    }
    out.pop_back();
    printf("%s\n", out.c_str());
    return 0;
}

namespace {

// A small flash: two partitions of 64 KiB erase blocks and a FIS directory.
std::vector<MtdSpec> SmallLayout()
{
    // The fourth field is a partition's starting data. "KERNEL" lies at mtd1's start, which is
    // flash 0x20000; mtd1 runs to 0x60000, and the directory takes the last 64 KiB at 0xF0000.
    return {{"boot", 0x00000, 0x20000, "BOOT"},
            {"kernel", 0x20000, 0x40000, "KERNEL"},
            {"FIS Directory", 0xF0000, 0x10000}};
}

FlashSpec SmallFlash()
{
    FlashSpec spec;
    spec.size = 1 * MiB;
    // directory chooses by index the partition that holds the FIS directory: here mtd2 at 0xF0000,
    // where ReadFisDirectory reads it in the tests.
    spec.directory = 2;
    return spec;
}

} // namespace

TEST(FlashEmulator, PartitionsAreWindowsIntoOneImageWithTheirDirectory)
{
    Scenario s;
    s.Flash(ApplianceFlashLayout());
    Appliance a(s);
    // The appliance layout's six partitions follow one another and fill the 16 MiB flash. At 256
    // KiB, 3 MiB, 12 MiB, 640 KiB and two of 64 KiB, mtd3 starts at 0xF40000 and mtd5 at 0xFF0000;
    // mtd6 does not exist.
    ASSERT_EQ(a.Run(Probe("FlashSteps", {"size:mtd0", "size:mtd1", "size:mtd2", "size:mtd3", "size:mtd4",
                                         "size:mtd5", "read:mtd1:0:3", "read:mtd1:0x1ffe:3", "info:mtd2",
                                         "write:mtd3:0x10:vendor data", "size:mtd6"})),
              0)
        << a.Stderr();
    // mtd1's data is 0x2000 bytes of 'B', so a 3-byte read at 0x1ffe gets two of them and one
    // erased byte.
    EXPECT_EQ(a.ProbeStdout(), "262144 3145728 12582912 655360 65536 65536 BBB BB\\xff "
                              "size=0xc00000,erasesize=0x10000,type=3 11 ENOENT\n");

    std::string image = a.FlashImage();
    ASSERT_EQ(image.size(), 16 * MiB);
    EXPECT_EQ(image.substr(0, 0x1000), std::string(0x1000, 'A'));
    EXPECT_EQ(image[0x1000], '\xFF') << "the rest of a partition is erased";
    EXPECT_EQ(image.substr(0xF40000, 0x10), std::string(0x10, 'D'));
    EXPECT_EQ(image.substr(0xF40010, 11), "vendor data") << "a write lands in its window of the image";
    // 0xFF0000 is mtd5's start.
    std::vector<FisRecord> records = ReadFisDirectory(image, 0xFF0000);
    ASSERT_EQ(records.size(), 6u);
    const std::vector<MtdSpec> layout = ApplianceFlashLayout();
    for (size_t i = 0; i < records.size(); i++) {
        EXPECT_EQ(records[i].name, layout[i].name);
        EXPECT_EQ(records[i].flashBase, 0xF8000000u + layout[i].start) << layout[i].name;
        EXPECT_EQ(records[i].size, layout[i].size) << layout[i].name;
    }
    EXPECT_EQ(records[1].dataLength, 0x2000u) << "the data's size";
    EXPECT_EQ(records[5].dataLength, 7u * 256) << "a stated length";
    // A record of all 0xFF follows the six 256-byte records and ends the directory.
    EXPECT_EQ(image.substr(0xFF0000 + 6 * 256, 256), std::string(256, '\xFF')) << "the end record";
}

TEST(FlashEmulator, EraseWriteAndReadKeepToTheWindow)
{
    Scenario s;
    s.Flash(SmallLayout(), SmallFlash());
    Appliance a(s);
    ASSERT_EQ(a.Run(Probe("FlashSteps",
                          {"erase:mtd1:0x10000:0x10000", "read:mtd1:0:2", "read:mtd1:0x10000:2",
                           "erase:mtd1:0x100:0x10000", "erase:mtd1:0:0x8000", "erase:mtd1:0x30000:0x20000",
                           "erase:mtd1:0:0", "write:mtd1:0x3fffe:xyz", "write:mtd1:0x40000:x", "read:mtd1:0x3fffe:8",
                           "read:mtd1:0x40000:4", "ioctl:mtd1:0x80044d1a"})),
              0)
        << a.Stderr();
    EXPECT_EQ(a.ProbeStdout(), "0 KE \\xff\\xff EINVAL EINVAL EINVAL 0 2 ENOSPC xy 0 ENOTTY\n");
    std::string image = a.FlashImage();
    EXPECT_EQ(image.substr(0x20000, 6), "KERNEL");
    // mtd1 starts at flash 0x20000, so its erased block at 0x10000 lies at 0x30000 in the image.
    EXPECT_EQ(image.substr(0x30000, 0x10000), std::string(0x10000, '\xFF'));
    EXPECT_EQ(image.substr(0x5fffe, 3), "xy\xFF") << "nothing past the window's end";
}

TEST(FlashEmulator, TruncatingOpenKeepsTheFlash)
{
    Scenario s;
    s.Flash(SmallLayout(), SmallFlash());
    Appliance a(s);
    // Without conv=notrunc, dd opens its output with O_TRUNC; the device keeps its size, and only
    // the two bytes written change.
    ASSERT_EQ(a.Run({"/bin/sh", "-c", "printf ab | dd of=/dev/mtd1 bs=16384 2>/dev/null && stat -c %s /dev/mtd1"}), 0)
        << a.Stderr();
    EXPECT_EQ(a.Stdout(), "262144\n");
    EXPECT_EQ(a.FlashImage().substr(0x20000, 6), "abRNEL");
    EXPECT_EQ(a.FlashEvents("mtd1 open").at(0), "mtd1 open O_WRONLY|O_TRUNC -> 0");
}

TEST(FlashEmulator, NorFlashOnlyClearsBitsUntilErased)
{
    Scenario s;
    FlashSpec spec = SmallFlash();
    spec.nor = true;
    s.Flash(SmallLayout(), spec);
    Appliance a(s);
    // 'K' 0x4B and 'a' 0x61 give 0x41 'A'; after the erase the write stands as written.
    ASSERT_EQ(a.Run(Probe("FlashSteps", {"write:mtd1:0:a", "read:mtd1:0:2", "erase:mtd1:0:0x10000",
                                         "write:mtd1:0:a", "read:mtd1:0:2"})),
              0)
        << a.Stderr();
    EXPECT_EQ(a.ProbeStdout(), "1 AE 0 1 a\\xff\n");
}

TEST(FlashEmulator, LockedBlocksRefuseEraseAndWriteUntilUnlocked)
{
    Scenario s;
    std::vector<MtdSpec> parts = SmallLayout();
    parts[1].locked = true;
    s.Flash(parts, SmallFlash());
    Appliance a(s);
    // Locked mtd1 refuses erase and write with EROFS while mtd0 takes a write. After the whole
    // window is unlocked, the erase works. Relocking the block at 0x20000 refuses a write there
    // but not at 0x10000. Moving mtd0 onto flash 0x40000, that same block, makes mtd0's write fail
    // too. An unlock past mtd1's 0x40000 end is EINVAL.
    ASSERT_EQ(a.Run(Probe("FlashSteps", {"erase:mtd1:0:0x10000", "write:mtd1:0:x", "write:mtd0:0:x",
                                         "unlock:mtd1:0:0x40000", "erase:mtd1:0:0x10000", "lock:mtd1:0x20000:0x10000",
                                         "write:mtd1:0x20000:x", "write:mtd1:0x10000:x", "move:mtd0:0xf8040000:0x10000",
                                         "write:mtd0:0:x", "unlock:mtd1:0:0x50000"})),
              0)
        << a.Stderr();
    EXPECT_EQ(a.ProbeStdout(), "EROFS EROFS 1 0 0 0 EROFS 1 0 EROFS EINVAL\n")
        << "the lock stays with the flash's blocks when another window covers them";
}

TEST(FlashEmulator, PartitionMovesAndResizes)
{
    Scenario s;
    s.Flash(SmallLayout(), SmallFlash());
    Appliance a(s);
    // mtd1 moves to flash 0x10000 with 128 KiB: its first bytes are now boot's erased tail, and
    // KERNEL lies at 0x10000. A start off a 64 KiB block, a start below 0xF8000000, or an end past
    // the 1 MiB flash is refused. A window over the whole flash is accepted, though it covers the
    // other partitions.
    ASSERT_EQ(a.Run(Probe("FlashSteps", {"move:mtd1:0xf8010000:0x20000", "info:mtd1", "size:mtd1", "read:mtd1:0:2",
                                         "read:mtd1:0x10000:6", "move:mtd1:0xf8010100:0x20000",
                                         "move:mtd1:0xf7ff0000:0x20000", "move:mtd1:0xf80f0000:0x20000",
                                         "move:mtd1:0xf8000000:0x100000", "size:mtd1"})),
              0)
        << a.Stderr();
    EXPECT_EQ(a.ProbeStdout(), "0 size=0x20000,erasesize=0x10000,type=3 131072 \\xff\\xff KERNEL EINVAL EINVAL EINVAL "
                              "0 1048576\n");
}

// The kernel tells each partition's offset in the flash, where the partition lies now; these
// reads are no flash requests. A kernel without the attribute has the devices' folders only.
TEST(FlashEmulator, KernelTellsEachPartitionsOffsetWhereverItLiesNow)
{
    {
        Scenario s;
        s.Flash(SmallLayout(), SmallFlash());
        Appliance a(s);
        ASSERT_EQ(a.Run(Probe("FlashSteps", {"offset:mtd0", "offset:mtd1", "offset:mtd2",
                                             "move:mtd1:0xf8040000:0x20000", "offset:mtd1", "offset:mtd3"})),
                  0)
            << a.Stderr();
        // Offsets are decimal text with a newline: 0x20000 is 131072 and 0xF0000 is 983040. After
        // the move, 0x40000 reads 262144.
        EXPECT_EQ(a.ProbeStdout(), "0\\x0a 131072\\x0a 983040\\x0a 0 262144\\x0a ENOENT\n");
        // The only events are the move step's open and its move.
        EXPECT_EQ(a.FlashEvents().size(), 2u) << "reads of the offsets were taken for flash requests:\n"
                                              << a.FlashLog();
    }
    {
        Scenario s;
        FlashSpec spec = SmallFlash();
        spec.offsets = false;
        s.Flash(SmallLayout(), spec);
        Appliance a(s);
        // The folder exists but cat fails, so the shell exits 1.
        ASSERT_EQ(a.Run({"/bin/sh", "-c", "test -d /sys/class/mtd/mtd1 && cat /sys/class/mtd/mtd1/offset"}), 1)
            << a.Stderr();
        EXPECT_NE(a.Stderr().find("No such file"), std::string::npos) << a.Stderr();
    }
}

TEST(FlashEmulator, DeviceReportsAndEnforcesItsOwnEraseBlockSize)
{
    std::vector<MtdSpec> parts = SmallLayout();
    parts[0].eraseSize = 0x100000;
    parts[1].eraseSize = 0;
    Scenario s;
    s.Flash(parts, SmallFlash());
    Appliance a(s);
    // mtd0's 1 MiB erase block is larger than its 128 KiB window, so a 64 KiB erase is refused,
    // yet a move on a 64 KiB boundary succeeds. mtd1 reports an erase size of 0 and refuses the
    // erase.
    ASSERT_EQ(a.Run(Probe("FlashSteps", {"info:mtd0", "erase:mtd0:0:0x10000", "move:mtd0:0xf8010000:0x10000",
                                         "info:mtd1", "erase:mtd1:0:0x10000"})),
              0)
        << a.Stderr();
    EXPECT_EQ(a.ProbeStdout(), "size=0x20000,erasesize=0x100000,type=3 EINVAL 0 size=0x40000,erasesize=0x0,type=3 "
                              "EINVAL\n")
        << "a move still only needs the flash's own blocks";
}

TEST(FlashEmulator, FisEntryIsRewrittenByName)
{
    Scenario s;
    s.Flash(SmallLayout(), SmallFlash());
    Appliance a(s);
    // The record named "kernel" is rewritten. "kern" finds no record (ENOENT), so names are
    // compared whole. mtd1 holds no directory (EINVAL). The directory's own record can be
    // rewritten too.
    ASSERT_EQ(a.Run(Probe("FlashSteps", {"fis:mtd2:kernel:0xf8030000:0x50000:0x1234", "fis:mtd2:kern:1:2:3",
                                         "fis:mtd1:kernel:1:2:3", "fis:mtd2:FIS Directory:0xf80f0000:0x10000:0x400"})),
              0)
        << a.Stderr();
    EXPECT_EQ(a.ProbeStdout(), "0 ENOENT EINVAL 0\n");
    std::vector<FisRecord> records = ReadFisDirectory(a.FlashImage(), 0xF0000);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].flashBase, 0xF8000000u) << "other records stay";
    EXPECT_EQ(records[1].name, "kernel");
    EXPECT_EQ(records[1].flashBase, 0xF8030000u);
    EXPECT_EQ(records[1].size, 0x50000u);
    EXPECT_EQ(records[1].dataLength, 0x1234u);
    EXPECT_EQ(records[2].dataLength, 0x400u);
    EXPECT_EQ(a.FlashEvents("MEMMODIFYFISENTRY").at(0),
              "mtd2 MEMMODIFYFISENTRY name=\"kernel\" flash_base=0xf8030000 size=0x50000 data_length=0x1234 -> 0");
}

TEST(FlashEmulator, FaultsStrikeTheChosenRequests)
{
    struct Case {
        std::vector<std::string> faults;  // device request errno after times [offset]
        std::vector<std::string> steps;
        std::string output;
    } cases[] = {
        {{"mtd1 open ENXIO 0 1"}, {"open:mtd1", "open:mtd1", "open:mtd0"}, "ENXIO 0 0"},
        {{"mtd1 MEMERASE EIO 0 0"},
         {"erase:mtd1:0:0x10000", "erase:mtd1:0:0x10000", "erase:mtd0:0:0x10000"},
         "EIO EIO 0"},
        {{"* MEMGETINFO ENODEV 1 1"}, {"info:mtd0", "info:mtd1", "info:mtd1"},
         "size=0x20000,erasesize=0x10000,type=3 ENODEV size=0x40000,erasesize=0x10000,type=3"},
        {{"mtd1 write EIO 0 0 0x4000"},
         {"write:mtd1:0:abc", "write:mtd1:0x3fff:abc", "write:mtd1:0x4001:abc"},
         "3 EIO 3"},
        {{"mtd1 read corrupt 0 1 0x1"}, {"read:mtd1:0:4", "read:mtd1:0:4"}, "K\\xbaRN KERN"},
        {{"mtd1 write corrupt 0 1"}, {"write:mtd1:0:abc", "read:mtd1:0:3"}, "3 \\x9ebc"},
        {{"mtd2 MEMMODIFYFISENTRY EBUSY 0 0", "mtd1 0x40084d16 EPERM 0 0"},
         {"fis:mtd2:kernel:1:2:3", "move:mtd1:0xf8000000:0x10000"},
         "EBUSY EPERM"},
    };
    // "0 1" fails only the first matching request; "0 0" fails both erases here. "*" matches any
    // device, and "1 1" lets one request through first, so mtd0's info passes and mtd1's first
    // fails. An offset fails only the write covering that byte. corrupt flips every bit of one
    // byte: 'E' 0x45 reads as 0xba once, and 'a' 0x61 is stored as 0x9e. A request can be named by
    // its number.
    for (const Case &c : cases) {
        Scenario s;
        s.Flash(SmallLayout(), SmallFlash());
        for (const std::string &fault : c.faults) {
            std::vector<std::string> w = Split(fault, ' ');
            // The fourth and fifth words are the two counts, and an optional sixth is the offset.
            FaultSpec when{Number(w[3]), Number(w[4])};
            if (w.size() > 5)
                when.offset = Number(w[5]);
            s.FlashFault(w[0], w[1], w[2], when);
        }
        Appliance a(s);
        ASSERT_EQ(a.Run(Probe("FlashSteps", c.steps)), 0) << a.Stderr();
        EXPECT_EQ(a.ProbeStdout(), c.output + "\n") << c.faults[0];
    }
}

TEST(FlashEmulator, EventLogShowsEveryRequestWithItsResult)
{
    Scenario s;
    // The three-argument form fails the one write to mtd0 that this run makes.
    s.Flash(SmallLayout(), SmallFlash()).FlashFault("mtd0", "write", "EIO");
    Appliance a(s);
    ASSERT_EQ(a.Run(Probe("FlashSteps", {"info:mtd1", "unlock:mtd1:0:0x40000", "erase:mtd1:0:0x10000", "write:mtd1:8:ab",
                                         "read:mtd1:0:4", "move:mtd1:0xf8020000:0x30000", "write:mtd0:0:x",
                                         "ioctl:mtd1:0x4d00"})),
              0)
        << a.Stderr();
    // Each step logs its open, then its request. The injected failure reads "EIO (injected)", and
    // an unknown request still appears with the ENOTTY it got.
    EXPECT_EQ(a.FlashLog(), "mtd1 open O_RDWR -> 0\n"
                            "mtd1 MEMGETINFO -> 0 size=0x40000 erasesize=0x10000\n"
                            "mtd1 open O_RDWR -> 0\n"
                            "mtd1 MEMUNLOCK start=0x0 length=0x40000 -> 0\n"
                            "mtd1 open O_RDWR -> 0\n"
                            "mtd1 MEMERASE start=0x0 length=0x10000 -> 0\n"
                            "mtd1 open O_RDWR -> 0\n"
                            "mtd1 write offset=0x8 length=2 -> 2\n"
                            "mtd1 open O_RDWR -> 0\n"
                            "mtd1 read offset=0x0 length=4 -> 4\n"
                            "mtd1 open O_RDWR -> 0\n"
                            "mtd1 MEMMODIFYPARTSIZE start=0xf8020000 size=0x30000 -> 0\n"
                            "mtd0 open O_RDWR -> 0\n"
                            "mtd0 write offset=0x0 length=1 -> EIO (injected)\n"
                            "mtd1 open O_RDWR -> 0\n"
                            "mtd1 ioctl 0x4d00 -> ENOTTY\n");
}

TEST(FlashEmulator, FlashCanStartFromAnImageWithItsOwnDirectory)
{
    // A 192 KiB image: "old" at 0, a directory of one record at 0x20000; the flash is 256 KiB.
    TempDir dir;
    std::string image(0x30000, '\xFF');
    image.replace(0, 3, "old");
    std::string record(256, '\0');
    record.replace(0, 4, "boot");
    // Five 32-bit words follow the 16-byte name, copied in host byte order.
    uint32_t words[] = {0xF8000000, 0xF8000000, 0x20000, 0, 3};
    memcpy(record.data() + 16, words, sizeof words);
    image.replace(0x20000, 256, record);
    WriteFile(dir / "flash.bin", image);

    Scenario s;
    FlashSpec spec;
    spec.size = 256 * KiB;
    spec.image = dir / "flash.bin";
    spec.directory = 1;
    // Leaving the image's own directory in place means the fis step rewrites the image's record,
    // and ReadFisDirectory finds that one record.
    spec.writeDirectory = false;
    // The data fields are empty, so mtd0 reads the image's "old".
    s.Flash({{"boot", 0, 0x20000, "", {}, false}, {"FIS", 0x20000, 0x10000, "", {}, false}}, spec);
    Appliance a(s);
    ASSERT_EQ(a.Run(Probe("FlashSteps", {"read:mtd0:0:4", "fis:mtd1:boot:0xf8000000:0x20000:0x10"})), 0) << a.Stderr();
    // "old" is followed by the image's 0xFF, and the rewrite to data length 0x10 succeeds.
    EXPECT_EQ(a.ProbeStdout(), "old\\xff 0\n");
    std::string after = a.FlashImage();
    ASSERT_EQ(after.size(), 256 * KiB);
    EXPECT_EQ(after.substr(0x30000), std::string(0x10000, '\xFF')) << "the flash beyond the image is erased";
    std::vector<FisRecord> records = ReadFisDirectory(after, 0x20000);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].dataLength, 0x10u);
    EXPECT_EQ(ReadFile(dir / "flash.bin"), image) << "the scenario's image is copied, not changed";
}

TEST(FlashEmulator, FlashThatCannotBeMadeFailsTheSetUp)
{
    FlashSpec spec = SmallFlash();
    spec.directory = 1;
    struct Case {
        std::vector<MtdSpec> parts;
        std::string error;
    } cases[] = {
        {{{"boot", 0, 0x10000, std::string(0x10001, 'x')}, {"dir", 0x10000, 0x10000}},
         "the data of mtd0 is larger than its window"},
        {{{"boot", 0, 0x10000}, {"dir", 0x10000, 256}}, "the FIS directory does not fit mtd1"},
    };
    // mtd0's data is one byte over its 64 KiB window, and a 256-byte partition cannot take the
    // directory; both must stop the set-up.
    for (const Case &c : cases) {
        Scenario s;
        s.Flash(c.parts, spec);
        Appliance a(s);
        int status = 0;
        EXPECT_NONFATAL_FAILURE(status = a.Run({"/bin/true"}), c.error);
        EXPECT_EQ(status, -1);
    }
}

TEST(SystemCall405, AnswersReservationAndReleaseAsTheScenarioSays)
{
    struct Case {
        std::optional<std::pair<int, int>> answers;  // reserve, release; none: the default
        std::string output;                           // for the arguments 1, 0 and 2
    } cases[] = {{std::nullopt, "0 0 ENOSYS"}, {std::pair{EIO, 0}, "EIO 0 ENOSYS"}, {std::pair{0, ENOMEM}, "0 ENOMEM ENOSYS"}};
    // Without Syscall405, arguments 1 and 0 both get 0. Otherwise the pair gives the errno for 1
    // and for 0, where 0 means success. Argument 2 gets ENOSYS in every case.
    for (const Case &c : cases) {
        Scenario s;
        if (c.answers)
            s.Syscall405(c.answers->first, c.answers->second);
        Appliance a(s);
        // The probe runs as a child of the shell: the answers hold for the command's children.
        std::vector<std::string> probe = Probe("Call405", {"1", "0", "2"});
        std::string line;
        for (const std::string &word : probe)
            line += word + " ";
        // The trailing "; true" keeps the probe from being the shell's last command, so the shell
        // forks it rather than replacing itself with it.
        ASSERT_EQ(a.Run({"/bin/sh", "-c", line + "; true"}), 0) << a.Stderr();
        EXPECT_EQ(a.ProbeStdout(), c.output + "\n");
    }
}

namespace {

// The fixed-layout flash: eight partitions of 16 KiB units on a flash of 64 units, mtd1 with data.
Scenario FixedLayoutFlash()
{
    std::vector<MtdSpec> parts;
    for (int i = 0; i < 8; i++)
        parts.push_back({std::string("p").append(std::to_string(i)), static_cast<uint64_t>(i) * 0x8000, 0x8000});
    parts[1].data = "DATA";
    Scenario s;
    s.Flash(parts, {.size = 1 * MiB, .eraseSize = 16 * KiB, .directory = -1});
    return s;
}

} // namespace

TEST(FlashEmulator, FixedLayoutIsFormattedRepartitionedAndReadBack)
{
    Appliance a(FixedLayoutFlash());
    // Get and format on mtd1 get ENOTTY. A format of 65 units (over 64) or 0 is refused, and 60 is
    // accepted. A layout of 61 units is over those 60 and refused; one of 21 fits. mtd1 then has 4
    // units, 65536 bytes, and mtd7 none, so writing there gives ENOSPC. mtd1's "DATA" is gone.
    // mtd2 has 10 units, 163840 bytes, and its length reads 0x4003, the end of the 3-byte write at
    // 0x4000.
    ASSERT_EQ(a.Run(Probe("FlashSteps",
                          {"getlayout:mtd0", "getlayout:mtd1", "format:mtd0:65", "format:mtd0:0", "format:mtd1:8",
                           "format:mtd0:60", "layout:mtd0:8,4,40,4,2,1,1,1", "layout:mtd0:2,4,10,1,1,1,1,0",
                           "size:mtd1", "size:mtd7", "write:mtd2:0x4000:new", "write:mtd7:0:x", "read:mtd1:0:4",
                           "getlayout:mtd0", "badlayout:mtd0", "size:mtd2"})),
              0)
        << a.Stderr();
    EXPECT_EQ(a.ProbeStdout(), "8000/0,8000/4,8000/0,8000/0,8000/0,8000/0,8000/0,8000/0 ENOTTY EINVAL EINVAL ENOTTY 0 "
                              "EINVAL 0 65536 0 3 ENOSPC \\xff\\xff\\xff\\xff "
                              "8000/0,10000/0,28000/4003,4000/0,4000/0,4000/0,4000/0,0/0 EFAULT 163840\n");
    // The format erased 60 units (mtd1's "DATA" too); mtd2 now starts at unit 6.
    std::string formatted = a.FlashImage().substr(0, 60 * 16 * KiB);
    // mtd2 starts at unit 2 + 4 = 6, flash 0x18000, so its write at 0x4000 lies at 0x1C000.
    EXPECT_EQ(formatted.substr(0x1C000, 3), "new");
    formatted.replace(0x1C000, 3, "\xFF\xFF\xFF");
    EXPECT_TRUE(formatted == std::string(60 * 16 * KiB, '\xFF'));
    std::vector<std::string> events = a.FlashEvents("MEMMSYS");
    ASSERT_EQ(events.size(), 9u);
    EXPECT_EQ(events[0], "mtd0 MEMMSYSGETPARTITION -> 0 sizes=0x8000,0x8000,0x8000,0x8000,0x8000,0x8000,0x8000,0x8000 "
                         "lengths=0x0,0x4,0x0,0x0,0x0,0x0,0x0,0x0");
    EXPECT_EQ(events[1], "mtd1 MEMMSYSGETPARTITION -> ENOTTY");
    EXPECT_EQ(events[2], "mtd0 MEMMSYSFORMAT units=65 -> EINVAL");
    EXPECT_EQ(events[6], "mtd0 MEMMSYSSETPARTITION units=8,4,40,4,2,1,1,1 -> EINVAL");
    EXPECT_EQ(events[7], "mtd0 MEMMSYSSETPARTITION units=2,4,10,1,1,1,1,0 -> 0");
}

TEST(FlashEmulator, FixedLayoutRequestsAreCaughtInChildrenAndOnlyOnTheFlash)
{
    Appliance a(FixedLayoutFlash());
    // The probe runs as a child of the shell; /dev/null's answer is the host kernel's own.
    std::string line;
    for (const std::string &word : Probe("FlashSteps", {"getlayout:null", "format:null:8", "getlayout:mtd0"}))
        line += word + " ";
    ASSERT_EQ(a.Run({"/bin/sh", "-c", line + "; true"}), 0) << a.Stderr();
    // Only the mtd0 request counts as an event; the requests on /dev/null never reach the
    // emulator.
    EXPECT_EQ(a.ProbeStdout(), "ENOTTY ENOTTY 8000/0,8000/4,8000/0,8000/0,8000/0,8000/0,8000/0,8000/0\n");
    EXPECT_EQ(a.FlashEvents("MEMMSYS").size(), 1u);
}

TEST(FlashEmulator, KillAtARequestEndsEveryProcessBeforeItIsServed)
{
    // Each step opens the device (one request) and writes one byte (another): the fourth request,
    // the second write, is where the appliance dies; the shell around the probe dies with it.
    FlashSpec spec = SmallFlash();
    spec.killAt = 4;
    Scenario s;
    s.Flash(SmallLayout(), spec);
    Appliance a(s);
    std::string probe;
    for (const std::string &word : Probe("FlashSteps", {"write:mtd1:0:a", "write:mtd1:1:b", "write:mtd1:2:c"}))
        probe += "'" + word + "' ";
    EXPECT_EQ(a.Run({"/bin/sh", "-c", probe + "; echo survived"}), 128 + SIGKILL);
    EXPECT_EQ(a.Stdout().find("survived"), std::string::npos) << a.Stdout();
    // The requests go open, write a, open, write b; the fourth is killed before it is served, so
    // only 'a' reached the flash.
    EXPECT_EQ(a.FlashImage().substr(0x20000, 6), "aERNEL");
    std::vector<std::string> events = a.FlashEvents();
    ASSERT_EQ(events.size(), 4u) << a.FlashLog();
    EXPECT_EQ(events[3], "mtd1 write -> killed at request 4");
}
