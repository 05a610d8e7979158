// The power-off and reboot helpers in the appliance: the wait for the system daemon, the clock
// (the board's in a network install, the local time on the installed system), the power-on time
// handed to the hardware driver, the updater put in the place of "/sbin/reboot" and the old
// programs put back, and "/sbin/poweroff" run (the appliance's stand-in records the call).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/appliance.h"
#include "updater.h"
#include "vorlc/proc.h"

using namespace testsupport;

namespace {

// Reads a host file whole, so What can compare program contents byte for byte; a path that cannot
// be opened gives an empty string.
std::string HostBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string UpdaterBinary()
{
    // The built updater serves two roles: the tests copy it into "/patch", and What compares
    // collected programs against it to recognise a copy.
    return BuildDir() + "/updater/updater";
}

// The probe's lines (after GoogleTest's first line).
std::vector<std::string> Lines(const Appliance &a)
{
    std::vector<std::string> lines;
    std::istringstream in(a.Stdout());
    std::string line;
    // The first line is read and dropped, so index 0 of the result is the first step's line; in
    // the power-cycle test, lines[1] is therefore "replace: 0".
    std::getline(in, line);
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// The helpers' error-priority messages, their line numbers as "N".
std::vector<std::string> Errors(const Appliance &a)
{
    std::vector<std::string> lines;
    // Only err-priority lines that start with "updater_reboot:" are kept, rfind at 0 being a
    // prefix test. The digits after the colon become "N", so the expectations do not depend on
    // where the message sits in the source: "updater_reboot:123 Invalid parameter." becomes
    // "updater_reboot:N Invalid parameter.".
    for (const LogLine &l : a.Syslog())
        if (l.priority == "err" && l.text.rfind("updater_reboot:", 0) == 0)
            lines.push_back(std::regex_replace(l.text, std::regex(R"(^updater_reboot:\d+ )"), "updater_reboot:N "));
    return lines;
}

// The local time's expected power-on "HH:MM" (lead of 2 minutes, one more from half a minute).
std::string PowerOnAfter(time_t now, int lead)
{
    struct tm t;
    localtime_r(&now, &t);
    // Seconds past 29 add one minute. For example, 10:58:45 with lead 2 gives minute 58+2+1 = 61,
    // which wraps to "11:01". The largest minute with lead 2 is 59+2+1 = 62, so a single
    // subtraction of 60 is enough.
    int minute = t.tm_min + lead + (t.tm_sec > 29 ? 1 : 0), hour = t.tm_hour;
    if (minute > 59)
        minute -= 60, hour++;
    // The hour wraps at midnight: 23:59:30 with lead 2 gives minute 62, then hour 24, and the text
    // is "00:02".
    if (hour > 23)
        hour -= 24;
    char text[32];
    snprintf(text, sizeof text, "%02d:%02d", hour, minute);
    return text;
}

// A network install whose driver's board clock reads rtc.
Scenario NetworkInstall(const HwDriverSpec &driver)
{
    Scenario s;
    // supportuart2 is set to "no" here. The power-controller test sets it to "yes" and adds a
    // serial line.
    s.NetworkInstall().Info("supportuart2", "no").Zovibios(driver);
    return s;
}

} // namespace

// One step per argument; prints "step: result".
//   schedule  replace  restore    UPDTScheduleNextPowerOn, UPDTReplaceRebootBinary, UPDTRestoreRebootBinary
//   name|NAME                     UPDTRebootByPowerOff (NAME "NULL" a null pointer)
//   tz|ZONE                       the time zone from now on
//   expect                        the power-on time that the local time now gives (lead 2)
//   elapsed                       whole seconds since the probe started
//   daemon                        whether the pid of "/var/run/tolvd.pid" is alive
//   spawn|SECONDS                 starts "sleep SECONDS" as the system daemon, its pid in the pid
//                                 file; an orphan, which the appliance reaps when it ends
APPLIANCE_PROBE(Reboot)
{
    timespec start;
    // Elapsed time is measured on the monotonic clock, so a "tz|" step or a change of the wall
    // clock during the run cannot shift it.
    clock_gettime(CLOCK_MONOTONIC, &start);
    // Steps run in argument order, and each prints exactly one line, so tests can compare Lines
    // against a list built from the same arguments.
    for (const std::string &step : args) {
        std::string result;
        if (step == "schedule") {
            result = std::to_string(UPDTScheduleNextPowerOn());
        } else if (step == "replace") {
            result = std::to_string(UPDTReplaceRebootBinary());
        } else if (step == "restore") {
            result = std::to_string(UPDTRestoreRebootBinary());
        } else if (step.rfind("name|", 0) == 0) {
            // The text after "name|" is passed as is: "name|" gives an empty string, "name|/sbin/"
            // gives a path with an empty base name, and only "NULL" gives a null pointer.
            std::string name = step.substr(5);
            result = std::to_string(UPDTRebootByPowerOff(name == "NULL" ? nullptr : name.c_str()));
        } else if (step.rfind("tz|", 0) == 0) {
            setenv("TZ", step.substr(3).c_str(), 1);
            // tzset is called after setenv because localtime_r is not required to reread TZ. The
            // call makes later local-time conversions in this process, in PowerOnAfter and in the
            // helpers, use the new zone.
            tzset();
            result = "set";
        } else if (step == "expect") {
            // A test places "expect" both before and after a step that schedules, because the
            // minute may roll over between the two, and it accepts either value.
            result = PowerOnAfter(time(nullptr), 2);
        } else if (step == "elapsed") {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            // One second is subtracted when the nanoseconds have not caught up. For a start at 5.9
            // s and now at 8.1 s, the result is 8 - 5 - 1 = 2.
            result = std::to_string(now.tv_sec - start.tv_sec - (now.tv_nsec < start.tv_nsec ? 1 : 0));
        } else if (step.rfind("spawn|", 0) == 0) {
            std::string seconds = step.substr(6);
            // The sleeper is forked from an intermediate child that writes the pid file and exits.
            // The sleeper is therefore not the probe's child, and the probe never waits on it.
            // Because the file is written before the intermediate child exits, it exists once
            // waitpid returns.
            pid_t child = fork();
            if (child == 0) {
                pid_t daemon = fork();
                if (daemon == 0) {
                    execl("/bin/sleep", "sleep", seconds.c_str(), static_cast<char *>(nullptr));
                    // The code reaches this line only if execl failed.
                    _exit(127);
                }
                FILE *fp = fopen("/var/run/tolvd.pid", "w");
                // The exit status is 0 only when the pid file was opened, written and closed
                // without error. Any failure makes the step report "failed".
                _exit(fp && fprintf(fp, "%d\n", daemon) > 0 && fclose(fp) == 0 ? 0 : 1);
            }
            int status = 0;
            // The step reports "started" only when the fork succeeded, this exact child was
            // reaped, and its status was 0.
            result = child > 0 && waitpid(child, &status, 0) == child && status == 0 ? "started" : "failed";
        } else if (step == "daemon") {
            result = std::to_string(VORLCProcIsAlive(VORLCProcPidFileRead("/var/run/tolvd.pid")));
        } else {
            result = "unknown step";
        }
        printf("%s: %s\n", step.c_str(), result.c_str());
        // Flushing puts each line out before the next step runs. This matters for the shell
        // command in the replacement test, where other programs write to the same output after the
        // probe.
        fflush(stdout);
    }
    return 0;
}

TEST(ScheduleNextPowerOn, BoardClockInANetworkInstallGivesOneMinuteLead)
{
    struct Case {
        const char *rtc, *zone, *times;
    } cases[] = {
        {"10:58:29", "UTC0", "10:59/0x7f"},
        {"10:58:45", "UTC0", "11:00/0x7f"},  // half a minute gone: one minute more
        {"23:59:30", "UTC0", "00:01/0x7f"},
        {"23:59:10", "UTC0", "00:00/0x7f"},
        {"23:58:00", "UTC0", "23:59/0x7f"},
        {"23:59:30", "CST-8", "16:01/0x7f"},  // handed over in local time, converted to UTC
    };
    for (const Case &c : cases) {
        Appliance a(NetworkInstall({.rtc = c.rtc}));
        ASSERT_EQ(a.Run(Probe("Reboot", {std::string("tz|") + c.zone, "schedule"})), 0) << a.Stderr();
        // The schedule step returns 0, and the probe prints nothing else.
        EXPECT_EQ(Lines(a), (std::vector<std::string>{std::string("tz|") + c.zone + ": set", "schedule: 0"}));
        // The board clock is read first; the power-on time comes from it with a one-minute lead.
        // For example, 10:58:29 gives 10:59, and 23:59:30 wraps to 00:01. With CST-8, the clock's
        // 23:59:30 is 15:59:30 in UTC, and 15:59:30 plus one minute, plus one more for the
        // seconds, gives 16:01.
        EXPECT_EQ(a.ZovibiosRequests(),
                  (std::vector<std::string>{std::string("HWIOC_RTC_GET -> 0 ") + c.rtc,
                                            std::string("HWIOC_AUTO_POWER_ON num=1 enabled=1 times=") + c.times + " -> 0",
                                            "HWIOC_EVENT code=0x5700 len=0 data=\"\" -> 0"}))
            << c.rtc << " " << c.zone;
        EXPECT_EQ(Errors(a), std::vector<std::string>{});
    }
}

TEST(ScheduleNextPowerOn, LocalTimeOnTheInstalledSystemGivesTwoMinutesLead)
{
    Scenario s;
    s.Info("supportuart2", "no").Zovibios({.rtc = "03:03:03"});
    Appliance a(s);
    ASSERT_EQ(a.Run(Probe("Reboot", {"tz|UTC0", "expect", "schedule", "expect"})), 0) << a.Stderr();
    std::vector<std::string> lines = Lines(a);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "schedule: 0");
    std::vector<std::string> requests = a.ZovibiosRequests();
    // Only two requests are expected: the power-on and the event. On the installed system, the
    // time comes from the local clock, not HWIOC_RTC_GET.
    ASSERT_EQ(requests.size(), 2u) << "the board's clock is not asked";
    // substr(8) drops the "expect: " prefix and leaves "HH:MM".
    std::string before = lines[1].substr(8), after = lines[3].substr(8);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(requests[0], m, std::regex(R"(HWIOC_AUTO_POWER_ON num=1 enabled=1 times=(\d\d:\d\d)/0x7f -> 0)")))
        << requests[0];
    EXPECT_TRUE(m[1] == before || m[1] == after) << m[1] << " not " << before << " or " << after;
    EXPECT_EQ(requests[1], "HWIOC_EVENT code=0x5700 len=0 data=\"\" -> 0");
}

