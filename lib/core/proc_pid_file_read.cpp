#include <climits>
#include <cstdio>

#include "internal/module.h"
#include "internal/unique_fd.h"
#include "vorlc/proc.h"

VORLC_MODULE("proc_pid_file_read");

int VORLCProcPidFileRead(const char *szPath)
{
    if (!szPath)
        return -1;
    vorlc::UniqueFile file(fopen(szPath, "r"));
    if (!file)
        return -1;
    unsigned int pid = 0;
    if (fscanf(file.get(), "%u\n", &pid) != 1)
        return 0;
    // No pid lies above the int range; such a number (also a negative one, which %u wraps) is
    // no pid at all.
    return pid <= INT_MAX ? static_cast<int>(pid) : 0;
}
