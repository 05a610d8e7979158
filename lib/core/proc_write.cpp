/*
 * Makes one write call through RetryInterrupted, where only -1 counts as failure; a short write is
 * returned as it is, not completed.
 */
#include <unistd.h>

#include "internal/module.h"
#include "internal/retry_io.h"
#include "vorlc/proc.h"

VORLC_MODULE("proc_write");

ssize_t VORLCProcWrite(int fd, const void *pBuffer, size_t count)
{
    if (fd < 0 || !pBuffer || count == 0) {
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    return vorlc::RetryInterrupted([&] { return write(fd, pBuffer, count); },
                                   [](ssize_t n) { return n == -1; });
}
