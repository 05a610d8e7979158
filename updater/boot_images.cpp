// Boot images that live as files on a boot partition (of a USB boot device, or the eMMC boot
// partition "/dev/sda4"), mounted on "/tmp/bootmnt" by the caller: which files the patch brings,
// their backup in "zovib@ckup" on the volume, the install with the boot partition's own checksum
// list, its verification, and the restore after a failed install.
//
// A row's `file` is its name in the patch directory, its `part` the name on the boot partition
// and of the backup copy ("rd.bin" of the patch is the boot partition's "rd.gz"). The boot
// partition's "checksum.zovi" is backed up and restored with the files it describes, so that a
// restored partition never carries a list of files it no longer holds.
//
// The backup is a kept backup (kept_backup.h): its mark "zovib@ckup/.complete" lists each boot
// name it holds, with its copy's size and CRC-32, or as not there before the install (its restore
// removes the file). The mark of the earlier form, the names alone, is still read: a name without
// a copy was not there. The mark stays until the run ends with the boot files written or
// restored; a later run that finds it has met the boot partition of a run that never ended (maybe
// half installed), so it keeps those copies, once checked, instead of saving over them. Nothing is
// restored from copies that are not the ones made, and no boot file is removed for a copy the
// mark lists but that is missing.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cksum_lines.h"
#include "file_replace.h"
#include "internal/bounded_format.h"
#include "internal/module.h"
#include "internal/open_regular.h"
#include "internal/shell_quote.h"
#include "internal/unique_fd.h"
#include "kept_backup.h"
#include "shell_command.h"
#include "updater.h"
#include "vorlc/boot.h"
#include "vorlc/cksum.h"
#include "vorlc/fs.h"

VORLC_MODULE("updater");

// "%s(%d): " with the routine's own name.
#define BOOT_LOG_FN(fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr char kBootMount[] = BOOT_MOUNT_POINT;
constexpr char kBackupDir[] = "zovib@ckup";
constexpr char kEmmcBootDevice[] = "/dev/sda4";

// Whether this run's backup kept the copies of a run that did not end.
bool sBootBackupInherited = false;

using Path = char[4096];

// A command line whose "%s" words are names, each quoted for the shell; not ok when it does not
// fit (a cut command line is never run). The format holds no conversion but "%s".
class Command {
public:
    template <typename... Words>
    Command(const char *fmt, const Words *...words)
    {
        ok_ = updt::FormatCommand(text_, fmt, words...);
    }
    bool ok() const { return ok_; }
    const char *c_str() const { return text_; }

    // system() of the line: its raw status; -1 when the line did not fit or no shell started.
    int Run() const
    {
        if (!ok_) {
            VORLC_LOG(LOG_ERR, "command line does not fit %zu bytes", sizeof(text_));
            return -1;
        }
        return system(text_);
    }

private:
    char text_[4096] = {};
    bool ok_ = false;
};

// A shell status counts as success only for a normal exit with status 0.
bool Succeeded(int status)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The boot files are written only onto a mounted boot partition: a bare "/tmp/bootmnt" directory
// would take them into the root file system and report a success that never reached the device.
bool BootPartitionMounted(const char *szCaller)
{
    FS_INFO *pInfo = nullptr;
    bool mounted = FSInfoGet(kBootMount, &pInfo) > 0 && pInfo;
    FSInfoFree(pInfo);
    if (!mounted)
        syslog(LOG_ERR, "%s(%d): no boot partition is mounted on %s", szCaller, __LINE__, kBootMount);
    return mounted;
}

bool MountedFrom(const char *szMountPoint, const char *szDevice)
{
    FS_INFO *pInfo = nullptr;
    bool mounted = FSInfoGet(szMountPoint, &pInfo) > 0 && pInfo && std::strcmp(pInfo->szDevice, szDevice) == 0;
    FSInfoFree(pInfo);
    return mounted;
}

bool ValidRows(const PATCH_INFO *pInfo, int count)
{
    if (!pInfo || count < 0)
        return false;
    for (int i = 0; i < count; ++i)
        if (!pInfo[i].part || !pInfo[i].file)
            return false;
    return true;
}

