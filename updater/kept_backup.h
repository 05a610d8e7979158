// A kept backup: copies of what a run is about to change, in a folder of their own, made into a
// backup by a mark ".complete" written last, which lists each copy with its size and CRC-32. A
// later run relies on the copies only while the mark is there, checks every copy it lists before
// it acts on their strength and again before it writes one back, and the mark goes (synced) only
// once what the backup protects is whole again. The flash dumps and the boot files' copies are its
// two kinds.
//
// The mark holds a line per name, "SIZE CRC32 NAME" (decimal, eight hexadecimal digits) for a
// copy kept in the folder under NAME, "- NAME" for a file that was not there when the backup was
// made, whose restore removes it; NAME may hold blanks. The earlier form of the mark carries no
// sums: empty (the dumps), or the names alone, one a line (the boot files: a name without a copy
// for a file that was not there). A boot-file mark lists every name alone as well, ahead of its
// sums, so that an earlier updater reads it as the names it kept; a name alone without a line of
// sums (one that such an updater added) is read as in the earlier form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/unique_fd.h"

namespace updt {

// One name of a backup's mark.
struct KeptCopy {
    std::string name;     // the copy's file name in the folder, and the name of what it is a copy of
    bool absent = false;  // the file was not there: nothing is kept
    bool summed = false;  // size and crc are known (not for a name of the earlier form)
    uint64_t size = 0;
    uint32_t crc = 0;
};

enum class MarkForm {
    None,     // no mark: absent, or no regular file at its place
    Earlier,  // the earlier form: no sums (the names, maybe none, neither summed nor absent)
    Sums,     // lines of sums or "absent" (names alone beside them, as the boot files' mark has them)
    Garbled,  // anything else: no mark of ours, or one that cannot be read
};

// The CRC-32 of IEEE 802.3 of size bytes, going on from crc (0 for the first bytes).
uint32_t Crc32(uint32_t crc, const unsigned char *data, size_t size);

// The mark's text for copies, with listNames every name alone first; empty when a name cannot be
// written into it (a line end in it, or a blank in a name listed alone).
std::string MarkText(const std::vector<KeptCopy> &copies, bool listNames = false);

// The copies of the mark's text, and its form (an empty text is of the earlier form).
MarkForm ParseMark(std::string_view text, std::vector<KeptCopy> &copies);

class KeptBackup {
public:
    explicit KeptBackup(const char *szDir) : dir_(szDir) {}

    const std::string &Dir() const { return dir_; }
    // The path of name in the folder.
    std::string PathOf(std::string_view name) const { return dir_ + "/" + std::string(name); }

    // Whether the folder is a directory of its own holding the mark as a regular file.
    bool HasMark() const;

    // Reads the mark, a regular file in the folder (never through a link).
    MarkForm ReadMark(std::vector<KeptCopy> &copies) const;

    // The size and CRC-32 of the copy name, a regular file of the folder opened without following
    // a link, into copy (summed); with fSync the copy is synced too. False (errno set) when it
    // cannot be read.
    bool Sum(const std::string &name, KeptCopy &copy, bool fSync) const;

    // Opens the copy that copy names for its use: a regular file of the folder, reached without
    // following a link, of the size and CRC-32 of copy when it is summed; the descriptor stands
    // at its start. Invalid (errno set; EINVAL: not such a file, or not the copy made) otherwise.
    vorlc::UniqueFd OpenCopy(const KeptCopy &copy) const;

    // Checks every copy of copies that is kept (OpenCopy). False with the first that fails in bad.
    bool CheckCopies(const std::vector<KeptCopy> &copies, std::string &bad) const;

    // Writes the copy back into target, a regular file open for writing (emptied first), and
    // syncs target: from copyFd, opened by OpenCopy, whose bytes must give the sums of copy again
    // when it is summed (else it changed since its check). False (errno set; EINVAL: changed).
    static bool WriteBack(const KeptCopy &copy, int copyFd, int targetFd);

    // Marks the backup complete with copies, whose copies are on disk (summed with fSync), every
    // name also alone with listNames (MarkText): the mark is put in place whole and synced with its
    // folder, and the folder's own name in its parent is synced too. False (errno set) when it could
    // not be put in place (the mark as it was) or synced.
    bool WriteMark(const std::vector<KeptCopy> &copies, bool listNames = false) const;

    // Lets the backup go: removes the mark, synced (RemoveMark). True when no mark is left.
    bool RemoveMark() const;

private:
    vorlc::UniqueFd OpenDir() const;

    std::string dir_;
};

// The mark's name in every backup's folder.
inline constexpr char kCompleteMark[] = ".complete";

} // namespace updt
