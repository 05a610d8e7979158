// The updater's entry point: start-up, the command line, and the dispatch to one mode by the
// environment it runs in (a network install without "/initrd", or an installed system).
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/bounded_format.h"
#include "internal/module.h"
#include "updater.h"
#include "vorlc/boot.h"
#include "vorlc/capability.h"

VORLC_MODULE("updater");

namespace {

constexpr char kOptionString[] = "hgxspv:r:d:a:f:b:k:l:";
constexpr char kNcqScript[] = "/usr/zovi/etc/rc.d/J30DisableNCQ.sh";
constexpr int kRefusedCommandLine = -21;

const char *const kUsage[] = {
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to ZoviUpgrade.tar, default to mv hda1.tgz to ZoviUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
};

// An option value copied with at most the buffer's size minus one characters.
template <size_t N>
void CopyOption(char (&buffer)[N], const char *value)
{
    snprintf(buffer, N, "%s", value);
}

int RefuseCommandLine()
{
    UPDTSetProgress('A', kRefusedCommandLine);
    return -1;
}

// A path option is taken whole or not at all: a cut path names another directory. The volume of
// a run must be absolute, since the run changes into the updater directory before it stages.
template <size_t N>
bool TakePathOption(char (&buffer)[N], int option, const char *value, bool absolute)
{
    if (strlen(value) >= N) {
        VORLC_LOG(LOG_ERR, "updater: value of -%c longer than %zu characters [%s]", option, N - 1, value);
        return false;
    }
    if (absolute && value[0] != '/') {
        VORLC_LOG(LOG_ERR, "updater: value of -%c is not an absolute path [%s]", option, value);
        return false;
    }
    CopyOption(buffer, value);
    return true;
}

// Network install only, before any mode runs.
void DisableNcq()
{
    if (access(kNcqScript, F_OK) != 0)
        return;
    int status = system(kNcqScript);
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        VORLC_LOG(LOG_ERR, "Disable NCQ done");
}

} // namespace

int main(int argc, char **argv)
{
    // An ignored SIGCHLD survives exec (some service managers start programs so): every command
    // and child of the run would then be reaped unseen and count as failed.
    signal(SIGCHLD, SIG_DFL);
    UPDT_OPTIONS options = {};
    options.bIsUsbBoot = ZOVIIsUsbBoot();
    gIsEmmcBoot = VORLCConfValueIsYes("support_emmc_boot");
    VORLC_LOG(LOG_ERR, "Start of the updater...");
    UPDTWriteUpdateLog("Start of the update...");
    CopyOption(gszLang, "enu");
    CopyOption(gszVolume, "/volume1");

    int option;
    while ((option = getopt(argc, argv, kOptionString)) != -1) {
        switch (option) {
        case 'h':
            printf("updater %s: updates the appliance's operating system from a patch directory\n",
                   UPDATER_VERSION);
            for (const char *line : kUsage)
                printf("%s\n", line);
            return 0;
        case 'g':
            gIsGroupUpdate = 1;
            if (gIsEmmcBoot)
                CopyOption(gszVolume, "/tmp");
            break;
        case 'x':
            options.bDecompress = 1;
            break;
        case 's':
            options.bShutdown = 1;
            break;
        case 'p':
            options.bSoftCheck = 1;
            CopyOption(gszProgPath, argv[0] ? argv[0] : "");
            break;
        case 'v':
            if (!TakePathOption(gszVolume, option, optarg, true))
                return RefuseCommandLine();
            break;
        case 'r':
            options.bSmallUpdate = 1;
            if (!TakePathOption(gszVolume, option, optarg, true))
                return RefuseCommandLine();
            break;
        case 'd':
            options.bDiskCheck = 1;
            if (!TakePathOption(gszVolume, option, optarg, false))
                return RefuseCommandLine();
            break;
        case 'a':
            options.bRecoverCheck = 1;
            if (!TakePathOption(options.szRoot, option, optarg, false))
                return RefuseCommandLine();
            break;
        case 'k':
            if (strcmp(optarg, "pre") == 0) {
                options.bPreHook = 1;
            } else if (strcmp(optarg, "post") == 0) {
                options.bPostHook = 1;
            } else {
                VORLC_LOG(LOG_ERR, "updater: invalid option for -k [pre/post]");
                return RefuseCommandLine();
            }
            break;
        case 'l':
            if (optarg[0])
                CopyOption(gszLang, optarg);
            break;
        default:  // "-b", "-f", an unknown option, or a missing value
            VORLC_LOG(LOG_ERR, "updater: invalid option [%c]", option);
            return RefuseCommandLine();
        }
    }

    gIsNetInstall = access("/initrd", F_OK) != 0 ? 1 : 0;
    if (gIsNetInstall) {
        DisableNcq();
        if (options.bDiskCheck)
            return UPDTCheckDiskVersion();
        if (options.bRecoverCheck)
            return UPDTCheckRecoverPatch(options.szRoot);
        return UPDTRunUpdate(argv[0], &options);
    }
    if (options.bDiskCheck) {
        VORLC_LOG(LOG_ERR, "Bad parameters: is network install: %d", 0);
        return -1;
    }
    if (options.bRecoverCheck)
        return UPDTCheckRecoverPatch(options.szRoot);
    if (options.bSoftCheck)
        return UPDTSoftCheck();
    if (options.bPreHook)
        return UPDTExecuteHooks(1);
    if (options.bPostHook)
        return UPDTExecuteHooks(0);
    return UPDTRunUpdate(argv[0], &options);
}
