/*
 * Fills a caller's buffer with the device information record of an MTD device; the buffer must
 * hold at least one such record.
 */
#include "internal/module.h"
#include "internal/mtd_device.h"

VORLC_MODULE("mtd_get_device_info");

int ZOVIMTDGetDeviceInfo(const char *szDevice, void *pBuffer, unsigned int cbBuffer)
{
    if (!szDevice || !pBuffer || cbBuffer < sizeof(mtd_info_user)) {
        MTD_LOG("parameter error");
        return -1;
    }
    vorlc::UniqueFd fd(open(szDevice, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        MTD_LOG("fail to open mtd device, errno = %d", errno);
        return -1;
    }
    // All cbBuffer bytes are zeroed, including any beyond the record.
    std::memset(pBuffer, 0, cbBuffer);
    if (ioctl(fd.get(), MEMGETINFO, pBuffer) != 0) {
        MTD_LOG("fail to get mtd size, errno = %d", errno);
        return -1;
    }
    return 0;
}
