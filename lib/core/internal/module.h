// What every library module shares: its constant module name, the error-triple setter bound to
// that name and the current line, and the "%s:%d " prefix of its system-log messages.
//
// A module names itself once, at namespace scope, before using the macros:
//     VORLC_MODULE("file_get_key_value");
// The name is the module's own (a module in a subdirectory carries that directory, as
// "external/external_auto_power_on_hw_set"), never the compiler's build path.
#pragma once

#include <syslog.h>

#include "vorlc/error.h"

#define VORLC_MODULE(name) [[maybe_unused]] static constexpr char kModule[] = name

// Records the error triple at the failing check.
#define VORLC_ERR_SET(code) VORLCErrSet((code), kModule, __LINE__)

// syslog(3) with the "module:line " prefix; the caller's text follows.
#define VORLC_LOG(priority, fmt, ...) \
    syslog((priority), "%s:%d " fmt, kModule, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// syslog(3) with the "module(line): " prefix that the boot-device and flash messages carry.
#define VORLC_LOG_PAREN(priority, fmt, ...) \
    syslog((priority), "%s(%d): " fmt, kModule, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
