// Each case switches credentials in a forked child of its own: a complete switch cannot be undone.
// The system's own users serve as targets: bin (2, group 2), daemon (1, group 1), nobody.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/child_syslog.h"
#include "support/temp_dir.h"
#include "vorlc/credential.h"

using testsupport::ChildResult;
using testsupport::RunInChild;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// SetUp asserts that no user record has this uid, so the lookup of the orphan executable's owner
// cannot succeed.
constexpr uid_t kUnknownUid = 54321; // a uid without a user record

// Sorted so that the comparison does not depend on the order in which groups are listed; an empty
// list gives an empty string.
std::string Join(std::vector<gid_t> ids)
{
    std::sort(ids.begin(), ids.end());
    std::string text;
    for (gid_t id : ids)
        text.append(text.empty() ? "" : ",").append(std::to_string(id));
    return text;
}

// "uid=R,E,S gid=R,E,S groups=..." of the calling process.
std::string Ids()
{
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    getresuid(&ru, &eu, &su);
    getresgid(&rg, &eg, &sg);
    // The first call only counts the groups; the second fills them, and its return value trims the
    // vector to the number actually written.
    std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
    groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
    char text[128];
    std::snprintf(text, sizeof text, "uid=%u,%u,%u gid=%u,%u,%u", ru, eu, su, rg, eg, sg);
    return std::string(text) + " groups=" + Join(groups);
}

// The ids after a switch to user name, complete or effective only (then real and saved stay root).
std::string Expected(const char *name, bool effectiveOnly)
{
    passwd *pw = getpwnam(name);
    if (!pw)
        return "no user " + std::string(name);
    int n = 64;
    std::vector<gid_t> groups(64);
    // n goes in as the buffer's capacity of 64 and comes back as the number of groups found.
    getgrouplist(name, pw->pw_gid, groups.data(), &n);
    groups.resize(static_cast<size_t>(n));
    unsigned u = pw->pw_uid, g = pw->pw_gid;
    char text[128];
    // Supplementary groups are the user's in both forms; only the real and saved ids differ,
    // staying 0 for an effective-only switch.
    if (effectiveOnly)
        std::snprintf(text, sizeof text, "uid=0,%u,0 gid=0,%u,0", u, g);
    else
        std::snprintf(text, sizeof text, "uid=%u,%u,%u gid=%u,%u,%u", u, u, u, g, g, g);
    return std::string(text) + " groups=" + Join(groups);
}

uid_t Uid(const char *name)
{
    passwd *pw = getpwnam(name);
    // Falls back to 0 for a missing user; SetUp has already asserted that bin, daemon and nobody
    // exist.
    return pw ? pw->pw_uid : 0;
}

std::vector<std::string> AuthErrors(const ChildResult &r)
{
    // Only auth-facility lines at error priority count, so other syslog traffic from the child
    // does not upset the expectations.
    return r.Logged(LOG_AUTH, LOG_ERR);
}

class Credentials : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Switching to other users needs root; the user checks make the expected strings built
        // from getpwnam meaningful.
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";
        ASSERT_NE(getpwnam("bin"), nullptr);
        ASSERT_NE(getpwnam("daemon"), nullptr);
        ASSERT_NE(getpwnam("nobody"), nullptr);
        ASSERT_EQ(getpwuid(kUnknownUid), nullptr);
    }

    // An executable file in the scratch directory, owned by uid and gid.
    std::string Executable(const std::string &name, uid_t uid, gid_t gid)
    {
        std::string path = dir_ / name;
        WriteFile(path, "#!/bin/sh\n");
        chmod(path.c_str(), 0755);
        // The switch reads the file's owner, so a failed chown fails the test, though the path is
        // still returned.
        EXPECT_EQ(chown(path.c_str(), uid, gid), 0);
        return path;
    }

    TempDir dir_;
};

