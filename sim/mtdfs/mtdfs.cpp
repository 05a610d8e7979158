#define FUSE_USE_VERSION 35
#include "mtdfs.h"

#include "fixed_layout.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include "launcher/fuse_serve.h"
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>

namespace sim {
namespace {

// The appliance kernel's requests, and their arguments.
constexpr unsigned kModifyPartSize = 0x40084D16;
constexpr unsigned kModifyFisEntry = 0x401C4D17;

struct PartSize {
    uint32_t start, size;
};
struct FisEntry {
    char name[16];
    uint32_t flashBase, size, dataLength;
};
static_assert(sizeof(PartSize) == _IOC_SIZE(kModifyPartSize) && sizeof(FisEntry) == _IOC_SIZE(kModifyFisEntry));

constexpr size_t kRecordSize = 256;

// The file system's tree: the devices "mtdN" at its root, and beside them "sysfs", the kernel's
// "/sys/class/mtd" with "mtdN/offset" and "mtdN/size" of each window.
constexpr char kSysfsDir[] = "sysfs";
constexpr char kOffsetFile[] = "offset";
constexpr char kSizeFile[] = "size";
constexpr char kSysfsClass[] = "/sys/class/mtd";
enum class Node { None, Root, Device, Sysfs, DeviceDir, Offset, Size };

struct Window {
    std::string device;  // "mtd3"
    uint64_t start, size, eraseSize;
    uint64_t dataLength = 0;  // bytes of data in it, as the fixed-layout driver reports them
};

struct Fault {
    FlashFault rule;
    std::optional<unsigned> number;  // the ioctl number, for a request given as "0x..."
    uint64_t seen = 0, fired = 0;
};

// What a matching fault does to a request.
struct Hit {
    int error = 0;
    bool corrupt = false;
    uint64_t at = 0;  // device offset of the corrupted byte
};

class Server {
public:
    Server(const Flash &flash, uint8_t *image, uint64_t size, int log) : image_(image), size_(size), log_(log)
    {
        base_ = flash.base;
        killAt_ = flash.killAt;
        blockSize_ = flash.eraseSize;
        nor_ = flash.nor;
        offsets_ = flash.offsets;
        locked_.assign((size + blockSize_ - 1) / blockSize_, false);
        for (const MtdWindow &m : flash.windows) {
            windows_.push_back({"mtd" + std::to_string(m.number), m.start, m.size, m.eraseSize.value_or(flash.eraseSize),
                                InitialLength(m)});
            if (m.number == flash.directory)
                directory_ = windows_.size() - 1;
            if (m.locked)
                SetLock(windows_.back(), 0, m.size, true);
        }
        for (const FlashFault &f : flash.faults) {
            Fault fault{f, std::nullopt};
            uint64_t n = 0;
            if (f.request.rfind("0x", 0) == 0 && ParseFlashNumber(f.request, n))
                fault.number = static_cast<unsigned>(n);
            faults_.push_back(fault);
        }
    }

