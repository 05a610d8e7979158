// The pre and post hooks: small actions compiled into the program that the appliance's update
// procedure runs before ("-k pre") and after ("-k post") an update, each gated by the installed
// build. Every action runs in a child of its own, so that only its effects on files and devices
// and its exit status reach the procedure.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/child_wait_guard.h"
#include "internal/module.h"
#include "updater.h"
#include "vorlc/file.h"
#include "vorlc/proc.h"

VORLC_MODULE("updater_hook");

namespace {

constexpr char kSysVersionPath[] = "/etc.defaults/VERSION";

// The installed build; 0 when it cannot be read, so that every entry runs.
int InstalledBuild()
{
    char szBuild[16] = {};
    int got = VORLCFileGetKeyValue(kSysVersionPath, "buildnumber", szBuild, sizeof(szBuild), 0);
    if (got < 0) {
        VORLC_LOG(LOG_ERR, "Failed to get buildnum from %s", kSysVersionPath);
        return 0;
    }
    if (got == 0)
        return 0;
    long long build = strtoll(szBuild, nullptr, 10);  // the leading digits count
    return static_cast<int>(build < INT_MIN ? INT_MIN : build > INT_MAX ? INT_MAX : build);
}

} // namespace

int UPDTHookNop(void)
{
    return 0;
}

const UPDT_HOOK gPreHooks[] = {
    {0, UPDTHookNop, UPDT_HOOK_HARD},
    {0, nullptr, 0},
};

const UPDT_HOOK gPostHooks[] = {
    {0, nullptr, 0},
};

int UPDTHookExecAction(int (*action)(void))
{
    // A SIGCHLD ignored by whoever started the procedure would let the system reap the child,
    // and its status would be lost.
    vorlc::ChildWaitGuard guard;
    pid_t pid = VORLCProcFork();
    if (pid < 0) {
        VORLC_LOG(LOG_ERR, "fork failed");
        return -1;
    }
    if (pid == 0)
        _exit(action ? action() : 0);  // no exit handlers, no flushing of the parent's streams

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            VORLC_LOG(LOG_ERR, "Failed to wait for hook action, err=%m");
            return -1;
        }
    }
    if (WIFSIGNALED(status)) {
        // An action that crashed has not succeeded: reported as a shell reports it.
        VORLC_LOG(LOG_ERR, "hook action ended by signal %d", WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

int UPDTHookRun(const UPDT_HOOK *pHook, int build)
{
    if (!pHook) {
        VORLC_LOG(LOG_ERR, "bad parameter");
        return -1;
    }
    if (pHook->version != 0) {
        // Compared unsigned, as the tables were always read.
        if (static_cast<unsigned>(pHook->version) < static_cast<unsigned>(build))
            return 0;
        VORLC_LOG(LOG_ERR, "execute hook action for version: %d", pHook->version);
    }
    int result = UPDTHookExecAction(pHook->action);
    if (result != 0)
        VORLC_LOG(LOG_ERR, "failed to execute action: %d", pHook->version);
    return result;
}

int UPDTWalkHooks(const UPDT_HOOK *pTable, int kind)
{
    int build = InstalledBuild();
    for (const UPDT_HOOK *pHook = pTable; pHook && pHook->action; ++pHook) {
        int result = UPDTHookRun(pHook, build);
        if (result == 0)
            continue;
        if (kind == 1) {
            if (pHook->type == UPDT_HOOK_HARD) {
                VORLC_LOG(LOG_ERR, "upgrade flow is interruptted by hard type pre-hook, err=%d", result);
                return result;
            }
        } else {
            VORLC_LOG(LOG_ERR, "post-hook of version %d failed, err=%d", pHook->version, result);
        }
    }
    return 0;
}

int UPDTExecuteHooks(int kind)
{
    return UPDTWalkHooks(kind == 1 ? gPreHooks : gPostHooks, kind);
}
