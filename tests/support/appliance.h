// Test support: runs a command in a fresh, throw-away appliance (sim/), with the program's real
// fixed paths, and shows what it left: exit status, system-log lines, standard output and error,
// the stand-ins' calls and collected files. Needs root; the host is never touched.
//
//     testsupport::Scenario s;
//     s.Version({{"majorversion", "6"}, {"buildnumber", "7300"}}).Info("supportraid", "yes")
//      .UsbBoot({{"zImage", "old kernel"}}).Volume("/volume1", {.size = 64 * MiB, .free = 32 * MiB});
//     testsupport::Appliance a(s);
//     a.Collect("/tmp/update.progress");
//     ASSERT_EQ(a.Run({UpdaterPath(), "-v", "/volume1"}), 0);
//     EXPECT_EQ(a.Read("/tmp/update.progress"), "R:100:      ");
//     EXPECT_TRUE(a.Logged("err", "Start of the updater"));
//
// A test program can also run a piece of itself inside (a probe):
//     APPLIANCE_PROBE(SetVersionKey) { return VORLCFileSetKeyValue(...) == 1 ? 0 : 1; }
//     a.Run(testsupport::Probe("SetVersionKey", {"arg"}));
// (A probe's standard output begins with GoogleTest's "Running main() from ..." line.)
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;
constexpr uint64_t GiB = 1024 * MiB;

// Files of a device's file system or of a tree: relative path -> content.
using Files = std::map<std::string, std::string>;

struct DeviceSpec {
    uint64_t size = 0;
    std::string fs = "none";   // ext2, ext3, ext4 or none (blank)
    Files files{};             // made into the file system (needs fs)
    std::string image{};       // host image to copy instead (sparse)
    bool readOnly = false;
};

struct PartitionSpec {
    uint64_t start = 2048;     // first sector
    uint64_t sectors = 0;
    unsigned type = 0x83;
    std::string fs = "none";
    Files files{};
};

struct VolumeSpec {
    uint64_t size = 0;
    std::optional<uint64_t> free{};  // free bytes to leave (statvfs); default: all of it
    bool readOnly = false;
    bool ext4 = false;             // a loop-backed ext4 file system instead of a tmpfs
    std::string device{};          // ext4: name of its node under /dev
    uint64_t reserved = 0;         // ext4: bytes held back for root (free, but not available to others)
};

// One MTD partition: "/dev/mtd<n>" (n its place in the list given to Flash), a window into the flash.
struct MtdSpec {
    std::string name;                  // its FIS directory record's name (at most 15 characters)
    uint64_t start = 0;                // byte offset in the flash
    uint64_t size = 0;
    std::string data{};                // the bytes it starts with (the rest erased)
    std::optional<uint64_t> length{};  // its record's data_length; default: the data's size
    bool inDirectory = true;           // has a record in the FIS directory
    bool locked = false;               // its erase blocks start locked (MEMUNLOCK needed to erase)
    std::optional<uint64_t> eraseSize{};  // erase block size it reports and enforces; default: the flash's
};

struct FlashSpec {
    uint64_t size = 16 * MiB;
    uint64_t eraseSize = 64 * KiB;
    uint32_t base = 0xF8000000;        // flash address of byte 0 (flash_base of the records)
    bool nor = false;                  // a write can only clear bits: a missing erase shows
    bool offsets = true;               // the kernel tells each partition's offset ("/sys/class/mtd/mtdN/offset")
    std::string image{};               // host image to start from instead of an erased flash
    int directory = 5;                 // partition holding the FIS directory
    bool writeDirectory = true;        // write the directory from the partitions (else keep the image's)
    uint64_t killAt = 0;               // the flash request (from 1) at which every process is killed; 0: none
};

// When a flash fault strikes: after `after` matching requests, `times` of them (0: all); for
// read and write only those covering the device offset `offset`.
struct FaultSpec {
    uint64_t after = 0;
    uint64_t times = 0;
    std::optional<uint64_t> offset{};
};

