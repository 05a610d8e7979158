// Staging of the system archive and its companions on the volume, for the installation that the
// appliance performs at its next boot.
#include <fcntl.h>
#include <ftw.h>
#include <libgen.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/bounded_format.h"
#include "internal/module.h"
#include "internal/unique_fd.h"
#include "file_replace.h"
#include "shell_command.h"
#include "updater.h"
#include "vorlc/cksum.h"
#include "vorlc/popen.h"
#include "vorlc/proc.h"

VORLC_MODULE("updater");

namespace {

constexpr long long kHeadroomKB = 10240;

constexpr char kArchive[] = "hda1.tgz";
constexpr char kStagedTar[] = "ZoviUpgrade.tar";
constexpr char kStagedTgz[] = "ZoviUpgrade.tar.gz";
constexpr char kStagedPackages[] = "ZoviUpgradePackages";
constexpr char kStagedIndexdb[] = "ZoviUpgradeIndexdb.txz";
constexpr char kStagedHdpack[] = "ZoviUpgradeZovihdpackImg.txz";

struct Companion {
    const char *szSource;
    const char *szStaged;
    bool bDirectory;  // "packages" is a directory of files, the others are files
};
constexpr Companion kCompanions[] = {
    {"packages", kStagedPackages, true},
    {"indexdb.txz", kStagedIndexdb, false},
    {"zovihdpack_img.txz", kStagedHdpack, false},
};

// A link counts as there; its target is never looked at.
bool Exists(const char *szPath)
{
    struct stat st;
    return lstat(szPath, &st) == 0;
}

bool SameFile(const char *szOne, const char *szOther)
{
    struct stat one, other;
    return lstat(szOne, &one) == 0 && lstat(szOther, &other) == 0 && one.st_dev == other.st_dev &&
           one.st_ino == other.st_ino;
}

// "%s/%s" of a directory and a name; false when it does not fit.
bool JoinPath(char (&out)[4096], const char *szDir, const char *szName)
{
    return vorlc::FormatBounded(out, "%s/%s", szDir, szName);
}

// "/bin/mv -f SOURCE TARGET" with both names quoted for the shell; false when it does not fit.
bool MoveCommand(char (&out)[4096], const char *szSource, const char *szTarget)
{
    return updt::FormatCommand(out, "/bin/mv -f %s %s", szSource, szTarget);
}

// Runs "/bin/mv -f" of source to target; false (logged) when it failed or did not fit.
bool Move(const char *szSource, const char *szTarget)
{
    char szCmd[4096];
    if (!MoveCommand(szCmd, szSource, szTarget)) {
        VORLC_LOG(LOG_ERR, "UPDTExecute(%s) fail.", szSource);
        return false;
    }
    if (UPDTExecute(szCmd) != 0) {
        VORLC_LOG(LOG_ERR, "UPDTExecute(%s) fail.", szCmd);
        return false;
    }
    return true;
}

// The first entry of a walked "packages" directory that is neither a regular file nor a directory.
std::string gRefusedEntry;

int NoteRefusedEntry(const char *szPath, const struct stat *pStat, int flag, struct FTW *)
{
    if (flag == FTW_D || (flag == FTW_F && S_ISREG(pStat->st_mode)))
        return 0;
    gRefusedEntry = szPath;
    return 1;
}

// True when szPath is what the patch says it is: a regular file, or for "packages" a directory
// of regular files and directories. Never a link: moved, it would put a file from elsewhere (or
// a way to one) on the volume, and the checksum line would be that of its target. A refusal is
// logged.
bool IsStageable(const char *szPath, bool bDirectory)
{
    struct stat st;
    if (lstat(szPath, &st) != 0) {
        VORLC_LOG(LOG_ERR, "Refuse to stage %s [%m]", szPath);
        return false;
    }
    if (!bDirectory) {
        if (S_ISREG(st.st_mode))
            return true;
        VORLC_LOG(LOG_ERR, "Refuse to stage %s: not a regular file", szPath);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        VORLC_LOG(LOG_ERR, "Refuse to stage %s: not a directory", szPath);
        return false;
    }
    gRefusedEntry.clear();
    if (nftw(szPath, NoteRefusedEntry, 16, FTW_PHYS) == 0)
        return true;
    if (gRefusedEntry.empty())
        VORLC_LOG(LOG_ERR, "Refuse to stage %s [%m]", szPath);
    else
        VORLC_LOG(LOG_ERR, "Refuse to stage %s: not a regular file", gRefusedEntry.c_str());
    return false;
}

// Every file of the patch that is to be staged is stageable; false (logged) at the first that is
// not, before anything has moved.
bool SourcesStageable(const char *szArchive)
{
    if (Exists(szArchive) && !IsStageable(szArchive, false))
        return false;
    for (const Companion &companion : kCompanions) {
        char szSource[4096];
        if (JoinPath(szSource, gszUpdaterDir, companion.szSource) && Exists(szSource) &&
            !IsStageable(szSource, companion.bDirectory))
            return false;
    }
    return true;
}

// Waits for the decompressing child while reporting the size of its output once a second; wakes
// as soon as the child ends. True when it exited with status 0.
bool WaitForDecompression(pid_t child, const char *szOutput)
{
    vorlc::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
    long long lastSize = 0;
    for (;;) {
        int status = 0;
        pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended < 0 && errno == EINTR)
            continue;
        if (ended == child)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (ended < 0) {
            // The child can no longer be waited for: end it and count the staging as failed.
            kill(child, SIGKILL);
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            VORLC_LOG(LOG_ERR, "failed to wait for the decompression [%m]");
            return false;
        }
        struct stat st = {};
        if (stat(szOutput, &st) == 0)
            lastSize = st.st_size;
        else if (errno != ENOENT)
            VORLC_LOG(LOG_ERR, "failed to stat %s, err=%m", szOutput);
        UPDTSetProgress('C', UPDTDecompressProgress(lastSize, gPatchVersionInfo.extractsize));
        if (pidfd) {
            struct pollfd pfd = {pidfd.get(), POLLIN, 0};
            poll(&pfd, 1, 1000);
        } else {
            sleep(1);
        }
    }
}

