#include <signal.h>

#include <cerrno>

#include "internal/module.h"
#include "vorlc/proc.h"

VORLC_MODULE("proc_is_alive");

int VORLCProcIsAlive(pid_t pid)
{
    // 0 and negative ids address process groups, not one process.
    if (pid <= 0)
        return 0;
    if (kill(pid, 0) == 0)
        return 1;
    // The process exists but belongs to someone else.
    return errno == EPERM ? 1 : 0;
}