// The rows to back up and restore: the marked ones, and the boot partition's list when any row is
// marked (unless the table has a row of its own for it).
template <typename Visit>
void ForEachSavedRow(PATCH_INFO *pInfo, int count, Visit visit)
{
    bool anyMarked = false, listRow = false;
    for (int i = 0; i < count; ++i) {
        anyMarked = anyMarked || pInfo[i].fneedupdate == 1;
        listRow = listRow || std::strcmp(pInfo[i].part, CKSUM_LIST_NAME) == 0;
        visit(pInfo[i]);
    }
    if (anyMarked && !listRow) {
        PATCH_INFO list = {CKSUM_LIST_NAME, CKSUM_LIST_NAME, 0, 0, 0, 0, 0, 1, 0};
        visit(list);
    }
}

// Reads the backup's mark into copies. A name alone, without sums (the earlier form, or a name an
// earlier updater added), was not on the boot partition when its copy is not there; the others
// are kept, without sums.
updt::MarkForm ReadBootMark(const updt::KeptBackup &backup, std::vector<updt::KeptCopy> &copies)
{
    updt::MarkForm form = backup.ReadMark(copies);
    for (updt::KeptCopy &copy : copies) {
        struct stat st;
        if (!copy.summed && !copy.absent)
            copy.absent = lstat(backup.PathOf(copy.name).c_str(), &st) != 0 && errno == ENOENT;
    }
    return form;
}

// Whether the mark makes the folder a complete backup: it names a file, or cannot be read (a mark
// that may be a run's is never taken for none).
bool IsBackup(updt::MarkForm form, const std::vector<updt::KeptCopy> &copies)
{
    return form == updt::MarkForm::Garbled || (form != updt::MarkForm::None && !copies.empty());
}

// The mark's line of szName; null when it has none.
const updt::KeptCopy *Listed(const std::vector<updt::KeptCopy> &copies, const char *szName)
{
    auto it = std::find_if(copies.begin(), copies.end(), [&](const updt::KeptCopy &copy) { return copy.name == szName; });
    return it == copies.end() ? nullptr : &*it;
}

// Checks the copies of a backup that a run which did not end left: each copy the mark lists is the
// one made, and the copies without sums (a mark of the earlier form) are regular files, reached
// without a link. False (logged, szBad the copy or the mark) otherwise.
bool CheckKeptCopies(const updt::KeptBackup &backup, updt::MarkForm form, const std::vector<updt::KeptCopy> &copies,
                     std::string &szBad)
{
    if (form == updt::MarkForm::Garbled) {
        szBad = backup.PathOf(updt::kCompleteMark);
        VORLC_LOG(LOG_ERR, "%s is no mark of a boot-file backup", szBad.c_str());
        return false;
    }
    std::string bad;
    if (backup.CheckCopies(copies, bad))
        return true;
    szBad = backup.PathOf(bad);
    VORLC_LOG(LOG_ERR, "the copy %s is not the one made [%m]", szBad.c_str());
    return false;
}

// What stands at the backup folder's place on the volume. Only a directory of its own is used:
// a link there (to a user's folder, say) is never followed, so that no user's file is overwritten
// or removed under a boot name or the mark's.
enum class BackupFolder { Absent, Directory, Refused };

BackupFolder InspectBackupFolder()
{
    const char *szDir = UPDTBootBackupDir();
    struct stat st;
    if (lstat(szDir, &st) != 0)
        return errno == ENOENT ? BackupFolder::Absent : BackupFolder::Refused;
    if (S_ISDIR(st.st_mode))
        return BackupFolder::Directory;
    VORLC_LOG(LOG_ERR, "%s is a link or no directory: not used", szDir);
    return BackupFolder::Refused;
}

// Removals instead of copies: files that belong to the update itself, not to the boot partition.
bool IsRemoval(const char *szFile)
{
    return (std::strcmp(szFile, "hda1.tgz") == 0 && !gIsEmmcBoot) || std::strcmp(szFile, "updater") == 0 ||
           std::strcmp(szFile, "VERSION") == 0;
}

} // namespace

