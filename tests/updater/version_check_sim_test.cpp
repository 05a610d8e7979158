// The version compatibility check in the appliance: its reasons in "/tmp/update.message", the
// add-on package markers under "/var/packages" and its line in the update log.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "support/appliance.h"
#include "updater.h"

using namespace testsupport;

namespace {

// args: system major, minor, phase, build, product; patch major, build, product; net; disk.
APPLIANCE_PROBE(CheckVersion)
{
    SYS_VERSION_INFO sys = {};
    sys.majorversion = std::stoi(args.at(0));
    sys.minorversion = std::stoi(args.at(1));
    sys.buildphase = std::stoi(args.at(2));
    sys.buildnumber = std::stoi(args.at(3));
    // The combined version is major times 100 plus minor modulo 100, so 5 and 2 give 502 and 4 and
    // 99 give 499; the "combined version" cases below pick their numbers around these values.
    sys.orgHXMVersion = sys.majorversion * 100 + sys.minorversion % 100;
    snprintf(sys.productversion, sizeof(sys.productversion), "%s", args.at(4).c_str());
    PATCH_VERSION_INFO patch = {};
    patch.majorversion = std::stoi(args.at(5));
    patch.buildnumber = std::stoi(args.at(6));
    snprintf(patch.productversion, sizeof(patch.productversion), "%s", args.at(7).c_str());
    // Starts at -99 so that a check that passes without writing its result shows "result=-99",
    // which the passing cases expect.
    int result = -99;
    // Arguments 8 and 9 are the net and disk flags; in the cases, a net flag of 1 lets builds
    // below the minimum and equal builds pass.
    int rc = UPDTCheckVersion(&sys, &patch, std::stoi(args.at(8)), std::stoi(args.at(9)), &result);
    printf("rc=%d result=%d\n", rc, result);
    return 0;
}

// One run of the check: its ten probe arguments and what it must leave on stdout, in the message
// file and in the log.
struct Case {
    const char *name;
    std::vector<std::string> args;
    const char *outcome;  // "rc=... result=..."
    const char *reason;   // the whole "/tmp/update.message", or "" for none
    const char *logLine;  // the update-log line after its tab, or "" for none
};

// Runs the probe in a fresh appliance built from s, which is taken by copy, and fills message and
// log with the two collected files, or "" where a file is absent. It returns stdout's first line
// from "rc=" to its newline, or all of stdout when there is no such line, so a probe that failed
// shows its output in the mismatch.
std::string RunCheck(const Case &c, Scenario s, std::string &message, std::string &log)
{
    Appliance a(s);
    a.Collect("/tmp/update.message").Collect("/var/log/zoviupdate.log");
    EXPECT_EQ(a.Run(Probe("CheckVersion", c.args)), 0);
    message = a.Has("/tmp/update.message") ? a.Read("/tmp/update.message") : "";
    log = a.Has("/var/log/zoviupdate.log") ? a.Read("/var/log/zoviupdate.log") : "";
    size_t at = a.Stdout().find("rc=");
    // If no newline follows, npos minus at is larger than the rest, and substr returns everything
    // from "rc=" to the end.
    return at == std::string::npos ? a.Stdout() : a.Stdout().substr(at, a.Stdout().find('\n', at) - at);
}

TEST(CheckVersion, RulesReasonsAndLogLine)
{
    // Build 5565 at 5.2 is the lowest that passes: 5564 is refused with result 20 and a message
    // naming the release to reach first. Each combined version maps to its own next release. The
    // log line uses major.minor.phase.build when the product version is empty and product.build
    // when it is set, so an empty patch product gives ".7400".
    const Case cases[] = {
        {"minimum build passes", {"5", "2", "0", "5565", "", "6", "7400", "6.1", "0", "0"}, "rc=0 result=-99", "",
         "Upgrade from version 5.2.0.5565 to version 6.1.7400"},
        {"build 5564 refused", {"5", "2", "0", "5564", "", "6", "7400", "6.1", "0", "0"}, "rc=-1 result=20",
         "extramsg=\"Please upgrade to HXM 5.2-5565 first.\"\n", ""},
        {"combined version 200", {"2", "0", "0", "100", "", "6", "7400", "", "0", "0"}, "rc=-1 result=20",
         "extramsg=\"Please upgrade to HXM 2.1 first.\"\n", ""},
        {"combined version 201", {"2", "1", "0", "100", "", "6", "7400", "", "0", "0"}, "rc=-1 result=20",
         "extramsg=\"Please upgrade to HXM 4.3 first.\"\n", ""},
        {"combined version 402", {"4", "2", "0", "100", "", "6", "7400", "", "0", "0"}, "rc=-1 result=20",
         "extramsg=\"Please upgrade to HXM 4.3 first.\"\n", ""},
        {"combined version 403", {"4", "3", "0", "100", "", "6", "7400", "", "0", "0"}, "rc=-1 result=20",
         "extramsg=\"Please upgrade to HXM 5.0 first.\"\n", ""},
        {"combined version 499", {"4", "99", "0", "100", "", "6", "7400", "", "0", "0"}, "rc=-1 result=20",
         "extramsg=\"Please upgrade to HXM 5.0 first.\"\n", ""},
        {"combined version 500", {"5", "0", "0", "100", "", "6", "7400", "", "0", "0"}, "rc=-1 result=20",
         "extramsg=\"Please upgrade to HXM 5.2-5565 first.\"\n", ""},
        {"network install skips the build rules", {"5", "0", "0", "1000", "", "6", "7400", "", "1", "0"},
         "rc=0 result=-99", "", "Upgrade from version 5.0.0.1000 to version .7400"},
        {"major version 1 refused first", {"1", "0", "0", "1000", "", "6", "7400", "", "0", "0"}, "rc=-1 result=13",
         "", ""},
        {"patch major version 1", {"6", "0", "0", "7300", "", "1", "7400", "", "1", "1"}, "rc=-1 result=13", "", ""},
        {"equal builds refused", {"6", "2", "0", "7300", "6.2", "6", "7300", "6.2", "0", "0"}, "rc=-1 result=10", "",
         ""},
        {"equal builds on disk", {"6", "2", "0", "7300", "6.2", "6", "7300", "6.2", "1", "1"}, "rc=0 result=-99", "",
         "Upgrade from version 6.2.7300 to version 6.2.7300"},
        {"equal builds in network install", {"6", "2", "0", "7300", "6.2", "6", "7300", "6.2", "1", "0"},
         "rc=0 result=-99", "", "Upgrade from version 6.2.7300 to version 6.2.7300"},
        {"older patch on disk", {"6", "2", "0", "7300", "", "6", "7299", "", "1", "1"}, "rc=-1 result=10", "", ""},
        {"product versions", {"6", "0", "0", "7277", "6.0", "6", "7278", "6.1", "0", "0"}, "rc=0 result=-99", "",
         "Upgrade from version 6.0.7277 to version 6.1.7278"},
        {"no product version", {"6", "0", "0", "7277", "", "6", "7278", "6.1", "0", "0"}, "rc=0 result=-99", "",
         "Upgrade from version 6.0.0.7277 to version 6.1.7278"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string message, log;
        EXPECT_EQ(RunCheck(c, Scenario(), message, log), c.outcome);
        EXPECT_EQ(message, c.reason);
        // A case with a log line looks for it after a tab, anywhere in the log; every other case
        // requires the log to be empty or absent, so refused checks write no log line.
        if (*c.logLine) {
            EXPECT_NE(log.find(std::string("\t") + c.logLine + "\n"), std::string::npos) << log;
        } else {
            EXPECT_EQ(log, "");
        }
    }
}

// At build 7277 the listed installed packages block the upgrade and are named in the message; at
// 7278 the same package passes.
TEST(CheckVersion, BlockedPackagesUpToBuild7277)
{
    const char *heading =
        "<span style=\"color:red\">The following installed packages are not supported in HXM 6.0. You must "
        "uninstall/disable the packages below before upgrading to HXM 6.0.</span><br><br>";
    struct Blocked {
        const char *build;
        std::vector<std::string> packages;
        // The display names of the blocking packages, joined by "<br>" in the order they appear in
        // the message.
        const char *names;  // nullptr: accepted
    } cases[] = {
        {"7277", {"PhotoAlbum", "CamWatch", "Unrelated"}, "Photo Album<br>Camera Watch"},
        {"7277", {"Unrelated"}, nullptr},
        {"7278", {"PhotoAlbum"}, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.build);
        Scenario s;
        for (const auto &package : c.packages)
            s.Package(package);
        // A marker that is a directory does not count as an enabled package.
        s.Dir("/var/packages/MediaCast/enabled");
        // RunCheck reads only the args of a Case, so the name and the expected fields stay empty
        // here.
        Case run = {"", {"6", "0", "0", c.build, "", "6", "7400", "", "0", "0"}, "", "", ""};
        std::string message, log;
        std::string outcome = RunCheck(run, s, message, log);
        if (c.names) {
            EXPECT_EQ(outcome, "rc=-1 result=20");
            // The message is the heading, then the names, wrapped in extramsg="..." and ended by a
            // newline; "Unrelated" is not in it.
            EXPECT_EQ(message, std::string("extramsg=\"") + heading + c.names + "\"\n");
        } else {
            EXPECT_EQ(outcome, "rc=0 result=-99");
            EXPECT_EQ(message, "");
        }
    }
}

} // namespace
