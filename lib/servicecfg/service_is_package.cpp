// Whether a service belongs to an add-on package.
#include <cstring>

#include "internal/arg_check.h"
#include "internal/module.h"
#include "vorlc/servicecfg.h"

VORLC_MODULE("service_is_package");

int ZOVIServiceIsPackage(const char *szService)
{
    // A null szService returns 0, the same answer as a service that is no package.
    if (!VORLC_ARG_CHECK(szService != nullptr, "((void *)0) != szService"))
        return 0;
    char szValue[32] = {};
    // Only a found value (1) that is exactly "yes" gives 1. A missing key or a read failure gives
    // 0.
    return ZOVIServiceCfgStringValueGet(szService, "is_package", szValue, sizeof szValue) == 1 &&
                   std::strcmp(szValue, "yes") == 0
               ? 1
               : 0;
}
