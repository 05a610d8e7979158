// Whole update runs of the real updater in the appliance, from a patch made by mkpatch, with
// "noflashupdate": analysis, migration copy, staging and the final bookkeeping.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "support/appliance.h"
#include "support/temp_dir.h"
#include "support/update_patch.h"
#include "vorlc/cksum.h"

using namespace testsupport;

namespace {

// Copies the patch into "/volume1/upd@te" and runs the updater from there with args; then
// prints what a user would look at.
std::vector<std::string> RunFromVolume(const Patch &patch, const std::string &args,
                                       const std::string &after = "")
{
    std::string script = "cp -a " + Quote(patch.path) + " '/volume1/upd@te' && /volume1/upd@te/updater " + args +
                         "; rc=$?; " + after + "exit $rc";
    return {"/bin/sh", "-c", script};
}

const char *const kStaged[] = {"/volume1/ZoviUpgrade.tar", "/volume1/ZoviUpgrade.tar.gz",
                               "/volume1/ZoviUpgradePackages", "/volume1/ZoviUpgradeIndexdb.txz",
                               "/volume1/ZoviUpgradeZovihdpackImg.txz", "/volume1/checksum.zovi",
                               "/volume1/upd@te/hda1.tgz", "/tmp/update.progress", "/tmp/update.message",
                               "/var/log/zoviupdate.log"};

void CollectAll(Appliance &a)
{
    for (const char *path : kStaged)
        a.Collect(path);
}

TEST(UpdateRun, NoFlashUpdateStagesTheArchiveAndEndsWithR)
{
    Patch patch({"--noflash"});
    Appliance a(Installed());
    a.Share(patch.dir.path());
    CollectAll(a);
    // Afterwards: the staged list verified by the library's verifier, and the migration copy.
    std::string after = Joined(Probe("VerifyList", {"/volume1"})) +
                        "; mount /dev/md0 /mnt && ls /mnt/.zovi/patch && cat /mnt/.zovi/patch/checksum.zovi; ";
    ASSERT_EQ(a.Run(RunFromVolume(patch, "", after)), 0) << a.SyslogText();

    EXPECT_EQ(a.Read("/tmp/update.progress"), "R:0:        ");
    EXPECT_TRUE(a.Has("/volume1/ZoviUpgrade.tar"));
    EXPECT_FALSE(a.Has("/volume1/ZoviUpgrade.tar.gz"));
    EXPECT_TRUE(a.Has("/volume1/ZoviUpgradePackages/AddOn.spk"));
    EXPECT_TRUE(a.Has("/volume1/ZoviUpgradeIndexdb.txz"));
    EXPECT_TRUE(a.Has("/volume1/ZoviUpgradeZovihdpackImg.txz"));
    EXPECT_TRUE(a.Has("/volume1/upd@te/hda1.tgz"));  // decompressed, not moved

    // The staged archive is the patch's archive decompressed.
    std::string expected = "xz -cd " + Quote(patch.path + "/hda1.tgz") + " | cmp - " +
                           Quote(a.HostPath("/volume1/ZoviUpgrade.tar"));
    EXPECT_EQ(system(expected.c_str()), 0);

    std::string list = a.Read("/volume1/checksum.zovi");
    EXPECT_TRUE(std::regex_match(list, std::regex("\\d+ \\d+ ZoviUpgrade\\.tar \\d+ \\d+\n"))) << list;
    EXPECT_NE(a.Stdout().find("verify=0\n"), std::string::npos) << a.Stdout();

    // The migration copy holds the patch's own files with their lines.
    std::string out = a.Stdout();
    for (const char *name : {"VERSION\n", "zImage\n", "rd.bin\n", "vendor\n", "updater\n", " zImage ", " rd.bin "})
        EXPECT_NE(out.find(name), std::string::npos) << name << "\n" << out;
    EXPECT_EQ(out.find(" hda1.tgz "), std::string::npos) << out;

    std::string log = a.Read("/var/log/zoviupdate.log");
    EXPECT_NE(log.find("\tStart of the update...\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\tUpgrade from version 6.2.7300 to version 6.2.7400\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\tCongratulations!! The update has been completed!!\n"), std::string::npos) << log;
    EXPECT_TRUE(a.Logged("err", "==== Skip flash update ====")) << a.SyslogText();
    EXPECT_TRUE(a.Logged("err", "successfully backup image for System Migration in path (/tmpRoot/.zovi/patch).")) << a.SyslogText();
}

APPLIANCE_PROBE(VerifyList)
{
    printf("verify=%d\n", VORLCCksumVerify(args.at(0).c_str()));
    return 0;
}

// Starts the command with SIGCHLD ignored, as some service managers and shells start programs:
// the disposition survives exec.
APPLIANCE_PROBE(WithChildSignalIgnored)
{
    signal(SIGCHLD, SIG_IGN);
    std::vector<char *> argv;
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    return 127;
}

TEST(UpdateRun, InheritedIgnoredChildSignalDoesNotFailTheCommands)
{
    Patch patch({"--noflash"});
    Appliance a(Installed());
    a.Share(patch.dir.path());
    CollectAll(a);
    std::string script = "cp -a " + Quote(patch.path) + " '/volume1/upd@te' && " +
                         Joined(Probe("WithChildSignalIgnored", {"/volume1/upd@te/updater"}));
    ASSERT_EQ(a.Run({"/bin/sh", "-c", script}), 0) << a.SyslogText();
    EXPECT_EQ(a.Read("/tmp/update.progress"), "R:0:        ");
    EXPECT_TRUE(a.Has("/volume1/ZoviUpgrade.tar"));
    EXPECT_TRUE(a.Has("/volume1/checksum.zovi"));
}

TEST(UpdateRun, ShutdownOptionEndsWithS)
{
    Patch patch({"--noflash"});
    Appliance a(Installed());
    a.Share(patch.dir.path()).Collect("/tmp/update.progress");
    ASSERT_EQ(a.Run(RunFromVolume(patch, "-s")), 0) << a.SyslogText();
    EXPECT_EQ(a.Read("/tmp/update.progress"), "S:0:        ");
}

TEST(UpdateRun, AnalysisRefusals)
{
    struct Case {
        const char *name;
        std::vector<std::string> patchOptions;
        Scenario scenario;
        int code;
        const char *message;  // extramsg, or nullptr when none is written
    } cases[] = {
        {"model identity", {"--unique", "zovi_other"}, Installed(), 12, nullptr},
        {"build order", {"--build", "7300"}, Installed(), 10, nullptr},
        {"major version floor", {"--major", "1"}, Installed(), 13, nullptr},
        {"installed build too old", {}, Installed().Version({{"majorversion", "5"}, {"minorversion", "0"},
                                                             {"buildphase", "0"}, {"buildnumber", "5564"}}),
         20, "Please upgrade to HXM 5.2-5565 first."},
        {"blocked package", {}, Installed().Version({{"majorversion", "6"}, {"minorversion", "0"},
                                                     {"buildphase", "0"}, {"buildnumber", "7277"}})
                                    .Package("PhotoAlbum"),
         20, "<br><br>Photo Album"},
        {"system partition size", {}, Installed(8 * MiB), 16,
         "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory "
         "default."},
        {"packages' room", {"--packagesize", "100000"},
         Installed().Version({{"majorversion", "6"}, {"minorversion", "0"}, {"buildphase", "0"},
                              {"buildnumber", "7277"}}),
         16, "Insufficient capacity for update. Please make sure the volume has at least 196.00 MB available."},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Patch patch(c.patchOptions);
        Appliance a(c.scenario);
        a.Share(patch.dir.path());
        CollectAll(a);
        EXPECT_EQ(a.Run(RunFromVolume(patch, "")), c.code) << a.SyslogText();
        EXPECT_EQ(a.Read("/tmp/update.progress"), "A:-" + std::to_string(c.code) + ":      ");
        if (c.message) {
            EXPECT_NE(a.Read("/tmp/update.message").find(c.message), std::string::npos)
                << a.Read("/tmp/update.message");
        } else {
            EXPECT_FALSE(a.Has("/tmp/update.message"));
        }
        EXPECT_FALSE(a.Has("/volume1/ZoviUpgrade.tar"));
        EXPECT_TRUE(a.Has("/volume1/upd@te/hda1.tgz"));
        EXPECT_NE(a.Read("/var/log/zoviupdate.log").find("\tFailed to accomplish the update! (errno = " +
                                                         std::to_string(c.code) + ")\n"),
                  std::string::npos);
        EXPECT_TRUE(a.Logged("err", "No need to reset reason for v.")) << a.SyslogText();
    }
}

TEST(UpdateRun, CorruptArchiveFailsWith26AndKeepsThePatchArchive)
{
    Patch patch({"--noflash", "--corrupt-archive"});
    Appliance a(Installed());
    a.Share(patch.dir.path());
    CollectAll(a);
    EXPECT_EQ(a.Run(RunFromVolume(patch, "")), 26) << a.SyslogText();
    EXPECT_EQ(a.Read("/tmp/update.progress"), "C:-26:      ");
    for (const char *path : {"/volume1/ZoviUpgrade.tar", "/volume1/ZoviUpgrade.tar.gz", "/volume1/ZoviUpgradePackages",
                             "/volume1/ZoviUpgradeIndexdb.txz", "/volume1/ZoviUpgradeZovihdpackImg.txz"})
        EXPECT_FALSE(a.Has(path)) << path;
    EXPECT_TRUE(a.Has("/volume1/upd@te/hda1.tgz"));
    EXPECT_TRUE(a.Logged("err", "Fail to move/extract hda1 and packages!!")) << a.SyslogText();
}

// The volume's free space against the need (the four sizes) plus 10240 KB. The volume is a tmpfs
// of 4 KB blocks, so the need moves instead of the free space.
TEST(UpdateRun, DecompressesWhenThereIsRoomElseMoves)
{
    const uint64_t freeKB = 10556;
    struct Case {
        const char *extractsize;  // need = extractsize + 8 + 4 + 4 KB
        const char *staged;
        bool archiveKept;
    } cases[] = {
        {"300", "/volume1/ZoviUpgrade.tar", true},      // free is exactly need + 10240
        {"301", "/volume1/ZoviUpgrade.tar.gz", false},  // free is need + 10239
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.extractsize);
        Patch patch({"--noflash", "--extractsize", c.extractsize});
        Appliance a(Installed());
        a.Share(patch.dir.path());
        CollectAll(a);
        // Fill the volume down to the free space wanted, once the patch is on it.
        std::string fill = "cp -a " + Quote(patch.path) + " '/volume1/upd@te' && "
                           "avail=$(df -k --output=avail /volume1 | tail -1) && "
                           "fallocate -l $(( (avail - " + std::to_string(freeKB) + ") * 1024 )) /volume1/fill && "
                           "df -k --output=avail /volume1 | tail -1 && /volume1/upd@te/updater; rc=$?; "
                           "rm -f /volume1/fill; exit $rc";
        ASSERT_EQ(a.Run({"/bin/sh", "-c", fill}), 0) << a.SyslogText() << a.Stdout() << a.Stderr();
        EXPECT_NE(a.Stdout().find(std::to_string(freeKB) + "\n"), std::string::npos) << a.Stdout();
        EXPECT_TRUE(a.Has(c.staged));
        EXPECT_EQ(a.Has("/volume1/upd@te/hda1.tgz"), c.archiveKept);
        if (!c.archiveKept) {
            EXPECT_TRUE(a.Logged("err", "Require 10557 KB > free space 10556 KB")) << a.SyslogText();
        }
    }
}

