/* Volume paths: what kind of volume a path names, and which volume or external share holds it,
 * judged by the naming of the appliance's mount points alone ("/volume1", "/volumeUSB1/usbshare"
 * ...), without looking at the mount table. */
#ifndef VORLC_VOLUME_H
#define VORLC_VOLUME_H

#ifdef __cplusplus
extern "C" {
#endif

/* The kind of volume, by the prefix of its path. */
typedef enum {
    VOLUME_TYPE_INTERNAL = 0x1, /* "/volume" and a number */
    VOLUME_TYPE_X = 0x2,        /* "/volumeX" and a number */
    VOLUME_TYPE_USB = 0x4,      /* "/volumeUSB": USB storage and its shares */
    VOLUME_TYPE_SATA = 0x8,     /* "/volumeSATA": external SATA storage and its shares */
    VOLUME_TYPE_GLUSTER = 0x40  /* "/volumeGluster": GlusterFS volumes */
} VOLUME_TYPE;

/* The result of ZOVIVolumePathParse. */
typedef struct {
    int volumeNumber; /* the number after the prefix, 0 when none follows */
    int volumeType;   /* a VOLUME_TYPE */
} VOLUME_PATH_INFO;

/* The result of ZOVIVolumeMountPathParse. */
typedef struct {
    char szMountPath[128]; /* the volume or share that holds the path, e.g. "/volumeUSB1/usbshare" */
    int volumeType;        /* a VOLUME_TYPE */
} VOLUME_MOUNT_PATH;

/* Classifies szPath by its prefix. Returns 1 and fills *pInfo; 0 when szPath is no supported
 * volume path (logged at debug priority; *pInfo untouched); -1 for a NULL argument (0x0D00). */
int ZOVIVolumePathParse(const char *szPath, VOLUME_PATH_INFO *pInfo);

/* Finds the volume or external share that holds szPath. Returns 0 and fills *pMountPath; -1 when
 * szPath lies in none (*pMountPath untouched), for a NULL argument (0x0D00), or when the mount
 * path would not fit its field (0x0100). */
int ZOVIVolumeMountPathParse(const char *szPath, VOLUME_MOUNT_PATH *pMountPath);

#ifdef __cplusplus
}
#endif

#endif
