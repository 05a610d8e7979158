// The record of a run that did not end: one small key=value file in a fixed place on the system
// partition, "/.zovi/update.unfinished", that every run reads before anything else. It is the one
// truth about the backups a run keeps for the next: the flash dumps (a directory "b@ckup") and the
// boot-file backup (a directory "zovib@ckup" on the run's volume).
//
//   state=unfinished | new | old
//   kept=dumps,bootbackup          the places below that hold a complete, marked backup
//   dumps=PATH                     where the flash dumps are (or will be) kept
//   bootbackup=PATH                where the boot-file backup is (or will be) kept
//   migration=/.zovi/patch.old     where the migration copy waits while the run lasts
//
// A run writes the record ("unfinished", nothing kept) before its first change to the boot
// images, and adds a backup to "kept" once the backup is marked complete and on disk: from then on
// that backup is the only copy of the boot images as they were, wherever the run was started
// from. A later run takes the kept backups from the places named, whatever its own patch directory
// or volume; a kept backup it cannot find (its volume not mounted, its folder removed or not what
// it claims) stops every run that would change the boot images, before anything is changed, and
// the record stays for a run that can reach it. A run never replaces the place of a kept backup
// with its own. When a run's outcome is final, one atomic rewrite turns the state into "new" or
// "old"; only then are the migration copy set aside dropped ("new") or put back ("old"), the marks
// (synced) and the dumps removed, and the record last. A run that finds a settled record settles
// a migration copy still set aside by its state before anything else.
//
// The flash dumps are kept beside the record, in "/.zovi/b@ckup", where no patch directory that
// is deleted or volume that is not mounted can take them away (in a network install, where "/" is
// a ramdisk, in the patch directory as before). The system partition is never filled for them:
// where it lacks room for the dumps, the migration copy the run makes there and a margin, they
// are kept in the patch directory as before, and where neither has room the run changes nothing.
// "/.zovi" must be a directory of root's that no one else may write: a link there is never
// followed, and the run stops. Anything but a regular file at the record's place stops the run
// too, as a record that cannot be read does: no backup is cleared on the strength of a record
// that was not read. Both backups are kept backups (kept_backup.h): each copy's size and CRC-32
// are in the backup's mark, and a kept backup whose copies differ from them stops the run before
// it changes anything. A run that fails while its record keeps nothing leaves neither its partial
// dumps nor the record behind. Records without "kept", written by the earlier form of this
// record, are still read: a named place counts as kept when its backup is marked.
// Without a record, a marked "b@ckup" in the run's own patch directory is the dump set of an
// earlier version of the updater, which kept its dumps there and wrote no record.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "file_replace.h"
#include "flash_common.h"
#include "internal/bounded_format.h"
#include "internal/line_reader.h"
#include "internal/module.h"
#include "internal/open_regular.h"
#include "internal/unique_fd.h"
#include "kept_backup.h"
#include "updater.h"
#include "vorlc/file.h"
#include "vorlc/mtd.h"

VORLC_MODULE("updater");

