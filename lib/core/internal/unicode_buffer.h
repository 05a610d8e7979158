// Heap buffers of UTF-16 text shared by the Unicode modules, with the size rules they follow.
#pragma once

#include <unicode/ustring.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal/icu.h"
#include "vorlc/error.h"
#include "vorlc/unicode.h"

namespace vorlc {

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using UCharBuffer = std::unique_ptr<UChar, FreeDeleter>;

// Capacity factor * units + 1, or -1 when it does not fit ICU's int32_t capacities. Counted in
// 64 bits, so that a huge text is refused instead of wrapping around to a small buffer.
inline int32_t BufferCapacity(uint64_t units, uint64_t factor)
{
    if (units > (static_cast<uint64_t>(INT32_MAX) - 1) / factor)
        return -1;
    return static_cast<int32_t>(units * factor + 1);
}

// Result of ToUpperUtf16 when the upper-casing call has recorded the triple itself.
inline constexpr int kRecorded = -1;

// Converts the UTF-8 text into UTF-16 (2n+1 code units) and upper-cases that into a second
// buffer (2k+1 code units, enlarged once when needed). Returns 0 with out holding the text, or
// the error code for the caller to record (0x0200, 0x8000), or kRecorded.
inline int ToUpperUtf16(const char *text, UCharBuffer &out, int32_t &outLen)
{
    int32_t cap16 = BufferCapacity(std::strlen(text), 2);
    if (cap16 < 0)
        return ERR_OUT_OF_MEMORY;
    UCharBuffer utf16(static_cast<UChar *>(std::malloc(static_cast<size_t>(cap16) * sizeof(UChar))));
    if (!utf16)
        return ERR_OUT_OF_MEMORY;
    const IcuCalls *icu = Icu();
    if (!icu)
        return ERR_UNICODE_FAILED;
    UErrorCode status = U_ZERO_ERROR;
    int32_t len16 = 0;
    icu->strFromUTF8(utf16.get(), cap16, &len16, text, -1, &status);
    if (U_FAILURE(status))
        return ERR_UNICODE_FAILED;

    int32_t capUpper = BufferCapacity(static_cast<uint64_t>(len16), 2);
    if (capUpper < 0)
        return ERR_OUT_OF_MEMORY;
    UCharBuffer upper(static_cast<UChar *>(std::malloc(static_cast<size_t>(capUpper) * sizeof(UChar))));
    if (!upper)
        return ERR_OUT_OF_MEMORY;
    UChar *raw = upper.release();
    int len = VORLCUnicodeUtf16StrUpper(utf16.get(), &raw, capUpper);
    upper.reset(raw); // the block may have been replaced, also on failure
    if (len < 0)
        return kRecorded;
    out = std::move(upper);
    outLen = len;
    return 0;
}

} // namespace vorlc
