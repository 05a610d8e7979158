/* The disk that holds the installed system: the device of the system partition, and the geometry
 * of one partition of a disk as the partitioning tool "/sbin/sfdisk" lists it. */
#ifndef VORLC_DISK_H
#define VORLC_DISK_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the system partition's device into szDevPath: "/dev/md0" on appliances whose system
 * partition is a RAID array, else "/dev/sda1". Returns 0; -1 (logged) for a NULL buffer, a size of
 * 0, or a buffer too small for the whole path (then left empty). */
int ZOVIDiskSysDevicePathGet(char *szDevPath, size_t size);

/* Asks "/sbin/sfdisk -l -uS -N<n> /dev/<disk>" for partition n (1 and up) of szDisk ("sda" or
 * "/dev/sda"). Returns its size in sectors and stores its first sector and its type id; -1 (out
 * parameters untouched) for bad arguments, a tool that cannot be run, or a first output line that
 * does not carry the geometry. Logs nothing. */
long long RCPartitionConfigs(int n, const char *szDisk, unsigned long long *pullStart, unsigned int *puType);

#ifdef __cplusplus
}
#endif

#endif
