// The library's popen: a program run without a shell, one end of a pipe on its chosen standard
// streams, and a process-wide list of open child streams.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "internal/child_wait_guard.h"
#include "internal/module.h"
#include "vorlc/credential.h"
#include "vorlc/popen.h"

VORLC_MODULE("proc_popen");

namespace {

// The open child streams, newest first, and the spin lock that guards the list.
POPEN_ENTRY *gPopenList = nullptr;
std::atomic<int> gPopenLock{0};

constexpr int kSpinsBeforeYield = 0x10000;

// A child stays waitable from its fork to its close (internal/child_wait_guard.h): the count of
// outstanding children is shared with process execution and guarded by gPopenLock.
void ReleaseChildrenWaitable()
{
    VORLCProcPopenLock();
    vorlc::child_wait::ReleaseLocked();
    VORLCProcPopenUnlock();
}

struct Mode {
    bool fRead = false;
    bool fCloseOnExec = false;  // e
    bool fAsOwner = false;      // p
    char stderrLetter = '\0';   // B or E, the later one
};

bool ParseMode(const char *szMode, Mode *pMode)
{
    bool fRead = false, fWrite = false;
    for (const char *p = szMode; *p; ++p) {
        switch (*p) {
        case 'r': fRead = true; break;
        case 'w': fWrite = true; break;
        case 'e': pMode->fCloseOnExec = true; break;
        case 'p': pMode->fAsOwner = true; break;
        case 'B':
        case 'E': pMode->stderrLetter = *p; break;
        default: return false;
        }
    }
    if (fRead == fWrite)
        return false;
    pMode->fRead = fRead;
    return true;
}

// In the child: makes the pipe's end the descriptor target. When it already is, only its
// close-on-exec flag is cleared, so that it survives exec.
void ConnectTo(int fd, int target)
{
    if (fd != target) {
        dup2(fd, target);
        return;
    }
    if (fcntl(fd, F_SETFD, 0) != 0)
        VORLC_LOG(LOG_ERR, "fcntl failed, %m");
}

[[noreturn]] void RunChild(const char *szPath, char *const argv[], const Mode &mode, int childEnd)
{
    if (mode.fRead) {
        if (mode.stderrLetter != 'E')
            ConnectTo(childEnd, STDOUT_FILENO);
        if (mode.stderrLetter != '\0')
            ConnectTo(childEnd, STDERR_FILENO);
    } else {
        ConnectTo(childEnd, STDIN_FILENO);
    }
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        if (!mode.fRead) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        } else {
            dup2(null, STDIN_FILENO);
            if (mode.stderrLetter == 'E')
                dup2(null, STDOUT_FILENO);
            if (mode.stderrLetter == '\0')
                dup2(null, STDERR_FILENO);
        }
        if (null > STDERR_FILENO)
            close(null);
    }
    // The siblings' streams are not this child's: a sibling must see end of file when the caller
    // closes its stream.
    for (POPEN_ENTRY *pEntry = gPopenList; pEntry; pEntry = pEntry->pNext) {
        int fd = fileno(pEntry->fp);
        if (fd > STDERR_FILENO)
            close(fd);
    }
    if (!mode.fAsOwner || DoResetCredentialsByExecutable(szPath, true))
        execv(szPath, argv);
    _exit(127);
}

} // namespace

void VORLCProcPopenLock(void)
{
    for (;;) {
        for (int i = 0; i < kSpinsBeforeYield; ++i) {
            if (gPopenLock.exchange(1, std::memory_order_acquire) == 0) {
                std::atomic_thread_fence(std::memory_order_seq_cst);
                return;
            }
        }
        sched_yield();
    }
}

void VORLCProcPopenUnlock(void)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    gPopenLock.store(0, std::memory_order_release);
}

