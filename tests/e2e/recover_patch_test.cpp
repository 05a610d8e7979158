// The recovery-patch check ("-a ROOT") of the real updater in the appliance: the copy of the
// patch that an update run keeps in "/.zovi/patch" of the system partition, verified against its
// checksum list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/appliance.h"
#include "support/temp_dir.h"
#include "support/update_patch.h"

using namespace testsupport;

namespace {

// An update run leaves its recovery patch on the system partition; "-a" checks it as it is, after
// a change to one of its files, and without its list. Each check prints "NAME=STATUS".
TEST(RecoverPatch, CheckOfTheCopyThatAnUpdateRunKept)
{
    Patch patch({"--noflash"});
    Appliance a(Installed());
    a.Share(patch.dir.path());
    std::string check = Quote(UpdaterPath()) + " -a /tmpRoot; echo ";
    std::string script = "cp -a " + Quote(patch.path) + " '/volume1/upd@te' && /volume1/upd@te/updater > /dev/null" +
                         " && mkdir -p /tmpRoot && mount /dev/md0 /tmpRoot" +
                         " && { " + check + "intact=$?; " +
                         "echo changed >> /tmpRoot/.zovi/patch/zImage; " + check + "changed=$?; " +
                         "rm /tmpRoot/.zovi/patch/checksum.zovi; " + check + "nolist=$?; " +
                         Quote(UpdaterPath()) + " -a /nowhere; echo noroot=$?; }";
    ASSERT_EQ(a.Run({"/bin/sh", "-c", script}), 0) << a.SyslogText();
    EXPECT_EQ(a.Stdout(), "intact=0\nchanged=255\nnolist=255\nnoroot=255\n") << a.SyslogText();
    EXPECT_TRUE(a.Logged("err", " fail to verify recover patch at /tmpRoot/.zovi/patch")) << a.SyslogText();
    EXPECT_TRUE(a.Logged("err", "ZOVIBootVerifyPatch("));
    EXPECT_TRUE(a.Logged("err", " fail to verify recover patch at /nowhere/.zovi/patch"));
}

TEST(RecoverPatch, NetworkInstallChecksTheRootGiven)
{
    Patch patch({"--noflash"});
    Scenario s = Installed();
    s.NetworkInstall();
    Appliance a(s);
    a.Share(patch.dir.path());
    // The recovery patch as the migration copy leaves it: the patch's files with their lines.
    std::string script = "mkdir -p /tmpRoot/.zovi/patch && cd " + Quote(patch.path) +
                         " && cp zImage rd.bin vendor /tmpRoot/.zovi/patch/ && grep -E ' (zImage|rd.bin|vendor) ' "
                         "checksum.zovi > /tmpRoot/.zovi/patch/checksum.zovi && " +
                         Quote(UpdaterPath()) + " -a /tmpRoot";
    EXPECT_EQ(a.Run({"/bin/sh", "-c", script}), 0) << a.SyslogText();
    EXPECT_FALSE(a.Logged("err", "fail to verify recover patch")) << a.SyslogText();
}

} // namespace
