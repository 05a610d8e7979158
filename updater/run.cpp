// One update run: entering the updater directory, the analysis, the boot and flash stage, the
// post-action, and the final bookkeeping (rollback, removal of the dumps, the common exit and the
// failure end).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "file_replace.h"
#include "internal/bounded_format.h"
#include "internal/module.h"
#include "updater.h"
#include "vorlc/capability.h"
#include "vorlc/file.h"
#include "vorlc/proc.h"

VORLC_MODULE("updater");

namespace {

void Fail(UPDT_RUN &run, int result, char letter)
{
    run.result = result;
    run.letter = letter;
}

// Changes into the updater directory named by argv[0] (or "upd@te" on the volume) and makes
// gszUpdaterDir its absolute path. False (logged) when any step fails.
bool EnterUpdaterDir(const char *szArgv0)
{
    char szDir[256];
    if (!UPDTUpdaterDirFromArgv0(szArgv0, szDir)) {
        errno = ENAMETOOLONG;
        VORLC_LOG(LOG_ERR, "fail to chdir, errno = %d, %s", errno, strerror(errno));
        return false;
    }
    memcpy(gszUpdaterDir, szDir, sizeof(gszUpdaterDir));
    if (chdir(gszUpdaterDir) != 0 || !getcwd(gszUpdaterDir, sizeof(gszUpdaterDir))) {
        VORLC_LOG(LOG_ERR, "fail to chdir, errno = %d, %s", errno, strerror(errno));
        return false;
    }
    return true;
}

// Removes the flash dumps of a run that neither wrote the flash nor rolled it back, unless they
// are the complete dumps of a run that did not end, which may be the only copy of the old flash.
void RemoveUnsettledDumps()
{
    const char *szPath = UPDTDumpDir();
    if (UPDTDumpSetMarked()) {
        VORLC_LOG(LOG_ERR, "the flash dumps of a run that did not end are kept in %s", szPath);
        return;
    }
    if (!updt::RemoveOwnDirectory(szPath))
        VORLC_LOG(LOG_ERR, "fail to remove %s", szPath);
}

// Whether a run that did not end left the boot images half updated: its boot-file backup or its
// flash dumps are still marked. A run that does not write the boot images can neither finish nor
// undo that, and the system it staged would boot from them; it stops before the post-action and
// leaves the backups, still marked, to a run that writes the boot images (logged).
bool UnfinishedBootImages()
{
    if (UPDTUnfinishedRunBlocks())
        return true;  // logged when the record was read
    if (UPDTDumpSetMarked()) {
        VORLC_LOG(LOG_ERR, "the flash dumps of a run that did not end are kept in %s: "
                           "a run without a flash update cannot end it", UPDTDumpDir());
        return true;
    }
    if (UPDTBootBackupMarked()) {
        VORLC_LOG(LOG_ERR, "the boot files of a run that did not end are kept in %s: "
                           "a run without a flash update cannot end it", UPDTBootBackupDir());
        return true;
    }
    return false;
}

// The failure lines, the service reset on the one build that needs it, and the last record.
int FailureEnd(UPDT_RUN &run)
{
    char szBuild[16] = {};
    int got = VORLCFileGetKeyValue("/etc.defaults/VERSION", "buildnumber", szBuild, sizeof(szBuild), 0);
    if (got < 0)
        VORLC_LOG(LOG_ERR, "Failed to get build number [0x%04X %s:%d]", VORLCErrGet(), VORLCErrGetFile(),
                  VORLCErrGetLine());
    else if (strcmp(szBuild, "7135") == 0)
        UPDTResetReason(szBuild);
    else
        VORLC_LOG(LOG_ERR, "No need to reset reason for v.%s ", szBuild);

    char szLine[128];
    vorlc::FormatBounded(szLine, "Failed to accomplish the update! (errno = %d)", run.result);
    VORLC_LOG(LOG_ERR, "%s", szLine);
    UPDTWriteUpdateLog(szLine);
    UPDTSetProgress(run.letter, -run.result);
    return run.result;
}

int CommonExit(UPDT_RUN &run)
{
    if (UPDTSetMtdDriverBuffer(0) == UPDT_ERR_BUFFER)
        run.result = UPDT_ERR_BUFFER;
    free(run.pFisRecords);
    run.pFisRecords = nullptr;
    run.fisCount = 0;
    if (fchdir(run.savedDirFd) != 0)
        run.result = UPDT_ERR_RETURN_DIR;
    close(run.savedDirFd);
    run.savedDirFd = -1;
    // A run that ends in failure before its post-action succeeded leaves the migration copy as it
    // was before the run.
    UPDTEndMigrationCopy(run.result == 0);
    if (run.result == 0) {
        UPDTSetProgress(run.letter, 0);
        return 0;
    }
    // A failed run whose record keeps nothing leaves neither the record nor partial dumps behind.
    UPDTDropUnfinishedRun();
    return FailureEnd(run);
}

// After a late failure: undo the boot and flash stage and bring back the staged set that belongs
// with the boot images put back. The flash dumps are kept when the rollback failed: they are then
// the only copy of the old flash.
int Rollback(UPDT_RUN &run)
{
    bool passedOver = gIsGroupUpdate || run.bSkipFlash;
    bool restored = passedOver || UPDTRestoreBootAndFlash(&run) == 0;
    // The boot images are those of the last run that ended: so is the staged set, back (or its
    // bringing back begun on disk) before the run lets go of the backups. Passed over or
    // incomplete, the rollback leaves the staged set as the failed staging left it.
    bool setBack = !passedOver && restored && UPDTBringBackStagedSet() == 0;
    // A rollback that put everything back settles the run with the old boot images; one that was
    // passed over leaves a run that did not end as it was.
    if (setBack)
        UPDTSettleUnfinishedRun(0);
    else if (passedOver)
        RemoveUnsettledDumps();
    else if (restored)
        VORLC_LOG(LOG_ERR, "the staged set is not brought back: the backups of the run are kept");
    else
        VORLC_LOG(LOG_ERR, "rollback incomplete: the flash dumps in %s are kept", UPDTDumpDir());
    return CommonExit(run);
}

int PostAction(UPDT_RUN &run, const UPDT_OPTIONS &options)
{
    UPDTSetProgress('C', 0);
    run.letter = 'C';
    if (!gIsGroupUpdate && !options.bSmallUpdate) {
        if (!VORLCConfIsPlugkiosk() && UPDTBackupImageForMigration() == -1 && VORLCConfSupportDualHead() == 1) {
            VORLC_LOG(LOG_ERR, "Failed to backup image");
            Fail(run, UPDT_ERR_MIGRATION, 'C');
            return Rollback(run);
        }
        if (UPDTPostAction() == UPDT_ERR_STAGING) {
            Fail(run, UPDT_ERR_STAGING, 'C');
            return Rollback(run);
        }
    }
    UPDTSetProgress('C', 100);
    VORLC_LOG(LOG_ERR, "==== Finish updater post-action ====");
    run.letter = options.bShutdown ? 'S' : 'R';
    UPDTSetProgress(run.letter, 0);
    VORLC_LOG(LOG_ERR, "Congratulations!! The update has been completed!!");
    UPDTWriteUpdateLog("Congratulations!! The update has been completed!!");
    // The boot images written are final: the run settles with them in one step, and ends its
    // migration copy while the record still tells the outcome.
    if (!run.bSkipFlash)
        UPDTSettleUnfinishedRun(1);
    else
        RemoveUnsettledDumps();
    // The migration copy goes with the staged system, and ends before it: a run cut short in
    // between finds the set not ended, ends it, and drops the old copy with it. A failure of the
    // common exit (the driver's buffer, the saved directory) takes neither back.
    UPDTEndMigrationCopy(1);
    UPDTEndStagedSet();  // the staged set belongs with the boot images as they are now
    return CommonExit(run);
}

} // namespace

