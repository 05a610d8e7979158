// Whole update runs of the real updater with the boot and flash stage: a patch made by mkpatch
// with its boot and flash images, on a USB boot device, an eMMC system with flash, and a flash
// system; the boot partition's files, the flash image and the progress record show the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/appliance.h"
#include "support/progress_trace.h"
#include "support/update_patch.h"
#include "support/temp_dir.h"
#include "vorlc/cksum.h"

using namespace testsupport;

namespace {

constexpr uint32_t kBase = 0xF8000000;

const Files kOldBootFiles = {{"zImage", "old kernel\n"},
                             {"rd.gz", "old ramdisk\n"},
                             {"vendor", "old vendor\n"},
                             {"checksum.zovi", "old list\n"}};

// Copies the patch into "/volume1/upd@te", runs the updater from there with args (behind the
// words of before, when given: a tracer, or commands joined to it with "&&"), then copies the
// files of the boot device (when there is one) to "/tmp/boot".
std::vector<std::string> RunFromVolume(const Patch &patch, const std::string &args, const std::string &bootDevice = "",
                                       const std::string &before = "")
{
    std::string after;
    if (!bootDevice.empty())
        after = "mkdir -p /tmp/boot /tmp/b && mount " + bootDevice + " /tmp/b && cp -a /tmp/b/. /tmp/boot/ && "
                "umount /tmp/b; ";
    std::string script = "cp -a " + Quote(patch.path) + " '/volume1/upd@te' && " + before +
                         "/volume1/upd@te/updater " + args + "; rc=$?; " + after +
                         "ls /volume1/upd@te; ls -A /.zovi 2>/dev/null; exit $rc";
    return {"/bin/sh", "-c", script};
}

Appliance &Collected(Appliance &a)
{
    for (const char *path : {"/tmp/update.progress", "/tmp/update.message", "/tmp/boot", "/volume1/zovib@ckup",
                             "/volume1/ZoviUpgrade.tar"})
        a.Collect(path);
    return a;
}

std::string At(const std::string &image, uint32_t address, size_t count)
{
    return image.substr(address - kBase, count);
}

// The patch's image of each partition of the appliance's layouts, in the partitions' order.
const char *const kFlashFiles[] = {"RedBoot.msys", "zImage", "rd.bin", "vendor", "RedBoot Config", "FIS Directory"};

// The appliance's layout with free space, as a FIS directory may leave it: 2 MiB between "rd.gz"
// and "vendor" and 128 KiB after the FIS directory, which no partition covers.
std::vector<MtdSpec> FlashLayoutWithFreeSpace()
{
    std::vector<MtdSpec> parts = ApplianceFlashLayout();
    parts[2].size = 0xA00000;  // rd.gz: to 0xD40000
    parts[3].size = 0x80000;   // vendor: 0xF40000 to 0xFC0000
    parts[4].start = 0xFC0000;
    parts[5].start = 0xFD0000;  // FIS Directory: to 0xFE0000
    return parts;
}

// What the flash of layout looks like after the patch's six images were written: each image at
// its partition's start, erased behind it (but the directory), each entry describing its
// partition and image, and the blocks that no partition covers left erased.
void ExpectFlashUpdated(const std::string &image, const Patch &patch,
                        const std::vector<MtdSpec> &layout = ApplianceFlashLayout())
{
    ASSERT_EQ(layout.size(), std::size(kFlashFiles));
    std::string expected;
    uint64_t covered = 0;  // where the partitions before end
    for (size_t i = 0; i < layout.size(); ++i) {
        const MtdSpec &p = layout[i];
        const char *file = kFlashFiles[i];
        std::string data = patch.File(file);
        ASSERT_FALSE(data.empty()) << file;
        ASSERT_LE(p.start + p.size, image.size()) << p.name;
        if (p.name == "FIS Directory") {
            // The patch's directory, whose records are in the partitions' order, with their
            // entries rewritten to describe the partitions where they lie.
            ASSERT_GE(data.size(), 256 * layout.size());
            for (size_t r = 0; r < layout.size(); ++r) {
                uint32_t base = kBase + static_cast<uint32_t>(layout[r].start);
                uint32_t size = static_cast<uint32_t>(layout[r].size);
                memcpy(&data[256 * r + 16], &base, 4);
                memcpy(&data[256 * r + 24], &size, 4);
            }
        }
        EXPECT_TRUE(image.substr(p.start, data.size()) == data) << file << " not in flash";
        std::string rest = image.substr(p.start + data.size(), p.size - data.size());
        if (p.name != "FIS Directory") {
            EXPECT_EQ(rest.find_first_not_of('\xFF'), std::string::npos) << file << " not erased behind";
        }
        EXPECT_EQ(image.substr(covered, p.start - covered).find_first_not_of('\xFF'), std::string::npos)
            << "the free blocks before " << p.name << " changed";
        covered = p.start + p.size;
        char record[96];
        snprintf(record, sizeof(record), "%s:%X:%X:%zX ", p.name.c_str(), kBase + static_cast<uint32_t>(p.start),
                 static_cast<uint32_t>(p.size), data.size());
        expected += record;
    }
    EXPECT_EQ(image.substr(covered).find_first_not_of('\xFF'), std::string::npos)
        << "the free blocks after the partitions changed";
    EXPECT_EQ(FisDirectoryText(image, layout.back().start), expected);
}

void ExpectBootFilesFromPatch(const Appliance &a, const Patch &patch)
{
    EXPECT_EQ(a.Read("/tmp/boot/zImage"), patch.File("zImage"));
    EXPECT_EQ(a.Read("/tmp/boot/rd.gz"), patch.File("rd.bin"));
    EXPECT_EQ(a.Read("/tmp/boot/vendor"), patch.File("vendor"));
    std::string list = a.Read("/tmp/boot/checksum.zovi");
    for (const char *name : {" zImage ", " rd.gz ", " vendor "})
        EXPECT_NE(list.find(name), std::string::npos) << name << "\n" << list;
}

TEST(BootFlashRun, FlashSystemGetsEveryImageAndEndsWithR)
{
    Patch patch;
    Scenario s = Installed(64 * MiB, {}, 96 * MiB);
    s.Flash(ApplianceFlashLayout(), {.nor = true});  // a write over bytes not erased would show
    Appliance a(s);
    a.Share(patch.dir.path());
    Collected(a);
    ASSERT_EQ(a.Run(RunFromVolume(patch, "")), 0) << a.SyslogText();
    EXPECT_EQ(a.Read("/tmp/update.progress"), "R:0:        ");
    ExpectFlashUpdated(a.FlashImage(), patch);
    EXPECT_TRUE(a.Has("/volume1/ZoviUpgrade.tar"));
    EXPECT_EQ(a.Stdout().find("b@ckup"), std::string::npos) << "dumps left: " << a.Stdout();
    for (const char *line : {"==== Start flash update ====", "This is junior, gszDevMtdPartition=[/dev/mtd5]",
                             "number of partitions = [6]", "Finish updating [FIS Directory]",
                             "==== Finish flash update ===="})
        EXPECT_TRUE(a.Logged("err", line)) << line << "\n" << a.SyslogText();
}

TEST(BootFlashRun, EmmcSystemGetsTheBootPartitionThenTheFlash)
{
    Patch patch;
    Scenario s = Installed(64 * MiB, {}, 96 * MiB);
    s.EmmcBoot(kOldBootFiles).Flash(ApplianceFlashLayout());
    Appliance a(s);
    a.Share(patch.dir.path());
    Collected(a);
    ASSERT_EQ(a.Run(RunFromVolume(patch, "", "/dev/sda4")), 0) << a.SyslogText();
    EXPECT_EQ(a.Read("/tmp/update.progress"), "R:0:        ");
    ExpectBootFilesFromPatch(a, patch);
    EXPECT_EQ(a.Read("/volume1/zovib@ckup/zImage"), "old kernel\n");
    ExpectFlashUpdated(a.FlashImage(), patch);
    EXPECT_TRUE(a.Logged("err", "The Emmc exist.")) << a.SyslogText();
}

TEST(BootFlashRun, UsbBootDeviceGetsItsFilesVerified)
{
    Patch patch;
    Scenario s = Installed(64 * MiB, {}, 96 * MiB);
    s.UsbBoot(kOldBootFiles);
    Appliance a(s);
    a.Share(patch.dir.path());
    Collected(a);
    ASSERT_EQ(a.Run(RunFromVolume(patch, "", "/dev/zoviboot2")), 0) << a.SyslogText();
    EXPECT_EQ(a.Read("/tmp/update.progress"), "R:0:        ");
    ExpectBootFilesFromPatch(a, patch);
    EXPECT_EQ(a.Read("/volume1/zovib@ckup/rd.gz"), "old ramdisk\n");
    EXPECT_TRUE(a.Logged("err", "The ZoviBoot partitions exist.")) << a.SyslogText();
    EXPECT_FALSE(a.Logged("err", "failed to verify images")) << a.SyslogText();
    EXPECT_TRUE(a.FlashLog().empty());
}

TEST(BootFlashRun, SmallUpdateOnUsbInstallsOnceWithoutVerifying)
{
    Patch patch;
    Scenario s = Installed(64 * MiB, {}, 96 * MiB);
    s.UsbBoot(kOldBootFiles);
    Appliance a(s);
    a.Share(patch.dir.path());
    Collected(a);
    ASSERT_EQ(a.Run(RunFromVolume(patch, "-r /volume1", "/dev/zoviboot2")), 0) << a.SyslogText();
    EXPECT_EQ(a.Read("/tmp/update.progress"), "R:0:        ");
    EXPECT_EQ(a.Read("/tmp/boot/zImage"), patch.File("zImage"));
    EXPECT_EQ(a.Read("/tmp/boot/checksum.zovi"), "old list\n");  // the list is left alone with -r
    EXPECT_FALSE(a.Has("/volume1/ZoviUpgrade.tar"));               // nothing staged with -r
}

// With "-r" the boot partition keeps its old list, which no longer describes the new files: the
// eMMC sequence takes them as they are, as the USB sequence does, instead of failing on that list.
TEST(BootFlashRun, SmallUpdateOnEmmcTakesTheFilesWithoutVerifyingThem)
{
    Patch patch;
    Scenario s = Installed(64 * MiB, {}, 96 * MiB);
    s.EmmcBoot(kOldBootFiles).Flash(ApplianceFlashLayout());
    Appliance a(s);
    a.Share(patch.dir.path());
    Collected(a);
    ASSERT_EQ(a.Run(RunFromVolume(patch, "-r /volume1", "/dev/sda4")), 0) << a.SyslogText();
    EXPECT_EQ(a.Read("/tmp/update.progress"), "R:0:        ");
    EXPECT_EQ(a.Read("/tmp/boot/rd.gz"), patch.File("rd.bin"));
    EXPECT_EQ(a.Read("/tmp/boot/checksum.zovi"), "old list\n");
    ExpectFlashUpdated(a.FlashImage(), patch);
}

// Prints "verify:DIR=CODE" of the library's verifier for each directory given.
APPLIANCE_PROBE(VerifyEachList)
{
    for (const std::string &dir : args)
        printf("verify:%s=%d\n", dir.c_str(), VORLCCksumVerify(dir.c_str()));
    return 0;
}

// The path of each file line of a checksum list: the words between the size and the offset field.
std::multiset<std::string> ListedPaths(const std::string &list)
{
    std::multiset<std::string> paths;
    std::istringstream lines(list);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> words;
        std::istringstream split(line);
        for (std::string word; split >> word;)
            words.push_back(word);
        std::string path;
        for (size_t i = 2; i + 2 < words.size(); ++i)
            path += (path.empty() ? "" : " ") + words[i];
        // "./name" and "/name" name the list's own file.
        while (path.rfind("./", 0) == 0 || path.rfind("/", 0) == 0)
            path.erase(0, path[0] == '/' ? 1 : 2);
        paths.insert(path);
    }
    return paths;
}

