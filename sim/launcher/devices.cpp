/*
 * Builds the sandbox's block devices in three passes. First, each image is created and then sized
 * or copied; disks get an MBR and one mke2fs job per formatted partition, and other devices get
 * one job for the whole image. Next, all jobs are started together and then waited for. Last,
 * every image, and each partition as its own offset-limited view, is attached to a loop device,
 * and held receives the loop descriptors in the same order as the returned nodes.
 */
#include "devices.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {
namespace {

constexpr uint64_t kSector = 512;

// One mke2fs run to start: all of them run side by side, then are waited for.
struct Format {
    std::vector<std::string> argv;
    std::string what;
};

// The share of a file system that mke2fs holds back for root, in percent ("-m"); it rounds down
// to whole blocks.
std::string ReservedPercent(uint64_t reserved, uint64_t size)
{
    // Zero in either argument gives "0" and avoids dividing by zero. Example: 1 MiB reserved of
    // 100 MiB gives "1.000000".
    if (reserved == 0 || size == 0)
        return "0";
    char text[32];
    snprintf(text, sizeof text, "%.6f", static_cast<double>(reserved) * 100.0 / static_cast<double>(size));
    return text;
}

// mke2fs takes one -E only: extended holds every extended option.
std::vector<std::string> MkfsArgs(const std::string &fs, const std::string &fill, const std::string &extended = "nodiscard",
                                  const std::string &reservedPercent = "0")
{
    // -F makes mke2fs accept a plain image file, -q silences it, and -d, when fill is set,
    // populates the new file system from that directory.
    std::vector<std::string> argv = {"/sbin/mke2fs", "-q", "-F", "-t", fs, "-m", reservedPercent, "-E", extended};
    if (!fill.empty()) {
        argv.push_back("-d");
        argv.push_back(fill);
    }
    return argv;
}

void PutLe32(unsigned char *p, uint32_t v)
{
    // The value is stored little-endian on any host: 0x11223344 becomes 44 33 22 11.
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

UniqueFd AttachLoop(const std::string &image, uint64_t offset, uint64_t sizeLimit, bool readOnly, dev_t &rdev)
{
    UniqueFd control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control)
        Die("cannot open /dev/loop-control", errno);
    UniqueFd file(open(image.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC));
    if (!file)
        Die("cannot open " + image, errno);
    // Another sandbox may take the same free loop between the two calls: then ask again.
    for (int attempt = 0; attempt < 100; attempt++) {
        // There are up to 100 attempts; a missing node or an EBUSY from LOOP_CONFIGURE means
        // asking for another free number.
        int n = ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (n < 0)
            Die("no free loop device", errno);
        std::string node = "/dev/loop" + std::to_string(n);
        UniqueFd loop(open(node.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC));
        if (!loop) {
            if (errno == ENOENT)
                continue;
            Die("cannot open " + node, errno);
        }
        struct loop_config config;
        memset(&config, 0, sizeof config);
        // LOOP_CONFIGURE sets the file, the offset and the size limit in one call; a limit of 0
        // covers the rest of the file.
        config.fd = static_cast<uint32_t>(file.get());
        config.info.lo_offset = offset;
        config.info.lo_sizelimit = sizeLimit;
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (readOnly ? LO_FLAGS_READ_ONLY : 0);
        if (ioctl(loop.get(), LOOP_CONFIGURE, &config) == 0) {
            struct stat st;
            if (fstat(loop.get(), &st) != 0)
                Die("cannot stat " + node, errno);
            rdev = st.st_rdev;
            return loop;
        }
        if (errno != EBUSY)
            Die("cannot attach " + image + " to " + node, errno);
    }
    Die("cannot attach " + image + ": every free loop device was taken by others");
}

} // namespace

