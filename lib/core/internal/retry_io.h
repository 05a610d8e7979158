// The retry of the signal-safe I/O routines: up to three attempts while a signal interrupts the
// call, and errno as it was before, whatever happened.
#pragma once

#include <cerrno>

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

} // namespace vorlc
