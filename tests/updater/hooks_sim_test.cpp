// The pre and post hooks in the appliance: the installed build read from "/etc.defaults/VERSION",
// entries gated by it, hard and soft failures, and actions run as children with their streams on
// "/dev/null".
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/appliance.h"
#include "support/temp_dir.h"
#include "updater.h"

using namespace testsupport;

namespace {

constexpr char kRan[] = "/tmp/hooks.ran";

// Each action appends its mark to kRan, so that the test sees which ran and in which order.
void Mark(const char *szMark)
{
    if (FILE *fp = fopen(kRan, "a")) {
        fputs(szMark, fp);
        fclose(fp);
    }
}
int ActionA() { Mark("A"); return 0; }
int ActionB() { Mark("B"); return 0; }
int ActionC() { Mark("C"); return 0; }
int ActionD() { Mark("D"); return 0; }
int ActionE() { Mark("E"); return 0; }
int ActionFail3() { Mark("3"); return 3; }

// args: kind, then entries "version:action:type" with actions A to E and 3 (fails with 3).
APPLIANCE_PROBE(WalkHooks)
{
    const std::map<std::string, int (*)(void)> actions = {
        {"A", ActionA}, {"B", ActionB}, {"C", ActionC}, {"D", ActionD}, {"E", ActionE}, {"3", ActionFail3}};
    std::vector<UPDT_HOOK> table;
    for (size_t i = 1; i < args.size(); ++i) {
        char szAction[8] = {};
        UPDT_HOOK hook = {};
        if (sscanf(args[i].c_str(), "%d:%7[^:]:%d", &hook.version, szAction, &hook.type) != 3)
            return 2;
        hook.action = actions.at(szAction);
        table.push_back(hook);
    }
    table.push_back({0, nullptr, 0});
    int result = UPDTWalkHooks(table.data(), std::stoi(args.at(0)));
    printf("result=%d ran=%s\n", result, ReadFile(kRan).c_str());
    return 0;
}

struct Walk {
    int exitStatus;
    std::string output;  // "result=... ran=..."
};

Walk RunWalk(Appliance &a, const std::vector<std::string> &args)
{
    int status = a.Run(Probe("WalkHooks", args));
    std::string out = a.Stdout();
    size_t at = out.find("result=");
    return {status, at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at)};
}

