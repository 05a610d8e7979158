// Whole update runs in the appliance that stage the system archive and its companions on the
// volume: what a failed staging leaves, what a run that is started again does, and what the
// staging refuses to put on the volume.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "support/appliance.h"
#include "support/update_patch.h"
#include "vorlc/cksum.h"

using namespace testsupport;

namespace {

const char *const kStagedOnVolume[] = {"/volume1/ZoviUpgrade.tar", "/volume1/ZoviUpgrade.tar.gz",
                                       "/volume1/ZoviUpgradePackages", "/volume1/ZoviUpgradeIndexdb.txz",
                                       "/volume1/ZoviUpgradeZovihdpackImg.txz"};
const char *const kPatchFiles[] = {"hda1.tgz", "packages/AddOn.spk", "indexdb.txz", "zovihdpack_img.txz"};

APPLIANCE_PROBE(VerifyStagedList)
{
    printf("verify=%d\n", VORLCCksumVerify(args.at(0).c_str()));
    return 0;
}

// A shell line that prints "verify=<code>" of the volume's staged checksum list.
std::string VerifyVolume()
{
    return Joined(Probe("VerifyStagedList", {"/volume1"}));
}

// Collects what a run may stage on the volume, the patch's own files in dir and the progress.
void CollectStagingAndPatch(Appliance &a, const std::string &dir)
{
    for (const char *path : kStagedOnVolume)
        a.Collect(path);
    for (const char *name : kPatchFiles)
        a.Collect(dir + "/" + name);
    a.Collect("/volume1/checksum.zovi").Collect("/tmp/update.progress");
}

// Copies the patch to "/volume1/upd@te", runs setup in it and then the updater, and after it the
// shell line after; the updater's exit status is the run's.
int RunAfterSetup(Appliance &a, const Patch &patch, const std::string &setup, const std::string &after)
{
    a.Share(patch.dir.path());
    CollectStagingAndPatch(a, "/volume1/upd@te");
    std::string script = "cp -a " + Quote(patch.path) + " /volume1/upd@te && cd /volume1/upd@te && " + setup +
                         " && { /volume1/upd@te/updater; rc=$?; " + after + "; exit $rc; }";
    return a.Run({"/bin/sh", "-c", script});
}

// After a failed staging: nothing staged is left on the volume and the patch in dir is whole, its
// archive byte for byte the one it came with.
void ExpectPatchGivenBack(const Appliance &a, const Patch &patch, const std::string &dir)
{
    for (const char *path : kStagedOnVolume)
        EXPECT_FALSE(a.Has(path)) << path;
    for (const char *name : kPatchFiles)
        EXPECT_TRUE(a.Has(dir + "/" + name)) << name;
    EXPECT_EQ(a.Read(dir + "/hda1.tgz"), patch.File("hda1.tgz"));
}

// A staging that fails gives the patch back and leaves nothing half-written: when the volume has
// no room left for the archive's checksum line, the archive and the companions already moved go
// back into the patch and no empty list is left on the volume. When the patch lies in the
// volume's root, its own list has the staged list's path: it is kept as it was.
TEST(StagingRun, FailedStagingGivesThePatchBack)
{
    struct Case {
        const char *name;
        std::string dir;
        std::vector<std::string> patchOptions;
        bool fillVolume;      // no room left on the volume once the patch is on it
        const char *failure;  // the log line of the failing step
        bool ownList;         // the volume's "checksum.zovi" is the patch's
    } cases[] = {
        {"no room for the line", "/volume1/upd@te", {"--noflash"}, true,
         "Failed to write checksum of /volume1/ZoviUpgrade.tar.gz under /volume1", false},
        {"no room for the line, patch in the volume's root", "/volume1", {"--noflash"}, true,
         "Failed to write checksum of /volume1/ZoviUpgrade.tar.gz under /volume1", true},
        {"corrupt archive, patch in the volume's root", "/volume1", {"--noflash", "--corrupt-archive"}, false,
         "Decompress hda1.tgz to ZoviUpgrade.tar", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Patch patch(c.patchOptions);
        Appliance a(Installed());
        a.Share(patch.dir.path());
        CollectStagingAndPatch(a, c.dir);
        std::string fill = c.fillVolume ? "head -c 1G /dev/zero > /volume1/fill 2>/dev/null; " : "";
        std::string script = "mkdir -p " + Quote(c.dir) + " && cp -a " + Quote(patch.path + "/.") + " " +
                             Quote(c.dir) + " && { " + fill + Quote(c.dir + "/updater") +
                             "; rc=$?; rm -f /volume1/fill; ls -a /volume1; exit $rc; }";
        EXPECT_EQ(a.Run({"/bin/sh", "-c", script}), 26) << a.SyslogText();
        EXPECT_EQ(a.Read("/tmp/update.progress"), "C:-26:      ");
        EXPECT_TRUE(a.Logged("err", c.failure)) << a.SyslogText();
        ExpectPatchGivenBack(a, patch, c.dir);
        if (c.ownList)
            EXPECT_EQ(a.Read("/volume1/checksum.zovi"), patch.File("checksum.zovi"));
        else
            EXPECT_FALSE(a.Has("/volume1/checksum.zovi"));
        EXPECT_EQ(a.Stdout().find("checksum.zovi."), std::string::npos) << a.Stdout();  // no temporary file
    }
}

// A companion whose move across file systems fails as the volume fills up is a failure: what it
// left half-written goes, and the archive moved before it returns to the patch.
TEST(StagingRun, CompanionMoveThatFailsEndsTheRunWith26)
{
    Patch patch({"--noflash"});
    Scenario s = Installed();
    s.Volume("/volume2", {.size = 64 * MiB});
    Appliance a(s);
    a.Share(patch.dir.path());
    const std::string dir = "/volume2/upd@te";
    CollectStagingAndPatch(a, dir);
    a.Collect(dir + "/packages/Big.spk");
    // Room on the volume for the archive and a little more, not for the packages.
    std::string script = "cp -a " + Quote(patch.path) + " " + dir + " && head -c 2M /dev/urandom > " + dir +
                         "/packages/Big.spk && avail=$(df -k --output=avail /volume1 | tail -1) && "
                         "keep=$(( $(du -k " + dir + "/hda1.tgz | cut -f1) + 512 )) && "
                         "fallocate -l $(( (avail - keep) * 1024 )) /volume1/fill && " + dir +
                         "/updater; rc=$?; rm -f /volume1/fill; exit $rc";
    EXPECT_EQ(a.Run({"/bin/sh", "-c", script}), 26) << a.SyslogText();
    EXPECT_EQ(a.Read("/tmp/update.progress"), "C:-26:      ");
    EXPECT_TRUE(a.Logged("err", "mv packages to /volume1/ZoviUpgradePackages fail.")) << a.SyslogText();
    EXPECT_FALSE(a.Logged("err", "Failed to write checksum")) << a.SyslogText();  // the run ended there
    EXPECT_TRUE(a.Logged("err", "Fail to move/extract hda1 and packages!!")) << a.SyslogText();
    ExpectPatchGivenBack(a, patch, dir);
    EXPECT_TRUE(a.Has(dir + "/packages/Big.spk"));
}

// The updater started again after a successful run finds the companions staged and no longer in
// the patch (and, when the archive was moved, no "hda1.tgz"): it keeps what it cannot stage again
// and ends with everything staged and listed.
TEST(StagingRun, RunAgainAfterSuccessKeepsEverythingStaged)
{
    struct Case {
        const char *name;
        std::vector<std::string> patchOptions;
        uint64_t volumeSize;
        const char *archive;
    } cases[] = {
        {"decompressed", {"--noflash"}, 64 * MiB, "/volume1/ZoviUpgrade.tar"},
        {"moved", {"--noflash", "--extractsize", "20000"}, 16 * MiB, "/volume1/ZoviUpgrade.tar.gz"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Patch patch(c.patchOptions);
        Appliance a(Installed(64 * MiB, {}, c.volumeSize));
        a.Share(patch.dir.path());
        CollectStagingAndPatch(a, "/volume1/upd@te");
        a.Collect("/volume1/ZoviUpgradePackages/AddOn.spk");
        std::string script = "cp -a " + Quote(patch.path) + " /volume1/upd@te && /volume1/upd@te/updater; "
                             "echo first=$?; /volume1/upd@te/updater; rc=$?; " + VerifyVolume() + "; exit $rc";
        EXPECT_EQ(a.Run({"/bin/sh", "-c", script}), 0) << a.SyslogText();
        EXPECT_NE(a.Stdout().find("first=0\n"), std::string::npos) << a.Stdout();
        EXPECT_NE(a.Stdout().find("verify=0\n"), std::string::npos) << a.Stdout();
        EXPECT_EQ(a.Read("/tmp/update.progress"), "R:0:        ");
        EXPECT_TRUE(a.Has(c.archive));
        for (const char *path : {"/volume1/ZoviUpgradePackages/AddOn.spk", "/volume1/ZoviUpgradeIndexdb.txz",
                                 "/volume1/ZoviUpgradeZovihdpackImg.txz"})
            EXPECT_TRUE(a.Has(path)) << path;
    }
}

// A failed staging whose moved archive cannot go back into the patch keeps it on the volume: it is
// the only copy. The next run stages it with its line instead of ending with nothing staged.
TEST(StagingRun, MovedArchiveThatCannotGoBackIsKeptForTheNextRun)
{
    Patch patch({"--noflash", "--extractsize", "20000"});
    Scenario s = Installed(64 * MiB, {}, 16 * MiB);
    // While /tmp/fail exists, moving "indexdb.txz" or anything back into the patch fails.
    s.HostFile("/bin/mv.real", "/bin/mv", 0755)
        .File("/bin/mv",
              "#!/bin/sh\n"
              "case \"$*\" in *indexdb.txz*|*upd@te/hda1.tgz) [ -e /tmp/fail ] && exit 1;; esac\n"
              "exec /bin/mv.real \"$@\"\n",
              0755);
    Appliance a(s);
    std::string setup = "touch /tmp/fail";
    std::string after = "echo first=$rc; rm /tmp/fail; /volume1/upd@te/updater; rc=$?; " + VerifyVolume();
    EXPECT_EQ(RunAfterSetup(a, patch, setup, after), 0) << a.SyslogText();
    EXPECT_NE(a.Stdout().find("first=26\n"), std::string::npos) << a.Stdout();
    EXPECT_NE(a.Stdout().find("verify=0\n"), std::string::npos) << a.Stdout();
    EXPECT_TRUE(a.Read("/volume1/ZoviUpgrade.tar.gz") == patch.File("hda1.tgz")) << "not the patch's archive";
}

// A run killed while it copied a staged file back into a patch on another file system left a
// part of it there, and the whole one still staged. The next run stages the whole one, never the
// part; an earlier staged archive that the patch's does not begin is replaced as ever.
TEST(StagingRun, FileHalfMovedBackIsNotTakenForThePatchsOwn)
{
    // Killed while it copies the file cut back into the patch after the move of the file failed
    // has failed the staging.
    auto killed = [](const char *failed, const char *cut) {
        return std::string("echo '*/") + failed + "*' > /tmp/fail && echo '*/upd@te/" + cut + "*' > /tmp/cut && "
               "{ /volume2/upd@te/updater & echo $! > /tmp/run.pid; wait $!; echo first=$?; rm /tmp/run.pid; }";
    };
    struct Case {
        const char *name;
        std::string first;  // run in the patch directory before the run that is checked
        int firstCode;
        const char *staged;  // on the volume after the run that is checked
        const char *source;  // its source in the patch
    } cases[] = {
        {"killed while it moved the archive back", killed("indexdb.txz", "hda1.tgz"), 137,
         "/volume1/ZoviUpgrade.tar.gz", "hda1.tgz"},
        {"killed while it moved a companion back", killed("zovihdpack_img.txz", "indexdb.txz"), 137,
         "/volume1/ZoviUpgradeIndexdb.txz", "indexdb.txz"},
        {"an earlier archive staged, larger", "{ echo x; cat hda1.tgz; } > /volume1/ZoviUpgrade.tar.gz; echo first=0",
         0, "/volume1/ZoviUpgrade.tar.gz", "hda1.tgz"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Patch patch({"--noflash", "--extractsize", "20000"});
        Scenario s = Installed(64 * MiB, {}, 16 * MiB);
        s.Volume("/volume2", {.size = 64 * MiB});
        // While /tmp/run.pid exists, a move or copy from a path that /tmp/fail matches fails, and
        // one to a path that /tmp/cut matches copies half of the file there and kills the run.
        for (const char *tool : {"mv", "cp"})
            s.HostFile(std::string("/bin/") + tool + ".real", std::string("/bin/") + tool, 0755)
                .File(std::string("/bin/") + tool,
                      std::string("#!/bin/sh\n"
                                  "eval from=\\${$(($# - 1))} to=\\${$#}\n"
                                  "if [ -e /tmp/run.pid ]; then\n"
                                  "  case \"$from\" in $(cat /tmp/fail)) exit 1;; esac\n"
                                  "  case \"$to\" in $(cat /tmp/cut))\n"
                                  "    head -c $(( $(stat -c %s \"$from\") / 2 )) \"$from\" > \"$to\";"
                                  " kill -9 $(cat /tmp/run.pid); exit 1;;\n"
                                  "  esac\n"
                                  "fi\n"
                                  "exec /bin/") + tool + ".real \"$@\"\n",
                      0755);
        Appliance a(s);
        a.Share(patch.dir.path()).Collect(c.staged);
        CollectStagingAndPatch(a, "/volume2/upd@te");
        std::string script = "cp -a " + Quote(patch.path) + " /volume2/upd@te && cd /volume2/upd@te && " + c.first +
                             " && /volume2/upd@te/updater; rc=$?; " + VerifyVolume() + "; exit $rc";
        EXPECT_EQ(a.Run({"/bin/sh", "-c", script}), 0) << a.SyslogText();
        EXPECT_NE(a.Stdout().find("first=" + std::to_string(c.firstCode) + "\n"), std::string::npos) << a.Stdout();
        EXPECT_NE(a.Stdout().find("verify=0\n"), std::string::npos) << a.Stdout();
        EXPECT_TRUE(a.Read(c.staged) == patch.File(c.source)) << "not the patch's " << c.source;
        EXPECT_FALSE(a.Has(std::string("/volume2/upd@te/") + c.source));
    }
}

// A run that ended after the archive was moved and before its line was written left a staged
// archive without its line (or with the line of an earlier archive): the next run writes it. A
// decompressed archive whose source is gone cannot be checked against it: without a line that
// verifies it, the run fails and leaves it as it found it, unlisted.
TEST(StagingRun, StagedArchiveWithoutItsLineGetsItOrFails)
{
    struct Case {
        const char *name;
        const char *setup;  // run in the patch directory
        int code;
    } cases[] = {
        {"moved, no line", "mv hda1.tgz /volume1/ZoviUpgrade.tar.gz", 0},
        {"moved, an earlier archive's line",
         "mv hda1.tgz /volume1/ZoviUpgrade.tar.gz && echo '1 2 ZoviUpgrade.tar.gz 3 4' > /volume1/checksum.zovi", 0},
        {"decompressed, no line", "xz -cd hda1.tgz > /volume1/ZoviUpgrade.tar && rm hda1.tgz", 26},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Patch patch({"--noflash"});
        Appliance a(Installed());
        EXPECT_EQ(RunAfterSetup(a, patch, c.setup, VerifyVolume()), c.code) << a.SyslogText();
        if (c.code == 0) {
            EXPECT_NE(a.Stdout().find("verify=0\n"), std::string::npos) << a.Stdout();
            std::string list = a.Read("/volume1/checksum.zovi");
            EXPECT_TRUE(std::regex_match(list, std::regex("\\d+ \\d+ ZoviUpgrade\\.tar\\.gz \\d+ \\d+\n"))) << list;
            EXPECT_EQ(a.Read("/tmp/update.progress"), "R:0:        ");
        } else {
            EXPECT_TRUE(a.Has("/volume1/ZoviUpgrade.tar"));
            EXPECT_FALSE(a.Has("/volume1/checksum.zovi"));
            EXPECT_EQ(a.Read("/tmp/update.progress"), "C:-26:      ");
            EXPECT_TRUE(a.Logged("err", "/volume1/ZoviUpgrade.tar has no checksum line that verifies it"))
                << a.SyslogText();
        }
    }
}

// Only what it claims to be is staged: the archive and the ".txz" companions regular files,
// "packages" a directory of regular files. A link (to a file elsewhere, to "/etc/shadow", to
// "/etc") or a FIFO (never opened: it would block) is refused before anything moves, and
// nothing lands on the volume (a link found at a staged name stays as it was found, unlisted).
TEST(StagingRun, RefusesALinkInPlaceOfAPatchFile)
{
    struct Case {
        const char *name;
        const char *setup;    // run in the patch directory
        const char *refused;  // the path the log line names
        bool archiveInPatch;  // the patch holds "hda1.tgz" (before the run and after it)
    } cases[] = {
        {"archive linked to one outside the patch", "mv hda1.tgz /tmp/outside.tgz && ln -s /tmp/outside.tgz hda1.tgz",
         "/volume1/upd@te/hda1.tgz", true},
        {"archive that is a FIFO", "rm hda1.tgz && mkfifo hda1.tgz", "/volume1/upd@te/hda1.tgz", true},
        {"companion linked to /etc/shadow", "rm indexdb.txz && ln -s /etc/shadow indexdb.txz",
         "/volume1/upd@te/indexdb.txz", true},
        {"packages linked to /etc", "rm -r packages && ln -s /etc packages", "/volume1/upd@te/packages", true},
        {"a package linked to /etc/shadow", "ln -s /etc/shadow packages/Shadow.spk",
         "/volume1/upd@te/packages/Shadow.spk", true},
        {"staged archive linked to /etc/shadow", "rm hda1.tgz && ln -s /etc/shadow /volume1/ZoviUpgrade.tar.gz",
         "/volume1/ZoviUpgrade.tar.gz", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Patch patch({"--noflash"});
        Appliance a(Installed());
        EXPECT_EQ(RunAfterSetup(a, patch, c.setup, "ls -a /volume1/upd@te"), 26) << a.SyslogText();
        EXPECT_EQ(a.Read("/tmp/update.progress"), "C:-26:      ");
        EXPECT_TRUE(a.Logged("err", std::string("Refuse to stage ") + c.refused)) << a.SyslogText();
        for (const char *path : kStagedOnVolume)
            EXPECT_EQ(a.Has(path), std::string(path) == c.refused) << path;
        EXPECT_FALSE(a.Has("/volume1/checksum.zovi"));
        // A link is never put into the patch.
        EXPECT_EQ(a.Stdout().find("\nhda1.tgz\n") != std::string::npos, c.archiveInPatch) << a.Stdout();
    }
}

// What a killed run left in the work folder is settled only in a folder of the staging's own and
// only for the staged names: a link in its place is removed, never followed, and a mark whose
// line names another path removes nothing there. The run then stages the patch as ever.
TEST(StagingRun, LeftoversOfAKilledRunAreSettledOnlyUnderTheStagedNames)
{
    struct Case {
        const char *name;
        const char *setup;  // run in the patch directory
    } cases[] = {
        {"work folder linked to another folder",
         "mkdir /tmp/elsewhere && echo foreign > /tmp/elsewhere/ZoviUpgradeIndexdb.txz && rm indexdb.txz && "
         "ln -s /tmp/elsewhere /volume1/@ZoviUpgrade.new"},
        {"mark naming a path outside the folder",
         "mkdir /volume1/@ZoviUpgrade.new && echo foreign > /tmp/outside && "
         "printf -- '-../tmp/outside\\n' > /volume1/@ZoviUpgrade.new/.complete"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Patch patch({"--noflash"});
        Appliance a(Installed());
        a.Collect("/tmp/elsewhere/ZoviUpgradeIndexdb.txz").Collect("/tmp/outside");
        EXPECT_EQ(RunAfterSetup(a, patch, c.setup, VerifyVolume() + "; ls -a /volume1"), 0) << a.SyslogText();
        EXPECT_NE(a.Stdout().find("verify=0\n"), std::string::npos) << a.Stdout();
        EXPECT_EQ(a.Stdout().find("@ZoviUpgrade.new"), std::string::npos) << a.Stdout();
        EXPECT_FALSE(a.Has("/volume1/upd@te/indexdb.txz"));  // nothing of the other folder put into the patch
        if (std::string(c.name).find("linked") != std::string::npos) {
            EXPECT_EQ(a.Read("/tmp/elsewhere/ZoviUpgradeIndexdb.txz"), "foreign\n");
        } else {
            EXPECT_EQ(a.Read("/tmp/outside"), "foreign\n");
        }
    }
}

// A "ZoviUpgradePackages" left on the volume from before is replaced by the patch's packages; the
// move never puts them inside it.
TEST(StagingRun, StaleStagedPackagesAreReplacedNotMovedInto)
{
    Patch patch({"--noflash"});
    Appliance a(Installed());
    a.Share(patch.dir.path());
    for (const char *path : {"/volume1/ZoviUpgradePackages/AddOn.spk", "/volume1/ZoviUpgradePackages/Old.spk",
                             "/volume1/ZoviUpgradePackages/packages"})
        a.Collect(path);
    std::string script = "mkdir -p /volume1/ZoviUpgradePackages && echo old > /volume1/ZoviUpgradePackages/Old.spk"
                         " && cp -a " + Quote(patch.path) + " /volume1/upd@te && /volume1/upd@te/updater";
    EXPECT_EQ(a.Run({"/bin/sh", "-c", script}), 0) << a.SyslogText();
    EXPECT_EQ(a.Read("/volume1/ZoviUpgradePackages/AddOn.spk"), patch.File("packages/AddOn.spk"));
    EXPECT_FALSE(a.Has("/volume1/ZoviUpgradePackages/Old.spk"));
    EXPECT_FALSE(a.Has("/volume1/ZoviUpgradePackages/packages"));
}

// While the archive is decompressed the progress is 0.7 times the share of the archive's own
// extract size written so far: a decompressor held after 500 KB of an archive of 1000 KB (the
// companions add 16 KB more to the need) shows C 35.
TEST(StagingRun, DecompressionProgressIsTheShareOfTheArchivesExtractSize)
{
    Patch patch({"--noflash", "--root-kb", "1200", "--extractsize", "1000"});
    Scenario s = Installed();
    // The decompressor writes 500 KB, waits (at most ten seconds) for the record to show them,
    // notes it and writes the rest.
    s.HostFile("/usr/bin/xz.real", "/usr/bin/xz", 0755)
        .File("/usr/bin/xz",
              "#!/bin/sh\n"
              "/usr/bin/xz.real \"$@\" | {\n"
              "  dd bs=1024 count=500 iflag=fullblock 2>/dev/null\n"
              "  for i in $(seq 100); do grep -q '^C:35:' /tmp/update.progress && break; sleep 0.1; done\n"
              "  cp /tmp/update.progress /tmp/seen.progress\n"
              "  cat\n"
              "}\n",
              0755);
    Appliance a(s);
    a.Share(patch.dir.path()).Collect("/tmp/seen.progress").Collect("/volume1/ZoviUpgrade.tar");
    std::string script = "cp -a " + Quote(patch.path) + " /volume1/upd@te && /volume1/upd@te/updater";
    EXPECT_EQ(a.Run({"/bin/sh", "-c", script}), 0) << a.SyslogText();
    EXPECT_EQ(a.Read("/tmp/seen.progress"), "C:35:      ");
    EXPECT_TRUE(a.Has("/volume1/ZoviUpgrade.tar"));
}


// The staged set on "/volume1" as one line per file: its name and a digest of its bytes.
const char kStagedSet[] =
    "(cd /volume1 && for f in ZoviUpgrade.tar ZoviUpgrade.tar.gz ZoviUpgradeIndexdb.txz "
    "ZoviUpgradeZovihdpackImg.txz checksum.zovi ZoviUpgradePackages/*; do "
    "[ -f \"$f\" ] && echo \"$f $(md5sum < \"$f\" | cut -c1-32)\"; done)";

// The text between the lines "begin NAME" and "end NAME" of out.
std::string Section(const std::string &out, const std::string &name)
{
    size_t begin = out.find("begin " + name + "\n"), end = out.find("end " + name + "\n");
    if (begin == std::string::npos || end == std::string::npos || end < begin)
        return "(no " + name + ")";
    begin += name.size() + 7;
    return out.substr(begin, end - begin);
}

// A shell line that prints the staged set between "begin NAME" and "end NAME".
std::string PrintStagedSet(const std::string &name)
{
    return "echo 'begin " + name + "'; " + kStagedSet + "; echo 'end " + name + "'";
}

// The staged set of a section without its list, whose sample offset differs from run to run.
std::string WithoutList(const std::string &set)
{
    return std::regex_replace(set, std::regex("checksum\\.zovi [0-9a-f]+\n"), "");
}

// A finished update whose system is staged, not yet installed, and then an update whose archive
// is damaged or empty: the failed run leaves the staged set it found, line and companions, byte
// for byte, and its line still verifies; on a USB boot device the rollback puts the finished
// run's boot files back, which belong with that set. So does a rollback to the backup of a run
// killed before it put its own set in place.
TEST(StagingRun, FailedRunKeepsTheStagedSetOfAFinishedOne)
{
    struct Case {
        const char *name;
        bool usb;
        std::vector<std::string> secondOptions;
        const char *damage;  // run in the second patch before it runs
        uint64_t volumeSize;
        bool killedBefore = false;  // the second patch's run is killed as it decompresses, then run again
    } cases[] = {
        {"no flash update, damaged archive", false, {"--noflash", "--build", "7500", "--corrupt-archive"}, "true",
         64 * MiB},
        {"USB boot device, damaged archive", true, {"--build", "7500", "--zimage-kb", "64", "--corrupt-archive"},
         "true", 96 * MiB},
        {"no flash update, empty archive, archive moved", false, {"--noflash", "--build", "7500"}, ": > hda1.tgz",
         16 * MiB},
        {"USB boot device, damaged archive, its run killed once", true,
         {"--build", "7500", "--zimage-kb", "64", "--corrupt-archive"}, "true", 96 * MiB, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> firstOptions = {"--extractsize", c.volumeSize < 64 * MiB ? "20000" : "270"};
        if (!c.usb)
            firstOptions.push_back("--noflash");
        Patch first(firstOptions), second(c.secondOptions);
        Scenario s = Installed(64 * MiB, {}, c.volumeSize);
        if (c.usb)
            s.UsbBoot({{"zImage", "old kernel\n"}, {"rd.gz", "old ramdisk\n"}, {"vendor", "old vendor\n"}});
        // The decompressor kills a run started as kFirstRun.
        s.HostFile("/usr/bin/xz.real", "/usr/bin/xz", 0755)
            .File("/usr/bin/xz",
                  "#!/bin/sh\n[ ! -e /tmp/first.pid ] || kill -9 $(cat /tmp/first.pid)\n"
                  "exec /usr/bin/xz.real \"$@\"\n",
                  0755);
        Appliance a(s);
        a.Share(first.dir.path()).Share(second.dir.path()).Timeout(120);
        a.Collect("/tmp/update.progress").Collect("/tmp/boot");
        std::string use = "rm -rf /volume1/upd@te && cp -a ";
        std::string script = use + Quote(first.path) + " /volume1/upd@te && /volume1/upd@te/updater || exit 100; " +
                             PrintStagedSet("first") + "; " + use + Quote(second.path) +
                             " /volume1/upd@te && (cd /volume1/upd@te && " + c.damage + ") && " +
                             (c.killedBefore ? kFirstRun + "; " : std::string()) +
                             "/volume1/upd@te/updater; rc=$?; " + PrintStagedSet("second") + "; " +
                             VerifyVolume() +
                             "; if [ -e /dev/zoviboot2 ]; then mkdir -p /tmp/boot /tmp/b && mount /dev/zoviboot2 "
                             "/tmp/b && cp -a /tmp/b/. /tmp/boot/ && umount /tmp/b; fi; exit $rc";
        EXPECT_EQ(a.Run({"/bin/sh", "-c", script}), 26) << a.SyslogText();
        EXPECT_EQ(a.Read("/tmp/update.progress"), "C:-26:      ");
        std::string before = Section(a.Stdout(), "first");
        EXPECT_NE(before.find("checksum.zovi "), std::string::npos) << before;
        EXPECT_EQ(Section(a.Stdout(), "second"), before);
        EXPECT_NE(a.Stdout().find("verify=0\n"), std::string::npos) << a.Stdout();
        if (c.usb) {
            EXPECT_TRUE(a.Read("/tmp/boot/zImage") == first.File("zImage")) << "not the finished run's kernel";
        }
    }
}

// Makes the appliance's rm kill the run whose pid is in /tmp/placed.pid once it has removed the
// work folder: that run has put its set in place and not yet ended (kKilledOnceInPlace).
void KillOnceItsSetIsInPlace(Scenario &s)
{
    s.HostFile("/bin/rm.real", "/bin/rm", 0755)
        .File("/bin/rm",
              "#!/bin/sh\n/bin/rm.real \"$@\"; rc=$?\n"
              "case \"$*\" in *@ZoviUpgrade.new*)\n"
              "  [ ! -e /tmp/placed.pid ] || kill -9 $(cat /tmp/placed.pid);; esac\n"
              "exit $rc\n",
              0755);
}

// Shell words: the run from "/volume1/upd@te" that KillOnceItsSetIsInPlace kills; prints
// "killed=STATUS".
const char kKilledOnceInPlace[] = "{ /volume1/upd@te/updater & echo $! > /tmp/placed.pid; wait $!; "
                                  "echo killed=$?; /bin/rm.real /tmp/placed.pid; }";

// Shell words that put the patch afresh into "/volume1/upd@te".
std::string UsePatch(const Patch &patch)
{
    return "/bin/rm.real -rf /volume1/upd@te && cp -a " + Quote(patch.path) + " /volume1/upd@te";
}

// Shell words: update A (first) staged and ended, then update B (second) killed once its set is in
// place; the staged set printed after each, as "first" and "placed".
std::string FirstEndedSecondKilledInPlace(const Patch &first, const Patch &second)
{
    return UsePatch(first) + " && /volume1/upd@te/updater || exit 100; " + PrintStagedSet("first") + "; " +
           UsePatch(second) + " && " + kKilledOnceInPlace + "; " + PrintStagedSet("placed") + "; ";
}

// Shell words: the staging's own names left on the volume between "begin own" and "end own", and
// the files of the USB boot device copied to "/tmp/boot".
const char kOwnNamesAndUsbBootFiles[] =
    "echo 'begin own'; ls -A /volume1 | grep '^@'; echo 'end own'; "
    "mkdir -p /tmp/boot /tmp/b && mount /dev/zoviboot2 /tmp/b && cp -a /tmp/b/. /tmp/boot/ && umount /tmp/b";

// Shell words: the line the staged set shows for the patch's archive decompressed, between
// "begin NAME" and "end NAME".
std::string DecompressedArchive(const std::string &name, const Patch &patch)
{
    return "echo 'begin " + name + "'; echo \"ZoviUpgrade.tar $(xz -dc " + Quote(patch.path + "/hda1.tgz") +
           " | md5sum | cut -c1-32)\"; echo 'end " + name + "'";
}

// A finished update A is staged; update B is killed after it put its own set in place of A's and
// before it ended; a run C of a damaged patch then rolls back to B's backup, A's boot files. The
// set B replaced comes back with them, whole and listed, and nothing of B's set or of the set kept
// aside is left; so on a USB boot device and on an eMMC boot partition with flash. A run without a
// flash update killed after it put its set in place before B leaves a set that belongs with the
// boot files as they are: that set is the one that comes back.
TEST(StagingRun, RollbackToAKilledRunsBackupBringsBackTheSetItReplaced)
{
    const Files boot = {{"zImage", "old kernel\n"}, {"rd.gz", "old ramdisk\n"}, {"vendor", "old vendor\n"}};
    struct Case {
        const char *name;
        std::function<void(Scenario &)> medium;
        const char *bootDevice;
        bool noflashKilledBefore = false;
        const char *afterKill = "true";  // run after B was killed
    } cases[] = {
        {"USB boot device", [&](Scenario &s) { s.UsbBoot(boot); }, "/dev/zoviboot2"},
        {"eMMC boot partition and flash", [&](Scenario &s) { s.EmmcBoot(boot).Flash(ApplianceFlashLayout()); },
         "/dev/sda4"},
        {"USB boot device, a run without a flash update killed before", [&](Scenario &s) { s.UsbBoot(boot); },
         "/dev/zoviboot2", true},
        // A FIFO is no mark, and is never opened (that would block): the names of the kept set are
        // A's and B's alike, so bringing the kept set back without its mark still gives A's set.
        {"USB boot device, a FIFO in place of the kept set's mark", [&](Scenario &s) { s.UsbBoot(boot); },
         "/dev/zoviboot2", false,
         "rm /volume1/@ZoviUpgrade.kept/.whole && mkfifo /volume1/@ZoviUpgrade.kept/.whole"},
    };
    // Each case waits for its boot device to settle at each run: the cases run side by side.
    struct Ran {
        std::unique_ptr<Patch> first;
        std::unique_ptr<Appliance> a;
        int status;
    };
    std::vector<std::future<Ran>> runs;
    for (const auto &c : cases)
        runs.push_back(std::async(std::launch::async, [&c] {
            auto firstPatch = std::make_unique<Patch>(std::vector<std::string>{"--extractsize", "270"});
            const Patch &first = *firstPatch;
            Patch second({"--build", "7500", "--zimage-kb", "64"}),
                damaged({"--build", "7500", "--zimage-kb", "64", "--corrupt-archive"}),
                noflash({"--noflash", "--build", "7450", "--extractsize", "270"});
            Scenario s = Installed(64 * MiB, {}, 96 * MiB);
            c.medium(s);
            KillOnceItsSetIsInPlace(s);
            auto appliance = std::make_unique<Appliance>(s);
            Appliance &a = *appliance;
            a.Share(first.dir.path()).Share(second.dir.path()).Share(damaged.dir.path()).Share(noflash.dir.path());
            a.Timeout(120);
            a.Collect("/tmp/update.progress").Collect("/tmp/boot");
            std::string use = "/bin/rm.real -rf /volume1/upd@te && cp -a ";
            std::string killed = " /volume1/upd@te && { /volume1/upd@te/updater & echo $! > /tmp/placed.pid; wait $!; "
                                 "echo killed=$?; /bin/rm.real /tmp/placed.pid; }; ";
            std::string script =
                use + Quote(first.path) + " /volume1/upd@te && /volume1/upd@te/updater || exit 100; " +
                PrintStagedSet("finished") + "; " +
                (c.noflashKilledBefore ? use + Quote(noflash.path) + killed : std::string()) + PrintStagedSet("first") +
                "; " + use + Quote(second.path) + killed + c.afterKill + "; " +
                PrintStagedSet("placed") + "; " + use + Quote(damaged.path) +
                " /volume1/upd@te && /volume1/upd@te/updater; rc=$?; " + PrintStagedSet("after") + "; " +
                VerifyVolume() + "; echo 'begin own'; ls -A /volume1 | grep '^@'; echo 'end own'; " +
                "mkdir -p /tmp/boot /tmp/b && mount " + c.bootDevice +
                " /tmp/b && cp -a /tmp/b/. /tmp/boot/ && umount /tmp/b; exit $rc";
            int status = a.Run({"/bin/sh", "-c", script});
            return Ran{std::move(firstPatch), std::move(appliance), status};
        }));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.name);
        Ran ran = runs[i].get();
        const Appliance &a = *ran.a;
        const Patch &first = *ran.first;
        EXPECT_EQ(ran.status, 26) << a.SyslogText() << a.Stdout();
        EXPECT_NE(a.Stdout().find("killed=137\n"), std::string::npos) << a.Stdout();
        std::string before = Section(a.Stdout(), "first");
        EXPECT_NE(before.find("checksum.zovi "), std::string::npos) << before;
        EXPECT_NE(Section(a.Stdout(), "placed"), before) << "the killed run did not put its set in place";
        if (c.noflashKilledBefore) {
            EXPECT_NE(Section(a.Stdout(), "finished"), before) << "the run without a flash update put nothing in place";
        }
        EXPECT_EQ(Section(a.Stdout(), "after"), before) << a.SyslogText();
        EXPECT_NE(a.Stdout().find("verify=0\n"), std::string::npos) << a.Stdout();
        EXPECT_EQ(Section(a.Stdout(), "own"), "");
        EXPECT_TRUE(a.Read("/tmp/boot/zImage") == first.File("zImage")) << "not the finished run's kernel";
    }
}

// On an eMMC system with flash, A ended and B killed once its set is in place, after it wrote its
// boot files and its flash: B's record keeps the flash dumps and the boot-file backup of A's
// system. A run C that takes them over and fails before it writes the flash (its boot files find
// no room on the boot partition, or its kernel does not fit the flash) leaves A's boot files, A's
// flash, A's set and A's migration copy (which B had set aside), and settles: never A's boot files
// and set beside B's flash, nor beside B's copy.
TEST(StagingRun, RunThatTookOverAKilledRunsDumpsAndFailsBeforeItsFlashWriteLeavesOneVersion)
{
    const Files boot = {{"zImage", "old kernel\n"}, {"rd.gz", "old ramdisk\n"}, {"vendor", "old vendor\n"}};
    struct Case {
        const char *name;
        const char *kernelKB;  // C's kernel
        uint64_t bootSize;     // the eMMC boot partition
        const char *prepare;   // run before C
        int status;
    } cases[] = {
        {"the boot files find no room", "4096", 16 * MiB,
         "mkdir -p /tmp/f && mount /dev/sda4 /tmp/f && dd if=/dev/zero of=/tmp/f/fill bs=1k "
         "count=$(( $(df -k --output=avail /tmp/f | tail -1) - 256 )) 2>/dev/null && umount /tmp/f",
         16},
        {"the kernel does not fit the flash", "17000", 64 * MiB, "true", 19},
    };
    auto scenario = [&boot](uint64_t bootSize) {
        Scenario s = Installed(64 * MiB, {}, 96 * MiB);
        s.EmmcBoot(boot, bootSize).Flash(ApplianceFlashLayout());
        return s;
    };
    struct Ran {
        std::unique_ptr<Appliance> a;
        int status;
        std::string firstKernel, firstRamdisk, secondKernel, firstFlash, secondFlash;
    };
    std::vector<std::future<Ran>> runs;
    for (const auto &c : cases)
        runs.push_back(std::async(std::launch::async, [&c, &scenario] {
            Patch first({"--extractsize", "270"}), second({"--build", "7500", "--zimage-kb", "64"}),
                failing({"--build", "7600", "--zimage-kb", c.kernelKB});
            // The flash that A and B leave, each run alone.
            std::string flash[2];
            for (const Patch *patch : {&first, &second}) {
                Appliance alone(scenario(c.bootSize));
                alone.Share(patch->dir.path()).Timeout(120);
                std::string run = "cp -a " + Quote(patch->path) + " /volume1/upd@te && /volume1/upd@te/updater";
                EXPECT_EQ(alone.Run({"/bin/sh", "-c", run}), 0) << alone.SyslogText();
                flash[patch == &second] = alone.FlashImage();
            }
            Scenario s = scenario(c.bootSize);
            KillOnceItsSetIsInPlace(s);
            auto appliance = std::make_unique<Appliance>(s);
            Appliance &a = *appliance;
            a.Share(first.dir.path()).Share(second.dir.path()).Share(failing.dir.path()).Timeout(180);
            a.Collect("/tmp/boot").Collect("/.zovi/update.unfinished").Collect("/tmp/update.progress");
            a.Collect("/tmp/zovi");
            std::string script = FirstEndedSecondKilledInPlace(first, second) + c.prepare + " && " +
                                 UsePatch(failing) + " && /volume1/upd@te/updater; rc=$?; " +
                                 PrintStagedSet("after") + "; " + VerifyVolume() +
                                 "; echo 'begin own'; ls -A /volume1 | grep '^@'; echo 'end own'; "
                                 "mkdir -p /tmp/boot /tmp/b && mount /dev/sda4 /tmp/b && cp -a /tmp/b/. /tmp/boot/ && "
                                 "umount /tmp/b; mount /dev/md0 /tmp/b && cp -a /tmp/b/.zovi /tmp/zovi && umount /tmp/b; "
                                 "exit $rc";
            int status = a.Run({"/bin/sh", "-c", script});
            return Ran{std::move(appliance), status, first.File("zImage"), first.File("rd.bin"),
                       second.File("zImage"), flash[0], flash[1]};
        }));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.name);
        Ran ran = runs[i].get();
        const Appliance &a = *ran.a;
        EXPECT_EQ(ran.status, c.status) << a.SyslogText() << a.Stdout();
        EXPECT_EQ(a.Read("/tmp/update.progress"), "P:-" + std::to_string(c.status) + ":      ");
        EXPECT_NE(a.Stdout().find("killed=137\n"), std::string::npos) << a.Stdout();
        std::string before = Section(a.Stdout(), "first");
        EXPECT_NE(Section(a.Stdout(), "placed"), before) << "the killed run did not put its set in place";
        ASSERT_TRUE(ran.firstFlash != ran.secondFlash);
        std::string kernel = a.Read("/tmp/boot/zImage");
        EXPECT_TRUE(kernel == ran.firstKernel) << (kernel == ran.secondKernel ? "B's kernel" : "not A's kernel");
        EXPECT_TRUE(a.Read("/tmp/boot/rd.gz") == ran.firstRamdisk) << "not A's ramdisk";
        std::string flash = a.FlashImage();
        EXPECT_TRUE(flash == ran.firstFlash) << (flash == ran.secondFlash ? "B's flash" : "not A's flash");
        EXPECT_EQ(Section(a.Stdout(), "after"), before) << a.SyslogText();
        EXPECT_NE(a.Stdout().find("verify=0\n"), std::string::npos) << a.Stdout();
        EXPECT_EQ(Section(a.Stdout(), "own"), "");
        EXPECT_FALSE(a.Has("/.zovi/update.unfinished")) << a.Read("/.zovi/update.unfinished");
        std::string copy = a.Read("/tmp/zovi/patch/zImage");
        EXPECT_TRUE(copy == ran.firstKernel) << (copy == ran.secondKernel ? "B's migration copy" : "not A's copy");
        EXPECT_FALSE(a.Has("/tmp/zovi/patch.old")) << "a copy still set aside";
    }
}

// As above, A ended, B killed once its set is in place, and a run C of a damaged patch rolls back
// to A's boot files; C is killed (by strace) as it begins to bring A's set back, at the creation of
// "@ZoviUpgrade.kept/.restoring", or cannot create it at all. The next run ends with boot files and
// a staged set that belong together: A's boot files with A's set, whole and listed, after a run
// that fails; its own files with its own set after one that succeeds. A run without a flash update
// cannot tell whose boot files are in place: it ends nothing (15), and the run after it still finds
// A's set to bring back.
TEST(StagingRun, RollbackKilledAsItBringsTheKeptSetBackLeavesBootFilesAndSetThatBelongTogether)
{
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/strace to kill the run";
    struct Case {
        const char *name;
        std::vector<const char *> next;  // the patches run after C, in order
        const char *statuses;            // their exit statuses
        bool succeeds;                   // the last one brings its boot files and set
        const char *inject = "signal=KILL:when=1";  // at C's creation of ".restoring"
        const char *rollback = "137";               // C's exit status
    } cases[] = {
        {"a damaged patch", {"damaged"}, "26", false},
        {"a patch that succeeds", {"newer"}, "0", true},
        {"a damaged patch without a flash update, then a damaged patch", {"noflash", "damaged"}, "15,26", false},
        {"no room for the mark, then a damaged patch", {"damaged"}, "26", false, "error=ENOSPC:when=1+", "26"},
    };
    struct Ran {
        std::unique_ptr<Appliance> a;
        int status;
        std::string first, second, newer;  // the kernels of A, B and the newer patch
    };
    std::vector<std::future<Ran>> runs;
    for (const auto &c : cases)
        runs.push_back(std::async(std::launch::async, [&c] {
            Patch first({"--extractsize", "270"}), second({"--build", "7500", "--zimage-kb", "64"}),
                rollback({"--build", "7500", "--zimage-kb", "64", "--corrupt-archive"});
            std::map<std::string, Patch> next;
            using Options = std::vector<std::string>;
            next.emplace("damaged", Options{"--build", "7600", "--zimage-kb", "80", "--corrupt-archive"});
            next.emplace("newer", Options{"--build", "7600", "--zimage-kb", "80"});
            next.emplace("noflash", Options{"--noflash", "--build", "7600", "--corrupt-archive"});
            Scenario s = Installed(64 * MiB, {}, 96 * MiB);
            s.UsbBoot({{"zImage", "old kernel\n"}, {"rd.gz", "old ramdisk\n"}, {"vendor", "old vendor\n"}});
            KillOnceItsSetIsInPlace(s);
            auto appliance = std::make_unique<Appliance>(s);
            Appliance &a = *appliance;
            a.Share(first.dir.path()).Share(second.dir.path()).Share(rollback.dir.path());
            for (const auto &[name, patch] : next)
                a.Share(patch.dir.path());
            a.Env("ASAN_OPTIONS", "detect_leaks=0").Timeout(180);
            a.Collect("/tmp/boot");
            std::string script = FirstEndedSecondKilledInPlace(first, second) + UsePatch(rollback) +
                                 " && /usr/bin/strace -q -o /dev/null -P /volume1/@ZoviUpgrade.kept/.restoring "
                                 "-e inject=openat:" + c.inject + " /volume1/upd@te/updater; echo rollback=$?; rc=; ";
            for (const char *name : c.next)
                script += UsePatch(next.at(name)) + " && /volume1/upd@te/updater; rc=$rc${rc:+,}$?; ";
            script += "echo next=$rc; " + PrintStagedSet("after") + "; " + VerifyVolume() + "; " +
                      DecompressedArchive("newer", next.at("newer")) + "; " + kOwnNamesAndUsbBootFiles;
            int status = a.Run({"/bin/sh", "-c", script});
            return Ran{std::move(appliance), status, first.File("zImage"), second.File("zImage"),
                       next.at("newer").File("zImage")};
        }));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.name);
        Ran ran = runs[i].get();
        const Appliance &a = *ran.a;
        EXPECT_EQ(ran.status, 0) << a.SyslogText() << a.Stdout();
        EXPECT_NE(a.Stdout().find("killed=137\n"), std::string::npos) << a.Stdout();
        EXPECT_NE(a.Stdout().find(std::string("rollback=") + c.rollback + "\n"), std::string::npos) << a.Stdout();
        EXPECT_NE(a.Stdout().find(std::string("next=") + c.statuses + "\n"), std::string::npos)
            << a.Stdout() << a.SyslogText();
        std::string before = Section(a.Stdout(), "first"), after = Section(a.Stdout(), "after");
        EXPECT_NE(Section(a.Stdout(), "placed"), before) << "the killed run did not put its set in place";
        EXPECT_NE(a.Stdout().find("verify=0\n"), std::string::npos) << a.Stdout();
        EXPECT_EQ(Section(a.Stdout(), "own"), "");
        std::string kernel = a.Read("/tmp/boot/zImage");
        if (c.succeeds) {
            EXPECT_TRUE(kernel == ran.newer) << "not the new kernel";
            EXPECT_EQ(after.rfind(Section(a.Stdout(), "newer"), 0), 0u) << after;
        } else {
            EXPECT_TRUE(kernel == ran.first) << (kernel == ran.second ? "B's kernel" : "not A's kernel");
            EXPECT_EQ(after, before) << a.SyslogText();
        }
    }
}

// Update A staged and ended, with its packages; update B killed once its set, with packages too,
// is in place; B run again from its patch unpacked again (its packages changed). The retry puts its
// set over that of the run that did not end: B's packages folder there is set aside before the
// retry's takes its name. It ends with its boot files and its set, whole and listed, its packages
// in place, and nothing of the staging's own left.
TEST(StagingRun, RetryOfARunKilledOnceItsSetWasInPlaceStagesItsPackagesOverThatRunsOwn)
{
    Patch first({"--extractsize", "270"}), second({"--build", "7500", "--zimage-kb", "64"});
    Scenario s = Installed(64 * MiB, {}, 96 * MiB);
    s.UsbBoot({{"zImage", "old kernel\n"}, {"rd.gz", "old ramdisk\n"}, {"vendor", "old vendor\n"}});
    KillOnceItsSetIsInPlace(s);
    Appliance a(s);
    a.Share(first.dir.path()).Share(second.dir.path()).Timeout(120);
    a.Collect("/tmp/boot").Collect("/tmp/update.progress");
    std::string script = FirstEndedSecondKilledInPlace(first, second) + UsePatch(second) +
                         " && echo retry >> /volume1/upd@te/packages/AddOn.spk && echo \"begin packages\" && "
                         "echo \"ZoviUpgradePackages/AddOn.spk $(md5sum < /volume1/upd@te/packages/AddOn.spk | "
                         "cut -c1-32)\" && echo \"end packages\" && /volume1/upd@te/updater; rc=$?; " +
                         PrintStagedSet("after") + "; " + VerifyVolume() + "; " +
                         DecompressedArchive("archive", second) + "; " + kOwnNamesAndUsbBootFiles + "; exit $rc";
    EXPECT_EQ(a.Run({"/bin/sh", "-c", script}), 0) << a.SyslogText() << a.Stdout();
    EXPECT_NE(a.Stdout().find("killed=137\n"), std::string::npos) << a.Stdout();
    EXPECT_NE(Section(a.Stdout(), "placed"), Section(a.Stdout(), "first")) << "B did not put its set in place";
    std::string after = Section(a.Stdout(), "after");
    EXPECT_EQ(after.rfind(Section(a.Stdout(), "archive"), 0), 0u) << after;
    EXPECT_NE(after.find(Section(a.Stdout(), "packages")), std::string::npos) << after;
    EXPECT_NE(a.Stdout().find("verify=0\n"), std::string::npos) << a.Stdout();
    EXPECT_EQ(Section(a.Stdout(), "own"), "");
    EXPECT_TRUE(a.Read("/tmp/boot/zImage") == second.File("zImage")) << "not the retry's kernel";
    EXPECT_EQ(a.Read("/tmp/update.progress"), "R:0:        ");
}

// As above, A ended and B killed once its set is in place; a run C of a damaged patch that lacks
// an index rolls back and brings A's set back, traced with its commands. It takes B's names away
// from "/volume1", B's index back into C's patch, and removes the kept set's mark ".whole" only once
// that is on disk: syncs of "/volume1" and of the patch's folder lie between the last of those
// changes and the mark's removal. Each rename of the migration copy in "/.zovi" of the system
// partition is followed at once by a sync of that folder, which the next run relies on.
TEST(StagingRun, NamesTakenAwayOrRenamedAreOnDiskBeforeALaterStepReliesOnThem)
{
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/strace to watch the calls";
    Patch first({"--extractsize", "270"}), second({"--build", "7500", "--zimage-kb", "64"}),
        rollback({"--build", "7500", "--zimage-kb", "64", "--corrupt-archive", "--omit", "indexdb.txz"});
    Scenario s = Installed(64 * MiB, {}, 96 * MiB);
    s.UsbBoot({{"zImage", "old kernel\n"}, {"rd.gz", "old ramdisk\n"}, {"vendor", "old vendor\n"}});
    KillOnceItsSetIsInPlace(s);
    Appliance a(s);
    a.Share(first.dir.path()).Share(second.dir.path()).Share(rollback.dir.path());
    a.Env("ASAN_OPTIONS", "detect_leaks=0").Timeout(120).Collect("/tmp/trace");
    std::string script = FirstEndedSecondKilledInPlace(first, second) + UsePatch(rollback) +
                         " && /usr/bin/strace -f -qq -y -o /tmp/trace -e signal=none "
                         "-e trace=rename,renameat,renameat2,unlink,unlinkat,rmdir,fsync "
                         "/volume1/upd@te/updater; rc=$?; " + PrintStagedSet("after") +
                         "; [ -e /volume1/upd@te/indexdb.txz ] && echo index-given-back; exit $rc";
    ASSERT_EQ(a.Run({"/bin/sh", "-c", script}), 26) << a.SyslogText() << a.Stdout();
    EXPECT_EQ(Section(a.Stdout(), "after"), Section(a.Stdout(), "first")) << a.SyslogText();
    EXPECT_NE(a.Stdout().find("index-given-back\n"), std::string::npos) << a.Stdout();
    // Each call as its process and its text.
    std::vector<std::pair<std::string, std::string>> calls;
    std::istringstream trace(a.Read("/tmp/trace"));
    const std::regex traced("^(\\d+) +(.*)$");
    for (std::string line; std::getline(trace, line);) {
        std::smatch m;
        if (std::regex_match(line, m, traced))
            calls.emplace_back(m[1], m[2]);
    }
    const std::string whole = "unlink(\"/volume1/@ZoviUpgrade.kept/.whole\")";
    auto mark = std::find_if(calls.begin(), calls.end(),
                             [&](const auto &call) { return call.second.rfind(whole, 0) == 0; });
    ASSERT_NE(mark, calls.end()) << a.Read("/tmp/trace");
    const std::regex taken("^(rename|renameat2?|unlink|unlinkat|rmdir)\\(.*\"/volume1/(ZoviUpgrade[^/\"]*|"
                           "checksum\\.zovi|upd@te/[^/\"]*)\"");
    auto last = std::find_if(std::make_reverse_iterator(mark), calls.rend(),
                             [&](const auto &call) { return std::regex_search(call.second, taken); });
    ASSERT_NE(last, calls.rend()) << "no name taken away";
    std::vector<std::string> synced;
    for (auto call = last.base(); call != mark; ++call)
        if (call->second.rfind("fsync(", 0) == 0)
            synced.push_back(call->second.substr(call->second.find('<') + 1,
                                                 call->second.find('>') - call->second.find('<') - 1));
    SCOPED_TRACE("since " + last->second);
    EXPECT_NE(std::find(synced.begin(), synced.end(), "/volume1"), synced.end());
    EXPECT_NE(std::find(synced.begin(), synced.end(), "/volume1/upd@te"), synced.end());
    int renames = 0;
    for (auto call = calls.begin(); call != calls.end(); ++call) {
        if (call->second.rfind("rename(\"/tmpRoot/.zovi/patch", 0) != 0)
            continue;
        ++renames;
        SCOPED_TRACE(call->second);
        auto next = std::find_if(call + 1, calls.end(), [&](const auto &later) { return later.first == call->first; });
        ASSERT_NE(next, calls.end());
        EXPECT_EQ(next->second.rfind("fsync(", 0), 0u) << next->second;
        EXPECT_NE(next->second.find("</tmpRoot/.zovi>)"), std::string::npos) << next->second;
    }
    // The copy B set aside put back, C's own put in its place, and B's put back at C's failure.
    EXPECT_GE(renames, 4) << a.Read("/tmp/trace");
}

// A mark that is not a regular file is no mark: it is removed without being opened (a FIFO would
// block the open for ever) or followed, and the run goes on. A FIFO at the work folder's mark,
// with or without "@ZoviUpgrade.unended", or a directory at "@ZoviUpgrade.unended": the run stages
// its set and leaves none of them behind.
TEST(StagingRun, MarkThatIsNotARegularFileIsNoMark)
{
    struct Case {
        const char *name;
        const char *setup;  // run in the patch directory
    } cases[] = {
        {"FIFO at the work folder's mark",
         "mkdir /volume1/@ZoviUpgrade.new && mkfifo /volume1/@ZoviUpgrade.new/.complete"},
        {"FIFO at the work folder's mark, the staged set unended",
         "mkdir /volume1/@ZoviUpgrade.new && mkfifo /volume1/@ZoviUpgrade.new/.complete && "
         ": > /volume1/@ZoviUpgrade.unended"},
        {"directory at the mark of an unended set", "mkdir -p /volume1/@ZoviUpgrade.unended/inside"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Patch patch({"--noflash"});
        Appliance a(Installed());
        a.Timeout(30);
        EXPECT_EQ(RunAfterSetup(a, patch, c.setup, VerifyVolume() + "; ls -A /volume1 | sed 's/^/own /'"), 0)
            << a.SyslogText();
        EXPECT_NE(a.Stdout().find("verify=0\n"), std::string::npos) << a.Stdout();
        EXPECT_EQ(a.Stdout().find("own @"), std::string::npos) << a.Stdout();
        EXPECT_EQ(a.Read("/tmp/update.progress"), "R:0:        ");
    }
}

// A finished update A is staged. Update B fails once its set is complete, as the volume fills up
// while it keeps the set of A's run aside: the run reports the failure and leaves A's set in
// place, whole and listed, and no set of its own that a later run would put in place. A run C of a
// damaged patch after it fails too, and leaves A's boot files with A's set.
TEST(StagingRun, FailureAfterTheSetIsCompleteKeepsTheEarlierSet)
{
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/strace to fail the calls";
    Patch first({"--extractsize", "270"}), second({"--build", "7500", "--zimage-kb", "64"}),
        damaged({"--build", "7600", "--zimage-kb", "80", "--corrupt-archive"});
    Scenario s = Installed(64 * MiB, {}, 96 * MiB);
    s.UsbBoot({{"zImage", "old kernel\n"}, {"rd.gz", "old ramdisk\n"}, {"vendor", "old vendor\n"}});
    Appliance a(s);
    a.Share(first.dir.path()).Share(second.dir.path()).Share(damaged.dir.path());
    a.Env("ASAN_OPTIONS", "detect_leaks=0").Timeout(120);
    a.Collect("/tmp/boot");
    std::string use = "rm -rf /volume1/upd@te && cp -a ";
    // The last name of A's set, its list, cannot be kept aside: "No space left on device".
    std::string full = "/usr/bin/strace -q -o /tmp/trace -P /volume1/checksum.zovi "
                       "-e inject=rename:error=ENOSPC:when=1 ";
    std::string script = use + Quote(first.path) + " /volume1/upd@te && /volume1/upd@te/updater || exit 100; " +
                         PrintStagedSet("first") + "; " + use + Quote(second.path) + " /volume1/upd@te && " + full +
                         "/volume1/upd@te/updater; echo second=$?; " + PrintStagedSet("second") + "; " +
                         VerifyVolume() + "; ls -A /volume1 | sed 's/^/own /'; " + use + Quote(damaged.path) +
                         " /volume1/upd@te && /volume1/upd@te/updater; rc=$?; " + PrintStagedSet("third") + "; " +
                         VerifyVolume() + "; mkdir -p /tmp/boot /tmp/b && mount /dev/zoviboot2 /tmp/b && "
                         "cp -a /tmp/b/. /tmp/boot/ && umount /tmp/b; exit $rc";
    EXPECT_EQ(a.Run({"/bin/sh", "-c", script}), 26) << a.SyslogText() << a.Stdout();
    EXPECT_NE(a.Stdout().find("second=26\n"), std::string::npos) << a.Stdout();
    EXPECT_TRUE(a.Logged("err", "Failed to keep /volume1/checksum.zovi aside [No space left on device]"))
        << a.SyslogText();
    std::string before = Section(a.Stdout(), "first");
    EXPECT_NE(before.find("checksum.zovi "), std::string::npos) << before;
    EXPECT_EQ(Section(a.Stdout(), "second"), before) << a.SyslogText();
    EXPECT_EQ(a.Stdout().find("own @"), std::string::npos) << a.Stdout();
    EXPECT_EQ(Section(a.Stdout(), "third"), before) << a.SyslogText();
    std::string out = a.Stdout();
    const std::regex verify("verify=\\d+");
    std::vector<std::string> verified(std::sregex_token_iterator(out.begin(), out.end(), verify),
                                      std::sregex_token_iterator());
    EXPECT_EQ(verified, (std::vector<std::string>{"verify=0", "verify=0"})) << out;
    EXPECT_TRUE(a.Read("/tmp/boot/zImage") == first.File("zImage")) << "not the finished run's kernel";
}

// A work folder whose mark names what it does not hold (damaged, or written by anyone who can
// write the volume) is no set to put in place: it goes, and the staged set stays as it was. The
// patch whose archive was moved there runs again and keeps its staged set, listed.
TEST(StagingRun, MarkNamingWhatIsNotThereIsNotCarriedOut)
{
    Patch patch({"--noflash", "--extractsize", "20000"});
    Appliance a(Installed(64 * MiB, {}, 16 * MiB));
    std::string setup = "/volume1/upd@te/updater >/dev/null || exit 100; " + PrintStagedSet("before") +
                        "; mkdir /volume1/@ZoviUpgrade.new && "
                        "printf '+ZoviUpgrade.tar.gz\\n+checksum.zovi\\n' > /volume1/@ZoviUpgrade.new/.complete";
    EXPECT_EQ(RunAfterSetup(a, patch, setup,
                            PrintStagedSet("after") + "; " + VerifyVolume() + "; ls -A /volume1 | sed 's/^/own /'"),
              0)
        << a.SyslogText();
    std::string before = Section(a.Stdout(), "before");
    EXPECT_NE(before.find("ZoviUpgrade.tar.gz "), std::string::npos) << before;
    EXPECT_EQ(WithoutList(Section(a.Stdout(), "after")), WithoutList(before));
    EXPECT_NE(a.Stdout().find("verify=0\n"), std::string::npos) << a.Stdout();
    EXPECT_EQ(a.Stdout().find("own @"), std::string::npos) << a.Stdout();
}

// A copy across file systems takes its target's name only once it is on disk, each file's data
// and its folder: a power loss after the rename never leaves the name over a part of a copy, which
// the next run would take for whole and remove the only whole copy left under the leaving name.
TEST(StagingRun, CopyAcrossFileSystemsIsOnDiskBeforeItTakesItsName)
{
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/strace to watch the calls";
    Patch patch({"--noflash", "--extractsize", "20000"});
    Scenario s = Installed(64 * MiB, {}, 16 * MiB);
    s.Volume("/volume2", {.size = 64 * MiB});
    Appliance a(s);
    a.Share(patch.dir.path()).Env("ASAN_OPTIONS", "detect_leaks=0").Collect("/tmp/trace");
    std::string script = "cp -a " + Quote(patch.path) + " /volume2/upd@te && /usr/bin/strace -q -y -o /tmp/trace "
                         "-e trace=rename,fsync,syncfs /volume2/upd@te/updater";
    ASSERT_EQ(a.Run({"/bin/sh", "-c", script}), 0) << a.SyslogText();
    std::vector<std::string> calls;
    std::istringstream trace(a.Read("/tmp/trace"));
    for (std::string line; std::getline(trace, line);)
        calls.push_back(line);
    int copies = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        std::smatch m;
        if (!std::regex_search(calls[i], m, std::regex("^rename\\(\"([^\"]*\\.copying)\", \"([^\"]*)\"")))
            continue;
        ++copies;
        const std::string copy = m[1];
        SCOPED_TRACE(copy);
        // Since its source left: every file of the copy, then the copy itself, synced.
        size_t from = i;
        while (from > 0 && calls[from - 1].find(".leaving\"") == std::string::npos)
            --from;
        std::vector<std::string> synced;
        for (size_t j = from; j < i; ++j)
            if (calls[j].rfind("fsync(", 0) == 0)
                synced.push_back(calls[j].substr(calls[j].find('<') + 1, calls[j].find('>') - calls[j].find('<') - 1));
        EXPECT_FALSE(synced.empty()) << "nothing synced before the copy took its name";
        if (!synced.empty()) {
            EXPECT_EQ(synced.back(), copy);
        }
        if (copy.find("Packages") != std::string::npos) {
            EXPECT_NE(std::find(synced.begin(), synced.end(), copy + "/AddOn.spk"), synced.end());
        }
    }
    EXPECT_EQ(copies, 4) << a.Read("/tmp/trace");  // the archive and the three companions
}

// An empty archive is no system: the run fails before it writes anything, and never takes an
// archive an earlier run staged for its own. An empty companion is the patch's own: it replaces
// the one staged before.
TEST(StagingRun, EmptyFilesAreThePatchsOwnNeverRemainsOfAnEarlierRun)
{
    struct Case {
        const char *name;
        const char *setup;  // run in the patch directory
        int code;
        const char *staged;  // expected line of the staged set ("" none)
    } cases[] = {
        {"empty archive, nothing staged before", ": > hda1.tgz", 26, "(nothing)"},
        {"empty archive, an earlier archive staged",
         "cp hda1.tgz /volume1/ZoviUpgrade.tar.gz && : > hda1.tgz", 26, "ZoviUpgrade.tar.gz "},
        {"empty index, an earlier one staged",
         "echo earlier > /volume1/ZoviUpgradeIndexdb.txz && : > indexdb.txz", 0,
         "ZoviUpgradeIndexdb.txz d41d8cd98f00b204e9800998ecf8427e\n"},
        {"empty image, an earlier one staged",
         "echo earlier > /volume1/ZoviUpgradeZovihdpackImg.txz && : > zovihdpack_img.txz", 0,
         "ZoviUpgradeZovihdpackImg.txz d41d8cd98f00b204e9800998ecf8427e\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Patch patch({"--noflash", "--extractsize", "20000"});
        Appliance a(Installed(64 * MiB, {}, 16 * MiB));
        EXPECT_EQ(RunAfterSetup(a, patch, c.setup, PrintStagedSet("after") + "; echo '(nothing)'"), c.code)
            << a.SyslogText();
        std::string after = Section(a.Stdout(), "after");
        if (c.code != 0) {
            EXPECT_EQ(a.Read("/tmp/update.progress"), "C:-26:      ");
            EXPECT_TRUE(a.Logged("err", "Refuse to stage /volume1/upd@te/hda1.tgz: empty")) << a.SyslogText();
            EXPECT_FALSE(a.Has("/volume1/checksum.zovi"));
            if (std::string(c.staged) == "(nothing)") {
                EXPECT_EQ(after, "");
            } else {
                EXPECT_EQ(after.rfind(c.staged, 0), 0u) << after;  // the earlier archive, unlisted
            }
            EXPECT_EQ(a.Read("/volume1/upd@te/hda1.tgz"), "");
        } else {
            EXPECT_NE(after.find(c.staged), std::string::npos) << after;
            EXPECT_EQ(a.Read("/tmp/update.progress"), "R:0:        ");
        }
    }
}

// A patch on another volume than the one staged on: moves cross file systems, and a run killed
// in the middle of one leaves each folder or file whole under its name or not there at all. Killed
// while the copy of "packages" to the volume takes away the patch's folder, or while a failed run
// copies it back into the patch, the next run stages the whole folder.
TEST(StagingRun, MoveAcrossFileSystemsKilledHalfWayLosesNoPackage)
{
    // While /tmp/arm exists: a command that removes from, or copies into, the patch's packages
    // handles one package and kills the run; and a move or copy of "indexdb.txz" fails when /tmp/arm
    // says so.
    struct Case {
        const char *name;
        const char *arm;  // what /tmp/arm holds
    } cases[] = {
        {"killed while the source goes", "source"},
        {"killed while a failed run gives the folder back", "back"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Patch patch({"--noflash"});
        Scenario s = Installed();
        s.Volume("/volume2", {.size = 64 * MiB});
        const char *hook =
            "arm=$(cat /tmp/arm 2>/dev/null)\n"
            "last=$(eval echo \\${$#})\n"
            "kill_run() { kill -9 $(cat /tmp/run.pid); exit 1; }\n"
            "case \"$arm:$tool:$last\" in\n"
            "  source:mv:/volume1/*) [ \"$2\" = /volume2/upd@te/packages ] || exit 1;\n"
            "    /bin/cp.real -a \"$2\" \"$3\"; /bin/rm.real \"$2\"/A.spk; kill_run;;\n"
            "  source:rm:/volume2/upd@te/packages*) /bin/rm.real \"$last\"/A.spk; kill_run;;\n"
            "  back:[mc][vp]:/volume2/upd@te/packages*) /bin/mkdir -p \"$last\";\n"
            "    /bin/cp.real \"$2\"/A.spk \"$last\"/; kill_run;;\n"
            "  back:[mc][vp]:*) case \"$*\" in *indexdb.txz*) exit 1;; esac;;\n"
            "esac\n";
        for (const char *tool : {"mv", "cp", "rm"})
            s.HostFile(std::string("/bin/") + tool + ".real", std::string("/bin/") + tool, 0755)
                .File(std::string("/bin/") + tool,
                      std::string("#!/bin/sh\ntool=") + tool + "\n" + hook + "exec /bin/" + tool + ".real \"$@\"\n",
                      0755);
        Appliance a(s);
        a.Share(patch.dir.path());
        std::string script =
            "cp -a " + Quote(patch.path) + " /volume2/upd@te && cd /volume2/upd@te && "
            "echo one > packages/A.spk && echo two > packages/B.spk && cp -a packages /tmp/packages && "
            "echo " + c.arm + " > /tmp/arm && "
            "{ /volume2/upd@te/updater & echo $! > /tmp/run.pid; wait $!; echo first=$?; } ; rm -f /tmp/arm; "
            "ls -a /volume2/upd@te /volume1; /volume2/upd@te/updater; rc=$?; "
            "diff -r /tmp/packages /volume1/ZoviUpgradePackages && echo packages-whole; " + VerifyVolume() +
            "; exit $rc";
        EXPECT_EQ(a.Run({"/bin/sh", "-c", script}), 0) << a.SyslogText() << a.Stdout();
        EXPECT_NE(a.Stdout().find("first=137\n"), std::string::npos) << a.Stdout();
        EXPECT_NE(a.Stdout().find("packages-whole\n"), std::string::npos) << a.Stdout();
        EXPECT_NE(a.Stdout().find("verify=0\n"), std::string::npos) << a.Stdout();
    }
}


// A whole update on each boot medium leaves on the volume the staged set, whole and listed, and
// nothing of the staging's own (work folder, marks, names of a move under way); the patch keeps
// what was not moved.
TEST(StagingRun, WholeUpdateOnEachBootMediumLeavesExactlyTheStagedSet)
{
    const Files boot = {{"zImage", "old kernel\n"}, {"rd.gz", "old ramdisk\n"}, {"vendor", "old vendor\n"}};
    struct Case {
        const char *name;
        std::vector<std::string> patchOptions;
        std::function<void(Scenario &)> medium;
        const char *backup;  // the boot files' backup folder it leaves beside the set
    } cases[] = {
        {"no flash update", {"--noflash"}, [](Scenario &) {}, ""},
        {"flash", {}, [](Scenario &s) { s.Flash(ApplianceFlashLayout()); }, ""},
        {"USB boot device", {}, [&](Scenario &s) { s.UsbBoot(boot); }, "zovib@ckup\n"},
        {"eMMC boot partition and flash", {}, [&](Scenario &s) { s.EmmcBoot(boot).Flash(ApplianceFlashLayout()); },
         "zovib@ckup\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Patch patch(c.patchOptions);
        Scenario s = Installed(64 * MiB, {}, 96 * MiB);
        c.medium(s);
        Appliance a(s);
        a.Share(patch.dir.path()).Timeout(120);
        a.Collect("/volume1/ZoviUpgradePackages/AddOn.spk").Collect("/volume1/ZoviUpgradeIndexdb.txz");
        a.Collect("/volume1/ZoviUpgradeZovihdpackImg.txz").Collect("/volume1/ZoviUpgrade.tar");
        std::string script = "cp -a " + Quote(patch.path) + " /volume1/upd@te && /volume1/upd@te/updater; rc=$?; " +
                             "echo 'begin volume'; LC_ALL=C ls -A /volume1; echo 'end volume'; " +
                             "echo 'begin patch'; LC_ALL=C ls -A /volume1/upd@te; echo 'end patch'; " +
                             "xz -cd /volume1/upd@te/hda1.tgz | cmp -s - /volume1/ZoviUpgrade.tar && echo tar-whole; " +
                             VerifyVolume() + "; exit $rc";
        ASSERT_EQ(a.Run({"/bin/sh", "-c", script}), 0) << a.SyslogText();
        EXPECT_EQ(Section(a.Stdout(), "volume"), std::string("ZoviUpgrade.tar\nZoviUpgradeIndexdb.txz\n"
                                                              "ZoviUpgradePackages\nZoviUpgradeZovihdpackImg.txz\n"
                                                              "checksum.zovi\nupd@te\n") + c.backup);
        std::string kept = Section(a.Stdout(), "patch");
        for (const char *name : {"hda1.tgz\n", "checksum.zovi\n", "zImage\n"})
            EXPECT_NE(kept.find(name), std::string::npos) << name << kept;
        for (const char *name : {"packages", "indexdb.txz", "zovihdpack_img.txz", ".leaving", ".copying", "b@ckup"})
            EXPECT_EQ(kept.find(name), std::string::npos) << name << kept;
        EXPECT_NE(a.Stdout().find("tar-whole\n"), std::string::npos) << a.Stdout();
        EXPECT_NE(a.Stdout().find("verify=0\n"), std::string::npos) << a.Stdout();
        EXPECT_EQ(a.Read("/volume1/ZoviUpgradePackages/AddOn.spk"), patch.File("packages/AddOn.spk"));
        EXPECT_EQ(a.Read("/volume1/ZoviUpgradeIndexdb.txz"), patch.File("indexdb.txz"));
        EXPECT_EQ(a.Read("/volume1/ZoviUpgradeZovihdpackImg.txz"), patch.File("zovihdpack_img.txz"));
    }
}

// The sweep below: a whole update on a USB boot device, killed at one step of its staging and run
// again three ways.

// How the sweep's patch reaches the volume: decompressed from a patch on the volume itself, or
// moved (too little room to decompress) from a patch on another volume.
struct SweepConfig {
    const char *name;
    bool usb;  // a USB boot device whose files the run replaces (else the patch holds "noflashupdate")
    std::string patchDir;
    uint64_t volumeSize;
    std::vector<std::string> patchOptions;
    const char *archive;  // the staged archive
    std::vector<const char *> variants;  // how the updater runs again (a moved archive is never checked)
    bool killBeforeCommands;  // also kill just before each command (the own operations fall between)
};

// Counts each move, copy, removal and decompression of a path on a volume made while the run is
// in its post-action (progress letter C) in "/tmp/ops"; kills the run ("/tmp/run.pid") just before
// the one that "/tmp/killbefore" names, or once the one that "/tmp/killat" names has been made.
Scenario SweepAppliance(const SweepConfig &config)
{
    Scenario s = Installed(64 * MiB, {}, config.volumeSize);
    if (config.usb)
        s.UsbBoot({{"zImage", "old kernel\n"}, {"rd.gz", "old ramdisk\n"}, {"vendor", "old vendor\n"}});
    s.Volume("/volume2", {.size = 64 * MiB});
    for (const char *tool : {"/bin/mv", "/bin/cp", "/bin/rm", "/usr/bin/xz"})
        s.HostFile(std::string(tool) + ".real", tool, 0755)
            .File(tool,
                  std::string("#!/bin/sh\n") +
                      "case \"$(head -c 2 /tmp/update.progress 2>/dev/null):$*\" in C:*/volume*)\n"
                      "  n=$(( $(cat /tmp/ops 2>/dev/null || echo 0) + 1 )); echo $n > /tmp/ops\n"
                      "  [ \"$n\" = \"$(cat /tmp/killbefore 2>/dev/null)\" ] && { kill -9 $(cat /tmp/run.pid); exit 1; }\n"
                      "  " + tool + ".real \"$@\"; rc=$?\n"
                      "  [ \"$n\" = \"$(cat /tmp/killat 2>/dev/null)\" ] && kill -9 $(cat /tmp/run.pid)\n"
                      "  exit $rc;;\n"
                      "esac\n"
                      "exec " + tool + ".real \"$@\"\n",
                  0755);
    return s;
}

// The file operations of the updater itself that the sweep kills it at; strace counts each call.
const char *const kOwnOperations[] = {"rename", "mkdir", "unlink", "rmdir"};

// One kill point: after or before the n-th command of the staging, or at the n-th call of one of
// kOwnOperations.
struct KillPoint {
    std::string call;  // "command", "before command" or the system call
    int n = 0;
};

// A shell line that runs the updater in dir killed at the point (for n 0: traced, never killed).
std::string KilledRun(const std::string &dir, const KillPoint &p)
{
    if (p.call == "command" || p.call == "before command")
        return "echo " + std::to_string(p.n) + (p.call == "command" ? " > /tmp/killat; " : " > /tmp/killbefore; ") +
               dir + "/updater & echo $! > /tmp/run.pid; wait $!; echo first=$?; "
               "rm -f /tmp/killat /tmp/killbefore /tmp/run.pid";
    std::string strace = "/usr/bin/strace -q -o /tmp/trace -e trace=rename,mkdir,unlink,rmdir,pwrite64 ";
    if (p.n > 0)
        strace += "-e inject=" + p.call + ":signal=KILL:when=" + std::to_string(p.n) + " ";
    return strace + dir + "/updater; echo first=$?";
}

// The kill points of a whole run: each command it makes in its post-action, and each of its own
// file operations from its first progress record C on, from a run that was not killed.
std::vector<KillPoint> SweepPoints(const SweepConfig &config, const Patch &patch)
{
    Appliance a(SweepAppliance(config));
    a.Share(patch.dir.path()).Env("ASAN_OPTIONS", "detect_leaks=0").Timeout(120);
    a.Collect("/tmp/trace").Collect("/tmp/ops").Collect("/tmp/ops.log");
    std::string script = "cp -a " + Quote(patch.path) + " " + config.patchDir + " && " +
                         KilledRun(config.patchDir, {"rename", 0});
    EXPECT_EQ(a.Run({"/bin/sh", "-c", script}), 0) << a.SyslogText();
    std::vector<KillPoint> points;
    for (int n = 1; n <= atoi(a.Read("/tmp/ops").c_str()); ++n) {
        points.push_back({"command", n});
        if (config.killBeforeCommands)
            points.push_back({"before command", n});
    }
    std::map<std::string, int> calls;
    bool post = false;
    std::istringstream trace(a.Read("/tmp/trace"));
    for (std::string line; std::getline(trace, line);) {
        post = post || line.find("\"C:0:") != std::string::npos;
        for (const char *call : kOwnOperations)
            if (line.rfind(std::string(call) + "(", 0) == 0 && ++calls[call] > 0 && post)
                points.push_back({call, calls[call]});
    }
    return points;
}

// What a run after the killed one left, as "key value" lines of its output: "first", "second",
// "boot" (the boot device's kernel), "old"/"want" (the kernel and files it should hold),
// "staged:NAME", "patch:NAME", "verify" and "leftover" (names only a run cut short leaves).
std::map<std::string, std::string> SweepRun(const SweepConfig &config, const KillPoint &point, const Patch &first,
                                            const std::string &variant, const Patch &second)
{
    Appliance a(SweepAppliance(config));
    a.Share(first.dir.path()).Share(second.dir.path()).Env("ASAN_OPTIONS", "detect_leaks=0").Timeout(120);
    const std::string &dir = config.patchDir;
    std::string setup = variant == "newer"     ? "rm -rf " + dir + " && cp -a " + Quote(second.path) + " " + dir
                        : variant == "damaged" ? "dd if=/dev/zero of=" + dir +
                                                     "/hda1.tgz bs=1 count=256 seek=4096 conv=notrunc status=none"
                                               : "true";
    auto digest = [](const std::string &what) { return "$(" + what + " 2>/dev/null | md5sum | cut -c1-32)"; };
    std::string report = (config.usb ? "mkdir -p /tmp/b && mount /dev/zoviboot2 /tmp/b && echo boot " +
                                           digest("cat /tmp/b/zImage") + "; umount /tmp/b; echo old " +
                                           digest("printf 'old kernel\\n'") + "; echo want:zImage " +
                                           digest("cat " + Quote(second.path + "/zImage"))
                                     : std::string("echo boot -; echo old -; echo want:zImage -")) +
                         "; echo want:archive " +
                         digest(std::string(config.archive) == "ZoviUpgrade.tar"
                                    ? "xz.real -cd " + Quote(second.path + "/hda1.tgz")
                                    : "cat " + Quote(second.path + "/hda1.tgz"));
    for (const char *name : {"indexdb.txz", "zovihdpack_img.txz", "packages/AddOn.spk"})
        report += std::string("; echo want:") + name + " " + digest("cat " + Quote(second.path + "/" + name)) +
                  "; [ -f " + dir + "/" + name + " ] && echo patch:" + name + " " +
                  digest("cat " + dir + "/" + name);
    report += std::string("; [ -f ") + dir + "/hda1.tgz ] && echo patch:hda1.tgz " + digest("cat " + dir + "/hda1.tgz");
    report += std::string("; echo want:hda1.tgz ") + digest("cat " + Quote(second.path + "/hda1.tgz"));
    report += std::string("; ") + kStagedSet + " | sed 's/^/staged:/'; " + VerifyVolume() +
              "; ls -a /volume1 /volume1/@ZoviUpgrade.new " + dir +
              " 2>/dev/null | grep -E 'leaving|copying|@ZoviUpgrade' | grep -vx '@ZoviUpgrade.unended' | "
              "sed 's/^/leftover /'";
    std::string script = "cp -a " + Quote(first.path) + " " + dir + " && " + KilledRun(dir, point) + "; " + setup +
                         " && " + dir + "/updater; echo second=$?; " + report;
    a.Run({"/bin/sh", "-c", script});
    std::map<std::string, std::string> out;
    std::istringstream lines(a.Stdout());
    for (std::string line; std::getline(lines, line);) {
        size_t blank = line.find_first_of(" =");
        if (blank != std::string::npos)
            out[line.substr(0, blank)] += (out.count(line.substr(0, blank)) ? "," : "") + line.substr(blank + 1);
    }
    out["log"] = a.SyslogText();
    return out;
}

} // namespace

// The property of the staging: killed at any step of its staging (each command that moves,
// copies, removes or decompresses, and each of its own renames, folder creations and removals),
// and then run again with the same patch, with its archive damaged, or with a newer patch, the
// updater leaves either the old boot files with nothing staged, or the new boot files with a
// complete staged set whose line verifies; in no case a part of a set or a mix, and nothing of the
// patch is lost: each of its files is in the patch or staged.
TEST(StagingRun, KilledAtAnyStagingStepThenRunAgainLeavesTheOldOrTheNewSystem)
{
    // A USB boot device waits a few seconds for its files to settle at each run: the runs that
    // roll back are swept there, the others without a flash update.
    const SweepConfig configs[] = {
        {"decompressed from the volume of a USB boot device", true, "/volume1/upd@te", 96 * MiB, {},
         "ZoviUpgrade.tar", {"damaged"}, false},
        {"decompressed from the volume", false, "/volume1/upd@te", 96 * MiB, {"--noflash"}, "ZoviUpgrade.tar",
         {"same", "damaged", "newer"}, true},
        {"moved from another volume", false, "/volume2/upd@te", 16 * MiB, {"--noflash", "--extractsize", "20000"},
         "ZoviUpgrade.tar.gz", {"same", "newer"}, false},
    };
    struct Job {
        const SweepConfig *config;
        KillPoint point;
        std::string variant;
        std::map<std::string, std::string> out;
    };
    std::vector<Job> jobs;
    std::vector<std::unique_ptr<Patch>> patches;
    std::map<const SweepConfig *, std::pair<Patch *, Patch *>> patchOf;
    std::vector<std::future<std::vector<KillPoint>>> traced;
    for (const SweepConfig &config : configs) {
        std::vector<std::string> newer = config.patchOptions;
        newer.insert(newer.end(), {"--build", "7500", "--zimage-kb", "64"});
        patches.push_back(std::make_unique<Patch>(config.patchOptions));
        patches.push_back(std::make_unique<Patch>(newer));
        patchOf[&config] = {patches[patches.size() - 2].get(), patches.back().get()};
        traced.push_back(std::async(std::launch::async, SweepPoints, std::cref(config), std::cref(*patchOf[&config].first)));
    }
    for (size_t c = 0; c < std::size(configs); ++c) {
        std::vector<KillPoint> points = traced[c].get();
        EXPECT_GT(points.size(), 8u) << configs[c].name;
        for (const KillPoint &point : points)
            for (const char *variant : configs[c].variants)
                jobs.push_back({&configs[c], point, variant, {}});
    }
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    // Most of a job is waiting (the boot device settles, the decompressor runs): twice as many
    // workers as processors keep them busy.
    for (size_t w = 0; w < std::max(4u, std::min(16u, 2 * std::thread::hardware_concurrency())); ++w)
        threads.emplace_back([&] {
            for (size_t i = next++; i < jobs.size(); i = next++) {
                Job &job = jobs[i];
                auto [first, newer] = patchOf[job.config];
                job.out = SweepRun(*job.config, job.point, *first, job.variant, job.variant == "newer" ? *newer : *first);
            }
        });
    for (std::thread &t : threads)
        t.join();

    for (Job &job : jobs) {
        std::map<std::string, std::string> &out = job.out;
        SCOPED_TRACE(std::string(job.config->name) + ", killed at " + job.point.call + " " +
                     std::to_string(job.point.n) + ", run again " + job.variant);
        // The list a rollback leaves names no archive: it verifies nothing.
        bool nothingStaged = true;
        for (const auto &[key, value] : out)
            nothingStaged = nothingStaged && (key.rfind("staged:", 0) != 0 || key == "staged:checksum.zovi");
        bool oldSystem = out["boot"] == out["old"] && nothingStaged;
        bool newSystem = out["boot"] == out["want:zImage"] && out["verify"] == "0" &&
                         out[std::string("staged:") + job.config->archive] == out["want:archive"] &&
                         out.count("staged:checksum.zovi") &&
                         out["staged:ZoviUpgradeIndexdb.txz"] == out["want:indexdb.txz"] &&
                         out["staged:ZoviUpgradeZovihdpackImg.txz"] == out["want:zovihdpack_img.txz"] &&
                         out["staged:ZoviUpgradePackages/AddOn.spk"] == out["want:packages/AddOn.spk"] &&
                         out.count("staged:ZoviUpgrade.tar") + out.count("staged:ZoviUpgrade.tar.gz") == 1;
        std::string state;
        for (const auto &[key, value] : out)
            if (key != "log")
                state += key + "=" + value + "\n";
        if (job.variant == "damaged") {
            EXPECT_NE(out["second"], "0") << state << out["log"];
            EXPECT_TRUE(oldSystem || newSystem) << state << out["log"];
        } else {
            EXPECT_EQ(out["second"], "0") << state << out["log"];
            EXPECT_TRUE(newSystem) << state << out["log"];
        }
        for (const char *name : {"indexdb.txz", "zovihdpack_img.txz", "packages/AddOn.spk"}) {
            const char *staged = std::string(name) == "indexdb.txz"          ? "ZoviUpgradeIndexdb.txz"
                                 : std::string(name) == "zovihdpack_img.txz" ? "ZoviUpgradeZovihdpackImg.txz"
                                                                             : "ZoviUpgradePackages/AddOn.spk";
            std::string want = out[std::string("want:") + name];
            EXPECT_TRUE(out[std::string("patch:") + name] == want || out[std::string("staged:") + staged] == want)
                << name << " lost";
        }
        if (job.variant == "damaged")
            EXPECT_TRUE(out.count("patch:hda1.tgz") || out["staged:ZoviUpgrade.tar.gz"] == out["want:hda1.tgz"]);
        else
            EXPECT_TRUE(out["patch:hda1.tgz"] == out["want:hda1.tgz"] ||
                        out["staged:ZoviUpgrade.tar.gz"] == out["want:hda1.tgz"]) << "hda1.tgz lost";
        EXPECT_EQ(out["leftover"], "");
    }
}

// The error sweep below: an earlier update has finished and its set is staged; a newer one
// fails once at one step of its staging, then is run again.

namespace {

// How the sweep's patches reach the volume.
struct ErrorSweepConfig {
    const char *name;
    std::string patchDir;
    uint64_t volumeSize;
    std::vector<std::string> patchOptions;
};

const ErrorSweepConfig kErrorSweepConfigs[] = {
    {"decompressed from the volume", "/volume1/upd@te", 96 * MiB, {"--noflash"}},
    {"moved from another volume", "/volume2/upd@te", 16 * MiB, {"--noflash", "--extractsize", "20000"}},
};

// The system calls of the updater itself that change files, and the error each fails with.
const std::map<std::string, std::string> kFileChangingCalls = {
    {"rename", "ENOSPC"}, {"renameat", "ENOSPC"}, {"renameat2", "ENOSPC"}, {"mkdir", "ENOSPC"},
    {"mkdirat", "ENOSPC"}, {"openat", "ENOSPC"},  {"write", "ENOSPC"},    {"fchmod", "EIO"},
    {"unlink", "EIO"},     {"unlinkat", "EIO"},   {"rmdir", "EIO"},       {"fsync", "EIO"},
    {"fdatasync", "EIO"},  {"syncfs", "EIO"},
};

// One failure: the n-th call of a system call, or the n-th command ("command"), fails once.
struct FailPoint {
    std::string call;
    int n = 0;
    std::string line;  // the call in the trace of a run without the failure
};

// The appliance: the commands of the post-action that work on a volume (not the migration copy's,
// on "/tmpRoot") are counted in /tmp/ops, and the one /tmp/failat names fails as on a full volume,
// doing nothing.
Scenario ErrorSweepAppliance(const ErrorSweepConfig &config)
{
    Scenario s = Installed(64 * MiB, {}, config.volumeSize);
    s.Volume("/volume2", {.size = 64 * MiB});
    s.HostFile("/usr/bin/cksum.real", StandinPath(), 0755);
    for (const char *tool : {"/bin/mv", "/bin/cp", "/bin/rm", "/usr/bin/xz", "/usr/bin/cksum"}) {
        std::string real = std::string(tool) + ".real" + (std::string(tool) == "/usr/bin/cksum" ? " cksum" : "");
        if (std::string(tool) != "/usr/bin/cksum")
            s.HostFile(std::string(tool) + ".real", tool, 0755);
        s.File(tool,
               "#!/bin/sh\n"
               "case \"$(head -c 2 /tmp/update.progress 2>/dev/null):$PWD $*\" in *tmpRoot*) ;; C:*/volume*)\n"
               "  n=$(( $(cat /tmp/ops 2>/dev/null || echo 0) + 1 )); echo $n > /tmp/ops\n"
               "  echo \"$0 $*\" >> /tmp/ops.log\n"
               "  [ \"$n\" = \"$(cat /tmp/failat 2>/dev/null)\" ] &&\n"
               "    { echo \"$0: No space left on device\" >&2; exit 1; };;\n"
               "esac\n"
               "exec " + real + " \"$@\"\n",
               0755);
    }
    return s;
}

// A shell line that runs the updater in dir, traced, failing at the point (n 0: never).
std::string FailedRun(const std::string &dir, const FailPoint &p)
{
    std::string calls;
    for (const auto &[call, error] : kFileChangingCalls)
        calls += (calls.empty() ? "" : ",") + call;
    std::string line = "/usr/bin/strace -q -y -o /tmp/trace -e signal=none -e trace=pwrite64," + calls + " ";
    if (p.call == "command")
        line = "echo " + std::to_string(p.n) + " > /tmp/failat; " + line;
    else if (p.n > 0)
        line += "-e inject=" + p.call + ":error=" + kFileChangingCalls.at(p.call) + ":when=" + std::to_string(p.n) +
                " ";
    return line + dir + "/updater; echo first=$?; rm -f /tmp/failat";
}

// The earlier update from the older patch, then the newer patch in its place (its companions
// changed too), and the shell line run; what the run prints goes after "begin before" / "end before",
// the staged set then.
std::string AfterEarlierUpdate(const ErrorSweepConfig &config, const Patch &older, const Patch &newer,
                               const std::string &run)
{
    const std::string &dir = config.patchDir;
    return "cp -a " + Quote(older.path) + " " + dir + " && " + dir + "/updater >/dev/null 2>&1 && " +
           PrintStagedSet("before") + "; " + VerifyVolume() + "; rm -rf /tmp/ops /tmp/ops.log " + dir +
           " && cp -a " + Quote(newer.path) + " " + dir +
           " && for f in indexdb.txz zovihdpack_img.txz packages/AddOn.spk; do echo newer >> " + dir +
           "/$f; done && { " + run + "; }";
}

// The line of a trace with what varies between runs taken out: descriptor numbers, the random
// names of temporary files, the result.
std::string Normalized(const std::string &line)
{
    std::string out = std::regex_replace(line, std::regex("\\b\\d+</"), "</");
    out = std::regex_replace(out, std::regex("\\.[A-Za-z0-9]{6}([\">])"), ".XXXXXX$1");
    return std::regex_replace(out, std::regex("\\)\\s+= .*$"), ")");
}

// Whether a traced call is one of the staging's own on a volume: a file-changing call (an openat
// that creates) after the post-action began and before it ended.
std::vector<FailPoint> StagingCalls(const std::string &trace)
{
    std::vector<FailPoint> points;
    std::map<std::string, int> calls;
    bool post = false, done = false;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        std::string call = line.substr(0, line.find('('));
        if (call == "pwrite64") {
            post = post || line.find("\"C:0:") != std::string::npos;
            done = done || line.find("\"C:100:") != std::string::npos;
            continue;
        }
        if (!kFileChangingCalls.count(call))
            continue;
        int n = ++calls[call];
        // The paths it names, not the working directory a relative one is taken in.
        std::string paths = std::regex_replace(line, std::regex("AT_FDCWD<[^>]*>"), "AT_FDCWD");
        if (!post || done || paths.find("/volume") == std::string::npos)
            continue;
        if (call == "openat" && line.find("O_CREAT") == std::string::npos)
            continue;
        points.push_back({call, n, Normalized(line)});
    }
    return points;
}

// The failure points of the newer patch's staging, from a run without a failure: each command, and
// each file-changing call of its own.
std::vector<FailPoint> ErrorSweepPoints(const ErrorSweepConfig &config, const Patch &older, const Patch &newer,
                                        std::string &staged)
{
    Appliance a(ErrorSweepAppliance(config));
    a.Share(older.dir.path()).Share(newer.dir.path()).Env("ASAN_OPTIONS", "detect_leaks=0").Timeout(120);
    a.Collect("/tmp/trace").Collect("/tmp/ops").Collect("/tmp/ops.log");
    std::string run = FailedRun(config.patchDir, {}) + "; " + PrintStagedSet("staged");
    EXPECT_EQ(a.Run({"/bin/sh", "-c", AfterEarlierUpdate(config, older, newer, run)}), 0) << a.SyslogText();
    EXPECT_NE(a.Stdout().find("first=0\n"), std::string::npos) << a.Stdout() << a.SyslogText();
    staged = Section(a.Stdout(), "staged");
    std::vector<FailPoint> points;
    std::istringstream commands(a.Read("/tmp/ops.log"));
    int n = 0;
    for (std::string line; std::getline(commands, line);)
        points.push_back({"command", ++n, line});
    std::vector<FailPoint> own = StagingCalls(a.Read("/tmp/trace"));
    points.insert(points.end(), own.begin(), own.end());
    return points;
}

// The sections of a run's output, and its lines "first=", "second=", "verify=" and "leftover "
// (several of one key joined by commas).
std::map<std::string, std::string> RunReport(const std::string &output, const std::vector<std::string> &sections)
{
    std::map<std::string, std::string> out;
    for (const std::string &section : sections)
        out[section] = Section(output, section);
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        for (const char *key : {"first=", "second=", "verify=", "leftover "}) {
            std::string name(key, strlen(key) - 1);
            if (line.rfind(key, 0) != 0)
                continue;
            bool more = out.count(name) > 0;
            std::string &value = out[name];
            if (more)
                value += ',';
            value += line.substr(strlen(key));
        }
    }
    return out;
}

// What a point's run left, as "key value" lines of its output, and the trace line of the call that
// failed.
struct ErrorRun {
    std::map<std::string, std::string> out;
    std::string failed;
    std::string log;
};

ErrorRun RunErrorPoint(const ErrorSweepConfig &config, const Patch &older, const Patch &newer, const FailPoint &point)
{
    Appliance a(ErrorSweepAppliance(config));
    a.Share(older.dir.path()).Share(newer.dir.path()).Env("ASAN_OPTIONS", "detect_leaks=0").Timeout(120);
    a.Collect("/tmp/trace");
    const std::string &dir = config.patchDir;
    std::string run = FailedRun(dir, point) + "; " + PrintStagedSet("failed") + "; " + VerifyVolume() + "; " + dir +
                      "/updater; echo second=$?; " + PrintStagedSet("again") + "; " + VerifyVolume() +
                      "; ls -a /volume1 " + dir + " | grep -E 'leaving|copying|@ZoviUpgrade' | sed 's/^/leftover /'";
    a.Run({"/bin/sh", "-c", AfterEarlierUpdate(config, older, newer, run)});
    ErrorRun result;
    result.out = RunReport(a.Stdout(), {"before", "failed", "again"});
    std::istringstream trace(a.Read("/tmp/trace"));
    for (std::string line; std::getline(trace, line);)
        if (line.find("(INJECTED)") != std::string::npos)
            result.failed = Normalized(line);
    if (point.call == "command")
        result.failed = point.line;
    result.log = a.SyslogText();
    return result;
}

} // namespace

// The property of the staging under errors: with the set of a finished update staged, each step
// of a newer update's staging that changes a file (each command, and each rename, removal,
// creation, write and sync of its own) fails once, as on a full or failing volume. The run reports
// the failure, and leaves the earlier set staged byte for byte, its line verifying; the same
// patch then runs again and stages its own set, leaving nothing of the staging's own behind.
class StagingErrorSweep : public testing::TestWithParam<int> {};
constexpr int kErrorSweepSlices = 4;

TEST_P(StagingErrorSweep, EveryFailingStepKeepsTheEarlierSetAndTheNextRunStagesItsOwn)
{
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/strace to fail the calls";
    for (const ErrorSweepConfig &config : kErrorSweepConfigs) {
        SCOPED_TRACE(config.name);
        std::vector<std::string> newerOptions = config.patchOptions;
        newerOptions.insert(newerOptions.end(), {"--build", "7500"});
        Patch older(config.patchOptions), newer(newerOptions);
        std::string staged;  // the newer set, as a run without a failure stages it
        std::vector<FailPoint> all = ErrorSweepPoints(config, older, newer, staged), points;
        ASSERT_GT(all.size(), 20u);
        ASSERT_NE(staged.find("ZoviUpgradeIndexdb.txz "), std::string::npos) << staged;
        for (size_t i = static_cast<size_t>(GetParam()); i < all.size(); i += kErrorSweepSlices)
            points.push_back(all[i]);
        std::vector<ErrorRun> runs(points.size());
        std::atomic<size_t> next{0};
        std::vector<std::thread> threads;
        for (size_t w = 0; w < std::max(2u, std::min(8u, std::thread::hardware_concurrency())); ++w)
            threads.emplace_back([&] {
                for (size_t i = next++; i < points.size(); i = next++) {
                    // A call counted among others whose number varies with time (the progress
                    // record's opens while the archive decompresses) may have moved: once more.
                    for (int attempt = 0; attempt < 3; ++attempt) {
                        runs[i] = RunErrorPoint(config, older, newer, points[i]);
                        if (runs[i].failed == points[i].line)
                            break;
                    }
                }
            });
        for (std::thread &t : threads)
            t.join();
        for (size_t i = 0; i < points.size(); ++i) {
            std::map<std::string, std::string> &out = runs[i].out;
            SCOPED_TRACE("failing " + points[i].call + " " + std::to_string(points[i].n) + ": " + points[i].line);
            std::string state;
            for (const auto &[key, value] : out)
                state += key + "=" + value + "\n";
            EXPECT_EQ(runs[i].failed, points[i].line) << "the failure did not strike the call it was meant for";
            EXPECT_NE(out["first"], "0") << state << runs[i].log;
            EXPECT_NE(out["before"].find("checksum.zovi "), std::string::npos) << state;
            EXPECT_EQ(out["failed"], out["before"]) << state << runs[i].log;
            EXPECT_EQ(out["verify"], "0,0,0") << state << runs[i].log;
            EXPECT_EQ(out["second"], "0") << state << runs[i].log;
            EXPECT_EQ(WithoutList(out["again"]), WithoutList(staged)) << state << runs[i].log;
            EXPECT_EQ(out["leftover"], "") << state << runs[i].log;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(StagingErrors, StagingErrorSweep, testing::Range(0, kErrorSweepSlices));
