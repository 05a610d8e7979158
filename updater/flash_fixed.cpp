// The fixed-layout flash: eight partitions whose layout the flash driver keeps, read, reformatted
// and repartitioned through three requests on "/dev/mtd0"; the planning against the flash's 967
// units, the dumps, the write with dd and the rollback to the old layout and contents.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "flash_common.h"
#include "internal/module.h"
#include "internal/unique_fd.h"
#include "updater.h"
#include "vorlc/mtd.h"

VORLC_MODULE("updater");

namespace {

constexpr char kControlDevice[] = "/dev/mtd0";

using Path = char[1024];

constexpr char kKeptLayout[] = "layout";

// Whether this process made the marked dump set; a marked set it did not make is the one of a run
// that did not end, which holds the flash as it was before that run.
bool sDumpSetMadeHere = false;
// Whether this run kept the dumps of a run that did not end instead of dumping the flash: the
// flash may then be half written, or in a layout of that run's making.
bool sDumpSetInherited = false;

bool KeptLayoutPath(Path &path)
{
    return vorlc::FormatBounded(path, "%s/%s", UPDTDumpDir(), kKeptLayout);
}

// Writes the layout of the records beside the dumps, one line "size data_length" per partition,
// and puts it on disk: the dumps alone do not tell the data lengths that the planning reads.
bool KeepLayout(const fis_image_desc *pRecords, int count)
{
    Path szPath;
    if (!KeptLayoutPath(szPath))
        return false;
    std::string text;
    for (int i = 0; i < count; ++i)
        text += std::to_string(pRecords[i].size) + " " + std::to_string(pRecords[i].data_length) + "\n";
    vorlc::UniqueFd fd(open(szPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    bool ok = fd && write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              fsync(fd.get()) == 0 && fd.close() == 0;
    if (!ok)
        syslog(LOG_ERR, "%s(%d): fail to keep the layout in %s, errno = %d", "UPDTMSysBackupPartition", __LINE__,
               szPath, errno);
    return ok;
}

// Fills the eight records from the layout kept beside the dumps of a run that did not end.
bool ReadKeptLayout(fis_image_desc *pRecords)
{
    Path szPath;
    char text[512] = {};
    vorlc::UniqueFd fd(KeptLayoutPath(szPath) ? open(szPath, O_RDONLY | O_CLOEXEC) : -1);
    ssize_t n = fd ? read(fd.get(), text, sizeof(text) - 1) : -1;
    if (n <= 0)
        return false;
    const char *p = text;
    uint32_t base = 0;
    for (int i = 0; i < kMSysPartitions; ++i) {
        unsigned long size = 0, length = 0;
        int used = 0;
        if (sscanf(p, "%lu %lu\n%n", &size, &length, &used) != 2 || used == 0 || size > UINT32_MAX ||
            length > UINT32_MAX)
            return false;
        p += used;
        fis_image_desc &record = pRecords[i];
        record.size = static_cast<uint32_t>(size);
        record.data_length = static_cast<uint32_t>(length);
        memset(record.name, 0, sizeof(record.name));
        if (gPatchInfo[i].part)
            strncpy(record.name, gPatchInfo[i].part, sizeof(record.name) - 1);
        record.flash_base = base;
        base += record.size;
    }
    return *p == '\0';
}

bool DumpPath(Path &path, const fis_image_desc &record)
{
    updt::RecordName name(record);
    return vorlc::FormatBounded(path, "%s/mtd_%s", UPDTDumpDir(), name.c_str());
}

bool DevicePath(char (&path)[32], int i)
{
    return vorlc::FormatBounded(path, "/dev/mtd%d", i);
}

// Size of a regular file; -1 when there is none.
long long RegularFileSize(const char *szPath)
{
    struct stat st;
    if (stat(szPath, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return st.st_size;
}

uint32_t Units(uint32_t bytes)
{
    return static_cast<uint32_t>((static_cast<uint64_t>(bytes) + kMSysUnit - 1) / kMSysUnit);
}

// "/bin/dd if=SOURCE of=/dev/mtdI bs=16384", run; the caller logs how it names the command.
bool WriteWithDd(const char *szCaller, const char *szSource, int i, bool fLogAsCommand)
{
    char szDevice[32];
    char szCmd[2048];
    if (!DevicePath(szDevice, i)) {
        syslog(LOG_ERR, "%s(%d): command line does not fit", szCaller, __LINE__);
        return false;
    }
    return updt::RunDd(szCmd, szCaller, szSource, szDevice, 16384, fLogAsCommand);
}

// The source of row j's write: its image in the updater directory, else its partition's dump.
// False when neither is there or it does not fit the partition's size.
bool WriteSource(int j, const fis_image_desc &record, Path &source)
{
    const PATCH_INFO &row = gPatchInfo[j];
    long long size = -1;
    if (row.file && vorlc::FormatBounded(source, "%s/%s", gszUpdaterDir, row.file))
        size = RegularFileSize(source);
    if (size < 0 && DumpPath(source, record))
        size = RegularFileSize(source);
    if (size < 0) {
        syslog(LOG_ERR, "%s(%d): neither [%s] nor a dump of [%s] to write", "UPDTMSysDoPatch", __LINE__,
               row.file ? row.file : "(null)", row.part ? row.part : "(null)");
        return false;
    }
    if (static_cast<unsigned long long>(size) > row.size) {
        syslog(LOG_ERR, "%s(%d): [%s] of %lld bytes does not fit partition [%s] of %u bytes", "UPDTMSysDoPatch",
               __LINE__, source, size, row.part ? row.part : "(null)", row.size);
        return false;
    }
    return true;
}

} // namespace

int UPDTMSysGetPartitionInfo(struct fis_image_desc *pRecords)
{
    if (!pRecords) {
        FLASH_LOG_FN("parameter error");
        return -1;
    }
    // After a run that did not end, the layout may be of that run's making and the flash half
    // written: the layout kept with its dumps describes the flash as it was, and is planned on.
    if (UPDTDumpSetMarked() && !sDumpSetMadeHere) {
        Path szPath;
        if (!ReadKeptLayout(pRecords)) {
            FLASH_LOG_FN("no layout kept with the dumps of a run that did not end in %s", UPDTDumpDir());
            return -1;
        }
        FLASH_LOG_FN("a run that did not end left its dumps: the layout is read from %s",
                     KeptLayoutPath(szPath) ? szPath : kKeptLayout);
        return kMSysPartitions;
    }
    msys_partition_user parts[kMSysPartitions] = {};
    vorlc::UniqueFd fd(open(kControlDevice, O_RDWR | O_CLOEXEC));
    if (!fd) {
        FLASH_LOG_FN("fail to open /dev/mtd0, errno = %d", errno);
        return -1;
    }
    if (ioctl(fd.get(), MEMMSYSGETPARTITION, parts) != 0) {
        FLASH_LOG_FN("fail to get partition information, errno = %d", errno);
        return -1;
    }
    uint32_t base = 0;
    for (int i = 0; i < kMSysPartitions; ++i) {
        fis_image_desc &record = pRecords[i];
        record.size = parts[i].size;
        record.data_length = parts[i].data_length;
        memset(record.name, 0, sizeof(record.name));
        if (gPatchInfo[i].part)
            strncpy(record.name, gPatchInfo[i].part, sizeof(record.name) - 1);
        record.flash_base = base;
        base += parts[i].size;
    }
    return kMSysPartitions;
}

int UPDTMSysInitPatchInfo(const struct fis_image_desc *pRecords, int count)
{
    if (!pRecords || count <= 0) {
        FLASH_LOG_FN("parameter error ");
        return -1;
    }
    gEraseBlockSize = kMSysUnit;
    syslog(LOG_ERR, "Available flash units = %d blocks, eraseblock = %d bytes", static_cast<int>(kMSysUnits),
           static_cast<int>(kMSysUnit));
    long long total = 0;
    // The rows are paired with the records by position: only as many as there are records.
    for (int i = 0; i < gPatchInfoCount && i < count; ++i) {
        PATCH_INFO &row = gPatchInfo[i];
        const fis_image_desc &record = pRecords[i];
        struct stat st;
        long long nblock;
        if (row.file && stat(row.file, &st) == 0) {
            row.datalen = static_cast<int32_t>(static_cast<uint32_t>(st.st_size));
            nblock = static_cast<long long>((static_cast<unsigned long long>(st.st_size) + kMSysUnit - 1) / kMSysUnit);
            row.fneedupdate = 1;
        } else {
            FLASH_LOG_FN("file [%s] not included in the patch package ", row.file ? row.file : "(null)");
            row.datalen = static_cast<int32_t>(record.data_length);
            nblock = (static_cast<long long>(record.data_length) + kMSysUnit - 1) / kMSysUnit;
            row.fneedupdate = 0;
        }
        row.size = record.size;
        long long balance = static_cast<long long>(record.size / kMSysUnit) - nblock;
        row.balance = balance < INT32_MIN ? INT32_MIN : static_cast<int32_t>(balance);
        row.start = record.flash_base;
        row.nadjust = 0;
        syslog(LOG_ERR,
               "PATCHINFO: partition[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] "
               "balance[%d] fneedupdate[%d]",
               row.part ? row.part : "(null)", row.file ? row.file : "(null)", row.start, static_cast<int>(row.size),
               static_cast<unsigned long>(static_cast<uint32_t>(row.datalen)),
               nblock > INT32_MAX ? INT32_MAX : static_cast<int>(nblock), row.balance, row.fneedupdate);
        total += nblock;
    }
    if (total > kMSysUnits) {
        FLASH_LOG_FN("the binary size exceeds flash size limit(total = %d blocks)",
                     total > INT32_MAX ? INT32_MAX : static_cast<int>(total));
        return -1;
    }
    return 0;
}

int UPDTMSysBackupPartition(const struct fis_image_desc *pRecords, int count)
{
    if (!pRecords || count <= 0 || count > kMSysPartitions) {
        FLASH_LOG_FN("parameter error ");
        return -1;
    }
    const char *szDir = UPDTDumpDir();
    char szCmd[4096];
    if (!updt::FormatCommand(szCmd, "/bin/rm -rf %s; /bin/mkdir -p %s", szDir, szDir)) {
        FLASH_LOG_FN("command line does not fit");
        return -1;
    }
    // The dumps of a run that did not end hold the flash as it was before that run, which may
    // have changed it since: they are kept, not taken again from the flash.
    sDumpSetInherited = false;
    if (UPDTDumpSetMarked()) {
        FLASH_LOG_FN("keeping the dumps of a run that did not end in %s", szDir);
        sDumpSetInherited = !sDumpSetMadeHere;
        return 0;
    }
    syslog(LOG_ERR, "szCmd=[%s]", szCmd);
    if (UPDTExecute(szCmd) != 0)
        return -1;
    for (int i = 0; i < count; ++i) {
        Path szDump;
        char szDevice[32];
        if (!DumpPath(szDump, pRecords[i]) || !DevicePath(szDevice, i)) {
            FLASH_LOG_FN("command line does not fit");
            return -1;
        }
        if (!updt::RunDd(szCmd, __func__, szDevice, szDump, 16384))
            return -1;
    }
    if (!KeepLayout(pRecords, count) || !updt::MarkDumpSetComplete(pRecords, count, __func__))
        return -1;
    sDumpSetMadeHere = true;
    return 0;
}

// Whether the last UPDTMSysFormat got as far as erasing the flash, also when its layout request
// failed afterwards.
static bool sFormatErased = false;

int UPDTMSysFormat(const uint32_t *pCounts, int n)
{
    sFormatErased = false;
    if (!pCounts || n != kMSysPartitions) {
        FLASH_LOG_FN("parameter error");
        return -1;
    }
    vorlc::UniqueFd fd(open(kControlDevice, O_RDWR | O_CLOEXEC));
    if (!fd) {
        FLASH_LOG_FN("failed to open /dev/mtd0, errno = %d", errno);
        return -1;
    }
    // The request takes the number of units itself in place of a pointer.
    if (ioctl(fd.get(), MEMMSYSFORMAT, static_cast<unsigned long>(kMSysUnits)) != 0) {
        FLASH_LOG_FN("failed to format, errno = %d", errno);
        return -1;
    }
    sFormatErased = true;
    uint32_t counts[kMSysPartitions];
    memcpy(counts, pCounts, sizeof(counts));
    if (ioctl(fd.get(), MEMMSYSSETPARTITION, counts) != 0) {
        FLASH_LOG_FN("failed to partition, errno = %d", errno);
        return -1;
    }
    return 0;
}

int UPDTMSysDoPatch(const struct fis_image_desc *pRecords, int count, int *pRepartitioned)
{
    if (!pRecords || count <= 0 || !pRepartitioned) {
        FLASH_LOG_FN("parameter error ");
        return -1;
    }
    if (gPatchInfoCount <= 0)
        return 0;
    const int rows = gPatchInfoCount < count ? gPatchInfoCount : count;
    bool rebalance = false;
    for (int i = 0; i < gPatchInfoCount; ++i)
        rebalance = rebalance || gPatchInfo[i].balance < 0;
    // After a run that did not end the flash's layout and contents are unknown: it is laid out
    // as planned and every partition written, from its image or its kept dump.
    const bool repartition = rebalance || sDumpSetInherited;
    if (sDumpSetInherited && !rebalance)
        FLASH_LOG_FN("the flash that a run that did not end left is laid out and written again");
    if (repartition && rows < kMSysPartitions) {
        FLASH_LOG_FN("fail to resize");
        return -1;
    }
    if (rebalance) {
        FLASH_LOG_FN("NEED RE-PARTITION!!");
        if (gIsGroupUpdate)
            for (int i = 0; i < gPatchInfoCount; ++i) {
                struct stat st;
                if (!gPatchInfo[i].file || stat(gPatchInfo[i].file, &st) != 0) {
                    FLASH_LOG_FN("failed to update. [%s] does not exist",
                                 gPatchInfo[i].file ? gPatchInfo[i].file : "(null)");
                    return -1;
                }
            }
        if (ErrUPDTAdjustPartitionSize(gPatchInfo, gPatchInfoCount) == -1) {
            FLASH_LOG_FN("fail to resize");
            return -1;
        }
    }
    // Every partition to be written needs its source before the flash is changed: a repartition
    // reformats all of it.
    for (int j = 0; j < rows; ++j) {
        Path source;
        if ((repartition || gPatchInfo[j].fneedupdate) && !WriteSource(j, pRecords[j], source))
            return -1;
    }
    if (repartition) {
        uint32_t counts[kMSysPartitions];
        for (int i = 0; i < kMSysPartitions; ++i)
            counts[i] = Units(gPatchInfo[i].size);
        if (UPDTMSysFormat(counts, kMSysPartitions) == -1) {
            // A format that went through has erased the whole flash, whatever became of the
            // layout request: the rollback must then put the old layout back before the dumps.
            if (sFormatErased)
                *pRepartitioned = 1;
            FLASH_LOG_FN("fail to resize");
            return -1;
        }
        *pRepartitioned = 1;
    }
    for (int j = 0; j < rows; ++j) {
        const PATCH_INFO &row = gPatchInfo[j];
        if (!*pRepartitioned && !row.fneedupdate) {
            FLASH_LOG_NAME("skip updating [%s]", row.part ? row.part : "(null)");
            continue;
        }
        Path source;
        if (!WriteSource(j, pRecords[j], source) || !WriteWithDd("UPDTMSysDoPatch", source, j, false))
            return -1;
        UPDTSetProgress('P', 65 + 5 * j);
        FLASH_LOG_NAME("Finish updating [%s]", row.part ? row.part : "(null)");
    }
    return 0;
}

int UPDTMSysRollBack(const struct fis_image_desc *pRecords, int count, int repartitioned)
{
    if (!pRecords || count <= 0) {
        FLASH_LOG_FN("parameter error ");
        return -1;
    }
    // After a run that did not end, the layout is not known to be the old one even when this run
    // did not repartition.
    if (repartitioned == 1 || sDumpSetInherited) {
        // The new layout is no use to the old system: the old one is put back even when a dump is
        // missing, and the partitions whose dumps are complete are written back into it.
        uint32_t counts[kMSysPartitions];
        for (int i = 0; i < kMSysPartitions; ++i) {
            if (i >= count) {
                FLASH_LOG_FN("no record of partition %d: the layout is left as it is", i);
                return -1;
            }
            counts[i] = Units(pRecords[i].size);
        }
        if (UPDTMSysFormat(counts, kMSysPartitions) == -1) {
            FLASH_LOG_FN("fail to resize");
            return -1;
        }
    }
    int result = 0;
    const int rows = gPatchInfoCount < count ? gPatchInfoCount : count;
    for (int i = 0; i < rows; ++i) {
        const char *szPart = gPatchInfo[i].part ? gPatchInfo[i].part : "(null)";
        Path szDump;
        // A dump shorter than its partition would leave the partition's end erased.
        if (!DumpPath(szDump, pRecords[i]) || RegularFileSize(szDump) != static_cast<long long>(pRecords[i].size)) {
            FLASH_LOG_FN("no complete dump of [%s]: the partition is not restored", szPart);
            result = -1;
            continue;
        }
        // A partition that cannot be written back does not keep the others from theirs.
        if (!WriteWithDd("UPDTMSysRollBack", szDump, i, true)) {
            result = -1;
            continue;
        }
        UPDTSetProgress('P', 65 + 5 * i);
        FLASH_LOG_NAME("Finish updating [%s]", szPart);
    }
    return result;
}
