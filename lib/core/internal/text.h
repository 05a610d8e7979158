// Small text helpers shared by the key=value modules.
#pragma once

namespace vorlc {

// The blanks that key=value trimming removes: tab, line feed, carriage return and space only.
constexpr bool IsTrimBlank(char c)
{
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

} // namespace vorlc
