// The real updater binary's start, command line and dispatch, in the appliance.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/appliance.h"
#include "support/update_patch.h"

using namespace testsupport;

namespace {

// Takes args by value and puts UpdaterPath() in front, so {"-h", "-q"} becomes {UpdaterPath(),
// "-h", "-q"}, a command line Appliance::Run can start directly.
std::vector<std::string> Updater(std::vector<std::string> args)
{
    args.insert(args.begin(), UpdaterPath());
    return args;
}

// Compared byte for byte with everything after the banner line, so its wording and spelling must
// stay exactly as the updater prints them.
const char kUsage[] =
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"
    " -g: for group update\n"
    " -v: specify an avaible volume for upgrade task.\n"
    " -x: decompress hda1.tgz to ZoviUpgrade.tar, default to mv hda1.tgz to ZoviUpgrade.tar.gz\n"
    " -d: specify an upd@ter path and check version of system on disk.\n"
    " -a: check the recover patch is available or not.\n"
    " -k: execute pre/post hook\n";

// Help exits 0 even with a further option after it, prints one banner line that only has to
// contain "updater", then exactly kUsage; it makes no progress file and leaves one syslog line and
// a start line in the update log.
TEST(Entry, HelpPrintsBannerAndUsageOnly)
{
    Appliance a;
    a.Collect("/var/log/zoviupdate.log").Collect("/tmp/update.progress");
    ASSERT_EQ(a.Run(Updater({"-h", "-q"})), 0);
    std::string out = a.Stdout();
    size_t banner = out.find('\n');
    ASSERT_NE(banner, std::string::npos);
    EXPECT_NE(out.substr(0, banner).find("updater"), std::string::npos);
    EXPECT_EQ(out.substr(banner + 1), kUsage);
    EXPECT_TRUE(a.Logged("err", "updater:")) << a.SyslogText();
    EXPECT_TRUE(a.Logged("err", " Start of the updater...")) << a.SyslogText();
    // With a single syslog entry, both Logged checks above must match that same line.
    EXPECT_EQ(a.Syslog().size(), 1u) << a.SyslogText();
    EXPECT_NE(a.Read("/var/log/zoviupdate.log").find("\tStart of the update...\n"), std::string::npos);
    EXPECT_FALSE(a.Has("/tmp/update.progress"));
}

// Every refused command line exits 255 and leaves the progress record "A:-21:      " (six trailing
// spaces kept) before any mode starts.
TEST(Entry, RefusedCommandLinesExitWith255AndRecordA21)
{
    // A path whose first 31 characters would name another directory is refused, not cut.
    const std::string tooLong = "/volume1/" + std::string(23, 'x');  // 32 characters
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-x", "-q"}, "updater: invalid option [?]"},
        {{"-b", "value"}, "updater: invalid option [b]"},
        {{"-f", "value"}, "updater: invalid option [f]"},
        {{"-v"}, "updater: invalid option [?]"},  // a missing value
        {{"-k", "foo"}, "updater: invalid option for -k [pre/post]"},
        {{"-k", "pre", "-k", "Post"}, "updater: invalid option for -k [pre/post]"},
        {{"-v", tooLong}, "updater: value of -v longer than 31 characters [" + tooLong + "]"},
        {{"-r", tooLong}, "updater: value of -r longer than 31 characters [" + tooLong + "]"},
        {{"-d", tooLong}, "updater: value of -d longer than 31 characters [" + tooLong + "]"},
        {{"-a", tooLong}, "updater: value of -a longer than 31 characters [" + tooLong + "]"},
        // The run changes into the updater directory before it stages on the volume.
        {{"-v", "volume1"}, "updater: value of -v is not an absolute path [volume1]"},
        {{"-r", ""}, "updater: value of -r is not an absolute path []"},
    };
    for (const auto &c : cases) {
        // Names the case by its first one or two words, e.g. "-k pre" or "-v".
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        Appliance a;
        a.Collect("/tmp/update.progress");
        EXPECT_EQ(a.Run(Updater(c.args)), 255);
        EXPECT_TRUE(a.Logged("err", c.message)) << a.SyslogText();
        EXPECT_EQ(a.Read("/tmp/update.progress"), "A:-21:      ");
    }
}

// The shell prints how many mounts name tmpRoot and then exits with the updater's status, so a
// status of 255 and a count of "0" show that the refused "-d" mounted nothing.
TEST(Entry, OnDiskCheckIsRefusedOnAnInstalledSystem)
{
    Scenario s;
    s.Volume("/volume1", {.size = 16 * MiB});
    Appliance a(s);
    a.Collect("/tmp/update.progress");
    EXPECT_EQ(a.Run({"/bin/sh", "-c", UpdaterPath() + " -d /volume1; rc=$?; grep -c tmpRoot /proc/mounts; exit $rc"}),
              255);
    EXPECT_EQ(a.Stdout(), "0\n");  // nothing mounted
    EXPECT_TRUE(a.Logged("err", "Bad parameters: is network install: 0")) << a.SyslogText();
    EXPECT_FALSE(a.Has("/tmp/update.progress"));
}

