// The capability flags read the fixed system information file and keep the dual-head answer in
// fixed marker files, so every case runs in a fresh appliance, in a process of its own: the flags
// are cached per process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/appliance.h"
#include "vorlc/capability.h"
#include "vorlc/error.h"
#include "vorlc/file.h"

using testsupport::Appliance;
using testsupport::Scenario;

namespace {

constexpr char kInfo[] = "/etc.defaults/zoviinfo.conf";

// Runs another process of this probe with args and waits for it (its output goes to ours).
void Spawn(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = testsupport::Probe("Flags", args);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> v;
        for (auto &a : argv)
            v.push_back(a.data());
        v.push_back(nullptr);
        execv(v[0], v.data());
        _exit(127);
    }
    waitpid(pid, nullptr, 0);
}

} // namespace

// Each argument one step, each answer printed followed by a blank:
//   plugkiosk raid uart2 dual  the named flags; yes:KEY the general test
//   set:KEY=VALUE  rewrite a key of the system information file; rm:PATH  remove a file
//   spawn:ARG      the same probe with that one step, in a new process
APPLIANCE_PROBE(Flags)
{
    for (const std::string &step : args) {
        std::string arg = step.substr(step.find(':') + 1);
        if (step == "plugkiosk")
            printf("%d ", VORLCConfIsPlugkiosk());
        else if (step == "raid")
            printf("%d ", VORLCConfSupportRaid());
        else if (step == "uart2")
            printf("%d ", VORLCConfSupportUart2());
        else if (step == "dual")
            printf("%d ", VORLCConfSupportDualHead());
        else if (step.starts_with("yes:"))
            printf("%d ", VORLCConfValueIsYes(arg.c_str()));
        else if (step.starts_with("set:")) {
            std::string key = arg.substr(0, arg.find('=')), value = arg.substr(arg.find('=') + 1);
            if (VORLCFileSetKeyValue(kInfo, key.c_str(), value.c_str(), nullptr) != 1)
                return 2;
        } else if (step.starts_with("rm:")) {
            if (unlink(arg.c_str()) != 0)
                return 2;
        } else if (step.starts_with("spawn:")) {
            Spawn({arg});
        } else {
            return 3;
        }
        fflush(stdout);
    }
    return 0;
}

namespace {

// The probes' answers, without the test runner's greeting line of each process.
std::string Answers(std::string text)
{
    for (size_t pos; (pos = text.find("Running main()")) != std::string::npos;)
        text.erase(pos, text.find('\n', pos) - pos + 1);
    return text;
}

struct Case {
    const char *name;
    const char *info; // content of the system information file; nullptr: no such file
    std::vector<std::string> steps;
    const char *answers;
};

void RunCases(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        if (c.info)
            s.File(kInfo, c.info);
        else
            s.Remove(kInfo);
        Appliance a(s);
        ASSERT_EQ(a.Run(testsupport::Probe("Flags", c.steps)), 0) << a.Stderr();
        EXPECT_EQ(Answers(a.Stdout()), c.answers);
    }
}

TEST(CapabilityFlags, YesInAnyCaseCountsExceptForTheSecondSerialLine)
{
    RunCases({
        {"capitalised", "plugkiosk=Yes\nsupportraid=YES\nsupportuart2=Yes\nsupport_dual_head=yEs\n",
         {"plugkiosk", "raid", "uart2", "dual", "yes:supportuart2"}, "1 1 0 1 1 "},
        {"exact", "plugkiosk=yes\nsupportraid=yes\nsupportuart2=yes\nsupport_dual_head=yes\n",
         {"plugkiosk", "raid", "uart2", "dual"}, "1 1 1 1 "},
        {"blanks and quotes", "plugkiosk = yes \nsupportraid=\"yes\"\nsupportuart2=  \"yes\"\t\nsupport_dual_head = \"YES\" \n",
         {"plugkiosk", "raid", "uart2", "dual"}, "1 1 1 1 "},
        {"no", "plugkiosk=no\nsupportraid=0\nsupportuart2=\nsupport_dual_head=no\n",
         {"plugkiosk", "raid", "uart2", "dual"}, "0 0 0 0 "},
        {"absent keys", "other=yes\n", {"plugkiosk", "raid", "uart2", "dual", "yes:missing"}, "0 0 0 0 0 "},
    });
}

TEST(CapabilityFlags, OnlyTheFirstLineOfAKeyCounts)
{
    RunCases({
        {"no first", "plugkiosk=no\nplugkiosk=yes\nsupportuart2=no\nsupportuart2=yes\n",
         {"plugkiosk", "uart2", "yes:plugkiosk"}, "0 0 0 "},
        {"yes first", "supportraid=yes\nsupportraid=no\nsupport_dual_head=yes\nsupport_dual_head=no\n",
         {"raid", "dual"}, "1 1 "},
    });
}

TEST(CapabilityFlags, LongerValuesAreNo)
{
    RunCases({
        // Five bytes or more do not fit the general test's buffer; four fit but differ.
        {"longer", "plugkiosk=yesss\nsupportraid=yes1\nsupportuart2=yes please\nsupport_emmc_boot=yes!\n",
         {"plugkiosk", "raid", "uart2", "yes:support_emmc_boot"}, "0 0 0 0 "},
        {"second serial line reads up to 511 bytes", ("supportuart2=" + std::string(511, 'y') + "\n").c_str(),
         {"uart2"}, "0 "},
    });
}

