// The appliance simulator seen from a test: what a command sees inside, what comes out, and that
// nothing of a run stays on the host.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/appliance.h"
#include "support/temp_dir.h"
#include "vorlc/file.h"

using namespace testsupport;

namespace {

// Tests the appliance simulator through Scenario and Appliance. A Scenario gathers the boot files,
// devices, volumes, flash and kernel entries, and an Appliance built from it runs one command
// inside. After the run, the test reads stdout, stderr, the syslog and any paths it named with
// Collect. APPLIANCE_PROBE bodies are test code run inside as the command Probe names. The helpers
// here read host state (loop devices, mountinfo, mount namespaces of processes, SysV semaphores)
// to show that neither a run nor a killed launcher leaves anything behind. Eventually polls those
// checks because cleanup can trail the launcher's exit.
std::vector<std::string> Shell(const std::string &script)
{
    return {"/bin/sh", "-c", script};
}

// Host state that a run could leave behind, as far as it names the run's work folder. The
// launcher keeps a run's images in a folder named like its work folder.
std::string LoopsBackedFrom(const std::string &work)
{
    // Keeps the last path component with a slash on each side: "/tmp/a/run7" gives "/run7/". A
    // loop backed by ".../run7/x.img" matches, and one under "run70" does not.
    std::string folder = work.substr(work.rfind('/')) + "/";
    std::string found;
    for (const auto &e : std::filesystem::directory_iterator("/sys/block")) {
        std::string name = e.path().filename().string();
        // rfind at position 0 tests for a prefix, so only loopN entries are looked at.
        if (name.rfind("loop", 0) != 0)
            continue;
        // backing_file names the file the loop device is attached to.
        std::string backing = ReadFile(e.path().string() + "/loop/backing_file");
        if (backing.find(folder) != std::string::npos)
            found += name + " ";
    }
    return found;
}

std::string HostMountsMentioning(const std::string &work)
{
    std::istringstream in(ReadFile("/proc/self/mountinfo"));
    std::string found;
    for (std::string line; std::getline(in, line);)
        if (line.find(work) != std::string::npos || line.find(" appliance") != std::string::npos)
            found += line + "\n";
    return found;
}

// Host processes whose mount namespace is ns ("mnt:[4026...]").
int ProcessesIn(const std::string &ns)
{
    int count = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc")) {
        std::error_code ec;
        // The error_code overload keeps an entry that is not a process, or a process that has just
        // exited, from throwing.
        std::string link = std::filesystem::read_symlink(e.path() / "ns/mnt", ec).string();
        // self is skipped because it is an alias of the reader's own pid entry, which would
        // otherwise be counted twice.
        if (!ec && link == ns && e.path().filename() != "self")
            count++;
    }
    return count;
}

bool HostHasSemaphoreKey(const std::string &hexKey)
{
    std::istringstream in(ReadFile("/proc/sysvipc/sem"));
    std::string line;
    std::getline(in, line);
    for (long key; in >> key && std::getline(in, line);) {
        char buf[16];
        // The table lists keys in decimal; printing them as 0x plus eight hex digits matches the
        // form of kBootSemKey.
        snprintf(buf, sizeof buf, "0x%08lx", key);
        if (hexKey == buf)
            return true;
    }
    return false;
}

template <typename Pred>
bool Eventually(Pred pred)
{
    // Up to 100 tries 50 ms apart, about five seconds, then one last check: at most 101 calls.
    for (int i = 0; i < 100; i++) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

// The boot-device semaphore's key: what the program creates in the appliance.
constexpr const char *kBootSemKey = "0x09335808";
// The probe creates the set with this value, and the host check compares against the text above,
// so both must name the same key.
constexpr key_t kBootSemKeyValue = 0x09335808;

} // namespace

APPLIANCE_PROBE(WriteSyslog)
{
    syslog(LOG_ERR, "%s:%d probe message", "probe", 42);
    syslog(LOG_AUTH | LOG_ERR, "credential line");
    // The test expects the trailing newline dropped and the inner one written as #012.
    syslog(LOG_DEBUG, "first\nsecond\n");
    return 0;
}

// "create": makes the boot-device semaphore set (0); "find": 0 when it exists, 1 when not.
APPLIANCE_PROBE(BootSemaphore)
{
    if (args.at(0) == "create")
        return semget(kBootSemKeyValue, 1, IPC_CREAT | IPC_EXCL | 0666) >= 0 ? 0 : 2;
    // Without IPC_CREAT, semget only finds an existing set.
    return semget(kBootSemKeyValue, 1, 0666) >= 0 ? 0 : 1;
}

