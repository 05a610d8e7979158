#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

#include "internal/child_wait_guard.h"
#include "internal/module.h"
#include "vorlc/credential.h"
#include "vorlc/proc.h"

VORLC_MODULE("proc_execl");

namespace {

// In the child: builds {path, arguments..., NULL} and executes it. Never returns; 255 tells the
// parent that the program did not run.
[[noreturn]] void ExecChild(const char *szPath, int flags, va_list args)
{
    va_list count;
    va_copy(count, args);
    size_t cArgs = 0;
    while (va_arg(count, const char *))
        ++cArgs;
    va_end(count);

    auto **rgszArgv = static_cast<char **>(std::calloc(cArgs + 2, sizeof(char *)));
    if (!rgszArgv)
        _exit(255);
    rgszArgv[0] = const_cast<char *>(szPath);
    for (size_t i = 1; i <= cArgs; ++i)
        rgszArgv[i] = const_cast<char *>(va_arg(args, const char *));

    if (!(flags & PROC_EXEC_AS_OWNER) || DoResetCredentialsByExecutable(szPath, true))
        execv(szPath, rgszArgv);
    std::free(rgszArgv);
    _exit(255);
}

} // namespace

int VORLCProcExecl(const char *szPath, int flags, ...)
{
    // The child must stay observable: a child the system reaped by itself could not be told apart
    // from one that succeeded.
    vorlc::ChildWaitGuard guard;

    int pid = VORLCProcForkEx(flags);
    if (pid == 0) {
        va_list args;
        va_start(args, flags);
        ExecChild(szPath, flags, args);
    }

    if (flags & PROC_FORK_DETACH) {
        // The program runs on as an orphan; the caller learns only whether it was started.
        if (pid != 1) {
            VORLC_ERR_SET(ERR_CHILD_FAILED);
            return -1;
        }
        return 0;
    }
    if (pid < 0) {
        VORLC_ERR_SET(ERR_CHILD_FAILED);
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // ECHILD included: a child reaped by someone else left no status to go by.
        if (errno != EINTR) {
            VORLC_ERR_SET(ERR_CHILD_FAILED);
            return -1;
        }
    }
    if (!WIFEXITED(status)) {
        VORLC_ERR_SET(ERR_CHILD_FAILED);
        return -1;
    }
    return WEXITSTATUS(status);
}
