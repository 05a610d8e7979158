// The path of a service's configuration file in one layer.
#include <cstdio>

#include "internal/arg_check.h"
#include "internal/module.h"
#include "internal/store.h"
#include "vorlc/servicecfg.h"

VORLC_MODULE("servicecfg_config_path_get");

int ZOVIServiceCfgConfigPathGet(int type, const char *szServ, char *szPath, int cbPath)
{
    if (!VORLC_ARG_CHECK(szServ != nullptr, "((void *)0) != szServ") ||
        !VORLC_ARG_CHECK(szPath != nullptr, "((void *)0) != szPath") || !VORLC_ARG_CHECK(0 < cbPath, "0 < cbPath"))
        return -1;
    const char *format = vorlc::servicecfg::LayerPathFormat(type);
    if (!format) {
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Like snprintf, a path longer than the buffer is cut; the store's own callers refuse a cut path.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(szPath, static_cast<size_t>(cbPath), format, szServ);
#pragma GCC diagnostic pop
    return 0;
}
