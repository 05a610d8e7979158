#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <regex>
#include <string>

#include "support/appliance.h"
#include "support/update_patch.h"
#include "updater.h"
#include "vorlc/cksum.h"

using namespace testsupport;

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

// args: the archive's path; prints the writer's result and the verifier's answer for the
// archive's directory.
APPLIANCE_PROBE(WriteArchiveLine)
{
    int written = UPDTWriteArchiveChecksum(args.at(0).c_str());
    printf("written=%d\n", written);
    if (written == 0)
        printf("verify=%d\n", VORLCCksumVerify("/volume1"));
    return 0;
}

// The archive's line is only written for a regular file, never for a link (the line would be its
// target's), and the list is put in place whole: a list left as a link to another file is
// replaced, not written through.
TEST(Staging, ArchiveLineOnlyForARegularFileAndNeverThroughALink)
{
    struct Case {
        const char *name;
        const char *setup;
        bool written;
    } cases[] = {
        {"regular archive", "head -c 5000 /dev/urandom > /volume1/ZoviUpgrade.tar.gz", true},
        {"archive linked to a regular file",
         "head -c 5000 /dev/urandom > /tmp/elsewhere && ln -s /tmp/elsewhere /volume1/ZoviUpgrade.tar.gz", false},
        {"list left as a link",
         "head -c 5000 /dev/urandom > /volume1/ZoviUpgrade.tar.gz && echo keep > /tmp/elsewhere && "
         "ln -s /tmp/elsewhere /volume1/checksum.zovi",
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        s.Volume("/volume1", {.size = 1 * MiB});
        Appliance a(s);
        a.Collect("/volume1/checksum.zovi").Collect("/tmp/elsewhere");
        std::string probe = Joined(Probe("WriteArchiveLine", {"/volume1/ZoviUpgrade.tar.gz"}));
        ASSERT_EQ(a.Run({"/bin/sh", "-c", std::string(c.setup) + " && " + probe}), 0) << a.Stderr();
        if (c.written) {
            EXPECT_EQ(a.ProbeStdout(), "written=0\nverify=0\n");
            std::string list = a.Read("/volume1/checksum.zovi");
            EXPECT_TRUE(std::regex_match(list, std::regex("\\d+ 5000 ZoviUpgrade\\.tar\\.gz \\d+ \\d+\n"))) << list;
        } else {
            EXPECT_EQ(a.ProbeStdout(), "written=-1\n");
            EXPECT_FALSE(a.Has("/volume1/checksum.zovi"));
        }
        if (std::string(c.name) == "list left as a link") {
            EXPECT_EQ(a.Read("/tmp/elsewhere"), "keep\n");  // the file it pointed to is as it was
        }
    }
}
