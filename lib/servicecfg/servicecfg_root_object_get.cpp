// Reading a service's configuration: one layer, or the layers merged.
#include <unistd.h>

#include "internal/arg_check.h"
#include "internal/module.h"
#include "internal/store.h"
#include "vorlc/file.h"
#include "vorlc/servicecfg.h"

VORLC_MODULE("servicecfg_root_object_get");

using vorlc::servicecfg::JsonRef;

json_object *ZOVIServiceCfgRootObjectGetByType(const char *szServ, int type)
{
    if (!VORLC_ARG_CHECK(szServ != nullptr, "((void *)0) != szServ"))
        return nullptr;

    char szPath[vorlc::servicecfg::kPathSize] = {};
    if (ZOVIServiceCfgConfigPathGet(type, szServ, szPath, sizeof szPath) != 0) {
        VORLC_LOG(LOG_ERR, "Fail to get config for service [%s]", szServ);
        return nullptr;
    }
    if (vorlc::servicecfg::LayerPathWasCut(type, szServ, szPath)) {
        VORLC_ERR_SET(ERR_BUFFER_TOO_SMALL);
        VORLC_LOG(LOG_ERR, "Fail to get config for service [%s]", szServ);
        return nullptr;
    }

    bool isRegular = VORLCFileIsRegular(szPath) == 1;
    if (type == SERVICE_CFG_TYPE_BASE && !isRegular) {
        VORLC_LOG(LOG_ERR, "service config for service [%s] is not exist", szServ);
        return nullptr;
    }
    // A missing override or run-time file, or one that does not parse, is an empty layer.
    JsonRef root(isRegular ? json_object_from_file(szPath) : nullptr);
    if (!root) {
        root.reset(json_object_new_object());
        if (!root) {
            VORLC_LOG(LOG_ERR, "Failed to create json object for service [%s]", szServ);
            return nullptr;
        }
    }

    if (type != SERVICE_CFG_TYPE_BASE) {
        if (json_object_is_type(root.get(), json_type_object))
            return root.release();
        // Valid JSON of another kind can never become a layer: it is removed for good.
        VORLC_LOG(LOG_ERR, "Incorrect object format on service [%s] type [%d] config, remove file [%s]", szServ, type,
                  szPath);
        unlink(szPath);
        return nullptr;
    }

    if (!json_object_is_type(root.get(), json_type_object)) {
        VORLC_LOG(LOG_ERR, "Incorrect object format on service [%s]", szServ);
        return nullptr;
    }
    if (ZOVIServiceCfgValidate(szPath) != 0) {
        VORLC_LOG(LOG_ERR, "Failed to validate service file [%s]", szPath);
        return nullptr;
    }
    return root.release();
}

json_object *ZOVIServiceCfgRootObjectGet(const char *szServ)
{
    if (!VORLC_ARG_CHECK(szServ != nullptr, "((void *)0) != szServ"))
        return nullptr;
    JsonRef merged(ZOVIServiceCfgRootObjectGetByType(szServ, SERVICE_CFG_TYPE_BASE));
    if (!merged)
        return nullptr;
    // The run-time layer goes on last, so it wins over the override for every top-level key.
    for (int type : {SERVICE_CFG_TYPE_OVERRIDE, SERVICE_CFG_TYPE_RUNTIME}) {
        JsonRef layer(ZOVIServiceCfgRootObjectGetByType(szServ, type));
        ZOVIServiceCfgObjectMerge(layer.get(), merged.get());
    }
    return merged.release();
}
