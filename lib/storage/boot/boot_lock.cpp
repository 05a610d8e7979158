// The boot-device lock: a System V semaphore shared by every process of the appliance, on a USB
// boot also the kernel's reference count of the boot device's users, and the mount on
// "/tmp/bootmnt". The boot device is shared with the installer and other tools, so it is held
// under the semaphore for as long as it is mounted.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "internal/bounded_format.h"
#include "internal/kept_descriptors.h"
#include "internal/line_reader.h"
#include "internal/module.h"
#include "internal/open_regular.h"
#include "internal/retry_io.h"
#include "internal/unique_fd.h"
#include "vorlc/boot.h"
#include "vorlc/proc.h"

VORLC_MODULE("boot/boot_lock");

namespace {

// What this process holds of the boot device, so that it gives back exactly that: a second
// unmount, or a release after a mount that went on without the lock, gives back nothing; and a
// second mount never waits for the unit it holds already.
struct Held {
    bool semaphore = false;  // one unit taken by our wait
    bool reference = false;  // the kernel's count raised by our "1"
    bool mounted = false;    // the device mounted on "/tmp/bootmnt" by us
    int holderRecord = -1;   // our holder record, open and locked while we hold the mount
    pid_t owner = 0;         // the process this record belongs to
};
Held gHeld;

// This process's record. A forked child inherits its parent's record with its memory, but none of
// what it names: the semaphore unit (and its undo) stays with the parent, and the mount and the
// reference are the parent's to give back. The child starts with nothing held, so it waits for the
// device like any other process and never unmounts or releases what its parent holds. It keeps
// the descriptor of its parent's holder record, on purpose, also across the library's own closing
// of descriptors (see WriteHolderRecord).
Held &Ours()
{
    if (gHeld.owner != getpid())
        gHeld = Held{.owner = getpid()};
    return gHeld;
}

// Writes the single byte "1" or "0" to the kernel's reference count; true when it was taken.
bool WriteReference(char byte, const char *szFailure)
{
    vorlc::UniqueFd fd(open(SZF_SYS_INSTALL_FLAG, O_RDWR | O_CLOEXEC));
    if (!fd) {
        VORLC_LOG_PAREN(LOG_ERR, "failed to open %s", SZF_SYS_INSTALL_FLAG);
        return false;
    }
    if (VORLCProcWrite(fd.get(), &byte, 1) != 1) {
        syslog(LOG_ERR, szFailure, kModule, __LINE__, SZF_SYS_INSTALL_FLAG);
        return false;
    }
    return true;
}

int SemOp(int semId, short delta)
{
    struct sembuf op = {0, delta, SEM_UNDO};
    int rc;
    do {
        rc = semop(semId, &op, 1);  // the wait has no time limit; a signal does not end it
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// The holder record: "PID START MAJOR:MINOR MOUNT\n", the process that mounted the device on
// "/tmp/bootmnt", its start time (clock ticks after boot, which tells it from a later process
// with the same id), the device mounted and what tells the holder's mount from a later one of the
// same device: "u" and the mount's unique id, "e" and the ext2 mounts of the device
// ("e<COUNT>.<TIME>") where the kernel gives no such id, or "-" where nothing does.
constexpr size_t kRecordMax = 96;

#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x4000U
#endif

// The mount that "/tmp/bootmnt" leads to: its device, and its id that the kernel never gives to
// a later mount; 0 where the kernel gives no such id (before 6.8). (The id of
// "/proc/self/mountinfo" is given again to the next mount once a mount is gone, so it cannot tell
// a mount made by hand after the holder's went away from the holder's own.)
struct MountOnPoint {
    dev_t dev = 0;
    unsigned long long id = 0;
};

// Where statx itself fails (before 4.11 the kernel has none, and a C library need not stand in
// for it), lstat still tells the device, so that a mount of it is seen all the same.
bool StatMountPoint(MountOnPoint &mount)
{
    struct statx stx;
    if (statx(AT_FDCWD, BOOT_MOUNT_POINT, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_MNT_ID_UNIQUE, &stx) == 0) {
        mount.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
        mount.id = (stx.stx_mask & STATX_MNT_ID_UNIQUE) ? stx.stx_mnt_id : 0;
        return true;
    }
    struct stat st;
    if (lstat(BOOT_MOUNT_POINT, &st) != 0)
        return false;
    mount.dev = st.st_dev;
    mount.id = 0;
    return true;
}

// The ext2 mounts of a device, from its superblock: the kernel raises the mount count and sets
// the time of the last mount whenever it mounts the file system read-write (afresh, or again
// read-write after read-only); a read-only mount changes neither.
struct Ext2Mounts {
    unsigned int count = 0;
    unsigned long long time = 0;
    bool operator==(const Ext2Mounts &) const = default;
};

// Reads them from szDevice, which must be the block device dev: false when it cannot be read or
// holds no ext2 file system. The kernel's own copy of the superblock is what a read of the device
// shows, also before it reaches the medium.
bool ReadExt2Mounts(const char *szDevice, dev_t dev, Ext2Mounts &mounts)
{
    constexpr off_t kSuperblock = 1024;
    constexpr size_t kTime = 44, kCount = 52, kMagic = 56;  // little-endian 32, 16, 16 bits
    vorlc::UniqueFd fd(open(szDevice, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != dev)
        return false;
    unsigned char sb[kMagic + 2];
    ssize_t n;
    do
        n = pread(fd.get(), sb, sizeof sb, kSuperblock);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof sb))
        return false;
    auto le = [&sb](size_t at, size_t bytes) {
        unsigned long long value = 0;
        for (size_t i = bytes; i-- > 0;)
            value = value << 8 | sb[at + i];
        return value;
    };
    if (le(kMagic, 2) != 0xEF53)
        return false;
    mounts.count = static_cast<unsigned int>(le(kCount, 2));
    mounts.time = le(kTime, 4);
    return true;
}

// The number of mounts of the file system dev in this process's mount namespace; -1 when they
// cannot be read.
int MountsOf(dev_t dev)
{
    vorlc::UniqueFile info(fopen("/proc/self/mountinfo", "re"));
    if (!info)
        return -1;
    int mounts = 0;
    // "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ...", the device numbers in decimal.
    vorlc::LineReader lines(info.get());
    while (const char *szLine = lines.Next()) {
        unsigned int lineMajor = 0, lineMinor = 0;
        if (sscanf(szLine, "%*s %*s %u:%u", &lineMajor, &lineMinor) == 2 && makedev(lineMajor, lineMinor) == dev)
            ++mounts;
    }
    return lines.failed() ? -1 : mounts;
}

// The mounts of a file system that the processes see, from every process's "/proc/PID/mountinfo"
// (its mount namespace, as far as its root reaches), which the kernel fills from its own records
// without asking any file system: their ids, and whether a mount namespace other than this
// process's holds one. A mount that no process's table lists (one detached lazily, one of a
// namespace without a process) is not among them.
struct DeviceMounts {
    static constexpr size_t kMax = 32;
    int ids[kMax] = {};
    size_t count = 0;
    bool elsewhere = false;

    bool Has(int id) const { return std::find(ids, ids + count, id) != ids + count; }
    bool Add(int id)
    {
        if (Has(id))
            return true;
        if (count == kMax)
            return false;
        ids[count++] = id;
        return true;
    }
    bool operator==(const DeviceMounts &other) const
    {
        return count == other.count && elsewhere == other.elsewhere &&
               std::all_of(ids, ids + count, [&other](int id) { return other.Has(id); });
    }
};

// The mount namespace of the process that szProc ("/proc/PID" or "/proc/self") names, as its link
// shows it ("mnt:[INODE]"): 1 read, 0 no such process any more, -1 unreadable.
int MountNamespace(const char *szProc, char (&szNamespace)[64])
{
    char szPath[48];
    if (!vorlc::FormatBounded(szPath, "%s/ns/mnt", szProc))
        return -1;
    ssize_t n = readlink(szPath, szNamespace, sizeof szNamespace - 1);
    if (n < 0)
        return errno == ENOENT || errno == ESRCH ? 0 : -1;
    if (static_cast<size_t>(n) == sizeof szNamespace - 1)
        return -1;
    szNamespace[n] = '\0';
    return 1;
}

// Reads the mounts of the file system dev from every process's mount table; false when a table
// or a process's namespace cannot be read, or when there are more mounts than it keeps. A process
// that has ended, or is ending (it has no namespace any more: "/proc/PID/mountinfo" gives EINVAL,
// and its files are closed already), is passed.
bool ReadDeviceMounts(dev_t dev, DeviceMounts &mounts)
{
    mounts = DeviceMounts{};
    char szOurs[64];
    vorlc::UniqueDir proc(opendir("/proc"));
    if (!proc || MountNamespace("/proc/self", szOurs) != 1)
        return false;
    while (const dirent *entry = readdir(proc.get())) {
        const char *szPid = entry->d_name;
        if (szPid[strspn(szPid, "0123456789")] != '\0' || !*szPid)
            continue;
        char szPath[48];
        if (!vorlc::FormatBounded(szPath, "/proc/%s/mountinfo", szPid))
            return false;
        vorlc::UniqueFile info(fopen(szPath, "re"));
        if (!info) {
            if (errno == ENOENT || errno == ESRCH || errno == EINVAL)
                continue;
            return false;
        }
        // "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ...", the device numbers in decimal.
        bool found = false;
        vorlc::LineReader lines(info.get());
        while (const char *szLine = lines.Next()) {
            int id = 0;
            unsigned int lineMajor = 0, lineMinor = 0;
            if (sscanf(szLine, "%d %*s %u:%u", &id, &lineMajor, &lineMinor) == 3 &&
                makedev(lineMajor, lineMinor) == dev) {
                if (!mounts.Add(id))
                    return false;
                found = true;
            }
        }
        if (lines.failed() && lines.error() != ESRCH && lines.error() != EINVAL)
            return false;
        if (!found)
            continue;
        char szTheirs[64];
        if (!vorlc::FormatBounded(szPath, "/proc/%s", szPid))
            return false;
        int known = MountNamespace(szPath, szTheirs);
        if (known < 0)
            return false;
        if (known == 1 && strcmp(szTheirs, szOurs) != 0)
            mounts.elsewhere = true;
    }
    return true;
}

// What the holder record names its mount by.
struct MountName {
    char kind = '-';  // 'u': the unique id; 'e': the ext2 mounts; '-': nothing
    unsigned long long id = 0;
    Ext2Mounts ext2;
};

// Whether mount, found on "/tmp/bootmnt" from szDevice, is the one that name names. By its unique
// id, it is that very mount. By the ext2 mounts, the device's file system has not been mounted
// read-write since the holder's mount; a later mount is then still not told apart when it is
// read-only, or when it shares the file system that another mount of the device kept mounted all
// along, here or in another mount namespace: so the mount must also be read-write, the device's
// only one here, and the device mounted in no other namespace.
bool NamesMount(const MountName &name, const MountOnPoint &mount, const char *szDevice)
{
    if (name.kind == 'u')
        return name.id != 0 && name.id == mount.id;
    Ext2Mounts now;
    struct statvfs fs;
    DeviceMounts everywhere;
    return name.kind == 'e' && ReadExt2Mounts(szDevice, mount.dev, now) && now == name.ext2 &&
           statvfs(BOOT_MOUNT_POINT, &fs) == 0 && (fs.f_flag & ST_RDONLY) == 0 && MountsOf(mount.dev) == 1 &&
           ReadDeviceMounts(mount.dev, everywhere) && !everywhere.elsewhere;
}

// What "/proc/PID/stat" tells of a process: its state letter, its kernel flags and its start time.
struct ProcessStat {
    char state = 0;
    unsigned long flags = 0;
    unsigned long long start = 0;
};

// Reads the stat of process pid: 1 read, 0 no such process, -1 unreadable.
int ReadProcessStat(pid_t pid, ProcessStat &stat)
{
    char szPath[32];
    if (!vorlc::FormatBounded(szPath, "/proc/%d/stat", static_cast<int>(pid)))
        return -1;
    vorlc::UniqueFd fd(open(szPath, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return errno == ENOENT || errno == ESRCH ? 0 : -1;
    char text[1024];
    ssize_t n = vorlc::ReadUninterrupted(fd.get(), text, sizeof text);
    if (n < 0 && errno == ESRCH)
        return 0;  // ended between the open and the read
    if (n <= 0 || static_cast<size_t>(n) == sizeof text)
        return -1;
    // The name in parentheses may hold anything, ")" and blanks included: the fields that follow
    // start after the last ")". From there: state (field 3), flags (9), start time (22).
    std::string_view line(text, static_cast<size_t>(n));
    size_t close = line.rfind(')');
    if (close == std::string_view::npos)
        return -1;
    line.remove_prefix(close + 1);
    std::string_view fields[20];
    for (std::string_view &field : fields) {
        size_t begin = line.find_first_not_of(' ');
        if (begin == std::string_view::npos)
            return -1;
        line.remove_prefix(begin);
        field = line.substr(0, line.find_first_of(" \n"));
        line.remove_prefix(field.size());
    }
    auto number = [](std::string_view text, auto &value) {
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        return ec == std::errc() && end == text.data() + text.size();
    };
    if (fields[0].size() != 1 || !number(fields[6], stat.flags) || !number(fields[19], stat.start))
        return -1;
    stat.state = fields[0][0];
    return 1;
}

enum class Life { Alive, Exiting, Gone };

// Whether the process pid that started at start still lives: gone when there is no such process,
// when the id belongs to a later process, or when it is a zombie; exiting when it is on its way
// out (it runs no code of its own any more, but its descriptors may still be open). What cannot
// be read counts as alive.
Life ProcessLife(pid_t pid, unsigned long long start)
{
    constexpr unsigned long kExiting = 0x4;  // PF_EXITING: the process is in its exit
    ProcessStat stat;
    int found = ReadProcessStat(pid, stat);
    if (found == 0 || (found == 1 && stat.start != start))
        return Life::Gone;
    if (found < 0)
        return Life::Alive;
    if (stat.state == 'Z' || stat.state == 'X' || stat.state == 'x')
        return Life::Gone;
    return (stat.flags & kExiting) ? Life::Exiting : Life::Alive;
}

// Records this process as the holder of mount, which it has just mounted from szDevice (as ext2,
// or else as vfat), named by its unique id, else by the ext2 mounts of the device, else by
// nothing: written beside the record and renamed over it, so that a reader sees a whole record or
// none. The record stays open here, locked, until the mount is given back. Its descriptor is
// inherited by every child, across exec and the library's own closing of descriptors too, on
// purpose: the lock stays taken while any of them lives, so that the mount is never taken over
// from a child that still works in it after this process ended. Without a record, a mount that
// this process leaves behind is never taken over; so a failure is logged and the mount kept.
void WriteHolderRecord(const MountOnPoint &mount, const char *szDevice, bool ext2)
{
    ProcessStat self;
    char szName[48] = "-";
    Ext2Mounts mounts;
    bool named = true;
    if (mount.id != 0)
        named = vorlc::FormatBounded(szName, "u%llu", mount.id);
    else if (ext2 && ReadExt2Mounts(szDevice, mount.dev, mounts))
        named = vorlc::FormatBounded(szName, "e%u.%llu", mounts.count, mounts.time);
    char text[kRecordMax];
    char szTemp[] = BOOT_MOUNT_HOLDER ".XXXXXX";
    if (!named || ReadProcessStat(getpid(), self) != 1 ||
        !vorlc::FormatBounded(text, "%d %llu %u:%u %s\n", static_cast<int>(getpid()), self.start, major(mount.dev),
                              minor(mount.dev), szName)) {
        VORLC_LOG_PAREN(LOG_ERR, "failed to record the holder of %s (errno:%d)", BOOT_MOUNT_POINT, EINVAL);
        return;
    }
    vorlc::UniqueFd out(mkostemp(szTemp, O_CLOEXEC));
    if (!out) {
        VORLC_LOG_PAREN(LOG_ERR, "failed to record the holder of %s (errno:%d)", BOOT_MOUNT_POINT, errno);
        return;
    }
    size_t length = strlen(text);
    // The log names what went wrong: the write's own errno (ENOSPC, say), or a short write, which
    // sets none.
    ssize_t n = vorlc::WriteUninterrupted(out.get(), text, length);
    if (n != static_cast<ssize_t>(length)) {
        if (n < 0)
            VORLC_LOG_PAREN(LOG_ERR, "failed to record the holder of %s (errno:%d)", BOOT_MOUNT_POINT, errno);
        else
            VORLC_LOG_PAREN(LOG_ERR, "failed to record the holder of %s (short write: %zd of %zu bytes)",
                            BOOT_MOUNT_POINT, n, length);
        unlink(szTemp);
        return;
    }
    vorlc::UniqueFd record;
    if (fchmod(out.get(), 0644) == 0 && out.close() == 0) {
        // Inherited by children: no O_CLOEXEC; and above the standard streams, which the set-up of
        // a child replaces.
        vorlc::UniqueFd opened(open(szTemp, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        record.reset(opened ? fcntl(opened.get(), F_DUPFD, 3) : -1);
    }
    if (!record || flock(record.get(), LOCK_EX | LOCK_NB) != 0 || !vorlc::KeepAcrossCloseAll(record.get()) ||
        rename(szTemp, BOOT_MOUNT_HOLDER) != 0) {
        VORLC_LOG_PAREN(LOG_ERR, "failed to record the holder of %s (errno:%d)", BOOT_MOUNT_POINT, errno);
        if (record)
            vorlc::ForgetKept(record.get());
        unlink(szTemp);
        return;
    }
    gHeld.holderRecord = record.release();
}

// Removes this process's record once its mount is gone (only when the name still holds the file
// it wrote) and closes it.
void DropHolderRecord()
{
    if (gHeld.holderRecord < 0)
        return;
    struct stat ours, named;
    if (fstat(gHeld.holderRecord, &ours) == 0 && lstat(BOOT_MOUNT_HOLDER, &named) == 0 && ours.st_dev == named.st_dev &&
        ours.st_ino == named.st_ino)
        unlink(BOOT_MOUNT_HOLDER);
    vorlc::ForgetKept(gHeld.holderRecord);
    close(gHeld.holderRecord);
    gHeld.holderRecord = -1;
}

enum class Holder { Unproven, InUse, Gone };

// Whether mount, on "/tmp/bootmnt" from szDevice, has lost its holder, from the holder record,
// which is evidence to check: only a regular file of root's that nobody else can write or link,
// whose text names a process, the mount's device and the mount itself (NamesMount), counts; what
// names the mount is given back in name. Gone when that process has ended and no process holds its
// record's lock any more (neither the process nor a child that inherited its descriptor); in use
// when a child still does. Anything else proves nothing: no record (a mount made by hand), a link,
// a FIFO, a garbled text, another device, another mount (one made by hand after the holder's went
// away), a record that names no mount ("-", or an older record of three fields, which cannot tell
// the holder's mount from a later one), a holder still alive.
Holder HolderOfMount(const MountOnPoint &mount, const char *szDevice, MountName &name)
{
    vorlc::UniqueFd fd(vorlc::OpenRegularForReading(BOOT_MOUNT_HOLDER));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        st.st_nlink != 1)
        return Holder::Unproven;
    char text[kRecordMax];
    ssize_t n = VORLCProcRead(fd.get(), text, sizeof text);
    if (n <= 0 || static_cast<size_t>(n) == sizeof text)
        return Holder::Unproven;
    const char *p = text, *end = text + n;
    int pid = 0;
    unsigned long long start = 0;
    unsigned int devMajor = 0, devMinor = 0;
    auto field = [&](auto &value, char separator) {
        auto [next, ec] = std::from_chars(p, end, value);
        if (ec != std::errc() || next == p || next == end || *next != separator)
            return false;
        p = next + 1;
        return true;
    };
    auto mountName = [&] {
        name.kind = p != end ? *p++ : '-';
        if (name.kind == 'u')
            return field(name.id, '\n');
        return name.kind == 'e' && field(name.ext2.count, '.') && field(name.ext2.time, '\n');
    };
    if (!field(pid, ' ') || !field(start, ' ') || !field(devMajor, ':') || !field(devMinor, ' ') || !mountName() ||
        p != end || pid <= 0 || makedev(devMajor, devMinor) != mount.dev || !NamesMount(name, mount, szDevice))
        return Holder::Unproven;

    // A holder killed while this process waited for the lock gives its unit back on its way
    // out, before its descriptors are closed: while its process is still there (exiting, or
    // not told apart from its start, as under an emulator), it is given a moment to end.
    Life life = ProcessLife(pid, start);
    bool unlocked = life == Life::Gone && flock(fd.get(), LOCK_SH | LOCK_NB) == 0;
    for (int i = 0; !unlocked && life != Life::Alive && (kill(pid, 0) == 0 || errno == EPERM) && i < 200; ++i) {
        struct timespec pause = {0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        life = ProcessLife(pid, start);
        unlocked = life == Life::Gone && flock(fd.get(), LOCK_SH | LOCK_NB) == 0;
    }
    if (life != Life::Gone)
        return Holder::Unproven;
    return unlocked ? Holder::Gone : Holder::InUse;
}

// The id of the mount that a descriptor's file is on, from its "/proc/PID/fdinfo/N" (szInfo),
// which the kernel fills from its own records, without asking the file's file system: 1 read, 0
// no such descriptor (closed meanwhile, or its process ended), -1 unreadable (also on a kernel
// that shows no mount there, before 3.15: every file then counts as in use).
int MountIdOf(const char *szInfo, int &id)
{
    vorlc::UniqueFd fd(open(szInfo, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return errno == ENOENT || errno == ESRCH ? 0 : -1;
    // "pos:\t...\nflags:\t...\nmnt_id:\t...\n": the id comes third, before what a kind of file
    // adds.
    char text[256];
    ssize_t n = vorlc::ReadUninterrupted(fd.get(), text, sizeof text);
    if (n < 0)
        return errno == ENOENT || errno == ESRCH ? 0 : -1;
    std::string_view info(text, static_cast<size_t>(n));
    constexpr std::string_view kKey = "\nmnt_id:";
    size_t at = info.find(kKey);
    if (at == std::string_view::npos)
        return -1;
    info.remove_prefix(at + kKey.size());
    info.remove_prefix(std::min(info.find_first_not_of(" \t"), info.size()));
    auto [end, ec] = std::from_chars(info.data(), info.data() + info.size(), id);
    return ec == std::errc() && end != info.data() + info.size() && *end == '\n' ? 1 : -1;
}

// The id of the mount that a process's working or root directory is on (szLink: "/proc/PID/cwd"
// or "/proc/PID/root"): the link is opened as a path only, which asks no file system, and the
// kernel tells that descriptor's mount. As MountIdOf.
int MountIdOfLink(const char *szLink, int &id)
{
    vorlc::UniqueFd fd(open(szLink, O_PATH | O_CLOEXEC));
    if (!fd)
        return errno == ENOENT || errno == ESRCH ? 0 : -1;
    char szInfo[48];
    if (!vorlc::FormatBounded(szInfo, "/proc/self/fdinfo/%d", fd.get()))
        return -1;
    return MountIdOf(szInfo, id);
}

// True when a process has a file open, its working or root directory, or a file mapped on the
// file system dev, or when a process cannot be looked at. A process that ends meanwhile is passed.
// No file system is asked (a file system that does not answer, a FUSE daemon stopped or a share
// whose server is gone, would hold up the look, and the lock with it): a file's mount comes from
// the kernel's own records, and the device from the mount tables; a mapped file shows its device
// itself. A file on a mount that no process's table lists (one detached lazily) is not seen. The
// tables are read again after the look: a mount of the device made meanwhile may have been used
// unseen.
bool FileSystemInUse(dev_t dev)
{
    DeviceMounts mounts;
    if (!ReadDeviceMounts(dev, mounts))
        return true;
    vorlc::UniqueDir proc(opendir("/proc"));
    if (!proc)
        return true;
    char szPath[64];
    // Whether the file that szPath leads to is on one of those mounts, or cannot be looked at.
    auto on = [&mounts, &szPath](int (*mountIdOf)(const char *, int &)) {
        int id = 0;
        int found = mountIdOf(szPath, id);
        return found < 0 || (found == 1 && mounts.Has(id));
    };
    while (const dirent *entry = readdir(proc.get())) {
        const char *szPid = entry->d_name;
        if (szPid[strspn(szPid, "0123456789")] != '\0' || !*szPid)
            continue;
        for (const char *szItem : {"cwd", "root"}) {
            if (!vorlc::FormatBounded(szPath, "/proc/%s/%s", szPid, szItem) || on(MountIdOfLink))
                return true;
        }

        if (!vorlc::FormatBounded(szPath, "/proc/%s/fd", szPid))
            return true;
        vorlc::UniqueDir fds(opendir(szPath));
        if (!fds && errno != ENOENT && errno != ESRCH)
            return true;
        while (const dirent *fdEntry = fds ? readdir(fds.get()) : nullptr) {
            if (fdEntry->d_name[0] != '.' &&
                (!vorlc::FormatBounded(szPath, "/proc/%s/fdinfo/%s", szPid, fdEntry->d_name) || on(MountIdOf)))
                return true;
        }

        if (!vorlc::FormatBounded(szPath, "/proc/%s/maps", szPid))
            return true;
        vorlc::UniqueFile maps(fopen(szPath, "re"));
        if (!maps) {
            if (errno != ENOENT && errno != ESRCH)
                return true;
            continue;
        }
        // "START-END PERMS OFFSET MAJOR:MINOR INODE PATH", the device numbers in hexadecimal.
        vorlc::LineReader lines(maps.get());
        while (const char *szLine = lines.Next()) {
            unsigned int lineMajor = 0, lineMinor = 0;
            if (sscanf(szLine, "%*s %*s %*s %x:%x", &lineMajor, &lineMinor) == 2 &&
                makedev(lineMajor, lineMinor) == dev)
                return true;
        }
        if (lines.failed() && lines.error() != ESRCH)
            return true;
    }
    DeviceMounts after;
    return !ReadDeviceMounts(dev, after) || !(after == mounts);
}

// Unmounts the device when this process mounted it; false (logged) while the mount point is busy.
bool UnmountOurs()
{
    if (!gHeld.mounted)
        return true;
    if (umount2(BOOT_MOUNT_POINT, UMOUNT_NOFOLLOW) != 0 && errno != EINVAL && errno != ENOENT) {
        VORLC_LOG_PAREN(LOG_ERR, "failed to unmount %s (errno:%d)", BOOT_MOUNT_POINT, errno);
        return false;
    }
    gHeld.mounted = false;
    DropHolderRecord();
    return true;
}

// At the end of the process: the kernel gives the semaphore unit back by itself (SEM_UNDO), the
// reference count has no such undo. A device still mounted is tried once more first.
void ReleaseAtExit()
{
    if (gHeld.owner != getpid())
        return;
    UnmountOurs();
    gHeld.mounted = false;
    ZOVIBootLockRelease();
}

void MarkTaken()
{
    static bool registered = false;
    if (!registered)
        registered = std::atexit(ReleaseAtExit) == 0;
}

// Takes the semaphore unit and, on a USB boot, a reference; what this process holds already is
// kept, not taken twice. A failure is logged and the caller goes on without the lock.
void TakeLock()
{
    if (!gHeld.semaphore) {
        int semId = -1;
        if (!ZOVIBootSemGet(&semId)) {
            syslog(LOG_ERR, "ZOVIBootSemGet fail\n");
            syslog(LOG_ERR, "Wait fail");
            return;
        }
        if (SemOp(semId, -1) != 0) {
            syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
            syslog(LOG_ERR, "Wait fail");
            return;
        }
        gHeld.semaphore = true;
        MarkTaken();
    }
    if (gHeld.reference || !ZOVIIsUsbBoot())
        return;
    if (WriteReference('1', "%s(%d): failed to inc refcnt on %s")) {
        gHeld.reference = true;
        return;
    }
    if (ZOVIBootSemSignal())
        gHeld.semaphore = false;
}

// "/tmp/bootmnt" lies in the "/tmp" that everyone shares: it is used only as a directory of
// root's, never followed as a link (mount and umount would follow one to wherever it points),
// and never as a directory of another user, who could swap it for a link at any moment.
bool MountPointIsSafe()
{
    struct stat st;
    if (lstat(BOOT_MOUNT_POINT, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0)
        return true;
    VORLC_LOG_PAREN(LOG_ERR, "refusing %s: not a directory of root's", BOOT_MOUNT_POINT);
    return false;
}

// A mount of the device on "/tmp/bootmnt" that this process did not make, found while it holds
// the semaphore, is unmounted, so that the caller mounts afresh, only when it is proven to have
// no living user: it is the very mount that the holder record names, its recorded holder has
// ended (killed, say, with the device mounted), no child of that holder lives on, and no process
// has anything open in it. False (the device is busy) otherwise. The reference count such a
// holder may have left raised is not lowered: it cannot be read back as this process's, and a
// count left too high keeps the device counted as in use, where one too low would not.
bool TakeOverStaleMount(const char *szDevice)
{
    if (!gHeld.semaphore || gHeld.mounted)
        return true;
    struct stat device, point;
    MountOnPoint mount;
    if (stat(szDevice, &device) != 0 || !S_ISBLK(device.st_mode) || !StatMountPoint(mount) ||
        mount.dev != device.st_rdev)
        return true;
    MountName name;
    Holder holder = HolderOfMount(mount, szDevice, name);
    if (holder == Holder::Unproven)
        return false;
    if (holder == Holder::InUse || FileSystemInUse(mount.dev)) {
        VORLC_LOG_PAREN(LOG_ERR, "the stale mount of %s on %s is still in use", szDevice, BOOT_MOUNT_POINT);
        return false;
    }
    // Still the mount that the record names, after the look at every process.
    MountOnPoint now;
    if (!StatMountPoint(now) || now.dev != mount.dev || !NamesMount(name, now, szDevice))
        return false;
    VORLC_LOG_PAREN(LOG_ERR, "taking over the stale mount of %s on %s", szDevice, BOOT_MOUNT_POINT);
    if (umount2(BOOT_MOUNT_POINT, UMOUNT_NOFOLLOW) != 0) {
        VORLC_LOG_PAREN(LOG_ERR, "failed to unmount %s (errno:%d)", BOOT_MOUNT_POINT, errno);
        return false;
    }
    // The record proves the holder's own mount only, not one more of the device beneath it.
    return stat(BOOT_MOUNT_POINT, &point) == 0 && point.st_dev != device.st_rdev;
}

// The device szDevice is mounted, as ext2 or else as vfat: this process holds it, with or without
// the lock, and records so.
int Mounted(const char *szDevice, bool ext2)
{
    gHeld.mounted = true;
    MountOnPoint mount;
    if (StatMountPoint(mount))
        WriteHolderRecord(mount, szDevice, ext2);
    else
        VORLC_LOG_PAREN(LOG_ERR, "failed to record the holder of %s (errno:%d)", BOOT_MOUNT_POINT, errno);
    return 0;
}

} // namespace

int ZOVIBootSemGet(int *pSemId)
{
    if (!pSemId)
        return 0;
    int semId = semget(BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (semId >= 0) {
        if (semctl(semId, 0, SETVAL, 1) != 0) {
            // A set left at 0 would block every later process: remove it again.
            semctl(semId, 0, IPC_RMID);
            return 0;
        }
        *pSemId = semId;
        return 1;
    }
    if (errno != EEXIST)
        return 0;
    semId = semget(BOOT_SEM_KEY, 1, 0666);
    if (semId < 0)
        return 0;
    *pSemId = semId;
    return 1;
}

int ZOVIBootSemSignal(void)
{
    int semId = -1;
    if (!ZOVIBootSemGet(&semId)) {
        syslog(LOG_ERR, "ZOVIBootSemGet fail\n");
        return 0;
    }
    if (SemOp(semId, +1) != 0) {
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
        return 0;
    }
    return 1;
}

int ZOVIBootLockRelease(void)
{
    Ours();
    int result = 1;
    // Reference first, then the semaphore: the reverse of the order of taking.
    if (gHeld.reference) {
        if (WriteReference('0', "%s(%d): failed to dec refcnt on %s"))
            gHeld.reference = false;
        else
            result = 0;
    }
    if (gHeld.semaphore) {
        if (ZOVIBootSemSignal())
            gHeld.semaphore = false;
        else
            syslog(LOG_ERR, "Signal fail");
    }
    return result;
}

int ZOVIBootDeviceMount(const char *szDevice, int mode)
{
    Ours();
    if (mode != 1) {
        // Only what this process mounted is unmounted: the device may be another's right now.
        // Still mounted (busy), the lock stays held, so that no other process mounts the device
        // on top of it; a later unmount or mount tries again, and the end of the process gives
        // back what is still held.
        if (UnmountOurs())
            ZOVIBootLockRelease();
        return 0;
    }
    char szPath[4096] = {};
    if (!vorlc::FormatBounded(szPath, "%s", szDevice ? szDevice : BOOT_DEVICE_DEFAULT)) {
        VORLC_LOG_PAREN(LOG_ERR, "failed to mount boot device %s %s (errno:%d)", "(too long)", BOOT_MOUNT_POINT,
                        ENAMETOOLONG);
        return -1;
    }

    // After a failed (busy) unmount the device is still mounted and the lock still ours: mount
    // afresh when it can be unmounted now, else fail at once; never wait for our own unit.
    if (!UnmountOurs())
        return -1;
    TakeLock();
    if (mkdir(BOOT_MOUNT_POINT, 0777) != 0 && errno != EEXIST) {
        VORLC_LOG_PAREN(LOG_ERR, "failed to mkdir.");
        ZOVIBootLockRelease();
        return -1;
    }
    if (!MountPointIsSafe() || !TakeOverStaleMount(szPath)) {
        ZOVIBootLockRelease();
        return -1;
    }
    if (mount(szPath, BOOT_MOUNT_POINT, "ext2", MS_SILENT, nullptr) == 0)
        return Mounted(szPath, true);
    if (errno == EBUSY) {
        ZOVIBootLockRelease();
        return -1;
    }
    if (mount(szPath, BOOT_MOUNT_POINT, "vfat", MS_SILENT, nullptr) == 0)
        return Mounted(szPath, false);
    if (errno != EBUSY)
        VORLC_LOG_PAREN(LOG_ERR, "failed to mount boot device %s %s (errno:%d)", szPath, BOOT_MOUNT_POINT, errno);
    ZOVIBootLockRelease();
    return -1;
}

int ZOVIBootMount(void)
{
    return ZOVIBootDeviceMount(BOOT_DEVICE_DEFAULT, 1);
}

int ZOVIBootUmount(void)
{
    ZOVIBootDeviceMount(BOOT_DEVICE_DEFAULT, 0);
    return 0;
}

int ZOVIBootMountHeld(void)
{
    return Ours().mounted ? 1 : 0;
}
