// The appliance's hardware driver "/dev/zovibios": a file served through FUSE that answers the
// driver's requests, whose numbers encode their argument sizes, so FUSE carries them with their
// data. HWIOC_EVENT (0xC0884B01, 136 bytes), HWIOC_AUTO_POWER_ON (0xC1344B13, 308 bytes) and
// HWIOC_RTC_GET (0xC0074B05, 7 bytes: the scenario's clock); every other request gets ENOTTY.
// Each request is logged, with its data decoded, one line to the log in the work folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "launcher/util.h"
#include "scenario/scenario.h"

namespace sim {

// One request and its data as the log shows it, without the result: "HWIOC_EVENT code=0x5700
// len=0 data=\"\"", "HWIOC_AUTO_POWER_ON num=1 enabled=1 times=23:30/0x05", "HWIOC_RTC_GET",
// "ioctl 0xc0044b02".
std::string DescribeHwRequest(unsigned cmd, const void *data, size_t size);

struct HwDriverNode {
    pid_t pid = -1;
    UniqueFd node;  // the served file as a detached mount
};

// Starts the driver while the host's paths are reachable: mounts its file system over the new
// empty file stageFile with the open /dev/fuse descriptor fuse (whose ownership passes to the
// server), forks the server with the log logFd, and takes the file as a detached mount. Dies on
// failure.
HwDriverNode StartHwDriver(const HwDriver &driver, int logFd, int fuse, const std::string &stageFile);

// Attaches the driver at "/dev/zovibios" of the appliance. Dies on failure.
void AttachHwDriver(HwDriverNode &driver);

} // namespace sim
