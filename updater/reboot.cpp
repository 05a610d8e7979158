// Power-off and reboot helpers: a reboot of the appliance turned into a power cycle. The driver is
// told to switch the appliance on again one to three minutes from now, and then it is powered off.
// While the updater stands in for "/sbin/reboot", a program started as "reboot" is this step.
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "internal/bounded_format.h"
#include "internal/module.h"
#include "internal/shell_quote.h"
#include "internal/unique_fd.h"
#include "updater.h"
#include "vorlc/hw.h"
#include "vorlc/proc.h"

VORLC_MODULE("updater_reboot");

namespace {

constexpr char kDaemonPidFile[] = "/var/run/tolvd.pid";
constexpr char kInitrd[] = "/initrd";
constexpr char kReboot[] = "/sbin/reboot";
constexpr char kPoweroff[] = "/sbin/poweroff";
constexpr char kHalt[] = "/sbin/halt";
constexpr int kDaemonChecks = 5;

bool IsInstalledSystem()
{
    return access(kInitrd, F_OK) == 0;
}

// "/sbin/reboot.bak".
bool BackupName(char (&szBackup)[4096])
{
    return vorlc::FormatBounded(szBackup, "%s.bak", kReboot);
}

// Runs a command line through the shell. Returns 0 when it exited with status 0; its exit status
// otherwise; -1 when it was ended by a signal or no shell could be started.
int RunCommand(const char *szCmd)
{
    int status = system(szCmd);
    if (status == -1 || WIFSIGNALED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Formats "<program> <options> FROM TO" with both names quoted and runs it. A line that does not
// fit is not run: -1.
int RunCopyOrLink(const char *szProgram, const char *szFrom, const char *szTo)
{
    vorlc::ShellWord from(szFrom), to(szTo);
    char cmd[4096];
    if (!from.ok() || !to.ok() || !vorlc::FormatBounded(cmd, "%s %s %s", szProgram, from.c_str(), to.c_str()))
        return -1;
    return RunCommand(cmd);
}

// Removes path; a path that is gone already counts as removed.
bool RemoveIfThere(const char *szPath)
{
    return unlink(szPath) == 0 || errno == ENOENT;
}

// Waits up to five seconds for the system daemon to end; kills it when it does not.
void WaitForDaemon()
{
    int pid = VORLCProcPidFileRead(kDaemonPidFile);
    if (pid <= 0)
        return;
    for (int left = kDaemonChecks; left > 0; left--) {
        if (!VORLCProcIsAlive(pid))
            return;
        VORLC_LOG(LOG_ERR, "Waiting for tolvd terminatation --- %d", left);
        sleep(1);
    }
    VORLC_LOG(LOG_ERR, "Send SIGKILL to Tolvd");
    kill(pid, SIGKILL);
    sleep(3);
}

// The time of day now: the board's clock without "/initrd", else the local time. The lead
// (minutes until the power-on) is 1 with the board's clock, 2 with the local time.
bool ReadClock(uint8_t &hours, uint8_t &minutes, uint8_t &seconds, uint8_t &lead)
{
    if (!IsInstalledSystem()) {
        vorlc::UniqueFd device(ZOVIHWDeviceOpen());
        if (!device) {
            VORLC_LOG(LOG_ERR, "Failed to get device.");
            return false;
        }
        HW_RTC_TIME rtc;
        memset(&rtc, 0, sizeof rtc);
        if (ioctl(device.get(), HWIOC_RTC_GET, &rtc) < 0) {
            VORLC_LOG(LOG_ERR, "Failed to get current time.");
            return false;
        }
        seconds = rtc.sec;
        minutes = rtc.min;
        hours = rtc.hour;
        lead = 1;
        return true;
    }
    time_t now = time(nullptr);
    struct tm local;
    memset(&local, 0, sizeof local);
    localtime_r(&now, &local);
    seconds = static_cast<uint8_t>(local.tm_sec);
    minutes = static_cast<uint8_t>(local.tm_min);
    hours = static_cast<uint8_t>(local.tm_hour);
    lead = 2;
    return true;
}

// Puts the old programs back after a failed replacement, so that the appliance keeps a reboot
// program (and, with "/initrd", its poweroff and halt). Its own failures are logged.
void UndoReplace()
{
    if (UPDTRestoreRebootBinary() != 0)
        VORLC_LOG(LOG_ERR, "failed to put the original reboot binary back.");
}

} // namespace

int UPDTScheduleNextPowerOn(void)
{
    WaitForDaemon();

    uint8_t hours = 0, minutes = 0, seconds = 0, lead = 0;
    if (!ReadClock(hours, minutes, seconds, lead))
        return -1;
    // Half a minute or more gone counts as the next minute begun.
    uint8_t minute = static_cast<uint8_t>(minutes + lead + (seconds > 29 ? 1 : 0));
    uint8_t hour = hours;
    if (minute > 59) {
        minute = static_cast<uint8_t>(minute - 60);
        hour = static_cast<uint8_t>(hour + 1);
    }
    if (hour > 23)
        hour = static_cast<uint8_t>(hour - 24);

    AUTO_POWER_ON table;
    memset(&table, 0, sizeof table);
    table.num = 1;
    table.enabled = 1;
    table.time[0].minute = minute;
    table.time[0].hour = hour;
    table.time[0].weekdays = 0x7F;  // every day of the week
    if (ZOVIExternalAutoPowerOnHWSet(&table) < 0) {
        VORLC_LOG(LOG_ERR, "Failed to set next power-on. please do it manually.");
        return -1;
    }
    return 0;
}

int UPDTReplaceRebootBinary(void)
{
    char szBackup[4096];
    if (!BackupName(szBackup))
        return -1;
    // Never over an existing backup: that may be the only copy of the original program.
    if (access(szBackup, F_OK) == 0 || rename(kReboot, szBackup) != 0) {
        VORLC_LOG(LOG_ERR, "failed to backup reboot binary.");
        return -1;
    }
    if (IsInstalledSystem()) {
        // poweroff and halt stand for the old reboot program, which acts by the name it is run as.
        if (unlink(kPoweroff) != 0) {
            VORLC_LOG(LOG_ERR, "failed to remove original poweroff.");
            UndoReplace();
            return -1;
        }
        if (unlink(kHalt) != 0) {
            VORLC_LOG(LOG_ERR, "failed to remove original halt.");
            UndoReplace();
            return -1;
        }
        int result = RunCopyOrLink("/bin/cp -af", szBackup, kPoweroff);
        if (result != 0) {
            VORLC_LOG(LOG_ERR, "failed to create new poweroff.");
            UndoReplace();
            return result;
        }
        result = RunCopyOrLink("/bin/cp -af", szBackup, kHalt);
        if (result != 0) {
            VORLC_LOG(LOG_ERR, "failed to create new halt.");
            UndoReplace();
            return result;
        }
    }
    int result = RunCopyOrLink("/bin/cp -af", "updater", kReboot);
    if (result != 0) {
        VORLC_LOG(LOG_ERR, "failed to create new reboot.");
        UndoReplace();
        return result;
    }
    return 0;
}

int UPDTRestoreRebootBinary(void)
{
    char szBackup[4096];
    if (!BackupName(szBackup))
        return -1;
    if (access(szBackup, F_OK) != 0) {
        VORLC_LOG(LOG_ERR, "backup file does not exist.");
        return -1;
    }
    // A program that is gone already (a replacement that stopped half-way) needs no removing.
    if (!RemoveIfThere(kReboot)) {
        VORLC_LOG(LOG_ERR, "failed to remove replaced reboot.");
        return -1;
    }
    if (rename(szBackup, kReboot) != 0) {
        VORLC_LOG(LOG_ERR, "failed to restore reboot binary.");
        return -1;
    }
    if (!IsInstalledSystem())
        return 0;
    if (!RemoveIfThere(kPoweroff)) {
        VORLC_LOG(LOG_ERR, "failed to remove replaced poweroff.");
        return -1;
    }
    if (!RemoveIfThere(kHalt)) {
        VORLC_LOG(LOG_ERR, "failed to remove replaced halt.");
        return -1;
    }
    int result = RunCopyOrLink("/bin/ln -s", kReboot, kPoweroff);
    if (result != 0) {
        VORLC_LOG(LOG_ERR, "failed to restore poweroff.");
        return result;
    }
    result = RunCopyOrLink("/bin/ln -s", kReboot, kHalt);
    if (result != 0) {
        VORLC_LOG(LOG_ERR, "failed to restore halt.");
        return result;
    }
    return 0;
}

int UPDTRebootByPowerOff(const char *szName)
{
    if (!szName) {
        VORLC_LOG(LOG_ERR, "Invalid parameter.");
        return -1;
    }
    const char *szSlash = strrchr(szName, '/');
    const char *szBase = szSlash ? szSlash + 1 : szName;
    if (strcmp(szBase, "reboot") != 0)
        return 1;
    if (UPDTScheduleNextPowerOn() != 0)
        return 0;
    (void)!system(kPoweroff);
    return 0;
}
