/*
 * strsep that skips empty tokens, so a run of delimiters acts as one; returns null once the text
 * is used up.
 */
#include <cstring>

#include "vorlc/file.h"

char *VORLCStrSep(char **cursor, const char *delimiters)
{
    if (!cursor || !delimiters || !*cursor)
        return nullptr;
    while (*cursor) {
        char *token = strsep(cursor, delimiters);
        if (token && *token)
            return token;
    }
    return nullptr;
}
