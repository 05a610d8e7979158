// Free space, for unprivileged users, of the file system that holds a path.
#include <sys/statfs.h>

#include "internal/module.h"
#include "vorlc/fs.h"

VORLC_MODULE("fs_get_fs_avail_size");

unsigned long long ZOVIFSGetFSAvailSize(const char *szPath)
{
    if (!szPath) {
        syslog(LOG_ERR, "%s(%d)bad parameter", kModule, __LINE__);
        return 0;
    }
    struct statfs64 st;
    if (statfs64(szPath, &st) != 0)
        return 0;
    return static_cast<unsigned long long>(st.f_bsize) * static_cast<unsigned long long>(st.f_bavail);
}