// The room for the staged archive is what the volume leaves an unprivileged writer: ext4's
// blocks held back for root are free, but they do not count.
TEST(UpdateRun, BlocksHeldBackForRootAreNoRoomToDecompress)
{
    Patch patch({"--noflash", "--extractsize", "1000"});  // needs 1016 + 10240 KB
    Scenario s = Installed();
    s.Volume("/volume2", {.size = 32 * MiB, .free = 8 * MiB, .ext4 = true, .reserved = 12 * MiB});
    Appliance a(s);
    a.Share(patch.dir.path());
    a.Collect("/volume2/ZoviUpgrade.tar").Collect("/volume2/ZoviUpgrade.tar.gz").Collect("/tmp/update.progress");
    ASSERT_EQ(a.Run(RunFromVolume(patch, "-v /volume2")), 0) << a.SyslogText();
    EXPECT_EQ(a.Read("/tmp/update.progress"), "R:0:        ");
    EXPECT_TRUE(a.Has("/volume2/ZoviUpgrade.tar.gz"));
    EXPECT_FALSE(a.Has("/volume2/ZoviUpgrade.tar"));
    EXPECT_TRUE(a.Logged("err", "Require 11256 KB > free space ")) << a.SyslogText();
}

TEST(UpdateRun, DecompressOptionOnAFullVolumeFailsAndKeepsTheArchive)
{
    Patch patch({"--noflash", "--root-kb", "2048"});
    Scenario s = Installed();
    Appliance a(s);
    a.Share(patch.dir.path());
    CollectAll(a);
    std::string script = "cp -a " + Quote(patch.path) + " '/volume1/upd@te' && "
                         "fallocate -l $(( ($(df -k --output=avail /volume1 | tail -1) - 64) * 1024 )) /volume1/fill"
                         " && /volume1/upd@te/updater -x; rc=$?; rm -f /volume1/fill; exit $rc";
    EXPECT_EQ(a.Run({"/bin/sh", "-c", script}), 26) << a.SyslogText();
    EXPECT_EQ(a.Read("/tmp/update.progress"), "C:-26:      ");
    EXPECT_FALSE(a.Has("/volume1/ZoviUpgrade.tar"));
    EXPECT_TRUE(a.Has("/volume1/upd@te/hda1.tgz"));
    EXPECT_TRUE(a.Logged("err", "Decompress hda1.tgz to ZoviUpgrade.tar")) << a.SyslogText();
}

