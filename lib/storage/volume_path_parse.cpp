// Volume paths, judged by the naming of the appliance's mount points alone.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/bounded_format.h"
#include "internal/module.h"
#include "vorlc/volume.h"

VORLC_MODULE("volume_path_parse");

namespace {

// One recognised mount-point prefix and the volume type that a match gives.
struct Prefix {
    const char *szPrefix;
    int type;
    bool fDigitsOnly;  // only digits may follow, up to the first "/" or the end
};

// Tested in this order, the first match deciding: the longer names before "/volume".
constexpr Prefix kPrefixes[] = {
    {"/volumeX", VOLUME_TYPE_X, true},
    {"/volumeUSB", VOLUME_TYPE_USB, false},
    {"/volumeSATA", VOLUME_TYPE_SATA, false},
    {"/volumeGluster", VOLUME_TYPE_GLUSTER, false},
    {"/volume", VOLUME_TYPE_INTERNAL, true},
};

// The leading number of szText as atoi reads it (0 when none), into *pNumber; false when it lies
// outside the int range, where atoi has no defined answer.
bool LeadingNumber(const char *szText, int *pNumber)
{
    // strtol reports overflow only by setting errno, so errno is cleared first; a stale ERANGE
    // would otherwise reject a good number.
    errno = 0;
    long value = std::strtol(szText, nullptr, 10);
    // Where long is wider than int, strtol can succeed on a value such as 4294967296 that still
    // does not fit an int, hence the second check.
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return false;
    *pNumber = static_cast<int>(value);
    return true;
}

} // namespace