    // Inodes: the root, then each window's device, "sysfs", each window's directory in it, each
    // window's offset file and each window's size file, in the order of the windows.
    fuse_ino_t Ino(Node node, size_t window = 0) const
    {
        size_t n = windows_.size();
        switch (node) {
        case Node::Root:
            return FUSE_ROOT_ID;
        case Node::Device:
            return FUSE_ROOT_ID + 1 + window;
        case Node::Sysfs:
            return FUSE_ROOT_ID + 1 + n;
        case Node::DeviceDir:
            return FUSE_ROOT_ID + 2 + n + window;
        case Node::Offset:
            return FUSE_ROOT_ID + 2 + 2 * n + window;
        case Node::Size:
            return FUSE_ROOT_ID + 2 + 3 * n + window;
        default:
            return 0;
        }
    }
    // What an inode is, and its window.
    std::pair<Node, size_t> Kind(fuse_ino_t ino) const
    {
        size_t n = windows_.size();
        if (ino == FUSE_ROOT_ID)
            return {Node::Root, 0};
        if (ino < FUSE_ROOT_ID || ino > FUSE_ROOT_ID + 1 + 4 * n)
            return {Node::None, 0};
        size_t at = ino - FUSE_ROOT_ID - 1;
        if (at < n)
            return {Node::Device, at};
        if (at == n)
            return {Node::Sysfs, 0};
        at -= n + 1;
        if (at < n)
            return {Node::DeviceDir, at};
        return at < 2 * n ? std::pair{Node::Offset, at - n} : std::pair{Node::Size, at - 2 * n};
    }
    // The window of a device, or of an offset or size file.
    Window *Find(fuse_ino_t ino, Node node = Node::Device)
    {
        auto [kind, window] = Kind(ino);
        return kind == node ? &windows_[window] : nullptr;
    }
    std::optional<size_t> WindowNamed(const char *name) const
    {
        for (size_t i = 0; i < windows_.size(); i++)
            if (windows_[i].device == name)
                return i;
        return std::nullopt;
    }
    fuse_ino_t Lookup(fuse_ino_t parent, const char *name) const
    {
        auto [kind, window] = Kind(parent);
        std::optional<size_t> named = WindowNamed(name);
        if (kind == Node::Root && strcmp(name, kSysfsDir) == 0)
            return Ino(Node::Sysfs);
        if (kind == Node::Root && named)
            return Ino(Node::Device, *named);
        if (kind == Node::Sysfs && named)
            return Ino(Node::DeviceDir, *named);
        // A kernel without the attribute has the device's directory without the file.
        if (kind == Node::DeviceDir && offsets_ && strcmp(name, kOffsetFile) == 0)
            return Ino(Node::Offset, window);
        if (kind == Node::DeviceDir && strcmp(name, kSizeFile) == 0)
            return Ino(Node::Size, window);
        return 0;
    }

    struct stat Attributes(fuse_ino_t ino)
    {
        struct stat st;
        memset(&st, 0, sizeof st);
        st.st_ino = ino;
        st.st_nlink = 1;
        auto [kind, window] = Kind(ino);
        if (kind == Node::Root || kind == Node::Sysfs || kind == Node::DeviceDir) {
            st.st_mode = S_IFDIR | 0755;
            st.st_nlink = 2;
        } else if (kind == Node::Device) {
            st.st_mode = S_IFREG | 0600;
            st.st_size = static_cast<off_t>(windows_[window].size);
            st.st_blksize = 4096;
        } else if (kind == Node::Offset || kind == Node::Size) {
            st.st_mode = S_IFREG | 0444;
            st.st_size = 4096;  // as sysfs reports its attributes; a read gives the text
            st.st_blksize = 4096;
        }
        return st;
    }

    // The offset file's text: the window's start in the flash, in decimal bytes, as the kernel
    // tells it. Not a flash request: neither counted nor logged.
    static std::string OffsetText(const Window &w) { return std::to_string(w.start) + "\n"; }
    // The size file's text: the window's size in decimal bytes; not a flash request either.
    static std::string SizeText(const Window &w) { return std::to_string(w.size) + "\n"; }

    [[gnu::format(printf, 2, 3)]] void Log(const char *fmt, ...)
    {
        char line[512];
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(line, sizeof line - 1, fmt, ap);
        va_end(ap);
        if (n < 0)
            return;
        size_t len = std::min(static_cast<size_t>(n), sizeof line - 2);
        line[len++] = '\n';
        WriteAll(log_, line, len);
    }

