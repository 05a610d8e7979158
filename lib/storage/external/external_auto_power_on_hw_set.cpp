#include <sys/ioctl.h>

#include <cstring>
#include <ctime>

#include "internal/module.h"
#include "internal/unique_fd.h"
#include "vorlc/hw.h"

VORLC_MODULE("external/external_auto_power_on_hw_set");

static_assert(sizeof(AUTO_POWER_ON) == 308 && sizeof(AUTO_POWER_ON_TIME) == 3);

namespace {

// Seconds to add to the local time for UTC now: the standard offset west of UTC, less the
// daylight shift when daylight saving time is in effect.
long OffsetToUtc()
{
    tzset();
    time_t now = time(nullptr);
    struct tm local;
    long shift = 0;
    if (localtime_r(&now, &local) && local.tm_isdst == 1) {
        // The same wall-clock time read as standard time lies the daylight shift later.
        struct tm standard = local;
        standard.tm_isdst = 0;
        shift = static_cast<long>(mktime(&standard) - now);
    }
    return timezone - shift;
}

int FloorDiv(int a, int b)
{
    return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
}

// One entry from local time to UTC. The hour and minute offsets carry the offset's sign (seconds
// dropped); a minute that leaves the hour carries into the hour, and an hour that leaves the day
// moves every weekday bit by that many days (bit 6 wrapping to bit 0 and back).
AUTO_POWER_ON_TIME ToUtc(const AUTO_POWER_ON_TIME &local, int hourOffset, int minuteOffset)
{
    AUTO_POWER_ON_TIME utc;
    int minute = local.minute + minuteOffset;
    int carry = minute < 0 ? -1 : minute > 59 ? 1 : 0;
    utc.minute = static_cast<unsigned char>((minute + 60) % 60);
    int hour = local.hour + hourOffset + carry;
    int days = FloorDiv(hour, 24);  // -1 the day before, 0 the same day, 1 the day after
    utc.hour = static_cast<unsigned char>(hour - 24 * days);
    int forward = ((days % 7) + 7) % 7;
    utc.weekdays = 0;
    for (int bit = 0; bit < 7; bit++)
        if (local.weekdays & (1 << bit))
            utc.weekdays = static_cast<unsigned char>(utc.weekdays | (1 << ((bit + forward) % 7)));
    return utc;
}

// A schedule that is on can be converted: its count fits the table and its times are times of day.
bool Convertible(const AUTO_POWER_ON &table)
{
    if (table.num < 0 || table.num > AUTO_POWER_ON_MAX)
        return false;
    for (int i = 0; i < table.num; i++)
        if (table.time[i].minute > 59 || table.time[i].hour > 23)
            return false;
    return true;
}

} // namespace

int ZOVIExternalAutoPowerOnHWSet(const AUTO_POWER_ON *pTable)
{
    if (!pTable || (pTable->enabled && !Convertible(*pTable))) {
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    vorlc::UniqueFd device(ZOVIHWDeviceOpen());
    if (!device)
        return -1;

    // The request hands the record back: the driver works on a copy, never the caller's table.
    AUTO_POWER_ON table;
    if (!pTable->enabled) {
        table = *pTable;  // off: as the caller gave it, local times included
    } else {
        memset(&table, 0, sizeof table);
        table.num = pTable->num;
        table.enabled = pTable->enabled;
        long offset = OffsetToUtc();
        int hourOffset = static_cast<int>(offset / 3600);
        int minuteOffset = static_cast<int>(offset % 3600 / 60);
        for (int i = 0; i < pTable->num; i++)
            table.time[i] = ToUtc(pTable->time[i], hourOffset, minuteOffset);
    }
    if (ioctl(device.get(), HWIOC_AUTO_POWER_ON, &table) < 0)
        return -1;
    // The driver has the table: the event only tells the power controller, whatever it answers.
    (void)ZOVIHWEventSend(pTable->enabled ? HW_EVENT_AUTO_POWER_ON_ENABLED : HW_EVENT_AUTO_POWER_ON_DISABLED, 0,
                          nullptr);
    return 0;
}
