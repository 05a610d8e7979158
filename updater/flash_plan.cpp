// Planning of the flash update: which partitions are written, how many erase blocks each image
// needs and each partition can spare, whether the images fit into the flash at all, whether the
// bootloader image differs from the bootloader in flash, and the rebalancing of erase blocks
// between partitions when an image does not fit its partition.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "flash_common.h"
#include "internal/module.h"
#include "internal/retry_io.h"
#include "internal/unique_fd.h"
#include "updater.h"
#include "vorlc/mtd.h"

VORLC_MODULE("updater");

namespace {

constexpr char kBootloaderFile[] = "RedBoot.msys";
constexpr char kBootloaderPart[] = "RedBoot";
constexpr char kDirectoryPart[] = "FIS Directory";
constexpr char kPaddedImage[] = "/tmp/imgbuff.tmp";

int32_t Saturated(long long value)
{
    return value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : static_cast<int32_t>(value);
}

long long Blocks(unsigned long long bytes)
{
    return static_cast<long long>((bytes + gEraseBlockSize - 1) / gEraseBlockSize);
}

// Appends count bytes of 0xFF to the file.
bool PadWithErased(const char *szPath, unsigned long long count)
{
    vorlc::UniqueFile file(fopen(szPath, "a"));
    if (!file) {
        VORLC_LOG(LOG_ERR, "fail to open %s", szPath);
        return false;
    }
    char erased[4096];
    memset(erased, 0xFF, sizeof(erased));
    while (count > 0) {
        size_t n = count < sizeof(erased) ? static_cast<size_t>(count) : sizeof(erased);
        if (fwrite(erased, 1, n, file.get()) != n) {
            VORLC_LOG(LOG_ERR, "fail to write %s", szPath);
            return false;
        }
        count -= n;
    }
    if (file.close() != 0) {
        VORLC_LOG(LOG_ERR, "fail to write %s", szPath);
        return false;
    }
    return true;
}

// The bootloader test without the removal of the padded copy.
int BootloaderDiffers(const char *szFile)
{
    char szPartSum[16] = {}, szPartSize[16] = {};
    if (UPDTGetChecksum("/dev/mtd0", szPartSum, szPartSize) != 0)
        return 1;
    char *end = nullptr;
    errno = 0;
    long long partSize = strtoll(szPartSize, &end, 10);
    if (errno != 0 || end == szPartSize || *end != '\0' || partSize < 0) {
        VORLC_LOG(LOG_ERR, "unexpected size [%s] of %s", szPartSize, "/dev/mtd0");
        return 1;
    }

    char szCmd[1024];
    int status = -1;
    if (updt::FormatCommand(szCmd, "/bin/cp %s %s", szFile, kPaddedImage))
        status = system(szCmd);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        VORLC_LOG(LOG_ERR, "fail to copy Image (%s) to a temp file. WEXITSTATUS()=%d", szFile,
                  status == -1 ? -1 : WEXITSTATUS(status));
        return 1;
    }
    struct stat st;
    if (stat(kPaddedImage, &st) != 0) {
        VORLC_LOG(LOG_ERR, "fail to open %s", kPaddedImage);
        return 1;
    }
    if (st.st_size < partSize && !PadWithErased(kPaddedImage, static_cast<unsigned long long>(partSize - st.st_size)))
        return 1;

    char szImageSum[16] = {}, szImageSize[16] = {};
    if (UPDTGetChecksum(kPaddedImage, szImageSum, szImageSize) != 0)
        return 1;
    return strcmp(szPartSum, szImageSum) == 0 ? 0 : 1;
}

// Whether the row's partition may be erased or moved: a partition that is not of fixed size may
// move in the rebalancing; one of fixed size only is written, when the patch has its image.
bool MayChange(const PATCH_INFO &row)
{
    struct stat st;
    return UPDTIsFixedSizePartition(row.part) != 1 || (row.file && stat(row.file, &st) == 0);
}

