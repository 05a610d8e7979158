// The record of a run that did not end: one small key=value file in a fixed place on the system
// partition, "/.zovi/update.unfinished", that every run reads before anything else. A run writes
// it before it changes the boot images, naming what it keeps for the next run and where: the
// flash dumps (a directory "b@ckup", in the patch directory of the run that made them), the
// boot-file backup (a directory "zovib@ckup" on the run's volume) and the migration copy's
// set-aside copy. While its state is "unfinished", a later run takes the kept backups from the
// places it names, whatever that run's own patch directory or volume. When a run's outcome is
// final, one atomic rewrite turns the state into "new" or "old"; only then are the marks of the
// backups and the dumps removed, and the record last: a run that finds a settled record finishes
// that clean-up and starts afresh, so the marks are never read one without the other.
//
// The system partition is the appliance's root file system on an installed system: it survives
// a restart, does not depend on the patch directory or the volume a run is given, and is where
// the system keeps its own files of the updater ("/.zovi/patch").
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "file_replace.h"
#include "internal/bounded_format.h"
#include "internal/module.h"
#include "updater.h"
#include "vorlc/file.h"
#include "vorlc/proc.h"

VORLC_MODULE("updater");

namespace {

constexpr char kRecordDir[] = "/.zovi";
constexpr char kRecordPath[] = "/.zovi/update.unfinished";
constexpr char kDumpDirName[] = "b@ckup";
constexpr char kBootBackupName[] = "zovib@ckup";
constexpr char kMigrationAside[] = "/.zovi/patch.old";
constexpr char kMark[] = ".complete";

using Path = char[1024];

// The places of a run that did not end, taken over by this run; empty: this run's own.
Path sInheritedDumpDir = {};
Path sInheritedBootBackupDir = {};
// The places this run's own (or inherited) record names; the record exists while this is set.
bool sRecordWritten = false;
// Scratch for the default places, rebuilt on each call (the updater directory and volume are set
// by then).
Path sDefaultDumpDir = {};
Path sDefaultBootBackupDir = {};

// Whether szPath is an absolute path without "." or ".." components whose last component is
// szName: the only places a record may name, so that a damaged record never makes a run remove or
// restore anything else.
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

bool Exists(const char *szPath)
{
    return access(szPath, F_OK) == 0;
}

// Whether the directory holds its ".complete" mark.
bool Marked(const char *szDir)
{
    char szMark[sizeof(Path) + sizeof(kMark) + 1];
    return vorlc::FormatBounded(szMark, "%s/%s", szDir, kMark) && Exists(szMark);
}

struct Record {
    std::string state, dumps, bootBackup;
};

// The record's value of szKey; empty when it is absent, unreadable or longer than a place.
std::string RecordValue(const char *szKey)
{
    Path szValue;
    return VORLCFileGetKeyValue(kRecordPath, szKey, szValue, sizeof(szValue), 0) > 0 ? szValue : "";
}

// Reads the record; false when there is none, or something else than a regular file is there.
bool ReadRecord(Record &record)
{
    struct stat st;
    if (lstat(kRecordPath, &st) != 0) {
        if (errno != ENOENT)
            VORLC_LOG(LOG_ERR, "fail to read %s [%m]", kRecordPath);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        VORLC_LOG(LOG_ERR, "%s is not a regular file: not read", kRecordPath);
        return false;
    }
    record.state = RecordValue("state");
    record.dumps = RecordValue("dumps");
    record.bootBackup = RecordValue("bootbackup");
    return true;
}

// Puts the record in place whole, with the state and this run's places. False (logged) on failure.
bool WriteRecord(const char *szState)
{
    if (mkdir(kRecordDir, 0755) != 0 && errno != EEXIST) {
        VORLC_LOG(LOG_ERR, "fail to create %s [%m]", kRecordDir);
        return false;
    }
    std::string text = std::string("state=") + szState + "\ndumps=" + UPDTDumpDir() +
                       "\nbootbackup=" + UPDTBootBackupDir() + "\nmigration=" + kMigrationAside + "\n";
    if (updt::ReplaceFile(kRecordPath, text) != updt::ReplaceStep::Done) {
        VORLC_LOG(LOG_ERR, "fail to write %s [%m]", kRecordPath);
        return false;
    }
    return true;
}

// Removes the marks and the dumps of the places now in force, then the record. False (logged)
// when a mark stayed: the record then stays too, so that the next run clears them.
bool ClearKeptAndRecord()
{
    UPDTEndBootBackup();
    bool cleared = !Marked(UPDTBootBackupDir());
    cleared = UPDTUnmarkDumpSet() == 0 && cleared;
    const char *szDumps = UPDTDumpDir();
    int rc = VORLCProcExec("/bin/rm", "-rf", szDumps, nullptr, nullptr);
    if (rc != 0)
        VORLC_LOG(LOG_ERR, "fail to remove %s [%d]", szDumps, rc);
    if (!cleared) {
        VORLC_LOG(LOG_ERR, "a backup is still marked: %s stays for the next run", kRecordPath);
        return false;
    }
    if (unlink(kRecordPath) != 0 && errno != ENOENT) {
        VORLC_LOG(LOG_ERR, "fail to remove %s [%m]", kRecordPath);
        return false;
    }
    updt::SyncDirectoryOf(kRecordPath);
    sRecordWritten = false;
    return true;
}

} // namespace

