// The boot-partition image update in the appliance: a real ext2 boot partition (USB boot device
// or eMMC "/dev/sda4") mounted on "/tmp/bootmnt", a patch directory made here with its checksum
// list, the backup directory on "/volume1", and the installed system's version files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/appliance.h"
#include "support/temp_dir.h"
#include "updater.h"
#include "support/update_patch.h"
#include "vorlc/boot.h"
#include "vorlc/cksum.h"

using namespace testsupport;

namespace {

// The line of the checksum list that describes the bytes of file under the name listed, made
// with the appliance's own cksum.
std::string ChecksumLine(const std::string &file, const std::string &listed)
{
    std::string command = Quote(StandinPath()) + " cksum -o 3 " + Quote(file);
    FILE *pipe = popen(command.c_str(), "r");
    char line[512] = {}, checksum[64] = {}, size[64] = {};
    bool got = pipe && fgets(line, sizeof(line), pipe) != nullptr;
    if (pipe)
        pclose(pipe);
    int offset = -1, sample = 0, bytes = 0;
    if (!got || sscanf(line, "%63s %63s", checksum, size) != 2 ||
        VORLCCksumSample(file.c_str(), &offset, &sample, &bytes) != 0) {
        ADD_FAILURE() << "cannot describe " << file;
        return "";
    }
    return std::string(checksum) + " " + size + " " + listed + " " + std::to_string(offset + bytes) + " " +
           std::to_string(sample) + "\n";
}

const Files kNewBootFiles = {{"zImage", "new kernel\n"}, {"rd.bin", "new ramdisk\n"}, {"vendor", "new vendor\n"}};

// The list as the patch carries it: each file under its own name, and the ramdisk once more
// under the name it has on the boot partition.
const std::vector<std::pair<std::string, std::string>> kListed = {
    {"VERSION", "VERSION"}, {"rd.bin", "rd.bin"}, {"rd.gz", "rd.bin"}, {"vendor", "vendor"}, {"zImage", "zImage"}};

// A patch directory on the host: VERSION, the boot files and "checksum.zovi".
struct BootPatch {
    TempDir dir;
    std::string path;
    explicit BootPatch(Files files = kNewBootFiles, std::vector<std::pair<std::string, std::string>> listed = kListed)
    {
        path = dir / "patch";
        std::filesystem::create_directory(path);
        files["VERSION"] = "unique=\"zovi_armada\"\nmajorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
                           "productversion=\"6.2\"\nbuildnumber=\"7400\"\nextractsize=\"64\"\npackageextractsize=\"8\"\n"
                           "indexdbextractsize=\"4\"\nzovihdpackimgextractsize=\"4\"\n";
        for (const auto &[name, content] : files)
            WriteFile(path + "/" + name, content);
        std::string list;
        for (const auto &[name, source] : listed)
            if (files.count(source))
                list += ChecksumLine(path + "/" + source, name);
        WriteFile(path + "/checksum.zovi", list);
    }
};

// An appliance of build 7300 with "/volume1" and the given boot medium.
Scenario WithVolume()
{
    Scenario s;
    s.Version({{"majorversion", "6"}, {"minorversion", "2"}, {"buildphase", "0"}, {"buildnumber", "7300"}})
        .Info("unique", "zovi_armada")
        .Volume("/volume1", {.size = 16 * MiB});
    return s;
}

// The boot partition before the update, with a checksum list of its own.
const Files kOldBootFiles = {{"zImage", "old kernel\n"},
                             {"rd.gz", "old ramdisk\n"},
                             {"vendor", "old vendor\n"},
                             {"checksum.zovi", "old list\n"}};

std::string Slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return in ? ss.str() : "";
}

