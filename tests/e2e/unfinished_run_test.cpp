// Whole update runs of the real updater after one that did not end: the record of that run, on
// the system partition, tells every later run where its flash dumps and boot-file backup are,
// whatever the later run's patch directory or volume, and settles the run in one step, so that
// boot files and flash always end from the same version.
//
// The helpers serve any sweep over kill points: KillAt kills a whole update at one flash request
// and keeps what it left; AfterKill gives the appliance a later run starts from (that flash, the
// dumps where the killed run kept them, its record); RunFrom runs the updater from any directory.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/appliance.h"
#include "support/temp_dir.h"
#include "support/update_patch.h"

using namespace testsupport;

namespace {

constexpr uint32_t kBase = 0xF8000000;
constexpr uint64_t kFlashSize = 1 * MiB;
constexpr char kRecord[] = "/.zovi/update.unfinished";
constexpr char kDumps[] = "/.zovi/b@ckup";

const std::vector<std::string> kPatchOptions = {"--zimage-kb", "200"};

Scenario WithFlash(const std::vector<MtdSpec> &parts, const FlashSpec &spec)
{
    Scenario s = Installed(64 * MiB, {}, 96 * MiB);
    s.Volume("/volume2", {.size = 96 * MiB});
    s.Flash(parts, spec);
    return s;
}

// Copies the patch into dir, runs "dir/updater" with options, after the words of before (shell
// commands ending in "&&" or ";").
std::vector<std::string> RunFrom(const Patch &patch, const std::string &dir, const std::string &options = "",
                                 const std::string &before = "")
{
    return {"/bin/sh", "-c",
            before + " mkdir -p " + Quote(dir) + " && cp -a " + Quote(patch.path + "/.") + " " + Quote(dir) +
                " && exec " + Quote(dir + "/updater") + " " + options};
}

// The flash before and after a whole update, and its flash requests.
struct Reference {
    std::string before, after;
    std::vector<std::string> events;
};

Reference Uninterrupted(const Patch &patch)
{
    Reference r;
    Appliance a(WithFlash(SmallFlashLayout(), {.size = kFlashSize, .nor = true}));
    a.Share(patch.dir.path());
    r.before = InitialFlashImage(WithFlash(SmallFlashLayout(), {.size = kFlashSize, .nor = true}));
    EXPECT_EQ(a.Run(RunFrom(patch, "/volume1/upd@te")), 0) << a.SyslogText();
    r.after = a.FlashImage();
    r.events = a.FlashEvents();
    return r;
}

// The flash request of the whole update that begins with prefix, counted from 1.
uint64_t FirstRequest(const Reference &ref, const std::string &prefix)
{
    for (size_t i = 0; i < ref.events.size(); ++i)
        if (ref.events[i].rfind(prefix, 0) == 0)
            return i + 1;
    ADD_FAILURE() << "no request " << prefix;
    return 0;
}

// A whole update from "/volume1/upd@te" killed at flash request k, and what it left: the flash,
// its dumps and its record (kept in the appliance's work folder), and the partitions where its
// last successful moves put them.
struct Killed {
    std::unique_ptr<Appliance> appliance;
    int status = -1;
    std::string flash;
    std::vector<MtdSpec> parts;
};

// The small layout's partitions where the successful moves among the flash events put them, with
// no data of their own (the flash image holds it).
std::vector<MtdSpec> PartsAfter(const std::vector<std::string> &events)
{
    std::vector<MtdSpec> parts = SmallFlashLayout();
    for (const std::string &line : events) {
        unsigned n = 0, start = 0, size = 0;
        if (line.find(" MEMMODIFYPARTSIZE ") != std::string::npos && line.find("-> 0") != std::string::npos &&
            sscanf(line.c_str(), "mtd%u MEMMODIFYPARTSIZE start=%x size=%x", &n, &start, &size) == 3 &&
            n < parts.size()) {
            parts[n].start = start - kBase;
            parts[n].size = size;
        }
    }
    for (MtdSpec &p : parts) {
        p.data.clear();
        p.length.reset();
    }
    return parts;
}

Killed KillAt(const Patch &patch, uint64_t k)
{
    Killed out;
    out.appliance =
        std::make_unique<Appliance>(WithFlash(SmallFlashLayout(), {.size = kFlashSize, .nor = true, .killAt = k}));
    Appliance &a = *out.appliance;
    a.Share(patch.dir.path()).Collect(kDumps).Collect(kRecord);
    out.status = a.Run(RunFrom(patch, "/volume1/upd@te"));
    out.flash = a.FlashImage();
    out.parts = PartsAfter(a.FlashEvents());
    return out;
}

// The appliance a run after the killed one starts from: its flash, its record on the system
// partition, and (put in place by the returned shell words) its dumps where it kept them.
Scenario AfterKill(const Killed &killed, const TempDir &dir, std::string &before)
{
    WriteFile(dir / "flash.img", killed.flash);
    Scenario s = WithFlash(killed.parts, {.size = kFlashSize, .nor = true, .image = dir / "flash.img",
                                          .writeDirectory = false});
    if (killed.appliance->Has(kRecord))
        s.HostFile(kRecord, killed.appliance->HostPath(kRecord));
    before = "";
    if (killed.appliance->Has(kDumps))
        before = "mkdir -p /.zovi && cp -a " + Quote(killed.appliance->HostPath(kDumps)) + " " + Quote(kDumps) +
                 " &&";
    return s;
}

std::string Records(const std::string &image)
{
    return FisDirectoryText(image, 0xF0000);
}

} // namespace

