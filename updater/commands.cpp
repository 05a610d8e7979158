// Shell command lines, the mounts of the system and eMMC boot partitions, the flash driver's
// buffer, and the patch's bootloader script. Every name put into a command line is quoted for the
// shell, and a command line that does not fit its buffer is refused, never run cut.
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/module.h"
#include "internal/shell_quote.h"
#include "updater.h"
#include "vorlc/fs.h"

VORLC_MODULE("updater");

namespace {

constexpr char kRootMountPoint[] = "/tmpRoot";
constexpr char kBootMountPoint[] = "/tmp/bootmnt";
constexpr char kEmmcBootDevice[] = "/dev/sda4";
constexpr char kBootloaderScript[] = "uboot_do_upd.sh";
constexpr long kMtdDriverBufferCall = 405;

// Formats a command line into cmd; false (logged) when it does not fit.
template <size_t N>
[[gnu::format(printf, 2, 3)]] bool FormatCommand(char (&cmd)[N], const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(cmd, N, fmt, ap);
    va_end(ap);
    if (n >= 0 && static_cast<size_t>(n) < N)
        return true;
    VORLC_LOG(LOG_ERR, "command line does not fit %zu bytes: %s", N, fmt);
    cmd[0] = '\0';
    return false;
}

// Runs a command line through the shell. Returns its exit status; 128 + the signal that ended it
// (never 0: such a command has not succeeded); 255 when no shell could be started.
int RunShell(const char *szCmd)
{
    int status = system(szCmd);
    if (status == -1)
        return 255;
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// "/bin/mkdir -p DIR > /dev/null 2>&1". Returns its exit status as RunShell.
int MakeDirectory(const char *szDir)
{
    char cmd[1024] = {};
    vorlc::ShellWord dir(szDir);
    if (!dir.ok() || !FormatCommand(cmd, "/bin/mkdir -p %s > /dev/null 2>&1", dir.c_str()))
        return 255;
    return RunShell(cmd);
}

// Whether szMountPoint is mounted from szDevice now.
bool IsMountedFrom(const char *szMountPoint, const char *szDevice)
{
    FS_INFO *pInfo = nullptr;
    bool fMounted = FSInfoGet(szMountPoint, &pInfo) > 0 && pInfo && std::strcmp(pInfo->szDevice, szDevice) == 0;
    FSInfoFree(pInfo);
    return fMounted;
}

} // namespace

int UPDTExecute(const char *szCmd)
{
    if (!szCmd)
        return -1;
    int status = system(szCmd);
    if (status == -1) {
        int line = __LINE__;
        syslog(LOG_ERR, "%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", kModule, line, "UPDTExecute", line,
               szCmd, -1);
        return -1;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return 0;
    int line = __LINE__;
    syslog(LOG_ERR, "%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", kModule, line, "UPDTExecute", line, szCmd,
           status / 256);
    return -1;
}

int UPDTUmount(const char *szPath)
{
    char cmd[1024] = {};
    vorlc::ShellWord path(szPath);
    if (!path.ok() ||
        !FormatCommand(cmd, gIsNetInstall ? "/bin/umount -f %s" : "/bin/umount -R %s", path.c_str()))
        return 255;
    return RunShell(cmd);
}

int UPDTMountRootPartition(const char *szDev)
{
    if (!szDev) {
        VORLC_LOG(LOG_ERR, "bad parameter");
        return 255;
    }
    int result = MakeDirectory(kRootMountPoint);
    if (result != 0) {
        VORLC_LOG(LOG_ERR, "fail to make directory :%s", kRootMountPoint);
        return result;
    }
    if (IsMountedFrom(kRootMountPoint, szDev)) {
        VORLC_LOG(LOG_ERR, "already mounted. dev=%s, path=%s", szDev, kRootMountPoint);
        return 0;
    }
    // The file-system type is left to mount; a "/tmpRoot" from another device is mounted over.
    char cmd[1024] = {};
    vorlc::ShellWord dev(szDev);
    if (!dev.ok() || !FormatCommand(cmd, "/bin/mount %s %s", dev.c_str(), kRootMountPoint))
        result = 255;
    else
        result = RunShell(cmd);
    if (result != 0)
        VORLC_LOG(LOG_ERR, "mount root partition failed. devPath=%s, path=%s", szDev, kRootMountPoint);
    return result;
}

int UPDTSetMtdDriverBuffer(int mode)
{
    // Every argument the appliance's call ignores is passed as 0: left out, the kernel would read
    // whatever the registers hold, and a kernel whose call 405 is another one (clock_adjtime64 on
    // ARM since Linux 5.1) would take them as its own. With zeros that call fails and changes nothing.
    if (syscall(kMtdDriverBufferCall, static_cast<long>(mode), 0L, 0L, 0L, 0L, 0L) == 0)
        return 0;
    int error = errno;
    VORLC_LOG(LOG_ERR, "fail to malloc mtd driver buffer, error = %d, %s", error, strerror(error));
    // A kernel without the call has no such buffer to reserve or release.
    if (error == ENOSYS)
        return 0;
    UPDTSetMessage("extramsg", "Please reboot the system and upgrade immediately.");
    return UPDT_ERR_BUFFER;
}

void UPDTMountEmmcBootPartition(void)
{
    if (MakeDirectory(kBootMountPoint) != 0) {
        VORLC_LOG(LOG_ERR, "Fail to make directory [%s]", kBootMountPoint);
        return;
    }
    if (IsMountedFrom(kBootMountPoint, kEmmcBootDevice)) {
        VORLC_LOG(LOG_ERR, "root [%s] is already mounted on [%s]", kEmmcBootDevice, kBootMountPoint);
        return;
    }
    // An empty option text: two blanks after "/bin/mount".
    char cmd[1024] = {};
    if (!FormatCommand(cmd, "/bin/mount %s %s %s", "", kEmmcBootDevice, kBootMountPoint) || RunShell(cmd) != 0)
        VORLC_LOG(LOG_ERR, "Fail to mount volume [%s] on [%s]", kEmmcBootDevice, kBootMountPoint);
}

int ZOVIRedBootUpdCheckAndApply(void)
{
    if (access(kBootloaderScript, F_OK) != 0) {
        int line = __LINE__;
        syslog(LOG_ERR, "%s:%d %s(%d): Skip bootloader update, no %s exists", kModule, line,
               "ZOVIRedBootUpdCheckAndApply", line, kBootloaderScript);
        return 0;
    }
    // The script decides by itself whether the bootloader needs an update; its status is not ours.
    char cmd[4096] = {};
    FormatCommand(cmd, "/bin/sh %s", kBootloaderScript);
    if (system(cmd) < 0) {
        int line = __LINE__;
        syslog(LOG_ERR, "%s:%d %s(%d):Execute %s Error", kModule, line, "ZOVIRedBootUpdCheckAndApply", line, cmd);
        return -1;
    }
    return 0;
}
