/*
 * Closes each lock file open in the calling thread's lock table and clears each entry's first
 * count; returns -1 if the table cannot be had or any close failed.
 */
#include <cstdio>

#include "internal/module.h"
#include "vorlc/lock_table.h"

VORLC_MODULE("file_lock_table_close_all");

int VORLCFileLockTableCloseAll(void)
{
    FILE_LOCK_TABLE *pTable = VORLCFileLockTableGet();
    if (!pTable)
        return -1;
    int result = 0;
    // The walk stops at the end row, the first entry whose bit is 0.
    for (FILE_LOCK_ENTRY *pEntry = pTable->rgEntry; pEntry->bit != 0; ++pEntry) {
        pEntry->nFirstCount = 0;
        if (pEntry->fp) {
            if (fclose(pEntry->fp) != 0)
                result = -1;
            pEntry->fp = nullptr;
        }
    }
    return result;
}
