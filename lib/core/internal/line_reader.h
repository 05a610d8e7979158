// Reads a stream line by line, each line whole however long, into one growing buffer.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vorlc {

class LineReader {
public:
    explicit LineReader(FILE *stream) : stream_(stream) {}
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;
    ~LineReader() { free(line_); }

    // The next line with its line end, if any; nullptr at the end of the file, or when the reading
    // failed (failed() tells which).
    char *Next()
    {
        length_ = getline(&line_, &capacity_, stream_);
        if (length_ >= 0)
            return line_;
        // A read that stopped short of the end of the file failed, also when no flag says so: a
        // line that finds no memory sets neither.
        if (ferror(stream_) || !feof(stream_)) {
            failed_ = true;
            error_ = errno;
        }
        return nullptr;
    }
    size_t length() const { return length_ < 0 ? 0 : static_cast<size_t>(length_); }
    bool failed() const { return failed_; }
    int error() const { return error_; }  // errno of the failed read

private:
    FILE *stream_;
    char *line_ = nullptr;
    size_t capacity_ = 0;
    ssize_t length_ = -1;
    bool failed_ = false;
    int error_ = 0;
};

} // namespace vorlc
