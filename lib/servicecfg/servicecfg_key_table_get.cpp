// The list-valued keys of a service configuration, by id, with the layer that a write changes.
#include "internal/store.h"
#include "vorlc/servicecfg.h"

// "custom" here is the root key of a layer, not the "custom" under "required_resource" that the
// base file's rules look at.
extern "C" const SERVICE_CFG_KEY_ENTRY gServiceCfgKeyTable[] = {
    {SERVICE_CFG_KEY_VOLUME, "volume", "required_resource", SERVICE_CFG_TYPE_OVERRIDE},
    {SERVICE_CFG_KEY_SHARE, "share", "required_resource", SERVICE_CFG_TYPE_OVERRIDE},
    {SERVICE_CFG_KEY_CUSTOM, "custom", nullptr, SERVICE_CFG_TYPE_RUNTIME},
    {SERVICE_CFG_KEY_UPSTART, "upstart", "init_job_map", SERVICE_CFG_TYPE_OVERRIDE},
    {SERVICE_CFG_KEY_SYSV, "sysv", "init_job_map", SERVICE_CFG_TYPE_OVERRIDE},
    {SERVICE_CFG_KEY_REQUIRED_ZOVISERVICE, "required_zoviservice", nullptr, SERVICE_CFG_TYPE_OVERRIDE},
    {SERVICE_CFG_KEY_CONFLICT_ZOVISERVICE, "conflict_zoviservice", nullptr, SERVICE_CFG_TYPE_OVERRIDE},
    {SERVICE_CFG_KEY_FIREWALL_SECTION_MAP, "firewall_section_map", nullptr, SERVICE_CFG_TYPE_OVERRIDE},
    {SERVICE_CFG_KEY_REQUEST_SERVICE, "request_service", nullptr, SERVICE_CFG_TYPE_OVERRIDE},
    {0, nullptr, nullptr, 0},
};

const SERVICE_CFG_KEY_ENTRY *ZOVIServiceCfgKeyTableGet(void)
{
    return gServiceCfgKeyTable;
}
