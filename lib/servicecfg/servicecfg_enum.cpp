// The valid base configuration files; invalid ones are moved aside into the error directory.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/bounded_format.h"
#include "internal/module.h"
#include "internal/store.h"
#include "vorlc/file.h"
#include "vorlc/servicecfg.h"

VORLC_MODULE("servicecfg_enum");

using vorlc::servicecfg::kBaseDir;
using vorlc::servicecfg::kErrorDir;

namespace {

bool HasCfgEnding(const char *name)
{
    size_t length = std::strlen(name);
    return length >= 4 && std::strcmp(name + length - 4, ".cfg") == 0;
}

// Takes an invalid base file out of the base directory; failures are logged and passed over.
void MoveAside(const char *szPath, const char *name)
{
    char szErrorPath[4096];
    if (!vorlc::FormatBounded(szErrorPath, "%s/%s", kErrorDir, name))
        return;
    if (mkdir(kErrorDir, 0755) != 0)
        VORLC_LOG(LOG_ERR, "Failed to mkdir [%s] errno=%d/%m", kErrorDir, errno);
    if (rename(szPath, szErrorPath) != 0)
        VORLC_LOG(LOG_ERR, "Failed to move file [%s] to [%s] errno=%d/%m", szPath, szErrorPath, errno);
}

} // namespace

int ZOVIServiceCfgEnum(SzList **ppList)
{
    if (!ppList || !*ppList) {
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    vorlc::servicecfg::ListOwner names(VORLCListAlloc(1024));
    if (!names || VORLCFileEnumDir(kBaseDir, nullptr, names.address(), VORLC_ENUM_FILES) < 0)
        return -1;

    for (int i = 0; i < names.get()->nItem; ++i) {
        const char *name = VORLCListGet(names.get(), i);
        if (!name || !HasCfgEnding(name))
            continue;
        // A file name has at most 255 bytes, so its full path always fits.
        char szPath[4096];
        if (!vorlc::FormatBounded(szPath, "%s/%s", kBaseDir, name))
            continue;
        if (ZOVIServiceCfgValidate(szPath) != 0) {
            MoveAside(szPath, name);
            continue;
        }
        // A service left out of the list would escape every caller's work on all services.
        if (VORLCListAppend(ppList, szPath) < 0)
            return -1;
    }
    return 0;
}