const char *UPDTDumpDir(void)
{
    if (sInheritedDumpDir[0])
        return sInheritedDumpDir;
    vorlc::FormatBounded(sDefaultDumpDir, "%s/%s", gszUpdaterDir, kDumpDirName);
    return sDefaultDumpDir;
}

const char *UPDTBootBackupDir(void)
{
    if (sInheritedBootBackupDir[0])
        return sInheritedBootBackupDir;
    vorlc::FormatBounded(sDefaultBootBackupDir, "%s/%s", gszVolume, kBootBackupName);
    return sDefaultBootBackupDir;
}

int UPDTReadUnfinishedRun(void)
{
    sInheritedDumpDir[0] = sInheritedBootBackupDir[0] = '\0';
    sRecordWritten = false;
    Record record;
    if (!ReadRecord(record))
        return 0;
    // A record that names anything but the updater's own backups is not the updater's: nothing
    // it names is taken or removed, and the run goes on as without it.
    if (!IsPlace(record.dumps, kDumpDirName) || !IsPlace(record.bootBackup, kBootBackupName)) {
        VORLC_LOG(LOG_ERR, "%s names a place that is not a backup of the updater: not used", kRecordPath);
        return 0;
    }
    if (record.state == "new" || record.state == "old") {
        // A run settled: what it kept is of no use any more, and goes before this run begins.
        memcpy(sInheritedDumpDir, record.dumps.c_str(), record.dumps.size() + 1);
        memcpy(sInheritedBootBackupDir, record.bootBackup.c_str(), record.bootBackup.size() + 1);
        VORLC_LOG(LOG_ERR, "a run that ended with the %s boot images left %s: removing what it kept",
                  record.state.c_str(), kRecordPath);
        bool cleared = ClearKeptAndRecord();
        sInheritedDumpDir[0] = sInheritedBootBackupDir[0] = '\0';
        return cleared ? 0 : -1;
    }
    // A run that did not end: its complete backups hold the boot images as they were before it.
    sRecordWritten = true;
    if (Marked(record.dumps.c_str())) {
        memcpy(sInheritedDumpDir, record.dumps.c_str(), record.dumps.size() + 1);
        VORLC_LOG(LOG_ERR, "a run that did not end kept its flash dumps in %s", sInheritedDumpDir);
    }
    if (Marked(record.bootBackup.c_str())) {
        memcpy(sInheritedBootBackupDir, record.bootBackup.c_str(), record.bootBackup.size() + 1);
        VORLC_LOG(LOG_ERR, "a run that did not end kept its boot files in %s", sInheritedBootBackupDir);
    }
    return 0;
}

int UPDTBeginUnfinishedRun(void)
{
    if (!WriteRecord("unfinished"))
        return -1;
    sRecordWritten = true;
    return 0;
}

int UPDTSettleUnfinishedRun(int bNew)
{
    // The one step that settles the run; what follows only clears what the state makes useless.
    if (sRecordWritten && !WriteRecord(bNew ? "new" : "old"))
        VORLC_LOG(LOG_ERR, "fail to settle %s: clearing it all the same", kRecordPath);
    return ClearKeptAndRecord() ? 0 : -1;
}
