// Modes whose stages are not part of this build yet: each refuses plainly, so that a run never
// reports a success it did not have.
#include "internal/module.h"
#include "updater.h"

VORLC_MODULE("updater");

int UPDTRunUpdate(const char *, const UPDT_OPTIONS *)
{
    VORLC_LOG(LOG_ERR, "update run is not available in this build");
    return -1;
}

int UPDTCheckDiskVersion(void)
{
    VORLC_LOG(LOG_ERR, "on-disk version check is not available in this build");
    return -1;
}

int UPDTCheckRecoverPatch(const char *)
{
    VORLC_LOG(LOG_ERR, "recovery patch check is not available in this build");
    return -1;
}

int UPDTSoftCheck(void)
{
    VORLC_LOG(LOG_ERR, "soft pre-check is not available in this build");
    return -1;
}

int UPDTExecuteHooks(int)
{
    VORLC_LOG(LOG_ERR, "pre and post hooks are not available in this build");
    return -1;
}
