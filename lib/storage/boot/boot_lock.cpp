// The boot-device lock: a System V semaphore shared by every process of the appliance, on a USB
// boot also the kernel's reference count of the boot device's users, and the mount on
// "/tmp/bootmnt". The boot device is shared with the installer and other tools, so it is held
// under the semaphore for as long as it is mounted.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/bounded_format.h"
#include "internal/module.h"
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
    pid_t owner = 0;         // the process this record belongs to
};
Held gHeld;

// This process's record. A forked child inherits its parent's record with its memory, but none of
// what it names: the semaphore unit (and its undo) stays with the parent, and the mount and the
// reference are the parent's to give back. The child starts with nothing held, so it waits for the
// device like any other process and never unmounts or releases what its parent holds.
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

// Unmounts the device when this process mounted it; false (logged) while the mount point is busy.
bool UnmountOurs()
{
    if (!gHeld.mounted)
        return true;
    if (umount(BOOT_MOUNT_POINT) != 0 && errno != EINVAL && errno != ENOENT) {
        VORLC_LOG_PAREN(LOG_ERR, "failed to unmount %s (errno:%d)", BOOT_MOUNT_POINT, errno);
        return false;
    }
    gHeld.mounted = false;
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

// A mount of the device on "/tmp/bootmnt" that this process did not make, found while it holds
// the semaphore, has no living holder: the unit came back from a process that ended with the
// device mounted (killed, say). It is unmounted so that the caller mounts afresh; false (logged)
// when it cannot be, while a process still works in it. The reference count such a process may
// have left raised is not lowered: it cannot be read back as this process's, and a count left
// too high keeps the device counted as in use, where one too low would not.
bool TakeOverStaleMount(const char *szDevice)
{
    if (!gHeld.semaphore || gHeld.mounted)
        return true;
    struct stat device, point;
    for (int i = 0; i < 8; ++i) {
        if (stat(szDevice, &device) != 0 || !S_ISBLK(device.st_mode) || stat(BOOT_MOUNT_POINT, &point) != 0 ||
            point.st_dev != device.st_rdev)
            return true;
        VORLC_LOG_PAREN(LOG_ERR, "taking over the stale mount of %s on %s", szDevice, BOOT_MOUNT_POINT);
        if (umount(BOOT_MOUNT_POINT) != 0) {
            VORLC_LOG_PAREN(LOG_ERR, "failed to unmount %s (errno:%d)", BOOT_MOUNT_POINT, errno);
            return false;
        }
    }
    return false;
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
    if (!TakeOverStaleMount(szPath)) {
        ZOVIBootLockRelease();
        return -1;
    }
    if (mount(szPath, BOOT_MOUNT_POINT, "ext2", MS_SILENT, nullptr) == 0) {
        gHeld.mounted = true;
        return 0;
    }
    if (errno == EBUSY) {
        ZOVIBootLockRelease();
        return -1;
    }
    if (mount(szPath, BOOT_MOUNT_POINT, "vfat", MS_SILENT, nullptr) == 0) {
        gHeld.mounted = true;
        return 0;
    }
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
