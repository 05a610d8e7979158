// A program of its own for the core library's load-time behaviour, which a test program cannot
// show about itself: the constructors' order against a program's own constructors, and what
// happens when the lock table's thread key cannot be created. Prints one "name=value" line per
// observation; the test reads them.
//   core_probe lock-table    (CORE_PROBE_EXHAUST_KEYS=1: no thread key is left for the library)
//   core_probe fork-order    what a child handler between the library's two handlers finds
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/init_priority.h"
#include "vorlc/error.h"
#include "vorlc/lock_table.h"
#include "vorlc/popen.h"

namespace {

bool gTableBefore = false;     // the table was available before the library's constructor
bool gTableAfter = false;      // ... and right after it
int gChildHandlerSawOpen = -1; // in a child: lock files still open when a later handler ran

// Registered after the library's handler, so it runs after it in a child.
void LaterChildHandler()
{
    FILE_LOCK_TABLE *pTable = VORLCFileLockTableGet();
    gChildHandlerSawOpen = pTable && pTable->rgEntry[0].fp ? 1 : 0;
}

__attribute__((constructor(VORLC_INIT_PRIORITY_POPEN))) void BeforeLockTable()
{
    if (getenv("CORE_PROBE_EXHAUST_KEYS")) {
        pthread_key_t key;
        while (pthread_key_create(&key, nullptr) == 0) {
        }
    }
    // Only a look: must not create anything nor leave the library in a state it cannot use.
    gTableBefore = VORLCFileLockTableGet() != nullptr;
}

int gBetweenSawPopenFree = -1;  // in a child: the popen list's lock already released
int gBetweenSawLockOpen = -1;   // ... and the lock files not yet closed

// Runs in a child after the popen list's handler and before the lock table's: the list's lock
// must be free (else this waits until the alarm ends the child) and the lock files still open.
void BetweenChildHandler()
{
    alarm(2);
    VORLCProcPopenLock();
    VORLCProcPopenUnlock();
    alarm(0);
    gBetweenSawPopenFree = 1;
    FILE_LOCK_TABLE *pTable = VORLCFileLockTableGet();
    gBetweenSawLockOpen = pTable && pTable->rgEntry[0].fp ? 1 : 0;
}

__attribute__((constructor(VORLC_INIT_PRIORITY_POPEN + 1))) void BetweenPopenAndLockTable()
{
    pthread_atfork(nullptr, nullptr, BetweenChildHandler);
}

__attribute__((constructor(VORLC_INIT_PRIORITY_LOCK_TABLE + 1))) void AfterLockTable()
{
    gTableAfter = VORLCFileLockTableGet() != nullptr;
    pthread_atfork(nullptr, nullptr, LaterChildHandler);
}

int LockTable()
{
    printf("before=%d after=%d\n", gTableBefore, gTableAfter);
    FILE_LOCK_TABLE *pTable = VORLCFileLockTableGet();
    printf("get=%s code=0x%04X module=%s\n", pTable ? "table" : "null", VORLCErrGet(),
           VORLCErrGetFile() ? VORLCErrGetFile() : "");
    printf("closeall=%d\n", VORLCFileLockTableCloseAll());
    if (pTable) {
        pTable->rgEntry[0].fp = fopen("/dev/null", "r");
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            printf("child-handler-saw-open=%d\n", gChildHandlerSawOpen);
            fflush(stdout);
            _exit(0);
        }
        int status;
        waitpid(pid, &status, 0);
    }
    return 0;
}

// Forks while the popen list's lock is held and a lock file is open; the child reports what the
// handler between the library's two handlers found.
int ForkOrder()
{
    FILE_LOCK_TABLE *pTable = VORLCFileLockTableGet();
    if (!pTable)
        return 1;
    pTable->rgEntry[0].fp = fopen("/dev/null", "r");
    fflush(stdout);
    VORLCProcPopenLock();
    pid_t pid = fork();
    if (pid == 0) {
        printf("popen-free=%d lock-open=%d lock-closed-after=%d\n", gBetweenSawPopenFree, gBetweenSawLockOpen,
               pTable->rgEntry[0].fp ? 0 : 1);
        fflush(stdout);
        _exit(0);
    }
    VORLCProcPopenUnlock();
    int status = 0;
    waitpid(pid, &status, 0);
    printf("child=%s\n", WIFEXITED(status) ? "exited" : "killed");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "lock-table") == 0)
        return LockTable();
    if (argc == 2 && strcmp(argv[1], "fork-order") == 0)
        return ForkOrder();
    fprintf(stderr, "usage: core_probe lock-table|fork-order\n");
    return 2;
}
