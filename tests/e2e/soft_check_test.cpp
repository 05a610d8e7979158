// The real updater's soft pre-check ("-p") in the appliance, run from a patch directory that holds
// the program, its "VERSION" and the language files: the verdict in "/tmp/customized_reason", the
// exit status and the system-log lines.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/appliance.h"

using namespace testsupport;

namespace {

// The verdict file. SoftCheck writes "stale=1" into it before each run, so a file that is missing
// after the run was removed by the updater, and one that still reads "stale=1" was never
// rewritten.
constexpr char kResult[] = "/tmp/customized_reason";

// The patch's own VERSION, written to "/patch/VERSION" unless System::patchVersion is false. Its
// unique name matches the one Installed gives the appliance, and its build 7400 is above the
// default installed build 7300.
const char kPatchVersion[] =
    "unique=\"zovi_armada\"\nmajorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nproductversion=\"6.2\"\n"
    "buildnumber=\"7400\"\nextractsize=\"1024\"\npackageextractsize=\"1024\"\nindexdbextractsize=\"0\"\n"
    "zovihdpackimgextractsize=\"0\"\n";

// The English language file. Its texts appear verbatim in the expected reasons: the "%s" of
// not_enough_version is filled with the system name and the required version, so the result reads
// "Please install HXM 5.2-5565 first.".
const char kStrings[] =
    "not_enough_version=\"Please install %s first.\"\n"
    "incompatible_desc=\"Not compatible yet:\"\n"
    "never_support_desc=\"Never supported:\"\n"
    "full_volume_desc=\"No internal volume has room for the packages.\"\n"
    "confirm_continue=\"Continue anyway?\"\n";

// One package entry of the verdict's HTML list, holding the package's display name. The expected
// reasons put such entries straight after a heading, with no separator between them.
std::string Item(const std::string &name)
{
    return "<li style=\"list-style-position: inside;\">" + name + "</li>";
}

// What the appliance holds besides the volumes: the installed build and the patch in "/patch".
struct System {
    // The installed build, written to the system VERSION together with major and minor. Cases
    // lower it, for example to 5564, to fail the version test.
    std::string build = "7300";
    std::string major = "6";
    std::string minor = "2";
    // Package names that Installed puts on the appliance with Scenario::Package.
    std::vector<std::string> packages{};
    // The whole text of "/patch/texts/enu/strings". Cases drop keys from it or give it hostile
    // format text.
    std::string strings = kStrings;
    // Setting this or sysVersion to false leaves the matching VERSION file out. These are the
    // failure cases with errorNum 7 and 6.
    bool patchVersion = true;
    bool sysVersion = true;
};

// Builds the appliance as it stands before a soft check. os_name "HXM" is the name that appears in
// the version text, and the real updater is copied into "/patch" with mode 0755.
Scenario Installed(const System &sys)
{
    Scenario s;
    if (sys.sysVersion)
        s.Version({{"majorversion", sys.major}, {"minorversion", sys.minor}, {"buildphase", "0"},
                   {"buildnumber", sys.build}});
    s.Info("unique", "zovi_armada").Info("os_name", "HXM");
    s.HostFile("/patch/updater", BuildDir() + "/updater/updater", 0755);
    s.File("/patch/texts/enu/strings", sys.strings);
    if (sys.patchVersion)
        s.File("/patch/VERSION", kPatchVersion);
    for (const auto &package : sys.packages)
        s.Package(package);
    return s;
}

// hasResult is kept apart from result because result is "" both for an empty file and for a
// missing one.
struct Outcome {
    int status;
    bool hasResult;
    std::string result;
};

// Runs "/patch/updater -p" with args after a stale verdict was left in the result file.
Outcome SoftCheck(Appliance &a, const std::string &args = "")
{
    a.Collect(kResult).Collect("/tmp/update.progress").Collect("/tmp/update.message");
    // With exec, the shell's status is the updater's own. The stale line is written first so that
    // a leftover verdict from an earlier run cannot pass for this one.
    int status = a.Run({"/bin/sh", "-c", "echo stale=1 > /tmp/customized_reason; exec /patch/updater -p " + args});
    return {status, a.Has(kResult), a.Has(kResult) ? a.Read(kResult) : ""};
}

// Status 62 means there is something to report and 0 means nothing. can_continue is "no" only when
// the installed build is too old, and then the version is the only reason given, even with
// packages or a small volume present.
TEST(SoftCheck, VerdictByInstalledBuildPackagesAndVolumes)
{
    const std::string never = "Never supported:";
    const std::string incompatible = "Not compatible yet:";
    struct Case {
        const char *name;
        System sys;
        std::vector<std::pair<std::string, VolumeSpec>> volumes;
        int status;
        const char *canContinue;
        std::string reason;
    } cases[] = {
        {"installed build too old: only the version is told",
         {.build = "5564", .packages = {"CamWatch"}},
         {{"/volume1", {.size = 1 * MiB}}},
         62, "no", "Please install HXM 5.2-5565 first."},
        {"combined version 402", {.build = "4000", .major = "4", .minor = "2"}, {}, 62, "no",
         "Please install HXM 4.3 first."},
        {"nothing to tell", {.build = "5565"}, {{"/volume1", {.size = 16 * MiB}}}, 0, "yes", ""},
        {"a never-supported package, beyond the update's last build with package checks",
         {.build = "9000", .packages = {"CamWatch", "Unrelated"}},
         {{"/volume1", {.size = 16 * MiB}}},
         62, "yes", never + Item("Camera Watch") + "<br><br>Continue anyway?"},
        {"both groups, each in its own order",
         {.packages = {"PhotoAlbum", "CamWatch", "DirectoryLink", "AudioHub"}},
         {{"/volume1", {.size = 16 * MiB}}},
         62, "yes",
         incompatible + Item("Audio Hub") + Item("Photo Album") + "<br>" + never + Item("Camera Watch") +
             Item("Directory Link") + "<br><br>Continue anyway?"},
        {"no internal volume with room",
         {},
         {{"/volume1", {.size = 16 * MiB, .free = 1 * MiB}}, {"/volume2", {.size = 1 * MiB}}},
         62, "yes", "No internal volume has room for the packages.<br>Continue anyway?"},
        {"packages and a full volume",
         {.packages = {"VPNGate"}},
         {{"/volume1", {.size = 1 * MiB}}},
         62, "yes",
         incompatible + Item("VPN Gate") + "<br>No internal volume has room for the packages.<br>Continue anyway?"},
        {"free blocks held back for root are no room",
         {},
         {{"/volume1", {.size = 32 * MiB, .free = 1 * MiB, .ext4 = true, .reserved = 8 * MiB}}},
         62, "yes", "No internal volume has room for the packages.<br>Continue anyway?"},
        {"a read-only volume with room does not count",
         {},
         {{"/volume1", {.size = 16 * MiB, .readOnly = true}}, {"/volume2", {.size = 1 * MiB}}},
         62, "yes", "No internal volume has room for the packages.<br>Continue anyway?"},
        {"only external volumes", {}, {{"/volumeUSB1/usbshare", {.size = 1 * MiB}}}, 0, "yes", ""},
        {"no volume at all", {}, {}, 0, "yes", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s = Installed(c.sys);
        // Volumes must be added to the Scenario before the Appliance is built from it.
        for (const auto &[path, spec] : c.volumes)
            s.Volume(path, spec);
        Appliance a(s);
        Outcome out = SoftCheck(a);
        EXPECT_EQ(out.status, c.status) << a.SyslogText();
        // The file holds exactly two lines, can_continue and reason. An empty reason still leaves
        // "reason=" followed by a newline.
        EXPECT_EQ(out.result, std::string("can_continue=") + c.canContinue + "\nreason=" + c.reason + "\n");
        // The pre-check changes nothing of the update's own files.
        EXPECT_FALSE(a.Has("/tmp/update.progress"));
        EXPECT_FALSE(a.Has("/tmp/update.message"));
    }
}

TEST(SoftCheck, LogLinesOfTheTests)
{
    {
        SCOPED_TRACE("version");
        Appliance a(Installed({.build = "5564"}));
        EXPECT_EQ(SoftCheck(a).status, 62);
        EXPECT_TRUE(a.Logged("err", "updater_util:")) << a.SyslogText();
        // 602 is major 6 and minor 2 put together, just as the "combined version 402" case is made
        // from 4 and 2.
        EXPECT_TRUE(a.Logged("err", " orgHXMVersion=602")) << a.SyslogText();
        EXPECT_TRUE(a.Logged("err", " Version not enough")) << a.SyslogText();
        // A failed version test ends the check before the volume test runs.
        EXPECT_FALSE(a.Logged("err", "CheckPackageSizeFullVolume")) << a.SyslogText();
    }
    {
        SCOPED_TRACE("full volume");
        Scenario s = Installed({});
        s.Volume("/volumeUSB1/usbshare", {.size = 16 * MiB}).Volume("/volume1", {.size = 1 * MiB});
        Appliance a(s);
        EXPECT_EQ(SoftCheck(a).status, 62);
        EXPECT_TRUE(a.Logged("err", " [CheckPackageSizeFullVolume] Find [2] internal volume, external volume count= [1]"))
            << a.SyslogText();
        // err=-1 goes with the full-volume verdict (status 62), and err=0 in the next block goes
        // with a volume that has room (status 0).
        EXPECT_TRUE(a.Logged("err", " CheckPackageSizeFullVolume, err=-1")) << a.SyslogText();
        EXPECT_TRUE(a.Logged("err", " Inform user or block update flow")) << a.SyslogText();
    }
    {
        SCOPED_TRACE("room");
        Scenario s = Installed({});
        s.Volume("/volume1", {.size = 16 * MiB});
        Appliance a(s);
        EXPECT_EQ(SoftCheck(a).status, 0);
        EXPECT_TRUE(a.Logged("err", " [CheckPackageSizeFullVolume] Find [1] internal volume, external volume count= [0]"))
            << a.SyslogText();
        EXPECT_TRUE(a.Logged("err", " CheckPackageSizeFullVolume, err=0")) << a.SyslogText();
        EXPECT_FALSE(a.Logged("err", "Inform user")) << a.SyslogText();
    }
}

TEST(SoftCheck, MissingTextsAreLeftEmpty)
{
    {
        SCOPED_TRACE("no version text: the check goes on");
        // Build 5000 is too old. Without a not_enough_version text the version finding is dropped:
        // status 0, can_continue=yes and an empty reason.
        Scenario s = Installed({.build = "5000", .strings = "confirm_continue=\"Continue anyway?\"\n"});
        s.Volume("/volume1", {.size = 16 * MiB});
        Appliance a(s);
        Outcome out = SoftCheck(a);
        EXPECT_EQ(out.status, 0);
        EXPECT_EQ(out.result, "can_continue=yes\nreason=\n");
        // The missing key is reported in the system log, not in the verdict.
        EXPECT_TRUE(a.Logged("err", " Failed to find key [0x2000 file_get_key_value:")) << a.SyslogText();
    }
    {
        SCOPED_TRACE("no headings");
        Scenario s = Installed({.packages = {"CamWatch"}, .strings = "confirm_continue=\"Continue anyway?\"\n"});
        s.Volume("/volume1", {.size = 16 * MiB});
        Appliance a(s);
        Outcome out = SoftCheck(a);
        EXPECT_EQ(out.status, 62);
        // With no heading texts, the reason begins directly with the package entry, followed by
        // the "<br><br>" and the confirmation text.
        EXPECT_EQ(out.result, "can_continue=yes\nreason=" + Item("Camera Watch") + "<br><br>Continue anyway?\n");
    }
}

// The version text comes from a file: it is never used as a format of the C library.
TEST(SoftCheck, VersionTextIsNoFormatOfTheLibrary)
{
    // Percent sequences in the language text must come out literally. Only the first "%s" is
    // filled in.
    Scenario s = Installed({.build = "5564", .strings = "not_enough_version=\"%d%n 100%% %s, not %s %x\"\n"});
    Appliance a(s);
    Outcome out = SoftCheck(a);
    EXPECT_EQ(out.status, 62) << a.Stderr();
    // Traced: "%d%n" stays as it is, "100%%" becomes "100%", the first "%s" becomes "HXM
    // 5.2-5565", and the second "%s" and the "%x" are left untouched.
    EXPECT_EQ(out.result, "can_continue=no\nreason=%d%n 100% HXM 5.2-5565, not %s %x\n");
}

TEST(SoftCheck, FailuresBeforeTheVerdictLeaveNoResult)
{
    struct Case {
        const char *name;
        System sys;
        std::string args;
        std::vector<std::string> lines;
    } cases[] = {
        {"language file missing", {}, "-l ger", {" Failed to get strings! /patch/texts/ger/strings[0x"}},
        {"system version unreadable",
         {.sysVersion = false},
         "",
         {" Failed to get system info, errorNum = 6", " Failed to parse version to update"}},
        {"patch version unreadable",
         {.patchVersion = false},
         "",
         {" Failed to get patch info, errorNum = 7", " soft check failed"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s = Installed(c.sys);
        s.Volume("/volume1", {.size = 16 * MiB});
        Appliance a(s);
        Outcome out = SoftCheck(a, c.args);
        // Each of these failures exits with 62, the same status as a verdict to report, so only
        // the missing result file tells them apart.
        EXPECT_EQ(out.status, 62);
        // The stale line is gone too, so the updater removes the old verdict before it can fail.
        EXPECT_FALSE(out.hasResult) << out.result;
        for (const auto &line : c.lines)
            EXPECT_TRUE(a.Logged("err", line)) << a.SyslogText();
    }
}

TEST(SoftCheck, LanguageChosenOnTheCommandLine)
{
    Scenario s = Installed({.build = "5564"});
    // A second language file whose version text is multibyte text followed by "%s".
    s.File("/patch/texts/cht/strings", "not_enough_version=\"\xe8\xab\x8b\xe5\x85\x88\xe5\xae\x89\xe8\xa3\x9d %s\"\n");
    Appliance a(s);
    Outcome out = SoftCheck(a, "-l cht");
    EXPECT_EQ(out.status, 62);
    // The text's bytes pass through unchanged, and only the "%s" is filled.
    EXPECT_EQ(out.result, "can_continue=no\nreason=\xe8\xab\x8b\xe5\x85\x88\xe5\xae\x89\xe8\xa3\x9d HXM 5.2-5565\n");
}

} // namespace
