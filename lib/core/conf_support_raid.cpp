#include "internal/module.h"
#include "vorlc/capability.h"

VORLC_MODULE("conf_support_raid");

namespace {
// Read once per process, whatever the answer: a later change of the file is not seen.
int gfDone = 0;
int gfValue = 0;
} // namespace

int VORLCConfSupportRaid(void)
{
    if (!gfDone) {
        gfDone = 1;
        gfValue = VORLCConfValueIsYes("supportraid");
    }
    return gfValue;
}
