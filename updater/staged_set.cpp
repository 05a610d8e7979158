// The staged set on the volume and the protocol that replaces it.
//
// The staged set ("ZoviUpgrade.tar" or "ZoviUpgrade.tar.gz", "ZoviUpgradePackages",
// "ZoviUpgradeIndexdb.txz", "ZoviUpgradeZovihdpackImg.txz" and "checksum.zovi" on the volume) is
// installed by the appliance at its next boot, with the boot images then in place: it must never
// be a part of a set, nor a set whose boot images are not in place. A run builds its set beside
// the staged one and puts it in place only once it is whole; until the run ends (its boot images
// final, or rolled back) the ended set it replaced is kept aside, whole. A mark is a regular file:
// anything else under its name is no mark, and is removed unopened (a directory unfollowed). The
// marks with lines hold "+NAME" for each staged name a set brings and "-NAME" for each it takes
// away; lines of anything else are no mark either.
//
// | name on the volume            | what it means                   | written by             | removed by             |
// |-------------------------------|---------------------------------|------------------------|------------------------|
// | @ZoviUpgrade.new/             | the work folder: a set being    | the staging, before it | the staging once its   |
// |                               |  built                          |  moves anything        |  set is in place;      |
// |                               |                                 |                        |  dropping it           |
// | @ZoviUpgrade.new/.complete    | the set in it is whole; its     | the staging, its set's | first, when its folder |
// |                               |  lines                          |  files on disk         |  goes                  |
// | @ZoviUpgrade.unended (empty,  | the staged names hold (or are   | putting a set in place | the run's end;         |
// |  never read)                  |  taking) the set of a run not   |  over an ended one     |  bringing the kept set |
// |                               |  ended                          |                        |  back; taking its set  |
// |                               |                                 |                        |  away, that on disk    |
// | @ZoviUpgrade.kept/            | the ended set's names that      | the same, before       | after .unended         |
// |                               |  newer sets take, kept aside    |  .unended              |                        |
// | @ZoviUpgrade.kept/.whole      | every name newer sets change is | putting a set in       | bringing the kept set  |
// |                               |  kept aside; their lines        |  place, its names aside|  back, the newer gone  |
// |                               |                                 |                        |  and that on disk      |
// | @ZoviUpgrade.kept/.restoring  | the newer names are going, the  | bringing the kept set  | with its folder        |
// |  (empty, never read)          |  kept ones coming back          |  back, first           |                        |
// | NAME.leaving                  | a source moving to another file | a move across file     | that move, its copy in |
// |                               |  system                         |  systems               |  place and on disk     |
// | NAME.copying                  | that move's copy, not yet on    | the same               | renamed to its target  |
// |                               |  disk                           |                        |                        |
// | @ZoviUpgrade.new/NAME.old     | a staged folder set aside to go | putting a set in place | with the work folder   |
//
// What a run does on finding them. "Record": a record of an unfinished run that kept its backups;
// the boot images may be that run's, and a set that run staged belongs with them only, so with no
// outcome of this run. A run settles what it finds when it starts (rows in this order), its
// staging settles again before it builds, and its end does what its outcome's column says.
//
// | found                     | start, no record    | start, record| success   | rollback (boot  | other failure  |
// |                           |                     |              |           |  images back)   |                |
// |---------------------------|---------------------|--------------|-----------|-----------------|----------------|
// | a mark no regular file, a | no mark: removed unopened, a directory unfollowed, in every column                  |
// |  folder no directory      |                                                                                     |
// | .complete, .whole: empty  | no mark: removed, in every column                                                   |
// |  or lines of no set       |                                                                                     |
// | NAME.copying              | removed                                                                             |
// | NAME.leaving              | removed when its target is there, else given its name back                          |
// | .restoring; .unended with | the kept set brought back: the names .whole lists taken away (given back to the     |
// |  a kept folder but no     |  patch when it lacks them), the list first; .whole removed; the kept names put      |
// |  .whole                   |  back, the list last; .unended, then the kept folder removed                        |
// | work folder whose         | put in place, then  | dropped      | -         | -               | -              |
// |  .complete brings names   |  ended as below     |              |           |                 |                |
// |  all there (or in place)  |                     |              |           |                 |                |
// | any other work folder     | dropped; first the  | dropped      | dropped   | dropped         | dropped        |
// |                           |  kept set brought   |              |           |                 |                |
// |                           |  back if it had a   |              |           |                 |                |
// |                           |  .complete, with    |              |           |                 |                |
// |                           |  .unended there     |              |           |                 |                |
// | .unended                  | ended: .unended,    | left         | ended     | the kept set    | left           |
// |                           |  then the kept      |              |           |  brought back;  |                |
// |                           |  folder removed     |              |           |  no kept folder:|                |
// |                           |                     |              |           |  the staged     |                |
// |                           |                     |              |           |  names taken    |                |
// |                           |                     |              |           |  away           |                |
// | kept folder, no .unended  | removed                                                                             |
//
// A rollback, step by step, and what a run finds when it stops at each step. The boot images are
// put back first, their backups still kept by the record: a run then starts with a record, and
// leaves .unended, the kept folder and the set in place as they are (column "start, record"); it
// puts its own boot images and set in place, or rolls back again, and a run without boot images
// stops before it stages. Then .restoring is made, on disk: from then on every run, with a record
// or without, first brings the kept set back (row ".restoring"). The newer names go, the list
// first, then the volume's folder and the patch's (which may get names back) are synced; .whole
// goes; the kept names come back, each synced, the list last; .unended, then the kept folder go.
// Only then does the rollback let go of the backups (the record rewritten without them, their
// marks removed): a run that finds no record finds the set that belongs with the boot images in
// place. A set of a run not ended with nothing kept aside is taken away likewise (the list first,
// the folders synced, then .unended) before the backups are let go.
//
// A run's own staging: the work folder is made, the set built in it, its files synced and
// .complete written; then the ended set's names that the set changes are kept aside (the kept
// folder and .unended made first when the staged set is an ended one), .whole written, the staged
// list removed, each name put in place with its directory synced, the list last, .complete and the
// folder removed. Any step that fails puts back what was there (the kept set brought back, then
// the work folder dropped), and the run reports the failure.
#include "staged_set.h"

