// The geometry of one partition, from the first output line of "/sbin/sfdisk -l -uS -N<n>":
// device, first sector, last sector, number of sectors, type id in hexadecimal, system name.
#include <charconv>
#include <climits>
#include <cstring>
#include <string_view>

#include "internal/bounded_format.h"
#include "vorlc/disk.h"
#include "vorlc/popen.h"
#include "vorlc/proc.h"

namespace {

// The most partitions the kernel gives one disk.
constexpr int kMaxPartitionNumber = 256;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// A whole field as an unsigned number of that base; false for anything else or an overflow.
template <typename T>
bool ParseNumber(std::string_view field, int base, T *pValue)
{
    if (field.empty())
        return false;
    const char *end = field.data() + field.size();
    auto [ptr, ec] = std::from_chars(field.data(), end, *pValue, base);
    return ec == std::errc() && ptr == end;
}

struct Geometry {
    unsigned long long start;
    unsigned long long sectors;
    unsigned int type;
};

// Fields are separated by spaces and tabs; every other character (the line feed too) belongs to a
// field. The first runs from the line's very start; five are needed, with a blank after the fifth.
bool ParseLine(std::string_view line, Geometry *pGeometry)
{
    std::string_view fields[5];
    size_t pos = 0;
    for (int i = 0; i < 5; ++i) {
        if (i > 0) {
            while (pos < line.size() && IsBlank(line[pos]))
                ++pos;
            if (pos == line.size())
                return false;
        }
        size_t begin = pos;
        while (pos < line.size() && !IsBlank(line[pos]))
            ++pos;
        fields[i] = line.substr(begin, pos - begin);
    }
    if (pos == line.size())
        return false;
    return ParseNumber(fields[1], 10, &pGeometry->start) && ParseNumber(fields[3], 10, &pGeometry->sectors) &&
           pGeometry->sectors <= static_cast<unsigned long long>(LLONG_MAX) && ParseNumber(fields[4], 16, &pGeometry->type);
}

} // namespace

long long RCPartitionConfigs(int n, const char *szDisk, unsigned long long *pullStart, unsigned int *puType)
{
    if (n <= 0 || n > kMaxPartitionNumber || !szDisk || !pullStart || !puType)
        return -1;
    if (std::strncmp(szDisk, "/dev/", 5) == 0)
        szDisk += 5;
    char szNumber[64];
    char szDevice[64];
    if (!vorlc::FormatBounded(szNumber, "-N%d", n) || !vorlc::FormatBounded(szDevice, "/dev/%s", szDisk))
        return -1;
    FILE *fp = VORLCProcPopen("/sbin/sfdisk", "r", "-l", "-uS", szNumber, szDevice, nullptr);
    if (!fp)
        return -1;
    // Only the first line counts; the rest of the output is never read.
    char szLine[256] = {};
    Geometry geometry{};
    bool fParsed = VORLCProcFgets(szLine, sizeof szLine, fp) && ParseLine(szLine, &geometry);
    // The tool's status is not looked at: the stream is closed before it has finished writing.
    VORLCProcPclose(fp);
    if (!fParsed)
        return -1;
    *pullStart = geometry.start;
    *puType = geometry.type;
    return static_cast<long long>(geometry.sectors);
}
