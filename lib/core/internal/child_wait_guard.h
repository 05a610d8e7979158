// Keeps the library's children waitable while it waits for them. With SA_NOCLDWAIT set, or
// SIGCHLD ignored, the system reaps children by itself and waitpid can only answer ECHILD: a child
// that failed would look like one that succeeded. While any child of the library's streams or
// process execution is outstanding, SA_NOCLDWAIT is cleared and an ignored SIGCHLD set to default.
//
// One process-wide count, guarded by the stream list's spin lock (free in every forked child),
// covers every place that guards, in every thread: the first hold sets the caller's action aside,
// the last release puts it back, and only while the action is still the one the guard set, so a
// handler that the caller installed meanwhile stays. The caller's own children that ended
// meanwhile are reaped then, as the system would have reaped them: a caller that ignores SIGCHLD
// can never wait for them.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vorlc/popen.h"

namespace vorlc {

namespace child_wait {

struct State {
    int holds = 0;                  // outstanding children of the library, in every thread
    pid_t owner = 0;                // the process whose holds these are
    bool setAside = false;          // the caller's action was replaced by the first hold
    struct sigaction callers = {};  // the action found by the first hold
    struct sigaction ours = {};     // the action it installed, as the system reports it
};
inline State gState;

inline bool SameAction(const struct sigaction &a, const struct sigaction &b)
{
    return a.sa_handler == b.sa_handler && a.sa_flags == b.sa_flags;
}

// Puts the caller's action back when it is still ours, then reaps what it would have reaped.
inline void PutBackLocked()
{
    if (!gState.setAside)
        return;
    gState.setAside = false;
    struct sigaction now;
    if (sigaction(SIGCHLD, nullptr, &now) != 0 || !SameAction(now, gState.ours))
        return;
    if (sigaction(SIGCHLD, &gState.callers, nullptr) != 0)
        return;
    // No child of the library is outstanding now: every child still to be reaped is the
    // caller's own.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// A forked child inherits its parent's count and set-aside action, not the parent's children:
// it starts with no holds and the caller's action back.
inline void AdoptLocked()
{
    if (gState.owner == getpid())
        return;
    gState.holds = 0;
    gState.owner = getpid();
    PutBackLocked();
}

// With the stream list's lock held: one more outstanding child.
inline void HoldLocked()
{
    AdoptLocked();
    if (gState.holds++ > 0)
        return;
    struct sigaction sa;
    if (sigaction(SIGCHLD, nullptr, &sa) != 0)
        return;
    bool noChildWait = (sa.sa_flags & SA_NOCLDWAIT) != 0;
    // SIG_IGN set through sa_sigaction (with SA_SIGINFO) is the same value in the same place, and
    // the system ignores the signal just the same.
    bool ignored = sa.sa_handler == SIG_IGN;
    if (!noChildWait && !ignored)
        return;
    gState.callers = sa;
    sa.sa_flags &= ~SA_NOCLDWAIT;
    if (ignored)
        sa.sa_handler = SIG_DFL;
    if (sigaction(SIGCHLD, &sa, nullptr) != 0 || sigaction(SIGCHLD, nullptr, &gState.ours) != 0)
        return;
    gState.setAside = true;
}

// With the stream list's lock held: one outstanding child fewer.
inline void ReleaseLocked()
{
    // A detached child leaving the guard its parent took gets the caller's action back.
    AdoptLocked();
    if (gState.holds == 0 || --gState.holds > 0)
        return;
    PutBackLocked();
}

} // namespace child_wait

// Holds children waitable for the guard's lifetime (process execution).
class ChildWaitGuard {
public:
    ChildWaitGuard()
    {
        VORLCProcPopenLock();
        child_wait::HoldLocked();
        VORLCProcPopenUnlock();
    }
    ~ChildWaitGuard()
    {
        VORLCProcPopenLock();
        child_wait::ReleaseLocked();
        VORLCProcPopenUnlock();
    }
    ChildWaitGuard(const ChildWaitGuard &) = delete;
    ChildWaitGuard &operator=(const ChildWaitGuard &) = delete;
};

} // namespace vorlc