APPLIANCE_PROBE(SetVersionKey)
{
    // The arguments are the key and the value; the exit status is 0 only when the call returns 1.
    return VORLCFileSetKeyValue("/etc.defaults/VERSION", args.at(0).c_str(), args.at(1).c_str(), nullptr) == 1 ? 0
                                                                                                                : 1;
}

TEST(Appliance, CommandSeesItsOwnMountsDevicesAndKernelFiles)
{
    Scenario s;
    // The script mounts /dev/zoviboot2 and expects these files there, on ext2.
    s.UsbBoot({{"zImage", "kernel image"}, {"dir/rd.bin", "ramdisk"}});
    s.Device("md0", {.size = 8 * MiB, .fs = "ext4"});
    Appliance a(s);
    ASSERT_EQ(a.Run(Shell("mkdir -p /tmp/bootmnt && mount /dev/zoviboot2 /tmp/bootmnt && cat /proc/mounts && "
                          "cat /tmp/bootmnt/zImage /tmp/bootmnt/dir/rd.bin; echo; "
                          "cat /proc/sys/kernel/zovi_dyn_module /proc/sys/kernel/zovi_install_flag; "
                          "blockdev --getsize64 /dev/md0; hostname; test -d /initrd && echo initrd")),
              0)
        << a.Stderr();
    std::string out = a.Stdout();
    EXPECT_NE(out.find("/dev/zoviboot2 /tmp/bootmnt ext2 "), std::string::npos) << out;
    EXPECT_NE(out.find("\nappliance / overlay "), std::string::npos) << out;
    EXPECT_EQ(out.find(" /sys/fs/cgroup"), std::string::npos) << "the host's mounts show inside:\n" << out;
    // cat prints both files with no separator and echo ends that line. Then come the two kernel
    // entries, 1 and 0 for this USB boot, md0's 8 MiB as 8388608 bytes, the hostname, and "initrd"
    // because /initrd exists.
    EXPECT_NE(out.find("kernel imageramdisk\n1\n0\n8388608\nappliance\ninitrd\n"), std::string::npos) << out;
}

TEST(Appliance, InstallFlagKeepsAReferenceCount)
{
    Scenario s;
    s.UsbBoot().KernelCounter("zovi_install_flag");
    Appliance a(s);
    // Collecting the entry keeps its final value readable through Read after the run.
    a.Collect("/proc/sys/kernel/zovi_install_flag");
    const std::string flag = "/proc/sys/kernel/zovi_install_flag";
    // The writes step a counter: two 1s give 2, a 0 gives 1, and two more 0s give -1, so the count
    // goes below zero. Writing 2 is refused, and the last 1 brings it back to 0, the value
    // collected.
    ASSERT_EQ(a.Run(Shell("printf 1 > " + flag + "; printf 1 > " + flag + "; cat " + flag + "; printf 0 > " + flag +
                          "; cat " + flag + "; printf 0 > " + flag + "; printf 0 > " + flag + "; cat " + flag +
                          "; printf 2 > " + flag + " 2>/dev/null || echo refused; printf 1 > " + flag)),
              0)
        << a.Stderr();
    EXPECT_EQ(a.Stdout(), "2\n1\n-1\nrefused\n");
    EXPECT_EQ(a.Read(flag), "0\n") << "the count as it stood at the end of the run";
}

TEST(Appliance, SystemLogKeepsPriorityFacilityAndTag)
{
    Appliance a;
    ASSERT_EQ(a.Run(Probe("WriteSyslog")), 0) << a.Stderr();
    std::vector<LogLine> log = a.Syslog();
    ASSERT_EQ(log.size(), 3u) << a.SyslogText();
    EXPECT_EQ(log[0].facility, "user");
    EXPECT_EQ(log[0].priority, "err");
    EXPECT_EQ(log[0].tag, "sim_tests");
    EXPECT_EQ(log[0].text, "probe:42 probe message");
    EXPECT_EQ(log[1].facility, "auth");
    EXPECT_EQ(log[1].text, "credential line");
    EXPECT_EQ(log[2].priority, "debug");
    EXPECT_EQ(log[2].text, "first#012second") << "a line end inside a message is written as #012";
    // Logged matches both the priority and part of the text, so the same words at debug do not
    // count.
    EXPECT_TRUE(a.Logged("err", "probe message"));
    EXPECT_FALSE(a.Logged("debug", "probe message"));
}

