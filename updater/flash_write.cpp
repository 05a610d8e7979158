// The flash update itself: dumps of the old partitions, the write of every marked partition (move
// or resize, erase, write, verify, FIS entry), and the rollback from the dumps.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "file_replace.h"
#include "flash_common.h"
#include "kept_backup.h"
#include "internal/module.h"
#include "internal/retry_io.h"
#include "internal/unique_fd.h"
#include "updater.h"
#include "vorlc/mtd.h"

VORLC_MODULE("updater");

uint64_t gProgressTotal = 0;
uint64_t gProgressDone = 0;
uint64_t gProgressErased = 0;

namespace {

constexpr uint32_t kEraseStep = 0x80000;
constexpr uint32_t kLargestEraseBlock = 0x80000;
constexpr size_t kCopyChunk = 16384;
constexpr size_t kVerifyChunk = 8192;
constexpr int kAttempts = 3;

using Path = char[1024];

// Whether the write has changed the flash: until it moves the first partition there is nothing
// for a rollback to restore.
bool sFlashChanged = false;
// What the write did to each row: moved or resized it (its partition now lies at the row's start
// and size), and wrote, verified and entered it in the FIS directory.
bool sRowMoved[kPatchInfoRows] = {};
bool sRowWritten[kPatchInfoRows] = {};
// Whether this run kept the dumps of a run that did not end: that run may have changed any
// partition, so the rollback compares even the rows this run does not write with their dumps.
bool sDumpSetInherited = false;

void WriteProgress()
{
    // Without data to write there is nothing to measure: the value stays at the stage's start.
    uint64_t value = gProgressTotal ? 60 + 40 * gProgressDone / gProgressTotal : 60;
    UPDTSetProgress('P', value > 100 ? 100 : static_cast<int>(value));
}

bool DumpPath(Path &path, const char *szName)
{
    return vorlc::FormatBounded(path, "%s/mtd_%s", UPDTDumpDir(), szName);
}

// Checks the dump named szName (its file name; every dump of the set when null) of the marked set
// in the dump directory against the sums of the set's mark: a regular file of the same size and
// CRC-32. A set of the earlier form, whose mark carries no sums, passes as it is. False (logged
// under szCaller, the path of what failed in szBad) when the folder or the mark cannot be read, the
// mark is garbled or does not name the dump, or a dump differs from its sums.
bool CheckDumps(const char *szName, const char *szCaller, Path &szBad)
{
    updt::KeptBackup dumps(UPDTDumpDir());
    const char *szDir = dumps.Dir().c_str();
    std::vector<updt::KeptCopy> sums;
    updt::MarkForm form = dumps.ReadMark(sums);
    if (form == updt::MarkForm::Earlier && sums.empty())
        return true;
    // The mark of a dump set sums each of its dumps; a name listed as not there is no dump made,
    // and fails below as one that is not; a name alone is no line of a dump set.
    if (form != updt::MarkForm::Sums ||
        std::any_of(sums.begin(), sums.end(), [](const updt::KeptCopy &sum) { return !sum.summed && !sum.absent; })) {
        vorlc::FormatBounded(szBad, "%s/%s", szDir, updt::kCompleteMark);
        syslog(LOG_ERR, "%s(%d): %s is no mark of a dump set", szCaller, __LINE__, szBad);
        return false;
    }
    bool listed = !szName;
    for (const updt::KeptCopy &sum : sums) {
        if (szName && sum.name != szName)
            continue;
        listed = true;
        if (!dumps.OpenCopy(sum)) {
            vorlc::FormatBounded(szBad, "%s/%s", szDir, sum.name.c_str());
            syslog(LOG_ERR, "%s(%d): the dump %s is not the one made (%llu bytes of CRC-32 %08x)", szCaller,
                   __LINE__, szBad, static_cast<unsigned long long>(sum.size), static_cast<unsigned>(sum.crc));
            return false;
        }
    }
    if (!listed) {
        vorlc::FormatBounded(szBad, "%s/%s", szDir, szName);
        syslog(LOG_ERR, "%s(%d): the dump %s is not one of its set", szCaller, __LINE__, szBad);
        return false;
    }
    // The whole set: every dump in the folder is one the mark sums, or a run would plan from or
    // write back one that nobody checked.
    if (!szName) {
        vorlc::UniqueFd dir(open(szDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        vorlc::UniqueDir entries(dir ? fdopendir(dir.get()) : nullptr);
        if (entries)
            dir.release();  // the listing owns it now
        errno = 0;
        while (const dirent *entry = entries ? readdir(entries.get()) : nullptr) {
            if (strncmp(entry->d_name, "mtd_", 4) != 0 ||
                std::any_of(sums.begin(), sums.end(),
                            [&](const updt::KeptCopy &sum) { return sum.name == entry->d_name; }))
                continue;
            vorlc::FormatBounded(szBad, "%s/%s", szDir, entry->d_name);
            syslog(LOG_ERR, "%s(%d): the dump %s is not one of its set", szCaller, __LINE__, szBad);
            return false;
        }
        if (!entries || errno != 0) {
            vorlc::FormatBounded(szBad, "%s", szDir);
            syslog(LOG_ERR, "%s(%d): fail to read %s, errno = %d", szCaller, __LINE__, szDir, errno);
            return false;
        }
    }
    return true;
}

} // namespace

// Dumps that no record keeps protect nothing, the flash being untouched: after a failed dump they
// go at once, and with them the room they took, before a later step of the failed run needs it.
// Returns -1.
static int DropPartialDumps(const char *szDir)
{
    if (!updt::RemoveOwnDirectory(szDir))
        syslog(LOG_ERR, "UPDTBackupOldPartition(%d): fail to remove %s", __LINE__, szDir);
    return -1;
}

// Marks the dump set complete once every dump holds its whole partition and is on disk: from now
// on the set is the only copy of the flash as it was, until a run ends. The mark carries each
// dump's size and CRC-32, and takes its name only once it is whole and on disk.
bool updt::MarkDumpSetComplete(const fis_image_desc *pRecords, int count, const char *szCaller)
{
    updt::KeptBackup dumps(UPDTDumpDir());
    std::vector<updt::KeptCopy> sums;
    for (int i = 0; i < count; ++i) {
        updt::RecordName name(pRecords[i]);
        updt::KeptCopy sum;
        if (!dumps.Sum(std::string("mtd_") + name.c_str(), sum, true) || sum.size != pRecords[i].size) {
            syslog(LOG_ERR, "%s(%d): the dump of [%s] is not complete", szCaller, __LINE__, name.c_str());
            return false;
        }
        sums.push_back(std::move(sum));
    }
    // The mark is put in place whole and synced with its folder; the folder's own name in its
    // parent is synced too: a new folder's entry is not on disk before its parent is.
    if (!dumps.WriteMark(sums)) {
        syslog(LOG_ERR, "%s(%d): fail to mark the dumps complete in %s, errno = %d", szCaller, __LINE__,
               dumps.Dir().c_str(), errno);
        return false;
    }
    // Kept from now on: the record tells every later run where the old flash is.
    if (UPDTRecordBackupKept(1) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to record the dumps in %s", szCaller, __LINE__, dumps.Dir().c_str());
        return false;
    }
    return true;
}

namespace {

// Reads up to count bytes, going on after short reads until the end of the file.
ssize_t ReadFull(int fd, char *buffer, size_t count)
{
    size_t done = 0;
    while (done < count) {
        ssize_t n = vorlc::ReadUninterrupted(fd, buffer + done, count - done);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// The comparison shared by the verification and the rollback: the file's bytes against the start
// of the device; with fProgress each chunk advances the progress. The caller's name fills the log
// prefix.
int CompareWithDevice(const char *szCaller, const char *szFile, const char *szDevice, long long llExpected,
                      size_t cbChunk, bool fProgress)
{
    if (!szFile || !szDevice || llExpected == 0 || cbChunk == 0)
        return -1;
    vorlc::UniqueFd file(open(szFile, O_RDONLY | O_CLOEXEC));
    if (!file) {
        syslog(LOG_ERR, "%s:%d(%s) open [%s] error: (%d) %s.", kModule, __LINE__, szCaller, szFile, errno,
               strerror(errno));
        return -1;
    }
    vorlc::UniqueFd device(open(szDevice, O_RDONLY | O_CLOEXEC));
    if (!device) {
        syslog(LOG_ERR, "%s:%d(%s) open [%s] error: (%d) %s.", kModule, __LINE__, szCaller, szDevice, errno,
               strerror(errno));
        return -1;
    }
    std::unique_ptr<char[]> fromFile(new (std::nothrow) char[cbChunk]);
    std::unique_ptr<char[]> fromDevice(new (std::nothrow) char[cbChunk]);
    if (!fromFile || !fromDevice) {
        syslog(LOG_ERR, "%s:%d(%s) malloc [%zd] fail: (%d) %s.", kModule, __LINE__, szCaller,
               static_cast<ssize_t>(cbChunk), ENOMEM, strerror(ENOMEM));
        return -1;
    }
    long long total = 0;
    for (;;) {
        ssize_t n = ReadFull(file.get(), fromFile.get(), cbChunk);
        if (n < 0) {
            syslog(LOG_ERR, "%s:%d(%s) read file [%s] error: (%d) %s.", kModule, __LINE__, szCaller, szFile, errno,
                   strerror(errno));
            return -1;
        }
        if (n == 0)
            break;
        errno = 0;
        ssize_t m = ReadFull(device.get(), fromDevice.get(), static_cast<size_t>(n));
        if (m != n) {
            syslog(LOG_ERR, "%s:%d(%s) read file [%s] error: (%d) %s.", kModule, __LINE__, szCaller, szDevice, errno,
                   strerror(errno));
            return -1;
        }
        if (memcmp(fromFile.get(), fromDevice.get(), static_cast<size_t>(n)) != 0) {
            syslog(LOG_ERR, "%s:%d(%s) compare file [%s] vs [%s] error at offset 0x%lld", kModule, __LINE__, szCaller,
                   szFile, szDevice, total);
            return -1;
        }
        total += n;
        if (fProgress) {
            gProgressDone += static_cast<uint64_t>(n);
            WriteProgress();
        }
    }
    if (total != llExpected) {
        syslog(LOG_ERR, "%s:%d(%s) read file [%s] only %lld bytes, %lld bytes needed: (%d) %s.", kModule, __LINE__,
               szCaller, szFile, total, llExpected, errno, strerror(errno));
        return -1;
    }
    return 0;
}

// Whether the marked row can be written before anything is changed: its device is known and its
// image is a nonempty file that fits the partition's (new) extent. Sets the row's datalen to the
// image's size, which is what the write puts into the partition and its FIS entry.
bool ImageWritable(PATCH_INFO &row)
{
    if (!SzUPDTGetDeviceByName(row.part)) {
        syslog(LOG_ERR, "%s(%d): fail to get device path", "UPDTDoPatch", __LINE__);
        return false;
    }
    Path szImage;
    struct stat st;
    if (!row.file || !vorlc::FormatBounded(szImage, "%s/%s", gszUpdaterDir, row.file) || stat(szImage, &st) != 0 ||
        !S_ISREG(st.st_mode) || st.st_size == 0) {
        syslog(LOG_ERR, "%s(%d): partition [%s] is to be written, but the patch has no image [%s] for it",
               "UPDTDoPatch", __LINE__, row.part, row.file ? row.file : "(null)");
        return false;
    }
    if (static_cast<unsigned long long>(st.st_size) > row.size) {
        syslog(LOG_ERR, "%s(%d): image [%s] of %lld bytes does not fit partition [%s] of %u bytes", "UPDTDoPatch",
               __LINE__, row.file, static_cast<long long>(st.st_size), row.part, row.size);
        return false;
    }
    row.datalen = static_cast<int32_t>(st.st_size);
    return true;
}

// Erases the whole partition in steps of 512 KiB, then the rest in erase blocks, advancing the
// progress after each step. Returns 0 when the erase ran (failed steps are logged; the
// verification judges what they left); -1 when the rest is no whole number of erase blocks.
int EraseForWrite(const char *szDevice, const mtd_info_user &info)
{
    uint32_t size = info.size;
    uint32_t rest = size % kEraseStep;
    if (rest % info.erasesize != 0) {
        syslog(LOG_ERR, "%s: ZOVIMTDErasePartition() fail, Erase MTD rest of size fail !!", "UPDTDoPatch");
        return -1;
    }
    for (uint32_t h = 0; h < size / kEraseStep; ++h) {
        if (ZOVIMTDErasePartitionRange(szDevice, h * kEraseStep, kEraseStep) != 0)
            syslog(LOG_ERR, "%s: ZOVIMTDErasePartitionRange() %d - %d fail", "UPDTDoPatch",
                   static_cast<int>(h * kEraseStep), static_cast<int>((h + 1) * kEraseStep));
        gProgressDone += 5ull * kEraseStep;
        WriteProgress();
    }
    uint32_t offset = size / kEraseStep * kEraseStep;
    for (uint32_t n = 0; n < rest / info.erasesize; ++n) {
        if (ZOVIMTDErasePartitionRange(szDevice, offset, info.erasesize) != 0)
            syslog(LOG_ERR, "%s: ZOVIMTDErasePartitionRange() %d - %d fail", "UPDTDoPatch", static_cast<int>(offset),
                   static_cast<int>(offset + info.erasesize));
        offset += info.erasesize;
        gProgressDone += 5ull * info.erasesize;
        WriteProgress();
    }
    gProgressErased += 5ull * size;
    return 0;
}

fis_entry_user Entry(const char *szName, uint32_t flashBase, uint32_t size, uint32_t dataLength)
{
    fis_entry_user entry = {};
    // At most 15 characters: the rest of the 16 bytes stays zero, so the name is always ended.
    std::memcpy(entry.name, szName, strnlen(szName, sizeof(entry.name) - 1));
    entry.flash_base = flashBase;
    entry.size = size;
    entry.data_length = dataLength;
    return entry;
}

// The FIS directory as it now is in flash (records read from gszDevMtdPartition); empty when it
// cannot be read.
std::vector<fis_image_desc> DirectoryInFlash()
{
    int cbRecords = 0;
    if (ZOVIMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &cbRecords) < 0 || cbRecords <= 0)
        return {};
    std::vector<fis_image_desc> records(static_cast<size_t>(cbRecords) / sizeof(fis_image_desc));
    int cbRead = 0;
    int count = ZOVIMTDGetPartitionInfo(gszDevMtdPartition, records.data(), cbRecords, &cbRead);
    records.resize(count > 0 ? static_cast<size_t>(count) : 0);
    return records;
}

// The index of the record named szPart ignoring case, -1 when there is none.
int FindRecord(const std::vector<fis_image_desc> &records, const char *szPart)
{
    for (size_t i = 0; i < records.size(); ++i)
        if (strcasecmp(updt::RecordName(records[i]).c_str(), szPart) == 0)
            return static_cast<int>(i);
    return -1;
}

// Rewrites the FIS entry of the row's partition under the name as the directory in flash spells
// it (the kernel finds entries by their exact name; the rows' names match them ignoring case).
int ModifyRowEntry(const char *szPart, uint32_t flashBase, uint32_t size, uint32_t dataLength)
{
    std::vector<fis_image_desc> records = DirectoryInFlash();
    int idx = FindRecord(records, szPart);
    std::string name = idx >= 0 ? updt::RecordName(records[static_cast<size_t>(idx)]).c_str() : szPart;
    fis_entry_user entry = Entry(name.c_str(), flashBase, size, dataLength);
    return ZOVIMTDModifyFISEntry(gszDevMtdPartition, &entry);
}

// Makes every row's entry in the FIS directory describe what its partition now holds: the extent
// and data length of the row, for a row written or kept alike. A new directory image describes
// the layout it was made for, and a run that did not end may have left entries of its own; only
// the entries that differ are rewritten. False (logged) when an entry is missing or not rewritten.
bool SettleDirectory()
{
    std::vector<fis_image_desc> records = DirectoryInFlash();
    for (int i = 0; i < gPatchInfoCount && gPatchInfo[i].part; ++i) {
        const PATCH_INFO &row = gPatchInfo[i];
        int idx = FindRecord(records, row.part);
        if (idx < 0) {
            syslog(LOG_ERR, "%s(%d): no entry of [%s] in %s", "UPDTDoPatch", __LINE__, row.part, gszDevMtdPartition);
            return false;
        }
        const fis_image_desc &record = records[static_cast<size_t>(idx)];
        uint32_t datalen = static_cast<uint32_t>(row.datalen);
        if (record.flash_base == row.start && record.size == row.size && record.data_length == datalen)
            continue;
        fis_entry_user entry = Entry(updt::RecordName(record).c_str(), row.start, row.size, datalen);
        if (ZOVIMTDModifyFISEntry(gszDevMtdPartition, &entry) != 0) {
            FLASH_LOG_NAME("ZOVIMTDModifyFISEntry() fail");
            return false;
        }
    }
    return true;
}

enum class Attempt { Done, Retry, Abort };

// One attempt at a row: unlock, erase, write, verify, FIS entry.
// fDirectoryLater: the FIS directory's own partition is written later in this run, and every entry
// before it is put in again then.
Attempt WriteRow(const PATCH_INFO &row, const char *szDevice, ssize_t k, uint64_t writtenBefore, bool fDirectoryLater)
{
    gProgressDone = gProgressErased + 2 * writtenBefore;
    WriteProgress();
    if (ZOVIMTDUnlock(szDevice) != 0) {
        syslog(LOG_ERR, "%s: unlock [%s] fail", "UPDTDoPatch", szDevice);
        return Attempt::Retry;
    }
    syslog(LOG_ERR, "%s:%d(%s) Try to Erase MTD Partition(%s), [%zd/%d]...", kModule, __LINE__, "UPDTDoPatch",
           szDevice, k, kAttempts);
    mtd_info_user info = {};
    if (ZOVIMTDGetDeviceInfo(szDevice, &info, sizeof(info)) != 0) {
        syslog(LOG_ERR, "Failed to get information of the device [%s]!!\n", szDevice);
        return Attempt::Abort;
    }
    // An erase block of 0 cannot divide the partition: the device is not usable for the write.
    if (info.erasesize > kLargestEraseBlock || info.erasesize == 0) {
        syslog(LOG_ERR, "%s:%d(%s) ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!", kModule,
               __LINE__, "UPDTDoPatch");
        return Attempt::Abort;
    }
    if (EraseForWrite(szDevice, info) != 0)
        return Attempt::Retry;

    Path szImage;
    if (!vorlc::FormatBounded(szImage, "%s/%s", gszUpdaterDir, row.file))
        return Attempt::Retry;
    syslog(LOG_ERR, "%s:%d(%s) Try to Write MTD Partition(%s), [%zd/%d]...", kModule, __LINE__, "UPDTDoPatch",
           szDevice, k, kAttempts);
    if (UPDTCopyFile(szImage, szDevice, row.datalen, kCopyChunk) != 0)
        return Attempt::Retry;
    syslog(LOG_ERR, "%s:%d(%s) Try to Verify MTD Partition(%s), [%zd/%d]...", kModule, __LINE__, "UPDTDoPatch",
           szDevice, k, kAttempts);
    if (UPDTVerifyFile(szImage, szDevice, row.datalen, kVerifyChunk) != 0)
        return Attempt::Retry;

    if (ModifyRowEntry(row.part, row.start, row.size, static_cast<uint32_t>(row.datalen)) != 0) {
        syslog(LOG_ERR, "%s: ZOVIMTDModifyFISEntry() fail", "UPDTDoPatch");
        // A directory that a run which did not end erased or half wrote holds no entry to
        // rewrite; the directory written later in this run gets the entry all the same.
        if (!fDirectoryLater)
            return Attempt::Abort;
        syslog(LOG_ERR, "%s: the entry of [%s] is put in with the new directory", "UPDTDoPatch", row.part);
    }
    syslog(LOG_ERR, "%s: Finish updating [%s]", "UPDTDoPatch", row.part);
    return Attempt::Done;
}

// A row of the rollback: its old FIS record, its device and its dump, and what becomes of it.
struct RollbackRow {
    const fis_image_desc *record = nullptr;
    const char *szDevice = nullptr;
    Path szDump = {};
    bool considered = false;  // a row that the rollback puts back or must account for
    bool restore = false;     // put back from its dump
    // How far its restore got: its old extent, its dump written back and compared, its old entry.
    bool extentRestored = false;
    bool dataRestored = false;
    bool restored = false;
};

// Whether the row still lies where the rollback found it: one it does not put back, or one whose
// restore failed before its partition went back to its old extent.
bool LeftAsItIs(const RollbackRow &r)
{
    return r.considered && !r.restored && !r.extentRestored;
}

// Whether the row's partition still holds its dump at its old size: the row was not changed.
bool MatchesDump(const RollbackRow &r)
{
    mtd_info_user info = {};
    return ZOVIMTDGetDeviceInfo(r.szDevice, &info, sizeof(info)) == 0 && info.size == r.record->size &&
           CompareWithDevice("UPDTRollBack", r.szDump, r.szDevice, r.record->size, kVerifyChunk, false) == 0;
}

// Where row i's partition lies now: the extent the write gave it, else its old one.
void CurrentExtent(int i, const RollbackRow &r, uint64_t &start, uint64_t &end)
{
    if (sRowMoved[i] || !r.record) {
        start = gPatchInfo[i].start;
        end = start + gPatchInfo[i].size;
    } else {
        start = r.record->flash_base;
        end = start + r.record->size;
    }
}

// Restores one row from its dump, which has been checked: old extent, erase, the dump written and
// compared, old FIS entry. Records in the row how far it got.
bool RestoreRow(RollbackRow &r)
{
    const fis_image_desc &record = *r.record;
    updt::RecordName name(record);
    const char *szDevice = r.szDevice;
    if (ZOVIMTDModifyPartitionSize(szDevice, record.flash_base, record.size) != 0) {
        syslog(LOG_ERR, "%s: ZOVIMTDModifyPartitionSize() fail", "UPDTRollBack");
        return false;
    }
    r.extentRestored = true;
    if (ZOVIMTDUnlock(szDevice) != 0) {
        syslog(LOG_ERR, "%s: unlock [%s] fail", "UPDTRollBack", szDevice);
        return false;
    }
    syslog(LOG_ERR, "%s:%d(%s) ZOVIMTDErasePartition(%s)...", kModule, __LINE__, "UPDTRollBack", szDevice);
    if (ZOVIMTDErasePartition(szDevice) != 0) {
        syslog(LOG_ERR, "%s: ZOVIMTDErasePartition() fail", "UPDTRollBack");
        return false;
    }
    char szCmd[2048];
    if (!updt::RunDd(szCmd, "UPDTRollBack", r.szDump, szDevice, 131072))
        return false;
    // What the dump wrote is read back: a restore that did not reach the flash is no restore.
    if (CompareWithDevice("UPDTRollBack", r.szDump, szDevice, record.size, kVerifyChunk, false) != 0)
        return false;
    r.dataRestored = true;
    fis_entry_user entry = Entry(name.c_str(), record.flash_base, record.size, record.data_length);
    if (ZOVIMTDModifyFISEntry(gszDevMtdPartition, &entry) != 0) {
        syslog(LOG_ERR, "%s: ZOVIMTDModifyFISEntry() fail", "UPDTRollBack");
        return false;
    }
    return true;
}

} // namespace

int UPDTBackupOldPartition(const struct fis_image_desc *pRecords, int count)
{
    if (!pRecords || count <= 0) {
        FLASH_LOG_FN("parameter error ");
        return -1;
    }
    const char *szDir = UPDTDumpDir();
    char szCmd[4096];
    if (!updt::FormatCommand(szCmd, "/bin/rm -rf %s; /bin/mkdir -p %s", szDir, szDir)) {
        FLASH_LOG_FN("command line does not fit");
        return -1;
    }
    // The complete dumps of a run that did not end hold the flash as it was before that run; the
    // flash may now be half written, so it is not dumped again over them.
    sDumpSetInherited = false;
    if (UPDTDumpSetMarked()) {
        FLASH_LOG_FN("keeping the dumps of a run that did not end in %s", szDir);
        sDumpSetInherited = true;
        return 0;
    }
    syslog(LOG_ERR, "szCmd=[%s]", szCmd);
    if (UPDTExecute(szCmd) != 0)
        return DropPartialDumps(szDir);
    for (int i = 0; i < count; ++i) {
        updt::RecordName name(pRecords[i]);
        const char *szDevice = SzUPDTGetDeviceByName(name.c_str());
        if (!szDevice) {
            FLASH_LOG_FN("fail to get device path");
            return DropPartialDumps(szDir);
        }
        Path szDump;
        if (!DumpPath(szDump, name.c_str())) {
            FLASH_LOG_FN("command line does not fit");
            return DropPartialDumps(szDir);
        }
        if (!updt::RunDd(szCmd, __func__, szDevice, szDump, 16384))
            return DropPartialDumps(szDir);
        UPDTSetProgress('P', 30 + 5 * i);
    }
    return updt::MarkDumpSetComplete(pRecords, count, __func__) ? 0 : DropPartialDumps(szDir);
}

int UPDTDumpSetMarked(void)
{
    return updt::KeptBackup(UPDTDumpDir()).HasMark() ? 1 : 0;
}

int UPDTUnmarkDumpSet(void)
{
    if (!updt::KeptBackup(UPDTDumpDir()).RemoveMark()) {
        FLASH_LOG_FN("fail to remove %s/%s, errno = %d", UPDTDumpDir(), updt::kCompleteMark, errno);
        return -1;
    }
    return 0;
}

int UPDTDumpSetInherited(void)
{
    return sDumpSetInherited ? 1 : 0;
}

int UPDTCheckDumpSet(char (&szBad)[1024])
{
    szBad[0] = '\0';
    return CheckDumps(nullptr, __func__, szBad) ? 0 : -1;
}

int UPDTKeptDump(const char *szName, char (&szPath)[1024])
{
    if (!szName || !UPDTDumpSetMarked())
        return 0;
    // The dumps carry the names of the records they were read from, which may spell a partition's
    // name in other letter case than the caller: the one dump whose name matches ignoring case.
    const char *szDir = UPDTDumpDir();
    vorlc::UniqueDir dir(opendir(szDir));
    if (!dir) {
        FLASH_LOG_FN("fail to open %s, errno = %d", szDir, errno);
        return -1;
    }
    constexpr char kPrefix[] = "mtd_";
    int found = 0;
    errno = 0;
    while (const dirent *entry = readdir(dir.get())) {
        if (strncmp(entry->d_name, kPrefix, sizeof(kPrefix) - 1) != 0 ||
            strcasecmp(entry->d_name + sizeof(kPrefix) - 1, szName) != 0)
            continue;
        if (++found == 1 && !DumpPath(szPath, entry->d_name + sizeof(kPrefix) - 1)) {
            FLASH_LOG_FN("path does not fit");
            return -1;
        }
    }
    if (errno != 0) {
        FLASH_LOG_FN("fail to read %s, errno = %d", szDir, errno);
        return -1;
    }
    // None, or several that differ only in letter case: which one holds the partition is unknown.
    if (found != 1) {
        FLASH_LOG_FN("%d dumps of [%s] in %s", found, szName, szDir);
        return -1;
    }
    // Only a file of the set's own: a link there would plan or restore from someone else's file.
    struct stat st;
    if (lstat(szPath, &st) != 0 || !S_ISREG(st.st_mode)) {
        FLASH_LOG_FN("the dump %s is not a regular file", szPath);
        return -1;
    }
    Path szBad;
    return CheckDumps(strrchr(szPath, '/') + 1, __func__, szBad) ? 1 : -1;
}

int UPDTDoPatch(const struct fis_image_desc *pRecords, int count)
{
    if (!pRecords || count <= 0) {
        FLASH_LOG_FN("parameter error ");
        return -1;
    }
    if (gPatchInfoCount <= 0) {
        gProgressTotal = static_cast<uint64_t>(static_cast<double>(gProgressTotal) * 7.7);
        return 0;
    }
    bool needResize = false;
    for (int i = 0; i < gPatchInfoCount; ++i)
        needResize = needResize || gPatchInfo[i].balance < 0;
    if (needResize) {
        FLASH_LOG_FN("NEED RESIZE THE PARTITION");
        if (ErrUPDTAdjustPartitionSize(gPatchInfo, gPatchInfoCount) == -1) {
            FLASH_LOG_FN("fail to resize");
            return -1;
        }
    }
    // Every partition to be written must have its image before the first one is changed: the
    // rebalancing marks partitions that only move, and a partition erased for an image that is not
    // there would lose its contents for nothing.
    for (int i = 0; i < gPatchInfoCount; ++i)
        if (gPatchInfo[i].fneedupdate && !ImageWritable(gPatchInfo[i]))
            return -1;

    uint64_t sum = 0;
    for (int i = 0; i < gPatchInfoCount; ++i)
        if (gPatchInfo[i].fneedupdate == 1)
            sum += static_cast<uint32_t>(gPatchInfo[i].datalen);
    gProgressTotal = static_cast<uint64_t>(static_cast<double>(gProgressTotal + sum) * 7.7);

    uint64_t writtenBefore = 0;
    for (int i = 0; i < kPatchInfoRows; ++i)
        sRowMoved[i] = sRowWritten[i] = false;
    int directoryRow = -1;
    for (int i = 0; i < gPatchInfoCount; ++i) {
        const char *szDevice = gPatchInfo[i].fneedupdate ? SzUPDTGetDeviceByName(gPatchInfo[i].part) : nullptr;
        if (szDevice && strcmp(szDevice, gszDevMtdPartition) == 0)
            directoryRow = i;
    }
    for (int i = 0; i < gPatchInfoCount; ++i) {
        const PATCH_INFO &row = gPatchInfo[i];
        if (!row.fneedupdate) {
            FLASH_LOG_NAME("skip updating [%s]", row.part);
            continue;
        }
        const char *szDevice = SzUPDTGetDeviceByName(row.part);
        if (!szDevice) {
            FLASH_LOG_FN("fail to get device path");
            return -1;
        }
        sFlashChanged = true;
        if (ZOVIMTDModifyPartitionSize(szDevice, row.start, row.size) != 0) {
            FLASH_LOG_NAME("ZOVIMTDModifyPartitionSize() fail");
            return -1;
        }
        sRowMoved[i] = true;
        ssize_t k = 0;
        Attempt outcome = Attempt::Retry;
        for (; k < kAttempts; ++k) {
            outcome = WriteRow(row, szDevice, k, writtenBefore, i < directoryRow);
            if (outcome != Attempt::Retry)
                break;
        }
        if (outcome != Attempt::Done) {
            FLASH_LOG_MOD_FN("Try to Update [%s] %zd counts failed ...", szDevice, k);
            return -1;
        }
        sRowWritten[i] = true;
        if (row.fneedupdate == 1)
            writtenBefore += static_cast<uint32_t>(row.datalen);
    }
    return SettleDirectory() ? 0 : -1;
}

int UPDTCopyFile(const char *szSource, const char *szDevice, long long llExpected, size_t cbChunk)
{
    if (!szSource || !szDevice || llExpected == 0 || cbChunk == 0)
        return -1;
    vorlc::UniqueFd source(open(szSource, O_RDONLY | O_CLOEXEC));
    if (!source) {
        FLASH_LOG_MOD_FN("open [%s] error: (%d) %s.", szSource, errno, strerror(errno));
        return -1;
    }
    vorlc::UniqueFd device(open(szDevice, O_WRONLY | O_CLOEXEC));
    if (!device) {
        FLASH_LOG_MOD_FN("open [%s] error: (%d) %s.", szDevice, errno, strerror(errno));
        return -1;
    }
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[cbChunk]);
    if (!buffer) {
        FLASH_LOG_MOD_FN("malloc [%zd] fail: (%d) %s.", static_cast<ssize_t>(cbChunk), ENOMEM, strerror(ENOMEM));
        return -1;
    }
    long long total = 0;
    for (;;) {
        errno = 0;
        ssize_t n = vorlc::ReadUninterrupted(source.get(), buffer.get(), cbChunk);
        if (n < 0) {
            FLASH_LOG_MOD_FN("read file [%s] error: (%d) %s.", szSource, errno, strerror(errno));
            return -1;
        }
        if (n == 0)
            break;
        errno = 0;
        ssize_t written = vorlc::WriteUninterrupted(device.get(), buffer.get(), static_cast<size_t>(n));
        if (written != n) {
            FLASH_LOG_MOD_FN("write file [%s] error: (%d) %s.", szDevice, errno, strerror(errno));
            return -1;
        }
        gProgressDone += static_cast<uint64_t>(n);
        total += n;
        WriteProgress();
    }
    // A write that the device could only report when it is closed counts as failed.
    if (device.close() != 0) {
        FLASH_LOG_MOD_FN("write file [%s] error: (%d) %s.", szDevice, errno, strerror(errno));
        return -1;
    }
    if (total != llExpected) {
        FLASH_LOG_MOD_FN("read file [%s] only %lld bytes, %lld bytes needed: (%d) %s.", szSource, total, llExpected,
                         errno, strerror(errno));
        return -1;
    }
    return 0;
}

int UPDTVerifyFile(const char *szFile, const char *szDevice, long long llExpected, size_t cbChunk)
{
    return CompareWithDevice(__func__, szFile, szDevice, llExpected, cbChunk, true);
}

int UPDTRollBack(const struct fis_image_desc *pRecords, int count)
{
    if (!pRecords || count <= 0) {
        FLASH_LOG_FN("parameter error ");
        return -1;
    }
    // Dumps taken over from a run that did not end count as inherited even when this run failed
    // before it came to its own dumps: that run may have changed any partition.
    const bool inherited = sDumpSetInherited || UPDTKeptDumpsTakenOver();
    if (!sFlashChanged && !inherited) {
        FLASH_LOG_FN("nothing was written to the flash: nothing to restore");
        return 0;
    }
    const int rows = gPatchInfoCount < kPatchInfoRows ? gPatchInfoCount : kPatchInfoRows;
    RollbackRow plan[kPatchInfoRows];
    int result = 0;
    for (int i = 0; i < rows; ++i) {
        const PATCH_INFO &row = gPatchInfo[i];
        RollbackRow &r = plan[i];
        int idx = row.part ? GetIdxByName(row.part, pRecords, count) : -1;
        r.record = idx >= 0 ? &pRecords[idx] : nullptr;
        r.szDevice = row.part ? SzUPDTGetDeviceByName(row.part) : nullptr;
        struct stat st;
        Path szBad;
        // A dump is written back only when it is still the one made: its size and sums checked.
        bool dumped = r.record && r.szDevice && DumpPath(r.szDump, updt::RecordName(*r.record).c_str()) &&
                      lstat(r.szDump, &st) == 0 && S_ISREG(st.st_mode) &&
                      static_cast<unsigned long long>(st.st_size) == r.record->size &&
                      CheckDumps(strrchr(r.szDump, '/') + 1, "UPDTRollBack", szBad);
        // A row this run does not write was changed only by a run that did not end, if at all.
        if (!row.fneedupdate && !(inherited && dumped && !MatchesDump(r))) {
            FLASH_LOG_NAME("skip recoverying [%s]", row.part);
            continue;
        }
        r.considered = true;
        if (!r.record) {
            syslog(LOG_ERR, "%s(%d): get idx of partition %d [%s] fail", "UPDTRollBack", __LINE__, i, row.part);
        } else if (!r.szDevice) {
            syslog(LOG_ERR, "%s(%d): fail to get device path", "UPDTRollBack", __LINE__);
        } else if (!dumped) {
            syslog(LOG_ERR, "%s(%d): no complete dump of [%s]: the partition is left as it is", "UPDTRollBack",
                   __LINE__, updt::RecordName(*r.record).c_str());
        } else {
            r.restore = true;
        }
        if (!r.restore)
            result = -1;
    }
    // A row left as it is keeps the flash it lies on: a row whose old extent reaches into it is
    // not written there, and is left as it is too.
    for (bool changed = true; changed;) {
        changed = false;
        for (int i = 0; i < rows; ++i) {
            if (!plan[i].restore)
                continue;
            uint64_t start = plan[i].record->flash_base, end = start + plan[i].record->size;
            for (int j = 0; j < rows && plan[i].restore; ++j) {
                if (!plan[j].considered || plan[j].restore)
                    continue;
                uint64_t leftStart, leftEnd;
                CurrentExtent(j, plan[j], leftStart, leftEnd);
                if (start < leftEnd && leftStart < end) {
                    syslog(LOG_ERR, "%s(%d): [%s] would overlap [%s], which stays as it is: the partition is left "
                                    "as it is",
                           "UPDTRollBack", __LINE__, gPatchInfo[i].part, gPatchInfo[j].part);
                    plan[i].restore = false;
                    result = -1;
                    changed = true;
                }
            }
        }
    }
    // The FIS directory's own partition first: its dump brings back every old entry, so the
    // entries of the other partitions are then rewritten in the directory they came from.
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < rows; ++i) {
            bool directory = plan[i].szDevice && strcmp(plan[i].szDevice, gszDevMtdPartition) == 0;
            if (!plan[i].restore || directory != (pass == 0))
                continue;
            // A row that cannot be restored does not stop the others: each has its own old extent.
            if (RestoreRow(plan[i]))
                plan[i].restored = true;
            else
                result = -1;
        }
    // The directory restored from its dump describes every partition as it was; the entries of the
    // rows not restored describe what lies in flash instead, and no two of them overlap: a row
    // whose restore failed after it went back to its old extent, there, with data only when its
    // dump was written back; a row still where the write moved it, there, with data only when its
    // write was verified and no restored row was written over it; a row not moved whose old extent
    // a moved one now covers in part, nothing at all.
    for (int i = 0; i < rows; ++i) {
        const PATCH_INFO &row = gPatchInfo[i];
        const RollbackRow &r = plan[i];
        if (!r.considered || r.restored || (!sRowMoved[i] && !r.record))
            continue;
        fis_entry_user entry;
        if (r.extentRestored) {
            entry = Entry(row.part, r.record->flash_base, r.record->size, r.dataRestored ? r.record->data_length : 0);
        } else if (sRowMoved[i]) {
            uint64_t start, end;
            CurrentExtent(i, r, start, end);
            bool overwritten = false;
            for (int j = 0; j < rows; ++j)
                overwritten = overwritten || (j != i && plan[j].extentRestored &&
                                              start < uint64_t{plan[j].record->flash_base} + plan[j].record->size &&
                                              plan[j].record->flash_base < end);
            if (overwritten)
                entry = Entry(row.part, row.start, 0, 0);
            else
                entry = Entry(row.part, row.start, row.size,
                              sRowWritten[i] ? static_cast<uint32_t>(row.datalen) : 0);
        } else {
            uint64_t start, end;
            CurrentExtent(i, plan[i], start, end);
            bool covered = false;
            for (int j = 0; j < rows; ++j) {
                uint64_t movedStart, movedEnd;
                CurrentExtent(j, plan[j], movedStart, movedEnd);
                covered = covered || (j != i && LeftAsItIs(plan[j]) && sRowMoved[j] && start < movedEnd &&
                                      movedStart < end);
            }
            if (!covered)
                continue;
            entry = Entry(row.part, plan[i].record->flash_base, 0, 0);
        }
        syslog(LOG_ERR, "%s(%d): [%s] stays at 0x%08X, 0x%08X bytes", "UPDTRollBack", __LINE__, row.part,
               entry.flash_base, entry.size);
        if (ZOVIMTDModifyFISEntry(gszDevMtdPartition, &entry) != 0) {
            syslog(LOG_ERR, "%s: ZOVIMTDModifyFISEntry() fail", "UPDTRollBack");
            result = -1;
        }
    }
    return result;
}