namespace {

constexpr char kRecordDir[] = "/.zovi";
constexpr char kRecordPath[] = "/.zovi/update.unfinished";
constexpr char kOwnDumpDir[] = "/.zovi/b@ckup";
constexpr char kDumpDirName[] = "b@ckup";
constexpr char kBootBackupName[] = "zovib@ckup";
constexpr char kMigrationAside[] = "/.zovi/patch.old";
// Room left free on a file system beside the dumps, so that neither the system partition nor the
// volume is filled by them.
constexpr uint64_t kDumpRoomMargin = 8 * 1024 * 1024;

using Path = char[1024];

// The two backups a run keeps, by their names in the record's "kept".
enum Backup { kDumps, kBootBackup, kBackups };
constexpr const char *kKeptWord[kBackups] = {"dumps", "bootbackup"};

// The places of a run that did not end, taken over by this run; empty: this run's own.
Path sInherited[kBackups] = {};
// The backups the record lists as kept (this run's own once they are complete, or inherited).
bool sKept[kBackups] = {};
// Whether a record exists that this run keeps up to date: an unfinished one found, or written.
bool sRecordWritten = false;
// The dump directory a record found at the start named without keeping it (partial dumps of a
// killed run): removed with this run's own when this run settles.
Path sStaleDumpDir = {};
// A record that stops every run that would change the boot images (logged when it was read).
bool sBlocked = false;
// This run has settled its record (it may stay, settled, while a mark it names could not go).
bool sSettled = false;
// Where this run keeps its own dumps when it makes them, chosen by the room there; empty: the
// default place.
Path sChosenDumpDir = {};
// Scratch for the default places, rebuilt on each call (the updater directory and volume are set
// by then).
Path sDefaultDumpDir = {};
Path sDefaultBootBackupDir = {};

// Whether path is an absolute path without "." or ".." components whose last component is name:
// the only places a record may name, so that a damaged record never makes a run remove or restore
// anything else.
bool IsPlace(std::string_view path, std::string_view name)
{
    if (path.empty() || path.front() != '/' || path.size() >= sizeof(Path) || path.find('\0') != path.npos)
        return false;
    size_t start = 1;
    std::string_view last;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == path.npos)
            end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        last = part;
        start = end + 1;
    }
    return last == name;
}

void SetPlace(Path &place, const std::string &path)
{
    memcpy(place, path.c_str(), path.size() + 1);
}

struct Record {
    std::string state, kept, dumps, bootBackup;
    bool hasKept = false;  // written by this form of the record
};

// The record's value of szKey; empty when it is absent, unreadable or longer than a place.
std::string RecordValue(const char *szKey, bool *pPresent = nullptr)
{
    Path szValue;
    int got = VORLCFileGetKeyValue(kRecordPath, szKey, szValue, sizeof(szValue), 0);
    if (pPresent)
        *pPresent = got > 0;
    return got > 0 ? szValue : "";
}

// Whether the record has a line of szKey, with a value or without: the key reader tells an empty
// value ("kept=", nothing kept) from no key (the earlier form of the record) by neither.
bool RecordHasKey(const char *szKey)
{
    vorlc::UniqueFd fd(vorlc::OpenRegularForReading(kRecordPath));
    vorlc::UniqueFile file(fd ? fdopen(fd.get(), "r") : nullptr);
    if (!file)
        return false;
    fd.release();
    vorlc::LineReader reader(file.get());
    while (char *line = reader.Next())
        if (VORLCFileLineKeyMatch(line, szKey) == 1)
            return true;
    return false;
}

enum class Found { None, Record, Unreadable };

// Stops the run with szLine, which says why, in the system log and the update log.
void Block(const char *szLine)
{
    VORLC_LOG(LOG_ERR, "%s (%s)", szLine, kRecordPath);
    UPDTWriteUpdateLog(szLine);
    sBlocked = true;
}

// Reads the record. None: there is none; Unreadable (logged): it is there but cannot be read, or
// something else than a regular file stands in its place (a link, a FIFO, a folder), which may
// hide the record of a run that did not end: the run then must not change the boot images, nor
// clear a backup on its strength.
Found ReadRecord(Record &record)
{
    struct stat st;
    if (lstat(kRecordPath, &st) != 0) {
        if (errno == ENOENT)
            return Found::None;
        VORLC_LOG(LOG_ERR, "fail to read %s [%m]", kRecordPath);
        return Found::Unreadable;
    }
    if (!S_ISREG(st.st_mode)) {
        VORLC_LOG(LOG_ERR, "%s is not a regular file: not read", kRecordPath);
        Block("The record /.zovi/update.unfinished of the system partition is not a regular file: nothing is "
              "changed until it is one or is removed");
        return Found::Unreadable;
    }
    record.state = RecordValue("state");
    if (record.state.empty()) {
        VORLC_LOG(LOG_ERR, "fail to read %s [%m]", kRecordPath);
        return Found::Unreadable;
    }
    record.kept = RecordValue("kept", &record.hasKept);
    record.hasKept = record.hasKept || RecordHasKey("kept");
    record.dumps = RecordValue("dumps");
    record.bootBackup = RecordValue("bootbackup");
    return Found::Record;
}

