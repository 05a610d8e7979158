// A program of its own for the core library's load-time behaviour, which a test program cannot
// show about itself: the constructors' order against a program's own constructors, and what
// happens when the lock table's thread key cannot be created. Prints one "name=value" line per
// observation; the test reads them.
//   core_probe lock-table    (CORE_PROBE_EXHAUST_KEYS=1: no thread key is left for the library)
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/init_priority.h"
#include "vorlc/error.h"
#include "vorlc/lock_table.h"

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

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "lock-table") == 0)
        return LockTable();
    fprintf(stderr, "usage: core_probe lock-table\n");
    return 2;
}
