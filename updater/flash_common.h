// What the flash planning, write, rollback and stage modules share: their log prefixes, the
// record name as a string; their command lines come from shell_command.h.
#pragma once

#include <syslog.h>

#include <cstring>

#include "shell_command.h"
#include "vorlc/mtd.h"

// "%s(%d): " with the routine's own name and the line.
#define FLASH_LOG_FN(fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
// "%s: " with the routine's own name.
#define FLASH_LOG_NAME(fmt, ...) syslog(LOG_ERR, "%s: " fmt, __func__ __VA_OPT__(, ) __VA_ARGS__)
// "%s:%d(%s) " with the module, the line and the routine's own name.
#define FLASH_LOG_MOD_FN(fmt, ...) \
    syslog(LOG_ERR, "%s:%d(%s) " fmt, kModule, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)

namespace updt {

// The name of a FIS record as a string: at most its 16 bytes, whether or not they end in a NUL.
struct RecordName {
    char text[sizeof(fis_image_desc::name) + 1] = {};
    explicit RecordName(const fis_image_desc &record) { std::memcpy(text, record.name, sizeof(record.name)); }
    const char *c_str() const { return text; }
};

} // namespace updt
