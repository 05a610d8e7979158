/*
 * Returns the file name last stored by VORLCErrSet, null before any call.
 */
#include "internal/error_triple.h"
#include "vorlc/error.h"

const char *VORLCErrGetFile(void)
{
    return vorlc::gErrorTriple.file;
}
