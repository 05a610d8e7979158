/*
 * Returns 1 only when path names a regular file, following symbolic links; null or a failed stat
 * gives 0.
 */
#include <sys/stat.h>

#include "vorlc/file.h"

int VORLCFileIsRegular(const char *path)
{
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}