// Decompresses the archive into szOutput in a child; true when it produced it.
bool Decompress(const char *szSource, const char *szOutput)
{
    VORLC_LOG(LOG_ERR, "Decompress hda1.tgz to ZoviUpgrade.tar");
    char szCmd[4096];
    if (!updt::FormatCommand(szCmd, "/usr/bin/xz -cd %s > %s", szSource, szOutput)) {
        VORLC_LOG(LOG_ERR, "UPDTExecute(%s) fail.", szSource);
        return false;
    }
    pid_t child = VORLCProcFork();
    if (child < 0) {
        VORLC_LOG(LOG_ERR, "VORLCProcFork fail[0x%04X %s:%d]", VORLCErrGet(), VORLCErrGetFile(), VORLCErrGetLine());
        return false;
    }
    if (child == 0) {
        if (UPDTExecute(szCmd) != 0) {
            VORLC_LOG(LOG_ERR, "UPDTExecute(%s) fail.", szCmd);
            _exit(1);
        }
        _exit(0);
    }
    return WaitForDecompression(child, szOutput);
}

// Decompress when the volume has room for everything extracted plus the headroom.
bool RoomToDecompress()
{
    const PATCH_VERSION_INFO &patch = gPatchVersionInfo;
    // Each size is at least 0 (a negative one makes the record invalid); the sum is held below
    // the largest value rather than overflowing.
    long long sizes[] = {patch.extractsize, patch.packageextractsize, patch.indexdbextractsize,
                         patch.zovihdpackimgextractsize};
    long long need = 0;
    for (long long size : sizes)
        need = size > LLONG_MAX - kHeadroomKB - need ? LLONG_MAX - kHeadroomKB : need + size;
    if (need < 1) {
        VORLC_LOG(LOG_ERR, "Bad parameters %lld", need);
        return false;
    }
    struct statfs st;
    if (statfs(gszVolume, &st) != 0) {
        VORLC_LOG(LOG_ERR, "Failed to statfs %s [%m]", gszVolume);
        return false;
    }
    unsigned long long freeKB = (static_cast<unsigned long long>(st.f_bavail) * st.f_bsize) >> 10;
    if (freeKB > static_cast<unsigned long long>(LLONG_MAX) || need + kHeadroomKB - 1 < static_cast<long long>(freeKB))
        return true;
    VORLC_LOG(LOG_ERR, "Require %llu KB > free space %llu KB", static_cast<unsigned long long>(need + kHeadroomKB),
              freeKB);
    return false;
}

void UnlinkIfThere(const char *szPath)
{
    if (Exists(szPath) && unlink(szPath) != 0)
        VORLC_LOG(LOG_ERR, "unlink %s fail [%m]", szPath);
}

void RemoveTreeIfThere(const char *szPath)
{
    if (Exists(szPath) && VORLCProcExec("/bin/rm", "-rf", szPath, nullptr, nullptr) != 0)
        VORLC_LOG(LOG_ERR, "remove %s fail [%m]", szPath);
}

// Removes a staged file or folder; false (logged) when it is still there.
bool RemovePath(const char *szPath)
{
    struct stat st;
    if (lstat(szPath, &st) != 0)
        return true;
    (S_ISDIR(st.st_mode) ? RemoveTreeIfThere : UnlinkIfThere)(szPath);
    return !Exists(szPath);
}

// The set being staged is built in a folder of its own on the volume and only put in place of the
// staged set once it is whole, so that a run that fails (or is killed) before leaves the staged
// set of an earlier run as it was.
constexpr char kWorkDir[] = "@ZoviUpgrade.new";
// Written into the folder once the set in it is whole: a line "+NAME" for each name it brings and
// "-NAME" for each name of the staged set it takes away. From then on the set is put in place,
// by this run or, when it is killed, by the next one.
constexpr char kCompleteMark[] = ".complete";
// A file or folder moved to another file system is first renamed to its name with kLeaving in its
// own directory, copied under its target's name with kCopying, renamed into place, and only then
// removed. Under its own name each is whole or absent, whenever the move is cut short.
constexpr char kLeaving[] = ".leaving";
constexpr char kCopying[] = ".copying";

// "%s/%s/%s" of the volume, the work folder and a name.
bool WorkPath(char (&out)[4096], const char *szName)
{
    return vorlc::FormatBounded(out, "%s/%s/%s", gszVolume, kWorkDir, szName);
}