// Whether the record's list of kept backups names the backup.
bool ListsKept(const std::string &kept, Backup backup)
{
    std::string_view rest(kept);
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        if (rest.substr(0, comma) == kKeptWord[backup])
            return true;
        rest = comma == rest.npos ? std::string_view() : rest.substr(comma + 1);
    }
    return false;
}

// Whether the record's folder may be used: absent (made when the record is first written), or a
// directory of root's that no one else may write: anyone who could would put a record and dumps
// there that the next run writes into the flash. A link is never followed: the record, the dumps
// and their removal would go wherever it points. Anything else is logged, and written to the
// update log.
bool RecordDirUsable()
{
    struct stat st = {};
    if (lstat(kRecordDir, &st) != 0 ? errno == ENOENT : S_ISDIR(st.st_mode) && st.st_uid == 0 && !(st.st_mode & 022))
        return true;
    if (S_ISDIR(st.st_mode) && st.st_uid == 0) {
        VORLC_LOG(LOG_ERR, "refusing %s: writable by others than root (mode %04o)", kRecordDir,
                  static_cast<unsigned>(st.st_mode & 07777));
        UPDTWriteUpdateLog("The folder /.zovi of the system partition is writable by others than root: nothing is "
                           "changed until only root may write it");
        return false;
    }
    VORLC_LOG(LOG_ERR, "refusing %s: not a directory of root's", kRecordDir);
    UPDTWriteUpdateLog("The folder /.zovi of the system partition is not a directory of root's: nothing is "
                       "changed until it is");
    return false;
}

// Makes the record's folder when it is absent, its name synced into "/" before anything relies
// on it; false (logged) when it cannot be made or is not a directory of root's.
bool MakeRecordDir()
{
    if (mkdir(kRecordDir, 0755) == 0) {
        if (updt::SyncDirectoryOf(kRecordDir))
            return true;
        VORLC_LOG(LOG_ERR, "fail to sync the creation of %s [%m]", kRecordDir);
        return false;
    }
    if (errno != EEXIST) {
        VORLC_LOG(LOG_ERR, "fail to create %s [%m]", kRecordDir);
        return false;
    }
    return RecordDirUsable();
}

// Puts the record in place whole, with the state, the kept backups and this run's places. False
// (logged) on failure.
bool WriteRecord(const char *szState)
{
    if (!MakeRecordDir())
        return false;
    std::string kept;
    for (int b = 0; b < kBackups; ++b)
        if (sKept[b])
            kept += std::string(kept.empty() ? "" : ",") + kKeptWord[b];
    std::string text = std::string("state=") + szState + "\nkept=" + kept + "\ndumps=" + UPDTDumpDir() +
                       "\nbootbackup=" + UPDTBootBackupDir() + "\nmigration=" + kMigrationAside + "\n";
    if (updt::ReplaceFile(kRecordPath, text) != updt::ReplaceStep::Done) {
        VORLC_LOG(LOG_ERR, "fail to write %s [%m]", kRecordPath);
        return false;
    }
    return true;
}

bool RemoveRecord()
{
    if (unlink(kRecordPath) != 0 && errno != ENOENT) {
        VORLC_LOG(LOG_ERR, "fail to remove %s [%m]", kRecordPath);
        return false;
    }
    if (!updt::SyncDirectoryOf(kRecordPath))
        VORLC_LOG(LOG_ERR, "fail to sync the removal of %s [%m]", kRecordPath);
    sRecordWritten = false;
    return true;
}

// Whether the backup at the place now in force is marked complete.
bool MarkedNow(Backup backup)
{
    return backup == kDumps ? UPDTDumpSetMarked() == 1 : UPDTBootBackupMarked() == 1;
}

