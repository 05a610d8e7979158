// The flash image of a run: erased, or copied from the scenario's image, with the windows' data
// and the RedBoot FIS directory written in.
#pragma once

#include <cstdint>
#include <string>

#include "scenario/scenario.h"

namespace sim {

// One 256-byte record of a RedBoot FIS directory.
std::string FisRecord(const std::string &name, uint32_t flashBase, uint32_t size, uint32_t dataLength);

// Writes the flash into fd (an empty file): the image or 0xFF bytes, then each window's data,
// then the FIS directory when the scenario asks for it. Returns the flash's size; dies when the
// scenario's flash cannot be made (a window or its data outside the flash, a missing file).
uint64_t PrepareFlashImage(const Flash &flash, int fd);

} // namespace sim
