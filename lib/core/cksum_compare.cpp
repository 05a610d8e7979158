#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "internal/cksum_tokens.h"
#include "internal/unique_fd.h"
#include "vorlc/cksum.h"
#include "vorlc/error.h"

int VORLCCksumCompare(const char *checksum, const char *size)
{
    if (!checksum || !size)
        return ERR_CHECKSUM_MISMATCH;
    // Never through a symbolic link planted at the shared name.
    int fd = open(CKSUM_TMP_PATH, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    vorlc::UniqueFile file(fd >= 0 ? fdopen(fd, "r") : nullptr);
    if (!file) {
        if (fd >= 0)
            close(fd);
        return ERR_OPEN_FAILED;
    }
    char line[vorlc::kCksumLineSize];
    if (!fgets(line, sizeof(line), file.get()) || line[0] == '\0' || line[0] == '\n')
        return ERR_CHECKSUM_MISMATCH;
    const char *cursor = line;
    std::string first = vorlc::TakeCksumToken(cursor);
    std::string second = vorlc::TakeCksumToken(cursor);
    return !second.empty() && first == checksum && second == size ? 0 : ERR_CHECKSUM_MISMATCH;
}
