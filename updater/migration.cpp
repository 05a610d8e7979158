// The system-migration copy: the patch's own files, with their lines of the patch's checksum
// list, kept in "/.zovi/patch" of the system partition for a later migration.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/bounded_format.h"
#include "internal/module.h"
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

// Steps after the mount; true when the copy is complete.
bool CopyIntoRoot(char (&rgszPathInfo)[kSlots][PATCH_FILE_SLOT], int count)
{
    char szTarget[1024];
    vorlc::FormatBounded(szTarget, "%s%s", kRootMount, kTargetBelowRoot);
    struct statfs st;
    if (statfs(kRootMount, &st) != 0) {
        VORLC_LOG(LOG_ERR, "failed to statfs %s", kRootMount);
        VORLC_LOG(LOG_ERR, "not enough space for backup zovi image.");
        return false;
    }
    EstimateSpace(st, rgszPathInfo, count);

    char szCmd[1024];
    updt::FormatCommand(szCmd, "/bin/rm -rf %s", szTarget);
    if (int status = Shell(szCmd); status != 0)
        VORLC_LOG(LOG_ERR, "fail to clear zovi boot folder (%s). WEXITSTATUS()=%d", szTarget, status);
    updt::FormatCommand(szCmd, "/bin/mkdir -p %s", szTarget);
    if (int status = Shell(szCmd); status != 0) {
        VORLC_LOG(LOG_ERR, "fail to create zovi boot folder (%s). WEXITSTATUS()=%d", szTarget, status);
        VORLC_LOG(LOG_ERR, "fail to make zovi boot folder (%s).", szTarget);
        return false;
    }

    char szCollected[1024];
    vorlc::FormatBounded(szCollected, "/tmp/%s.recover", CKSUM_LIST_NAME);
    unlink(szCollected);
    for (int i = 0; i < count; ++i) {
        const char *szName = rgszPathInfo[i];
        // "--": a patch file whose name begins with "-" is a file, not an option of cp.
        if (VORLCProcExecl("/bin/cp", kCopyFlags, "-f", "--", szName, szTarget, static_cast<char *>(nullptr)) != 0) {
            VORLC_LOG(LOG_ERR, "fail to backup image files. file(%s), to path(%s)", szName, szTarget);
            VORLC_LOG(LOG_ERR, "fail to back up image to %s", szTarget);
            return false;
        }
        // The name is a fixed string for grep and one word for the shell, whatever it holds.
        int status = -1;
        if (updt::FormatCommand(szCmd, "/bin/grep -i -F -e %s %s >> %s", szName, CKSUM_LIST_NAME, szCollected))
            status = Shell(szCmd);
        if (status != 0) {
            VORLC_LOG(LOG_ERR, "failed to get checksum, file(%s), Error[%d]", szName, status);
            VORLC_LOG(LOG_ERR, "fail to back up image to %s", szTarget);
            return false;
        }
    }
    char szList[1024];
    vorlc::FormatBounded(szList, "%s/%s", szTarget, CKSUM_LIST_NAME);
    if (VORLCProcExecl("/bin/cp", kCopyFlags, "-af", szCollected, szList, static_cast<char *>(nullptr)) != 0) {
        VORLC_LOG(LOG_ERR, "failed to update recover patch checksum");
        VORLC_LOG(LOG_ERR, "fail to back up image to %s", szTarget);
        return false;
    }
    VORLC_LOG(LOG_ERR, "successfully backup image for System Migration in path (%s).", szTarget);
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
    char szDevPath[32] = {};
    ZOVIDiskSysDevicePathGet(szDevPath, sizeof(szDevPath));
    bool copied = false;
    if (UPDTMountRootPartition(szDevPath) != 0)
        VORLC_LOG(LOG_ERR, "fail to mount root partition at %s", kRootMount);
    else
        copied = CopyIntoRoot(rgszPathInfo, count);
    UPDTUmount(kRootMount);
    return copied ? 0 : -1;
}
