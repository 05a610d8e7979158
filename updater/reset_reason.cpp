// After a failed run on the one build that needs it: "hxm-upgrade" is taken out of the "custom"
// list of every add-on package service.
#include <memory>

#include "internal/module.h"
#include "updater.h"
#include "vorlc/list.h"
#include "vorlc/servicecfg.h"

VORLC_MODULE("updater");

namespace {

using ListPtr = std::unique_ptr<SzList, decltype(&VORLCListFree)>;

// Logs szWhat, then szName when one is given, then the library's last error code with the file and
// line where it was set.
void LogTriple(const char *szWhat, const char *szName)
{
    if (szName)
        VORLC_LOG(LOG_ERR, "%s %s [0x%04X %s:%d]", szWhat, szName, VORLCErrGet(), VORLCErrGetFile(),
                  VORLCErrGetLine());
    else
        VORLC_LOG(LOG_ERR, "%s [0x%04X %s:%d]", szWhat, VORLCErrGet(), VORLCErrGetFile(), VORLCErrGetLine());
}

} // namespace

// Returns nothing: an allocation or enumeration failure ends the call, a failure for one service
// skips only that service, and each failure is logged.
void UPDTResetReason(const char *szBuild)
{
    VORLC_LOG(LOG_ERR, "Start reset reason for v.%s ", szBuild ? szBuild : "");
    ListPtr services(VORLCListAlloc(1024), &VORLCListFree);
    ListPtr custom(VORLCListAlloc(1024), &VORLCListFree);
    if (!services || !custom) {
        LogTriple("Failed to alloc list", nullptr);
        return;
    }
    // The list goes in as a raw pointer because the call takes its address and may leave another
    // list there; the owner then takes back whatever pointer the call left, so that list is still
    // freed.
    SzList *raw = services.release();
    int enumerated = ZOVIServiceEnum(&raw);
    services.reset(raw);
    if (enumerated < 0) {
        LogTriple("Failed to enum service", nullptr);
        return;
    }
    for (int i = 0; i < services->nItem; ++i) {
        const char *szName = VORLCListGet(services.get(), i);
        if (!szName || !*szName || !ZOVIServiceIsPackage(szName))
            continue;
        VORLCListReset(custom.get());
        raw = custom.release();
        int got = ZOVIServiceCfgConfigInfoGet(szName, SERVICE_CFG_KEY_CUSTOM, &raw);
        custom.reset(raw);
        if (got < 0) {
            LogTriple("Failed to get info of", szName);
            continue;
        }
        int index = VORLCListFind(custom.get(), "hxm-upgrade");
        if (index < 0)
            continue;
        // The custom list is written back only when "hxm-upgrade" was found and removed.
        if (!VORLCListRemove(custom.get(), index) ||
            ZOVIServiceCfgConfigInfoSet(szName, SERVICE_CFG_KEY_CUSTOM, custom.get()) < 0)
            LogTriple("Failed to reset", szName);
    }
}
