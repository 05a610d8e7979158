/*
 * Holds the last error as code, file and line, and each VORLCErrSet overwrites all three at once.
 */
#include "internal/error_triple.h"
#include "vorlc/error.h"

namespace vorlc {
ErrorTriple gErrorTriple = {0, nullptr, 0};
}

void VORLCErrSet(int code, const char *file, int line)
{
    vorlc::gErrorTriple = {code, file, line};
}
