// The staged set on the volume and the protocol that replaces it (staged_set.cpp): the work folder
// a new set is built in, its marks, the moves across file systems, and the set kept aside while a
// run has not ended. What goes into a set is the staging's (staging.cpp).
#pragma once

#include <string>

#include "vorlc/cksum.h"

namespace updt {

// A name of the staged set on the volume, and the name it has in the patch.
struct StagedName {
    const char *szStaged;
    const char *szSource;  // nullptr: made by the staging, never moved out of the patch
    bool bDirectory;       // "packages" is a directory of files, the others are files
};

inline constexpr char kStagedTar[] = "ZoviUpgrade.tar";
inline constexpr char kStagedTgz[] = "ZoviUpgrade.tar.gz";

// Every name a set may hold, its list last (a set is whole once its list is in place).
inline constexpr StagedName kStagedNames[] = {
    {kStagedTar, nullptr, false},
    {kStagedTgz, "hda1.tgz", false},
    {"ZoviUpgradePackages", "packages", true},
    {"ZoviUpgradeIndexdb.txz", "indexdb.txz", false},
    {"ZoviUpgradeZovihdpackImg.txz", "zovihdpack_img.txz", false},
    {CKSUM_LIST_NAME, nullptr, false},
};

using PathBuffer = char[4096];

// "%s/%s" of the volume, the work folder or the patch (gszUpdaterDir) and a name; false when it
// does not fit.
bool VolumePath(PathBuffer &out, const char *szName);
bool WorkPath(PathBuffer &out, const char *szName);
bool PatchPath(PathBuffer &out, const char *szName);

// Whether anything is at szPath; a link counts as there, its target is never looked at.
bool PathExists(const char *szPath);

// Moves a file or folder of the staging to szTarget, which is not there: "/bin/mv -f" on one file
// system; across file systems by its leaving and copying names, the copy on disk before it takes
// the target's name. True when it moved and nothing of the source is left; false (logged) when
// not: the source is where it was, or, when only what is left of it could not be removed, the
// copy is at szTarget and that rest under the leaving name, for the next settle.
bool TransferPath(const char *szSource, const char *szTarget);

// Settles what the runs before this one left, as the table of staged_set.cpp says for a run that
// starts (UPDTSettleStagedSet gives whether a record of an unfinished run kept its backups). True
// when nothing is left to settle: no work folder, no kept set half brought back.
bool SettleStagedSet();

// Makes the work folder for this run's set. False (logged) when it cannot, or one is there.
bool BeginWork();

// Takes the work folder away: its mark first, what it moved out of the patch back there, the rest
// removed. What cannot go back keeps the folder, for the next run to give back.
void DropWork();

// Marks the set of the work folder whole, its lines "+NAME" for each name it brings and "-NAME"
// for each it takes away, and puts it in place of the staged set. False (logged) on any failure:
// the staged set is then the one before (brought back when it had been kept aside), and the work
// folder dropped.
bool StageWork(const std::string &lines);

} // namespace updt
