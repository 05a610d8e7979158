// What the credential modules share: their system-log lines (LOG_AUTH | LOG_ERR, no module
// prefix), the text of an error number, and the size of a user database lookup buffer.
#pragma once

#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#define VORLC_AUTH_LOG(fmt, ...) syslog(LOG_AUTH | LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace vorlc {

// The text of an error number, in a zero-filled buffer of its own.
class ErrnoText {
public:
    const char *operator()(int errnum) { return strerror_r(errnum, buf_, sizeof buf_); }

private:
    char buf_[8192] = {};
};

// Bytes for getpwnam_r / getpwuid_r: what the system recommends, 16384 when it has no advice.
inline long PasswdBufferSize()
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    return size == -1 ? 16384 : size;
}

struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};
// A lookup buffer from malloc, freed on every return path.
using LookupBuffer = std::unique_ptr<char, FreeDeleter>;

} // namespace vorlc