TEST(UpdateRun, NetworkInstallMountsTheDiskAndUnmountsItAgain)
{
    struct Case {
        const char *build;  // the build of the system on disk; nullptr: a disk without a system
        int code;
    } cases[] = {{"7400", 0}, {"7401", 10}, {nullptr, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.build ? c.build : "empty disk");
        Patch patch({"--noflash"});
        Files disk;
        if (c.build)
            disk = {{"etc.defaults/VERSION", std::string("majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
                                                         "buildnumber=\"") + c.build + "\"\n"},
                    {"etc.defaults/zoviinfo.conf", "unique=\"zovi_armada\"\n"}};
        Scenario s = Installed(64 * MiB, disk);
        s.NetworkInstall();
        Appliance a(s);
        a.Share(patch.dir.path()).Collect("/tmp/update.progress");
        EXPECT_EQ(a.Run(RunFromVolume(patch, "", "grep -c ' /tmpRoot ' /proc/mounts; ")), c.code)
            << a.SyslogText();
        EXPECT_NE(a.Stdout().find("0\n"), std::string::npos) << a.Stdout();  // nothing left mounted
        EXPECT_EQ(a.Read("/tmp/update.progress"), c.code ? "A:-10:      " : "R:0:        ");
    }
}

TEST(UpdateRun, ProgramNameWithoutDirectoryUsesUpdateOnTheVolume)
{
    Appliance a(Installed());
    a.Collect("/tmp/update.progress");
    std::string script = "mkdir -p /tmp/bin && cp " + Quote(BuildDir() + "/updater/updater") +
                         " /tmp/bin/updater && cd /tmp && PATH=/tmp/bin:$PATH updater";
    EXPECT_EQ(a.Run({"/bin/sh", "-c", script}), 3) << a.SyslogText();
    EXPECT_EQ(a.Read("/tmp/update.progress"), "A:-3:      ");
    EXPECT_TRUE(a.Logged("err", "fail to chdir, errno = 2, No such file or directory")) << a.SyslogText();
}