TEST(ScheduleNextPowerOn, FailuresAreLoggedAndNothingIsScheduled)
{
    struct Case {
        Scenario scenario;
        std::string message;
        std::vector<std::string> requests;
    } cases[] = {
        {[] { Scenario s; s.NetworkInstall(); return s; }(), "updater_reboot:N Failed to get device.", {}},
        {NetworkInstall({.rtcGet = "EIO"}), "updater_reboot:N Failed to get current time.",
         {"HWIOC_RTC_GET -> EIO (injected)"}},
        {NetworkInstall({.rtc = "12:00:00", .autoPowerOn = "EIO"}),
         "updater_reboot:N Failed to set next power-on. please do it manually.",
         {"HWIOC_RTC_GET -> 0 12:00:00", "HWIOC_AUTO_POWER_ON num=1 enabled=1 times=12:01/0x7f -> EIO (injected)"}},
    };
    for (const Case &c : cases) {
        Appliance a(c.scenario);
        // Reboot-by-power-off schedules again and fails the same way. Each case's message and
        // request list therefore appear twice, once per attempt.
        ASSERT_EQ(a.Run(Probe("Reboot", {"tz|UTC0", "schedule", "name|/sbin/reboot"})), 0) << a.Stderr();
        // The failure case without a driver gets no requests at all. The case at 12:00:00, with no
        // seconds past 29, requests 12:01.
        EXPECT_EQ(Lines(a), (std::vector<std::string>{"tz|UTC0: set", "schedule: -1", "name|/sbin/reboot: 0"}));
        EXPECT_EQ(Errors(a), (std::vector<std::string>{c.message, c.message}));
        std::vector<std::string> expected = c.requests;
        expected.insert(expected.end(), c.requests.begin(), c.requests.end());
        EXPECT_EQ(a.ZovibiosRequests(), expected);
        EXPECT_EQ(a.Calls(), "") << "no power-off without a power-on to come";
    }
}