// "name=first line" for every file of dir in name order; a checksum list shows its path tokens.
std::string Dump(const std::string &dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec))
        if (entry.path().filename() != "lost+found")
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto &name : names) {
        std::string content = Slurp(dir + "/" + name);
        std::string shown;
        if (name == "checksum.zovi" && content != "old list\n") {
            std::istringstream lines(content);
            for (std::string line; std::getline(lines, line);) {
                std::istringstream words(line);
                std::string checksum, size, path;
                words >> checksum >> size >> path;
                shown += (shown.empty() ? "" : ",") + path;
            }
        } else if (name == ".complete") {
            // The backup's mark: the names of its lines of sums, "-NAME" for one not there; the
            // names alone (every name, ahead of the sums) only in a mark without sums.
            std::istringstream lines(content);
            std::string alone;
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind("- ", 0) == 0)
                    shown += (shown.empty() ? "" : ",") + ("-" + line.substr(2));
                else if (std::count(line.begin(), line.end(), ' ') >= 2)
                    shown += (shown.empty() ? "" : ",") + line.substr(line.find(' ', line.find(' ') + 1) + 1);
                else
                    alone += (alone.empty() ? "" : ",") + line;
            }
            if (shown.empty())
                shown = alone;
        } else {
            shown = content.substr(0, content.find('\n'));
        }
        text += name + "=" + shown + " ";
    }
    return text;
}

// Runs the boot-image steps in the patch directory args[0] on the medium args[1] ("usb",
// "emmc", or "none": an eMMC system with nothing mounted) and prints what each gave:
//   init | backup | install | install-r | verify | restore | rows | boot (the boot partition's files)
//   | backups (the files of the backup directory) | tamper:NAME | mount | umount (the eMMC
//   partition) | emmc-restore | mounted | earlier:NAME, dir:NAME (left in the backup directory)
//   | marked (the backup is marked complete) | sh:COMMAND (its exit status)
// "volume:PATH" sets gszVolume.
APPLIANCE_PROBE(BootImages)
{
    if (args.size() < 2 || chdir(args[0].c_str()) != 0)
        return 2;
    snprintf(gszUpdaterDir, sizeof(gszUpdaterDir), "%s", args[0].c_str());
    snprintf(gszVolume, sizeof(gszVolume), "%s", "/volume1");
    bool usb = args[1] == "usb";
    gIsEmmcBoot = !usb;
    UPDTSetupPatchTables(usb);
    PATCH_INFO *rows = usb ? gPatchInfo : gEmmcPatchInfo;
    int count = usb ? gPatchInfoCount : gEmmcPatchInfoCount;
    if (usb)
        printf("mount=%d ", ZOVIBootMount());
    else if (gIsEmmcBoot)
        UPDTMountEmmcBootPartition();

    for (size_t i = 2; i < args.size(); ++i) {
        const std::string &step = args[i];
        if (step == "init")
            printf("init=%d ", ZOVIBootInitPatch(rows, count));
        else if (step == "backup")
            printf("backup=%d ", ZOVIBootBackupPatch(rows, count));
        else if (step == "install")
            printf("install=%d ", ZOVIBootInstallPatch(rows, count, 0));
        else if (step == "install-r")
            printf("install-r=%d ", ZOVIBootInstallPatch(rows, count, 1));
        else if (step == "verify")
            printf("verify=%d ", ZOVIBootVerifyPatch(BOOT_MOUNT_POINT));
        else if (step == "restore")
            printf("restore=%d ", ZOVIBootRestorePatch(rows, count));
        else if (step == "emmc-restore")
            printf("emmc-restore=%d ", UPDTRestoreEmmcBootFiles());
        else if (step == "mount")
            UPDTMountEmmcBootPartition();
        else if (step == "umount")
            UPDTUmount(BOOT_MOUNT_POINT);
        else if (step == "marked")
            printf("marked=%d ", UPDTBootBackupMarked());
        else if (step.rfind("sh:", 0) == 0)
            printf("sh=%d ", system(step.substr(3).c_str()));
        else if (step == "mounted")
            printf("mounted=%s ", Slurp("/proc/mounts").find(" /tmp/bootmnt ") != std::string::npos ? "yes" : "no");
        else if (step == "rows") {
            printf("rows=");
            for (int r = 0; r < count; ++r)
                printf("%s:%d:%s,", rows[r].part, rows[r].fneedupdate, rows[r].datalen > 0 ? "size" : "0");
            printf(" ");
        } else if (step == "boot")
            printf("boot[%s] ", Dump(BOOT_MOUNT_POINT).c_str());
        else if (step == "backups")
            printf("backups[%s] ", Dump(std::string(gszVolume) + "/zovib@ckup").c_str());
        else if (step.rfind("tamper:", 0) == 0)
            WriteFile(std::string(BOOT_MOUNT_POINT) + "/" + step.substr(7), "tampered\n");
        else if (step.rfind("earlier:", 0) == 0 || step.rfind("dir:", 0) == 0) {
            // A backup copy (or a directory in its place) left by an earlier run.
            std::string dir = std::string(gszVolume) + "/zovib@ckup";
            std::filesystem::create_directories(dir);
            if (step[0] == 'e')
                WriteFile(dir + "/" + step.substr(8), "copy of an earlier run\n");
            else
                std::filesystem::create_directories(dir + "/" + step.substr(4));
        } else if (step.rfind("volume:", 0) == 0)
            snprintf(gszVolume, sizeof(gszVolume), "%s", step.substr(7).c_str());
    }
    printf("\n");
    if (usb)
        ZOVIBootUmount();
    return 0;
}

