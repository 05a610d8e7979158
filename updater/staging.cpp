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

void RemoveStaged(const char *szName)
{
    char szPath[4096];
    if (JoinPath(szPath, gszVolume, szName))
        (strcmp(szName, kStagedPackages) == 0 ? RemoveTreeIfThere : UnlinkIfThere)(szPath);
}

// The list an earlier staging left on the volume goes with its archive; the patch's own list
// (a patch in the volume's root has the same path) is never removed.
void RemoveStaleList()
{
    char szList[4096], szPatchList[4096];
    if (JoinPath(szList, gszVolume, CKSUM_LIST_NAME) && JoinPath(szPatchList, gszUpdaterDir, CKSUM_LIST_NAME) &&
        !SameFile(szList, szPatchList))
        UnlinkIfThere(szList);
}

// Takes one staged file off the volume. When the patch no longer holds its source (this run or
// an earlier one moved it out), a staged file of the right kind goes back there, so that the
// patch can be staged again; everything else, and what a move back that failed left in the
// patch, is removed. A staged file that could not go back is the only copy and stays, for a
// later run to stage again.
void GiveBackOrRemove(const char *szStaged, const char *szSource, bool bDirectory)
{
    char szPath[4096], szBack[4096];
    struct stat st;
    if (!JoinPath(szPath, gszVolume, szStaged) || lstat(szPath, &st) != 0)
        return;
    bool bKind = bDirectory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    if (bKind && gszUpdaterDir[0] == '/' && JoinPath(szBack, gszUpdaterDir, szSource) && !Exists(szBack)) {
        if (Move(szPath, szBack))
            return;
        if (Exists(szPath)) {
            (bDirectory ? RemoveTreeIfThere : UnlinkIfThere)(szBack);
            VORLC_LOG(LOG_ERR, "%s could not go back to %s: kept as the only copy", szPath, szBack);
            return;
        }
    }
    RemoveStaged(szStaged);
}

// Moves the companions beside the staged archive; a staged one left from before is replaced,
// never moved into. A staged companion whose source the patch no longer holds (an earlier run
// moved it) is kept. False (logged) at the first move that fails.
bool MoveCompanions()
{
    for (const Companion &companion : kCompanions) {
        char szSource[4096], szTarget[4096], szCmd[4096];
        if (!JoinPath(szSource, gszUpdaterDir, companion.szSource) || !Exists(szSource))
            continue;
        RemoveStaged(companion.szStaged);
        if (!JoinPath(szTarget, gszVolume, companion.szStaged) || !MoveCommand(szCmd, szSource, szTarget) ||
            UPDTExecute(szCmd) != 0) {
            char szMessage[4096];
            vorlc::FormatBounded(szMessage, "mv %s to %s/%s fail.", companion.szSource, gszVolume,
                                 companion.szStaged);
            VORLC_LOG(LOG_ERR, "%s", szMessage);
            return false;
        }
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

// Whether the first `length` bytes of szFile are those of szWhole.
bool IsPrefixOf(const char *szFile, const char *szWhole, off_t length)
{
    vorlc::UniqueFd part(open(szFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    vorlc::UniqueFd whole(open(szWhole, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!part || !whole)
        return false;
    static char one[65536], other[65536];
    for (off_t done = 0; done < length;) {
        size_t want = static_cast<size_t>(std::min<off_t>(length - done, sizeof(one)));
        ssize_t got = pread(part.get(), one, want, done);
        if (got <= 0 || pread(whole.get(), other, static_cast<size_t>(got), done) != got ||
            memcmp(one, other, static_cast<size_t>(got)) != 0)
            return false;
        done += got;
    }
    return true;
}

// A move of a staged file back into the patch that was cut short (across file systems, mv
// copies and removes the source last) left the patch a first part of the staged file, which is
// still whole: that part goes, so that the whole file is kept and never replaced by the part.
// False (logged) when the part cannot be removed.
bool DropPartCutShort(const char *szSourceName, const char *szStagedName)
{
    char szSource[4096], szStaged[4096];
    struct stat source, staged;
    if (!JoinPath(szSource, gszUpdaterDir, szSourceName) || !JoinPath(szStaged, gszVolume, szStagedName) ||
        lstat(szSource, &source) != 0 || !S_ISREG(source.st_mode) || lstat(szStaged, &staged) != 0 ||
        !S_ISREG(staged.st_mode) || source.st_size >= staged.st_size || SameFile(szSource, szStaged) ||
        !IsPrefixOf(szSource, szStaged, source.st_size))
        return true;
    VORLC_LOG(LOG_ERR, "%s is the first part of %s, left by a move back cut short: removed", szSource, szStaged);
    if (unlink(szSource) != 0) {
        VORLC_LOG(LOG_ERR, "unlink %s fail [%m]", szSource);
        return false;
    }
    return true;
}

// The failure end: the volume gives back what the patch no longer holds and loses the rest.
int StagingFailed()
{
    UPDTRemoveUpgradeFiles();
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

void UPDTRemoveUpgradeFiles(void)
{
    RemoveStaged(kStagedTar);
    GiveBackOrRemove(kStagedTgz, kArchive, false);
    for (const Companion &companion : kCompanions)
        GiveBackOrRemove(companion.szStaged, companion.szSource, companion.bDirectory);
}

int UPDTPostAction(void)
{
    char szSource[4096], szTarget[4096];
    if (!JoinPath(szSource, gszUpdaterDir, kArchive) || !SourcesStageable(szSource))
        return StagingFailed();
    if (!DropPartCutShort(kArchive, kStagedTgz))
        return StagingFailed();
    for (const Companion &companion : kCompanions)
        if (!companion.bDirectory && !DropPartCutShort(companion.szSource, companion.szStaged))
            return StagingFailed();
    bool bWriteLine = false;
    if (Exists(szSource)) {
        // What an earlier run staged goes first, so the next boot never finds two archives.
        RemoveStaged(kStagedTar);
        RemoveStaged(kStagedTgz);
        RemoveStaleList();

        bool staged;
        if (gIsDecompress || RoomToDecompress()) {
            staged = JoinPath(szTarget, gszVolume, kStagedTar) && Decompress(szSource, szTarget);
        } else {
            VORLC_LOG(LOG_ERR, "Move hda1.tgz to %s", kStagedTgz);
            staged = JoinPath(szTarget, gszVolume, kStagedTgz) && Move(szSource, szTarget);
        }
        if (!staged)
            return StagingFailed();
        bWriteLine = true;
    } else if (!KeepStagedArchive(szTarget, bWriteLine)) {
        return StagingFailed();
    }
    UPDTSetProgress('C', 70);
    if (!MoveCompanions())
        return StagingFailed();
    // The line goes last: once it is written the staged set is complete, and nothing after it
    // can fail and leave the patch's own list (a patch in the volume's root) replaced.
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