TEST_F(Credentials, ExecutableOfGroupOneSwitchesEffectiveIdsOnlyAndRootCanBeTakenBack)
{
    std::string exe = Executable("tool", Uid("bin"), 1);
    // Ids is taken before SetEffectiveCredentials, so the first line shows the effective-only
    // state; "11" then means both calls returned 1, and euid 0 shows root came back through the
    // saved uid of 0.
    ChildResult r = RunInChild([&](std::string &out) {
        int ok = DoResetCredentialsByExecutable(exe.c_str(), true);
        out = Ids() + "\n";
        int back = SetEffectiveCredentials(0, 0);
        out += std::to_string(ok) + std::to_string(back) + " euid=" + std::to_string(geteuid());
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    // The owner's own primary group (bin's 2), not the file's group 1.
    EXPECT_EQ(r.output, Expected("bin", true) + "\n11 euid=0");
    // An empty auth log shows that a successful effective-only switch writes no error line.
    EXPECT_TRUE(AuthErrors(r).empty());
}

TEST_F(Credentials, ExecutableOfAnyOtherGroupSwitchesEveryId)
{
    // File group 0, not 1, so the real, effective and saved ids all become bin's.
    std::string exe = Executable("tool", Uid("bin"), 0);
    ChildResult r = RunInChild([&](std::string &out) {
        int ok = DoResetCredentialsByExecutable(std::string(exe), false);
        out = std::to_string(ok) + " " + Ids();
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "1 " + Expected("bin", false));
}

TEST_F(Credentials, SymbolicLinkCountsAsItselfOnlyWhenLinksAreNotFollowed)
{
    std::string target = Executable("tool", Uid("nobody"), 0);
    std::string link = dir_ / "link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // Target owned by nobody and link owned by daemon, both in group 0: the resulting user shows
    // whether the link was followed.
    ASSERT_EQ(lchown(link.c_str(), Uid("daemon"), 0), 0);
    for (bool follow : {true, false}) {
        SCOPED_TRACE(follow);
        ChildResult r = RunInChild([&](std::string &out) {
            int ok = DoResetCredentialsByExecutable(link.c_str(), follow);
            out = std::to_string(ok) + " " + Ids();
            return 0;
        });
        EXPECT_EQ(r.output, "1 " + Expected(follow ? "nobody" : "daemon", false));
    }
}

TEST_F(Credentials, NameSwitchesCompletelyOrEffectiveOnly)
{
    for (bool effectiveOnly : {false, true}) {
        SCOPED_TRACE(effectiveOnly);
        ChildResult r = RunInChild([&](std::string &out) {
            int ok = DoResetCredentialsByName(std::string("daemon"), effectiveOnly);
            out = std::to_string(ok) + " " + Ids();
            return 0;
        });
        EXPECT_EQ(r.output, "1 " + Expected("daemon", effectiveOnly));
    }
}

TEST_F(Credentials, GuardedFormsTakeRootBackAfterAnEffectiveOnlySwitch)
{
    std::string exe = Executable("tool", Uid("nobody"), 0);
    struct Case {
        const char *name;
        std::function<int()> call;
        // user is only tested for null, which marks the one case asking for an effective-only
        // switch; every case ends as nobody.
        const char *user;
    } cases[] = {
        {"record", [] { return ResetCredentials(*getpwnam("nobody"), false); }, "nobody"},
        {"name", [] { return ResetCredentialsByName("nobody", false); }, "nobody"},
        {"string name", [] { return ResetCredentialsByName(std::string("nobody"), true); }, nullptr},
        {"executable", [&] { return ResetCredentialsByExecutable(exe.c_str(), true); }, "nobody"},
        {"string executable", [&] { return ResetCredentialsByExecutable(exe, true); }, "nobody"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ChildResult r = RunInChild([&](std::string &out) {
            // An effective-only switch to bin comes first, so the guarded call must take root back
            // before switching to nobody.
            if (!DoResetCredentialsByName("bin", true))
                return 1;
            int ok = c.call();
            out = std::to_string(ok) + " " + Ids();
            return 0;
        });
        ASSERT_EQ(r.status, 0);
        // From bin's effective ids straight to nobody's: root was taken back in between.
        EXPECT_EQ(r.output, "1 " + Expected("nobody", c.user == nullptr));
        EXPECT_TRUE(AuthErrors(r).empty());
    }
}

TEST_F(Credentials, GuardedFormsRefuseAfterACompleteSwitchAndChangeNothing)
{
    std::string exe = Executable("tool", Uid("daemon"), 0);
    struct Case {
        std::function<int()> call;
        const char *message;
    } cases[] = {
        {[] { return ResetCredentials(*getpwnam("daemon"), false); },
         "ERROR: You shall not pass by ResetCredentials!"},
        {[] { return ResetCredentialsByName("daemon", true); },
         "ERROR: You shall not pass by ResetCredentialsByName!"},
        {[&] { return ResetCredentialsByExecutable(exe.c_str(), true); },
         "ERROR: You shall not pass by ResetCredentialsByExecutable!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        ChildResult r = RunInChild([&](std::string &out) {
            // A complete switch leaves no root to take back; each guarded form must refuse, change
            // no id and log exactly its own message.
            if (!DoResetCredentialsByName("bin", false))
                return 1;
            std::string before = Ids();
            int ok = c.call();
            out = std::to_string(ok) + (Ids() == before ? " unchanged" : " changed: " + Ids());
            return 0;
        });
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.output, "0 unchanged");
        EXPECT_EQ(AuthErrors(r), std::vector<std::string>{c.message});
    }
}

TEST_F(Credentials, FailuresAreLoggedForTheAuthorityAndLeaveRootInPlace)
{
    // Owned by a uid with no user record, so the lookup of the owner fails.
    std::string orphan = Executable("orphan", kUnknownUid, 0);
    std::string missing = dir_ / "missing";
    struct Case {
        std::function<int()> call;
        std::string message;
    } cases[] = {
        {[&] { return DoResetCredentialsByExecutable(orphan.c_str(), true); },
         "ERROR: getpwuid(54321) [UID not found]"},
        {[&] { return ResetCredentialsByExecutable(missing.c_str(), true); },
         "ERROR: stat(" + missing + ") [No such file or directory]"},
        {[] { return DoResetCredentialsByExecutable(nullptr, true); }, "ERROR: path shall NOT be NULL"},
        {[] { return ResetCredentialsByName("no-such-user", false); },
         "ERROR: getpwnam(no-such-user) [Name not found]"},
        {[] { return DoResetCredentialsByName(nullptr, false); }, "ERROR: name shall NOT be NULL"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        ChildResult r = RunInChild([&](std::string &out) {
            std::string before = Ids();
            // Each failure is tried as root: the call returns 0, the ids stay as they were and
            // exactly one auth error line carries the message.
            int ok = c.call();
            out = std::to_string(ok) + (Ids() == before ? " unchanged" : " changed");
            return 0;
        });
        EXPECT_EQ(r.output, "0 unchanged");
        EXPECT_EQ(AuthErrors(r), std::vector<std::string>{c.message});
    }
}

TEST_F(Credentials, SupplementaryGroupsThatCannotBeSetFailTheSwitch)
{
    ChildResult r = RunInChild([&](std::string &out) {
        if (!DoResetCredentialsByName("nobody", true)) // effective only: no longer allowed to set groups
            return 1;
        std::string before = Ids();
        // A complete switch needs initgroups, which the effective-only nobody may not call; the
        // failure leaves every id as before and logs bin's primary group 2.
        int ok = DoResetCredentialsByName("bin", false);
        out = std::to_string(ok) + (Ids() == before ? " unchanged" : " changed");
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "0 unchanged");
    EXPECT_EQ(AuthErrors(r), std::vector<std::string>{"ERROR: initgroups(bin, 2) [Operation not permitted]"});
}

TEST_F(Credentials, EffectiveIdsThatCannotBeTakenAreReportedWithoutALogLine)
{
    ChildResult r = RunInChild([&](std::string &out) {
        if (!DoResetCredentialsByName("bin", false))
            return 1;
        // Bin's own ids are allowed and return 1; root is refused after a complete switch and
        // returns 0, and neither call writes any syslog line, auth or other.
        int same = SetEffectiveCredentials(Uid("bin"), 2);
        int root = SetEffectiveCredentials(0, 0);
        out = std::to_string(same) + std::to_string(root) + " " + Ids();
        return 0;
    });
    EXPECT_EQ(r.output, "10 " + Expected("bin", false));
    EXPECT_TRUE(r.log.empty());
}

TEST(CredentialRule, OnlyGroupOneMakesAnEffectiveOnlySwitch)
{
    // The second argument alone decides: 1 gives 1 whatever the first, while a first argument of 1
    // with a second of 0 or 2 gives 0.
    EXPECT_EQ(IsEffectiveOnlyOwner(2, 1), 1);
    EXPECT_EQ(IsEffectiveOnlyOwner(0, 1), 1);
    EXPECT_EQ(IsEffectiveOnlyOwner(1, 0), 0);
    EXPECT_EQ(IsEffectiveOnlyOwner(1, 2), 0);
}

} // namespace
