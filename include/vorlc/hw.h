/* The appliance's hardware: hardware events, passed to the hardware driver "/dev/zovibios" or,
 * on models with "supportuart2", as command bytes to the power controller on the serial line
 * "/dev/ttyS1"; the scheduled power-on table, handed to the driver in UTC; and the driver's board
 * clock. Every call opens the node or the line itself and closes it before it returns. */
#ifndef VORLC_HW_H
#define VORLC_HW_H

#include <sys/ioctl.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HW_DEVICE "/dev/zovibios"
#define HW_UART2_DEVICE "/dev/ttyS1"

/* Event codes. Only the schedule's two are raised within this system; the driver and the power
 * controller know further codes, which are passed on as numbers. */
typedef enum {
    HW_EVENT_AUTO_POWER_ON_ENABLED = 0x5700,  /* the power-on schedule is on ("s" on the line) */
    HW_EVENT_AUTO_POWER_ON_DISABLED = 0x5701  /* the power-on schedule is off ("r") */
} HW_EVENT_CODE;

/* The record of HWIOC_EVENT (136 bytes). */
typedef struct {
    int code;        /* HW_EVENT_CODE */
    int len;         /* the length the caller gave */
    char data[128];  /* the first len bytes of the text, at most 127, NUL-padded; byte 127 NUL */
} HW_EVENT;

/* One time of the week at which the appliance switches itself on (3 bytes). */
typedef struct {
    unsigned char minute;    /* 0 to 59 */
    unsigned char hour;      /* 0 to 23 */
    unsigned char weekdays;  /* bits 0 to 6, one per day, each day following the day of the bit
                                below it (the day of bit 0 follows that of bit 6) */
} AUTO_POWER_ON_TIME;

#define AUTO_POWER_ON_MAX 100

/* The power-on schedule, the record of HWIOC_AUTO_POWER_ON (308 bytes). */
typedef struct {
    int num;      /* entries in use, at most AUTO_POWER_ON_MAX */
    int enabled;  /* 0: the schedule is off */
    AUTO_POWER_ON_TIME time[AUTO_POWER_ON_MAX];
} AUTO_POWER_ON;

/* The board clock, the record of HWIOC_RTC_GET (7 bytes): the time of day as plain numbers. */
typedef struct {
    unsigned char sec;
    unsigned char min;
    unsigned char hour;
    unsigned char rest[4];  /* not used by this system */
} HW_RTC_TIME;

/* The driver's requests on "/dev/zovibios". */
#define HWIOC_EVENT _IOWR('K', 1, HW_EVENT)                  /* 0xC0884B01 */
#define HWIOC_RTC_GET _IOWR('K', 5, HW_RTC_TIME)             /* 0xC0074B05 */
#define HWIOC_AUTO_POWER_ON _IOWR('K', 0x13, AUTO_POWER_ON)  /* 0xC1344B13 */

/* Returns a descriptor of "/dev/zovibios" opened O_RDWR (the caller closes it); -1 when it cannot
 * be opened (nothing recorded). */
int ZOVIHWDeviceOpen(void);

/* Sends an event: with "supportuart2" the code's command bytes on "/dev/ttyS1" (len and data not
 * used), else an HW_EVENT of code and the first len (at most 127) bytes of data to the driver.
 * Returns 0 (also when a negative len sends nothing; a partial write on the line counts as sent);
 * -1 for a nonzero len with NULL data, a line that cannot be opened or takes no byte (logged), or a
 * driver node that cannot be opened; else the driver request's result. Records nothing. */
int ZOVIHWEventSend(int code, int len, const char *data);

/* Sets the serial line fd to 9600 baud, 8 data bits, no parity, one stop bit, no flow control,
 * receiver on, modem lines ignored, no local modes. Returns 0 (whether the line took the settings
 * is not looked at); -1 for a negative descriptor. */
int ZOVIUartSetup(int fd);

/* Hands the power-on schedule, given in local time, to the driver: a schedule that is off as it
 * is, one that is on with its num entries converted to UTC (day shifts included) and the rest
 * zero; then raises the event 0x5700 (on) or 0x5701 (off), whose result is not looked at.
 * Returns 0; -1 for NULL, a schedule that is on with num outside 0 to 100 or an entry beyond
 * 23:59 (0x0D00 recorded), a driver node that cannot be opened, or a table the driver refused. */
int ZOVIExternalAutoPowerOnHWSet(const AUTO_POWER_ON *pTable);

#ifdef __cplusplus
}
#endif

#endif
