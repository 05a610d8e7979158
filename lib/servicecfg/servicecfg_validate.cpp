// The rule table that a base configuration file must pass, and its validator.
#include <unistd.h>

#include <cerrno>

#include "internal/module.h"
#include "internal/store.h"
#include "vorlc/servicecfg.h"

VORLC_MODULE("servicecfg_validate");

namespace {
// Values for a rule's optional field: a nonzero value lets a missing key, or a missing parent
// object, pass.
constexpr int kOptional = 1;
constexpr int kRequired = 0;
} // namespace

// Each rule names a key, the object it sits in (null for the root), the JSON type it must have and
// whether it may be missing. The row with a null key ends the table. Rules are tested in this
// order, so the first failing rule is the one logged.
extern "C" const SERVICE_CFG_RULE gServiceCfgRules[] = {
    {"service_name", nullptr, json_type_string, kOptional},
    {"ip_sensitive", nullptr, json_type_string, kOptional},
    {"mtu_sensitive", nullptr, json_type_string, kOptional},
    {"link_sensitive", nullptr, json_type_string, kOptional},
    {"hostname_sensitive", nullptr, json_type_string, kOptional},
    {"user_controllable", nullptr, json_type_string, kOptional},
    {"support_one_click_enable", nullptr, json_type_string, kOptional},
    {"auto_start", nullptr, json_type_string, kRequired},
    {"volume", "required_resource", json_type_array, kOptional},
    {"share", "required_resource", json_type_array, kOptional},
    {"custom", "required_resource", json_type_array, kOptional},
    {"init_job_map", nullptr, json_type_object, kRequired},
    {"upstart", "init_job_map", json_type_array, kRequired},
    {"sysv", "init_job_map", json_type_array, kOptional},
    {"required_zoviservice", nullptr, json_type_array, kOptional},
    {"conflict_zoviservice", nullptr, json_type_array, kOptional},
    {"firewall_section_map", nullptr, json_type_array, kOptional},
    {"status_hook", nullptr, json_type_string, kOptional},
    {"start_hook", nullptr, json_type_string, kOptional},
    {"stop_hook", nullptr, json_type_string, kOptional},
    {"restart_hook", nullptr, json_type_string, kOptional},
    {"reload_hook", nullptr, json_type_string, kOptional},
    {"display_name", nullptr, json_type_string, kOptional},
    {"skip_bootup_check", nullptr, json_type_string, kOptional},
    {"request_service", nullptr, json_type_array, kOptional},
    {"set_start_on_bootup", nullptr, json_type_string, kOptional},
    {"set_stop_on_bootup", nullptr, json_type_string, kOptional},
    {nullptr, nullptr, 0, 0},
};

namespace {

// One rule against the parsed file; logs why it fails.
bool RulePasses(json_object *root, const SERVICE_CFG_RULE &rule)
{
    json_object *container = root;
    // The root rules have no parent to name; "root" stands for it.
    const char *szContainer = rule.parent ? rule.parent : "root";
    // When an optional rule's parent object is missing, the whole rule passes; for a required rule
    // the missing parent fails it.
    if (rule.parent && !json_object_object_get_ex(root, rule.parent, &container)) {
        if (rule.optional)
            return true;
        VORLC_LOG(LOG_ERR, "required object [%s] is not exist", rule.parent);
        return false;
    }
    // For the root rules this also rejects a file that parsed as something other than an object,
    // such as an array.
    if (!json_object_is_type(container, json_type_object)) {
        VORLC_LOG(LOG_ERR, "[%s] is not a json type object", szContainer);
        return false;
    }
    json_object *value = nullptr;
    if (!json_object_object_get_ex(container, rule.key, &value)) {
        if (rule.optional)
            return true;
        VORLC_LOG(LOG_ERR, "required key [%s] not exist", rule.key);
        return false;
    }
    // The value's type must match the rule's type: "auto_start": 1 is an integer, not a string,
    // and fails.
    if (!json_object_is_type(value, static_cast<json_type>(rule.type))) {
        VORLC_LOG(LOG_ERR, "[%s] json type is not correct", rule.key);
        return false;
    }
    // A present array must hold at least one element, even under an optional rule: "volume": []
    // fails, while leaving volume out passes.
    if (rule.type == json_type_array && json_object_array_length(value) == 0) {
        VORLC_LOG(LOG_ERR, "[%s] json array is empty", rule.key);
        return false;
    }
    return true;
}

// Tests the rules in table order and stops at the first that fails.
bool CheckFromat(json_object *root)
{
    for (const SERVICE_CFG_RULE *rule = gServiceCfgRules; rule->key; ++rule)
        if (!RulePasses(root, *rule))
            return false;
    return true;
}

} // namespace

int ZOVIServiceCfgValidate(const char *path)
{
    if (!path) {
        VORLC_LOG(LOG_ERR, "Bad Parameters.");
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Checked before parsing, so that a missing file and an unreadable one set their own errors
    // without a log line.
    if (access(path, R_OK) != 0) {
        if (errno == ENOENT)
            VORLC_ERR_SET(ERR_NOT_EXIST);
        else
            VORLC_ERR_SET(ERR_ACCESS_FAILED);
        return -1;
    }
    vorlc::servicecfg::JsonRef root(json_object_from_file(path));
    // A file that is not valid JSON gives no object and is reported as a bad configuration.
    if (!root) {
        VORLC_LOG(LOG_ERR, "[%s] is not a json format file.", path);
        VORLC_ERR_SET(ERR_BAD_CONFIG);
        return -1;
    }
    if (!CheckFromat(root.get())) {
        VORLC_LOG(LOG_ERR, "[%s] CheckFromat failed", path);
        VORLC_ERR_SET(ERR_BAD_CONFIG);
        return -1;
    }
    // Only keys listed in the table are checked, so a file with other keys still passes.
    return 0;
}
