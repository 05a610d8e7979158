#include "file_replace.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/bounded_format.h"
#include "internal/unique_fd.h"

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

} // namespace updt
