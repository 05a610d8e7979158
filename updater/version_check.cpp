// Whether a patch may be installed over a system, and the comparison of dotted version texts.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "check_rules.h"
#include "internal/bounded_format.h"
#include "internal/module.h"
#include "updater.h"
#include "vorlc/file.h"
#include "vorlc/list.h"

// Decides whether a patch may be installed over the running system, and compares dotted version
// texts. UPDTCheckVersion takes two records filled elsewhere and rejects a major version below the
// floor. For a local install it also rejects builds that are too old or that still carry enabled
// blocked packages, setting a reason text. It then requires the patch build to follow the system
// build and logs the upgrade line. UPDTCompareVersion walks both texts one part at a time through
// TakePart.
VORLC_MODULE("updater");

namespace {

constexpr int kMajorVersionFloor = 2;

constexpr char kBlockedHeading[] =
    "<span style=\"color:red\">The following installed packages are not supported in HXM 6.0. You must "
    "uninstall/disable the packages below before upgrading to HXM 6.0.</span><br><br>";
// Pins the heading's length, because the reason buffer below reserves exactly these bytes ahead of
// the package names.
static_assert(sizeof(kBlockedHeading) - 1 == 176);

using ListPtr = std::unique_ptr<SzList, decltype(&VORLCListFree)>;

// Appends the display names of the enabled blocked packages to list.
void CollectBlockedPackages(SzList **pList)
{
    for (const BlockedPackage &package : kBlockedPackages) {
        if (!UPDTIsPackageEnabled(package))
            continue;
        // The list is passed by address since appending may replace it; a failed append is logged
        // and the loop goes on.
        if (VORLCListAppend(pList, package.szDisplay) < 0)
            VORLC_LOG(LOG_ERR, "Failed to append %s to list", package.szDisplay);
    }
}

} // namespace

bool UPDTIsPackageEnabled(const BlockedPackage &package)
{
    char szMarker[256];
    // A package counts as enabled only when its enabled marker is a regular file; a failed path
    // format reads as not enabled.
    return vorlc::FormatBounded(szMarker, "/var/packages/%s/enabled", package.szDir) && VORLCFileIsRegular(szMarker);
}

const char *UPDTVersionToInstallFirst(int orgHXMVersion)
{
    // Chooses by the major x 100 + minor value: 402 (4.2) gives 4.3, 403 gives 5.0, and 500 and
    // above give 5.2-5565.
    if (orgHXMVersion <= 200)
        return "2.1";
    if (orgHXMVersion <= 402)
        return "4.3";
    if (orgHXMVersion <= 499)
        return "5.0";
    return "5.2-5565";
}

