/*
 * Thin wrappers over POSIX calls used by the launcher: a fatal set-up error, complete writes and
 * reads, directory creation, child programs and a hole-keeping file copy. The write, read, wait
 * and copy loops retry on EINTR, and every helper except Die reports failure through its return
 * value.
 */
#include "util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {

void Die(const std::string &what, int errnum)
{
    // The whole message is built first and sent with one write, and _exit skips stdio flushing and
    // atexit handlers, so nothing inherited from the parent runs on the way out.
    std::string line = "appliance: " + what;
    if (errnum)
        line += std::string(": ") + strerror(errnum);
    line += "\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
    _exit(kSetupFailed);
}

bool WriteAll(int fd, const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns 0 counts as failure, so a descriptor that accepts nothing cannot
        // make this loop spin forever.
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadWhole(int dirfd, const std::string &path, std::string &out)
{
    UniqueFd fd(openat(dirfd, path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buf, static_cast<size_t>(n));
    }
}

bool MakeDirs(const std::string &dir, mode_t mode)
{
    // pos stops at each '/' after the first character and at the end: for "/a/b" it makes "/a",
    // then "/a/b". Starting at 1 skips the root.
    for (size_t pos = 1; pos <= dir.size(); pos++) {
        if (pos < dir.size() && dir[pos] != '/')
            continue;
        std::string part = dir.substr(0, pos);
        // EEXIST is accepted even when the existing entry is a file; the stat below catches that
        // case for the final path.
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

pid_t StartProgram(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        execv(args[0], args.data());
        // Reached only when execv fails; 127 is the shell's status for a command that cannot be
        // run, and WaitProgram returns it as an ordinary exit status.
        _exit(127);
    }
    return pid;
}

int WaitProgram(pid_t pid)
{
    if (pid < 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    // A child ended by a signal yields -1, the same as a failed wait.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunProgram(const std::vector<std::string> &argv)
{
    return WaitProgram(StartProgram(argv));
}

bool CopySparse(int from, int to)
{
    struct stat st;
    // Setting the target's length first keeps a trailing hole, which the loop below never writes.
    if (fstat(from, &st) != 0 || ftruncate(to, st.st_size) != 0)
        return false;
    off_t pos = 0;
    while (pos < st.st_size) {
        off_t data = lseek(from, pos, SEEK_DATA);
        // ENXIO means no data at or after pos, so the rest of the file is a hole.
        if (data < 0)
            return errno == ENXIO;  // only a hole up to the end
        off_t hole = lseek(from, data, SEEK_HOLE);
        if (hole < 0)
            return false;
        char buf[1 << 16];
        for (off_t at = data; at < hole;) {
            // Chunks are at most 64 KiB: a 100 KiB data run is read as 64 KiB and then 36 KiB.
            size_t want = static_cast<size_t>(std::min<off_t>(hole - at, sizeof buf));
            ssize_t n = pread(from, buf, want, at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            for (ssize_t done = 0; done < n;) {
                ssize_t w = pwrite(to, buf + done, static_cast<size_t>(n - done), at + done);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                    return false;
                done += w;
            }
            at += n;
        }
        pos = hole;
    }
    return true;
}

} // namespace sim
