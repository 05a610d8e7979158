// The fixed-layout flash driver's requests (mtdfs/fixed_layout.h), whose numbers do not say the
// size of what the program passes, so that FUSE cannot carry them: a seccomp filter on the
// command hands them to a supervisor, which takes the caller's descriptor and serves them through
// the flash emulator's own requests, on the same flash and into the same event log.
#pragma once

#include <sys/types.h>

#include "util.h"

namespace sim {

// In PID 1, with the flash devices attached: forks the supervisor, which takes the filter's
// listener from socket (a stream socket whose other end goes to the command) and serves the
// requests made on descriptors of the emulator's file system (device number flashDevice); any
// other descriptor gets the host kernel's own answer. It ends when no process uses the filter.
// Returns its pid; dies on failure.
pid_t StartIoctlSupervisor(UniqueFd socket, dev_t flashDevice);

// In the command's process before exec: installs the filter (beside any other, such as the
// answer to system call 405) and sends its listener over socket. Dies on failure.
void HandFlashRequestsToSupervisor(int socket);

} // namespace sim
