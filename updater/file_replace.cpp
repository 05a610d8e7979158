#include "file_replace.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/bounded_format.h"
#include "internal/unique_fd.h"

namespace updt {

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
    }
    return step;
}

} // namespace updt
