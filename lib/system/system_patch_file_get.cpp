#include <dirent.h>

#include <cstring>

#include "internal/module.h"
#include "internal/unique_fd.h"
#include "vorlc/system.h"

VORLC_MODULE("lib/system/system_patch_file_get");

namespace {

// Files of the patch that the update stages or checks by itself.
const char gPatchFileExclude[5][64] = {
    "hda1.tgz", "indexdb.txz", "zovihdpack_img.txz", "checksum.zovi", "RedBoot.msys",
};

bool Excluded(const char *name)
{
    for (const auto &excluded : gPatchFileExclude)
        if (strcmp(name, excluded) == 0)
            return true;
    return false;
}

} // namespace

int VORLCSystemPatchFileGet(const char *dir, char *rgszPathInfo, int bytes, int *count)
{
    if (!dir || !rgszPathInfo || !count || bytes <= 0) {
        VORLC_LOG(LOG_ERR, "parameter cannot be NULL");
        return -1;
    }
    vorlc::UniqueDir handle(opendir(dir));
    if (!handle) {
        VORLC_LOG(LOG_ERR, "failed to open %s directory", dir);
        return -5;
    }
    *count = 0;
    const int slots = bytes / PATCH_FILE_SLOT;  // only whole slots are written
    while (struct dirent *entry = readdir(handle.get())) {
        if (entry->d_type != DT_REG || Excluded(entry->d_name))
            continue;
        // A name that does not fit a slot cannot be stored whole: no room for it either.
        if (*count >= slots || strlen(entry->d_name) >= PATCH_FILE_SLOT) {
            VORLC_LOG(LOG_ERR, "not enough space for rgszPathInfo[][]");
            return -7;
        }
        memcpy(rgszPathInfo + static_cast<size_t>(*count) * PATCH_FILE_SLOT, entry->d_name,
               strlen(entry->d_name) + 1);
        ++*count;
    }
    return 0;
}
