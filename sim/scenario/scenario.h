// A scenario: one whole appliance as a test or the demo states it (boot medium, installed
// versions and capability keys as files, kernel flag files, block devices and disks, volumes,
// mounts). The launcher reads it from a small text file; the test fixture writes that file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// A path inside the appliance: a file, a directory, a symbolic link, or a host path to hide.
struct PathEntry {
    enum class Kind { File, Dir, Symlink, Remove };
    Kind kind = Kind::File;
    std::string path;      // absolute, inside the appliance
    std::string content;   // File: inline bytes (when hostFile is empty); Symlink: the target
    std::string hostFile;  // File: copy this host file instead
    mode_t mode = 0644;
};

// A file under /proc/sys/kernel; no content means the file is absent.
struct KernelFile {
    std::string name;
    std::optional<std::string> content;
    bool counter = false;  // a reference count: writes of "1" and "0" add and take away one
};

struct Partition {
    int number = 0;          // 1..4: the node is /dev/<disk><number>
    uint64_t start = 0;      // first sector (512 bytes)
    uint64_t sectors = 0;    // size in sectors
    unsigned type = 0x83;    // MBR partition type
    std::string fs = "none"; // ext2, ext3, ext4 or none
    std::string fill;        // host directory whose tree the file system is made from
};

// A block device node /dev/<name>, backed by a loop device over an image of its own.
// A disk carries a real MBR partition table and one node per partition.
struct Device {
    std::string name;
    uint64_t size = 0;
    std::string fs = "none";
    std::string fill;   // host directory whose tree the file system is made from
    std::string image;  // host image file to copy (sparse) instead of making one
    uint64_t reserved = 0;  // bytes of the file system held back for root (ext2/3/4)
    bool disk = false;
    bool readOnly = false;
    std::vector<Partition> partitions;
};

// A data volume: a tmpfs or an ext4 file system of the given size, with the given free space.
struct Volume {
    std::string path;
    uint64_t size = 0;
    std::optional<uint64_t> free;
    std::string fs = "tmpfs";  // tmpfs or ext4
    std::string device;        // ext4: name of its node under /dev (default: derived from the path)
    uint64_t reserved = 0;     // ext4: bytes held back for root, free but not available to others
    bool readOnly = false;
};

// A device mounted at start, as the appliance's boot scripts would have done.
struct MountEntry {
    std::string device;  // /dev/<name>
    std::string dir;
    std::string type;    // empty: from the device's file system
    bool readOnly = false;
};

// An MTD partition: the device "/dev/mtd<number>", a window (start, size) into the flash.
struct MtdWindow {
    unsigned number = 0;
    std::string name;                // its FIS directory record's name (at most 15 characters)
    uint64_t start = 0;              // byte offset in the flash
    uint64_t size = 0;
    std::optional<uint64_t> eraseSize;  // reported and enforced erase block size; default: the flash's
    std::string data;                // host file whose bytes the window starts with
    std::optional<uint64_t> length;  // the record's data_length; default: the data's size, else 0
    bool inDirectory = true;         // has a record in a written FIS directory
    bool locked = false;             // its erase blocks start locked
};

// A request of the flash emulator that fails (or, for read and write, corrupts one byte).
struct FlashFault {
    std::string device;              // "mtd3", or "*" for every device
    std::string request;             // open, read, write, MEMGETINFO, ... or an ioctl number "0x..."
    int error = 0;                   // errno answered (0 with corrupt)
    bool corrupt = false;            // one byte flipped (at offset, else the first); success answered
    uint64_t after = 0;              // matching requests that pass first
    uint64_t times = 0;              // requests that then fail; 0: every one
    std::optional<uint64_t> offset;  // read and write: only those that cover this device offset
};

// The MTD flash: one image, cut into windows, served by the flash emulator (sim/mtdfs).
struct Flash {
    uint64_t size = 0;               // 0: the image's size
    uint64_t eraseSize = 64 * 1024;
    uint32_t base = 0xF8000000;      // flash address of byte 0 (the FIS directory's flash_base)
    std::string image;               // host image to start from; default: erased (0xFF)
    bool nor = false;                // a write can only clear bits
    bool offsets = true;             // "/sys/class/mtd/mtdN/offset" tells each window's start
    unsigned directory = 5;          // window of the FIS directory (MEMMODIFYFISENTRY)
    bool writeDirectory = false;     // "fis N": write the directory from the windows
    std::optional<uint64_t> killAt;  // the request (from 1, as the event log counts them) at which the appliance dies
    std::vector<MtdWindow> windows;
    std::vector<FlashFault> faults;
};

// The answers of the appliance kernel's system call 405 for the command: errno for a reservation
// (first argument 1) and a release (0); 0 succeeds. Other arguments reach the host's kernel.
struct Syscall405 {
    int reserve = 0;
    int release = 0;
};

// The appliance's hardware driver "/dev/zovibios" (sim/hwdriver): the board clock that its clock
// request answers, and the errno with which each request fails (0: it succeeds).
struct HwDriver {
    unsigned hours = 0, minutes = 0, seconds = 0;
    int eventError = 0;        // HWIOC_EVENT
    int autoPowerOnError = 0;  // HWIOC_AUTO_POWER_ON
    int rtcGetError = 0;       // HWIOC_RTC_GET
};

struct Scenario {
    std::string hostname = "appliance";
    std::vector<PathEntry> paths;
    std::vector<KernelFile> kernel;
    std::vector<Device> devices;
    std::vector<Volume> volumes;
    std::vector<MountEntry> mounts;
    std::optional<Flash> flash;
    Syscall405 syscall405;
    std::optional<HwDriver> hwDriver;  // "/dev/zovibios"; none: no such node
    std::vector<std::string> serialLines;  // "ttyS1": "/dev/ttyS1", a pty whose bytes are logged

    const Device *FindDevice(std::string_view name) const;
};

// Parses a scenario text; relative host paths are taken from baseDir. On failure returns false
// with "line N: what" in error.
bool ParseScenario(std::string_view text, const std::string &baseDir, Scenario &out, std::string &error);

// Reads and parses a scenario file.
bool LoadScenario(const std::string &file, Scenario &out, std::string &error);

// "16M", "4k", "1G", "512" -> bytes (binary multiples); false for anything else.
bool ParseSize(std::string_view text, uint64_t &bytes);

// A size as ParseSize, or a hexadecimal number "0x..." (flash offsets and addresses).
bool ParseFlashNumber(std::string_view text, uint64_t &value);

// "EIO", "ENOSPC" ... or a number -> errno value (1 to 4095); false for anything else.
bool ParseErrno(std::string_view text, int &error);

} // namespace sim
