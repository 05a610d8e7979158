// The store probe (store_probe_helper.cpp): store calls run inside the appliance.
#pragma once

#include <string>
#include <vector>

#include "support/appliance.h"

namespace servicecfgtest {

// Runs the operations (fields separated by "|") in the appliance, one output line each, as
// "op: result". The operations:
//   layer|SERVICE|TYPE   merged|SERVICE   set-layer|SERVICE|TYPE|JSON   enum   services
//   info|SERVICE|ID|ITEMS (a list made of the comma-separated ITEMS first)
//   set-info|SERVICE|ID|ITEMS (NULL: no list)   str|SERVICE|KEY|SIZE   pkg|SERVICE
//   stat|PATH ("file 0644 0:0", "missing")   ls|DIR (sorted names)   cat|PATH
// A JSON result is json-c's plain text, a failure "-1 [0x0D00 module]" or "NULL [...]".
std::vector<std::string> RunStore(testsupport::Appliance &a, const std::vector<std::string> &ops);

} // namespace servicecfgtest
