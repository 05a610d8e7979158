/*
 * Erases a whole MTD partition: opens its device and reads its information through the shared
 * helpers, then erases from offset 0 for the partition's full size.
 */
#include "internal/module.h"
#include "internal/mtd_device.h"

VORLC_MODULE("mtd_erase_partition");

int ZOVIMTDErasePartition(const char *szDevice)
{
    if (!szDevice) {
        MTD_LOG("parameter error");
        return -1;
    }
    vorlc::UniqueFd fd = vorlc::mtd::OpenDevice(__func__, szDevice, O_RDWR);
    mtd_info_user info;
    // Both helpers log their own failures, so only their results are checked here.
    if (!fd || !vorlc::mtd::GetDeviceInfo(__func__, fd.get(), szDevice, info))
        return -1;
    erase_info_user range = {0, info.size};
    if (ioctl(fd.get(), MEMERASE, &range) != 0) {
        syslog(LOG_ERR, "Could not erase MTD device: %s, errno = %d\n", szDevice, errno);
        return -1;
    }
    return 0;
}
