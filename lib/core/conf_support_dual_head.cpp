#include <unistd.h>

#include "internal/module.h"
#include "vorlc/capability.h"
#include "vorlc/file.h"

VORLC_MODULE("conf_support_dual_head");

namespace {

constexpr char kDualHeadMarker[] = "/tmp/.dualhead";
constexpr char kNotDualHeadMarker[] = "/tmp/.not.dualhead";

// -1 until the first call has found the answer.
int gDualHead = -1;

} // namespace

int VORLCConfSupportDualHead(void)
{
    if (gDualHead != -1)
        return gDualHead;
    // The marker files keep the answer for later processes, so the file is read once per boot.
    int answer;
    if (access(kDualHeadMarker, F_OK) == 0) {
        answer = 1;
    } else if (access(kNotDualHeadMarker, F_OK) == 0) {
        answer = 0;
    } else {
        answer = VORLCFileCheckKeyValue(VORLC_SYSTEM_INFO_FILE, "support_dual_head", "yes", 0) == 1 ? 1 : 0;
        const char *szMarker = answer ? kDualHeadMarker : kNotDualHeadMarker;
        if (VORLCFileTouch(szMarker) < 0)
            VORLC_LOG(LOG_ERR, "Failed to touch '%s'", szMarker);
    }
    gDualHead = answer;
    return answer;
}