// The appliance's flash layout: 16 MiB from 0xF8000000, "RedBoot", "zImage", "rd.gz", "vendor",
// "RedBoot Config" and "FIS Directory" on "/dev/mtd0" to "/dev/mtd5", each holding a little data
// of its own (the FIS directory its records).
std::vector<MtdSpec> ApplianceFlashLayout();

// A flash of 1 MiB (its own FlashSpec size) in the same order of partitions, small enough that a
// whole update makes a few hundred flash requests: a patch's kernel of 200 KiB outgrows its
// partition of 192 KiB and borrows an erase block from "rd.gz", which moves.
std::vector<MtdSpec> SmallFlashLayout();

// The hardware driver "/dev/zovibios" (sim/hwdriver): the board clock that HWIOC_RTC_GET answers,
// and "ok" or the errno name ("EIO") with which each request fails.
struct HwDriverSpec {
    std::string rtc = "00:00:00";  // HH:MM:SS
    std::string event = "ok";        // HWIOC_EVENT
    std::string autoPowerOn = "ok";  // HWIOC_AUTO_POWER_ON
    std::string rtcGet = "ok";       // HWIOC_RTC_GET
};

// One byte that the program sent on a serial line, with the CLOCK_MONOTONIC time (seconds) at
// which the line's logger received it.
struct SerialByte {
    double time = 0;
    unsigned char byte = 0;
};

// One record of a FIS directory as a test reads it back.
struct FisRecord {
    std::string name;
    uint32_t flashBase = 0, size = 0, dataLength = 0;
};
// The records of the FIS directory at offset in a flash image, up to the end record.
std::vector<FisRecord> ReadFisDirectory(const std::string &image, uint64_t offset);
// The same records as text, "NAME:BASE:SIZE:LENGTH " each (hexadecimal), for comparing directories.
std::string FisDirectoryText(const std::string &image, uint64_t offset);

// One whole appliance. Everything not stated is the host's (read-only below an overlay), with
// an empty /tmp, /run and /var/log, "/initrd" present and both kernel flag files holding 0.
class Scenario {
public:
    // Paths inside the appliance.
    Scenario &File(const std::string &path, const std::string &content, mode_t mode = 0644);
    Scenario &HostFile(const std::string &path, const std::string &hostPath, mode_t mode = 0644);
    Scenario &Dir(const std::string &path, mode_t mode = 0755);
    Scenario &Symlink(const std::string &path, const std::string &target);
    Scenario &Remove(const std::string &path);

    // The installed system: "/etc.defaults/VERSION" of key="value" lines, keys of
    // "/etc.defaults/zoviinfo.conf" (key="value", in call order), add-on packages
    // ("/var/packages/NAME/enabled"), and a network install (no "/initrd").
    Scenario &Version(const std::vector<std::pair<std::string, std::string>> &keys);
    Scenario &Info(const std::string &key, const std::string &value);
    Scenario &Package(const std::string &name);
    Scenario &NetworkInstall();
    // A service's JSON configuration in one layer: 0 base ("/usr/zovi/etc/zoviservice.d"),
    // 1 override ("/usr/zovi/etc/zoviservice.override"), 2 run-time ("/run/zoviservice/service").
    Scenario &ServiceConfig(const std::string &service, const std::string &json, int layer = 0);

    // "/proc/sys/kernel/NAME": its content as written (an empty text: an empty file), or absent.
    // The last of these calls (UsbBoot included) for a name counts.
    Scenario &Kernel(const std::string &name, const std::string &content);
    Scenario &KernelAbsent(const std::string &name);
    // A reference count, as the kernel keeps for "zovi_install_flag": writes of "1" and "0" add
    // and take away one, a read gives the count and a line end.
    Scenario &KernelCounter(const std::string &name, long initial = 0);