// The probe's line of results.
std::string Steps(Appliance &a, const BootPatch &patch, const std::string &medium,
                  const std::vector<std::string> &steps)
{
    a.Share(patch.dir.path());
    std::vector<std::string> args = {patch.path, medium};
    args.insert(args.end(), steps.begin(), steps.end());
    EXPECT_EQ(a.Run(Probe("BootImages", args)), 0) << a.Stderr();
    std::string out = a.Stdout();
    size_t line = out.rfind('\n', out.size() - 2);
    return out.substr(line == std::string::npos ? 0 : line + 1);
}

TEST(BootImages, InstallPutsThePatchFilesUnderTheirBootNamesWithTheirLines)
{
    // Lines of other files whose paths hold a boot name are no lines of that file.
    auto listed = kListed;
    listed.insert(listed.begin(), {{"packages/zImage.bak", "zImage"}, {"rd.gz.old", "rd.bin"}, {"Vendor2", "vendor"}});
    BootPatch patch(kNewBootFiles, listed);
    Appliance a(WithVolume().UsbBoot(kOldBootFiles));
    // Two installs in a row: the second starts its list afresh.
    EXPECT_EQ(Steps(a, patch, "usb", {"init", "rows", "backup", "install", "install", "verify", "boot", "backups"}),
              "mount=0 init=0 rows=zImage:1:size,rd.gz:1:size,vendor:1:size, backup=0 install=0 install=0 verify=0 "
              "boot[checksum.zovi=zImage,rd.gz,vendor rd.gz=new ramdisk vendor=new vendor zImage=new kernel ] "
              "backups[.complete=zImage,rd.gz,vendor,checksum.zovi checksum.zovi=old list rd.gz=old ramdisk "
              "vendor=old vendor zImage=old kernel ] \n");
    EXPECT_TRUE(a.Logged("err", "checksum generated by [rd.gz in checksum.zovi >> /tmp/checksum.zovi.tmp]"))
        << a.SyslogText();
    EXPECT_TRUE(a.Logged("err", "file [rd.bin] is being copied to [/tmp/bootmnt]"));
    EXPECT_TRUE(a.Logged("err", "file [/tmp/bootmnt/rd.gz] process done."));
    EXPECT_TRUE(a.Logged("err", "checksum file updated by [/bin/cp -f /tmp/checksum.zovi.tmp "
                                "/tmp/bootmnt/checksum.zovi]"));
}

TEST(BootImages, RestorePutsTheOldFilesAndListBackAndRemovesWhatTheInstallAdded)
{
    BootPatch patch;
    // No vendor on the boot partition, but a copy of one left in the backup directory by an
    // earlier run: it must not come back.
    Files boot = kOldBootFiles;
    boot.erase("vendor");
    Appliance a(WithVolume().UsbBoot(boot));
    // The restore ends the backup's mark: the next backup saves the boot partition afresh. The mark
    // also lists every name alone on a line, kept or not there, as an earlier updater reads it.
    const std::string namesAlone = "sh:for n in zImage rd.gz vendor checksum.zovi; do "
                                   "grep -qx \"$n\" /volume1/zovib@ckup/.complete || exit 1; done";
    EXPECT_EQ(Steps(a, patch, "usb", {"earlier:vendor", "init", "backup", "backups", namesAlone, "install", "restore",
                                      "boot", "backups"}),
              "mount=0 init=0 backup=0 "
              "backups[.complete=zImage,rd.gz,-vendor,checksum.zovi checksum.zovi=old list rd.gz=old ramdisk "
              "zImage=old kernel ] sh=0 install=0 restore=0 "
              "boot[checksum.zovi=old list rd.gz=old ramdisk zImage=old kernel ] "
              "backups[checksum.zovi=old list rd.gz=old ramdisk zImage=old kernel ] \n");
    EXPECT_TRUE(a.Logged("err", "Restoring [rd.gz]"));
    EXPECT_TRUE(a.Logged("err", "Copying file [/volume1/zovib@ckup/rd.gz] as [/tmp/bootmnt/rd.gz], result[0]"));
    EXPECT_TRUE(a.Logged("err", "Removing file [/tmp/bootmnt/vendor], result[0]"));
    EXPECT_FALSE(a.Logged("err", "fail, remove it from zoviboot")) << a.SyslogText();
}

