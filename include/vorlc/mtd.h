/* MTD flash partitions ("/dev/mtd0" ... "/dev/mtd5") and the RedBoot FIS directory: device
 * information, erase, lock and unlock, the directory's records, and the appliance kernel's two
 * requests that move or resize a partition and rewrite one directory entry.
 *
 * Every call opens the device itself and closes it before it returns. The calls report by their
 * result and one system-log line at error priority; they record no error triple. */
#ifndef VORLC_MTD_H
#define VORLC_MTD_H

#include <stdint.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One record of the RedBoot FIS directory (256 bytes, integers in the machine's byte order).
 * The directory is an array of these at the start of its partition, ended by a record whose
 * first byte is 0xFF. */
struct fis_image_desc {
    char name[16];          /* NUL-terminated; a first byte 0xFF ends the directory */
    uint32_t flash_base;    /* flash address of the partition */
    uint32_t mem_base;
    uint32_t size;          /* partition size in bytes */
    uint32_t entry_point;
    uint32_t data_length;   /* bytes of data in the partition */
    unsigned char reserved[212];
    uint32_t desc_cksum;
    uint32_t file_cksum;
};

/* The argument of MEMMODIFYFISENTRY: the entry named name (at most 15 characters, the rest of the
 * 16 bytes zero) gets the three values. */
struct fis_entry_user {
    char name[16];
    uint32_t flash_base;
    uint32_t size;
    uint32_t data_length;
};

/* The argument of MEMMODIFYPARTSIZE: the partition's new start (a flash address, as flash_base)
 * and size in bytes. */
struct mtd_partsize_user {
    uint32_t start;
    uint32_t size;
};

/* The appliance kernel's requests on an MTD character device. */
#define MEMMODIFYPARTSIZE _IOW('M', 22, struct mtd_partsize_user) /* 0x40084D16 */
#define MEMMODIFYFISENTRY _IOW('M', 23, struct fis_entry_user)    /* 0x401C4D17 */

/* The size of one FIS directory record. */
#define FIS_RECORD_SIZE 256

/* Zeroes all cbBuffer bytes of pBuffer, then fills its first 32 with the device's mtd_info_user
 * (MEMGETINFO). Returns 0; -1 for a NULL argument, cbBuffer below 32 (buffer untouched), or a
 * failed open or request (logged). */
int ZOVIMTDGetDeviceInfo(const char *szDevice, void *pBuffer, unsigned int cbBuffer);

/* Erases the whole partition. Returns 0; -1 for a NULL device or a failed open, device
 * information or erase (logged). */
int ZOVIMTDErasePartition(const char *szDevice);

/* Erases length bytes from the partition offset start. Returns 0; -1 for a NULL device, a length
 * of 0, a range that does not lie within the partition (nothing erased), or a failed open, device
 * information or erase (logged). The kernel refuses ranges not aligned to its erase blocks. */
int ZOVIMTDErasePartitionRange(const char *szDevice, uint32_t start, uint32_t length);

/* Locks (fLock 1) or unlocks (any other value) the whole partition. Returns 0; -1 for a NULL
 * device or a failed open, device information or request (logged). */
int ZOVIMTDILock(const char *szDevice, int fLock);

/* ZOVIMTDILock(szDevice, 0). */
int ZOVIMTDUnlock(const char *szDevice);

/* Moves or resizes the partition to size bytes from the flash address start (MEMMODIFYPARTSIZE);
 * afterwards the device covers the new extent from offset 0. Returns 0; -1 for a NULL device or a
 * failed open or request (logged). */
int ZOVIMTDModifyPartitionSize(const char *szDevice, uint32_t start, uint32_t size);

/* Rewrites the FIS directory entry pEntry->name with its flash_base, size and data_length
 * (MEMMODIFYFISENTRY on the directory's partition). Returns 0; -1 for a NULL argument or a failed
 * open or request (logged). */
int ZOVIMTDModifyFISEntry(const char *szDevice, const struct fis_entry_user *pEntry);

/* Reads the FIS directory from the start of szDevice. Count mode (pRecords NULL, cbBuffer 0):
 * counts the records. Copy mode (pRecords with cbBuffer above 0): also copies them as read.
 * Returns the number of records (the end record excluded) with *pcbRecords set to that number
 * times 256; -1 (*pcbRecords untouched) for bad arguments, a failed open or read, a directory
 * without its end record, or records that do not fit cbBuffer (those that fit are copied). */
int ZOVIMTDGetPartitionInfo(const char *szDevice, struct fis_image_desc *pRecords, int cbBuffer, int *pcbRecords);

#ifdef __cplusplus
}
#endif

#endif
