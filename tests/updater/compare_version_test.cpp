#include <gtest/gtest.h>

#include "updater.h"

TEST(CompareVersion, OrdersDottedVersions)
{
    struct Case {
        const char *a, *b;
        int result;
    } cases[] = {
        {"5.2", "5.10", -1},       {"5.10", "5.2", 1},        {"1.beta", "1.rc", -1},
        {"6.0.alpha", "6.0.beta", -1}, {"1.2", "1", 1},       {"1", "1.0", -1},
        {"1.", "1.0", 0},          {"6.0-beta", "6.0", 0},    {"", "1", -1},
        {"1", "", 1},              {"", "", 0},               {"1.RC", "1.rc", 0},
        {"7.0", "7.0", 0},         {"1.0.1", "1.0", 1},       {nullptr, "1", 0},
        {"1", nullptr, 0},         {"99999999999999999999", "1", 1},
        // Only the first 31 characters count.
        {"1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1", "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.2", 0},
        // Every part by its value, also beyond 10^9 and beyond 32 bits.
        {"1500000000", "2000000000", -1},  {"5.1000000001", "5.1000000000", 1},
        {"7.2147483647", "7.1000000001", 1}, {"1.2147483648", "1.2147483647", 1},
        {"4294967296", "4294967295", 1},   {"-1500000000", "-2000000000", 1},
        // Only a number beyond the comparison's type is held at its limit, still above the rest.
        {"99999999999999999999", "9223372036854775806", 1},
        {"99999999999999999999", "9223372036854775807", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " vs " + (c.b ? c.b : "(null)"));
        EXPECT_EQ(UPDTCompareVersion(c.a, c.b), c.result);
    }
}
