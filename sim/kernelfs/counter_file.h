// A kernel flag file that keeps a reference count, as the appliance's kernel does for
// "/proc/sys/kernel/zovi_install_flag": a write of "1" adds one, a write of "0" takes one away
// (the count may go below zero, so that a release without a hold shows), a read gives the count
// and a line end. Served through FUSE, mounted right over the file.
#pragma once

#include <string>

namespace sim {

// Mounts the counter over the existing regular file path, starting at initial, and forks its
// server, which answers until the sandbox ends. fuse is an open /dev/fuse descriptor (its
// ownership passes to the server). Returns the server's pid; dies on failure.
int StartCounterFile(const std::string &path, long initial, int fuse);

} // namespace sim