// A whole update killed while it erased the FIS directory's partition, the kernel and ramdisk
// already new; the package is then unpacked again elsewhere (another directory of the volume, or
// another volume given with -v). The run from there finds the killed run's dumps through its
// record: when its own write fails it puts the old flash back byte for byte; when it succeeds the
// new images are in place; a run without a flash update stages nothing over that flash.
TEST(UnfinishedRun, RunFromAnotherPatchDirectoryFindsTheKeptDumps)
{
    Patch patch(kPatchOptions);
    Patch noflash({"--noflash"});
    Reference ref = Uninterrupted(patch);
    Killed killed = KillAt(patch, FirstRequest(ref, "mtd5 MEMERASE"));
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.appliance->FlashLog();
    struct Case {
        const char *name;
        const Patch *patch;
        const char *dir;
        const char *options;
        bool failWrites;
        int status;
    } cases[] = {
        {"another directory, the write fails", &patch, "/volume1/again", "", true, 20},
        {"another volume, the write fails", &patch, "/volume2/upd@te", "-v /volume2", true, 20},
        {"another directory, the write succeeds", &patch, "/volume1/again", "", false, 0},
        {"another directory, no flash update", &noflash, "/volume1/again", "", false, 15},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string before;
        Scenario s = AfterKill(killed, dir, before);
        if (c.failWrites)
            s.FlashFault("mtd2", "write", "EIO", {.after = 0, .times = 3});
        Appliance a(s);
        a.Share(c.patch->dir.path());
        if (killed.appliance->Has(kDumps))
            a.Share(killed.appliance->HostPath(kDumps));
        a.Collect(std::string(kDumps) + "/.complete").Collect(kRecord).Collect("/tmp/update.progress")
            .Collect("/volume1/ZoviUpgrade.tar").Collect("/volume2/ZoviUpgrade.tar");
        EXPECT_EQ(a.Run(RunFrom(*c.patch, c.dir, c.options, before)), c.status) << a.SyslogText();
        std::string flash = a.FlashImage();
        if (c.status == 0) {
            EXPECT_TRUE(flash.substr(0, 0xF0000) == ref.after.substr(0, 0xF0000)) << "not the new images";
            EXPECT_TRUE(a.Has("/volume1/ZoviUpgrade.tar"));
        } else if (c.status == 20) {
            EXPECT_TRUE(flash == ref.before) << "not the old flash: " << Records(flash) << "\n" << a.SyslogText();
        } else {
            EXPECT_EQ(a.Read("/tmp/update.progress"), "P:-15:      ");
            EXPECT_TRUE(flash == killed.flash) << "the flash changed";
            EXPECT_FALSE(a.Has("/volume1/ZoviUpgrade.tar") || a.Has("/volume2/ZoviUpgrade.tar"));
        }
        // Settled, the kept dumps and the record go; unsettled, both stay for a run that can.
        EXPECT_EQ(a.Has(std::string(kDumps) + "/.complete"), c.status == 15);
        EXPECT_EQ(a.Has(kRecord), c.status == 15);
    }
}

// An eMMC system whose update ended in success and was killed while it settled: the boot files'
// backup mark already gone, the flash dumps' mark still there. (rm of the dumps is where the run
// is killed; the dumps' mark is put back as a kill just before its removal leaves it.) A run after
// it whose staging fails rolls back to what it found: the new boot files with the new flash, not
// the new boot files with the flash of the dumps that the settled run no longer needed.
TEST(UnfinishedRun, EmmcRunKilledWhileItSettledLeavesBootFilesAndFlashOfOneVersion)
{
    Patch patch;
    Patch corrupt({"--corrupt-archive"});
    const Files oldBootFiles = {{"zImage", "old kernel\n"}, {"rd.gz", "old ramdisk\n"}, {"vendor", "old vendor\n"},
                                {"checksum.zovi", "old list\n"}};
    auto emmc = [&] {
        Scenario s = Installed(64 * MiB, {}, 96 * MiB);
        s.EmmcBoot(oldBootFiles).Flash(ApplianceFlashLayout());
        return s;
    };
    Appliance reference(emmc());
    reference.Share(patch.dir.path());
    ASSERT_EQ(reference.Run(RunFrom(patch, "/volume1/upd@te")), 0) << reference.SyslogText();

    Scenario s = emmc();
    s.HostFile("/bin/rm.real", "/bin/rm", 0755)
        .File("/bin/rm",
              "#!/bin/sh\n"
              "case \"$*\" in */b@ckup) if [ -e /tmp/first.pid ] && grep -q '^R:0:' /tmp/update.progress; then\n"
              "    kill -9 $(cat /tmp/first.pid); exit 1; fi;; esac\n"
              "exec /bin/rm.real \"$@\"\n",
              0755);
    Appliance a(s);
    a.Share(patch.dir.path()).Share(corrupt.dir.path()).Collect("/tmp/boot").Collect("/tmp/update.progress");
    std::string script = "cp -a " + Quote(patch.path) + " '/volume1/upd@te' && " + kFirstRun +
                         " && touch '/.zovi/b@ckup/.complete' && cp -a " + Quote(corrupt.path + "/.") +
                         " '/volume1/upd@te' && /volume1/upd@te/updater; rc=$?; "
                         "mkdir -p /tmp/boot /tmp/b && mount /dev/sda4 /tmp/b && cp -a /tmp/b/. /tmp/boot/ && "
                         "umount /tmp/b; exit $rc";
    EXPECT_EQ(a.Run({"/bin/sh", "-c", script}), 26) << a.SyslogText();
    EXPECT_NE(a.Stdout().find("first=137\n"), std::string::npos) << a.Stdout();
    EXPECT_EQ(a.Read("/tmp/update.progress"), "C:-26:      ");
    EXPECT_TRUE(a.Read("/tmp/boot/zImage") == patch.File("zImage")) << "not the new boot files";
    EXPECT_TRUE(a.FlashImage() == reference.FlashImage()) << "not the new flash: " << a.SyslogText();
}

