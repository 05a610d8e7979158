// Small helpers of the launcher: fatal set-up errors, whole-file writes, child programs.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "internal/unique_fd.h"

namespace sim {

using vorlc::UniqueFd;

// Exit status of the launcher when the sandbox could not be set up (like env and chroot).
constexpr int kSetupFailed = 125;

// Prints "appliance: <what>" (with errno's text when errnum is not 0) and ends the process with
// kSetupFailed; inside the sandbox this tears the whole appliance down.
[[noreturn]] void Die(const std::string &what, int errnum = 0);

// Writes all of data to fd, retrying on EINTR and short writes; false on failure.
bool WriteAll(int fd, const void *data, size_t size);

// Reads the whole file at dirfd/path (AT_FDCWD for plain paths); false on failure.
bool ReadWhole(int dirfd, const std::string &path, std::string &out);

// Creates dir and its missing parents (mode 0755); false on failure (errno set).
bool MakeDirs(const std::string &dir, mode_t mode = 0755);

// Runs argv[0] (an absolute path) with argv and waits; returns its exit status, -1 when it could
// not be started or was killed. Its stdout goes to stderr so that a caller's capture stays clean.
int RunProgram(const std::vector<std::string> &argv);

// Starts argv without waiting (stdout to stderr); the child's pid, or -1.
pid_t StartProgram(const std::vector<std::string> &argv);

// Waits for pid; its exit status, or -1.
int WaitProgram(pid_t pid);

// Copies a file's bytes, keeping holes (SEEK_DATA / SEEK_HOLE); false on failure.
bool CopySparse(int from, int to);

} // namespace sim
