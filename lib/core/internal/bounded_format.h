// Formatting into fixed caller buffers: a text that does not fit is a failure, never a cut text.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace vorlc {

// snprintf into buf; true when the whole text and its NUL fit.
[[gnu::format(printf, 3, 4)]] inline bool FormatBounded(char *buf, size_t size, const char *fmt, ...)
{
    if (!buf || size == 0)
        return false;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n >= 0 && static_cast<size_t>(n) < size;
}

template <size_t N>
[[gnu::format(printf, 2, 3)]] inline bool FormatBounded(char (&buf)[N], const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, N, fmt, ap);
    va_end(ap);
    return n >= 0 && static_cast<size_t>(n) < N;
}

} // namespace vorlc
