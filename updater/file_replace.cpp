#include "file_replace.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/bounded_format.h"
#include "internal/unique_fd.h"
#include "vorlc/proc.h"

namespace updt {

bool SyncDirectoryOf(const char *szPath)
{
    std::string_view path(szPath);
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(path.substr(0, slash));
    vorlc::UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && fsync(fd.get()) == 0;
}

ReplaceStep ReplaceFile(const char *szPath, std::string_view text)
{
    char szTemp[4096 + 8];
    vorlc::UniqueFd fd;
    if (vorlc::FormatBounded(szTemp, "%s.XXXXXX", szPath))
        fd.reset(mkostemp(szTemp, O_CLOEXEC));
    if (!fd)
        return ReplaceStep::Open;
    bool written = fchmod(fd.get(), 0644) == 0 &&
                   write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                   fsync(fd.get()) == 0;
    written = fd.close() == 0 && written;
    ReplaceStep step = !written ? ReplaceStep::Write : rename(szTemp, szPath) != 0 ? ReplaceStep::Rename
                                                                                    : ReplaceStep::Done;
    if (step != ReplaceStep::Done) {
        int error = errno;  // the caller logs why it failed
        unlink(szTemp);
        errno = error;
        return step;
    }
    // A later run relies on the new name: without a sync of its directory a power loss could
    // bring the old file (or none) back although the file's data was synced.
    return SyncDirectoryOf(szPath) ? ReplaceStep::Done : ReplaceStep::Sync;
}

bool IsOwnDirectory(const char *szPath)
{
    struct stat st;
    return lstat(szPath, &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// The folder opened as a directory of its own; invalid when it is absent, a link or no directory.
vorlc::UniqueFd OpenOwnDirectory(const char *szDir)
{
    return vorlc::UniqueFd(open(szDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

} // namespace

bool HasMark(const char *szDir, const char *szMark)
{
    vorlc::UniqueFd dir = OpenOwnDirectory(szDir);
    struct stat st;
    return dir && fstatat(dir.get(), szMark, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

bool RemoveMark(const char *szDir, const char *szMark)
{
    vorlc::UniqueFd dir = OpenOwnDirectory(szDir);
    if (!dir)
        return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
    struct stat st;
    if (fstatat(dir.get(), szMark, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (S_ISDIR(st.st_mode))
        return true;
    return unlinkat(dir.get(), szMark, 0) == 0 && fsync(dir.get()) == 0;
}

bool RemoveOwnDirectory(const char *szPath)
{
    struct stat st;
    if (lstat(szPath, &st) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return true;
    // "--": a path is never taken for an option of rm.
    return VORLCProcExec("/bin/rm", "-rf", "--", szPath, nullptr) == 0 && lstat(szPath, &st) != 0 &&
           errno == ENOENT && SyncDirectoryOf(szPath);
}

} // namespace updt
