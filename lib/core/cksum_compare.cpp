/*
 * Checks the first line of the shared checksum scratch file against an expected checksum and size.
 * Returns 0 when the line's first two tokens equal them, the mismatch code otherwise, and the
 * open-failure code when the file cannot be opened as a regular file.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "internal/cksum_tokens.h"
#include "internal/module.h"
#include "internal/open_regular.h"
#include "internal/unique_fd.h"
#include "vorlc/cksum.h"
#include "vorlc/error.h"

VORLC_MODULE("cksum_compare");

int VORLCCksumCompare(const char *checksum, const char *size)
{
    if (!checksum || !size)
        return ERR_CHECKSUM_MISMATCH;
    // Anyone may plant something at the shared name: never through a link, never waiting on a FIFO.
    vorlc::UniqueFd fd(vorlc::OpenRegularForReading(CKSUM_TMP_PATH));
    if (!fd && errno == EINVAL)
        VORLC_LOG(LOG_ERR, "%s is not a regular file: not read", CKSUM_TMP_PATH);
    vorlc::UniqueFile file(fd ? fdopen(fd.get(), "r") : nullptr);
    if (!file)
        return ERR_OPEN_FAILED;
    // The stream owns the descriptor from here on; up to this point a failed fdopen leaves
    // UniqueFd to close it.
    fd.release();
    char line[vorlc::kCksumLineSize];
    if (!fgets(line, sizeof(line), file.get()) || line[0] == '\0' || line[0] == '\n')
        return ERR_CHECKSUM_MISMATCH;
    const char *cursor = line;
    std::string first = vorlc::TakeCksumToken(cursor);
    std::string second = vorlc::TakeCksumToken(cursor);
    // A line with fewer than two tokens never matches.
    return !second.empty() && first == checksum && second == size ? 0 : ERR_CHECKSUM_MISMATCH;
}
