#include "sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "devices.h"
#include "hwdriver/hw_driver.h"
#include "ioctl_supervisor.h"
#include "kernelfs/counter_file.h"
#include "logd/syslog_listener.h"
#include "mtdfs/flash_image.h"
#include "mtdfs/mtdfs.h"
#include "serial/serial_line.h"
#include "syscall405.h"
#include "util.h"

namespace sim {
namespace {

// Where the stand-ins record their calls inside; copied to <work>/calls.log at the end.
constexpr const char *kCallsLog = "/run/sim/calls.log";

// The flash emulator's image and event log in the work folder.
constexpr const char *kFlashImage = "flash.img";
constexpr const char *kFlashLog = "flash.log";

// The hardware driver's request log, and a serial line's byte log, in the work folder.
constexpr const char *kHwDriverLog = "zovibios.log";
std::string SerialLogName(const std::string &line)
{
    return "serial-" + line + ".log";
}

// Real kernel settings that programs read, bound back over the sandbox's own /proc/sys/kernel.
constexpr const char *kRealKernelFiles[] = {"ostype", "osrelease", "version", "hostname", "domainname",
                                            "pid_max", "ngroups_max", "cap_last_cap", "random"};

// What PID 1 holds for the sandbox's life.
struct Context {
    const LaunchOptions *options = nullptr;
    UniqueFd work;                       // the host work folder
    std::vector<UniqueFd> held;          // loop devices and volume fillers
    std::vector<BlockNode> nodes;        // block device nodes to make under /dev
    std::vector<UniqueFd> shareFds;      // host paths to bind at the same path
    std::vector<UniqueFd> fileFds;       // host files of the scenario, by index of paths
    UniqueFd standin;                    // the stand-in program
    UniqueFd syslogOut;                  // <work>/syslog
    std::vector<UniqueFd> fuseFds;       // one /dev/fuse connection per counter file
    std::optional<FlashEmulator> flash;  // the MTD devices, to attach under /dev
    std::optional<HwDriverNode> hwDriver;  // "/dev/zovibios", to attach under /dev
    std::vector<UniqueFd> serialLogs;    // <work>/serial-NAME.log, by index of the scenario's lines
    std::vector<SerialLine> serialLines; // their loggers
};

volatile sig_atomic_t gCommandPid = 0;
volatile sig_atomic_t gTimedOut = 0;
volatile sig_atomic_t gLauncherChild = 0;
volatile sig_atomic_t gLauncherSignal = 0;

void Check(bool ok, const std::string &what)
{
    if (!ok)
        Die(what, errno);
}

void Mount(const char *source, const std::string &target, const char *type, unsigned long flags,
           const std::string &data = "")
{
    Check(mount(source, target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) == 0,
          "cannot mount " + std::string(type ? type : source ? source : "") + " on " + target);
}

std::string Parent(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Removes whatever is at path (inside the sandbox) so that a fresh entry can take its place.
void Clear(const std::string &path)
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec)
        Die("cannot remove " + path + ": " + ec.message());
}

void WriteFileAt(const std::string &path, const std::string &content, mode_t mode)
{
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    Check(fd && WriteAll(fd.get(), content.data(), content.size()) && fchmod(fd.get(), mode) == 0,
          "cannot write " + path);
}

std::string DefaultVolumeDevice(const Volume &v)
{
    return v.device.empty() ? v.path.substr(v.path.rfind('/') + 1) : v.device;
}

// --- before pivot_root: everything that needs the host's paths --------------------------------

void MakeStage(Context &ctx, const std::string &stage)
{
    Mount("appliance-stage", stage, "tmpfs", 0, "mode=0700");
    // The images' folder is named after the work folder: the host's loop list
    // (/sys/block/loop*/loop/backing_file, losetup -a) then tells which run a loop belongs to.
    std::string images = stage + "/" + ctx.options->work.substr(ctx.options->work.rfind('/') + 1);
    for (std::string dir : {stage + "/upper", stage + "/overlay-work", stage + "/root", images})
        Check(mkdir(dir.c_str(), 0755) == 0, "cannot make the stage");

    // Devices of the scenario, and the block devices of ext4 volumes.
    std::vector<Device> devices = ctx.options->scenario.devices;
    for (const Volume &v : ctx.options->scenario.volumes) {
        if (v.fs != "ext4")
            continue;
        Device d;
        d.name = DefaultVolumeDevice(v);
        if (ctx.options->scenario.FindDevice(d.name))
            Die("volume " + v.path + ": device name " + d.name + " is taken; give device=NAME");
        d.size = v.size;
        d.fs = "ext4";
        d.reserved = v.reserved;
        devices.push_back(d);
    }
    ctx.nodes = PrepareDevices(devices, images, ctx.held);
}

void OpenHostInputs(Context &ctx)
{
    const LaunchOptions &o = *ctx.options;
    for (const std::string &share : o.shares) {
        // A read-only copy of the host's mount tree at share, attached inside after pivot_root
        // (a bind from the detached old root would be refused there).
        ctx.shareFds.emplace_back(open_tree(AT_FDCWD, share.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE));
        Check(bool(ctx.shareFds.back()), "cannot copy the mount of the shared path " + share);
        struct mount_attr attr;
        memset(&attr, 0, sizeof attr);
        attr.attr_set = MOUNT_ATTR_RDONLY;
        Check(mount_setattr(ctx.shareFds.back().get(), "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr) == 0,
              "cannot make the shared path read-only: " + share);
    }
    for (const PathEntry &e : o.scenario.paths) {
        ctx.fileFds.emplace_back();
        if (e.kind == PathEntry::Kind::File && !e.hostFile.empty()) {
            ctx.fileFds.back().reset(open(e.hostFile.c_str(), O_RDONLY | O_CLOEXEC));
            Check(bool(ctx.fileFds.back()), "cannot read " + e.hostFile);
        }
    }
    ctx.standin.reset(open(o.standin.c_str(), O_RDONLY | O_CLOEXEC));
    Check(bool(ctx.standin), "cannot read the stand-in program " + o.standin);
    for (const KernelFile &k : o.scenario.kernel) {
        if (!k.counter)
            continue;
        ctx.fuseFds.emplace_back(open("/dev/fuse", O_RDWR | O_CLOEXEC));
        Check(bool(ctx.fuseFds.back()), "cannot open /dev/fuse");
    }
    ctx.syslogOut.reset(openat(ctx.work.get(), "syslog", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
    Check(bool(ctx.syslogOut), "cannot create the system log file");
}

// Daemons that serve the appliance from outside its view (the flash emulator, the serial line,
// the hardware driver) start here, while the host's paths are still reachable: they keep their
// files in the work folder and expose their devices, attached inside after pivot_root.
void StartHostSideDaemons(Context &ctx, const std::string &stage)
{
    if (const std::optional<Flash> &flash = ctx.options->scenario.flash) {
        UniqueFd image(openat(ctx.work.get(), kFlashImage, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        UniqueFd log(openat(ctx.work.get(), kFlashLog, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
        Check(image && log, "cannot create the flash image and its event log");
        uint64_t size = PrepareFlashImage(*flash, image.get());
        UniqueFd fuse(open("/dev/fuse", O_RDWR | O_CLOEXEC));
        Check(bool(fuse), "cannot open /dev/fuse");
        ctx.flash = StartFlashEmulator(*flash, image.get(), size, log.get(), fuse.release(), stage + "/flash");
    }
    if (const std::optional<HwDriver> &driver = ctx.options->scenario.hwDriver) {
        UniqueFd log(openat(ctx.work.get(), kHwDriverLog, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
        UniqueFd fuse(open("/dev/fuse", O_RDWR | O_CLOEXEC));
        Check(log && fuse, "cannot create the hardware driver's log or open /dev/fuse");
        ctx.hwDriver = StartHwDriver(*driver, log.get(), fuse.release(), stage + "/zovibios");
    }
    // A serial line needs the appliance's own devpts: its logger starts inside, writing here.
    for (const std::string &line : ctx.options->scenario.serialLines) {
        ctx.serialLogs.emplace_back(openat(ctx.work.get(), SerialLogName(line).c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
        Check(bool(ctx.serialLogs.back()), "cannot create the log of the serial line " + line);
    }
}

void EnterRoot(const std::string &root)
{
    Check(chdir(root.c_str()) == 0, "cannot enter " + root);
    // The old root goes on top of the new one and is then detached: /proc/mounts shows only the
    // sandbox's own mounts, and the host's tree is out of reach but through held descriptors.
    Check(syscall(SYS_pivot_root, ".", ".") == 0, "pivot_root failed");
    Check(umount2(".", MNT_DETACH) == 0, "cannot detach the host's root");
    Check(chdir("/") == 0, "cannot enter /");
}

// --- after pivot_root: the appliance as the program sees it -----------------------------------

void MakeDev(Context &ctx)
{
    Mount("dev", "/dev", "tmpfs", MS_NOSUID, "mode=0755,size=1m");
    struct Node {
        const char *name;
        unsigned major, minor;
    };
    for (Node n : {Node{"null", 1, 3}, {"zero", 1, 5}, {"full", 1, 7}, {"random", 1, 8}, {"urandom", 1, 9},
                   {"tty", 5, 0}}) {
        std::string path = std::string("/dev/") + n.name;
        Check(mknod(path.c_str(), S_IFCHR | 0666, makedev(n.major, n.minor)) == 0 && chmod(path.c_str(), 0666) == 0,
              "cannot make " + path);
    }
    for (const BlockNode &b : ctx.nodes) {
        std::string path = "/dev/" + b.name;
        Check(mknod(path.c_str(), S_IFBLK | 0660, b.rdev) == 0, "cannot make " + path);
    }
    Check(mkdir("/dev/pts", 0755) == 0 && mkdir("/dev/shm", 01777) == 0,
          "cannot populate /dev");
    Mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620");
    Mount("shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    for (auto [link, target] : {std::pair{"/dev/ptmx", "pts/ptmx"}, {"/dev/fd", "/proc/self/fd"},
                                {"/dev/stdin", "/proc/self/fd/0"}, {"/dev/stdout", "/proc/self/fd/1"},
                                {"/dev/stderr", "/proc/self/fd/2"}})
        Check(symlink(target, link) == 0, std::string("cannot make ") + link);
}

void MakeKernelFiles(Context &ctx)
{
    std::vector<std::pair<std::string, UniqueFd>> real;
    for (const char *name : kRealKernelFiles) {
        std::string path = std::string("/proc/sys/kernel/") + name;
        UniqueFd fd(open(path.c_str(), O_PATH | O_CLOEXEC));
        if (fd)
            real.emplace_back(path, std::move(fd));
    }
    Mount("appliance-kernel", "/proc/sys/kernel", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0555,size=64k");

    std::vector<KernelFile> files = {{"zovi_dyn_module", "0\n", false}, {"zovi_install_flag", "0\n", false}};
    for (const KernelFile &k : ctx.options->scenario.kernel) {
        bool replaced = false;
        for (KernelFile &f : files)
            if (f.name == k.name)
                f = k, replaced = true;
        if (!replaced)
            files.push_back(k);
    }
    size_t counters = 0;
    for (const KernelFile &f : files) {
        if (!f.content)
            continue;
        std::string path = "/proc/sys/kernel/" + f.name;
        WriteFileAt(path, f.counter ? "" : *f.content, 0644);
        if (f.counter)
            StartCounterFile(path, std::stol(*f.content), ctx.fuseFds[counters++].release());
    }

    for (auto &[path, fd] : real) {
        struct stat st;
        Check(fstat(fd.get(), &st) == 0, "cannot stat " + path);
        if (S_ISDIR(st.st_mode))
            Check(mkdir(path.c_str(), 0555) == 0, "cannot make " + path);
        else
            WriteFileAt(path, "", 0444);
        Mount(("/proc/self/fd/" + std::to_string(fd.get())).c_str(), path, nullptr, MS_BIND);
    }
}

void BindShares(Context &ctx)
{
    const LaunchOptions &o = *ctx.options;
    for (size_t i = 0; i < o.shares.size(); i++) {
        const std::string &path = o.shares[i];
        struct stat st;
        Check(fstat(ctx.shareFds[i].get(), &st) == 0, "cannot stat " + path);
        if (S_ISDIR(st.st_mode)) {
            Check(MakeDirs(path), "cannot make " + path);
        } else {
            Check(MakeDirs(Parent(path)), "cannot make " + Parent(path));
            if (access(path.c_str(), F_OK) != 0)
                WriteFileAt(path, "", 0644);
        }
        Check(move_mount(ctx.shareFds[i].get(), "", AT_FDCWD, path.c_str(), MOVE_MOUNT_F_EMPTY_PATH) == 0,
              "cannot attach the shared path " + path);
        ctx.shareFds[i].reset();
    }
}

std::string FsOfNode(const Context &ctx, const std::string &name)
{
    for (const BlockNode &b : ctx.nodes)
        if (b.name == name)
            return b.fs;
    return "none";
}

// Takes space away from the file system at dir until statvfs shows free bytes available, with
// an unnamed file held open read-only (so that the volume can still be made read-only).
void TakeSpace(Context &ctx, const std::string &dir, uint64_t free)
{
    UniqueFd writer;
    off_t size = 0;
    for (int round = 0; round < 8; round++) {
        struct statvfs sv;
        Check(statvfs(dir.c_str(), &sv) == 0, "cannot statvfs " + dir);
        uint64_t avail = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
        if (avail <= free + sv.f_frsize - 1)
            break;
        if (!writer) {
            writer.reset(open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
            Check(bool(writer), "cannot fill " + dir);
        }
        off_t more = static_cast<off_t>((avail - free) / sv.f_frsize * sv.f_frsize);
        Check(fallocate(writer.get(), 0, size, more) == 0, "cannot fill " + dir);
        size += more;
    }
    if (writer) {
        ctx.held.emplace_back(open(("/proc/self/fd/" + std::to_string(writer.get())).c_str(), O_RDONLY | O_CLOEXEC));
        Check(bool(ctx.held.back()), "cannot hold the filler of " + dir);
    }
}

void MakeVolumesAndMounts(Context &ctx)
{
    const Scenario &s = ctx.options->scenario;
    for (const MountEntry &m : s.mounts) {
        std::string type = m.type.empty() ? FsOfNode(ctx, m.device.substr(5)) : m.type;
        if (type == "none")
            Die("mount of " + m.device + ": it holds no file system");
        Check(MakeDirs(m.dir), "cannot make " + m.dir);
        Mount(m.device.c_str(), m.dir, type.c_str(), m.readOnly ? MS_RDONLY : 0);
    }
    for (const Volume &v : s.volumes) {
        Check(MakeDirs(v.path), "cannot make " + v.path);
        if (v.fs == "ext4") {
            std::string node = "/dev/" + DefaultVolumeDevice(v);
            Mount(node.c_str(), v.path, "ext4", 0);
        } else {
            std::string name = v.path.substr(v.path.rfind('/') + 1);
            Mount(name.c_str(), v.path, "tmpfs", 0, "mode=0755,size=" + std::to_string(v.size));
        }
        if (v.free)
            TakeSpace(ctx, v.path, *v.free);
        if (v.readOnly)
            Mount(nullptr, v.path, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY);
    }
}

void InstallStandins(Context &ctx)
{
    const char *first = "/usr/bin/cksum";
    Clear(first);
    UniqueFd out(open(first, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
    Check(out && CopySparse(ctx.standin.get(), out.get()) && fchmod(out.get(), 0755) == 0,
          std::string("cannot install ") + first);
    for (const char *path : {"/sbin/sfdisk", "/sbin/poweroff", "/sbin/reboot", "/sbin/halt"}) {
        Clear(path);
        Check(link(first, path) == 0, std::string("cannot install ") + path);
    }
    Check(MakeDirs("/run/sim"), "cannot make /run/sim");
}

void MakePaths(Context &ctx)
{
    const Scenario &s = ctx.options->scenario;
    for (size_t i = 0; i < s.paths.size(); i++) {
        const PathEntry &e = s.paths[i];
        if (e.kind == PathEntry::Kind::Remove) {
            Clear(e.path);
            continue;
        }
        if (e.kind == PathEntry::Kind::Dir) {
            Check(MakeDirs(e.path, e.mode) && chmod(e.path.c_str(), e.mode) == 0, "cannot make " + e.path);
            continue;
        }
        Check(MakeDirs(Parent(e.path)), "cannot make " + Parent(e.path));
        Clear(e.path);
        if (e.kind == PathEntry::Kind::Symlink) {
            Check(symlink(e.content.c_str(), e.path.c_str()) == 0, "cannot make " + e.path);
        } else if (ctx.fileFds[i]) {
            UniqueFd out(open(e.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, e.mode));
            Check(out && CopySparse(ctx.fileFds[i].get(), out.get()) && fchmod(out.get(), e.mode) == 0,
                  "cannot write " + e.path);
            ctx.fileFds[i].reset();
        } else {
            WriteFileAt(e.path, e.content, e.mode);
        }
    }
}

// --- the end of the run: results out to the work folder ---------------------------------------

bool CopyOut(const std::string &from, int toDir, const std::string &name);

bool CopyTreeOut(const std::string &from, int toDir, const std::string &name, const struct stat &st)
{
    if (mkdirat(toDir, name.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST)
        return false;
    UniqueFd sub(openat(toDir, name.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    if (!sub)
        return false;
    std::error_code ec;
    bool ok = true;
    for (const auto &entry : std::filesystem::directory_iterator(from, ec))
        ok = CopyOut(entry.path().string(), sub.get(), entry.path().filename().string()) && ok;
    return ok && !ec;
}

// Copies the file, device contents, link or tree at from (inside) to toDir/name (outside).
bool CopyOut(const std::string &from, int toDir, const std::string &name)
{
    struct stat st;
    if (lstat(from.c_str(), &st) != 0)
        return errno == ENOENT;
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(from, ec).string();
        return !ec && symlinkat(target.c_str(), toDir, name.c_str()) == 0;
    }
    if (S_ISDIR(st.st_mode))
        return CopyTreeOut(from, toDir, name, st);
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
        return true;
    UniqueFd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd out(openat(toDir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
    if (!in || !out)
        return false;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        if (!WriteAll(out.get(), buf, static_cast<size_t>(n)))
            return false;
    }
    if (S_ISREG(st.st_mode)) {
        (void)!fchown(out.get(), st.st_uid, st.st_gid);
        (void)!fchmod(out.get(), st.st_mode & 07777);
    }
    return true;
}

void Collect(Context &ctx)
{
    std::string calls;
    if (ReadWhole(AT_FDCWD, kCallsLog, calls)) {
        UniqueFd fd(openat(ctx.work.get(), "calls.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (fd)
            WriteAll(fd.get(), calls.data(), calls.size());
    }
    if (ctx.options->collect.empty())
        return;
    if (mkdirat(ctx.work.get(), "collect", 0755) != 0 && errno != EEXIST)
        return;
    for (const std::string &path : ctx.options->collect) {
        // <work>/collect mirrors the sandbox's tree: /tmp/a is <work>/collect/tmp/a.
        UniqueFd dir(openat(ctx.work.get(), "collect", O_DIRECTORY | O_RDONLY | O_CLOEXEC));
        std::string rest = path.substr(1);
        bool ok = bool(dir);
        for (size_t slash; ok && (slash = rest.find('/')) != std::string::npos; rest = rest.substr(slash + 1)) {
            std::string part = rest.substr(0, slash);
            if (part.empty())
                continue;
            if (mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
                ok = false;
            else
                dir.reset(openat(dir.get(), part.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
            ok = ok && bool(dir);
        }
        if (!ok || rest.empty() || !CopyOut(path, dir.get(), rest)) {
            std::string line = "appliance: cannot collect " + path + "\n";
            (void)!write(STDERR_FILENO, line.data(), line.size());
        }
    }
}

void WriteStatus(Context &ctx, const std::string &status)
{
    UniqueFd fd(openat(ctx.work.get(), "status", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd)
        WriteAll(fd.get(), status.data(), status.size());
}

void OnAlarm(int)
{
    gTimedOut = 1;
    if (gCommandPid > 0)
        kill(gCommandPid, SIGKILL);
}

// supervisorSocket: where the command's flash requests that FUSE cannot carry go (-1: none).
[[noreturn]] void ExecCommand(const LaunchOptions &o, int supervisorSocket)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGALRM, SIG_DFL);
    // Filters that stand behind the kernel for the command alone (such as the answer to the
    // appliance kernel's own system calls) are installed here, before exec, and inherited.
    AnswerSystemCall405(o.scenario.syscall405);
    if (supervisorSocket >= 0)
        HandFlashRequestsToSupervisor(supervisorSocket);
    if (chdir(o.cwd.c_str()) != 0)
        Die("cannot enter " + o.cwd + " inside", errno);
    std::vector<char *> argv;
    for (const std::string &a : o.command)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    std::string line = "appliance: cannot run " + o.command[0] + ": " + strerror(errno) + "\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
    _exit(127);
}

// PID 1 of the appliance: builds it, runs the command as its child, reaps every orphan, and
// collects the results. Its exit ends the namespaces and with them every mount, loop device,
// semaphore and process of the run.
[[noreturn]] void ApplianceInit(const LaunchOptions &o, int parentAlive)
{
    // The launcher's death (even by SIGKILL) kills PID 1, and the kernel then kills the rest.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        Die("cannot bind the sandbox to the launcher's life", errno);
    struct pollfd p = {parentAlive, POLLIN, 0};
    if (poll(&p, 1, 0) != 0)
        _exit(kSetupFailed);

    Context ctx;
    ctx.options = &o;
    Check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "cannot make the mounts private");
    Check(sethostname(o.scenario.hostname.data(), o.scenario.hostname.size()) == 0, "cannot set the host name");
    ctx.work.reset(open(o.work.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    Check(bool(ctx.work), "cannot open the work folder " + o.work);

    std::string stage = o.work + "/.stage";
    MakeStage(ctx, stage);
    OpenHostInputs(ctx);
    Mount("appliance", stage + "/root", "overlay", 0,
          "lowerdir=/,upperdir=" + stage + "/upper,workdir=" + stage + "/overlay-work,redirect_dir=on");
    StartHostSideDaemons(ctx, stage);
    EnterRoot(stage + "/root");

    Mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
    Mount("tmp", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    Mount("run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    Check(MakeDirs("/var/log"), "cannot make /var/log");
    Mount("log", "/var/log", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    Check(mkdir("/run/lock", 01777) == 0 && chmod("/run/lock", 01777) == 0, "cannot make /run/lock");
    MakeDev(ctx);
    if (ctx.flash)
        AttachFlashDevices(*ctx.flash);
    if (ctx.hwDriver)
        AttachHwDriver(*ctx.hwDriver);
    BindShares(ctx);
    MakeKernelFiles(ctx);
    MakeVolumesAndMounts(ctx);
    InstallStandins(ctx);
    MakePaths(ctx);

    for (size_t i = 0; i < o.scenario.serialLines.size(); i++) {
        ctx.serialLines.push_back(StartSerialLine(o.scenario.serialLines[i], ctx.serialLogs[i].get()));
        ctx.serialLogs[i].reset();
    }

    // The supervisor of the fixed-layout flash requests, only for a flash with devices; it starts
    // before the system log's listener so that it holds none of its descriptors.
    UniqueFd toSupervisor;
    if (ctx.flash && !ctx.flash->devices.empty()) {
        struct stat st;
        int pair[2];
        Check(stat(ctx.flash->devices.front().first.c_str(), &st) == 0, "cannot find the flash devices");
        Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "cannot make a socket pair");
        toSupervisor.reset(pair[1]);
        StartIoctlSupervisor(UniqueFd(pair[0]), st.st_dev);
    }

    SyslogListener logd = StartSyslogListener("/dev/log", ctx.syslogOut.get());

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnAlarm;
    sigaction(SIGALRM, &sa, nullptr);
    pid_t command = fork();
    if (command < 0)
        Die("cannot start the command", errno);
    if (command == 0)
        ExecCommand(o, toSupervisor ? toSupervisor.get() : -1);
    toSupervisor.reset();
    gCommandPid = command;
    if (o.timeout)
        alarm(o.timeout);

    int status = 0;
    for (;;) {
        int st = 0;
        pid_t pid = waitpid(-1, &st, 0);
        if (pid == command) {
            status = st;
            break;
        }
        if (pid < 0 && errno != EINTR)
            Die("lost the command", errno);
    }
    alarm(0);

    close(logd.stop);  // the listener writes what is still queued, then ends
    WaitProgram(logd.pid);
    for (SerialLine &line : ctx.serialLines)
        StopSerialLine(line);
    Collect(ctx);
    int code;
    if (gTimedOut) {
        WriteStatus(ctx, "timeout\n");
        code = 124;
    } else if (WIFSIGNALED(status)) {
        WriteStatus(ctx, "signal " + std::to_string(WTERMSIG(status)) + "\n");
        code = 128 + WTERMSIG(status);
    } else {
        WriteStatus(ctx, "exit " + std::to_string(WEXITSTATUS(status)) + "\n");
        code = WEXITSTATUS(status);
    }
    _exit(code);
}

void OnLauncherSignal(int sig)
{
    gLauncherSignal = sig;
    if (gLauncherChild > 0)
        kill(gLauncherChild, SIGKILL);
}

} // namespace

int RunAppliance(const LaunchOptions &o)
{
    std::string stage = o.work + "/.stage";
    if (mkdir(stage.c_str(), 0700) != 0 && errno != EEXIST)
        Die("cannot make " + stage, errno);
    for (const char *old : {"status", "syslog", "calls.log", kFlashImage, kFlashLog, kHwDriverLog})
        unlink((o.work + "/" + old).c_str());
    for (const std::string &line : o.scenario.serialLines)
        unlink((o.work + "/" + SerialLogName(line)).c_str());
    int alive[2];
    if (pipe2(alive, O_CLOEXEC) != 0)
        Die("cannot make a pipe", errno);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnLauncherSignal;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(sig, &sa, nullptr);

    fflush(nullptr);
    // Like fork, with the child in new namespaces, where it is PID 1.
    long pid = syscall(SYS_clone, CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWUTS | SIGCHLD, nullptr,
                       nullptr, nullptr, nullptr);
    if (pid < 0)
        Die("cannot make the namespaces", errno);
    if (pid == 0) {
        close(alive[1]);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            signal(sig, SIG_DFL);
        ApplianceInit(o, alive[0]);
    }
    close(alive[0]);
    gLauncherChild = static_cast<pid_t>(pid);
    if (gLauncherSignal)
        kill(static_cast<pid_t>(pid), SIGKILL);

    int status = 0;
    while (waitpid(static_cast<pid_t>(pid), &status, 0) < 0)
        if (errno != EINTR)
            Die("lost the sandbox", errno);
    close(alive[1]);
    rmdir(stage.c_str());
    if (gLauncherSignal)
        return 128 + gLauncherSignal;
    if (WIFSIGNALED(status)) {
        std::string line = "appliance: the sandbox was killed by signal " + std::to_string(WTERMSIG(status)) + "\n";
        (void)!write(STDERR_FILENO, line.data(), line.size());
        return kSetupFailed;
    }
    return WEXITSTATUS(status);
}

} // namespace sim
