// Staging of the system archive and its companions on the volume, for the installation that the
// appliance performs at its next boot: what is staged (the archive, moved or decompressed, its
// checksum line, the companions). How a set is built beside the staged one and put in its place is
// the staged set's protocol (staged_set.cpp).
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
#include <span>
#include <string>

#include "internal/bounded_format.h"
#include "internal/module.h"
#include "internal/unique_fd.h"
#include "file_replace.h"
#include "shell_command.h"
#include "staged_set.h"
#include "updater.h"
#include "vorlc/cksum.h"
#include "vorlc/popen.h"
#include "vorlc/proc.h"

VORLC_MODULE("updater");

namespace {

constexpr long long kHeadroomKB = 10240;

constexpr char kArchive[] = "hda1.tgz";

using updt::kStagedTar;
using updt::kStagedTgz;
using updt::PathBuffer;
using updt::PathExists;
using updt::PatchPath;
using updt::VolumePath;
using updt::WorkPath;

// The companions: the staged names after the archive's, but the list.
constexpr std::span<const updt::StagedName> kCompanions(&updt::kStagedNames[2], 3);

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
    if (PathExists(szArchive) && !IsStageable(szArchive, false))
        return false;
    for (const updt::StagedName &companion : kCompanions) {
        PathBuffer szSource;
        if (PatchPath(szSource, companion.szSource) && PathExists(szSource) &&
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

// Moves the companions the patch holds into the work folder and notes them as brought. A
// companion the patch no longer holds (an earlier run moved it) keeps its staged one. False
// (logged) at the first move that fails.
bool MoveCompanions(std::string &lines)
{
    for (const updt::StagedName &companion : kCompanions) {
        PathBuffer szSource, szTarget;
        if (!PatchPath(szSource, companion.szSource) || !PathExists(szSource))
            continue;
        if (!WorkPath(szTarget, companion.szStaged) || !updt::TransferPath(szSource, szTarget)) {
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
bool KeepStagedArchive(PathBuffer &szTarget, bool &bWriteLine)
{
    bWriteLine = false;
    if (VolumePath(szTarget, kStagedTgz) && PathExists(szTarget)) {
        bWriteLine = true;
        return IsStageable(szTarget, false);
    }
    if (VolumePath(szTarget, kStagedTar) && PathExists(szTarget)) {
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

// The failure end. The staged set is the one before, and the work folder is gone: taken apart
// here, what it moved out of the patch given back, when it failed before its set was complete.
int StagingFailed(bool bDropWork)
{
    if (bDropWork)
        updt::DropWork();
    VORLC_LOG(LOG_ERR, "Fail to move/extract hda1 and packages!!");
    return UPDT_ERR_STAGING;
}

// Writes the line of the archive at szArchive into the list at szList. Returns 0; -1 (logged).
int WriteArchiveLine(const char *szArchive, const char *szList);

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

int UPDTPostAction(void)
{
    PathBuffer szSource, szTarget;
    if (!PatchPath(szSource, kArchive))
        return StagingFailed(false);
    // What a run before this one left half done is settled first.
    if (!updt::SettleStagedSet() || !SourcesStageable(szSource) || !ArchiveHasContent(szSource))
        return StagingFailed(false);
    bool bArchive = PathExists(szSource), bCompanions = false;
    for (const updt::StagedName &companion : kCompanions) {
        PathBuffer szCompanion;
        bCompanions = bCompanions || (PatchPath(szCompanion, companion.szSource) && PathExists(szCompanion));
    }
    bool bWriteLine = false;
    if (!bArchive && !KeepStagedArchive(szTarget, bWriteLine))
        return StagingFailed(false);
    if (!bArchive && !bCompanions && !bWriteLine) {
        UPDTSetProgress('C', 70);
        return 0;  // the staged set is the patch's already
    }
    if (!updt::BeginWork())
        return StagingFailed(false);
    // The lines of the mark: what the new set brings and what of the staged set it takes away.
    std::string lines;
    PathBuffer szWork, szList;
    if (bArchive) {
        bool decompress = gIsDecompress || RoomToDecompress();
        const char *szStaged = decompress ? kStagedTar : kStagedTgz;
        lines = std::string("+") + szStaged + "\n-" + (decompress ? kStagedTgz : kStagedTar) + "\n";
        if (!decompress)
            VORLC_LOG(LOG_ERR, "Move hda1.tgz to %s", kStagedTgz);
        if (!WorkPath(szWork, szStaged) || !VolumePath(szTarget, szStaged) ||
            !(decompress ? Decompress(szSource, szWork) : updt::TransferPath(szSource, szWork)))
            return StagingFailed(true);
    }
    UPDTSetProgress('C', 70);
    if (!MoveCompanions(lines))
        return StagingFailed(true);
    // The line goes last, into the work folder: the set is whole once it is written. A moved
    // archive kept from an earlier run stays in place, and gets its line there.
    if (bArchive || bWriteLine) {
        if (!WorkPath(szList, CKSUM_LIST_NAME) || WriteArchiveLine(bArchive ? szWork : szTarget, szList) != 0) {
            VORLC_LOG(LOG_ERR, "Failed to write checksum of %s under %s", szTarget, gszVolume);
            return StagingFailed(true);
        }
        lines += std::string("+") + CKSUM_LIST_NAME + "\n";
    }
    return updt::StageWork(lines) ? 0 : StagingFailed(false);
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

int WriteArchiveLine(const char *szArchive, const char *szList)
{
    DirectoryGuard back;
    if (!back.ok()) {
        VORLC_LOG(LOG_ERR, "Failed to getcwd [%m]");
        return -1;
    }
    char szDir[256] = {}, szBase[256] = {}, szLine[256] = {};
    std::string dirCopy = szArchive, baseCopy = szArchive;
    if (!vorlc::FormatBounded(szDir, "%s", dirname(dirCopy.data())) ||
        !vorlc::FormatBounded(szBase, "%s", basename(baseCopy.data()))) {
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

} // namespace

int UPDTWriteArchiveChecksum(const char *szArchive)
{
    if (!szArchive)
        return -1;
    // The list beside the archive.
    char szList[256] = {};
    std::string dirCopy = szArchive;
    if (!vorlc::FormatBounded(szList, "%s/%s", dirname(dirCopy.data()), CKSUM_LIST_NAME)) {
        VORLC_LOG(LOG_ERR, "Failed to strdup [%m]");
        return -1;
    }
    return WriteArchiveLine(szArchive, szList);
}
