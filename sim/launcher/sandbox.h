// The throw-away appliance: private mount, IPC, PID and UTS namespaces, an overlay root over the
// host's with a scratch upper layer, fresh /tmp, /run, /var/log, a minimal /dev, the real procfs,
// the scenario's devices, volumes, kernel flag files and files, the stand-ins for the appliance's
// own programs, and a reaper as PID 1. Everything lives in the namespaces and goes with them.
#pragma once

#include <string>
#include <vector>

#include "scenario/scenario.h"

namespace sim {

struct LaunchOptions {
    Scenario scenario;
    std::string work;                  // host folder for the run's outputs (absolute)
    std::vector<std::string> shares;   // host paths made visible read-only at the same path
    std::vector<std::string> collect;  // paths inside the sandbox copied to <work>/collect at the end
    std::vector<std::string> command;  // what runs inside (argv)
    std::string cwd = "/";             // its working directory inside
    unsigned timeout = 0;              // seconds; 0: none
    std::string standin;               // host path of the stand-in program (multi-call binary)
};

// Runs the command in a fresh appliance and tears it down. Returns the command's exit status
// (128 + signal when killed, 124 on timeout) or kSetupFailed.
int RunAppliance(const LaunchOptions &options);

} // namespace sim