TEST(CapabilityFlags, AreReadOncePerProcessWhateverTheAnswer)
{
    RunCases({
        {"changed to yes", "plugkiosk=no\nsupportraid=no\nsupportuart2=no\n",
         {"plugkiosk", "raid", "uart2", "set:plugkiosk=yes", "set:supportraid=yes", "set:supportuart2=yes",
          "plugkiosk", "raid", "uart2", "yes:plugkiosk"},
         "0 0 0 0 0 0 1 "},
        {"changed to no", "plugkiosk=yes\nsupport_dual_head=yes\n",
         {"plugkiosk", "dual", "set:plugkiosk=no", "set:support_dual_head=no", "rm:/tmp/.dualhead", "plugkiosk",
          "dual"},
         "1 1 1 1 "},
        {"missing file", nullptr, {"plugkiosk", "raid", "uart2", "dual"}, "0 0 0 0 "},
    });
}

TEST(CapabilityFlags, GeneralTestRejectsANullKeyWithoutRecording)
{
    VORLCErrSet(0, nullptr, 0);
    EXPECT_EQ(VORLCConfValueIsYes(nullptr), 0);
    EXPECT_EQ(VORLCErrGet(), 0);
}

TEST(DualHeadFlag, MarkerFilesAnswerBeforeTheSystemInformationFile)
{
    struct MarkerCase {
        const char *name;
        bool dualHead, notDualHead;
        const char *value;
        const char *answer;
    } cases[] = {
        {"both markers", true, true, "no", "1 "},
        {"dual-head marker", true, false, "no", "1 "},
        {"not-dual-head marker", false, true, "yes", "0 "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        s.Info("support_dual_head", c.value);
        if (c.dualHead)
            s.File("/tmp/.dualhead", "");
        if (c.notDualHead)
            s.File("/tmp/.not.dualhead", "");
        Appliance a(s);
        ASSERT_EQ(a.Run(testsupport::Probe("Flags", {"dual"})), 0) << a.Stderr();
        EXPECT_EQ(Answers(a.Stdout()), c.answer);
    }
}

TEST(DualHeadFlag, AnswerFromTheFileIsKeptInAMarkerForLaterProcesses)
{
    struct FileCase {
        const char *name;
        const char *info;
        const char *marker, *other;
        const char *answers;
    } cases[] = {
        {"dual head", "support_dual_head=yes\n", "/tmp/.dualhead", "/tmp/.not.dualhead", "1 1 0 "},
        {"not dual head", "support_dual_head=no\n", "/tmp/.not.dualhead", "/tmp/.dualhead", "0 0 1 "},
        {"no file", nullptr, "/tmp/.not.dualhead", "/tmp/.dualhead", "0 0 1 "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        if (c.info)
            s.File(kInfo, c.info);
        else
            s.Dir("/etc.defaults").Remove(kInfo);
        Appliance a(s);
        a.Collect("/tmp");
        // The later process answers from the marker even though the file now says otherwise, and
        // reads the file again once the marker is gone.
        std::string flip = std::string("set:support_dual_head=") + (c.answers[0] == '1' ? "no" : "yes");
        ASSERT_EQ(a.Run(testsupport::Probe("Flags", {"dual", flip, "spawn:dual", std::string("rm:") + c.marker,
                                                     "spawn:dual"})),
                  0)
            << a.Stderr();
        EXPECT_EQ(Answers(a.Stdout()), c.answers);
        // The last process left the other marker.
        EXPECT_FALSE(a.Has(c.marker));
        EXPECT_TRUE(a.Has(c.other));
        EXPECT_EQ(a.Read(c.other), "");
    }
}

TEST(DualHeadFlag, MarkerThatCannotBeMadeIsLoggedAndTheAnswerStillHolds)
{
    Scenario s;
    s.Info("support_dual_head", "no");
    s.Symlink("/tmp/.not.dualhead", "/nonexistent/marker"); // points nowhere: cannot be created
    Appliance a(s);
    ASSERT_EQ(a.Run(testsupport::Probe("Flags", {"dual", "set:support_dual_head=yes", "dual", "spawn:dual"})), 0)
        << a.Stderr();
    // Kept in memory; the next process reads the file again.
    EXPECT_EQ(Answers(a.Stdout()), "0 0 1 ");
    std::vector<testsupport::LogLine> failures;
    for (const auto &l : a.Syslog())
        if (l.text.find("Failed to touch") != std::string::npos)
            failures.push_back(l);
    ASSERT_EQ(failures.size(), 1u) << a.SyslogText();
    EXPECT_EQ(failures[0].priority, "err");
    EXPECT_TRUE(failures[0].text.starts_with("conf_support_dual_head:")) << failures[0].text;
    EXPECT_TRUE(failures[0].text.ends_with(" Failed to touch '/tmp/.not.dualhead'")) << failures[0].text;
}

} // namespace
