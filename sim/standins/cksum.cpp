/*
 * Computes the POSIX cksum CRC and byte count of each named file, or of standard input when no
 * file is named, and prints "crc length [name]". A Crc builds its table when constructed, Add
 * folds data bytes into the register, and Finish folds in the length and inverts. Sum drives one
 * Crc over a descriptor until end of file. The only option accepted is "-o 3" or "-o3"; any other
 * prints usage and exits 1.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "standins.h"

namespace sim {
namespace {

// The POSIX cksum CRC: polynomial 0x04C11DB7, most significant bit first, the length appended
// in as few bytes as it needs, the result inverted.
class Crc {
public:
    Crc()
    {
        for (uint32_t i = 0; i < 256; i++) {
            // Each entry starts with the index in the top byte of the register, e.g. i = 1 starts
            // as 0x01000000, and then goes through eight shift-and-divide steps.
            uint32_t c = i << 24;
            for (int b = 0; b < 8; b++)
                c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            table_[i] = c;
        }
    }
    void Add(const unsigned char *p, size_t n)
    {
        // The top byte of the register XOR the input byte picks the entry that stands for eight
        // single-bit steps at once.
        for (size_t i = 0; i < n; i++)
            crc_ = (crc_ << 8) ^ table_[((crc_ >> 24) ^ p[i]) & 0xFF];
        length_ += n;
    }
    uint32_t Finish()
    {
        // The length goes in least significant byte first and stops when no nonzero bytes remain:
        // length 0 adds nothing, and length 300 (0x12C) adds 0x2C and then 0x01.
        for (uint64_t len = length_; len; len >>= 8)
            crc_ = (crc_ << 8) ^ table_[((crc_ >> 24) ^ (len & 0xFF)) & 0xFF];
        return ~crc_;
    }
    uint64_t Length() const { return length_; }

private:
    uint32_t table_[256];
    uint32_t crc_ = 0;
    uint64_t length_ = 0;
};

bool Sum(int fd, uint32_t &crc, uint64_t &length)
{
    Crc c;
    unsigned char buf[1 << 16];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // An interrupted read is retried; any other error fails the whole sum.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        c.Add(buf, static_cast<size_t>(n));
    }
    crc = c.Finish();
    length = c.Length();
    return true;
}

} // namespace

int CksumMain(int argc, char **argv)
{
    int i = 1;
    // The options end at the first argument that does not start with '-', so a lone "-" is taken
    // as a file name.
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; i++) {
        if (strcmp(argv[i], "--") == 0) {
            i++;
            break;
        }
        const char *algorithm = nullptr;
        // A trailing "-o" with no value leaves algorithm null and ends in usage.
        if (strcmp(argv[i], "-o") == 0 && i + 1 < argc)
            algorithm = argv[++i];
        else if (strncmp(argv[i], "-o", 2) == 0 && argv[i][2])
            algorithm = argv[i] + 2;
        if (!algorithm || strcmp(algorithm, "3") != 0) {
            fprintf(stderr, "usage: cksum [-o 3] [FILE...]\n");
            return 1;
        }
    }
    int result = 0;
    // With no file operands, standard input is summed and the name column is left off.
    if (i == argc) {
        uint32_t crc;
        uint64_t length;
        if (!Sum(STDIN_FILENO, crc, length)) {
            fprintf(stderr, "cksum: -: %s\n", strerror(errno));
            return 1;
        }
        printf("%" PRIu32 " %" PRIu64 "\n", crc, length);
        return 0;
    }
    for (; i < argc; i++) {
        int fd = open(argv[i], O_RDONLY | O_CLOEXEC);
        struct stat st;
        uint32_t crc;
        uint64_t length;
        // A directory can be opened read-only, so fstat catches it and it is reported as EISDIR
        // instead of being summed.
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
            errno = EISDIR;
        else if (fd >= 0 && Sum(fd, crc, length)) {
            printf("%" PRIu32 " %" PRIu64 " %s\n", crc, length, argv[i]);
            close(fd);
            continue;
        }
        fprintf(stderr, "cksum: %s: %s\n", argv[i], strerror(errno));
        if (fd >= 0)
            close(fd);
        // A failed file sets exit status 1, but the remaining files are still summed.
        result = 1;
    }
    return result;
}

} // namespace sim
