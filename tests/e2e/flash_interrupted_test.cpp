// Whole update runs of the real updater on a flash system whose update is interrupted or cannot
// be made: a FIS directory that does not describe the flash, and a run killed (SIGKILL, by the
// flash emulator at a chosen flash request, or by strace at one of the updater's own file steps,
// on a flash or an eMMC system) or failing at such a step, then run again, with what the appliance
// kept (from the same folder, another one, the folder unpacked again, the backups' volume away at
// first), with a write that fails or succeeds, or without a flash update. After each, the flash
// must be byte for byte the old image or the new one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/appliance.h"
#include "support/progress_trace.h"
#include "support/temp_dir.h"
#include "support/update_patch.h"

using namespace testsupport;

namespace {

constexpr uint32_t kBase = 0xF8000000;
constexpr uint64_t kFlashSize = 1 * MiB;

const std::vector<std::string> kPatchOptions = {"--zimage-kb", "200"};

// What a killed run keeps for the next: the system partition's "/.zovi" (the record of the run and
// the flash dumps), and on its volume its patch directory's "b@ckup" (where an earlier version of
// the updater kept the dumps) and the boot files' backup "zovib@ckup".
constexpr char kSystemKept[] = "/.zovi";
constexpr char kKeptDumpsMark[] = "/.zovi/b@ckup/.complete";
constexpr char kRecord[] = "/.zovi/update.unfinished";

std::string PatchDumps(const std::string &volume)
{
    return volume + "/upd@te/b@ckup";
}

// What a killed run left in each of those places: the place and a host folder with its copy.
using Kept = std::vector<std::pair<std::string, std::string>>;

// Where and how a run after a killed one starts.
struct Start {
    std::string dir = "/volume1/upd@te";  // the directory its patch is copied into and run from
    bool unpackedAgain = false;           // the killed run's patch directory was deleted first
    // A volume that is not mounted at first: a run from "/volume1/away" goes first without it
    // (printing "away=STATUS"), then the volume is back for this run (none when dir is empty).
    std::string awayFirst{};
};

// The words that run the updater from dir with options (none when dir is empty) and keep its
// status in rc, then on an eMMC system copy the boot partition's files to "/tmp/boot".
std::string RunUpdater(const std::string &dir, const std::string &options, bool emmc, const std::string &tracer = "")
{
    std::string words = dir.empty() ? "rc=0; " : tracer + Quote(dir + "/updater") + " " + options + "; rc=$?; ";
    if (emmc)
        words += "mkdir -p /tmp/boot /tmp/b && mount /dev/sda4 /tmp/b && cp -a /tmp/b/. /tmp/boot/ && umount /tmp/b; ";
    return words;
}

// Puts what the killed run kept back in its places (the patch directory's leftovers unless it was
// deleted), copies the patch into the start's directory and runs the updater from there (behind
// the tracer's words, when given); on an eMMC system the boot partition's files are copied to
// "/tmp/boot" after the run. The file omitted, when one is named, is taken out of the copied patch.
std::vector<std::string> RunAfter(const Patch &patch, const Kept &kept, const Start &start = {},
                                  const std::string &omitted = "", const std::string &options = "", bool emmc = false,
                                  const std::string &tracer = "")
{
    std::string script = "set -e; ";
    for (const auto &[place, host] : kept) {
        if (start.unpackedAgain && place.ends_with("/upd@te/b@ckup"))
            continue;
        std::string parent = place.substr(0, std::max<size_t>(place.rfind('/'), 1));
        script += "mkdir -p " + Quote(parent) + " && cp -a " + Quote(host) + " " + Quote(parent) + "/; ";
    }
    if (!start.dir.empty())
        script += "mkdir -p " + Quote(start.dir) + " && cp -a " + Quote(patch.path + "/.") + " " + Quote(start.dir) +
                  "; ";
    if (!omitted.empty())
        script += "rm " + Quote(start.dir + "/" + omitted) + "; ";
    script += "set +e; ";
    if (!start.awayFirst.empty()) {
        const std::string &volume = start.awayFirst;
        script += "mkdir -p /tmp/away /volume1/away && mount --bind " + Quote(volume) + " /tmp/away && umount " +
                  Quote(volume) + " && cp -a " + Quote(patch.path + "/.") + " /volume1/away && " +
                  "{ /volume1/away/updater; echo away=$?; mount --bind /tmp/away " + Quote(volume) +
                  " && umount /tmp/away; } || exit 99; ";
    }
    return {"/bin/sh", "-c", script + RunUpdater(start.dir, options, emmc, tracer) + "exit $rc"};
}

// A first run from "/volume1/upd@te".
std::vector<std::string> RunFromVolume(const Patch &patch, const std::string &options = "", bool emmc = false)
{
    return RunAfter(patch, {}, {}, "", options, emmc);
}

// The boot files of an eMMC system before the update.
const Files kOldBootFiles = {{"zImage", "old kernel\n"},
                             {"rd.gz", "old ramdisk\n"},
                             {"vendor", "old vendor\n"},
                             {"checksum.zovi", "old list\n"}};

// The files of the boot partition as a run left them (collected as "/tmp/boot").
Files BootFiles(const Appliance &a)
{
    Files files;
    for (const auto &[name, content] : kOldBootFiles)
        files[name] = a.Read("/tmp/boot/" + name);
    return files;
}

Scenario WithFlash(const std::vector<MtdSpec> &parts, const FlashSpec &spec)
{
    Scenario s = Installed(64 * MiB, {}, 96 * MiB);
    s.Volume("/volume2", {.size = 96 * MiB});
    s.Flash(parts, spec);
    return s;
}

FlashSpec Spec()
{
    return {.size = kFlashSize, .nor = true};  // a write over bytes not erased would show
}

std::string Records(const std::string &image, uint64_t directory)
{
    return FisDirectoryText(image, directory);
}

// The small layout with free space, as a FIS directory may leave it: 128 KiB between "rd.gz" and
// "vendor" and 64 KiB after the FIS directory, which no partition covers.
std::vector<MtdSpec> SmallFlashLayoutWithFreeSpace()
{
    std::vector<MtdSpec> parts = SmallFlashLayout();
    parts[2].size = 0x50000;  // rd.gz: to 0xA0000
    parts[3].start = 0xC0000;
    parts[4].start = 0xD0000;
    parts[5].start = 0xE0000;  // FIS Directory: to 0xF0000
    return parts;
}

// What an uninterrupted update does: the flash before and after, and its number of flash requests.
struct Reference {
    std::string before, after;
    size_t requests = 0;
    std::vector<std::string> events;
    Files bootFiles;  // on an eMMC system, the boot partition's files after the update
};

Reference Uninterrupted(const Patch &patch, const std::vector<MtdSpec> &layout = SmallFlashLayout(), bool emmc = false,
                        const std::string &volume = "/volume1")
{
    Reference r;
    Scenario s = WithFlash(layout, Spec());
    if (emmc)
        s.EmmcBoot(kOldBootFiles);
    Appliance a(s);
    a.Share(patch.dir.path()).Collect("/tmp/boot");
    r.before = InitialFlashImage(WithFlash(layout, Spec()));
    EXPECT_EQ(a.Run(RunAfter(patch, {}, {.dir = volume + "/upd@te"}, "", volume == "/volume1" ? "" : "-v " + volume,
                             emmc)),
              0)
        << a.SyslogText();
    if (emmc)
        r.bootFiles = BootFiles(a);
    r.after = a.FlashImage();
    r.events = a.FlashEvents();
    r.requests = r.events.size();
    return r;
}

// The flash request of an uninterrupted run that begins with prefix, counted from 1.
uint64_t FirstRequest(const Reference &ref, const std::string &prefix)
{
    for (size_t i = 0; i < ref.events.size(); ++i)
        if (ref.events[i].rfind(prefix, 0) == 0)
            return static_cast<uint64_t>(i + 1);
    ADD_FAILURE() << "no request " << prefix;
    return 0;
}

// What a kill point may change besides the defaults: the patch that the run after the killed one
// runs from, the flash's layout, a change to the folder of the kept dumps, whether the dumps are
// those of an earlier version of the updater (in the patch directory, without a record), the
// volume the killed run runs from ("VOLUME/upd@te" with -v VOLUME), and the words it runs behind
// (strace that kills it at one of its own calls; the flash request then is 0), and whether a small
// file system at "/.zovi" stands for a system partition without room for the dumps.
struct Variant {
    const Patch *retryPatch = nullptr;
    std::vector<MtdSpec> layout = SmallFlashLayout();
    std::function<void(const std::string &)> editKeptDumps{};  // changes the kept dumps' folder
    bool earlierVersion = false;
    std::string volume = "/volume1";
    std::string tracer{};
    bool fullSystemPartition = false;
};

// A system partition without room for the dumps of the small flash: 512 KiB free at "/.zovi".
void WithFullSystemPartition(Scenario &s)
{
    s.Volume(kSystemKept, {.size = 4 * MiB, .free = 512 * KiB});
}

// One run after the killed one: its patch (default: the killed run's), whether rd.gz's writes fail
// three times, the patch's file omitted (when one is named), the updater's options and where it
// starts.
struct Retry {
    const Patch *patch = nullptr;
    bool failWrites = true;
    std::string omitted = "", options = "";
    Start start{};
};

// One kill point: the run killed at flash request k (or by the variant's tracer), then each retry
// run on its own on the flash and what it kept (the kernel's partitions where the killed run moved
// them). What each left.
struct Retried {
    uint64_t k = 0;
    int killedStatus = -1, retryStatus = -1;
    std::string killedLog, flash, retryLog;
    bool dumpsKept = false;   // the run after the killed one kept its dumps
    bool dumpsLeft = false;   // and left them, still marked complete
    bool recordLeft = false;  // and left the record of a run that did not end
    std::string killedFlash;  // the flash as the killed run left it
    std::string killedRecord; // the record it left ("" for none)
    std::string progress;     // the run after it: its last progress record
    bool staged = false;      // and whether it staged the archive
    Files killedBootFiles;    // on an eMMC system, the boot partition's files after the kill
    Files bootFiles;          // and after the run after it
    int awayStatus = -1;      // the run without the killed run's volume, when there was one
};

// Moves the dumps a killed run kept on the system partition into its patch directory and drops
// its record: what an earlier version of the updater, which kept its dumps there and wrote no
// record, leaves.
void AsEarlierVersion(Kept &kept, const std::string &volume, const TempDir &dir)
{
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        std::string dumps = it->second + "/b@ckup";
        if (it->first != kSystemKept || !std::filesystem::exists(dumps))
            continue;
        std::filesystem::create_directories(dir / "earlier");
        std::filesystem::copy(dumps, dir / "earlier/b@ckup", std::filesystem::copy_options::recursive);
        kept.erase(it);
        kept.emplace_back(PatchDumps(volume), dir / "earlier/b@ckup");
        return;
    }
}

