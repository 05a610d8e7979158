// The MTD probe (mtd_probe_helper.cpp): the MTD calls run inside the appliance on the flash
// emulator's "/dev/mtdN".
#pragma once

#include <string>
#include <vector>

#include "support/appliance.h"

namespace mtdtest {

// Runs the calls (fields separated by "|"; a device "NULL" is a null pointer) in the appliance and
// returns one line per call, "call: result", then "after: ..." telling whether every descriptor
// was closed and no error triple recorded. The calls:
//   info|DEV|LENGTH         "0 size=0x.. erasesize=0x.. rest=zero", "-1 untouched", "-1 zeroed"
//   erase|DEV   range|DEV|START|LENGTH   lock|DEV|FLAG   unlock|DEV   resize|DEV|START|SIZE
//   fis|DEV|NAME|BASE|SIZE|LENGTH (NAME "NULL": no entry)                            "0", "-1"
//   parts|DEV|BUFFER|SIZE|OUT  BUFFER "buf" (SIZE bytes, at least 256, 0xAA-filled, kept in /tmp/records) or "null", OUT
//                           "out" or "null": "N out=BYTES names=a,b", out "unset" when not written
std::vector<std::string> RunMtd(testsupport::Appliance &a, const std::vector<std::string> &calls);

} // namespace mtdtest
