#include <termios.h>

#include <cstring>

#include "internal/module.h"
#include "vorlc/hw.h"

VORLC_MODULE("external/uart_setup");

int ZOVIUartSetup(int fd)
{
    if (fd < 0)
        return -1;
    struct termios settings;
    if (tcgetattr(fd, &settings) != 0)
        memset(&settings, 0, sizeof settings);
    // The power controller talks 9600 8N1 without flow control or modem lines; input and output
    // modes and control characters stay as the line has them.
    cfsetispeed(&settings, B9600);
    cfsetospeed(&settings, B9600);
    settings.c_cflag &= ~(CRTSCTS | PARENB | CSTOPB | CSIZE);
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
    settings.c_lflag = 0;
    (void)tcsetattr(fd, TCSANOW, &settings);
    return 0;
}
