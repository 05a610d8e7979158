// The kernel's mount table, read through the C library's mount-table interface with a string
// buffer of 4096 bytes per line, and closed on every return path.
#pragma once

#include <mntent.h>

#include <cstdio>

namespace vorlc {

inline constexpr char kMountTablePath[] = "/proc/mounts";

class MountTable {
public:
    MountTable() : fp_(setmntent(kMountTablePath, "r")) {}
    MountTable(const MountTable &) = delete;
    MountTable &operator=(const MountTable &) = delete;
    ~MountTable()
    {
        if (fp_)
            endmntent(fp_);
    }

    explicit operator bool() const { return fp_ != nullptr; }

    // The next line of the table, valid until the next call; NULL at its end.
    const mntent *Next() { return getmntent_r(fp_, &entry_, buffer_, sizeof buffer_); }

private:
    FILE *fp_;
    mntent entry_{};
    char buffer_[4096];
};

} // namespace vorlc