// Removes the dumps' mark (synced) and the dumps at szDir; false (logged) when the mark stayed.
bool ClearDumps(const char *szDir)
{
    if (!szDir[0])
        return true;
    if (!updt::KeptBackup(szDir).RemoveMark()) {
        VORLC_LOG(LOG_ERR, "fail to remove %s/%s [%m]", szDir, updt::kCompleteMark);
        return false;
    }
    if (!updt::RemoveOwnDirectory(szDir))
        VORLC_LOG(LOG_ERR, "fail to remove %s", szDir);
    return true;
}

// Says in the update log that the record could not be put right: the next run settles it.
void SayRecordStays()
{
    UPDTWriteUpdateLog("The record /.zovi/update.unfinished of the system partition could not be put right: the next "
                       "update settles it");
}

// Removes the marks and the dumps of the places now in force (and the partial dumps a record
// named), then the record. False (logged) when a mark stayed: the record then stays too, so that
// the next run clears them.
bool ClearKeptAndRecord()
{
    UPDTEndBootBackup();
    bool cleared = !MarkedNow(kBootBackup);
    cleared = ClearDumps(UPDTDumpDir()) && cleared;
    cleared = ClearDumps(sStaleDumpDir) && cleared;
    if (!cleared) {
        VORLC_LOG(LOG_ERR, "a backup is still marked: %s stays for the next run", kRecordPath);
        return false;
    }
    sStaleDumpDir[0] = '\0';
    return RemoveRecord();
}

// Stops the run: a kept backup of a run that did not end cannot be found where the record says.
void BlockUnreachable(Backup backup, const char *szPlace)
{
    char szLine[1400];
    vorlc::FormatBounded(szLine, "The %s of an update that did not end are not found in %s: nothing is changed "
                                 "until they are back there",
                         backup == kDumps ? "flash dumps" : "boot files", szPlace);
    Block(szLine);
}

// Stops the run: a copy of a kept backup (or the backup's mark) is not the one the run that did not
// end made.
void BlockCopy(Backup backup, const char *szCopy)
{
    char szLine[1400];
    vorlc::FormatBounded(szLine, "The %s %s of an update that did not end is not the one it made: nothing is changed",
                         backup == kDumps ? "flash dump" : "boot file copy", szCopy);
    Block(szLine);
}

// A record of a run that did not end: takes over the backups it keeps, or stops the run when one
// cannot be found. In the earlier form of the record (no "kept"), a place counts as kept when its
// backup is marked.
void TakeOverUnfinished(const Record &record)
{
    const std::string *places[kBackups] = {&record.dumps, &record.bootBackup};
    const char *names[kBackups] = {kDumpDirName, kBootBackupName};
    for (int b = 0; b < kBackups; ++b) {
        const std::string &place = *places[b];
        bool valid = IsPlace(place, names[b]);
        bool listed = record.hasKept ? ListsKept(record.kept, static_cast<Backup>(b)) : valid;
        if (!place.empty() && !valid)
            VORLC_LOG(LOG_ERR, "%s names a place that is not a backup of the updater: not used", kRecordPath);
        if (!listed)
            continue;
        if (valid) {
            SetPlace(sInherited[b], place);
            if (MarkedNow(static_cast<Backup>(b))) {
                sKept[b] = true;
                VORLC_LOG(LOG_ERR, "a run that did not end kept its %s in %s",
                          b == kDumps ? "flash dumps" : "boot files", sInherited[b]);
                continue;
            }
            sInherited[b][0] = '\0';
        }
        if (record.hasKept)
            BlockUnreachable(static_cast<Backup>(b), place.c_str());
    }
    // Dumps the record names but does not keep are the partial dumps of a run killed before they
    // were complete: of no use, and removed when this run settles.
    if (!sKept[kDumps] && IsPlace(record.dumps, kDumpDirName))
        SetPlace(sStaleDumpDir, record.dumps);
}

// Without a record: a marked dump set in the patch directory, which an earlier version of the
// updater kept there, and a marked boot-file backup, are those of a run that did not end.
void TakeOverUnrecorded()
{
    Path szLegacy;
    if (vorlc::FormatBounded(szLegacy, "%s/%s", gszUpdaterDir, kDumpDirName) &&
        updt::KeptBackup(szLegacy).HasMark()) {
        memcpy(sInherited[kDumps], szLegacy, sizeof(szLegacy));
        sKept[kDumps] = true;
        VORLC_LOG(LOG_ERR, "a run that did not end kept its flash dumps in %s", sInherited[kDumps]);
    }
    sKept[kBootBackup] = MarkedNow(kBootBackup);
}

