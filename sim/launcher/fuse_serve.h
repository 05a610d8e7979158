// The simulator's FUSE daemons (kernel flag counter, flash, hardware driver) all serve one
// session on a /dev/fuse descriptor that the launcher opened and mounted for them.
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 35
#endif
#include <fuse_lowlevel.h>
#include <unistd.h>

#include <string>

namespace sim {

// Serves ops on the opened /dev/fuse descriptor until the mount goes away; never returns (exit
// status 1 when the session cannot be set up).
[[noreturn]] inline void ServeFuse(const char *name, const fuse_lowlevel_ops &ops, void *userdata, int fuse)
{
    std::string program = name;
    char *argv[] = {program.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    fuse_session *se = fuse_session_new(&args, &ops, sizeof ops, userdata);
    std::string device = "/dev/fd/" + std::to_string(fuse);
    if (!se || fuse_session_mount(se, device.c_str()) != 0)
        _exit(1);
    fuse_session_loop(se);
    _exit(0);
}

} // namespace sim
