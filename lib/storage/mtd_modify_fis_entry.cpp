#include "internal/module.h"
#include "internal/mtd_device.h"

VORLC_MODULE("mtd_modify_fis_entry");

int ZOVIMTDModifyFISEntry(const char *szDevice, const struct fis_entry_user *pEntry)
{
    if (!szDevice || !pEntry) {
        MTD_LOG("parameter error");
        return -1;
    }
    vorlc::UniqueFd fd = vorlc::mtd::OpenDevice(__func__, szDevice, O_RDWR);
    if (!fd)
        return -1;
    // The kernel only reads the entry; the caller's record is passed as it is.
    if (ioctl(fd.get(), MEMMODIFYFISENTRY, const_cast<fis_entry_user *>(pEntry)) != 0) {
        syslog(LOG_ERR, "%s: Failed to set the mtd info of %s by ioctl, errno = %d\n", __func__, szDevice, errno);
        return -1;
    }
    return 0;
}
