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
// A complete backup is marked by "zovib@ckup/.complete", which names the boot names it holds
// (a name without a copy: the file was not there). The mark stays until the run ends with the boot
// files written or restored; a later run that finds it has met the boot partition of a run that
// never ended (maybe half installed), so it keeps those copies instead of saving over them.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "cksum_lines.h"
#include "file_replace.h"
#include "internal/bounded_format.h"
#include "internal/module.h"
#include "internal/open_regular.h"
#include "internal/shell_quote.h"
#include "internal/unique_fd.h"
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
constexpr char kCompleteMark[] = ".complete";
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

// The boot names of a complete backup that a run which did not end left behind; empty when there
// is none.
std::set<std::string> ReadCompleteMark(const char *szMark)
{
    std::set<std::string> names;
    vorlc::UniqueFd fd(vorlc::OpenRegularForReading(szMark));
    vorlc::UniqueFile mark(fd ? fdopen(fd.get(), "r") : nullptr);
    if (!mark)
        return names;
    fd.release();
    char line[256];
    while (fgets(line, sizeof(line), mark.get())) {
        line[strcspn(line, "\n")] = '\0';
        if (*line)
            names.insert(line);
    }
    return names;
}

// Writes the mark over any earlier one, after the copies it vouches for reached the volume.
bool WriteCompleteMark(const char *szMark, const std::set<std::string> &names)
{
    sync();
    std::string text;
    for (const std::string &name : names)
        text += name + "\n";
    return updt::ReplaceFile(szMark, text) == updt::ReplaceStep::Done;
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
    Path szMark;
    if (!vorlc::FormatBounded(szMark, "%s/%s", UPDTBootBackupDir(), kCompleteMark)) {
        VORLC_LOG(LOG_ERR, "fail to backup images. %s", kCompleteMark);
        return -1;
    }
    std::set<std::string> saved = ReadCompleteMark(szMark);
    sBootBackupInherited = !saved.empty();
    if (!saved.empty())
        VORLC_LOG(LOG_ERR, "keeping the backup of a run that did not end in %s", UPDTBootBackupDir());
    bool failed = false;
    ForEachSavedRow(pInfo, count, [&](const PATCH_INFO &row) {
        if (failed || row.fneedupdate != 1 || saved.count(row.part))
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
            saved.insert(row.part);
            return;
        }
        // A file that is there but cannot be saved ends the backup: without its copy a restore
        // would remove it from the boot partition.
        Command copy("cp -f %s %s", szSource, szBackup);
        if (!Succeeded(copy.Run())) {
            VORLC_LOG(LOG_ERR, "fail to backup images. %s", copy.ok() ? copy.c_str() : szSource);
            unlink(szBackup);  // never leave a half copy for a restore to use
            failed = true;
            return;
        }
        saved.insert(row.part);
    });
    // Marked and recorded as kept before the first boot file is replaced: from then on the backup
    // is the only copy of the boot files as they were, for this run and any after it.
    if (!failed && (!WriteCompleteMark(szMark, saved) || UPDTRecordBackupKept(0) != 0)) {
        VORLC_LOG(LOG_ERR, "fail to backup images. %s", szMark);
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
    Path szMark;
    return updt::IsOwnDirectory(UPDTBootBackupDir()) &&
                   vorlc::FormatBounded(szMark, "%s/%s", UPDTBootBackupDir(), kCompleteMark) &&
                   !ReadCompleteMark(szMark).empty()
               ? 1
               : 0;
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
    if (!updt::RemoveMark(UPDTBootBackupDir(), kCompleteMark))
        VORLC_LOG(LOG_ERR, "fail to remove %s/%s [%m]", UPDTBootBackupDir(), kCompleteMark);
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
    int result = 0;
    ForEachSavedRow(pInfo, count, [&](const PATCH_INFO &row) {
        if (row.fneedupdate != 1) {
            VORLC_LOG(LOG_ERR, "Skip restoring [%s]", row.part);
            return;
        }
        VORLC_LOG(LOG_ERR, "Restoring [%s]", row.part);
        Path szBackup, szTarget;
        int status = -1;
        if (vorlc::FormatBounded(szBackup, "%s/%s", UPDTBootBackupDir(), row.part) &&
            vorlc::FormatBounded(szTarget, "%s/%s", kBootMount, row.part)) {
            if (access(szBackup, F_OK) == 0) {
                status = Command("/bin/cp -f %s %s", szBackup, szTarget).Run();
                VORLC_LOG(LOG_ERR, "Copying file [%s] as [%s], result[%d]", szBackup, szTarget, status);
            } else {
                // No copy: the file was not there before the install, so it goes.
                status = unlink(szTarget) == 0 || errno == ENOENT ? 0 : -1;
                VORLC_LOG(LOG_ERR, "Removing file [%s], result[%d]", szTarget, status);
            }
        }
        if (status != 0) {
            VORLC_LOG(LOG_ERR, "Restore [%s] fail, remove it from zoviboot", row.part);
            result = -1;
        }
    });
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
