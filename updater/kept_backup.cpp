/*
 * Reads, checks and writes a kept backup's mark and the copies it lists. The free functions turn
 * mark text into KeptCopy entries and back. KeptBackup opens its folder afresh on each call,
 * without following a link, and reaches the mark and the copies relative to that descriptor. Each
 * copy's size and CRC-32 are computed chunk by chunk. OpenCopy checks a copy against its sums
 * before use, and WriteBack sums the bytes again as it writes them, so a copy that changed after
 * its check still fails.
 */
#include "kept_backup.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string_view>

#include "file_replace.h"
#include "internal/open_regular.h"
#include "internal/retry_io.h"

namespace updt {
namespace {

// A mark holds a few short lines; a longer one is no mark of ours.
constexpr size_t kMarkLimit = 16384;
// Read buffers of this size come from nothrow new, so a failed allocation becomes false with
// ENOMEM rather than an exception.
constexpr size_t kChunk = 65536;

// A name the mark may hold: a file of the folder itself, never "." or "..", nor the mark.
bool IsCopyName(std::string_view name)
{
    // The explicit length 3 keeps the NUL in the set (a literal would stop there), so a name
    // holding a NUL byte is refused too.
    return !name.empty() && name != "." && name != ".." && name != kCompleteMark &&
           name.find_first_of(std::string_view("/\n\0", 3)) == std::string_view::npos;
}

// "SIZE CRC32 NAME" or "- NAME" into copy; false when the line is of neither form.
bool ParseSumLine(std::string_view line, KeptCopy &copy)
{
    // Reset first so that a failed parse leaves nothing from an earlier line in copy.
    copy = KeptCopy{};
    if (line.starts_with("- ")) {
        copy.absent = true;
        copy.name = std::string(line.substr(2));
        return IsCopyName(copy.name);
    }
    size_t blank = line.find(' ');
    if (blank == 0 || blank == std::string_view::npos)
        return false;
    // The size field must be decimal digits up to the blank; a sign or a value too large for
    // uint64_t fails. For "12 0000abcd a b": blank is 2, size 12, crc 0xabcd, name "a b".
    auto [sizeEnd, sizeError] = std::from_chars(line.data(), line.data() + blank, copy.size);
    if (sizeError != std::errc() || sizeEnd != line.data() + blank)
        return false;
    line.remove_prefix(blank + 1);
    // At least eight hexadecimal digits, a blank and one character of name.
    if (line.size() < 10 || line[8] != ' ')
        return false;
    auto [crcEnd, crcError] = std::from_chars(line.data(), line.data() + 8, copy.crc, 16);
    if (crcError != std::errc() || crcEnd != line.data() + 8)
        return false;
    copy.name = std::string(line.substr(9));
    copy.summed = true;
    return IsCopyName(copy.name);
}

// The size and CRC-32 of what is left to read of fd.
bool SumDescriptor(int fd, uint64_t &size, uint32_t &crc)
{
    // Sums from the descriptor's current position to its end; OpenCopy rewinds afterwards.
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kChunk]);
    if (!buffer) {
        errno = ENOMEM;
        return false;
    }
    size = 0;
    crc = 0;
    for (;;) {
        ssize_t n = vorlc::ReadUninterrupted(fd, buffer.get(), kChunk);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        crc = Crc32(crc, buffer.get(), static_cast<size_t>(n));
        size += static_cast<uint64_t>(n);
    }
}

} // namespace

uint32_t Crc32(uint32_t crc, const unsigned char *data, size_t size)
{
    // zlib's crc32 takes the length as an unsigned int: long buffers go in pieces.
    uLong value = crc;
    while (size > 0) {
        // Pieces of at most 2^30 bytes fit in uInt; 3 GiB goes in as three calls, each continuing
        // the previous value.
        uInt piece = size > 0x40000000u ? 0x40000000u : static_cast<uInt>(size);
        value = crc32(value, data, piece);
        data += piece;
        size -= piece;
    }
    return static_cast<uint32_t>(value);
}

