// Command lines of the updater: every name in them is quoted for the shell, and a line that does
// not fit its buffer is refused, never run cut.
#pragma once

#include <cstddef>

#include "internal/bounded_format.h"
#include "internal/shell_quote.h"

namespace updt {

// Formats a command line whose "%s" conversions are all words to be quoted for the shell (a
// word may carry a fixed prefix such as "if=" as part of itself). False when a word or the line
// does not fit; cmd then holds an empty line.
template <size_t N, typename... Words>
bool FormatCommand(char (&cmd)[N], const char *fmt, const Words *...words)
{
    cmd[0] = '\0';
    auto format = [&](const auto &...quoted) {
        if (!(quoted.ok() && ...))
            return false;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        return vorlc::FormatBounded(cmd, fmt, quoted.c_str()...);
#pragma GCC diagnostic pop
    };
    bool ok = format(vorlc::ShellWord<N>(words)...);
    if (!ok)
        cmd[0] = '\0';
    return ok;
}

} // namespace updt
