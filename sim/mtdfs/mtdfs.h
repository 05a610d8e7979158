// The flash emulator: the appliance's MTD character devices "/dev/mtd<N>" as windows (start,
// size) into one flash image in the work folder, served through FUSE, and each window's start in
// "/sys/class/mtd/mtd<N>/offset". It answers read, write (O_TRUNC ignored, ENOSPC past the
// window's end, only clearing bits in NOR mode), MEMGETINFO, MEMERASE, MEMLOCK, MEMUNLOCK, the
// appliance kernel's MEMMODIFYPARTSIZE and MEMMODIFYFISENTRY and the fixed-layout driver's format,
// layout and layout read (fixed_layout.h), fails requests as the scenario's faults say, and logs
// every request to the event log.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "launcher/util.h"
#include "scenario/scenario.h"

namespace sim {

struct FlashEmulator {
    pid_t pid = -1;
    std::vector<std::pair<std::string, UniqueFd>> devices;  // "/dev/mtdN" and its detached mount
    UniqueFd sysfs;  // the detached mount of "/sys/class/mtd" with each device's "offset"
};

// Starts the emulator while the host's paths are reachable: mounts its file system on mountDir
// with the open /dev/fuse descriptor fuse (whose ownership passes to the server), forks the server
// over the flash image imageFd of size bytes with the event log logFd, and takes each device's
// file as a detached mount. Dies on failure.
FlashEmulator StartFlashEmulator(const Flash &flash, int imageFd, uint64_t size, int logFd, int fuse,
                                 const std::string &mountDir);

// Attaches each device at its path under the appliance's /dev, and the devices' sysfs directories
// at "/sys/class/mtd". Dies on failure.
void AttachFlashDevices(FlashEmulator &emulator);

} // namespace sim
