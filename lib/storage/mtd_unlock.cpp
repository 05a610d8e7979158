/*
 * Passes szDevice to ZOVIMTDILock with a second argument of 0 and returns its result unchanged.
 */
#include "internal/module.h"
#include "vorlc/mtd.h"

VORLC_MODULE("mtd_unlock");

int ZOVIMTDUnlock(const char *szDevice)
{
    return ZOVIMTDILock(szDevice, 0);
}
