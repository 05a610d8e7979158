/*
 * Serves three fixed-layout flash ioctls on behalf of the sandboxed command: a seccomp filter in
 * the command traps them, and a forked supervisor answers them through the flash emulator's own
 * requests. HandFlashRequestsToSupervisor runs in the command before exec, installs the filter and
 * sends its listener descriptor over a stream socket. StartIoctlSupervisor forks the supervisor,
 * which receives that listener on descriptor 3 and loops in Supervisor::Run. For each trapped
 * call, Serve copies the caller's descriptor through a pidfd and checks that it lies on the flash
 * device. It then issues the matching emulator ioctl, moving argument memory with
 * process_vm_readv/writev; any other call is resumed in the host kernel.
 */
#include "ioctl_supervisor.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mtdfs/fixed_layout.h"

namespace sim {
namespace {

// One descriptor over a stream socket.
bool SendFd(int socket, int fd)
{
    // Ancillary data needs at least one ordinary byte to travel on a stream socket, and ReceiveFd
    // insists on exactly one.
    char byte = 'L';
    iovec io = {&byte, 1};
    // The union gives the control buffer cmsghdr's alignment, which CMSG_FIRSTHDR and CMSG_DATA
    // rely on.
    union {
        cmsghdr header;
        char space[CMSG_SPACE(sizeof(int))];
    } control;
    memset(&control, 0, sizeof control);
    msghdr msg = {};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control.space;
    msg.msg_controllen = sizeof control.space;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ssize_t n;
    do
        n = sendmsg(socket, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    // The descriptor travels with this one byte, so sending it is the whole success test.
    return n == 1;
}

UniqueFd ReceiveFd(int socket)
{
    char byte;
    iovec io = {&byte, 1};
    union {
        cmsghdr header;
        char space[CMSG_SPACE(sizeof(int))];
    } control;
    msghdr msg = {};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control.space;
    msg.msg_controllen = sizeof control.space;
    ssize_t n;
    do
        n = recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    // Anything but one byte carrying exactly one descriptor yields an empty UniqueFd, for example
    // the 0-byte read when the peer closed without sending.
    cmsghdr *c = n == 1 ? CMSG_FIRSTHDR(&msg) : nullptr;
    if (!c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int)))
        return UniqueFd();
    int fd;
    memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return UniqueFd(fd);
}

// Copies between the caller's memory at address and buffer; false unless all of it moved.
bool CallerMemory(pid_t pid, uint64_t address, void *buffer, size_t size, bool toCaller)
{
    iovec local = {buffer, size};
    iovec remote = {reinterpret_cast<void *>(static_cast<uintptr_t>(address)), size};
    ssize_t n = toCaller ? process_vm_writev(pid, &local, 1, &remote, 1, 0)
                         : process_vm_readv(pid, &local, 1, &remote, 1, 0);
    // A partial copy counts as failure, for example 8 of 16 bytes because the range crosses an
    // unmapped page.
    return n == static_cast<ssize_t>(size);
}

class Supervisor {
public:
    Supervisor(UniqueFd listener, dev_t flashDevice) : listener_(std::move(listener)), flashDevice_(flashDevice) {}

