// Reads and writes retried when a signal interrupts them: the signal-safe I/O routines' retry (up to
// three attempts, errno as it was before, whatever happened), and the plain retry of the callers
// that read errno after a failure.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace vorlc {

template <typename Call, typename Failed>
auto RetryInterrupted(Call call, Failed failed)
{
    int savedErrno = errno;
    decltype(call()) result{};
    for (int attempt = 0; attempt < 3; ++attempt) {
        errno = 0;
        result = call();
        if (!failed(result) || errno != EINTR)
            break;
    }
    errno = savedErrno;
    return result;
}

// read and write, retried for as long as a signal interrupts them; errno tells a failure.
inline ssize_t ReadUninterrupted(int fd, void *buffer, size_t count)
{
    ssize_t n;
    do
        n = read(fd, buffer, count);
    while (n < 0 && errno == EINTR);
    return n;
}

inline ssize_t WriteUninterrupted(int fd, const void *buffer, size_t count)
{
    ssize_t n;
    do
        n = write(fd, buffer, count);
    while (n < 0 && errno == EINTR);
    return n;
}

} // namespace vorlc