    // The first active fault for this request; every matching fault counts it.
    std::optional<Hit> Check(const Window &w, const std::string &request, std::optional<unsigned> number,
                             uint64_t offset = 0, uint64_t length = 0)
    {
        std::optional<Hit> hit;
        for (Fault &f : faults_) {
            if (f.rule.device != "*" && f.rule.device != w.device)
                continue;
            if (f.number ? !number || *f.number != *number : f.rule.request != request)
                continue;
            if (f.rule.offset && (*f.rule.offset < offset || *f.rule.offset >= offset + length))
                continue;
            if (++f.seen <= f.rule.after || (f.rule.times && f.fired >= f.rule.times) || hit)
                continue;
            f.fired++;
            hit = Hit{f.rule.error, f.rule.corrupt, f.rule.offset.value_or(offset)};
        }
        return hit;
    }

    static std::string Result(int error, bool injected)
    {
        const char *name = strerrorname_np(error);
        return std::string(name ? name : std::to_string(error).c_str()) + (injected ? " (injected)" : "");
    }

    // Counts a request: the killat-th is where the appliance dies. Every process but PID 1 (the
    // kernel's stand-in) and this emulator (the flash) is killed at once, before that request is
    // served, so the program never sees its answer; it and every later request fail unserved.
    // Returns 0 to serve the request, else the errno to answer.
    int Counted(const Window &w, const char *what)
    {
        ++requests_;
        if (!killed_ && killAt_ && requests_ == *killAt_) {
            killed_ = true;
            // Logged first: once the command is dead the appliance may end, and this emulator
            // with it, before a line written after the kill.
            Log("%s %s -> killed at request %ju", w.device.c_str(), what, uintmax_t(requests_));
            kill(-1, SIGKILL);
        }
        return killed_ ? EIO : 0;
    }

    int Open(Window &w, int flags)
    {
        if (int error = Counted(w, "open"))
            return error;
        int mode = flags & O_ACCMODE;
        // O_TRUNC (dd's, a shell's ">") is shown and ignored: flash keeps its size.
        std::string how = mode == O_RDONLY ? "O_RDONLY" : mode == O_WRONLY ? "O_WRONLY" : "O_RDWR";
        if (flags & O_TRUNC)
            how += "|O_TRUNC";
        if (std::optional<Hit> hit = Check(w, "open", std::nullopt)) {
            Log("%s open %s -> %s", w.device.c_str(), how.c_str(), Result(hit->error, true).c_str());
            return hit->error;
        }
        Log("%s open %s -> 0", w.device.c_str(), how.c_str());
        return 0;
    }

    // Like the MTD character device: nothing past the end of the window.
    ssize_t Read(Window &w, char *out, size_t length, uint64_t offset)
    {
        if (int error = Counted(w, "read"))
            return -error;
        size_t n = offset >= w.size ? 0 : static_cast<size_t>(std::min<uint64_t>(length, w.size - offset));
        std::optional<Hit> hit = Check(w, "read", std::nullopt, offset, n);
        if (hit && !hit->corrupt) {
            Log("%s read offset=0x%jx length=%zu -> %s", w.device.c_str(), uintmax_t(offset), length,
                Result(hit->error, true).c_str());
            return -hit->error;
        }
        memcpy(out, image_ + w.start + offset, n);
        std::string note;
        if (hit && hit->at >= offset && hit->at < offset + n) {
            out[hit->at - offset] = static_cast<char>(~out[hit->at - offset]);
            note = " (corrupted at " + Hex(hit->at) + ")";
        }
        Log("%s read offset=0x%jx length=%zu -> %zu%s", w.device.c_str(), uintmax_t(offset), length, n, note.c_str());
        return static_cast<ssize_t>(n);
    }

