// Serves the simulated hardware driver as a FUSE file. StartHwDriver mounts it, forks a server
// that runs the low-level handlers with a Driver holding the scenario's spec and the log
// descriptor, and keeps a detached clone of the mount that AttachHwDriver later moves onto
// /dev/zovibios. Reads and writes are refused. Each ioctl is answered from the spec with an
// injected error, a size error, its input echoed back or, for the clock request, the scenario's
// time. Each one is logged through DescribeHwRequest.
#define FUSE_USE_VERSION 35
#include "hw_driver.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include "launcher/fuse_serve.h"
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace sim {
namespace {

// The driver's requests: _IOWR('K', nr, size).
constexpr unsigned kEvent = 0xC0884B01;
constexpr unsigned kAutoPowerOn = 0xC1344B13;
constexpr unsigned kRtcGet = 0xC0074B05;
// These sizes must match the layouts decoded below: 8 header bytes plus 128 event bytes, and 8
// bytes plus 100 entries of 3 bytes.
static_assert(_IOC_SIZE(kEvent) == 136 && _IOC_SIZE(kAutoPowerOn) == 308 && _IOC_SIZE(kRtcGet) == 7);

constexpr size_t kEventData = 8, kEventDataSize = 128;
constexpr size_t kScheduleEntries = 100;

std::string Printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, so longer output is cut to the 255 bytes that fit; a
    // formatting error gives an empty string.
    return n < 0 ? std::string() : std::string(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

int32_t Int(const uint8_t *bytes)
{
    int32_t value;
    // memcpy reads the field without assuming alignment, in host byte order.
    memcpy(&value, bytes, sizeof value);
    return value;
}

// The text up to its NUL, quoted, with anything but printable ASCII as \xNN.
std::string Quoted(const uint8_t *text, size_t size)
{
    std::string out = "\"";
    for (size_t i = 0; i < size && text[i]; i++) {
        // Quote and backslash are escaped as well, so the logged text stays unambiguous.
        if (text[i] >= 0x20 && text[i] < 0x7F && text[i] != '"' && text[i] != '\\')
            out += static_cast<char>(text[i]);
        else
            out += Printf("\\x%02x", text[i]);
    }
    return out + "\"";
}

// Example: the bytes 30, 23, 5 print as "23:30/0x05".
std::string Entry(const uint8_t *entry)
{
    // minute, hour, weekdays
    return Printf("%02u:%02u/0x%02x", entry[1], entry[0], entry[2]);
}

struct Driver {
    HwDriver spec;
    int log = -1;

    void Log(const std::string &line)
    {
        std::string text = line + "\n";
        WriteAll(log, text.data(), text.size());
    }
};

Driver &Of(fuse_req_t req)
{
    // The userdata is the Driver that RunServer hands to ServeFuse; it lives in that
    // never-returning frame.
    return *static_cast<Driver *>(fuse_req_userdata(req));
}

struct stat Attributes()
{
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_ino = FUSE_ROOT_ID;
    // A regular file with mode 0600 matches the rootmode given to mount; the size stays 0.
    st.st_mode = S_IFREG | 0600;
    st.st_nlink = 1;
    return st;
}

void GetAttr(fuse_req_t req, fuse_ino_t, fuse_file_info *)
{
    struct stat st = Attributes();
    fuse_reply_attr(req, &st, 0);
}

void SetAttr(fuse_req_t req, fuse_ino_t, struct stat *, int, fuse_file_info *)
{
    // Attribute changes are answered with the fixed attributes, so a truncating open succeeds and
    // changes nothing.
    struct stat st = Attributes();
    fuse_reply_attr(req, &st, 0);
}

void Open(fuse_req_t req, fuse_ino_t, fuse_file_info *fi)
{
    int mode = fi->flags & O_ACCMODE;
    Of(req).Log(std::string("open ") + (mode == O_RDONLY ? "O_RDONLY" : mode == O_WRONLY ? "O_WRONLY" : "O_RDWR") +
                " -> 0");
    // direct_io sends every read and write to the handlers, bypassing the page cache.
    fi->direct_io = 1;
    fi->nonseekable = 1;
    fuse_reply_open(req, fi);
}

// The driver is talked to by requests only.
void Read(fuse_req_t req, fuse_ino_t, size_t, off_t, fuse_file_info *)
{
    fuse_reply_err(req, EINVAL);
}

void Write(fuse_req_t req, fuse_ino_t, const char *, size_t, off_t, fuse_file_info *)
{
    fuse_reply_err(req, EINVAL);
}

void Ioctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void *, fuse_file_info *, unsigned flags, const void *in,
           size_t inSize, size_t outSize)
{
    Driver &d = Of(req);
    std::string request = DescribeHwRequest(cmd, in, inSize);
    int error = 0;
    bool injected = false;
    // The reply starts as a copy of the input, so the event and schedule requests return their
    // data unchanged.
    std::string out(static_cast<const char *>(in), in ? inSize : 0);
    if (flags & FUSE_IOCTL_COMPAT) {
        error = ENOTTY;
    } else if (cmd == kEvent || cmd == kAutoPowerOn || cmd == kRtcGet) {
        // An injected error from the spec comes first; only when none is set does a record of the
        // wrong size give EINVAL.
        error = cmd == kEvent ? d.spec.eventError : cmd == kAutoPowerOn ? d.spec.autoPowerOnError : d.spec.rtcGetError;
        injected = error != 0;
        if (!error && inSize != _IOC_SIZE(cmd))
            error = EINVAL;
    } else {
        error = ENOTTY;
    }
    std::string result = "0";
    if (error) {
        const char *name = strerrorname_np(error);
        // Example: an injected EIO logs "EIO (injected)". An error number that strerrorname_np
        // does not know is logged as the number.
        result = (name ? std::string(name) : std::to_string(error)) + (injected ? " (injected)" : "");
    } else if (cmd == kRtcGet) {
        // seconds, minutes, hours; the rest of the record is not the clock's time of day
        out.assign(7, '\0');
        out[0] = static_cast<char>(d.spec.seconds);
        out[1] = static_cast<char>(d.spec.minutes);
        out[2] = static_cast<char>(d.spec.hours);
        result += Printf(" %02u:%02u:%02u", d.spec.hours, d.spec.minutes, d.spec.seconds);
    }
    d.Log(request + " -> " + result);
    if (error)
        return (void)fuse_reply_err(req, error);
    // The reply never exceeds the output size the kernel allows for the request.
    fuse_reply_ioctl(req, 0, out.data(), std::min(out.size(), outSize));
}

[[noreturn]] void RunServer(const HwDriver &spec, int logFd, int fuse)
{
    prctl(PR_SET_NAME, "appliance-hw");
    Driver driver{spec, logFd};
    fuse_lowlevel_ops ops;
    // Handlers left null get FUSE's default answers.
    memset(&ops, 0, sizeof ops);
    ops.getattr = GetAttr;
    ops.setattr = SetAttr;
    ops.open = Open;
    ops.read = Read;
    ops.write = Write;
    ops.ioctl = Ioctl;
    ServeFuse("appliance-hw", ops, &driver, fuse);
}

} // namespace

std::string DescribeHwRequest(unsigned cmd, const void *data, size_t size)
{
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    // A missing record, or one of the wrong size, falls through to the generic "ioctl 0x..." form.
    if (cmd == kEvent && bytes && size == _IOC_SIZE(kEvent)) {
        std::string text = Printf("HWIOC_EVENT code=0x%04x len=%d data=", static_cast<unsigned>(Int(bytes)),
                                  Int(bytes + 4)) +
                           Quoted(bytes + kEventData, kEventDataSize);
        // The data byte at offset 135 is nonzero only when the text fills all 128 bytes without a
        // NUL.
        if (bytes[kEventData + kEventDataSize - 1] != 0)
            text += " unterminated";
        return text;
    }
    if (cmd == kAutoPowerOn && bytes && size == _IOC_SIZE(kAutoPowerOn)) {
        int32_t num = Int(bytes);
        // num is clamped to 0..100: num=-2 lists no times and shows "-", and num=500 lists all
        // 100.
        size_t used = num < 0 ? 0 : std::min(static_cast<size_t>(num), kScheduleEntries);
        std::string text = Printf("HWIOC_AUTO_POWER_ON num=%d enabled=%d times=", num, Int(bytes + 4));
        for (size_t i = 0; i < used; i++)
            text.append(i ? "," : "").append(Entry(bytes + 8 + 3 * i));
        if (used == 0)
            text += "-";
        // Entries past those in use should be zero; any that are not are shown with their index.
        std::string beyond;
        for (size_t i = used; i < kScheduleEntries; i++) {
            const uint8_t *e = bytes + 8 + 3 * i;
            if (e[0] || e[1] || e[2])
                beyond.append(beyond.empty() ? "" : ",").append(std::to_string(i)).append(":").append(Entry(e));
        }
        return beyond.empty() ? text : text + " beyond=" + beyond;
    }
    if (cmd == kRtcGet)
        return "HWIOC_RTC_GET";
    return Printf("ioctl 0x%08x", cmd);
}

HwDriverNode StartHwDriver(const HwDriver &driver, int logFd, int fuse, const std::string &stageFile)
{
    // With O_EXCL, stageFile must not exist yet. The empty file serves only as the mount point, so
    // it is closed before mounting.
    UniqueFd file(open(stageFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file)
        Die("cannot make " + stageFile, errno);
    file.reset();
    // fd= hands the open /dev/fuse descriptor to the kernel, and allow_other lets processes of
    // other users reach the file.
    std::string options = "fd=" + std::to_string(fuse) + ",rootmode=100600,user_id=0,group_id=0,allow_other";
    if (mount("appliance-hw", stageFile.c_str(), "fuse.appliance-hw", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              options.c_str()) != 0)
        Die("cannot mount the hardware driver on " + stageFile, errno);
    HwDriverNode node;
    node.pid = fork();
    if (node.pid < 0)
        Die("cannot start the hardware driver", errno);
    if (node.pid == 0)
        RunServer(driver, logFd, fuse);
    // The child never returns from RunServer. The parent closes its copy, so the child holds the
    // only one.
    close(fuse);
    // OPEN_TREE_CLONE takes a detached copy of the mount, which can still be attached elsewhere
    // later.
    node.node.reset(open_tree(AT_FDCWD, stageFile.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
    if (!node.node)
        Die("cannot take the hardware driver's file", errno);
    return node;
}

void AttachHwDriver(HwDriverNode &driver)
{
    const char *path = "/dev/zovibios";
    // The new empty file is the mount point; O_EXCL fails if /dev/zovibios already exists.
    UniqueFd file(open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file)
        Die(std::string("cannot make ") + path, errno);
    // MOVE_MOUNT_F_EMPTY_PATH moves the detached mount named by the descriptor itself onto path.
    if (move_mount(driver.node.get(), "", AT_FDCWD, path, MOVE_MOUNT_F_EMPTY_PATH) != 0)
        Die(std::string("cannot attach ") + path, errno);
    driver.node.reset();
}

} // namespace sim
