#include "cksum_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/cksum_tokens.h"
#include "internal/module.h"
#include "internal/open_regular.h"
#include "internal/unique_fd.h"

VORLC_MODULE("updater");

namespace updt {

int AppendCksumLines(const char *szList, const char *szName, const char *szOut)
{
    vorlc::UniqueFd listFd(vorlc::OpenRegularForReading(szList));
    if (!listFd) {
        if (errno == EINVAL)
            VORLC_LOG(LOG_ERR, "checksum list %s is not a regular file: not read", szList);
        else
            VORLC_LOG(LOG_ERR, "fail to open checksum list %s [%m]", szList);
        return -1;
    }
    vorlc::UniqueFile list(fdopen(listFd.get(), "r"));
    if (!list)
        return -1;
    listFd.release();

    // Created even when no line is found, as a shell's ">>" would have it.
    vorlc::UniqueFd outFd(open(szOut, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    vorlc::UniqueFile out(outFd ? fdopen(outFd.get(), "a") : nullptr);
    if (!out) {
        VORLC_LOG(LOG_ERR, "fail to open %s [%m]", szOut);
        return -1;
    }
    outFd.release();

    // The list is read as the verifier reads it: 512-byte lines, the rest of a longer line a
    // line of its own (which no path field of the list can then match).
    int found = 0;
    bool whole = true;  // the line read starts a line of the list
    char line[vorlc::kCksumLineSize];
    while (fgets(line, sizeof(line), list.get())) {
        bool starts = whole;
        bool ended = std::strchr(line, '\n') != nullptr;
        whole = ended || feof(list.get());
        if (!starts || !whole || line[0] == '#')
            continue;
        // Read and matched as the verifier reads and finds the line's file.
        vorlc::CksumFileLine fields;
        if (!vorlc::ReadCksumFileLine(line, fields) || !vorlc::CksumPathNames(fields.path, szName))
            continue;
        if (fputs(line, out.get()) < 0 || (!ended && fputc('\n', out.get()) == EOF)) {
            VORLC_LOG(LOG_ERR, "fail to write %s [%m]", szOut);
            return -1;
        }
        ++found;
    }
    if (ferror(list.get())) {
        VORLC_LOG(LOG_ERR, "fail to read checksum list %s", szList);
        return -1;
    }
    if (out.close() != 0) {
        VORLC_LOG(LOG_ERR, "fail to write %s [%m]", szOut);
        return -1;
    }
    return found;
}

} // namespace updt
