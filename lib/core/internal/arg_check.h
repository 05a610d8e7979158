// The argument check of the storage and service configuration modules: a failed check logs its
// condition's text with the value 0 and records 0x0D00 at the same line.
#pragma once

#include "internal/module.h"

// True when cond holds; otherwise logs "module:line Invaild Argument (text)=[0]", records the
// triple and yields false. Needs the module's VORLC_MODULE.
#define VORLC_ARG_CHECK(cond, text)                                                         \
    ((cond) ? true                                                                          \
            : (VORLC_LOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", (text), 0),               \
               VORLC_ERR_SET(ERR_BAD_PARAMETERS), false))
