#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/module.h"
#include "internal/unique_fd.h"
#include "vorlc/file.h"

VORLC_MODULE("file_touch");

int VORLCFileTouch(const char *path)
{
    if (!path) {
        VORLC_LOG(LOG_ERR, "Bad parameters");
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (VORLCFileIsRegular(path))
        return 0;  // left as it is: neither truncated nor given a new time stamp
    // No O_TRUNC: a file made by someone else meanwhile keeps its content. O_NONBLOCK: a FIFO in
    // its place fails at once (or opens) instead of waiting for a reader.
    vorlc::UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    struct stat st;
    bool regular = fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
    if (!regular) {
        if (fd)
            errno = EEXIST;  // opened, but something other than a regular file is there
        VORLC_LOG(LOG_ERR, "file exist: %s, errno=%m", path);
        return -1;
    }
    return 0;
}