// Whether the records of the flash rows describe a layout that can be written: each partition
// that may be erased or moved on whole erase blocks, each one's data inside it, below the end of
// the address space, and after the one before it in the table (the rows are in the order of the
// partitions in flash), so that no two overlap and all lie between the bootloader's start and the
// FIS directory's end. Rows without a record are left to the planning, which reports them.
bool RecordsUsable(const fis_image_desc *pRecords, int count, uint32_t eraseSize)
{
    const char *szBefore = nullptr;
    uint64_t endBefore = 0;
    for (int r = 0; r < gPatchInfoCount && r < kPatchInfoRows && gPatchInfo[r].part; ++r) {
        const char *szPart = gPatchInfo[r].part;
        int idx = GetIdxByName(szPart, pRecords, count);
        if (idx < 0)
            continue;
        const fis_image_desc &record = pRecords[idx];
        uint64_t start = record.flash_base, end = start + record.size;
        if (record.size == 0 ||
            (MayChange(gPatchInfo[r]) && (start % eraseSize != 0 || record.size % eraseSize != 0))) {
            FLASH_LOG_FN("partition [%s] at 0x%08X of 0x%08X bytes is not on whole erase blocks of 0x%X bytes",
                         szPart, record.flash_base, record.size, eraseSize);
            return false;
        }
        if (end > 0x100000000ull) {
            FLASH_LOG_FN("partition [%s] at 0x%08X of 0x%08X bytes reaches past the end of the address space",
                         szPart, record.flash_base, record.size);
            return false;
        }
        if (record.data_length > record.size) {
            FLASH_LOG_FN("partition [%s] of 0x%08X bytes holds 0x%08X bytes of data", szPart, record.size,
                         record.data_length);
            return false;
        }
        if (szBefore && start < endBefore) {
            FLASH_LOG_FN("partition [%s] at 0x%08X overlaps or lies before partition [%s]", szPart,
                         record.flash_base, szBefore);
            return false;
        }
        szBefore = szPart;
        endBefore = end;
    }
    return true;
}

// Whether no two records share a name (ignoring case, as every lookup compares them): the lookups
// would find the first and the dumps, named after the record, would overwrite each other.
bool NamesUnique(const fis_image_desc *pRecords, int count)
{
    for (int i = 0; i < count; ++i)
        for (int j = i + 1; j < count; ++j) {
            updt::RecordName first(pRecords[i]), second(pRecords[j]);
            if (strcasecmp(first.c_str(), second.c_str()) == 0) {
                FLASH_LOG_FN("records %d and %d are both named [%s]", i, j, first.c_str());
                return false;
            }
        }
    return true;
}

// The offset in the flash of the partition's device, as the kernel tells it in
// "/sys/class/mtd/mtdN/offset" (decimal bytes). False, with errno set, when it cannot be read.
bool DeviceOffset(const char *szPart, uint64_t &offset)
{
    const char *szDevice = SzUPDTGetDeviceByName(szPart);
    if (!szDevice) {
        errno = ENODEV;
        return false;
    }
    return updt::ReadMtdAttribute(szDevice, "offset", offset);
}