// A flash system whose FIS directory cannot be read: nothing is dumped, written or staged.
TEST(UpdateRun, UnreadableFlashDirectoryEndsTheRunWith18)
{
    Patch patch;
    Appliance a(Installed());
    a.Share(patch.dir.path());
    CollectAll(a);
    EXPECT_EQ(a.Run(RunFromVolume(patch, "", "ls /volume1/upd@te; ls -A /.zovi 2>/dev/null; ")), 18) << a.SyslogText();
    EXPECT_EQ(a.Read("/tmp/update.progress"), "P:-18:      ");
    EXPECT_TRUE(a.Logged("err", "fail to get partition info")) << a.SyslogText();
    EXPECT_EQ(a.Stdout().find("b@ckup"), std::string::npos) << a.Stdout();
    EXPECT_FALSE(a.Has("/volume1/ZoviUpgrade.tar"));
}

} // namespace

namespace {

std::string ServiceBase(const std::string &more)
{
    return R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]}, )" + more + "}";
}

// A failed run on installed build 7135 takes "hxm-upgrade" out of the add-on package services;
// on any other build nothing is rewritten.
TEST(UpdateRun, FailureOnBuild7135ResetsThePackageServices)
{
    for (const char *build : {"7135", "7300"}) {
        SCOPED_TRACE(build);
        Patch patch({"--unique", "zovi_other"});  // refused by the analysis
        Scenario s = Installed();
        s.Version({{"majorversion", "6"}, {"minorversion", "0"}, {"buildphase", "0"}, {"buildnumber", build}})
            .ServiceConfig("pkgA", ServiceBase(R"("is_package": "yes", "custom": ["hxm-upgrade", "keep"])"))
            .ServiceConfig("pkgB", ServiceBase(R"("is_package": "yes", "custom": ["keep"])"))
            .ServiceConfig("pkgC", ServiceBase(R"("is_package": "yes", "custom": ["hxm-upgrade"])"))
            .ServiceConfig("system", ServiceBase(R"("custom": ["hxm-upgrade"])"));
        Appliance a(s);
        a.Share(patch.dir.path()).Collect("/run/zoviservice/service");
        EXPECT_EQ(a.Run(RunFromVolume(patch, "")), 12) << a.SyslogText();
        if (std::string(build) == "7135") {
            EXPECT_TRUE(a.Logged("err", "Start reset reason for v.7135 ")) << a.SyslogText();
            EXPECT_EQ(a.Read("/run/zoviservice/service/pkgA.cfg"), "{\n  \"custom\":[\n    \"keep\"\n  ]\n}");
            // The emptied list hides the base's, which would otherwise show through again.
            EXPECT_EQ(a.Read("/run/zoviservice/service/pkgC.cfg"), "{\n  \"custom\":[\n  ]\n}");
        } else {
            EXPECT_TRUE(a.Logged("err", "No need to reset reason for v.7300 ")) << a.SyslogText();
            EXPECT_FALSE(a.Has("/run/zoviservice/service/pkgA.cfg"));
            EXPECT_FALSE(a.Has("/run/zoviservice/service/pkgC.cfg"));
        }
        EXPECT_FALSE(a.Has("/run/zoviservice/service/pkgB.cfg"));
        EXPECT_FALSE(a.Has("/run/zoviservice/service/system.cfg"));
    }
}

} // namespace

namespace {

// "-v" takes a volume of 31 characters whole; one character more is refused before anything is
// staged, also where the first 31 would name an existing directory.
TEST(UpdateRun, VolumeOptionIsTakenWholeOrRefused)
{
    const std::string fits = "/volume1/" + std::string(22, 'x');  // 31 characters
    ASSERT_EQ(fits.size(), 31u);
    struct Case {
        std::string volume;
        int status;
        const char *progress;
    } cases[] = {
        {fits, 0, "R:0:        "},
        {fits + "y", 255, "A:-21:      "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.volume);
        Patch patch({"--noflash"});
        Appliance a(Installed());
        a.Share(patch.dir.path()).Collect(fits).Collect("/tmp/update.progress");
        std::string script = "mkdir " + fits + " && cp -a " + Quote(patch.path) +
                             " '/volume1/upd@te' && /volume1/upd@te/updater -v " + c.volume;
        EXPECT_EQ(a.Run({"/bin/sh", "-c", script}), c.status) << a.SyslogText();
        EXPECT_EQ(a.Has(fits + "/ZoviUpgrade.tar"), c.status == 0);
        EXPECT_EQ(a.Read("/tmp/update.progress"), c.progress);
    }
}

} // namespace

