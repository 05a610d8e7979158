#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal/bounded_format.h"
#include "internal/cksum_tokens.h"
#include "internal/module.h"
#include "internal/open_regular.h"
#include "internal/unique_fd.h"
#include "vorlc/cksum.h"
#include "vorlc/error.h"
#include "vorlc/popen.h"

VORLC_MODULE("cksum_verify_list");

namespace {

// Running sums of the lines verified so far; 32-bit and wrapping, as the totals line has them.
struct Totals {
    uint32_t sizes = 0;
    uint32_t offsets = 0;
    uint32_t samples = 0;
};

// The totals line: "#", optional blanks, "Zovicksum", then the three sums.
int CheckTotals(const char *line, const Totals &totals)
{
    const char *cursor = line + 1;
    if (vorlc::TakeCksumToken(cursor) != "Zovicksum")
        return ERR_CHECKSUM_MISMATCH;
    for (uint32_t expected : {totals.sizes, totals.offsets, totals.samples}) {
        std::string number = vorlc::TakeCksumToken(cursor);
        if (number.empty() || vorlc::CksumNumber(number) != static_cast<int32_t>(expected))
            return ERR_CHECKSUM_MISMATCH;
    }
    return 0;
}

// Puts the file's two words into "/tmp/cksum.tmp": constants for devices, FIFOs and links, else
// what the appliance's cksum prints for it.
int WriteWords(const char *szPath, const struct stat &st)
{
    // Anyone may plant something at the shared name: never through a link, never waiting on a FIFO.
    vorlc::UniqueFd fd(vorlc::OpenRegularForWriting(CKSUM_TMP_PATH, 0644));
    if (!fd && errno == EINVAL)
        VORLC_LOG(LOG_ERR, "%s is not a regular file: not written", CKSUM_TMP_PATH);
    vorlc::UniqueFile out(fd && ftruncate(fd.get(), 0) == 0 ? fdopen(fd.get(), "w") : nullptr);
    if (!out)
        return ERR_ACCESS_FAILED;
    fd.release();

    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISLNK(st.st_mode)) {
        int written = S_ISLNK(st.st_mode) ? fprintf(out.get(), "0 %ld\n", static_cast<long>(st.st_size))
                                          : fputs("0 0\n", out.get());
        return written < 0 || out.close() != 0 ? ERR_ACCESS_FAILED : 0;
    }

    FILE *child = VORLCProcPopen(CKSUM_PROGRAM, "r", "-o", "3", szPath, static_cast<char *>(nullptr));
    if (!child)
        return ERR_ACCESS_FAILED;
    // Copied from the pipe's descriptor, so that a read that a signal interrupted is simply
    // retried: an interrupted fgets would drop what it had read of its line.
    char buffer[vorlc::kCksumLineSize];
    bool copied = true;
    for (;;) {
        ssize_t n = read(fileno(child), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            copied = n == 0;
            break;
        }
        if (fwrite(buffer, 1, static_cast<size_t>(n), out.get()) != static_cast<size_t>(n)) {
            copied = false;
            break;
        }
    }
    int status = VORLCProcPclose(child);
    if (!copied || out.close() != 0)
        return ERR_WRITE_FAILED;
    return status != 0 ? ERR_ACCESS_FAILED : 0;
}

// Whether the listed path stays below dir: no ".." and no link or other non-directory on the way,
// so that a line never reaches a file elsewhere (a device, "/proc/kmsg") through the list.
bool StaysInside(const char *dir, const std::string &path)
{
    std::string prefix = dir;
    size_t start = 0;
    for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
        std::string component = path.substr(start, slash - start);
        if (component.empty() || component == ".")
            continue;
        if (component == "..")
            return false;
        prefix += "/" + component;
        struct stat st;
        if (lstat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return false;
    }
    return path.compare(start, std::string::npos, "..") != 0;
}

// Verifies one file line; adds it to the totals when it matches.
int CheckFileLine(const char *dir, const char *line, Totals &totals)
{
    vorlc::CksumFileLine fields;
    if (!vorlc::ReadCksumFileLine(line, fields))
        return ERR_CHECKSUM_MISMATCH;
    const std::string &checksum = fields.checksum, &size = fields.size, &path = fields.path;
    const std::string &offsetField = fields.offsetField, &sampleField = fields.sample;

    // A path that does not fit is refused, never cut to another file's name.
    char szPath[256];
    if (!vorlc::FormatBounded(szPath, "%s/%s", dir, path.c_str()))
        return ERR_CHECKSUM_MISMATCH;
    if (!StaysInside(dir, path)) {
        VORLC_LOG(LOG_ERR, "listed path %s leaves %s: not verified", path.c_str(), dir);
        return ERR_CHECKSUM_MISMATCH;
    }
    struct stat st;
    if (lstat(szPath, &st) != 0)
        return ERR_STAT_FAILED;
    if (int code = WriteWords(szPath, st))
        return code;

    int32_t offsetNumber = vorlc::CksumNumber(offsetField);
    totals.offsets += static_cast<uint32_t>(offsetNumber);
    int offset = offsetNumber, sample = 0, fileSize = 0;
    if (int code = VORLCCksumSample(szPath, &offset, &sample, &fileSize))
        return code;
    if (vorlc::CksumNumber(sampleField) != sample || vorlc::CksumNumber(size) != fileSize)
        return ERR_CHECKSUM_MISMATCH;
    totals.samples += static_cast<uint32_t>(sample);
    if (int code = VORLCCksumCompare(checksum.c_str(), size.c_str()))
        return code;
    totals.sizes += static_cast<uint32_t>(fileSize);
    return 0;
}

} // namespace

int VORLCCksumVerifyList(const char *dir, int needTotals)
{
    if (!dir)
        return ERR_NO_DIRECTORY;
    char szList[256];
    if (!vorlc::FormatBounded(szList, "%s/%s", dir, CKSUM_LIST_NAME))
        return ERR_OPEN_FAILED;
    // Read only as a regular file: a FIFO would block the open, a link could name any file.
    vorlc::UniqueFd fd(vorlc::OpenRegularForReading(szList));
    if (!fd && errno == EINVAL)
        VORLC_LOG(LOG_ERR, "checksum list %s is not a regular file: not read", szList);
    vorlc::UniqueFile list(fd ? fdopen(fd.get(), "r") : nullptr);
    if (!list)
        return ERR_OPEN_FAILED;
    fd.release();

    Totals totals;
    bool anyGood = false;
    char line[vorlc::kCksumLineSize];
    for (;;) {
        if (!fgets(line, sizeof(line), list.get())) {
            // A read error is no end of the list: the lines after it were never checked.
            if (ferror(list.get()))
                return ERR_CHECKSUM_MISMATCH;
            return !needTotals && anyGood ? 0 : ERR_CHECKSUM_MISMATCH;
        }
        if (line[0] == '\0' || line[0] == '\n')
            return ERR_CHECKSUM_MISMATCH;
        if (line[0] == '#')
            return anyGood ? CheckTotals(line, totals) : ERR_CHECKSUM_MISMATCH;
        if (int code = CheckFileLine(dir, line, totals))
            return code;
        if (ferror(list.get()))
            return ERR_CHECKSUM_MISMATCH;
        if (feof(list.get()))
            return needTotals ? ERR_CHECKSUM_MISMATCH : 0;
        anyGood = true;
    }
}