// The restore writes back only the copies that the backup made: every copy its mark lists is
// checked (its size and CRC-32, a regular file reached without a link) before the first boot file
// is written. A copy emptied, removed or replaced by a link to a user's file, or a mark that cannot
// be read or lacks a row, leaves the boot partition as the install left it and the backup marked.
// A mark of the earlier form, the names alone, is read as it was: a name without a copy goes.
TEST(BootImages, RestoreWritesBackOnlyTheCopiesTheBackupMade)
{
    const std::string dir = "/volume1/zovib@ckup";
    const std::string earlierForm = "printf 'zImage\\nrd.gz\\nvendor\\nchecksum.zovi\\n' > " + dir + "/.complete";
    const char kNew[] = "checksum.zovi=zImage,rd.gz,vendor rd.gz=new ramdisk vendor=new vendor zImage=new kernel ";
    const char kOld[] = "checksum.zovi=old list rd.gz=old ramdisk vendor=old vendor zImage=old kernel ";
    Files withoutVendor = kOldBootFiles;
    withoutVendor.erase("vendor");
    struct Case {
        const char *name;
        std::string edit;
        Files boot;
        const char *after;  // the boot partition's files after the restore ("" for those the install left)
    } cases[] = {
        {"zImage's copy emptied", ": > " + dir + "/zImage", kOldBootFiles, ""},
        {"zImage's copy removed", "rm " + dir + "/zImage", kOldBootFiles, ""},
        {"zImage's copy a link to a user's file",
         "echo mine > /volume1/mine && rm " + dir + "/zImage && ln -s /volume1/mine " + dir + "/zImage", kOldBootFiles,
         ""},
        {"the mark garbled", "echo not a mark > " + dir + "/.complete", kOldBootFiles, ""},
        {"the mark without zImage's lines", "sed -i '/zImage$/d' " + dir + "/.complete", kOldBootFiles, ""},
        {"the mark of the earlier form", earlierForm, kOldBootFiles, kOld},
        {"the mark of the earlier form, vendor not there before", earlierForm, withoutVendor,
         "checksum.zovi=old list rd.gz=old ramdisk zImage=old kernel "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BootPatch patch;
        Appliance a(WithVolume().UsbBoot(c.boot));
        bool restored = *c.after != '\0';
        EXPECT_EQ(Steps(a, patch, "usb", {"init", "backup", "install", "sh:" + c.edit, "restore", "boot", "marked"}),
                  std::string("mount=0 init=0 backup=0 install=0 sh=0 restore=") + (restored ? "0" : "-1") +
                      " boot[" + (restored ? c.after : kNew) + "] marked=" + (restored ? "0" : "1") + " \n")
            << a.SyslogText();
        if (!restored) {
            EXPECT_TRUE(a.Logged("err", "nothing is restored")) << a.SyslogText();
        }
    }
}

// The backup of a run that did not end (marked, its files installed since) is kept, not saved
// over, only while its copies are the ones it made; one of the earlier form, the names alone, is
// kept as it is and gets its sums.
TEST(BootImages, BackupKeepsTheCopiesOfARunThatDidNotEndOnlyWhileTheyAreTheOnesMade)
{
    BootPatch patch;
    const std::string dir = "/volume1/zovib@ckup";
    {
        Appliance a(WithVolume().UsbBoot(kOldBootFiles));
        EXPECT_EQ(Steps(a, patch, "usb", {"init", "backup", "install", "sh:: > " + dir + "/rd.gz", "backup"}),
                  "mount=0 init=0 backup=0 install=0 sh=0 backup=-1 \n");
        EXPECT_TRUE(a.Logged("err", "fail to backup images. /volume1/zovib@ckup/rd.gz")) << a.SyslogText();
    }
    {
        Appliance a(WithVolume().UsbBoot(kOldBootFiles));
        EXPECT_EQ(Steps(a, patch, "usb",
                        {"init", "backup", "install",
                         "sh:printf 'zImage\\nrd.gz\\nvendor\\nchecksum.zovi\\n' > " + dir + "/.complete", "backup",
                         "backups", "sh:test $(grep -c '^[0-9]* [0-9a-f]\\{8\\} ' " + dir + "/.complete) = 4"}),
                  "mount=0 init=0 backup=0 install=0 sh=0 backup=0 "
                  "backups[.complete=zImage,rd.gz,vendor,checksum.zovi checksum.zovi=old list rd.gz=old ramdisk "
                  "vendor=old vendor zImage=old kernel ] sh=0 \n");
    }
}

TEST(BootImages, OptionalFileMissingFromThePatchIsLeftAlone)
{
    Files files = kNewBootFiles;
    files.erase("vendor");
    BootPatch patch(files);
    Appliance a(WithVolume().UsbBoot(kOldBootFiles));
    EXPECT_EQ(Steps(a, patch, "usb", {"init", "rows", "backup", "install", "verify", "restore", "boot"}),
              "mount=0 init=0 rows=zImage:1:size,rd.gz:1:size,vendor:0:size, backup=0 install=0 verify=0 restore=0 "
              "boot[checksum.zovi=old list rd.gz=old ramdisk vendor=old vendor zImage=old kernel ] \n");
    EXPECT_TRUE(a.Logged("err", "Skip restoring [vendor]"));

    // Neither in the patch nor on the boot partition: no size.
    Files boot = kOldBootFiles;
    boot.erase("vendor");
    Appliance b(WithVolume().UsbBoot(boot));
    EXPECT_EQ(Steps(b, patch, "usb", {"init", "rows"}), "mount=0 init=0 rows=zImage:1:size,rd.gz:1:size,vendor:0:0, \n");
}

TEST(BootImages, SmallUpdateCopiesFilesAndKeepsTheBootList)
{
    BootPatch patch;
    Appliance a(WithVolume().UsbBoot(kOldBootFiles));
    EXPECT_EQ(Steps(a, patch, "usb", {"init", "install-r", "boot"}),
              "mount=0 init=0 install-r=0 "
              "boot[checksum.zovi=old list rd.gz=new ramdisk vendor=new vendor zImage=new kernel ] \n");
    EXPECT_FALSE(a.Logged("err", "checksum generated by"));
}

TEST(BootImages, InitRefusesAPatchWithoutARequiredFile)
{
    Files files = kNewBootFiles;
    files.erase("rd.bin");
    BootPatch patch(files);
    Appliance a(WithVolume().UsbBoot(kOldBootFiles));
    EXPECT_EQ(Steps(a, patch, "usb", {"init"}), "mount=0 init=-1 \n");
    EXPECT_TRUE(a.Logged("err", "updater:")) << a.SyslogText();
    EXPECT_TRUE(a.Logged("err", " Lake of rd.bin for upgrade"));
}

TEST(BootImages, InstallFailuresStopAndTheRestoreUndoesThem)
{
    const char *const kUntouched = "checksum.zovi=old list rd.gz=old ramdisk vendor=old vendor zImage=old kernel ";
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> listed;
        bool versions;
        void (*prepare)(const std::string &patchDir);
        const char *install;
        const char *logged;
        const char *bootAfterInstall;
    } cases[] = {
        // The zImage row is done before the rd.gz row finds no line.
        {"no line for the boot name", {{"zImage", "zImage"}, {"rd.bin", "rd.bin"}, {"vendor", "vendor"}}, true, nullptr,
         "install=-1", "Fail to get checksum. [rd.gz in checksum.zovi >> /tmp/checksum.zovi.tmp]",
         "checksum.zovi=old list rd.gz=old ramdisk vendor=old vendor zImage=new kernel "},
        // A "." of the boot name is no wildcard, a path that only holds the name is no match, and
        // neither is the name in other letter case, which the verifier would not find.
        {"lines that only match as a pattern, a part or in other case",
         {{"zImage", "zImage"}, {"rdXgz", "rd.bin"}, {"rd.gz.old", "rd.bin"}, {"old/rd.gz", "rd.bin"}, {"RD.GZ", "rd.bin"}},
         true, nullptr,
         "install=-1", "Fail to get checksum.", "checksum.zovi=old list rd.gz=old ramdisk vendor=old vendor zImage=new kernel "},
        {"no version files of the installed system", kListed, false, nullptr, "install=6", "Failed to get sys (/) info",
         kUntouched},
        {"no version file of the patch", kListed, true,
         [](const std::string &dir) { std::filesystem::remove(dir + "/VERSION"); }, "install=7",
         "Failed to get patch (", kUntouched},
        // The patch's list is read only as a regular file: a FIFO would hold the install for ever.
        {"a list that is a FIFO", kListed, true,
         [](const std::string &dir) {
             std::filesystem::remove(dir + "/checksum.zovi");
             ASSERT_EQ(mkfifo((dir + "/checksum.zovi").c_str(), 0644), 0);
         },
         "install=-1", "checksum list checksum.zovi is not a regular file: not read", kUntouched},
        {"a list that is a link", kListed, true,
         [](const std::string &dir) {
             std::filesystem::rename(dir + "/checksum.zovi", dir + "/list");
             std::filesystem::create_symlink("list", dir + "/checksum.zovi");
         },
         "install=-1", "checksum list checksum.zovi is not a regular file: not read", kUntouched},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BootPatch patch(kNewBootFiles, c.listed);
        if (c.prepare)
            c.prepare(patch.path);
        Scenario s = WithVolume().UsbBoot(kOldBootFiles);
        if (!c.versions)
            s.Remove("/etc.defaults/VERSION");
        Appliance a(s);
        a.Timeout(20);
        EXPECT_EQ(Steps(a, patch, "usb", {"init", "backup", "install", "boot", "restore", "boot"}),
                  std::string("mount=0 init=0 backup=0 ") + c.install + " boot[" + c.bootAfterInstall +
                      "] restore=0 boot[" + kUntouched + "] \n");
        EXPECT_TRUE(a.Logged("err", c.logged)) << a.SyslogText();
    }
}

