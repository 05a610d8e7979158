// The boot medium and the boot-device lock in the appliance: a real ext2 boot device, the
// System V semaphore of the appliance's IPC namespace and the kernel's reference count.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/fuse_serve.h"
#include "support/appliance.h"
#include "support/progress_trace.h"
#include "support/update_patch.h"
#include "vorlc/boot.h"
#include "vorlc/proc.h"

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

bool OtherMounted()
{
    return Slurp("/proc/mounts").find(" /tmp/other ") != std::string::npos;
}

// Rewrites the holder record through a new file, as root would: text is the new content.
void RewriteRecord(const std::string &text)
{
    std::ofstream(BOOT_MOUNT_HOLDER ".new") << text;
    rename(BOOT_MOUNT_HOLDER ".new", BOOT_MOUNT_HOLDER);
}

// Spoils the holder record that a killed holder left ("PID START MAJOR:MINOR MOUNT"), so that it
// proves nothing any more: a link to it, a FIFO, a garbled text, another device, a record as an
// older library wrote it (without the mount's id), a file of another user or one that others can
// write, a second name of the file, a holder that lives (this process), or no record at all.
void SpoilRecord(const std::string &how)
{
    std::string record = Slurp(BOOT_MOUNT_HOLDER);
    std::istringstream words(record);
    std::string pid, start, device, mountId;
    words >> pid >> start >> device >> mountId;
    if (how == "link") {
        rename(BOOT_MOUNT_HOLDER, "/run/real.holder");
        (void)!symlink("/run/real.holder", BOOT_MOUNT_HOLDER);
    } else if (how == "fifo") {
        unlink(BOOT_MOUNT_HOLDER);
        mkfifo(BOOT_MOUNT_HOLDER, 0644);
    } else if (how == "garbled")
        RewriteRecord(record + "1 2 3:4\n");
    else if (how == "device")
        RewriteRecord(pid + " " + start + " 1:3 " + mountId + "\n");
    else if (how == "old")
        RewriteRecord(pid + " " + start + " " + device + "\n");
    else if (how == "user")
        (void)!chown(BOOT_MOUNT_HOLDER, 65534, 65534);
    else if (how == "writable")
        chmod(BOOT_MOUNT_HOLDER, 0666);
    else if (how == "hardlink")
        (void)!link(BOOT_MOUNT_HOLDER, "/run/second.holder");
    else if (how == "alive" || how == "reused") {
        // This process's id with its own start time, or with a later one: a process that took the
        // id of the ended holder.
        std::string stat = Slurp("/proc/self/stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 22 && fields >> field; ++i) {
        }
        unsigned long long start = std::stoull(field);
        if (how == "reused")
            --start;
        RewriteRecord(std::to_string(getpid()) + " " + std::to_string(start) + " " + device + " " + mountId + "\n");
    } else if (how == "absent")
        unlink(BOOT_MOUNT_HOLDER);
}

// As on a kernel that gives no mount an id of its own (before 6.8): statx fails with ENOSYS in this
// process and its children, and the C library answers from fstatat, without a mount id. Entirely
// (a kernel without statx, before 4.11, and a C library that answers ENOSYS as well): that
// fstatat, which the library's statx alone makes with these flags, fails with ENOSYS too. (Under
// qemu-arm, which refuses the filter, statx gives every mount the id 0 anyway.)
void StatxRefused(bool entirely)
{
#ifdef __NR_newfstatat
    constexpr unsigned int kFstatat = __NR_newfstatat;
#else
    constexpr unsigned int kFstatat = __NR_fstatat64;
#endif
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_statx, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kFstatat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[3])),  // the flags' low word
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, entirely ? AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT : ~0u, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
        syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program);
}