TEST(ScheduleNextPowerOn, NoDaemonToWaitFor)
{
    // An empty, zero, non-numeric or negative pid in the file means there is nothing to wait for.
    // Scheduling then takes no whole second.
    for (const char *pidFile : {"", "0\n", "garbage\n", "-4\n"}) {
        Scenario s = NetworkInstall({.rtc = "08:00:00"});
        s.File("/var/run/tolvd.pid", pidFile);
        Appliance a(s);
        ASSERT_EQ(a.Run(Probe("Reboot", {"tz|UTC0", "schedule", "elapsed"})), 0) << a.Stderr();
        EXPECT_EQ(Lines(a), (std::vector<std::string>{"tz|UTC0: set", "schedule: 0", "elapsed: 0"})) << pidFile;
        EXPECT_EQ(Errors(a), std::vector<std::string>{}) << pidFile;
    }
    // The same holds when no pid file exists at all.
    Appliance a(NetworkInstall({.rtc = "08:00:00"}));  // no pid file at all
    ASSERT_EQ(a.Run(Probe("Reboot", {"tz|UTC0", "schedule", "elapsed"})), 0) << a.Stderr();
    EXPECT_EQ(Lines(a), (std::vector<std::string>{"tz|UTC0: set", "schedule: 0", "elapsed: 0"}));
}