// Returns -1 for a null argument, 0 for a path no prefix accepts, and 1 after filling pInfo; pInfo
// is written only when 1 is returned.
int ZOVIVolumePathParse(const char *szPath, VOLUME_PATH_INFO *pInfo)
{
    if (!szPath || !pInfo) {
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The loop returns at the first prefix that matches. "/volumeX1" must meet "/volumeX" first,
    // because "/volume" would reject the "X" as a non-digit and return 0 instead of trying the
    // next entry.
    for (const Prefix &prefix : kPrefixes) {
        size_t length = std::strlen(prefix.szPrefix);
        if (std::strncmp(szPath, prefix.szPrefix, length) != 0)
            continue;
        const char *szRest = szPath + length;
        // Example: "/volume3/share" passes, with digits up to the slash, while "/volume3a" fails.
        // Prefixes without the flag accept any rest, so "/volumeUSBabc" gives number 0.
        if (prefix.fDigitsOnly) {
            for (const char *p = szRest; *p && *p != '/'; ++p) {
                if (!std::isdigit(static_cast<unsigned char>(*p))) {
                    VORLC_LOG(LOG_DEBUG, "NOT supported volume path: %s", szPath);
                    return 0;
                }
            }
        }
        // With no leading digits, as in a bare "/volume", the number is 0 and the path still
        // counts as a match.
        int number = 0;
        if (!LeadingNumber(szRest, &number)) {
            VORLC_LOG(LOG_DEBUG, "NOT supported volume path: %s", szPath);
            return 0;
        }
        pInfo->volumeNumber = number;
        pInfo->volumeType = prefix.type;
        return 1;
    }
    VORLC_LOG(LOG_DEBUG, "NOT supported volume path: %s", szPath);
    return 0;
}

namespace {

// Whether the number that sscanf converted from szPath + offset lies in the int range (sscanf's
// %d has no defined answer beyond it). strtol reads the same text: blanks, a sign, digits.
bool ScannedInRange(const char *szPath, int offset)
{
    // Only the range verdict is used; the value itself is already in sscanf's output.
    int number;
    return LeadingNumber(szPath + offset, &number);
}

} // namespace

// Returns 0 and fills pMountPath with the mount point that szPath lies under. Returns -1 for bad
// arguments, an unmatched path or a mount path that does not fit; *pMountPath is written only on
// success.
int ZOVIVolumeMountPathParse(const char *szPath, VOLUME_MOUNT_PATH *pMountPath)
{
    if (!szPath || !pMountPath) {
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    VOLUME_MOUNT_PATH found{};
    bool fMatched = false;
    bool fFits = true;
    int volume = 0, first = 0, second = 0;
    // %n conversions are not counted in sscanf's return value, so each count below compares only
    // the %d and %[ conversions.
    int at1 = 0, at2 = 0, at3 = 0;  // where each number's text begins
    char szUsbShare[4096] = {};   // the component after the volume directory, zero-filled
    char szSataShare[4096] = {};

    // The snapshot form is tried before plain "/volume%d", which would also accept
    // "/volume1.snap_2/x" by stopping at the dot and yield "/volume1". Here that path gives
    // "/volume1.snap_2".
    if (std::sscanf(szPath, "/volume%n%d.snap_%n%d/%*s", &at1, &volume, &at2, &first) == 2 &&
        ScannedInRange(szPath, at1) && ScannedInRange(szPath, at2)) {
        fFits = vorlc::FormatBounded(found.szMountPath, "%s%d.snap_%d", "/volume", volume, first);
        found.volumeType = VOLUME_TYPE_INTERNAL;
        fMatched = true;
    } else if (std::sscanf(szPath, "/volume%n%d/%*s", &at1, &volume) == 1 && ScannedInRange(szPath, at1)) {
        fFits = vorlc::FormatBounded(found.szMountPath, "%s%d", "/volume", volume);
        found.volumeType = VOLUME_TYPE_INTERNAL;
        fMatched = true;
    } else if (std::sscanf(szPath, "/volumeGluster%n%d/%*s", &at1, &volume) == 1 && ScannedInRange(szPath, at1)) {
        fFits = vorlc::FormatBounded(found.szMountPath, "%s%d", "/volumeGluster", volume);
        found.volumeType = VOLUME_TYPE_GLUSTER;
        fMatched = true;
    } else if (std::sscanf(szPath, "/volumeX%n%d/%*s", &at1, &volume) == 1 && ScannedInRange(szPath, at1)) {
        fFits = vorlc::FormatBounded(found.szMountPath, "%s%d", "/volumeX", volume);
        found.volumeType = VOLUME_TYPE_X;
        fMatched = true;
    } else if (std::sscanf(szPath, "/volumeUSB%n%d/usbshare%n%d-%n%d/%*s", &at1, &volume, &at2, &first, &at3,
                           &second) == 3 &&
               ScannedInRange(szPath, at1) && ScannedInRange(szPath, at2) && ScannedInRange(szPath, at3)) {
        fFits = vorlc::FormatBounded(found.szMountPath, "%s%d/%s%d-%d", "/volumeUSB", volume, "usbshare", first,
                                     second);
        found.volumeType = VOLUME_TYPE_USB;
        fMatched = true;
    } else if (std::sscanf(szPath, "/volumeUSB%n%d/%4095[^/]*/%*s", &at1, &volume, szUsbShare) == 2 &&
               ScannedInRange(szPath, at1) && std::strncmp(szUsbShare, "usbshare", 8) == 0) {
        fFits = vorlc::FormatBounded(found.szMountPath, "%s%d/%s", "/volumeUSB", volume, szUsbShare);
        found.volumeType = VOLUME_TYPE_USB;
        fMatched = true;
    } else if (std::sscanf(szPath, "/volumeSATA%n%d/satashare%n%d-%n%d/%*s", &at1, &volume, &at2, &first, &at3,
                           &second) == 3 &&
               ScannedInRange(szPath, at1) && ScannedInRange(szPath, at2) && ScannedInRange(szPath, at3)) {
        fFits = vorlc::FormatBounded(found.szMountPath, "%s%d/%s%d-%d", "/volumeSATA", volume, "satashare", first,
                                     second);
        found.volumeType = VOLUME_TYPE_SATA;
        fMatched = true;
    } else if (std::sscanf(szPath, "/volumeSATA%n%d/%4095[^/]*/%*s", &at1, &volume, szSataShare) == 2 &&
               ScannedInRange(szPath, at1) && std::strcmp(szSataShare, "satashare") == 0) {
        fFits = vorlc::FormatBounded(found.szMountPath, "%s%d/%s", "/volumeSATA", volume, "satashare");
        found.volumeType = VOLUME_TYPE_SATA;
        fMatched = true;
    } else if (std::strncmp(szPath, "/volumeSATA/satashare", 21) == 0 &&
               std::sscanf(szPath, "/volumeSATA/satashare%n%d-%n%d/%*s", &at1, &first, &at2, &second) == 2 &&
               ScannedInRange(szPath, at1) && ScannedInRange(szPath, at2)) {
        fFits = vorlc::FormatBounded(found.szMountPath, "%s/%s%d-%d", "/volumeSATA", "satashare", first, second);
        found.volumeType = VOLUME_TYPE_SATA;
        fMatched = true;
    } else if (std::strncmp(szPath, "/volumeSATA/satashare", 21) == 0) {
        fFits = vorlc::FormatBounded(found.szMountPath, "%s/%s", "/volumeSATA", "satashare");
        found.volumeType = VOLUME_TYPE_SATA;
        fMatched = true;
    }
    // An unmatched path returns -1 without setting an error code, unlike a null argument.
    if (!fMatched)
        return -1;
    // A cut mount path would name another directory.
    if (!fFits) {
        VORLC_ERR_SET(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    *pMountPath = found;
    return 0;
}