bool UPDTUpdaterDirFromArgv0(const char *szArgv0, char (&szDir)[256])
{
    const char *slash = szArgv0 ? strrchr(szArgv0, '/') : nullptr;
    if (!slash)
        return vorlc::FormatBounded(szDir, "%s/upd@te", gszVolume);
    // The directory part, whole: a cut path would name another directory ("/updater" is in "/").
    size_t length = slash == szArgv0 ? 1 : static_cast<size_t>(slash - szArgv0);
    if (length >= sizeof(szDir))
        return false;
    memcpy(szDir, szArgv0, length);
    szDir[length] = '\0';
    return true;
}

int UPDTRunUpdate(const char *szArgv0, const UPDT_OPTIONS *pOptions)
{
    UPDT_OPTIONS options = pOptions ? *pOptions : UPDT_OPTIONS{};
    gIsDecompress = options.bDecompress;
    UPDT_RUN run = {-1, 0, 'A', nullptr, 0, 0};

    run.savedDirFd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (run.savedDirFd < 0) {
        VORLC_LOG(LOG_ERR, "fail to open current directory. errno=%d, %s", errno, strerror(errno));
        Fail(run, UPDT_ERR_OPEN_DIR, 'A');
        return FailureEnd(run);
    }
    memset(gszUpdaterDir, 0, sizeof(gszUpdaterDir));
    if (!EnterUpdaterDir(szArgv0)) {
        Fail(run, UPDT_ERR_CHDIR, 'A');
        return CommonExit(run);
    }

    // What a run that did not end kept, and where, is known before anything else is done. A
    // record that stops the run is acted on where the boot images would first change (after the
    // analysis), and nothing is changed before.
    UPDTReadUnfinishedRun();
    // What earlier runs staged is settled against it; a run that the record stops changes nothing.
    // A set of a run that did not end, ended here, takes that run's migration copy with it: the
    // old copy it may still have set aside is dropped, never put back.
    if (!UPDTUnfinishedRunBlocks() && UPDTSettleStagedSet(UPDTDumpSetMarked() || UPDTBootBackupMarked()) == 1)
        UPDTSettleMigrationCopyAside(1);

    if (!gIsGroupUpdate && !options.bSmallUpdate) {
        int result = UPDTAnalyzePatch(gIsNetInstall, &gPatchVersionInfo);
        if (result != 0) {
            VORLC_LOG(LOG_ERR, "fail to analyze, error = %d, %s", result, strerror(errno));
            Fail(run, result, 'A');
            return CommonExit(run);
        }
    } else if (options.bSmallUpdate) {
        int result = 0;
        if (UPDTCheckSmallUpdateUnique(&result) != 0) {
            Fail(run, UPDT_ERR_UNIQUE, 'A');
            return CommonExit(run);
        }
    }

    char szMarker[4096];
    if (vorlc::FormatBounded(szMarker, "%s/%s", gszUpdaterDir, "noflashupdate") && access(szMarker, F_OK) == 0) {
        VORLC_LOG(LOG_ERR, "==== Skip flash update ====");
        run.bSkipFlash = 1;
        // A record of a run that kept nothing, and the partial dumps it names, go before the
        // run stages anything: nothing of them protects the boot images this run leaves as they are.
        if (UnfinishedBootImages() || UPDTDropUnfinishedRun() != 0) {
            Fail(run, UPDT_ERR_BACKUP, 'P');
            return CommonExit(run);
        }
        return PostAction(run, options);
    }
    switch (UPDTBootFlashStage(&run, &options, szArgv0)) {
    case UPDT_STAGE_POST_ACTION:
        return PostAction(run, options);
    case UPDT_STAGE_ROLLBACK:
        return Rollback(run);
    case UPDT_STAGE_FAILURE_END:
        return FailureEnd(run);
    case UPDT_STAGE_COMMON_EXIT:
    default:
        return CommonExit(run);
    }
}
