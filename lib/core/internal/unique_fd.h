// Owners of descriptors, streams and directory handles: every return path releases them.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

namespace vorlc {

// Owns one descriptor, -1 meaning none; copies are deleted and moves hand the number over, so each
// descriptor is closed once.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    // The held descriptor is closed before the other's is taken. A self-move keeps it: release
    // sets fd_ to -1 first, so reset closes nothing and stores the same number back.
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    // Any number from 0 up counts as held, descriptor 0 included.
    explicit operator bool() const { return fd_ >= 0; }
    // The caller takes over the descriptor and must close it.
    int release() { return std::exchange(fd_, -1); }
    // Close's result is dropped here; close() reports it.
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    // Closes now and reports close's result (a write-back error shows here).
    int close() { return fd_ >= 0 ? ::close(release()) : 0; }

private:
    int fd_ = -1;
};

// The same ownership for a stream: fclose on reset and destruction, nullptr meaning none.
class UniqueFile {
public:
    UniqueFile() = default;
    explicit UniqueFile(FILE *fp) : fp_(fp) {}
    UniqueFile(UniqueFile &&other) noexcept : fp_(other.release()) {}
    UniqueFile &operator=(UniqueFile &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    UniqueFile(const UniqueFile &) = delete;
    UniqueFile &operator=(const UniqueFile &) = delete;
    ~UniqueFile() { reset(); }

    FILE *get() const { return fp_; }
    explicit operator bool() const { return fp_ != nullptr; }
    FILE *release() { return std::exchange(fp_, nullptr); }
    void reset(FILE *fp = nullptr)
    {
        if (fp_)
            ::fclose(fp_);
        fp_ = fp;
    }
    // Closes now and reports fclose's result (0 or EOF).
    int close() { return fp_ ? ::fclose(release()) : 0; }

private:
    FILE *fp_ = nullptr;
};

// Can be moved from but not assigned to; closedir runs only at destruction.
class UniqueDir {
public:
    UniqueDir() = default;
    explicit UniqueDir(DIR *dir) : dir_(dir) {}
    UniqueDir(UniqueDir &&other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
    UniqueDir(const UniqueDir &) = delete;
    UniqueDir &operator=(const UniqueDir &) = delete;
    ~UniqueDir()
    {
        if (dir_)
            ::closedir(dir_);
    }

    DIR *get() const { return dir_; }
    explicit operator bool() const { return dir_ != nullptr; }

private:
    DIR *dir_ = nullptr;
};

} // namespace vorlc
