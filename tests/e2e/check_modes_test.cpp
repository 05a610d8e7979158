// The real updater's on-disk check ("-d") in a network install: the patch in a directory against
// the system found on the system disk, and nothing left mounted afterwards.
#include <gtest/gtest.h>

#include <string>

#include "support/appliance.h"
#include "support/update_patch.h"

using namespace testsupport;

namespace {

std::string VersionOf(const std::string &build)
{
    return "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"" + build + "\"\n";
}

TEST(OnDiskCheck, PatchAgainstTheSystemOnTheDisk)
{
    const std::string patch = VersionOf("7400") +
                              "unique=\"zovi_armada\"\nextractsize=\"1024\"\npackageextractsize=\"0\"\n"
                              "indexdbextractsize=\"0\"\nzovihdpackimgextractsize=\"0\"\n";
    struct Case {
        const char *name;
        std::string diskFs;  // the system partition's file system; "none": a blank disk
        Files disk;
        int status;
    } cases[] = {
        // The installed system's strict order would refuse an equal build; the disk's does not.
        {"the same build", "ext4",
         {{"etc.defaults/VERSION", VersionOf("7400")}, {"etc.defaults/zoviinfo.conf", "unique=\"zovi_armada\"\n"}}, 0},
        {"a newer system on the disk", "ext4",
         {{"etc.defaults/VERSION", VersionOf("7401")}, {"etc.defaults/zoviinfo.conf", "unique=\"zovi_armada\"\n"}}, 10},
        {"no system on the disk", "ext4", {}, 0},
        {"a blank disk", "none", {}, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        s.NetworkInstall()
            .Info("supportraid", "yes")
            .Device("md0", {.size = 16 * MiB, .fs = c.diskFs, .files = c.disk})
            .File("/patch/VERSION", patch);
        Appliance a(s);
        a.Collect("/tmp/update.progress").Collect("/tmp/update.message");
        EXPECT_EQ(a.Run({"/bin/sh", "-c",
                         UpdaterPath() + " -d /patch; rc=$?; grep -c ' /tmpRoot ' /proc/mounts; exit $rc"}),
                  c.status)
            << a.SyslogText();
        EXPECT_EQ(a.Stdout(), "0\n") << "left mounted";
        EXPECT_FALSE(a.Has("/tmp/update.progress"));
        EXPECT_FALSE(a.Has("/tmp/update.message"));
    }
}

} // namespace