std::string MarkText(const std::vector<KeptCopy> &copies, bool listNames)
{
    std::string names, text;
    for (const KeptCopy &copy : copies) {
        // A single unwritable name makes the whole text empty; WriteMark tells that apart from an
        // empty list.
        if (!IsCopyName(copy.name) || (listNames && copy.name.find(' ') != std::string::npos))
            return "";
        names += copy.name + "\n";
        if (copy.absent) {
            text += "- " + copy.name + "\n";
            continue;
        }
        char crc[9];
        // Nine bytes hold exactly eight digits and the NUL, matching the fixed eight-digit field
        // ParseSumLine expects.
        snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(copy.crc));
        text += std::to_string(copy.size) + " " + crc + " " + copy.name + "\n";
    }
    // With listNames every name comes first, then all sums lines.
    return listNames ? names + text : text;
}

MarkForm ParseMark(std::string_view text, std::vector<KeptCopy> &copies)
{
    copies.clear();
    if (text.empty())
        return MarkForm::Earlier;
    // The final newline guarantees that find('\n') below never returns npos, so remove_prefix(end
    // + 1) stays in range.
    if (text.back() != '\n' || text.size() > kMarkLimit)
        return MarkForm::Garbled;
    // Each line gives a name's sums (or "absent"), or the name alone (no blank in it). A name has
    // at most one line of each kind; its sums complete the line of it alone.
    bool sums = false;
    std::vector<bool> listedAlone;  // by the place of the name in copies
    for (std::string_view rest = text; !rest.empty();) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        KeptCopy copy;
        // A line that fails as sums is taken as a name alone and must then be a valid name without
        // a blank. "12 abc" or "- a/b" therefore make the mark Garbled.
        bool isSums = ParseSumLine(line, copy);
        if (!isSums) {
            copy = KeptCopy{};
            copy.name = std::string(line);
        }
        auto same = std::find_if(copies.begin(), copies.end(), [&](const KeptCopy &other) { return other.name == copy.name; });
        size_t at = static_cast<size_t>(same - copies.begin());
        // A name may have one sums or absent line and one alone line. "a\n5 0000000f a\n" is
        // accepted: the sums replace the entry, and listedAlone keeps that a was also listed
        // alone.
        bool twice = same != copies.end() && (isSums ? same->summed || same->absent : bool(listedAlone[at]));
        if (twice || (!isSums && (!IsCopyName(line) || line.find(' ') != std::string_view::npos))) {
            copies.clear();
            return MarkForm::Garbled;
        }
        sums = sums || isSums;
        if (same == copies.end()) {
            copies.push_back(std::move(copy));
            listedAlone.push_back(!isSums);
        } else if (isSums) {
            *same = std::move(copy);
        } else {
            listedAlone[at] = true;
        }
    }
    // Names listed alone without sums stay in copies, neither summed nor absent, even when the
    // form is Sums.
    return sums ? MarkForm::Sums : MarkForm::Earlier;
}