TEST(Appliance, ScenarioStatesTheInstalledSystem)
{
    Scenario s;
    // Version and Info write their pairs as key="value" lines in call order.
    s.Version({{"majorversion", "6"}, {"buildnumber", "7300"}})
        .Info("unique", "zovi_armada")
        .Info("supportraid", "yes")
        .Package("PhotoStation")
        .NetworkInstall()
        .File("/usr/zovi/etc/rc.d/J30DisableNCQ.sh", "#!/bin/sh\necho ncq\n", 0755)
        .Kernel("zovi_dyn_module", "")
        .KernelAbsent("zovi_install_flag")
        .Dir("/tmpRoot", 0700)
        .File("/tmp/.dualhead", "")
        .ServiceConfig("hxm-upgrade", "{}", 0)
        .ServiceConfig("hxm-upgrade", "{\"custom\": []}", 2)
        .Symlink("/etc.defaults/link", "VERSION");
    Appliance a(s);
    a.Collect("/etc.defaults").Collect("/var/packages").Collect("/tmpRoot").Collect("/proc/sys/kernel/zovi_dyn_module");
    // NetworkInstall leaves no /initrd, and KernelAbsent takes away the install-flag entry. The
    // two ServiceConfig calls differ in their last argument: the script finds a file under
    // zoviservice.d, and the one holding "custom" under /run/zoviservice/service.
    ASSERT_EQ(a.Run(Shell("test ! -e /initrd && test ! -e /proc/sys/kernel/zovi_install_flag && "
                          "test -f /usr/zovi/etc/zoviservice.d/hxm-upgrade.cfg && test -f /tmp/.dualhead && "
                          "grep -q custom /run/zoviservice/service/hxm-upgrade.cfg && "
                          "/usr/zovi/etc/rc.d/J30DisableNCQ.sh")),
              0)
        << a.Stderr();
    EXPECT_EQ(a.Stdout(), "ncq\n");
    EXPECT_EQ(a.Read("/etc.defaults/VERSION"), "majorversion=\"6\"\nbuildnumber=\"7300\"\n");
    EXPECT_EQ(a.Read("/etc.defaults/zoviinfo.conf"), "unique=\"zovi_armada\"\nsupportraid=\"yes\"\n");
    EXPECT_EQ(std::filesystem::read_symlink(a.HostPath("/etc.defaults/link")), "VERSION");
    EXPECT_TRUE(a.Has("/var/packages/PhotoStation/enabled"));
    EXPECT_EQ(a.Read("/proc/sys/kernel/zovi_dyn_module"), "");
    struct stat st;
    ASSERT_EQ(stat(a.HostPath("/tmpRoot").c_str(), &st), 0);
    // The collected copy keeps the mode that Dir gave, 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(Appliance, VolumesHaveTheStatedSizeFreeSpaceAndAccess)
{
    Scenario s;
    s.Volume("/volume1", {.size = 64 * MiB, .free = 16 * MiB})
        .Volume("/volume2", {.size = 32 * MiB, .free = 8 * MiB, .readOnly = true, .ext4 = true, .reserved = 4 * MiB})
        .Volume("/volumeUSB1/usbshare", {.size = 4 * MiB});
    Appliance a(s);
    // stat -f prints the name, block size, total blocks, available blocks and free blocks.
    ASSERT_EQ(a.Run(Shell("stat -f -c '%n %S %b %a %f' /volume1 /volumeUSB1/usbshare /volume2; "
                          "grep volume /proc/mounts; echo entries=$(ls -A /volume1 | wc -l); "
                          "touch /volume2/x 2>/dev/null || echo read-only")),
              0)
        << a.Stderr();
    std::string out = a.Stdout();
    // 64 MiB in 4096-byte blocks is 16384 blocks, and 16 MiB free is 4096 blocks, the same figure
    // for available and free on this tmpfs volume.
    EXPECT_NE(out.find("/volume1 4096 16384 4096 4096\n"), std::string::npos) << out;
    // The USB volume was given no free size and shows all its 1024 blocks free.
    EXPECT_NE(out.find("/volumeUSB1/usbshare 4096 1024 1024 1024\n"), std::string::npos) << out;
    // ext4 keeps blocks of its own: the free space is what was asked, to a block or two, and the
    // blocks held back for root are free on top of it (with a little that ext4 keeps for itself).
    std::istringstream ext4(out.substr(out.find("/volume2 ")));
    std::string name;
    double blockSize = 0, blocks = 0, avail = 0, free = 0;
    ext4 >> name >> blockSize >> blocks >> avail >> free;
    // Within 8 KiB, that is two 4 KiB blocks, of the 8 MiB asked for.
    EXPECT_NEAR(avail * blockSize, 8.0 * MiB, 8 * 1024) << out;
    EXPECT_GE((free - avail) * blockSize, 4.0 * MiB) << out;
    EXPECT_LT((free - avail) * blockSize, 5.0 * MiB) << out;
    EXPECT_NE(out.find("volume1 /volume1 tmpfs rw"), std::string::npos) << out;
    EXPECT_NE(out.find("/dev/volume2 /volume2 ext4 ro"), std::string::npos) << out;
    EXPECT_NE(out.find("entries=0\n"), std::string::npos) << "what takes the space shows in /volume1:\n" << out;
    EXPECT_NE(out.find("read-only"), std::string::npos) << out;
}

TEST(Appliance, ExitStatusSignalAndTimeoutComeBack)
{
    struct Case {
        std::string script;
        unsigned timeout;
        int status;
    } cases[] = {{"exit 3", 60, 3}, {"kill -9 $$", 60, 128 + SIGKILL}, {"sleep 30", 1, 124}};
    for (const Case &c : cases) {
        Appliance a;
        a.Timeout(c.timeout);
        EXPECT_EQ(a.Run(Shell(c.script)), c.status) << c.script;
    }
    Appliance missing;
    EXPECT_EQ(missing.Run({"/no/such/program"}), 127);
    EXPECT_NE(missing.Stderr().find("cannot run /no/such/program"), std::string::npos);
}

TEST(Appliance, BadScenarioFailsTheTestWithTheLaunchersMessage)
{
    Scenario s;
    s.Line("volume /volume1");
    Appliance a(s);
    int status = 0;
    // Run must record a nonfatal failure carrying the launcher's message about the volume line
    // without a size, and return -1.
    EXPECT_NONFATAL_FAILURE(status = a.Run({"/bin/true"}), "volume needs size=SIZE");
    EXPECT_EQ(status, -1);
}

TEST(Appliance, CollectsFilesTreesAndDeviceContents)
{
    Scenario s;
    s.Device("sda4", {.size = 1 * MiB});
    Appliance a(s);
    // Collect takes single files, whole trees and device contents; a path that was never made is
    // simply absent afterwards.
    a.Collect("/tmp/update.progress").Collect("/tmp/tree").Collect("/dev/sda4").Collect("/tmp/never");
    ASSERT_EQ(a.Run(Shell("printf 'R:100:      ' > /tmp/update.progress && mkdir -p /tmp/tree/sub && "
                          "echo x > /tmp/tree/sub/f && chmod 0600 /tmp/tree/sub/f && "
                          "printf marker | dd of=/dev/sda4 bs=512 seek=1 conv=notrunc 2>/dev/null")),
              0)
        << a.Stderr();
    EXPECT_EQ(a.Read("/tmp/update.progress"), "R:100:      ");
    EXPECT_EQ(a.Read("/tmp/tree/sub/f"), "x\n");
    struct stat st;
    ASSERT_EQ(stat(a.HostPath("/tmp/tree/sub/f").c_str(), &st), 0);
    // The collected tree keeps the file's mode, 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string image = a.Read("/dev/sda4");
    EXPECT_EQ(image.size(), 1 * MiB);
    // dd with bs=512 seek=1 wrote at byte 512 of the 1 MiB device image.
    EXPECT_EQ(image.substr(512, 6), "marker");
    EXPECT_FALSE(a.Has("/tmp/never"));
}

TEST(Appliance, KeyValueRewriteOnTheRealVersionPath)
{
    Scenario s;
    s.File("/etc.defaults/VERSION", "majorversion=\"6\"\nbuildnumber=\"7300\"\n", 0640);
    Appliance a(s);
    a.Collect("/etc.defaults");
    ASSERT_EQ(a.Run(Probe("SetVersionKey", {"buildnumber", "7321"})), 0) << a.Stdout() << a.Stderr();
    // The rewritten line loses its quotes, and the untouched line keeps them.
    EXPECT_EQ(a.Read("/etc.defaults/VERSION"), "majorversion=\"6\"\nbuildnumber=7321\n");
    EXPECT_EQ(ListDir(a.HostPath("/etc.defaults")), "VERSION") << "a temporary file was left";
    struct stat st;
    ASSERT_EQ(stat(a.HostPath("/etc.defaults/VERSION").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(Exists("/etc.defaults/VERSION")) << "the host's own path was written";
}

TEST(Appliance, HostIsUnchangedAfterARun)
{
    std::string marker = "/usr/share/appliance-marker-" + std::to_string(getpid());
    Scenario s;
    s.UsbBoot().Volume("/volume1", {.size = 8 * MiB, .ext4 = true}).Mount("/dev/zoviboot2", "/tmp/bootmnt");
    s.Flash(ApplianceFlashLayout());
    Appliance a(s);
    // grep -c 0x counts the key lines of ipcs, so "1" means only the set just made is visible.
    // readlink prints the namespace that the checks below search for leftovers.
    ASSERT_EQ(a.Run(Shell("ipcmk -S 1 -p 0666 >/dev/null && ipcs -s | grep -c 0x && "
                          "touch " + marker + " /volume1/f /etc.defaults-x && rm -f /etc/debian_version && "
                          "readlink /proc/self/ns/mnt")),
              0)
        << a.Stderr();
    std::istringstream out(a.Stdout());
    std::string semaphores, ns;
    // The output holds the count, then the namespace, separated by whitespace.
    out >> semaphores >> ns;
    EXPECT_EQ(semaphores, "1");
    ASSERT_EQ(ns.rfind("mnt:[", 0), 0u) << a.Stdout();

    EXPECT_FALSE(Exists(marker));
    EXPECT_FALSE(Exists("/etc.defaults-x"));
    EXPECT_TRUE(Exists("/etc/debian_version"));
    // Cleanup may trail Run's return, so processes and loop devices are polled; mounts and the
    // .stage folder are checked once.
    EXPECT_TRUE(Eventually([&] { return ProcessesIn(ns) == 0; })) << "processes of the appliance are left";
    EXPECT_TRUE(Eventually([&] { return LoopsBackedFrom(a.Work()).empty(); })) << LoopsBackedFrom(a.Work());
    EXPECT_EQ(HostMountsMentioning(a.Work()), "");
    EXPECT_FALSE(Exists(a.Work() + "/.stage"));
}

TEST(Appliance, SemaphoresStayInTheirAppliance)
{
    // The program's boot-device semaphore, made in one appliance, is neither on the host nor in
    // the next appliance.
    Appliance first, second;
    ASSERT_EQ(first.Run(Probe("BootSemaphore", {"create"})), 0) << first.Stderr();
    EXPECT_FALSE(HostHasSemaphoreKey(kBootSemKey));
    // find returns 1 when no set with the key exists, so the second appliance starts without the
    // first one's semaphore.
    EXPECT_EQ(second.Run(Probe("BootSemaphore", {"find"})), 1) << second.Stderr();
}

TEST(Appliance, KilledLauncherLeavesNothingBehind)
{
    Scenario s;
    s.UsbBoot().Volume("/volume1", {.size = 8 * MiB, .ext4 = true}).Flash(ApplianceFlashLayout());
    TempDir work;
    // The launcher is started directly with a scenario file written into the work folder, so the
    // test can kill it itself.
    WriteFile(work / "scenario", s.Text(work / "in"));
    pid_t launcher = fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
        // The mount gives the run something to tear down. logger puts the namespace into the work
        // folder's syslog file, and exec sleep 60 keeps the command running until the kill.
        execl(LauncherPath().c_str(), "appliance", "run", "--scenario", (work / "scenario").c_str(), "--work",
              work.path().c_str(), "--", "/bin/sh", "-c",
              "mount /dev/zoviboot2 /initrd && readlink /proc/self/ns/mnt | logger -t ready && exec sleep 60",
              static_cast<char *>(nullptr));
        // Reached only if execl failed; _exit ends the child without running the parent's exit
        // handlers.
        _exit(127);
    }
    std::string ns;
    ASSERT_TRUE(Eventually([&] {
        std::string log = ReadFile(work / "syslog");
        // 7 is the length of "ready: ". The namespace is taken only once its line has a newline,
        // so a half-written line is never read.
        size_t at = log.find("ready: ");
        if (at != std::string::npos && log.find('\n', at) != std::string::npos)
            ns = log.substr(at + 7, log.find('\n', at) - at - 7);
        return !ns.empty();
    })) << ReadFile(work / "syslog");
    // While the command sleeps, more than one process shares the namespace and a loop device is
    // backed from the work folder; these are the things the checks below expect to be gone.
    EXPECT_GT(ProcessesIn(ns), 1);
    EXPECT_NE(LoopsBackedFrom(work.path()), "");

    // SIGKILL cannot be caught, so the launcher process itself does no cleanup; the checks below
    // still require that nothing survives.
    kill(launcher, SIGKILL);
    int status = 0;
    waitpid(launcher, &status, 0);
    EXPECT_TRUE(Eventually([&] { return ProcessesIn(ns) == 0; })) << "processes of the appliance are left";
    EXPECT_TRUE(Eventually([&] { return LoopsBackedFrom(work.path()).empty(); })) << LoopsBackedFrom(work.path());
    EXPECT_EQ(HostMountsMentioning(work.path()), "");
}
