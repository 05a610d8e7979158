// The appliance's system log: a datagram socket at /dev/log whose messages are written, one line
// each, to a file outside the sandbox's view:
//     <facility>.<priority> <tag>: <message>
// e.g. "user.err updater: updater:57 Start of the updater...". The sender's time stamp is
// dropped; trailing line ends are cut and other control bytes written as "#ooo" (octal).
#pragma once

#include <string>
#include <string_view>

namespace sim {

// Formats one received datagram as its log line (without the line end).
std::string FormatSyslogLine(std::string_view datagram);

// Names of the syslog facility (0..23) and priority (0..7) codes.
std::string FacilityName(int facility);
std::string PriorityName(int priority);

// Binds socketPath and forks the listener, which appends each message's line to outFd until
// stop is closed, then takes what is still queued and exits. Dies on failure.
struct SyslogListener {
    int pid = -1;
    int stop = -1;  // close it to end the listener, then wait for pid
};
SyslogListener StartSyslogListener(const std::string &socketPath, int outFd);

} // namespace sim
