/*
 * Tells whether a key=value line carries the given key by comparing the part before the first '=',
 * with surrounding space trimmed, to the key exactly. Comment lines starting with '#' or ';' never
 * match, and bad parameters give 0.
 */
#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal/module.h"
#include "vorlc/file.h"

VORLC_MODULE("file_line_key_match");

int VORLCFileLineKeyMatch(char *line, const char *key)
{
    if (!line || !key) {
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return 0;
    }
    // An allocation failure makes the line count as not carrying the key.
    std::unique_ptr<char, decltype(&free)> trimmed(static_cast<char *>(malloc(strlen(line) + 1)), &free);
    if (!trimmed)
        return 0;
    if (line[0] == '#' || line[0] == ';')
        return 0;
    char *cursor = line;
    char *keyPart = VORLCStrSep(&cursor, "=");
    if (!keyPart)
        return 0;
    if (VORLCStringTrimSpace(keyPart, trimmed.get()) < 0)
        return 0;
    return strcmp(trimmed.get(), key) == 0 ? 1 : 0;
}