int UPDTCheckVersion(const SYS_VERSION_INFO *pSys, const PATCH_VERSION_INFO *pPatch, int bIsNetInstall,
                     int bOnDisk, int *pResult)
{
    if (!pSys || !pPatch || !pResult) {
        VORLC_LOG(LOG_ERR, "bad parameters");
        return -1;
    }
    ListPtr list(VORLCListAlloc(512), &VORLCListFree);  // released on every return
    if (!list) {
        VORLC_LOG(LOG_ERR, "Failed to allocate list");
        *pResult = UPDT_ERR_MAJOR_OR_MEMORY;
        return -1;
    }
    if (pSys->majorversion < kMajorVersionFloor || pPatch->majorversion < kMajorVersionFloor) {
        VORLC_LOG(LOG_ERR, "orgMajorVersion=%d, patch version: %d", pSys->majorversion, pPatch->majorversion);
        *pResult = UPDT_ERR_MAJOR_OR_MEMORY;
        return -1;
    }

    // A network install skips both the minimum build check and the blocked-package check.
    if (!bIsNetInstall) {
        if (pSys->buildnumber < kMinimumInstalledBuild) {
            VORLC_LOG(LOG_ERR, "orgHXMVersion=%d", pSys->orgHXMVersion);
            char szReason[64];
            vorlc::FormatBounded(szReason, "Please upgrade to HXM %s first.",
                                 UPDTVersionToInstallFirst(pSys->orgHXMVersion));
            UPDTSetReason(szReason);
            *pResult = UPDT_ERR_TOO_OLD;
            return -1;
        }
        if (pSys->buildnumber <= kLastBuildWithPackageChecks) {
            // Ownership leaves the unique_ptr while the list may be replaced through its address;
            // reset takes back whatever pointer is left, so the list is still freed on return.
            SzList *raw = list.release();
            CollectBlockedPackages(&raw);
            list.reset(raw);
            if (list->nItem > 0) {
                char szReason[1024] = {};
                // szReason is zeroed, so the names get the 848 bytes after the 176-byte heading
                // and the text stays terminated even if the dump fails.
                memcpy(szReason, kBlockedHeading, sizeof(kBlockedHeading) - 1);
                char *names = szReason + sizeof(kBlockedHeading) - 1;
                int room = static_cast<int>(sizeof(szReason) - (sizeof(kBlockedHeading) - 1));
                if (VORLCListDump2Str(list.get(), "<br>", names, room) < 0)
                    VORLC_LOG(LOG_ERR, "Failed to dump list to string");
                UPDTSetReason(szReason);
                *pResult = UPDT_ERR_TOO_OLD;
                return -1;
            }
        }
    }

    VORLC_LOG(LOG_ERR, "orgBuildNumber = %d, newBuildNumber=%d", pSys->buildnumber, pPatch->buildnumber);
    // Network and on-disk installs accept the same build again, while others need a newer one: a
    // system build of 100 and a patch build of 100 pass only in the first case.
    bool inOrder = (bIsNetInstall || bOnDisk) ? pPatch->buildnumber >= pSys->buildnumber
                                              : pPatch->buildnumber > pSys->buildnumber;
    if (!inOrder) {
        *pResult = UPDT_ERR_BUILD_ORDER;
        return -1;
    }

    char szLine[1024];
    if (pSys->productversion[0])
        vorlc::FormatBounded(szLine, "Upgrade from version %s.%d to version %s.%d", pSys->productversion,
                             pSys->buildnumber, pPatch->productversion, pPatch->buildnumber);
    else
        vorlc::FormatBounded(szLine, "Upgrade from version %d.%d.%d.%d to version %s.%d", pSys->majorversion,
                             pSys->minorversion, pSys->buildphase, pSys->buildnumber, pPatch->productversion,
                             pPatch->buildnumber);
    UPDTWriteUpdateLog(szLine);
    return 0;
}

namespace {

// One dot-separated part of a version text.
struct VersionPart {
    long long value;
    bool endedAtDot;  // a "." followed this part
    bool hasMore;     // text follows that dot
};

// Writes a terminator over the part's dot and moves cursor past it; at the end cursor rests on the
// terminator, so further calls yield value 0 and no flags.
VersionPart TakePart(char *&cursor)
{
    char *part = cursor;
    char *dot = strchr(part, '.');
    VersionPart result = {0, dot != nullptr, false};
    if (dot) {
        *dot = '\0';
        cursor = dot + 1;
        result.hasMore = *cursor != '\0';
    } else {
        cursor = part + strlen(part);
    }
    // Every part is ordered by its value, on the 32-bit appliance as on any other: only a number
    // beyond long long is held at its limit (strtoll's), so a longer number still counts as greater.
    long long number = strtoll(part, nullptr, 10);
    // A part parsing as 0 may be a pre-release word, ranked below every non-negative part as alpha
    // < beta < rc < 0; other text, such as "x", stays 0.
    if (number != 0)
        result.value = number;
    else if (strcasecmp(part, "alpha") == 0)
        result.value = -30;
    else if (strcasecmp(part, "beta") == 0)
        result.value = -20;
    else if (strcasecmp(part, "rc") == 0)
        result.value = -10;
    return result;
}

} // namespace

int UPDTCompareVersion(const char *a, const char *b)
{
    if (!a || !b)
        return 0;
    // An empty text is older than any non-empty one, and two empty texts are equal.
    if (!*a || !*b)
        return *a ? 1 : *b ? -1 : 0;
    // The texts are copied because TakePart writes into them; characters past the 31st are dropped
    // before comparing.
    char szA[32] = {};
    char szB[32] = {};
    snprintf(szA, sizeof(szA), "%s", a);
    snprintf(szB, sizeof(szB), "%s", b);
    char *cursorA = szA;
    char *cursorB = szB;
    for (;;) {
        VersionPart partA = TakePart(cursorA);
        VersionPart partB = TakePart(cursorB);
        if (partA.value != partB.value)
            return partA.value > partB.value ? 1 : -1;
        // Once values match, the text with more parts wins whatever those parts hold: "1.2.0"
        // beats "1.2" and "1.0.rc" beats "1.0", while "1." equals "1".
        if (partA.hasMore) {
            if (!partB.endedAtDot)
                return 1;
            continue;
        }
        if (!partB.hasMore)
            return 0;
        if (!partA.endedAtDot)
            return -1;
    }
}