// The patch files that the migration copy keeps: its regular files but the archive, the two
// companion archives, the list and the bootloader.
std::multiset<std::string> MigratedNames(const Patch &patch)
{
    std::multiset<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(patch.path)) {
        std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name != "hda1.tgz" && name != "indexdb.txz" && name != "zovihdpack_img.txz" &&
            name != "checksum.zovi" && name != "RedBoot.msys")
            names.insert(name);
    }
    return names;
}

// A whole successful update on each boot medium, and everything it leaves behind: the boot files
// or the flash with its directory, the staged archive with its verifying line and companions, the
// migration copy with a line for every file that "-a" accepts, the progress record, the update
// log, and no dump, backup mark or mount left over.
TEST(BootFlashRun, SuccessfulRunOnEachBootMediumLeavesEverythingItShould)
{
    struct Case {
        const char *name;
        const char *bootDevice;  // "" for a flash system
        bool flash, dualHead;
        bool dottedPaths;  // the patch's list writes paths as "./zImage", ".//rd.gz", "/VERSION"
        std::vector<MtdSpec> layout = ApplianceFlashLayout();
    } cases[] = {
        {"flash system", "", true, false, false},
        {"dual-head flash system", "", true, true, false},
        {"USB boot device", "/dev/zoviboot2", false, false, false},
        {"eMMC system with flash", "/dev/sda4", true, false, false},
        {"dual-head USB boot device, paths with ./ and //", "/dev/zoviboot2", false, true, true},
        {"flash system, free space between and after the partitions", "", true, false, false,
         FlashLayoutWithFreeSpace()},
        {"eMMC system with a flash with free space", "/dev/sda4", true, false, false, FlashLayoutWithFreeSpace()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Patch patch;
        if (c.dottedPaths) {
            std::string list = patch.File("checksum.zovi");
            for (auto [from, to] : {std::pair{" zImage ", " ./zImage "}, {" rd.gz ", " .//rd.gz "},
                                    {" VERSION ", " /VERSION "}, {" FIS Directory ", " ./FIS Directory "}}) {
                size_t at = list.find(from);
                ASSERT_NE(at, std::string::npos) << from;
                list.replace(at, std::strlen(from), to);
            }
            WriteFile(patch.path + "/checksum.zovi", list);
        }
        // The migration copy of an earlier update, which this one replaces.
        Scenario s = Installed(64 * MiB, {{".zovi/patch/zImage", "old copy\n"}}, 96 * MiB);
        std::string device = c.bootDevice;
        if (device == "/dev/zoviboot2")
            s.UsbBoot(kOldBootFiles);
        else if (device == "/dev/sda4")
            s.EmmcBoot(kOldBootFiles);
        if (c.flash)
            s.Flash(c.layout, {.nor = true});
        if (c.dualHead)
            s.Info("support_dual_head", "yes");
        Appliance a(s);
        a.Share(patch.dir.path()).Timeout(120).Collect("/tmp/run.log").Collect("/tmp/zovi");
        for (const char *path : {"/tmp/update.progress", "/tmp/update.message", "/tmp/boot", "/volume1/zovib@ckup",
                                 "/volume1/ZoviUpgrade.tar", "/volume1/ZoviUpgradePackages/AddOn.spk",
                                 "/volume1/ZoviUpgradeIndexdb.txz", "/volume1/ZoviUpgradeZovihdpackImg.txz"})
            a.Collect(path);
        std::string script =
            "cp -a " + Quote(patch.path) + " '/volume1/upd@te' && /volume1/upd@te/updater; rc=$?; "
            "cp /var/log/zoviupdate.log /tmp/run.log; "
            "echo mounts=$(grep -c -e ' /tmp/bootmnt ' -e ' /tmpRoot ' /proc/mounts) "
            "holders=$(ls /run | grep -c bootmnt); "
            "ls -A /volume1/upd@te; ls -A /.zovi 2>/dev/null; " +
            (device.empty() ? std::string()
                            : "mkdir -p /tmp/boot /tmp/b && mount " + device +
                                  " /tmp/b && cp -a /tmp/b/. /tmp/boot/ && umount /tmp/b; ") +
            "mkdir -p /tmpRoot && mount /dev/md0 /tmpRoot && { /volume1/upd@te/updater -a /tmpRoot; echo recover=$?; "
            "cp -a /tmpRoot/.zovi /tmp/zovi; umount /tmpRoot; }; " +
            Joined(Probe("VerifyEachList", {"/volume1", "/tmp/boot"})) + "; exit $rc";
        EXPECT_EQ(a.Run({"/bin/sh", "-c", script}), 0) << a.SyslogText();
        std::string out = a.Stdout();

        EXPECT_EQ(a.Read("/tmp/update.progress"), "R:0:        ");
        EXPECT_FALSE(a.Has("/tmp/update.message")) << a.Read("/tmp/update.message");
        std::string log = a.Read("/tmp/run.log");
        EXPECT_NE(log.find("\tStart of the update...\n"), std::string::npos) << log;
        std::string last = "\tCongratulations!! The update has been completed!!\n";
        EXPECT_TRUE(log.size() >= last.size() && log.compare(log.size() - last.size(), last.size(), last) == 0)
            << log;
        for (const LogLine &line : a.Syslog()) {
            std::string text = line.text;
            std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::tolower(ch); });
            EXPECT_EQ(text.find("fail"), std::string::npos) << line.text;
        }
        EXPECT_NE(out.find("mounts=0 holders=0\n"), std::string::npos) << out;  // nor a record of the boot mount
        EXPECT_EQ(out.find("b@ckup"), std::string::npos) << "flash dumps left: " << out;
        EXPECT_EQ(out.find("update.unfinished"), std::string::npos) << "the run did not settle: " << out;

        if (!device.empty()) {
            EXPECT_EQ(a.Read("/tmp/boot/zImage"), patch.File("zImage"));
            EXPECT_EQ(a.Read("/tmp/boot/rd.gz"), patch.File("rd.bin"));
            EXPECT_EQ(a.Read("/tmp/boot/vendor"), patch.File("vendor"));
            EXPECT_EQ(ListedPaths(a.Read("/tmp/boot/checksum.zovi")),
                      (std::multiset<std::string>{"rd.gz", "vendor", "zImage"}));
            EXPECT_NE(out.find("verify:/tmp/boot=0\n"), std::string::npos) << out;
            EXPECT_EQ(a.Read("/volume1/zovib@ckup/zImage"), "old kernel\n");
            EXPECT_FALSE(a.Has("/volume1/zovib@ckup/.complete"));
        }
        if (c.flash)
            ExpectFlashUpdated(a.FlashImage(), patch, c.layout);
        else
            EXPECT_TRUE(a.FlashLog().empty());

        // The staged system: the decompressed archive with its own line, and the companions.
        EXPECT_NE(out.find("verify:/volume1=0\n"), std::string::npos) << out;
        std::string staged = "xz -cd " + Quote(patch.path + "/hda1.tgz") + " | cmp -s - " +
                             Quote(a.HostPath("/volume1/ZoviUpgrade.tar"));
        EXPECT_EQ(system(staged.c_str()), 0) << "the staged archive is not the patch's";
        for (const char *path : {"/volume1/ZoviUpgradePackages/AddOn.spk", "/volume1/ZoviUpgradeIndexdb.txz",
                                 "/volume1/ZoviUpgradeZovihdpackImg.txz"})
            EXPECT_TRUE(a.Has(path)) << path;

        // The migration copy: the patch's files, each with one line, accepted by "-a".
        std::multiset<std::string> names = MigratedNames(patch);
        EXPECT_EQ(ListedPaths(a.Read("/tmp/zovi/patch/checksum.zovi")), names);
        for (const std::string &name : names)
            EXPECT_TRUE(a.Read("/tmp/zovi/patch/" + name) == patch.File(name)) << name << " not copied";
        EXPECT_FALSE(a.Has("/tmp/zovi/patch.old"));
        EXPECT_FALSE(a.Has("/tmp/zovi/patch.new"));
        EXPECT_NE(out.find("recover=0\n"), std::string::npos) << out << a.SyslogText();
    }
}

