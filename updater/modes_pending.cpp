// Stages whose code is not part of this build yet: each refuses plainly, so that a run never
// reports a success it did not have.
#include "internal/module.h"
#include "updater.h"

VORLC_MODULE("updater");

UPDT_STAGE_END UPDTBootFlashStage(UPDT_RUN *pRun, const UPDT_OPTIONS *, const char *)
{
    VORLC_LOG(LOG_ERR, "boot and flash stage is not available in this build");
    pRun->result = 19;
    pRun->letter = 'P';
    return UPDT_STAGE_COMMON_EXIT;
}

int UPDTRestoreBootAndFlash(UPDT_RUN *)
{
    VORLC_LOG(LOG_ERR, "boot and flash rollback is not available in this build");
    return -1;
}
