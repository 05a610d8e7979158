// The sums of a flash dump set: each dump's size and CRC-32, written into the set's mark when the
// set is complete, so that a later run tells the dumps it relies on from any others (another
// unit's, a copy cut short) before it writes one of them back.
//
// The mark ".complete" holds one line per dump, "SIZE CRC32 NAME" (decimal, eight hexadecimal
// digits, the dump's file name "mtd_<record name>", which may hold blanks). An empty mark is the
// earlier form, written before the sums were kept: its dumps are taken as they are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace updt {

struct DumpSum {
    std::string name;  // the dump's file name in the set's folder
    uint64_t size = 0;
    uint32_t crc = 0;
};

// The size and CRC-32 of the file name in the folder dirFd, a regular file opened without
// following a link; with fSync the file is synced too. False (errno set) when it cannot be read.
bool SumDump(int dirFd, const std::string &name, DumpSum &sum, bool fSync);

// The mark's text for the sums; empty when a name cannot be written into it (a line end in it).
std::string DumpMarkText(const std::vector<DumpSum> &sums);

enum class DumpMarkForm {
    Earlier,   // an empty mark: no sums
    Sums,      // sums of every dump
    Garbled,   // anything else: no mark of ours
};

// Reads the mark szMark in the folder dirFd (a regular file, never through a link).
DumpMarkForm ReadDumpMark(int dirFd, const char *szMark, std::vector<DumpSum> &sums);

} // namespace updt