namespace {

// A patch file whose name begins with "-" is kept by the migration copy like any other.
TEST(UpdateRun, MigrationCopyKeepsAFileNamedLikeAnOption)
{
    Patch patch({"--noflash"});
    Appliance a(Installed());
    a.Share(patch.dir.path());
    std::string script = "cp -a " + Quote(patch.path) + " '/volume1/upd@te' && cd '/volume1/upd@te' && "
                         "printf dash > ./-dash && echo '0 4 -dash 4 0' >> checksum.zovi && "
                         "/volume1/upd@te/updater; rc=$?; mount /dev/md0 /mnt && ls /mnt/.zovi/patch; exit $rc";
    EXPECT_EQ(a.Run({"/bin/sh", "-c", script}), 0) << a.SyslogText();
    EXPECT_NE(a.Stdout().find("-dash\n"), std::string::npos) << a.Stdout();
    EXPECT_TRUE(a.Logged("err", "successfully backup image for System Migration")) << a.SyslogText();
}

} // namespace

namespace {

// "/.zovi" of the system partition as the run left it, copied out to "/tmp/zovi".
const char kShowCopy[] = "mount /dev/md0 /mnt && cp -a /mnt/.zovi /tmp/zovi; umount /mnt; ";

// A migration copy that an earlier run kept.
const Files kOldCopy = {{".zovi/patch/zImage", "old copy\n"}, {".zovi/patch/checksum.zovi", "old list\n"}};

// Copies the patch into "/volume1/upd@te", runs prepare there, then the updater; then after.
std::vector<std::string> RunPrepared(const Patch &patch, const std::string &prepare, const std::string &after)
{
    std::string script = "cp -a " + Quote(patch.path) + " '/volume1/upd@te' && cd '/volume1/upd@te' && " + prepare +
                         "cd / && /volume1/upd@te/updater; rc=$?; " + after + "exit $rc";
    return {"/bin/sh", "-c", script};
}

void ExpectOldCopy(const Appliance &a)
{
    std::string zImage = a.Read("/tmp/zovi/patch/zImage");
    EXPECT_TRUE(zImage == "old copy\n") << zImage.substr(0, 40);
    EXPECT_EQ(a.Read("/tmp/zovi/patch/checksum.zovi"), "old list\n");
    EXPECT_FALSE(a.Has("/tmp/zovi/patch/updater"));
    EXPECT_FALSE(a.Has("/tmp/zovi/patch.old"));
    EXPECT_FALSE(a.Has("/tmp/zovi/patch.new"));
}

// The old copy gives way only to a complete new one, and comes back when the run fails.
TEST(UpdateRun, MigrationCopyIsReplacedOnlyByARunThatSucceeds)
{
    // A run that was killed after its copy took the place of the old one.
    const Files unfinished = {{".zovi/patch.old/zImage", "old copy\n"},
                              {".zovi/patch.old/checksum.zovi", "old list\n"},
                              {".zovi/patch/zImage", "copy of a run that did not end\n"}};
    // Leaves the system partition no room for the patch's updater program.
    const char *fill = "mount /dev/md0 /mnt && "
                       "fallocate -l $(( ($(df -k --output=avail /mnt | tail -1) - 256) * 1024 )) /mnt/fill && "
                       "umount /mnt && ";
    struct Case {
        const char *name;
        std::vector<std::string> patchOptions;
        Files system;
        const char *prepare;
        int code;
        bool replaced;
    } cases[] = {
        {"a run that succeeds", {"--noflash"}, kOldCopy, "", 0, true},
        {"a staging that fails", {"--noflash", "--corrupt-archive"}, kOldCopy, "", 26, false},
        {"no room for the new copy", {"--noflash"}, kOldCopy, fill, 0, false},
        {"a run that did not end, then a staging that fails", {"--noflash", "--corrupt-archive"}, unfinished, "", 26,
         false},
        {"a run that did not end, then one that succeeds", {"--noflash"}, unfinished, "", 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Patch patch(c.patchOptions);
        Appliance a(Installed(64 * MiB, c.system));
        a.Share(patch.dir.path()).Collect("/tmp/zovi");
        EXPECT_EQ(a.Run(RunPrepared(patch, c.prepare, kShowCopy)), c.code) << a.SyslogText() << a.Stderr();
        if (c.replaced) {
            EXPECT_TRUE(a.Read("/tmp/zovi/patch/zImage") == patch.File("zImage")) << "not the patch's kernel";
            EXPECT_TRUE(a.Has("/tmp/zovi/patch/updater"));
            EXPECT_FALSE(a.Has("/tmp/zovi/patch.old"));
            EXPECT_FALSE(a.Has("/tmp/zovi/patch.new"));
        } else {
            ExpectOldCopy(a);
        }
    }
}

// Makes rm of a copy's folder that passes the shell test (the folder in "$arg") remove the copy's
// kernel and kill the run whose pid is in "/tmp/run.pid": the removal of that copy cut midway.
void CutTheRemovalOfACopy(Scenario &s, const std::string &test)
{
    s.HostFile("/bin/rm.real", "/bin/rm", 0755)
        .File("/bin/rm",
              "#!/bin/sh\n"
              "for arg; do\n"
              "  if [ -e /tmp/run.pid ] && " + test + "; then\n"
              "    /bin/rm.real -f \"$arg/zImage\"; kill -9 $(cat /tmp/run.pid); exit 1\n"
              "  fi\n"
              "done\n"
              "exec /bin/rm.real \"$@\"\n",
              0755);
}

// A run that succeeded and was killed while it removed the old copy it had set aside: the next
// run never takes what is left of that copy for the copy as it was. When it fails, the copy is the
// one the run that succeeded made.
TEST(UpdateRun, KillWhileTheOldCopyIsRemovedLeavesTheNewCopy)
{
    Patch patch({"--noflash"});
    Scenario s = Installed(64 * MiB, kOldCopy);
    // rm of the old copy (the folder whose kernel is the old copy's) removes the kernel, and the
    // run is killed there.
    CutTheRemovalOfACopy(s, "grep -qs '^old copy$' \"$arg/zImage\"");
    Appliance a(s);
    a.Share(patch.dir.path()).Collect("/tmp/zovi");
    // The second run's archive is broken: its staging fails.
    std::string script = "cp -a " + Quote(patch.path) + " '/volume1/upd@te' && cd / && "
                         "{ /volume1/upd@te/updater & echo $! > /tmp/run.pid; wait $!; echo first=$?; "
                         "rm /tmp/run.pid; } && echo broken > /volume1/upd@te/hda1.tgz && "
                         "/volume1/upd@te/updater; rc=$?; " + std::string(kShowCopy) + "exit $rc";
    EXPECT_EQ(a.Run({"/bin/sh", "-c", script}), 26) << a.SyslogText();
    EXPECT_NE(a.Stdout().find("first=137\n"), std::string::npos) << a.Stdout();
    EXPECT_TRUE(a.Read("/tmp/zovi/patch/zImage") == patch.File("zImage")) << "not the patch's kernel";
    EXPECT_TRUE(a.Read("/tmp/zovi/patch/checksum.zovi") != "old list\n");
    EXPECT_TRUE(a.Has("/tmp/zovi/patch/updater"));
    EXPECT_FALSE(a.Has("/tmp/zovi/patch.old"));
}

// A run that has staged the new system and then only fails to release the flash driver's buffer
// keeps what it staged, and so the migration copy it made: the copy describes the system that
// the next boot installs.
TEST(UpdateRun, BufferReleaseThatFailsAfterTheStagingKeepsTheNewCopy)
{
    Patch patch({"--noflash"});
    Scenario s = Installed(64 * MiB, kOldCopy);
    s.Syscall405(0, EIO);
    Appliance a(s);
    a.Share(patch.dir.path()).Collect("/tmp/zovi").Collect("/volume1/ZoviUpgrade.tar");
    EXPECT_EQ(a.Run(RunPrepared(patch, "", kShowCopy)), 23) << a.SyslogText();
    EXPECT_TRUE(a.Has("/volume1/ZoviUpgrade.tar"));
    EXPECT_TRUE(a.Read("/tmp/zovi/patch/zImage") == patch.File("zImage")) << "not the patch's kernel";
    EXPECT_TRUE(a.Has("/tmp/zovi/patch/updater"));
    EXPECT_FALSE(a.Has("/tmp/zovi/patch.old"));
}

// A copy that fails (a patch file that no line of the list describes) fails the run with 61 on a
// dual-head system, before anything is staged; elsewhere it is only logged.
TEST(UpdateRun, FailedMigrationCopyFailsTheRunOnlyOnADualHeadSystem)
{
    for (bool dualHead : {true, false}) {
        SCOPED_TRACE(dualHead ? "dual-head" : "single-head");
        Patch patch({"--noflash"});
        Scenario s = Installed(64 * MiB, kOldCopy);
        s.Info("support_dual_head", dualHead ? "yes" : "no");
        Appliance a(s);
        a.Share(patch.dir.path()).Collect("/tmp/zovi").Collect("/tmp/update.progress");
        a.Collect("/volume1/ZoviUpgrade.tar");
        EXPECT_EQ(a.Run(RunPrepared(patch, "printf x > unlisted && ", kShowCopy)), dualHead ? 61 : 0)
            << a.SyslogText();
        EXPECT_EQ(a.Read("/tmp/update.progress"), dualHead ? "C:-61:      " : "R:0:        ");
        EXPECT_TRUE(a.Logged("err", "failed to get checksum, file(unlisted), Error[1]")) << a.SyslogText();
        EXPECT_TRUE(a.Logged("err", "fail to back up image to /tmpRoot/.zovi/patch")) << a.SyslogText();
        EXPECT_EQ(a.Logged("err", " Failed to backup image"), dualHead) << a.SyslogText();
        EXPECT_EQ(a.Has("/volume1/ZoviUpgrade.tar"), !dualHead);
        ExpectOldCopy(a);
    }
}

// The copy takes each file's own lines, by the whole path field: the kept list verifies.
TEST(UpdateRun, MigrationCopyListsEachFileByItsWholePath)
{
    Patch patch({"--noflash"});
    Appliance a(Installed());
    a.Share(patch.dir.path()).Collect("/tmp/zovi");
    // Lines of other files whose paths hold a patch file's name.
    std::string prepare = "sed -n -e 's| zImage | packages/zImage.bak |p' -e 's| VERSION | VERSION.old |p' "
                          "checksum.zovi > more && cat more >> checksum.zovi && rm more && ";
    std::string after = std::string(kShowCopy) + Joined(Probe("VerifyList", {"/tmp/zovi/patch"})) + "; ";
    ASSERT_EQ(a.Run(RunPrepared(patch, prepare, after)), 0) << a.SyslogText();
    EXPECT_NE(a.Stdout().find("verify=0\n"), std::string::npos) << a.Stdout();
    std::string list = a.Read("/tmp/zovi/patch/checksum.zovi");
    for (const char *name : {" zImage ", " VERSION ", " updater ", " rd.bin "})
        EXPECT_NE(list.find(name), std::string::npos) << name << "\n" << list;
    EXPECT_EQ(list.find(".bak"), std::string::npos) << list;
    EXPECT_EQ(list.find(".old"), std::string::npos) << list;
}

// A patch list that is a FIFO is refused by the copy instead of holding the run for ever with the
// system partition mounted.
TEST(UpdateRun, MigrationCopyRefusesAListThatIsNoRegularFile)
{
    Patch patch({"--noflash"});
    Appliance a(Installed(64 * MiB, kOldCopy));
    a.Share(patch.dir.path()).Collect("/tmp/zovi").Timeout(30);
    std::string prepare = "rm checksum.zovi && mkfifo checksum.zovi && ";
    std::string after = "grep -c ' /tmpRoot ' /proc/mounts; " + std::string(kShowCopy);
    EXPECT_EQ(a.Run(RunPrepared(patch, prepare, after)), 0) << a.SyslogText();
    EXPECT_TRUE(a.Logged("err", "checksum list checksum.zovi is not a regular file: not read")) << a.SyslogText();
    EXPECT_TRUE(a.Logged("err", "Error[2]")) << a.SyslogText();
    EXPECT_NE(a.Stdout().find("0\n"), std::string::npos) << a.Stdout();  // nothing left mounted
    ExpectOldCopy(a);
}

// Makes rm kill the run whose pid is in "/tmp/second.pid" once it has reached "R:0" ("Congratulations")
// and clears the name the old migration copy is renamed to as it is dropped: the run is killed
// just before that rename.
void KillAtTheRenameThatDropsTheOldCopy(Scenario &s)
{
    s.HostFile("/bin/rm.real", "/bin/rm", 0755)
        .File("/bin/rm",
              "#!/bin/sh\n"
              "case \"$*\" in */.zovi/patch.new) if [ -e /tmp/second.pid ] && grep -q '^R:0:' /tmp/update.progress; "
              "then\n    kill -9 $(cat /tmp/second.pid); exit 1; fi;; esac\n"
              "exec /bin/rm.real \"$@\"\n",
              0755);
}

// A ended; B reached "Congratulations" and was killed as it ended its migration copy, at the
// rename that drops A's copy; a run C of a damaged patch then fails. B ended: its copy goes with its
// system, which C leaves in place. C never puts A's copy back as that of a run that did not end,
// on a USB boot device (B's record said it ended) nor without a flash update (no record).
TEST(UpdateRun, CopySetAsideByARunThatEndedIsNeverPutBack)
{
    struct Case {
        const char *name;
        bool usb;
    } cases[] = {{"USB boot device", true}, {"no flash update", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto with = [&](std::vector<std::string> options) {
            if (!c.usb)
                options.push_back("--noflash");
            return options;
        };
        Patch first(with({"--extractsize", "270"})), second(with({"--build", "7500", "--zimage-kb", "64"})),
            damaged(with({"--build", "7600", "--corrupt-archive"}));
        Scenario s = Installed(64 * MiB, {}, 96 * MiB);
        if (c.usb)
            s.UsbBoot({{"zImage", "old kernel\n"}, {"rd.gz", "old ramdisk\n"}, {"vendor", "old vendor\n"}});
        KillAtTheRenameThatDropsTheOldCopy(s);
        Appliance a(s);
        a.Share(first.dir.path()).Share(second.dir.path()).Share(damaged.dir.path()).Collect("/tmp/zovi").Timeout(180);
        auto use = [](const Patch &patch) {
            return "/bin/rm.real -rf /volume1/upd@te && cp -a " + Quote(patch.path) + " /volume1/upd@te";
        };
        std::string script = use(first) + " && /volume1/upd@te/updater || exit 100; " + use(second) +
                             " && { /volume1/upd@te/updater & echo $! > /tmp/second.pid; wait $!; echo killed=$?; "
                             "/bin/rm.real /tmp/second.pid; }; grep -c Congratulations /var/log/zoviupdate.log; " +
                             use(damaged) + " && /volume1/upd@te/updater; rc=$?; " + kShowCopy + "exit $rc";
        EXPECT_EQ(a.Run({"/bin/sh", "-c", script}), 26) << a.SyslogText() << a.Stdout();
        EXPECT_NE(a.Stdout().find("killed=137\n2\n"), std::string::npos) << "B did not end: " << a.Stdout();
        std::string kernel = a.Read("/tmp/zovi/patch/zImage");
        EXPECT_TRUE(kernel == second.File("zImage")) << (kernel == first.File("zImage") ? "A's copy" : "not B's copy");
        EXPECT_FALSE(a.Has("/tmp/zovi/patch.old"));
        EXPECT_FALSE(a.Logged("err", "left by a run that did not end")) << a.SyslogText();
    }
}

// A run that settled its record and was cut before it settled the old migration copy left the
// record telling its outcome, its own copy in place and the old one aside, and no staged set still
// to end. A run after it, which fails, settles the old copy by that outcome before the record
// goes: after "new" the copy in place is the ended run's and the old one is dropped; after "old"
// (a rollback) the old one is the system's own copy and comes back.
TEST(UpdateRun, CopySetAsideUnderTheRecordOfARunThatEndedGoesWithItsOutcome)
{
    Patch patch({"--noflash", "--corrupt-archive"});
    const Files copies = {{".zovi/patch.old/zImage", "old copy\n"},
                          {".zovi/patch.old/checksum.zovi", "old list\n"},
                          {".zovi/patch/zImage", "copy of the run that ended\n"}};
    struct Case {
        const char *state, *copy;
    } cases[] = {{"new", "copy of the run that ended\n"}, {"old", "old copy\n"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        Scenario s = Installed(64 * MiB, copies);
        s.File("/.zovi/update.unfinished", std::string("state=") + c.state +
                                               "\nkept=\ndumps=/.zovi/b@ckup\nbootbackup=/volume1/zovib@ckup\n"
                                               "migration=/.zovi/patch.old\n");
        Appliance a(s);
        a.Share(patch.dir.path()).Collect("/tmp/zovi").Collect("/.zovi/update.unfinished");
        EXPECT_EQ(a.Run(RunPrepared(patch, "", kShowCopy)), 26) << a.SyslogText();
        EXPECT_EQ(a.Read("/tmp/zovi/patch/zImage"), c.copy);
        EXPECT_FALSE(a.Has("/tmp/zovi/patch.old"));
        EXPECT_FALSE(a.Has("/.zovi/update.unfinished"));
        EXPECT_FALSE(a.Logged("err", "left by a run that did not end")) << a.SyslogText();
    }
}

// A ended; B's staging fails, and B is killed while it removes its own copy to put A's back (the
// removal cut midway). The live copy is never a part of a copy: A's copy is whole in its place, and
// the recovery-patch check passes.
TEST(UpdateRun, CopyCutWhileItIsRemovedNeverLeavesAPartUnderTheLiveName)
{
    Patch first({"--noflash"}), second({"--noflash", "--build", "7500", "--corrupt-archive"});
    Scenario s = Installed(64 * MiB, {}, 96 * MiB);
    // rm of a folder that holds B's copy removes its kernel, and the run is killed there.
    CutTheRemovalOfACopy(s, "head -1 \"$arg/zImage\" 2>/dev/null | grep -q '^kernel 7500$'");
    Appliance a(s);
    a.Share(first.dir.path()).Share(second.dir.path()).Collect("/tmp/zovi");
    std::string script = "cp -a " + Quote(first.path) + " /volume1/upd@te && /volume1/upd@te/updater || exit 100; "
                         "/bin/rm.real -rf /volume1/upd@te && cp -a " + Quote(second.path) + " /volume1/upd@te && "
                         "{ /volume1/upd@te/updater & echo $! > /tmp/run.pid; wait $!; echo second=$?; "
                         "/bin/rm.real /tmp/run.pid; }; " + kShowCopy +
                         "mkdir -p /tmpRoot && { grep -q ' /tmpRoot ' /proc/mounts || mount /dev/md0 /tmpRoot; } && " +
                         Quote(UpdaterPath()) +
                         " -a /tmpRoot; echo check=$?";
    ASSERT_EQ(a.Run({"/bin/sh", "-c", script}), 0) << a.SyslogText();
    EXPECT_NE(a.Stdout().find("second=137\n"), std::string::npos) << "B was not cut: " << a.Stdout();
    EXPECT_NE(a.Stdout().find("check=0\n"), std::string::npos) << a.Stdout() << a.SyslogText();
    std::string kernel = a.Read("/tmp/zovi/patch/zImage");
    EXPECT_TRUE(kernel == first.File("zImage")) << (kernel.empty() ? "no kernel in the copy" : "not A's kernel");
    EXPECT_TRUE(a.Has("/tmp/zovi/patch/updater"));
}

} // namespace
