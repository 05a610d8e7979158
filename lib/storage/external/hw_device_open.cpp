/*
 * Opens the hardware device read-write, returning open's descriptor or -1.
 */
#include <fcntl.h>

#include "internal/module.h"
#include "vorlc/hw.h"

VORLC_MODULE("external/hw_device_open");

int ZOVIHWDeviceOpen(void)
{
    return open(HW_DEVICE, O_RDWR | O_CLOEXEC);
}
