// The real updater's pre and post hooks ("-k pre", "-k post") in the appliance: exit status, and
// the children the actions run in, as the process tracer sees them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/appliance.h"

using namespace testsupport;

namespace {

// How each child of the traced run ended, one "+++ exited with N +++" per line. The program
// itself ends last.
std::string ChildEnds(const std::string &trace)
{
    std::istringstream in(trace);
    std::string line, ends, last;
    while (std::getline(in, line)) {
        size_t at = line.find("+++ ");
        if (at == std::string::npos)
            continue;
        ends += last;
        last = line.substr(at) + "\n";
    }
    return ends;
}

TEST(HooksMode, PreRunsOneSucceedingChildPostNoneAndBothMeanPre)
{
    struct Case {
        std::vector<std::string> args;
        const char *childEnds;
    } cases[] = {
        {{"-k", "pre"}, "+++ exited with 0 +++\n"},
        {{"-k", "post"}, ""},
        {{"-k", "pre", "-k", "post"}, "+++ exited with 0 +++\n"},  // the pre-hooks win
        {{"-k", "post", "-k", "pre"}, "+++ exited with 0 +++\n"},
    };
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/strace to watch the children";
    for (const auto &c : cases) {
        std::string name;
        for (const auto &arg : c.args)
            name += " " + arg;
        SCOPED_TRACE(name);
        Scenario s;
        s.Version({{"majorversion", "6"}, {"buildnumber", "7300"}});
        Appliance a(s);
        // The leak checker cannot run under a tracer: it traces the process itself.
        a.Env("ASAN_OPTIONS", "detect_leaks=0").Collect("/tmp/trace");
        std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-q", "-o", "/tmp/trace", "-e", "trace=none",
                                         "-e", "signal=none", BuildDir() + "/updater/updater"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        int status = a.Run(argv);
        EXPECT_EQ(status, 0) << a.Stderr() << a.SyslogText();
        EXPECT_EQ(ChildEnds(a.Read("/tmp/trace")), c.childEnds) << a.Read("/tmp/trace");
        EXPECT_FALSE(a.Logged("err", "Failed to get buildnum")) << a.SyslogText();
        EXPECT_FALSE(a.Logged("err", "failed")) << a.SyslogText();
    }
}

TEST(HooksMode, UnreadableInstalledBuildIsNoError)
{
    Appliance a;  // no "/etc.defaults/VERSION"
    EXPECT_EQ(a.Run({BuildDir() + "/updater/updater", "-k", "pre"}), 0);
    EXPECT_TRUE(a.Logged("err", "updater_hook:")) << a.SyslogText();
    EXPECT_TRUE(a.Logged("err", " Failed to get buildnum from /etc.defaults/VERSION")) << a.SyslogText();
}

} // namespace
