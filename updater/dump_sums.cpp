/*
 * Computes each dump's size and CRC-32, writes those sums as the mark's text, and reads a mark
 * back into sums. SumDump reads a file in 64 KiB chunks and folds every chunk into the running CRC
 * and size. DumpMarkText turns a vector of sums into one "SIZE CRC32 NAME" line each. ReadDumpMark
 * reads at most kMarkLimit bytes and parses each line with ParseLine. It sorts the mark into
 * Earlier (empty), Sums, or Garbled.
 */
#include "dump_sums.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string_view>

#include "internal/open_regular.h"
#include "internal/retry_io.h"
#include "internal/unique_fd.h"

namespace updt {
namespace {

// A mark holds a few short lines; a longer one is no mark of ours.
constexpr size_t kMarkLimit = 16384;
constexpr size_t kChunk = 65536;

// The CRC-32 of IEEE 802.3 (reflected, polynomial 0xEDB88320), as zlib and xz compute it.
constexpr std::array<uint32_t, 256> MakeCrcTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

uint32_t UpdateCrc(uint32_t crc, const unsigned char *data, size_t size)
{
    // Inverting on entry and exit lets a returned CRC be passed back in for the next chunk; a
    // start of 0 gives the usual initial value 0xFFFFFFFF.
    crc = ~crc;
    for (size_t i = 0; i < size; ++i)
        crc = kCrcTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// "SIZE CRC32 NAME" into sum; false when the line is not of that form.
bool ParseLine(std::string_view line, DumpSum &sum)
{
    size_t blank = line.find(' ');
    // A blank at position 0 means the size field is empty.
    if (blank == 0 || blank == std::string_view::npos)
        return false;
    auto [sizeEnd, sizeError] = std::from_chars(line.data(), line.data() + blank, sum.size);
    // The digits must end exactly at the blank, so "12x 0000abcd mtd_a" fails; a size too large
    // for uint64_t fails with result_out_of_range.
    if (sizeError != std::errc() || sizeEnd != line.data() + blank)
        return false;
    line.remove_prefix(blank + 1);
    // At least ten bytes are needed: eight hex digits, a blank, and a name of one or more bytes.
    if (line.size() < 10 || line[8] != ' ')
        return false;
    auto [crcEnd, crcError] = std::from_chars(line.data(), line.data() + 8, sum.crc, 16);
    if (crcError != std::errc() || crcEnd != line.data() + 8)
        return false;
    line.remove_prefix(9);
    // A dump's own name: in the folder itself, never "." or "..".
    if (!line.starts_with("mtd_") || line.find('/') != std::string_view::npos ||
        line.find('\0') != std::string_view::npos)
        return false;
    // The name is the whole rest of the line, blanks included.
    sum.name = std::string(line);
    return true;
}

} // namespace

bool SumDump(int dirFd, const std::string &name, DumpSum &sum, bool fSync)
{
    vorlc::UniqueFd fd(vorlc::OpenRegularForReadingAt(dirFd, name.c_str()));
    if (!fd)
        return false;
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kChunk]);
    if (!buffer) {
        errno = ENOMEM;
        return false;
    }
    // Resets size and crc to 0 before counting, so a reused sum starts fresh.
    sum = DumpSum{.name = name};
    for (;;) {
        ssize_t n = vorlc::ReadUninterrupted(fd.get(), buffer.get(), kChunk);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        sum.crc = UpdateCrc(sum.crc, buffer.get(), static_cast<size_t>(n));
        sum.size += static_cast<uint64_t>(n);
    }
    return !fSync || fsync(fd.get()) == 0;
}

std::string DumpMarkText(const std::vector<DumpSum> &sums)
{
    std::string text;
    for (const DumpSum &sum : sums) {
        // A line end or NUL in a name would split or cut its line when read back, so nothing is
        // written.
        if (sum.name.find_first_of(std::string_view("\n\0", 2)) != std::string::npos)
            return "";
        char crc[9];
        // Eight lowercase hex digits and the NUL fill the nine bytes.
        snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(sum.crc));
        text += std::to_string(sum.size) + " " + crc + " " + sum.name + "\n";
    }
    return text;
}

DumpMarkForm ReadDumpMark(int dirFd, const char *szMark, std::vector<DumpSum> &sums)
{
    sums.clear();
    vorlc::UniqueFd fd(vorlc::OpenRegularForReadingAt(dirFd, szMark));
    if (!fd)
        return DumpMarkForm::Garbled;
    std::string text(kMarkLimit + 1, '\0');
    size_t got = 0;
    for (;;) {
        ssize_t n = vorlc::ReadUninterrupted(fd.get(), text.data() + got, text.size() - got);
        if (n < 0)
            return DumpMarkForm::Garbled;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
        if (got > kMarkLimit)
            return DumpMarkForm::Garbled;
    }
    text.resize(got);
    if (text.empty())
        return DumpMarkForm::Earlier;
    if (text.back() != '\n')
        return DumpMarkForm::Garbled;
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        DumpSum sum;
        if (!ParseLine(rest.substr(0, end), sum))
            return DumpMarkForm::Garbled;
        // A name given twice makes the whole mark garbled.
        for (const DumpSum &other : sums)
            if (other.name == sum.name)
                return DumpMarkForm::Garbled;
        sums.push_back(std::move(sum));
        rest.remove_prefix(end + 1);
    }
    return DumpMarkForm::Sums;
}

} // namespace updt
