/* The boot medium, and exclusive, counted use of the boot device: a System V semaphore shared by
 * every process of the appliance, on a USB boot also the kernel's reference count, and the mount
 * of the boot device on "/tmp/bootmnt". */
#ifndef VORLC_BOOT_H
#define VORLC_BOOT_H

#ifdef __cplusplus
extern "C" {
#endif

/* The IPC key of the boot device's one-semaphore set: 1 free, 0 held. */
#define BOOT_SEM_KEY 0x09335808

/* The kernel file whose nonzero value means the system booted from USB. */
#define SZF_SYS_HAS_DYN_MODULE "/proc/sys/kernel/zovi_dyn_module"
/* The kernel file that counts the boot device's users: "1" raises, "0" lowers. */
#define SZF_SYS_INSTALL_FLAG "/proc/sys/kernel/zovi_install_flag"

#define BOOT_DEVICE_DEFAULT "/dev/zoviboot2"
#define BOOT_MOUNT_POINT "/tmp/bootmnt"
/* The record of the process that holds the device mounted on "/tmp/bootmnt", as
 * "PID START MAJOR:MINOR MOUNT": its id, its start time in clock ticks after boot, the device, and
 * what names the mount: "u<ID>", the mount's id that the kernel never gives to a later mount; where
 * the kernel gives no such id (before 6.8), "e<COUNT>.<TIME>", the ext2 superblock's mount count and
 * last mount time (seconds) as the device showed them just after the mount (every read-write mount
 * of the file system changes them, a read-only one neither); or "-", nothing (a vfat mount, or a
 * device that could not be read). Kept locked (flock) by the holder and by every child that
 * inherited its descriptor (the library's own closing of descriptors, PROC_FORK_CLOSE_FDS, keeps
 * it). It proves nothing about any other mount; the ext2 values name the mount only while the
 * device still shows them and the mount is read-write and the device's only one, in this mount
 * namespace and in every other that a process is in; "-", and a record of three fields as older
 * versions wrote it, prove nothing at all. */
#define BOOT_MOUNT_HOLDER "/run/bootmnt.holder"

/* Returns 1 when the system booted from USB, else 0 (also when the flag cannot be read). */
int ZOVIIsUsbBoot(void);

/* Creates (value 1) or opens the semaphore set. Returns 1 with the id in *pSemId; 0 on failure. */
int ZOVIBootSemGet(int *pSemId);

/* Gives one unit to the semaphore. Returns 1; 0 on failure (logged). */
int ZOVIBootSemSignal(void);

/* Gives back what this process holds of the boot device: the kernel reference it raised, then the
 * semaphore unit it took. Returns 1; 0 when the reference could not be lowered. */
int ZOVIBootLockRelease(void);

/* Mode 1: takes the lock (a failure to take it is logged, not fatal) and mounts the device
 * (NULL: "/dev/zoviboot2") on "/tmp/bootmnt" as ext2, else vfat; returns 0 mounted, -1 not
 * mounted (the lock then given back). "/tmp/bootmnt" must be a directory of root's, never a
 * link. A mount of the device found there is taken over (unmounted and mounted afresh) only with
 * the lock and only when it is the very mount that the holder record names and its recorded
 * holder has ended, with no child of it left and no process using the device's file system (a
 * file open or mapped, a working or root directory) through any mount of it that a process's
 * mount table lists; any other (a mount made by hand among them) is busy: -1. That look asks no
 * file system but the device's, so another that does not answer never holds it up. A mount of the
 * device detached lazily while a file in it stays open is listed nowhere: it is beyond that look,
 * and beyond the ext2 values of the holder record. Any other mode unmounts what this process
 * mounted, gives the lock back and returns 0; when the mount point is busy, the device stays
 * mounted and the lock held: the next mode 1 then mounts afresh with that lock, or returns -1 at
 * once while the mount point is still busy. What the process still holds when it exits is given
 * back. A child forked while its parent holds the device holds none of it: its mount waits for
 * the parent's unmount, and its unmount gives back nothing of the parent's. */
int ZOVIBootDeviceMount(const char *szDevice, int mode);

/* ZOVIBootDeviceMount("/dev/zoviboot2", 1). */
int ZOVIBootMount(void);

/* ZOVIBootDeviceMount("/dev/zoviboot2", 0); always 0. */
int ZOVIBootUmount(void);

/* Returns 1 when this process has the boot device mounted on "/tmp/bootmnt" (an unmount refused
 * while the mount point was busy leaves it so, with the lock held), else 0. */
int ZOVIBootMountHeld(void);

#ifdef __cplusplus
}
#endif

#endif
