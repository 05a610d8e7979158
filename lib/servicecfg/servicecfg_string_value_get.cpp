// Reading a top-level string value of a service's merged configuration.
#include <cstdio>

#include "internal/module.h"
#include "internal/store.h"
#include "vorlc/servicecfg.h"

VORLC_MODULE("servicecfg_string_value_get");

int ZOVIServiceCfgStringValueGet(const char *szServ, const char *key, char *buffer, int size)
{
    if (!key || !szServ || !buffer || size <= 0) {
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    vorlc::servicecfg::JsonRef root(ZOVIServiceCfgRootObjectGet(szServ));
    if (!root)
        return -1;
    json_object *value = nullptr;
    // A missing key returns 0 and leaves the buffer untouched.
    if (!json_object_object_get_ex(root.get(), key, &value))
        return 0;
    if (!json_object_is_type(value, json_type_string)) {
        VORLC_ERR_SET(ERR_BAD_CONFIG);
        return -1;
    }
    // A value longer than size-1 bytes is cut to fit and still returns 1: with size 4, "abcdef"
    // gives "abc".
    std::snprintf(buffer, static_cast<size_t>(size), "%s", json_object_get_string(value));
    return 1;
}