// "%s%s" of a path and a suffix.
bool Suffixed(char (&out)[4096], const char *szPath, const char *szSuffix)
{
    return vorlc::FormatBounded(out, "%s%s", szPath, szSuffix);
}

// Whether szSource lies on the file system of the directory that is to hold szTarget.
bool SameFileSystem(const char *szSource, const char *szTarget)
{
    std::string dir = szTarget;
    struct stat source, target;
    return lstat(szSource, &source) == 0 && stat(dirname(dir.data()), &target) == 0 &&
           source.st_dev == target.st_dev;
}

// Moves a file or folder of this staging to szTarget, which is not there. On one file system
// "/bin/mv -f" renames it; across file systems it goes by its leaving and copying names, so that
// at no point a part of it stands under either name. True when it moved; false (logged) when it
// did not, the source then where it was.
bool Transfer(const char *szSource, const char *szTarget)
{
    if (SameFileSystem(szSource, szTarget))
        return Move(szSource, szTarget);
    char szLeaving[4096], szCopying[4096], szCmd[4096];
    if (!Suffixed(szLeaving, szSource, kLeaving) || !Suffixed(szCopying, szTarget, kCopying) ||
        !updt::FormatCommand(szCmd, "/bin/cp -a %s %s", szLeaving, szCopying)) {
        VORLC_LOG(LOG_ERR, "UPDTExecute(%s) fail.", szSource);
        return false;
    }
    if (!RemovePath(szCopying))
        return false;
    if (rename(szSource, szLeaving) != 0) {
        VORLC_LOG(LOG_ERR, "rename %s fail [%m]", szSource);
        return false;
    }
    if (UPDTExecute(szCmd) != 0 || rename(szCopying, szTarget) != 0) {
        VORLC_LOG(LOG_ERR, "UPDTExecute(%s) fail.", szCmd);
        RemovePath(szCopying);
        if (rename(szLeaving, szSource) != 0)
            VORLC_LOG(LOG_ERR, "rename %s back fail [%m]", szLeaving);
        return false;
    }
    // The copy is in place, and on disk, before what is left of the source goes (or the next run
    // takes it away).
    vorlc::UniqueFd target(open(szTarget, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!target || syncfs(target.get()) != 0 || !updt::SyncDirectoryOf(szTarget)) {
        VORLC_LOG(LOG_ERR, "Failed to sync %s [%m]", szTarget);
        return true;  // moved; the source stays under its leaving name for the next run to settle
    }
    RemovePath(szLeaving);
    return true;
}

// Finishes or undoes a move from szSource to szTarget that a run cut short: its copy not yet in
// place goes; a source under its leaving name is removed when its copy is in place, else it gets
// its name back.
void SettleTransfer(const char *szSource, const char *szTarget)
{
    char szLeaving[4096], szCopying[4096];
    if (!Suffixed(szLeaving, szSource, kLeaving) || !Suffixed(szCopying, szTarget, kCopying))
        return;
    RemovePath(szCopying);
    if (!Exists(szLeaving))
        return;
    if (Exists(szTarget) || Exists(szSource)) {
        RemovePath(szLeaving);
    } else if (rename(szLeaving, szSource) != 0) {
        VORLC_LOG(LOG_ERR, "rename %s back fail [%m]", szLeaving);
    } else {
        VORLC_LOG(LOG_ERR, "%s was on its way to %s: put back", szSource, szTarget);
    }
}

// What moves between the patch and the volume: its name in the patch, its staged name.
struct Movable {
    const char *szSource;
    const char *szStaged;
    bool bDirectory;
};
constexpr Movable kMovables[] = {
    {kArchive, kStagedTgz, false},
    {"packages", kStagedPackages, true},
    {"indexdb.txz", kStagedIndexdb, false},
    {"zovihdpack_img.txz", kStagedHdpack, false},
};

// Settles every move between the patch, the work folder and the staged set that a run cut short.
void SettleTransfers()
{
    for (const Movable &m : kMovables) {
        char szPatch[4096], szWork[4096], szStaged[4096];
        if (!JoinPath(szPatch, gszUpdaterDir, m.szSource) || !WorkPath(szWork, m.szStaged) ||
            !JoinPath(szStaged, gszVolume, m.szStaged))
            continue;
        SettleTransfer(szPatch, szWork);   // into the work folder
        SettleTransfer(szWork, szPatch);   // back from it
        SettleTransfer(szStaged, szPatch); // back from the staged set
    }
}

// Gives a moved file or folder at szPath back to the patch when the patch no longer holds its
// source; removes it otherwise. False when it could not go back: it then stays, the only copy.
bool GiveBack(const char *szPath, const char *szSource, bool bDirectory)
{
    char szBack[4096];
    struct stat st;
    if (lstat(szPath, &st) != 0)
        return true;
    bool bKind = bDirectory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    if (bKind && gszUpdaterDir[0] == '/' && JoinPath(szBack, gszUpdaterDir, szSource) && !Exists(szBack)) {
        if (Transfer(szPath, szBack))
            return true;
        if (Exists(szPath)) {
            VORLC_LOG(LOG_ERR, "%s could not go back to %s: kept as the only copy", szPath, szBack);
            return false;
        }
    }
    return RemovePath(szPath);
}

// Takes the work folder of a set that is not whole away: what it moved out of the patch goes back
// there, the rest is removed. What cannot go back keeps the folder, for the next run to give back.
void DropWork()
{
    char szDir[4096];
    if (!JoinPath(szDir, gszVolume, kWorkDir) || !Exists(szDir))
        return;
    bool kept = false;
    for (const Movable &m : kMovables) {
        char szWork[4096];
        if (WorkPath(szWork, m.szStaged) && !GiveBack(szWork, m.szSource, m.bDirectory))
            kept = true;
    }
    if (!kept)
        RemoveTreeIfThere(szDir);
}

// Present on the volume from the moment a run starts to put its set in place until that run (or
// the rollback of one after it) ends: the staged set then belongs to a run that did not end, and
// goes with the boot files and flash of that run when a rollback goes back to the ones before it.
constexpr char kUnendedMark[] = "@ZoviUpgrade.unended";
// The staged set that a run not yet ended replaces is kept aside here, renamed (never copied): the
// names the new set takes away or brings. It comes back when a rollback goes back to the boot
// files of the run before, and goes when the run ends with its own. Made only by a run that finds
// the staged set ended (no kUnendedMark): it then holds the set of the last run that ended.
constexpr char kKeptDir[] = "@ZoviUpgrade.kept";
// Written into the folder, with the lines of the new set's mark, once every name is kept aside:
// from then on a name of the staged set is the new set's.
constexpr char kKeptMark[] = ".whole";
// Written into the folder once a rollback has taken the new set's names away: the names then in
// place are the kept set's.
constexpr char kRestoringMark[] = ".restoring";

// "%s/%s/%s" of the volume, the kept-aside folder and a name.
bool KeptPath(char (&out)[4096], const char *szName)
{
    return vorlc::FormatBounded(out, "%s/%s/%s", gszVolume, kKeptDir, szName);
}

// The lines of a mark file at szMark; empty when there is none.
std::vector<std::string> ReadLines(const char *szMark)
{
    std::vector<std::string> lines;
    vorlc::UniqueFd fd(open(szMark, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return lines;
    std::string text;
    char buffer[512];
    ssize_t got;
    while ((got = read(fd.get(), buffer, sizeof(buffer))) > 0)
        text.append(buffer, static_cast<size_t>(got));
    for (size_t begin = 0, end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
        lines.push_back(text.substr(begin, end - begin));
    return lines;
}

// Creates an empty mark file, on disk with its name; false (logged) when it could not.
bool CreateMark(const char *szPath)
{
    vorlc::UniqueFd mark(open(szPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!mark || fsync(mark.get()) != 0 || !updt::SyncDirectoryOf(szPath)) {
        VORLC_LOG(LOG_ERR, "Failed to create %s [%m]", szPath);
        return false;
    }
    return true;
}

// The names a whole set brings ('+') and takes away ('-'), from its mark; empty when not whole.
std::vector<std::string> ReadMark()
{
    char szMark[4096];
    if (!WorkPath(szMark, kCompleteMark))
        return {};
    return ReadLines(szMark);
}

// Whether a line of the mark brings ('+') or takes away ('-') one of the staged names.
bool IsSetLine(const std::string &line)
{
    if (line.size() < 2 || (line[0] != '+' && line[0] != '-'))
        return false;
    std::string_view name = std::string_view(line).substr(1);
    for (const char *staged : {kStagedTar, kStagedTgz, kStagedPackages, kStagedIndexdb, kStagedHdpack, CKSUM_LIST_NAME})
        if (name == staged)
            return true;
    return false;
}

// Keeps the staged names that the set of the mark lines replaces aside in kKeptDir, before any of
// them changes, when the staged set is that of a run that ended; marks the staged set unended.
// Done again from the start it finishes what it began, and once the kept set is whole (or the
// staged set was already unended: the kept set is then that of the run before) it keeps nothing
// more. False (logged) when a step failed.
bool KeepStagedSetAside(const std::vector<std::string> &lines, const char *szList, const char *szPatchList)
{
    char szUnended[4096], szKept[4096], szKeptMark[4096];
    if (!JoinPath(szUnended, gszVolume, kUnendedMark) || !JoinPath(szKept, gszVolume, kKeptDir) ||
        !KeptPath(szKeptMark, kKeptMark))
        return false;
    if (!Exists(szUnended)) {
        // A kept folder without the mark is of a run that ended, or one that never kept anything.
        if (!RemovePath(szKept) || mkdir(szKept, 0755) != 0 || !updt::SyncDirectoryOf(szKept)) {
            VORLC_LOG(LOG_ERR, "Failed to create %s [%m]", szKept);
            return false;
        }
        // An empty file: made whole by its creation.
        if (!CreateMark(szUnended))
            return false;
    }
    struct stat st;
    if (lstat(szKept, &st) != 0 || !S_ISDIR(st.st_mode) || Exists(szKeptMark))
        return true;
    std::string text;
    for (const std::string &line : lines) {
        if (!IsSetLine(line)) {
            VORLC_LOG(LOG_ERR, "%s/%s/%s: no line of a set [%s]", gszVolume, kWorkDir, kCompleteMark, line.c_str());
            return false;
        }
        text += line + "\n";
        char szStaged[4096], szAside[4096];
        if (!JoinPath(szStaged, gszVolume, line.c_str() + 1) || !KeptPath(szAside, line.c_str() + 1))
            return false;
        // A patch in the volume's root has its own list there: it stays the patch's.
        if (!Exists(szStaged) || (line.substr(1) == CKSUM_LIST_NAME && SameFile(szList, szPatchList)))
            continue;
        if (rename(szStaged, szAside) != 0) {
            VORLC_LOG(LOG_ERR, "Failed to keep %s aside [%m]", szStaged);
            return false;
        }
    }
    if (!updt::SyncDirectoryOf(szList) || updt::ReplaceFile(szKeptMark, text) != updt::ReplaceStep::Done) {
        VORLC_LOG(LOG_ERR, "Failed to mark %s whole [%m]", szKept);
        return false;
    }
    return true;
}

// Puts the kept-aside set back under its staged names, after the names the set that replaced it
// brought have gone (what they hold of the patch back into it); the kept folder then goes. Done
// again from the start it finishes what it began. False when there is no kept folder.
bool BringBackKeptSet()
{
    char szKept[4096], szKeptMark[4096], szRestoring[4096];
    struct stat st;
    if (!JoinPath(szKept, gszVolume, kKeptDir) || !KeptPath(szKeptMark, kKeptMark) ||
        !KeptPath(szRestoring, kRestoringMark) || lstat(szKept, &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    std::vector<std::string> lines = ReadLines(szKeptMark);
    if (!Exists(szRestoring)) {
        // The list goes first: a set taken apart never has a line that verifies it.
        char szList[4096], szPatchList[4096];
        if (JoinPath(szList, gszVolume, CKSUM_LIST_NAME) && JoinPath(szPatchList, gszUpdaterDir, CKSUM_LIST_NAME) &&
            Exists(szList) && !SameFile(szList, szPatchList) &&
            std::find(lines.begin(), lines.end(), std::string("+") + CKSUM_LIST_NAME) != lines.end())
            RemovePath(szList);
        for (const std::string &line : lines) {
            if (!IsSetLine(line) || line[0] != '+' || line.substr(1) == CKSUM_LIST_NAME)
                continue;
            char szStaged[4096];
            const Movable *moved = nullptr;
            for (const Movable &m : kMovables)
                if (line.substr(1) == m.szStaged)
                    moved = &m;
            if (!JoinPath(szStaged, gszVolume, line.c_str() + 1))
                continue;
            if (moved)
                GiveBack(szStaged, moved->szSource, moved->bDirectory);
            else
                RemovePath(szStaged);
        }
        if (!CreateMark(szRestoring))
            return true;  // the kept set stays aside, its mark unended, for the next rollback
    }
    // The list comes back last: the set is whole once it is there.
    std::vector<std::string> names;
    for (const char *name : {kStagedTar, kStagedTgz, kStagedPackages, kStagedIndexdb, kStagedHdpack, CKSUM_LIST_NAME})
        names.push_back(name);
    for (const std::string &name : names) {
        char szStaged[4096], szAside[4096];
        if (!JoinPath(szStaged, gszVolume, name.c_str()) || !KeptPath(szAside, name.c_str()) || !Exists(szAside))
            continue;
        if (!RemovePath(szStaged) || rename(szAside, szStaged) != 0) {
            VORLC_LOG(LOG_ERR, "Failed to put %s back [%m]", szStaged);
            return true;
        }
        if (!updt::SyncDirectoryOf(szStaged))
            VORLC_LOG(LOG_ERR, "Failed to sync the directory of %s [%m]", szStaged);
    }
    RemoveTreeIfThere(szKept);
    return true;
}

// Puts the whole set of the work folder in place of the staged set: the staged list goes first
// (a set taken apart never has a line that verifies it), then each name it takes away or brings,
// its list last. Done again from the start it finishes what it began. False (logged) when a step
// failed; the next run goes on from there.
bool PutWorkInPlace()
{
    std::vector<std::string> lines = ReadMark();
    char szList[4096], szPatchList[4096];
    if (lines.empty() || !JoinPath(szList, gszVolume, CKSUM_LIST_NAME) ||
        !JoinPath(szPatchList, gszUpdaterDir, CKSUM_LIST_NAME))
        return false;
    if (!KeepStagedSetAside(lines, szList, szPatchList))
        return false;
    // The staged list goes while the set's own is still to come; a patch in the volume's root has
    // its own list there, which is replaced, never removed.
    char szWorkList[4096];
    if (!WorkPath(szWorkList, CKSUM_LIST_NAME))
        return false;
    if (Exists(szWorkList) && !SameFile(szList, szPatchList) && !RemovePath(szList))
        return false;
    for (int pass = 0; pass < 2; ++pass) {
        for (const std::string &line : lines) {
            if (!IsSetLine(line)) {
                VORLC_LOG(LOG_ERR, "%s/%s/%s: no line of a set [%s]", gszVolume, kWorkDir, kCompleteMark,
                          line.c_str());
                return false;
            }
            if ((line.substr(1) == CKSUM_LIST_NAME) != (pass == 1))
                continue;
            char szStaged[4096], szWork[4096], szOld[4096];
            if (!JoinPath(szStaged, gszVolume, line.c_str() + 1) || !WorkPath(szWork, line.c_str() + 1) ||
                !WorkPath(szOld, (line.substr(1) + ".old").c_str()))
                return false;
            if (line[0] == '-' || Exists(szWork)) {
                // A folder is set aside before it goes: the name then never holds part of one.
                struct stat st;
                if (lstat(szStaged, &st) == 0 && S_ISDIR(st.st_mode) && rename(szStaged, szOld) != 0) {
                    VORLC_LOG(LOG_ERR, "rename %s fail [%m]", szStaged);
                    return false;
                }
                if (line[0] == '-' ? !RemovePath(szStaged) : rename(szWork, szStaged) != 0) {
                    VORLC_LOG(LOG_ERR, "Failed to put %s in place [%m]", szStaged);
                    return false;
                }
                // Each name in place survives a power loss before the next one changes.
                if (!updt::SyncDirectoryOf(szStaged))
                    VORLC_LOG(LOG_ERR, "Failed to sync the directory of %s [%m]", szStaged);
            }
        }
    }
    char szDir[4096];
    if (!JoinPath(szDir, gszVolume, kWorkDir))
        return false;
    RemoveTreeIfThere(szDir);
    return true;
}

// A run that was killed left its work folder: a whole set is put in place, any other is dropped.
void SettleWork()
{
    // Only a folder of its own is worked in: anything else under its name (a link) just goes.
    char szDir[4096];
    struct stat st;
    if (JoinPath(szDir, gszVolume, kWorkDir) && lstat(szDir, &st) == 0 && !S_ISDIR(st.st_mode))
        UnlinkIfThere(szDir);
    SettleTransfers();
    if (!ReadMark().empty())
        PutWorkInPlace();
    DropWork();
}

// Marks the set in the work folder whole; false (logged) when the mark could not be written.
bool MarkWorkComplete(const std::string &lines)
{
    // What the set's files hold is on the volume before the mark says the set is whole.
    char szDir[4096], szMark[4096];
    vorlc::UniqueFd dir;
    if (JoinPath(szDir, gszVolume, kWorkDir))
        dir.reset(open(szDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir || syncfs(dir.get()) != 0) {
        VORLC_LOG(LOG_ERR, "Failed to sync %s [%m]", szDir);
        return false;
    }
    if (!WorkPath(szMark, kCompleteMark) || updt::ReplaceFile(szMark, lines) != updt::ReplaceStep::Done) {
        VORLC_LOG(LOG_ERR, "Failed to mark %s/%s complete [%m]", gszVolume, kWorkDir);
        return false;
    }
    return true;
}

// Gives back what the staged set at szStaged holds of the patch, or removes it.
void GiveBackOrRemove(const char *szStaged, const char *szSource, bool bDirectory)
{
    char szPath[4096];
    if (JoinPath(szPath, gszVolume, szStaged))
        GiveBack(szPath, szSource, bDirectory);
}

// Moves the companions the patch holds into the work folder and notes them as brought. A
// companion the patch no longer holds (an earlier run moved it) keeps its staged one. False
// (logged) at the first move that fails.
bool MoveCompanions(std::string &lines)
{
    for (const Companion &companion : kCompanions) {
        char szSource[4096], szTarget[4096];
        if (!JoinPath(szSource, gszUpdaterDir, companion.szSource) || !Exists(szSource))
            continue;
        if (!WorkPath(szTarget, companion.szStaged) || !Transfer(szSource, szTarget)) {
            char szMessage[4096];
            vorlc::FormatBounded(szMessage, "mv %s to %s/%s fail.", companion.szSource, gszVolume,
                                 companion.szStaged);
            VORLC_LOG(LOG_ERR, "%s", szMessage);
            return false;
        }
        lines += std::string("+") + companion.szStaged + "\n";
    }
    return true;
}

// The patch holds no archive: an earlier run staged it. A moved archive is whole once its source
// is gone, so its line is written (again: the run may have ended before it, or the line may be
// an older archive's); a decompressed one cannot be checked against its source, so the volume's
// list must verify it. False (logged) when the staged archive cannot be kept.
bool KeepStagedArchive(char (&szTarget)[4096], bool &bWriteLine)
{
    bWriteLine = false;
    if (JoinPath(szTarget, gszVolume, kStagedTgz) && Exists(szTarget)) {
        bWriteLine = true;
        return IsStageable(szTarget, false);
    }
    if (JoinPath(szTarget, gszVolume, kStagedTar) && Exists(szTarget)) {
        if (!IsStageable(szTarget, false))
            return false;
        if (VORLCCksumVerify(gszVolume) != 0) {
            VORLC_LOG(LOG_ERR, "%s has no checksum line that verifies it", szTarget);
            return false;
        }
    }
    return true;
}

// An empty archive is no system; false (logged) for one.
bool ArchiveHasContent(const char *szArchive)
{
    struct stat st;
    if (lstat(szArchive, &st) == 0 && st.st_size == 0) {
        VORLC_LOG(LOG_ERR, "Refuse to stage %s: empty", szArchive);
        return false;
    }
    return true;
}

// The failure end: the set being staged is taken apart, what it moved out of the patch given
// back; the staged set of an earlier run stays as it was.
int StagingFailed()
{
    DropWork();
    VORLC_LOG(LOG_ERR, "Fail to move/extract hda1 and packages!!");
    return UPDT_ERR_STAGING;
}

} // namespace

int UPDTDecompressProgress(long long llBytes, long long llExpectedKB)
{
    // No value is defined without an expected size: 0.
    if (llExpectedKB <= 0 || llBytes <= 0)
        return 0;
    long long percent = (llBytes / 1024) * 100 / llExpectedKB;
    if (percent > INT_MAX)
        percent = INT_MAX;
    long long value = static_cast<long long>(static_cast<double>(static_cast<int>(percent)) * 0.7);
    return static_cast<int>(value > 100 ? 100 : value);
}

int UPDTArchiveSampleField(long long llSize)
{
    if (llSize <= 0)
        return 0;  // an empty archive has no bytes to sample: any field names offset 0
    if (llSize > INT_MAX)
        return -1;
    // A random sample offset, kept low enough that size + offset still fits the list's 32 bits.
    long long highest = std::min(llSize - 1, static_cast<long long>(INT_MAX) - llSize);
    return static_cast<int>(llSize + random() % (highest + 1));
}

int UPDTStagedSetUnended(void)
{
    char szUnended[4096];
    return JoinPath(szUnended, gszVolume, kUnendedMark) && Exists(szUnended) ? 1 : 0;
}

void UPDTEndStagedSet(void)
{
    char szUnended[4096], szKept[4096];
    if (JoinPath(szUnended, gszVolume, kUnendedMark))
        UnlinkIfThere(szUnended);
    // The set kept aside has been replaced for good.
    if (JoinPath(szKept, gszVolume, kKeptDir))
        RemovePath(szKept);
}

void UPDTEndStagedSetOfEndedRun(void)
{
    // A whole set still in the work folder is put in place, and then ended, by this run's staging.
    if (UPDTStagedSetUnended() && ReadMark().empty())
        UPDTEndStagedSet();
}

void UPDTRemoveUpgradeFiles(void)
{
    SettleWork();
    if (BringBackKeptSet())
        return;
    char szTar[4096];
    if (JoinPath(szTar, gszVolume, kStagedTar))
        RemovePath(szTar);
    for (const Movable &m : kMovables)
        GiveBackOrRemove(m.szStaged, m.szSource, m.bDirectory);
}

int UPDTPostAction(void)
{
    char szSource[4096], szTarget[4096], szDir[4096];
    if (!JoinPath(szSource, gszUpdaterDir, kArchive) || !JoinPath(szDir, gszVolume, kWorkDir))
        return StagingFailed();
    // What a run before this one left half done is settled first.
    SettleWork();
    if (!SourcesStageable(szSource) || !ArchiveHasContent(szSource))
        return StagingFailed();
    bool bArchive = Exists(szSource), bCompanions = false;
    for (const Companion &companion : kCompanions) {
        char szCompanion[4096];
        bCompanions = bCompanions || (JoinPath(szCompanion, gszUpdaterDir, companion.szSource) && Exists(szCompanion));
    }
    bool bWriteLine = false;
    if (!bArchive && !KeepStagedArchive(szTarget, bWriteLine))
        return StagingFailed();
    if (!bArchive && !bCompanions) {
        UPDTSetProgress('C', 70);
        return bWriteLine && UPDTWriteArchiveChecksum(szTarget) != 0 ? StagingFailed() : 0;
    }
    if (mkdir(szDir, 0755) != 0) {
        VORLC_LOG(LOG_ERR, "Failed to create %s [%m]", szDir);
        return StagingFailed();
    }
    // The lines of the mark: what the new set brings and what of the staged set it takes away.
    std::string lines;
    if (bArchive) {
        char szWork[4096];
        bool staged;
        if (gIsDecompress || RoomToDecompress()) {
            staged = WorkPath(szWork, kStagedTar) && Decompress(szSource, szWork);
            lines = std::string("+") + kStagedTar + "\n-" + kStagedTgz + "\n";
        } else {
            VORLC_LOG(LOG_ERR, "Move hda1.tgz to %s", kStagedTgz);
            staged = WorkPath(szWork, kStagedTgz) && Transfer(szSource, szWork);
            lines = std::string("+") + kStagedTgz + "\n-" + kStagedTar + "\n";
        }
        if (!staged)
            return StagingFailed();
        UPDTSetProgress('C', 70);
        if (!MoveCompanions(lines))
            return StagingFailed();
        // The line goes last: the set is whole once it is written.
        if (UPDTWriteArchiveChecksum(szWork) != 0) {
            JoinPath(szTarget, gszVolume, basename(szWork));
            VORLC_LOG(LOG_ERR, "Failed to write checksum of %s under %s", szTarget, gszVolume);
            return StagingFailed();
        }
        lines += std::string("+") + CKSUM_LIST_NAME + "\n";
    } else {
        UPDTSetProgress('C', 70);
        if (!MoveCompanions(lines))
            return StagingFailed();
    }
    if (!MarkWorkComplete(lines))
        return StagingFailed();
    // From here the new set is whole: a step that fails is finished by the next run, never undone.
    if (!PutWorkInPlace()) {
        VORLC_LOG(LOG_ERR, "%s/%s is complete: the next run puts it in place", gszVolume, kWorkDir);
        VORLC_LOG(LOG_ERR, "Fail to move/extract hda1 and packages!!");
        return UPDT_ERR_STAGING;
    }
    if (bWriteLine && UPDTWriteArchiveChecksum(szTarget) != 0) {
        VORLC_LOG(LOG_ERR, "Failed to write checksum of %s under %s", szTarget, gszVolume);
        return StagingFailed();
    }
    return 0;
}

namespace {

// Restores the working directory when the checksum line has been written (or not).
class DirectoryGuard {
public:
    DirectoryGuard() : fd_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    bool ok() const { return static_cast<bool>(fd_); }
    bool Restore() { return fd_ && fchdir(fd_.get()) == 0; }

private:
    vorlc::UniqueFd fd_;
};

// The last line the checksum program printed, without its line end; empty when it printed
// nothing, could not be started or did not exit with 0.
std::string ChecksumOutput(const char *szBaseName)
{
    FILE *child = VORLCProcPopen(CKSUM_PROGRAM, "r", "-o", "3", szBaseName, static_cast<char *>(nullptr));
    if (!child) {
        VORLC_LOG(LOG_ERR, "cksum popen failed!");
        return "";
    }
    std::string last;
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getdelim(&line, &capacity, '\n', child)) > 0) {
        last.assign(line, static_cast<size_t>(length));
        if (!last.empty() && last.back() == '\n')
            last.pop_back();
    }
    free(line);
    int status = VORLCProcPclose(child);
    if (status != 0) {
        VORLC_LOG(LOG_ERR, "cksum of %s failed (status %d)", szBaseName, status);
        return "";
    }
    return last;
}

// Puts the line into the list through a temporary file beside it: a write that fails leaves the
// list as it was and no part of a line behind. False (logged) on failure.
bool ReplaceList(const char *szList, const char *szLine)
{
    switch (updt::ReplaceFile(szList, szLine)) {
    case updt::ReplaceStep::Done:
        return true;
    case updt::ReplaceStep::Open:
        VORLC_LOG(LOG_ERR, "Failed to open file %s", szList);
        return false;
    case updt::ReplaceStep::Write:
        VORLC_LOG(LOG_ERR, "writing unequal bytes to file");
        return false;
    case updt::ReplaceStep::Rename:
        VORLC_LOG(LOG_ERR, "Failed to replace %s [%m]", szList);
        return false;
    case updt::ReplaceStep::Sync:
        VORLC_LOG(LOG_ERR, "Failed to sync the directory of %s [%m]", szList);
        return false;
    }
    return false;
}

} // namespace

int UPDTWriteArchiveChecksum(const char *szArchive)
{
    if (!szArchive)
        return -1;
    DirectoryGuard back;
    if (!back.ok()) {
        VORLC_LOG(LOG_ERR, "Failed to getcwd [%m]");
        return -1;
    }
    std::string copy = szArchive;
    char szDir[256] = {}, szBase[256] = {}, szList[256] = {}, szLine[256] = {};
    std::string dirCopy = copy, baseCopy = copy;
    if (!vorlc::FormatBounded(szDir, "%s", dirname(dirCopy.data())) ||
        !vorlc::FormatBounded(szBase, "%s", basename(baseCopy.data())) ||
        !vorlc::FormatBounded(szList, "%s/%s", szDir, CKSUM_LIST_NAME)) {
        VORLC_LOG(LOG_ERR, "Failed to strdup [%m]");
        return -1;
    }
    if (chdir(szDir) != 0) {
        VORLC_LOG(LOG_ERR, "Failed to chdir [%m]");
        return -1;
    }
    int result = -1;
    struct stat archive;
    if (lstat(szArchive, &archive) != 0 || !S_ISREG(archive.st_mode)) {
        // Not a link either: the line would be its target's.
        VORLC_LOG(LOG_ERR, "%s not exists!", szArchive);
    } else if (std::string output = ChecksumOutput(szBase); output.empty()) {
        // Only a line of a checksum program that ran and succeeded is written.
    } else {
        int offset = UPDTArchiveSampleField(archive.st_size);
        int sample = 0, size = 0;
        if (offset < 0 || VORLCCksumSample(szArchive, &offset, &sample, &size) != 0) {
            VORLC_LOG(LOG_ERR, "Failed to calculate checksum of %s", szArchive);
        } else if (!vorlc::FormatBounded(szLine, "%s %lld %ld\n", output.c_str(),
                                         static_cast<long long>(offset) + size, static_cast<long>(sample))) {
            VORLC_LOG(LOG_ERR, "writing unequal bytes to file");
        } else if (ReplaceList(szList, szLine)) {
            result = 0;
        }
    }
    if (!back.Restore()) {
        VORLC_LOG(LOG_ERR, "Failed to chdir back to %s [%m]", "the updater directory");
        return -1;
    }
    if (result == 0)
        VORLC_LOG(LOG_ERR, "checksum of %s is written", szArchive);
    return result;
}
