// What the MTD calls share: the open of the partition's device and the read of its device
// information, each logging its failure under the calling function's own name ("%s(%d): ").
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>

#include <cstring>

#include "internal/unique_fd.h"
#include "vorlc/mtd.h"

// syslog(3) at error priority with the "function(line): " prefix of the MTD calls.
#define MTD_LOG(fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace vorlc::mtd {

static_assert(sizeof(fis_image_desc) == FIS_RECORD_SIZE);
static_assert(sizeof(fis_entry_user) == 28);
static_assert(sizeof(mtd_partsize_user) == 8);
static_assert(sizeof(mtd_info_user) == 32);
static_assert(MEMMODIFYPARTSIZE == 0x40084D16u && MEMMODIFYFISENTRY == 0x401C4D17u);

// Opens the device for szCall; a failure logs "fail to open mtd device <device>".
inline UniqueFd OpenDevice(const char *szCall, const char *szDevice, int flags)
{
    UniqueFd fd(open(szDevice, flags | O_CLOEXEC));
    if (!fd)
        syslog(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", szCall, __LINE__, szDevice, errno);
    return fd;
}

// Reads the device information into a zeroed record; a failure logs it for szCall.
inline bool GetDeviceInfo(const char *szCall, int fd, const char *szDevice, mtd_info_user &info)
{
    std::memset(&info, 0, sizeof info);
    if (ioctl(fd, MEMGETINFO, &info) == 0)
        return true;
    syslog(LOG_ERR, "%s(%d): Could not get MTD device info for %s, errno = %d", szCall, __LINE__, szDevice, errno);
    return false;
}

} // namespace vorlc::mtd
