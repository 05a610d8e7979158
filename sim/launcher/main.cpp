// appliance: runs a command in a fresh, throw-away appliance and tears it down.
//
//   appliance run --scenario FILE --work DIR [--share PATH]... [--collect PATH]...
//                 [--cwd DIR] [--timeout SECONDS] -- COMMAND [ARG...]
//   appliance check --scenario FILE
//
// The exit status is the command's (128 + signal when it was killed, 124 after the timeout),
// or 125 when the appliance could not be set up. The work folder receives:
//   status      "exit N", "signal N" or "timeout" (missing when the set-up failed)
//   syslog      the system log, one line per message: "<facility>.<priority> <tag>: <text>"
//   calls.log   the calls of the stand-ins ("poweroff", "sfdisk -l -uS -N1 /dev/sda" ...)
//   collect/    the collected paths, mirroring the appliance's tree
//   flash.img   with a flash: the flash as the run left it
//   flash.log   with a flash: the flash emulator's requests, one line each
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <iostream>

#include "sandbox.h"
#include "util.h"

namespace {

int Usage()
{
    std::cerr << "usage: appliance run --scenario FILE --work DIR [--share PATH]... [--collect PATH]...\n"
                 "                     [--cwd DIR] [--timeout SECONDS] -- COMMAND [ARG...]\n"
                 "       appliance check --scenario FILE\n";
    return 2;
}

std::string Absolute(const std::string &path)
{
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved))
        sim::Die("no such path: " + path, errno);
    return resolved;
}

// The stand-in program lies beside the launcher.
std::string StandinPath()
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        sim::Die("cannot find the launcher's own path", errno);
    std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/')) + "/appliance-standin";
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return Usage();
    std::string verb = argv[1];
    if (verb != "run" && verb != "check")
        return Usage();

    sim::LaunchOptions o;
    std::string scenarioFile;
    int i = 2;
    for (; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--") {
            i++;
            break;
        }
        if (i + 1 >= argc)
            return Usage();
        std::string value = argv[++i];
        if (arg == "--scenario")
            scenarioFile = value;
        else if (arg == "--work")
            o.work = value;
        else if (arg == "--share")
            o.shares.push_back(Absolute(value));
        else if (arg == "--collect") {
            if (value.empty() || value[0] != '/')
                sim::Die("--collect needs an absolute path inside the appliance: " + value);
            o.collect.push_back(value);
        } else if (arg == "--cwd")
            o.cwd = value;
        else if (arg == "--timeout")
            o.timeout = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
        else
            return Usage();
    }
    if (scenarioFile.empty())
        return Usage();
    std::string error;
    if (!sim::LoadScenario(scenarioFile, o.scenario, error))
        sim::Die(error);
    if (verb == "check")
        return 0;

    for (; i < argc; i++)
        o.command.push_back(argv[i]);
    if (o.work.empty() || o.command.empty())
        return Usage();
    if (geteuid() != 0)
        sim::Die("must run as root (it makes namespaces, mounts and loop devices)");
    o.work = Absolute(o.work);
    if (o.work.find_first_of(",:") != std::string::npos)
        sim::Die("the work folder's path must hold no \",\" or \":\" (overlay options): " + o.work);
    o.standin = StandinPath();
    return sim::RunAppliance(o);
}
