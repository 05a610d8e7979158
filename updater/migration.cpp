// The system-migration copy: the patch's own files, with their lines of the patch's checksum
// list, kept in "/.zovi/patch" of the system partition for a later migration.
//
// The new copy is made beside the old one ("/.zovi/patch.new") and takes its place only when it
// is complete; the old copy waits as "/.zovi/patch.old" until the run ends, and comes back when
// the run fails. The live name "/.zovi/patch" never holds a part of a copy: a copy leaves it by a
// rename to "patch.new", the name every copy clears first, before it is removed there, and a copy
// takes it whole by a rename.
//
// The old copy goes with the system it belongs to. A run that records its outcome ends the copy
// while its record still tells the outcome; a run without a record ends it before its staged set
// ends. A later run that finds the record of a run that ended with the new boot images, or ends at
// its start the staged set of a run that did not end, drops a "patch.old" still there: the copy in
// place belongs with that set. Any other "patch.old" a later run finds belongs to a run that never
// ended: it is put back before anything else.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "cksum_lines.h"
#include "file_replace.h"
#include "internal/bounded_format.h"
#include "internal/module.h"
#include "internal/unique_fd.h"
#include "shell_command.h"
#include "updater.h"
#include "vorlc/cksum.h"
#include "vorlc/disk.h"
#include "vorlc/proc.h"
#include "vorlc/system.h"

VORLC_MODULE("updater");

