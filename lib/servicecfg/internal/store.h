// What the service configuration store's modules share: owners of json-c objects and string
// lists, the layers' path formats and the size of the store's path buffers.
#pragma once

#include <json-c/json.h>

#include <cstring>
#include <memory>

#include "vorlc/list.h"
#include "vorlc/servicecfg.h"

namespace vorlc::servicecfg {

struct JsonPut {
    void operator()(json_object *obj) const { json_object_put(obj); }
};
// One reference to a json-c object, given back on every return path.
using JsonRef = std::unique_ptr<json_object, JsonPut>;

// A working list that the list calls may move; freed on every return path.
class ListOwner {
public:
    explicit ListOwner(SzList *list) : list_(list) {}
    ~ListOwner() { VORLCListFree(list_); }
    ListOwner(const ListOwner &) = delete;
    ListOwner &operator=(const ListOwner &) = delete;

    SzList *get() const { return list_; }
    SzList **address() { return &list_; }
    explicit operator bool() const { return list_ != nullptr; }

private:
    SzList *list_;
};

// The path buffers of the store, zero-filled before use.
constexpr int kPathSize = 4095;

// The printf format of each layer's path, filled with the service name.
inline const char *LayerPathFormat(int type)
{
    static const char *const formats[] = {
        "/usr/zovi/etc/zoviservice.d/%s.cfg",
        "/usr/zovi/etc/zoviservice.override/%s.cfg",
        "/run/zoviservice/service/%s.cfg",
    };
    return type >= 0 && type <= 2 ? formats[type] : nullptr;
}

// Whether the path of szServ's layer was cut to fit into its buffer: a cut path names another
// file, which the store must neither read nor write.
inline bool LayerPathWasCut(int type, const char *szServ, const char *szPath)
{
    const char *format = LayerPathFormat(type);
    return format && std::strlen(szPath) != std::strlen(format) - 2 + std::strlen(szServ);
}

// The base layer's directory and the error directory that invalid base files are moved to.
constexpr const char *kBaseDir = "/usr/zovi/etc/zoviservice.d";
constexpr const char *kErrorDir = "/usr/zovi/etc/zoviservice.d/error";

} // namespace vorlc::servicecfg