TEST(BootImages, BackupFailuresEndTheBackup)
{
    BootPatch patch;
    {
        // A required file that cannot be saved.
        Files boot = kOldBootFiles;
        boot.erase("rd.gz");
        Appliance a(WithVolume().UsbBoot(boot));
        EXPECT_EQ(Steps(a, patch, "usb", {"init", "backup", "backups"}),
                  "mount=0 init=0 backup=-1 backups[zImage=old kernel ] \n");
        EXPECT_TRUE(a.Logged("err", "fail to backup images. cp -f /tmp/bootmnt/rd.gz /volume1/zovib@ckup/rd.gz"))
            << a.SyslogText();
    }
    {
        // A directory in the place of the backup copy.
        Appliance a(WithVolume().UsbBoot(kOldBootFiles));
        EXPECT_EQ(Steps(a, patch, "usb", {"dir:vendor", "init", "backup"}), "mount=0 init=0 backup=-1 \n");
        EXPECT_TRUE(a.Logged("err", "fail to backup images. /volume1/zovib@ckup/vendor"))
            << a.SyslogText();
    }
    {
        // An optional file that is there but does not fit the volume: no half copy stays.
        Files boot = kOldBootFiles;
        boot["vendor"] = std::string(512 * KiB, 'v');
        Scenario s = WithVolume().UsbBoot(boot);
        s.Volume("/volume2", {.size = 256 * KiB});
        Appliance a(s);
        EXPECT_EQ(Steps(a, patch, "usb", {"volume:/volume2", "init", "backup", "backups"}),
                  "mount=0 init=0 backup=-1 backups[rd.gz=old ramdisk zImage=old kernel ] \n");
        EXPECT_TRUE(a.Logged("err", "fail to backup images. cp -f /tmp/bootmnt/vendor /volume2/zovib@ckup/vendor"))
            << a.SyslogText();
    }
    {
        // No backup directory can be made on a read-only volume.
        Scenario s = WithVolume().UsbBoot(kOldBootFiles);
        s.Volume("/volume2", {.size = 4 * MiB, .readOnly = true});
        Appliance a(s);
        EXPECT_EQ(Steps(a, patch, "usb", {"volume:/volume2", "init", "backup"}), "mount=0 init=0 backup=-1 \n");
        EXPECT_TRUE(a.Logged("err", " fail to create zovib@ckup.")) << a.SyslogText();
    }
}

