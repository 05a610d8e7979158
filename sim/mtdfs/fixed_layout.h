// The fixed-layout flash driver's three requests on "/dev/mtd0". Their numbers say 4 bytes
// whatever the argument is (the unit count itself in place of a pointer, 32 bytes of counts, 64
// bytes read back), so FUSE cannot carry them: a supervisor of the command's system calls
// (launcher/ioctl_supervisor.cpp) catches them and hands them on to the flash emulator as the
// emulator's own requests below, whose numbers encode their true sizes.
#pragma once

#include <sys/ioctl.h>

#include <cstdint>

namespace sim {

// As the appliance's program issues them.
constexpr unsigned kMSysFormat = 0x40044D18;        // argument: the number of units itself
constexpr unsigned kMSysSetPartition = 0x40044D19;  // argument: pointer to eight unit counts
constexpr unsigned kMSysGetPartition = 0x80044D1A;  // argument: pointer to eight {size, data length}

constexpr int kMSysPartitions = 8;

// As the flash emulator serves them.
constexpr unsigned kEmuMSysFormat = _IOW('Z', 0x18, uint32_t);
constexpr unsigned kEmuMSysSetPartition = _IOW('Z', 0x19, uint32_t[kMSysPartitions]);
constexpr unsigned kEmuMSysGetPartition = _IOR('Z', 0x1A, uint32_t[2 * kMSysPartitions]);

} // namespace sim
