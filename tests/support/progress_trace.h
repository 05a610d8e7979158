// Test support: every progress record a run writes, in order. The progress file keeps only the
// last record, so strace watches the program's writes at offset 0 instead:
//
//     Appliance a(s);
//     TraceProgress(a);
//     a.Run(Traced({UpdaterPath()}));   // or ProgressTracer() + "updater ..." in a shell line
//     EXPECT_EQ(ProgressRecords(a), (std::vector<std::string>{"A:10", "P:0", ...}));
#pragma once

#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "support/appliance.h"

namespace testsupport {

constexpr char kProgressTrace[] = "/tmp/progress.trace";

inline bool HaveStrace()
{
    return access("/usr/bin/strace", X_OK) == 0;
}

// The words that run a program under strace, logging its own pwrite calls (not its children's).
inline std::vector<std::string> ProgressTracerArgv()
{
    return {"/usr/bin/strace", "-q", "-o", kProgressTrace, "-e", "trace=pwrite64", "-e", "signal=none", "-s", "64"};
}

// The same as the start of a shell command line.
inline std::string ProgressTracer()
{
    std::string line;
    for (const std::string &word : ProgressTracerArgv())
        line += word + " ";
    return line;
}

inline std::vector<std::string> Traced(const std::vector<std::string> &argv)
{
    std::vector<std::string> traced = ProgressTracerArgv();
    traced.insert(traced.end(), argv.begin(), argv.end());
    return traced;
}

// The leak checker cannot run under a tracer: it traces the process itself.
inline Appliance &TraceProgress(Appliance &a)
{
    return a.Env("ASAN_OPTIONS", "detect_leaks=0").Collect(kProgressTrace);
}

// The records written, "P:60", "C:0" ..., in order; with fCollapse a record equal to the one
// before it is left out.
inline std::vector<std::string> ProgressRecords(const Appliance &a, bool fCollapse = false)
{
    static const std::regex record(R"(pwrite64\(\d+, "([A-Z]:-?\d+):)");
    std::vector<std::string> records;
    std::string trace = a.Read(kProgressTrace);
    for (std::sregex_iterator it(trace.begin(), trace.end(), record), end; it != end; ++it) {
        std::string one = (*it)[1];
        if (!fCollapse || records.empty() || records.back() != one)
            records.push_back(one);
    }
    return records;
}

} // namespace testsupport
