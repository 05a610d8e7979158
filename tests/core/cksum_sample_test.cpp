/*
 * Checks VORLCCksumSample, which sums up to four bytes of a file at an offset derived from an
 * offset field, against small files in a temporary directory. Each case goes through Sample,
 * compares the returned code, and compares offset, sample and size only when that code is 0. The
 * cases cover offsets pulled back so that bytes remain, fields out of range, files without
 * readable content, a random offset when the field is -1, sizes of 2^31 bytes and more, and
 * VORLCCksumVerify without a directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"
#include "vorlc/cksum.h"
#include "vorlc/error.h"

using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

struct Sampled {
    int code, offset, sample, size;
};

Sampled Sample(const std::string &path, int field)
{
    // offset carries the field in and the result out; sample and size start at -1, so a call that
    // leaves them unset cannot match an expected value.
    Sampled s = {0, field, -1, -1};
    s.code = VORLCCksumSample(path.c_str(), &s.offset, &s.sample, &s.size);
    return s;
}

// A file whose byte at position i is i.
std::string Counting(int n)
{
    std::string bytes;
    for (int i = 0; i < n; ++i)
        bytes += static_cast<char>(i);
    return bytes;
}

TEST(CksumSample, PullsTheOffsetBackIntoTheFile)
{
    TempDir dir;
    WriteFile(dir / "two", "\x05\x07");
    WriteFile(dir / "hundred", Counting(100));
    // The field is size plus offset: on the 100-byte file 196 gives offset 96 and sums bytes 96 to
    // 99, while 199 comes back as 95; on the two-byte file fields 2 to 5 all give offset 0 and sum
    // 5 + 7 = 12, and fields 1 and 10 are refused with different codes.
    struct Case {
        const char *file;
        int field;
        Sampled expected;
    } cases[] = {
        {"two", 2, {0, 0, 12, 2}},   {"two", 3, {0, 0, 12, 2}},  {"two", 4, {0, 0, 12, 2}},
        {"two", 5, {0, 0, 12, 2}},   {"two", 1, {0x3200, 1, -1, -1}}, {"two", 10, {0x0A00, 10, -1, -1}},
        {"hundred", 196, {0, 96, 96 + 97 + 98 + 99, 100}},
        {"hundred", 199, {0, 95, 95 + 96 + 97 + 98, 100}},
        {"hundred", 210, {0x0A00, 210, -1, -1}},
        {"hundred", 100, {0, 0, 0 + 1 + 2 + 3, 100}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.field));
        Sampled s = Sample(dir / c.file, c.field);
        EXPECT_EQ(s.code, c.expected.code);
        if (c.expected.code == 0) {
            EXPECT_EQ(s.offset, c.expected.offset);
            EXPECT_EQ(s.sample, c.expected.sample);
            EXPECT_EQ(s.size, c.expected.size);
        }
    }
}

TEST(CksumSample, TypesWithoutContent)
{
    TempDir dir;
    WriteFile(dir / "empty", "");
    mkfifo((dir / "fifo").c_str(), 0644);
    symlink("eleven-char", (dir / "link").c_str());
    // The empty file, the FIFO and /dev/null expect fixed values with size 0; the link expects
    // size 11, the length of its target's name, because it is not followed.
    struct Case {
        std::string path;
        int field;
        Sampled expected;
    } cases[] = {
        {dir / "empty", -1, {0, 0, 2767, 0}},
        {dir / "fifo", 0, {0, 51, 1824, 0}},
        {"/dev/null", 0, {0, 130, 1814, 0}},
        {dir / "link", 14, {0, 3, 3, 11}},  // not followed: its target does not even exist
        {dir / "missing", 0, {0x2700, 0, -1, -1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        Sampled s = Sample(c.path, c.field);
        EXPECT_EQ(s.code, c.expected.code);
        if (c.expected.code == 0) {
            EXPECT_EQ(s.offset, c.expected.offset);
            EXPECT_EQ(s.sample, c.expected.sample);
            EXPECT_EQ(s.size, c.expected.size);
        }
    }
}

TEST(CksumSample, RandomOffsetIsReportedAndVerifiable)
{
    TempDir dir;
    WriteFile(dir / "data", Counting(200));
    // A field of -1 lets the call pick the offset; on 200 bytes it stays within 0 to 196, and size
    // plus that offset, fed back, must sum the same bytes.
    for (int i = 0; i < 20; ++i) {
        Sampled s = Sample(dir / "data", -1);
        ASSERT_EQ(s.code, 0);
        ASSERT_GE(s.offset, 0);
        ASSERT_LE(s.offset, 196);
        // What a writer puts in the line samples the same bytes again.
        Sampled again = Sample(dir / "data", s.size + s.offset);
        EXPECT_EQ(again.code, 0);
        EXPECT_EQ(again.sample, s.sample);
    }
}

// As a list line cannot describe them (0x3800), on every architecture: the 32-bit appliance's
// stat must see their size too, not fail with EOVERFLOW (0x2700).
TEST(CksumSample, FilesOfTwoGigabytesOrMoreAreRefused)
{
    TempDir dir;
    std::string big = dir / "big";
    // The second size's low 32 bits are 4, so a size cut to 32 bits would look like a small file.
    for (long long size : {0x80000000LL, 0x100000004LL}) {
        SCOPED_TRACE(size);
        WriteFile(big, "");
        ASSERT_EQ(truncate(big.c_str(), size), 0);  // sparse: no space used
        EXPECT_EQ(Sample(big, -1).code, ERR_CHECKSUM_MISMATCH);
        EXPECT_EQ(Sample(big, 5).code, ERR_CHECKSUM_MISMATCH);
    }
}

TEST(CksumVerify, NoDirectoryTouchesNothing)
{
    EXPECT_EQ(VORLCCksumVerify(nullptr), 0x3100);
    EXPECT_EQ(VORLCCksumVerify(""), 0x3100);
}

} // namespace
