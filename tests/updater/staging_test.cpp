#include <gtest/gtest.h>

#include <climits>

#include "updater.h"

TEST(Staging, DecompressionProgressValues)
{
    struct Case {
        long long bytes, expectedKB;
        int value;
    } cases[] = {
        {500 * 1024, 1000, 35},       // half of it
        {900 * 1024, 1000, 62},       // 90 percent: 62, not 63
        {0, 1000, 0},                 // no output yet
        {1000 * 1024, 1000, 70},
        {3000 * 1024, 1000, 100},     // more than expected: held at 100
        {500 * 1024, 0, 0},           // no expected size
        {500 * 1024, -5, 0},
        {LLONG_MAX, 1, 100},          // no overflow
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " of " + std::to_string(c.expectedKB) + " KB");
        EXPECT_EQ(UPDTDecompressProgress(c.bytes, c.expectedKB), c.value);
    }
}

TEST(Staging, ArchiveSampleFieldFitsTheListsThirtyTwoBits)
{
    for (long long size : {1LL, 4LL, 100LL, 0x40000000LL, 0x60000000LL, 0x7FFFFFF0LL, 0x7FFFFFFFLL}) {
        SCOPED_TRACE(size);
        for (int i = 0; i < 50; ++i) {
            int field = UPDTArchiveSampleField(size);
            ASSERT_GE(field, size);           // the offset is not negative
            ASSERT_LT(field - size, size);    // and lies in the file
        }
    }
    EXPECT_EQ(UPDTArchiveSampleField(0), 0);
    EXPECT_EQ(UPDTArchiveSampleField(0x80000000LL), -1);
}
