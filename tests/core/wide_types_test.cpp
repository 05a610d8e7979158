// The 32-bit appliance is built with 64-bit file offsets, inode numbers, block counts and times:
// with 32-bit ones stat fails for a file of 2 GiB or more, readdir for an inode number of 2^32 or
// more, a block count times 512 overflows, and time() fails after 2038-01-19 (log time stamps,
// the power-on time of day, the schedule's daylight shift).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <ctime>

TEST(WideTypes, FileOffsetsInodesBlockCountsAndTimesHave64Bits)
{
    EXPECT_EQ(sizeof(off_t) * CHAR_BIT, 64u);
    EXPECT_EQ(sizeof(ino_t) * CHAR_BIT, 64u);
    EXPECT_EQ(sizeof(blkcnt_t) * CHAR_BIT, 64u);
    EXPECT_EQ(sizeof(time_t) * CHAR_BIT, 64u);
    // A time after 2038 converts to a calendar date and back.
    time_t later = static_cast<time_t>(0x80000000LL) + 86400;  // 2038-01-20 03:14:08 UTC
    struct tm date = {};
    ASSERT_NE(gmtime_r(&later, &date), nullptr);
    EXPECT_EQ(date.tm_year + 1900, 2038);
    EXPECT_EQ(date.tm_mday, 20);
    EXPECT_EQ(timegm(&date), later);
}
