// Reads a stream line by line, each line whole however long, into one growing buffer.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <cstdlib>

namespace vorlc {

class LineReader {
public:
    explicit LineReader(FILE *stream) : stream_(stream) {}
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;
    ~LineReader() { free(line_); }

    // The next line with its line end, if any; nullptr at the end of the file or on a read error
    // (failed() tells which) or when memory runs out.
    char *Next()
    {
        length_ = getline(&line_, &capacity_, stream_);
        return length_ < 0 ? nullptr : line_;
    }
    size_t length() const { return length_ < 0 ? 0 : static_cast<size_t>(length_); }
    bool failed() const { return ferror(stream_) != 0; }

private:
    FILE *stream_;
    char *line_ = nullptr;
    size_t capacity_ = 0;
    ssize_t length_ = -1;
};

} // namespace vorlc
