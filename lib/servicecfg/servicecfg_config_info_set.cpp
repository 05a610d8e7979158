// Replacing a list-valued key by its id in the one layer that the key table names for it.
#include "internal/module.h"
#include "internal/store.h"
#include "vorlc/servicecfg.h"

VORLC_MODULE("servicecfg_config_info_set");

using vorlc::servicecfg::JsonRef;

namespace {

const SERVICE_CFG_KEY_ENTRY *FirstRow(SERVICE_CFG_KEY id)
{
    for (const SERVICE_CFG_KEY_ENTRY *row = gServiceCfgKeyTable; row->key; ++row)
        if (row->id == id)
            return row;
    return nullptr;
}

// The list as a new JSON array of strings, in list order; NULL when memory ran out.
json_object *NewStringArray(SzList *pList)
{
    JsonRef array(json_object_new_array());
    if (!array)
        return nullptr;
    for (int i = 0; i < pList->nItem; ++i) {
        const char *item = VORLCListGet(pList, i);
        JsonRef text(json_object_new_string(item ? item : ""));
        if (!text || json_object_array_add(array.get(), text.get()) != 0)
            return nullptr;
        text.release();  // the array holds it now
    }
    return array.release();
}

// Whether a layer below the row's own holds the row's key at its root. Removing the key from the
// row's layer would let that lower value show through the merge again.
bool LowerLayerHolds(const char *szServ, const SERVICE_CFG_KEY_ENTRY *row)
{
    if (row->parent)
        return false;  // the row's layer holds the parent, which hides the lower layers' whole object
    for (int type = SERVICE_CFG_TYPE_BASE; type < row->type; ++type) {
        JsonRef lower(ZOVIServiceCfgRootObjectGetByType(szServ, type));
        if (lower && json_object_is_type(lower.get(), json_type_object) &&
            json_object_object_get_ex(lower.get(), row->key, nullptr))
            return true;
    }
    return false;
}

} // namespace

int ZOVIServiceCfgConfigInfoSet(const char *szServ, SERVICE_CFG_KEY id, SzList *pList)
{
    const SERVICE_CFG_KEY_ENTRY *row = szServ ? FirstRow(id) : nullptr;
    if (!row) {
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    JsonRef layer(ZOVIServiceCfgRootObjectGetByType(szServ, row->type));
    if (!layer) {
        VORLC_LOG(LOG_ERR, "Failed to get json object for set service config info");
        return -1;
    }
    if (!json_object_is_type(layer.get(), json_type_object)) {
        VORLC_ERR_SET(ERR_BAD_CONFIG);
        return -1;
    }

    // Build the new value first, so that running out of memory leaves the file as it was. An
    // emptied list stays as an empty array where a lower layer would otherwise show through.
    bool bHasItems = pList && pList->nItem > 0;
    bool bKeepEmpty = !bHasItems && LowerLayerHolds(szServ, row);
    JsonRef array;
    if (bHasItems || bKeepEmpty) {
        array.reset(bHasItems ? NewStringArray(pList) : json_object_new_array());
        if (!array) {
            VORLC_ERR_SET(ERR_OUT_OF_MEMORY);
            return -1;
        }
    }

    json_object *container = layer.get();
    if (row->parent) {
        if (!json_object_object_get_ex(layer.get(), row->parent, &container) ||
            !json_object_is_type(container, json_type_object)) {
            JsonRef fresh(json_object_new_object());
            if (!fresh) {
                VORLC_ERR_SET(ERR_OUT_OF_MEMORY);
                return -1;
            }
            container = fresh.get();
            json_object_object_del(layer.get(), row->parent);
            json_object_object_add(layer.get(), row->parent, fresh.release());
        }
    }
    json_object_object_del(container, row->key);
    if (array)
        json_object_object_add(container, row->key, array.release());

    return ZOVIServiceCfgRootObjectSet(szServ, layer.get(), row->type) == 0 ? 0 : -1;
}
