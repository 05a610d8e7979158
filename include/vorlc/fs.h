/* Mounted file systems, as the kernel's mount table "/proc/mounts" lists them: one record per
 * requested mount point with its device, size, free space, access mode, type and inode counts; the
 * free space of the file system that holds a path; and the list of mount points. Nothing is
 * cached: every call reads the table anew. */
#ifndef VORLC_FS_H
#define VORLC_FS_H

#include "vorlc/list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* FS_INFO.mountAccess */
#define FS_MOUNT_READ_WRITE 1
#define FS_MOUNT_READ_ONLY  2 /* options begin with "ro", or contain "corrupt" */

/* FS_INFO.fsType: by the mount table's type name ("ext4", "fuse.glusterfs"), else by the statfs
 * magic number. Codes 12, 15, 16 and 17 are never produced. */
typedef enum {
    FS_TYPE_FAT = 0,
    FS_TYPE_EXT3 = 1,      /* ext2, ext3, ext4 mounted under another type name, tmpfs */
    FS_TYPE_EXT4 = 2,      /* mount type "ext4" */
    FS_TYPE_BTRFS = 3,
    FS_TYPE_ZFS = 4,
    FS_TYPE_NTFS = 5,      /* NTFS, and every FUSE file system but GlusterFS */
    FS_TYPE_CIFS = 6,
    FS_TYPE_HFSPLUS = 7,
    FS_TYPE_ISO9660 = 8,
    FS_TYPE_UDF = 9,
    FS_TYPE_GLUSTERFS = 10, /* mount type "fuse.glusterfs" */
    FS_TYPE_UBIFS = 11,
    FS_TYPE_AUFS = 13,
    FS_TYPE_NFS = 14,
    FS_TYPE_EXFAT = 18
} FS_TYPE;

/* One mounted file system; allocated by FSInfoGetAll, freed with FSInfoFree. */
typedef struct {
    char szMountPoint[256];           /* the mount point as requested */
    char szDevice[256];               /* the mount source, e.g. "/dev/sda4" */
    unsigned long long ullAvailBytes; /* bytes available to unprivileged users */
    unsigned long long ullTotalBytes; /* size of the file system in bytes */
    int mountAccess;                  /* FS_MOUNT_READ_WRITE or FS_MOUNT_READ_ONLY */
    int fsType;                       /* an FS_TYPE code */
    unsigned long long ullFreeInodes;
    unsigned long long ullTotalInodes;
} FS_INFO;

/* ZOVIFSPathEnum's filter flags; 0 keeps every mount point. */
#define FS_PATH_FILTER_READ_WRITE 0x1
#define FS_PATH_FILTER_READ_ONLY  0x2

/* The optional filter of ZOVIFSPathEnum. */
typedef struct {
    const char *szPrefix; /* the mount point must begin with it; NULL: any mount point */
    int flags;            /* FS_PATH_FILTER_ bits, or 0 */
} FS_PATH_FILTER;

/* Makes *prgpFSInfo an array with one slot per item of pList, in its order (the caller frees each
 * record with FSInfoFree and the array with free); a slot is NULL when its path is no mount point
 * of a known file system. Returns the number of records; -1 on failure, *prgpFSInfo then NULL
 * (logged; 0x0200 when memory ran out). */
int FSInfoGetAll(SzList *pList, FS_INFO ***prgpFSInfo);

/* FSInfoGetAll for the one path szPath: stores the record, or NULL when szPath is not mounted, in
 * *ppFSInfo. Returns 1 or 0 records; -1 on failure (logged), *ppFSInfo then untouched. */
int FSInfoGet(const char *szPath, FS_INFO **ppFSInfo);

/* Frees a record of FSInfoGetAll or FSInfoGet; NULL is ignored. */
void FSInfoFree(FS_INFO *pFSInfo);

/* Returns the bytes available to unprivileged users on the file system that holds szPath; 0 when
 * szPath is NULL (logged) or cannot be examined (as for a full file system). */
unsigned long long ZOVIFSGetFSAvailSize(const char *szPath);

/* Appends every mount point that passes pFilter (NULL: every one) to *ppList in table order,
 * updating *ppList when the list moves; "aufs" mounts are left out. Returns 0; -1 when ppList or
 * *ppList is NULL or "/proc/mounts" cannot be opened (logged at debug priority), or when an append failed
 * (0x0200 recorded by the list). */
int ZOVIFSPathEnum(const FS_PATH_FILTER *pFilter, SzList **ppList);

#ifdef __cplusplus
}
#endif

/* Directory creation: mkdir -p with an exact mode and an optional owner. */
#ifdef __cplusplus
extern "C" {
#endif

/* Creates the directory szPath with every missing parent. replace nonzero unlinks a component that
 * exists but is no directory and makes it one; created directories (never existing ones) are chowned
 * to uid and gid unless both are -1 (a single -1 stands for the effective id); mode is their exact
 * mode, the umask set aside meanwhile, or -1 for 0777 under the umask. *pszEnd (when pszEnd is not
 * NULL) gets the address in szPath of the "/" or NUL that ended the last component handled.
 * Returns 0; -1 on failure with errno kept (0x0D00 NULL or empty szPath, logged; 0x0200 no memory;
 * 0x0800 the last component is no directory, errno EEXIST; 0xA100 an earlier one is no directory,
 * errno ENOTDIR; 0x3C00 mkdir failed). Directories made before a failure stay. */
int ZOVIFSMkdirP(const char *szPath, char **pszEnd, int replace, int uid, int gid, int mode);

#ifdef __cplusplus
}
#endif

#endif