    ssize_t Write(Window &w, const char *in, size_t length, uint64_t offset)
    {
        if (int error = Counted(w, "write"))
            return -error;
        int error = 0;
        size_t n = offset >= w.size ? 0 : static_cast<size_t>(std::min<uint64_t>(length, w.size - offset));
        std::optional<Hit> hit = Check(w, "write", std::nullopt, offset, n);
        if (hit && !hit->corrupt)
            error = hit->error;
        else if (offset >= w.size)
            error = ENOSPC;
        else if (Locked(w, offset, n))
            error = EROFS;
        if (error) {
            Log("%s write offset=0x%jx length=%zu -> %s", w.device.c_str(), uintmax_t(offset), length,
                Result(error, hit && !hit->corrupt).c_str());
            return -error;
        }
        uint8_t *to = image_ + w.start + offset;
        for (size_t i = 0; i < n; i++) {
            uint8_t byte = static_cast<uint8_t>(in[i]);
            if (hit && hit->at == offset + i)
                byte = static_cast<uint8_t>(~byte);
            to[i] = nor_ ? to[i] & byte : byte;  // NOR flash: programming only clears bits
        }
        // A write from the start (dd's) begins the partition's data anew; later ones extend it.
        w.dataLength = offset == 0 ? n : std::max(w.dataLength, offset + n);
        std::string note = hit && hit->at >= offset && hit->at < offset + n ? " (corrupted at " + Hex(hit->at) + ")" : "";
        Log("%s write offset=0x%jx length=%zu -> %zu%s", w.device.c_str(), uintmax_t(offset), length, n, note.c_str());
        return static_cast<ssize_t>(n);
    }

    // Answers an ioctl: its result (0, or a negative errno) and the bytes it gives back.
    int Ioctl(Window &w, unsigned cmd, const void *in, size_t inSize, std::string &out)
    {
        if (int error = Counted(w, "ioctl")) {
            out.clear();
            return -error;
        }
        const char *name = cmd == MEMGETINFO          ? "MEMGETINFO"
                           : cmd == MEMERASE          ? "MEMERASE"
                           : cmd == MEMLOCK           ? "MEMLOCK"
                           : cmd == MEMUNLOCK         ? "MEMUNLOCK"
                           : cmd == kModifyPartSize   ? "MEMMODIFYPARTSIZE"
                           : cmd == kModifyFisEntry   ? "MEMMODIFYFISENTRY"
                           : cmd == kEmuMSysFormat       ? "MEMMSYSFORMAT"
                           : cmd == kEmuMSysSetPartition ? "MEMMSYSSETPARTITION"
                           : cmd == kEmuMSysGetPartition ? "MEMMSYSGETPARTITION"
                                                      : nullptr;
        std::string args = Arguments(cmd, in, inSize);
        std::string request = name ? name : "ioctl " + Hex(cmd);
        // A fault names the fixed-layout requests by the numbers that the appliance's program uses.
        std::optional<Hit> hit = Check(w, name ? name : "", ApplianceNumber(cmd));
        int error = hit ? hit->error : Serve(w, cmd, in, inSize, out);
        std::string result = error ? Result(error, bool(hit)) : "0";
        if (!error && cmd == MEMGETINFO)
            result += " size=" + Hex(w.size) + " erasesize=" + Hex(w.eraseSize);
        if (!error && cmd == kEmuMSysGetPartition)
            result += Layout(out);
        Log("%s %s%s -> %s", w.device.c_str(), request.c_str(), args.c_str(), result.c_str());
        if (error)
            out.clear();
        return -error;
    }

private:
    static unsigned ApplianceNumber(unsigned cmd)
    {
        return cmd == kEmuMSysFormat         ? kMSysFormat
               : cmd == kEmuMSysSetPartition ? kMSysSetPartition
               : cmd == kEmuMSysGetPartition ? kMSysGetPartition
                                             : cmd;
    }

