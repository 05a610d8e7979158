/*
 * Verifies dir's checksum list with the totals line optional; a NULL or empty dir is refused.
 */
#include "vorlc/cksum.h"
#include "vorlc/error.h"

int VORLCCksumVerify(const char *dir)
{
    if (!dir || !*dir)
        return ERR_NO_DIRECTORY;
    return VORLCCksumVerifyList(dir, 0);
}