// Lists the backup in the record as kept, or no longer, when this run keeps a record. Returns 0
// (also when nothing changes); -1 (logged) when the record could not be rewritten, the list as it
// was.
int RecordKept(Backup backup, bool kept)
{
    if (!sRecordWritten || sKept[backup] == kept)
        return 0;
    sKept[backup] = kept;
    if (WriteRecord("unfinished"))
        return 0;
    // A backup let go that was the last one kept leaves a record that keeps nothing: the record
    // goes instead (which needs no room). It goes first, as it still keeps the backup on disk: a
    // record is never left keeping a backup whose mark is gone; what it named goes after.
    if (!kept && !sKept[kDumps] && !sKept[kBootBackup]) {
        VORLC_LOG(LOG_ERR, "%s keeps nothing any more: removing it", kRecordPath);
        if (RemoveRecord()) {
            ClearKeptAndRecord();
            return 0;
        }
    }
    sKept[backup] = !kept;
    SayRecordStays();
    return -1;
}

// The default place of this run's own dumps.
const char *DefaultDumpDir()
{
    // In a network install "/" is a ramdisk: the dumps stay on the volume, with the patch.
    if (gIsNetInstall)
        vorlc::FormatBounded(sDefaultDumpDir, "%s/%s", gszUpdaterDir, kDumpDirName);
    else
        vorlc::FormatBounded(sDefaultDumpDir, "%s", kOwnDumpDir);
    return sDefaultDumpDir;
}

// The bytes of the flash's dumps: one of each partition device of the flash table, whole, as the
// kernel tells its size (sysfs, else the device itself). A device that cannot tell its size is
// left out (logged): it cannot be dumped either, and the run fails at its directory or its dump,
// before the flash is changed.
uint64_t DumpsSize()
{
    uint64_t size = 0;
    for (const PART_DEV *pair = gPartDevTable; pair->szPart && pair->szDev; ++pair) {
        uint64_t device = 0;
        mtd_info_user info = {};
        if (updt::ReadMtdAttribute(pair->szDev, "size", device))
            size += device;
        else if (ZOVIMTDGetDeviceInfo(pair->szDev, &info, sizeof(info)) == 0)
            size += info.size;
        else
            VORLC_LOG(LOG_ERR, "fail to get the size of %s [%m]", pair->szDev);
    }
    return size;
}

// The bytes available (to others than root: root's reserve stays free) on the file system that
// szDir is or would be made on (its nearest existing folder). False when it cannot be told.
bool FreeBytesFor(const char *szDir, uint64_t &free)
{
    std::string dir(szDir);
    struct statvfs st;
    for (;;) {
        if (statvfs(dir.c_str(), &st) == 0)
            break;
        size_t slash = dir.rfind('/');
        if (errno != ENOENT || slash == std::string::npos || dir == "/")
            return false;
        dir = slash == 0 ? "/" : dir.substr(0, slash);
    }
    free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    return true;
}

} // namespace

const char *UPDTDumpDir(void)
{
    if (sInherited[kDumps][0])
        return sInherited[kDumps];
    if (sChosenDumpDir[0])
        return sChosenDumpDir;
    return DefaultDumpDir();
}

