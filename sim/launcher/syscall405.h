// The appliance kernel's system call 405 (reserve or release the flash driver's buffer), which the
// host's kernel does not have: a seccomp filter answers it for the command and its children.
#pragma once

#include "scenario/scenario.h"

namespace sim {

// Installs the filter in the calling process (before exec): a reservation (first argument 1) and
// a release (0) answer 0 or the scenario's errno; other arguments reach the host's kernel. Dies on
// failure.
void AnswerSystemCall405(const Syscall405 &answers);

} // namespace sim