    // A window's data to start with: its record's data_length, else the size of its data.
    static uint64_t InitialLength(const MtdWindow &m)
    {
        struct stat st;
        if (m.length)
            return *m.length;
        return !m.data.empty() && stat(m.data.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }

    // " sizes=0x20000,... lengths=0x64,..." of a layout read back.
    static std::string Layout(const std::string &out)
    {
        uint32_t words[2 * kMSysPartitions] = {};
        memcpy(words, out.data(), std::min(out.size(), sizeof words));
        std::string sizes, lengths;
        for (int i = 0; i < kMSysPartitions; i++) {
            sizes.append(i ? "," : "").append(Hex(words[2 * i]));
            lengths.append(i ? "," : "").append(Hex(words[2 * i + 1]));
        }
        return " sizes=" + sizes + " lengths=" + lengths;
    }

    static std::string Hex(uint64_t value)
    {
        char buf[24];
        snprintf(buf, sizeof buf, "0x%jx", uintmax_t(value));
        return buf;
    }

    static std::string Arguments(unsigned cmd, const void *in, size_t inSize)
    {
        if ((cmd == MEMERASE || cmd == MEMLOCK || cmd == MEMUNLOCK) && inSize == sizeof(erase_info_user)) {
            erase_info_user e;
            memcpy(&e, in, sizeof e);
            return " start=" + Hex(e.start) + " length=" + Hex(e.length);
        }
        if (cmd == kModifyPartSize && inSize == sizeof(PartSize)) {
            PartSize p;
            memcpy(&p, in, sizeof p);
            return " start=" + Hex(p.start) + " size=" + Hex(p.size);
        }
        if (cmd == kModifyFisEntry && inSize == sizeof(FisEntry)) {
            FisEntry e;
            memcpy(&e, in, sizeof e);
            return " name=\"" + std::string(e.name, strnlen(e.name, sizeof e.name)) + "\" flash_base=" +
                   Hex(e.flashBase) + " size=" + Hex(e.size) + " data_length=" + Hex(e.dataLength);
        }
        if (cmd == kEmuMSysFormat && inSize == sizeof(uint32_t)) {
            uint32_t units;
            memcpy(&units, in, sizeof units);
            return " units=" + std::to_string(units);
        }
        if (cmd == kEmuMSysSetPartition && inSize == sizeof(uint32_t) * kMSysPartitions) {
            uint32_t counts[kMSysPartitions];
            memcpy(counts, in, sizeof counts);
            std::string text = " units=";
            for (int i = 0; i < kMSysPartitions; i++)
                text.append(i ? "," : "").append(std::to_string(counts[i]));
            return text;
        }
        return "";
    }

    int Serve(Window &w, unsigned cmd, const void *in, size_t inSize, std::string &out)
    {
        if (inSize != _IOC_SIZE(cmd) && (_IOC_DIR(cmd) & _IOC_WRITE))
            return EINVAL;
        switch (cmd) {
        case MEMGETINFO: {
            mtd_info_user info;
            memset(&info, 0, sizeof info);
            info.type = MTD_NORFLASH;
            info.flags = MTD_CAP_NORFLASH;
            info.size = static_cast<uint32_t>(w.size);
            info.erasesize = static_cast<uint32_t>(w.eraseSize);
            info.writesize = 1;
            out.assign(reinterpret_cast<const char *>(&info), sizeof info);
            return 0;
        }
        case MEMERASE:
        case MEMLOCK:
        case MEMUNLOCK: {
            erase_info_user e;
            memcpy(&e, in, sizeof e);
            if (uint64_t{e.start} + e.length > w.size)
                return EINVAL;
            if (cmd != MEMERASE) {
                SetLock(w, e.start, e.length, cmd == MEMLOCK);
                return 0;
            }
            if (w.eraseSize == 0 || e.start % w.eraseSize || e.length % w.eraseSize)
                return EINVAL;
            if (Locked(w, e.start, e.length))
                return EROFS;
            memset(image_ + w.start + e.start, 0xFF, e.length);
            return 0;
        }
        case kModifyPartSize: {
            PartSize p;
            memcpy(&p, in, sizeof p);
            // A partition lies on the flash's own erase blocks, whatever size its device reports.
            uint64_t start = uint64_t{p.start} - base_;
            if (p.start < base_ || start + p.size > size_ || start % blockSize_ || p.size % blockSize_)
                return EINVAL;
            w.start = start;
            w.size = p.size;
            return 0;
        }
        case kModifyFisEntry: {
            if (!directory_ || &windows_[*directory_] != &w)
                return EINVAL;
            FisEntry e;
            memcpy(&e, in, sizeof e);
            for (uint64_t at = 0; at + kRecordSize <= w.size; at += kRecordSize) {
                uint8_t *record = image_ + w.start + at;
                if (record[0] == 0xFF)
                    break;
                if (strncmp(reinterpret_cast<char *>(record), e.name, sizeof e.name) == 0) {
                    memcpy(record + 16, &e.flashBase, 4);
                    memcpy(record + 24, &e.size, 4);
                    memcpy(record + 32, &e.dataLength, 4);
                    return 0;
                }
            }
            return ENOENT;
        }
        case kEmuMSysFormat:
        case kEmuMSysSetPartition:
        case kEmuMSysGetPartition:
            return ServeFixedLayout(w, cmd, in, out);
        default:
            return ENOTTY;
        }
    }

    // The fixed-layout driver: partitions 0 to 7 are the windows "mtd0" to "mtd7", cut one after
    // the other from the flash's start in units of the flash's erase block; only "mtd0" takes the
    // requests. A format erases the units it is given (locks too) and empties every partition; a
    // new layout keeps the flash's bytes where they are and empties the partitions as well.
    int ServeFixedLayout(Window &w, unsigned cmd, const void *in, std::string &out)
    {
        Window *parts[kMSysPartitions];
        for (int i = 0; i < kMSysPartitions; i++) {
            std::optional<size_t> window = WindowNamed(("mtd" + std::to_string(i)).c_str());
            if (!window)
                return ENOTTY;  // a flash without the fixed layout has no such requests
            parts[i] = &windows_[*window];
        }
        if (&w != parts[0])
            return ENOTTY;
        uint64_t flashUnits = size_ / blockSize_;
        if (cmd == kEmuMSysFormat) {
            uint32_t units;
            memcpy(&units, in, sizeof units);
            if (units == 0 || units > flashUnits)
                return EINVAL;
            memset(image_, 0xFF, units * blockSize_);
            std::fill(locked_.begin(), locked_.begin() + static_cast<std::ptrdiff_t>(units), false);
            formattedUnits_ = units;
            for (Window *p : parts)
                p->dataLength = 0;
            return 0;
        }
        if (cmd == kEmuMSysSetPartition) {
            uint32_t counts[kMSysPartitions];
            memcpy(counts, in, sizeof counts);
            uint64_t total = 0;
            for (uint32_t c : counts)
                total += c;
            if (total > formattedUnits_.value_or(flashUnits))
                return EINVAL;
            uint64_t start = 0;
            for (int i = 0; i < kMSysPartitions; i++) {
                *parts[i] = Window{parts[i]->device, start, counts[i] * blockSize_, blockSize_, 0};
                start += parts[i]->size;
            }
            return 0;
        }
        uint32_t words[2 * kMSysPartitions];
        for (int i = 0; i < kMSysPartitions; i++) {
            words[2 * i] = static_cast<uint32_t>(parts[i]->size);
            words[2 * i + 1] = static_cast<uint32_t>(std::min(parts[i]->dataLength, parts[i]->size));
        }
        out.assign(reinterpret_cast<const char *>(words), sizeof words);
        return 0;
    }

    // Locks belong to the flash's erase blocks, so they stay where they are when a window moves.
    void SetLock(const Window &w, uint64_t offset, uint64_t length, bool lock)
    {
        if (length == 0)
            return;
        uint64_t first = (w.start + offset) / blockSize_, last = (w.start + offset + length - 1) / blockSize_;
        for (uint64_t b = first; b <= last && b < locked_.size(); b++)
            locked_[b] = lock;
    }

    bool Locked(const Window &w, uint64_t offset, uint64_t length) const
    {
        if (length == 0)
            return false;
        uint64_t first = (w.start + offset) / blockSize_, last = (w.start + offset + length - 1) / blockSize_;
        for (uint64_t b = first; b <= last && b < locked_.size(); b++)
            if (locked_[b])
                return true;
        return false;
    }

    uint8_t *image_;
    uint64_t size_;
    int log_;
    uint32_t base_ = 0;
    uint64_t blockSize_ = 1;
    bool nor_ = false;
    std::vector<Window> windows_;
    std::optional<size_t> directory_;
    std::vector<bool> locked_;
    std::vector<Fault> faults_;
    bool offsets_ = true;                     // the kernel tells each window's offset
    std::optional<uint64_t> formattedUnits_;  // the fixed-layout driver's last format
    std::optional<uint64_t> killAt_;          // the request at which the appliance dies
    uint64_t requests_ = 0;                   // requests so far, each a line of the event log
    bool killed_ = false;
};

Server &Of(fuse_req_t req)
{
    return *static_cast<Server *>(fuse_req_userdata(req));
}

void Reply(fuse_req_t req, ssize_t n)
{
    if (n < 0)
        fuse_reply_err(req, static_cast<int>(-n));
}

void DoLookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    fuse_ino_t ino = Of(req).Lookup(parent, name);
    if (!ino)
        return (void)fuse_reply_err(req, ENOENT);
    fuse_entry_param e;
    memset(&e, 0, sizeof e);
    e.ino = ino;
    e.attr = Of(req).Attributes(ino);  // timeouts 0: a moved window shows its new size at once
    fuse_reply_entry(req, &e);
}

void DoGetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *)
{
    struct stat st = Of(req).Attributes(ino);
    fuse_reply_attr(req, &st, 0);
}

// A truncation (dd's O_TRUNC) changes nothing on flash.
void DoSetAttr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int toSet, fuse_file_info *)
{
    Window *w = Of(req).Find(ino);
    if (w && (toSet & FUSE_SET_ATTR_SIZE))
        Of(req).Log("%s truncate size=%jd -> ignored", w->device.c_str(), intmax_t(attr->st_size));
    struct stat st = Of(req).Attributes(ino);
    fuse_reply_attr(req, &st, 0);
}

void DoOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    if (Of(req).Find(ino, Node::Offset) || Of(req).Find(ino, Node::Size)) {
        if ((fi->flags & O_ACCMODE) != O_RDONLY)
            return (void)fuse_reply_err(req, EACCES);
        fi->direct_io = 1;  // each read shows the window's start or size as it is now
        return (void)fuse_reply_open(req, fi);
    }
    Window *w = Of(req).Find(ino);
    if (!w)
        return (void)fuse_reply_err(req, EISDIR);
    if (int error = Of(req).Open(*w, fi->flags))
        return (void)fuse_reply_err(req, error);
    fi->direct_io = 1;  // every read and write reaches the emulator
    fuse_reply_open(req, fi);
}

void DoRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *)
{
    const Window *attribute = Of(req).Find(ino, Node::Offset);
    bool offset = attribute != nullptr;
    if (!attribute)
        attribute = Of(req).Find(ino, Node::Size);
    if (const Window *w = attribute) {
        std::string text = offset ? Server::OffsetText(*w) : Server::SizeText(*w);
        size_t from = std::min(static_cast<size_t>(off), text.size());
        return (void)fuse_reply_buf(req, text.data() + from, std::min(size, text.size() - from));
    }
    Window *w = Of(req).Find(ino);
    if (!w)
        return (void)fuse_reply_err(req, EISDIR);
    std::string buf(size, '\0');
    ssize_t n = Of(req).Read(*w, buf.data(), size, static_cast<uint64_t>(off));
    if (n < 0)
        return Reply(req, n);
    fuse_reply_buf(req, buf.data(), static_cast<size_t>(n));
}