int ZOVIBootInitPatch(PATCH_INFO *pInfo, int count)
{
    if (!ValidRows(pInfo, count)) {
        BOOT_LOG_FN("parameter error");
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        PATCH_INFO &row = pInfo[i];
        struct stat st;
        if (access(row.file, F_OK) == 0) {
            if (stat(row.file, &st) != 0) {
                BOOT_LOG_FN("failed to stat file %s", row.file);
                return -1;
            }
            row.fneedupdate = 1;
            row.datalen = static_cast<int32_t>(st.st_blocks * 512);
            continue;
        }
        row.fneedupdate = 0;
        if (row.frequired == 1) {
            VORLC_LOG(LOG_ERR, "Lake of %s for upgrade", row.file);
            return -1;
        }
        // The installed copy of an optional file the patch does not bring.
        Path szInstalled;
        if (!vorlc::FormatBounded(szInstalled, "%s/%s", kBootMount, row.part)) {
            VORLC_LOG(LOG_ERR, "Failed to stat file %s/%s", kBootMount, row.part);
            return -1;
        }
        if (stat(szInstalled, &st) == 0) {
            row.datalen = static_cast<int32_t>(st.st_blocks * 512);
        } else if (errno == ENOENT) {
            row.datalen = 0;
        } else {
            VORLC_LOG(LOG_ERR, "Failed to stat file %s", szInstalled);
            return -1;
        }
    }
    return 0;
}

int ZOVIBootBackupPatch(PATCH_INFO *pInfo, int count)
{
    if (!ValidRows(pInfo, count)) {
        BOOT_LOG_FN("parameter error");
        return -1;
    }
    Command mkdir("/bin/mkdir -p %s", UPDTBootBackupDir());
    if (!Succeeded(mkdir.Run()) || InspectBackupFolder() != BackupFolder::Directory) {
        VORLC_LOG(LOG_ERR, "fail to create %s.", kBackupDir);
        return -1;
    }
    // A complete backup of a run that did not end holds the only copies of the boot files as they
    // were before it: they are kept, once checked, and only the names it lacks are saved. Copies
    // of the earlier form, without sums, are summed as they are.
    updt::KeptBackup backup(UPDTBootBackupDir());
    std::vector<updt::KeptCopy> saved;
    updt::MarkForm form = ReadBootMark(backup, saved);
    sBootBackupInherited = IsBackup(form, saved);
    if (sBootBackupInherited) {
        VORLC_LOG(LOG_ERR, "keeping the backup of a run that did not end in %s", UPDTBootBackupDir());
        std::string bad;
        if (!CheckKeptCopies(backup, form, saved, bad)) {
            VORLC_LOG(LOG_ERR, "fail to backup images. %s", bad.c_str());
            return -1;
        }
        for (updt::KeptCopy &copy : saved)
            if (!copy.absent && !copy.summed && !backup.Sum(std::string(copy.name), copy, true)) {
                VORLC_LOG(LOG_ERR, "fail to backup images. %s", backup.PathOf(copy.name).c_str());
                return -1;
            }
    } else {
        saved.clear();
    }
    bool failed = false;
    ForEachSavedRow(pInfo, count, [&](const PATCH_INFO &row) {
        if (failed || row.fneedupdate != 1 || Listed(saved, row.part))
            return;
        Path szSource, szBackup;
        if (!vorlc::FormatBounded(szSource, "%s/%s", kBootMount, row.part) ||
            !vorlc::FormatBounded(szBackup, "%s/%s", UPDTBootBackupDir(), row.part)) {
            VORLC_LOG(LOG_ERR, "fail to backup images. %s", row.part);
            failed = true;
            return;
        }
        // A copy left by an earlier run goes first: an optional file that the boot partition does
        // not hold has no backup, and a restore must not bring back that old file instead.
        if (unlink(szBackup) != 0 && errno != ENOENT) {
            VORLC_LOG(LOG_ERR, "fail to backup images. %s", szBackup);
            failed = true;
            return;
        }
        struct stat st;
        if (row.frequired != 1 && lstat(szSource, &st) != 0 && errno == ENOENT) {
            updt::KeptCopy absent;
            absent.name = row.part;
            absent.absent = true;
            saved.push_back(std::move(absent));
            return;
        }
        // A file that is there but cannot be saved ends the backup: without its copy a restore
        // would remove it from the boot partition. The copy's sums are taken from it as it
        // reached the volume, synced.
        Command copy("cp -f %s %s", szSource, szBackup);
        updt::KeptCopy kept;
        if (!Succeeded(copy.Run()) || !backup.Sum(row.part, kept, true)) {
            VORLC_LOG(LOG_ERR, "fail to backup images. %s", copy.ok() ? copy.c_str() : szSource);
            unlink(szBackup);  // never leave a half copy for a restore to use
            failed = true;
            return;
        }
        saved.push_back(std::move(kept));
    });
    // Marked and recorded as kept before the first boot file is replaced: from then on the backup
    // is the only copy of the boot files as they were, for this run and any after it.
    // Every name is also listed alone, as an earlier updater reads the mark.
    if (!failed && (!backup.WriteMark(saved, true) || UPDTRecordBackupKept(0) != 0)) {
        VORLC_LOG(LOG_ERR, "fail to backup images. %s", backup.PathOf(updt::kCompleteMark).c_str());
        failed = true;
    }
    return failed ? -1 : 0;
}

