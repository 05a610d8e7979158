/*
 * Runs a program with up to four arguments in its own session, from the root directory, with only
 * PATH in its environment and null standard streams, and waits for its exit status or -1.
 */
#include "internal/module.h"
#include "vorlc/proc.h"

VORLC_MODULE("proc_exec");

int VORLCProcExec(const char *szPath, const char *szArg1, const char *szArg2, const char *szArg3,
                  const char *szArg4)
{
    // The first NULL ends the arguments that reach the program.
    return VORLCProcExecl(szPath,
                          PROC_FORK_NICE_ZERO | PROC_FORK_SETSID | PROC_FORK_CHDIR_ROOT | PROC_FORK_PATH_ONLY |
                              PROC_FORK_CLOSE_LOCKS | PROC_FORK_NULL_STDIO,
                          szArg1, szArg2, szArg3, szArg4, static_cast<const char *>(nullptr));
}
