#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "internal/bounded_format.h"
#include "internal/line_reader.h"
#include "internal/module.h"
#include "internal/open_regular.h"
#include "internal/unique_fd.h"
#include "vorlc/file.h"

VORLC_MODULE("file_set_key_value");

namespace {

constexpr const char *kDefaultFormat = "%s=%s\n";

// The temporary file beside the target: removed again on every failure, kept (as the target)
// only by a successful rename.
class TempFile {
public:
    ~TempFile()
    {
        stream_.reset();
        if (!name_.empty())
            unlink(name_.c_str());
    }
    bool Create(const char *target)
    {
        char name[4096];
        if (!vorlc::FormatBounded(name, "%s.XXXXXX", target))
            return false;
        int fd = mkostemp(name, O_CLOEXEC);
        if (fd < 0)
            return false;
        name_ = name;
        stream_.reset(fdopen(fd, "w"));
        if (!stream_) {
            close(fd);
            return false;
        }
        return true;
    }
    FILE *get() const { return stream_.get(); }
    int Close() { return stream_.close(); }
    const char *name() const { return name_.c_str(); }
    void Committed() { name_.clear(); }

private:
    std::string name_;
    vorlc::UniqueFile stream_;
};

// The creation mode a new file gets from the process's umask.
mode_t DefaultCreationMode()
{
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Whether line carries key; the matcher cuts what it is given, so it gets a copy.
bool CarriesKey(const char *line, size_t length, const char *key, std::string &scratch)
{
    scratch.assign(line, length);
    return VORLCFileLineKeyMatch(scratch.data(), key) == 1;
}

// The key part of a matching line exactly as written (untrimmed, quotes kept), without line end.
std::string KeyPartAsWritten(char *line)
{
    char *cursor = line;
    char *keyPart = VORLCStrSep(&cursor, "=");
    std::string text = keyPart ? keyPart : "";
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

} // namespace

int VORLCFileSetKeyValue(const char *path, const char *key, const char *value, const char *format)
{
    if (!path || !key || !value) {
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (!format)
        format = kDefaultFormat;

    // A missing file is created through the same temporary file and rename as an existing one,
    // so no reader ever sees it half-written. Only a regular file is rewritten: a FIFO is never
    // waited on, and a link or a device is never read nor replaced (some of these files lie in
    // "/tmp", where anyone may plant something at their names).
    vorlc::UniqueFd oldFd(vorlc::OpenRegularForReading(path));
    if (!oldFd && errno != ENOENT) {
        if (errno == EINVAL)
            VORLC_LOG(LOG_ERR, "%s is not a regular file: not rewritten", path);
        VORLC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    vorlc::UniqueFile old(oldFd ? fdopen(oldFd.get(), "r") : nullptr);
    if (oldFd && !old) {
        VORLC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    oldFd.release();
    struct stat st = {};
    if (old && fstat(fileno(old.get()), &st) != 0) {
        VORLC_ERR_SET(ERR_STAT_FAILED);
        return -1;
    }

    TempFile temp;
    if (!temp.Create(path)) {
        VORLC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    FILE *out = temp.get();

    bool replaced = false;
    bool endsWithLineFeed = true;  // an empty old file needs no line end before the new line
    if (old) {
        vorlc::LineReader reader(old.get());
        std::string scratch;
        while (char *line = reader.Next()) {
            size_t length = reader.length();
            endsWithLineFeed = length > 0 && line[length - 1] == '\n';
            int written = 0;
            if (!CarriesKey(line, length, key, scratch))
                written = fwrite(line, 1, length, out) == length ? 0 : -1;
            else if (!replaced) {
                replaced = true;
                written = fprintf(out, format, KeyPartAsWritten(line).c_str(), value);
            }  // a later line with the key is dropped
            if (written < 0) {
                VORLC_ERR_SET(ERR_WRITE_FAILED);
                return -1;
            }
        }
        if (reader.failed()) {
            VORLC_ERR_SET(ERR_WRITE_FAILED);
            return -1;
        }
    }
    if (!replaced) {
        if ((!endsWithLineFeed && fputc('\n', out) == EOF) || fprintf(out, format, key, value) < 0) {
            VORLC_ERR_SET(ERR_WRITE_FAILED);
            return -1;
        }
    }

    if (fflush(out) == EOF) {
        VORLC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    int fd = fileno(out);
    // The owner first: a change of owner clears the set-id bits that the mode then restores.
    bool kept = fsync(fd) == 0 &&
                (old ? fchown(fd, st.st_uid, st.st_gid) == 0 && fchmod(fd, st.st_mode & 07777) == 0
                     : fchmod(fd, DefaultCreationMode()) == 0);
    if (!kept || temp.Close() == EOF) {
        VORLC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    if (rename(temp.name(), path) != 0) {
        VORLC_ERR_SET(ERR_RENAME_FAILED);
        return -1;
    }
    temp.Committed();
    return 1;
}