int UPDTBootBackupInherited(void)
{
    return sBootBackupInherited ? 1 : 0;
}

int UPDTBootBackupMarked(void)
{
    updt::KeptBackup backup(UPDTBootBackupDir());
    std::vector<updt::KeptCopy> copies;
    return updt::IsOwnDirectory(UPDTBootBackupDir()) && IsBackup(ReadBootMark(backup, copies), copies) ? 1 : 0;
}

int UPDTCheckBootBackup(char (&szBad)[1024])
{
    szBad[0] = '\0';
    updt::KeptBackup backup(UPDTBootBackupDir());
    std::vector<updt::KeptCopy> copies;
    updt::MarkForm form = ReadBootMark(backup, copies);
    std::string bad;
    if (CheckKeptCopies(backup, form, copies, bad))
        return 0;
    vorlc::FormatBounded(szBad, "%s", bad.c_str());
    return -1;
}

void UPDTEndBootBackup(void)
{
    if (InspectBackupFolder() != BackupFolder::Directory)
        return;
    // The record lets go of the backup first: a record that keeps a backup without its mark
    // would stop every later run.
    if (UPDTRecordBackupUsed(0) != 0)
        return;
    // A mark that a power loss brought back would make the next run keep this backup, of the
    // files from before this run, in place of the files this run leaves: the removal is synced.
    if (!updt::KeptBackup(UPDTBootBackupDir()).RemoveMark())
        VORLC_LOG(LOG_ERR, "fail to remove %s/%s [%m]", UPDTBootBackupDir(), updt::kCompleteMark);
}

