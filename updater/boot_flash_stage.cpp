// The boot and flash stage of an update run: the tables by boot medium, the flash driver's
// buffer, the patch's bootloader script, then the boot files of a USB boot device, or the eMMC
// boot partition followed by the MTD flash, or the MTD flash alone; and its undoing after a late
// failure of the run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "flash_common.h"
#include "internal/module.h"
#include "updater.h"
#include "vorlc/boot.h"
#include "vorlc/mtd.h"

VORLC_MODULE("updater");

namespace {

constexpr char kBootMount[] = BOOT_MOUNT_POINT;
constexpr int kUsbAttempts = 5;
constexpr unsigned kUsbSettleSeconds = 5;

// What the stage did that a later rollback has to undo: the boot files of a USB boot device,
// installed over a backup.
bool sUsbBootFilesReplaced = false;

UPDT_STAGE_END Fail(UPDT_RUN *pRun, int result, char letter, UPDT_STAGE_END end = UPDT_STAGE_COMMON_EXIT)
{
    pRun->result = result;
    pRun->letter = letter;
    return end;
}

void Progress(UPDT_RUN *pRun, char letter, int value)
{
    pRun->letter = letter;
    UPDTSetProgress(letter, value);
}

// The patch's images named by the rows are taken only as regular files (a name the patch does
// not hold is left to the routines): a FIFO would hang a copy with the boot device held, and a
// link would install a file from outside the patch. False (logged) at the first that is not.
bool ImagesAreRegularFiles(const PATCH_INFO *pRows, int count)
{
    for (int i = 0; i < count; ++i) {
        struct stat st;
        if (!pRows[i].file)
            continue;
        if (lstat(pRows[i].file, &st) != 0) {
            if (errno == ENOENT)
                continue;
            VORLC_LOG(LOG_ERR, "Refuse to use %s [%m]", pRows[i].file);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            VORLC_LOG(LOG_ERR, "Refuse to use %s: not a regular file", pRows[i].file);
            return false;
        }
    }
    return true;
}

// The boot partition of a USB boot device, table gPatchInfo.
UPDT_STAGE_END UsbSequence(UPDT_RUN *pRun, const UPDT_OPTIONS &options)
{
    if (ZOVIBootMount() != 0) {
        VORLC_LOG(LOG_ERR, "fail to unlock boot partition");
        return Fail(pRun, UPDT_ERR_BOOT_DEVICE, 'P');
    }
    Progress(pRun, 'P', 10);
    if (ZOVIBootInitPatch(gPatchInfo, gPatchInfoCount) != 0) {
        VORLC_LOG(LOG_ERR, "fail to initialize patch info");
        ZOVIBootUmount();
        return Fail(pRun, UPDT_ERR_PATCH_INFO, 'P');
    }
    Progress(pRun, 'P', 30);
    if (!gIsGroupUpdate && ZOVIBootBackupPatch(gPatchInfo, gPatchInfoCount) != 0) {
        VORLC_LOG(LOG_ERR, "failed to backup images");
        ZOVIBootUmount();
        return Fail(pRun, UPDT_ERR_BACKUP, 'P');
    }
    Progress(pRun, 'P', 40);
    for (int attempt = 0;; ++attempt) {
        if (ZOVIBootInstallPatch(gPatchInfo, gPatchInfoCount, options.bSmallUpdate) != 0) {
            VORLC_LOG(LOG_ERR, "failed to install images");
            if (!gIsGroupUpdate)
                ZOVIBootRestorePatch(gPatchInfo, gPatchInfoCount);
            ZOVIBootUmount();
            return Fail(pRun, UPDT_ERR_INSTALL, 'P');
        }
        sUsbBootFilesReplaced = !gIsGroupUpdate;
        Progress(pRun, 'P', 60);
        if (options.bSmallUpdate)
            break;
        // The device is given back for a moment, so that the files are verified as a fresh mount
        // reads them from the device.
        ZOVIBootUmount();
        sleep(kUsbSettleSeconds);
        if (ZOVIBootMount() != 0) {
            // The files just written were never verified: the rollback puts the backup back
            // rather than leave them beside the old system (a group update made no backup).
            VORLC_LOG(LOG_ERR, "fail to unlock boot partition");
            return Fail(pRun, UPDT_ERR_BOOT_DEVICE, 'P', gIsGroupUpdate ? UPDT_STAGE_COMMON_EXIT : UPDT_STAGE_ROLLBACK);
        }
        if (ZOVIBootVerifyPatch(kBootMount) == 0)
            break;
        VORLC_LOG(LOG_ERR, "failed to verify images, retry %d", attempt);
        if (gIsGroupUpdate) {
            ZOVIBootUmount();
            return Fail(pRun, UPDT_ERR_BOOT_DEVICE, 'P');
        }
        if (attempt == kUsbAttempts - 1) {
            ZOVIBootUmount();
            return Fail(pRun, UPDT_ERR_BOOT_DEVICE, 'P', UPDT_STAGE_ROLLBACK);
        }
    }
    Progress(pRun, 'P', 70);
    ZOVIBootUmount();
    Progress(pRun, 'P', 80);
    Progress(pRun, 'P', 100);
    VORLC_LOG(LOG_ERR, "==== Finish flash update ====");
    return UPDT_STAGE_POST_ACTION;
}

// The eMMC boot partition "/dev/sda4", table gEmmcPatchInfo. True when the MTD sequence follows;
// else *pEnd tells where the run goes. With bRollBack a failed install or verification leaves the
// boot files to the rollback, which puts them back together with the flash.
bool EmmcSequence(UPDT_RUN *pRun, const UPDT_OPTIONS &options, bool bRollBack, UPDT_STAGE_END *pEnd)
{
    *pEnd = UPDT_STAGE_COMMON_EXIT;
    UPDTMountEmmcBootPartition();
    Progress(pRun, 'P', 10);
    if (ZOVIBootInitPatch(gEmmcPatchInfo, gEmmcPatchInfoCount) != 0) {
        VORLC_LOG(LOG_ERR, "Fail to initialize patch info");
        UPDTUmount(kBootMount);
        Fail(pRun, UPDT_ERR_PATCH_INFO, 'P');
        return false;
    }
    Progress(pRun, 'P', 20);
    if (!gIsGroupUpdate && ZOVIBootBackupPatch(gEmmcPatchInfo, gEmmcPatchInfoCount) != 0) {
        VORLC_LOG(LOG_ERR, "failed to backup images");
        UPDTUmount(kBootMount);
        Fail(pRun, UPDT_ERR_BACKUP, 'P');
        return false;
    }
    Progress(pRun, 'P', 30);
    bool installed = false;
    if (ZOVIBootInstallPatch(gEmmcPatchInfo, gEmmcPatchInfoCount, options.bSmallUpdate) != 0) {
        VORLC_LOG(LOG_ERR, "failed to install images");
        Fail(pRun, UPDT_ERR_INSTALL, 'P');
    } else {
        Progress(pRun, 'P', 40);
        // With "-r" the boot partition keeps its old checksum list, which no longer describes the
        // files just installed: as on a USB boot device, they are taken as they are.
        if (!options.bSmallUpdate && ZOVIBootVerifyPatch(kBootMount) != 0) {
            VORLC_LOG(LOG_ERR, "failed to verify images");
            Fail(pRun, UPDT_ERR_BOOT_DEVICE, 'P');
        } else {
            installed = true;
        }
    }
    if (!installed) {
        if (!gIsGroupUpdate && !bRollBack)
            ZOVIBootRestorePatch(gEmmcPatchInfo, gEmmcPatchInfoCount);
        UPDTUmount(kBootMount);
        if (bRollBack)
            *pEnd = UPDT_STAGE_ROLLBACK;
        return false;
    }
    Progress(pRun, 'P', 50);
    UPDTUmount(kBootMount);
    return true;
}

// The FIS records into the run, read from the directory on gszDevMtdPartition and checked; false
// (logged, the run's result set) when they cannot be had.
bool ReadFisRecords(UPDT_RUN *pRun)
{
    // After a run that did not end, the flash may be half written; its kept dumps, not the
    // directory in flash, describe the flash as it was, and the update is planned on them.
    char szKeptDirectory[1024];
    const char *szDirectory = gszDevMtdPartition;
    int kept = UPDTKeptDump("FIS Directory", szKeptDirectory);
    if (kept < 0) {
        VORLC_LOG(LOG_ERR, "fail to get partition info");
        Fail(pRun, UPDT_ERR_FIS_READ, 'P');
        return false;
    }
    if (kept > 0) {
        VORLC_LOG(LOG_ERR, "a run that did not end left its dumps: the flash is planned from %s", szKeptDirectory);
        szDirectory = szKeptDirectory;
    }
    int cbRecords = 0;
    if (ZOVIMTDGetPartitionInfo(szDirectory, nullptr, 0, &cbRecords) < 0) {
        VORLC_LOG(LOG_ERR, "fail to get partition info");
        Fail(pRun, UPDT_ERR_FIS_READ, 'P');
        return false;
    }
    // One byte at least: an empty directory is then refused by the reader, not by malloc.
    auto *pRecords = static_cast<fis_image_desc *>(calloc(cbRecords > 0 ? static_cast<size_t>(cbRecords) : 1, 1));
    if (!pRecords) {
        VORLC_LOG(LOG_ERR, "malloc fail, errno = %d, %s", errno, strerror(errno));
        Fail(pRun, UPDT_ERR_BOOT_DEVICE, 'P');
        return false;
    }
    pRun->pFisRecords = pRecords;  // freed at the common exit
    int cbRead = 0;
    int count = ZOVIMTDGetPartitionInfo(szDirectory, pRecords, cbRecords, &cbRead);
    if (count < 0) {
        VORLC_LOG(LOG_ERR, "fail to get partition info");
        Fail(pRun, UPDT_ERR_FIS_READ, 'P');
        return false;
    }
    pRun->fisCount = count;
    VORLC_LOG(LOG_ERR, "number of partitions = [%d]", count);
    for (int i = 0; i < count; ++i) {
        updt::RecordName name(pRecords[i]);
        VORLC_LOG(LOG_ERR, "[%s]  0x%08X  0x%08X  0x%08X\n", name.c_str(), pRecords[i].flash_base, pRecords[i].size,
                  pRecords[i].data_length);
    }

    // A directory whose records do not describe a sound layout is refused before the flash is
    // planned or touched: its starts and sizes would move, erase and write the wrong flash.
    if (UPDTCheckFisRecords(pRecords, count) != 0) {
        VORLC_LOG(LOG_ERR, "fail to get partition info");
        Fail(pRun, UPDT_ERR_FIS_READ, 'P');
        return false;
    }
    return true;
}

// The flash partitions described by the FIS directory on gszDevMtdPartition, table gPatchInfo,
// planned on the records already read into the run, if any.
UPDT_STAGE_END MtdSequence(UPDT_RUN *pRun)
{
    const bool emmc = gIsEmmcBoot != 0;
    if (!pRun->pFisRecords && !ReadFisRecords(pRun))
        return UPDT_STAGE_COMMON_EXIT;
    const fis_image_desc *pRecords = pRun->pFisRecords;
    const int count = pRun->fisCount;

    Progress(pRun, 'P', emmc ? 60 : 10);
    if (UPDTInitPatchInfo(pRecords, count) < 0) {
        VORLC_LOG(LOG_ERR, "fail to initialize patch info ");
        return Fail(pRun, UPDT_ERR_PATCH_INFO, 'P');
    }
    Progress(pRun, 'P', emmc ? 70 : 20);
    if (!gIsGroupUpdate && UPDTBackupOldPartition(pRecords, count) < 0) {
        VORLC_LOG(LOG_ERR, "fail to backup old patch info ");
        return Fail(pRun, UPDT_ERR_BACKUP, 'P');
    }
    Progress(pRun, 'P', emmc ? 80 : 60);
    if (UPDTDoPatch(pRecords, count) < 0) {
        VORLC_LOG(LOG_ERR, "fail to patch new binaries!!");
        return Fail(pRun, UPDT_ERR_FLASH_WRITE, 'P', UPDT_STAGE_ROLLBACK);
    }
    Progress(pRun, 'P', 100);
    pRun->result = 0;
    VORLC_LOG(LOG_ERR, "==== Finish flash update ====");
    return UPDT_STAGE_POST_ACTION;
}

} // namespace