    // Boot media: a USB boot device ("/dev/zoviboot2", ext2, zovi_dyn_module 1) or an eMMC boot
    // partition ("/dev/sda4", ext2, support_emmc_boot=yes), holding the given files.
    Scenario &UsbBoot(const Files &files = {}, uint64_t size = 16 * MiB);
    Scenario &EmmcBoot(const Files &files = {}, uint64_t size = 16 * MiB);

    // Block devices "/dev/NAME"; a disk with an MBR and nodes "/dev/NAME<n>" per partition.
    Scenario &Device(const std::string &name, const DeviceSpec &spec);
    Scenario &Disk(const std::string &name, uint64_t size);
    Scenario &Partition(const std::string &disk, int number, const PartitionSpec &spec);

    // Volumes ("/volume1", "/volumeUSB1/usbshare" ...) and devices mounted at start.
    Scenario &Volume(const std::string &path, const VolumeSpec &spec);
    Scenario &Mount(const std::string &device, const std::string &dir, bool readOnly = false);

    // The MTD flash (sim/mtdfs): one image cut into "/dev/mtd0", "/dev/mtd1" ... by partitions,
    // with a RedBoot FIS directory. After the run, Appliance::FlashImage() and FlashLog() show it.
    Scenario &Flash(const std::vector<MtdSpec> &partitions, const FlashSpec &spec = {});
    // A flash request that fails with errno (or "corrupt": read or write with one byte flipped
    // at the offset, success answered). device: "mtd3" or "*"; request: open, read, write,
    // MEMGETINFO, MEMERASE, MEMLOCK, MEMUNLOCK, MEMMODIFYPARTSIZE, MEMMODIFYFISENTRY, the fixed-layout
    // MEMMSYSFORMAT, MEMMSYSSETPARTITION, MEMMSYSGETPARTITION, or "0x..." (the program's number).
    Scenario &FlashFault(const std::string &device, const std::string &request, const std::string &errnoName,
                         const FaultSpec &when = {});
    // The answers of system call 405 (the flash driver's buffer): 0 or an errno for a reservation
    // and for a release. Unstated, both succeed, as on the appliance.
    Scenario &Syscall405(int reserveErrno, int releaseErrno = 0);
    // The hardware driver "/dev/zovibios"; unstated, there is no such node. After the run,
    // Appliance::ZovibiosLog() shows each request with its data.
    Scenario &Zovibios(const HwDriverSpec &spec = {});
    // A serial line "/dev/NAME" (a pty) whose bytes are logged; after the run, SerialBytes().
    Scenario &Serial(const std::string &name = "ttyS1");

    // A directive of the scenario file as it stands (sim/scenario/README.md).
    Scenario &Line(const std::string &directive);

    // The scenario file; inputs (file contents, device trees) are written below inputDir.
    std::string Text(const std::string &inputDir) const;

private:
    // One directive of the file; "@" in it stands for the host path of its input, which is a
    // file's bytes or a tree of files written below the input folder.
    struct Input {
        std::string directive;
        enum class Kind { None, Content, Tree } kind = Kind::None;
        std::string content;
        Files tree;
    };
    std::vector<Input> inputs_;
    std::vector<std::pair<std::string, std::string>> version_, info_;
    bool hasVersion_ = false, networkInstall_ = false;
    std::map<std::string, Input> kernel_;  // by file name: the last call for a name counts
};

// One system-log message as the appliance's /dev/log received it.
struct LogLine {
    std::string facility;  // "user", "auth", "local0" ...
    std::string priority;  // "err", "debug" ...
    std::string tag;       // the sender's ident (program name)
    std::string text;      // the message after "tag: "
};

class Appliance {
public:
    explicit Appliance(const Scenario &scenario = Scenario());
    ~Appliance();  // removes the work folder, unless Keep() or APPLIANCE_KEEP=1 in the environment
    Appliance(const Appliance &) = delete;
    Appliance &operator=(const Appliance &) = delete;