namespace {

constexpr char kRootMount[] = "/tmpRoot";
constexpr char kTargetBelowRoot[] = "/.zovi/patch";
constexpr int kSlots = 32;
constexpr int kCopyFlags = 0xAB;  // as VORLCProcExec, but in the updater directory

// This run's new copy took the place of the old one, which waits beside it for the run's end.
bool sOldCopyAside = false;

// The copy, the new copy being made and the old copy set aside, below the mounted "/tmpRoot".
struct CopyPaths {
    char szTarget[1024];
    char szNew[1024];
    char szOld[1024];
    CopyPaths()
    {
        vorlc::FormatBounded(szTarget, "%s%s", kRootMount, kTargetBelowRoot);
        vorlc::FormatBounded(szNew, "%s%s.new", kRootMount, kTargetBelowRoot);
        vorlc::FormatBounded(szOld, "%s%s.old", kRootMount, kTargetBelowRoot);
    }
};

bool Exists(const char *szPath)
{
    struct stat st;
    return lstat(szPath, &st) == 0;
}

// Removes a tree; true when it is gone.
bool RemoveTree(const char *szPath)
{
    if (VORLCProcExecl("/bin/rm", kCopyFlags, "-rf", "--", szPath, static_cast<char *>(nullptr)) != 0 ||
        Exists(szPath)) {
        VORLC_LOG(LOG_ERR, "fail to remove %s", szPath);
        return false;
    }
    return true;
}

// Syncs the folder of the copies after a rename there: a later run relies on the names (a copy
// set aside as "patch.old" is put back as the copy by the next one). False (logged) when it could
// not.
bool SyncCopyNames(const CopyPaths &paths)
{
    if (updt::SyncDirectoryOf(paths.szTarget))
        return true;
    VORLC_LOG(LOG_ERR, "fail to sync the directory of %s [%m]", paths.szTarget);
    return false;
}

// Puts the old copy back in the place of the copy; true when the copy is as it was, on disk. The
// copy in place is renamed out of the live name before it is removed, and the old copy takes the
// name before that removal: a removal cut short leaves a part only where no run takes it for a
// copy.
bool PutOldCopyBack(const CopyPaths &paths)
{
    if (Exists(paths.szTarget)) {
        if (!RemoveTree(paths.szNew))
            return false;
        if (rename(paths.szTarget, paths.szNew) != 0) {
            VORLC_LOG(LOG_ERR, "fail to set %s aside [%m]", paths.szTarget);
            return false;
        }
        if (!SyncCopyNames(paths))
            return false;
    }
    if (Exists(paths.szOld)) {
        if (rename(paths.szOld, paths.szTarget) != 0) {
            VORLC_LOG(LOG_ERR, "fail to put %s back as %s [%m]", paths.szOld, paths.szTarget);
            return false;
        }
        if (!SyncCopyNames(paths))
            return false;
    }
    return RemoveTree(paths.szNew);
}

// Drops the old copy set aside, the copy in place being final; true when it is gone. It takes the
// name that every copy clears first before it is removed: a removal cut short never leaves a part
// of it that a later run would put back as the copy from before.
bool DropOldCopy(const CopyPaths &paths)
{
    if (Exists(paths.szOld) &&
        (!RemoveTree(paths.szNew) || rename(paths.szOld, paths.szNew) != 0 || !SyncCopyNames(paths))) {
        VORLC_LOG(LOG_ERR, "fail to remove %s [%m]", paths.szOld);
        return false;
    }
    return RemoveTree(paths.szNew);
}

// Mounts the system partition on "/tmpRoot"; logged when it fails.
bool MountRoot()
{
    char szDevPath[32] = {};
    ZOVIDiskSysDevicePathGet(szDevPath, sizeof(szDevPath));
    if (UPDTMountRootPartition(szDevPath) != 0) {
        VORLC_LOG(LOG_ERR, "fail to mount root partition at %s", kRootMount);
        return false;
    }
    return true;
}

// system() of a command line; its exit status, or -1 when it did not exit normally.
int Shell(const char *szCmd)
{
    int status = system(szCmd);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Logs when the system partition is likely too small for the files; the copy goes on anyway.
void EstimateSpace(const struct statfs &st, char (&rgszPathInfo)[kSlots][PATCH_FILE_SLOT], int count)
{
    long long free = static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_bsize);
    for (int i = 0; i < count; ++i) {
        struct stat file;
        if (stat(rgszPathInfo[i], &file) != 0) {
            VORLC_LOG(LOG_ERR, "can't stat file %s", rgszPathInfo[i]);
            return;
        }
        free -= static_cast<long long>(file.st_blocks) * 512;
    }
    if (free < 0)
        VORLC_LOG(LOG_ERR, "not enough space.");
}

// Copies the listed files and their checksum lines into the empty directory szDir; true when
// every file and the list are there.
bool FillNewCopy(char (&rgszPathInfo)[kSlots][PATCH_FILE_SLOT], int count, const char *szDir)
{
    char szCollected[1024];
    vorlc::FormatBounded(szCollected, "/tmp/%s.recover", CKSUM_LIST_NAME);
    unlink(szCollected);
    for (int i = 0; i < count; ++i) {
        const char *szName = rgszPathInfo[i];
        // "--": a patch file whose name begins with "-" is a file, not an option of cp.
        if (VORLCProcExecl("/bin/cp", kCopyFlags, "-f", "--", szName, szDir, static_cast<char *>(nullptr)) != 0) {
            VORLC_LOG(LOG_ERR, "fail to backup image files. file(%s), to path(%s)", szName, szDir);
            return false;
        }
        // The lines that the verifier of the copy takes for the file; the error as grep would
        // report it, 1 when there is none, 2 when the list cannot be read.
        int found = updt::AppendCksumLines(CKSUM_LIST_NAME, szName, szCollected);
        if (found <= 0) {
            VORLC_LOG(LOG_ERR, "failed to get checksum, file(%s), Error[%d]", szName, found < 0 ? 2 : 1);
            return false;
        }
    }
    char szList[1024];
    vorlc::FormatBounded(szList, "%s/%s", szDir, CKSUM_LIST_NAME);
    if (VORLCProcExecl("/bin/cp", kCopyFlags, "-af", szCollected, szList, static_cast<char *>(nullptr)) != 0) {
        VORLC_LOG(LOG_ERR, "failed to update recover patch checksum");
        return false;
    }
    return true;
}

// Steps after the mount; true when the new copy is in place.
bool CopyIntoRoot(char (&rgszPathInfo)[kSlots][PATCH_FILE_SLOT], int count)
{
    CopyPaths paths;
    struct statfs st;
    if (statfs(kRootMount, &st) != 0) {
        VORLC_LOG(LOG_ERR, "failed to statfs %s", kRootMount);
        VORLC_LOG(LOG_ERR, "not enough space for backup zovi image.");
        return false;
    }
    EstimateSpace(st, rgszPathInfo, count);

    // A run that never ended left its old copy aside: that is the copy as it was.
    if (Exists(paths.szOld)) {
        VORLC_LOG(LOG_ERR, "putting back %s, left by a run that did not end", paths.szOld);
        if (!PutOldCopyBack(paths))
            return false;
    }

    char szCmd[1024];
    updt::FormatCommand(szCmd, "/bin/rm -rf %s", paths.szNew);
    if (int status = Shell(szCmd); status != 0)
        VORLC_LOG(LOG_ERR, "fail to clear zovi boot folder (%s). WEXITSTATUS()=%d", paths.szNew, status);
    updt::FormatCommand(szCmd, "/bin/mkdir -p %s", paths.szNew);
    if (int status = Shell(szCmd); status != 0) {
        VORLC_LOG(LOG_ERR, "fail to create zovi boot folder (%s). WEXITSTATUS()=%d", paths.szNew, status);
        VORLC_LOG(LOG_ERR, "fail to make zovi boot folder (%s).", paths.szNew);
        return false;
    }

    // The new copy reaches the disk before it takes the place of the old one.
    bool complete = FillNewCopy(rgszPathInfo, count, paths.szNew);
    if (complete) {
        vorlc::UniqueFd root(open(kRootMount, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        complete = root && syncfs(root.get()) == 0;
        if (!complete)
            VORLC_LOG(LOG_ERR, "fail to sync %s [%m]", kRootMount);
    }
    // Each rename is on disk before the next step relies on it.
    bool renamed = false;
    if (complete && Exists(paths.szTarget)) {
        if (rename(paths.szTarget, paths.szOld) != 0) {
            VORLC_LOG(LOG_ERR, "fail to set %s aside [%m]", paths.szTarget);
            complete = false;
        } else {
            renamed = true;
            complete = SyncCopyNames(paths);
        }
    }
    if (complete) {
        if (rename(paths.szNew, paths.szTarget) != 0) {
            VORLC_LOG(LOG_ERR, "fail to move %s to %s [%m]", paths.szNew, paths.szTarget);
            complete = false;
        } else {
            renamed = true;
            complete = SyncCopyNames(paths);
        }
    }
    if (!complete) {
        VORLC_LOG(LOG_ERR, "fail to back up image to %s", paths.szTarget);
        // The old copy goes back in its place, a new one that took it removed.
        if (renamed)
            PutOldCopyBack(paths);
        RemoveTree(paths.szNew);
        return false;
    }
    sOldCopyAside = true;
    VORLC_LOG(LOG_ERR, "successfully backup image for System Migration in path (%s).", paths.szTarget);
    return true;
}

} // namespace

int UPDTBackupImageForMigration(void)
{
    char rgszPathInfo[kSlots][PATCH_FILE_SLOT] = {};
    int count = 0;
    if (VORLCSystemPatchFileGet(".", rgszPathInfo[0], sizeof(rgszPathInfo), &count) < 0) {
        VORLC_LOG(LOG_ERR, "fail to get system patch file names");
        return -1;
    }
    sOldCopyAside = false;
    bool copied = MountRoot() && CopyIntoRoot(rgszPathInfo, count);
    UPDTUmount(kRootMount);
    return copied ? 0 : -1;
}

uint64_t UPDTMigrationCopySize(void)
{
    char rgszPathInfo[kSlots][PATCH_FILE_SLOT] = {};
    int count = 0;
    if (VORLCSystemPatchFileGet(".", rgszPathInfo[0], sizeof(rgszPathInfo), &count) < 0)
        return 0;
    uint64_t size = 0;
    for (int i = 0; i < count; ++i) {
        struct stat st;
        if (stat(rgszPathInfo[i], &st) == 0)
            size += static_cast<uint64_t>(st.st_size);
    }
    return size;
}

int UPDTEndMigrationCopy(int bRunSucceeded)
{
    if (!sOldCopyAside)
        return 0;
    bool settled = MountRoot();
    if (settled) {
        CopyPaths paths;
        if (bRunSucceeded) {
            settled = DropOldCopy(paths);
        } else {
            settled = PutOldCopyBack(paths);
            if (settled)
                VORLC_LOG(LOG_ERR, "the run failed: %s is as it was before the run", paths.szTarget);
        }
    }
    UPDTUmount(kRootMount);
    // What is left undone is settled by a later run (see above): dropped after a run that ended,
    // else put back by the next copy before anything else.
    sOldCopyAside = false;
    return settled ? 0 : -1;
}

int UPDTSettleMigrationCopyAside(int bNew)
{
    // This run's own old copy is settled as its run ends.
    if (sOldCopyAside)
        return UPDTEndMigrationCopy(bNew);
    CopyPaths paths;
    bool settled = MountRoot();
    if (settled && Exists(paths.szOld)) {
        if (bNew) {
            VORLC_LOG(LOG_ERR, "dropping %s, left by a run that ended with the copy in place", paths.szOld);
            settled = DropOldCopy(paths);
        } else {
            VORLC_LOG(LOG_ERR, "putting back %s: the run that set it aside was rolled back", paths.szOld);
            settled = PutOldCopyBack(paths);
        }
    }
    UPDTUmount(kRootMount);
    return settled ? 0 : -1;
}
