// Records of mounted file systems for requested mount points, from the kernel's mount table and
// statfs of each mount point.
#include <sys/statfs.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal/bounded_format.h"
#include "internal/module.h"
#include "internal/mount_table.h"
#include "vorlc/fs.h"

VORLC_MODULE("fs_info_get");

namespace {

// The FS_TYPE code of a file system: by the table's type name first, then by the statfs magic.
// -1 for a magic this system does not know.
int FsTypeOf(const char *szType, uint32_t magic)
{
    if (szType && std::strcmp(szType, "ext4") == 0)
        return FS_TYPE_EXT4;
    if (szType && std::strcmp(szType, "fuse.glusterfs") == 0)
        return FS_TYPE_GLUSTERFS;
    switch (magic) {
    case 0x4D44: return FS_TYPE_FAT;
    case 0xEF53: return FS_TYPE_EXT3;
    case 0x01021994: return FS_TYPE_EXT3;  // tmpfs
    case 0x9123683E: return FS_TYPE_BTRFS;
    case 0x2FC12FC1: return FS_TYPE_ZFS;
    case 0x5346544E: return FS_TYPE_NTFS;
    case 0x65735546: return FS_TYPE_NTFS;  // FUSE
    case 0xFF534D42: return FS_TYPE_CIFS;
    case 0x482B: return FS_TYPE_HFSPLUS;
    case 0x9660: return FS_TYPE_ISO9660;
    case 0x15013346: return FS_TYPE_UDF;
    case 0x24051905: return FS_TYPE_UBIFS;
    case 0x61756673: return FS_TYPE_AUFS;
    case 0x6969: return FS_TYPE_NFS;
    case 0x2011BAB0: return FS_TYPE_EXFAT;
    default: return -1;
    }
}

int MountAccessOf(const char *szOptions)
{
    if (!szOptions)
        return FS_MOUNT_READ_WRITE;
    if (std::strncmp(szOptions, "ro", 2) == 0 || std::strstr(szOptions, "corrupt"))
        return FS_MOUNT_READ_ONLY;
    return FS_MOUNT_READ_WRITE;
}

enum class Made { kRecord, kNone, kNoMemory };

// Makes the record of mount point szPath from its table line into *ppInfo. kNone when the mount
// point cannot be examined, its file system is unknown, or a name does not fit the record (a cut
// mount point or device would describe another file system).
Made MakeRecord(const char *szPath, const mntent &line, FS_INFO **ppInfo)
{
    *ppInfo = nullptr;
    auto *pInfo = static_cast<FS_INFO *>(std::calloc(1, sizeof(FS_INFO)));
    if (!pInfo) {
        VORLC_LOG(LOG_ERR, "Failed to calloc for %s", szPath);
        VORLC_ERR_SET(ERR_OUT_OF_MEMORY);
        return Made::kNoMemory;
    }
    if (!vorlc::FormatBounded(pInfo->szMountPoint, "%s", szPath) ||
        !vorlc::FormatBounded(pInfo->szDevice, "%s", line.mnt_fsname ? line.mnt_fsname : "")) {
        std::free(pInfo);
        return Made::kNone;
    }
    pInfo->mountAccess = MountAccessOf(line.mnt_opts);
    struct statfs64 st;
    if (statfs64(pInfo->szMountPoint, &st) != 0) {
        VORLC_LOG(LOG_ERR, "Failed to statfs %s", pInfo->szMountPoint);
        std::free(pInfo);
        return Made::kNone;
    }
    auto blockSize = static_cast<unsigned long long>(st.f_bsize);
    pInfo->ullAvailBytes = blockSize * static_cast<unsigned long long>(st.f_bavail);
    pInfo->ullTotalBytes = blockSize * static_cast<unsigned long long>(st.f_blocks);
    pInfo->ullFreeInodes = static_cast<unsigned long long>(st.f_ffree);
    pInfo->ullTotalInodes = static_cast<unsigned long long>(st.f_files);
    pInfo->fsType = FsTypeOf(line.mnt_type, static_cast<uint32_t>(st.f_type));
    if (pInfo->fsType < 0) {
        std::free(pInfo);
        return Made::kNone;
    }
    *ppInfo = pInfo;
    return Made::kRecord;
}

void FreeAll(FS_INFO **rgpFSInfo, int nSlot)
{
    for (int i = 0; i < nSlot; ++i)
        std::free(rgpFSInfo[i]);
    std::free(rgpFSInfo);
}

} // namespace

int FSInfoGetAll(SzList *pList, FS_INFO ***prgpFSInfo)
{
    if (!pList || !prgpFSInfo) {
        VORLC_LOG(LOG_ERR, "null input found in FSInfoGetAll()");
        if (prgpFSInfo)
            *prgpFSInfo = nullptr;
        return -1;
    }
    *prgpFSInfo = nullptr;
    vorlc::MountTable table;
    if (!table) {
        VORLC_LOG(LOG_ERR, "Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    int nSlot = pList->nItem;
    // At least one slot, so that an empty list also gets a valid, empty array.
    auto **rgpFSInfo = static_cast<FS_INFO **>(
        std::calloc(static_cast<size_t>(std::max(nSlot, 1)), sizeof(FS_INFO *)));
    if (!rgpFSInfo) {
        VORLC_LOG(LOG_ERR, "Failed to calloc for FS_INFO pointer array");
        VORLC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    int lastFound = 0;
    while (const mntent *line = table.Next()) {
        if (!line->mnt_dir || (line->mnt_type && std::strcmp(line->mnt_type, "aufs") == 0))
            continue;
        // Circular search from the previous find: of a path listed twice, the copy at or after
        // that find gets the record.
        int found = -1;
        for (int k = 0; k < nSlot && found < 0; ++k) {
            int i = (lastFound + k) % nSlot;
            const char *szItem = VORLCListGet(pList, i);
            if (szItem && std::strcmp(szItem, line->mnt_dir) == 0)
                found = i;
        }
        if (found < 0)
            continue;
        lastFound = found;
        const char *szPath = VORLCListGet(pList, found);
        FS_INFO *pInfo = nullptr;
        Made made = MakeRecord(szPath, *line, &pInfo);
        if (made == Made::kNoMemory) {
            FreeAll(rgpFSInfo, nSlot);
            return -1;
        }
        // A mount point stacked again: the later line describes what the path shows now.
        std::free(rgpFSInfo[found]);
        rgpFSInfo[found] = pInfo;
    }
    int nRecord = 0;
    for (int i = 0; i < nSlot; ++i)
        nRecord += rgpFSInfo[i] != nullptr;
    *prgpFSInfo = rgpFSInfo;
    return nRecord;
}

int FSInfoGet(const char *szPath, FS_INFO **ppFSInfo)
{
    if (!szPath || !ppFSInfo) {
        VORLC_LOG(LOG_ERR, "bad parameter");
        return -1;
    }
    SzList *pList = VORLCListAlloc(1024);
    // Without the path in the list the answer would read "not mounted": a failure instead.
    if (pList && VORLCListAppend(&pList, szPath) < 0) {
        VORLCListFree(pList);
        return -1;
    }
    FS_INFO **rgpFSInfo = nullptr;
    int result = FSInfoGetAll(pList, &rgpFSInfo);
    if (rgpFSInfo)
        *ppFSInfo = rgpFSInfo[0];
    else
        VORLC_LOG(LOG_ERR, "FSInfoGetAll(): rgpFSInfo is NULL");
    VORLCListFree(pList);
    std::free(rgpFSInfo);
    return result;
}

void FSInfoFree(FS_INFO *pFSInfo)
{
    std::free(pFSInfo);
}