void DoWrite(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t off, fuse_file_info *)
{
    Window *w = Of(req).Find(ino);
    if (!w)
        return (void)fuse_reply_err(req, EISDIR);
    ssize_t n = Of(req).Write(*w, buf, size, static_cast<uint64_t>(off));
    if (n < 0)
        return Reply(req, n);
    fuse_reply_write(req, static_cast<size_t>(n));
}

void DoIoctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void *, fuse_file_info *, unsigned flags,
             const void *in, size_t inSize, size_t outSize)
{
    Window *w = Of(req).Find(ino);
    if (!w || (flags & FUSE_IOCTL_COMPAT))
        return (void)fuse_reply_err(req, ENOTTY);
    std::string out;
    int result = Of(req).Ioctl(*w, cmd, in, inSize, out);
    if (result < 0)
        return (void)fuse_reply_err(req, -result);
    fuse_reply_ioctl(req, 0, out.data(), std::min(out.size(), outSize));
}

[[noreturn]] void RunServer(const Flash &flash, int imageFd, uint64_t size, int logFd, int fuse)
{
    prctl(PR_SET_NAME, "appliance-mtdfs");
    void *image = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, imageFd, 0);
    if (image == MAP_FAILED)
        Die("cannot map the flash image", errno);
    Server server(flash, static_cast<uint8_t *>(image), size, logFd);

    fuse_lowlevel_ops ops;
    memset(&ops, 0, sizeof ops);
    ops.lookup = DoLookup;
    ops.getattr = DoGetAttr;
    ops.setattr = DoSetAttr;
    ops.open = DoOpen;
    ops.read = DoRead;
    ops.write = DoWrite;
    ops.ioctl = DoIoctl;
    ServeFuse("appliance-flash", ops, &server, fuse);
}

} // namespace

