#include <cstring>

#include "internal/module.h"
#include "vorlc/capability.h"
#include "vorlc/file.h"

VORLC_MODULE("conf_support_uart2");

namespace {
// Read once per process, whatever the answer: a later change of the file is not seen.
int gfDone = 0;
int gfValue = 0;
} // namespace

int VORLCConfSupportUart2(void)
{
    if (!gfDone) {
        gfDone = 1;
        // Unlike the other flags, only "yes" exactly counts.
        char szValue[512] = {};
        if (VORLCFileGetKeyValue(VORLC_SYSTEM_INFO_FILE, "supportuart2", szValue, sizeof szValue, 0) > 0 &&
            strcmp(szValue, "yes") == 0)
            gfValue = 1;
    }
    return gfValue;
}