    Appliance &Collect(const std::string &path);   // copied out at the end of the run
    Appliance &Share(const std::string &hostPath); // visible read-only at the same path
    Appliance &Env(const std::string &name, const std::string &value);
    Appliance &Cwd(const std::string &dir);
    Appliance &Timeout(unsigned seconds);          // default 60
    Appliance &Keep();

    // Runs argv (argv[0] an absolute path, or found through PATH inside) in a fresh appliance.
    // Returns its exit status, 128 + signal when it was killed, 124 on timeout; -1 when the
    // appliance could not be set up (a test failure is added with the launcher's message).
    int Run(const std::vector<std::string> &argv);

    std::string Stdout() const;
    std::string ProbeStdout() const;  // a probe's own output, without GoogleTest's first line
    std::string Stderr() const;
    std::vector<LogLine> Syslog() const;
    std::string SyslogText() const;   // the log file as written, one line per message
    // True when a message of that priority ("" for any) contains text.
    bool Logged(const std::string &priority, const std::string &text) const;
    std::string Calls() const;        // the stand-ins' calls, one line each
    std::string FlashImage() const;   // the flash as the run left it
    std::string FlashLog() const;     // the flash emulator's requests, one line each
    // The lines of the flash log that contain text ("" for all), such as "mtd1 MEMERASE".
    std::vector<std::string> FlashEvents(const std::string &text = "") const;
    // The hardware driver's log: one line per request, "open O_RDWR -> 0",
    // "HWIOC_EVENT code=0x5700 len=0 data=\"\" -> 0",
    // "HWIOC_AUTO_POWER_ON num=1 enabled=1 times=23:30/0x05 -> 0" (times HH:MM/weekdays of the
    // entries in use; "beyond=I:HH:MM/0xWW,..." lists nonzero entries past them),
    // "HWIOC_RTC_GET -> 0 23:59:30", "HWIOC_EVENT ... -> EIO (injected)".
    std::string ZovibiosLog() const;
    // Its lines that contain text ("" for all), without the opens.
    std::vector<std::string> ZovibiosRequests(const std::string &text = "") const;
    // What the program sent on the serial line: the log as written, the bytes with their times,
    // and the bytes alone.
    std::string SerialLog(const std::string &name = "ttyS1") const;
    std::vector<SerialByte> SerialBytes(const std::string &name = "ttyS1") const;
    std::string SerialText(const std::string &name = "ttyS1") const;
    bool Has(const std::string &path) const;         // a collected path exists
    std::string Read(const std::string &path) const; // a collected file's content
    std::string HostPath(const std::string &path) const;  // where a collected path lies
    const std::string &Work() const { return work_; }

private:
    Scenario scenario_;
    std::string work_;
    std::vector<std::string> collect_, shares_;
    std::vector<std::pair<std::string, std::string>> env_;
    std::string cwd_ = "/";
    unsigned timeout_ = 60;
    bool keep_ = false;
};

// The host paths of the build's programs (from the build system).
std::string LauncherPath();
std::string StandinPath();   // the multi-call stand-in: StandinPath() cksum -o 3 FILE
std::string BuildDir();
std::string SourceDir();

// Probes: pieces of the test program that run inside the appliance as its command.
using ProbeFunction = int (*)(const std::vector<std::string> &args);
bool RegisterProbe(const char *name, ProbeFunction function);
// The command that runs the probe name with args in this test program.
std::vector<std::string> Probe(const std::string &name, const std::vector<std::string> &args = {});

} // namespace testsupport

#define APPLIANCE_PROBE(name)                                                                        \
    static int ApplianceProbe_##name(const std::vector<std::string> &args);                            \
    [[maybe_unused]] static const bool kApplianceProbeRegistered_##name =                              \
        ::testsupport::RegisterProbe(#name, ApplianceProbe_##name);                                    \
    static int ApplianceProbe_##name([[maybe_unused]] const std::vector<std::string> &args)
