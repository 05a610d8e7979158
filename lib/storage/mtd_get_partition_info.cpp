/*
 * Reads the fis_image_desc records at the start of an MTD device one at a time, until one whose
 * name begins with byte 0xFF. Given a buffer and a positive size, it copies each record; given
 * neither, it only counts them. It returns the record count and stores the records' byte total.
 */
#include <climits>

#include "internal/module.h"
#include "internal/mtd_device.h"
#include "vorlc/proc.h"

VORLC_MODULE("mtd_get_partition_info");

int ZOVIMTDGetPartitionInfo(const char *szDevice, struct fis_image_desc *pRecords, int cbBuffer, int *pcbRecords)
{
    bool fCopy = pRecords && cbBuffer > 0;
    bool fCount = !pRecords && cbBuffer == 0;
    // A buffer without a size, or a size without a buffer, is refused.
    if (!szDevice || !pcbRecords || (!fCopy && !fCount)) {
        MTD_LOG("parameter error");
        return -1;
    }
    vorlc::UniqueFd fd(open(szDevice, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        MTD_LOG("fail to open mtd device, errno = %d", errno);
        return -1;
    }
    int count = 0;
    int cbRecords = 0;
    for (;;) {
        fis_image_desc record;
        std::memset(&record, 0, sizeof record);
        if (VORLCProcRead(fd.get(), &record, sizeof record) != static_cast<ssize_t>(sizeof record)) {
            MTD_LOG("failed to read from %s(errno = %d)", szDevice, errno);
            return -1;
        }
        if (static_cast<unsigned char>(record.name[0]) == 0xFF) {
            *pcbRecords = cbRecords;
            return count;
        }
        // The byte total is an int: a directory that could not be counted in it is refused.
        if (cbRecords > INT_MAX - FIS_RECORD_SIZE) {
            MTD_LOG("not enough memory");
            return -1;
        }
        count++;
        cbRecords += FIS_RECORD_SIZE;
        if (fCopy) {
            // cbBuffer is in bytes, so a record that would overflow it fails the whole call.
            if (cbRecords > cbBuffer) {
                MTD_LOG("not enough memory");
                return -1;
            }
            pRecords[count - 1] = record;
        }
    }
}