// emmcBoot: on an eMMC system, the boot files that the killed run left when a flash request
// killed every process (it installs them before its first flash request); null for a system
// without eMMC. A run killed by the tracer leaves its boot files for the script to copy.
std::vector<Retried> KillThenRetries(const Patch &patch, uint64_t k, const std::vector<Retry> &retries,
                                     const Variant &variant = {}, const Files *emmcBoot = nullptr)
{
    TempDir dir;
    FlashSpec spec = Spec();
    spec.killAt = k;
    std::vector<MtdSpec> parts = variant.layout;
    Scenario killedScenario = WithFlash(parts, spec);
    if (emmcBoot)
        killedScenario.EmmcBoot(kOldBootFiles);
    if (variant.fullSystemPartition)
        WithFullSystemPartition(killedScenario);
    Appliance killed(killedScenario);
    const std::string &volume = variant.volume;
    const std::string places[] = {kSystemKept, PatchDumps(volume), volume + "/zovib@ckup"};
    killed.Share(patch.dir.path()).Collect("/tmp/boot");
    for (const std::string &place : places)
        killed.Collect(place);
    if (!variant.tracer.empty())
        killed.Env("ASAN_OPTIONS", "detect_leaks=0");  // LeakSanitizer cannot run under strace
    std::vector<std::string> first =
        RunAfter(patch, {}, {.dir = volume + "/upd@te"}, "", volume == "/volume1" ? "" : "-v " + volume,
                 emmcBoot != nullptr, variant.tracer);
    const int killedStatus = killed.Run(first);
    Kept kept;
    for (const std::string &place : places)
        if (killed.Has(place))
            kept.emplace_back(place, killed.HostPath(place));
    if (variant.earlierVersion)
        AsEarlierVersion(kept, volume, dir);
    Files killedBootFiles = emmcBoot ? (killed.Has("/tmp/boot") ? BootFiles(killed) : *emmcBoot) : Files{};
    const std::string killedLog = killed.FlashLog(), killedFlash = killed.FlashImage();
    const std::string killedRecord = killed.Has(std::string(kSystemKept) + "/update.unfinished")
                                         ? ReadFile(killed.HostPath(kSystemKept) + "/update.unfinished")
                                         : "";
    WriteFile(dir / "flash.img", killedFlash);
    if (variant.editKeptDumps)
        for (const auto &[place, host] : kept)
            if (place == kSystemKept || place.ends_with("/upd@te/b@ckup"))
                variant.editKeptDumps(place == kSystemKept ? host + "/b@ckup" : host);
    // The partitions stay where the killed run's last successful moves put them.
    for (const std::string &line : killed.FlashEvents(" MEMMODIFYPARTSIZE ")) {
        unsigned n = 0, start = 0, size = 0;
        if (line.find("-> 0") != std::string::npos &&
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
    std::vector<Retried> results;
    for (const Retry &r : retries) {
        Retried out;
        out.k = k;
        out.killedStatus = killedStatus;
        out.killedLog = killedLog;
        out.killedFlash = killedFlash;
        out.killedRecord = killedRecord;
        out.killedBootFiles = killedBootFiles;
        Scenario s = WithFlash(parts, {.size = kFlashSize, .nor = true, .image = dir / "flash.img",
                                       .writeDirectory = false});
        if (r.failWrites)
            s.FlashFault("mtd2", "write", "EIO", {.after = 0, .times = 3});
        if (emmcBoot)
            s.EmmcBoot(killedBootFiles);
        if (variant.fullSystemPartition)
            WithFullSystemPartition(s);
        Appliance retry(s);
        const Patch &retryPatch = r.patch ? *r.patch : variant.retryPatch ? *variant.retryPatch : patch;
        retry.Share(retryPatch.dir.path())
            .Collect(kKeptDumpsMark)
            .Collect(PatchDumps(volume) + "/.complete")
            .Collect(kRecord)
            .Collect("/tmp/update.progress")
            .Collect("/volume1/ZoviUpgrade.tar")
            .Collect(volume + "/ZoviUpgrade.tar")
            .Collect("/tmp/boot");
        for (const auto &[place, host] : kept)
            retry.Share(host);
        out.retryStatus =
            retry.Run(RunAfter(retryPatch, kept, r.start, r.omitted, r.options, emmcBoot != nullptr));
        if (emmcBoot)
            out.bootFiles = BootFiles(retry);
        out.flash = retry.FlashImage();
        out.retryLog = retry.SyslogText();
        out.dumpsKept = retry.Logged("err", "keeping the dumps of a run that did not end");
        out.dumpsLeft = retry.Has(kKeptDumpsMark) || retry.Has(PatchDumps(volume) + "/.complete");
        out.recordLeft = retry.Has(kRecord);
        out.progress = retry.Read("/tmp/update.progress");
        out.staged = retry.Has("/volume1/ZoviUpgrade.tar") || retry.Has(volume + "/ZoviUpgrade.tar");
        if (size_t at = retry.Stdout().find("away="); at != std::string::npos)
            out.awayStatus = atoi(retry.Stdout().c_str() + at + 5);
        results.push_back(std::move(out));
    }
    return results;
}

Retried KillThenRetry(const Patch &patch, uint64_t k, const std::string &omitted = "", bool fFailWrites = true,
                      const std::string &options = "", const Variant &variant = {}, const Start &start = {})
{
    return KillThenRetries(patch, k, {{variant.retryPatch, fFailWrites, omitted, options, start}}, variant)[0];
}

// Runs fn for each point, on as many threads as the machine has cores (2 to 8): each point is
// its own sandbox.
template <typename Result, typename Fn>
std::vector<Result> ForEachPoint(const std::vector<uint64_t> &points, Fn fn)
{
    std::vector<Result> results(points.size());
    size_t workers = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    std::atomic<size_t> next{0};
    for (size_t w = 0; w < workers; ++w)
        threads.emplace_back([&] {
            for (size_t i = next++; i < points.size(); i = next++)
                results[i] = fn(points[i]);
        });
    for (std::thread &t : threads)
        t.join();
    return results;
}

} // namespace

// Record r of the FIS directory (at 0xF0000 of the small layout, unless given) in a flash image:
// its name, and its flash_base and size when given.
void EditRecord(std::string &image, int r, const char *name, std::optional<uint32_t> flashBase = {},
                std::optional<uint32_t> size = {}, size_t directory = 0xF0000)
{
    size_t at = directory + 256 * static_cast<size_t>(r);
    if (name) {
        std::string field(name);
        field.resize(16, '\0');
        image.replace(at, 16, field);
    }
    if (flashBase)
        memcpy(&image[at + 16], &*flashBase, 4);
    if (size)
        memcpy(&image[at + 24], &*size, 4);
}

TEST(FlashInterrupted, DirectoryThatDoesNotDescribeTheFlashIsRefusedBeforeAnyChange)
{
    Patch patch(kPatchOptions);
    struct Case {
        const char *name;
        std::function<void(std::string &)> edit;
        std::vector<MtdSpec> layout = SmallFlashLayout();
    } cases[] = {
        {"zImage's start and size wrap past 32 bits", [](std::string &i) { EditRecord(i, 1, nullptr, 0xFFFF0000, 0x30000); }},
        {"the bootloader's size reaches over every partition behind it",
         [](std::string &i) { EditRecord(i, 0, nullptr, kBase, 0xF0000); }},
        {"the FIS directory lies past the flash's end",
         [](std::string &i) { EditRecord(i, 5, nullptr, kBase + 0x100000); }},
        {"the bootloader starts below the flash's base",
         [](std::string &i) { EditRecord(i, 0, nullptr, kBase - 0x10000, 0x30000); }},
        {"the FIS directory reaches past the flash's end", [](std::string &i) { EditRecord(i, 5, nullptr, {}, 0x20000); }},
        // Inside the flash, but not where the kernel's partitions lie.
        {"the bootloader's record starts a block past its partition",
         [](std::string &i) { EditRecord(i, 0, nullptr, kBase + 0x10000, 0x10000); }},
        {"the FIS directory's record lies in the free blocks after its partition",
         [](std::string &i) { EditRecord(i, 5, nullptr, kBase + 0xF0000, {}, 0xE0000); },
         SmallFlashLayoutWithFreeSpace()},
        // The first record describes the flash; a second of the same name, in any spelling,
        // another layout.
        {"two records of the FIS directory",
         [](std::string &i) { EditRecord(i, 6, "FIS directory", kBase + 0x200000, 0x10000); }},
        {"two records of rd.gz", [](std::string &i) { EditRecord(i, 6, "rd.gz", kBase + 0x50000, 0x90000); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string image = InitialFlashImage(WithFlash(c.layout, Spec()));
        if (std::string_view(c.name).starts_with("two records"))
            image.replace(0xF0000 + 6 * 256, 256, image.substr(0xF0000 + 5 * 256, 256));  // one more record
        c.edit(image);
        WriteFile(dir / "flash.img", image);
        FlashSpec spec = Spec();
        spec.image = dir / "flash.img";
        spec.writeDirectory = false;
        Appliance a(WithFlash(c.layout, spec));
        a.Share(patch.dir.path()).Collect("/tmp/update.progress");
        EXPECT_EQ(a.Run(RunFromVolume(patch)), 18) << a.SyslogText();
        EXPECT_EQ(a.Read("/tmp/update.progress"), "P:-18:      ");
        EXPECT_TRUE(a.FlashImage() == image) << "the flash changed";
        for (const char *request : {" MEMERASE ", " MEMMODIFYPARTSIZE ", " MEMMODIFYFISENTRY ", " write "})
            EXPECT_TRUE(a.FlashEvents(request).empty()) << request;
        EXPECT_TRUE(a.Logged("err", "fail to get partition info")) << a.SyslogText();
    }
}

// A FIS directory with free blocks between partitions and after the last one, which no partition
// covers, is updated as any other: from the directory in flash, whether or not the kernel tells
// the partitions' offsets (without them the span is left unchecked), and from the kept dumps of a
// run killed once it had moved the partitions.
TEST(FlashInterrupted, FlashWithFreeSpaceIsUpdated)
{
    Patch patch(kPatchOptions);
    const std::vector<MtdSpec> layout = SmallFlashLayoutWithFreeSpace();
    Reference ref = Uninterrupted(patch, layout);
    // The kernel borrows a block of rd.gz, which starts a block higher; the free blocks stay erased.
    std::vector<FisRecord> records = ReadFisDirectory(ref.after, 0xE0000);
    ASSERT_EQ(records.size(), 6u) << Records(ref.after, 0xE0000);
    EXPECT_EQ(records[2].flashBase, kBase + 0x60000);
    EXPECT_EQ(records[2].size, 0x40000u);
    EXPECT_EQ(records[3].flashBase, kBase + 0xC0000);
    EXPECT_EQ(ref.after.substr(0xA0000, 0x20000), std::string(0x20000, '\xFF'));
    EXPECT_EQ(ref.after.substr(0xF0000), std::string(0x10000, '\xFF'));
    {
        SCOPED_TRACE("a kernel that does not tell the partitions' offsets");
        FlashSpec spec = Spec();
        spec.offsets = false;
        Appliance a(WithFlash(layout, spec));
        a.Share(patch.dir.path());
        EXPECT_EQ(a.Run(RunFromVolume(patch)), 0) << a.SyslogText();
        EXPECT_TRUE(a.FlashImage() == ref.after) << Records(a.FlashImage(), 0xE0000);
        EXPECT_TRUE(a.Logged("err", "the span of the partitions is not checked")) << a.SyslogText();
    }
    {
        SCOPED_TRACE("killed at rd.gz's first erase, after it had moved");
        uint64_t k = FirstRequest(ref, "mtd2 MEMERASE");
        ASSERT_GT(k, FirstRequest(ref, "mtd2 MEMMODIFYPARTSIZE"));
        Retried r = KillThenRetry(patch, k, "", false, "", {.layout = layout});
        EXPECT_EQ(r.killedStatus, 128 + SIGKILL) << r.killedLog;
        EXPECT_EQ(r.retryStatus, 0) << r.retryLog;
        EXPECT_TRUE(r.dumpsKept) << r.retryLog;
        EXPECT_TRUE(r.flash == ref.after) << "not the new flash: " << Records(r.flash, 0xE0000);
    }
}

// Directories that describe the flash in their own way are updated as any other: a record spelled
// in other letter cases than the partition's name, and a configuration record of 4 KiB (less
// than an erase block) that the patch does not write. The run ends with the new flash.
TEST(FlashInterrupted, DirectoryInItsOwnSpellingOrWithASmallConfigRecordIsUpdated)
{
    Patch patch(kPatchOptions);
    Reference ref = Uninterrupted(patch);
    {
        SCOPED_TRACE("zImage's record spelled \"ZIMAGE\"");
        TempDir dir;
        std::string image = InitialFlashImage(WithFlash(SmallFlashLayout(), Spec()));
        EditRecord(image, 1, "ZIMAGE");
        WriteFile(dir / "flash.img", image);
        FlashSpec spec = Spec();
        spec.image = dir / "flash.img";
        spec.writeDirectory = false;
        Appliance a(WithFlash(SmallFlashLayout(), spec));
        a.Share(patch.dir.path());
        EXPECT_EQ(a.Run(RunFromVolume(patch)), 0) << a.SyslogText();
        EXPECT_TRUE(a.FlashImage() == ref.after) << Records(a.FlashImage(), 0xF0000);
    }
    {
        SCOPED_TRACE("a RedBoot Config record of 4 KiB, not written");
        std::vector<MtdSpec> parts = SmallFlashLayout();
        parts[4].size = 0x1000;
        parts[4].data = std::string(0x800, 'E');
        Appliance a(WithFlash(parts, Spec()));
        std::string before = InitialFlashImage(WithFlash(parts, Spec()));
        a.Share(patch.dir.path());
        EXPECT_EQ(a.Run(RunAfter(patch, {}, {}, "RedBoot Config")), 0) << a.SyslogText();
        std::string after = a.FlashImage();
        EXPECT_EQ(after.substr(0xE0000, 0x1000), before.substr(0xE0000, 0x1000));
        std::vector<FisRecord> records = ReadFisDirectory(after, 0xF0000);
        ASSERT_EQ(records.size(), 6u) << Records(after, 0xF0000);
        EXPECT_EQ(records[4].name, "RedBoot Config");
        EXPECT_EQ(records[4].flashBase, kBase + 0xE0000);
        EXPECT_EQ(records[4].size, 0x1000u);
        EXPECT_EQ(records[4].dataLength, 0x800u);
    }
}

TEST(FlashInterrupted, RunAfterAKilledOneRollsBackToTheKilledRunsDumps)
{
    Patch patch(kPatchOptions);
    Reference ref = Uninterrupted(patch);
    // The flash request of the uninterrupted run that begins with prefix.
    auto first = [&](const std::string &prefix) {
        for (size_t i = 0; i < ref.events.size(); ++i)
            if (ref.events[i].rfind(prefix, 0) == 0)
                return static_cast<uint64_t>(i + 1);
        ADD_FAILURE() << "no request " << prefix;
        return uint64_t{0};
    };
    struct Case {
        const char *name;
        uint64_t k;
        const char *omitted;
        bool failWrites = true;
        const char *options = "";
    } cases[] = {
        // The kernel has grown into rd.gz's old extent and is written; the next run fails writing
        // rd.gz, and its rollback puts the killed run's dumps back, not a dump of the mixed flash.
        {"killed at rd.gz's first erase", first("mtd2 MEMERASE"), ""},
        // vendor is written; the next run, whose patch has no vendor image, does not write it,
        // and still puts it back.
        {"killed after vendor was written, retried without its image", first("mtd4 MEMUNLOCK"), "vendor"},
        // The next run refuses its plan (rd.gz must move but has no image) before writing
        // anything, and still puts back what the killed run changed.
        {"killed at rd.gz's first erase, retried without rd.gz's image", first("mtd2 MEMERASE"), "rd.bin", false},
        // A group update never rolls back: the dumps stay, marked, for a run that can.
        {"killed at rd.gz's first erase, retried as a group update", first("mtd2 MEMERASE"), "", true, "-g"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Retried r = KillThenRetry(patch, c.k, c.omitted, c.failWrites, c.options);
        EXPECT_EQ(r.killedStatus, 128 + SIGKILL) << r.killedLog;
        EXPECT_EQ(r.retryStatus, 20) << r.retryLog;
        if (std::string(c.options) == "-g") {
            EXPECT_TRUE(r.dumpsLeft) << r.retryLog;
            continue;
        }
        EXPECT_TRUE(r.dumpsKept) << r.retryLog;
        EXPECT_FALSE(r.dumpsLeft) << "the dumps outlive the rollback";
        EXPECT_TRUE(r.flash == ref.before) << "not the old flash: " << Records(r.flash, 0xF0000) << "\n"
                                           << r.retryLog;
    }
}

// Dumps kept from a run that did not end, whose directory does not describe the flash (as a run
// of an earlier version, which did not check it and kept no sums in the dumps' mark, may have
// left): every later run refuses them before it erases or writes anything, and keeps them.
TEST(FlashInterrupted, KeptDumpsOfADirectoryPastTheFlashsEndAreRefusedBeforeAnyChange)
{
    Patch patch(kPatchOptions);
    Reference ref = Uninterrupted(patch);
    uint64_t k = FirstRequest(ref, "mtd1 MEMERASE");
    Variant damaged{.editKeptDumps = [](const std::string &kept) {
        ASSERT_FALSE(kept.empty());
        std::string directory = ReadFile(kept + "/mtd_FIS Directory");
        uint32_t pastTheEnd = kBase + 0x100000;
        memcpy(&directory[5 * 256 + 16], &pastTheEnd, 4);
        WriteFile(kept + "/mtd_FIS Directory", directory);
        WriteFile(kept + "/.complete", "");
    }};
    Retried r = KillThenRetry(patch, k, "", false, "", damaged);
    EXPECT_EQ(r.killedStatus, 128 + SIGKILL) << r.killedLog;
    EXPECT_EQ(r.retryStatus, 18) << r.retryLog;
    EXPECT_TRUE(r.flash == r.killedFlash) << "the flash changed";
    EXPECT_TRUE(r.dumpsLeft) << r.retryLog;
}

// A run after one killed once it had written the new bootloader, or while it staged the archive
// after the whole flash was written, finds the bootloader equal to its image and does not write
// it again: when the run succeeds, the flash is the new one, the bootloader's directory entry
// included.
TEST(FlashInterrupted, SuccessfulRunAfterAKilledOneLeavesTheNewFlashWithItsDirectory)
{
    Patch patch(kPatchOptions);
    Reference ref = Uninterrupted(patch);
    struct Case {
        const char *name;
        uint64_t k;
    } cases[] = {
        {"killed before the bootloader's entry was rewritten", FirstRequest(ref, "mtd5 MEMMODIFYFISENTRY")},
        {"killed once the bootloader and its entry were written", FirstRequest(ref, "mtd1 MEMMODIFYPARTSIZE")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Retried r = KillThenRetry(patch, c.k, "", false);
        EXPECT_EQ(r.killedStatus, 128 + SIGKILL) << r.killedLog;
        EXPECT_EQ(r.retryStatus, 0) << r.retryLog;
        EXPECT_TRUE(r.flash == ref.after) << "not the new flash: " << Records(r.flash, 0xF0000) << "\nnew: "
                                          << Records(ref.after, 0xF0000);
    }
    {
        // The bootloader lends the kernel an erase block: killed once the bootloader has shrunk
        // and before the kernel has grown, the devices make up less than the flash. The kept
        // records, not the devices, tell the flash's size.
        SCOPED_TRACE("killed between the bootloader's shrinking and the kernel's growing");
        std::vector<MtdSpec> layout = SmallFlashLayout();
        layout[0].size = 0x60000;
        layout[1].start = 0x60000;
        layout[2].start = 0x90000;
        layout[2].size = 0x40000;
        Reference lent = Uninterrupted(patch, layout);
        uint64_t k = FirstRequest(lent, "mtd1 MEMMODIFYPARTSIZE");
        ASSERT_GT(k, 0u);
        std::vector<std::string> before(lent.events.begin(), lent.events.begin() + static_cast<long>(k) - 1);
        ASSERT_NE(std::find(before.begin(), before.end(), "mtd0 MEMMODIFYPARTSIZE start=0xf8000000 size=0x50000 -> 0"),
                  before.end());
        Retried r = KillThenRetry(patch, k, "", false, "", {.layout = layout});
        EXPECT_EQ(r.killedStatus, 128 + SIGKILL) << r.killedLog;
        EXPECT_EQ(r.retryStatus, 0) << r.retryLog;
        EXPECT_TRUE(r.flash == lent.after) << "not the new flash: " << Records(r.flash, 0xF0000);
    }
    {
        SCOPED_TRACE("killed while it staged the archive");
        Scenario s = WithFlash(SmallFlashLayout(), Spec());
        KillFirstRunAfterDecompressing(s);
        Appliance a(s);
        a.Share(patch.dir.path());
        std::string script =
            "cp -a " + Quote(patch.path) + " '/volume1/upd@te' && " + kFirstRun + " && /volume1/upd@te/updater";
        EXPECT_EQ(a.Run({"/bin/sh", "-c", script}), 0) << a.SyslogText();
        EXPECT_NE(a.Stdout().find("first=137\n"), std::string::npos) << a.Stdout();
        EXPECT_TRUE(a.FlashImage() == ref.after) << "not the new flash: " << Records(a.FlashImage(), 0xF0000)
                                                 << "\nnew: " << Records(ref.after, 0xF0000);
    }
}

// A run after one that wrote the flash and staged the archive: when its own write fails, its
// rollback puts the flash back as the run before left it. After a run that succeeded, that is the
// new flash, and the archive it staged stays with it (taking it away would leave the new flash
// without its system to install); after a run killed while it staged, that is the old flash, from
// the kept dumps, and what the killed run staged goes.
TEST(FlashInterrupted, FailedRunAfterOneThatStagedKeepsTheStagingOnlyWithTheNewFlash)
{
    Patch patch(kPatchOptions);
    Reference ref = Uninterrupted(patch);
    // rd.gz's writes fail three times, once the first run has made all of its own.
    uint64_t writes = 0;
    for (const std::string &event : ref.events)
        writes += event.rfind("mtd2 write ", 0) == 0;
    ASSERT_GT(writes, 0u);
    struct Case {
        const char *name;
        bool killWhileStaging;  // the decompressor kills the first run once it has written the archive
    } cases[] = {{"after a run that succeeded", false}, {"after a run killed while it staged", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s = WithFlash(SmallFlashLayout(), Spec());
        s.FlashFault("mtd2", "write", "EIO", {.after = writes, .times = 3});
        if (c.killWhileStaging)
            KillFirstRunAfterDecompressing(s);
        Appliance a(s);
        a.Share(patch.dir.path()).Collect("/volume1/ZoviUpgrade.tar").Collect("/tmp/update.progress");
        std::string script =
            "cp -a " + Quote(patch.path) + " '/volume1/upd@te' && " + kFirstRun + " && /volume1/upd@te/updater";
        EXPECT_EQ(a.Run({"/bin/sh", "-c", script}), 20) << a.SyslogText();
        EXPECT_NE(a.Stdout().find(c.killWhileStaging ? "first=137\n" : "first=0\n"), std::string::npos)
            << a.Stdout();
        EXPECT_EQ(a.Read("/tmp/update.progress"), "P:-20:      ");
        EXPECT_TRUE(a.Logged("err", "fail to patch new binaries!!")) << a.SyslogText();
        EXPECT_FALSE(a.Logged("err", "UPDTRollBack() fail")) << a.SyslogText();
        EXPECT_TRUE(a.FlashImage() == (c.killWhileStaging ? ref.before : ref.after))
            << "not the flash the first run started from or left: " << Records(a.FlashImage(), 0xF0000);
        EXPECT_EQ(a.Has("/volume1/ZoviUpgrade.tar"), !c.killWhileStaging);
    }
}

constexpr uint64_t kDirectoryOffset = 0xF0000;

// The property, wherever a whole update is killed (at every one of its flash requests): from the
// flash and the dumps it left, a run whose write fails ends with the old flash; a run whose write
// succeeds ends with the new one; and a run whose patch holds "noflashupdate" either ends in
// success over the old flash or fails (15) before it stages anything, with the flash as the
// killed run left it and the dumps kept. The points are cut into slices that ctest runs side by
// side, each on its own threads, one sandbox per run.
constexpr int kSweepSlices = 16;
class FlashKillSweep : public testing::TestWithParam<int> {};

TEST_P(FlashKillSweep, EveryKillPointEndsWithTheOldOrTheNewFlash)
{
    Patch patch(kPatchOptions);
    Patch noflash({"--noflash"});
    Reference ref = Uninterrupted(patch);
    ASSERT_GT(ref.requests, 100u);
    std::vector<uint64_t> points;
    for (uint64_t k = 1 + static_cast<uint64_t>(GetParam()); k <= ref.requests; k += kSweepSlices)
        points.push_back(k);
    std::vector<std::vector<Retried>> results = ForEachPoint<std::vector<Retried>>(points, [&](uint64_t k) {
        // The failing run after the package was deleted and unpacked again in the same place, the
        // succeeding one from another directory, the one without a flash update from the same.
        return KillThenRetries(patch, k,
                               {{.start = {.unpackedAgain = true}},
                                {.failWrites = false, .start = {.dir = "/volume1/again"}},
                                {.patch = &noflash, .failWrites = false}});
    });
    bool noflashFailed = false, noflashSucceeded = false;
    for (const std::vector<Retried> &point : results) {
        ASSERT_EQ(point.size(), 3u);
        const Retried &failing = point[0], &succeeding = point[1], &withoutFlash = point[2];
        SCOPED_TRACE("killed at flash request " + std::to_string(failing.k) + " of " + std::to_string(ref.requests));
        EXPECT_EQ(failing.killedStatus, 128 + SIGKILL) << failing.killedLog;

        EXPECT_EQ(failing.retryStatus, 20) << failing.retryLog;
        EXPECT_TRUE(failing.flash == ref.before)
            << "a failed retry left not the old flash: " << Records(failing.flash, kDirectoryOffset) << "\n"
            << failing.retryLog;
        EXPECT_FALSE(failing.dumpsLeft);

        EXPECT_EQ(succeeding.retryStatus, 0) << succeeding.retryLog;
        EXPECT_TRUE(succeeding.flash.substr(0, kDirectoryOffset) == ref.after.substr(0, kDirectoryOffset))
            << "a retry that succeeded left not the new partitions\n" << succeeding.retryLog;
        EXPECT_TRUE(succeeding.flash.substr(kDirectoryOffset) == ref.after.substr(kDirectoryOffset))
            << "a retry that succeeded left not the new directory: " << Records(succeeding.flash, kDirectoryOffset)
            << " instead of " << Records(ref.after, kDirectoryOffset);
        EXPECT_TRUE(succeeding.staged);
        EXPECT_FALSE(succeeding.dumpsLeft);

        if (withoutFlash.retryStatus == 0) {
            noflashSucceeded = true;
            EXPECT_TRUE(withoutFlash.flash == ref.before)
                << "staged over a changed flash: " << Records(withoutFlash.flash, kDirectoryOffset);
            EXPECT_TRUE(withoutFlash.staged);
            EXPECT_FALSE(withoutFlash.dumpsLeft);
        } else {
            noflashFailed = true;
            EXPECT_EQ(withoutFlash.retryStatus, 15) << withoutFlash.retryLog;
            EXPECT_EQ(withoutFlash.progress, "P:-15:      ");
            EXPECT_FALSE(withoutFlash.staged);
            EXPECT_TRUE(withoutFlash.dumpsLeft);
            EXPECT_TRUE(withoutFlash.flash == withoutFlash.killedFlash) << "the flash changed";
        }
    }
    EXPECT_TRUE(noflashFailed && noflashSucceeded) << "the kill points do not reach both sides of the dumps' mark";
}

INSTANTIATE_TEST_SUITE_P(FlashInterrupted, FlashKillSweep, testing::Range(0, kSweepSlices));

// The same on an eMMC system, whose update installs the boot files before it writes the flash:
// wherever it is killed in the flash, a run after it whose write fails ends with the old flash
// and the old boot files, one whose write succeeds with the new flash and the new boot files.
class EmmcFlashKillSweep : public testing::TestWithParam<int> {};

TEST_P(EmmcFlashKillSweep, EveryKillPointEndsWithTheOldOrTheNewSystem)
{
    Patch patch(kPatchOptions);
    Reference ref = Uninterrupted(patch, SmallFlashLayout(), true, "/volume2");
    ASSERT_GT(ref.requests, 100u);
    ASSERT_EQ(ref.bootFiles.at("zImage"), patch.File("zImage"));
    std::vector<uint64_t> points;
    for (uint64_t k = 1 + static_cast<uint64_t>(GetParam()); k <= ref.requests; k += kSweepSlices)
        points.push_back(k);
    std::vector<std::vector<Retried>> results = ForEachPoint<std::vector<Retried>>(points, [&](uint64_t k) {
        // The killed run kept the old boot files on "/volume2": each run after it starts while that
        // volume is not mounted, and stops before it changes anything; then, with the volume back,
        // a run from another directory of "/volume1" (failing) or from the deleted and unpacked
        // again patch directory (succeeding) ends with the old or the new system.
        return KillThenRetries(
            patch, k,
            {{.start = {.dir = "/volume1/again", .awayFirst = "/volume2"}},
             {.failWrites = false, .options = "-v /volume2",
              .start = {.dir = "/volume2/upd@te", .unpackedAgain = true, .awayFirst = "/volume2"}}},
            {.volume = "/volume2"}, &ref.bootFiles);
    });
    for (const std::vector<Retried> &point : results) {
        ASSERT_EQ(point.size(), 2u);
        const Retried &failing = point[0], &succeeding = point[1];
        SCOPED_TRACE("killed at flash request " + std::to_string(failing.k) + " of " + std::to_string(ref.requests));
        EXPECT_EQ(failing.killedStatus, 128 + SIGKILL) << failing.killedLog;
        EXPECT_EQ(failing.awayStatus, 15) << failing.retryLog;
        EXPECT_EQ(succeeding.awayStatus, 15) << succeeding.retryLog;

        EXPECT_EQ(failing.retryStatus, 20) << failing.retryLog;
        EXPECT_TRUE(failing.flash == ref.before) << "a failed retry left not the old flash\n" << failing.retryLog;
        EXPECT_TRUE(failing.bootFiles == kOldBootFiles) << "a failed retry left not the old boot files";
        EXPECT_FALSE(failing.staged);

        EXPECT_EQ(succeeding.retryStatus, 0) << succeeding.retryLog;
        EXPECT_TRUE(succeeding.flash.substr(0, kDirectoryOffset) == ref.after.substr(0, kDirectoryOffset))
            << "a retry that succeeded left not the new partitions\n" << succeeding.retryLog;
        EXPECT_TRUE(succeeding.flash.substr(kDirectoryOffset) == ref.after.substr(kDirectoryOffset))
            << "a retry that succeeded left not the new directory: " << Records(succeeding.flash, kDirectoryOffset);
        EXPECT_TRUE(succeeding.bootFiles == ref.bootFiles) << "a retry that succeeded left not the new boot files";
        EXPECT_TRUE(succeeding.staged);
        EXPECT_FALSE(succeeding.dumpsLeft);
    }
}

INSTANTIATE_TEST_SUITE_P(FlashInterrupted, EmmcFlashKillSweep, testing::Range(0, kSweepSlices));

// The updater's own calls that change or sync a name: between them lie its file steps (the
// record's writes, its settle and removal, the backups' marks, the staging's renames). The sweep
// below kills an update just before the Nth call of one of them, as a power loss there would
// (strace kills the updater itself; its children are waited for, so none is running then).
constexpr char kFileCalls[] = "rename,renameat,renameat2,unlink,unlinkat,fsync,fdatasync,mkdir,mkdirat,rmdir";

// Each of those calls that the updater makes in a whole update of an eMMC system (from "/volume1"),
// with how many times.
std::map<std::string, int> FileCallsOfAWholeUpdate(const Patch &patch)
{
    constexpr char kTrace[] = "/tmp/calls.trace";
    Scenario s = WithFlash(SmallFlashLayout(), Spec());
    s.EmmcBoot(kOldBootFiles);
    Appliance a(s);
    a.Share(patch.dir.path()).Collect(kTrace).Env("ASAN_OPTIONS", "detect_leaks=0");
    std::string tracer = std::string("/usr/bin/strace -qq -e signal=none -o ") + kTrace + " -e trace=" + kFileCalls + " ";
    EXPECT_EQ(a.Run(RunAfter(patch, {}, {}, "", "", true, tracer)), 0) << a.SyslogText();
    const std::string calls = std::string(",") + kFileCalls + ",";
    std::map<std::string, int> counts;
    std::istringstream trace(a.Read(kTrace));
    for (std::string line; std::getline(trace, line);) {
        std::string name = line.substr(0, line.find('('));
        if (name.size() < line.size() && calls.find(std::string(",").append(name).append(",")) != std::string::npos)
            ++counts[name];
    }
    return counts;
}

constexpr int kFileStepSlices = 8;
class FileStepKillSweep : public testing::TestWithParam<int> {};

// Wherever between its own file steps a whole update of an eMMC system is killed, or one of those
// steps fails (EIO, the update going on as it can), a run after it (from the package unpacked
// again) whose write fails ends with the system the first run stood by: the old one until it
// settled with the new one, the new one after; one from another directory whose write succeeds
// ends with the new system. A first run that fails ends with the old system itself, one that
// succeeds with the new. Boot files and flash are always of one version. The first half of the
// slices kill, the second half fail the call.
TEST_P(FileStepKillSweep, EveryKillOrFailureOfAFileStepEndsWithTheOldOrTheNewSystem)
{
    if (!HaveStrace())
        GTEST_SKIP() << "no /usr/bin/strace to kill the updater at its calls";
    const bool kill = GetParam() < kFileStepSlices;
    Patch patch(kPatchOptions);
    Reference ref = Uninterrupted(patch, SmallFlashLayout(), true);
    std::vector<std::pair<std::string, int>> points;
    for (const auto &[call, count] : FileCallsOfAWholeUpdate(patch))
        for (int n = 1; n <= count; ++n)
            points.emplace_back(call, n);
    ASSERT_GT(points.size(), 20u);
    std::vector<uint64_t> mine;
    for (size_t i = static_cast<size_t>(GetParam() % kFileStepSlices); i < points.size(); i += kFileStepSlices)
        mine.push_back(i);
    std::vector<std::vector<Retried>> results = ForEachPoint<std::vector<Retried>>(mine, [&](uint64_t i) {
        const auto &[call, n] = points[i];
        Variant variant{.tracer = "/usr/bin/strace -qq -e signal=none -o /dev/null -e trace=" + call + " -e inject=" +
                                  call + (kill ? ":signal=KILL" : ":error=EIO") + ":when=" + std::to_string(n) + " "};
        return KillThenRetries(patch, 0,
                               {{.start = {.unpackedAgain = true}},
                                {.failWrites = false, .start = {.dir = "/volume1/again"}}},
                               variant, &ref.bootFiles);
    });
    for (size_t p = 0; p < mine.size(); ++p) {
        const auto &[call, n] = points[mine[p]];
        ASSERT_EQ(results[p].size(), 2u);
        const Retried &failing = results[p][0], &succeeding = results[p][1];
        SCOPED_TRACE((kill ? "killed before its " : "failed its ") + call + " number " + std::to_string(n));
        // The version the first run stands by: new once it settled (its record says so, or is gone
        // after a settle that left the new flash; or it succeeded), else old.
        bool settledNew = failing.killedRecord.find("state=new") != std::string::npos ||
                          (failing.killedRecord.empty() && failing.killedFlash == ref.after);
        if (kill) {
            EXPECT_EQ(failing.killedStatus, 128 + SIGKILL);
        } else {
            settledNew = failing.killedStatus == 0;
            EXPECT_TRUE(failing.killedFlash == (settledNew ? ref.after : ref.before))
                << "the run that ended with " << failing.killedStatus << " left not the "
                << (settledNew ? "new" : "old") << " flash";
            EXPECT_TRUE(failing.killedBootFiles == (settledNew ? ref.bootFiles : kOldBootFiles))
                << "the run that ended with " << failing.killedStatus << " left boot files of another version";
        }
        EXPECT_TRUE(failing.flash == (settledNew ? ref.after : ref.before))
            << "a failed retry left not the " << (settledNew ? "new" : "old")
            << " flash: " << Records(failing.flash, kDirectoryOffset) << "\n" << failing.retryLog;
        EXPECT_TRUE(failing.bootFiles == (settledNew ? ref.bootFiles : kOldBootFiles))
            << "a failed retry left boot files of another version";
        EXPECT_FALSE(failing.recordLeft);

        EXPECT_EQ(succeeding.retryStatus, 0) << succeeding.retryLog;
        EXPECT_TRUE(succeeding.flash == ref.after)
            << "a retry that succeeded left not the new flash: " << Records(succeeding.flash, kDirectoryOffset);
        EXPECT_TRUE(succeeding.bootFiles == ref.bootFiles) << "a retry that succeeded left not the new boot files";
        EXPECT_TRUE(succeeding.staged);
        EXPECT_FALSE(succeeding.dumpsLeft);
        EXPECT_FALSE(succeeding.recordLeft);
    }
}

INSTANTIATE_TEST_SUITE_P(FlashInterrupted, FileStepKillSweep, testing::Range(0, 2 * kFileStepSlices));

// A run whose patch holds "noflashupdate", after a whole update killed while it erased the
// bootloader: it may not write the flash, so it cannot put the old one back, and the system it
// would stage would boot from a blank bootloader. It fails before it stages anything and leaves
// the flash and the marked dumps for a run that writes the flash.
TEST(FlashInterrupted, RunWithoutAFlashUpdateAfterAKilledOneStagesNothingAndKeepsTheDumps)
{
    Patch patch(kPatchOptions);
    Patch noflash({"--noflash"});
    Reference ref = Uninterrupted(patch);
    Retried r = KillThenRetry(patch, FirstRequest(ref, "mtd0 MEMERASE"), "", false, "", {.retryPatch = &noflash});
    EXPECT_EQ(r.killedStatus, 128 + SIGKILL) << r.killedLog;
    EXPECT_EQ(r.retryStatus, 15) << r.retryLog;
    EXPECT_EQ(r.progress, "P:-15:      ");
    EXPECT_FALSE(r.staged);
    EXPECT_TRUE(r.dumpsLeft) << r.retryLog;
    EXPECT_TRUE(r.flash == r.killedFlash) << "the flash changed";
    EXPECT_NE(r.retryLog.find("Failed to accomplish the update! (errno = 15)"), std::string::npos) << r.retryLog;
    EXPECT_EQ(r.retryLog.find("Congratulations"), std::string::npos) << r.retryLog;
}

// The dumps are kept under the names of the FIS records they were read from; a bootloader may
// spell the directory's record in other letter case, and the run after a killed one still finds
// its dump and plans from it: a retry whose write fails puts the old flash back, one that
// succeeds leaves the new images (the directory's entries are not compared here).
TEST(FlashInterrupted, KeptDirectoryDumpIsFoundWhateverTheRecordsLetterCase)
{
    Patch patch(kPatchOptions);
    std::vector<MtdSpec> layout = SmallFlashLayout();
    layout.back().name = "FIS directory";
    Reference ref = Uninterrupted(patch, layout);
    uint64_t k = FirstRequest(ref, "mtd2 MEMERASE");
    for (bool failWrites : {true, false}) {
        SCOPED_TRACE(failWrites ? "the retry's write fails" : "the retry's write succeeds");
        Retried r = KillThenRetry(patch, k, "", failWrites, "", {.layout = layout});
        EXPECT_EQ(r.killedStatus, 128 + SIGKILL) << r.killedLog;
        EXPECT_TRUE(r.dumpsKept) << r.retryLog;
        EXPECT_FALSE(r.dumpsLeft) << r.retryLog;
        EXPECT_EQ(r.retryStatus, failWrites ? 20 : 0) << r.retryLog;
        if (failWrites)
            EXPECT_TRUE(r.flash == ref.before) << "not the old flash: " << Records(r.flash, 0xF0000) << "\n"
                                               << r.retryLog;
        else
            EXPECT_TRUE(r.flash.substr(0, 0xF0000) == ref.after.substr(0, 0xF0000)) << "not the new images";
    }
}

// A run killed while it erased the FIS directory's partition leaves a directory without entries;
// the run after it writes the partitions again and the directory last, and completes in one run,
// its entries put in with the new directory.
TEST(FlashInterrupted, RetryAfterAKillWhileTheDirectoryWasErasedCompletesInOneRun)
{
    Patch patch(kPatchOptions);
    Reference ref = Uninterrupted(patch);
    Retried r = KillThenRetry(patch, FirstRequest(ref, "mtd5 MEMERASE") + 1, "", false);
    EXPECT_EQ(r.killedStatus, 128 + SIGKILL) << r.killedLog;
    EXPECT_TRUE(r.dumpsKept) << r.retryLog;
    EXPECT_EQ(r.retryStatus, 0) << r.retryLog;
    EXPECT_TRUE(r.staged);
    EXPECT_FALSE(r.dumpsLeft);
    EXPECT_TRUE(r.flash == ref.after) << "not the new flash: " << Records(r.flash, kDirectoryOffset)
                                      << "\nnew: " << Records(ref.after, kDirectoryOffset);
}

// A whole update killed while it wrote the FIS directory's partition (the directory erased, the
// bootloader, kernel and ramdisk new); the user then deletes the folder of the failed update and
// unpacks the package again in the same place. The dumps are kept beside the record on the system
// partition, where the deleted folder does not take them: the run from there ends with the old
// flash when its write fails and with the new one when it succeeds. Dumps that an earlier version
// of the updater left in the patch directory, without a record, are still found there.
TEST(FlashInterrupted, RetryAfterThePatchFolderWasDeletedAndUnpackedAgainEndsOldOrNew)
{
    Patch patch(kPatchOptions);
    Reference ref = Uninterrupted(patch);
    uint64_t k = FirstRequest(ref, "mtd5 MEMERASE") + 1;
    struct Case {
        const char *name;
        bool failWrites, earlierVersion;
    } cases[] = {
        {"unpacked again, the write fails", true, false},
        {"unpacked again, the write succeeds", false, false},
        {"dumps of an earlier version in the patch folder, the write fails", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Retried r = KillThenRetry(patch, k, "", c.failWrites, "", {.earlierVersion = c.earlierVersion},
                                  {.unpackedAgain = !c.earlierVersion});
        EXPECT_EQ(r.killedStatus, 128 + SIGKILL) << r.killedLog;
        EXPECT_TRUE(r.dumpsKept) << r.retryLog;
        EXPECT_EQ(r.retryStatus, c.failWrites ? 20 : 0) << r.retryLog;
        EXPECT_TRUE(r.flash == (c.failWrites ? ref.before : ref.after))
            << "not the " << (c.failWrites ? "old" : "new") << " flash: " << Records(r.flash, kDirectoryOffset) << "\n"
            << r.retryLog;
        EXPECT_FALSE(r.dumpsLeft);
        EXPECT_FALSE(r.recordLeft);
    }
}

// An eMMC system whose update from "/volume2" (-v /volume2) was killed in the middle of its flash
// write: the old boot files are kept on "/volume2", the old flash beside the record. While
// "/volume2" is not mounted, a run from another directory cannot reach the old boot files: it
// changes nothing (flash, boot files, record) and fails with 15, naming the place it needs, in the
// update log. Once the volume is back, a run from a third directory finds everything through the
// record: its failed write ends with the old system, a successful one with the new.
TEST(FlashInterrupted, RunThatCannotReachTheKeptBackupsChangesNothingUntilTheyAreBack)
{
    Patch patch(kPatchOptions);
    Reference ref = Uninterrupted(patch, SmallFlashLayout(), true, "/volume2");
    uint64_t k = FirstRequest(ref, "mtd2 MEMERASE");
    std::vector<Retried> results = KillThenRetries(
        patch, k,
        {{.failWrites = false, .start = {.dir = "", .awayFirst = "/volume2"}},
         {.start = {.dir = "/volume1/third", .awayFirst = "/volume2"}},
         {.failWrites = false, .start = {.dir = "/volume1/third", .awayFirst = "/volume2"}}},
        {.volume = "/volume2"}, &ref.bootFiles);
    ASSERT_EQ(results.size(), 3u);
    const Retried &away = results[0], &failing = results[1], &succeeding = results[2];
    EXPECT_EQ(away.killedStatus, 128 + SIGKILL) << away.killedLog;
    ASSERT_NE(away.killedRecord.find("state=unfinished"), std::string::npos) << away.killedRecord;

    EXPECT_EQ(away.awayStatus, 15) << away.retryLog;
    EXPECT_EQ(away.progress, "P:-15:      ");
    EXPECT_TRUE(away.flash == away.killedFlash) << "the flash changed";
    EXPECT_TRUE(away.bootFiles == away.killedBootFiles) << "the boot files changed";
    EXPECT_TRUE(away.recordLeft);
    EXPECT_NE(away.retryLog.find("/volume2/zovib@ckup"), std::string::npos) << away.retryLog;
    EXPECT_FALSE(away.staged);

    for (const Retried *r : {&failing, &succeeding})
        EXPECT_EQ(r->awayStatus, 15) << r->retryLog;
    EXPECT_EQ(failing.retryStatus, 20) << failing.retryLog;
    EXPECT_TRUE(failing.flash == ref.before) << "not the old flash: " << Records(failing.flash, kDirectoryOffset);
    EXPECT_TRUE(failing.bootFiles == kOldBootFiles) << "not the old boot files";
    EXPECT_EQ(succeeding.retryStatus, 0) << succeeding.retryLog;
    EXPECT_TRUE(succeeding.flash == ref.after) << "not the new flash: " << Records(succeeding.flash, kDirectoryOffset);
    EXPECT_TRUE(succeeding.bootFiles == ref.bootFiles) << "not the new boot files";
    for (const Retried *r : {&failing, &succeeding}) {
        EXPECT_FALSE(r->recordLeft) << r->retryLog;
        EXPECT_FALSE(r->dumpsLeft) << r->retryLog;
    }
}

// A run killed in its flash write on a system partition without room for the dumps: they are in
// its patch folder, and its record keeps them there. A run after it from another folder finds
// them through the record: a failed write ends with the old flash, a successful one with the new,
// and neither leaves dumps or a record behind.
TEST(FlashInterrupted, DumpsKeptInThePatchFolderForLackOfRoomAreFoundThroughTheRecord)
{
    Patch patch(kPatchOptions);
    Reference ref = Uninterrupted(patch);
    std::vector<Retried> results =
        KillThenRetries(patch, FirstRequest(ref, "mtd2 MEMERASE"),
                        {{.start = {.dir = "/volume1/again"}}, {.failWrites = false, .start = {.dir = "/volume1/again"}}},
                        {.fullSystemPartition = true});
    ASSERT_EQ(results.size(), 2u);
    const Retried &failing = results[0], &succeeding = results[1];
    EXPECT_EQ(failing.killedStatus, 128 + SIGKILL) << failing.killedLog;
    EXPECT_NE(failing.killedRecord.find("\nkept=dumps\n"), std::string::npos) << failing.killedRecord;
    EXPECT_NE(failing.killedRecord.find("\ndumps=/volume1/upd@te/b@ckup\n"), std::string::npos) << failing.killedRecord;
    EXPECT_EQ(failing.retryStatus, 20) << failing.retryLog;
    EXPECT_TRUE(failing.flash == ref.before) << "not the old flash: " << Records(failing.flash, kDirectoryOffset);
    EXPECT_EQ(succeeding.retryStatus, 0) << succeeding.retryLog;
    EXPECT_TRUE(succeeding.flash == ref.after) << "not the new flash: " << Records(succeeding.flash, kDirectoryOffset);
    for (const Retried *r : {&failing, &succeeding}) {
        EXPECT_TRUE(r->dumpsKept) << r->retryLog;
        EXPECT_FALSE(r->dumpsLeft);
        EXPECT_FALSE(r->recordLeft);
    }
}

// The dumps that a run killed in its flash write kept, changed afterwards: another unit's dumps of
// vendor and "RedBoot Config" of the same sizes in their place, the config's dump cut to half, the
// set's mark garbled. No later run plans from them or writes them back: one whose write fails or
// succeeds, and one without a flash update, stop before they change anything (15) and name what
// is not as it was made; flash, dumps and record stay as they are.
TEST(FlashInterrupted, KeptDumpsThatAreNotTheOnesMadeStopEveryRunBeforeAnyChange)
{
    Patch patch(kPatchOptions);
    Patch noflash({"--noflash"});
    Reference ref = Uninterrupted(patch);
    uint64_t k = FirstRequest(ref, "mtd2 MEMERASE");
    struct Case {
        const char *name;
        std::function<void(const std::string &)> edit;
        const char *named;
    } cases[] = {
        {"vendor and RedBoot Config of another unit",
         [](const std::string &kept) {
             for (const char *name : {"/mtd_vendor", "/mtd_RedBoot Config"})
                 WriteFile(kept + name, std::string(ReadFile(kept + name).size(), 'O'));
         },
         "/.zovi/b@ckup/mtd_vendor"},
        {"RedBoot Config cut to half",
         [](const std::string &kept) {
             std::string dump = ReadFile(kept + "/mtd_RedBoot Config");
             WriteFile(kept + "/mtd_RedBoot Config", dump.substr(0, dump.size() / 2));
         },
         "/.zovi/b@ckup/mtd_RedBoot Config"},
        {"the mark garbled", [](const std::string &kept) { WriteFile(kept + "/.complete", "not a mark\n"); },
         "/.zovi/b@ckup/.complete"},
        {"the mark cut short",
         [](const std::string &kept) { WriteFile(kept + "/.complete", ReadFile(kept + "/.complete").substr(0, 20)); },
         "/.zovi/b@ckup/.complete"},
        {"the mark without vendor's line",
         [](const std::string &kept) {
             std::string mark = ReadFile(kept + "/.complete");
             size_t at = mark.find(" mtd_vendor\n");
             ASSERT_NE(at, std::string::npos) << mark;
             size_t start = mark.rfind('\n', at) + 1;
             WriteFile(kept + "/.complete", mark.erase(start, at + 12 - start));
         },
         "/.zovi/b@ckup/mtd_vendor"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Retried> results =
            KillThenRetries(patch, k,
                            {{}, {.failWrites = false, .start = {.dir = "/volume1/again"}},
                             {.patch = &noflash, .failWrites = false}},
                            {.editKeptDumps = c.edit});
        ASSERT_EQ(results.size(), 3u);
        for (const Retried &r : results) {
            EXPECT_EQ(r.killedStatus, 128 + SIGKILL) << r.killedLog;
            EXPECT_EQ(r.retryStatus, 15) << r.retryLog;
            EXPECT_EQ(r.progress, "P:-15:      ");
            EXPECT_TRUE(r.flash == r.killedFlash) << "the flash changed";
            EXPECT_FALSE(r.staged);
            EXPECT_TRUE(r.dumpsLeft);
            EXPECT_TRUE(r.recordLeft);
            EXPECT_NE(r.retryLog.find(std::string("The flash dump ") + c.named +
                                      " of an update that did not end is not the one it made"),
                      std::string::npos)
                << r.retryLog;
        }
    }
}

// A dump that changes after the run made it (here while the run stages its archive, which then
// fails) is not written back: the rollback puts every other partition back, leaves that one as
// the write left it, and keeps the dumps.
TEST(FlashInterrupted, RollbackWritesNoDumpBackThatChangedSinceItWasMade)
{
    Patch corrupt({"--corrupt-archive", "--zimage-kb", "200"});
    Scenario s = WithFlash(SmallFlashLayout(), Spec());
    const std::string before = InitialFlashImage(s);
    s.HostFile("/usr/bin/xz.real", "/usr/bin/xz", 0755)
        .File("/usr/bin/xz",
              "#!/bin/sh\n"
              "printf 'another unit' | dd of='/.zovi/b@ckup/mtd_vendor' conv=notrunc 2>/dev/null\n"
              "exec /usr/bin/xz.real \"$@\"\n",
              0755);
    Appliance a(s);
    a.Share(corrupt.dir.path()).Collect(kKeptDumpsMark).Collect(kRecord);
    EXPECT_EQ(a.Run(RunFromVolume(corrupt)), 26) << a.SyslogText();
    const std::string flash = a.FlashImage();
    const std::string vendor = corrupt.File("vendor");
    EXPECT_EQ(flash.find("another unit"), std::string::npos) << "the changed dump was written back";
    EXPECT_TRUE(flash.substr(0xD0000, vendor.size()) == vendor) << "vendor is not as the write left it";
    EXPECT_TRUE(flash.substr(0, 0xD0000) == before.substr(0, 0xD0000)) << "the partitions before vendor not put back";
    EXPECT_TRUE(a.Logged("err", "/.zovi/b@ckup/mtd_vendor is not the one made")) << a.SyslogText();
    EXPECT_TRUE(a.Logged("err", "rollback incomplete")) << a.SyslogText();
    EXPECT_TRUE(a.Has(kKeptDumpsMark));
    EXPECT_TRUE(a.Has(kRecord));
}
