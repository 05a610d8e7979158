// The progress record, the message file and the update log: how a run tells other processes and
// the user how far it has come and why it stopped.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "internal/bounded_format.h"
#include "internal/module.h"
#include "internal/unique_fd.h"
#include "updater.h"
#include "vorlc/error.h"
#include "vorlc/file.h"

VORLC_MODULE("updater");

namespace {

constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetryPause = 337;

// Writes all of text at offset 0, retrying interrupted and partial writes.
bool WriteAtStart(int fd, const char *text)
{
    size_t length = strlen(text);
    size_t done = 0;
    while (done < length) {
        ssize_t n = pwrite(fd, text + done, length - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The value as one line (NULL stays NULL): a line end inside it would add a key line of its own
// to the file.
const char *OneLine(const char *value, std::string &line)
{
    if (!value)
        return nullptr;
    line = value;
    for (char &c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    return line.c_str();
}

} // namespace

int UPDTWriteFileLocked(const char *path, const char *text, int retry)
{
    if (!path || !text)
        return -1;
    // Opened (or created) without truncation: the old record stays whole until the lock is held.
    // The file lies in a directory that anyone may write, so a link planted in its place is
    // never followed.
    vorlc::UniqueFd fd(open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0666));
    if (!fd)
        return -1;
    int tries = 0;
    while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (retry == 0 || tries == kLockRetries)
            return -2;
        ++tries;
        usleep(kLockRetryPause);
    }
    // The record reaches the file before the lock is released, so a reader holding a shared
    // lock never sees it torn.
    int result = WriteAtStart(fd.get(), text) ? 0 : -3;
    flock(fd.get(), LOCK_UN);
    if (fd.close() != 0 && result == 0)
        result = -3;
    return result;
}

int UPDTSetProgress(int letter, int value)
{
    if (value > 100)
        value = 100;
    char record[32];
    vorlc::FormatBounded(record, "%c:%d:      ", letter, value);  // always fits
    return UPDTWriteFileLocked(kProgressPath, record, 1);
}

int UPDTSetMessage(const char *key, const char *value)
{
    // Through the key=value writer: the key's line is replaced atomically, other lines kept.
    std::string line;
    return VORLCFileSetKeyValue(kMessagePath, key, OneLine(value, line), "%s=\"%s\"\n") == 1 ? 0 : -3;
}

void UPDTSetReason(const char *szReason)
{
    std::string line;
    if (VORLCFileSetKeyValue(kMessagePath, "extramsg", OneLine(szReason, line), "%s=\"%s\"\n") < 0)
        VORLC_LOG(LOG_ERR, "Failed to VORLCFileSetKeyValue[0x%04X %s:%d]", VORLCErrGet(), VORLCErrGetFile(),
                  VORLCErrGetLine());
}

void UPDTWriteUpdateLog(const char *text)
{
    if (!text)
        return;
    char stamp[64] = {};
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local))
        strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &local);
    std::string line = std::string(stamp) + "\t" + text;
    VORLCErrorLogSet(kUpdateLogPath, line.c_str());
}