TEST(BootImages, VolumeNameWithShellCharactersIsOneWord)
{
    BootPatch patch;
    Appliance a(WithVolume().UsbBoot(kOldBootFiles));
    EXPECT_EQ(Steps(a, patch, "usb", {"volume:/volume1/my vol;touch x", "init", "backup", "backups", "install",
                                      "restore", "boot"}),
              "mount=0 init=0 backup=0 "
              "backups[.complete=zImage,rd.gz,vendor,checksum.zovi checksum.zovi=old list rd.gz=old ramdisk "
              "vendor=old vendor zImage=old kernel ] install=0 "
              "restore=0 boot[checksum.zovi=old list rd.gz=old ramdisk vendor=old vendor zImage=old kernel ] \n");
    EXPECT_TRUE(a.Logged("err", "Copying file [/volume1/my vol;touch x/zovib@ckup/zImage] as [/tmp/bootmnt/zImage], "
                                "result[0]"))
        << a.SyslogText();
}

TEST(BootImages, VerifyFailsForAChangedFileOrAMissingList)
{
    BootPatch patch;
    Appliance a(WithVolume().UsbBoot(kOldBootFiles));
    EXPECT_EQ(Steps(a, patch, "usb", {"init", "install", "verify", "tamper:rd.gz", "verify"}),
              "mount=0 init=0 install=0 verify=0 verify=-1 \n");
    EXPECT_TRUE(a.Logged("err", "ZOVIBootVerifyPatch(")) << a.SyslogText();
    EXPECT_TRUE(a.Logged("err", "): fail to copy checksum file."));

    Files boot = kOldBootFiles;
    boot.erase("checksum.zovi");
    Appliance b(WithVolume().UsbBoot(boot));
    EXPECT_EQ(Steps(b, patch, "usb", {"verify"}), "mount=0 verify=-1 \n");
}

