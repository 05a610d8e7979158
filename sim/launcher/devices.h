// Block devices of the appliance: images on the sandbox's own tmpfs, formatted or filled as the
// scenario says, each attached to a loop device that the launcher holds open for the sandbox's
// life (LO_FLAGS_AUTOCLEAR: the loop goes as soon as the last holder and mount are gone).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "scenario/scenario.h"
#include "util.h"

namespace sim {

// A node to create under /dev: its name there and the loop device behind it.
struct BlockNode {
    std::string name;
    dev_t rdev = 0;
    std::string fs;  // file system made on it ("none" when blank)
};

// Makes the images of devices in imageDir (images of disks get their MBR and partitions) and
// attaches them to loop devices; the loop descriptors are appended to held. Dies on failure.
std::vector<BlockNode> PrepareDevices(const std::vector<Device> &devices, const std::string &imageDir,
                                      std::vector<UniqueFd> &held);

// Writes a classic MBR with the given primary partitions to fd (a disk image).
bool WriteMbr(int fd, const std::vector<Partition> &partitions);

} // namespace sim
