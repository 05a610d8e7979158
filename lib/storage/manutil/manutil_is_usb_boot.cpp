#include <cstdio>
#include <cstdlib>

#include "internal/module.h"
#include "internal/unique_fd.h"
#include "vorlc/boot.h"

VORLC_MODULE("manutil/manutil_is_usb_boot");

int ZOVIIsUsbBoot(void)
{
    // Read afresh on every call: the answer is the kernel's, never cached.
    vorlc::UniqueFile file(fopen(SZF_SYS_HAS_DYN_MODULE, "re"));
    if (!file) {
        VORLC_LOG_PAREN(LOG_ERR, "failed to open %s", SZF_SYS_HAS_DYN_MODULE);
        return 0;
    }
    char szLine[64];
    if (!fgets(szLine, sizeof(szLine), file.get())) {
        VORLC_LOG(LOG_ERR, "fgets failed for SZF_SYS_HAS_DYN_MODULE");
        return 0;
    }
    // Leading blanks and a sign accepted; text that is no number reads as 0, a number beyond
    // the range as its bound, which is nonzero all the same.
    return strtol(szLine, nullptr, 10) != 0 ? 1 : 0;
}