// Which mode ran, by the line each mode logs first.
TEST(Entry, DispatchByEnvironmentAndOptions)
{
    // Each mode's first logged line, which fails at once in a bare appliance for the reason noted,
    // tells which mode the dispatch chose.
    const char *run = "fail to analyze";  // no patch beside the program
    const char *disk = "fail to mount root partition at /tmpRoot";  // no system disk
    const char *recover = "fail to verify recover patch at //.zovi/patch";  // none kept below "/"
    const char *soft = "Failed to get strings!";  // no language files beside the program
    const char *hooks = "Failed to get buildnum from /etc.defaults/VERSION";  // no installed system
    // By these cases, on an installed system "-a" wins over "-p" and "-p" over "-k"; in a network
    // install "-d" wins over "-a", while "-p" and "-k" fall through to the plain run.
    struct Case {
        bool netInstall;
        std::vector<std::string> args;
        const char *mode;
    } cases[] = {
        {false, {}, run},
        {false, {"-a", "/"}, recover},
        {false, {"-p"}, soft},
        {false, {"-p", "-k", "pre"}, soft},
        {false, {"-k", "pre"}, hooks},
        {false, {"-k", "post"}, hooks},
        {false, {"-a", "/", "-p"}, recover},
        {true, {}, run},
        {true, {"-d", "/volume1"}, disk},
        {true, {"-d", "/volume1", "-a", "/"}, disk},
        {true, {"-a", "/"}, recover},
        {true, {"-p"}, run},
        {true, {"-k", "pre"}, run},
    };
    for (const auto &c : cases) {
        std::string name = (c.netInstall ? "network install:" : "installed:");
        for (const auto &arg : c.args)
            name += " " + arg;
        SCOPED_TRACE(name);
        Scenario s;
        if (c.netInstall)
            s.NetworkInstall();
        Appliance a(s);
        // The status is ignored: only the mode's first log line is checked.
        a.Run(Updater(c.args));
        EXPECT_TRUE(a.Logged("err", c.mode)) << a.SyslogText();
    }
}

// A run started through the command search path (no "/" in its name) takes its patch from
// "upd@te" in the volume, which "-g" makes "/tmp" on an eMMC system; the later option counts.
TEST(Entry, GroupUpdateOnAnEmmcSystemWorksInTmp)
{
    // The later of "-g" and "-v" decides the volume on eMMC: {"-v", "/volume1", "-g"} works in
    // "/tmp", {"-g", "-v", "/volume1"} in "/volume1"; without eMMC "-g" keeps "/volume1".
    struct Case {
        bool emmc;
        std::vector<std::string> args;
        std::string volume;
    } cases[] = {
        {true, {"-g"}, "/tmp"},
        {true, {"-v", "/volume1", "-g"}, "/tmp"},
        {true, {"-g", "-v", "/volume1"}, "/volume1"},
        {false, {"-g"}, "/volume1"},
    };
    for (const auto &c : cases) {
        std::string args = Joined(c.args);
        SCOPED_TRACE((c.emmc ? "eMMC: " : "no eMMC: ") + args);
        Scenario s;
        s.Volume("/volume1", {.size = 1 * MiB});
        if (c.emmc)
            s.Info("support_emmc_boot", "yes");
        Appliance a(s);
        a.Collect("/tmp/update.progress");
        // A patch without flash images: the group update goes straight to its successful end.
        std::string patch = c.volume + "/upd@te";
        // Makes "upd@te" with a "noflashupdate" marker in the expected volume, then puts the
        // build's updater directory first on PATH so "updater" is started by bare name; a patch
        // looked for elsewhere would not be found and the run would not end with 0.
        std::string script = "mkdir " + patch + " && touch " + patch + "/noflashupdate && PATH=" +
                             Quote(BuildDir() + "/updater") + ":$PATH updater " + args;
        EXPECT_EQ(a.Run({"/bin/sh", "-c", script}), 0) << a.SyslogText();
        // Only the first four characters of the progress record are compared: "R:0:" marks the
        // successful end.
        EXPECT_EQ(a.Read("/tmp/update.progress").substr(0, 4), "R:0:");
    }
}

// Mode "-a /" is just a run whose outcome is ignored; the executable (0755) script leaves
// "/tmp/ncq" only if the updater started it.
TEST(Entry, NetworkInstallRunsTheNcqScriptFirst)
{
    Scenario s;
    s.NetworkInstall().File("/usr/zovi/etc/rc.d/J30DisableNCQ.sh", "#!/bin/sh\necho ran > /tmp/ncq\n", 0755);
    Appliance a(s);
    a.Collect("/tmp/ncq");
    a.Run(Updater({"-a", "/"}));
    EXPECT_EQ(a.Read("/tmp/ncq"), "ran\n");
    EXPECT_TRUE(a.Logged("err", "Disable NCQ done")) << a.SyslogText();

    // The same script on an installed system must not run, so "/tmp/ncq" stays absent.
    Scenario installed;
    installed.File("/usr/zovi/etc/rc.d/J30DisableNCQ.sh", "#!/bin/sh\necho ran > /tmp/ncq\n", 0755);
    Appliance b(installed);
    b.Collect("/tmp/ncq");
    b.Run(Updater({"-a", "/"}));
    EXPECT_FALSE(b.Has("/tmp/ncq"));
}

} // namespace

namespace {

// "-l" keeps at most seven characters and ignores an empty value; the soft pre-check names the
// language file it looked for.
TEST(Entry, LanguageOptionKeepsSevenCharactersAndIgnoresAnEmptyValue)
{
    // The expected file path shows which language was kept: "abcdefghij" is cut to "abcdefg", an
    // empty value leaves "enu", and "-l" placed before "-p" still counts.
    struct Case {
        std::vector<std::string> args;
        const char *file;
    } cases[] = {
        {{"-p", "-l", "abcdefghij"}, "/texts/abcdefg/strings"},
        {{"-p", "-l", ""}, "/texts/enu/strings"},
        {{"-l", "fre", "-p"}, "/texts/fre/strings"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        Appliance a;
        a.Run(Updater(c.args));
        // The missing file is looked for under the program's own directory, BuildDir() +
        // "/updater", so the whole path appears in the message.
        EXPECT_TRUE(a.Logged("err", std::string("Failed to get strings! ") + BuildDir() + "/updater" + c.file))
            << a.SyslogText();
    }
}

} // namespace
