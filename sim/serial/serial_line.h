// A serial line of the appliance ("/dev/ttyS1"): a pty of the appliance's own devpts, its slave
// bound over an empty "/dev/NAME", and a logger on the master that writes every byte the program
// sends, with a time stamp, to a file in the work folder, one line per byte:
//     <CLOCK_MONOTONIC seconds>.<microseconds> <hex> <the byte, or "." when not printable>
// e.g. "8312.044187 73 s". The logger keeps a slave descriptor of its own open, so the program's
// close never hangs the line up. Nothing is ever sent to the program.
#pragma once

#include <sys/types.h>

#include <string>

namespace sim {

struct SerialLine {
    pid_t pid = -1;  // the logger
};

// Makes the line "/dev/<name>" (after the appliance's /dev and its devpts are in place) and forks
// its logger, which writes to logFd. Dies on failure.
SerialLine StartSerialLine(const std::string &name, int logFd);

// Ends the logger (SIGTERM) once it has logged every byte written so far, and waits for it.
void StopSerialLine(SerialLine &line);

// One log line for a byte received at the monotonic time (seconds, microseconds).
std::string FormatSerialByte(long long seconds, long microseconds, unsigned char byte);

} // namespace sim
