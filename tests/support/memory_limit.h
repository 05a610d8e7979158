// Probes that run short of memory: an allocation of more than 8 MiB fails in them, so that a
// library call meets the failure that a full appliance gives it.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/appliance.h"
#include "support/temp_dir.h"

namespace testsupport {

inline constexpr size_t kProbeMemoryLimit = 8 * 1024 * 1024;

// In the probe: limits the address space to what the process maps now and kProbeMemoryLimit more.
// Under the address sanitizer its own allocation limit stands in (RunProbeShortOfMemory sets it),
// as its shadow memory makes an address-space limit useless. False when the limit cannot be set.
inline bool LimitProbeMemory()
{
#ifndef __SANITIZE_ADDRESS__
    long pages = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (!statm)
        return false;
    bool read = fscanf(statm, "%ld", &pages) == 1;
    fclose(statm);
    rlimit limit = {};
    if (!read || getrlimit(RLIMIT_AS, &limit) != 0)
        return false;
    limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + kProbeMemoryLimit;
    return setrlimit(RLIMIT_AS, &limit) == 0;
#else
    return true;
#endif
}

// Runs the probe (which calls LimitProbeMemory first) in a child of its own; returns its standard
// output, and its wait status in status.
inline std::string RunProbeShortOfMemory(const std::string &name, const std::vector<std::string> &args, int &status)
{
    TempDir dir;
    std::string out = dir / "out";
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
        setenv("ASAN_OPTIONS", "detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=8", 1);
        std::vector<std::string> probe = Probe(name, args);
        std::vector<char *> argv;
        for (auto &arg : probe)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    status = -1;
    if (pid < 0)
        return "fork failed";
    waitpid(pid, &status, 0);
    return ReadFile(out);
}

} // namespace testsupport
