/*
 * Asks the MTD driver to change a partition's start and size with the MEMMODIFYPARTSIZE request on
 * the device opened read-write. Returns 0 on success, and -1 on a null name, a failed open or a
 * refused request.
 */
#include "internal/module.h"
#include "internal/mtd_device.h"

VORLC_MODULE("mtd_modify_partition_size");

int ZOVIMTDModifyPartitionSize(const char *szDevice, uint32_t start, uint32_t size)
{
    if (!szDevice) {
        MTD_LOG("parameter error");
        return -1;
    }
    vorlc::UniqueFd fd = vorlc::mtd::OpenDevice(__func__, szDevice, O_RDWR);
    if (!fd)
        return -1;
    mtd_partsize_user extent = {start, size};
    if (ioctl(fd.get(), MEMMODIFYPARTSIZE, &extent) != 0) {
        syslog(LOG_ERR, "Failed to set the mtd info of %s by ioctl, errno = %d\n", szDevice, errno);
        return -1;
    }
    return 0;
}