TEST(BootImages, NothingIsWrittenWithoutAMountedBootPartition)
{
    BootPatch patch;
    Appliance a(WithVolume().Dir("/tmp/bootmnt"));
    EXPECT_EQ(Steps(a, patch, "none", {"init", "install", "restore", "boot"}), "init=0 install=-1 restore=-1 boot[] \n");
    EXPECT_TRUE(a.Logged("err", "ZOVIBootInstallPatch(")) << a.SyslogText();
    EXPECT_TRUE(a.Logged("err", "): no boot partition is mounted on /tmp/bootmnt"));
}

TEST(BootImages, EmmcRollbackMountsTheBootPartitionToRestoreIt)
{
    BootPatch patch;
    const char kOld[] = "boot[checksum.zovi=old list rd.gz=old ramdisk vendor=old vendor zImage=old kernel ]";
    {
        // The run's rollback comes after the stage unmounted the partition: mounted for the
        // restore, and unmounted again.
        Appliance a(WithVolume().EmmcBoot(kOldBootFiles));
        EXPECT_EQ(Steps(a, patch, "emmc",
                        {"init", "backup", "install", "verify", "umount", "emmc-restore", "mounted", "mount", "boot"}),
                  std::string("init=0 backup=0 install=0 verify=0 emmc-restore=0 mounted=no ") + kOld + " \n");
        EXPECT_TRUE(a.Logged("err", "Copying file [/volume1/zovib@ckup/zImage] as [/tmp/bootmnt/zImage], result[0]"));
    }
    {
        // A partition that is mounted already stays mounted.
        Appliance a(WithVolume().EmmcBoot(kOldBootFiles));
        EXPECT_EQ(Steps(a, patch, "emmc", {"init", "backup", "install", "emmc-restore", "mounted", "boot"}),
                  std::string("init=0 backup=0 install=0 emmc-restore=0 mounted=yes ") + kOld + " \n");
    }
    {
        // No eMMC boot partition to mount: nothing is written into the bare mount point.
        Appliance a(WithVolume());
        EXPECT_EQ(Steps(a, patch, "emmc", {"init", "emmc-restore", "boot"}), "init=0 emmc-restore=-1 boot[] \n");
        EXPECT_TRUE(a.Logged("err", "fail to mount /dev/sda4 on /tmp/bootmnt to restore the boot files"))
            << a.SyslogText();
    }
    {
        // Nothing to restore before the eMMC rows are set up.
        Appliance a(WithVolume());
        EXPECT_EQ(Steps(a, patch, "usb", {"emmc-restore"}), "mount=-1 emmc-restore=0 \n");
    }
}

} // namespace
