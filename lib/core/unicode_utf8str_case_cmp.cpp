/*
 * Compares two UTF-8 strings without regard to letter case. Each text is upper-cased into a UTF-16
 * buffer, and the collator from VORLCUnicodeOpenCollator orders the two results. The answer is -1,
 * 0 or 1, or -2 on any failure.
 */
#include <unicode/ucol.h>

#include "internal/icu.h"
#include "internal/module.h"
#include "internal/unicode_buffer.h"

VORLC_MODULE("unicode_utf8str_case_cmp");

int VORLCUnicodeUtf8StrCaseCmp(const char *a, const char *b)
{
    if (!a || !b) {
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        // -2 lies outside the -1/0/1 results, so a caller can tell a failure from an order.
        return -2;
    }
    UCollator *collator = VORLCUnicodeOpenCollator();
    if (!collator)
        return -2;

    // Both texts are compared in upper case, so that letter case makes no difference.
    vorlc::UCharBuffer upperA;
    vorlc::UCharBuffer upperB;
    int32_t lenA = 0;
    int32_t lenB = 0;
    if (int rc = vorlc::ToUpperUtf16(a, upperA, lenA); rc != 0) {
        if (rc != vorlc::kRecorded)
            VORLC_ERR_SET(rc);
        return -2;
    }
    if (int rc = vorlc::ToUpperUtf16(b, upperB, lenB); rc != 0) {
        if (rc != vorlc::kRecorded)
            VORLC_ERR_SET(rc);
        return -2;
    }

    // A length of -1 has the collator read each buffer up to its terminating zero. Any result but
    // less or greater counts as equal.
    switch (vorlc::Icu()->collatorCompare(collator, upperA.get(), -1, upperB.get(), -1)) {
    case UCOL_LESS:
        return -1;
    case UCOL_GREATER:
        return 1;
    default:
        return 0;
    }
}
