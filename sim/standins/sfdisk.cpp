/*
 * Serves only "sfdisk -l -uS -N<n> DISK". It records the call, reads the disk's first 512 bytes,
 * checks the 0x55 0xAA signature, and prints the primary entry n in fixed-width columns. Any other
 * argument form prints usage and returns 1.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "standins.h"

namespace sim {
namespace {

// Any type not listed here prints as "Unknown".
const char *SystemName(unsigned type)
{
    switch (type) {
    case 0x00: return "Empty";
    case 0x05: return "Extended";
    case 0x07: return "HPFS/NTFS";
    case 0x0b: return "W95 FAT32";
    case 0x0c: return "W95 FAT32 (LBA)";
    case 0x0f: return "W95 Ext'd (LBA)";
    case 0x82: return "Linux swap / Solaris";
    case 0x83: return "Linux";
    case 0xfd: return "Linux raid autodetect";
    default: return "Unknown";
    }
}

uint32_t Le32(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

int Usage()
{
    fprintf(stderr, "usage: sfdisk -l -uS -N<n> DISK (the one form served here)\n");
    return 1;
}

} // namespace

int SfdiskMain(int argc, char **argv)
{
    // The call is recorded before the arguments are checked, so rejected calls are logged as well.
    RecordCall(argc, argv);
    bool list = false;
    long number = 0;
    const char *disk = nullptr;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (strcmp(a, "-l") == 0)
            list = true;
        else if (strcmp(a, "-uS") == 0)
            ;
        else if (strncmp(a, "-N", 2) == 0) {
            char *end = nullptr;
            number = strtol(a + 2, &end, 10);
            // A bare "-N", trailing characters such as "-N2x", or a value below 1 is rejected.
            if (!a[2] || *end || number < 1)
                return Usage();
        } else if (a[0] != '-' && !disk)
            disk = a;
        else
            return Usage();
    }
    if (!list || !number || !disk)
        return Usage();

    unsigned char mbr[512];
    int fd = open(disk, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "sfdisk: cannot open %s: %s\n", disk, strerror(errno));
        return 1;
    }
    ssize_t n = pread(fd, mbr, sizeof mbr, 0);
    close(fd);
    // A short read is reported the same way as a missing signature.
    if (n != static_cast<ssize_t>(sizeof mbr) || mbr[510] != 0x55 || mbr[511] != 0xAA) {
        fprintf(stderr, "sfdisk: %s: unrecognized partition table type\n", disk);
        return 1;
    }
    if (number > 4) {  // only the primary partitions are read
        fprintf(stderr, "sfdisk: %s: no partition %ld\n", disk, number);
        return 1;
    }
    // A disk whose name ends in a digit names its partitions with a "p" between.
    std::string dev = disk;
    // For example "/dev/mmcblk0" with n 1 becomes "/dev/mmcblk0p1", and "/dev/sda" becomes
    // "/dev/sda1".
    if (!dev.empty() && isdigit(static_cast<unsigned char>(dev.back())))
        dev += "p";
    dev += std::to_string(number);

    // Entries are 16 bytes long from offset 446, so n = 2 reads at 462. The type is at byte 4, and
    // the little-endian start and sector count are at bytes 8 and 12.
    const unsigned char *e = mbr + 446 + 16 * (number - 1);
    unsigned type = e[4];
    uint64_t start = Le32(e + 8), sectors = Le32(e + 12);
    // Never a boot mark: a "*" column would shift the fields that callers count.
    if (type == 0 || sectors == 0)
        printf("%-10s %10d %10s %10d  %2x  %s\n", dev.c_str(), 0, "-", 0, 0, SystemName(0));
    else
        printf("%-10s %10" PRIu64 " %10" PRIu64 " %10" PRIu64 "  %2x  %s\n", dev.c_str(), start, start + sectors - 1,
               sectors, type, SystemName(type));
    return 0;
}

} // namespace sim
