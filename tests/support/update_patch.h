// Test support for whole update runs: the updater program of this build, sample patches made by
// mkpatch on the host, and the installed system most runs start from.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/appliance.h"
#include "support/temp_dir.h"

namespace testsupport {

// A word for a shell command line, single-quoted.
inline std::string Quote(const std::string &word)
{
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// argv as one shell command line.
inline std::string Joined(const std::vector<std::string> &argv)
{
    std::string line;
    for (const auto &arg : argv)
        line.append(line.empty() ? "" : " ").append(Quote(arg));
    return line;
}

inline std::string UpdaterPath()
{
    return BuildDir() + "/updater/updater";
}

// A patch directory on the host, made by mkpatch with the updater program inside.
struct Patch {
    TempDir dir;
    std::string path;
    explicit Patch(const std::vector<std::string> &options = {})
    {
        path = dir / "patch";
        std::vector<std::string> argv = {BuildDir() + "/sim/bin/mkpatch", path, "--updater", UpdaterPath()};
        argv.insert(argv.end(), options.begin(), options.end());
        std::string command = Joined(argv) + " > /dev/null";
        EXPECT_EQ(system(command.c_str()), 0) << command;
    }
    std::string File(const std::string &name) const { return ReadFile(path + "/" + name); }
};

// The installed system: build 7300 of model zovi_armada, a RAID system partition and a volume.
inline Scenario Installed(uint64_t systemSize = 64 * MiB, const Files &systemFiles = {},
                          uint64_t volumeSize = 64 * MiB)
{
    Scenario s;
    s.Version({{"majorversion", "6"}, {"minorversion", "2"}, {"buildphase", "0"}, {"productversion", "6.2"},
               {"buildnumber", "7300"}})
        .Info("unique", "zovi_armada")
        .Info("supportraid", "yes")
        .Device("md0", {.size = systemSize, .fs = "ext4", .files = systemFiles})
        .Volume("/volume1", {.size = volumeSize});
    return s;
}

// The flash a scenario starts with, read from an appliance that ran nothing on it.
inline std::string InitialFlashImage(const Scenario &s)
{
    Appliance untouched(s);
    EXPECT_EQ(untouched.Run({"/bin/true"}), 0);
    return untouched.FlashImage();
}

// A first run of the updater from "/volume1/upd@te" that a later one follows: a shell group that
// prints "first=<status>" and whose pid a killing decompressor (below) finds in "/tmp/first.pid".
inline const std::string kFirstRun = "{ /volume1/upd@te/updater & echo $! > /tmp/first.pid; wait $!; "
                                     "echo first=$?; rm /tmp/first.pid; }";

// Makes the decompressor kill the first run (kFirstRun) once it has written the archive: a run killed
// while it stages.
inline void KillFirstRunAfterDecompressing(Scenario &s)
{
    s.HostFile("/usr/bin/xz.real", "/usr/bin/xz", 0755)
        .File("/usr/bin/xz",
              "#!/bin/sh\n"
              "/usr/bin/xz.real \"$@\" && { [ ! -e /tmp/first.pid ] || kill -9 $(cat /tmp/first.pid); }\n",
              0755);
}

} // namespace testsupport