TEST(ScheduleNextPowerOn, DaemonThatEndsInTheThirdSecondIsWaitedFor)
{
    Appliance a(NetworkInstall({.rtc = "08:00:00"}));
    // The daemon sleeps 2.5 seconds. The wait logs a countdown from 5 and stops at the third line,
    // once the daemon has gone. "daemon: 1" before the call and "daemon: 0" after it show that the
    // wait saw it end.
    ASSERT_EQ(a.Run(Probe("Reboot", {"tz|UTC0", "spawn|2.5", "daemon", "schedule", "elapsed", "daemon"})), 0)
        << a.Stderr();
    EXPECT_EQ(Lines(a), (std::vector<std::string>{"tz|UTC0: set", "spawn|2.5: started", "daemon: 1", "schedule: 0",
                                                  "elapsed: 3", "daemon: 0"}));
    EXPECT_EQ(Errors(a), (std::vector<std::string>{"updater_reboot:N Waiting for tolvd terminatation --- 5",
                                                   "updater_reboot:N Waiting for tolvd terminatation --- 4",
                                                   "updater_reboot:N Waiting for tolvd terminatation --- 3"}));
    // Waiting does not repeat the scheduling: exactly one power-on request is made.
    EXPECT_EQ(a.ZovibiosRequests("HWIOC_AUTO_POWER_ON").size(), 1u);
}

TEST(ScheduleNextPowerOn, DaemonThatNeverEndsIsKilledAfterFiveSeconds)
{
    Appliance a(NetworkInstall({.rtc = "08:00:00"}));
    ASSERT_EQ(a.Run(Probe("Reboot", {"tz|UTC0", "spawn|100", "schedule", "elapsed", "daemon"})), 0) << a.Stderr();
    EXPECT_EQ(Lines(a), (std::vector<std::string>{"tz|UTC0: set", "spawn|100: started", "schedule: 0", "elapsed: 8",
                                                  "daemon: 0"}));
    // After five countdown lines, the daemon is still alive and is killed. "daemon: 0" afterwards
    // shows that the kill took effect.
    EXPECT_EQ(Errors(a), (std::vector<std::string>{"updater_reboot:N Waiting for tolvd terminatation --- 5",
                                                   "updater_reboot:N Waiting for tolvd terminatation --- 4",
                                                   "updater_reboot:N Waiting for tolvd terminatation --- 3",
                                                   "updater_reboot:N Waiting for tolvd terminatation --- 2",
                                                   "updater_reboot:N Waiting for tolvd terminatation --- 1",
                                                   "updater_reboot:N Send SIGKILL to Tolvd"}));
    EXPECT_EQ(a.ZovibiosRequests("HWIOC_RTC_GET").size(), 1u) << "the clock is read after the wait";
}

