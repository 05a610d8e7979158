/*
 * Reads a line with fgets through RetryInterrupted, for which only a null result counts as
 * failure; bad arguments give null with ERR_BAD_PARAMETERS.
 */
#include <cstdio>

#include "internal/module.h"
#include "internal/retry_io.h"
#include "vorlc/proc.h"

VORLC_MODULE("proc_fgets");

char *VORLCProcFgets(char *szBuffer, int size, FILE *fp)
{
    if (!szBuffer || !fp || size <= 0) {
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    return vorlc::RetryInterrupted([&] { return fgets(szBuffer, size, fp); },
                                   [](char *sz) { return sz == nullptr; });
}