// The record names the only places a run removes on its word: a record that names anything but
// a dump directory or a boot-file backup (damaged, or not written by the updater) has nothing it
// names removed, and the run goes on as without it.
TEST(UnfinishedRun, RecordThatNamesOtherPlacesHasThemLeftAlone)
{
    Patch noflash({"--noflash"});
    struct Case {
        const char *name, *dumps, *bootBackup;
    } cases[] = {
        {"dumps in a user's folder", "/volume1/photos", "/volume1/photos/zovib@ckup"},
        {"a backup reached through ..", "/volume1/upd@te/b@ckup", "/volume1/upd@te/../photos/zovib@ckup"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s = Installed(64 * MiB, {}, 96 * MiB);
        s.File(kRecord, std::string("state=new\ndumps=") + c.dumps + "\nbootbackup=" + c.bootBackup + "\n");
        Appliance a(s);
        a.Share(noflash.dir.path()).Collect("/volume1/photos");
        std::string before = "mkdir -p /volume1/photos/zovib@ckup && echo kept > /volume1/photos/zovib@ckup/.complete &&";
        EXPECT_EQ(a.Run(RunFrom(noflash, "/volume1/upd@te", "", before)), 0) << a.SyslogText();
        EXPECT_EQ(a.Read("/volume1/photos/zovib@ckup/.complete"), "kept\n");
        EXPECT_TRUE(a.Logged("err", "names a place that is not a backup of the updater")) << a.SyslogText();
    }
}

// An eMMC system whose update was killed once it had installed the new boot files, at its first
// dump of the flash: the old boot files are kept, marked, in "zovib@ckup" of its volume. A run
// after it on another volume (-v) whose flash write fails takes the old boot files from there,
// not a backup of the half-updated partition from its own volume: old boot files, old flash.
TEST(UnfinishedRun, EmmcRunOnAnotherVolumeRestoresTheKeptBootFiles)
{
    Patch patch;
    const Files oldBootFiles = {{"zImage", "old kernel\n"}, {"rd.gz", "old ramdisk\n"}, {"vendor", "old vendor\n"},
                                {"checksum.zovi", "old list\n"}};
    Scenario s = Installed(64 * MiB, {}, 96 * MiB);
    s.Volume("/volume2", {.size = 96 * MiB}).EmmcBoot(oldBootFiles).Flash(ApplianceFlashLayout());
    std::string oldFlash = InitialFlashImage(s);
    s.FlashFault("mtd2", "write", "EIO", {.after = 0, .times = 3});
    KillFirstRunAtItsFirstDd(s);
    Appliance a(s);
    a.Share(patch.dir.path()).Collect("/tmp/boot").Collect("/tmp/update.progress").Collect(kRecord);
    std::string script = "cp -a " + Quote(patch.path) + " '/volume1/upd@te' && " + kFirstRun +
                         "; cp -a " + Quote(patch.path) + " '/volume2/upd@te' && /volume2/upd@te/updater -v /volume2; "
                         "rc=$?; mkdir -p /tmp/boot /tmp/b && mount /dev/sda4 /tmp/b && cp -a /tmp/b/. /tmp/boot/ && "
                         "umount /tmp/b; exit $rc";
    EXPECT_EQ(a.Run({"/bin/sh", "-c", script}), 20) << a.SyslogText();
    EXPECT_NE(a.Stdout().find("first=137\n"), std::string::npos) << a.Stdout();
    EXPECT_TRUE(a.Read("/tmp/boot/zImage") == "old kernel\n") << "not the old kernel";
    EXPECT_TRUE(a.Read("/tmp/boot/rd.gz") == "old ramdisk\n") << "not the old ramdisk";
    EXPECT_TRUE(a.FlashImage() == oldFlash) << "not the old flash";
    EXPECT_FALSE(a.Has(kRecord)) << "the run settled, its record stays";
}

// A whole update killed in its flash write keeps the old flash in its dumps, which its record
// keeps. With anything but a regular file at the record's place (a link to the record moved
// aside, a FIFO, a folder), the next run cannot read the record: it stops before it changes
// anything (15), says why, and clears no backup. With the record back, a run whose write fails
// puts the old flash back from the dumps.
TEST(UnfinishedRun, RecordThatIsNoRegularFileStopsTheRunAndClearsNoBackup)
{
    Patch patch(kPatchOptions);
    Reference ref = Uninterrupted(patch);
    Killed killed = KillAt(patch, FirstRequest(ref, "mtd2 MEMERASE"));
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.appliance->FlashLog();
    ASSERT_TRUE(killed.appliance->Has(kRecord) && killed.appliance->Has(kDumps));
    const char kLog[] = "/var/log/zoviupdate.log";
    struct Case {
        const char *name, *replace;  // shell words that put something else at the record's place
    } cases[] = {
        {"a link to the record moved aside", "ln -s /.zovi/moved /.zovi/update.unfinished"},
        {"a FIFO", "mkfifo /.zovi/update.unfinished"},
        {"a folder", "mkdir /.zovi/update.unfinished"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string before;
        Scenario s = AfterKill(killed, dir, before);
        s.FlashFault("mtd2", "write", "EIO", {.after = 0, .times = 3});
        Appliance a(s);
        a.Share(patch.dir.path()).Share(killed.appliance->HostPath(kDumps)).Collect(kLog).Timeout(60);
        std::vector<std::string> argv = RunFrom(patch, "/volume1/upd@te", "",
                                                before + " mv " + kRecord + " /.zovi/moved && " + c.replace + " &&");
        argv[2].replace(argv[2].find("&& exec "), 8, "&& ");
        argv[2] += "; echo first=$? marked=$(ls /.zovi/b@ckup/.complete) && rm -rf " + std::string(kRecord) +
                   " && mv /.zovi/moved " + kRecord + " && /volume1/upd@te/updater";
        EXPECT_EQ(a.Run(argv), 20) << a.SyslogText();
        EXPECT_NE(a.Stdout().find("first=15 marked=/.zovi/b@ckup/.complete\n"), std::string::npos) << a.Stdout();
        EXPECT_TRUE(a.Logged("err", "/.zovi/update.unfinished is not a regular file: not read")) << a.SyslogText();
        EXPECT_NE(a.Read(kLog).find("The record /.zovi/update.unfinished of the system partition is not a regular "
                                    "file: nothing is changed"),
                  std::string::npos)
            << a.Read(kLog);
        EXPECT_TRUE(a.FlashImage() == ref.before) << "not the old flash: " << Records(a.FlashImage());
    }
}

// An eMMC system whose update was killed at its first dump of the flash: the new boot files are
// installed, the old ones kept in "/volume1/zovib@ckup", whose mark gives each copy's size and
// CRC-32. A run after it whose flash write fails would put those copies back: with zImage's copy
// emptied, removed or replaced by a link to a user's file, it stops before it changes anything
// (15), naming the copy, and boot files, flash, record and backup stay as the killed run left them.
// A mark of the earlier form, the names alone, is still read as it was: the copies come back, and
// a name without a copy (vendor, not on the boot partition before) is removed.
TEST(UnfinishedRun, KeptBootFilesThatAreNotTheCopiesMadeStopTheRunBeforeAnyChange)
{
    Patch patch;
    const Files oldBootFiles = {{"zImage", "old kernel\n"}, {"rd.gz", "old ramdisk\n"}, {"vendor", "old vendor\n"},
                                {"checksum.zovi", "old list\n"}};
    Files withoutVendor = oldBootFiles;
    withoutVendor.erase("vendor");
    const Files newBootFiles = {{"zImage", patch.File("zImage")}, {"rd.gz", patch.File("rd.bin")},
                                {"vendor", patch.File("vendor")}};
    const std::string kept = "/volume1/zovib@ckup";
    const std::string earlierForm = "printf 'zImage\\nrd.gz\\nvendor\\nchecksum.zovi\\n' > " + kept + "/.complete";
    struct Case {
        const char *name;
        std::string edit;  // shell words run between the killed run and the next
        const Files *boot;  // the boot files before the update
        int status;
    } cases[] = {
        {"zImage's copy emptied", ": > " + kept + "/zImage", &oldBootFiles, 15},
        {"zImage's copy removed", "rm " + kept + "/zImage", &oldBootFiles, 15},
        {"zImage's copy a link to a user's file",
         "echo mine > /volume1/mine && rm " + kept + "/zImage && ln -s /volume1/mine " + kept + "/zImage",
         &oldBootFiles, 15},
        {"a mark of the earlier form", earlierForm, &oldBootFiles, 20},
        {"a mark of the earlier form, vendor not there before", earlierForm, &withoutVendor, 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s = Installed(64 * MiB, {}, 96 * MiB);
        s.EmmcBoot(*c.boot).Flash(ApplianceFlashLayout());
        std::string oldFlash = InitialFlashImage(s);
        s.FlashFault("mtd2", "write", "EIO", {.after = 0, .times = 3});
        KillFirstRunAtItsFirstDd(s);
        Appliance a(s);
        a.Share(patch.dir.path()).Collect("/tmp/boot").Collect("/tmp/update.progress").Collect(kRecord);
        a.Collect(kept + "/.complete").Collect("/volume1/mine");
        std::string script = "cp -a " + Quote(patch.path) + " '/volume1/upd@te' && " + kFirstRun + " && " + c.edit +
                             " && cp " + kRecord + " /tmp/killed.record && /volume1/upd@te/updater; rc=$?; "
                             "cmp -s " + kRecord + " /tmp/killed.record && echo record=same; "
                             "mkdir -p /tmp/boot /tmp/b && mount /dev/sda4 /tmp/b && cp -a /tmp/b/. /tmp/boot/ && "
                             "umount /tmp/b; exit $rc";
        EXPECT_EQ(a.Run({"/bin/sh", "-c", script}), c.status) << a.SyslogText();
        EXPECT_NE(a.Stdout().find("first=137\n"), std::string::npos) << a.Stdout();
        EXPECT_TRUE(a.FlashImage() == oldFlash) << "not the old flash";
        const Files &expected = c.status == 15 ? newBootFiles : *c.boot;
        for (const auto &[name, content] : oldBootFiles) {
            if (name == "checksum.zovi" && c.status == 15)
                continue;  // the patch's lines of the new files
            if (expected.count(name))
                EXPECT_TRUE(a.Read("/tmp/boot/" + name) == expected.at(name)) << name << " is not as expected";
            else
                EXPECT_FALSE(a.Has("/tmp/boot/" + name)) << name << " stays";
        }
        if (c.status == 15) {
            EXPECT_EQ(a.Read("/tmp/update.progress"), "P:-15:      ");
            EXPECT_TRUE(a.Logged("err", "The boot file copy " + kept + "/zImage of an update that did not end is "
                                        "not the one it made: nothing is changed"))
                << a.SyslogText();
            EXPECT_NE(a.Stdout().find("record=same\n"), std::string::npos) << "the record changed";
            EXPECT_TRUE(a.Has(kept + "/.complete"));
        } else {
            EXPECT_FALSE(a.Has(kRecord)) << "the run settled, its record stays";
            EXPECT_FALSE(a.Has(kept + "/.complete"));
        }
        if (a.Has("/volume1/mine")) {
            EXPECT_EQ(a.Read("/volume1/mine"), "mine\n");
        }
    }
}

// A whole update that succeeds on each boot medium settles: no record, no marked backup and no
// dumps are left for a later run to take as those of a run that did not end.
TEST(UnfinishedRun, SuccessfulRunOnEachMediumLeavesNothingUnsettled)
{
    Patch patch;
    const Files oldBootFiles = {{"zImage", "old kernel\n"}, {"rd.gz", "old ramdisk\n"}, {"vendor", "old vendor\n"},
                                {"checksum.zovi", "old list\n"}};
    for (const char *medium : {"flash", "usb", "emmc"}) {
        SCOPED_TRACE(medium);
        Scenario s = Installed(64 * MiB, {}, 96 * MiB);
        if (std::string(medium) == "usb")
            s.UsbBoot(oldBootFiles);
        else
            s.Flash(ApplianceFlashLayout());
        if (std::string(medium) == "emmc")
            s.EmmcBoot(oldBootFiles);
        Appliance a(s);
        a.Share(patch.dir.path()).Collect(kRecord).Collect("/volume1/zovib@ckup/.complete").Collect(kDumps);
        a.Collect("/tmp/update.progress");
        EXPECT_EQ(a.Run(RunFrom(patch, "/volume1/upd@te")), 0) << a.SyslogText();
        EXPECT_EQ(a.Read("/tmp/update.progress"), "R:0:        ");
        EXPECT_FALSE(a.Has(kRecord));
        EXPECT_FALSE(a.Has("/volume1/zovib@ckup/.complete"));
        EXPECT_FALSE(a.Has(kDumps));
    }
}

// A settled record whose backup mark cannot be removed (an immutable file) stays, and no run goes
// on over it: a record of its own written over it would lose the mark it names, which a later run
// would take for that of a run that did not end.
TEST(UnfinishedRun, SettledRecordStaysWhileAMarkItNamesCannotBeRemoved)
{
    Patch noflash({"--noflash"});
    Scenario s = Installed(64 * MiB, {}, 96 * MiB);
    s.Volume("/volume2", {.size = 64 * MiB, .ext4 = true});
    const std::string record = "state=new\nkept=\ndumps=/.zovi/b@ckup\nbootbackup=/volume2/zovib@ckup\n";
    s.File(kRecord, record);
    Appliance a(s);
    a.Share(noflash.dir.path()).Collect(kRecord).Collect("/tmp/update.progress").Collect("/volume1/ZoviUpgrade.tar");
    std::string before = "mkdir -p /volume2/zovib@ckup && echo zImage > /volume2/zovib@ckup/.complete && "
                         "chattr +i /volume2/zovib@ckup/.complete &&";
    EXPECT_EQ(a.Run(RunFrom(noflash, "/volume1/upd@te", "", before)), 15) << a.SyslogText();
    EXPECT_EQ(a.Read(kRecord), record);
    EXPECT_TRUE(a.Logged("err", "stays for the next run")) << a.SyslogText();
    EXPECT_EQ(a.Read("/tmp/update.progress"), "P:-15:      ");
    EXPECT_FALSE(a.Has("/volume1/ZoviUpgrade.tar"));
}

// A whole update from "/volume2" (-v /volume2) killed while it staged its archive: the flash is all
// new, the record says unfinished and keeps the old flash's dumps. "/volume2" is not mounted at the
// next start; a run of a newer package from "/volume1" finds the dumps through the record (beside
// it, not on the missing volume), writes its flash and settles. With "/volume2" back, a run from
// there whose staging fails rolls back to the flash it found, the newer package's, never to the
// dumps that the run before it has outdated.
TEST(UnfinishedRun, FailedRunNeverRollsBackToDumpsThatALaterRunOutdated)
{
    Patch first(kPatchOptions);
    Patch newer({"--build", "7500", "--zimage-kb", "200"});
    Patch failing({"--corrupt-archive", "--zimage-kb", "200"});
    Appliance reference(WithFlash(SmallFlashLayout(), {.size = kFlashSize, .nor = true}));
    reference.Share(newer.dir.path());
    ASSERT_EQ(reference.Run(RunFrom(newer, "/volume1/upd@te")), 0) << reference.SyslogText();

    Scenario s = WithFlash(SmallFlashLayout(), {.size = kFlashSize, .nor = true});
    KillFirstRunAfterDecompressing(s);
    Appliance a(s);
    a.Share(first.dir.path()).Share(newer.dir.path()).Share(failing.dir.path()).Collect(kRecord);
    std::string script =
        "mkdir -p /volume2/upd@te && cp -a " + Quote(first.path + "/.") + " /volume2/upd@te && "
        "{ /volume2/upd@te/updater -v /volume2 & echo $! > /tmp/first.pid; wait $!; echo first=$?; rm /tmp/first.pid; }; "
        "mkdir -p /tmp/v2 && mount --bind /volume2 /tmp/v2 && umount /volume2 && "
        "mkdir -p /volume1/upd@te && cp -a " + Quote(newer.path + "/.") + " /volume1/upd@te && "
        "{ /volume1/upd@te/updater; echo second=$?; } && "
        "mount --bind /tmp/v2 /volume2 && umount /tmp/v2 && "
        "cp -a " + Quote(failing.path + "/.") + " /volume2/upd@te && exec /volume2/upd@te/updater -v /volume2";
    EXPECT_EQ(a.Run({"/bin/sh", "-c", script}), 26) << a.SyslogText();
    EXPECT_NE(a.Stdout().find("first=137\n"), std::string::npos) << a.Stdout();
    EXPECT_NE(a.Stdout().find("second=0\n"), std::string::npos) << a.Stdout();
    EXPECT_TRUE(a.FlashImage() == reference.FlashImage())
        << "not the newer package's flash: " << Records(a.FlashImage()) << "\n" << a.SyslogText();
    EXPECT_FALSE(a.Has(kRecord));
}

// What a run finds in the places of the record and the dumps is evidence to check before it acts
// on it: a record in any form, a dump folder that is a link to a user's folder, a mark that is no
// regular file. Nothing of a user's is read, taken for dumps or removed; a run goes on only where
// nothing a run that did not end kept is at stake, else it changes nothing and fails with 15; and
// what a settled run kept goes, whether marked or not.
TEST(UnfinishedRun, RecordDumpsAndMarksInEveryFormAreCheckedBeforeTheyAreActedOn)
{
    Patch patch(kPatchOptions);
    Reference ref = Uninterrupted(patch);
    const std::string userFolder = "mkdir -p /volume1/photos && echo mine > /volume1/photos/.complete && "
                                   "echo mine > /volume1/photos/mtd_zImage && ";
    const std::string linkedDumps = userFolder + "mkdir -p /volume1/upd@te && "
                                                 "ln -s /volume1/photos '/volume1/upd@te/b@ckup' && ";
    auto userFilesIntact = [](const Appliance &a) {
        EXPECT_EQ(a.Read("/volume1/photos/.complete"), "mine\n");
        EXPECT_EQ(a.Read("/volume1/photos/mtd_zImage"), "mine\n");
    };
    const std::string earlierForm = "state=unfinished\ndumps=/volume1/upd@te/b@ckup\nbootbackup=/volume1/zovib@ckup\n";
    const std::string keepsLinked =
        "state=unfinished\nkept=dumps\ndumps=/volume1/upd@te/b@ckup\nbootbackup=/volume1/zovib@ckup\n";
    const std::string keepsFifoMarked =
        "state=unfinished\nkept=dumps\ndumps=/.zovi/b@ckup\nbootbackup=/volume1/zovib@ckup\n";
    struct Case {
        const char *name;
        std::string record;  // the record's text ("" for none)
        std::string before;  // shell words run before the update
        int status;
        std::function<void(const Appliance &)> check;
    } cases[] = {
        {"a settled record naming a dump folder that is a link", "state=new\nkept=\ndumps=/volume1/upd@te/b@ckup\n"
                                                                 "bootbackup=/volume1/zovib@ckup\n",
         linkedDumps, 0, userFilesIntact},
        {"an unfinished record of the earlier form naming a dump folder that is a link", earlierForm, linkedDumps, 0,
         userFilesIntact},
        {"an unfinished record keeping its dumps in a folder that is a link", keepsLinked, linkedDumps, 15,
         userFilesIntact},
        {"no record, a marked dump folder that is a link in the patch folder", "", linkedDumps, 0, userFilesIntact},
        {"a record that is a FIFO", "", "mkdir -p /.zovi && mkfifo /.zovi/update.unfinished && ", 15, nullptr},
        {"a record without a state", "kept=dumps\ndumps=/.zovi/b@ckup\n", "", 15, nullptr},
        {"a record of an unknown state", "state=finished\nkept=\ndumps=/.zovi/b@ckup\n", "", 15, nullptr},
        {"an unfinished record keeping dumps whose mark is a FIFO", keepsFifoMarked,
         "mkdir -p /.zovi/b@ckup && mkfifo /.zovi/b@ckup/.complete && ", 15, nullptr},
        {"an unfinished record keeping dumps that are not there", keepsFifoMarked, "", 15, nullptr},
        {"marked dumps beside no record", "", "mkdir -p /.zovi/b@ckup && touch /.zovi/b@ckup/.complete && ", 0,
         [](const Appliance &a) { EXPECT_FALSE(a.Logged("err", "did not end")) << a.SyslogText(); }},
        {"partial dumps of a killed run that a record of the earlier form names", earlierForm,
         "mkdir -p '/volume1/upd@te/b@ckup' && echo part > '/volume1/upd@te/b@ckup/mtd_RedBoot' && ", 0,
         [](const Appliance &a) { EXPECT_FALSE(a.Has("/volume1/upd@te/b@ckup")) << "the partial dumps stay"; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s = WithFlash(SmallFlashLayout(), {.size = kFlashSize, .nor = true});
        if (!c.record.empty())
            s.File(kRecord, c.record);
        Appliance a(s);
        a.Share(patch.dir.path()).Collect("/volume1/photos").Collect(kRecord).Collect("/tmp/update.progress");
        a.Collect("/volume1/upd@te").Timeout(30);
        // The run starts from a folder of its own, beside whatever stands in "/volume1/upd@te".
        EXPECT_EQ(a.Run(RunFrom(patch, "/volume1/other", "", c.before)), c.status) << a.SyslogText();
        if (c.status == 0) {
            EXPECT_TRUE(a.FlashImage() == ref.after) << "not the new flash: " << Records(a.FlashImage());
            EXPECT_FALSE(a.Has(kRecord)) << a.Read(kRecord);
        } else {
            EXPECT_EQ(a.Read("/tmp/update.progress"), "P:-15:      ");
            EXPECT_TRUE(a.FlashImage() == ref.before) << "the flash changed";
            if (!c.record.empty()) {
                EXPECT_EQ(a.Read(kRecord), c.record) << "the record changed";
            }
        }
        if (c.check)
            c.check(a);
    }
}

// An eMMC system whose flash directory cannot be read once, after the run installed the new boot
// files: the run puts the old boot files back from their backup and fails with 18. The backup is
// then used up, and the record no longer keeps it: the next run does not look for it, and updates.
TEST(UnfinishedRun, BootFilesPutBackFromTheirBackupLeaveNoBackupForTheNextRunToLookFor)
{
    Patch patch;
    const Files oldBootFiles = {{"zImage", "old kernel\n"}, {"rd.gz", "old ramdisk\n"}, {"vendor", "old vendor\n"},
                                {"checksum.zovi", "old list\n"}};
    Scenario s = Installed(64 * MiB, {}, 96 * MiB);
    s.EmmcBoot(oldBootFiles).Flash(ApplianceFlashLayout()).FlashFault("mtd5", "read", "EIO", {.after = 0, .times = 1});
    Appliance a(s);
    a.Share(patch.dir.path()).Collect("/tmp/boot").Collect(kRecord);
    std::string script = "cp -a " + Quote(patch.path) + " '/volume1/upd@te' && "
                         "{ /volume1/upd@te/updater; echo first=$?; mkdir -p /tmp/b && mount /dev/sda4 /tmp/b && "
                         "cat /tmp/b/zImage && umount /tmp/b; } && /volume1/upd@te/updater; rc=$?; "
                         "mkdir -p /tmp/boot && mount /dev/sda4 /tmp/b && cp -a /tmp/b/. /tmp/boot/ && umount /tmp/b; "
                         "exit $rc";
    EXPECT_EQ(a.Run({"/bin/sh", "-c", script}), 0) << a.SyslogText();
    EXPECT_NE(a.Stdout().find("first=18\nold kernel\n"), std::string::npos) << a.Stdout();
    EXPECT_TRUE(a.Read("/tmp/boot/zImage") == patch.File("zImage")) << "not the new boot files";
    EXPECT_FALSE(a.Has(kRecord));
}

// Where the system partition lacks room for the flash dumps (a small file system at "/.zovi"
// stands for a nearly full one), they are kept in the patch folder, as before they moved beside
// the record: the update ends with the new flash, or a failed write with the old one from there.
// Where the volume lacks room too, the run changes nothing (on an eMMC system not even the boot
// files) and says how much room it needs where. A run whose dumps fail leaves neither the partial
// dumps nor its record behind.
TEST(UnfinishedRun, DumpsAreKeptWhereThereIsRoomAndAFailedRunLeavesNoneBehind)
{
    Patch patch(kPatchOptions);
    Reference ref = Uninterrupted(patch);
    const Files oldBootFiles = {{"zImage", "old kernel\n"}, {"rd.gz", "old ramdisk\n"}, {"vendor", "old vendor\n"},
                                {"checksum.zovi", "old list\n"}};
    const char kLog[] = "/var/log/zoviupdate.log";
    // Room for the dumps of the small flash (1 MiB) and the margin (8 MiB), and half a MiB more:
    // less than the patch's files that the migration copy takes there, the program among them.
    const uint64_t kRoomForTheDumps = 9 * MiB + 512 * KiB;
    struct Case {
        const char *name;
        uint64_t systemFree;  // free on a small file system at "/.zovi" (0: none there)
        bool smallVolume, emmc;
        const char *fault;  // the request of mtd2 that fails with EIO three times ("" for none)
        int status;
    } cases[] = {
        {"the system partition nearly full", 512 * KiB, false, false, "", 0},
        {"the system partition nearly full, the write fails", 512 * KiB, false, false, "write", 20},
        {"room on the system partition for the dumps, not for the migration copy too", kRoomForTheDumps, false,
         false, "", 0},
        {"the system partition and the volume nearly full, on an eMMC system", 512 * KiB, true, true, "", 15},
        {"a dump that cannot be read", 0, false, false, "read", 15},
    };
    // The room the patch's copy takes on a volume, in whole pages.
    uint64_t patchBytes = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(patch.path))
        if (entry.is_regular_file())
            patchBytes += (entry.file_size() + 4095) / 4096 * 4096;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s = WithFlash(SmallFlashLayout(), {.size = kFlashSize, .nor = true});
        if (c.systemFree)
            s.Volume("/.zovi", {.size = 16 * MiB, .free = c.systemFree});
        // Once the patch is in, 8 MiB are left: less than the dumps (1 MiB) and their margin need.
        if (c.smallVolume)
            s.Volume("/volume3", {.size = patchBytes + 16 * MiB, .free = patchBytes + 8 * MiB});
        if (c.emmc)
            s.EmmcBoot(oldBootFiles);
        if (*c.fault)
            s.FlashFault("mtd2", c.fault, "EIO", {.after = 0, .times = 3});
        Appliance a(s);
        const std::string dir = c.smallVolume ? "/volume3/upd@te" : "/volume1/upd@te";
        a.Share(patch.dir.path()).Collect("/.zovi").Collect(dir).Collect("/tmp/update.progress").Collect(kLog);
        a.Collect("/tmp/boot").Collect("/volume3/zovib@ckup").Collect("/volume1/zovib@ckup");
        // The patch is copied in first: the room left on a small volume is what its copy leaves.
        std::string before = c.smallVolume ? "mkdir -p /volume3/upd@te && cp -a " + Quote(patch.path + "/.") +
                                                 " /volume3/upd@te &&"
                                           : "";
        std::vector<std::string> argv = RunFrom(patch, dir, c.smallVolume ? "-v /volume3" : "", before);
        argv[2] += "; rc=$?; mkdir -p /tmp/boot /tmp/b && mount /dev/sda4 /tmp/b 2>/dev/null && cp -a /tmp/b/. "
                   "/tmp/boot/ && umount /tmp/b; exit $rc";
        argv[2].replace(argv[2].find("&& exec "), 8, "&& ");
        EXPECT_EQ(a.Run(argv), c.status) << a.SyslogText();
        EXPECT_FALSE(a.Has(kRecord)) << a.Read(kRecord);
        EXPECT_FALSE(a.Has(kDumps)) << "dumps left on the system partition";
        EXPECT_FALSE(a.Has(dir + "/b@ckup")) << "dumps left in the patch folder";
        if (c.status == 0)
            EXPECT_TRUE(a.FlashImage() == ref.after) << "not the new flash: " << Records(a.FlashImage());
        else
            EXPECT_TRUE(a.FlashImage() == ref.before) << "not the old flash: " << Records(a.FlashImage());
        if (c.systemFree && !c.smallVolume) {
            EXPECT_TRUE(a.Logged("err", "of=/volume1/upd@te/b@ckup/mtd_RedBoot")) << "not dumped into the patch folder";
        }
        if (c.status == 15) {
            EXPECT_EQ(a.Read("/tmp/update.progress"), "P:-15:      ");
            for (const char *request : {" MEMERASE ", " MEMMODIFYPARTSIZE ", " MEMMODIFYFISENTRY ", " write "})
                EXPECT_TRUE(a.FlashEvents(request).empty()) << request;
        }
        if (c.smallVolume) {
            EXPECT_NE(a.Read(kLog).find("Not enough space for the flash dumps: they need"), std::string::npos)
                << a.Read(kLog);
            EXPECT_NE(a.Read(kLog).find("on the system partition (/.zovi/b@ckup)"), std::string::npos) << a.Read(kLog);
            EXPECT_NE(a.Read(kLog).find("in /volume3/upd@te/b@ckup"), std::string::npos) << a.Read(kLog);
            EXPECT_TRUE(a.FlashEvents(" read ").empty()) << "the flash was dumped";
            for (const auto &[name, content] : oldBootFiles)
                EXPECT_EQ(a.Read("/tmp/boot/" + name), content) << name;
            EXPECT_FALSE(a.Has("/volume3/zovib@ckup") || a.Has("/volume1/zovib@ckup")) << "the boot files were backed up";
        }
    }
}

// "/.zovi" holds the record and the flash dumps, and everything there is removed on the record's
// word, or written into the flash: anything but a directory of root's that only root may write
// (a link to a user's folder that holds a "b@ckup", a folder of a user, a folder of root's that
// anyone or a group of users may write, holding a record and dumps planted there) is refused
// before anything is changed or removed, by a run with or without a flash update, with a line in
// the update log.
TEST(UnfinishedRun, SystemFolderThatIsNotRootsOwnIsRefusedBeforeAnyChange)
{
    Patch patch(kPatchOptions);
    Patch noflash({"--noflash"});
    const char kLog[] = "/var/log/zoviupdate.log";
    const std::string userFolder = "mkdir -p /volume1/photos/b@ckup && echo mine > /volume1/photos/b@ckup/mtd_zImage && "
                                   "echo mine > /volume1/photos/b@ckup/.complete && echo mine > /volume1/photos/list && ";
    // What anyone who may write the folder could plant there: a record keeping dumps of their own.
    const std::string planted = "mkdir -p /.zovi/b@ckup && printf 'state=unfinished\\nkept=dumps\\n"
                                "dumps=/.zovi/b@ckup\\nbootbackup=/volume1/zovib@ckup\\n' > /.zovi/update.unfinished && "
                                "dd if=/dev/zero bs=64k count=1 2>/dev/null | tr '\\0' P > /.zovi/b@ckup/mtd_vendor && "
                                "touch /.zovi/b@ckup/.complete && ";
    const char *notRoots = "refusing /.zovi: not a directory of root's";
    const char *notRootsLog = "/.zovi of the system partition is not a directory of root's";
    const char *writable = "refusing /.zovi: writable by others than root";
    const char *writableLog = "/.zovi of the system partition is writable by others than root";
    struct Case {
        const char *name;
        const Patch *patch;
        std::string before;
        const char *logged, *updateLog;
    } cases[] = {
        {"a link to a user's folder", &patch, userFolder + "ln -s /volume1/photos /.zovi && ", notRoots, notRootsLog},
        {"a link to a user's folder, no flash update", &noflash, userFolder + "ln -s /volume1/photos /.zovi && ",
         notRoots, notRootsLog},
        {"a folder of a user", &patch, userFolder + "mkdir /.zovi && chown 1000 /.zovi && ", notRoots, notRootsLog},
        {"a folder of root's that anyone may write", &patch, userFolder + "mkdir -m 0777 /.zovi && " + planted, writable,
         writableLog},
        {"a folder of root's that a group of users may write", &patch,
         userFolder + "mkdir -m 0775 /.zovi && chgrp 100 /.zovi && " + planted, writable, writableLog},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s = WithFlash(SmallFlashLayout(), {.size = kFlashSize, .nor = true});
        std::string before = InitialFlashImage(s);
        Appliance a(s);
        a.Share(c.patch->dir.path()).Collect("/volume1/photos").Collect("/tmp/update.progress").Collect(kLog);
        a.Collect("/volume1/ZoviUpgrade.tar");
        EXPECT_EQ(a.Run(RunFrom(*c.patch, "/volume1/upd@te", "", c.before)), 15) << a.SyslogText();
        EXPECT_EQ(a.Read("/tmp/update.progress"), "P:-15:      ");
        EXPECT_TRUE(a.FlashImage() == before) << "the flash changed";
        EXPECT_FALSE(a.Has("/volume1/ZoviUpgrade.tar"));
        EXPECT_EQ(a.Read("/volume1/photos/b@ckup/mtd_zImage"), "mine\n");
        EXPECT_EQ(a.Read("/volume1/photos/b@ckup/.complete"), "mine\n");
        EXPECT_EQ(a.Read("/volume1/photos/list"), "mine\n");
        EXPECT_FALSE(a.Has("/volume1/photos/update.unfinished")) << "a record in the user's folder";
        EXPECT_TRUE(a.Logged("err", c.logged)) << a.SyslogText();
        EXPECT_NE(a.Read(kLog).find(c.updateLog), std::string::npos) << a.Read(kLog);
    }
}

// A record that keeps nothing ("kept=" without a value) beside marked dumps of an older flash: the
// dumps are no backup of the flash as it is, and a failed write rolls back to the flash the run
// found, never to them.
TEST(UnfinishedRun, RecordThatKeepsNothingHasTheDumpsBesideItLeftUnused)
{
    Patch patch(kPatchOptions);
    Reference ref = Uninterrupted(patch);
    TempDir dir;
    std::filesystem::create_directories(dir / "b@ckup");
    for (const MtdSpec &part : SmallFlashLayout())
        WriteFile(dir / ("b@ckup/mtd_" + part.name), ref.before.substr(part.start, part.size));
    WriteFile(dir / "b@ckup/.complete", "");
    WriteFile(dir / "flash.img", ref.after);
    Scenario s = WithFlash(PartsAfter(ref.events), {.size = kFlashSize, .nor = true, .image = dir / "flash.img",
                                                    .writeDirectory = false});
    s.File(kRecord, "state=unfinished\nkept=\ndumps=/.zovi/b@ckup\nbootbackup=/volume1/zovib@ckup\n");
    s.FlashFault("mtd2", "write", "EIO", {.after = 0, .times = 3});
    Appliance a(s);
    a.Share(patch.dir.path()).Share(dir.path()).Collect(kRecord);
    std::string before = "cp -a " + Quote(dir / "b@ckup") + " /.zovi/ &&";
    EXPECT_EQ(a.Run(RunFrom(patch, "/volume1/upd@te", "", before)), 20) << a.SyslogText();
    EXPECT_TRUE(a.FlashImage() == ref.after) << "not the flash the run found: " << Records(a.FlashImage());
    EXPECT_FALSE(a.Has(kRecord));
}

// A run that ends with the boot images as it found them leaves no record, no marked backup and no
// partial dumps behind, also when the system partition fills while it runs (a small file system at
// "/.zovi" stands for it): nothing it leaves stops a later run. Each case is followed by a run
// of a patch without a flash update, which nothing of a run that did not end may stop.
TEST(UnfinishedRun, RunThatEndsWithTheBootImagesItFoundLeavesNothingBehind)
{
    Patch patch;
    Patch noflash({"--noflash"});
    Patch bigKernel({"--zimage-kb", "17000"});  // too big for the boot partition: the install fails
    const Files oldBootFiles = {{"zImage", "old kernel\n"}, {"rd.gz", "old ramdisk\n"}, {"vendor", "old vendor\n"},
                                {"checksum.zovi", "old list\n"}};
    // Another writer fills the system partition when the run calls dd or cp with words that match
    // (not while a killed run before it lasts).
    struct Filler {
        const char *program, *words;
    };
    const Filler beforeTheThirdDump = {"dd", "*of=/.zovi/b@ckup/mtd_rd.gz*"};
    const Filler whileTheKernelIsInstalled = {"cp", "*' /tmp/bootmnt/zImage'"};
    struct Case {
        const char *name;
        const char *medium;     // "emmc" (with flash) or "usb"
        uint64_t systemFree;    // free bytes of a small file system at "/.zovi" (0: none there)
        const Filler *filler;
        const char *record;     // a record found at the start ("" for none), and a partial dump where it names
        const Patch *first;
        int status;
        bool recordRemoved;     // the record, which could not be rewritten any more, went instead
        bool killedBefore = false;  // a whole update from "/volume1/upd@te" killed at its first dump first
    } cases[] = {
        {"eMMC, one page free: the record cannot take the boot-file backup", "emmc", 4 * KiB, nullptr, "", &patch,
         15, false},
        {"USB, one page free: the record cannot take the boot-file backup", "usb", 4 * KiB, nullptr, "", &patch, 15,
         false},
        // The partial dumps go at once, and the record lets go of the boot files' backup in the
        // room they leave.
        {"eMMC, the system partition filled before the third dump", "emmc", 40 * MiB, &beforeTheThirdDump, "",
         &patch, 15, false},
        {"eMMC, the system partition filled while the boot files are installed, the install fails", "emmc", 8 * KiB,
         &whileTheKernelIsInstalled, "", &bigKernel, 16, true},
        // The killed run's record keeps its boot-file backup and names its dump folder, which holds
        // no complete dumps: the record that goes instead takes that folder with it.
        {"eMMC, after a run killed at its first dump, the system partition filled while the boot files are "
         "installed", "emmc", 8 * KiB, &whileTheKernelIsInstalled, "", &bigKernel, 16, true, true},
        {"a record that keeps nothing, its dumps on the system partition", "emmc", 0, nullptr,
         "state=unfinished\nkept=\ndumps=/.zovi/b@ckup\nbootbackup=/volume1/zovib@ckup\n", &noflash, 0, false},
        {"a record that keeps nothing, its dumps in the patch folder", "emmc", 0, nullptr,
         "state=unfinished\nkept=\ndumps=/volume1/upd@te/b@ckup\nbootbackup=/volume1/zovib@ckup\n", &noflash, 0,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool usb = std::string(c.medium) == "usb";
        Scenario s = Installed(64 * MiB, {}, 96 * MiB);
        if (usb)
            s.UsbBoot(oldBootFiles);
        else
            s.EmmcBoot(oldBootFiles).Flash(ApplianceFlashLayout());
        if (c.systemFree)
            s.Volume("/.zovi", {.size = 64 * MiB, .free = c.systemFree});
        if (c.filler) {
            const std::string program = std::string("/bin/") + c.filler->program;
            s.HostFile(program + ".real", program, 0755)
                .File(program,
                      std::string("#!/bin/sh\ncase \"$*\" in ") + c.filler->words +
                          ") [ -e /tmp/first.pid ] || cat /dev/zero > /.zovi/filler 2>/dev/null;; esac\nexec " +
                          program + ".real \"$@\"\n",
                      0755);
        }
        if (*c.record)
            s.File(kRecord, c.record);
        std::string oldFlash = usb ? "" : InitialFlashImage(s);
        if (c.killedBefore)
            KillFirstRunAtItsFirstDd(s);
        Appliance a(s);
        a.Share(c.first->dir.path()).Share(noflash.dir.path()).Collect("/tmp/boot").Collect("/.zovi");
        if (c.killedBefore)
            a.Share(patch.dir.path());
        a.Collect("/volume1/zovib@ckup/.complete").Collect("/volume1/upd@te/b@ckup").Collect("/volume1/other/b@ckup");
        a.Collect("/volume1/ZoviUpgrade.tar");
        const char *device = usb ? "/dev/zoviboot2" : "/dev/sda4";
        std::string partialDump;
        if (const char *dumps = strstr(c.record, "dumps=")) {
            std::string dir(dumps + 6, strcspn(dumps + 6, "\n"));
            partialDump = "mkdir -p " + Quote(dir) + " && echo part > " + Quote(dir + "/mtd_RedBoot") + " && ";
        }
        if (c.killedBefore)
            partialDump += "cp -a " + Quote(patch.path) + " /volume1/upd@te && " + kFirstRun + "; ";
        std::string script = partialDump + "mkdir -p /volume1/other && cp -a " +
                             Quote(c.first->path + "/.") + " /volume1/other && { /volume1/other/updater; "
                             "echo first=$?; } && rm -rf /volume1/other/* && cp -a " + Quote(noflash.path + "/.") +
                             " /volume1/other && /volume1/other/updater; rc=$?; mkdir -p /tmp/boot /tmp/b && mount " +
                             device + " /tmp/b && cp -a /tmp/b/. /tmp/boot/ && umount /tmp/b; exit $rc";
        EXPECT_EQ(a.Run({"/bin/sh", "-c", script}), 0) << a.SyslogText();
        EXPECT_NE(a.Stdout().find("first=" + std::to_string(c.status) + "\n"), std::string::npos) << a.Stdout();
        EXPECT_TRUE(a.Has("/volume1/ZoviUpgrade.tar")) << "the run without a flash update was stopped";
        for (const auto &[name, content] : oldBootFiles)
            EXPECT_TRUE(a.Read("/tmp/boot/" + name) == content) << "not the old " << name;
        if (!usb) {
            EXPECT_TRUE(a.FlashImage() == oldFlash) << "not the old flash";
        }
        EXPECT_FALSE(a.Has(kRecord)) << a.Read(kRecord);
        EXPECT_FALSE(a.Has("/volume1/zovib@ckup/.complete")) << "the boot-file backup stays marked";
        EXPECT_FALSE(a.Has(kDumps)) << "dumps left on the system partition";
        EXPECT_FALSE(a.Has("/volume1/upd@te/b@ckup") || a.Has("/volume1/other/b@ckup")) << "dumps left on the volume";
        EXPECT_EQ(a.Logged("err", "keeps nothing any more: removing it"), c.recordRemoved) << a.SyslogText();
    }
}