// The patch's line of the kernel no longer describes its bytes: no installed kernel can pass a
// verification.
void BreakKernelLine(const Patch &patch)
{
    std::string list = patch.File("checksum.zovi");
    size_t at = list.find(" zImage ");
    ASSERT_NE(at, std::string::npos);
    size_t lineStart = list.rfind('\n', at) + 1;
    list.replace(lineStart, 1, list[lineStart] == '1' ? "2" : "1");
    WriteFile(patch.path + "/checksum.zovi", list);
}

TEST(BootFlashRun, UsbVerificationThatKeepsFailingRestoresTheOldFilesAfterFiveAttempts)
{
    Patch patch;
    BreakKernelLine(patch);

    Scenario s = Installed(64 * MiB, {}, 96 * MiB);
    s.UsbBoot(kOldBootFiles);
    Appliance a(s);
    a.Share(patch.dir.path()).Timeout(120);
    Collected(a);
    EXPECT_EQ(a.Run(RunFromVolume(patch, "", "/dev/zoviboot2")), 21) << a.SyslogText();
    EXPECT_EQ(a.Read("/tmp/update.progress"), "P:-21:      ");
    for (int retry = 0; retry < 5; ++retry)
        EXPECT_TRUE(a.Logged("err", "failed to verify images, retry " + std::to_string(retry))) << retry;
    EXPECT_FALSE(a.Logged("err", "failed to verify images, retry 5"));
    // The rollback put the old files back.
    EXPECT_EQ(a.Read("/tmp/boot/zImage"), "old kernel\n");
    EXPECT_EQ(a.Read("/tmp/boot/rd.gz"), "old ramdisk\n");
    EXPECT_EQ(a.Read("/tmp/boot/checksum.zovi"), "old list\n");
    EXPECT_FALSE(a.Has("/volume1/ZoviUpgrade.tar"));
}

// Anyone may plant a FIFO at the verifier's shared file in "/tmp": each verification is refused
// at once instead of waiting for ever with the boot device locked, and the run ends as a failed
// verification does, the old files back and the device given back.
TEST(BootFlashRun, UsbRunWithAFifoAtTheVerifiersFileEndsWith21AndGivesTheDeviceBack)
{
    Patch patch;
    Scenario s = Installed(64 * MiB, {}, 96 * MiB);
    s.UsbBoot(kOldBootFiles).KernelCounter("zovi_install_flag");
    Appliance a(s);
    a.Share(patch.dir.path()).Timeout(120);
    Collected(a);
    std::vector<std::string> run = RunFromVolume(patch, "", "/dev/zoviboot2", "mkfifo /tmp/cksum.tmp && ");
    run.back().insert(run.back().rfind("; exit $rc"), "; echo count=$(cat /proc/sys/kernel/zovi_install_flag)");
    EXPECT_EQ(a.Run(run), 21) << a.SyslogText();
    EXPECT_EQ(a.Read("/tmp/update.progress"), "P:-21:      ");
    EXPECT_TRUE(a.Logged("err", "/tmp/cksum.tmp is not a regular file: not written")) << a.SyslogText();
    EXPECT_TRUE(a.Logged("err", "failed to verify images, retry 4")) << a.SyslogText();
    EXPECT_NE(a.Stdout().find("count=0\n"), std::string::npos) << a.Stdout();
    for (const auto &[name, content] : kOldBootFiles)
        EXPECT_TRUE(a.Read("/tmp/boot/" + name) == content) << name << " is not the old one";
    EXPECT_FALSE(a.Has("/volume1/ZoviUpgrade.tar"));
}

