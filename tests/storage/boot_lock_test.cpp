// The boot medium and the boot-device lock in the appliance: a real ext2 boot device, the
// System V semaphore of the appliance's IPC namespace and the kernel's reference count.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/appliance.h"
#include "support/update_patch.h"
#include "vorlc/boot.h"

using namespace testsupport;

namespace {

std::string SemValue()
{
    int id = semget(BOOT_SEM_KEY, 1, 0);
    return id < 0 ? "none" : std::to_string(semctl(id, 0, GETVAL));
}

std::string Slurp(const char *path)
{
    std::ifstream in(path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return in ? ss.str() : "absent";
}

// The kernel's reference count of the boot device, without its line end.
std::string Count()
{
    std::string count = Slurp(SZF_SYS_INSTALL_FLAG);
    while (!count.empty() && count.back() == '\n')
        count.pop_back();
    return count;
}

bool BootMounted()
{
    return Slurp("/proc/mounts").find(" /tmp/bootmnt ") != std::string::npos;
}

long Millis(std::chrono::steady_clock::time_point since)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// Runs the steps in args and prints what each saw, space-separated:
//   mount | umount | sem | count | mounted | usb | file:NAME | excl (hold the device open exclusively)
//   busy / free (a process of its own in "/tmp/bootmnt") | rotmp (a read-only "/tmp") |
//   childexit (a forked child exits) | stale (a child mounts and is killed) | exit
APPLIANCE_PROBE(BootSteps)
{
    int held = -1;
    for (const std::string &step : args) {
        if (step == "mount")
            printf("mount=%d ", ZOVIBootMount());
        else if (step == "umount")
            printf("umount=%d ", ZOVIBootUmount());
        else if (step == "sem")
            printf("sem=%s ", SemValue().c_str());
        else if (step == "count")
            printf("count=%s ", Count().c_str());
        else if (step == "mounted")
            printf("mounted=%s ", BootMounted() ? "yes" : "no");
        else if (step == "usb")
            printf("usb=%d ", ZOVIIsUsbBoot());
        else if (step.rfind("file:", 0) == 0)
            printf("%s=%s ", step.c_str(), Slurp(("/tmp/bootmnt/" + step.substr(5)).c_str()).c_str());
        else if (step == "busy") {
            // A process of its own keeps the mount busy until "free".
            static pid_t busy = -1;
            busy = fork();
            if (busy == 0) {
                (void)!chdir("/tmp/bootmnt");
                pause();
                _exit(0);
            }
            usleep(100 * 1000);
            held = -busy - 2;  // remembered for "free"
        } else if (step == "free") {
            pid_t busy = -(held + 2);
            kill(busy, SIGKILL);
            waitpid(busy, nullptr, 0);
            held = -1;
        } else if (step == "stale") {
            // A process that mounts the device and is killed before it unmounts it.
            pid_t child = fork();
            if (child == 0) {
                ZOVIBootMount();
                kill(getpid(), SIGKILL);
            }
            waitpid(child, nullptr, 0);
        } else if (step == "excl")
            held = open(BOOT_DEVICE_DEFAULT, O_RDONLY | O_EXCL);
        else if (step == "rotmp")
            printf("rotmp=%d ", mount("none", "/tmp", "tmpfs", MS_RDONLY, nullptr));
        else if (step == "childexit") {
            // A forked child that ends as a program does holds none of its parent's lock.
            pid_t child = fork();
            if (child == 0)
                exit(0);
            waitpid(child, nullptr, 0);
        } else if (step == "exit") {
            // The process ends as a program does (exit handlers run), not as a probe does.
            printf("\n");
            fflush(stdout);
            exit(0);
        }
    }
    printf("\n");
    if (held >= 0)
        close(held);
    return 0;
}

// The last line that the command printed.
std::string LastLine(Appliance &a, const std::vector<std::string> &argv)
{
    EXPECT_EQ(a.Run(argv), 0);
    std::string out = a.Stdout();
    size_t line = out.rfind('\n', out.size() - 2);
    return out.substr(line == std::string::npos ? 0 : line + 1);
}

std::string Steps(Appliance &a, const std::vector<std::string> &steps)
{
    return LastLine(a, Probe("BootSteps", steps));
}

TEST(BootLock, UsbBootHoldsSemaphoreAndReferenceWhileMounted)
{
    Scenario s;
    s.UsbBoot({{"zImage", "old kernel"}}).KernelCounter("zovi_install_flag");
    Appliance a(s);
    EXPECT_EQ(Steps(a, {"usb", "sem", "mount", "childexit", "sem", "count", "mounted", "file:zImage", "umount", "sem",
                        "count", "mounted"}),
              "usb=1 sem=none mount=0 sem=0 count=1 mounted=yes file:zImage=old kernel umount=0 sem=1 count=0 "
              "mounted=no \n");
}

TEST(BootLock, NonUsbBootNeverTouchesTheReferenceCount)
{
    Scenario s;
    s.Device("zoviboot2", {.size = 8 * MiB, .fs = "ext2", .files = {{"rd.bin", "ramdisk"}}})
        .Kernel("zovi_dyn_module", "0\n")
        .KernelAbsent("zovi_install_flag");
    Appliance a(s);
    EXPECT_EQ(Steps(a, {"usb", "mount", "sem", "file:rd.bin", "umount", "sem"}),
              "usb=0 mount=0 sem=0 file:rd.bin=ramdisk umount=0 sem=1 \n");
    EXPECT_FALSE(a.Logged("", "zovi_install_flag")) << a.SyslogText();
}

TEST(BootLock, ReleasesOnlyWhatItHolds)
{
    Scenario s;
    s.UsbBoot().KernelCounter("zovi_install_flag");
    Appliance a(s);
    // An unmount without a mount, and a second unmount, give back nothing.
    EXPECT_EQ(Steps(a, {"umount", "sem", "count", "mount", "umount", "umount", "sem", "count"}),
              "umount=0 sem=none count=0 mount=0 umount=0 umount=0 sem=1 count=0 \n");
}

TEST(BootLock, BusyUnmountKeepsTheLockAndTheNextMountNeverWaitsForIt)
{
    Scenario s;
    s.UsbBoot().KernelCounter("zovi_install_flag");
    Appliance a(s);
    a.Timeout(30);  // a mount that waits for the process's own unit never returns
    // Still busy: the next mount fails at once and keeps what is held. Free again: it mounts
    // afresh with the unit and the reference it holds, and the unmount gives back each once.
    EXPECT_EQ(Steps(a, {"mount", "busy", "umount", "sem", "count", "mounted", "mount", "sem", "count", "mounted",
                        "free", "mount", "sem", "count", "mounted", "umount", "sem", "count", "mounted"}),
              "mount=0 umount=0 sem=0 count=1 mounted=yes mount=-1 sem=0 count=1 mounted=yes "
              "mount=0 sem=0 count=1 mounted=yes umount=0 sem=1 count=0 mounted=no \n");
    EXPECT_TRUE(a.Logged("err", "failed to unmount /tmp/bootmnt")) << a.SyslogText();
}

TEST(BootLock, ProcessEndGivesBackWhatABusyUnmountKept)
{
    Scenario s;
    s.UsbBoot().KernelCounter("zovi_install_flag");
    Appliance a(s);
    // The first process ends with the device still busy; the second looks afterwards.
    std::string script = Joined(Probe("BootSteps", {"mount", "busy", "umount", "count", "exit"})) + "; " +
                         Joined(Probe("BootSteps", {"sem", "count"}));
    EXPECT_EQ(LastLine(a, {"/bin/sh", "-c", script}), "sem=1 count=0 \n");
}

// A mount that a killed process left behind: the kernel gave its unit back, so a process that
// takes the lock unmounts it and mounts afresh, unless a process still works in it. The killed
// process's reference stays counted. Without the lock the mount may be a living process's.
TEST(BootLock, StaleMountIsTakenOverOnlyUnderTheLockAndWhenNotBusy)
{
    struct Case {
        const char *name;
        bool referenceFile;
        std::vector<std::string> steps;
        const char *seen;
    } cases[] = {
        {"stale", true, {"stale", "sem", "count", "mount", "sem", "count", "file:zImage", "umount", "sem", "count", "mounted"},
         "sem=1 count=1 mount=0 sem=0 count=2 file:zImage=old kernel umount=0 sem=1 count=1 mounted=no \n"},
        {"stale and busy", true, {"stale", "busy", "mount", "sem", "count", "mounted", "free", "mount", "umount", "mounted"},
         "mount=-1 sem=1 count=1 mounted=yes mount=0 umount=0 mounted=no \n"},
        {"stale, no lock", false, {"stale", "mount", "sem", "mounted"}, "mount=-1 sem=1 mounted=yes \n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        s.UsbBoot({{"zImage", "old kernel"}});
        if (c.referenceFile)
            s.KernelCounter("zovi_install_flag");
        else
            s.KernelAbsent("zovi_install_flag");
        Appliance a(s);
        EXPECT_EQ(Steps(a, c.steps), c.seen);
        EXPECT_EQ(a.Logged("err", "taking over the stale mount of /dev/zoviboot2 on /tmp/bootmnt"), c.referenceFile)
            << a.SyslogText();
    }
}

TEST(BootLock, FailedMkdirOfTheMountPointGivesTheLockBack)
{
    Scenario s;
    s.UsbBoot().KernelCounter("zovi_install_flag");
    Appliance a(s);
    EXPECT_EQ(Steps(a, {"rotmp", "mount", "sem", "count", "mounted"}),
              "rotmp=0 mount=-1 sem=1 count=0 mounted=no \n");
    EXPECT_TRUE(a.Logged("err", "boot/boot_lock(")) << a.SyslogText();
    EXPECT_TRUE(a.Logged("err", "failed to mkdir.")) << a.SyslogText();
}

TEST(BootLock, FailedMountGivesTheLockBack)
{
    // A blank device: ext2 refuses it, vfat is tried and refused too.
    Scenario s;
    s.Device("zoviboot2", {.size = 4 * MiB}).Kernel("zovi_dyn_module", "1").KernelCounter("zovi_install_flag");
    Appliance a(s);
    EXPECT_EQ(Steps(a, {"mount", "sem", "count", "mounted"}), "mount=-1 sem=1 count=0 mounted=no \n");
    EXPECT_TRUE(a.Logged("err", "boot/boot_lock(")) << a.SyslogText();
    EXPECT_TRUE(a.Logged("err", "failed to mount boot device /dev/zoviboot2 /tmp/bootmnt (errno:")) << a.SyslogText();
}

TEST(BootLock, BusyDeviceFailsAtOnceWithoutMessage)
{
    Scenario s;
    s.UsbBoot().KernelCounter("zovi_install_flag");
    Appliance a(s);
    EXPECT_EQ(Steps(a, {"excl", "mount", "sem", "count", "mounted"}), "mount=-1 sem=1 count=0 mounted=no \n");
    EXPECT_FALSE(a.Logged("err", "failed to mount")) << a.SyslogText();
}

TEST(BootLock, MissingReferenceFileMountsWithoutTheLock)
{
    Scenario s;
    s.UsbBoot().KernelAbsent("zovi_install_flag");
    Appliance a(s);
    // The semaphore unit is given back at once; the unmount then gives nothing back again.
    EXPECT_EQ(Steps(a, {"mount", "sem", "mounted", "umount", "sem"}), "mount=0 sem=1 mounted=yes umount=0 sem=1 \n");
    EXPECT_TRUE(a.Logged("err", "failed to open /proc/sys/kernel/zovi_install_flag")) << a.SyslogText();
}

// A second process waits for the first one's unmount; when the first is killed instead, the
// kernel gives its unit back and the second goes on.
APPLIANCE_PROBE(SecondProcessWaits)
{
    bool kill = !args.empty() && args[0] == "kill";
    int ready[2];
    if (pipe(ready) != 0)
        return 2;
    pid_t first = fork();
    if (first == 0) {
        ZOVIBootMount();
        (void)!write(ready[1], "x", 1);
        // Held for long when it is to be killed, so a slow machine cannot mistake its own
        // unmount for the kill.
        usleep((kill ? 3000 : 400) * 1000);
        ZOVIBootUmount();
        _exit(0);
    }
    char c;
    (void)!read(ready[0], &c, 1);
    if (kill) {
        std::thread([first] {
            usleep(200 * 1000);
            ::kill(first, SIGKILL);
        }).detach();
    }
    auto start = std::chrono::steady_clock::now();
    int rc = ZOVIBootMount();
    long waited = Millis(start);
    waitpid(first, nullptr, 0);
    printf("rc=%d waited=%ld\n", rc, waited);
    ZOVIBootUmount();
    printf("sem=%s\n", SemValue().c_str());
    // The killed holder's mount stays behind; the second process, which holds the lock now,
    // takes it over.
    return rc == 0 ? 0 : 1;
}

TEST(BootLock, SecondProcessBlocksUntilTheFirstUnmounts)
{
    Scenario s;
    s.Device("zoviboot2", {.size = 8 * MiB, .fs = "ext2"}).Kernel("zovi_dyn_module", "0");
    Appliance a(s);
    ASSERT_EQ(a.Run(Probe("SecondProcessWaits")), 0) << a.Stdout();
    long waited = -1;
    sscanf(a.Stdout().substr(a.Stdout().find("rc=")).c_str(), "rc=0 waited=%ld", &waited);
    EXPECT_GE(waited, 300) << a.Stdout();
    EXPECT_NE(a.Stdout().find("sem=1"), std::string::npos) << a.Stdout();
}

TEST(BootLock, SecondProcessGoesOnWhenTheFirstIsKilled)
{
    Scenario s;
    s.Device("zoviboot2", {.size = 8 * MiB, .fs = "ext2"}).Kernel("zovi_dyn_module", "0");
    Appliance a(s);
    ASSERT_EQ(a.Run(Probe("SecondProcessWaits", {"kill"})), 0) << a.Stdout();
    long waited = -1;
    int rc = 0;
    sscanf(a.Stdout().substr(a.Stdout().find("rc=")).c_str(), "rc=%d waited=%ld", &rc, &waited);
    EXPECT_GE(waited, 150) << a.Stdout();
    EXPECT_LT(waited, 2500) << a.Stdout();
    EXPECT_NE(a.Stdout().find("sem=1"), std::string::npos) << a.Stdout();
}

// A child forked while its parent holds the boot device holds none of it: its unmount gives back
// nothing of the parent's, and its mount waits for the parent's unmount like any other process's.
// Prints what the parent sees after a child's unmount, after a child's release, then after a
// child's mount began.
APPLIANCE_PROBE(ForkedChildOfAHolder)
{
    printf("mount=%d ", ZOVIBootMount());
    for (int (*giveBack)(void) : {ZOVIBootUmount, ZOVIBootLockRelease}) {
        pid_t child = fork();
        if (child == 0)
            _exit(giveBack());
        waitpid(child, nullptr, 0);
        printf("child gave back: sem=%s count=%s mounted=%s ", SemValue().c_str(), Count().c_str(),
               BootMounted() ? "yes" : "no");
    }

    int done[2];
    if (pipe(done) != 0)
        return 2;
    pid_t child = fork();
    if (child == 0) {
        char rc = static_cast<char>('0' - ZOVIBootMount());  // '0' mounted, '1' not
        (void)!write(done[1], &rc, 1);
        ZOVIBootUmount();
        _exit(0);
    }
    close(done[1]);
    // Until the child either waits on the semaphore or has come back from its mount.
    int semId = semget(BOOT_SEM_KEY, 1, 0);
    pollfd returned = {done[0], POLLIN, 0};
    while (semctl(semId, 0, GETNCNT) < 1 && poll(&returned, 1, 10) == 0) {
    }
    printf("childmount: %s sem=%s ", returned.revents ? "returned" : "waits", SemValue().c_str());
    printf("umount=%d ", ZOVIBootUmount());
    char rc = '?';
    (void)!read(done[0], &rc, 1);
    waitpid(child, nullptr, 0);
    printf("child mount=%c sem=%s count=%s mounted=%s\n", rc, SemValue().c_str(), Count().c_str(),
           BootMounted() ? "yes" : "no");
    return 0;
}

TEST(BootLock, ForkedChildOfAHolderHoldsNothingAndWaits)
{
    Scenario s;
    s.UsbBoot().KernelCounter("zovi_install_flag");
    Appliance a(s);
    a.Timeout(30);
    EXPECT_EQ(LastLine(a, Probe("ForkedChildOfAHolder")),
              "mount=0 child gave back: sem=0 count=1 mounted=yes child gave back: sem=0 count=1 mounted=yes "
              "childmount: waits sem=0 umount=0 child mount=0 sem=1 count=0 mounted=no\n");
}

APPLIANCE_PROBE(UsbFlag)
{
    printf("usb=%d\n", ZOVIIsUsbBoot());
    return 0;
}

TEST(UsbBoot, FlagFileValues)
{
    struct Case {
        const char *content;  // nullptr: absent
        int usb;
        const char *message;  // a message that must be logged, or nullptr for none
    } cases[] = {
        {"1\n", 1, nullptr},
        {"-1", 1, nullptr},
        {"0\n", 0, nullptr},
        {"none", 0, nullptr},
        {"", 0, "manutil/manutil_is_usb_boot:"},
        {nullptr, 0, "manutil/manutil_is_usb_boot("},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(absent)");
        Scenario s;
        if (c.content)
            s.Kernel("zovi_dyn_module", c.content);
        else
            s.KernelAbsent("zovi_dyn_module");
        Appliance a(s);
        ASSERT_EQ(a.Run(Probe("UsbFlag")), 0);
        EXPECT_NE(a.Stdout().find("usb=" + std::to_string(c.usb)), std::string::npos) << a.Stdout();
        if (c.message)
            EXPECT_TRUE(a.Logged("err", c.message)) << a.SyslogText();
        else
            EXPECT_TRUE(a.Syslog().empty()) << a.SyslogText();
    }
}

} // namespace
