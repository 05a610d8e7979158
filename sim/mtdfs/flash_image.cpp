/*
 * Builds the run's flash image in an empty file: the scenario's image is copied in sparsely, or
 * the flash is filled with erased 0xFF bytes, then each window's data file is written at its
 * start, then a RedBoot FIS directory of 256-byte records describes the windows marked for it.
 * PrepareFlashImage drives everything. Erase and WriteAt do the file writes, and FisRecord formats
 * each directory entry. Any failure ends the run through Die instead of returning.
 */
#include "flash_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "launcher/util.h"

namespace sim {
namespace {

constexpr size_t kRecordSize = 256;

void PutWord(std::string &record, size_t at, uint32_t value)
{
    std::memcpy(record.data() + at, &value, sizeof value);  // the machine's byte order, as RedBoot's
}

void WriteAt(int fd, const std::string &bytes, uint64_t at, const std::string &what)
{
    // Loops because pwrite may write fewer bytes than asked; EINTR is retried, and any other
    // failure or a zero-byte write dies.
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            Die("cannot write " + what + " into the flash image", errno);
        done += static_cast<size_t>(n);
    }
}

// Fills [from, to) of the image with erased bytes.
void Erase(int fd, uint64_t from, uint64_t to)
{
    // One shared 1 MiB buffer of erased bytes: a 2.5 MiB range goes out as 1 MiB, 1 MiB and 0.5
    // MiB.
    static const std::string erased(1 << 20, '\xFF');
    while (from < to) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(to - from, erased.size()));
        WriteAt(fd, erased.substr(0, n), from, "erased blocks");
        from += n;
    }
}

} // namespace

std::string FisRecord(const std::string &name, uint32_t flashBase, uint32_t size, uint32_t dataLength)
{
    std::string record(kRecordSize, '\0');
    // At most 15 bytes of the name are copied, so byte 15 stays NUL and a longer name is cut;
    // every byte not set below stays zero.
    std::memcpy(record.data(), name.data(), std::min<size_t>(name.size(), 15));
    PutWord(record, 16, flashBase);
    PutWord(record, 20, flashBase);  // mem_base: where RedBoot would load it
    PutWord(record, 24, size);
    PutWord(record, 32, dataLength);
    return record;
}

uint64_t PrepareFlashImage(const Flash &flash, int fd)
{
    uint64_t size = flash.size;
    if (!flash.image.empty()) {
        UniqueFd in(open(flash.image.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st;
        if (!in || fstat(in.get(), &st) != 0 || !CopySparse(in.get(), fd))
            Die("cannot copy the flash image " + flash.image, errno);
        uint64_t imageSize = static_cast<uint64_t>(st.st_size);
        // A flash size of 0 takes the image's own size; a larger flash gets erased bytes after the
        // image.
        if (size == 0)
            size = imageSize;
        if (imageSize > size)
            Die("the flash image " + flash.image + " is larger than the flash");
        Erase(fd, imageSize, size);
    } else {
        Erase(fd, 0, size);
    }
    if (size == 0 || size > UINT32_MAX + 1ULL)
        Die("the flash must hold 1 byte to 4G");

    std::string directory;
    for (const MtdWindow &m : flash.windows) {
        std::string name = "mtd" + std::to_string(m.number);
        if (m.start + m.size > size)
            Die(name + " lies outside the flash");
        // Without data the record's data length is the scenario's length or 0; with data it
        // defaults to the data file's size.
        uint64_t length = m.length.value_or(0);
        if (!m.data.empty()) {
            std::string bytes;
            if (!ReadWhole(AT_FDCWD, m.data, bytes))
                Die("cannot read " + m.data, errno);
            if (bytes.size() > m.size)
                Die("the data of " + name + " is larger than its window");
            WriteAt(fd, bytes, m.start, "the data of " + name);
            length = m.length.value_or(bytes.size());
        }
        if (m.inDirectory)
            directory += FisRecord(m.name, static_cast<uint32_t>(flash.base + m.start), static_cast<uint32_t>(m.size),
                                   static_cast<uint32_t>(length));
    }
    if (flash.writeDirectory) {
        // An all-0xFF record ends the directory, as the emulator's scan stops at a record whose
        // first byte is 0xFF.
        directory += std::string(kRecordSize, '\xFF');  // the end of the directory
        // Written after every window's data, so the directory overwrites data in its own window;
        // each window numbered as the directory gets a copy.
        for (const MtdWindow &m : flash.windows) {
            if (m.number != flash.directory)
                continue;
            if (directory.size() > m.size)
                Die("the FIS directory does not fit mtd" + std::to_string(m.number));
            WriteAt(fd, directory, m.start, "the FIS directory");
        }
    }
    return size;
}

} // namespace sim
