/*
 * Upper-cases a UTF-8 string into a caller's buffer. The text goes through UTF-16 for the case
 * mapping, then back to UTF-8 in a scratch buffer before it is copied out. The UTF-8 length of the
 * result is returned whatever size was given, so a call with size 0 and a null dst tells how much
 * room to allocate.
 */
#include <unicode/ustring.h>

#include <cstring>
#include <memory>

#include "internal/module.h"
#include "internal/unicode_buffer.h"

VORLC_MODULE("unicode_utf8str_upper");

int VORLCUnicodeUtf8StrUpper(const char *src, char *dst, int size)
{
    if (!src || size < 0 || (!dst && size > 0)) {
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // An empty text needs no conversion: it returns 0 and, given room, leaves an empty string.
    if (*src == '\0') {
        if (size > 0)
            *dst = '\0';
        return 0;
    }

    vorlc::UCharBuffer upper;
    int32_t lenUpper = 0;
    if (int rc = vorlc::ToUpperUtf16(src, upper, lenUpper); rc != 0) {
        if (rc != vorlc::kRecorded)
            VORLC_ERR_SET(rc);
        return -1;
    }

    int32_t cap8 = vorlc::BufferCapacity(static_cast<uint64_t>(lenUpper), 6);
    if (cap8 < 0) {
        VORLC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    std::unique_ptr<char, vorlc::FreeDeleter> utf8(static_cast<char *>(std::malloc(static_cast<size_t>(cap8))));
    if (!utf8) {
        VORLC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t len8 = 0;
    vorlc::Icu()->strToUTF8(  // loaded: the upper-casing above used it
        utf8.get(), cap8, &len8, upper.get(), -1, &status);
    if (U_FAILURE(status)) {
        VORLC_ERR_SET(ERR_UNICODE_FAILED);
        return -1;
    }

    // Only a whole text is handed out; one that does not fit leaves an empty string.
    if (size > 0) {
        // The copy includes the terminating zero, so len8 must be below size. With size 10, a
        // 9-byte result fits; a 10-byte one leaves an empty string, yet the call still returns 10.
        if (len8 < size)
            std::memcpy(dst, utf8.get(), static_cast<size_t>(len8) + 1);
        else
            *dst = '\0';
    }
    return len8;
}