// Starts a process of its own that does what work does and then waits to be killed. Returns its
// id once work succeeded; -1 (the process ended again) when it failed.
pid_t StartHelper(const std::function<bool()> &work)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    fflush(stdout);
    pid_t helper = fork();
    if (helper == 0) {
        (void)!write(ready[1], work() ? "y" : "n", 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char done = 'n';
    (void)!read(ready[0], &done, 1);
    close(ready[0]);
    if (done == 'y')
        return helper;
    if (helper > 0) {
        kill(helper, SIGKILL);
        waitpid(helper, nullptr, 0);
    }
    return -1;
}

// A process of its own that works in the file system of "/tmp/bootmnt" until it is killed: its
// working directory there ("cwd"), a file open there ("file"), its root there ("root"), a file there
// mapped ("map"), its working directory on a second mount of the device ("bind"), or on its own
// copy of the mount in a mount namespace of its own ("ns").
pid_t StartUser(const std::string &how)
{
    return StartHelper([&how] {
        if (how == "cwd")
            return chdir("/tmp/bootmnt") == 0;
        if (how == "file")
            return open("/tmp/bootmnt", O_RDONLY | O_DIRECTORY) >= 0;
        if (how == "root")
            return chroot("/tmp/bootmnt") == 0;
        if (how == "map") {
            std::ofstream("/tmp/bootmnt/mapped") << "mapped";
            int fd = open("/tmp/bootmnt/mapped", O_RDONLY);
            return fd >= 0 && mmap(nullptr, 6, PROT_READ, MAP_SHARED, fd, 0) != MAP_FAILED && close(fd) == 0;
        }
        if (how == "bind")
            return mkdir("/tmp/busybind", 0755) == 0 &&
                   mount("/tmp/bootmnt", "/tmp/busybind", nullptr, MS_BIND, nullptr) == 0 &&
                   chdir("/tmp/busybind") == 0;
        return how == "ns" && unshare(CLONE_NEWNS) == 0 &&
               mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 && chdir("/tmp/bootmnt") == 0;
    });
}

// A file system whose daemon stops answering, as a FUSE daemon that is stopped or a network share
// whose server is gone: "/tmp/stopped", a directory with one empty file "file", served by a
// daemon of its own that gives its attributes for no time at all, so that every look at them asks
// it anew.
void StoppedFsGetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *)
{
    struct stat st = {};
    st.st_ino = ino;
    st.st_mode = ino == FUSE_ROOT_ID ? S_IFDIR | 0755 : S_IFREG | 0644;
    st.st_nlink = ino == FUSE_ROOT_ID ? 2 : 1;
    fuse_reply_attr(req, &st, 0);
}

void StoppedFsLookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    if (parent != FUSE_ROOT_ID || strcmp(name, "file") != 0)
        return (void)fuse_reply_err(req, ENOENT);
    fuse_entry_param entry = {};
    entry.ino = 2;
    entry.attr.st_ino = 2;
    entry.attr.st_mode = S_IFREG | 0644;
    entry.attr.st_nlink = 1;
    fuse_reply_entry(req, &entry);
}

void StoppedFsOpen(fuse_req_t req, fuse_ino_t, fuse_file_info *fi)
{
    fuse_reply_open(req, fi);
}

