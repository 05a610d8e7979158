// Tokens and numbers of checksum-list lines.
#pragma once

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace vorlc {

// Lines are read in 512-byte pieces; a longer line goes on as a line of its own.
constexpr int kCksumLineSize = 512;
constexpr size_t kCksumTokenMax = 15;
constexpr size_t kCksumPathMax = 255;

constexpr bool IsCksumBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Takes the next token from cursor: blanks skipped, then up to max characters that are no blank
// and no line feed. A longer token is cut at max; its rest begins the next token. Empty when
// none is left.
inline std::string TakeCksumToken(const char *&cursor, size_t max = kCksumTokenMax)
{
    while (IsCksumBlank(*cursor))
        ++cursor;
    std::string token;
    while (*cursor && !IsCksumBlank(*cursor) && *cursor != '\n' && token.size() < max)
        token += *cursor++;
    return token;
}

// The leading decimal digits of text as a 32-bit value, held at the 32-bit bounds.
inline int32_t CksumNumber(const std::string &text)
{
    long long value = strtoll(text.c_str(), nullptr, 10);
    return static_cast<int32_t>(value < INT32_MIN ? INT32_MIN : value > INT32_MAX ? INT32_MAX : value);
}

} // namespace vorlc