    void Run()
    {
        seccomp_notif_sizes sizes;
        if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0)
            Die("cannot size the flash requests' notifications", errno);
        // The kernel may report notification structs larger than these headers declare, so each
        // buffer takes the larger size and neither RECV nor SEND overruns it.
        std::vector<char> request(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
        std::vector<char> response(std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
        for (;;) {
            pollfd p = {listener_.get(), POLLIN, 0};
            if (poll(&p, 1, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (!(p.revents & POLLIN))
                return;  // hung up: no process uses the filter any more
            memset(request.data(), 0, request.size());  // the kernel wants it zeroed
            auto *req = reinterpret_cast<seccomp_notif *>(request.data());
            if (ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_RECV, req) != 0) {
                if (errno == EINTR || errno == ENOENT)
                    continue;  // interrupted, or the caller is gone
                return;
            }
            memset(response.data(), 0, response.size());
            auto *resp = reinterpret_cast<seccomp_notif_resp *>(response.data());
            // SEND only accepts a response whose id matches the pending request.
            resp->id = req->id;
            Serve(*req, *resp);
            // ENOENT: the caller was killed meanwhile.
            (void)ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_SEND, resp);
        }
    }

private:
    void Serve(const seccomp_notif &req, seccomp_notif_resp &resp)
    {
        // The trapped call is ioctl(fd, request, argument), so the three arguments sit in this
        // order.
        int fd = static_cast<int>(req.data.args[0]);
        unsigned cmd = static_cast<unsigned>(req.data.args[1]);  // the kernel takes its low 32 bits
        uint64_t arg = req.data.args[2];
        UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, req.pid, 0)));
        // pidfd_getfd duplicates the caller's descriptor here, so fstat and the emulator ioctls
        // act on the same open file the caller used.
        UniqueFd target(pidfd ? static_cast<int>(syscall(SYS_pidfd_getfd, pidfd.get(), fd, 0)) : -1);
        if (!target) {
            // A vanished caller reports ESRCH; every other failure is answered as a bad
            // descriptor.
            resp.error = -(errno == ESRCH ? ESRCH : EBADF);
            return;
        }
        // The descriptor belongs to the caller that is still waiting (its pid was not reused).
        uint64_t id = req.id;
        if (ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_ID_VALID, &id) != 0) {
            resp.error = -ESRCH;
            return;
        }
        struct stat st;
        // A failed fstat also falls through to the host kernel instead of returning an error.
        if (fstat(target.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != flashDevice_) {
            resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;  // not the flash: the host kernel answers
            return;
        }
        int error = 0;
        if (cmd == kMSysFormat) {
            // The number of units itself, in place of a pointer (32 bits on the appliance).
            uint32_t units = static_cast<uint32_t>(arg);
            error = ioctl(target.get(), kEmuMSysFormat, &units) == 0 ? 0 : errno;
        } else if (cmd == kMSysSetPartition) {
            // The counts are read from the caller before the flash is touched, so an unreadable
            // pointer gives EFAULT with no change to the flash.
            uint32_t counts[kMSysPartitions];
            if (!CallerMemory(req.pid, arg, counts, sizeof counts, false))
                error = EFAULT;
            else
                error = ioctl(target.get(), kEmuMSysSetPartition, counts) == 0 ? 0 : errno;
        } else if (cmd == kMSysGetPartition) {
            // Two words per partition are filled by the emulator and copied back only when its
            // ioctl succeeded.
            uint32_t layout[2 * kMSysPartitions];
            error = ioctl(target.get(), kEmuMSysGetPartition, layout) == 0 ? 0 : errno;
            if (!error && !CallerMemory(req.pid, arg, layout, sizeof layout, true))
                error = EFAULT;
        } else {
            resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            return;
        }
        // The caller's ioctl returns -1 with errno set to error, or 0; for example, a failed copy
        // gives val -1 and error -EFAULT.
        resp.val = error ? -1 : 0;
        resp.error = -error;
    }

    UniqueFd listener_;
    dev_t flashDevice_;
};

} // namespace

pid_t StartIoctlSupervisor(UniqueFd socket, dev_t flashDevice)
{
    pid_t pid = fork();
    if (pid < 0)
        Die("cannot start the flash requests' supervisor", errno);
    if (pid > 0)
        return pid;
    prctl(PR_SET_NAME, "appliance-ioctl");
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Resets any SIGALRM handler inherited from the parent through fork.
    signal(SIGALRM, SIG_DFL);
    // Nothing of PID 1's but the socket: no pipe or log stays open through this process.
    int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    // Descriptor 3 becomes the socket, and close_range drops every descriptor from 4 up, including
    // the socket's original number; stderr stays open so that Die can still report.
    if (devNull < 0 || dup2(devNull, STDIN_FILENO) < 0 || dup2(devNull, STDOUT_FILENO) < 0 ||
        dup2(socket.get(), 3) < 0 || syscall(SYS_close_range, 4, ~0U, 0) != 0)
        Die("cannot prepare the flash requests' supervisor", errno);
    UniqueFd listener = ReceiveFd(3);
    close(3);
    // An empty listener means the peer closed the socket without sending one.
    if (!listener)
        _exit(0);  // the command never installed its filter (it failed to start)
    Supervisor(std::move(listener), flashDevice).Run();
    _exit(0);
}

void HandFlashRequestsToSupervisor(int socket)
{
    // Calls from another architecture, and any system call but ioctl, pass untouched; among
    // ioctls, kMSysFormat jumps 3 instructions to the USER_NOTIF return, and a miss on all three
    // tests falls to ALLOW.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        // The request number's low half: the kernel's ioctl takes an unsigned int.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kMSysFormat, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kMSysSetPartition, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kMSysGetPartition, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    };
    // The instruction count is derived from the array, so adding a test also needs the jump
    // offsets above recounted.
    sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // Root may install a filter without no_new_privs, which would change how set-id programs run.
    int listener = static_cast<int>(
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
    if (listener < 0)
        Die("cannot install the filter of the flash requests", errno);
    bool sent = SendFd(socket, listener);
    // errno is saved before the closes below can overwrite it.
    int error = errno;
    close(listener);
    // Neither the listener nor the socket survives into the command after exec; the supervisor
    // keeps its own copy of the listener.
    close(socket);
    if (!sent)
        Die("cannot hand the flash requests to their supervisor", error);
}

} // namespace sim
