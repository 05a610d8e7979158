#include <cstring>

#include "internal/module.h"
#include "internal/text.h"
#include "vorlc/file.h"

VORLC_MODULE("string_trim_space");

int VORLCStringTrimSpace(char *text, char *out)
{
    if (!text) {
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    size_t length = strlen(text);
    if (out == text)
        out = nullptr;
    // An out that starts inside text (after its first byte, up to its NUL) would be overwritten
    // while it is read.
    if (out && out > text && out <= text + length) {
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    char *dest = out ? out : text;

    const char *begin = text;
    const char *end = text + length;
    while (begin < end && vorlc::IsTrimBlank(*begin))
        ++begin;
    while (end > begin && vorlc::IsTrimBlank(end[-1]))
        --end;
    if (end - begin >= 2 && *begin == '"' && end[-1] == '"') {
        ++begin;
        --end;
    }
    size_t kept = static_cast<size_t>(end - begin);
    memmove(dest, begin, kept);
    dest[kept] = '\0';
    return static_cast<int>(kept);
}
