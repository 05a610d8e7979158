// The strings of a JSON array, added to a string list without repeats.
#include "internal/module.h"
#include "internal/store.h"
#include "vorlc/servicecfg.h"

VORLC_MODULE("servicecfg_list_get_from_array");

int ZOVIServiceCfgListGetFromArray(json_object *pObj, const char *key, SzList **ppList)
{
    if (!pObj || !key || !ppList || !*ppList) {
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    json_object *array = nullptr;
    if (!json_object_object_get_ex(pObj, key, &array) || !json_object_is_type(array, json_type_array))
        return 0;
    auto count = json_object_array_length(array);
    for (decltype(count) i = 0; i < count; ++i) {
        json_object *element = json_object_array_get_idx(array, i);
        if (!json_object_is_type(element, json_type_string))
            continue;
        const char *text = json_object_get_string(element);
        // A list missing an item would lose it on the next write of the list.
        if (VORLCListFind(*ppList, text) < 0 && VORLCListAppend(ppList, text) < 0)
            return -1;
    }
    return (*ppList)->nItem;
}