FILE *VORLCProcPopenArgv(const char *szPath, const char *szMode, char *const argv[])
{
    Mode mode;
    if (!szPath || !szMode || !argv || !ParseMode(szMode, &mode)) {
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        VORLC_ERR_SET(ERR_ACCESS_FAILED);
        return nullptr;
    }
    int callerEnd = mode.fRead ? fds[0] : fds[1];
    int childEnd = mode.fRead ? fds[1] : fds[0];
    auto *pEntry = static_cast<POPEN_ENTRY *>(std::malloc(sizeof(POPEN_ENTRY)));
    if (!pEntry) {
        VORLC_ERR_SET(ERR_OUT_OF_MEMORY);
        close(fds[0]);
        close(fds[1]);
        return nullptr;
    }
    // Under the lock, so that no other thread changes the list while the child's copy is made.
    VORLCProcPopenLock();
    vorlc::child_wait::HoldLocked();
    pEntry->pid = fork();
    VORLCProcPopenUnlock();
    if (pEntry->pid == 0)
        RunChild(szPath, argv, mode, childEnd);

    close(childEnd);
    if (pEntry->pid < 0) {
        VORLC_ERR_SET(ERR_FORK_FAILED);
        ReleaseChildrenWaitable();
        close(callerEnd);
        std::free(pEntry);
        return nullptr;
    }
    if (!mode.fCloseOnExec && fcntl(callerEnd, F_SETFD, 0) != 0)
        VORLC_LOG(LOG_ERR, "fcntl failed, %m");
    pEntry->fp = fdopen(callerEnd, mode.fRead ? "r" : "w");
    if (!pEntry->fp) {
        VORLC_ERR_SET(ERR_OPEN_FAILED);
        close(callerEnd);
        // The child is running already: with its pipe closed it ends, and is not left behind.
        while (waitpid(pEntry->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        ReleaseChildrenWaitable();
        std::free(pEntry);
        return nullptr;
    }
    VORLCProcPopenLock();
    pEntry->pNext = gPopenList;
    gPopenList = pEntry;
    VORLCProcPopenUnlock();
    return pEntry->fp;
}

FILE *VORLCProcPopen(const char *szPath, const char *szMode, ...)
{
    if (!szPath || !szMode) {
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    va_list ap;
    va_start(ap, szMode);
    size_t count = 0;
    while (va_arg(ap, const char *))
        ++count;
    va_end(ap);

    auto **argv = static_cast<char **>(std::malloc((count + 2) * sizeof(char *)));
    if (!argv) {
        VORLC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    argv[0] = const_cast<char *>(szPath);
    va_start(ap, szMode);
    for (size_t i = 1; i <= count; ++i)
        argv[i] = const_cast<char *>(va_arg(ap, const char *));
    va_end(ap);
    argv[count + 1] = nullptr;
    FILE *fp = VORLCProcPopenArgv(szPath, szMode, argv);
    std::free(argv);
    return fp;
}

int VORLCProcPclose(FILE *fp)
{
    if (!fp) {
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    pid_t pid = -1;
    VORLCProcPopenLock();
    for (POPEN_ENTRY **ppLink = &gPopenList; *ppLink; ppLink = &(*ppLink)->pNext) {
        if ((*ppLink)->fp != fp)
            continue;
        POPEN_ENTRY *pEntry = *ppLink;
        fclose(fp);
        *ppLink = pEntry->pNext;
        pid = pEntry->pid;
        std::free(pEntry);
        break;
    }
    VORLCProcPopenUnlock();
    if (pid < 0) {
        VORLC_ERR_SET(ERR_NOT_LIBRARY_POPEN);
        return -1;
    }
    int status = 0;
    int rc;
    while ((rc = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    ReleaseChildrenWaitable();
    if (rc < 0) {
        // Also when someone else reaped the child (ECHILD): its status is unknown, and a child
        // that failed must not pass for one that succeeded.
        VORLC_ERR_SET(ERR_NOT_LIBRARY_POPEN);
        return -1;
    }
    return status;
}
