// The shallow merge of one configuration layer into another.
#include "internal/store.h"
#include "vorlc/servicecfg.h"

void ZOVIServiceCfgObjectMerge(json_object *source, json_object *target)
{
    // An object merged into itself would drop its own values while walking them.
    if (!source || !target || source == target || !json_object_is_type(source, json_type_object) ||
        !json_object_is_type(target, json_type_object))
        return;
    json_object_object_foreach(source, key, value)
    {
        json_object_object_del(target, key);
        json_object_object_add(target, key, json_object_get(value));
    }
}
