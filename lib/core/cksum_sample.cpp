/*
 * Picks one sample for a file's checksum-list line and reports it with its offset and size, all
 * taken from lstat, so links are never followed. Block and character devices and FIFOs get fixed
 * offset and sample pairs with size 0, and an empty file gets a fixed sample. A link reports its
 * offset as its sample. A regular file reports the sum of four bytes read at that offset.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "internal/unique_fd.h"
#include "vorlc/cksum.h"
#include "vorlc/error.h"

namespace {

// Samples of the types that have no content to read.
struct Constant {
    int offset;
    int sample;
};
constexpr Constant kBlockDevice = {117, 2552};
constexpr Constant kCharDevice = {130, 1814};
constexpr Constant kFifo = {51, 1824};
constexpr int kEmptySample = 2767;

// Narrowing to int holds, because callers only pass offsets and sizes below INT_MAX.
int Report(int *offset, int *sample, int *size, long long atOffset, int value, long long ofSize)
{
    *offset = static_cast<int>(atOffset);
    *sample = value;
    *size = static_cast<int>(ofSize);
    return 0;
}

} // namespace

int VORLCCksumSample(const char *path, int *offset, int *sample, int *size)
{
    if (!path || !offset || !sample || !size)
        return ERR_BAD_PARAMETERS;
    struct stat st;
    if (lstat(path, &st) != 0)
        return ERR_STAT_FAILED;
    if (S_ISBLK(st.st_mode))
        return Report(offset, sample, size, kBlockDevice.offset, kBlockDevice.sample, 0);
    if (S_ISCHR(st.st_mode))
        return Report(offset, sample, size, kCharDevice.offset, kCharDevice.sample, 0);
    if (S_ISFIFO(st.st_mode))
        return Report(offset, sample, size, kFifo.offset, kFifo.sample, 0);
    if (st.st_size == 0)
        return Report(offset, sample, size, 0, kEmptySample, 0);
    // Sizes are 32-bit in the list: a file of 2 GiB or more cannot be described.
    if (st.st_size > INT_MAX)
        return ERR_CHECKSUM_MISMATCH;

    const long long fileSize = st.st_size;
    // A non-negative *offset is a listed value minus the file size: 150 on a 100-byte file gives
    // 50, while 50 gives -50 and the offset error. A negative *offset picks a random place in the
    // file.
    long long at = *offset >= 0 ? static_cast<long long>(*offset) - fileSize : random() % fileSize;
    if (at < 0)
        return ERR_OFFSET_TOO_SMALL;
    if (S_ISLNK(st.st_mode))
        return Report(offset, sample, size, at, static_cast<int>(at), fileSize);

    vorlc::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd)
        return ERR_OPEN_FAILED;
    // Pull the offset back so that the four bytes lie inside the file.
    if (at + 3 >= fileSize)
        at = at > 3 ? at - 4 : fileSize > 3 ? fileSize - 4 : 0;
    // For example, a 10-byte file sampled at 8 moves to 4 and reads bytes 4 to 7, while a 2-byte
    // file reads from 0.
    if (lseek(fd.get(), static_cast<off_t>(at), SEEK_SET) < 0)
        return ERR_SEEK_FAILED;
    unsigned char bytes[4] = {};
    const size_t wanted = fileSize < 4 ? static_cast<size_t>(fileSize) : sizeof(bytes);
    size_t got = 0;
    while (got < wanted) {
        ssize_t n = read(fd.get(), bytes + got, wanted - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got < wanted)
        return ERR_SHORT_READ;
    // The sample is the plain sum of the four bytes, from 0 to 1020.
    return Report(offset, sample, size, at, bytes[0] + bytes[1] + bytes[2] + bytes[3], fileSize);
}
