// Test support: runs a piece of a test in a forked child with a private mount namespace, so that
// it can mount (a tiny tmpfs to fill up, say) without touching the host's mounts. Everything the
// child mounts is gone when it exits. Needs root; the caller skips otherwise.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

namespace testsupport {

inline bool CanMount()
{
    return geteuid() == 0;
}

// Runs body in the child; returns its result (0..255), or -1 when the child failed to start
// or did not exit normally.
inline int RunInPrivateMounts(const std::function<int()> &body)
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(254);
        _exit(body());
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Mounts a tmpfs of the given size (such as "64k") on dir; true on success.
inline bool MountTmpfs(const std::string &dir, const std::string &size)
{
    std::string opts = "size=" + size;
    return mount("test-tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
}

} // namespace testsupport
