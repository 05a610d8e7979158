#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/module.h"
#include "internal/unique_fd.h"
#include "vorlc/capability.h"
#include "vorlc/hw.h"
#include "vorlc/proc.h"

VORLC_MODULE("external/hw_event_send");

static_assert(sizeof(HW_EVENT) == 136 && sizeof(HW_RTC_TIME) == 7);

namespace {

// What the power controller on the serial line understands for an event.
struct UartCommand {
    int code;
    const char *bytes;
    size_t size;
    useconds_t pauseBefore;  // the controller needs this quiet time before the command
};

constexpr UartCommand kUartCommands[] = {
    {0x4002, "4", 1, 0},   {0x4003, "5", 1, 0},   {0x5100, "B", 1, 0},         {0x5101, "\x40", 1, 0},
    {0x5102, "A", 1, 0},   {0x5200, "8", 1, 0},   {0x5201, ":", 1, 0},         {0x5202, ";", 1, 0},
    {0x5203, "7", 1, 0},   {0x5204, "9", 1, 0},   {0x5205, "LA1", 3, 0},       {0x5206, "LA2", 3, 0},
    {0x5207, "LA3", 3, 0}, {0x5301, "3", 1, 1200000}, {0x5302, "2", 1, 600000}, {0x5400, "1", 1, 0},
    {0x5500, "q", 1, 0},   {0x5600, "p", 1, 0},   {0x5700, "s", 1, 0},         {0x5701, "r", 1, 0},
    {0x5800, "u", 1, 0},   {0x5801, "t", 1, 0},
};

// A code the table does not list is sent by its second byte.
UartCommand UartCommandOf(int code)
{
    for (const UartCommand &c : kUartCommands)
        if (c.code == code)
            return c;
    switch ((code >> 8) & 0xFF) {
    case 0x08:
    case 0x10:
        return {code, "8", 1, 0};
    case 0x09:
    case 0x11:
        return {code, ";", 1, 0};
    default:
        return {code, "\0", 1, 0};
    }
}

int SendToUart(int code)
{
    UartCommand command = UartCommandOf(code);
    if (command.pauseBefore)
        usleep(command.pauseBefore);
    vorlc::UniqueFd line(open(HW_UART2_DEVICE, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!line) {
        int error = errno;
        syslog(LOG_ERR, "open uart2 error, error=(%d)%s", error, strerror(error));
        return -1;
    }
    ZOVIUartSetup(line.get());
    // A partial write has reached the controller: it counts as sent.
    if (VORLCProcWrite(line.get(), command.bytes, command.size) <= 0) {
        int error = errno;
        syslog(LOG_ERR, "write to uart2 error, error=(%d)%s", error, strerror(error));
        return -1;
    }
    return 0;
}

int SendToDriver(int code, int len, const char *data)
{
    // Every byte of the record is defined: nothing of this process's memory goes to the driver.
    HW_EVENT event;
    memset(&event, 0, sizeof event);
    event.code = code;
    event.len = len;
    if (len > 0)
        strncpy(event.data, data, std::min<size_t>(static_cast<size_t>(len), sizeof event.data - 1));
    vorlc::UniqueFd device(ZOVIHWDeviceOpen());
    if (!device)
        return -1;
    return ioctl(device.get(), HWIOC_EVENT, &event);
}

} // namespace

int ZOVIHWEventSend(int code, int len, const char *data)
{
    if (len != 0 && !data)
        return -1;
    if (len < 0)
        return 0;
    if (VORLCConfSupportUart2())
        return SendToUart(code);
    return SendToDriver(code, len, data);
}
