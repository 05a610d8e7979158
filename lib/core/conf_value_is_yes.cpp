#include <strings.h>

#include "internal/module.h"
#include "vorlc/capability.h"
#include "vorlc/file.h"

VORLC_MODULE("conf_value_is_yes");

int VORLCConfValueIsYes(const char *szKey)
{
    if (!szKey)
        return 0;
    // Five bytes: "yes" in any case fits, a longer value does not and reads as no.
    char szValue[5] = {};
    if (VORLCFileGetKeyValue(VORLC_SYSTEM_INFO_FILE, szKey, szValue, sizeof szValue, 0) < 0)
        return 0;
    return strcasecmp(szValue, "yes") == 0 ? 1 : 0;
}
