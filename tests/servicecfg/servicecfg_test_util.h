// Small helpers of the store's tests that run on the host.
#pragma once

#include <syslog.h>

#include <regex>
#include <string>
#include <vector>

#include "support/child_syslog.h"

namespace servicecfgtest {

// The error-priority lines a child logged, with "module:line " shortened to "module ".
inline std::vector<std::string> ErrLines(const testsupport::ChildResult &r)
{
    static const std::regex prefix("^([a-z_]+):[0-9]+ ");
    std::vector<std::string> lines;
    for (const auto &text : r.Logged(LOG_USER, LOG_ERR))
        lines.push_back(std::regex_replace(text, prefix, "$1 "));
    return lines;
}

} // namespace servicecfgtest
