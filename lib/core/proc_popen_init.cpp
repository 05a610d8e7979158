// At load time, before the lock-file table's own handler: every forked child, however it was
// forked, starts with the stream list's spin lock free.
#include <pthread.h>

#include "internal/init_priority.h"
#include "vorlc/popen.h"

void VORLCProcPopenInit(void)
{
    pthread_atfork(nullptr, nullptr, VORLCProcPopenUnlock);
}

// The priority sits on a function of its own: GCC drops it from a function that a header has
// already declared without it.
__attribute__((constructor(VORLC_INIT_PRIORITY_POPEN))) static void PopenInitAtLoad(void)
{
    VORLCProcPopenInit();
}