FlashEmulator StartFlashEmulator(const Flash &flash, int imageFd, uint64_t size, int logFd, int fuse,
                                 const std::string &mountDir)
{
    if (mkdir(mountDir.c_str(), 0755) != 0)
        Die("cannot make " + mountDir, errno);
    std::string options = "fd=" + std::to_string(fuse) + ",rootmode=40755,user_id=0,group_id=0,allow_other";
    if (mount("appliance-flash", mountDir.c_str(), "fuse.appliance-flash", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              options.c_str()) != 0)
        Die("cannot mount the flash emulator on " + mountDir, errno);
    FlashEmulator emulator;
    emulator.pid = fork();
    if (emulator.pid < 0)
        Die("cannot start the flash emulator", errno);
    if (emulator.pid == 0)
        RunServer(flash, imageFd, size, logFd, fuse);
    close(fuse);

    for (const MtdWindow &m : flash.windows) {
        std::string name = "mtd" + std::to_string(m.number);
        UniqueFd tree(open_tree(AT_FDCWD, (mountDir + "/" + name).c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
        if (!tree)
            Die("cannot take the flash emulator's " + name, errno);
        emulator.devices.emplace_back("/dev/" + name, std::move(tree));
    }
    std::string sysfs = mountDir + "/" + kSysfsDir;
    emulator.sysfs.reset(open_tree(AT_FDCWD, sysfs.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
    if (!emulator.sysfs)
        Die("cannot take the flash emulator's " + std::string(kSysfsDir), errno);
    return emulator;
}

void AttachFlashDevices(FlashEmulator &emulator)
{
    for (auto &[path, tree] : emulator.devices) {
        UniqueFd node(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!node)
            Die("cannot make " + path, errno);
        if (move_mount(tree.get(), "", AT_FDCWD, path.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0)
            Die("cannot attach " + path, errno);
        tree.reset();
    }
    // The appliance has no sysfs of its own: the emulator's stands at the flash's class.
    if (!MakeDirs(kSysfsClass))
        Die(std::string("cannot make ") + kSysfsClass, errno);
    if (move_mount(emulator.sysfs.get(), "", AT_FDCWD, kSysfsClass, MOVE_MOUNT_F_EMPTY_PATH) != 0)
        Die(std::string("cannot attach ") + kSysfsClass, errno);
    emulator.sysfs.reset();
}

} // namespace sim
