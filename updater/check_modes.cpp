// The check-only modes: a system on disk against a patch ("-d"), and the model identity check of
// a small update ("-r").
#include <strings.h>
#include <sys/stat.h>

#include <cstring>

#include "internal/bounded_format.h"
#include "internal/module.h"
#include "updater.h"
#include "vorlc/disk.h"
#include "vorlc/file.h"

VORLC_MODULE("updater");

namespace {

constexpr char kRootMount[] = "/tmpRoot";

// Mounts the system device at kRootMount, reads the installed version from it and the patch's
// version from gszVolume, then checks one against the other; it returns the error code those steps
// leave, and unmounting is left to the caller.
int CheckDisk()
{
    char szDevPath[32] = {};
    ZOVIDiskSysDevicePathGet(szDevPath, sizeof(szDevPath));
    if (UPDTMountRootPartition(szDevPath) != 0) {
        VORLC_LOG(LOG_ERR, "fail to mount root partition at %s", kRootMount);
        return UPDT_ERR_MOUNT_ROOT;
    }
    int result = 0;
    SYS_VERSION_INFO sys = {};
    if (UPDTGetSysVersionInfo(kRootMount, &sys, &result) != 0)
        return 0;  // the disk holds no readable system
    PATCH_VERSION_INFO patch = {};
    // Cleared again so that only a code the patch read sets is returned.
    result = 0;
    if (UPDTGetPatchVersionInfo(gszVolume, &patch, &result) != 0)
        return result;
    if (UPDTCheckVersion(&sys, &patch, 1, 1, &result) != 0)
        return result;
    return 0;
}

// Compares the running system's unique, read from "/", with the "unique" key of the updater
// directory's VERSION file, case-insensitively over at most 128 characters.
bool UniqueMatches()
{
    int ignored = 0;
    SYS_VERSION_INFO sys = {};
    if (UPDTGetSysVersionInfo("/", &sys, &ignored) != 0)
        return false;
    char szPath[4096] = {};
    struct stat st;
    if (!vorlc::FormatBounded(szPath, "%s/%s", gszUpdaterDir, "VERSION") || stat(szPath, &st) != 0 ||
        st.st_size <= 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IRUSR)) {
        VORLC_LOG(LOG_ERR, "the file [%s] is not exist", szPath);
        return false;
    }
    // The 128 compared characters plus the terminator.
    char szUnique[129] = {};
    if (VORLCFileGetKeyValue(szPath, "unique", szUnique, sizeof(szUnique), 0) <= 0) {
        VORLC_LOG(LOG_ERR, "Fail to Read Patch Unique");
        return false;
    }
    if (strncasecmp(sys.unique, szUnique, 128) != 0) {
        VORLC_LOG(LOG_ERR, "Org Unique = [%s], New Unique=[%s]", sys.unique, szUnique);
        return false;
    }
    return true;
}

} // namespace

int UPDTCheckDiskVersion(void)
{
    // Outside a network install it returns -1 before anything is mounted.
    if (!gIsNetInstall) {
        VORLC_LOG(LOG_ERR, "Bad parameters: is network install: %d", gIsNetInstall);
        return -1;
    }
    int result = CheckDisk();
    UPDTUmount(kRootMount);  // also after a failed mount
    return result;
}

int UPDTCheckSmallUpdateUnique(int *pResult)
{
    if (UniqueMatches())
        return 0;
    VORLC_LOG(LOG_ERR, "fail to analyze smallupdate Unique");
    // pResult may be null, and it is written only on a mismatch.
    if (pResult)
        *pResult = UPDT_ERR_UNIQUE;
    return -1;
}
