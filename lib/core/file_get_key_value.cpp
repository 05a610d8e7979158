/*
 * Looks a key up in a key=value file and copies its trimmed value, with its terminating null, into
 * buffer. It returns the value's length plus one, 0 when the key is absent or the deciding line
 * has no value, and -1 on error. By default the first line carrying the key decides; with
 * VORLC_KEY_VALUE_LAST_MATCH the last such line with a value does.
 */
#include <cerrno>
#include <cstring>
#include <string>

#include "internal/line_reader.h"
#include "internal/module.h"
#include "internal/unique_fd.h"
#include "vorlc/file.h"

VORLC_MODULE("file_get_key_value");

int VORLCFileGetKeyValue(const char *path, const char *key, char *buffer, int size, int flags)
{
    // A null buffer with size 0 is allowed and asks only for the size needed.
    if (!path || !key || flags < 0 || size < 0 || (!buffer && size != 0)) {
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    vorlc::UniqueFile file(fopen(path, "re"));
    if (!file) {
        VORLC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }

    const bool lastMatch = (flags & VORLC_KEY_VALUE_LAST_MATCH) != 0;
    int result = 0;
    vorlc::LineReader reader(file.get());
    std::string copy;
    while (char *line = reader.Next()) {
        // The key matcher gets a copy, so line is still whole for the split below.
        copy.assign(line, reader.length());
        if (!VORLCFileLineKeyMatch(copy.data(), key))
            continue;
        char *cursor = line;
        VORLCStrSep(&cursor, "=");
        char *value = VORLCStrSep(&cursor, "\n");
        if (value) {
            int length = VORLCStringTrimSpace(value, nullptr);
            // For example, a trimmed value "abc" gives 4, the byte count copied including the
            // null.
            result = length + 1;
            if (buffer && result <= size)
                memcpy(buffer, value, static_cast<size_t>(result));
        } else if (lastMatch) {
            continue;  // a later line without a value leaves an earlier value standing
        }
        if (!lastMatch)
            break;
    }
    // A read that ended short of the end of the file may have missed the deciding line.
    if (reader.failed()) {
        VORLC_ERR_SET(reader.error() == ENOMEM ? ERR_OUT_OF_MEMORY : ERR_OPEN_FAILED);
        return -1;
    }

    // A value too long is reported only after the scan, so in last-match mode a later value that
    // fits still succeeds.
    if (buffer && result > size) {
        VORLC_ERR_SET(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    // The error code marks an absent key even though 0 is returned rather than -1.
    if (result == 0)
        VORLC_ERR_SET(ERR_KEY_NOT_FOUND);
    return result;
}