int ZOVIBootInstallPatch(PATCH_INFO *pInfo, int count, int bSmallUpdate)
{
    if (!ValidRows(pInfo, count)) {
        BOOT_LOG_FN("parameter error");
        return -1;
    }
    // The version records gate the install: both must be readable.
    int result = 0;
    SYS_VERSION_INFO sys = {};
    if (UPDTGetSysVersionInfo("/", &sys, &result) != 0) {
        VORLC_LOG(LOG_ERR, "Failed to get sys (/) info");
        return result;
    }
    PATCH_VERSION_INFO patch = {};
    if (UPDTGetPatchVersionInfo(gszUpdaterDir, &patch, &result) != 0) {
        VORLC_LOG(LOG_ERR, "Failed to get patch (%s) info", gszUpdaterDir);
        return result;
    }
    if (!BootPartitionMounted(__func__))
        return -1;

    char szTmpList[256], szBootList[256];
    vorlc::FormatBounded(szTmpList, "/tmp/%s.tmp", CKSUM_LIST_NAME);
    vorlc::FormatBounded(szBootList, "%s/%s", kBootMount, CKSUM_LIST_NAME);
    // Every install collects its lines afresh.
    Command("/bin/rm -f %s", szTmpList).Run();

    for (int i = 0; i < count; ++i) {
        const PATCH_INFO &row = pInfo[i];
        if (row.fneedupdate != 1 || std::strcmp(row.part, CKSUM_LIST_NAME) == 0)
            continue;
        bool removal = IsRemoval(row.file);
        if (!bSmallUpdate && !removal) {
            // The lines whose path is the boot name: a line of another file that only contains
            // the name would make every verification of the boot partition fail.
            Path szWhat;
            vorlc::FormatBounded(szWhat, "%s in %s >> %s", row.part, CKSUM_LIST_NAME, szTmpList);
            if (updt::AppendCksumLines(CKSUM_LIST_NAME, row.part, szTmpList) <= 0) {
                VORLC_LOG(LOG_ERR, "Fail to get checksum. [%s]", szWhat);
                return -1;
            }
            VORLC_LOG(LOG_ERR, "checksum generated by [%s]", szWhat);
        }
        Path szTarget;
        const char *szName = removal ? row.file : row.part;
        bool done = vorlc::FormatBounded(szTarget, "%s/%s", kBootMount, szName);
        if (removal) {
            VORLC_LOG(LOG_ERR, "file [%s/%s] is being removed", kBootMount, row.file);
            done = done && Succeeded(Command("/bin/rm -f %s", szTarget).Run());
        } else {
            VORLC_LOG(LOG_ERR, "file [%s] is being copied to [%s]", row.file, kBootMount);
            done = done && Succeeded(Command("/bin/cp -f %s %s", row.file, szTarget).Run());
        }
        if (!done) {
            VORLC_LOG(LOG_ERR, "fail to install patch.");
            return -1;
        }
        VORLC_LOG(LOG_ERR, "file [%s/%s] process done.", kBootMount, szName);
    }

    if (!bSmallUpdate) {
        Command copy("/bin/cp -f %s %s", szTmpList, szBootList);
        int ret = copy.ok() ? UPDTExecute(copy.c_str()) : -1;
        if (ret < 0) {
            VORLC_LOG(LOG_ERR, "Cmd [%s] fail, ret = %d [%m]", copy.c_str(), ret);
            return -1;
        }
        VORLC_LOG(LOG_ERR, "checksum file updated by [%s]", copy.c_str());
    }
    int status = system("/bin/sync");
    if (!Succeeded(status)) {
        VORLC_LOG(LOG_ERR, "Cmd [%s] fail, ret = %d", "/bin/sync", status);
        return -1;
    }
    return 0;
}