UPDT_STAGE_END UPDTBootFlashStage(UPDT_RUN *pRun, const UPDT_OPTIONS *pOptions, const char *szArgv0)
{
    const UPDT_OPTIONS options = pOptions ? *pOptions : UPDT_OPTIONS{};
    sUsbBootFilesReplaced = false;
    VORLC_LOG(LOG_ERR, "==== Start flash update ====");
    UPDTSetupPatchTables(options.bIsUsbBoot);

    // The updater directory becomes the directory the run returns to.
    int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        VORLC_LOG(LOG_ERR, "fail to open current directory. errno=%d, %s", errno, strerror(errno));
        return Fail(pRun, UPDT_ERR_OPEN_DIR, 'A', UPDT_STAGE_FAILURE_END);
    }
    if (pRun->savedDirFd >= 0)
        close(pRun->savedDirFd);
    pRun->savedDirFd = fd;
    char szDir[256];
    if (!UPDTUpdaterDirFromArgv0(szArgv0, szDir)) {
        errno = ENAMETOOLONG;
        VORLC_LOG(LOG_ERR, "fail to chdir, errno = %d, %s", errno, strerror(errno));
        return Fail(pRun, UPDT_ERR_CHDIR, 'A');
    }
    memcpy(gszUpdaterDir, szDir, sizeof(gszUpdaterDir));
    if (chdir(gszUpdaterDir) != 0 || !getcwd(gszUpdaterDir, sizeof(gszUpdaterDir))) {
        VORLC_LOG(LOG_ERR, "fail to chdir, errno = %d, %s", errno, strerror(errno));
        return Fail(pRun, UPDT_ERR_CHDIR, 'A');
    }
    Progress(pRun, 'A', 10);

    if (UPDTSetMtdDriverBuffer(1) == UPDT_ERR_BUFFER)
        return Fail(pRun, UPDT_ERR_BUFFER, 'A');
    Progress(pRun, 'P', 0);
    // Every image is checked before the first write: on an eMMC system the flash's rows, checked
    // here before the boot files are written, name the boot files as well.
    if (!ImagesAreRegularFiles(gPatchInfo, gPatchInfoCount)) {
        VORLC_LOG(LOG_ERR, "fail to initialize patch info");
        return Fail(pRun, UPDT_ERR_PATCH_INFO, 'P');
    }
    // From here the boot images may change: the record names what this run keeps for the next,
    // wherever that one runs from (a group update keeps nothing), the flash dumps where there is
    // room for them. A record whose kept backups cannot be found, or a flash whose dumps have no
    // room, stops the run before anything changes.
    if (UPDTUnfinishedRunBlocks() ||
        (!gIsGroupUpdate && ((!options.bIsUsbBoot && UPDTChooseDumpDir() != 0) || UPDTBeginUnfinishedRun() != 0)))
        return Fail(pRun, UPDT_ERR_BACKUP, 'P');
    if (ZOVIRedBootUpdCheckAndApply() == -1) {
        VORLC_LOG(LOG_ERR, "fail to check if the uboot update is needed");
        return Fail(pRun, UPDT_ERR_PATCH_INFO, 'P');
    }

    if (options.bIsUsbBoot)
        return UsbSequence(pRun, options);
    // Dumps kept from a run that did not end hold the flash that the boot files' backup belongs
    // with, and the flash may now be that run's. Once the eMMC boot files change (or go back to
    // their backup), a failure before this run's own flash write writes the kept dumps back as
    // well, as a rollback does: boot files, flash and staged set end at one version. The rollback
    // needs the kept directory's records: they are read before anything changes.
    const bool keptDumps = gIsEmmcBoot && !gIsGroupUpdate && UPDTKeptDumpsTakenOver();
    if (keptDumps && !ReadFisRecords(pRun))
        return UPDT_STAGE_COMMON_EXIT;
    UPDT_STAGE_END end = UPDT_STAGE_COMMON_EXIT;
    if (gIsEmmcBoot && !EmmcSequence(pRun, options, keptDumps, &end))
        return end;
    end = MtdSequence(pRun);
    if (keptDumps && end == UPDT_STAGE_COMMON_EXIT)
        return UPDT_STAGE_ROLLBACK;
    // The flash sequence failed before it wrote anything: the eMMC boot files installed before it
    // go back from their backup (a group update made none), so that the failed run leaves the old
    // boot files with the old flash.
    if (gIsEmmcBoot && !gIsGroupUpdate && end == UPDT_STAGE_COMMON_EXIT && UPDTRestoreEmmcBootFiles() != 0)
        VORLC_LOG(LOG_ERR, "fail to restore the boot files of %s", "/dev/sda4");
    return end;
}

int UPDTRestoreBootAndFlash(UPDT_RUN *pRun)
{
    int result = 0;
    // A USB boot device whose files were replaced over a backup gets the backup back, as after a
    // failed install: a run that did not complete leaves the old boot files with the old system.
    // A device whose unmount was refused while its mount point was busy is still mounted and
    // still this run's: the restore goes there, as a new mount would fail at once.
    if (sUsbBootFilesReplaced) {
        if (!ZOVIBootMountHeld() && ZOVIBootMount() != 0) {
            VORLC_LOG(LOG_ERR, "fail to unlock boot partition");
            result = -1;
        } else {
            if (ZOVIBootRestorePatch(gPatchInfo, gPatchInfoCount) != 0)
                result = -1;
            ZOVIBootUmount();
        }
    }
    if (gIsEmmcBoot && UPDTRestoreEmmcBootFiles() != 0)
        result = -1;
    if (pRun && pRun->pFisRecords && pRun->fisCount > 0 && UPDTRollBack(pRun->pFisRecords, pRun->fisCount) < 0) {
        VORLC_LOG(LOG_ERR, "UPDTRollBack() fail");
        result = -1;
    }
    return result;
}