// Whether the records lie in the flash as the kernel's devices do. The bootloader's start and the
// FIS directory, of fixed size, never move, in flash or in the kept records of a run that did not
// end: the flash's base address, a record's flash_base less its device's offset in the flash, is
// the same for both, and the directory's record is as large as its device. With the rows in the
// order of the partitions (RecordsUsable), every record then lies between the bootloader's start
// and the directory's end, whatever free blocks lie between or after the partitions. A kernel that
// does not tell the offsets leaves the span to the planning and to its own refusal of a move.
bool RecordsInFlash(const fis_image_desc *pRecords, int count, uint32_t directorySize)
{
    int first = GetIdxByName(kBootloaderPart, pRecords, count), last = GetIdxByName(kDirectoryPart, pRecords, count);
    if (first < 0 || last < 0)
        return true;  // the planning reports the partition without a record
    uint64_t firstOffset = 0, lastOffset = 0;
    const char *szUnknown = !DeviceOffset(kBootloaderPart, firstOffset) ? kBootloaderPart
                            : !DeviceOffset(kDirectoryPart, lastOffset) ? kDirectoryPart
                                                                         : nullptr;
    if (szUnknown) {
        FLASH_LOG_FN("no offset in the flash of the partition [%s] (%m): the span of the partitions is not checked",
                     szUnknown);
        return true;
    }
    const fis_image_desc &bootloader = pRecords[first], &directory = pRecords[last];
    uint64_t start = bootloader.flash_base, end = uint64_t{directory.flash_base} + directory.size;
    uint64_t flashEnd = lastOffset + directorySize;  // the directory's device's end, from the flash's start
    if (start + lastOffset != directory.flash_base + firstOffset || directory.size != directorySize) {
        FLASH_LOG_FN("the partitions from 0x%08llX to 0x%08llX do not fit the flash of 0x%08llX bytes",
                     static_cast<unsigned long long>(start), static_cast<unsigned long long>(end),
                     static_cast<unsigned long long>(flashEnd > firstOffset ? flashEnd - firstOffset : 0));
        return false;
    }
    return true;
}

// The FIS directory's device information. False (logged) when it cannot be read.
bool DirectoryDeviceInfo(mtd_info_user &info)
{
    const char *szDevice = SzUPDTGetDeviceByName(kDirectoryPart);
    info = {};
    if (!szDevice || ZOVIMTDGetDeviceInfo(szDevice, &info, sizeof(info)) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to get device info", "UPDTInitPatchInfo", __LINE__);
        return false;
    }
    return true;
}

} // namespace

