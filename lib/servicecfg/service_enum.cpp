// The names of the services that have a valid base configuration file.
#include <cstring>
#include <string>

#include "internal/module.h"
#include "internal/store.h"
#include "vorlc/servicecfg.h"

VORLC_MODULE("service_enum");

int ZOVIServiceEnum(SzList **ppList)
{
    if (!ppList || !*ppList) {
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    vorlc::servicecfg::ListOwner paths(VORLCListAlloc(512));
    if (!paths || ZOVIServiceCfgEnum(paths.address()) != 0)
        return -1;

    for (int i = 0; i < paths.get()->nItem; ++i) {
        const char *szPath = VORLCListGet(paths.get(), i);
        if (!szPath)
            continue;
        // The file name without its ".cfg" ending, which the enumeration guarantees.
        const char *slash = std::strrchr(szPath, '/');
        std::string name(slash ? slash + 1 : szPath);
        name.resize(name.size() >= 4 ? name.size() - 4 : 0);
        if (VORLCListAppend(ppList, name.c_str()) < 0)
            return -1;
    }
    return 0;
}
