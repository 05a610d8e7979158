// Opening a file only when it is a regular file: a file of a patch or a checksum list for reading,
// and a file at a fixed path in a directory open to everyone for writing.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vorlc {

// Opens name in the directory dirFd (AT_FDCWD: path as it stands) read-only when it is a regular
// file, without following a link and without waiting on a FIFO or opening a device. Returns the
// descriptor (close-on-exec, blocking reads), or -1: errno from fstatat or openat when the file is
// missing or unreadable, EINVAL when it is there but is no regular file (a link, a FIFO, a device,
// a directory, a socket).
inline int OpenRegularForReadingAt(int dirFd, const char *name)
{
    struct stat named;
    if (fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (!S_ISREG(named.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // Nothing waits here even when the name was replaced after the look: a FIFO or a device is
    // opened without blocking and then refused.
    int fd = openat(dirFd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno == ELOOP ? (errno = EINVAL, -1) : -1;
    struct stat opened;
    int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

inline int OpenRegularForReading(const char *path)
{
    return OpenRegularForReadingAt(AT_FDCWD, path);
}

// Opens path for writing, created with mode when missing (never truncated here), when it is a
// regular file: a link is not followed, and a FIFO never waited on (without a reader its open
// fails at once, with one it is refused after the open). Returns the descriptor (close-on-exec),
// or -1: errno from open when it cannot be opened or created, EINVAL when something else than a
// regular file is there.
inline int OpenRegularForWriting(const char *path, mode_t mode)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0)
        return errno == ELOOP || errno == ENXIO ? (errno = EINVAL, -1) : -1;
    // O_NONBLOCK stays: it changes nothing for a regular file.
    struct stat opened;
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

} // namespace vorlc