namespace {

// The program files of "/sbin" that the helpers change, collected after the run.
Appliance &CollectPrograms(Appliance &a)
{
    // These four paths are the ones the helpers change. Programs reports them in this same order.
    for (const char *path : {"/sbin/reboot", "/sbin/reboot.bak", "/sbin/poweroff", "/sbin/halt"})
        a.Collect(path);
    return a;
}

// What a collected program is: "updater", "standin" (the appliance's reboot, poweroff and halt),
// "-> TARGET" for a link, "missing" or "other".
std::string What(const Appliance &a, const std::string &path)
{
    if (!a.Has(path))
        return "missing";
    std::error_code ec;
    if (std::filesystem::is_symlink(a.HostPath(path), ec))
        return "-> " + std::filesystem::read_symlink(a.HostPath(path), ec).string();
    std::string bytes = HostBytes(a.HostPath(path));
    return bytes == HostBytes(UpdaterBinary()) ? "updater" : bytes == HostBytes(StandinPath()) ? "standin" : "other";
}

std::vector<std::string> Programs(const Appliance &a)
{
    std::vector<std::string> what;
    for (const char *path : {"/sbin/reboot", "/sbin/reboot.bak", "/sbin/poweroff", "/sbin/halt"})
        what.push_back(What(a, path));
    return what;
}

// An appliance whose patch directory "/patch" holds the real updater program, entered.
Appliance &InPatchDirectory(Appliance &a)
{
    // The replacement takes the updater from the working directory. The case with an empty
    // "/patch" fails with "failed to create new reboot.".
    return a.Cwd("/patch");
}

Scenario WithUpdater(Scenario s = {})
{
    // The updater is copied with mode 0755. The installed-system test then checks that
    // "/sbin/reboot" keeps this mode.
    s.HostFile("/patch/updater", UpdaterBinary(), 0755);
    return s;
}

const std::vector<std::string> kOriginal = {"standin", "missing", "standin", "standin"};

} // namespace

TEST(RebootBinary, InstalledSystemGetsTheUpdaterAsRebootAndTheOldProgramAsPoweroffAndHalt)
{
    Appliance a(WithUpdater());
    InPatchDirectory(CollectPrograms(a));
    // The programs in place afterwards: the updater answers as itself; poweroff and halt still
    // act as the appliance's own.
    ASSERT_EQ(a.Run({"/bin/sh", "-c", Probe("Reboot", {"replace"})[0] + " --appliance-probe Reboot replace && "
                                          "/sbin/reboot -h | tail -n 1 && /sbin/poweroff && /sbin/halt -f"}),
              0)
        << a.Stderr();
    // The second line is the last line of the updater's "-h" output, kept by "tail -n 1". It shows
    // that "/sbin/reboot" now runs the updater.
    EXPECT_EQ(Lines(a), (std::vector<std::string>{"replace: 0", " -k: execute pre/post hook"}));
    EXPECT_EQ(Programs(a), (std::vector<std::string>{"updater", "standin", "standin", "standin"}));
    std::error_code ec;
    EXPECT_EQ(std::filesystem::status(a.HostPath("/sbin/reboot"), ec).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0755))
        << "copied with its mode";
    EXPECT_EQ(a.Calls(), "poweroff\nhalt -f\n");
    EXPECT_EQ(Errors(a), std::vector<std::string>{});
}

TEST(RebootBinary, RestoreMakesPoweroffAndHaltLinksToTheOldReboot)
{
    Appliance a(WithUpdater());
    InPatchDirectory(CollectPrograms(a));
    ASSERT_EQ(a.Run(Probe("Reboot", {"replace", "restore", "replace", "restore"})), 0) << a.Stderr();
    // A second replacement succeeds, because the restore consumed the backup.
    EXPECT_EQ(Lines(a), (std::vector<std::string>{"replace: 0", "restore: 0", "replace: 0", "restore: 0"}));
    // After a restore, reboot is the old program again, and poweroff and halt are links to it.
    EXPECT_EQ(Programs(a), (std::vector<std::string>{"standin", "missing", "-> /sbin/reboot", "-> /sbin/reboot"}));
    EXPECT_EQ(Errors(a), std::vector<std::string>{});
}

TEST(RebootBinary, NetworkInstallSwapsOnlyReboot)
{
    Scenario s = WithUpdater();
    s.NetworkInstall();
    {
        Appliance a(s);
        InPatchDirectory(CollectPrograms(a));
        ASSERT_EQ(a.Run(Probe("Reboot", {"replace"})), 0) << a.Stderr();
        EXPECT_EQ(Lines(a), (std::vector<std::string>{"replace: 0"}));
        EXPECT_EQ(Programs(a), (std::vector<std::string>{"updater", "standin", "standin", "standin"}));
    }
    Appliance a(s);
    InPatchDirectory(CollectPrograms(a));
    ASSERT_EQ(a.Run(Probe("Reboot", {"replace", "restore"})), 0) << a.Stderr();
    EXPECT_EQ(Lines(a), (std::vector<std::string>{"replace: 0", "restore: 0"}));
    // In a network install, a restore returns exactly to the starting state, with no links
    // created.
    EXPECT_EQ(Programs(a), kOriginal) << "poweroff and halt untouched";
}