int UPDTGetChecksum(const char *szPath, char *szChecksum, char *szSize)
{
    if (!szPath || !szChecksum || !szSize)
        return -1;
    char szCmd[1024];
    FILE *pipe = nullptr;
    if (updt::FormatCommand(szCmd, "/usr/bin/cksum %s", szPath))
        pipe = popen(szCmd, "r");
    if (!pipe) {
        syslog(LOG_ERR, "Fail to get checksum of %s\n", szPath);
        return -1;
    }
    bool gotSum = fscanf(pipe, "%15s", szChecksum) == 1;
    if (!gotSum)
        VORLC_LOG(LOG_ERR, "Fail to get checksum, err=%m");
    bool gotSize = fscanf(pipe, "%15s", szSize) == 1;
    if (!gotSize)
        VORLC_LOG(LOG_ERR, "Fail to get file size, err=%m");
    // The rest of the output is read so that the tool never ends on a broken pipe.
    char rest[256];
    while (fread(rest, 1, sizeof(rest), pipe) > 0) {
    }
    int status = pclose(pipe);
    // A tool that failed has printed no checksum of the whole input, whatever words came out.
    if (gotSum && gotSize && (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
        syslog(LOG_ERR, "Fail to get checksum of %s\n", szPath);
        return -1;
    }
    return gotSum && gotSize ? 0 : -1;
}

int UPDTRedBootNeedUpdate(const char *szFile)
{
    if (!szFile)
        return 1;
    unlink(kPaddedImage);  // a stale copy would be appended to
    int differs = BootloaderDiffers(szFile);
    unlink(kPaddedImage);
    return differs;
}

int UPDTInitPatchInfo(const struct fis_image_desc *pRecords, int count)
{
    if (!pRecords || count <= 0) {
        FLASH_LOG_FN("parameter error ");
        return -1;
    }
    const char *szDevice = SzUPDTGetDeviceByName(kDirectoryPart);
    mtd_info_user info = {};
    if (!szDevice || ZOVIMTDGetDeviceInfo(szDevice, &info, sizeof(info)) != 0) {
        FLASH_LOG_FN("fail to get device info");
        return -1;
    }
    gEraseBlockSize = info.erasesize;
    if (gEraseBlockSize == 0) {
        FLASH_LOG_FN("gEraseBlockSize == 0");
        return -1;
    }
    if (!RecordsUsable(pRecords, count, gEraseBlockSize))
        return -1;

    uint32_t ulAddrMtd7 = 0, ulSizeMtd7 = 0, ulAddrMtd0 = 0;
    for (int i = 0; i < count; ++i) {
        updt::RecordName name(pRecords[i]);
        if (strcasecmp(name.c_str(), kDirectoryPart) == 0) {
            ulAddrMtd7 = pRecords[i].flash_base;
            ulSizeMtd7 = pRecords[i].size;
        } else if (strcasecmp(name.c_str(), kBootloaderPart) == 0) {
            ulAddrMtd0 = pRecords[i].flash_base;
        }
    }
    if (ulSizeMtd7 == 0 || ulAddrMtd0 >= ulAddrMtd7) {
        FLASH_LOG_FN("ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx", static_cast<unsigned long>(ulAddrMtd7),
                     static_cast<unsigned long>(ulAddrMtd0), static_cast<unsigned long>(ulSizeMtd7));
        FLASH_LOG_FN("flashsize == 0");
        return -1;
    }
    uint32_t flashsize = ulAddrMtd7 + ulSizeMtd7 - ulAddrMtd0;  // wraps at 32 bits
    if (flashsize == 0) {
        FLASH_LOG_FN("flashsize == 0");
        return -1;
    }
    syslog(LOG_ERR, "flashsize = 0x%08X, eraseblock = 0x%08X", flashsize, gEraseBlockSize);
    if (gPatchInfoCount <= 0)
        return 0;

    long long total = 0;
    for (int r = 0; r < gPatchInfoCount; ++r) {
        PATCH_INFO &row = gPatchInfo[r];
        int idx = GetIdxByName(row.part, pRecords, count);
        if (idx < 0) {
            FLASH_LOG_FN("get idx of partition %d [%s] fail", r, row.part ? row.part : "(null)");
            return -1;
        }
        const fis_image_desc &record = pRecords[idx];
        struct stat st;
        bool write = false;
        bool holdsImage = false;  // the partition holds the image, padded with erased bytes
        if (!row.file || stat(row.file, &st) != 0) {
            FLASH_LOG_FN("file [%s] not included in the patch package ", row.file ? row.file : "(null)");
        } else if (strcmp(row.file, kBootloaderFile) == 0 && UPDTRedBootNeedUpdate(row.file) == 0) {
            syslog(LOG_ERR, "Skipping %s due to the checksum matches", row.file);
            holdsImage = true;
        } else {
            write = true;
        }

        long long nblock = 0;
        row.size = record.size;
        row.start = record.flash_base;
        row.nadjust = 0;
        if (write) {
            row.datalen = static_cast<int32_t>(static_cast<uint32_t>(st.st_size));
            nblock = Blocks(static_cast<unsigned long long>(st.st_size));
            row.balance = Saturated(static_cast<long long>(row.size / gEraseBlockSize) - nblock);
            row.fneedupdate = 1;
        } else {
            // The entry of a partition kept because it already holds the image describes the image.
            uint32_t length = holdsImage ? static_cast<uint32_t>(st.st_size) : record.data_length;
            row.datalen = static_cast<int32_t>(length);
            // A partition kept is not resized: one of less than whole erase blocks (only a partition
            // of fixed size that is not written may be so) holds its data and lacks nothing.
            long long balance = static_cast<long long>(row.size / gEraseBlockSize) - Blocks(length);
            row.balance = Saturated(length <= row.size && balance < 0 ? 0 : balance);
            row.fneedupdate = 0;
        }
        syslog(LOG_ERR,
               "PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] balance[%d] "
               "fneedupdate[%d]",
               row.part, row.file ? row.file : "(null)", row.start, static_cast<int>(row.size),
               static_cast<unsigned long>(static_cast<uint32_t>(row.datalen)), static_cast<int>(Saturated(nblock)),
               row.balance, row.fneedupdate);
        total += nblock;
    }
    if (total > static_cast<long long>(flashsize / gEraseBlockSize)) {
        FLASH_LOG_FN("the binary size exceeds flash size limit(total = %d)", static_cast<int>(Saturated(total)));
        return -1;
    }
    return 0;
}

int ErrUPDTAdjustPartitionSize(PATCH_INFO *pInfo, int count)
{
    if (!pInfo || count < 0) {
        FLASH_LOG_FN("parameter error");
        return -1;
    }
    // Borrowing: each row whose data does not fit takes blocks, one at a time, from the row with
    // the most to spare (the earliest among equals).
    for (int i = 0; i < count; ++i) {
        if (pInfo[i].balance >= 0)
            continue;
        // A partition of fixed size is never moved nor resized, so a block lent to it would be
        // lost to the lender while its data still would not fit.
        if (UPDTIsFixedSizePartition(pInfo[i].part) == 1) {
            FLASH_LOG_FN("negative balance");
            FLASH_LOG_FN("partition [%s] of fixed size cannot hold its data", pInfo[i].part);
            return -1;
        }
        while (pInfo[i].balance < 0) {
            int lender = -1;
            for (int j = 0; j < count; ++j) {
                if (j == i || UPDTIsFixedSizePartition(pInfo[j].part) == 1)
                    continue;
                if (lender < 0 || pInfo[j].balance > pInfo[lender].balance)
                    lender = j;
            }
            if (lender < 0 || pInfo[lender].balance < 1) {
                FLASH_LOG_FN("negative balance");
                return -1;
            }
            --pInfo[lender].nadjust;
            --pInfo[lender].balance;
            ++pInfo[i].nadjust;
            ++pInfo[i].balance;
        }
    }
    // Shifting: every partition that is not of fixed size starts where the ones before it now
    // end, and grows or shrinks by what it borrowed or lent.
    // The rows in use end at the first row without a name.
    long long shift = 0;
    for (int i = 0; i < count && pInfo[i].part; ++i) {
        PATCH_INFO &row = pInfo[i];
        if (UPDTIsFixedSizePartition(row.part) == 1)
            continue;
        if (shift == 0 && row.nadjust == 0)
            continue;
        row.fneedupdate = 1;
        row.start = static_cast<uint32_t>(row.start + static_cast<long long>(gEraseBlockSize) * shift);
        row.size = static_cast<uint32_t>(row.size + static_cast<long long>(gEraseBlockSize) * row.nadjust);
        shift += row.nadjust;
    }
    return 0;
}

int UPDTCheckFisRecords(const struct fis_image_desc *pRecords, int count)
{
    if (!pRecords || count <= 0) {
        FLASH_LOG_FN("parameter error ");
        return -1;
    }
    mtd_info_user info;
    if (!DirectoryDeviceInfo(info))
        return -1;
    if (info.erasesize == 0) {
        FLASH_LOG_FN("gEraseBlockSize == 0");
        return -1;
    }
    return NamesUnique(pRecords, count) && RecordsUsable(pRecords, count, info.erasesize) &&
                   RecordsInFlash(pRecords, count, info.size)
               ? 0
               : -1;
}

bool updt::ReadMtdAttribute(const char *szDevice, const char *szAttribute, uint64_t &value)
{
    const char *szName = szDevice ? strrchr(szDevice, '/') : nullptr;
    if (!szName) {
        errno = ENODEV;
        return false;
    }
    std::string path = std::string("/sys/class/mtd/") + (szName + 1) + "/" + szAttribute;
    vorlc::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char text[32];
    ssize_t n = fd ? vorlc::ReadUninterrupted(fd.get(), text, sizeof(text)) : -1;
    if (n < 0)
        return false;
    std::string_view rest(text, static_cast<size_t>(n));
    if (!rest.empty() && rest.back() == '\n')
        rest.remove_suffix(1);
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (rest.empty() || error != std::errc() || end != rest.data() + rest.size() || value > UINT32_MAX) {
        errno = EINVAL;
        return false;
    }
    return true;
}