// A process that sits in "/tmp/bootmnt" keeps the boot device busy: the unmount before the
// verification fails, and the mount after it fails at once instead of waiting for the lock that
// the run still holds. The files never verified do not stay: the rollback puts the old ones back
// on the device that is still mounted and still the run's. The run's end gives back the kernel's
// reference.
TEST(BootFlashRun, UsbBootDeviceKeptBusyEndsWith21WithTheOldBootFilesBack)
{
    Patch patch;
    Scenario s = Installed(64 * MiB, {}, 96 * MiB);
    s.UsbBoot(kOldBootFiles).KernelCounter("zovi_install_flag");
    // The backup's "cp", found through PATH while the device is mounted, leaves a process in it.
    s.File("/opt/busy/cp",
           "#!/bin/sh\n"
           "if [ ! -e /tmp/busy ] && grep -q ' /tmp/bootmnt ' /proc/mounts; then\n"
           "    : > /tmp/busy\n"
           "    (cd /tmp/bootmnt && sleep 1000 < /dev/null > /dev/null 2>&1 &)\n"
           "fi\n"
           "exec /bin/cp \"$@\"\n",
           0755);
    Appliance a(s);
    a.Share(patch.dir.path()).Timeout(60);
    Collected(a);
    // The device stays mounted while the process sits in it: its files are read there.
    std::string script = "cp -a " + Quote(patch.path) + " '/volume1/upd@te' && PATH=/opt/busy:$PATH "
                         "/volume1/upd@te/updater; rc=$?; echo count=$(cat /proc/sys/kernel/zovi_install_flag); "
                         "mkdir -p /tmp/boot && cp -a /tmp/bootmnt/. /tmp/boot/; exit $rc";
    EXPECT_EQ(a.Run({"/bin/sh", "-c", script}), 21) << a.SyslogText();
    EXPECT_EQ(a.Read("/tmp/update.progress"), "P:-21:      ");
    EXPECT_NE(a.Stdout().find("count=0\n"), std::string::npos) << a.Stdout();
    EXPECT_TRUE(a.Logged("err", "failed to unmount /tmp/bootmnt")) << a.SyslogText();
    EXPECT_TRUE(a.Logged("err", "fail to unlock boot partition")) << a.SyslogText();
    for (const auto &[name, content] : kOldBootFiles)
        EXPECT_TRUE(a.Read("/tmp/boot/" + name) == content) << name << " is not the old one";
    EXPECT_FALSE(a.Has("/volume1/zovib@ckup/.complete"));  // restored: the run has ended
    EXPECT_FALSE(a.Has("/volume1/ZoviUpgrade.tar"));
}

TEST(BootFlashRun, UsbGroupUpdateEndsAtTheFirstFailedVerificationAndRestoresNothing)
{
    Patch patch;
    BreakKernelLine(patch);
    Scenario s = Installed(64 * MiB, {}, 96 * MiB);
    s.UsbBoot(kOldBootFiles);
    Appliance a(s);
    a.Share(patch.dir.path());
    Collected(a);
    // A backup left by an earlier run: a restore would bring its kernel back.
    std::vector<std::string> run = RunFromVolume(patch, "-g", "/dev/zoviboot2");
    run.back() = "mkdir '/volume1/zovib@ckup' && echo 'stale kernel' > '/volume1/zovib@ckup/zImage' && " + run.back();
    EXPECT_EQ(a.Run(run), 21) << a.SyslogText();
    EXPECT_EQ(a.Read("/tmp/update.progress"), "P:-21:      ");
    EXPECT_TRUE(a.Logged("err", "failed to verify images, retry 0")) << a.SyslogText();
    EXPECT_FALSE(a.Logged("err", "failed to verify images, retry 1")) << a.SyslogText();
    EXPECT_TRUE(a.Read("/tmp/boot/zImage") == patch.File("zImage")) << "the installed kernel is gone";
    EXPECT_EQ(a.Read("/volume1/zovib@ckup/zImage"), "stale kernel\n");
    EXPECT_FALSE(a.Logged("err", "Restoring [")) << a.SyslogText();
}

TEST(BootFlashRun, UsbPatchInfoFailureGivesTheBootDeviceBack)
{
    Patch patch({"--omit", "rd.bin"});  // a file the boot partition must get
    Scenario s = Installed(64 * MiB, {}, 96 * MiB);
    s.UsbBoot(kOldBootFiles).KernelCounter("zovi_install_flag");
    Appliance a(s);
    a.Share(patch.dir.path()).Collect("/tmp/update.progress");
    std::string script = "cp -a " + Quote(patch.path) + " '/volume1/upd@te' && /volume1/upd@te/updater; rc=$?; "
                         "echo mounted=$(grep -c ' /tmp/bootmnt ' /proc/mounts) "
                         "users=$(cat /proc/sys/kernel/zovi_install_flag); exit $rc";
    EXPECT_EQ(a.Run({"/bin/sh", "-c", script}), 19) << a.SyslogText();
    EXPECT_EQ(a.Read("/tmp/update.progress"), "P:-19:      ");
    EXPECT_TRUE(a.Logged("err", "fail to initialize patch info")) << a.SyslogText();
    EXPECT_NE(a.Stdout().find("mounted=0 users=0\n"), std::string::npos) << a.Stdout();
}

