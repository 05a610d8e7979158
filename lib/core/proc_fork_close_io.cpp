/*
 * Forks a child whose standard input, output and error are /dev/null; the parent gets the pid, the
 * child 0, and a failed fork gives -1.
 */
#include <fcntl.h>
#include <unistd.h>

#include "internal/module.h"
#include "vorlc/proc.h"

VORLC_MODULE("proc_fork_close_io");

pid_t VORLCProcFork(void)
{
    pid_t pid = fork();
    if (pid < 0) {
        VORLC_LOG(LOG_ERR, "fork error, errno=%m");
        VORLC_ERR_SET(ERR_FORK_FAILED);
        return -1;
    }
    if (pid == 0) {
        int fd = open("/dev/null", O_RDWR);
        if (fd >= 0) {
            dup2(fd, STDIN_FILENO);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            // When 0 to 2 were closed, /dev/null may land on one of them itself and must then stay
            // open.
            if (fd > STDERR_FILENO)
                close(fd);
        }
    }
    return pid;
}
