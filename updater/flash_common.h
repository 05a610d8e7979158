// What the flash planning, write, rollback and stage modules share: their log prefixes, the
// record name as a string, the dd that copies between a partition and a file; their command
// lines come from shell_command.h.
#pragma once

#include <syslog.h>

#include <cstring>
#include <string>

#include "shell_command.h"
#include "updater.h"
#include "vorlc/mtd.h"

// "%s(%d): " with the routine's own name and the line.
#define FLASH_LOG_FN(fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
// "%s: " with the routine's own name.
#define FLASH_LOG_NAME(fmt, ...) syslog(LOG_ERR, "%s: " fmt, __func__ __VA_OPT__(, ) __VA_ARGS__)
// "%s:%d(%s) " with the module, the line and the routine's own name.
#define FLASH_LOG_MOD_FN(fmt, ...) \
    syslog(LOG_ERR, "%s:%d(%s) " fmt, kModule, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)

namespace updt {

// The name of a FIS record as a string: at most its 16 bytes, whether or not they end in a NUL.
struct RecordName {
    char text[sizeof(fis_image_desc::name) + 1] = {};
    explicit RecordName(const fis_image_desc &record) { std::memcpy(text, record.name, sizeof(record.name)); }
    const char *c_str() const { return text; }
};

// Runs "/bin/dd if=SOURCE of=TARGET bs=BLOCKSIZE", formatted into szCmd (the two names quoted);
// true when it exited 0. Logged under the caller's name: the command as "%s(%d): command=[%s]",
// or as "szCmd=[%s]" where the caller's routine names it so; a line that does not fit szCmd as
// "%s(%d): command line does not fit".
template <size_t N>
bool RunDd(char (&szCmd)[N], const char *szCaller, const char *szSource, const char *szTarget, unsigned blockSize,
           bool fLogAsCommand = true)
{
    std::string in = std::string("if=") + szSource, out = std::string("of=") + szTarget;
    std::string fmt = "/bin/dd %s %s bs=" + std::to_string(blockSize);
    if (!FormatCommand(szCmd, fmt.c_str(), in.c_str(), out.c_str())) {
        syslog(LOG_ERR, "%s(%d): command line does not fit", szCaller, __LINE__);
        return false;
    }
    if (fLogAsCommand)
        syslog(LOG_ERR, "%s(%d): command=[%s]", szCaller, __LINE__, szCmd);
    else
        syslog(LOG_ERR, "szCmd=[%s]", szCmd);
    return UPDTExecute(szCmd) == 0;
}

// A partition device's attribute ("offset", "size") as the kernel tells it in
// "/sys/class/mtd/mtdN/<attribute>" (decimal bytes, at most 32 bits) for szDevice "/dev/mtdN".
// False, with errno set, when it cannot be read.
bool ReadMtdAttribute(const char *szDevice, const char *szAttribute, uint64_t &value);

// Marks the dump set in the dump directory (UPDTDumpDir) complete once the dump of every record
// holds its whole partition and the dumps are on disk, and records it as kept. False (logged
// under szCaller) otherwise.
bool MarkDumpSetComplete(const fis_image_desc *pRecords, int count, const char *szCaller);

} // namespace updt
