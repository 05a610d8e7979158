// The appliance's own programs where the host's differ: one multi-call program, chosen by the
// name it is called by (or by its first argument: "appliance-standin cksum -o 3 FILE").
#pragma once

namespace sim {

// "/usr/bin/cksum": "[-o 3] [FILE...]" prints "checksum size name" per file (the POSIX CRC-32,
// as the same program makes and verifies every list); without files it reads standard input.
int CksumMain(int argc, char **argv);

// "/sbin/sfdisk": "-l -uS -N<n> DISK" prints the one line of the old listing for partition n,
// taken from the disk's real MBR: "<dev><n> <start> <end> <sectors> <type> <system>".
int SfdiskMain(int argc, char **argv);

// "/sbin/poweroff", "/sbin/reboot", "/sbin/halt": record the call, touch nothing.
int PowerMain(int argc, char **argv);

// Appends "name arg..." to the appliance's calls log (/run/sim/calls.log) when it exists.
void RecordCall(int argc, char **argv);

} // namespace sim
