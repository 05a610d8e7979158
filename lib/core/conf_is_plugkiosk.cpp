#include "internal/module.h"
#include "vorlc/capability.h"

VORLC_MODULE("conf_is_plugkiosk");

namespace {
// Read once per process, whatever the answer: a later change of the file is not seen.
int gfDone = 0;
int gfValue = 0;
} // namespace

int VORLCConfIsPlugkiosk(void)
{
    if (!gfDone) {
        gfDone = 1;
        gfValue = VORLCConfValueIsYes("plugkiosk");
    }
    return gfValue;
}
