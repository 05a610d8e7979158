// The update analysis: may this patch be installed here? Versions, model identity, room on the
// system partition and on an internal volume, and in a network install the system on the disk.
#include <fcntl.h>
#include <linux/fs.h>
#include <strings.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "check_rules.h"
#include "internal/bounded_format.h"
#include "internal/module.h"
#include "internal/unique_fd.h"
#include "updater.h"
#include "vorlc/capability.h"
#include "vorlc/disk.h"
#include "vorlc/file.h"
#include "vorlc/fs.h"
#include "vorlc/list.h"
#include "vorlc/volume.h"

VORLC_MODULE("updater");

namespace {

// Headroom in KB that the system partition must hold beyond the extract size: the check passes
// only while need + 10239 < size, so with 361431 KB a need of 351191 passes and 351192 fails.
constexpr long long kHeadroomKB = 10240;
// KB counted for the system partition when UPDTIsSysPartitionResizeable accepts its sector count,
// in place of the count itself.
constexpr long long kResizeableSizeKB = 361431;
// The start of "/dev/sda3" must lie beyond this value for the system partition to be counted as
// resizeable.
constexpr unsigned long long kResizeableStartAfter = 1333331;
constexpr char kRootMount[] = "/tmpRoot";
constexpr char kRaidDevice[] = "/dev/md0";

using ListPtr = std::unique_ptr<SzList, decltype(&VORLCListFree)>;

// The checks of the analysis up to the system on disk; the caller unmounts "/tmpRoot" after it.
int Analyze(int bIsNetInstall, PATCH_VERSION_INFO *pPatch)
{
    int result = 0;
    // The caller's record is cleared first, so fields the reader does not set stay zero even when
    // an early check returns.
    memset(pPatch, 0, sizeof(*pPatch));
    if (UPDTGetPatchVersionInfo(gszUpdaterDir, pPatch, &result) != 0)
        return result;
    if (!UPDTCheckSysPartitionSize(pPatch->extractsize)) {
        UPDTSetReason("System volume is insufficient to extract upgrade patch, please backup all files and restore "
                  "to factory default.");
        return UPDT_ERR_SPACE;
    }
    SYS_VERSION_INFO sys = {};
    if (UPDTGetSysVersionInfo("/", &sys, &result) != 0)
        return result;
    if (UPDTCheckVersion(&sys, pPatch, bIsNetInstall, 0, &result) != 0)
        return result;
    // The two unique strings are compared case-insensitively, over at most their first 128
    // characters.
    if (strncasecmp(sys.unique, pPatch->unique, 128) != 0) {
        VORLC_LOG(LOG_ERR, "Org Unique = [%s], New Unique=[%s]", sys.unique, pPatch->unique);
        return UPDT_ERR_UNIQUE;
    }
    // Only systems up to kLastBuildWithPackageChecks get the internal-volume room check.
    if (sys.buildnumber <= kLastBuildWithPackageChecks && CheckPackageSize(pPatch) != 0)
        return UPDT_ERR_SPACE;
    if (!bIsNetInstall)
        return 0;

    char szDevPath[32] = {};
    ZOVIDiskSysDevicePathGet(szDevPath, sizeof(szDevPath));
    if (UPDTMountRootPartition(szDevPath) != 0) {
        VORLC_LOG(LOG_ERR, "fail to mount root partition at %s", kRootMount);
        return UPDT_ERR_MOUNT_ROOT;
    }
    SYS_VERSION_INFO disk = {};
    if (UPDTGetSysVersionInfo(kRootMount, &disk, &result) != 0)
        return 0;  // no readable system on the disk: nothing to be newer than the patch
    if (UPDTCheckVersion(&disk, pPatch, bIsNetInstall, 1, &result) != 0)
        return result;
    return 0;
}

} // namespace

int UPDTAnalyzePatch(int bIsNetInstall, PATCH_VERSION_INFO *pPatch)
{
    if (!pPatch) {
        VORLC_LOG(LOG_ERR, "bad parameters");
        return UPDT_ERR_SPACE;
    }
    int result = Analyze(bIsNetInstall, pPatch);
    // In a net install the unmount is tried whatever Analyze returned, including when it stopped
    // before the mount.
    if (bIsNetInstall)
        UPDTUmount(kRootMount);
    return result;
}

int UPDTIsSysPartitionResizeable(long long llSectors)
{
    unsigned long long start = 0;
    unsigned int type = 0;
    if (RCPartitionConfigs(3, "/dev/sda", &start, &type) < 0) {
        VORLC_LOG(LOG_ERR, "RCPartitionConfigs(/dev/sda3) failed");
        return 0;
    }
    if (start <= kResizeableStartAfter) {
        VORLC_LOG(LOG_ERR, "System Partition is not resizeable. (%llu)", start);
        return 0;
    }
    return llSectors == 530082 || llSectors == 273042 ? 1 : 0;
}