int ZOVIBootRestorePatch(PATCH_INFO *pInfo, int count)
{
    if (!ValidRows(pInfo, count)) {
        BOOT_LOG_FN("parameter error");
        return -1;
    }
    if (!BootPartitionMounted(__func__))
        return -1;
    if (InspectBackupFolder() == BackupFolder::Refused)
        return -1;  // neither a user's file is brought in nor a boot file removed for want of one
    // Every row's copy is checked before the first boot file is written: a copy that is not the
    // one made (or no regular file, or reached through a link), a name the mark does not list, or
    // a mark that cannot be read leaves the boot partition as it is and the backup marked. Without
    // a mark, a copy is taken where there is one and a boot file without one goes, as before.
    updt::KeptBackup backup(UPDTBootBackupDir());
    std::vector<updt::KeptCopy> kept;
    updt::MarkForm form = ReadBootMark(backup, kept);
    if (form == updt::MarkForm::Garbled) {
        VORLC_LOG(LOG_ERR, "%s is no mark of a boot-file backup: nothing is restored",
                  backup.PathOf(updt::kCompleteMark).c_str());
        return -1;
    }
    struct Step {
        std::string part;
        bool skip = false;
        updt::KeptCopy copy;
        vorlc::UniqueFd fd;  // the copy, checked
    };
    std::vector<Step> steps;
    bool refused = false;
    ForEachSavedRow(pInfo, count, [&](const PATCH_INFO &row) {
        Step step;
        step.part = row.part;
        step.skip = row.fneedupdate != 1;
        if (refused || step.skip) {
            steps.push_back(std::move(step));
            return;
        }
        if (const updt::KeptCopy *listed = Listed(kept, row.part)) {
            step.copy = *listed;
        } else if (!kept.empty()) {
            VORLC_LOG(LOG_ERR, "%s lists no [%s]: nothing is restored", backup.PathOf(updt::kCompleteMark).c_str(),
                      row.part);
            refused = true;
            return;
        } else {
            struct stat st;
            step.copy.name = row.part;
            step.copy.absent = lstat(backup.PathOf(row.part).c_str(), &st) != 0 && errno == ENOENT;
        }
        if (!step.copy.absent && !(step.fd = backup.OpenCopy(step.copy))) {
            VORLC_LOG(LOG_ERR, "the copy %s is not the one made: nothing is restored [%m]",
                      backup.PathOf(row.part).c_str());
            refused = true;
            return;
        }
        steps.push_back(std::move(step));
    });
    if (refused)
        return -1;
    int result = 0;
    for (Step &step : steps) {
        if (step.skip) {
            VORLC_LOG(LOG_ERR, "Skip restoring [%s]", step.part.c_str());
            continue;
        }
        VORLC_LOG(LOG_ERR, "Restoring [%s]", step.part.c_str());
        Path szTarget;
        int status = -1;
        if (vorlc::FormatBounded(szTarget, "%s/%s", kBootMount, step.part.c_str())) {
            if (!step.copy.absent) {
                // Written in place, as the install wrote it, never through a link there; the bytes
                // written are the copy's own, checked again as they go.
                vorlc::UniqueFd target(vorlc::OpenRegularForWriting(szTarget, 0644));
                status = target && updt::KeptBackup::WriteBack(step.copy, step.fd.get(), target.get()) &&
                                 target.close() == 0
                             ? 0
                             : -1;
                VORLC_LOG(LOG_ERR, "Copying file [%s] as [%s], result[%d]", backup.PathOf(step.part).c_str(),
                          szTarget, status);
            } else {
                // Not there before the install: it goes.
                status = unlink(szTarget) == 0 || errno == ENOENT ? 0 : -1;
                VORLC_LOG(LOG_ERR, "Removing file [%s], result[%d]", szTarget, status);
            }
        }
        if (status != 0) {
            VORLC_LOG(LOG_ERR, "Restore [%s] fail, remove it from zoviboot", step.part.c_str());
            result = -1;
        }
    }
    // The boot partition is as the backup holds it: the run that made it has ended. The restored
    // files reach the device before the mark goes, so that a power cut never leaves them half
    // written with no backup marked to restore them from. The backup is let go only once the
    // staged set belongs with these files again (or its bringing back is on disk for any later run
    // to finish): until then the record keeps it, and every later run takes the boot images for
    // those of a run that did not end, never the staged set of that run for theirs.
    if (result == 0) {
        sync();
        if (UPDTBringBackStagedSet() == 0)
            UPDTEndBootBackup();
        else
            VORLC_LOG(LOG_ERR, "%s stays kept until the staged set is brought back", UPDTBootBackupDir());
    }
    return result;
}

int ZOVIBootVerifyPatch(const char *szDir)
{
    if (VORLCCksumVerify(szDir) == 0)
        return 0;
    BOOT_LOG_FN("fail to copy checksum file.");
    return -1;
}

int UPDTRestoreEmmcBootFiles(void)
{
    if (gEmmcPatchInfoCount <= 0)
        return 0;
    bool mountedHere = !MountedFrom(kBootMount, kEmmcBootDevice);
    if (mountedHere)
        UPDTMountEmmcBootPartition();
    if (!MountedFrom(kBootMount, kEmmcBootDevice)) {
        VORLC_LOG(LOG_ERR, "fail to mount %s on %s to restore the boot files", kEmmcBootDevice, kBootMount);
        return -1;
    }
    int result = ZOVIBootRestorePatch(gEmmcPatchInfo, gEmmcPatchInfoCount);
    if (mountedHere)
        UPDTUmount(kBootMount);
    return result;
}
