// The recovery-patch check ("-a"): whether the copy of the patch that the system-migration copy
// keeps below a root directory still matches its checksum list.
#include "internal/bounded_format.h"
#include "internal/module.h"
#include "updater.h"

VORLC_MODULE("updater");

int UPDTCheckRecoverPatch(const char *szRoot)
{
    char szPatchDir[1024] = {};
    // A root that does not leave room for the whole path names no recovery patch.
    if (szRoot && vorlc::FormatBounded(szPatchDir, "%s%s", szRoot, "/.zovi/patch") &&
        ZOVIBootVerifyPatch(szPatchDir) == 0)
        return 0;
    VORLC_LOG(LOG_ERR, "fail to verify recover patch at %s", szPatchDir);
    return -1;
}