int UPDTCheckSysPartitionSize(long long llNeedKB)
{
    uint32_t sizeKB = 0;  // an unsigned 32-bit number of KB, as the appliance measures it
    if (VORLCConfSupportRaid()) {
        vorlc::UniqueFd fd(open(kRaidDevice, O_RDONLY | O_CLOEXEC));
        if (!fd) {
            VORLC_LOG(LOG_ERR, "Failed to open [%s]", kRaidDevice);
            return 0;
        }
        uint64_t bytes = 0;
        if (ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) {
            VORLC_LOG(LOG_ERR, "Failed to ioctl get size [BLKGETSIZE64]");
            return 0;
        }
        // The size in bytes becomes KB, and is cut to 32 bits as sizeKB is.
        sizeKB = static_cast<uint32_t>(bytes >> 10);
    } else {
        unsigned long long start = 0;
        unsigned int type = 0;
        long long sectors = RCPartitionConfigs(1, "/dev/sda", &start, &type);
        if (sectors < 0) {
            VORLC_LOG(LOG_ERR, "RCPartitionConfigs(/dev/sda1) failed");
            return 0;
        }
        // Half the sector count is taken as KB; a count of 530082 is accepted here and so counts
        // as 361431 KB instead of 265041.
        sizeKB = UPDTIsSysPartitionResizeable(sectors) ? kResizeableSizeKB
                                                       : static_cast<uint32_t>(static_cast<uint64_t>(sectors) >> 1);
    }
    // need + 10239 < size, computed so that no need can overflow it.
    if (llNeedKB < static_cast<long long>(sizeKB) - (kHeadroomKB - 1))
        return 1;
    // Only the logged figure saturates at INT64_MAX; the check above cannot overflow.
    long long shown = llNeedKB > INT64_MAX - kHeadroomKB ? INT64_MAX : llNeedKB + kHeadroomKB;
    VORLC_LOG(LOG_ERR, "System Partition is not sufficient. (%lu < %lld)", static_cast<unsigned long>(sizeKB), shown);
    return 0;
}

unsigned long long UPDTPackageRoomNeed(const PATCH_VERSION_INFO *pPatch)
{
    long long size = pPatch ? pPatch->packageextractsize : 0;
    // A missing patch or a size of zero or less asks for no room. Otherwise twice the size is
    // asked, so 5000 gives 10000 KB.
    if (size <= 0)
        return 0;
    // An overflow would count as no room at all.
    return size > INT64_MAX / 2 ? UINT64_MAX : static_cast<unsigned long long>(size) * 2;
}

UPDT_ROOM UPDTFindPackageRoom(unsigned long long needKB, UPDT_ROOM_COUNTS *pCounts)
{
    UPDT_ROOM_COUNTS counts = {};
    // The lambda lets every return path still copy counts out to the caller.
    UPDT_ROOM room = [&] {
        ListPtr list(VORLCListAlloc(1024), &VORLCListFree);
        if (!list)
            return UPDT_ROOM_NO_LIST;
        FS_PATH_FILTER filter = {};
        filter.szPrefix = "/volume";
        filter.flags = FS_PATH_FILTER_READ_WRITE;
        // The enumerator takes the list by address and may replace it, so ownership leaves the
        // guard for the call and comes back after it.
        SzList *raw = list.release();
        int enumerated = ZOVIFSPathEnum(&filter, &raw);
        list.reset(raw);
        if (enumerated < 0)
            return UPDT_ROOM_NO_MOUNTS;
        counts.listed = list->nItem;
        for (int i = 0; i < list->nItem; ++i) {
            const char *szMount = VORLCListGet(list.get(), i);
            VOLUME_PATH_INFO info = {};
            ZOVIVolumePathParse(szMount, &info);
            if (info.volumeType != VOLUME_TYPE_INTERNAL) {
                ++counts.external;
                continue;
            }
            // A single internal volume whose free size, shifted down by 10, exceeds needKB
            // strictly is enough. Volumes after it are not looked at, so counts may cover only
            // part of the list.
            if ((ZOVIFSGetFSAvailSize(szMount) >> 10) > needKB)
                return UPDT_ROOM_FOUND;
        }
        // An empty list gives 0 == 0 and so ONLY_EXTERNAL, which CheckPackageSize accepts.
        return counts.external == counts.listed ? UPDT_ROOM_ONLY_EXTERNAL : UPDT_ROOM_MISSING;
    }();
    if (pCounts)
        *pCounts = counts;
    return room;
}

int CheckPackageSize(const PATCH_VERSION_INFO *pPatch)
{
    static const char kTest[] = "CheckPackageSize";
    unsigned long long needKB = UPDTPackageRoomNeed(pPatch);
    UPDT_ROOM_COUNTS counts = {};
    // A null patch is treated as having no list and fails with -1.
    UPDT_ROOM room = pPatch ? UPDTFindPackageRoom(needKB, &counts) : UPDT_ROOM_NO_LIST;
    switch (room) {
    case UPDT_ROOM_FOUND:
        VORLC_LOG(LOG_ERR, "[%s] Find [%d] internal volume, external volume count= [%d]", kTest, counts.listed,
                  counts.external);
        // A found volume and a list of only external volumes both pass with 0.
        [[fallthrough]];
    case UPDT_ROOM_ONLY_EXTERNAL:
        VORLC_LOG(LOG_ERR, "%s, err=%d", kTest, 0);
        return 0;
    case UPDT_ROOM_MISSING: {
        VORLC_LOG(LOG_ERR, "[%s] Find [%d] internal volume, external volume count= [%d]", kTest, counts.listed,
                  counts.external);
        char szReason[256];
        // The need is floored to whole MB and one is added, so needKB 10000 asks for 10.00 MB.
        double megabytes = static_cast<double>(needKB >> 10) + 1;
        vorlc::FormatBounded(szReason,
                             "Insufficient capacity for update. Please make sure the volume has at least %.2f "
                             "MB available.",
                             megabytes);
        UPDTSetReason(szReason);
        break;
    }
    case UPDT_ROOM_NO_MOUNTS:
        VORLC_LOG(LOG_ERR, "Failed to enumerate file system path, errno=%d \n", VORLCErrGet());
        break;
    case UPDT_ROOM_NO_LIST:
        break;
    }
    // Every case that breaks out of the switch ends here with -1.
    VORLC_LOG(LOG_ERR, "%s, err=%d", kTest, -1);
    return -1;
}