int UPDTChooseDumpDir(void)
{
    sChosenDumpDir[0] = '\0';
    if (sBlocked)
        return -1;
    // The kept dumps of a run that did not end are used as they are: nothing is dumped.
    if (sKept[kDumps])
        return 0;
    uint64_t dumps = DumpsSize();
    // The default place, then the patch directory (where the dumps were kept before). On the
    // system partition the migration copy that the run makes there later needs its room too.
    struct Place {
        Path dir;
        uint64_t need, free;
    } places[2] = {};
    int count = 0;
    vorlc::FormatBounded(places[count].dir, "%s", DefaultDumpDir());
    places[count++].need = dumps + kDumpRoomMargin + (gIsNetInstall ? 0 : UPDTMigrationCopySize());
    if (vorlc::FormatBounded(places[count].dir, "%s/%s", gszUpdaterDir, kDumpDirName) &&
        strcmp(places[count].dir, places[0].dir) != 0)
        places[count++].need = dumps + kDumpRoomMargin;
    for (int i = 0; i < count; ++i) {
        Place &place = places[i];
        if (!FreeBytesFor(place.dir, place.free)) {
            VORLC_LOG(LOG_ERR, "fail to get the free space for %s [%m]", place.dir);
            continue;
        }
        if (place.free < place.need) {
            VORLC_LOG(LOG_ERR, "no room for the flash dumps in %s: %llu KB needed, %llu KB free", place.dir,
                      static_cast<unsigned long long>(place.need / 1024),
                      static_cast<unsigned long long>(place.free / 1024));
            continue;
        }
        // A mark there that no record keeps is no run's: it goes before the place is used.
        if (!updt::KeptBackup(place.dir).RemoveMark()) {
            VORLC_LOG(LOG_ERR, "fail to remove %s/%s [%m]", place.dir, updt::kCompleteMark);
            return -1;
        }
        memcpy(sChosenDumpDir, place.dir, sizeof(Path));
        if (i > 0)
            VORLC_LOG(LOG_ERR, "the flash dumps are kept in %s", sChosenDumpDir);
        return 0;
    }
    auto room = [&](const Place &place) {
        return std::to_string(place.need / 1024) + " KB free " +
               (&place == &places[0] && !gIsNetInstall ? std::string("on the system partition (") + place.dir + ")"
                                                       : std::string("in ") + place.dir);
    };
    std::string line = "Not enough space for the flash dumps: they need " + room(places[0]);
    if (count > 1)
        line += " or " + room(places[1]);
    VORLC_LOG(LOG_ERR, "%s", line.c_str());
    UPDTWriteUpdateLog(line.c_str());
    return -1;
}

const char *UPDTBootBackupDir(void)
{
    if (sInherited[kBootBackup][0])
        return sInherited[kBootBackup];
    vorlc::FormatBounded(sDefaultBootBackupDir, "%s/%s", gszVolume, kBootBackupName);
    return sDefaultBootBackupDir;
}

