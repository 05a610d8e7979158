#include <unicode/ucol.h>

#include "internal/icu.h"
#include "internal/module.h"
#include "vorlc/unicode.h"

VORLC_MODULE("unicode_open_collator");

// The root collator, opened on first use and kept for the life of the process. Set without a
// lock: a threaded user opens it once before starting its threads.
static UCollator *gCollator = nullptr;

UCollator *VORLCUnicodeOpenCollator(void)
{
    if (gCollator)
        return gCollator;
    const vorlc::IcuCalls *icu = vorlc::Icu();
    UErrorCode status = U_ZERO_ERROR;
    UCollator *collator = icu ? icu->collatorOpen("", &status) : nullptr;
    if (collator && U_FAILURE(status)) {
        icu->collatorClose(collator);
        collator = nullptr;
    }
    gCollator = collator;
    if (!gCollator) {
        VORLC_ERR_SET(ERR_OPEN_FAILED);
        return nullptr;
    }
    return gCollator;
}