#include <fcntl.h>
#include <ftw.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "file_replace.h"
#include "internal/bounded_format.h"
#include "internal/module.h"
#include "internal/unique_fd.h"
#include "shell_command.h"
#include "updater.h"
#include "vorlc/proc.h"

VORLC_MODULE("updater");

namespace updt {
namespace {

constexpr char kWorkDir[] = "@ZoviUpgrade.new";
constexpr char kCompleteMark[] = ".complete";
constexpr char kUnendedMark[] = "@ZoviUpgrade.unended";
constexpr char kKeptDir[] = "@ZoviUpgrade.kept";
constexpr char kWholeMark[] = ".whole";
constexpr char kRestoringMark[] = ".restoring";
constexpr char kLeaving[] = ".leaving";
constexpr char kCopying[] = ".copying";
constexpr char kSetAside[] = ".old";
// A mark holds a few short lines; a longer one is no mark of ours.
constexpr size_t kMarkLimit = 4096;

// Whether the run started with a record of an unfinished run that kept its backups.
bool sUnfinishedRunKept = false;
// Whether a settle ended the set of a run that did not end.
bool sEndedUnendedSet = false;

bool KeptPath(PathBuffer &out, const char *szName)
{
    return vorlc::FormatBounded(out, "%s/%s/%s", gszVolume, kKeptDir, szName);
}

bool Suffixed(PathBuffer &out, const char *szPath, const char *szSuffix)
{
    return vorlc::FormatBounded(out, "%s%s", szPath, szSuffix);
}

enum class Kind { None, File, Directory, Other };

// What is at szPath, never followed.
Kind KindOf(const char *szPath)
{
    struct stat st;
    if (lstat(szPath, &st) != 0)
        return Kind::None;
    return S_ISREG(st.st_mode) ? Kind::File : S_ISDIR(st.st_mode) ? Kind::Directory : Kind::Other;
}

// Removes what is at szPath without following it: a directory (never a link to one) with all it
// holds, anything else by unlink. True when nothing is left there; false (logged) otherwise.
bool RemovePath(const char *szPath)
{
    switch (KindOf(szPath)) {
    case Kind::None:
        return true;
    case Kind::Directory:
        if (VORLCProcExec("/bin/rm", "-rf", szPath, nullptr, nullptr) != 0)
            VORLC_LOG(LOG_ERR, "remove %s fail [%m]", szPath);
        break;
    default:
        if (unlink(szPath) != 0)
            VORLC_LOG(LOG_ERR, "unlink %s fail [%m]", szPath);
        break;
    }
    return !PathExists(szPath);
}

// Syncs the directory of a name just changed, so that the change outlasts a power loss before the
// next step. False (logged) when it could not.
bool SyncNameChange(const char *szPath)
{
    if (SyncDirectoryOf(szPath))
        return true;
    VORLC_LOG(LOG_ERR, "Failed to sync the directory of %s [%m]", szPath);
    return false;
}

// Removes what is at szPath, durably. False (logged) when it is still there or not synced.
bool RemoveDurably(const char *szPath)
{
    return !PathExists(szPath) || (RemovePath(szPath) && SyncNameChange(szPath));
}

// Syncs the volume's folder, and the patch's, after names of the staged set were taken away from
// the one (and given back to the other): a mark that says they are gone goes only once their
// removal is on disk, so that a power loss never brings back a name that was taken away while the
// mark's removal stays. False (logged) when either could not be synced.
bool SyncTakenAway()
{
    PathBuffer szVolumeEntry, szPatchEntry;
    bool synced = VolumePath(szVolumeEntry, ".") && SyncNameChange(szVolumeEntry);
    if (gszUpdaterDir[0] == '/' && PatchPath(szPatchEntry, "."))
        synced = SyncNameChange(szPatchEntry) && synced;
    return synced;
}

// Whether what is at szPath is of the kind wanted; anything else there is removed, never opened
// nor followed, and logged as not being szWhat.
bool OfKind(const char *szPath, Kind want, const char *szWhat)
{
    Kind kind = KindOf(szPath);
    if (kind != Kind::None && kind != want) {
        VORLC_LOG(LOG_ERR, "%s is not %s: removed", szPath, szWhat);
        RemovePath(szPath);
        return false;
    }
    return kind == want;
}

// Whether a mark is at szPath: a regular file, of any content. Anything else there is no mark: it
// is removed without being opened (a FIFO would block the open; a directory is not followed).
bool HasStagedMark(const char *szPath)
{
    return OfKind(szPath, Kind::File, "a regular file, so no mark");
}

// Whether a folder of the staging's own is at szPath: anything else there (a file, a link to a
// folder elsewhere) is removed, never followed.
bool HasFolder(const char *szPath)
{
    return OfKind(szPath, Kind::Directory, "a directory");
}

// One line of a set's mark.
struct SetLine {
    char sign;  // '+' brings the name, '-' takes it away
    const StagedName *name;
};

const StagedName *FindStaged(std::string_view name)
{
    for (const StagedName &staged : kStagedNames)
        if (name == staged.szStaged)
            return &staged;
    return nullptr;
}

const StagedName *ListName()
{
    return &kStagedNames[std::size(kStagedNames) - 1];
}

bool Names(const std::vector<SetLine> &set, const StagedName *name)
{
    return std::any_of(set.begin(), set.end(), [&](const SetLine &line) { return line.name == name; });
}

// The lines of a set from a mark's text; false when the text is not that: a line other than
// "+NAME" or "-NAME" of a staged name, a name twice, a line without its end, or no name brought.
bool ParseSet(std::string_view text, std::vector<SetLine> &set)
{
    set.clear();
    bool brings = false;
    while (!text.empty()) {
        size_t end = text.find('\n');
        if (end == std::string_view::npos || end < 2 || (text[0] != '+' && text[0] != '-'))
            return false;
        const StagedName *name = FindStaged(text.substr(1, end - 1));
        if (!name || Names(set, name))
            return false;
        set.push_back({text[0], name});
        brings = brings || text[0] == '+';
        text.remove_prefix(end + 1);
    }
    return brings;
}

std::string SetText(const std::vector<SetLine> &set)
{
    std::string text;
    for (const SetLine &line : set)
        text += std::string(1, line.sign) + line.name->szStaged + "\n";
    return text;
}

// Reads the mark at szPath into set. A mark that is not a regular file, or whose text is not the
// lines of a set, is no mark: it is removed (a FIFO never opened, a directory never followed).
// False when there is no mark.
bool ReadSetMark(const char *szPath, std::vector<SetLine> &set)
{
    set.clear();
    if (!HasStagedMark(szPath))
        return false;
    std::string text;
    vorlc::UniqueFd fd(open(szPath, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    bool ok = fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
    for (ssize_t got = 1; ok && got > 0 && text.size() <= kMarkLimit;) {
        char buffer[512];
        got = read(fd.get(), buffer, sizeof(buffer));
        if (got > 0)
            text.append(buffer, static_cast<size_t>(got));
        ok = got >= 0;
    }
    if (ok && text.size() <= kMarkLimit && ParseSet(text, set))
        return true;
    VORLC_LOG(LOG_ERR, "%s holds no lines of a set: no mark, removed", szPath);
    fd.reset();
    RemovePath(szPath);
    set.clear();
    return false;
}

// Creates an empty mark file, on disk with its name; false (logged) when it could not. Never
// opens what is there: a mark is made only where none is.
bool CreateMark(const char *szPath)
{
    vorlc::UniqueFd mark(open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!mark || fsync(mark.get()) != 0 || mark.close() != 0 || !SyncDirectoryOf(szPath)) {
        VORLC_LOG(LOG_ERR, "Failed to create %s [%m]", szPath);
        return false;
    }
    return true;
}

// Whether the staged list is the patch's own: a patch in the volume's root has its list there, and
// it stays the patch's.
bool IsPatchList(const char *szList)
{
    PathBuffer szPatchList;
    struct stat list, patch;
    return PatchPath(szPatchList, CKSUM_LIST_NAME) && lstat(szList, &list) == 0 && lstat(szPatchList, &patch) == 0 &&
           list.st_dev == patch.st_dev && list.st_ino == patch.st_ino;
}

// Whether szSource lies on the file system of the directory that is to hold szTarget.
bool SameFileSystem(const char *szSource, const char *szTarget)
{
    std::string dir = szTarget;
    struct stat source, target;
    return lstat(szSource, &source) == 0 && stat(dirname(dir.data()), &target) == 0 && source.st_dev == target.st_dev;
}

// Runs "/bin/mv -f" of source to target; false (logged) when it failed or did not fit.
bool Move(const char *szSource, const char *szTarget)
{
    char szCmd[4096];
    if (!FormatCommand(szCmd, "/bin/mv -f %s %s", szSource, szTarget)) {
        VORLC_LOG(LOG_ERR, "UPDTExecute(%s) fail.", szSource);
        return false;
    }
    if (UPDTExecute(szCmd) != 0) {
        VORLC_LOG(LOG_ERR, "UPDTExecute(%s) fail.", szCmd);
        return false;
    }
    return true;
}

// Syncs every file's data of the tree at szPath, and each of its directories after what it holds.
bool gTreeSynced = true;

int SyncEntry(const char *szPath, const struct stat *pStat, int flag, struct FTW *)
{
    if (!(flag == FTW_F && S_ISREG(pStat->st_mode)) && flag != FTW_DP)
        return 0;  // a link or anything else holds no data of a staged file
    int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (flag == FTW_DP ? O_DIRECTORY : 0);
    vorlc::UniqueFd fd(open(szPath, flags));
    if (!fd || fsync(fd.get()) != 0) {
        VORLC_LOG(LOG_ERR, "Failed to sync %s [%m]", szPath);
        gTreeSynced = false;
        return 1;
    }
    return 0;
}

bool SyncTree(const char *szPath)
{
    gTreeSynced = true;
    return nftw(szPath, SyncEntry, 16, FTW_PHYS | FTW_DEPTH) == 0 && gTreeSynced;
}

// Finishes or undoes a move from szSource to szTarget that a run cut short: its copy not yet in
// place goes; a source under its leaving name is removed when its copy is in place, else it gets
// its name back.
void SettleTransfer(const char *szSource, const char *szTarget)
{
    PathBuffer szLeaving, szCopying;
    if (!Suffixed(szLeaving, szSource, kLeaving) || !Suffixed(szCopying, szTarget, kCopying))
        return;
    RemovePath(szCopying);
    if (!PathExists(szLeaving))
        return;
    if (PathExists(szTarget) || PathExists(szSource)) {
        RemovePath(szLeaving);
    } else if (rename(szLeaving, szSource) != 0) {
        VORLC_LOG(LOG_ERR, "rename %s back fail [%m]", szLeaving);
    } else {
        VORLC_LOG(LOG_ERR, "%s was on its way to %s: put back", szSource, szTarget);
    }
}

// Settles every move between the patch, the work folder and the staged set that a run cut short.
void SettleTransfers()
{
    for (const StagedName &name : kStagedNames) {
        PathBuffer szPatch, szWork, szStaged;
        if (!name.szSource || !PatchPath(szPatch, name.szSource) || !WorkPath(szWork, name.szStaged) ||
            !VolumePath(szStaged, name.szStaged))
            continue;
        SettleTransfer(szPatch, szWork);   // into the work folder
        SettleTransfer(szWork, szPatch);   // back from it
        SettleTransfer(szStaged, szPatch); // back from the staged set
    }
}

// Gives a moved file or folder at szPath back to the patch when the patch no longer holds its
// source; removes it otherwise. False when it could not go back: it then stays, the only copy.
bool GiveBack(const char *szPath, const StagedName &name)
{
    PathBuffer szBack;
    Kind kind = KindOf(szPath);
    if (kind == Kind::None)
        return true;
    bool bKind = name.bDirectory ? kind == Kind::Directory : kind == Kind::File;
    if (bKind && name.szSource && gszUpdaterDir[0] == '/' && PatchPath(szBack, name.szSource) &&
        !PathExists(szBack)) {
        if (TransferPath(szPath, szBack) || !PathExists(szPath))
            return true;
        VORLC_LOG(LOG_ERR, "%s could not go back to %s: kept as the only copy", szPath, szBack);
        return false;
    }
    return RemovePath(szPath);
}

// The lines of .whole: what the newer sets change of the ended set; empty without one.
std::vector<SetLine> WholeLines()
{
    PathBuffer szWhole;
    std::vector<SetLine> set;
    if (KeptPath(szWhole, kWholeMark))
        ReadSetMark(szWhole, set);
    return set;
}

// Brings the kept set back under its staged names (see the table). Done again from the start it
// finishes what it began. False (logged) when a step failed: .restoring then stays, and the next
// run finishes it.
bool BringBack()
{
    PathBuffer szKept, szRestoring, szUnended, szList;
    if (!VolumePath(szKept, kKeptDir) || !KeptPath(szRestoring, kRestoringMark) ||
        !VolumePath(szUnended, kUnendedMark) || !VolumePath(szList, CKSUM_LIST_NAME))
        return false;
    if (!HasFolder(szKept))
        return true;
    if (!HasStagedMark(szRestoring) && !CreateMark(szRestoring))
        return false;
    std::vector<SetLine> newer = WholeLines();
    // The list goes first: a set taken apart never has a line that verifies it.
    if (Names(newer, ListName()) && !IsPatchList(szList) && !RemoveDurably(szList))
        return false;
    for (const SetLine &line : newer) {
        PathBuffer szStaged;
        if (!VolumePath(szStaged, line.name->szStaged))
            return false;
        if (std::string_view(line.name->szStaged) != CKSUM_LIST_NAME && !GiveBack(szStaged, *line.name))
            return false;
    }
    // Once the newer names are gone, and that is on disk, .whole goes: a name put back from here
    // on is never taken for a newer one, and no newer name comes back beside the kept set.
    PathBuffer szWhole;
    if (!SyncTakenAway() || !KeptPath(szWhole, kWholeMark) || !RemoveDurably(szWhole))
        return false;
    for (const StagedName &name : kStagedNames) {
        PathBuffer szStaged, szAside;
        if (!VolumePath(szStaged, name.szStaged) || !KeptPath(szAside, name.szStaged))
            return false;
        if (!PathExists(szAside))
            continue;
        if (!RemovePath(szStaged) || rename(szAside, szStaged) != 0) {
            VORLC_LOG(LOG_ERR, "Failed to put %s back [%m]", szStaged);
            return false;
        }
        if (!SyncNameChange(szStaged))
            return false;
    }
    return RemoveDurably(szUnended) && RemovePath(szKept);
}

// Keeps aside in the kept folder every name of the staged set that the set changes and that is not
// kept yet; when the staged set is an ended one, first makes the folder and .unended. .whole then
// names every line so far. Done again from the start it finishes what it began. False (logged).
bool KeepAside(const std::vector<SetLine> &set)
{
    PathBuffer szUnended, szKept, szWhole, szVolumeEntry;
    if (!VolumePath(szUnended, kUnendedMark) || !VolumePath(szKept, kKeptDir) || !KeptPath(szWhole, kWholeMark) ||
        !VolumePath(szVolumeEntry, "."))
        return false;
    std::vector<SetLine> all;
    bool more = false;
    if (HasStagedMark(szUnended) && HasFolder(szKept)) {
        all = WholeLines();
    } else {
        // A kept folder without .unended is of a run that ended.
        bool unended = HasStagedMark(szUnended);
        if ((!unended && !RemovePath(szKept)) || mkdir(szKept, 0755) != 0 || !SyncDirectoryOf(szKept)) {
            VORLC_LOG(LOG_ERR, "Failed to create %s [%m]", szKept);
            return false;
        }
        if (!unended && !CreateMark(szUnended))
            return false;
        // The staged names are a run's that did not end, and no ended set is kept: they all go when
        // the kept set is brought back.
        if (unended) {
            for (const StagedName &name : kStagedNames)
                all.push_back({'+', &name});
            more = true;
        }
    }
    for (const SetLine &line : set) {
        if (Names(all, line.name))
            continue;  // kept already, or taken by a newer set: what is in place is that set's
        all.push_back(line);
        more = true;
        PathBuffer szStaged, szAside;
        if (!VolumePath(szStaged, line.name->szStaged) || !KeptPath(szAside, line.name->szStaged))
            return false;
        if (!PathExists(szStaged) || PathExists(szAside) || IsPatchList(szStaged))
            continue;
        if (rename(szStaged, szAside) != 0) {
            VORLC_LOG(LOG_ERR, "Failed to keep %s aside [%m]", szStaged);
            return false;
        }
    }
    if (!more)
        return true;
    if (!SyncDirectoryOf(szVolumeEntry) || !SyncDirectoryOf(szWhole) ||
        ReplaceFile(szWhole, SetText(all)) != ReplaceStep::Done) {
        VORLC_LOG(LOG_ERR, "Failed to mark %s whole [%m]", szKept);
        return false;
    }
    return true;
}

// Whether every name the set brings is in the work folder, as what it claims to be, or (once
// the set is kept aside) already in place.
bool SetIsThere(const std::vector<SetLine> &set)
{
    PathBuffer szUnended;
    std::vector<SetLine> kept;
    if (!VolumePath(szUnended, kUnendedMark))
        return false;
    if (KindOf(szUnended) == Kind::File)
        kept = WholeLines();
    for (const SetLine &line : set) {
        PathBuffer szWork, szStaged;
        if (line.sign != '+')
            continue;
        if (!WorkPath(szWork, line.name->szStaged) || !VolumePath(szStaged, line.name->szStaged))
            return false;
        Kind want = line.name->bDirectory ? Kind::Directory : Kind::File;
        if (KindOf(szWork) == want)
            continue;
        if (KindOf(szWork) == Kind::None && Names(kept, line.name) && KindOf(szStaged) == want)
            continue;
        VORLC_LOG(LOG_ERR, "%s/%s/%s brings %s, which is not there", gszVolume, kWorkDir, kCompleteMark,
                  line.name->szStaged);
        return false;
    }
    return true;
}

// Puts the whole set of the work folder in place of the staged set (see the table). Done again
// from the start it finishes what it began. False (logged) when a step failed.
bool PutInPlace(const std::vector<SetLine> &set)
{
    PathBuffer szList, szWorkList, szMark, szDir;
    if (!VolumePath(szList, CKSUM_LIST_NAME) || !WorkPath(szWorkList, CKSUM_LIST_NAME) ||
        !WorkPath(szMark, kCompleteMark) || !VolumePath(szDir, kWorkDir))
        return false;
    if (!KeepAside(set))
        return false;
    // The staged list goes while the set's own is still to come; a patch in the volume's root has
    // its own list there, which is replaced, never removed.
    if (PathExists(szWorkList) && !IsPatchList(szList) && !RemoveDurably(szList))
        return false;
    for (int pass = 0; pass < 2; ++pass) {
        for (const SetLine &line : set) {
            const char *szName = line.name->szStaged;
            if ((std::string_view(szName) == CKSUM_LIST_NAME) != (pass == 1))
                continue;
            PathBuffer szStaged, szWork, szOld;
            if (!VolumePath(szStaged, szName) || !WorkPath(szWork, szName) || !Suffixed(szOld, szWork, kSetAside))
                return false;
            if (!PathExists(line.sign == '+' ? szWork : szStaged))
                continue;  // in place, or gone, already
            // A folder is set aside before it goes: the name then never holds part of one.
            if (KindOf(szStaged) == Kind::Directory && (!RemovePath(szOld) || rename(szStaged, szOld) != 0)) {
                VORLC_LOG(LOG_ERR, "rename %s fail [%m]", szStaged);
                return false;
            }
            if (line.sign == '-' ? !RemovePath(szStaged) : rename(szWork, szStaged) != 0) {
                VORLC_LOG(LOG_ERR, "Failed to put %s in place [%m]", szStaged);
                return false;
            }
            // Each name in place survives a power loss before the next one changes.
            if (!SyncNameChange(szStaged))
                return false;
        }
    }
    return RemoveDurably(szMark) && RemovePath(szDir);
}

// The set of the work folder's .complete, when it is one that can be put in place.
bool CompleteSet(std::vector<SetLine> &set)
{
    PathBuffer szMark;
    return WorkPath(szMark, kCompleteMark) && ReadSetMark(szMark, set) && SetIsThere(set);
}

// The run that put the staged set in place has ended: the set belongs with the boot images as they
// are, and the set it kept aside goes. False (logged) when a step failed.
bool EndSet()
{
    PathBuffer szUnended, szKept;
    return VolumePath(szUnended, kUnendedMark) && VolumePath(szKept, kKeptDir) && RemoveDurably(szUnended) &&
           RemovePath(szKept);
}

// Takes every staged name away, the list first (what they hold of the patch given back to it):
// a set that belongs to a run that did not end, with no set kept aside to bring back.
bool TakeAwayStagedSet()
{
    bool gone = true;
    PathBuffer szList;
    if (VolumePath(szList, CKSUM_LIST_NAME) && !IsPatchList(szList))
        gone = RemoveDurably(szList);
    for (const StagedName &name : kStagedNames) {
        PathBuffer szStaged;
        if (gone && std::string_view(name.szStaged) != CKSUM_LIST_NAME && VolumePath(szStaged, name.szStaged))
            gone = GiveBack(szStaged, name);
    }
    // On disk before .unended goes.
    return gone && SyncTakenAway();
}

// Settles the marks as a run that starts does (see the table).
bool Settle()
{
    PathBuffer szWork, szKept, szUnended, szWhole, szRestoring, szMark;
    if (!VolumePath(szWork, kWorkDir) || !VolumePath(szKept, kKeptDir) || !VolumePath(szUnended, kUnendedMark) ||
        !KeptPath(szWhole, kWholeMark) || !KeptPath(szRestoring, kRestoringMark) || !WorkPath(szMark, kCompleteMark))
        return false;
    SettleTransfers();
    bool kept = HasFolder(szKept), unended = HasStagedMark(szUnended);
    if (kept) {
        std::vector<SetLine> whole;
        bool hasWhole = ReadSetMark(szWhole, whole);
        if ((HasStagedMark(szRestoring) || (unended && !hasWhole)) && !BringBack())
            return false;
        kept = HasFolder(szKept);
        unended = HasStagedMark(szUnended);
    }
    if (HasFolder(szWork)) {
        std::vector<SetLine> set;
        bool complete = CompleteSet(set);
        if (complete && !sUnfinishedRunKept) {
            if (!PutInPlace(set))
                return false;
        } else {
            // A set put in place in part that cannot be finished: the kept set comes back first.
            if (!sUnfinishedRunKept && unended && kept && HasStagedMark(szMark) && !BringBack())
                return false;
            DropWork();
        }
    }
    unended = HasStagedMark(szUnended);
    if (!sUnfinishedRunKept && unended) {
        if (!EndSet())
            return false;
        sEndedUnendedSet = true;
    }
    if (!HasStagedMark(szUnended) && HasFolder(szKept) && !RemovePath(szKept))
        return false;
    return !PathExists(szWork);
}

} // namespace

bool VolumePath(PathBuffer &out, const char *szName)
{
    return vorlc::FormatBounded(out, "%s/%s", gszVolume, szName);
}

bool WorkPath(PathBuffer &out, const char *szName)
{
    return vorlc::FormatBounded(out, "%s/%s/%s", gszVolume, kWorkDir, szName);
}

bool PatchPath(PathBuffer &out, const char *szName)
{
    return vorlc::FormatBounded(out, "%s/%s", gszUpdaterDir, szName);
}

bool PathExists(const char *szPath)
{
    return KindOf(szPath) != Kind::None;
}

bool TransferPath(const char *szSource, const char *szTarget)
{
    if (SameFileSystem(szSource, szTarget))
        return Move(szSource, szTarget);
    PathBuffer szLeaving, szCopying;
    char szCmd[4096];
    if (!Suffixed(szLeaving, szSource, kLeaving) || !Suffixed(szCopying, szTarget, kCopying) ||
        !FormatCommand(szCmd, "/bin/cp -a %s %s", szLeaving, szCopying)) {
        VORLC_LOG(LOG_ERR, "UPDTExecute(%s) fail.", szSource);
        return false;
    }
    if (!RemovePath(szCopying))
        return false;
    if (rename(szSource, szLeaving) != 0) {
        VORLC_LOG(LOG_ERR, "rename %s fail [%m]", szSource);
        return false;
    }
    // The copy, each file's data and each directory, is on disk before it takes the target's name:
    // from then on a run that finds the target removes the source.
    bool copied = UPDTExecute(szCmd) == 0 && SyncTree(szCopying);
    bool placed = copied && rename(szCopying, szTarget) == 0;
    if (!placed || !SyncDirectoryOf(szTarget)) {
        VORLC_LOG(LOG_ERR, "UPDTExecute(%s) fail.", szCmd);
        if (placed)
            RemovePath(szTarget);
        RemovePath(szCopying);
        if (rename(szLeaving, szSource) != 0)
            VORLC_LOG(LOG_ERR, "rename %s back fail [%m]", szLeaving);
        return false;
    }
    if (!RemoveDurably(szLeaving)) {
        VORLC_LOG(LOG_ERR, "%s is at %s, and what is left of it stays for the next run", szSource, szTarget);
        return false;
    }
    return true;
}

bool SettleStagedSet()
{
    return Settle();
}

bool BeginWork()
{
    PathBuffer szDir;
    if (!VolumePath(szDir, kWorkDir) || mkdir(szDir, 0755) != 0) {
        VORLC_LOG(LOG_ERR, "Failed to create %s [%m]", szDir);
        return false;
    }
    return true;
}

void DropWork()
{
    PathBuffer szDir, szMark;
    if (!VolumePath(szDir, kWorkDir) || !WorkPath(szMark, kCompleteMark) || !HasFolder(szDir))
        return;
    // Without its mark, no run puts a part of the set in place.
    if (!RemoveDurably(szMark))
        return;
    bool kept = false;
    for (const StagedName &name : kStagedNames) {
        PathBuffer szWork;
        if (WorkPath(szWork, name.szStaged) && !GiveBack(szWork, name))
            kept = true;
    }
    if (!kept)
        RemovePath(szDir);
}

bool StageWork(const std::string &lines)
{
    PathBuffer szDir, szMark, szKept;
    std::vector<SetLine> set;
    if (!VolumePath(szDir, kWorkDir) || !WorkPath(szMark, kCompleteMark) || !VolumePath(szKept, kKeptDir) ||
        !ParseSet(lines, set))
        return false;
    // What the set's files hold is on the volume before the mark says the set is whole.
    vorlc::UniqueFd dir(open(szDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir || syncfs(dir.get()) != 0) {
        VORLC_LOG(LOG_ERR, "Failed to sync %s [%m]", szDir);
        DropWork();
        return false;
    }
    dir.reset();
    if (ReplaceFile(szMark, lines) != ReplaceStep::Done) {
        VORLC_LOG(LOG_ERR, "Failed to mark %s complete [%m]", szDir);
        DropWork();
        return false;
    }
    if (PutInPlace(set))
        return true;
    // The earlier set comes back before the mark goes: a run cut short in between finds the kept
    // set half brought back, never a set in place in part without its mark.
    if (HasFolder(szKept) && !BringBack()) {
        VORLC_LOG(LOG_ERR, "%s stays for the next run to bring back", szKept);
        return false;
    }
    DropWork();
    return false;
}

} // namespace updt

int UPDTSettleStagedSet(int bUnfinishedRunKept)
{
    updt::sUnfinishedRunKept = bUnfinishedRunKept != 0;
    updt::sEndedUnendedSet = false;
    if (!updt::SettleStagedSet())
        VORLC_LOG(LOG_ERR, "%s/%s: what a run before left is not settled yet", gszVolume, updt::kWorkDir);
    return updt::sEndedUnendedSet ? 1 : 0;
}

void UPDTEndStagedSet(void)
{
    updt::DropWork();
    updt::EndSet();
}

void UPDTRemoveUpgradeFiles(void)
{
    updt::PathBuffer szUnended, szKept;
    if (!updt::VolumePath(szUnended, updt::kUnendedMark) || !updt::VolumePath(szKept, updt::kKeptDir))
        return;
    if (updt::HasStagedMark(szUnended)) {
        if (updt::HasFolder(szKept) ? !updt::BringBack()
                                    : !(updt::TakeAwayStagedSet() && updt::RemoveDurably(szUnended)))
            return;
    }
    updt::DropWork();
    if (!updt::HasStagedMark(szUnended))
        updt::RemovePath(szKept);
}

int UPDTBringBackStagedSet(void)
{
    UPDTRemoveUpgradeFiles();
    updt::PathBuffer szUnended, szRestoring;
    if (!updt::VolumePath(szUnended, updt::kUnendedMark) || !updt::KeptPath(szRestoring, updt::kRestoringMark))
        return -1;
    // .restoring was on disk before the first name went: every later run finishes what is left.
    if (updt::KindOf(szUnended) != updt::Kind::File || updt::KindOf(szRestoring) == updt::Kind::File)
        return 0;
    VORLC_LOG(LOG_ERR, "%s/%s: the staged set of a run that did not end is still in place", gszVolume,
              updt::kUnendedMark);
    return -1;
}
