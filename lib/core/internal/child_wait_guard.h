// Makes the caller's children observable while it waits for one. With SA_NOCLDWAIT set, or SIGCHLD
// ignored, the system reaps children by itself and waitpid can only answer ECHILD: a child that
// failed would look like one that succeeded. For the guard's lifetime SA_NOCLDWAIT is cleared and
// an ignored SIGCHLD is set to default; afterwards both are put back on the then current action.
#pragma once

#include <signal.h>

namespace vorlc {

class ChildWaitGuard {
public:
    ChildWaitGuard()
    {
        struct sigaction sa;
        if (sigaction(SIGCHLD, nullptr, &sa) != 0)
            return;
        fNoChildWait_ = (sa.sa_flags & SA_NOCLDWAIT) != 0;
        fIgnored_ = !(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_IGN;
        if (!fNoChildWait_ && !fIgnored_)
            return;
        sa.sa_flags &= ~SA_NOCLDWAIT;
        if (fIgnored_)
            sa.sa_handler = SIG_DFL;
        sigaction(SIGCHLD, &sa, nullptr);
    }
    ~ChildWaitGuard()
    {
        if (!fNoChildWait_ && !fIgnored_)
            return;
        struct sigaction sa;
        if (sigaction(SIGCHLD, nullptr, &sa) != 0)
            return;
        if (fNoChildWait_)
            sa.sa_flags |= SA_NOCLDWAIT;
        if (fIgnored_) {
            sa.sa_flags &= ~SA_SIGINFO;
            sa.sa_handler = SIG_IGN;
        }
        sigaction(SIGCHLD, &sa, nullptr);
    }
    ChildWaitGuard(const ChildWaitGuard &) = delete;
    ChildWaitGuard &operator=(const ChildWaitGuard &) = delete;

private:
    bool fNoChildWait_ = false;
    bool fIgnored_ = false;
};

} // namespace vorlc
