// Reading a list-valued key of a service's merged configuration by its id.
#include "internal/module.h"
#include "internal/store.h"
#include "vorlc/servicecfg.h"

VORLC_MODULE("servicecfg_config_info_get");

namespace {

// Scans rows until the one with a null key, which ends the table.
bool KnownId(SERVICE_CFG_KEY id)
{
    for (const SERVICE_CFG_KEY_ENTRY *row = gServiceCfgKeyTable; row->key; ++row)
        if (row->id == id)
            return true;
    return false;
}

} // namespace

int ZOVIServiceCfgConfigInfoGet(const char *szServ, SERVICE_CFG_KEY id, SzList **ppList)
{
    if (!ppList || !szServ || !*ppList || !KnownId(id)) {
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    vorlc::servicecfg::JsonRef root(ZOVIServiceCfgRootObjectGet(szServ));
    if (!root)
        return -1;
    if (!json_object_is_type(root.get(), json_type_object)) {
        VORLC_ERR_SET(ERR_BAD_CONFIG);
        return -1;
    }
    // Every row with this id is visited, not just the first one. Each row's array is added to the
    // same list, which gathers their strings without repeats.
    for (const SERVICE_CFG_KEY_ENTRY *row = gServiceCfgKeyTable; row->key; ++row) {
        if (row->id != id)
            continue;
        json_object *container = root.get();
        if (row->parent) {
            // A missing parent only skips this row. A parent that is present but not an object is
            // a bad configuration.
            if (!json_object_object_get_ex(root.get(), row->parent, &container))
                continue;
            if (!json_object_is_type(container, json_type_object)) {
                VORLC_ERR_SET(ERR_BAD_CONFIG);
                return -1;
            }
        }
        if (ZOVIServiceCfgListGetFromArray(container, row->key, ppList) < 0)
            return -1;
    }
    // Returns 0 on success even when no row's array was found; the caller's list then stays as it
    // was.
    return 0;
}
