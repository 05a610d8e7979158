#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/module.h"
#include "internal/unique_fd.h"

VORLC_MODULE("error_log_set");

// True when fsync's failure only means the file cannot be synced at all (a character device or
// a pipe); those lines have still been handed over in full.
static bool SyncNotSupported(int fd)
{
    struct stat st;
    return (errno == EINVAL || errno == EROFS) && fstat(fd, &st) == 0 && !S_ISREG(st.st_mode);
}

int VORLCErrorLogSet(const char *path, const char *text)
{
    if (!path || !text) {
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    vorlc::UniqueFile file(fopen(path, "a+"));
    if (!file) {
        VORLC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    if (fprintf(file.get(), "%s", text) < 0 || fputc('\n', file.get()) == EOF) {
        VORLC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    // The line counts only once it has reached the file: a failed flush, sync or close is a
    // failure of the call, so a full log file does not pass for a written line.
    if (fflush(file.get()) == EOF) {
        VORLC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    int fd = fileno(file.get());
    if (fsync(fd) != 0 && !SyncNotSupported(fd)) {
        VORLC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    if (file.close() == EOF) {
        VORLC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    return 0;
}
