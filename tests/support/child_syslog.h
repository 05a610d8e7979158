// Test support: runs a piece of a test in a forked child whose system log is captured. The child
// gets a private mount namespace in which "/dev" is an overlay of the host's with the test's own
// datagram socket bound at "/dev/log"; the host's "/dev" is not changed. The child hands back its
// exit status, a text it wrote, and every line it logged. Needs root.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace testsupport {

struct ChildLogLine {
    int facility; // LOG_AUTH, LOG_USER ... (already shifted, as syslog's constants)
    int severity; // LOG_ERR, LOG_DEBUG ...
    std::string text;
};

struct ChildResult {
    int status = -1;     // the child's exit status, or -1 when it did not exit normally
    int signal = 0;      // the signal that ended it, if one did
    std::string output;  // what the body put into its out parameter
    std::vector<ChildLogLine> log;

    // The texts logged at that facility and severity.
    std::vector<std::string> Logged(int facility, int severity) const
    {
        std::vector<std::string> texts;
        for (const auto &line : log)
            if (line.facility == facility && line.severity == severity)
                texts.push_back(line.text);
        return texts;
    }
};

// Exit status of a child whose sandbox could not be set up.
constexpr int kChildSetupFailed = 240;

namespace detail {

inline bool WriteAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// "<PRI>Mmm dd hh:mm:ss ident: text", as the C library sends it.
inline bool ParseDatagram(const std::string &datagram, ChildLogLine &line)
{
    int pri = 0;
    int consumed = 0;
    if (sscanf(datagram.c_str(), "<%d>%n", &pri, &consumed) != 1 || consumed == 0)
        return false;
    size_t stamp = static_cast<size_t>(consumed) + 16; // "Mmm dd hh:mm:ss "
    size_t colon = datagram.find(": ", stamp);
    if (datagram.size() < stamp || colon == std::string::npos)
        return false;
    line.facility = pri & LOG_FACMASK;
    line.severity = pri & LOG_PRIMASK;
    line.text = datagram.substr(colon + 2);
    return true;
}

inline bool ShadowDevLog(const TempDir &dir, const std::string &socketPath)
{
    std::string layers = dir / "layers";
    if (mkdir(layers.c_str(), 0700) != 0 || unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("child-syslog", layers.c_str(), "tmpfs", 0, "size=64k") != 0)
        return false;
    std::string upper = layers + "/upper", work = layers + "/work";
    if (mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0)
        return false;
    std::string opts = "lowerdir=/dev,upperdir=" + upper + ",workdir=" + work;
    if (mount("child-syslog", "/dev", "overlay", 0, opts.c_str()) != 0)
        return false;
    int fd = open("/dev/log", O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    close(fd);
    return mount(socketPath.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) == 0;
}

} // namespace detail

// Runs body in a forked child; body's result is the child's exit status.
inline ChildResult RunInChild(const std::function<int(std::string &out)> &body)
{
    ChildResult result;
    TempDir dir;
    std::string socketPath = dir / "log";
    // Anyone may log: a child that gave up root still reaches the socket.
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    int pipeFds[2];
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        chmod(socketPath.c_str(), 0666) != 0 || pipe2(pipeFds, O_CLOEXEC) != 0) {
        if (sock >= 0)
            close(sock);
        return result;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        if (!detail::ShadowDevLog(dir, socketPath))
            _exit(kChildSetupFailed);
        closelog(); // a connection made before the fork would still reach the old /dev/log
        std::string out;
        int status = body(out);
        detail::WriteAll(pipeFds[1], out);
        _exit(status);
    }
    close(pipeFds[1]);
    if (pid > 0) {
        char buf[4096];
        for (;;) {
            ssize_t n = read(pipeFds[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            result.output.append(buf, static_cast<size_t>(n));
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status))
            result.status = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            result.signal = WTERMSIG(status);
        char datagram[8192];
        for (;;) {
            ssize_t n = recv(sock, datagram, sizeof datagram, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            ChildLogLine line;
            if (detail::ParseDatagram(std::string(datagram, static_cast<size_t>(n)), line))
                result.log.push_back(line);
        }
    }
    close(pipeFds[0]);
    close(sock);
    return result;
}

} // namespace testsupport