int UPDTReadUnfinishedRun(void)
{
    for (int b = 0; b < kBackups; ++b) {
        sInherited[b][0] = '\0';
        sKept[b] = false;
    }
    sStaleDumpDir[0] = sChosenDumpDir[0] = '\0';
    sRecordWritten = sBlocked = sSettled = false;
    if (!RecordDirUsable()) {
        sBlocked = true;
        return -1;
    }
    Record record;
    switch (ReadRecord(record)) {
    case Found::None:
        TakeOverUnrecorded();
        break;
    case Found::Unreadable:
        sBlocked = true;
        return -1;
    case Found::Record:
        if (record.state == "new" || record.state == "old") {
            // A run that ended may have been cut before it settled the migration copy it set aside
            // (or that a run it took over set aside): that goes with its outcome first, while the
            // record still tells it.
            if (UPDTSettleMigrationCopyAside(record.state == "new") != 0) {
                VORLC_LOG(LOG_ERR, "%s stays until the migration copy it tells of is settled", kRecordPath);
                sBlocked = true;
                return -1;
            }
            // A run settled: what it kept is of no use any more, and goes before this run begins.
            // Its places are cleared whether marked or not; a link there is never followed. A
            // record that names anything but the updater's own backups is not the updater's:
            // nothing it names is taken or removed, and the run goes on as without it.
            if (!IsPlace(record.dumps, kDumpDirName) || !IsPlace(record.bootBackup, kBootBackupName)) {
                VORLC_LOG(LOG_ERR, "%s names a place that is not a backup of the updater: not used", kRecordPath);
                TakeOverUnrecorded();
                break;
            }
            SetPlace(sInherited[kDumps], record.dumps);
            SetPlace(sInherited[kBootBackup], record.bootBackup);
            VORLC_LOG(LOG_ERR, "a run that ended with the %s boot images left %s: removing what it kept",
                      record.state.c_str(), kRecordPath);
            bool cleared = ClearKeptAndRecord();
            sInherited[kDumps][0] = sInherited[kBootBackup][0] = '\0';
            if (!cleared) {
                // Another run's record written over it would lose the marks it still names.
                sBlocked = true;
                return -1;
            }
            TakeOverUnrecorded();
            break;
        }
        if (record.state != "unfinished") {
            VORLC_LOG(LOG_ERR, "%s holds no state of a run: not used", kRecordPath);
            sBlocked = true;
            return -1;
        }
        sRecordWritten = true;
        TakeOverUnfinished(record);
        if (sBlocked)
            return -1;
        break;
    }
    // Kept backups are checked whole before anything is done on their strength.
    for (int b = 0; b < kBackups; ++b) {
        char szBad[1024];
        if (sKept[b] && (b == kDumps ? UPDTCheckDumpSet(szBad) : UPDTCheckBootBackup(szBad)) != 0) {
            BlockCopy(static_cast<Backup>(b), szBad);
            return -1;
        }
    }
    // A marked backup in this run's own place that no record keeps is that of a run killed before
    // it recorded the backup, which had then changed nothing: no later step takes it for kept.
    if (!sKept[kDumps] && !updt::KeptBackup(UPDTDumpDir()).RemoveMark())
        VORLC_LOG(LOG_ERR, "fail to remove %s/%s [%m]", UPDTDumpDir(), updt::kCompleteMark);
    if (!sKept[kBootBackup] && MarkedNow(kBootBackup))
        UPDTEndBootBackup();
    return 0;
}

int UPDTUnfinishedRunBlocks(void)
{
    return sBlocked ? 1 : 0;
}

int UPDTKeptDumpsTakenOver(void)
{
    return sInherited[kDumps][0] ? 1 : 0;
}

int UPDTBeginUnfinishedRun(void)
{
    if (sBlocked)
        return -1;
    if (!WriteRecord("unfinished"))
        return -1;
    sRecordWritten = true;
    return 0;
}

int UPDTRecordBackupKept(int bDumps)
{
    return RecordKept(bDumps ? kDumps : kBootBackup, true);
}

int UPDTRecordBackupUsed(int bDumps)
{
    return RecordKept(bDumps ? kDumps : kBootBackup, false);
}

int UPDTDropUnfinishedRun(void)
{
    if (sBlocked || sSettled || !sRecordWritten || sKept[kDumps] || sKept[kBootBackup])
        return 0;
    // Nothing is at stake: partial dumps (marked ones that no record keeps included) and a mark of
    // this run's boot-file backup that the record never kept (the boot files were not changed on
    // its strength) are of no use.
    if (ClearKeptAndRecord())
        return 0;
    SayRecordStays();
    return -1;
}

int UPDTSettleUnfinishedRun(int bNew)
{
    sSettled = true;
    const bool recorded = sRecordWritten;
    // The one step that settles the run; what follows only clears what the state makes useless.
    if (recorded && !WriteRecord(bNew ? "new" : "old")) {
        // Still "unfinished": with its backups gone it would stop every later run, and with them
        // kept it would bring back a flash this run has moved on from. Without it the marks left
        // are no one's.
        VORLC_LOG(LOG_ERR, "fail to settle %s: removing it", kRecordPath);
        if (!RemoveRecord())
            return -1;
    }
    // The migration copy goes with the outcome before the record that tells it goes, also one that
    // a run taken over set aside: after a rollback to its system, the copy of that system is back.
    // A run without a record (a group update) took over no run, and settles only its own copy.
    if (recorded)
        UPDTSettleMigrationCopyAside(bNew);
    else
        UPDTEndMigrationCopy(bNew);
    for (bool &kept : sKept)
        kept = false;
    return ClearKeptAndRecord() ? 0 : -1;
}
