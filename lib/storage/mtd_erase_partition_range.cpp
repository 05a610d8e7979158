#include "internal/module.h"
#include "internal/mtd_device.h"

VORLC_MODULE("mtd_erase_partition_range");

int ZOVIMTDErasePartitionRange(const char *szDevice, uint32_t start, uint32_t length)
{
    if (!szDevice || length == 0) {
        MTD_LOG("parameter error");
        return -1;
    }
    vorlc::UniqueFd fd = vorlc::mtd::OpenDevice(__func__, szDevice, O_RDWR);
    mtd_info_user info;
    if (!fd || !vorlc::mtd::GetDeviceInfo(__func__, fd.get(), szDevice, info))
        return -1;
    // The end is summed in 64 bits: a range that wraps at 32 bits does not lie within the partition.
    if (length > info.size || start >= info.size || uint64_t{start} + length > info.size) {
        MTD_LOG("parameter error");
        return -1;
    }
    erase_info_user range = {start, length};
    if (ioctl(fd.get(), MEMERASE, &range) != 0) {
        syslog(LOG_ERR, "Could not erase MTD device: %s, errno = %d\n", szDevice, errno);
        return -1;
    }
    return 0;
}