TEST(Hooks, EntriesRunUpToTheirVersionOfTheInstalledBuild)
{
    struct Case {
        const char *name;
        bool withVersion;       // "/etc.defaults/VERSION" present
        const char *build;      // its "buildnumber", nullptr for none
        const char *ran;
        bool unreadableLogged;  // "Failed to get buildnum from /etc.defaults/VERSION"
    } cases[] = {
        {"build 5565", true, "5565", "BCDE", false},
        {"no buildnumber", true, nullptr, "ABCDE", false},
        {"no VERSION", false, nullptr, "ABCDE", true},
        {"buildnumber too long to read", true, "1234567890123456", "ABCDE", true},
        {"build 7000", true, "7000", "DE", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        if (c.withVersion && c.build)
            s.Version({{"majorversion", "6"}, {"buildnumber", c.build}});
        else if (c.withVersion)
            s.Version({{"majorversion", "6"}});
        Appliance a(s);
        // Versions compare unsigned: -1 stands above every build.
        Walk walk = RunWalk(a, {"1", "5564:A:2", "5565:B:2", "6000:C:2", "0:D:2", "-1:E:2"});
        ASSERT_EQ(walk.exitStatus, 0) << a.Stderr();
        EXPECT_EQ(walk.output, std::string("result=0 ran=") + c.ran);
        EXPECT_EQ(a.Logged("err", "Failed to get buildnum from /etc.defaults/VERSION"), c.unreadableLogged)
            << a.SyslogText();
        // Only entries with a version of their own announce themselves.
        EXPECT_EQ(a.Logged("err", "execute hook action for version: 5564"), std::string(c.ran).find('A') != std::string::npos);
        EXPECT_EQ(a.Logged("err", "execute hook action for version: 5565"), std::string(c.ran).find('B') != std::string::npos);
        EXPECT_FALSE(a.Logged("err", "execute hook action for version: 0")) << a.SyslogText();
    }
}

TEST(Hooks, AFailingHardPreHookStopsThePreHooks)
{
    Appliance a;
    Walk walk = RunWalk(a, {"1", "0:A:2", "0:3:2", "0:C:2"});
    EXPECT_EQ(walk.output, "result=3 ran=A3");
    EXPECT_TRUE(a.Logged("err", "failed to execute action: 0")) << a.SyslogText();
    EXPECT_TRUE(a.Logged("err", "upgrade flow is interruptted by hard type pre-hook, err=3")) << a.SyslogText();
}

TEST(Hooks, SoftPreHookAndPostHookFailuresAreOnlyLogged)
{
    {
        SCOPED_TRACE("soft pre-hook");
        Appliance a;
        // Only type 2 is hard: 0, 1 and 3 are soft alike.
        Walk walk = RunWalk(a, {"1", "0:A:1", "0:3:0", "0:3:1", "0:3:3", "0:C:2"});
        EXPECT_EQ(walk.output, "result=0 ran=A333C");
        EXPECT_TRUE(a.Logged("err", "failed to execute action: 0")) << a.SyslogText();
        EXPECT_FALSE(a.Logged("err", "interruptted")) << a.SyslogText();
    }
    {
        SCOPED_TRACE("post-hooks, also of the hard type");
        Scenario s;
        s.Version({{"buildnumber", "7000"}});
        Appliance a(s);
        Walk walk = RunWalk(a, {"0", "7100:3:2", "0:B:2"});
        EXPECT_EQ(walk.output, "result=0 ran=3B");
        EXPECT_TRUE(a.Logged("err", "failed to execute action: 7100")) << a.SyslogText();
        EXPECT_TRUE(a.Logged("err", "post-hook of version 7100 failed, err=3")) << a.SyslogText();
    }
}

// --- The action's child, on the test's own host process (no fixed paths) ---

std::string gMarkPath;
int gTouched = 0;

int WriteStdoutTarget()
{
    gTouched = 1;  // stays in the child
    char szTarget[256] = {};
    ssize_t n = readlink("/proc/self/fd/1", szTarget, sizeof(szTarget) - 1);
    WriteFile(gMarkPath, std::string(szTarget, n > 0 ? static_cast<size_t>(n) : 0) + " " +
                             std::to_string(getpid()));
    return 0;
}
int Return3() { return 3; }
int Return256() { return 256; }
int KilledBySignal() { raise(SIGTERM); return 0; }

TEST(HookAction, RunsInAChildWithStreamsOnDevNull)
{
    TempDir dir;
    gMarkPath = dir / "mark";
    ASSERT_EQ(UPDTHookExecAction(WriteStdoutTarget), 0);
    EXPECT_EQ(gTouched, 0);
    std::string mark = ReadFile(gMarkPath);
    EXPECT_EQ(mark.substr(0, mark.find(' ')), "/dev/null");
    EXPECT_NE(mark.substr(mark.find(' ') + 1), std::to_string(getpid()));
}

TEST(HookAction, ResultIsTheChildsExitStatus)
{
    EXPECT_EQ(UPDTHookExecAction(UPDTHookNop), 0);
    EXPECT_EQ(UPDTHookExecAction(Return3), 3);
    EXPECT_EQ(UPDTHookExecAction(Return256), 0);  // only the low eight bits reach the parent
    // A crashed action has not succeeded.
    EXPECT_EQ(UPDTHookExecAction(KilledBySignal), 128 + SIGTERM);
    EXPECT_EQ(UPDTHookRun(nullptr, 0), -1);
}

TEST(HookAction, StatusIsSeenWhileChildrenAreIgnored)
{
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &old);
    EXPECT_EQ(UPDTHookExecAction(Return3), 3);
    struct sigaction after = {};
    sigaction(SIGCHLD, nullptr, &after);
    EXPECT_EQ(after.sa_handler, SIG_IGN);  // put back as it was
    sigaction(SIGCHLD, &old, nullptr);
}

} // namespace
