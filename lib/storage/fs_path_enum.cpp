// The list of mount points, filtered by a prefix and by read-write or read-only access.
#include <cstring>

#include "internal/module.h"
#include "internal/mount_table.h"
#include "vorlc/fs.h"

VORLC_MODULE("fs_path_enum");

namespace {

bool Passes(const FS_PATH_FILTER *pFilter, const mntent &line)
{
    if (!pFilter)
        return true;
    if (pFilter->szPrefix && std::strncmp(line.mnt_dir, pFilter->szPrefix, std::strlen(pFilter->szPrefix)) != 0)
        return false;
    if (pFilter->flags == 0)
        return true;
    const char *szOptions = line.mnt_opts ? line.mnt_opts : "";
    if (std::strncmp(szOptions, "ro", 2) == 0)
        return (pFilter->flags & FS_PATH_FILTER_READ_ONLY) != 0;
    if (std::strncmp(szOptions, "rw", 2) == 0)
        return (pFilter->flags & FS_PATH_FILTER_READ_WRITE) != 0;
    return false;
}

} // namespace

int ZOVIFSPathEnum(const FS_PATH_FILTER *pFilter, SzList **ppList)
{
    if (!ppList || !*ppList) {
        VORLC_LOG(LOG_DEBUG, "bad parameter");
        return -1;
    }
    vorlc::MountTable table;
    if (!table) {
        VORLC_LOG(LOG_DEBUG, "Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    while (const mntent *line = table.Next()) {
        if (!line->mnt_dir || (line->mnt_type && std::strcmp(line->mnt_type, "aufs") == 0))
            continue;
        if (!Passes(pFilter, *line))
            continue;
        // A list that silently lacks a mount point would be taken as complete.
        if (VORLCListAppend(ppList, line->mnt_dir) < 0)
            return -1;
    }
    return 0;
}
