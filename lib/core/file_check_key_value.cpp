/*
 * Tells whether a key's value in a key=value file equals the expected text, ignoring case. It
 * returns 1 on a match, defaultValue when the key is absent or has no value, and 0 on a mismatch,
 * a read failure or bad parameters.
 */
#include <strings.h>

#include "internal/module.h"
#include "vorlc/file.h"

VORLC_MODULE("file_check_key_value");

int VORLCFileCheckKeyValue(const char *path, const char *key, const char *expected, int defaultValue)
{
    if (!path || !key || !expected) {
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return 0;
    }
    char value[512] = {};
    // A value of 512 bytes or more fails this read as too long and therefore gives 0, not the
    // default.
    int result = VORLCFileGetKeyValue(path, key, value, sizeof(value), 0);
    if (result < 0) {
        VORLC_LOG(LOG_DEBUG, "VORLCFileGetKeyValue(%s) failed [0x%04X %s:%d]", key, VORLCErrGet(),
                  VORLCErrGetFile(), VORLCErrGetLine());
        return 0;
    }
    if (result == 0)
        return defaultValue;
    return strcasecmp(value, expected) == 0 ? 1 : 0;
}