// Mounts that file system and starts its daemon (its id in daemon), then a process of its own
// with "file" open there or its working directory there ("cwd"), and stops the daemon. Returns
// that process's id; -1 when it cannot be set up.
pid_t StartStoppedFs(const std::string &how, pid_t &daemon)
{
    mknod("/dev/fuse", S_IFCHR | 0666, makedev(10, 229));
    mkdir("/tmp/stopped", 0755);
    int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    std::string options = "fd=" + std::to_string(fuse) + ",rootmode=40755,user_id=0,group_id=0";
    if (fuse < 0 || mount("stopped", "/tmp/stopped", "fuse.stopped", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        return -1;
    fflush(stdout);
    daemon = fork();
    if (daemon < 0)
        return -1;
    if (daemon == 0) {
        fuse_lowlevel_ops ops = {};
        ops.getattr = StoppedFsGetAttr;
        ops.lookup = StoppedFsLookup;
        ops.open = StoppedFsOpen;
        ops.opendir = StoppedFsOpen;
        sim::ServeFuse("stopped", ops, nullptr, fuse);
    }
    close(fuse);
    pid_t user = StartHelper([&how] {
        return how == "cwd" ? chdir("/tmp/stopped") == 0 : open("/tmp/stopped/file", O_RDONLY) >= 0;
    });
    kill(daemon, SIGSTOP);
    waitpid(daemon, nullptr, WUNTRACED);
    usleep(50 * 1000);  // the attributes it gave have expired
    return user;
}

// The process of its own that "bindlater" starts.
std::atomic<pid_t> gLaterUser{-1};

// Runs the steps in args and prints what each saw, space-separated:
//   mount | umount | cycles (12 mounts and unmounts) | sem | count | mounted | usb | file:NAME |
//   excl (hold the device open exclusively) |
//   busy / free (a process of its own in "/tmp/bootmnt") | rotmp (a read-only "/tmp") |
//   childexit (a forked child exits) | stale (a child mounts and is killed) | exit |
//   spoil:HOW (SpoilRecord) | handmount / handmountro (mount(2) of the device on "/tmp/bootmnt",
//   read-write / read-only) | othermount (the device on "/tmp/other" too) |
//   linked ("/tmp/bootmnt" a link of another user to "/tmp/other", where the device is mounted) |
//   userdir ("/tmp/bootmnt" a directory of another user) | other (the device on "/tmp/other") |
//   unmade (the mount on "/tmp/bootmnt" unmounted by hand, and the directory removed) |
//   handumount (the mount on "/tmp/bootmnt" unmounted by hand, the directory kept) |
//   noid / nostatx (StatxRefused, not / entirely) | nostdin (standard input closed) |
//   blockrecord / unblockrecord (a directory in the holder record's place) |
//   remountlater (the mount on "/tmp/bootmnt" made again by hand while the next mount looks
//   whether the stale mount is in use) | busy:HOW (StartUser) |
//   bindlater (as remountlater, a second mount of the device made by hand and a process of its own
//   in it) |
//   stoppedfs:file / stoppedfs:cwd (a process of its own with a file open, or its working
//   directory, on a file system whose daemon is then stopped) |
//   nsmount (a process of its own keeps the mounts, that on "/tmp/bootmnt" among them, in a mount
//   namespace of its own) | fullrun (a full file system on "/run") |
//   filelimit / nofilelimit (files this process writes limited to 8 bytes, and no longer)
APPLIANCE_PROBE(BootSteps)
{
    int held = -1;
    std::vector<pid_t> helpers;  // processes of its own that work until the probe ends
    pid_t daemon = -1;           // the stopped file system's daemon
    rlimit files = {};
    for (const std::string &step : args) {
        if (step.rfind("spoil:", 0) == 0)
            SpoilRecord(step.substr(6));
        else if (step == "noid" || step == "nostatx")
            StatxRefused(step == "nostatx");
        else if (step == "nostdin")
            close(0);
        else if (step == "blockrecord")
            mkdir(BOOT_MOUNT_HOLDER, 0755);  // a directory where the record is to go
        else if (step == "unblockrecord")
            rmdir(BOOT_MOUNT_HOLDER);
        else if (step == "remountlater") {
            // Once this process has taken the lock (its next mount then looks at the stale mount),
            // the mount is unmounted and made again by hand, while that look goes on.
            std::thread([] {
                int semId = -1;
                while ((semId = semget(BOOT_SEM_KEY, 1, 0)) < 0 || semctl(semId, 0, GETVAL) != 0)
                    usleep(1000);
                usleep(500 * 1000);
                umount("/tmp/bootmnt");
                mount(BOOT_DEVICE_DEFAULT, "/tmp/bootmnt", "ext2", 0, nullptr);
            }).detach();
        } else if (step == "bindlater") {
            std::thread([] {
                int semId = -1;
                while ((semId = semget(BOOT_SEM_KEY, 1, 0)) < 0 || semctl(semId, 0, GETVAL) != 0)
                    usleep(1000);
                usleep(500 * 1000);
                gLaterUser = StartUser("bind");
            }).detach();
        } else if (step == "handmount" || step == "handmountro") {
            mkdir("/tmp/bootmnt", 0755);
            printf("%s=%d ", step.c_str(),
                   mount(BOOT_DEVICE_DEFAULT, "/tmp/bootmnt", "ext2", step == "handmountro" ? MS_RDONLY : 0, nullptr));
        } else if (step == "othermount") {
            mkdir("/tmp/other", 0755);
            printf("othermount=%d ", mount(BOOT_DEVICE_DEFAULT, "/tmp/other", "ext2", 0, nullptr));
        } else if (step == "linked") {
            mkdir("/tmp/other", 0755);
            printf("othermount=%d ", mount(BOOT_DEVICE_DEFAULT, "/tmp/other", "ext2", 0, nullptr));
            (void)!symlink("/tmp/other", "/tmp/bootmnt");
            (void)!lchown("/tmp/bootmnt", 65534, 65534);
        } else if (step == "userdir") {
            mkdir("/tmp/bootmnt", 0755);
            (void)!chown("/tmp/bootmnt", 65534, 65534);
        } else if (step == "unmade") {
            umount("/tmp/bootmnt");
            rmdir("/tmp/bootmnt");
        } else if (step == "handumount")
            umount("/tmp/bootmnt");
        else if (step == "other")
            printf("other=%s ", OtherMounted() ? "yes" : "no");
        else if (step.rfind("busy:", 0) == 0)
            helpers.push_back(StartUser(step.substr(5)));
        else if (step.rfind("stoppedfs:", 0) == 0) {
            helpers.push_back(StartStoppedFs(step.substr(10), daemon));
            printf("stoppedfs=%s ", helpers.back() > 0 ? "yes" : "no");
        } else if (step == "nsmount") {
            helpers.push_back(StartHelper([] {
                return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
            }));
            printf("nsmount=%s ", helpers.back() > 0 ? "yes" : "no");
        } else if (step == "fullrun") {
            // One page, filled.
            bool full = mount("run", "/run", "tmpfs", 0, "size=4k") == 0 &&
                        (std::ofstream("/run/filler") << std::string(4096, 'x')).flush().good();
            printf("fullrun=%s ", full ? "yes" : "no");
        } else if (step == "filelimit" || step == "nofilelimit") {
            signal(SIGXFSZ, SIG_IGN);
            if (step == "filelimit")
                getrlimit(RLIMIT_FSIZE, &files);
            rlimit limit = files;
            if (step == "filelimit")
                limit.rlim_cur = 8;
            setrlimit(RLIMIT_FSIZE, &limit);
        } else if (step == "mount")
            printf("mount=%d ", ZOVIBootMount());
        else if (step == "cycles") {
            int mounted = 0;
            for (int i = 0; i < 12; ++i)
                mounted += ZOVIBootMount() == 0 && ZOVIBootUmount() == 0;
            printf("cycles=%d ", mounted);
        } else if (step == "umount")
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
    if (daemon > 0) {
        kill(daemon, SIGKILL);
        waitpid(daemon, nullptr, 0);
    }
    helpers.push_back(gLaterUser);
    for (pid_t helper : helpers) {
        if (helper > 0) {
            kill(helper, SIGKILL);
            waitpid(helper, nullptr, 0);
        }
    }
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
        bool inUse;  // "still in use" logged
    } cases[] = {
        {"stale", true, {"stale", "sem", "count", "mount", "sem", "count", "file:zImage", "umount", "sem", "count", "mounted"},
         "sem=1 count=1 mount=0 sem=0 count=2 file:zImage=old kernel umount=0 sem=1 count=1 mounted=no \n", false},
        // The killed holder's id has gone to a later process meanwhile.
        {"stale, id reused", true, {"stale", "spoil:reused", "mount", "umount", "mounted"},
         "mount=0 umount=0 mounted=no \n", false},
        // Forked by a process that mounted and unmounted many times before, also where it could
        // not record itself as the holder.
        {"stale after many mounts", true, {"cycles", "stale", "mount", "umount", "mounted"},
         "cycles=12 mount=0 umount=0 mounted=no \n", false},
        {"stale, its holder without standard input", true, {"nostdin", "stale", "mount", "umount", "mounted"},
         "mount=0 umount=0 mounted=no \n", false},
        {"stale after many mounts without a record", true,
         {"blockrecord", "cycles", "unblockrecord", "stale", "mount", "umount", "mounted"},
         "cycles=12 mount=0 umount=0 mounted=no \n", false},
        {"stale and busy", true, {"stale", "busy", "mount", "sem", "count", "mounted", "free", "mount", "umount", "mounted"},
         "mount=-1 sem=1 count=1 mounted=yes mount=0 umount=0 mounted=no \n", true},
        {"stale, no lock", false, {"stale", "mount", "sem", "mounted"}, "mount=-1 sem=1 mounted=yes \n", false},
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
        EXPECT_EQ(a.Logged("err", "the stale mount of /dev/zoviboot2 on /tmp/bootmnt is still in use"), c.inUse)
            << a.SyslogText();
        EXPECT_FALSE(a.Logged("err", "failed to record the holder of /tmp/bootmnt (errno:24)")) << a.SyslogText();
    }
}

// A process that still works in the killed holder's file system, whichever way and through
// whichever mount of the device, keeps the mount from being taken over.
TEST(BootLock, StaleMountThatAProcessStillUsesIsNotTakenOver)
{
    for (const char *how : {"cwd", "file", "root", "map", "bind", "ns"}) {
        SCOPED_TRACE(how);
        Scenario s;
        s.UsbBoot().KernelCounter("zovi_install_flag");
        Appliance a(s);
        EXPECT_EQ(Steps(a, {"stale", std::string("busy:") + how, "mount", "sem", "count", "mounted"}),
                  "mount=-1 sem=1 count=1 mounted=yes \n");
        EXPECT_FALSE(a.Logged("err", "taking over")) << a.SyslogText();
    }
}

// A file open, or a working directory, on a file system that does not answer (its daemon stopped)
// holds up neither the take-over nor the processes that wait for the lock behind it: the look at
// every process learns the device of each file without asking the file's own file system.
TEST(BootLock, TakeOverNeverWaitsForAFileSystemThatDoesNotAnswer)
{
    for (const char *how : {"stoppedfs:file", "stoppedfs:cwd"}) {
        SCOPED_TRACE(how);
        Scenario s;
        s.UsbBoot({{"zImage", "old kernel"}});
        Appliance a(s);
        a.Timeout(30);  // a look that waits for the stopped daemon never returns
        EXPECT_EQ(Steps(a, {"stale", how, "mount", "sem", "file:zImage", "umount", "sem", "mounted"}),
                  "stoppedfs=yes mount=0 sem=0 file:zImage=old kernel umount=0 sem=1 mounted=no \n");
        EXPECT_TRUE(a.Logged("err", "taking over the stale mount of /dev/zoviboot2 on /tmp/bootmnt")) << a.SyslogText();
    }
}

// The record that a killed holder left is evidence to check: spoilt in any way, it proves nothing,
// and the mount stays, busy, with the lock given back. Also a mount made by hand is never taken
// over while the process that made it lives on: with no record, or with the record of a killed
// holder whose own mount went away before.
TEST(BootLock, MountWithoutProofOfAnEndedHolderIsNeverTakenOver)
{
    struct Case {
        std::vector<std::string> steps;
        const char *seen;
        bool takenOver;
    } cases[] = {
        {{"handmount", "mount", "sem", "mounted", "umount", "mounted"},
         "handmount=0 mount=-1 sem=1 mounted=yes umount=0 mounted=yes \n", false},
        // The record outlives the holder's mount, unmounted by hand: a mount made by hand then is
        // not the one it names.
        {{"stale", "unmade", "handmount", "mount", "sem", "mounted", "umount", "mounted"},
         "handmount=0 mount=-1 sem=1 mounted=yes umount=0 mounted=yes \n", false},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    for (const char *how : {"link", "fifo", "garbled", "device", "old", "user", "writable", "hardlink", "alive", "absent"})
        all.push_back({{"stale", std::string("spoil:") + how, "mount", "sem", "mounted", "umount", "mounted"},
                       "mount=-1 sem=1 mounted=yes umount=0 mounted=yes \n", false});
    for (const Case &c : all) {
        SCOPED_TRACE(Joined(c.steps));
        Scenario s;
        s.UsbBoot({{"zImage", "old kernel"}});
        Appliance a(s);
        a.Timeout(30);  // a FIFO opened to wait for a writer would never return
        EXPECT_EQ(Steps(a, c.steps), c.seen);
        EXPECT_EQ(a.Logged("err", "taking over the stale mount"), c.takenOver) << a.SyslogText();
    }
}

// Where the kernel gives no mount an id of its own, or has no statx at all, the record names the
// holder's mount by the ext2 mount count and time that its read-write mount left on the device: a
// killed holder's mount is taken over; a mount made by hand after it went away is not, whether
// read-write (the count has moved on), read-only (it has not, but a read-only mount is never the
// holder's) or sharing the file system that another mount of the device kept (it has not either),
// here or in another mount namespace.
TEST(BootLock, WithoutUniqueMountIdsTheExt2MountCountNamesTheHoldersMount)
{
    struct Case {
        const char *name;
        std::vector<std::string> steps;
        const char *seen;
        bool takenOver;
    } cases[] = {
        {"killed holder", {"stale", "mount", "sem", "mounted", "umount", "mounted"},
         "mount=0 sem=0 mounted=yes umount=0 mounted=no \n", true},
        {"read-write hand mount", {"stale", "unmade", "handmount", "mount", "sem", "mounted", "umount", "mounted"},
         "handmount=0 mount=-1 sem=1 mounted=yes umount=0 mounted=yes \n", false},
        {"read-only hand mount", {"stale", "unmade", "handmountro", "mount", "sem", "mounted", "umount", "mounted"},
         "handmountro=0 mount=-1 sem=1 mounted=yes umount=0 mounted=yes \n", false},
        {"hand mount beside another", {"stale", "othermount", "unmade", "handmount", "mount", "sem", "mounted"},
         "othermount=0 handmount=0 mount=-1 sem=1 mounted=yes \n", false},
        {"hand mount while another namespace keeps the device",
         {"stale", "nsmount", "handumount", "handmount", "mount", "sem", "mounted"},
         "nsmount=yes handmount=0 mount=-1 sem=1 mounted=yes \n", false},
    };
    for (const char *kernel : {"noid", "nostatx"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(kernel) + ": " + c.name);
            Scenario s;
            s.UsbBoot({{"zImage", "old kernel"}});
            Appliance a(s);
            std::vector<std::string> steps = {kernel};
            steps.insert(steps.end(), c.steps.begin(), c.steps.end());
            EXPECT_EQ(Steps(a, steps), c.seen);
            EXPECT_EQ(a.Logged("err", "taking over the stale mount"), c.takenOver) << a.SyslogText();
            EXPECT_FALSE(a.Logged("err", "failed to record the holder")) << a.SyslogText();
        }
    }
}

// The holder's own mount, with another mount of the device beside it: its unique id names it all
// the same, and it is taken over; without the id it cannot be told from a later mount that shares
// the file system with the other, and it is left alone.
TEST(BootLock, UniqueMountIdNamesTheHoldersMountBesideAnotherOfTheDevice)
{
    struct Case {
        std::vector<std::string> steps;
        const char *seen;
        bool takenOver;
    } cases[] = {
        {{"stale", "othermount", "mount", "sem", "umount", "mounted", "other"},
         "othermount=0 mount=0 sem=0 umount=0 mounted=no other=yes \n", true},
        {{"noid", "stale", "othermount", "mount", "sem", "umount", "mounted", "other"},
         "othermount=0 mount=-1 sem=1 umount=0 mounted=yes other=yes \n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Joined(c.steps));
        Scenario s;
        s.UsbBoot();
        Appliance a(s);
        EXPECT_EQ(Steps(a, c.steps), c.seen);
        EXPECT_EQ(a.Logged("err", "taking over the stale mount"), c.takenOver) << a.SyslogText();
    }
}

// The probe's steps run under strace, which holds the probe up for three seconds as it begins its
// listing of a folder number `when` (counted from 1): the take-over's look at "/proc".
std::vector<std::string> HeldUpAtListing(int when, const std::vector<std::string> &steps)
{
    std::vector<std::string> argv = {"/usr/bin/strace", "-qq", "-o", "/dev/null", "-e", "signal=none", "-e",
                                     "trace=getdents64", "-e",
                                     "inject=getdents64:delay_enter=3000000:when=" + std::to_string(when)};
    for (const std::string &word : Probe("BootSteps", steps))
        argv.push_back(word);
    return argv;
}

// The holder's mount, unmounted and made again by hand while the take-over looks at every process
// (held up here by strace), is no longer the mount that the record names, by its unique id or by
// the ext2 mount count: it is left alone.
TEST(BootLock, MountMadeByHandWhileTheTakeOverLooksIsLeftAlone)
{
    if (!HaveStrace())
        GTEST_SKIP() << "no /usr/bin/strace to hold up the look at every process";
    for (std::vector<std::string> steps : {std::vector<std::string>{}, std::vector<std::string>{"noid"}}) {
        SCOPED_TRACE(Joined(steps));
        Scenario s;
        s.UsbBoot({{"zImage", "old kernel"}});
        Appliance a(s);
        a.Timeout(30);
        for (const char *step : {"stale", "remountlater", "mount", "sem", "mounted"})
            steps.push_back(step);
        std::vector<std::string> argv = HeldUpAtListing(1, steps);
        EXPECT_EQ(LastLine(a, argv), "mount=-1 sem=1 mounted=yes \n");
        EXPECT_FALSE(a.Logged("err", "taking over")) << a.SyslogText();
    }
}

// A second mount of the device made by hand, with a process working in it, while the take-over
// looks at every process (held up here by strace after it read the mount tables): the process is
// seen, and the mount is left alone.
TEST(BootLock, ProcessInAMountOfTheDeviceMadeWhileTheTakeOverLooksIsSeen)
{
    if (!HaveStrace())
        GTEST_SKIP() << "no /usr/bin/strace to hold up the look at every process";
    Scenario s;
    s.UsbBoot({{"zImage", "old kernel"}});
    Appliance a(s);
    a.Timeout(30);
    // The mount tables are read through the first two listings of "/proc"; the third starts the
    // look at the processes.
    std::vector<std::string> argv = HeldUpAtListing(3, {"stale", "bindlater", "mount", "sem", "mounted"});
    EXPECT_EQ(LastLine(a, argv), "mount=-1 sem=1 mounted=yes \n");
    EXPECT_TRUE(a.Logged("err", "the stale mount of /dev/zoviboot2 on /tmp/bootmnt is still in use")) << a.SyslogText();
    EXPECT_FALSE(a.Logged("err", "taking over")) << a.SyslogText();
}

// "/tmp/bootmnt" is never followed: a link there (to another mount of the device, which the
// take-over would unmount) and a directory of another user (which could become such a link at
// any moment) are refused, with the lock given back.
TEST(BootLock, MountPointThatIsNoDirectoryOfRootsIsRefused)
{
    struct Case {
        const char *name;
        std::vector<std::string> steps;
        const char *seen;
        bool refused;
    } cases[] = {
        {"link", {"linked", "mount", "sem", "umount", "other"}, "othermount=0 mount=-1 sem=1 umount=0 other=yes \n",
         true},
        {"directory of another user", {"userdir", "mount", "sem", "mounted"}, "mount=-1 sem=1 mounted=no \n", true},
        // Put there after the mount was made: the unmount does not follow it either.
        {"link after the mount", {"mount", "unmade", "linked", "umount", "sem", "other"},
         "mount=0 othermount=0 umount=0 sem=1 other=yes \n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        s.UsbBoot().KernelCounter("zovi_install_flag");
        Appliance a(s);
        EXPECT_EQ(Steps(a, c.steps), c.seen);
        EXPECT_EQ(a.Logged("err", "refusing /tmp/bootmnt: not a directory of root's"), c.refused) << a.SyslogText();
        EXPECT_FALSE(a.Logged("err", "taking over")) << a.SyslogText();
    }
}

// Takes CAP_IPC_OWNER out of this process's effective set: root then needs the semaphore set's
// own permissions like anyone.
bool DropIpcOwner()
{
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    data[CAP_IPC_OWNER / 32].effective &= ~(1u << (CAP_IPC_OWNER % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

// A caller that mounted the device without the lock (here: the semaphore set was closed to it)
// holds it all the same: a process that takes the lock leaves that mount alone, and the caller's
// files keep reaching the device. Prints what each of them saw.
APPLIANCE_PROBE(HolderWithoutTheLock)
{
    int semId = -1;
    if (!ZOVIBootSemGet(&semId))
        return 2;
    semid_ds perms = {};
    semctl(semId, 0, IPC_STAT, &perms);
    perms.sem_perm.mode = 0;
    semctl(semId, 0, IPC_SET, &perms);

    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0)
        return 2;
    pid_t first = fork();
    if (first == 0) {
        char c = DropIpcOwner() && ZOVIBootMount() == 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(go[0], &c, 1);  // the other process has tried to mount
        std::ofstream("/tmp/bootmnt/late") << "late file";
        ZOVIBootUmount();
        _exit(0);
    }
    char mounted = '?';
    (void)!read(ready[0], &mounted, 1);
    perms.sem_perm.mode = 0666;
    semctl(semId, 0, IPC_SET, &perms);
    printf("first mounted=%c sem=%s ", mounted, SemValue().c_str());
    int rc = ZOVIBootMount();
    printf("mount=%d sem=%s ", rc, SemValue().c_str());
    (void)!write(go[1], "x", 1);
    waitpid(first, nullptr, 0);
    if (rc == 0)
        ZOVIBootUmount();
    // Where the first process's late file went: onto the device, or into "/tmp".
    printf("mounted=%s tmp:late=%s ", BootMounted() ? "yes" : "no", Slurp("/tmp/bootmnt/late").c_str());
    mount(BOOT_DEVICE_DEFAULT, "/tmp/bootmnt", "ext2", 0, nullptr);
    printf("device:late=%s\n", Slurp("/tmp/bootmnt/late").c_str());
    umount("/tmp/bootmnt");
    return 0;
}

TEST(BootLock, MountOfACallerWithoutTheLockIsLeftToIt)
{
    Scenario s;
    s.UsbBoot().KernelCounter("zovi_install_flag");
    Appliance a(s);
    EXPECT_EQ(LastLine(a, Probe("HolderWithoutTheLock")),
              "first mounted=y sem=1 mount=-1 sem=1 mounted=no tmp:late=absent device:late=late file\n");
    EXPECT_TRUE(a.Logged("err", "Wait fail")) << a.SyslogText();
    EXPECT_FALSE(a.Logged("err", "taking over")) << a.SyslogText();
}

// A holder killed while a child it forked (working on, a program it started, or one the library
// forked with every descriptor from 3 up closed) still writes below "/tmp/bootmnt" between its
// files: the mount is not taken over while that child lives, and the child's files keep reaching
// the device. Prints what the next process saw.
APPLIANCE_PROBE(KilledHolderWithAWorkingChild)
{
    bool exec = args.at(0) == "exec";
    bool closeFds = args.at(0) == "closefds";
    int ready[2], go[2], done[2];
    if (pipe(ready) != 0 || pipe(go) != 0 || pipe(done) != 0)
        return 2;
    fflush(stdout);  // nothing buffered that the library's fork would write into the pipe
    pid_t holder = fork();
    if (holder == 0) {
        if (ZOVIBootMount() != 0)
            _exit(1);
        if (closeFds) {
            // The pipes reach that child as its standard input and output.
            dup2(go[0], 0);
            dup2(done[1], 1);
            if (VORLCProcForkEx(PROC_FORK_CLOSE_FDS) == 0) {
                char c;
                (void)!read(0, &c, 1);
                std::ofstream("/tmp/bootmnt/late") << "late";
                (void)!write(1, "done\n", 5);
                _exit(0);
            }
        } else if (fork() == 0) {
            if (exec) {
                dup2(go[0], 0);
                dup2(done[1], 1);
                execl("/bin/sh", "sh", "-c", "read x; printf late > /tmp/bootmnt/late; echo done", nullptr);
                _exit(127);
            }
            char c;
            (void)!read(go[0], &c, 1);
            std::ofstream("/tmp/bootmnt/late") << "late";
            (void)!write(done[1], "done\n", 5);
            _exit(0);
        }
        (void)!write(ready[1], "x", 1);
        pause();
    }
    char c;
    (void)!read(ready[0], &c, 1);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    int rc = ZOVIBootMount();
    printf("mount=%d sem=%s ", rc, SemValue().c_str());
    (void)!write(go[1], "\n", 1);
    (void)!read(done[0], &c, 1);  // the child has written its file
    if (rc == 0)
        ZOVIBootUmount();
    printf("mounted=%s file:late=%s\n", BootMounted() ? "yes" : "no", Slurp("/tmp/bootmnt/late").c_str());
    return 0;
}

TEST(BootLock, KilledHoldersMountIsNotTakenOverWhileAChildOfItLives)
{
    for (const char *child : {"fork", "exec", "closefds"}) {
        SCOPED_TRACE(child);
        Scenario s;
        s.UsbBoot().KernelCounter("zovi_install_flag");
        Appliance a(s);
        EXPECT_EQ(LastLine(a, Probe("KilledHolderWithAWorkingChild", {child})),
                  "mount=-1 sem=1 mounted=yes file:late=late\n")
            << a.Stdout();
        EXPECT_TRUE(a.Logged("err", "the stale mount of /dev/zoviboot2 on /tmp/bootmnt is still in use"))
            << a.SyslogText();
        EXPECT_FALSE(a.Logged("err", "taking over")) << a.SyslogText();
    }
}

// A holder record that cannot be written leaves the mount made, without a record, and the log
// names why: the full file system, or the short write (under a file-size limit).
void ExpectFailedHolderRecord(const std::vector<std::string> &steps, const char *seen, const char *logged)
{
    Scenario s;
    s.UsbBoot().KernelCounter("zovi_install_flag");
    Appliance a(s);
    EXPECT_EQ(Steps(a, steps), seen);
    EXPECT_TRUE(a.Logged("err", logged)) << a.SyslogText();
}

TEST(BootLock, FailedWriteOfTheHolderRecordLogsItsCause)
{
    ExpectFailedHolderRecord({"fullrun", "mount", "mounted", "umount", "mounted"},
                             "fullrun=yes mount=0 mounted=yes umount=0 mounted=no \n",
                             "failed to record the holder of /tmp/bootmnt (errno:28)");
}

TEST(BootLock, ShortWriteOfTheHolderRecordIsLoggedAsSuch)
{
    ExpectFailedHolderRecord({"filelimit", "mount", "nofilelimit", "mounted", "umount", "mounted"},
                             "mount=0 mounted=yes umount=0 mounted=no \n",
                             "failed to record the holder of /tmp/bootmnt (short write: 8 of ");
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
        if (kill) {
            // Many descriptors, so that its exit takes a while after the kernel gave its unit
            // back: the second process waits for it to end instead of taking it for alive.
            rlimit files = {};
            getrlimit(RLIMIT_NOFILE, &files);
            files.rlim_cur = files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &files);
            while (open("/dev/null", O_RDONLY) >= 0) {
            }
        }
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
