// The one process-wide error triple, written by VORLCErrSet and read by the getters.
#pragma once

namespace vorlc {

struct ErrorTriple {
    int code;
    const char *file;
    int line;
};

// Zero at program start; unsynchronised, as the program is single-threaded.
extern ErrorTriple gErrorTriple;

} // namespace vorlc
