/*
 * Uppercases a NUL-terminated UTF-16 string with the root locale through the ICU calls into the
 * caller's heap buffer, reallocating it once when it is too small. Returns the length without the
 * NUL, or -1.
 */
#include <unicode/ustring.h>

#include <cstdint>
#include <cstdlib>

#include "internal/icu.h"
#include "internal/module.h"
#include "vorlc/unicode.h"

VORLC_MODULE("unicode_utf16str_upper");

// The root locale: no language-specific case rules.
static constexpr char kRootLocale[] = "";

int VORLCUnicodeUtf16StrUpper(const UChar *src, UChar **pdst, int capacity)
{
    if (!pdst || !*pdst || capacity <= 0 || !src) {
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const vorlc::IcuCalls *icu = vorlc::Icu();
    if (!icu) {
        VORLC_ERR_SET(ERR_UNICODE_FAILED);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = icu->strToUpper(*pdst, capacity, src, -1, kRootLocale, &status);
    // len < capacity means ICU also had room for the terminating NUL.
    if (U_SUCCESS(status) && len < capacity)
        return len;
    // A failure whose length fits is a conversion error, not a lack of room.
    if (U_FAILURE(status) && len < capacity) {
        VORLC_ERR_SET(ERR_UNICODE_FAILED);
        return -1;
    }

    // The text needs more room, or fills the buffer without its NUL: enlarge once to fit both.
    if (len >= INT32_MAX) {
        VORLC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    // Example: capacity 4 and a 4-unit result give len 4, so the buffer grows to 5 units to hold
    // the NUL.
    int32_t needed = len + 1;
    auto *bigger = static_cast<UChar *>(std::realloc(*pdst, static_cast<size_t>(needed) * sizeof(UChar)));
    if (!bigger) {
        VORLC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    *pdst = bigger;
    status = U_ZERO_ERROR;
    len = icu->strToUpper(*pdst, needed, src, -1, kRootLocale, &status);
    // A failure or shortfall on the retry is reported, with *pdst already enlarged and still owned
    // by the caller.
    if (U_FAILURE(status) || len >= needed) {
        VORLC_ERR_SET(ERR_UNICODE_FAILED);
        return -1;
    }
    return len;
}
