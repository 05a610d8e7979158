// The device of the system partition: the RAID array on appliances that have one, else the first
// partition of the first disk.
#include "internal/bounded_format.h"
#include "internal/module.h"
#include "vorlc/capability.h"
#include "vorlc/disk.h"

VORLC_MODULE("disk/disk_sys_device_path_get");

int ZOVIDiskSysDevicePathGet(char *szDevPath, size_t size)
{
    bool fRaid = VORLCConfSupportRaid() != 0;
    if (!szDevPath || size == 0) {
        VORLC_LOG(LOG_ERR, "out put szDevPath can not be NULL and path length can't be zero");
        return -1;
    }
    bool fFits = fRaid ? vorlc::FormatBounded(szDevPath, size, "%s", "/dev/md0")
                       : vorlc::FormatBounded(szDevPath, size, "%s/%sa1", "/dev", "sd");
    // A cut device path would name another device.
    if (!fFits) {
        VORLC_LOG(LOG_ERR, "out put szDevPath of %zu bytes is too small", size);
        szDevPath[0] = '\0';
        return -1;
    }
    return 0;
}