// The patch's boot and flash images are taken only as regular files, and checked before anything
// is written: a FIFO would hang a copy with the boot device held, a link would install a file from
// outside the patch.
TEST(BootFlashRun, ImagesThatAreNoRegularFilesAreRefusedBeforeAnythingIsWritten)
{
    struct Case {
        const char *name;
        const char *medium;  // usb, emmc or flash
        const char *file;
        const char *make;    // the shell command that puts it in the patch, in place of the image
    } cases[] = {
        {"a FIFO ramdisk on a USB boot device", "usb", "rd.bin", "mkfifo"},
        {"a kernel linked to a file outside the patch", "usb", "zImage", "ln -s /volume1/outside"},
        {"a FIFO bootloader on an eMMC system", "emmc", "RedBoot.msys", "mkfifo"},
        {"a linked flash image on a flash system", "flash", "RedBoot Config", "ln -s /volume1/outside"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string medium = c.medium;
        Patch patch;
        Scenario s = Installed(64 * MiB, {}, 96 * MiB);
        if (medium == "usb")
            s.UsbBoot(kOldBootFiles);
        if (medium == "emmc")
            s.EmmcBoot(kOldBootFiles);
        if (medium != "usb")
            s.Flash(ApplianceFlashLayout());
        Appliance a(s);
        a.Share(patch.dir.path()).Timeout(30);  // a copy that waits on a FIFO waits for ever
        Collected(a);
        std::string image = Quote("/volume1/upd@te/" + std::string(c.file));
        std::string replace = "echo 'not an image' > /volume1/outside && rm " + image + " && " + c.make + " " +
                              image + " && ";
        std::string device = medium == "usb" ? "/dev/zoviboot2" : medium == "emmc" ? "/dev/sda4" : "";
        EXPECT_EQ(a.Run(RunFromVolume(patch, "", device, replace)), 19) << a.SyslogText();
        EXPECT_EQ(a.Read("/tmp/update.progress"), "P:-19:      ");
        EXPECT_TRUE(a.Logged("err", "Refuse to use " + std::string(c.file) + ": not a regular file"))
            << a.SyslogText();
        if (!device.empty()) {
            for (const auto &[name, content] : kOldBootFiles)
                EXPECT_TRUE(a.Read("/tmp/boot/" + name) == content) << name << " is not the old one";
        }
        EXPECT_FALSE(a.Has("/volume1/zovib@ckup")) << "a backup was made";
        EXPECT_TRUE(a.FlashEvents("MEMERASE").empty());
        EXPECT_TRUE(a.FlashEvents(" write ").empty());
        EXPECT_EQ(a.Stdout().find("b@ckup"), std::string::npos) << "dumps made: " << a.Stdout();
    }
}

// With the patch unpacked in the volume's root, a "zovib@ckup" there that is a link to a user's
// folder is never followed: a full update refuses it as its backup folder, and a group update,
// which makes no backup, does not clear a mark through it.
TEST(BootFlashRun, BackupFolderThatIsALinkIsNeverFollowed)
{
    struct Case {
        const char *name;
        const char *args;
        int code;
        const char *progress;
        bool newBootFiles;
    } cases[] = {
        {"full update", "", 15, "P:-15:      ", false},
        {"group update", "-g", 0, "R:0:        ", true},
    };
    const Files user = {{"zImage", "user's zImage\n"}, {"rd.gz", "user's rd.gz\n"}, {".complete", "user's mark\n"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Patch patch;
        Scenario s = Installed(64 * MiB, {}, 96 * MiB);
        s.UsbBoot(kOldBootFiles);
        Appliance a(s);
        a.Share(patch.dir.path()).Collect("/tmp/update.progress").Collect("/tmp/boot").Collect("/volume1/homes/u");
        std::string script = "mkdir -p /volume1/homes/u && ln -s homes/u '/volume1/zovib@ckup' && ";
        for (const auto &[name, content] : user)
            script += "printf '%s' " + Quote(content) + " > /volume1/homes/u/" + name + " && ";
        script += "cp -a " + Quote(patch.path) + "/. /volume1/ && /volume1/updater " + c.args +
                  "; rc=$?; mkdir -p /tmp/boot /tmp/b && mount /dev/zoviboot2 /tmp/b && cp -a /tmp/b/. /tmp/boot/ "
                  "&& umount /tmp/b; exit $rc";
        EXPECT_EQ(a.Run({"/bin/sh", "-c", script}), c.code) << a.SyslogText();
        EXPECT_EQ(a.Read("/tmp/update.progress"), c.progress);
        for (const auto &[name, content] : user)
            EXPECT_EQ(a.Read("/volume1/homes/u/" + name), content) << name;
        if (c.newBootFiles)
            EXPECT_TRUE(a.Read("/tmp/boot/zImage") == patch.File("zImage")) << "not the new kernel";
        else
            EXPECT_TRUE(a.Read("/tmp/boot/zImage") == "old kernel\n") << "not the old kernel";
    }
}

TEST(BootFlashRun, EmmcVerificationFailureRestoresTheOldBootFilesAndLeavesTheFlash)
{
    Patch patch;
    BreakKernelLine(patch);
    Scenario s = Installed(64 * MiB, {}, 96 * MiB);
    s.EmmcBoot(kOldBootFiles).Flash(ApplianceFlashLayout());
    Appliance a(s);
    a.Share(patch.dir.path());
    Collected(a);
    EXPECT_EQ(a.Run(RunFromVolume(patch, "", "/dev/sda4")), 21) << a.SyslogText();
    EXPECT_EQ(a.Read("/tmp/update.progress"), "P:-21:      ");
    EXPECT_TRUE(a.Logged("err", "failed to verify images")) << a.SyslogText();
    for (const auto &[name, content] : kOldBootFiles)
        EXPECT_EQ(a.Read("/tmp/boot/" + name), content) << name;
    EXPECT_TRUE(a.FlashEvents("MEMERASE").empty());
    EXPECT_TRUE(a.FlashEvents(" write ").empty());
    EXPECT_FALSE(a.Has("/volume1/ZoviUpgrade.tar"));
}

// On an eMMC system whose flash directory cannot be read, the flash sequence fails before it
// writes anything: the boot files installed before it go back, so that the failed run leaves
// the old system whole instead of new boot files beside the old flash.
TEST(BootFlashRun, EmmcFlashDirectoryFailureRestoresTheOldBootFiles)
{
    Patch patch;
    Scenario s = Installed(64 * MiB, {}, 96 * MiB);
    s.EmmcBoot(kOldBootFiles);  // no flash: its directory cannot be read
    Appliance a(s);
    a.Share(patch.dir.path());
    Collected(a);
    EXPECT_EQ(a.Run(RunFromVolume(patch, "", "/dev/sda4")), 18) << a.SyslogText();
    EXPECT_EQ(a.Read("/tmp/update.progress"), "P:-18:      ");
    EXPECT_TRUE(a.Logged("err", "fail to get partition info")) << a.SyslogText();
    for (const auto &[name, content] : kOldBootFiles)
        EXPECT_TRUE(a.Read("/tmp/boot/" + name) == content) << name << " is not the old one";
    EXPECT_FALSE(a.Has("/volume1/zovib@ckup/.complete"));
    EXPECT_FALSE(a.Has("/volume1/ZoviUpgrade.tar"));
}

TEST(BootFlashRun, EmmcSystemReportsTheBootPartitionThenTheFlash)
{
    if (!HaveStrace())
        GTEST_SKIP() << "no /usr/bin/strace to watch the progress records";
    Patch patch;
    Scenario s = Installed(64 * MiB, {}, 96 * MiB);
    s.EmmcBoot(kOldBootFiles).Flash(ApplianceFlashLayout());
    Appliance a(s);
    a.Share(patch.dir.path());
    TraceProgress(Collected(a));
    ASSERT_EQ(a.Run(RunFromVolume(patch, "", "", ProgressTracer())), 0) << a.Stderr() << a.SyslogText();
    std::vector<std::string> records = ProgressRecords(a);
    // The boot partition's 10 to 50; the flash's 60 (planning), 70 (dumps, with their own 30 to
    // 55) and 80 (write).
    auto write = std::find(records.begin(), records.end(), "P:80");
    ASSERT_NE(write, records.end()) << testing::PrintToString(records);
    EXPECT_EQ(std::vector<std::string>(records.begin(), write + 1),
              (std::vector<std::string>{"A:10", "P:0", "P:10", "P:20", "P:30", "P:40", "P:50", "P:60", "P:70", "P:30",
                                        "P:35", "P:40", "P:45", "P:50", "P:55", "P:80"}));
    // Then the write's own values from 60 up, and the stage's 100 before the post-action.
    auto post = std::find(write, records.end(), "C:0");
    ASSERT_NE(post, records.end()) << testing::PrintToString(records);
    EXPECT_EQ(*(post - 1), "P:100");
    int last = 60;
    for (auto it = write + 1; it != post; ++it) {
        ASSERT_EQ(it->substr(0, 2), "P:") << *it;
        int value = std::stoi(it->substr(2));
        EXPECT_TRUE(value >= last && value <= 100) << *it << " after P:" << last;
        last = value;
    }
}

// A run killed after installing the boot files leaves them half done; the run after it keeps the
// backup of the killed run instead of saving those files, so its rollback puts back the files the
// boot device had before. Before that, a run that succeeded made its own files the ones to keep.
TEST(BootFlashRun, UsbRunAfterAnInterruptedRunRollsBackToTheFilesBeforeIt)
{
    Patch first;
    Patch second({"--zimage-kb", "64", "--corrupt-archive"});  // another kernel; its staging fails
    Scenario s = Installed(64 * MiB, {}, 96 * MiB);
    s.UsbBoot(kOldBootFiles);
    Appliance a(s);
    a.Share(first.dir.path()).Share(second.dir.path()).Timeout(120);
    Collected(a);
    std::string use = "rm -rf '/volume1/upd@te' && cp -a ";
    std::string script =
        use + Quote(first.path) + " '/volume1/upd@te' && /volume1/upd@te/updater || exit 100; " +
        use + Quote(second.path) + " '/volume1/upd@te' || exit 101; "
        // Killed while it waits to verify the files it installed.
        "/volume1/upd@te/updater & pid=$!; n=0; "
        "until grep -q '^P:60:' /tmp/update.progress; do sleep 0.1; n=$((n+1)); [ $n -lt 600 ] || exit 102; done; "
        "sleep 1; kill -9 $pid; wait $pid; "
        "mkdir /tmp/b && mount /dev/zoviboot2 /tmp/b && cp /tmp/b/zImage /tmp/killed && umount /tmp/b; "
        "/volume1/upd@te/updater; rc=$?; "
        "mkdir -p /tmp/boot && mount /dev/zoviboot2 /tmp/b && cp -a /tmp/b/. /tmp/boot/ && umount /tmp/b; exit $rc";
    a.Collect("/tmp/killed");
    EXPECT_EQ(a.Run({"/bin/sh", "-c", script}), 26) << a.SyslogText();
    EXPECT_EQ(a.Read("/tmp/update.progress"), "C:-26:      ");
    EXPECT_TRUE(a.Read("/tmp/killed") == second.File("zImage")) << "the killed run did not install its kernel";
    EXPECT_TRUE(a.Read("/tmp/boot/zImage") == first.File("zImage")) << "not the kernel of the run that succeeded";
    EXPECT_TRUE(a.Read("/tmp/boot/rd.gz") == first.File("rd.bin"));
    EXPECT_TRUE(a.Logged("err", "keeping the backup of a run that did not end in /volume1/zovib@ckup"))
        << a.SyslogText();
    EXPECT_FALSE(a.Has("/volume1/zovib@ckup/.complete"));  // the last run ended, rolled back
}

// On a USB boot device, a run after one that installed the boot files and staged the archive
// fails its migration copy (the system has become a dual-head one) and rolls back: after a run that succeeded, to
// that run's boot files, with its staged archive kept; after a run killed while it staged, to the
// files from before it, and what it staged goes.
TEST(BootFlashRun, UsbRollbackKeepsTheStagingOnlyWithTheNewBootFiles)
{
    struct Case {
        const char *name;
        bool killWhileStaging;  // the decompressor kills the first run once it has written the archive
    } cases[] = {{"after a run that succeeded", false}, {"after a run killed while it staged", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Patch patch;
        Scenario s = Installed(64 * MiB, {}, 96 * MiB);
        s.UsbBoot(kOldBootFiles);
        if (c.killWhileStaging)
            KillFirstRunAfterDecompressing(s);
        Appliance a(s);
        a.Share(patch.dir.path()).Timeout(120);
        Collected(a);
        std::string script =
            "cp -a " + Quote(patch.path) + " '/volume1/upd@te' && " + kFirstRun +
            " && touch /tmp/.dualhead && rm -f /tmp/.not.dualhead && "
            // A file where the migration copy's folder goes fails the copy of the second run.
            "mkdir /tmp/m && mount /dev/md0 /tmp/m && rm -rf /tmp/m/.zovi && echo x > /tmp/m/.zovi && umount /tmp/m "
            "&& /volume1/upd@te/updater; rc=$?; "
            "mkdir -p /tmp/boot /tmp/b && mount /dev/zoviboot2 /tmp/b && cp -a /tmp/b/. /tmp/boot/ && umount /tmp/b; "
            "exit $rc";
        EXPECT_EQ(a.Run({"/bin/sh", "-c", script}), 61) << a.SyslogText();
        EXPECT_NE(a.Stdout().find(c.killWhileStaging ? "first=137\n" : "first=0\n"), std::string::npos)
            << a.Stdout();
        EXPECT_EQ(a.Read("/tmp/update.progress"), "C:-61:      ");
        if (c.killWhileStaging) {
            EXPECT_TRUE(a.Read("/tmp/boot/zImage") == "old kernel\n") << "not the kernel from before the runs";
            EXPECT_TRUE(a.Read("/tmp/boot/rd.gz") == "old ramdisk\n") << "not the ramdisk from before the runs";
        } else {
            EXPECT_TRUE(a.Read("/tmp/boot/zImage") == patch.File("zImage")) << "not the first run's kernel";
            EXPECT_TRUE(a.Read("/tmp/boot/rd.gz") == patch.File("rd.bin")) << "not the first run's ramdisk";
        }
        EXPECT_EQ(a.Has("/volume1/ZoviUpgrade.tar"), !c.killWhileStaging);
    }
}

TEST(BootFlashRun, FailedFlashWriteRollsEveryMarkedPartitionBack)
{
    // The kernel outgrows its partition and borrows from rd.gz, whose write then always fails.
    Patch patch({"--zimage-kb", "3168"});
    Scenario s = Installed(64 * MiB, {}, 96 * MiB);
    s.Flash(ApplianceFlashLayout(), {.nor = true}).FlashFault("mtd2", "write", "EIO", {.after = 0, .times = 3});
    std::string before = InitialFlashImage(s);
    Appliance a(s);
    a.Share(patch.dir.path());
    Collected(a);
    EXPECT_EQ(a.Run(RunFromVolume(patch, "")), 20) << a.SyslogText();
    EXPECT_EQ(a.Read("/tmp/update.progress"), "P:-20:      ");
    EXPECT_TRUE(a.FlashImage() == before) << "the flash is not as it was";
    EXPECT_FALSE(a.Logged("err", "UPDTRollBack() fail")) << a.SyslogText();
    EXPECT_TRUE(a.Logged("err", "fail to patch new binaries!!")) << a.SyslogText();
    EXPECT_EQ(a.Stdout().find("b@ckup"), std::string::npos) << a.Stdout();  // removed after the rollback
    EXPECT_FALSE(a.Has("/volume1/ZoviUpgrade.tar"));
}

TEST(BootFlashRun, GroupUpdateMakesNoDumpsAndNeverRollsBack)
{
    Patch patch;
    Scenario s = Installed(64 * MiB, {}, 96 * MiB);
    s.Flash(ApplianceFlashLayout()).FlashFault("mtd1", "write", "EIO");
    Appliance a(s);
    a.Share(patch.dir.path());
    Collected(a);
    EXPECT_EQ(a.Run(RunFromVolume(patch, "-g")), 20) << a.SyslogText();
    EXPECT_EQ(a.Read("/tmp/update.progress"), "P:-20:      ");
    EXPECT_FALSE(a.Logged("err", "b@ckup")) << a.SyslogText();
    EXPECT_FALSE(a.Logged("err", "ZOVIMTDErasePartition(")) << a.SyslogText();  // the rollback's erase
    // The bootloader was written before the kernel failed, and stays.
    EXPECT_TRUE(At(a.FlashImage(), 0xF8000000, patch.File("RedBoot.msys").size()) == patch.File("RedBoot.msys"));
}

TEST(BootFlashRun, GroupUpdateSkipsAnalysisMigrationCopyAndStaging)
{
    if (!HaveStrace())
        GTEST_SKIP() << "no /usr/bin/strace to watch the progress records";
    Patch patch({"--unique", "zovi_other"});  // a patch that the analysis would refuse
    Scenario s = Installed(64 * MiB, {}, 96 * MiB);
    s.Flash(ApplianceFlashLayout());
    Appliance a(s);
    a.Share(patch.dir.path());
    TraceProgress(Collected(a));
    ASSERT_EQ(a.Run(RunFromVolume(patch, "-g", "", ProgressTracer())), 0) << a.Stderr() << a.SyslogText();
    ExpectFlashUpdated(a.FlashImage(), patch);
    std::vector<std::string> records = ProgressRecords(a);
    ASSERT_GE(records.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(records.end() - 5, records.end()),
              (std::vector<std::string>{"P:100", "C:0", "C:100", "R:0", "R:0"}));
    EXPECT_FALSE(a.Has("/volume1/ZoviUpgrade.tar"));
    EXPECT_NE(a.Stdout().find("hda1.tgz\n"), std::string::npos) << a.Stdout();  // left in the patch
    EXPECT_EQ(a.Stdout().find("b@ckup"), std::string::npos) << a.Stdout();
    EXPECT_FALSE(a.Logged("err", "System Migration")) << a.SyslogText();
}

// After a successful flash write, a later failure that rolls back puts the flash back as it was
// and leaves nothing staged; a failed migration copy rolls back only on a dual-head system.
TEST(BootFlashRun, LateFailuresAfterTheFlashWrite)
{
    struct Case {
        const char *name;
        std::vector<std::string> patchOptions;
        bool blockMigrationCopy;  // a file where the copy's folder would go
        bool dualHead;
        int code;
        const char *progress;
        bool rolledBack;
        const char *logged;
    } cases[] = {
        {"migration copy on a dual-head system", {}, true, true, 61, "C:-61:      ", true, "Failed to backup image"},
        {"migration copy on a single-head system", {}, true, false, 0, "R:0:        ", false,
         "fail to make zovi boot folder (/tmpRoot/.zovi/patch"},
        {"staging", {"--corrupt-archive"}, false, false, 26, "C:-26:      ", true,
         "Fail to move/extract hda1 and packages!!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Patch patch(c.patchOptions);
        Files system;
        if (c.blockMigrationCopy)
            system[".zovi"] = "not a folder\n";
        Scenario s = Installed(64 * MiB, system, 96 * MiB);
        s.Flash(ApplianceFlashLayout(), {.nor = true});
        if (c.dualHead)
            s.Info("support_dual_head", "yes");
        std::string before = InitialFlashImage(s);
        Appliance a(s);
        a.Share(patch.dir.path());
        Collected(a);
        EXPECT_EQ(a.Run(RunFromVolume(patch, "")), c.code) << a.SyslogText();
        EXPECT_EQ(a.Read("/tmp/update.progress"), c.progress);
        EXPECT_TRUE(a.Logged("err", c.logged)) << a.SyslogText();
        EXPECT_FALSE(a.Logged("err", "UPDTRollBack() fail")) << a.SyslogText();
        EXPECT_EQ(a.Stdout().find("b@ckup"), std::string::npos) << a.Stdout();
        if (c.rolledBack) {
            EXPECT_TRUE(a.FlashImage() == before) << "the flash is not as it was";
            EXPECT_FALSE(a.Has("/volume1/ZoviUpgrade.tar"));
        } else {
            ExpectFlashUpdated(a.FlashImage(), patch);
            EXPECT_TRUE(a.Has("/volume1/ZoviUpgrade.tar"));
        }
    }
}

TEST(BootFlashRun, FlashDriverBuffer)
{
    struct Case {
        const char *name;
        int reserve, release;
        int code;
        const char *progress;
        bool flashWritten;
    } cases[] = {
        {"a refused reservation ends the run before the flash", 1, 0, 23, "A:-23:      ", false},
        {"a refused release turns a completed run into 23", 0, 1, 23, "R:-23:      ", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Patch patch;
        Scenario s = Installed(64 * MiB, {}, 96 * MiB);
        s.Flash(ApplianceFlashLayout()).Syscall405(c.reserve, c.release);
        Appliance a(s);
        a.Share(patch.dir.path());
        Collected(a);
        EXPECT_EQ(a.Run(RunFromVolume(patch, "")), c.code) << a.SyslogText();
        EXPECT_EQ(a.Read("/tmp/update.progress"), c.progress);
        EXPECT_NE(a.Read("/tmp/update.message").find("Please reboot the system and upgrade immediately."),
                  std::string::npos);
        EXPECT_EQ(a.FlashEvents(" write ").empty(), !c.flashWritten);
        EXPECT_TRUE(a.Logged("err", "Failed to accomplish the update! (errno = 23)")) << a.SyslogText();
    }
}

// A USB run killed while it installs, with the boot device mounted: the kernel gave its
// semaphore unit back, so once the last program that the killed run started has ended too, the
// next run takes the mount over and completes the update, from the backup of the files from
// before the killed run. The killed run's reference stays counted. While that program still runs
// (it could still write to the device), the next run leaves the mount alone and fails at once:
// the files on the device and their backup stay as the killed run left them.
TEST(BootFlashRun, UsbRunAfterOneKilledWithTheDeviceMountedTakesTheMountOver)
{
    struct Case {
        const char *name;
        bool programEnded;
    } cases[] = {{"its last program has ended", true}, {"its last program still runs", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Patch patch;
        Scenario s = Installed(64 * MiB, {}, 96 * MiB);
        s.UsbBoot(kOldBootFiles).KernelCounter("zovi_install_flag");
        // The first run (kFirstRun) is killed by the "cp" that copied the new kernel onto the
        // device, which then ends at once, or waits until "/tmp/go" (a FIFO) lets it go.
        s.HostFile("/bin/cp.real", "/bin/cp", 0755)
            .File("/bin/cp",
                  "#!/bin/sh\n"
                  "/bin/cp.real \"$@\"; rc=$?\n"
                  "case \"$*\" in *' /tmp/bootmnt/zImage') [ -e /tmp/first.pid ] && echo $$ > /tmp/killer.pid &&\n"
                  "    kill -9 $(cat /tmp/first.pid) && if [ -p /tmp/go ]; then read x < /tmp/go; fi;; esac\n"
                  "exit $rc\n",
                  0755);
        Appliance a(s);
        a.Share(patch.dir.path()).Timeout(120);
        Collected(a);
        a.Collect("/var/log/zoviupdate.log");
        std::string mounted = "$(grep -c ' /tmp/bootmnt ' /proc/mounts)";
        std::string script = std::string(c.programEnded ? "" : "mkfifo /tmp/go && ") + "cp -a " + Quote(patch.path) +
                             " '/volume1/upd@te' && " + kFirstRun + "; echo killed=" + mounted + "; " +
                             (c.programEnded ? "while [ -e /proc/$(cat /tmp/killer.pid) ]; do :; done; " : "") +
                             "/volume1/upd@te/updater; rc=$?; echo after=" + mounted +
                             " count=$(cat /proc/sys/kernel/zovi_install_flag); " +
                             (c.programEnded ? "" : "echo > /tmp/go; ") +
                             "mkdir -p /tmp/boot /tmp/b && mount /dev/zoviboot2 /tmp/b && cp -a /tmp/b/. /tmp/boot/ && "
                             "umount /tmp/b; exit $rc";
        ASSERT_EQ(a.Run({"/bin/sh", "-c", script}), c.programEnded ? 0 : 21) << a.SyslogText();
        EXPECT_NE(a.Stdout().find("first=137\nkilled=1\n"), std::string::npos) << a.Stdout();
        EXPECT_NE(a.Stdout().find(c.programEnded ? "after=0 count=1\n" : "after=1 count=1\n"), std::string::npos)
            << a.Stdout();
        EXPECT_EQ(a.Logged("err", "taking over the stale mount of /dev/zoviboot2 on /tmp/bootmnt"), c.programEnded)
            << a.SyslogText();
        EXPECT_EQ(a.Logged("err", "fail to unlock boot partition"), !c.programEnded) << a.SyslogText();
        EXPECT_EQ(a.Read("/volume1/zovib@ckup/zImage"), "old kernel\n");  // not the killed run's kernel
        if (c.programEnded) {
            EXPECT_EQ(a.Read("/tmp/update.progress"), "R:0:        ");
            ExpectBootFilesFromPatch(a, patch);
            EXPECT_TRUE(a.Has("/volume1/ZoviUpgrade.tar"));
        } else {
            EXPECT_EQ(a.Read("/tmp/update.progress"), "P:-21:      ");
            EXPECT_TRUE(a.Logged("err", "the stale mount of /dev/zoviboot2 on /tmp/bootmnt is still in use"))
                << a.SyslogText();
            EXPECT_TRUE(a.Read("/tmp/boot/zImage") == patch.File("zImage")) << "not as the killed run left it";
            EXPECT_EQ(a.Read("/tmp/boot/vendor"), "old vendor\n");
            EXPECT_FALSE(a.Has("/volume1/ZoviUpgrade.tar"));
        }
    }
}

// The backup's mark, the staged checksum line and the names of the migration copy are what a later
// run relies on: each rename that puts one in place (the old copy set aside, the new one put in its
// place, the old one given the name that is cleared first), and the removal of the mark at the end
// of the run, is followed at once by a sync of its directory, so that a power loss cannot undo it.
TEST(BootFlashRun, NamesThatALaterRunReliesOnAreSyncedIntoTheirDirectory)
{
    if (!HaveStrace())
        GTEST_SKIP() << "no /usr/bin/strace to watch the renames";
    struct Case {
        const char *name;
        bool usb;
    } cases[] = {{"USB boot device", true}, {"eMMC system", false}};
    const char kTrace[] = "/tmp/sync.trace";
    const char kMark[] = "/volume1/zovib@ckup/.complete";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Patch patch;
        Scenario s = Installed(64 * MiB, {{".zovi/patch/zImage", "old copy\n"}}, 96 * MiB);
        if (c.usb)
            s.UsbBoot(kOldBootFiles);
        else
            s.EmmcBoot(kOldBootFiles).Flash(ApplianceFlashLayout());
        Appliance a(s);
        a.Share(patch.dir.path()).Env("ASAN_OPTIONS", "detect_leaks=0").Collect(kTrace);
        Collected(a);
        std::string tracer = std::string("/usr/bin/strace -q -y -o ") + kTrace +
                             " -e trace=rename,renameat,renameat2,unlink,unlinkat,mkdir,fsync,fdatasync,syncfs"
                             " -e signal=none ";
        ASSERT_EQ(a.Run(RunFromVolume(patch, "", c.usb ? "/dev/zoviboot2" : "/dev/sda4", tracer)), 0)
            << a.SyslogText();
        EXPECT_FALSE(a.Has(kMark));
        std::vector<std::string> calls;
        std::istringstream trace(a.Read(kTrace));
        for (std::string line; std::getline(trace, line);)
            calls.push_back(line);
        // thenParent: the folder the name is in is new, and its own name is synced next.
        struct Change {
            const char *call, *path;
            bool thenParent = false;
        } changes[] = {{"rename", kMark}, {"rename", "/volume1/checksum.zovi"}, {"unlink", kMark},
                       // The record's folder on the system partition, made by the first run.
                       {"mkdir", "/.zovi"},
                       // On flash, the dumps' mark (given its name in the new dump folder) and the
                       // record, on the system partition.
                       {"rename", "/.zovi/b@ckup/.complete", true}, {"unlink", "/.zovi/b@ckup/.complete"},
                       {"unlink", "/.zovi/update.unfinished"},
                       {"rename", "/tmpRoot/.zovi/patch"}, {"rename", "/tmpRoot/.zovi/patch.old"}};
        for (const Change &change : changes) {
            if (c.usb && std::string_view(change.path).starts_with("/.zovi/b@ckup"))
                continue;  // no flash
            SCOPED_TRACE(std::string(change.call) + " " + change.path);
            std::string path = change.path, dir = path.substr(0, std::max<size_t>(path.rfind('/'), 1));
            // A name removed in its directory opened on its own reads "unlinkat(N</dir>, \"name\", 0)".
            std::string inDir = "<" + dir + ">, \"" + path.substr(path.rfind('/') + 1) + "\"";
            // Only a call that changed the name: a folder found there already is not made.
            auto changed = [&](const std::string &call) {
                return call.rfind(change.call, 0) == 0 && call.find("= -1 ") == std::string::npos &&
                       (call.find("\"" + path + "\"") != std::string::npos || call.find(inDir) != std::string::npos);
            };
            auto done = std::find_if(calls.begin(), calls.end(), changed);
            ASSERT_NE(done, calls.end()) << a.Read(kTrace);
            for (; done != calls.end(); done = std::find_if(done + 1, calls.end(), changed)) {
                SCOPED_TRACE(*done);
                ASSERT_NE(done + 1, calls.end());
                EXPECT_EQ(done[1].rfind("fsync(", 0), 0u) << done[1];
                EXPECT_NE(done[1].find("<" + dir + ">)"), std::string::npos) << done[1];
                if (change.thenParent) {
                    ASSERT_NE(done + 2, calls.end());
                    EXPECT_EQ(done[2].rfind("fsync(", 0), 0u) << done[2];
                    EXPECT_NE(done[2].find("<" + dir.substr(0, dir.rfind('/')) + ">)"), std::string::npos) << done[2];
                }
            }
        }
    }
}

} // namespace

// An eMMC system whose update was killed after it installed the boot files, while it dumped the
// flash: the backup of the old boot files stays marked. A run after it from a patch with
// "noflashupdate", in a directory of its own, may not write the boot images, so it cannot put the
// old files back, and the system it would stage would boot from files of an update that never
// ended: it fails before it stages anything and keeps the marked backup for a run that can.
TEST(BootFlashRun, EmmcRunWithoutAFlashUpdateAfterAKilledOneStagesNothing)
{
    Patch patch;
    Patch noflash({"--noflash"});
    Scenario s = Installed(64 * MiB, {}, 96 * MiB);
    s.EmmcBoot(kOldBootFiles).Flash(ApplianceFlashLayout());
    // The first run (kFirstRun) is killed at its first dump of the flash.
    KillFirstRunAtItsFirstDd(s);
    Appliance a(s);
    a.Share(patch.dir.path()).Share(noflash.dir.path());
    Collected(a);
    std::string script = "cp -a " + Quote(patch.path) + " '/volume1/upd@te' && " + kFirstRun +
                         "; rm -rf '/volume1/upd@te' && cp -a " + Quote(noflash.path) +
                         " '/volume1/upd@te' && /volume1/upd@te/updater; rc=$?; "
                         "mkdir -p /tmp/boot /tmp/b && mount /dev/sda4 /tmp/b && cp -a /tmp/b/. /tmp/boot/ && "
                         "umount /tmp/b; exit $rc";
    EXPECT_EQ(a.Run({"/bin/sh", "-c", script}), 15) << a.SyslogText();
    EXPECT_NE(a.Stdout().find("first=137\n"), std::string::npos) << a.Stdout();
    EXPECT_EQ(a.Read("/tmp/update.progress"), "P:-15:      ");
    EXPECT_FALSE(a.Has("/volume1/ZoviUpgrade.tar"));
    EXPECT_TRUE(a.Read("/tmp/boot/zImage") == patch.File("zImage")) << "not the files the killed run left";
    EXPECT_TRUE(a.Has("/volume1/zovib@ckup/.complete"));
    EXPECT_EQ(a.Read("/volume1/zovib@ckup/zImage"), "old kernel\n");
    EXPECT_FALSE(a.Logged("err", "Congratulations")) << a.SyslogText();
}
