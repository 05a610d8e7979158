// The patch-info tables: one row per boot file or flash partition that an update may replace,
// their fixed templates, the flash partitions' devices, and the lookups over them.
#include <strings.h>
#include <syslog.h>

#include <cstring>
#include <initializer_list>

#include "internal/module.h"
#include "updater.h"
#include "vorlc/mtd.h"

VORLC_MODULE("updater");

// "%s(%d): " with the routine's own name, as the boot-image and flash messages begin.
#define PATCH_INFO_LOG(fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

PATCH_INFO gPatchInfo[kPatchInfoRows] = {};
int gPatchInfoCount = 0;
PATCH_INFO gEmmcPatchInfo[kPatchInfoRows] = {};
int gEmmcPatchInfoCount = 0;
PART_DEV gPartDevTable[7] = {};
char gszDevMtdPartition[32] = "";
uint32_t gEraseBlockSize = 0;

const PATCH_INFO gBootPatchTemplate[3] = {
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 0},
};

// In flash order, from the bootloader at the lowest address to the FIS directory at the highest:
// the rebalancing moves each partition by what the ones before it gained or lost.
const PATCH_INFO gMtdPatchTemplate[6] = {
    {"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 1},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 1},
    {"RedBoot Config", "RedBoot Config", 0, 0, 0, 0, 0, 0, 1},
    {"FIS Directory", "FIS Directory", 0, 0, 0, 0, 0, 0, 1},
};

const PART_DEV gMtdDevTemplate[7] = {
    {"RedBoot", "/dev/mtd0"},
    {"zImage", "/dev/mtd1"},
    {"rd.gz", "/dev/mtd2"},
    {"vendor", "/dev/mtd3"},
    {"RedBoot Config", "/dev/mtd4"},
    {"FIS Directory", "/dev/mtd5"},
    {nullptr, nullptr},
};

static_assert(sizeof(gPartDevTable) == sizeof(gMtdDevTemplate));

namespace {

constexpr char kFisDevice[] = "/dev/mtd5";

template <size_t N>
int CopyRows(PATCH_INFO (&table)[kPatchInfoRows], const PATCH_INFO (&rows)[N])
{
    static_assert(N < kPatchInfoRows, "a table keeps a zero row after the rows in use");
    std::memset(table, 0, sizeof(table));
    std::memcpy(table, rows, sizeof(rows));
    return static_cast<int>(N);
}

} // namespace

void UPDTSetupPatchTables(int bIsUsbBoot)
{
    if (bIsUsbBoot) {
        gPatchInfoCount = CopyRows(gPatchInfo, gBootPatchTemplate);
        VORLC_LOG(LOG_ERR, "The ZoviBoot partitions exist.");
        return;
    }
    if (gIsEmmcBoot) {
        gEmmcPatchInfoCount = CopyRows(gEmmcPatchInfo, gBootPatchTemplate);
        VORLC_LOG(LOG_ERR, "The Emmc exist.");
    }
    std::memcpy(gszDevMtdPartition, kFisDevice, sizeof(kFisDevice));
    gPatchInfoCount = CopyRows(gPatchInfo, gMtdPatchTemplate);
    std::memcpy(gPartDevTable, gMtdDevTemplate, sizeof(gPartDevTable));
    VORLC_LOG(LOG_ERR, "This is junior, gszDevMtdPartition=[%s]", gszDevMtdPartition);
}

const char *SzUPDTGetDeviceByName(const char *szName)
{
    if (!szName) {
        PATCH_INFO_LOG("parameter error");
        return nullptr;
    }
    for (const PART_DEV *pair = gPartDevTable; pair->szPart; ++pair)
        if (strcasecmp(pair->szPart, szName) == 0)
            return pair->szDev;
    PATCH_INFO_LOG("unknown partition name [%s]", szName);
    return nullptr;
}

int GetIdxByName(const char *szName, const struct fis_image_desc *pRecords, int count)
{
    if (!szName || !pRecords) {
        PATCH_INFO_LOG("parameter error");
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        // The record's name is NUL-terminated within its 16 bytes; compare no further.
        char szRecord[sizeof(pRecords[i].name) + 1] = {};
        std::memcpy(szRecord, pRecords[i].name, sizeof(pRecords[i].name));
        if (strcasecmp(szName, szRecord) == 0)
            return i;
    }
    PATCH_INFO_LOG("unknown partition name [%s]", szName);
    return -1;
}

int UPDTIsFixedSizePartition(const char *szName)
{
    for (const char *szFixed : {"vendor", "RedBoot Config", "FIS Directory"})
        if (szName && strcasecmp(szName, szFixed) == 0)
            return 1;
    return 0;
}
