/*
 * Turns datagrams from a syslog socket into text lines and runs the process that receives them.
 * FormatSyslogLine takes an optional "<PRI>" prefix, drops a glibc-style time stamp, trims line
 * ends and escapes control bytes; FacilityName and PriorityName spell out the code.
 * StartSyslogListener binds the socket in the caller, then forks a child that polls the socket and
 * a stop pipe. When the pipe's write end is closed, the child drains the queue without blocking
 * and exits 0.
 */
#include "syslog_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "launcher/util.h"

namespace sim {
namespace {

// glibc's syslog() sends "<PRI>Mmm dd hh:mm:ss " before the tag.
bool IsTimestamp(std::string_view s)
{
    // E.g. "Mar  7 09:15:02 " is 16 bytes with a space at index 15.
    if (s.size() < 16 || s[15] != ' ')
        return false;
    static const char pattern[] = "Aaa dd dd:dd:dd";
    for (size_t i = 0; i < 15; i++) {
        char c = s[i], p = pattern[i];
        if (p == 'A' && !isupper(static_cast<unsigned char>(c)))
            return false;
        if (p == 'a' && !islower(static_cast<unsigned char>(c)))
            return false;
        // Index 4 is the day's first digit, which glibc pads with a space for days below 10.
        if (p == 'd' && !isdigit(static_cast<unsigned char>(c)) && !(i == 4 && c == ' '))
            return false;
        if ((p == ' ' || p == ':') && c != p)
            return false;
    }
    return true;
}

} // namespace

std::string FacilityName(int facility)
{
    static const char *const names[] = {"kern", "user", "mail", "daemon", "auth", "syslog", "lpr", "news",
                                        "uucp", "cron", "authpriv", "ftp"};
    // Codes 12 to 15 have no name here and come out as "facility12" and so on.
    if (facility >= 0 && facility < 12)
        return names[facility];
    if (facility >= 16 && facility <= 23)
        return "local" + std::to_string(facility - 16);
    return "facility" + std::to_string(facility);
}

std::string PriorityName(int priority)
{
    static const char *const names[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
    return priority >= 0 && priority < 8 ? names[priority] : "?";
}

std::string FormatSyslogLine(std::string_view msg)
{
    int pri = 1 * 8 + 5;  // user.notice when the sender gave none
    if (msg.size() > 2 && msg[0] == '<') {
        size_t end = msg.find('>');
        // end from 2 to 4 allows one to three digits. "<191>" gives end 4 and value 191, which is
        // facility 23 (local7) and priority 7 (debug).
        if (end != std::string_view::npos && end > 1 && end <= 4) {
            int value = 0;
            bool digits = true;
            for (size_t i = 1; i < end; i++) {
                digits = digits && isdigit(static_cast<unsigned char>(msg[i]));
                // value is built even from non-digits, but it is used only when digits stays true.
                value = value * 10 + (msg[i] - '0');
            }
            if (digits) {
                pri = value;
                msg.remove_prefix(end + 1);
            }
        }
    }
    if (IsTimestamp(msg))
        msg.remove_prefix(16);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\0' || msg.back() == '\r'))
        msg.remove_suffix(1);

    // The default 13 becomes "user.notice ".
    std::string line = FacilityName(pri >> 3) + "." + PriorityName(pri & 7) + " ";
    for (char c : msg) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 && c != '\t') {
            char esc[8];
            // E.g. ESC (0x1b) becomes "#033".
            snprintf(esc, sizeof esc, "#%03o", u);
            line += esc;
        } else {
            line.push_back(c);
        }
    }
    return line;
}

SyslogListener StartSyslogListener(const std::string &socketPath, int outFd)
{
    int stop[2];
    if (pipe2(stop, O_CLOEXEC) != 0)
        Die("cannot make a pipe", errno);
    UniqueFd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock)
        Die("cannot make the log socket", errno);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof addr.sun_path)
        Die("log socket path too long: " + socketPath);
    memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
    // Removes a socket file left by an earlier run, which would make bind fail.
    unlink(socketPath.c_str());
    if (bind(sock.get(), reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0)
        Die("cannot bind " + socketPath, errno);
    // Any sender must be able to write to the socket, whatever user it runs as.
    chmod(socketPath.c_str(), 0666);
    int size = 1 << 20;  // room for a burst of messages while the listener is busy writing
    setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);

    pid_t pid = fork();
    if (pid < 0)
        Die("cannot start the log listener", errno);
    if (pid > 0) {
        close(stop[0]);
        return {pid, stop[1]};
    }
    // The child must drop the write end, or its own copy would keep the pipe from reporting
    // end-of-file.
    close(stop[1]);
    int stopFd = stop[0];

    char buf[16384];
    bool stopping = false;
    for (;;) {
        if (!stopping) {
            struct pollfd fds[2] = {{sock.get(), POLLIN, 0}, {stopFd, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                _exit(1);
            }
            // The stop pipe becomes readable, with POLLHUP, once every write end is closed.
            stopping = fds[1].revents != 0;
        }
        // Once stopping, a non-blocking receive fails as soon as the queue is empty, which ends
        // the child below.
        ssize_t n = recv(sock.get(), buf, sizeof buf, stopping ? MSG_DONTWAIT : 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (stopping)  // everything queued has been written
                _exit(0);
            // While not stopping, other receive errors are skipped and the loop polls again.
            continue;
        }
        std::string line = FormatSyslogLine(std::string_view(buf, static_cast<size_t>(n))) + "\n";
        WriteAll(outFd, line.data(), line.size());
    }
}

} // namespace sim
