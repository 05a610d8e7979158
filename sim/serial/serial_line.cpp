#include "serial_line.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "launcher/util.h"

namespace sim {
namespace {

// Logs one read's bytes; false at the end of what can be read now.
bool LogWhatCameIn(int master, int log)
{
    unsigned char buf[512];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0)
        return false;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::string lines;
    for (ssize_t i = 0; i < n; i++)
        lines += FormatSerialByte(now.tv_sec, now.tv_nsec / 1000, buf[i]) + "\n";
    WriteAll(log, lines.data(), lines.size());
    return true;
}

// The logger: reads the master until SIGTERM, then takes what is still on its way and ends.
[[noreturn]] void RunLogger(int master, int stop, int log)
{
    prctl(PR_SET_NAME, "appliance-uart");
    for (;;) {
        pollfd fds[2] = {{master, POLLIN, 0}, {stop, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            _exit(1);
        }
        if (fds[0].revents & POLLIN)
            LogWhatCameIn(master, log);
        if (fds[1].revents) {
            // A read that finds nothing first pushes what the kernel still holds for the master.
            fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
            while (LogWhatCameIn(master, log)) {
            }
            _exit(0);
        }
    }
}

} // namespace

std::string FormatSerialByte(long long seconds, long microseconds, unsigned char byte)
{
    char text[64];
    snprintf(text, sizeof text, "%lld.%06ld %02x %c", seconds, microseconds, byte,
             byte > 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.');
    return text;
}

SerialLine StartSerialLine(const std::string &name, int logFd)
{
    UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char slaveName[64];
    if (!master || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0 ||
        ptsname_r(master.get(), slaveName, sizeof slaveName) != 0)
        Die("cannot make a pty for /dev/" + name, errno);
    // Held by the logger for the whole run: the program's close is then never the last one.
    UniqueFd slave(open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios raw;
    if (!slave || tcgetattr(slave.get(), &raw) != 0)
        Die(std::string("cannot open ") + slaveName, errno);
    cfmakeraw(&raw);  // the bytes reach the master as they were written
    if (tcsetattr(slave.get(), TCSANOW, &raw) != 0)
        Die(std::string("cannot set up ") + slaveName, errno);

    std::string path = "/dev/" + name;
    UniqueFd file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file)
        Die("cannot make " + path, errno);
    file.reset();
    if (mount(slaveName, path.c_str(), nullptr, MS_BIND, nullptr) != 0)
        Die("cannot bind " + std::string(slaveName) + " on " + path, errno);

    // SIGTERM ends the logger; it arrives through a signalfd, so nothing is lost mid-read.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t old;
    sigprocmask(SIG_BLOCK, &term, &old);
    SerialLine line;
    line.pid = fork();
    if (line.pid < 0)
        Die("cannot start the logger of " + path, errno);
    if (line.pid == 0) {
        int stop = signalfd(-1, &term, SFD_CLOEXEC);
        if (stop < 0)
            _exit(1);
        RunLogger(master.get(), stop, logFd);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return line;
}

void StopSerialLine(SerialLine &line)
{
    if (line.pid <= 0)
        return;
    kill(line.pid, SIGTERM);
    WaitProgram(line.pid);
    line.pid = -1;
}

} // namespace sim
