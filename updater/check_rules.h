// The rules that the update's own checks and the soft pre-check apply alike: the minimum installed
// build and the version to install before this one, the add-on packages the new version does not
// support, and the room for the extracted packages on an internal volume.
#pragma once

#include "updater.h"

// Installed builds below this one must first be updated to an intermediate version.
inline constexpr int kMinimumInstalledBuild = 5565;
// Installed builds up to this one are tested for blocked packages and for room for the packages.
inline constexpr int kLastBuildWithPackageChecks = 7277;

// An add-on package the new version does not support: its directory under "/var/packages/", and
// the name shown to the user.
struct BlockedPackage {
    const char *szDir;
    const char *szDisplay;
};

// The update refuses every one of them; the soft pre-check tells the first ten apart as not yet
// compatible from the last two, which will never be supported.
inline constexpr BlockedPackage kBlockedPackages[] = {
    {"AudioHub", "Audio Hub"},         {"PhotoAlbum", "Photo Album"},   {"MediaCast", "Media Cast"},
    {"NoteCenter", "Note Center"},     {"MailRelay", "Mail Relay"},     {"WebDAVBridge", "WebDAV Bridge"},
    {"CloudMirror", "Cloud Mirror"},   {"TimeVault", "Time Vault"},     {"PrintHub", "Print Hub"},
    {"VPNGate", "VPN Gate"},           {"DirectoryLink", "Directory Link"}, {"CamWatch", "Camera Watch"},
};
inline constexpr int kIncompatiblePackageCount = 10;
static_assert(sizeof(kBlockedPackages) / sizeof(kBlockedPackages[0]) == kIncompatiblePackageCount + 2);

// True when the package's marker "/var/packages/<dir>/enabled" is a regular file (links followed).
bool UPDTIsPackageEnabled(const BlockedPackage &package);

// The version to install before this patch, by the installed combined version: "2.1" (up to 200),
// "4.3" (up to 402), "5.0" (up to 499) or "5.2-5565".
const char *UPDTVersionToInstallFirst(int orgHXMVersion);

// Twice the patch's extracted packages in KB, held at the largest value rather than overflowing.
unsigned long long UPDTPackageRoomNeed(const PATCH_VERSION_INFO *pPatch);

// What the walk over the read-write mount points beginning with "/volume" found.
typedef enum {
    UPDT_ROOM_FOUND = 0,          // an internal volume has more than the need available
    UPDT_ROOM_ONLY_EXTERNAL = 1,  // every listed mount point is external, or none is listed
    UPDT_ROOM_MISSING = 2,        // no internal volume has room
    UPDT_ROOM_NO_LIST = 3,        // the mount-point list could not be allocated
    UPDT_ROOM_NO_MOUNTS = 4,      // the mount points could not be listed (error triple recorded)
} UPDT_ROOM;

// Counts of the walk: the mount points listed, and the external ones met before it stopped.
typedef struct {
    int listed;
    int external;
} UPDT_ROOM_COUNTS;

// Looks for an internal volume with more than needKB available. Logs nothing: each test logs its
// own lines under its own name.
UPDT_ROOM UPDTFindPackageRoom(unsigned long long needKB, UPDT_ROOM_COUNTS *pCounts);
