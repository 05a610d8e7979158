// The archive staging on a volume of more than 2^32 blocks, in the appliance: a 32-bit statfs
// fails there (EOVERFLOW), which would take such a volume for one without room.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/appliance.h"
#include "updater.h"

using namespace testsupport;

namespace {

// Stages a small archive from "/volume1/upd@te" on "/volume1" and prints the result.
APPLIANCE_PROBE(StageSmallArchive)
{
    if (system("mkdir -p '/volume1/upd@te' && echo root | /usr/bin/xz > '/volume1/upd@te/hda1.tgz'") != 0)
        return 2;
    snprintf(gszUpdaterDir, sizeof(gszUpdaterDir), "%s", "/volume1/upd@te");
    snprintf(gszVolume, sizeof(gszVolume), "%s", "/volume1");
    gPatchVersionInfo.extractsize = 1;
    printf("result=%d\n", UPDTPostAction());
    return 0;
}

TEST(Staging, VolumeOfMoreThan2To32BlocksHasRoomToDecompress)
{
    Scenario s;
    s.Volume("/volume1", {.size = 17ULL << 40});  // a tmpfs of 4 KiB blocks: 17 * 2^28 of them
    Appliance a(s);
    ASSERT_EQ(a.Run(Probe("StageSmallArchive")), 0) << a.SyslogText();
    EXPECT_NE(a.Stdout().find("result=0\n"), std::string::npos) << a.Stdout() << a.SyslogText();
    EXPECT_TRUE(a.Logged("err", "Decompress hda1.tgz to ZoviUpgrade.tar")) << a.SyslogText();
    EXPECT_FALSE(a.Logged("err", "Move hda1.tgz to ZoviUpgrade.tar.gz")) << a.SyslogText();
}

} // namespace