TEST(RebootBinary, RestoreWithoutABackupChangesNothing)
{
    Appliance a;
    CollectPrograms(a);
    ASSERT_EQ(a.Run(Probe("Reboot", {"restore"})), 0) << a.Stderr();
    EXPECT_EQ(Lines(a), (std::vector<std::string>{"restore: -1"}));
    // Without a backup, the restore returns -1 and logs one error.
    EXPECT_EQ(Errors(a), (std::vector<std::string>{"updater_reboot:N backup file does not exist."}));
    EXPECT_EQ(Programs(a), kOriginal);
}

TEST(RebootBinary, ReplaceNeverOverwritesAnExistingBackup)
{
    Scenario s = WithUpdater();
    s.File("/sbin/reboot.bak", "the original reboot\n", 0755);
    Appliance a(s);
    InPatchDirectory(CollectPrograms(a));
    ASSERT_EQ(a.Run(Probe("Reboot", {"replace"})), 0) << a.Stderr();
    EXPECT_EQ(Lines(a), (std::vector<std::string>{"replace: -1"}));
    EXPECT_EQ(Errors(a), (std::vector<std::string>{"updater_reboot:N failed to backup reboot binary."}));
    EXPECT_EQ(Programs(a), (std::vector<std::string>{"standin", "other", "standin", "standin"}));
    EXPECT_EQ(a.Read("/sbin/reboot.bak"), "the original reboot\n");
}

TEST(RebootBinary, FailedReplacementPutsTheOldProgramsBack)
{
    struct Case {
        const char *what;
        Scenario scenario;
        std::string result;
        std::vector<std::string> errors;
        std::vector<std::string> programs;
    } cases[] = {
        {"no updater to copy", Scenario().Dir("/patch"), "1", {"updater_reboot:N failed to create new reboot."},
         {"standin", "missing", "-> /sbin/reboot", "-> /sbin/reboot"}},
        {"no updater to copy, network install", Scenario().Dir("/patch").NetworkInstall(), "1",
         {"updater_reboot:N failed to create new reboot."}, kOriginal},
        {"no poweroff", WithUpdater().Remove("/sbin/poweroff"), "-1",
         {"updater_reboot:N failed to remove original poweroff."},
         {"standin", "missing", "-> /sbin/reboot", "-> /sbin/reboot"}},
        {"halt a directory", WithUpdater().Remove("/sbin/halt").Dir("/sbin/halt/x"), "-1",
         {"updater_reboot:N failed to remove original halt.", "updater_reboot:N failed to remove replaced halt.",
          "updater_reboot:N failed to put the original reboot binary back."},
         {"standin", "missing", "missing", "other"}},  // reboot back; the undo stops at halt
    };
    // A missing updater returns 1, while a failed removal returns -1. The "halt a directory" case
    // makes halt a non-empty directory, which the tool cannot remove; What therefore reports it as
    // "other".
    for (Case &c : cases) {
        Appliance a(c.scenario);
        InPatchDirectory(CollectPrograms(a));
        ASSERT_EQ(a.Run(Probe("Reboot", {"replace"})), 0) << a.Stderr();
        EXPECT_EQ(Lines(a), (std::vector<std::string>{"replace: " + c.result})) << c.what;
        EXPECT_EQ(Errors(a), c.errors) << c.what;
        EXPECT_EQ(Programs(a), c.programs) << c.what;
    }
}

TEST(RebootBinary, RestoreMendsAReplacementThatStoppedHalfWay)
{
    // The backup made, the new reboot, poweroff and halt never written.
    Scenario s;
    // The "/sbin/reboot" file and poweroff are gone, but the backup is present.
    s.Remove("/sbin/reboot").Remove("/sbin/poweroff").File("/sbin/reboot.bak", "old reboot\n", 0755);
    Appliance a(s);
    CollectPrograms(a);
    ASSERT_EQ(a.Run(Probe("Reboot", {"restore"})), 0) << a.Stderr();
    EXPECT_EQ(Lines(a), (std::vector<std::string>{"restore: 0"}));
    EXPECT_EQ(Programs(a), (std::vector<std::string>{"other", "missing", "-> /sbin/reboot", "-> /sbin/reboot"}));
    EXPECT_EQ(a.Read("/sbin/reboot"), "old reboot\n");
}