vorlc::UniqueFd KeptBackup::OpenDir() const
{
    // A missing folder or a link in its place makes the descriptor invalid, with errno set by
    // open.
    return vorlc::UniqueFd(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool KeptBackup::HasMark() const
{
    return updt::HasMark(dir_.c_str(), kCompleteMark);
}

MarkForm KeptBackup::ReadMark(std::vector<KeptCopy> &copies) const
{
    copies.clear();
    vorlc::UniqueFd dir = OpenDir();
    if (!dir)
        return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? MarkForm::None : MarkForm::Garbled;
    vorlc::UniqueFd fd(vorlc::OpenRegularForReadingAt(dir.get(), kCompleteMark));
    if (!fd)
        return errno == ENOENT || errno == EINVAL ? MarkForm::None : MarkForm::Garbled;
    // One byte more than the limit is read, so an overlong mark is seen rather than cut short.
    std::string text(kMarkLimit + 1, '\0');
    size_t got = 0;
    for (;;) {
        ssize_t n = vorlc::ReadUninterrupted(fd.get(), text.data() + got, text.size() - got);
        if (n < 0)
            return MarkForm::Garbled;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
        if (got > kMarkLimit)
            return MarkForm::Garbled;
    }
    text.resize(got);
    return ParseMark(text, copies);
}

bool KeptBackup::Sum(const std::string &name, KeptCopy &copy, bool fSync) const
{
    vorlc::UniqueFd dir = OpenDir();
    vorlc::UniqueFd fd(dir ? vorlc::OpenRegularForReadingAt(dir.get(), name.c_str()) : -1);
    copy = KeptCopy{};
    copy.name = name;
    // The fsync comes after the full read, so a copy summed with fSync is on disk before a mark
    // can list it.
    if (!fd || !SumDescriptor(fd.get(), copy.size, copy.crc) || (fSync && fsync(fd.get()) != 0))
        return false;
    copy.summed = true;
    return true;
}

vorlc::UniqueFd KeptBackup::OpenCopy(const KeptCopy &copy) const
{
    if (copy.absent) {
        errno = EINVAL;
        return vorlc::UniqueFd();
    }
    vorlc::UniqueFd dir = OpenDir();
    vorlc::UniqueFd fd(dir ? vorlc::OpenRegularForReadingAt(dir.get(), copy.name.c_str()) : -1);
    // A copy of the earlier form has no sums to check and is returned as opened.
    if (!fd || !copy.summed)
        return fd;
    uint64_t size = 0;
    uint32_t crc = 0;
    // The rewind leaves the descriptor at the start for the caller's read.
    if (!SumDescriptor(fd.get(), size, crc) || lseek(fd.get(), 0, SEEK_SET) != 0)
        return vorlc::UniqueFd();
    if (size != copy.size || crc != copy.crc) {
        errno = EINVAL;
        return vorlc::UniqueFd();
    }
    return fd;
}

bool KeptBackup::CheckCopies(const std::vector<KeptCopy> &copies, std::string &bad) const
{
    for (const KeptCopy &copy : copies)
        if (!copy.absent && !OpenCopy(copy)) {
            bad = copy.name;
            return false;
        }
    return true;
}

bool KeptBackup::WriteBack(const KeptCopy &copy, int copyFd, int targetFd)
{
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kChunk]);
    if (!buffer) {
        errno = ENOMEM;
        return false;
    }
    // Emptying first means a shorter copy leaves no old tail in the target.
    if (ftruncate(targetFd, 0) != 0)
        return false;
    uint64_t size = 0;
    uint32_t crc = 0;
    for (;;) {
        ssize_t n = vorlc::ReadUninterrupted(copyFd, buffer.get(), kChunk);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        for (ssize_t done = 0; done < n;) {
            ssize_t written = vorlc::WriteUninterrupted(targetFd, buffer.get() + done, static_cast<size_t>(n - done));
            if (written <= 0)
                return written == 0 ? (errno = EIO, false) : false;
            done += written;
        }
        crc = Crc32(crc, buffer.get(), static_cast<size_t>(n));
        size += static_cast<uint64_t>(n);
    }
    if (fsync(targetFd) != 0)
        return false;
    // The sums are compared only after the target is written and synced. A mismatch returns EINVAL
    // with the target already holding those bytes.
    if (copy.summed && (size != copy.size || crc != copy.crc)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

bool KeptBackup::WriteMark(const std::vector<KeptCopy> &copies, bool listNames) const
{
    std::string text = MarkText(copies, listNames);
    // An empty list legitimately gives an empty mark (the earlier form); empty text for a
    // non-empty list means MarkText refused a name.
    if (text.empty() && !copies.empty()) {
        errno = EINVAL;
        return false;
    }
    // The mark is replaced whole first, and the folder is synced only once that has succeeded.
    return ReplaceFile(PathOf(kCompleteMark).c_str(), text) == ReplaceStep::Done && SyncDirectoryOf(dir_.c_str());
}

bool KeptBackup::RemoveMark() const
{
    return updt::RemoveMark(dir_.c_str(), kCompleteMark);
}

} // namespace updt
