/*
 * Appends to an existing list the names of a directory's subdirectories and regular files,
 * optionally kept only when VORLCFileLineMatch accepts them against a pattern, and returns the
 * list's item count afterwards or -1.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>

#include "internal/bounded_format.h"
#include "internal/module.h"
#include "internal/unique_fd.h"
#include "vorlc/file.h"
#include "vorlc/list.h"

VORLC_MODULE("file_enum_dir");

int VORLCFileEnumDir(const char *dir, const char *pattern, SzList **plist, int flags)
{
    // The list must already exist, and the count returned includes any items it held before the
    // call.
    if (!dir || !plist || !*plist || flags < 0) {
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    vorlc::UniqueDir handle(opendir(dir));
    if (!handle) {
        VORLC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    // Asking for neither kind of entry means both are wanted.
    if (!(flags & (VORLC_ENUM_DIRS | VORLC_ENUM_FILES)))
        flags |= VORLC_ENUM_DIRS | VORLC_ENUM_FILES;

    while (struct dirent *entry = readdir(handle.get())) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        char szPath[4096];
        struct stat st;
        // An entry whose path does not fit, or that vanished, is passed over.
        if (!vorlc::FormatBounded(szPath, "%s/%s", dir, entry->d_name) || stat(szPath, &st) != 0)
            continue;
        // stat follows links, so a link to a directory counts as a directory and a dangling link
        // was already skipped above.
        bool wanted = ((flags & VORLC_ENUM_DIRS) && S_ISDIR(st.st_mode)) ||
                      ((flags & VORLC_ENUM_FILES) && S_ISREG(st.st_mode));
        // The flags also reach the matcher, so its caseless, prefix and suffix bits apply to the
        // name, and a name starting with '#' or ';' never passes a pattern.
        if (!wanted || (pattern && !VORLCFileLineMatch(entry->d_name, pattern, flags)))
            continue;
        VORLCListAppend(plist, entry->d_name);  // a failed append is passed over
    }
    return (*plist)->nItem;
}