bool WriteMbr(int fd, const std::vector<Partition> &partitions)
{
    unsigned char mbr[512];
    memset(mbr, 0, sizeof mbr);
    PutLe32(mbr + 440, 0x5A0F1A7E);  // disk identifier
    for (const Partition &p : partitions) {
        // Entry slots start at byte 446 and take 16 bytes each, so p.number must be 1 to 4; unused
        // slots stay zero.
        unsigned char *e = mbr + 446 + 16 * (p.number - 1);
        e[0] = 0x00;
        e[1] = 0xFE, e[2] = 0xFF, e[3] = 0xFF;  // CHS beyond reach: LBA is what counts
        e[4] = static_cast<unsigned char>(p.type);
        e[5] = 0xFE, e[6] = 0xFF, e[7] = 0xFF;
        // Start and length are cast down to 32-bit sector counts.
        PutLe32(e + 8, static_cast<uint32_t>(p.start));
        PutLe32(e + 12, static_cast<uint32_t>(p.sectors));
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    // Returns true only when all 512 bytes land at offset 0.
    return pwrite(fd, mbr, sizeof mbr, 0) == static_cast<ssize_t>(sizeof mbr);
}

std::vector<BlockNode> PrepareDevices(const std::vector<Device> &devices, const std::string &imageDir,
                                      std::vector<UniqueFd> &held)
{
    std::vector<Format> formats;
    for (const Device &d : devices) {
        std::string image = imageDir + "/" + d.name + ".img";
        // O_EXCL requires each device name to be unique and its image not to exist yet.
        UniqueFd fd(open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd)
            Die("cannot create " + image, errno);
        if (!d.image.empty()) {
            UniqueFd from(open(d.image.c_str(), O_RDONLY | O_CLOEXEC));
            if (!from || !CopySparse(from.get(), fd.get()))
                Die("cannot copy the image " + d.image, errno);
            struct stat st;
            // A copied image is grown to d.size when it is smaller, and never shrunk.
            if (d.size && fstat(fd.get(), &st) == 0 && static_cast<uint64_t>(st.st_size) < d.size &&
                ftruncate(fd.get(), static_cast<off_t>(d.size)) != 0)
                Die("cannot grow " + image, errno);
        } else if (ftruncate(fd.get(), static_cast<off_t>(d.size)) != 0) {
            Die("cannot size " + image, errno);
        }
        if (d.disk) {
            if (!WriteMbr(fd.get(), d.partitions))
                Die("cannot write the partition table of " + d.name, errno);
            for (const Partition &p : d.partitions) {
                if (p.fs == "none")
                    continue;
                std::vector<std::string> argv =
                    MkfsArgs(p.fs, p.fill, "nodiscard,offset=" + std::to_string(p.start * kSector));
                argv.insert(argv.end(), {image,
                                         std::to_string(p.sectors * kSector / 1024) + "k"});
                formats.push_back({argv, d.name + std::to_string(p.number)});
            }
        } else if (d.fs != "none") {
            std::vector<std::string> argv = MkfsArgs(d.fs, d.fill, "nodiscard", ReservedPercent(d.reserved, d.size));
            argv.push_back(image);
            formats.push_back({argv, d.name});
        }
    }

    std::vector<pid_t> pids;
    for (const Format &f : formats)
        pids.push_back(StartProgram(f.argv));
    // Every job is started before any is waited for; the first one that fails, in list order, ends
    // the launcher.
    for (size_t i = 0; i < formats.size(); i++)
        if (WaitProgram(pids[i]) != 0)
            Die("mke2fs failed for " + formats[i].what);

    std::vector<BlockNode> nodes;
    for (const Device &d : devices) {
        std::string image = imageDir + "/" + d.name + ".img";
        dev_t rdev = 0;
        // The whole image gets one loop, and each partition gets another over just its bytes,
        // named with the device name plus the partition number, e.g. "disk" and "disk1".
        held.push_back(AttachLoop(image, 0, 0, d.readOnly, rdev));
        nodes.push_back({d.name, rdev, d.fs});
        for (const Partition &p : d.partitions) {
            held.push_back(AttachLoop(image, p.start * kSector, p.sectors * kSector, d.readOnly, rdev));
            nodes.push_back({d.name + std::to_string(p.number), rdev, p.fs});
        }
    }
    return nodes;
}

} // namespace sim