TEST(RebootByPowerOff, ActsOnlyForTheBaseNameReboot)
{
    Appliance a(NetworkInstall({.rtc = "10:58:45"}));
    ASSERT_EQ(a.Run(Probe("Reboot", {"tz|UTC0", "name|/sbin/reboot.bak", "name|rebooter", "name|updater", "name|",
                                     "name|/sbin/", "name|NULL"})),
              0)
        << a.Stderr();
    // Any name whose base name is not exactly "reboot" returns 1 and does nothing, an empty base
    // name included. Only the null pointer is an error.
    EXPECT_EQ(Lines(a), (std::vector<std::string>{"tz|UTC0: set", "name|/sbin/reboot.bak: 1", "name|rebooter: 1",
                                                  "name|updater: 1", "name|: 1", "name|/sbin/: 1", "name|NULL: -1"}));
    EXPECT_EQ(Errors(a), (std::vector<std::string>{"updater_reboot:N Invalid parameter."}));
    // None of these names touched the driver or powered off.
    EXPECT_EQ(a.ZovibiosLog(), "");
    EXPECT_EQ(a.Calls(), "");
}

TEST(RebootByPowerOff, SchedulesThePowerOnThenPowersOff)
{
    for (const char *name : {"reboot", "/sbin/reboot", "./reboot"}) {
        Appliance a(NetworkInstall({.rtc = "10:58:45"}));
        ASSERT_EQ(a.Run(Probe("Reboot", {"tz|UTC0", std::string("name|") + name})), 0) << a.Stderr();
        EXPECT_EQ(Lines(a), (std::vector<std::string>{"tz|UTC0: set", std::string("name|") + name + ": 0"}));
        // Every spelling has the base name "reboot". The network install's one-minute lead turns
        // 10:58:45 into 11:00 before power-off.
        EXPECT_EQ(a.ZovibiosRequests(), (std::vector<std::string>{"HWIOC_RTC_GET -> 0 10:58:45",
                                                                  "HWIOC_AUTO_POWER_ON num=1 enabled=1 times=11:00/0x7f -> 0",
                                                                  "HWIOC_EVENT code=0x5700 len=0 data=\"\" -> 0"}));
        EXPECT_EQ(a.Calls(), "poweroff\n") << name;
    }
}

TEST(RebootByPowerOff, WholePowerCycleOnTheInstalledSystemWithThePowerController)
{
    // The updater stands in for reboot; the event goes to the power controller on the line.
    Scenario s = WithUpdater();
    // supportuart2 is "yes", and a serial line is attached.
    s.Info("supportuart2", "yes").Serial().Zovibios();
    Appliance a(s);
    InPatchDirectory(CollectPrograms(a));
    ASSERT_EQ(a.Run(Probe("Reboot", {"tz|UTC0", "replace", "expect", "name|/sbin/reboot", "expect", "restore"})), 0)
        << a.Stderr();
    std::vector<std::string> lines = Lines(a);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1], "replace: 0");
    EXPECT_EQ(lines[3], "name|/sbin/reboot: 0");
    EXPECT_EQ(lines[5], "restore: 0");
    std::vector<std::string> requests = a.ZovibiosRequests();
    // Only the power-on request is expected.
    ASSERT_EQ(requests.size(), 1u);
    // Either "expect" value is accepted, because the minute may roll over around the call.
    EXPECT_TRUE(requests[0] == "HWIOC_AUTO_POWER_ON num=1 enabled=1 times=" + lines[2].substr(8) + "/0x7f -> 0" ||
                requests[0] == "HWIOC_AUTO_POWER_ON num=1 enabled=1 times=" + lines[4].substr(8) + "/0x7f -> 0")
        << requests[0];
    EXPECT_EQ(a.SerialText(), "s");
    EXPECT_EQ(a.Calls(), "poweroff\n") << "the old reboot program, as poweroff";
    // After the restore, the programs match the state a plain replace-then-restore leaves.
    EXPECT_EQ(Programs(a), (std::vector<std::string>{"standin", "missing", "-> /sbin/reboot", "-> /sbin/reboot"}));
}
