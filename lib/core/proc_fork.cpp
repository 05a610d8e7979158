#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "internal/child_wait_guard.h"
#include "internal/kept_descriptors.h"
#include "internal/module.h"
#include "vorlc/lock_table.h"
#include "vorlc/proc.h"

VORLC_MODULE("proc_fork");

namespace {

void KeepOnlyPath()
{
    // The value is copied first: clearing the environment may free the string getenv returned.
    const char *szPath = getenv("PATH");
    bool fHasPath = szPath != nullptr;
    std::string strPath = fHasPath ? szPath : "";
    clearenv();
    if (fHasPath)
        setenv("PATH", strPath.c_str(), 1);
}

void NullStdio()
{
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0)
        return;
    dup2(fd, STDIN_FILENO);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    if (fd > STDERR_FILENO)
        close(fd);
}

// Every descriptor from 3 up but the library's own that the child must go on holding.
void CloseFrom3()
{
    long maxFd = sysconf(_SC_OPEN_MAX);
    if (maxFd > 3)
        vorlc::CloseAllButKept(maxFd > INT_MAX ? INT_MAX : static_cast<int>(maxFd));
}

// Waits for the intermediate child of a detaching fork. The detached program counts as started
// only when that child exited normally with status 0.
int WaitForIntermediate(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : -1;
}

// The child's set-up, in the order the flags table gives; the results of the calls are not looked
// at, except for the detaching fork.
void SetUpChild(int flags)
{
    if (flags & PROC_FORK_NICE_ZERO)
        setpriority(PRIO_PROCESS, 0, 0);
    if (flags & PROC_FORK_PATH_ONLY)
        KeepOnlyPath();
    if (flags & (PROC_FORK_CLOSE_LOCKS | PROC_FORK_CLOSE_FDS))
        VORLCFileLockTableCloseAll();
    if (flags & PROC_FORK_NULL_STDIO)
        NullStdio();
    if (flags & PROC_FORK_CLOSE_FDS)
        CloseFrom3();
    if (flags & PROC_FORK_DETACH) {
        pid_t pid = fork();
        if (pid < 0) {
            VORLC_LOG(LOG_ERR, "Failed to fork(). errno=[%d/%m]", errno);
            _exit(255);
        }
        if (pid > 0)
            _exit(0);
        usleep(1);
    }
    if (flags & PROC_FORK_SETSID)
        setsid();
    if (flags & PROC_FORK_CHDIR_ROOT) {
        if (chdir("/") != 0) {
            // The program runs in the caller's directory then.
        }
    }
}

} // namespace

int VORLCProcForkEx(int flags)
{
    // Buffered output would otherwise be written once more by the child.
    fflush(nullptr);

    bool fDetach = (flags & PROC_FORK_DETACH) != 0;
    // Only needed when this call waits itself, for the intermediate child. A detached grandchild
    // leaves through the guard too, so it runs on with the caller's own SIGCHLD action.
    std::optional<vorlc::ChildWaitGuard> guard;
    if (fDetach)
        guard.emplace();

    pid_t pid = fork();
    if (pid < 0) {
        VORLC_ERR_SET(ERR_FORK_FAILED);
        return -1;
    }
    if (pid == 0) {
        SetUpChild(flags);
        return 0;
    }
    if (!fDetach)
        return pid;
    return WaitForIntermediate(pid);
}
